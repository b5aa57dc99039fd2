// The converter's AVX2 filter for one channel: sixteen taps per packed
// multiply-add, with the same bounds as the SSE2 form (two multiply-adds per
// 32-bit lane before widening to 64 bits), so it equals the plain form exactly.
// Built for AVX2 alone; called only where the processor has it.
#include <immintrin.h>

#include "audio/ZetAudioInternal.h"

namespace {

inline __m256i Widen(__m256i sums, __m256i lanes) {
    const __m256i sign = _mm256_srai_epi32(lanes, 31);
    return _mm256_add_epi64(sums,
                            _mm256_add_epi64(_mm256_unpacklo_epi32(lanes, sign), _mm256_unpackhi_epi32(lanes, sign)));
}

inline __m256i Load(const int16_t *at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

// Lanes 16 - n .. 15 of the load at kTailMask + n are set.
alignas(32) const int16_t kTailMask[32] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                                           -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

} // namespace

void ZetAudioResamplerFilterAvx2(const int16_t *window, const int16_t *coefficients, int32_t taps, int32_t channels,
                                 int32_t *frame) {
    if (channels != 1 || taps < 16) {
        ZetAudioResamplerFilterSse2(window, coefficients, taps, channels, frame);
        return;
    }
    __m256i sums = _mm256_setzero_si256();
    int32_t i = 0;
    for (; i + 32 <= taps; i += 32)
        sums = Widen(sums, _mm256_add_epi32(_mm256_madd_epi16(Load(window + i), Load(coefficients + i)),
                                            _mm256_madd_epi16(Load(window + i + 16), Load(coefficients + i + 16))));
    if (i + 16 <= taps) {
        sums = Widen(sums, _mm256_madd_epi16(Load(window + i), Load(coefficients + i)));
        i += 16;
    }
    if (i < taps) {
        // The last sixteen taps again, those already summed masked off.
        const __m256i c = _mm256_and_si256(Load(kTailMask + (taps - i)), Load(coefficients + taps - 16));
        sums = Widen(sums, _mm256_madd_epi16(Load(window + taps - 16), c));
    }
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    half = _mm_add_epi64(half, _mm_unpackhi_epi64(half, half));
    frame[0] = ZetAudioResamplerRound(_mm_cvtsi128_si64(half));
}

// Every lane operation is exact modulo 2^32, and with sum |c| below 2^16 the
// true sum lies within +-(2^16 - 1) x 2^15, inside int32: the wrapped 32-bit
// total is the exact one, with no widening on the way.
void ZetAudioResamplerFilterAvx2Narrow(const int16_t *window, const int16_t *coefficients, int32_t taps,
                                       int32_t channels, int32_t *frame) {
    if (channels != 1 || taps < 16) {
        ZetAudioResamplerFilterAvx2(window, coefficients, taps, channels, frame);
        return;
    }
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    int32_t i = 0;
    for (; i + 32 <= taps; i += 32) {
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(Load(window + i), Load(coefficients + i)));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(Load(window + i + 16), Load(coefficients + i + 16)));
    }
    if (i + 16 <= taps) {
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(Load(window + i), Load(coefficients + i)));
        i += 16;
    }
    if (i < taps) {
        const __m256i c = _mm256_and_si256(Load(kTailMask + (taps - i)), Load(coefficients + taps - 16));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(Load(window + taps - 16), c));
    }
    const __m256i sums = _mm256_add_epi32(s0, s1);
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    half = _mm_add_epi32(half, _mm_unpackhi_epi64(half, half));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 1));
    frame[0] = ZetAudioResamplerRound(_mm_cvtsi128_si32(half));
}

// The narrow form for many outputs at once: each output's eight lane sums stay
// in a register, and eight outputs are reduced, rounded and stored together
// instead of one horizontal sum and one call per output.
void ZetAudioResamplerFilterBatchAvx2Narrow(const int16_t *const *windows, const int16_t *const *coefficients,
                                            int32_t count, int32_t taps, int32_t *values) {
    if (taps < 16) {
        for (int32_t k = 0; k < count; ++k)
            ZetAudioResamplerFilterAvx2(windows[k], coefficients[k], taps, 1, values + k);
        return;
    }
    const int32_t pairs = taps / 32 * 32;
    const bool single = taps - pairs >= 16;
    const int32_t tail = taps - pairs - (single ? 16 : 0);
    const __m256i mask = Load(kTailMask + tail);
    auto lanes = [&](const int16_t *w, const int16_t *c) {
        __m256i s0 = _mm256_setzero_si256(), s1 = s0;
        for (int32_t i = 0; i < pairs; i += 32) {
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(Load(w + i), Load(c + i)));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(Load(w + i + 16), Load(c + i + 16)));
        }
        if (single)
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(Load(w + pairs), Load(c + pairs)));
        if (tail > 0)
            s1 = _mm256_add_epi32(
                s1, _mm256_madd_epi16(Load(w + taps - 16), _mm256_and_si256(mask, Load(c + taps - 16))));
        return _mm256_add_epi32(s0, s1);
    };
    const __m256i bias = _mm256_set1_epi32(16384);
    const __m256i low = _mm256_set1_epi32(-16384), high = _mm256_set1_epi32(16383);
    for (int32_t k = 0; k < count; k += 8) {
        const int32_t n = count - k < 8 ? count - k : 8;
        __m256i s[8];
        for (int32_t j = 0; j < 8; ++j)
            s[j] = j < n ? lanes(windows[k + j], coefficients[k + j]) : _mm256_setzero_si256();
        // Pairwise adds leave output j's low-half and high-half sums in lanes j and j + 4 of two vectors.
        const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
        const __m256i b = _mm256_hadd_epi32(_mm256_hadd_epi32(s[4], s[5]), _mm256_hadd_epi32(s[6], s[7]));
        const __m256i sums =
            _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
        // The rounding of the plain form; the bias cannot overflow below the narrow bound.
        __m256i rounded = _mm256_srai_epi32(_mm256_add_epi32(sums, bias), 15);
        rounded = _mm256_slli_epi32(_mm256_max_epi32(low, _mm256_min_epi32(high, rounded)), 1);
        if (n == 8) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(values + k), rounded);
        } else {
            alignas(32) int32_t last[8];
            _mm256_store_si256(reinterpret_cast<__m256i *>(last), rounded);
            for (int32_t j = 0; j < n; ++j)
                values[k + j] = last[j];
        }
    }
}
