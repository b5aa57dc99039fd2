// Internal to the codec core and its tests: the constant tables, the portable
// kernels and the feature-mask seam of the routine tables (the video library's
// selection rule over one record of routines per level; null = no version).
#pragma once

#include "h264/ZetH264Dsp.h"

// Dequantisation: 4x4 rows (V0 V2 V0 V2), (V2 V1 V2 V1) per QP; 8x8 rows 0..3 per QP.
extern const int16_t (&kZetH264Dequant4x4)[52][2][4];
extern const int16_t (&kZetH264Dequant8x8)[52][4][8];
// Forward quantisation factors per QP % 6, raster order.
extern const int32_t (&kZetH264Quant4x4)[6][16];
extern const int16_t (&kZetH264Quant8x8)[6][64];
// (1, -1) by the sign bit of a coefficient.
extern const int32_t kZetH264Sign[2];

typedef struct ZetH264DspVersions {
    const ZetH264DspRoutines *portable;
    const ZetH264DspRoutines *sse;
    const ZetH264DspRoutines *sse2;
    const ZetH264DspRoutines *avx2; // null: none
} ZetH264DspVersions;
typedef struct ZetH264DecoderRoutineVersions {
    const ZetH264DecoderRoutines *portable;
    const ZetH264DecoderRoutines *sse2;
} ZetH264DecoderRoutineVersions;

// The levels (ZetVideoCpuFeature bits) at which each slot takes a vector version.
extern const uint8_t kZetH264DspSlotLevels[ZET_H264_DSP_SLOT_COUNT];
// "ZetH264<member>" for each slot.
extern const char *const kZetH264DspSlotNames[ZET_H264_DSP_SLOT_COUNT];

const ZetH264DspVersions *ZetH264DspVersionsGet(void);
const ZetH264DecoderRoutineVersions *ZetH264DecoderRoutineVersionsGet(void);
void ZetH264DspTableBuild(ZetH264DspRoutines *table, uint32_t features, const ZetH264DspVersions *versions);
// The mask slice contexts choose their 4x4 inverse transforms by when they are
// built; all ones (the start value) stands for the processor's features.
// ZetH264DecoderTablesBuildFor sets it.
extern uint32_t ZetH264SliceTransformFeatures;
// Every process-wide table the decoder calls (the codec's two, the video
// kernels, the slice contexts' transform choice) built for one feature mask,
// for tests and benchmarks that compare masks; the modules are started.
void ZetH264DecoderTablesBuildFor(uint32_t features);
void ZetH264DecoderRoutineTableBuild(ZetH264DecoderRoutines *table, uint32_t features,
                                     const ZetH264DecoderRoutineVersions *versions);

// Portable slot routines built so far.
void ZetH264NonzeroBlockMap16x16(const int16_t *block, int32_t stride, uint8_t map[16]);
void ZetH264ForwardTransform4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264Quantize4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                        int32_t intra, uint32_t *result);
void ZetH264ForwardTransform8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264Quantize8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                        int32_t intra, uint32_t *result);
void ZetH264QuantizeLumaDc4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                              uint32_t *result);
void ZetH264QuantizeChromaDc2x2(const int16_t src[4], int16_t dst[4], int32_t qp, int32_t intra, uint32_t *result);
void ZetH264Dequantize4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp);
void ZetH264InverseTransform8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264Dequantize8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp);
void ZetH264TransformQuantizeLuma4x4Blocks(int16_t coefficients[256], int32_t qp, int32_t intra,
                                           uint8_t *codedBlocks);
void ZetH264TransformQuantizeChroma(int16_t coefficients[128], int32_t qp, int32_t intra, uint8_t *cbFlag,
                                    uint8_t *crFlag);
void ZetH264ThresholdChromaDc(int16_t levels[8], uint8_t *flag);
void ZetH264AveragePictures(const struct ZetYuv420Image *a, const struct ZetYuv420Image *b,
                            struct ZetYuv420Image *out);
void ZetH264ClearMbCoefficients(int16_t *luma, int16_t *cb, int16_t *cr, int32_t lumaStride, int32_t chromaStride);
void ZetH264AddResidual4x4(const int16_t *levels, int32_t levelStride, int32_t qp, int32_t dc, uint8_t *samples,
                           int32_t stride);
void ZetH264DeblockChromaPairVerticalEdges(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2],
                                           const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]);
void ZetH264DeblockChromaPairHorizontalEdges(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2],
                                             const uint8_t beta[2], const uint8_t tc0[16],
                                             const uint8_t strengths[16]);
