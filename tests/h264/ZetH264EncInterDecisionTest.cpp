// Inter mode decision: the P decision's early exits, merges, sub-partitions
// and the skip comparison as tables over written landscapes; whole pictures
// moved by known vectors; the enhancement layer's neighbour-motion flags,
// re-search and evaluation of inherited motion; the two pre-passes. Every
// decided macroblock is also predicted and compared with the codec core.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <tuple>

#include "ZetH264EncMotionFixtures.h"
#include "h264/ZetH264EncInterDecision.h"

using namespace zet_h264_me_test;

namespace {

// luma4x4BlkIdx of the 4x4 block at (column, row): the standard's block scan.
uint32_t Blk(uint32_t column, uint32_t row) { return 4 * (2 * (row / 2) + column / 2) + 2 * (row % 2) + column % 2; }

// City-block distance in quarter samples. The fake SADs scale it into cones with a single lowest
// point, so a search that follows falling cost ends at the chosen vector: (8, 4) against (16, 8)
// gives 8 + 4 = 12.
uint32_t L1(ZetH264MotionVector a, ZetH264MotionVector b) {
    return (uint32_t)(std::abs(a.x - b.x) + std::abs(a.y - b.y));
}

using Landscape = FakeSad::Landscape;
using Vectors = std::array<ZetH264MotionVector, 16>;

// The sixteen vectors expected when one vector covers the whole macroblock, in the same
// per-4x4-block layout as the context's decided vectors.
Vectors All(ZetH264MotionVector v) {
    Vectors out;
    out.fill(v);
    return out;
}
// Per 8x8 block, per 4x4 block in its raster order.
Vectors Blocks(std::array<std::array<ZetH264MotionVector, 4>, 4> b) {
    // Entry i of 8x8 block k lands at 4 * k + i, the numbering Blk() gives: b[3][1] goes to 13,
    // and Blk(3, 2) = 4 * (2 + 1) + 0 + 1 = 13.
    Vectors out;
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 4; ++i)
            out[4 * k + i] = b[k][i];
    return out;
}
// Arguments run top left, top right, bottom left, bottom right, so a 16x8 result reads (top, top,
// bottom, bottom) and an 8x16 result (left, right, left, right).
Vectors Quadrants(ZetH264MotionVector a, ZetH264MotionVector b, ZetH264MotionVector c, ZetH264MotionVector d) {
    return Blocks({{{a, a, a, a}, {b, b, b, b}, {c, c, c, c}, {d, d, d, d}}});
}

// Shared steps around a decision. Prepare() comes first, after the layer's motion settings are
// written; the decision then leaves its vectors in the context; Store() copies them to the record;
// ExpectCorePrediction() reads that record and so needs Store() before it.
class H264InterDecision : public ::testing::Test {
  protected:
    // Returns void because gtest's fatal assertions can only be used in functions without a return
    // value.
    void Prepare(MotionLayer &layer, ZetH264MeContext &context) {
        ASSERT_TRUE(layer.ok);
        ZetH264MeContextPrepare(&context, &layer.layer, layer.Source());
    }
    // Stores the decision and marks the record inter, as the driver does.
    void Store(MotionLayer &layer, ZetH264MeContext &context, uint32_t mb, ZetBool enhancement = ZET_FALSE) {
        // Until this runs the vectors exist only in the context. In whole-picture loops it follows
        // each decision directly, so that macroblocks decided later find the stored motion of
        // their left and upper neighbours. The class follows from the decided type: skip has its
        // own, any other result is inter.
        ZetH264MbData *record = layer.layer.mbRecords + mb;
        ZetH264EncodeStoreVectors(&context, record, enhancement);
        record->kind = record->mbType == ZET_H264_ENC_SKIP ? ZET_H264_ENC_CLASS_SKIP : ZET_H264_ENC_CLASS_INTER;
    }
    // The search's prediction of a stored macroblock against the core's.
    void ExpectCorePrediction(MotionLayer &layer, ZetH264MeContext &context, uint32_t mb, const char *what) {
        // Sets the context to mb again, because the whole-picture tests decide all macroblocks
        // before they check the first one. Luma and both chroma planes must match byte for byte.
        const ZetH264MbData &record = layer.layer.mbRecords[mb];
        ZetH264MeSetMacroblock(&context, &layer.layer, mb);
        // Packed buffers, 16 x 16 luma with stride 16 and 8 x 8 chroma with stride 8. Without
        // padding between rows, one memcmp covers a whole plane.
        uint8_t luma[256], cb[64], cr[64];
        ASSERT_TRUE(ZetH264MePredictMacroblock(&context, &record, luma, 16, cb, cr, 8)) << what;
        CorePrediction core;
        ASSERT_TRUE(PredictWithCore(layer, mb, record, &core)) << what;
        EXPECT_EQ(memcmp(luma, core.luma, 256), 0) << what << " mb " << mb;
        EXPECT_EQ(memcmp(cb, core.cb, 64), 0) << what << " mb " << mb;
        EXPECT_EQ(memcmp(cr, core.cr, 64), 0) << what << " mb " << mb;
    }
};

// One P decision on macroblock (1, 1) of a 48x48 layer at QP 28 (lambda 6,
// skip threshold 134) unless the row's setup changes it.
struct PRow {
    const char *name;
    // Runs after the QPs are written and before the context is prepared, so a row can override the
    // QP and the motion settings.
    std::function<void(MotionLayer &)> setup;
    // Gives the SAD for each position the decision measures, which makes the outcome depend on the
    // row's numbers and not on picture content.
    Landscape landscape;
    uint8_t mbType;
    std::array<uint8_t, 4> sub;
    uint8_t ref;
    // Compared with the context's vectors, as the table test stores nothing in the record.
    Vectors decided;
    std::set<uint32_t> searched; // shapes of the searches (skip reads aside)
};

// Gives macroblock (1, 1) the skip vector v. Both neighbours are needed: H.264 sets the P skip
// vector to zero when the left or upper one is missing or still. With two of the three candidates
// equal to v, the median is v whatever the third is.
void InterNeighbours(MotionLayer &m, ZetH264MotionVector v) {
    m.MakeInter(0, 1, v);
    m.MakeInter(1, 0, v);
}

// Separates the two costs of a skip check. Anything but a luma skip read gets the chroma value, a
// search read included, so landscapes that expect searches test for Read::Search before calling
// it.
uint32_t Skip(const Visit &v, uint32_t luma, uint32_t chroma) {
    return v.read == Read::SkipLuma ? luma : chroma;
}

} // namespace

