// Residual coding and reconstruction of one macroblock. The order of the
// routine-table calls is fixed here; the arithmetic is the tables' own (the
// pair adds do the decoder's per-block add two blocks at a time), so the
// reconstruction equals a decoder's bit for bit.
#include "h264/ZetH264EncResidual.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>

#include "h264/ZetH264EncPairSse2.h"
#endif

#include "h264/ZetH264Dsp.h"
#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264SyntaxInternal.h"
#include "video/ZetVideoKernelTable.h"

namespace {

using zet_h264_syntax::kZigZag4x4;
using zet_h264_syntax::kZigZag8x8;

// What a ±1 costs after 0..5 zeros; six zeros and more cost nothing.
constexpr uint32_t kRunCost[7] = {3, 2, 2, 1, 1, 1, 0};
// One level of magnitude 2 or more is worth this much, far above the limits it is compared with (4
// for a chroma plane, 4 for a luma quadrant, 5 for the macroblock), so a block that holds one is
// not eliminated.
constexpr uint32_t kCostOfLargeLevel = 255;

// Offset of 8x8 quadrant q, in raster order, inside a 16x16 area. With stride 16, quadrant 3
// starts at 8 * 16 + 8 = 136.
int32_t Quadrant(uint32_t q, int32_t stride) { return 8 * (int32_t)(q >> 1) * stride + 8 * (int32_t)(q & 1); }
// Offset of 4x4 block r, in raster order, inside an 8x8 area: with stride 8, block 2 starts at 32.
// The luma code below also uses it for the four blocks of a quadrant.
int32_t ChromaBlock(uint32_t r, int32_t stride) { return 4 * (int32_t)(r >> 1) * stride + 4 * (int32_t)(r & 1); }

// The planes lie one after the other, Cb's 64 values first. Within a plane the four blocks are
// consecutive runs of 16 values, not an 8x8 raster, so block r starts at 16 * r.
int16_t *ChromaLevels(ZetH264EncBandCtx *band, uint32_t plane) { return band->coeffChroma + 64 * plane; }

// Whether a chroma plane's four blocks hold a level outside their DC positions.
bool ChromaAcLevels(const int16_t *levels) {
    uint64_t any = 0;
#pragma GCC unroll 4
    for (uint32_t r = 0; r < 4; ++r) {
        // Four levels are tested per 64-bit word. The mask drops the low 16 bits of the first
        // word, which hold the level at position 0 on a little-endian machine; a big-endian target
        // would need a different mask.
        uint64_t rows[4];
        memcpy(rows, levels + 16 * r, sizeof rows);
        any |= (rows[0] & ~(uint64_t)0xFFFF) | rows[1] | rows[2] | rows[3];
    }
    return any != 0;
}

// An 8x8 residual whose 4x4 blocks are each one value (raster block order).
void FillBlockValues(int16_t *residual, const int16_t values[4]) {
    uint64_t rows[4];
#pragma GCC unroll 4
    // The multiplication copies one 16-bit value into four lanes. The cast to uint16_t comes first
    // so that a negative value is not sign-extended: -1 becomes 0xFFFF and fills the word with
    // ones, whereas a sign-extended -1 would leave 0xFFFE in the upper lanes.
    for (uint32_t r = 0; r < 4; ++r)
        rows[r] = (uint64_t)(uint16_t)values[r] * 0x0001000100010001ull;
#pragma GCC unroll 8
    // Rows 0 to 3 take the values of blocks 0 and 1, rows 4 to 7 those of blocks 2 and 3.
    for (uint32_t y = 0; y < 8; ++y) {
        memcpy(residual + 8 * y, &rows[2 * (y >> 2)], sizeof rows[0]);
        memcpy(residual + 8 * y + 4, &rows[2 * (y >> 2) + 1], sizeof rows[0]);
    }
}

} // namespace

// Writes source minus prediction quadrant by quadrant: 64 values for each 8x8 quadrant with a row
// step of 8, so the transforms find a quadrant's levels in one contiguous run. The prediction has
// a fixed stride of 16. The vector version below must give the same layout and values.
void ZetH264EncLumaResidualQuadrantsPortable(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int16_t *out) {
    for (uint32_t q = 0; q < 4; ++q)
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
                out[64 * q + 8 * (uint32_t)y + (uint32_t)x] =
                    (int16_t)(src[Quadrant(q, srcStride) + y * srcStride + x] - pred[Quadrant(q, 16) + 16 * y + x]);
}

