// The temporal noise filter, image sharpening and the smoothing, blur and
// sharpening kernels, on hand-computed cases.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <vector>

#include "support/ZetTestAllocator.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoTemporalFilter.h"

namespace {

// An image of the given size whose luma sample (x, y) is luma(x, y).
template <typename Luma> void Fill(ZetYuv420Image *image, Luma luma) {
    uint8_t *y = ZetYuv420ImageGetYData(image);
    const uint32_t pitch = ZetYuv420ImageGetYStride(image);
    for (uint32_t r = 0; r < ZetYuv420ImageGetHeight(image); ++r) {
        for (uint32_t x = 0; x < ZetYuv420ImageGetWidth(image); ++x)
            y[r * pitch + x] = (uint8_t)luma(x, r);
    }
}

uint8_t LumaAt(const ZetYuv420Image *image, uint32_t x, uint32_t y) {
    return ZetYuv420ImageGetYData(image)[y * ZetYuv420ImageGetYStride(image) + x];
}

class TemporalFilter : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(ZetVideoTemporalFilterConstruct(&filter, heap), nullptr); }
    void TearDown() override {
        ZetVideoTemporalFilterDestruct(&filter);
        for (ZetYuv420Image &image : images)
            ZetYuv420ImageDestruct(&image);
    }
    // A new picture of the given size (kept until the end of the test).
    template <typename Luma> ZetYuv420Image *Picture(uint32_t width, uint32_t height, Luma luma) {
        images.emplace_back();
        ZetYuv420Image *image = &images.back();
        EXPECT_NE(ZetYuv420ImageConstruct(image, width, height, nullptr, heap), nullptr);
        Fill(image, luma);
        return image;
    }

    ZetTestAllocator heap;
    ZetVideoTemporalFilter filter;
    std::deque<ZetYuv420Image> images; // stable addresses
};

} // namespace

TEST_F(TemporalFilter, FirstPictureIsStoredThenTheIndexToggles) {
    EXPECT_EQ(filter.historyIndex, -1);
    EXPECT_EQ(filter.changedSampleLimit, 4);
    EXPECT_EQ(filter.blockThreshold, 256);
    EXPECT_EQ(filter.looseSampleThreshold, 10);
    EXPECT_EQ(filter.strictSampleThreshold, 2);
    EXPECT_EQ(filter.differenceSumLimit, 1024u);
    auto rows = [](uint32_t add) { return [add](uint32_t, uint32_t y) { return 20 + 10 * y + add; }; };
    ZetYuv420Image *first = Picture(16, 16, rows(0));
    EXPECT_TRUE(ZetVideoTemporalFilterApply(&filter, first));
    EXPECT_EQ(filter.historyIndex, 0);
    EXPECT_EQ(LumaAt(first, 3, 0), 20); // only stored
    // The stored pictures are private: the caller's later writes do not reach them.
    EXPECT_NE(ZetYuv420ImageGetYData(&filter.pictures[0]), ZetYuv420ImageGetYData(first));
    EXPECT_NE(ZetYuv420ImageGetYData(&filter.pictures[1]), ZetYuv420ImageGetYData(first));
    EXPECT_EQ(LumaAt(&filter.pictures[0], 3, 1), 30);

    ZetYuv420Image *second = Picture(16, 16, rows(5));
    EXPECT_TRUE(ZetVideoTemporalFilterApply(&filter, second));
    EXPECT_EQ(filter.historyIndex, 1);
    // Row 0 takes row 1; odd rows (a + 6 s + b + 4) >> 3 over the filtered row
    // above; even rows the mean of the filtered row above and the row below;
    // the picture's last row stays.
    const uint8_t expected[] = {35, 36, 46, 55, 65};
    for (uint32_t y = 0; y < 5; ++y)
        EXPECT_EQ(LumaAt(second, 7, y), expected[y]) << y;
    EXPECT_EQ(LumaAt(second, 7, 15), 175);
    EXPECT_EQ(LumaAt(&filter.pictures[1], 7, 0), 35); // the filtered picture is kept

    ZetYuv420Image *third = Picture(16, 16, rows(5));
    EXPECT_TRUE(ZetVideoTemporalFilterApply(&filter, third));
    EXPECT_EQ(filter.historyIndex, 0);

    // A new size restarts the history and is not filtered.
    ZetYuv420Image *other = Picture(32, 16, rows(40));
    EXPECT_TRUE(ZetVideoTemporalFilterApply(&filter, other));
    EXPECT_EQ(filter.historyIndex, 0);
    EXPECT_EQ(LumaAt(other, 0, 0), 60);
    EXPECT_EQ(ZetYuv420ImageGetWidth(&filter.pictures[0]), 32u);
}

