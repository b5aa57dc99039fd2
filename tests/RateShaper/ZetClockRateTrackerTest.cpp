// Clock-rate tracker: the averaged rate from kept samples to a query.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "RateShaper/ZetClockRateTracker.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "ZetRateShaperTestModule.h"

namespace {

// Gives the tracker pairs of media timestamp and time and checks the rate it returns for a query.
// Each kept sample yields one rate, the timestamp step up to the query divided by the time step in
// seconds, and the answer is the mean of those rates. The trackers here are built with room for 8
// samples, filled in time order and then queried. Times are passed in as nanoseconds, so the
// results don't depend on a running clock.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kSecond = 1000 * kMs;

struct Sample {
    uint32_t timestamp;
    ZetTime time;
};

// The timestamp step is taken modulo 2^32 and read as signed. From 4294922296 to 45000 it is
// +90000, which over 0.5 s gives 180000, while from 90000 back to 0 it is -90000. The quotient is
// cut to an integer, so one tick over 3 s gives 0.
TEST(ClockRateTracker, AveragesTheRatesFromEachKeptSample) {
    struct Case {
        const char *name;
        std::vector<Sample> samples;
        Sample query;
        int32_t rate;
    } cases[] = {
        {"empty", {}, {90000, kSecond}, 0},
        {"steady 90 kHz", {{0, 0}, {45000, 500 * kMs}}, {90000, kSecond}, 90000},
        {"16 kHz", {{0, 0}, {8000, 500 * kMs}}, {16000, kSecond}, 16000},
        {"mixed", {{0, 0}, {30000, 500 * kMs}}, {90000, kSecond}, 105000}, // (90000 + 120000) / 2
        {"timestamp went back", {{90000, 0}}, {0, kSecond}, -90000},
        {"wrapping timestamp", {{0xFFFFFFFFu - 44999, 0}}, {45000, 500 * kMs}, 180000},
        {"truncated", {{0, 0}}, {1, 3 * kSecond}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZetTestAllocator allocator;
        ZetClockRateTracker t;
        ZetClockRateTrackerConstruct(&t, 8, allocator);
        for (const Sample &s : c.samples)
            ASSERT_TRUE(ZetClockRateTrackerUpdate(&t, s.timestamp, s.time));
        EXPECT_EQ(ZetClockRateTrackerGetRate(&t, c.query.timestamp, c.query.time), c.rate);
        ZetClockRateTrackerDestruct(&t);
    }
}

TEST(ClockRateTracker, SampleAtTheQueryTimeIsLeftOut) {
    ZetTestAllocator allocator;
    ZetClockRateTracker t;
    ZetClockRateTrackerConstruct(&t, 8, allocator);
    ZetClockRateTrackerUpdate(&t, 0, 0);
    ZetClockRateTrackerUpdate(&t, 45000, 500 * kMs);
    // Its time step to the queries below is zero, so no rate can be formed from it. The other two
    // samples give 90000 / 1 s and 45000 / 0.5 s, both 90000.
    ZetClockRateTrackerUpdate(&t, 50000, kSecond);
    ZetLogCapture capture("warning@ZetRateTracker");
    EXPECT_EQ(ZetClockRateTrackerGetRate(&t, 90000, kSecond), 90000);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "WARNING|ZetRateTracker|Clock rate tracker previous sample 50000 and current sample "
                                   "90000 are both at monotonic time 1.000000000 -- time resolution problem?"});
    // The same timestamp at the same time is left out without a warning.
    capture.clear();
    EXPECT_EQ(ZetClockRateTrackerGetRate(&t, 50000, kSecond), 30000); // (50000 + 10000) / 2
    EXPECT_TRUE(capture.lines().empty());
    // A cleared tracker answers like a new one: with no samples the rate is 0.
    ZetClockRateTrackerClear(&t);
    EXPECT_EQ(ZetClockRateTrackerGetRate(&t, 90000, kSecond), 0);
    ZetClockRateTrackerDestruct(&t);
}

TEST(ClockRateTracker, HistoryDropsTheOldestSample) {
    ZetTestAllocator allocator;
    ZetClockRateTracker t;
    ZetClockRateTrackerConstruct(&t, 8, allocator);
    // An odd first sample, then seven on a 90 kHz clock.
    ZetClockRateTrackerUpdate(&t, 45000, 0);
    for (uint32_t i = 1; i < 8; ++i)
        ZetClockRateTrackerUpdate(&t, 9000 * i, 100 * kMs * i);
    // The odd sample gives (81000 - 45000) / 0.9 s = 40000 and pulls the mean down until it is
    // dropped.
    EXPECT_EQ(ZetClockRateTrackerGetRate(&t, 81000, 900 * kMs), 83750); // (40000 + 7 x 90000) / 8
    ZetClockRateTrackerUpdate(&t, 72000, 800 * kMs);                    // the ninth drops the first
    EXPECT_EQ(ZetDeque_ZetClockRateTrackerSampleSize(&t.samples), 8u);
    EXPECT_EQ(ZetClockRateTrackerGetRate(&t, 81000, 900 * kMs), 90000);
    ZetClockRateTrackerDestruct(&t);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

TEST(ClockRateTracker, StorageFailureIsReported) {
    ZetTestAllocator allocator;
    ZetClockRateTracker t;
    ZetClockRateTrackerConstruct(&t, 8, allocator);
    EXPECT_EQ(allocator.allocations(), 0u);
    // Construction took no memory, so the first update is the one that allocates and fails. The
    // tracker stays usable, and the same update then succeeds.
    allocator.failNext(1);
    EXPECT_FALSE(ZetClockRateTrackerUpdate(&t, 1, 1));
    EXPECT_TRUE(ZetClockRateTrackerUpdate(&t, 1, 1));
    ZetClockRateTrackerDestruct(&t);
}

} // namespace
