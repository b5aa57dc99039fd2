// The analysis phases of a preprocessing band job. Each writes only the band's
// macroblocks; what it reads of other bands was finished before the barrier
// that starts the phase.
#include <algorithm>
#include <cinttypes>

#include "Os/ZetLog.h"
#include "h264/ZetH264EncAnalysis.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Encoder.h"
#include "video/ZetVideoKernelTable.h"

static_assert((uint32_t)ZET_H264_ENC_HISTOGRAM_BINS == (uint32_t)ZET_H264_ENC_SAD_BINS);

namespace {

enum : uint32_t {
    kH264EncAnalysisBandTypeDyadic = 1,
    kThresholdPeriod = 4,
    kThresholdPercent = 20,
    kLogPeriod = 512,
    kTopLayerGd = 3, // temporal level of the pictures GD drops in top-layer mode
    kFilteredNeighbours = 6,
};

// preAnalysisLimits bytes: the level adjustment's offset, gain, min and max.
enum : uint32_t { kOffset = 0, kGain = 1, kMin = 2, kMax = 3 };

uint32_t Top(const ZetH264Encoder *e) { return e->codedLayers - 1; }

template <typename T>
T *At(T *plane, int32_t stride, uint32_t x, uint32_t y, uint32_t size) {
    return plane + (ptrdiff_t)(y * size) * stride + x * size;
}

void CopyMacroblock(const ZetH264Picture *from, ZetH264Picture *to, uint32_t x, uint32_t y) {
    const ZetVideoKernels &k = ZetVideoKernelTable;
    k.Copy16x16(At(from->luma, from->lumaStride, x, y, 16), from->lumaStride, At(to->luma, to->lumaStride, x, y, 16),
                to->lumaStride);
    k.Copy8x8(At(from->cb, from->chromaStride, x, y, 8), from->chromaStride, At(to->cb, to->chromaStride, x, y, 8),
              to->chromaStride);
    k.Copy8x8(At(from->cr, from->chromaStride, x, y, 8), from->chromaStride, At(to->cr, to->chromaStride, x, y, 8),
              to->chromaStride);
}

ZetH264EncClassifyParams H264EncAnalysisBandParams(const ZetH264Encoder *e) {
    const uint32_t top = Top(e);
    const ZetH264EncCodedLayer *layer = &e->layers[top];
    return ZetH264EncClassifyParams{layer->mbWidth,
                                    layer->mbHeight,
                                    e->cfg.preAnalysis.bkgDetectionLumaBlkThresh,
                                    e->banding.pictures[top].phase,
                                    e->slyr[layer->spatialLayer].bkgPersistence != 0 ? ZET_TRUE : ZET_FALSE,
                                    e->banding.pictures[top].pictureCount};
}

// The next 64-byte column of a block's rows, to read or (kWrite) to write.
template <int kWrite>
[[gnu::always_inline]] inline void H264EncAnalysisPrefetchRows(const uint8_t *block, int32_t stride, int32_t rows) {
    for (int32_t row = 0; row < rows; ++row)
        __builtin_prefetch(block + 64 + (ptrdiff_t)row * stride, kWrite);
}

// At the first macroblock of each 64-byte column of luma (chroma) the next
// column's rows of the input, the previous picture and the output: a
// macroblock row's rows are too many streams for the hardware prefetcher,
// and the previous picture and the output slot are a picture old. Inlined by
// force: a function of prefetches alone counts as free of effects, and its
// calls go.
[[gnu::always_inline]] inline void H264EncAnalysisPrefetch(const ZetH264Picture *in, const ZetH264Picture *previous,
                                                           const ZetH264Picture *current, uint32_t x, uint32_t y) {
    if (x % 4 != 0)
        return;
    H264EncAnalysisPrefetchRows<0>(At(in->luma, in->lumaStride, x, y, 16), in->lumaStride, 16);
    H264EncAnalysisPrefetchRows<0>(At(previous->luma, previous->lumaStride, x, y, 16), previous->lumaStride, 16);
    H264EncAnalysisPrefetchRows<1>(At(current->luma, current->lumaStride, x, y, 16), current->lumaStride, 16);
    if (x % 8 != 0)
        return;
    for (const ZetH264Picture *picture : {in, previous}) {
        H264EncAnalysisPrefetchRows<0>(At(picture->cb, picture->chromaStride, x, y, 8), picture->chromaStride, 8);
        H264EncAnalysisPrefetchRows<0>(At(picture->cr, picture->chromaStride, x, y, 8), picture->chromaStride, 8);
    }
    H264EncAnalysisPrefetchRows<1>(At(current->cb, current->chromaStride, x, y, 8), current->chromaStride, 8);
    H264EncAnalysisPrefetchRows<1>(At(current->cr, current->chromaStride, x, y, 8), current->chromaStride, 8);
}

} // namespace

