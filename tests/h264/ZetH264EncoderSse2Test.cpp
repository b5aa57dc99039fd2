// The encoder's SSE2 codec slots: hand-computed cases, and every slot against
// its portable routine on random blocks within the ranges where the two agree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "h264/ZetH264DspInternal.h"
#include "support/ZetKernelEquality.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

using Run = ZetKernelRun<ZetH264DspRoutines>;

bool MachineHasSse2() { return (ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_SSE2) != 0; }

// The vector masks this processor can run: SSE2 alone, with SSE, with SSSE3, and with AVX2 where it has it.
std::vector<uint32_t> VectorMasks() {
    const uint32_t sse2 = ZET_VIDEO_CPU_SSE2, all = ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_SSSE3;
    std::vector<uint32_t> masks = {sse2, sse2 | ZET_VIDEO_CPU_SSE, all};
    if ((ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_AVX2) != 0)
        masks.push_back(all | ZET_VIDEO_CPU_AVX2);
    return masks;
}

// Passing ZET_VIDEO_CPU_NONE gives the portable routines. Tables come back by value, so a test can
// hold two and run the same input through both.
ZetH264DspRoutines TableFor(uint32_t features) {
    ZetH264DspRoutines table{};
    ZetH264DspTableBuild(&table, features, ZetH264DspVersionsGet());
    return table;
}

class EncoderSse2 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!MachineHasSse2())
            GTEST_SKIP() << "no SSE2 here";
        // SSSE3 and AVX2 are left out on purpose, so the hand-computed cases reach the SSE2 slots
        // on newer processors too.
        k_ = TableFor(ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2);
    }
    ZetH264DspRoutines k_{};
};

// Rounding has two halves: entries 0 to 51 hold a sixth of 2^shift and entries from 52 on a third,
// the half that the intra case reads. For 4x4 at QP 0, 32768 / 6 gives 5461 and 32768 / 3 gives
// 10922. The DC row doubles those rounded values, hence 21844 where the 8x8 row has 65536 / 3 =
// 21845.
TEST(EncoderQuantTables, RowsAtTheFirstQpsAndTheirGrowth) {
    const struct {
        const ZetH264QuantParams *table;
        int32_t shift, rounding0, rounding1;
    } cases[] = {{&kZetH264QuantParams4x4, 15, 5461, 10922},
                 {&kZetH264QuantParamsDc, 16, 10922, 21844},
                 {&kZetH264QuantParams8x8, 16, 10922, 21845}};
    for (const auto &c : cases) {
        for (int32_t qp = 0; qp < 6; ++qp) {
            EXPECT_EQ(c.table->shift[qp], c.shift);
            EXPECT_EQ(c.table->qpMod6[qp], qp);
            EXPECT_EQ(c.table->rounding[qp], c.rounding0);
            EXPECT_EQ(c.table->rounding[52 + qp], c.rounding1);
        }
    }
    // The shift grows by one every six QPs: 28 / 6 = 4 gives 15 + 4 = 19, and the remainder 4
    // picks the multiplier row. For 8x8 at QP 51 it is 16 + 8 = 24.
    EXPECT_EQ(kZetH264QuantParams4x4.shift[28], 19);
    EXPECT_EQ(kZetH264QuantParams4x4.rounding[52 + 28], 174762);
    EXPECT_EQ(kZetH264QuantParams4x4.qpMod6[28], 4);
    EXPECT_EQ(kZetH264QuantParams8x8.shift[51], 24);
    EXPECT_EQ(kZetH264QuantParams8x8.rounding[51], 2796202); // 2^24 / 6
}

