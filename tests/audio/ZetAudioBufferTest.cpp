// Adaptive audio buffer, driven through its public calls. Writes at the
// buffer's own rate pass the converter as a pure delay of 19 frames, so what
// is read back is the written signal 19 frames later.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "../../fuzz/ZetFuzzAudioBuffer.h"
#include "audio/ZetAudioBuffer.h"
#include "audio/ZetAudioSupport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetTestAllocator.h"

namespace {

constexpr uint32_t kDelay = 19; // frames the converter holds back at equal rates

// Frame f of channel c: distinct, never 0.
int16_t Value(uint32_t f, uint32_t c) { return (int16_t)(1 + (f * 7 + c * 5000) % 15000); }

// Samples are interleaved, so frame f of channel c sits at f * channels + c. firstFrame lets
// consecutive blocks continue one signal: Block(0, 160, 1) ends with 1114 and Block(160, 160, 1)
// begins with 1 + 160 * 7 = 1121. A sample that is lost, doubled or moved then shows up as a wrong
// value.
std::vector<int16_t> Block(uint32_t firstFrame, uint32_t frames, uint32_t channels) {
    std::vector<int16_t> v((size_t)frames * channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            v[(size_t)f * channels + c] = Value(firstFrame + f, c);
    return v;
}

// A new fixture is built for each test, so log, allocation counts and sample numbers start fresh.
// TearDown runs before the members are destroyed, so the buffer is released while its allocator
// still exists. Tests that need several formats construct local buffers and destruct them
// themselves.
class AudioBufferTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(module.ok()); }

    // The result is checked with EXPECT because ASSERT can only return from a void function. The
    // name set here is part of the log records that tests look up. Call this at most once per
    // test, since TearDown destructs buffer just once.
    ZetAudioBuffer *Make(uint32_t rate, uint32_t channels, bool adaptive) {
        EXPECT_EQ(ZetAudioBufferConstruct(&buffer, rate, 16, channels, allocator), &buffer);
        ZetAudioBufferSetName(&buffer, "Test");
        ZetAudioBufferSetAdaptive(&buffer, adaptive ? ZET_TRUE : ZET_FALSE);
        made = true;
        return &buffer;
    }
    void TearDown() override {
        if (made)
            ZetAudioBufferDestruct(&buffer);
    }
    // Writes frames at the buffer's own format, numbering samples on from the last write.
    bool Write(std::vector<int16_t> block, uint32_t rate, uint32_t channels, int32_t skew = 0) {
        const bool ok = ZetAudioBufferAddSamples(&buffer, block.data(), (uint32_t)block.size(), rate, channels,
                                                 sampleNumber, skew, ZET_FALSE);
        // Numbers count samples over all channels, so 160 stereo frames advance them by 320. They
        // advance even when the write is refused, which leaves a gap in the numbering rather than
        // a repeated number.
        sampleNumber += (uint32_t)block.size();
        return ok;
    }

    ZetAudioTest::Module module{true};
    ZetLogCapture log;
    ZetTestAllocator allocator;
    ZetAudioBuffer buffer{};
    bool made = false;
    uint32_t sampleNumber = 0;
};

} // namespace

