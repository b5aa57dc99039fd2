// AVX2 versions of encoder slots, each with the SSE2 version's results (the
// same arithmetic in twice the lanes, or sums that provably stay exact), so
// every result equals the portable one. The half-sample planes (slot 1) take
// 32 columns per step, then 16, and end with a step of 16 that overlaps the
// one before: every output column depends only on source columns x - 2 .. x + 3,
// so a column written twice gets the same value; a row's centre samples
// follow one row later. Pictures narrower than 16 go to the SSE2 routine.
// The transform and quantiser of luma and chroma blocks (slots 24, 25) take
// four blocks at once, one pair per 128-bit lane. Only the functions marked for AVX2 use it (no file-wide flag).
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "h264/ZetH264DspInternal.h"

#define ZET_H264_AVX2 __attribute__((target("avx2")))

namespace {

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
    const __m256i a = _mm256_add_epi16(LoadWords(t - 2), LoadWords(t + 3));
    const __m256i b = _mm256_add_epi16(LoadWords(t - 1), LoadWords(t + 2));
    const __m256i inner = _mm256_add_epi16(LoadWords(t), LoadWords(t + 1));
    const __m256i c = _mm256_min_epi16(_mm256_max_epi16(inner, _mm256_set1_epi16(-4686)), _mm256_set1_epi16(21069));
    const __m256i u = _mm256_sub_epi16(_mm256_add_epi16(_mm256_srai_epi16(_mm256_sub_epi16(a, b), 2), c), b);
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_srai_epi16(u, 2), c), 6);
}

// Thirty-two 16-bit values (in order, 16 per vector) to bytes (0..255) at p.
ZET_H264_AVX2 inline void StoreBytes32(uint8_t *p, __m256i low, __m256i high) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), packed);
}

// The 6-tap filter plus 16 of 32 byte columns e..j: the pairs (e, f), (g, h),
// (i, j) times (1, -5), (20, 20), (-5, 1) by multiply-add, each pair sum and
// the total within 16 bits. low holds columns 0..7 and 16..23, high 8..15 and
// 24..31 (the lanes of unpacklo and unpackhi).
ZET_H264_AVX2 inline void Tap6Pairs(__m256i e, __m256i f, __m256i g, __m256i h, __m256i i, __m256i j, __m256i *low,
                                    __m256i *high) {
    const __m256i outerFirst = _mm256_set1_epi16((int16_t)0xFB01), centre = _mm256_set1_epi16(0x1414);
    const __m256i outerLast = _mm256_set1_epi16(0x01FB), sixteen = _mm256_set1_epi16(16);
    *low = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(e, f), outerFirst),
                                             _mm256_maddubs_epi16(_mm256_unpacklo_epi8(g, h), centre)),
                            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(i, j), outerLast), sixteen));
    *high = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(e, f), outerFirst),
                                              _mm256_maddubs_epi16(_mm256_unpackhi_epi8(g, h), centre)),
                             _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(i, j), outerLast), sixteen));
}

ZET_H264_AVX2 inline __m256i LoadBytes32(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Horizontal half samples of 32 columns from p, from the loads at x - 2 ..
// x + 3 (so the values are Tap6x16's); the pack of the halves is in column order.
ZET_H264_AVX2 inline void Horizontal32(const uint8_t *p, uint8_t *out) {
    __m256i low, high;
    Tap6Pairs(LoadBytes32(p - 2), LoadBytes32(p - 1), LoadBytes32(p), LoadBytes32(p + 1), LoadBytes32(p + 2),
              LoadBytes32(p + 3), &low, &high);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_packus_epi16(_mm256_srai_epi16(low, 5), _mm256_srai_epi16(high, 5)));
}

// Vertical half samples and T values of 32 columns from the six rows at x;
// the pack of the halves is in column order, the T values are put back in
// order by lane.
ZET_H264_AVX2 inline void Vertical32(const uint8_t *const rows[6], int32_t x, int16_t *t, uint8_t *v) {
    __m256i low, high;
    Tap6Pairs(LoadBytes32(rows[0] + x), LoadBytes32(rows[1] + x), LoadBytes32(rows[2] + x), LoadBytes32(rows[3] + x),
              LoadBytes32(rows[4] + x), LoadBytes32(rows[5] + x), &low, &high);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t + 16), _mm256_permute2x128_si256(low, high, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(v),
                        _mm256_packus_epi16(_mm256_srai_epi16(low, 5), _mm256_srai_epi16(high, 5)));
}

