// Scaling of I420 pictures: three planes at once, with the exact 2:1, 4:1 and
// 4:3 reductions where the sizes allow. Every width and height must be below
// 8192 (the 16-phase positions are 32-bit); larger sizes are refused.
#pragma once

#include "Os/ZetAllocator.h"
#include "video/ZetYuv420Image.h"

#define ZET_VIDEO_SCALE_ARGS_                                                                                          \
    const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU, int32_t srcPitchU, const uint8_t *srcV,              \
        int32_t srcPitchV, int32_t srcWidth, int32_t srcHeight, uint8_t *dstY, int32_t dstPitchY, uint8_t *dstU,      \
        int32_t dstPitchU, uint8_t *dstV, int32_t dstPitchV, int32_t dstWidth, int32_t dstHeight,                     \
        ZetAllocator *allocator
// Exact reductions, else bilinear with 8-bit fractions. Writes nothing when
// its scratch memory cannot be had or a size is 0 or too large.
void ZetVideoScaleI420Planes(ZET_VIDEO_SCALE_ARGS_);
// The same, reporting false where ZetVideoScaleI420Planes writes nothing.
ZetBool ZetVideoScaleI420PlanesChecked(ZET_VIDEO_SCALE_ARGS_);
// Blurred 2:1, exact 4:1 and 4:3, else bicubic luma and bilinear chroma in
// two passes. False for a zero, odd or too large size or without scratch memory.
ZetBool ZetVideoScaleI420PlanesFiltered(ZET_VIDEO_SCALE_ARGS_);
#undef ZET_VIDEO_SCALE_ARGS_

// A new target-sized image scaled from the source planes; null when the image
// or scratch memory cannot be had or a size is refused.
ZetYuv420Image *ZetYuv420ImageConstructScaledFromPlanes(ZetYuv420Image *image, uint32_t width, uint32_t height,
                                                        const uint8_t *y, int32_t pitchY, const uint8_t *u,
                                                        int32_t pitchU, const uint8_t *v, int32_t pitchV,
                                                        uint32_t srcWidth, uint32_t srcHeight, ZetAllocator *unused,
                                                        ZetAllocator *allocator);
// ZetVideoScaleI420PlanesFiltered from the whole source into the whole
// destination, or between two rectangles (chroma windows at x / 2, y / 2).
// A rectangle outside its image is refused (false).
ZetBool ZetYuv420ImageScale(const ZetYuv420Image *source, ZetYuv420Image *destination, ZetAllocator *allocator);
ZetBool ZetYuv420ImageScaleRect(const ZetYuv420Image *source, int32_t srcX, int32_t srcY, int32_t srcWidth,
                                int32_t srcHeight, ZetYuv420Image *destination, int32_t dstX, int32_t dstY,
                                int32_t dstWidth, int32_t dstHeight, ZetAllocator *allocator);
