// The codec's routine tables: every coefficient and pixel kernel of the codec
// that has a processor-specific form is called through ZetH264DspTable (27
// slots) or, for the decoder's picture, residual and paired chroma deblocking
// routines, ZetH264DecoderRoutineTable (the deblocking is the encoder's too).
// Both start portable; the codec-common start fills them once and they are read
// without locks afterwards. Kernels check nothing: QP is 0..51, strides and
// buffers cover the blocks. Coefficient strides count 16-bit elements.
#pragma once

#include "Os/ZetTypes.h"

struct ZetH264MbData;
struct ZetH264PredWeightTable;
struct ZetH264SliceCtx;
struct ZetYuv420Image;

// A motion vector in quarter samples.
typedef struct ZetH264MotionVector {
    int16_t x;
    int16_t y;
} ZetH264MotionVector;

typedef void (*ZetH264NonzeroMapKernel)(const int16_t *block, int32_t stride, uint8_t map[16]);
// Source origin, horizontal, vertical and centre planes, shared stride, width,
// height, two rows of 16-bit work.
typedef void (*ZetH264HalfSampleKernel)(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical, uint8_t *centre,
                                        int32_t stride, int32_t width, int32_t height, int16_t *work);
typedef void (*ZetH264WeightLumaKernel)(const struct ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *block,
                                        int32_t stride);
typedef void (*ZetH264WeightChromaKernel)(const struct ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *cb,
                                          uint8_t *cr, int32_t stride);
// 16 output vectors from 4 input vectors.
typedef void (*ZetH264ScaleMvKernel)(ZetH264MotionVector *out, const ZetH264MotionVector *in);
// Transforms, residual upsampling: source, stride, destination, stride.
typedef void (*ZetH264BlockKernel)(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
typedef void (*ZetH264UpsampleIntraKernel)(struct ZetH264SliceCtx *slice, const uint8_t *luma, const uint8_t *cb,
                                           const uint8_t *cr);
// Quantisers report through the result word: nonzero levels, | 0x80 when the
// first position's level is nonzero.
typedef void (*ZetH264QuantizeKernel)(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride,
                                      int32_t qp, int32_t intra, uint32_t *result);
typedef void (*ZetH264QuantizeLumaDcKernel)(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride,
                                            int32_t qp, uint32_t *result);
typedef void (*ZetH264QuantizeChromaDcKernel)(const int16_t src[4], int16_t dst[4], int32_t qp, int32_t intra,
                                              uint32_t *result);
typedef void (*ZetH264DequantizeKernel)(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride,
                                        int32_t qp);
// Record, block index tables, vertical, inter-layer, twelve strengths out.
typedef void (*ZetH264EdgeStrengthKernel)(const struct ZetH264MbData *record, const uint8_t *blockIndexTables,
                                          ZetBool vertical, ZetBool interLayer, uint8_t strengths[12]);
typedef void (*ZetH264DeblockKernel)(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                                     const uint8_t tc0[16], const uint8_t strengths[16]);
typedef void (*ZetH264InterpolateKernel)(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride,
                                         int32_t dx, int32_t dy, int32_t width, int32_t height);
typedef void (*ZetH264TransformQuantizeLumaKernel)(int16_t coefficients[256], int32_t qp, int32_t intra,
                                                   uint8_t *codedBlocks);
typedef void (*ZetH264TransformQuantizeChromaKernel)(int16_t coefficients[128], int32_t qp, int32_t intra,
                                                     uint8_t *cbFlag, uint8_t *crFlag);
typedef void (*ZetH264ThresholdChromaDcKernel)(int16_t levels[8], uint8_t *flag);

// The slots in table order: X(member, routine type, vector level). Member n is
// the routine ZetH264<member>.
#define ZET_H264_DSP_SLOTS(X)                                                                                          \
    X(NonzeroBlockMap16x16, ZetH264NonzeroMapKernel, SSE2)                   /*  0 */                                  \
    X(InterpolateHalfSamplePlanes, ZetH264HalfSampleKernel, SSE2_AVX2)       /*  1 */                                  \
    X(WeightLuma8x8, ZetH264WeightLumaKernel, SSE2)                          /*  2 */                                  \
    X(WeightChroma4x4, ZetH264WeightChromaKernel, SSE)                       /*  3 */                                  \
    X(ScaleMotionVectors2x, ZetH264ScaleMvKernel, SSE2)                      /*  4 */                                  \
    X(UpsampleResidual8x8, ZetH264BlockKernel, SSE2)                         /*  5 */                                  \
    X(UpsampleResidual16x16, ZetH264BlockKernel, SSE2)                       /*  6 */                                  \
    X(UpsampleIntraMb2x, ZetH264UpsampleIntraKernel, SSE2)                   /*  7 */                                  \
    X(ForwardTransform4x4, ZetH264BlockKernel, SSE)                          /*  8 */                                  \
    X(Quantize4x4, ZetH264QuantizeKernel, SSE2)                              /*  9 */                                  \
    X(ForwardTransform8x8, ZetH264BlockKernel, SSE2)                         /* 10 */                                  \
    X(Quantize8x8, ZetH264QuantizeKernel, SSE2)                              /* 11 */                                  \
    X(QuantizeLumaDc4x4, ZetH264QuantizeLumaDcKernel, SSE2)                  /* 12 */                                  \
    X(QuantizeChromaDc2x2, ZetH264QuantizeChromaDcKernel, SSE2)              /* 13 */                                  \
    X(Dequantize4x4, ZetH264DequantizeKernel, SSE2)                          /* 14 */                                  \
    X(InverseTransform8x8, ZetH264BlockKernel, SSE2)                         /* 15 */                                  \
    X(Dequantize8x8, ZetH264DequantizeKernel, SSE2)                          /* 16 */                                  \
    X(DeblockInnerEdgeStrengths, ZetH264EdgeStrengthKernel, SSE2)            /* 17 */                                  \
    X(DeblockLumaVerticalEdges, ZetH264DeblockKernel, SSE2)                  /* 18 */                                  \
    X(DeblockChromaVerticalEdges, ZetH264DeblockKernel, SSE2)                /* 19 */                                  \
    X(DeblockLumaHorizontalEdges, ZetH264DeblockKernel, SSE2)                /* 20 */                                  \
    X(DeblockChromaHorizontalEdges, ZetH264DeblockKernel, SSE2)              /* 21 */                                  \
    X(InterpolateLuma, ZetH264InterpolateKernel, SSE2)                       /* 22 */                                  \
    X(InterpolateChroma, ZetH264InterpolateKernel, SSE2)                     /* 23 */                                  \
    X(TransformQuantizeLuma4x4Blocks, ZetH264TransformQuantizeLumaKernel, SSE2_AVX2) /* 24 */                          \
    X(TransformQuantizeChroma, ZetH264TransformQuantizeChromaKernel, SSE2_AVX2) /* 25 */                               \
    X(ThresholdChromaDc, ZetH264ThresholdChromaDcKernel, SSE2)               /* 26 */

#define ZET_H264_DSP_FIELD_(member, type, level) type member;
typedef struct ZetH264DspRoutines {
    ZET_H264_DSP_SLOTS(ZET_H264_DSP_FIELD_)
} ZetH264DspRoutines;
#undef ZET_H264_DSP_FIELD_

#define ZET_H264_DSP_ENUM_(member, type, level) member,
enum class ZetH264DspSlot : uint32_t { ZET_H264_DSP_SLOTS(ZET_H264_DSP_ENUM_) Count };
#undef ZET_H264_DSP_ENUM_
#define ZET_H264_DSP_SLOT_COUNT 27u
static_assert((uint32_t)ZetH264DspSlot::Count == ZET_H264_DSP_SLOT_COUNT);

typedef void (*ZetH264AveragePicturesRoutine)(const struct ZetYuv420Image *a, const struct ZetYuv420Image *b,
                                              struct ZetYuv420Image *out);
typedef void (*ZetH264ClearMbCoefficientsRoutine)(int16_t *luma, int16_t *cb, int16_t *cr, int32_t lumaStride,
                                                  int32_t chromaStride);
// The chroma edges of one direction in both planes, whose QPs agree (one
// parameter set); each plane as its own edge filter would leave it.
typedef void (*ZetH264DeblockChromaPairRoutine)(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2],
                                                const uint8_t beta[2], const uint8_t tc0[16],
                                                const uint8_t strengths[16]);