TEST_F(H264InterDecision, PDecisionTable) {
    // The second set means that the search stopped at 8x8 blocks: no rectangle and no 4x4 shape
    // was measured.
    const std::set<uint32_t> none, wholeAnd8x8 = {ZET_H264_ME_16X16, ZET_H264_ME_8X8};
    // Builds a setup for a macroblock flagged static with a given zero-vector SAD. The SAD is
    // captured by value because the returned function runs long after this call has ended. Against
    // the threshold of 134, a SAD of 133 skips and 134 does not.
    const auto staticMb = [](uint32_t sad) {
        return [sad](MotionLayer &m) {
            m.Analysis(1, 1).flags = 7;
            m.Analysis(1, 1).sad = sad;
        };
    };
    // For rows that must decide from the analysis alone. A measurement records a failure, yet
    // still returns a value so that the decision can run to its end.
    const Landscape untouched = [](const Visit &) {
        ADD_FAILURE() << "nothing is measured";
        return 0u;
    };
    // A cone around (12, -8) for 16x16, everything else dear.
    const Landscape cone16 = [](const Visit &v) {
        // Skip reads cost 10000, far above the threshold, so that skip cannot win in rows using
        // this landscape.
        if (v.read != Read::Search)
            return Skip(v, 10000, 10000);
        // At the zero vector 16x16 costs 100 * (12 + 8) = 2000, and at (12, -8) nothing. Four 8x8
        // blocks add up to 80000, so 16x16 wins by a wide margin.
        return v.shape == ZET_H264_ME_16X16 ? 100 * L1(v.v, V(12, -8)) : 20000u;
    };
    // The rows follow the order of the exits: static, background, early skip, and last the
    // searches. Neighbouring rows mostly differ in one condition, so a failing row points at the
    // test in the decision that changed.
    const PRow rows[] = {
        {"static under the threshold: skip", staticMb(133), untouched, ZET_H264_ENC_SKIP, {0, 0, 0, 0}, 0,
         All(V(0, 0)), none},
        {"static at the threshold: zero 16x16", staticMb(134), untouched, 0, {0, 0, 0, 0}, 0, All(V(0, 0)), none},
        {"static, skip vector not zero: zero 16x16",
         [&](MotionLayer &m) {
             // A SAD of 50 would pass the threshold, which leaves the neighbours' vector (8, 4) as
             // the only obstacle to skipping. A skip would predict from that vector and not from
             // the unmoved position.
             staticMb(50)(m);
             InterNeighbours(m, V(8, 4));
         },
         untouched, 0, {0, 0, 0, 0}, 0, All(V(0, 0)), none},
        {"static on a motion edge: zero 16x16",
         [&](MotionLayer &m) {
             // The SAD is low and the skip vector is zero, so the edge map entry alone turns the
             // skip into a coded 16x16. Entry 4 belongs to macroblock (1, 1): 1 * 3 + 1.
             staticMb(50)(m);
             m.layer.motionEdgeMap[4] = 1;
         },
         untouched, 0, {0, 0, 0, 0}, 0, All(V(0, 0)), none},
        {"static searched with mode switch B",
         [&](MotionLayer &m) {
             // Same setup as the row with the nonzero skip vector, plus mode switch B. The
             // macroblock is now searched in spite of its static flags and ends at the cone's
             // centre.
             staticMb(50)(m);
             InterNeighbours(m, V(8, 4));
             m.layer.motion.modeSwitchB = ZET_TRUE;
         },
         cone16, 0, {0, 0, 0, 0}, 0, All(V(12, -8)), wholeAnd8x8},
        {"background: zero vector on the second reference", [](MotionLayer &m) { m.Analysis(1, 1).background[0] = 1; },
         untouched, 0, {0, 0, 0, 0}, 1, All(V(0, 0)), none},
        {"early skip",
         [](MotionLayer &m) { m.layer.motion.modeSwitchA = ZET_TRUE; },
         [](const Visit &v) { return Skip(v, 133, 16); }, ZET_H264_ENC_SKIP, {0, 0, 0, 0}, 0, All(V(0, 0)), none},
        {"early skip refused by chroma: the cheaper skip cost keeps its vector in 16x16",
         [](MotionLayer &m) {
             // Luma 100 is under the threshold, but chroma 17 is refused where the row above
             // passed with 16. The search cone never falls below 500, its value at (16, 8), and
             // costs 500 + 10 * 12 = 620 at (8, 4). The skip's luma cost of 100 is cheaper than
             // both, so 16x16 takes the skip vector.
             m.layer.motion.modeSwitchA = ZET_TRUE;
             InterNeighbours(m, V(8, 4));
         },
         [](const Visit &v) { return v.read == Read::Search ? 500 + 10 * L1(v.v, V(16, 8)) : Skip(v, 100, 17); }, 0,
         {0, 0, 0, 0}, 0, All(V(8, 4)), wholeAnd8x8},
        {"early skip refused on a motion edge",
         [](MotionLayer &m) {
             // Luma 100 and chroma 1 would both be accepted, so only the motion edge can be what
             // refuses the skip here.
             m.layer.motion.modeSwitchA = ZET_TRUE;
             m.layer.motionEdgeMap[4] = 1;
             InterNeighbours(m, V(8, 4));
         },
         [](const Visit &v) { return v.read == Read::Search ? 500 + 10 * L1(v.v, V(16, 8)) : Skip(v, 100, 1); }, 0,
         {0, 0, 0, 0}, 0, All(V(8, 4)), wholeAnd8x8},
        {"cost16 below total8: no smaller searches",
         [](MotionLayer &m) {
             // Allows 4x4 blocks and rectangles, so that their absence from the searched shapes
             // comes from the cost comparison and not from the settings.
             m.layer.motion.me4x4 = ZET_TRUE;
             m.layer.motion.nonSquareBlockMode = 2;
         },
         cone16, 0, {0, 0, 0, 0}, 0, All(V(12, -8)), wholeAnd8x8},
    };
    for (const PRow &row : rows) {
        MotionLayer m(48, 48);
        ZetH264MeContext c{};
        for (uint32_t i = 0; i < m.layer.mbCount; ++i)
            m.layer.mbRecords[i].lumaQp = 28;
        // Calling an empty std::function throws, so a row may leave its setup out.
        if (row.setup)
            row.setup(m);
        Prepare(m, c);
        // Works on the context that has just been prepared; the landscape answers its measurements
        // from here on, and visits records them.
        FakeSad fake(&c, row.landscape);
        // Macroblock 4 is (1, 1), the only one of the 3x3 layer with neighbours on all sides.
        ZetH264EncodeDecideInterMode(&m.layer, &c, 4);
        const ZetH264MbData &r = m.Record(1, 1);
        EXPECT_EQ(r.mbType, row.mbType) << row.name;
        EXPECT_EQ((std::array<uint8_t, 4>{r.subMbType[0], r.subMbType[1], r.subMbType[2], r.subMbType[3]}), row.sub)
            << row.name;
        for (uint32_t q = 0; q < 4; ++q)
            EXPECT_EQ(r.refIdxL0[q], row.ref) << row.name;
        EXPECT_EQ((Vectors{c.decided[0], c.decided[1], c.decided[2],  c.decided[3],  c.decided[4],  c.decided[5],
                           c.decided[6], c.decided[7], c.decided[8],  c.decided[9],  c.decided[10], c.decided[11],
                           c.decided[12], c.decided[13], c.decided[14], c.decided[15]}),
                  row.decided)
            << row.name;
        // A set keeps each shape once: the check is about which shapes were searched, not how
        // often. Skip reads are left out because they happen without any search.
        std::set<uint32_t> searched;
        for (const Visit &v : fake.visits)
            if (v.read == Read::Search)
                searched.insert(v.shape);
        EXPECT_EQ(searched, row.searched) << row.name;
    }
}

