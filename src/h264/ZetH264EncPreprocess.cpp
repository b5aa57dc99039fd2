// Preprocessing jobs: one per band, each touching only its band's macroblocks
// and rows, with a barrier before every phase that reads across band edges.
// The downscale of a layer reads the rows next to its band, so each layer
// below the top waits for the whole layer above.
#include "h264/ZetH264EncPreprocess.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "Os/ZetLog.h"
#include "h264/ZetH264EncBands.h"
#include "h264/ZetH264EncInterDecision.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Encoder.h"
#include "video/ZetVideoKernelTable.h"

namespace {

enum Barrier : uint32_t {
    kAfterCopy = 0,
    kAfterClassification = 1,
    kAfterFiltering = 2,
    kBetweenLayers = 3, // before the second of at most two downscale steps
    kAfterDownscale = 4,
    kAfterExtension = 5,
    kCoarseSearch = 7,
    kCoarseRefine = 8,
    kAfterSmoothing = 9,
    kCarry = 10, // one per layer pair from the top down
    kPyramid = kCarry + ZET_H264_ENC_MAX_CODED_LAYERS, // one per pyramid level after the first
};

enum : uint32_t {
    kRepeatLimit = 8,
    kFill = 128,
    kH264EncPreprocessTypeDyadic = 1,
    kH264EncPreprocessKindIdr = 3,
};

void Barrier(ZetH264Encoder *e, uint32_t index) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    const uint32_t n = std::max(e->bandCount, 1u);
    {
        ZetMutexGuard guard(&e->barrierLock);
        if (++p->barrierCounts[index] == n)
            for (uint32_t i = 0; i < n; ++i)
                ZetSemaphoreRelease(&p->barriers[index]);
    }
    ZetSemaphoreWait(&p->barriers[index], ZET_TIME_INFINITE);
}

uint32_t TopLayer(const ZetH264Encoder *e) { return e->codedLayers - 1; }

// First chroma line of band k in layer i.
uint32_t BandChromaRow(const ZetH264Encoder *e, uint32_t k, uint32_t i) {
    uint32_t row = 0;
    for (uint32_t j = 0; j < k; ++j)
        row += e->bands[j].height[i];
    return row;
}

ZetH264Picture *SlotPicture(ZetH264Encoder *e, uint32_t slot) { return e->inputPictures[slot]; }

void Downscale(ZetH264Encoder *e, uint32_t k) {
    const ZetVideoKernels &kernels = ZetVideoKernelTable;
    const ZetH264EncBand *band = &e->bands[k];
    uint32_t steps = 0;
    for (uint32_t L = TopLayer(e); L >= 1; --L) {
        if (e->layers[L].interLayerPredType != kH264EncPreprocessTypeDyadic)
            continue;
        if (steps++ > 0)
            Barrier(e, kBetweenLayers + steps - 2);
        const ZetH264Picture *from = ZetH264EncSourcePicture(e, L);
        ZetH264Picture *to = e->preprocessing.sources[L - 1];
        const uint32_t row = BandChromaRow(e, k, L); // chroma lines of L: luma lines of L - 1
        const int32_t rows = (int32_t)band->height[L];
        const ZetBool above = band->first ? ZET_FALSE : ZET_TRUE;
        const ZetBool below = band->last ? ZET_FALSE : ZET_TRUE;
        kernels.DownscaleHalfFiltered(from->luma + (ptrdiff_t)2 * row * from->lumaStride, from->lumaStride,
                                      to->luma + (ptrdiff_t)row * to->lumaStride, to->lumaStride, (int32_t)to->width,
                                      rows, above, below);
        const ptrdiff_t fromChroma = (ptrdiff_t)row * from->chromaStride;
        const ptrdiff_t toChroma = (ptrdiff_t)(row / 2) * to->chromaStride;
        kernels.DownscaleHalfFiltered(from->cb + fromChroma, from->chromaStride, to->cb + toChroma, to->chromaStride,
                                      (int32_t)to->width / 2, rows / 2, above, below);
        kernels.DownscaleHalfFiltered(from->cr + fromChroma, from->chromaStride, to->cr + toChroma, to->chromaStride,
                                      (int32_t)to->width / 2, rows / 2, above, below);
    }
}

