// Limiter and volume. Limiter outputs are checked against the ideal knee curve
// (exact rational values, within the one unit that truncation may cost);
// the SSE2 volume form against the plain one on seeded random blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio/ZetAudioLimiter.h"
#include "audio/ZetAudioSupport.h"

// Checks how a volume percentage becomes limiter settings, how the limiter shapes blocks with
// them, and how the plain volume routine scales samples. Setting the volume picks gain, ceiling
// and knee and switches the limiter on; processing then reads them and carries an envelope from
// block to block, so results depend on what went before. The volume routine keeps no such state,
// but the SSE2 choice of the module alive at the call decides its rounding.
TEST(AudioLimiter, VolumeSettingsFollowTheirTable) {
    const struct {
        uint64_t percent;
        uint64_t gain, ceiling, knee;
    } rows[] = {
        {0, 0, 24000, 16000},
        {50, 536870912, 24000, 16000},
        {33, 354334801, 24000, 16000},
        {100, 1073741824, 24000, 16000},
        {101, 1202590842, 26000, 18000},
        {112, 1202590842, 26000, 18000},
        {113, 1352914698, 28000, 20000},
        {141, 1513975971, 29000, 21000},
        {150, 1707249500, 30000, 22000},
        {160, 1900523028, 31000, 23000},
        {177, 1900523028, 31000, 23000},
        {178, 2136746229, 32000, 24000},
        {1000000, 2136746229, 32000, 24000},
    };
    for (const auto &r : rows) {
        ZetAudioLimiter limiter;
        ASSERT_EQ(ZetAudioLimiterConstruct(&limiter), &limiter);
        // Switching off and spoiling the envelope beforehand shows that setting the volume
        // restores both, instead of finding them already right.
        ZetAudioLimiterDisable(&limiter);
        limiter.envelope = 40000;
        ASSERT_EQ(ZetAudioLimiterSetVolume(&limiter, r.percent, 2), &limiter);
        EXPECT_EQ(limiter.gain, r.gain) << r.percent << " %";
        EXPECT_EQ(limiter.ceiling, r.ceiling) << r.percent << " %";
        EXPECT_EQ(limiter.knee, r.knee) << r.percent << " %";
        EXPECT_EQ(limiter.kneeWidth, 8000u);
        EXPECT_EQ(limiter.envelope, 32767u);
        EXPECT_TRUE(limiter.enabled);
        EXPECT_EQ(limiter.numChannels, 2u);
    }

    ZetAudioLimiter limiter;
    ZetAudioLimiterConstruct(&limiter);
    EXPECT_EQ(ZetAudioLimiterConstruct(nullptr), nullptr);
    // Settings unlike those of 50 % are put in first, so a refused call that wrote part of its
    // values would show in the byte comparison.
    ZetAudioLimiterConfigure(&limiter, 150, 1);
    for (uint32_t channels : {0u, 3u}) {
        const ZetAudioLimiter before = limiter;
        EXPECT_EQ(ZetAudioLimiterSetVolume(&limiter, 50, channels), nullptr);
        EXPECT_EQ(ZetAudioLimiterConfigure(&limiter, 50, channels), nullptr);
        EXPECT_EQ(memcmp(&before, &limiter, sizeof limiter), 0) << channels << " channels";
    }
}

