// Building and tearing down a layer's coding state, the temporal class, the
// coprime refresh step and the slice-header reset.
#include "h264/ZetH264EncLayerState.h"

#include <cstring>
#include <numeric>

namespace {

// The zero fill is what teardown relies on: a record or array that was never filled in holds null
// pointers and zero counts. A failed allocation comes back as null, unfilled.
template <typename T> T *AllocZeroed(ZetAllocator *allocator, uint32_t count) {
    void *p = ZetAllocatorAllocate(allocator, sizeof(T) * count);
    if (p != nullptr)
        std::memset(p, 0, sizeof(T) * count);
    return static_cast<T *>(p);
}

// `count` must be the one used for the allocation, because the allocator is told the byte size
// again. Clearing the pointer makes a second call do nothing.
template <typename T> void Free(ZetAllocator *allocator, T *&p, uint32_t count) {
    if (p != nullptr)
        ZetAllocatorDeallocate(allocator, p, sizeof(T) * count);
    p = nullptr;
}

} // namespace

ZetH264Picture *ZetH264EncPictureNew(ZetAllocator *allocator, uint32_t width, uint32_t height, ZetBool wide) {
    auto *picture = AllocZeroed<ZetH264Picture>(allocator, 1);
    if (picture == nullptr)
        return nullptr;
    ZetH264Picture *built = wide ? ZetH264PictureConstructPadded(picture, width, height, ZET_FALSE, allocator)
                                 : ZetH264PictureConstruct(picture, width, height, ZET_FALSE, ZET_TRUE, allocator);
    // A null result means `built` no longer leads to the record, so it is released through
    // `picture`.
    if (built == nullptr)
        ZetAllocatorDeallocate(allocator, picture, sizeof(ZetH264Picture));
    return built;
}

void ZetH264EncPictureDelete(ZetAllocator *allocator, ZetH264Picture *&picture) {
    if (picture == nullptr)
        return;
    ZetH264PictureDestruct(picture);
    ZetAllocatorDeallocate(allocator, picture, sizeof(ZetH264Picture));
    picture = nullptr;
}

namespace {

// Whole-sample limits of the full search: entry n gets -16n - 8 and size - 16n + 8.
void FullSearchLimits(ZetH264MvRange *limits, uint32_t count, uint32_t size) {
    // Added to the macroblock's own position 16n, the limits let its edge travel from -8 to size +
    // 8. With size 64, entry 0 gets -8..72 and entry 3 gets -56..24. The casts hold while size + 8
    // fits in 16 bits.
    for (uint32_t n = 0; n < count; ++n) {
        limits[n].min = (int16_t)(-16 * (int32_t)n - 8);
        limits[n].max = (int16_t)((int32_t)size - 16 * (int32_t)n + 8);
    }
}

// Stops at the first picture that cannot be built and leaves the earlier ones in place; the
// constructor's failure path releases them.
bool BuildPictures(ZetH264EncLayerState *s) {
    ZetAllocator *a = s->allocator;
    if (s->upperLayer == nullptr) {
        s->pictureCount = 2;
        for (uint32_t i = 0; i < 2; ++i)
            if ((s->pictures[i] = ZetH264EncPictureNew(a, s->width, s->height, ZET_FALSE)) == nullptr)
                return false;
        return true;
    }
    // A layer with neighbours on both sides needs three pictures; with only a layer above, two do.
    s->pictureCount = s->lowerLayer != nullptr ? 3 : 2;
    if ((s->pictures[0] = ZetH264EncPictureNew(a, s->width, s->height, ZET_FALSE)) == nullptr)
        return false;
    if ((s->pictures[1] = ZetH264EncPictureNew(a, s->width, s->height, ZET_TRUE)) == nullptr)
        return false;
    return s->pictureCount == 2 || (s->pictures[2] = ZetH264EncPictureNew(a, s->width, s->height, ZET_FALSE)) != nullptr;
}

bool BuildBuffer(ZetH264EncLayerState *s, uint32_t maxReferences) {
    if ((s->dpb = AllocZeroed<ZetH264Dpb>(s->allocator, 1)) == nullptr)
        return false;
    s->dpb->temporalMode = s->temporalLayeringMode;
    // A field value of 0 gives 16 and 4 gives 256. Without a parameter set the smallest value, 16,
    // applies.
    s->dpb->maxFrameNum = s->sps != nullptr ? 1u << (s->sps->log2_max_frame_num_minus4 + 4) : 16u;
    if (ZetH264DpbConstruct(s->dpb, maxReferences, s->width, s->height, ZET_TRUE, s->allocator) == nullptr) {
        // Clearing `dpb` here keeps the later teardown from destructing a buffer whose
        // construction failed.
        Free(s->allocator, s->dpb, 1);
        return false;
    }
    if (s->lowerLayer == nullptr) {
        // Set before the allocation, so that teardown also frees the subsampled pictures when only
        // some of them were obtained.
        s->subsampledPictures = ZET_TRUE;
        if (ZetH264DpbAllocSubsampledPictures(s->dpb, s->hmeLayers, s->allocator) != ZET_H264_DPB_OK)
            return false;
    }
    return true;
}

} // namespace

