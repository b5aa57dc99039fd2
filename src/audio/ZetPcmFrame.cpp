// PCM frames over ZetDataBuffer. Sizes are worked out in 64 bits, so no count
// of samples can wrap into a short block.
#include "audio/ZetPcmFrame.h"

namespace {

// Keeps a frame's format and sample count in step with the reference-counted block behind it. The
// constructors set a format without samples or share another frame's block; SetSamples fills a new
// block from raw memory, and SetDataBuffer shares a given one. The getters test numSamples before
// they hand out the block, so Empty clears the two together, on destruction and before SetSamples
// builds anew. The bits per sample must be set before SetSamples, which sizes the block from them.
void Empty(ZetPcmFrame *frame) {
    ZetDataBufferDestruct(&frame->samples);
    frame->numSamples = 0;
}

} // namespace

ZetPcmFrame *ZetPcmFrameConstruct(ZetPcmFrame *frame, uint32_t bitsPerSample, uint32_t sampleRate,
                                  uint32_t numChannels, ZetAllocator *allocator) {
    frame->bitsPerSample = bitsPerSample;
    frame->numSamples = 0;
    frame->sampleRate = sampleRate;
    frame->numChannels = numChannels;
    ZetDataBufferConstruct(&frame->samples, nullptr, 0, allocator);
    frame->allocator = allocator;
    return frame;
}

ZetPcmFrame *ZetPcmFrameConstructDefault(ZetPcmFrame *frame, ZetAllocator *allocator) {
    return ZetPcmFrameConstruct(frame, 0, 0, 0, allocator);
}

ZetPcmFrame *ZetPcmFrameConstructCopy(ZetPcmFrame *frame, const ZetPcmFrame *source) {
    frame->bitsPerSample = source->bitsPerSample;
    frame->numSamples = source->numSamples;
    frame->sampleRate = source->sampleRate;
    frame->numChannels = source->numChannels;
    ZetDataBufferConstructCopy(&frame->samples, &source->samples);
    frame->allocator = source->allocator;
    return frame;
}

void ZetPcmFrameDestruct(ZetPcmFrame *frame) {
    Empty(frame);
}

// Unlike the copy constructor, this leaves the frame's allocator alone, so a later SetSamples
// still allocates from the frame's own. The frame must already be constructed, as its present
// buffer is assigned over.
ZetPcmFrame *ZetPcmFrameAssign(ZetPcmFrame *frame, const ZetPcmFrame *source) {
    frame->bitsPerSample = source->bitsPerSample;
    frame->sampleRate = source->sampleRate;
    frame->numChannels = source->numChannels;
    frame->numSamples = source->numSamples;
    ZetDataBufferAssign(&frame->samples, &source->samples);
    return frame;
}

ZetBool ZetPcmFrameEqual(const ZetPcmFrame *frame, const ZetPcmFrame *other) {
    return frame->bitsPerSample == other->bitsPerSample && frame->sampleRate == other->sampleRate &&
           frame->numChannels == other->numChannels && frame->numSamples == other->numSamples &&
           ZetDataBufferEqual(&frame->samples, &other->samples);
}

ZetBool ZetPcmFrameLess(const ZetPcmFrame *frame, const ZetPcmFrame *other) {
    // The first field that differs decides: 16 bits at 8000 Hz sorts before 16 bits at 16000 Hz,
    // whatever the channels or samples. The bytes count only when all four fields match.
    const uint32_t a[] = {frame->bitsPerSample, frame->sampleRate, frame->numChannels, frame->numSamples};
    const uint32_t b[] = {other->bitsPerSample, other->sampleRate, other->numChannels, other->numSamples};
    for (unsigned i = 0; i < 4; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? ZET_TRUE : ZET_FALSE;
    return ZetDataBufferLess(&frame->samples, &other->samples);
}

ZetBool ZetPcmFrameMakeUnique(ZetPcmFrame *frame) {
    return ZetDataBufferMakeUnique(&frame->samples);
}

ZetBool ZetPcmFrameIsUnique(const ZetPcmFrame *frame) {
    return ZetDataBufferIsUnique(&frame->samples);
}

// The count is recorded as given, so the caller must pass one that fits the block.
ZetBool ZetPcmFrameSetDataBuffer(ZetPcmFrame *frame, uint32_t numSamples, const ZetDataBuffer *buffer) {
    ZetDataBufferAssign(&frame->samples, buffer);
    frame->numSamples = numSamples;
    return ZET_TRUE;
}

ZetBool ZetPcmFrameSetSamples(ZetPcmFrame *frame, uint32_t numSamples, const void *samples) {
    // The old block is let go first, so samples must not depend on it, and each failure below
    // leaves the frame empty rather than with its former samples.
    Empty(frame);
    // With 16 bits, 160 samples give 2560 bits and a block of 320 bytes. A default frame has 0
    // bits per sample, so any count above 0 fails below until the format is set.
    const uint64_t bits = (uint64_t)numSamples * frame->bitsPerSample;
    // Less than a byte of samples: nothing to hold, so nothing is recorded.
    if (bits < 8)
        return numSamples == 0 ? ZET_TRUE : ZET_FALSE;
    const uint64_t bytes = bits / 8;
    if (bytes > ZET_DATA_BUFFER_MAX_CAPACITY ||
        ZetDataBufferConstruct(&frame->samples, samples, (ZetSizeT)bytes, frame->allocator) == nullptr)
        return ZET_FALSE;
    frame->numSamples = numSamples;
    return ZET_TRUE;
}

int16_t *ZetPcmFrameGetSamples(const ZetPcmFrame *frame) {
    return frame->numSamples == 0 ? nullptr : reinterpret_cast<int16_t *>(frame->samples.data);
}

ZetDataBuffer *ZetPcmFrameGetDataBuffer(ZetPcmFrame *frame) {
    return frame->numSamples == 0 ? nullptr : &frame->samples;
}

uint32_t ZetPcmFrameGetNumSamples(const ZetPcmFrame *frame) { return frame->numSamples; }
uint32_t ZetPcmFrameGetNumChannels(const ZetPcmFrame *frame) { return frame->numChannels; }
uint32_t ZetPcmFrameGetSampleRate(const ZetPcmFrame *frame) { return frame->sampleRate; }
uint32_t ZetPcmFrameGetBitsPerSample(const ZetPcmFrame *frame) { return frame->bitsPerSample; }
// These setters change only the description: the block and numSamples stay, so nothing is
// converted or resized.
void ZetPcmFrameSetNumChannels(ZetPcmFrame *frame, uint32_t numChannels) { frame->numChannels = numChannels; }
void ZetPcmFrameSetSampleRate(ZetPcmFrame *frame, uint32_t sampleRate) { frame->sampleRate = sampleRate; }
void ZetPcmFrameSetBitsPerSample(ZetPcmFrame *frame, uint32_t bitsPerSample) { frame->bitsPerSample = bitsPerSample; }