void ZetH264EncLumaResidualQuadrants(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int16_t *out) {
#if defined(__SSE2__)
    // One row of the macroblock is a row of two quadrants.
    const __m128i zero = _mm_setzero_si128();
    for (int32_t half = 0; half < 2; ++half) {
        // Half 0 covers macroblock rows 0 to 7 (quadrants 0 and 1), half 1 rows 8 to 15 (quadrants
        // 2 and 3). The right quadrant of a half lies 64 values after the left one.
        const uint8_t *row = src + (ptrdiff_t)(8 * half) * srcStride;
        int16_t *left = out + 128 * half;
#pragma GCC unroll 8
        for (int32_t y = 0; y < 8; ++y, row += srcStride) {
            // Sixteen samples are read at once and widened with zeros to 16 bits before the
            // subtraction, so differences from -255 to 255 are exact. The loads are unaligned
            // because neither pointer is required to be aligned.
            const __m128i s = _mm_loadu_si128((const __m128i *)row);
            const __m128i p = _mm_loadu_si128((const __m128i *)(pred + 16 * (8 * half + y)));
            _mm_storeu_si128((__m128i *)(left + 8 * y),
                             _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero)));
            _mm_storeu_si128((__m128i *)(left + 64 + 8 * y),
                             _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero)));
        }
    }
#else
    ZetH264EncLumaResidualQuadrantsPortable(src, srcStride, pred, out);
#endif
}

#if defined(__SSE2__)
namespace {

// One pass of the H.264 inverse 4x4 transform over eight lanes, four for each of two blocks. It
// works across the registers, thus down the columns; the caller transposes to reach the rows. An
// input of 64 in d[0] and zeros elsewhere gives 64 in all four outputs.
inline void InverseButterflyPair4(__m128i d[4]) {
    const __m128i e0 = _mm_add_epi16(d[0], d[2]), e1 = _mm_sub_epi16(d[0], d[2]);
    const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(d[1], 1), d[3]), e3 = _mm_add_epi16(d[1], _mm_srai_epi16(d[3], 1));
    d[0] = _mm_add_epi16(e0, e3);
    d[1] = _mm_add_epi16(e1, e2);
    d[2] = _mm_sub_epi16(e1, e2);
    d[3] = _mm_sub_epi16(e0, e3);
}

// The rows of two blocks' levels (row i in r[i]) dequantised, the DCs added
// to row 0 after scaling, transformed rows first as the decoder's order has
// it, and added to 8x4 samples.
inline void AddResidualPair4x4Rows(__m128i r[4], int32_t qp, __m128i dcs, uint8_t *samples, int32_t stride) {
    // The table row is chosen by the full QP, so no shift by QP follows. Even and odd rows use
    // different factors, and the four factors are doubled up so that one multiplication serves
    // both blocks.
    const __m128i even = _mm_loadl_epi64((const __m128i *)kZetH264Dequant4x4[qp][0]);
    const __m128i odd = _mm_loadl_epi64((const __m128i *)kZetH264Dequant4x4[qp][1]);
    const __m128i scale[2] = {_mm_unpacklo_epi64(even, even), _mm_unpacklo_epi64(odd, odd)};
#pragma GCC unroll 4
    for (int32_t i = 0; i < 4; ++i)
        r[i] = _mm_mullo_epi16(r[i], scale[i & 1]);
    // The DCs arrive already dequantised. Adding them before the multiplication would scale them a
    // second time. Luma passes zeros here and keeps its DC among the levels.
    r[0] = _mm_add_epi16(r[0], dcs);
    // The first transposition turns rows into columns for the butterfly, the second turns them
    // back for the column pass and leaves r[i] holding row i again. The passes must not be
    // swapped: the halvings inside the butterfly drop a bit, so the other order can give different
    // samples.
    ZetH264EncTransposePair4x4(r);
    InverseButterflyPair4(r);
    ZetH264EncTransposePair4x4(r);
    InverseButterflyPair4(r);
    const __m128i round = _mm_set1_epi16(32), zero = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int32_t i = 0; i < 4; ++i) {
        uint8_t *row = samples + (ptrdiff_t)i * stride;
        // The rounding shift removes the transform's scale of 64, and the unsigned pack clips to 0
        // to 255: a sample of 250 with a residual of 10 becomes 255. Eight samples per row are
        // read and written, so nothing to the right of the pair is touched.
        const __m128i v = _mm_srai_epi16(_mm_add_epi16(r[i], round), 6);
        const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)row), zero), v);
        _mm_storel_epi64((__m128i *)row, _mm_packus_epi16(sum, sum));
    }
}

} // namespace
#endif

// The two blocks are horizontal neighbours inside a quadrant, so the second starts 4 levels and 4
// samples further on. The 0 is the separate DC term, which luma does not have: its DC is
// dequantised with the other levels. The samples must already hold the prediction.
void ZetH264EncAddResidualPair4x4Portable(const int16_t *levels, int32_t qp, uint8_t *samples, int32_t stride) {
    for (int32_t b = 0; b < 2; ++b)
        ZetH264AddResidual4x4(levels + 4 * b, ZET_H264_ENC_LUMA_STRIDE, qp, 0, samples + 4 * b, stride);
}