TEST_F(TemporalFilter, OnlyBlocksThatMovedAreFiltered) {
    struct Case {
        const char *name;
        int32_t rise;
        bool filtered;
    } const cases[] = {
        {"identical", 0, false},
        {"all +1: sum difference 256, threshold 10, nothing changed, SAD 256", 1, false},
        {"all +5: sum difference 1280, threshold 2, 256 changed", 5, true},
        {"all -5", -5, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZetVideoTemporalFilter f;
        ASSERT_NE(ZetVideoTemporalFilterConstruct(&f, heap), nullptr);
        auto luma = [](uint32_t x, uint32_t y) { return 100 + (x * 7 + y * 13) % 40; };
        ZetVideoTemporalFilterApply(&f, Picture(16, 16, luma));
        ZetYuv420Image *next = Picture(16, 16, [&](uint32_t x, uint32_t y) { return luma(x, y) + c.rise; });
        ZetVideoTemporalFilterApply(&f, next);
        EXPECT_EQ(LumaAt(next, 5, 0) != luma(5, 0) + c.rise, c.filtered);
        ZetVideoTemporalFilterDestruct(&f);
    }
    // A block with 5 samples changed by 3 (threshold 10 after a small sum
    // difference) and a block with 4 changed by 60 (SAD 240) stay as they are.
    uint8_t current[16 * 16], previous[16 * 16], rows[16 * 16];
    for (int changedSamples : {4, 5}) {
        for (int i = 0; i < 256; ++i)
            previous[i] = current[i] = (uint8_t)(50 + i % 16);
        for (int i = 0; i < changedSamples; ++i)
            current[i * 17] = (uint8_t)(current[i * 17] + (changedSamples == 4 ? 60 : 3));
        EXPECT_FALSE(ZetVideoTemporalFilterBlock(rows, current, 16, previous, 16, 4, 256, 10, 2, 1024, ZET_TRUE,
                                                 ZET_TRUE));
    }
    // 5 samples changed by 60: sum difference 300 > 256, threshold 2, 5 changed.
    for (int i = 0; i < 256; ++i)
        previous[i] = current[i] = (uint8_t)(50 + i % 16);
    for (int i = 0; i < 5; ++i)
        current[i * 17] = (uint8_t)(current[i * 17] + 60);
    EXPECT_EQ(ZetVideoBlockSumDifference16x16(previous, 16, current, 16, 16, 16), 300u);
    EXPECT_TRUE(
        ZetVideoTemporalFilterBlock(rows, current, 16, previous, 16, 4, 256, 10, 2, 1024, ZET_TRUE, ZET_TRUE));
}

TEST_F(TemporalFilter, PartialBlocksAtTheEdgesAreNeverChanged) {
    // 40 x 24: 2 x 1 blocks; columns 32..39 and rows 16..23 keep their samples.
    auto luma = [](uint32_t x, uint32_t y) { return (x * 31 + y * 57) % 200; };
    ZetVideoTemporalFilterApply(&filter, Picture(40, 24, luma));
    ZetYuv420Image *moved = Picture(40, 24, [&](uint32_t x, uint32_t y) { return luma(x, y) + 40; });
    ZetVideoTemporalFilterApply(&filter, moved);
    int changedInside = 0;
    for (uint32_t y = 0; y < 24; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
            const bool inside = x < 32 && y < 16;
            if (inside) {
                changedInside += LumaAt(moved, x, y) != luma(x, y) + 40;
                continue;
            }
            EXPECT_EQ(LumaAt(moved, x, y), luma(x, y) + 40) << x << "," << y;
        }
    }
    EXPECT_GT(changedInside, 0);
}

TEST_F(TemporalFilter, FailedCopyOnWriteRestartsTheHistory) {
    ZetYuv420Image *first = Picture(32, 32, [](uint32_t x, uint32_t y) { return x + y; });
    // The first private copy fails, or every allocation does.
    for (size_t failures : {1u, 100u}) {
        SCOPED_TRACE(failures);
        ZetVideoTemporalFilter f;
        ASSERT_NE(ZetVideoTemporalFilterConstruct(&f, heap), nullptr);
        heap.failNext(failures);
        EXPECT_TRUE(ZetVideoTemporalFilterApply(&f, first));
        heap.failNext(0);
        EXPECT_EQ(f.historyIndex, -1);
        for (ZetYuv420Image &picture : f.pictures)
            EXPECT_NE(ZetYuv420ImageGetYData(&picture), ZetYuv420ImageGetYData(first));
        // The next picture starts the history again.
        EXPECT_TRUE(ZetVideoTemporalFilterApply(&f, first));
        EXPECT_EQ(f.historyIndex, 0);
        EXPECT_NE(ZetYuv420ImageGetYData(&f.pictures[0]), ZetYuv420ImageGetYData(first));
        ZetVideoTemporalFilterDestruct(&f);
    }
}

