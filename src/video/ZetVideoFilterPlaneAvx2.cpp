// AVX2 version of the blur (slot 71): 32 samples per step in 16-bit lanes,
// where sums stay below 4096; the tail of each row is the SSE2 version's and
// planes too small for a step go to the portable routine, so every byte
// equals the portable result. Only the functions marked for AVX2 use it.
#include <immintrin.h>

#include <cstddef>

#include "video/ZetVideoKernelTableInternal.h"

#define ZET_AVX2 __attribute__((target("avx2")))

namespace {

ZET_AVX2 inline __m256i Widen16(const uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Sums of the three rows about s for the 16 columns from s.
ZET_AVX2 inline __m256i ColumnSums(const uint8_t *s, ptrdiff_t pitch) {
    return _mm256_add_epi16(_mm256_add_epi16(Widen16(s - pitch), Widen16(s)), Widen16(s + pitch));
}

// 16 blurred samples from x, given the column sums from x - 1 (before) and
// from x + 15 (after): the centre and right sums are those shifted by one and
// two lanes, carried across the 128-bit halves by the middle vector.
ZET_AVX2 inline __m256i Blur16(const uint8_t *s, int32_t x, __m256i before, __m256i after) {
    const __m256i middle = _mm256_permute2x128_si256(before, after, 0x21); // from x + 7
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(before, _mm256_alignr_epi8(middle, before, 2)),
                                         _mm256_alignr_epi8(middle, before, 4));
    const __m256i centre = Widen16(s + x);
    const __m256i sevenCentres = _mm256_sub_epi16(_mm256_slli_epi16(centre, 3), centre);
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(sum, sevenCentres), _mm256_set1_epi16(8)), 4);
}

// Columns 1 .. width - 2 of one row; a step reads up to column x + 46.
ZET_AVX2 void VideoFilterPlaneAvx2BlurColumns(const uint8_t *s, ptrdiff_t pitch, uint8_t *d, int32_t width) {
    int32_t x = 1;
    if (x + 47 <= width) {
        __m256i before = ColumnSums(s + x - 1, pitch);
        for (; x + 47 <= width; x += 32) {
            const __m256i next = ColumnSums(s + x + 15, pitch), last = ColumnSums(s + x + 31, pitch);
            const __m256i packed = _mm256_packus_epi16(Blur16(s, x, before, next), Blur16(s, x + 16, next, last));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + x), _mm256_permute4x64_epi64(packed, 0xD8));
            before = last;
        }
    }
    ZetVideoBlurColumnsFromSse2(s, pitch, d, width, x);
}

} // namespace

void ZetVideoBlurPlaneAvx2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                           int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid) {
    ZetVideoBlurPlaneWith(src, srcPitch, width, height, dst, dstPitch, rowAboveValid, rowBelowValid,
                          VideoFilterPlaneAvx2BlurColumns);
}

#undef ZET_AVX2
