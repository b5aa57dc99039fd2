// Slices of the base layer as plain H.264 (CABAC data: ZetH264EncSliceCabac.cpp). Emulation prevention
// runs before each macroblock is written, so the macroblock taken out at the
// budget is undone on bytes nothing has escaped yet.
#include "h264/ZetH264EncSlice.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "h264/ZetH264EncCavlc.h"
#include "h264/ZetH264EncHeaders.h"
#include "h264/ZetH264EncSliceInternal.h"
#include "h264/ZetH264EncSvc.h"
#include "h264/ZetH264Encoder.h"
#include "h264/ZetH264InterLayer.h"
#include "h264/ZetH264Picture.h"

namespace {

// Indexed by QP and stored in the halved unit of the slice header, so one entry serves both
// offsets there. Entries must stay within -6 to 6, the range H.264 allows for the div2 syntax
// elements.
constexpr int8_t kDeblockOffset[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2,
                                       3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5, 4, 3, 2, 1, 0};
constexpr uint8_t kNalIdr = 5;
constexpr uint32_t kHalfPlaneMargin = 29; // the 6-tap filter reads 2 before and 3 after: 3 short of the border

// Falls back to the last coded layer when no entry matches, so a caller gets a usable index and no
// error. Testing n + 1 keeps the unsigned compare right for codedLayers 0, where the result is 0.
uint32_t LayerIndex(const ZetH264Encoder *e, const ZetH264EncLayerState *layer) {
    uint32_t n = 0;
    while (n + 1 < e->codedLayers && e->layers[n].state != layer)
        ++n;
    return n;
}

uint32_t H264EncSliceUe(ZetBitstream *w, uint32_t v) { return ZetH264BitWriterPutUe32(w, v); }

// Returns the bits written. Idc 3 ends the list and is put once after the loop, so a table filled
// to its last entry without that mark still gets its terminator.
uint32_t WriteModifications(ZetBitstream *w, const ZetH264RefPicHandling *m) {
    uint32_t bits = ZetH264BitWriterPutBits(w, m->ref_pic_list_modification_flag_l0, 1);
    if (!m->ref_pic_list_modification_flag_l0)
        return bits;
    for (const ZetH264RefListModification &c : m->modifications) {
        if (c.modification_of_pic_nums_idc == 3)
            break;
        bits += H264EncSliceUe(w, c.modification_of_pic_nums_idc);
        bits +=
            H264EncSliceUe(w, c.modification_of_pic_nums_idc == 2 ? c.long_term_pic_num : c.abs_diff_pic_num_minus1);
    }
    return bits + H264EncSliceUe(w, 3);
}

// An IDR picture carries two flags and no operations. Otherwise operation 0 ends the list and, as
// with the modifications, is written after the loop even when the array is full.
uint32_t WriteMarking(ZetBitstream *w, const ZetH264RefPicHandling *m, bool idr) {
    if (idr)
        return ZetH264BitWriterPutBits(w, m->no_output_of_prior_pics_flag, 1) +
               ZetH264BitWriterPutBits(w, m->long_term_reference_flag, 1);
    uint32_t bits = ZetH264BitWriterPutBits(w, m->adaptive_ref_pic_marking_mode_flag, 1);
    if (!m->adaptive_ref_pic_marking_mode_flag)
        return bits;
    for (const ZetH264MemoryManagementOperation &op : m->operations) {
        const uint32_t o = op.memory_management_control_operation;
        if (o == 0)
            break;
        bits += H264EncSliceUe(w, o);
        // The operand order is fixed by the syntax: operation 3 takes the picture number
        // difference first and the long-term index second, so these tests must keep their
        // sequence. Operation 5 has no operand and passes through them all.
        if (o == 1 || o == 3)
            bits += H264EncSliceUe(w, op.difference_of_pic_nums_minus1);
        if (o == 2)
            bits += H264EncSliceUe(w, op.long_term_pic_num);
        if (o == 3 || o == 6)
            bits += H264EncSliceUe(w, op.long_term_frame_idx);
        if (o == 4)
            bits += H264EncSliceUe(w, op.max_long_term_frame_idx_plus1);
    }
    return bits + H264EncSliceUe(w, 0);
}

// The CAVLC macroblocks of one slice up to the band's end or the budget (the
// macroblock that passed it taken out again); count, residual bits and QP sum out.
void CodeCavlc(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, ZetH264EncBandState *band, uint32_t budget,
               bool refresh, uint32_t *countOut, uint32_t *residualOut, uint32_t *qpSumOut) {
    ZetH264EncBandCtx *ctx = &work->coding;
    ZetBitstream *w = &ctx->writer;
    const uint32_t first = ctx->sliceHeader.firstMbInSlice;
    // Skipped macroblocks put no bits of their own: skipRun counts them until a coded macroblock
    // or the slice end writes the run.
    uint32_t count = 0, residual = 0, qpSum = 0, skipRun = 0;
    for (uint32_t mb = first; mb <= band->bandLastMb; ++mb) {
        ZetH264MbData *r = ZetH264EncSliceDecideMb(layer, work, mb, refresh ? ZET_TRUE : ZET_FALSE);
        // Escapes what earlier macroblocks left, before the snapshots are taken. Both snapshots
        // then hold escaped bytes up to this point, and going back to one never has to take an
        // escape byte out.
        ZetH264BitWriterInsertEmulationPrevention(w);
        ZetBitstream before;
        ZetH264BitWriterCopy(&before, w);
        // The pending run and the QP predictor live outside the bit writer, so they need their own
        // copies to go back together with it.
        const uint32_t runBefore = skipRun;
        const uint8_t qpPredBefore = ctx->qpPred;
        ZetBitstream saved;
        ZetH264BitWriterCopy(&saved, w);
        uint32_t bits = 0;
        // The macroblock writer gets saved by pointer and may move that snapshot on, while before
        // stays at the macroblock's start. Going back to saved sets the run to 0, which fits only
        // if the pending run is already in those bits.
        ZetH264WriteMbCavlc(layer, ctx, layer->neighbourMap[mb], mb, &bits, &saved, &skipRun);
        // With count 0 the macroblock is kept however large it is, so every slice advances by at
        // least one. The capacity check in ZetH264EncodeSlice then decides whether it fits.
        if (w->byteIndex >= budget && count > 0) {
            // The macroblock that passed the budget opens the next slice.
            ZetH264BitWriterCopy(w, r->kind == ZET_H264_MB_P_SKIP ? &before : &saved);
            skipRun = r->kind == ZET_H264_MB_P_SKIP ? runBefore : 0;
            ctx->qpPred = qpPredBefore;
            // The decision for this macroblock was made in the slice now ending. It is taken again
            // in the next slice, so its record must not keep the old result.
            ZetH264MbRecordClear(r);
            break;
        }
        ++count;
        residual += bits;
        qpSum += r->lumaQp;
        // Reached over budget by the first macroblock alone, since a later one has already left
        // through the branch above. With a budget of 0 the slice therefore holds exactly one
        // macroblock.
        if (w->byteIndex >= budget)
            break;
    }
    // Skips at the end have no coded macroblock after them to carry their run, so it is written
    // here, before the slice data is closed.
    if (skipRun != 0)
        H264EncSliceUe(w, skipRun);
    ZetH264WriteSliceDataEnd(w, ZET_FALSE);
    *countOut = count;
    *residualOut = residual;
    *qpSumOut = qpSum;
}

} // namespace

