// Imports and exports against libswscale's conversions of the same smooth
// pictures of odd sizes: channel order, orientation and the fixed-point
// factors must agree within a few levels (the engine's factors are integer
// approximations, so exact equality is not expected).
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/ZetTestAllocator.h"
#include "video/ZetYuv420ImageConvert.h"

namespace {

// Two of the sizes are odd both ways, so they exercise the rounded-up chroma planes. 64 x 31 pairs
// an odd height with a luma row that exactly fills the 64-byte pitch of the reference planes.
constexpr int kSizes[][2] = {{37, 23}, {15, 9}, {64, 31}};
// libswscale resamples the chroma of an odd width (ceil(w / 2) samples) by a
// ratio slightly off 2 when it makes RGB, so the exports are compared at odd
// heights and even widths.
constexpr int kExportSizes[][2] = {{36, 23}, {14, 9}, {64, 31}};

// A smooth picture: each channel a gentle gradient.
struct Rgb {
    // SmoothRgb fills this by position, so the order r, g, b must stay as it is.
    uint8_t r, g, b;
};
// Positions are scaled by the picture size, so the gradients span about the same levels at any
// size. Inside the picture red runs from 60 to at most 99, green from 80 to at most 99 and blue
// from 150 down to no less than 121, so the casts to uint8_t never wrap.
Rgb SmoothRgb(int x, int y, int w, int h) {
    return {(uint8_t)(60 + 40 * x / w), (uint8_t)(80 + 20 * y / h), (uint8_t)(150 - 30 * (x + y) / (w + h))};
}
// Stays in range even one step outside the picture, which the export test relies on: x = w and y =
// h give 60 + 50 + 10 = 120.
uint8_t SmoothY(int x, int y, int w, int h) { return (uint8_t)(60 + 50 * x / w + 10 * y / h); }
uint8_t SmoothU(int x, int y, int w, int h) { return (uint8_t)(110 + 10 * y / h + 6 * x / w); }
uint8_t SmoothV(int x, int y, int w, int h) { return (uint8_t)(150 - 8 * x / w - 6 * y / h); }

// Converts one picture with libswscale (same size, its default bicubic filter
// with exact rounding, so the result does not depend on the vector path taken).
std::vector<std::vector<uint8_t>> Swscale(AVPixelFormat from, const std::vector<const uint8_t *> &planes,
                                          const std::vector<int> &pitches, int w, int h, AVPixelFormat to,
                                          const std::vector<int> &outPitches, const std::vector<int> &outRows,
                                          bool bt709) {
    SwsContext *context = sws_getContext(w, h, from, w, h, to, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr);
    EXPECT_NE(context, nullptr);
    // Without this step libswscale uses its default BT.601 factors. The same matrix is given for
    // source and target, so one call serves both directions, RGB to YUV and YUV to RGB. The zeros
    // after the matrices select limited range, the next zero leaves brightness alone, and 1 << 16
    // is a factor of 1.0 for contrast and saturation.
    if (bt709) {
        const int *matrix = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(context, matrix, 0, matrix, 0, 0, 1 << 16, 1 << 16);
    }
    std::vector<std::vector<uint8_t>> out;
    // libswscale takes arrays of four planes; entries beyond the format's own planes stay null
    // with pitch 0.
    uint8_t *dst[4] = {};
    int dstPitches[4] = {};
    for (size_t i = 0; i < outPitches.size(); ++i) {
        // Its vector code may write a little past the rows it was asked for.
        out.emplace_back((size_t)outPitches[i] * (outRows[i] + 2) + 64);
        // The pointer stays valid when out grows: moving the inner vectors to new storage keeps
        // their heap buffers.
        dst[i] = out.back().data();
        dstPitches[i] = outPitches[i];
    }
    const uint8_t *src[4] = {};
    int srcPitches[4] = {};
    for (size_t i = 0; i < planes.size(); ++i)
        src[i] = planes[i], srcPitches[i] = pitches[i];
    // The slice starts at row 0 and has h rows, so the whole picture is converted in one call.
    sws_scale(context, src, srcPitches, 0, h, dst, dstPitches);
    sws_freeContext(context);
    return out;
}

// The largest difference between an image plane's visible samples and a reference plane.
int LargestDifference(const ZetVideoPlane *plane, const std::vector<uint8_t> &reference, int pitch, int w, int h) {
    int largest = 0;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            // Both operands are promoted to int, so the difference can be negative before abs. The
            // two planes are walked with their own pitches, and padding beyond w is never looked
            // at.
            const int d = std::abs(plane->origin[r * ZetVideoPlaneGetPitch(plane) + c] - reference[r * pitch + c]);
            largest = std::max(largest, d);
        }
    }
    return largest;
}

