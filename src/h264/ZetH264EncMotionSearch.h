// Luma motion search of one coding band: start vectors, diamond or full
// integer search, half/quarter-sample refinement on the reference's four
// half-sample planes, and the prediction of a decided macroblock. Every read
// of a reference is taken at the vector the codec core's motion compensation
// limits it to, so no search or prediction leaves the padded picture.
#pragma once

#include "Os/ZetTypes.h"
#include "h264/ZetH264EncLayerState.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264MvPred.h"

// Partition shapes; they index the SAD entries and the size table.
enum ZetH264MeShape : uint32_t {
    ZET_H264_ME_16X16 = 0,
    ZET_H264_ME_16X8 = 1,
    ZET_H264_ME_8X16 = 2,
    ZET_H264_ME_8X8 = 3,
    ZET_H264_ME_8X4 = 4,
    ZET_H264_ME_4X8 = 5,
    ZET_H264_ME_4X4 = 6,
    ZET_H264_ME_SHAPES = 7,
};

enum { ZET_H264_ME_MAX_CANDIDATES = 10 };

// One partition of a decided mode: offset in the macroblock (samples), shape,
// the 8x8 block whose reference it takes, and the luma4x4BlkIdx of its first block.
typedef struct ZetH264MePartition {
    int32_t x, y;
    uint32_t shape;
    uint32_t quadrant;
    uint32_t block;
} ZetH264MePartition;

struct ZetH264MeContext;

// The partition sums (ZetH264EncSadQuadrantsKernel's eight) of the points
// a macroblock's 16x16 diamond search scored around its start: the large
// diamond (first) and the small cross (cross) in their testing orders.
// first holds for firstStamp, cross for crossStamp.
typedef struct ZetH264MeNeighbourhood {
    uint16_t first[8][8];
    uint16_t cross[4][8];
    ZetH264MotionVector centre; // quarter samples
    uint32_t firstStamp;
    uint32_t crossStamp;
} ZetH264MeNeighbourhood;

typedef uint32_t (*ZetH264MeSadKernel)(const uint8_t *source, int32_t sourcePitch, const uint8_t *reference,
                                       int32_t referencePitch);
// (context, predicted vector, out vector in whole samples, shape, lambda, start
// point in whole samples, bound = the start's cost, window offsets) -> cost.
typedef uint32_t (*ZetH264MeIntegerSearch)(struct ZetH264MeContext *context, ZetH264MotionVector predicted,
                                           ZetH264MotionVector *out, uint32_t shape, uint32_t lambda,
                                           ZetH264MotionVector start, uint32_t bound, int32_t xmin, int32_t xmax,
                                           int32_t ymin, int32_t ymax);
// (context, integer vector in quarter samples, out vector, bound, predictor, shape, lambda) -> cost.
typedef uint32_t (*ZetH264MeRefinement)(struct ZetH264MeContext *context, ZetH264MotionVector vector,
                                        ZetH264MotionVector *out, uint32_t bound, ZetH264MotionVector predicted,
                                        uint32_t shape, uint32_t lambda);
// (context, in-out vector, bound, shape, lambda) -> cost.
typedef uint32_t (*ZetH264MeBaseRefinement)(struct ZetH264MeContext *context, ZetH264MotionVector *vector,
                                            uint32_t bound, uint32_t shape, uint32_t lambda);

// Integer search windows, offsets from the start point in whole samples.
typedef struct ZetH264MeWindow {
    int32_t xmin, xmax, ymin, ymax;
} ZetH264MeWindow;