void ZetH264EncAddResidualPair4x4(const int16_t *levels, int32_t qp, uint8_t *samples, int32_t stride) {
#if defined(__SSE2__)
    __m128i r[4];
#pragma GCC unroll 4
    // The quadrant layout puts row i of both blocks side by side, so one load of eight levels
    // fetches the pair.
    for (int32_t i = 0; i < 4; ++i)
        r[i] = _mm_loadu_si128((const __m128i *)(levels + i * ZET_H264_ENC_LUMA_STRIDE));
    AddResidualPair4x4Rows(r, qp, _mm_setzero_si128(), samples, stride);
#else
    ZetH264EncAddResidualPair4x4Portable(levels, qp, samples, stride);
#endif
}

void ZetH264EncAddChromaResidualPair4x4Portable(const int16_t *levels, int32_t qp, const int16_t dc[2],
                                                uint8_t *samples, int32_t stride) {
    // The levels are const, so each block is copied before its position 0 is cleared. Whatever
    // stands there must not be dequantised on top of the DC from the 2x2 path, which is passed
    // separately.
    for (int32_t b = 0; b < 2; ++b) {
        int16_t block[16];
        memcpy(block, levels + 16 * b, sizeof block);
        block[0] = 0;
        ZetH264AddResidual4x4(block, ZET_H264_ENC_CHROMA_STRIDE, qp, dc[b], samples + 4 * b, stride);
    }
}

void ZetH264EncAddChromaResidualPair4x4(const int16_t *levels, int32_t qp, const int16_t dc[2], uint8_t *samples,
                                        int32_t stride) {
#if defined(__SSE2__)
    // Row i of both blocks in one vector; the DCs take the place of the levels at 0 and 4.
    __m128i r[4];
#pragma GCC unroll 4
    // Chroma blocks are stored one after the other, so row i of the second block is 16 levels
    // after that of the first, and two half loads are joined.
    for (int32_t i = 0; i < 4; ++i)
        r[i] = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)(levels + 4 * i)),
                                  _mm_loadl_epi64((const __m128i *)(levels + 16 + 4 * i)));
    // _mm_set_epi16 lists lanes from high to low, so the zeros fall on lanes 0 and 4, the DC
    // positions of the two blocks.
    r[0] = _mm_and_si128(r[0], _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0));
    const __m128i dcs = _mm_set_epi16(0, 0, 0, dc[1], 0, 0, 0, dc[0]);
    AddResidualPair4x4Rows(r, qp, dcs, samples, stride);
#else
    ZetH264EncAddChromaResidualPair4x4Portable(levels, qp, dc, samples, stride);
#endif
}

// Along with the residual, each block's sum goes to dc. That sum is the DC coefficient of the
// H.264 forward 4x4 transform, so the 2x2 DC path can start from it without waiting for the
// transform. It lies within 16 * 255 = 4080 either way.
void ZetH264EncChromaResidualBlocksPortable(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int16_t *out,
                                            int16_t *dc) {
    for (uint32_t r = 0; r < 4; ++r) {
        const uint8_t *s = src + ChromaBlock(r, srcStride), *p = pred + ChromaBlock(r, 8);
        int16_t *block = out + 16 * r;
        int32_t sum = 0;
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                block[4 * y + x] = (int16_t)(s[y * srcStride + x] - p[8 * y + x]);
                sum += block[4 * y + x];
            }
        dc[r] = (int16_t)sum;
    }
}

void ZetH264EncChromaResidualBlocks(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int16_t *out,
                                    int16_t *dc) {
#if defined(__SSE2__)
    // One row of the plane is a row of two blocks; a block's sum stays within
    // 16 bits (16 x 255) in each lane until the lanes are added.
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 2
    for (int32_t half = 0; half < 2; ++half) {
        __m128i sum = zero;
#pragma GCC unroll 4
        for (int32_t y = 0; y < 4; ++y) {
            const uint8_t *s = src + (ptrdiff_t)(4 * half + y) * srcStride, *p = pred + 8 * (4 * half + y);
            const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)s), zero),
                                            _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), zero));
            // The left block of the half is block 2 * half; the right one follows 16 values later.
            int16_t *left = out + 32 * half + 4 * y;
            _mm_storel_epi64((__m128i *)left, d);
            _mm_storel_epi64((__m128i *)(left + 16), _mm_unpackhi_epi64(d, d));
            sum = _mm_add_epi16(sum, d);
        }
        // Multiplying by ones adds neighbouring lanes into 32-bit sums. The shifted addition then
        // joins the two sums of each half, leaving the left block's total in lane 0 and the right
        // block's in lane 2.
        const __m128i pairs = _mm_madd_epi16(sum, _mm_set1_epi16(1));
        const __m128i quads = _mm_add_epi32(pairs, _mm_srli_epi64(pairs, 32)); // lanes 0 and 2
        dc[2 * half] = (int16_t)_mm_cvtsi128_si32(quads);
        dc[2 * half + 1] = (int16_t)_mm_cvtsi128_si32(_mm_unpackhi_epi64(quads, quads));
    }
#else
    ZetH264EncChromaResidualBlocksPortable(src, srcStride, pred, out, dc);
