// Portable transform, quantisation and dequantisation kernels of the codec and
// the small routines beside them. Every block kernel may run in place (source
// and destination the same block): results go through a local block first.
#include <cstdlib>
#include <cstring>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264MbData.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoPlane.h"
#include "video/ZetYuv420Image.h"

namespace {

// normAdjust4x4 (V0, V1, V2) and normAdjust8x8 (V0..V5) by QP % 6.
constexpr int32_t kNorm4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                    {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// The columns follow the class numbers that Class8x8 returns, so this table is indexed directly;
// kNorm4x4 uses another column order and needs a remap.
constexpr int32_t kNorm8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                    {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
// Forward factors: (even/even, mixed, odd/odd) and the six 8x8 classes.
constexpr int32_t kQuant4x4Classes[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                                            {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893}};
constexpr int32_t kQuant8x8Classes[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

// Class 0 is both indices even, 1 is mixed, 2 is both odd. kQuant4x4Classes has its columns in
// this order, kNorm4x4 does not.
constexpr int Class4x4(int i, int j) { return (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 2 : 1; }
// Indices into the six 8x8 classes (V0..V5) for a position.
constexpr int Class8x8(int i, int j) {
    if (i % 4 == 0 && j % 4 == 0)
        return 0;
    if (i % 2 == 1 && j % 2 == 1)
        return 1;
    if (i % 4 == 2 && j % 4 == 2)
        return 2;
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return 3;
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return 4;
    return 5;
}

// Indexed by QP, then row parity, then column. Two rows are enough because Class4x4 looks only at
// parity; readers index the row with i % 2.
struct Dequant4x4Table {
    int16_t v[52][2][4];
};
constexpr Dequant4x4Table MakeDequant4x4() {
    Dequant4x4Table t{};
    for (int qp = 0; qp < 52; ++qp)
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 4; ++j) {
                const int cls = Class4x4(i, j); // 0 -> V0, 1 -> V2, 2 -> V1
                // Class 2 reads column 1 and class 1 reads column 2, since kNorm4x4 stores the
                // odd/odd factor before the mixed one.
                const int v = cls == 0 ? kNorm4x4[qp % 6][0] : cls == 2 ? kNorm4x4[qp % 6][1] : kNorm4x4[qp % 6][2];
                // The factor doubles every six QP steps. The largest entry is 23 << 8 = 5888 at QP
                // 51, so the narrowing to 16 bits loses nothing.
                t.v[qp][i][j] = (int16_t)(v << (qp / 6));
            }
    return t;
}
// Only four rows are stored because the 8x8 pattern repeats every four; readers index the row with
// i % 4. The largest entry is 45 << 8 = 11520 at QP 51, which fits 16 bits.
struct Dequant8x8Table {
    int16_t v[52][4][8];
};
constexpr Dequant8x8Table MakeDequant8x8() {
    Dequant8x8Table t{};
    for (int qp = 0; qp < 52; ++qp)
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 8; ++j)
                t.v[qp][i][j] = (int16_t)(kNorm8x8[qp % 6][Class8x8(i, j)] << (qp / 6));
    return t;
}
// Forward factors are kept per QP % 6 only. The QP / 6 part goes into the shift of the quantisers,
// so no entry is scaled here.
struct Quant4x4Table {
    int32_t v[6][16];
};
constexpr Quant4x4Table MakeQuant4x4() {
    Quant4x4Table t{};
    for (int m = 0; m < 6; ++m)
        for (int p = 0; p < 16; ++p)
            t.v[m][p] = kQuant4x4Classes[m][Class4x4(p / 4, p % 4)];
    return t;
}
struct Quant8x8Table {
    int16_t v[6][64];
};
constexpr Quant8x8Table MakeQuant8x8() {
    Quant8x8Table t{};
    // The largest factor is 20972, so the cast to int16_t keeps every value.
    for (int m = 0; m < 6; ++m)
        for (int p = 0; p < 64; ++p)
            t.v[m][p] = (int16_t)kQuant8x8Classes[m][Class8x8(p / 8, p % 8)];
    return t;
}
constexpr Dequant4x4Table kDequant4x4 = MakeDequant4x4();
constexpr Dequant8x8Table kDequant8x8 = MakeDequant8x8();
constexpr Quant4x4Table kQuant4x4 = MakeQuant4x4();
constexpr Quant8x8Table kQuant8x8 = MakeQuant8x8();

// The standard's 4x4 inverse butterfly on four values spaced `step` apart.
inline void H264TransformInverseButterfly4(int32_t *v, int step) {
    // All four inputs are read before the first write, so the butterfly can overwrite them.
    const int32_t d0 = v[0], d1 = v[step], d2 = v[2 * step], d3 = v[3 * step];
    // The halvings truncate toward minus infinity, so they must stay on the single input and not
    // be moved onto a sum; otherwise low bits change.
    const int32_t e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    v[0] = e0 + e3;
    v[step] = e1 + e2;
    v[2 * step] = e1 - e2;
    v[3 * step] = e0 - e3;
}

// Loads the block into 32-bit storage, runs the butterfly over both directions and rounds by 64 at
// the end. The truncated halvings make the pass order visible: a lone 1 at row 1, column 3 gives
// -1 at row 1, column 1 before rounding with rows first, but 0 with columns first.
inline void H264TransformInverseTransform4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride,
                                bool rowsFirst) {
    int32_t t[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            t[4 * i + j] = src[i * srcStride + j];
    // A pass with step 1 walks along rows and a pass with step 4 walks down columns. The start of
    // each line advances by the other pass's step, which lets the same two loops serve both
    // orders.
    const int firstStep = rowsFirst ? 1 : 4, secondStep = rowsFirst ? 4 : 1;
    for (int k = 0; k < 4; ++k)
        H264TransformInverseButterfly4(t + k * secondStep, firstStep);
    for (int k = 0; k < 4; ++k)
        H264TransformInverseButterfly4(t + k * firstStep, secondStep);
    // Rounding happens once, after both passes, so the intermediate sums keep their six fraction
    // bits. The result is then narrowed to 16 bits.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            dst[i * dstStride + j] = (int16_t)((t[4 * i + j] + 32) >> 6);
}

// The standard's 8x8 inverse butterfly on eight values spaced `step` apart.
inline void InverseButterfly8(int32_t *v, int step) {
    // Inputs are copied out first because the outputs overwrite the same eight positions.
    const int32_t d0 = v[0], d1 = v[step], d2 = v[2 * step], d3 = v[3 * step];
    const int32_t d4 = v[4 * step], d5 = v[5 * step], d6 = v[6 * step], d7 = v[7 * step];
    // The even inputs feed e0, e2, e4 and e6, the odd ones e1, e3, e5 and e7. The two halves meet
    // only in the final sums and differences.
    const int32_t e0 = d0 + d4, e1 = -d3 + d5 - d7 - (d7 >> 1), e2 = d0 - d4, e3 = d1 + d7 - d3 - (d3 >> 1);
    const int32_t e4 = (d2 >> 1) - d6, e5 = -d1 + d7 + d5 + (d5 >> 1), e6 = d2 + (d6 >> 1),
                  e7 = d3 + d5 + d1 + (d1 >> 1);
    const int32_t f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
    const int32_t f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
    v[0] = f0 + f7;
    v[step] = f2 + f5;
    v[2 * step] = f4 + f3;
    v[3 * step] = f6 + f1;
    v[4 * step] = f6 - f1;
    v[5 * step] = f4 - f3;
    v[6 * step] = f2 - f5;
    v[7 * step] = f0 - f7;
}

// The forward 8x8 butterfly of the encoder on eight values spaced `step` apart.
inline void ForwardButterfly8(int16_t *v, int step) {
    const int32_t x0 = v[0], x1 = v[step], x2 = v[2 * step], x3 = v[3 * step];
    const int32_t x4 = v[4 * step], x5 = v[5 * step], x6 = v[6 * step], x7 = v[7 * step];
    const int32_t a0 = x0 + x7, a1 = x1 + x6, a2 = x2 + x5, a3 = x3 + x4;
    const int32_t b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
    // The sums of mirrored pairs above give the even outputs; these differences give the odd ones.
    const int32_t a4 = x0 - x7, a5 = x1 - x6, a6 = x2 - x5, a7 = x3 - x4;
    const int32_t b4 = a5 + a6 + (a4 >> 1) + a4, b5 = a4 - a7 - (a6 >> 1) - a6;
    const int32_t b6 = a4 + a7 - (a5 >> 1) - a5, b7 = a5 - a6 + (a7 >> 1) + a7;
    v[0] = (int16_t)(b0 + b1);
    v[step] = (int16_t)(b4 + (b7 >> 2));
    v[2 * step] = (int16_t)(b2 + (b3 >> 1));
    v[3 * step] = (int16_t)(b5 + (b6 >> 2));
    v[4 * step] = (int16_t)(b0 - b1);
    v[5 * step] = (int16_t)(b6 - (b5 >> 2));
    v[6 * step] = (int16_t)((b2 >> 1) - b3);
    v[7 * step] = (int16_t)((b4 >> 2) - b7);
}

// level = sign * ((|x| * factor + rounding) >> shift); returns the result word.
template <typename Factor>
uint32_t QuantizeBlock(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int size,
                       const Factor *factors, int32_t factorStep, int32_t shift, int64_t rounding) {
    uint32_t count = 0;
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) {
            const int32_t x = src[i * srcStride + j];
            // Working on the magnitude makes rounding symmetric around zero, as a right shift of a
            // negative number would round down. With x = -100, factor 13107, shift 15 and rounding
            // 10922, the sum 1321622 shifts to 40 and the level is -40.
            const int64_t magnitude = ((int64_t)std::abs(x) * factors[(i * size + j) * factorStep] + rounding) >> shift;
            const int16_t level = (int16_t)(kZetH264Sign[x < 0] * magnitude);
            dst[i * dstStride + j] = level;
            count += level != 0;
        }
    // The low bits count the nonzero levels and bit 0x80 tells whether the first one is nonzero.
    // The count is at most 64 for an 8x8 block, so it cannot reach that bit.
    return count | (dst[0] != 0 ? 0x80u : 0u);
}

} // namespace


// These names are references to the tables built above, so users of either name read the same
// storage and no copy is made.
const int16_t (&kZetH264Dequant4x4)[52][2][4] = kDequant4x4.v;
const int16_t (&kZetH264Dequant8x8)[52][4][8] = kDequant8x8.v;
const int32_t (&kZetH264Quant4x4)[6][16] = kQuant4x4.v;
const int16_t (&kZetH264Quant8x8)[6][64] = kQuant8x8.v;
// Indexed by the test x < 0, giving 1 for zero and positive values and -1 for negative ones.
const int32_t kZetH264Sign[2] = {1, -1};

// Gives one entry of 0 or 1 per 4x4 block, in raster order. A nonzero value at row 5, column 10
// sets map[4 * 1 + 2], entry 6.
void ZetH264NonzeroBlockMap16x16(const int16_t *block, int32_t stride, uint8_t map[16]) {
    memset(map, 0, 16);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            if (block[i * stride + j] != 0)
                map[4 * (i / 4) + j / 4] = 1;
}

// The QP indexes the table directly and must lie in 0..51. No shift follows: a level of 2 at row
// 1, column 1 with QP 28 becomes 2 * (25 << 4) = 800, and the inverse transform divides by 64
// later. Products beyond 16 bits are cut to the low bits.
void ZetH264Dequantize4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            dst[i * dstStride + j] = (int16_t)(src[i * srcStride + j] * kDequant4x4.v[qp][i % 2][j]);
}

