// The per-format constructors, the exports, the Bayer demosaic and the BMP
// import, on small hand-made pictures and on files written by ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/ZetTestAllocator.h"
#include "video/ZetVideoKernelTable.h"
#include "video/ZetYuv420ImageConvert.h"
#include "video/ZetYuv420ImageConvertInternal.h"

namespace {

// Takes the row before the column. The step between rows is the plane's pitch, not its width,
// since rows may carry padding. No bounds are checked, so callers stay inside the plane.
uint8_t At(const ZetVideoPlane &plane, uint32_t row, uint32_t column) {
    return plane.origin[row * ZetVideoPlaneGetPitch(&plane) + column];
}

// The visible samples of the three planes, for comparing images.
std::vector<uint8_t> Samples(const ZetYuv420Image &image) {
    // Walks Y, then U, then V by visible width and height, so padding bytes do not count and two
    // images with different pitches can compare equal. The result carries no dimensions: a 6 x 4
    // and a 4 x 6 picture both give 24 + 6 + 6 = 36 samples, so tests that turn a picture compare
    // width and height separately.
    std::vector<uint8_t> samples;
    for (const ZetVideoPlane *plane : {&image.y, &image.u, &image.v}) {
        for (uint32_t r = 0; r < ZetVideoPlaneGetHeight(plane); ++r) {
            for (uint32_t c = 0; c < ZetVideoPlaneGetWidth(plane); ++c)
                samples.push_back(At(*plane, r, c));
        }
    }
    return samples;
}

// A picture whose every sample is distinct: Y r*16+c, U 100+r*8+c, V 200+r*8+c.
struct Planar {
    // Width and height are meant to be even: the chroma planes hold (w / 2) x (h / 2) samples,
    // rounded down. At 6 x 4 the ranges are Y 0..53, U 100..110 and V 200..210, so a value also
    // tells which plane it came from. Y repeats from a width of 17 on, because rows start only 16
    // apart.
    int32_t width, height;
    // The declaration order matters: v takes its size from u.size(), and members are initialised
    // in the order they are declared, so u has to come before v.
    std::vector<uint8_t> y, u, v;
    Planar(int32_t w, int32_t h) : width(w), height(h), y((size_t)w * h), u((size_t)w / 2 * (h / 2)), v(u.size()) {
        for (int32_t r = 0; r < h; ++r) {
            for (int32_t c = 0; c < w; ++c)
                y[r * w + c] = (uint8_t)(r * 16 + c);
        }
        for (int32_t r = 0; r < h / 2; ++r) {
            for (int32_t c = 0; c < w / 2; ++c)
                u[r * (w / 2) + c] = (uint8_t)(100 + r * 8 + c), v[r * (w / 2) + c] = (uint8_t)(200 + r * 8 + c);
        }
    }
};

} // namespace

