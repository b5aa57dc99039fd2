// Loss-event tracker: reordering, interpolated loss times, loss events within
// one RTT, 24-bit wrap, and the loss event rate against RFC 5348 section 5.4
// computed here from the interval lengths.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Rtp/ZetLossEventTracker.h"
#include "support/ZetLogCapture.h"

namespace {

constexpr ZetTime kMs = 1000000;
constexpr ZetTime kT0 = 50LL * 1000 * kMs;

struct Feed {
    uint32_t seq;
    ZetTime time;
    uint32_t rtt = 1000; // µs
};

class LossEventTracker : public ::testing::Test {
  protected:
    void SetUp() override { ZetLossEventTrackerConstruct(&t_); }
    void TearDown() override { ZetLossEventTrackerDestruct(&t_); }

    // Feeds the packets and returns the newLossEvent flag of each.
    std::vector<bool> feed(const std::vector<Feed> &packets) {
        std::vector<bool> events;
        for (const Feed &p : packets) {
            ZetBool event = ZET_TRUE;
            ZetLossEventTrackerUpdate(&t_, p.seq, p.rtt, p.time, &event);
            events.push_back(event != ZET_FALSE);
        }
        return events;
    }
    const ZetLossInterval &interval(uint32_t back) const {
        return t_.intervals[(t_.currentInterval + ZET_LOSS_EVENT_TRACKER_INTERVALS - back) %
                            ZET_LOSS_EVENT_TRACKER_INTERVALS];
    }
    std::string pointer() const {
        char text[32];
        snprintf(text, sizeof(text), "%p", (const void *)&t_);
        return text;
    }

    ZetLossEventTracker t_;
};

TEST_F(LossEventTracker, InOrderPacketsLoseNothing) {
    EXPECT_EQ(feed({{1, kT0}, {2, kT0 + 10 * kMs}, {3, kT0 + 20 * kMs}}), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(t_.numIntervals, 1u);
    EXPECT_EQ(t_.numRecent, 0u);
    EXPECT_EQ(ZetLossEventTrackerGetLossEventRate(&t_), 0u);
    EXPECT_EQ(ZetLossEventTrackerGetReceived(&t_), 3u);
    EXPECT_EQ(ZetLossEventTrackerGetExpected(&t_), 3u);
}

TEST_F(LossEventTracker, PacketIsLostAfterThreeLaterOnes) {
    // 3 is missing: 4 and 5 wait for it, 6 declares it lost.
    EXPECT_EQ(feed({{1, kT0}, {2, kT0 + 20 * kMs}, {4, kT0 + 60 * kMs}, {5, kT0 + 80 * kMs}, {6, kT0 + 100 * kMs}}),
              (std::vector<bool>{false, false, false, false, true}));
    EXPECT_EQ(t_.numIntervals, 2u);
    EXPECT_EQ(interval(0).start, 3u);
    EXPECT_EQ(interval(0).end, 6u);
    EXPECT_EQ(interval(0).lossTime, kT0 + 40 * kMs); // halfway between the arrivals of 2 and 4
    EXPECT_EQ(interval(1).start, 1u);
    EXPECT_EQ(interval(1).end, 2u);
    EXPECT_EQ(t_.beforeRecent.seq, 6u);
    EXPECT_EQ(t_.numRecent, 0u);
    EXPECT_EQ(ZetLossEventTrackerGetReceived(&t_), 5u);
    EXPECT_EQ(ZetLossEventTrackerGetExpected(&t_), 6u);
}

TEST_F(LossEventTracker, LatePacketFillsItsHole) {
    EXPECT_EQ(feed({{1, kT0}, {2, kT0 + 10 * kMs}, {4, kT0 + 30 * kMs}, {3, kT0 + 31 * kMs}, {5, kT0 + 40 * kMs},
                    {6, kT0 + 50 * kMs}, {7, kT0 + 60 * kMs}}),
              (std::vector<bool>(7, false)));
    EXPECT_EQ(t_.numIntervals, 1u);
    EXPECT_EQ(t_.beforeRecent.seq, 7u);
    EXPECT_EQ(interval(0).end, 7u);
}

TEST_F(LossEventTracker, LossesWithinOneRttJoinOneEvent) {
    // 10 comes 80 ms after 2: the numbers between are 10 ms apart. 3 to 7 are
    // lost at once, 8 and 9 wait. With a 25 ms RTT, 3..5 form one event and
    // 6 opens the next (40 ms > 10 + 25 ms); 7 joins it.
    EXPECT_EQ(feed({{1, kT0}, {2, kT0 + 10 * kMs, 25000}, {10, kT0 + 90 * kMs, 25000}}),
              (std::vector<bool>{false, false, true}));
    EXPECT_EQ(t_.numIntervals, 3u);
    EXPECT_EQ(t_.numRecent, 3u);
    EXPECT_EQ(interval(1).start, 3u);
    EXPECT_EQ(interval(1).end, 5u);
    EXPECT_EQ(interval(1).lossTime, kT0 + 20 * kMs);
    EXPECT_EQ(interval(0).start, 6u);
    EXPECT_EQ(interval(0).end, 7u);
    EXPECT_EQ(interval(0).lossTime, kT0 + 50 * kMs);
    // 7 is three back from 10 and ignored; 11 settles 8 as lost (interpolated
    // between 2 and 10 at 70 ms, within the event); 9 then fills its hole and
    // 9, 10 and 11 settle.
    EXPECT_EQ(feed({{7, kT0 + 91 * kMs}, {11, kT0 + 100 * kMs}, {9, kT0 + 101 * kMs}}),
              (std::vector<bool>{false, false, false}));
    EXPECT_EQ(t_.numIntervals, 3u);
    EXPECT_EQ(interval(0).start, 6u);
    EXPECT_EQ(interval(0).end, 11u);
    EXPECT_EQ(t_.numRecent, 0u);
}

TEST_F(LossEventTracker, OldAndDuplicatePacketsAreIgnored) {
    std::vector<Feed> packets;
    for (uint32_t s = 1; s <= 100; ++s)
        packets.push_back({s, kT0 + s * kMs});
    feed(packets);
    ZetLogCapture capture("info@ZetTfrcLoss");
    EXPECT_EQ(feed({{96, kT0 + 101 * kMs}, {100, kT0 + 102 * kMs}}), (std::vector<bool>{false, false}));
    const std::string prefix = "INFO|ZetTfrcLoss|t=" + pointer() + ": ignoring out-of-order or duplicate packet ";
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  prefix + "96: t->numRecent=0, t->beforeRecent.seq=100, t->latestRecent.seq=0",
                  prefix + "100: t->numRecent=0, t->beforeRecent.seq=100, t->latestRecent.seq=0",
              }));
    EXPECT_EQ(t_.numIntervals, 1u);
    EXPECT_EQ(t_.beforeRecent.seq, 100u);
}

