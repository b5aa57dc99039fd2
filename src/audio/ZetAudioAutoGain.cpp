// System microphone volume steering. Rings are written round-robin; a
// count of entries says how much of each is filled.
#include "audio/ZetAudioAutoGain.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Watches microphone frames for clipping and for the spread of voiced samples, and turns both into
// volume steps. AnalyzeFrame fills the clip and variance rings and has ProposeStep judge them;
// CalculateNewGain applies a step to the last pushed volume and records the decision, which
// ProposeStep reads later so as not to reverse a recent move. PushLevel has to run first, or the
// step starts from 0. The helpers in the unnamed namespace expect the lock to be held.
constexpr uint32_t kHistory = ZET_AUDIO_AUTO_GAIN_HISTORY;

// Searches all 50 slots without asking how many are filled: an empty slot is 0, which matches
// neither RAISE nor LOWER.
bool AnyDecision(const ZetAudioAutoGain *ag, ZetAudioAutoGainDecision decision) {
    return std::find(std::begin(ag->decisions), std::end(ag->decisions), (uint8_t)decision) != std::end(ag->decisions);
}

int16_t ProposeStep(const ZetAudioAutoGain *ag) {
    const uint32_t clips = (uint32_t)std::count(std::begin(ag->clipped), std::end(ag->clipped), 1);
    // Clipping outranks a quiet voice. The cut is held back while a raise is among the last 50
    // decisions and fewer than 25 holds have been counted since the last full reset.
    if (clips >= 5)
        return ag->holdCount < 25 && AnyDecision(ag, ZET_AUDIO_AUTO_GAIN_RAISE) ? 0 : -4;
    const uint32_t stored = std::min(ag->varianceCount, kHistory);
    const int64_t largest = stored == 0 ? 0 : *std::max_element(ag->variances, ag->variances + stored);
    if (largest <= 1000 || ag->varianceCount < 10 || largest > 499999)
        return 0;
    if (ag->holdCount < 50 && AnyDecision(ag, ZET_AUDIO_AUTO_GAIN_LOWER))
        return 0;
    // The quieter the loudest voiced frame, the larger the step: a variance of 100000 gives 7,
    // 200000 gives 5 and 300000 gives 3.
    return largest <= 124999 ? 7 : largest <= 249999 ? 5 : 3;
}

void Record(ZetAudioAutoGain *ag, ZetAudioAutoGainDecision decision) {
    ag->decisions[ag->decisionCount % kHistory] = (uint8_t)decision;
    ++ag->decisionCount;
    if (decision == ZET_AUDIO_AUTO_GAIN_HOLD)
        ++ag->holdCount;
}

void ResetLocked(ZetAudioAutoGain *ag, ZetBool keepHistory) {
    memset(ag->variances, 0, sizeof ag->variances);
    memset(ag->clipped, 0, sizeof ag->clipped);
    ag->varianceCount = 0;
    ag->clipCount = 0;
    if (keepHistory)
        return;
    ag->on = ZET_FALSE;
    ag->frameCount = 0;
    memset(ag->volumes, 0, sizeof ag->volumes);
    memset(ag->decisions, 0, sizeof ag->decisions);
    ag->volumeCount = 0;
    ag->decisionCount = 0;
    ag->holdCount = 0;
}

} // namespace

ZetAudioAutoGain *ZetAudioAutoGainConstruct(ZetAudioAutoGain *ag) {
    if (ag == nullptr)
        return nullptr;
    ZetMutexConstruct(&ag->lock);
    ResetLocked(ag, ZET_FALSE);
    return ag;
}

void ZetAudioAutoGainDestruct(ZetAudioAutoGain *ag) { ZetMutexDestruct(&ag->lock); }

void ZetAudioAutoGainReset(ZetAudioAutoGain *ag, ZetBool keepHistory) {
    ZetMutexGuard guard(&ag->lock);
    ResetLocked(ag, keepHistory);
}

