// Pictures of the codec: construction of both kinds, bookkeeping resets,
// geometry from outside storage, crop, writability and border padding.
#include "h264/ZetH264Picture.h"

#include <cstdlib>
#include <cstring>

#include "video/ZetVideoPlane.h"

namespace {

// Caches the image's plane pointers and strides in the picture. Both chroma planes share one
// stride, taken from U, so V must have the same one. Has to run again whenever the image may have
// changed its storage.
void ReadImageGeometry(ZetH264Picture *picture) {
    ZetYuv420Image *image = &picture->image;
    picture->luma = ZetYuv420ImageGetYData(image);
    picture->cb = ZetYuv420ImageGetUData(image);
    picture->cr = ZetYuv420ImageGetVData(image);
    picture->lumaStride = (int32_t)ZetYuv420ImageGetYStride(image);
    picture->chromaStride = (int32_t)ZetYuv420ImageGetUStride(image);
}

} // namespace

// Zeroes the record first, so whatever it held before is lost, not freed. The image owns the
// sample planes; the half-sample buffers and the tile states belong to the picture itself.
ZetH264Picture *ZetH264PictureConstruct(ZetH264Picture *picture, uint32_t width, uint32_t height,
                                        ZetBool withHalfSamplePlanes, ZetBool padded, ZetAllocator *allocator) {
    memset(picture, 0, sizeof(*picture));
    picture->width = width;
    picture->height = height;
    picture->reference = withHalfSamplePlanes ? 1 : 0;
    picture->outputFlag = 1;
    const uint32_t lumaBorder = padded ? ZET_H264_LUMA_BORDER : 0, chromaBorder = padded ? ZET_H264_CHROMA_BORDER : 0;
    if (ZetYuv420ImageConstructWithBorders(&picture->image, width, height, lumaBorder, chromaBorder, nullptr,
                                           allocator) == nullptr)
        return nullptr;
    ReadImageGeometry(picture);
    // Borrowed from the image, which releases this storage in ZetH264PictureDestruct.
    picture->lumaBuffer = ZetVideoPlaneGetBufferData(&picture->image.y);
    picture->cbBuffer = ZetVideoPlaneGetBufferData(&picture->image.u);
    picture->crBuffer = ZetVideoPlaneGetBufferData(&picture->image.v);
    if (withHalfSamplePlanes) {
        // The half-sample planes use the image's luma stride and, when padded, the same border.
        // For a height of 720 that is 784 rows, with the first visible sample 32 rows and 32
        // samples in.
        const size_t rows = padded ? (size_t)height + 2 * ZET_H264_LUMA_BORDER : height;
        const size_t origin = padded ? (size_t)ZET_H264_LUMA_BORDER * (size_t)picture->lumaStride + ZET_H264_LUMA_BORDER
                                     : 0;
        picture->halfBufferBytes = rows * (size_t)picture->lumaStride;
        for (int k = 0; k < 3; ++k) {
            picture->halfBuffers[k] = (uint8_t *)ZetAllocatorAllocate(allocator, picture->halfBufferBytes);
            if (picture->halfBuffers[k] == nullptr) {
                // The allocator is otherwise stored only on success, but the destructor needs it
                // here to return the buffers already taken. Those not reached yet are null from
                // the memset and get skipped.
                picture->allocator = allocator;
                ZetH264PictureDestruct(picture);
                return nullptr;
            }
            picture->half[k] = picture->halfBuffers[k] + origin;
        }
        if (padded) {
            // Room for tiles of 64 x 16 samples over the planes with their borders.
            picture->halfTileBytes = ((size_t)picture->lumaStride / 64 + 1) * (rows / 16 + 1);
            picture->halfTiles = (uint8_t *)ZetAllocatorAllocate(allocator, picture->halfTileBytes);
            if (picture->halfTiles == nullptr) {
                picture->allocator = allocator;
                ZetH264PictureDestruct(picture);
                return nullptr;
            }
        }
    }
    picture->allocator = allocator;
    return picture;
}