#endif
}

// Estimates how little a group of blocks is worth, so that isolated ±1 levels can be dropped.
// Blocks are laid out two across. Zeros before a level in zigzag order make it cheaper, and zeros
// after the last level count nothing: 1, 0, 0, -1 and then zeros costs 3 + 2 = 5. A larger level
// ends the count at once, without looking at the remaining blocks.
uint32_t ZetH264CoefficientCost(const int16_t *coefficients, uint32_t blocks, int32_t stride) {
    uint32_t cost = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        const int16_t *block = coefficients + 4 * (int32_t)(b & 1) + 4 * stride * (int32_t)(b >> 1);
        uint32_t run = 0;
        for (uint8_t xy : kZigZag4x4) {
            // A scan entry holds the row in its high four bits and the column in its low four.
            const int32_t level = block[(xy >> 4) * stride + (xy & 15)];
            if (level == 0) {
                ++run;
                continue;
            }
            if (std::abs(level) > 1)
                return kCostOfLargeLevel;
            cost += kRunCost[std::min(run, 6u)];
            run = 0;
        }
    }
    return cost;
}

// Splits the 8x8 area into four 4x4 kernel calls. Source, prediction, base and output each keep
// their own stride, so the offset of a block is worked out separately for each.
void ZetH264ResidualMinusBase8x8(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int32_t predStride,
                                 const int16_t *base, int32_t baseStride, int16_t *out, int32_t outStride) {
    for (uint32_t r = 0; r < 4; ++r)
        ZetVideoKernelTable.ResidualLessBase4x4(src + ChromaBlock(r, srcStride), srcStride,
                                                pred + ChromaBlock(r, predStride), predStride,
                                                base + ChromaBlock(r, baseStride), baseStride,
                                                out + ChromaBlock(r, outStride), outStride);
}

// First step of coding an inter macroblock: fills coeffLuma and coeffChroma with residual samples
// and coeffChromaDc with the block sums, Cb's four and then Cr's. The transforms later overwrite
// the coefficient arrays in place. With useRefResidual the reference residual is taken into
// account here and must be added back by the reconstruction, so both steps need the same flag.
void ZetH264ComputeInterResidual(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, ZetBool useRefResidual) {
    if (!useRefResidual)
        ZetH264EncLumaResidualQuadrants(planes->srcY, planes->srcStride, band->predLuma, band->coeffLuma);
    // Runs only with a reference residual; otherwise the call above has already written the four
    // quadrants.
    for (uint32_t q = 0; q < 4 && useRefResidual; ++q) {
        const uint8_t *src = planes->srcY + Quadrant(q, planes->srcStride);
        const uint8_t *pred = band->predLuma + Quadrant(q, 16);
        int16_t *out = band->coeffLuma + 64 * q;
        ZetH264ResidualMinusBase8x8(src, planes->srcStride, pred, 16, band->refResidualLuma + Quadrant(q, 16), 16, out,
                                    ZET_H264_ENC_LUMA_STRIDE);
    }
    const uint8_t *sources[2] = {planes->srcCb, planes->srcCr};
    const uint8_t *predictions[2] = {band->predCb, band->predCr};
    const int16_t *bases[2] = {band->refResidualCb, band->refResidualCr};
    for (uint32_t p = 0; p < 2; ++p) {
        if (!useRefResidual) {
            ZetH264EncChromaResidualBlocks(sources[p], planes->srcChromaStride, predictions[p], ChromaLevels(band, p),
                                           band->coeffChromaDc + 4 * p);
            continue;
        }
        for (uint32_t r = 0; r < 4; ++r) {
            const uint8_t *src = sources[p] + ChromaBlock(r, planes->srcChromaStride);
            const uint8_t *pred = predictions[p] + ChromaBlock(r, 8);
            int16_t *out = ChromaLevels(band, p) + 16 * r;
            ZetVideoKernelTable.ResidualLessBase4x4(src, planes->srcChromaStride, pred, 8, bases[p] + ChromaBlock(r, 8),
                                                    8, out, ZET_H264_ENC_CHROMA_STRIDE);
            // The sums are taken from the output, after the base has been applied, because the DC
            // path must code the same residual as the AC path.
            int32_t sum = 0;
            for (uint32_t i = 0; i < 16; ++i)
                sum += out[i];
            band->coeffChromaDc[4 * p + r] = (int16_t)sum;
        }
    }
}

