// The shared frequency-domain stage: band tables, spreading, window, comfort noise and
// overlap-add. Everything works in the caller's arrays and allocates nothing.
#include "audio/ZetAudioFrequencyDomain.h"

#include <cmath>
#include <cstring>

#include "Os/ZetAssert.h"

namespace {

// Computes the pieces of a windowed overlap-add stage with optional comfort noise, working on
// plain arrays. The frame grid fixes S, the window and N; band tables and the sine window are then
// built once and read by the rest. Per sub-frame, samples go through the windowed transform to a
// packed spectrum, noise is filled in or put in place of bins, and overlap-add turns the result
// into 16-bit output. Two things carry over between sub-frames: the noise sequence and the overlap
// tail. The noise sequence must be reset before the first step, and each step must precede the
// shaping that reads its noisePower.
constexpr uint32_t kNoiseSeed = 3147;

// Fibonacci step: shift right, new bit 31 = bits 0 ^ 10 ^ 30 ^ 31.
uint32_t NoiseStep(uint32_t v) {
    // From 3147, bits 0 and 10 are set and bits 30 and 31 clear, so the new bit is 0 and the next
    // value is 1573. A state of 0 would yield 0 forever, so the seed must not be 0.
    const uint32_t bit = (v ^ (v >> 10) ^ (v >> 30) ^ (v >> 31)) & 1u;
    return (v >> 1) | (bit << 31);
}

// Holds for j from 1 to N/2 - 1 only: bins 0 and N/2 are single real values at the two ends of the
// packed array, and j = 0 would wrap the unsigned index.
float BinEnergy(const float *spectrum, uint32_t j) {
    return spectrum[2 * j - 1] * spectrum[2 * j - 1] + spectrum[2 * j] * spectrum[2 * j];
}

} // namespace

uint32_t ZetAudioBandCountForRate(uint32_t rate) {
    // The groups follow the transform size the frame grid arrives at: 2S is at most 220 samples in
    // the first (N = 256), 480 in the second (512) and 960 in the third (1024), so the last band
    // ends at N/2.
    switch (rate) {
    case 8000:
    case 11025:
        return 32;
    case 16000:
    case 22050:
    case 24000:
        return 48;
    case 32000:
    case 44100:
    case 48000:
        return 64;
    default:
        return 0;
    }
}

void ZetAudioBandTablesBuild(ZetAudioBandTables *tables, uint32_t bandCount) {
    tables->bandCount = bandCount;
    // All 64 entries are filled whatever bandCount is; the layout is common, and a smaller count
    // just uses its first bands.
    for (uint32_t b = 0; b < ZET_AUDIO_MAX_BANDS; ++b) {
        // Band 0 covers bins 2..4; then 31 bands of 4 bins, 16 of 8 and 16 of 16.
        uint32_t start, width;
        if (b == 0) {
            start = 2;
            width = 2;
        } else if (b < 32) {
            start = 4 * b;
            width = 4;
        } else if (b < 48) {
            start = 128 + 8 * (b - 32);
            width = 8;
        } else {
            start = 256 + 16 * (b - 48);
            width = 16;
        }
        tables->start[b] = start;
        tables->end[b] = start + width;
        // The centre is the midpoint as a bin index: band 0 gives (4 + 2) / 2 = 3, band 1 gives (8
        // + 4) / 2 = 6, so the span between them is 3 bins.
        tables->centre[b] = (2 * start + width) / 2;
        tables->width[b] = (float)width;
        tables->inverseWidth[b] = 1.0f / (float)width;
    }
    for (uint32_t b = 0; b + 1 < ZET_AUDIO_MAX_BANDS; ++b)
        tables->inverseSpan[b] = 1.0f / (float)(tables->centre[b + 1] - tables->centre[b]);
    // The last band has no right neighbour; spreading holds its value flat and never reads this
    // entry.
    tables->inverseSpan[ZET_AUDIO_MAX_BANDS - 1] = 0.0f;
}

float ZetAudioBandMean(const ZetAudioBandTables *tables, const float *power, uint32_t band) {
    float sum = 0.0f;
    for (uint32_t j = tables->start[band]; j < tables->end[band]; ++j)
        sum += power[j];
    return sum * tables->inverseWidth[band];
}

