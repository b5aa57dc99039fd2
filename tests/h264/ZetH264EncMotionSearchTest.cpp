// Motion search: the diamond's masks, iterations and ties, the full search's
// window and order, the sub-sample patterns and grids, the quarter-sample
// descent, start vectors and candidates, and the prediction against the
// codec core's motion compensation. Landscapes are written as functions of
// the vector (ZetH264EncMotionFixtures.h), so every visit is observed.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "Os/ZetCpu.h"
#include "ZetH264EncMotionFixtures.h"
#include "h264/ZetH264EncSlice.h"

using namespace zet_h264_me_test;

namespace {

using Points = std::vector<std::pair<int32_t, int32_t>>;

// A 48x48 layer (3x3 macroblocks) and a context prepared on it.
class H264MotionSearch : public ::testing::Test {
  protected:
    void Prepare(uint32_t method, uint32_t accuracy, uint32_t rangeX, uint32_t rangeY) {
        ASSERT_TRUE(m.ok);
        m.layer.motion.meMethod = method;
        m.layer.motion.meAccuracy = accuracy;
        m.layer.motion.searchRangeX = rangeX;
        m.layer.motion.searchRangeY = rangeY;
        ZetH264MeContextPrepare(&c, &m.layer, m.Source());
    }
    // Macroblock (x, y), partition at (px, py) on reference 0.
    void At(uint32_t x, uint32_t y, int32_t px = 0, int32_t py = 0) {
        ZetH264MeSetMacroblock(&c, &m.layer, y * m.layer.mbWidth + x);
        ZetH264MeSetSource(&c, px, py);
        ASSERT_TRUE(ZetH264MeSetReference(&c, 0, px, py));
    }
    // Whole-sample points of the visits.
    static Points Whole(const FakeSad &fake) {
        Points out;
        for (const Visit &v : fake.visits)
            out.emplace_back(v.v.x / 4, v.v.y / 4);
        return out;
    }
    static Points Quarter(const FakeSad &fake) {
        Points out;
        for (const Visit &v : fake.visits)
            out.emplace_back(v.v.x, v.v.y);
        return out;
    }

    MotionLayer m{48, 48};
    ZetH264MeContext c{};
};

struct DiamondPoint {
    int32_t dx, dy;
};
// The large diamond in its testing order.
const DiamondPoint kLarge[8] = {{0, -2}, {-1, -1}, {1, -1}, {-2, 0}, {2, 0}, {-1, 1}, {1, 1}, {0, 2}};

} // namespace

TEST(H264MotionCosts, VectorBitsAreTheSignedExpGolombLengthsAndTheTablesEndAt51) {
    const struct {
        int32_t d;
        uint32_t bits;
    } cases[] = {{0, 1},     {1, 3},     {-1, 3},    {2, 5},      {-3, 5},     {4, 7},     {-7, 7},
                 {8, 9},     {20, 11},   {-20, 11},  {1535, 23},  {-1535, 23}, {1536, 23}, {2047, 23},
                 {2048, 25}, {-4000, 25}, {9000, 29}};
    for (const auto &t : cases)
        EXPECT_EQ(ZetH264MeVectorBits(t.d), t.bits) << t.d;
    EXPECT_EQ(ZetH264EncMotionLambda(17), 1u);
    EXPECT_EQ(ZetH264EncMotionLambda(18), 2u);
    EXPECT_EQ(ZetH264EncMotionLambda(51), 58u);
    EXPECT_EQ(ZetH264EncMotionLambda(80), 58u);
    EXPECT_EQ(ZetH264EncSkipThreshold(0), 1u);
    EXPECT_EQ(ZetH264EncSkipThreshold(28), 134u);
    EXPECT_EQ(ZetH264EncSkipThreshold(51), 8800u);
}

// Against the scalar rule for every count (the four-at-a-time groups and the
// tail), vectors and predictors up to the 16-bit limits, and lambdas on both
// sides of the vector path's bound.
TEST(H264MotionCosts, CandidateCostsAreTheSadsPlusLambdaTimesTheVectorBits) {
    std::mt19937 random(5);
    const int16_t extremes[] = {0, 1, -1, 2, -2, 3, 255, -256, 2047, -2048, 32767, -32768};
    for (uint32_t lambda : {0u, 1u, 2u, 58u, 991u, 992u, 993u, 4000u})
        for (uint32_t trial = 0; trial < 200; ++trial) {
            const uint32_t n = trial % 17;
            const bool wide = trial % 3 == 0;
            const auto component = [&]() -> int16_t {
                return wide ? extremes[random() % (sizeof extremes / sizeof extremes[0])]
                            : (int16_t)((int32_t)(random() % 401) - 200);
            };
            const ZetH264MotionVector p = V(component(), component());
            ZetH264MotionVector v[16];
            uint32_t sads[16], costs[16];
            for (uint32_t i = 0; i < n; ++i) {
                v[i] = V(component(), component());
                sads[i] = (uint32_t)(random() % 65281);
            }
            ZetH264MeCandidateCosts(v, sads, n, p, lambda, costs);
            for (uint32_t i = 0; i < n; ++i)
                EXPECT_EQ(costs[i], sads[i] + lambda * (ZetH264MeVectorBits(v[i].x - p.x) +
                                                        ZetH264MeVectorBits(v[i].y - p.y)))
                    << "lambda " << lambda << " candidate " << i << " of " << n << " at " << v[i] << " from " << p;
        }
}

namespace {

// 2 floor(log2(codeNum + 1)) + 1 by counting the halvings of codeNum + 1.
uint32_t SignedExpGolombLength(int32_t d) {
    uint64_t m = (d > 0 ? 2 * (uint64_t)d - 1 : 2 * (uint64_t)(-(int64_t)d)) + 1;
    uint32_t log = 0;
    for (; m > 1; m /= 2)
        ++log;
    return 2 * log + 1;
}

} // namespace

// Every difference of either component across the table's ends and the
// whole 16-bit span's, with the predictor on either side of the vector.
TEST(H264MotionCosts, CandidateCostsHoldForEveryDifferenceAcrossTheTableEnds) {
    std::vector<int32_t> differences;
    for (int32_t d = -4200; d <= 4200; ++d)
        differences.push_back(d);
    for (int32_t d : {-65535, -40000, -32768, 32767, 40000, 65535})
        differences.push_back(d);
    for (int32_t d : differences) {
        // v - p = d within 16-bit components.
        const int16_t from = (int16_t)(d >= 0 ? std::max(-32768, 32767 - d) : std::min(32767, -32768 - d));
        const int16_t to = (int16_t)(from + d);
        const ZetH264MotionVector v[2] = {V(to, 5), V(5, to)}, p[2] = {V(from, 5), V(5, from)};
        const uint32_t sads[2] = {7, 9};
        for (int k = 0; k < 2; ++k) {
            uint32_t cost = 0;
            ZetH264MeCandidateCosts(v + k, sads + k, 1, p[k], 3, &cost);
            EXPECT_EQ(ZetH264MeVectorBits(d), SignedExpGolombLength(d)) << d;
            EXPECT_EQ(cost, sads[k] + 3 * (SignedExpGolombLength(d) + 1)) << d << " component " << k;
        }
    }
}

