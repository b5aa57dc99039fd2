// Vector deblocking: the inner-edge strengths and the four edge filters. The
// filters work on eight positions of one edge at a time in 16-bit lanes
// (vertical edges are transposed in and out) and pick the strong filter per
// segment where its strength is 4, so they equal the portable ones for every
// strength table, not only the ones the derivation produces.
#include <emmintrin.h>

#include <array>
#include <cstring>

#include "h264/ZetH264DspSse2.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Sse2Internal.h"

namespace {

using namespace zet_h264_sse2;

inline __m128i Abs16(__m128i a, __m128i b) { return _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b)); }
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128i Clamp(__m128i v, __m128i low, __m128i high) { return _mm_min_epi16(_mm_max_epi16(v, low), high); }

// Eight rows of eight bytes (low halves) transposed in place.
[[gnu::always_inline]] inline void Transpose8x8Bytes(__m128i r[8]) {
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                          _mm_unpackhi_epi32(b1, b3)};
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
        r[2 * k] = c[k];
        r[2 * k + 1] = _mm_srli_si128(c[k], 8);
    }
}

// Columns kFirst..kFirst + kCount - 1 of sixteen rows of eight bytes (low
// halves), each column as sixteen bytes in row order: byte pairs of row pairs,
// then word and dword pairs, the two row halves of a column joined last,
// without the shifts of two 8x8 transposes.
template <int kFirst, int kCount>
[[gnu::always_inline]] inline void Transpose16x8Columns(const __m128i rows[16], __m128i columns[kCount]) {
    __m128i a[8], b[8], c[2][4];
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
        a[k] = _mm_unpacklo_epi8(rows[2 * k], rows[2 * k + 1]);
    #pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        b[2 * j] = _mm_unpacklo_epi16(a[2 * j], a[2 * j + 1]);     // columns 0..3 of rows 4j..4j+3
        b[2 * j + 1] = _mm_unpackhi_epi16(a[2 * j], a[2 * j + 1]); // columns 4..7
    }
    #pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) { // column pairs of rows 8h..8h+7
        c[h][0] = _mm_unpacklo_epi32(b[4 * h], b[4 * h + 2]);
        c[h][1] = _mm_unpackhi_epi32(b[4 * h], b[4 * h + 2]);
        c[h][2] = _mm_unpacklo_epi32(b[4 * h + 1], b[4 * h + 3]);
        c[h][3] = _mm_unpackhi_epi32(b[4 * h + 1], b[4 * h + 3]);
    }
    #pragma GCC unroll 8
    for (int k = 0; k < kCount; ++k) {
        const int column = kFirst + k, pair = column / 2;
        columns[k] = column % 2 == 0 ? _mm_unpacklo_epi64(c[0][pair], c[1][pair])
                                     : _mm_unpackhi_epi64(c[0][pair], c[1][pair]);
    }
}

// The inverse for eight columns of sixteen bytes: rows 0..7 (the low bytes)
// go to `top`, rows 8..15 to `bottom`, two rows per vector stored from its halves.
[[gnu::always_inline]] inline void Store16x8Columns(const __m128i columns[8], uint8_t *top, uint8_t *bottom,
                                                    int32_t stride) {
    #pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        uint8_t *out = h == 0 ? top : bottom;
        __m128i a[4];
        #pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) // column pairs 2m, 2m + 1 per row
            a[m] = h == 0 ? _mm_unpacklo_epi8(columns[2 * m], columns[2 * m + 1])
                          : _mm_unpackhi_epi8(columns[2 * m], columns[2 * m + 1]);
        const __m128i b[4] = {_mm_unpacklo_epi16(a[0], a[1]), _mm_unpackhi_epi16(a[0], a[1]),
                              _mm_unpacklo_epi16(a[2], a[3]), _mm_unpackhi_epi16(a[2], a[3])};
        const __m128i d[4] = {_mm_unpacklo_epi32(b[0], b[2]), _mm_unpackhi_epi32(b[0], b[2]),
                              _mm_unpacklo_epi32(b[1], b[3]), _mm_unpackhi_epi32(b[1], b[3])};
        #pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            Store64(out + 2 * k * stride, d[k]);
            StoreHigh64(out + (2 * k + 1) * stride, d[k]);
        }
    }
}

// The eight positions of one edge: p3..p0 in s[0..3], q0..q3 in s[4..7].
struct EdgeParams {
    __m128i alpha, beta, bS, tc0;
};

// Lanes by segment: lanes 2k and 2k + 1 (chroma) or 4k..4k+3 (luma) share a byte.
[[gnu::always_inline]] inline EdgeParams Params(int32_t alpha, int32_t beta, const uint8_t *bS, const uint8_t *tc0,
                                                 bool chroma) {
    EdgeParams e;
    e.alpha = _mm_set1_epi16((int16_t)alpha);
    e.beta = _mm_set1_epi16((int16_t)beta);
    // Each byte repeated per lane it serves, then widened.
    const auto spread = [chroma](const uint8_t *bytes) {
        uint32_t word = 0;
        memcpy(&word, bytes, chroma ? 4 : 2);
        __m128i v = _mm_cvtsi32_si128((int32_t)word);
        v = _mm_unpacklo_epi8(v, v);
        if (!chroma)
            v = _mm_unpacklo_epi16(v, v);
        return Widen(v);
    };
    e.bS = spread(bS);
    e.tc0 = spread(tc0);
    return e;
}

