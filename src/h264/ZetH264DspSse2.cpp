// Vector coefficient, weighting and inter-layer kernels of the decoding path,
// the 4x4 transforms of the SSE level and the decoder's two picture routines.
// Every load and store is unaligned; on 64-bit x86 SSE2 is always present, so
// the SSE-level routines use it too (no 64-bit MMX state, so no EMMS).
#include <emmintrin.h>

#include <cstring>

#include "h264/ZetH264DspSse2.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264PredWeight.h"
#include "h264/ZetH264Sse2Internal.h"
#include "video/ZetVideoPlane.h"
#include "video/ZetYuv420Image.h"

namespace {

using namespace zet_h264_sse2;

// Sign-extends the low four 16-bit lanes to 32 bits.
inline __m128i Widen32(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }

// Two rounds of interleaving, first 32-bit lanes and then 64-bit halves, swap rows and columns in
// place. Running it twice restores the input, which the transforms use to switch between passes.
inline void Transpose4x4Epi32(__m128i r[4]) {
    const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpacklo_epi32(r[2], r[3]);
    const __m128i t2 = _mm_unpackhi_epi32(r[0], r[1]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(t0, t1);
    r[1] = _mm_unpackhi_epi64(t0, t1);
    r[2] = _mm_unpacklo_epi64(t2, t3);
    r[3] = _mm_unpackhi_epi64(t2, t3);
}

// The inverse 4x4 butterfly across four vectors of 32-bit lanes.
inline void InverseButterfly4(__m128i d[4]) {
    // Inputs 0 and 2 form the even half and inputs 1 and 3 the odd half. Outputs 0 and 3, and 1
    // and 2, are the sum and difference of the same pair.
    const __m128i e0 = _mm_add_epi32(d[0], d[2]), e1 = _mm_sub_epi32(d[0], d[2]);
    // The halving is an arithmetic shift that drops the low bit of odd values, so the order of the
    // row and column passes can change the result.
    const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(d[1], 1), d[3]), e3 = _mm_add_epi32(d[1], _mm_srai_epi32(d[3], 1));
    d[0] = _mm_add_epi32(e0, e3);
    d[1] = _mm_add_epi32(e1, e2);
    d[2] = _mm_sub_epi32(e1, e2);
    d[3] = _mm_sub_epi32(e0, e3);
}

// 32-bit lanes throughout, so every 16-bit input gives the portable result.
void InverseTransform4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, bool rowsFirst) {
    __m128i r[4];
    #pragma GCC unroll 8
    // Each row is read as 8 bytes, and all four rows are in registers before the first store.
    for (int i = 0; i < 4; ++i)
        r[i] = Widen32(Load64(src + i * srcStride));
    // The butterfly combines whole vectors, so it works down columns as loaded. Transposing first
    // makes the first pass run along rows. Without it, the columns go first and the transpose
    // after the second pass restores the raster layout.
    if (rowsFirst)
        Transpose4x4Epi32(r);
    InverseButterfly4(r);
    Transpose4x4Epi32(r);
    InverseButterfly4(r);
    if (!rowsFirst)
        Transpose4x4Epi32(r);
    // Rounding for the final shift by 6. A block whose only coefficient is a DC of 64 carries 64
    // to all 16 positions, and (64 + 32) >> 6 gives 1 everywhere.
    const __m128i round = _mm_set1_epi32(32);
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_srai_epi32(_mm_add_epi32(r[i], round), 6);
        // Each pass grows a value at most 3.5 times, so 16-bit input ends below about 6300 after
        // the shift and the saturating pack does not clip. Only the low half of the packed pair is
        // stored.
        Store64(dst + i * dstStride, _mm_packs_epi32(v, v));
    }
}

