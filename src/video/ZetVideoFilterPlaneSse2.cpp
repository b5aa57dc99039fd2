// SSE2 versions of the smoothing, blur and sharpening filters (slots 70, 71,
// 73): 8 samples per step in 16-bit lanes, where sums stay below 4096. Planes
// too small for a vector step go to the portable routines, whose edge rules the
// vector forms share, so every byte equals the portable result.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoSimdInternal.h"

namespace {

// 8 samples from p widened to 16-bit lanes.
inline __m128i Widen8(const uint8_t *p) { return _mm_unpacklo_epi8(ZetSimdLoad8(p), _mm_setzero_si128()); }

// The 3x3 sums around the 8 samples from s (a pitch apart between rows).
inline __m128i Sum3x3(const uint8_t *s, ptrdiff_t pitch) {
    __m128i sum = _mm_setzero_si128();
    for (ptrdiff_t dy = -pitch; dy <= pitch; dy += pitch)
        sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_add_epi16(Widen8(s + dy - 1), Widen8(s + dy)), Widen8(s + dy + 1)));
    return sum;
}

// (7 c + the 3x3 sum + 8) >> 4 for 8 samples c (16-bit lanes).
inline __m128i BlurFromSums(__m128i centre, __m128i sum) {
    const __m128i sevenCentres = _mm_sub_epi16(_mm_slli_epi16(centre, 3), centre);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(sum, sevenCentres), _mm_set1_epi16(8)), 4);
}

// (8 c + the eight neighbours + 8) >> 4 for the 8 samples from s.
inline __m128i Blur8(const uint8_t *s, ptrdiff_t pitch) { return BlurFromSums(Widen8(s), Sum3x3(s, pitch)); }

inline uint8_t Blur1(const uint8_t *s, ptrdiff_t p) {
    const int32_t neighbours = s[-p - 1] + s[-p] + s[-p + 1] + s[-1] + s[1] + s[p - 1] + s[p] + s[p + 1];
    return (uint8_t)((8 * s[0] + neighbours + 8) >> 4);
}

// Sums of the three rows about s for the 16 columns from s, as two vectors of
// 8 columns each.
inline void ColumnSums16(const uint8_t *s, ptrdiff_t pitch, __m128i *low, __m128i *high) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = ZetSimdLoad<false>(s - pitch), middle = ZetSimdLoad<false>(s),
                  bottom = ZetSimdLoad<false>(s + pitch);
    *low = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(middle, zero)),
                         _mm_unpacklo_epi8(bottom, zero));
    *high = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(middle, zero)),
                          _mm_unpackhi_epi8(bottom, zero));
}

// The 8 lanes from lane Lanes of a on, continued by the first lanes of b.
template <int Lanes> inline __m128i ShiftIn(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_srli_si128(a, 2 * Lanes), _mm_slli_si128(b, 16 - 2 * Lanes));
}

// Writes the blurred columns x .. width - 2 of one row. Steps of 16 add each
// column's three rows once and take the left, centre and right sums from
// them by lane shifts (they read up to column x + 22, so stop 23 before the
// end); then steps of 8, the last one moved back to end at width - 2
// (rewriting equal values), or single samples when the row has fewer than 8.
void BlurColumnsFrom(const uint8_t *s, ptrdiff_t pitch, uint8_t *d, int32_t width, int32_t x) {
    if (x + 23 <= width) {
        const __m128i zero = _mm_setzero_si128();
        // Column sums from x - 1 on.
        __m128i before =
            _mm_add_epi16(_mm_add_epi16(Widen8(s - pitch + x - 1), Widen8(s + x - 1)), Widen8(s + pitch + x - 1));
        for (; x + 23 <= width; x += 16) {
            __m128i middle, after; // from x + 7 and from x + 15
            ColumnSums16(s + x + 7, pitch, &middle, &after);
            const __m128i sumLow = _mm_add_epi16(_mm_add_epi16(before, ShiftIn<1>(before, middle)),
                                                 ShiftIn<2>(before, middle));
            const __m128i sumHigh =
                _mm_add_epi16(_mm_add_epi16(middle, ShiftIn<1>(middle, after)), ShiftIn<2>(middle, after));
            const __m128i centre = ZetSimdLoad<false>(s + x);
            ZetSimdStore<false>(d + x, _mm_packus_epi16(BlurFromSums(_mm_unpacklo_epi8(centre, zero), sumLow),
                                                        BlurFromSums(_mm_unpackhi_epi8(centre, zero), sumHigh)));
            before = after;
        }
    }
    for (; x + 8 <= width - 1; x += 8)
        ZetSimdStore8(d + x, _mm_packus_epi16(Blur8(s + x, pitch), _mm_setzero_si128()));
    if (x < width - 1 && width - 9 >= 1) {
        x = width - 9;
        ZetSimdStore8(d + x, _mm_packus_epi16(Blur8(s + x, pitch), _mm_setzero_si128()));
        return;
    }
    for (; x < width - 1; ++x)
        d[x] = Blur1(s + x, pitch);
}

