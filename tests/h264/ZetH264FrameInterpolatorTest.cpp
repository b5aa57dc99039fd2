// The frame interpolator alone (timestamp window, midpoint, pool growth and
// reuse) and through the decoder's output calls.
#include <gtest/gtest.h>

#include "ZetH264DecoderOracle.h"
#include "h264/ZetH264FrameInterpolator.h"

using namespace zet_h264_test;

namespace {

// Feeds flat pictures with chosen timestamps to a frame interpolator and checks when a midpoint
// picture becomes pending, what it holds and how the pool of entries behaves. Interpolator starts
// the decoder module before it constructs fi, and its destructor undoes the two in reverse order.
// Each test drives fi through Push, then reads the pending count, the taken picture or the fields
// of fi.
struct Interpolator {
    ZetTestAllocator allocator;
    ZetH264FrameInterpolator fi;
    Interpolator() {
        EXPECT_TRUE(ZetH264DecoderInitialize());
        EXPECT_NE(ZetH264FrameInterpolatorConstruct(&fi, allocator), nullptr);
    }
    ~Interpolator() {
        ZetH264FrameInterpolatorDestruct(&fi);
        ZetH264DecoderUninitialize();
    }
    // Pushes a flat picture of `value`.
    uint32_t Push(uint32_t timestamp, uint8_t value, uint32_t width = 32, uint32_t height = 16) {
        ZetYuv420Image image;
        EXPECT_NE(ZetYuv420ImageConstruct(&image, width, height, allocator, allocator), nullptr);
        // The chroma planes have half the luma rows, so the fill length is worked out per plane
        // from its own stride; a luma-sized fill would write past a chroma plane.
        for (uint8_t *plane : {ZetYuv420ImageGetYData(&image), ZetYuv420ImageGetUData(&image),
                               ZetYuv420ImageGetVData(&image)})
            memset(plane, value, plane == ZetYuv420ImageGetYData(&image)
                                     ? (size_t)ZetYuv420ImageGetYStride(&image) * height
                                     : (size_t)ZetYuv420ImageGetUStride(&image) * (height / 2));
        ZetH264DecodedImageInfo info;
        ZetH264DecodedImageInfoConstruct(&info, timestamp, 0, 0, 1);
        info.qp[0] = 30;
        const uint32_t status = ZetH264FrameInterpolatorPush(&fi, &image, &info);
        ZetYuv420ImageDestruct(&image);
        return status;
    }
};

uint8_t FirstSample(const ZetYuv420Image *image) { return ZetYuv420ImageGetYData(image)[0]; }

} // namespace

TEST(H264FrameInterpolator, MakesAPictureOnlyBetween26And39Milliseconds) {
    // Differences are in ticks of 90 per millisecond: 26 x 90 = 2340 is the first that counts and
    // 40 x 90 = 3600 the first that no longer does. Going from 5000 to 1000 gives 2^32 - 4000, far
    // above the window.
    const struct {
        uint32_t previous, current;
        uint32_t pending;
    } cases[] = {
        {0, 2339, 0}, {0, 2340, 1}, {0, 3599, 1}, {0, 3600, 0},
        {5000, 1000, 0}, // backwards: a huge unsigned difference
        {0xFFFFF000u, 0xFFFFF000u + 2970, 1},
    };
    for (const auto &c : cases) {
        Interpolator t;
        ASSERT_EQ(t.Push(c.previous, 10), 0u);
        EXPECT_EQ(ZetH264FrameInterpolatorGetPending(&t.fi), 0u) << "first push";
        ASSERT_EQ(t.Push(c.current, 21), 0u);
        EXPECT_EQ(ZetH264FrameInterpolatorGetPending(&t.fi), c.pending) << c.previous << " -> " << c.current;
    }
}

TEST(H264FrameInterpolator, MidpointPictureAveragesBothAndKeepsTheLaterQps) {
    Interpolator t;
    ASSERT_EQ(t.Push(1, 10), 0u);
    ASSERT_EQ(t.Push(3001, 21), 0u);
    ZetYuv420Image out;
    ZetYuv420ImageConstructDefault(&out, t.allocator);
    ZetH264DecodedImageInfo info;
    // The midpoint time is (1 + 3001) / 2 = 1501. Taking the picture also clears the pending
    // count, so the second take below reports NO_IMAGE.
    ASSERT_EQ(ZetH264FrameInterpolatorTakeInterpolated(&t.fi, &out, &info), 0u);
    EXPECT_EQ(info.timestamp, 1501u);
    EXPECT_EQ(info.interpolated, 1);
    EXPECT_EQ(info.qp[0], 30);
    EXPECT_EQ(FirstSample(&out), 16); // (10 + 21 + 1) / 2
    EXPECT_EQ(ZetYuv420ImageGetUData(&out)[0], 16);
    EXPECT_EQ(ZetH264FrameInterpolatorGetPending(&t.fi), 0u);
    EXPECT_EQ(ZetH264FrameInterpolatorTakeInterpolated(&t.fi, &out, &info), ZET_H264_STATUS_NO_IMAGE);
    ZetYuv420ImageDestruct(&out);
}

TEST(H264FrameInterpolator, SizeChangeStartsOverWithFourEntries) {
    Interpolator t;
    ASSERT_EQ(t.Push(0, 10), 0u);
    EXPECT_EQ(t.fi.entryCount, 4u);
    // The gap of 2970 lies in the window, but a 64x32 picture cannot be averaged with a 32x16 one,
    // so it only becomes the first of a new series.
    ASSERT_EQ(t.Push(2970, 20, 64, 32), 0u);
    EXPECT_EQ(ZetH264FrameInterpolatorGetPending(&t.fi), 0u);
    EXPECT_EQ(t.fi.entryCount, 4u);
    EXPECT_EQ(t.fi.width, 64u);
    ASSERT_EQ(t.Push(5940, 30, 64, 32), 0u);
    EXPECT_EQ(ZetH264FrameInterpolatorGetPending(&t.fi), 1u);
}

TEST(H264FrameInterpolator, HeldPicturesGrowThePoolToTenThenTheOldestIsReused) {
    Interpolator t;
    std::vector<ZetYuv420Image> held(11);
    ASSERT_EQ(t.Push(0, 0), 0u);
    for (uint32_t k = 0; k < 11; ++k) {
        ASSERT_EQ(t.Push(2970 * (k + 1), (uint8_t)(2 * (k + 1))), 0u);
        ZetYuv420ImageConstructDefault(&held[k], t.allocator);
        ZetH264DecodedImageInfo info;
        ASSERT_EQ(ZetH264FrameInterpolatorTakeInterpolated(&t.fi, &held[k], &info), 0u);
        // A picture still held keeps its entry busy, so the count stays 4 up to k = 3, grows by
        // one a step to 10 at k = 9, and stays there at k = 10.
        EXPECT_EQ(t.fi.entryCount, k < 4 ? 4u : k < 10 ? k + 1 : 10u) << k;
    }
    // The eleventh took over the entry of the first (oldest timestamp, 1485)
    // with planes of its own: what the first receiver holds is unchanged.
    EXPECT_EQ(t.fi.current, 0u);
    EXPECT_EQ(FirstSample(&held[0]), 1);   // (0 + 2 + 1) / 2
    EXPECT_EQ(FirstSample(&held[10]), 21); // (20 + 22 + 1) / 2
    for (ZetYuv420Image &image : held)
        ZetYuv420ImageDestruct(&image);
}