ZET_H264_AVX2 inline void StoreWords(int16_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }

// T values (vertical sums plus 16) of the 16 columns at x.
ZET_H264_AVX2 inline __m256i VerticalT16(const uint8_t *const taps[6], int32_t x) {
    __m256i rows[6];
    for (int k = 0; k < 6; ++k)
        rows[k] = Widen16(taps[k] + x);
    return Tap6x16(rows);
}

// Vertical half samples, T values and horizontal half samples of the 16 columns at x.
ZET_H264_AVX2 inline void Step16(const uint8_t *const taps[6], const uint8_t *row, int32_t x, int16_t *t, uint8_t *v,
                                 uint8_t *h) {
    __m256i across[6];
    for (int k = 0; k < 6; ++k)
        across[k] = Widen16(row + x + k - 2);
    const __m256i vt = VerticalT16(taps, x);
    StoreWords(t + x, vt);
    StoreBytes16(v + x, _mm256_srai_epi16(vt, 5));
    StoreBytes16(h + x, _mm256_srai_epi16(Tap6x16(across), 5));
}

constexpr int32_t kHalfSamplePrefetchRows = 4, kHalfSamplePrefetchWidth = 128;

// Centre samples of columns 0 .. width - 1 (at least 16) of one row from its T values.
ZET_H264_AVX2 void CentreRow(const int16_t *t, uint8_t *c, int32_t width) {
    int32_t x = 0;
    for (; x + 32 <= width; x += 32)
        StoreBytes32(c + x, Centre16(t + x), Centre16(t + x + 16));
    for (; x + 16 <= width; x += 16)
        StoreBytes16(c + x, Centre16(t + x));
    if (x < width)
        StoreBytes16(c + width - 16, Centre16(t + width - 16));
}

// Columns 0 .. width - 1 (at least 16) of every row: steps of 32, of 16, and a
// last step of 16 that ends at the last column and writes some columns again
// with the same values. Each of the two work rows holds one row's T values
// for columns -2 .. width + 2 (`work` points at column 0 of the first). The
// centre samples of a row are made one row later: read back at once, the
// T values would wait on the stores still in flight (their loads straddle
// two stores, which the store buffer cannot forward).
ZET_H264_AVX2 void HalfSampleColumns(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical, uint8_t *centre,
                                     int32_t stride, int32_t width, int32_t height, int16_t *work) {
    const int32_t last = width - 16;
    int16_t *const rows[2] = {work, work + (width + 7) / 8 * 8 + 16};
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = src + (ptrdiff_t)y * stride;
        uint8_t *h = horizontal + (ptrdiff_t)y * stride, *v = vertical + (ptrdiff_t)y * stride;
        int16_t *t = rows[y & 1];
        // A tile's rows are seldom in cache (the reference was made a
        // picture ago) and too short for the hardware to follow: the source
        // and the three planes' rows a few ahead are fetched now. Waiting
        // plane stores would hold back the T values' stores behind them,
        // and so the centre's loads. Long rows the hardware follows.
        if (width <= kHalfSamplePrefetchWidth) {
            const uint8_t *ahead = row + (ptrdiff_t)(3 + kHalfSamplePrefetchRows) * stride;
            const ptrdiff_t out = (ptrdiff_t)(y + kHalfSamplePrefetchRows) * stride;
            const uint8_t *const planes[3] = {horizontal + out, vertical + out, centre + out};
            for (int32_t x = -2; x < width + 3; x += 64)
                _mm_prefetch(reinterpret_cast<const char *>(ahead + x), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(ahead + width + 2), _MM_HINT_T0);
            for (const uint8_t *plane : planes) {
                for (int32_t x = 0; x < width; x += 64)
                    _mm_prefetch(reinterpret_cast<const char *>(plane + x), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char *>(plane + width - 1), _MM_HINT_T0);
            }
        }
        // The six source rows of the vertical filter, addressed once per row.
        const uint8_t *taps[6];
        for (int k = 0; k < 6; ++k)
            taps[k] = row + (ptrdiff_t)(k - 2) * stride;
        // The centre's T values past both ends, 16 at a time (a tile's rows
        // are short, so one value at a time costs a quarter of the row); the
        // columns the steps below also write get the same values.
        StoreWords(t - 2, VerticalT16(taps, -2));
        StoreWords(t + width - 13, VerticalT16(taps, width - 13));
        int32_t x = 0;
        for (; x + 32 <= width; x += 32) {
            Vertical32(taps, x, t + x, v + x);
            Horizontal32(row + x, h + x);
        }
        for (; x + 16 <= width; x += 16)
            Step16(taps, row, x, t, v, h);
        if (x < width)
            Step16(taps, row, last, t, v, h);
        if (y > 0)
            CentreRow(rows[(y - 1) & 1], centre + (ptrdiff_t)(y - 1) * stride, width);
    }
    if (height > 0)
        CentreRow(rows[(height - 1) & 1], centre + (ptrdiff_t)(height - 1) * stride, width);
}

