// Digital automatic gain control of the microphone: tracks the speech level
// per 10 ms sub-frame and slews a Q23 gain toward a target level, never
// lifting noise above a ceiling and never letting a sample pass a peak limit.
// Levels are rms sample magnitudes in Q16, factors Q30. Every call takes the
// control's lock (the capture thread processes, the application switches).
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"

#define ZET_AUDIO_OLD_AGC_MAX_SUBFRAMES 15
#define ZET_AUDIO_OLD_AGC_FLAGS (ZET_AUDIO_OLD_AGC_MAX_SUBFRAMES + 1)
#define ZET_AUDIO_OLD_AGC_BANDS 17

// Per sub-frame voice flags.
enum {
    ZET_AUDIO_OLD_AGC_HOLD = -1, // any negative value: hold the gain, limit peaks only
    ZET_AUDIO_OLD_AGC_NO_SPEECH = 0,
    ZET_AUDIO_OLD_AGC_SPEECH = 1,
};

typedef struct ZetAudioOldAgc {
    ZetMutex lock;
    ZetBool agcOn; // Process does nothing while off
    ZetBool muted; // stored for the capture chain
    uint32_t numChannels;
    uint32_t subFrameCount;
    uint32_t subFrameSamples; // 10 ms, all channels
    uint32_t frameSamples;
    int32_t subFramesAnalysed; // start-up until 20
    ZetBool slewReady;
    ZetBool speechUpdate;
    uint32_t sampleRate;
    int32_t targetLevel; // dB re one sample unit, 40..90
    uint64_t targetRms;
    uint64_t onsetMargin;
    uint64_t backgroundLevel;
    uint64_t gain; // Q23
    uint64_t upFactor;
    uint64_t downFactor;
    uint64_t maxFactor;
    uint64_t slowLevel;
    uint64_t mediumLevel;
    uint64_t fastLevel;
    uint64_t speechLevel;
    uint64_t outputRatio; // Q23
    uint64_t peakLimit;   // Q23 sample units
    uint64_t minSpeechRms;
    uint64_t noiseLevel;
    uint64_t maxNoiseOut;
    int32_t vadFlags[ZET_AUDIO_OLD_AGC_FLAGS];
    uint64_t slewLadder[ZET_AUDIO_OLD_AGC_BANDS];
    uint64_t minFactor;
} ZetAudioOldAgc;

// Off and unmuted, then initialised. Null for an unsupported rate, a channel
// count other than 1 or 2, or a frame of more than 15 sub-frames.
ZetAudioOldAgc *ZetAudioOldAgcConstruct(ZetAudioOldAgc *agc, uint32_t sampleRate, uint32_t numChannels,
                                        uint32_t frameSamples, int32_t targetLevel);
void ZetAudioOldAgcDestruct(ZetAudioOldAgc *agc);
// Every field to its start value (the target level kept); an unsupported rate
// logs "Sampling Frequency Was Not Supported" and gives null.
ZetAudioOldAgc *ZetAudioOldAgcInitialize(uint32_t sampleRate, uint32_t frameSamples, ZetAudioOldAgc *agc,
                                         uint32_t numChannels);
void ZetAudioOldAgcReinitialize(ZetAudioOldAgc *agc);

// A null control makes every call a no-op (IsAgcOn gives ZET_FALSE).
void ZetAudioOldAgcSetAgcOn(ZetAudioOldAgc *agc);
void ZetAudioOldAgcSetAgcOff(ZetAudioOldAgc *agc);
ZetBool ZetAudioOldAgcIsAgcOn(ZetAudioOldAgc *agc);
void ZetAudioOldAgcSetMuteOn(ZetAudioOldAgc *agc);
void ZetAudioOldAgcSetMuteOff(ZetAudioOldAgc *agc);
// Copies subFrameCount + 1 flags.
void ZetAudioOldAgcSetVadFlags(ZetAudioOldAgc *agc, const int32_t *flags);
// One frame of frameSamples interleaved samples, in place.
void ZetAudioOldAgcProcess(ZetAudioOldAgc *agc, int16_t *samples);
