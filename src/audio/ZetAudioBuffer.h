// Adaptive audio buffer between a device thread and the engine: up to two
// seconds of 16-bit PCM in the buffer's own rate and channel count, fixed-size
// reads, writes converted to that format. In adaptive mode it measures arrival
// jitter and the noise floor, builds five fill thresholds from them and steers
// the fill by shortening or stretching blocks in speech pauses, dropping input
// while far too full and refusing reads while it refills. Every operation takes
// the buffer's lock; "now" is read only through ZetTimeGetCurrentMonotonicTime.
// The ring, the scratch buffers and the converter are sized at construction;
// only a write at a new input rate makes the converter allocate its cache.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetTypes.h"
#include "Os/ZetVector.h"
#include "audio/ZetAudioMediaFrame.h"
#include "audio/ZetAudioResampler.h"

// Statistics in nanoseconds of audio.
typedef struct ZetAudioBufferStats {
    ZetString name;
    uint64_t buffered;
    uint64_t lowest; // the five thresholds as last set
    uint64_t low;
    uint64_t high;
    uint64_t highest;
    uint64_t max;
    uint64_t total; // read so far
    uint64_t under; // asked for while charging
    uint64_t over;  // dropped while discharging
} ZetAudioBufferStats;

// Windowed extremes and averages of one quantity (signed values, ns windows).
typedef struct ZetAudioDelayTracker {
    ZetAllocator *allocator;
    int64_t window;
    int64_t windowStart; // ZET_AUDIO_UNSET before the first value
    int64_t max;
    int64_t previousMax;
    int64_t min;
    int64_t previousMin;
    int64_t average;
    int64_t outlierCount;
    int64_t outlierAverage;
} ZetAudioDelayTracker;

#define ZET_AUDIO_UNSET INT64_MAX

typedef struct ZetAudioBuffer {
    ZetMutex lock;
    ZetAllocator *allocator;
    uint32_t bufferedBytes;
    uint32_t lowestThreshold; // bytes
    uint32_t lowThreshold;
    uint32_t highThreshold;
    uint32_t highestThreshold;
    uint32_t maxThreshold;
    ZetBool charging;    // reads refused until refilled
    ZetBool discharging; // input dropped
    ZetBool adaptive;
    uint32_t lastSampleNumber;
    uint64_t lastFrameTime;   // capture time of the last frame
    uint64_t lastArrivalTime; // monotonic; 0: none yet
    uint64_t lastReadTime;    // monotonic; 0: none yet
    ZetString name;
    uint64_t currentDelay; // jitter estimate the thresholds were built from
    uint64_t minJitter;
    uint64_t maxJitter;
    uint64_t unusualDelay;
    int64_t noiseFloor; // dB
    uint64_t noiseMargin;
    uint32_t loudFrames;
    uint32_t samplesWritten;
    uint32_t samplesRead;
    ZetDataBuffer ring;
    uint8_t *ringBegin;
    uint32_t ringSize;
    uint8_t *readPosition;
    uint8_t *dataEnd; // valid data stops here before wrapping
    uint8_t *writePosition;
    uint32_t sampleRate;
    uint32_t bitsPerSample;
    uint32_t numChannels;
    uint32_t samplesPerMs;
    uint32_t bytesPerMs;
    ZetAudioResampler resampler;
    ZetDataBuffer channelScratch; // one second each
    ZetDataBuffer fadeScratch;
    ZetAudioBufferStats stats;
    ZetAudioDelayTracker energyTracker; // 10 s window
    ZetAudioDelayTracker jitterTracker; // 60 s window
    // Internal.
    uint32_t userValue;
    uint64_t statsBuffered; // stats.buffered as last updated, before GetStats adds the time since
} ZetAudioBuffer;

// Null (nothing left allocated, logged) when the rate x channels is below 1000,
// channels are not 1..8, or a part cannot be made.
ZetAudioBuffer *ZetAudioBufferConstruct(ZetAudioBuffer *buffer, uint32_t sampleRate, uint32_t bitsPerSample,
                                        uint32_t numChannels, ZetAllocator *allocator);
// The copy shares the ring block; the rest is copied.
ZetAudioBuffer *ZetAudioBufferConstructCopy(ZetAudioBuffer *buffer, ZetAudioBuffer *source);
ZetAudioBuffer *ZetAudioBufferAssign(ZetAudioBuffer *buffer, ZetAudioBuffer *source);
void ZetAudioBufferDestruct(ZetAudioBuffer *buffer);

