// Rate tracker: buckets, window clean-up, the ring limit, backwards time,
// destruction and sharing between threads, all on explicit times.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "RateShaper/ZetRateTracker.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "ZetRateShaperTestModule.h"

namespace {

constexpr ZetTime kMs = 1000000;
constexpr ZetTime kSecond = 1000 * kMs;

class RateTracker : public ::testing::Test {
  protected:
    void SetUp() override { ZetRateTrackerConstruct(&tracker_, kSecond, allocator_); }
    void TearDown() override { ZetRateTrackerDestruct(&tracker_); }

    ZetTestAllocator allocator_;
    ZetRateTracker tracker_;
};

TEST_F(RateTracker, FreshTrackerAnswersZeroAndAllocatesNothing) {
    EXPECT_EQ(ZetRateTrackerGetRateAt(&tracker_, 5 * kSecond), 0u);
    EXPECT_EQ(ZetRateTrackerGetRate(&tracker_), 0u);
    EXPECT_EQ(ZetRateTrackerGetCollectedRate(&tracker_), 0u);
    EXPECT_EQ(ZetRateTrackerGetAverageAt(&tracker_, 5 * kSecond), 0u);
    EXPECT_EQ(ZetRateTrackerGetMaxAt(&tracker_, 5 * kSecond), 0u);
    EXPECT_EQ(ZetRateTrackerGetTotal(&tracker_), 0u);
    ZetRateTrackerReset(&tracker_);
    EXPECT_EQ(ZetRateTrackerGetWindow(&tracker_), kSecond);
    EXPECT_EQ(allocator_.allocations(), 0u);
}

TEST_F(RateTracker, SamplesFoldIntoTwentyMillisecondBuckets) {
    // 1000 at 1000 and 1010 ms share the first bucket; 1030 ms is more than
    // 20 ms after its first sample and opens the second.
    struct Step {
        ZetTime at;
        uint32_t rate, average, max;
    } steps[] = {
        {1000 * kMs, 1000, 1000, 0},
        {1010 * kMs, 2000, 1000, 0},
        {1030 * kMs, 3000, 1000, 1000},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at / kMs);
        EXPECT_EQ(ZetRateTrackerUpdateAndGetRate(&tracker_, 1000, s.at), s.rate);
        EXPECT_EQ(ZetRateTrackerGetRateAt(&tracker_, s.at), s.rate);
        EXPECT_EQ(ZetRateTrackerGetAverageAt(&tracker_, s.at), s.average);
        EXPECT_EQ(ZetRateTrackerGetMaxAt(&tracker_, s.at), s.max);
    }
    EXPECT_EQ(tracker_.bucketCount, 2u);
    EXPECT_EQ(ZetRateTrackerGetTotal(&tracker_), 3000u);
    EXPECT_EQ(allocator_.liveBlocks(), 1u);
}

TEST_F(RateTracker, NowVariantsReadTheMonotonicClock) {
    // The collected rate covers the 30 ms the samples span: 3000 x 10^9 / 30 000 000.
    ZetTestClock clock(1030 * kMs);
    clock.driveMonotonicTime();
    for (ZetTime at : {1000 * kMs, 1010 * kMs})
        ZetRateTrackerUpdate(&tracker_, 1000, at);
    ZetRateTrackerUpdateNow(&tracker_, 1000);
    EXPECT_EQ(ZetRateTrackerGetCollectedRate(&tracker_), 100000u);
    EXPECT_EQ(ZetRateTrackerGetRate(&tracker_), 3000u);
    clock.set(2020 * kMs); // the first bucket (1000 ms) is out, the second (1030 ms) stays
    EXPECT_EQ(ZetRateTrackerGetRate(&tracker_), 1000u);
    EXPECT_EQ(ZetRateTrackerGetCollectedRate(&tracker_), 0u); // one sample covers no time
    clock.set(2031 * kMs);
    EXPECT_EQ(ZetRateTrackerGetRate(&tracker_), 0u);
}

