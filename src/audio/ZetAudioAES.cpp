// Echo suppressor: the two entry points, the reference and flag rings, the
// double-talk tracker and the spectral stage per sub-frame (built on the
// spectral pieces shared with the noise suppressor).
#include "audio/ZetAudioAES.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "Os/ZetLog.h"
#include "audio/ZetAudio.h"

namespace {

// Ducking gains in Q10 for 0 .. 10 dB down.
constexpr int32_t kDuckGain[11] = {1024, 913, 813, 725, 646, 576, 513, 457, 408, 363, 324};

// Input of one far conversion: 3840 outputs from up to 48000 Hz into 8000 Hz, plus the leftover.
constexpr uint32_t kFarInputMax = ZET_AUDIO_AES_MAX_FAR_SAMPLES * 6 + ZET_AUDIO_AES_LEFTOVER + 2;
// Room for both halves of one far conversion: the raw input sits at the start and the converted
// mono output begins at kFarInputMax, so the two never overlap.
constexpr uint32_t kFarScratch = kFarInputMax + ZET_AUDIO_AES_MAX_FAR_SAMPLES + 8;

// The remainder in C++ takes the sign of the dividend, so a position behind slot 0 needs the
// length added back. Wrap(-1, 8) gives 7. Ring indices found by subtraction go through here; those
// that only grow use a plain remainder.
uint32_t Wrap(int64_t position, uint32_t length) {
    const int64_t r = position % (int64_t)length;
    return (uint32_t)(r < 0 ? r + length : r);
}

// The one list of heap arrays and their lengths. Allocation and release both walk it, so an array
// added here is covered by both and its two sizes cannot drift apart. The lengths come from the
// geometry fields, which must be set before the first walk and stay unchanged until the release.
template <typename F> void AudioAESForEachArray(ZetAudioAES *a, F f) {
    const size_t n = a->fftSize, h = a->halfFft + 1, d = ZET_AUDIO_AES_SPECTRUM_DEPTH, s = a->subframeSamples;
    f(a->referenceRing, a->referenceRingLength);
    f(a->farAnalysis, n);
    f(a->farSpectrum, n);
    f(a->nearAnalysis, n);
    f(a->nearSpectrum, n);
    // The power histories hold one spectrum of h bins per slot: slot 0 is the current sub-frame
    // and the last slot is the oldest.
    f(a->nearPower, d * h);
    f(a->farPower, d * h);
    f(a->comfortNoise, n);
    f(a->synthesis, n);
    f(a->noisePower, h);
    f(a->echoPath, h);
    f(a->window, 2 * s + 1);
    f(a->noiseSequence, 2 * s);
    f(a->fftInput, n);
    f(a->farNoise, h);
    f(a->farNoiseSmoothed, h);
    f(a->nearNoise, h);
    f(a->nearNoiseSmoothed, h);
    f(a->gains, h);
    f(a->comfortShape, h);
    f(a->outputTail, s);
    f(a->residualPower, h);
    f(a->noiseSpectrum, n);
    f(a->residualGain, h);
    f(a->nearInput, (size_t)a->frameSamples);
    f(a->farScratch, (size_t)kFarScratch);
}

// Also runs when an allocation failed part of the way through the list.
void FreeArrays(ZetAudioAES *a) {
    AudioAESForEachArray(a, ZetAudioArrayRelease{a->allocator});
}

// One non-zero flag anywhere in the window is enough to deny quiet, so the noise trackers stay
// cautious for several sub-frames around speech.
bool Quiet(const int32_t *window) {
    return std::all_of(window, window + ZET_AUDIO_AES_WINDOW, [](int32_t v) { return v == 0; });
}

// --- spectral stage ---

void Smooth(const float *in, float *out, uint32_t h) {
    // The end bins have a single neighbour and are copied. The others take a 1-2-1 average: 0, 4,
    // 0 gives 2 in the middle. The input and output must be different arrays, since in[j - 1] is
    // read after out[j - 1] is written.
    out[0] = in[0];
    out[h - 1] = in[h - 1];
    for (uint32_t j = 1; j + 1 < h; ++j)
        out[j] = (in[j - 1] + 2.0f * in[j] + in[j + 1]) / 4.0f;
}

// Updates the noise floors that ApplyGains, the comfort noise and ResidualShaping build on, so it
// must run before them. It measures the oldest spectrum in each history rather than the current
// one; the quiet test therefore covers flags that are newer than the measured sound, and the start
// of speech can be noticed before its power reaches the estimate.
void NoiseEstimation(ZetAudioAES *a, int32_t farPeak, int32_t nearPeak) {
    const uint32_t h = a->halfFft + 1;
    const float *farOld = a->farPower + (ZET_AUDIO_AES_SPECTRUM_DEPTH - 1) * h;
    const float *nearOld = a->nearPower + (ZET_AUDIO_AES_SPECTRUM_DEPTH - 1) * h;
    // A far block of digital silence says nothing about the noise floor and would drag it to zero,
    // so the estimate is frozen. The count freezes too, which makes the 50 warm-up steps mean 50
    // sub-frames with sound.
    if (farPeak != 0) {
        const bool quiet = Quiet(a->farWindowA);
        for (uint32_t j = 0; j < h; ++j) {
            ZetAudioAesNoiseTrack(&a->farNoise[j], farOld[j], a->farNoiseCount < 50, quiet, 0.5f);
            // The floor keeps the estimate positive; ApplyGains takes ratios against it.
            a->farNoise[j] = std::max(a->farNoise[j], 1e-5f);
        }
        Smooth(a->farNoise, a->farNoiseSmoothed, h);
        a->farNoiseCount = std::min(50u, a->farNoiseCount + 1);
    }
    if (nearPeak == 0)
        return;
    const bool quiet = Quiet(a->nearWindowA);
    if (quiet) {
        float total = 0.0f;
        for (uint32_t j = 0; j < h; ++j)
            total += nearOld[j];
        // Mean power per bin, used below to tell steady noise from a sudden louder sound that the
        // speech flags missed.
        const float t = total / (float)a->halfFft;
        const float u = a->nearNoiseCount < 25 ? 0.9f : 0.98f;
        for (uint32_t b = 0; b < a->bandCount; ++b) {
            const float c = ZetAudioBandMean(&a->bands, nearOld, b);
            float &level = a->bandNoiseLevel[b];
            // During warm-up this is a plain running average. Later a band moves only while the
            // whole spectrum is near the reference, and its input is capped at twice the level:
            // with level 1 and a measured 10, the result is 0.98 + 0.02 * 0.8 * 2 = 1.012, so a
            // burst raises it by at most 1.2 percent per sub-frame. A steady input c settles at
            // 0.8 c.
            if (a->nearNoiseCount < 25)
                level = u * level + (1.0f - u) * c;
            else if (t < 1.5f * a->nearNoiseReference)
                level = u * level + (1.0f - u) * 0.8f * std::min(c, 2.0f * level);
        }
        // Updated after the band loop, so the bands are gated by the reference from before this
        // sub-frame. The first 50 counts let it move freely from its start value; after that a
        // mean of 1.5 times the reference or more is ignored.
        if (a->nearNoiseCount < 50 || t < 1.5f * a->nearNoiseReference)
            a->nearNoiseReference = u * a->nearNoiseReference + (1.0f - u) * t;
        // Falls fast and rises slowly, following the quiet floor. From 100, a mean of 50 gives 75
        // at once, while a mean of 200 gives 125 during warm-up and 101 afterwards.
        // ZetAudioAESRunEchoSuppressor scales this level into the threshold it hands to the delay
        // estimation.
        float &l = a->nearNoiseLevel;
        if (t <= l)
            l = 0.5f * l + 0.5f * t;
        else
            l = a->nearNoiseCount < 50 ? 0.75f * l + 0.25f * t : 0.99f * l + (1.0f - 0.99f) * t;
    }
    // Unlike the band levels, the per-bin floor is updated during speech as well, with the quiet
    // verdict passed on to the tracker. The count also advances on speech.
    for (uint32_t j = 0; j < h; ++j) {
        ZetAudioAesNoiseTrack(&a->nearNoise[j], nearOld[j], a->nearNoiseCount < 25, quiet, 0.75f);
        a->nearNoise[j] = std::max(a->nearNoise[j], 1e-5f);
    }
    Smooth(a->nearNoise, a->nearNoiseSmoothed, h);
    a->nearNoiseCount = std::min(50u, a->nearNoiseCount + 1);
}

// Derives a gain per bin from the predicted echo, applies it to the near spectrum and tops the
// result up with comfort noise. x is the lowest gain a bin may get, so an x of 1 leaves the near
// spectrum unscaled.
void ApplyGains(ZetAudioAES *a, float x) {
    const uint32_t h = a->halfFft + 1, n = a->fftSize;
    const float *p0 = a->farPower, *p1 = p0 + h, *p2 = p1 + h, *p3 = p2 + h;
    float *g = a->gains;
    for (uint32_t j = 0; j < h; ++j) {
        // The echo of older far sound is still arriving through the room, so the three previous
        // sub-frames count too, with the older two at reduced weight. This needs a history of at
        // least four slots.
        const float far = p0[j] + p1[j] + 0.5f * p2[j] + 0.1f * p3[j];
        // The echo path is an amplitude ratio, so it is squared before it meets powers.
        const float path2 = a->echoPath[j] * a->echoPath[j];
        const float e = path2 * far;
        const float noise = a->farNoiseSmoothed[j] * path2;
        // Where the microphone's own noise exceeds the echoed far noise, less suppression is
        // needed to hide the echo. Noise powers of 0.004 against 0.001 give a factor of 2; the cap
        // is 10.
        const float s1 = (a->nearNoiseSmoothed[j] > noise && noise > 0.0f)
                             ? std::min(std::sqrt(a->nearNoiseSmoothed[j] / noise), 10.0f)
                             : 1.0f;
        const float nearP = a->nearPower[j];
        // A near power above ten times the predicted echo points to local sound, so the gain is
        // raised to spare it: 100 times the echo gives 0.5 * 10 = 5. At or below ten times, the
        // factor is 1.
        const float s2 = (10.0f * e < nearP && e > 0.0f) ? std::min(0.5f * std::sqrt(nearP / e), 10.0f) : 1.0f;
        // The base gain pushes the far signal down to its own noise floor. Far power at 100 times
        // the noise gives 0.1, which a near-sound factor of 5 lifts to 0.5. The 0.4472 threshold
        // is the square root of 0.2: when the far power is under about five times its noise there
        // is little echo to remove, and a fixed 1.4142 replaces the near-sound factor.
        const float u = std::min(std::sqrt(a->farNoiseSmoothed[j] / (far + 1e-9f)), 1.0f);
        g[j] = a->nearOnly ? 1.0f : std::clamp(u * (u > 0.4472f ? 1.4142f * s1 : s2 * s1), 0.0f, 1.0f);
    }
    g[0] = g[1] = 0.0f;
    float left = g[1];
    // A single open bin between two closed ones would be heard as a short tone, so it takes the
    // lower neighbour's gain: 0.05, 0.6, 0.02 becomes 0.05, 0.02, 0.02. Two open bins side by side
    // are left alone.
    for (uint32_t j = 2; j + 1 < h; ++j) {
        const float before = g[j];
        if (g[j] > 0.1f && left <= 0.1f && g[j + 1] <= 0.1f)
            g[j] = std::min(left, g[j + 1]);
        left = before;
    }
    float *bins = a->nearSpectrum;
    float before = 0.0f, after = 0.0f;
    // Spectra are packed: bin j lies at 2j - 1 and 2j, with the lowest bin at index 0 and the
    // highest at n - 1. Those two have one value each and are cleared after the loop. The floor x
    // is applied after the lone-bin pass so that the pass cannot undercut it.
    for (uint32_t j = 1; j + 1 < h; ++j) {
        g[j] = std::max(g[j], x);
        before += bins[2 * j - 1] * bins[2 * j - 1] + bins[2 * j] * bins[2 * j];
        bins[2 * j - 1] *= g[j];
        bins[2 * j] *= g[j];
        after += bins[2 * j - 1] * bins[2 * j - 1] + bins[2 * j] * bins[2 * j];
    }
    bins[0] = bins[n - 1] = 0.0f;
    // The share of near power that survived; the small constant avoids a division by zero on a
    // silent sub-frame.
    const float ratio = after / (before + 1e-6f);
    // When under a tenth survives in two sub-frames running, and the floor x is low as well, what
    // is left is mostly echo residue and is replaced with comfort noise. Otherwise the noise fills
    // in around the signal. A ratio of exactly 0 takes the fill branch.
    if (ratio > 0.0f && ratio < 0.1f && a->previousRatio < 0.1f && x < 0.1f)
        ZetAudioComfortNoiseReplace(bins, a->comfortNoise, n);
    else
        ZetAudioComfortNoiseFill(bins, a->comfortNoise, n);
    a->previousRatio = ratio;
}

// A second pass over the spectrum that ApplyGains left, comfort noise included. Bands close to the
// background reference are turned down and bands well above it pass, which lowers residue without
// touching clear speech.
void ResidualShaping(ZetAudioAES *a) {
    const uint32_t h = a->halfFft + 1, n = a->fftSize, bands = a->bandCount;
    ZetAudioPowerSpectrum(a->nearSpectrum, n, a->residualPower);
    for (uint32_t b = 0; b < bands; ++b)
        a->residualBandLevel[b] =
            std::max(0.45f * a->residualBandLevel[b] + 0.55f * ZetAudioBandMean(&a->bands, a->residualPower, b), 1e-6f);
    // The first sub-frame with near sound after a reset seeds the reference, at no less than 16.
    // The 1e-6 floors here and on the levels keep the logarithms below finite.
    if (a->residualFirst)
        for (uint32_t b = 0; b < bands; ++b)
            a->residualReference[b] = std::max(a->residualBandLevel[b], 16.0f);
    float sum = 0.0f;
    for (uint32_t b = 0; b < bands; ++b) {
        // Decibels above the reference, with anything below it counted as 0.
        const float q = std::max(10.0f * std::log10(a->residualBandLevel[b] / a->residualReference[b]), 0.0f);
        // Rounds to steps of 0.375 dB with a minimum of 6: 12 dB gives 12.1875 / 0.375 = 32.5, so
        // 32. Excesses under about 2.4 dB all share step 6, which adds no relief below.
        a->residualSteps[b] = std::max((int32_t)((q + 0.1875f) / 0.375f), 6);
        sum += a->residualReference[b] * a->bands.width[b];
    }
    // The base attenuation in dB deepens with the total background power and stops at -12, reached
    // at a sum of about 15.8.
    const float l = std::max(10.0f * std::log10(1.0f / sum), -12.0f);
    for (uint32_t b = 0; b < bands; ++b) {
        // Each step above 6 gives back 0.36 dB, up to unity gain. Step 32 with a base of -12 gives
        // -12 + 26 * 0.36 = -2.64 dB, a gain of about 0.74.
        const float d = std::min((float)(a->residualSteps[b] - 6) * 12.0f / 33.3333f + l, 0.0f);
        a->residualBandGain[b] = std::pow(10.0f, d / 20.0f);
    }
    ZetAudioBandSpread(&a->bands, a->residualBandGain, a->residualGain);
    a->residualGain[0] = a->residualGain[1] = 0.0f;
    float *bins = a->nearSpectrum;
    for (uint32_t j = 1; j + 1 < h; ++j) {
        bins[2 * j - 1] *= a->residualGain[j];
        bins[2 * j] *= a->residualGain[j];
    }
    bins[0] = bins[n - 1] = 0.0f;
    // The reference learns from the raw near power, not from the shaped spectrum, and does so
    // after the gains were formed. Learning from the output would let the attenuation feed back
    // into its own reference.
    if (Quiet(a->nearWindowA)) {
        const float *nearOld = a->nearPower + (ZET_AUDIO_AES_SPECTRUM_DEPTH - 1) * h;
        const float u = a->nearNoiseCount < 25 ? 0.9f : 0.99f;
        for (uint32_t b = 0; b < bands; ++b)
            a->residualReference[b] = std::max(
                u * a->residualReference[b] + (1.0f - u) * ZetAudioBandMean(&a->bands, nearOld, b), 1e-6f);
    }
    a->residualFirst = ZET_FALSE;
}

// The result is truncated, so a peak below 1 counts as silence. The samples come from 16-bit
// integers, and the callers compare the peak with 0 alone.
int32_t Peak(const float *x, uint32_t n) {
    float peak = 0.0f;
    for (uint32_t i = 0; i < n; ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return (int32_t)peak;
}

// Takes one sub-frame from samples to samples: transform both sides, update the noise and echo
// path estimates, apply the gains, shape the residue, then return to the time domain. The caller
// must have placed the ring read positions and the flag windows for this sub-frame.
void ProcessSubframe(ZetAudioAES *a, const float *near, int16_t *out, uint32_t k, float x, int32_t evidence) {
    const uint32_t s = a->subframeSamples, h = a->halfFft + 1, n = a->fftSize;
    // The far block is read whole from the ring, not shifted like the near one, because a new
    // delay estimate can move the read position between frames.
    for (uint32_t i = 0; i < 2 * s; ++i)
        a->farAnalysis[i] = a->referenceRing[(a->referenceReadPosition + i) % a->referenceRingLength];
    const int32_t farPeak = Peak(a->farAnalysis, 2 * s);
    memmove(a->nearAnalysis, a->nearAnalysis + s, s * sizeof(float));
    std::copy_n(near, s, a->nearAnalysis + s);
    const int32_t nearPeak = Peak(a->nearAnalysis, 2 * s);
    ZetAudioWindowedTransform(&a->fft, a->window, a->farAnalysis, 2 * s, a->fftInput, a->farSpectrum);
    ZetAudioWindowedTransform(&a->fft, a->window, a->nearAnalysis, 2 * s, a->fftInput, a->nearSpectrum);
    // The far flag at the delayed read index, so the reported state belongs to the far sound
    // compared with this near sub-frame.
    a->subframeStates[k] = a->farFlagsA[a->flagRingReadIndex];
    ZetAudioPowerSpectrum(a->farSpectrum, n, a->farPower);
    ZetAudioPowerSpectrum(a->nearSpectrum, n, a->nearPower);
    if (farPeak != 0 || nearPeak != 0)
        NoiseEstimation(a, farPeak, nearPeak);
    // The path is learned only when the delay estimation marks this sub-frame as evidence. It
    // drops quickly and climbs slowly: from 1, a measured 0.5 gives 0.9 and a measured 2 gives
    // 1.03, so local speech leaking into the measurement raises it little.
    if (evidence == 1) {
        for (uint32_t j = 0; j < h; ++j) {
            const float e = std::sqrt(a->nearPower[j] / (a->farPower[j] + 1e-13f));
            float &path = a->echoPath[j];
            path = path > e ? 0.8f * path + (1.0f - 0.8f) * e : 0.97f * path + (1.0f - 0.97f) * e;
        }
    }
    ZetAudioComfortNoiseNext(&a->comfort, &a->fft, a->window, a->fftInput, a->noiseSpectrum);
    ZetAudioComfortNoiseShape(&a->comfort, &a->bands, a->bandNoiseLevel, 1.0f, a->comfortBandGain, a->comfortShape,
                              a->noiseSpectrum, a->comfortNoise);
    ApplyGains(a, x);
    if (nearPeak != 0)
        ResidualShaping(a);
    // Copying runs from the oldest slot down, so each spectrum is moved on before it is
    // overwritten. It comes last because the noise estimates and gains above expect slot 1 to hold
    // the previous sub-frame. Slot 0 is refilled by the next one.
    for (uint32_t d = ZET_AUDIO_AES_SPECTRUM_DEPTH - 1; d >= 1; --d) {
        std::copy_n(a->farPower + (d - 1) * h, h, a->farPower + d * h);
        std::copy_n(a->nearPower + (d - 1) * h, h, a->nearPower + d * h);
    }
    ZetAudioOverlapAdd(&a->fft, a->nearSpectrum, a->window, s, a->synthesis, a->outputTail, out);
}

// The caller holds the suppressor's lock. ZetAudioAESConstruct relies on this as well: the window
// and the band tables get their contents here.
void AudioAESResetLocked(ZetAudioAES *a) {
    const uint32_t h = a->halfFft + 1, n = a->fftSize, s = a->subframeSamples;
    // Starts the writer so that one far frame later it is exactly the delay plus one sub-frame
    // ahead of read position 0. With a delay of 960 and frame and sub-frame of 480, it starts at
    // 960 and reaches 1440, and 1440 - (960 + 480) = 0. The flag ring index follows the same idea
    // in sub-frames.
    a->referenceWritePosition = Wrap((int64_t)a->delaySamples + s - a->frameSamples, a->referenceRingLength);
    a->referenceReadPosition = 0;
    a->flagRingWriteIndex = Wrap((int64_t)a->delaySubframes - 1, ZET_AUDIO_AES_FLAG_RING);
    a->flagRingReadIndex = 0;
    for (int32_t *ring : {a->farFlagsA, a->farFlagsB, a->farFlagsC})
        std::fill_n(ring, ZET_AUDIO_AES_FLAG_RING, 0);
    std::fill_n(a->subframeStates, ZET_AUDIO_AES_MAX_SUBFRAMES, 0);
    for (int32_t *w : {a->nearWindowA, a->nearWindowB, a->nearWindowC, a->farWindowA, a->farWindowB, a->farWindowC})
        std::fill_n(w, ZET_AUDIO_AES_WINDOW, 0);
    std::fill_n(a->referenceRing, a->referenceRingLength, 0.0f);
    a->resamplerLeftoverCount = 0;
    a->nearOnly = ZET_FALSE;
    {
        ZetAudioAESTalkTracker *t = &a->talkTracker;
        // The tracker's lock is taken inside the suppressor's, the order used throughout;
        // reversing it elsewhere could deadlock.
        ZetMutexGuard guard(&t->lock);
        std::fill_n(t->nearRing, ZET_AUDIO_AES_NEAR_RING, 0);
        std::fill_n(t->doubleTalkRing, ZET_AUDIO_AES_TALK_RING, 0);
        std::fill_n(t->farOnlyRing, ZET_AUDIO_AES_TALK_RING, 0);
        t->nearRingIndex = t->talkRingIndex = 0;
        t->doubleTalkCount = t->farOnlyCount = 0;
        t->pendingFarSubframes = t->farActiveTotal = t->nearSubframeTotal = 0;
        t->echoPathLikely = ZET_TRUE;
        t->farOnlyNow = ZET_FALSE;
    }
    ZetAppCapturerAudioInfoReset(&a->micInfo);
    ZetAppRendererAudioInfoReset(&a->spkInfo);
    for (float *p : {a->farAnalysis, a->farSpectrum, a->nearAnalysis, a->nearSpectrum, a->comfortNoise, a->synthesis,
                     a->fftInput, a->noiseSpectrum})
        std::fill_n(p, n, 0.0f);
    std::fill_n(a->nearPower, ZET_AUDIO_AES_SPECTRUM_DEPTH * h, 0.0f);
    std::fill_n(a->farPower, ZET_AUDIO_AES_SPECTRUM_DEPTH * h, 0.0f);
    for (float *p : {a->noisePower, a->gains, a->comfortShape, a->residualPower})
        std::fill_n(p, h, 0.0f);
    // A path of 1 assumes the far sound returns at full strength, so suppression starts strong and
    // eases as evidence lowers the path.
    std::fill_n(a->echoPath, h, 1.0f);
    for (float *p : {a->farNoise, a->farNoiseSmoothed, a->nearNoise, a->nearNoiseSmoothed})
        std::fill_n(p, h, 0.001f);
    std::fill_n(a->outputTail, s, 0.0f);
    std::fill_n(a->bandNoiseLevel, ZET_AUDIO_MAX_BANDS, 1e-6f);
    std::fill_n(a->comfortBandGain, ZET_AUDIO_MAX_BANDS, 0.0f);
    std::fill_n(a->residualBandLevel, ZET_AUDIO_MAX_BANDS, 1e-6f);
    std::fill_n(a->residualReference, ZET_AUDIO_MAX_BANDS, 1e-6f);
    std::fill_n(a->residualSteps, ZET_AUDIO_MAX_BANDS, 0);
    std::fill_n(a->residualBandGain, ZET_AUDIO_MAX_BANDS, 1.0f);
    std::fill_n(a->residualGain, h, 1.0f);
    a->nearNoiseLevel = 1.0f;
    a->nearNoiseReference = 256.0f;
    a->residualFirst = ZET_TRUE;
    a->previousRatio = 0.0f;
    a->nearNoiseCount = a->farNoiseCount = 0;
    ZetAudioSineWindowBuild(a->window, 2 * s);
    ZetAudioComfortNoiseReset(&a->comfort);
    ZetAudioBandTablesBuild(&a->bands, a->bandCount);
}

// Near side of the double-talk tracker; reads the far flag-B ring.
void TalkTrackerNear(ZetAudioAES *a, const int32_t *flagsC) {
    ZetAudioAESTalkTracker *t = &a->talkTracker;
    ZetMutexGuard guard(&t->lock);
    for (uint32_t k = 0; k < a->subframesPerFrame; ++k) {
        t->nearRing[t->nearRingIndex] = flagsC[k];
        t->nearRingIndex = (t->nearRingIndex + 1) % ZET_AUDIO_AES_NEAR_RING;
    }
    t->farOnlyNow = ZET_FALSE;
    if (t->pendingFarSubframes > 0) {
        uint32_t active = 0;
        // One far flag is read for each far sub-frame that arrived since the last near frame,
        // starting 36 slots behind the write index. With an index of 40 and two pending, slots 4
        // and 3 are read. The cap keeps a long backlog from counting a slot twice.
        for (uint32_t i = 0; i < std::min(t->pendingFarSubframes, (uint32_t)ZET_AUDIO_AES_FLAG_RING); ++i)
            active += a->farFlagsB[Wrap((int64_t)a->flagRingWriteIndex - 36 - i, ZET_AUDIO_AES_FLAG_RING)] != 0;
        if (active > 0) {
            const bool nearQuiet = std::all_of(t->nearRing, t->nearRing + ZET_AUDIO_AES_NEAR_RING,
                                               [](int32_t v) { return v == 0; });
            // Each active far sub-frame casts one vote, double talk or far only, into two parallel
            // rings. The counts are running sums: the vote being overwritten is subtracted as the
            // new one is added, so the rings need no rescan. A quiet vote over an old double-talk
            // vote gives -1 and +1.
            for (uint32_t i = 0; i < active; ++i) {
                uint8_t &dt = t->doubleTalkRing[t->talkRingIndex];
                uint8_t &fo = t->farOnlyRing[t->talkRingIndex];
                t->doubleTalkCount += (nearQuiet ? 0 : 1) - dt;
                t->farOnlyCount += (nearQuiet ? 1 : 0) - fo;
                dt = nearQuiet ? 0 : 1;
                fo = nearQuiet ? 1 : 0;
                t->talkRingIndex = (t->talkRingIndex + 1) % ZET_AUDIO_AES_TALK_RING;
            }
            if (nearQuiet)
                t->farOnlyNow = ZET_TRUE;
            t->farActiveTotal += active;
            t->doubleTalkCount = std::max(t->doubleTalkCount, 0);
            t->farOnlyCount = std::max(t->farOnlyCount, 0);
            // The likelihood is withdrawn only after 50 active far sub-frames, and only while
            // far-only votes outnumber double-talk votes. Until then an echo path is assumed.
            t->echoPathLikely = (t->farActiveTotal < 50 || t->farOnlyCount <= t->doubleTalkCount) ? ZET_TRUE : ZET_FALSE;
        }
    }
    t->nearSubframeTotal += a->subframesPerFrame;
}

// Swaps two suppressors' states but not their mutexes, which stay in place
// because other threads may hold or wait on them, nor the on flag. The delay
// histograms point into their own records and are pointed back.
void SwapStateKeepingLocks(ZetAudioAES *a, ZetAudioAES *b) {
    // The state is swapped as raw bytes around the kept fields. The comfort noise's pointers lead
    // to heap arrays that travel with the same state, so they need no repair.
    const auto at = [a](const void *field) { return (size_t)((const unsigned char *)field - (unsigned char *)a); };
    std::pair<size_t, size_t> kept[] = {{at(&a->on), sizeof a->on},
                                        {at(&a->lock), sizeof a->lock},
                                        {at(&a->talkTracker.lock), sizeof a->talkTracker.lock},
                                        {at(&a->micInfo.lock), sizeof a->micInfo.lock},
                                        {at(&a->spkInfo.lock), sizeof a->spkInfo.lock}};
    // The loop swaps the gaps between kept fields and needs them in address order. Sorting makes
    // it independent of the order in which the structures declare them.
    std::sort(std::begin(kept), std::end(kept));
    unsigned char *pa = (unsigned char *)a, *pb = (unsigned char *)b;
    size_t from = 0;
    for (const auto &[offset, size] : kept) {
        std::swap_ranges(pa + from, pa + offset, pb + from);
        from = offset + size;
    }
    std::swap_ranges(pa + from, pa + sizeof *a, pb + from);
    for (ZetAudioAES *x : {a, b}) {
        x->micInfo.subHist.counts = x->micInfo.subCounts;
        x->micInfo.msHist.counts = x->micInfo.msCounts;
    }
}

} // namespace

// Builds into memory the caller owns. On failure it returns null with everything it had acquired
// released, and the record must not be destructed.
ZetAudioAES *ZetAudioAESConstruct(ZetAudioAES *aes, uint32_t frameSamples, uint32_t sampleRate,
                                  uint32_t historySamples, ZetAllocator *allocator) {
    if (aes == nullptr || allocator == nullptr)
        return nullptr;
    ZetAudioFrameGrid grid;
    if (!ZetAudioFrameGridFor(&grid, frameSamples, sampleRate, ZET_AUDIO_AES_MAX_SUBFRAMES, "Echo suppressor",
                                 gZetAudioAecLogCategory))
        return nullptr;
    const uint32_t s = grid.subframeSamples;
    // Besides clearing the pointers, this leaves the suppressor switched off; nothing below turns
    // it on.
    memset(aes, 0, sizeof *aes);
    aes->sampleRate = aes->referenceRate = sampleRate;
    aes->subframeSamples = s;
    aes->frameSamples = frameSamples;
    aes->windowSamples = grid.windowSamples;
    aes->fftSize = grid.fftSize;
    aes->halfFft = grid.halfFft;
    aes->delaySamples = frameSamples + historySamples;
    aes->referenceRingLength = historySamples + 9 * frameSamples;
    aes->bandCount = grid.bandCount;
    aes->subframesPerFrame = grid.subframesPerFrame;
    // At least 1, because the reset subtracts 1 to place the flag write index.
    aes->delaySubframes = std::max(1u, historySamples / s);
    aes->flagRingLength = ZET_AUDIO_AES_FLAG_RING;
    aes->spectrumDepth = ZET_AUDIO_AES_SPECTRUM_DEPTH;
    aes->allocator = allocator;
    if (ZetAudioFftConstruct(&aes->fft, (int32_t)aes->fftSize, allocator) == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Echo suppressor: out of memory");
        return nullptr;
    }
    bool allocated = true;
    AudioAESForEachArray(aes, ZetAudioArrayAllocate{allocator, &allocated});
    // Each step runs only if the one before it succeeded, so the flags record what exists and the
    // failure branch can undo just that, in reverse order.
    bool mic = false, spk = false, resampler = false;
    if (allocated) {
        mic = ZetAppCapturerAudioInfoConstruct(&aes->micInfo, sampleRate, s, allocator) != nullptr;
        spk = mic && ZetAppRendererAudioInfoConstruct(&aes->spkInfo, sampleRate, allocator) != nullptr;
        // Starts as a same-rate converter; the first far frame at another rate rebuilds it.
        resampler = spk && ZetAudioResamplerConstructForRates(&aes->referenceResampler, sampleRate, sampleRate, 2, 1,
                                                              allocator) != nullptr;
    }
    if (!resampler) {
        if (spk)
            ZetAppRendererAudioInfoDestruct(&aes->spkInfo);
        if (mic)
            ZetAppCapturerAudioInfoDestruct(&aes->micInfo);
        FreeArrays(aes);
        ZetAudioFftDestruct(&aes->fft);
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Echo suppressor: out of memory");
        return nullptr;
    }
    // The comfort noise borrows two of the arrays allocated above and does not own them. They must
    // be set before the reset below, which also resets the comfort noise.
    aes->comfort.subframeSamples = s;
    aes->comfort.fftSize = aes->fftSize;
    aes->comfort.sequence = aes->noiseSequence;
    aes->comfort.noisePower = aes->noisePower;
    // The two mutexes are made once nothing can fail any more, so the failure branch need not
    // destroy them, and before the reset, which locks both.
    ZetMutexConstruct(&aes->talkTracker.lock);
    ZetMutexConstruct(&aes->lock);
    ZetAudioAESReset(aes, 0);
    return aes;
}

// Releases what the record owns but not the record itself. No other thread may still be about to
// use it.
void ZetAudioAESDestruct(ZetAudioAES *aes) {
    if (aes == nullptr)
        return;
    {
        // The guard sits in its own block because it unlocks at the closing brace; the mutex can
        // be destroyed only after that.
        ZetMutexGuard guard(&aes->lock);
        FreeArrays(aes);
        ZetAudioFftDestruct(&aes->fft);
        ZetMutexDestruct(&aes->talkTracker.lock);
        ZetAppCapturerAudioInfoDestruct(&aes->micInfo);
        ZetAppRendererAudioInfoDestruct(&aes->spkInfo);
        ZetAudioResamplerDestruct(&aes->referenceResampler);
    }
    ZetMutexDestruct(&aes->lock);
}

// Builds a complete second suppressor off to the side and swaps it in, so the old one keeps
// working during the allocations and stays intact if any of them fails. The on flag survives,
// while learned noise, echo path and delay start afresh.
ZetBool ZetAudioAESReconfigure(ZetAudioAES *aes, uint32_t frameSamples, uint32_t sampleRate,
                               uint32_t historySamples) {
    if (aes == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Input AES is null.");
        return ZET_FALSE;
    }
    ZetAllocator *allocator = aes->allocator;
    auto *fresh = (ZetAudioAES *)ZetAllocatorAllocate(allocator, sizeof(ZetAudioAES));
    if (fresh == nullptr ||
        ZetAudioAESConstruct(fresh, frameSamples, sampleRate, historySamples, allocator) == nullptr) {
        if (fresh != nullptr)
            ZetAllocatorDeallocate(allocator, fresh, sizeof(ZetAudioAES));
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory,
                "Echo suppressor: cannot rebuild for %u Hz, the old rate is kept", sampleRate);
        return ZET_FALSE;
    }
    {
        // Audio threads wait only for the swap. The new record's own lock is not needed, as no
        // other thread knows of it yet.
        ZetMutexGuard guard(&aes->lock);
        SwapStateKeepingLocks(aes, fresh);
    }
    // fresh now holds the old state, with its own mutexes.
    ZetAudioAESDestruct(fresh);
    ZetAllocatorDeallocate(allocator, fresh, sizeof(ZetAudioAES));
    ZET_LOG(ZET_LOG_LEVEL_INFO, gZetAudioAecLogCategory, "Echo suppressor: rebuilt for %u Hz", sampleRate);
    return ZET_TRUE;
}

