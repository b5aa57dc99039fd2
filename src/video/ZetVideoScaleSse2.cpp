// SSE2 versions of the 16-phase scalers (slots 62 to 69) and the 4:1 and 3:4
// downscales (slots 60, 61). A vertical output row is a weighted sum of whole
// source rows, 8 (or 16) samples per step; the last step is moved back to end
// at the row's end and rewrites equal values, and rows narrower than a step
// are staged through small copies. Horizontal steps gather their windows.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoScaleInternal.h"
#include "video/ZetVideoSimdInternal.h"

namespace {

using ZetVideoScaleInternal::ClampIndex;

enum class Taps : uint8_t { Bilinear, Bicubic };

inline __m128i VideoScaleSse2Widen8(const uint8_t *p) {
    return _mm_unpacklo_epi8(ZetSimdLoad8(p), _mm_setzero_si128());
}

// The source rows and weights of output row i.
struct RowTaps {
    const void *rows[4];
    int16_t weights[4];
    int count;
};
template <Taps T, typename In>
RowTaps TapsOf(const ZetVideoScalePositions &positions, int32_t i, const In *src, ptrdiff_t srcPitch,
               int32_t srcHeight) {
    const ZetVideoScalePosition p = positions.At(i);
    RowTaps taps{};
    if constexpr (T == Taps::Bilinear) {
        taps.count = 2;
        taps.weights[0] = (int16_t)(32 - 2 * p.phase);
        taps.weights[1] = (int16_t)(2 * p.phase);
        for (int k = 0; k < 2; ++k)
            taps.rows[k] = src + ClampIndex(p.left + k, srcHeight) * srcPitch;
    } else {
        taps.count = 4;
        for (int k = 0; k < 4; ++k) {
            taps.weights[k] = gZetVideoBicubicTaps[p.phase][k];
            taps.rows[k] = src + ClampIndex(p.left - 1 + k, srcHeight) * srcPitch;
        }
    }
    return taps;
}

// Calls step(x) for x = 0, 8, ... and once more at width - 8 when the width is
// not a multiple of 8 (width >= 8).
template <typename Step> void Steps8(int32_t width, Step step) {
    int32_t x = 0;
    for (; x + 8 <= width; x += 8)
        step(x);
    if (x < width)
        step(width - 8);
}

// Runs step(taps, out, x) over one output row of `width` samples; a row
// narrower than one step is staged through 8-element copies of its source rows.
template <typename In, typename Out, typename Step>
void RowSteps(const RowTaps &taps, Out *out, int32_t width, Step step) {
    if (width >= 8) {
        Steps8(width, [&](int32_t x) { step(taps, out, x); });
        return;
    }
    In staged[4][8] = {};
    RowTaps local = taps;
    for (int k = 0; k < taps.count; ++k) {
        std::memcpy(staged[k], taps.rows[k], (size_t)width * sizeof(In));
        local.rows[k] = staged[k];
    }
    Out result[8];
    step(local, result, 0);
    std::memcpy(out, result, (size_t)width * sizeof(Out));
}

// 8-bit source rows: sums of at most 40 x 255 in 16-bit lanes.
inline __m128i Sum8(const RowTaps &taps, int32_t x) {
    __m128i sum = _mm_setzero_si128();
    for (int k = 0; k < taps.count; ++k)
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(VideoScaleSse2Widen8(static_cast<const uint8_t *>(taps.rows[k]) + x),
                                                 _mm_set1_epi16(taps.weights[k])));
    return sum;
}

template <Taps T>
void VerticalBytes(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight, uint8_t *dst,
                   int32_t dstPitch, int32_t dstHeight) {
    const ZetVideoScalePositions positions(srcHeight, dstHeight);
    for (int32_t i = 0; i < dstHeight; ++i) {
        const RowTaps taps = TapsOf<T>(positions, i, src, srcPitch, srcHeight);
        RowSteps<uint8_t>(taps, dst + (ptrdiff_t)i * dstPitch, width,
                          [](const RowTaps &t, uint8_t *out, int32_t x) {
                              const __m128i value = _mm_srai_epi16(_mm_add_epi16(Sum8(t, x), _mm_set1_epi16(16)), 5);
                              ZetSimdStore8(out + x, _mm_packus_epi16(value, value));
                          });
    }
}

