// Digital gain control. All arithmetic is unsigned 64-bit fixed point: a
// tracker T moves to ((2^30 - k) x + k T) >> 30; the gain moves per sample by
// a Q30 factor chosen per sub-frame from the error band.
#include "audio/ZetAudioOldAgc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "Os/ZetLog.h"
#include "audio/ZetAudio.h"

namespace {

// Levels speech towards a target loudness by moving one gain up or down sample by sample. Each
// processed sub-frame is measured as an RMS value, which updates trackers for speech, noise and
// background; from these a slew factor is chosen and applied while a peak limit is enforced. All
// state lives in the ZetAudioOldAgc object and carries over from one frame to the next. Voice
// flags should be set before the frame they describe, and the public calls on a constructed object
// take its lock. Levels are Q16, gain and output ratio Q23, and factors and coefficients Q30.
constexpr uint64_t kOne30 = uint64_t{1} << 30;
constexpr uint64_t kOne23 = uint64_t{1} << 23;
constexpr uint64_t kMaxGain = 838860800; // 100.0, +40 dB
// 21071235 / 2^23 is 2.512, which is 10^(8/20). From this error on, the fastest factor is used.
constexpr uint64_t kEightDb = 21071235;
// The number of analysed sub-frames during which the trackers use the start-up coefficients.
constexpr int32_t kStartUpSubframes = 20;

// Rounds to nearest; the value must not be negative. Q(0.708, 23) is 5939134.
uint64_t Q(double value, int bits) { return (uint64_t)std::llround(value * std::ldexp(1.0, bits)); }
// Turns dB relative to amplitude 1 into a Q16 level: 10 dB is 3.162, stored as 207243.
uint64_t LevelQ16(double db) { return Q(std::pow(10.0, db / 20.0), 16); }

// minFactor is the least upward factor ChooseFactor uses at this rate, in Q30, where 1073741824
// means no movement.
struct RateRow {
    uint32_t rate;
    uint64_t minFactor;
};
constexpr RateRow kRates[] = {{48000, 1073754701}, {44100, 1073752126}, {32000, 1073749550}, {24000, 1073746975},
                              {22050, 1073744399}, {16000, 1073741824}, {11025, 1073755840}, {8000, 1073753037}};

// Smoothing coefficients in Q30.
constexpr uint64_t k050 = 536870912, k085 = 912680550, k090 = 966367642, k0925 = 993211187, k095 = 1020054733,
                   k0955 = 1025423442, k0975 = 1046898278, k098 = 1052266988, k0983 = 1055488213,
                   k0993 = 1066225631, k0995 = 1068373115, k0999 = 1072668082, k099995 = 1073688137;

// Weights of the old value, so a larger number means a slower tracker. rise applies when the input
// is above the tracker, fall otherwise.
struct Coefficients {
    uint64_t rise, fall;
};

// The weights add up to 2^30, so the result stays between the old value and the input: 100 moving
// to 200 with k050 gives 150. Q16 levels of 16-bit audio stay near 2^31, so the products fit in 64
// bits.
uint64_t Track(uint64_t tracker, uint64_t x, Coefficients k) {
    const uint64_t c = x > tracker ? k.rise : k.fall;
    return ((kOne30 - c) * x + c * tracker) >> 30;
}

// Newton's integer square root.
uint64_t SquareRoot(uint64_t v) {
    if (v < 2)
        return v;
    // Starts at or above the root and stops once the next guess no longer falls. For 10 the
    // guesses are 10, 5, 3 and the result is 3, the root rounded down.
    uint64_t x = v, y = (x + 1) / 2;
    while (y < x) {
        x = y;
        y = (x + v / x) / 2;
    }
    return x;
}

const RateRow *FindRate(uint32_t rate) {
    const RateRow *row = std::find_if(std::begin(kRates), std::end(kRates), [rate](const RateRow &r) { return r.rate == rate; });
    return row == std::end(kRates) ? nullptr : row;
}

// Order matters: the speech decision compares trackers already moved by this sub-frame, while the
// speech coefficients depend on the ratio left by the previous one.
void UpdateLevels(ZetAudioOldAgc *agc, uint64_t rms, int32_t flag) {
    const bool startUp = agc->subFramesAnalysed < kStartUpSubframes;
    agc->slowLevel = Track(agc->slowLevel, rms, startUp ? Coefficients{k050, k050} : Coefficients{k098, k0983});
    agc->mediumLevel = Track(agc->mediumLevel, rms, startUp ? Coefficients{k050, k050} : Coefficients{k0955, k0975});
    agc->fastLevel = Track(agc->fastLevel, rms, startUp ? Coefficients{k050, k050} : Coefficients{k050, k090});
    // After start-up the background rises very slowly and falls faster, so speech hardly lifts it.
    // It is held at 10 or more.
    agc->backgroundLevel = std::max(
        Track(agc->backgroundLevel, rms, startUp ? Coefficients{k0983, k098} : Coefficients{k099995, k0995}),
        uint64_t{10} << 16);
    // Speech counts only when the medium tracker exceeds the larger of the slow and background
    // levels by about 9 %, the flag says speech and the sub-frame is loud enough. With slow at
    // 1000 and background at 200, medium must pass about 1090.
    agc->speechUpdate = agc->mediumLevel > ((agc->onsetMargin * std::max(agc->slowLevel, agc->backgroundLevel)) >> 30) &&
                        flag == ZET_AUDIO_OLD_AGC_SPEECH && rms > agc->minSpeechRms;
    const uint64_t floor10Db = LevelQ16(10.0);
    if (flag == ZET_AUDIO_OLD_AGC_NO_SPEECH || rms < agc->noiseLevel) {
        // The input is capped at twice the estimate, so one loud sub-frame flagged as no speech
        // can lift a settled estimate by only about 0.005 %.
        const uint64_t x = startUp ? rms : std::min(rms, 2 * agc->noiseLevel);
        agc->noiseLevel = Track(agc->noiseLevel, x, startUp ? Coefficients{k0999, k050} : Coefficients{k099995, k0999});
    }
    agc->noiseLevel = std::max(agc->noiseLevel, floor10Db);
    if (agc->speechUpdate) {
        Coefficients k;
        // More than 3 dB below the target, the speech level rises fast and falls slowly; more than
        // 3 dB above, the reverse. Either way the tracker is quick in the direction that shrinks
        // the error.
        if (agc->outputRatio < Q(0.708, 23))
            k = startUp ? Coefficients{k085, k090} : Coefficients{k085, k0999};
        else if (agc->outputRatio > Q(1.412, 23))
            k = startUp ? Coefficients{k090, k085} : Coefficients{k0999, k085};
        else
            k = startUp ? Coefficients{k095, k095} : Coefficients{k0925, k0993};
        agc->speechLevel = std::max(Track(agc->speechLevel, agc->fastLevel, k), floor10Db);
    }
    // Q16 times Q23 over Q16 gives Q23. Speech at 1000 with gain 2.0 and a target of 1000 gives
    // 2.0, stored as 16777216.
    agc->outputRatio = agc->speechLevel * agc->gain / agc->targetRms;
}

// The slew factor for this sub-frame; 1.0 until the first application.
uint64_t ChooseFactor(ZetAudioOldAgc *agc) {
    // The first call only sets the flag; both factors are still 1.0 from the initialization.
    if (!agc->slewReady) {
        agc->slewReady = ZET_TRUE;
    } else {
        // Folds the error to 1 or more, so too quiet and too loud by the same amount share a band.
        // A ratio of 0.5 is 2^22, and 2^46 / 2^22 = 2^24, which is 2.0. The maximum avoids
        // division by zero.
        const uint64_t e = agc->outputRatio >= kOne23 ? agc->outputRatio : (uint64_t{1} << 46) / std::max<uint64_t>(agc->outputRatio, 1);
        if (e >= kEightDb) {
            agc->upFactor = agc->maxFactor;
        } else {
            // Bands are 0.5 dB wide: an error of 1.2 is 1.58 dB and gives j = 3.
            uint32_t j = 0;
            while (j + 1 < ZET_AUDIO_OLD_AGC_BANDS && e >= Q(std::pow(10.0, (j + 1) / 40.0), 23))
                ++j;
            agc->upFactor = std::max(agc->slewLadder[j], agc->minFactor);
        }
        // The reciprocal in Q30, so a fall takes as long as the matching rise.
        agc->downFactor = (uint64_t{1} << 60) / agc->upFactor;
    }
    // The gain falls when amplified speech reaches the target or amplified noise reaches its
    // limit; the noise limit wins even if speech is still too quiet.
    uint64_t factor = ((agc->speechLevel * agc->gain) >> 23) >= agc->targetRms ||
                              ((agc->noiseLevel * agc->gain) >> 23) >= agc->maxNoiseOut
                          ? agc->downFactor
                          : agc->upFactor;
    // Without fresh speech the gain may fall or hold but not rise, so pauses are not pumped up.
    if (!agc->speechUpdate)
        factor = std::min(factor, kOne30);
    return factor;
}

// Slews the gain per sample frame and limits every output to the peak limit.
void ApplyGain(ZetAudioOldAgc *agc, int16_t *samples, uint32_t count, uint64_t factor) {
    const uint32_t channels = agc->numChannels;
    // Steps by whole sample frames; leftover samples that do not fill one stay as they are.
    for (uint32_t i = 0; i + channels <= count; i += channels) {
        agc->gain = std::min((agc->gain * factor) >> 30, kMaxGain);
        // The largest magnitude over the channels decides, so both channels get the same gain and
        // keep their balance.
        uint64_t largest = 0;
        for (uint32_t c = 0; c < channels; ++c)
            largest = std::max<uint64_t>(largest, (uint64_t)std::abs((int64_t)samples[i + c]));
        // Cuts the gain at once, and the cut persists; it recovers only through later factors.
        // With a limit of 31622.8, a sample of 20000 at gain 2.0 brings the gain down to about
        // 1.58. A magnitude of 0 never reaches the division.
        if (largest * agc->gain > agc->peakLimit)
            agc->gain = agc->peakLimit / largest;
        // The product cannot exceed the peak limit, which is at most about 31623, so it fits in 16
        // bits. The division truncates towards zero.
        for (uint32_t c = 0; c < channels; ++c)
            samples[i + c] = (int16_t)((int64_t)samples[i + c] * (int64_t)agc->gain / (int64_t)kOne23);
    }
}

void AudioOldAgcSubframe(ZetAudioOldAgc *agc, int16_t *samples, uint32_t count, int32_t flag) {
    // A negative flag skips the analysis: the gain is held and only the peak limit can lower it.
    if (flag < 0) {
        ApplyGain(agc, samples, count, kOne30);
        return;
    }
    const uint32_t channels = agc->numChannels, frames = count / channels;
    uint64_t sum = 0;
    // Only the first channel is measured.
    for (uint32_t i = 0; i < frames; ++i)
        sum += (uint64_t)((int64_t)samples[i * channels] * samples[i * channels]);
    // Digital silence leaves samples, gain and trackers unchanged and does not count towards
    // start-up.
    if (sum == 0 || frames == 0)
        return;
    // Shifting by 32 before the root yields 16 fraction bits after it: a constant amplitude of
    // 1000 gives 65536000. The shifted sum can exceed 64 bits, hence the wider type.
    const uint64_t rms = SquareRoot((uint64_t)(((unsigned __int128)sum << 32) / frames));
    UpdateLevels(agc, rms, flag);
    ApplyGain(agc, samples, count, ChooseFactor(agc));
    agc->subFramesAnalysed = std::min(agc->subFramesAnalysed + 1, kStartUpSubframes);
}

// The Q30 per-sample factor of error band j: 40 (j/16)^3 dB per second.
uint64_t LadderFactor(uint32_t sampleRate, uint32_t band) {
    // The cube keeps corrections gentle near the target: band 8 moves 5 dB per second, band 15
    // about 33.
    const double j = band / 16.0;
    return Q(std::exp(std::log(10.0) / 20.0 * 40.0 * j * j * j / sampleRate), 30);
}

} // namespace

