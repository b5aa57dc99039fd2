// Per-format image constructors, the exports to packed pixels, the Bayer
// demosaic and the BMP import. Every pixel pass goes through the kernel table.
#include "video/ZetYuv420ImageConvert.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "video/ZetVideoKernelTable.h"
#include "video/ZetYuv420ImageConvertInternal.h"

namespace {

// The image's three planes as a kernel's destination.
struct Planes {
    // Plain pointers into the image's buffers, without a hold on them, so a Planes value must not
    // outlive the image it was taken from.
    uint8_t *y, *u, *v;
    int32_t pitchY, pitchU, pitchV;
    explicit Planes(const ZetYuv420Image *image)
        : y(image->y.origin), u(image->u.origin), v(image->v.origin),
          pitchY((int32_t)ZetYuv420ImageGetYStride(image)), pitchU((int32_t)ZetYuv420ImageGetUStride(image)),
          pitchV((int32_t)ZetYuv420ImageGetVStride(image)) {}
};

// |value|, or false for the one value that has none in 32 bits.
bool Magnitude(int32_t value, int32_t *magnitude) {
    // Negating INT32_MIN overflows a signed 32-bit integer, so it is refused before the negation.
    // The constructors that use this helper return null in that case, before they build the image.
    if (value == INT32_MIN)
        return false;
    *magnitude = value < 0 ? -value : value;
    return true;
}

// Only these exact values pass; -90 and 360 are refused rather than reduced to an equivalent turn.
bool QuarterTurn(int32_t rotation) { return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270; }

// Builds a width x height image and fills it; null when it cannot be built.
template <typename Fill>
ZetYuv420Image *Build(ZetYuv420Image *image, int32_t width, int32_t height, ZetAllocator *unused,
                      ZetAllocator *allocator, Fill fill) {
    // The fill callback runs only once the planes exist, and it runs before Build returns, so
    // lambdas may capture the caller's locals by reference. It has no way to report failure:
    // whatever can fail must be checked before this call.
    if (ZetYuv420ImageConstruct(image, (uint32_t)width, (uint32_t)height, unused, allocator) == nullptr)
        return nullptr;
    fill(Planes(image));
    return image;
}

// The slot is a pointer to a member of the kernel table, looked up when the conversion runs, so
// the kernel installed at that moment is used. The sign of the width is dropped, while the signed
// height goes on to the kernel: -640 x -480 builds a 640 x 480 image and passes 640 and -480.
ZetYuv420Image *Packed(ZetVideoImportKernel ZetVideoKernels::*slot, ZetYuv420Image *image, const uint8_t *source,
                       int32_t pitch, int32_t width, int32_t height, ZetAllocator *unused, ZetAllocator *allocator) {
    int32_t w, h;
    if (!Magnitude(width, &w) || !Magnitude(height, &h))
        return nullptr;
    return Build(image, w, h, unused, allocator, [&](const Planes &o) {
        (ZetVideoKernelTable.*slot)(o.y, o.pitchY, o.u, o.pitchU, o.v, o.pitchV, source, pitch, w, height);
    });
}

ZetYuv420Image *Yuv420ImageConvertPackedRotated(ZetVideoImportRotateKernel ZetVideoKernels::*slot,
                                                ZetYuv420Image *image, const uint8_t *source, int32_t pitch,
                                                int32_t width, int32_t height, int32_t rotation, ZetAllocator *unused,
                                                ZetAllocator *allocator) {
    int32_t w, h;
    if (!QuarterTurn(rotation) || !Magnitude(width, &w) || !Magnitude(height, &h))
        return nullptr;
    // A quarter turn to either side swaps the sides of the destination only. For a 640 x 480
    // source turned by 90 the image is 480 x 640, yet the kernel is still given the source's 640
    // and 480.
    const bool across = rotation == 90 || rotation == 270;
    return Build(image, across ? h : w, across ? w : h, unused, allocator, [&](const Planes &o) {
        (ZetVideoKernelTable.*slot)(o.y, o.pitchY, o.u, o.pitchU, o.v, o.pitchV, source, pitch, w, height, rotation);
    });
}

// A bi-planar source read bottom-up for a negative height: |height| luma rows
// and |height| / 2 chroma rows, each started at its last row.
struct BiPlanar {
    const uint8_t *luma, *chroma;
    int32_t lumaPitch, chromaPitch, rows;
    // One pitch serves both planes, because a row of width / 2 chroma pairs takes as many bytes as
    // a luma row of even width. With height -480 and pitch 640, luma starts 479 * 640 = 306560
    // bytes in, chroma 239 * 640 = 152960 bytes in, and both pitches become -640. The height must
    // not be INT32_MIN, whose negation overflows.
    BiPlanar(const uint8_t *l, const uint8_t *c, int32_t pitch, int32_t height)
        : luma(l), chroma(c), lumaPitch(pitch), chromaPitch(pitch), rows(height < 0 ? -height : height) {
        if (height < 0) {
            if (rows > 0)
                luma += (ptrdiff_t)(rows - 1) * pitch;
            // A height of -1 gives no chroma rows. Without this test the pointer would be moved
            // one row before the start of the plane.
            if (rows / 2 > 0)
                chroma += (ptrdiff_t)(rows / 2 - 1) * pitch;
            lumaPitch = chromaPitch = -pitch;
        }
    }
};

// Tells which sample of each interleaved pair comes first: U in NV12, V in NV21.
enum class ChromaOrder { UFirst, VFirst };

// Takes the signed height and turns it into a start row, a pitch and a row count through BiPlanar,
// so callers pass the height on unchanged. The width is used as it is and must already be
// positive.
void SplitBiPlanar(const uint8_t *luma, const uint8_t *chroma, int32_t pitch, uint8_t *dstY, int32_t pitchY,
                   uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height,
                   ChromaOrder order, bool mirrored) {
    const BiPlanar s(luma, chroma, pitch, height);
    if (order == ChromaOrder::VFirst) {
        // The deinterleaving kernels write the first sample of a pair to their first destination.
        // Exchanging the destinations therefore handles V-first data without separate kernels. The
        // pitches have to move with their pointers, as the two planes may differ in pitch.
        std::swap(dstU, dstV);
        std::swap(pitchU, pitchV);
    }
    // Chroma is counted in pairs and rounded down: a 5 x 5 picture splits 2 pairs in each of 2
    // rows, and the last odd column and row of the chroma buffers are not written here.
    const ZetVideoKernels &k = ZetVideoKernelTable;
    (mirrored ? k.MirrorPlane : k.CopyPlane)(s.luma, s.lumaPitch, dstY, pitchY, width, s.rows);
    (mirrored ? k.DeinterleaveUvMirrored : k.DeinterleaveUv)(s.chroma, s.chromaPitch, dstU, pitchU, dstV, pitchV,
                                                             width / 2, s.rows / 2);
}

ZetYuv420Image *FromBiPlanar(ZetYuv420Image *image, const uint8_t *luma, const uint8_t *chroma, int32_t pitch,
                             int32_t width, int32_t height, ZetAllocator *unused, ZetAllocator *allocator,
                             ChromaOrder order, bool mirrored) {
    int32_t w, h;
    if (!Magnitude(width, &w) || !Magnitude(height, &h))
        return nullptr;
    return Build(image, w, h, unused, allocator, [&](const Planes &o) {
        SplitBiPlanar(luma, chroma, pitch, o.y, o.pitchY, o.u, o.pitchU, o.v, o.pitchV, w, height, order, mirrored);
    });
}

ZetYuv420Image *RotatedBiPlanar(ZetYuv420Image *image, const uint8_t *luma, const uint8_t *chroma, int32_t pitch,
                                int32_t width, int32_t height, int32_t rotation, ZetAllocator *unused,
                                ZetAllocator *allocator, ChromaOrder order) {
    int32_t w, h;
    if (!QuarterTurn(rotation) || !Magnitude(width, &w) || !Magnitude(height, &h))
        return nullptr;
    const bool across = rotation == 90 || rotation == 270;
    return Build(image, across ? h : w, across ? w : h, unused, allocator, [&](const Planes &o) {
        // The bottom-up start is worked out first and the rotation is applied to the rows in that
        // reading order, so a negative height means a vertical flip followed by the turn.
        const BiPlanar s(luma, chroma, pitch, height);
        // Selects the planes by chroma order with the same effect as the swap in SplitBiPlanar;
        // the pitches below must follow the same choice.
        uint8_t *first = order == ChromaOrder::UFirst ? o.u : o.v, *second = order == ChromaOrder::UFirst ? o.v : o.u;
        const int32_t firstPitch = order == ChromaOrder::UFirst ? o.pitchU : o.pitchV;
        const int32_t secondPitch = order == ChromaOrder::UFirst ? o.pitchV : o.pitchU;
        // Both kernels are given the size of the source, not that of the turned image, and s.rows
        // is already positive because the sign now lives in the pitch.
        ZetVideoKernelTable.RotatePlane(s.luma, s.lumaPitch, o.y, o.pitchY, w, s.rows, rotation);
        ZetVideoKernelTable.DeinterleaveUvRotated(s.chroma, s.chromaPitch, first, firstPitch, second, secondPitch,
                                                  w / 2, s.rows / 2, rotation);
    });
}

// A three-plane helper (source planes, destination planes, width, height).
using PlaneCopy = void (*)(const uint8_t *, int32_t, const uint8_t *, int32_t, const uint8_t *, int32_t, uint8_t *,
                           int32_t, uint8_t *, int32_t, uint8_t *, int32_t, int32_t, int32_t);

// The copy helper receives the signed height and has to deal with bottom-up sources itself; only
// the image is built from the magnitudes.
ZetYuv420Image *FromThreePlanes(PlaneCopy copy, ZetYuv420Image *image, const uint8_t *y, int32_t pitchY,
                                const uint8_t *u, int32_t pitchU, const uint8_t *v, int32_t pitchV, int32_t width,
                                int32_t height, ZetAllocator *unused, ZetAllocator *allocator) {
    int32_t w, h;
    if (!Magnitude(width, &w) || !Magnitude(height, &h))
        return nullptr;
    return Build(image, w, h, unused, allocator, [&](const Planes &o) {
        copy(y, pitchY, u, pitchU, v, pitchV, o.y, o.pitchY, o.u, o.pitchU, o.v, o.pitchV, w, height);
    });
}

// Rows of a three-plane source for a negative height: each plane starts at its
// last row (chromaRows rows for U and V) and steps backwards.
void ReadPlanesBottomUp(const uint8_t **y, int32_t *pitchY, const uint8_t **u, int32_t *pitchU, const uint8_t **v,
                        int32_t *pitchV, int32_t rows, int32_t chromaRows) {
    // The pointer has to move before the pitch is negated, since the offset uses the forward
    // pitch. With 240 rows and pitch 320 the plane starts 239 * 320 = 76480 bytes in and then
    // steps by -320. A count of 0 leaves the pointer alone, so it never moves before the plane.
    const auto flip = [](const uint8_t **plane, int32_t *pitch, int32_t count) {
        if (count > 0)
            *plane += (ptrdiff_t)(count - 1) * *pitch;
        *pitch = -*pitch;
    };
    flip(y, pitchY, rows);
    // The chroma row count comes from the caller because it depends on the format: 4:2:2 sources
    // pass as many rows as luma has, 4:2:0 sources half of them.
    flip(u, pitchU, chromaRows);
    flip(v, pitchV, chromaRows);
}

uint8_t *Export(ZetVideoExportKernel ZetVideoKernels::*slot, const ZetYuv420Image *image, uint8_t *dst, int32_t pitch,
                int32_t dither, uint32_t bytesPerPixel) {
    const uint32_t width = ZetYuv420ImageGetWidth(image), height = ZetYuv420ImageGetHeight(image);
    // Compared in 64 bits, so a huge width cannot wrap into a small product, and a negative pitch
    // is refused for a picture with a width. A 1920 pixel row at 4 bytes needs a pitch of at least
    // 7680. The size of dst is not known here; the caller must supply room for all rows.
    if ((int64_t)pitch < (int64_t)width * bytesPerPixel)
        return nullptr;
    const Planes o(image);
    (ZetVideoKernelTable.*slot)(o.y, o.pitchY, o.u, o.pitchU, o.v, o.pitchV, dst, pitch, width, height, dither);
    return dst;
}

// Assembled byte by byte, so the field needs no alignment and the host's byte order does not
// matter. The casts come before the shifts because a byte of 128 or more shifted by 24 would not
// fit a signed int.
uint32_t ReadLittle32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// The 14-byte BMP file header followed by the 40-byte info header.
constexpr size_t kBmpHeaderBytes = 54;
// Keeps the row arithmetic of the BMP import within 32 bits: 16384 * 3 + 3 is 49155.
constexpr int32_t kBmpLargestSide = 16384;
// A 16384 x 16384 picture with generous room for headers and gaps.
constexpr long kBmpLargestFile = 1L << 30;

} // namespace