void ExtendBorders(ZetH264Encoder *e, uint32_t k) {
    const ZetH264EncPreprocessing *p = &e->preprocessing;
    const ZetH264EncBand *band = &e->bands[k];
    for (uint32_t n = 0; n < e->codedLayers; ++n) {
        const uint32_t chromaRow = BandChromaRow(e, k, n);
        const uint32_t chromaRows = band->height[n];
        for (uint32_t i = 0; i < p->toExtendCount[n]; ++i) {
            ZetH264Picture *picture = p->toExtend[n][i];
            ZetH264PadPlane(picture->luma + (ptrdiff_t)2 * chromaRow * picture->lumaStride, picture->lumaStride,
                            picture->width, 2 * chromaRows, band->first, band->last, ZET_H264_ENC_EXTEND_BORDER);
            for (uint8_t *chroma : {picture->cb, picture->cr})
                ZetH264PadPlane(chroma + (ptrdiff_t)chromaRow * picture->chromaStride, picture->chromaStride,
                                picture->width / 2, chromaRows, band->first, band->last,
                                ZET_H264_ENC_EXTEND_BORDER / 2);
        }
    }
}

// Rows first..end of band k at pyramid level L (the last band takes the rest).
struct LevelRows {
    uint32_t first, end;
};

LevelRows PyramidRows(const ZetH264Encoder *e, uint32_t k, uint32_t level, uint32_t height) {
    const uint32_t first = BandChromaRow(e, k, 0) >> level;
    const uint32_t end = e->bands[k].last ? height : BandChromaRow(e, k + 1, 0) >> level;
    return LevelRows{std::min(first, height), std::min(end, height)};
}

// Each level halves the one above it (level 0 halves coded layer 0's source),
// band rows only, borders included; a level reads the rows next to its band
// in the level above, so each waits for the whole level above.
void BuildPyramid(ZetH264Encoder *e, uint32_t k) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    const ZetH264EncBand *band = &e->bands[k];
    const ZetBool above = band->first ? ZET_FALSE : ZET_TRUE;
    const ZetBool below = band->last ? ZET_FALSE : ZET_TRUE;
    const ZetH264Picture *from = ZetH264EncSourcePicture(e, 0);
    for (uint32_t level = 0; level < p->pyramidLevels; ++level) {
        if (level > 0)
            Barrier(e, kPyramid + level - 1);
        ZetH264Picture *to = p->levels[level];
        const LevelRows rows = PyramidRows(e, k, level, to->height);
        if (rows.end > rows.first) {
            ZetVideoKernelTable.DownscaleHalfFiltered(from->luma + (ptrdiff_t)2 * rows.first * from->lumaStride,
                                                      from->lumaStride,
                                                      to->luma + (ptrdiff_t)rows.first * to->lumaStride,
                                                      to->lumaStride, (int32_t)to->width,
                                                      (int32_t)(rows.end - rows.first), above, below);
            ZetH264PadPlane(to->luma + (ptrdiff_t)rows.first * to->lumaStride, to->lumaStride, to->width,
                            rows.end - rows.first, band->first, band->last, ZET_H264_LUMA_BORDER);
        }
        from = to;
    }
}

// The pyramid, then on predicted pictures the static blocks, the coarse
// search and its refinement, and the HME pre-pass over the band.
void CoarseMotion(ZetH264Encoder *e, uint32_t k) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    if (p->pyramidLevels == 0)
        return;
    BuildPyramid(e, k);
    if (!p->marksStatic)
        return;
    ZetH264EncLayerState *layer = e->layers[0].state;
    const uint32_t first = e->bands[k].preFirstMb[0], last = e->bands[k].preLastMb[0];
    // The marks come from the band's own flags, set before the pyramid; the
    // search reads its neighbours' marks and the pyramid after the barrier.
    ZetH264CoarseMotionMarkStatic(&p->coarse, layer, first, last);
    Barrier(e, kCoarseSearch);
    if (p->searchLevel != nullptr) {
        ZetH264CoarseMotionSearch(p->searchLevel, &p->coarsePlanes, layer, first, last);
        Barrier(e, kCoarseRefine);
        ZetH264CoarseMotionRefine(p->searchLevel, &p->coarsePlanes, layer, first, last);
    }
    if (p->prepassReference != nullptr)
        ZetH264EncodeHmePrepass(layer, ZetH264EncSourcePicture(e, 0), p->prepassReference, first, last);
}

