// The pixel-format table and the conversion entry: windows, rotation, scale
// and the final crop, on buffers whose sample values name their position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZetTestAllocator.h"
#include "video/ZetVideoFormat.h"

namespace {

ZetMediaFormat Code(const char *text) {
    ZetMediaFormat format;
    ZetMediaFormatConstructFromString(&format, text);
    return format;
}

uint8_t LumaAt(const ZetYuv420Image *image, uint32_t x, uint32_t y) {
    return ZetYuv420ImageGetYData(image)[y * ZetYuv420ImageGetYStride(image) + x];
}

// Luma of grey level g through the BT.601 import: ((220 g) >> 8) + 16.
int GreyLuma(int g) { return ((220 * g) >> 8) + 16; }

// Builds the image in place and releases it on leaving scope, but only when the conversion
// returned non-null; after a failure there is no constructed image to destruct.
struct Converted {
    ZetYuv420Image image;
    bool ok;
    Converted(const void *data, int32_t pitch, const char *code, int32_t width, int32_t height, int32_t cropWidth,
              int32_t cropHeight, int32_t cropX, int32_t cropY, uint32_t scale, uint32_t finalWidth,
              uint32_t finalHeight, int32_t rotation, ZetAllocator *allocator) {
        const ZetMediaFormat format = Code(code);
        ok = ZetYuv420ImageConstructConverted(data, pitch, &image, &format, width, height, cropWidth, cropHeight,
                                              cropX, cropY, scale, finalWidth, finalHeight, rotation, allocator,
                                              allocator) != nullptr;
    }
    ~Converted() {
        if (ok)
            ZetYuv420ImageDestruct(&image);
    }
};

} // namespace

TEST(VideoFormat, TableAndQueries) {
    ZetTestAllocator heap;
    ZetVector_ZetMediaFormat formats;
    ZetVector_ZetMediaFormatConstructDefault(&formats, heap);
    const ZetMediaFormat first = Code("ABCD");
    // A code already in the list shows that the call adds instead of replacing: 23 + 1 gives 24,
    // and ABCD ends up at index 23.
    ZetVector_ZetMediaFormatPushBack(&formats, &first);
    ASSERT_TRUE(ZetVideoGetSupportedFourCcs(&formats));
    const char *expected[] = {"*420", "I420", "YU12", "M420", "YUYV", "YUY2", "2vuy", "yuvs",
                              "UYVY", "HDYC", "yuv2", "yuvu", "420f", "420v", "NV12", "NV21",
                              "BYR1", "BYR2", "24BG", "raw ", "BGRA", "RGBA", "ARGB"};
    ASSERT_EQ(ZetVector_ZetMediaFormatSize(&formats), 24u);
    for (size_t i = 0; i < 23; ++i) {
        EXPECT_EQ(ZetVector_ZetMediaFormatAt(&formats, i)->value, Code(expected[i]).value) << expected[i];
        const ZetMediaFormat code = Code(expected[i]);
        EXPECT_TRUE(ZetVideoIsFourCcSupported(&code));
    }
    EXPECT_EQ(ZetVector_ZetMediaFormatAt(&formats, 23)->value, first.value); // inserted at the front
    // Among the near misses, "raw" lacks the trailing space and "rgba" is in lower case, so a
    // match needs all four characters exactly.
    for (const char *other : {"ABCD", "I422", "yuv ", "raw", "rgba"}) {
        const ZetMediaFormat code = Code(other);
        EXPECT_FALSE(ZetVideoIsFourCcSupported(&code)) << other;
    }
    ZetVector_ZetMediaFormatDestruct(&formats);
}