// Averages truncate.
void ZetVideoBayerToBgra(const uint8_t *mosaic, int32_t rowDistance, int32_t width, int32_t rows, uint8_t *out) {
    // A neighbour outside is taken from the row or column mirrored across the
    // edge, which holds the same colour; taking the edge sample itself would
    // average another colour into the border pixels. A mosaic one sample
    // thick has no mirror and takes the edge sample.
    auto inside = [](int32_t i, int32_t n) {
        // Index -1 becomes 1, and below, index n becomes n - 2; with n = 4, index 4 reads 2. Both
        // steps keep the index odd or even as it was, and the colour of a sample depends on
        // exactly that. The callers go at most one step outside, which is all that a single
        // reflection covers.
        if (i < 0)
            i = n > 1 ? -i : 0;
        if (i >= n)
            i = n > 1 ? 2 * (n - 1) - i : n - 1;
        return i;
    };
    auto at = [&](int32_t r, int32_t c) -> int32_t {
        // The row offset is computed in ptrdiff_t, since row times distance can exceed 32 bits for
        // large mosaics.
        return mosaic[(ptrdiff_t)inside(r, rows) * rowDistance + inside(c, width)];
    };
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            const int32_t sample = at(r, c);
            // The four neighbours sharing an edge with the sample. At a blue or red site they are
            // all green. The sum is at most 4 * 255, so int32_t has ample room, and 10 + 11 + 11 +
            // 11 = 43 gives 10.
            const int32_t across = (at(r - 1, c) + at(r + 1, c) + at(r, c - 1) + at(r, c + 1)) >> 2;
            const int32_t diagonal = (at(r - 1, c - 1) + at(r - 1, c + 1) + at(r + 1, c - 1) + at(r + 1, c + 1)) >> 2;
            const int32_t sides = (at(r, c - 1) + at(r, c + 1)) >> 1;
            const int32_t aboveBelow = (at(r - 1, c) + at(r + 1, c)) >> 1;
            int32_t b, g, red;
            // The mosaic repeats B G over G R, counted from the first row in memory. On an even
            // row a green sample has blue at its sides and red above and below; on an odd row it
            // is the other way round. At the corner (0, 0) all four diagonal reads are mirrored to
            // (1, 1), a red sample.
            if (r % 2 == 0 && c % 2 == 0)
                b = sample, g = across, red = diagonal;
            else if (r % 2 == 0)
                b = sides, g = sample, red = aboveBelow;
            else if (c % 2 == 0)
                b = aboveBelow, g = sample, red = sides;
            else
                b = diagonal, g = across, red = sample;
            // The output has no row padding: each row takes width * 4 bytes, so out must hold rows
            // * width * 4 bytes. The conversion that follows in the Bayer constructor relies on
            // this pitch.
            uint8_t *pixel = out + ((ptrdiff_t)r * width + c) * 4;
            pixel[0] = (uint8_t)b, pixel[1] = (uint8_t)g, pixel[2] = (uint8_t)red, pixel[3] = 255;
        }
    }
}

