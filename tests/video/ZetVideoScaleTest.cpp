// Plane scaling: the path each size takes, hand-computed positions and taps,
// refusals, the image constructors, and libswscale's bicubic scaling of a
// smooth picture as the oracle for the filtered scaler.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <vector>

#include "support/ZetTestAllocator.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoScale.h"

namespace {

// Three planes of an I420 picture with tight pitches and room to spare.
struct Planes {
    int32_t width, height;
    std::vector<uint8_t> y, u, v;
    Planes(int32_t w, int32_t h, uint8_t fill = 0)
        : width(w), height(h), y((size_t)w * h + 64, fill), u((size_t)(w / 2) * (h / 2) + 64, fill),
          v(u.size(), fill) {}
    template <typename Luma, typename Chroma> void Fill(Luma luma, Chroma chroma) {
        for (int32_t r = 0; r < height; ++r) {
            for (int32_t x = 0; x < width; ++x)
                y[(size_t)r * width + x] = (uint8_t)luma(x, r);
        }
        for (int32_t r = 0; r < height / 2; ++r) {
            for (int32_t x = 0; x < width / 2; ++x) {
                u[(size_t)r * (width / 2) + x] = (uint8_t)chroma(x, r);
                v[(size_t)r * (width / 2) + x] = (uint8_t)(255 - chroma(x, r));
            }
        }
    }
};

enum class Scaler { Plain, Filtered };

bool Scale(Scaler scaler, const Planes &s, Planes &t, ZetAllocator *allocator) {
    const auto run = scaler == Scaler::Plain ? ZetVideoScaleI420PlanesChecked : ZetVideoScaleI420PlanesFiltered;
    return run(s.y.data(), s.width, s.u.data(), s.width / 2, s.v.data(), s.width / 2, s.width, s.height, t.y.data(),
               t.width, t.u.data(), t.width / 2, t.v.data(), t.width / 2, t.width, t.height, allocator) != ZET_FALSE;
}

int Smooth(int x, int y) {
    return (int)(128 + 60 * std::sin(x / 47.0) * std::cos(y / 31.0) + 20 * std::sin((x + y) / 90.0));
}

} // namespace

// Which path a size takes shows in the scratch memory it asks for and in
// output equal to the exact kernel's.
TEST(VideoScale, PathChoice) {
    Planes source(640, 480);
    source.Fill([](int x, int y) { return (x * 7 + y * 3) % 256; }, [](int x, int y) { return (x + 2 * y) % 256; });
    const ZetVideoKernels &k = ZetVideoKernelTable;
    struct Case {
        Scaler scaler;
        int32_t width, height;
        size_t allocations; // scratch blocks
        const char *exact;  // the exact kernel whose output must match, or ""
    } const cases[] = {
        {Scaler::Plain, 480, 360, 0, "3:4"},   {Scaler::Filtered, 480, 360, 0, "3:4"},
        {Scaler::Plain, 320, 240, 0, "2:1"},   {Scaler::Filtered, 320, 240, 1, "blur 2:1"},
        {Scaler::Plain, 160, 120, 1, "4:1"},   {Scaler::Filtered, 160, 120, 1, "4:1"},
        {Scaler::Plain, 400, 300, 1, ""},      {Scaler::Filtered, 400, 300, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.scaler == Scaler::Plain ? "plain " : "filtered ") << c.width << "x"
                                        << c.height);
        ZetTestAllocator heap;
        Planes target(c.width, c.height, 0xEE), expected(c.width, c.height, 0xEE);
        ASSERT_TRUE(Scale(c.scaler, source, target, heap));
        EXPECT_EQ(heap.allocations(), c.allocations);
        const std::string exact = c.exact;
        if (exact.empty())
            continue;
        std::vector<uint8_t> work((size_t)640 * 480);
        const std::pair<const std::vector<uint8_t> *, std::vector<uint8_t> *> planes[] = {
            {&source.y, &expected.y}, {&source.u, &expected.u}, {&source.v, &expected.v}};
        for (int i = 0; i < 3; ++i) {
            const int32_t sw = i == 0 ? 640 : 320;
            const int32_t tw = i == 0 ? c.width : c.width / 2, th = i == 0 ? c.height : c.height / 2;
            const uint8_t *src = planes[i].first->data();
            uint8_t *dst = planes[i].second->data();
            if (exact == "blur 2:1") {
                // The whole plane blurred, then averaged: what the banded path must give.
                k.BlurPlane(src, sw, sw, 2 * th, work.data(), sw, ZET_FALSE, ZET_FALSE);
                k.DownscaleHalf(work.data(), sw, dst, tw, tw, th);
            } else if (exact == "2:1")
                k.DownscaleHalfFiltered(src, sw, dst, tw, tw, th, ZET_FALSE, ZET_FALSE);
            else if (exact == "4:1")
                k.DownscaleQuarter(src, sw, dst, tw, work.data(), tw, th);
            else
                k.DownscaleThreeQuarters(src, sw, dst, tw, tw, th);
        }
        EXPECT_EQ(target.y, expected.y);
        EXPECT_EQ(target.u, expected.u);
        EXPECT_EQ(target.v, expected.v);
    }
}