ZetBool Downscales(const ZetH264Encoder *e) {
    for (uint32_t L = TopLayer(e); L >= 1; --L)
        if (e->layers[L].interLayerPredType == kH264EncPreprocessTypeDyadic)
            return ZET_TRUE;
    return ZET_FALSE;
}

ZetBool Extends(const ZetH264Encoder *e) {
    const ZetH264EncPreprocessing *p = &e->preprocessing;
    const bool any = std::any_of(p->toExtendCount, p->toExtendCount + e->codedLayers, [](uint32_t n) { return n != 0; });
    return any ? ZET_TRUE : ZET_FALSE;
}

// The phases between the analysis and the carrying, each with the barrier
// after it where what it wrote is read by other bands (`fences`; null: always).
struct PrePhase {
    ZetBool (*runs)(const ZetH264Encoder *e);
    void (*run)(ZetH264Encoder *e, uint32_t band);
    uint32_t barrier;
    ZetBool (*fences)(const ZetH264Encoder *e);
};
constexpr PrePhase kPrePhases[] = {
    {ZetH264EncClassifies, ZetH264EncClassifyBand, kAfterClassification, nullptr},
    {ZetH264EncSmooths, ZetH264EncBackgroundBand, kAfterSmoothing, ZetH264EncSelectsSamples},
    {ZetH264EncFilters, ZetH264EncFilterBand, kAfterFiltering, nullptr},
    {Downscales, Downscale, kAfterDownscale, nullptr},
    {Extends, ExtendBorders, kAfterExtension, nullptr},
};

// Records first..last of coded layer 0 made fresh as at the start of every
// picture, row by row while the row is in cache; the band does it before its
// coarse search writes vectors into them, and nothing else reads them before
// the layer is coded.
void ResetRecords(ZetH264Encoder *e, uint32_t first, uint32_t last) {
    const ZetH264EncPreprocessing *p = &e->preprocessing;
    const ZetH264EncLayerState *state = e->layers[0].state;
    const uint32_t mbWidth = state->width / 16;
    ZetH264MbData *records = state->mbRecords;
    for (uint32_t mb = first; mb <= last;) {
        const uint32_t x0 = mb % mbWidth, y = mb / mbWidth;
        const uint32_t end = std::min(last + 1, (y + 1) * mbWidth);
        ZetH264MbDataInit(records + mb, end - mb);
        for (uint32_t x = x0; mb < end; ++x, ++mb) {
            records[mb].lumaOffset = (int32_t)(16 * y) * p->recordLumaStride + (int32_t)(16 * x);
            records[mb].chromaOffset = (int32_t)(8 * y) * p->recordChromaStride + (int32_t)(8 * x);
        }
    }
}

// A phase that does nothing in any band (all decide alike, from what was
// settled before the jobs started) skips the barrier after it: the barrier
// before it already orders everything written earlier. Each skipped barrier
// is one wait for the slowest band less.
void PreprocessBand(void *argument) {
    auto *job = static_cast<ZetH264EncPreJob *>(argument);
    ZetH264Encoder *e = job->encoder;
    if (e->preprocessing.recordsDue)
        ResetRecords(e, e->bands[job->band].preFirstMb[0], e->bands[job->band].preLastMb[0]);
    ZetH264EncAnalyseBand(e, job->band);
    Barrier(e, kAfterCopy);
    for (const PrePhase &phase : kPrePhases) {
        if (phase.runs(e)) {
            phase.run(e, job->band);
            if (phase.fences == nullptr || phase.fences(e))
                Barrier(e, phase.barrier);
        }
    }
    if (ZetH264EncCarrying(e)) {
        // Each step writes the band's own macroblocks of the lower layer and
        // the upper ones above them, after every band finished the step before.
        ZetH264EncCleanBand(e, job->band);
        for (uint32_t n = TopLayer(e), step = 0; n >= 1; --n, ++step) {
            Barrier(e, kCarry + step);
            ZetH264EncCarryPair(e, job->band, n);
        }
        ZetH264EncZeroVectorBand(e, job->band);
    }
    CoarseMotion(e, job->band);
    ZetH264EncJobDone(e, e->bandCount < 2 ? 0 : e->bandCount);
}

