// Noise suppressor. Per sub-frame: windowed spectrum, a five-deep smoothed
// power history for the noise estimates, comfort noise from the shared
// generator, band gains toward the learnt floor, and overlap-add through the
// shared spectral stage. The lock guards every entry point; the arrays are
// sized once at construction.
#include "audio/ZetAudioNS.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "Os/ZetLog.h"
#include "audio/ZetAudio.h"

namespace {

// Smoothing weights: the smaller one is 1 minus the larger in single precision.
constexpr float kSlowKeep = 0.95f, kSlowTake = 1.0f - kSlowKeep;
// Used when a settled noise estimate rises; 2 % of the new power enters per sub-frame.
constexpr float kRiseKeep = 0.98f, kRiseTake = 1.0f - kRiseKeep;
// Used for rising estimates in the early phase and for smoothing targetDb.
constexpr float kEarlyKeep = 0.9f, kEarlyTake = 1.0f - kEarlyKeep;
// Lower bound for levels and floors. It keeps the level-to-floor ratio in Suppress from dividing
// by zero.
constexpr float kLevelFloor = 1e-6f;
constexpr float kStartTargetDb = -12.0f;
constexpr float kStartShape = 6.0f;
// Compared with <= against a counter that starts at 0, so the fast learning covers the first 25
// sub-frames with sound.
constexpr uint32_t kEarlySubframes = 24;

// Calls f(pointer, count) for every array of the suppressor.
template <typename F> void ForEachArray(ZetAudioNS *ns, F f) {
    // The one list of arrays and sizes, shared by allocation, clearing and release, so the three
    // cannot disagree. The size fields must be set before the first call and stay unchanged
    // afterwards.
    const size_t n = ns->fftSize, h = ns->halfFft + 1, s = ns->subframeSamples, b = ns->bandCount;
    f(ns->analysis, n);
    f(ns->spectrum, ZET_AUDIO_NS_SPECTRUM_DEPTH * n);
    f(ns->power, ZET_AUDIO_NS_SPECTRUM_DEPTH * h);
    f(ns->powerRing, ZET_AUDIO_NS_RING * h);
    f(ns->smoothedPower, ZET_AUDIO_NS_RING * h);
    f(ns->comfortNoise, n);
    f(ns->noisePower, h);
    // The only array that is not float; the clearing lambda therefore takes the element size from
    // the pointer.
    f(ns->noiseSequence, 2 * s);
    f(ns->synthesis, n);
    f(ns->window, 2 * s + 1);
    f(ns->fftInput, n);
    f(ns->outputTail, s);
    f(ns->input, (size_t)ns->frameSamples);
    f(ns->scratch, h);
    f(ns->binNoise, h);
    f(ns->bandLevel, b);
    f(ns->bandFloor, b);
    f(ns->bandGain, b);
    f(ns->binGain, h);
}

void AudioNSFreeArrays(ZetAudioNS *ns) {
    ForEachArray(ns, ZetAudioArrayRelease{ns->allocator});
}

// The caller holds the lock, or is the constructor, before anyone else can see the suppressor.
void AudioNSResetLocked(ZetAudioNS *ns) {
    ns->adaptCount = 0;
    ns->ringCount = 0;
    memset(ns->voiceWindow, 0, sizeof ns->voiceWindow);
    // Clears everything first, including the window, floors and gains, so the non-zero start
    // values below must follow it.
    ForEachArray(ns, [](auto *p, size_t count) { memset(p, 0, count * sizeof(*p)); });
    const uint32_t h = ns->halfFft + 1;
    std::fill_n(ns->bandLevel, ns->bandCount, kLevelFloor);
    std::fill_n(ns->bandFloor, ns->bandCount, kLevelFloor);
    std::fill_n(ns->bandGain, ns->bandCount, 1.0f);
    std::fill_n(ns->binGain, h, 1.0f);
    ns->targetDb = kStartTargetDb;
    ns->shapeParameter = kStartShape;
    // These three values are what Suppress would derive from -12 dB and shape 6: -12 / 20 = -0.6,
    // -12 * 6 / (33.3333 * 20) = -0.108 and -0.04 * -12 = 0.48. Change them together with the
    // start constants.
    ns->targetGain = powf(10.0f, -0.6f);
    ns->floorGain = powf(10.0f, -0.108f);
    ns->exponent = 0.48f;
    memset(ns->subframeLevelDb, 0, sizeof ns->subframeLevelDb);
    memset(ns->subframeTargetDb, 0, sizeof ns->subframeTargetDb);
    ZetAudioSineWindowBuild(ns->window, ns->windowSamples);
    ZetAudioComfortNoiseReset(&ns->comfort);
    ZetAudioBandTablesBuild(&ns->bands, ns->bandCount);
    // Makes the first sub-frame with sound seed the band floors from its own levels.
    ns->bandFirst = ZET_TRUE;
}

// Shift in the new flag, then close one-sub-frame gaps between set neighbours.
void PushVoiceFlag(uint8_t *window, uint8_t flag) {
    memmove(window + 1, window, ZET_AUDIO_NS_VOICE_WINDOW - 1);
    window[0] = flag != 0;
    // Stops at 3 so that both neighbours stay inside the five flags. 1 0 1 0 0 becomes 1 1 1 0 0,
    // while a gap of two, as in 1 0 0 1 0, stays open.
    for (int i = 1; i <= 3; ++i)
        if (window[i - 1] && window[i + 1] && !window[i])
            window[i] = 1;
}

// The newest power spectrum into the ring; from the sixth on, the slot's
// smoothed spectrum is the five-spectrum mean smoothed across frequency.
uint32_t SmoothPower(ZetAudioNS *ns) {
    const uint32_t h = ns->halfFft + 1, half = ns->halfFft;
    ++ns->ringCount;
    // The count is raised first, so the first spectrum lands in slot 1 and the fifth in slot 0.
    // The returned slot tells Suppress which smoothed spectrum is current.
    const uint32_t r = ns->ringCount % ZET_AUDIO_NS_RING;
    memcpy(ns->powerRing + r * h, ns->power, h * sizeof(float));
    float *smoothed = ns->smoothedPower + r * h;
    // The first five spectra are passed on raw.
    if (ns->ringCount <= ZET_AUDIO_NS_RING) {
        memcpy(smoothed, ns->power, h * sizeof(float));
        return r;
    }
    float *mean = ns->scratch;
    for (uint32_t j = 0; j < h; ++j) {
        float sum = 0.0f;
        for (uint32_t slot = 0; slot < ZET_AUDIO_NS_RING; ++slot)
            sum += ns->powerRing[slot * h + j];
        mean[j] = sum / (float)ZET_AUDIO_NS_RING;
    }
    smoothed[0] = mean[0];
    smoothed[1] = (mean[0] + mean[1] + mean[2]) / 3.0f;
    // The five-point mean needs two neighbours on each side. With half = 128 it covers bins 2 to
    // 126; bins 1 and 127 use three points, and bins 0 and 128 keep their time mean.
    for (uint32_t j = 2; j + 2 <= half; ++j)
        smoothed[j] = (mean[j - 2] + mean[j - 1] + mean[j] + mean[j + 1] + mean[j + 2]) / 5.0f;
    smoothed[half - 1] = (mean[half - 2] + mean[half - 1] + mean[half]) / 3.0f;
    smoothed[half] = mean[half];
    return r;
}

// One noise estimate M against a smoothed power P.
float LearnNoise(float m, float p, bool speech, bool early) {
    // Settled phase: the estimate follows falling power even during speech, but rises only outside
    // it and by at most 5 % per step. From m = 100, p = 1000 would give 118 and is capped to 105;
    // p = 200 gives 102.
    if (!early) {
        if (p < m)
            m = kSlowKeep * m + kSlowTake * p;
        else if (!speech)
            m = std::min(kRiseKeep * m + kRiseTake * p, 1.05f * m);
    } else if (!speech || p < m) {
        // Early phase: halfway down at once, or a tenth of the way up without the 5 % cap, so m =
        // 100 and p = 1000 give 190.
        m = p < m ? 0.5f * m + 0.5f * p : kEarlyKeep * m + kEarlyTake * p;
    }
    // An estimate of zero could not grow through the 1.05 cap, so it is kept above zero.
    return std::max(m, kLevelFloor);
}

// Works on the current spectrum in place. The gains use the floors learnt up to the previous
// sub-frame; this sub-frame's power enters the floors only at the end. k must be below the eight
// entries of the level arrays.
void Suppress(ZetAudioNS *ns, uint32_t k, uint32_t r) {
    const ZetAudioBandTables *bands = &ns->bands;
    const uint32_t nb = ns->bandCount, n = ns->fftSize, half = ns->halfFft, h = half + 1;
    float *spectrum = ns->spectrum;
    for (uint32_t b = 0; b < nb; ++b)
        ns->bandLevel[b] = std::max(0.55f * ZetAudioBandMean(bands, ns->power, b) + 0.45f * ns->bandLevel[b], kLevelFloor);
    // Seeds each floor with the band's level, at least 16, whether or not this is speech; learning
    // corrects it later.
    if (ns->bandFirst) {
        for (uint32_t b = 0; b < nb; ++b)
            ns->bandFloor[b] = std::max(ns->bandLevel[b], 16.0f);
        ns->bandFirst = ZET_FALSE;
    }
    float total = 0.0f;
    for (uint32_t b = 0; b < nb; ++b)
        total += ns->bandFloor[b] * bands->width[b];
    // The amplitude gain that would bring the summed floor power to 1. As a lower limit on the
    // attenuation below, it keeps a quiet floor from being pushed down further than that.
    const float m = sqrtf(1.0f / total);
    for (uint32_t b = 0; b < nb; ++b) {
        const float v = std::max(m, ns->targetGain);
        // With the start values and a loud enough floor, a band at its floor gets 0.251 (-12 dB).
        // Ten times the floor gives 3.02 * 0.78 * 0.251 = 0.59, and a hundred times would exceed 1
        // and is capped, so a band is never amplified.
        const float e = powf(ns->bandLevel[b] / ns->bandFloor[b], ns->exponent);
        const float i = std::max(e * ns->floorGain, 1.0f);
        ns->bandGain[b] = v * i > 1.0f ? 1.0f : v * i;
    }
    // The depth follows the loudness of the floor: -8 dB below 25 dB, -28 dB from 40 dB.
    const float level = 10.0f * log10f(total + 40.0f);
    // Between the two ends the target is 15 - level, so a level of 30 gives -15 dB.
    const float target = level >= 40.0f ? -28.0f : level >= 25.0f ? 15.0f - level : -8.0f;
    // Moves a tenth of the way per sub-frame: from -12 towards -15 gives -12.3. The values derived
    // from it act on the next sub-frame, as this one's band gains are already set.
    ns->targetDb = kEarlyKeep * ns->targetDb + kEarlyTake * target;
    ns->targetGain = powf(10.0f, ns->targetDb / 20.0f);
    ns->floorGain = powf(10.0f, ns->targetDb * ns->shapeParameter / ((39.3333f - ns->shapeParameter) * 20.0f));
    ns->exponent = -0.04f * ns->targetDb;
    ns->subframeLevelDb[k] = (int32_t)level;
    ns->subframeTargetDb[k] = (int32_t)ns->targetDb;

    ZetAudioBandSpread(bands, ns->bandGain, ns->binGain);
    ns->binGain[0] = ns->binGain[1] = 0.0f;
    float before = 0.0f, noise = 0.0f;
    // Packed layout: bin j has its two parts at 2j - 1 and 2j, while entries 0 and n - 1 belong to
    // bins 0 and N/2. The power is summed before the gain is applied, so it can be compared with
    // the noise.
    for (uint32_t j = 1; j < half; ++j) {
        before += spectrum[2 * j - 1] * spectrum[2 * j - 1] + spectrum[2 * j] * spectrum[2 * j];
        noise += ns->binNoise[j];
        spectrum[2 * j - 1] *= ns->binGain[j];
        spectrum[2 * j] *= ns->binGain[j];
    }
    spectrum[0] = spectrum[n - 1] = 0.0f;
    // When the learnt noise is at least as strong as the whole input spectrum, comfort noise
    // replaces the spectrum instead of filling it up. The small addend avoids a division by zero.
    if (noise / (before + 1e-6f) >= 1.0f)
        ZetAudioComfortNoiseReplace(spectrum, ns->comfortNoise, n);
    else
        ZetAudioComfortNoiseFill(spectrum, ns->comfortNoise, n);

    // One set flag among the last five counts as speech, so estimates stay barred from rising for
    // four more sub-frames after the last flag.
    bool speech = false;
    for (uint8_t flag : ns->voiceWindow)
        speech = speech || flag != 0;
    const bool early = ns->adaptCount <= kEarlySubframes;
    const float *p = ns->smoothedPower + r * h;
    // Bins outside the bands are never learnt and keep the zero from the reset.
    for (uint32_t j = bands->start[0]; j < bands->end[nb - 1]; ++j)
        ns->binNoise[j] = LearnNoise(ns->binNoise[j], p[j], speech, early);
    for (uint32_t b = 0; b < nb; ++b)
        ns->bandFloor[b] = LearnNoise(ns->bandFloor[b], ZetAudioBandMean(bands, p, b), speech, early);
    // Silent sub-frames skip this function, so they do not use up the early phase.
    ++ns->adaptCount;
}

void Subframe(ZetAudioNS *ns, uint32_t k, uint8_t voiceFlag, int16_t *out) {
    const uint32_t s = ns->subframeSamples, n = ns->fftSize, h = ns->halfFft + 1;
    PushVoiceFlag(ns->voiceWindow, voiceFlag);
    // The first half now holds the previous sub-frame and the second half takes the new one, which
    // gives the 50 % overlap.
    memmove(ns->analysis, ns->analysis + s, s * sizeof(float));
    memcpy(ns->analysis + s, ns->input + k * s, s * sizeof(float));
    float peak = 0.0f;
    for (uint32_t i = 0; i < 2 * s; ++i)
        peak = std::max(peak, fabsf(ns->analysis[i]));
    ZetAudioWindowedTransform(&ns->fft, ns->window, ns->analysis, 2 * s, ns->fftInput, ns->spectrum);
    ZetAudioPowerSpectrum(ns->spectrum, n, ns->power);
    const uint32_t r = SmoothPower(ns);
    ZetAudioComfortNoiseNext(&ns->comfort, &ns->fft, ns->window, ns->fftInput, ns->comfortNoise);
    // Shaped with the floors and gains left by the previous sub-frame, because Suppress has not
    // run yet.
    ZetAudioComfortNoiseShape(&ns->comfort, &ns->bands, ns->bandFloor, ns->targetGain, ns->bandGain, ns->binGain,
                              ns->comfortNoise, ns->comfortNoise);
    // Ages the history by one place and drops the oldest. Element 0 still holds the current
    // spectrum, so Suppress changes that one and the history keeps the spectrum before
    // suppression.
    memmove(ns->spectrum + n, ns->spectrum, (ZET_AUDIO_NS_SPECTRUM_DEPTH - 1) * n * sizeof(float));
    memmove(ns->power + h, ns->power, (ZET_AUDIO_NS_SPECTRUM_DEPTH - 1) * h * sizeof(float));
    // Digital silence passes unchanged, so it stays silent.
    if ((int32_t)peak != 0)
        Suppress(ns, k, r);
    // Runs for silence too, since the tail of the previous sub-frame still has to come out.
    ZetAudioOverlapAdd(&ns->fft, ns->spectrum, ns->window, s, ns->synthesis, ns->outputTail, out);
}

} // namespace

