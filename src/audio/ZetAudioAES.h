// Echo suppressor: removes the echo of the played (far-end) signal from the
// captured (near-end) one by a broadband gain per 10 ms sub-frame and a gain
// per frequency bin, refilled with comfort noise; the output lags by one
// sub-frame. Lock order: the suppressor's, then micInfo's, then spkInfo's
// (the double-talk tracker's inside the suppressor's). Nothing is allocated
// per frame; only a new rate (far or own) allocates.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"
#include "audio/ZetAudioAesInfo.h"
#include "audio/ZetAudioFft.h"
#include "audio/ZetAudioResampler.h"
#include "audio/ZetAudioFrequencyDomain.h"

#define ZET_AUDIO_AES_FLAG_RING 96
#define ZET_AUDIO_AES_WINDOW 5
#define ZET_AUDIO_AES_SPECTRUM_DEPTH 10
#define ZET_AUDIO_AES_MAX_SUBFRAMES 8
#define ZET_AUDIO_AES_MAX_FAR_SAMPLES 3840 // per channel after conversion
#define ZET_AUDIO_AES_LEFTOVER 30
#define ZET_AUDIO_AES_NEAR_RING 35
#define ZET_AUDIO_AES_TALK_RING 100

typedef struct ZetAudioAESTalkTracker {
    ZetMutex lock;
    int32_t nearRing[ZET_AUDIO_AES_NEAR_RING];
    uint32_t nearRingIndex;
    uint8_t doubleTalkRing[ZET_AUDIO_AES_TALK_RING];
    uint8_t farOnlyRing[ZET_AUDIO_AES_TALK_RING];
    uint32_t talkRingIndex;
    int32_t doubleTalkCount;
    int32_t farOnlyCount;
    uint32_t pendingFarSubframes;
    uint32_t farActiveTotal;
    ZetBool echoPathLikely;
    ZetBool farOnlyNow;
    uint32_t nearSubframeTotal;
} ZetAudioAESTalkTracker;

typedef struct ZetAudioAES {
    ZetBool on;
    ZetMutex lock;
    uint32_t sampleRate;
    uint32_t referenceRate;
    uint32_t subframeSamples; // S
    uint32_t frameSamples;    // F
    uint32_t windowSamples;   // 2S
    uint32_t fftSize;         // N
    uint32_t halfFft;
    uint32_t delaySamples;
    uint32_t referenceRingLength; // L = history + 9F
    uint32_t bandCount;
    uint32_t subframesPerFrame; // K
    uint32_t nearNoiseCount;
    uint32_t farNoiseCount;
    uint32_t delaySubframes;
    uint32_t flagRingLength;
    uint32_t spectrumDepth;
    int32_t farFlagsA[ZET_AUDIO_AES_FLAG_RING];
    int32_t subframeStates[ZET_AUDIO_AES_MAX_SUBFRAMES];
    int32_t farFlagsB[ZET_AUDIO_AES_FLAG_RING];
    int32_t farFlagsC[ZET_AUDIO_AES_FLAG_RING];
    int32_t nearWindowA[ZET_AUDIO_AES_WINDOW]; // element 0 newest
    int32_t nearWindowB[ZET_AUDIO_AES_WINDOW];
    int32_t nearWindowC[ZET_AUDIO_AES_WINDOW];
    int32_t farWindowA[ZET_AUDIO_AES_WINDOW];
    int32_t farWindowB[ZET_AUDIO_AES_WINDOW];
    int32_t farWindowC[ZET_AUDIO_AES_WINDOW];
    uint32_t referenceReadPosition;
    uint32_t referenceWritePosition;
    uint32_t flagRingWriteIndex;
    uint32_t flagRingReadIndex;
    float *referenceRing; // L
    // Spectral state (N = fftSize, H = N/2 + 1).
    float *farAnalysis;   // N
    float *farSpectrum;   // N
    float *nearAnalysis;  // N, 2S used
    float *nearSpectrum;  // N
    float *nearPower;     // depth x H, element 0 newest
    float *farPower;      // depth x H
    float *comfortNoise;  // N
    float *synthesis;     // N
    float *noisePower;    // H
    float *echoPath;      // H
    float *window;        // 2S + 1
    uint32_t *noiseSequence; // 2S
    float *fftInput;      // N
    float *farNoise;      // H
    float *farNoiseSmoothed;
    float *nearNoise;
    float *nearNoiseSmoothed;
    float *gains;         // H
    float *comfortShape;  // H
    float *outputTail;    // S
    float bandNoiseLevel[ZET_AUDIO_MAX_BANDS];
    float comfortBandGain[ZET_AUDIO_MAX_BANDS];
    float nearNoiseLevel;
    float nearNoiseReference;
    float *residualPower; // H
    float *noiseSpectrum; // N
    float residualBandLevel[ZET_AUDIO_MAX_BANDS];
    float residualReference[ZET_AUDIO_MAX_BANDS];
    int32_t residualSteps[ZET_AUDIO_MAX_BANDS];
    ZetBool residualFirst;
    float residualBandGain[ZET_AUDIO_MAX_BANDS];
    float *residualGain; // H
    float previousRatio;
    float *nearInput;    // F
    int16_t *farScratch; // conversion input and output
    ZetAudioBandTables bands;
    ZetAudioComfortNoiseGenerator comfort;
    ZetAudioFft fft;
    ZetAllocator *allocator;
    int16_t resamplerLeftover[ZET_AUDIO_AES_LEFTOVER];
    uint32_t resamplerLeftoverCount;
    ZetAudioResampler referenceResampler;
    ZetBool nearOnly;
    ZetAudioAESTalkTracker talkTracker;
    ZetAppCapturerAudioInfo micInfo;
    ZetAppRendererAudioInfo spkInfo;
} ZetAudioAES;