TEST_F(TemporalFilter, CopyAndAssignShareTheHistoryUntilOneWrites) {
    auto luma = [](uint32_t x, uint32_t y) { return 40 + x + 3 * y; };
    ZetVideoTemporalFilterApply(&filter, Picture(16, 16, luma));
    ZetVideoTemporalFilter copy;
    ASSERT_NE(ZetVideoTemporalFilterConstructCopy(&copy, &filter), nullptr);
    EXPECT_EQ(copy.historyIndex, 0);
    EXPECT_EQ(copy.strictSampleThreshold, 2);
    EXPECT_EQ(ZetYuv420ImageGetYData(&copy.pictures[1]), ZetYuv420ImageGetYData(&filter.pictures[1]));
    // The copy stores its next picture in its own buffer: the original's stays.
    ZetVideoTemporalFilterApply(&copy, Picture(16, 16, [&](uint32_t x, uint32_t y) { return luma(x, y) + 1; }));
    EXPECT_EQ(copy.historyIndex, 1);
    EXPECT_NE(ZetYuv420ImageGetYData(&copy.pictures[1]), ZetYuv420ImageGetYData(&filter.pictures[1]));
    EXPECT_EQ(LumaAt(&copy.pictures[1], 0, 0), 41);
    ZetVideoTemporalFilter assigned;
    ASSERT_NE(ZetVideoTemporalFilterConstruct(&assigned, heap), nullptr);
    ZetVideoTemporalFilterAssign(&assigned, &copy);
    EXPECT_EQ(assigned.historyIndex, 1);
    EXPECT_EQ(ZetYuv420ImageGetYData(&assigned.pictures[1]), ZetYuv420ImageGetYData(&copy.pictures[1]));
    ZetVideoTemporalFilterDestruct(&assigned);
    ZetVideoTemporalFilterDestruct(&copy);
    EXPECT_EQ(copy.historyIndex, -1);
}

TEST_F(TemporalFilter, SharpenLevelsAndFailures) {
    // Flat 100 with one sample of 200 at (4, 4) of a 9 x 9 picture: the blur
    // gives 150 there and 106 at its 8 neighbours, so the sample becomes
    // ((8 x 150 - 8 x 106) >> shift) + 200 = (352 >> (6 - level)) + 200.
    ZetYuv420Image *source = Picture(9, 9, [](uint32_t x, uint32_t y) { return x == 4 && y == 4 ? 200 : 100; });
    struct Case {
        int32_t level, result, centre;
    } const cases[] = {
        {1, 0, 211}, {2, 0, 222}, {3, 0, 244}, {4, 0, 255}, {6, 0, 255}, {0, 1, 7}, {7, 2, 7}, {-1, 2, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        ZetYuv420Image *destination = Picture(9, 9, [](uint32_t, uint32_t) { return 7; });
        EXPECT_EQ(ZetYuv420ImageSharpen(source, nullptr, destination, c.level, heap), c.result);
        EXPECT_EQ(LumaAt(destination, 4, 4), c.centre);
        if (c.result == 0) {
            EXPECT_EQ(LumaAt(destination, 0, 4), 100); // edges copied
            EXPECT_EQ(LumaAt(destination, 1, 1), 100);
            // Chroma: private copies of the source's.
            EXPECT_NE(ZetYuv420ImageGetUData(destination), ZetYuv420ImageGetUData(source));
            EXPECT_EQ(ZetYuv420ImageGetUData(destination)[0], ZetYuv420ImageGetUData(source)[0]);
        }
    }
    // A smaller destination (3); failing memory for the chroma copies or the
    // scratch block (4): nothing changes.
    ZetYuv420Image *small = Picture(8, 9, [](uint32_t, uint32_t) { return 7; });
    EXPECT_EQ(ZetYuv420ImageSharpen(source, nullptr, small, 3, heap), 3);
    ZetAllocator failing;
    ZetAllocatorConstruct(
        &failing, [](ZetAllocator *, ZetSizeT) -> void * { return nullptr; }, [](ZetAllocator *, void *, ZetSizeT) {},
        ZET_ALLOCATOR_UNLIMITED, nullptr);
    ZetYuv420Image *destination = Picture(9, 9, [](uint32_t, uint32_t) { return 7; });
    uint8_t *chromaBefore = ZetYuv420ImageGetUData(destination);
    heap.failNext(1);
    EXPECT_EQ(ZetYuv420ImageSharpen(source, nullptr, destination, 3, heap), 4);
    heap.failNext(0);
    EXPECT_EQ(ZetYuv420ImageSharpen(source, nullptr, destination, 3, &failing), 4);
    EXPECT_EQ(LumaAt(destination, 4, 4), 7);
    EXPECT_EQ(ZetYuv420ImageGetUData(destination), chromaBefore);
    // A given scratch plane is used instead of the allocator's memory; one
    // smaller than the picture is not.
    ZetYuv420Image *scratch = Picture(9, 9, [](uint32_t, uint32_t) { return 0; });
    EXPECT_EQ(ZetYuv420ImageSharpen(source, &scratch->y, destination, 1, &failing), 0);
    EXPECT_EQ(LumaAt(destination, 4, 4), 211);
    EXPECT_EQ(ZetYuv420ImageSharpen(source, &small->y, destination, 1, &failing), 4);
}

TEST(VideoFilterKernels, FlatPlanesStayFlat) {
    std::vector<uint8_t> flat(12 * 10, 77), out(12 * 10), work(12 * 10);
    for (int32_t shift = 0; shift <= 5; ++shift) {
        std::fill(out.begin(), out.end(), 0);
        ZetVideoSharpenPlane(flat.data(), 12, 12, 10, work.data(), 12, out.data(), 12, shift);
        EXPECT_EQ(out, flat) << shift;
    }
    for (ZetBool flag : {ZET_FALSE, ZET_TRUE}) {
        // One readable row above and below the plane for the flags of 1.
        std::fill(out.begin(), out.end(), 0);
        ZetVideoSmoothPlane(flat.data() + 12, 12, 12, 8, out.data() + 12, 12, flag, flag);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end() - 12), std::vector<uint8_t>(96, 77));
        ZetVideoBlurPlane(flat.data() + 12, 12, 12, 8, out.data() + 12, 12, flag, flag);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end() - 12), std::vector<uint8_t>(96, 77));
    }
}

