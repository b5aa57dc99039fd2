// Inter mode decision: the P decision's steps (early decision, skip cost,
// partition searches, merging, refinement of the winner, finishing), the
// inherited decision of enhancement layers, vector storing and the two
// pre-passes. The context's prediction cache always holds the vectors of the
// partitions decided so far, so each predictor sees the earlier partitions.
#include "h264/ZetH264EncInterDecision.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "h264/ZetH264MotionComp.h"
#include "video/ZetVideoKernelTable.h"

namespace {

// Chooses the split, references and vectors of inter macroblocks and turns them into coded vector
// differences. The steps of a P decision share one running state and talk through the context:
// slots keep each partition's vector, cost and predictor, the caches feed the predictors, and
// decided receives the result. Enhancement layers start from vectors already in the record and
// either evaluate them or search around them. ZetH264EncodeStoreVectors must follow while the
// context still holds the same macroblock, because it reads decided, predSkip, inherited and the
// neighbour caches.
inline ZetH264MotionVector H264EncInterDecisionMv(int32_t x, int32_t y) { return {(int16_t)x, (int16_t)y}; }
inline bool Same(ZetH264MotionVector a, ZetH264MotionVector b) { return a.x == b.x && a.y == b.y; }
// Estimated bits for coding v against predictor p; multiplied by lambda this is the rate part of a
// cost.
inline uint32_t H264EncInterDecisionBits(ZetH264MotionVector v, ZetH264MotionVector p) {
    return ZetH264MeVectorBits(v.x - p.x) + ZetH264MeVectorBits(v.y - p.y);
}
// luma4x4BlkIdx of the 4x4 block at (column, row) of a macroblock.
inline uint32_t H264EncInterDecisionBlockIndex(uint32_t column, uint32_t row) {
    // The 8x8 quadrant gives the multiple of four and the place inside it the rest: column 3, row
    // 2 is 4 * 3 + 0 + 1 = 13.
    return 4 * (2 * (row / 2) + column / 2) + 2 * (row % 2) + column % 2;
}
// Merging partitions takes estimated bits off a cost; a difference below 0 would otherwise wrap to
// a huge unsigned cost.
inline uint32_t NonNegative(int64_t v) { return v < 0 ? 0u : (uint32_t)v; }

// All three low flag bits have to be set; a macroblock with two of them takes the normal path.
bool IsStatic(const ZetH264EncMbAnalysis *a) { return (a->flags & 7) == 7; }

// Width and height of each shape in 4x4 blocks.
constexpr uint8_t kShapeBlocks[ZET_H264_ME_SHAPES][2] = {{4, 4}, {4, 2}, {2, 4}, {2, 2}, {2, 1}, {1, 2}, {1, 1}};

// The vector prediction routine's description of a partition.
struct PredictorShape {
    int32_t kind;
    uint32_t subBlock;
    uint32_t widthClass;
};
// Only 16x8 and 8x16 get their own kind, as the standard gives them directional predictors; the
// other shapes, 16x16 included, share the general one.
PredictorShape DescribePartition(const ZetH264MePartition &p) {
    const int32_t kind = p.shape == ZET_H264_ME_16X8   ? ZET_H264_PARTITION_16X8
                         : p.shape == ZET_H264_ME_8X16 ? ZET_H264_PARTITION_8X16
                                                       : ZET_H264_PARTITION_OTHER;
    const uint32_t width = kShapeBlocks[p.shape][0];
    const uint32_t widthClass = width == 4 ? ZET_H264_WIDTH_16 : width == 2 ? ZET_H264_WIDTH_8 : ZET_H264_WIDTH_4;
    // block counts through the whole macroblock, while the routine takes the position inside the
    // quadrant: block 13 in quadrant 3 becomes 1.
    return {kind, p.block - 4 * p.quadrant, widthClass};
}

// Reads whatever the caches hold now, so the partitions before p must have been written with
// FillCache, and the vectors of a rejected split replaced, before this is called.
ZetH264MotionVector Predict(const ZetH264MeContext *c, const ZetH264MePartition &p, uint32_t ref) {
    const PredictorShape d = DescribePartition(p);
    ZetH264MotionVector out;
    ZetH264PredictMotionVector(c->mvCache, c->refCache, d.kind, (int32_t)ref, p.quadrant, d.subBlock, d.widthClass,
                               &out);
    return out;
}

// The predictor of the first partition after ReloadCache: a 16x16 one on
// reference 0 is the one ZetH264MeSetMacroblock took from the same caches.
ZetH264MotionVector PredictFirst(const ZetH264MeContext *c, const ZetH264MePartition &p, uint32_t ref) {
    return p.shape == ZET_H264_ME_16X16 && ref == 0 ? c->neighbourPred16x16 : Predict(c, p, ref);
}

// The cache entries of a w x h block partition at block (x, y), and the
// reference entries of the 8x8 blocks it touches (ZetH264RefCacheEntry).
template <uint32_t w, uint32_t h>
void FillBlocks(ZetH264MeContext *c, uint32_t x, uint32_t y, ZetH264MotionVector v, uint8_t ref) {
#pragma GCC unroll 4
    for (uint32_t j = 0; j < h; ++j)
#pragma GCC unroll 4
        for (uint32_t i = 0; i < w; ++i)
            c->mvCache[ZetH264MvCacheEntry(x + i, y + j)] = v;
    // The 8x8 blocks touched: (h + 1) / 2 rows and (w + 1) / 2 columns of them
    // from (x / 2, y / 2), the partitions being aligned to their size.
#pragma GCC unroll 2
    for (uint32_t j = 0; j < (h + 1) / 2; ++j)
#pragma GCC unroll 2
        for (uint32_t i = 0; i < (w + 1) / 2; ++i)
            c->refCache[4 * (y / 2 + j + 1) + x / 2 + i + 1] = ref;
}

void FillCache(ZetH264MeContext *c, const ZetH264MePartition &p, ZetH264MotionVector v, uint8_t ref) {
    const uint32_t x = (uint32_t)p.x / 4, y = (uint32_t)p.y / 4;
    // References are kept per 8x8 block, so a shape below 8x8 writes the entry of its whole block:
    // for 8x4 the row count is (1 + 1) / 2 = 1.
    switch (p.shape) {
    case ZET_H264_ME_16X16: FillBlocks<4, 4>(c, x, y, v, ref); break;
    case ZET_H264_ME_16X8: FillBlocks<4, 2>(c, x, y, v, ref); break;
    case ZET_H264_ME_8X16: FillBlocks<2, 4>(c, x, y, v, ref); break;
    case ZET_H264_ME_8X8: FillBlocks<2, 2>(c, x, y, v, ref); break;
    case ZET_H264_ME_8X4: FillBlocks<2, 1>(c, x, y, v, ref); break;
    case ZET_H264_ME_4X8: FillBlocks<1, 2>(c, x, y, v, ref); break;
    default: FillBlocks<1, 1>(c, x, y, v, ref); break;
    }
}

// The sixteen block vectors of a macroblock set to v.
void FillVectors(ZetH264MotionVector *out, ZetH264MotionVector v) {
#pragma GCC unroll 16
    for (uint32_t b = 0; b < 16; ++b)
        out[b] = v;
}

// n consecutive blocks from the first.
template <uint32_t n, typename F> void BlockRun(uint32_t first, F &f) {
#pragma GCC unroll 16
    for (uint32_t i = 0; i < n; ++i)
        f(first + i);
}

// Every 4x4 block the partition covers, by luma4x4BlkIdx from its first
// block: runs of consecutive indices, or for 4x8 the block and the one below.
template <typename F> void ForEachBlock(const ZetH264MePartition &p, F f) {
    const uint32_t b = p.block;
    switch (p.shape) {
    case ZET_H264_ME_16X16: BlockRun<16>(b, f); break;
    case ZET_H264_ME_16X8: BlockRun<8>(b, f); break;
    // The column's lower half lies 8 indices on: from block 4 it covers 4..7 and 12..15.
    case ZET_H264_ME_8X16:
        BlockRun<4>(b, f);
        BlockRun<4>(b + 8, f);
        break;
    case ZET_H264_ME_8X8: BlockRun<4>(b, f); break;
    case ZET_H264_ME_8X4: BlockRun<2>(b, f); break;
    case ZET_H264_ME_4X8:
        f(b);
        f(b + 2);
        break;
    default: f(b); break;
    }
}

// The neighbours' records do not change while a macroblock is decided.
void ReloadCache(ZetH264MeContext *c) {
    // Restores the copies that hold only the neighbours' data, so vectors the searches wrote for
    // this macroblock do not leak into a new pass over its partitions.
    memcpy(c->mvCache, c->neighbourMvCache, sizeof c->mvCache);
    memcpy(c->refCache, c->neighbourRefCache, sizeof c->refCache);
}

// The context's vector, cost and predictor slots of a partition.
struct Slot {
    ZetH264MotionVector *mv;
    uint32_t *cost;
    ZetH264MotionVector *pred;
};
// Gives search, refinement and write-out one shared place per partition, so a later step finds
// what an earlier one left.
Slot SlotOf(ZetH264MeContext *c, const ZetH264MePartition &p) {
    const uint32_t q = p.quadrant, sub = p.block - 4 * q;
    switch (p.shape) {
    case ZET_H264_ME_16X16: return {&c->mv16x16, &c->cost16x16, &c->pred16x16};
    // Quadrants 0 and 2 start the two 16x8 halves, hence q / 2, while the 8x16 halves start at 0
    // and 1. In the same way the 8x4 halves sit at sub 0 and 2 and the 4x8 halves at 0 and 1.
    case ZET_H264_ME_16X8: return {&c->mv16x8[q / 2], &c->cost16x8[q / 2], &c->pred16x8[q / 2]};
    case ZET_H264_ME_8X16: return {&c->mv8x16[q], &c->cost8x16[q], &c->pred8x16[q]};
    case ZET_H264_ME_8X8: return {&c->mv8x8[q], &c->cost8x8[q], &c->pred8x8[q]};
    case ZET_H264_ME_8X4: return {&c->mv8x4[q][sub / 2], &c->cost8x4[q][sub / 2], &c->pred8x4[q][sub / 2]};
    case ZET_H264_ME_4X8: return {&c->mv4x8[q][sub], &c->cost4x8[q][sub], &c->pred4x8[q][sub]};
    default: return {&c->mv4x4[q][sub], &c->cost4x4[q][sub], &c->pred4x4[q][sub]};
    }
}

bool FullSearch(const ZetH264EncLayerState *layer) { return layer->motion.meMethod == ZET_H264_ENC_SEARCH_FULL; }

ZetH264MeWindow WindowFor(const ZetH264EncLayerState *layer, const ZetH264MeContext *c, ZetH264MotionVector start,
                          const ZetH264MePartition &p) {
    // The other search methods get plus and minus the search range, independent of the start
    // vector.
    if (!FullSearch(layer))
        return {-c->searchRangeX, c->searchRangeX, -c->searchRangeY, c->searchRangeY};
    // Shapes smaller than 8x8 pass 8 by 8 as their size, so their window is worked out as for an
    // 8x8 block at the same position.
    const int32_t w = p.shape == ZET_H264_ME_16X16 || p.shape == ZET_H264_ME_16X8 ? 16 : 8;
    const int32_t h = p.shape == ZET_H264_ME_16X16 || p.shape == ZET_H264_ME_8X16 ? 16 : 8;
    return ZetH264MeSearchWindow(c, start, p.x, p.y, w, h);
}

// Start point and integer search of one partition on reference ref; stores the
// vector (quarter samples), its search cost and predictor in the partition's
// slot and the cache. reuse: the window to take instead of the partition's own.
uint32_t SearchPartition(const ZetH264EncLayerState *layer, ZetH264MeContext *c, const ZetH264MePartition &p,
                         uint32_t lambda, const ZetH264MeWindow *reuse, ZetBool tryNegative, uint8_t ref) {
    const Slot slot = SlotOf(c, p);
    *slot.pred = Predict(c, p, ref);
    // Source and reference positions must be set before a candidate is measured, since the calls
    // below receive them only through the context.
    ZetH264MeSetSource(c, p.x, p.y);
    ZetH264MeSetReference(c, ref, p.x, p.y);
    ZetH264MotionVector start;
    // The start point's cost comes back as bound and goes into the integer search together with
    // the start.
    const uint32_t bound = ZetH264MeEvaluateCandidates(c, *slot.pred, &start, p.shape, lambda, tryNegative);
    const ZetH264MeWindow w = reuse != nullptr ? *reuse : WindowFor(layer, c, start, p);
    // Kept for SearchRectangles. Search8x8 overwrites it block by block, so the window of block 3
    // remains; the smaller shapes do not touch it.
    if (p.shape == ZET_H264_ME_8X8 && reuse == nullptr)
        c->window8x8 = w;
    ZetH264MotionVector whole;
    *slot.cost = c->integerSearch(c, *slot.pred, &whole, p.shape, lambda, start, bound, w.xmin, w.xmax, w.ymin, w.ymax);
    *slot.mv = H264EncInterDecisionMv(4 * whole.x, 4 * whole.y);
    // Must happen before the next partition is searched, because its predictor is read from this
    // cache.
    FillCache(c, p, *slot.mv, ref);
    return *slot.cost;
}

// x and y are in luma samples and sub is the place in the quadrant, 0..3. The last field becomes
// luma4x4BlkIdx of the partition's first block: quadrant 2 with sub 1 gives 9.
ZetH264MePartition Part(int32_t x, int32_t y, uint32_t shape, uint32_t quadrant, uint32_t sub) {
    return {x, y, shape, quadrant, 4 * quadrant + sub};
}
ZetH264MePartition Block8x8(uint32_t k) { return Part(8 * (int32_t)(k & 1), 8 * (int32_t)(k >> 1), ZET_H264_ME_8X8, k, 0); }
ZetH264MePartition Sub4x4(uint32_t k, uint32_t i) {
    const ZetH264MePartition b = Block8x8(k);
    return Part(b.x + 4 * (int32_t)(i & 1), b.y + 4 * (int32_t)(i >> 1), ZET_H264_ME_4X4, k, i);
}
ZetH264MePartition Sub8x4(uint32_t k, uint32_t i) {
    const ZetH264MePartition b = Block8x8(k);
    // The lower half starts at block 2 of the quadrant, so i = 1 is passed on as sub 2.
    return Part(b.x, b.y + 4 * (int32_t)i, ZET_H264_ME_8X4, k, 2 * i);
}
ZetH264MePartition Sub4x8(uint32_t k, uint32_t i) {
    const ZetH264MePartition b = Block8x8(k);
    return Part(b.x + 4 * (int32_t)i, b.y, ZET_H264_ME_4X8, k, i);
}

// Writes block k's vectors of sub-partition type `sub` back into the cache.
void FillBlockCache(ZetH264MeContext *c, uint32_t k, uint8_t sub) {
    // Reference 0 is fixed because this helper serves the P search, which looks for its split
    // partitions in the first reference picture.
    switch (sub) {
    case ZET_H264_ENC_SUB_8X8: FillCache(c, Block8x8(k), c->mv8x8[k], 0); break;
    case ZET_H264_ENC_SUB_8X4:
        for (uint32_t i = 0; i < 2; ++i)
            FillCache(c, Sub8x4(k, i), c->mv8x4[k][i], 0);
        break;
    case ZET_H264_ENC_SUB_4X8:
        for (uint32_t i = 0; i < 2; ++i)
            FillCache(c, Sub4x8(k, i), c->mv4x8[k][i], 0);
        break;
    default:
        for (uint32_t i = 0; i < 4; ++i)
            FillCache(c, Sub4x4(k, i), c->mv4x4[k][i], 0);
        break;
    }
}

// The running state of one P decision.
struct H264EncInterDecisionDecision {
    const ZetH264EncLayerState *layer;
    ZetH264MeContext *c;
    ZetH264MbData *record;
    const ZetH264EncMbAnalysis *analysis;
    uint32_t lambda;
    uint32_t qp;
    uint8_t mode;
    uint8_t sub[4];
    // Cost of mode as it stands. A later split has to be strictly below it to replace mode, so a
    // tie keeps the earlier choice.
    uint32_t best;
    // The 16x16 integer search cost plus one lambda for the mode.
    uint32_t cost16;
    uint32_t cost8[4];
    // The four entries of cost8 and five more lambdas; it goes stale when an entry changes, until
    // Recount8 rebuilds it.
    uint32_t total8;
    uint32_t skipCost;
    // Set only by SkipCost, so that RefineWinner does not compare against a cost that was not
    // measured.
    bool skipCostKnown;
};

bool MotionEdge(const H264EncInterDecisionDecision &d) {
    // A missing map means no edges. A marked macroblock fails both early skip tests, however low
    // its cost.
    return d.layer->motionEdgeMap != nullptr && d.layer->motionEdgeMap[d.c->mbAddr] != 0;
}

void SetAllRefs(ZetH264MbData *record, uint8_t ref) {
    for (uint8_t &r : record->refIdxL0)
        r = ref;
}

// Step 2: true when the decision ends here.
bool EarlyInterDecision(H264EncInterDecisionDecision &d) {
    ZetH264MeContext *c = d.c;
    // The analysis SAD stands for the cost of the zero vector here, before any vector bits.
    const uint32_t zeroCost = d.analysis->sad;
    if (IsStatic(d.analysis)) {
        d.best = zeroCost;
        // A skip carries the predicted vector, not a chosen one. Only a zero predSkip therefore
        // matches the zero vector this cost belongs to.
        if (zeroCost < ZetH264EncSkipThreshold(d.qp) && !MotionEdge(d) && c->predSkip.x == 0 && c->predSkip.y == 0) {
            d.mode = ZET_H264_ENC_SKIP;
            return true;
        }
        d.mode = ZET_H264_ENC_P16X16;
        c->mv16x16 = H264EncInterDecisionMv(0, 0);
        c->ref16x16 = 0;
        // Without the skip the zero vector has to be paid for, and the further pred16x16 is from
        // zero the more bits it takes.
        d.best = zeroCost + d.lambda * H264EncInterDecisionBits(H264EncInterDecisionMv(0, 0), c->pred16x16);
        // Without modeSwitchB the zero vector is final and is not refined. With it the decision
        // goes on to SkipCost, and Search16x16 then replaces the mode, vector and cost set here.
        return !d.layer->motion.modeSwitchB;
    }
    // The background path needs the second reference picture.
    if (d.analysis->background[0] != 0 && c->refCount > 1 && c->refList[1] != nullptr) {
        d.mode = ZET_H264_ENC_P16X16;
        c->mv16x16 = H264EncInterDecisionMv(0, 0);
        c->ref16x16 = 1;
        // pred16x16 was made for reference 0. The median depends on which neighbours use the same
        // reference, so it is derived again for reference 1 before its bits are counted.
        ZetH264PredictMotionVectorMedian(c->mvCache, c->refCache, 1, &c->pred16x16);
        d.best = zeroCost + d.lambda * H264EncInterDecisionBits(H264EncInterDecisionMv(0, 0), c->pred16x16);
        return true;
    }
    return false;
}

// The luma of the skip prediction at v into luma (pitch 16), as
// ZetH264EncodePredictMacroblock predicts it; the decision has set reference
// 0 at the macroblock's origin.
void PredictSkipLuma(ZetH264MeContext *c, ZetH264MotionVector v, uint8_t *luma) {
    const bool inRange = c->rangeX.min <= 0 && c->rangeX.max >= 0 && c->rangeY.min <= 0 && c->rangeY.max >= 0;
    // At the zero vector the prediction equals the reference samples, so a plain copy replaces the
    // fetch at a vector.
    if (v.x == 0 && v.y == 0 && inRange) {
        const ZetH264Picture *ref = c->refList[0];
        const ptrdiff_t lumaAt = (ptrdiff_t)(16 * c->mbY) * ref->lumaStride + 16 * c->mbX;
        const ptrdiff_t chromaAt = (ptrdiff_t)(8 * c->mbY) * ref->chromaStride + 8 * c->mbX;
        ZetH264MePredictPrefetchRight(ref, lumaAt, chromaAt);
        ZetVideoKernelTable.Copy16x16(ref->luma + lumaAt, ref->lumaStride, luma, 16);
        return;
    }
    ZetH264MeFetchLuma16x16(c, v, luma);
}

// Step 3: luma SAD of the skip prediction (the skip cost); true for an early skip.
bool SkipCost(H264EncInterDecisionDecision &d) {
    ZetH264MeContext *c = d.c;
    // predSkip comes from the neighbours and may point outside this macroblock's vector range, so
    // the samples are fetched at the clamped position.
    const ZetH264MotionVector v =
        H264EncInterDecisionMv(std::clamp<int32_t>(c->predSkip.x, c->rangeX.min, c->rangeX.max),
                               std::clamp<int32_t>(c->predSkip.y, c->rangeY.min, c->rangeY.max));
    uint8_t luma[256];
    PredictSkipLuma(c, v, luma);
    d.skipCost = c->sad[ZET_H264_ME_16X16](c->sourceMb, c->sourcePitch, luma, 16);
    d.skipCostKnown = true;
    const uint32_t threshold = ZetH264EncSkipThreshold(d.qp);
    // Most skip costs fail the luma test: the chroma prediction only when it passes.
    if (!d.layer->motion.modeSwitchA || d.skipCost >= threshold || MotionEdge(d))
        return false;
    // Only what the prediction of a decided mode reads: clearing the whole
    // record cost more than the rest of this step's bookkeeping.
    ZetH264MbData skip;
    skip.mbType = ZET_H264_ENC_SKIP;
    memset(skip.subMbType, 0, sizeof skip.subMbType);
    memset(skip.refIdxL0, 0, sizeof skip.refIdxL0);
    FillVectors(skip.mv, v);
    uint8_t cb[64], cr[64];
    ZetH264EncodePredictMacroblock(c, &skip, luma, 16, cb, cr, 8);
    const int32_t chromaPitch = c->sourcePicture->chromaStride;
    const uint32_t chroma = c->sad[ZET_H264_ME_8X8](c->sourceCb, chromaPitch, cb, 8) +
                            c->sad[ZET_H264_ME_8X8](c->sourceCr, chromaPitch, cr, 8);
    // The chroma limit is a quarter of the luma one, 26 for a threshold of 100. The added 1 lets
    // an exact chroma match pass when the threshold is below 4.
    return chroma < threshold / 4 + 1;
}

// Step 4: the 16x16 start point and its cost.
uint32_t StartOf16x16(H264EncInterDecisionDecision &d, ZetH264MotionVector *start) {
    ZetH264MeContext *c = d.c;
    const ZetH264EncLayerState *layer = d.layer;
    // Starts a new candidate list for the macroblock; SearchPartition does not reset it, so the
    // smaller shapes go on using it.
    c->candidateCount = 0;
    ZetH264MeSetSource(c, 0, 0);
    ZetH264MeSetReference(c, 0, 0, 0);
    if (layer->motion.meMethod == ZET_H264_ENC_SEARCH_HIERARCHICAL) {
        // These two methods take their start from the analysis record instead of the four vectors
        // below.
        if (layer->rcMethod == 2 || layer->rcMethod == 3)
            return ZetH264MeEvaluateHmeCandidate(c, d.analysis, c->pred16x16, start, d.lambda);
        // The record still holds vectors from before this decision; blocks 0, 4, 8 and 12 give one
        // per quadrant.
        for (uint32_t q = 0; q < 4; ++q)
            ZetH264MeAddCandidate(c, layer, c->pred16x16, d.record->mv[4 * q], c->mbX, c->mbY);
    }
    return ZetH264MeEvaluateCandidates(c, c->pred16x16, start, ZET_H264_ME_16X16, d.lambda, ZET_FALSE);
}

void Search16x16(H264EncInterDecisionDecision &d) {
    ZetH264MeContext *c = d.c;
    ZetH264MotionVector start;
    const uint32_t bound = StartOf16x16(d, &start);
    const ZetH264MePartition p = Part(0, 0, ZET_H264_ME_16X16, 0, 0);
    const ZetH264MeWindow w = WindowFor(d.layer, c, start, p);
    ZetH264MotionVector whole;
    c->cost16x16 =
        c->integerSearch(c, c->pred16x16, &whole, ZET_H264_ME_16X16, d.lambda, start, bound, w.xmin, w.xmax, w.ymin,
                         w.ymax);
    // The integer search works in whole samples while vectors are kept in quarter samples: 3
    // becomes 12.
    c->mv16x16 = H264EncInterDecisionMv(4 * whole.x, 4 * whole.y);
    c->ref16x16 = 0;
    // One lambda for the mode, against nine contained in total8 and three for a 16x8 or 8x16
    // split.
    d.cost16 = c->cost16x16 + d.lambda;
    d.mode = ZET_H264_ENC_P16X16;
    d.best = d.cost16;
    // Added after the search, so the 8x8 and smaller searches that follow can start from the 16x16
    // result.
    ZetH264MeAddCandidate(c, d.layer, c->pred16x16, c->mv16x16, c->mbX, c->mbY);
}

void Search8x8(H264EncInterDecisionDecision &d) {
    // Five lambdas here and one per block make nine: with lambda 4 and four search costs of 100,
    // total8 is 20 + 4 * 104 = 436.
    d.total8 = 5 * d.lambda;
    for (uint32_t k = 0; k < 4; ++k) {
        d.cost8[k] = SearchPartition(d.layer, d.c, Block8x8(k), d.lambda, nullptr, ZET_FALSE, 0) + d.lambda;
        d.sub[k] = ZET_H264_ENC_SUB_8X8;
        d.total8 += d.cost8[k];
    }
}

// make places part i of quadrant k. SearchPartition writes its result to the cache, so a part
// predicts from those before it; the caller adds the lambdas for the split.
uint32_t SearchSubs(H264EncInterDecisionDecision &d, uint32_t k, ZetH264MePartition (*make)(uint32_t, uint32_t),
                    uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += SearchPartition(d.layer, d.c, make(k, i), d.lambda, nullptr, ZET_FALSE, 0);
    return sum;
}

void Recount8(H264EncInterDecisionDecision &d) {
    d.total8 = 5 * d.lambda;
    for (uint32_t k = 0; k < 4; ++k)
        d.total8 += d.cost8[k];
}

// Step 8; true when the decision goes on to the 16x8 and 8x16 searches.
bool SearchSub8x8(H264EncInterDecisionDecision &d) {
    const uint32_t l = d.lambda;
    uint32_t candidate[4];
    uint32_t sub8 = 5 * l, hi = 0, lo = 0, total8AtRanking = 0;
    // Ranks the macroblock at its three square sizes. total8 is remembered as it was at this
    // moment, because the substitutions in mode 2 change it before the final test.
    const auto rank = [&] {
        total8AtRanking = d.total8;
        hi = std::max({d.cost16, d.total8, sub8});
        lo = std::min({d.cost16, d.total8, sub8});
    };
    for (uint32_t k = 0; k < 4; ++k) {
        candidate[k] = SearchSubs(d, k, Sub4x4, 4) + 5 * l;
        sub8 += candidate[k];
        // In mode 2 a 4x4 win is not booked until after the ranking, which there has to compare
        // undivided 8x8 blocks with 4x4 ones.
        const bool take = d.layer->motion.nonSquareBlockMode != 2 && candidate[k] < d.cost8[k];
        if (take) {
            d.cost8[k] = candidate[k];
            d.sub[k] = ZET_H264_ENC_SUB_4X4;
        }
        // The 4x4 search left its vectors in the cache even if it lost or was not booked. The next
        // quadrant has to predict from the split that stands in sub.
        FillBlockCache(d.c, k, d.sub[k]);
    }
    if (d.layer->motion.nonSquareBlockMode != 2) {
        // Taking the smaller cost per block keeps total8 at or below sub8, and the caller comes
        // here only with total8 at or below cost16. It is therefore the minimum in this branch,
        // and the function returns true.
        Recount8(d);
        rank();
    } else {
        rank();
        for (uint32_t k = 0; k < 4; ++k)
            if (candidate[k] < d.cost8[k]) {
                d.cost8[k] = candidate[k];
                d.sub[k] = ZET_H264_ENC_SUB_4X4;
            }
        // Reached when the cost keeps falling with the block size: 900 for 16x16, 800 for 8x8 and
        // 700 for 4x4 put 800 in the middle, so 8x4 and 4x8 are searched too. With 850 for 4x4 the
        // 800 is the minimum and the searches are left out.
        if (hi != total8AtRanking && lo != total8AtRanking) {
            for (uint32_t k = 0; k < 4; ++k) {
                // Two vectors are charged 3 lambdas, against 5 for four 4x4 parts and 1 for an
                // undivided block.
                const uint32_t c8x4 = SearchSubs(d, k, Sub8x4, 2) + 3 * l;
                if (c8x4 < d.cost8[k]) {
                    d.cost8[k] = c8x4;
                    d.sub[k] = ZET_H264_ENC_SUB_8X4;
                }
                const uint32_t c4x8 = SearchSubs(d, k, Sub4x8, 2) + 3 * l;
                if (c4x8 < d.cost8[k]) {
                    d.cost8[k] = c4x8;
                    d.sub[k] = ZET_H264_ENC_SUB_4X8;
                }
                // Both searches wrote to the cache, so the winner's vectors go back in before the
                // next quadrant predicts from them.
                FillBlockCache(d.c, k, d.sub[k]);
            }
        }
        Recount8(d);
    }
    if (d.total8 < d.best) {
        d.mode = ZET_H264_ENC_P8X8;
        d.best = d.total8;
    }
    // With 900, 800 and 700 none of the three tests holds and the larger rectangles are not
    // searched; with 900, 800 and 850 the second one does and they are.
    return hi == total8AtRanking || lo == total8AtRanking || hi == sub8;
}

// Step 10.
void SearchRectangles(H264EncInterDecisionDecision &d) {
    ZetH264MeContext *c = d.c;
    const uint32_t l = d.lambda;
    // Under full search both splits take the window stored with the last 8x8 block instead of
    // computing their own.
    const ZetH264MeWindow *reuse = FullSearch(d.layer) ? &c->window8x8 : nullptr;
    const ZetH264MePartition halves[2][2] = {{Part(0, 0, ZET_H264_ME_16X8, 0, 0), Part(0, 8, ZET_H264_ME_16X8, 2, 0)},
                                             {Part(0, 0, ZET_H264_ME_8X16, 0, 0), Part(8, 0, ZET_H264_ME_8X16, 1, 0)}};
    const uint8_t modes[2] = {ZET_H264_ENC_P16X8, ZET_H264_ENC_P8X16};
    for (uint32_t s = 0; s < 2; ++s) {
        const uint32_t cost = 3 * l + SearchPartition(d.layer, c, halves[s][0], l, reuse, ZET_FALSE, 0) +
                              SearchPartition(d.layer, c, halves[s][1], l, reuse, ZET_FALSE, 0);
        if (cost < d.best) {
            d.best = cost;
            d.mode = modes[s];
        }
    }
}

// Step 11: equal 8x8 vectors merged into fewer partitions without a search.
void MergePartitions(H264EncInterDecisionDecision &d) {
    ZetH264MeContext *c = d.c;
    const int64_t l = d.lambda;
    const ZetH264MotionVector *w = c->mv8x8;
    uint32_t bits[4];
    // The estimated vector bits inside the 8x8 search costs, which a merge takes out again.
    for (uint32_t k = 0; k < 4; ++k)
        bits[k] = H264EncInterDecisionBits(w[k], c->pred8x8[k]);
    const bool topBottom = Same(w[0], w[1]) && Same(w[2], w[3]);
    const bool leftRight = Same(w[0], w[2]) && Same(w[1], w[3]);
    if (topBottom && leftRight) {
        // Search16x16 has already measured this vector, so a merge has nothing new to offer.
        if (Same(w[0], c->mv16x16))
            return;
        // With lambda 4, total8 436 and 5 bits per vector this is 436 - 4 * (20 + 8) = 324: a SAD
        // of 320 and the single lambda of a 16x16 choice.
        const uint32_t cost = NonNegative((int64_t)d.total8 - l * (bits[0] + bits[1] + bits[2] + bits[3] + 8));
        if (cost < d.best) {
            d.best = cost;
            d.mode = ZET_H264_ENC_P16X16;
            c->mv16x16 = w[0];
            c->ref16x16 = 0;
            // What is left of the merged cost is the SAD: add the 16x16 vector's bits for the refinement.
            c->cost16x16 = NonNegative((int64_t)cost - l + l * H264EncInterDecisionBits(w[0], c->pred16x16));
        }
        return;
    }
    if (!topBottom && !leftRight)
        return;
    // Kept blocks: 0 and 2 (16x8) or 0 and 1 (8x16); partners 1 and 3 or 2 and 3.
    const uint32_t kept[2] = {0, topBottom ? 2u : 1u}, partner[2] = {topBottom ? 1u : 2u, 3};
    // One vector of each equal pair leaves the bits, and six of the nine lambdas go, which leaves
    // the three that SearchRectangles charges as well.
    const uint32_t cost = NonNegative((int64_t)d.total8 - l * (bits[kept[0]] + bits[kept[1]] + 6));
    if (cost >= d.best)
        return;
    d.best = cost;
    d.mode = topBottom ? ZET_H264_ENC_P16X8 : ZET_H264_ENC_P8X16;
    ZetH264MotionVector *mv = topBottom ? c->mv16x8 : c->mv8x16;
    uint32_t *partCost = topBottom ? c->cost16x8 : c->cost8x16;
    for (uint32_t i = 0; i < 2; ++i) {
        mv[i] = w[kept[i]];
        // Back to a plain search cost for RefineWinner, without the two per-block lambdas. With
        // block costs of 104, lambda 4 and 5 bits this is 104 + 104 - 20 - 8 = 180.
        partCost[i] = NonNegative((int64_t)d.cost8[kept[i]] + d.cost8[partner[i]] - l * bits[kept[i]] - 2 * l);
    }
}

// Step 12, the 4x4 simplification of block k after refinement; returns what
// leaves the block's cost.
uint32_t Simplify4x4(ZetH264MeContext *c, uint32_t k, uint8_t *sub, uint32_t lambda) {
    const ZetH264MotionVector *v = c->mv4x4[k];
    const bool rows = Same(v[0], v[1]) && Same(v[2], v[3]);
    const bool columns = Same(v[0], v[2]) && Same(v[1], v[3]);
    // Four equal vectors become one 8x8 vector. It goes to mv8x8 because WriteDecided reads the
    // slot of the new type; the cost stays as it is in this case.
    if (rows && columns) {
        *sub = ZET_H264_ENC_SUB_8X8;
        c->mv8x8[k] = v[0];
        return 0;
    }
    if (!rows && !columns)
        return 0;
    *sub = rows ? ZET_H264_ENC_SUB_8X4 : ZET_H264_ENC_SUB_4X8;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < 2; ++i) {
        // The halves move to the slots of their new shape. Their vectors come from blocks 0 and 2
        // for two rows, or 0 and 1 for two columns.
        const ZetH264MePartition p = rows ? Sub8x4(k, i) : Sub4x8(k, i);
        const Slot slot = SlotOf(c, p);
        *slot.mv = v[rows ? 2 * i : i];
        *slot.pred = Predict(c, p, 0);
        bits += H264EncInterDecisionBits(*slot.mv, *slot.pred);
    }
    // One vector of each equal pair is no longer coded; its bits, estimated with the new shape's
    // predictor, are what the caller subtracts.
    return lambda * bits;
}

