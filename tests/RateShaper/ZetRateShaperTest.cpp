// Rate shaper on virtual time: pacing, watching, priorities, the run limit,
// drop decisions, thresholds and the exactly-once return of every packet.
#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include "support/ZetLogCapture.h"
#include "ZetRateShaperSupport.h"

namespace {

using RateShaper = RateShaperFixture;

TEST_F(RateShaper, FirstFeedSendsAtOnceThenSleepsForItsBits) {
    ZetRateShaperSetRate(&shaper_, 1000000);
    const ZetTime t0 = timers_.now();
    ASSERT_TRUE(feed(1, 1000));
    // 1000 bytes at 1 Mbit/s take 8 ms; the timer wakes 50 µs early.
    EXPECT_EQ(timers_.advance(0), t0 + 8 * kMs - 50 * kUs);
    EXPECT_EQ(events_.ids(true), std::vector<uintptr_t>{1});
    // Fed meanwhile: waits for that wake-up.
    timers_.advance(3 * kMs);
    ASSERT_TRUE(feed(2, 1000));
    timers_.advance(5 * kMs);
    // The wake-up after it finds nothing and the timer goes idle.
    EXPECT_EQ(timers_.advance(20 * kMs), ZET_TIME_INFINITE);
    EXPECT_FALSE(ZetTimerPending(&shaper_.timer));
    // A feed on an idle timer goes at once.
    ASSERT_TRUE(feed(3, 1000));
    timers_.advance(0);
    EXPECT_EQ(sendTimes(t0), (std::vector<ZetTime>{0, 8 * kMs - 50 * kUs, 28 * kMs}));
}

TEST_F(RateShaper, FlushThenStartSendsAgain) {
    ZetRateShaperSetRate(&shaper_, 1000000);
    ASSERT_TRUE(feed(1, 1000));
    ASSERT_TRUE(feed(2, 1000)); // waits for the timer
    ZetRateShaperFlush(&shaper_);
    EXPECT_FALSE(ZetTimerPending(&shaper_.timer));
    ZetRateShaperStart(&shaper_);
    events_.events.clear();
    ASSERT_TRUE(feed(3, 1000));
    timers_.advance(20 * kMs);
    EXPECT_EQ(events_.ids(true), std::vector<uintptr_t>{3});
}

TEST_F(RateShaper, PacketsFollowTheRate) {
    struct Case {
        uint32_t rate, bytes;
        std::vector<ZetTime> at; // from the first feed
    } cases[] = {
        // 8 ms per packet, each wake-up 50 µs early.
        {1000000, 1000, {0, 7950 * kUs, 15900 * kUs}},
        // 1.6 ms per packet: the timer keeps at least 5 ms between runs, so
        // packets leave in bursts that follow the rate on average.
        {5000000, 1000, {0, 5 * kMs, 5 * kMs, 5 * kMs, 10 * kMs}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        build(VideoConfig());
        events_.events.clear();
        ZetRateShaperSetRate(&shaper_, c.rate);
        const ZetTime t0 = timers_.now();
        for (uintptr_t i = 1; i <= c.at.size(); ++i)
            ASSERT_TRUE(feed(i, c.bytes));
        timers_.advance(100 * kMs);
        EXPECT_EQ(sendTimes(t0), c.at);
    }
}

TEST_F(RateShaper, SlowRateIsWatchedAndARaisedRateTakesEffect) {
    ZetRateShaperSetRate(&shaper_, 100000);
    ZetLogCapture capture("debug@ZetRateShaperWatch");
    const ZetTime t0 = timers_.now();
    ASSERT_TRUE(feed(1, 1300));
    ASSERT_TRUE(feed(2, 1300));
    // 1300 bytes take 104 ms at 100 kbit/s: the timer watches every 10 ms.
    timers_.advance(0);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "[Video] Video :  WATCH ON  : sleep 104.00, avBw 100"), 1u);
    EXPECT_EQ(timers_.advance(5 * kMs), t0 + 10 * kMs - 50 * kUs);
    // At 1 Mbit/s the second packet is due 10.4 ms after the first was sent.
    ZetRateShaperSetRate(&shaper_, 1000000);
    timers_.advance(20 * kMs);
    EXPECT_EQ(sendTimes(t0), (std::vector<ZetTime>{0, 10400 * kUs}));
    EXPECT_EQ(capture.lines().size(), 3u); // ON, CONT (9.95 ms), OFF (10.4 ms)

