// SSE2 versions of the encoder's codec slots: the quantisers (driven by
// per-QP parameter tables), the forward 8x8 transform, the combined
// transform-and-quantise kernels, the chroma DC threshold and the half-sample
// planes. Results equal the portable routines within the ranges stated in
// ZetH264DspInternal.h; every buffer may be unaligned.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264EncPairSse2.h"

namespace {

// Does the encoder's residual and half-sample arithmetic on eight 16-bit lanes at a time. Tables
// built from qp at compile time feed Quantizer, whose Row turns eight coefficients into levels;
// its callers load rows, store levels and tally zeros per lane, and the tally becomes a result
// word or a coded flag. The combined kernels send coefficients through ForwardPair first and write
// the levels back over them. The half-sample routine keeps two rows of vertical filter sums in the
// caller's work buffer, taking the vertical plane from the current row and the centre plane from
// the one before.
enum class QuantFamily { Block4x4, Dc, Block8x8 };

// Each rounding array holds two runs of 52 entries: a sixth of the divisor for inter at qp, a
// third for intra at 52 + qp. The shift grows by one every six qp steps while qpMod6 picks the
// factor row, so qp 28 gives k = 4, factor row 4 and, for Block4x4, a shift of 19 with inter
// rounding 524288 / 6 = 87381.
constexpr ZetH264QuantParams MakeQuantParams(QuantFamily family) {
    ZetH264QuantParams p{};
    for (int32_t qp = 0; qp < 52; ++qp) {
        const int32_t k = qp / 6;
        p.qpMod6[qp] = qp % 6;
        switch (family) {
        case QuantFamily::Block4x4:
            p.shift[qp] = 15 + k;
            p.rounding[qp] = (1 << (15 + k)) / 6;
            p.rounding[52 + qp] = (1 << (15 + k)) / 3;
            break;
        case QuantFamily::Dc:
            p.shift[qp] = 16 + k;
            // The doubling comes after the division, and the order matters: at qp 0 the intra
            // entry is 2 * (32768 / 3) = 21844, whereas 65536 / 3 would give 21845 and could
            // change a level on the boundary.
            p.rounding[qp] = 2 * ((1 << (15 + k)) / 6);
            p.rounding[52 + qp] = 2 * ((1 << (15 + k)) / 3);
            break;
        case QuantFamily::Block8x8:
            p.shift[qp] = 16 + k;
            p.rounding[qp] = (1 << (16 + k)) / 6;
            p.rounding[52 + qp] = (1 << (16 + k)) / 3;
            break;
        }
    }
    return p;
}

// Loads four values and clears the upper four lanes, which ZetH264QuantizeChromaDc2x2Sse2 relies
// on for its padding.
__m128i LoadL(const int16_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
__m128i LoadU(const void *p) { return _mm_loadu_si128((const __m128i *)p); }
void StoreL(int16_t *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
void StoreH(int16_t *p, __m128i v) { _mm_storel_epi64((__m128i *)p, _mm_srli_si128(v, 8)); }
void StoreU(void *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }

// Rounding and shift for one qp, set up once per call and reused for every row.
struct Quantizer {
    __m128i rounding;
    __m128i shift;
    // Expects qp in 0..51 and intra as exactly 0 or 1, because intra selects the second run of 52
    // rounding entries. The shift sits in the low lane of a register since _mm_sra_epi32 takes its
    // count from there.
    Quantizer(const ZetH264QuantParams &params, int32_t qp, int32_t intra)
        : rounding(_mm_set1_epi32(params.rounding[qp + 52 * intra])), shift(_mm_cvtsi32_si128(params.shift[qp])) {}

    // Eight signed values with their 32-bit factors (each below 2^15, high
    // halves zero): level = sign x ((|x| x factor + rounding) >> shift).
    __m128i Row(__m128i x, __m128i factorsLow, __m128i factorsHigh) const {
        // With shift 15 and a factor of 8192, x = -11 has the product 90112. Inter rounding 5461
        // gives 95573 >> 15 = 2, so level -2; intra rounding 10922 gives 101034 >> 15 = 3, so
        // level -3.
        const __m128i zero = _mm_setzero_si128();
        // The mask is -1 in negative lanes and 0 elsewhere, so xor followed by subtract negates
        // just the negative lanes. The same pair of operations puts the sign back at the end;
        // working on magnitudes makes rounding symmetric around zero.
        const __m128i sign = _mm_cmplt_epi16(x, zero);
        const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
        // Interleaving with zero makes each 32-bit lane hold the pair (magnitude, 0), and the
        // factor's high half is zero too, so madd yields one full 32-bit product per lane. SSE2
        // has no direct low 32-bit multiply.
        __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(magnitude, zero), factorsLow);
        __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(magnitude, zero), factorsHigh);
        lo = _mm_sra_epi32(_mm_add_epi32(lo, rounding), shift);
        hi = _mm_sra_epi32(_mm_add_epi32(hi, rounding), shift);
        const __m128i level = _mm_packs_epi32(lo, hi);
        return _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
    }
};

// Per-lane counters of zero levels.
__m128i CountZeros(__m128i counter, __m128i levels) {
    // The comparison yields -1 for a zero level, so subtracting it adds one to that lane's
    // counter.
    return _mm_sub_epi16(counter, _mm_cmpeq_epi16(levels, _mm_setzero_si128()));
}

uint32_t SumLanes(__m128i counter) {
    // Multiplying by one and adding neighbours widens the eight counters to four 32-bit sums; the
    // two shifted adds then fold those into the lowest lane.
    __m128i s = _mm_madd_epi16(counter, _mm_set1_epi16(1));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    return (uint32_t)_mm_cvtsi128_si32(s);
}

// Result word from the lanes processed (pad lanes quantise to 0 and count as zeros).
uint32_t ResultWord(uint32_t lanes, __m128i zeroCounter, __m128i firstRow) {
    // The low bits hold the number of nonzero levels and bit 7 tells whether the very first level
    // is nonzero. The count is at most 64, so it cannot reach bit 7. With 16 lanes, 13 zeros and a
    // nonzero first level the word is 3 | 0x80 = 0x83.
    return (lanes - SumLanes(zeroCounter)) | ((int16_t)_mm_cvtsi128_si32(firstRow) != 0 ? 0x80u : 0u);
}

// The forward 4x4 core across four vectors (wrap-around, as 16-bit storage).
void Forward4(__m128i v[4]) {
    // Sums and differences of the outer and inner pairs are shared by the even and odd outputs;
    // the factors of 2 are done by adding a value to itself. For the inputs 1, 2, 3, 4 the outputs
    // are 10, -7, 0, -1.
    const __m128i s03 = _mm_add_epi16(v[0], v[3]), d03 = _mm_sub_epi16(v[0], v[3]);
    const __m128i s12 = _mm_add_epi16(v[1], v[2]), d12 = _mm_sub_epi16(v[1], v[2]);
    v[0] = _mm_add_epi16(s03, s12);
    v[1] = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
    v[2] = _mm_sub_epi16(s03, s12);
    v[3] = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// Two 4x4 blocks side by side: columns, then rows; back in row order.
void ForwardPair(__m128i r[4]) {
    Forward4(r);
    ZetH264EncTransposePair4x4(r);
    Forward4(r);
    ZetH264EncTransposePair4x4(r);
}

// Interleaves in three stages of 16, 32 and 64 bits. After the second stage b[0] holds columns 0
// and 1 of rows 0 to 3 and b[1] the same columns of rows 4 to 7, so the last stage joins each such
// pair into two full columns.
void Transpose8x8(__m128i r[8]) {
    __m128i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        a[i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        a[i + 4] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        b[i] = _mm_unpacklo_epi32(a[2 * i], a[2 * i + 1]);
        b[i + 2] = _mm_unpackhi_epi32(a[2 * i], a[2 * i + 1]);
        b[i + 4] = _mm_unpacklo_epi32(a[4 + 2 * i], a[4 + 2 * i + 1]);
        b[i + 6] = _mm_unpackhi_epi32(a[4 + 2 * i], a[4 + 2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i) {
        r[2 * i] = _mm_unpacklo_epi64(b[2 * i], b[2 * i + 1]);
        r[2 * i + 1] = _mm_unpackhi_epi64(b[2 * i], b[2 * i + 1]);
    }
}

__m128i Sra(__m128i v, int n) { return _mm_srai_epi16(v, n); }

// The 8-point forward butterflies across eight vectors (the portable formulas).
void Forward8(__m128i x[8]) {
    // The even outputs come from the sums a0 to a3 and the odd ones from the differences a4 to a7.
    // The right shifts drop fractions, so regrouping these terms may change the low bits of the
    // result.
    const __m128i a0 = _mm_add_epi16(x[0], x[7]), a1 = _mm_add_epi16(x[1], x[6]);
    const __m128i a2 = _mm_add_epi16(x[2], x[5]), a3 = _mm_add_epi16(x[3], x[4]);
    const __m128i b0 = _mm_add_epi16(a0, a3), b1 = _mm_add_epi16(a1, a2);
    const __m128i b2 = _mm_sub_epi16(a0, a3), b3 = _mm_sub_epi16(a1, a2);
    const __m128i a4 = _mm_sub_epi16(x[0], x[7]), a5 = _mm_sub_epi16(x[1], x[6]);
    const __m128i a6 = _mm_sub_epi16(x[2], x[5]), a7 = _mm_sub_epi16(x[3], x[4]);
    const __m128i b4 = _mm_add_epi16(_mm_add_epi16(a5, a6), _mm_add_epi16(Sra(a4, 1), a4));
    const __m128i b5 = _mm_sub_epi16(_mm_sub_epi16(a4, a7), _mm_add_epi16(Sra(a6, 1), a6));
    const __m128i b6 = _mm_sub_epi16(_mm_add_epi16(a4, a7), _mm_add_epi16(Sra(a5, 1), a5));
    const __m128i b7 = _mm_add_epi16(_mm_sub_epi16(a5, a6), _mm_add_epi16(Sra(a7, 1), a7));
    x[0] = _mm_add_epi16(b0, b1);
    x[1] = _mm_add_epi16(b4, Sra(b7, 2));
    x[2] = _mm_add_epi16(b2, Sra(b3, 1));
    x[3] = _mm_add_epi16(b5, Sra(b6, 2));
    x[4] = _mm_sub_epi16(b0, b1);
    x[5] = _mm_sub_epi16(b6, Sra(b5, 2));
    x[6] = _mm_sub_epi16(Sra(b2, 1), b3);
    x[7] = _mm_sub_epi16(Sra(b4, 2), b7);
}

uint8_t H264EncoderSse2Clip1(int32_t v) { return (uint8_t)std::clamp(v, 0, 255); }

// The weights add up to 32, which is why one pass is scaled back by >> 5 and two passes by >> 10.
int32_t Tap6(int32_t e, int32_t f, int32_t g, int32_t h, int32_t i, int32_t j) {
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

// Six 16-bit vectors through the 6-tap filter plus 16, as outer + 5 (4 centre
// - inner) by shifts: every partial value fits 16 bits.
__m128i Tap6Vector(const __m128i v[6]) {
    // With 8-bit samples x lies in -510..2040 and five in -2550..10200, so the returned sum stays
    // within -2534..10726. CentreVector's clamp limits depend on this range.
    const __m128i outer = _mm_add_epi16(v[0], v[5]), inner = _mm_add_epi16(v[1], v[4]);
    const __m128i centre = _mm_add_epi16(v[2], v[3]);
    const __m128i x = _mm_sub_epi16(_mm_slli_epi16(centre, 2), inner);
    const __m128i five = _mm_add_epi16(_mm_slli_epi16(x, 2), x);
    return _mm_add_epi16(_mm_add_epi16(outer, five), _mm_set1_epi16(16));
}

__m128i Widen8(const uint8_t *p) { return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128()); }

// Eight vertical sums T (+16) at columns x .. x + 7 of the row at `row`.
__m128i VerticalT(const uint8_t *row, int32_t stride) {
    __m128i v[6];
    for (int k = 0; k < 6; ++k)
        v[k] = Widen8(row + (ptrdiff_t)(k - 2) * stride);
    return Tap6Vector(v);
}

// The same for columns x .. x + 15 into out[0 .. 15].
void VerticalTPair(const uint8_t *row, int32_t stride, int16_t *out) {
    __m128i low[6], high[6];
    for (int k = 0; k < 6; ++k) {
        const __m128i bytes = _mm_loadu_si128((const __m128i *)(row + (ptrdiff_t)(k - 2) * stride));
        low[k] = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
        high[k] = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
    }
    _mm_storeu_si128((__m128i *)out, Tap6Vector(low));
    _mm_storeu_si128((__m128i *)(out + 8), Tap6Vector(high));
}

// Six separate eight-byte loads read p[-2] .. p[10], three bytes less on the right than
// HorizontalTWide. That makes it the choice where the row may end soon after.
__m128i HorizontalT(const uint8_t *p) {
    __m128i v[6];
    for (int k = 0; k < 6; ++k)
        v[k] = Widen8(p + k - 2);
    return Tap6Vector(v);
}

// The same from one 16-byte load: reads p[-2] .. p[13].
__m128i HorizontalTWide(const uint8_t *p) {
    const __m128i bytes = _mm_loadu_si128((const __m128i *)(p - 2)), zero = _mm_setzero_si128();
    const __m128i v[6] = {_mm_unpacklo_epi8(bytes, zero),
                          _mm_unpacklo_epi8(_mm_srli_si128(bytes, 1), zero),
                          _mm_unpacklo_epi8(_mm_srli_si128(bytes, 2), zero),
                          _mm_unpacklo_epi8(_mm_srli_si128(bytes, 3), zero),
                          _mm_unpacklo_epi8(_mm_srli_si128(bytes, 4), zero),
                          _mm_unpacklo_epi8(_mm_srli_si128(bytes, 5), zero)};
    return Tap6Vector(v);
}

// Centre samples from T values t0..t5 with the clamp that keeps the partial sums in 16 bits.
__m128i CentreVector(const int16_t *t) {
    const __m128i t0 = LoadU(t - 2), t1 = LoadU(t - 1), t2 = LoadU(t), t3 = LoadU(t + 1), t4 = LoadU(t + 2),
                  t5 = LoadU(t + 3);
    // Evaluates (a - 5b + 20c) >> 10 as nested shifts: ((a - b) >> 2) + c - b, then >> 2 and + c,
    // then >> 6. Flooring in stages gives the same result as one shift, because whole numbers are
    // added in between.
    const __m128i a = _mm_add_epi16(t0, t5), b = _mm_add_epi16(t1, t4);
    // With T in -2534..10726 these limits hold u to exactly -32768..32767. They do not alter the
    // output: at c = 21069 the sample is above 255 whatever a and b are, and at c = -4686 it is
    // below 0, so the final saturation gives the same byte.
    const __m128i c = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(t2, t3), _mm_set1_epi16(-4686)), _mm_set1_epi16(21069));
    const __m128i u = _mm_sub_epi16(_mm_add_epi16(_mm_srai_epi16(_mm_sub_epi16(a, b), 2), c), b);
    const __m128i v = _mm_add_epi16(_mm_srai_epi16(u, 2), c);
    // The 16 already in each T adds up to 16 * 32 = 512 after the second pass, which is the
    // rounding term for >> 10, so none is added here. A flat area of 100 has T = 3216 and c =
    // 6432, and 6432 >> 6 gives 100 again.
    return _mm_packus_epi16(_mm_srai_epi16(v, 6), _mm_setzero_si128());
}

void Store8(uint8_t *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }

} // namespace

// Being constexpr, the tables are in place before any code runs, so the kernels need no set-up
// call and can read them from several threads.
constexpr ZetH264QuantParams kZetH264QuantParams4x4 = MakeQuantParams(QuantFamily::Block4x4);
constexpr ZetH264QuantParams kZetH264QuantParamsDc = MakeQuantParams(QuantFamily::Dc);
constexpr ZetH264QuantParams kZetH264QuantParams8x8 = MakeQuantParams(QuantFamily::Block8x8);

void ZetH264Quantize4x4Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                            int32_t intra, uint32_t *result) {
    const Quantizer q(kZetH264QuantParams4x4, qp, intra);
    const int32_t *factors = kZetH264Quant4x4[kZetH264QuantParams4x4.qpMod6[qp]];
    __m128i zeros = _mm_setzero_si128(), first = zeros;
    // Handles two rows of four per pass. Both rows are read before either is written, so src and
    // dst may be the same block if the strides match.
    for (int pair = 0; pair < 2; ++pair) {
        const int16_t *s = src + (ptrdiff_t)2 * pair * srcStride;
        const __m128i x = _mm_unpacklo_epi64(LoadL(s), LoadL(s + srcStride));
        const __m128i levels = q.Row(x, LoadU(factors + 8 * pair), LoadU(factors + 8 * pair + 4));
        StoreL(dst + (ptrdiff_t)2 * pair * dstStride, levels);
        StoreH(dst + (ptrdiff_t)(2 * pair + 1) * dstStride, levels);
        zeros = CountZeros(zeros, levels);
        if (pair == 0)
            first = levels;
    }
    *result = ResultWord(16, zeros, first);
}

