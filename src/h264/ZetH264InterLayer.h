// Inter-layer prediction of the scalable extension between a layer and its
// reference layer at the same resolution (relation 0) or twice its size in
// both directions (relation 1, dyadic): macroblock modes and motion, residual
// upsampling, coefficient level prediction, and the intra upsampling of a
// reference quadrant with the construction of its unusable neighbour samples.
// Any other relation is refused with 42.
#pragma once

#include "Os/ZetTypes.h"
#include "h264/ZetH264Bitstream.h"

struct ZetH264MbData;
struct ZetH264Picture;
struct ZetH264SliceCtx;

enum ZetH264LayerRelation : uint32_t {
    ZET_H264_RELATION_SAME = 0,
    ZET_H264_RELATION_DYADIC = 1,
};

// Resampling positions of a layer over its reference layer (1/16 samples).
typedef struct ZetH264InterLayerScale {
    int32_t shiftX;
    int32_t shiftY;
    int32_t scaleX;
    int32_t scaleY;
    int32_t addX;
    int32_t addY;
    int32_t chromaAddX;
    int32_t chromaAddY;
    int32_t deltaX;
    int32_t deltaY;
    int32_t chromaDeltaX;
    int32_t chromaDeltaY;
} ZetH264InterLayerScale;

// Arguments of ZetH264InterLayerPredictRange.
typedef struct ZetH264InterLayerRange {
    uint32_t relation; // ZetH264LayerRelation
    const struct ZetH264MbData *referenceRecords;
    struct ZetH264MbData *enhancementRecords;
    uint32_t referenceMbsPerRow;
    uint32_t firstMb; // reference macroblocks first .. end - 1
    uint32_t endMb;
} ZetH264InterLayerRange;

// Sizes are luma sizes; phases are chroma_phase_x_plus1_flag - 1 and
// chroma_phase_y_plus1 - 1 (the reference layer's are 0).
void ZetH264InterLayerScaleInit(ZetH264InterLayerScale *scale, uint32_t levelIdc, uint32_t scaledWidth,
                                uint32_t scaledHeight, uint32_t referenceWidth, uint32_t referenceHeight,
                                int32_t chromaPhaseX, int32_t chromaPhaseY, int32_t referenceChromaPhaseX,
                                int32_t referenceChromaPhaseY);
// The reference position, in 1/16 samples, of a position of the layer.
int32_t ZetH264InterLayerLumaPositionX(const ZetH264InterLayerScale *scale, int32_t position, int32_t offset);
int32_t ZetH264InterLayerLumaPositionY(const ZetH264InterLayerScale *scale, int32_t position, int32_t offset);
int32_t ZetH264InterLayerChromaPositionX(const ZetH264InterLayerScale *scale, int32_t position, int32_t offset);
int32_t ZetH264InterLayerChromaPositionY(const ZetH264InterLayerScale *scale, int32_t position, int32_t offset);

// Records of enhancement macroblocks firstMb .. endMb - 1 from the reference
// layer; a negative crop leaves that direction unlimited. 0 or 42.
ZetH264CodecStatus ZetH264InterLayerMbPrediction(uint32_t relation, struct ZetH264MbData *enhancementRecords,
                                                 const struct ZetH264MbData *referenceRecords, uint32_t firstMb,
                                                 uint32_t endMb, int32_t cropRight, int32_t cropBottom,
                                                 uint32_t mbsPerRow, uint32_t mbRows, uint32_t referenceMbsPerRow);
// The same driven by reference macroblocks (dyadic: each fills the four it covers).
ZetH264CodecStatus ZetH264InterLayerPredictRange(const ZetH264InterLayerRange *range);
void ZetH264InheritMbSameResolution(const struct ZetH264MbData *reference, struct ZetH264MbData *enhancement);
void ZetH264InheritMbQuadrant(struct ZetH264MbData *enhancement, const struct ZetH264MbData *reference,
                              uint32_t quadrant);
// Enhancement records of quadrants 0..3 (top-left, top-right, bottom-left, bottom-right).
void ZetH264InheritMbFourQuadrants(const struct ZetH264MbData *reference, struct ZetH264MbData *const enhancement[4]);

// n x n output from an (n / 2) square input, n = 8 or 16; samples at 1/4 and
// 3/4 between inputs, block edges replicated, 32-bit arithmetic.
void ZetH264UpsampleResidual2x(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t n);
// The co-located quadrant of the reference residual picture into the slice
// context's residual buffers, one reference 4x4 block at a time.
void ZetH264UpsampleMbResidual(struct ZetH264SliceCtx *slice, const struct ZetH264Picture *referenceResidual,
                               const struct ZetH264MbData *referenceRecords, uint32_t referenceMbsPerRow);
// Encoder: upsamples when the co-located reference macroblock is not P_Skip
// and has a coded_block_pattern or residual_prediction_flag.
ZetBool ZetH264InterLayerResidualForMb(const struct ZetH264Picture *referenceResidual,
                                       const struct ZetH264MbData *referenceRecords, uint32_t referenceMbsPerRow,
                                       struct ZetH264SliceCtx *slice);
