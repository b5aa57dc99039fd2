// Motion compensation of P macroblocks and explicit weighted prediction.
// Partitions are walked as (offset, size, quadrant, first 4x4 block); each
// fetch goes through the routine table's interpolation or the block copies.
#include "h264/ZetH264MotionComp.h"

#include <algorithm>
#include <cstring>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Picture.h"
#include "video/ZetVideoKernelTable.h"

namespace {

struct H264MotionCompPartition {
    int32_t x, y, width, height; // luma samples inside the macroblock
    uint32_t quadrantMask;       // 8x8 partitions it covers
    // Differs from the partition number for the lower 16x8 half, which is partition 1 but takes
    // the index of quadrant 2.
    uint32_t refQuadrant;        // whose ref_idx_l0 it takes
    uint32_t block;              // luma4x4BlkIdx of its vector
};

// Sample offset of 4x4 block k inside its 8x8 quadrant.
constexpr int32_t kSubX[4] = {0, 4, 0, 4};
constexpr int32_t kSubY[4] = {0, 0, 4, 4};

// Fills `out` with the partitions of the macroblock; 0 when a type has none.
uint32_t H264MotionCompPartitions(const ZetH264MbData *record, H264MotionCompPartition out[16]) {
    // Type 9 has the shape of type 0, one whole macroblock; MotionCompensate marks it as skipped.
    // Types 3 and 4 leave the switch to be split by quadrant, and other types have no motion.
    switch (record->mbType) {
    case 0:
    case 9: out[0] = {0, 0, 16, 16, 0xF, 0, 0}; return 1;
    case 1:
        out[0] = {0, 0, 16, 8, 0x3, 0, 0};
        // The lower half starts at row 8, covers quadrants 2 and 3 (mask 0xC) and takes its vector
        // from block 8, the first block of quadrant 2.
        out[1] = {0, 8, 16, 8, 0xC, 2, 8};
        return 2;
    case 2:
        out[0] = {0, 0, 8, 16, 0x5, 0, 0};
        out[1] = {8, 0, 8, 16, 0xA, 1, 4};
        return 2;
    case 3:
    case 4: break;
    default: return 0;
    }
    // Four quadrants with at most four parts each fill no more than the 16 entries of the caller's
    // array. For quadrant 1 with sub type 2, the parts lie at (8, 0) and (12, 0) and use the
    // vectors of blocks 4 and 5.
    uint32_t n = 0;
    for (uint32_t q = 0; q < 4; ++q) {
        const int32_t qx = 8 * (int32_t)(q & 1), qy = 8 * (int32_t)(q >> 1);
        const uint32_t mask = 1u << q, first = 4 * q;
        switch (record->subMbType[q]) {
        case 0: out[n++] = {qx, qy, 8, 8, mask, q, first}; break;
        case 1:
            out[n++] = {qx, qy, 8, 4, mask, q, first};
            out[n++] = {qx, qy + 4, 8, 4, mask, q, first + 2};
            break;
        case 2:
            out[n++] = {qx, qy, 4, 8, mask, q, first};
            out[n++] = {qx + 4, qy, 4, 8, mask, q, first + 1};
            break;
        case 3:
            for (uint32_t k = 0; k < 4; ++k)
                out[n++] = {qx + kSubX[k], qy + kSubY[k], 4, 4, mask, q, first + k};
            break;
        default: return 0;
        }
    }
    return n;
}

// ((w x + 2^(d-1)) >> d) + o, or w x + o for d = 0, clipped.
inline uint8_t Weight(int32_t x, int32_t w, int32_t o, int32_t logWd) {
    // With x 100, w 40, o 3 and logWd 5: 4000 + 16 = 4016, shifted to 125, plus 3 is 128. A logWd
    // of 0 needs its own form, as the rounding term would shift by -1.
    const int32_t v = logWd >= 1 ? ((w * x + (1 << (logWd - 1))) >> logWd) + o : w * x + o;
    return (uint8_t)std::clamp(v, 0, 255);
}

// Works in place: the block holds the prediction on entry and the weighted samples on return.
void H264MotionCompWeightBlock(uint8_t *block, int32_t stride, int32_t size, int32_t w, int32_t o, int32_t logWd) {
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            block[y * stride + x] = Weight(block[y * stride + x], w, o, logWd);
}

} // namespace