// Unlike the 4x4 case, the product is divided by four with rounding, so a level of 1 in the corner
// at QP 0 gives (20 + 2) >> 2 = 5. QP must lie in 0..51.
void ZetH264Dequantize8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp) {
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            dst[i * dstStride + j] = (int16_t)((src[i * srcStride + j] * kDequant8x8.v[qp][i % 4][j] + 2) >> 2);
}

// All sixteen values are DC terms, so they share the factor of position (0, 0) whatever their
// place in the block. The product is divided by four with rounding: a level of 3 at QP 0 gives (30
// + 2) >> 2 = 8.
void ZetH264DequantizeDc4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp) {
    const int32_t scale = kDequant4x4.v[qp][0][0];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            dst[i * dstStride + j] = (int16_t)((src[i * srcStride + j] * scale + 2) >> 2);
}

// Scales by the corner factor without a shift. ZetH264InverseHadamard2x2 does the halving on its
// sums, so no bit is dropped at this point.
void ZetH264DequantizeChromaDc2x2(const int16_t src[4], int16_t dst[4], int32_t qp) {
    for (int k = 0; k < 4; ++k)
        dst[k] = (int16_t)(src[k] * kDequant4x4.v[qp][0][0]);
}

// The inputs are copied first, so dst may be src. Each sum is halved with truncation: {4, 2, 0, 0}
// becomes {3, 1, 3, 1}.
void ZetH264InverseHadamard2x2(const int16_t src[4], int16_t dst[4]) {
    const int32_t a = src[0], b = src[1], c = src[2], d = src[3];
    dst[0] = (int16_t)((a + b + c + d) >> 1);
    dst[1] = (int16_t)((a - b + c - d) >> 1);
    dst[2] = (int16_t)((a + b - c - d) >> 1);
    dst[3] = (int16_t)((a - b - c + d) >> 1);
}

