// Sample-rate converter for interleaved 16-bit (or 32-bit) PCM: a windowed sinc
// read from a constant table with linear interpolation, coefficients cached
// per output phase, and a ring of the last N input frames. Output is
// continuous across calls, also across a change of rates (the history is
// kept). All arithmetic is integer; positions carry 49 fraction bits. One
// caller per converter; the default quality is one unguarded process value.
#pragma once

#include <cstdio>

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"

#define ZET_AUDIO_RESAMPLER_LEVELS 16
#define ZET_AUDIO_RESAMPLER_MAX_TAPS 1024
#define ZET_AUDIO_RESAMPLER_MAX_CHANNELS 8
#define ZET_AUDIO_RESAMPLER_HISTORY 8192 // samples: channels x taps at most
#define ZET_AUDIO_RESAMPLER_MAX_PHASES 2048
#define ZET_AUDIO_RESAMPLER_ONE (int64_t{1} << 49)

typedef struct ZetAudioResampler {
    int32_t numChannels;
    int32_t writeIndex; // next slot of the history ring, in frames (the oldest frame)
    int32_t numTaps;    // filter length N in frames
    int32_t halfTaps;   // N / 2
    uint32_t outputsComputed;
    uint32_t cacheHits;
    uint32_t cacheMisses;
    uint32_t framesRepeated;
    uint32_t framesDropped;
    int32_t cacheEntries; // phase slots, a power of two
    int32_t cacheEntriesLog2;
    int32_t cacheEntryLength; // coefficients per slot, a power of two not below N
    int32_t cacheEntryLengthLog2;
    uint64_t tagTolerance; // a slot serves phases within 1/4096 of an input sample
    int32_t phaseShift;    // 49 - cacheEntriesLog2
    int32_t cacheBytes;
    ZetBool narrowSums; // every phase computed since the set-up allows 32-bit filter sums
    uint64_t cacheTags[ZET_AUDIO_RESAMPLER_MAX_PHASES];
    int16_t *coefficientCache;
    // Ring of the last N frames, interleaved, each frame written at its slot
    // and N frames on: the N frames from the oldest are always contiguous.
    int16_t history[2 * ZET_AUDIO_RESAMPLER_HISTORY];
    uint32_t inRate; // the reduced rates the filter is set up for
    uint32_t outRate;
    int64_t previousTime; // positions in input frames, 49 fraction bits
    int64_t time;
    uint64_t step;      // input frames per output frame
    uint32_t phaseStep; // table advance per input frame, 2^17 = one zero crossing
    int16_t gain;       // Q15
    int16_t cutoff;     // Q14
    const int16_t *table;
    int32_t zeroCrossings;
    int32_t tableLength;
    int32_t quality; // -1: the process default
    ZetAllocator *allocator;
    ZetBool initialised;
} ZetAudioResampler;

// Not set up until the first call; null without an allocator.
ZetAudioResampler *ZetAudioResamplerConstruct(ZetAudioResampler *resampler, ZetAllocator *allocator);
// Quality 0..15 (above 15 reads 15; -1 follows the default).
ZetAudioResampler *ZetAudioResamplerConstructWithQuality(ZetAudioResampler *resampler, int32_t quality,
                                                         ZetAllocator *allocator);
// Constructs and primes with 1024 frames of silence, so the filter delay is
// already consumed; null (nothing left allocated) when that conversion fails.
ZetAudioResampler *ZetAudioResamplerConstructForRates(ZetAudioResampler *resampler, uint32_t inRate,
                                                      uint32_t outRate, uint32_t bytesPerSample,
                                                      uint32_t numChannels, ZetAllocator *allocator);
// The copy continues as the original; it builds its own cache at its next call.
ZetAudioResampler *ZetAudioResamplerConstructCopy(ZetAudioResampler *resampler, const ZetAudioResampler *source);
ZetAudioResampler *ZetAudioResamplerAssign(ZetAudioResampler *resampler, const ZetAudioResampler *source);
void ZetAudioResamplerDestruct(ZetAudioResampler *resampler);

// Converts inFrames frames of 2- or 4-byte samples; *outBytes gets the bytes
// written. ZET_FALSE with *outBytes 0 for a rate of 0, another channel count
// than the first call's, another sample size, or a filter that cannot be set
// up (more than 1024 taps, 9 channels and up, no cache memory). The output
// must hold ceil(inFrames x outRate / inRate) + 1 frames.
ZetBool ZetAudioResamplerProcess(ZetAudioResampler *resampler, const void *input, uint32_t inRate, void *output,
                                 uint32_t outRate, uint32_t *outBytes, uint32_t inFrames, uint32_t bytesPerSample,
                                 uint32_t numChannels);

// Whether the converter, at its quality, can turn inRate into outRate for
// numChannels channels: both rates stay nonzero after reduction and the
// filter and its phases fit the fixed history and tag array.
ZetBool ZetAudioResamplerSupportsRates(const ZetAudioResampler *resampler, uint32_t inRate, uint32_t outRate,
                                       uint32_t numChannels);

// The default in force after the call; only 0..15 change it.
int32_t ZetAudioResamplerSetDefaultQuality(int32_t quality);
int32_t ZetAudioResamplerGetDefaultQuality(void);
// -1 for a null converter.
int32_t ZetAudioResamplerGetQuality(const ZetAudioResampler *resampler);

// Toolkit members outside the engine's paths.
// Rates above 65535 are divided by a common factor first.
void ZetAudioResamplerReduceRates(uint32_t *inRate, uint32_t *outRate);
uint32_t ZetAudioResamplerGcd(uint32_t a, uint32_t b);
// Taps N for a level's zero crossings and Q14 cutoff.
int32_t ZetAudioResamplerFilterLength(uint32_t inRate, uint32_t outRate, int32_t zeroCrossings, int32_t cutoff);
// Windows over t in 0..1: Blackman-Harris and Hann in double, Blackman-Harris
// in Q15 for t in Q16 (65536 = 1) through the half-wave sine table.
double ZetAudioResamplerWindow(double t);
double ZetAudioResamplerWindowHann(double t);
int32_t ZetAudioResamplerWindowFixed(uint32_t t);
// The level-15 table (8192 entries) in double, printed when out is given, and in fixed point.
void ZetAudioResamplerGenerateTable(int16_t *table, FILE *out);
void ZetAudioResamplerGenerateTableFixed(int16_t *table);
// Mono without the cache: converts as ZetAudioResamplerProcess would on a
// set-up converter, computing every output's coefficients afresh; returns the
// frames written. PendingOutputs says how many a call with inFrames gives.
uint32_t ZetAudioResamplerProcessDirect(ZetAudioResampler *resampler, const int16_t *input, uint32_t inFrames,
                                        int16_t *output);
uint32_t ZetAudioResamplerPendingOutputs(const ZetAudioResampler *resampler, uint32_t inFrames);

// The 16 constant tables, level q holding 512 x (q + 1) entries.
extern const int16_t *const kZetAudioResamplerTables[ZET_AUDIO_RESAMPLER_LEVELS];