bool IsExtended(const ZetH264Encoder *e, uint32_t n, const ZetH264Picture *picture) {
    const ZetH264EncPreprocessing *p = &e->preprocessing;
    return std::find(p->extended[n], p->extended[n] + p->extendedCount[n], picture) != p->extended[n] + p->extendedCount[n];
}

// The border extension of the top layer is skipped when its reference is a
// dyadic layer's and graceful degradation may drop its level-2 pictures.
bool SkipsExtension(const ZetH264Encoder *e, uint32_t n) {
    if (n == 0 || n != TopLayer(e) || e->layers[n].interLayerPredType != kH264EncPreprocessTypeDyadic)
        return false;
    const ZetH264EncLayerPicture *picture = &e->banding.pictures[n];
    const ZetH264EncCodedLayer *below = &e->layers[n - 1];
    const uint32_t t = e->banding.pictures[n - 1].temporalLevel;
    const bool quarterBelow = e->slyr[below->spatialLayer].tLevel[t].motion.meAccuracy == ZET_H264_ENC_ACCURACY_QUARTER;
    return e->gd.level[n] != 0 && picture->phase == 2 && !quarterBelow;
}

// The reference pictures of every layer this picture extends.
void PlanExtension(ZetH264Encoder *e) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    for (uint32_t n = 0; n < e->codedLayers; ++n) {
        p->toExtendCount[n] = 0;
        const ZetH264EncCodedLayer *layer = &e->layers[n];
        const ZetH264EncLayerPicture *picture = &e->banding.pictures[n];
        const uint32_t t = picture->temporalLevel;
        if (e->slyr[layer->spatialLayer].tLevel[t].motion.meAccuracy == ZET_H264_ENC_ACCURACY_WHOLE ||
            picture->kind == kH264EncPreprocessKindIdr || SkipsExtension(e, n))
            continue;
        const ZetH264Dpb *dpb = layer->state->dpb;
        for (uint32_t i = 0; i < dpb->list0Size; ++i) {
            ZetH264Picture *reference = dpb->list0[i];
            if (reference != nullptr && !IsExtended(e, n, reference) &&
                std::find(p->toExtend[n], p->toExtend[n] + p->toExtendCount[n], reference) ==
                    p->toExtend[n] + p->toExtendCount[n])
                p->toExtend[n][p->toExtendCount[n]++] = reference;
        }
    }
}

// The first `levels` pictures of a half-size chain; false when it is shorter.
bool ChainLevels(ZetH264Picture *chain, uint32_t levels, ZetH264Picture **out) {
    for (uint32_t i = 0; i < levels; ++i, chain = chain->smaller) {
        if (chain == nullptr)
            return false;
        out[i] = chain;
    }
    return true;
}

bool PyramidFilled(const ZetH264EncPreprocessing *p, const ZetH264Picture *picture) {
    return std::find(p->pyramidFilled, p->pyramidFilled + p->pyramidFilledCount, picture) !=
           p->pyramidFilled + p->pyramidFilledCount;
}