// Clears the history and estimates but keeps the configured rate, the arrays and the on flag. The
// reason is ignored.
void ZetAudioAESReset(ZetAudioAES *aes, int32_t reason) {
    (void)reason;
    if (aes == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Input AES is null.");
        return;
    }
    ZetMutexGuard guard(&aes->lock);
    AudioAESResetLocked(aes);
    ZET_LOG(ZET_LOG_LEVEL_INFO, gZetAudioAecLogCategory, "Aes is reset.");
}

void ZetAudioAesSetAesOn(ZetAudioAES *aes) {
    if (aes == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Input AES is null.");
        return;
    }
    {
        // The lock is let go before the reset, which takes it again.
        ZetMutexGuard guard(&aes->lock);
        aes->on = ZET_TRUE;
    }
    ZetAudioAESReset(aes, 0);
    ZET_LOG(ZET_LOG_LEVEL_INFO, gZetAudioAecLogCategory, "Aes is set to on.");
}

// Leaves the learned state in place; it is cleared when the suppressor is next turned on.
void ZetAudioAesSetAesOff(ZetAudioAES *aes) {
    if (aes == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Input AES is null.");
        return;
    }
    {
        ZetMutexGuard guard(&aes->lock);
        aes->on = ZET_FALSE;
    }
    ZET_LOG(ZET_LOG_LEVEL_INFO, gZetAudioAecLogCategory, "Aes is set to off.");
}

