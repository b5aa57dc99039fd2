// Macroblock pre-processing kernels (slots 74 to 77) on hand-made blocks, for
// the portable table and the SSE2 one, and the SSE2 versions against the
// portable routines on random macroblocks with thresholds 0..126.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/ZetKernelEquality.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoMbAnalysisInternal.h"

namespace {

using KernelRun = ZetKernelRun<ZetVideoKernels>;

// Takes the given features at their word and does not ask the processor, so callers have to check
// the machine before they run a routine from the table.
ZetVideoKernels TableFor(uint32_t features) {
    ZetVideoKernels table{};
    ZetVideoKernelTableBuild(&table, features, ZetVideoKernelVersionsGet());
    return table;
}

// Both bits must be set. A test for a nonzero result would also accept a processor with SSE alone.
bool MachineHasSse2() {
    const uint32_t both = ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2;
    return (ZetVideoKernelFeaturesFromProcessor() & both) == both;
}

// One macroblock: 16x16 luma (pitch 20), 8x8 chroma (pitch 12).
struct Mb {
    // Each row has four spare bytes after its samples, in luma and chroma alike. The constructor
    // fills them too, so a write past the block's width shows up as a changed spare byte.
    uint8_t y[16 * 20];
    uint8_t u[8 * 12];
    uint8_t v[8 * 12];
    explicit Mb(uint8_t fill) {
        memset(y, fill, sizeof y);
        memset(u, fill, sizeof u);
        memset(v, fill, sizeof v);
    }
    // Columns 16 to 19 reach the spare bytes of the row.
    uint8_t &Y(int r, int c) { return y[r * 20 + c]; }
};

// As the tests below show, bit 0x01 of flags means luma unchanged, 0x02 and 0x04 stand for the two
// chroma blocks, and 0x10 means low luma activity. An unchanged flat macroblock gives 0x17.
struct Outcome {
    uint8_t flags;
    uint32_t dc;
    uint32_t sad;
};

// Thresholds 126 everywhere, limits that any changed sample breaks.
ZetVideoMbAnalysisParams Strict() {
    ZetVideoMbAnalysisParams p;
    ZetVideoMbAnalysisParamsConstructDefault(&p);
    // With a limit of zero, one sample that differs by more than the change threshold is enough to
    // clear the flag of its plane.
    p.maxChangedY = p.maxChangedU = p.maxChangedV = 0;
    p.blendThresholdYLow = p.blendThresholdYHigh = p.blendThresholdCLow = p.blendThresholdCHigh = 126;
    p.changeThresholdLow = p.changeThresholdHigh = 126;
    // The largest 32-bit value, so the SAD limit never decides unless a test lowers it.
    p.maxSadY = 0xFFFFFFFFu;
    // Activity has to be below this value, so 1 accepts just a block with no activity at all.
    p.maxActivityY = 1;
    return p;
}

// Runs every test once per feature mask. The expected numbers are the same for each, so the
// versions are held to one result and not merely compared with each other.
class MbKernels : public ::testing::TestWithParam<uint32_t> {
  protected:
    // A skip here also skips the test body, so k_ is filled only when the machine can run the
    // routines it will hold.
    void SetUp() override {
        if (GetParam() != ZET_VIDEO_CPU_NONE && !MachineHasSse2())
            GTEST_SKIP() << "no SSE2 here";
        if ((GetParam() & ZET_VIDEO_CPU_AVX2) != 0 && (ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_AVX2) == 0)
            GTEST_SKIP() << "no AVX2 here";
        k_ = TableFor(GetParam());
    }
    // The defaults leave luma unadjusted: gain 0 means a plain copy. prev and out may be the same
    // macroblock, which is how the in-place case is tested.
    Outcome Analyze(bool blend, const ZetVideoMbAnalysisParams &p, Mb &cur, Mb &prev, Mb &out, uint32_t gain = 0,
                    uint32_t min = 0, uint32_t max = 255, uint32_t offset = 0) {
        // Scratch space of 16x16 bytes for the kernel. It is left unset because no result may
        // depend on its old contents.
        uint8_t work[256];
        // The SAD starts at a value no macroblock can reach (the maximum is 256 * 255 = 65280), so
        // a kernel that forgets to store it is noticed.
        Outcome o{0, 0, 0xDEADBEEF};
        o.flags = (blend ? k_.MbAnalyzeBlend : k_.MbAnalyzeCopy)(&p, cur.y, cur.u, cur.v, 20, 12, prev.y, prev.u,
                                                                 prev.v, 20, 12, out.y, out.u, out.v, 20, 12, &o.dc,
                                                                 min, max, offset, gain, work, &o.sad);
        return o;
    }
    ZetVideoKernels k_{};
};

TEST_P(MbKernels, LevelAdjustCopiesAtGainZeroAndClampsToTheRange) {
    // The destination pitch is 18, two more than the width, so the 0xEE fill shows a row written
    // too far. The factor 7 is odd, so the source takes all 256 byte values, including those
    // outside 16 to 235: at gain zero they must pass unclamped.
    uint8_t src[16 * 16], dst[16 * 18];
    for (int i = 0; i < 256; ++i)
        src[i] = (uint8_t)(i * 7);
    memset(dst, 0xEE, sizeof dst);
    // The upper bytes of the words are the encoder's: only the low byte counts.
    k_.LevelAdjust16x16(src, 16, dst, 18, 0x1210, 0x34EB, 0x5600, 0x7800);
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(0, memcmp(src + r * 16, dst + r * 18, 16)) << r;
        EXPECT_EQ(dst[r * 18 + 16], 0xEE);
    }
    src[0] = 0;
    src[1] = 200;
    src[2] = 60; // 60 * 255 >> 7 = 119
    // The range is 16 to 235 and the gain 255. Sample 0 stays 0 and is raised to 16; 200 * 255 >>
    // 7 = 398 is cut to 235.
    k_.LevelAdjust16x16(src, 16, dst, 18, 16, 235, 0, 255);
    EXPECT_EQ(dst[0], 16);
    EXPECT_EQ(dst[1], 235);
    EXPECT_EQ(dst[2], 119);
    // Gain 128, offset 10: identity plus 10; min above max: min wins.
    k_.LevelAdjust16x16(src, 16, dst, 18, 0, 255, 10, 128);
    EXPECT_EQ(dst[2], 70);
    EXPECT_EQ(dst[1], 210);
    // Sample 200 is first cut to the maximum 50 and then raised to the minimum 100. Clamping in
    // the other order would give 50.
    k_.LevelAdjust16x16(src, 16, dst, 18, 100, 50, 0, 128);
    EXPECT_EQ(dst[0], 100);
    EXPECT_EQ(dst[1], 100);
}

