// Vector luma and chroma interpolation. Luma blocks of width 4, 8 and 16 go
// through a router per width to one of five kinds by fraction; each kind reads
// exactly the samples the portable routine reads (2 before, 3 after the block
// in each filtered direction). Centre samples are summed in 32 bits, so every
// result equals the portable one.
#include <emmintrin.h>

#include "h264/ZetH264DspSse2.h"
#include "h264/ZetH264Sse2Internal.h"

namespace {

using namespace zet_h264_sse2;

// C (4 or 8) samples widened to 16-bit lanes.
template <int C>
inline __m128i Samples(const uint8_t *p) {
    return Widen(LoadN<C>(p));
}

// e - 5 (f + i) + 20 (g + h) + j in 16-bit lanes (every 8-bit input fits).
inline __m128i H264InterpolateSse2Tap6(__m128i e, __m128i f, __m128i g, __m128i h, __m128i i, __m128i j) {
    const __m128i gh = _mm_add_epi16(g, h), fi = _mm_add_epi16(f, i);
    const __m128i twenty = _mm_add_epi16(_mm_slli_epi16(gh, 4), _mm_slli_epi16(gh, 2));
    const __m128i five = _mm_add_epi16(_mm_slli_epi16(fi, 2), fi);
    return _mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(e, j), five), twenty);
}

// Unrounded 6-tap sums of C positions between p[0] and p[step].
template <int C>
inline __m128i Sum6(const uint8_t *p, int32_t step) {
    return H264InterpolateSse2Tap6(Samples<C>(p - 2 * step), Samples<C>(p - step), Samples<C>(p), Samples<C>(p + step),
                Samples<C>(p + 2 * step), Samples<C>(p + 3 * step));
}

// A half sample from its sum: clip8((sum + 16) >> 5), as bytes.
inline __m128i Round5(__m128i sum) {
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
    return _mm_packus_epi16(v, v);
}

template <int W>
struct Steps {
    static constexpr int kColumns = W == 4 ? 4 : 8; // per vector step
    static constexpr int kCount = W / kColumns;
};

// Unrounded vertical sums of columns -2 .. W + 2 of one row, at v[column + 2].
// The last step starts W - 5 so that no column beyond W + 2 is read.
template <int W>
void VerticalSums(const uint8_t *row, int32_t stride, int16_t *v) {
    for (int start = -2;; start += 8) {
        if (start > W - 5)
            start = W - 5;
        Store128(v + start + 2, Sum6<8>(row + start, stride));
        if (start == W - 5)
            break;
    }
}

// Centre samples of C columns from the vertical sums at v[0..C + 4], in 32 bits.
template <int C>
__m128i Centre(const int16_t *v) {
    __m128i t[6];
    for (int k = 0; k < 6; ++k)
        t[k] = Load128(v + k);
    const __m128i w01 = _mm_set_epi16(-5, 1, -5, 1, -5, 1, -5, 1), w23 = _mm_set1_epi16(20);
    const __m128i w45 = _mm_set_epi16(1, -5, 1, -5, 1, -5, 1, -5), round = _mm_set1_epi32(512);
    const __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(t[0], t[1]), w01),
                                                   _mm_madd_epi16(_mm_unpacklo_epi16(t[2], t[3]), w23)),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(t[4], t[5]), w45));
    const __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(t[0], t[1]), w01),
                                                   _mm_madd_epi16(_mm_unpackhi_epi16(t[2], t[3]), w23)),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(t[4], t[5]), w45));
    const __m128i v16 =
        _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, round), 10), _mm_srai_epi32(_mm_add_epi32(hi, round), 10));
    return _mm_packus_epi16(v16, v16);
}

// Half samples along `step` (1: horizontal kind, the stride: vertical kind),
// averaged for an odd fraction with the full sample (fraction >> 1) steps on.
template <int W>
void HalfSample(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t fraction, int32_t step,
                int32_t height) {
    constexpr int C = Steps<W>::kColumns;
    for (int32_t y = 0; y < height; ++y)
        for (int s = 0; s < Steps<W>::kCount; ++s) {
            const uint8_t *p = src + y * srcStride + C * s;
            __m128i half = Round5(Sum6<C>(p, step));
            if (fraction & 1)
                half = _mm_avg_epu8(half, LoadN<C>(p + (fraction >> 1) * step));
            StoreN<C>(dst + y * dstStride + C * s, half);
        }
}