// Four rows of four 16-bit values in the low halves, transposed in place.
inline void Transpose4x4Epi16(__m128i r[4]) {
    // Only the low four lanes of each result count. Rows 0 and 2 keep another row in their upper
    // half, which the callers ignore.
    const __m128i a = _mm_unpacklo_epi16(r[0], r[1]), b = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i c = _mm_unpacklo_epi32(a, b), d = _mm_unpackhi_epi32(a, b);
    r[0] = c;
    r[1] = _mm_srli_si128(c, 8);
    r[2] = d;
    r[3] = _mm_srli_si128(d, 8);
}

// Forward 4x4 butterfly; 16-bit wrap equals the portable casts.
inline void ForwardButterfly4(__m128i x[4]) {
    // Output is (a+b+c+d, 2a+b-c-2d, a-b-c+d, a-2b+2c-d), with doubling done by addition. Inputs
    // 1, 2, 3, 4 give s03 = 5, d03 = -3, s12 = 5, d12 = -1 and so 10, -7, 0, -1.
    const __m128i s03 = _mm_add_epi16(x[0], x[3]), d03 = _mm_sub_epi16(x[0], x[3]);
    const __m128i s12 = _mm_add_epi16(x[1], x[2]), d12 = _mm_sub_epi16(x[1], x[2]);
    x[0] = _mm_add_epi16(s03, s12);
    x[1] = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
    x[2] = _mm_sub_epi16(s03, s12);
    x[3] = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// Three rounds of interleaving at 16, 32 and 64 bits transpose the block in place. After the
// second round each b vector holds two half columns, which the last round joins.
inline void Transpose8x8Epi16(__m128i r[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// The 8x8 butterfly up to its last stage: f0..f7 of the portable routine.
inline void InverseButterfly8Stages(const __m128i d[8], __m128i f[8]) {
    const auto sra = [](__m128i v, int n) { return _mm_srai_epi16(v, n); };
    // Even inputs feed e0, e2, e4 and e6, odd inputs feed e1, e3, e5 and e7. All sums are in
    // 16-bit lanes and wrap.
    const __m128i e0 = _mm_add_epi16(d[0], d[4]), e2 = _mm_sub_epi16(d[0], d[4]);
    const __m128i e1 = _mm_sub_epi16(_mm_sub_epi16(_mm_sub_epi16(d[5], d[3]), d[7]), sra(d[7], 1));
    const __m128i e3 = _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(d[1], d[7]), d[3]), sra(d[3], 1));
    const __m128i e4 = _mm_sub_epi16(sra(d[2], 1), d[6]), e6 = _mm_add_epi16(d[2], sra(d[6], 1));
    const __m128i e5 = _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(d[7], d[1]), d[5]), sra(d[5], 1));
    const __m128i e7 = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(d[3], d[5]), d[1]), sra(d[1], 1));
    // Even-numbered outputs come from the even half alone and odd-numbered ones from the odd half.
    // The final additions are left to the caller, because the row pass does them in 16 bits and
    // the column pass in 32.
    f[0] = _mm_add_epi16(e0, e6);
    f[1] = _mm_add_epi16(e1, sra(e7, 2));
    f[2] = _mm_add_epi16(e2, e4);
    f[3] = _mm_add_epi16(e3, sra(e5, 2));
    f[4] = _mm_sub_epi16(e2, e4);
    f[5] = _mm_sub_epi16(sra(e3, 2), e5);
    f[6] = _mm_sub_epi16(e0, e6);
    f[7] = _mm_sub_epi16(e7, sra(e1, 2));
}

// Output k of the last stage pairs (f0, f7), (f2, f5), (f4, f3), (f6, f1):
// sums for rows 0..3, differences for rows 7..4.
constexpr int kLastPairs[4][2] = {{0, 7}, {2, 5}, {4, 3}, {6, 1}};

// (a + 32 +/- b) >> 6 in 32 bits, packed with saturation.
inline __m128i LastStage(__m128i a, __m128i b, __m128i weights) {
    // Interleaving a with b lets the multiply-add form a + b or a - b in 32 bits, depending on the
    // weights. With a = 30000 and b = 10000 the sum 40032 would wrap in 16 bits; here it gives
    // 625. The 32 itself is added in 16-bit lanes.
    const __m128i a32 = _mm_add_epi16(a, _mm_set1_epi16(32));
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a32, b), weights);
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(a32, b), weights);
    return _mm_packs_epi32(_mm_srai_epi32(lo, 6), _mm_srai_epi32(hi, 6));
}