TEST_P(MbKernels, IdenticalMacroblocksAreUnchangedAndFlatOnesInactive) {
    Mb cur(77), prev(77), out(0);
    ZetVideoMbAnalysisParams p = Strict();
    for (bool blend : {false, true}) {
        SCOPED_TRACE(blend);
        Outcome o = Analyze(blend, p, cur, prev, out);
        EXPECT_EQ(o.flags, 0x17);
        EXPECT_EQ(o.dc, 0u);
        EXPECT_EQ(out.Y(15, 15), 77);
        EXPECT_EQ(out.u[7 * 12 + 7], 77);
        // A vertical stripe pattern has activity 16 rows x 8 pairs x 10.
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; c += 2)
                cur.Y(r, c) = prev.Y(r, c) = 87;
        // The limit is exclusive: activity 1280 is not below 1280, so 0x10 is cleared, while 1281
        // sets it again. The three unchanged bits stay, because both blocks carry the same
        // stripes.
        p.maxActivityY = 1280;
        EXPECT_EQ(Analyze(blend, p, cur, prev, out).flags, 0x07);
        p.maxActivityY = 1281;
        EXPECT_EQ(Analyze(blend, p, cur, prev, out).flags, 0x17);
        // Puts back the flat blocks and the strict limits, since the stripes and the raised
        // activity limit would spoil the blend pass.
        cur = Mb(77);
        prev = Mb(77);
        p = Strict();
    }
}