void RefineWinner(H264EncInterDecisionDecision &d) {
    ZetH264MeContext *c = d.c;
    // The searches left vectors of several splits in the cache. Starting again from the neighbours
    // lets each predictor see just the refined vectors of the partitions before it.
    ReloadCache(c);
    ZetH264MePartition parts[16];
    const uint32_t count = ZetH264MePartitions(d.mode, d.sub, parts);
    int64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ZetH264MePartition &p = parts[i];
        // Only a 16x16 choice carries its own reference index; the splits were searched on
        // reference 0.
        const uint8_t ref = d.mode == ZET_H264_ENC_P16X16 ? c->ref16x16 : 0;
        const Slot slot = SlotOf(c, p);
        *slot.pred = i == 0 ? PredictFirst(c, p, ref) : Predict(c, p, ref);
        ZetH264MeSetSource(c, p.x, p.y);
        ZetH264MeSetReference(c, ref, p.x, p.y);
        *slot.cost = c->refine(c, *slot.mv, slot.mv, *slot.cost, *slot.pred, p.shape, d.lambda);
        // Without this the next predictor would be formed from stale data, and its vector bits
        // would be counted against the wrong value.
        FillCache(c, p, *slot.mv, ref);
        sum += *slot.cost;
    }
    // Waits until all quadrants are refined, because refinement can make 4x4 vectors equal that
    // differed before, or part equal ones.
    if (d.mode == ZET_H264_ENC_P8X8)
        for (uint32_t k = 0; k < 4; ++k)
            if (d.sub[k] == ZET_H264_ENC_SUB_4X4)
                sum -= Simplify4x4(c, k, &d.sub[k], d.lambda);
    // The sum lacks the mode's lambdas. A refinement that ends above the search estimate does not
    // raise best.
    if (NonNegative(sum) < d.best)
        d.best = NonNegative(sum);
    // When the skip prediction beats the refined winner, its vector is taken as a 16x16 choice and
    // not as a skip, since the early skip test has already turned the macroblock down.
    if (d.skipCostKnown && d.skipCost < d.best) {
        d.best = d.skipCost;
        d.mode = ZET_H264_ENC_P16X16;
        c->mv16x16 = c->predSkip;
        c->ref16x16 = 0;
    }
}