void ZetAudioBandSpread(const ZetAudioBandTables *tables, const float *bandValues, float *bins) {
    // Needs at least one band, as a count of 0 would wrap to a huge index.
    const uint32_t last = tables->bandCount - 1;
    for (uint32_t j = tables->start[0]; j < tables->centre[0]; ++j)
        bins[j] = bandValues[0];
    for (uint32_t b = 0; b < last; ++b) {
        for (uint32_t j = tables->centre[b]; j < tables->centre[b + 1]; ++j) {
            // At a centre t is 0 and the bin takes that band's value exactly. Bin 4, between
            // centres 3 and 6, has t = 1/3 and mixes two thirds of band 0 with one third of band
            // 1.
            const float t = (float)(j - tables->centre[b]) * tables->inverseSpan[b];
            bins[j] = (1.0f - t) * bandValues[b] + t * bandValues[b + 1];
        }
    }
    for (uint32_t j = tables->centre[last]; j < tables->end[last]; ++j)
        bins[j] = bandValues[last];
}

void ZetAudioSineWindowBuild(float *window, uint32_t windowSamples) {
    // The inclusive bound means the array must hold windowSamples + 1 floats.
    for (uint32_t i = 0; i <= windowSamples; ++i)
        window[i] = (float)sin(M_PI * ((double)i + 0.5) / (double)windowSamples);
}

void ZetAudioPowerSpectrum(const float *spectrum, uint32_t n, float *power) {
    const uint32_t half = n / 2;
    power[0] = spectrum[0] * spectrum[0];
    for (uint32_t j = 1; j < half; ++j)
        power[j] = BinEnergy(spectrum, j);
    power[half] = spectrum[n - 1] * spectrum[n - 1];
}

void ZetAudioWindowedTransform(ZetAudioFft *fft, const float *window, const float *samples, uint32_t windowSamples,
                               float *fftInput, float *spectrum) {
    for (uint32_t i = 0; i < windowSamples; ++i)
        fftInput[i] = window[i] * samples[i];
    ZetAudioFftForward(fft, fftInput, spectrum);
}

void ZetAudioComfortNoiseReset(ZetAudioComfortNoiseGenerator *generator) {
    uint32_t *sequence = generator->sequence;
    sequence[0] = kNoiseSeed;
    for (uint32_t i = 1; i < 2 * generator->subframeSamples; ++i)
        sequence[i] = NoiseStep(sequence[i - 1]);
}

void ZetAudioComfortNoiseNext(ZetAudioComfortNoiseGenerator *generator, ZetAudioFft *fft, const float *window,
                              float *fftInput, float *noiseSpectrum) {
    const uint32_t s = generator->subframeSamples;
    uint32_t *sequence = generator->sequence;
    // The newer half becomes the older one, so successive noise windows overlap by S just as
    // sub-frames do. Element s - 1 is then the latest value, from which the loop below continues
    // the sequence without a gap.
    memmove(sequence, sequence + s, s * sizeof(uint32_t));
    for (uint32_t i = s; i < 2 * s; ++i)
        sequence[i] = NoiseStep(sequence[i - 1]);
    for (uint32_t i = 0; i < 2 * s; ++i) {
        const float value = (float)(sequence[i] & 0xFFFFu);
        ZET_ASSERT(value >= 0.0f && value <= 65536.0f);
        // Centring maps 0..65535 to -32768..32767, which removes the large constant part. Only 2S
        // elements are written; those up to N must already be zero.
        fftInput[i] = window[i] * (value - 32768.0f);
    }
    ZetAudioFftForward(fft, fftInput, noiseSpectrum);
    ZetAudioPowerSpectrum(noiseSpectrum, generator->fftSize, generator->noisePower);
}

