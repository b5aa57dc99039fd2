// Motion-vector prediction for P macroblocks (list 0) and the P_Skip vector,
// computed from two caches of the current macroblock's neighbourhood that a
// loader fills before each macroblock. Motion cache: 5 rows of 6 vectors,
// entry 6 x row + column (row 0 the top neighbours, column 0 the left; the
// current block (x, y) is entry 6 (y + 1) + x + 1). Reference cache: 3 rows of
// 4 at 8x8 granularity: 0..255 an index, -1 an intra neighbour, -2 none.
#pragma once

#include <cstring>

#include "h264/ZetH264MbData.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

enum { ZET_H264_MV_CACHE_SIZE = 30, ZET_H264_REF_CACHE_SIZE = 12 };
enum { ZET_H264_REF_INTRA = -1, ZET_H264_REF_UNAVAILABLE = -2 };

// Partition shapes of ZetH264PredictMotionVector (other values: no directional rule).
enum ZetH264PartitionKind : int32_t {
    ZET_H264_PARTITION_OTHER = 0,
    ZET_H264_PARTITION_16X8 = 1,
    ZET_H264_PARTITION_8X16 = 2,
};

// Width classes: 4-sample-wide, 8-sample-wide and 16-sample-wide partitions.
enum ZetH264WidthClass : uint32_t {
    ZET_H264_WIDTH_4 = 0,
    ZET_H264_WIDTH_8 = 1,
    ZET_H264_WIDTH_16 = 3,
};

// The sixteen block vectors of a macroblock set to one vector (P_Skip, 16x16
// partitions): four 16-byte stores instead of sixteen 4-byte ones.
inline void ZetH264MvFillMacroblock(ZetH264MotionVector mv[16], ZetH264MotionVector v) {
    static_assert(sizeof(ZetH264MotionVector) == 4);
    uint32_t word;
    memcpy(&word, &v, sizeof word);
#if defined(__SSE2__)
    const __m128i four = _mm_set1_epi32((int32_t)word);
    for (uint32_t k = 0; k < 16; k += 4)
        _mm_storeu_si128((__m128i *)(mv + k), four);
#else
    for (uint32_t k = 0; k < 16; ++k)
        memcpy(mv + k, &word, sizeof word);
#endif
}

// record points into the layer's record array (its neighbours are read).
void ZetH264LoadNeighbourMotion(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                int16_t refCache[ZET_H264_REF_CACHE_SIZE]);
// The same into two pairs of caches: a copy taken from the first right after
// it is filled would wait on its many small stores.
void ZetH264LoadNeighbourMotionTwice(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                     ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                     int16_t refCache[ZET_H264_REF_CACHE_SIZE],
                                     ZetH264MotionVector keptMvCache[ZET_H264_MV_CACHE_SIZE],
                                     int16_t keptRefCache[ZET_H264_REF_CACHE_SIZE]);
// Only the entries a skipped macroblock's prediction reads (ZetH264PredictSkipMotionVector):
// A, B, C and D of luma block 0 as a 16x16 partition sees them.
void ZetH264LoadSkipNeighbourMotion(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                    ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                    int16_t refCache[ZET_H264_REF_CACHE_SIZE]);
// The same, then the mvd and reference-context caches and the CABAC increments of the context.
void ZetH264LoadNeighbourMotionCabac(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                     ZetH264SliceCtx *context);
// The second half alone, after ZetH264LoadNeighbourMotion into the context's caches.
void ZetH264LoadNeighbourCabacContexts(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow,
                                       ZetH264SliceCtx *context);
// ctxIdxInc of mb_skip_flag alone (the increments' mbSkip), for the skip decision
// before the other increments are worth loading.
uint32_t ZetH264CabacSkipIncrement(const ZetH264MbData *record, uint8_t neighbourByte, uint32_t mbsPerRow);
void ZetH264PredictMotionVectorMedian(const ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                      const int16_t refCache[ZET_H264_REF_CACHE_SIZE], int32_t refIdx,
                                      ZetH264MotionVector *out);
// Both the skipped macroblock's vector and the 16x16 median on reference 0,
// which it shares.
void ZetH264PredictSkipAndMedianMotionVector(const ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                             const int16_t refCache[ZET_H264_REF_CACHE_SIZE], uint8_t neighbourByte,
                                             ZetH264MotionVector *skip, ZetH264MotionVector *median);
// The partition is named by its first 4x4 block: quadrant 0..3, sub-block 0..3.
void ZetH264PredictMotionVector(const ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                const int16_t refCache[ZET_H264_REF_CACHE_SIZE], int32_t kind, int32_t refIdx,
                                uint32_t quadrant, uint32_t subBlock, uint32_t widthClass, ZetH264MotionVector *out);
void ZetH264PredictSkipMotionVector(const ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE],
                                    const int16_t refCache[ZET_H264_REF_CACHE_SIZE], uint8_t neighbourByte,
                                    ZetH264MotionVector *out);

// Cache helpers shared by the parsers: the motion entry of block (x, y), the
// reference entry of a motion entry, and writing a partition's vector and
// reference into the caches.
inline uint32_t ZetH264MvCacheEntry(uint32_t x, uint32_t y) { return 6 * (y + 1) + x + 1; }
inline uint32_t ZetH264RefCacheEntry(uint32_t mvEntry) {
    const uint32_t row = mvEntry / 6, column = mvEntry % 6;
    return 4 * ((row + 1) / 2) + (column + 1) / 2;
}
void ZetH264MvCacheFill(ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE], uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height, ZetH264MotionVector mv);