ZET_H264_AVX2 inline __m256i LoadPair(const int16_t *low, const int16_t *high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(high)), 1);
}

// Four vectors [block A row | block B row] per lane become the blocks' columns.
ZET_H264_AVX2 void TransposeLanes(__m256i r[4]) {
    const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpacklo_epi16(r[2], r[3]);
    const __m256i t2 = _mm256_unpackhi_epi16(r[0], r[1]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i u0 = _mm256_unpacklo_epi32(t0, t1), u1 = _mm256_unpackhi_epi32(t0, t1);
    const __m256i u2 = _mm256_unpacklo_epi32(t2, t3), u3 = _mm256_unpackhi_epi32(t2, t3);
    r[0] = _mm256_unpacklo_epi64(u0, u2);
    r[1] = _mm256_unpackhi_epi64(u0, u2);
    r[2] = _mm256_unpacklo_epi64(u1, u3);
    r[3] = _mm256_unpackhi_epi64(u1, u3);
}

// The forward 4x4 core across four vectors (wrap-around, as 16-bit storage).
ZET_H264_AVX2 void ForwardLanes(__m256i v[4]) {
    const __m256i s03 = _mm256_add_epi16(v[0], v[3]), d03 = _mm256_sub_epi16(v[0], v[3]);
    const __m256i s12 = _mm256_add_epi16(v[1], v[2]), d12 = _mm256_sub_epi16(v[1], v[2]);
    v[0] = _mm256_add_epi16(s03, s12);
    v[1] = _mm256_add_epi16(_mm256_add_epi16(d03, d03), d12);
    v[2] = _mm256_sub_epi16(s03, s12);
    v[3] = _mm256_sub_epi16(d03, _mm256_add_epi16(d12, d12));
}

// level = sign x ((|x| x factor + rounding) >> shift) for sixteen values; the
// 32-bit factors of a row (each below 2^15) repeat in every half lane.
ZET_H264_AVX2 inline __m256i QuantizeRow(__m256i x, __m256i factors, __m256i rounding, __m128i shift) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i sign = _mm256_cmpgt_epi16(zero, x);
    const __m256i magnitude = _mm256_sub_epi16(_mm256_xor_si256(x, sign), sign);
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(magnitude, zero), factors);
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(magnitude, zero), factors);
    lo = _mm256_sra_epi32(_mm256_add_epi32(lo, rounding), shift);
    hi = _mm256_sra_epi32(_mm256_add_epi32(hi, rounding), shift);
    const __m256i level = _mm256_packs_epi32(lo, hi);
    return _mm256_sub_epi16(_mm256_xor_si256(level, sign), sign);
}

