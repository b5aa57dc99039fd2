// Inter-layer prediction of modes, motion, residual and coefficient levels.
// Dyadic prediction maps enhancement macroblock (x, y) to quadrant
// 2 (y mod 2) + (x mod 2) of reference macroblock (x / 2, y / 2).
#include "h264/ZetH264InterLayer.h"

#include <bit>
#include <cstring>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Picture.h"
#include "video/ZetVideoKernelTable.h"

namespace {

// Carries what a lower spatial layer has decoded into the macroblocks of the layer above, at equal
// size or at twice the width and height. Modes and motion are inherited record by record, walking
// either the enhancement or the reference macroblocks with the same quadrant mapping. Residual is
// upsampled from the reference residual picture into the slice buffers, and where that picture
// still holds coefficients they must first be rebuilt into samples. The last functions stay with
// coefficients, adding rescaled reference levels or subtracting a weighted reference. The position
// functions need a scale that has been initialised.
inline bool H264InterLayerIsInter(const ZetH264MbData *r) { return r->kind >= ZET_H264_MB_UNUSABLE_BASE; }
inline bool IsSkip(const ZetH264MbData *r) { return r->kind == ZET_H264_MB_P_SKIP || r->mbType == 9; }

inline uint8_t PredictsResidual(const ZetH264MbData *reference) {
    return (reference->codedBlockPattern != 0 || reference->residualPredictionFlag) ? 1 : 0;
}

// ((position - offset) x scale + add) >> (shift - 4), less delta; in 64 bits,
// since scales of level_idc above 30 reach 2^23.
inline int32_t Position(int32_t position, int32_t offset, int32_t scale, int32_t add, int32_t shift, int32_t delta) {
    // The shift stops four bits short, so results are in sixteenths of a reference sample. For 320
    // samples scaled to 640 at level 30, scale is 32768, add 18432 and shift 16: position 0 gives
    // (18432 >> 12) - 8 = -4 and position 1 gives (51200 >> 12) - 8 = 4.
    return (int32_t)((((int64_t)(position - offset) * scale + add) >> (shift - 4)) - delta);
}

} // namespace

// Both axes go through one loop by way of pointers to their output fields. Chroma phases of 0 give
// the same add and delta as luma. The scaled chroma phase must be at least -2, because phase + 2
// becomes an unsigned factor.
void ZetH264InterLayerScaleInit(ZetH264InterLayerScale *scale, uint32_t levelIdc, uint32_t scaledWidth,
                                uint32_t scaledHeight, uint32_t referenceWidth, uint32_t referenceHeight,
                                int32_t chromaPhaseX, int32_t chromaPhaseY, int32_t referenceChromaPhaseX,
                                int32_t referenceChromaPhaseY) {
    struct Axis {
        uint32_t scaled, reference;
        int32_t phase, referencePhase;
        int32_t *shift, *scale, *add, *chromaAdd, *delta, *chromaDelta;
    } axes[2] = {
        {scaledWidth, referenceWidth, chromaPhaseX, referenceChromaPhaseX, &scale->shiftX, &scale->scaleX, &scale->addX,
         &scale->chromaAddX, &scale->deltaX, &scale->chromaDeltaX},
        {scaledHeight, referenceHeight, chromaPhaseY, referenceChromaPhaseY, &scale->shiftY, &scale->scaleY,
         &scale->addY, &scale->chromaAddY, &scale->deltaY, &scale->chromaDeltaY},
    };
    for (const Axis &a : axes) {
        // Above level 30 the shift is the largest that keeps reference << shift below 2^31: 1920
        // has 11 bits, so the shift is 20 and the product 2013265920.
        const uint32_t shift = levelIdc <= 30 ? 16u : 31u - (uint32_t)std::bit_width(a.reference);
        const uint32_t half = a.scaled / 2, scaled = a.scaled ? a.scaled : 1;
        *a.shift = (int32_t)shift;
        *a.scale = (int32_t)(((a.reference << shift) + half) / scaled);
        *a.add = (int32_t)(((a.reference << (shift - 1)) + half) / scaled + (1u << (shift - 5)));
        *a.chromaAdd =
            (int32_t)((((a.reference * (uint32_t)(a.phase + 2)) << (shift - 2)) + half) / scaled + (1u << (shift - 5)));
        *a.delta = 8;
        *a.chromaDelta = 4 * a.referencePhase + 8;
    }
}