// Sets the macroblock's position, lets the base or enhancement coder fill its record, then stamps
// the slice's deblocking values on it. The slice header in work->coding must be final by then,
// QP-derived offsets included.
ZetH264MbData *ZetH264EncSliceDecideMb(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mb,
                                       ZetBool refresh) {
    ZetH264EncBandCtx *ctx = &work->coding;
    ctx->mbAddr = mb;
    // Addresses run in raster order: macroblock 25 in a layer 11 wide is at column 3, row 2.
    ctx->mbX = mb % layer->mbWidth;
    ctx->mbY = mb / layer->mbWidth;
    const ZetBool forced =
        refresh && layer->refreshMap != nullptr && layer->refreshMap[mb] != 0 ? ZET_TRUE : ZET_FALSE;
    if (layer->lowerLayer != nullptr)
        ZetH264EncodeMbEnhancement(layer, work, mb, forced);
    else
        ZetH264EncodeMbBase(layer, work, mb, forced);
    ZetH264MbData *r = &layer->mbRecords[mb];
    // Kept per macroblock because slices of one picture can differ in their filter values. The
    // header holds half offsets, so they are doubled: 4 becomes 8.
    r->disableDeblockingFilterIdc = ctx->sliceHeader.disableDeblockingFilterIdc;
    r->filterOffsetA = (int8_t)(2 * ctx->sliceHeader.sliceAlphaC0OffsetDiv2);
    r->filterOffsetB = (int8_t)(2 * ctx->sliceHeader.sliceBetaOffsetDiv2);
    return r;
}

