// The temporal noise filter and image sharpening. The stored pictures of a
// filter are written only after a MakeWritable call, so they never share the
// caller's planes (nor, after a copy of the filter, each other's).
#include "video/ZetVideoTemporalFilter.h"

#include <cstddef>
#include <cstdlib>

#include "video/ZetVideoCommon.h"
#include "video/ZetVideoConvert.h"
#include "video/ZetVideoKernelTable.h"

namespace {

// Forgets the history: the next picture only fills it again.
void Restart(ZetVideoTemporalFilter *filter) {
    // Each plane is torn down and rebuilt empty, which drops its hold on the stored samples while
    // leaving a valid plane that the next fill can assign over.
    for (ZetYuv420Image &picture : filter->pictures) {
        ZetVideoPlane *planes[3] = {&picture.y, &picture.u, &picture.v};
        for (ZetVideoPlane *plane : planes) {
            // The allocator is read before the destruct, since it is reached through the buffer
            // the plane is about to give up. A plane without a buffer gets the default allocator.
            ZetAllocator *allocator =
                plane->buffer != nullptr ? plane->buffer->allocator : ZetVideoCommonGetDefaultAllocator();
            ZetVideoPlaneDestruct(plane);
            ZetVideoPlaneConstructDefault(plane, allocator);
        }
    }
    // A negative index sends the next Apply down its filling path, so the emptied pictures are not
    // compared with anything.
    filter->historyIndex = -1;
}

// Blocks of 16 x 16 from the top-left; a partial block at the right or bottom is left alone.
void ZetVideoTemporalFilterProcessLuma(ZetVideoTemporalFilter *filter, uint8_t *current, int32_t currentPitch,
                                       const uint8_t *previous,
                 int32_t previousPitch, uint32_t width, uint32_t height) {
    // Only whole blocks count: a luma plane of 1920 x 1080 gives 120 across and 67 down, and its
    // last 8 rows stay as they are. A side shorter than 16 gives no blocks.
    const uint32_t across = width / 16, down = height / 16;
    for (uint32_t by = 0; by < down; ++by) {
        for (uint32_t bx = 0; bx < across; ++bx) {
            // Blocks run from top to bottom in place, so the first row of a block is computed from
            // the already filtered last row of the block above, while its last row sees the
            // unfiltered block below. The two flags stop the block routine from reading outside
            // the whole blocks. All blocks share the filter's rows as scratch, so one filter
            // cannot serve two pictures at the same time.
            ZetVideoTemporalFilterBlock(filter->rows, current + (ptrdiff_t)16 * by * currentPitch + 16 * bx,
                                        currentPitch, previous + (ptrdiff_t)16 * by * previousPitch + 16 * bx,
                                        previousPitch, filter->changedSampleLimit, filter->blockThreshold,
                                        filter->looseSampleThreshold, filter->strictSampleThreshold,
                                        filter->differenceSumLimit, by == 0, by == down - 1);
        }
    }
}

// Pitches are not compared; two pictures of one size may be laid out differently.
bool SameSize(const ZetYuv420Image *a, const ZetYuv420Image *b) {
    return ZetYuv420ImageGetWidth(a) == ZetYuv420ImageGetWidth(b) &&
           ZetYuv420ImageGetHeight(a) == ZetYuv420ImageGetHeight(b);
}

} // namespace

// A failure leaves nothing constructed: if the second picture fails, the first is destructed
// before null is returned.
ZetVideoTemporalFilter *ZetVideoTemporalFilterConstruct(ZetVideoTemporalFilter *filter, ZetAllocator *allocator) {
    filter->historyIndex = -1;
    if (ZetYuv420ImageConstructDefault(&filter->pictures[0], allocator) == nullptr)
        return nullptr;
    if (ZetYuv420ImageConstructDefault(&filter->pictures[1], allocator) == nullptr) {
        ZetYuv420ImageDestruct(&filter->pictures[0]);
        return nullptr;
    }
    // With these defaults a block is left alone when at most 4 samples changed and the absolute
    // differences sum to at most 1024, a mean of 4 per sample.
    filter->changedSampleLimit = 4;
    filter->blockThreshold = 256;
    filter->looseSampleThreshold = 10;
    filter->strictSampleThreshold = 2;
    filter->differenceSumLimit = 1024;
    return filter;
}

