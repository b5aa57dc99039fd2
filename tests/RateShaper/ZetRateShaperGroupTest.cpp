// The rate-shaper group: slot routing, the session-wide tracker and the stop mark.
#include "RateShaper/ZetRateShaperGroup.h"
#include "support/ZetLogCapture.h"
#include "ZetRateShaperSupport.h"

namespace {

// Drives a rate-shaper group by slot number and checks its return values, callbacks, trackers and
// log texts. The fixture builds a group in which only slots 0 and 2 have a shaper. A packet fed to
// such a slot leaves through the send callback when the test timer advances, or through the drop
// callback on a flush or a source removal, and ShaperEvents records its id either way. Trackers
// work apart from the queues and take an explicit time. Flushing the whole group also stops it, so
// later feeds are refused and trackers read 0.
class RateShaperGroup : public ::testing::Test {
  protected:
    void SetUp() override {
        // The position in the array is the slot number. An empty config leaves its slot without a
        // shaper, which the tests of disabled and unbuilt slots rely on.
        ZetRateShaperConfig configs[ZET_RATE_SHAPER_GROUP_SLOTS] = {VideoConfig(), {}, DataConfig(), {}, {}};
        ASSERT_NE(ZetRateShaperGroupConstruct(&group_, allocator_, timers_, &events_, ShaperEvents::Send,
                                              ShaperEvents::Drop, configs),
                  nullptr);
        ZetRateShaperGroupSetName(&group_, "Video", 0);
        ZetRateShaperGroupSetName(&group_, "Data", 2);
    }
    void TearDown() override { ZetRateShaperGroupDestruct(&group_); }

    ZetTestAllocator allocator_;
    // Built from allocator_, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    ZetTestTimerManager timers_{allocator_};
    ShaperEvents events_;
    ZetRateShaperGroup group_;
};

constexpr ZetTime kAt = 50LL * 1000 * kMs;

// Slot 1 has no shaper, so feeds fail and queue queries return 0, yet its trackers still count.
// The rate added at 1,4 must not show up in the session-wide tracker, which 5,9 reads.
TEST_F(RateShaperGroup, DisabledSlotRefusesWhileItsTrackersWork) {
    EXPECT_FALSE(ZetRateShaperGroupFeed(&group_, 1, PacketId(1), 100, 1, 1, 1, 2, 1));
    EXPECT_EQ(ZetRateShaperGroupGetQueueFill(&group_, 1, 1, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ZetRateShaperGroupGetQueueDelay(&group_, 1, 1, 0, 0, kAt), 0u);
    EXPECT_EQ(ZetRateShaperGroupGetTargetRate(&group_, 1), 0u);
    ZetRateShaperGroupUpdateTracker(&group_, 1, 4, 800, kAt);
    EXPECT_EQ(ZetRateShaperGroupGetTrackerRate(&group_, 1, 4, kAt), 800u);
    EXPECT_EQ(ZetRateShaperGroupGetTrackerRate(&group_, 5, 9, kAt), 0u); // not the session-wide one
    EXPECT_STREQ(ZetRateShaperGroupGetLabel(&group_, 0), "[Video] Video : ");
    EXPECT_STREQ(ZetRateShaperGroupGetLabel(&group_, 2), "[Data ] Data : ");
    EXPECT_TRUE(ZetRateShaperGroupHasLabel(&group_, 2));
    EXPECT_FALSE(ZetRateShaperGroupHasLabel(&group_, 1));
}

// Slots 0 to 2 have trackers of their own for a second index up to 8. The cases with a higher
// slot, or with second index 9, all end at the one session-wide tracker.
TEST_F(RateShaperGroup, TrackerAddressing) {
    struct Case {
        uint32_t i, j;
        bool sessionWide;
    } cases[] = {
        {0, 0, false}, {2, 8, false}, {5, 9, true}, {0, 9, true}, {3, 0, true}, {4, 8, true}, {7, 2, true},
    };
    uint32_t sessionTotal = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.i << "," << c.j);
        // Session-wide cases add to the same tracker, so the check is on the growth: the last case
        // reads 40 before its update and 50 after it.
        const uint32_t before = ZetRateShaperGroupGetTrackerRate(&group_, c.i, c.j, kAt);
        ZetRateShaperGroupUpdateTracker(&group_, c.i, c.j, 10, kAt);
        EXPECT_EQ(ZetRateShaperGroupGetTrackerRate(&group_, c.i, c.j, kAt), before + 10);
        if (c.sessionWide)
            sessionTotal += 10;
        EXPECT_EQ(ZetRateShaperGroupGetTracker(&group_, c.i, c.j) == &group_.sessionTracker, c.sessionWide);
    }
    EXPECT_EQ(ZetRateTrackerGetTotal(&group_.sessionTracker), sessionTotal);
    // A later sample opens a second bucket; the maximum is that of the completed first one.
    ZetRateShaperGroupUpdateTracker(&group_, 5, 9, 3, kAt + 100 * kMs);
    EXPECT_EQ(ZetRateShaperGroupGetTrackerMax(&group_, 5, 9, kAt + 100 * kMs), 10u);
}