// Centre samples of each row. Along the row (dy = 2) an odd dx averages them
// with the vertical half sample of column x + (dx >> 1); down the column
// (dx = 2, dy odd) with the horizontal half sample of row y + (dy >> 1).
template <int W, bool alongRow>
void CentreKind(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t fraction,
                int32_t height) {
    constexpr int C = Steps<W>::kColumns;
    alignas(16) int16_t v[32] = {};
    for (int32_t y = 0; y < height; ++y) {
        VerticalSums<W>(src + y * srcStride, srcStride, v);
        for (int s = 0; s < Steps<W>::kCount; ++s) {
            __m128i j = Centre<C>(v + C * s);
            if (!alongRow)
                j = _mm_avg_epu8(j, Round5(Sum6<C>(src + (y + (fraction >> 1)) * srcStride + C * s, 1)));
            else if (fraction & 1)
                j = _mm_avg_epu8(j, Round5(Load128(v + C * s + 2 + (fraction >> 1))));
            StoreN<C>(dst + y * dstStride + C * s, j);
        }
    }
}

// dx, dy odd: the horizontal half sample of row y + (dy >> 1) with the
// vertical one of column x + (dx >> 1).
template <int W>
void Diagonal(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx, int32_t dy,
              int32_t height) {
    constexpr int C = Steps<W>::kColumns;
    for (int32_t y = 0; y < height; ++y)
        for (int s = 0; s < Steps<W>::kCount; ++s) {
            const uint8_t *p = src + y * srcStride + C * s;
            const __m128i b = Round5(Sum6<C>(p + (dy >> 1) * srcStride, 1));
            const __m128i h = Round5(Sum6<C>(p + (dx >> 1), srcStride));
            StoreN<C>(dst + y * dstStride + C * s, _mm_avg_epu8(b, h));
        }
}

template <int W>
void Chroma(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx, int32_t dy,
            int32_t height) {
    const __m128i wa = _mm_set1_epi16((int16_t)((8 - dx) * (8 - dy))), wb = _mm_set1_epi16((int16_t)(dx * (8 - dy)));
    const __m128i round = _mm_set1_epi16(32);
    // Still blocks are common: whole samples copy, one fraction needs one row.
    if ((dx | dy) == 0) {
        for (int32_t y = 0; y < height; ++y)
            StoreN<W>(dst + y * dstStride, LoadN<W>(src + y * srcStride));
        return;
    }
    if (dy == 0) {
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t *row = src + y * srcStride;
            const __m128i top =
                _mm_add_epi16(_mm_mullo_epi16(Samples<W>(row), wa), _mm_mullo_epi16(Samples<W>(row + 1), wb));
            const __m128i v = _mm_srli_epi16(_mm_add_epi16(top, round), 6);
            StoreN<W>(dst + y * dstStride, _mm_packus_epi16(v, v));
        }
        return;
    }
    // (8 - dy) H(y) + dy H(y + 1) with H the horizontal pass (at most 2040):
    // the same sums as the four weights, each source row filtered once.
    const __m128i left = _mm_set1_epi16((int16_t)(8 - dx)), right = _mm_set1_epi16((int16_t)dx);
    const __m128i upper = _mm_set1_epi16((int16_t)(8 - dy)), lower = _mm_set1_epi16((int16_t)dy);
    const auto horizontal = [&](const uint8_t *row) {
        return _mm_add_epi16(_mm_mullo_epi16(Samples<W>(row), left), _mm_mullo_epi16(Samples<W>(row + 1), right));
    };
    __m128i above = horizontal(src);
    for (int32_t y = 0; y < height; ++y) {
        const __m128i below = horizontal(src + (y + 1) * srcStride);
        const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(above, upper), _mm_mullo_epi16(below, lower));
        const __m128i v = _mm_srli_epi16(_mm_add_epi16(sum, round), 6);
        StoreN<W>(dst + y * dstStride, _mm_packus_epi16(v, v));
        above = below;
    }
}

} // namespace

