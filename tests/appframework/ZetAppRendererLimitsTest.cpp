// The renderer's decode limits, the allocation of pixel rates and bandwidth
// over the selected windows, and what reaches the router: a renderer on the
// in-memory window system attached to a call whose router requests, measured
// bandwidth, audio rate and CPU samples a recording link scripts. Time is the
// test clock, stepped in seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZetAppRendererCallFixture.h"
#include "support/ZetTestClock.h"

// Named: the folder's tests build as one unit.
namespace renderer_limits {

using renderer_fixture::Frame;
using renderer_fixture::Party;

constexpr uint32_t kOut = ZET_APP_RENDERER_NOT_SELECTED;
constexpr ZetTime kSecond = 1000000000;

struct Sent {
    bool all;
    std::vector<uint32_t> ids;
    std::vector<ZetShowParams> slots;
};

// The call and the machine as the renderer sees them: requests recorded,
// measurements scripted.
struct Recorder {
    std::mutex lock;
    std::condition_variable asked;       // a router request was recorded
    std::vector<std::thread::id> askers; // the thread of each router request
    std::atomic<uint32_t> measures{0};   // bandwidth measurements taken
    std::vector<uint32_t> counts;
    std::vector<Sent> sends;
    std::vector<std::pair<uint32_t, ZetAppRendererLimit>> limits;
    std::atomic<uint32_t> available{0xFFFFFFFFu};
    std::atomic<uint32_t> audio{0};
    std::atomic<uint32_t> remotes{0};
    std::atomic<uint32_t> cpuPercent{50};
    uint64_t idle = 0, total = 0;

    static Recorder *Of(void *c) { return static_cast<Recorder *>(c); }
    ZetAppRendererLink Link() {
        ZetAppRendererLink l{};
        l.setNumSelected = [](ZetLocalParticipant *, uint32_t n, void *c) {
            std::lock_guard<std::mutex> g(Of(c)->lock);
            Of(c)->counts.push_back(n);
            Of(c)->Asked();
        };
        l.setShowParameters = [](ZetLocalParticipant *, const uint32_t *ids, const ZetShowParams *params,
                                 ZetSizeT count, ZetBool all, void *c) -> ZetBool {
            std::lock_guard<std::mutex> g(Of(c)->lock);
            Sent s{all != ZET_FALSE, {}, std::vector<ZetShowParams>(params, params + count)};
            if (ids != nullptr)
                s.ids.assign(ids, ids + count);
            Of(c)->sends.push_back(s);
            Of(c)->Asked();
            return ZET_TRUE;
        };
        l.showSource = [](const ZetRemoteSource *, const ZetShowParams *, void *) -> ZetBool { return ZET_TRUE; };
        l.selectSource = [](const ZetRemoteSource *, void *) -> ZetBool { return ZET_TRUE; };
        l.setMaxReceiveBandwidth = [](ZetLocalParticipant *, uint32_t, void *) {};
        l.getMaxReceiveBandwidth = [](ZetLocalParticipant *, void *) -> uint32_t { return 0; };
        l.getAvailableReceiveBandwidth = [](ZetLocalParticipant *, void *c) {
            ++Of(c)->measures;
            return Of(c)->available.load();
        };
        l.getAudioReceiveBitRate = [](ZetLocalParticipant *, void *c) { return Of(c)->audio.load(); };
        l.getRemoteParticipantCount = [](ZetLocalParticipant *, void *c) { return Of(c)->remotes.load(); };
        // Each sample adds 1000 ticks, busy by the scripted percentage.
        l.sampleCpu = [](ZetSystemTimes *sample, void *c) {
            Recorder *r = Of(c);
            std::lock_guard<std::mutex> g(r->lock);
            r->total += 1000;
            r->idle += 1000 - 10 * r->cpuPercent.load();
            sample->idle = r->idle;
            sample->total = r->total;
        };
        l.context = this;
        return l;
    }
    // Under lock.
    void Asked() {
        askers.push_back(std::this_thread::get_id());
        asked.notify_all();
    }
    // Bounded only so that a lost request fails instead of hanging.
    std::vector<std::thread::id> WaitForSends(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        asked.wait_for(g, std::chrono::seconds(60), [&] { return sends.size() >= n; });
        return askers;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(lock);
        askers.clear();
        counts.clear();
        sends.clear();
        limits.clear();
    }
    std::vector<Sent> Sends() {
        std::lock_guard<std::mutex> g(lock);
        return sends;
    }
    std::vector<uint32_t> Counts() {
        std::lock_guard<std::mutex> g(lock);
        return counts;
    }
};

struct Size {
    uint32_t width, height, fps;
    bool operator==(const Size &o) const { return width == o.width && height == o.height && fps == o.fps; }
};
void PrintTo(const Size &s, std::ostream *os) { *os << s.width << "x" << s.height << "@" << s.fps; }

class AppRendererLimits : public renderer_fixture::AppRendererFixture {
  protected:
    void SetUp() override {
        clock_.driveMonotonicTime();
        AppRendererFixture::SetUp();
    }

