// Hierarchical coarse motion pre-search: a pyramid of half-size pictures and
// per-level fields of 4x4-sample blocks, a sparse grid searched at the coarsest
// level used, the rest filled from grid neighbours, and four vectors per
// macroblock handed to the macroblock records as the motion search's start.
// A band reads neighbour vectors only from its own blocks, so results do not
// depend on the band count.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"
#include "h264/ZetH264EncLayerState.h"
#include "h264/ZetH264Picture.h"

// One picture of the pyramid; the first is half the layer's size.
typedef struct ZetH264CoarsePicture {
    ZetH264Picture *picture;
    struct ZetH264CoarsePicture *finer;
    struct ZetH264CoarsePicture *coarser;
    ZetAllocator *allocator;
} ZetH264CoarsePicture;

typedef struct ZetH264CoarseMotionLevel {
    uint32_t width; // blocks per row and column
    uint32_t height;
    uint32_t stepX; // grid steps (1 but at the last level)
    uint32_t stepY;
    int32_t rangeX; // window range in samples of the level (0 but at the last level)
    int32_t rangeY;
    ZetH264MotionVector *vectors; // samples of the level
    uint8_t *isStatic;
    uint8_t *grid;
    uint32_t count;
    uint32_t capacity; // blocks the arrays hold
    ZetAllocator *allocator;
    uint32_t qp;
    uint32_t lambdaMode;
    uint32_t lambda;
    uint32_t levelIndex;
    uint32_t scale; // 2 at level 0, doubling per level
    struct ZetH264CoarseMotionLevel *finer;
    struct ZetH264CoarseMotionLevel *coarser;
} ZetH264CoarseMotionLevel;

typedef struct ZetH264CoarseLimits {
    int32_t minX, maxX, minY, maxY;
} ZetH264CoarseLimits;

// `count` pictures, the first half of width x height; null when an allocation fails.
ZetH264CoarsePicture *ZetH264CoarsePicturesConstruct(uint32_t count, uint32_t width, uint32_t height,
                                                     ZetAllocator *allocator);
// Any picture of the chain; frees the whole chain. Null is ignored.
void ZetH264CoarsePicturesDestruct(ZetH264CoarsePicture *any);

// The layer's width and height in samples; 0, or 3 when out of memory (all levels freed).
uint32_t ZetH264CoarseMotionConstruct(ZetH264CoarseMotionLevel *level0, uint32_t width, uint32_t height,
                                      uint32_t sparseX, uint32_t sparseY, int32_t rangeX, int32_t rangeY,
                                      uint32_t levelCount, ZetAllocator *allocator);
// Re-fits the chain for the next picture and rebuilds the grids; 0 or 3.
uint32_t ZetH264CoarseMotionUpdate(ZetH264CoarseMotionLevel *level0, uint32_t width, uint32_t height,
                                   uint32_t sparseX, uint32_t sparseY, int32_t rangeX, int32_t rangeY,
                                   uint32_t levelCount, ZetAllocator *allocator);
void ZetH264CoarseMotionDestruct(ZetH264CoarseMotionLevel *level0);
// Lambda mode = kind & 3 (kind 1 read as 3), QP = qpByMode[mode], λ from the
// motion lambda table; copied into every level.
void ZetH264CoarseMotionSetLambda(ZetH264CoarseMotionLevel *level0, const uint32_t qpByMode[4], uint32_t kind);
// Marks the blocks covering background macroblocks (bits 0..2 of the static
// flags) of macroblocks first..last static at levels 0 and 1.
void ZetH264CoarseMotionMarkStatic(ZetH264CoarseMotionLevel *level0, const ZetH264EncLayerState *layer,
                                   uint32_t first, uint32_t last);

// The pictures of the searched level: the current one and the reference's.
typedef struct ZetH264CoarsePlanes {
    const ZetH264Picture *current;
    const ZetH264Picture *reference;
} ZetH264CoarsePlanes;

// Sparse search of the blocks of macroblocks first..last at `level` (0 or 1).
void ZetH264CoarseMotionSearch(ZetH264CoarseMotionLevel *level, const ZetH264CoarsePlanes *planes,
                               const ZetH264EncLayerState *layer, uint32_t first, uint32_t last);
// Fill-in, projection to level 0 and hand-over to the records, for a band
// whose search all bands have finished.
void ZetH264CoarseMotionRefine(ZetH264CoarseMotionLevel *level, const ZetH264CoarsePlanes *planes,
                               ZetH264EncLayerState *layer, uint32_t first, uint32_t last);

// Internal, exposed for tests.
ZetH264CoarseLimits ZetH264CoarseMotionSetLimits(const ZetH264CoarseMotionLevel *level, uint32_t col, uint32_t row);
// SAD of the 4x4 block at (col, row) displaced by v.
uint32_t ZetH264CoarseMotionSad(const ZetH264CoarsePlanes *planes, uint32_t col, uint32_t row, ZetH264MotionVector v);
