// The frame interpolator: pool sizing, the choice of a pool image nobody else
// holds, and the midpoint picture. Runs under the decoder lock only.
#include "h264/ZetH264FrameInterpolator.h"

#include <cstring>

#include "h264/ZetH264Dsp.h"

namespace {

// Makes a third picture halfway between two successive output pictures. A push first makes the
// pool match the picture size, then, if the time since the kept previous picture is in range,
// averages both into a pool image nobody else holds, and last keeps the new picture as the
// previous one. The result waits as the current entry until it is taken, which lends out the
// pool's planes. Take a pending picture before the next push, since there is room for just one.
constexpr uint32_t kTicksPerMs = 90;
constexpr uint32_t kShortestGapMs = 26;
constexpr uint32_t kLongestGapMs = 39;

bool NewEntryImage(ZetH264FrameInterpolator *fi, ZetH264FrameInterpolatorEntry *entry) {
    memset(&entry->info, 0, sizeof entry->info);
    entry->inUse = ZetYuv420ImageConstruct(&entry->image, fi->width, fi->height, fi->allocator, fi->allocator) !=
                   nullptr;
    return entry->inUse != 0;
}

void DropPool(ZetH264FrameInterpolator *fi) {
    for (uint32_t k = 0; k < fi->entryCount; ++k)
        if (fi->entries[k].inUse) {
            ZetYuv420ImageDestruct(&fi->entries[k].image);
            fi->entries[k].inUse = 0;
        }
    fi->entryCount = 0;
    fi->pending = 0;
}

// Four images of the picture's size; false when they cannot all be built
// (the pool is then empty and its size unknown).
bool SetSize(ZetH264FrameInterpolator *fi, uint32_t width, uint32_t height) {
    // An empty pool counts as the wrong size, so a push after a failed build tries again.
    if (fi->entryCount != 0 && fi->width == width && fi->height == height)
        return true;
    DropPool(fi);
    // A previous picture of the old size cannot be averaged with one of the new size.
    ZetH264FrameInterpolatorForgetPrevious(fi);
    fi->width = width;
    fi->height = height;
    fi->current = 0;
    // The count rises only after an image is built, so DropPool sees just the finished ones.
    for (uint32_t k = 0; k < ZET_H264_FI_START_ENTRIES; ++k, ++fi->entryCount)
        if (!NewEntryImage(fi, &fi->entries[k])) {
            DropPool(fi);
            fi->width = fi->height = 0;
            return false;
        }
    return true;
}

// A pool entry whose image nobody else holds, a new one, or the oldest one
// given private planes; null when none can be had.
ZetH264FrameInterpolatorEntry *FreeEntry(ZetH264FrameInterpolator *fi) {
    for (uint32_t k = 0; k < fi->entryCount; ++k)
        if (ZetYuv420ImageIsWritable(&fi->entries[k].image)) {
            fi->current = k;
            return &fi->entries[k];
        }
    if (fi->entryCount < ZET_H264_FI_MAX_ENTRIES) {
        ZetH264FrameInterpolatorEntry *entry = &fi->entries[fi->entryCount];
        if (NewEntryImage(fi, entry)) {
            fi->current = fi->entryCount++;
            return entry;
        }
    }
    uint32_t oldest = 0;
    for (uint32_t k = 1; k < fi->entryCount; ++k)
        if (fi->entries[k].info.timestamp < fi->entries[oldest].info.timestamp)
            oldest = k;
    // A receiver still holding the oldest image keeps its planes; nothing is copied because the
    // average overwrites the picture.
    if (fi->entryCount == 0 || !ZetYuv420ImageMakeWritableNoCopy(&fi->entries[oldest].image))
        return nullptr;
    fi->current = oldest;
    return &fi->entries[oldest];
}

} // namespace