// Needs coeffChromaDc filled from the residual beforehand, since the transform overwrites the
// samples the sums came from. Afterwards coeffChromaDc holds quantised DC levels, coeffChroma
// holds AC levels with zeros at the DC positions, and cbpChroma is set.
void ZetH264QuantizeChroma(ZetH264EncBandCtx *band, int32_t qp, int32_t chromaQp, ZetBool intraRounding,
                           ZetBool eliminate) {
    uint8_t acFlags[2] = {0, 0};
    ZetH264DspTable.TransformQuantizeChroma(band->coeffChroma, chromaQp, intraRounding, &acFlags[0], &acFlags[1]);
    for (uint32_t p = 0; p < 2; ++p) {
        int16_t *dc = band->coeffChromaDc + 4 * p;
        // 2x2 Hadamard transform of the block sums. Four equal sums of 10 give 40, 0, 0, 0.
        // Without a reference residual the largest result is 4 * 4080 = 16320, which fits 16 bits.
        const int32_t a = dc[0], b = dc[1], c = dc[2], d = dc[3];
#if defined(__SSE2__)
        // One store: the kernel loads the four at once, which would wait on four narrow stores.
        alignas(8) int16_t f[4];
        _mm_storel_epi64(reinterpret_cast<__m128i *>(f),
                         _mm_setr_epi16((int16_t)(a + b + c + d), (int16_t)(a - b + c - d), (int16_t)(a + b - c - d),
                                        (int16_t)(a - b - c + d), 0, 0, 0, 0));
#else
        const int16_t f[4] = {(int16_t)(a + b + c + d), (int16_t)(a - b + c - d), (int16_t)(a + b - c - d),
                              (int16_t)(a - b - c + d)};
#endif
        uint32_t result = 0;
        ZetH264DspTable.QuantizeChromaDc2x2(f, dc, chromaQp, intraRounding, &result);
        // The AC kernel quantised each block's DC as well: the 2x2 path owns it.
        int16_t *levels = ChromaLevels(band, p);
#pragma GCC unroll 4
        for (uint32_t r = 0; r < 4; ++r)
            levels[16 * r] = 0;
    }
    // Comes after the DC positions are cleared, because the cost scan starts at position 0 and
    // would otherwise count a DC level as an AC one.
    ZetH264EncChromaCbp(band, qp, acFlags, eliminate);
}

// Derives the chroma part of the coded block pattern: 2 when AC levels remain, 1 for DC levels
// alone, 0 for neither. An AC flag of 2 marks a plane that has AC levels. One surviving plane is
// enough for the value 2.
void ZetH264EncChromaCbp(ZetH264EncBandCtx *band, int32_t qp, const uint8_t acFlags[2], ZetBool eliminate) {
    bool ac = false;
    for (uint32_t p = 0; p < 2; ++p) {
        if (acFlags[p] != 2)
            continue;
        int16_t *levels = ChromaLevels(band, p);
        uint32_t cost = 0;
        // With position 0 cleared, a ±1 at the first AC position follows one zero and costs 2. One
        // such level in a plane is dropped; two in different blocks reach 4 and stay.
        for (uint32_t r = 0; r < 4 && eliminate; ++r)
            cost += ZetH264CoefficientCost(levels + 16 * r, 1, ZET_H264_ENC_CHROMA_STRIDE);
        if (eliminate && cost < 4)
            memset(levels, 0, 64 * sizeof(int16_t));
        else
            ac = true;
    }
    // The eight DC levels of both planes are tested as two words. They live apart from the AC
    // levels, so clearing a plane above leaves its DCs to be coded.
    uint64_t dcs[2];
    memcpy(dcs, band->coeffChromaDc, sizeof dcs);
    const bool dc = (dcs[0] | dcs[1]) != 0;
    band->cbpChroma = ac ? 2 : dc ? 1 : 0;
    // At low QP a macroblock with chroma DC alone gets a further test, which may lower cbpChroma.
    // The reconstruction relies on the DC levels being zero whenever the pattern ends at 0.
    if (qp <= 17 && band->cbpChroma == 1)
        ZetH264DspTable.ThresholdChromaDc(band->coeffChromaDc, &band->cbpChroma);
}

// Drops luma levels too sparse to be worth coding, first by quadrant and then for the whole
// macroblock, and keeps cbpLuma in step with the cleared levels.
void ZetH264EliminateLuma(ZetH264EncBandCtx *band) {
    uint32_t total = 0;
    for (uint32_t q = 0; q < 4; ++q) {
        if ((band->cbpLuma >> q & 1) == 0)
            continue;
        int16_t *block = band->coeffLuma + 64 * q;
        const uint32_t cost = ZetH264CoefficientCost(block, 4, ZET_H264_ENC_LUMA_STRIDE);
        // Quadrants cleared below still count towards the total. Costs of 5 and 2 give 7: the
        // second quadrant goes and the first stays. A lone quadrant of cost 5 passes its own test
        // but is cleared by the total.
        total += cost;
        if (cost <= 4) {
            memset(block, 0, 64 * sizeof(int16_t));
            band->cbpLuma &= (uint8_t)~(1u << q);
        }
    }
    if (total <= 5) {
        memset(band->coeffLuma, 0, sizeof band->coeffLuma);
        band->cbpLuma = 0;
    }
}