TEST_F(EncoderSse2, QuantizersCountLevelsAndFlagTheFirstPosition) {
    int16_t block[16] = {100}, levels[16];
    uint32_t result = 0;
    k_.Quantize4x4(block, 4, levels, 4, 28, 1, &result);
    EXPECT_EQ(levels[0], 1); // (100 x 8192 + 174762) >> 19
    // The low bits count the nonzero levels and 0x80 marks a level at position 0: one level there
    // gives 0x80 + 1.
    EXPECT_EQ(result, 0x81u);
    memset(block, 0, sizeof block);
    k_.Quantize4x4(block, 4, levels, 4, 28, 1, &result);
    EXPECT_EQ(result, 0u);
    // Row 1, column 1: the level counts, but without the first-position flag, and it must keep its
    // negative sign.
    block[5] = -3000;
    k_.Quantize4x4(block, 4, levels, 4, 28, 1, &result);
    EXPECT_EQ(result, 1u);
    EXPECT_LT(levels[5], 0);
    // The departure: -32768 has no 16-bit magnitude.
    const ZetH264DspRoutines portable = TableFor(ZET_VIDEO_CPU_NONE);
    int16_t extreme[16] = {INT16_MIN}, expected[16];
    portable.Quantize4x4(extreme, 4, expected, 4, 0, 0, &result);
    k_.Quantize4x4(extreme, 4, levels, 4, 0, 0, &result);
    // Pins the one known difference. The random runs draw from -m to m with m at most 32767, so
    // they stay clear of it.
    EXPECT_NE(levels[0], expected[0]);
}

TEST_F(EncoderSse2, ChromaFlagsAndDcThreshold) {
    int16_t coefficients[128] = {};
    uint8_t cb = 0, cr = 0;
    for (int16_t &c : coefficients)
        c = 40; // a flat residual: only DC levels
    k_.TransformQuantizeChroma(coefficients, 10, 1, &cb, &cr);
    // The flags report AC levels only: both stay 0 although DC levels were written, as the nonzero
    // first coefficient shows.
    EXPECT_EQ(cb, 0);
    EXPECT_EQ(cr, 0);
    EXPECT_NE(coefficients[0], 0);
    // The slot works in place, so the levels of the first call must go before the next input.
    memset(coefficients, 0, sizeof coefficients);
    // Cb fills the first 64 entries and Cr the next 64, 16 per block, so block 3 of Cr starts at
    // 64 + 48. Its two samples sum to 0, which leaves no DC to confuse with the AC flag.
    int16_t *cr3 = coefficients + 64 + 48;
    cr3[0] = 60;
    cr3[1] = -60; // a horizontal step: AC levels in Cr block 3
    k_.TransformQuantizeChroma(coefficients, 10, 1, &cb, &cr);
    EXPECT_EQ(cb, 0);
    EXPECT_EQ(cr, 2);

    // Four Cb levels, then four Cr levels. Each component sums to 1 here, too little to be worth
    // coding, so both are zeroed and the flag is cleared.
    int16_t dc[8] = {1, 0, 0, 0, 0, 0, 0, 1};
    uint8_t flag = 7;
    k_.ThresholdChromaDc(dc, &flag);
    EXPECT_EQ(flag, 0);
    for (int16_t v : dc)
        EXPECT_EQ(v, 0);
    // Cb sums to 2 and is kept while Cr is zeroed; one surviving component is enough to leave the
    // flag at its old value.
    int16_t kept[8] = {0, 0, 0, 2, 0, 0, 1, 0};
    flag = 7;
    k_.ThresholdChromaDc(kept, &flag);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(kept[3], 2);
    EXPECT_EQ(kept[6], 0); // Cr summed to 1
}

TEST_F(EncoderSse2, ForwardTransform8x8OfAFlatBlock) {
    std::vector<int16_t> block(8 * 10, 255), out(8 * 9, 7);
    k_.ForwardTransform8x8(block.data(), 10, out.data(), 9);
    // A flat block has DC alone: 64 x 255 = 16320. The strides 10 and 9 differ from 8 and from
    // each other, so mixing them up would show.
    EXPECT_EQ(out[0], 16320);
    for (int i = 0; i < 8; ++i)
        for (int j = i == 0 ? 1 : 0; j < 8; ++j)
            EXPECT_EQ(out[9 * i + j], 0) << i << "," << j;
    EXPECT_EQ(out[8], 7); // the spare column stays
}