TEST_F(H264MotionSearch, SetSearchFunctionsPicksDiamondOrFullAndTheirRefinements) {
    const struct {
        uint32_t method;
        ZetH264MeIntegerSearch search;
        ZetH264MeRefinement refine;
    } cases[] = {{ZET_H264_ENC_SEARCH_FULL, ZetH264MeFullSearch, ZetH264MeSubpelGridRefine},
                 {ZET_H264_ENC_SEARCH_DIAMOND, ZetH264MeDiamondSearch, ZetH264MeSubpelPatternRefine},
                 {ZET_H264_ENC_SEARCH_HIERARCHICAL, ZetH264MeDiamondSearch, ZetH264MeSubpelPatternRefine}};
    for (const auto &t : cases) {
        ZetH264MeSetSearchFunctions(&c, t.method);
        EXPECT_EQ(c.integerSearch, t.search);
        EXPECT_EQ(c.refine, t.refine);
        EXPECT_EQ(c.baseRefine, ZetH264MeQuarterPelDescent);
    }
}

TEST_F(H264MotionSearch, PrepareDerivesIterationsAndTheHalfAndQuarterSwitches) {
    const struct {
        uint32_t accuracy, rangeX, rangeY, iterations;
        ZetBool half, quarter;
    } cases[] = {
        {ZET_H264_ENC_ACCURACY_WHOLE, 16, 16, 16, ZET_FALSE, ZET_FALSE},
        {ZET_H264_ENC_ACCURACY_HALF, 16, 16, 16, ZET_TRUE, ZET_FALSE},
        {ZET_H264_ENC_ACCURACY_QUARTER, 16, 16, 16, ZET_TRUE, ZET_TRUE},
        {ZET_H264_ENC_ACCURACY_QUARTER, 0, 0, 0, ZET_FALSE, ZET_FALSE},
        {ZET_H264_ENC_ACCURACY_QUARTER, 0, 4, 2, ZET_TRUE, ZET_TRUE},
        {ZET_H264_ENC_ACCURACY_HALF, 3, 0, 2, ZET_TRUE, ZET_FALSE},
        {ZET_H264_ENC_ACCURACY_QUARTER, 2, 3, 3, ZET_TRUE, ZET_TRUE},
    };
    for (const auto &t : cases) {
        Prepare(ZET_H264_ENC_SEARCH_DIAMOND, t.accuracy, t.rangeX, t.rangeY);
        EXPECT_EQ(c.iterations, t.iterations) << t.rangeX << "," << t.rangeY;
        EXPECT_EQ(c.halfSample, t.half) << t.accuracy << " " << t.rangeX << "," << t.rangeY;
        EXPECT_EQ(c.quarterSample, t.quarter) << t.accuracy << " " << t.rangeX << "," << t.rangeY;
    }
}

// After a first move in each direction the second iteration tests exactly
// the large-diamond points that the first iteration neither tested nor stood on.
TEST_F(H264MotionSearch, DiamondTestsOnlyThePointsThePreviousIterationLeftOut) {
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_WHOLE, 8, 8);
    for (const DiamondPoint &move : kLarge) {
        At(1, 1);
        FakeSad fake(&c, [&](const Visit &v) -> uint32_t {
            if (v.v == V(0, 0))
                return 1000;
            return v.v == V(4 * move.dx, 4 * move.dy) ? 500 : 2000;
        });
        ZetH264MotionVector out;
        const uint32_t cost = ZetH264MeDiamondSearch(&c, V(0, 0), &out, ZET_H264_ME_16X16, 0, V(0, 0), 1000, 0, 0, 0, 0);
        EXPECT_EQ(out, V(move.dx, move.dy));
        EXPECT_EQ(cost, 500u);

        Points expected;
        std::set<std::pair<int32_t, int32_t>> first = {{0, 0}};
        for (const DiamondPoint &d : kLarge) {
            expected.emplace_back(d.dx, d.dy);
            first.emplace(d.dx, d.dy);
        }
        for (const DiamondPoint &d : kLarge)
            if (!first.count({move.dx + d.dx, move.dy + d.dy}))
                expected.emplace_back(move.dx + d.dx, move.dy + d.dy);
        for (const auto &[dx, dy] : Points{{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
            expected.emplace_back(move.dx + dx, move.dy + dy);
        EXPECT_EQ(Whole(fake), expected) << "move " << move.dx << "," << move.dy;
    }
}

// A landscape falling to the right without end: each iteration moves two
// samples, the small diamond one more; N = (range x + range y + 1) / 2.
TEST_F(H264MotionSearch, DiamondRunsNIterationsAndARangeOfZeroReturnsTheStart) {
    const struct {
        uint32_t rangeX, rangeY;
        int32_t endX;
        size_t visits;
    } cases[] = {{0, 0, 0, 0}, {0, 1, 3, 8 + 4}, {1, 1, 3, 8 + 4}, {2, 3, 7, 8 + 2 * 5 + 4}, {4, 4, 9, 8 + 3 * 5 + 4}};
    for (const auto &t : cases) {
        Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_WHOLE, t.rangeX, t.rangeY);
        At(1, 1);
        FakeSad fake(&c, [](const Visit &v) { return (uint32_t)(10000 - v.v.x); });
        ZetH264MotionVector out;
        const uint32_t cost = ZetH264MeDiamondSearch(&c, V(0, 0), &out, ZET_H264_ME_16X16, 0, V(0, 0), 10000, 0, 0, 0, 0);
        EXPECT_EQ(out, V(t.endX, 0)) << t.rangeX << "," << t.rangeY;
        EXPECT_EQ(cost, (uint32_t)(10000 - 4 * t.endX));
        EXPECT_EQ(fake.visits.size(), t.visits) << t.rangeX << "," << t.rangeY;
    }
}

TEST_F(H264MotionSearch, DiamondStopsWhenNothingImprovesAndNeverLeavesTheClampRange) {
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_WHOLE, 32, 32);
    {
        // Minimum at x = 4: two moves, a third iteration that finds nothing, the small diamond.
        At(1, 1);
        FakeSad fake(&c, [](const Visit &v) { return (uint32_t)(std::abs(v.v.x - 16) + std::abs(v.v.y)); });
        ZetH264MotionVector out;
        EXPECT_EQ(ZetH264MeDiamondSearch(&c, V(0, 0), &out, ZET_H264_ME_16X16, 0, V(0, 0), 16, 0, 0, 0, 0), 0u);
        EXPECT_EQ(out, V(4, 0));
        EXPECT_EQ(fake.visits.size(), 8u + 5 + 5 + 4);
    }
    {
        // Falling towards the right edge of the last column: 48 + 2 samples is the end (clamp 72 quarter samples).
        At(2, 1);
        FakeSad fake(&c, [](const Visit &v) { return (uint32_t)(10000 - v.v.x); });
        ZetH264MotionVector out;
        ZetH264MeDiamondSearch(&c, V(0, 0), &out, ZET_H264_ME_16X16, 0, V(0, 0), 10000, 0, 0, 0, 0);
        EXPECT_EQ(out, V(18, 0));
        for (const Visit &v : fake.visits)
            EXPECT_LE(v.v.x, 72);
    }
    {
        // And towards the top edge of row 0: 18 samples before the picture.
        At(1, 0);
        FakeSad fake(&c, [](const Visit &v) { return (uint32_t)(10000 + v.v.y); });
        ZetH264MotionVector out;
        ZetH264MeDiamondSearch(&c, V(0, 0), &out, ZET_H264_ME_16X16, 0, V(0, 0), 10000, 0, 0, 0, 0);
        EXPECT_EQ(out, V(0, -18));
        for (const Visit &v : fake.visits)
            EXPECT_GE(v.v.y, -72);
    }
}