ZetBool ZetAudioAesIsAesOn(ZetAudioAES *aes) {
    if (aes == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Input AES is null.");
        return ZET_FALSE;
    }
    ZetMutexGuard guard(&aes->lock);
    return aes->on;
}

// Handles one near frame under the lock: judge who is talking, refresh the delay, align the far
// rings to it, then process each sub-frame. It does not look at the on flag, so that decision
// belongs to the caller.
void ZetAudioAESRunEchoSuppressor(ZetAudioAES *aes, const int16_t *samples, int32_t *flagsA, int32_t *flagsB,
                                  int32_t *flagsC, int16_t *out) {
    if (aes == nullptr || samples == nullptr || flagsA == nullptr || flagsB == nullptr || flagsC == nullptr ||
        out == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Some or all of the input parameters are null.");
        return;
    }
    ZetMutexGuard guard(&aes->lock);
    const uint32_t k = aes->subframesPerFrame, s = aes->subframeSamples;
    // Near speech with no far flag in the last 30 sub-frames means there is nothing to echo, and
    // nearOnly then makes ApplyGains start from unity gain.
    bool voice = false, farRecent = false;
    for (uint32_t j = 0; j < k; ++j)
        voice = voice || flagsA[j] != 0;
    for (uint32_t i = 1; i <= 30; ++i)
        farRecent = farRecent ||
                    aes->farFlagsC[Wrap((int64_t)aes->flagRingWriteIndex - i, ZET_AUDIO_AES_FLAG_RING)] != 0;
    aes->nearOnly = (voice && !farRecent) ? ZET_TRUE : ZET_FALSE;
    TalkTrackerNear(aes, flagsC);
    ZetBool echoPathLikely, farOnlyNow;
    {
        // TalkTrackerNear takes this lock itself, so it is called before the guard. The two
        // verdicts are copied out to keep the lock short.
        ZetMutexGuard tracker(&aes->talkTracker.lock);
        echoPathLikely = aes->talkTracker.echoPathLikely;
        farOnlyNow = aes->talkTracker.farOnlyNow;
    }
    // These are the values in force unless the delay estimation writes others through the frame's
    // pointers: full gain, no echo evidence, and a delay of 5 sub-frames or 50 ms, which is 2400
    // samples at 48000 Hz.
    float gains[ZET_AUDIO_AES_MAX_SUBFRAMES];
    int32_t evidence[ZET_AUDIO_AES_MAX_SUBFRAMES] = {};
    std::fill_n(gains, ZET_AUDIO_AES_MAX_SUBFRAMES, 1.0f);
    uint32_t delaySubframes = 5, delaySamples = aes->sampleRate * 50 / 1000;
    const ZetAudioAesNearFrame frame{flagsA,         flagsB,        flagsC,     k,
                                     samples,        aes->frameSamples, gains,  evidence,
                                     &delaySubframes, &delaySamples, echoPathLikely, farOnlyNow,
                                     aes->nearOnly,  4.0f * (float)aes->fftSize * aes->nearNoiseLevel};
    ZetAppCapturerAudioInfoDelayEstimationUpdate(&aes->micInfo, &aes->spkInfo, &frame);
    aes->delaySubframes = delaySubframes;
    aes->delaySamples = delaySamples;
    // Recomputed from the write position for each frame, so drift between the far and near sides
    // does not build up in the read position.
    aes->referenceReadPosition =
        Wrap((int64_t)aes->referenceWritePosition - (int64_t)(delaySamples + s), aes->referenceRingLength);
    // Steps back over this frame's sub-frames as well as the delay: with 2 per frame and a delay
    // of 5, the first one reads 6 slots behind the write index.
    aes->flagRingReadIndex =
        Wrap((int64_t)aes->flagRingWriteIndex - (int64_t)(k + delaySubframes - 1), ZET_AUDIO_AES_FLAG_RING);
    // The whole input is copied before any output is written, so out may be the same buffer as
    // samples.
    for (uint32_t i = 0; i < aes->frameSamples; ++i)
        aes->nearInput[i] = samples[i];
    for (uint32_t j = 0; j < k; ++j) {
        for (uint32_t i = 0; i < ZET_AUDIO_AES_WINDOW; ++i) {
            const uint32_t at = (aes->flagRingReadIndex + i) % ZET_AUDIO_AES_FLAG_RING;
            // Far flags are taken from the read index forward and stored newest first, matching
            // the near windows. The literal 4 ties this to a window of five.
            aes->farWindowA[4 - i] = aes->farFlagsA[at];
            aes->farWindowB[4 - i] = aes->farFlagsB[at];
            aes->farWindowC[4 - i] = aes->farFlagsC[at];
        }
        // Shifts the older flags up by one to free slot 0. The ranges overlap, so the copy has to
        // run from the back.
        for (int32_t *w : {aes->nearWindowA, aes->nearWindowB, aes->nearWindowC})
            std::copy_backward(w, w + ZET_AUDIO_AES_WINDOW - 1, w + ZET_AUDIO_AES_WINDOW);
        aes->nearWindowA[0] = flagsA[j];
        aes->nearWindowB[0] = flagsB[j];
        aes->nearWindowC[0] = flagsC[j];
        // Single-sub-frame gaps in the speech flags are bridged.
        int32_t *w = aes->nearWindowA;
        // The pattern 1 0 1 becomes 1 1 1, while 1 0 0 1 stays as it is. The filled flag remains
        // in the window for later sub-frames; the caller's flags are not changed.
        for (uint32_t i = 1; i <= 3; ++i)
            if (w[i - 1] != 0 && w[i + 1] != 0 && w[i] == 0)
                w[i] = 1;
        ProcessSubframe(aes, aes->nearInput + j * s, out + j * s, j, gains[j], evidence[j]);
        aes->referenceReadPosition = (aes->referenceReadPosition + s) % aes->referenceRingLength;
        aes->flagRingReadIndex = (aes->flagRingReadIndex + 1) % ZET_AUDIO_AES_FLAG_RING;
    }
    // The far sub-frames counted so far have been judged by TalkTrackerNear. No new ones can have
    // slipped in since, because the far side needs the suppressor's lock held here.
    ZetMutexGuard tracker(&aes->talkTracker.lock);
    aes->talkTracker.pendingFarSubframes = 0;
}