// Applies the same sign pattern to rows and then columns, with no scaling or rounding: a lone 1 in
// the corner yields 1 in all sixteen places. Scaling belongs to ZetH264DequantizeDc4x4.
void ZetH264InverseHadamard4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    int16_t t[16]; // 16-bit between the passes, as the vector form keeps it
    const auto butterfly = [](int32_t x0, int32_t x1, int32_t x2, int32_t x3, int16_t *out, int step) {
        out[0] = (int16_t)(x0 + x1 + x2 + x3);
        out[step] = (int16_t)(x0 + x1 - x2 - x3);
        out[2 * step] = (int16_t)(x0 - x1 - x2 + x3);
        out[3 * step] = (int16_t)(x0 - x1 + x2 - x3);
    };
    for (int i = 0; i < 4; ++i) {
        const int16_t *row = src + i * srcStride;
        butterfly(row[0], row[1], row[2], row[3], t + 4 * i, 1);
    }
    // The destination is first written here, after every row has been read into t, which is what
    // makes the in-place call work.
    for (int j = 0; j < 4; ++j)
        butterfly(t[j], t[4 + j], t[8 + j], t[12 + j], dst + j, dstStride);
}

void ZetH264InverseTransform4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    H264TransformInverseTransform4x4(src, srcStride, dst, dstStride, true);
}