TEST_F(H264MotionSearch, DiamondTiesKeepTheCentreAndTheEarlierPoint) {
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_WHOLE, 8, 8);
    const struct {
        const char *name;
        std::map<std::pair<int32_t, int32_t>, uint32_t> costs; // whole samples
        uint32_t other;                                        // every other point
        ZetH264MotionVector end;
    } cases[] = {
        {"flat", {}, 100, V(0, 0)},
        {"two equal diamond points", {{{-1, -1}, 10}, {{1, -1}, 10}}, 100, V(-1, -1)},
        {"small diamond equal to the centre", {{{-1, 0}, 100}, {{1, 0}, 100}}, 200, V(0, 0)},
        {"two equal small diamond points", {{{-1, 0}, 50}, {{1, 0}, 50}, {{0, 1}, 50}}, 100, V(-1, 0)},
    };
    for (const auto &t : cases) {
        At(1, 1);
        FakeSad fake(&c, [&](const Visit &v) {
            const auto it = t.costs.find({v.v.x / 4, v.v.y / 4});
            return it != t.costs.end() ? it->second : t.other;
        });
        ZetH264MotionVector out;
        ZetH264MeDiamondSearch(&c, V(0, 0), &out, ZET_H264_ME_16X16, 0, V(0, 0), 100, 0, 0, 0, 0);
        EXPECT_EQ(out, t.end) << t.name;
    }
}

// On flat SADs the vector bits decide: the diamond walks onto the predictor
// (one step, two steps, a diagonal) and the closing small diamond takes the
// last whole sample (a predictor one sample away ties on the large diamond
// with the start's cost), each ending at SAD + lambda x 2 bits.
TEST_F(H264MotionSearch, DiamondOnFlatSadsWalksOntoThePredictor) {
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_WHOLE, 8, 8);
    const struct {
        ZetH264MotionVector predicted; // quarter samples
        ZetH264MotionVector end;       // whole samples
    } cases[] = {{V(8, 0), V(2, 0)}, {V(16, 0), V(4, 0)}, {V(-4, 4), V(-1, 1)}, {V(0, -8), V(0, -2)},
                 {V(4, 0), V(1, 0)},  {V(0, 4), V(0, 1)},  {V(-12, -4), V(-3, -1)}};
    const uint32_t lambda = 4;
    for (const auto &t : cases) {
        At(1, 1);
        FakeSad fake(&c, [](const Visit &) { return 100u; });
        const uint32_t start =
            100 + lambda * (ZetH264MeVectorBits(-t.predicted.x) + ZetH264MeVectorBits(-t.predicted.y));
        ZetH264MotionVector out;
        EXPECT_EQ(ZetH264MeDiamondSearch(&c, t.predicted, &out, ZET_H264_ME_16X16, lambda, V(0, 0), start, 0, 0, 0, 0),
                  100 + 2 * lambda)
            << t.predicted;
        EXPECT_EQ(out, t.end) << t.predicted;
    }
}

// 48x48, range 16: column limits -16n - 8 .. 48 - 16n + 8 whole samples.
TEST_F(H264MotionSearch, FullSearchWindowIsClippedAtEveryEdgeAndScannedXOuter) {
    Prepare(ZET_H264_ENC_SEARCH_FULL, ZET_H264_ENC_ACCURACY_WHOLE, 16, 16);
    const struct {
        uint32_t mbX, mbY;
        ZetH264MotionVector start;
        int32_t px, py, width, height; // partition
        int32_t x0, x1, y0, y1;        // absolute window
    } cases[] = {
        {0, 0, V(0, 0), 0, 0, 16, 16, -8, 16, -8, 16},   // left and top clipped
        {2, 2, V(0, 0), 0, 0, 16, 16, -16, 8, -16, 8},   // right and bottom clipped
        {1, 1, V(0, 0), 0, 0, 16, 16, -16, 16, -16, 16}, // inside
        {0, 0, V(5, -3), 0, 0, 16, 16, -8, 21, -8, 13},  // window around a start
        {2, 2, V(0, 0), 8, 8, 8, 8, -16, 8, -16, 8},     // bottom-right 8x8: its offset counts
        {2, 2, V(0, 0), 0, 0, 8, 8, -16, 16, -16, 16},   // top-left 8x8
    };
    for (const auto &t : cases) {
        At(t.mbX, t.mbY, t.px, t.py);
        const ZetH264MeWindow w = ZetH264MeSearchWindow(&c, t.start, t.px, t.py, t.width, t.height);
        FakeSad fake(&c, [](const Visit &) { return 7u; });
        ZetH264MotionVector out;
        ZetH264MeFullSearch(&c, V(0, 0), &out, ZET_H264_ME_8X8, 0, t.start, 7, w.xmin, w.xmax, w.ymin, w.ymax);
        Points expected;
        for (int32_t x = t.x0; x <= t.x1; ++x)
            for (int32_t y = t.y0; y <= t.y1; ++y)
                expected.emplace_back(x, y);
        EXPECT_EQ(Whole(fake), expected) << t.mbX << "," << t.mbY << " start " << t.start;
        EXPECT_EQ(out, V(t.x0, t.y0)) << "the first of equal costs";
    }
}