// In-place weighting of an N x N block: ((w x + round) >> d) + o, clipped.
template <int N>
void WeightBlock(uint8_t *block, int32_t stride, int32_t w, int32_t o, int32_t d) {
    const __m128i weight = _mm_set1_epi16((int16_t)w), offset = _mm_set1_epi16((int16_t)o);
    // With d = 0 there is nothing to round, and the test avoids a shift by -1.
    const __m128i round = _mm_set1_epi16((int16_t)(d >= 1 ? 1 << (d - 1) : 0)), shift = _mm_cvtsi32_si128(d);
    for (int y = 0; y < N; ++y) {
        uint8_t *row = block + y * stride;
        // The low 16 bits hold the whole product for weights from -128 to 128, since 255 x 128 =
        // 32640.
        __m128i v = _mm_mullo_epi16(Widen(LoadN<N>(row)), weight);
        // The offset is added after the shift, so it is in sample units. With x = 100, w = 48, d =
        // 5 and o = 3: 4800 + 16 = 4816, shifted to 150, plus 3 is 153. The unsigned pack then
        // clips to 0..255.
        v = _mm_adds_epi16(_mm_sra_epi16(_mm_adds_epi16(v, round), shift), offset);
        StoreN<N>(row, _mm_packus_epi16(v, v));
    }
}

// One input row of N residuals widened to 2N values H with the +2 rounding.
template <int N>
void UpsampleRow(const int16_t *row, __m128i h[2]) {
    // Only N values are read, so the 4-wide case does not touch memory beyond its row.
    const __m128i x = N == 8 ? Load128(row) : Load64(row);
    // Each lane gets its left neighbour. The first has none and takes its own value, so the edge
    // output is (4 x + 2) >> 2 = x; the last lane is treated the same way on the right.
    const __m128i left = _mm_insert_epi16(_mm_slli_si128(x, 2), row[0], 0);
    const __m128i right = _mm_insert_epi16(_mm_srli_si128(x, 2), row[N - 1], N - 1);
    // The rounding term sits in the part shared by both phases. For neighbours 4 and 8 the two
    // values between them are 12 + 8 + 2 = 22 and 24 + 4 + 2 = 30, which become 5 and 7 after a
    // shift by 2.
    const __m128i three = _mm_add_epi16(_mm_add_epi16(x, x), _mm_add_epi16(x, _mm_set1_epi16(2)));
    const __m128i even = _mm_add_epi16(three, left), odd = _mm_add_epi16(three, right);
    // Even and odd outputs alternate, so h[0] holds values 0..7 and h[1] values 8..15. For N = 4
    // only h[0] is meaningful.
    h[0] = _mm_unpacklo_epi16(even, odd);
    h[1] = _mm_unpackhi_epi16(even, odd);
}

// A row is 2N values: one vector for N = 4, two for N = 8.
template <int N>
void StoreUpsampledRow(int16_t *row, const __m128i v[2]) {
    Store128(row, v[0]);
    if constexpr (N == 8)
        Store128(row + 8, v[1]);
}