void ZetH264EncAnalyseBand(ZetH264Encoder *e, uint32_t k) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    const uint32_t top = Top(e);
    const uint32_t mbWidth = e->layers[top].mbWidth;
    ZetH264Picture *previous = e->inputPictures[p->previousSlot];
    ZetH264Picture *current = e->inputPictures[p->currentSlot];
    ZetH264EncMbAnalysis *records = e->layers[top].state->analysis;
    const ZetVideoMbAnalysisParams *params = &e->cfg.preAnalysis;
    const bool gdTopLayer = e->gd.enabled && e->cfg.gdTopLayerLevel != 0;
    const bool blend = params->enabled != 0 && !(gdTopLayer && e->banding.pictures[top].temporalLevel == kTopLayerGd);
    const ZetVideoMbAnalyzeKernel kernel = blend ? ZetVideoKernelTable.MbAnalyzeBlend : ZetVideoKernelTable.MbAnalyzeCopy;
    const uint8_t *limits = e->cfg.preAnalysisLimits;
    const ZetH264Picture *in = p->input;
    alignas(16) uint8_t work[256];
    for (uint32_t mb = e->bands[k].preFirstMb[top]; mb <= e->bands[k].preLastMb[top]; ++mb) {
        const uint32_t x = mb % mbWidth, y = mb / mbWidth;
        if (!p->analysed) {
            CopyMacroblock(in, current, x, y);
        } else {
            // The classification needs the SAD of the level-adjusted luma
            // against the previous picture, not the difference of the block
            // sums, which moving texture cancels out; the kernel takes it
            // from the rows it loads, before it may overwrite the previous
            // picture (phase 0 shares the slot).
            H264EncAnalysisPrefetch(in, previous, current, x, y);
            uint32_t blockSumDifference = 0;
            p->preAnalysis[mb].flags =
                kernel(params, At(in->luma, in->lumaStride, x, y, 16), At(in->cb, in->chromaStride, x, y, 8),
                       At(in->cr, in->chromaStride, x, y, 8), in->lumaStride, in->chromaStride,
                       At(previous->luma, previous->lumaStride, x, y, 16),
                       At(previous->cb, previous->chromaStride, x, y, 8),
                       At(previous->cr, previous->chromaStride, x, y, 8), previous->lumaStride,
                       previous->chromaStride, At(current->luma, current->lumaStride, x, y, 16),
                       At(current->cb, current->chromaStride, x, y, 8), At(current->cr, current->chromaStride, x, y, 8),
                       current->lumaStride, current->chromaStride, &blockSumDifference, limits[kMin],
                       limits[kMax], limits[kOffset], limits[kGain], work, &p->preAnalysis[mb].sad);
            records[mb].prepassHasVector = 0;
        }
        if (p->filterStrength != 0 && !p->analysed)
            CopyMacroblock(in, p->sources[top], x, y);
    }
}

ZetBool ZetH264EncClassifies(const ZetH264Encoder *e) { return e->preprocessing.analysed; }