TEST_F(H264MotionSearch, FullSearchKeepsTheFirstMinimumInXOuterOrder) {
    Prepare(ZET_H264_ENC_SEARCH_FULL, ZET_H264_ENC_ACCURACY_WHOLE, 8, 8);
    const struct {
        std::pair<int32_t, int32_t> a, b;
        ZetH264MotionVector end;
    } cases[] = {{{2, 5}, {3, -4}, V(2, 5)}, {{2, 5}, {2, -4}, V(2, -4)}, {{-8, 8}, {8, -8}, V(-8, 8)}};
    for (const auto &t : cases) {
        At(1, 1);
        FakeSad fake(&c, [&](const Visit &v) {
            const std::pair<int32_t, int32_t> p = {v.v.x / 4, v.v.y / 4};
            return p == t.a || p == t.b ? 3u : 9u;
        });
        ZetH264MotionVector out;
        EXPECT_EQ(ZetH264MeFullSearch(&c, V(0, 0), &out, ZET_H264_ME_16X16, 0, V(0, 0), 9, -8, 8, -8, 8), 3u);
        EXPECT_EQ(out, t.end);
    }
}

// The choice among scored candidates made by a kernel, eight at a time, is the
// search's own loop's: the full search (sixteen a call) and grid refinement
// (nine), the diamond and the pattern refinement, on landscapes of many equal
// costs with vector costs. A wrapper of the portable routine takes the
// kernel's way on any processor.
TEST_F(H264MotionSearch, ChoiceByKernelEqualsTheSearchsOwnLoop) {
    std::vector<ZetH264EncCheapestKernel> kernels = {
        [](const ZetH264MotionVector *v, const uint32_t *sads, uint32_t n, int32_t px, int32_t py, uint32_t lambda,
           uint32_t *best) { return kZetH264EncSadX4Portable.cheapest(v, sads, n, px, py, lambda, best); }};
    if (ZetProcessorHasAvx2())
        kernels.push_back(kZetH264EncSadX4Avx2.cheapest);
    struct Result {
        ZetH264MotionVector integer, refined;
        uint32_t cost, refinedCost;
    };
    for (const uint32_t method : {ZET_H264_ENC_SEARCH_FULL, ZET_H264_ENC_SEARCH_DIAMOND})
        for (uint32_t seed = 0; seed < 40; ++seed) {
            Prepare(method, ZET_H264_ENC_ACCURACY_QUARTER, 8, 8);
            const uint32_t lambda = seed % 4;
            const auto run = [&](ZetH264EncCheapestKernel kernel) {
                At(1, 1);
                c.cheapest = kernel;
                FakeSad fake(&c, [&](const Visit &v) {
                    const uint32_t h = ((uint32_t)v.v.x * 73856093u) ^ ((uint32_t)v.v.y * 19349663u) ^ (seed * 83492791u);
                    return (h >> 7) % 9 * 4;
                });
                Result r;
                r.cost = c.integerSearch(&c, V(3, -2), &r.integer, ZET_H264_ME_16X16, lambda, V(0, 0), 1000, -8, 8, -8, 8);
                r.refinedCost = c.refine(&c, V(4 * r.integer.x, 4 * r.integer.y), &r.refined, r.cost, V(3, -2),
                                         ZET_H264_ME_16X16, lambda);
                return r;
            };
            const Result own = run(nullptr);
            for (const ZetH264EncCheapestKernel kernel : kernels) {
                const Result r = run(kernel);
                EXPECT_EQ(r.integer, own.integer) << "method " << method << " seed " << seed;
                EXPECT_EQ(r.cost, own.cost) << "method " << method << " seed " << seed;
                EXPECT_EQ(r.refined, own.refined) << "method " << method << " seed " << seed;
                EXPECT_EQ(r.refinedCost, own.refinedCost) << "method " << method << " seed " << seed;
            }
        }
}

// Around the integer winner (8, 4): the half-sample cross, then the follow-up
// pair chosen by the last improving cross point; then the same in quarters.
namespace {

// The portable choice, counted: the smaller partitions' diamonds call it only
// where they take the 16x16 diamond's recorded sums.
uint32_t gRecordedChoices = 0;
int32_t CountedCheapest(const ZetH264MotionVector *v, const uint32_t *sads, uint32_t n, int32_t px, int32_t py,
                        uint32_t lambda, uint32_t *best) {
    ++gRecordedChoices;
    return kZetH264EncSadX4Portable.cheapest(v, sads, n, px, py, lambda, best);
}

} // namespace

// The 8x8, 16x8 and 8x16 diamonds from the 16x16 diamond's start take their
// first step and closing cross from its recorded partition sums: vectors and
// costs are those of the searches that score every point, on real textures
// (the source still, or moved by a whole or a fractional vector), macroblocks
// inside and at the picture's edges, several starts and lambdas.
TEST_F(H264MotionSearch, SmallerPartitionsFromTheRecordedNeighbourhoodSearchAsIfScored) {
    MotionLayer layer{64, 64};
    ASSERT_TRUE(layer.ok);
    layer.layer.motion.meMethod = ZET_H264_ENC_SEARCH_DIAMOND;
    layer.layer.motion.searchRangeX = layer.layer.motion.searchRangeY = 8;
    struct Found {
        ZetH264MotionVector v[9];
        uint32_t cost[9];
    };
    // Partitions after the 16x16: the four 8x8 blocks, the 16x8 and 8x16 halves.
    const struct {
        int32_t x, y;
        uint32_t shape;
    } parts[8] = {{0, 0, ZET_H264_ME_8X8},  {8, 0, ZET_H264_ME_8X8},  {0, 8, ZET_H264_ME_8X8},
                  {8, 8, ZET_H264_ME_8X8},  {0, 0, ZET_H264_ME_16X8}, {0, 8, ZET_H264_ME_16X8},
                  {0, 0, ZET_H264_ME_8X16}, {8, 0, ZET_H264_ME_8X16}};
    const auto search = [&](bool recorded, uint32_t mb, ZetH264MotionVector start, uint32_t lambda) {
        ZetH264MeContext context{};
        ZetH264MeContextPrepare(&context, &layer.layer, layer.Source());
        context.cheapest = CountedCheapest;
        if (!recorded)
            context.sadQuadrants = nullptr;
        ZetH264MeSetMacroblock(&context, &layer.layer, mb);
        Found f;
        for (uint32_t k = 0; k < 9; ++k) {
            const int32_t x = k == 0 ? 0 : parts[k - 1].x, y = k == 0 ? 0 : parts[k - 1].y;
            const uint32_t shape = k == 0 ? ZET_H264_ME_16X16 : parts[k - 1].shape;
            ZetH264MeSetSource(&context, x, y);
            EXPECT_TRUE(ZetH264MeSetReference(&context, 0, x, y));
            const ZetH264MotionVector p = V(4 * start.x + 3 - (int32_t)k, 4 * start.y - 2 + (int32_t)k);
            f.cost[k] = ZetH264MeDiamondSearch(&context, p, &f.v[k], shape, lambda, start, UINT32_MAX, 0, 0, 0, 0);
        }
        return f;
    };
    const ZetH264MotionVector moves[] = {V(0, 0), V(8, -4), V(-5, 6)};
    const ZetH264MotionVector starts[] = {V(0, 0), V(2, -1), V(-1, 1)};
    uint32_t reused = 0;
    for (const ZetH264MotionVector move : moves) {
        if (move.x != 0 || move.y != 0)
            layer.MoveSource(0, move);
        for (uint32_t mb = 0; mb < 16; ++mb)
            for (const ZetH264MotionVector start : starts)
                for (const uint32_t lambda : {0u, 4u, 16u}) {
                    gRecordedChoices = 0;
                    const Found scored = search(false, mb, start, lambda);
                    EXPECT_EQ(gRecordedChoices, 0u);
                    const Found taken = search(true, mb, start, lambda);
                    reused += gRecordedChoices;
                    for (uint32_t k = 0; k < 9; ++k) {
                        EXPECT_EQ(taken.v[k], scored.v[k]) << "move " << move << " mb " << mb << " start " << start
                                                           << " lambda " << lambda << " partition " << k;
                        EXPECT_EQ(taken.cost[k], scored.cost[k]) << "move " << move << " mb " << mb << " start "
                                                                 << start << " lambda " << lambda << " partition " << k;
                    }
                }
    }
    EXPECT_GT(reused, 1000u);
}