int32_t ZetH264InterLayerLumaPositionX(const ZetH264InterLayerScale *s, int32_t position, int32_t offset) {
    return Position(position, offset, s->scaleX, s->addX, s->shiftX, s->deltaX);
}
int32_t ZetH264InterLayerLumaPositionY(const ZetH264InterLayerScale *s, int32_t position, int32_t offset) {
    return Position(position, offset, s->scaleY, s->addY, s->shiftY, s->deltaY);
}
int32_t ZetH264InterLayerChromaPositionX(const ZetH264InterLayerScale *s, int32_t position, int32_t offset) {
    return Position(position, offset, s->scaleX, s->chromaAddX, s->shiftX, s->chromaDeltaX);
}
int32_t ZetH264InterLayerChromaPositionY(const ZetH264InterLayerScale *s, int32_t position, int32_t offset) {
    return Position(position, offset, s->scaleY, s->chromaAddY, s->shiftY, s->chromaDeltaY);
}

// One vector of a reference quadrant covers a 4x4 block, which doubles to an 8x8 block of four
// vectors: in[1] = (3, -5) fills out[4] to out[7] with (6, -10). This relies on vectors being
// stored quadrant by quadrant, four in a row.
void ZetH264ScaleMotionVectors2x(ZetH264MotionVector *out, const ZetH264MotionVector *in) {
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t k = 0; k < 4; ++k)
            out[4 * i + k] = {(int16_t)(2 * in[i].x), (int16_t)(2 * in[i].y)};
}

// Copies the fields one to one between layers of equal size. Reference indices and vectors are
// copied for intra references too, but subMbType is then left as it was.
void ZetH264InheritMbSameResolution(const ZetH264MbData *reference, ZetH264MbData *enhancement) {
    enhancement->kind = ZET_H264_MB_INTRA_BASE;
    enhancement->mbType = reference->mbType;
    enhancement->residualPredictionFlag = PredictsResidual(reference);
    memcpy(enhancement->refIdxL0, reference->refIdxL0, sizeof(enhancement->refIdxL0));
    memcpy(enhancement->mv, reference->mv, sizeof(enhancement->mv));
    if (!H264InterLayerIsInter(reference))
        return;
    enhancement->kind = ZET_H264_MB_INTER_INHERITED;
    if (IsSkip(reference)) {
        enhancement->mbType = 0;
        return;
    }
    memcpy(enhancement->subMbType, reference->subMbType, sizeof(enhancement->subMbType));
}

// Turns one 8x8 quarter of a reference macroblock into a whole enhancement macroblock, so
// partition sizes double. Type 0 stays for intra references and for inter references not split
// into 8x8 parts.
void ZetH264InheritMbQuadrant(ZetH264MbData *enhancement, const ZetH264MbData *reference, uint32_t quadrant) {
    enhancement->kind = ZET_H264_MB_INTRA_BASE;
    enhancement->mbType = 0;
    enhancement->residualPredictionFlag = PredictsResidual(reference);
    memset(enhancement->refIdxL0, reference->refIdxL0[quadrant], sizeof(enhancement->refIdxL0));
    const ZetH264MotionVector *first = &reference->mv[4 * quadrant];
    if (!H264InterLayerIsInter(reference)) {
        enhancement->mv[0] = {(int16_t)(2 * first->x), (int16_t)(2 * first->y)};
        return;
    }
    enhancement->kind = ZET_H264_MB_INTER_INHERITED;
    ZetH264DspTable.ScaleMotionVectors2x(enhancement->mv, first);
    if (reference->mbType != 3 && reference->mbType != 4)
        return;
    // The sub-partition of the quadrant becomes the partition of the macroblock.
    const uint8_t sub = reference->subMbType[quadrant];
    // The numbers carry over: sub-type 1, two 8x4 halves, becomes type 1, two 16x8 halves, and
    // sub-type 2 likewise gives two 8x16 halves. Sub-type 3 becomes four undivided 8x8 parts,
    // hence the cleared sub-types.
    enhancement->mbType = sub;
    if (sub == 3)
        memset(enhancement->subMbType, 0, sizeof(enhancement->subMbType));
}