ZetBool ZetH264EncSmooths(const ZetH264Encoder *e) {
    const ZetH264EncPreprocessing *p = &e->preprocessing;
    const bool filtering = p->filterStrength != 0;
    const bool enabled = e->cfg.preAnalysis.enabled != 0;
    return p->analysed && (filtering || enabled) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetH264EncSelectsSamples(const ZetH264Encoder *e) {
    const ZetH264EncPreprocessing *p = &e->preprocessing;
    const bool enabled = e->cfg.preAnalysis.enabled != 0;
    const bool selects = enabled && e->cfg.preAnalysisLimits[kGain] == 0 && p->previousSlot != p->currentSlot;
    return ZetH264EncSmooths(e) && selects ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetH264EncFilters(const ZetH264Encoder *e) {
    const ZetH264EncPreprocessing *p = &e->preprocessing;
    return p->filterStrength != 0 && p->analysed ? ZET_TRUE : ZET_FALSE;
}

void ZetH264EncClassifyBand(ZetH264Encoder *e, uint32_t k) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    if (!ZetH264EncClassifies(e))
        return;
    const uint32_t top = Top(e);
    const uint32_t first = e->bands[k].preFirstMb[top], last = e->bands[k].preLastMb[top];
    const ZetH264EncClassifyParams params = H264EncAnalysisBandParams(e);
    ZetH264EncMbAnalysis *records = e->layers[top].state->analysis;
    ZetH264EncClassifyBackground(&params, p->preAnalysis, records, first, last);
    for (uint32_t mb = first; mb <= last; ++mb)
        p->classified[mb] = records[mb].flags;
}

// Macroblocks with fewer than six background neighbours are not static in the
// layer. Background macroblocks keep the previous picture's luma wherever the
// current one differs from it by at most the select threshold; when the
// previous picture's slot is the current one it was overwritten in step with
// the analysis, so there is nothing to select from. The temporal filter reads
// two samples around each macroblock, so it runs after every band smoothed.
void ZetH264EncBackgroundBand(ZetH264Encoder *e, uint32_t k) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    const uint32_t top = Top(e);
    if (!ZetH264EncSmooths(e))
        return;
    const bool filtering = p->filterStrength != 0;
    const bool clears = filtering || e->banding.pictures[top].pictureCount > 23;
    const bool smooths = ZetH264EncSelectsSamples(e) != ZET_FALSE;
    const ZetH264EncCodedLayer *layer = &e->layers[top];
    ZetH264EncMbAnalysis *records = layer->state->analysis;
    const ZetH264Picture *previous = e->inputPictures[p->previousSlot];
    ZetH264Picture *current = e->inputPictures[p->currentSlot];
    const uint32_t threshold = e->cfg.preAnalysis.selectThreshold;
    for (uint32_t mb = e->bands[k].preFirstMb[top]; mb <= e->bands[k].preLastMb[top]; ++mb) {
        if (clears &&
            ZetH264EncBackgroundNeighbours(p->preAnalysis, layer->mbWidth, layer->mbHeight, mb) < kFilteredNeighbours)
            records[mb].flags &= (uint8_t)~ZET_H264_ENC_STATIC_LUMA;
        if (!smooths || (p->preAnalysis[mb].flags & ZET_H264_ENC_STATIC_LUMA) == 0)
            continue;
        const uint32_t x = mb % layer->mbWidth, y = mb / layer->mbWidth;
        uint8_t *luma = At(current->luma, current->lumaStride, x, y, 16);
        ZetVideoKernelTable.MbSelect(threshold, luma, nullptr, nullptr, current->lumaStride, 0,
                                     At(previous->luma, previous->lumaStride, x, y, 16), nullptr, nullptr,
                                     previous->lumaStride, 0, luma, nullptr, nullptr, current->lumaStride, 0, 1);
    }
}

// The band's macroblocks of the current picture into the top layer's source,
// smoothed by how recently each was last not background.
void ZetH264EncFilterBand(ZetH264Encoder *e, uint32_t k) {
    const ZetH264EncPreprocessing *p = &e->preprocessing;
    if (!ZetH264EncFilters(e))
        return;
    const uint32_t top = Top(e);
    const ZetH264EncCodedLayer *layer = &e->layers[top];
    const ZetH264EncMbAnalysis *records = layer->state->analysis;
    const ZetH264Picture *current = e->inputPictures[p->currentSlot];
    for (uint32_t mb = e->bands[k].preFirstMb[top]; mb <= e->bands[k].preLastMb[top]; ++mb)
        ZetH264EncFilterMacroblock(current, p->sources[top], layer->mbWidth, layer->mbHeight, mb % layer->mbWidth,
                                   mb / layer->mbWidth,
                                   ZetH264EncBackgroundFilterStrength(records[mb].refreshCounter, p->filterStrength));
}

