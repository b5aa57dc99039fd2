// Internal to the audio library: the frequency-domain machinery that the noise
// suppressor and the echo suppressor's frequency stage share: the band table
// and its per-object tables, band means, band-to-bin spreading, the sine
// window, the comfort-noise generator and the overlap-add output. Spectra are
// in the packed layout of ZetAudioFft; N/2 + 1 bins from 0 to N/2.
#pragma once

#include <cstddef>

#include "Os/ZetAllocator.h"
#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"
#include "audio/ZetAudioFft.h"

#define ZET_AUDIO_MAX_BANDS 64

// The 10 ms grid both suppressors run on: S = rate / 100 samples per
// sub-frame, frames of 1 .. maxSubframes sub-frames, a 2S window and the
// power-of-two transform that holds it.
typedef struct ZetAudioFrameGrid {
    uint32_t bandCount;
    uint32_t subframeSamples; // S
    uint32_t subframesPerFrame;
    uint32_t windowSamples; // 2S
    uint32_t fftSize;       // N
    uint32_t halfFft;       // N/2
} ZetAudioFrameGrid;

// False, logged as "<who>: ..." in category, when the rate has no band table
// or the frame is not a whole number of sub-frames within the bound.
ZetBool ZetAudioFrameGridFor(ZetAudioFrameGrid *grid, uint32_t frameSamples, uint32_t sampleRate,
                                uint32_t maxSubframes, const char *who, ZetLogCategory category);

// Visitors for an object's list of arrays (called as f(pointer, count)).
// Allocation skips the rest after the first failure and clears *ok; release
// frees what is held and leaves null, so it also undoes a partial allocation.
struct ZetAudioArrayAllocate {
    ZetAllocator *allocator;
    bool *ok;
    template <typename T> void operator()(T *&p, size_t count) const {
        if (*ok)
            p = static_cast<T *>(ZetAllocatorAllocate(allocator, count * sizeof(T)));
        *ok = *ok && p != nullptr;
    }
};
struct ZetAudioArrayRelease {
    ZetAllocator *allocator;
    template <typename T> void operator()(T *&p, size_t count) const {
        if (p != nullptr)
            ZetAllocatorDeallocate(allocator, p, count * sizeof(T));
        p = nullptr;
    }
};

// Derived from the band table for one band count. Kept per object: two
// suppressors with different band counts must not rewrite each other's tables.
typedef struct ZetAudioBandTables {
    uint32_t bandCount;
    uint32_t start[ZET_AUDIO_MAX_BANDS];
    uint32_t end[ZET_AUDIO_MAX_BANDS]; // exclusive
    uint32_t centre[ZET_AUDIO_MAX_BANDS];
    float width[ZET_AUDIO_MAX_BANDS];
    float inverseWidth[ZET_AUDIO_MAX_BANDS];
    float inverseSpan[ZET_AUDIO_MAX_BANDS]; // 1 / (centre[b+1] - centre[b])
} ZetAudioBandTables;

// Bands for a suppressor rate: 32 at 8000 and 11025 Hz, 48 at 16000, 22050
// and 24000 Hz, 64 at 32000, 44100 and 48000 Hz; 0 for any other rate.
uint32_t ZetAudioBandCountForRate(uint32_t rate);
// 32, 48 or 64 bands end at N/2 for N = 256, 512 or 1024.
void ZetAudioBandTablesBuild(ZetAudioBandTables *tables, uint32_t bandCount);
// Sum of the band's bins of a power spectrum times 1/width.
float ZetAudioBandMean(const ZetAudioBandTables *tables, const float *power, uint32_t band);
// Bins 2 .. N/2-1 from one value per band, linear between band centres; the
// caller sets bins 0, 1 and N/2.
void ZetAudioBandSpread(const ZetAudioBandTables *tables, const float *bandValues, float *bins);

// w[i] = sin(pi (i + 0.5) / windowSamples) for i up to windowSamples inclusive.
void ZetAudioSineWindowBuild(float *window, uint32_t windowSamples);
// Power per bin of a packed spectrum of even size n: n/2 + 1 values.
void ZetAudioPowerSpectrum(const float *spectrum, uint32_t n, float *power);
// fftInput[i] = window[i] * samples[i] for i < windowSamples (the rest stays 0),
// then spectrum = its forward transform.
void ZetAudioWindowedTransform(ZetAudioFft *fft, const float *window, const float *samples, uint32_t windowSamples,
                               float *fftInput, float *spectrum);

// Comfort noise: a 32-bit Fibonacci shift register (taps 32, 22, 2, 1, seed
// 3147) whose low 16 bits, centred and windowed, give a white spectrum that is
// shaped per band. Arrays are the owner's: sequence of 2S values, noisePower N/2 + 1.
typedef struct ZetAudioComfortNoiseGenerator {
    uint32_t subframeSamples; // S
    uint32_t fftSize;         // N
    uint32_t *sequence;
    float *noisePower;
} ZetAudioComfortNoiseGenerator;

// Restarts the sequence from the seed: element 0 = 3147, each next one step further.
void ZetAudioComfortNoiseReset(ZetAudioComfortNoiseGenerator *generator);
// Moves the sequence on by S values and writes the raw noise's packed
// spectrum (through fftInput) and its power.
void ZetAudioComfortNoiseNext(ZetAudioComfortNoiseGenerator *generator, ZetAudioFft *fft, const float *window,
                              float *fftInput, float *noiseSpectrum);
// bandGain[b] = sqrt(bandLevel[b] / (band mean of the noise power + 1e-6)) * scale,
// spread to binGain (bins 0 and 1 at 0); comfort = noiseSpectrum times binGain
// per bin, elements 0 and N-1 at 0. comfort may be noiseSpectrum.
void ZetAudioComfortNoiseShape(const ZetAudioComfortNoiseGenerator *generator, const ZetAudioBandTables *tables,
                               const float *bandLevel, float scale, float *bandGain, float *binGain,
                               const float *noiseSpectrum, float *comfort);
// For bins 1 .. N/2-1 where the comfort bin is stronger, adds it times
// sqrt(1 - |bin|^2 / (|noise bin|^2 + 1e-9)) (held within [0, 1]).
void ZetAudioComfortNoiseFill(float *spectrum, const float *comfort, uint32_t fftSize);
// Bins 1 .. N/2-1 of spectrum become the comfort bins.
void ZetAudioComfortNoiseReplace(float *spectrum, const float *comfort, uint32_t fftSize);

// Inverse transform of spectrum into synthesis, the first 2S values windowed;
// out[i] = tail[i] + synthesis[i] truncated toward zero and saturated to 16
// bits, then tail[i] = synthesis[S + i]. The output lags its input by S.
void ZetAudioOverlapAdd(ZetAudioFft *fft, const float *spectrum, const float *window, uint32_t subframeSamples,
                        float *synthesis, float *tail, int16_t *out);