#define ZET_H264_LUMA_WIDTH_(W)                                                                                        \
    void ZetH264InterpolateLuma##W##HorizontalSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,                \
                                                   int32_t dstStride, int32_t dx, int32_t height) {                    \
        HalfSample<W>(src, srcStride, dst, dstStride, dx, 1, height);                                                     \
    }                                                                                                                  \
    void ZetH264InterpolateLuma##W##VerticalSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,                  \
                                                 int32_t dstStride, int32_t dy, int32_t height) {                      \
        HalfSample<W>(src, srcStride, dst, dstStride, dy, srcStride, height);                                                       \
    }                                                                                                                  \
    void ZetH264InterpolateLuma##W##CentreRowSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,                 \
                                                  int32_t dstStride, int32_t dx, int32_t height) {                     \
        CentreKind<W, true>(src, srcStride, dst, dstStride, dx, height);                                                      \
    }                                                                                                                  \
    void ZetH264InterpolateLuma##W##CentreColumnSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,              \
                                                     int32_t dstStride, int32_t dy, int32_t height) {                  \
        CentreKind<W, false>(src, srcStride, dst, dstStride, dy, height);                                                   \
    }                                                                                                                  \
    void ZetH264InterpolateLuma##W##DiagonalSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst,                  \
                                                 int32_t dstStride, int32_t dx, int32_t dy, int32_t height) {          \
        Diagonal<W>(src, srcStride, dst, dstStride, dx, dy, height);                                                   \
    }                                                                                                                  \
    void ZetH264InterpolateLuma##W##Sse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride,       \
                                         int32_t dx, int32_t dy, int32_t height) {                                     \
        if (dy == 0)                                                                                                   \
            ZetH264InterpolateLuma##W##HorizontalSse2(src, srcStride, dst, dstStride, dx, height);                     \
        else if (dx == 0)                                                                                              \
            ZetH264InterpolateLuma##W##VerticalSse2(src, srcStride, dst, dstStride, dy, height);                       \
        else if (dy == 2)                                                                                              \
            ZetH264InterpolateLuma##W##CentreRowSse2(src, srcStride, dst, dstStride, dx, height);                      \
        else if (dx == 2)                                                                                              \
            ZetH264InterpolateLuma##W##CentreColumnSse2(src, srcStride, dst, dstStride, dy, height);                   \
        else                                                                                                           \
            ZetH264InterpolateLuma##W##DiagonalSse2(src, srcStride, dst, dstStride, dx, dy, height);                   \
    }
ZET_H264_LUMA_WIDTH_(4)
ZET_H264_LUMA_WIDTH_(8)
ZET_H264_LUMA_WIDTH_(16)
#undef ZET_H264_LUMA_WIDTH_

void ZetH264InterpolateLumaSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                                int32_t dy, int32_t width, int32_t height) {
    // Whole-sample positions and other widths take the portable routine.
    if (dx == 0 && dy == 0) {
        ZetH264InterpolateLuma(src, srcStride, dst, dstStride, dx, dy, width, height);
        return;
    }
    switch (width) {
    case 4:
        ZetH264InterpolateLuma4Sse2(src, srcStride, dst, dstStride, dx, dy, height);
        break;
    case 8:
        ZetH264InterpolateLuma8Sse2(src, srcStride, dst, dstStride, dx, dy, height);
        break;
    case 16:
        ZetH264InterpolateLuma16Sse2(src, srcStride, dst, dstStride, dx, dy, height);
        break;
    default:
        ZetH264InterpolateLuma(src, srcStride, dst, dstStride, dx, dy, width, height);
        break;
    }
}

void ZetH264InterpolateChroma2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                               int32_t dy, int32_t height) {
    const int32_t wa = (8 - dx) * (8 - dy), wb = dx * (8 - dy), wc = (8 - dx) * dy, wd = dx * dy;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *a = src + y * srcStride, *c = a + srcStride;
        for (int32_t x = 0; x < 2; ++x)
            dst[y * dstStride + x] = (uint8_t)((wa * a[x] + wb * a[x + 1] + wc * c[x] + wd * c[x + 1] + 32) >> 6);
    }
}

void ZetH264InterpolateChroma4Sse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                                   int32_t dy, int32_t height) {
    Chroma<4>(src, srcStride, dst, dstStride, dx, dy, height);
}

void ZetH264InterpolateChroma8Sse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                                   int32_t dy, int32_t height) {
    Chroma<8>(src, srcStride, dst, dstStride, dx, dy, height);
}

void ZetH264InterpolateChromaSse2(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                                  int32_t dy, int32_t width, int32_t height) {
    switch (width) {
    case 2:
        ZetH264InterpolateChroma2(src, srcStride, dst, dstStride, dx, dy, height);
        break;
    case 4:
        ZetH264InterpolateChroma4Sse2(src, srcStride, dst, dstStride, dx, dy, height);
        break;
    case 8:
        ZetH264InterpolateChroma8Sse2(src, srcStride, dst, dstStride, dx, dy, height);
        break;
    default:
        ZetH264InterpolateChroma(src, srcStride, dst, dstStride, dx, dy, width, height);
        break;
    }
}