// Each use defines one public constructor that differs from the others only in the kernel slot.
// Packed does the size checks and builds the image.
#define ZET_PACKED_(name, member)                                                                                      \
    ZetYuv420Image *ZetYuv420ImageConstructFrom##name(ZetYuv420Image *image, const uint8_t *source, int32_t pitch,   \
                                                      int32_t width, int32_t height, ZetAllocator *unused,           \
                                                      ZetAllocator *allocator) {                                     \
        return Packed(&ZetVideoKernels::member, image, source, pitch, width, height, unused, allocator);              \
    }
// Several names share a slot on purpose of the table: Yuyv, Yuy2 and YuyvPacked all run
// YuyvToI420, so a change to that kernel reaches all three.
ZET_PACKED_(Yuyv, YuyvToI420)
ZET_PACKED_(Yuy2, YuyvToI420)
ZET_PACKED_(YuyvPacked, YuyvToI420)
ZET_PACKED_(Uyvy, UyvyToI420)
ZET_PACKED_(UyvyPacked, UyvyToI420)
ZET_PACKED_(2vuy, UyvyToI420)
ZET_PACKED_(YuyvSigned, YuyvSignedToI420)
ZET_PACKED_(YuyvSignedPacked, YuyvSignedToI420)
ZET_PACKED_(M420, M420ToI420)
ZET_PACKED_(Bgr24, Bgr24ToI420)
ZET_PACKED_(Raw, Rgb24ToI420)
ZET_PACKED_(Rgbx, RgbaToI420)
ZET_PACKED_(Argb, BgraToI420)
ZET_PACKED_(Bgrx, BgraToI420)
ZET_PACKED_(BgrxBt709, BgraToI420Bt709)
ZET_PACKED_(Bgra, ArgbToI420)
ZET_PACKED_(Bayer16, ArgbToI420)
ZET_PACKED_(Rgba, AbgrToI420)
#undef ZET_PACKED_

