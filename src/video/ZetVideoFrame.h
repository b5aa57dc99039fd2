// Video frames: a media-frame head that carries either a ZetYuv420Image
// (format "*420", the frame owns an image record sharing the caller's planes)
// or a buffer in another pixel format, referenced or copied. Copying a frame
// never copies pixels.
#pragma once

#include "Os/ZetString.h"
#include "Rtp/ZetMediaPayload.h"
#include "video/ZetYuv420Image.h"

typedef struct ZetVideoFrame {
    ZetMediaFrameBase head;
    int32_t width;
    int32_t height; // raw buffers: negative for rows stored bottom-up
    uint32_t aspectNumerator;
    uint32_t aspectDenominator;
    int64_t captureTime;   // ns, monotonic clock
    int64_t wallClockTime; // ns since 1970
    uint32_t rotation;     // degrees clockwise to apply when turned into an image
    uint8_t flag;
    uint8_t interpolated;
    uint32_t quality;
    ZetString name;
    uintptr_t userWord;
} ZetVideoFrame;

// All null on failure, with nothing kept.
ZetVideoFrame *ZetVideoFrameConstruct(ZetVideoFrame *frame, const ZetYuv420Image *image, uint32_t aspectNumerator,
                                      uint32_t aspectDenominator, int64_t captureTime, int64_t wallClockTime,
                                      ZetAllocator *allocator);
ZetVideoFrame *ZetVideoFrameConstructDefault(ZetVideoFrame *frame, ZetAllocator *allocator);
// References the caller's buffer, which must outlive the frame.
ZetVideoFrame *ZetVideoFrameConstructFromBuffer(ZetVideoFrame *frame, const void *data, uint32_t size,
                                                const ZetMediaFormat *format, int32_t width, int32_t height,
                                                uint32_t aspectNumerator, uint32_t aspectDenominator,
                                                int64_t captureTime, int64_t wallClockTime, ZetAllocator *allocator);
// Copies the buffer (a size of 0 fails).
ZetVideoFrame *ZetVideoFrameConstructFromBufferCopy(ZetVideoFrame *frame, const void *data, uint32_t size,
                                                    const ZetMediaFormat *format, int32_t width, int32_t height,
                                                    uint32_t aspectNumerator, uint32_t aspectDenominator,
                                                    int64_t captureTime, int64_t wallClockTime,
                                                    ZetAllocator *allocator);
ZetVideoFrame *ZetVideoFrameConstructCopy(ZetVideoFrame *frame, const ZetVideoFrame *source);
ZetVideoFrame *ZetVideoFrameAssign(ZetVideoFrame *frame, const ZetVideoFrame *source);
void ZetVideoFrameDestruct(ZetVideoFrame *frame);
// The ZetYuv420Image for "*420", else the buffer's bytes.
void *ZetVideoFrameGetPayload(const ZetVideoFrame *frame);