// Same arithmetic as ZetH264InverseTransform4x4 with the passes swapped. The two are not
// interchangeable, because their truncated halvings can leave different low bits.
void ZetH264InverseTransform4x4ColumnsFirst(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    H264TransformInverseTransform4x4(src, srcStride, dst, dstStride, false);
}

// Runs rows first, then columns, in 32-bit storage and divides by 64 with rounding once at the
// end. As in the 4x4 case the truncating shifts tie the result to this order.
void ZetH264InverseTransform8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    int32_t t[64];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            t[8 * i + j] = src[i * srcStride + j];
    for (int i = 0; i < 8; ++i)
        InverseButterfly8(t + 8 * i, 1);
    for (int j = 0; j < 8; ++j)
        InverseButterfly8(t + j, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            dst[i * dstStride + j] = (int16_t)((t[8 * i + j] + 32) >> 6);
}

// Rebuilds a 4x4 block on top of the prediction already in samples, which serves as both input and
// output.
void ZetH264AddResidual4x4(const int16_t *levels, int32_t levelStride, int32_t qp, int32_t dc, uint8_t *samples,
                           int32_t stride) {
    int16_t scaled[16], residual[16];
    ZetH264Dequantize4x4(levels, levelStride, scaled, 4, qp);
    // The separate DC is added to the scaled first level, not put in its place. A caller whose DC
    // travels separately therefore needs levels[0] to be zero.
    scaled[0] = (int16_t)(scaled[0] + dc);
    ZetH264InverseTransform4x4(scaled, 4, residual, 4);
    ZetVideoReconstruct4x4(samples, stride, residual, 4, samples, stride);
}