ZetYuv420Image *ZetYuv420ImageConstructFromBayer8(ZetYuv420Image *image, const uint8_t *source, int32_t pitch,
                                                  int32_t width, int32_t height, ZetAllocator *unused,
                                                  ZetAllocator *allocator) {
    int32_t w, h;
    if (!Magnitude(width, &w) || !Magnitude(height, &h))
        return nullptr;
    // Multiplied as size_t because the product can exceed 32 bits; 640 x 480 needs 1228800 bytes.
    // The same value must be handed back when the scratch is released.
    const size_t scratchSize = (size_t)w * (size_t)h * 4;
    auto *scratch = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, scratchSize));
    if (scratch == nullptr)
        return nullptr;
    // The mosaic is read top-down with the magnitude of the height, so its colour pattern is
    // counted from the first stored row whatever the sign.
    if (w > 0 && h > 0)
        ZetVideoBayerToBgra(source, pitch, w, h, scratch);
    ZetYuv420Image *result = Build(image, w, h, unused, allocator, [&](const Planes &o) {
        // The sign of the height takes effect only here, on finished pixels. Flipping the mosaic
        // itself could change which colour its first row starts with.
        ZetVideoKernelTable.BgraToI420(o.y, o.pitchY, o.u, o.pitchU, o.v, o.pitchV, scratch, w * 4, w, height);
    });
    // Reached whether or not the image could be built. The fill has finished by then, and the
    // image holds converted samples and no reference to the scratch.
    ZetAllocatorDeallocate(allocator, scratch, scratchSize);
    return result;
}