ZetAudioNS *ZetAudioNSConstruct(ZetAudioNS *ns, uint32_t frameSamples, uint32_t sampleRate, ZetAllocator *allocator) {
    ZetAudioFrameGrid grid;
    // The per-sub-frame level arrays hold eight sub-frames.
    if (!ZetAudioFrameGridFor(&grid, frameSamples, sampleRate, ZET_AUDIO_NS_MAX_SUBFRAMES, "Noise suppressor",
                                 gZetAudioLogCategory))
        return nullptr;
    const uint32_t s = grid.subframeSamples;
    // Leaves every array pointer null before allocation starts.
    memset(ns, 0, sizeof *ns);
    ns->on = ZET_TRUE;
    ns->sampleRate = sampleRate;
    ns->subframeSamples = s;
    ns->frameSamples = frameSamples;
    ns->windowSamples = grid.windowSamples;
    ns->fftSize = grid.fftSize;
    ns->halfFft = grid.halfFft;
    ns->bandCount = grid.bandCount;
    ns->subframesPerFrame = grid.subframesPerFrame;
    ns->spectrumDepth = ZET_AUDIO_NS_SPECTRUM_DEPTH;
    ns->allocator = allocator;
    if (ZetAudioFftConstruct(&ns->fft, (int32_t)ns->fftSize, allocator) == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioLogCategory, "Noise suppressor: out of memory");
        return nullptr;
    }
    bool allocated = true;
    // Tries all arrays and checks the flag once afterwards; a failure releases them through the
    // same list.
    ForEachArray(ns, ZetAudioArrayAllocate{allocator, &allocated});
    if (!allocated) {
        AudioNSFreeArrays(ns);
        ZetAudioFftDestruct(&ns->fft);
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioLogCategory, "Noise suppressor: out of memory");
        return nullptr;
    }
    ns->comfort.subframeSamples = s;
    ns->comfort.fftSize = ns->fftSize;
    // The generator borrows these two arrays; they are freed with the suppressor's own.
    ns->comfort.sequence = ns->noiseSequence;
    ns->comfort.noisePower = ns->noisePower;
    // Made only when nothing can fail any more, so the error paths above have no lock to destroy.
    ZetMutexConstruct(&ns->lock);
    AudioNSResetLocked(ns);
    return ns;
}