// Widens every input row first, then blends neighbouring rows vertically, giving 2N rows of 2N
// values. The 16-bit sums hold for residuals from -2048 to 2047, as the weights total 16 and 16 x
// 2047 + 8 = 32760.
template <int N>
void UpsampleResidual(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    __m128i h[N][2];
    for (int m = 0; m < N; ++m)
        UpsampleRow<N>(src + m * srcStride, h[m]);
    __m128i out[2];
    // The top output row has no row above to blend with, so only the horizontal scale of 4 is
    // removed. The bottom row is handled the same way after the loop.
    for (int k = 0; k < 2; ++k)
        out[k] = _mm_srai_epi16(h[0][k], 2);
    StoreUpsampledRow<N>(dst, out);
    // Each pair of input rows yields the two output rows between them, weighted 3:1 and then 1:3.
    // With the first and last rows written separately, that makes 2(N - 1) + 2 = 2N rows.
    for (int m = 0; m + 1 < N; ++m) {
        __m128i a[2], b[2];
        for (int k = 0; k < 2; ++k) {
            const __m128i sum = _mm_add_epi16(h[m][k], h[m + 1][k]);
            // No rounding constant is needed here: every h already contains +2, and weights
            // totalling 4 turn that into the 8 that a shift by 4 requires.
            a[k] = _mm_srai_epi16(_mm_add_epi16(sum, _mm_add_epi16(h[m][k], h[m][k])), 4);
            b[k] = _mm_srai_epi16(_mm_add_epi16(sum, _mm_add_epi16(h[m + 1][k], h[m + 1][k])), 4);
        }
        StoreUpsampledRow<N>(dst + (2 * m + 1) * dstStride, a);
        StoreUpsampledRow<N>(dst + (2 * m + 2) * dstStride, b);
    }
    for (int k = 0; k < 2; ++k)
        out[k] = _mm_srai_epi16(h[N - 1][k], 2);
    StoreUpsampledRow<N>(dst + (2 * N - 1) * dstStride, out);
}

// Lanes 0..7 of the pair (lo, hi) moved down by `lanes` 16-bit lanes.
template <int lanes>
inline __m128i Shifted(__m128i lo, __m128i hi) {
    if constexpr (lanes == 0)
        return lo;
    else
        return _mm_or_si128(_mm_srli_si128(lo, 2 * lanes), _mm_slli_si128(hi, 16 - 2 * lanes));
}

// Two 4-tap phases over eight intermediates, in 32 bits, rounded by 512 and
// shifted by 10, clipped and interleaved into 16 samples.
void IntraLumaRow(const __m128i i[2], uint8_t *out) {
    // Lane x of a..e holds intermediates x to x + 4, so eight positions consume twelve
    // intermediates: all of i[0] and the low four lanes of i[1].
    const __m128i a = i[0], b = Shifted<1>(i[0], i[1]), c = Shifted<2>(i[0], i[1]);
    const __m128i d = Shifted<3>(i[0], i[1]), e = Shifted<4>(i[0], i[1]);
    // The set intrinsic lists the highest lane first, so the pairs read in reverse. The even phase
    // is -a + 8b + 28c - 3d and the odd phase is -3b + 28c + 8d - e.
    const __m128i w1 = _mm_set_epi16(8, -1, 8, -1, 8, -1, 8, -1), w2 = _mm_set_epi16(-3, 28, -3, 28, -3, 28, -3, 28);
    const __m128i w3 = _mm_set_epi16(28, -3, 28, -3, 28, -3, 28, -3), w4 = _mm_set_epi16(-1, 8, -1, 8, -1, 8, -1, 8);
    // Each filter's weights total 32, so both passes scale by 1024, which the shift by 10 removes.
    // A flat area of 100 arrives as 3200, becomes 102400, and (102400 + 512) >> 10 is 100.
    const __m128i round = _mm_set1_epi32(512);
    auto phase = [&](__m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i ws0, __m128i ws1) {
        // Intermediates reach 36 x 255 = 9180, so their products with these weights need 32-bit
        // sums.
        const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x0, x1), ws0),
                                         _mm_madd_epi16(_mm_unpacklo_epi16(x2, x3), ws1));
        const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x0, x1), ws0),
                                         _mm_madd_epi16(_mm_unpackhi_epi16(x2, x3), ws1));
        return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, round), 10),
                               _mm_srai_epi32(_mm_add_epi32(hi, round), 10));
    };
    const __m128i even = phase(a, b, c, d, w1, w2), odd = phase(b, c, d, e, w3, w4);
    // The filter has negative weights and can overshoot on both sides. The unsigned pack clips to
    // 0..255.
    Store128(out, _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
}