TEST_F(H264MotionSearch, PatternRefinementOrders) {
    const struct {
        const char *name;
        std::map<std::pair<int32_t, int32_t>, uint32_t> costs; // quarter samples; others 1000
        Points visits;
        ZetH264MotionVector end;
    } cases[] = {
        {"nothing improves", {}, {{6, 4}, {10, 4}, {8, 2}, {8, 6}, {7, 4}, {9, 4}, {8, 3}, {8, 5}}, V(8, 4)},
        {"below improves",
         {{{8, 6}, 900}},
         {{6, 4}, {10, 4}, {8, 2}, {8, 6}, {6, 6}, {10, 6}, {7, 6}, {9, 6}, {8, 5}, {8, 7}},
         V(8, 6)},
        {"left improves",
         {{{6, 4}, 900}},
         {{6, 4}, {10, 4}, {8, 2}, {8, 6}, {6, 6}, {6, 2}, {5, 4}, {7, 4}, {6, 3}, {6, 5}},
         V(6, 4)},
        {"right then above improve",
         {{{10, 4}, 900}, {{8, 2}, 800}},
         {{6, 4}, {10, 4}, {8, 2}, {8, 6}, {6, 2}, {10, 2}, {7, 2}, {9, 2}, {8, 1}, {8, 3}},
         V(8, 2)},
        {"right improves, above less so",
         {{{10, 4}, 900}, {{8, 2}, 950}, {{10, 6}, 850}},
         {{6, 4}, {10, 4}, {8, 2}, {8, 6}, {10, 6}, {10, 2}, {9, 6}, {11, 6}, {10, 5}, {10, 7}},
         V(10, 6)},
        {"quarter right improves",
         {{{9, 4}, 900}, {{9, 3}, 800}},
         {{6, 4}, {10, 4}, {8, 2}, {8, 6}, {7, 4}, {9, 4}, {8, 3}, {8, 5}, {9, 5}, {9, 3}},
         V(9, 3)},
    };
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_QUARTER, 8, 8);
    for (const auto &t : cases) {
        At(1, 1);
        FakeSad fake(&c, [&](const Visit &v) {
            const auto it = t.costs.find({v.v.x, v.v.y});
            return it != t.costs.end() ? it->second : 1000u;
        });
        ZetH264MotionVector out;
        const uint32_t cost = ZetH264MeSubpelPatternRefine(&c, V(8, 4), &out, 1000, V(8, 4), ZET_H264_ME_16X16, 0);
        EXPECT_EQ(Quarter(fake), t.visits) << t.name;
        EXPECT_EQ(out, t.end) << t.name;
        const auto it = t.costs.find({t.end.x, t.end.y});
        EXPECT_EQ(cost, it != t.costs.end() ? it->second : 1000u) << t.name;
    }
}

TEST_F(H264MotionSearch, RefinementSwitchesTable) {
    const Points half = {{6, 4}, {10, 4}, {8, 2}, {8, 6}}, quarter = {{7, 4}, {9, 4}, {8, 3}, {8, 5}};
    Points both = half;
    both.insert(both.end(), quarter.begin(), quarter.end());
    const struct {
        uint32_t accuracy, rangeX, rangeY;
        Points visits;
    } cases[] = {{ZET_H264_ENC_ACCURACY_WHOLE, 8, 8, {}},
                 {ZET_H264_ENC_ACCURACY_HALF, 8, 8, half},
                 {ZET_H264_ENC_ACCURACY_QUARTER, 8, 8, both},
                 {ZET_H264_ENC_ACCURACY_QUARTER, 0, 0, {}},
                 {ZET_H264_ENC_ACCURACY_QUARTER, 0, 2, both}};
    for (const auto &t : cases) {
        Prepare(ZET_H264_ENC_SEARCH_DIAMOND, t.accuracy, t.rangeX, t.rangeY);
        At(1, 1);
        FakeSad fake(&c, [](const Visit &) { return 1000u; });
        ZetH264MotionVector out;
        ZetH264MeSubpelPatternRefine(&c, V(8, 4), &out, 1000, V(8, 4), ZET_H264_ME_16X16, 0);
        EXPECT_EQ(Quarter(fake), t.visits) << t.accuracy << " " << t.rangeX << "," << t.rangeY;
    }
}

