// Transform, scaling and quantisation kernels against a plain transcription of
// the standard's scaling and transform processes (written here, in the
// standard's own form: LevelScale = 16 x normAdjust, its rounding branches by
// QP, matrix products for the Hadamards), plus the value cases of the kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264EncModule.h"
#include "support/ZetTestAllocator.h"
#include "h264/ZetH264MbData.h"
#include "video/ZetVideoPlane.h"
#include "video/ZetYuv420Image.h"

namespace {

using Block4 = std::array<std::array<int32_t, 4>, 4>;
using Block8 = std::array<std::array<int32_t, 8>, 8>;

// The standard's normAdjust4x4 v and normAdjust8x8 v tables.
constexpr int32_t kV4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// The columns follow the order of the tests in NormAdjust8x8. Column 2 is the largest of every
// row, which the level limits of the random test rely on.
constexpr int32_t kV8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                               {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Both coordinates even gives column 0, both odd column 1, mixed column 2: for m 0 the values are
// 10 at (0,0), 16 at (1,1) and 13 at (0,1).
int32_t NormAdjust4x4(int m, int i, int j) {
    if (i % 2 == 0 && j % 2 == 0)
        return kV4[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return kV4[m][1];
    return kV4[m][2];
}

// Position classes, tested in column order. What falls through has one odd coordinate and the
// other 2 mod 4: for m 0, (2,1) gives 24, while (0,1) gives 19 and (2,2) gives 32.
int32_t NormAdjust8x8(int m, int i, int j) {
    if (i % 4 == 0 && j % 4 == 0)
        return kV8[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return kV8[m][1];
    if (i % 4 == 2 && j % 4 == 2)
        return kV8[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return kV8[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return kV8[m][4];
    return kV8[m][5];
}

// Scaling of residual 4x4 blocks (flat matrices, every position scaled).
Block4 Scale4x4(const Block4 &c, int qp) {
    Block4 d{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const int32_t levelScale = 16 * NormAdjust4x4(qp % 6, i, j);
            // The two branches meet at QP 24, where the shift is 0. As levelScale is a multiple of
            // 16 the right shift is exact, and both give level x v << (qp / 6): a level 3 at
            // (0,0), QP 0, is (480 + 8) >> 4 = 30.
            if (qp >= 24)
                d[i][j] = (c[i][j] * levelScale) << (qp / 6 - 4);
            else
                d[i][j] = (c[i][j] * levelScale + (1 << (3 - qp / 6))) >> (4 - qp / 6);
        }
    return d;
}

// Transformation process for residual 4x4 blocks.
Block4 Transform4x4(const Block4 &d) {
    // Rows into f, columns into h, then one rounding for both passes. The halving shifts drop
    // bits, so swapping the passes can change the result. A lone DC of 64 gives (64 + 32) >> 6 = 1
    // at every position.
    Block4 f{}, h{}, r{};
    for (int i = 0; i < 4; ++i) {
        const int32_t e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
        const int32_t e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
        f[i] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
    }
    for (int j = 0; j < 4; ++j) {
        const int32_t g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
        const int32_t g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = g0 + g3;
        h[1][j] = g1 + g2;
        h[2][j] = g1 - g2;
        h[3][j] = g0 - g3;
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i][j] = (h[i][j] + 32) >> 6;
    return r;
}

Block8 Scale8x8(const Block8 &c, int qp) {
    Block8 d{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            const int32_t levelScale = 16 * NormAdjust8x8(qp % 6, i, j);
            // Two more bits of down shift than the 4x4 case, so the branches meet at QP 36 and the
            // rounding counts at low QP: level 1 at (0,0) is (320 + 32) >> 6 = 5 at QP 0 and 320
            // at QP 36.
            if (qp >= 36)
                d[i][j] = (c[i][j] * levelScale) << (qp / 6 - 6);
            else
                d[i][j] = (c[i][j] * levelScale + (1 << (5 - qp / 6))) >> (6 - qp / 6);
        }
    return d;
}

// One dimension of the 8x8 transformation process.
std::array<int32_t, 8> Transform8(const std::array<int32_t, 8> &d) {
    // Even inputs feed e0, e2, e4 and e6, odd inputs the other four. The last step adds and
    // subtracts an even and an odd part, so outputs k and 7 - k share the same pair. No rounding
    // here; Transform8x8 does it once after both passes.
    const int32_t e0 = d[0] + d[4];
    const int32_t e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    const int32_t e2 = d[0] - d[4];
    const int32_t e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    const int32_t e4 = (d[2] >> 1) - d[6];
    const int32_t e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    const int32_t e6 = d[2] + (d[6] >> 1);
    const int32_t e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    const int32_t f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
    const int32_t f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
    return {f0 + f7, f2 + f5, f4 + f3, f6 + f1, f6 - f1, f4 - f3, f2 - f5, f0 - f7};
}

Block8 Transform8x8(const Block8 &d) {
    Block8 g{}, r{};
    for (int i = 0; i < 8; ++i)
        g[i] = Transform8(d[i]);
    // The second pass works on the columns of the row results, copied out because Transform8 takes
    // a contiguous array.
    for (int j = 0; j < 8; ++j) {
        std::array<int32_t, 8> column;
        for (int i = 0; i < 8; ++i)
            column[i] = g[i][j];
        const std::array<int32_t, 8> m = Transform8(column);
        for (int i = 0; i < 8; ++i)
            r[i][j] = (m[i] + 32) >> 6;
    }
    return r;
}

// Symmetric, so it serves unchanged on both sides of the product in LumaDc.
constexpr int32_t kHadamard4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

// Intra 16x16 luma DC: f = H c H, then scaled with its rounding branches.
Block4 LumaDc(const Block4 &c, int qp) {
    // t and f must start at zero, as the loops below accumulate into them.
    Block4 t{}, f{}, dc{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                t[i][j] += kHadamard4[i][k] * c[k][j];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                f[i][j] += t[i][k] * kHadamard4[k][j];
    // All sixteen values are DCs of their own 4x4 blocks, so each takes the scale of position
    // (0,0). A lone level 1 at QP 0 makes every f equal 1 and every result (160 + 32) >> 6 = 3.
    const int32_t levelScale = 16 * kV4[qp % 6][0];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            if (qp >= 36)
                dc[i][j] = (f[i][j] * levelScale) << (qp / 6 - 6);
            else
                dc[i][j] = (f[i][j] * levelScale + (1 << (5 - qp / 6))) >> (6 - qp / 6);
        }
    return dc;
}

// 4:2:0 chroma DC: f = [1 1; 1 -1] c [1 1; 1 -1], dcC = ((f x LevelScale) << (qP / 6)) >> 5.
std::array<int32_t, 4> ChromaDc(const std::array<int32_t, 4> &c, int qp) {
    const int32_t a = c[0], b = c[1], cc = c[2], d = c[3];
    const int32_t f[4] = {a + b + cc + d, a - b + cc - d, a + b - cc - d, a - b - cc + d};
    std::array<int32_t, 4> dc;
    // The 16 and the shift by 5 leave a halving that rounds down, with no rounding term: f = 1 at
    // QP 1 is 176 >> 5 = 5 where 5.5 would be exact, and f = -1 is -6.
    for (int k = 0; k < 4; ++k)
        dc[k] = ((f[k] * 16 * kV4[qp % 6][0]) << (qp / 6)) >> 5;
    return dc;
}

// Row-major, the layout the kernels use at stride N. The cast keeps 16 bits, so callers choose
// levels whose results fit.
template <size_t N> std::array<int16_t, N * N> Flat(const std::array<std::array<int32_t, N>, N> &b) {
    std::array<int16_t, N * N> out;
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j)
            out[i * N + j] = (int16_t)b[i][j];
    return out;
}

} // namespace

TEST(H264Tables, DequantisationTablesAreNormAdjustShiftedByQpOverSix) {
    for (int qp = 0; qp < 52; ++qp) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ(kZetH264Dequant4x4[qp][i % 2][j], NormAdjust4x4(qp % 6, i, j) << (qp / 6))
                    << "qp " << qp << " (" << i << "," << j << ")";
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                ASSERT_EQ(kZetH264Dequant8x8[qp][i % 4][j], NormAdjust8x8(qp % 6, i, j) << (qp / 6))
                    << "qp " << qp << " (" << i << "," << j << ")";
    }
    // Literal values beside the formula: 51 is 8 x 6 + 3, so row 3 of kV4 is shifted by 8, 14 << 8
    // = 3584, 18 << 8 = 4608 and 23 << 8 = 5888.
    const int16_t qp51Row0[4] = {3584, 4608, 3584, 4608}, qp51Row1[4] = {4608, 5888, 4608, 5888};
    EXPECT_EQ(memcmp(kZetH264Dequant4x4[51][0], qp51Row0, sizeof(qp51Row0)), 0);
    EXPECT_EQ(memcmp(kZetH264Dequant4x4[51][1], qp51Row1, sizeof(qp51Row1)), 0);
    const int16_t qp0Row0[8] = {20, 19, 25, 19, 20, 19, 25, 19};
    EXPECT_EQ(memcmp(kZetH264Dequant8x8[0][0], qp0Row0, sizeof(qp0Row0)), 0);
}

TEST(H264Tables, QuantisationFactorsInvertTheScaling) {
    // Each factor times its scale is 2^21 (4x4) or 2^18 (8x8) times the
    // squared-norm weight of its position in the forward transform: 4x4 rows
    // weigh 1 (even) and 0.8 (odd); 8x8 rows weigh 1 (0 mod 4), 1.6 (2 mod 4)
    // and 512/578 (odd).
    for (int m = 0; m < 6; ++m) {
        for (int p = 0; p < 16; ++p) {
            const int i = p / 4, j = p % 4;
            const double weight = (i % 2 ? 0.8 : 1.0) * (j % 2 ? 0.8 : 1.0);
            // For m 0, position 0, this is 13107 x 16 x 10 = 2097120 against 2^21 = 2097152. The
            // factors are integers, so the ratio is near 1 but rarely exact, hence the tolerance.
            const double product = (double)kZetH264Quant4x4[m][p] * 16 * NormAdjust4x4(m, i, j);
            EXPECT_NEAR(product / ((1 << 21) * weight), 1.0, 0.002) << "m " << m << " position " << p;
        }
        for (int p = 0; p < 64; ++p) {
            const int i = p / 8, j = p % 8;
            const auto rowWeight = [](int k) { return k % 2 ? 512.0 / 578.0 : k % 4 == 2 ? 1.6 : 1.0; };
            // No factor 16 here, which is why the target is 2^18: for m 0, position 0, the factor
            // has to be close to 2^18 / 20 = 13107.2.
            const double product = (double)kZetH264Quant8x8[m][p] * NormAdjust8x8(m, i, j);
            EXPECT_NEAR(product / ((1 << 18) * rowWeight(i) * rowWeight(j)), 1.0, 0.002)
                << "m " << m << " position " << p;
        }
    }
    const int32_t row0[4] = {13107, 8066, 13107, 8066}, row1[4] = {8066, 5243, 8066, 5243};
    EXPECT_EQ(memcmp(kZetH264Quant4x4[0], row0, sizeof(row0)), 0);
    EXPECT_EQ(memcmp(kZetH264Quant4x4[0] + 4, row1, sizeof(row1)), 0);
    EXPECT_EQ(kZetH264Sign[0], 1);
    EXPECT_EQ(kZetH264Sign[1], -1);
}

TEST(H264Transform, ScalingAndInverseTransformsEqualTheStandard) {
    // A fixed seed gives the same levels on every run, so a failure can be repeated.
    std::mt19937 random(65);
    for (int qp = 0; qp < 52; ++qp) {
        SCOPED_TRACE(qp);
        // Levels small enough that every scaled value and every intermediate
        // stays inside the standard's 16-bit ranges.
        const int32_t limit4 = std::max(1, 2047 / (kV4[qp % 6][1] << (qp / 6)));
        // The bound is four times higher in form because 8x8 scaling divides by four more: at QP
        // 0, 4092 / 32 = 127.
        const int32_t limit8 = std::max(1, 4 * 1023 / (kV8[qp % 6][2] << (qp / 6)));
        const int32_t limitDc = std::max(1, 2047 / (kV4[qp % 6][0] << (qp / 6)));
        for (int n = 0; n < 40; ++n) {
            Block4 c4{}, c4t{}, dc{};
            Block8 c8{};
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    // The remainder lies in 0 to 2 x limit, so the level runs from -limit to
                    // +limit with both ends possible. The cast comes before the subtraction, which
                    // would otherwise be unsigned.
                    c4[i][j] = (int32_t)(random() % (2 * limit4 + 1)) - limit4;
                    c4t[j][i] = c4[i][j];
                    dc[i][j] = (int32_t)(random() % (2 * limitDc + 1)) - limitDc;
                }
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 8; ++j)
                    c8[i][j] = (int32_t)(random() % (2 * limit8 + 1)) - limit8;

            // 4x4: dequantise, then rows-first inverse transform.
            std::array<int16_t, 16> levels = Flat<4>(c4), scaled{}, residual{};
            // Scaling is checked before the transform, so a failure tells which of the two kernels
            // is wrong.
            ZetH264Dequantize4x4(levels.data(), 4, scaled.data(), 4, qp);
            ASSERT_EQ(scaled, Flat<4>(Scale4x4(c4, qp)));
            ZetH264InverseTransform4x4(scaled.data(), 4, residual.data(), 4);
            ASSERT_EQ(residual, Flat<4>(Transform4x4(Scale4x4(c4, qp))));
            // Columns first: the same transform of the transposed block, transposed.
            std::array<int16_t, 16> scaledT = Flat<4>(Scale4x4(c4t, qp)), residualT{};
            // Scaling treats (i,j) and (j,i) alike, so the scaled transpose is the transpose of
            // the scaled block. The output is therefore compared with rows and columns exchanged.
            ZetH264InverseTransform4x4ColumnsFirst(scaledT.data(), 4, residualT.data(), 4);
            const Block4 expectedT = Transform4x4(Scale4x4(c4, qp));
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    ASSERT_EQ(residualT[4 * i + j], expectedT[j][i]);
            // In place, as the slice context runs it.
            ZetH264InverseTransform4x4(scaled.data(), 4, scaled.data(), 4);
            ASSERT_EQ(scaled, residual);

            // 8x8.
            std::array<int16_t, 64> levels8 = Flat<8>(c8), scaled8{}, residual8{};
            ZetH264Dequantize8x8(levels8.data(), 8, scaled8.data(), 8, qp);
            ASSERT_EQ(scaled8, Flat<8>(Scale8x8(c8, qp)));
            ZetH264InverseTransform8x8(scaled8.data(), 8, residual8.data(), 8);
            ASSERT_EQ(residual8, Flat<8>(Transform8x8(Scale8x8(c8, qp))));

            // Luma DC: Hadamard, then scaling.
            std::array<int16_t, 16> dcLevels = Flat<4>(dc), dcTransformed{}, dcScaled{};
            // The two kernels together make up LumaDc. The transform comes first because the
            // rounding of the scaling applies to the Hadamard sums, not to single levels.
            ZetH264InverseHadamard4x4(dcLevels.data(), 4, dcTransformed.data(), 4);
            ZetH264DequantizeDc4x4(dcTransformed.data(), 4, dcScaled.data(), 4, qp);
            ASSERT_EQ(dcScaled, Flat<4>(LumaDc(dc, qp)));

            // Chroma DC: scaling, then the halving 2x2 Hadamard.
            const std::array<int32_t, 4> chroma = {dc[0][0], dc[0][1], dc[1][0], dc[1][1]};
            int16_t chromaLevels[4], chromaScaled[4], chromaDc[4];
            for (int k = 0; k < 4; ++k)
                chromaLevels[k] = (int16_t)chroma[k];
            // Here scaling comes first, the reverse of luma DC. The scaling is an exact
            // multiplication, so the order matches ChromaDc as long as the halving is done last.
            ZetH264DequantizeChromaDc2x2(chromaLevels, chromaScaled, qp);
            ZetH264InverseHadamard2x2(chromaScaled, chromaDc);
            const std::array<int32_t, 4> expectedChroma = ChromaDc(chroma, qp);
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(chromaDc[k], expectedChroma[k]) << k;
        }
    }
}

TEST(H264Transform, DequantiseSetDcAndTransformPutsTheDcBeforeTheTransform) {
    // The DC level is 0 while other levels are not, so the -77 seen in the output can come only
    // from the argument.
    const Block4 c = {{{0, 3, 0, -1}, {2, 0, 0, 0}, {0, 0, -2, 0}, {1, 0, 0, 0}}};
    for (int qp : {0, 17, 29, 51}) {
        SCOPED_TRACE(qp);
        Block4 d = Scale4x4(c, qp);
        // Replaced after scaling: the DC passed in is already a scaled value and must not be
        // multiplied again.
        d[0][0] = -77;
        const std::array<int16_t, 16> levels = Flat<4>(c);
        int16_t out[4 * 6] = {};
        ZetH264DequantizeSetDcAndTransform4x4(levels.data(), 4, out, 6, qp, -77, ZetH264InverseTransform4x4);
        const Block4 expected = Transform4x4(d);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(out[6 * i + j], expected[i][j]);
        // The output stride is 6, so columns 4 and 5 belong to the caller and must stay as they
        // were.
        EXPECT_EQ(out[4], 0); // past the block's width
    }
}

// A block whose only level is the DC skips the dequantiser and the kernel:
// its samples must be what the kernel makes of that DC, at the ends of the
// 16-bit range too, and one level anywhere else must still go through both.
TEST(H264Transform, DequantiseSetDcAndTransformOfALoneDcMatchesTheKernel) {
    const ZetH264BlockKernel kernels[] = {ZetH264InverseTransform4x4, ZetH264EncInverseTransform4x4Mmx};
    // The values sit on the edges of (dc + 32) >> 6: -33 gives -1, -32 gives 0, 31 gives 0 and 32
    // gives 1. 32735 + 32 is 32767, the 16-bit maximum, and from 32736 on the sum no longer fits
    // in 16 bits.
    const int16_t dcs[] = {-32768, -1000, -33, -32, 0, 31, 32, 1000, 32735, 32736, 32767};
    // -1 stands for no further level, the lone DC case. The others place a level 1 at (0,1),
    // (1,0), (2,2) and (3,3), so a test for a lone DC that misses a row or column is caught.
    const int32_t acAt[] = {-1, 1, 5 + 0, 2 * 5 + 2, 3 * 5 + 3}; // level positions at level stride 5
    for (const ZetH264BlockKernel kernel : kernels)
        for (const int16_t dc : dcs)
            for (const int32_t ac : acAt) {
                SCOPED_TRACE(testing::Message() << dc << " " << ac);
                int16_t levels[4 * 5] = {};
                if (ac >= 0)
                    levels[ac] = 1;
                int16_t expected[4 * 4];
                ZetH264DspTable.Dequantize4x4(levels, 5, expected, 4, 28);
                expected[0] = dc;
                // The expected block comes from the same kernel as is passed to the tested
                // routine, so each kernel is held to its own behaviour at the ends of the range.
                kernel(expected, 4, expected, 4);
                int16_t out[4 * 6] = {};
                ZetH264DequantizeSetDcAndTransform4x4(levels, 5, out, 6, 28, dc, kernel);
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j)
                        ASSERT_EQ(out[6 * i + j], expected[4 * i + j]) << i << "," << j;
            }
}