// QP 17 (lambda 1); 16x16 dear everywhere, each 8x8 block's SAD a cone
// around its own vector: the 8x8 vectors alone decide the merge.
TEST_F(H264InterDecision, EqualBlockVectorsMergeWithoutASearch) {
    // All components are multiples of 4, that is whole samples, so a search at whole-sample
    // accuracy can land on them exactly.
    const ZetH264MotionVector a = V(8, -4), b = V(-12, 4), c2 = V(4, 12), d = V(-8, -8);
    const struct {
        const char *name;
        std::array<ZetH264MotionVector, 4> blocks;
        uint8_t mbType;
        Vectors decided;
    } cases[] = {
        {"all four equal", {a, a, a, a}, ZET_H264_ENC_P16X16, All(a)},
        {"top and bottom pairs", {a, a, b, b}, ZET_H264_ENC_P16X8, Quadrants(a, a, b, b)},
        {"left and right pairs", {a, b, a, b}, ZET_H264_ENC_P8X16, Quadrants(a, b, a, b)},
        {"no pairs", {a, b, c2, d}, ZET_H264_ENC_P8X8_REF0, Quadrants(a, b, c2, d)},
    };
    for (const auto &t : cases) {
        MotionLayer m(48, 48);
        ZetH264MeContext c{};
        // Full search without sub-sample steps tries the whole-sample positions of its window and
        // so finds each cone's bottom. With rectangles turned off, a 16x8 or 8x16 result can only
        // come from comparing the 8x8 vectors.
        m.layer.motion.meMethod = ZET_H264_ENC_SEARCH_FULL;
        m.layer.motion.meAccuracy = ZET_H264_ENC_ACCURACY_WHOLE;
        m.layer.motion.nonSquareBlockMode = 0;
        for (uint32_t i = 0; i < m.layer.mbCount; ++i)
            m.layer.mbRecords[i].lumaQp = 17;
        Prepare(m, c);
        FakeSad fake(&c, [&](const Visit &v) {
            if (v.read != Read::Search || v.shape == ZET_H264_ME_16X16)
                return 10000u;
            // Quadrant from the block's offset in the macroblock: (8, 0) gives 1, (0, 8) gives 2
            // and (8, 8) gives 3.
            const uint32_t k = (uint32_t)(v.y / 8 * 2 + v.x / 8);
            // One whole sample off the target costs 40, more than the few bits saved on a nearer
            // vector are worth at lambda 1.
            return 10 * L1(v.v, t.blocks[k]);
        });
        ZetH264EncodeDecideInterMode(&m.layer, &c, 4);
        EXPECT_EQ(m.Record(1, 1).mbType, t.mbType) << t.name;
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(c.decided[i], t.decided[i]) << t.name << " block " << i;
        std::set<uint32_t> searched;
        for (const Visit &v : fake.visits)
            searched.insert(v.shape);
        // Even where the result is 16x8 or 8x16, no such shape was measured. Skip reads are not
        // filtered out here, so their shapes count as well.
        EXPECT_EQ(searched, (std::set<uint32_t>{ZET_H264_ME_16X16, ZET_H264_ME_8X8})) << t.name;
        Store(m, c, 4);
        ExpectCorePrediction(m, c, 4, t.name);
    }
}

// Every 4x4 search lands on its own vector; after refinement block 0 has
// equal rows, block 1 four equal vectors, block 2 equal columns, block 3 none.
TEST_F(H264InterDecision, FourByFourPartitionsSimplifyToEightByFourFourByEightOrEightByEight) {
    // Indexed by 8x8 block, then by 4x4 block in raster order. All vectors are whole samples, as
    // the accuracy set below requires.
    const std::array<std::array<ZetH264MotionVector, 4>, 4> targets = {{
        {V(8, 0), V(8, 0), V(0, 8), V(0, 8)},
        {V(-8, -8), V(-8, -8), V(-8, -8), V(-8, -8)},
        {V(4, 4), V(-4, 4), V(4, 4), V(-4, 4)},
        {V(4, 0), V(8, 0), V(12, 0), V(16, 0)},
    }};
    // Each differs from its block's four 4x4 targets, so an 8x8 vector left in place by mistake
    // would show up. They also differ from one another, which keeps the quadrants from merging
    // into larger partitions.
    const ZetH264MotionVector blockTargets[4] = {V(16, 0), V(-16, 0), V(0, 16), V(0, -16)};
    // Both rectangle modes must arrive at the same partitions, since no 8x4 or 4x8 search can win
    // in this landscape.
    for (uint32_t nonSquare : {1u, 2u}) {
        MotionLayer m(48, 48);
        ZetH264MeContext c{};
        m.layer.motion.meMethod = ZET_H264_ENC_SEARCH_FULL;
        m.layer.motion.meAccuracy = ZET_H264_ENC_ACCURACY_WHOLE;
        m.layer.motion.me4x4 = ZET_TRUE;
        m.layer.motion.nonSquareBlockMode = nonSquare;
        for (uint32_t i = 0; i < m.layer.mbCount; ++i)
            m.layer.mbRecords[i].lumaQp = 17;
        Prepare(m, c);
        FakeSad fake(&c, [&](const Visit &v) {
            if (v.read != Read::Search)
                return 10000u;
            const uint32_t k = (uint32_t)(v.y / 8 * 2 + v.x / 8);
            switch (v.shape) {
            // An 8x8 block costs at least 300 while its four 4x4 blocks can reach 0, so splitting
            // pays in all four quadrants.
            case ZET_H264_ME_8X8: return 300 + 10 * L1(v.v, blockTargets[k]);
            // The remainders by 8 give the place inside the quadrant: a block at (12, 4) is in
            // quadrant 1 and has index 4 / 4 * 2 + 4 / 4 = 3.
            case ZET_H264_ME_4X4: return 10 * L1(v.v, targets[k][(uint32_t)(v.y % 8 / 4 * 2 + v.x % 8 / 4)]);
            // Larger shapes, 8x4 and 4x8 stay dear even at the right vector. The 8x4 and 4x8 types
            // expected below therefore come from equal 4x4 vectors, not from searches of those
            // shapes.
            default: return 10000u;
            }
        });
        ZetH264EncodeDecideInterMode(&m.layer, &c, 4);
        const ZetH264MbData &r = m.Record(1, 1);
        EXPECT_EQ(r.mbType, ZET_H264_ENC_P8X8_REF0) << nonSquare;
        EXPECT_EQ((std::array<uint8_t, 4>{r.subMbType[0], r.subMbType[1], r.subMbType[2], r.subMbType[3]}),
                  (std::array<uint8_t, 4>{ZET_H264_ENC_SUB_8X4, ZET_H264_ENC_SUB_8X8, ZET_H264_ENC_SUB_4X8,
                                          ZET_H264_ENC_SUB_4X4}))
            << nonSquare;
        const Vectors expected = Blocks(targets);
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(c.decided[i], expected[i]) << "mode " << nonSquare << " block " << i;
        Store(m, c, 4);
        ExpectCorePrediction(m, c, 4, "sub-partitions");
    }
}