// The sizes the portable routines refuse (they write nothing).
bool Usable(int32_t width, int32_t srcHeight, int32_t dstHeight) {
    return width >= 1 && srcHeight > 0 && dstHeight > 0 && srcHeight <= ZET_VIDEO_SCALE_MAXIMUM_SIZE &&
           dstHeight <= ZET_VIDEO_SCALE_MAXIMUM_SIZE;
}

} // namespace

void ZetVideoScaleVerticalBilinearSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                       uint8_t *dst, int32_t dstPitch, int32_t dstHeight) {
    if (!Usable(width, srcHeight, dstHeight)) {
        ZetVideoScaleVerticalBilinear(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
        return;
    }
    VerticalBytes<Taps::Bilinear>(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
}

void ZetVideoScaleVerticalBicubicSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                      uint8_t *dst, int32_t dstPitch, int32_t dstHeight) {
    if (!Usable(width, srcHeight, dstHeight)) {
        ZetVideoScaleVerticalBicubic(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
        return;
    }
    VerticalBytes<Taps::Bicubic>(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
}

// The sums themselves, with the padding the horizontal 16-bit pass reads: two
// copies of the first sum before each row and three of the last after it.
void ZetVideoScaleVerticalBicubicTo16Sse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                          int16_t *dst, int32_t dstPitch, int32_t dstHeight) {
    if (!Usable(width, srcHeight, dstHeight)) {
        ZetVideoScaleVerticalBicubicTo16(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
        return;
    }
    const ZetVideoScalePositions positions(srcHeight, dstHeight);
    for (int32_t i = 0; i < dstHeight; ++i) {
        const RowTaps taps = TapsOf<Taps::Bicubic>(positions, i, src, srcPitch, srcHeight);
        int16_t *out = dst + (ptrdiff_t)i * dstPitch;
        RowSteps<uint8_t>(taps, out, width,
                          [](const RowTaps &t, int16_t *o, int32_t x) { ZetSimdStore<false>(o + x, Sum8(t, x)); });
        out[-2] = out[-1] = out[0];
        out[width] = out[width + 1] = out[width + 2] = out[width - 1];
    }
}

// 16-bit rows: the products summed in 32-bit lanes two rows at a time.
void ZetVideoScaleVerticalBicubicFrom16Sse2(const int16_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                            uint8_t *dst, int32_t dstPitch, int32_t dstHeight) {
    if (!Usable(width, srcHeight, dstHeight)) {
        ZetVideoScaleVerticalBicubicFrom16(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
        return;
    }
    const ZetVideoScalePositions positions(srcHeight, dstHeight);
    const __m128i rounding = _mm_set1_epi32(512);
    for (int32_t i = 0; i < dstHeight; ++i) {
        const RowTaps taps = TapsOf<Taps::Bicubic>(positions, i, src, srcPitch, srcHeight);
        const __m128i w01 = _mm_set1_epi32((int32_t)(uint16_t)taps.weights[0] | (int32_t)taps.weights[1] << 16);
        const __m128i w23 = _mm_set1_epi32((int32_t)(uint16_t)taps.weights[2] | (int32_t)taps.weights[3] << 16);
        RowSteps<int16_t>(taps, dst + (ptrdiff_t)i * dstPitch, width, [&](const RowTaps &t, uint8_t *out, int32_t x) {
            const int16_t *const *rows = reinterpret_cast<const int16_t *const *>(t.rows);
            const __m128i r0 = ZetSimdLoad<false>(rows[0] + x), r1 = ZetSimdLoad<false>(rows[1] + x);
            const __m128i r2 = ZetSimdLoad<false>(rows[2] + x), r3 = ZetSimdLoad<false>(rows[3] + x);
            const __m128i low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), w01),
                                              _mm_madd_epi16(_mm_unpacklo_epi16(r2, r3), w23));
            const __m128i high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), w01),
                                               _mm_madd_epi16(_mm_unpackhi_epi16(r2, r3), w23));
            const __m128i words = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(low, rounding), 10),
                                                  _mm_srai_epi32(_mm_add_epi32(high, rounding), 10));
            ZetSimdStore8(out + x, _mm_packus_epi16(words, words));
        });
    }
}