// QPs above 51 use the last entry. QP 30 gives 4, which ZetH264EncSliceDecideMb turns into a
// filter offset of 8.
int8_t ZetH264EncDeblockOffsetOfQp(uint32_t qp) { return kDeblockOffset[std::min(qp, 51u)]; }

// One writer for both header forms: a null params->svc gives the plain one. Fields stand in syntax
// order, and each condition must match what a decoder derives from the parameter sets. No
// field_pic_flag or picture order count is written, so the SPS must be one that calls for neither
// in the slice header.
uint32_t ZetH264WriteSliceHeaderSvc(ZetBitstream *w, const ZetH264EncSliceParams *params,
                                    const ZetH264EncSliceHeader *h, uint8_t sliceQpDelta, ZetBool startCode) {
    uint32_t bits = 0;
    if (startCode) {
        bits = ZetH264BitWriterPutBits(w, 1, 32);
        // Emulation prevention starts after the start code.
        w->state[0] = 0;
        w->state[1] = w->byteIndex;
    }
    const ZetH264Pps *pps = params->pps;
    const ZetH264NalHeader *svc = params->svc;
    // An extension slice has the same NAL unit type whether IDR or not, so its flag decides; a
    // plain slice shows it by type 5.
    const bool idr = svc != nullptr ? svc->idr_flag != 0 : params->nalUnitType == kNalIdr;
    const bool predicted = ZetH264EncSliceIsPredicted(h->sliceType);
    // Reference fields belong to the first quality level only.
    const bool qualityBase = svc == nullptr || svc->quality_id == 0;
    bits += ZetH264BitWriterPutNalHeader(w, params->nalRefIdc, params->nalUnitType);
    if (svc != nullptr)
        bits += ZetH264WriteNalHeaderSvcExtension(w, svc);
    bits += H264EncSliceUe(w, h->firstMbInSlice);
    // Extension slice types are numbered from ZET_H264_ENC_SLICE_EP up, while slice_type counts
    // from 0 in the stream. With svc set, the header must therefore hold an extension type, or the
    // unsigned subtraction wraps.
    bits += H264EncSliceUe(w, svc != nullptr ? h->sliceType - ZET_H264_ENC_SLICE_EP : h->sliceType);
    bits += H264EncSliceUe(w, pps->pic_parameter_set_id);
    // The width comes from the SPS: a log2_max_frame_num_minus4 of 4 gives 8 bits, so frameNum
    // must already be reduced modulo 256.
    bits += ZetH264BitWriterPutBits(w, h->frameNum, params->sps->log2_max_frame_num_minus4 + 4u);
    if (idr)
        bits += H264EncSliceUe(w, params->idrPicId);
    if (pps->redundant_pic_cnt_present_flag)
        bits += H264EncSliceUe(w, 0);
    if (predicted && qualityBase) {
        bits += ZetH264BitWriterPutBits(w, h->numRefIdxActiveOverrideFlag, 1);
        if (h->numRefIdxActiveOverrideFlag)
            bits += H264EncSliceUe(w, h->numRefIdxL0ActiveMinus1);
        bits += WriteModifications(w, params->marking);
    }
    if (params->nalRefIdc != 0 && qualityBase) {
        bits += WriteMarking(w, params->marking, idr);
        // store_ref_base_pic_flag 0: no layer keeps a base representation.
        if (svc != nullptr && !params->sps->slice_header_restriction_flag)
            bits += ZetH264BitWriterPutBits(w, 0, 1);
    }
    if (pps->entropy_coding_mode_flag && predicted)
        bits += H264EncSliceUe(w, h->cabacInitIdc);
    // The delta travels as a byte and gets its sign back here: 254 is written as -2.
    bits += ZetH264WriteSe8(w, (int8_t)sliceQpDelta);
    if (pps->deblocking_filter_control_present_flag) {
        // Idc 1 turns the filter off, and the syntax then has no offsets. Writing them anyway
        // would shift every field after them.
        if (h->disableDeblockingFilterIdc == 1) {
            bits += H264EncSliceUe(w, 1);
        } else {
            const bool upperLevels = params->temporalLayeringMode >= 3 && params->temporalId >= 2;
            bits += H264EncSliceUe(w, upperLevels ? 0 : h->disableDeblockingFilterIdc);
            bits += ZetH264WriteSe8(w, h->sliceAlphaC0OffsetDiv2);
            bits += ZetH264WriteSe8(w, h->sliceBetaOffsetDiv2);
        }
    }
    // The plain header ends here; what follows exists in the scalable extension alone.
    if (svc == nullptr)
        return bits;
    const ZetH264Sps *sps = params->sps;
    if (!svc->no_inter_layer_pred_flag) {
        // The reference layer is named at quality level 0 only; higher levels have no such field.
        if (svc->quality_id == 0) {
            bits += H264EncSliceUe(w, params->refLayerDqId);
            // The base texture is filtered with the idc and zero offsets.
            if (sps->inter_layer_deblocking_filter_control_present_flag) {
                bits += H264EncSliceUe(w, ZET_H264_ENC_INTER_LAYER_IDC);
                if (ZET_H264_ENC_INTER_LAYER_IDC != 1)
                    bits += ZetH264WriteSe8(w, 0) + ZetH264WriteSe8(w, 0);
            }
            bits += ZetH264BitWriterPutBits(w, ZET_H264_ENC_CONSTRAINED_INTRA_RESAMPLING, 1);
        }
        bits += ZetH264BitWriterPutBits(w, h->sliceSkipFlag, 1);
        if (h->sliceSkipFlag) {
            bits += H264EncSliceUe(w, h->numMbsInSliceMinus1);
        } else {
            // Each adaptive flag leaves the choice to the macroblocks; when it is 0, a default for
            // the whole slice follows. With adaptiveBaseModeFlag set the default is not sent and a
            // decoder takes it as 0, so defaultBaseModeFlag must be 0 in that case too for the
            // next test to agree.
            bits += ZetH264BitWriterPutBits(w, h->adaptiveBaseModeFlag, 1);
            if (!h->adaptiveBaseModeFlag)
                bits += ZetH264BitWriterPutBits(w, h->defaultBaseModeFlag, 1);
            if (!h->defaultBaseModeFlag) {
                bits += ZetH264BitWriterPutBits(w, h->adaptiveMotionPredictionFlag, 1);
                if (!h->adaptiveMotionPredictionFlag)
                    bits += ZetH264BitWriterPutBits(w, h->defaultMotionPredictionFlag, 1);
            }
            bits += ZetH264BitWriterPutBits(w, h->adaptiveResidualPredictionFlag, 1);
            if (!h->adaptiveResidualPredictionFlag)
                bits += ZetH264BitWriterPutBits(w, h->defaultResidualPredictionFlag, 1);
        }
        if (sps->adaptive_tcoeff_level_prediction_flag)
            bits += ZetH264BitWriterPutBits(w, 0, 1); // tcoeff_level_prediction_flag
    }
    // A skipped slice has no coefficients, hence no scan range; under the SPS restriction flag the
    // range is not sent either.
    if (!sps->slice_header_restriction_flag && !h->sliceSkipFlag) {
        bits += ZetH264BitWriterPutBits(w, h->scanIdxStart, 4);
        bits += ZetH264BitWriterPutBits(w, h->scanIdxEnd, 4);
    }
    return bits;
}