void ZetH264InheritMbFourQuadrants(const ZetH264MbData *reference, ZetH264MbData *const enhancement[4]) {
    for (uint32_t q = 0; q < 4; ++q)
        ZetH264InheritMbQuadrant(enhancement[q], reference, q);
}

// Walks the enhancement macroblocks and pulls each from its reference, so firstMb and endMb count
// in the enhancement layer. With 10 macroblocks per row above and 5 below, macroblock 27 is at (7,
// 2) and reads quadrant 1 of reference record 1 * 5 + 3 = 8.
ZetH264CodecStatus ZetH264InterLayerMbPrediction(uint32_t relation, ZetH264MbData *enhancementRecords,
                                                 const ZetH264MbData *referenceRecords, uint32_t firstMb,
                                                 uint32_t endMb, int32_t cropRight, int32_t cropBottom,
                                                 uint32_t mbsPerRow, uint32_t mbRows, uint32_t referenceMbsPerRow) {
    if (relation != ZET_H264_RELATION_SAME && relation != ZET_H264_RELATION_DYADIC)
        return ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY;
    for (uint32_t mb = firstMb; mb < endMb; ++mb) {
        const uint32_t x = mb % mbsPerRow, y = mb / mbsPerRow;
        // A negative crop turns its limit off. With 22 macroblocks per row and cropRight 2,
        // columns 20 and 21 are skipped and their records left untouched. The 64-bit sums keep a
        // crop larger than the row from wrapping.
        if ((cropRight >= 0 && (int64_t)x > (int64_t)mbsPerRow - cropRight - 1) ||
            (cropBottom >= 0 && (int64_t)y > (int64_t)mbRows - cropBottom - 1))
            continue;
        if (relation == ZET_H264_RELATION_SAME)
            ZetH264InheritMbSameResolution(&referenceRecords[y * referenceMbsPerRow + x], &enhancementRecords[mb]);
        else
            ZetH264InheritMbQuadrant(&enhancementRecords[mb], &referenceRecords[(y / 2) * referenceMbsPerRow + x / 2],
                                     2 * (y % 2) + x % 2);
    }
    return ZET_H264_STATUS_OK;
}

// Walks the reference macroblocks instead and pushes each to its targets, so the range counts in
// the reference layer. Enhancement rows must be exactly twice as long in the dyadic case and
// equally long in the other.
ZetH264CodecStatus ZetH264InterLayerPredictRange(const ZetH264InterLayerRange *range) {
    if (range->relation != ZET_H264_RELATION_SAME && range->relation != ZET_H264_RELATION_DYADIC)
        return ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY;
    const uint32_t perRow = range->referenceMbsPerRow;
    for (uint32_t r = range->firstMb; r < range->endMb; ++r) {
        const ZetH264MbData *reference = &range->referenceRecords[r];
        if (range->relation == ZET_H264_RELATION_SAME) {
            ZetH264InheritMbSameResolution(reference, &range->enhancementRecords[r]);
            continue;
        }
        // Top left of the four targets: with 5 per row, record 8 is at (3, 1) and gives 2 * 1 * 10
        // + 2 * 3 = 26, with 27 beside it and 36 and 37 one row down.
        const uint32_t first = 2 * (r / perRow) * (2 * perRow) + 2 * (r % perRow);
        ZetH264MbData *const four[4] = {&range->enhancementRecords[first], &range->enhancementRecords[first + 1],
                                        &range->enhancementRecords[first + 2 * perRow],
                                        &range->enhancementRecords[first + 2 * perRow + 1]};
        ZetH264InheritMbFourQuadrants(reference, four);
    }
    return ZET_H264_STATUS_OK;
}