// Four block pairs' rows (one pair per lane) transformed and quantised in
// place; returns the OR of the levels, the first row's through `firstRow`.
// Inlined into both callers: as a call it passes the rows through memory.
ZET_H264_AVX2 __attribute__((always_inline)) inline __m256i TransformQuantizeLanes(__m256i r[4], int32_t qp,
                                                                                   int32_t intra, __m256i firstRow) {
    const ZetH264QuantParams &params = kZetH264QuantParams4x4;
    const __m256i rounding = _mm256_set1_epi32(params.rounding[qp + 52 * intra]);
    const __m128i shift = _mm_cvtsi32_si128(params.shift[qp]);
    const int32_t *factors = kZetH264Quant4x4[params.qpMod6[qp]];
    ForwardLanes(r);
    TransposeLanes(r);
    ForwardLanes(r);
    TransposeLanes(r);
    __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        // The same row of factors for both blocks of a pair.
        const __m256i f =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(factors + 4 * i)));
        r[i] = QuantizeRow(r[i], f, rounding, shift);
        any = _mm256_or_si256(any, i == 0 ? _mm256_and_si256(r[i], firstRow) : r[i]);
    }
    return any;
}

// The largest sum of input magnitudes of a 4x4 block at which the transform
// and quantiser leave every level zero, by intra rounding and QP. Each
// coefficient is at most k times that sum, k the product of its two basis
// rows' largest weights (1 or 2 each), so no level reaches 1 while the sum
// times the largest k x factor stays below 2^shift - rounding; every
// transform value of such a block is exact in 16 bits. -1: no such sum.
struct H264EncoderAvx2ZeroBounds {
    int32_t sum[2][52];
};
const H264EncoderAvx2ZeroBounds &ZeroLevelBounds() {
    static const H264EncoderAvx2ZeroBounds bounds = [] {
        H264EncoderAvx2ZeroBounds b{};
        constexpr int64_t kWeight[4] = {1, 2, 1, 2};
        const ZetH264QuantParams &params = kZetH264QuantParams4x4;
        for (int32_t intra = 0; intra < 2; ++intra)
            for (int32_t qp = 0; qp < 52; ++qp) {
                int64_t worst = 1;
                for (int32_t p = 0; p < 16; ++p)
                    worst = std::max(worst, kWeight[p >> 2] * kWeight[p & 3] * kZetH264Quant4x4[params.qpMod6[qp]][p]);
                const int64_t room = ((int64_t)1 << params.shift[qp]) - params.rounding[qp + 52 * intra];
                b.sum[intra][qp] = room > 0 ? (int32_t)((room - 1) / worst) : -1;
            }
        return b;
    }();
    return bounds;
}

// Whether both blocks of every lane's pair (rows r, as the kernels load
// them) have a sum of magnitudes within `bound`. The sums saturate, which
// only makes them larger.
ZET_H264_AVX2 inline bool WithinZeroBound(const __m256i r[4], __m256i bound) {
    const __m256i upper = _mm256_adds_epu16(_mm256_abs_epi16(r[0]), _mm256_abs_epi16(r[1]));
    const __m256i lower = _mm256_adds_epu16(_mm256_abs_epi16(r[2]), _mm256_abs_epi16(r[3]));
    const __m256i columns = _mm256_min_epu16(_mm256_adds_epu16(upper, lower), _mm256_set1_epi16(0x7FFF));
    const __m256i pairs = _mm256_madd_epi16(columns, _mm256_set1_epi16(1));        // A01 A23 B01 B23 per lane
    const __m256i sums = _mm256_add_epi32(pairs, _mm256_srli_epi64(pairs, 32)); // A and B in 32-bit lanes 0, 2
    return (_mm256_movemask_epi8(_mm256_cmpgt_epi32(sums, bound)) & 0x0F0F0F0F) == 0;
}

// 64 zero levels at p.
ZET_H264_AVX2 inline void StoreZeros64(int16_t *p) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 16 * i), _mm256_setzero_si256());
}

ZET_H264_AVX2 inline __m128i LoadHalf(const int16_t *p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

} // namespace