// Samples are scaled, cut to whole numbers, and above the knee keep the share kneeWidth /
// (envelope - knee) of their excess. At 100 % a peak of 32768 gives 8000 / 16768, so 20000 in that
// block would come out near 17908. At 150 %, 20000 becomes 31799 and then 22000 + 9799 * 8000 /
// 10767 = 29280.77.
TEST(AudioLimiter, BlocksFollowTheKneeCurve) {
    struct Block {
        std::vector<int16_t> in;
        std::vector<double> ideal;
    };
    // The peak is taken over the whole block before the first sample is shaped: 32767 ahead of
    // -32768 already uses the envelope 32768. Cases with two blocks show the envelope falling back
    // only gradually.
    const struct {
        const char *name;
        uint64_t percent;
        std::vector<Block> blocks;
    } cases[] = {
        {"50 % stays below the knee", 50, {{{20000, -20000, 1000}, {10000, -10000, 500}}}},
        {"full scale at 100 % peaks at the ceiling",
         100,
         {{{32767, -32768, 32767}, {23999.5229, -24000, 23999.5229}}, {{32767}, {23999.6135}}}},
        {"100 % after a full-scale block",
         100,
         {{{-32768}, {-24000}}, {{20000, 17000, -24000, 16000}, {17908.4083, 16477.1021, -19816.8167, 16000}}}},
        {"150 %", 150, {{{20000, -20000, 14000}, {29280.7653, -29280.7653, 22192.4399}}}},
        {"200 % with the envelope falling back",
         200,
         {{{32767, -32768, 20000}, {31999.6117, -32000, 27067.1714}}, {{16000, -16000}, {25651.8851, -25651.8851}}}},
        {"empty block", 100, {{{}, {}}}},
    };
    for (const auto &c : cases) {
        ZetAudioLimiter limiter;
        ZetAudioLimiterConstruct(&limiter);
        ASSERT_NE(ZetAudioLimiterSetVolume(&limiter, c.percent, 1), nullptr);
        int blockIndex = 0;
        for (const auto &b : c.blocks) {
            // The fill value makes a sample that was never written stand out against its ideal
            // value.
            std::vector<int16_t> out(b.in.size(), 0x5555);
            ZetAudioLimiterProcess(b.in.data(), out.data(), (uint32_t)b.in.size(), &limiter);
            for (size_t i = 0; i < out.size(); ++i)
                EXPECT_NEAR(out[i], b.ideal[i], 1.0) << c.name << ", block " << blockIndex << ", sample " << i;
            ++blockIndex;
        }
    }
}

TEST(AudioLimiter, DisabledLimiterCopiesAndProcessingInPlaceWorks) {
    std::vector<int16_t> in(300);
    std::mt19937 random(7);
    for (auto &s : in)
        s = (int16_t)random();
    ZetAudioLimiter limiter;
    ZetAudioLimiterConstruct(&limiter);
    ZetAudioLimiterSetVolume(&limiter, 178, 2);
    // The order matters: setting the volume enables the limiter, so switching it off first would
    // have no effect.
    ZetAudioLimiterDisable(&limiter);
    std::vector<int16_t> out(in.size());
    ZetAudioLimiterProcess(in.data(), out.data(), (uint32_t)in.size(), &limiter);
    EXPECT_EQ(out, in);

    ZetAudioLimiterEnable(&limiter);
    ZetAudioLimiterProcess(in.data(), out.data(), (uint32_t)in.size(), &limiter);
    // A second limiter with the same settings is needed, because the first one's envelope has
    // already moved with the block it processed.
    ZetAudioLimiter again;
    ZetAudioLimiterConstruct(&again);
    ZetAudioLimiterSetVolume(&again, 178, 2);
    std::vector<int16_t> inPlace = in;
    ZetAudioLimiterProcess(inPlace.data(), inPlace.data(), (uint32_t)inPlace.size(), &again);
    EXPECT_EQ(inPlace, out);
    // The output must differ from the input, or two plain copies would pass the in-place check as
    // well.
    EXPECT_NE(out, in);
    ZetAudioLimiterDestruct(&limiter);
}

TEST(AudioVolume, KnownProductsInBothForms) {
    // plain truncates toward zero; the vector form rounds to nearest, ties to even.
    const struct {
        // At 50 %, 3 is 1.5: plain gives 1 and vector 2. For 5 the tie at 2.5 goes to the even 2,
        // so both agree.
        uint32_t percent;
        int16_t in, plain, vector;
    } cases[] = {
        {200, 20000, 32767, 32767}, {200, -20000, -32768, -32768}, {50, 20000, 10000, 10000},
        {50, 3, 1, 2},              {50, -3, -1, -2},              {50, 5, 2, 2},
        {99, 101, 99, 100},         {99, -101, -99, -100},         {0, -32768, 0, 0},
        {100, -32768, -32768, -32768}, {1, 150, 1, 2},             {101, 32767, 32767, 32767},
        {32767, 1, 327, 328},       {32767, -32768, -32768, -32768}, {40000, 1, 400, 400},
        {40000, 82, 32767, 32767},  {40000, -100, -32768, -32768}, {150, 21845, 32767, 32767},
    };
    for (bool sse2 : {false, true}) {
        ZetAudioTest::Module module(sse2);
        ASSERT_TRUE(module.ok());
        for (const auto &c : cases) {
            // Eight samples for the vector step, one left over for the plain form.
            std::vector<int16_t> block(9, c.in);
            ZetAudioApplyVolume(block.data(), block.data(), 9, c.percent);
            // From 32768 on the percentage no longer fits a signed 16-bit value, and the plain
            // result is expected even with SSE2 on.
            const int16_t expected = sse2 && c.percent < 32768 ? c.vector : c.plain;
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(block[i], expected) << c.in << " at " << c.percent << " %, sse2 " << sse2;
            // The ninth sample is truncated even when the eight before it were rounded: at 50 %, a
            // block of 3s ends with 1 after eight 2s.
            EXPECT_EQ(block[8], c.plain) << c.in << " at " << c.percent << " %, leftover";
        }
    }
}