// Clears svc in a copy, so the caller's parameters stay as they were. IDR is then judged by the
// NAL unit type.
uint32_t ZetH264WriteSliceHeaderAvc(ZetBitstream *w, const ZetH264EncSliceParams *params,
                                    const ZetH264EncSliceHeader *h, uint8_t sliceQpDelta, ZetBool startCode) {
    ZetH264EncSliceParams avc = *params;
    avc.svc = nullptr;
    return ZetH264WriteSliceHeaderSvc(w, &avc, h, sliceQpDelta, startCode);
}

// Codes one slice from band->sliceHeader.firstMbInSlice in one of three ways: slice skip, skipped
// picture or coded macroblocks. It works on copies in work->coding and hands the writer and header
// back at the end. lastMbOut is set only on ZET_H264_ENC_OK, and the caller must set the first
// macroblock before each call.
uint32_t ZetH264EncodeSlice(ZetH264EncBandState *band, ZetH264EncLayerState *layer, ZetH264Encoder *e,
                            uint32_t *lastMbOut, uint32_t capacity, ZetBool startCode) {
    ZetH264EncSliceWork *work = band->work;
    const uint32_t n = LayerIndex(e, layer);
    const ZetH264EncCodedLayer *coded = &e->layers[n];
    const ZetH264EncLayerPicture *p = &e->banding.pictures[n];
    // Quality layers are not written by this coder.
    if (work == nullptr || layer->pps == nullptr || layer->qualityId != 0)
        return ZET_H264_ENC_REFUSED;
    const bool cabac = layer->pps->entropy_coding_mode_flag != 0;
    ZetH264EncBandCtx *ctx = &work->coding;
    ctx->writer = band->writer;
    ctx->sliceHeader = band->sliceHeader;
    ctx->sliceQp = band->sliceQp;
    // The first QP delta in a slice is coded against the slice QP, so the predictor restarts here
    // for every slice.
    ctx->qpPred = band->sliceQp;
    ctx->bits = 0;
    // Must come before the header is written and before any macroblock is decided, since both read
    // these offsets. One table value serves alpha and beta.
    if (layer->deblockOffsetByQp) {
        ctx->sliceHeader.sliceAlphaC0OffsetDiv2 = ZetH264EncDeblockOffsetOfQp(band->sliceQp);
        ctx->sliceHeader.sliceBetaOffsetDiv2 = ctx->sliceHeader.sliceAlphaC0OffsetDiv2;
    }
    const ZetH264NalHeader svc = ZetH264EncSvcNalHeader(layer, coded, p);
    // Filled by position, so the order must follow the struct. The svc pointer refers to the local
    // above, and dependency layer 0 gets null, which selects the plain header.
    const ZetH264EncSliceParams params{&coded->sets.sps,
                                       layer->pps,
                                       &p->marking,
                                       p->nalRefIdc,
                                       p->nalUnitType,
                                       coded->idrPicId,
                                       coded->temporalId,
                                       coded->temporalLayeringMode,
                                       layer->dependencyId != 0 ? &svc : nullptr,
                                       p->refDqId};
    // The header codes the QP relative to the PPS: slice QP 24 with pic_init_qp_minus26 of 0 gives
    // -2, passed on as the byte 254.
    const int32_t delta = (int32_t)band->sliceQp - (layer->pps->pic_init_qp_minus26 + 26);
    const uint32_t first = ctx->sliceHeader.firstMbInSlice;
    uint32_t count = 0, residual = 0, qpSum = 0;
    if (params.svc != nullptr && ctx->sliceHeader.sliceSkipFlag) {
        ZetH264WriteSliceHeaderSvc(&ctx->writer, &params, &ctx->sliceHeader, (uint8_t)delta, startCode);
        // The base layer's bands leave the inheritance out for some dropped pictures; the decoder infers from it.
        if (layer->lowerLayer != nullptr)
            ZetH264InterLayerMbPrediction(layer->spatialBase ? ZET_H264_RELATION_DYADIC : ZET_H264_RELATION_SAME,
                                          layer->mbRecords, layer->lowerLayer->mbRecords, 0, layer->mbCount, -1, -1,
                                          layer->mbWidth, layer->mbHeight, layer->lowerLayer->mbWidth);
        // Runs over the whole layer from macroblock 0, not just the band's range, and after the
        // prediction step that fills the inherited data.
        for (uint32_t mb = 0; mb < layer->mbCount; ++mb)
            ZetH264EncodeInferredMb(layer, work, mb);
        ZetH264WriteSliceDataEnd(&ctx->writer, ZET_FALSE);
        // No macroblock chose a QP of its own, so each counts with the slice QP. For first 0 and
        // last 98 the count is 99.
        count = band->bandLastMb - first + 1;
        qpSum = count * band->sliceQp;
    } else if (band->skipPicture) {
        // Each band records and reconstructs its own range; band 0 writes the picture's one
        // skipped slice, which reads no record.
        for (uint32_t mb = first; mb <= band->bandLastMb && mb < layer->mbCount; ++mb)
            ZetH264EncodeSkipMb(layer, work, mb);
        // The other bands write no header and no slice data, yet still return ZET_H264_ENC_OK with
        // their own macroblocks counted.
        if (band->bandFirstMb == 0) {
            ZetH264WriteSliceHeaderAvc(&ctx->writer, &params, &ctx->sliceHeader, (uint8_t)delta, startCode);
            if (cabac) {
                ZetH264EncodeSkippedPictureCabac(layer, work);
            } else {
                // The run spans the picture, not the band: 396 for 22 x 18 macroblocks.
                H264EncSliceUe(&ctx->writer, layer->mbCount);
                ZetH264WriteSliceDataEnd(&ctx->writer, ZET_FALSE);
            }
        }
        count = band->bandLastMb - first + 1;
        qpSum = count * band->sliceQp;
    } else {
        ZetH264WriteSliceHeaderSvc(&ctx->writer, &params, &ctx->sliceHeader, (uint8_t)delta, startCode);
        ZetH264MeContextPrepare(&work->motion, layer, p->source);
        // The reserve leaves room for what is still added after the budget test: the last skip
        // run, the slice end and late escape bytes. A capacity below it gives 0 instead of
        // wrapping, which still codes one macroblock.
        const uint32_t budget = capacity > ZET_H264_ENC_SLICE_RESERVE ? capacity - ZET_H264_ENC_SLICE_RESERVE : 0;
        const bool refresh = coded->temporalId == 0 && layer->refreshStep != 0;
        if (cabac)
            ZetH264EncodeSliceDataCabac(layer, work, band, budget, refresh ? ZET_TRUE : ZET_FALSE, &count, &residual,
                                        &qpSum);
        else
            CodeCavlc(layer, work, band, budget, refresh, &count, &residual, &qpSum);
    }
    // The loop escapes before each macroblock, so the last one's bytes are still unescaped. This
    // has to run before the size check, as escaping can lengthen the slice.
    ZetH264BitWriterEndEscapedUnit(&ctx->writer);
    band->writer = ctx->writer;
    band->sliceHeader = ctx->sliceHeader;
    // A first macroblock that alone passes the buffer fails the picture.
    if (ctx->writer.byteIndex + (ctx->writer.bitOffset != 0 ? 1u : 0u) > capacity)
        return ZET_H264_ENC_NO_ROOM;
    // Totals grow only once the slice is known to fit; after ZET_H264_ENC_NO_ROOM they are
    // unchanged, though the band's writer and header were already replaced.
    band->mbsDone += count;
    band->qpSum += qpSum;
    band->bits += residual;
    *lastMbOut = first + count - 1;
    return ZET_H264_ENC_OK;
}