// Each export gets a pitch one byte short of a row first, then the exact row length. The short one
// has to return null before any byte is written, which the 0xEE fill shows; the exact one has to
// return the destination pointer.
TEST(VideoImageExport, RefusesAPitchBelowTheRowAndWritesNothing) {
    using Export = uint8_t *(*)(const ZetYuv420Image *, uint8_t *, int32_t, int32_t);
    struct Case {
        const char *name;
        Export convert;
        // Sets the smallest pitch accepted: 6 pixels need 24 bytes at 4 bytes per pixel and 12 at
        // 2.
        int32_t bytesPerPixel;
    } const cases[] = {
        {"BGRA", ZetYuv420ImageConvertToBgra, 4}, {"BGRx", ZetYuv420ImageConvertToBgrx, 4},
        {"RGBx", ZetYuv420ImageConvertToRgbx, 4}, {"BGRA 709", ZetYuv420ImageConvertToBgraBt709, 4},
        {"ARGB", ZetYuv420ImageConvertToArgb, 4}, {"ABGR", ZetYuv420ImageConvertToAbgr, 4},
        {"YUY2", ZetYuv420ImageConvertToYuy2, 2}, {"UYVY", ZetYuv420ImageConvertToUyvy, 2},
    };
    ZetTestAllocator allocator;
    ZetYuv420Image image;
    ASSERT_NE(ZetYuv420ImageConstruct(&image, 6, 4, allocator, allocator), nullptr);
    Planar planar(6, 4);
    // The source planes are tight (pitches 6, 3, 3), but the destination pitches have to be asked
    // of the image, which may pad its rows.
    ZetVideoCopyI420Planes(planar.y.data(), 6, planar.u.data(), 3, planar.v.data(), 3, image.y.origin,
                           (int32_t)ZetYuv420ImageGetYStride(&image), image.u.origin,
                           (int32_t)ZetYuv420ImageGetUStride(&image), image.v.origin,
                           (int32_t)ZetYuv420ImageGetVStride(&image), 6, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sized for the widest format, 6 x 4 pixels of 4 bytes. The 2-byte formats fill only the
        // first 48 of the 96 bytes. A new buffer for each format keeps one export's output from
        // hiding that the next wrote nothing.
        std::vector<uint8_t> dst(6 * 4 * 4, 0xEE);
        EXPECT_EQ(c.convert(&image, dst.data(), 6 * c.bytesPerPixel - 1, 0), nullptr);
        EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xEE));
        EXPECT_EQ(c.convert(&image, dst.data(), 6 * c.bytesPerPixel, 0), dst.data());
        // This is the last byte of the last row, index 95 at 4 bytes per pixel and 47 at 2. A
        // change there shows that the export reached the end of the picture.
        EXPECT_NE(dst[6 * c.bytesPerPixel * 4 - 1], 0xEE);
    }
    // The matrix export takes an extra argument and so does not fit the table's function type. It
    // follows the same rule: 23 bytes are refused for a row of 6 x 4 = 24.
    const ZetVideoColorMatrix matrix = {{298, 0, 409, 298, -100, -208, 298, 516, 0}};
    std::vector<uint8_t> dst(6 * 4 * 4, 0xEE);
    EXPECT_EQ(ZetYuv420ImageConvertWithMatrix(&image, dst.data(), 23, &matrix, 0), nullptr);
    EXPECT_EQ(ZetYuv420ImageConvertWithMatrix(&image, dst.data(), 24, &matrix, 0), dst.data());
    ZetYuv420ImageDestruct(&image);
}

TEST(VideoImageImport, PlanarSourcesBothWaysUp) {
    // With this picture each expected value can be traced back to its source position: 18 is Y row
    // 1, column 2 (16 + 2), and 210 is V row 1, column 2 (200 + 8 + 2).
    Planar p(6, 4);
    ZetTestAllocator allocator;
    ZetYuv420Image upright, flipped, mirrored, buffer;
    ASSERT_NE(ZetYuv420ImageConstructFromPlanes(&upright, p.y.data(), 6, p.u.data(), 3, p.v.data(), 999, 6, 4,
                                                allocator, allocator),
              nullptr);
    EXPECT_EQ(At(upright.y, 1, 2), 18);
    // The call above passed 999 as the V pitch, yet row 1 of V has to come from byte 3 of a 6-byte
    // plane. The V pitch argument therefore must not be used for stepping through the rows.
    EXPECT_EQ(At(upright.v, 1, 2), 210);
    // A negative height reads the source bottom-up: the picture comes out upside down.
    ASSERT_NE(ZetYuv420ImageConstructFromPlanes(&flipped, p.y.data(), 6, p.u.data(), 3, p.v.data(), 3, 6, -4,
                                                allocator, allocator),
              nullptr);
    EXPECT_EQ(ZetYuv420ImageGetHeight(&flipped), 4u);
    // Row 0 of the result is source row 3: 3 x 16 + 2 = 50. Chroma is flipped over its own two
    // rows, so U (0, 1) below is 100 + 8 + 1 = 109.
    EXPECT_EQ(At(flipped.y, 0, 2), 50);
    EXPECT_EQ(At(flipped.y, 3, 5), 5);
    EXPECT_EQ(At(flipped.u, 0, 1), 109);
    ASSERT_NE(ZetYuv420ImageConstructMirroredFromPlanes(&mirrored, p.y.data(), 6, p.u.data(), 3, p.v.data(), 3, 6,
                                                        4, allocator, allocator),
              nullptr);
    // Mirroring swaps columns and keeps rows: column 0 takes source column 5, so 16 + 5 = 21. In
    // chroma, column 0 takes column 2, so 100 + 8 + 2 = 110.
    EXPECT_EQ(At(mirrored.y, 1, 0), 21);
    EXPECT_EQ(At(mirrored.u, 1, 0), 110);
    // One buffer, planes without gaps.
    std::vector<uint8_t> packed(p.y);
    // The order is Y, U, V: 24 + 6 + 6 = 36 bytes. Swapping the two inserts would swap the colours
    // and break the comparison with the upright image.
    packed.insert(packed.end(), p.u.begin(), p.u.end());
    packed.insert(packed.end(), p.v.begin(), p.v.end());
    ASSERT_NE(ZetYuv420ImageConstructFromI420Buffer(&buffer, packed.data(), 6, 4, allocator, allocator), nullptr);
    EXPECT_EQ(Samples(buffer), Samples(upright));
    for (ZetYuv420Image *image : {&upright, &flipped, &mirrored, &buffer})
        ZetYuv420ImageDestruct(image);
}