// The state's pointers must be null on entry, since a failure part-way runs the destructor, which
// frees whatever is non-null.
ZetH264EncLayerState *ZetH264EncLayerStateConstruct(ZetH264EncLayerState *s, uint32_t maxReferences,
                                                    ZetAllocator *allocator) {
    s->allocator = allocator;
    s->mbWidth = s->width / 16;
    s->mbHeight = s->height / 16;
    // For 1280x720 this is 80 * 45 = 3600, the length of each per-macroblock array.
    s->mbCount = s->mbWidth * s->mbHeight;
    const uint32_t n = s->mbCount;
    // The chain stops at the first failure, and the pointers after it stay null for the
    // destructor.
    bool ok = BuildPictures(s) && (s->mbRecords = AllocZeroed<ZetH264MbData>(allocator, n)) != nullptr &&
              (s->analysis = AllocZeroed<ZetH264EncMbAnalysis>(allocator, n)) != nullptr &&
              (s->neighbourMap = AllocZeroed<uint8_t>(allocator, n)) != nullptr &&
              (s->codingMaps[0] = AllocZeroed<uint8_t>(allocator, n)) != nullptr &&
              (s->codingMaps[1] = AllocZeroed<uint8_t>(allocator, n)) != nullptr;
    if (ok) {
        ZetH264MbNeighbourMapInit(s->neighbourMap, s->mbWidth, s->mbHeight);
        // Luma and chroma strides, 1344 and 672 for a width of 1280. They have to agree with the
        // strides of the pictures the macroblock offsets are applied to.
        ZetH264MbPositionTableInit(s->width, s->height, s->mbRecords, (int32_t)s->width + 64,
                                   (int32_t)s->width / 2 + 32);
        ok = BuildBuffer(s, maxReferences) &&
             (s->mvRangeHorizontal = AllocZeroed<ZetH264MvRange>(allocator, s->mbWidth)) != nullptr &&
             (s->mvRangeVertical = AllocZeroed<ZetH264MvRange>(allocator, s->mbHeight)) != nullptr &&
             (s->searchRangeHorizontal = AllocZeroed<ZetH264MvRange>(allocator, s->mbWidth)) != nullptr &&
             (s->searchRangeVertical = AllocZeroed<ZetH264MvRange>(allocator, s->mbHeight)) != nullptr;
    }
    if (ok) {
        ZetH264MvRangeInit(s->width, s->height, s->mvRangeHorizontal, s->mvRangeVertical);
        FullSearchLimits(s->searchRangeHorizontal, s->mbWidth, s->width);
        FullSearchLimits(s->searchRangeVertical, s->mbHeight, s->height);
        ok = (s->motionEdgeMap = AllocZeroed<uint8_t>(allocator, n)) != nullptr &&
             (s->lowerLayer != nullptr || (s->refreshMap = AllocZeroed<uint8_t>(allocator, n)) != nullptr);
    }
    if (!ok) {
        // This also clears the layer links, `sps` and the allocator, so a caller that tries again
        // must set the links and `sps` anew.
        ZetH264EncLayerStateDestruct(s);
        return nullptr;
    }
    s->refreshIndex = 0;
    s->refreshCount = 0;
    return s;
}

// Releases in roughly the reverse order of construction. A null allocator marks a state never
// built or already torn down, which makes a repeated call harmless.
void ZetH264EncLayerStateDestruct(ZetH264EncLayerState *s) {
    ZetAllocator *a = s->allocator;
    if (a == nullptr)
        return;
    // The sizes handed back come from the stored macroblock counts, so these must not change
    // between construction and here.
    const uint32_t n = s->mbCount;
    Free(a, s->refreshMap, n);
    Free(a, s->motionEdgeMap, n);
    Free(a, s->searchRangeVertical, s->mbHeight);
    Free(a, s->searchRangeHorizontal, s->mbWidth);
    Free(a, s->mvRangeVertical, s->mbHeight);
    Free(a, s->mvRangeHorizontal, s->mbWidth);
    if (s->dpb != nullptr) {
        // The subsampled pictures are reached through the buffer, so they go before it is
        // destructed.
        if (s->subsampledPictures)
            ZetH264DpbFreeSubsampledPictures(s->dpb);
        ZetH264DpbDestruct(s->dpb);
        Free(a, s->dpb, 1);
    }
    s->subsampledPictures = ZET_FALSE;
    Free(a, s->codingMaps[1], n);
    Free(a, s->codingMaps[0], n);
    Free(a, s->neighbourMap, n);
    Free(a, s->analysis, n);
    Free(a, s->mbRecords, n);
    ZetH264EncLayerStateFreePicture(s);
    for (ZetH264Picture *&picture : s->pictures)
        ZetH264EncPictureDelete(a, picture);
    s->pictureCount = 0;
    // The linked layers and the parameter set are not owned, so they are only forgotten.
    s->lowerLayer = nullptr;
    s->upperLayer = nullptr;
    s->sps = nullptr;
    s->allocator = nullptr;
}

