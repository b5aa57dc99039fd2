// Intra predictors against a transcription of the standard's intra prediction
// processes (4x4, 8x8 with its reference filtering, 16x16, 4:2:0 chroma),
// written here sample by sample in the standard's p[x, y] notation, on random
// neighbours under every availability combination for which a mode is defined;
// plus the value cases and the block-order routines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "h264/ZetH264IntraPred.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Picture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Checks four intra predictors by running them on random samples and comparing the output with
// slower references that work out one sample at a time. Both sides read the same Area, where
// neighbours exist in memory whatever the flags say, so using a neighbour flagged as missing tends
// to show up as a mismatch. A table ties each predictor to its reference, block size, mode count
// and needed neighbours, and the first test walks it over seeds, flags and modes. The later tests
// use fixed values or direct calls for the filters, the block orders and the intra macroblock
// copy.
constexpr uint32_t kLeft = ZET_H264_NEIGHBOUR_LEFT, kTop = ZET_H264_NEIGHBOUR_TOP;
constexpr uint32_t kTopRight = ZET_H264_NEIGHBOUR_TOP_RIGHT, kTopLeft = ZET_H264_NEIGHBOUR_TOP_LEFT;
// A 16x16 block at (16, 16) keeps 16 columns on either side. The 8x8 modes read the top row up to
// x = 15, which is column 31 of the area and still inside it.
constexpr int32_t kStride = 48;