// Enlarges a block of n / 2 by n / 2 samples to n by n, both directions in one pass. Inner outputs
// sit a quarter sample from the nearest input, hence the 3 to 1 weights; n must be even.
void ZetH264UpsampleResidual2x(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t n) {
    const int32_t m = n / 2;
    // Output i of a row or column: input k and its weight (in quarters) and input k + 1 with the rest.
    auto taps = [m, n](int32_t i, int32_t *k, int32_t *w) {
        // The border outputs repeat the border input, so nothing outside the block is read.
        // Inside, with n = 8, output 3 is 3/4 of input 1 plus 1/4 of input 2, and output 4 is 1/4
        // of input 1 plus 3/4 of input 2.
        if (i == 0 || i == n - 1) {
            *k = i == 0 ? 0 : m - 1;
            *w = 4;
        } else {
            *k = (i - 1) / 2;
            *w = (i & 1) ? 3 : 1;
        }
    };
    for (int32_t y = 0; y < n; ++y) {
        int32_t ky, wy;
        taps(y, &ky, &wy);
        const int16_t *a = src + ky * srcStride, *b = wy == 4 ? a : a + srcStride;
        for (int32_t x = 0; x < n; ++x) {
            int32_t kx, wx;
            taps(x, &kx, &wx);
            const int32_t kx1 = wx == 4 ? kx : kx + 1;
            const int32_t ha = 4 * (wx * a[kx] + (4 - wx) * a[kx1]), hb = 4 * (wx * b[kx] + (4 - wx) * b[kx1]);
            // The factors 16 across, 4 down and 4 more make 256, undone by the rounded shift, so a
            // constant block v comes out as v: (256 v + 128) >> 8.
            dst[y * dstStride + x] = (int16_t)(((wy * ha + (4 - wy) * hb) * 4 + 128) >> 8);
        }
    }
}

void ZetH264UpsampleResidual8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    ZetH264UpsampleResidual2x(src, srcStride, dst, dstStride, 8);
}

void ZetH264UpsampleResidual16x16(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    ZetH264UpsampleResidual2x(src, srcStride, dst, dstStride, 16);
}

// Fills the slice's luma and chroma residual from one quadrant of the reference, which must
// already hold samples, not coefficients. Each 4x4 luma block is enlarged on its own, so
// interpolation does not mix samples across 4x4 block edges.
void ZetH264UpsampleMbResidual(ZetH264SliceCtx *slice, const ZetH264Picture *referenceResidual,
                               const ZetH264MbData *referenceRecords, uint32_t referenceMbsPerRow) {
    const uint32_t qx = slice->mbX % 2, qy = slice->mbY % 2;
    const ZetH264MbData *r = &referenceRecords[(slice->mbY / 2) * referenceMbsPerRow + slice->mbX / 2];
    const int32_t lumaStride = referenceResidual->lumaStride, chromaStride = referenceResidual->chromaStride;
    const int16_t *luma = referenceResidual->wideLuma[0] + r->lumaOffset + 8 * (int32_t)qy * lumaStride + 8 * qx;
    for (int32_t b = 0; b < 4; ++b)
        ZetH264DspTable.UpsampleResidual8x8(luma + 4 * (b >> 1) * lumaStride + 4 * (b & 1), lumaStride,
                                            slice->residualLuma + 8 * (b >> 1) * 16 + 8 * (b & 1), 16);
    const int32_t chromaAt = r->chromaOffset + 4 * (int32_t)qy * chromaStride + 4 * (int32_t)qx;
    ZetH264DspTable.UpsampleResidual8x8(referenceResidual->wideCb + chromaAt, chromaStride, slice->residualCb, 8);
    ZetH264DspTable.UpsampleResidual8x8(referenceResidual->wideCr + chromaAt, chromaStride, slice->residualCr, 8);
}