// filterSamplesFlag per lane; false when no lane is filtered.
[[gnu::always_inline]] inline bool FilterMask(const __m128i s[8], const EdgeParams &e, __m128i *mask) {
    const __m128i p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5];
    __m128i m = _mm_cmpgt_epi16(e.bS, _mm_setzero_si128());
    m = _mm_and_si128(m, _mm_cmplt_epi16(Abs16(p0, q0), e.alpha));
    m = _mm_and_si128(m, _mm_cmplt_epi16(Abs16(p1, p0), e.beta));
    m = _mm_and_si128(m, _mm_cmplt_epi16(Abs16(q1, q0), e.beta));
    *mask = m;
    return _mm_movemask_epi8(m) != 0;
}

// Clip3(-tc, tc, (4 (q0 - p0) + (p1 - q1) + 4) >> 3).
inline __m128i Delta(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i tc) {
    const __m128i d = _mm_slli_epi16(_mm_sub_epi16(q0, p0), 2);
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(d, _mm_sub_epi16(p1, q1)), _mm_set1_epi16(4)), 3);
    return Clamp(v, _mm_sub_epi16(_mm_setzero_si128(), tc), tc);
}

inline __m128i Clip8(__m128i v) { return Clamp(v, _mm_setzero_si128(), _mm_set1_epi16(255)); }

// (2 a + b + c + 2) >> 2: the weak-side replacement of the strong filters.
inline __m128i Weak(__m128i a, __m128i b, __m128i c) {
    return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, a), _mm_add_epi16(b, c)), _mm_set1_epi16(2)), 2);
}

[[gnu::always_inline]] inline void FilterLuma(__m128i s[8], const EdgeParams &e) {
    __m128i mask;
    if (!FilterMask(s, e, &mask))
        return;
    const __m128i p3 = s[0], p2 = s[1], p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5], q2 = s[6], q3 = s[7];
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    const __m128i ap = _mm_cmplt_epi16(Abs16(p2, p0), e.beta), aq = _mm_cmplt_epi16(Abs16(q2, q0), e.beta);
    const __m128i strong = _mm_and_si128(mask, _mm_cmpeq_epi16(e.bS, four));
    const __m128i normal = _mm_andnot_si128(strong, mask);
    __m128i out[6] = {p2, p1, p0, q0, q1, q2};
    if (_mm_movemask_epi8(normal) != 0) {
        const __m128i tc = _mm_add_epi16(e.tc0, _mm_add_epi16(_mm_and_si128(ap, one), _mm_and_si128(aq, one)));
        const __m128i delta = Delta(p1, p0, q0, q1, tc);
        const __m128i m = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p0, q0), one), 1);
        const __m128i negTc0 = _mm_sub_epi16(_mm_setzero_si128(), e.tc0);
        const __m128i p1n = _mm_add_epi16(
            p1, Clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, m), _mm_add_epi16(p1, p1)), 1), negTc0, e.tc0));
        const __m128i q1n = _mm_add_epi16(
            q1, Clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, m), _mm_add_epi16(q1, q1)), 1), negTc0, e.tc0));
        out[2] = Select(normal, Clip8(_mm_add_epi16(p0, delta)), out[2]);
        out[3] = Select(normal, Clip8(_mm_sub_epi16(q0, delta)), out[3]);
        out[1] = Select(_mm_and_si128(normal, ap), p1n, out[1]);
        out[4] = Select(_mm_and_si128(normal, aq), q1n, out[4]);
    }
    if (_mm_movemask_epi8(strong) != 0) {
        const __m128i gap = _mm_add_epi16(_mm_srai_epi16(e.alpha, 2), two);
        const __m128i small = _mm_cmplt_epi16(Abs16(p0, q0), gap);
        const __m128i pq0 = _mm_add_epi16(p0, q0);
        const __m128i sp = _mm_and_si128(strong, _mm_and_si128(ap, small));
        const __m128i sq = _mm_and_si128(strong, _mm_and_si128(aq, small));
        // p0' = (p2 + 2p1 + 2p0 + 2q0 + q1 + 4) >> 3 and the rest, both sides.
        const auto sideStrong = [&](__m128i x3, __m128i x2, __m128i x1, __m128i y1, __m128i results[3]) {
            const __m128i sum = _mm_add_epi16(_mm_add_epi16(x2, x1), pq0);
            results[0] = _mm_srai_epi16(
                _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(x2, _mm_add_epi16(x1, x1)), _mm_add_epi16(pq0, pq0)),
                              _mm_add_epi16(y1, four)),
                3);
            results[1] = _mm_srai_epi16(_mm_add_epi16(sum, two), 2);
            results[2] = _mm_srai_epi16(
                _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(x3, x3), _mm_add_epi16(x2, _mm_add_epi16(x2, x2))),
                              _mm_add_epi16(_mm_add_epi16(x1, pq0), four)),
                3);
        };
        __m128i ps[3], qs[3];
        sideStrong(p3, p2, p1, q1, ps);
        sideStrong(q3, q2, q1, p1, qs);
        const __m128i pw = Weak(p1, p0, q1), qw = Weak(q1, q0, p1);
        const __m128i notSp = _mm_andnot_si128(sp, strong), notSq = _mm_andnot_si128(sq, strong);
        out[2] = Select(sp, ps[0], Select(notSp, pw, out[2]));
        out[1] = Select(sp, ps[1], out[1]);
        out[0] = Select(sp, ps[2], out[0]);
        out[3] = Select(sq, qs[0], Select(notSq, qw, out[3]));
        out[4] = Select(sq, qs[1], out[4]);
        out[5] = Select(sq, qs[2], out[5]);
    }
    #pragma GCC unroll 8
    for (int k = 0; k < 6; ++k)
        s[k + 1] = out[k];
}