// Only the plane modes need this clamp. The other modes copy samples or average them with weights
// that sum to the divisor, so they stay within 0 to 255.
int Clip1(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// A 48x48 random area; blocks sit at (16, 16).
struct Area {
    std::vector<uint8_t> samples = std::vector<uint8_t>(kStride * kStride);
    // A given seed reproduces the same samples on every run, so a mismatch can be replayed from
    // the seed.
    explicit Area(uint32_t seed) {
        std::mt19937 rng(seed);
        for (auto &s : samples)
            s = (uint8_t)rng();
    }
    // p[0, 0] is index 16 * 48 + 16 = 784, so p[-1, -1] is index 784 - 48 - 1 = 735. The negative
    // offsets stay inside the vector because 16 rows and 16 columns precede the block.
    const uint8_t *Origin() const { return samples.data() + 16 * kStride + 16; }
    // The neighbour sample p[x, y] of the block (x or y is -1).
    int P(int x, int y) const { return Origin()[y * kStride + x]; }
};

using Block = std::vector<std::vector<int>>; // [y][x]

// Which neighbours a mode needs before the standard defines its result.
bool Defined(uint32_t flags, uint32_t needs) { return (flags & needs) == needs; }

// Modes 3 and 7 also read top-right samples but do not require them, because the references
// replace missing ones with the last top sample. Mode 2 falls to the default since DC has a result
// for any set of neighbours.
uint32_t NeedsNxN(uint32_t mode) {
    switch (mode) {
    case 0:
    case 3:
    case 7: return kTop;
    case 1:
    case 8: return kLeft;
    case 4:
    case 5:
    case 6: return kTop | kLeft | kTopLeft;
    default: return 0;
    }
}

// The standard's Intra NxN modes over neighbour samples p(x, y) (y = -1: the
// top row and corner). Written with the 8x8 formulas, which the 4x4 ones equal
// at N = 4 (their index ranges only reach x = 0 or y = 0 where they differ).
template <int N, typename Neighbours> Block StandardNxN(const Neighbours &p, uint32_t flags, uint32_t mode) {
    // A DC over one side averages N samples and shifts by kLog2; over both sides it averages 2N
    // samples and shifts by one more.
    constexpr int kLog2 = N == 4 ? 2 : 3;
    Block pred(N, std::vector<int>(N));
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            int v = 0;
            switch (mode) {
            case 0: v = p(x, -1); break;
            case 1: v = p(-1, y); break;
            // The sums are taken over both sides whatever the flags say, and the flags then pick
            // which sum counts. With N = 4, st = 40 and sl = 80, both sides give (120 + 4) >> 3 =
            // 15, while the left alone gives (80 + 2) >> 2 = 20.
            case 2: {
                int st = 0, sl = 0;
                for (int i = 0; i < N; ++i) {
                    st += p(i, -1);
                    sl += p(-1, i);
                }
                if ((flags & kTop) && (flags & kLeft))
                    v = (st + sl + N) >> (kLog2 + 1);
                else if (flags & kLeft)
                    v = (sl + N / 2) >> kLog2;
                else if (flags & kTop)
                    v = (st + N / 2) >> kLog2;
                else
                    v = 128;
                break;
            }
            case 3:
                // The bottom-right sample would need p[2N, -1], one past the top-right row, so the
                // last sample takes that weight too. For N = 4 this is p[6, -1] + 3 * p[7, -1].
                v = (x == N - 1 && y == N - 1) ? (p(2 * N - 2, -1) + 3 * p(2 * N - 1, -1) + 2) >> 2
                                               : (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
                break;
            case 4:
                // Either branch may reach the corner: x = 1, y = 0 reads p[-1, -1], p[0, -1] and
                // p[1, -1]. That is why the mode needs the top-left neighbour as well as both
                // sides.
                if (x > y)
                    v = (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
                else if (x < y)
                    v = (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
                else
                    v = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
                break;
            case 5: {
                // The sign of z tells whether the direction ends in the top row or the left
                // column, and its parity selects the two-tap or three-tap average. In a 4x4 block,
                // x = 0, y = 3 gives z = -3 and reads p[-1, 2], p[-1, 1] and p[-1, 0].
                const int z = 2 * x - y;
                if (z >= 0 && !(z & 1))
                    v = (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
                else if (z >= 0)
                    v = (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
                else if (z == -1)
                    v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
                else
                    v = (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2;
                break;
            }
            case 6: {
                // This is mode 5 with the roles of x and y exchanged, so x = 3, y = 0 gives z = -3
                // and reads p[2, -1], p[1, -1] and p[0, -1].
                const int z = 2 * y - x;
                if (z >= 0 && !(z & 1))
                    v = (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
                else if (z >= 0)
                    v = (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
                else if (z == -1)
                    v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
                else
                    v = (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2;
                break;
            }
            case 7:
                // No end case is needed here: the furthest index is x + (y >> 1) + 2, which is 6
                // for N = 4 and 12 for N = 8, below the 2N samples of the top row.
                if (!(y & 1))
                    v = (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
                else
                    v = (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
                break;
            case 8: {
                // The left column has no samples below N - 1, so the formula changes near its end.
                // For N = 4 the limit is z = 5: smaller values interpolate, 5 weights p[-1, 3] by
                // three, and larger values repeat p[-1, 3].
                const int z = x + 2 * y;
                if (z < 2 * N - 3 && !(z & 1))
                    v = (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
                else if (z < 2 * N - 3)
                    v = (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
                else if (z == 2 * N - 3)
                    v = (p(-1, N - 2) + 3 * p(-1, N - 1) + 2) >> 2;
                else
                    v = p(-1, N - 1);
                break;
            }
            }
            pred[y][x] = v;
        }
    return pred;
}

// Intra 4x4: the top-right samples are p[3, -1] when not available.
Block Standard4x4(const Area &a, uint32_t flags, uint32_t mode) {
    // The substitution covers only x > 3 in the top row. The area still holds other random samples
    // there, so a predictor that read them without the flag would be likely to differ.
    auto p = [&](int x, int y) { return (y == -1 && x > 3 && !(flags & kTopRight)) ? a.P(3, -1) : a.P(x, y); };
    return StandardNxN<4>(p, flags, mode);
}

// Intra 8x8: the reference sample filtering, then the modes on p'.
Block Standard8x8(const Area &a, uint32_t flags, uint32_t mode) {
    const bool top = flags & kTop, left = flags & kLeft, topLeft = flags & kTopLeft;
    // The replacement happens before filtering, so ft[7] to ft[15] are all computed from the
    // repeated p[7, -1] when the top-right is missing.
    auto p = [&](int x, int y) { return (y == -1 && x > 7 && !(flags & kTopRight)) ? a.P(7, -1) : a.P(x, y); };
    // The corner keeps its raw value when neither side is available. Without the top-left flag its
    // value does not matter, since the modes that read the corner are then skipped by the caller.
    int ft[16], fl[8], fc = p(-1, -1);
    // Without the corner the first sample takes its weight as well, so the weights still sum to
    // four. With p[0, -1] = 10 and p[1, -1] = 20 the result is (30 + 20 + 2) >> 2 = 13.
    ft[0] = topLeft ? (p(-1, -1) + 2 * p(0, -1) + p(1, -1) + 2) >> 2 : (3 * p(0, -1) + p(1, -1) + 2) >> 2;
    for (int x = 1; x < 15; ++x)
        ft[x] = (p(x - 1, -1) + 2 * p(x, -1) + p(x + 1, -1) + 2) >> 2;
    ft[15] = (p(14, -1) + 3 * p(15, -1) + 2) >> 2;
    // A missing side hands its weight to the corner itself, so one, two or no sides change the
    // result and the three cases must stay apart.
    if (topLeft) {
        if (!top && left)
            fc = (3 * p(-1, -1) + p(-1, 0) + 2) >> 2;
        else if (top && !left)
            fc = (3 * p(-1, -1) + p(0, -1) + 2) >> 2;
        else if (top && left)
            fc = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    }
    fl[0] = topLeft ? (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1) + 2) >> 2 : (3 * p(-1, 0) + p(-1, 1) + 2) >> 2;
    for (int y = 1; y < 7; ++y)
        fl[y] = (p(-1, y - 1) + 2 * p(-1, y) + p(-1, y + 1) + 2) >> 2;
    fl[7] = (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
    // The row test comes first so that (-1, -1) yields fc. Testing x first would index fl with -1.
    auto filtered = [&](int x, int y) { return y == -1 ? (x == -1 ? fc : ft[x]) : fl[y]; };
    return StandardNxN<8>(filtered, flags, mode);
}

Block Standard16x16(const Area &a, uint32_t flags, uint32_t mode) {
    auto p = [&](int x, int y) { return a.P(x, y); };
    Block pred(16, std::vector<int>(16));
    int st = 0, sl = 0, h = 0, v = 0;
    for (int i = 0; i < 16; ++i) {
        st += p(i, -1);
        sl += p(-1, i);
    }
    // At i = 7 the subtracted sample is p[-1, -1] in both sums, which is why plane mode needs the
    // top-left neighbour.
    for (int i = 0; i <= 7; ++i) {
        h += (i + 1) * (p(8 + i, -1) - p(6 - i, -1));
        v += (i + 1) * (p(-1, 8 + i) - p(-1, 6 - i));
    }
    // The slopes are in units of 1/32 sample. A top row rising by 1 per column, corner included,
    // gives h = 2 * 204 = 408 and pb = (2040 + 32) >> 6 = 32, one sample step per column after the
    // final shift by 5.
    const int pa = 16 * (p(-1, 15) + p(15, -1)), pb = (5 * h + 32) >> 6, pc = (5 * v + 32) >> 6;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            switch (mode) {
            case 0: pred[y][x] = p(x, -1); break;
            case 1: pred[y][x] = p(-1, y); break;
            case 2:
                pred[y][x] = (flags & kTop) && (flags & kLeft) ? (st + sl + 16) >> 5
                             : (flags & kLeft)                 ? (sl + 8) >> 4
                             : (flags & kTop)                  ? (st + 8) >> 4
                                                               : 128;
                break;
            // The plane is centred on (7, 7), where only pa is left: the rounded mean of the two
            // far end samples. Extrapolating to the block's edges can leave the sample range,
            // hence the clamp.
            case 3: pred[y][x] = Clip1((pa + pb * (x - 7) + pc * (y - 7) + 16) >> 5); break;
            }
    return pred;
}

// Chroma numbers its modes differently from 16x16: 0 is DC, 1 horizontal, 2 vertical and 3 plane.
Block StandardChroma(const Area &a, uint32_t flags, uint32_t mode) {
    auto p = [&](int x, int y) { return a.P(x, y); };
    const bool top = flags & kTop, left = flags & kLeft;
    Block pred(8, std::vector<int>(8));
    int h = 0, v = 0;
    for (int i = 0; i <= 3; ++i) {
        h += (i + 1) * (p(4 + i, -1) - p(2 - i, -1));
        v += (i + 1) * (p(-1, 4 + i) - p(-1, 2 - i));
    }
    // The factor 34 suits the shorter 8-sample edge: a rise of 1 per column gives h = 2 * 30 = 60
    // and pb = (2040 + 32) >> 6 = 32, the same scale as in 16x16.
    const int pa = 16 * (p(-1, 7) + p(7, -1)), pb = (34 * h + 32) >> 6, pc = (34 * v + 32) >> 6;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            switch (mode) {
            case 0: {
                // Masking with 4 gives the origin of the 4x4 quadrant, so each quadrant has its
                // own DC from the four samples above and to the left in line with it. Sample (5,
                // 1) sums p[4..7, -1] and p[-1, 0..3].
                const int xO = x & 4, yO = y & 4;
                int st = 0, sl = 0;
                for (int i = 0; i < 4; ++i) {
                    st += p(i + xO, -1);
                    sl += p(-1, i + yO);
                }
                int dc = 128;
                if ((xO == 0 && yO == 0) || (xO > 0 && yO > 0)) {
                    if (top && left)
                        dc = (st + sl + 4) >> 3;
                    else if (left)
                        dc = (sl + 2) >> 2;
                    else if (top)
                        dc = (st + 2) >> 2;
                } else if (xO > 0) {
                    // The top-right quadrant uses the top samples alone even when the left ones
                    // are available, because the left column does not touch it. The left is only a
                    // fallback.
                    if (top)
                        dc = (st + 2) >> 2;
                    else if (left)
                        dc = (sl + 2) >> 2;
                } else {
                    // The bottom-left quadrant mirrors this and prefers the left samples, so
                    // swapping the two tests would change the result when both sides exist.
                    if (left)
                        dc = (sl + 2) >> 2;
                    else if (top)
                        dc = (st + 2) >> 2;
                }
                pred[y][x] = dc;
                break;
            }
            case 1: pred[y][x] = p(-1, y); break;
            case 2: pred[y][x] = p(x, -1); break;
            case 3: pred[y][x] = Clip1((pa + pb * (x - 3) + pc * (y - 3) + 16) >> 5); break;
            }
        }
    return pred;
}

using Predictor = ZetH264CodecStatus (*)(const uint8_t *, int32_t, uint8_t *, int32_t, uint32_t, uint32_t);

struct IntraShape {
    const char *name;
    Predictor predict;
    std::function<Block(const Area &, uint32_t, uint32_t)> standard;
    // Serves as width, height and destination stride, so the predicted samples lie packed in dst.
    int size;
    uint32_t modes;
    std::function<uint32_t(uint32_t)> needs;
};

TEST(H264IntraPred, EveryModeUnderEveryAvailabilityEqualsTheStandard) {
    const IntraShape shapes[] = {
        {"4x4", ZetH264PredictIntra4x4, Standard4x4, 4, 9, NeedsNxN},
        {"8x8", ZetH264PredictIntra8x8, Standard8x8, 8, 9, NeedsNxN},
        {"16x16", ZetH264PredictIntra16x16, Standard16x16, 16, 4,
         [](uint32_t m) {
             // Modes 0 and 1 need top and left here, while the chroma row has them the other way
             // round. The table keeps a separate function for each.
             return m == 0 ? kTop : m == 1 ? kLeft : m == 3 ? kTop | kLeft | kTopLeft : 0u;
         }},
        {"chroma", ZetH264PredictChroma, StandardChroma, 8, 4,
         [](uint32_t m) {
             return m == 1 ? kLeft : m == 2 ? kTop : m == 3 ? kTop | kLeft | kTopLeft : 0u;
         }},
    };
    uint32_t compared = 0;
    for (const IntraShape &shape : shapes)
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            // 8x8 and chroma share size 8 and therefore run on the same areas; the other two
            // shapes get their own.
            const Area area(seed * 7919u + (uint32_t)shape.size);
            for (uint32_t flags = 0; flags < 16; ++flags)
                for (uint32_t mode = 0; mode < shape.modes; ++mode) {
                    // Combinations without a defined result are skipped, not expected to fail, so
                    // this test says nothing about what a predictor does with them.
                    if (!Defined(flags, shape.needs(mode)))
                        continue;
                    uint8_t dst[16 * 16];
                    // Refilling before each call keeps the previous result from passing as this
                    // one, and a sample left unwritten shows unless 0xA5 happens to be expected.
                    memset(dst, 0xA5, sizeof(dst));
                    ASSERT_EQ(shape.predict(area.Origin(), kStride, dst, shape.size, flags, mode), 0u);
                    const Block expected = shape.standard(area, flags, mode);
                    for (int y = 0; y < shape.size; ++y)
                        for (int x = 0; x < shape.size; ++x)
                            ASSERT_EQ(dst[y * shape.size + x], expected[y][x])
                                << shape.name << " mode " << mode << " flags " << flags << " seed " << seed << " at ("
                                << x << ", " << y << ")";
                    ++compared;
                }
        }
    // Guards against a gate that skips nearly everything. A seed gives 62 + 62 + 34 + 34 = 192
    // comparisons, so the 20 seeds give 3840.
    EXPECT_GT(compared, 1000u);
}

// All four neighbours are flagged as available, so the mode is the only reason to refuse. The
// numbers used are the first ones past each valid range: 4 for 16x16 and chroma, 9 for 4x4 and
// 8x8.
TEST(H264IntraPred, UnknownModesAreRefused) {
    const Area area(3);
    uint8_t dst[256];
    EXPECT_EQ(ZetH264PredictIntra16x16(area.Origin(), kStride, dst, 16, 15, 4), 32u);
    EXPECT_EQ(ZetH264PredictIntra8x8(area.Origin(), kStride, dst, 8, 15, 9), 32u);
    EXPECT_EQ(ZetH264PredictIntra4x4(area.Origin(), kStride, dst, 4, 15, 9), 32u);
    EXPECT_EQ(ZetH264PredictChroma(area.Origin(), kStride, dst, 8, 15, 4), 32u);
}

TEST(H264IntraPred, DcValueCases) {
    Area area(5);
    uint8_t dst[256];
    // No neighbour: 128 everywhere.
    ASSERT_EQ(ZetH264PredictIntra16x16(area.Origin(), kStride, dst, 16, 0, 2), 0u);
    for (uint8_t v : dst)
        EXPECT_EQ(v, 128);
    // Only a left column of 16 samples of 10 (the top row is random and ignored).
    for (int y = 0; y < 16; ++y)
        area.samples[(16 + y) * kStride + 15] = 10;
    // The left samples sum to 160 and (160 + 8) >> 4 = 10. The top-left flag is set as well to
    // show that the corner does not enter a DC.
    ASSERT_EQ(ZetH264PredictIntra16x16(area.Origin(), kStride, dst, 16, kLeft | kTopLeft, 2), 0u);
    for (uint8_t v : dst)
        EXPECT_EQ(v, 10);
}

TEST(H264IntraPred, FourByFourDiagonalWithoutTopRightRepeatsTheLastTopSample) {
    Area area(9);
    uint8_t withoutTopRight[16], substituted[16];
    ASSERT_EQ(ZetH264PredictIntra4x4(area.Origin(), kStride, withoutTopRight, 4, kTop | kLeft, 3), 0u);
    // Overwrites p[4..7, -1] with p[3, -1] only after the first prediction, which therefore ran
    // with random samples in those places.
    for (int x = 4; x < 8; ++x)
        area.samples[15 * kStride + 16 + x] = area.samples[15 * kStride + 16 + 3];
    ASSERT_EQ(ZetH264PredictIntra4x4(area.Origin(), kStride, substituted, 4, kTop | kLeft | kTopRight, 3), 0u);
    EXPECT_EQ(memcmp(withoutTopRight, substituted, 16), 0);
}

TEST(H264IntraPred, EightByEightFilteringWithoutTopLeft) {
    Area area(11);
    // From this pointer, topLeft[x + 1] is p[x, -1] and topLeft[(y + 1) * kStride] is p[-1, y].
    const uint8_t *topLeft = area.Origin() - kStride - 1;
    uint8_t top[16], left[8];
    ZetH264FilterTopSamples8x8(kTop | kTopRight, top, topLeft);
    EXPECT_EQ(top[0], (3 * topLeft[1] + topLeft[2] + 2) >> 2);
    // The array left is used again for the DC sum below, so it must stay filtered without the
    // corner.
    ZetH264FilterLeftSamples8x8(kStride, left, topLeft, kLeft);
    EXPECT_EQ(left[0], (3 * topLeft[kStride] + topLeft[2 * kStride] + 2) >> 2);
    // With the corner: a plain (1, 2, 1) tap over it.
    ZetH264FilterTopSamples8x8(kTop | kTopLeft, top, topLeft);
    EXPECT_EQ(top[0], (topLeft[0] + 2 * topLeft[1] + topLeft[2] + 2) >> 2);
    EXPECT_EQ(ZetH264FilterCornerSample8x8(topLeft, kStride),
              (topLeft[1] + 2 * topLeft[0] + topLeft[kStride] + 2) >> 2);

    // DC without the top-left sample: sum of the filtered top and left samples.
    uint8_t dst[64];
    ASSERT_EQ(ZetH264PredictIntra8x8(area.Origin(), kStride, dst, 8, kTop | kLeft | kTopRight, 2), 0u);
    // The top row has to be filtered again: the previous call used the corner and left out the
    // top-right, while the prediction above did the reverse.
    ZetH264FilterTopSamples8x8(kTop | kTopRight, top, topLeft);
    int sum = 0;
    for (int i = 0; i < 8; ++i)
        sum += top[i] + left[i];
    for (uint8_t v : dst)
        EXPECT_EQ(v, (sum + 8) >> 4);
}

TEST(H264IntraPred, BlockOrderMaps) {
    uint8_t raster[16], order[16], back[16];
    for (int i = 0; i < 16; ++i)
        raster[i] = (uint8_t)(100 + i);
    EXPECT_EQ(ZetH264RasterToBlockOrder(order, raster, ZET_TRUE), order);
    // Block 2 of the standard's order is raster block 4 (second row, first column).
    const uint8_t expected[16] = {100, 101, 104, 105, 102, 103, 106, 107, 108, 109, 112, 113, 110, 111, 114, 115};
    EXPECT_EQ(memcmp(order, expected, 16), 0);
    // The map only swaps 2 with 4, 3 with 5, 10 with 12 and 11 with 13, so applying it twice
    // restores the input.
    ZetH264RasterToBlockOrder(back, order, ZET_TRUE);
    EXPECT_EQ(memcmp(back, raster, 16), 0);
    memset(back, 7, 16);
    ZetH264RasterToBlockOrder(back, raster, ZET_FALSE);
    for (uint8_t v : back)
        EXPECT_EQ(v, 7);

    uint8_t source[16] = {}, merged[16];
    // Entry 5 is row 1, column 1 in raster order and lies in the top-left 8x8 block. Read in block
    // order it would belong to the top-right one, so this entry shows that the source is taken as
    // raster in both calls.
    source[5] = 1;
    memset(merged, 9, 16);
    ZetH264MergeNonzero8x8(merged, source, ZET_TRUE);
    const uint8_t blockOrder[16] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(merged, blockOrder, 16), 0);
    ZetH264MergeNonzero8x8(merged, source, ZET_FALSE);
    const uint8_t rasterOrder[16] = {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(merged, rasterOrder, 16), 0);
}

TEST(H264IntraPred, ChromaDcGatherAndIntraMacroblockCopy) {
    int16_t coefficients[4 * 64];
    // Each coefficient holds its own index, so the gathered values show where they were read: with
    // 16 per row, 0, 4, 64 and 68 are the corners of four 4x4 blocks.
    for (int i = 0; i < 4 * 64; ++i)
        coefficients[i] = (int16_t)i;
    int16_t dc[4];
    ZetH264GatherChromaDc(dc, coefficients, 16);
    EXPECT_EQ(dc[0], 0);
    EXPECT_EQ(dc[1], 4);
    EXPECT_EQ(dc[2], 64);
    EXPECT_EQ(dc[3], 68);

    ZetTestAllocator allocator;
    ZetH264Picture source, destination;
    ASSERT_NE(ZetH264PictureConstruct(&source, 32, 16, ZET_FALSE, ZET_TRUE, allocator), nullptr);
    ASSERT_NE(ZetH264PictureConstruct(&destination, 32, 16, ZET_FALSE, ZET_TRUE, allocator), nullptr);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            source.luma[y * source.lumaStride + x] = (uint8_t)(x + 1);
            destination.luma[y * destination.lumaStride + x] = 0;
        }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // Cb and Cr get different values so that mixing up the planes would show, and nonzero
            // ones so that a copy differs from the cleared destination.
            source.cb[y * source.chromaStride + x] = 50;
            source.cr[y * source.chromaStride + x] = 60;
            destination.cb[y * destination.chromaStride + x] = destination.cr[y * destination.chromaStride + x] = 0;
        }
    ZetH264MbData records[2]{};
    ZetH264MbDataInit(records, 2);
    records[0].lumaOffset = 0;
    records[0].chromaOffset = 0;
    records[0].kind = ZET_H264_MB_INTRA_BASE;
    records[1].lumaOffset = 16;
    records[1].chromaOffset = 8;
    // The kind must be set after the initialisation, which makes the records intra and would have
    // this macroblock copied too.
    records[1].kind = ZET_H264_MB_P;
    ZetH264CopyIntraMbs(&destination, &source, records, 2);
    // The last luma sample of the first macroblock holds 15 + 1 = 16, so the copy has reached its
    // far corner.
    EXPECT_EQ(destination.luma[15 * destination.lumaStride + 15], 16);
    EXPECT_EQ(destination.luma[16], 0); // the inter macroblock stays
    EXPECT_EQ(destination.cb[7 * destination.chromaStride + 7], 50);
    EXPECT_EQ(destination.cr[7 * destination.chromaStride + 7], 60);
    EXPECT_EQ(destination.cr[8], 0);
    ZetH264PictureDestruct(&source);
    ZetH264PictureDestruct(&destination);
}

} // namespace