// The decided vectors of mode and sub into context->decided.
void WriteDecided(ZetH264MeContext *c, uint8_t mode, const uint8_t sub[4]) {
    // A skip has no slot of its own, so its vector comes straight from predSkip.
    if (mode == ZET_H264_ENC_SKIP) {
        FillVectors(c->decided, c->predSkip);
        return;
    }
    ZetH264MePartition parts[16];
    const uint32_t count = ZetH264MePartitions(mode, sub, parts);
    for (uint32_t i = 0; i < count; ++i) {
        // The vector is repeated over the covered blocks, so readers can index decided by
        // luma4x4BlkIdx without knowing the split.
        const ZetH264MotionVector v = *SlotOf(c, parts[i]).mv;
        ForEachBlock(parts[i], [&](uint32_t b) { c->decided[b] = v; });
    }
}

// Step 13.
void FinishInterMode(H264EncInterDecisionDecision &d) {
    ZetH264MbData *record = d.record;
    ZetH264MeContext *c = d.c;
    // Search8x8 fills sub even when another mode wins later, so the types are cleared for those
    // modes.
    for (uint32_t k = 0; k < 4; ++k)
        record->subMbType[k] = d.mode == ZET_H264_ENC_P8X8 ? d.sub[k] : 0;
    if (d.mode == ZET_H264_ENC_P8X8) {
        SetAllRefs(record, 0); // every sub-partition searched the first reference
        // This type states that all four references are 0, so no reference index has to be coded.
        // It must be set after the loop above, whose test looks for the plain 8x8 mode.
        d.mode = ZET_H264_ENC_P8X8_REF0;
    } else {
        SetAllRefs(record, d.mode == ZET_H264_ENC_P16X16 ? c->ref16x16 : 0);
    }
    record->mbType = d.mode;
    WriteDecided(c, d.mode, record->subMbType);
}