    static void OnLimit(ZetAppRenderer *, uint32_t kind, ZetAppRendererLimit limit, void *userData) {
        auto *rec = static_cast<Recorder *>(userData);
        std::lock_guard<std::mutex> g(rec->lock);
        rec->limits.emplace_back(kind, limit);
    }

    // preferred 0: every tile one size; 1: one large tile first.
    void Build(int32_t preferred, uint32_t width = 1920, uint32_t height = 1080) {
        ASSERT_EQ(ZetAppRendererConstruct(&r_, width, height, &options_, 16, preferred, nullptr, OnLimit, &call_,
                                          &rec_, allocator_),
                  &r_);
        built_ = true;
        const ZetAppRendererLink link = rec_.Link();
        ZetAppRendererSetLink(&r_, &link);
        ZetAppRendererSetRouterSelection(&r_, ZET_TRUE);
    }

    // n participants join and the router selects them at positions 0..n-1.
    void JoinSelected(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            Party *p = Join("p" + std::to_string(i));
            ZetRemoteParticipant participant = p->participant;
            const uint32_t from = kOut, to = i;
            lp_->callbacks.selectionChanged(lp_, &participant, &from, &to, 1, i + 1, lp_->userData);
        }
    }

    std::vector<Size> Slots() {
        ZetMutexGuard guard(&r_.resources.lock);
        std::vector<Size> sizes;
        for (uint32_t j = 0; j < r_.resources.slotsInUse; ++j)
            sizes.push_back(Size{uint32_t(r_.resources.slots[j].windowWidth),
                                 uint32_t(r_.resources.slots[j].windowHeight), r_.resources.slots[j].framesPerSec});
        return sizes;
    }
    ZetShowParams Slot(uint32_t j) {
        ZetMutexGuard guard(&r_.resources.lock);
        return r_.resources.slots[j];
    }

    // Past both periods, then one resource check.
    void CheckAfter(ZetTime delta = 6 * kSecond) {
        clock_.set(clock_.now() + delta);
        ZetAppRendererCheckResources(&r_);
    }

    ZetTestClock clock_;
    Recorder rec_;
};

