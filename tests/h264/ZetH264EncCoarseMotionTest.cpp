// Coarse motion pre-search on small pyramids whose current picture is the
// reference moved by a known shift, so the expected vectors are that shift.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "Os/ZetCpu.h"
#include "h264/ZetH264EncCoarseMotion.h"
#include "h264/ZetH264EncModule.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetTestAllocator.h"

namespace {

using Texture = std::function<uint8_t(int32_t x, int32_t y)>;

uint8_t Noise(int32_t x, int32_t y) {
    uint32_t h = ((uint32_t)x * 73856093u) ^ ((uint32_t)y * 19349663u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return (uint8_t)(h >> 24);
}

struct Pyramid {
    static constexpr uint32_t kMbWidth = 6, kMbHeight = 4;
    ZetTestAllocator allocator;
    ZetH264EncLayerState layer{};
    std::vector<ZetH264EncMbAnalysis> analysis{kMbWidth * kMbHeight};
    std::vector<ZetH264MbData> records{kMbWidth * kMbHeight};
    ZetH264CoarsePicture *current = nullptr, *reference = nullptr;
    ZetH264CoarseMotionLevel level0{};
    uint32_t levels;

    Pyramid(uint32_t levelCount, uint32_t sparse, int32_t range) : levels(levelCount) {
        layer.mbWidth = kMbWidth;
        layer.mbHeight = kMbHeight;
        layer.mbCount = kMbWidth * kMbHeight;
        layer.analysis = analysis.data();
        layer.mbRecords = records.data();
        current = ZetH264CoarsePicturesConstruct(levelCount, 16 * kMbWidth, 16 * kMbHeight, allocator);
        reference = ZetH264CoarsePicturesConstruct(levelCount, 16 * kMbWidth, 16 * kMbHeight, allocator);
        EXPECT_EQ(ZetH264CoarseMotionConstruct(&level0, 16 * kMbWidth, 16 * kMbHeight, sparse, sparse, range, range,
                                               levelCount, allocator),
                  0u);
        const uint32_t qp[4] = {22, 22, 22, 22};
        ZetH264CoarseMotionSetLambda(&level0, qp, 0);
    }
    ~Pyramid() {
        ZetH264CoarseMotionDestruct(&level0);
        ZetH264CoarsePicturesDestruct(current);
        ZetH264CoarsePicturesDestruct(reference->coarser != nullptr ? reference->coarser : reference);
    }
    // The reference is the texture; the current picture shows it moved by (dx, dy) at the searched level.
    void Draw(const Texture &t, int32_t dx, int32_t dy) {
        ZetH264CoarsePicture *c = Searched(current), *r = Searched(reference);
        for (int32_t y = 0; y < (int32_t)c->picture->height; ++y)
            for (int32_t x = 0; x < (int32_t)c->picture->width; ++x) {
                r->picture->luma[y * r->picture->lumaStride + x] = t(x, y);
                c->picture->luma[y * c->picture->lumaStride + x] = t(x + dx, y + dy);
            }
        ZetH264PicturePadBorders(r->picture);
    }
    ZetH264CoarsePicture *Searched(ZetH264CoarsePicture *p) { return levels >= 2 ? p->coarser : p; }
    ZetH264CoarseMotionLevel *SearchLevel() { return levels >= 2 ? level0.coarser : &level0; }
    ZetH264CoarsePlanes Planes() { return {Searched(current)->picture, Searched(reference)->picture}; }
    // Bands of whole macroblock rows, each searched before any refines.
    void Run(std::vector<uint32_t> firstRows) {
        const ZetH264CoarsePlanes planes = Planes();
        firstRows.push_back(kMbHeight);
        ZetH264CoarseMotionMarkStatic(&level0, &layer, 0, layer.mbCount - 1);
        for (size_t b = 0; b + 1 < firstRows.size(); ++b)
            ZetH264CoarseMotionSearch(SearchLevel(), &planes, &layer, firstRows[b] * kMbWidth,
                                      firstRows[b + 1] * kMbWidth - 1);
        for (size_t b = 0; b + 1 < firstRows.size(); ++b)
            ZetH264CoarseMotionRefine(SearchLevel(), &planes, &layer, firstRows[b] * kMbWidth,
                                      firstRows[b + 1] * kMbWidth - 1);
    }
    ZetH264MotionVector Level0(uint32_t col, uint32_t row) const { return level0.vectors[row * level0.width + col]; }
};

bool Same(ZetH264MotionVector v, int32_t x, int32_t y) { return v.x == x && v.y == y; }

TEST(ZetH264EncCoarseMotionTest, LevelsHaveTheirSizesGridsAndLimits) {
    Pyramid p(2, 3, 2);
    const ZetH264CoarseMotionLevel &l0 = p.level0, &l1 = *p.level0.coarser;
    EXPECT_EQ(l0.width, 12u);
    EXPECT_EQ(l0.height, 8u);
    EXPECT_EQ(l1.width, 6u);
    EXPECT_EQ(l1.height, 4u);
    EXPECT_EQ(l0.scale, 2u);
    EXPECT_EQ(l1.scale, 4u);
    EXPECT_EQ(l0.stepX, 1u);
    EXPECT_EQ(l0.rangeX, 0);
    EXPECT_EQ(l1.stepX, 3u);
    EXPECT_EQ(l1.rangeY, 2);
    const uint8_t rowZero[6] = {1, 0, 0, 1, 0, 0};
    for (uint32_t col = 0; col < 6; ++col) {
        EXPECT_EQ(l1.grid[col], rowZero[col]);
        EXPECT_EQ(l1.grid[6 + col], 0);
        EXPECT_EQ(l1.grid[18 + col], rowZero[col]);
        EXPECT_EQ(l0.grid[col], 1);
    }
    struct Case {
        uint32_t col, row;
        ZetH264CoarseLimits limits;
    };
    for (const Case c : {Case{0, 0, {-16, 64, -16, 48}}, Case{11, 7, {-60, 20, -44, 20}}}) {
        const ZetH264CoarseLimits got = ZetH264CoarseMotionSetLimits(&l0, c.col, c.row);
        EXPECT_EQ(got.minX, c.limits.minX);
        EXPECT_EQ(got.maxX, c.limits.maxX);
        EXPECT_EQ(got.minY, c.limits.minY);
        EXPECT_EQ(got.maxY, c.limits.maxY);
    }
}

TEST(ZetH264EncCoarseMotionTest, GlobalShiftInsideTheWindowIsFoundAndHandedOver) {
    struct Case {
        uint32_t sparse;
        int32_t dx, dy;
    };
    for (const Case c : {Case{1, 3, -2}, Case{2, -4, 1}, Case{3, 2, 4}}) {
        Pyramid p(1, c.sparse, 4);
        p.Draw(Noise, c.dx, c.dy);
        p.Run({0});
        for (uint32_t row = 0; row < p.level0.height; ++row)
            for (uint32_t col = 0; col < p.level0.width; ++col) {
                const int32_t x = 4 * (int32_t)col + c.dx, y = 4 * (int32_t)row + c.dy;
                if (x < 0 || y < 0 || x + 4 > 48 || y + 4 > 32)
                    continue; // the match leaves the picture
                EXPECT_TRUE(Same(p.Level0(col, row), c.dx, c.dy)) << c.sparse << " " << col << " " << row;
            }
        const ZetH264MbData &inside = p.records[1 * 6 + 2];
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_TRUE(Same(inside.mv[i], 8 * c.dx, 8 * c.dy)) << i;
        EXPECT_EQ(p.analysis[1 * 6 + 2].partitionHint, 3);
    }
}

// Windows searched a row of sixteen SADs at a time (up to 16 wide) give the
// vectors the four-candidate sums give, on noise and on flat areas where
// costs tie; wider windows take the four-candidate sums either way.
TEST(ZetH264EncCoarseMotionTest, RowsOfSixteenFindTheFourCandidateSumsVectors) {
    if (!ZetProcessorHasAvx2())
        GTEST_SKIP() << "no AVX2";
    const ZetH264EncSadX4Kernels saved = gZetH264EncSadX4;
    const Texture flat = [](int32_t x, int32_t y) { return (uint8_t)(Noise(x, y) >> 6); };
    for (const int32_t range : {2, 4, 7, 8})
        for (const Texture *t : {&flat, static_cast<const Texture *>(nullptr)}) {
            const auto search = [&](const ZetH264EncSadX4Kernels &kernels) {
                gZetH264EncSadX4 = kernels;
                Pyramid p(1, 1, range);
                p.Draw(t != nullptr ? *t : Texture(Noise), 3, -2);
                p.Run({0, 2});
                return std::vector<ZetH264MotionVector>(p.level0.vectors, p.level0.vectors + p.level0.count);
            };
            const std::vector<ZetH264MotionVector> rows = search(kZetH264EncSadX4Avx2);
            const std::vector<ZetH264MotionVector> fours = search(kZetH264EncSadX4Sse2);
            ASSERT_EQ(rows.size(), fours.size());
            for (size_t i = 0; i < rows.size(); ++i)
                EXPECT_TRUE(Same(rows[i], fours[i].x, fours[i].y)) << "range " << range << " block " << i;
        }
    gZetH264EncSadX4 = saved;
}

TEST(ZetH264EncCoarseMotionTest, StepOneSearchesEveryBlockAndFillsNothing) {
    // A shift beyond the window: searched blocks walk towards it by predictors,
    // so every vector is the search's own, and refinement keeps them all.
    Pyramid p(1, 1, 1);
    p.Draw(Noise, 3, 0);
    const ZetH264CoarsePlanes planes = p.Planes();
    ZetH264CoarseMotionSearch(&p.level0, &planes, &p.layer, 0, p.layer.mbCount - 1);
    const std::vector<ZetH264MotionVector> searched(p.level0.vectors, p.level0.vectors + p.level0.count);
    ZetH264CoarseMotionRefine(&p.level0, &planes, &p.layer, 0, p.layer.mbCount - 1);
    for (uint32_t i = 0; i < p.level0.count; ++i)
        EXPECT_TRUE(Same(p.level0.vectors[i], searched[i].x, searched[i].y)) << i;
}

TEST(ZetH264EncCoarseMotionTest, StaticMacroblockGetsZeroVectorsAndHintZero) {
    Pyramid p(1, 2, 4);
    p.Draw(Noise, 2, 2);
    p.analysis[1 * 6 + 2].flags = 7 | 8;
    p.analysis[1 * 6 + 3].flags = 3; // Cr not static: searched
    for (auto &v : p.records[1 * 6 + 2].mv)
        v = ZetH264MotionVector{5, 5};
    p.Run({0});
    EXPECT_EQ(p.analysis[1 * 6 + 2].partitionHint, 0);
    for (const ZetH264MotionVector v : p.records[1 * 6 + 2].mv)
        EXPECT_TRUE(Same(v, 0, 0));
    for (uint32_t i : {28u, 29u, 40u, 41u}) // its four level-0 blocks
        EXPECT_TRUE(Same(p.level0.vectors[i], 0, 0)) << i;
    EXPECT_EQ(p.analysis[1 * 6 + 3].partitionHint, 3);
    EXPECT_TRUE(Same(p.records[1 * 6 + 3].mv[0], 16, 16));
}

TEST(ZetH264EncCoarseMotionTest, BandsFirstRowAndColumnStartFromTheZeroVector) {
    // A ramp across x (odd rows raised, so only vertical 0 fits): the cost
    // falls towards the shift of 3, and a window of 1 lets each block move one
    // step from where its predictor starts it. SAD alone decides (λ 0), and
    // the top QP's threshold takes any predictor.
    const Texture ramp = [](int32_t x, int32_t y) { return (uint8_t)(3 * x + 10 + 60 * (y & 1)); };
    Pyramid one(1, 1, 1), two(1, 1, 1);
    for (Pyramid *p : {&one, &two}) {
        p->level0.qp = 51;
        p->level0.lambda = 0;
    }
    one.Draw(ramp, 3, 0);
    two.Draw(ramp, 3, 0);
    one.Run({0});
    two.Run({0, 2});
    // The first block of the picture and of the second band start from zero.
    EXPECT_TRUE(Same(one.Level0(0, 0), 1, 0));
    EXPECT_TRUE(Same(two.Level0(0, 4), 1, 0));
    // Without the band edge the block above starts it further on.
    EXPECT_TRUE(Same(one.Level0(0, 4), 3, 0));
    // Along the band's first row the left neighbour carries it.
    EXPECT_TRUE(Same(two.Level0(1, 4), 2, 0));
    EXPECT_TRUE(Same(two.Level0(2, 4), 3, 0));
    // Rows above the edge do not depend on the split.
    for (uint32_t i = 0; i < 4 * 12; ++i)
        EXPECT_TRUE(Same(one.level0.vectors[i], two.level0.vectors[i].x, two.level0.vectors[i].y)) << i;
}

TEST(ZetH264EncCoarseMotionTest, TwoLevelsGiveEachMacroblockFourEqualVectors) {
    Pyramid p(2, 2, 3);
    p.Draw(Noise, -2, 1);
    p.Run({0, 1, 3});
    for (uint32_t mb = 0; mb < p.layer.mbCount; ++mb) {
        const ZetH264CoarseMotionLevel &l1 = *p.level0.coarser;
        const ZetH264MotionVector v = l1.vectors[mb];
        for (const ZetH264MotionVector m : p.records[mb].mv)
            EXPECT_TRUE(Same(m, 16 * v.x, 16 * v.y)) << mb;
    }
    EXPECT_TRUE(Same(p.records[1 * 6 + 2].mv[0], -32, 16)); // the shift at level 1, in quarter samples
}

TEST(ZetH264EncCoarseMotionTest, FailedAllocationsFreeEverythingAndReportNoMemory) {
    ZetTestAllocator parent;
    for (size_t failAt = 0;; ++failAt) {
        ZetFailAtAllocator allocator(parent, failAt);
        ZetH264CoarseMotionLevel level0{};
        const uint32_t status = ZetH264CoarseMotionConstruct(&level0, 96, 64, 2, 2, 4, 4, 3, allocator);
        ZetH264CoarsePicture *pictures = ZetH264CoarsePicturesConstruct(3, 96, 64, allocator);
        if (!allocator.failed()) {
            EXPECT_EQ(status, 0u);
            ASSERT_NE(pictures, nullptr);
            EXPECT_EQ(pictures->coarser->coarser->picture->width, 12u);
            ZetH264CoarsePicturesDestruct(pictures->coarser);
            ZetH264CoarseMotionDestruct(&level0);
            break;
        }
        if (status != 0) {
            EXPECT_EQ(status, 3u);
            EXPECT_EQ(level0.vectors, nullptr);
            EXPECT_EQ(level0.coarser, nullptr);
            ZetH264CoarsePicturesDestruct(pictures);
        } else {
            EXPECT_EQ(pictures, nullptr);
            ZetH264CoarseMotionDestruct(&level0);
        }
        EXPECT_EQ(parent.liveBlocks(), 0u) << failAt;
    }
}

} // namespace