void ZetH264Quantize8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                            int32_t intra, uint32_t *result) {
    const Quantizer q(kZetH264QuantParams8x8, qp, intra);
    // These factors are stored as 16-bit values, unlike the 32-bit 4x4 ones, so each row is
    // widened with zeros to the layout Row expects.
    const int16_t *factors = kZetH264Quant8x8[kZetH264QuantParams8x8.qpMod6[qp]];
    __m128i zeros = _mm_setzero_si128(), first = zeros;
    for (int row = 0; row < 8; ++row) {
        const __m128i f = LoadU(factors + 8 * row);
        const __m128i levels = q.Row(LoadU(src + (ptrdiff_t)row * srcStride),
                                     _mm_unpacklo_epi16(f, _mm_setzero_si128()),
                                     _mm_unpackhi_epi16(f, _mm_setzero_si128()));
        StoreU(dst + (ptrdiff_t)row * dstStride, levels);
        zeros = CountZeros(zeros, levels);
        if (row == 0)
            first = levels;
    }
    *result = ResultWord(64, zeros, first);
}

void ZetH264QuantizeLumaDc4x4Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                                  uint32_t *result) {
    const Quantizer q(kZetH264QuantParamsDc, qp, 1); // luma DC always rounds as intra
    // Every position uses the factor of position 0, as the inputs are all DC values; the Dc
    // table's shift is one larger than the 4x4 one.
    const __m128i factor = _mm_set1_epi32(kZetH264Quant4x4[kZetH264QuantParamsDc.qpMod6[qp]][0]);
    __m128i zeros = _mm_setzero_si128(), first = zeros;
    for (int pair = 0; pair < 2; ++pair) {
        const int16_t *s = src + (ptrdiff_t)2 * pair * srcStride;
        const __m128i levels = q.Row(_mm_unpacklo_epi64(LoadL(s), LoadL(s + srcStride)), factor, factor);
        StoreL(dst + (ptrdiff_t)2 * pair * dstStride, levels);
        StoreH(dst + (ptrdiff_t)(2 * pair + 1) * dstStride, levels);
        zeros = CountZeros(zeros, levels);
        if (pair == 0)
            first = levels;
    }
    *result = ResultWord(16, zeros, first);
}