// The rotation is checked in the shared helper, so each constructor defined here returns null for
// anything but 0, 90, 180 or 270.
#define ZET_PACKED_ROTATED_(name, member)                                                                              \
    ZetYuv420Image *ZetYuv420ImageConstructRotatedFrom##name(                                                          \
        ZetYuv420Image *image, const uint8_t *source, int32_t pitch, int32_t width, int32_t height, int32_t rotation,  \
        ZetAllocator *unused, ZetAllocator *allocator) {                                                               \
        return Yuv420ImageConvertPackedRotated(&ZetVideoKernels::member, image, source, pitch, width, height,          \
                                               rotation, unused, allocator);                                           \
    }
ZET_PACKED_ROTATED_(Yuy2, YuyvToI420Rotated)
ZET_PACKED_ROTATED_(Uyvy, UyvyToI420Rotated)
ZET_PACKED_ROTATED_(UyvyPacked, UyvyToI420Rotated)
ZET_PACKED_ROTATED_(2vuy, UyvyToI420Rotated)
#undef ZET_PACKED_ROTATED_

#define ZET_BIPLANAR_(name, order, mirrored)                                                                           \
    ZetYuv420Image *ZetYuv420ImageConstruct##name(ZetYuv420Image *image, const uint8_t *luma, const uint8_t *chroma, \
                                                  int32_t pitch, int32_t width, int32_t height, ZetAllocator *unused, \
                                                  ZetAllocator *allocator) {                                         \
        return FromBiPlanar(image, luma, chroma, pitch, width, height, unused, allocator, ChromaOrder::order,        \
                            mirrored);                                                                               \
    }
ZET_BIPLANAR_(FromNv12, UFirst, false)
ZET_BIPLANAR_(FromNv21, VFirst, false)
ZET_BIPLANAR_(From420f, UFirst, false)
ZET_BIPLANAR_(From420v, UFirst, false)
ZET_BIPLANAR_(MirroredFromNv12, UFirst, true)
ZET_BIPLANAR_(MirroredFromNv21, VFirst, true)
#undef ZET_BIPLANAR_

ZetYuv420Image *ZetYuv420ImageConstructRotatedFromNv12(ZetYuv420Image *image, const uint8_t *luma,
                                                       const uint8_t *chroma, int32_t pitch, int32_t width,
                                                       int32_t height, int32_t rotation, ZetAllocator *unused,
                                                       ZetAllocator *allocator) {
    // Differs from the NV21 variant only in the chroma order passed on; size checks, bottom-up
    // reading and rotation are common to both.
    return RotatedBiPlanar(image, luma, chroma, pitch, width, height, rotation, unused, allocator,
                           ChromaOrder::UFirst);
}

ZetYuv420Image *ZetYuv420ImageConstructRotatedFromNv21(ZetYuv420Image *image, const uint8_t *luma,
                                                       const uint8_t *chroma, int32_t pitch, int32_t width,
                                                       int32_t height, int32_t rotation, ZetAllocator *unused,
                                                       ZetAllocator *allocator) {
    return RotatedBiPlanar(image, luma, chroma, pitch, width, height, rotation, unused, allocator,
                           ChromaOrder::VFirst);
}

// These variants write into planes the caller supplies and check nothing. The width must be
// positive, the height may be negative but not INT32_MIN, and the chroma destinations need width /
// 2 samples in each of |height| / 2 rows.
#define ZET_BIPLANAR_COPY_(name, order, mirrored)                                                                      \
    void ZetVideo##name(const uint8_t *luma, const uint8_t *chroma, int32_t pitch, uint8_t *dstY, int32_t pitchY,    \
                        uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV, int32_t width,                  \
                        int32_t height) {                                                                            \
        SplitBiPlanar(luma, chroma, pitch, dstY, pitchY, dstU, pitchU, dstV, pitchV, width, height,                  \
                      ChromaOrder::order, mirrored);                                                                 \
    }
ZET_BIPLANAR_COPY_(CopyNv12Planes, UFirst, false)
ZET_BIPLANAR_COPY_(CopyNv21Planes, VFirst, false)
ZET_BIPLANAR_COPY_(MirrorNv12Planes, UFirst, true)
ZET_BIPLANAR_COPY_(MirrorNv21Planes, VFirst, true)
#undef ZET_BIPLANAR_COPY_

