// Echo analysis records of the echo suppressor: the far end (played) and the
// near end (captured) keep 10 ms energy histories, onset detectors and 1.6 s of
// high-passed signal at full rate and at 2000 Hz; the near record finds the
// echo delay by cross-correlation, keeps both sides' sub-frame counts aligned
// under clock drift, estimates the echo coupling and picks each sub-frame's
// gain. Lock order: the near record's before the far record's.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"
#include "audio/ZetAudioResampler.h"

#define SPK_HIST_FRAME_NUM 512
#define ZET_AUDIO_AES_INFO_SCRATCH 3840 // filtered samples of one frame (80 ms at 48000 Hz)
#define ZET_AUDIO_AES_INFO_CARRY 480    // one sub-frame at 48000 Hz
#define ZET_AUDIO_AES_INFO_DS_CARRY 24  // one 2000 Hz block at 48000 Hz
#define ZET_AUDIO_AES_INFO_DS_RATE 2000
#define ZET_AUDIO_AES_INFO_DS_LENGTH 3200
#define ZET_AUDIO_AES_INFO_SUB_HIST 25 // delays 5..24 sub-frames
#define ZET_AUDIO_AES_INFO_MS_HIST 250 // delays 50..249 ms
#define ZET_AUDIO_AES_INFO_HIST_WINDOW 40
#define ZET_AUDIO_AES_INFO_MAX_SUBFRAMES 8

// An onset: a jump in sub-frame energy and the response that follows it.
typedef struct ZetAudioAesOnset {
    int32_t holdOff; // sub-frames before the next may start
    uint32_t onsetEnergy;
    uint32_t latestEnergy;
    ZetBool active;
    uint32_t onsetFrame;
} ZetAudioAesOnset;

// What both records keep of their high-passed signal.
typedef struct ZetAudioAesSignal {
    ZetAllocator *allocator;
    uint32_t rate;
    uint32_t dsRate;   // 2000
    uint32_t dsFactor; // rate / 2000, whole samples
    int16_t *scratch;  // ZET_AUDIO_AES_INFO_SCRATCH filtered samples of the frame
    int16_t *work;     // carry + frame, cut into 2000 Hz blocks
    int16_t *dsOut;    // the converter's output
    int16_t *fullBuf;  // rate x 1.6 s
    int16_t *fullDiff;
    int16_t *dsBuf;    // ZET_AUDIO_AES_INFO_DS_LENGTH
    int32_t *dsDiff;
    uint32_t fullLength;
    uint32_t dsLength;
    uint32_t fullIdx;
    uint32_t dsRefBufIdx;
    uint64_t fullTotal; // samples appended since the start
    uint64_t dsTotal;
    ZetAudioResampler downsampler; // rate -> 2000 Hz
    int16_t dsCarry[ZET_AUDIO_AES_INFO_DS_CARRY];
    uint32_t dsCarryCount;
    float hpIn[4];  // newest first
    float hpOut[4]; // ring
    uint32_t hpOutIdx;
} ZetAudioAesSignal;

typedef struct ZetAppRendererAudioInfo {
    int32_t vadA[SPK_HIST_FRAME_NUM];
    int32_t vadB[SPK_HIST_FRAME_NUM];
    int32_t vadC[SPK_HIST_FRAME_NUM];
    uint32_t silenceRun[SPK_HIST_FRAME_NUM];
    uint32_t voiceRun[SPK_HIST_FRAME_NUM];
    uint32_t energy[SPK_HIST_FRAME_NUM];
    int32_t spkVadCntIdx;
    int32_t spkFrameIdx;
    ZetAudioAesOnset quiet;
    ZetAudioAesOnset sharp;
    float lastRatio;
    float riseFactor;
    int32_t dBDownHangOver;
    int32_t duckingAccumulator;
    int16_t carry[ZET_AUDIO_AES_INFO_CARRY];
    uint32_t carryCount;
    ZetMutex lock;
    ZetAudioAesSignal signal;
    ZetBool started;
    int32_t skipCount;
} ZetAppRendererAudioInfo;

// A delay histogram over a window of the last 40 entries.
typedef struct ZetAudioAesDelayHistogram {
    uint32_t *counts;
    int32_t window[ZET_AUDIO_AES_INFO_HIST_WINDOW];
    uint32_t windowIdx;
    uint32_t entries;
    int32_t best;
    uint32_t bestCount;
    int32_t second;
    uint32_t secondCount;
} ZetAudioAesDelayHistogram;

typedef struct ZetAudioAesResponse {
    ZetBool active;
    uint32_t energy;
    int32_t delay;
} ZetAudioAesResponse;