TEST(H264Transform, ForwardTransformsAreTheCoreTransform) {
    // 4x4: Y = Cf X Cf^T as a matrix product.
    constexpr int32_t cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    std::mt19937 random(8);
    for (int n = 0; n < 200; ++n) {
        int16_t x[4 * 5] = {}, y[4 * 4] = {};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                x[5 * i + j] = (int16_t)((int32_t)(random() % 511) - 255);
        ZetH264ForwardTransform4x4(x, 5, y, 4);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                int32_t expected = 0;
                for (int k = 0; k < 4; ++k)
                    for (int l = 0; l < 4; ++l)
                        expected += cf[i][k] * x[5 * k + l] * cf[j][l];
                // Exact equality: the transform is unnormalised, its scaling being left to the
                // quantisation factors.
                ASSERT_EQ(y[4 * i + j], expected) << n << " (" << i << "," << j << ")";
            }
    }
    // 8x8: a flat block has only a DC of 64 x the value; one row ramp has no
    // vertical frequencies.
    int16_t flat[64], out[64];
    for (int16_t &v : flat)
        v = 3;
    ZetH264ForwardTransform8x8(flat, 8, out, 8);
    // 64 x 3 = 192, with nothing in the other 63 positions.
    EXPECT_EQ(out[0], 192);
    for (int p = 1; p < 64; ++p)
        EXPECT_EQ(out[p], 0) << p;
}