// Reads stay within the filter's support (the picture ends right after the
// last sample it needs); the SSE2 writes cover whole steps of 8 below the
// first row, the AVX2 ones (a last step that overlaps) end at the width.
TEST_F(EncoderSse2, HalfSamplePlanesAtWidth57WriteWholeSteps) {
    constexpr int32_t kWidth = 57, kHeight = 5, kStride = 96, kMargin = 3 * kStride;
    // Ends at the last sample the filter needs: row 4 + 3 = 7 below the origin's row, three
    // samples past column 56. One byte less and a correct kernel would read outside the vector.
    std::vector<uint8_t> picture((size_t)(kHeight + 5) * kStride + 8 + kWidth + 3);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = (uint8_t)(i * 37 % 251);
    const uint8_t *origin = picture.data() + kMargin + 8;
    // Counts a row's bytes up to the last one that is not the 0xEE fill. The result holds as long
    // as the last byte written is not 0xEE itself, so check that when changing the picture
    // pattern.
    auto written = [&](const std::vector<uint8_t> &plane, int32_t row) {
        int32_t n = kStride;
        while (n > 0 && plane[(size_t)row * kStride + n - 1] == 0xEE)
            --n;
        return n;
    };
    for (uint32_t mask : VectorMasks()) {
        SCOPED_TRACE(mask);
        std::vector<uint8_t> planes[3];
        for (auto &p : planes)
            p.assign((size_t)kHeight * kStride, 0xEE);
        std::vector<int16_t> work(2 * (64 + 16));
        TableFor(mask).InterpolateHalfSamplePlanes(origin, planes[0].data(), planes[1].data(), planes[2].data(),
                                                   kStride, kWidth, kHeight, work.data());
        const bool exact = (mask & ZET_VIDEO_CPU_AVX2) != 0;
        for (int32_t row = 0; row < kHeight; ++row) {
            SCOPED_TRACE(row);
            // 57 samples need eight steps of 8, so a row written in whole steps ends at 64. In the
            // first two planes row 0 is the exception and stops at the width.
            EXPECT_EQ(written(planes[0], row), row == 0 || exact ? 57 : 64);
            EXPECT_EQ(written(planes[1], row), row == 0 || exact ? 57 : 64);
            // The third plane has its exact row at the other end: rows 0 to 3 run to 64 and row 4
            // stops at 57.
            EXPECT_EQ(written(planes[2], row), row == kHeight - 1 || exact ? 57 : 64);
        }
    }
}

// n x n signed blocks with a stride of n + 0..5.
int16_t *Block(ZetKernelArena &a, const char *name, int n, int32_t *stride, int16_t low, int16_t high) {
    *stride = n + a.Pick((std::string(name) + ".spare").c_str(), 0, 5);
    return a.Words(name, (size_t)*stride * n, low, high, *stride);
}

// Small values most of the time, so zero and nonzero levels both occur.
int16_t Magnitude(ZetKernelArena &a) {
    static const int16_t kLimits[] = {2, 40, 600, 32767};
    return kLimits[a.Pick("magnitude", 0, 3)];
}

// The member pointer lets one run serve both block sizes and whichever table it is handed, so
// portable and vector code get the same draws.
Run QuantizeRun(ZetH264QuantizeKernel ZetH264DspRoutines::*member, int n) {
    return [=](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
        const int16_t m = Magnitude(a);
        int32_t srcStride, dstStride;
        const int16_t *src = Block(a, "src", n, &srcStride, (int16_t)-m, m);
        int16_t *dst = Block(a, "dst", n, &dstStride, INT16_MIN, INT16_MAX);
        // A start value no quantizer returns: if one of the two leaves the result alone, the
        // comparison fails.
        uint32_t result = 0xDEAD;
        (k.*member)(src, srcStride, dst, dstStride, a.Pick("qp", 0, 51), a.Pick("intra", 0, 1), &result);
        return result;
    };
}

