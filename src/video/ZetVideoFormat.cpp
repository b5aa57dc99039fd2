// The pixel-format table and the conversion entry: crop window, per-format
// constructor, rotation, then scale and the final central crop.
#include "video/ZetVideoFormat.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "video/ZetVideoCommon.h"
#include "video/ZetVideoFrame.h"
#include "video/ZetVideoScale.h"
#include "video/ZetYuv420ImageConvert.h"

namespace {

// How a format's buffer is laid out.
enum class Layout : uint8_t { Image, Planar, M420, Packed, Biplanar, Listed };

using PackedConstructor = ZetYuv420Image *(*)(ZetYuv420Image *, const uint8_t *, int32_t, int32_t, int32_t,
                                               ZetAllocator *, ZetAllocator *);
using PackedRotated = ZetYuv420Image *(*)(ZetYuv420Image *, const uint8_t *, int32_t, int32_t, int32_t, int32_t,
                                           ZetAllocator *, ZetAllocator *);
using BiplanarConstructor = ZetYuv420Image *(*)(ZetYuv420Image *, const uint8_t *, const uint8_t *, int32_t, int32_t,
                                                 int32_t, ZetAllocator *, ZetAllocator *);
using BiplanarRotated = ZetYuv420Image *(*)(ZetYuv420Image *, const uint8_t *, const uint8_t *, int32_t, int32_t,
                                             int32_t, int32_t, ZetAllocator *, ZetAllocator *);

// One row of the table that drives every conversion. Find picks the row by code, Convert branches
// on its layout, and the layout decides which of the other fields are read. A new format is
// usually just a new row, provided that the pointers its layout needs are filled in, because
// Convert calls them without a null check, packedRotated excepted.
struct Format {
    // Four characters plus the terminating zero; CodeOf reads the first four and ignores the
    // terminator.
    char code[5];
    Layout layout;
    // Convert reads this for the M420 and Packed layouts alone; the 1 in Image, Planar and
    // Biplanar rows has no effect, and the 0 in Listed rows is never multiplied because those rows
    // are refused earlier.
    int32_t factor;       // bytes per pixel of the pitch and the crop offset
    bool evenX;           // 4:2:2 pairs: the window starts on a pair
    // Must be set for M420 and Packed rows. It also serves as the first step of ConvertThenRotate
    // when the row has no rotating constructor.
    PackedConstructor packed;
    PackedRotated packedRotated; // null: convert, then rotate the planes
    // This one and the rotating one below must both be set for Biplanar rows, since the choice
    // between them depends on the rotation alone.
    BiplanarConstructor biplanar;
    BiplanarRotated biplanarRotated;
};

// "BYR1" rows lie pitch bytes apart (one byte per sample): factor 1.
constexpr Format kFormats[] = {
    {"*420", Layout::Image, 1, false, nullptr, nullptr, nullptr, nullptr},
    {"I420", Layout::Planar, 1, false, nullptr, nullptr, nullptr, nullptr},
    {"YU12", Layout::Planar, 1, false, nullptr, nullptr, nullptr, nullptr},
    {"M420", Layout::M420, 3, false, ZetYuv420ImageConstructFromM420, nullptr, nullptr, nullptr},
    {"YUYV", Layout::Packed, 2, true, ZetYuv420ImageConstructFromYuyv, nullptr, nullptr, nullptr},
    {"YUY2", Layout::Packed, 2, true, ZetYuv420ImageConstructFromYuy2, ZetYuv420ImageConstructRotatedFromYuy2, nullptr,
     nullptr},
    {"2vuy", Layout::Packed, 2, true, ZetYuv420ImageConstructFrom2vuy, ZetYuv420ImageConstructRotatedFrom2vuy, nullptr,
     nullptr},
    {"yuvs", Layout::Packed, 2, true, ZetYuv420ImageConstructFromYuy2, ZetYuv420ImageConstructRotatedFromYuy2, nullptr,
     nullptr},
    {"UYVY", Layout::Packed, 2, true, ZetYuv420ImageConstructFromUyvy, ZetYuv420ImageConstructRotatedFromUyvy, nullptr,
     nullptr},
    {"HDYC", Layout::Packed, 2, true, ZetYuv420ImageConstructFromUyvy, ZetYuv420ImageConstructRotatedFromUyvy, nullptr,
     nullptr},
    {"yuv2", Layout::Listed, 0, false, nullptr, nullptr, nullptr, nullptr},
    {"yuvu", Layout::Listed, 0, false, nullptr, nullptr, nullptr, nullptr},
    {"420f", Layout::Biplanar, 1, false, nullptr, nullptr, ZetYuv420ImageConstructFromNv12,
     ZetYuv420ImageConstructRotatedFromNv12},
    {"420v", Layout::Biplanar, 1, false, nullptr, nullptr, ZetYuv420ImageConstructFromNv12,
     ZetYuv420ImageConstructRotatedFromNv12},
    {"NV12", Layout::Biplanar, 1, false, nullptr, nullptr, ZetYuv420ImageConstructFromNv12,
     ZetYuv420ImageConstructRotatedFromNv12},
    {"NV21", Layout::Biplanar, 1, false, nullptr, nullptr, ZetYuv420ImageConstructFromNv21,
     ZetYuv420ImageConstructRotatedFromNv21},
    {"BYR1", Layout::Packed, 1, false, ZetYuv420ImageConstructFromBayer8, nullptr, nullptr, nullptr},
    {"BYR2", Layout::Packed, 4, false, ZetYuv420ImageConstructFromBayer16, nullptr, nullptr, nullptr},
    {"24BG", Layout::Packed, 3, false, ZetYuv420ImageConstructFromBgr24, nullptr, nullptr, nullptr},
    {"raw ", Layout::Packed, 3, false, ZetYuv420ImageConstructFromRaw, nullptr, nullptr, nullptr},
    {"BGRA", Layout::Packed, 4, false, ZetYuv420ImageConstructFromBgra, nullptr, nullptr, nullptr},
    {"RGBA", Layout::Packed, 4, false, ZetYuv420ImageConstructFromRgba, nullptr, nullptr, nullptr},
    {"ARGB", Layout::Packed, 4, false, ZetYuv420ImageConstructFromArgb, nullptr, nullptr, nullptr},
};

// The first character lands in the lowest byte, so "I420" (0x49, 0x34, 0x32, 0x30) becomes
// 0x30323449. The inner cast to uint8_t keeps a negative char from spreading its sign bits over
// the other characters.
constexpr uint32_t CodeOf(const char *code) {
    return (uint32_t)(uint8_t)code[0] | (uint32_t)(uint8_t)code[1] << 8 | (uint32_t)(uint8_t)code[2] << 16 |
           (uint32_t)(uint8_t)code[3] << 24;
}

// Compares whole 32-bit codes, so case matters: "YUY2" and "yuv2" are different rows. The result
// points into the constant table, needs no release and stays valid for the whole run.
const Format *Find(const ZetMediaFormat *format) {
    for (const Format &f : kFormats) {
        if (CodeOf(f.code) == format->value)
            return &f;
    }
    return nullptr;
}

// The crop window in memory rows: x, y, width and the signed height.
struct Window {
    // After PlaceAxis x and y are not negative. A negative height marks rows stored bottom-up; y
    // still counts from the first row in memory, and the crop height is the magnitude.
    int32_t x, y, width, height;
};

// False when the window does not fit the picture.
bool PlaceAxis(int32_t *offset, int32_t crop, int32_t size) {
    // A negative offset asks for centring and is replaced by the real one: a crop of 320 in a size
    // of 640 starts at 160. An odd remainder rounds down, so 101 in 640 starts at 269.
    if (*offset < 0) {
        if (crop > size)
            return false;
        *offset = (size - crop) / 2;
        return true;
    }
    // Summed in 64 bits, because a large offset plus a large crop could overflow int32_t and pass
    // as a small or negative number.
    return (int64_t)*offset + crop <= size;
}

// Planes given by pointers and pitches, then the constructor for them.
ZetYuv420Image *FromPlanes(ZetYuv420Image *image, const uint8_t *y, int32_t pitchY, const uint8_t *u,
                           int32_t pitchU, const uint8_t *v, int32_t pitchV, const Window &w, int32_t rotation,
                           ZetAllocator *unused, ZetAllocator *allocator) {
    // Chroma has one sample per 2x2 block of pixels, so the window must start on an even column
    // and row or luma and chroma would drift apart. Rounding goes down, which keeps the start
    // inside the picture: (101, 51) becomes (100, 50), and the chroma planes start at (50, 25).
    // The width and height stay as asked.
    const ptrdiff_t x = w.x & ~1, top = w.y & ~1;
    y += top * pitchY + x;
    u += top / 2 * pitchU + x / 2;
    v += top / 2 * pitchV + x / 2;
    // The height is passed on with its sign in both calls, so the plane constructors learn about
    // bottom-up rows from it.
    if (rotation != 0)
        return ZetYuv420ImageConstructRotatedFromPlanes(image, y, pitchY, u, pitchU, v, pitchV, w.width, w.height,
                                                        rotation, unused, allocator);
    return ZetYuv420ImageConstructFromPlanes(image, y, pitchY, u, pitchU, v, pitchV, w.width, w.height, unused,
                                             allocator);
}

// Converts into a temporary image and turns its planes into the destination.
ZetYuv420Image *ConvertThenRotate(ZetYuv420Image *image, const Format &f, const uint8_t *start, int32_t rowBytes,
                                  const Window &w, int32_t rotation, ZetAllocator *unused, ZetAllocator *allocator) {
    // Lives only for this call. If the conversion into it fails, it was not constructed and must
    // not be destroyed, hence the plain return below.
    ZetYuv420Image upright;
    if (f.packed(&upright, start, rowBytes, w.width, w.height, unused, allocator) == nullptr)
        return nullptr;
    // Pitches and size are read back from the converted image, not taken from the window, whose
    // height may be negative and whose pitch belongs to the source format.
    ZetYuv420Image *result = ZetYuv420ImageConstructRotatedFromPlanes(
        image, ZetYuv420ImageGetYData(&upright), (int32_t)ZetYuv420ImageGetYStride(&upright),
        ZetYuv420ImageGetUData(&upright), (int32_t)ZetYuv420ImageGetUStride(&upright),
        ZetYuv420ImageGetVData(&upright), (int32_t)ZetYuv420ImageGetVStride(&upright),
        (int32_t)ZetYuv420ImageGetWidth(&upright), (int32_t)ZetYuv420ImageGetHeight(&upright), rotation, unused,
        allocator);
    // Runs whether or not the rotation succeeded; the result is returned afterwards, so a null
    // still reaches the caller without leaking the temporary planes.
    ZetYuv420ImageDestruct(&upright);
    return result;
}

// Moves the source pointers to the window and calls the constructor for the layout, with rotation
// applied here and scale left to the caller. fullHeight is the height of the whole picture, needed
// to find planes that follow the luma; asked matters for the Image layout alone.
ZetYuv420Image *Convert(const void *data, int32_t pitch, ZetYuv420Image *image, const Format &f, int32_t fullHeight,
                        const Window &w, bool asked, int32_t rotation, ZetAllocator *unused, ZetAllocator *allocator) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    switch (f.layout) {
    case Layout::Image: {
        const auto *source = static_cast<const ZetYuv420Image *>(data);
        // With no rotation, scale or crop the image copy constructor does the job, and neither the
        // window nor the pitch argument is used.
        if (!asked)
            return ZetYuv420ImageConstructCopy(image, source);
        // The pitches come from the image itself, so the pitch argument is ignored here as well.
        return FromPlanes(image, ZetYuv420ImageGetYData(source), (int32_t)ZetYuv420ImageGetYStride(source),
                          ZetYuv420ImageGetUData(source), (int32_t)ZetYuv420ImageGetUStride(source),
                          ZetYuv420ImageGetVData(source), (int32_t)ZetYuv420ImageGetVStride(source), w, rotation,
                          unused, allocator);
    }
    case Layout::Planar: {
        // The chroma planes follow the complete luma plane, so the offset uses the full height
        // even for a small window. With pitch 640 and height 480 luma takes 307200 bytes, u starts
        // there, and v starts 76800 bytes later at 384000.
        const int64_t lumaSize = (int64_t)pitch * fullHeight;
        const uint8_t *u = bytes + lumaSize, *v = u + lumaSize / 4;
        return FromPlanes(image, bytes, pitch, u, pitch / 2, v, pitch / 2, w, rotation, unused, allocator);
    }
    case Layout::Biplanar: {
        // Same even start as in FromPlanes, for the same reason.
        const ptrdiff_t x = w.x & ~1, top = w.y & ~1;
        const uint8_t *luma = bytes + top * pitch + x;
        // Chroma rows are halved but the column is not: a pair of chroma bytes covers two pixels,
        // so the byte offset equals the luma one. A window at (100, 50) starts 25 chroma rows down
        // and 100 bytes in.
        const uint8_t *chroma = bytes + (ptrdiff_t)fullHeight * pitch + top / 2 * pitch + x;
        if (rotation != 0)
            return f.biplanarRotated(image, luma, chroma, pitch, w.width, w.height, rotation, unused, allocator);
        return f.biplanar(image, luma, chroma, pitch, w.width, w.height, unused, allocator);
    }
    case Layout::M420:
    case Layout::Packed: {
        // In a 4:2:2 row two pixels share one pair of chroma samples, so starting on an odd pixel
        // would swap the roles of the bytes. Column 101 becomes 100, which is byte 200 at two
        // bytes per pixel. The row needs no rounding, as chroma is not shared between lines in
        // these formats.
        const int32_t x = f.evenX ? (w.x & ~1) : w.x;
        const int32_t rowBytes = pitch * f.factor;
        // Widened to ptrdiff_t before multiplying, so that the offset into a large picture is not
        // limited to int32_t on 64-bit platforms.
        const uint8_t *start = bytes + (ptrdiff_t)w.y * rowBytes + (ptrdiff_t)x * f.factor;
        if (rotation == 0)
            return f.packed(image, start, rowBytes, w.width, w.height, unused, allocator);
        if (f.packedRotated != nullptr)
            return f.packedRotated(image, start, rowBytes, w.width, w.height, rotation, unused, allocator);
        // Slower path for rows without a rotating constructor: it builds a full upright image
        // first and so needs memory for two images for a moment.
        return ConvertThenRotate(image, f, start, rowBytes, w, rotation, unused, allocator);
    }
    // Refused by the conversion entry before it gets here; the case keeps the switch complete and
    // ends in null.
    case Layout::Listed:
        break;
    }
    return nullptr;
}

} // namespace