ZetYuv420Image *ZetYuv420ImageConstructFromPlanes(ZetYuv420Image *image, const uint8_t *y, int32_t pitchY,
                                                  const uint8_t *u, int32_t pitchU, const uint8_t *v, int32_t,
                                                  int32_t width, int32_t height, ZetAllocator *unused,
                                                  ZetAllocator *allocator) {
    // U's pitch is passed for V as well, and the V pitch argument is unnamed and ignored. Both
    // chroma planes must therefore have the same pitch, here and in the mirrored and I422
    // constructors.
    return FromThreePlanes(ZetVideoCopyI420Planes, image, y, pitchY, u, pitchU, v, pitchU, width, height, unused,
                           allocator);
}

ZetYuv420Image *ZetYuv420ImageConstructMirroredFromPlanes(ZetYuv420Image *image, const uint8_t *y, int32_t pitchY,
                                                          const uint8_t *u, int32_t pitchU, const uint8_t *v, int32_t,
                                                          int32_t width, int32_t height, ZetAllocator *unused,
                                                          ZetAllocator *allocator) {
    return FromThreePlanes(ZetVideoMirrorI420Planes, image, y, pitchY, u, pitchU, v, pitchU, width, height, unused,
                           allocator);
}

ZetYuv420Image *ZetYuv420ImageConstructFromI422Planes(ZetYuv420Image *image, const uint8_t *y, int32_t pitchY,
                                                      const uint8_t *u, int32_t pitchU, const uint8_t *v, int32_t,
                                                      int32_t width, int32_t height, ZetAllocator *unused,
                                                      ZetAllocator *allocator) {
    // The source has a chroma row for every luma row; the helper reduces them to half as many
    // while copying.
    return FromThreePlanes(ZetVideoCopyI422PlanesToI420, image, y, pitchY, u, pitchU, v, pitchU, width, height,
                           unused, allocator);
}

ZetYuv420Image *ZetYuv420ImageConstructRotatedFromPlanes(ZetYuv420Image *image, const uint8_t *y, int32_t pitchY,
                                                         const uint8_t *u, int32_t pitchU, const uint8_t *v,
                                                         int32_t pitchV, int32_t width, int32_t height,
                                                         int32_t rotation, ZetAllocator *unused,
                                                         ZetAllocator *allocator) {
    int32_t w, h;
    if (!QuarterTurn(rotation) || !Magnitude(width, &w) || !Magnitude(height, &h))
        return nullptr;
    const bool across = rotation == 90 || rotation == 270;
    return Build(image, across ? h : w, across ? w : h, unused, allocator, [&](const Planes &o) {
        // Unlike the unrotated plane constructors, this one uses the V pitch it is given. The
        // helper gets the source size with the signed height.
        ZetVideoRotateI420Planes(y, pitchY, u, pitchU, v, pitchV, o.y, o.pitchY, o.u, o.pitchU, o.v, o.pitchV, w,
                                 height, rotation);
    });
}

ZetYuv420Image *ZetYuv420ImageConstructFromI420Buffer(ZetYuv420Image *image, const uint8_t *data, int32_t width,
                                                      int32_t height, ZetAllocator *unused, ZetAllocator *allocator) {
    int32_t w, h;
    if (!Magnitude(width, &w) || !Magnitude(height, &h))
        return nullptr;
    // The planes lie back to back without padding. For 640 x 480, U starts at 307200 and V at
    // 384000, each with a pitch of 320. The offsets match planes of w / 2 by h / 2 samples when
    // both sizes are even. They use the magnitudes, because a negative height changes the reading
    // order and not the layout.
    const uint8_t *u = data + (size_t)w * (size_t)h;
    const uint8_t *v = u + (size_t)w * (size_t)h / 4;
    return ZetYuv420ImageConstructFromPlanes(image, data, w, u, w / 2, v, w / 2, w, height, unused, allocator);
}

ZetYuv420Image *ZetYuv420ImageConstructFromYu12Buffer(ZetYuv420Image *image, const uint8_t *data, int32_t width,
                                                      int32_t height, ZetAllocator *unused, ZetAllocator *allocator) {
    // Same plane order and offsets as I420, so the work is passed on whole.
    return ZetYuv420ImageConstructFromI420Buffer(image, data, width, height, unused, allocator);
}

ZetYuv420Image *ZetYuv420ImageConstructFromI422Buffer(ZetYuv420Image *image, const uint8_t *data, int32_t width,
                                                      int32_t height, ZetAllocator *unused, ZetAllocator *allocator) {
    int32_t w, h;
    if (!Magnitude(width, &w) || !Magnitude(height, &h))
        return nullptr;
    const uint8_t *u = data + (size_t)w * (size_t)h;
    // Chroma has full height here, so each plane takes half the luma size rather than a quarter:
    // for 640 x 480, U starts at 307200 and V at 460800.
    const uint8_t *v = u + (size_t)w * (size_t)h / 2;
    return ZetYuv420ImageConstructFromI422Planes(image, data, w, u, w / 2, v, w / 2, w, height, unused, allocator);
}