TEST(AudioVolume, VectorFormStaysWithinOneOfThePlainForm) {
    struct Run {
        uint32_t percent, count, offset;
        std::vector<int16_t> source, plain, vector, inPlace;
    };
    std::vector<Run> runs;
    std::mt19937 random(2026);
    for (uint32_t percent : {0u, 1u, 99u, 100u, 101u, 200u, 32767u, 40000u}) {
        // Counts up to 67 cover every remainder after steps of eight, including blocks too short
        // for a single step. The offsets shift the data off its alignment.
        for (uint32_t count = 0; count <= 67; ++count) {
            for (uint32_t offset : {0u, 1u, 3u}) {
                // The extra sample keeps at least one untouched element behind the block; the
                // offset leaves some in front as well.
                Run run{percent, count, offset, std::vector<int16_t>(count + offset + 1), {}, {}, {}};
                for (auto &s : run.source)
                    s = random() % 3 == 0 ? (random() % 2 ? 32767 : -32768) : (int16_t)random();
                run.plain = run.vector = std::vector<int16_t>(run.source.size(), 0x1234);
                run.inPlace = run.source;
                runs.push_back(std::move(run));
            }
        }
    }
    {
        // Each form runs in its own scope, so one module is gone before the next is built. The
        // results wait in runs for the comparison.
        ZetAudioTest::Module module(false);
        ASSERT_TRUE(module.ok());
        for (auto &r : runs)
            ZetAudioApplyVolume(r.source.data() + r.offset, r.plain.data() + r.offset, r.count, r.percent);
    }
    {
        ZetAudioTest::Module module(true);
        ASSERT_TRUE(module.ok());
        for (auto &r : runs) {
            ZetAudioApplyVolume(r.source.data() + r.offset, r.vector.data() + r.offset, r.count, r.percent);
            ZetAudioApplyVolume(r.inPlace.data() + r.offset, r.inPlace.data() + r.offset, r.count, r.percent);
        }
    }
    int compared = 0;
    for (const auto &r : runs) {
        for (size_t i = 0; i < r.source.size(); ++i) {
            if (i < r.offset || i >= r.offset + r.count) {
                ASSERT_EQ(r.plain[i], 0x1234);
                ASSERT_EQ(r.vector[i], 0x1234);
                ASSERT_EQ(r.inPlace[i], r.source[i]);
                continue;
            }
            // Without the cast a negative sample would be converted to unsigned by the
            // multiplication with percent.
            const int64_t product = (int64_t)r.source[i] * r.percent;
            const int64_t exact = std::clamp<int64_t>(product / 100, -32768, 32767);
            const int16_t s = r.source[i];
            ASSERT_EQ(r.plain[i], exact) << s << " at " << r.percent << " %";
            ASSERT_EQ(r.inPlace[i], r.vector[i]);
            ASSERT_LE(std::abs(r.plain[i] - r.vector[i]), 1) << s << " at " << r.percent << " %";
            // Rounding can differ only where a fraction is lost, so whole quotients and results at
            // the limits must match exactly.
            if (product % 100 == 0 || exact == 32767 || exact == -32768) {
                ASSERT_EQ(r.plain[i], r.vector[i]) << s << " at " << r.percent << " %";
            }
            ++compared;
        }
    }
    // Guards against loops that compare nothing; the 8 percentages, 3 offsets and 68 counts give
    // 24 * 2278 = 54672 samples.
    EXPECT_GT(compared, 10000);
}