// The far side's entry point: converts the played frame to mono at the suppressor's rate and
// appends samples and flags to the rings that ZetAudioAESRunEchoSuppressor reads. It can change
// the caller's samples.
void ZetAudioAESUpdateReferenceInformation(ZetAudioAES *aes, int16_t *samples, uint32_t count, int32_t *flagsA,
                                           int32_t *flagsB, int32_t *flagsC, uint32_t subframeCount, uint32_t rate,
                                           uint32_t channels) {
    if (aes == nullptr || samples == nullptr || flagsA == nullptr || flagsB == nullptr || flagsC == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "some or all of the input parameters are null.");
        return;
    }
    ZetMutexGuard guard(&aes->lock);
    const uint32_t perChannel = channels == 0 ? 0 : count / channels;
    // Widened to 64 bits because rate times sample count can exceed 32 bits. The bounds are
    // checked before anything is modified, so a dropped frame leaves both the rings and the
    // caller's buffer untouched.
    const uint64_t converted =
        rate == 0 ? 0 : (uint64_t)aes->sampleRate * (aes->resamplerLeftoverCount + perChannel) / rate;
    if (rate == 0 || (channels != 1 && channels != 2) || subframeCount > ZET_AUDIO_AES_MAX_SUBFRAMES ||
        converted > ZET_AUDIO_AES_MAX_FAR_SAMPLES || aes->resamplerLeftoverCount + perChannel > kFarInputMax) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory,
                "Echo suppressor: far frame of %u samples, %u channels, %u Hz, %u sub-frames dropped", count,
                channels, rate, subframeCount);
        return;
    }
    // The caller's buffer is scaled in place before the reference is taken from it, so both carry
    // the same level. At 6 dB down, 1000 * 513 / 1024 gives 500.
    if (aes->spkInfo.dBDownHangOver > 0) {
        const int32_t g = kDuckGain[std::clamp(aes->micInfo.dBDown, 0, 10)];
        for (uint32_t i = 0; i < count; ++i)
            samples[i] = (int16_t)std::clamp(samples[i] * g / 1024, -32768, 32767);
    }
    int16_t *input = aes->farScratch, *mono = aes->farScratch + kFarInputMax;
    uint32_t n = 0;
    // At equal rates the first channel is copied straight across. Samples left from an earlier
    // conversion belong to another rate and are discarded.
    if (rate == aes->sampleRate) {
        for (uint32_t i = 0; i < perChannel; ++i)
            mono[i] = samples[i * channels];
        n = perChannel;
        aes->resamplerLeftoverCount = 0;
    } else {
        if (rate != aes->referenceRate) {
            ZetAudioResamplerDestruct(&aes->referenceResampler);
            if (ZetAudioResamplerConstructForRates(&aes->referenceResampler, rate, aes->sampleRate, 2, 1,
                                                   aes->allocator) == nullptr) {
                // Rebuilt for the old rate by the next frame's attempt; referenceRate is kept.
                ZetAudioResamplerConstruct(&aes->referenceResampler, aes->allocator);
                return;
            }
            aes->referenceRate = rate;
        }
        const uint32_t have = aes->resamplerLeftoverCount + perChannel;
        std::copy_n(aes->resamplerLeftover, aes->resamplerLeftoverCount, input);
        for (uint32_t i = 0; i < perChannel; ++i)
            input[aes->resamplerLeftoverCount + i] = samples[i * channels];
        // Converts a whole number of outputs and works back to the inputs they use. From 22050 to
        // 16000 Hz, 220 samples allow 159 outputs, which use 219 inputs; the remaining one goes in
        // front of the next frame, so rounding loses no sound.
        const uint32_t wanted = (uint32_t)converted;
        const uint32_t used = (uint32_t)((uint64_t)wanted * rate / aes->sampleRate);
        // Stays 0 when there is too little input for one output; the input then simply waits as
        // leftover.
        uint32_t bytes = 0;
        if (used > 0)
            ZetAudioResamplerProcess(&aes->referenceResampler, input, rate, mono, aes->sampleRate, &bytes, used, 2, 1);
        // The ring takes exactly what the converter gave.
        n = std::min(bytes / 2, (uint32_t)ZET_AUDIO_AES_MAX_FAR_SAMPLES);
        aes->resamplerLeftoverCount = std::min(have - used, (uint32_t)ZET_AUDIO_AES_LEFTOVER);
        // Taken from the end of the input, so if the leftover limit applies it is the newest
        // samples that are kept.
        std::copy_n(input + have - aes->resamplerLeftoverCount, aes->resamplerLeftoverCount, aes->resamplerLeftover);
    }
    {
        ZetMutexGuard tracker(&aes->talkTracker.lock);
        aes->talkTracker.pendingFarSubframes += subframeCount;
    }
    ZetAppRendererAudioInfoUpdate(&aes->spkInfo, mono, n, flagsA, flagsB, flagsC, subframeCount);
    for (uint32_t i = 0; i < n; ++i)
        aes->referenceRing[(aes->referenceWritePosition + i) % aes->referenceRingLength] = mono[i];
    aes->referenceWritePosition = (aes->referenceWritePosition + n) % aes->referenceRingLength;
    // The flag rings advance by sub-frames and the sample ring by converted samples. The near side
    // aligns each with its own delay.
    for (uint32_t j = 0; j < subframeCount; ++j) {
        aes->farFlagsA[aes->flagRingWriteIndex] = flagsA[j];
        aes->farFlagsB[aes->flagRingWriteIndex] = flagsB[j];
        aes->farFlagsC[aes->flagRingWriteIndex] = flagsC[j];
        aes->flagRingWriteIndex = (aes->flagRingWriteIndex + 1) % ZET_AUDIO_AES_FLAG_RING;
    }
}