    // Without the raise, the second packet waits the full 104 ms.
    build(VideoConfig());
    events_.events.clear();
    ZetRateShaperSetRate(&shaper_, 100000);
    const ZetTime t1 = timers_.now();
    ASSERT_TRUE(feed(1, 1300));
    ASSERT_TRUE(feed(2, 1300));
    timers_.advance(200 * kMs);
    EXPECT_EQ(sendTimes(t1), (std::vector<ZetTime>{0, 104 * kMs}));
}

TEST_F(RateShaper, HighOvertakesQueuedNorm) {
    ZetRateShaperSetRate(&shaper_, 1000000);
    for (uintptr_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(feed(i, 1000));
    timers_.advance(kMs);
    ASSERT_TRUE(feed(9, 1000, ZET_RATE_SHAPER_PRIORITY_HIGH));
    ASSERT_TRUE(feed(8, 1000, ZET_RATE_SHAPER_PRIORITY_LOW));
    timers_.advance(100 * kMs);
    EXPECT_EQ(events_.ids(true), (std::vector<uintptr_t>{1, 9, 2, 3, 8}));
}

TEST_F(RateShaper, LongRunBreaksOutAndResumesTenMillisecondsLater) {
    ZetRateShaperSetRate(&shaper_, 1000000000); // every packet is due at once
    ZetLogCapture capture("warning@ZetRateShaperTimer");
    events_.onSend = [this](uintptr_t id) {
        if (id == 1)
            timers_.clock().set(timers_.now() + 300 * kMs); // a send that takes 300 ms
    };
    const ZetTime t0 = timers_.now();
    for (uintptr_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(feed(i, 100));
    EXPECT_EQ(timers_.advance(0), t0 + 310 * kMs - 50 * kUs);
    timers_.clock().set(t0 + 300 * kMs); // advance() put the clock back to its own target
    EXPECT_EQ(events_.ids(true), std::vector<uintptr_t>{1});
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "WARNING|ZetRateShaperTimer|[Video] Video :  Sending a packet took 300 msec",
                                   "WARNING|ZetRateShaperTimer|[Video] Video :  Callback has been executing for 300 "
                                   "msec, breaking out",
                               }));
    // From then on one packet per run: each is due at once but the timer keeps 5 ms between runs.
    timers_.advance(10 * kMs);
    EXPECT_EQ(sendTimes(t0), (std::vector<ZetTime>{0, 310 * kMs - 50 * kUs}));
    timers_.advance(5 * kMs);
    EXPECT_EQ(sendTimes(t0), (std::vector<ZetTime>{0, 310 * kMs - 50 * kUs, 315 * kMs - 50 * kUs}));
}

class RateShaperDropping : public RateShaperFixture {
  protected:
    // One packet of each category 7 down to 2, twice, each its own frame.
    void feedCategories(uintptr_t firstId) {
        uintptr_t id = firstId;
        for (int round = 0; round < 2; ++round)
            for (uint32_t category = 7; category >= 2; --category)
                EXPECT_TRUE(feed(id++, 100, ZET_RATE_SHAPER_PRIORITY_NORM, category));
    }
};

