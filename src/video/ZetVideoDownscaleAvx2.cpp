// AVX2 version of the filtered 2:1 downscale (slot 58): sixteen outputs per
// step in 16-bit arithmetic (sums stay below 16384, each weighed pair below
// 3400, so the multiply-adds never saturate), the last step moved back to end
// at the last inner output, and the two end outputs with their clamped
// columns in scalar code, so every byte equals the portable result. Only the
// functions marked use AVX2.
#include <immintrin.h>

#include <cstddef>

#include "video/ZetVideoKernelTableInternal.h"

#define ZET_DOWNSCALE_AVX2 __attribute__((target("avx2")))

namespace {

ZET_DOWNSCALE_AVX2 inline __m256i DownscaleAvx2Load(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Outputs k .. k + 15 of a row from its four source rows, in 16 bits: loads
// at columns 2k - 1 and 2k + 1, whose byte pairs are the first and the last
// two columns of each window, weighed by multiply-add (rows 0 and 3: 1 2 2 1,
// rows 1 and 2: 2 11 11 2; every partial sum within 16 bits). The rows are
// written out: a loop over them keeps the weights in branches.
ZET_DOWNSCALE_AVX2 inline __m256i DownscaleAvx2Sums(const uint8_t *const rows[4], int32_t k) {
    const __m256i edgeFirst = _mm256_set1_epi16(0x0201), edgeLast = _mm256_set1_epi16(0x0102);
    const __m256i innerFirst = _mm256_set1_epi16(0x0B02), innerLast = _mm256_set1_epi16(0x020B);
    const ptrdiff_t at = 2 * (ptrdiff_t)k - 1;
    const auto weigh = [at](const uint8_t *row, __m256i first, __m256i last) ZET_DOWNSCALE_AVX2 {
        return _mm256_add_epi16(_mm256_maddubs_epi16(DownscaleAvx2Load(row + at), first),
                                _mm256_maddubs_epi16(DownscaleAvx2Load(row + at + 2), last));
    };
    const __m256i edges = _mm256_add_epi16(weigh(rows[0], edgeFirst, edgeLast), weigh(rows[3], edgeFirst, edgeLast));
    const __m256i inner =
        _mm256_add_epi16(weigh(rows[1], innerFirst, innerLast), weigh(rows[2], innerFirst, innerLast));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(edges, inner), _mm256_set1_epi16(32)), 6);
}

ZET_DOWNSCALE_AVX2 inline void DownscaleAvx2Step(const uint8_t *const rows[4], uint8_t *d, int32_t k) {
    const __m256i value = DownscaleAvx2Sums(rows, k);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(value, value), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + k), _mm256_castsi256_si128(packed));
}

// Outputs k .. k + 31: the pack interleaves the two halves by 128-bit lane.
ZET_DOWNSCALE_AVX2 inline void DownscaleAvx2Step32(const uint8_t *const rows[4], uint8_t *d, int32_t k) {
    const __m256i packed = _mm256_packus_epi16(DownscaleAvx2Sums(rows, k), DownscaleAvx2Sums(rows, k + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + k), _mm256_permute4x64_epi64(packed, 0xD8));
}

// One output from the four columns of its window (the end outputs repeat the
// picture's first or last column).
inline uint8_t DownscaleAvx2Edge(const uint8_t *const rows[4], int32_t c0, int32_t c1, int32_t c2, int32_t c3) {
    const auto column = [rows](int32_t c, int32_t edge, int32_t inner) {
        return edge * (rows[0][c] + rows[3][c]) + inner * (rows[1][c] + rows[2][c]);
    };
    return (uint8_t)((32 + column(c0, 1, 2) + column(c1, 2, 11) + column(c2, 2, 11) + column(c3, 1, 2)) >> 6);
}

ZET_DOWNSCALE_AVX2 void DownscaleAvx2Rows(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                          int32_t dstWidth, int32_t dstHeight, ZetBool rowAboveValid,
                                          ZetBool rowBelowValid) {
    for (int32_t r = 0; r < dstHeight; ++r) {
        const uint8_t *rows[4];
        ZetVideoDownscaleHalfFilteredRows(src, srcPitch, r, dstHeight, rowAboveValid, rowBelowValid, rows);
        uint8_t *d = dst + (ptrdiff_t)r * dstPitch;
        int32_t k = 1;
        for (; k + 32 <= dstWidth - 1; k += 32)
            DownscaleAvx2Step32(rows, d, k);
        for (; k + 16 <= dstWidth - 1; k += 16)
            DownscaleAvx2Step(rows, d, k);
        if (k < dstWidth - 1)
            DownscaleAvx2Step(rows, d, dstWidth - 17);
        const int32_t last = 2 * dstWidth - 1;
        d[0] = DownscaleAvx2Edge(rows, 0, 0, 1, 2);
        d[dstWidth - 1] = DownscaleAvx2Edge(rows, last - 2, last - 1, last, last);
    }
}

} // namespace

void ZetVideoDownscaleHalfFilteredAvx2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                       int32_t dstWidth, int32_t dstHeight, ZetBool rowAboveValid,
                                       ZetBool rowBelowValid) {
    // Small pictures take the SSE2 version's way (the portable routine).
    if (dstWidth < 24 || dstHeight < 3) {
        ZetVideoDownscaleHalfFilteredSse2(src, srcPitch, dst, dstPitch, dstWidth, dstHeight, rowAboveValid,
                                          rowBelowValid);
        return;
    }
    DownscaleAvx2Rows(src, srcPitch, dst, dstPitch, dstWidth, dstHeight, rowAboveValid, rowBelowValid);
}

#undef ZET_DOWNSCALE_AVX2