ZetAudioOldAgc *ZetAudioOldAgcInitialize(uint32_t sampleRate, uint32_t frameSamples, ZetAudioOldAgc *agc,
                                         uint32_t numChannels) {
    if (agc == nullptr)
        return nullptr;
    const RateRow *row = FindRate(sampleRate);
    if (row == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_DEBUG, gZetAudioOldAgcLogCategory, "Sampling Frequency Was Not Supported");
        return nullptr;
    }
    // The flags hold 16 sub-frames; a channel count of 0 would make a sub-frame empty.
    const uint32_t subFrameSamples = sampleRate / 100 * numChannels;
    // The channel test comes first, so the division is not reached with a sub-frame size of 0. All
    // checks precede the first write, so a refusal leaves the object unchanged.
    if (numChannels < 1 || numChannels > 2 || frameSamples / subFrameSamples > ZET_AUDIO_OLD_AGC_MAX_SUBFRAMES) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioOldAgcLogCategory,
                "Gain control: %u channels and frames of %u samples are not supported", numChannels, frameSamples);
        return nullptr;
    }
    agc->numChannels = numChannels;
    agc->sampleRate = sampleRate;
    agc->frameSamples = frameSamples;
    agc->subFrameSamples = subFrameSamples;
    agc->subFrameCount = frameSamples / subFrameSamples;
    agc->subFramesAnalysed = 0;
    agc->slewReady = ZET_FALSE;
    agc->speechUpdate = ZET_FALSE;
    // targetLevel must already be stored. The on and mute switches are not touched here, so they
    // survive a reinitialization.
    const int32_t target = std::clamp(agc->targetLevel, 40, 90);
    agc->targetRms = LevelQ16(target);
    agc->onsetMargin = 1170576685;
    agc->backgroundLevel = agc->slowLevel = agc->mediumLevel = agc->fastLevel = agc->speechLevel = uint64_t{200} << 16;
    agc->gain = kOne23;
    agc->upFactor = agc->downFactor = kOne30;
    for (uint32_t j = 0; j < ZET_AUDIO_OLD_AGC_BANDS; ++j)
        agc->slewLadder[j] = LadderFactor(sampleRate, j);
    agc->maxFactor = agc->slewLadder[ZET_AUDIO_OLD_AGC_BANDS - 1];
    agc->minFactor = row->minFactor;
    // About 0.1 in Q23, so the first speech update uses the coefficients for output that is too
    // quiet.
    agc->outputRatio = 838861;
    // 1.5 times the target amplitude but at most that of 90 dB: a target of 60 dB gives 1500, one
    // of 90 dB about 31623.
    agc->peakLimit = Q(std::min(1.5 * std::pow(10.0, target / 20.0), std::pow(10.0, 90.0 / 20.0)), 23);
    agc->minSpeechRms = uint64_t{250} << 16;
    // Starts high, so at gain 1.0 it is above the noise limit of about 178 and bars a rise until
    // the estimate has come down.
    agc->noiseLevel = uint64_t{2000} << 16;
    agc->maxNoiseOut = LevelQ16(45.0);
    std::fill(std::begin(agc->vadFlags), std::end(agc->vadFlags), ZET_AUDIO_OLD_AGC_SPEECH);
    return agc;
}