TEST_F(AppRendererLimits, ThreeEqualWindowsClimbTheLadderAndShareTheRemainder) {
    Build(0);
    JoinSelected(3);
    ZetAppRendererSetHighEndSystem(&r_, ZET_TRUE);
    ZetLogCapture log;
    rec_.Clear();
    // 900,000 bps: a budget of 9,000,000 pixels/s. Each window starts at
    // 240x135@30 (972,000), all rise to 320x180 (3 x 756,000 of the 6,084,000
    // left), 640x360 (3 x 5,184,000) no longer fits the 3,816,000 left, which
    // widens all three by 1,272,000 / (180 x 30) = 235 pixels.
    ZetAppRendererResetReceiveBandwidth(&r_, 900000);
    EXPECT_EQ(Slots(), (std::vector<Size>{{555, 180, 30}, {555, 180, 30}, {555, 180, 30}}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Allocate resources to windows. User = 9000000, CPU = 4294967295 and "
                                            "Decoding limit = 9000000 pixels/sec"),
              1u);
    // The new limits reach the router: 7 participants (9,000,000 / 1,310,000 + 1), then every slot.
    EXPECT_EQ(rec_.Counts(), std::vector<uint32_t>{7});
    const std::vector<Sent> sends = rec_.Sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(sends[0].all);
    ASSERT_EQ(sends[0].slots.size(), 3u);
    for (const ZetShowParams &s : sends[0].slots) {
        EXPECT_EQ(s.windowWidth, 555);
        EXPECT_EQ(s.pixelRate, 4294967295u / 3);
        EXPECT_EQ(s.bandwidth, 300000u); // the user's 900,000 bps split three ways
        EXPECT_EQ(s.presence & 0x1F, 0x1Fu);
    }

    // Not high-end: the first window keeps 30 fps, the others drop to 15
    // (7 viewable is below 3 + 5), pixel rates at most 1920x1080x30.
    ZetAppRendererSetHighEndSystem(&r_, ZET_FALSE);
    ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_REQUEST);
    EXPECT_EQ(Slots(), (std::vector<Size>{{555, 180, 30}, {555, 180, 15}, {555, 180, 15}}));
    EXPECT_EQ(Slot(0).pixelRate, 62208000u);
}

TEST_F(AppRendererLimits, ABudgetBelowOneSmallWindowLeavesEveryWindowSmallWithAWarning) {
    Build(0);
    JoinSelected(3);
    ZetLogCapture log;
    ZetAppRendererResetReceiveBandwidth(&r_, 90000); // 900,000 pixels/s
    EXPECT_EQ(Slots(), (std::vector<Size>{{240, 135, 30}, {240, 135, 15}, {240, 135, 15}}));
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Not enough decode rate to allocate to all windows - limiting "
                                                   "window " +
                                                       std::to_string(k) + " to  240 x  135 at 30 FPS."),
                  1u)
            << k;
    ZetMutexGuard guard(&r_.resources.lock);
    EXPECT_FALSE(r_.resources.weightedFirst);
    // The floor of 1,048,000 pixels/s leaves one viewable participant.
    EXPECT_EQ(r_.resources.decodeLimit, 1048000);
    EXPECT_EQ(r_.resources.viewableLimit, 1);
}

TEST_F(AppRendererLimits, ALargeFirstWindowGetsUpToFourTimesThePixelRateOfEachSmallOne) {
    Build(1);
    JoinSelected(5);
    ZetAppRendererSetHighEndSystem(&r_, ZET_TRUE);
    {
        ZetMutexGuard guard(&r_.resources.lock);
        r_.resources.cpuLimit = 80000000;
    }
    ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_REQUEST);
    ASSERT_EQ(Slots().size(), 5u);
    const ZetShowParams first = Slot(0), second = Slot(1);
    ASSERT_GT(first.windowWidth * first.windowHeight, second.windowWidth * second.windowHeight);
    const uint32_t ratio = std::min<uint32_t>(4, uint32_t(first.windowWidth * first.windowHeight /
                                                          (second.windowWidth * second.windowHeight)));
    ASSERT_GE(ratio, 2u);
    // The small windows share alike; the large one gets ratio shares.
    EXPECT_EQ(second.pixelRate, 80000000u / (ratio + 4));
    EXPECT_EQ(first.pixelRate, ratio * 80000000u / (ratio + 4));
    for (uint32_t j = 2; j < 5; ++j)
        EXPECT_EQ(Slot(j).pixelRate, second.pixelRate) << j;
    ZetMutexGuard guard(&r_.resources.lock);
    EXPECT_TRUE(r_.resources.weightedFirst);
}