// Sets the allocator, the wide mark and the byte sizes before the first allocation, so that the
// destructor can undo a half-built picture at any point. The 8-bit image stays zeroed and unused.
ZetH264Picture *ZetH264PictureConstructPadded(ZetH264Picture *picture, uint32_t width, uint32_t height,
                                              ZetBool fourLumaBuffers, ZetAllocator *allocator) {
    memset(picture, 0, sizeof(*picture));
    picture->allocator = allocator;
    picture->wide = 1;
    picture->outputFlag = 1;
    picture->width = width;
    picture->height = height;
    picture->lumaStride = (int32_t)width + 2 * ZET_H264_LUMA_BORDER;
    picture->chromaStride = (int32_t)(width / 2) + 2 * ZET_H264_CHROMA_BORDER;
    // Strides count samples, hence the factor for 16-bit storage. For 176 x 144 the luma stride is
    // 240 and a buffer takes 240 x 208 x 2 = 99840 bytes; chroma takes 120 x 104 x 2 = 24960.
    picture->wideLumaBytes = (size_t)picture->lumaStride * (height + 2 * ZET_H264_LUMA_BORDER) * sizeof(int16_t);
    picture->wideChromaBytes =
        (size_t)picture->chromaStride * (height / 2 + 2 * ZET_H264_CHROMA_BORDER) * sizeof(int16_t);
    const int lumaCount = fourLumaBuffers ? 4 : 1;
    // Offsets in samples, not bytes, as they are added to int16_t pointers: 32 x 240 + 32 = 7712
    // for a width of 176.
    const ptrdiff_t lumaOrigin = (ptrdiff_t)ZET_H264_LUMA_BORDER * picture->lumaStride + ZET_H264_LUMA_BORDER;
    const ptrdiff_t chromaOrigin = (ptrdiff_t)ZET_H264_CHROMA_BORDER * picture->chromaStride + ZET_H264_CHROMA_BORDER;
    for (int k = 0; k < 6; ++k) {
        // Slots 0 to 3 are luma, 4 and 5 chroma. With one luma buffer, slots 1 to 3 stay null, and
        // chroma keeps its fixed place.
        if (k >= lumaCount && k < 4)
            continue;
        const size_t bytes = k < 4 ? picture->wideLumaBytes : picture->wideChromaBytes;
        picture->wideBuffers[k] = (int16_t *)ZetAllocatorAllocate(allocator, bytes);
        if (picture->wideBuffers[k] == nullptr) {
            ZetH264PictureDestruct(picture);
            return nullptr;
        }
        memset(picture->wideBuffers[k], 0, bytes);
    }
    for (int k = 0; k < lumaCount; ++k)
        picture->wideLuma[k] = picture->wideBuffers[k] + lumaOrigin;
    picture->wideCb = picture->wideBuffers[4] + chromaOrigin;
    picture->wideCr = picture->wideBuffers[5] + chromaOrigin;
    return picture;
}

// The wide mark decides which set of buffers is released. Each is returned with the byte count
// stored at construction, so those sizes must not change in between.
void ZetH264PictureDestruct(ZetH264Picture *picture) {
    if (picture == nullptr)
        return;
    if (picture->wide) {
        for (int k = 0; k < 6; ++k) {
            if (picture->wideBuffers[k] != nullptr)
                ZetAllocatorDeallocate(picture->allocator, picture->wideBuffers[k],
                                       k < 4 ? picture->wideLumaBytes : picture->wideChromaBytes);
            // Nulled so that a second call finds nothing to free here.
            picture->wideBuffers[k] = nullptr;
        }
        return;
    }
    ZetYuv420ImageDestruct(&picture->image);
    for (uint8_t *&buffer : picture->halfBuffers) {
        if (buffer != nullptr)
            ZetAllocatorDeallocate(picture->allocator, buffer, picture->halfBufferBytes);
        buffer = nullptr;
    }
    if (picture->halfTiles != nullptr)
        ZetAllocatorDeallocate(picture->allocator, picture->halfTiles, picture->halfTileBytes);
    picture->halfTiles = nullptr;
}