void ZetVideoCopyI422PlanesToI420(const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU, int32_t srcPitchU,
                                  const uint8_t *srcV, int32_t srcPitchV, uint8_t *dstY, int32_t dstPitchY,
                                  uint8_t *dstU, int32_t dstPitchU, uint8_t *dstV, int32_t dstPitchV, int32_t width,
                                  int32_t height) {
    const int32_t rows = height < 0 ? -height : height;
    // Passes rows for chroma too, because a 4:2:2 source has as many chroma rows as luma rows.
    // After this the pitches are negative and the code below works on a plain positive row count.
    if (height < 0)
        ReadPlanesBottomUp(&srcY, &srcPitchY, &srcU, &srcPitchU, &srcV, &srcPitchV, rows, rows);
    const ZetVideoKernels &k = ZetVideoKernelTable;
    k.CopyPlane(srcY, srcPitchY, dstY, dstPitchY, width, rows);
    // Two source chroma rows make one destination row, so the count is rows / 2: 480 source rows
    // become 240.
    k.AverageRowPairs(srcU, srcPitchU, dstU, dstPitchU, width / 2, rows / 2);
    k.AverageRowPairs(srcV, srcPitchV, dstV, dstPitchV, width / 2, rows / 2);
    if (rows % 2 == 1) {
        const ptrdiff_t last = rows - 1, half = rows / 2;
        // An odd height leaves one chroma row without a partner, and it is copied unaveraged. With
        // 5 rows, rows 0 to 3 fill destination rows 0 and 1, and row 4 goes to row 2. A pitch of 0
        // is enough because a single row is copied.
        k.CopyPlane(srcU + last * srcPitchU, 0, dstU + half * dstPitchU, 0, width / 2, 1);
        k.CopyPlane(srcV + last * srcPitchV, 0, dstV + half * dstPitchV, 0, width / 2, 1);
        k.CopyPlane(srcY + last * srcPitchY, 0, dstY + rows * (ptrdiff_t)dstPitchY, 0, width, 1);
    }
}

void ZetVideoMirrorI420Planes(const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU, int32_t srcPitchU,
                              const uint8_t *srcV, int32_t srcPitchV, uint8_t *dstY, int32_t dstPitchY, uint8_t *dstU,
                              int32_t dstPitchU, uint8_t *dstV, int32_t dstPitchV, int32_t width, int32_t height) {
    const int32_t rows = height < 1 ? -height : height;
    // A height of 0 also comes this way, which is harmless: the row counts are 0, so no pointer
    // moves. For negative heights the picture is turned upside down as well as mirrored.
    if (height < 1)
        ReadPlanesBottomUp(&srcY, &srcPitchY, &srcU, &srcPitchU, &srcV, &srcPitchV, rows, rows / 2);
    const ZetVideoKernels &k = ZetVideoKernelTable;
    k.MirrorPlane(srcY, srcPitchY, dstY, dstPitchY, width, rows);
    // Each chroma plane is mirrored over width / 2 samples, the half-width counterpart of the luma
    // row, so colours stay with their pixels.
    k.MirrorPlane(srcU, srcPitchU, dstU, dstPitchU, width / 2, rows / 2);
    k.MirrorPlane(srcV, srcPitchV, dstV, dstPitchV, width / 2, rows / 2);
}

// The byte count per pixel sets the smallest pitch Export accepts; it must match the format the
// kernel writes, or rows would overlap.
#define ZET_EXPORT_(name, member, bytes)                                                                               \
    uint8_t *ZetYuv420ImageConvertTo##name(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch, int32_t dither) { \
        return Export(&ZetVideoKernels::member, image, dst, pitch, dither, bytes);                                   \
    }
ZET_EXPORT_(Bgra, I420ToBgra, 4)
ZET_EXPORT_(Bgrx, I420ToBgra, 4)
ZET_EXPORT_(Rgbx, I420ToRgba, 4)
ZET_EXPORT_(BgraBt709, I420ToBgraBt709, 4)
ZET_EXPORT_(Argb, I420ToArgb, 4)
ZET_EXPORT_(Abgr, I420ToAbgr, 4)
ZET_EXPORT_(Yuy2, I420ToYuyv, 2)
ZET_EXPORT_(Uyvy, I420ToUyvy, 2)
#undef ZET_EXPORT_