// Null (logged, nothing left allocated) without a suppressor or allocator, for
// an unlisted rate, or a frame that is not 1 to 8 whole sub-frames. Starts off.
ZetAudioAES *ZetAudioAESConstruct(ZetAudioAES *aes, uint32_t frameSamples, uint32_t sampleRate,
                                  uint32_t historySamples, ZetAllocator *allocator);
void ZetAudioAESDestruct(ZetAudioAES *aes);
// Rebuilds a constructed suppressor for a new frame, rate and history while
// other threads may call into it: the new state is built aside and swapped in
// under the suppressor's lock, keeping its mutexes and on flag. False (logged)
// with the old state kept when the new one cannot be built.
ZetBool ZetAudioAESReconfigure(ZetAudioAES *aes, uint32_t frameSamples, uint32_t sampleRate,
                               uint32_t historySamples);
// The reason is not used.
void ZetAudioAESReset(ZetAudioAES *aes, int32_t reason);
void ZetAudioAesSetAesOn(ZetAudioAES *aes);
void ZetAudioAesSetAesOff(ZetAudioAES *aes);
ZetBool ZetAudioAesIsAesOn(ZetAudioAES *aes);

// One captured frame of F samples; out may be samples. flagsC may gain set entries.
void ZetAudioAESRunEchoSuppressor(ZetAudioAES *aes, const int16_t *samples, int32_t *flagsA, int32_t *flagsB,
                                  int32_t *flagsC, int16_t *out);
// One played frame (interleaved when stereo); may lower the samples in place
// (ducking) and set flag-C entries.
void ZetAudioAESUpdateReferenceInformation(ZetAudioAES *aes, int16_t *samples, uint32_t count, int32_t *flagsA,
                                           int32_t *flagsB, int32_t *flagsC, uint32_t subframeCount, uint32_t rate,
                                           uint32_t channels);
void ZetAudioAESGetSubframeStates(ZetAudioAES *aes, int32_t *states, uint32_t *count);
void ZetAudioAESGetLatestSpkVadInfo(ZetAudioAES *aes, int32_t *flags, int32_t n);
// -99 when null or off; -80 until the coupling has been updated seven times.
int32_t ZetAudioAesGetEchoCouplingDb(ZetAudioAES *aes);