TEST(VideoScale, RefusedSizesWriteNothing) {
    ZetTestAllocator heap;
    Planes source(642, 480, 9), target(320, 240, 0xEE);
    const std::vector<uint8_t> untouched = target.y;
    source.width = 641; // odd
    EXPECT_FALSE(Scale(Scaler::Filtered, source, target, heap));
    source.width = 642;
    target.height = 0;
    EXPECT_FALSE(Scale(Scaler::Filtered, source, target, heap));
    EXPECT_FALSE(Scale(Scaler::Plain, source, target, heap));
    target.height = 240;
    source.width = 8192; // positions would overflow
    EXPECT_FALSE(Scale(Scaler::Plain, source, target, heap));
    EXPECT_FALSE(Scale(Scaler::Filtered, source, target, heap));
    EXPECT_EQ(target.y, untouched);
    // Without scratch memory: false and nothing written.
    source.width = 642;
    for (auto [scaler, width] : {std::pair{Scaler::Plain, 400}, std::pair{Scaler::Filtered, 400},
                                 std::pair{Scaler::Filtered, 320}}) {
        Planes t(width, 240, 0xEE);
        const std::vector<uint8_t> before = t.y;
        Planes s(640, 480, 9);
        heap.failNext(1);
        EXPECT_FALSE(Scale(scaler, s, t, heap));
        heap.failNext(0);
        EXPECT_EQ(t.y, before);
    }
    // The kernels refuse the same sizes.
    std::vector<uint8_t> row(16, 50), out(16, 0xEE);
    ZetVideoScaleHorizontalBicubic(row.data(), 16, 8192, 1, out.data(), 16, 4, nullptr);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
}

TEST(VideoScale, BilinearPositionsIn256ths) {
    // 2 x 1 to 3 x 1 samples positions 0, 170 and 340 (in 256ths): the last
    // takes 84/256 of its clamped right neighbour, i.e. the last sample.
    ZetTestAllocator heap;
    Planes source(2, 1), target(3, 1, 0xEE);
    source.y[0] = 10, source.y[1] = 200;
    ASSERT_TRUE(Scale(Scaler::Plain, source, target, heap));
    // (86 x 10 + 170 x 200 + 128) >> 8 = 136.
    EXPECT_EQ(std::vector<uint8_t>(target.y.begin(), target.y.begin() + 4), (std::vector<uint8_t>{10, 136, 200, 0xEE}));

    // A target taller than wide: rows and columns from their own table entries.
    Planes tall(600, 800);
    tall.Fill([](int, int y) { return y / 4; }, [](int x, int) { return x / 2; });
    Planes turned(480, 640, 0xEE);
    ASSERT_TRUE(Scale(Scaler::Plain, tall, turned, heap));
    // dy = 800 x 256 / 640 = 320: row 480 at 153600 (row 600, 150), row 639 at
    // 204480 (rows 798 and 799, both 199).
    EXPECT_EQ(turned.y[0], 0);
    EXPECT_EQ(turned.y[(size_t)480 * 480 + 7], 150);
    EXPECT_EQ(turned.y[(size_t)639 * 480 + 479], 199);
    Planes wide(600, 800);
    wide.Fill([](int x, int) { return x / 4; }, [](int, int y) { return y / 2; });
    ASSERT_TRUE(Scale(Scaler::Plain, wide, turned, heap));
    // dx = 320 as well: column 479 at 153280 (columns 598 and 599, both 149).
    EXPECT_EQ(turned.y[(size_t)639 * 480 + 479], 149);
    EXPECT_EQ(turned.y[(size_t)639 * 480 + 240], 75); // column 240 at 76800: column 300
}

