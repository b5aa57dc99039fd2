// AVX2 16x16 SAD (slot 34): two rows per 256-bit difference, the sum exact
// as in the SSE2 version. Only the functions marked use AVX2.
#include <immintrin.h>

#include <cstddef>

#include "video/ZetVideoKernelTableInternal.h"

#define ZET_SAD_AVX2 __attribute__((target("avx2")))

namespace {

ZET_SAD_AVX2 inline __m256i SadAvx2Rows2(const uint8_t *p, int32_t pitch) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + pitch)), 1);
}

} // namespace

ZET_SAD_AVX2 uint32_t ZetVideoSad16x16Avx2(const uint8_t *cur, int32_t curPitch, const uint8_t *ref,
                                           int32_t refPitch) {
    __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int32_t y = 0; y < 16; y += 2)
        sum = _mm256_add_epi64(sum, _mm256_sad_epu8(SadAvx2Rows2(cur + (ptrdiff_t)y * curPitch, curPitch),
                                                    SadAvx2Rows2(ref + (ptrdiff_t)y * refPitch, refPitch)));
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    return (uint32_t)(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

#undef ZET_SAD_AVX2