// One chroma plane: window 6 x 6 at stride 8, output 8 x 8.
void IntraChroma(const uint8_t *window, uint8_t *out) {
    // Six columns per row, read as four bytes and two.
    __m128i r[6];
    for (int m = 0; m < 6; ++m) {
        const uint8_t *row = window + 8 * m;
        // Bytes 4 and 5 are joined low byte first into 16-bit lane 2, directly after the four
        // loaded bytes, so exactly six bytes of the row are read.
        r[m] = Widen(_mm_insert_epi16(Load32(row), row[4] | row[5] << 8, 2));
    }
    const __m128i eight = _mm_set1_epi16(8);
    // Base row k sits at window row k + 1. It gives two output rows, blended 1:3 with the row
    // above and 3:1 with the row below, so the window needs one extra row on each side.
    for (int k = 0; k < 4; ++k) {
        const __m128i three = _mm_add_epi16(_mm_add_epi16(r[k + 1], r[k + 1]), r[k + 1]);
        const __m128i rows[2] = {_mm_add_epi16(r[k], three), _mm_add_epi16(three, r[k + 2])};
        for (int j = 0; j < 2; ++j) {
            // The same 3:1 blend along the row, using copies moved by one and two lanes. The
            // weights of both passes total 16, hence + 8 and a shift by 4; the largest sum, 255 x
            // 16 + 8 = 4088, fits 16 bits.
            const __m128i i0 = rows[j], i1 = _mm_srli_si128(i0, 2), i2 = _mm_srli_si128(i0, 4);
            const __m128i t1 = _mm_add_epi16(_mm_add_epi16(i1, i1), i1);
            const __m128i even = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(i0, t1), eight), 4);
            const __m128i odd = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t1, i2), eight), 4);
            // Only the low four lanes of each phase are used, which makes the eight samples of one
            // output row.
            const __m128i both = _mm_unpacklo_epi16(even, odd);
            Store64(out + 8 * (2 * k + j), _mm_packus_epi16(both, both));
        }
    }
}

} // namespace

// Rows are transformed before columns, the same order as ZetH264AddResidual4x4Sse2.
void ZetH264InverseTransform4x4Sse(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    InverseTransform4x4(src, srcStride, dst, dstStride, true);
}

// Columns are transformed before rows. The result can differ from the rows-first version when a
// halving drops a low bit, so the two are not interchangeable.
void ZetH264InverseTransform4x4ColumnsFirstSse(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    InverseTransform4x4(src, srcStride, dst, dstStride, false);
}

// There are no right shifts in either pass, so nothing is rounded and the output is unnormalised:
// sixteen inputs of 1 give a DC of 16.
void ZetH264ForwardTransform4x4Sse(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    __m128i x[4];
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i)
        x[i] = Load64(src + i * srcStride);
    ForwardButterfly4(x); // columns
    Transpose4x4Epi16(x);
    ForwardButterfly4(x); // rows, held as columns
    // Turns the result back into raster rows, since the second butterfly worked on transposed
    // data.
    Transpose4x4Epi16(x);
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i)
        Store64(dst + i * dstStride, x[i]);
}

// Both planes share one denominator but have their own weight and offset, selected by plane after
// refIdx. refIdx is used unchecked as an index into the list 0 tables.
void ZetH264WeightChroma4x4Sse(const ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *cb, uint8_t *cr,
                               int32_t stride) {
    uint8_t *planes[2] = {cb, cr};
    for (int c = 0; c < 2; ++c)
        WeightBlock<4>(planes[c], stride, weights->chroma_weight_l0[refIdx][c], weights->chroma_offset_l0[refIdx][c],
                       weights->chroma_log2_weight_denom);
}