// Upsamples a residual that is already in samples. On ZET_FALSE the slice buffers have not been
// written. The test does not ask for an inter kind, unlike HasResidualToPredict.
ZetBool ZetH264InterLayerResidualForMb(const ZetH264Picture *referenceResidual, const ZetH264MbData *referenceRecords,
                                       uint32_t referenceMbsPerRow, ZetH264SliceCtx *slice) {
    const ZetH264MbData *r = &referenceRecords[(slice->mbY / 2) * referenceMbsPerRow + slice->mbX / 2];
    if (r->kind == ZET_H264_MB_P_SKIP || !PredictsResidual(r))
        return ZET_FALSE;
    ZetH264UpsampleMbResidual(slice, referenceResidual, referenceRecords, referenceMbsPerRow);
    return ZET_TRUE;
}

namespace {

inline bool HasResidualToPredict(const ZetH264MbData *r) {
    return H264InterLayerIsInter(r) && r->kind != ZET_H264_MB_P_SKIP && PredictsResidual(r);
}

// The 4x4 blocks a residual rebuild touches: luma blocks at sample offsets of
// one layer's pictures (levels and residual have their own strides).
struct Blocks {
    const ZetH264Picture *levels;
    ZetH264Picture *residual;
    int32_t luma;   // offset of the first luma block in the luma planes' sample grid
    int32_t chroma; // likewise for chroma
    const int16_t *LevelLuma(int32_t bx, int32_t by) const {
        return levels->wideLuma[0] + luma + 4 * by * levels->lumaStride + 4 * bx;
    }
    int16_t *ResidualLuma(int32_t bx, int32_t by) const {
        return residual->wideLuma[0] + luma + 4 * by * residual->lumaStride + 4 * bx;
    }
    const int16_t *LevelChroma(int c) const { return (c ? levels->wideCr : levels->wideCb) + chroma; }
    int16_t *ResidualChroma(int c) const { return (c ? residual->wideCr : residual->wideCb) + chroma; }
};

// Dequantises a chroma block's levels, puts the DC stored in the residual
// picture back at the first position and transforms, into dst.
void RebuildChroma(const Blocks &b, int c, int32_t qp, int16_t *dst, int32_t dstStride, ZetH264BlockKernel transform) {
    // Read before the transform writes, since dst may be this same block, as it is for the upper
    // layer.
    const int16_t dc = b.ResidualChroma(c)[0];
    ZetH264DequantizeSetDcAndTransform4x4(b.LevelChroma(c), b.levels->chromaStride, dst, dstStride, qp, dc, transform);
}

} // namespace

