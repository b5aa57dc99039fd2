// CABAC slice data of base-layer slices. Before each macroblock the bit
// writer and the engine's four words are saved, so the macroblock that
// reaches the budget is taken out again; the contexts it moved are not
// restored, since the slice ends there.
#include "h264/ZetH264EncSliceInternal.h"

#include "h264/ZetH264EncHeaders.h"

namespace {

// cabac_alignment_one_bit up to the byte boundary, the engine and the slice's contexts.
void StartSliceData(ZetH264EncBandCtx *ctx) {
    ZetBitstream *w = &ctx->writer;
    if (w->bitOffset != 0)
        ZetH264BitWriterPutBits(w, (1u << (8 - w->bitOffset)) - 1, 8 - w->bitOffset);
    ZetH264CabacEngineInit(&ctx->cabacEngine);
    ZetH264CabacInitContexts(ctx->cabacContexts, ctx->sliceHeader.sliceType, ctx->sliceQp,
                             ctx->sliceHeader.cabacInitIdc);
}

// end_of_slice_flag 1, the flush and the cabac_zero_word.
void EndSliceData(ZetH264EncBandCtx *ctx) {
    ZetH264CabacEncodeTerminate(&ctx->cabacEngine, &ctx->writer, 1);
    ZetH264CabacFlush(&ctx->cabacEngine, &ctx->writer);
    ZetH264WriteSliceDataEnd(&ctx->writer, ZET_TRUE);
}

// Bytes the slice holds once the outstanding bits are out.
uint32_t PendingBytes(const ZetH264EncBandCtx *ctx) {
    return ctx->writer.byteIndex + ctx->cabacEngine.bitsOutstanding / 8;
}

} // namespace

void ZetH264EncodeSliceDataCabac(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work,
                                 const ZetH264EncBandState *band, uint32_t budget, ZetBool refresh,
                                 uint32_t *countOut, uint32_t *residualOut, uint32_t *qpSumOut) {
    ZetH264EncBandCtx *ctx = &work->coding;
    ZetBitstream *w = &ctx->writer;
    StartSliceData(ctx);
    uint32_t count = 0, residual = 0, qpSum = 0;
    for (uint32_t mb = ctx->sliceHeader.firstMbInSlice; mb <= band->bandLastMb; ++mb) {
        ZetH264MbData *r = ZetH264EncSliceDecideMb(layer, work, mb, refresh);
        ZetH264BitWriterInsertEmulationPrevention(w);
        ZetBitstream savedWriter;
        ZetH264BitWriterCopy(&savedWriter, w);
        const ZetH264CabacEncEngine savedEngine = ctx->cabacEngine;
        const uint8_t qpPredBefore = ctx->qpPred;
        if (count > 0)
            ZetH264CabacEncodeTerminate(&ctx->cabacEngine, w, 0); // end_of_slice_flag
        uint32_t bits = 0;
        ZetH264WriteMbCabac(layer, ctx, layer->neighbourMap[mb], mb, &bits);
        if (PendingBytes(ctx) >= budget && count > 0) {
            // The macroblock that reached the budget opens the next slice.
            ZetH264BitWriterCopy(w, &savedWriter);
            ctx->cabacEngine = savedEngine;
            ctx->qpPred = qpPredBefore;
            ZetH264MbRecordClear(r);
            break;
        }
        ++count;
        residual += bits;
        qpSum += r->lumaQp;
        if (PendingBytes(ctx) >= budget)
            break;
    }
    EndSliceData(ctx);
    *countOut = count;
    *residualOut = residual;
    *qpSumOut = qpSum;
}

void ZetH264EncodeSkippedPictureCabac(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work) {
    ZetH264EncBandCtx *ctx = &work->coding;
    StartSliceData(ctx);
    // Every neighbour is skipped too, so each flag codes with increment 0: no record is
    // read while the other bands write theirs.
    for (uint32_t mb = 0; mb < layer->mbCount; ++mb) {
        if (mb > 0)
            ZetH264CabacEncodeTerminate(&ctx->cabacEngine, &ctx->writer, 0);
        ZetH264CabacEncodeDecision(&ctx->cabacEngine, &ctx->writer, &ctx->cabacContexts[ZET_H264_CABAC_MB_SKIP], 1);
    }
    EndSliceData(ctx);
}