void ZetH264WeightLuma8x8Sse2(const ZetH264PredWeightTable *weights, int32_t refIdx, uint8_t *block, int32_t stride) {
    WeightBlock<8>(block, stride, weights->luma_weight_l0[refIdx], weights->luma_offset_l0[refIdx],
                   weights->luma_log2_weight_denom);
}

// Each map entry, in raster order of the 4x4 blocks, is nonzero when its block has a nonzero
// coefficient. The value is neither a count nor normalised to 1: a lone coefficient of 1 gives 2.
void ZetH264NonzeroBlockMap16x16Sse2(const int16_t *block, int32_t stride, uint8_t map[16]) {
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    __m128i bands[4];
    #pragma GCC unroll 8
    for (int r = 0; r < 4; ++r) {
        __m128i any = _mm_setzero_si128();
        #pragma GCC unroll 8
        for (int i = 0; i < 4; ++i) {
            const int16_t *row = block + (4 * r + i) * stride;
            // The saturating pack keeps nonzero values nonzero, where plain truncation would turn
            // 256 into 0. The 16 columns become 16 bytes, so each 32-bit group covers one block's
            // four columns.
            any = _mm_or_si128(any, _mm_packs_epi16(Load128(row), Load128(row + 8)));
        }
        // Byte 0 of each 32-bit group: the saturated sum of its four bytes, doubled.
        __m128i sum = _mm_adds_epu8(any, _mm_srli_epi32(any, 8));
        // Saturating sums matter here: two bytes of 0x80 would wrap to 0 in an ordinary byte
        // addition and hide the block.
        sum = _mm_adds_epu8(sum, _mm_srli_epi32(sum, 16));
        bands[r] = _mm_and_si128(_mm_adds_epu8(sum, sum), lowByte);
    }
    // Every 32-bit lane is at most 255 after the mask, so neither pack clips and the bands land in
    // map order.
    Store128(map, _mm_packus_epi16(_mm_packs_epi32(bands[0], bands[1]), _mm_packs_epi32(bands[2], bands[3])));
}

// Reads four vectors and writes sixteen: input n, doubled, fills out[4n] to out[4n + 3]. An input
// of (3, -5) is stored four times as (6, -10).
void ZetH264ScaleMotionVectors2xSse2(ZetH264MotionVector *out, const ZetH264MotionVector *in) {
    __m128i v = Load128(in);
    v = _mm_add_epi16(v, v);
    Store128(out, _mm_shuffle_epi32(v, 0x00));
    Store128(out + 4, _mm_shuffle_epi32(v, 0x55));
    Store128(out + 8, _mm_shuffle_epi32(v, 0xAA));
    Store128(out + 12, _mm_shuffle_epi32(v, 0xFF));
}

void ZetH264UpsampleResidual8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    UpsampleResidual<4>(src, srcStride, dst, dstStride);
}

void ZetH264UpsampleResidual16x16Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    UpsampleResidual<8>(src, srcStride, dst, dstStride);
}

void ZetH264UpsampleIntraMb2xSse2(ZetH264SliceCtx *slice, const uint8_t *lumaWindow, const uint8_t *cbWindow,
                                  const uint8_t *crWindow) {
    // Vertical pass: window rows m..m+4 per base row m. Only the 12 columns the
    // filter uses are read: the window may lie at the right end of its buffer.
    __m128i r[12][2];
    // The window has a stride of 16, and its 12 rows are what eight base rows need, as each uses
    // five consecutive ones.
    for (int m = 0; m < 12; ++m) {
        r[m][0] = Widen(Load64(lumaWindow + 16 * m));
        r[m][1] = Widen(Load32(lumaWindow + 16 * m + 8));
    }
    const __m128i c3 = _mm_set1_epi16(3), c8 = _mm_set1_epi16(8), c28 = _mm_set1_epi16(28);
    // Window row m + 2 is the base row. The even output row uses weights -1, 8, 28, -3 on rows m
    // to m + 3, the odd one mirrors them on rows m + 4 to m + 1, and both share the 28 term. Sums
    // stay within -1020..9180, so 16 bits suffice.
    for (int m = 0; m < 8; ++m) {
        __m128i even[2], odd[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i *w[5] = {&r[m][h], &r[m + 1][h], &r[m + 2][h], &r[m + 3][h], &r[m + 4][h]};
            const __m128i mid = _mm_mullo_epi16(*w[2], c28);
            even[h] = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(*w[1], c8), mid),
                                    _mm_add_epi16(*w[0], _mm_mullo_epi16(*w[3], c3)));
            odd[h] = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(*w[3], c8), mid),
                                   _mm_add_epi16(*w[4], _mm_mullo_epi16(*w[1], c3)));
        }
        // The vertical sums go on unrounded, so the horizontal pass does the only rounding.
        IntraLumaRow(even, slice->predLuma + 16 * (2 * m));
        IntraLumaRow(odd, slice->predLuma + 16 * (2 * m + 1));
    }
    IntraChroma(cbWindow, slice->predCb);
    IntraChroma(crWindow, slice->predCr);
}