// 500 Hz stereo is accepted because 500 * 2 channels * 2 bytes = 2000 bytes a second, a whole 2
// bytes per millisecond, while 999 Hz mono gives 1998, which does not divide by 1000. The other
// refusals are 0 or 9 channels and 8-bit samples.
TEST_F(AudioBufferTest, ConstructionRefusesFormatsWithoutWholeMilliseconds) {
    const struct {
        uint32_t rate, bits, channels;
        bool made;
    } cases[] = {{8000, 16, 1, true}, {500, 16, 2, true},  {999, 16, 1, false}, {8000, 16, 0, false},
                 {8000, 16, 9, false}, {8000, 8, 1, false}, {48000, 16, 8, true}};
    for (const auto &c : cases) {
        ZetAudioBuffer b;
        const bool made = ZetAudioBufferConstruct(&b, c.rate, c.bits, c.channels, allocator) != nullptr;
        EXPECT_EQ(made, c.made) << c.rate << " Hz, " << c.bits << " bits, " << c.channels << " channels";
        if (made)
            ZetAudioBufferDestruct(&b);
        EXPECT_EQ(allocator.liveBlocks(), 0u);
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Audio buffer refuses 999 Hz, 16 bits, 1 channels"), 1u);

    // Every allocation of construction failing in turn leaves nothing behind.
    for (size_t n = 0;; ++n) {
        // As n grows, construction gets one allocation further on each turn. Once n passes the
        // last allocation it makes, failed() stays false, construction must succeed and the loop
        // ends, so the test needs no fixed count of allocations.
        ZetFailAtAllocator failing(allocator, n);
        ZetAudioBuffer b;
        const bool made = ZetAudioBufferConstruct(&b, 16000, 16, 2, failing) != nullptr;
        if (made)
            ZetAudioBufferDestruct(&b);
        ASSERT_EQ(allocator.liveBlocks(), 0u) << "failing allocation " << n;
        if (!failing.failed()) {
            EXPECT_TRUE(made);
            break;
        }
        EXPECT_FALSE(made) << "failing allocation " << n;
    }
}

TEST_F(AudioBufferTest, NonAdaptiveBufferReadsEveryBlockAndNeverReshapes) {
    Make(8000, 1, false);
    std::vector<int16_t> out(160);
    EXPECT_FALSE(ZetAudioBufferGetSamples(&buffer, out.data(), 160));
    std::vector<int16_t> read;
    for (uint32_t k = 0; k < 10; ++k) {
        ASSERT_TRUE(Write(Block(160 * k, 160, 1), 8000, 1));
        EXPECT_EQ(ZetAudioBufferGetBufferedMs(&buffer), 20u);
        ASSERT_TRUE(ZetAudioBufferGetSamples(&buffer, out.data(), 160)) << "block " << k;
        read.insert(read.end(), out.begin(), out.end());
    }
    // The 19 zeros appear once, at the head of the whole stream, and not at each block: frame 160
    // must hold Value(141, 0). The converter's history therefore has to carry over from one write
    // to the next.
    for (uint32_t f = 0; f < read.size(); ++f)
        ASSERT_EQ(read[f], f < kDelay ? 0 : Value(f - kDelay, 0)) << "frame " << f;
    // Unread blocks pile up whole: nothing dropped or shortened.
    for (uint32_t k = 10; k < 60; ++k)
        ASSERT_TRUE(Write(Block(160 * k, 160, 1), 8000, 1));
    EXPECT_EQ(ZetAudioBufferGetBufferedMs(&buffer), 1000u);
    EXPECT_EQ(ZetAudioBufferGetStats(&buffer)->over, 0u);
}

TEST_F(AudioBufferTest, ChannelCountsAreAdjustedOnTheWayIn) {
    const struct {
        uint32_t bufferChannels, inputChannels;
        int16_t (*expected)(uint32_t frame, uint32_t channel);
    } cases[] = {
        {1, 2, [](uint32_t f, uint32_t) { return Value(f, 0); }},            // channel 0 kept
        {2, 1, [](uint32_t f, uint32_t) { return Value(f, 0); }},            // duplicated
        {3, 2, [](uint32_t f, uint32_t c) { return c < 2 ? Value(f, c) : (int16_t)0; }},
        {2, 3, [](uint32_t f, uint32_t c) { return Value(f, c); }},
    };
    for (const auto &c : cases) {
        ZetAudioBuffer b;
        ASSERT_NE(ZetAudioBufferConstruct(&b, 16000, 16, c.bufferChannels, allocator), nullptr);
        ZetAudioBufferSetAdaptive(&b, ZET_FALSE);
        std::vector<int16_t> in = Block(0, 320, c.inputChannels);
        ASSERT_TRUE(ZetAudioBufferAddSamples(&b, in.data(), (uint32_t)in.size(), 16000, c.inputChannels, 0, 0,
                                             ZET_FALSE));
        std::vector<int16_t> out(320 * c.bufferChannels);
        ASSERT_TRUE(ZetAudioBufferGetSamples(&b, out.data(), (uint32_t)out.size()));
        // Frames 0 to 18 are the converter's delay and are skipped. Output frame 19 is compared
        // with input frame 0, and the last 19 input frames are still inside the converter.
        for (uint32_t f = kDelay; f < 320; ++f)
            for (uint32_t ch = 0; ch < c.bufferChannels; ++ch)
                ASSERT_EQ(out[f * c.bufferChannels + ch], c.expected(f - kDelay, ch))
                    << c.inputChannels << " into " << c.bufferChannels << ", frame " << f << " channel " << ch;
        ZetAudioBufferDestruct(&b);
    }
}

// Skew is a percentage of the block's length, so with 100 frames -20 removes 20 and 20 adds 20.
// The plateaus make the fade visible: from 1000 towards 2000 it climbs 50 a frame, passing 1500 at
// f = 10 and reaching 1950 at f = 19, before the untouched 3000 begins.
TEST_F(AudioBufferTest, SkewShortensOrStretchesWithACrossfade) {
    // 100 frames: 20 of 1000, 20 of 2000, 60 of 3000.
    std::vector<int16_t> block(100, 3000);
    std::fill(block.begin(), block.begin() + 20, 1000);
    std::fill(block.begin() + 20, block.begin() + 40, 2000);
    const struct {
        int32_t skew;
        uint32_t frames;
        int16_t (*expected)(uint32_t f);
    } cases[] = {
        // The first 20 go; the next 20 fade from them to themselves.
        {-20, 80, [](uint32_t f) { return (int16_t)(f < 20 ? 1000 + 50 * f : 3000); }},
        // The last 20 (3000) fade into the 20 before them (3000), then come again.
        {20, 120, [](uint32_t f) { return (int16_t)(f < 20 ? 1000 : f < 40 ? 2000 : 3000); }},
        {0, 100, [](uint32_t f) { return (int16_t)(f < 20 ? 1000 : f < 40 ? 2000 : 3000); }},
    };
    for (const auto &c : cases) {
        ZetAudioBuffer b;
        ASSERT_NE(ZetAudioBufferConstruct(&b, 8000, 16, 1, allocator), nullptr);
        ZetAudioBufferSetAdaptive(&b, ZET_FALSE);
        std::vector<int16_t> in = block;
        ASSERT_TRUE(ZetAudioBufferAddSamples(&b, in.data(), 100, 8000, 1, 0, c.skew, ZET_FALSE));
        // Push the held-back frames out with silence.
        std::vector<int16_t> flush(kDelay, 0);
        // The number 100 follows the 100 samples written, not the 80 or 120 they became: sample
        // numbers count the input before skew.
        ASSERT_TRUE(ZetAudioBufferAddSamples(&b, flush.data(), kDelay, 8000, 1, 100, 0, ZET_FALSE));
        ASSERT_EQ(b.bufferedBytes, 2 * (c.frames + kDelay)) << "skew " << c.skew;
        std::vector<int16_t> out(c.frames + kDelay);
        ASSERT_TRUE(ZetAudioBufferGetSamples(&b, out.data(), (uint32_t)out.size()));
        for (uint32_t f = 0; f < c.frames; ++f)
            ASSERT_EQ(out[kDelay + f], c.expected(f)) << "skew " << c.skew << ", frame " << f;
        ZetAudioBufferDestruct(&b);
    }
    // A stretch that is not flat: the 20 frames after the first 80 fade from the last 20 to the 20 before them.
    ZetAudioBuffer b;
    ASSERT_NE(ZetAudioBufferConstruct(&b, 8000, 16, 1, allocator), nullptr);
    // Here the last 20 frames (2000) differ from the 20 before them (4000). In the table both were
    // 3000, so a fade running the wrong way would go unnoticed there.
    std::vector<int16_t> ramp(100);
    for (uint32_t f = 0; f < 100; ++f)
        ramp[f] = (int16_t)(f < 60 ? 0 : f < 80 ? 4000 : 2000);
    ASSERT_TRUE(ZetAudioBufferAddSamples(&b, ramp.data(), 100, 8000, 1, 0, 20, ZET_FALSE));
    std::vector<int16_t> flush(kDelay, 0);
    ASSERT_TRUE(ZetAudioBufferAddSamples(&b, flush.data(), kDelay, 8000, 1, 100, 0, ZET_FALSE));
    std::vector<int16_t> out(120 + kDelay);
    // The read asks for 139 frames, about 17 ms at 8000 Hz. With adaptivity off, no charging phase
    // can refuse so small an amount.
    ZetAudioBufferSetAdaptive(&b, ZET_FALSE);
    ASSERT_TRUE(ZetAudioBufferGetSamples(&b, out.data(), (uint32_t)out.size()));
    for (uint32_t f = 0; f < 20; ++f)
        EXPECT_EQ(out[kDelay + 80 + f], 2000 + 100 * f) << f;
    for (uint32_t f = 100; f < 120; ++f)
        EXPECT_EQ(out[kDelay + f], 2000) << f;
    ZetAudioBufferDestruct(&b);
}

// Each turn adds 10 ms and tries to take 10 ms. While reads are refused the level climbs from 10
// to 50; at k = 5 it reaches 60 and the read goes through. Each later turn starts at 50 and is
// topped up to 60 before its read, so charging must not begin again.
TEST_F(AudioBufferTest, AdaptiveBufferChargesToTheLowThresholdBeforeAnyFrame) {
    Make(8000, 1, true);
    std::vector<int16_t> out(80);
    int firstRead = -1;
    for (uint32_t k = 0; k < 12; ++k) {
        ASSERT_TRUE(Write(Block(80 * k, 80, 1), 8000, 1));
        const bool read = ZetAudioBufferGetSamples(&buffer, out.data(), 80);
        if (read && firstRead < 0)
            firstRead = (int)k;
        if (firstRead >= 0) {
            EXPECT_TRUE(read) << "block " << k;
        }
    }
    // 10 ms blocks: refused while 50 ms or less are buffered, read from 60 ms on.
    EXPECT_EQ(firstRead, 5);
    // under is in nanoseconds: five refused reads of 10 ms each make 50 ms.
    EXPECT_EQ(ZetAudioBufferGetStats(&buffer)->under, 50 * 1000000u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Charging Test: buf: 50 ms max: 100 ms total: 0 sd: 0"), 1u);
    EXPECT_EQ(ZetAudioBufferGetMidThresholdMs(&buffer), 65u);
}

TEST_F(AudioBufferTest, OutOfOrderAndOversizedBlocksAreRefusedWithTheRingUnchanged) {
    Make(8000, 1, false);
    std::vector<int16_t> block = Block(0, 160, 1);
    ASSERT_TRUE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 8000, 1, 1000, 0, ZET_FALSE));
    const uint32_t before = buffer.bufferedBytes;
    EXPECT_FALSE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 8000, 1, 500, 0, ZET_FALSE));
    EXPECT_EQ(buffer.bufferedBytes, before);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Receiving out of order frame for Test sample number 500"), 1u);

    // 1.5 s of 48 kHz stereo is 1.5 s of material after the channel step: more than its one-second scratch.
    std::vector<int16_t> big(72000 * 2, 100);
    // A refused block could overwrite ring bytes without changing bufferedBytes, so the whole ring
    // is copied here and compared byte for byte afterwards.
    const std::vector<uint8_t> ring(buffer.ringBegin, buffer.ringBegin + buffer.ringSize);
    EXPECT_FALSE(ZetAudioBufferAddSamples(&buffer, big.data(), (uint32_t)big.size(), 48000, 2, 2000, 0, ZET_FALSE));
    EXPECT_EQ(buffer.bufferedBytes, before);
    EXPECT_EQ(std::vector<uint8_t>(buffer.ringBegin, buffer.ringBegin + buffer.ringSize), ring);

    // 48 s of 1 kHz mono fit the channel scratch of a 48 kHz 8-channel buffer,
    // but their faded start, converted, would not fit the fade scratch.
    ZetAudioBuffer wide;
    ASSERT_NE(ZetAudioBufferConstruct(&wide, 48000, 16, 8, allocator), nullptr);
    // slow holds 48000 mono frames at 1000 Hz, which would become 48 * 48000 = 2304000 frames at
    // the buffer's rate. first puts 10 ms into the ring, so there is a level that the refused
    // write could disturb.
    std::vector<int16_t> first(480 * 8, 5), slow(48000, 7);
    ASSERT_TRUE(ZetAudioBufferAddSamples(&wide, first.data(), (uint32_t)first.size(), 48000, 8, 0, 0, ZET_FALSE));
    const uint32_t wideBefore = wide.bufferedBytes;
    EXPECT_FALSE(ZetAudioBufferAddSamples(&wide, slow.data(), 48000, 1000, 1, 480, 0, ZET_TRUE));
    EXPECT_EQ(wide.bufferedBytes, wideBefore);
    ZetAudioBufferDestruct(&wide);

    // Formats without whole milliseconds are refused at the door.
    EXPECT_FALSE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 900, 1, 3000, 0, ZET_FALSE));
    EXPECT_FALSE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 8000, 9, 3000, 0, ZET_FALSE));
    EXPECT_EQ(buffer.bufferedBytes, before);
}