void ZetH264QuantizeChromaDc2x2Sse2(const int16_t src[4], int16_t dst[4], int32_t qp, int32_t intra,
                                    uint32_t *result) {
    const Quantizer q(kZetH264QuantParamsDc, qp, intra);
    const __m128i factor = _mm_set1_epi32(kZetH264Quant4x4[kZetH264QuantParamsDc.qpMod6[qp]][0]);
    // The four pad lanes are zero and the rounding is smaller than the divisor, so they quantise
    // to 0. Levels 3, 0, -1, 0 therefore give six zeros, and the result is (8 - 6) | 0x80 = 0x82.
    const __m128i levels = q.Row(LoadL(src), factor, factor);
    StoreL(dst, levels);
    *result = ResultWord(8, CountZeros(_mm_setzero_si128(), levels), levels); // four pad lanes count as zeros
}

void ZetH264ForwardTransform8x8Sse2(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = LoadU(src + (ptrdiff_t)i * srcStride);
    Transpose8x8(r); // rows first: each vector holds one column
    Forward8(r);
    // Turns the vectors back into rows, so the second pass combines them down the columns and its
    // output is already in row order. Because the butterflies truncate, swapping the two passes
    // could change low bits.
    Transpose8x8(r);
    Forward8(r);
    for (int i = 0; i < 8; ++i)
        StoreU(dst + (ptrdiff_t)i * dstStride, r[i]);
}

