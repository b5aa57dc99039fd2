// Voice activity analyser: for every 10 ms block it decides speech, voiced
// speech (a stable pitch) and possible speech, and measures the level. The
// input is converted to 8000 Hz and analysed in 64-bit fixed point: a
// high-pass, a pitch tracker on a 2 kHz copy, an LPC comparison against a
// learnt background and a two-band signal-to-noise test. The caller's samples
// are replaced by the signal 10 ms earlier, so each decision has 10 ms of
// look-ahead. One analyser per thread; no lock.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"
#include "audio/ZetAudioResampler.h"

#define ZET_AUDIO_VAD_MAX_BLOCKS 8
#define ZET_AUDIO_VAD_RING 9600
#define ZET_AUDIO_VAD_RING_SCRATCH 960
#define ZET_AUDIO_VAD_BLOCK 80     // samples per block at 8000 Hz
#define ZET_AUDIO_VAD_HISTORY 248  // 8 kHz history
#define ZET_AUDIO_VAD_HISTORY_2K 62
#define ZET_AUDIO_VAD_LAGS 17
#define ZET_AUDIO_VAD_WINDOW 161

// A ring of 16-bit samples with a delayed reader and an analysis reader.
typedef struct ZetAudioDelayRing {
    int16_t *samples;  // ZET_AUDIO_VAD_RING
    int16_t *scratch;  // ZET_AUDIO_VAD_RING_SCRATCH
    uint32_t size;
    uint32_t delayedRead;
    uint32_t write;
    uint32_t analysisRead;
    uint32_t delay;
    uint32_t subFrameMs;
} ZetAudioDelayRing;

typedef struct ZetAudioVadBand {
    int64_t noise;
    int64_t energy;
    int64_t smoothedEnergy;
    int64_t speechPeak;
    int64_t snrRatio; // Q16
    int32_t snrLevel; // 0..7
} ZetAudioVadBand;

typedef struct ZetAudioVad {
    ZetBool analysisOn;
    uint32_t frameSamples; // per call, all channels
    uint32_t numChannels;
    ZetAllocator *allocator;
    uint64_t simpleEnergy;
    ZetAudioResampler resampler; // input rate -> 8000 Hz
    ZetAudioDelayRing inputRing;
    ZetAudioDelayRing spareRing; // built and reset, not used by the analysis
    uint32_t sampleRate;
    uint32_t blockSamples;
    uint8_t voiceFlags[ZET_AUDIO_VAD_MAX_BLOCKS];
    uint8_t voicedFlags[ZET_AUDIO_VAD_MAX_BLOCKS];
    uint8_t possibleFlags[ZET_AUDIO_VAD_MAX_BLOCKS];
    uint32_t maxBlocks;
    // counters
    int32_t blocksSeen; // 0..300
    int32_t oddBlock;
    int32_t blocksInCall;
    int32_t speechRun;
    int32_t spectralRun;
    int32_t lastDecision;
    // pitch
    int32_t pitchLag;
    int32_t trackedLag;
    int32_t lagHistory[4]; // newest first
    int32_t stabilityCounts[2];
    int32_t pitchStable;
    // spectral
    int32_t stationary;
    int32_t hangover;
    int32_t backgroundRun;  // blocks in a row that may teach the background
    int32_t noiseLikeRun;   // blocks in a row that look like noise
    int32_t peakRun;        // blocks in a row with a strong pitch
    int32_t bandHangover;   // blocks the band result stays 1
    int64_t spectralThreshold;
    int64_t previousDistortion;
    int64_t pitchCorrelation;    // Q30
    int64_t smoothedCorrelation; // Q30
    int32_t lastBandDecision;
    int32_t lastSpectralDecision;
    int32_t previousResult;
    ZetBool speechSeen;
    int32_t trackLags[3];     // pitchLag of the last three blocks, newest first
    int32_t trackAccepted[3]; // trackedLag of the same blocks
    // filter states
    int64_t highPass[3][4]; // x[n-1], x[n-2], y[n-1], y[n-2] per section
    int64_t decimator[3];   // d[n-1], d[n-2], d[n-3]
    int64_t history[ZET_AUDIO_VAD_HISTORY];
    int64_t history2k[ZET_AUDIO_VAD_HISTORY_2K];
    int64_t lags[4][ZET_AUDIO_VAD_LAGS]; // newest first
    int64_t background[9];               // autocorrelation of the background polynomial, Q16
    ZetAudioVadBand bands[2];
    int64_t residual[ZET_AUDIO_VAD_WINDOW];
    int16_t block[ZET_AUDIO_VAD_BLOCK]; // the block being analysed, channel 0 at 8000 Hz
} ZetAudioVad;

typedef struct ZetAudioVadCall {
    ZetAudioVad *vad;
    int16_t *samples;
    uint32_t numSamples;
    int32_t *energyDb;
    int32_t *anyVoice;
    int32_t *anyVoiced;
} ZetAudioVadCall;

// Null (logged, nothing left allocated) for a rate or channel count of 0, a
// rate the converter refuses, a frame above 80 ms, or a failed allocation.
ZetAudioVad *ZetAudioVadConstruct(ZetAudioVad *vad, uint32_t sampleRate, uint32_t numChannels, uint32_t frameSamples,
                                  ZetAllocator *allocator);
// 32000 Hz, mono, 320 samples.
ZetAudioVad *ZetAudioVadConstructDefault(ZetAudioVad *vad, ZetAllocator *allocator);
void ZetAudioVadDestruct(ZetAudioVad *vad);
// Analyses every complete 10 ms block now available and returns how many; the
// per-block flags are in the record. energyDb is written only when a block
// completes. A call that would make more than eight blocks or overrun the ring
// is refused: 0 blocks, samples untouched, logged.
int32_t ZetAudioVadProcess(ZetAudioVad *vad, int16_t *samples, uint32_t numSamples, int32_t *energyDb,
                           int32_t *anyVoice, int32_t *anyVoiced);
void ZetAudioVadAnalyze(const ZetAudioVadCall *call);

// 10 log10(x) in Q32 by normalisation and a table of correction steps; x
// above 2^31 counts as 2^31, x of 0 as 1.
int64_t ZetAudioTenLog10(uint64_t x);
// The 161-point analysis window, Q30.
const int32_t *ZetAudioVadWindow(void);