// A rate the converter has no filter for (3 GHz into 16 kHz reduces to a zero
// output rate), or a skew past half the block, is refused with an error record
// and leaves the ring untouched; the caller's block is never read past its end.
TEST_F(AudioBufferTest, RatesAndSkewsOutsideTheConverterAreRefused) {
    Make(16000, 1, false);
    std::vector<int16_t> block = Block(0, 160, 1);
    ASSERT_TRUE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 16000, 1, 0, 0, ZET_FALSE));
    const uint32_t before = buffer.bufferedBytes;
    const struct {
        uint32_t rate;
        int32_t skew;
        const char *record;
    } cases[] = {
        {3000000000u, 0, "Audio buffer Test refuses a block of 3000000000 Hz into 16000 Hz"},
        {2200000000u, 0, "Audio buffer Test refuses a block of 2200000000 Hz into 16000 Hz"},
        {0xFFFFFFFFu, 0, "Audio buffer Test refuses a block of 4294967295 Hz into 16000 Hz"}, // reduction wraps
        {1000000, 0, "Audio buffer Test refuses a block of 1000000 Hz into 16000 Hz"}, // filter too long
        {16000, -100, "Audio buffer Test refuses a skew of -100%"},
        {16000, -51, "Audio buffer Test refuses a skew of -51%"},
        {16000, 51, "Audio buffer Test refuses a skew of 51%"},
    };
    // The number moves on after each refusal, so no later block can be turned away for arriving
    // out of order instead of for its rate or skew.
    uint32_t number = 160;
    for (const auto &c : cases) {
        // Exactly the block on the heap: a read past it is a sanitizer report.
        std::unique_ptr<int16_t[]> exact(new int16_t[160]());
        EXPECT_FALSE(ZetAudioBufferAddSamples(&buffer, exact.get(), 160, c.rate, 1, number, c.skew, ZET_FALSE))
            << c.record;
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, c.record), 1u) << c.record;
        EXPECT_EQ(buffer.bufferedBytes, before) << c.record;
        number += 160;
    }
    // The bounds themselves still write.
    EXPECT_TRUE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 16000, 1, number, -50, ZET_FALSE));
    EXPECT_TRUE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 16000, 1, number + 160, 50, ZET_FALSE));
    // 96000 into 16000 reduces to 6 to 1, which the converter accepts, while the 1000000 of the
    // table reduces to 125 to 2 and is refused.
    EXPECT_TRUE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 96000, 1, number + 320, 0, ZET_FALSE));
}