// Second step: turns the residual into levels in place and sets both coded block patterns. Bit q
// of cbpLuma stands for quadrant q with either transform size, and later steps skip a quadrant
// whose bit is clear.
void ZetH264TransformQuantize(ZetH264EncBandCtx *band, int32_t qp, int32_t chromaQp, ZetBool intraRounding,
                              ZetBool transform8x8, ZetBool modeSwitchC) {
    uint8_t cbp = 0;
    if (transform8x8) {
        for (uint32_t q = 0; q < 4; ++q) {
            int16_t *block = band->coeffLuma + 64 * q;
            uint32_t result = 0;
            ZetH264DspTable.ForwardTransform8x8(block, ZET_H264_ENC_LUMA_STRIDE, block, ZET_H264_ENC_LUMA_STRIDE);
            // The count needs seven bits because a full block gives 64 = 0x40; masked with 0x1F it
            // would read as 0 and the quadrant would be lost.
            ZetH264DspTable.Quantize8x8(block, ZET_H264_ENC_LUMA_STRIDE, block, ZET_H264_ENC_LUMA_STRIDE, qp,
                                        intraRounding, &result);
            // 64 levels do not fit the count's five bits.
            if ((result & 0x7F) != 0)
                cbp |= (uint8_t)(1u << q);
        }
    } else {
        ZetH264DspTable.TransformQuantizeLuma4x4Blocks(band->coeffLuma, qp, intraRounding, &cbp);
    }
    band->cbpLuma = cbp;
    // Elimination is limited to inter rounding. The same decision goes to luma and chroma, and it
    // must come after cbpLuma is stored because the luma step reads and edits that field.
    const ZetBool eliminate = modeSwitchC && !intraRounding ? ZET_TRUE : ZET_FALSE;
    if (eliminate)
        ZetH264EliminateLuma(band);
    ZetH264QuantizeChroma(band, qp, chromaQp, intraRounding, eliminate);
}

// Rebuilds both chroma planes by the cheapest path that gives the same samples. Planes that go
// through the loop end with their dequantised DCs at the blocks' position 0 in coeffChroma,
// whichever path they take, so those values are no longer quantised levels afterwards.
void ZetH264ReconstructChroma(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t chromaQp,
                              ZetBool useRefResidual) {
    uint8_t *reconstructions[2] = {planes->recCb, planes->recCr};
    const uint8_t *predictions[2] = {band->predCb, band->predCr};
    if (band->cbpChroma == 0 && !useRefResidual && band->residualOutCb == nullptr) {
        // No level in either plane (the DC threshold clears the DCs it drops): the prediction stays.
        for (uint32_t p = 0; p < 2; ++p)
            ZetVideoKernelTable.Copy8x8(predictions[p], 8, reconstructions[p], planes->recChromaStride);
        return;
    }
    const int16_t *bases[2] = {band->refResidualCb, band->refResidualCr};
    for (uint32_t p = 0; p < 2; ++p) {
        int16_t scaled[4], dc[4];
        ZetH264DequantizeChromaDc2x2(band->coeffChromaDc + 4 * p, scaled, chromaQp);
        ZetH264InverseHadamard2x2(scaled, dc);
        int16_t residual[64];
        int16_t *levels = ChromaLevels(band, p);
        int16_t *kept = p == 0 ? band->residualOutCb : band->residualOutCr;
        // Blocks with a DC alone come out of the transform as the rounded DC
        // (below 32736, as the per-block path has it): a plane of them is
        // filled whole, or copied from the prediction when every value is 0.
        bool flat = !ChromaAcLevels(levels);
        int16_t values[4];
#pragma GCC unroll 4
        for (uint32_t r = 0; r < 4; ++r) {
            // With a DC alone both transform passes just spread it, so a block is (dc + 32) >> 6
            // throughout: 100 gives 2, and -32 to 31 give 0. At 32736 the addition of 32 reaches
            // 32768 and no longer fits 16 bits, so such a plane goes through the real transform.
            flat = flat && dc[r] < 32736;
            values[r] = (int16_t)((dc[r] + 32) >> 6);
        }
        if (flat && !useRefResidual && kept == nullptr && (values[0] | values[1] | values[2] | values[3]) == 0) {
            for (uint32_t r = 0; r < 4; ++r)
                levels[16 * r] = dc[r];
            ZetVideoKernelTable.Copy8x8(predictions[p], 8, reconstructions[p], planes->recChromaStride);
            continue;
        }
        if (!flat && !useRefResidual && kept == nullptr) {
            // The prediction, and each block whose residual is not zero
            // dequantised, transformed and added in place, its DC from the
            // Hadamard path in place of the level's.
            // A pair of blocks whose residual is zero adds nothing and is passed over.
            ZetVideoKernelTable.Copy8x8(predictions[p], 8, reconstructions[p], planes->recChromaStride);
            // Pair 0 is the upper two blocks, pair 1 the lower two. The DCs are judged by their
            // rounded values, so a DC of 20 without AC levels does not cause a transform.
            for (uint32_t pair = 0; pair < 2; ++pair) {
                int16_t *blocks = levels + 32 * pair;
                uint64_t rows[8];
                memcpy(rows, blocks, sizeof rows);
                if (((rows[0] & ~(uint64_t)0xFFFF) | rows[1] | rows[2] | rows[3] | (rows[4] & ~(uint64_t)0xFFFF) |
                     rows[5] | rows[6] | rows[7]) != 0 ||
                    (values[2 * pair] | values[2 * pair + 1]) != 0)
                    ZetH264EncAddChromaResidualPair4x4(blocks, chromaQp, dc + 2 * pair,
                                                       reconstructions[p] + 4 * (int32_t)pair * planes->recChromaStride,
                                                       planes->recChromaStride);
                blocks[0] = dc[2 * pair];
                blocks[16] = dc[2 * pair + 1];
            }
            continue;
        }
        // From here the residual is built in a buffer, because a reference residual has to be
        // added or the result kept, or because the plane is flat with a value other than 0.
        if (flat)
            FillBlockValues(residual, values);
        for (uint32_t r = 0; r < 4; ++r) {
            if (!flat)
                ZetH264DequantizeSetDcAndTransform4x4(levels + 16 * r, ZET_H264_ENC_CHROMA_STRIDE,
                                                      residual + ChromaBlock(r, 8), 8, chromaQp, dc[r],
                                                      band->inverseTransform4x4);
            levels[16 * r] = dc[r];
        }
        if (useRefResidual)
            ZetVideoKernelTable.AddCoefs8x8(residual, 8, bases[p], 8, residual, 8);
        // What is kept is the complete residual, the reference part included, before the
        // prediction is added and the samples are clipped.
        if (kept != nullptr)
            for (int32_t y = 0; y < 8; ++y)
                memcpy(kept + y * band->residualOutChromaStride, residual + 8 * y, 8 * sizeof(int16_t));
        ZetVideoKernelTable.Reconstruct8x8(predictions[p], 8, residual, 8, reconstructions[p], planes->recChromaStride);
    }
}