typedef struct ZetAppCapturerAudioInfo {
    int32_t vadA[SPK_HIST_FRAME_NUM];
    uint32_t silenceRun[SPK_HIST_FRAME_NUM];
    uint32_t voiceRun[SPK_HIST_FRAME_NUM];
    uint32_t energy[SPK_HIST_FRAME_NUM];
    int32_t histIdx;
    int32_t micFrameIdx;
    float quietCoupling;
    float couplingFactor;
    uint32_t subCounts[ZET_AUDIO_AES_INFO_SUB_HIST];
    ZetAudioAesDelayHistogram subHist; // delays 5..24 sub-frames
    ZetAudioAesResponse quietResponse;
    float updateWeighting;
    float sharpCoupling;
    uint32_t msCounts[ZET_AUDIO_AES_INFO_MS_HIST];
    ZetAudioAesDelayHistogram msHist; // delays 50..249 ms
    int32_t medianDelayMs;
    ZetAudioAesResponse sharpResponse;
    float lastRatio;
    float riseFactor;
    uint32_t couplingUpdates;
    float passRate;
    float previousLastGain;
    int32_t lastFrameGains; // 0..4
    float speechToNoise;
    float noiseFloor;
    int32_t dBDown; // 0..10
    ZetMutex lock;
    int32_t firstSpkFrameIdx;
    int32_t firstK;
    int32_t driftDiff;
    uint32_t subframeSamples;
    ZetAudioAesSignal signal;
    // Search constants at 2000 Hz and at full rate.
    int32_t xCorrCoarseMin; // -250 ms
    int32_t xCorrCoarseMax; // -50 ms
    int32_t xCorrFineMin;   // -30 ms
    int32_t xCorrFineMax;   // +30 ms
    int32_t xCorrCoarseDsFrameSize; // 200 ms
    int32_t xCorrFineDsFrameSize;   // 40 ms
    int32_t xCorrSubDsFrameSize;    // 10 ms
    int32_t xCorrCoarseFrameSize;   // 200 ms at full rate
    int32_t xCorrFineFrameSize;
    int32_t xCorrSubFrameSize;
    int64_t dsTotalOffset;   // far 2000 Hz total less one frame at the first near samples
    int64_t fullTotalOffset; // the same at full rate
    ZetBool offsetsKept;
    // The last search's results, for the caller's statistics.
    float coarseP;
    float fineP;
    float fullP;
    int32_t coarseDelayMs; // -1 when the last search found none
} ZetAppCapturerAudioInfo;

// Arguments of one near-end frame; the suppressor makes them.
typedef struct ZetAudioAesNearFrame {
    int32_t *flagsA;
    int32_t *flagsB;
    int32_t *flagsC; // may gain set entries
    uint32_t subframes; // K
    const int16_t *samples;
    uint32_t frameSamples; // F = K x S
    float *gains;          // K, each starts at 1.0
    int32_t *evidence;     // K, each starts at 0
    uint32_t *delaySubframes;
    uint32_t *delaySamples;
    ZetBool echoPathLikely;
    ZetBool farOnlyNow;
    ZetBool nearOnly;
    float nearNoiseLevel; // 4 N x the spectral stage's near noise level
} ZetAudioAesNearFrame;

// Null (nothing left allocated, logged) without a record or an allocator, or
// for a rate the 2000 Hz converter refuses.
ZetAppRendererAudioInfo *ZetAppRendererAudioInfoConstruct(ZetAppRendererAudioInfo *spkInfo, uint32_t rate,
                                                          ZetAllocator *allocator);
void ZetAppRendererAudioInfoDestruct(ZetAppRendererAudioInfo *spkInfo);
void ZetAppRendererAudioInfoReset(ZetAppRendererAudioInfo *spkInfo);
ZetAppCapturerAudioInfo *ZetAppCapturerAudioInfoConstruct(ZetAppCapturerAudioInfo *micInfo, uint32_t rate,
                                                          uint32_t subframeSamples, ZetAllocator *allocator);
void ZetAppCapturerAudioInfoDestruct(ZetAppCapturerAudioInfo *micInfo);
void ZetAppCapturerAudioInfoReset(ZetAppCapturerAudioInfo *micInfo);

// One played frame of n mono samples at the record's rate with flagCount
// sub-frames of flags; may set flag-C entries. Nothing before the first near
// frame; n above 3840 is cut there.
void ZetAppRendererAudioInfoUpdate(ZetAppRendererAudioInfo *spkInfo, const int16_t *samples, uint32_t n,
                                   int32_t *flagsA, const int32_t *flagsB, int32_t *flagsC, uint32_t flagCount);
// Copies the n flag-A entries that end five sub-frames before the newest;
// nothing (logged) when they leave the history.
void ZetAppRendererAudioInfoGetLatestSpkVadInfo(ZetAppRendererAudioInfo *spkInfo, int32_t *flags, int32_t n);
// One captured frame: delay search, coupling and gains.
void ZetAppCapturerAudioInfoDelayEstimationUpdate(ZetAppCapturerAudioInfo *micInfo, ZetAppRendererAudioInfo *spkInfo,
                                                  const ZetAudioAesNearFrame *frame);

// Internal to the audio library and its tests.
// A noise floor following p: while early it falls to p with weight 1 -
// earlyKeep and rises slowly outside speech; afterwards it falls by 0.9 and
// rises outside speech by at most 2 % per step.
void ZetAudioAesNoiseTrack(float *floor, float p, bool early, bool quiet, float earlyKeep);
// p = |cov(x, y)| / (sd(x) sd(y)) from the sums of n pairs; 0 when a variance
// is 0. varRatio = var(x)/var(y), energyRatio = mean(x^2)/mean(y^2).
float ZetAppCapturerAudioInfoXCorrProb_(double n, double sumX, double sumXX, double sumY, double sumYY, double sumXY,
                                        float *varRatio, float *energyRatio);
template <typename T>
float ZetAppCapturerAudioInfoXCorrProb2_(const T *x, const T *y, int32_t n, float *varRatio, float *energyRatio);
// p of x against every window y + i (i = 0 .. count - 1) of n samples, the y
// sums kept as the window slides.
void ZetAudioAesSlidingProb(const int32_t *x, const int32_t *y, int32_t n, int32_t count, float *p);