void ZetH264TransformQuantizeLuma4x4BlocksSse2(int16_t coefficients[256], int32_t qp, int32_t intra,
                                               uint8_t *codedBlocks) {
    const Quantizer q(kZetH264QuantParams4x4, qp, intra);
    const int32_t *factors = kZetH264Quant4x4[kZetH264QuantParams4x4.qpMod6[qp]];
    *codedBlocks = 0;
    // Each quadrant is 64 consecutive values forming an 8x8 area of stride 8, and each band of
    // four rows holds two 4x4 blocks side by side. Levels replace the coefficients in place.
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        __m128i zeros = _mm_setzero_si128();
        for (int band = 0; band < 2; ++band) {
            int16_t *rows = coefficients + 64 * quadrant + 32 * band;
            __m128i r[4];
            for (int i = 0; i < 4; ++i)
                r[i] = LoadU(rows + 8 * i);
            ForwardPair(r);
            for (int i = 0; i < 4; ++i) {
                const __m128i f = LoadU(factors + 4 * i); // the same row of factors for both blocks
                const __m128i levels = q.Row(r[i], f, f);
                StoreU(rows + 8 * i, levels);
                zeros = CountZeros(zeros, levels);
            }
        }
        // Two bands of four rows add eight to a lane whose levels are all zero. Any lane below 8
        // means a nonzero level, and the quadrant's bit is set.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(zeros, _mm_set1_epi16(8))) != 0xFFFF)
            *codedBlocks |= (uint8_t)(1u << quadrant);
    }
}