TEST_F(RateShaperDropping, OnlyTheTopActiveCategoryIsDroppedAndTheLevelFalls) {
    // Packets wait at rate 0, then go at once at a high rate.
    ZetRateShaperSetRate(&shaper_, 0);
    const ZetTime t0 = timers_.now();
    feedCategories(100);
    timers_.advance(130 * kMs);
    ZetRateShaperSetRate(&shaper_, 100000000);
    timers_.advance(20 * kMs);
    // About 130 ms old: categories 4 to 7 are past their limits (120, 100, 80, 60 ms),
    // but only 7, the top active category, is dropped.
    EXPECT_EQ(events_.ids(false), (std::vector<uintptr_t>{100, 106}));
    EXPECT_EQ(events_.ids(true).size(), 10u);
    EXPECT_EQ(shaper_.dropLevel, 8u);

    // More than 250 ms of category 7 drops lower the level to 7 and erase the
    // queued category 7 packets; 6 is then the top category and goes too.
    events_.events.clear();
    ZetRateShaperSetRate(&shaper_, 0);
    ZetLogCapture capture("debug@ZetRateShaperDrop");
    feedCategories(200);
    timers_.clock().set(t0 + 400 * kMs);
    timers_.advance(0);
    ZetRateShaperSetRate(&shaper_, 100000000);
    timers_.advance(20 * kMs);
    EXPECT_EQ(shaper_.dropLevel, 7u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "[Video] Video :  Drop level set to 7, 1 packets erased from queue 1"),
              1u);
    std::vector<uintptr_t> dropped = events_.ids(false);
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<uintptr_t>{200, 201, 206, 207}));
    EXPECT_EQ(events_.ids(true), (std::vector<uintptr_t>{202, 203, 204, 205, 208, 209, 210, 211}));

    // Category 7 is now at the level and dropped whenever it comes up, on time or not.
    events_.events.clear();
    ZetRateShaperSetRate(&shaper_, 100000000);
    ASSERT_TRUE(feed(300, 100, ZET_RATE_SHAPER_PRIORITY_NORM, 7));
    ASSERT_TRUE(feed(301, 100, ZET_RATE_SHAPER_PRIORITY_NORM, 6));
    timers_.advance(20 * kMs);
    EXPECT_EQ(events_.ids(false), std::vector<uintptr_t>{300});
    EXPECT_EQ(events_.ids(true), std::vector<uintptr_t>{301});
    EXPECT_GE(shaper_.dropLevel, 2u);
}

TEST_F(RateShaperDropping, CategoriesZeroAndOneAreNeverLate) {
    ZetRateShaperSetRate(&shaper_, 0);
    for (uintptr_t i = 1; i <= 6; ++i)
        ASSERT_TRUE(feed(i, 100, ZET_RATE_SHAPER_PRIORITY_NORM, (uint32_t)(i % 2)));
    timers_.advance(5000 * kMs);
    ZetRateShaperSetRate(&shaper_, 100000000);
    timers_.advance(10 * kMs);
    EXPECT_EQ(events_.ids(true), (std::vector<uintptr_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(shaper_.dropLevel, 8u);
}

TEST_F(RateShaperDropping, LevelRisesAfterAQuarterSecondOnTime) {
    shaper_.dropLevel = 6;
    ZetRateShaperSetRate(&shaper_, 100000000);
    ZetLogCapture capture("debug@ZetRateShaperDrop");
    // On-time NORM packets of category 2 and above, every 100 ms.
    for (uintptr_t i = 1; i <= 8; ++i) {
        ASSERT_TRUE(feed(i, 100, ZET_RATE_SHAPER_PRIORITY_NORM, 2));
        timers_.advance(100 * kMs);
    }
    // Raised at the 4th feed (300 ms after the 1st) and again 300 ms later; never above 8.
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "[Video] Video :  Drop level set to 7"), 1u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "[Video] Video :  Drop level set to 8"), 1u);
    EXPECT_EQ(shaper_.dropLevel, 8u);
}

TEST_F(RateShaper, FullQueueIsThinnedAndErasedPacketsAreReleased) {
    ZetRateShaperConfig config = VideoConfig();
    config.capacity = 10;
    build(config);
    ZetRateShaperSetRate(&shaper_, 0);
    ZetLogCapture capture("debug@ZetRateShaperClean");
    for (uintptr_t i = 1; i <= 9; ++i)
        ASSERT_TRUE(feed(i, 100, ZET_RATE_SHAPER_PRIORITY_NORM, i % 2 == 0 ? 3 : 0));
    EXPECT_TRUE(capture.lines().empty());
    // 9 of 10 slots used: the next feed erases every queued packet of category 2 or more.
    ASSERT_TRUE(feed(10, 100, ZET_RATE_SHAPER_PRIORITY_NORM, 0));
    EXPECT_EQ(
        capture.count(ZET_LOG_LEVEL_DEBUG,
                      "[Video] Video :  Packet erased from queue 1. Reason dropCategory, srcId 1, seq# 2, category 3"),
        1u);
    EXPECT_EQ(ZetRateShaperGetQueueLength(&shaper_, ZET_RATE_SHAPER_PRIORITY_NORM), 10u); // erased still hold slots
    uint32_t bytes = 0;
    EXPECT_EQ(ZetRateShaperGetQueueFill(&shaper_, ZET_RATE_SHAPER_PRIORITY_NORM, nullptr, nullptr, &bytes), 100u);
    EXPECT_EQ(bytes, 600u);
    EXPECT_FALSE(feed(11, 100, ZET_RATE_SHAPER_PRIORITY_NORM, 0)); // overflow
    ZetRateShaperSetRate(&shaper_, 100000000);
    timers_.advance(10 * kMs);
    EXPECT_EQ(events_.ids(false), (std::vector<uintptr_t>{2, 4, 6, 8}));
    EXPECT_EQ(events_.ids(true), (std::vector<uintptr_t>{1, 3, 5, 7, 9, 10}));
}