// The rows scratch is not carried over, because each block writes a row there before reading it
// back.
ZetVideoTemporalFilter *ZetVideoTemporalFilterConstructCopy(ZetVideoTemporalFilter *filter,
                                                            const ZetVideoTemporalFilter *source) {
    if (ZetYuv420ImageConstructCopy(&filter->pictures[0], &source->pictures[0]) == nullptr)
        return nullptr;
    if (ZetYuv420ImageConstructCopy(&filter->pictures[1], &source->pictures[1]) == nullptr) {
        ZetYuv420ImageDestruct(&filter->pictures[0]);
        return nullptr;
    }
    filter->historyIndex = source->historyIndex;
    filter->changedSampleLimit = source->changedSampleLimit;
    filter->blockThreshold = source->blockThreshold;
    filter->looseSampleThreshold = source->looseSampleThreshold;
    filter->strictSampleThreshold = source->strictSampleThreshold;
    filter->differenceSumLimit = source->differenceSumLimit;
    return filter;
}

ZetVideoTemporalFilter *ZetVideoTemporalFilterAssign(ZetVideoTemporalFilter *filter,
                                                     const ZetVideoTemporalFilter *source) {
    if (filter != source) {
        ZetYuv420ImageAssign(&filter->pictures[0], &source->pictures[0]);
        ZetYuv420ImageAssign(&filter->pictures[1], &source->pictures[1]);
        filter->historyIndex = source->historyIndex;
    }
    return filter;
}

void ZetVideoTemporalFilterDestruct(ZetVideoTemporalFilter *filter) {
    ZetYuv420ImageDestruct(&filter->pictures[0]);
    ZetYuv420ImageDestruct(&filter->pictures[1]);
    filter->historyIndex = -1;
}

// The first picture, or one of a new size, passes through unchanged and seeds the history. Later
// ones have their luma filtered in place and the result is stored, so each picture is compared
// with the filtered form of the one before. Chroma is stored but not altered. The result is true
// on every path, even when the history is lost.
ZetBool ZetVideoTemporalFilterApply(ZetVideoTemporalFilter *filter, ZetYuv420Image *image) {
    const uint32_t width = ZetYuv420ImageGetWidth(image), height = ZetYuv420ImageGetHeight(image);
    // The sign test comes first because the index is then used on the array.
    if (filter->historyIndex >= 0 && SameSize(&filter->pictures[filter->historyIndex], image)) {
        const ZetYuv420Image *previous = &filter->pictures[filter->historyIndex];
        // The previous picture is read with its own pitch: the image's may differ.
        ZetVideoTemporalFilterProcessLuma(filter, ZetYuv420ImageGetYData(image),
                                          (int32_t)ZetYuv420ImageGetYStride(image),
                    ZetYuv420ImageGetYData(previous), (int32_t)ZetYuv420ImageGetYStride(previous), width, height);
        // The two slots alternate: the second picture reads slot 0 and is stored in slot 1, the
        // third reads slot 1 and is stored in slot 0.
        filter->historyIndex ^= 1;
        ZetYuv420Image *stored = &filter->pictures[filter->historyIndex];
        // A copy of the filter shares the stored pictures until one writes.
        if (!ZetYuv420ImageMakeWritableNoCopy(stored)) {
            Restart(filter);
            return ZET_TRUE;
        }
        // The copy replaces the slot's old picture, which is why its planes could be made writable
        // without keeping their contents.
        ZetVideoCopyI420Planes(ZetYuv420ImageGetYData(image), (int32_t)ZetYuv420ImageGetYStride(image),
                               ZetYuv420ImageGetUData(image), (int32_t)ZetYuv420ImageGetUStride(image),
                               ZetYuv420ImageGetVData(image), (int32_t)ZetYuv420ImageGetVStride(image),
                               ZetYuv420ImageGetYData(stored), (int32_t)ZetYuv420ImageGetYStride(stored),
                               ZetYuv420ImageGetUData(stored), (int32_t)ZetYuv420ImageGetUStride(stored),
                               ZetYuv420ImageGetVData(stored), (int32_t)ZetYuv420ImageGetVStride(stored),
                               (int32_t)width, (int32_t)height);
        return ZET_TRUE;
    }
    // Both slots take the image so that both have its size. Only slot 0 is read next, so it alone
    // needs its samples preserved when made private.
    ZetYuv420ImageAssign(&filter->pictures[0], image);
    ZetYuv420ImageAssign(&filter->pictures[1], image);
    filter->historyIndex = 0;
    // Without memory for private copies the history would share the caller's
    // planes; it restarts with the next picture instead.
    if (!ZetYuv420ImageMakeWritable(&filter->pictures[0]) || !ZetYuv420ImageMakeWritableNoCopy(&filter->pictures[1]))
        Restart(filter);
    return ZET_TRUE;
}