void ZetH264TransformQuantizeChromaSse2(int16_t coefficients[128], int32_t qp, int32_t intra, uint8_t *cbFlag,
                                        uint8_t *crFlag) {
    const Quantizer q(kZetH264QuantParams4x4, qp, intra);
    const int32_t *factors = kZetH264Quant4x4[kZetH264QuantParams4x4.qpMod6[qp]];
    // The first position of each of the two blocks counts as zero.
    const __m128i dcLanes = _mm_setr_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    uint8_t *flags[2] = {cbFlag, crFlag};
    *cbFlag = 0;
    *crFlag = 0;
    for (int plane = 0; plane < 2; ++plane) {
        __m128i zeros = _mm_setzero_si128();
        for (int pair = 0; pair < 2; ++pair) {
            // Here each 4x4 block is 16 consecutive values, so rows of two blocks are joined to
            // fill a vector and split again on storing.
            int16_t *a = coefficients + 64 * plane + 32 * pair, *b = a + 16; // blocks of stride 4
            __m128i r[4];
            for (int i = 0; i < 4; ++i)
                r[i] = _mm_unpacklo_epi64(LoadL(a + 4 * i), LoadL(b + 4 * i));
            ForwardPair(r);
            for (int i = 0; i < 4; ++i) {
                const __m128i f = LoadU(factors + 4 * i);
                const __m128i levels = q.Row(r[i], f, f);
                StoreL(a + 4 * i, levels);
                StoreH(b + 4 * i, levels);
                // The mask affects the count alone: the first level of each block is still
                // quantised and stored, but it cannot set the plane's flag by itself.
                zeros = CountZeros(zeros, i == 0 ? _mm_andnot_si128(dcLanes, levels) : levels);
            }
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(zeros, _mm_set1_epi16(8))) != 0xFFFF)
            *flags[plane] = 2;
    }
}