void ZetAudioAutoGainSetOn(ZetAudioAutoGain *ag) {
    ZetMutexGuard guard(&ag->lock);
    ag->on = ZET_TRUE;
}

void ZetAudioAutoGainSetOff(ZetAudioAutoGain *ag) {
    ZetMutexGuard guard(&ag->lock);
    ag->on = ZET_FALSE;
}

ZetBool ZetAudioAutoGainIsOn(ZetAudioAutoGain *ag) {
    ZetMutexGuard guard(&ag->lock);
    return ag->on;
}

int16_t ZetAudioAutoGainAnalyzeFrame(ZetAudioAutoGain *ag, const int16_t *samples, uint32_t numSamples,
                                     uint32_t channelStep, int32_t vad) {
    // No samples to measure: answering 0 avoids an endless walk and a division by zero.
    if (channelStep == 0 || numSamples == 0)
        return 0;
    ZetMutexGuard guard(&ag->lock);
    int64_t sum = 0, squares = 0, count = 0;
    int32_t peak = 0;
    for (uint32_t i = 0; i < numSamples; i += channelStep) {
        sum += samples[i];
        squares += (int64_t)samples[i] * samples[i];
        peak = std::max(peak, std::abs((int32_t)samples[i]));
        ++count;
    }
    const int64_t mean = sum / count;
    // Mean square minus squared mean, in whole numbers: samples 100 and -100 have mean 0 and
    // variance 10000.
    const int64_t variance = std::max<int64_t>(squares / count - mean * mean, 0);
    ag->clipped[ag->clipCount % kHistory] = peak > 32766;
    ++ag->clipCount;
    if (vad == 1) {
        ag->variances[ag->varianceCount % kHistory] = variance;
        ++ag->varianceCount;
    }
    // Tested before the increment, so calls 1, 6 and 11 after a full reset decide; the calls
    // between still fill the rings.
    const bool decide = ag->frameCount % 5 == 0;
    ++ag->frameCount;
    return decide ? ProposeStep(ag) : 0;
}

ZetBool ZetAudioAutoGainNeedsUpdate(ZetAudioAutoGain *) { return ZET_FALSE; }

void ZetAudioAutoGainPushLevel(ZetAudioAutoGain *ag, int32_t volume) {
    ZetMutexGuard guard(&ag->lock);
    ag->volumes[ag->volumeCount % kHistory] = volume;
    ++ag->volumeCount;
}

int32_t ZetAudioAutoGainGetLastLevel(ZetAudioAutoGain *ag) {
    ZetMutexGuard guard(&ag->lock);
    return ag->volumeCount == 0 ? 0 : ag->volumes[(ag->volumeCount - 1) % kHistory];
}

int32_t ZetAudioAutoGainCalculateNewGain(ZetAudioAutoGain *ag, int16_t step) {
    // The decision is recorded under the lock too, so AnalyzeFrame on another thread never sees half a record.
    ZetMutexGuard guard(&ag->lock);
    const int32_t v = ag->volumeCount == 0 ? 0 : ag->volumes[(ag->volumeCount - 1) % kHistory];
    // Volumes from 31 to 69 are left alone whatever the step. From 28 a step of 7 gives 35; from 4
    // it gives 11, lifted to 12.
    if ((step > 0 && v <= 30) || (step < 0 && v >= 70)) {
        Record(ag, step > 0 ? ZET_AUDIO_AUTO_GAIN_RAISE : ZET_AUDIO_AUTO_GAIN_LOWER);
        return std::clamp(v + step, 12, 100);
    }
    if (v > 10) {
        Record(ag, ZET_AUDIO_AUTO_GAIN_HOLD);
        return v;
    }
    // A volume of 10 or less is brought up to 12 even for a step of 0, and counts as a raise.
    Record(ag, ZET_AUDIO_AUTO_GAIN_RAISE);
    return 12;
}