// Vertical 1 3 3 1 into the packed work rows, 16 bytes per step, then
// horizontal 1 3 3 1 over each group of four, four outputs per step; the last
// step of a row is moved back to end at its end.
void ZetVideoDownscaleQuarterSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                  uint8_t *work, int32_t dstWidth, int32_t dstHeight) {
    if (dstWidth <= 0)
        return;
    const int32_t workPitch = 4 * dstWidth;
    const __m128i three = _mm_set1_epi16(3), four = _mm_set1_epi16(4), zero = _mm_setzero_si128();
    for (int32_t r = 0; r < dstHeight; ++r) {
        const uint8_t *s = src + 4 * (ptrdiff_t)r * srcPitch;
        uint8_t *w = work + (ptrdiff_t)r * workPitch;
        // A work row narrower than one step is staged through 16-byte copies.
        alignas(16) uint8_t staged[4][16] = {};
        const uint8_t *from = s;
        ptrdiff_t fromPitch = srcPitch;
        if (workPitch < 16) {
            for (int k = 0; k < 4; ++k)
                std::memcpy(staged[k], s + k * (ptrdiff_t)srcPitch, (size_t)workPitch);
            from = staged[0], fromPitch = 16;
        }
        auto vertical = [&](int32_t x, uint8_t *to) {
            __m128i halves[2];
            for (int half = 0; half < 2; ++half) {
                __m128i rows[4];
                for (int k = 0; k < 4; ++k) {
                    const __m128i bytes = ZetSimdLoad<false>(from + k * fromPitch + x);
                    rows[k] = half == 0 ? _mm_unpacklo_epi8(bytes, zero) : _mm_unpackhi_epi8(bytes, zero);
                }
                const __m128i sum = _mm_add_epi16(_mm_add_epi16(rows[0], rows[3]),
                                                  _mm_mullo_epi16(_mm_add_epi16(rows[1], rows[2]), three));
                halves[half] = _mm_srli_epi16(_mm_add_epi16(sum, four), 3);
            }
            ZetSimdStore<false>(to, _mm_packus_epi16(halves[0], halves[1]));
        };
        if (workPitch < 16) {
            alignas(16) uint8_t result[16];
            vertical(0, result);
            std::memcpy(w, result, (size_t)workPitch);
            continue;
        }
        int32_t x = 0;
        for (; x + 16 <= workPitch; x += 16)
            vertical(x, w + x);
        if (x < workPitch)
            vertical(workPitch - 16, w + workPitch - 16);
    }
    const __m128i weights = _mm_setr_epi16(1, 3, 3, 1, 1, 3, 3, 1), ones = _mm_set1_epi16(1);
    const __m128i rounding = _mm_set1_epi32(4);
    for (int32_t r = 0; r < dstHeight; ++r) {
        const uint8_t *w = work + (ptrdiff_t)r * workPitch;
        uint8_t *d = dst + (ptrdiff_t)r * dstPitch;
        alignas(16) uint8_t staged[16] = {};
        if (dstWidth < 4)
            std::memcpy(staged, w, (size_t)workPitch);
        auto horizontal = [&](int32_t k, uint8_t *to) {
            const __m128i bytes = ZetSimdLoad<false>(dstWidth < 4 ? staged : w + 4 * k);
            // [w0 + 3 w1, 3 w2 + w3] per output, then the two halves added.
            const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), weights),
                                                  _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), weights));
            const __m128i sums = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, ones), rounding), 3);
            const __m128i words = _mm_packs_epi32(sums, sums);
            ZetSimdStore4(to, _mm_packus_epi16(words, words));
        };
        if (dstWidth < 4) {
            uint8_t result[4];
            horizontal(0, result);
            std::memcpy(d, result, (size_t)dstWidth);
            continue;
        }
        int32_t k = 0;
        for (; k + 4 <= dstWidth; k += 4)
            horizontal(k, d + k);
        if (k < dstWidth)
            horizontal(dstWidth - 4, d + dstWidth - 4);
    }
}