// Inputs of the audio-buffer fuzz target that once divided by zero (rates
// above 1 GHz) and read past a block (skews below -50 %) run clean.
TEST_F(AudioBufferTest, HostileFuzzInputsRunClean) {
    for (const char *name : {"audio_buffer_div0_fuzzer_input.bin", "audio_buffer_div0_fuzzer_input_8k.bin",
                             "audio_buffer_skew_fuzzer_input.bin"}) {
        SCOPED_TRACE(name);
        std::ifstream file(std::string(ZET_SOURCE_DIR "/tests/audio/data/") + name, std::ios::binary);
        // Without this check a missing file would give an empty input, and the test would pass
        // without running its case.
        ASSERT_TRUE(file.good());
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ZetFuzzAudioBufferRun(input.data(), input.size());
    }
}

TEST_F(AudioBufferTest, NoAllocationAfterConstruction) {
    Make(16000, 2, true);
    const size_t allocations = allocator.allocations();
    std::vector<int16_t> out(640);
    // Each turn writes two blocks of 320 frames, 20 ms apiece before skew, and reads 20 ms of
    // stereo. That offers a surplus of about 4 s over the loop, so the path for too much audio is
    // exercised as well as shortening, stretching and mono input. The results go unchecked because
    // only the allocation count matters.
    for (uint32_t k = 0; k < 200; ++k) {
        Write(Block(320 * k, 320, 2), 16000, 2, k % 3 == 0 ? -10 : k % 3 == 1 ? 20 : 0);
        Write(Block(320 * k, 320, 1), 16000, 1);
        ZetAudioBufferGetSamples(&buffer, out.data(), 640);
        ZetAudioBufferGetStats(&buffer);
    }
    EXPECT_EQ(allocator.allocations(), allocations);
}

