// The inter mode decision of one P macroblock (skip, 16x16, 16x8, 8x16 or
// 8x8 with sub-partitions) from motion-search costs, the inherited decision of
// SVC enhancement layers, vector storing, and the two per-picture pre-passes.
// Costs are SAD plus lambda-weighted vector bits: the residual is not coded
// here, so the driver compares the returned cost with intra on the same scale.
#pragma once

#include <atomic>

#include "h264/ZetH264EncMotionSearch.h"

// Macroblock classes the driver gives the record's kind; below 100 intra.
enum ZetH264EncMbClass : uint16_t {
    ZET_H264_ENC_CLASS_INTER = 100,
    ZET_H264_ENC_CLASS_SKIP = 101,
};

// The record's mbType for a P macroblock (P-slice mb_type, 9 skip).
enum ZetH264EncPartitionType : uint8_t {
    ZET_H264_ENC_P16X16 = 0,
    ZET_H264_ENC_P16X8 = 1,
    ZET_H264_ENC_P8X16 = 2,
    ZET_H264_ENC_P8X8 = 3,
    ZET_H264_ENC_P8X8_REF0 = 4,
    ZET_H264_ENC_SKIP = 9,
};

// sub_mb_type per 8x8 block.
enum ZetH264EncSubPartition : uint8_t {
    ZET_H264_ENC_SUB_8X8 = 0,
    ZET_H264_ENC_SUB_8X4 = 1,
    ZET_H264_ENC_SUB_4X8 = 2,
    ZET_H264_ENC_SUB_4X4 = 3,
};

// Neighbour-motion flags: the neighbour's motion differs at the edge of an
// 8x8 block (left, right, above, below; first or second block of that edge).
enum ZetH264EncNeighbourMotion : uint32_t {
    ZET_H264_ENC_MOTION_LEFT_TOP = 0x01,
    ZET_H264_ENC_MOTION_LEFT_BOTTOM = 0x02,
    ZET_H264_ENC_MOTION_RIGHT_TOP = 0x04,
    ZET_H264_ENC_MOTION_RIGHT_BOTTOM = 0x08,
    ZET_H264_ENC_MOTION_ABOVE_LEFT = 0x10,
    ZET_H264_ENC_MOTION_ABOVE_RIGHT = 0x20,
    ZET_H264_ENC_MOTION_BELOW_LEFT = 0x40,
    ZET_H264_ENC_MOTION_BELOW_RIGHT = 0x80,
};

enum { ZET_H264_ENC_NEIGHBOUR_MOTION_THRESHOLD = 10 };

// The P decision of macroblock mbAddr (its record's QP set): writes the
// record's mbType, subMbType and refIdxL0 and the context's decided vectors;
// returns the inter cost. The context was prepared for the band.
uint32_t ZetH264EncodeDecideInterMode(const ZetH264EncLayerState *layer, ZetH264MeContext *context, uint32_t mbAddr);
// The enhancement-layer decision on a record holding the inherited type and
// vectors: re-searched 8x8 blocks where neighbour motion differs, else the
// inherited motion, refined when the base is a dyadic layer searching below
// whole samples. Sets the analysis record's unchanged flag.
uint32_t ZetH264EncodeDecideInheritedMode(const ZetH264EncLayerState *layer, ZetH264MeContext *context,
                                          uint32_t mbAddr);
// The flags of mbAddr from its own, its left and its upper neighbours' records.
uint32_t ZetH264EncodeNeighbourMotionFlags(const ZetH264EncLayerState *layer, uint32_t mbAddr);

// After the driver chose inter: the decided vectors, their differences to the
// predictors and the neighbour cache, into the record. Enhancement path: no
// clamping, and a partition whose motion-prediction flag is set is coded
// against its inherited vector.
void ZetH264EncodeStoreVectors(ZetH264MeContext *context, ZetH264MbData *record, ZetBool enhancement);
// The record's motion-compensated prediction (ZetH264MePredictMacroblock's
// samples); the zero vector on a reference inside the vector range, most
// static macroblocks, as a copy of the co-located samples.
void ZetH264EncodePredictMacroblock(ZetH264MeContext *context, const ZetH264MbData *record, uint8_t *luma,
                                    int32_t lumaStride, uint8_t *cb, uint8_t *cr, int32_t chromaStride);

// HME candidate step over macroblocks first..last: the pre-search vector of
// each non-static macroblock against the zero vector on `reference`.
void ZetH264EncodeHmePrepass(const ZetH264EncLayerState *layer, const ZetH264Picture *source,
                             const ZetH264Picture *reference, uint32_t first, uint32_t last);
// The inherited vectors' costs of an enhancement layer, over base macroblocks
// first..last (each maps to four with a dyadic base), stopping at the first
// one not below *progress (null: no limit). Returns the next one to evaluate.
uint32_t ZetH264EncodeInterLayerPreanalysis(const ZetH264EncLayerState *layer, ZetH264MeContext *context,
                                            uint32_t first, uint32_t last, const std::atomic<uint32_t> *progress);