using Importer = std::function<ZetYuv420Image *(ZetYuv420Image *, const uint8_t *, int, int, int, ZetAllocator *)>;

// Adapts a constructor that takes two allocators to the Importer signature by passing the same one
// twice. The function pointer is captured by value, so the returned callable does not depend on
// this call's parameters.
Importer Packed(ZetYuv420Image *(*construct)(ZetYuv420Image *, const uint8_t *, int32_t, int32_t, int32_t,
                                             ZetAllocator *, ZetAllocator *)) {
    return [construct](ZetYuv420Image *image, const uint8_t *source, int pitch, int w, int h, ZetAllocator *a) {
        return construct(image, source, pitch, w, h, a, a);
    };
}

} // namespace

// Writes a smooth picture in the case's layout, imports it, lets libswscale convert the same bytes
// to planar 4:2:0, and compares the three planes.
TEST(VideoSwscaleOracle, ImportsAgreeWithLibswscale) {
    struct Case {
        const char *name;
        // Null for the planar layouts: their constructors take more than one plane pointer, so the
        // loop below calls them by name, picked by order.
        Importer import;
        // Must describe the same bytes in memory as order does, whatever the name suggests: the
        // "ARGB" import case is laid out b, g, r, x and so pairs with BGR0.
        AVPixelFormat format;
        // Counts the first plane only, so it is 1 for the planar layouts. The value 2 also marks
        // packed 4:2:2 when the compared luma width is chosen.
        int bytesPerPixel;
        const char *order; // byte order of a packed RGB pixel ("x" ignored)
        bool bt709;
    } const cases[] = {
        {"24BG", Packed(ZetYuv420ImageConstructFromBgr24), AV_PIX_FMT_BGR24, 3, "bgr", false},
        {"raw ", Packed(ZetYuv420ImageConstructFromRaw), AV_PIX_FMT_RGB24, 3, "rgb", false},
        {"RGBx", Packed(ZetYuv420ImageConstructFromRgbx), AV_PIX_FMT_RGB0, 4, "rgbx", false},
        {"ARGB", Packed(ZetYuv420ImageConstructFromArgb), AV_PIX_FMT_BGR0, 4, "bgrx", false},
        {"BGRx", Packed(ZetYuv420ImageConstructFromBgrx), AV_PIX_FMT_BGR0, 4, "bgrx", false},
        {"BGRx 709", Packed(ZetYuv420ImageConstructFromBgrxBt709), AV_PIX_FMT_BGR0, 4, "bgrx", true},
        {"BGRA", Packed(ZetYuv420ImageConstructFromBgra), AV_PIX_FMT_0RGB, 4, "xrgb", false},
        {"BYR2", Packed(ZetYuv420ImageConstructFromBayer16), AV_PIX_FMT_0RGB, 4, "xrgb", false},
        {"RGBA", Packed(ZetYuv420ImageConstructFromRgba), AV_PIX_FMT_0BGR, 4, "xbgr", false},
        {"YUY2", Packed(ZetYuv420ImageConstructFromYuy2), AV_PIX_FMT_YUYV422, 2, "yuyv", false},
        {"YUYV", Packed(ZetYuv420ImageConstructFromYuyv), AV_PIX_FMT_YUYV422, 2, "yuyv", false},
        {"UYVY", Packed(ZetYuv420ImageConstructFromUyvy), AV_PIX_FMT_UYVY422, 2, "uyvy", false},
        {"2vuy", Packed(ZetYuv420ImageConstructFrom2vuy), AV_PIX_FMT_UYVY422, 2, "uyvy", false},
        {"NV12", nullptr, AV_PIX_FMT_NV12, 1, "nv12", false},
        {"NV21", nullptr, AV_PIX_FMT_NV21, 1, "nv21", false},
        {"I422", nullptr, AV_PIX_FMT_YUV422P, 1, "i422", false},
    };
    for (const Case &c : cases) {
        for (const auto &size : kSizes) {
            const int w = size[0], h = size[1];
            SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h);
            const std::string order = c.order;
            // Pitches and room that libswscale's vector code reads safely.
            const int pitch = (w * c.bytesPerPixel + 5 + 63) / 64 * 64;
            // For 64 pixels of 4 bytes the pitch is (256 + 5 + 63) / 64 * 64 = 320, so a row
            // always has at least 5 bytes of padding. Padding and the spare rows hold 0x5A rather
            // than zero.
            std::vector<uint8_t> source((size_t)pitch * h * 2, 0x5A);
            std::vector<const uint8_t *> planes = {source.data()};
            std::vector<int> pitches = {pitch};
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    uint8_t *p = source.data() + y * pitch + x * c.bytesPerPixel;
                    const Rgb rgb = SmoothRgb(x, y, w, h);
                    if (order == "yuyv" || order == "uyvy") {
                        const bool first = order == "yuyv";
                        p[first ? 0 : 1] = SmoothY(x, y, w, h);
                        // U and V of a pixel pair are both taken at the even column, hence x - 1
                        // for V. With an odd width the last pixel writes a U but has no partner:
                        // at w = 37, column 36 gets its U and the V byte after it remains 0x5A.
                        p[first ? 1 : 0] = x % 2 == 0 ? SmoothU(x, y, w, h) : SmoothV(x - 1, y, w, h);
                    } else if (order.size() >= 3 && order[0] != 'n' && order[0] != 'i') {
                        // The ignored byte gets 0x5A, so an importer that mistook it for a colour
                        // would miss the reference.
                        for (size_t i = 0; i < order.size(); ++i)
                            p[i] = order[i] == 'r' ? rgb.r : order[i] == 'g' ? rgb.g : order[i] == 'b' ? rgb.b : 0x5A;
                    } else {
                        *p = SmoothY(x, y, w, h);
                    }
                }
            }
            // NV12 / NV21 chroma plane, I422 chroma planes.
            std::vector<uint8_t> chroma((size_t)pitch * h, 0), u422((size_t)pitch * h), v422((size_t)pitch * h);
            if (order == "nv12" || order == "nv21") {
                for (int y = 0; y < (h + 1) / 2; ++y) {
                    for (int x = 0; x < (w + 1) / 2; ++x) {
                        // Chroma is taken at the even luma position it belongs to. NV12 puts U in
                        // the first byte of a pair, NV21 puts V there; 37 columns make 19 pairs,
                        // or 38 bytes, which fit the shared pitch.
                        chroma[y * pitch + 2 * x + (order == "nv12" ? 0 : 1)] = SmoothU(2 * x, 2 * y, w, h);
                        chroma[y * pitch + 2 * x + (order == "nv12" ? 1 : 0)] = SmoothV(2 * x, 2 * y, w, h);
                    }
                }
                planes.push_back(chroma.data());
                pitches.push_back(pitch);
            }
            if (order == "i422") {
                // 4:2:2 halves only the width, so chroma has all h rows here, unlike the NV12 loop
                // above.
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < (w + 1) / 2; ++x)
                        u422[y * pitch + x] = SmoothU(2 * x, y, w, h), v422[y * pitch + x] = SmoothV(2 * x, y, w, h);
                }
                planes.push_back(u422.data());
                planes.push_back(v422.data());
                pitches.push_back(pitch);
                pitches.push_back(pitch);
            }
            ZetTestAllocator allocator;
            ZetYuv420Image image;
            ZetYuv420Image *built;
            if (order == "nv12")
                built = ZetYuv420ImageConstructFromNv12(&image, source.data(), chroma.data(), pitch, w, h, allocator,
                                                       allocator);
            else if (order == "nv21")
                built = ZetYuv420ImageConstructFromNv21(&image, source.data(), chroma.data(), pitch, w, h, allocator,
                                                       allocator);
            else if (order == "i422")
                built = ZetYuv420ImageConstructFromI422Planes(&image, source.data(), pitch, u422.data(), pitch,
                                                             v422.data(), pitch, w, h, allocator, allocator);
            else
                built = c.import(&image, source.data(), pitch, w, h, allocator);
            // Stops before the planes of an image that was not built are read.
            ASSERT_NE(built, nullptr);
            const int lumaPitch = (w + 63) / 64 * 64, chromaPitch = lumaPitch / 2;
            const auto reference = Swscale(c.format, planes, pitches, w, h, AV_PIX_FMT_YUV420P,
                                           {lumaPitch, chromaPitch, chromaPitch}, {h, (h + 1) / 2, (h + 1) / 2},
                                           c.bt709);
            // The last column of an odd width is not converted from packed 4:2:2.
            const int lumaWidth = c.bytesPerPixel == 2 ? w / 2 * 2 : w;
            EXPECT_LE(LargestDifference(&image.y, reference[0], lumaPitch, lumaWidth, h), 2) << "Y";
            // Rounding down leaves out chroma samples whose 2 x 2 luma block is cut off by an odd
            // edge: 37 x 23 has 19 x 12 samples, of which 18 x 11 are compared.
            EXPECT_LE(LargestDifference(&image.u, reference[1], chromaPitch, w / 2, h / 2), 2) << "U";
            EXPECT_LE(LargestDifference(&image.v, reference[2], chromaPitch, w / 2, h / 2), 2) << "V";
            ZetYuv420ImageDestruct(&image);
        }
    }
}