namespace {

// One work-area entry per destination column: the first source index of its
// window and its phase, pre-scaled to the byte offset of its taps in the table.
struct ColumnEntry {
    int32_t first;
    int32_t tapOffset;
};

enum class VideoScaleSse2Output : uint8_t { Byte8, Sum16, Byte16 };

template <Taps T, VideoScaleSse2Output O, typename In, typename Out>
void HorizontalSse2(const In *src, int32_t srcPitch, int32_t srcWidth, int32_t rows, Out *dst, int32_t dstPitch,
                    int32_t dstWidth, void *work) {
    constexpr int kTaps = T == Taps::Bilinear ? 2 : 4;
    // 16-bit rows carry two copies of their end samples on each side, so their
    // windows are read as they are; byte rows replicate the end sample.
    constexpr bool kClamp = sizeof(In) == 1;
    auto *entries = static_cast<uint8_t *>(work);
    const ZetVideoScalePositions positions(srcWidth, dstWidth);
    for (int32_t j = 0; j < dstWidth; ++j) {
        const ZetVideoScalePosition p = positions.At(j);
        const ColumnEntry entry = {T == Taps::Bilinear ? p.left : p.left - 1,
                                   (int32_t)(p.phase * sizeof(gZetVideoBicubicTaps[0]))};
        std::memcpy(entries + 8 * (ptrdiff_t)j, &entry, sizeof entry);
    }
    // Groups of 8 columns; a last group of n < 8 computes unused lanes from
    // sample 0 with weight 0 and stores only its n outputs.
    auto group = [&](int32_t j0, int32_t n) {
        alignas(16) int16_t weights[kTaps][8] = {};
        int32_t index[kTaps][8] = {};
        for (int32_t c = 0; c < n; ++c) {
            ColumnEntry entry;
            std::memcpy(&entry, entries + 8 * (ptrdiff_t)(j0 + c), sizeof entry);
            const int32_t phase = entry.tapOffset / (int32_t)sizeof(gZetVideoBicubicTaps[0]);
            for (int k = 0; k < kTaps; ++k) {
                const int32_t at = entry.first + k;
                index[k][c] = kClamp ? ClampIndex(at, srcWidth) : at;
                if constexpr (T == Taps::Bilinear)
                    weights[k][c] = (int16_t)(k == 0 ? 32 - 2 * phase : 2 * phase);
                else
                    weights[k][c] = gZetVideoBicubicTaps[phase][k];
            }
        }
        __m128i w[kTaps];
        for (int k = 0; k < kTaps; ++k)
            w[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(weights[k]));
        for (int32_t r = 0; r < rows; ++r) {
            const In *row = src + (ptrdiff_t)r * srcPitch;
            Out *const target = dst + (ptrdiff_t)r * dstPitch + j0;
            Out partial[8];
            Out *out = n == 8 ? target : partial;
            if constexpr (O == VideoScaleSse2Output::Byte16) {
                // The four taps of a 16-bit window are adjacent: one 8-byte load
                // per output holds its two tap pairs, which the unpacks gather
                // into pairs 0-1 and pairs 2-3 of four outputs. Sums beyond 16
                // bits: products paired in 32-bit lanes.
                auto window = [&](int32_t c) { return ZetSimdLoad8(row + index[0][c]); };
                auto half = [&](int32_t c, __m128i w01, __m128i w23) {
                    const __m128i a = _mm_unpacklo_epi32(window(c), window(c + 1));
                    const __m128i b = _mm_unpacklo_epi32(window(c + 2), window(c + 3));
                    return _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi64(a, b), w01),
                                         _mm_madd_epi16(_mm_unpackhi_epi64(a, b), w23));
                };
                const __m128i rounding = _mm_set1_epi32(512);
                const __m128i low = half(0, _mm_unpacklo_epi16(w[0], w[1]),
                                          _mm_unpacklo_epi16(w[kTaps - 2], w[kTaps - 1]));
                const __m128i high = half(4, _mm_unpackhi_epi16(w[0], w[1]),
                                           _mm_unpackhi_epi16(w[kTaps - 2], w[kTaps - 1]));
                const __m128i words = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(low, rounding), 10),
                                                      _mm_srai_epi32(_mm_add_epi32(high, rounding), 10));
                ZetSimdStore8(out, _mm_packus_epi16(words, words));
            } else {
                alignas(16) int16_t samples[kTaps][8];
                for (int k = 0; k < kTaps; ++k) {
                    for (int32_t c = 0; c < 8; ++c)
                        samples[k][c] = (int16_t)row[index[k][c]];
                }
                __m128i sum = _mm_setzero_si128();
                for (int k = 0; k < kTaps; ++k)
                    sum = _mm_add_epi16(sum, _mm_mullo_epi16(
                                                 _mm_load_si128(reinterpret_cast<const __m128i *>(samples[k])), w[k]));
                if constexpr (O == VideoScaleSse2Output::Sum16) {
                    ZetSimdStore<false>(out, sum);
                } else {
                    const __m128i value = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
                    ZetSimdStore8(out, _mm_packus_epi16(value, value));
                }
            }
            if (n < 8)
                std::memcpy(target, partial, (size_t)n * sizeof(Out));
        }
    };
    for (int32_t j0 = 0; j0 < dstWidth; j0 += 8)
        group(j0, std::min(8, dstWidth - j0));
}