TEST_F(LossEventTracker, NumbersWrapAfter24Bits) {
    EXPECT_EQ(feed({{0xFFFFFD, kT0}, {0xFFFFFE, kT0 + kMs}, {0xFFFFFF, kT0 + 2 * kMs}, {0, kT0 + 3 * kMs},
                    {1, kT0 + 4 * kMs}}),
              (std::vector<bool>(5, false)));
    EXPECT_EQ(t_.numIntervals, 1u);
    EXPECT_EQ(t_.beforeRecent.seq, 1u);
    EXPECT_EQ(ZetLossEventTrackerGetExpected(&t_), 5u);
    // A loss across the wrap: 3 missing after 2 wraps nothing else.
    EXPECT_EQ(feed({{2, kT0 + 5 * kMs}, {4, kT0 + 7 * kMs}, {5, kT0 + 8 * kMs}, {6, kT0 + 9 * kMs}}),
              (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(interval(0).start, 3u);
    EXPECT_EQ(interval(0).lossTime, kT0 + 6 * kMs);
    EXPECT_EQ(interval(1).start, 0xFFFFFDu);
    EXPECT_EQ(interval(1).end, 2u);
    EXPECT_EQ(ZetLossEventTrackerGetExpected(&t_), 10u);
    // Count starting at 0 wraps nothing.
    ZetLossEventTrackerReset(&t_);
    EXPECT_EQ(ZetLossEventTrackerGetExpected(&t_), 0u);
    feed({{0, kT0}, {1, kT0 + kMs}});
    EXPECT_EQ(ZetLossEventTrackerGetExpected(&t_), 2u);
}

TEST_F(LossEventTracker, LargeJumpWarnsOnceAndCountsTheSkippedAsLost) {
    ZetLogCapture capture("warning@ZetTfrcLoss");
    feed({{1, kT0}, {2, kT0 + kMs}});
    // 70002 comes 50 s later carrying a 60 s RTT: every skipped number is lost
    // within one RTT of the first, so they form one event.
    EXPECT_EQ(feed({{70002, 2 * kT0 + 5, 60000000}, {70003, 2 * kT0 + 2 * kMs}, {70004, 2 * kT0 + 3 * kMs}}),
              (std::vector<bool>{true, false, false}));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "WARNING|ZetTfrcLoss|Session sequence number gap of 70000 (> 65535) seen in loss event tracker " +
                  pointer() +
                  ": latest packet 70002 received at time 100.000000005, previous packet 2 received at time "
                  "50.001000000."}));
    EXPECT_EQ(t_.numIntervals, 2u);
    EXPECT_EQ(interval(0).start, 3u);
    EXPECT_EQ(interval(0).end, 70004u);
    EXPECT_EQ(ZetLossEventTrackerGetLossEventRate(&t_), 61354u); // 2^32 / 70002
    // The counts take the jump for a restart once the next number confirms it.
    EXPECT_EQ(ZetLossEventTrackerGetReceived(&t_), 2u);
    EXPECT_EQ(ZetLossEventTrackerGetExpected(&t_), 2u);
}