TEST(H264Transform, QuantiseThenReconstructReturnsTheResidual) {
    // Forward transform, quantisation, scaling and inverse transform give back
    // the residual within the step size; a wrong factor or scale at any
    // position shows as a large error.
    std::mt19937 random(66);
    for (int qp = 0; qp < 12; ++qp) {
        SCOPED_TRACE(qp);
        // The step doubles every 6 QP: 0.625 at QP 0, 1.25 at QP 6. The limit 1 + 2 x step allows
        // an error of 2 at QP 0 and 5 at QP 11.
        const double step = 0.625 * std::pow(2.0, qp / 6.0);
        for (int n = 0; n < 50; ++n) {
            int16_t x[64], coefficients[64], levels[64], scaled[64], back[64];
            for (int16_t &v : x)
                v = (int16_t)((int32_t)(random() % 255) - 127);
            uint32_t result = 0;
            ZetH264ForwardTransform4x4(x, 4, coefficients, 4);
            // The 4x4 path runs with the intra flag set and the 8x8 path below with it clear. The
            // 4x4 path uses the first 16 samples of x, the 8x8 path all 64.
            ZetH264Quantize4x4(coefficients, 4, levels, 4, qp, 1, &result);
            ZetH264Dequantize4x4(levels, 4, scaled, 4, qp);
            ZetH264InverseTransform4x4(scaled, 4, back, 4);
            for (int p = 0; p < 16; ++p)
                ASSERT_LE(std::abs(back[p] - x[p]), 1 + 2 * step) << "4x4 " << p;
            ZetH264ForwardTransform8x8(x, 8, coefficients, 8);
            ZetH264Quantize8x8(coefficients, 8, levels, 8, qp, 0, &result);
            ZetH264Dequantize8x8(levels, 8, scaled, 8, qp);
            ZetH264InverseTransform8x8(scaled, 8, back, 8);
            for (int p = 0; p < 64; ++p)
                ASSERT_LE(std::abs(back[p] - x[p]), 1 + 2 * step) << "8x8 " << p;
        }
    }
}