void ZetH264CopyBlock(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t width,
                      int32_t height) {
    // Copies row by row, so the two strides may differ and samples outside the width are left
    // alone.
    for (int32_t y = 0; y < height; ++y)
        memcpy(dst + y * dstStride, src + y * srcStride, (size_t)width);
}

void ZetH264CopyBlockSized(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t width,
                           int32_t height) {
    ZetVideoBlockCopyKernel copy = nullptr;
    // Width and height are joined into one number: 16x8 gives 1608 and 8x16 gives 816. A size
    // without a case leaves the pointer null and falls back to the row copy, as does an empty
    // table entry.
    switch (width * 100 + height) {
    case 404: copy = ZetVideoKernelTable.Copy4x4; break;
    case 804: copy = ZetVideoKernelTable.Copy8x4; break;
    case 408: copy = ZetVideoKernelTable.Copy4x8; break;
    case 808: copy = ZetVideoKernelTable.Copy8x8; break;
    case 1608: copy = ZetVideoKernelTable.Copy16x8; break;
    case 816: copy = ZetVideoKernelTable.Copy8x16; break;
    case 1616: copy = ZetVideoKernelTable.Copy16x16; break;
    default: break;
    }
    if (copy)
        copy(src, srcStride, dst, dstStride);
    else
        ZetH264CopyBlock(src, srcStride, dst, dstStride, width, height);
}

void ZetH264McLumaBlock(const uint8_t *ref, int32_t stride, uint8_t *dst, int32_t dstStride, int32_t mvx, int32_t mvy,
                        int32_t width, int32_t height) {
    // Vectors count quarter samples. The shift rounds down and the mask gives the rest, which also
    // holds for negative values: -5 gives -2 whole samples and 3 quarters, together -1.25.
    const uint8_t *src = ref + (mvy >> 2) * stride + (mvx >> 2);
    // Only a vector with both fractions zero can be copied; one fractional component is enough to
    // need the interpolation.
    if ((mvx & 3) || (mvy & 3))
        ZetH264DspTable.InterpolateLuma(src, stride, dst, dstStride, mvx & 3, mvy & 3, width, height);
    else
        ZetH264CopyBlockSized(src, stride, dst, dstStride, width, height);
}

void ZetH264McChromaBlock(const uint8_t *ref, int32_t stride, uint8_t *dst, int32_t dstStride, int32_t mvx, int32_t mvy,
                          int32_t width, int32_t height) {
    // The chroma planes have half the luma resolution, so the same vector counts eighths here: 13
    // is 3.25 luma samples, or 1 whole chroma sample and 5 eighths. A zero fraction also goes
    // through the interpolation.
    const uint8_t *src = ref + (mvy >> 3) * stride + (mvx >> 3);
    ZetH264DspTable.InterpolateChroma(src, stride, dst, dstStride, mvx & 7, mvy & 7, width, height);
}