TEST(VideoScale, SixteenPhaseTaps) {
    // Width 4 to 2 with two taps: x = 16 and 48, left taps 0 and 2, phase 8.
    const uint8_t row[4] = {10, 30, 100, 200};
    uint8_t out[3] = {0xEE, 0xEE, 0xEE};
    ZetVideoScaleHorizontalBilinear(row, 4, 4, 1, out, 3, 2, nullptr);
    EXPECT_EQ(out[0], 20);  // (16 x 10 + 16 x 30 + 16) >> 5
    EXPECT_EQ(out[1], 150); // (16 x 100 + 16 x 200 + 16) >> 5
    EXPECT_EQ(out[2], 0xEE);
    // Every bicubic phase sums to 32: a flat row of 100 gives sums of exactly
    // 3200 at any ratio, and 100 after either normalisation.
    for (auto [from, to] :
         {std::pair{7, 16}, std::pair{16, 7}, std::pair{5, 33}, std::pair{33, 17}, std::pair{3, 50}}) {
        SCOPED_TRACE(testing::Message() << from << " to " << to);
        // Rows of `from` or `to` samples, `from` or `to` of them: room for either.
        const size_t room = (size_t)(from + 8) * (to + 8);
        std::vector<uint8_t> flat((size_t)from * from, 100), bytes(room, 0);
        std::vector<int16_t> sums(room, 0);
        ZetVideoScaleHorizontalBicubicTo16(flat.data(), from, from, from, sums.data(), to, to, nullptr);
        for (int i = 0; i < to * from; ++i)
            ASSERT_EQ(sums[i], 3200) << i;
        ZetVideoScaleHorizontalBicubic(flat.data(), from, from, from, bytes.data(), to, to, nullptr);
        for (int i = 0; i < to * from; ++i)
            ASSERT_EQ(bytes[i], 100) << i;
        std::fill(sums.begin(), sums.end(), 0);
        ZetVideoScaleVerticalBicubicTo16(flat.data(), from, from, from, sums.data() + 2, from + 8, to);
        for (int r = 0; r < to; ++r) {
            // Padded: 2 before and 3 after each row repeat its ends.
            for (int x = -2; x < from + 3; ++x)
                ASSERT_EQ(sums[(size_t)r * (from + 8) + 2 + x], 3200) << r << "," << x;
        }
        std::vector<int16_t> flat16((size_t)from * from, 3200);
        ZetVideoScaleVerticalBicubicFrom16(flat16.data(), from, from, from, bytes.data(), from, to);
        for (int i = 0; i < to * from; ++i)
            ASSERT_EQ(bytes[i], 100) << i;
    }
    // From 2 to 4 samples: positions x = 4, 12, 20, 28 (in sixteenths), so
    // left taps -1, 0, 0, 1 at phases 12, 4, 12, 4; taps clamp to samples 0, 1.
    const uint8_t pair[2] = {0, 160};
    uint8_t four[4] = {};
    ZetVideoScaleHorizontalBicubic(pair, 2, 2, 1, four, 4, 4, nullptr);
    // 0, 0, 0, 160 by -1, 8, 28, -3: -480, held at 0. 0, 0, 160, 160 by
    // -3, 28, 8, -1: 1120 -> 35. The same by -1, 8, 28, -3: 4000 -> 125.
    // 0, 160, 160, 160 by -3, 28, 8, -1: 5600 -> 175.
    EXPECT_EQ((std::vector<uint8_t>{four[0], four[1], four[2], four[3]}), (std::vector<uint8_t>{0, 35, 125, 175}));
}