// The record's lumaQp must be set before either decision runs, since it scales all the vector
// costs.
uint32_t Lambda(const ZetH264MbData *record) { return ZetH264EncMotionLambda(record->lumaQp); }

// Co-located macroblock of the base layer is inter, or there is no base.
bool BaseIsInter(const ZetH264EncLayerState *layer, uint32_t mbAddr) {
    const ZetH264EncLayerState *base = layer->lowerLayer;
    if (base == nullptr || base->mbRecords == nullptr)
        return true;
    uint32_t x = mbAddr % layer->mbWidth, y = mbAddr / layer->mbWidth;
    // One base macroblock covers two by two here: (5, 3) maps to (2, 1).
    if (layer->spatialBase) {
        x /= 2;
        y /= 2;
    }
    // A position the base picture does not cover counts as not inter, unlike a missing base, which
    // counts as inter.
    if (x >= base->mbWidth || y >= base->mbHeight)
        return false;
    return base->mbRecords[y * base->mbWidth + x].kind >= ZET_H264_ENC_CLASS_INTER;
}

// Only a spatial base with sub-sample vectors calls for refinement; vectors from other bases are
// taken as they come.
bool RefinesBaseVectors(const ZetH264EncLayerState *layer) {
    return layer->lowerLayer != nullptr && layer->spatialBase &&
           layer->lowerLayer->motion.meAccuracy != ZET_H264_ENC_ACCURACY_WHOLE;
}

