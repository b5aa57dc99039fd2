// Reconstructed pictures of the codec: an 8-bit YUV 4:2:0 image (optionally
// with 32/16-sample borders for motion compensation and three half-sample
// planes for motion estimation) or a 16-bit residual picture, plus the
// bookkeeping of reference handling. The image's planes may be shared with
// output images held elsewhere: check writability before reusing a picture.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"
#include "video/ZetYuv420Image.h"

enum {
    ZET_H264_LUMA_BORDER = 32,
    ZET_H264_CHROMA_BORDER = 16,
};

typedef struct ZetH264Picture {
    ZetAllocator *allocator;
    ZetYuv420Image image; // 8-bit kind
    uint8_t *lumaBuffer;  // plane storage, border included
    uint8_t *halfBuffers[3];
    // One state byte per tile of the half-sample planes where a user builds
    // them on first read (padded pictures); halfTileBytes of them.
    uint8_t *halfTiles;
    uint8_t *cbBuffer;
    uint8_t *crBuffer;
    int16_t *wideBuffers[6]; // 16-bit kind: four luma, then Cb and Cr
    uint8_t *luma;           // first visible sample
    uint8_t *half[3];        // horizontal, vertical, centre
    int16_t *wideLuma[4];
    uint8_t *cb;
    uint8_t *cr;
    int16_t *wideCb;
    int16_t *wideCr;
    uint32_t width;
    uint32_t height;
    int32_t lumaStride; // samples of the picture's kind
    int32_t chromaStride;
    uint32_t frameNum;
    uint32_t longTermFrameIdx;
    uint8_t reference; // nal_ref_idc != 0; at construction: half-sample planes built
    uint8_t wide;      // 16-bit kind
    uint8_t halfValid; // 1: planes built whole; 2: tiles built on first read (halfTiles)
    uint8_t inUse;
    uint8_t longTerm;
    uint8_t usedForReference;
    uint8_t baseUsedForReference;
    uint8_t nonExisting; // made by frame-number gap filling
    uint32_t temporalType;
    struct ZetH264Picture *base; // holds this picture's base representation
    struct ZetH264Picture *smaller;
    struct ZetH264Picture *larger;
    uint8_t smallerValid;
    uint8_t outputFlag;
    // Internal: bytes of each half-sample buffer, of each 16-bit luma and chroma buffer.
    size_t halfBufferBytes;
    size_t halfTileBytes;
    size_t wideLumaBytes;
    size_t wideChromaBytes;
} ZetH264Picture;

// 8-bit kind; padded gives borders of 32 luma and 16 chroma samples. Null on
// any allocation failure (nothing kept).
ZetH264Picture *ZetH264PictureConstruct(ZetH264Picture *picture, uint32_t width, uint32_t height,
                                        ZetBool withHalfSamplePlanes, ZetBool padded, ZetAllocator *allocator);
// 16-bit kind: strides width + 64 and width / 2 + 32, one or four luma buffers.
ZetH264Picture *ZetH264PictureConstructPadded(ZetH264Picture *picture, uint32_t width, uint32_t height,
                                              ZetBool fourLumaBuffers, ZetAllocator *allocator);
// Null is ignored.
void ZetH264PictureDestruct(ZetH264Picture *picture);
// A record without buffers.
void ZetH264PictureInitHeader(ZetH264Picture *picture, uint32_t width, uint32_t height);
// Back to free: reference flags, base link and half-sample validity cleared,
// output flag 1; samples, frame number and temporal type kept.
void ZetH264PictureUnmark(ZetH264Picture *picture);
void ZetH264PictureCopyGeometry(ZetH264Picture *destination, const ZetH264Picture *source);
void ZetH264PictureSetFromImage(ZetH264Picture *picture, const ZetYuv420Image *image);
void ZetH264PictureSetPlanePointers(ZetH264Picture *picture, uint8_t *luma, uint8_t *cb, uint8_t *cr);
// Luma at the start, Cb after width x height samples, Cr a quarter of that later.
void ZetH264PictureSetPlanesContiguous(ZetH264Picture *picture, uint8_t *buffer);
// Copies the planes when the image has the picture's size; else nothing.
void ZetH264PictureCopyFromImage(ZetH264Picture *picture, const ZetYuv420Image *image);
// The image shows the window cut by top, bottom, left, right chroma samples;
// a window that does not fit leaves the image as it is.
void ZetH264PictureSetCrop(ZetH264Picture *picture, uint32_t top, uint32_t bottom, uint32_t left, uint32_t right);
ZetBool ZetH264PictureIsWritable(const ZetH264Picture *picture);
// Private planes without (MakeWritable) or with (MakeWritableCopy) their samples.
ZetBool ZetH264PictureMakeWritable(ZetH264Picture *picture);
ZetBool ZetH264PictureMakeWritableCopy(ZetH264Picture *picture);
// out = |a - b| on out's luma samples.
void ZetH264PictureAbsDiff(const ZetH264Picture *a, const ZetH264Picture *b, ZetH264Picture *out);
// Replicates the edge samples into `border` samples left and right, then,
// when asked, the first and last rows (border included) into `border` rows.
void ZetH264PadPlane(uint8_t *origin, int32_t stride, uint32_t width, uint32_t height, ZetBool padTop,
                     ZetBool padBottom, uint32_t border);
void ZetH264PicturePadBorders(ZetH264Picture *picture);
