// Motion-vector prediction: the neighbour caches loaded from macroblock
// records of a 3 x 2 picture (the current macroblock is the middle of the
// second row), and the predictions the standard's clause 8.4.1.3 gives.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "h264/ZetH264MvPred.h"
#include "support/ZetTestAllocator.h"

// Found by argument lookup, so beside the global type; internal to this file.
static bool operator==(ZetH264MotionVector a, ZetH264MotionVector b) { return a.x == b.x && a.y == b.y; }
static std::ostream &operator<<(std::ostream &o, ZetH264MotionVector v) {
    return o << "(" << v.x << ", " << v.y << ")";
}

namespace {

constexpr uint32_t kPerRow = 3, kCurrent = 4;
constexpr uint8_t kAll = ZET_H264_NEIGHBOUR_LEFT | ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_TOP_RIGHT |
                         ZET_H264_NEIGHBOUR_TOP_LEFT;

struct Neighbourhood {
    std::vector<ZetH264MbData> records = std::vector<ZetH264MbData>(6);
    ZetH264MotionVector mv[ZET_H264_MV_CACHE_SIZE];
    int16_t ref[ZET_H264_REF_CACHE_SIZE];

    Neighbourhood() { ZetH264MbDataInit(records.data(), (uint32_t)records.size()); }
    // An inter macroblock with one vector and one reference index everywhere.
    void Inter(uint32_t address, ZetH264MotionVector v, uint8_t refIdx) {
        ZetH264MbData &r = records[address];
        r.kind = ZET_H264_MB_P;
        for (ZetH264MotionVector &m : r.mv)
            m = v;
        for (uint8_t &i : r.refIdxL0)
            i = refIdx;
    }
    void Load(uint8_t neighbours) { ZetH264LoadNeighbourMotion(&records[kCurrent], neighbours, kPerRow, mv, ref); }
    ZetH264MotionVector Median(int32_t refIdx) {
        ZetH264MotionVector out{99, 99};
        ZetH264PredictMotionVectorMedian(mv, ref, refIdx, &out);
        return out;
    }
    ZetH264MotionVector Predict(int32_t kind, int32_t refIdx, uint32_t quadrant, uint32_t sub, uint32_t widthClass) {
        ZetH264MotionVector out{99, 99};
        ZetH264PredictMotionVector(mv, ref, kind, refIdx, quadrant, sub, widthClass, &out);
        return out;
    }
};

constexpr uint32_t kLeft = kCurrent - 1, kTop = kCurrent - kPerRow, kTopRight = kTop + 1, kTopLeft = kTop - 1;


TEST(H264MvPred, LoaderFillsBothCaches) {
    Neighbourhood n;
    n.Inter(kLeft, {1, 1}, 2);
    n.records[kLeft].mv[5] = {5, 0};
    n.records[kLeft].mv[15] = {15, 0};
    n.records[kLeft].refIdxL0[3] = 4;
    n.Inter(kTop, {2, 2}, 1);
    n.records[kTop].mv[10] = {10, 1};
    n.records[kTop].mv[14] = {14, 1};
    n.Load(ZET_H264_NEIGHBOUR_LEFT | ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_TOP_LEFT);
    // Top-left is intra (the reset kind), top-right unavailable.
    const int16_t expectedRef[12] = {-1, 1, 1, -2, 2, 0, 0, -2, 4, 0, 0, -2};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(n.ref[i], expectedRef[i]) << i;
    EXPECT_EQ(n.mv[6], (ZetH264MotionVector{5, 0}));
    EXPECT_EQ(n.mv[12], (ZetH264MotionVector{1, 1}));
    EXPECT_EQ(n.mv[24], (ZetH264MotionVector{15, 0}));
    EXPECT_EQ(n.mv[1], (ZetH264MotionVector{10, 1}));
    EXPECT_EQ(n.mv[3], (ZetH264MotionVector{14, 1}));
    EXPECT_EQ(n.mv[0], (ZetH264MotionVector{0, 0})) << "intra";
    EXPECT_EQ(n.mv[5], (ZetH264MotionVector{0, 0})) << "unavailable";
}

TEST(H264MvPred, LeftOnlyNeighbourGivesItsVectorWhateverTheReference) {
    Neighbourhood n;
    n.Inter(kLeft, {7, -3}, 2);
    n.Load(ZET_H264_NEIGHBOUR_LEFT);
    EXPECT_EQ(n.Median(0), (ZetH264MotionVector{7, -3}));
    EXPECT_EQ(n.Median(2), (ZetH264MotionVector{7, -3}));
    Neighbourhood intra;
    intra.Load(ZET_H264_NEIGHBOUR_LEFT);
    EXPECT_EQ(intra.Median(0), (ZetH264MotionVector{0, 0}));
}

TEST(H264MvPred, MedianOfThreeMatchingNeighbours) {
    Neighbourhood n;
    n.Inter(kLeft, {4, -2}, 0);
    n.Inter(kTop, {8, 6}, 0);
    n.Inter(kTopRight, {-1, 0}, 0);
    n.Load(kAll);
    EXPECT_EQ(n.Median(0), (ZetH264MotionVector{4, 0}));
    // Exactly one neighbour with the reference: its vector.
    EXPECT_EQ(n.Median(1), (ZetH264MotionVector{4, 0})) << "none match: median";
    n.records[kTop].refIdxL0[2] = n.records[kTop].refIdxL0[3] = 1;
    n.Load(kAll);
    EXPECT_EQ(n.Median(1), (ZetH264MotionVector{8, 6}));
    // Top-right missing: the top-left takes its place.
    n.Inter(kTopLeft, {-9, 9}, 0);
    n.Load(kAll & ~ZET_H264_NEIGHBOUR_TOP_RIGHT);
    EXPECT_EQ(n.Median(0), (ZetH264MotionVector{4, 6})) << "median of (4,-2), (8,6), (-9,9)";
}

TEST(H264MvPred, DirectionalRulesOf16x8And8x16) {
    Neighbourhood n;
    n.Inter(kLeft, {1, 10}, 0);
    n.Inter(kTop, {2, 20}, 1);
    n.Inter(kTopRight, {3, 30}, 1);
    n.Inter(kTopLeft, {4, 40}, 2);
    n.Load(kAll);
    // Upper 16x8: the above vector when its reference matches.
    EXPECT_EQ(n.Predict(ZET_H264_PARTITION_16X8, 1, 0, 0, ZET_H264_WIDTH_16), (ZetH264MotionVector{2, 20}));
    // Lower 16x8: the left vector when its reference matches.
    EXPECT_EQ(n.Predict(ZET_H264_PARTITION_16X8, 0, 2, 0, ZET_H264_WIDTH_16), (ZetH264MotionVector{1, 10}));
    // Lower 16x8 never looks at the top-right macroblock (reference 1 would
    // match there): C is D, the left macroblock's block 7. No reference matches,
    // so the median of A (1,10), B (the current block (0,1), still (0,0)), D (1,10).
    EXPECT_EQ(n.Predict(ZET_H264_PARTITION_16X8, 1, 2, 0, ZET_H264_WIDTH_16), (ZetH264MotionVector{1, 10}));
    // Left 8x16: the left vector.
    EXPECT_EQ(n.Predict(ZET_H264_PARTITION_8X16, 0, 0, 0, ZET_H264_WIDTH_8), (ZetH264MotionVector{1, 10}));
    // Right 8x16: the top-right macroblock's block when its reference matches.
    EXPECT_EQ(n.Predict(ZET_H264_PARTITION_8X16, 1, 1, 0, ZET_H264_WIDTH_8), (ZetH264MotionVector{3, 30}));
    // Without the top-right macroblock: the top macroblock's block just left of the partition.
    n.records[kTop].mv[11] = {5, 50};
    n.Load(kAll & ~ZET_H264_NEIGHBOUR_TOP_RIGHT);
    EXPECT_EQ(n.Predict(ZET_H264_PARTITION_8X16, 1, 1, 0, ZET_H264_WIDTH_8), (ZetH264MotionVector{5, 50}));
}

TEST(H264MvPred, LaterBlocksAreReplacedByTheAboveLeft) {
    Neighbourhood n;
    n.Load(0);
    // The current macroblock's decoded blocks (0,0) and (1,0) with reference 0.
    ZetH264MvCacheFill(n.mv, 0, 0, 1, 1, {6, 6});
    ZetH264MvCacheFill(n.mv, 1, 0, 1, 1, {8, 8});
    ZetH264MvCacheFill(n.mv, 0, 1, 1, 1, {3, 3});
    ZetH264MvCacheFill(n.mv, 2, 0, 1, 1, {100, 100}); // quadrant 1: not decoded before quadrant 0 ends
    n.ref[5] = 0;
    n.ref[6] = 0;
    // Block (1,1) of quadrant 0: A (0,1), B (1,0), C would be (2,0), replaced by D (0,0).
    EXPECT_EQ(n.Predict(ZET_H264_PARTITION_OTHER, 0, 0, 3, ZET_H264_WIDTH_4), (ZetH264MotionVector{6, 6}))
        << "median of (3,3), (8,8), (6,6)";
}

TEST(H264MvPred, SkipVectorRules) {
    struct Case {
        const char *what;
        uint8_t neighbours;
        bool leftIntra;
        ZetH264MotionVector top;
        uint8_t topRef;
        ZetH264MotionVector expected;
    };
    const Case cases[] = {
        {"left intra, top zero vector with reference 0", kAll, true, {0, 0}, 0, {0, 0}},
        {"left picture edge", kAll & ~ZET_H264_NEIGHBOUR_LEFT, false, {5, 5}, 0, {0, 0}},
        {"top picture edge", kAll & ~ZET_H264_NEIGHBOUR_TOP, false, {5, 5}, 0, {0, 0}},
        // Left (2,-2) ref 0, top (5,5) ref 0, top-right (9,1) ref 0: median.
        {"median", kAll, false, {5, 5}, 0, {5, 1}},
        // Left intra (-1), top reference 1, top-right ref 0: only the top-right matches.
        {"one match", kAll, true, {5, 5}, 1, {9, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Neighbourhood n;
        if (!c.leftIntra)
            n.Inter(kLeft, {2, -2}, 0);
        n.Inter(kTop, c.top, c.topRef);
        n.Inter(kTopRight, {9, 1}, 0);
        n.Load(c.neighbours);
        ZetH264MotionVector out{99, 99};
        ZetH264PredictSkipMotionVector(n.mv, n.ref, c.neighbours, &out);
        EXPECT_EQ(out, c.expected);
    }
}

} // namespace

namespace {

TEST(H264MvPred, CabacLoaderFillsCachesAndIncrements) {
    Neighbourhood n;
    ZetH264MbData &left = n.records[kLeft];
    n.Inter(kLeft, {1, 1}, 0);
    left.refIdxL0[1] = 2;
    left.refIdxL0[3] = 1;
    left.motionPredictionFlagL0[3] = 1;
    left.mvd[5] = {20, -40};
    left.mvd[13] = {-3, 0};
    left.codedBlockPattern = 0x22; // luma block 1, chroma 2
    left.codedBlockFlags[5] = left.codedBlockFlags[13] = 1;
    left.codedBlockFlags[17] = 1; // Cb block 1
    left.transformSize8x8Flag = 1;
    n.records[kTop].kind = ZET_H264_MB_I_PCM;
    n.Inter(kTopRight, {0, 0}, 3);
    n.records[kTopRight].motionPredictionFlagL0[2] = 1;
    ZetTestAllocator allocator;
    ZetH264SliceCtx context;
    ASSERT_NE(ZetH264SliceCtxConstruct(&context, allocator), nullptr);
    ZetH264LoadNeighbourMotionCabac(&n.records[kCurrent], kAll, kPerRow, &context);

    EXPECT_EQ(context.mvdCache[6], (ZetH264MotionVector{20, -40}));
    EXPECT_EQ(context.mvdCache[18], (ZetH264MotionVector{-3, 0}));
    EXPECT_EQ(context.mvdCache[1], (ZetH264MotionVector{0, 0}));
    const int16_t expectedRef[12] = {-1, -1, -1, 0, 2, 0, 0, -2, 0, 0, 0, -2};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(context.refCtxCache[i], expectedRef[i]) << i;
    EXPECT_EQ(context.refCache[8], 1) << "the motion cache keeps the index";
    const ZetH264CabacIncrements &inc = context.cabacIncrements;
    EXPECT_EQ(inc.mbSkip, 2);
    EXPECT_EQ(inc.mbTypeI, 2);
    EXPECT_EQ(inc.cbpLumaA[0], 0);
    EXPECT_EQ(inc.cbpLumaA[1], 1);
    EXPECT_EQ(inc.cbpLumaB[0], 0) << "I_PCM counts as coded";
    EXPECT_EQ(inc.cbpChroma[0], 3);
    EXPECT_EQ(inc.cbpChroma[1], 7);
    EXPECT_EQ(inc.chromaPred, 0);
    EXPECT_EQ(inc.baseMode, 2);
    EXPECT_EQ(inc.transform8x8, 1);
    const uint8_t lumaA[4] = {1, 0, 1, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(inc.cbfLumaA[i], lumaA[i]) << i;
        EXPECT_EQ(inc.cbfLumaB[i], 1) << i;
    }
    EXPECT_EQ(inc.cbfChromaA[0][0], 1);
    EXPECT_EQ(inc.cbfChromaA[1][0], 0);
    EXPECT_EQ(inc.cbfDcB[2], 1);
    EXPECT_EQ(inc.cbfDcA[0], 0);

    EXPECT_EQ(ZetH264CabacRefIdxCtxIdxInc(context.refCtxCache, 5), 1u);
    EXPECT_EQ(ZetH264CabacMvdCtxIdxIncX(context.mvdCache, 7), 1u);
    EXPECT_EQ(ZetH264CabacMvdCtxIdxIncY(context.mvdCache, 7), 2u);
    EXPECT_EQ(ZetH264CabacMvdCtxIdxIncX(context.mvdCache, 19), 1u) << "|-3| + 0";
    EXPECT_EQ(ZetH264CabacCtxIdxIncFromNeighbours(kAll, &left, &n.records[kTop]), 1u);
    EXPECT_EQ(ZetH264CabacCtxIdxIncFromNeighbours(ZET_H264_NEIGHBOUR_TOP, &left, &n.records[kTop]), 0u);

    // Unavailable neighbours: none counted, base mode counts them.
    ZetH264LoadNeighbourMotionCabac(&n.records[kCurrent], 0, kPerRow, &context);
    EXPECT_EQ(context.cabacIncrements.mbSkip, 0);
    EXPECT_EQ(context.cabacIncrements.baseMode, 2);
    EXPECT_EQ(context.cabacIncrements.cbpChroma[1], 4);
    ZetH264SliceCtxDestruct(&context);
}

} // namespace

namespace {

// The skip decision reads its increment before the other increments are
// loaded: both must count the same neighbours.
TEST(H264MvPred, SkipIncrementAloneMatchesTheFullLoad) {
    struct Case {
        uint16_t leftKind, topKind;
        uint8_t neighbours;
        uint32_t expected;
    };
    constexpr uint8_t kLeftTop = ZET_H264_NEIGHBOUR_LEFT | ZET_H264_NEIGHBOUR_TOP;
    const Case cases[] = {
        {ZET_H264_MB_P, ZET_H264_MB_P, kLeftTop, 2},
        {ZET_H264_MB_P_SKIP, ZET_H264_MB_P, kLeftTop, 1},
        {ZET_H264_MB_P, ZET_H264_MB_P_SKIP, kLeftTop, 1},
        {ZET_H264_MB_P_SKIP, ZET_H264_MB_P_SKIP, kLeftTop, 0},
        {ZET_H264_MB_INTRA_4X4, ZET_H264_MB_I_PCM, kLeftTop, 2},
        {ZET_H264_MB_P, ZET_H264_MB_P, ZET_H264_NEIGHBOUR_LEFT, 1},
        {ZET_H264_MB_P, ZET_H264_MB_P, ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_TOP_LEFT, 1},
        {ZET_H264_MB_P, ZET_H264_MB_P, 0, 0},
    };
    ZetTestAllocator allocator;
    ZetH264SliceCtx context;
    ASSERT_NE(ZetH264SliceCtxConstruct(&context, allocator), nullptr);
    for (const Case &c : cases) {
        Neighbourhood n;
        n.records[kLeft].kind = c.leftKind;
        n.records[kTop].kind = c.topKind;
        ZetH264LoadNeighbourMotionCabac(&n.records[kCurrent], c.neighbours, kPerRow, &context);
        const uint32_t alone = ZetH264CabacSkipIncrement(&n.records[kCurrent], c.neighbours, kPerRow);
        EXPECT_EQ(alone, c.expected) << c.leftKind << " " << c.topKind << " " << (int)c.neighbours;
        EXPECT_EQ(alone, context.cabacIncrements.mbSkip) << c.leftKind << " " << c.topKind;
    }
    ZetH264SliceCtxDestruct(&context);
}

} // namespace

namespace {

// Skipped macroblocks load only the four entries their vector reads: for every
// availability of the four neighbours and a spread of their kinds, vectors and
// references, the vector equals the one from the whole load.
TEST(H264MvPred, SkipLoadGivesTheVectorOfTheWholeLoad) {
    struct Neighbour {
        bool intra;
        ZetH264MotionVector mv;
        uint8_t refIdx;
    };
    struct Setting {
        Neighbour left, top, topRight, topLeft;
    };
    const Setting settings[] = {
        {{false, {2, -2}, 0}, {false, {5, 5}, 0}, {false, {9, 1}, 0}, {false, {-7, 3}, 0}},
        {{false, {2, -2}, 1}, {false, {0, 0}, 0}, {false, {9, 1}, 2}, {false, {-7, 3}, 0}},
        {{true, {0, 0}, 0}, {false, {5, 5}, 1}, {true, {0, 0}, 0}, {false, {-7, 3}, 1}},
        {{false, {0, 0}, 0}, {false, {4, -4}, 0}, {false, {-3, 8}, 1}, {true, {0, 0}, 0}},
        {{false, {6, 6}, 2}, {true, {0, 0}, 0}, {false, {1, 1}, 0}, {false, {2, 2}, 0}},
    };
    constexpr uint8_t kBits[4] = {ZET_H264_NEIGHBOUR_LEFT, ZET_H264_NEIGHBOUR_TOP, ZET_H264_NEIGHBOUR_TOP_RIGHT,
                                  ZET_H264_NEIGHBOUR_TOP_LEFT};
    for (const Setting &setting : settings)
        for (uint32_t mask = 0; mask < 16; ++mask) {
            Neighbourhood n;
            const std::pair<uint32_t, const Neighbour *> placed[4] = {
                {kLeft, &setting.left}, {kTop, &setting.top}, {kTopRight, &setting.topRight},
                {kTopLeft, &setting.topLeft}};
            uint8_t neighbours = 0;
            for (uint32_t k = 0; k < 4; ++k) {
                const Neighbour &one = *placed[k].second;
                if (one.intra)
                    n.records[placed[k].first].kind = ZET_H264_MB_INTRA_4X4;
                else
                    n.Inter(placed[k].first, one.mv, one.refIdx);
                // A different vector in the blocks no skipped macroblock reads.
                n.records[placed[k].first].mv[0] = {77, 77};
                if (mask >> k & 1)
                    neighbours = (uint8_t)(neighbours | kBits[k]);
            }
            n.Load(neighbours);
            ZetH264MotionVector whole{99, 99}, subset{99, 99};
            ZetH264PredictSkipMotionVector(n.mv, n.ref, neighbours, &whole);
            ZetH264MotionVector mv[ZET_H264_MV_CACHE_SIZE];
            int16_t ref[ZET_H264_REF_CACHE_SIZE];
            memset(mv, 0x5A, sizeof mv); // entries the skip load leaves alone must not matter
            memset(ref, 0x5A, sizeof ref);
            ZetH264LoadSkipNeighbourMotion(&n.records[kCurrent], neighbours, kPerRow, mv, ref);
            ZetH264PredictSkipMotionVector(mv, ref, neighbours, &subset);
            EXPECT_EQ(subset, whole) << "setting " << (&setting - settings) << " neighbours " << (int)neighbours;
        }
}

// Distinct vectors and references per block of the four neighbours, by
// variant: one of them intra (0-3), all inter (4), or all on reference 0 with
// a zero vector beside block 0 on the left (5, the skip's zero rule).
constexpr uint32_t kVariants = 6;
void SpreadNeighbours(Neighbourhood &n, uint32_t variant) {
    constexpr uint32_t kAround[4] = {kLeft, kTop, kTopRight, kTopLeft};
    for (uint32_t k = 0; k < 4; ++k) {
        ZetH264MbData &r = n.records[kAround[k]];
        n.Inter(kAround[k], {0, 0}, 0);
        for (uint32_t b = 0; b < 16; ++b)
            r.mv[b] = {(int16_t)(16 * k + b), (int16_t)(3 - (int16_t)b)};
        for (uint32_t q = 0; q < 4; ++q)
            r.refIdxL0[q] = variant == 5 ? 0 : (uint8_t)((k + q) % 3);
        if (k == variant)
            r.kind = ZET_H264_MB_INTRA_4X4;
    }
    if (variant == 5)
        n.records[kLeft].mv[5] = {0, 0};
}

// The two-copy loader fills both pairs of caches, over stale contents, exactly
// as the one-copy loader does, for every availability of the four neighbours.
TEST(H264MvPred, TwoCopyLoaderMatchesTheOneCopyLoader) {
    for (uint32_t mask = 0; mask < 16; ++mask)
        for (uint32_t variant = 0; variant < kVariants; ++variant) {
            Neighbourhood n;
            SpreadNeighbours(n, variant);
            n.Load((uint8_t)mask);
            ZetH264MotionVector mv[2][ZET_H264_MV_CACHE_SIZE];
            int16_t ref[2][ZET_H264_REF_CACHE_SIZE];
            memset(mv, 0x5A, sizeof mv);
            memset(ref, 0x5A, sizeof ref);
            ZetH264LoadNeighbourMotionTwice(&n.records[kCurrent], (uint8_t)mask, kPerRow, mv[0], ref[0], mv[1], ref[1]);
            for (uint32_t copy = 0; copy < 2; ++copy) {
                SCOPED_TRACE(testing::Message() << "mask " << mask << " variant " << variant << " copy " << copy);
                EXPECT_EQ(memcmp(mv[copy], n.mv, sizeof n.mv), 0);
                EXPECT_EQ(memcmp(ref[copy], n.ref, sizeof n.ref), 0);
                if (mask != 0)
                    continue;
                // No neighbour: every stale entry is cleared, every neighbour's reference unavailable.
                for (uint32_t i = 0; i < ZET_H264_MV_CACHE_SIZE; ++i)
                    EXPECT_EQ(mv[copy][i], (ZetH264MotionVector{0, 0})) << i;
                const int16_t expectedRef[ZET_H264_REF_CACHE_SIZE] = {-2, -2, -2, -2, -2, 0, 0, -2, -2, 0, 0, -2};
                for (uint32_t i = 0; i < ZET_H264_REF_CACHE_SIZE; ++i)
                    EXPECT_EQ(ref[copy][i], expectedRef[i]) << i;
            }
        }
}

// The joint skip and median prediction gives what the two separate ones give.
TEST(H264MvPred, JointSkipAndMedianMatchTheSeparatePredictions) {
    uint32_t zeroSkips = 0, medianSkips = 0;
    for (uint32_t mask = 0; mask < 16; ++mask)
        for (uint32_t variant = 0; variant < kVariants; ++variant) {
            Neighbourhood n;
            SpreadNeighbours(n, variant);
            n.Load((uint8_t)mask);
            ZetH264MotionVector skip{99, 99}, median{99, 99}, jointSkip{77, 77}, jointMedian{77, 77};
            ZetH264PredictSkipMotionVector(n.mv, n.ref, (uint8_t)mask, &skip);
            ZetH264PredictMotionVectorMedian(n.mv, n.ref, 0, &median);
            ZetH264PredictSkipAndMedianMotionVector(n.mv, n.ref, (uint8_t)mask, &jointSkip, &jointMedian);
            SCOPED_TRACE(testing::Message() << "mask " << mask << " variant " << variant);
            EXPECT_EQ(jointSkip, skip);
            EXPECT_EQ(jointMedian, median);
            (skip == ZetH264MotionVector{0, 0} ? zeroSkips : medianSkips) += 1;
        }
    // Both of the skip's outcomes are seen.
    EXPECT_GT(zeroSkips, 0u);
    EXPECT_GT(medianSkips, 0u);
}

} // namespace