TEST_F(RateTracker, WindowEdgeIsStrictAndSilenceClearsEverything) {
    const ZetTime t0 = 7 * kSecond;
    ZetRateTrackerUpdate(&tracker_, 100, t0);
    ZetRateTrackerUpdate(&tracker_, 200, t0 + 500 * kMs);
    // Queries move forward; each one drops what left the window at its time.
    struct Query {
        ZetTime at;
        uint32_t rate;
    } queries[] = {
        {t0 + kSecond, 300},               // the first sample lies exactly one window back
        {t0 + kSecond + 1, 200},           // now it is out
        {t0 + 1500 * kMs, 200},            // the newest sample exactly one window back
        {t0 + 1500 * kMs + 1, 0},          // silence longer than the window
    };
    for (const Query &q : queries) {
        SCOPED_TRACE(q.at - t0);
        EXPECT_EQ(ZetRateTrackerGetRateAt(&tracker_, q.at), q.rate);
    }
    EXPECT_EQ(ZetRateTrackerGetTotal(&tracker_), 0u);
    EXPECT_EQ(ZetRateTrackerGetAverageAt(&tracker_, t0 + 2 * kSecond), 0u);
    // The ring stays for the next samples.
    EXPECT_EQ(ZetRateTrackerUpdateAndGetRate(&tracker_, 40, t0 + 3 * kSecond), 40u);
}

TEST_F(RateTracker, RingKeepsFiftyBucketsAndDropsTheOldest) {
    // Samples 21 ms apart each open a bucket; without queries nothing leaves
    // the window, so the 51st bucket pushes out the first (value 1).
    for (uint32_t i = 0; i < 51; ++i)
        ZetRateTrackerUpdate(&tracker_, i + 1, 21 * kMs * i);
    EXPECT_EQ(tracker_.bucketCount, 50u);
    EXPECT_EQ(ZetRateTrackerGetTotal(&tracker_), 1325u); // 2 + ... + 51
    // At 1050 ms the buckets begun at 21 and 42 ms are more than a second old.
    EXPECT_EQ(ZetRateTrackerGetRateAt(&tracker_, 1050 * kMs), 1320u);
    EXPECT_EQ(ZetRateTrackerGetAverageAt(&tracker_, 1050 * kMs), 27u); // 1320 / 48
    EXPECT_EQ(ZetRateTrackerGetMaxAt(&tracker_, 1050 * kMs), 50u);     // the bucket being filled holds 51
    // Many more rounds of the ring keep the sum to the live buckets.
    for (uint32_t i = 51; i < 500; ++i)
        ZetRateTrackerUpdate(&tracker_, 1, 21 * kMs * i);
    EXPECT_EQ(ZetRateTrackerGetTotal(&tracker_), 50u);
    EXPECT_EQ(tracker_.bucketCount, 50u);
}