// The chroma bytes are 50, 60, 51, 61 / 52, 62, 53, 63. NV12 takes the first byte of a pair as U,
// NV21 as V, so the same buffer gives U (0, 0) = 50 or 60. The 420f and 420v rows expect the same
// values as NV12, so samples are copied without scaling their range.
TEST(VideoImageImport, BiPlanarChromaOrderAndDirection) {
    // Luma 4x4 0..15; chroma pairs (50 + k, 60 + k).
    std::vector<uint8_t> luma(16), chroma(8);
    for (int i = 0; i < 16; ++i)
        luma[i] = (uint8_t)i;
    for (int k = 0; k < 4; ++k)
        chroma[2 * k] = (uint8_t)(50 + k), chroma[2 * k + 1] = (uint8_t)(60 + k);
    struct Case {
        const char *name;
        ZetYuv420Image *(*construct)(ZetYuv420Image *, const uint8_t *, const uint8_t *, int32_t, int32_t, int32_t,
                                     ZetAllocator *, ZetAllocator *);
        int32_t height;
        // Expected Y (0, 1), U (0, 0), U (0, 1) and V (1, 0). Bottom-up NV12 starts at source row
        // 3, so Y is 12 + 1 = 13, and at chroma pair 2, so U is 52. Mirrored NV12 reads pairs from
        // the right, so U is 51 then 50; a pair moves as a whole, because reversing single bytes
        // would exchange U and V.
        uint8_t y01, u00, u01, v10;
    } const cases[] = {
        {"NV12", ZetYuv420ImageConstructFromNv12, 4, 1, 50, 51, 62},
        {"420f", ZetYuv420ImageConstructFrom420f, 4, 1, 50, 51, 62},
        {"420v", ZetYuv420ImageConstructFrom420v, 4, 1, 50, 51, 62},
        {"NV21", ZetYuv420ImageConstructFromNv21, 4, 1, 60, 61, 52},
        {"NV12 bottom-up", ZetYuv420ImageConstructFromNv12, -4, 13, 52, 53, 60},
        {"NV12 mirrored", ZetYuv420ImageConstructMirroredFromNv12, 4, 2, 51, 50, 63},
        {"NV21 mirrored", ZetYuv420ImageConstructMirroredFromNv21, 4, 2, 61, 60, 53},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZetTestAllocator allocator;
        ZetYuv420Image image;
        ASSERT_NE(c.construct(&image, luma.data(), chroma.data(), 4, 4, c.height, allocator, allocator), nullptr);
        EXPECT_EQ(At(image.y, 0, 1), c.y01);
        EXPECT_EQ(At(image.u, 0, 0), c.u00);
        EXPECT_EQ(At(image.u, 0, 1), c.u01);
        EXPECT_EQ(At(image.v, 1, 0), c.v10);
        ZetYuv420ImageDestruct(&image);
    }
}

TEST(VideoImageImport, I422ChromaRowsAveraged) {
    // 4x3 luma; chroma 2 wide, 3 rows: 10, 20 / 13, 23 / 40, 50 (V = U + 100).
    std::vector<uint8_t> data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 10, 20, 13, 23, 40, 50, 110, 120, 113, 123, 140,
                                 150};
    ZetTestAllocator allocator;
    ZetYuv420Image image;
    ASSERT_NE(ZetYuv420ImageConstructFromI422Buffer(&image, data.data(), 4, 3, allocator, allocator), nullptr);
    // The two rows are averaged with halves rounded up: 23 / 2 = 11.5 gives 12. Without the + 1
    // this would be 11.
    EXPECT_EQ(At(image.u, 0, 0), 12); // (10 + 13 + 1) >> 1
    // (20 + 23 + 1) >> 1 = 22. V follows the same path, 100 higher.
    EXPECT_EQ(At(image.u, 0, 1), 22);
    EXPECT_EQ(At(image.v, 0, 1), 122);
    // Odd height: the last chroma row is copied and the last luma row repeated.
    EXPECT_EQ(At(image.u, 1, 0), 40);
    EXPECT_EQ(At(image.v, 1, 1), 150);
    // Row 3 does not exist in the three-row source; it repeats row 2, whose column 2 holds 2 x 4 +
    // 2 = 10.
    EXPECT_EQ(At(image.y, 3, 2), 10);
    ZetYuv420ImageDestruct(&image);
}