// Chroma: p1, p0, q0, q1 in s[2..5]; only p0 and q0 change.
[[gnu::always_inline]] inline void FilterChroma(__m128i s[8], const EdgeParams &e) {
    __m128i mask;
    if (!FilterMask(s, e, &mask))
        return;
    const __m128i p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5];
    const __m128i strong = _mm_and_si128(mask, _mm_cmpeq_epi16(e.bS, _mm_set1_epi16(4)));
    const __m128i normal = _mm_andnot_si128(strong, mask);
    const __m128i delta = Delta(p1, p0, q0, q1, _mm_add_epi16(e.tc0, _mm_set1_epi16(1)));
    s[3] = Select(strong, Weak(p1, p0, q1), Select(normal, Clip8(_mm_add_epi16(p0, delta)), p0));
    s[4] = Select(strong, Weak(q1, q0, p1), Select(normal, Clip8(_mm_sub_epi16(q0, delta)), q0));
}

// Sixteen positions of one luma edge at once, in bytes, when no segment has
// strength 4: the masks, and p1/q1 as clamp(floor((p2 + avg(p0, q0)) / 2),
// p1 - tc0, p1 + tc0) (pavgb rounds up; the odd bit of the sum brings it down),
// with only the p0/q0 delta taken through 16-bit lanes. p2..q2 in s[0..5].
inline __m128i AbsDiffBytes(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
// 0xFF where x >= limit.
inline __m128i NotBelow(__m128i x, __m128i limit) {
    return _mm_cmpeq_epi8(_mm_subs_epu8(limit, x), _mm_setzero_si128());
}
inline __m128i FloorAverage(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}
inline __m128i SelectBytes(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// 0xFF in the lanes left alone: strength 0, or a gap across or beside the edge too wide.
inline __m128i OffLanes(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i bS, __m128i alpha, __m128i beta) {
    __m128i off = _mm_cmpeq_epi8(bS, _mm_setzero_si128());
    off = _mm_or_si128(off, NotBelow(AbsDiffBytes(p0, q0), alpha));
    off = _mm_or_si128(off, NotBelow(AbsDiffBytes(p1, p0), beta));
    return _mm_or_si128(off, NotBelow(AbsDiffBytes(q1, q0), beta));
}

// p0 + delta and q0 - delta in bytes (saturated), the delta bounded by tc, through 16-bit lanes.
[[gnu::always_inline]] inline void DeltaBytes(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i tc,
                                              __m128i *p0n, __m128i *q0n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i p[2], q[2];
    for (int half = 0; half < 2; ++half) {
        const auto widen = [half, zero](__m128i v) {
            return half == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
        };
        const __m128i w0 = widen(p0), w1 = widen(q0);
        const __m128i delta = Delta(widen(p1), w0, w1, widen(q1), widen(tc));
        p[half] = _mm_add_epi16(w0, delta);
        q[half] = _mm_sub_epi16(w1, delta);
    }
    *p0n = _mm_packus_epi16(p[0], p[1]);
    *q0n = _mm_packus_epi16(q[0], q[1]);
}

[[gnu::always_inline]] inline bool FilterLumaNormal16(__m128i s[6], uint8_t alphaValue, uint8_t betaValue,
                                                       __m128i bS, __m128i tc0) {
    const __m128i one = _mm_set1_epi8(1);
    const __m128i alpha = _mm_set1_epi8((char)alphaValue), beta = _mm_set1_epi8((char)betaValue);
    const __m128i p2 = s[0], p1 = s[1], p0 = s[2], q0 = s[3], q1 = s[4], q2 = s[5];
    const __m128i off = OffLanes(p1, p0, q0, q1, bS, alpha, beta);
    if (_mm_movemask_epi8(off) == 0xFFFF)
        return false;
    const __m128i ap = _mm_andnot_si128(_mm_or_si128(off, NotBelow(AbsDiffBytes(p2, p0), beta)), _mm_set1_epi8(-1));
    const __m128i aq = _mm_andnot_si128(_mm_or_si128(off, NotBelow(AbsDiffBytes(q2, q0), beta)), _mm_set1_epi8(-1));
    const __m128i tc = _mm_add_epi8(tc0, _mm_add_epi8(_mm_and_si128(ap, one), _mm_and_si128(aq, one)));
    __m128i p0n, q0n;
    DeltaBytes(p1, p0, q0, q1, tc, &p0n, &q0n);
    const __m128i average = _mm_avg_epu8(p0, q0);
    const auto side = [&](__m128i x2, __m128i x1) {
        return _mm_min_epu8(_mm_max_epu8(FloorAverage(x2, average), _mm_subs_epu8(x1, tc0)), _mm_adds_epu8(x1, tc0));
    };
    const __m128i on = _mm_andnot_si128(off, _mm_set1_epi8(-1));
    s[1] = SelectBytes(ap, side(p2, p1), p1);
    s[2] = SelectBytes(on, p0n, p0);
    s[3] = SelectBytes(on, q0n, q0);
    s[4] = SelectBytes(aq, side(q2, q1), q1);
    return true;
}

// Four segment bytes, each repeated over its four positions.
inline __m128i SpreadSegments(const uint8_t *bytes) {
    __m128i v = Load32(bytes);
    v = _mm_unpacklo_epi8(v, v);
    return _mm_unpacklo_epi16(v, v);
}

// The four segment bytes of an edge as one word: the tests below are one
// compare each instead of a byte loop per edge.
inline uint32_t SegmentWord(const uint8_t *bS) {
    uint32_t word;
    memcpy(&word, bS, 4);
    return word;
}

// No byte is 4: no byte of bS ^ 0x04040404 is 0 (the borrow test finds a zero
// byte exactly when there is one).
inline bool NoStrongSegment(const uint8_t *bS) {
    const uint32_t x = SegmentWord(bS) ^ 0x04040404u;
    return ((x - 0x01010101u) & ~x & 0x80808080u) == 0;
}

// An edge's four segment bytes or a half edge's two.
inline bool AllZero(const uint8_t *bytes, int n) {
    if (n == 4)
        return SegmentWord(bytes) == 0;
    uint16_t pair;
    memcpy(&pair, bytes, 2);
    return pair == 0;
}

// Luma edges across rows (horizontal edges): 16 columns, two halves of 8.
void LumaHorizontal(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                    const uint8_t tc0[16], const uint8_t strengths[16]) {
    for (int edge = 0; edge < 4; ++edge) {
        const uint8_t *bS = strengths + 4 * edge;
        if (AllZero(bS, 4))
            continue;
        uint8_t *q0 = samples + 4 * edge * stride;
        if (NoStrongSegment(bS)) {
            __m128i s[6];
            #pragma GCC unroll 6
            for (int k = 0; k < 6; ++k)
                s[k] = Load128(q0 + (k - 3) * stride);
            if (FilterLumaNormal16(s, alpha[edge ? 1 : 0], beta[edge ? 1 : 0], SpreadSegments(bS),
                                   SpreadSegments(tc0 + 4 * edge))) {
                #pragma GCC unroll 4
                for (int k = 1; k < 5; ++k)
                    Store128(q0 + (k - 3) * stride, s[k]);
            }
            continue;
        }
        for (int half = 0; half < 2; ++half) {
            if (AllZero(bS + 2 * half, 2))
                continue;
            uint8_t *base = q0 + 8 * half;
            __m128i s[8];
            #pragma GCC unroll 8
            for (int k = 0; k < 8; ++k)
                s[k] = Widen(Load64(base + (k - 4) * stride));
            const EdgeParams e =
                Params(alpha[edge ? 1 : 0], beta[edge ? 1 : 0], bS + 2 * half, tc0 + 4 * edge + 2 * half, false);
            FilterLuma(s, e);
            #pragma GCC unroll 8
            for (int k = 1; k < 7; ++k)
                Store64(base + (k - 4) * stride, Narrow(s[k]));
        }
    }
}

// Four columns of sixteen bytes back to sixteen rows of four bytes: rows 0..7
// from `top`, rows 8..15 from `bottom`.
[[gnu::always_inline]] inline void Store4Columns(const __m128i columns[4], uint8_t *top, uint8_t *bottom,
                                                 int32_t stride) {
    const __m128i low01 = _mm_unpacklo_epi8(columns[0], columns[1]), low23 = _mm_unpacklo_epi8(columns[2], columns[3]);
    const __m128i high01 = _mm_unpackhi_epi8(columns[0], columns[1]),
                  high23 = _mm_unpackhi_epi8(columns[2], columns[3]);
    __m128i rows[4] = {_mm_unpacklo_epi16(low01, low23), _mm_unpackhi_epi16(low01, low23),
                       _mm_unpacklo_epi16(high01, high23), _mm_unpackhi_epi16(high01, high23)};
    #pragma GCC unroll 4
    for (int g = 0; g < 4; ++g)
        #pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            Store32((g < 2 ? top : bottom) + (4 * (g & 1) + k) * stride, rows[g]);
            rows[g] = _mm_srli_si128(rows[g], 4);
        }
}

// Sixteen rows of four bytes (0..7 from `top`, 8..15 from `bottom`) as four
// columns of sixteen bytes.
[[gnu::always_inline]] inline void Load4Columns(const uint8_t *top, const uint8_t *bottom, int32_t stride,
                                                __m128i columns[4]) {
    __m128i quads[4];
    #pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) { // rows 4g..4g+3: column c's four bytes at dword c
        const uint8_t *row = (g < 2 ? top : bottom) + 4 * (g & 1) * stride;
        const __m128i a = _mm_unpacklo_epi8(Load32(row), Load32(row + stride));
        const __m128i b = _mm_unpacklo_epi8(Load32(row + 2 * stride), Load32(row + 3 * stride));
        quads[g] = _mm_unpacklo_epi16(a, b);
    }
    const __m128i c01Top = _mm_unpacklo_epi32(quads[0], quads[1]), c23Top = _mm_unpackhi_epi32(quads[0], quads[1]);
    const __m128i c01Bottom = _mm_unpacklo_epi32(quads[2], quads[3]),
                  c23Bottom = _mm_unpackhi_epi32(quads[2], quads[3]);
    columns[0] = _mm_unpacklo_epi64(c01Top, c01Bottom);
    columns[1] = _mm_unpackhi_epi64(c01Top, c01Bottom);
    columns[2] = _mm_unpacklo_epi64(c23Top, c23Bottom);
    columns[3] = _mm_unpackhi_epi64(c23Top, c23Bottom);
}

