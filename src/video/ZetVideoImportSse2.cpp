// SSE2 versions of the 4-byte RGB importers (slots 7, 9, 10, 13, 15): 8 pixels
// of a row pair per step; the remaining column pairs, the odd column and the
// odd last row are the portable walk's, from the first column pair left over.
#include <emmintrin.h>

#include "video/ZetVideoConvertInternal.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoSimdInternal.h"

namespace {

// Byte positions of R, G and B in a pixel, by the form's layout.
struct Channels {
    int r, g, b;
};
constexpr Channels ChannelsOf(ZetVideoRgbOutput form) {
    switch (form) {
    case ZetVideoRgbOutput::Rgba:
        return {0, 1, 2};
    case ZetVideoRgbOutput::Argb:
        return {1, 2, 3};
    case ZetVideoRgbOutput::Abgr:
        return {3, 2, 1};
    default:
        return {2, 1, 0};
    }
}

inline __m128i VideoImportSse2Set16(int32_t value) { return _mm_set1_epi16((int16_t)value); }

// Channel at byte `at` of 8 pixels (two vectors of 4) as 16-bit lanes.
inline __m128i VideoImportSse2Channel(__m128i a, __m128i b, int at) {
    const __m128i byte = _mm_set1_epi32(0xFF), count = _mm_cvtsi32_si128(8 * at);
    return _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(a, count), byte), _mm_and_si128(_mm_srl_epi32(b, count), byte));
}

// k1 x + k2 y + k3 z in 16-bit lanes (exact modulo 2^16).
inline __m128i Weighted(__m128i x, __m128i y, __m128i z, int32_t k1, int32_t k2, int32_t k3) {
    return _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(x, VideoImportSse2Set16(k1)), _mm_mullo_epi16(y, VideoImportSse2Set16(k2))),
        _mm_mullo_epi16(z, VideoImportSse2Set16(k3)));
}

// Rounded means of the even and odd lanes (the two columns of each block),
// the results in the even lanes.
inline __m128i PairMean(__m128i v) {
    const __m128i even = _mm_and_si128(v, _mm_set1_epi32(0xFFFF)), odd = _mm_srli_epi32(v, 16);
    return _mm_avg_epu16(even, odd);
}

template <ZetVideoRgbOutput Form>
void Rgb32ToI420Sse2(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV,
                     const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height) {
    constexpr Channels c = ChannelsOf(Form);
    constexpr const ZetVideoRgbFactors &k =
        Form == ZetVideoRgbOutput::BgraBt709 ? gZetVideoRgbBt709 : gZetVideoRgbBt601;
    const ZetVideoSourceRows rows(src, srcPitch, height);
    const int32_t done = (2 * (width / 2)) & ~7; // pixels converted by vector steps
    for (int32_t p = 0; done > 0 && p < rows.rows / 2; ++p) {
        for (int32_t x = 0; x < done; x += 8) {
            __m128i red[2], green[2], blue[2];
            for (int32_t r = 0; r < 2; ++r) {
                const uint8_t *pixels = rows.Row(2 * p + r) + 4 * x;
                const __m128i a = ZetSimdLoad<false>(pixels), b = ZetSimdLoad<false>(pixels + 16);
                red[r] = VideoImportSse2Channel(a, b, c.r), green[r] = VideoImportSse2Channel(a, b, c.g),
                blue[r] = VideoImportSse2Channel(a, b, c.b);
                // Below 65536 and never negative: an unsigned shift of the 16-bit sum.
                const __m128i luma = _mm_add_epi16(
                    _mm_srli_epi16(Weighted(red[r], green[r], blue[r], k.yr, k.yg, k.yb), 8), VideoImportSse2Set16(16));
                ZetSimdStore8(dstY + (ptrdiff_t)(2 * p + r) * pitchY + x, _mm_packus_epi16(luma, luma));
            }
            // Means of the vertical pairs, then of the two columns.
            const __m128i mr = PairMean(_mm_avg_epu16(red[0], red[1]));
            const __m128i mg = PairMean(_mm_avg_epu16(green[0], green[1]));
            const __m128i mb = PairMean(_mm_avg_epu16(blue[0], blue[1]));
            // U and V lie within -28560..28560 before the shift: exact in 16 bits.
            // The means sit in the even 16-bit lanes: sign-extended to 32 bits,
            // packed to words, then offset and packed to bytes.
            auto chroma = [&](int32_t kr, int32_t kg, int32_t kb) {
                const __m128i shifted = _mm_srai_epi16(Weighted(mr, mg, mb, kr, kg, kb), 8);
                const __m128i words = _mm_srai_epi32(_mm_slli_epi32(shifted, 16), 16);
                const __m128i packed = _mm_add_epi16(_mm_packs_epi32(words, words), VideoImportSse2Set16(128));
                return _mm_packus_epi16(packed, packed);
            };
            ZetSimdStore4(dstU + (ptrdiff_t)p * pitchU + x / 2, chroma(k.ur, k.ug, k.ub));
            ZetSimdStore4(dstV + (ptrdiff_t)p * pitchV + x / 2, chroma(k.vr, k.vg, k.vb));
        }
    }
    ZetVideoRgb32ToI420From(dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, height, Form, done / 2);
}

} // namespace

#define ZET_VIDEO_IMPORT_(name, form)                                                                                 \
    void ZetVideo##name##ToI420Sse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,           \
                                    const uint8_t *s, int32_t ps, int32_t w, int32_t h) {                             \
        Rgb32ToI420Sse2<ZetVideoRgbOutput::form>(y, py, u, pu, v, pv, s, ps, w, h);                                   \
    }
ZET_VIDEO_IMPORT_(Rgba, Rgba)
ZET_VIDEO_IMPORT_(Bgra, Bgra)
ZET_VIDEO_IMPORT_(Argb, Argb)
ZET_VIDEO_IMPORT_(Abgr, Abgr)
#undef ZET_VIDEO_IMPORT_

void ZetVideoBgraToI420Bt709Sse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                                 const uint8_t *s, int32_t ps, int32_t w, int32_t h) {
    Rgb32ToI420Sse2<ZetVideoRgbOutput::BgraBt709>(y, py, u, pu, v, pv, s, ps, w, h);
}