// One entry per slot; the equality test below walks this list, so a new slot is not compared until
// it has an entry here.
std::vector<std::pair<const char *, Run>> EncoderRuns() {
    return {
        {"Quantize4x4", QuantizeRun(&ZetH264DspRoutines::Quantize4x4, 4)},
        {"Quantize8x8", QuantizeRun(&ZetH264DspRoutines::Quantize8x8, 8)},
        {"QuantizeLumaDc4x4",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             const int16_t m = Magnitude(a);
             int32_t srcStride, dstStride;
             const int16_t *src = Block(a, "src", 4, &srcStride, (int16_t)-m, m);
             int16_t *dst = Block(a, "dst", 4, &dstStride, INT16_MIN, INT16_MAX);
             uint32_t result = 0xDEAD;
             k.QuantizeLumaDc4x4(src, srcStride, dst, dstStride, a.Pick("qp", 0, 51), &result);
             return result;
         }},
        {"QuantizeChromaDc2x2",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             const int16_t m = Magnitude(a);
             const int16_t *src = a.Words("src", 4, (int16_t)-m, m);
             int16_t *dst = a.Words("dst", 4);
             uint32_t result = 0xDEAD;
             k.QuantizeChromaDc2x2(src, dst, a.Pick("qp", 0, 51), a.Pick("intra", 0, 1), &result);
             return result;
         }},
        {"ForwardTransform8x8",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             int32_t srcStride, dstStride;
             const int16_t *src = Block(a, "src", 8, &srcStride, -255, 255);
             int16_t *dst = Block(a, "dst", 8, &dstStride, INT16_MIN, INT16_MAX);
             k.ForwardTransform8x8(src, srcStride, dst, dstStride);
             return 0;
         }},
        {"TransformQuantizeLuma4x4Blocks",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             // Residuals of 8-bit samples keep the transform outputs in range.
             const int16_t m = a.Flag("small") ? 3 : 255;
             int16_t *c = a.Words("coefficients", 256, (int16_t)-m, m, 8);
             // A nonzero start tells apart a slot that sets the byte from one that merges its bits
             // into it.
             uint8_t coded = 0xAA;
             k.TransformQuantizeLuma4x4Blocks(c, a.Pick("qp", 0, 51), a.Pick("intra", 0, 1), &coded);
             return coded;
         }},
        {"TransformQuantizeChroma",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             const int16_t m = a.Flag("small") ? 3 : 255;
             int16_t *c = a.Words("coefficients", 128, (int16_t)-m, m, 4);
             uint8_t cb = 0, cr = 0; // as the encoder passes them
             k.TransformQuantizeChroma(c, a.Pick("qp", 0, 51), a.Pick("intra", 0, 1), &cb, &cr);
             // Both flags travel in one return value, so a mismatch in either is seen.
             return (uint64_t)cb << 8 | cr;
         }},
        {"ThresholdChromaDc",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             // Levels of at most 1 keep sums near the threshold; at 32767 four levels sum to
             // 131068, which overflows 16 bits in a kernel that adds carelessly.
             const int16_t m = a.Flag("small") ? 1 : 32767;
             int16_t *levels = a.Words("levels", 8, (int16_t)-m, m);
             uint8_t flag = (uint8_t)a.Pick("flag", 0, 255);
             k.ThresholdChromaDc(levels, &flag);
             return flag;
         }},
        {"InterpolateHalfSamplePlanes",
         [](const ZetH264DspRoutines &k, ZetKernelArena &a) -> uint64_t {
             const int32_t width = a.Pick("width", 1, 70), height = a.Pick("height", 1, 9);
             // Rounds up to whole steps of 8: width 57 gives 8 steps, width 65 gives 9.
             const int32_t steps = (width + 7) / 8;
             // Room for the filter support (2 before, 3 after) and the whole steps written.
             const int32_t stride = 8 * steps + 5 + a.Pick("spare", 0, 9);
             // The pointer starts two rows down and two columns in, so the taps before the first
             // sample stay in the block; the five extra rows hold the two above and the three
             // below.
             const uint8_t *src = a.Bytes("src", (size_t)stride * (height + 5) + 8, 0, 255, stride) + 2 * stride + 2;
             std::vector<uint8_t *> planes;
             for (const char *name : {"horizontal", "vertical", "centre"})
                 planes.push_back(a.Bytes(name, (size_t)stride * height, 0, 255, stride));
             std::vector<int16_t> work(2 * (8 * steps + 16));
             k.InterpolateHalfSamplePlanes(src, planes[0], planes[1], planes[2], stride, width, height, work.data());
             // Only the visible columns are compared: the slack differs by design.
             for (uint8_t *plane : planes)
                 for (int32_t y = 0; y < height; ++y)
                     memset(plane + (size_t)y * stride + width, 0, (size_t)(stride - width));
             return 0;
         }},
    };
}