TEST_F(H264MotionSearch, GridRefinementTestsNineHalfThenNineQuarterPointsXOuter) {
    Prepare(ZET_H264_ENC_SEARCH_FULL, ZET_H264_ENC_ACCURACY_QUARTER, 8, 8);
    At(1, 1);
    // Best half point (10, 2); among its quarter grid (9, 3).
    FakeSad fake(&c, [](const Visit &v) {
        if (v.v == V(10, 2))
            return 500u;
        return v.v == V(9, 3) ? 400u : 1000u;
    });
    ZetH264MotionVector out;
    EXPECT_EQ(ZetH264MeSubpelGridRefine(&c, V(8, 4), &out, 1000, V(8, 4), ZET_H264_ME_16X16, 0), 400u);
    EXPECT_EQ(out, V(9, 3));
    const Points expected = {{6, 2}, {6, 4}, {6, 6}, {8, 2}, {8, 4}, {8, 6}, {10, 2}, {10, 4}, {10, 6},
                             {9, 1}, {9, 2}, {9, 3}, {10, 1}, {10, 2}, {10, 3}, {11, 1}, {11, 2}, {11, 3}};
    EXPECT_EQ(Quarter(fake), expected);
}

TEST_F(H264MotionSearch, QuarterDescentTakesAtMostEightStepsAndNeverStepsBack) {
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_QUARTER, 8, 8);
    At(1, 1);
    {
        FakeSad fake(&c, [](const Visit &v) { return (uint32_t)(1000 - v.v.x); });
        ZetH264MotionVector v = V(20, -4);
        EXPECT_EQ(ZetH264MeQuarterPelDescent(&c, &v, 980, ZET_H264_ME_8X8, 0), 1000u - 28);
        EXPECT_EQ(v, V(28, -4));
        ASSERT_EQ(fake.visits.size(), 4u + 7 * 3);
        // Each step after the first tests the three points away from where it came from.
        for (size_t step = 1; step < 8; ++step)
            for (size_t i = 0; i < 3; ++i)
                EXPECT_NE(fake.visits[4 + 3 * (step - 1) + i].v, V(20 + (int32_t)step - 1, -4)) << step;
    }
    {
        // A turn: down twice, then left along a valley, stopping at its end.
        FakeSad fake(&c, [](const Visit &v) {
            if (v.v.y < 2)
                return 1000u - (uint32_t)v.v.y;
            return v.v.y == 2 ? 900u + (uint32_t)std::abs(v.v.x + 3) : 2000u;
        });
        ZetH264MotionVector v = V(0, 0);
        EXPECT_EQ(ZetH264MeQuarterPelDescent(&c, &v, 1000, ZET_H264_ME_8X8, 0), 900u);
        EXPECT_EQ(v, V(-3, 2));
    }
    {
        // Vector bits count against the start: one quarter sample away costs 3 + 1 bits.
        FakeSad fake(&c, [](const Visit &v) { return v.v == V(21, -4) ? 95u : 100u; });
        ZetH264MotionVector v = V(20, -4);
        EXPECT_EQ(ZetH264MeQuarterPelDescent(&c, &v, 100, ZET_H264_ME_8X8, 4), 100u);
        EXPECT_EQ(v, V(20, -4));
        v = V(20, -4);
        EXPECT_EQ(ZetH264MeQuarterPelDescent(&c, &v, 100, ZET_H264_ME_8X8, 1), 99u);
        EXPECT_EQ(v, V(21, -4));
    }
}

// Lambda 4, SAD 100 everywhere unless a row says otherwise.
TEST_F(H264MotionSearch, StartVectorTriesTheZeroVectorTheRoundedPredictorAndTheList) {
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_QUARTER, 8, 8);
    const struct {
        const char *name;
        ZetH264MotionVector p;
        ZetBool tryNegative;
        std::map<std::pair<int32_t, int32_t>, uint32_t> sads; // quarter samples
        Points visits;
        ZetH264MotionVector start;
        uint32_t cost;
    } cases[] = {
        {"within 3 of zero", V(3, -3), ZET_FALSE, {}, {{0, 0}}, V(0, 0), 100 + 4 * (5 + 5)},
        {"rounded predictor", V(5, -7), ZET_FALSE, {}, {{0, 0}, {4, -8}}, V(1, -2), 100 + 4 * (3 + 3)},
        {"p & 3 of a whole predictor", V(4, 0), ZET_FALSE, {}, {{0, 0}, {4, 0}}, V(1, 0), 100 + 4 * (1 + 1)},
        {"equal cost keeps zero", V(4, 0), ZET_FALSE, {{{4, 0}, 124}}, {{0, 0}, {4, 0}}, V(0, 0), 100 + 4 * (7 + 1)},
        {"predictor clamped first", V(4000, 2), ZET_FALSE, {}, {{0, 0}, {136, 4}}, V(34, 1), 100 + 4 * (1 + 5)},
        {"unsigned rule", V(-2, 1), ZET_TRUE, {{{0, 0}, 100}}, {{0, 0}, {0, 0}}, V(0, 0), 100 + 4 * (5 + 3)},
    };
    for (const auto &t : cases) {
        At(1, 1);
        FakeSad fake(&c, [&](const Visit &v) {
            const auto it = t.sads.find({v.v.x, v.v.y});
            return it != t.sads.end() ? it->second : 100u;
        });
        ZetH264MotionVector start;
        EXPECT_EQ(ZetH264MeEvaluateCandidates(&c, t.p, &start, ZET_H264_ME_16X16, 4, t.tryNegative), t.cost) << t.name;
        EXPECT_EQ(start, t.start) << t.name;
        EXPECT_EQ(Quarter(fake), t.visits) << t.name;
    }
    // List entries come last, with the full vector cost.
    At(1, 1);
    ZetH264MeAddCandidate(&c, &m.layer, V(0, 0), V(-12, 8), 1, 1);
    FakeSad fake(&c, [](const Visit &v) { return v.v == V(-12, 8) ? 10u : 100u; });
    ZetH264MotionVector start;
    EXPECT_EQ(ZetH264MeEvaluateCandidates(&c, V(0, 0), &start, ZET_H264_ME_16X16, 4, ZET_FALSE), 10u + 4 * (9 + 9));
    EXPECT_EQ(start, V(-3, 2));
    EXPECT_EQ(Quarter(fake), (Points{{0, 0}, {-12, 8}}));
}

TEST_F(H264MotionSearch, CandidatesSkipZeroThePredictorAndDuplicatesAndAreClamped) {
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_QUARTER, 8, 8);
    At(0, 0);
    const ZetH264MotionVector p = V(8, 4);
    const ZetH264MotionVector offered[] = {V(0, 0),    V(8, 4),   V(9, 4),  V(10, 5), V(-1, -1), V(4000, -4000),
                                           V(196, -70), V(12, 12), V(16, 0), V(20, 0), V(24, 0),  V(28, 0),
                                           V(32, 0),    V(36, 0)};
    for (const ZetH264MotionVector &v : offered)
        ZetH264MeAddCandidate(&c, &m.layer, p, v, 0, 0);
    // Column 0 of 48: -72..200, row 0 likewise: (4000, -4000) -> (200, -72) -> (50, -18).
    const std::vector<ZetH264MotionVector> expected = {V(2, 1), V(-1, -1), V(50, -18), V(49, -18), V(3, 3),
                                                       V(4, 0), V(5, 0),   V(6, 0),    V(7, 0),    V(8, 0)};
    ASSERT_EQ(c.candidateCount, 10u);
    EXPECT_EQ(std::vector<ZetH264MotionVector>(c.candidates, c.candidates + 10), expected);
}