TEST_P(MbKernels, BlendKeepsLargeDifferencesAndAveragesSmallOnes) {
    Mb cur(0), prev(200), out(9);
    ZetVideoMbAnalysisParams p = Strict();
    Outcome o = Analyze(true, p, cur, prev, out);
    // The difference of 200 exceeds the threshold of 126, so the current sample is kept as it is.
    // Blending would have given (9 * 200 + 8) >> 4 = 113.
    EXPECT_EQ(out.Y(0, 0), 0);
    EXPECT_EQ(out.Y(15, 15), 0);
    EXPECT_EQ(out.v[7 * 12 + 7], 0);
    EXPECT_EQ(o.flags & 0x07, 0); // 256 and 64 changed samples
    EXPECT_EQ(o.dc, 256u * 200u);
    EXPECT_EQ(out.Y(0, 16), 9); // pitch spare untouched
    // Within the threshold: (7 * 100 + 9 * 110 + 8) >> 4 = 106.
    Mb near(100), before(110);
    o = Analyze(true, p, near, before, out);
    EXPECT_EQ(out.Y(3, 4), 106);
    EXPECT_EQ(out.u[0], 106);
    // A difference of 10 is within the change threshold, so no sample counts as changed although
    // the blocks differ; the sum below still records it, as 256 * 10.
    EXPECT_EQ(o.flags, 0x17);
    EXPECT_EQ(o.dc, 2560u);
    // The copy writes the current block whatever the difference.
    Analyze(false, p, near, before, out);
    EXPECT_EQ(out.Y(3, 4), 100);
    EXPECT_EQ(out.u[0], 100);
}

TEST_P(MbKernels, DcThresholdChoosesTheHighThresholds) {
    // Every sample differs by 3: D = 768 luma, 192 per chroma block.
    Mb cur(50), prev(53), out(0);
    ZetVideoMbAnalysisParams p = Strict();
    // The low threshold is set above the difference of 3 and the high one below it, so the flags
    // reveal which of the two was used.
    p.changeThresholdLow = 5;
    p.changeThresholdHigh = 2;
    // The comparison is strict: a luma difference of exactly 768 keeps the low threshold 5, so no
    // luma sample has changed. Chroma, at 192 against 191, moves to the high threshold 2, and all
    // its samples count as changed. Hence only 0x01 remains.
    p.dcThresholdY = 768;
    p.dcThresholdC = 191; // chroma over, luma not
    Outcome o = Analyze(false, p, cur, prev, out);
    EXPECT_EQ(o.dc, 768u);
    EXPECT_EQ(o.flags & 0x07, 0x01);
    // Now luma is over its limit by one and uses the high threshold 2, so all 256 samples count as
    // changed.
    p.dcThresholdY = 767;
    // The largest count the byte-sized field can hold, one less than the samples in a luma block.
    p.maxChangedY = 255;
    p.maxSadY = 767;
    EXPECT_EQ(Analyze(false, p, cur, prev, out).flags & 0x01, 0); // total 768 too large
    p.maxSadY = 768;
    EXPECT_EQ(Analyze(false, p, cur, prev, out).flags & 0x01, 0); // 256 changed > 255
}

TEST_P(MbKernels, GainAdjustsTheLumaBeforeTheAnalysis) {
    Mb cur(100), prev(50), out(0);
    ZetVideoMbAnalysisParams p = Strict();
    // 100 * 64 >> 7 = 50: the adjusted block equals the previous one.
    Outcome o = Analyze(false, p, cur, prev, out, 64);
    // Zero is possible only if the analysis reads the adjusted samples; the raw ones would give
    // 256 * 50 = 12800.
    EXPECT_EQ(o.dc, 0u);
    EXPECT_EQ(out.Y(5, 5), 50);
    EXPECT_EQ(o.flags & 0x01, 0x01);
    EXPECT_EQ(out.u[0], 100); // chroma is not adjusted
}