// What the jobs do of the coarse pre-search for this picture: every level of
// the pyramid goes into the coded picture's chain (the layer's own pyramid
// when it has none), so any later picture may search against it; predicted
// pictures of a hierarchical level search against their first reference's.
void PlanCoarseMotion(ZetH264Encoder *e) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    p->pyramidLevels = 0;
    p->marksStatic = ZET_FALSE;
    p->searchLevel = nullptr;
    p->prepassReference = nullptr;
    if (!p->coarseBuilt)
        return;
    const uint32_t all = p->pyramidCapacity;
    const ZetH264EncCodedLayer *layer = &e->layers[0];
    const ZetH264EncLayerPicture *picture = &e->banding.pictures[0];
    ZetH264Picture *coded = picture->reconstructed;
    if (coded != nullptr && ChainLevels(coded->smaller, all, p->levels)) {
        if (!PyramidFilled(p, coded) && p->pyramidFilledCount < ZET_H264_DPB_MAX_PICTURES)
            p->pyramidFilled[p->pyramidFilledCount++] = coded;
    } else {
        ZetH264CoarsePicture *own = p->pyramid;
        for (uint32_t i = 0; i < all; ++i, own = own->coarser)
            p->levels[i] = own->picture;
    }
    p->pyramidLevels = all;
    const uint32_t t = std::min(picture->temporalLevel, ZET_H264_ENC_TEMPORAL_LEVELS - 1u);
    const ZetH264EncTLyrCfg *motion = &e->slyr[layer->spatialLayer].tLevel[t].motion;
    const uint32_t levels = std::min(motion->hme.hmeLayers, all);
    if (motion->meMethod != ZET_H264_ENC_SEARCH_HIERARCHICAL || levels == 0)
        return;
    ZetH264EncLayerState *state = layer->state;
    const ZetH264Picture *reference = state->dpb->list0Size > 0 ? state->dpb->list0[0] : nullptr;
    ZetH264Picture *referenceLevels[ZET_H264_ENC_HME_LEVELS];
    if (picture->kind == kH264EncPreprocessKindIdr || reference == nullptr || !PyramidFilled(p, reference) ||
        !ChainLevels(reference->smaller, all, referenceLevels))
        return;
    const ZetH264EncTLyrSubCfg *hme = &motion->hme;
    // Refitting to the same settings rebuilds the same grid: once per change.
    const uint32_t fit[7] = {state->width,          state->height,          hme->hmeSparseX, hme->hmeSparseY,
                             hme->hmeBottomRangeX, hme->hmeBottomRangeY, levels};
    if (!std::equal(fit, fit + 7, p->coarseFit)) {
        std::fill(std::begin(p->coarseFit), std::end(p->coarseFit), 0u);
        if (ZetH264CoarseMotionUpdate(&p->coarse, state->width, state->height, hme->hmeSparseX, hme->hmeSparseY,
                                      (int32_t)hme->hmeBottomRangeX, (int32_t)hme->hmeBottomRangeY, levels,
                                      e->allocator) != 0) {
            ZET_LOG_ERROR(gZetH264EncoderStsLogCategory, "coarse motion fields not refitted: no pre-search");
            return;
        }
        std::copy(fit, fit + 7, p->coarseFit);
    }
    const uint32_t qp[4] = {layer->rc.qp, layer->rc.qp, layer->rc.qp, layer->rc.qp};
    ZetH264CoarseMotionSetLambda(&p->coarse, qp, picture->kind);
    p->marksStatic = ZET_TRUE;
    const uint32_t searched = levels >= 2 ? 1 : 0;
    ZetH264CoarseMotionLevel *level = searched == 1 ? p->coarse.coarser : &p->coarse;
    if (level->rangeX != 0 || level->rangeY != 0) {
        p->searchLevel = level;
        p->coarsePlanes = ZetH264CoarsePlanes{p->levels[searched], referenceLevels[searched]};
    }
    // Rate-control methods 2 and 3 take their costs from the pre-pass.
    if (layer->rc.method == ZET_H264_ENC_RATE_HIERARCHICAL || layer->rc.method == ZET_H264_ENC_RATE_HIERARCHICAL + 1)
        p->prepassReference = reference;
}