namespace {

// The half-sample planes of [x, x + width) x [y, y + height), in samples from
// the planes' first built one (kHalfPlaneMargin before the visible picture).
// Each output sample reads only the luma near it, so rectangles may be built
// apart and at once.
void BuildHalfRectangle(const ZetH264Picture *p, int32_t x, int32_t y, int32_t width, int32_t height,
                        int16_t *scratch) {
    const int32_t m = (int32_t)kHalfPlaneMargin;
    // Turns built-area coordinates into picture ones: (0, 0) lies 29 rows above and 29 columns
    // left of the first visible sample. One offset serves luma and the three half planes, so all
    // four must share stride and origin.
    const ptrdiff_t at = (ptrdiff_t)(y - m) * p->lumaStride + (x - m);
    ZetH264DspTable.InterpolateHalfSamplePlanes(p->luma + at, p->half[0] + at, p->half[1] + at, p->half[2] + at,
                                                p->lumaStride, width, height, scratch);
}

// Counted in int16_t elements, not bytes: two rows of the width rounded up to 8, plus 16 each. A
// width of 410 becomes 416, then 432, so 864 elements.
size_t HalfScratchSize(int32_t width) { return (size_t)(2 * ((width + 7) / 8 * 8 + 16)); }

// Tiles of 64 x 16 samples; the last column and row take the remainder, so
// no tile is narrower than the vector kernels' width.
constexpr int32_t kHalfTileWidth = 64, kHalfTileHeight = 16;
enum : uint8_t { kHalfTileUnbuilt = 0, kHalfTileBuilding = 1, kHalfTileBuilt = 2 };

// Tile layout worked out from the picture size alone, so each user of a picture gets the same
// grid. A 352 x 288 picture has a built area of 410 x 346 and thus 6 columns and 21 rows, the last
// being 90 wide and 26 high. The fields must stay declared in this order, as columns and rows are
// initialised from width and height.
struct HalfTileGrid {
    int32_t width, height, columns, rows;
    explicit HalfTileGrid(const ZetH264Picture *p)
        : width((int32_t)p->width + 2 * (int32_t)kHalfPlaneMargin),
          height((int32_t)p->height + 2 * (int32_t)kHalfPlaneMargin), columns(std::max(1, width / kHalfTileWidth)),
          rows(std::max(1, height / kHalfTileHeight)) {}
    // Takes a picture coordinate, which may be negative or past the edge, and clamps it to an
    // existing tile. At 6 columns, x -40 gives column 0 and x 400 gives 5, not 6.
    int32_t Column(int32_t x) const {
        return std::min(columns - 1, std::max(0, x + (int32_t)kHalfPlaneMargin) / kHalfTileWidth);
    }
    int32_t Row(int32_t y) const {
        return std::min(rows - 1, std::max(0, y + (int32_t)kHalfPlaneMargin) / kHalfTileHeight);
    }
};

void BuildHalfTile(const ZetH264Picture *p, const HalfTileGrid &g, int32_t column, int32_t row) {
    const int32_t x = column * kHalfTileWidth, y = row * kHalfTileHeight;
    const int32_t width = column + 1 == g.columns ? g.width - x : kHalfTileWidth;
    const int32_t height = row + 1 == g.rows ? g.height - y : kHalfTileHeight;
    // Sized for the widest last column, 64 + 63 = 127 samples: rounded up to 128, plus 16, twice,
    // makes 288, the same as HalfScratchSize(127).
    int16_t scratch[2 * (2 * kHalfTileWidth + 16)];
    BuildHalfRectangle(p, x, y, width, height, scratch);
}

} // namespace

