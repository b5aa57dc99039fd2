// Picture improvements of the capture and render paths: the temporal noise
// filter (luma compared with the previous picture in 16 x 16 blocks; only
// blocks that moved are filtered vertically) and luma sharpening. A filter is
// used by one capture path at a time; its stored pictures are private copies.
#pragma once

#include "video/ZetYuv420Image.h"

typedef struct ZetVideoTemporalFilter {
    int32_t historyIndex; // stored picture holding the previous picture (0, 1); -1: none
    ZetYuv420Image pictures[2];
    uint8_t changedSampleLimit;    // more changed samples than this: filtered
    uint16_t blockThreshold;       // sum difference choosing the per-sample threshold
    uint8_t looseSampleThreshold;  // per-sample threshold at or below it
    uint8_t strictSampleThreshold; // per-sample threshold above it
    uint32_t differenceSumLimit;   // a block with a larger SAD is filtered
    uint8_t rows[16 * 16];         // filtered rows of the block in work
} ZetVideoTemporalFilter;

// ZetYuv420ImageSharpen results.
enum ZetVideoSharpenResult {
    ZET_VIDEO_SHARPEN_OK = 0,
    ZET_VIDEO_SHARPEN_LEVEL_ZERO = 1,       // nothing done
    ZET_VIDEO_SHARPEN_LEVEL_INVALID = 2,    // above 6 (or below 0)
    ZET_VIDEO_SHARPEN_DESTINATION_SMALL = 3,
    ZET_VIDEO_SHARPEN_NO_MEMORY = 4,
};

// Null when a stored picture cannot be constructed.
ZetVideoTemporalFilter *ZetVideoTemporalFilterConstruct(ZetVideoTemporalFilter *filter, ZetAllocator *allocator);
// Shares the source's stored pictures; copies the history index and thresholds.
ZetVideoTemporalFilter *ZetVideoTemporalFilterConstructCopy(ZetVideoTemporalFilter *filter,
                                                            const ZetVideoTemporalFilter *source);
// The stored pictures and the history index.
ZetVideoTemporalFilter *ZetVideoTemporalFilterAssign(ZetVideoTemporalFilter *filter,
                                                     const ZetVideoTemporalFilter *source);
void ZetVideoTemporalFilterDestruct(ZetVideoTemporalFilter *filter);

// Filters the image's luma in place against the previous picture and keeps
// the result; the first picture (or the first of a new size) is only stored.
// Always true.
ZetBool ZetVideoTemporalFilterApply(ZetVideoTemporalFilter *filter, ZetYuv420Image *image);
// One 16 x 16 block of `current` (in place) against `previous`, rows through
// `rows`; top / bottom: the block's first / last row is the picture's.
// True when the block was filtered.
ZetBool ZetVideoTemporalFilterBlock(uint8_t *rows, uint8_t *current, int32_t currentPitch, const uint8_t *previous,
                                    int32_t previousPitch, uint8_t changedSampleLimit, uint16_t blockThreshold,
                                    uint8_t looseSampleThreshold, uint8_t strictSampleThreshold,
                                    uint32_t differenceSumLimit, ZetBool top, ZetBool bottom);
// |sum of a - sum of b| over width x height samples.
uint32_t ZetVideoBlockSumDifference16x16(const uint8_t *a, int32_t aPitch, const uint8_t *b, int32_t bPitch,
                                         int32_t width, int32_t height);

// Sharpens the source's luma into the destination at level 1..6 (6 strongest)
// and gives the destination private copies of the source's chroma. scratch:
// a plane of at least the source's size, or null to take one from allocator.
// A ZetVideoSharpenResult; on failure the destination is unchanged.
int32_t ZetYuv420ImageSharpen(const ZetYuv420Image *source, ZetVideoPlane *scratch, ZetYuv420Image *destination,
                              int32_t level, ZetAllocator *allocator);