// The codes are gathered in a local array and inserted as one range; inserting them one by one at
// the front would reverse the table order.
ZetBool ZetVideoGetSupportedFourCcs(ZetVector_ZetMediaFormat *formats) {
    ZetMediaFormat codes[std::size(kFormats)];
    for (size_t i = 0; i < std::size(kFormats); ++i)
        ZetMediaFormatConstruct(&codes[i], CodeOf(kFormats[i].code));
    return ZetVector_ZetMediaFormatInsertRange(formats, ZetVector_ZetMediaFormatBegin(formats), codes,
                                               codes + std::size(kFormats));
}

// Looks at the table alone, not at the layout, so it is no promise that a conversion will succeed.
ZetBool ZetVideoIsFourCcSupported(const ZetMediaFormat *format) {
    return Find(format) != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Checks all arguments first, then converts with crop and rotation, then scales, then cuts to the
// final size. image is raw storage on entry; once Convert has filled it, each later failure must
// destroy it before returning null, so that the caller has nothing to release.
ZetYuv420Image *ZetYuv420ImageConstructConverted(const void *data, int32_t pitch, ZetYuv420Image *image,
                                                 const ZetMediaFormat *format, int32_t width, int32_t height,
                                                 int32_t cropWidth, int32_t cropHeight, int32_t cropX, int32_t cropY,
                                                 uint32_t scale, uint32_t finalWidth, uint32_t finalHeight,
                                                 int32_t rotation, ZetAllocator *unused, ZetAllocator *allocator) {
    const Format *f = Find(format);
    // INT32_MIN has no positive counterpart in int32_t, so it is turned away before the negations
    // below.
    if (f == nullptr || f->layout == Layout::Listed || width == INT32_MIN || height == INT32_MIN)
        return nullptr;
    const bool rotating = rotation != 0, scaling = scale != 100;
    // Compared with the signed sizes on purpose: crop sizes cannot be negative, so a negative
    // width or height counts as cropping, and a bottom-up "*420" picture is rebuilt from its
    // planes instead of being shared. The offsets need no test, since a full-size window fits only
    // at 0.
    const bool cropping = cropWidth != width || cropHeight != height;
    const int32_t w = width < 0 ? -width : width, h = height < 0 ? -height : height;
    if (cropWidth < 0 || cropHeight < 0)
        return nullptr;
    Window window = {cropX, cropY, cropWidth, cropHeight};
    // From here on the window is known to lie inside the picture, with centred offsets resolved.
    if (!PlaceAxis(&window.x, cropWidth, w) || !PlaceAxis(&window.y, cropHeight, h))
        return nullptr;
    // The caller counts rows from the top of the picture, but bottom-up storage starts with the
    // last one. For height 480, cropY 100 and cropHeight 200, the window's rows in memory start at
    // 480 - 100 - 200 = 180.
    if (height < 0) {
        window.y = h - window.y - cropHeight;
        window.height = -cropHeight;
    }
    // Checked before Convert, so a bad value costs no conversion and leaves nothing to undo.
    if ((rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) ||
        (scale != 25 && scale != 50 && scale != 75 && scale != 100))
        return nullptr;
    // "M420" rows come in groups of three lines: only whole top-down
    // pictures have a defined window.
    if (f->layout == Layout::M420 && (window.x != 0 || window.y != 0 || window.height < 0))
        return nullptr;
    if (Convert(data, pitch, image, *f, h, window, rotating || scaling || cropping, rotation, unused, allocator) ==
        nullptr)
        return nullptr;
    // At 100 per cent the final size is not looked at; a caller that wants an exact size has to
    // ask for it through the crop window.
    if (!scaling)
        return image;
    // Sizes after the rotation, so for a quarter turn m comes from the crop height.
    const uint32_t m = ZetYuv420ImageGetWidth(image), n = ZetYuv420ImageGetHeight(image);
    ZetYuv420Image scaled;
    // Built in a separate image because the source planes are still being read; integer division
    // rounds the new size down, so 75 per cent of 101 is 75.
    if (ZetYuv420ImageConstructScaledFromPlanes(
            &scaled, scale * m / 100, scale * n / 100, ZetYuv420ImageGetYData(image),
            (int32_t)ZetYuv420ImageGetYStride(image), ZetYuv420ImageGetUData(image),
            (int32_t)ZetYuv420ImageGetUStride(image), ZetYuv420ImageGetVData(image),
            (int32_t)ZetYuv420ImageGetVStride(image), m, n, unused, allocator) == nullptr) {
        ZetYuv420ImageDestruct(image);
        return nullptr;
    }
    ZetYuv420ImageAssign(image, &scaled);
    ZetYuv420ImageDestruct(&scaled);
    if (finalWidth == 0 && finalHeight == 0)
        return image;
    // The final size is given in the directions of the unrotated picture, while the image is
    // already turned, so a quarter turn swaps the two. A final 640x360 with rotation 90 cuts
    // 360x640.
    const bool turned = rotation == 90 || rotation == 270;
    if (!ZetYuv420ImageCrop(image, (int32_t)(turned ? finalHeight : finalWidth),
                            (int32_t)(turned ? finalWidth : finalHeight), -1, -1)) {
        ZetYuv420ImageDestruct(image);
        return nullptr;
    }
    return image;
}

ZetYuv420Image *ZetYuv420ImageConstructUsingMediaFormat(ZetYuv420Image *image, const ZetMediaFormat *format,
                                                        const void *data, int32_t pitch, int32_t width, int32_t height,
                                                        ZetAllocator *unused, ZetAllocator *allocator) {
    // Guards the negations in the call below, which happen before the converter can make its own
    // check.
    if (width == INT32_MIN || height == INT32_MIN)
        return nullptr;
    // The crop takes the magnitudes while width and height keep their signs, so the converter
    // still sees that rows are bottom-up.
    return ZetYuv420ImageConstructUsingMediaFormatCropped(image, format, data, pitch, width, height,
                                                          width < 0 ? -width : width, height < 0 ? -height : height,
                                                          0, 0, unused, allocator);
}

ZetYuv420Image *ZetYuv420ImageConstructUsingMediaFormatCropped(ZetYuv420Image *image, const ZetMediaFormat *format,
                                                               const void *data, int32_t pitch, int32_t width,
                                                               int32_t height, int32_t cropWidth, int32_t cropHeight,
                                                               int32_t cropX, int32_t cropY, ZetAllocator *unused,
                                                               ZetAllocator *allocator) {
    return ZetYuv420ImageConstructUsingMediaFormatTransformed(image, format, data, pitch, width, height, cropWidth,
                                                              cropHeight, cropX, cropY, 100, 0, unused, allocator);
}

// A final size of 0 x 0 means that the scaled window is returned uncut.
ZetYuv420Image *ZetYuv420ImageConstructUsingMediaFormatTransformed(
    ZetYuv420Image *image, const ZetMediaFormat *format, const void *data, int32_t pitch, int32_t width,
    int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX, int32_t cropY, uint32_t scale,
    int32_t rotation, ZetAllocator *unused, ZetAllocator *allocator) {
    return ZetYuv420ImageConstructConverted(data, pitch, image, format, width, height, cropWidth, cropHeight, cropX,
                                            cropY, scale, 0, 0, rotation, unused, allocator);
}

namespace {

// Common path of the three frame constructors. The payload goes in as it is: pixels for a buffer
// frame, the image record for a "*420" frame, which is what the Image layout expects.
ZetYuv420Image *FromFrame(ZetYuv420Image *image, const ZetVideoFrame *frame, int32_t cropWidth, int32_t cropHeight,
                          int32_t cropX, int32_t cropY, uint32_t scale, uint32_t finalWidth, uint32_t finalHeight,
                          int32_t extraRotation, ZetAllocator *allocator) {
    // Protects the negation for the pitch; the height is checked later by the converter.
    if (frame->width == INT32_MIN)
        return nullptr;
    // Added in 64 bits so that two large angles cannot overflow, then reduced: 270 + 180 = 450
    // gives 90.
    const int32_t rotation = (int32_t)(((int64_t)frame->rotation + extraRotation) % 360);
    // A frame stores no pitch, so its rows are taken to follow each other without padding.
    const int32_t pitch = frame->width < 0 ? -frame->width : frame->width;
    return ZetYuv420ImageConstructConverted(ZetVideoFrameGetPayload(frame), pitch, image, &frame->head.format, frame->width, frame->height, cropWidth,
                                            cropHeight, cropX, cropY, scale, finalWidth, finalHeight, rotation,
                                            ZetVideoCommonGetDefaultAllocator(), allocator);
}

// Negates in unsigned arithmetic, which is defined for every input; INT32_MIN gives 2147483648.
uint32_t VideoFormatMagnitude(int32_t v) { return v < 0 ? (uint32_t)0 - (uint32_t)v : (uint32_t)v; }

} // namespace

ZetYuv420Image *ZetYuv420ImageConstructFromVideoFrame(ZetYuv420Image *image, const ZetVideoFrame *frame,
                                                      ZetAllocator *allocator) {
    // The width is left to FromFrame, which refuses INT32_MIN before using the crop size.
    if (frame->height == INT32_MIN)
        return nullptr;
    return FromFrame(image, frame, (int32_t)VideoFormatMagnitude(frame->width),
                     (int32_t)VideoFormatMagnitude(frame->height), 0, 0, 100, 0, 0, 0, allocator);
}

// The window is given in the picture's own directions, before the frame's rotation and the extra
// one are applied.
ZetYuv420Image *ZetYuv420ImageConstructFromVideoFrameCropped(ZetYuv420Image *image, const ZetVideoFrame *frame,
                                                             int32_t cropWidth, int32_t cropHeight, int32_t cropX,
                                                             int32_t cropY, uint32_t scale, int32_t extraRotation,
                                                             ZetAllocator *allocator) {
    return FromFrame(image, frame, cropWidth, cropHeight, cropX, cropY, scale, 0, 0, extraRotation, allocator);
}

// Chooses the smallest of the four scales that still covers the target in both directions, then
// takes a centred window of about target / scale. The picture is not squeezed, so edges are lost
// instead of the proportions. The target too refers to the unrotated frame.
ZetYuv420Image *ZetYuv420ImageConstructFromVideoFrameFitted(ZetYuv420Image *image, const ZetVideoFrame *frame,
                                                            uint32_t targetWidth, uint32_t targetHeight,
                                                            int32_t extraRotation, ZetAllocator *allocator) {
    if (frame->width == INT32_MIN || frame->height == INT32_MIN)
        return nullptr;
    const uint32_t w = VideoFormatMagnitude(frame->width), h = VideoFormatMagnitude(frame->height);
    uint32_t tw = targetWidth == 0 ? w : targetWidth, th = targetHeight == 0 ? h : targetHeight;
    uint32_t scale, cropWidth, cropHeight;
    // Three quarters of the frame would be too small in at least one direction. A target larger
    // than the frame also ends here and gets the frame's size, because nothing is enlarged.
    if (3 * w / 4 < tw || 3 * h / 4 < th) {
        scale = 100, cropWidth = std::min(tw, w), cropHeight = std::min(th, h);
    } else if (w / 2 < tw || h / 2 < th) {
        scale = 75;
        // Rounded up to a multiple of 12 so that 4 / 3 of it is exact and a multiple of 16. For
        // 1400x800 and target 1000x562 this gives 1008x564, a window of 1344x752, and after
        // scaling 1008x564 again, from which the final cut takes 1000x562.
        const uint32_t m = (tw + 11) / 12 * 12, n = (th + 11) / 12 * 12;
        cropWidth = std::min(4 * m / 3, w), cropHeight = std::min(4 * n / 3, h);
    } else if (w / 4 < tw || h / 4 < th) {
        // For 1920x1080 and target 640x360 half is 960x540, enough, but a quarter is 480x270, too
        // small. The window is 1280x720 at (320, 180).
        scale = 50, cropWidth = std::min(2 * tw, w), cropHeight = std::min(2 * th, h);
    } else {
        scale = 25, cropWidth = std::min(4 * tw, w), cropHeight = std::min(4 * th, h);
    }
    // The target goes along as the final size to trim what rounding left over; at 100 per cent the
    // window already has the right size.
    return FromFrame(image, frame, (int32_t)cropWidth, (int32_t)cropHeight, (int32_t)((w - cropWidth) / 2),
                     (int32_t)((h - cropHeight) / 2), scale, tw, th, extraRotation, allocator);
}