// The luma SAD the encoder classifies by: of the adjusted block where a gain
// is set, and of the previous block as it was when the output overwrites it.
TEST_P(MbKernels, ReportsTheLumaSadOfThePreparedBlockBeforeWriting) {
    const ZetVideoMbAnalysisParams p = Strict();
    for (bool blend : {false, true}) {
        SCOPED_TRACE(blend);
        Mb cur(50), prev(53), out(0);
        cur.Y(15, 15) = 253; // 200 more than the previous sample
        // 255 samples differ by 3 and one by 200, so the sum is 965. It must be the same in both
        // modes, as blending changes the output and not the measured difference.
        EXPECT_EQ(Analyze(blend, p, cur, prev, out).sad, 255u * 3u + 200u);
        // In place, as the encoder runs the phase sharing a slot.
        Mb shared = prev;
        // The previous samples have to be read before they are overwritten. A copy that wrote
        // first would compare the current block with itself and report 0.
        EXPECT_EQ(Analyze(blend, p, cur, shared, shared).sad, 255u * 3u + 200u);
        // 100 * 64 >> 7 = 50 and 253 * 64 >> 7 = 126, against 53.
        Mb bright(100);
        bright.Y(0, 0) = 253;
        EXPECT_EQ(Analyze(blend, p, bright, prev, out, 64).sad, 255u * 3u + 73u);
        // Chroma plays no part.
        Mb colour(50), before(53);
        // Chroma now differs by 53 per sample. Any share of it in the sum would push the result
        // above 768.
        memset(colour.u, 0, sizeof colour.u);
        EXPECT_EQ(Analyze(blend, p, colour, before, out).sad, 256u * 3u);
    }
}

TEST_P(MbKernels, SelectTakesAOnlyWhereTheDifferenceExceedsTheThreshold) {
    Mb a(0), b(20), out(7);
    a.Y(0, 0) = 21; // difference 1
    a.Y(0, 1) = 31; // 11
    // The last argument is a plane mask: 1 selects luma alone, so both chroma outputs keep their
    // fill of 7. A difference of 1 is within the threshold of 10 and takes B, while 11 exceeds it
    // and takes A.
    k_.MbSelect(10, a.y, a.u, a.v, 20, 12, b.y, b.u, b.v, 20, 12, out.y, out.u, out.v, 20, 12, 1);
    EXPECT_EQ(out.Y(0, 0), 20);
    EXPECT_EQ(out.Y(0, 1), 31);
    EXPECT_EQ(out.Y(0, 2), 0); // difference 20
    EXPECT_EQ(out.u[0], 7);
    EXPECT_EQ(out.v[0], 7);
    // Mask 6 is the two chroma bits, 2 and 4. Chroma differs by 20, above the threshold, so both
    // outputs become A's 0.
    k_.MbSelect(10, a.y, a.u, a.v, 20, 12, b.y, b.u, b.v, 20, 12, out.y, out.u, out.v, 20, 12, 6);
    EXPECT_EQ(out.u[7 * 12 + 7], 0);
    EXPECT_EQ(out.v[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, MbKernels,
                         ::testing::Values(ZET_VIDEO_CPU_NONE, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2,
                                           ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_AVX2),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             // AVX2 is tested before the fallback to Sse2 because its mask
                             // contains the SSE2 bit as well. The names are plain letters, as
                             // GoogleTest allows no punctuation in them.
                             return std::string(info.param == ZET_VIDEO_CPU_NONE           ? "Portable"
                                                : (info.param & ZET_VIDEO_CPU_AVX2) != 0 ? "Avx2"
                                                                                         : "Sse2");
                         });

// The departure: with threshold 127 a difference of 128 or more counts as
// exceeding it for the portable routine only; above 255 the vector version
// sees the low byte.
TEST(MbKernelDepartures, ThresholdsOutsideZeroTo126) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    const ZetVideoKernels portable = TableFor(ZET_VIDEO_CPU_NONE);
    const ZetVideoKernels sse2 = TableFor(ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2);
    // The outputs start at 7, which neither A nor B holds, so an unwritten sample cannot pass for
    // a choice.
    Mb a(0), b(200), outP(7), outS(7);
    portable.MbSelect(127, a.y, a.u, a.v, 20, 12, b.y, b.u, b.v, 20, 12, outP.y, outP.u, outP.v, 20, 12, 1);
    sse2.MbSelect(127, a.y, a.u, a.v, 20, 12, b.y, b.u, b.v, 20, 12, outS.y, outS.u, outS.v, 20, 12, 1);
    EXPECT_EQ(outP.Y(0, 0), 0);   // 200 > 127: A
    EXPECT_EQ(outS.Y(0, 0), 200); // limited to 127: never above it, B
    // 0x100 + 5: the portable routine compares all 32 bits, the vector one 5.
    Mb c(30), d(20);
    // The samples differ by 10. Against the full 0x105 = 261 that is within the threshold, so B's
    // 20 is taken; against the low byte 5 it exceeds it, so A's 30 is taken.
    portable.MbSelect(0x105, c.y, c.u, c.v, 20, 12, d.y, d.u, d.v, 20, 12, outP.y, outP.u, outP.v, 20, 12, 1);
    sse2.MbSelect(0x105, c.y, c.u, c.v, 20, 12, d.y, d.u, d.v, 20, 12, outS.y, outS.u, outS.v, 20, 12, 1);
    EXPECT_EQ(outP.Y(0, 0), 20);
    EXPECT_EQ(outS.Y(0, 0), 30);
}