TEST_F(AudioBufferTest, ReaderAndWriterThreadsShareTheBuffer) {
    Make(16000, 1, true);
    // After this point only the writer thread touches sampleNumber, through Write, so the fixture
    // itself needs no lock.
    std::thread writer([this] {
        for (uint32_t k = 0; k < 400; ++k)
            Write(Block(160 * k, 160, 1), 16000, 1);
    });
    std::vector<int16_t> out(160);
    uint32_t reads = 0;
    for (uint32_t k = 0; k < 400; ++k) {
        reads += ZetAudioBufferGetSamples(&buffer, out.data(), 160);
        ZetAudioBufferGetStats(&buffer);
        ZetAudioBufferGetBufferedMs(&buffer);
    }
    // The join has to come before the final level check and before TearDown destructs the buffer
    // that the writer uses.
    writer.join();
    EXPECT_LE(reads, 400u);
    // The writer offers 400 * 10 ms = 4000 ms. Even if the reader finishes first, the level must
    // stay within 2000 ms.
    EXPECT_LE(ZetAudioBufferGetBufferedMs(&buffer), 2000u);
}

TEST(AudioMix, SumsSaturate) {
    const int16_t a[] = {1, -2, 30000, -30000, 32767, 0};
    const int16_t b[] = {2, -3, 30000, -30000, 1, 0};
    const int16_t c[] = {3, 10, -5000, 5000, -32768, 0};
    const int16_t *inputs[] = {a, b, c};
    // The limits apply to the full sum, not to each addition. In the third column 30000 + 30000 -
    // 5000 = 55000 gives 32767, where clamping at each step would give 27767; in the fifth, 32767
    // + 1 - 32768 gives 0 and not -1.
    const struct {
        uint32_t numInputs;
        std::vector<int16_t> expected;
    } cases[] = {
        {0, {7, 7, 7, 7, 7, 7}},
        {1, {1, -2, 30000, -30000, 32767, 0}},
        {2, {3, -5, 32767, -32768, 32767, 0}},
        {3, {6, 5, 32767, -32768, 0, 0}},
    };
    for (const auto &t : cases) {
        // The fill of 7 shows that mixing zero inputs leaves the output as it was, and that
        // otherwise the old content is replaced, not added to.
        std::vector<int16_t> out(6, 7);
        ZetAudioMixSamples(inputs, out.data(), 6, t.numInputs);
        EXPECT_EQ(out, t.expected) << t.numInputs << " inputs";
    }
}