// The count is output only: the array must have room for a full frame's sub-frames. With a null
// argument nothing is written.
void ZetAudioAESGetSubframeStates(ZetAudioAES *aes, int32_t *states, uint32_t *count) {
    if (aes == nullptr || states == nullptr || count == nullptr)
        return;
    ZetMutexGuard guard(&aes->lock);
    std::copy_n(aes->subframeStates, aes->subframesPerFrame, states);
    *count = aes->subframesPerFrame;
}

void ZetAudioAESGetLatestSpkVadInfo(ZetAudioAES *aes, int32_t *flags, int32_t n) {
    if (aes == nullptr || flags == nullptr)
        return;
    ZetMutexGuard guard(&aes->lock);
    ZetAppRendererAudioInfoGetLatestSpkVadInfo(&aes->spkInfo, flags, n);
}

// Gives -99 when there is no suppressor or it is off, which callers can tell from a measured value
// because the floor below stops at -80.
int32_t ZetAudioAesGetEchoCouplingDb(ZetAudioAES *aes) {
    if (aes == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Input AES is null.");
        return -99;
    }
    ZetMutexGuard guard(&aes->lock);
    if (!aes->on)
        return -99;
    ZetMutexGuard mic(&aes->micInfo.lock);
    // Fewer than seven updates count as no coupling, which the floor of 1e-8 turns into -80 dB.
    // The factor is a power ratio and the result is cut toward zero: 0.5 gives -3.
    const float c = aes->micInfo.couplingUpdates >= 7 ? aes->micInfo.couplingFactor : 0.0f;
    return (int32_t)(10.0f * std::log10(std::max(c, 1e-8f)));
}