TEST(MbKernelSums, BlockSumsAndAdjustedSum) {
    uint8_t block[16 * 24];
    memset(block, 255, sizeof block);
    // The largest sums possible: 256 * 255 = 65280 and 64 * 255 = 16320. They would expose a total
    // that overflows while it is added up.
    EXPECT_EQ(ZetVideoBlockSum16x16Sse2(block, 24), 65280u);
    EXPECT_EQ(ZetVideoBlockSum8x8Sse(block, 24), 16320u);
    // The pitch is 24, so each sample holds its own column number. Reading beyond the block's
    // width, or stepping by a wrong pitch, would change the sums.
    for (int i = 0; i < (int)sizeof block; ++i)
        block[i] = (uint8_t)(i % 24);
    // Columns 0..15 of every row: 16 x 120; columns 0..7: 8 x 28.
    EXPECT_EQ(ZetVideoBlockSum16x16Sse2(block, 24), 16u * 120u);
    EXPECT_EQ(ZetVideoBlockSum8x8Sse(block, 24), 8u * 28u);
    uint8_t dst[256];
    // Gain 128, offset 1, range 2..10: columns 0..15 become 2,2,3..10,10...
    const uint32_t sum = ZetVideoLevelAdjustSum16x16Sse2(block, 24, dst, 16, 2, 10, 1, 128);
    EXPECT_EQ(dst[0], 2);
    EXPECT_EQ(dst[1], 2);
    EXPECT_EQ(dst[5], 6);
    EXPECT_EQ(dst[15], 10);
    // The returned sum is that of the adjusted samples, not of the source: 116 per row, 1856 in
    // total.
    EXPECT_EQ(sum, 16u * (2 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 * 7));
}