ZetAudioOldAgc *ZetAudioOldAgcConstruct(ZetAudioOldAgc *agc, uint32_t sampleRate, uint32_t numChannels,
                                        uint32_t frameSamples, int32_t targetLevel) {
    if (agc == nullptr)
        return nullptr;
    memset(agc, 0, sizeof *agc);
    // Set before the initialization, which derives the target and the peak limit from it. The
    // cleared object starts with gain control off.
    agc->targetLevel = targetLevel;
    if (ZetAudioOldAgcInitialize(sampleRate, frameSamples, agc, numChannels) == nullptr)
        return nullptr;
    ZetMutexConstruct(&agc->lock);
    return agc;
}

void ZetAudioOldAgcDestruct(ZetAudioOldAgc *agc) {
    if (agc != nullptr)
        ZetMutexDestruct(&agc->lock);
}

void ZetAudioOldAgcReinitialize(ZetAudioOldAgc *agc) {
    if (agc == nullptr)
        return;
    // The initialization takes no lock itself, so it is held here; the object's own stored
    // settings are fed back in.
    ZetMutexGuard guard(&agc->lock);
    ZetAudioOldAgcInitialize(agc->sampleRate, agc->frameSamples, agc, agc->numChannels);
}

namespace {

template <typename F> void Locked(ZetAudioOldAgc *agc, F f) {
    if (agc == nullptr)
        return;
    ZetMutexGuard guard(&agc->lock);
    f(agc);
}

} // namespace