// Needs a constructed state for its allocator. A second call keeps the existing picture; after a
// failure the state stays unchanged and the call can be repeated.
ZetBool ZetH264EncLayerStateAllocPicture(ZetH264EncLayerState *s) {
    if (s->extraPictureState == ZET_H264_ENC_PICTURE_PRESENT)
        return ZET_TRUE;
    if ((s->extraPicture = ZetH264EncPictureNew(s->allocator, s->width, s->height, ZET_FALSE)) == nullptr)
        return ZET_FALSE;
    s->extraPictureState = ZET_H264_ENC_PICTURE_PRESENT;
    return ZET_TRUE;
}

void ZetH264EncLayerStateFreePicture(ZetH264EncLayerState *s) {
    ZetH264EncPictureDelete(s->allocator, s->extraPicture);
    s->extraPictureState = ZET_H264_ENC_PICTURE_ABSENT;
}

// Position 0 is class 0 in every mode.
uint32_t ZetH264EncLayerTemporalClass(const ZetH264EncLayerState *s) {
    const uint32_t t = s->pictureType;
    if (t == 0)
        return 0;
    switch (s->temporalLayeringMode) {
    case ZET_H264_TEMPORAL_THREE_LEVELS:
    case ZET_H264_TEMPORAL_FOUR_LEVELS:
        // Positions 1 to 7 give 3, 2, 3, 1, 3, 2, 3.
        return t % 4 == 0 ? 1 : t % 4 == 2 ? 2 : 3;
    case ZET_H264_TEMPORAL_FLAT:
    case ZET_H264_TEMPORAL_TWO_LEVELS:
        return 2;
    default:
        return 0;
    }
}

// A step coprime with the count, added modulo the count, reaches every macroblock once before any
// repeats. For 3600 and n 45, 45 and 46 share factors with the count, so 47 is returned.
uint32_t ZetH264EncCoprimeStep(uint32_t mbCount, uint32_t n) {
    if (n == 0)
        return 0;
    bool failed = false;
    for (uint32_t s = n;; ++s) {
        // The cap bounds the search, but n itself is tried first: with 3600 macroblocks 701 is
        // returned as it is, while 700 fails and yields 617.
        if (failed && s >= 617)
            return 617;
        if (std::gcd(mbCount, s) == 1)
            return s;
        failed = true;
    }
}

// `sliceType` is not touched here and remains the caller's to set.
void ZetH264EncSliceHeaderDefaults(ZetH264EncLayerState *layer, ZetH264EncSliceHeader *h) {
    const bool interLayer = layer->dependencyId != 0 || layer->qualityId != 0;
    const uint32_t references = layer->dpb != nullptr ? layer->dpb->list0Size : 0;
    h->firstMbInSlice = 0;
    h->frameNum = (uint16_t)layer->frameCounter;
    h->numRefIdxActiveOverrideFlag = 1;
    // The guard keeps an empty list from wrapping to 255; three references give 2.
    h->numRefIdxL0ActiveMinus1 = (uint8_t)(references > 0 ? references - 1 : 0);
    h->cabacInitIdc = 0;
    h->sliceSkipFlag = 0;
    h->numMbsInSliceMinus1 = 0;
    h->adaptiveBaseModeFlag = interLayer ? 1 : 0;
    h->defaultBaseModeFlag = 0;
    h->adaptiveMotionPredictionFlag = 0;
    // With the adaptive flag at 0 this default holds for the whole slice, matching the enhancement
    // driver, which sets the motion prediction flags of its inter macroblocks to 1.
    h->defaultMotionPredictionFlag = interLayer ? 1 : 0;
    h->adaptiveResidualPredictionFlag = interLayer ? 1 : 0;
    h->defaultResidualPredictionFlag = interLayer ? 1 : 0;
    h->scanIdxStart = 0;
    h->scanIdxEnd = 15;
    h->disableDeblockingFilterIdc = 0;
    h->sliceAlphaC0OffsetDiv2 = 0;
    h->sliceBetaOffsetDiv2 = 0;
    // Written to the layer, not the header. The enhancement driver reads it to decide whether a
    // macroblock may use the base's intra texture, so the reset must come before the macroblocks
    // are coded.
    layer->tcoeffLevelPrediction = layer->sps != nullptr ? layer->sps->seq_tcoeff_level_prediction_flag : 0;
}
