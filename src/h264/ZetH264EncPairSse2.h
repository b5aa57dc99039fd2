// SSE2 helpers shared by the encoder's 4x4 kernels that hold two blocks side
// by side in each vector.
#pragma once

#include <emmintrin.h>

// Four vectors [block A row | block B row] become the blocks' columns (and
// back): each 64-bit half is a 4x4 transpose of 16-bit lanes.
inline void ZetH264EncTransposePair4x4(__m128i r[4]) {
    const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i t2 = _mm_unpackhi_epi16(r[0], r[1]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t1), u1 = _mm_unpackhi_epi32(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi32(t2, t3), u3 = _mm_unpackhi_epi32(t2, t3);
    r[0] = _mm_unpacklo_epi64(u0, u2);
    r[1] = _mm_unpackhi_epi64(u0, u2);
    r[2] = _mm_unpacklo_epi64(u1, u3);
    r[3] = _mm_unpackhi_epi64(u1, u3);
}