// One band's search workspace. The decision of ZetH264EncInterDecision.h
// drives it one macroblock at a time; vectors are in quarter samples unless a
// field says otherwise.
typedef struct ZetH264MeContext {
    // Function table, filled by ZetH264MeSetSearchFunctions; tests may wrap entries.
    ZetH264MeSadKernel sad[ZET_H264_ME_SHAPES];
    // Four candidates at once where each reads a plane directly; same sums as sad.
    ZetH264EncSadX4Kernel sadX4[ZET_H264_ME_SHAPES];
    // Four quarter-sample candidates at once from their two half-sample planes each.
    ZetH264EncSadAverageX4Kernel sadAverageX4[ZET_H264_ME_SHAPES];
    // The cheapest of up to eight scored candidates; null or the portable
    // routine leave the choice to the search's own loop.
    ZetH264EncCheapestKernel cheapest;
    // Up to eight integer-plane candidates' SADs and the cheapest's choice in
    // one call; the whole-sample steps and the refinements take it.
    ZetH264EncSadCheapestKernel sadCheapest[ZET_H264_ME_SHAPES];
    // The same for quarter-sample candidates, averaged from their two planes.
    ZetH264EncSadAverageCheapestKernel sadAverageCheapest[ZET_H264_ME_SHAPES];
    // The 16x16 scored kernel with each candidate's partition sums; taken
    // where the table's own scored kernels are in place (not wrapped ones).
    ZetH264EncSadQuadrantsKernel sadQuadrants;
    ZetH264MeIntegerSearch integerSearch;
    ZetH264MeRefinement refine;
    ZetH264MeBaseRefinement baseRefine;
    // Settings copied from the layer by ZetH264MeContextPrepare.
    int32_t searchRangeX; // whole samples
    int32_t searchRangeY;
    uint32_t iterations; // of the diamond
    ZetBool halfSample;
    ZetBool quarterSample;
    // The source picture (luma and chroma at the macroblock) and the block.
    const ZetH264Picture *sourcePicture;
    const uint8_t *sourceMb;
    const uint8_t *sourceCb;
    const uint8_t *sourceCr;
    const uint8_t *source; // the partition being searched
    int32_t sourcePitch;
    // List 0 of the picture being coded (ZetH264MeSetReferenceList).
    ZetH264Picture *const *refList;
    uint32_t refCount;
    // Planes at the partition: integer, horizontal, vertical and centre half samples.
    const uint8_t *planes[4];
    int32_t refPitch;
    // The reference of planes when its half-sample tiles are built on first
    // read (every read of planes 1 to 3 ensures its tiles), else null.
    const ZetH264Picture *lazyHalf;
    // The last rectangle of built tiles ensured on halfReadyPicture (x0, y0,
    // x1, y1 in samples), so reads inside it skip the tile states; cleared
    // for every macroblock.
    const ZetH264Picture *halfReadyPicture;
    int32_t halfReady[4];
    int32_t blockX; // the partition's offset inside the macroblock, samples
    int32_t blockY;
    // The current macroblock: position, neighbours, clamp range, full-search limits.
    uint32_t mbAddr;
    uint32_t mbX;
    uint32_t mbY;
    uint8_t neighbourByte;
    ZetH264MvRange rangeX;
    ZetH264MvRange rangeY;
    ZetH264MvRange windowX; // whole samples
    ZetH264MvRange windowY;
    // Whole-sample start candidates.
    ZetH264MotionVector candidates[ZET_H264_ME_MAX_CANDIDATES];
    uint32_t candidateCount;
    // Vector prediction cache of the macroblock (ZetH264MvPred.h layout).
    ZetH264MotionVector mvCache[ZET_H264_MV_CACHE_SIZE];
    int16_t refCache[ZET_H264_REF_CACHE_SIZE];
    // The caches as the macroblock's neighbours left them, for the decision's reloads.
    ZetH264MotionVector neighbourMvCache[ZET_H264_MV_CACHE_SIZE];
    int16_t neighbourRefCache[ZET_H264_REF_CACHE_SIZE];
    // Predictors: skip, 16x16 median, and per tried partition.
    ZetH264MotionVector predSkip;
    ZetH264MotionVector pred16x16;
    ZetH264MotionVector neighbourPred16x16; // the 16x16 predictor on reference 0 as set with the macroblock
    ZetH264MotionVector pred16x8[2];
    ZetH264MotionVector pred8x16[2];
    ZetH264MotionVector pred8x8[4];
    ZetH264MotionVector pred4x4[4][4]; // by 8x8 block, then sub-block
    ZetH264MotionVector pred8x4[4][2];
    ZetH264MotionVector pred4x8[4][2];
    // Results and their search costs (SAD plus vector bits).
    ZetH264MotionVector mv16x16;
    ZetH264MotionVector mv16x8[2];
    ZetH264MotionVector mv8x16[2];
    ZetH264MotionVector mv8x8[4];
    ZetH264MotionVector mv4x4[4][4];
    ZetH264MotionVector mv8x4[4][2];
    ZetH264MotionVector mv4x8[4][2];
    uint32_t cost16x16;
    uint32_t cost16x8[2];
    uint32_t cost8x16[2];
    uint32_t cost8x8[4];
    uint32_t cost4x4[4][4];
    uint32_t cost8x4[4][2];
    uint32_t cost4x8[4][2];
    uint8_t refIdx[4]; // per 8x8 block of the decided mode
    uint8_t ref16x16;  // reference of the 16x16 result (1 only for the background zero vector)
    ZetH264MeWindow window8x8; // of the last 8x8 block, reused by 16x8 and 8x16
    // The decided vectors by 4x4 block, and an enhancement macroblock's
    // inherited ones from before its decision.
    ZetH264MotionVector decided[16];
    ZetH264MotionVector inherited[16];
    // Band state: a re-search moved a vector away from the inherited one.
    ZetBool motionChanged;
    // The 16x16 diamond's neighbourhood of its start on the integer plane
    // whose macroblock origin is quadrantPlane, for the 8x8, 16x8 and 8x16
    // diamonds of that plane from the same start. Only points that no read
    // limits; quadrantStamp changes with the macroblock and the plane, so
    // older records never match.
    ZetH264MeNeighbourhood neighbourhood;
    uint32_t quadrantStamp;
    const uint8_t *quadrantPlane;
    uint8_t scratch[256]; // quarter-sample interpolation of one candidate, pitch 16
} ZetH264MeContext;