// The input the jobs read: the caller's image itself when it needs no
// extension, else the encoder's copy of the configured area, extended.
void PrepareInput(ZetH264Encoder *e, const ZetYuv420Image *image) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    const uint32_t width = e->cfg.width, height = e->cfg.height;
    ZetH264PictureInitHeader(&p->header, width, height);
    ZetH264PictureSetFromImage(&p->header, image);
    if (p->aligned == nullptr) {
        p->input = &p->header;
        return;
    }
    const ZetVideoKernels &k = ZetVideoKernelTable;
    ZetH264Picture *a = p->aligned;
    k.CopyPlane(p->header.luma, p->header.lumaStride, a->luma, a->lumaStride, (int32_t)width, (int32_t)height);
    k.CopyPlane(p->header.cb, p->header.chromaStride, a->cb, a->chromaStride, (int32_t)width / 2, (int32_t)height / 2);
    k.CopyPlane(p->header.cr, p->header.chromaStride, a->cr, a->chromaStride, (int32_t)width / 2, (int32_t)height / 2);
    ZetH264EncExtendEdges(a, width, height);
    p->input = a;
}

} // namespace

void ZetH264EncExtendEdges(ZetH264Picture *picture, uint32_t width, uint32_t height) {
    const uint32_t wm = picture->width, hm = picture->height;
    struct Plane {
        uint8_t *origin;
        int32_t stride;
        uint32_t w, h, wm, hm;
    };
    const Plane planes[3] = {{picture->luma, picture->lumaStride, width, height, wm, hm},
                             {picture->cb, picture->chromaStride, width / 2, height / 2, wm / 2, hm / 2},
                             {picture->cr, picture->chromaStride, width / 2, height / 2, wm / 2, hm / 2}};
    const bool repeatColumns = wm - width < kRepeatLimit;
    const bool repeatRows = hm - height < kRepeatLimit;
    for (const Plane &pl : planes) {
        for (uint32_t y = 0; y < pl.h && pl.w < pl.wm; ++y) {
            uint8_t *row = pl.origin + (ptrdiff_t)y * pl.stride;
            std::memset(row + pl.w, repeatColumns ? (uint32_t)row[pl.w - 1] : (uint32_t)kFill, pl.wm - pl.w);
        }
        for (uint32_t y = pl.h; y < pl.hm; ++y) {
            uint8_t *row = pl.origin + (ptrdiff_t)y * pl.stride;
            if (repeatRows)
                std::memcpy(row, pl.origin + (ptrdiff_t)(pl.h - 1) * pl.stride, pl.wm);
            else
                std::memset(row, kFill, pl.wm);
        }
    }
}

void ZetH264EncDeferRecordReset(ZetH264Encoder *e, int32_t lumaStride, int32_t chromaStride) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    p->recordsDue = ZET_TRUE;
    p->recordLumaStride = lumaStride;
    p->recordChromaStride = chromaStride;
}

void ZetH264EncResetDueRecords(ZetH264Encoder *e) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    if (p->recordsDue)
        ResetRecords(e, 0, e->layers[0].state->mbCount - 1);
    p->recordsDue = ZET_FALSE;
}

void ZetH264EncSetExtended(ZetH264Encoder *e, uint32_t n, const ZetH264Picture *picture, ZetBool extended) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    const ZetH264Picture **begin = p->extended[n], **end = begin + p->extendedCount[n];
    end = std::remove(begin, end, picture);
    p->extendedCount[n] = (uint32_t)(end - begin);
    if (extended && p->extendedCount[n] < ZET_H264_DPB_MAX_PICTURES)
        p->extended[n][p->extendedCount[n]++] = picture;
}

ZetH264Picture *ZetH264EncSourcePicture(ZetH264Encoder *e, uint32_t n) {
    const ZetH264EncPreprocessing *p = &e->preprocessing;
    if (n + 1 < e->codedLayers)
        return p->sources[n];
    return p->filterStrength != 0 ? p->sources[n] : SlotPicture(e, p->currentSlot);
}

