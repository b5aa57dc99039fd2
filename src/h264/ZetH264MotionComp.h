// Inter prediction of one P macroblock from reference list 0 and explicit
// weighted prediction of its quadrants. Vectors are limited by the layer's
// range tables for the fetch only (the record keeps the parsed vector), so no
// fetch leaves the 32/16-sample border of a reference picture.
#pragma once

#include "Os/ZetTypes.h"
#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264PredWeight.h"

struct ZetH264MbData;
struct ZetH264SliceCtx;
struct ZetH264SqLyrData;

// Predicts every partition into the slice context's prediction buffers (P_Skip:
// straight into the current picture, kind becomes 101) and records the list 0
// picture of each 8x8 partition. 33 for a reference index outside the list
// (earlier partitions stay predicted), 54 for an mb_type or sub_mb_type
// without motion compensation.
ZetH264CodecStatus ZetH264MbMotionCompensate(const struct ZetH264SqLyrData *layer, struct ZetH264SliceCtx *slice,
                                             struct ZetH264MbData *record);
// The same straight into the current picture at the macroblock, for a
// macroblock whose residual is added there.
ZetH264CodecStatus ZetH264MbMotionCompensateInPicture(const struct ZetH264SqLyrData *layer,
                                                      struct ZetH264SliceCtx *slice, struct ZetH264MbData *record);
// Block fetches with the reference origin at the block's own position and the
// vector in quarter (luma) or eighth (chroma) samples.
void ZetH264McLumaBlock(const uint8_t *ref, int32_t stride, uint8_t *dst, int32_t dstStride, int32_t mvx, int32_t mvy,
                        int32_t width, int32_t height);
void ZetH264McChromaBlock(const uint8_t *ref, int32_t stride, uint8_t *dst, int32_t dstStride, int32_t mvx, int32_t mvy,
                          int32_t width, int32_t height);
// Partition sizes through the video kernel table's copies, others row by row.
void ZetH264CopyBlockSized(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t width,
                           int32_t height);
void ZetH264CopyBlock(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t width,
                      int32_t height);

// Weights each quadrant whose reference index has luma or chroma weights.
void ZetH264MbWeightedPrediction(const ZetH264PredWeightTable *weights, const uint8_t refIdx[4], uint8_t *luma,
                                 int32_t lumaStride, uint8_t *cb, uint8_t *cr, int32_t chromaStride);

// The motion search's sums of absolute differences, one per partition size.
uint32_t ZetH264Sad4x4(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetH264Sad8x4(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetH264Sad4x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetH264Sad8x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetH264Sad16x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetH264Sad8x16(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetH264Sad16x16(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
