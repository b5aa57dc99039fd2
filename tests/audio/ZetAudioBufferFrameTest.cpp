// The adaptive buffer's frame entry on the test clock: thresholds from the
// measured jitter, charging, shortening in pauses, discharging after long
// speech, and the statistics, with the log lines they write.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/ZetAudioBuffer.h"
#include "audio/ZetAudioMediaFrame.h"
#include "audio/ZetAudioSupport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// Times are in nanoseconds, so this is one millisecond. The two levels below are in dBFS.
constexpr ZetTime kMs = 1000000;
constexpr int32_t kQuiet = -60;
constexpr int32_t kLoud = -20;

// An 8 kHz mono adaptive buffer fed 10 ms frames; frame k is captured at k x 10 ms
// and arrives at the test clock's start plus that, plus any lateness given.
class AudioBufferFrames : public ::testing::Test {
  protected:
    // The test clock takes over before the buffer is built, so times the buffer reads are the ones
    // the tests set.
    void SetUp() override {
        ASSERT_TRUE(module.ok());
        clock.driveMonotonicTime();
        ASSERT_NE(ZetAudioBufferConstruct(&buffer, 8000, 16, 1, allocator), nullptr);
        ZetAudioBufferSetName(&buffer, "Test");
    }
    void TearDown() override { ZetAudioBufferDestruct(&buffer); }

    // The level is written into the media frame and marked valid, so a test sets it directly. The
    // constant samples roughly agree with it: 3000 of 32768 is about -21 dBFS and 30 about -61.
    // Lateness moves only the arrival on the clock, while the capture time stays at k x 10 ms.
    bool Frame(uint32_t k, int32_t energy, ZetTime late = 0) {
        clock.set(ZetTestClock::kStart + k * 10 * kMs + late);
        std::vector<int16_t> samples(80, (int16_t)(energy == kLoud ? 3000 : 30));
        ZetPcmFrame pcm;
        ZetPcmFrameConstruct(&pcm, 16, 8000, 1, allocator);
        ZetPcmFrameSetSamples(&pcm, 80, samples.data());
        ZetMediaFrame *frame = ZetMediaFrameConstructAudio(&media, &pcm, (uint64_t)k * 10 * kMs, 0, allocator);
        EXPECT_NE(frame, nullptr);
        media.energy = energy;
        media.energyValid = ZET_TRUE;
        const bool ok = ZetAudioBufferAddFrame(&buffer, &media);
        ZetMediaFrameDestruct(&media);
        ZetPcmFrameDestruct(&pcm);
        return ok;
    }
    // Asks for 80 samples, 10 ms at 8 kHz, and returns false when the buffer holds them back.
    bool Read() {
        std::vector<int16_t> out(80);
        return ZetAudioBufferGetSamples(&buffer, out.data(), 80);
    }
    uint32_t BufferedMs() { return ZetAudioBufferGetBufferedMs(&buffer); }

    ZetAudioTest::Module module{true};
    ZetLogCapture log;
    ZetTestAllocator allocator;
    ZetTestClock clock;
    ZetAudioBuffer buffer{};
    ZetMediaFrame media{};
};

} // namespace

// One frame is enough to replace the initial thresholds. With the jitter at 20 ms they span 20 to
// 140 ms, and the middle value of 60 lies halfway between low at 30 and high at 90.
TEST_F(AudioBufferFrames, FirstFrameBuildsThresholdsFromTheJitterFloor) {
    ASSERT_TRUE(Frame(0, kQuiet));
    const ZetAudioBufferStats *stats = ZetAudioBufferGetStats(&buffer);
    const struct {
        const char *name;
        uint64_t value, ms;
    } thresholds[] = {{"lowest", stats->lowest, 20}, {"low", stats->low, 30},      {"high", stats->high, 90},
                      {"highest", stats->highest, 100}, {"max", stats->max, 140}};
    for (const auto &t : thresholds)
        EXPECT_EQ(t.value, t.ms * kMs) << t.name;
    EXPECT_EQ(ZetAudioBufferGetMidThresholdMs(&buffer), 60u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO,
                        "Readjust Test delay: old 0 ms new 20 ms jitter: 20 ms noise: -60dBFS sd: 0"),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Stats Test: buf: 0 ms over: 0 ms under: 0 ms total: 0 ms"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "New thresholds Test: buf: 0 ms lowest: 20 ms low: 30 ms high: 90 ms "
                                            "highest: 100 ms max: 140 ms"),
              1u);
}