TEST_F(RateShaperGroup, UnbuiltSlotsDoNothing) {
    for (uint32_t i : {3u, 4u, 6u}) {
        SCOPED_TRACE(i);
        ZetRateShaperGroupSetTargetRate(&group_, i, 5000);
        EXPECT_EQ(ZetRateShaperGroupGetTargetRate(&group_, i), 0u);
        ZetRateShaperGroupStart(&group_, i);
        ZetRateShaperGroupStop(&group_, i);
        ZetRateShaperGroupFlush(&group_, i);
        EXPECT_FALSE(ZetRateShaperGroupFeed(&group_, i, PacketId(1), 100, 1, 1, 1, 2, 1));
    }
    // A built slot does keep its rate, which shows that the zeros above come from the missing
    // shapers and not from the setter.
    ZetRateShaperGroupSetTargetRate(&group_, 2, 5000);
    EXPECT_EQ(ZetRateShaperGroupGetTargetRate(&group_, 2), 5000u);
}

TEST_F(RateShaperGroup, FlushOfAllSilencesTrackersAndRefusesFeeds) {
    ZetRateShaperGroupSetTargetRate(&group_, 0, 0); // keep the packets queued
    ASSERT_TRUE(ZetRateShaperGroupFeed(&group_, 0, PacketId(1), 100, 1, 1, 1, 2, 1));
    ASSERT_TRUE(ZetRateShaperGroupFeed(&group_, 2, PacketId(2), 100, 1, 1, 1, 2, 1));
    ZetRateShaperGroupUpdateTracker(&group_, 0, 0, 10, kAt);
    ZetRateShaperGroupFlush(&group_, ZET_RATE_SHAPER_GROUP_ALL);
    // ids(false) lists the dropped packets and ids(true) the sent ones. The flush hands the queued
    // packets of both slots to the drop callback.
    EXPECT_EQ(events_.ids(false), (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(ZetRateShaperGroupUpdateTracker(&group_, 0, 0, 10, kAt), 0u);
    EXPECT_EQ(ZetRateShaperGroupGetTrackerRate(&group_, 0, 0, kAt), 0u);
    EXPECT_EQ(ZetRateShaperGroupGetTrackerMax(&group_, 5, 9, kAt), 0u);
    EXPECT_EQ(ZetRateShaperGroupGetTracker(&group_, 0, 0), nullptr);
    ZetLogCapture capture("debug@ZetRateShaperFeed");
    for (uint32_t i : {0u, 2u})
        EXPECT_FALSE(ZetRateShaperGroupFeed(&group_, i, PacketId(3), 100, 1, 7, 1, 2, 1));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG,
                            "[Video] Video :  Failed to feed packet: seq#    7, srcId   1 (Rate Shaper is stopped)"),
              1u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG,
                            "[Data ] Data :  Failed to feed packet: seq#    7, srcId   1 (Rate Shaper is stopped)"),
              1u);
}

TEST_F(RateShaperGroup, RemoveSourceKeepsTheProtectedFrame) {
    // With rate 0 nothing is sent, so all six packets are still queued when the source is removed.
    ZetRateShaperGroupSetTargetRate(&group_, 0, 0);
    // Source 4: frames 100 (seq 1..3) and 200 (seq 4..5); category 0 always stays.
    struct Packet {
        uintptr_t id;
        uint32_t rtpTs;
        uint16_t seq;
        uint32_t category;
        uint32_t src;
    } packets[] = {{1, 100, 1, 2, 4}, {2, 100, 2, 0, 4}, {3, 100, 3, 3, 4}, {4, 200, 4, 2, 4},
                   {5, 200, 5, 2, 4}, {6, 100, 9, 2, 9}};
    for (const Packet &p : packets)
        ASSERT_TRUE(ZetRateShaperGroupFeed(&group_, 0, PacketId(p.id), 100, p.rtpTs, p.seq, 1, p.category, p.src));
    // Protecting the frame of seq 4 erases the older packets 1 and 3 of source 4.
    EXPECT_EQ(ZetRateShaperGroupRemoveSource(&group_, 0, 4, 200, 4), 2u);
    // Raising the rate lets the timer send what is left. Packet 2 stayed for its category 0, 4 and
    // 5 belong to the protected frame with timestamp 200, and 6 comes from source 9.
    ZetRateShaperGroupSetTargetRate(&group_, 0, 100000000);
    timers_.advance(50 * kMs);
    EXPECT_EQ(events_.ids(false), (std::vector<uintptr_t>{1, 3}));
    EXPECT_EQ(events_.ids(true), (std::vector<uintptr_t>{2, 4, 5, 6}));
}

} // namespace
