// YUV 4:2:0 images: three planes Y, U, V. Copying an image shares its plane
// buffers and copies no pixels; a writer calls a MakeWritable operation first.
// The chroma planes hold ceil(width/2) x ceil(height/2) samples and show
// floor(width/2) x floor(height/2) of them.
#pragma once

#include "video/ZetVideoPlane.h"

typedef struct ZetYuv420Image {
    ZetVideoPlane y; // first: the image's width and height are the Y buffer's
    ZetVideoPlane u;
    ZetVideoPlane v;
} ZetYuv420Image;

// Constructors fill the caller's image and return it, or null on failure
// (planes already built are released). The first allocator argument is
// accepted for callers that pass one; the last one is used.
ZetYuv420Image *ZetYuv420ImageConstructDefault(ZetYuv420Image *image, ZetAllocator *allocator);
// Luma rounded up to multiples of 64, chroma to multiples of 32, no border.
ZetYuv420Image *ZetYuv420ImageConstruct(ZetYuv420Image *image, uint32_t width, uint32_t height,
                                        ZetAllocator *unused, ZetAllocator *allocator);
// The given borders, no rounding (the decoder's reference pictures).
ZetYuv420Image *ZetYuv420ImageConstructWithBorders(ZetYuv420Image *image, uint32_t width, uint32_t height,
                                                   uint32_t lumaBorder, uint32_t chromaBorder, ZetAllocator *unused,
                                                   ZetAllocator *allocator);
// Both share the planes.
ZetYuv420Image *ZetYuv420ImageConstructFromVideoPlanes(ZetYuv420Image *image, const ZetVideoPlane *y,
                                                       const ZetVideoPlane *u, const ZetVideoPlane *v);
ZetYuv420Image *ZetYuv420ImageConstructCopy(ZetYuv420Image *image, const ZetYuv420Image *source);
ZetYuv420Image *ZetYuv420ImageAssign(ZetYuv420Image *image, const ZetYuv420Image *source);
void ZetYuv420ImageDestruct(ZetYuv420Image *image);

uint32_t ZetYuv420ImageGetWidth(const ZetYuv420Image *image);
uint32_t ZetYuv420ImageGetHeight(const ZetYuv420Image *image);
uint32_t ZetYuv420ImageGetYStride(const ZetYuv420Image *image);
uint32_t ZetYuv420ImageGetUStride(const ZetYuv420Image *image);
uint32_t ZetYuv420ImageGetVStride(const ZetYuv420Image *image);
uint8_t *ZetYuv420ImageGetYData(const ZetYuv420Image *image);
uint8_t *ZetYuv420ImageGetUData(const ZetYuv420Image *image);
uint8_t *ZetYuv420ImageGetVData(const ZetYuv420Image *image);
ZetVideoPlane *ZetYuv420ImageGetYPlane(ZetYuv420Image *image);
ZetVideoPlane *ZetYuv420ImageGetUPlane(ZetYuv420Image *image);
ZetVideoPlane *ZetYuv420ImageGetVPlane(ZetYuv420Image *image);
const ZetVideoPlane *ZetYuv420ImageGetYPlaneConst(const ZetYuv420Image *image);
const ZetVideoPlane *ZetYuv420ImageGetUPlaneConst(const ZetYuv420Image *image);
const ZetVideoPlane *ZetYuv420ImageGetVPlaneConst(const ZetYuv420Image *image);

ZetBool ZetYuv420ImageIsWritable(const ZetYuv420Image *image);
// Y, U, V in turn; false at the first plane that fails (earlier planes stay private).
ZetBool ZetYuv420ImageMakeWritable(ZetYuv420Image *image);
ZetBool ZetYuv420ImageMakeWritableNoCopy(ZetYuv420Image *image);
// Crops to width x height at (x, y), both rounded down to even; x or y below 0
// centres that direction. False when the window does not fit or a size is
// negative. Only for images nobody else holds: the planes' sizes are shared.
ZetBool ZetYuv420ImageCrop(ZetYuv420Image *image, int32_t width, int32_t height, int32_t x, int32_t y);
// Upside down in place, through the kernel table.
void ZetYuv420ImageFlipVertical(ZetYuv420Image *image);