// Sizes the portable routines refuse, and calls without a work area, are
// handed to them; so is the bilinear scaler below 4 destination columns.
bool HorizontalUsable(int32_t srcWidth, int32_t dstWidth, const void *work, int32_t leastWidth = 1) {
    return work != nullptr && dstWidth >= leastWidth && srcWidth > 0 && srcWidth <= ZET_VIDEO_SCALE_MAXIMUM_SIZE &&
           dstWidth <= ZET_VIDEO_SCALE_MAXIMUM_SIZE;
}

} // namespace

void ZetVideoScaleHorizontalBilinearSse2(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                         uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work) {
    if (!HorizontalUsable(srcWidth, dstWidth, work, 4)) {
        ZetVideoScaleHorizontalBilinear(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth, work);
        return;
    }
    HorizontalSse2<Taps::Bilinear, VideoScaleSse2Output::Byte8>(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth,
                                                                work);
}

void ZetVideoScaleHorizontalBicubicSse2(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                        uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work) {
    if (!HorizontalUsable(srcWidth, dstWidth, work)) {
        ZetVideoScaleHorizontalBicubic(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth, work);
        return;
    }
    HorizontalSse2<Taps::Bicubic, VideoScaleSse2Output::Byte8>(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth,
                                                               work);
}

void ZetVideoScaleHorizontalBicubicTo16Sse2(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                            int16_t *dst, int32_t dstPitch, int32_t dstWidth, void *work) {
    if (!HorizontalUsable(srcWidth, dstWidth, work)) {
        ZetVideoScaleHorizontalBicubicTo16(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth, work);
        return;
    }
    HorizontalSse2<Taps::Bicubic, VideoScaleSse2Output::Sum16>(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth,
                                                               work);
}

// Reads up to two elements before and after each row instead of clamping:
// rows as the 16-bit vertical pass writes them carry copies of their ends there.
void ZetVideoScaleHorizontalBicubicFrom16Sse2(const int16_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                              uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work) {
    if (!HorizontalUsable(srcWidth, dstWidth, work)) {
        ZetVideoScaleHorizontalBicubicFrom16(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth, work);
        return;
    }
    HorizontalSse2<Taps::Bicubic, VideoScaleSse2Output::Byte16>(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth,
                                                                work);
}