// Corner macroblock (2, 2) of 48x48, full search with range 16: 16x16 dear,
// 8x8 flat, so the 16x8 and 8x16 searches run in the bottom-right block's window.
TEST_F(H264InterDecision, RectangleSearchesReuseTheWindowOfTheLastEightByEightBlock) {
    MotionLayer m(48, 48);
    ZetH264MeContext c{};
    m.layer.motion.meMethod = ZET_H264_ENC_SEARCH_FULL;
    m.layer.motion.meAccuracy = ZET_H264_ENC_ACCURACY_WHOLE;
    // The range must be larger than the distance to the picture limit, 8 samples for the last
    // block. With a shorter range all windows would be alike and the test would not tell them
    // apart.
    m.layer.motion.searchRangeX = 16;
    m.layer.motion.searchRangeY = 16;
    m.layer.motion.nonSquareBlockMode = 1;
    for (uint32_t i = 0; i < m.layer.mbCount; ++i)
        m.layer.mbRecords[i].lumaQp = 17;
    Prepare(m, c);
    FakeSad fake(&c, [](const Visit &v) {
        if (v.read != Read::Search || v.shape == ZET_H264_ME_16X16)
            return 10000u;
        // Flat costs let no position attract the search. At 5000 per half the rectangles add up to
        // 10000 against 0 for the 8x8 blocks: they are measured but do not win.
        return v.shape == ZET_H264_ME_8X8 ? 0u : 5000u;
    });
    ZetH264EncodeDecideInterMode(&m.layer, &c, 8);
    // Whole-sample bounding boxes per shape and partition offset.
    std::map<std::tuple<uint32_t, int32_t, int32_t>, std::array<int32_t, 4>> boxes;
    for (const Visit &v : fake.visits) {
        // The start box is inverted, so the first visit sets both ends of each axis. The partition
        // offset is part of the key, which keeps the two halves of a 16x8 or 8x16 apart.
        auto [it, fresh] = boxes.try_emplace({v.shape, v.x, v.y}, std::array<int32_t, 4>{999, -999, 999, -999});
        auto &b = it->second;
        // Dividing by 4 turns quarter samples into whole ones without loss, as the accuracy set
        // above leaves no fractional positions. The new box is built from the old values before it
        // is assigned.
        b = {std::min(b[0], v.v.x / 4), std::max(b[1], v.v.x / 4), std::min(b[2], v.v.y / 4), std::max(b[3], v.v.y / 4)};
    }
    // Column and row 2: limits -40 .. 24. A 16-wide block may go to 24 - 16 = 8; the
    // top-left 8x8 to 16 (the range); the bottom-right 8x8 to 24 - 8 - 8 = 8.
    using Box = std::array<int32_t, 4>;
    // operator[] adds an all-zero box for a key that was not visited, so a search that did not run
    // fails the comparison too.
    EXPECT_EQ((boxes[{ZET_H264_ME_16X16, 0, 0}]), (Box{-16, 8, -16, 8}));
    EXPECT_EQ((boxes[{ZET_H264_ME_8X8, 0, 0}]), (Box{-16, 16, -16, 16}));
    EXPECT_EQ((boxes[{ZET_H264_ME_8X8, 8, 8}]), (Box{-16, 8, -16, 8}));
    // Their own windows would reach 16 down (16x8 top) and 16 right (8x16 left).
    EXPECT_EQ((boxes[{ZET_H264_ME_16X8, 0, 0}]), (Box{-16, 8, -16, 8}));
    // The lower 16x8 half would have this window anyway; the upper half is what shows the reuse.
    EXPECT_EQ((boxes[{ZET_H264_ME_16X8, 0, 8}]), (Box{-16, 8, -16, 8}));
    EXPECT_EQ((boxes[{ZET_H264_ME_8X16, 0, 0}]), (Box{-16, 8, -16, 8}));
    EXPECT_EQ((boxes[{ZET_H264_ME_8X16, 8, 0}]), (Box{-16, 8, -16, 8}));
}