// Rebuilds the reference quadrant as samples in the upper residual picture if asked, adds the
// enlarged residual of the layer beneath, then upsamples the sum into the slice. Layer 0 is the
// direct reference, layer 1 the one under it. The rebuild replaces its own input, the stored
// coefficients or DC, so it may run just once for a quadrant; a later call needs skipReconstruct.
// On ZET_FALSE the slice buffers are untouched.
ZetBool ZetH264InterLayerResidualPrediction(const ZetH264ResidualLayerSet *set, ZetH264SliceCtx *slice,
                                            ZetBool twoLevel, ZetBool reconstruct, ZetBool skipReconstruct) {
    const ZetH264ResidualLayer &upper = set->layers[0];
    const uint32_t x = slice->mbX, y = slice->mbY;
    const int32_t qx = (int32_t)(x % 2), qy = (int32_t)(y % 2);
    const ZetH264MbData *r = &upper.records[(y / 2) * upper.mbsPerRow + x / 2];
    if (!HasResidualToPredict(r))
        return ZET_FALSE;
    if (reconstruct && !skipReconstruct) {
        const ZetH264BlockKernel transform = slice->inverseTransform4x4;
        const int32_t lumaStride = upper.residual->lumaStride, chromaStride = upper.residual->chromaStride;
        const Blocks rBlocks = {upper.levels, upper.residual, r->lumaOffset,
                                r->chromaOffset + 4 * qy * chromaStride + 4 * qx};
        const uint8_t rChromaQp[2] = {r->chromaQp, r->crQp};

        // One level further down: the block under this quadrant, upsampled to the quadrant's size.
        bool lower = false;
        int16_t lowerLuma[64], lowerChroma[2][16];
        if (r->residualPredictionFlag && set->count > 1) {
            const ZetH264ResidualLayer &below = set->layers[1];
            // Two halvings lead to the lower record. For x = 6, y = 5 the reference is (3, 2) with
            // qx = 0, qy = 1, and the lower one is (1, 1) with ex = 1, ey = 0, so the 4x4 luma
            // block used is bx = 2, by = 1.
            const ZetH264MbData *e = &below.records[(y / 4) * below.mbsPerRow + x / 4];
            if (HasResidualToPredict(e)) {
                lower = true;
                const int32_t ex = (int32_t)((x / 2) % 2), ey = (int32_t)((y / 2) % 2);
                const Blocks eBlocks = {below.levels, below.residual, e->lumaOffset,
                                        e->chromaOffset + 4 * ey * below.residual->chromaStride + 4 * ex};
                int16_t block[16], up[64];
                if (below.transform8x8) {
                    // The 4x4 block is a quarter of an 8x8 transform block.
                    int16_t scaled[64];
                    // An 8x8 transform cannot be undone in part, so the whole block is transformed
                    // and the wanted quarter picked afterwards.
                    ZetH264DspTable.Dequantize8x8(eBlocks.LevelLuma(2 * ex, 2 * ey), below.levels->lumaStride, scaled,
                                                  8, e->lumaQp);
                    ZetH264DspTable.InverseTransform8x8(scaled, 8, up, 8);
                    ZetH264DspTable.UpsampleResidual8x8(up + 4 * qy * 8 + 4 * qx, 8, lowerLuma, 8);
                } else {
                    // One 4x4 block covers the full 8x8 quadrant once enlarged. Results go to
                    // local arrays, so the lower layer's residual picture stays unchanged for its
                    // other blocks.
                    ZetH264DspTable.Dequantize4x4(eBlocks.LevelLuma(2 * ex + qx, 2 * ey + qy),
                                                  below.levels->lumaStride, block, 4, e->lumaQp);
                    transform(block, 4, block, 4);
                    ZetH264DspTable.UpsampleResidual8x8(block, 4, lowerLuma, 8);
                }
                const uint8_t eChromaQp[2] = {e->chromaQp, e->crQp};
                for (int c = 0; c < 2; ++c) {
                    RebuildChroma(eBlocks, c, eChromaQp[c], block, 4, transform);
                    ZetH264DspTable.UpsampleResidual8x8(block, 4, up, 8);
                    // The upper quadrant has just 4x4 chroma samples, a quarter of the enlarged
                    // block, picked by qx and qy.
                    ZetVideoKernelTable.CopyCoefs4x4(up + 4 * qy * 8 + 4 * qx, 8, lowerChroma[c], 4);
                }
            }
        }

        // The quadrant's own residual; two-level decoding left there the sum of
        // the quadrant's and its same-size lower layers' coefficients.
        const bool coded = r->codedBlockPattern != 0 || (twoLevel && r->residualPredictionFlag);
        if (coded && upper.transform8x8) {
            // The quadrant is one 8x8 transform block.
            int16_t *block = rBlocks.ResidualLuma(2 * qx, 2 * qy);
            // Where coefficients were accumulated, dequantising the levels again would overwrite
            // the sum with one layer's share.
            if (!(twoLevel && r->residualPredictionFlag))
                ZetH264DspTable.Dequantize8x8(rBlocks.LevelLuma(2 * qx, 2 * qy), upper.levels->lumaStride, block,
                                              lumaStride, r->lumaQp);
            int16_t samples[64];
            ZetH264DspTable.InverseTransform8x8(block, lumaStride, samples, 8);
            for (int32_t b = 0; b < 4; ++b)
                ZetVideoKernelTable.CopyCoefs4x4(samples + 4 * (b >> 1) * 8 + 4 * (b & 1), 8,
                                                 block + 4 * (b >> 1) * lumaStride + 4 * (b & 1), lumaStride);
        }
        for (int32_t b = 0; coded && !upper.transform8x8 && b < 4; ++b) {
            int16_t *block = rBlocks.ResidualLuma(2 * qx + (b & 1), 2 * qy + (b >> 1));
            // Two-level decoding left accumulated coefficients there already.
            if (!(twoLevel && r->residualPredictionFlag))
                ZetH264DspTable.Dequantize4x4(rBlocks.LevelLuma(2 * qx + (b & 1), 2 * qy + (b >> 1)),
                                              upper.levels->lumaStride, block, lumaStride, r->lumaQp);
            transform(block, lumaStride, block, lumaStride);
        }
        for (int c = 0; coded && c < 2; ++c) {
            // Accumulated chroma coefficients already include the DC, so they are transformed in
            // place; otherwise the stored DC must be joined with freshly dequantised levels.
            if (twoLevel && r->residualPredictionFlag)
                transform(rBlocks.ResidualChroma(c), chromaStride, rBlocks.ResidualChroma(c), chromaStride);
            else
                RebuildChroma(rBlocks, c, rChromaQp[c], rBlocks.ResidualChroma(c), chromaStride, transform);
        }

        // Together they make the quadrant's total residual.
        if (lower) {
            for (int32_t b = 0; b < 4; ++b) {
                int16_t *block = rBlocks.ResidualLuma(2 * qx + (b & 1), 2 * qy + (b >> 1));
                const int16_t *add = lowerLuma + 4 * (b >> 1) * 8 + 4 * (b & 1);
                // Without coefficients of its own the block holds no residual to add to, so the
                // lower layer's samples replace its content.
                if (coded)
                    ZetVideoKernelTable.AddCoefs4x4(block, lumaStride, add, 8, block, lumaStride);
                else
                    ZetVideoKernelTable.CopyCoefs4x4(add, 8, block, lumaStride);
            }
            for (int c = 0; c < 2; ++c) {
                int16_t *block = rBlocks.ResidualChroma(c);
                if (coded)
                    ZetVideoKernelTable.AddCoefs4x4(block, chromaStride, lowerChroma[c], 4, block, chromaStride);
                else
                    ZetVideoKernelTable.CopyCoefs4x4(lowerChroma[c], 4, block, chromaStride);
            }
        } else if (!coded) {
            // Reached when the reference merely passed prediction on and the layer beneath had
            // nothing to give.
            return ZET_FALSE;
        }
    }
    ZetH264UpsampleMbResidual(slice, upper.residual, upper.records, upper.mbsPerRow);
    return ZET_TRUE;
}