TEST_F(AppRendererLimits, DecodeLimitsGiveTheViewableAndParticipantLimits) {
    Build(0);
    struct Case {
        const char *name;
        bool fromUnset;
        uint32_t bps;
        int64_t decode;
        uint32_t viewable;
        uint32_t participants;
    } cases[] = {
        // Conservative ceil(27,648,000 / 1,048,000) = 27, actual 27,648,000 / 1,310,000 + 1 = 22.
        {"one 720p@30", false, 2764800, 27648000, 22, 16},
        {"2,000,000 from unset", true, 200000, 2000000, 2, 2},
        {"the floor", false, 1000, 1048000, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fromUnset)
            ZetAppRendererResetReceiveState(&r_);
        rec_.Clear();
        ZetAppRendererResetReceiveBandwidth(&r_, c.bps);
        {
            ZetMutexGuard guard(&r_.resources.lock);
            EXPECT_EQ(r_.resources.decodeLimit, c.decode);
            EXPECT_EQ(r_.resources.viewableLimit, int64_t(c.viewable));
        }
        EXPECT_EQ(r_.participantLimit, c.participants);
        std::lock_guard<std::mutex> g(rec_.lock);
        ASSERT_FALSE(rec_.limits.empty());
        EXPECT_EQ(rec_.limits[0].first, 1u);
        EXPECT_EQ(rec_.limits[0].second.limit, c.viewable);
        EXPECT_EQ(rec_.limits[0].second.reason, 0u); // the user's limit binds
        // The router hears the participant limit whenever the viewable one changed.
        EXPECT_EQ(rec_.counts, std::vector<uint32_t>{c.participants});
    }
}

TEST_F(AppRendererLimits, ChangesAreSentAboveNinePercentOrFiftyKilobitsOfAverage) {
    struct Threshold {
        uint64_t from, to;
        bool above;
    } thresholds[] = {{1000, 1100, false}, {1000, 1106, true}, {1100, 1000, false}, {0, 0, false}, {0, 1, true}};
    for (const Threshold &t : thresholds)
        EXPECT_EQ(ZetAppRendererAboveThreshold(t.from, t.to) != ZET_FALSE, t.above) << t.from << " -> " << t.to;

    Build(0);
    JoinSelected(3);
    rec_.cpuPercent = 85; // no frame-rate tweaks
    rec_.available = 10000000;
    CheckAfter(); // the first measurement becomes the average: all slots sent
    {
        ZetMutexGuard guard(&r_.resources.lock);
        ASSERT_EQ(r_.resources.avgReceiveBandwidth, 10000000u);
    }
    EXPECT_EQ(Slot(2).bandwidth, 3333333u);
    struct Step {
        uint32_t measured; // moves the average by a quarter of the difference
        bool sent;
        uint32_t slotBandwidth;
    } steps[] = {
        {10000000 + 4 * 49999, false, 3333333},          // average 10,049,999: kept back
        {10050003, true, 3350000},               // average 10,050,000: 50,000 from the last send
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.measured);
        rec_.Clear();
        rec_.available = s.measured;
        CheckAfter();
        const std::vector<Sent> sends = rec_.Sends();
        EXPECT_EQ(sends.size(), s.sent ? 1u : 0u);
        EXPECT_EQ(Slot(2).bandwidth, s.slotBandwidth);
        if (s.sent && !sends.empty()) {
            EXPECT_TRUE(sends[0].all);
            EXPECT_EQ(sends[0].slots.size(), 3u);
        }
    }
}