TEST_F(LossEventTracker, NineIntervalsOfOneHundred) {
    // Every hundredth number lost: intervals [1, 100], [101, 200], ... [801, 900].
    std::vector<Feed> packets;
    for (uint32_t s = 1; s <= 900; ++s)
        if (s % 100 != 1 || s == 1)
            packets.push_back({s, kT0 + s * 10 * kMs});
    feed(packets);
    EXPECT_EQ(t_.numIntervals, 9u);
    EXPECT_EQ(interval(0).start, 801u);
    EXPECT_EQ(interval(0).end, 900u);
    EXPECT_EQ(ZetLossEventTrackerGetLossEventRate(&t_), 42949672u); // 2^32 / 100
}

// RFC 5348 section 5.4 from interval lengths, newest first.
uint32_t RateFromLengths(const std::vector<uint64_t> &newestFirst) {
    static const double w[8] = {1, 1, 1, 1, 0.8, 0.6, 0.4, 0.2};
    const size_t n = std::min<size_t>(newestFirst.size() - 1, 8);
    if (newestFirst.size() < 2)
        return 0;
    double tot0 = 0, tot1 = 0, weights = 0;
    for (size_t i = 0; i < n; ++i) {
        tot0 += newestFirst[i] * w[i];
        tot1 += newestFirst[i + 1] * w[i];
        weights += w[i];
    }
    const double mean = std::max(tot0, tot1) / weights;
    if (mean <= 1.0 + 1e-12)
        return 0xFFFFFFFFu;
    return (uint32_t)(4294967296.0 / mean);
}

TEST_F(LossEventTracker, RandomLossMatchesTheWeightedAverage) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        ZetLossEventTrackerReset(&t_);
        // Packets 10 ms apart with a 1 ms RTT: every loss is an event of its own.
        const uint32_t first = round % 2 == 0 ? random() % 1000 : 0xFFFFFF - random() % 500;
        const uint32_t count = 50 + random() % 1500;
        const uint32_t lossPercent = 1 + random() % 30;
        std::vector<uint32_t> starts = {first}; // interval openers, as offsets
        uint32_t offset = 0;
        std::vector<Feed> packets = {{first, kT0}};
        for (uint32_t i = 1; i < count; ++i) {
            // Never lose the last three, so every loss is settled at the end.
            if (i + 3 < count && random() % 100 < lossPercent) {
                starts.push_back((first + i) & 0xFFFFFF);
                continue;
            }
            packets.push_back({(first + i) & 0xFFFFFF, kT0 + ZetTime(i) * 10 * kMs});
            offset = i;
        }
        feed(packets);
        std::vector<uint64_t> lengths; // newest first
        uint32_t end = (first + offset) & 0xFFFFFF;
        for (size_t k = starts.size(); k-- > 0 && lengths.size() < 9;) {
            lengths.push_back(((end - starts[k]) & 0xFFFFFF) + 1);
            end = (starts[k] - 1) & 0xFFFFFF;
        }
        ASSERT_EQ(t_.numIntervals, lengths.size());
        const uint32_t expected = RateFromLengths(lengths);
        const uint32_t rate = ZetLossEventTrackerGetLossEventRate(&t_);
        // Integer against floating point: equal up to the last unit.
        EXPECT_NEAR(double(rate), double(expected), 1.0);
    }
}

} // namespace