// A 16x16 byte transpose in place: interleaving the bytes of rows k and k + 8
// rotates each element's (row, column) address left by one bit; four rounds
// swap row and column.
[[gnu::always_inline]] inline void Transpose16x16Bytes(__m128i m[16]) {
    #pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
        __m128i t[16];
        #pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            t[2 * k] = _mm_unpacklo_epi8(m[k], m[k + 8]);
            t[2 * k + 1] = _mm_unpackhi_epi8(m[k], m[k + 8]);
        }
        #pragma GCC unroll 16
        for (int k = 0; k < 16; ++k)
            m[k] = t[k];
    }
}

// One edge with a strength 4 among its segments in the transposed block:
// p3..q3 in c[0..7], rows 0..7 in the low bytes, 8..15 in the high ones,
// each half through the 16-bit filter where its segments are not all 0.
[[gnu::always_inline]] inline void FilterLumaColumnsStrong(__m128i c[8], int32_t alpha, int32_t beta,
                                                           const uint8_t *bS, const uint8_t *tc0) {
    const __m128i zero = _mm_setzero_si128();
    __m128i halves[2][8];
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        halves[0][k] = _mm_unpacklo_epi8(c[k], zero);
        halves[1][k] = _mm_unpackhi_epi8(c[k], zero);
    }
    for (int half = 0; half < 2; ++half) {
        uint16_t pair;
        memcpy(&pair, bS + 2 * half, 2);
        if (pair != 0)
            FilterLuma(halves[half], Params(alpha, beta, bS + 2 * half, tc0 + 2 * half, false));
    }
    #pragma GCC unroll 6
    for (int k = 1; k < 7; ++k)
        c[k] = _mm_packus_epi16(halves[0][k], halves[1][k]);
}