inline ZetH264MotionVector H264EncInterDecisionAt(const ZetH264MbData *record, uint32_t column, uint32_t row) {
    return record->mv[H264EncInterDecisionBlockIndex(column, row)];
}

// The neighbour vectors next to each 8x8 block, in the order left, above,
// right, below: the flag, the neighbour (0 left, 1 above, 2 right, 3 below)
// and the neighbour's 4x4 block.
struct Adjacent {
    uint32_t flag;
    uint8_t neighbour, column, row;
};
// One row per 8x8 block with its two outer sides. Block 1, top right, looks above at column 2, row
// 3, and right at column 0, row 0, the neighbour blocks that touch its edges.
constexpr Adjacent kAdjacent[4][2] = {
    {{ZET_H264_ENC_MOTION_LEFT_TOP, 0, 3, 0}, {ZET_H264_ENC_MOTION_ABOVE_LEFT, 1, 0, 3}},
    {{ZET_H264_ENC_MOTION_ABOVE_RIGHT, 1, 2, 3}, {ZET_H264_ENC_MOTION_RIGHT_TOP, 2, 0, 0}},
    {{ZET_H264_ENC_MOTION_LEFT_BOTTOM, 0, 3, 2}, {ZET_H264_ENC_MOTION_BELOW_LEFT, 3, 0, 0}},
    {{ZET_H264_ENC_MOTION_RIGHT_BOTTOM, 2, 0, 2}, {ZET_H264_ENC_MOTION_BELOW_RIGHT, 3, 2, 0}},
};