namespace {

// One 16x16 partition (P_L0_16x16 and P_Skip, most inter macroblocks): the
// same fetches as the partition walk, without its bookkeeping.
ZetH264CodecStatus Whole(const ZetH264Picture *ref, const ZetH264MvRange &rangeX, const ZetH264MvRange &rangeY,
                         ZetH264MbData *record, uint8_t *luma, int32_t lumaStride, uint8_t *cb, uint8_t *cr,
                         int32_t chromaStride) {
    // All four quadrants are given the reference, just as the partition walk fills refPic for each
    // quadrant a partition covers.
    record->refPic[0] = record->refPic[1] = record->refPic[2] = record->refPic[3] = ref;
    const ZetH264MotionVector mv = record->mv[0];
    // The macroblock's own range limits how far the fetch may leave the picture. It applies
    // without an offset here, because the partition starts at the macroblock's corner.
    const int32_t mvx = std::clamp<int32_t>(mv.x, rangeX.min, rangeX.max);
    const int32_t mvy = std::clamp<int32_t>(mv.y, rangeY.min, rangeY.max);
    const uint8_t *lumaSource = ref->luma + record->lumaOffset + (mvy >> 2) * ref->lumaStride + (mvx >> 2);
    // One offset serves both chroma planes, as they share stride and layout.
    const ptrdiff_t chromaAt = record->chromaOffset + (mvy >> 3) * ref->chromaStride + (mvx >> 3);
    // The next cache line of each reference row, for the macroblocks to the
    // right, once per line: sixteen and twice eight rows apart are more
    // streams than the hardware follows.
    if (((uintptr_t)lumaSource & 63) < 16)
        for (int32_t y = 0; y < 16; ++y)
            __builtin_prefetch(lumaSource + y * ref->lumaStride + 64);
    // Chroma moves on by 8 samples per macroblock, so with an unchanged vector one macroblock in
    // eight passes this test. The position of Cb decides for Cr too.
    if (((uintptr_t)(ref->cb + chromaAt) & 63) < 8)
        for (int32_t y = 0; y < 8; ++y) {
            __builtin_prefetch(ref->cb + chromaAt + y * ref->chromaStride + 64);
            __builtin_prefetch(ref->cr + chromaAt + y * ref->chromaStride + 64);
        }
    // The luma test looks at quarters, the chroma test below at eighths. A vector of (4, 0)
    // therefore copies luma but interpolates chroma, half a sample to the right.
    if ((mvx & 3) || (mvy & 3))
        ZetH264DspTable.InterpolateLuma(lumaSource, ref->lumaStride, luma, lumaStride, mvx & 3, mvy & 3, 16, 16);
    else
        ZetVideoKernelTable.Copy16x16(lumaSource, ref->lumaStride, luma, lumaStride);
    // Both components must be multiples of 8: (16, -8) moves chroma by 2 columns and -1 row. The
    // OR tests them together.
    if (((mvx | mvy) & 7) == 0) {
        // Whole chroma samples (most still macroblocks): the weights reduce to a copy.
        // The strides in locals: the stores could otherwise alias the reference record.
        const uint8_t *fromCb = ref->cb + chromaAt, *fromCr = ref->cr + chromaAt;
        const ptrdiff_t from = ref->chromaStride, to = chromaStride;
        #pragma GCC unroll 8
        for (int32_t y = 0; y < 8; ++y) {
            uint64_t rowCb, rowCr;
            // Copying through a 64-bit local moves eight samples at a time without asking for
            // alignment of either plane.
            memcpy(&rowCb, fromCb + y * from, 8);
            memcpy(&rowCr, fromCr + y * from, 8);
            memcpy(cb + y * to, &rowCb, 8);
            memcpy(cr + y * to, &rowCr, 8);
        }
        return ZET_H264_STATUS_OK;
    }
    ZetH264DspTable.InterpolateChroma(ref->cb + chromaAt, ref->chromaStride, cb, chromaStride, mvx & 7, mvy & 7, 8, 8);
    ZetH264DspTable.InterpolateChroma(ref->cr + chromaAt, ref->chromaStride, cr, chromaStride, mvx & 7, mvy & 7, 8, 8);
    return ZET_H264_STATUS_OK;
}

} // namespace