TEST(VideoFilterKernels, HandComputedNeighbourhoods) {
    // Smooth: 3 x 3 with 80 in the centre, edges not valid.
    const uint8_t centre[9] = {0, 0, 0, 0, 80, 0, 0, 0, 0};
    std::array<uint8_t, 9> out{};
    ZetVideoSmoothPlane(centre, 3, 3, 3, out.data(), 3, ZET_FALSE, ZET_FALSE);
    // Corners (2 s + h + v + 2) >> 2; edge-row middles (l + 4 s + r + 2 x 80 + 4) >> 3 = 20;
    // side columns (3 s + the other five + 4) >> 3 = 10; centre (8 x 80 + 8) >> 4 = 40.
    EXPECT_EQ(out, (std::array<uint8_t, 9>{0, 20, 0, 10, 40, 10, 0, 20, 0}));
    // Blur: edge rows copied, first and last samples copied, centre (640 + 8) >> 4.
    ZetVideoBlurPlane(centre, 3, 3, 3, out.data(), 3, ZET_FALSE, ZET_FALSE);
    EXPECT_EQ(out, (std::array<uint8_t, 9>{0, 0, 0, 0, 40, 0, 0, 0, 0}));
    // A one-row plane is copied by both.
    const uint8_t row[4] = {1, 50, 3, 90};
    std::array<uint8_t, 4> rowOut{};
    ZetVideoSmoothPlane(row, 4, 4, 1, rowOut.data(), 4, ZET_FALSE, ZET_FALSE);
    EXPECT_EQ(rowOut, (std::array<uint8_t, 4>{1, 50, 3, 90}));

    // Strength on 5 x 5 with flags 0: only the centre is filtered.
    struct Case {
        uint32_t strength;
        uint8_t centre, corner;
        uint8_t expected;
    } const cases[] = {
        {0, 100, 0, 100},   // (256 x 100 + 128) >> 8
        {4, 100, 0, 63},    // (160 x 100 + 128) >> 8
        {4, 0, 255, 4},     // (4 x 255 + 128) >> 8
        {11, 100, 0, 0},    // (-8 x 100 + 128) >> 8 < 0: held at 0
        {0x10004, 100, 0, 63}, // taken as 16-bit: 4
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.strength);
        std::array<uint8_t, 25> plane{}, result{};
        plane[12] = c.centre;
        plane[0] = c.corner;
        ZetVideoSmoothPlaneStrength(plane.data(), 5, 5, 5, result.data(), 5, nullptr, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                    ZET_FALSE, c.strength);
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(result[i], i == 12 ? c.expected : plane[i]) << i;
    }
    // Block sum difference: |sum a - sum b| either way round.
    std::array<uint8_t, 256> a{}, b{};
    a.fill(10), b.fill(11);
    EXPECT_EQ(ZetVideoBlockSumDifference16x16(a.data(), 16, b.data(), 16, 16, 16), 256u);
    EXPECT_EQ(ZetVideoBlockSumDifference16x16(b.data(), 16, a.data(), 16, 16, 16), 256u);
    EXPECT_EQ(ZetVideoBlockSumDifference16x16(b.data(), 16, a.data(), 16, 4, 2), 8u);
}