// Here dc replaces the first coefficient, so the value of levels[0] has no effect on either path.
// The caller passes the transform and so chooses the pass order.
void ZetH264DequantizeSetDcAndTransform4x4(const int16_t *levels, int32_t levelStride, int16_t *dst, int32_t dstStride,
                                           int32_t qp, int16_t dc, ZetH264BlockKernel inverseTransform) {
    // ORing the fifteen other levels gives zero only if each is zero, negative ones included.
    // Position 0 is left out on purpose, since dc overrides it.
    int32_t ac = levels[1] | levels[2] | levels[3];
    for (int32_t i = 1; i < 4; ++i)
        ac |= levels[i * levelStride] | levels[i * levelStride + 1] | levels[i * levelStride + 2] |
              levels[i * levelStride + 3];
    // A lone DC comes out of either pass unchanged: every sample is the rounded
    // DC (below 32736, where a 16-bit kernel's rounding would wrap).
    if (ac == 0 && dc < 32736) {
        // A dc of 100 gives (100 + 32) >> 6 = 2 in all sixteen samples, the same as the full
        // transform would produce.
        const int16_t v = (int16_t)((dc + 32) >> 6);
        for (int32_t i = 0; i < 4; ++i)
            for (int32_t j = 0; j < 4; ++j)
                dst[i * dstStride + j] = v;
        return;
    }
    ZetH264DspTable.Dequantize4x4(levels, levelStride, dst, dstStride, qp);
    // Must come after the dequantisation, which writes a scaled levels[0] into this place, and
    // before the transform that reads it.
    dst[0] = dc;
    inverseTransform(dst, dstStride, dst, dstStride);
}

// Each pass grows a value at most sixfold, so inputs within ±255 stay within 36 * 255 = 9180 and
// fit the 16-bit block between the passes. No scaling is done: a flat block of 3 gives 48 at the
// first position, and the quantiser factors absorb the gain.
void ZetH264ForwardTransform4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    int16_t t[16];
    // Columns: Cf times X.
    for (int j = 0; j < 4; ++j) {
        const int32_t x0 = src[j], x1 = src[srcStride + j], x2 = src[2 * srcStride + j], x3 = src[3 * srcStride + j];
        const int32_t s03 = x0 + x3, d03 = x0 - x3, s12 = x1 + x2, d12 = x1 - x2;
        t[j] = (int16_t)(s03 + s12);
        t[4 + j] = (int16_t)(2 * d03 + d12);
        t[8 + j] = (int16_t)(s03 - s12);
        t[12 + j] = (int16_t)(d03 - 2 * d12);
    }
    // Rows: times Cf transposed.
    for (int i = 0; i < 4; ++i) {
        const int32_t x0 = t[4 * i], x1 = t[4 * i + 1], x2 = t[4 * i + 2], x3 = t[4 * i + 3];
        const int32_t s03 = x0 + x3, d03 = x0 - x3, s12 = x1 + x2, d12 = x1 - x2;
        int16_t *row = dst + i * dstStride;
        row[0] = (int16_t)(s03 + s12);
        row[1] = (int16_t)(2 * d03 + d12);
        row[2] = (int16_t)(s03 - s12);
        row[3] = (int16_t)(d03 - 2 * d12);
    }
}

// Copies the block to a local array, transforms rows and then columns there, and writes dst only
// at the end. The shifts inside the butterfly truncate, so the order of the passes is part of the
// result.
void ZetH264ForwardTransform8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    int16_t t[64];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            t[8 * i + j] = src[i * srcStride + j];
    for (int i = 0; i < 8; ++i)
        ForwardButterfly8(t + 8 * i, 1);
    for (int j = 0; j < 8; ++j)
        ForwardButterfly8(t + j, 8);
    for (int i = 0; i < 8; ++i)
        memcpy(dst + i * dstStride, t + 8 * i, 8 * sizeof(int16_t));
}

void ZetH264Quantize4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                        int32_t intra, uint32_t *result) {
    // Six QP steps add one bit to the shift and so halve the levels. The rounding is a third of a
    // step for intra and a sixth otherwise, so a level becomes nonzero from about 2/3 or 5/6 of a
    // step.
    const int32_t shift = 15 + qp / 6;
    *result = QuantizeBlock(src, srcStride, dst, dstStride, 4, kQuant4x4.v[qp % 6], 1, shift,
                            ((int64_t)1 << shift) / (intra ? 3 : 6));
}

// The shift has one bit more than in the 4x4 quantiser. The nonzero count in the result can reach
// 64, so the 0x1F mask that suits 4x4 results would lose it here.
void ZetH264Quantize8x8(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                        int32_t intra, uint32_t *result) {
    const int32_t shift = 16 + qp / 6;
    *result = QuantizeBlock(src, srcStride, dst, dstStride, 8, kQuant8x8.v[qp % 6], 1, shift,
                            ((int64_t)1 << shift) / (intra ? 3 : 6));
}