namespace {

// Predicts one macroblock into the slice's prediction buffers or the current picture and enters
// the chosen references in its record. The vectors and reference indices must be final by then.
ZetH264CodecStatus MotionCompensate(const ZetH264SqLyrData *layer, ZetH264SliceCtx *slice, ZetH264MbData *record,
                                    bool inPicture) {
    H264MotionCompPartition parts[16];
    const uint32_t count = H264MotionCompPartitions(record, parts);
    // Tested before anything is written, so a type without motion leaves the record and the
    // samples unchanged.
    if (count == 0)
        return ZET_H264_STATUS_MOTION_COMPENSATION;

    const ZetH264Picture *current = layer->currentPicture;
    uint8_t *luma = slice->predLuma, *cb = slice->predCb, *cr = slice->predCr;
    int32_t lumaStride = 16, chromaStride = 8;
    if (record->mbType == 9)
        record->kind = ZET_H264_MB_P_SKIP;
    // Type 9 goes straight to the picture whatever the caller asked for: a skipped macroblock has
    // no residual to be added to its prediction.
    if (inPicture || record->mbType == 9) {
        luma = current->luma + record->lumaOffset;
        cb = current->cb + record->chromaOffset;
        cr = current->cr + record->chromaOffset;
        lumaStride = current->lumaStride;
        chromaStride = current->chromaStride;
    }
    // The context already holds the current macroblock's position: no division.
    const uint32_t index = (uint32_t)(record - layer->mbData);
    const bool atContext = slice->mbAddr == index;
    // The horizontal limits are kept per macroblock column and the vertical ones per row. The
    // division and remainder are needed only when the context stands at another macroblock.
    const ZetH264MvRange &rangeX = layer->mvRangeHorizontal[atContext ? slice->mbX : index % layer->mbWidth];
    const ZetH264MvRange &rangeY = layer->mvRangeVertical[atContext ? slice->mbY : index / layer->mbWidth];

    if (record->mbType == 0 || record->mbType == 9) {
        const uint32_t refIdx = record->refIdxL0[0];
        // The index must be below the slice's count and below the size of the list before the
        // entry is read; a list entry can still be empty.
        if (refIdx >= slice->refPicCount[0] || refIdx >= ZET_H264_REF_LIST_SIZE || !slice->refPicList[0][refIdx])
            return ZET_H264_STATUS_INVALID_BITSTREAM;
        return Whole(slice->refPicList[0][refIdx], rangeX, rangeY, record, luma, lumaStride, cb, cr, chromaStride);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const H264MotionCompPartition &p = parts[i];
        const uint32_t refIdx = record->refIdxL0[p.refQuadrant];
        // Checked for each partition in turn, so on this error the earlier partitions are already
        // predicted and entered in the record.
        if (refIdx >= slice->refPicCount[0] || refIdx >= ZET_H264_REF_LIST_SIZE || !slice->refPicList[0][refIdx])
            return ZET_H264_STATUS_INVALID_BITSTREAM;
        const ZetH264Picture *ref = slice->refPicList[0][refIdx];
        // A partition can cover several quadrants; the mask enters its reference in each of them,
        // such as 0xA for quadrants 1 and 3.
        for (uint32_t q = 0; q < 4; ++q)
            if (p.quadrantMask & (1u << q))
                record->refPic[q] = ref;

        const ZetH264MotionVector mv = record->mv[p.block];
        const int32_t ox = 4 * p.x, oy = 4 * p.y;
        // The range is meant for the macroblock's corner, so the partition's own offset is taken
        // off in quarter samples. At column 8 that is 32: a minimum of -72 becomes -104, which
        // reaches the same sample column of the reference.
        const int32_t mvx = std::clamp<int32_t>(mv.x, rangeX.min - ox, rangeX.max - ox);
        const int32_t mvy = std::clamp<int32_t>(mv.y, rangeY.min - oy, rangeY.max - oy);

        // The source offset uses the reference's stride, while the destination uses that of the
        // output, which is 16 in the prediction buffers.
        const int32_t lumaAt = record->lumaOffset + p.y * ref->lumaStride + p.x;
        ZetH264McLumaBlock(ref->luma + lumaAt, ref->lumaStride, luma + p.y * lumaStride + p.x, lumaStride, mvx, mvy,
                           p.width, p.height);
        // Offsets and sizes are halved for chroma, so a 4x4 luma partition fetches 2x2 chroma
        // samples. The vector is passed unhalved, as ZetH264McChromaBlock reads it in eighths.
        const int32_t chromaAt = record->chromaOffset + (p.y / 2) * ref->chromaStride + p.x / 2;
        const int32_t chromaDst = (p.y / 2) * chromaStride + p.x / 2;
        ZetH264McChromaBlock(ref->cb + chromaAt, ref->chromaStride, cb + chromaDst, chromaStride, mvx, mvy, p.width / 2,
                             p.height / 2);
        ZetH264McChromaBlock(ref->cr + chromaAt, ref->chromaStride, cr + chromaDst, chromaStride, mvx, mvy, p.width / 2,
                             p.height / 2);
    }
    return ZET_H264_STATUS_OK;
}

} // namespace

// Leaves the prediction in the slice's buffers, except for type 9, which is written to the current
// picture.
ZetH264CodecStatus ZetH264MbMotionCompensate(const ZetH264SqLyrData *layer, ZetH264SliceCtx *slice,
                                             ZetH264MbData *record) {
    return MotionCompensate(layer, slice, record, false);
}