// Smooth random texture moved by every quarter-sample vector of -8..8 in
// both directions: every inner macroblock decides exactly that vector.
TEST_F(H264InterDecision, GlobalMotionByEveryQuarterSampleVectorIsFoundByEveryMethod) {
    // Full search gets a range of 3, enough for the 2 whole samples that a component of 8 quarter
    // samples needs plus a margin; the other methods get 8.
    const struct {
        uint32_t method, range;
    } methods[] = {{ZET_H264_ENC_SEARCH_FULL, 3}, {ZET_H264_ENC_SEARCH_DIAMOND, 8}, {ZET_H264_ENC_SEARCH_HIERARCHICAL, 8}};
    // One layer serves all 3 * 17 * 17 = 867 runs, so whatever a run writes has to be reset before
    // the next one.
    MotionLayer m(64, 64, 1);
    ASSERT_TRUE(m.ok);
    for (const auto &method : methods)
        for (int32_t vy = -8; vy <= 8; ++vy)
            for (int32_t vx = -8; vx <= 8; ++vx) {
                // Clears the vectors stored by the previous run, which would otherwise act as
                // predictors and hide a search that fails on its own. The QPs are set afterwards
                // because this resets the records.
                ZetH264MbDataInit(m.layer.mbRecords, m.layer.mbCount);
                for (uint32_t i = 0; i < m.layer.mbCount; ++i) {
                    m.layer.mbRecords[i].lumaQp = 26;
                    m.layer.analysis[i] = {};
                }
                m.layer.motion.meMethod = method.method;
                m.layer.motion.searchRangeX = method.range;
                m.layer.motion.searchRangeY = method.range;
                m.MoveSource(0, V(vx, vy));
                ZetH264MeContext c{};
                Prepare(m, c);
                for (uint32_t mb = 0; mb < m.layer.mbCount; ++mb) {
                    ZetH264EncodeDecideInterMode(&m.layer, &c, mb);
                    Store(m, c, mb);
                }
                // Border macroblocks are left out because their match may lie partly outside the
                // picture, where the padding takes the place of texture. In this 4x4 layer that
                // leaves the four in the middle.
                for (uint32_t y = 1; y + 1 < m.layer.mbHeight; ++y)
                    for (uint32_t x = 1; x + 1 < m.layer.mbWidth; ++x)
                        for (uint32_t b = 0; b < 16; ++b)
                            ASSERT_EQ(m.Record(x, y).mv[b], V(vx, vy))
                                << "method " << method.method << " macroblock " << x << "," << y << " block " << b;
            }
}

// Motion of 15 samples towards each edge and corner (the edge macroblocks
// point up to 18 samples out), every method: the decided vectors predict
// what the core predicts, and every read stays in the pictures (ASan).
TEST_F(H264InterDecision, MotionTowardsEveryEdgeAndCornerPredictsWhatTheCorePredicts) {
    // 60 quarter samples are 15 whole ones, just inside the search range of 16 set below.
    const ZetH264MotionVector moves[] = {V(-60, 0), V(60, 0),    V(0, -60),  V(0, 60),
                                         V(-60, -60), V(60, -60), V(-60, 60), V(60, 60)};
    for (uint32_t method : {0u, 1u, 2u})
        for (const ZetH264MotionVector move : moves) {
            MotionLayer m(48, 48);
            ASSERT_TRUE(m.ok);
            m.layer.motion.meMethod = method;
            m.layer.motion.searchRangeX = 16;
            m.layer.motion.searchRangeY = 16;
            // Small blocks and rectangles are allowed so that partitions of different shapes get
            // to read beyond the edges.
            m.layer.motion.me4x4 = ZET_TRUE;
            m.layer.motion.nonSquareBlockMode = 2;
            for (uint32_t i = 0; i < m.layer.mbCount; ++i) {
                m.layer.mbRecords[i].lumaQp = 30;
                // Twice the motion, 30 samples out, puts a starting candidate beyond both the true
                // vector and the search range. Store() overwrites it once the macroblock is
                // decided.
                m.layer.mbRecords[i].mv[0] = V(move.x * 2, move.y * 2); // far pre-search vectors
            }
            m.FillPicture(m.Reference(0), 5, 8); // smooth enough for a 15-sample search from zero
            m.MoveSource(0, move);
            ZetH264MeContext c{};
            Prepare(m, c);
            for (uint32_t mb = 0; mb < m.layer.mbCount; ++mb) {
                ZetH264EncodeDecideInterMode(&m.layer, &c, mb);
                Store(m, c, mb);
            }
            // The comparison holds for whichever vectors were chosen, so it is made for all
            // methods, including those that may miss the true motion.
            for (uint32_t mb = 0; mb < m.layer.mbCount; ++mb)
                ExpectCorePrediction(m, c, mb, "edge motion");
            if (method == ZET_H264_ENC_SEARCH_FULL) { // the diamond may not reach 15 samples from zero
                EXPECT_EQ(m.Record(1, 1).mv[0], move);
            }
        }
}

// Neighbour-motion flags of the centre macroblock of 3x3, all vectors (4, 4)
// unless a row changes one; D >= 10 counts.
TEST_F(H264InterDecision, NeighbourMotionFlagsTable) {
    // Replaces the vector of one 4x4 block, addressed by macroblock and by column and row inside
    // it.
    struct Change {
        uint32_t mbX, mbY, column, row;
        ZetH264MotionVector v;
    };
    // Two flag bits per edge: 0x01 and 0x02 left, 0x04 and 0x08 right, 0x10 and 0x20 above, 0x40
    // and 0x80 below. Comparing vectors sets at most one of a pair, the second only if the first
    // place does not differ. Flags already on the left or upper neighbour's facing edge replace
    // that comparison and can set both, as 0x0C becomes 0x03. The distance is the sum of both
    // components: (9, 0) against (4, 4) is 5 + 4 = 9, one short.
    const struct {
        const char *name;
        std::vector<Change> changes;
        uint32_t leftFlags, aboveFlags;
        uint32_t mb;
        uint32_t flags;
    } cases[] = {
        {"all equal", {}, 0, 0, 4, 0},
        {"left (3,0) at 10", {{0, 1, 3, 0, V(14, 4)}}, 0, 0, 4, 0x01},
        {"left (3,0) at 9", {{0, 1, 3, 0, V(9, 0)}}, 0, 0, 4, 0},
        {"left (3,2) only", {{0, 1, 3, 2, V(4, -6)}}, 0, 0, 4, 0x02},
        {"left top wins over bottom", {{0, 1, 3, 0, V(40, 4)}, {0, 1, 3, 2, V(40, 4)}}, 0, 0, 4, 0x01},
        {"left's right flags taken", {{0, 1, 3, 0, V(40, 4)}}, 0x08, 0, 4, 0x02},
        {"left's both right flags", {}, 0x0C, 0, 4, 0x03},
        {"right (0,0)", {{2, 1, 0, 0, V(4, 14)}}, 0, 0, 4, 0x04},
        {"right (0,2) only", {{2, 1, 0, 2, V(-6, 4)}}, 0, 0, 4, 0x08},
        {"own (3,0) against right", {{1, 1, 3, 0, V(4, 20)}}, 0, 0, 4, 0x04},
        {"above (0,3)", {{1, 0, 0, 3, V(14, 4)}}, 0, 0, 4, 0x10},
        {"above (2,3) only", {{1, 0, 2, 3, V(4, 14)}}, 0, 0, 4, 0x20},
        {"above's lower flags taken", {}, 0, 0x80, 4, 0x20},
        {"below (0,0)", {{1, 2, 0, 0, V(4, -6)}}, 0, 0, 4, 0x40},
        {"below (2,0) only", {{1, 2, 2, 0, V(4, 20)}}, 0, 0, 4, 0x80},
        {"corner: no left or above", {{1, 0, 0, 0, V(40, 40)}, {0, 1, 0, 0, V(40, 40)}}, 0, 0, 0, 0x04 | 0x40},
    };
    for (const auto &t : cases) {
        MotionLayer m(48, 48, 1);
        ASSERT_TRUE(m.ok);
        // A common vector gives each edge a distance of 0, so any flag comes from the row's own
        // change or preset flags.
        for (uint32_t i = 0; i < m.layer.mbCount; ++i)
            m.MakeInter(i % 3, i / 3, V(4, 4));
        // Blk() is needed because records keep vectors in block scan order: column 3, row 0 is
        // entry 5, not 3.
        for (const Change &change : t.changes)
            m.Record(change.mbX, change.mbY).mv[Blk(change.column, change.row)] = change.v;
        // These stand for what deciding the two earlier macroblocks would have left behind; 0
        // means that the vectors are compared.
        m.Analysis(0, 1).neighbourMotionFlags = t.leftFlags;
        m.Analysis(1, 0).neighbourMotionFlags = t.aboveFlags;
        EXPECT_EQ(ZetH264EncodeNeighbourMotionFlags(&m.layer, t.mb), t.flags) << t.name;
    }
}