// Sample interpolation and weighting. The half-sample work buffer holds two
// rows of (width rounded up to 8) + 16 values; the portable routine uses the
// first width + 5.
void ZetH264InterpolateHalfSamplePlanes(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical, uint8_t *centre,
                                        int32_t stride, int32_t width, int32_t height, int16_t *work);
void ZetH264InterpolateLuma(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                            int32_t dy, int32_t width, int32_t height);
void ZetH264InterpolateChroma(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                              int32_t dy, int32_t width, int32_t height);
void ZetH264WeightLuma8x8(const struct ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *block,
                          int32_t stride);
void ZetH264WeightChroma4x4(const struct ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *cb, uint8_t *cr,
                            int32_t stride);
// Deblocking: boundary strengths of the inner edges and the four edge filters.
void ZetH264DeblockInnerEdgeStrengths(const struct ZetH264MbData *record, const uint8_t *blockIndexTables,
                                      ZetBool vertical, ZetBool interLayer, uint8_t strengths[12]);
void ZetH264DeblockLumaVerticalEdges(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                                     const uint8_t tc0[16], const uint8_t strengths[16]);
void ZetH264DeblockChromaVerticalEdges(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                       const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]);
void ZetH264DeblockLumaHorizontalEdges(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                       const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]);
void ZetH264DeblockChromaHorizontalEdges(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                         const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]);
// Inter-layer kernels: vector doubling, residual and intra upsampling by 2
// (the intra windows hold the quadrant at (2, 2) luma and (1, 1) chroma).
void ZetH264ScaleMotionVectors2x(ZetH264MotionVector *out, const ZetH264MotionVector *in);
void ZetH264UpsampleResidual8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264UpsampleResidual16x16(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264UpsampleIntraMb2x(struct ZetH264SliceCtx *slice, const uint8_t *lumaWindow, const uint8_t *cbWindow,
                              const uint8_t *crWindow);

// Quantisation parameters per QP of one quantiser family, as the SSE2
// quantisers read them: shift, QP mod 6, rounding indexed by QP + 52 x intra.
typedef struct ZetH264QuantParams {
    int32_t shift[52];
    int32_t qpMod6[52];
    int32_t rounding[104];
} ZetH264QuantParams;
extern const ZetH264QuantParams kZetH264QuantParams4x4; // slots 9, 24, 25
extern const ZetH264QuantParams kZetH264QuantParamsDc;  // slots 12, 13 (luma DC: intra column)
extern const ZetH264QuantParams kZetH264QuantParams8x8; // slot 11

// SSE2 versions of the encoder's slots. Quantisers agree with the portable
// ones for inputs -32767..32767 (the magnitude of -32768 does not fit 16
// bits); the forward 8x8 for inputs -255..255; slot 25 when both flags are 0
// on entry; slot 1 inside the width except the last three centre columns, and
// it writes up to 7 values past the width of each row.
void ZetH264InterpolateHalfSamplePlanesSse2(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical,
                                            uint8_t *centre, int32_t stride, int32_t width, int32_t height,
                                            int16_t *work);
// AVX2 versions: slot 1 with the SSE2 version's samples and writes, slots 24 and 25.
void ZetH264InterpolateHalfSamplePlanesAvx2(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical,
                                            uint8_t *centre, int32_t stride, int32_t width, int32_t height,
                                            int16_t *work);
void ZetH264TransformQuantizeLuma4x4BlocksAvx2(int16_t coefficients[256], int32_t qp, int32_t intra,
                                               uint8_t *codedBlocks);
void ZetH264TransformQuantizeChromaAvx2(int16_t coefficients[128], int32_t qp, int32_t intra, uint8_t *cbFlag,
                                        uint8_t *crFlag);
void ZetH264Quantize4x4Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                            int32_t intra, uint32_t *result);
void ZetH264ForwardTransform8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264Quantize8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                            int32_t intra, uint32_t *result);
void ZetH264QuantizeLumaDc4x4Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                                  uint32_t *result);
void ZetH264QuantizeChromaDc2x2Sse2(const int16_t src[4], int16_t dst[4], int32_t qp, int32_t intra,
                                    uint32_t *result);
void ZetH264TransformQuantizeLuma4x4BlocksSse2(int16_t coefficients[256], int32_t qp, int32_t intra,
                                               uint8_t *codedBlocks);
void ZetH264TransformQuantizeChromaSse2(int16_t coefficients[128], int32_t qp, int32_t intra, uint8_t *cbFlag,
                                        uint8_t *crFlag);
void ZetH264ThresholdChromaDcSse2(int16_t levels[8], uint8_t *flag);