TEST_F(AppRendererLimits, CpuLoadStepsOneSlotsFrameRateAndSendsThatSlotAlone) {
    Build(0);
    JoinSelected(3);
    ZetAppRendererSetHighEndSystem(&r_, ZET_TRUE);
    ZetAppRendererResetReceiveBandwidth(&r_, 900000);
    const std::vector<Size> start{{555, 180, 30}, {555, 180, 30}, {555, 180, 30}};
    ASSERT_EQ(Slots(), start);
    struct Step {
        uint32_t percent;
        std::vector<Size> after;
        std::vector<uint32_t> sentIds; // single-slot sends
    } steps[] = {
        {85, start, {}},
        {90, {{555, 180, 30}, {555, 180, 30}, {555, 180, 15}}, {2}},
        {50, {{555, 180, 30}, {555, 180, 30}, {555, 180, 15}}, {}}, // one low check is not enough
        {50, start, {2}},
        {50, start, {}},
        {50, {{555, 180, 60}, {555, 180, 30}, {555, 180, 30}}, {0}},
    };
    uint32_t i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(i++);
        rec_.Clear();
        rec_.cpuPercent = s.percent;
        CheckAfter();
        EXPECT_EQ(Slots(), s.after);
        const std::vector<Sent> sends = rec_.Sends();
        std::vector<uint32_t> ids;
        for (const Sent &sent : sends) {
            EXPECT_FALSE(sent.all);
            ASSERT_EQ(sent.slots.size(), 1u);
            ids.push_back(sent.ids[0]);
            EXPECT_EQ(sent.slots[0].framesPerSec, s.after[sent.ids[0]].fps);
        }
        EXPECT_EQ(ids, s.sentIds);
    }
}

TEST_F(AppRendererLimits, TemporalPreferenceMarksEverySlotAndForcesTheNextSend) {
    Build(0);
    JoinSelected(2);
    rec_.cpuPercent = 85;
    CheckAfter();
    rec_.Clear();
    CheckAfter();
    ASSERT_TRUE(rec_.Sends().empty()); // nothing changed
    for (ZetBool temporal : {ZET_TRUE, ZET_FALSE}) {
        SCOPED_TRACE(temporal);
        rec_.Clear();
        ZetAppRendererSetTemporalSpatialPreference(&r_, temporal);
        CheckAfter();
        const std::vector<Sent> sends = rec_.Sends();
        ASSERT_EQ(sends.size(), 1u);
        ASSERT_EQ(sends[0].slots.size(), 2u);
        for (const ZetShowParams &s : sends[0].slots) {
            EXPECT_EQ((s.presence & ZET_SHOW_PARAMS_TEMPORAL_SPATIAL_TRADEOFF) != 0, temporal != ZET_FALSE);
            EXPECT_EQ(s.temporalSpatialTradeoff, 0u);
        }
    }
    // The same preference again changes nothing.
    rec_.Clear();
    ZetAppRendererSetTemporalSpatialPreference(&r_, ZET_FALSE);
    CheckAfter();
    EXPECT_TRUE(rec_.Sends().empty());
}

TEST_F(AppRendererLimits, AnInvalidSlotBlocksTheWholeSend) {
    Build(0);
    JoinSelected(2);
    ZetLogCapture log;
    // Audio takes all of the capped bandwidth and no minimum keeps the slots above 0.
    ZetAppRendererSetMinimumRemoteSourceBw(&r_, 0);
    rec_.audio = 200000000;
    rec_.Clear();
    CheckAfter();
    EXPECT_EQ(Slot(0).bandwidth, 0u);
    EXPECT_TRUE(rec_.Sends().empty());
    EXPECT_GE(log.count(ZET_LOG_LEVEL_WARNING, "Invalid show param found. Show will not be sent to router."), 1u);
    // Forced or not, the previous values stay with the router.
    ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_REQUEST);
    EXPECT_TRUE(rec_.Sends().empty());
}