TEST(H264Kernels, ValueCases) {
    // Nonzero map: one value at row 5, column 9 is 4x4 block (1, 2).
    int16_t block[16 * 18] = {};
    uint8_t map[16];
    // Filled with a nonzero pattern, so the zeros expected below prove that every entry is
    // written.
    memset(map, 0xAA, sizeof(map));
    ZetH264NonzeroBlockMap16x16(block, 18, map);
    for (int b = 0; b < 16; ++b)
        EXPECT_EQ(map[b], 0) << b;
    block[5 * 18 + 9] = -1;
    block[3 * 18 + 16] = 7; // outside the 16 columns
    ZetH264NonzeroBlockMap16x16(block, 18, map);
    // Row 5 / 4 = 1 and column 9 / 4 = 2 give entry 1 x 4 + 2 = 6. The value 7 in column 16 lies
    // in the padding of the stride and must not reach the map.
    for (int b = 0; b < 16; ++b)
        EXPECT_EQ(map[b] != 0, b == 6) << b;

    // 8x8 dequantisation of a level 1 at (0, 0).
    struct {
        int qp;
        int16_t expected;
    } const dequant8[] = {{0, 5}, {36, 320}};
    // Scaled as in Scale8x8: (16 x 20 + 32) >> 6 = 5 at QP 0, and 320 without a shift at QP 36.
    for (const auto &c : dequant8) {
        int16_t levels[64] = {1}, out[64];
        ZetH264Dequantize8x8(levels, 8, out, 8, c.qp);
        EXPECT_EQ(out[0], c.expected) << c.qp;
        for (int p = 1; p < 64; ++p)
            EXPECT_EQ(out[p], 0);
    }

    // Luma DC at QP 0: input 1 rounds to 0 with the intra rounding.
    int16_t dc[16] = {1}, dcLevels[16];
    // Starts at a value the kernel cannot leave in place: the result word must be written even
    // when no level survives.
    uint32_t result = 99;
    ZetH264QuantizeLumaDc4x4(dc, 4, dcLevels, 4, 0, &result);
    EXPECT_EQ(dcLevels[0], 0);
    EXPECT_EQ(result, 0u);

    // Result words: count of nonzero levels, 0x80 when the first is nonzero.
    struct {
        const char *name;
        int16_t coefficients[16];
        int intra;
        int16_t firstLevel;
        uint32_t result;
    } const quant4[] = {
        // (100 x 13107 + 2^15 / 3) >> 15 = 40.
        {"only the first position", {100}, 1, 40, 0x81},
        {"negative first", {-100}, 1, -40, 0x81},
        {"two AC levels", {0, 0, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, 0, -400}, 0, 0, 2},
        // Inter rounding: (2 x 13107 + 5461) >> 15 = 0.
        {"rounding edge", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
    };
    // In the AC case each 400 sits at an odd row and column: (400 x 5243 + 5461) >> 15 = 64, so
    // two levels are counted, and 0x80 stays clear as the first is 0. In the edge case intra
    // rounding would give (26214 + 10922) >> 15 = 1, so the case tells the two roundings apart.
    for (const auto &c : quant4) {
        int16_t levels[16];
        ZetH264Quantize4x4(c.coefficients, 4, levels, 4, 0, c.intra, &result);
        EXPECT_EQ(levels[0], c.firstLevel) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
    // Chroma DC: (x x 13107 + 2 x f) >> 16 with intra 21844 or inter 10922.
    const int16_t chroma[4] = {4, -4, 3, 0};
    int16_t chromaLevels[4];
    // The magnitude is quantised and the sign put back: -4 gives -1 just as 4 gives 1. Two levels
    // with the first nonzero make 0x82.
    ZetH264QuantizeChromaDc2x2(chroma, chromaLevels, 0, 1, &result); // 74272 >> 16 = 1; 61165 >> 16 = 0
    EXPECT_EQ(chromaLevels[0], 1);
    EXPECT_EQ(chromaLevels[1], -1);
    EXPECT_EQ(chromaLevels[2], 0);
    EXPECT_EQ(result, 0x82u);
    ZetH264QuantizeChromaDc2x2(chroma, chromaLevels, 0, 0, &result); // 63350 >> 16 = 0
    EXPECT_EQ(chromaLevels[0], 0);
    EXPECT_EQ(result, 0u);
}

TEST(H264Kernels, ChromaDcThreshold) {
    struct {
        const char *name;
        // The first four levels are Cb and the last four Cr. A group is kept when its magnitudes
        // sum to 2 or more, otherwise it is zeroed; the groups are judged separately, so one can
        // be kept while the other goes.
        int16_t levels[8];
        int16_t expected[8];
        uint8_t flag;
    } const cases[] = {
        {"both groups below 2", {1, 0, 0, 0, 0, -1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"Cb sums to 2", {1, 1, 0, 0, 0, -1, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0}, 1},
        {"Cr kept", {0, 0, 0, 0, 0, -2, 0, 0}, {0, 0, 0, 0, 0, -2, 0, 0}, 1},
        {"all zero", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const auto &c : cases) {
        int16_t levels[8];
        memcpy(levels, c.levels, sizeof(levels));
        // Starts at 1 so that the cases expecting 0 show the flag being cleared. It ends at 1 when
        // either group is kept.
        uint8_t flag = 1;
        ZetH264ThresholdChromaDc(levels, &flag);
        EXPECT_EQ(memcmp(levels, c.expected, sizeof(levels)), 0) << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
    }
}

TEST(H264Kernels, CombinedEncoderKernels) {
    // Luma: a flat 10 in block 9 (quadrant 2, top-right 4x4) only. Its DC is
    // 16 x 10 = 160 and quantises at QP 0 to (160 x 13107 + 10922) >> 15 = 64.
    int16_t luma[256] = {};
    // Each 8x8 quadrant takes 64 consecutive values with a stride of 8, so quadrant 2 starts at
    // 128 and its top-right 4x4 block at 128 + 4.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            luma[128 + 8 * i + 4 + j] = 10;
    uint8_t coded = 0xFF;
    ZetH264TransformQuantizeLuma4x4Blocks(luma, 0, 1, &coded);
    // One bit per 8x8 quadrant: quadrant 2 gives 1 << 2. The starting 0xFF shows that the bits of
    // empty quadrants are cleared.
    EXPECT_EQ(coded, 0x04);
    // The levels replace the residual in place, so the samples of 10 must be gone and only the DC
    // position of the block may hold a value.
    for (int p = 0; p < 256; ++p)
        EXPECT_EQ(luma[p], p == 128 + 4 ? 64 : 0) << p;

    // Chroma: a flat Cb block 2 (DC only) keeps the Cb flag; a ramp in Cr
    // block 1 has AC levels and raises the Cr flag to 2.
    int16_t chroma[128] = {};
    for (int p = 0; p < 16; ++p) {
        // Unlike luma, each 4x4 chroma block is 16 consecutive values: Cb block 2 starts at 2 x 16
        // = 32 and Cr block 1 at 64 + 16.
        chroma[32 + p] = 10;
        chroma[64 + 16 + p] = (int16_t)(20 * (p % 4));
    }
    uint8_t cb = 1, cr = 1;
    ZetH264TransformQuantizeChroma(chroma, 0, 1, &cb, &cr);
    EXPECT_EQ(cb, 1);
    EXPECT_EQ(cr, 2);
    EXPECT_EQ(chroma[32], 64);
    for (int p = 1; p < 16; ++p)
        EXPECT_EQ(chroma[32 + p], 0) << p;
    // Ramp 0, 20, 40, 60 per row: row DC 480 -> (480 x 13107 + 10922) >> 15 = 192.
    EXPECT_EQ(chroma[64 + 16], 192);
    // The first horizontal frequency of the ramp is 4 x (20 - 40 - 2 x 60) = -560, far above what
    // rounds to 0 at QP 0.
    EXPECT_NE(chroma[64 + 16 + 1], 0);
}

TEST(H264Kernels, MotionVectorsAndIntraNeighbourMask) {
    // The other three entries differ from the first, so one that is not overwritten is noticed.
    ZetH264MotionVector entries[4] = {{5, -3}, {1, 1}, {2, 2}, {3, 3}};
    ZetH264ReplicateMotionVector4(entries);
    for (const auto &v : entries) {
        EXPECT_EQ(v.x, 5);
        EXPECT_EQ(v.y, -3);
    }
    // The ends of the 16-bit range show that neither component is narrowed or disturbed by the
    // other when the pair is copied.
    const ZetH264MotionVector source = {-32768, 32767};
    ZetH264FillMotionVector4(entries, &source);
    for (const auto &v : entries) {
        EXPECT_EQ(v.x, -32768);
        EXPECT_EQ(v.y, 32767);
    }

    // A 3-wide layer; the current macroblock is record 4 (row 1, column 1):
    // top-left 0, top 1, top-right 2, left 3.
    struct {
        const char *name;
        // The mask bits do not follow this order: the cases give top-left 1, top 4 and left 8,
        // which leaves 2 for top-right. An inter top thus turns 15 into 11, and an intra base
        // top-left turns it into 14.
        uint16_t kinds[4]; // top-left, top, top-right, left
        uint32_t flags;
        uint32_t expected;
    } const cases[] = {
        {"only the top is inter", {0, ZET_H264_MB_P, 1, 2}, 15, 11},
        {"intra base layer counts as inter", {ZET_H264_MB_INTRA_BASE, 3, 0, 0}, 15, 14},
        {"every neighbour inter", {101, 102, 110, 100}, 15, 0},
        {"clear bits are not examined", {101, 102, 110, 100}, 0, 0},
        {"all intra", {0, 1, 2, 3}, 15, 15},
        {"left inter, only left asked", {0, 0, 0, 101}, 8, 0},
    };
    for (const auto &c : cases) {
        // Two rows of three records. The routine gets a pointer to record 4 and the width 3, and
        // finds its neighbours at offsets -4, -3, -2 and -1, so the record must have a full row
        // before it.
        ZetH264MbData records[6];
        ZetH264MbDataInit(records, 6);
        records[0].kind = c.kinds[0];
        records[1].kind = c.kinds[1];
        records[2].kind = c.kinds[2];
        records[3].kind = c.kinds[3];
        records[4].kind = ZET_H264_MB_P; // the current one is not examined
        EXPECT_EQ(ZetH264MaskIntraNeighbours(&records[4], 3, c.flags), c.expected) << c.name;
    }
}

TEST(H264Kernels, DecoderRoutines) {
    // Average of two 6x4 images with different strides, rounding up at .5.
    ZetTestAllocator allocator;
    ZetYuv420Image a, b, out;
    ASSERT_NE(ZetYuv420ImageConstruct(&a, 6, 4, nullptr, allocator), nullptr);
    // The borders give this image another pitch than the other two, so a routine that uses one
    // pitch for all three would read the wrong samples.
    ASSERT_NE(ZetYuv420ImageConstructWithBorders(&b, 6, 4, 32, 16, nullptr, allocator), nullptr);
    ASSERT_NE(ZetYuv420ImageConstruct(&out, 6, 4, nullptr, allocator), nullptr);
    const ZetVideoPlane *planes[3][3] = {{&a.y, &b.y, &out.y}, {&a.u, &b.u, &out.u}, {&a.v, &b.v, &out.v}};
    for (int p = 0; p < 3; ++p) {
        const uint32_t w = ZetVideoPlaneGetWidth(planes[p][2]), h = ZetVideoPlaneGetHeight(planes[p][2]);
        for (uint32_t i = 0; i < h; ++i)
            for (uint32_t j = 0; j < w; ++j) {
                // The row number rises in one image and falls in the other, so it cancels in the
                // sum: the average depends on plane and column alone, and rows paired wrongly show
                // up.
                ZetVideoPlaneGetData(planes[p][0])[i * ZetVideoPlaneGetPitch(planes[p][0]) + j] =
                    (uint8_t)(10 * p + i + j);
                ZetVideoPlaneGetData(planes[p][1])[i * ZetVideoPlaneGetPitch(planes[p][1]) + j] =
                    (uint8_t)(255 - i);
            }
    }
    ZetH264AveragePictures(&a, &b, &out);
    for (int p = 0; p < 3; ++p) {
        const uint32_t w = ZetVideoPlaneGetWidth(planes[p][2]), h = ZetVideoPlaneGetHeight(planes[p][2]);
        // Chroma is halved in both directions, so its planes are 3 x 2; the odd width leaves no
        // room for a routine that writes in pairs. At the first luma sample (0 + 255 + 1) / 2 is
        // 128, where truncation would give 127.
        EXPECT_EQ(w, p == 0 ? 6u : 3u);
        for (uint32_t i = 0; i < h; ++i)
            for (uint32_t j = 0; j < w; ++j)
                EXPECT_EQ(ZetVideoPlaneGetData(planes[p][2])[i * ZetVideoPlaneGetPitch(planes[p][2]) + j],
                          (10 * p + i + j + 255 - i + 1) / 2)
                    << p << " " << i << " " << j;
    }
    ZetYuv420ImageDestruct(&a);
    ZetYuv420ImageDestruct(&b);
    ZetYuv420ImageDestruct(&out);

    // Clearing touches the 16x16 and two 8x8 blocks only.
    int16_t luma[16 * 20], cb[8 * 10], cr[8 * 10];
    for (int16_t &v : luma)
        v = 7;
    for (int p = 0; p < 80; ++p)
        cb[p] = cr[p] = 9;
    ZetH264ClearMbCoefficients(luma, cb, cr, 20, 10);
    // p % 20 is the column, so columns 0 to 15 must be 0 in all 16 rows and columns 16 to 19
    // untouched.
    for (int p = 0; p < 16 * 20; ++p)
        EXPECT_EQ(luma[p], p % 20 < 16 ? 0 : 7) << p;
    for (int p = 0; p < 80; ++p) {
        EXPECT_EQ(cb[p], p % 10 < 8 ? 0 : 9) << p;
        EXPECT_EQ(cr[p], p % 10 < 8 ? 0 : 9) << p;
    }
}