// Rotating while converting equals converting and then rotating the planes.
TEST(VideoImageImport, RotatingConstructorsEqualConvertThenRotate) {
    const int32_t w = 6, h = 4;
    // Two bytes per pixel for the packed formats (48 bytes), one for luma (24), and half of that
    // for chroma (12). The chroma buffer serves either as interleaved pairs or as a U plane of 6
    // bytes followed by a V plane of 6.
    std::vector<uint8_t> packed((size_t)w * 2 * h), luma((size_t)w * h), chroma((size_t)w * h / 2);
    for (size_t i = 0; i < packed.size(); ++i)
        packed[i] = (uint8_t)(i * 37 % 251);
    for (size_t i = 0; i < luma.size(); ++i)
        luma[i] = (uint8_t)(i * 11 % 253);
    for (size_t i = 0; i < chroma.size(); ++i)
        chroma[i] = (uint8_t)(i * 29 % 241);
    using Packed = ZetYuv420Image *(*)(ZetYuv420Image *, const uint8_t *, int32_t, int32_t, int32_t, ZetAllocator *,
                                       ZetAllocator *);
    using PackedRotated = ZetYuv420Image *(*)(ZetYuv420Image *, const uint8_t *, int32_t, int32_t, int32_t, int32_t,
                                              ZetAllocator *, ZetAllocator *);
    using BiPlanar = ZetYuv420Image *(*)(ZetYuv420Image *, const uint8_t *, const uint8_t *, int32_t, int32_t,
                                         int32_t, ZetAllocator *, ZetAllocator *);
    using BiPlanarRotated = ZetYuv420Image *(*)(ZetYuv420Image *, const uint8_t *, const uint8_t *, int32_t, int32_t,
                                                int32_t, int32_t, ZetAllocator *, ZetAllocator *);
    // The pair of pointers that is set selects the call: plain and rotated for the packed formats,
    // plainBi and rotatedBi for luma plus chroma pairs. When all are null, the three-plane
    // constructors run, so a new row has to set both members of one pair.
    struct Case {
        const char *name;
        Packed plain;
        PackedRotated rotated;
        BiPlanar plainBi;
        BiPlanarRotated rotatedBi;
    } const cases[] = {
        {"YUY2", ZetYuv420ImageConstructFromYuy2, ZetYuv420ImageConstructRotatedFromYuy2, nullptr, nullptr},
        {"UYVY", ZetYuv420ImageConstructFromUyvy, ZetYuv420ImageConstructRotatedFromUyvy, nullptr, nullptr},
        {"UYVY packed", ZetYuv420ImageConstructFromUyvyPacked, ZetYuv420ImageConstructRotatedFromUyvyPacked, nullptr,
         nullptr},
        {"2vuy", ZetYuv420ImageConstructFrom2vuy, ZetYuv420ImageConstructRotatedFrom2vuy, nullptr, nullptr},
        {"NV12", nullptr, nullptr, ZetYuv420ImageConstructFromNv12, ZetYuv420ImageConstructRotatedFromNv12},
        {"NV21", nullptr, nullptr, ZetYuv420ImageConstructFromNv21, ZetYuv420ImageConstructRotatedFromNv21},
        {"planes", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // Angle 0 is included so that the rotating constructor also has to match the plain one
        // when nothing turns.
        for (int32_t angle : {0, 90, 180, 270}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << angle);
            ZetTestAllocator allocator;
            ZetYuv420Image plain, expected, rotated;
            if (c.plain != nullptr) {
                ASSERT_NE(c.plain(&plain, packed.data(), w * 2, w, h, allocator, allocator), nullptr);
                ASSERT_NE(c.rotated(&rotated, packed.data(), w * 2, w, h, angle, allocator, allocator), nullptr);
            } else if (c.plainBi != nullptr) {
                ASSERT_NE(c.plainBi(&plain, luma.data(), chroma.data(), w, w, h, allocator, allocator), nullptr);
                ASSERT_NE(c.rotatedBi(&rotated, luma.data(), chroma.data(), w, w, h, angle, allocator, allocator),
                          nullptr);
            } else {
                ASSERT_NE(ZetYuv420ImageConstructFromPlanes(&plain, luma.data(), w, chroma.data(), w / 2,
                                                            chroma.data() + 6, w / 2, w, h, allocator, allocator),
                          nullptr);
                ASSERT_NE(ZetYuv420ImageConstructRotatedFromPlanes(&rotated, luma.data(), w, chroma.data(), w / 2,
                                                                   chroma.data() + 6, w / 2, w, h, angle, allocator,
                                                                   allocator),
                          nullptr);
            }
            // A quarter turn swaps the dimensions, so the expected image is 4 x 6 for 90 and 270
            // and 6 x 4 otherwise. The rotation call below still gets the source's w and h.
            const bool across = angle == 90 || angle == 270;
            ASSERT_NE(ZetYuv420ImageConstruct(&expected, across ? h : w, across ? w : h, allocator, allocator),
                      nullptr);
            ZetVideoRotateI420Planes(plain.y.origin, (int32_t)ZetYuv420ImageGetYStride(&plain), plain.u.origin,
                                     (int32_t)ZetYuv420ImageGetUStride(&plain), plain.v.origin,
                                     (int32_t)ZetYuv420ImageGetVStride(&plain), expected.y.origin,
                                     (int32_t)ZetYuv420ImageGetYStride(&expected), expected.u.origin,
                                     (int32_t)ZetYuv420ImageGetUStride(&expected), expected.v.origin,
                                     (int32_t)ZetYuv420ImageGetVStride(&expected), w, h, angle);
            // Checked before the samples because Samples returns a flat list: a result with the
            // wrong shape could have the right length.
            EXPECT_EQ(ZetYuv420ImageGetWidth(&rotated), ZetYuv420ImageGetWidth(&expected));
            EXPECT_EQ(ZetYuv420ImageGetHeight(&rotated), ZetYuv420ImageGetHeight(&expected));
            EXPECT_EQ(Samples(rotated), Samples(expected));
            for (ZetYuv420Image *image : {&plain, &expected, &rotated})
                ZetYuv420ImageDestruct(image);
        }
    }
    // A 640 x 480 picture turned a quarter is 480 x 640; other angles are refused.
    ZetTestAllocator allocator;
    // Y takes 307200 bytes and U and V 76800 each, so U starts at 640 x 480 and V at 640 x 480 x 5
    // / 4 = 384000. The content is a flat 7, because only the dimensions are looked at here.
    std::vector<uint8_t> big(640 * 480 * 3 / 2, 7);
    ZetYuv420Image image;
    ASSERT_NE(ZetYuv420ImageConstructRotatedFromPlanes(&image, big.data(), 640, big.data() + 640 * 480, 320,
                                                       big.data() + 640 * 480 * 5 / 4, 320, 640, 480, 90, allocator,
                                                       allocator),
              nullptr);
    EXPECT_EQ(ZetYuv420ImageGetWidth(&image), 480u);
    EXPECT_EQ(ZetYuv420ImageGetHeight(&image), 640u);
    ZetYuv420ImageDestruct(&image);
    // The image was destructed first, so its storage can be used again. A refused constructor is
    // not followed by a destruct call.
    EXPECT_EQ(ZetYuv420ImageConstructRotatedFromPlanes(&image, big.data(), 640, big.data(), 320, big.data(), 320, 640,
                                                       480, 45, allocator, allocator),
              nullptr);
    EXPECT_EQ(ZetYuv420ImageConstructRotatedFromYuy2(&image, big.data(), 64, 32, 16, 135, allocator, allocator),
              nullptr);
    // Covers the finished quarter turn as well as both refusals: neither may leave a block
    // allocated.
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

TEST(VideoBayer, FlatMosaicGivesFlatLuma) {
    for (uint8_t level : {0, 77, 255}) {
        // The sizes cover an even picture, an odd one read bottom-up (negative height) and a
        // single sample with no neighbours at all. Rows are three bytes longer than the picture,
        // so the pitch has to be honoured.
        for (auto [w, h] : {std::pair{8, 6}, std::pair{5, -3}, std::pair{1, 1}}) {
            SCOPED_TRACE(testing::Message() << (int)level << " " << w << "x" << h);
            std::vector<uint8_t> mosaic((size_t)(w + 3) * std::abs(h), level);
            ZetTestAllocator allocator;
            ZetYuv420Image image;
            ASSERT_NE(ZetYuv420ImageConstructFromBayer8(&image, mosaic.data(), w + 3, w, h, allocator, allocator),
                      nullptr);
            // On a flat mosaic blue, green and red all equal the level, so luma depends on one
            // factor: level 77 gives (16940 >> 8) + 16 = 82, level 255 gives 219 + 16 = 235, and 0
            // gives 16.
            const uint8_t luma = (uint8_t)((220 * level >> 8) + 16);
            // Uses the image's own dimensions rather than w and h, so rows or columns added for
            // odd sizes have to be filled with the same luma.
            for (uint32_t r = 0; r < ZetYuv420ImageGetHeight(&image); ++r) {
                for (uint32_t c = 0; c < ZetYuv420ImageGetWidth(&image); ++c)
                    EXPECT_EQ(At(image.y, r, c), luma) << r << "," << c;
            }
            ZetYuv420ImageDestruct(&image);
        }
    }
}

// Every site takes its sample and the averages of the table; the values are
// uneven so that a wrong neighbour or a swapped colour shows.
TEST(VideoBayer, EachSiteKindFollowsTheTable) {
    // Rows 6 bytes apart, 5 samples wide: the sixth byte must not be read.
    const uint8_t mosaic[4][6] = {
        {10, 200, 30, 90, 50, 255},
        {60, 70, 5, 140, 100, 255},
        {250, 120, 130, 40, 150, 255},
        {160, 17, 180, 190, 0, 255},
    };
    std::vector<uint8_t> out(5 * 4 * 4, 0);
    // The source pitch is 6 for 5 samples. Reading the sixth byte would show in the last column:
    // red at (3, 4) would be (190 + 255) >> 1 = 222 instead of 190.
    ZetVideoBayerToBgra(&mosaic[0][0], 6, 5, 4, out.data());
    struct Case {
        const char *site;
        int row, column;
        // The averages are cut, not rounded: (70 + 17) >> 1 is 43. At the blue corner (0, 0) the
        // missing neighbours repeat the ones inside, so green is (60 + 60 + 200 + 200) >> 2 = 130
        // and red is 70, from (1, 1) four times.
        std::array<int, 4> bgra;
    } const cases[] = {
        // B 130; G (5 + 180 + 120 + 40) >> 2; R (70 + 140 + 17 + 190) >> 2.
        {"blue", 2, 2, {130, 86, 104, 255}},
        // B (250 + 130) >> 1; G 120; R (70 + 17) >> 1.
        {"green on a blue row", 2, 1, {190, 120, 43, 255}},
        // B (30 + 130) >> 1; G 5; R (70 + 140) >> 1.
        {"green on a red row", 1, 2, {80, 5, 105, 255}},
        // B (10 + 30 + 250 + 130) >> 2; G (200 + 120 + 60 + 5) >> 2; R 70.
        {"red", 1, 1, {105, 96, 70, 255}},
        // Edges mirror across: above and below (0, 0) are both (1, 0), and so on.
        {"blue corner", 0, 0, {10, 130, 70, 255}},
        {"green on the last red row, last column", 3, 4, {150, 0, 190, 255}},
    };
    for (const Case &c : cases) {
        // The output rows are packed without padding, 5 x 4 = 20 bytes each, so site (2, 2) starts
        // at byte (2 x 5 + 2) x 4 = 48.
        const uint8_t *p = &out[(c.row * 5 + c.column) * 4];
        EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), c.bgra) << c.site;
    }
}