namespace {

// The layer's own pyramid and the motion fields, when coded layer 0 searches hierarchically.
uint32_t BuildCoarseMotion(ZetH264Encoder *e) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    const ZetH264EncLayerState *base = e->layers[0].state;
    const uint32_t levels = std::min<uint32_t>(base->hmeLayers, ZET_H264_ENC_HME_LEVELS);
    if (base->meMethod != ZET_H264_ENC_SEARCH_HIERARCHICAL || levels == 0)
        return ZET_H264_ENC_OK;
    const ZetH264EncTLyrSubCfg *hme = &e->slyr[e->layers[0].spatialLayer].tLevel[0].motion.hme;
    if ((p->pyramid = ZetH264CoarsePicturesConstruct(levels, base->width, base->height, e->allocator)) == nullptr ||
        ZetH264CoarseMotionConstruct(&p->coarse, base->width, base->height, hme->hmeSparseX, hme->hmeSparseY,
                                     (int32_t)hme->hmeBottomRangeX, (int32_t)hme->hmeBottomRangeY, levels,
                                     e->allocator) != 0)
        return ZET_H264_ENC_NO_MEMORY;
    p->coarseBuilt = ZET_TRUE;
    p->pyramidCapacity = levels;
    return ZET_H264_ENC_OK;
}

} // namespace

uint32_t ZetH264EncPreprocessingBuild(ZetH264Encoder *e) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    for (; p->barriersBuilt < ZET_H264_ENC_PRE_BARRIERS; ++p->barriersBuilt) {
        if (ZetCountingSemaphoreConstruct(&p->barriers[p->barriersBuilt], 0) == nullptr)
            return ZET_H264_ENC_NO_MEMORY;
    }
    const uint32_t wm = e->inputMbWidth * 16, hm = e->inputMbHeight * 16;
    if ((e->cfg.width != wm || e->cfg.height != hm) && (p->aligned = ZetH264EncPictureNew(e->allocator, wm, hm, ZET_FALSE)) == nullptr)
        return ZET_H264_ENC_NO_MEMORY;
    for (uint32_t n = 0; n < e->codedLayers; ++n) {
        const ZetH264EncCodedLayer *layer = &e->layers[n];
        if ((p->sources[n] = ZetH264EncPictureNew(e->allocator, layer->mbWidth * 16, layer->mbHeight * 16, ZET_FALSE)) == nullptr)
            return ZET_H264_ENC_NO_MEMORY;
    }
    for (uint32_t k = 0; k < ZET_H264_ENC_MAX_THREADS; ++k)
        p->jobs[k] = ZetH264EncPreJob{e, k};
    const uint32_t count = e->layers[0].mbWidth * e->layers[0].mbHeight;
    void *due = ZetAllocatorAllocate(e->allocator, count);
    if (due == nullptr)
        return ZET_H264_ENC_NO_MEMORY;
    e->banding.refreshDue = static_cast<uint8_t *>(std::memset(due, 0, count));
    e->banding.refreshDueCount = count;
    const ZetH264EncCodedLayer *top = &e->layers[TopLayer(e)];
    const uint32_t mbs = top->mbWidth * top->mbHeight;
    void *records = ZetAllocatorAllocate(e->allocator, mbs * sizeof(ZetH264EncPreAnalysis));
    void *classified = ZetAllocatorAllocate(e->allocator, mbs);
    p->preAnalysis = static_cast<ZetH264EncPreAnalysis *>(records);
    p->classified = static_cast<uint8_t *>(classified);
    p->preAnalysisCount = mbs;
    if (records == nullptr || classified == nullptr)
        return ZET_H264_ENC_NO_MEMORY;
    std::memset(records, 0, mbs * sizeof(ZetH264EncPreAnalysis));
    std::memset(classified, 0, mbs);
    return BuildCoarseMotion(e);
}

