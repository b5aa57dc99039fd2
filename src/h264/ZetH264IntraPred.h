// Intra prediction (16x16, 4x4, 8x8 with reference filtering, 4:2:0 chroma)
// and the small block-order routines of reconstruction. Predictors read the
// neighbouring samples straight from the picture whatever the flags say: the
// flags (ZetH264Neighbour bits) only choose substitutes and DC forms, so a
// mode that needs an absent neighbour is the caller's fault.
#pragma once

#include "Os/ZetTypes.h"
#include "h264/ZetH264Bitstream.h"

struct ZetH264MbData;
struct ZetH264Picture;

// Prediction modes as coded.
enum ZetH264Intra16x16Mode : uint8_t {
    ZET_H264_I16_VERTICAL = 0,
    ZET_H264_I16_HORIZONTAL = 1,
    ZET_H264_I16_DC = 2,
    ZET_H264_I16_PLANE = 3,
};
enum ZetH264IntraNxNMode : uint8_t {
    ZET_H264_INXN_VERTICAL = 0,
    ZET_H264_INXN_HORIZONTAL = 1,
    ZET_H264_INXN_DC = 2,
    ZET_H264_INXN_DIAGONAL_DOWN_LEFT = 3,
    ZET_H264_INXN_DIAGONAL_DOWN_RIGHT = 4,
    ZET_H264_INXN_VERTICAL_RIGHT = 5,
    ZET_H264_INXN_HORIZONTAL_DOWN = 6,
    ZET_H264_INXN_VERTICAL_LEFT = 7,
    ZET_H264_INXN_HORIZONTAL_UP = 8,
};
enum ZetH264ChromaMode : uint8_t {
    ZET_H264_CHROMA_DC = 0,
    ZET_H264_CHROMA_HORIZONTAL = 1,
    ZET_H264_CHROMA_VERTICAL = 2,
    ZET_H264_CHROMA_PLANE = 3,
};

// Block origin and stride in the picture, destination and its stride, flags,
// mode -> 0, or 32 for an unknown mode. 16x16 and chroma destinations are
// contiguous (stride 16 and 8).
ZetH264CodecStatus ZetH264PredictIntra16x16(const uint8_t *origin, int32_t stride, uint8_t *dst, int32_t dstStride,
                                            uint32_t flags, uint32_t mode);
ZetH264CodecStatus ZetH264PredictIntra4x4(const uint8_t *origin, int32_t stride, uint8_t *dst, int32_t dstStride,
                                          uint32_t flags, uint32_t mode);
// The edge line of a 4x4 block, read once for several of its predictions: left
// samples bottom to top, the corner, eight top samples (the fourth repeated
// without top-right) and the last again; 128 where the flags have no neighbour.
typedef struct ZetH264Intra4x4Edge {
    uint8_t s[14];
} ZetH264Intra4x4Edge;
void ZetH264Intra4x4EdgeLoad(ZetH264Intra4x4Edge *edge, const uint8_t *origin, int32_t stride, uint32_t flags);
// ZetH264PredictIntra4x4 from a loaded edge, with the flags it was loaded with.
ZetH264CodecStatus ZetH264PredictIntra4x4FromEdge(const ZetH264Intra4x4Edge *edge, uint8_t *dst, int32_t dstStride,
                                                  uint32_t flags, uint32_t mode);
ZetH264CodecStatus ZetH264PredictIntra8x8(const uint8_t *origin, int32_t stride, uint8_t *dst, int32_t dstStride,
                                          uint32_t flags, uint32_t mode);
ZetH264CodecStatus ZetH264PredictChroma(const uint8_t *origin, int32_t stride, uint8_t *dst, int32_t dstStride,
                                        uint32_t flags, uint32_t mode);
// Plane prediction's terms of a size x size block (16 luma with factor 5, 8
// chroma with 34): the value at (x, y) is Clip1((a + b (x - size / 2 + 1) +
// c (y - size / 2 + 1) + 16) >> 5).
typedef struct ZetH264PlaneTerms {
    int32_t a, b, c;
} ZetH264PlaneTerms;
ZetH264PlaneTerms ZetH264PlanePredictionTerms(const uint8_t *origin, int32_t stride, int32_t size, int32_t factor);

// Reference filtering of Intra 8x8; each pointer is at the top-left sample.
void ZetH264FilterTopSamples8x8(uint32_t flags, uint8_t out[16], const uint8_t *topLeft);
void ZetH264FilterLeftSamples8x8(int32_t stride, uint8_t out[8], const uint8_t *topLeft, uint32_t flags);
uint8_t ZetH264FilterCornerSample8x8(const uint8_t *topLeft, int32_t stride);

// The first coefficient of the four 4x4 blocks (16 values each) of an 8x8
// chroma block, raster order; stride counts blocks.
void ZetH264GatherChromaDc(int16_t dc[4], const int16_t *coefficients, int32_t blockStride);
// Copies luma and both chroma blocks of every record of kind 10 or below.
void ZetH264CopyIntraMbs(struct ZetH264Picture *destination, const struct ZetH264Picture *source,
                         const struct ZetH264MbData *records, uint32_t count);
// Raster order <-> 4x4 block order of 16 block bytes (its own inverse);
// nothing is written when apply is clear.
uint8_t *ZetH264RasterToBlockOrder(uint8_t destination[16], const uint8_t source[16], ZetBool apply);
// Each 8x8 quadrant's four bytes become their OR; the source is raster order,
// the destination block order when toBlockOrder, else raster order.
void ZetH264MergeNonzero8x8(uint8_t destination[16], const uint8_t source[16], ZetBool toBlockOrder);