// Builds one horizontal share of the planes without touching the tile states. Needs part below
// parts.
void ZetH264EncBuildHalfPlaneRows(ZetH264Picture *p, uint32_t part, uint32_t parts) {
    const int32_t m = (int32_t)kHalfPlaneMargin, width = (int32_t)p->width + 2 * m, height = (int32_t)p->height + 2 * m;
    // One share's end is computed just as the next one's start, so no row is missed or built
    // twice: 346 rows in 4 parts split at 86, 173 and 259.
    const int32_t first = height * (int32_t)part / (int32_t)parts, end = height * (int32_t)(part + 1) / (int32_t)parts;
    std::vector<int16_t> scratch(HalfScratchSize(width));
    BuildHalfRectangle(p, 0, first, width, end - first, scratch.data());
}

// ZET_FALSE means the picture has no half planes or too few state bytes, and
// ZetH264EncEnsureHalfTiles must then not be used on it. The states are cleared with plain writes,
// so no thread may be using the tiles meanwhile.
ZetBool ZetH264EncResetHalfTiles(ZetH264Picture *p) {
    const HalfTileGrid g(p);
    if (p->halfTiles == nullptr || p->half[0] == nullptr || (size_t)g.columns * (size_t)g.rows > p->halfTileBytes)
        return ZET_FALSE;
    memset(p->halfTiles, kHalfTileUnbuilt, p->halfTileBytes);
    return ZET_TRUE;
}