// Every vertical edge of the macroblock in one transposed pass: the sixteen
// columns (and the left neighbour's last four when edge 0 is filtered) go
// through one transpose in and one out, so no edge reloads samples the one
// before it has just stored in pieces, and the rows go back whole for the
// horizontal edges to load. Without edge 0 the left macroblock is neither
// read nor written: it may belong to another slice deblocked on another thread.
void LumaVerticalWhole(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                       const uint8_t tc0[16], const uint8_t strengths[16]) {
    __m128i columns[20]; // columns -4..15 of the sixteen rows
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k)
        columns[4 + k] = Load128(samples + k * stride);
    Transpose16x16Bytes(columns + 4);
    const bool leftEdge = !AllZero(strengths, 4);
    if (leftEdge)
        Load4Columns(samples - 4, samples - 4 + 8 * stride, stride, columns);
    bool changed = false;
    for (int edge = leftEdge ? 0 : 1; edge < 4; ++edge) {
        const uint8_t *bS = strengths + 4 * edge;
        if (AllZero(bS, 4))
            continue;
        __m128i *c = columns + 4 * edge; // p3 of this edge
        const int32_t a = alpha[edge ? 1 : 0], b = beta[edge ? 1 : 0];
        if (NoStrongSegment(bS)) {
            changed |= FilterLumaNormal16(c + 1, (uint8_t)a, (uint8_t)b, SpreadSegments(bS),
                                          SpreadSegments(tc0 + 4 * edge));
        } else {
            FilterLumaColumnsStrong(c, a, b, bS, tc0 + 4 * edge);
            changed = true;
        }
    }
    if (!changed)
        return;
    if (leftEdge)
        Store4Columns(columns, samples - 4, samples - 4 + 8 * stride, stride);
    Transpose16x16Bytes(columns + 4);
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k)
        Store128(samples + k * stride, columns[4 + k]);
}

