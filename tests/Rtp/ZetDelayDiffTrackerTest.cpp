// Delay-difference tracker: which packets become samples, when the history is
// usable, the limit on large differences, and which average each threshold
// level reports while the delay keeps growing.
#include <gtest/gtest.h>

#include <string>

#include "Rtp/ZetDelayDiffTracker.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

constexpr ZetTime kMs = 1000000;
// 100 s in nanoseconds. It is far enough from 0 that times before it stay positive, and 0 can mean
// "not yet" in the level test.
constexpr ZetTime kT0 = 100LL * 1000 * kMs;

class DelayDiffTracker : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(ZetDelayDiffTrackerConstruct(&t_, allocator_), nullptr); }
    void TearDown() override { ZetDelayDiffTrackerDestruct(&t_); }

    // A packet sent at sentMs (sender's clock in µs) arriving at kT0 + arrivalMs.
    ZetBool add(ZetTime sentMs, ZetTime arrivalMs, const ZetAbaReceiveRecord *record = nullptr) {
        // Runs only the step that stores samples and returns whether the history is usable; the
        // averages are left to calculate.
        return ZetDelayDiffTrackerAddPacket_(&t_, (uint32_t)(sentMs * 1000), kT0 + arrivalMs * kMs, record);
    }
    // Runs the whole path, from storing the sample to updating the averages. It returns false
    // while the history is too short. The name "audio" shows up in the warnings.
    ZetBool calculate(ZetTime sentMs, ZetTime arrivalMs) {
        return ZetDelayDiffTrackerCalculateDelayDiff(&t_, (uint32_t)(sentMs * 1000), kT0 + arrivalMs * kMs, nullptr,
                                                     "audio");
    }
    size_t samples() const { return ZetDeque_ZetDelayDiffSampleSize(&t_.samples); }

    ZetTestAllocator allocator_;
    ZetLogCapture log_;
    ZetDelayDiffTracker t_;
};

