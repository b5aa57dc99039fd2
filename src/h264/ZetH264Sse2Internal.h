// Unaligned loads and stores of 4, 8 and 16 bytes and the byte/16-bit
// conversions that the codec's vector decoding kernels share.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace zet_h264_sse2 {

inline __m128i Load32(const void *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}
inline void Store32(void *p, __m128i v) {
    const int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, sizeof x);
}
inline __m128i Load64(const void *p) { return _mm_loadl_epi64((const __m128i *)p); }
inline void Store64(void *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
inline __m128i Load128(const void *p) { return _mm_loadu_si128((const __m128i *)p); }
inline void Store128(void *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
// The upper eight bytes, and eight bytes into the upper half, at any alignment
// (a double's pointer to unaligned rows is undefined).
inline void StoreHigh64(void *p, __m128i v) {
    double x;
    _mm_storeh_pd(&x, _mm_castsi128_pd(v));
    memcpy(p, &x, sizeof x);
}
inline __m128i LoadHigh64(__m128i low, const void *p) {
    double x;
    memcpy(&x, p, sizeof x);
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(low), &x));
}

// N (4 or 8) bytes.
template <int N> inline __m128i LoadN(const uint8_t *p) {
    if constexpr (N == 8)
        return Load64(p);
    else
        return Load32(p);
}
template <int N> inline void StoreN(uint8_t *p, __m128i v) {
    if constexpr (N == 8)
        Store64(p, v);
    else
        Store32(p, v);
}

// The low eight bytes widened to 16-bit lanes, and 16-bit lanes clipped back to bytes.
inline __m128i Widen(__m128i bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }
inline __m128i Narrow(__m128i v) { return _mm_packus_epi16(v, v); }

} // namespace zet_h264_sse2