namespace {

// A 64x64 enhancement layer over a 32x32 dyadic base; every macroblock inter
// with the inherited vector (0, 0) in 16x16 unless a test changes it.
struct Enhancement {
    // Two layers tied together: top is built on the address of base.layer, so tests can change the
    // base afterwards and the enhancement decision sees it.
    Enhancement() : base(32, 32, 1), top(64, 64, 1, &base.layer) {
        top.layer.spatialBase = ZET_TRUE;
        // With a whole-sample base the inherited vectors are taken as they are; the refinement
        // test raises this accuracy.
        base.layer.motion.meAccuracy = ZET_H264_ENC_ACCURACY_WHOLE;
        // An inter base lets neighbours to the right serve as candidates; one test turns a base
        // macroblock intra to take that away.
        for (uint32_t i = 0; i < base.layer.mbCount; ++i)
            base.layer.mbRecords[i].kind = ZET_H264_ENC_CLASS_INTER;
        for (uint32_t i = 0; i < top.layer.mbCount; ++i) {
            top.MakeInter(i % 4, i / 4, V(0, 0));
            top.layer.mbRecords[i].lumaQp = 17;
        }
        // On for the repeated search near differing neighbours; tests that only evaluate inherited
        // motion turn it off.
        top.layer.motion.modeSwitchD = ZET_TRUE;
    }
    // Must stay declared before top: members are constructed in declaration order, and top's
    // constructor receives a pointer into base.
    MotionLayer base;
    MotionLayer top;
};

} // namespace

// The left neighbour moved by (40, 0): block 0 of the centre is searched
// again from the left vector (found only through the candidate) and the
// blocks are merged; right-hand candidates count only over an inter base;
// flags taken over from the left or upper neighbour bring both blocks of an edge.
TEST_F(H264InterDecision, InheritedMotionIsSearchedAgainWhereNeighboursMoveDifferently) {
    // Moves of 40 quarter samples lie far above the flag limit of 10 and far from the inherited
    // zero vector.
    const ZetH264MotionVector zero = V(0, 0), left = V(40, 0), right = V(0, 40), up = V(0, -40);
    const struct {
        const char *name;
        ZetH264MotionVector leftMove, rightMove, aboveMove;
        uint32_t leftFlags, aboveFlags;
        bool rightBaseIntra, isStatic;
        // Block 1 often fits a vector that no neighbour offers. In the first row it likes (0, 40),
        // but the right neighbour is still, so the block must stay at zero.
        std::array<ZetH264MotionVector, 4> fits; // the only vector each block's SAD likes
        uint8_t mbType;
        Vectors decided;
        uint32_t flags;
        uint8_t unchanged;
        ZetBool changed;
    } cases[] = {
        {"left moved, found again", left, zero, zero, 0, 0, false, false, {left, right, zero, zero},
         ZET_H264_ENC_P8X8, Quadrants(left, zero, zero, zero), 0x01, 0, ZET_TRUE},
        {"right moved over an inter base", zero, right, zero, 0, 0, false, false, {left, right, zero, zero},
         ZET_H264_ENC_P8X8, Quadrants(zero, right, zero, zero), 0x04, 0, ZET_TRUE},
        {"right moved over an intra base: not a candidate", zero, right, zero, 0, 0, true, false,
         {left, right, zero, zero}, ZET_H264_ENC_P16X16, All(zero), 0x04, 1, ZET_FALSE},
        {"static: the inherited motion stays", left, zero, zero, 0, 0, false, true, {left, right, zero, zero},
         ZET_H264_ENC_P16X16, All(zero), 0x01, 1, ZET_FALSE},
        {"left's flags taken: both left blocks, merged left and right", left, zero, zero, 0x0C, 0, false, false,
         {left, zero, left, zero}, ZET_H264_ENC_P8X16, Quadrants(left, zero, left, zero), 0x03, 0, ZET_TRUE},
        {"above's flags taken: both upper blocks, merged top and bottom", zero, zero, up, 0, 0xC0, false, false,
         {up, up, zero, zero}, ZET_H264_ENC_P16X8, Quadrants(up, up, zero, zero), 0x30, 0, ZET_TRUE},
    };
    for (const auto &t : cases) {
        Enhancement e;
        MotionLayer &m = e.top;
        m.MakeInter(0, 1, t.leftMove);
        m.MakeInter(2, 1, t.rightMove);
        m.MakeInter(1, 0, t.aboveMove);
        m.Analysis(0, 1).neighbourMotionFlags = t.leftFlags;
        m.Analysis(1, 0).neighbourMotionFlags = t.aboveFlags;
        // Base macroblock (1, 0) lies under enhancement macroblocks (2, 0) to (3, 1) and so under
        // the right neighbour. The flag 0x04 is still expected, but its vector is no longer tried.
        if (t.rightBaseIntra)
            e.base.Record(1, 0).kind = ZET_H264_MB_INTRA_16X16;
        if (t.isStatic)
            m.Analysis(1, 1).flags = 7;
        ZetH264MeContext c{};
        Prepare(m, c);
        FakeSad fake(&c, [&](const Visit &v) {
            const uint32_t k = (uint32_t)(v.y / 8 * 2 + v.x / 8);
            // Flat at 100 except for a single point, so there is no slope to follow: the vector is
            // found only if it is tried as a candidate.
            return v.read == Read::Search && v.v == t.fits[k] ? 0u : 100u;
        });
        // The layer is four macroblocks wide, so index 5 is (1, 1).
        ZetH264EncodeDecideInheritedMode(&m.layer, &c, 5);
        EXPECT_EQ(m.Record(1, 1).mbType, t.mbType) << t.name;
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(c.decided[i], t.decided[i]) << t.name << " block " << i;
        EXPECT_EQ(m.Analysis(1, 1).neighbourMotionFlags, t.flags) << t.name;
        EXPECT_EQ(m.Analysis(1, 1).unchangedFromBase, t.unchanged) << t.name;
        // In each row this is the opposite of unchangedFromBase, so the context and the analysis
        // must agree on whether the motion was replaced.
        EXPECT_EQ(c.motionChanged, t.changed) << t.name;
    }
}