// Last step: writes the reconstructed macroblock from prediction and levels. Shortcuts apply when
// no reference residual is added and no residual has to be kept. Each path ends with the chroma
// reconstruction, which makes its own choice of path.
void ZetH264ReconstructInter(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t qp,
                             int32_t chromaQp, ZetBool transform8x8, ZetBool useRefResidual) {
    if (band->cbpLuma == 0 && !useRefResidual && band->residualOutY == nullptr) {
        // No levels and nothing added: the reconstruction is the prediction.
        ZetVideoKernelTable.Copy16x16(band->predLuma, 16, planes->recY, planes->recStride);
        ZetH264ReconstructChroma(planes, band, chromaQp, useRefResidual);
        return;
    }
    if (!transform8x8 && !useRefResidual && band->residualOutY == nullptr) {
        // The prediction, then each block with levels dequantised, transformed
        // and added in place: the sums a 16x16 residual would give, without
        // it being written and read back.
        ZetVideoKernelTable.Copy16x16(band->predLuma, 16, planes->recY, planes->recStride);
        for (uint32_t q = 0; q < 4; ++q) {
            if ((band->cbpLuma >> q & 1) == 0)
                continue;
            // A pair is the upper or lower two 4x4 blocks of the quadrant: 4 rows of 8 levels,
            // hence the step of 32 and the eight words tested.
            for (uint32_t pair = 0; pair < 2; ++pair) {
                // A pair without levels adds zero: it is passed over.
                const int16_t *levels = band->coeffLuma + 64 * q + 32 * pair;
                uint64_t rows[8];
                memcpy(rows, levels, sizeof rows);
                if ((rows[0] | rows[1] | rows[2] | rows[3] | rows[4] | rows[5] | rows[6] | rows[7]) != 0)
                    ZetH264EncAddResidualPair4x4(levels, qp,
                                                 planes->recY + Quadrant(q, planes->recStride) +
                                                     4 * (int32_t)pair * planes->recStride,
                                                 planes->recStride);
            }
        }
        ZetH264ReconstructChroma(planes, band, chromaQp, useRefResidual);
        return;
    }
    // The zeros matter: quadrants and blocks without levels are skipped below and must contribute
    // nothing when the reference residual is added or the buffer is kept.
    int16_t residual[256] = {};
    for (uint32_t q = 0; q < 4; ++q) {
        if ((band->cbpLuma >> q & 1) == 0)
            continue;
        const int16_t *block = band->coeffLuma + 64 * q;
        int16_t *out = residual + Quadrant(q, 16);
        if (transform8x8) {
            int16_t scaled[64];
            ZetH264DspTable.Dequantize8x8(block, ZET_H264_ENC_LUMA_STRIDE, scaled, 8, qp);
            ZetH264DspTable.InverseTransform8x8(scaled, 8, out, 16);
            continue;
        }
        for (uint32_t sub = 0; sub < 4; ++sub) {
            const int16_t *levels = block + ZetH264EncLumaBlockOffset(sub);
            // A block without levels keeps its zero residual.
            uint64_t rows[4];
            for (int32_t y = 0; y < 4; ++y)
                memcpy(&rows[y], levels + y * ZET_H264_ENC_LUMA_STRIDE, sizeof rows[y]);
            if ((rows[0] | rows[1] | rows[2] | rows[3]) == 0)
                continue;
            int16_t scaled[16];
            ZetH264DspTable.Dequantize4x4(levels, ZET_H264_ENC_LUMA_STRIDE, scaled, 4, qp);
            band->inverseTransform4x4(scaled, 4, out + ChromaBlock(sub, 16), 16);
        }
    }
    // The reference residual is added before the copy to residualOutY, so the kept residual is the
    // sum of both, not this macroblock's own part alone.
    if (useRefResidual)
        ZetVideoKernelTable.AddCoefs16x16(residual, 16, band->refResidualLuma, 16, residual, 16);
    if (band->residualOutY != nullptr)
        for (int32_t y = 0; y < 16; ++y)
            memcpy(band->residualOutY + y * band->residualOutStride, residual + 16 * y, 16 * sizeof(int16_t));
    ZetVideoKernelTable.Reconstruct16x16(band->predLuma, 16, residual, 16, planes->recY, planes->recStride);
    ZetH264ReconstructChroma(planes, band, chromaQp, useRefResidual);
}