// Runs the opposite direction: the planes of an image are filled directly, then converted to
// packed RGB by the export under test and by libswscale.
TEST(VideoSwscaleOracle, ExportsToRgbAgreeWithLibswscale) {
    using Export = uint8_t *(*)(const ZetYuv420Image *, uint8_t *, int32_t, int32_t);
    struct Case {
        const char *name;
        Export convert;
        // All four bytes of a pixel are compared, so the x byte must match libswscale's opaque
        // alpha too. Here "ARGB" means the bytes A, R, G, B in memory, unlike the import case of
        // that name.
        AVPixelFormat format;
        bool bt709;
    } const cases[] = {
        {"BGRA", ZetYuv420ImageConvertToBgra, AV_PIX_FMT_BGRA, false},
        {"BGRx", ZetYuv420ImageConvertToBgrx, AV_PIX_FMT_BGRA, false},
        {"RGBx", ZetYuv420ImageConvertToRgbx, AV_PIX_FMT_RGBA, false},
        {"ARGB", ZetYuv420ImageConvertToArgb, AV_PIX_FMT_ARGB, false},
        {"ABGR", ZetYuv420ImageConvertToAbgr, AV_PIX_FMT_ABGR, false},
        {"BGRA 709", ZetYuv420ImageConvertToBgraBt709, AV_PIX_FMT_BGRA, true},
    };
    for (const Case &c : cases) {
        for (const auto &size : kExportSizes) {
            const int w = size[0], h = size[1];
            SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h);
            ZetTestAllocator allocator;
            ZetYuv420Image image;
            ASSERT_NE(ZetYuv420ImageConstruct(&image, (uint32_t)w, (uint32_t)h, allocator, allocator), nullptr);
            const int pitchY = (int)ZetYuv420ImageGetYStride(&image), pitchC = (int)ZetYuv420ImageGetUStride(&image);
            // Goes one row and one column past the visible size, so the plane's storage must reach
            // that far.
            for (int y = 0; y < h + 1; ++y) {
                for (int x = 0; x < w + 1; ++x)
                    image.y.origin[y * pitchY + x] = SmoothY(x, y, w, h);
            }
            for (int y = 0; y < (h + 1) / 2; ++y) {
                for (int x = 0; x < (w + 1) / 2; ++x) {
                    image.u.origin[y * pitchC + x] = SmoothU(2 * x, 2 * y, w, h);
                    image.v.origin[y * pitchC + x] = SmoothV(2 * x, 2 * y, w, h);
                }
            }
            const int pitch = (w * 4 + 63) / 64 * 64;
            std::vector<uint8_t> ours((size_t)pitch * h, 0);
            ASSERT_EQ(c.convert(&image, ours.data(), pitch, 0), ours.data());
            // libswscale reads the image's own planes and pitches, so both conversions start from
            // identical samples and differ only in their arithmetic and chroma upsampling.
            const auto reference =
                Swscale(AV_PIX_FMT_YUV420P, {image.y.origin, image.u.origin, image.v.origin}, {pitchY, pitchC, pitchC},
                        w, h, c.format, {pitch}, {h}, c.bt709);
            int largest = 0;
            // Drops the last row of an odd height, 22 of 23 rows being compared; the widths are
            // even already, so all columns count.
            for (int y = 0; y < h / 2 * 2; ++y) {
                for (int x = 0; x < w / 2 * 2 * 4; ++x)
                    largest = std::max(largest, std::abs(ours[y * pitch + x] - reference[0][y * pitch + x]));
            }
            // The BT.709 green offset (78) sits above the exact 76.9, and
            // libswscale's BT.709 path lands below it: 4 levels apart at most.
            EXPECT_LE(largest, c.bt709 ? 4 : 3);
            ZetYuv420ImageDestruct(&image);
        }
    }
}