void BlurColumns(const uint8_t *s, ptrdiff_t pitch, uint8_t *d, int32_t width) {
    BlurColumnsFrom(s, pitch, d, width, 1);
}

void VideoFilterPlaneSse2CopyRow(const uint8_t *src, uint8_t *dst, int32_t width) {
    if (src != dst)
        std::memmove(dst, src, (size_t)width);
}

} // namespace

void ZetVideoBlurColumnsFromSse2(const uint8_t *s, ptrdiff_t pitch, uint8_t *d, int32_t width, int32_t x) {
    BlurColumnsFrom(s, pitch, d, width, x);
}

void ZetVideoSmoothPlaneSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                             int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid) {
    if (width <= 8 || height < 2) {
        ZetVideoSmoothPlane(src, srcPitch, width, height, dst, dstPitch, rowAboveValid, rowBelowValid);
        return;
    }
    ZetVideoSmoothPlaneRows(src, srcPitch, width, height, dst, dstPitch, rowAboveValid, rowBelowValid,
                            BlurColumns);
}

void ZetVideoBlurPlaneWith(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                           int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid,
                           ZetVideoSmoothInnerColumns inner) {
    if (width < 16 || height < 3) {
        ZetVideoBlurPlane(src, srcPitch, width, height, dst, dstPitch, rowAboveValid, rowBelowValid);
        return;
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *s = src + (ptrdiff_t)y * srcPitch;
        uint8_t *d = dst + (ptrdiff_t)y * dstPitch;
        if ((y == 0 && !rowAboveValid) || (y == height - 1 && !rowBelowValid)) {
            VideoFilterPlaneSse2CopyRow(s, d, width);
            continue;
        }
        d[0] = s[0];
        inner(s, srcPitch, d, width);
        d[width - 1] = s[width - 1];
    }
}

void ZetVideoBlurPlaneSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                           int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid) {
    ZetVideoBlurPlaneWith(src, srcPitch, width, height, dst, dstPitch, rowAboveValid, rowBelowValid, BlurColumns);
}

void ZetVideoSharpenPlaneSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *work,
                              int32_t workPitch, uint8_t *dst, int32_t dstPitch, int32_t shift) {
    if (width < 24 || height < 3) {
        ZetVideoSharpenPlane(src, srcPitch, width, height, work, workPitch, dst, dstPitch, shift);
        return;
    }
    ZetVideoBlurPlaneSse2(src, srcPitch, width, height, work, workPitch, ZET_FALSE, ZET_FALSE);
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *s = src + (ptrdiff_t)y * srcPitch;
        const uint8_t *t = work + (ptrdiff_t)y * workPitch;
        uint8_t *d = dst + (ptrdiff_t)y * dstPitch;
        if (y == 0 || y == height - 1) {
            VideoFilterPlaneSse2CopyRow(s, d, width);
            continue;
        }
        // clamp(s + ((9 T - the 3x3 sum of T) >> shift)): the pack saturates both ways.
        auto sharpen = [&](int32_t x) {
            const __m128i centre = Widen8(t + x);
            const __m128i laplacian =
                _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(centre, 3), centre), Sum3x3(t + x, workPitch));
            const __m128i sum = _mm_add_epi16(_mm_sra_epi16(laplacian, count), Widen8(s + x));
            return _mm_packus_epi16(sum, _mm_setzero_si128());
        };
        // The destination may be the source: the last step, which overlaps the
        // one before, is computed before anything of the row is written.
        const uint8_t first = s[0], last = s[width - 1];
        const __m128i lastStep = sharpen(width - 9);
        for (int32_t x = 1; x + 8 <= width - 1; x += 8)
            ZetSimdStore8(d + x, sharpen(x));
        ZetSimdStore8(d + width - 9, lastStep);
        d[0] = first;
        d[width - 1] = last;
    }
}