TEST_F(AppRendererLimits, TheBandwidthProbeRaisesTheAverageAndAsksWithTheCountFromBefore) {
    Build(0);
    JoinSelected(1);
    rec_.cpuPercent = 85;
    rec_.available = 1000000;
    CheckAfter(); // bandwidth binds: 10,000,000 pixels/s, 8 viewable
    {
        ZetMutexGuard guard(&r_.resources.lock);
        ASSERT_EQ(r_.resources.decodeLimit, 10000000);
        ASSERT_EQ(r_.resources.viewableLimit, 8);
    }
    ZetLogCapture log;
    rec_.Clear();
    rec_.remotes = 2; // not yet the windows in use plus 2
    ZetAppRendererProbeBandwidth(&r_, nullptr);
    EXPECT_TRUE(rec_.Counts().empty());
    rec_.remotes = 3;
    ZetAppRendererProbeBandwidth(&r_, nullptr);
    // max(2, 10,000,000 / 1,310,000 + 1) x 131,000 + 32,750
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Bumping bandwidth average to 1080750 BPS for probing"), 1u);
    EXPECT_EQ(rec_.Counts(), std::vector<uint32_t>{8});
    ZetMutexGuard guard(&r_.resources.lock);
    EXPECT_EQ(r_.resources.avgReceiveBandwidth, 1080750u);
}

// A frame arrives on a decoder's thread, under that decoder's locks. The check
// it finds due asks the router for a count, and the call reports the answer
// on the asking thread, removals of sources (and so of that decoder) among it:
// the check, and every request it makes, runs on the call's timer thread.
TEST_F(AppRendererLimits, AReceivedFrameLeavesTheDueCheckToTheCallsTimerThread) {
    Build(0);
    JoinSelected(3);
    rec_.cpuPercent = 85;
    rec_.available = 900000;
    rec_.Clear();
    rec_.measures = 0;
    Frame frame(allocator_);
    clock_.set(clock_.now() + 6 * kSecond);
    for (int i = 0; i < 3; ++i)
        ZetAppRendererHandOffFrame(&r_, &parties_[0]->video, &frame.frame.head);
    {
        std::lock_guard<std::mutex> g(rec_.lock);
        EXPECT_TRUE(rec_.askers.empty()) << "the frame's thread asked the router";
    }
    clock_.set(clock_.now() + 1); // the timer's expiry
    const std::vector<std::thread::id> askers = rec_.WaitForSends(1);
    ASSERT_FALSE(askers.empty());
    for (const std::thread::id &t : askers)
        EXPECT_NE(t, std::this_thread::get_id());
    // Three frames found the same check due: it ran once, the new average's
    // count and slots reached the router.
    EXPECT_EQ(rec_.measures.load(), 1u);
    EXPECT_EQ(rec_.Counts(), std::vector<uint32_t>{7});
    {
        ZetMutexGuard guard(&r_.resources.lock);
        EXPECT_EQ(r_.resources.avgReceiveBandwidth, 900000u);
    }
}

TEST_F(AppRendererLimits, MediaThreadsCheckWhileTheApplicationChangesLimits) {
    Build(0);
    JoinSelected(3);
    std::vector<std::thread> media;
    for (int t = 0; t < 4; ++t)
        media.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                rec_.available = 2000000 + 10000 * uint32_t(i + t);
                rec_.cpuPercent = i % 3 == 0 ? 95 : 40;
                clock_.set(clock_.now() + kSecond + 1); // racing stores only delay a check
                ZetAppRendererCheckResources(&r_);
            }
        });
    for (uint32_t i = 0; i < 60; ++i) {
        ZetAppRendererSetMaxParticipants(&r_, 4 + i % 8);
        ZetAppRendererResetReceiveBandwidth(&r_, 1000000 + 100000 * (i % 5));
        ZetAppRendererSetHighEndSystem(&r_, i % 2 == 0 ? ZET_TRUE : ZET_FALSE);
        ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_REQUEST);
    }
    for (std::thread &t : media)
        t.join();
    // Whatever the interleaving, the slots in use stay valid allocations.
    for (const Size &s : Slots()) {
        EXPECT_GT(s.width, 0u);
        EXPECT_LE(s.fps, 60u);
    }
}

} // namespace renderer_limits