// Even rows use the first table row and odd rows the second. Products keep their low 16 bits,
// without rounding or saturation, and qp must be within 0..51 as it indexes the table directly.
void ZetH264Dequantize4x4Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp) {
    const __m128i rows[2] = {Load64(kZetH264Dequant4x4[qp][0]), Load64(kZetH264Dequant4x4[qp][1])};
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i)
        Store64(dst + i * dstStride, _mm_mullo_epi16(Load64(src + i * srcStride), rows[i & 1]));
}

void ZetH264AddResidual4x4Sse2(const int16_t *levels, int32_t levelStride, int32_t qp, int32_t dc, uint8_t *samples,
                               int32_t stride) {
    // The dequantisation, transform and add of the separate kernels, in registers.
    const __m128i scale[2] = {Load64(kZetH264Dequant4x4[qp][0]), Load64(kZetH264Dequant4x4[qp][1])};
    __m128i r[4];
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        __m128i v = _mm_mullo_epi16(Load64(levels + i * levelStride), scale[i & 1]);
        // The caller's dc is added after scaling and only to the first coefficient, so it must
        // already be dequantised. The mask leaves the other lanes unchanged.
        if (i == 0)
            v = _mm_add_epi16(v, _mm_cvtsi32_si128(dc & 0xFFFF));
        r[i] = Widen32(v);
    }
    // Rows first, then columns, which leaves the vectors in raster order without a closing
    // transpose.
    Transpose4x4Epi32(r);
    InverseButterfly4(r);
    Transpose4x4Epi32(r);
    InverseButterfly4(r);
    const __m128i round = _mm_set1_epi32(32), zero = _mm_setzero_si128();
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_srai_epi32(_mm_add_epi32(r[i], round), 6);
        uint8_t *row = samples + i * stride;
        // The residual is small enough that adding a sample cannot wrap 16 bits, and the unsigned
        // pack clips the result. With all levels 0 and dc = 640 each sample grows by (640 + 32) >>
        // 6 = 10, so 250 becomes 255.
        const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi8(Load32(row), zero), _mm_packs_epi32(v, v));
        Store32(row, _mm_packus_epi16(sum, sum));
    }
}

void ZetH264Dequantize8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp) {
    const __m128i two = _mm_set1_epi32(2);
    for (int i = 0; i < 8; ++i) {
        const __m128i x = Load128(src + i * srcStride), t = Load128(kZetH264Dequant8x8[qp][i % 4]);
        // The low and high product halves are interleaved into full signed 32-bit products. Each
        // becomes (p + 2) >> 2, so 101 gives 25, and the final pack saturates to 16 bits. The
        // table's four rows serve rows 0..3 and again 4..7.
        const __m128i lo = _mm_mullo_epi16(x, t), hi = _mm_mulhi_epi16(x, t);
        const __m128i a = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), two), 2);
        const __m128i b = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), two), 2);
        Store128(dst + i * dstStride, _mm_packs_epi32(a, b));
    }
}

