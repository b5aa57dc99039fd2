// The pixel formats the library knows and the one conversion entry that turns
// a buffer of any of them into a new ZetYuv420Image, with an optional crop
// window, rotation and scale. The crop moves the source pointers (nothing is
// copied first); failures return null and write no log record.
#pragma once

#include "Os/ZetValueContainers.h"
#include "video/ZetYuv420Image.h"

// Inserts the 23 known codes, in table order, at the front of the vector.
ZetBool ZetVideoGetSupportedFourCcs(ZetVector_ZetMediaFormat *formats);
// True for the 23 codes ("yuv2" and "yuvu" are listed but do not convert).
ZetBool ZetVideoIsFourCcSupported(const ZetMediaFormat *format);

// pitch: in pixels (the format's factor makes it bytes). height < 0: the rows
// are stored bottom-up. cropX / cropY < 0: centred. scale: 25, 50, 75 or 100
// per cent; finalWidth x finalHeight (0 x 0: none) is cut from the centre of
// the scaled result; rotation: 0, 90, 180 or 270 degrees clockwise. "*420":
// data is a ZetYuv420Image, shared when nothing is asked.
ZetYuv420Image *ZetYuv420ImageConstructConverted(const void *data, int32_t pitch, ZetYuv420Image *image,
                                                 const ZetMediaFormat *format, int32_t width, int32_t height,
                                                 int32_t cropWidth, int32_t cropHeight, int32_t cropX, int32_t cropY,
                                                 uint32_t scale, uint32_t finalWidth, uint32_t finalHeight,
                                                 int32_t rotation, ZetAllocator *unused, ZetAllocator *allocator);
// The whole picture, unscaled and upright.
ZetYuv420Image *ZetYuv420ImageConstructUsingMediaFormat(ZetYuv420Image *image, const ZetMediaFormat *format,
                                                        const void *data, int32_t pitch, int32_t width, int32_t height,
                                                        ZetAllocator *unused, ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructUsingMediaFormatCropped(ZetYuv420Image *image, const ZetMediaFormat *format,
                                                               const void *data, int32_t pitch, int32_t width,
                                                               int32_t height, int32_t cropWidth, int32_t cropHeight,
                                                               int32_t cropX, int32_t cropY, ZetAllocator *unused,
                                                               ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructUsingMediaFormatTransformed(
    ZetYuv420Image *image, const ZetMediaFormat *format, const void *data, int32_t pitch, int32_t width,
    int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX, int32_t cropY, uint32_t scale,
    int32_t rotation, ZetAllocator *unused, ZetAllocator *allocator);

// From a frame: its payload, format and size, pitch |width|, rotated by the
// frame's rotation (plus the extra one); the default allocator is passed on as
// the ignored one, the given one serves everything else.
struct ZetVideoFrame;
ZetYuv420Image *ZetYuv420ImageConstructFromVideoFrame(ZetYuv420Image *image, const struct ZetVideoFrame *frame,
                                                      ZetAllocator *allocator);
ZetYuv420Image *ZetYuv420ImageConstructFromVideoFrameCropped(ZetYuv420Image *image, const struct ZetVideoFrame *frame,
                                                             int32_t cropWidth, int32_t cropHeight, int32_t cropX,
                                                             int32_t cropY, uint32_t scale, int32_t extraRotation,
                                                             ZetAllocator *allocator);
// Fitted to the target size (0: the frame's): a centred window chosen so that
// the scale is 100, 75, 50 or 25 per cent, then cut to the target size.
ZetYuv420Image *ZetYuv420ImageConstructFromVideoFrameFitted(ZetYuv420Image *image, const struct ZetVideoFrame *frame,
                                                            uint32_t targetWidth, uint32_t targetHeight,
                                                            int32_t extraRotation, ZetAllocator *allocator);
