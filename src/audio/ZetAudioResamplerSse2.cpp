// The converter's SSE2 filter for one channel: eight taps per packed
// multiply-add. Coefficients stay below 2^14 in magnitude and samples within
// 2^15, so each 32-bit lane of one multiply-add is below 2^30 and the lanes of
// two below 2^31; every two steps they widen into 64-bit sums, and the result
// equals the plain form's exactly.
#include <emmintrin.h>

#include "audio/ZetAudioInternal.h"

namespace {

inline __m128i Widen(__m128i sums, __m128i lanes) {
    const __m128i sign = _mm_srai_epi32(lanes, 31);
    return _mm_add_epi64(sums, _mm_add_epi64(_mm_unpacklo_epi32(lanes, sign), _mm_unpackhi_epi32(lanes, sign)));
}

// Lanes 8 - n .. 7 of the load at kTailMask + n are set.
alignas(16) const int16_t kTailMask[16] = {0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};

inline __m128i MultiplyAdd(const int16_t *window, const int16_t *coefficients) {
    return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(window)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(coefficients)));
}

} // namespace

void ZetAudioResamplerFilterSse2(const int16_t *window, const int16_t *coefficients, int32_t taps, int32_t channels,
                                 int32_t *frame) {
    if (channels != 1) {
        ZetAudioResamplerFilterPlain(window, coefficients, taps, channels, frame);
        return;
    }
    __m128i sums = _mm_setzero_si128();
    int32_t i = 0;
    for (; i + 16 <= taps; i += 16)
        sums = Widen(sums, _mm_add_epi32(MultiplyAdd(window + i, coefficients + i),
                                         MultiplyAdd(window + i + 8, coefficients + i + 8)));
    if (i + 8 <= taps) {
        sums = Widen(sums, MultiplyAdd(window + i, coefficients + i));
        i += 8;
    }
    if (i < taps && taps >= 8) {
        // The last eight taps again, those already summed masked off.
        const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kTailMask + (taps - i)));
        const __m128i c = _mm_and_si128(mask, _mm_loadu_si128(reinterpret_cast<const __m128i *>(coefficients + taps - 8)));
        sums = Widen(sums, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(window + taps - 8)), c));
        i = taps;
    }
    sums = _mm_add_epi64(sums, _mm_unpackhi_epi64(sums, sums));
    int64_t sum = _mm_cvtsi128_si64(sums);
    for (; i < taps; ++i)
        sum += (int64_t)coefficients[i] * window[i];
    frame[0] = ZetAudioResamplerRound(sum);
}