// Makes sure the half planes cover [x0, x1) x [y0, y1), building missing tiles on demand; several
// threads may call it for one picture. The rectangle must not be empty. A non-null ready receives
// the wider area covered on return, so a caller can skip further calls while it stays inside.
void ZetH264EncEnsureHalfTiles(const ZetH264Picture *p, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                               int32_t *ready) {
    const HalfTileGrid g(p);
    const int32_t c0 = g.Column(x0), c1 = g.Column(x1 - 1), r0 = g.Row(y0), r1 = g.Row(y1 - 1);
    if (ready != nullptr) {
        // The outer tiles reach past the picture's reads: no bound there.
        const int32_t m = (int32_t)kHalfPlaneMargin;
        // Tile edges go back to picture coordinates: x from 40 to 56 falls in column 1, so ready
        // spans 35 to 99.
        ready[0] = c0 == 0 ? INT32_MIN : c0 * kHalfTileWidth - m;
        ready[1] = r0 == 0 ? INT32_MIN : r0 * kHalfTileHeight - m;
        ready[2] = c1 + 1 == g.columns ? INT32_MAX : (c1 + 1) * kHalfTileWidth - m;
        ready[3] = r1 + 1 == g.rows ? INT32_MAX : (r1 + 1) * kHalfTileHeight - m;
    }
    for (int32_t r = r0; r <= r1; ++r)
        for (int32_t c = c0; c <= c1; ++c) {
            std::atomic_ref<uint8_t> state(p->halfTiles[r * g.columns + c]);
            // Acquire pairs with the release store after the build, so a thread that sees the tile
            // as built also sees its samples.
            if (state.load(std::memory_order_acquire) == kHalfTileBuilt)
                continue;
            uint8_t expected = kHalfTileUnbuilt;
            // Exactly one thread moves a tile from unbuilt to building and fills it; a thread that
            // loses the exchange goes on to wait below.
            if (state.compare_exchange_strong(expected, kHalfTileBuilding, std::memory_order_acquire)) {
                BuildHalfTile(p, g, c, r);
                state.store(kHalfTileBuilt, std::memory_order_release);
                continue;
            }
            // The wait ends because a builder finishes its tile before it looks at another: no
            // thread waits here while holding a tile in the building state.
            while (state.load(std::memory_order_acquire) != kHalfTileBuilt)
                std::this_thread::yield();
        }
}