// "hme RC": zero-vector cost from the analysis record against the pre-pass vector's.
TEST_F(H264MotionSearch, HmeStartComesFromTheAnalysisRecord) {
    Prepare(ZET_H264_ENC_SEARCH_HIERARCHICAL, ZET_H264_ENC_ACCURACY_QUARTER, 8, 8);
    const struct {
        uint32_t zeroCost, prepassCost;
        uint8_t hasVector;
        ZetH264MotionVector start;
        uint32_t cost;
    } cases[] = {
        {500, 300, 1, V(5, -3), 300 + 2 * (11 + 9)}, // (20, -12) against p (0, 0): 11 + 9 bits
        {500, 480, 1, V(0, 0), 500 + 2 * 2},
        {500, 10, 0, V(0, 0), 500 + 2 * 2},
    };
    for (const auto &t : cases) {
        At(1, 1);
        ZetH264EncMbAnalysis a{};
        a.sad = t.zeroCost;
        a.prepassCost = t.prepassCost;
        a.prepassVector = V(20, -12);
        a.prepassHasVector = t.hasVector;
        FakeSad fake(&c, [](const Visit &) { return 5000u; });
        ZetH264MotionVector start;
        EXPECT_EQ(ZetH264MeEvaluateHmeCandidate(&c, &a, V(0, 0), &start, 2), t.cost);
        EXPECT_EQ(start, t.start);
        EXPECT_TRUE(fake.visits.empty()) << "nothing measured: the costs are the record's";
    }
}

TEST_F(H264MotionSearch, SadAtVectorReadsTheHalfSamplePlaneThatHoldsTheVector) {
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_QUARTER, 8, 8);
    const ZetH264Picture *r = m.Reference(0), *s = m.Source();
    const struct {
        ZetH264MotionVector v;
        const uint8_t *plane;
        int32_t x, y; // whole-sample position of the 8x8 block at (8, 0) of macroblock (1, 1)
    } cases[] = {
        {V(5, 6), r->half[1], 16 + 8 + 1, 16 + 1},   // vertical half, quarter bit of x ignored
        {V(-6, -2), r->half[2], 16 + 8 - 2, 16 - 1}, // centre
        {V(4, 0), r->luma, 16 + 8 + 1, 16},
        {V(-400, 0), r->luma, -18, 16}, // limited like the core's fetch: 18 samples out
    };
    for (const auto &t : cases) {
        At(1, 1, 8, 0);
        uint32_t expected = 0;
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
                expected += (uint32_t)std::abs(s->luma[(16 + y) * s->lumaStride + 24 + x] -
                                               t.plane[(t.y + y) * r->lumaStride + t.x + x]);
        EXPECT_EQ(ZetH264MeSadAtVector(&c, t.v, ZET_H264_ME_8X8), expected) << t.v;
    }
}

// Every fraction of every partition shape, near and far vectors, on every
// macroblock: the search's prediction is the core's motion compensation.
TEST_F(H264MotionSearch, PredictionOfEveryFractionAndShapeEqualsTheCoresMotionCompensation) {
    Prepare(ZET_H264_ENC_SEARCH_DIAMOND, ZET_H264_ENC_ACCURACY_QUARTER, 8, 8);
    m.FillPicture(m.Reference(1), 33, 0);
    const struct {
        uint8_t mbType, sub;
    } modes[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {4, 3}};
    int32_t spread = 0;
    for (const auto &mode : modes)
        for (int32_t fraction = 0; fraction < 16; ++fraction)
            for (uint32_t mb = 0; mb < m.layer.mbCount; ++mb, ++spread) {
                ZetH264MbData record{};
                record.mbType = mode.mbType;
                for (uint32_t q = 0; q < 4; ++q) {
                    record.subMbType[q] = mode.sub;
                    record.refIdxL0[q] = (uint8_t)((q + mb) & 1);
                }
                for (int32_t b = 0; b < 16; ++b) {
                    // Whole parts vary by block and run far past the edges every few macroblocks.
                    const int32_t far = (spread % 5 == 0) ? 40 * (b - 8) : 0;
                    record.mv[b] = V(4 * ((b * 7 + spread) % 9 - 4) + (fraction & 3) + far,
                                     4 * ((b * 5 + spread) % 7 - 3) + (fraction >> 2) - far);
                }
                ZetH264MeSetMacroblock(&c, &m.layer, mb);
                uint8_t luma[256], cb[64], cr[64];
                ASSERT_TRUE(ZetH264MePredictMacroblock(&c, &record, luma, 16, cb, cr, 8));
                CorePrediction core;
                ASSERT_TRUE(PredictWithCore(m, mb, record, &core));
                ASSERT_EQ(memcmp(luma, core.luma, 256), 0) << "type " << +mode.mbType << " sub " << +mode.sub
                                                           << " fraction " << fraction << " mb " << mb;
                ASSERT_EQ(memcmp(cb, core.cb, 64), 0) << "fraction " << fraction;
                ASSERT_EQ(memcmp(cr, core.cr, 64), 0) << "fraction " << fraction;
            }
}

namespace {

// Reference 0 builds its half-sample tiles on first read; reference 1 holds
// the same samples built whole by the portable routine. A 160x96 layer has
// tiles in three columns and nine rows.
class H264LazyHalfPlanes : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m.ok);
        m.FillPicture(m.Reference(1), 100, 3); // reference 0's seed
        m.layer.motion.meMethod = ZET_H264_ENC_SEARCH_DIAMOND;
        m.layer.motion.meAccuracy = ZET_H264_ENC_ACCURACY_QUARTER;
        m.layer.motion.searchRangeX = m.layer.motion.searchRangeY = 8;
        ZetH264MeContextPrepare(&c, &m.layer, m.Source());
    }
    // Reference 0's tiles unbuilt, its planes poisoned: a read before the build shows.
    void Forget() {
        ZetH264Picture *r = m.Reference(0);
        for (uint8_t *b : r->halfBuffers)
            memset(b, kPoison, r->halfBufferBytes);
        ASSERT_TRUE(ZetH264EncResetHalfTiles(r));
        r->halfValid = 2;
    }
    void At(uint32_t mb, uint32_t reference, int32_t px = 0, int32_t py = 0) {
        ZetH264MeSetMacroblock(&c, &m.layer, mb);
        ZetH264MeSetSource(&c, px, py);
        ASSERT_TRUE(ZetH264MeSetReference(&c, reference, px, py));
    }
    // Every sample of the lazy planes is the whole build's or still poison; the count of built ones.
    size_t BuiltSamples() const {
        const ZetH264Picture *lazy = m.layer.dpb->list0[0], *whole = m.layer.dpb->list0[1];
        size_t built = 0;
        for (int k = 0; k < 3; ++k)
            for (int32_t y = -29; y < (int32_t)lazy->height + 29; ++y)
                for (int32_t x = -29; x < (int32_t)lazy->width + 29; ++x) {
                    const ptrdiff_t at = (ptrdiff_t)y * lazy->lumaStride + x;
                    const uint8_t a = lazy->half[k][at], b = whole->half[k][at];
                    if (a == b)
                        ++built;
                    else
                        EXPECT_EQ(a, kPoison) << "plane " << k << " at (" << x << ", " << y << ")";
                }
        return built;
    }
    static constexpr uint8_t kPoison = 0xA5;
    MotionLayer m{160, 96};
    ZetH264MeContext c{};
};

