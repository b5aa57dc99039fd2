// YUV 4:2:0 images over three shared planes.
#include "video/ZetYuv420Image.h"

#include "video/ZetVideoKernelTable.h"

namespace {

// Builds Y, U and V in turn (plane index 0, 1, 2); on failure the planes
// built so far are released in reverse order.
template <typename Build> ZetYuv420Image *BuildPlanes(ZetYuv420Image *image, Build build) {
    // The array fixes the build order, so the index given to the callback tells luma (0) from
    // chroma (1 and 2).
    ZetVideoPlane *planes[] = {&image->y, &image->u, &image->v};
    for (int i = 0; i < 3; ++i) {
        if (build(planes[i], i) == nullptr) {
            // The post-decrement skips the plane that failed and destroys only those before it. If
            // V (i = 2) fails, U and then Y are released; if Y fails, the loop body does not run.
            while (i-- > 0)
                ZetVideoPlaneDestruct(planes[i]);
            return nullptr;
        }
    }
    return image;
}

// Chroma holds ceil(w/2) x ceil(h/2) samples and shows floor(w/2) x floor(h/2).
ZetYuv420Image *ConstructPlanes(ZetYuv420Image *image, uint32_t width, uint32_t height, uint32_t lumaBorder,
                                uint32_t chromaBorder, uint32_t lumaAlignment, uint32_t chromaAlignment,
                                ZetAllocator *allocator) {
    // Rounds up without computing width + 1, which would wrap to 0 at the largest uint32_t. A 5 x
    // 3 image gets 3 x 2 chroma samples.
    const uint32_t chromaWidth = width / 2 + width % 2;
    const uint32_t chromaHeight = height / 2 + height % 2;
    if (BuildPlanes(image, [&](ZetVideoPlane *plane, int index) {
            return index == 0 ? ZetVideoPlaneConstruct(plane, width, height, 8, lumaBorder, lumaAlignment, nullptr,
                                                       allocator)
                              : ZetVideoPlaneConstruct(plane, chromaWidth, chromaHeight, 8, chromaBorder,
                                                       chromaAlignment, nullptr, allocator);
        }) == nullptr)
        return nullptr;
    // The buffers were built with the rounded-up size; this narrows only what the plane shows. For
    // a width of 5 the chroma plane keeps 3 samples per row and reports 2, which agrees with the
    // width / 2 that the crop and the conversion kernels work with.
    ZetVideoPlaneCrop(&image->u, width / 2, height / 2, 0, 0);
    ZetVideoPlaneCrop(&image->v, width / 2, height / 2, 0, 0);
    return image;
}

// x < 0 centres the window; otherwise it must end inside the image. Rounded down to even.
bool PlaceWindow(int64_t size, int64_t window, int32_t *position) {
    // The caller must already have checked that window <= size, since the centring branch does not
    // test it. The 64-bit operands keep position + window from overflowing. Rounding comes last
    // and can only move the window towards 0, so a window that fitted still fits: size 100 with
    // window 94 centres at 3 and ends up at 2.
    if (*position < 0)
        *position = (int32_t)((size - window) / 2);
    else if (*position + window > size)
        return false;
    *position &= ~1;
    return true;
}

} // namespace

ZetYuv420Image *ZetYuv420ImageConstructDefault(ZetYuv420Image *image, ZetAllocator *allocator) {
    return BuildPlanes(image, [&](ZetVideoPlane *plane, int) { return ZetVideoPlaneConstructDefault(plane, allocator); });
}

ZetYuv420Image *ZetYuv420ImageConstruct(ZetYuv420Image *image, uint32_t width, uint32_t height, ZetAllocator *,
                                        ZetAllocator *allocator) {
    // Zero borders with alignments of 64 and 32 keep the chroma rounding at half the luma
    // rounding. The unnamed allocator is ignored here as in the variant with borders.
    return ConstructPlanes(image, width, height, 0, 0, 64, 32, allocator);
}

ZetYuv420Image *ZetYuv420ImageConstructWithBorders(ZetYuv420Image *image, uint32_t width, uint32_t height,
                                                   uint32_t lumaBorder, uint32_t chromaBorder, ZetAllocator *,
                                                   ZetAllocator *allocator) {
    return ConstructPlanes(image, width, height, lumaBorder, chromaBorder, 0, 0, allocator);
}

ZetYuv420Image *ZetYuv420ImageConstructFromVideoPlanes(ZetYuv420Image *image, const ZetVideoPlane *y,
                                                       const ZetVideoPlane *u, const ZetVideoPlane *v) {
    // The results of the plane copies are not examined, so this constructor and the copy
    // constructor built on it return the image unconditionally.
    ZetVideoPlaneConstructCopy(&image->y, y);
    ZetVideoPlaneConstructCopy(&image->u, u);
    ZetVideoPlaneConstructCopy(&image->v, v);
    return image;
}

ZetYuv420Image *ZetYuv420ImageConstructCopy(ZetYuv420Image *image, const ZetYuv420Image *source) {
    return ZetYuv420ImageConstructFromVideoPlanes(image, &source->y, &source->u, &source->v);
}

ZetYuv420Image *ZetYuv420ImageAssign(ZetYuv420Image *image, const ZetYuv420Image *source) {
    ZetVideoPlaneAssign(&image->y, &source->y);
    ZetVideoPlaneAssign(&image->u, &source->u);
    ZetVideoPlaneAssign(&image->v, &source->v);
    return image;
}