void ZetAudioComfortNoiseShape(const ZetAudioComfortNoiseGenerator *generator, const ZetAudioBandTables *tables,
                               const float *bandLevel, float scale, float *bandGain, float *binGain,
                               const float *noiseSpectrum, float *comfort) {
    const uint32_t n = generator->fftSize;
    // The square root turns a power ratio into an amplitude gain: a level four times the noise
    // mean gives 2 * scale. The small constant keeps a silent noise band from dividing by zero.
    for (uint32_t b = 0; b < tables->bandCount; ++b)
        bandGain[b] = sqrtf(bandLevel[b] / (ZetAudioBandMean(tables, generator->noisePower, b) + 1e-6f)) * scale;
    ZetAudioBandSpread(tables, bandGain, binGain);
    // Spreading starts at bin 2, so these would otherwise keep old values, and the loop below does
    // read bin 1.
    binGain[0] = binGain[1] = 0.0f;
    for (uint32_t j = 1; j < n / 2; ++j) {
        comfort[2 * j - 1] = noiseSpectrum[2 * j - 1] * binGain[j];
        comfort[2 * j] = noiseSpectrum[2 * j] * binGain[j];
    }
    comfort[0] = comfort[n - 1] = 0.0f;
}

void ZetAudioComfortNoiseFill(float *spectrum, const float *comfort, uint32_t fftSize) {
    for (uint32_t j = 1; j < fftSize / 2; ++j) {
        const float bin = BinEnergy(spectrum, j), noise = BinEnergy(comfort, j);
        if (noise <= bin)
            continue;
        // Adds just the missing energy: with bin 1 and noise 4, w squared is 0.75 and the added
        // part carries 3, making 4 in total when the two are uncorrelated.
        const float w = fminf(fmaxf(sqrtf(1.0f - bin / (noise + 1e-9f)), 0.0f), 1.0f);
        spectrum[2 * j - 1] += w * comfort[2 * j - 1];
        spectrum[2 * j] += w * comfort[2 * j];
    }
}

void ZetAudioComfortNoiseReplace(float *spectrum, const float *comfort, uint32_t fftSize) {
    // Copies elements 1 to N - 2, leaving the real values of bins 0 and N/2 alone. The arrays must
    // not overlap.
    memcpy(spectrum + 1, comfort + 1, (fftSize - 2) * sizeof(float));
}

void ZetAudioOverlapAdd(ZetAudioFft *fft, const float *spectrum, const float *window, uint32_t subframeSamples,
                        float *synthesis, float *tail, int16_t *out) {
    ZetAudioFftInverse(fft, spectrum, synthesis);
    // This is the second windowing of a signal windowed before its forward transform. The weights
    // of two sub-frames S apart are then sin squared and cos squared, which sum to 1.
    for (uint32_t i = 0; i < 2 * subframeSamples; ++i)
        synthesis[i] *= window[i];
    for (uint32_t i = 0; i < subframeSamples; ++i) {
        const float v = tail[i] + synthesis[i];
        // The limits are tested before the cast because converting an out-of-range float to
        // int16_t is undefined.
        out[i] = v >= 32767.0f ? INT16_MAX : v <= -32768.0f ? INT16_MIN : (int16_t)v;
        tail[i] = synthesis[subframeSamples + i];
    }
}

ZetBool ZetAudioFrameGridFor(ZetAudioFrameGrid *grid, uint32_t frameSamples, uint32_t sampleRate,
                                uint32_t maxSubframes, const char *who, ZetLogCategory category) {
    const uint32_t bandCount = ZetAudioBandCountForRate(sampleRate);
    // Tested first so that s below cannot be 0 when it divides. Either failure leaves the grid
    // untouched.
    if (bandCount == 0) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, category, "%s: unsupported rate %u Hz", who, sampleRate);
        return ZET_FALSE;
    }
    // Integer division: 11025 Hz gives 110 samples, slightly under 10 ms.
    const uint32_t s = sampleRate / 100;
    if (frameSamples == 0 || frameSamples % s != 0 || frameSamples / s > maxSubframes) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, category, "%s: a frame of %u samples is not 1 to %u sub-frames of %u", who,
                frameSamples, maxSubframes, s);
        return ZET_FALSE;
    }
    grid->bandCount = bandCount;
    grid->subframeSamples = s;
    grid->subframesPerFrame = frameSamples / s;
    grid->windowSamples = 2 * s;
    grid->fftSize = 1;
    // Finds the smallest power of two that holds the window: at 48000 Hz, 2S = 960 gives 1024.
    while (grid->fftSize < 2 * s)
        grid->fftSize *= 2;
    grid->halfFft = grid->fftSize / 2;
    return ZET_TRUE;
}