// Runs the three steps in their required order: residual, levels, reconstruction. Without
// reconstruct the levels and patterns are still left in band, but the reconstructed planes are not
// written.
void ZetH264CodeInterResidual(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t qp,
                              int32_t chromaQp, ZetBool intraRounding, uint8_t *transform8x8, ZetBool modeSwitchC,
                              ZetBool reconstruct, ZetBool useRefResidual) {
    ZetH264ComputeInterResidual(planes, band, useRefResidual);
    ZetH264TransformQuantize(band, qp, chromaQp, intraRounding, *transform8x8, modeSwitchC);
    // H.264 sends the transform size flag of an inter macroblock only when luma levels are coded,
    // and a decoder takes it as 0 otherwise. Clearing it here keeps the encoder's state equal to
    // the decoder's.
    if (band->cbpLuma == 0)
        *transform8x8 = 0;
    if (reconstruct)
        ZetH264ReconstructInter(planes, band, qp, chromaQp, *transform8x8, useRefResidual);
}

// Cost of one transform size as distortion plus lambda times estimated bits, for comparing 4x4
// with 8x8. The band must still hold the levels of the size being judged, and rec the
// reconstruction made from them. The block size used for the SADs does not change their sum.
double ZetH264TransformSizeCost(const ZetH264EncBandCtx *band, ZetBool transform8x8, int32_t qp, const uint8_t *src,
                                int32_t srcStride, const uint8_t *rec, int32_t recStride) {
    uint32_t distortion = 0;
    if (transform8x8) {
        for (uint32_t q = 0; q < 4; ++q)
            distortion += ZetVideoKernelTable.Sad8x8(src + Quadrant(q, srcStride), srcStride,
                                                     rec + Quadrant(q, recStride), recStride);
    } else {
        for (uint32_t k = 0; k < 16; ++k) {
            const int32_t x = 4 * (int32_t)(k & 3), y = 4 * (int32_t)(k >> 2);
            distortion += ZetVideoKernelTable.Sad4x4(src + y * srcStride + x, srcStride, rec + y * recStride + x,
                                                     recStride);
        }
    }
    double bits = 0;
    // Without luma levels the bits stay 0 and the cost is the distortion alone.
    if (band->cbpLuma != 0) {
        uint32_t levels = 0, nonzero = 0, trailingZeros = 0;
        for (uint32_t q = 0; q < 4; ++q) {
            const int16_t *block = band->coeffLuma + 64 * q;
            ZetBool trailing = ZET_TRUE;
            // Both transform sizes are scanned as one 8x8 zigzag, from the highest frequency down.
            // Zeros met before the first level of a quadrant are trailing ones; an empty quadrant
            // adds 64 of them.
            for (uint32_t pos = 64; pos-- > 0;) {
                const uint8_t xy = kZigZag8x8[pos];
                const int32_t level = block[(xy >> 4) * ZET_H264_ENC_LUMA_STRIDE + (xy & 15)];
                if (level == 0) {
                    trailingZeros += trailing;
                    continue;
                }
                trailing = ZET_FALSE;
                ++nonzero;
                levels += (uint32_t)std::abs(level);
            }
        }
        // Zeros that precede a level cost an eighth of a bit, trailing zeros nothing. A single
        // level of 2 at scan position 3 leaves 252 trailing zeros and 3 inner ones: 2.456 + 3.802
        // + 0.375 = 6.633 bits.
        bits = 1.228 * levels + 3.802 * nonzero + 0.125 * (256.0 - trailingZeros - nonzero);
    }
    return distortion + bits * kZetH264EncLambda[qp];
}
