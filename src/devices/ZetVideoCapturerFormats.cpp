// Format tables of the camera back-ends and the interval-range expansion.
#include "devices/ZetVideoCapturerFormats.h"

#include <linux/videodev2.h>

namespace {

// Translates between V4L2 pixel formats and the engine's four-character codes, and turns one
// camera mode into the capabilities listed for it. A code is packed lowest byte first, so "YUY2"
// becomes 0x32595559, and the array parameter accepts just literals of four characters plus the
// terminator. The two conversion functions search the same table in opposite directions.
// ZetVideoCapturerAppendIntervalRange asks ZetVideoCapturerGetOfferedFormats what a mode can
// deliver and appends to the capturer's capability list.
constexpr uint32_t FourCc(const char (&text)[5]) {
    return (uint32_t)(unsigned char)text[0] | (uint32_t)(unsigned char)text[1] << 8 |
           (uint32_t)(unsigned char)text[2] << 16 | (uint32_t)(unsigned char)text[3] << 24;
}

struct V4l2Row {
    uint32_t v4l2;
    uint32_t engine;
};

constexpr V4l2Row kV4l2Rows[] = {
    {V4L2_PIX_FMT_YUYV, FourCc("YUY2")},   {V4L2_PIX_FMT_UYVY, FourCc("UYVY")},    {V4L2_PIX_FMT_NV12, FourCc("NV12")},
    {V4L2_PIX_FMT_YUV420, FourCc("I420")}, {V4L2_PIX_FMT_BGR24, FourCc("24BG")},   {V4L2_PIX_FMT_MJPEG, FourCc("MJPG")},
    {V4L2_PIX_FMT_SGRBG8, FourCc("BYR1")}, {V4L2_PIX_FMT_SGRBG16, FourCc("BYR2")},
};

// The two trailing spaces in "dv  " are part of the code, which must fill four bytes.
constexpr uint32_t kDvFormats[] = {FourCc("dvsd"), FourCc("dvhd"), FourCc("dvsl"), FourCc("dv25"),
                                   FourCc("dv50"), FourCc("dvh1"), FourCc("dv  ")};

} // namespace

ZetMediaFormat ZetVideoCapturerFormatFromV4l2(uint32_t pixelFormat) {
    ZetMediaFormat format;
    for (const V4l2Row &row : kV4l2Rows)
        if (row.v4l2 == pixelFormat)
            return *ZetMediaFormatConstruct(&format, row.engine);
    // A code without a row passes through unchanged, and the reverse function does the same, so
    // such formats survive a round trip.
    return *ZetMediaFormatConstruct(&format, pixelFormat);
}

uint32_t ZetVideoCapturerFormatToV4l2(const ZetMediaFormat *format) {
    // "ARGB" has no row of its own: it is what GetOfferedFormats adds to an "MJPG" mode, so the
    // device has to be asked for MJPEG.
    if (format->value == FourCc("ARGB"))
        return V4L2_PIX_FMT_MJPEG;
    for (const V4l2Row &row : kV4l2Rows)
        if (row.engine == format->value)
            return row.v4l2;
    return format->value;
}

ZetBool ZetVideoCapturerIsDvFormat(const ZetMediaFormat *format) {
    for (uint32_t dv : kDvFormats)
        if (dv == format->value)
            return ZET_TRUE;
    return ZET_FALSE;
}

// out[1] is written only when 2 is returned; after a return of 1 it must not be read.
ZetSizeT ZetVideoCapturerGetOfferedFormats(const ZetMediaFormat *format, ZetMediaFormat out[2]) {
    out[0] = *format;
    if (ZetVideoCapturerIsDvFormat(format)) {
        ZetMediaFormatConstruct(&out[1], FourCc("YUY2"));
        return 2;
    }
    if (format->value == FourCc("MJPG")) {
        ZetMediaFormatConstruct(&out[1], FourCc("ARGB"));
        return 2;
    }
    return 1;
}

uint64_t ZetVideoCapturerFormatFrameSize(const ZetMediaFormat *format, uint32_t width, uint32_t height) {
    // Widening to 64 bits first keeps the products below from wrapping at 32 bits.
    uint64_t w = width, h = height;
    // Odd sizes round up: 5x3 has chroma planes of 3x2, so "I420" needs 15 + 2 * 6 = 27 bytes.
    uint64_t chroma = (w + 1) / 2 * ((h + 1) / 2);
    switch (format->value) {
    case FourCc("I420"):
    case FourCc("IYUV"):
    case FourCc("YV12"):
    case FourCc("NV12"):
    case FourCc("NV21"):
        return w * h + 2 * chroma;
    case FourCc("YUY2"):
    case FourCc("YUYV"):
    case FourCc("UYVY"):
        // Two pixels share four bytes, so an odd row is padded to a whole pair: 5x3 takes 3 * 4 *
        // 3 = 36 bytes.
        return (w + 1) / 2 * 4 * h;
    case FourCc("24BG"):
        return w * 3 * h;
    case FourCc("ARGB"):
    case FourCc("BGRA"):
    case FourCc("RGBA"):
        return w * 4 * h;
    case FourCc("BYR1"):
        return w * h;
    case FourCc("BYR2"):
        return w * 2 * h;
    default:
        return 0;
    }
}

ZetBool ZetVideoCapturerAppendIntervalRange(ZetVideoCapturer *capturer, const ZetMediaFormat *format, uint32_t width,
                                            uint32_t height, int64_t minInterval, int64_t maxInterval) {
    if (minInterval > maxInterval) {
        ZET_LOG_WARNING(ZetVideoCapturerLogCategory(),
                        "Video Capturer %s (%s) has a capability with an invalid frame interval range [%lld - %lld].  "
                        "Using [%lld - %lld] instead.",
                        ZetStringCStr(&capturer->name), ZetStringCStr(&capturer->id), (long long)minInterval,
                        (long long)maxInterval, (long long)maxInterval, (long long)maxInterval);
        // Both ends are now equal, so the function returns after the first append.
        minInterval = maxInterval;
    }
    ZetMediaFormat formats[2];
    ZetSizeT n = ZetVideoCapturerGetOfferedFormats(format, formats);
    auto append = [&](int64_t interval) {
        for (ZetSizeT i = 0; i < n; ++i) {
            ZetVideoCapturerCapability c;
            ZetVideoCapturerCapabilityConstruct(&c, &formats[i], width, height, interval);
            if (!ZetVector_ZetVideoCapturerCapabilityPushBack(&capturer->capabilities, &c))
                return false;
        }
        return true;
    };
    if (!append(maxInterval))
        return ZET_FALSE;
    if (minInterval == maxInterval)
        return ZET_TRUE;
    // With a range of 33333333 to 100000000 the list gets 100000000, 66666666, 50000000, 40000000
    // and then 33333333. The 1000 ns margin keeps an end that is merely rounded differently, such
    // as 33333300, from appearing twice.
    for (int64_t standard : kZetVideoCapturerStandardIntervals)
        if (standard - minInterval > 1000 && maxInterval - standard > 1000 && !append(standard))
            return ZET_FALSE;
    return append(minInterval) ? ZET_TRUE : ZET_FALSE;
}