// Random macroblocks; the previous block is either unrelated or the current
// one plus noise of up to +-radius, so both threshold branches are reached.
uint64_t AnalyzeCase(ZetVideoMbAnalyzeKernel ZetVideoKernels::*member, const ZetVideoKernels &k, ZetKernelArena &a) {
    // None of the draws below depends on the kernel table, so both versions make the same sequence
    // of them and get the same input.
    ZetVideoMbAnalysisParams p;
    ZetVideoMbAnalysisParamsConstructDefault(&p);
    p.maxChangedY = (uint8_t)a.Pick("maxChangedY", 0, 255);
    // A chroma block has 64 samples, so limits from 64 to 70 can never be exceeded and cover the
    // case where the count does not matter.
    p.maxChangedU = (uint8_t)a.Pick("maxChangedU", 0, 70);
    p.maxChangedV = (uint8_t)a.Pick("maxChangedV", 0, 70);
    p.dcThresholdY = (uint16_t)a.Pick("dcThresholdY", 0, 3000);
    p.dcThresholdC = (uint16_t)a.Pick("dcThresholdC", 0, 800);
    // The thresholds stop at 126 because the versions are known to differ from 127 on. Low and
    // high are drawn independently, so either may be the larger.
    p.blendThresholdYLow = (uint8_t)a.Pick("blendYLow", 0, 126);
    p.blendThresholdCLow = (uint8_t)a.Pick("blendCLow", 0, 126);
    p.blendThresholdYHigh = (uint8_t)a.Pick("blendYHigh", 0, 126);
    p.blendThresholdCHigh = (uint8_t)a.Pick("blendCHigh", 0, 126);
    p.maxSadY = (uint32_t)a.Pick("maxSadY", 0, 40000);
    p.maxActivityY = (uint32_t)a.Pick("maxActivityY", 0, 20000);
    p.changeThresholdLow = (uint8_t)a.Pick("changeLow", 0, 126);
    p.changeThresholdHigh = (uint8_t)a.Pick("changeHigh", 0, 126);
    const bool gain = a.Flag("withGain");
    // The upper bytes are set to junk to prove that only the low byte counts. For the same reason
    // the case without gain passes 0x300, whose low byte is zero, and the gain draw starts at 1.
    const uint32_t level[4] = {(uint32_t)a.Pick("min", 0, 255) | 0xAB00u, (uint32_t)a.Pick("max", 0, 255) | 0xCD00u,
                               (uint32_t)a.Pick("offset", 0, 255), gain ? (uint32_t)a.Pick("gain", 1, 255) : 0x300u};
    const int32_t radius = a.Pick("radius", 0, 255);
    // U and V side by side in one buffer per picture: they share a pitch.
    int32_t curPitch[2], prevPitch[2], outPitch[2];
    uint8_t *cur[2], *prev[2], *out[2];
    const char *names[2][3] = {{"curY", "prevY", "outY"}, {"curUV", "prevUV", "outUV"}};
    for (int plane = 0; plane < 2; ++plane) {
        // Plane 0 is luma with 16 rows. Plane 1 holds both chroma blocks in 8 rows of 16 bytes,
        // with V starting 8 bytes after U.
        const int32_t size = plane == 0 ? 16 : 8;
        cur[plane] = a.Plane(names[plane][0], 16, size, &curPitch[plane]);
        prev[plane] = a.Plane(names[plane][1], 16, size, &prevPitch[plane]);
        out[plane] = a.Plane(names[plane][2], 16, size, &outPitch[plane]);
        for (int32_t y = 0; y < size; ++y)
            for (int32_t x = 0; x < 16; ++x) {
                uint8_t &r = prev[plane][y * prevPitch[plane] + x];
                // The byte already in the previous plane serves as the source of the noise. With
                // radius 3 and a byte of 200, 200 % 7 = 4 gives a noise of 1. Radius 0 makes the
                // blocks equal; radius 255 gives -255 to 0.
                const int32_t noise = (int32_t)r % (2 * radius + 1) - radius;
                // Clamped rather than wrapped, so a small radius always means a small difference,
                // even near 0 and 255.
                r = (uint8_t)std::clamp((int32_t)cur[plane][y * curPitch[plane] + x] + noise, 0, 255);
            }
    }
    uint8_t *work = a.Bytes("work", 256);
    // Both start at a value outside the valid range, so a version that fails to store one of them
    // differs from a version that does.
    uint32_t dc = 0xDEADBEEF, sad = 0xDEADBEEF;
    const uint8_t flags =
        (k.*member)(&p, cur[0], cur[1], cur[1] + 8, curPitch[0], curPitch[1], prev[0], prev[1], prev[1] + 8,
                    prevPitch[0], prevPitch[1], out[0], out[1], out[1] + 8, outPitch[0], outPitch[1], &dc, level[0],
                    level[1], level[2], level[3], work, &sad);
    // Both sums fit 17 bits (at most 65280).
    return ((uint64_t)sad << 32 | (uint64_t)dc << 8) ^ flags;
}