// The previous picture only decides whether the block is filtered; its samples are not blended in.
// Filtering is vertical, within the current picture. False means the block was left untouched.
ZetBool ZetVideoTemporalFilterBlock(uint8_t *rows, uint8_t *current, int32_t currentPitch, const uint8_t *previous,
                                    int32_t previousPitch, uint8_t changedSampleLimit, uint16_t blockThreshold,
                                    uint8_t looseSampleThreshold, uint8_t strictSampleThreshold,
                                    uint32_t differenceSumLimit, ZetBool top, ZetBool bottom) {
    const uint32_t sumDifference =
        ZetVideoBlockSumDifference16x16(current, currentPitch, previous, previousPitch, 16, 16);
    // A block that differs much overall is judged by the strict threshold: with the defaults, a
    // sample difference of 5 counts as changed there (above 2) but not in a quieter block (not
    // above 10).
    const int32_t threshold = sumDifference > blockThreshold ? strictSampleThreshold : looseSampleThreshold;
    uint32_t sad = 0, changed = 0;
    for (int32_t r = 0; r < 16; ++r) {
        for (int32_t x = 0; x < 16; ++x) {
            const int32_t d = std::abs((int32_t)current[(ptrdiff_t)r * currentPitch + x] -
                                       (int32_t)previous[(ptrdiff_t)r * previousPitch + x]);
            sad += (uint32_t)d;
            changed += d > threshold ? 1u : 0u;
        }
    }
    // Either limit alone triggers filtering: with the defaults, five samples that differ by 11 are
    // enough, though their sum is only 55.
    if (changed <= changedSampleLimit && sad <= differenceSumLimit)
        return ZET_FALSE;
    // Each row is written back before the next is computed: the row above is
    // the filtered one. Rows of even picture row index are replaced by the
    // mean of their neighbours; the block's rows start at an even index.
    for (int32_t r = 0; r < 16; ++r) {
        uint8_t *row = current + (ptrdiff_t)r * currentPitch, *out = rows + 16 * r;
        for (int32_t x = 0; x < 16; ++x) {
            // The top row has no row above and takes the still unfiltered row 1; the bottom row is
            // kept. Otherwise even rows round the mean, so 10 and 13 give 12, and odd rows weigh 1
            // 6 1: 12, 20, 40 give (12 + 120 + 40 + 4) >> 3 = 22.
            if (r == 0 && top)
                out[x] = row[currentPitch + x];
            else if (r == 15 && bottom)
                out[x] = row[x];
            else if (r % 2 == 0)
                out[x] = (uint8_t)((row[x - currentPitch] + row[x + currentPitch] + 1) >> 1);
            else
                out[x] = (uint8_t)((row[x - currentPitch] + 6 * row[x] + row[x + currentPitch] + 4) >> 3);
        }
        for (int32_t x = 0; x < 16; ++x)
            row[x] = out[x];
    }
    return ZET_TRUE;
}