void ZetYuv420ImageDestruct(ZetYuv420Image *image) {
    ZetVideoPlaneDestruct(&image->y);
    ZetVideoPlaneDestruct(&image->u);
    ZetVideoPlaneDestruct(&image->v);
}

uint32_t ZetYuv420ImageGetWidth(const ZetYuv420Image *image) { return ZetVideoPlaneGetWidth(&image->y); }
uint32_t ZetYuv420ImageGetHeight(const ZetYuv420Image *image) { return ZetVideoPlaneGetHeight(&image->y); }
uint32_t ZetYuv420ImageGetYStride(const ZetYuv420Image *image) { return ZetVideoPlaneGetPitch(&image->y); }
uint32_t ZetYuv420ImageGetUStride(const ZetYuv420Image *image) { return ZetVideoPlaneGetPitch(&image->u); }
uint32_t ZetYuv420ImageGetVStride(const ZetYuv420Image *image) { return ZetVideoPlaneGetPitch(&image->v); }
// A const image still hands out a writable pointer, and nothing here checks for sharing. Code that
// writes through it must have made the image writable before, or the samples of other images
// sharing the buffer change too.
uint8_t *ZetYuv420ImageGetYData(const ZetYuv420Image *image) { return image->y.origin; }
uint8_t *ZetYuv420ImageGetUData(const ZetYuv420Image *image) { return image->u.origin; }
uint8_t *ZetYuv420ImageGetVData(const ZetYuv420Image *image) { return image->v.origin; }
ZetVideoPlane *ZetYuv420ImageGetYPlane(ZetYuv420Image *image) { return &image->y; }
ZetVideoPlane *ZetYuv420ImageGetUPlane(ZetYuv420Image *image) { return &image->u; }
ZetVideoPlane *ZetYuv420ImageGetVPlane(ZetYuv420Image *image) { return &image->v; }
const ZetVideoPlane *ZetYuv420ImageGetYPlaneConst(const ZetYuv420Image *image) { return &image->y; }
const ZetVideoPlane *ZetYuv420ImageGetUPlaneConst(const ZetYuv420Image *image) { return &image->u; }
const ZetVideoPlane *ZetYuv420ImageGetVPlaneConst(const ZetYuv420Image *image) { return &image->v; }

ZetBool ZetYuv420ImageIsWritable(const ZetYuv420Image *image) {
    // One shared plane is enough to make the whole image count as not writable.
    return ZetVideoPlaneIsWritable(&image->y) && ZetVideoPlaneIsWritable(&image->u) &&
                   ZetVideoPlaneIsWritable(&image->v)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetYuv420ImageMakeWritable(ZetYuv420Image *image) {
    // The && chain stops at the first failure, so after a false result the image can be partly
    // private and partly shared. Treat it as not writable until a later call succeeds.
    return ZetVideoPlaneMakeWritable(&image->y) && ZetVideoPlaneMakeWritable(&image->u) &&
                   ZetVideoPlaneMakeWritable(&image->v)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetYuv420ImageMakeWritableNoCopy(ZetYuv420Image *image) {
    return ZetVideoPlaneMakeWritableNoCopy(&image->y) && ZetVideoPlaneMakeWritableNoCopy(&image->u) &&
                   ZetVideoPlaneMakeWritableNoCopy(&image->v)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetYuv420ImageCrop(ZetYuv420Image *image, int32_t width, int32_t height, int32_t x, int32_t y) {
    // A negative size would become a huge unsigned plane size; refuse it.
    if (width < 0 || height < 0)
        return ZET_FALSE;
    // The unsigned plane sizes are widened to signed 64 bits so that they compare correctly with
    // the signed window.
    const int64_t imageWidth = ZetYuv420ImageGetWidth(image);
    const int64_t imageHeight = ZetYuv420ImageGetHeight(image);
    if (imageWidth < width || imageHeight < height)
        return ZET_FALSE;
    // Both directions are settled before a plane is touched, so a refused window leaves all three
    // planes as they were.
    if (!PlaceWindow(imageWidth, width, &x) || !PlaceWindow(imageHeight, height, &y))
        return ZET_FALSE;
    ZetVideoPlaneCrop(&image->y, (uint32_t)width, (uint32_t)height, x, y);
    // x and y are even by now, so halving them is exact and chroma stays aligned with luma. A
    // centred 320 x 240 window in a 641 x 481 image lands at (160, 120), and its chroma window is
    // 160 x 120 at (80, 60).
    ZetVideoPlaneCrop(&image->u, (uint32_t)width / 2, (uint32_t)height / 2, x / 2, y / 2);
    ZetVideoPlaneCrop(&image->v, (uint32_t)width / 2, (uint32_t)height / 2, x / 2, y / 2);
    return ZET_TRUE;
}

void ZetYuv420ImageFlipVertical(ZetYuv420Image *image) {
    // The kernel gets each plane as both source and destination, and no MakeWritable call is made
    // here. The caller must own the buffers alone, otherwise images sharing them are turned over
    // as well.
    ZetVideoKernelTable.FlipI420(image->y.origin, (int32_t)ZetYuv420ImageGetYStride(image), image->u.origin,
                                 (int32_t)ZetYuv420ImageGetUStride(image), image->v.origin,
                                 (int32_t)ZetYuv420ImageGetVStride(image), (int32_t)ZetYuv420ImageGetWidth(image),
                                 (int32_t)ZetYuv420ImageGetHeight(image));
}