// Clears a plane's four DC levels when their magnitudes add up to at most 1. Levels 1, 0, 0, 0 are
// dropped, while 1, 0, -1, 0 add up to 2 and stay. The flag is written just when both planes are
// cleared; otherwise it keeps the caller's value.
void ZetH264ThresholdChromaDcSse2(int16_t levels[8], uint8_t *flag) {
    const __m128i v = LoadU(levels);
    const __m128i sign = _mm_srai_epi16(v, 15);
    // Magnitudes as bytes (saturated at 255; -32768 stays negative and becomes 0).
    const __m128i bytes = _mm_packus_epi16(_mm_sub_epi16(_mm_xor_si128(v, sign), sign), _mm_setzero_si128());
    // Spreading the bytes puts the first four magnitudes in the low 64-bit half and the next four
    // in the high half, so one SAD against zero yields both sums. Saturation at 255 does no harm,
    // as the test is for 1 or less.
    const __m128i sums = _mm_sad_epu8(_mm_unpacklo_epi32(bytes, _mm_setzero_si128()), _mm_setzero_si128());
    const bool cbZero = _mm_cvtsi128_si32(sums) <= 1, crZero = _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)) <= 1;
    if (cbZero)
        StoreL(levels, _mm_setzero_si128());
    if (crZero)
        StoreL(levels + 4, _mm_setzero_si128());
    if (cbZero && crZero)
        *flag = 0;
}