TEST(MbKernelEquality, Sse2MatchesPortableForThresholdsBelow127) {
    if (!MachineHasSse2())
        GTEST_SKIP() << "no SSE2 here";
    const ZetVideoKernels portable = TableFor(ZET_VIDEO_CPU_NONE);
    // The last mask has SSE2 without SSE. Slots 74 to 77 belong to the SSE2 group, so it still
    // selects vector versions.
    const uint32_t masks[] = {ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2,
                              ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_SSSE3, ZET_VIDEO_CPU_SSE2};
    // The order has to follow the slot numbers, because the loop below uses 74 + i for the slot of
    // run i.
    const KernelRun runs[] = {
        [](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
            int32_t srcPitch, dstPitch;
            const uint8_t *src = a.Plane("src", 16, 16, &srcPitch);
            uint8_t *dst = a.Plane("dst", 16, 16, &dstPitch);
            // An evenly drawn gain would hit zero only once in 256 cases, so a flag makes the copy
            // path common. 0x100 has a zero low byte and must count as no gain.
            const uint32_t gain = a.Flag("gainZero") ? 0x100u : (uint32_t)a.Pick("gain", 0, 255);
            k.LevelAdjust16x16(src, srcPitch, dst, dstPitch, (uint32_t)a.Pick("min", 0, 255) | 0x1200u,
                               (uint32_t)a.Pick("max", 0, 255), (uint32_t)a.Pick("offset", 0, 255), gain);
            // The kernel's whole result is in the destination plane, so there is no value to
            // report.
            return 0;
        },
        [](const ZetVideoKernels &k, ZetKernelArena &a) { return AnalyzeCase(&ZetVideoKernels::MbAnalyzeCopy, k, a); },
        [](const ZetVideoKernels &k, ZetKernelArena &a) { return AnalyzeCase(&ZetVideoKernels::MbAnalyzeBlend, k, a); },
        [](const ZetVideoKernels &k, ZetKernelArena &a) -> uint64_t {
            // U and V side by side: they share a pitch.
            int32_t pitch[6];
            uint8_t *plane[6];
            const char *names[6] = {"aY", "aUV", "bY", "bUV", "outY", "outUV"};
            // Even entries are luma planes of 16 rows, odd ones chroma pairs of 8.
            for (int i = 0; i < 6; ++i)
                plane[i] = a.Plane(names[i], 16, i % 2 == 0 ? 16 : 8, &pitch[i]);
            // Mask 0 is included: it selects no plane, so the outputs must stay as they were in
            // both versions.
            k.MbSelect((uint32_t)a.Pick("threshold", 0, 126), plane[0], plane[1], plane[1] + 8, pitch[0], pitch[1],
                       plane[2], plane[3], plane[3] + 8, pitch[2], pitch[3], plane[4], plane[5], plane[5] + 8,
                       pitch[4], pitch[5], (uint32_t)a.Pick("planeMask", 0, 7));
            return 0;
        },
    };
    for (uint32_t mask : masks) {
        const ZetVideoKernels candidate = TableFor(mask);
        for (size_t i = 0; i < std::size(runs); ++i)
            EXPECT_TRUE(ZetKernelsAgree(portable, candidate, runs[i], 74 + i, 400)) << "slot " << 74 + i << " mask "
                                                                                    << mask;
    }
}

// The AVX2 analysis against the portable one, with and without blending.
TEST(MbKernelEquality, Avx2AnalysisMatchesPortableForThresholdsBelow127) {
    // All four bits are required, since the table is built with the full mask and takes its other
    // slots from the lower levels.
    const uint32_t all = ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_SSSE3 | ZET_VIDEO_CPU_AVX2;
    if ((ZetVideoKernelFeaturesFromProcessor() & all) != all)
        GTEST_SKIP() << "no AVX2 here";
    const ZetVideoKernels portable = TableFor(ZET_VIDEO_CPU_NONE), candidate = TableFor(all);
    // Without this check the comparison could pass on a table that had fallen back to a lower
    // version of the slot.
    ASSERT_EQ(candidate.MbAnalyzeBlend, &ZetVideoMbAnalyzeBlendAvx2);
    const KernelRun runs[] = {
        [](const ZetVideoKernels &k, ZetKernelArena &a) { return AnalyzeCase(&ZetVideoKernels::MbAnalyzeCopy, k, a); },
        [](const ZetVideoKernels &k, ZetKernelArena &a) { return AnalyzeCase(&ZetVideoKernels::MbAnalyzeBlend, k, a); },
    };
    // Counts from 75 because only the two analysis slots, 75 and 76, have an AVX2 version in this
    // group; level adjustment and selection do not.
    for (size_t i = 0; i < std::size(runs); ++i)
        EXPECT_TRUE(ZetKernelsAgree(portable, candidate, runs[i], 75 + i, 400)) << "slot " << 75 + i;
}

} // namespace