// A lower layer as residual prediction reads it: levels at their sample
// positions (its coefficient picture), and its residual picture, which holds
// scaled coefficients with each chroma block's DC at its first position until
// the residual is rebuilt there.
typedef struct ZetH264ResidualLayer {
    const struct ZetH264Picture *levels;
    struct ZetH264Picture *residual;
    const struct ZetH264MbData *records;
    uint32_t mbsPerRow;
    // The co-located macroblock's coefficients form 8x8 blocks.
    ZetBool transform8x8;
} ZetH264ResidualLayer;
// Layer 0 is the reference layer, layer 1 (count 2) the one below it.
typedef struct ZetH264ResidualLayerSet {
    ZetH264ResidualLayer layers[2];
    uint32_t count;
} ZetH264ResidualLayerSet;

// Decoder: the co-located reference residual, rebuilt in the reference
// layer's residual picture first when reconstruct is set and skipReconstruct
// clear (with the layer below it added), upsampled into the slice context's
// residual buffers. False when there is nothing to predict.
ZetBool ZetH264InterLayerResidualPrediction(const ZetH264ResidualLayerSet *set, struct ZetH264SliceCtx *slice,
                                            ZetBool twoLevel, ZetBool reconstruct, ZetBool skipReconstruct);
// Quality layers: adds the reference levels scaled for the QP difference to
// the 16x16 luma levels and the 8x8 Cb and Cr levels.
void ZetH264PredictCoefficientLevels(int16_t *luma, int16_t *cb, int16_t *cr, int32_t lumaStride, int32_t chromaStride,
                                     const int16_t *referenceLuma, const int16_t *referenceCb,
                                     const int16_t *referenceCr, int32_t referenceLumaStride,
                                     int32_t referenceChromaStride, int32_t qp, int32_t chromaQp, int32_t referenceQp,
                                     int32_t referenceChromaQp);
// Quality layers: the same for the slice context's Intra 16x16 DC levels and
// its four Cb and four Cr DC levels. The reference DC levels lie where the
// reference layer keeps them, at the first position of each 4x4 block of its
// level storage: luma block (x, y) at 4 y x stride + 4 x, chroma block b at
// 4 (b / 2) x chromaStride + 4 (b mod 2).
void ZetH264PredictDcLevels(struct ZetH264SliceCtx *slice, const int16_t *referenceLumaDc,
                            const int16_t *referenceCbDc, const int16_t *referenceCrDc, int32_t stride,
                            int32_t chromaStride, int32_t qp, int32_t chromaQp, int32_t referenceQp,
                            int32_t referenceChromaQp);
// Encoder: subtracts the co-located reference residual (transform domain, the
// reference records give its position) from the slice context's coefficients,
// weighted by position class in each 4x4 block: r / 4 with both indices even,
// 20 r / 64 with one odd, 25 r / 64 with both odd (rounded); chroma AC alike,
// and each chroma DC value loses (r + 1) >> 1 of the block's first position.
void ZetH264SubtractReferenceCoefficients(const struct ZetH264Picture *referenceResidual,
                                          const struct ZetH264MbData *referenceRecords, struct ZetH264SliceCtx *slice);

// Intra upsampling of the current macroblock (slice context's x, y) from the
// co-located reference quadrant into the prediction buffers -> 0. The
// reference picture needs borders: the windows reach 2 samples past it.
int32_t ZetH264InterLayerIntraPredictMb(const struct ZetH264Picture *reference,
                                        const struct ZetH264MbData *referenceRecords, uint32_t referenceMbsPerRow,
                                        uint32_t referenceMbRows, struct ZetH264SliceCtx *slice,
                                        uint8_t constrainedIntraResampling);

// Unusable neighbours of a quadrant, named for the top-left quadrant's roles
// (its mirror images take the neighbours of the table in the implementation).
enum ZetH264QuadrantUnusable : uint32_t {
    ZET_H264_UNUSABLE_SIDE = 1,        // left of the top-left quadrant
    ZET_H264_UNUSABLE_VERTICAL = 2,    // top
    ZET_H264_UNUSABLE_FAR_CORNER = 4,  // top-right
    ZET_H264_UNUSABLE_BEYOND_SIDE = 8, // bottom-left
};
// Construct the unusable samples around a quadrant in place. Pointers are at
// the quadrant's first luma and chroma sample; the windows hold 2 luma (1
// chroma) samples beyond its outer sides and 5 (3) past its inner ones.
typedef void (*ZetH264ConstructRoutine)(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride,
                                        int32_t chromaStride, uint32_t unusable);
void ZetH264ConstructTopLeft(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride, int32_t chromaStride,
                             uint32_t unusable);
void ZetH264ConstructTopLeftNoCorner(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride, int32_t chromaStride,
                                     uint32_t unusable);
void ZetH264ConstructTopRight(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride, int32_t chromaStride,
                              uint32_t unusable);
void ZetH264ConstructTopRightNoCorner(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride, int32_t chromaStride,
                                      uint32_t unusable);
void ZetH264ConstructBottomLeft(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride, int32_t chromaStride,
                                uint32_t unusable);
void ZetH264ConstructBottomLeftNoCorner(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride,
                                        int32_t chromaStride, uint32_t unusable);
void ZetH264ConstructBottomRight(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride, int32_t chromaStride,
                                 uint32_t unusable);
void ZetH264ConstructBottomRightNoCorner(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride,
                                         int32_t chromaStride, uint32_t unusable);