TEST_F(RateShaper, LowPacketFarBehindItsSourceIsSentAndLogged) {
    ZetRateShaperSetRate(&shaper_, 100000000);
    ZetLogCapture capture("debug@ZetRateShaperSeqNum");
    ASSERT_TRUE(feed(1, 100, ZET_RATE_SHAPER_PRIORITY_NORM, 2, 0, 3000, 5));
    timers_.advance(10 * kMs);
    ASSERT_TRUE(feed(2, 100, ZET_RATE_SHAPER_PRIORITY_LOW, 2, 0, 2000, 5)); // 1000 behind
    ASSERT_TRUE(feed(3, 100, ZET_RATE_SHAPER_PRIORITY_LOW, 2, 0, 1000, 5)); // 2000 behind
    timers_.advance(10 * kMs);
    EXPECT_EQ(events_.ids(true), (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "DEBUG|ZetRateShaperSeqNum|[Video] Video :  Sequence number misordered for src 5: prev 0, this 3000",
                  "DEBUG|ZetRateShaperSeqNum|[Video] Video :  The low-priority packet's sequence number is more than "
                  "1024 behind (ssrc 5, low-prio sn 1000, norm-prio sn 3000)"}));
}

TEST_F(RateShaper, InvalidCategoryIsRefusedAndChangesNothing) {
    ZetLogCapture capture("error@ZetRateShaperFeed");
    EXPECT_FALSE(feed(1, 100, ZET_RATE_SHAPER_PRIORITY_NORM, 8));
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"ERROR|ZetRateShaperFeed|[Video] Video :  Invalid drop category 8"});
    EXPECT_EQ(ZetRateShaperGetQueueLength(&shaper_, ZET_RATE_SHAPER_PRIORITY_NORM), 0u);
    EXPECT_FALSE(ZetTimerPending(&shaper_.timer));
    EXPECT_EQ(ZetRateTrackerGetTotal(&shaper_.rx), 0u);
}

TEST_F(RateShaper, DropThresholdsFollowTheBudget) {
    ZetRateShaperUpdateDropThresholds(&shaper_, 99);
    const uint32_t expected[] = {ZET_RATE_SHAPER_NO_LIMIT, ZET_RATE_SHAPER_NO_LIMIT, 329, 247, 198, 165, 131, 99};
    for (uint32_t c = 0; c < 8; ++c)
        EXPECT_EQ(ZetRateShaperGetDropLimit(&shaper_, c), expected[c]) << c;
}

TEST_F(RateShaper, EveryAcceptedPacketComesBackExactlyOnce) {
    enum class End { StopThenTimer, Flush, Destruct, DestructInsideSend };
    for (End end : {End::StopThenTimer, End::Flush, End::Destruct, End::DestructInsideSend}) {
        SCOPED_TRACE((int)end);
        build(VideoConfig());
        events_.events.clear();
        events_.onSend = nullptr;
        ZetRateShaperSetRate(&shaper_, 1000000);
        std::set<uintptr_t> accepted;
        for (uintptr_t i = 1; i <= 30; ++i)
            if (feed(i, 1000, i % 3, i % 8))
                accepted.insert(i);
        timers_.advance(20 * kMs);
        switch (end) {
        case End::StopThenTimer: {
            ZetRateShaperStop(&shaper_);
            ZetLogCapture capture("debug@ZetRateShaperFeed");
            EXPECT_FALSE(feed(99, 1000));
            EXPECT_EQ(
                capture.count(ZET_LOG_LEVEL_DEBUG,
                              "[Video] Video :  Failed to feed packet: seq#   99, srcId   1 (Rate Shaper is stopped)"),
                1u);
            timers_.advance(20 * kMs);
            break;
        }
        case End::Flush:
            ZetRateShaperFlush(&shaper_);
            break;
        case End::Destruct:
            ZetRateShaperDestruct(&shaper_);
            built_ = false;
            break;
        case End::DestructInsideSend:
            events_.onSend = [this](uintptr_t) {
                ZetRateShaperDestruct(&shaper_);
                built_ = false;
            };
            timers_.advance(20 * kMs);
            break;
        }
        std::multiset<uintptr_t> back;
        for (const auto &e : events_.events)
            back.insert(e.id);
        EXPECT_EQ(back, std::multiset<uintptr_t>(accepted.begin(), accepted.end()));
        EXPECT_FALSE(accepted.empty());
    }
}