TEST(AudioBufferStats, EqualityLeavesTheInnerThresholdsOut) {
    ZetTestAllocator allocator;
    ZetAudioBufferStats a, b;
    ZetAudioBufferStatsConstruct(&a, allocator);
    a.buffered = 1, a.lowest = 2, a.low = 3, a.high = 4, a.highest = 5, a.max = 6, a.total = 7, a.under = 8, a.over = 9;
    ZetStringAssignCStr(&a.name, "x");
    ZetAudioBufferStatsConstructCopy(&b, &a);
    EXPECT_TRUE(ZetAudioBufferStatsEqual(&a, &b));
    // All four thresholds, lowest, low, high and highest, are left out of the comparison. Each row
    // changes one numeric field by 1, starting from a fresh copy of a, so a wrong result points to
    // that field alone.
    const struct {
        const char *field;
        uint64_t ZetAudioBufferStats::*member;
        bool counts;
    } fields[] = {{"buffered", &ZetAudioBufferStats::buffered, true}, {"lowest", &ZetAudioBufferStats::lowest, false},
                  {"low", &ZetAudioBufferStats::low, false},           {"high", &ZetAudioBufferStats::high, false},
                  {"highest", &ZetAudioBufferStats::highest, false},   {"max", &ZetAudioBufferStats::max, true},
                  {"total", &ZetAudioBufferStats::total, true},        {"under", &ZetAudioBufferStats::under, true},
                  {"over", &ZetAudioBufferStats::over, true}};
    for (const auto &f : fields) {
        ZetAudioBufferStatsAssign(&b, &a);
        b.*f.member += 1;
        EXPECT_EQ(ZetAudioBufferStatsEqual(&a, &b), f.counts ? ZET_FALSE : ZET_TRUE) << f.field;
    }
    ZetAudioBufferStatsAssign(&b, &a);
    ZetStringAssignCStr(&b.name, "y");
    EXPECT_FALSE(ZetAudioBufferStatsEqual(&a, &b));
    ZetAudioBufferStatsDestruct(&a);
    ZetAudioBufferStatsDestruct(&b);
}