ZET_H264_AVX2 void ZetH264TransformQuantizeLuma4x4BlocksAvx2(int16_t coefficients[256], int32_t qp, int32_t intra,
                                                             uint8_t *codedBlocks) {
    // Kept in a register: a byte pointer may alias the levels, so each
    // update through it would be reloaded after the level stores.
    uint32_t coded = 0;
    const __m256i bound = _mm256_set1_epi32(ZeroLevelBounds().sum[intra][qp]);
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        // Lane 0 holds the quadrant's upper block pair, lane 1 the lower (blocks of stride 8).
        int16_t *rows = coefficients + 64 * quadrant;
        __m256i r[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            r[i] = LoadPair(rows + 8 * i, rows + 32 + 8 * i);
        if (WithinZeroBound(r, bound)) {
            StoreZeros64(rows);
            continue;
        }
        const __m256i any = TransformQuantizeLanes(r, qp, intra, _mm256_set1_epi16(-1));
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(rows + 8 * i), _mm256_castsi256_si128(r[i]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(rows + 32 + 8 * i), _mm256_extracti128_si256(r[i], 1));
        }
        // Arithmetic, not a choice: whether a quadrant keeps a level follows no pattern.
        coded |= ((uint32_t)_mm256_testz_si256(any, any) ^ 1u) << quadrant;
    }
    *codedBlocks = (uint8_t)coded;
}

ZET_H264_AVX2 void ZetH264TransformQuantizeChromaAvx2(int16_t coefficients[128], int32_t qp, int32_t intra,
                                                      uint8_t *cbFlag, uint8_t *crFlag) {
    // The first position of each block counts as zero.
    const __m256i withoutDc = _mm256_setr_epi16(0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1);
    uint8_t *flags[2] = {cbFlag, crFlag};
    const __m256i bound = _mm256_set1_epi32(ZeroLevelBounds().sum[intra][qp]);
    for (int plane = 0; plane < 2; ++plane) {
        // Blocks of stride 4, sixteen apart: lane 0 holds blocks 0 and 1, lane 1 blocks 2 and 3.
        int16_t *a = coefficients + 64 * plane;
        __m256i r[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            const __m128i low = _mm_unpacklo_epi64(LoadHalf(a + 4 * i), LoadHalf(a + 16 + 4 * i));
            const __m128i high = _mm_unpacklo_epi64(LoadHalf(a + 32 + 4 * i), LoadHalf(a + 48 + 4 * i));
            r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        }
        if (WithinZeroBound(r, bound)) {
            StoreZeros64(a);
            *flags[plane] = 0;
            continue;
        }
        const __m256i any = TransformQuantizeLanes(r, qp, intra, withoutDc);
        // Two rows of a block per 16-byte store: eight stores in place of
        // sixteen, no lane crossing beyond the upper lanes' extracts, and no
        // store wider than the rows' usual alignment (a wider one may split a line).
        const __m256i rows01[2] = {_mm256_unpacklo_epi64(r[0], r[1]), _mm256_unpackhi_epi64(r[0], r[1])};
        const __m256i rows23[2] = {_mm256_unpacklo_epi64(r[2], r[3]), _mm256_unpackhi_epi64(r[2], r[3])};
#pragma GCC unroll 2
        for (int k = 0; k < 2; ++k) {
            // Block k in the low lanes, block 2 + k in the high ones.
            int16_t *low = a + 16 * k, *high = a + 32 + 16 * k;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(low), _mm256_castsi256_si128(rows01[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(low + 8), _mm256_castsi256_si128(rows23[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(high), _mm256_extracti128_si256(rows01[k], 1));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(high + 8), _mm256_extracti128_si256(rows23[k], 1));
        }
        *flags[plane] = _mm256_testz_si256(any, any) ? 0 : 2;
    }
}

void ZetH264InterpolateHalfSamplePlanesAvx2(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical,
                                            uint8_t *centre, int32_t stride, int32_t width, int32_t height,
                                            int16_t *work) {
    if (width >= 16)
        HalfSampleColumns(src, horizontal, vertical, centre, stride, width, height, work + 8);
    else
        ZetH264InterpolateHalfSamplePlanesSse2(src, horizontal, vertical, centre, stride, width, height, work);
}