// Strides equal the plain widths, without borders, which is the layout
// ZetH264PictureSetPlanesContiguous expects. Not for a picture that owns buffers: the memset would
// drop their pointers without freeing them.
void ZetH264PictureInitHeader(ZetH264Picture *picture, uint32_t width, uint32_t height) {
    memset(picture, 0, sizeof(*picture));
    picture->width = width;
    picture->height = height;
    picture->lumaStride = (int32_t)width;
    picture->chromaStride = (int32_t)(width / 2);
    picture->outputFlag = 1;
}

void ZetH264PictureUnmark(ZetH264Picture *picture) {
    picture->inUse = 0;
    picture->longTerm = 0;
    picture->usedForReference = 0;
    picture->baseUsedForReference = 0;
    picture->nonExisting = 0;
    picture->base = nullptr;
    picture->halfValid = 0;
    picture->outputFlag = 1;
}

// Shares the source's samples instead of copying them, so the source's storage must outlive this
// use. The destination's own image, buffers and half-sample planes are left as they were.
void ZetH264PictureCopyGeometry(ZetH264Picture *destination, const ZetH264Picture *source) {
    destination->luma = source->luma;
    destination->cb = source->cb;
    destination->cr = source->cr;
    destination->width = source->width;
    destination->height = source->height;
    destination->lumaStride = source->lumaStride;
    destination->chromaStride = source->chromaStride;
}

// Points at the image's planes without taking over the image, whose storage must stay alive
// meanwhile.
void ZetH264PictureSetFromImage(ZetH264Picture *picture, const ZetYuv420Image *image) {
    picture->luma = ZetYuv420ImageGetYData(image);
    picture->cb = ZetYuv420ImageGetUData(image);
    picture->cr = ZetYuv420ImageGetVData(image);
    picture->width = ZetYuv420ImageGetWidth(image);
    picture->height = ZetYuv420ImageGetHeight(image);
    picture->lumaStride = (int32_t)ZetYuv420ImageGetYStride(image);
    picture->chromaStride = (int32_t)ZetYuv420ImageGetUStride(image);
}

void ZetH264PictureSetPlanePointers(ZetH264Picture *picture, uint8_t *luma, uint8_t *cb, uint8_t *cr) {
    picture->luma = luma;
    picture->cb = cb;
    picture->cr = cr;
}

// Width and height must be set before, and both must be even for the quarter to match a chroma
// plane. For 176 x 144, Cb starts at 25344 and Cr at 31680.
void ZetH264PictureSetPlanesContiguous(ZetH264Picture *picture, uint8_t *buffer) {
    const size_t lumaSamples = (size_t)picture->width * picture->height;
    ZetH264PictureSetPlanePointers(picture, buffer, buffer + lumaSamples, buffer + lumaSamples + lumaSamples / 4);
}

void ZetH264PictureCopyFromImage(ZetH264Picture *picture, const ZetYuv420Image *image) {
    if (ZetYuv420ImageGetWidth(image) != picture->width || ZetYuv420ImageGetHeight(image) != picture->height)
        return;
    const struct {
        const uint8_t *src;
        uint32_t srcStride;
        uint8_t *dst;
        int32_t dstStride;
        uint32_t width, height;
    } planes[3] = {
        {ZetYuv420ImageGetYData(image), ZetYuv420ImageGetYStride(image), picture->luma, picture->lumaStride,
         picture->width, picture->height},
        {ZetYuv420ImageGetUData(image), ZetYuv420ImageGetUStride(image), picture->cb, picture->chromaStride,
         picture->width / 2, picture->height / 2},
        {ZetYuv420ImageGetVData(image), ZetYuv420ImageGetVStride(image), picture->cr, picture->chromaStride,
         picture->width / 2, picture->height / 2},
    };
    // Goes row by row because the two strides may differ; border samples are not written.
    for (const auto &p : planes)
        for (uint32_t i = 0; i < p.height; ++i)
            memcpy(p.dst + (ptrdiff_t)i * p.dstStride, p.src + (size_t)i * p.srcStride, p.width);
}

