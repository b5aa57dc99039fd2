// Frame-rate and frame-history trackers on explicit times.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "RateShaper/ZetMediaTools.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "ZetRateShaperTestModule.h"

namespace {

constexpr ZetTime kMs = 1000000;
constexpr ZetTime kSecond = 1000 * kMs;
constexpr ZetTime kT0 = 100 * kSecond;

class FrameRateTracker : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(ZetFrameRateTrackerConstruct(&tracker_, allocator_), nullptr); }
    void TearDown() override { ZetFrameRateTrackerDestruct(&tracker_); }

    ZetTestAllocator allocator_;
    ZetFrameRateTracker tracker_;
};

TEST_F(FrameRateTracker, CountsDistinctFramesOfTheLastSecond) {
    for (uint32_t i = 0; i < 30; ++i)
        ASSERT_TRUE(ZetFrameRateTrackerUpdateWithTime(&tracker_, 3000 * i, kT0 + 33 * kMs * i));
    EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&tracker_, kT0 + kSecond), 30u);     // the first is exactly 1 s old
    EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&tracker_, kT0 + kSecond + 1), 29u); // now it is out
    EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&tracker_, kT0 + 11 * kSecond), 0u);
    // 100 frames a second for 3 s runs round the ring: the last second holds
    // the frames from 1990 to 2990 ms.
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_TRUE(ZetFrameRateTrackerUpdateWithTime(&tracker_, 100000 + i, kT0 + 20 * kSecond + 10 * kMs * i));
    EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&tracker_, kT0 + 20 * kSecond + 2990 * kMs), 101u);
}

TEST_F(FrameRateTracker, MoreThanTheRingReadsTheRingSize) {
    for (uint32_t i = 0; i < 150; ++i)
        ASSERT_TRUE(ZetFrameRateTrackerUpdateWithTime(&tracker_, i, kT0 + 6 * kMs * i));
    EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&tracker_, kT0 + 900 * kMs), 120u);
}

TEST_F(FrameRateTracker, FrameSeenAgainCountsOnce) {
    // Packets of one frame carry the same id.
    ZetLogCapture capture("debug@ZetFrameRateTracker");
    for (uint32_t packet = 0; packet < 5; ++packet)
        EXPECT_TRUE(ZetFrameRateTrackerUpdateWithTime(&tracker_, 90000, kT0 + kMs * packet));
    EXPECT_TRUE(ZetFrameRateTrackerUpdateWithTime(&tracker_, 93000, kT0 + 33 * kMs));
    EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&tracker_, kT0 + 40 * kMs), 2u);
    EXPECT_EQ(
        capture.count(ZET_LOG_LEVEL_DEBUG, "FrameRate Buffer update: frame [90000] was found in the buffer, not added"),
        4u);
}

TEST_F(FrameRateTracker, RepeatIsFoundUntilACountCleansTheRing) {
    struct Case {
        bool countBetween;
        uint32_t countAfter;
    } cases[] = {
        {false, 0}, // the old record still answers for the id; the count then forgets it
        {true, 1},  // the count at 1.2 s forgot the record, so the repeat is added
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.countBetween);
        ZetFrameRateTracker t;
        ASSERT_NE(ZetFrameRateTrackerConstruct(&t, allocator_), nullptr);
        ASSERT_TRUE(ZetFrameRateTrackerUpdateWithTime(&t, 7, kT0));
        if (c.countBetween) {
            EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&t, kT0 + 1200 * kMs), 0u);
        }
        EXPECT_TRUE(ZetFrameRateTrackerUpdateWithTime(&t, 7, kT0 + 1500 * kMs));
        EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&t, kT0 + 1500 * kMs), c.countAfter);
        ZetFrameRateTrackerDestruct(&t);
    }
}

TEST_F(FrameRateTracker, CopyAndAllocationFailure) {
    for (uint32_t i = 0; i < 10; ++i)
        ZetFrameRateTrackerUpdateWithTime(&tracker_, i, kT0 + 50 * kMs * i);
    ZetFrameRateTracker copy;
    ASSERT_NE(ZetFrameRateTrackerConstructCopy(&copy, &tracker_), nullptr);
    ZetFrameRateTrackerDestruct(&tracker_);
    EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&copy, kT0 + 1200 * kMs), 6u); // frames 4 to 9, from 200 ms on
    EXPECT_TRUE(ZetFrameRateTrackerUpdateWithTime(&copy, 9, kT0 + 1200 * kMs));
    EXPECT_EQ(ZetFrameRateTrackerGetCountAt(&copy, kT0 + 1200 * kMs), 6u);
    allocator_.failNext(1);
    ZetFrameRateTracker failed;
    EXPECT_EQ(ZetFrameRateTrackerConstructCopy(&failed, &copy), nullptr);
    allocator_.failNext(1);
    EXPECT_EQ(ZetFrameRateTrackerConstruct(&failed, allocator_), nullptr);
    ZetFrameRateTrackerDestruct(&copy);
    ASSERT_NE(ZetFrameRateTrackerConstruct(&tracker_, allocator_), nullptr);
}

class FrameHistoryTracker : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(ZetFrameHistoryTrackerConstruct(&tracker_, allocator_), nullptr); }
    void TearDown() override { ZetFrameHistoryTrackerDestruct(&tracker_); }

    bool has(ZetFrameHistoryTracker *t, uint32_t key, uint32_t frameId, ZetTime at, uint32_t *info = nullptr) {
        uint32_t words[3] = {0, 0, 0};
        const bool found = ZetFrameHistoryTrackerHasFrame(t, key, frameId, words, at) != ZET_FALSE;
        if (info != nullptr)
            std::copy(words, words + 3, info);
        return found;
    }

    ZetTestAllocator allocator_;
    ZetFrameHistoryTracker tracker_;
};