TEST_F(AudioBufferFrames, QuietFramesAreStretchedOrShortenedByTheFill) {
    // Fill before the frame (ms) -> what the 10 ms frame adds: +20 % at or below
    // the lowest threshold, +10 % at or below the low one, -10 % from high, -20 %
    // from highest, nothing from max on (discharging).
    const struct {
        uint32_t upTo;
        uint32_t adds;
    } rows[] = {{20, 12}, {30, 11}, {89, 10}, {99, 9}, {139, 8}, {2000, 0}};
    uint32_t checked[6] = {};
    // Nothing is read, so the fill only climbs. It goes 12, 24, 35, then by tens to 95, then 104,
    // 112, 120, 128, 136 and 144 ms, after which the remaining frames add nothing. Forty frames
    // therefore visit every row, though some rows are met only once.
    for (uint32_t k = 0; k < 40; ++k) {
        const uint32_t before = buffer.bufferedBytes;
        Frame(k, kQuiet);
        if (k == 0)
            continue; // the first frame sets the thresholds after choosing with the initial ones
        // A millisecond is 8 samples of 2 bytes, hence 16 bytes. All the expected steps are whole
        // milliseconds, so the division loses nothing.
        const uint32_t added = (buffer.bufferedBytes - before) / 16;
        size_t row = 0;
        // Each upTo is an inclusive upper bound: a fill of 95 ms passes 20, 30 and 89 and stops at
        // the row ending at 99, which adds 9. The last bound is far above any fill reached here.
        while (before / 16 > rows[row].upTo)
            ++row;
        EXPECT_EQ(added, rows[row].adds) << "frame " << k << " at " << before / 16 << " ms";
        ++checked[row];
    }
    for (uint32_t row = 0; row < 6; ++row)
        EXPECT_GT(checked[row], 0u) << "no frame met row " << row;
    EXPECT_GT(ZetAudioBufferGetStats(&buffer)->over, 0u);
    // Each skewed frame logs the fill and the outer thresholds.
    size_t shortened = 0, stretched = 0, discharged = 0;
    for (const auto &e : log.entries()) {
        if (e.level != ZET_LOG_LEVEL_DEBUG)
            continue;
        unsigned fill = 0;
        char tail[64] = {};
        // A result of 2 means that the fixed text matched up to the fill and that a tail followed.
        // The tail is then compared as a string, since sscanf does not report a mismatch after its
        // last conversion.
        if (sscanf(e.message.c_str(), "Skew -20%% for Test buf: %u ms %63[^\n]", &fill, tail) == 2 &&
            std::string(tail) == "high: 100 ms low: 20 ms sd: 0" && fill >= 100 && fill < 140)
            ++shortened;
        if (sscanf(e.message.c_str(), "Skew 20%% for Test buf: %u ms %63[^\n]", &fill, tail) == 2 &&
            std::string(tail) == "high: 100 ms low: 20 ms sd: 0" && fill <= 20)
            ++stretched;
        // Here rfind from position 0 only tests the beginning of the tail, so the log line may
        // carry more after the part that is checked.
        if (sscanf(e.message.c_str(), "Discharging Test: buf: %u ms %63[^\n]", &fill, tail) == 2 &&
            std::string(tail).rfind("max: 140 ms total: 0 sd: 0", 0) == 0 && fill >= 140)
            ++discharged;
    }
    EXPECT_EQ(shortened, checked[4]);
    EXPECT_EQ(stretched, checked[0] + 1); // the first frame, into the empty buffer, too
    EXPECT_EQ(discharged, checked[5]);
}

