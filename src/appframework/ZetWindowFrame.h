// One entry of a window's frame queue: an image sharing the planes of the
// frame it came from, its capture time and pixel aspect, and whether a caller
// waits for it to be drawn or it is to be discarded undrawn.
#pragma once

#include "Os/ZetDeque.h"
#include "video/ZetYuv420Image.h"

typedef struct ZetWindowFrame {
    ZetYuv420Image image;
    int64_t timestamp; // ns
    uint32_t aspectNumerator;
    uint32_t aspectDenominator;
    uint8_t wait;
    uint8_t dropped;
} ZetWindowFrame;

// Null when the image cannot be shared.
ZetWindowFrame *ZetWindowFrameConstruct(ZetWindowFrame *frame, const ZetYuv420Image *image, int64_t timestamp,
                                        uint32_t aspectNumerator, uint32_t aspectDenominator, uint8_t wait);
// An empty (0 x 0) image at time 0, aspect 1 / 1.
ZetWindowFrame *ZetWindowFrameConstructDefault(ZetWindowFrame *frame, ZetAllocator *allocator);
ZetWindowFrame *ZetWindowFrameConstructCopy(ZetWindowFrame *frame, const ZetWindowFrame *source);
ZetWindowFrame *ZetWindowFrameAssign(ZetWindowFrame *frame, const ZetWindowFrame *source);
void ZetWindowFrameDestruct(ZetWindowFrame *frame);
ZetBool ZetWindowFrameEqual(const ZetWindowFrame *a, const ZetWindowFrame *b); // identity
ZetBool ZetWindowFrameLess(const ZetWindowFrame *a, const ZetWindowFrame *b);  // address order

int64_t ZetWindowFrameGetTimestamp(const ZetWindowFrame *frame);
void ZetWindowFrameGetAspect(const ZetWindowFrame *frame, uint32_t *numerator, uint32_t *denominator);
ZetBool ZetWindowFrameIsDropped(const ZetWindowFrame *frame);
void ZetWindowFrameSetDropped(ZetWindowFrame *frame, ZetBool dropped);

ZET_ELEMENT_RECORD(ZetWindowFrame);
ZET_DECLARE_DEQUE(ZetWindowFrame);