TEST_F(RateShaper, ThresholdsNotifyOnCrossingAndWhenNormEmpties) {
    struct Notice {
        uint32_t type;
        bool crossed;
    };
    static std::vector<Notice> notices;
    notices.clear();
    auto notify = [](void *, uint32_t type, ZetBool crossed) { notices.push_back({type, crossed != ZET_FALSE}); };
    ZetRateShaperRegisterThreshold(&shaper_, ZET_RATE_SHAPER_THRESHOLD_FRAMES, 2, notify, nullptr);
    ZetRateShaperRegisterThreshold(&shaper_, ZET_RATE_SHAPER_THRESHOLD_BYTES, 2500, notify, nullptr);
    ZetRateShaperSetRate(&shaper_, 0);
    ZetLogCapture capture("debug@ZetRateShaperThresh");
    ASSERT_TRUE(feed(1, 1000, ZET_RATE_SHAPER_PRIORITY_NORM, 2, 900));
    ASSERT_TRUE(feed(2, 1000, ZET_RATE_SHAPER_PRIORITY_NORM, 2, 900)); // same frame
    ASSERT_TRUE(feed(3, 1000, ZET_RATE_SHAPER_PRIORITY_NORM, 2, 1800)); // second frame, 3000 bytes
    ASSERT_TRUE(feed(4, 1000, ZET_RATE_SHAPER_PRIORITY_HIGH, 2)); // HIGH is not watched
    // The third packet crosses both, reported in slot order.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].type, 0u);
    EXPECT_TRUE(notices[0].crossed);
    EXPECT_EQ(notices[1].type, 1u);
    EXPECT_TRUE(notices[1].crossed);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG,
                            "[Video] Video :  Threshold notified: type 1, value 2, crossed 0 -> 1, changeOnly 1"),
              1u);
    ZetRateShaperSetRate(&shaper_, 100000000);
    timers_.advance(100 * kMs);
    // Popping 1 leaves one frame (2000 bytes): both clear; the empty queue tells both again.
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG,
                            "[Video] Video :  Threshold notified: type 1, value 2, crossed 0 -> 0, changeOnly 0"),
              1u);
    EXPECT_EQ(notices.size(), 6u);
    for (size_t i = 2; i < notices.size(); ++i)
        EXPECT_FALSE(notices[i].crossed);
    ZetRateShaperResetThreshold(&shaper_, ZET_RATE_SHAPER_THRESHOLD_ALL);
    ASSERT_TRUE(feed(5, 5000));
    EXPECT_EQ(notices.size(), 6u);
}