TEST(VideoBayer, ScratchFailureIsAFailureWithNothingLeft) {
    std::vector<uint8_t> mosaic(16, 9);
    ZetTestAllocator heap;
    // Each of the seven settings has to make the constructor return null. The same failing
    // allocator is passed for both allocator arguments, so no request can escape it, and the
    // live-block check runs after every round to pin a leak to its setting.
    for (long failAt = 1; failAt <= 7; ++failAt) {
        ZetFailingAllocator failing(heap, failAt);
        ZetYuv420Image image;
        EXPECT_EQ(ZetYuv420ImageConstructFromBayer8(&image, mosaic.data(), 4, 4, 4, &failing.base, &failing.base),
                  nullptr);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

namespace {

// Each test gets its own temporary folder, removed afterwards. WritePpm makes a source picture,
// Ffmpeg turns it into a BMP, and Read loads the file so that its bytes can be checked or damaged.
// The tests need an ffmpeg program on the path.
class VideoBmp : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zet-bmp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + folder + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // A P6 picture of w x h whose pixel (r, c) is R 20c+5, G 30r+7, B 11(r+c)+3.
    std::string WritePpm(int w, int h) {
        const std::string path = folder + "/in.ppm";
        // Opened as binary because P6 samples are raw bytes. The stream closes when the method
        // returns, so the file is complete before ffmpeg reads it.
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << w << " " << h << "\n255\n";
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c)
                out << (char)(20 * c + 5) << (char)(30 * r + 7) << (char)(11 * (r + c) + 3);
        }
        return path;
    }
    // The same pixels in memory, top row first, as R, G, B without row padding. The formula has to
    // stay in step with WritePpm. Samples fit a byte up to 13 columns and 9 rows (20 x 12 + 5 =
    // 245, 30 x 8 + 7 = 247); beyond that they wrap.
    std::vector<uint8_t> Rgb(int w, int h) {
        std::vector<uint8_t> rgb;
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c)
                rgb.insert(rgb.end(), {(uint8_t)(20 * c + 5), (uint8_t)(30 * r + 7), (uint8_t)(11 * (r + c) + 3)});
        }
        return rgb;
    }
    // Input and output names are fixed and -y overwrites, so a second call in a test replaces the
    // file behind the first returned path. Use or read one result before asking for the next.
    // -nostdin keeps ffmpeg off the test's own input.
    std::string Ffmpeg(int w, int h, const char *pixelFormat) {
        const std::string in = WritePpm(w, h), out = folder + "/out.bmp";
        const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + in + "' -c:v bmp -pix_fmt " +
                                    pixelFormat + " '" + out + "'";
        EXPECT_EQ(system(command.c_str()), 0);
        return out;
    }
    // A file that cannot be opened gives an empty vector, so callers check the size before they
    // index into it.
    static std::vector<uint8_t> Read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    std::string folder;
};

} // namespace