void ZetH264InverseTransform8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    __m128i d[8], f[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        d[i] = Load128(src + i * srcStride);
    // Rows: with the block transposed, vector j holds column j of every row.
    Transpose8x8Epi16(d);
    InverseButterfly8Stages(d, f);
    #pragma GCC unroll 8
    // The row pass finishes in wrapping 16-bit lanes without rounding; the + 32 and the shift by 6
    // belong to the column pass alone.
    for (int k = 0; k < 4; ++k) {
        const int a = kLastPairs[k][0], b = kLastPairs[k][1];
        d[k] = _mm_add_epi16(f[a], f[b]);
        d[7 - k] = _mm_sub_epi16(f[a], f[b]);
    }
    Transpose8x8Epi16(d);
    // Columns: vector i is row i; the last stage in 32 bits.
    InverseButterfly8Stages(d, f);
    // Each 32-bit constant is a pair of 16-bit weights, low lane first: (1, 1) adds b and (1, -1)
    // subtracts it.
    const __m128i sum = _mm_set1_epi32(0x00010001), difference = _mm_set1_epi32((int32_t)0xFFFF0001);
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
        const int a = kLastPairs[k][0], b = kLastPairs[k][1];
        Store128(dst + k * dstStride, LastStage(f[a], f[b], sum));
        Store128(dst + (7 - k) * dstStride, LastStage(f[a], f[b], difference));
    }
}

void ZetH264AveragePicturesSse2(const ZetYuv420Image *a, const ZetYuv420Image *b, ZetYuv420Image *out) {
    const ZetVideoPlane *planes[3][3] = {{&a->y, &b->y, &out->y}, {&a->u, &b->u, &out->u}, {&a->v, &b->v, &out->v}};
    for (const auto &p : planes) {
        const uint8_t *pa = ZetVideoPlaneGetData(p[0]);
        const uint8_t *pb = ZetVideoPlaneGetData(p[1]);
        uint8_t *po = ZetVideoPlaneGetData(p[2]);
        const uint32_t sa = ZetVideoPlaneGetPitch(p[0]), sb = ZetVideoPlaneGetPitch(p[1]),
                       so = ZetVideoPlaneGetPitch(p[2]);
        // The output plane sets the size for all three, so both inputs must be at least as wide
        // and high.
        const uint32_t width = ZetVideoPlaneGetWidth(p[2]), height = ZetVideoPlaneGetHeight(p[2]);
        for (uint32_t i = 0; i < height; ++i) {
            // Widening the row index before the multiplication keeps large offsets from wrapping
            // at 32 bits. Each plane uses its own pitch.
            const uint8_t *ra = pa + (size_t)i * sa, *rb = pb + (size_t)i * sb;
            uint8_t *ro = po + (size_t)i * so;
            uint32_t j = 0;
            // Only whole groups of 16 inside the width are read and written; the scalar loop
            // handles the rest, or the entire row when it is narrower than 16. Both round halves
            // up: 1 and 2 average to 2.
            for (; j + 16 <= width; j += 16)
                Store128(ro + j, _mm_avg_epu8(Load128(ra + j), Load128(rb + j)));
            for (; j < width; ++j)
                ro[j] = (uint8_t)((ra[j] + rb[j] + 1) >> 1);
        }
    }
}

// Strides count 16-bit coefficients, not bytes. Exactly 16 values per luma row and 8 per chroma
// row are cleared, so anything between rows is left alone.
void ZetH264ClearMbCoefficientsSse2(int16_t *luma, int16_t *cb, int16_t *cr, int32_t lumaStride, int32_t chromaStride) {
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 16; ++i) {
        Store128(luma + i * lumaStride, zero);
        Store128(luma + i * lumaStride + 8, zero);
    }
    for (int i = 0; i < 8; ++i) {
        Store128(cb + i * chromaStride, zero);
        Store128(cr + i * chromaStride, zero);
    }
}
