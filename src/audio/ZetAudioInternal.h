// Internal to the audio library: the forms of the volume routine, of the
// sample-rate converter's filter, of the real FFT's passes and of the echo
// analysis' delay correlation, and the switches between them that the
// module's set-up flips.
#pragma once

#include <algorithm>

#include "Os/ZetTypes.h"
#include "audio/ZetAudioFft.h"

void ZetAudioApplyVolumePlain(const int16_t *source, int16_t *destination, uint32_t numSamples, uint32_t percent);
// Eight samples at a time for percents below 32768; the rest goes to the plain form.
void ZetAudioApplyVolumeSse2(const int16_t *source, int16_t *destination, uint32_t numSamples, uint32_t percent);
// ZET_TRUE selects the SSE2 form for ZetAudioApplyVolume, ZET_FALSE the plain one.
void ZetAudioSelectVolumeRoutine(ZetBool sse2);

// One output frame of the converter: the sum of coefficient i x window frame i
// over taps frames (interleaved channels), rounded from Q15 to half scale,
// clamped and doubled.
inline int32_t ZetAudioResamplerRound(int64_t sum) {
    return (int32_t)std::clamp<int64_t>((sum + 16384) >> 15, -16384, 16383) * 2;
}
void ZetAudioResamplerFilterPlain(const int16_t *window, const int16_t *coefficients, int32_t taps, int32_t channels,
                                 int32_t *frame);
// Packed multiply-adds for one channel (coefficients below 2^14 in magnitude,
// as the converter makes them); more channels go to the plain form.
void ZetAudioResamplerFilterSse2(const int16_t *window, const int16_t *coefficients, int32_t taps, int32_t channels,
                                 int32_t *frame);
// Sixteen taps at a time for one channel and at least 16 taps; the rest goes to the SSE2 form.
void ZetAudioResamplerFilterAvx2(const int16_t *window, const int16_t *coefficients, int32_t taps, int32_t channels,
                                 int32_t *frame);
// The AVX2 form summing in 32-bit lanes throughout: equal to the plain form
// where the coefficients' magnitudes sum below ZET_AUDIO_RESAMPLER_NARROW_SUM.
void ZetAudioResamplerFilterAvx2Narrow(const int16_t *window, const int16_t *coefficients, int32_t taps,
                                       int32_t channels, int32_t *frame);
#define ZET_AUDIO_RESAMPLER_NARROW_SUM 65536
// The narrow form for count outputs of one channel, output k from windows[k]
// and coefficients[k]: the same values with one call and shared reductions.
void ZetAudioResamplerFilterBatchAvx2Narrow(const int16_t *const *windows, const int16_t *const *coefficients,
                                            int32_t count, int32_t taps, int32_t *values);
// The filter every converter uses: AVX2 where avx2 is set, else SSE2 where sse2 is, else the plain one;
// with avx2 the narrow form serves converters whose coefficients all allow it.
void ZetAudioSelectResamplerFilter(ZetBool sse2, ZetBool avx2);
// The real FFT's radix-4 passes take four pairs per packed step where sse2 is
// set; both forms give equal results.
void ZetAudioSelectFftPasses(ZetBool sse2);

// Power-of-two real FFTs from 64 points also keep the tables of a half-size
// complex transform: a spare buffer of n floats for in-place calls, cos and
// sin of 2 pi k / n for k = 0 .. n/4 + 7, then per radix-4 pass the real and
// imaginary parts of its three twiddle factors, n/8 floats each.
struct ZetAudioFftHalf {
    float *spare;
    const float *cosines, *sines, *stages;
    int32_t radix4, passes;
};
inline int32_t ZetAudioFftRadix4Passes(int32_t n) {
    int32_t passes = 0;
    for (int32_t size = n / 2; size >= 4; size /= 4)
        ++passes;
    return passes;
}
// 0 for sizes the vector form does not serve.
inline int32_t ZetAudioFftHalfFloats(int32_t n) {
    if (n < 64 || (n & (n - 1)) != 0)
        return 0;
    return n + 2 * (n / 4 + 8) + ZetAudioFftRadix4Passes(n) * 6 * (n / 8);
}
inline ZetAudioFftHalf ZetAudioFftHalfTables(ZetAudioFft *fft) {
    const int32_t n = fft->size, radix4 = ZetAudioFftRadix4Passes(n);
    float *cosines = fft->half + n;
    return {fft->half, cosines, cosines + n / 4 + 8, cosines + 2 * (n / 4 + 8), radix4,
            radix4 + ((n / 2) >> (2 * radix4) == 2 ? 1 : 0)};
}
// The AVX2 form of the power-of-two sizes from 64: equal to the plain
// passes within float rounding (they sum in another order).
void ZetAudioFftForwardAvx2(ZetAudioFft *fft, const float *in, float *out);
void ZetAudioFftInverseAvx2(ZetAudioFft *fft, const float *in, float *out);
// Power-of-two sizes from 64 run the AVX2 form where avx2 is set, else the plain passes.
void ZetAudioSelectFftVector(ZetBool avx2);

// Adds to sums[w] the sum of x[i] y[w + i] over i < n, for w < count. The
// forms sum in different orders: they agree exactly where every product and
// partial sum is an integer below 2^53, as the echo analysis calls them.
void ZetAudioAesCrossSumsPlain(const double *x, const double *y, int32_t n, int32_t count, double *sums);
void ZetAudioAesCrossSumsAvx2(const double *x, const double *y, int32_t n, int32_t count, double *sums);
// The form the echo analysis uses: AVX2 where avx2 is set, else the plain one.
void ZetAudioSelectAesCrossSums(ZetBool avx2);