TEST_F(RateTracker, BackwardsTimeIsLoggedBeyondOneBucket) {
    struct Case {
        ZetTime back;
        const char *line; // null: nothing logged
    } cases[] = {
        {5 * kMs, nullptr},
        {20 * kMs, nullptr}, // exactly one bucket length
        {20 * kMs + 500000, "Time has gone backwards by 20.500 ms"},
        {30 * kMs, "Time has gone backwards by 30.000 ms"},
        {1234567890, "Time has gone backwards by 1234.567 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.back);
        ZetRateTracker t;
        ZetRateTrackerConstruct(&t, kSecond, allocator_);
        ZetLogCapture capture("info@ZetRateTracker");
        const ZetTime t0 = 10 * kSecond;
        ZetRateTrackerUpdate(&t, 7, t0);
        ZetRateTrackerUpdate(&t, 5, t0 - c.back);
        EXPECT_EQ(ZetRateTrackerGetTotal(&t), 12u); // added all the same
        std::vector<std::string> expected;
        if (c.line != nullptr)
            expected.push_back(std::string("INFO|ZetRateTracker|") + c.line);
        EXPECT_EQ(capture.lines(), expected);
        ZetRateTrackerDestruct(&t);
    }
}

TEST_F(RateTracker, DestructedTrackerIgnoresUpdatesUntilConstructedAgain) {
    ZetRateTrackerUpdate(&tracker_, 10, kSecond);
    ZetRateTrackerDestruct(&tracker_);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    ZetRateTrackerUpdate(&tracker_, 10, kSecond);
    EXPECT_EQ(ZetRateTrackerUpdateAndGetRate(&tracker_, 10, kSecond), 0u);
    EXPECT_EQ(ZetRateTrackerGetRateAt(&tracker_, kSecond), 0u);
    EXPECT_EQ(ZetRateTrackerGetTotal(&tracker_), 0u);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    ZetRateTrackerConstruct(&tracker_, kSecond, allocator_);
    EXPECT_EQ(ZetRateTrackerUpdateAndGetRate(&tracker_, 10, kSecond), 10u);
}

TEST_F(RateTracker, ResetKeepsTheRing) {
    ZetRateTrackerUpdate(&tracker_, 10, kSecond);
    ZetRateTrackerUpdate(&tracker_, 10, kSecond + 100 * kMs);
    ZetRateTrackerReset(&tracker_);
    EXPECT_EQ(ZetRateTrackerGetRateAt(&tracker_, kSecond + 100 * kMs), 0u);
    EXPECT_EQ(allocator_.liveBlocks(), 1u);
    EXPECT_EQ(ZetRateTrackerUpdateAndGetRate(&tracker_, 4, kSecond + 200 * kMs), 4u);
}

TEST_F(RateTracker, FailedRingAllocationRecordsNothingAndIsRetried) {
    allocator_.failNext(1);
    EXPECT_EQ(ZetRateTrackerUpdateAndGetRate(&tracker_, 10, kSecond), 0u);
    EXPECT_EQ(ZetRateTrackerGetRateAt(&tracker_, kSecond), 0u);
    EXPECT_EQ(ZetRateTrackerUpdateAndGetRate(&tracker_, 10, kSecond), 10u);
}

TEST_F(RateTracker, CopyTakesEveryBucket) {
    ZetRateTracker fresh;
    ASSERT_EQ(ZetRateTrackerConstructCopy(&fresh, &tracker_), &fresh);
    EXPECT_EQ(allocator_.allocations(), 0u); // nothing to copy, nothing allocated
    for (uint32_t i = 0; i < 60; ++i)
        ZetRateTrackerUpdate(&tracker_, 3 * i, 21 * kMs * i);
    ZetRateTracker copy;
    ASSERT_EQ(ZetRateTrackerConstructCopy(&copy, &tracker_), &copy);
    ZetRateTrackerDestruct(&tracker_);
    // The copy answers from its own ring: 3 x (10 + ... + 59), then 3 x (12 + ... + 59) at 1239 ms.
    EXPECT_EQ(ZetRateTrackerGetTotal(&copy), 5175u);
    EXPECT_EQ(ZetRateTrackerGetRateAt(&copy, 59 * 21 * kMs), 5112u);
    EXPECT_EQ(ZetRateTrackerGetMaxAt(&copy, 59 * 21 * kMs), 174u);
    allocator_.failNext(1);
    ZetRateTracker failed;
    EXPECT_EQ(ZetRateTrackerConstructCopy(&failed, &copy), nullptr);
    ZetRateTrackerDestruct(&copy);
    ZetRateTrackerDestruct(&fresh);
    ZetRateTrackerConstruct(&tracker_, kSecond, allocator_);
}

TEST(RateTrackerThreads, TwoThreadsShareATrackerWhileAThirdBuildsOthers) {
    ZetTestAllocator allocator;
    ZetRateTracker shared;
    ZetRateTrackerConstruct(&shared, kSecond, allocator);
    constexpr int kRounds = 20000;
    const ZetTime at = 3 * kSecond; // one bucket: nothing ever leaves the window
    auto feed = [&] {
        for (int i = 0; i < kRounds; ++i) {
            ZetRateTrackerUpdate(&shared, 1, at);
            EXPECT_LE(ZetRateTrackerGetRateAt(&shared, at), uint32_t(2 * kRounds));
        }
    };
    auto churn = [&] {
        for (int i = 0; i < kRounds / 10; ++i) {
            ZetRateTracker other;
            ZetRateTrackerConstruct(&other, kSecond, allocator);
            ZetRateTrackerUpdate(&other, 1, at);
            ZetRateTracker copy;
            if (ZetRateTrackerConstructCopy(&copy, &other) != nullptr)
                ZetRateTrackerDestruct(&copy);
            ZetRateTrackerDestruct(&other);
        }
    };
    std::thread a(feed), b(feed), c(churn);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(ZetRateTrackerGetTotal(&shared), uint32_t(2 * kRounds));
    EXPECT_EQ(ZetRateTrackerGetRateAt(&shared, at), uint32_t(2 * kRounds));
    ZetRateTrackerDestruct(&shared);
}

} // namespace