// Inherited P8x8 kept: each partition's cost is the SAD at the half-sample
// position holding its vector, or the pre-analysis cost with "hme RC"; a
// base searching below whole samples has the vectors refined.
TEST_F(H264InterDecision, InheritedMotionIsEvaluatedAndRefinedWithASubSampleBase) {
    // The odd components test the step to half-sample positions, which goes down to the next even
    // value: 5 becomes 4 and -3 becomes -4.
    const Vectors inherited = Quadrants(V(5, 2), V(-8, 0), V(0, 12), V(3, -3));
    const struct {
        const char *name;
        uint32_t rcMethod, baseAccuracy;
        uint16_t kind;
        uint32_t cost;
        Vectors decided;
        uint8_t unchanged;
    } cases[] = {
        // Half positions (4, 2), (-8, 0), (0, 12), (2, -4): SAD = 10 x the first x + 1000.
        {"measured", 0, ZET_H264_ENC_ACCURACY_WHOLE, ZET_H264_ENC_CLASS_INTER, 1040 + 920 + 1000 + 1020, inherited, 1},
        {"from the pre-analysis", 2, ZET_H264_ENC_ACCURACY_WHOLE, ZET_H264_ENC_CLASS_INTER, 1 + 2 + 3 + 4, inherited,
         1},
        // Each partition descends two quarter samples down a valley: cost 0 + lambda x (1 + 5) bits.
        {"refined", 0, ZET_H264_ENC_ACCURACY_QUARTER, ZET_H264_ENC_CLASS_INTER, 4 * 6,
         Quadrants(V(5, 4), V(-8, 2), V(0, 14), V(3, -1)), 0},
    };
    for (const auto &t : cases) {
        Enhancement e;
        MotionLayer &m = e.top;
        // Without the repeated search, a changed vector can only come from the refinement.
        m.layer.motion.modeSwitchD = ZET_FALSE;
        m.layer.rcMethod = t.rcMethod;
        e.base.layer.motion.meAccuracy = t.baseAccuracy;
        ZetH264MbData &r = m.Record(1, 1);
        r.kind = t.kind;
        r.mbType = ZET_H264_ENC_P8X8;
        for (uint32_t i = 0; i < 16; ++i)
            r.mv[i] = inherited[i];
        // A partition's cost sits at its first 4x4 block, so quadrants use entries 0, 4, 8 and 12.
        // The values 1 to 4 add up to 10, far from anything the landscape returns, which shows
        // where the cost came from.
        for (uint32_t k = 0; k < 4; ++k)
            m.Analysis(1, 1).inheritedCosts[4 * k] = k + 1;
        ZetH264MeContext c{};
        Prepare(m, c);
        FakeSad fake(&c, [&](const Visit &v) {
            const uint32_t k = (uint32_t)(v.y / 8 * 2 + v.x / 8);
            // From (5, 2) the cost falls from 20 to 0 at (5, 4). The vector difference (0, 2) then
            // takes 1 + 5 Exp-Golomb bits, so four partitions cost 24 at lambda 1.
            if (t.baseAccuracy != ZET_H264_ENC_ACCURACY_WHOLE) // the descent: a valley 2 below each vector
                return 10 * L1(v.v, V(inherited[4 * k].x, inherited[4 * k].y + 2));
            // Depends on x only and carries no vector bits: 1040 + 920 + 1000 + 1020 = 3980 is the
            // plain sum of the four SADs.
            return (uint32_t)(1000 + 10 * v.v.x);
        });
        EXPECT_EQ(ZetH264EncodeDecideInheritedMode(&m.layer, &c, 5), t.cost) << t.name;
        EXPECT_EQ(r.mbType, ZET_H264_ENC_P8X8) << t.name;
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(c.decided[i], t.decided[i]) << t.name << " block " << i;
        EXPECT_EQ(m.Analysis(1, 1).unchangedFromBase, t.unchanged) << t.name;
    }
    // A 16x16 macroblock of class inter (not skipped) always counts as changed.
    Enhancement e;
    e.top.layer.motion.modeSwitchD = ZET_FALSE;
    ZetH264MeContext c{};
    Prepare(e.top, c);
    // Only the class changes between the two calls below; vectors and partition stay the same, so
    // the differing result comes from the class alone.
    e.top.Record(1, 1).kind = ZET_H264_ENC_CLASS_INTER;
    ZetH264EncodeDecideInheritedMode(&e.top.layer, &c, 5);
    EXPECT_EQ(e.top.Analysis(1, 1).unchangedFromBase, 0);
    e.top.Record(1, 1).kind = ZET_H264_ENC_CLASS_SKIP;
    ZetH264EncodeDecideInheritedMode(&e.top.layer, &c, 5);
    EXPECT_EQ(e.top.Analysis(1, 1).unchangedFromBase, 1);
}

// Base vectors at the base layer's clamp limits, doubled: up to 36 samples
// outside the enhancement picture. Kept as coded, read where the core reads.
TEST_F(H264InterDecision, DoubledBaseVectorsAtTheClampLimitsPredictWhatTheCorePredicts) {
    // Run once with the base vectors taken as they are and once with a base that searches below
    // whole samples.
    for (uint32_t accuracy : {0u, 2u}) {
        Enhancement e;
        MotionLayer &m = e.top;
        m.layer.motion.modeSwitchD = ZET_FALSE;
        e.base.layer.motion.meAccuracy = accuracy;
        for (uint32_t mb = 0; mb < m.layer.mbCount; ++mb) {
            const uint32_t x = mb % 4, y = mb / 4;
            // Each base column and row covers two of the enhancement layer, hence the halved
            // coordinates.
            const ZetH264MvRange rx = e.base.layer.mvRangeHorizontal[std::min(x / 2, 1u)];
            const ZetH264MvRange ry = e.base.layer.mvRangeVertical[std::min(y / 2, 1u)];
            ZetH264MbData &r = m.Record(x, y);
            r.mbType = ZET_H264_ENC_P8X8;
            // Bit 0 of k selects the right-hand limit and bit 1 the lower one, so the four
            // quadrants point towards the four corners. Adding i and subtracting 1 moves the
            // vectors off whole-sample positions.
            for (uint32_t k = 0; k < 4; ++k)
                for (uint32_t i = 0; i < 4; ++i)
                    r.mv[4 * k + i] = V(2 * ((k & 1) ? rx.max : rx.min) + (int32_t)i, 2 * ((k & 2) ? ry.max : ry.min) - 1);
        }
        ZetH264MeContext c{};
        Prepare(m, c);
        for (uint32_t mb = 0; mb < m.layer.mbCount; ++mb) {
            ZetH264EncodeDecideInheritedMode(&m.layer, &c, mb);
            // Stored as enhancement motion, unlike the single-layer tests.
            Store(m, c, mb, ZET_TRUE);
        }
        // The base limit of -72 quarter samples doubles to -144, which is 36 samples to the left.
        // It must come through unclamped, or the prediction would no longer belong to the
        // inherited vector.
        EXPECT_EQ(m.Record(0, 0).mv[0].x, 2 * -72) << "kept as coded";
        for (uint32_t mb = 0; mb < m.layer.mbCount; ++mb)
            ExpectCorePrediction(m, c, mb, "doubled base vectors");
    }
}

