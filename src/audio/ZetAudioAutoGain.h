// Steering of the system microphone volume (0..100): from clipping counts and
// the variance of voiced frames it proposes volume steps, which the capturer
// applies. It keeps 50-entry rings of voiced-frame variances, clip flags,
// pushed volumes and decisions. Every call takes the record's lock.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"

#define ZET_AUDIO_AUTO_GAIN_HISTORY 50

typedef enum ZetAudioAutoGainDecision {
    ZET_AUDIO_AUTO_GAIN_NONE = 0, // an empty slot
    ZET_AUDIO_AUTO_GAIN_RAISE,
    ZET_AUDIO_AUTO_GAIN_HOLD,
    ZET_AUDIO_AUTO_GAIN_LOWER,
} ZetAudioAutoGainDecision;

typedef struct ZetAudioAutoGain {
    ZetMutex lock;
    ZetBool on;
    uint32_t frameCount;
    int64_t variances[ZET_AUDIO_AUTO_GAIN_HISTORY];
    uint32_t varianceCount; // stored since the last reset
    uint8_t clipped[ZET_AUDIO_AUTO_GAIN_HISTORY];
    uint32_t clipCount; // frames entered
    int32_t volumes[ZET_AUDIO_AUTO_GAIN_HISTORY];
    uint32_t volumeCount;
    uint8_t decisions[ZET_AUDIO_AUTO_GAIN_HISTORY]; // ZetAudioAutoGainDecision
    uint32_t decisionCount;
    uint32_t holdCount;
} ZetAudioAutoGain;

// Off, with no history.
ZetAudioAutoGain *ZetAudioAutoGainConstruct(ZetAudioAutoGain *ag);
void ZetAudioAutoGainDestruct(ZetAudioAutoGain *ag);
// Clears the variance and clip rings; without keepHistory also on, the frame
// count, the decisions and the pushed volumes.
void ZetAudioAutoGainReset(ZetAudioAutoGain *ag, ZetBool keepHistory);
void ZetAudioAutoGainSetOn(ZetAudioAutoGain *ag);
void ZetAudioAutoGainSetOff(ZetAudioAutoGain *ag);
ZetBool ZetAudioAutoGainIsOn(ZetAudioAutoGain *ag);
// Measures channel 0 (every channelStep-th sample); every fifth call proposes
// a step: -4 after five clipped frames in 50, 7/5/3 for a quiet voice, else 0.
// 0 for a channel step or sample count of 0.
int16_t ZetAudioAutoGainAnalyzeFrame(ZetAudioAutoGain *ag, const int16_t *samples, uint32_t numSamples,
                                     uint32_t channelStep, int32_t vad);
ZetBool ZetAudioAutoGainNeedsUpdate(ZetAudioAutoGain *ag);
void ZetAudioAutoGainPushLevel(ZetAudioAutoGain *ag, int32_t volume);
// The last pushed volume, 0 before any.
int32_t ZetAudioAutoGainGetLastLevel(ZetAudioAutoGain *ag);
// The volume after a step from the last pushed one (12..100), recording the decision.
int32_t ZetAudioAutoGainCalculateNewGain(ZetAudioAutoGain *ag, int16_t step);