// Step 2 of the inherited decision: block k searched again.
uint32_t SearchInherited8x8(const ZetH264EncLayerState *layer, ZetH264MeContext *c, ZetH264MbData *record,
                            uint32_t flags, uint32_t k, uint32_t lambda) {
    // Signed, because the left and upper neighbours lie at negative offsets.
    const int64_t width = layer->mbWidth;
    const int64_t offsets[4] = {-1, -width, 1, width};
    const ZetH264MePartition p = Block8x8(k);
    const uint8_t ref = record->refIdxL0[k];
    // Earlier quadrants have already been written to the cache, so this predictor reflects their
    // new vectors and not the inherited ones.
    const ZetH264MotionVector pred = Predict(c, p, ref);
    // The candidates differ from block to block, so the list is rebuilt and not extended.
    c->candidateCount = 0;
    for (const Adjacent &a : kAdjacent[k]) {
        if ((flags & a.flag) == 0)
            continue;
        // The flags are raised only for neighbours that exist, which keeps this address inside the
        // picture.
        const uint32_t neighbourAddr = (uint32_t)((int64_t)c->mbAddr + offsets[a.neighbour]);
        // The right and lower neighbours still hold inherited vectors: only an inter base gave them any.
        if (a.neighbour >= 2 && !BaseIsInter(layer, neighbourAddr))
            continue;
        ZetH264MeAddCandidate(c, layer, pred, H264EncInterDecisionAt(layer->mbRecords + neighbourAddr, a.column, a.row),
                              c->mbX, c->mbY);
    }
    // The inherited vector competes with those of the neighbours, and it is the sole candidate
    // added when neither of the block's two flags is set.
    ZetH264MeAddCandidate(c, layer, pred, c->inherited[4 * k], c->mbX, c->mbY);
    uint32_t cost = SearchPartition(layer, c, p, lambda, nullptr, ZET_TRUE, ref);
    if (RefinesBaseVectors(layer)) {
        cost = c->refine(c, c->mv8x8[k], &c->mv8x8[k], cost, pred, ZET_H264_ME_8X8, lambda);
        FillCache(c, p, c->mv8x8[k], ref);
    }
    // Any of the four blocks can raise this; the caller lowers it once, before the first block.
    if (!Same(c->mv8x8[k], c->inherited[4 * k]))
        c->motionChanged = ZET_TRUE;
    return cost;
}

// Equal vectors alone are not enough: blocks on different references cannot share a partition.
// Both pairs of a direction must match, so a single equal pair stays 8x8.
uint32_t MergeInherited(const ZetH264MbData *record, const ZetH264MotionVector w[4]) {
    const auto same = [&](uint32_t a, uint32_t b) {
        return Same(w[a], w[b]) && record->refIdxL0[a] == record->refIdxL0[b];
    };
    const bool topBottom = same(0, 1) && same(2, 3), leftRight = same(0, 2) && same(1, 3);
    return topBottom && leftRight ? ZET_H264_ENC_P16X16
           : topBottom            ? ZET_H264_ENC_P16X8
           : leftRight            ? ZET_H264_ENC_P8X16
                                  : ZET_H264_ENC_P8X8;
}

// Step 3 of the inherited decision: the inherited partitions evaluated and,
// with a sub-sample base, refined.
uint32_t EvaluateInheritedMode(const ZetH264EncLayerState *layer, ZetH264MeContext *c, ZetH264MbData *record,
                               ZetH264EncMbAnalysis *analysis, uint32_t lambda) {
    analysis->unchangedFromBase = 1;
    const bool whole = record->mbType == ZET_H264_ENC_P16X16 || record->mbType == ZET_H264_ENC_SKIP;
    if (whole && record->kind == ZET_H264_ENC_CLASS_INTER)
        analysis->unchangedFromBase = 0; // its 16x16 predictor (set up with the macroblock) is coded
    // A static macroblock keeps its inherited vectors even when the base has sub-sample accuracy.
    const bool refine = RefinesBaseVectors(layer) && !IsStatic(analysis);
    ZetH264MePartition parts[16];
    const uint32_t count = ZetH264MePartitions(record->mbType, record->subMbType, parts);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ZetH264MePartition &p = parts[i];
        const uint8_t ref = record->refIdxL0[p.quadrant];
        ZetH264MotionVector v = c->inherited[p.block];
        ZetH264MeSetSource(c, p.x, p.y);
        if (!ZetH264MeSetReference(c, ref, p.x, p.y))
            continue;
        // Rate control methods 2 and 3 read the SAD that ZetH264EncodeInterLayerPreanalysis stored
        // under the same first-block index, so that pass has to run first. The others measure it
        // now.
        uint32_t cost = layer->rcMethod == 2 || layer->rcMethod == 3 ? analysis->inheritedCosts[p.block]
                                                                      : ZetH264MeSadAtVector(c, v, p.shape);
        if (refine) {
            cost = c->baseRefine(c, &v, cost, p.shape, lambda);
            // A vector that refinement has moved no longer matches the base, so the macroblock
            // cannot be marked as unchanged from it.
            if (!Same(v, c->inherited[p.block])) {
                analysis->unchangedFromBase = 0;
                c->motionChanged = ZET_TRUE;
            }
        }
        ForEachBlock(p, [&](uint32_t b) { c->decided[b] = v; });
        FillCache(c, p, v, ref);
        sum += cost;
    }
    return sum;
}

} // namespace

uint32_t ZetH264EncodeDecideInterMode(const ZetH264EncLayerState *layer, ZetH264MeContext *c, uint32_t mbAddr) {
    ZetH264MbData *record = layer->mbRecords + mbAddr;
    H264EncInterDecisionDecision d{};
    d.layer = layer;
    d.c = c;
    d.record = record;
    d.analysis = layer->analysis + mbAddr;
    d.qp = record->lumaQp;
    d.lambda = Lambda(record);
    ZetH264MeSetReferenceList(c, layer);
    ZetH264MeSetMacroblock(c, layer, mbAddr);
    // Without a reference picture nothing can be predicted: the driver codes intra.
    if (!ZetH264MeSetReference(c, 0, 0, 0))
        return UINT32_MAX;
    // An early end bypasses refinement but not FinishInterMode, because ZetH264EncodeStoreVectors
    // later reads the record's type and decided.
    if (EarlyInterDecision(d)) {
        FinishInterMode(d);
        return d.best;
    }
    if (SkipCost(d)) {
        d.mode = ZET_H264_ENC_SKIP;
        FinishInterMode(d);
        return d.skipCost;
    }
    Search16x16(d);
    Search8x8(d);
    bool rectangles = false;
    // Smaller blocks are tried only when four 8x8 blocks do at least as well as one 16x16.
    // Otherwise control drops to MergePartitions, which can still turn equal 8x8 vectors into a
    // cheaper mode.
    if (d.cost16 >= d.total8) {
        if (d.total8 < d.best) {
            d.mode = ZET_H264_ENC_P8X8;
            d.best = d.total8;
        }
        // Without me4x4 nothing argues against the rectangles; with it the ranking inside
        // SearchSub8x8 decides.
        const bool goOn = !layer->motion.me4x4 || SearchSub8x8(d);
        rectangles = goOn && layer->motion.nonSquareBlockMode != 0;
    }
    if (rectangles)
        SearchRectangles(d);
    else
        MergePartitions(d);
    // The searches worked in whole samples. Refining just the winning split avoids that work for
    // the rejected ones.
    RefineWinner(d);
    FinishInterMode(d);
    return d.best;
}