void ZetH264PictureSetCrop(ZetH264Picture *picture, uint32_t top, uint32_t bottom, uint32_t left, uint32_t right) {
    // A window outside the picture would point the image at other memory.
    if (2 * ((uint64_t)left + right) > picture->width || 2 * ((uint64_t)top + bottom) > picture->height)
        return;
    ZetYuv420Image *image = &picture->image;
    // Starts again from the uncropped planes, so a new window replaces the earlier one instead of
    // cutting further into it.
    image->y.origin = picture->luma;
    image->u.origin = picture->cb;
    image->v.origin = picture->cr;
    // Offsets are in chroma samples, so luma moves by twice as much. A 1920 x 1088 picture with
    // bottom 4 shows 1080 luma and 540 chroma rows.
    ZetVideoPlaneCrop(&image->y, picture->width - 2 * (left + right), picture->height - 2 * (top + bottom),
                      (int32_t)(2 * left), (int32_t)(2 * top));
    const uint32_t chromaWidth = picture->width / 2 - left - right, chromaHeight = picture->height / 2 - top - bottom;
    ZetVideoPlaneCrop(&image->u, chromaWidth, chromaHeight, (int32_t)left, (int32_t)top);
    ZetVideoPlaneCrop(&image->v, chromaWidth, chromaHeight, (int32_t)left, (int32_t)top);
}

ZetBool ZetH264PictureIsWritable(const ZetH264Picture *picture) { return ZetYuv420ImageIsWritable(&picture->image); }

// The image may have moved to other storage, so pointers copied from this picture earlier, as by
// ZetH264PictureCopyGeometry, must be taken again.
ZetBool ZetH264PictureMakeWritable(ZetH264Picture *picture) {
    const ZetBool ok = ZetYuv420ImageMakeWritableNoCopy(&picture->image);
    ReadImageGeometry(picture);
    return ok;
}

ZetBool ZetH264PictureMakeWritableCopy(ZetH264Picture *picture) {
    const ZetBool ok = ZetYuv420ImageMakeWritable(&picture->image);
    ReadImageGeometry(picture);
    return ok;
}

// Compares luma over out's size, so a and b must be at least that large. Samples are widened to
// int before subtracting: 10 and 200 give 190, and the result fits a byte.
void ZetH264PictureAbsDiff(const ZetH264Picture *a, const ZetH264Picture *b, ZetH264Picture *out) {
    for (uint32_t i = 0; i < out->height; ++i)
        for (uint32_t j = 0; j < out->width; ++j)
            out->luma[(ptrdiff_t)i * out->lumaStride + j] = (uint8_t)std::abs(
                a->luma[(ptrdiff_t)i * a->lumaStride + j] - b->luma[(ptrdiff_t)i * b->lumaStride + j]);
}

// Width and height must be at least 1, since the last column and row are read. The storage must
// already hold the border around origin.
void ZetH264PadPlane(uint8_t *origin, int32_t stride, uint32_t width, uint32_t height, ZetBool padTop,
                     ZetBool padBottom, uint32_t border) {
    for (uint32_t i = 0; i < height; ++i) {
        uint8_t *row = origin + (ptrdiff_t)i * stride;
        memset(row - border, row[0], border);
        memset(row + width, row[width - 1], border);
    }
    // Both start at the left border, and the sides were filled first, so copying whole rows also
    // fills the corners. One copy spans a full stride, which must therefore cover the width plus
    // both borders, such as 176 + 64 = 240.
    uint8_t *first = origin - border;
    uint8_t *last = origin + (ptrdiff_t)(height - 1) * stride - border;
    for (uint32_t k = 1; k <= border; ++k) {
        if (padTop)
            memcpy(first - (ptrdiff_t)k * stride, first, (size_t)stride);
        if (padBottom)
            memcpy(last + (ptrdiff_t)k * stride, last, (size_t)stride);
    }
}

// For 8-bit planes that have the full borders around them. Call it once the samples are final, as
// later changes do not reach the border; the half-sample planes are not touched.
void ZetH264PicturePadBorders(ZetH264Picture *picture) {
    ZetH264PadPlane(picture->luma, picture->lumaStride, picture->width, picture->height, ZET_TRUE, ZET_TRUE,
                    ZET_H264_LUMA_BORDER);
    for (uint8_t *chroma : {picture->cb, picture->cr})
        ZetH264PadPlane(chroma, picture->chromaStride, picture->width / 2, picture->height / 2, ZET_TRUE, ZET_TRUE,
                        ZET_H264_CHROMA_BORDER);
}