namespace {

// A reference level scaled for the QP difference d = reference QP - QP + 54;
// 64 bits, since d / 6 reaches 17.
int16_t ScaledLevelSum(int16_t level, int16_t reference, int32_t d) {
    // d = 54 gives 8 * 2^9 = 4096, which the shift by 12 reduces to exactly 1, so equal QPs add
    // the reference unchanged, and d = 60 doubles it. d must not be negative; QPs of 0 to 51 keep
    // it at 3 or more.
    static constexpr int64_t kFactor[6] = {8, 9, 10, 11, 13, 14};
    // The right shift rounds towards minus infinity: at d = 53 a reference of 1 adds 3584 >> 12 =
    // 0, while -1 adds -1.
    return (int16_t)(level + ((kFactor[d % 6] * reference * ((int64_t)1 << (d / 6))) >> 12));
}

// The transform-domain weight of reference residual r at (x, y) of a 4x4 block.
int16_t WeightedReference(int32_t r, uint32_t x, uint32_t y) {
    // Odd rows and columns weigh more: 1/4 with neither odd, 20/64 with one, 25/64 with both, each
    // rounded. A residual of 10 gives 3, 3 and 4.
    const uint32_t odd = (x & 1) + (y & 1);
    return (int16_t)(odd == 0 ? (r + 2) >> 2 : odd == 1 ? (20 * r + 32) >> 6 : (25 * r + 32) >> 6);
}

} // namespace