uint32_t ZetH264EncodeNeighbourMotionFlags(const ZetH264EncLayerState *layer, uint32_t mbAddr) {
    const ZetH264MbData *own = layer->mbRecords + mbAddr;
    const uint32_t width = layer->mbWidth;
    const uint8_t neighbours = layer->neighbourMap[mbAddr];
    // The distance is the sum of both component differences in quarter samples, so a difference of
    // (4, -3) counts as 7.
    const auto far = [](ZetH264MotionVector u, ZetH264MotionVector v) {
        return std::abs(u.x - v.x) + std::abs(u.y - v.y) >= ZET_H264_ENC_NEIGHBOUR_MOTION_THRESHOLD;
    };
    uint32_t flags = 0;
    if (neighbours & ZET_H264_NEIGHBOUR_LEFT) {
        const ZetH264MbData *left = own - 1;
        // The left macroblock has already judged this border from its side. Its right-side bits
        // lie two places above the matching left-side bits, so the shift by 2 turns one into the
        // other; new flag values must keep that distance.
        const uint32_t taken = layer->analysis[mbAddr - 1].neighbourMotionFlags &
                               (ZET_H264_ENC_MOTION_RIGHT_TOP | ZET_H264_ENC_MOTION_RIGHT_BOTTOM);
        if (taken != 0)
            flags |= taken >> 2;
        else if (far(H264EncInterDecisionAt(own, 0, 0), H264EncInterDecisionAt(left, 3, 0)))
            flags |= ZET_H264_ENC_MOTION_LEFT_TOP;
        else if (far(H264EncInterDecisionAt(own, 0, 2), H264EncInterDecisionAt(left, 3, 2)))
            flags |= ZET_H264_ENC_MOTION_LEFT_BOTTOM;
    }
    if (neighbours & ZET_H264_NEIGHBOUR_RIGHT) {
        const ZetH264MbData *right = own + 1;
        // The lower half is looked at only when the upper half is close, so this side raises at
        // most one flag.
        if (far(H264EncInterDecisionAt(right, 0, 0), H264EncInterDecisionAt(own, 3, 0)))
            flags |= ZET_H264_ENC_MOTION_RIGHT_TOP;
        else if (far(H264EncInterDecisionAt(right, 0, 2), H264EncInterDecisionAt(own, 3, 2)))
            flags |= ZET_H264_ENC_MOTION_RIGHT_BOTTOM;
    }
    if (neighbours & ZET_H264_NEIGHBOUR_TOP) {
        const ZetH264MbData *above = own - width;
        // The same hand-over across the upper border: the below bits shifted by 2 become the above
        // bits. The macroblocks above and to the left therefore have to be decided before this
        // one.
        const uint32_t taken = layer->analysis[mbAddr - width].neighbourMotionFlags &
                               (ZET_H264_ENC_MOTION_BELOW_LEFT | ZET_H264_ENC_MOTION_BELOW_RIGHT);
        if (taken != 0)
            flags |= taken >> 2;
        else if (far(H264EncInterDecisionAt(own, 0, 0), H264EncInterDecisionAt(above, 0, 3)))
            flags |= ZET_H264_ENC_MOTION_ABOVE_LEFT;
        else if (far(H264EncInterDecisionAt(above, 2, 3), H264EncInterDecisionAt(own, 2, 0)))
            flags |= ZET_H264_ENC_MOTION_ABOVE_RIGHT;
    }
    if (neighbours & ZET_H264_NEIGHBOUR_BOTTOM) {
        const ZetH264MbData *below = own + width;
        if (far(H264EncInterDecisionAt(own, 0, 3), H264EncInterDecisionAt(below, 0, 0)))
            flags |= ZET_H264_ENC_MOTION_BELOW_LEFT;
        else if (far(H264EncInterDecisionAt(own, 2, 3), H264EncInterDecisionAt(below, 2, 0)))
            flags |= ZET_H264_ENC_MOTION_BELOW_RIGHT;
    }
    return flags;
}

uint32_t ZetH264EncodeDecideInheritedMode(const ZetH264EncLayerState *layer, ZetH264MeContext *c, uint32_t mbAddr) {
    ZetH264MbData *record = layer->mbRecords + mbAddr;
    ZetH264EncMbAnalysis *analysis = layer->analysis + mbAddr;
    const uint32_t lambda = Lambda(record);
    ZetH264MeSetReferenceList(c, layer);
    ZetH264MeSetMacroblock(c, layer, mbAddr);
    if (!ZetH264MeSetReference(c, 0, 0, 0))
        return UINT32_MAX;
    // A copy is needed because ZetH264EncodeStoreVectors overwrites record->mv while it can still
    // use the inherited vectors as predictors.
    for (uint32_t b = 0; b < 16; ++b)
        c->inherited[b] = record->mv[b];
    const uint8_t inheritedType = record->mbType;
    // Cleared even when it is not computed below, as the macroblocks to the right and underneath
    // read it.
    analysis->neighbourMotionFlags = 0;
    const bool whole = inheritedType == ZET_H264_ENC_P16X16 || inheritedType == ZET_H264_ENC_SKIP;
    if (whole && layer->motion.modeSwitchD)
        analysis->neighbourMotionFlags = ZetH264EncodeNeighbourMotionFlags(layer, mbAddr);
    const uint32_t flags = analysis->neighbourMotionFlags;
    // With no flagged side, or in a static macroblock, the inherited split is kept and the four
    // searches are avoided.
    if (flags == 0 || IsStatic(analysis))
        return EvaluateInheritedMode(layer, c, record, analysis, lambda);

    c->motionChanged = ZET_FALSE;
    // A skip macroblock's references are the first picture's.
    if (inheritedType == ZET_H264_ENC_SKIP)
        SetAllRefs(record, 0);
    uint32_t cost = 0;
    // All four blocks are searched even if a single side was flagged, since the merge needs a
    // vector for each of them.
    for (uint32_t k = 0; k < 4; ++k)
        cost += SearchInherited8x8(layer, c, record, flags, k, lambda);
    const uint8_t merged = (uint8_t)MergeInherited(record, c->mv8x8);
    record->mbType = merged;
    for (uint32_t k = 0; k < 4; ++k)
        record->subMbType[k] = 0;
    // The result has one vector per 8x8 block, so blocks 4k to 4k + 3 share it.
    for (uint32_t b = 0; b < 16; ++b)
        c->decided[b] = c->mv8x8[b / 4];
    // MergeInherited does not return the skip type, so an inherited skip is reported as changed
    // here even if its vectors stayed the same.
    analysis->unchangedFromBase = merged == inheritedType && !c->motionChanged ? 1 : 0;
    return cost;
}