// Allocates work areas for bands that lack one and keeps existing ones, so it can be called again.
// After a failure the areas already made stay attached to their bands until
// ZetH264EncSliceWorkRelease.
ZetBool ZetH264EncSliceWorkEnsure(ZetH264Encoder *e, uint32_t n, uint32_t bands) {
    for (uint32_t k = 0; k < bands; ++k) {
        ZetH264EncBandState *band = &e->banding.bands[n][k];
        if (band->work == nullptr) {
            void *memory = ZetAllocatorAllocate(e->allocator, sizeof(ZetH264EncSliceWork));
            if (memory == nullptr)
                return ZET_FALSE;
            band->work = static_cast<ZetH264EncSliceWork *>(std::memset(memory, 0, sizeof(ZetH264EncSliceWork)));
            // Has to follow the memset, which would otherwise clear the function choice.
            band->work->coding.inverseTransform4x4 = ZetH264EncSelectInverseTransform();
        }
    }
    return ZET_TRUE;
}

// Passes the size used at allocation and nulls each pointer, so a second call frees nothing twice
// and a later ensure starts afresh.
void ZetH264EncSliceWorkRelease(ZetH264Encoder *e) {
    for (auto &layer : e->banding.bands)
        for (ZetH264EncBandState &band : layer) {
            if (band.work != nullptr)
                ZetAllocatorDeallocate(e->allocator, band.work, sizeof(ZetH264EncSliceWork));
            band.work = nullptr;
        }
}