ZetBool ZetAudioBufferSetName(ZetAudioBuffer *buffer, const char *name);
void ZetAudioBufferSetAdaptive(ZetAudioBuffer *buffer, ZetBool adaptive);
void ZetAudioBufferSetDelayLimits(ZetAudioBuffer *buffer, uint64_t minJitter, uint64_t maxJitter);
void ZetAudioBufferSetUserValue(ZetAudioBuffer *buffer, uint32_t value);
uint32_t ZetAudioBufferGetUserValue(ZetAudioBuffer *buffer);

// Writes numSamples interleaved samples (all channels) of any rate and channel
// count, shortened (skew < 0) or stretched (> 0) by skew percent; the samples
// may be crossfaded in place. ZET_FALSE when out of order, refused or no room;
// a skew beyond +-50 % or a rate the converter cannot take is refused (logged).
ZetBool ZetAudioBufferAddSamples(ZetAudioBuffer *buffer, int16_t *samples, uint32_t numSamples, uint32_t sampleRate,
                                 uint32_t numChannels, uint32_t sampleNumber, int32_t skewPercent, ZetBool fade);
// The adaptive entry for decoded "*PCM" frames: delay estimation, skew choice,
// write. A frame without its energy gets it computed and stored.
ZetBool ZetAudioBufferAddFrame(ZetAudioBuffer *buffer, ZetMediaFrame *frame);
// Reads numSamples samples of the buffer's format; ZET_FALSE (nothing consumed)
// while charging or short of data: the caller plays silence.
ZetBool ZetAudioBufferGetSamples(ZetAudioBuffer *buffer, int16_t *destination, uint32_t numSamples);
uint32_t ZetAudioBufferGetBufferedMs(ZetAudioBuffer *buffer);
uint32_t ZetAudioBufferGetMidThresholdMs(ZetAudioBuffer *buffer);
// buffered is the last update's value plus the whole milliseconds since the
// later of the last arrival and read; two calls at one time agree.
ZetAudioBufferStats *ZetAudioBufferGetStats(ZetAudioBuffer *buffer);

// output[i] = the saturated sum of inputs[j][i]; nothing when numInputs is 0.
void ZetAudioMixSamples(const int16_t *const *inputs, int16_t *output, uint32_t numSamples, uint32_t numInputs);

ZetAudioBufferStats *ZetAudioBufferStatsConstruct(ZetAudioBufferStats *stats, ZetAllocator *allocator);
ZetAudioBufferStats *ZetAudioBufferStatsConstructCopy(ZetAudioBufferStats *stats, const ZetAudioBufferStats *source);
ZetAudioBufferStats *ZetAudioBufferStatsAssign(ZetAudioBufferStats *stats, const ZetAudioBufferStats *source);
void ZetAudioBufferStatsDestruct(ZetAudioBufferStats *stats);
// Name, buffered, max, total, under and over; the other thresholds take no part.
ZetBool ZetAudioBufferStatsEqual(const ZetAudioBufferStats *a, const ZetAudioBufferStats *b);
// The same fields in order, the name first; for the statistics vector.
ZetBool ZetAudioBufferStatsLess(const ZetAudioBufferStats *a, const ZetAudioBufferStats *b);

ZET_ELEMENT_RECORD(ZetAudioBufferStats);
ZET_DECLARE_VECTOR(ZetAudioBufferStats);

ZetAudioDelayTracker *ZetAudioDelayTrackerConstruct(ZetAudioDelayTracker *tracker, int64_t window,
                                                    ZetAllocator *allocator);
ZetAudioDelayTracker *ZetAudioDelayTrackerConstructCopy(ZetAudioDelayTracker *tracker,
                                                        const ZetAudioDelayTracker *source);
ZetAudioDelayTracker *ZetAudioDelayTrackerAssign(ZetAudioDelayTracker *tracker, const ZetAudioDelayTracker *source);
void ZetAudioDelayTrackerDestruct(ZetAudioDelayTracker *tracker);
void ZetAudioDelayTrackerUpdate(ZetAudioDelayTracker *tracker, int64_t now, int64_t value);