// BMP files with a positive height store the bottom row first, while Rgb lists the top row first.
// Equal samples therefore show that the import turned the rows round, skipped the padding and kept
// the colour order.
TEST_F(VideoBmp, TwentyFourBitFilesFromFfmpegImportUpright) {
    // A row of 3 pixels is 9 bytes, padded to 12; one of 5 pixels is 15 bytes, padded to 16.
    for (auto [w, rowBytes] : {std::pair{3, 12}, std::pair{5, 16}}) {
        SCOPED_TRACE(w);
        const int h = 4;
        const std::string path = Ffmpeg(w, h, "bgr24");
        const std::vector<uint8_t> file = Read(path);
        ASSERT_GE(file.size(), 54u);
        // Byte 10 is the low byte of the header's pixel data offset. Reading it alone is enough
        // while the offset stays below 256.
        EXPECT_EQ(file.size() - file[10], (size_t)rowBytes * h); // rows padded to 4 bytes
        ZetTestAllocator allocator;
        ZetYuv420Image fromFile, fromPixels;
        ASSERT_NE(ZetYuv420ImageConstructFromBmpFile(&fromFile, path.c_str(), allocator, allocator), nullptr);
        const std::vector<uint8_t> rgb = Rgb(w, h);
        ASSERT_NE(ZetYuv420ImageConstructFromRaw(&fromPixels, rgb.data(), w * 3, w, h, allocator, allocator),
                  nullptr);
        EXPECT_EQ(ZetYuv420ImageGetWidth(&fromFile), (uint32_t)w);
        EXPECT_EQ(ZetYuv420ImageGetHeight(&fromFile), (uint32_t)h);
        EXPECT_EQ(Samples(fromFile), Samples(fromPixels));
        ZetYuv420ImageDestruct(&fromFile);
        ZetYuv420ImageDestruct(&fromPixels);
    }
}