// The source is reference 0 moved by (24, -16): the pre-search vector wins
// where it is far enough from zero to be tried.
TEST_F(H264InterDecision, HmePrepassTriesThePreSearchVectorAgainstTheZeroVector) {
    MotionLayer m(48, 48, 1);
    ASSERT_TRUE(m.ok);
    m.MoveSource(0, V(24, -16));
    const struct {
        const char *name;
        uint32_t mb;
        ZetH264MotionVector preSearch;
        uint8_t flags;
        // Written to the analysis as the SAD of the zero vector, the cost the pre-search vector
        // has to beat.
        uint32_t zeroCost;
        uint8_t hasVector;
        ZetH264MotionVector vector;
        uint32_t cost;
    } cases[] = {
        {"found", 4, V(24, -16), 0, 5000, 1, V(24, -16), 0},
        {"within 3 quarter samples: not tried", 5, V(3, -3), 0, 5000, 0, V(0, 0), 5000},
        {"static: skipped", 6, V(24, -16), 7, 5000, 0, V(0, 0), 77},
        {"clamped first", 0, V(-4000, 0), 0, 1000000, 1, V(-72, 0), 0},
    };
    // All rows are written before the single pass over the picture. They use different
    // macroblocks, so they do not disturb one another.
    for (const auto &t : cases) {
        m.layer.mbRecords[t.mb].mv[0] = t.preSearch;
        m.layer.analysis[t.mb].flags = t.flags;
        m.layer.analysis[t.mb].sad = t.zeroCost;
        // A marker: the static macroblock must still hold 77 afterwards, which proves that the
        // pass left it alone, while the untried vector's row ends with its zero cost of 5000.
        m.layer.analysis[t.mb].prepassCost = 77;
    }
    ZetH264EncodeHmePrepass(&m.layer, m.Source(), m.Reference(0), 0, m.layer.mbCount - 1);
    for (const auto &t : cases) {
        const ZetH264EncMbAnalysis &a = m.layer.analysis[t.mb];
        EXPECT_EQ(a.prepassHasVector, t.hasVector) << t.name;
        if (t.hasVector) {
            EXPECT_EQ(a.prepassVector, t.vector) << t.name;
            // Strictly cheaper. For the clamped row this holds for any content: a 16x16 luma SAD
            // is at most 256 * 255 = 65280, far below 1000000.
            EXPECT_LT(a.prepassCost, t.zeroCost) << t.name;
        }
        if (t.zeroCost == 5000) { // the clamped vector's SAD is whatever lies 18 samples out
            EXPECT_EQ(a.prepassCost, t.cost) << t.name;
        }
    }
}

// Each base macroblock maps to four enhancement macroblocks; the pass stops
// where the base layer's progress ends.
TEST_F(H264InterDecision, InterLayerPreanalysisCostsTheInheritedPartitionsUpToTheProgress) {
    Enhancement e;
    MotionLayer &m = e.top;
    ZetH264MbData &r = m.Record(1, 1);
    // Two partitions, so only the vectors at entries 0 and 8 matter: the first block of the upper
    // and of the lower half.
    r.mbType = ZET_H264_ENC_P16X8;
    r.mv[0] = V(9, 2);  // half position (8, 2)
    r.mv[8] = V(-4, 1); // (-4, 0)
    m.Record(2, 2).kind = ZET_H264_MB_INTRA_16X16;
    ZetH264MeContext c{};
    Prepare(m, c);
    // The partition's row offset is part of the cost, so the halves cannot be confused: the upper
    // costs 100 + 8 + 20 + 0 = 128 and the lower 100 - 4 + 0 + 8 = 104.
    FakeSad fake(&c, [](const Visit &v) { return (uint32_t)(100 + v.v.x + 10 * v.v.y + v.y); });
    // Two base macroblocks are finished, so of the range 0 to 3 only 0 and 1 may be used. The
    // return value 2 is the place to resume from.
    const std::atomic<uint32_t> progress{2};
    EXPECT_EQ(ZetH264EncodeInterLayerPreanalysis(&m.layer, &c, 0, 3, &progress), 2u);
    // Base 0 -> (0,0) (1,0) (0,1) (1,1); base 1 -> (2,0) (3,0) (2,1) (3,1).
    const ZetH264EncMbAnalysis &a = m.Analysis(1, 1);
    EXPECT_EQ(a.inheritedCosts[0], 100u + 8 + 20);
    EXPECT_EQ(a.inheritedCosts[8], 100u - 4 + 8);
    // The macroblock's total is the sum over its partitions, 128 + 104 = 232.
    EXPECT_EQ(a.sad, 128u + 104u);
    EXPECT_EQ(m.Analysis(2, 1).sad, 100u);
    // Eight enhancement macroblocks with one measurement each, plus one for the second half of the
    // 16x8. More would mean reading past the base layer's progress.
    EXPECT_EQ(fake.visits.size(), 8u + 1);
    const std::atomic<uint32_t> done{4};
    // Resumes at 2 with the base complete and returns 4, one past the last macroblock of the
    // range.
    EXPECT_EQ(ZetH264EncodeInterLayerPreanalysis(&m.layer, &c, 2, 3, &done), 4u);
    EXPECT_EQ(m.Analysis(2, 2).sad, 0u) << "intra: nothing inherited";
    // Lies over base macroblock 2, so only the second call can have filled it; a zero vector at
    // offset 0 costs 100.
    EXPECT_EQ(m.Analysis(1, 2).sad, 100u);
}