ZetH264CodecStatus ZetH264MbMotionCompensateInPicture(const ZetH264SqLyrData *layer, ZetH264SliceCtx *slice,
                                                      ZetH264MbData *record) {
    return MotionCompensate(layer, slice, record, true);
}

// The index is used without a check, so the caller must keep it below ZET_H264_WEIGHT_ENTRIES, as
// ZetH264MbWeightedPrediction does.
void ZetH264WeightLuma8x8(const ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *block, int32_t stride) {
    H264MotionCompWeightBlock(block, stride, 8, weights->luma_weight_l0[refIdx], weights->luma_offset_l0[refIdx],
                weights->luma_log2_weight_denom);
}

void ZetH264WeightChroma4x4(const ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *cb, uint8_t *cr,
                            int32_t stride) {
    uint8_t *planes[2] = {cb, cr};
    // Each chroma plane has its own weight and offset, while the denominator is common to both.
    for (int c = 0; c < 2; ++c)
        H264MotionCompWeightBlock(planes[c], stride, 4, weights->chroma_weight_l0[refIdx][c],
                                  weights->chroma_offset_l0[refIdx][c], weights->chroma_log2_weight_denom);
}

void ZetH264MbWeightedPrediction(const ZetH264PredWeightTable *weights, const uint8_t refIdx[4], uint8_t *luma,
                                 int32_t lumaStride, uint8_t *cb, uint8_t *cr, int32_t chromaStride) {
    // One reference for the whole macroblock (P_Skip, 16x16), mostly without weights.
    const uint8_t first = refIdx[0];
    // The table size is tested first, so that the flags are not read beyond their end. With equal
    // indices and neither flag set, no quadrant would change and the walk is spared.
    if (refIdx[1] == first && refIdx[2] == first && refIdx[3] == first &&
        (first >= ZET_H264_WEIGHT_ENTRIES ||
         (!weights->luma_weight_l0_flag[first] && !weights->chroma_weight_l0_flag[first])))
        return;
    for (uint32_t q = 0; q < 4; ++q) {
        const uint8_t r = refIdx[q];
        // List 0 holds 17 entries but the table 16: index 16 has no weights.
        if (r >= ZET_H264_WEIGHT_ENTRIES)
            continue;
        // Quadrant 3 gives x 1 and y 1: eight rows down and eight samples right in luma, four and
        // four in chroma.
        const int32_t x = (int32_t)(q & 1), y = (int32_t)(q >> 1);
        // Luma and chroma have separate flags, so one can be weighted while the other keeps its
        // plain prediction.
        if (weights->luma_weight_l0_flag[r])
            ZetH264DspTable.WeightLuma8x8(weights, r, luma + 8 * y * lumaStride + 8 * x, lumaStride);
        if (weights->chroma_weight_l0_flag[r])
            ZetH264DspTable.WeightChroma4x4(weights, r, cb + 4 * y * chromaStride + 4 * x,
                                            cr + 4 * y * chromaStride + 4 * x, chromaStride);
    }
}

// This and the Sad functions below go straight to the kernel table. They have no fallback like
// that of ZetH264CopyBlockSized, so the table must be filled before the first call.
uint32_t ZetH264Sad4x4(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    return ZetVideoKernelTable.Sad4x4(cur, curPitch, ref, refPitch);
}
uint32_t ZetH264Sad8x4(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    return ZetVideoKernelTable.Sad8x4(cur, curPitch, ref, refPitch);
}
uint32_t ZetH264Sad4x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    return ZetVideoKernelTable.Sad4x8(cur, curPitch, ref, refPitch);
}
uint32_t ZetH264Sad8x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    return ZetVideoKernelTable.Sad8x8(cur, curPitch, ref, refPitch);
}
uint32_t ZetH264Sad16x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    return ZetVideoKernelTable.Sad16x8(cur, curPitch, ref, refPitch);
}
uint32_t ZetH264Sad8x16(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    return ZetVideoKernelTable.Sad8x16(cur, curPitch, ref, refPitch);
}
uint32_t ZetH264Sad16x16(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    return ZetVideoKernelTable.Sad16x16(cur, curPitch, ref, refPitch);
}
