// AVX2 version of the encoder's half-sample planes (slot 1): sixteen columns
// per step in the SSE2 version's 16-bit arithmetic, so every sample equals the
// portable one. The columns past the last whole step of 16 go to the SSE2
// routine: every output column depends only on source columns x - 2 .. x + 3.
// Only the functions marked for AVX2 use it (no file-wide flag).
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "h264/ZetH264DspInternal.h"

#define ZET_H264_AVX2 __attribute__((target("avx2")))

namespace {

inline int32_t H264EncoderAvx2Tap6(int32_t e, int32_t f, int32_t g, int32_t h, int32_t i, int32_t j) {
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

// The 6-tap filter plus 16 over six 16-bit vectors, as outer + 5 (4 centre -
// inner): every partial value fits 16 bits.
ZET_H264_AVX2 inline __m256i Tap6x16(const __m256i v[6]) {
    const __m256i outer = _mm256_add_epi16(v[0], v[5]), inner = _mm256_add_epi16(v[1], v[4]);
    const __m256i centre = _mm256_add_epi16(v[2], v[3]);
    const __m256i x = _mm256_sub_epi16(_mm256_slli_epi16(centre, 2), inner);
    const __m256i five = _mm256_add_epi16(_mm256_slli_epi16(x, 2), x);
    return _mm256_add_epi16(_mm256_add_epi16(outer, five), _mm256_set1_epi16(16));
}

ZET_H264_AVX2 inline __m256i Widen16(const uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Sixteen 16-bit values to bytes (0..255) at p.
ZET_H264_AVX2 inline void StoreBytes16(uint8_t *p, __m256i v) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(packed));
}

ZET_H264_AVX2 inline __m256i LoadWords(const int16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Centre samples from T values t[-2 .. 18], with the clamp that keeps the partial sums in 16 bits.
ZET_H264_AVX2 inline __m256i Centre16(const int16_t *t) {
    const __m256i a = _mm256_add_epi16(LoadWords(t - 2), LoadWords(t + 3)), b = _mm256_add_epi16(LoadWords(t - 1), LoadWords(t + 2));
    const __m256i c = _mm256_min_epi16(_mm256_max_epi16(_mm256_add_epi16(LoadWords(t), LoadWords(t + 1)), _mm256_set1_epi16(-4686)),
                                       _mm256_set1_epi16(21069));
    const __m256i u = _mm256_sub_epi16(_mm256_add_epi16(_mm256_srai_epi16(_mm256_sub_epi16(a, b), 2), c), b);
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_srai_epi16(u, 2), c), 6);
}

// Columns 0 .. columns - 1 (a multiple of 16, at most the width) of every row;
// `t` holds one row of T values for columns -2 .. columns + 2.
ZET_H264_AVX2 void HalfSampleColumns(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical, uint8_t *centre,
                                     int32_t stride, int32_t columns, int32_t height, int16_t *t) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = src + (ptrdiff_t)y * stride;
        const auto edge = [&](int32_t x) {
            return (int16_t)(H264EncoderAvx2Tap6(row[x - 2 * stride], row[x - stride], row[x], row[x + stride],
                                                 row[x + 2 * stride], row[x + 3 * stride]) +
                             16);
        };
        t[-2] = edge(-2);
        t[-1] = edge(-1);
        for (int32_t x = columns; x < columns + 3; ++x)
            t[x] = edge(x);
        uint8_t *h = horizontal + (ptrdiff_t)y * stride, *v = vertical + (ptrdiff_t)y * stride;
        for (int32_t x = 0; x < columns; x += 16) {
            __m256i rows[6], taps[6];
            for (int k = 0; k < 6; ++k) {
                rows[k] = Widen16(row + (ptrdiff_t)(k - 2) * stride + x);
                taps[k] = Widen16(row + x + k - 2);
            }
            const __m256i vt = Tap6x16(rows);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(t + x), vt);
            StoreBytes16(v + x, _mm256_srai_epi16(vt, 5));
            StoreBytes16(h + x, _mm256_srai_epi16(Tap6x16(taps), 5));
        }
        uint8_t *c = centre + (ptrdiff_t)y * stride;
        for (int32_t x = 0; x < columns; x += 16)
            StoreBytes16(c + x, Centre16(t + x));
    }
}

} // namespace

void ZetH264InterpolateHalfSamplePlanesAvx2(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical,
                                            uint8_t *centre, int32_t stride, int32_t width, int32_t height,
                                            int16_t *work) {
    const int32_t columns = std::max(width, 0) / 16 * 16;
    if (columns > 0)
        HalfSampleColumns(src, horizontal, vertical, centre, stride, columns, height, work + 8);
    if (columns < width)
        ZetH264InterpolateHalfSamplePlanesSse2(src + columns, horizontal + columns, vertical + columns,
                                               centre + columns, stride, width - columns, height, work);
}