// Uses the corner factor for all sixteen values and one more shift bit than ZetH264Quantize4x4.
// There is no intra argument: the rounding is fixed at the intra third.
void ZetH264QuantizeLumaDc4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride, int32_t qp,
                              uint32_t *result) {
    // The third is taken of the smaller power and then doubled, so the truncation doubles too: at
    // QP below 6 the rounding is 2 * 10922 = 21844, not 65536 / 3 = 21845.
    const int32_t k = qp / 6;
    *result = QuantizeBlock(src, srcStride, dst, dstStride, 4, kQuant4x4.v[qp % 6], 0, 16 + k,
                            2 * (((int64_t)1 << (15 + k)) / 3));
}

// Follows the luma DC rule with the corner factor and the extra shift bit, but picks the third or
// sixth by intra. The count in the result is at most 4.
void ZetH264QuantizeChromaDc2x2(const int16_t src[4], int16_t dst[4], int32_t qp, int32_t intra, uint32_t *result) {
    const int32_t k = qp / 6;
    // The four values as a 2x2 block of stride 2.
    *result = QuantizeBlock(src, 2, dst, 2, 2, kQuant4x4.v[qp % 6], 0, 16 + k,
                            2 * (((int64_t)1 << (15 + k)) / (intra ? 3 : 6)));
}

void ZetH264TransformQuantizeLuma4x4Blocks(int16_t coefficients[256], int32_t qp, int32_t intra,
                                           uint8_t *codedBlocks) {
    *codedBlocks = 0;
    for (int i = 0; i < 16; ++i) {
        const int sub = i % 4;
        // The macroblock is stored as four 8x8 blocks of 64 values, each with stride 8, and i runs
        // over the 4x4 blocks inside them. Block 7 has sub = 3 in the second 8x8 block and starts
        // at 64 + 32 + 4 = 100.
        int16_t *block = coefficients + 64 * (i / 4) + 8 * 4 * (sub / 2) + 4 * (sub % 2);
        uint32_t result = 0;
        ZetH264ForwardTransform4x4(block, 8, block, 8);
        ZetH264Quantize4x4(block, 8, block, 8, qp, intra, &result);
        // A 4x4 count reaches 16, which needs five bits. One nonzero level in any of its four
        // blocks is enough to set the bit of the 8x8 block.
        if ((result & 0x1F) != 0)
            *codedBlocks |= (uint8_t)(1u << (i / 4));
    }
}

// Expects four Cb blocks and then four Cr blocks of 16 consecutive values each. The flags are only
// ever raised to 2 here, so the caller must set them beforehand. The first position is quantised
// in place like the others, but alone it does not raise a flag.
void ZetH264TransformQuantizeChroma(int16_t coefficients[128], int32_t qp, int32_t intra, uint8_t *cbFlag,
                                    uint8_t *crFlag) {
    for (int r = 0; r < 4; ++r) {
        const struct {
            int16_t *block;
            uint8_t *flag;
        } planes[2] = {{coefficients + 16 * r, cbFlag}, {coefficients + 64 + 16 * r, crFlag}};
        for (const auto &plane : planes) {
            // A result of 0x81 is a lone DC level and leaves the flag as it is; 0x83 holds three
            // levels, two of them AC, and sets it to 2.
            uint32_t result = 0;
            ZetH264ForwardTransform4x4(plane.block, 4, plane.block, 4);
            ZetH264Quantize4x4(plane.block, 4, plane.block, 4, qp, intra, &result);
            // A count other than the first position's bit means an AC level.
            if ((result & 0x1F) != ((result & 0x80) != 0 ? 1u : 0u))
                *plane.flag = 2;
        }
    }
}

// Drops a chroma DC group whose magnitudes add up to less than 2, meaning one level of ±1 at most.
// {1, 0, 0, 0} is cleared while {1, -1, 0, 0} stays. A group that was already zero counts as
// cleared.
void ZetH264ThresholdChromaDc(int16_t levels[8], uint8_t *flag) {
    int zeroed = 0;
    for (int group = 0; group < 2; ++group) {
        int16_t *dc = levels + 4 * group;
        const int32_t sum = std::abs(dc[0]) + std::abs(dc[1]) + std::abs(dc[2]) + std::abs(dc[3]);
        if (sum < 2) {
            memset(dc, 0, 4 * sizeof(int16_t));
            ++zeroed;
        }
    }
    // The one flag covers both groups, so it is reset only when neither has a level left;
    // otherwise its value is kept.
    if (zeroed == 2)
        *flag = 0;
}