void ZetH264EncodeStoreVectors(ZetH264MeContext *c, ZetH264MbData *record, ZetBool enhancement) {
    if (record->mbType == ZET_H264_ENC_SKIP) {
        // No vector is coded for a skip, so the differences are zero.
        FillVectors(record->mv, c->predSkip);
        FillVectors(record->mvd, H264EncInterDecisionMv(0, 0));
        return;
    }
    // The differences have to be taken against predictors built from the neighbours and the final
    // vectors of earlier partitions, so leftovers of the search are removed first.
    ReloadCache(c);
    ZetH264MePartition parts[16];
    const uint32_t count = ZetH264MePartitions(record->mbType, record->subMbType, parts);
    for (uint32_t i = 0; i < count; ++i) {
        const ZetH264MePartition &p = parts[i];
        const uint8_t ref = record->refIdxL0[p.quadrant];
        ZetH264MotionVector v = c->decided[p.block];
        // Clamped before the difference is taken, so that predictor plus mvd gives the stored
        // vector. Enhancement vectors pass through unlimited.
        if (!enhancement)
            v = H264EncInterDecisionMv(std::clamp<int32_t>(v.x, c->rangeX.min, c->rangeX.max),
                   std::clamp<int32_t>(v.y, c->rangeY.min, c->rangeY.max));
        // With the motion prediction flag the base vector replaces the neighbours as predictor.
        // The shortcut for i == 0 holds because the cache was reloaded and nothing has been
        // written to it since.
        const ZetH264MotionVector pred = enhancement && record->motionPredictionFlagL0[p.quadrant]
                                             ? c->inherited[p.block]
                                         : i == 0 ? PredictFirst(c, p, ref)
                                                  : Predict(c, p, ref);
        const ZetH264MotionVector mvd = H264EncInterDecisionMv(v.x - pred.x, v.y - pred.y);
        ForEachBlock(p, [&](uint32_t b) {
            record->mv[b] = v;
            record->mvd[b] = mvd;
        });
        // Only the partitions after this one predict from the cache.
        if (i + 1 < count)
            FillCache(c, p, v, ref);
    }
}

void ZetH264EncodeHmePrepass(const ZetH264EncLayerState *layer, const ZetH264Picture *source,
                             const ZetH264Picture *reference, uint32_t first, uint32_t last) {
    // last is inclusive; the second test stops a range that runs past the picture.
    for (uint32_t mb = first; mb <= last && mb < layer->mbCount; ++mb) {
        ZetH264EncMbAnalysis *a = layer->analysis + mb;
        a->prepassHasVector = 0;
        // A static macroblock leaves with prepassHasVector at 0 and its prepassCost untouched.
        if (IsStatic(a))
            continue;
        a->prepassCost = a->sad;
        const uint32_t x = mb % layer->mbWidth, y = mb / layer->mbWidth;
        const ZetH264MvRange &rx = layer->mvRangeHorizontal[x], &ry = layer->mvRangeVertical[y];
        // The vector to test is read from the record, so it must have been put there before this
        // pass.
        const ZetH264MotionVector found = layer->mbRecords[mb].mv[0];
        const ZetH264MotionVector v = H264EncInterDecisionMv(std::clamp<int32_t>(found.x, rx.min, rx.max),
                                         std::clamp<int32_t>(found.y, ry.min, ry.max));
        // Below one whole sample in both directions no SAD is taken, and the cost stays at the
        // analysis value.
        if (std::abs(v.x) <= 3 && std::abs(v.y) <= 3)
            continue;
        const uint8_t *s = source->luma + (ptrdiff_t)(16 * y) * source->lumaStride + 16 * x;
        // Only whole samples move the pointer. The shift rounds down, so -5 quarter samples
        // becomes -2.
        const uint8_t *r = reference->luma + (ptrdiff_t)(16 * (int32_t)y + (v.y >> 2)) * reference->lumaStride +
                           16 * (int32_t)x + (v.x >> 2);
        const uint32_t sad = ZetVideoKernelTable.Sad16x16(s, source->lumaStride, r, reference->lumaStride);
        // prepassCost began as the analysis SAD, so a vector is reported only if it strictly beats
        // that.
        if (sad < a->prepassCost) {
            a->prepassCost = sad;
            a->prepassVector = v;
            a->prepassHasVector = 1;
        }
    }
}

uint32_t ZetH264EncodeInterLayerPreanalysis(const ZetH264EncLayerState *layer, ZetH264MeContext *c, uint32_t first,
                                            uint32_t last, const std::atomic<uint32_t> *progress) {
    const ZetH264EncLayerState *base = layer->lowerLayer;
    // With a spatial base, first, last and the returned number count base macroblocks; otherwise
    // they count this layer's own.
    const bool dyadic = layer->spatialBase && base != nullptr;
    const uint32_t baseWidth = dyadic ? base->mbWidth : layer->mbWidth;
    ZetH264MeSetReferenceList(c, layer);
    uint32_t b = first;
    for (; b <= last; ++b) {
        // Stops at the first base macroblock that is not finished yet and returns its number, so
        // the caller can resume there. The acquire load pairs with a release store to make the
        // records behind the counter visible.
        if (progress != nullptr && b >= progress->load(std::memory_order_acquire))
            break;
        const uint32_t bx = b % baseWidth, by = b / baseWidth;
        // With a base width of 5, base macroblock 7 is (2, 1) and covers (4, 2), (5, 2), (4, 3)
        // and (5, 3).
        const uint32_t fan = dyadic ? 2 : 1;
        for (uint32_t j = 0; j < fan; ++j)
            for (uint32_t i = 0; i < fan; ++i) {
                const uint32_t x = bx * fan + i, y = by * fan + j;
                // An odd width or height in macroblocks leaves part of the last pair outside the
                // picture.
                if (x >= layer->mbWidth || y >= layer->mbHeight)
                    continue;
                const uint32_t mb = y * layer->mbWidth + x;
                const ZetH264MbData *record = layer->mbRecords + mb;
                if (record->kind < ZET_H264_ENC_CLASS_INTER)
                    continue;
                ZetH264EncMbAnalysis *a = layer->analysis + mb;
                ZetH264MeSetMacroblock(c, layer, mb);
                ZetH264MePartition parts[16];
                const uint32_t count = ZetH264MePartitions(record->mbType, record->subMbType, parts);
                uint32_t sum = 0;
                for (uint32_t k = 0; k < count; ++k) {
                    const ZetH264MePartition &p = parts[k];
                    ZetH264MeSetSource(c, p.x, p.y);
                    if (!ZetH264MeSetReference(c, record->refIdxL0[p.quadrant], p.x, p.y))
                        continue;
                    // Stored under the partition's first block, where EvaluateInheritedMode looks
                    // it up.
                    a->inheritedCosts[p.block] = ZetH264MeSadAtVector(c, record->mv[p.block], p.shape);
                    sum += a->inheritedCosts[p.block];
                }
                // Replaces the analysis SAD with the sum over the inherited partitions; one whose
                // reference cannot be set adds nothing.
                a->sad = sum;
            }
    }
    return b;
}

void ZetH264EncodePredictMacroblock(ZetH264MeContext *c, const ZetH264MbData *r, uint8_t *luma, int32_t lumaStride,
                                    uint8_t *cb, uint8_t *cr, int32_t chromaStride) {
    const uint32_t refIdx = r->refIdxL0[0];
    const bool whole = r->mbType == ZET_H264_ENC_SKIP || r->mbType == ZET_H264_ENC_P16X16;
    const bool inRange = c->rangeX.min <= 0 && c->rangeX.max >= 0 && c->rangeY.min <= 0 && c->rangeY.max >= 0;
    // In these two types one vector covers the macroblock, so mv[0] and refIdxL0[0] decide for all
    // of it. A missing list or picture fails the test and falls through to the general routine.
    if (whole && r->mv[0].x == 0 && r->mv[0].y == 0 && inRange && c->refList != nullptr && refIdx < c->refCount &&
        c->refList[refIdx] != nullptr) {
        const ZetH264Picture *ref = c->refList[refIdx];
        const ptrdiff_t lumaAt = (ptrdiff_t)(16 * c->mbY) * ref->lumaStride + 16 * c->mbX;
        const ptrdiff_t chromaAt = (ptrdiff_t)(8 * c->mbY) * ref->chromaStride + 8 * c->mbX;
        ZetH264MePredictPrefetchRight(ref, lumaAt, chromaAt);
        ZetVideoKernelTable.Copy16x16(ref->luma + lumaAt, ref->lumaStride, luma, lumaStride);
        ZetVideoKernelTable.Copy8x8(ref->cb + chromaAt, ref->chromaStride, cb, chromaStride);
        ZetVideoKernelTable.Copy8x8(ref->cr + chromaAt, ref->chromaStride, cr, chromaStride);
        return;
    }
    ZetH264MePredictMacroblock(c, r, luma, lumaStride, cb, cr, chromaStride);
}