// A 4x4 block's levels dequantised at qp, dc added to the first, inverse
// transformed and added to the samples in place (the inter residual of a
// block predicted into the picture).
typedef void (*ZetH264AddResidual4x4Routine)(const int16_t *levels, int32_t levelStride, int32_t qp, int32_t dc,
                                             uint8_t *samples, int32_t stride);
typedef struct ZetH264DecoderRoutines {
    ZetH264AveragePicturesRoutine AveragePictures;
    ZetH264ClearMbCoefficientsRoutine ClearMbCoefficients;
    ZetH264DeblockChromaPairRoutine DeblockChromaPairVerticalEdges;
    ZetH264DeblockChromaPairRoutine DeblockChromaPairHorizontalEdges;
    ZetH264AddResidual4x4Routine AddResidual4x4;
} ZetH264DecoderRoutines;

// The process-wide tables. Call a slot: ZetH264DspTable.Dequantize4x4(...).
extern ZetH264DspRoutines ZetH264DspTable;
extern ZetH264DecoderRoutines ZetH264DecoderRoutineTable;

// Fill the tables for the running processor; run by the codec-common start.
void ZetH264DspTableDispatch(void);
void ZetH264DecoderRoutineTableDispatch(void);

// Routines called by name. DC paths of Intra 16x16 luma and of 4:2:0 chroma:
// the Hadamard runs before the luma DC scaling and after the chroma DC scaling.
void ZetH264DequantizeDc4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp);
void ZetH264InverseHadamard4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264DequantizeChromaDc2x2(const int16_t src[4], int16_t dst[4], int32_t qp);
void ZetH264InverseHadamard2x2(const int16_t src[4], int16_t dst[4]);
// Writes the vector at `source` into the four entries of `destination`.
void ZetH264FillMotionVector4(ZetH264MotionVector destination[4], const ZetH264MotionVector *source);
// Copies entry 0 into entries 1..3.
void ZetH264ReplicateMotionVector4(ZetH264MotionVector entries[4]);
// Constrained intra prediction: clears each availability bit (8 left, 4 top,
// 2 top-right, 1 top-left) whose neighbour record is of kind 10 or above.
// `record` points into the layer's array of records.
uint32_t ZetH264MaskIntraNeighbours(const struct ZetH264MbData *record, uint32_t mbsPerRow, uint32_t flags);

// The 4x4 inverse transforms reconstruction picks from (residual only; the
// prediction is added by ZetVideoReconstruct4x4), and the chroma AC path of
// inter-layer residual prediction: dequantise through slot 14, put the DC
// value at the first position, then transform in place.
void ZetH264InverseTransform4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
// Columns before rows, for coefficient blocks held transposed.
void ZetH264InverseTransform4x4ColumnsFirst(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);
void ZetH264DequantizeSetDcAndTransform4x4(const int16_t *levels, int32_t levelStride, int16_t *dst, int32_t dstStride,
                                           int32_t qp, int16_t dc, ZetH264BlockKernel inverseTransform);