// Separable 5 x 5 smoothing: a horizontal pass of 5-sample sums into 16-bit
// scratch rows (the filtered rows and two on each side), then a vertical pass
// adding five scratch rows, so B = the 25-sample sum and the result is
// (f (B - 25 c) + 256 c + 128) >> 8 = the portable formula, worked in 32-bit
// lanes by one multiply-add and held at 0..255 by the packs like the portable
// clamp. A strength above 32767 does not fit the multiply-add: the portable
// routine does it.
void ZetVideoSmoothPlaneStrengthSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height,
                                     uint8_t *dst, int32_t dstPitch, void *work, ZetBool leftValid,
                                     ZetBool rightValid, ZetBool topValid, ZetBool bottomValid, uint32_t strength) {
    const int32_t f = (int32_t)(uint16_t)strength;
    const int32_t firstRow = topValid ? 0 : 2, endRow = bottomValid ? height : height - 2;
    const int32_t firstColumn = leftValid ? 0 : 2, endColumn = rightValid ? width : width - 2;
    if (f > INT16_MAX) {
        ZetVideoSmoothPlaneStrength(src, srcPitch, width, height, dst, dstPitch, work, leftValid, rightValid,
                                    topValid, bottomValid, strength);
        return;
    }
    // Copies first: the filtered samples overwrite their share below.
    for (int32_t y = 0; y < height; ++y)
        VideoFilterPlaneSse2CopyRow(src + (ptrdiff_t)y * srcPitch, dst + (ptrdiff_t)y * dstPitch, width);
    if (height < 2 || firstRow >= endRow || firstColumn >= endColumn)
        return;

    const ptrdiff_t scratchPitch = 8 * (((ptrdiff_t)width + 4 + 7) / 8); // elements
    int16_t *scratch = reinterpret_cast<int16_t *>(((uintptr_t)work + 15) & ~(uintptr_t)15);
    // Scratch row i holds source row firstRow - 2 + i.
    for (int32_t y = firstRow - 2; y < endRow + 2; ++y) {
        const uint8_t *s = src + (ptrdiff_t)y * srcPitch;
        int16_t *row = scratch + (ptrdiff_t)(y - firstRow + 2) * scratchPitch;
        int32_t x = firstColumn;
        for (; x + 8 <= endColumn; x += 8) {
            __m128i sum = Widen8(s + x - 2);
            for (int32_t dx = -1; dx <= 2; ++dx)
                sum = _mm_add_epi16(sum, Widen8(s + x + dx));
            ZetSimdStore<false>(row + x, sum);
        }
        for (; x < endColumn; ++x)
            row[x] = (int16_t)(s[x - 2] + s[x - 1] + s[x] + s[x + 1] + s[x + 2]);
    }

    const __m128i weights = _mm_setr_epi16((int16_t)f, 256, (int16_t)f, 256, (int16_t)f, 256, (int16_t)f, 256);
    const __m128i rounding = _mm_set1_epi32(128);
    for (int32_t y = firstRow; y < endRow; ++y) {
        const uint8_t *s = src + (ptrdiff_t)y * srcPitch;
        uint8_t *d = dst + (ptrdiff_t)y * dstPitch;
        const int16_t *rows = scratch + (ptrdiff_t)(y - firstRow) * scratchPitch;
        int32_t x = firstColumn;
        for (; x + 8 <= endColumn; x += 8) {
            __m128i box = _mm_setzero_si128();
            for (int32_t i = 0; i < 5; ++i)
                box = _mm_add_epi16(box, ZetSimdLoad<false>(rows + i * scratchPitch + x));
            const __m128i centre = Widen8(s + x);
            const __m128i spread = _mm_sub_epi16(box, _mm_mullo_epi16(centre, _mm_set1_epi16(25)));
            const __m128i low = _mm_srai_epi32(
                _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(spread, centre), weights), rounding), 8);
            const __m128i high = _mm_srai_epi32(
                _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(spread, centre), weights), rounding), 8);
            const __m128i words = _mm_packs_epi32(low, high);
            ZetSimdStore8(d + x, _mm_packus_epi16(words, words));
        }
        for (; x < endColumn; ++x) {
            int32_t box = 0;
            for (int32_t i = 0; i < 5; ++i)
                box += rows[i * scratchPitch + x];
            const int32_t value = (f * (box - 25 * s[x]) + 256 * s[x] + 128) >> 8;
            d[x] = (uint8_t)(value < 0 ? 0 : (value > 255 ? 255 : value));
        }
    }
}