// Luma edges across columns, edge by edge: eight rows of p3..q3 transposed into lanes.
void LumaVerticalByEdge(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                        const uint8_t tc0[16], const uint8_t strengths[16]) {
    for (int edge = 0; edge < 4; ++edge) {
        const uint8_t *bS = strengths + 4 * edge;
        if (AllZero(bS, 4))
            continue;
        if (NoStrongSegment(bS)) {
            // Sixteen rows of p3..q3 as eight columns of sixteen bytes; only
            // p1..q1 (columns -2..1) go back.
            uint8_t *base = samples + 4 * edge - 4;
            __m128i loaded[16], s[6];
            #pragma GCC unroll 16
            for (int k = 0; k < 16; ++k)
                loaded[k] = Load64(base + k * stride);
            Transpose16x8Columns<1, 6>(loaded, s);
            if (!FilterLumaNormal16(s, alpha[edge ? 1 : 0], beta[edge ? 1 : 0], SpreadSegments(bS),
                                    SpreadSegments(tc0 + 4 * edge)))
                continue;
            Store4Columns(s + 1, base + 2, base + 2 + 8 * stride, stride);
            continue;
        }
        for (int half = 0; half < 2; ++half) {
            if (AllZero(bS + 2 * half, 2))
                continue;
            uint8_t *base = samples + 8 * half * stride + 4 * edge - 4;
            __m128i s[8];
            #pragma GCC unroll 8
            for (int k = 0; k < 8; ++k)
                s[k] = Load64(base + k * stride);
            Transpose8x8Bytes(s);
            #pragma GCC unroll 8
            for (__m128i &v : s)
                v = Widen(v);
            const EdgeParams e =
                Params(alpha[edge ? 1 : 0], beta[edge ? 1 : 0], bS + 2 * half, tc0 + 4 * edge + 2 * half, false);
            FilterLuma(s, e);
            #pragma GCC unroll 8
            for (__m128i &v : s)
                v = Narrow(v);
            Transpose8x8Bytes(s);
            #pragma GCC unroll 8
            for (int k = 0; k < 8; ++k)
                Store64(base + k * stride, s[k]);
        }
    }
}

// Neighbouring filtered edges share the whole pass (each would reload what the
// one before it stored); edges apart (a lone one, or 0 and 2 of the 8x8
// transform) keep their own, narrower transposes.
void LumaVertical(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                  const uint8_t tc0[16], const uint8_t strengths[16]) {
    uint32_t edges = 0;
    for (int edge = 0; edge < 4; ++edge)
        edges |= AllZero(strengths + 4 * edge, 4) ? 0u : 1u << edge;
    (edges & edges >> 1 ? LumaVerticalWhole : LumaVerticalByEdge)(samples, stride, alpha, beta, tc0, strengths);
}

void ChromaHorizontal(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                      const uint8_t tc0[16], const uint8_t strengths[16]) {
    for (int edge = 0; edge < 2; ++edge) {
        const uint8_t *bS = strengths + 8 * edge;
        if (AllZero(bS, 4))
            continue;
        uint8_t *q0 = samples + 4 * edge * stride;
        __m128i s[8] = {};
        #pragma GCC unroll 8
        for (int k = 2; k < 6; ++k)
            s[k] = Widen(Load64(q0 + (k - 4) * stride));
        FilterChroma(s, Params(alpha[edge], beta[edge], bS, tc0 + 4 * edge, true));
        Store64(q0 - stride, Narrow(s[3]));
        Store64(q0, Narrow(s[4]));
    }
}

// The inner vertical chroma edge alone: columns 2..5 only, since the left
// macroblock may belong to another slice being deblocked on another thread.
void ChromaVerticalInner(uint8_t *samples, int32_t stride, uint8_t alpha, uint8_t beta, const uint8_t tc0[4],
                         const uint8_t strengths[4]) {
    uint8_t *base = samples + 2;
    __m128i rows[8];
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
        rows[k] = Load32(base + k * stride);
    Transpose8x8Bytes(rows);
    __m128i s[8] = {};
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k)
        s[k + 2] = Widen(rows[k]);
    FilterChroma(s, Params(alpha, beta, strengths, tc0, true));
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
        rows[k] = k < 4 ? Narrow(s[k + 2]) : _mm_setzero_si128();
    Transpose8x8Bytes(rows);
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
        Store32(base + k * stride, rows[k]);
}

// Both vertical chroma edges from one transpose: columns -2..5 of eight rows
// hold p1..q1 of edge 0 and of edge 1, which share no sample.
void ChromaVertical(uint8_t *samples, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                    const uint8_t tc0[16], const uint8_t strengths[16]) {
    const bool edges[2] = {!AllZero(strengths, 4), !AllZero(strengths + 8, 4)};
    if (!edges[0]) {
        if (edges[1])
            ChromaVerticalInner(samples, stride, alpha[1], beta[1], tc0 + 4, strengths + 8);
        return;
    }
    uint8_t *base = samples - 2;
    __m128i rows[8];
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
        rows[k] = Load64(base + k * stride);
    Transpose8x8Bytes(rows);
    for (int edge = 0; edge < 2; ++edge) {
        if (!edges[edge])
            continue;
        __m128i s[8] = {};
        #pragma GCC unroll 8
        for (int k = 0; k < 4; ++k)
            s[k + 2] = Widen(rows[4 * edge + k]);
        FilterChroma(s, Params(alpha[edge], beta[edge], strengths + 8 * edge, tc0 + 4 * edge, true));
        rows[4 * edge + 1] = Narrow(s[3]);
        rows[4 * edge + 2] = Narrow(s[4]);
    }
    Transpose8x8Bytes(rows);
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
        Store64(base + k * stride, rows[k]);
}

