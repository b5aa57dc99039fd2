// Vector versions of the plane routines: plane copy, row-pair average, the U/V
// split (SSE2 and SSSE3) and the 2:1 averaging downscale. Each row runs 16
// output bytes per step and finishes its tail with the portable formula on the
// same row, so the bytes equal the portable routines' for every width.
#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstddef>
#include <cstring>

#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoSimdInternal.h"

namespace {

inline __m128i VideoPlaneSimdLoad16(const void *p) { return ZetSimdLoad<false>(p); }
inline void Store16(void *p, __m128i v) { ZetSimdStore<false>(p, v); }

} // namespace

void ZetVideoCopyPlaneSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                           int32_t height) {
    for (int32_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch) {
        int32_t j = 0;
        for (; j + 16 <= width; j += 16)
            Store16(dst + j, VideoPlaneSimdLoad16(src + j));
        for (; j < width; ++j)
            dst[j] = src[j];
    }
}

void ZetVideoAverageRowPairsSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                 int32_t width, int32_t height) {
    for (int32_t r = 0; r < height; ++r, src += 2 * (ptrdiff_t)srcPitch, dst += dstPitch) {
        const uint8_t *below = src + srcPitch;
        int32_t j = 0;
        for (; j + 16 <= width; j += 16)
            Store16(dst + j,
                    _mm_avg_epu8(VideoPlaneSimdLoad16(src + j), VideoPlaneSimdLoad16(below + j))); // (a + b + 1) >> 1
        for (; j < width; ++j)
            dst[j] = (uint8_t)((src[j] + below[j] + 1) >> 1);
    }
}

void ZetVideoDeinterleaveUvSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                                int32_t pitchV, int32_t width, int32_t height) {
    for (int32_t r = 0; r < height; ++r, src += srcPitch, dstU += pitchU, dstV += pitchV) {
        int32_t j = 0;
        for (; j + 16 <= width; j += 16) {
            const __m128i a = VideoPlaneSimdLoad16(src + 2 * j), b = VideoPlaneSimdLoad16(src + 2 * j + 16);
            Store16(dstU + j, ZetSimdEvenBytes(a, b));
            Store16(dstV + j, ZetSimdOddBytes(a, b));
        }
        for (; j < width; ++j) {
            dstU[j] = src[2 * j];
            dstV[j] = src[2 * j + 1];
        }
    }
}

__attribute__((target("ssse3"))) void ZetVideoDeinterleaveUvSsse3(const uint8_t *src, int32_t srcPitch,
                                                                  uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                                                                  int32_t pitchV, int32_t width, int32_t height) {
    // Even bytes to the low half, odd bytes to the high half.
    const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (int32_t r = 0; r < height; ++r, src += srcPitch, dstU += pitchU, dstV += pitchV) {
        int32_t j = 0;
        for (; j + 16 <= width; j += 16) {
            const __m128i a = _mm_shuffle_epi8(VideoPlaneSimdLoad16(src + 2 * j), split);
            const __m128i b = _mm_shuffle_epi8(VideoPlaneSimdLoad16(src + 2 * j + 16), split);
            Store16(dstU + j, _mm_unpacklo_epi64(a, b));
            Store16(dstV + j, _mm_unpackhi_epi64(a, b));
        }
        for (; j < width; ++j) {
            dstU[j] = src[2 * j];
            dstV[j] = src[2 * j + 1];
        }
    }
}

void ZetVideoDownscaleHalfSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                               int32_t dstWidth, int32_t dstHeight) {
    const __m128i low = _mm_set1_epi16(0x00FF), two = _mm_set1_epi16(2);
    for (int32_t r = 0; r < dstHeight; ++r, src += 2 * (ptrdiff_t)srcPitch, dst += dstPitch) {
        const uint8_t *below = src + srcPitch;
        int32_t k = 0;
        for (; k + 16 <= dstWidth; k += 16) {
            __m128i sums[2];
            for (int half = 0; half < 2; ++half) {
                const __m128i a = VideoPlaneSimdLoad16(src + 2 * k + 16 * half),
                              b = VideoPlaneSimdLoad16(below + 2 * k + 16 * half);
                // Each 16-bit lane: its even byte plus its odd byte, in both rows.
                const __m128i pairs = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, low), _mm_srli_epi16(a, 8)),
                                                    _mm_add_epi16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8)));
                sums[half] = _mm_srli_epi16(_mm_add_epi16(pairs, two), 2);
            }
            Store16(dst + k, _mm_packus_epi16(sums[0], sums[1]));
        }
        for (; k < dstWidth; ++k)
            dst[k] = (uint8_t)((src[2 * k] + src[2 * k + 1] + below[2 * k] + below[2 * k + 1] + 2) >> 2);
    }
}

// 8 outputs per step from two loads per source row (at columns 2k - 1 and
// 2k + 1: their even and odd bytes are the four columns of each window);
// outputs 0 and dstWidth - 1, whose windows are clamped at the row ends, are
// the portable routine's samples. Small pictures go to the portable routine.
void ZetVideoDownscaleHalfFilteredSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                       int32_t dstWidth, int32_t dstHeight, ZetBool rowAboveValid,
                                       ZetBool rowBelowValid) {
    if (dstWidth < 24 || dstHeight < 3) {
        ZetVideoDownscaleHalfFiltered(src, srcPitch, dst, dstPitch, dstWidth, dstHeight, rowAboveValid,
                                      rowBelowValid);
        return;
    }
    const __m128i low = _mm_set1_epi16(0x00FF), two = _mm_set1_epi16(2), eleven = _mm_set1_epi16(11);
    for (int32_t r = 0; r < dstHeight; ++r) {
        const uint8_t *rows[4];
        ZetVideoDownscaleHalfFilteredRows(src, srcPitch, r, dstHeight, rowAboveValid, rowBelowValid, rows);
        uint8_t *d = dst + (ptrdiff_t)r * dstPitch;
        auto step = [&](int32_t k) {
            __m128i sum = _mm_set1_epi16(32);
            for (int i = 0; i < 4; ++i) {
                const __m128i a = VideoPlaneSimdLoad16(rows[i] + 2 * k - 1),
                              b = VideoPlaneSimdLoad16(rows[i] + 2 * k + 1);
                const __m128i outer = _mm_add_epi16(_mm_and_si128(a, low), _mm_srli_epi16(b, 8));
                const __m128i inner = _mm_add_epi16(_mm_srli_epi16(a, 8), _mm_and_si128(b, low));
                // Rows 0 and 3 weigh 1 2 2 1, rows 1 and 2 weigh 2 11 11 2.
                const bool edge = i == 0 || i == 3;
                sum = _mm_add_epi16(sum, edge ? _mm_add_epi16(outer, _mm_add_epi16(inner, inner))
                                              : _mm_add_epi16(_mm_mullo_epi16(outer, two),
                                                              _mm_mullo_epi16(inner, eleven)));
            }
            const __m128i value = _mm_srli_epi16(sum, 6);
            ZetSimdStore8(d + k, _mm_packus_epi16(value, value));
        };
        int32_t k = 1;
        for (; k + 8 <= dstWidth - 1; k += 8)
            step(k);
        if (k < dstWidth - 1)
            step(dstWidth - 9);
        d[0] = ZetVideoDownscaleHalfFilteredSample(rows, 0, dstWidth);
        d[dstWidth - 1] = ZetVideoDownscaleHalfFilteredSample(rows, dstWidth - 1, dstWidth);
    }
}