ZetH264FrameInterpolator *ZetH264FrameInterpolatorConstruct(ZetH264FrameInterpolator *fi, ZetAllocator *allocator) {
    memset(fi, 0, sizeof *fi);
    fi->allocator = allocator;
    const size_t bytes = ZET_H264_FI_MAX_ENTRIES * sizeof(ZetH264FrameInterpolatorEntry);
    fi->entries = (ZetH264FrameInterpolatorEntry *)ZetAllocatorAllocate(allocator, bytes);
    if (fi->entries == nullptr)
        return nullptr;
    memset((void *)fi->entries, 0, bytes);
    ZetYuv420ImageConstructDefault(&fi->prevFrame, allocator);
    ZetH264DecodedImageInfoConstructDefault(&fi->prevInfo);
    return fi;
}

void ZetH264FrameInterpolatorDestruct(ZetH264FrameInterpolator *fi) {
    if (fi->entries == nullptr)
        return;
    DropPool(fi);
    ZetAllocatorDeallocate(fi->allocator, fi->entries, ZET_H264_FI_MAX_ENTRIES * sizeof(ZetH264FrameInterpolatorEntry));
    fi->entries = nullptr;
    ZetYuv420ImageDestruct(&fi->prevFrame);
    fi->hasPrevious = 0;
}

uint32_t ZetH264FrameInterpolatorPush(ZetH264FrameInterpolator *fi, const ZetYuv420Image *image,
                                      const ZetH264DecodedImageInfo *info) {
    if (!SetSize(fi, ZetYuv420ImageGetWidth(image), ZetYuv420ImageGetHeight(image)))
        return ZET_H264_STATUS_GENERAL_ERROR;
    // Unsigned subtraction survives a wrap of the 32-bit clock: from 0xFFFFFF00 to 0x00000B00 it
    // gives 3072 ticks, or 34 ms. A timestamp that steps slightly backwards gives a huge gap and
    // so no midpoint.
    const uint32_t difference = info->timestamp - fi->prevInfo.timestamp;
    const uint32_t gapMs = difference / kTicksPerMs;
    // Whole milliseconds are compared, so gaps of 2340 to 3599 ticks pass.
    if (fi->hasPrevious && gapMs >= kShortestGapMs && gapMs <= kLongestGapMs) {
        ZetH264FrameInterpolatorEntry *entry = FreeEntry(fi);
        // Leaving here keeps the older previous picture, so the next gap is measured from it.
        if (entry == nullptr)
            return ZET_H264_STATUS_GENERAL_ERROR;
        ZetH264DecoderRoutineTable.AveragePictures(&fi->prevFrame, image, &entry->image);
        // The QPs are the later picture's: the nearer one in quality of the two.
        entry->info = *info;
        entry->info.interpolated = 1;
        entry->info.concealed = 0;
        // An odd gap rounds up: 1000 and 4003 differ by 3003, giving 1000 + 1502 = 2502.
        entry->info.timestamp = fi->prevInfo.timestamp + (difference + 1) / 2;
        fi->pending = 1;
    }
    // Must follow the averaging, which still needs the old previous picture.
    ZetYuv420ImageAssign(&fi->prevFrame, image);
    fi->prevInfo = *info;
    fi->hasPrevious = 1;
    return ZET_H264_STATUS_OK;
}

uint32_t ZetH264FrameInterpolatorGetPending(const ZetH264FrameInterpolator *fi) { return fi->pending; }

uint32_t ZetH264FrameInterpolatorTakeInterpolated(ZetH264FrameInterpolator *fi, ZetYuv420Image *image,
                                                  ZetH264DecodedImageInfo *info) {
    if (fi->pending == 0)
        return ZET_H264_STATUS_NO_IMAGE;
    // While the receiver shares these planes the entry is not writable, so FreeEntry passes over
    // it.
    ZetYuv420ImageAssign(image, &fi->entries[fi->current].image);
    *info = fi->entries[fi->current].info;
    --fi->pending;
    return ZET_H264_STATUS_OK;
}

void ZetH264FrameInterpolatorForgetPrevious(ZetH264FrameInterpolator *fi) {
    if (fi->hasPrevious) {
        ZetYuv420ImageDestruct(&fi->prevFrame);
        // An empty image keeps prevFrame valid for the next assignment or destruction.
        ZetYuv420ImageConstructDefault(&fi->prevFrame, fi->allocator);
    }
    fi->hasPrevious = 0;
}