TEST_F(DelayDiffTracker, LatePacketAgainstItsReceiveRecordIsLeftOut) {
    struct Case {
        ZetTime receiveMs; // ZET_ABA_NO_RECEIVE_TIME: none recorded
        size_t samples;
    };
    // The packet's time is compared with its receive record: 51 ms late is left out, exactly 50 ms
    // is kept, and without a recorded time there is nothing to compare.
    const Case cases[] = {{kT0 / kMs - 51, 0}, {kT0 / kMs - 50, 1}, {ZET_ABA_NO_RECEIVE_TIME, 1}};
    for (const Case &c : cases) {
        ZetDelayDiffTrackerDestruct(&t_);
        ASSERT_NE(ZetDelayDiffTrackerConstruct(&t_, allocator_), nullptr);
        // The marker for "no time" must reach the tracker unchanged, so it is not multiplied like
        // the real times.
        const ZetAbaReceiveRecord record = {c.receiveMs == ZET_ABA_NO_RECEIVE_TIME ? c.receiveMs : c.receiveMs * kMs};
        EXPECT_FALSE(add(0, 0, &record));
        EXPECT_EQ(samples(), c.samples);
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Packet discarded due to system delay of 51 ms"), 1u);
    // The two packets that were kept log nothing.
    EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(DelayDiffTracker, SamplesAreTenMillisecondsApart) {
    EXPECT_FALSE(add(0, 100));
    EXPECT_FALSE(add(5, 109)); // 9 ms after the last sample
    EXPECT_FALSE(add(6, 90));  // before it
    EXPECT_EQ(samples(), 1u);
    // 110 is exactly 10 ms after the last sample, and that is enough. The packets refused in
    // between did not move lastSampleTime; counted from the one at 109 this would be only 1 ms.
    EXPECT_FALSE(add(10, 110));
    EXPECT_EQ(samples(), 2u);
    EXPECT_EQ(t_.lastSampleTime, kT0 + 110 * kMs);
}

TEST_F(DelayDiffTracker, HistoryIsUsableFromFiveSamplesOverTwoHundredMilliseconds) {
    struct Case {
        const char *what;
        ZetTime spacingMs;
        int packets;
        bool usable;
    };
    // n packets span (n - 1) x spacing: five at 50 ms cover 200 ms. Both conditions must hold, so
    // four over 300 ms are too few and five over 40 ms too close together.
    const Case cases[] = {
        {"five over 200 ms", 50, 5, true},
        {"four over 300 ms", 100, 4, false},
        {"five over 40 ms", 10, 5, false},
        {"21 over 200 ms", 10, 21, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZetDelayDiffTrackerDestruct(&t_);
        ASSERT_NE(ZetDelayDiffTrackerConstruct(&t_, allocator_), nullptr);
        ZetBool usable = ZET_FALSE;
        // Only the answer to the last packet is kept, when the whole history is in place.
        for (int i = 0; i < c.packets; ++i)
            usable = add(i * c.spacingMs, i * c.spacingMs);
        EXPECT_EQ(usable != ZET_FALSE, c.usable);
    }
}

TEST_F(DelayDiffTracker, OldSamplesLeaveAfterOneSecond) {
    for (ZetTime ms = 0; ms <= 1000; ms += 100)
        add(ms, ms);
    // A sample exactly 1000 ms old stays, so all eleven are there. The packet at 1100 ms then
    // pushes out the one at 0, and the reference moves on to the oldest sample left.
    EXPECT_EQ(samples(), 11u);
    EXPECT_EQ(t_.reference.arrival, kT0);
    add(1100, 1100);
    EXPECT_EQ(samples(), 11u);
    EXPECT_EQ(t_.reference.arrival, kT0 + 100 * kMs);
    // After a silence of more than a second only the newest sample is left,
    // and the reference stays where it was.
    add(3000, 3000);
    EXPECT_EQ(samples(), 1u);
    EXPECT_EQ(t_.reference.arrival, kT0 + 100 * kMs);
}

TEST_F(DelayDiffTracker, DifferenceOverOneSecondWarnsAndIsLimited) {
    // Four packets on time set the reference but are one short of a usable history, so these calls
    // return false.
    for (ZetTime ms = 0; ms < 200; ms += 50)
        EXPECT_FALSE(calculate(1000 + ms, ms));
    // Sent 700 ms before the reference, arriving 900 ms after it: dd = 1.6 s.
    EXPECT_TRUE(calculate(300, 900));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING,
                         "[audio]: Delay difference is too large: dd = 1600000000 ns: tsDiff = -700000000 ns (300000 "
                         "us - 1000000 us); arrivalDiff = 900000000 ns (" +
                             std::to_string(kT0 + 900 * kMs) + " ns - " + std::to_string(kT0) + " ns)"),
              1u);
    // Each average takes 1/16 of the new value. The raw one limits 1.6 s to 1000 ms and goes from
    // 0 to 62.5 ms; the clamped one limits it to 100 ms and reaches 6.25 ms. The arrival average
    // starts at 10 ms and takes in 900 ms, the distance from the reference rather than from the
    // previous packet: 1050 / 16 = 65.625 ms.
    EXPECT_EQ(t_.avgRaw, 1000 * kMs / 16);
    EXPECT_EQ(t_.avgClamped, 100 * kMs / 16);
    EXPECT_EQ(t_.avgArrival, (15 * 10 * kMs + 900 * kMs) / 16);
    // Level 0 reports the raw average.
    EXPECT_EQ(ZetDelayDiffTrackerGetAverageDelayDiff(&t_), 1000 * kMs / 16);
}

TEST_F(DelayDiffTracker, LevelChoosesTheReportedAverage) {
    // Packets every 20 ms of the sender arrive 30 ms apart: the delay grows by 10 ms each.
    for (uint32_t level : {0u, 1u, 2u}) {
        SCOPED_TRACE(level);
        ZetDelayDiffTrackerDestruct(&t_);
        ASSERT_NE(ZetDelayDiffTrackerConstruct(&t_, allocator_), nullptr);
        ZetDelayDiffTrackerSetThreshold(&t_, level);
        const ZetTime high = level == 0 ? 20 * kMs : level == 1 ? 50 * kMs : 80 * kMs;
        ZetTime firstAbove = 0;
        int checked = 0;
        for (int i = 0; i < 100; ++i) {
            const ZetTime arrival = kT0 + i * 30 * kMs;
            // The first seven packets span less than 200 ms and give no average, which leaves 93
            // of the 100 to check.
            if (!calculate(i * 20, i * 30))
                continue;
            ++checked;
            if (firstAbove == 0 && t_.avgClamped > high)
                firstAbove = arrival;
            // Level 0 reports the raw average from the start. Levels 1 and 2 report the clamped
            // one until 200 ms after it first went above the upper limit, then switch to the raw
            // one.
            const bool raw = level == 0 || (firstAbove != 0 && arrival - firstAbove >= 200 * kMs);
            EXPECT_EQ(ZetDelayDiffTrackerGetAverageDelayDiff(&t_), raw ? t_.avgRaw : t_.avgClamped) << i;
        }
        EXPECT_GT(checked, 80);
        EXPECT_NE(firstAbove, 0);
        EXPECT_GT(t_.avgRaw, t_.avgClamped); // the two differ once the clamp bites
    }
}

TEST_F(DelayDiffTracker, ResetWidensTheClampAndKeepsTheHistory) {
    ZetDelayDiffTrackerSetThreshold(&t_, 1);
    // Arrivals are spread twice as far as the send times, so the averages have moved away from
    // their start values before the reset. All seven samples fall within one second.
    for (ZetTime ms = 0; ms <= 300; ms += 50)
        calculate(ms, ms * 2);
    ZetDelayDiffTrackerReset(&t_);
    EXPECT_EQ(t_.avgRaw, 0);
    EXPECT_EQ(t_.avgClamped, 0);
    EXPECT_EQ(t_.avgArrival, 10 * kMs);
    EXPECT_TRUE(t_.useClamped);
    // The wide limit equals the one on raw differences; the tracker in the warning test, without a
    // reset, limited to 100 ms.
    EXPECT_EQ(t_.clampHigh, 1000 * kMs);
    EXPECT_EQ(t_.clampLow, -1000 * kMs);
    EXPECT_EQ(t_.high, 50 * kMs);
    EXPECT_EQ(samples(), 7u);
}

TEST_F(DelayDiffTracker, ConstructionFailsWithoutRoomForTheHistory) {
    ZetDelayDiffTracker other;
    // The next allocation, the one for the history, fails. Construction must then return null and
    // leave no block behind.
    allocator_.failNext(1);
    EXPECT_EQ(ZetDelayDiffTrackerConstruct(&other, allocator_), nullptr);
    EXPECT_EQ(allocator_.liveBlocks(), 1u); // only the fixture's tracker
}

} // namespace