void ZetH264FillMotionVector4(ZetH264MotionVector destination[4], const ZetH264MotionVector *source) {
    // Taken by value first, so source may point into destination without being overwritten midway.
    const ZetH264MotionVector vector = *source;
    for (int k = 0; k < 4; ++k)
        destination[k] = vector;
}

void ZetH264ReplicateMotionVector4(ZetH264MotionVector entries[4]) {
    for (int k = 1; k < 4; ++k)
        entries[k] = entries[0];
}

// Removes the availability bits of neighbours that are not intra coded or are, depending on kind:
// those at or above ZET_H264_MB_INTRA_BASE lose their bit. Other bits pass through unchanged. The
// back distances rely on records lying in raster order: with 20 per row, left is 1 back, top 20,
// top right 19 and top left 21.
uint32_t ZetH264MaskIntraNeighbours(const ZetH264MbData *record, uint32_t mbsPerRow, uint32_t flags) {
    const struct {
        uint32_t bit;
        ptrdiff_t back;
    } neighbours[4] = {
        {ZET_H264_NEIGHBOUR_LEFT, 1},
        {ZET_H264_NEIGHBOUR_TOP, (ptrdiff_t)mbsPerRow},
        {ZET_H264_NEIGHBOUR_TOP_RIGHT, (ptrdiff_t)mbsPerRow - 1},
        {ZET_H264_NEIGHBOUR_TOP_LEFT, (ptrdiff_t)mbsPerRow + 1},
    };
    for (const auto &n : neighbours) {
        // The bit is tested before the record is read, because at a picture edge the computed
        // neighbour may lie outside the array.
        if ((flags & n.bit) != 0 && (record - n.back)->kind >= ZET_H264_MB_INTRA_BASE)
            flags &= ~n.bit;
    }
    return flags;
}

// The width and height come from the output planes, so both inputs must be at least that large.
// Each plane keeps its own pitch.
void ZetH264AveragePictures(const ZetYuv420Image *a, const ZetYuv420Image *b, ZetYuv420Image *out) {
    const ZetVideoPlane *planes[3][3] = {{&a->y, &b->y, &out->y}, {&a->u, &b->u, &out->u}, {&a->v, &b->v, &out->v}};
    for (const auto &p : planes) {
        const uint8_t *pa = ZetVideoPlaneGetData(p[0]);
        const uint8_t *pb = ZetVideoPlaneGetData(p[1]);
        uint8_t *po = ZetVideoPlaneGetData(p[2]);
        const uint32_t sa = ZetVideoPlaneGetPitch(p[0]), sb = ZetVideoPlaneGetPitch(p[1]),
                       so = ZetVideoPlaneGetPitch(p[2]);
        const uint32_t width = ZetVideoPlaneGetWidth(p[2]), height = ZetVideoPlaneGetHeight(p[2]);
        // The sum is formed in int, so 255 + 255 + 1 does not wrap, and halves round up: 3 and 4
        // give 4.
        for (uint32_t i = 0; i < height; ++i)
            for (uint32_t j = 0; j < width; ++j)
                po[i * so + j] = (uint8_t)((pa[i * sa + j] + pb[i * sb + j] + 1) >> 1);
    }
}

// Clears row by row because a stride may be wider than the block; strides count coefficients, not
// bytes. Values between the end of a row and the next stay untouched.
void ZetH264ClearMbCoefficients(int16_t *luma, int16_t *cb, int16_t *cr, int32_t lumaStride, int32_t chromaStride) {
    for (int i = 0; i < 16; ++i)
        memset(luma + i * lumaStride, 0, 16 * sizeof(int16_t));
    for (int i = 0; i < 8; ++i) {
        memset(cb + i * chromaStride, 0, 8 * sizeof(int16_t));
        memset(cr + i * chromaStride, 0, 8 * sizeof(int16_t));
    }
}