void ZetAudioOldAgcSetAgcOn(ZetAudioOldAgc *agc) {
    Locked(agc, [](ZetAudioOldAgc *a) { a->agcOn = ZET_TRUE; });
}
void ZetAudioOldAgcSetAgcOff(ZetAudioOldAgc *agc) {
    Locked(agc, [](ZetAudioOldAgc *a) { a->agcOn = ZET_FALSE; });
}
ZetBool ZetAudioOldAgcIsAgcOn(ZetAudioOldAgc *agc) {
    // Stays false for a null pointer, as the lambda is then not run.
    ZetBool on = ZET_FALSE;
    Locked(agc, [&on](ZetAudioOldAgc *a) { on = a->agcOn; });
    return on;
}
void ZetAudioOldAgcSetMuteOn(ZetAudioOldAgc *agc) {
    Locked(agc, [](ZetAudioOldAgc *a) { a->muted = ZET_TRUE; });
}
void ZetAudioOldAgcSetMuteOff(ZetAudioOldAgc *agc) {
    Locked(agc, [](ZetAudioOldAgc *a) { a->muted = ZET_FALSE; });
}
// flags must hold one entry more than the number of whole sub-frames in a frame.
void ZetAudioOldAgcSetVadFlags(ZetAudioOldAgc *agc, const int32_t *flags) {
    Locked(agc, [flags](ZetAudioOldAgc *a) { memcpy(a->vadFlags, flags, (a->subFrameCount + 1) * sizeof(int32_t)); });
}

void ZetAudioOldAgcProcess(ZetAudioOldAgc *agc, int16_t *samples) {
    Locked(agc, [samples](ZetAudioOldAgc *a) {
        // While switched off, samples and trackers both stay as they are.
        if (!a->agcOn)
            return;
        // A frame shorter than a sub-frame is one sub-frame; the last one takes the remainder.
        const uint32_t count = std::max<uint32_t>(a->subFrameCount, 1);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t start = i * a->subFrameSamples;
            // At 48000 mono, a frame of 1000 samples is two sub-frames, of 480 and 520 samples. A
            // frame of 200 is one sub-frame of 200.
            const uint32_t length = i + 1 == count ? a->frameSamples - start : a->subFrameSamples;
            AudioOldAgcSubframe(a, samples + start, length, a->vadFlags[i]);
        }
    });
}