// Every reader of the half-sample planes on every macroblock, at every
// fraction of vectors that cross tile edges, gets what the whole planes give.
TEST_F(H264LazyHalfPlanes, EveryReadSeesTheWholeBuildsSamples) {
    using Read = std::function<uint32_t(uint32_t reference, ZetH264MotionVector v)>;
    const ZetH264MotionVector p = V(3, -2);
    // A refinement from the whole-sample part of v: its cost and vector in one value.
    const auto Refined = [&](ZetH264MeRefinement refine, uint32_t shape, int32_t px, int32_t py) -> Read {
        return [&, refine, shape, px, py](uint32_t r, ZetH264MotionVector v) {
            At(c.mbAddr, r, px, py);
            ZetH264MotionVector out{};
            const uint32_t cost = refine(&c, V(v.x & ~3, v.y & ~3), &out, UINT32_MAX, p, shape, 4);
            return cost ^ ((uint32_t)(uint16_t)out.x << 8) ^ ((uint32_t)(uint16_t)out.y << 20);
        };
    };
    const struct {
        const char *name;
        Read read;
    } reads[] = {
        {"SAD at vector 16x16",
         [&](uint32_t r, ZetH264MotionVector v) {
             At(c.mbAddr, r);
             return ZetH264MeSadAtVector(&c, v, ZET_H264_ME_16X16);
         }},
        {"cost 8x8 of the lower right",
         [&](uint32_t r, ZetH264MotionVector v) {
             At(c.mbAddr, r, 8, 8);
             return ZetH264MeCost(&c, v, p, ZET_H264_ME_8X8, 4);
         }},
        {"pattern refinement 16x8", Refined(ZetH264MeSubpelPatternRefine, ZET_H264_ME_16X8, 0, 8)},
        {"grid refinement 16x16", Refined(ZetH264MeSubpelGridRefine, ZET_H264_ME_16X16, 0, 0)},
        {"quarter descent 8x16",
         [&](uint32_t r, ZetH264MotionVector v) {
             At(c.mbAddr, r, 8, 0);
             ZetH264MotionVector at = v;
             const uint32_t cost = ZetH264MeQuarterPelDescent(&c, &at, UINT32_MAX, ZET_H264_ME_8X16, 4);
             return cost ^ ((uint32_t)(uint16_t)at.x << 8) ^ ((uint32_t)(uint16_t)at.y << 20);
         }},
        {"prediction of four 8x8 with 4x4 blocks",
         [&](uint32_t r, ZetH264MotionVector v) {
             ZetH264MbData record{};
             record.mbType = 3;
             for (uint32_t q = 0; q < 4; ++q) {
                 record.subMbType[q] = (uint8_t)q;
                 record.refIdxL0[q] = (uint8_t)r;
             }
             for (int32_t b = 0; b < 16; ++b)
                 record.mv[b] = V(v.x + 4 * (b % 3) - 4, v.y - 4 * (b % 2));
             ZetH264MeSetMacroblock(&c, &m.layer, c.mbAddr);
             uint8_t luma[256], cb[64], cr[64];
             EXPECT_TRUE(ZetH264MePredictMacroblock(&c, &record, luma, 16, cb, cr, 8));
             uint32_t hash = 2166136261u;
             for (uint8_t sample : luma)
                 hash = (hash ^ sample) * 16777619u;
             return hash;
         }},
    };
    for (const auto &read : reads)
        for (uint32_t mb = 0; mb < m.layer.mbCount; ++mb) {
            Forget();
            c.mbAddr = mb;
            for (int32_t fraction = 0; fraction < 16; ++fraction)
                for (int32_t whole : {-9, -1, 0, 2, 7}) {
                    const ZetH264MotionVector v = V(4 * whole + (fraction & 3), 4 * (whole / 2) + (fraction >> 2));
                    c.mbAddr = mb;
                    const uint32_t expected = read.read(1, v);
                    c.mbAddr = mb;
                    ASSERT_EQ(read.read(0, v), expected) << read.name << " mb " << mb << " vector " << v;
                }
        }
    // Only what was read was built: a search of one macroblock leaves most tiles alone.
    Forget();
    c.mbAddr = m.layer.mbWidth + 1;
    reads[0].read(0, V(2, 1));
    const size_t built = BuiltSamples(), all = 3 * (size_t)(160 + 58) * (96 + 58);
    EXPECT_GT(built, 3u * 16 * 16);
    EXPECT_LT(built, all / 4);
}

// Band threads that claim the same tiles at once agree on the samples; the
// tiles not asked for stay unbuilt.
TEST_F(H264LazyHalfPlanes, ThreadsEnsuringTheSameTilesBuildEachOnceAndAgree) {
    Forget();
    const ZetH264Picture *lazy = m.Reference(0);
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 4; ++t)
        threads.emplace_back([lazy, t] {
            // Each thread walks the upper two thirds of the rows in its own order.
            for (int32_t k = 0; k < 8; ++k) {
                const int32_t row = (k * 3 + t) % 8;
                ZetH264EncEnsureHalfTiles(lazy, -29, 8 * row - 29, 160 + 29, 8 * row - 28 + 8);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    const size_t built = BuiltSamples(), all = 3 * (size_t)(160 + 58) * (96 + 58);
    EXPECT_GE(built, 3u * (160 + 58) * (64 - 16 + 29));
    EXPECT_LT(built, all);
    ZetH264EncEnsureHalfTiles(lazy, -29, -29, 160 + 29, 96 + 29);
    EXPECT_EQ(BuiltSamples(), all);
}

} // namespace