TEST(AudioDelayTracker, KeepsWindowedExtremesAndDampsOutliers) {
    constexpr int64_t kS = 1000000000;
    ZetAudioDelayTracker t;
    ZetAudioDelayTrackerConstruct(&t, 10 * kS, nullptr);
    // previousMax and previousMin hold the extremes of the last closed window. Until one has
    // closed they are 0 and ZET_AUDIO_UNSET, the same empty values that max and min return to when
    // the window rolls at 11 s; the 60 that arrives then is recorded as an extreme in neither
    // window.
    struct Step {
        int64_t now, value;
        int64_t max, min, previousMax, previousMin, average, outliers;
    };
    // The average moves by (value - average) / 16 in whole numbers: 160 gives 0 + 10, 50 gives 10
    // + 2, 30 gives 12 + 1, 200 gives 13 + 11, and 400 gives 24 + 23 = 47. A value is then
    // compared with three times the updated average. The first value does not feed the average.
    // One tracker runs through all rows, so their order matters.
    const Step steps[] = {
        {0, 100, 100, 100, 0, ZET_AUDIO_UNSET, 0, 0},       // first value: the window opens
        {1 * kS, 160, 100, 100, 0, ZET_AUDIO_UNSET, 10, 1}, // 160 > 3 x 10: outlier, the max stands in
        {2 * kS, 50, 100, 100, 0, ZET_AUDIO_UNSET, 12, 2},  // 50 > 36: outlier
        {3 * kS, 30, 100, 30, 0, ZET_AUDIO_UNSET, 13, 2},   // 30 < 39: taken
        {4 * kS, 200, 100, 30, 0, ZET_AUDIO_UNSET, 24, 3},  // outlier, still the max
        {5 * kS, 400, 171, 30, 0, ZET_AUDIO_UNSET, 47, 4},  // fourth outlier: their average 160, 154, 156, 171
        {11 * kS, 60, 0, ZET_AUDIO_UNSET, 171, 30, 47, 0},  // past the window: it rolls
        {40 * kS, 61, 61, 61, 171, 30, 47, 0},              // far past: only the start moves
    };
    for (const auto &s : steps) {
        ZetAudioDelayTrackerUpdate(&t, s.now, s.value);
        EXPECT_EQ(t.max, s.max) << "at " << s.now / kS << " s";
        EXPECT_EQ(t.min, s.min) << "at " << s.now / kS << " s";
        EXPECT_EQ(t.previousMax, s.previousMax) << "at " << s.now / kS << " s";
        EXPECT_EQ(t.previousMin, s.previousMin) << "at " << s.now / kS << " s";
        EXPECT_EQ(t.average, s.average) << "at " << s.now / kS << " s";
        EXPECT_EQ(t.outlierCount, s.outliers) << "at " << s.now / kS << " s";
    }
    ZetAudioDelayTracker copy;
    ZetAudioDelayTrackerConstructCopy(&copy, &t);
    // Comparing every byte also catches a field that is added to the tracker but forgotten in the
    // copy, provided its values differ.
    EXPECT_EQ(memcmp(&copy, &t, sizeof t), 0);
    ZetAudioDelayTrackerDestruct(&copy);
    ZetAudioDelayTrackerDestruct(&t);
}