void ZetAudioNSDestruct(ZetAudioNS *ns) {
    {
        // The inner scope releases the lock before it is destroyed.
        ZetMutexGuard guard(&ns->lock);
        AudioNSFreeArrays(ns);
        ZetAudioFftDestruct(&ns->fft);
    }
    ZetMutexDestruct(&ns->lock);
}

void ZetAudioNSSetOn(ZetAudioNS *ns) {
    if (ns == nullptr)
        return;
    ZetMutexGuard guard(&ns->lock);
    ns->on = ZET_TRUE;
}

ZetBool ZetAudioNSIsOn(ZetAudioNS *ns) {
    if (ns == nullptr)
        return ZET_FALSE;
    ZetMutexGuard guard(&ns->lock);
    return ns->on;
}

void ZetAudioNSReset(ZetAudioNS *ns) {
    if (ns == nullptr)
        return;
    ZetMutexGuard guard(&ns->lock);
    AudioNSResetLocked(ns);
}

void ZetAudioNSProcess(ZetAudioNS *ns, const int16_t *samples, const uint8_t *voiceFlags, int16_t *out) {
    ZetMutexGuard guard(&ns->lock);
    // The whole frame is copied before any output is written, which is what allows out to be
    // samples.
    for (uint32_t i = 0; i < ns->frameSamples; ++i)
        ns->input[i] = (float)samples[i];
    // Order matters: each sub-frame builds on the samples, floors and tail left by the one before.
    // voiceFlags must hold one entry per sub-frame.
    for (uint32_t k = 0; k < ns->subframesPerFrame; ++k)
        Subframe(ns, k, voiceFlags[k], out + k * ns->subframeSamples);
}