// Cb's eight positions in the low bytes, Cr's in the high ones: the chroma
// filter over sixteen lanes in bytes, p1, p0, q0, q1 in s[0..3]. Only p0 and
// q0 change; the delta goes through 16-bit lanes, and the strong filter's
// (2 x1 + x0 + y1 + 2) >> 2 is avg(x1, floor((x0 + y1) / 2)).
[[gnu::always_inline]] inline bool FilterChromaPair16(__m128i s[4], uint8_t alphaValue, uint8_t betaValue,
                                                       __m128i bS, __m128i tc0) {
    const __m128i alpha = _mm_set1_epi8((char)alphaValue), beta = _mm_set1_epi8((char)betaValue);
    const __m128i p1 = s[0], p0 = s[1], q0 = s[2], q1 = s[3];
    const __m128i off = OffLanes(p1, p0, q0, q1, bS, alpha, beta);
    if (_mm_movemask_epi8(off) == 0xFFFF)
        return false;
    __m128i p0n, q0n;
    DeltaBytes(p1, p0, q0, q1, _mm_add_epi8(tc0, _mm_set1_epi8(1)), &p0n, &q0n);
    const __m128i strong = _mm_cmpeq_epi8(bS, _mm_set1_epi8(4));
    const __m128i on = _mm_andnot_si128(off, _mm_set1_epi8(-1));
    const __m128i pStrong = _mm_avg_epu8(p1, FloorAverage(p0, q1)), qStrong = _mm_avg_epu8(q1, FloorAverage(q0, p1));
    s[1] = SelectBytes(on, SelectBytes(strong, pStrong, p0n), p0);
    s[2] = SelectBytes(on, SelectBytes(strong, qStrong, q0n), q0);
    return true;
}

// Four segment bytes, each over two positions, for Cb's lanes and again for Cr's.
inline __m128i SpreadPairSegments(const uint8_t *bytes) {
    __m128i v = Load32(bytes);
    v = _mm_unpacklo_epi8(v, v);
    return _mm_unpacklo_epi64(v, v);
}

void ChromaPairHorizontal(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                          const uint8_t tc0[16], const uint8_t strengths[16]) {
    for (int edge = 0; edge < 2; ++edge) {
        const uint8_t *bS = strengths + 8 * edge;
        if (AllZero(bS, 4))
            continue;
        const ptrdiff_t at = (ptrdiff_t)4 * edge * stride;
        __m128i s[4];
        #pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            s[k] = _mm_unpacklo_epi64(Load64(cb + at + (k - 2) * stride), Load64(cr + at + (k - 2) * stride));
        if (!FilterChromaPair16(s, alpha[edge], beta[edge], SpreadPairSegments(bS), SpreadPairSegments(tc0 + 4 * edge)))
            continue;
        Store64(cb + at - stride, s[1]);
        Store64(cr + at - stride, _mm_srli_si128(s[1], 8));
        Store64(cb + at, s[2]);
        Store64(cr + at, _mm_srli_si128(s[2], 8));
    }
}

// Columns -2..5 of eight rows of each plane transposed, Cb's rows in the low
// lanes; without edge 0 each plane keeps to its columns 2..5 (see ChromaVerticalInner).
void ChromaPairVertical(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2], const uint8_t beta[2],
                        const uint8_t tc0[16], const uint8_t strengths[16]) {
    const bool edges[2] = {!AllZero(strengths, 4), !AllZero(strengths + 8, 4)};
    if (!edges[0]) {
        if (edges[1])
            for (uint8_t *plane : {cb, cr})
                ChromaVerticalInner(plane, stride, alpha[1], beta[1], tc0 + 4, strengths + 8);
        return;
    }
    __m128i rows[16], columns[8];
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        rows[k] = Load64(cb - 2 + k * stride);
        rows[k + 8] = Load64(cr - 2 + k * stride);
    }
    Transpose16x8Columns<0, 8>(rows, columns);
    for (int edge = 0; edge < 2; ++edge)
        if (edges[edge])
            FilterChromaPair16(columns + 4 * edge, alpha[edge], beta[edge], SpreadPairSegments(strengths + 8 * edge),
                               SpreadPairSegments(tc0 + 4 * edge));
    Store16x8Columns(columns, cb - 2, cr - 2, stride);
}

// Block orders of the two directions (column by column, row by row).
constexpr uint8_t kOrder[2][16] = {{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15},
                                   {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}};