void ZetH264EncPreprocessingFree(ZetH264Encoder *e) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    ZetH264EncPictureDelete(e->allocator, p->aligned);
    for (ZetH264Picture *&picture : p->sources)
        ZetH264EncPictureDelete(e->allocator, picture);
    for (uint32_t i = 0; i < p->barriersBuilt; ++i)
        ZetSemaphoreDestruct(&p->barriers[i]);
    p->barriersBuilt = 0;
    std::fill(std::begin(p->slotValid), std::end(p->slotValid), ZET_FALSE);
    std::fill(std::begin(p->extendedCount), std::end(p->extendedCount), 0u);
    p->input = nullptr;
    p->filterStrength = 0;
    if (e->banding.refreshDue != nullptr)
        ZetAllocatorDeallocate(e->allocator, e->banding.refreshDue, e->banding.refreshDueCount);
    e->banding.refreshDue = nullptr;
    e->banding.refreshDueCount = 0;
    if (p->preAnalysis != nullptr)
        ZetAllocatorDeallocate(e->allocator, p->preAnalysis, p->preAnalysisCount * sizeof(ZetH264EncPreAnalysis));
    if (p->classified != nullptr)
        ZetAllocatorDeallocate(e->allocator, p->classified, p->preAnalysisCount);
    p->preAnalysis = nullptr;
    p->classified = nullptr;
    p->preAnalysisCount = 0;
    p->analysed = ZET_FALSE;
    ZetH264CoarsePicturesDestruct(p->pyramid);
    p->pyramid = nullptr;
    if (p->coarseBuilt)
        ZetH264CoarseMotionDestruct(&p->coarse);
    p->coarse = ZetH264CoarseMotionLevel{};
    p->coarseBuilt = ZET_FALSE;
    std::fill(std::begin(p->coarseFit), std::end(p->coarseFit), 0u);
    p->pyramidCapacity = 0;
    p->pyramidFilledCount = 0;
    p->pyramidLevels = 0;
    std::memset(e->banding.pictures, 0, sizeof(e->banding.pictures));
}

uint32_t ZetImagePreprocess_(ZetH264Encoder *e, const ZetYuv420Image *image) {
    ZetH264EncPreprocessing *p = &e->preprocessing;
    const uint32_t top = TopLayer(e);
    PrepareInput(e, image);
    const uint32_t phase = e->banding.pictures[0].phase;
    p->previousSlot = phase == 3 ? 1 : 0;
    p->currentSlot = phase == 0 ? 0 : 1;
    p->analysed = p->slotValid[p->previousSlot];
    if (e->banding.pictures[top].temporalLevel == 0) {
        static constexpr uint32_t kStrength[4] = {0, 0, 1, 2};
        const uint32_t level = std::min(p->temporalFilterLevel, 3u);
        if (level != 1)
            p->filterStrength = kStrength[level];
    }
    PlanExtension(e);
    PlanCoarseMotion(e);
    std::fill(std::begin(p->barrierCounts), std::end(p->barrierCounts), 0u);
    const uint32_t n = e->bandCount < 2 ? 0 : e->bandCount;
    ZetH264EncJobsBegin(e, n);
    if (n == 0) {
        PreprocessBand(&p->jobs[0]);
    } else {
        // Band 0 runs on the calling thread, which would only wait and starts
        // at once where a woken worker starts late; the bands meet at
        // barriers, so every other job must be queued.
        for (uint32_t k = 1; k < n; ++k)
            if (!ZetThreadPoolSubmit(&e->pool, PreprocessBand, &p->jobs[k]))
                ZET_LOG_ERROR(gZetH264EncoderStsLogCategory, "preprocessing job %" PRIu32 " not queued", k);
        PreprocessBand(&p->jobs[0]);
    }
    ZetH264EncJobsWait(e, n);
    p->recordsDue = ZET_FALSE;
    for (uint32_t layer = 0; layer < e->codedLayers; ++layer)
        for (uint32_t i = 0; i < p->toExtendCount[layer]; ++i)
            ZetH264EncSetExtended(e, layer, p->toExtend[layer][i], ZET_TRUE);
    ZetH264EncAnalysisFinish(e);
    const ZetVideoMbAnalysisParams *analysis = &e->cfg.preAnalysis;
    if (analysis->enabled == 0 && analysis->maxSadY == 0) {
        p->slotValid[0] = p->slotValid[1] = ZET_FALSE;
    } else if ((phase & 1) == 0) {
        p->slotValid[p->previousSlot] = ZET_TRUE;
        p->slotValid[p->currentSlot] = ZET_TRUE;
    }
    return ZET_H264_ENC_OK;
}