ZetBool ZetH264EncCarrying(const ZetH264Encoder *e) {
    const bool dropped = e->gd.enabled && e->gd.frameDropped;
    return !dropped && e->banding.pictures[0].pictureCount != 0 && e->preprocessing.analysed ? ZET_TRUE : ZET_FALSE;
}

void ZetH264EncCleanBand(ZetH264Encoder *e, uint32_t k) {
    const uint32_t top = Top(e);
    const ZetH264EncCodedLayer *t = &e->layers[top];
    ZetH264EncCleanBackground(e->preprocessing.classified, t->state->analysis, t->mbWidth, t->mbHeight,
                              e->bands[k].preFirstMb[top], e->bands[k].preLastMb[top]);
}

void ZetH264EncCarryPair(ZetH264Encoder *e, uint32_t k, uint32_t n) {
    const ZetH264EncBand *band = &e->bands[k];
    const ZetBool phase0 = e->banding.pictures[Top(e)].phase == 0 ? ZET_TRUE : ZET_FALSE;
    const ZetH264EncCodedLayer *upper = &e->layers[n], *lower = &e->layers[n - 1];
    if (upper->interLayerPredType == kH264EncAnalysisBandTypeDyadic)
        ZetH264EncCarryDyadic(upper->state->analysis, upper->mbWidth, upper->mbHeight, lower->state->analysis,
                              lower->mbWidth, band->preFirstMb[n - 1], band->preLastMb[n - 1], phase0);
    else
        ZetH264EncCarryEqual(upper->state->analysis, lower->state->analysis, band->preFirstMb[n - 1],
                             band->preLastMb[n - 1], phase0);
}

void ZetH264EncZeroVectorBand(ZetH264Encoder *e, uint32_t k) {
    const ZetH264EncBand *band = &e->bands[k];
    const ZetH264EncCodedLayer *base = &e->layers[0];
    if (e->codedLayers == 1 && e->banding.pictures[0].phase == 0)
        ZetH264EncCountStatic(base->state->analysis, band->preFirstMb[0], band->preLastMb[0]);
    const ZetH264Dpb *dpb = base->state->dpb;
    const ZetH264Picture *reference = dpb->list0Size > 0 ? dpb->list0[0] : nullptr;
    if (reference == nullptr)
        return;
    const ZetH264Picture *source = ZetH264EncSourcePicture(e, 0);
    for (uint32_t mb = band->preFirstMb[0]; mb <= band->preLastMb[0]; ++mb) {
        const uint32_t x = mb % base->mbWidth, y = mb / base->mbWidth;
        base->state->analysis[mb].sad =
            ZetVideoKernelTable.Sad16x16(At(source->luma, source->lumaStride, x, y, 16), source->lumaStride,
                                         At(reference->luma, reference->lumaStride, x, y, 16), reference->lumaStride);
    }
}

void ZetH264EncAnalysisFinish(ZetH264Encoder *e) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    const uint32_t count = e->banding.pictures[Top(e)].pictureCount;
    if (p->analysed && count != 0 && count % kThresholdPeriod == 0)
        e->cfg.preAnalysis.bkgDetectionLumaBlkThresh =
            (uint16_t)ZetH264EncAdaptThreshold(e->sadHistogram, p->preAnalysis, p->preAnalysisCount, kThresholdPercent);
    if (count % kLogPeriod == 0)
        ZET_LOG_INFO(gZetH264EncoderStsLogCategory, "bkgDetectionLumaBlkThresh = %d",
                     (int)e->cfg.preAnalysis.bkgDetectionLumaBlkThresh);
}
