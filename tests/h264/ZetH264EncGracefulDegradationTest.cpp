// Graceful degradation: drop patterns, charging, the level walks and the
// resize signals, driven by scripted QPs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264/ZetH264EncGracefulDegradation.h"
#include "h264/ZetH264EncModule.h"
#include "support/ZetLogCapture.h"

namespace {

// The log capture with the encoder's categories registered.
struct EncoderLog {
    ZetLogCapture capture;
    EncoderLog() { ZetH264EncoderInitialize(); }
    ~EncoderLog() { ZetH264EncoderUninitialize(); }
};

// Drop decisions for the next 12 input pictures from a fresh history.
std::string Pattern(uint32_t level, uint32_t previous) {
    ZetGdState gd;
    ZetGdConstruct(&gd, 1);
    gd.temporalLevel = level;
    gd.previousTemporalLevel = previous;
    std::string out;
    for (int i = 0; i < 12; ++i)
        out += ZetGdShouldDropPicture(&gd) ? 'd' : 'c';
    return out;
}

TEST(ZetH264EncGracefulDegradation, DropPatterns) {
    const struct {
        uint32_t level, previous;
        const char *pattern;
    } cases[] = {
        {0, 0, "cccccccccccc"}, {0, 1, "dcdcdcdcdcdc"}, {0, 2, "ddcddcddcddc"}, {0, 3, "cccccccccccc"},
        {1, 0, "dcdcdcdcdcdc"}, {1, 1, "dcdcdcdcdcdc"}, {1, 2, "ddcddcddcddc"}, {2, 0, "ddcddcddcddc"},
        {2, 3, "dddcdddcdddc"}, {3, 0, "dddcdddcdddc"}, {3, 2, "dddcdddcdddc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Pattern(c.level, c.previous), c.pattern) << c.level << "/" << c.previous;
}

TEST(ZetH264EncGracefulDegradation, HistoryCountsAndDivisors) {
    ZetGdState gd;
    ZetGdConstruct(&gd, 1);
    gd.temporalLevel = 1;
    for (int i = 0; i < 200; ++i)
        ZetGdShouldDropPicture(&gd);
    EXPECT_EQ(ZetGdCountCoded(&gd, 30), 15u);
    EXPECT_EQ(ZetGdCountCoded(&gd, 96), 48u);
    const struct {
        uint32_t rate, level, divided;
    } cases[] = {{30, 0, 30}, {30, 1, 15}, {15, 1, 8}, {30, 2, 10}, {15, 2, 5}, {30, 3, 8}, {1, 3, 1}, {0, 0, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(ZetGdDividedFrameRate(c.rate, c.level), c.divided) << c.rate << " " << c.level;
    gd.previousTemporalLevel = 3;
    EXPECT_EQ(ZetGdFrameRate(&gd, 30), 15u); // the lower of current (1) and previous (3)
}

TEST(ZetH264EncGracefulDegradation, DroppedPictureCharging) {
    // history before the drop: p-1, p-2 coded or dropped.
    const struct {
        uint32_t level, previous;
        bool dropped1, dropped2;
        bool charged;
    } cases[] = {
        {1, 0, false, false, true},  {2, 0, false, false, true},  {2, 1, true, false, true},
        {2, 1, false, false, false}, {3, 0, false, false, true},  {3, 1, true, false, true},
        {3, 2, true, true, true},    {3, 2, true, false, false},  {0, 0, false, false, false},
        {1, 1, false, false, false}, {1, 2, true, true, false},
    };
    for (const auto &c : cases) {
        ZetGdState gd;
        ZetGdConstruct(&gd, 2);
        gd.history[1] = c.dropped2 ? 0 : 1;
        gd.history[2] = c.dropped1 ? 0 : 1;
        gd.history[3] = 0; // the drop itself
        gd.writePosition = 3;
        gd.temporalLevel = c.level;
        gd.previousTemporalLevel = c.previous;
        ZetRCState a, b;
        ZetRCStateConstruct(&a, 0, 2);
        ZetRCStateConstruct(&b, 1, 2);
        a.method = b.method = ZET_RC_NORMAL;
        ZetRCSetBitrate(&a, 300);
        ZetRCSetBitrate(&b, 600);
        ZetRCSetBudgets(&a);
        ZetRCSetBudgets(&b);
        b.fullness = -29000; // near its floor of -30300
        ZetRCState *states[] = {&a, &b};
        ZetGdChargeDroppedPicture(&gd, states, 2, 30);
        EXPECT_EQ(a.fullness, c.charged ? -10000 : 0) << c.level << "/" << c.previous;
        EXPECT_EQ(b.fullness, c.charged ? -30300 : -29000) << c.level << "/" << c.previous;
    }
    // Shared-budget layers count the picture instead.
    ZetGdState gd;
    ZetGdConstruct(&gd, 1);
    gd.temporalLevel = 1;
    ZetRCState shared;
    ZetRCStateConstruct(&shared, 0, 1);
    shared.method = ZET_RC_SHARED;
    ZetRCState *one[] = {&shared};
    ZetGdChargeDroppedPicture(&gd, one, 1, 30);
    EXPECT_EQ(shared.accumulatedCount, 1u);
    EXPECT_EQ(shared.fullness, 0);
}

TEST(ZetH264EncGracefulDegradation, SkippedEnhancementCharging) {
    ZetRCState a, b;
    ZetRCStateConstruct(&a, 0, 2);
    ZetRCStateConstruct(&b, 1, 2);
    b.budget[3] = 9000;
    b.bound = 10000;
    b.negativeBound = -10000;
    a.fullness = 0;
    b.fullness = -8000;
    ZetRCState *states[] = {&a, &b};
    ZetGdChargeSkippedPicture(states, 2, 1, 3);
    EXPECT_EQ(a.fullness, -4500);
    EXPECT_EQ(b.fullness, -10100);
}

ZetRCState Base(uint32_t unclampedQp) {
    ZetRCState rc;
    ZetRCStateConstruct(&rc, 0, 1);
    rc.method = ZET_RC_NORMAL;
    rc.unclampedQp = unclampedQp;
    return rc;
}

TEST(ZetH264EncGracefulDegradation, CounterThresholds) {
    // Defaults at level 0: medium 37, high 44, low 30; counter starts at 3.
    const struct {
        uint32_t qp;
        int pictures;
        int32_t counter;
        uint32_t temporal;
    } cases[] = {
        {45, 1, 1, 0}, {45, 2, 3, 1}, // -2 each: degrade at 0, back to 3
        {40, 2, 1, 0}, {40, 3, 3, 1}, {33, 10, 3, 0}, {29, 2, 5, 0}, {29, 3, 3, 0}, // improve at the top: nothing
    };
    for (const auto &c : cases) {
        ZetGdState gd;
        ZetGdConstruct(&gd, 1);
        gd.lowestLevel[0] = 0;
        const ZetRCState rc = Base(c.qp);
        for (int i = 0; i < c.pictures; ++i)
            ZetGdCalculateNextLevel_(&gd, &rc, 0);
        EXPECT_EQ(gd.counter, c.counter) << c.qp << " x" << c.pictures;
        EXPECT_EQ(gd.temporalLevel, c.temporal) << c.qp << " x" << c.pictures;
    }
    // Pictures above level 0 move the counter but never decide.
    ZetGdState gd;
    ZetGdConstruct(&gd, 1);
    const ZetRCState rc = Base(50);
    for (int i = 0; i < 5; ++i)
        ZetGdCalculateNextLevel_(&gd, &rc, 2);
    EXPECT_EQ(gd.counter, 3 - 10);
    EXPECT_EQ(gd.temporalLevel, 0u);
}

TEST(ZetH264EncGracefulDegradation, DegradeAndImproveWalks) {
    ZetGdState gd;
    ZetGdConstruct(&gd, 3);
    gd.lowestLevel[1] = 2;
    gd.lowestLevel[2] = 2;
    // Degrade: top layer 0 -> 1 -> 2, then temporal 0..3, each temporal step
    // returning the layers above the base to their best level.
    const struct {
        uint32_t l1, l2, temporal;
    } degrade[] = {{0, 1, 0}, {0, 2, 0}, {0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 0, 2}};
    for (const auto &d : degrade) {
        ZetGdDegrade(&gd);
        EXPECT_EQ(gd.level[1], d.l1);
        EXPECT_EQ(gd.level[2], d.l2);
        EXPECT_EQ(gd.temporalLevel, d.temporal);
    }
    EXPECT_EQ(gd.output[2][3], 1);
    // Improve: layers at their best, so temporal 2 -> 1 and every layer above
    // the base goes to its lowest level; then layer 1 walks 2 -> 1 -> 0 first.
    const struct {
        uint32_t l1, l2, temporal;
    } improve[] = {{2, 2, 1}, {1, 2, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}, {2, 2, 0}, {1, 2, 0}};
    for (const auto &i : improve) {
        ZetGdImprove(&gd);
        EXPECT_EQ(gd.level[1], i.l1);
        EXPECT_EQ(gd.level[2], i.l2);
        EXPECT_EQ(gd.temporalLevel, i.temporal);
    }
    EXPECT_EQ(gd.output[1][2], 1); // level 1 trims temporal level 3 only
    EXPECT_EQ(gd.output[1][3], 0);
    EXPECT_EQ(gd.output[2][2], 0); // level 2 trims levels 2 and 3
    EXPECT_EQ(gd.output[2][3], 0);
    EXPECT_EQ(gd.output[2][1], 1);
}

TEST(ZetH264EncGracefulDegradation, LevelLogsAndMaximumDrop) {
    EncoderLog log;
    ZetGdState gd;
    ZetGdConstruct(&gd, 2);
    gd.lowestLevel[1] = 1;
    gd.lowestTemporalLevel = 1;
    const ZetRCState rc = Base(50);
    // Each degrade needs the counter at 0: two pictures of QP 50 from 3.
    // A temporal step returns layer 1 to its best level, so it degrades again.
    for (int i = 0; i < 8; ++i)
        ZetGdCalculateNextLevel_(&gd, &rc, 0);
    std::vector<std::string> lines;
    for (const auto &e : log.capture.entries())
        if (e.message.rfind("GD", 0) == 0 || e.message.rfind("****", 0) == 0)
            lines.push_back(e.message);
    const std::vector<std::string> expected = {
        "GD - decreasing level = 1/0(Spatial/Temporal)",
        "GD - decreasing level = 0/1(Spatial/Temporal)",
        "*********Dropping the max. number of frames**********",
        "GD - decreasing level = 1/1(Spatial/Temporal)",
        "*********Dropping the max. number of frames**********",
        "*********Dropping the max. number of frames**********", // nothing left to degrade
    };
    EXPECT_EQ(lines, expected);
    // A good QP brings the encoder back: improve after the counter passes 5.
    const ZetRCState good = Base(20);
    for (int i = 0; i < 3; ++i)
        ZetGdCalculateNextLevel_(&gd, &good, 0);
    EXPECT_EQ(gd.temporalLevel, 1u); // the layer returns to its best level first
    EXPECT_EQ(gd.level[1], 0u);
    for (int i = 0; i < 3; ++i)
        ZetGdCalculateNextLevel_(&gd, &good, 0);
    EXPECT_EQ(gd.temporalLevel, 0u); // then the frame rate, the layer going to its lowest
    EXPECT_EQ(gd.level[1], 1u);
}

TEST(ZetH264EncGracefulDegradation, SharedMethodUsesBuffer) {
    const struct {
        int64_t fullness;
        uint32_t temporal;
    } cases[] = {{100000, 1}, {60000, 0}, {-10000, 0}};
    for (const auto &c : cases) {
        ZetGdState gd;
        ZetGdConstruct(&gd, 1);
        gd.lowestLevel[0] = 0;
        gd.temporalLevel = 0;
        ZetRCState rc = Base(30);
        rc.method = ZET_RC_SHARED;
        rc.bitrate = 300000;
        rc.frameRate = 30;
        rc.bound = 37500; // A = 10000, D = 75000
        rc.fullness = c.fullness;
        ZetGdCalculateNextLevel_(&gd, &rc, 0);
        EXPECT_EQ(gd.temporalLevel, c.temporal) << c.fullness;
    }
    // Improve from level 1 when F < D - A.
    ZetGdState gd;
    ZetGdConstruct(&gd, 1);
    gd.lowestLevel[0] = 0;
    gd.temporalLevel = 1;
    ZetRCState rc = Base(30);
    rc.method = ZET_RC_SHARED;
    rc.bitrate = 300000;
    rc.frameRate = 30;
    rc.bound = 37500;
    rc.fullness = 0;
    ZetGdCalculateNextLevel_(&gd, &rc, 0);
    EXPECT_EQ(gd.temporalLevel, 0u);
}

struct Signals {
    std::vector<ZetGdSignal> seen;
    static void Take(const ZetGdSignal *s, void *user) { static_cast<Signals *>(user)->seen.push_back(*s); }
};

TEST(ZetH264EncGracefulDegradation, ResizeSignals) {
    EncoderLog log;
    ZetGdState gd;
    ZetGdConstruct(&gd, 1);
    Signals signals;
    gd.callback = &Signals::Take;
    gd.user = &signals;
    // 30 fps: window (30 x 211 + 38) / 39 = 163 pictures.
    ZetGdResolutionChangeUpdate_(&gd, ZET_FALSE, 0, 30, 20, 40, 30, 640, 360); // sample 50000: keep, once
    ZetGdResolutionChangeUpdate_(&gd, ZET_FALSE, 0, 30, 20, 40, 30, 640, 360);
    ZetGdResolutionChangeUpdate_(&gd, ZET_FALSE, 2, 40, 20, 40, 30, 640, 360); // level 2 ignored
    ZetGdResolutionChangeUpdate_(&gd, ZET_FALSE, 0, 40, 20, 20, 30, 640, 360); // empty range ignored
    EXPECT_EQ(gd.resizeAverage, 50000u);
    ASSERT_EQ(signals.seen.size(), 1u);
    EXPECT_EQ(signals.seen[0].signal, (uint32_t)ZET_GD_KEEP);
    // Dropped pictures push the average up to the downsample threshold.
    int pictures = 0;
    while (gd.resizeAverage <= 77272 && pictures < 1000) {
        ZetGdResolutionChangeUpdate_(&gd, ZET_TRUE, 0, 0, 0, 0, 30, 640, 360);
        ++pictures;
    }
    ZetGdResolutionChangeUpdate_(&gd, ZET_TRUE, 0, 0, 0, 0, 30, 640, 360);
    ASSERT_EQ(signals.seen.size(), 2u);
    EXPECT_EQ(signals.seen[1].signal, (uint32_t)ZET_GD_DOWNSAMPLE);
    EXPECT_EQ(signals.seen[1].width, 640u);
    EXPECT_EQ(signals.seen[1].height, 360u);
    // Low QPs bring it below 22727: upsample, then back between: keep again.
    while (gd.resizeAverage >= 22727)
        ZetGdResolutionChangeUpdate_(&gd, ZET_FALSE, 0, 20, 20, 40, 30, 320, 180);
    ASSERT_EQ(signals.seen.size(), 4u);
    EXPECT_EQ(signals.seen[2].signal, (uint32_t)ZET_GD_KEEP);
    EXPECT_EQ(signals.seen[3].signal, (uint32_t)ZET_GD_UPSAMPLE);
    bool logged = false;
    for (const auto &e : log.capture.entries())
        logged = logged || e.message == "GD - Signalling for upsample of the input image";
    EXPECT_TRUE(logged);
}

TEST(ZetH264EncGracefulDegradation, NoCallbackSendsNothing) {
    EncoderLog log;
    ZetGdState gd;
    ZetGdConstruct(&gd, 1);
    ZetGdResolutionChangeUpdate_(&gd, ZET_FALSE, 0, 30, 20, 40, 30, 640, 360);
    EXPECT_EQ(gd.firstSignalPending, ZET_TRUE);
    for (const auto &e : log.capture.entries())
        EXPECT_EQ(e.message.find("Signalling"), std::string::npos);
    // A callback set later still gets the first keep signal.
    Signals signals;
    gd.callback = &Signals::Take;
    gd.user = &signals;
    ZetGdResolutionChangeUpdate_(&gd, ZET_FALSE, 0, 30, 20, 40, 30, 640, 360);
    ASSERT_EQ(signals.seen.size(), 1u);
    EXPECT_EQ(signals.seen[0].signal, (uint32_t)ZET_GD_KEEP);
}

} // namespace