uint8_t *ZetYuv420ImageConvertWithMatrix(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch,
                                         const ZetVideoColorMatrix *matrix, int32_t dither) {
    const uint32_t width = ZetYuv420ImageGetWidth(image), height = ZetYuv420ImageGetHeight(image);
    // The same pitch rule as in Export, fixed at 4 bytes per pixel. It is repeated because this
    // conversion takes a matrix and so does not fit the signature of the export slots.
    if ((int64_t)pitch < (int64_t)width * 4)
        return nullptr;
    const Planes o(image);
    ZetVideoI420ToRgbMatrix(o.y, o.pitchY, o.u, o.pitchU, o.v, o.pitchV, dst, pitch, width, height, matrix, dither);
    return dst;
}

// Every size and offset is checked against the bytes there are before a row is read.
ZetYuv420Image *ZetYuv420ImageConstructFromBmpBytes(ZetYuv420Image *image, const uint8_t *file, size_t size,
                                                    ZetAllocator *unused, ZetAllocator *allocator) {
    // The size test comes first, so that every fixed header field read below lies inside the
    // buffer.
    if (size < kBmpHeaderBytes || file[0] != 'B' || file[1] != 'M')
        return nullptr;
    const uint32_t bitsPerPixel = (uint32_t)file[28] | (uint32_t)file[29] << 8;
    // Accepts 24 bits per pixel with a compression field of 0, that is, plain uncompressed rows
    // without a palette lookup.
    if (bitsPerPixel != 24 || ReadLittle32(file + 30) != 0)
        return nullptr;
    const uint64_t offset = ReadLittle32(file + 10);
    uint64_t dataSize = ReadLittle32(file + 34);
    // Uncompressed files may leave the image size at 0, so it is derived from the file size field:
    // 1054 with an offset of 54 gives 1000. The comparison before the subtraction stops an
    // unsigned wrap. The result is still only a claim of the header and is checked against the
    // real size next.
    if (dataSize == 0) {
        const uint64_t fileSize = ReadLittle32(file + 2);
        if (fileSize < offset)
            return nullptr;
        dataSize = fileSize - offset;
    }
    // The first test makes size - offset valid for the second. Adding offset and dataSize is
    // avoided altogether.
    if (offset > size || dataSize > size - offset)
        return nullptr;
    const int32_t width = (int32_t)ReadLittle32(file + 18), height = (int32_t)ReadLittle32(file + 22);
    // This range check must precede the arithmetic below: it bounds the row size and rules out a
    // height of INT32_MIN, which could not be negated.
    if (width <= 0 || width > kBmpLargestSide || height == 0 || height < -kBmpLargestSide || height > kBmpLargestSide)
        return nullptr;
    // BMP rows are padded to a multiple of 4 bytes. A width of 5 needs 15 bytes and is stored in
    // 16.
    const int32_t rowBytes = (width * 3 + 3) & ~3;
    if ((uint64_t)rowBytes * (uint64_t)(height < 0 ? -height : height) > dataSize)
        return nullptr;
    // The rows are stored bottom-up; a negative height marks a top-down file.
    if (ZetYuv420ImageConstructFromBgr24(image, file + offset, rowBytes, width, height, unused, allocator) == nullptr)
        return nullptr;
    // With a positive height the conversion takes the rows in stored order, bottom row first, so
    // the result has to be turned over. The image was built just above and its planes are not
    // shared yet, as flipping in place requires.
    ZetYuv420ImageFlipVertical(image);
    return image;
}

ZetYuv420Image *ZetYuv420ImageConstructFromBmpFile(ZetYuv420Image *image, const char *fileName, ZetAllocator *unused,
                                                   ZetAllocator *allocator) {
    // Binary mode keeps Windows from translating line ends, which would change the pixel bytes and
    // the count read.
    FILE *stream = fopen(fileName, "rb");
    if (stream == nullptr)
        return nullptr;
    ZetYuv420Image *result = nullptr;
    // Stays -1 when the seek fails, and ftell reports its own failure as -1 too, so both cases
    // fall out at the lower size bound.
    long size = -1;
    if (fseek(stream, 0, SEEK_END) == 0)
        size = ftell(stream);
    // The upper bound is tested before allocating, so an oversized file costs no memory. The
    // second seek returns to the start, as measuring left the position at the end.
    if (size >= (long)kBmpHeaderBytes && size <= kBmpLargestFile && fseek(stream, 0, SEEK_SET) == 0) {
        auto *bytes = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, (size_t)size));
        if (bytes != nullptr) {
            // A short read leaves part of the buffer unset, so the parser runs only on a complete
            // one.
            if (fread(bytes, 1, (size_t)size, stream) == (size_t)size)
                result = ZetYuv420ImageConstructFromBmpBytes(image, bytes, (size_t)size, unused, allocator);
            // The file bytes can go as soon as parsing ends, because the pixels were converted
            // into the image's own planes. The size must equal the one allocated.
            ZetAllocatorDeallocate(allocator, bytes, (size_t)size);
        }
    }
    fclose(stream);
    return result;
}