// Motion lambda and skip threshold by QP (clamped to 0..51).
uint32_t ZetH264EncMotionLambda(uint32_t qp);
uint32_t ZetH264EncSkipThreshold(uint32_t qp);
// Length of the se(v) code of d: 2 floor(log2(codeNum + 1)) + 1.
inline uint32_t ZetH264MeVectorBits(int32_t d) {
    const uint32_t codeNum = d > 0 ? 2u * (uint32_t)d - 1u : 2u * (0u - (uint32_t)d);
    return 2u * (31u - (uint32_t)__builtin_clz(codeNum + 1u)) + 1u;
}
// costs[i] = sads[i] + lambda x the vector bits of v[i] against p, for n
// candidates; the bits of differences below 4096 come from a table.
void ZetH264MeCandidateCosts(const ZetH264MotionVector *v, const uint32_t *sads, uint32_t n, ZetH264MotionVector p,
                             uint32_t lambda, uint32_t *costs);
// Width and height of a shape.
int32_t ZetH264MeShapeWidth(uint32_t shape);
int32_t ZetH264MeShapeHeight(uint32_t shape);

// Diamond search and pattern refinement for methods 1 and 2, full search and
// grid refinement for method 0; the base-vector refinement is always the descent.
void ZetH264MeSetSearchFunctions(ZetH264MeContext *context, uint32_t meMethod);
// Once per band: function table and settings from layer->motion, the source picture.
void ZetH264MeContextPrepare(ZetH264MeContext *context, const ZetH264EncLayerState *layer,
                             const ZetH264Picture *source);
// The layer's list 0, or that of the quality layer of the same size above it.
void ZetH264MeSetReferenceList(ZetH264MeContext *context, const ZetH264EncLayerState *layer);
// Per macroblock: position, neighbour byte, limits and the prediction cache.
void ZetH264MeSetMacroblock(ZetH264MeContext *context, const ZetH264EncLayerState *layer, uint32_t mbAddr);
// Planes of reference refIdx at the partition offset (x, y); false without that reference.
ZetBool ZetH264MeSetReference(ZetH264MeContext *context, uint32_t refIdx, int32_t x, int32_t y);
// The source block at the partition offset (x, y) of the macroblock.
void ZetH264MeSetSource(ZetH264MeContext *context, int32_t x, int32_t y);

// Appends a candidate (quarter samples) as a clamped whole-sample vector
// unless it is (0, 0), the predictor, or already listed.
void ZetH264MeAddCandidate(ZetH264MeContext *context, const ZetH264EncLayerState *layer, ZetH264MotionVector predicted,
                           ZetH264MotionVector candidate, uint32_t mbX, uint32_t mbY);
// The start point: zero vector, rounded predictor, the list. tryNegative tries
// the predictor whenever a component read as unsigned exceeds 3.
uint32_t ZetH264MeEvaluateCandidates(ZetH264MeContext *context, ZetH264MotionVector predicted,
                                     ZetH264MotionVector *start, uint32_t shape, uint32_t lambda,
                                     ZetBool tryNegative);