namespace {

// For one half (two tiles, 8 source columns in 16-bit lanes) of one output row:
// the outer outputs (columns 0 and 2 of each tile) and the middle one.
struct TileRow {
    __m128i outer;  // 32-bit lanes: tile 0 column 0, tile 0 column 2, tile 1 column 0, tile 1 column 2
    __m128i middle; // 32-bit lanes: tile 0 column 1 twice, tile 1 column 1 twice
};

inline __m128i Weights(int16_t a, int16_t b, int16_t c, int16_t d) { return _mm_setr_epi16(a, b, c, d, a, b, c, d); }

// Each 32-bit lane added to its neighbour in the pair.
inline __m128i PairSum(__m128i v) { return _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1))); }

// An edge output row: main row a (weights 177 36 | 107 107) and the next row
// inward b (36 7 | 21 21), each (weighted + 128) >> 8.
inline TileRow EdgeRow(__m128i a, __m128i b) {
    const __m128i rounding = _mm_set1_epi32(128);
    const __m128i outer = _mm_add_epi32(_mm_madd_epi16(a, Weights(177, 36, 36, 177)),
                                        _mm_madd_epi16(b, Weights(36, 7, 7, 36)));
    const __m128i middle = PairSum(_mm_add_epi32(_mm_madd_epi16(a, Weights(0, 107, 107, 0)),
                                                 _mm_madd_epi16(b, Weights(0, 21, 21, 0))));
    return {_mm_srai_epi32(_mm_add_epi32(outer, rounding), 8), _mm_srai_epi32(_mm_add_epi32(middle, rounding), 8)};
}

// The middle output row from m = the sum of the two middle source rows.
inline TileRow MiddleRow(__m128i m) {
    const __m128i outer = _mm_madd_epi16(m, Weights(107, 21, 21, 107));
    const __m128i middle = PairSum(_mm_madd_epi16(m, Weights(0, 1, 1, 0)));
    return {_mm_srai_epi32(_mm_add_epi32(outer, _mm_set1_epi32(128)), 8),
            _mm_srai_epi32(_mm_add_epi32(middle, _mm_set1_epi32(2)), 2)};
}

// The 6 bytes of two tiles of one output row, in column order.
inline void PutTiles(const TileRow &row, uint8_t *d) {
    alignas(16) int32_t outer[4], middle[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(outer), row.outer);
    _mm_store_si128(reinterpret_cast<__m128i *>(middle), row.middle);
    for (int32_t t = 0; t < 2; ++t) {
        d[3 * t] = (uint8_t)outer[2 * t];
        d[3 * t + 1] = (uint8_t)middle[2 * t];
        d[3 * t + 2] = (uint8_t)outer[2 * t + 1];
    }
}

} // namespace

// Four tiles (16 source columns, 12 destination columns) per step, their
// weights applied by multiply-adds over the column pairs of each tile; the
// tiles left over are the portable routine's.
void ZetVideoDownscaleThreeQuartersSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                        int32_t dstWidth, int32_t dstHeight) {
    const int32_t tiles = (dstWidth + 2) / 3;
    for (int32_t tr = 0; tr < (dstHeight + 2) / 3; ++tr) {
        const uint8_t *s = src + 4 * (ptrdiff_t)tr * srcPitch;
        uint8_t *d = dst + 3 * (ptrdiff_t)tr * dstPitch;
        int32_t tc = 0;
        for (; tc + 4 <= tiles; tc += 4) {
            __m128i rows[2][4];
            for (int32_t k = 0; k < 4; ++k) {
                const __m128i bytes = ZetSimdLoad<false>(s + (ptrdiff_t)k * srcPitch + 4 * tc);
                rows[0][k] = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
                rows[1][k] = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
            }
            for (int32_t h = 0; h < 2; ++h) {
                uint8_t *at = d + 3 * (tc + 2 * h);
                PutTiles(EdgeRow(rows[h][0], rows[h][1]), at);
                PutTiles(MiddleRow(_mm_add_epi16(rows[h][1], rows[h][2])), at + dstPitch);
                PutTiles(EdgeRow(rows[h][3], rows[h][2]), at + 2 * (ptrdiff_t)dstPitch);
            }
        }
        for (; tc < tiles; ++tc)
            ZetVideoDownscaleThreeQuartersTile(s + 4 * tc, srcPitch, d + 3 * tc, dstPitch);
    }
}
