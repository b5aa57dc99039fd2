// SSE2 versions of the plane rotation and the rotating U/V split (slots 5, 6).
// 90 and 270 degrees move 8 x 8 blocks through a byte transpose, 180 reverses
// 16 samples per step; samples outside whole blocks are placed one by one with
// the portable placement, and angle 0 is the SSE2 copy or split.
#include <emmintrin.h>

#include <cstddef>

#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoSimdInternal.h"

namespace {

// The 16 bytes of a vector in reverse order.
inline __m128i VideoRotateSse2Reverse16(__m128i x) {
    x = _mm_shuffle_epi32(x, _MM_SHUFFLE(0, 1, 2, 3));
    x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

// rows[0..7] (8 bytes each, low halves) transposed: column x of the block in
// bytes 8 (x % 2) .. 8 (x % 2) + 7 of out[x / 2].
inline void VideoRotateSse2Transpose8x8(const __m128i rows[8], __m128i out[4]) {
    const __m128i a0 = _mm_unpacklo_epi8(rows[0], rows[1]), a1 = _mm_unpacklo_epi8(rows[2], rows[3]);
    const __m128i a2 = _mm_unpacklo_epi8(rows[4], rows[5]), a3 = _mm_unpacklo_epi8(rows[6], rows[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    out[0] = _mm_unpacklo_epi32(b0, b2), out[1] = _mm_unpackhi_epi32(b0, b2);
    out[2] = _mm_unpacklo_epi32(b1, b3), out[3] = _mm_unpackhi_epi32(b1, b3);
}

// Column x of a transposed block as 8 bytes in the low half, in order (for 270
// degrees) or reversed (for 90).
inline __m128i ColumnOf(const __m128i out[4], int32_t x, bool reversed) {
    const __m128i pair = out[x / 2];
    if (!reversed)
        return x % 2 == 0 ? pair : _mm_srli_si128(pair, 8);
    const __m128i turned = VideoRotateSse2Reverse16(pair); // [reversed column 2k + 1 | reversed column 2k]
    return x % 2 == 0 ? _mm_srli_si128(turned, 8) : turned;
}

// Places one 8 x 8 block (rows[i] = source row y0 + i, columns x0 .. x0 + 7)
// turned by 90 or 270 degrees.
inline void PlaceBlock(const __m128i rows[8], const ZetVideoTurn &turn, int32_t x0, int32_t y0, uint8_t *dst,
                       int32_t pitch) {
    __m128i out[4];
    VideoRotateSse2Transpose8x8(rows, out);
    // Sample (x0 + x, y0 + 7) lands first in its row at 90 degrees, (x0 + x, y0) at 270.
    const int32_t firstY = turn.angle == 90 ? y0 + 7 : y0;
    for (int32_t x = 0; x < 8; ++x)
        ZetSimdStore8(dst + turn.Offset(x0 + x, firstY, pitch), ColumnOf(out, x, turn.angle == 90));
}

// Samples outside the whole 8 x 8 blocks (90, 270) or 16-wide steps (180).
template <typename Place> void PlaceRest(int32_t width, int32_t height, int32_t blockWidth, int32_t blockHeight,
                                         Place place) {
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = y < blockHeight ? blockWidth : 0; x < width; ++x)
            place(x, y);
    }
}

} // namespace

void ZetVideoRotatePlaneSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                             int32_t height, int32_t angle) {
    const ZetVideoTurn turn{angle, width, height};
    if (!turn.Valid() || (angle == 0 && src == dst))
        return;
    if (angle == 0) {
        ZetVideoCopyPlaneSse2(src, srcPitch, dst, dstPitch, width, height);
        return;
    }
    int32_t blockWidth = width & ~7, blockHeight = height & ~7;
    if (angle == 180) {
        blockWidth = width & ~15, blockHeight = height;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t *row = src + (ptrdiff_t)y * srcPitch;
            for (int32_t x = 0; x < blockWidth; x += 16) // lands ending at column width - 1 - x
                ZetSimdStore<false>(dst + turn.Offset(x + 15, y, dstPitch),
                                    VideoRotateSse2Reverse16(ZetSimdLoad<false>(row + x)));
        }
    } else {
        for (int32_t y0 = 0; y0 < blockHeight; y0 += 8) {
            for (int32_t x0 = 0; x0 < blockWidth; x0 += 8) {
                __m128i rows[8];
                for (int32_t i = 0; i < 8; ++i)
                    rows[i] = ZetSimdLoad8(src + (ptrdiff_t)(y0 + i) * srcPitch + x0);
                PlaceBlock(rows, turn, x0, y0, dst, dstPitch);
            }
        }
    }
    PlaceRest(width, height, blockWidth, blockHeight, [&](int32_t x, int32_t y) {
        dst[turn.Offset(x, y, dstPitch)] = src[(ptrdiff_t)y * srcPitch + x];
    });
}

void ZetVideoDeinterleaveUvRotatedSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU,
                                       uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height, int32_t angle) {
    const ZetVideoTurn turn{angle, width, height};
    if (!turn.Valid())
        return;
    if (angle == 0) {
        ZetVideoDeinterleaveUvSse2(src, srcPitch, dstU, pitchU, dstV, pitchV, width, height);
        return;
    }
    int32_t blockWidth = width & ~7, blockHeight = height & ~7;
    if (angle == 180) {
        blockWidth = width & ~15, blockHeight = height;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t *row = src + (ptrdiff_t)y * srcPitch;
            for (int32_t x = 0; x < blockWidth; x += 16) {
                const __m128i a = ZetSimdLoad<false>(row + 2 * x), b = ZetSimdLoad<false>(row + 2 * x + 16);
                ZetSimdStore<false>(dstU + turn.Offset(x + 15, y, pitchU),
                                    VideoRotateSse2Reverse16(ZetSimdEvenBytes(a, b)));
                ZetSimdStore<false>(dstV + turn.Offset(x + 15, y, pitchV),
                                    VideoRotateSse2Reverse16(ZetSimdOddBytes(a, b)));
            }
        }
    } else {
        for (int32_t y0 = 0; y0 < blockHeight; y0 += 8) {
            for (int32_t x0 = 0; x0 < blockWidth; x0 += 8) {
                __m128i u[8], v[8];
                for (int32_t i = 0; i < 8; ++i) {
                    const __m128i pairs = ZetSimdLoad<false>(src + (ptrdiff_t)(y0 + i) * srcPitch + 2 * x0);
                    u[i] = ZetSimdEvenBytes(pairs, pairs);
                    v[i] = ZetSimdOddBytes(pairs, pairs);
                }
                PlaceBlock(u, turn, x0, y0, dstU, pitchU);
                PlaceBlock(v, turn, x0, y0, dstV, pitchV);
            }
        }
    }
    PlaceRest(width, height, blockWidth, blockHeight, [&](int32_t x, int32_t y) {
        dstU[turn.Offset(x, y, pitchU)] = src[(ptrdiff_t)y * srcPitch + 2 * x];
        dstV[turn.Offset(x, y, pitchV)] = src[(ptrdiff_t)y * srcPitch + 2 * x + 1];
    });
}
