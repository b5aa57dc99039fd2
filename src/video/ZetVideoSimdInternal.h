// Internal to the video library's SSE2 and SSSE3 routines: unaligned-tolerant
// loads and stores of 4, 8 and 16 bytes and the even/odd byte split. SSE2 is
// part of x86-64, so users of this header need no target flags.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

template <bool Aligned> inline __m128i ZetSimdLoad(const void *p) {
    if constexpr (Aligned)
        return _mm_load_si128(static_cast<const __m128i *>(p));
    else
        return _mm_loadu_si128(static_cast<const __m128i *>(p));
}
template <bool Aligned> inline void ZetSimdStore(void *p, __m128i v) {
    if constexpr (Aligned)
        _mm_store_si128(static_cast<__m128i *>(p), v);
    else
        _mm_storeu_si128(static_cast<__m128i *>(p), v);
}
inline __m128i ZetSimdLoad8(const void *p) { return _mm_loadl_epi64(static_cast<const __m128i *>(p)); }
inline void ZetSimdStore8(void *p, __m128i v) { _mm_storel_epi64(static_cast<__m128i *>(p), v); }
inline __m128i ZetSimdLoad4(const void *p) {
    int32_t value;
    std::memcpy(&value, p, 4);
    return _mm_cvtsi32_si128(value);
}
inline void ZetSimdStore4(void *p, __m128i v) {
    const int32_t value = _mm_cvtsi128_si32(v);
    std::memcpy(p, &value, 4);
}

// Even bytes of two vectors (as 16-bit lanes masked to their low byte), packed.
inline __m128i ZetSimdEvenBytes(__m128i a, __m128i b) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    return _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
}
inline __m128i ZetSimdOddBytes(__m128i a, __m128i b) {
    return _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
}
