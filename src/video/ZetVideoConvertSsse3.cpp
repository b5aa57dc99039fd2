// SSSE3 versions of the packed 4:2:2 and M420 importers (slots 19, 21, 24):
// byte shuffles split luma and chroma. Only the functions marked for SSSE3 use
// it (no file-wide flag), so nothing here leaks into code run without it.
#include <tmmintrin.h>

#include <cstddef>

#include "video/ZetVideoConvertInternal.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoSimdInternal.h"

#define ZET_SSSE3 __attribute__((target("ssse3")))

namespace {

// 8 pixels of one row (16 bytes): luma to bytes 0..7, the four U to 8..11 and
// the four V to 12..15.
template <ZetVideoPackedLayout Layout> ZET_SSSE3 inline __m128i SplitMask() {
    if constexpr (Layout == ZetVideoPackedLayout::Yuyv)
        return _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 5, 9, 13, 3, 7, 11, 15);
    else
        return _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, 0, 4, 8, 12, 2, 6, 10, 14);
}

// 16 pixels of a row pair per step: the luma of both rows, the rounded byte
// mean of their chroma. Column pairs from 8 x steps on, the odd column and the
// odd last row's pairing are the portable walk's.
template <ZetVideoPackedLayout Layout>
ZET_SSSE3 void PackedToI420Ssse3(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                                 int32_t pitchV, const uint8_t *src, int32_t srcPitch, int32_t width,
                                 int32_t height) {
    const ZetVideoSourceRows rows(src, srcPitch, height);
    const int32_t steps = (width / 2) / 8;
    const __m128i split = SplitMask<Layout>();
    // [U0..3 V0..3 U4..7 V4..7] to [U0..7 V0..7].
    const __m128i gather = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    const int32_t pairs = (rows.rows + 1) / 2; // an odd last row pairs with itself
    for (int32_t p = 0; steps > 0 && p < pairs; ++p) {
        const uint8_t *row[2] = {rows.Row(2 * p), rows.Row(2 * p + 1 < rows.rows ? 2 * p + 1 : 2 * p)};
        for (int32_t s = 0; s < steps; ++s) {
            __m128i chroma[2];
            for (int32_t r = 0; r < 2; ++r) {
                const __m128i a = _mm_shuffle_epi8(ZetSimdLoad<false>(row[r] + 32 * s), split);
                const __m128i b = _mm_shuffle_epi8(ZetSimdLoad<false>(row[r] + 32 * s + 16), split);
                ZetSimdStore<false>(dstY + (ptrdiff_t)(2 * p + r) * pitchY + 16 * s, _mm_unpacklo_epi64(a, b));
                chroma[r] = _mm_unpackhi_epi64(a, b);
            }
            const __m128i uv = _mm_shuffle_epi8(_mm_avg_epu8(chroma[0], chroma[1]), gather);
            ZetSimdStore8(dstU + (ptrdiff_t)p * pitchU + 8 * s, uv);
            ZetSimdStore8(dstV + (ptrdiff_t)p * pitchV + 8 * s, _mm_unpackhi_epi64(uv, uv));
        }
    }
    if (8 * steps < width / 2)
        ZetVideoPackedToI420From(dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, height, Layout,
                                 8 * steps);
}

} // namespace

ZET_SSSE3 void ZetVideoYuyvToI420Ssse3(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                                       const uint8_t *s, int32_t ps, int32_t w, int32_t h) {
    PackedToI420Ssse3<ZetVideoPackedLayout::Yuyv>(y, py, u, pu, v, pv, s, ps, w, h);
}

ZET_SSSE3 void ZetVideoUyvyToI420Ssse3(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                                       const uint8_t *s, int32_t ps, int32_t w, int32_t h) {
    PackedToI420Ssse3<ZetVideoPackedLayout::Uyvy>(y, py, u, pu, v, pv, s, ps, w, h);
}

// Each group of the source holds two luma rows and one interleaved chroma row.
void ZetVideoM420ToI420Ssse3(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                             int32_t pitchV, const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height) {
    ZetVideoM420ToI420Using(dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, height,
                            ZetVideoCopyPlaneSse2, ZetVideoDeinterleaveUvSsse3);
}

#undef ZET_SSSE3
