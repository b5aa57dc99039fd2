// The decoder's frame interpolator: it keeps the previous output picture and,
// when two output pictures lie 26 to 39 ms apart, makes the picture halfway
// between them by averaging, in a pool of at most 10 images. Pool images that
// a receiver still holds are never written: the pool grows instead.
#pragma once

#include "h264/ZetH264Decoder.h"

enum {
    ZET_H264_FI_MAX_ENTRIES = 10,
    ZET_H264_FI_START_ENTRIES = 4,
};

typedef struct ZetH264FrameInterpolatorEntry {
    ZetH264DecodedImageInfo info;
    ZetYuv420Image image;
    uint8_t inUse; // the image was constructed
} ZetH264FrameInterpolatorEntry;

typedef struct ZetH264FrameInterpolator {
    uint32_t entryCount;
    ZetH264FrameInterpolatorEntry *entries; // room for ZET_H264_FI_MAX_ENTRIES
    uint32_t current;                       // the latest interpolated picture
    ZetH264DecodedImageInfo prevInfo;
    ZetYuv420Image prevFrame; // shares the decoder's planes
    uint8_t hasPrevious;
    uint32_t width;
    uint32_t height;
    uint32_t pending; // made and not yet taken: 0 or 1
    ZetAllocator *allocator;
} ZetH264FrameInterpolator;

// Null when the pool storage cannot be allocated.
ZetH264FrameInterpolator *ZetH264FrameInterpolatorConstruct(ZetH264FrameInterpolator *fi, ZetAllocator *allocator);
void ZetH264FrameInterpolatorDestruct(ZetH264FrameInterpolator *fi);

// The next output picture: 0, or 2 when no pool image can be had (nothing
// pending then, the previous picture kept).
uint32_t ZetH264FrameInterpolatorPush(ZetH264FrameInterpolator *fi, const ZetYuv420Image *image,
                                      const ZetH264DecodedImageInfo *info);
uint32_t ZetH264FrameInterpolatorGetPending(const ZetH264FrameInterpolator *fi);
// The pending picture, sharing the pool's planes: 0, or 56 when none is pending.
uint32_t ZetH264FrameInterpolatorTakeInterpolated(ZetH264FrameInterpolator *fi, ZetYuv420Image *image,
                                                  ZetH264DecodedImageInfo *info);
// Forgets the previous picture (its planes are released).
void ZetH264FrameInterpolatorForgetPrevious(ZetH264FrameInterpolator *fi);