// Four blocks of 20 ms would make 80 ms. The fade after the gap overlaps 16 frames, 2 ms at 8000
// Hz, which leaves the 78 ms expected below.
TEST_F(AudioBufferTest, GapsAndShortReadsAreLogged) {
    Make(8000, 1, true);
    std::vector<int16_t> block = Block(0, 160, 1);
    ASSERT_TRUE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 8000, 1, 0, 0, ZET_FALSE));
    // 1000 samples on from 0 with 160 written: 840 samples (105 ms) are missing.
    ASSERT_TRUE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 8000, 1, 1000, 0, ZET_FALSE));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Missing 105 ms for Test"), 1u);
    ASSERT_TRUE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 8000, 1, 1160, 0, ZET_FALSE));
    ASSERT_TRUE(ZetAudioBufferAddSamples(&buffer, block.data(), 160, 8000, 1, 1320, 0, ZET_FALSE));
    // The gap's fade took the first 16 frames of the block after it into the ring's tail.
    EXPECT_EQ(ZetAudioBufferGetBufferedMs(&buffer), 78u);
    // Above the low threshold, so not charging, but 90 ms are more than there is.
    std::vector<int16_t> out(720);
    EXPECT_FALSE(ZetAudioBufferGetSamples(&buffer, out.data(), 720));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Reading Test: not enough samples in the buffer"), 1u);
    // A short read fails as a whole and takes none of the 78 ms, so they remain for a later,
    // smaller read.
    EXPECT_EQ(ZetAudioBufferGetBufferedMs(&buffer), 78u);
}

TEST_F(AudioBufferTest, CopiesShareTheRingAndKeepTheirState) {
    Make(8000, 2, false);
    for (uint32_t k = 0; k < 5; ++k)
        ASSERT_TRUE(Write(Block(160 * k, 160, 2), 8000, 2));
    ZetAudioBufferSetUserValue(&buffer, 42);
    ZetAudioBuffer copy;
    ASSERT_EQ(ZetAudioBufferConstructCopy(&copy, &buffer), &copy);
    EXPECT_EQ(copy.ring.block, buffer.ring.block);
    EXPECT_EQ(ZetAudioBufferGetBufferedMs(&copy), ZetAudioBufferGetBufferedMs(&buffer));
    EXPECT_EQ(ZetAudioBufferGetUserValue(&copy), 42u);
    EXPECT_STREQ(ZetStringCStr(&copy.name), "Test");
    EXPECT_TRUE(ZetAudioBufferStatsEqual(ZetAudioBufferGetStats(&copy), ZetAudioBufferGetStats(&buffer)));
    std::vector<int16_t> a(320), b(320);
    // Both reads must give the same first 20 ms. The ring's storage is shared but the read
    // position and level are not, so reading through buffer takes nothing from copy.
    ASSERT_TRUE(ZetAudioBufferGetSamples(&buffer, a.data(), 320));
    ASSERT_TRUE(ZetAudioBufferGetSamples(&copy, b.data(), 320));
    EXPECT_EQ(a, b);
    ZetAudioBufferDestruct(&copy);
    // 100 ms written less 20 ms read are 80. Destructing copy must leave the shared ring alive,
    // because buffer still uses it.
    EXPECT_EQ(ZetAudioBufferGetBufferedMs(&buffer), 80u);
}
