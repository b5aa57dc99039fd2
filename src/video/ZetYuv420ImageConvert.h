// Images built from one source picture in another pixel layout, images
// exported to packed pixels, and the 24-bit BMP import. Each constructor
// builds a new image with ZetYuv420ImageConstruct and runs one kernel-table
// pass over the whole source; it returns the image, or null when memory or
// the arguments fail. A negative height reads the source bottom-up. The first
// allocator is passed on as the image constructor's ignored argument; the
// second provides records, pixels and scratch memory.
#pragma once

#include "video/ZetVideoConvert.h"
#include "video/ZetYuv420Image.h"

// Packed sources: (image, source, source pitch in bytes, width, height, allocator, allocator).
#define ZET_YUV420_PACKED_ARGS_                                                                                       \
    ZetYuv420Image *image, const uint8_t *source, int32_t pitch, int32_t width, int32_t height,                      \
        ZetAllocator *unused, ZetAllocator *allocator
ZetYuv420Image *ZetYuv420ImageConstructFromYuyv(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFromYuy2(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFromYuyvPacked(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFromUyvy(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFromUyvyPacked(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFrom2vuy(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFromYuyvSigned(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFromYuyvSignedPacked(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFromM420(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFromBgr24(ZET_YUV420_PACKED_ARGS_); // B, G, R
ZetYuv420Image *ZetYuv420ImageConstructFromRaw(ZET_YUV420_PACKED_ARGS_);   // R, G, B
ZetYuv420Image *ZetYuv420ImageConstructFromRgbx(ZET_YUV420_PACKED_ARGS_);  // R, G, B, x
ZetYuv420Image *ZetYuv420ImageConstructFromArgb(ZET_YUV420_PACKED_ARGS_);  // B, G, R, x
ZetYuv420Image *ZetYuv420ImageConstructFromBgrx(ZET_YUV420_PACKED_ARGS_);  // B, G, R, x
ZetYuv420Image *ZetYuv420ImageConstructFromBgrxBt709(ZET_YUV420_PACKED_ARGS_);
ZetYuv420Image *ZetYuv420ImageConstructFromBgra(ZET_YUV420_PACKED_ARGS_);    // x, R, G, B
ZetYuv420Image *ZetYuv420ImageConstructFromBayer16(ZET_YUV420_PACKED_ARGS_); // x, R, G, B
ZetYuv420Image *ZetYuv420ImageConstructFromRgba(ZET_YUV420_PACKED_ARGS_);    // x, B, G, R
// One byte per sample, blue at even row and column, red at odd row and
// column; `pitch` is the distance between mosaic rows. Reads rows
// 0..|height|-1 and columns 0..width-1 only.
ZetYuv420Image *ZetYuv420ImageConstructFromBayer8(ZET_YUV420_PACKED_ARGS_);
// Turned by rotation degrees clockwise (0, 90, 180, 270; anything else fails);
// 90 and 270 give an |height| x |width| image.
ZetYuv420Image *ZetYuv420ImageConstructRotatedFromYuy2(ZetYuv420Image *image, const uint8_t *source, int32_t pitch,
                                                       int32_t width, int32_t height, int32_t rotation,
                                                       ZetAllocator *unused, ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructRotatedFromUyvy(ZetYuv420Image *image, const uint8_t *source, int32_t pitch,
                                                       int32_t width, int32_t height, int32_t rotation,
                                                       ZetAllocator *unused, ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructRotatedFromUyvyPacked(ZetYuv420Image *image, const uint8_t *source,
                                                             int32_t pitch, int32_t width, int32_t height,
                                                             int32_t rotation, ZetAllocator *unused,
                                                             ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructRotatedFrom2vuy(ZetYuv420Image *image, const uint8_t *source, int32_t pitch,
                                                       int32_t width, int32_t height, int32_t rotation,
                                                       ZetAllocator *unused, ZetAllocator *allocator);
#undef ZET_YUV420_PACKED_ARGS_

// Bi-planar sources (luma plane, then interleaved chroma; NV12 U first, NV21
// V first), both planes `pitch` bytes per row.
#define ZET_YUV420_BIPLANAR_ARGS_                                                                                     \
    ZetYuv420Image *image, const uint8_t *luma, const uint8_t *chroma, int32_t pitch, int32_t width, int32_t height
ZetYuv420Image *ZetYuv420ImageConstructFromNv12(ZET_YUV420_BIPLANAR_ARGS_, ZetAllocator *unused,
                                                ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructFromNv21(ZET_YUV420_BIPLANAR_ARGS_, ZetAllocator *unused,
                                                ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructFrom420f(ZET_YUV420_BIPLANAR_ARGS_, ZetAllocator *unused,
                                                ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructFrom420v(ZET_YUV420_BIPLANAR_ARGS_, ZetAllocator *unused,
                                                ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructMirroredFromNv12(ZET_YUV420_BIPLANAR_ARGS_, ZetAllocator *unused,
                                                        ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructMirroredFromNv21(ZET_YUV420_BIPLANAR_ARGS_, ZetAllocator *unused,
                                                        ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructRotatedFromNv12(ZET_YUV420_BIPLANAR_ARGS_, int32_t rotation,
                                                       ZetAllocator *unused, ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructRotatedFromNv21(ZET_YUV420_BIPLANAR_ARGS_, int32_t rotation,
                                                       ZetAllocator *unused, ZetAllocator *allocator);
#undef ZET_YUV420_BIPLANAR_ARGS_

// The bi-planar imports into caller planes.
#define ZET_VIDEO_BIPLANAR_COPY_ARGS_                                                                                 \
    const uint8_t *luma, const uint8_t *chroma, int32_t pitch, uint8_t *dstY, int32_t pitchY, uint8_t *dstU,         \
        int32_t pitchU, uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height
void ZetVideoCopyNv12Planes(ZET_VIDEO_BIPLANAR_COPY_ARGS_);
void ZetVideoCopyNv21Planes(ZET_VIDEO_BIPLANAR_COPY_ARGS_);
void ZetVideoMirrorNv12Planes(ZET_VIDEO_BIPLANAR_COPY_ARGS_);
void ZetVideoMirrorNv21Planes(ZET_VIDEO_BIPLANAR_COPY_ARGS_);
#undef ZET_VIDEO_BIPLANAR_COPY_ARGS_

// Three-plane sources. The V pitch argument is not used: V has U's pitch.
#define ZET_YUV420_PLANES_ARGS_                                                                                       \
    ZetYuv420Image *image, const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,     \
        int32_t unusedPitchV, int32_t width, int32_t height
ZetYuv420Image *ZetYuv420ImageConstructFromPlanes(ZET_YUV420_PLANES_ARGS_, ZetAllocator *unused,
                                                  ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructMirroredFromPlanes(ZET_YUV420_PLANES_ARGS_, ZetAllocator *unused,
                                                          ZetAllocator *allocator);
// 4:2:2 planes: each output chroma row is the rounded mean of two source rows.
ZetYuv420Image *ZetYuv420ImageConstructFromI422Planes(ZET_YUV420_PLANES_ARGS_, ZetAllocator *unused,
                                                      ZetAllocator *allocator);
#undef ZET_YUV420_PLANES_ARGS_
// Here the V pitch is used.
ZetYuv420Image *ZetYuv420ImageConstructRotatedFromPlanes(ZetYuv420Image *image, const uint8_t *y, int32_t pitchY,
                                                         const uint8_t *u, int32_t pitchU, const uint8_t *v,
                                                         int32_t pitchV, int32_t width, int32_t height,
                                                         int32_t rotation, ZetAllocator *unused,
                                                         ZetAllocator *allocator);
// Planes packed without gaps: Y (pitch width), then U and V (pitch width / 2).
ZetYuv420Image *ZetYuv420ImageConstructFromI420Buffer(ZetYuv420Image *image, const uint8_t *data, int32_t width,
                                                      int32_t height, ZetAllocator *unused, ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructFromYu12Buffer(ZetYuv420Image *image, const uint8_t *data, int32_t width,
                                                      int32_t height, ZetAllocator *unused, ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructFromI422Buffer(ZetYuv420Image *image, const uint8_t *data, int32_t width,
                                                      int32_t height, ZetAllocator *unused, ZetAllocator *allocator);

#define ZET_VIDEO_I420_COPY_ARGS_                                                                                     \
    const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU, int32_t srcPitchU, const uint8_t *srcV,             \
        int32_t srcPitchV, uint8_t *dstY, int32_t dstPitchY, uint8_t *dstU, int32_t dstPitchU, uint8_t *dstV,        \
        int32_t dstPitchV, int32_t width, int32_t height
// 4:2:2 to 4:2:0: Y copied, chroma rows averaged in pairs; an odd height
// copies the last chroma row too and repeats the last luma row in row height.
void ZetVideoCopyI422PlanesToI420(ZET_VIDEO_I420_COPY_ARGS_);
// ZetVideoCopyI420Planes with every row reversed.
void ZetVideoMirrorI420Planes(ZET_VIDEO_I420_COPY_ARGS_);
#undef ZET_VIDEO_I420_COPY_ARGS_

// Exports over the image's width x height (whole 2 x 2 blocks), dither level
// 0..3. Null, with nothing written, when the pitch is below width x 4 (width x 2
// for the 4:2:2 forms); otherwise the destination.
uint8_t *ZetYuv420ImageConvertToBgra(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch, int32_t dither);
uint8_t *ZetYuv420ImageConvertToBgrx(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch, int32_t dither);
uint8_t *ZetYuv420ImageConvertToRgbx(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch, int32_t dither);
uint8_t *ZetYuv420ImageConvertToBgraBt709(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch, int32_t dither);
uint8_t *ZetYuv420ImageConvertToArgb(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch, int32_t dither);
uint8_t *ZetYuv420ImageConvertToAbgr(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch, int32_t dither);
uint8_t *ZetYuv420ImageConvertToYuy2(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch, int32_t dither);
uint8_t *ZetYuv420ImageConvertToUyvy(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch, int32_t dither);
uint8_t *ZetYuv420ImageConvertWithMatrix(const ZetYuv420Image *image, uint8_t *dst, int32_t pitch,
                                         const ZetVideoColorMatrix *matrix, int32_t dither);

// A 24-bit uncompressed BMP file, upright. Width 1..16384, height 1..16384
// either way up; the rows must lie inside the file. Null for anything else.
ZetYuv420Image *ZetYuv420ImageConstructFromBmpFile(ZetYuv420Image *image, const char *fileName, ZetAllocator *unused,
                                                   ZetAllocator *allocator);
// The same over the file's bytes in memory.
ZetYuv420Image *ZetYuv420ImageConstructFromBmpBytes(ZetYuv420Image *image, const uint8_t *file, size_t size,
                                                    ZetAllocator *unused, ZetAllocator *allocator);