// The first 250 loud frames are written whole at any fill; only after them may a fill of 140 ms or
// more discard a frame. The reads keep the fill near that limit until then: 142 grows to 152, and
// a read takes it back to 142.
TEST_F(AudioBufferFrames, SpeechIsWrittenWholeUntilLongSpeechOverfillsTheBuffer) {
    ASSERT_TRUE(Frame(0, kQuiet)); // sets the noise floor
    uint32_t dropped = 0;
    for (uint32_t k = 1; k <= 300; ++k) {
        const uint32_t before = BufferedMs();
        Frame(k, kLoud);
        const uint32_t added = BufferedMs() - before;
        if (k <= 250) {
            ASSERT_EQ(added, 10u) << "loud frame " << k;
        } else if (before >= 140) {
            EXPECT_EQ(added, 0u) << "loud frame " << k;
            ++dropped;
        }
        // Once frames are discarded at 142 ms the fill no longer reaches 150, so reading stops and
        // the remaining frames are dropped too. They still count in loudFrames, which ends at 300.
        if (BufferedMs() >= 150) {
            ASSERT_TRUE(Read());
        }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(buffer.loudFrames, 300u);
}

// A read is tried after every frame, and those refused leave the fill alone. The fill goes 12, 24,
// 35 ms, so the third frame is the first to allow one.
TEST_F(AudioBufferFrames, ReadsWaitForTheLowThresholdOfThirtyMilliseconds) {
    int firstRead = -1;
    uint32_t fillAtFirstRead = 0, fillBefore = 0;
    for (uint32_t k = 0; k < 10 && firstRead < 0; ++k) {
        Frame(k, kQuiet);
        const uint32_t fill = BufferedMs();
        if (Read()) {
            firstRead = (int)k;
            fillAtFirstRead = fill;
        } else {
            fillBefore = fill;
        }
    }
    // This fails both when no read ever succeeds, which leaves -1, and when the very first frame
    // can already be read.
    ASSERT_GE(firstRead, 1);
    EXPECT_GT(fillAtFirstRead, 30u);
    EXPECT_LE(fillBefore, 30u);
}

// A delay of 1500 ms is reported but kept out of the jitter, so the thresholds stay as they were
// and their log line appears only once. Frame 3 then comes after frame 5 and is refused without
// changing the fill; its 30 ms at 8 kHz give sample number 240.
TEST_F(AudioBufferFrames, LateAndOutOfOrderFrames) {
    for (uint32_t k = 0; k < 5; ++k)
        ASSERT_TRUE(Frame(k, kQuiet));
    ASSERT_TRUE(Frame(5, kQuiet, 1500 * kMs));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Unusual delay detected on input: 1500 ms, ignoring"), 1u);
    EXPECT_EQ(ZetAudioBufferGetStats(&buffer)->max, 140 * kMs);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "New thresholds Test: buf: 0 ms lowest: 20 ms low: 30 ms high: 90 ms "
                                            "highest: 100 ms max: 140 ms"),
              1u);
    const uint32_t before = buffer.bufferedBytes;
    EXPECT_FALSE(Frame(3, kQuiet, 1500 * kMs));
    EXPECT_EQ(buffer.bufferedBytes, before);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Receiving out of order frame for Test sample number 240"), 1u);
}

TEST_F(AudioBufferFrames, StatsAddWholeMillisecondsSinceTheLastArrivalOrRead) {
    for (uint32_t k = 0; k < 5; ++k)
        Frame(k, kQuiet);
    // The statistics take the fill as the last frame arrives, before it is written.
    const uint64_t buffered = (uint64_t)buffer.bufferedBytes * kMs / 16;
    Frame(5, kQuiet);
    const struct {
        ZetTime after;
        uint64_t adds;
    } cases[] = {{0, 0}, {999999, 0}, {1000000, 1 * kMs}, {25700000, 25 * kMs}};
    // Only whole milliseconds count, so 999999 ns add nothing and 25.7 ms add 25. The second query
    // at the same time must agree with the first, because asking for statistics must not add the
    // elapsed time again.
    for (const auto &c : cases) {
        clock.set(ZetTestClock::kStart + 50 * kMs + c.after);
        EXPECT_EQ(ZetAudioBufferGetStats(&buffer)->buffered, buffered + c.adds) << c.after;
        EXPECT_EQ(ZetAudioBufferGetStats(&buffer)->buffered, buffered + c.adds) << "again at " << c.after;
    }
    // The read sets the statistics to the fill that remains and restarts the elapsed time, so the
    // 25 ms are gone although the clock has not moved.
    ASSERT_TRUE(Read());
    EXPECT_EQ(ZetAudioBufferGetStats(&buffer)->buffered, (uint64_t)buffer.bufferedBytes * kMs / 16);
    EXPECT_EQ(ZetAudioBufferGetStats(&buffer)->total, 10 * kMs);
}

// Thirty frames without a read reach 300 ms, far beyond the 140 ms at which an adaptive buffer
// discards quiet frames, and each is still written at its full 10 ms.
TEST_F(AudioBufferFrames, NonAdaptiveBufferNeverReshapesFrames) {
    ZetAudioBufferSetAdaptive(&buffer, ZET_FALSE);
    for (uint32_t k = 0; k < 30; ++k) {
        const uint32_t before = BufferedMs();
        ASSERT_TRUE(Frame(k, kQuiet));
        EXPECT_EQ(BufferedMs() - before, 10u) << "frame " << k;
    }
    EXPECT_EQ(ZetAudioBufferGetStats(&buffer)->over, 0u);
}