TEST_F(RateShaper, QueueStatistics) {
    ZetRateShaperSetRate(&shaper_, 800000); // 1000 bytes: 10 ms
    ASSERT_TRUE(feed(1, 1000));
    timers_.advance(0);
    ASSERT_TRUE(feed(2, 1000));
    ASSERT_TRUE(feed(3, 1000));
    ASSERT_TRUE(feed(4, 1000, ZET_RATE_SHAPER_PRIORITY_HIGH));
    const ZetTime now = timers_.now();
    // Predicted: NORM waits behind HIGH, 3000 bytes; HIGH alone 1000 bytes.
    EXPECT_EQ(ZetRateShaperGetQueueDelay(&shaper_, ZET_RATE_SHAPER_PRIORITY_NORM, ZET_RATE_SHAPER_DELAY_PREDICTED,
                                         ZET_RATE_SHAPER_DELAY_CURRENT, now),
              30u);
    EXPECT_EQ(ZetRateShaperGetQueueDelay(&shaper_, ZET_RATE_SHAPER_PRIORITY_HIGH, ZET_RATE_SHAPER_DELAY_PREDICTED,
                                         ZET_RATE_SHAPER_DELAY_CURRENT, now),
              10u);
    EXPECT_EQ(ZetRateShaperGetQueueDelay(&shaper_, ZET_RATE_SHAPER_PRIORITY_NORM, ZET_RATE_SHAPER_DELAY_AGE,
                                         ZET_RATE_SHAPER_DELAY_CURRENT, now + 7 * kMs),
              7u);
    uint32_t perMille = 0, packets = 0;
    EXPECT_EQ(ZetRateShaperGetQueueFill(&shaper_, ZET_RATE_SHAPER_PRIORITY_NORM, &perMille, &packets, nullptr), 0u);
    EXPECT_EQ(perMille, 1u); // 2 of 2000
    EXPECT_EQ(packets, 2u);
    uint32_t delay = 0, normDrops = 9, level = 0;
    ZetRateShaperGetQueueStats(&shaper_, ZET_RATE_SHAPER_PRIORITY_NORM, ZET_RATE_SHAPER_DELAY_PREDICTED,
                               ZET_RATE_SHAPER_DELAY_CURRENT, &delay, &packets, &normDrops, &level);
    EXPECT_EQ(delay, 30u);
    // The NORM peak was taken at the last NORM feed, before the HIGH packet came.
    ZetRateShaperGetQueueStats(&shaper_, ZET_RATE_SHAPER_PRIORITY_NORM, ZET_RATE_SHAPER_DELAY_PREDICTED,
                               ZET_RATE_SHAPER_DELAY_PEAK, &delay, &packets, &normDrops, &level);
    EXPECT_EQ(delay, 20u);
    EXPECT_EQ(packets, 2u);
    EXPECT_EQ(normDrops, 0u);
    EXPECT_EQ(level, 8u);
    ZetRateShaperStop(&shaper_);
    EXPECT_EQ(ZetRateShaperGetQueueDelay(&shaper_, ZET_RATE_SHAPER_PRIORITY_NORM, ZET_RATE_SHAPER_DELAY_PREDICTED,
                                         ZET_RATE_SHAPER_DELAY_CURRENT, now),
              0u);
}

TEST(RateShaperDisabled, CapacityZeroRefusesAndAnswersZero) {
    ZetRateShaperConfig config = VideoConfig();
    config.capacity = 0;
    ZetRateShaper shaper;
    ASSERT_EQ(ZetRateShaperConstruct(&shaper, &config, nullptr, nullptr, nullptr, nullptr, nullptr), &shaper);
    EXPECT_FALSE(ZetRateShaperFeedPacket(&shaper, PacketId(1), 100, 1, 1, 1, 2, 1));
    EXPECT_EQ(ZetRateShaperGetQueueLength(&shaper, 1), 0u);
    EXPECT_EQ(ZetRateShaperGetQueueDelay(&shaper, 1, 0, 0, 1), 0u);
    ZetRateShaperDestruct(&shaper);
}

TEST(RateShaperThreads, TwoFeedersAndARealTimerThread) {
    ZetTestAllocator allocator;
    ZetTimerThreadPool pool;
    ASSERT_NE(ZetTimerThreadPoolConstruct(&pool, "shaper", 0, 1, allocator), nullptr);
    ShaperEvents events;
    ZetRateShaper shaper;
    const ZetRateShaperConfig config = DataConfig();
    ASSERT_NE(ZetRateShaperConstruct(&shaper, &config, &pool.manager, &events, ShaperEvents::Send, ShaperEvents::Drop,
                                     allocator),
              nullptr);
    ZetRateShaperSetRate(&shaper, 200000000);
    std::atomic<uint32_t> accepted{0};
    auto feeder = [&](uintptr_t base) {
        for (uintptr_t i = 0; i < 3000; ++i) {
            if (ZetRateShaperFeedPacket(&shaper, PacketId(base + i), 200, (uint32_t)(i / 4), (uint16_t)i,
                                        (uint32_t)(i % 3), (uint32_t)(i % 8), (uint32_t)base) != ZET_FALSE)
                accepted.fetch_add(1);
            uint32_t delay, packets, drops, level;
            ZetRateShaperGetQueueStats(&shaper, 1, 0, 1, &delay, &packets, &drops, &level);
        }
    };
    std::thread a(feeder, 100000), b(feeder, 200000);
    a.join();
    b.join();
    ZetRateShaperDestruct(&shaper);
    EXPECT_EQ(events.events.size(), accepted.load());
    ZetTimerThreadPoolDestruct(&pool);
}

} // namespace