TEST(VideoScale, ImageConstructorsAndRectangles) {
    ZetTestAllocator heap;
    Planes source(64, 48);
    source.Fill([](int x, int y) { return x + 2 * y; }, [](int x, int y) { return 100 + x - y; });
    ZetYuv420Image image;
    ASSERT_NE(ZetYuv420ImageConstructScaledFromPlanes(&image, 32, 24, source.y.data(), 64, source.u.data(), 32,
                                                      source.v.data(), 32, 64, 48, nullptr, heap),
              nullptr);
    EXPECT_EQ(ZetYuv420ImageGetWidth(&image), 32u);
    // 2:1 path: the same bytes as the planes scaled directly.
    Planes direct(32, 24);
    ASSERT_TRUE(Scale(Scaler::Plain, source, direct, heap));
    for (int r = 0; r < 24; ++r) {
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(ZetYuv420ImageGetYData(&image)[r * ZetYuv420ImageGetYStride(&image) + x], direct.y[r * 32 + x]);
    }
    // Refused sizes, failing memory for the image or the scratch: null, nothing kept.
    ZetYuv420Image other;
    EXPECT_EQ(ZetYuv420ImageConstructScaledFromPlanes(&other, 8192, 24, source.y.data(), 64, source.u.data(), 32,
                                                      source.v.data(), 32, 64, 48, nullptr, heap),
              nullptr);
    for (size_t fail = 1; fail <= 8; ++fail) {
        heap.failNext(fail);
        EXPECT_EQ(ZetYuv420ImageConstructScaledFromPlanes(&other, 40, 30, source.y.data(), 64, source.u.data(), 32,
                                                          source.v.data(), 32, 64, 48, nullptr, heap),
                  nullptr);
        heap.failNext(0);
    }
    // Whole-image and rectangle scaling; rectangles outside an image are refused.
    ZetYuv420Image big, small;
    ASSERT_NE(ZetYuv420ImageConstructScaledFromPlanes(&big, 64, 48, source.y.data(), 64, source.u.data(), 32,
                                                      source.v.data(), 32, 64, 48, nullptr, heap),
              nullptr);
    ASSERT_NE(ZetYuv420ImageConstruct(&small, 16, 12, nullptr, heap), nullptr);
    EXPECT_TRUE(ZetYuv420ImageScale(&big, &small, heap));
    // 4:1: the mean of each 4 x 4 block of x + 2 y is 2x' ... at (0, 0): (0..3) + 2 (0..3) -> 1.5 + 3 = 4.5.
    EXPECT_NEAR(ZetYuv420ImageGetYData(&small)[0], 4.5, 1.0);
    EXPECT_TRUE(ZetYuv420ImageScaleRect(&big, 32, 24, 32, 24, &small, 0, 0, 16, 12, heap));
    EXPECT_NEAR(ZetYuv420ImageGetYData(&small)[0], 32 + 48 + 1.5, 1.0); // 2:1 here
    EXPECT_FALSE(ZetYuv420ImageScaleRect(&big, 40, 24, 32, 24, &small, 0, 0, 16, 12, heap));
    EXPECT_FALSE(ZetYuv420ImageScaleRect(&big, 0, 0, 32, 24, &small, 2, 0, 16, 12, heap));
    EXPECT_FALSE(ZetYuv420ImageScaleRect(&big, -2, 0, 32, 24, &small, 0, 0, 16, 12, heap));
    ZetYuv420ImageDestruct(&image);
    ZetYuv420ImageDestruct(&big);
    ZetYuv420ImageDestruct(&small);
}

// Against libswscale's bicubic scaling of a smooth 1280 x 720 picture.
TEST(VideoScale, FilteredScalerAgreesWithSwscaleBicubic) {
    Planes source(1280, 720);
    source.Fill(Smooth, [](int x, int y) { return Smooth(2 * x + 100, 2 * y) / 2 + 64; });
    for (auto [width, height] : {std::pair{640, 360}, std::pair{320, 180}, std::pair{960, 540}, std::pair{800, 450}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        ZetTestAllocator heap;
        Planes ours(width, height), theirs(width, height);
        ASSERT_TRUE(Scale(Scaler::Filtered, source, ours, heap));
        SwsContext *context = sws_getContext(1280, 720, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_YUV420P,
                                             SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        ASSERT_NE(context, nullptr);
        const uint8_t *src[4] = {source.y.data(), source.u.data(), source.v.data(), nullptr};
        const int srcPitch[4] = {1280, 640, 640, 0};
        uint8_t *dst[4] = {theirs.y.data(), theirs.u.data(), theirs.v.data(), nullptr};
        const int dstPitch[4] = {width, width / 2, width / 2, 0};
        sws_scale(context, src, srcPitch, 0, 720, dst, dstPitch);
        sws_freeContext(context);
        for (auto [a, b, size] : {std::tuple{&ours.y, &theirs.y, (size_t)width * height},
                                  std::tuple{&ours.u, &theirs.u, (size_t)(width / 2) * (height / 2)},
                                  std::tuple{&ours.v, &theirs.v, (size_t)(width / 2) * (height / 2)}}) {
            double squared = 0;
            for (size_t i = 0; i < size; ++i)
                squared += ((*a)[i] - (*b)[i]) * ((*a)[i] - (*b)[i]);
            const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squared / (double)size, 1e-9));
            EXPECT_GT(psnr, 40.0);
        }
    }
}
