// The SSE2 volume routine: eight samples per step, each product in 32 bits,
// divided by 100 in single precision and rounded to nearest (the default
// rounding mode), then packed with saturation. Products up to 2^24 are exact
// in a float, and larger ones saturate either way, so it stays within one unit
// of the plain form and equals it wherever the product is a multiple of 100.
#include <emmintrin.h>

#include "audio/ZetAudioInternal.h"

void ZetAudioApplyVolumeSse2(const int16_t *source, int16_t *destination, uint32_t numSamples, uint32_t percent) {
    // The multiplier is a signed 16-bit lane: larger percents take the plain 64-bit form.
    if (percent >= 32768) {
        ZetAudioApplyVolumePlain(source, destination, numSamples, percent);
        return;
    }
    const __m128i factor = _mm_set1_epi16((int16_t)percent);
    const __m128 hundred = _mm_set1_ps(100.0f);
    uint32_t i = 0;
    for (; i + 8 <= numSamples; i += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + i));
        const __m128i lo = _mm_mullo_epi16(s, factor);
        const __m128i hi = _mm_mulhi_epi16(s, factor);
        const __m128 p0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, hi));
        const __m128 p1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, hi));
        const __m128i q0 = _mm_cvtps_epi32(_mm_div_ps(p0, hundred));
        const __m128i q1 = _mm_cvtps_epi32(_mm_div_ps(p1, hundred));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(destination + i), _mm_packs_epi32(q0, q1));
    }
    ZetAudioApplyVolumePlain(source + i, destination + i, numSamples - i, percent);
}