TEST_F(FrameHistoryTracker, OldFramesGoAtTheNextCleanUp) {
    const uint32_t info[3] = {1, 2, 3};
    ASSERT_TRUE(ZetFrameHistoryTrackerAddFrame(&tracker_, 1, 10, info, kT0));
    // Look-ups move forward; a clean-up runs when a second has passed since the last.
    struct Lookup {
        ZetTime at;
        bool found;
    } lookups[] = {
        {kT0 + 500 * kMs, true},
        {kT0 + 2 * kSecond, true},            // clean-up: 2 s old, kept
        {kT0 + 2600 * kMs, true},             // older than 2.5 s, but no clean-up is due
        {kT0 + 3 * kSecond, false},           // clean-up
    };
    ZetLogCapture capture("debug@ZetFrameTracker");
    for (const Lookup &l : lookups) {
        SCOPED_TRACE(l.at - kT0);
        EXPECT_EQ(has(&tracker_, 1, 10, l.at), l.found);
    }
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "Removing outdated frame 1:10 from Frame tracker"), 1u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "frame 1:10 found if the Frame history tracker"), 3u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "frame 1:10 NOT found if the Frame history tracker"), 1u);

    // A frame exactly 2.5 s old is kept.
    ASSERT_TRUE(ZetFrameHistoryTrackerAddFrame(&tracker_, 2, 20, info, kT0 + 4 * kSecond));
    EXPECT_TRUE(has(&tracker_, 2, 20, kT0 + 6500 * kMs));
    EXPECT_FALSE(has(&tracker_, 2, 20, kT0 + 7500 * kMs));
}

TEST_F(FrameHistoryTracker, SeveralFramesUnderOneKey) {
    struct Frame {
        uint32_t key, frameId, info[3];
    } frames[] = {
        {5, 1, {11, 12, 13}}, {5, 2, {21, 22, 23}}, {6, 1, {31, 32, 33}}, {5, 3, {41, 42, 43}}, {0, 0, {0, 0, 7}},
    };
    for (const Frame &f : frames)
        ASSERT_TRUE(ZetFrameHistoryTrackerAddFrame(&tracker_, f.key, f.frameId, f.info, kT0));
    for (const Frame &f : frames) {
        uint32_t out[3];
        ASSERT_TRUE(has(&tracker_, f.key, f.frameId, kT0, out)) << f.key << ":" << f.frameId;
        EXPECT_EQ(std::vector<uint32_t>(out, out + 3), std::vector<uint32_t>(f.info, f.info + 3));
        ZetMediaFrameInfo *record = nullptr;
        ASSERT_TRUE(ZetFrameHistoryTrackerGetFrame(&tracker_, f.key, f.frameId, &record, kT0));
        EXPECT_EQ(record->key, f.key);
        EXPECT_EQ(record->frameId, f.frameId);
        EXPECT_EQ(record->time, kT0);
    }
    EXPECT_FALSE(has(&tracker_, 5, 4, kT0));
    EXPECT_FALSE(has(&tracker_, 7, 1, kT0));
    // A second add of a held frame succeeds and keeps the first record.
    ZetLogCapture capture("debug@ZetFrameTracker");
    const uint32_t other[3] = {9, 9, 9};
    EXPECT_TRUE(ZetFrameHistoryTrackerAddFrame(&tracker_, 5, 2, other, kT0 + kMs));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "frame 5:2 already in Frame tracker, not added"), 1u);
    uint32_t out[3];
    ASSERT_TRUE(has(&tracker_, 5, 2, kT0 + kMs, out));
    EXPECT_EQ(out[0], 21u);
    EXPECT_EQ(tracker_.map.size, 5u);
}

TEST_F(FrameHistoryTracker, CopyTakesEveryEntry) {
    ZetFailingAllocator failing(allocator_, LONG_MAX);
    ZetFrameHistoryTracker source;
    ASSERT_NE(ZetFrameHistoryTrackerConstruct(&source, &failing.base), nullptr);
    // More entries than one pool page, several under each key.
    for (uint32_t i = 0; i < 450; ++i) {
        const uint32_t info[3] = {i, i * 2, i * 3};
        ASSERT_TRUE(ZetFrameHistoryTrackerAddFrame(&source, i % 37, i, info, kT0));
    }
    // Every allocation of the copy fails once in turn: a failed copy leaves
    // nothing behind, one that absorbed the failure (a bucket vector that
    // could not grow) is complete.
    for (long failAt = 1;; ++failAt) {
        failing.countdown = failAt;
        const size_t live = allocator_.liveBlocks();
        ZetFrameHistoryTracker copy;
        if (ZetFrameHistoryTrackerConstructCopy(&copy, &source) == nullptr) {
            EXPECT_EQ(allocator_.liveBlocks(), live) << failAt;
            continue;
        }
        const bool last = !failing.failed();
        if (last)
            ZetFrameHistoryTrackerDestruct(&source); // the copy owns its entries
        EXPECT_EQ(copy.map.size, 450u);
        for (uint32_t i = 0; i < 450; ++i) {
            uint32_t out[3];
            ASSERT_TRUE(has(&copy, i % 37, i, kT0, out)) << i;
            EXPECT_EQ(out[2], i * 3);
        }
        ZetFrameHistoryTrackerDestruct(&copy);
        if (last)
            break;
    }
}

} // namespace