TEST(VideoFormat, CropWindows) {
    ZetTestAllocator heap;
    // YUY2, 8 x 4: Y of pixel x is 10 x + 20; chroma 128.
    std::vector<uint8_t> yuy2(8 * 2 * 4);
    for (int r = 0; r < 4; ++r) {
        for (int x = 0; x < 8; ++x) {
            yuy2[(size_t)r * 16 + 2 * x] = (uint8_t)(10 * x + 20);
            yuy2[(size_t)r * 16 + 2 * x + 1] = 128;
        }
    }
    // "raw " 8 x 4: pixel (x, row r in memory) is grey 10 x + 40 r.
    std::vector<uint8_t> raw(8 * 3 * 4);
    for (int r = 0; r < 4; ++r) {
        for (int x = 0; x < 8; ++x) {
            // Equal channels make the result independent of channel order. The largest value, 70 +
            // 120 = 190, fits in a byte.
            for (int c = 0; c < 3; ++c)
                raw[(size_t)r * 24 + 3 * x + c] = (uint8_t)(10 * x + 40 * r);
        }
    }
    // A negative height means rows stored bottom-up, so picture row y is memory row 3 - y. With
    // cropY 0 the output starts at memory row 3, grey 40 * 3 = 120, and goes on with 80; with
    // cropY 2 it starts at row 1, grey 40, then 0.
    struct Case {
        const char *name;
        const char *code;
        const std::vector<uint8_t> *data;
        // An offset of -1 asks for a centred window. For 4 x 2 in 8 x 4 it starts at x = (8 - 4) /
        // 2 = 2 and y = (4 - 2) / 2 = 1, where the grey is 20 + 40 = 60.
        int32_t height, cropWidth, cropHeight, cropX, cropY;
        bool ok;
        // YUY2 pixels share chroma in pairs, so x = 3 moves back to 2 and luma is 10 * 2 + 20 =
        // 40. The raw format can start at 3: grey 30 becomes (6600 >> 8) + 16 = 41.
        int firstLuma, secondRowLuma; // output (0, 0) and (0, 1)
    } const cases[] = {
        {"YUY2 x = 3 starts at 2", "YUY2", &yuy2, 4, 4, 2, 3, 0, true, 40, 40},
        {"raw x = 3 starts at byte 9", "raw ", &raw, 4, 4, 2, 3, 0, true, GreyLuma(30), GreyLuma(70)},
        {"bottom-up raw, y = 0: the last rows in memory", "raw ", &raw, -4, 4, 2, 0, 0, true, GreyLuma(120),
         GreyLuma(80)},
        {"bottom-up raw, y = 2", "raw ", &raw, -4, 4, 2, 0, 2, true, GreyLuma(40), GreyLuma(0)},
        {"centred x with the full width starts at 0", "raw ", &raw, 4, 8, 2, -1, 0, true, GreyLuma(0),
         GreyLuma(40)},
        {"centred 4 of 8 starts at 2", "raw ", &raw, 4, 4, 2, -1, -1, true, GreyLuma(60), GreyLuma(100)},
        {"centred but wider than the picture", "raw ", &raw, 4, 10, 2, -1, 0, false, 0, 0},
        {"window past the right edge", "raw ", &raw, 4, 4, 2, 5, 0, false, 0, 0},
        {"window past the bottom", "YUY2", &yuy2, 4, 4, 2, 0, 3, false, 0, 0},
        {"negative crop size", "raw ", &raw, 4, -4, 2, 0, 0, false, 0, 0},
        {"listed only", "yuv2", &yuy2, 4, 4, 2, 0, 0, false, 0, 0},
        {"unknown code", "ABCD", &yuy2, 4, 4, 2, 0, 0, false, 0, 0},
        {"M420 with a window offset", "M420", &raw, 4, 4, 2, 2, 0, false, 0, 0},
        {"M420 bottom-up", "M420", &raw, -4, 8, 4, 0, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The pitch is 8 for both buffers although their rows take 16 and 24 bytes, so it is not a
        // byte count for these codes. Scale 100 and a final size of 0 x 0 ask for no further step.
        Converted out(c.data->data(), 8, c.code, 8, c.height, c.cropWidth, c.cropHeight, c.cropX, c.cropY, 100, 0, 0,
                      0, heap);
        ASSERT_EQ(out.ok, c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(ZetYuv420ImageGetWidth(&out.image), (uint32_t)c.cropWidth);
        EXPECT_EQ(ZetYuv420ImageGetHeight(&out.image), (uint32_t)c.cropHeight);
        EXPECT_EQ(LumaAt(&out.image, 0, 0), c.firstLuma);
        EXPECT_EQ(LumaAt(&out.image, 0, 1), c.secondRowLuma);
    }
}

TEST(VideoFormat, RotationScaleAndFinalCrop) {
    ZetTestAllocator heap;
    std::vector<uint8_t> i420((size_t)640 * 480 * 3 / 2, 100);
    for (int32_t rotation : {90, 270}) {
        Converted turned(i420.data(), 640, "I420", 640, 480, 640, 480, 0, 0, 100, 0, 0, rotation, heap);
        ASSERT_TRUE(turned.ok);
        EXPECT_EQ(ZetYuv420ImageGetWidth(&turned.image), 480u);
        EXPECT_EQ(ZetYuv420ImageGetHeight(&turned.image), 640u);
    }
    EXPECT_FALSE(Converted(i420.data(), 640, "I420", 640, 480, 640, 480, 0, 0, 100, 0, 0, 45, heap).ok);
    EXPECT_FALSE(Converted(i420.data(), 640, "I420", 640, 480, 640, 480, 0, 0, 60, 0, 0, 0, heap).ok);

    ZetYuv420Image picture;
    ASSERT_NE(ZetYuv420ImageConstruct(&picture, 640, 480, nullptr, heap), nullptr);
    // Nothing asked: the planes are shared.
    {
        // For "*420" the data pointer is an image object, not samples. The result and picture
        // share planes yet each is destructed, so the planes have to outlive the first destruct
        // and go back to the heap once.
        Converted same(&picture, 640, "*420", 640, 480, 640, 480, 0, 0, 100, 0, 0, 0, heap);
        ASSERT_TRUE(same.ok);
        EXPECT_EQ(ZetYuv420ImageGetYData(&same.image), ZetYuv420ImageGetYData(&picture));
    }
    {
        Converted half(&picture, 640, "*420", 640, 480, 640, 480, 0, 0, 50, 0, 0, 0, heap);
        ASSERT_TRUE(half.ok);
        EXPECT_EQ(ZetYuv420ImageGetWidth(&half.image), 320u);
        EXPECT_EQ(ZetYuv420ImageGetHeight(&half.image), 240u);
        EXPECT_NE(ZetYuv420ImageGetYData(&half.image), ZetYuv420ImageGetYData(&picture));
    }
    {
        Converted cut(&picture, 640, "*420", 640, 480, 640, 480, 0, 0, 50, 300, 200, 0, heap);
        ASSERT_TRUE(cut.ok);
        EXPECT_EQ(ZetYuv420ImageGetWidth(&cut.image), 300u);
        EXPECT_EQ(ZetYuv420ImageGetHeight(&cut.image), 200u);
        // Turned by 90 (240 x 320 after the scale), the final size is taken across.
        Converted turned(&picture, 640, "*420", 640, 480, 640, 480, 0, 0, 50, 300, 200, 90, heap);
        ASSERT_TRUE(turned.ok);
        EXPECT_EQ(ZetYuv420ImageGetWidth(&turned.image), 200u);
        EXPECT_EQ(ZetYuv420ImageGetHeight(&turned.image), 300u);
    }
    // The height 240 just fits but 330 exceeds the scaled width of 320, and the call refuses
    // instead of enlarging or clipping.
    EXPECT_FALSE(Converted(&picture, 640, "*420", 640, 480, 640, 480, 0, 0, 50, 330, 240, 0, heap).ok);
    ZetYuv420ImageDestruct(&picture);
}

// Every code that converts does so at each rotation and scale, with the size
// that rotation and scale give.
TEST(VideoFormat, EveryConvertibleCodeAtEachRotationAndScale) {
    ZetTestAllocator heap;
    // Both sides divide by 4 into even numbers, 24 and 12, so the size formula below gives whole
    // numbers at every scale tested.
    constexpr int32_t kWidth = 96, kHeight = 48;
    std::vector<uint8_t> buffer((size_t)4 * kWidth * kHeight, 0);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = (uint8_t)(i * 7 % 251);
    ZetYuv420Image picture;
    ASSERT_NE(ZetYuv420ImageConstruct(&picture, kWidth, kHeight, nullptr, heap), nullptr);
    // The list leaves out yuv2 and yuvu, which are in the supported table. The window test shows
    // yuv2 being refused, so being listed does not mean that a code can be converted.
    const char *codes[] = {"*420", "I420", "YU12", "M420", "YUYV", "YUY2", "2vuy", "yuvs", "UYVY", "HDYC", "420f",
                           "420v", "NV12", "NV21", "BYR1", "BYR2", "24BG", "raw ", "BGRA", "RGBA", "ARGB"};
    for (const char *code : codes) {
        for (int32_t rotation : {0, 90, 180, 270}) {
            for (uint32_t scale : {25u, 50u, 75u, 100u}) {
                SCOPED_TRACE(testing::Message() << code << " rotation " << rotation << " scale " << scale);
                const void *data = std::string(code) == "*420" ? (const void *)&picture : buffer.data();
                Converted out(data, kWidth, code, kWidth, kHeight, kWidth, kHeight, 0, 0, scale, 0, 0, rotation,
                              heap);
                ASSERT_TRUE(out.ok);
                const bool turned = rotation == 90 || rotation == 270;
                // Multiplying before dividing matters in integer arithmetic: 75 * 48 / 100 is 36,
                // whereas 75 / 100 first would give 0.
                EXPECT_EQ(ZetYuv420ImageGetWidth(&out.image), scale * (turned ? kHeight : kWidth) / 100);
                EXPECT_EQ(ZetYuv420ImageGetHeight(&out.image), scale * (turned ? kWidth : kHeight) / 100);
            }
        }
    }
    ZetYuv420ImageDestruct(&picture);
}

TEST(VideoFormat, FailedAllocationsLeaveNothing) {
    ZetTestAllocator heap;
    std::vector<uint8_t> raw((size_t)3 * 64 * 48, 90);
    // Each round makes a later allocation fail. Round 12 must still fail, so the conversion has to
    // make at least 12 allocations; a change that lowers the number means lowering this bound.
    for (size_t fail = 1; fail <= 12; ++fail) {
        heap.failNext(fail);
        // The request is valid in itself: 64 x 48 at 75 is 48 x 36, turned to 36 x 48, and the 40
        // x 30 crop taken across as 30 x 40 fits. The failure thus comes from memory alone, with
        // scale, turn and crop all asked for.
        Converted out(raw.data(), 64, "raw ", 64, 48, 64, 48, 0, 0, 75, 40, 30, 90, heap);
        heap.failNext(0);
        // With ok false the wrapper destructs nothing, so the conversion itself must have released
        // whatever it got before the failure.
        EXPECT_FALSE(out.ok) << fail;
    }
    // ZetTestAllocator checks on destruction that every block came back.
}