// A 16-bit block mask moved from one block order to another, a byte at a time:
// entry [half][byte] is where that byte's bits land.
using BitMoves = std::array<std::array<uint16_t, 256>, 2>;
constexpr BitMoves BuildBitMoves(const uint8_t (&target)[16]) {
    BitMoves moves{};
    for (uint32_t half = 0; half < 2; ++half)
        for (uint32_t byte = 0; byte < 256; ++byte)
            for (uint32_t bit = 0; bit < 8; ++bit)
                if (byte >> bit & 1)
                    moves[half][byte] = (uint16_t)(moves[half][byte] | 1u << target[8 * half + bit]);
    return moves;
}
// Block index to column-major (4 x + y) and raster (4 y + x) positions, raster to column-major.
constexpr uint8_t kBlockToColumns[16] = {0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15};
constexpr uint8_t kBlockToRows[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
constexpr uint8_t kRowsToColumns[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
constexpr BitMoves kMoves[3] = {BuildBitMoves(kBlockToColumns), BuildBitMoves(kBlockToRows),
                                BuildBitMoves(kRowsToColumns)};

inline uint32_t Move(uint32_t mask, const BitMoves &moves) { return moves[0][mask & 255] | moves[1][mask >> 8]; }

// Bit k set where byte k of the 16 is nonzero.
inline uint32_t NonzeroBits(const uint8_t *bytes) {
    const __m128i v = _mm_loadu_si128((const __m128i *)bytes);
    return ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) & 0xFFFF;
}

// Edge-major mask (bit 4 j + s: edge j, segment s) to the inner edges' twelve
// positions: set where either block beside the edge is.
inline uint32_t AcrossEdges(uint32_t mask) { return ((mask | mask << 4) >> 4) & 0xFFF; }

// Byte k of the twelve: value where bit k is set, else 0.
inline void ExpandBits(uint32_t bits, uint8_t value, uint8_t out[12]) {
    const __m128i select = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m128i spread =
        _mm_unpacklo_epi64(_mm_set1_epi8((char)(bits & 255)), _mm_set1_epi8((char)(bits >> 8)));
    const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(spread, select), select);
    const __m128i bytes = _mm_and_si128(set, _mm_set1_epi8((char)value));
    _mm_storel_epi64((__m128i *)out, bytes);
    const uint32_t high = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
    memcpy(out + 8, &high, 4);
}

inline bool H264DeblockSse2MotionDiffers(const ZetH264MbData *r, uint32_t a, uint32_t b) {
    const int32_t dx = r->mv[a].x - r->mv[b].x, dy = r->mv[a].y - r->mv[b].y;
    return dx >= 4 || dx <= -4 || dy >= 4 || dy <= -4 || r->refPic[a >> 2] != r->refPic[b >> 2];
}

} // namespace

void ZetH264DeblockLumaVerticalEdgesSse2(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                         const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]) {
    LumaVertical(samples, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockLumaHorizontalEdgesSse2(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                           const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]) {
    LumaHorizontal(samples, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockChromaVerticalEdgesSse2(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                           const uint8_t beta[2], const uint8_t tc0[16], const uint8_t strengths[16]) {
    ChromaVertical(samples, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockChromaHorizontalEdgesSse2(uint8_t *samples, int32_t stride, const uint8_t alpha[2],
                                             const uint8_t beta[2], const uint8_t tc0[16],
                                             const uint8_t strengths[16]) {
    ChromaHorizontal(samples, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockChromaPairVerticalEdgesSse2(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2],
                                               const uint8_t beta[2], const uint8_t tc0[16],
                                               const uint8_t strengths[16]) {
    ChromaPairVertical(cb, cr, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockChromaPairHorizontalEdgesSse2(uint8_t *cb, uint8_t *cr, int32_t stride, const uint8_t alpha[2],
                                                 const uint8_t beta[2], const uint8_t tc0[16],
                                                 const uint8_t strengths[16]) {
    ChromaPairHorizontal(cb, cr, stride, alpha, beta, tc0, strengths);
}

void ZetH264DeblockInnerEdgeStrengthsSse2(const ZetH264MbData *record, const uint8_t *blockIndexTables,
                                          ZetBool vertical, ZetBool interLayer, uint8_t strengths[12]) {
    // The block order is fixed by the direction; the tables are the same orders.
    (void)blockIndexTables;
    if (record->kind < ZET_H264_MB_INTRA_BASE || (record->kind == ZET_H264_MB_INTRA_BASE && !interLayer)) {
        memset(strengths, 3, 12);
        return;
    }
    const uint32_t dir = vertical ? 0 : 1;
    uint32_t coded = AcrossEdges(Move(NonzeroBits(record->nonzeroLuma), kMoves[dir]));
    if (record->kind == ZET_H264_MB_INTRA_BASE) {
        ExpandBits(coded, 1, strengths);
        return;
    }
    if (record->residualPredictionFlag) {
        // The predicted-residual map is in raster order.
        const uint32_t predicted = NonzeroBits(record->residualPredNonzero);
        coded |= AcrossEdges(vertical ? Move(predicted, kMoves[2]) : predicted);
    }
    ExpandBits(coded, 2, strengths);
    if (record->mbType == 0 || record->mbType == 9 || coded == 0xFFF)
        return;
    const uint8_t *order = kOrder[dir];
    for (uint32_t rest = ~coded & 0xFFF; rest != 0; rest &= rest - 1) {
        const uint32_t k = (uint32_t)__builtin_ctz(rest);
        if (H264DeblockSse2MotionDiffers(record, order[k + 4], order[k]))
            strengths[k] = 1;
    }
}
