// Vector versions of the decoding-path routines of the codec tables, internal
// to the codec core and its tests. Results equal the portable routines except:
// the nonzero map writes 2..255 for a nonzero block; the residual upsamplers
// need residuals in -2048..2047; the 8x8 inverse transform needs its
// intermediates in 16 bits; the 8x8 dequantiser saturates where the portable
// one wraps; luma weighting needs weights and offsets in -128..127.
#pragma once

#include "h264/ZetH264DspInternal.h"

// SSE level (slots 3 and 8) and the 4x4 inverse transforms of the slice context.
void ZetH264WeightChroma4x4Sse(const struct ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *cb, uint8_t *cr,
                               int32_t stride);
void ZetH264ForwardTransform4x4Sse(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264InverseTransform4x4Sse(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264InverseTransform4x4ColumnsFirstSse(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);

// SSE2 level: coefficients, weighting, inter-layer kernels.
void ZetH264NonzeroBlockMap16x16Sse2(const int16_t *block, int32_t stride, uint8_t map[16]);
void ZetH264WeightLuma8x8Sse2(const struct ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *block,
                              int32_t stride);
void ZetH264ScaleMotionVectors2xSse2(ZetH264MotionVector *out, const ZetH264MotionVector *in);
void ZetH264UpsampleResidual8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264UpsampleResidual16x16Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264UpsampleIntraMb2xSse2(struct ZetH264SliceCtx *slice, const uint8_t *lumaWindow, const uint8_t *cbWindow,
                                  const uint8_t *crWindow);
void ZetH264Dequantize4x4Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp);
void ZetH264InverseTransform8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264Dequantize8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp);

// Deblocking. The filters choose the strong or normal filter per segment as
// the portable ones do, so any strength table gives the portable result.
void ZetH264DeblockInnerEdgeStrengthsSse2(const struct ZetH264MbData *record, const uint8_t *blockIndexTables,
                                          ZetBool vertical, ZetBool interLayer, uint8_t strengths[12]);
void ZetH264DeblockLumaVerticalEdgesSse2(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                         const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]);
void ZetH264DeblockChromaVerticalEdgesSse2(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                           const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]);
void ZetH264DeblockLumaHorizontalEdgesSse2(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                           const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]);
void ZetH264DeblockChromaHorizontalEdgesSse2(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                             const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]);

// Interpolation: widths 4, 8, 16 (luma) and 2, 4, 8 (chroma) are served, any
// other width goes to the portable routine. The luma routers take
// (src, srcStride, dst, dstStride, dx, dy, height); the kinds below take the
// fraction they need, then the height.
void ZetH264InterpolateLumaSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                                int32_t dy, int32_t width, int32_t height);
void ZetH264InterpolateChromaSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                                  int32_t dy, int32_t width, int32_t height);
void ZetH264InterpolateChroma2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                               int32_t dy, int32_t height);
void ZetH264InterpolateChroma4Sse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                                   int32_t dy, int32_t height);
void ZetH264InterpolateChroma8Sse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                                   int32_t dy, int32_t height);

#define ZET_H264_LUMA_KINDS_(W)                                                                                        \
    void ZetH264InterpolateLuma##W##Sse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride,       \
                                         int32_t dx, int32_t dy, int32_t height);                                      \
    void ZetH264InterpolateLuma##W##HorizontalSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,                \
                                                   int32_t dstStride, int32_t dx, int32_t height);                     \
    void ZetH264InterpolateLuma##W##VerticalSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,                  \
                                                 int32_t dstStride, int32_t dy, int32_t height);                       \
    void ZetH264InterpolateLuma##W##CentreRowSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,                 \
                                                  int32_t dstStride, int32_t dx, int32_t height);                      \
    void ZetH264InterpolateLuma##W##CentreColumnSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,              \
                                                     int32_t dstStride, int32_t dy, int32_t height);                   \
    void ZetH264InterpolateLuma##W##DiagonalSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,                  \
                                                 int32_t dstStride, int32_t dx, int32_t dy, int32_t height);
ZET_H264_LUMA_KINDS_(4)
ZET_H264_LUMA_KINDS_(8)
ZET_H264_LUMA_KINDS_(16)
#undef ZET_H264_LUMA_KINDS_

// The decoder routine table's versions. Coefficient clearing uses unaligned
// stores, so no block needs any alignment.
void ZetH264AveragePicturesSse2(const struct ZetYuv420Image *a, const struct ZetYuv420Image *b,
                                struct ZetYuv420Image *out);
void ZetH264ClearMbCoefficientsSse2(int16_t *luma, int16_t *cb, int16_t *cr, int32_t lumaStride, int32_t chromaStride);
void ZetH264AddResidual4x4Sse2(const int16_t *levels, int32_t levelStride, int32_t qp, int32_t dc, uint8_t *samples,
                               int32_t stride);
// Cb and Cr side by side in sixteen byte lanes.
void ZetH264DeblockChromaPairVerticalEdgesSse2(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2],
                                               const uint8_t beta[2], const uint8_t tc0[16],
                                               const uint8_t strengths[16]);
void ZetH264DeblockChromaPairHorizontalEdgesSse2(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2],
                                                 const uint8_t beta[2], const uint8_t tc0[16],
                                                 const uint8_t strengths[16]);