// Blocks whose corners carry +s0, -s1, -s2, +s3 put four times their sum of
// magnitudes into one coefficient: the largest any block of that sum can
// have. Swept across every sum up to where levels appear at every QP, the
// combined transform-and-quantise slots must give the portable levels and
// flags, the blocks that skip their transform included.
TEST(EncoderSse2Equality, TransformQuantizeAtTheLargestCoefficientOfEachSum) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    const ZetH264DspRoutines portable = TableFor(ZET_VIDEO_CPU_NONE);
    const auto fill = [](int16_t *blocks, int32_t count, int32_t stride, int32_t sum) {
        // Block b starts at the layout's offset: 4x4 blocks of an 8-wide quadrant, or 16 apart (stride 4).
        for (int32_t b = 0; b < count; ++b) {
            // For the 8-wide layout, b / 4 picks the quadrant and the rest the place inside it:
            // block 6 starts at 64 + 0 + 32 = 96.
            int16_t *block = stride == 8 ? blocks + 64 * (b / 4) + 4 * (b % 2) + 32 * ((b / 2) % 2) : blocks + 16 * b;
            // The remainder of the division goes to the last corner so the magnitudes add up
            // exactly: sum 7 gives 1, 1, 1 and 4.
            const int32_t share = sum / 4, rest = sum - 3 * share;
            block[0] = (int16_t)share;
            block[3] = (int16_t)-share;
            block[3 * stride] = (int16_t)-share;
            block[3 * stride + 3] = (int16_t)rest;
        }
    };
    for (uint32_t mask : VectorMasks()) {
        const ZetH264DspRoutines candidate = TableFor(mask);
        for (int32_t intra = 0; intra < 2; ++intra)
            for (int32_t qp = 0; qp < 52; ++qp)
                for (int32_t sum = 0; sum <= 720; ++sum) {
                    const std::string what =
                        "mask " + std::to_string(mask) + " qp " + std::to_string(qp) + " intra " +
                        std::to_string(intra) + " sum " + std::to_string(sum);
                    int16_t luma[2][256] = {}, chroma[2][128] = {};
                    // Both sides start from the same flag bytes, so a difference afterwards comes
                    // from the slots.
                    uint8_t coded[2] = {0xAA, 0xAA}, flags[2][2] = {};
                    const ZetH264DspRoutines *tables[2] = {&portable, &candidate};
                    for (int t = 0; t < 2; ++t) {
                        fill(luma[t], 16, 8, sum);
                        fill(chroma[t], 8, 4, sum);
                        tables[t]->TransformQuantizeLuma4x4Blocks(luma[t], qp, intra, &coded[t]);
                        tables[t]->TransformQuantizeChroma(chroma[t], qp, intra, &flags[t][0], &flags[t][1]);
                    }
                    // Stops at the first mismatch: the sweep makes 2 x 52 x 721 comparisons per
                    // mask, and one fault would otherwise be reported thousands of times.
                    ASSERT_EQ(coded[0], coded[1]) << what;
                    ASSERT_EQ(memcmp(luma[0], luma[1], sizeof luma[0]), 0) << what;
                    ASSERT_EQ(memcmp(flags[0], flags[1], sizeof flags[0]), 0) << what;
                    ASSERT_EQ(memcmp(chroma[0], chroma[1], sizeof chroma[0]), 0) << what;
                }
    }
}

TEST(EncoderSse2Equality, EverySlotMatchesItsPortableRoutine) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    const ZetH264DspRoutines portable = TableFor(ZET_VIDEO_CPU_NONE);
    for (uint32_t mask : VectorMasks()) {
        const ZetH264DspRoutines candidate = TableFor(mask);
        // Restarted for each mask, so a given slot gets the same seed under every mask and
        // failures can be compared.
        uint64_t seed = 125;
        for (const auto &[name, run] : EncoderRuns())
            EXPECT_TRUE(ZetKernelsAgree(portable, candidate, run, ++seed, 400)) << name << " mask " << mask;
    }
}

} // namespace