void ZetH264InterpolateHalfSamplePlanesSse2(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical,
                                            uint8_t *centre, int32_t stride, int32_t width, int32_t height,
                                            int16_t *work) {
    // Rounds up to whole steps of eight. Width 20 gives 3 steps of which 2 are full, so the tail
    // copy starts at column 14 and takes 9 bytes, up to column 22. The source must be readable
    // from column -2 to width + 2 and from row -2 to height + 2.
    const int32_t steps = (width + 7) / 8;
    // A last step of fewer than 8 columns reads its rows through a copy: the
    // source may end 3 columns past the last one filtered.
    const int32_t full = width / 8, tailStart = 8 * full - 2, tailBytes = width + 5 - 8 * full;
    // The work buffer needs 2 * rowLength values. For width 20 that is 2 * 40, with the rows'
    // column 0 at 8 and 48; the 16 spare entries leave room for the columns on both sides.
    const int32_t rowLength = 8 * steps + 16;
    int16_t *t[2] = {work + 8, work + rowLength + 8}; // column x at t[k][x], x = -2 .. 8 x steps + 2
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = src + (ptrdiff_t)y * stride;
        // Six rows of 16 bytes, the same window the vertical filter reads. Bytes past the copied
        // ones stay zero and influence just the outputs beyond width.
        alignas(16) uint8_t tail[6][16] = {};
        if (full < steps)
            for (int k = 0; k < 6; ++k)
                memcpy(tail[k], row + (ptrdiff_t)(k - 2) * stride + tailStart, (size_t)tailBytes);
        // Row k - 2 from here, at column x - (8 x full - 2) of the copy past the whole steps.
        const auto at = [&](int k, int32_t x) {
            return full == steps || x < 8 * full ? row[(ptrdiff_t)(k - 2) * stride + x] : tail[k][x - tailStart];
        };
        // The two work rows alternate by the parity of y, so the previous row's sums survive until
        // its centre samples have been written.
        int16_t *cur = t[y & 1];
        // The centre filter reaches two columns left and three right of each sample, so the sums
        // at -2, -1 and 8 * steps .. 8 * steps + 2 are filled in one by one around the vector
        // steps.
        for (int32_t x = -2; x < 0; ++x)
            cur[x] = (int16_t)(Tap6(at(0, x), at(1, x), at(2, x), at(3, x), at(4, x), at(5, x)) + 16);
        int32_t s = 0;
        // Takes two full steps per 16-byte load; an odd full step is left for the single version.
        // With full = 3 the pair covers columns 0 to 15 and the single one 16 to 23.
        for (; s + 1 < full; s += 2)
            VerticalTPair(row + 8 * s, stride, cur + 8 * s);
        if (s < full)
            StoreU(cur + 8 * s, VerticalT(row + 8 * s, stride));
        // The copy begins two columns early, so column 8 * full sits at index 2, and its rows are
        // 16 bytes apart. tail[2] is the current row.
        if (full < steps)
            StoreU(cur + 8 * full, VerticalT(tail[2] + 2, 16));
        for (int32_t x = 8 * steps; x < 8 * steps + 3; ++x)
            cur[x] = (int16_t)(Tap6(at(0, x), at(1, x), at(2, x), at(3, x), at(4, x), at(5, x)) + 16);
        uint8_t *h = horizontal + (ptrdiff_t)y * stride, *v = vertical + (ptrdiff_t)y * stride;
        // Row 0 writes exactly width samples. Its centre row is not due yet, as centre output runs
        // one row behind, but its sums stay in the work row for that.
        if (y == 0) {
            for (int32_t x = 0; x < width; ++x) {
                h[x] = H264EncoderSse2Clip1(
                    (Tap6(row[x - 2], row[x - 1], row[x], row[x + 1], row[x + 2], row[x + 3]) + 16) >> 5);
                v[x] = H264EncoderSse2Clip1(cur[x] >> 5);
            }
            continue;
        }
        // From here on whole steps are stored, so these rows of the planes receive 8 * steps
        // bytes: 24 for a width of 20. They must have room for that.
        for (int32_t s = 0; s < steps; ++s) {
            // The last whole step reads no further than the eight-byte loads did.
            const __m128i ht = _mm_srai_epi16(s + 1 < full    ? HorizontalTWide(row + 8 * s)
                                              : s + 1 == full ? HorizontalT(row + 8 * s)
                                                              : HorizontalT(tail[2] + 2),
                                              5);
            // The pack saturates to 0..255, which matches the scalar clip used in row 0.
            Store8(h + 8 * s, _mm_packus_epi16(ht, ht));
            const __m128i vt = _mm_srai_epi16(LoadU(cur + 8 * s), 5);
            Store8(v + 8 * s, _mm_packus_epi16(vt, vt));
        }
        // The previous row's centre samples, from its work row.
        uint8_t *c = centre + (ptrdiff_t)(y - 1) * stride;
        for (int32_t s = 0; s < steps; ++s)
            Store8(c + 8 * s, CentreVector(t[(y - 1) & 1] + 8 * s));
    }
    // With no rows there is no last work row to read, and the centre pointer would lie before the
    // plane.
    if (height <= 0)
        return;
    const int16_t *last = t[(height - 1) & 1];
    uint8_t *c = centre + (ptrdiff_t)(height - 1) * stride;
    // The loop above leaves the last centre row undone, since each is written while handling the
    // row after it. This one is scalar and stops at width; a height of 1 gets its single centre
    // row here.
    for (int32_t x = 0; x < width; ++x)
        c[x] =
            H264EncoderSse2Clip1(Tap6(last[x - 2], last[x - 1], last[x], last[x + 1], last[x + 2], last[x + 3]) >> 10);
}