TEST_F(VideoBmp, RefusesOtherDepthsTruncationAndBadHeaders) {
    ZetTestAllocator allocator;
    ZetYuv420Image image;
    // 32 bits per pixel.
    const std::string bgra = Ffmpeg(4, 4, "bgra");
    // This has to run before the next Ffmpeg call, which writes its 24-bit file to the same path.
    EXPECT_EQ(ZetYuv420ImageConstructFromBmpFile(&image, bgra.c_str(), allocator, allocator), nullptr);
    // A missing file.
    EXPECT_EQ(ZetYuv420ImageConstructFromBmpFile(&image, (folder + "/none.bmp").c_str(), allocator, allocator),
              nullptr);
    // Truncated: the last row is cut short.
    const std::vector<uint8_t> good = Read(Ffmpeg(5, 4, "bgr24"));
    // 54 header bytes and 4 rows of 16. The damaged fields below are chosen against these sizes,
    // so a file laid out differently has to stop the test here.
    ASSERT_EQ(good.size(), 54u + 64u);
    {
        const std::string truncated = folder + "/cut.bmp";
        // The stored last row ends in one padding byte, so cutting 3 bytes also removes two bytes
        // of real samples. The temporary stream is closed at the end of the statement, before the
        // import opens the file.
        std::ofstream(truncated, std::ios::binary).write((const char *)good.data(), (std::streamsize)good.size() - 3);
        EXPECT_EQ(ZetYuv420ImageConstructFromBmpFile(&image, truncated.c_str(), allocator, allocator), nullptr);
        EXPECT_EQ(allocator.liveBlocks(), 0u);
    }
    // Most values lie just past a limit: a data size of 65 when 64 bytes are there, an offset of
    // 200 in a file of 118, a fifth row that would need 80 bytes. The bytes 0xFB 0xFF 0xFF 0xFF
    // are a width of -5.
    struct Case {
        const char *name;
        size_t offset;
        std::vector<uint8_t> bytes; // little-endian field written at offset
    } const cases[] = {
        {"signature", 0, {'B', 'N'}},
        {"16 bits", 28, {16, 0}},
        {"compressed", 30, {1, 0, 0, 0}},
        {"size beyond data", 34, {65, 0, 0, 0}},
        {"offset beyond the file", 10, {200, 0, 0, 0}},
        {"width 0", 18, {0, 0, 0, 0}},
        {"negative width", 18, {0xFB, 0xFF, 0xFF, 0xFF}},
        {"height 0", 22, {0, 0, 0, 0}},
        {"huge height", 22, {0x01, 0x40, 0, 0}},      // 16385
        {"huge width", 18, {0x00, 0x00, 0x01, 0x00}}, // 65536
        {"more rows than data", 22, {5, 0, 0, 0}},
        {"file size below the offset", 34, {0, 0, 0, 0, 20, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh copy of the good file, so a refusal comes from that
        // case's damage alone.
        std::vector<uint8_t> bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + (long)c.offset);
        // This case needs two separate fields, the file size at byte 2 and the data size at 34,
        // and one table row writes only one run of bytes. It is found by its name, so renaming the
        // row would drop this step. With a data size of 0 the length comes from the file size, and
        // 20 - 54 would wrap to a huge number in unsigned arithmetic.
        if (std::string(c.name) == "file size below the offset")
            bad[2] = 20, bad[3] = bad[4] = bad[5] = 0, bad[34] = 0;
        EXPECT_EQ(ZetYuv420ImageConstructFromBmpBytes(&image, bad.data(), bad.size(), allocator, allocator), nullptr);
        EXPECT_EQ(allocator.liveBlocks(), 0u);
    }
    // The untouched bytes import, also with a data size of 0 (taken from the file size).
    ASSERT_NE(ZetYuv420ImageConstructFromBmpBytes(&image, good.data(), good.size(), allocator, allocator), nullptr);
    ZetYuv420ImageDestruct(&image);
    std::vector<uint8_t> sized = good;
    // With the data size cleared, the length has to come out as 118 - 54 = 64, exactly the 4 rows
    // of 16 bytes.
    std::fill_n(sized.begin() + 34, 4, 0);
    ASSERT_NE(ZetYuv420ImageConstructFromBmpBytes(&image, sized.data(), sized.size(), allocator, allocator), nullptr);
    ZetYuv420ImageDestruct(&image);
}
