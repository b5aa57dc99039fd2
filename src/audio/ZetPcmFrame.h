// PCM frames: interleaved signed 16-bit samples with their format, held in a
// shared reference-counted block. Copies and assignments share the block
// (never the samples); a writer calls ZetPcmFrameMakeUnique first. An empty
// frame (numSamples 0) holds no block. One thread uses a frame at a time;
// frames sharing a block may live on different threads.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetTypes.h"

typedef struct ZetPcmFrame {
    uint32_t bitsPerSample; // 16 everywhere in the engine
    uint32_t numSamples;    // all channels together; 0: no samples
    uint32_t sampleRate;    // per channel, Hz
    uint32_t numChannels;
    ZetDataBuffer samples;  // owned only while numSamples is not 0
    ZetAllocator *allocator;
} ZetPcmFrame;

// Empty frames of a format, or of format 0/0/0.
ZetPcmFrame *ZetPcmFrameConstruct(ZetPcmFrame *frame, uint32_t bitsPerSample, uint32_t sampleRate,
                                  uint32_t numChannels, ZetAllocator *allocator);
ZetPcmFrame *ZetPcmFrameConstructDefault(ZetPcmFrame *frame, ZetAllocator *allocator);
// Shares the source's block.
ZetPcmFrame *ZetPcmFrameConstructCopy(ZetPcmFrame *frame, const ZetPcmFrame *source);
void ZetPcmFrameDestruct(ZetPcmFrame *frame);
// Takes the source's format and shares its block, releasing the one held before.
ZetPcmFrame *ZetPcmFrameAssign(ZetPcmFrame *frame, const ZetPcmFrame *source);

// Same format, count and sample bytes; two empty frames of one format are equal.
ZetBool ZetPcmFrameEqual(const ZetPcmFrame *frame, const ZetPcmFrame *other);
// By bits, rate, channels, count, then the sample bytes.
ZetBool ZetPcmFrameLess(const ZetPcmFrame *frame, const ZetPcmFrame *other);

ZetBool ZetPcmFrameMakeUnique(ZetPcmFrame *frame);
ZetBool ZetPcmFrameIsUnique(const ZetPcmFrame *frame);
// Shares the buffer's block as the samples.
ZetBool ZetPcmFrameSetDataBuffer(ZetPcmFrame *frame, uint32_t numSamples, const ZetDataBuffer *buffer);
// Copies numSamples samples into a new block. A count whose bits make less
// than one byte leaves the frame empty (ZET_FALSE unless the count was 0), as
// does a block that cannot be had.
ZetBool ZetPcmFrameSetSamples(ZetPcmFrame *frame, uint32_t numSamples, const void *samples);
// Null while the frame is empty.
int16_t *ZetPcmFrameGetSamples(const ZetPcmFrame *frame);
ZetDataBuffer *ZetPcmFrameGetDataBuffer(ZetPcmFrame *frame);

uint32_t ZetPcmFrameGetNumSamples(const ZetPcmFrame *frame);
uint32_t ZetPcmFrameGetNumChannels(const ZetPcmFrame *frame);
uint32_t ZetPcmFrameGetSampleRate(const ZetPcmFrame *frame);
uint32_t ZetPcmFrameGetBitsPerSample(const ZetPcmFrame *frame);
void ZetPcmFrameSetNumChannels(ZetPcmFrame *frame, uint32_t numChannels);
void ZetPcmFrameSetSampleRate(ZetPcmFrame *frame, uint32_t sampleRate);
void ZetPcmFrameSetBitsPerSample(ZetPcmFrame *frame, uint32_t bitsPerSample);