// Only luma is sharpened; chroma is passed on as private copies. A larger destination is accepted,
// and the kernel is given the source's width and height.
int32_t ZetYuv420ImageSharpen(const ZetYuv420Image *source, ZetVideoPlane *scratch, ZetYuv420Image *destination,
                              int32_t level, ZetAllocator *allocator) {
    if (level == 0)
        return ZET_VIDEO_SHARPEN_LEVEL_ZERO;
    if (level < 0 || level > 6)
        return ZET_VIDEO_SHARPEN_LEVEL_INVALID;
    const uint32_t width = ZetYuv420ImageGetWidth(source), height = ZetYuv420ImageGetHeight(source);
    if (ZetYuv420ImageGetWidth(destination) < width || ZetYuv420ImageGetHeight(destination) < height)
        return ZET_VIDEO_SHARPEN_DESTINATION_SMALL;
    if (allocator == nullptr)
        allocator = ZetVideoCommonGetDefaultAllocator();
    // The chroma first, so that a failure leaves the destination as it was.
    ZetVideoPlane u, v;
    ZetVideoPlaneConstructCopy(&u, &source->u);
    ZetVideoPlaneConstructCopy(&v, &source->v);
    // Needed on every exit once both chroma copies exist; the earlier returns hold nothing.
    const auto release = [&] {
        ZetVideoPlaneDestruct(&u);
        ZetVideoPlaneDestruct(&v);
    };
    if (!ZetVideoPlaneMakeWritable(&u) || !ZetVideoPlaneMakeWritable(&v)) {
        release();
        return ZET_VIDEO_SHARPEN_NO_MEMORY;
    }
    // A scratch plane smaller than the picture would be written past its end;
    // such a plane is not used.
    uint8_t *work = nullptr;
    int32_t workPitch = 0;
    // The cast widens before multiplying, so the product is not formed in 32 bits where size_t is
    // wider. An empty picture allocates nothing.
    const size_t workSize = (size_t)width * height;
    bool owned = false;
    if (scratch != nullptr && ZetVideoPlaneGetWidth(scratch) >= width && ZetVideoPlaneGetHeight(scratch) >= height) {
        work = ZetVideoPlaneGetData(scratch);
        workPitch = (int32_t)ZetVideoPlaneGetPitch(scratch);
    } else if (workSize > 0) {
        work = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, workSize));
        workPitch = (int32_t)width;
        owned = true;
        if (work == nullptr) {
            release();
            return ZET_VIDEO_SHARPEN_NO_MEMORY;
        }
    }
    // Levels 1 to 6 reach the kernel as 5 down to 0; the range check above keeps the value from
    // going negative.
    ZetVideoKernelTable.SharpenPlane(ZetYuv420ImageGetYData(source), (int32_t)ZetYuv420ImageGetYStride(source),
                                     (int32_t)width, (int32_t)height, work, workPitch,
                                     ZetYuv420ImageGetYData(destination),
                                     (int32_t)ZetYuv420ImageGetYStride(destination), 6 - level);
    // A caller's scratch plane stays the caller's; only a buffer allocated here is returned, with
    // the size it was requested with.
    if (owned)
        ZetAllocatorDeallocate(allocator, work, workSize);
    // The destination takes its own hold on the chroma before release drops the local one.
    ZetVideoPlaneAssign(&destination->u, &u);
    ZetVideoPlaneAssign(&destination->v, &v);
    release();
    return ZET_VIDEO_SHARPEN_OK;
}