// The start point of the "hme RC" methods from the analysis record, then as above.
uint32_t ZetH264MeEvaluateHmeCandidate(ZetH264MeContext *context, const ZetH264EncMbAnalysis *analysis,
                                       ZetH264MotionVector predicted, ZetH264MotionVector *start, uint32_t lambda);
// The window of the partition at (x, y) of the given size around start.
ZetH264MeWindow ZetH264MeSearchWindow(const ZetH264MeContext *context, ZetH264MotionVector start, int32_t x, int32_t y,
                                      int32_t width, int32_t height);

uint32_t ZetH264MeDiamondSearch(ZetH264MeContext *context, ZetH264MotionVector predicted, ZetH264MotionVector *out,
                                uint32_t shape, uint32_t lambda, ZetH264MotionVector start, uint32_t bound,
                                int32_t xmin, int32_t xmax, int32_t ymin, int32_t ymax);
uint32_t ZetH264MeFullSearch(ZetH264MeContext *context, ZetH264MotionVector predicted, ZetH264MotionVector *out,
                             uint32_t shape, uint32_t lambda, ZetH264MotionVector start, uint32_t bound, int32_t xmin,
                             int32_t xmax, int32_t ymin, int32_t ymax);
uint32_t ZetH264MeSubpelPatternRefine(ZetH264MeContext *context, ZetH264MotionVector vector,
                                      ZetH264MotionVector *out, uint32_t bound, ZetH264MotionVector predicted,
                                      uint32_t shape, uint32_t lambda);
uint32_t ZetH264MeSubpelGridRefine(ZetH264MeContext *context, ZetH264MotionVector vector, ZetH264MotionVector *out,
                                   uint32_t bound, ZetH264MotionVector predicted, uint32_t shape, uint32_t lambda);
// At most 8 quarter-sample steps; vector bits are counted against the start vector.
uint32_t ZetH264MeQuarterPelDescent(ZetH264MeContext *context, ZetH264MotionVector *vector, uint32_t bound,
                                    uint32_t shape, uint32_t lambda);

// SAD of the partition at the vector (quarter positions interpolated).
uint32_t ZetH264MeSadAt(ZetH264MeContext *context, ZetH264MotionVector vector, uint32_t shape);
// The 16x16 luma at vector (quarter samples, limited as the reads are) from the
// set reference into dst (pitch 16), as the macroblock's prediction takes it.
void ZetH264MeFetchLuma16x16(ZetH264MeContext *context, ZetH264MotionVector vector, uint8_t *dst);
// SAD at the half-sample position that holds the vector, no vector bits.
uint32_t ZetH264MeSadAtVector(ZetH264MeContext *context, ZetH264MotionVector vector, uint32_t shape);
// SAD plus lambda x the vector bits against the predictor.
uint32_t ZetH264MeCost(ZetH264MeContext *context, ZetH264MotionVector vector, ZetH264MotionVector predicted,
                       uint32_t shape, uint32_t lambda);

// The partitions of mbType (0..4, 9 skip) with sub_mb_types, in decoding
// order; 0 for a type without motion.
uint32_t ZetH264MePartitions(uint8_t mbType, const uint8_t subMbType[4], ZetH264MePartition out[16]);

// Luma prediction of one partition from the four planes at its position;
// the half-sample planes must be built there (not lazily).
void ZetH264MePredictLuma(const uint8_t *const planes[4], int32_t pitch, ZetH264MotionVector vector,
                          uint8_t *destination, int32_t destinationPitch, uint32_t shape);
// Fetches the next cache line of each reference row a macroblock at these
// offsets (its luma and chroma, in samples from the planes' origins) reads,
// once per line, for the macroblocks to its right: their rows are more
// streams than the hardware prefetcher follows.
void ZetH264MePredictPrefetchRight(const ZetH264Picture *reference, ptrdiff_t lumaAt, ptrdiff_t chromaAt);
// Luma and chroma prediction of the macroblock's decided mode (record's
// mbType, subMbType, refIdxL0 and mv, as stored); false for a type without
// motion or a missing reference.
ZetBool ZetH264MePredictMacroblock(ZetH264MeContext *context, const ZetH264MbData *record, uint8_t *luma,
                                   int32_t lumaPitch, uint8_t *cb, uint8_t *cr, int32_t chromaPitch);