// Adds the rescaled reference levels in place, position by position. One chroma QP pair serves
// both Cb and Cr.
void ZetH264PredictCoefficientLevels(int16_t *luma, int16_t *cb, int16_t *cr, int32_t lumaStride, int32_t chromaStride,
                                     const int16_t *referenceLuma, const int16_t *referenceCb,
                                     const int16_t *referenceCr, int32_t referenceLumaStride,
                                     int32_t referenceChromaStride, int32_t qp, int32_t chromaQp, int32_t referenceQp,
                                     int32_t referenceChromaQp) {
    auto add = [](int16_t *levels, int32_t stride, const int16_t *reference, int32_t referenceStride, int32_t size,
                  int32_t d) {
        for (int32_t y = 0; y < size; ++y)
            for (int32_t x = 0; x < size; ++x)
                levels[y * stride + x] = ScaledLevelSum(levels[y * stride + x], reference[y * referenceStride + x], d);
    };
    add(luma, lumaStride, referenceLuma, referenceLumaStride, 16, referenceQp - qp + 54);
    add(cb, chromaStride, referenceCb, referenceChromaStride, 8, referenceChromaQp - chromaQp + 54);
    add(cr, chromaStride, referenceCr, referenceChromaStride, 8, referenceChromaQp - chromaQp + 54);
}

// The slice keeps DC levels in packed arrays while the reference has them at the first position of
// each 4x4 block, so reads step by 4 samples: coeffLumaDc[6] takes row 4, column 8.
void ZetH264PredictDcLevels(ZetH264SliceCtx *slice, const int16_t *referenceLumaDc, const int16_t *referenceCbDc,
                            const int16_t *referenceCrDc, int32_t stride, int32_t chromaStride, int32_t qp,
                            int32_t chromaQp, int32_t referenceQp, int32_t referenceChromaQp) {
    const int32_t d = referenceQp - qp + 54, chromaD = referenceChromaQp - chromaQp + 54;
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            slice->coeffLumaDc[4 * y + x] =
                ScaledLevelSum(slice->coeffLumaDc[4 * y + x], referenceLumaDc[4 * y * stride + 4 * x], d);
    for (int32_t b = 0; b < 4; ++b) {
        const int32_t at = 4 * (b >> 1) * chromaStride + 4 * (b & 1);
        slice->coeffCbDc[b] = ScaledLevelSum(slice->coeffCbDc[b], referenceCbDc[at], chromaD);
        slice->coeffCrDc[b] = ScaledLevelSum(slice->coeffCrDc[b], referenceCrDc[at], chromaD);
    }
}

// Takes the reference residual, weighted by position, off the slice's coefficients and leaves the
// difference. The reference record is found by mbAddr itself, so both layers must have the same
// macroblock layout.
void ZetH264SubtractReferenceCoefficients(const ZetH264Picture *referenceResidual,
                                          const ZetH264MbData *referenceRecords, ZetH264SliceCtx *slice) {
    const ZetH264MbData &reference = referenceRecords[slice->mbAddr];
    const int16_t *luma = referenceResidual->wideLuma[0] + reference.lumaOffset;
    const int32_t stride = referenceResidual->lumaStride, chromaStride = referenceResidual->chromaStride;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            slice->coeffLuma[16 * y + x] = (int16_t)(slice->coeffLuma[16 * y + x] -
                                                     WeightedReference(luma[(int32_t)y * stride + (int32_t)x], x, y));
    const int16_t *chroma[2] = {referenceResidual->wideCb + reference.chromaOffset,
                                referenceResidual->wideCr + reference.chromaOffset};
    int16_t *levels[2] = {slice->coeffCb, slice->coeffCr};
    int16_t *dc[2] = {slice->coeffCbDc, slice->coeffCrDc};
    for (uint32_t k = 0; k < 2; ++k)
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                const int32_t r = chroma[k][(int32_t)y * chromaStride + (int32_t)x];
                // Chroma DC is kept apart: position (4, 0) changes DC index 1, with weight 1/2
                // instead of 1/4, and the matching entry in levels is left alone.
                if ((x & 3) == 0 && (y & 3) == 0)
                    dc[k][2 * (y >> 2) + (x >> 2)] = (int16_t)(dc[k][2 * (y >> 2) + (x >> 2)] - ((r + 1) >> 1));
                else
                    levels[k][8 * y + x] = (int16_t)(levels[k][8 * y + x] - WeightedReference(r, x, y));
            }
}
