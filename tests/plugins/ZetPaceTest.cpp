// PACE: the table built from the maximum input, thresholds worked by hand at
// each level, the 20-second hysteresis on the test clock, every cell of the
// allowed-layers table, the choice of a point, the server response with its
// minimum bit rate, delivery to the callback and graceful degradation.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plugins/ZetPace.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestClock.h"

namespace {

// ZetTime counts nanoseconds, so a millisecond is 1000000 units. The single tick added in the
// five-second response test is therefore one nanosecond.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kS = 1000 * kMs;
// All bits set, that is -1 read as unsigned. The tests pass it as a server value that counts as
// not given, in the same way as 0.
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;
constexpr uint32_t kHigh = 400000; // above thresholds 5 to 8 of 640 x 480 at 30 fps
constexpr uint32_t kLow = 100000;  // below them

// What the callback saw. The info is held by value, because PACE clears the change flags in its
// own copy once they are delivered.
struct Received {
    int calls = 0;
    void *user = nullptr;
    ZetPaceInfo info{};
};

// Has the signature of the info callback. It stores the user pointer as well, so a test can check
// that PACE hands back exactly what was registered.
void Record(void *user, ZetPaceInfo *info) {
    auto *r = static_cast<Received *>(user);
    ++r->calls;
    r->user = user;
    r->info = *info;
}

// Fixture with one PACE on a clock that moves only when a test moves it. The tests read and
// overwrite PACE's fields directly, which lets them plant decisions and counters that would
// otherwise take whole 20-second windows to reach.
class Pace : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test clock has to take over before PACE is constructed, so that no time PACE reads
        // comes from the real clock.
        clock_.driveMonotonicTime();
        ASSERT_NE(ZetPaceConstruct(&pace_), nullptr);
    }
    void TearDown() override { ZetPaceDestruct(&pace_); }

    // Moves the clock to `ms` after the start of the test.
    void At(ZetTime ms) { clock_.set(ZetTestClock::kStart + ms * kMs); }
    void Target(uint32_t bps) { ZetPaceEncoderParamsUpdateTargetBitrate(&pace_, bps); }
    ZetPaceOperatingPoint &Op(uint32_t i) { return pace_.points[i]; }
    ZetPaceFrameRatePoint &Rate(uint32_t i, uint32_t r) { return pace_.points[i].rates[r]; }
    // Server limits with fixed resolution, frame-rate and maximum pixel-rate values. A
    // minPixelRate or bwMin of 0 marks that limit as not valid, which many tests use to leave it
    // out of the decision.
    void Limits(uint32_t minPixelRate, uint32_t bwMin, uint32_t bwMax = 2000000) {
        ZetPaceSetServerParams(&pace_, {320, 240}, {1280, 720}, 5, 30, minPixelRate, 50000000, bwMin, bwMax);
    }
    // Enabled, table of 640 x 480 at 30 fps, encoder at point 0 with three layers.
    void Running(ZetH264OperatingMode mode = {2, 2, 2}, uint32_t layers = 3) {
        // The order matters: while PACE is disabled, setting the encoder parameters returns false
        // and leaves the current point alone, and the size can only be matched to a point once the
        // table exists. Server limits are not set here, so a response still waits for Limits.
        ZetPaceEnable(&pace_);
        ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
        ASSERT_TRUE(ZetPaceSetEncoderParams(&pace_, 640, 480, 30, layers, &mode, ZET_FALSE));
    }
    // Overwrites the decisions of one frame-rate point, in index order 0 to 8, where 1 means over
    // the threshold and 0 under it. The size check guards the copy into the fixed array.
    void SetDecisions(uint32_t i, uint32_t r, std::vector<uint8_t> d) {
        ASSERT_EQ(d.size(), (size_t)ZET_PACE_THRESHOLDS);
        std::copy(d.begin(), d.end(), Rate(i, r).decision);
    }
    // Both ends are included, hence the + 1: first 5 and last 8 give four values.
    std::vector<uint8_t> Decisions(uint32_t i, uint32_t r, uint32_t first, uint32_t last) {
        return std::vector<uint8_t>(Rate(i, r).decision + first, Rate(i, r).decision + last + 1);
    }
    // Counts exact, whole messages of PACE's own log category, so a changed number or word in a
    // message makes the count drop to 0.
    size_t Count(const std::string &message) const {
        size_t n = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            n += e.category == "ZetH264SvcPace" && e.message == message ? 1 : 0;
        return n;
    }
    // Matches a part of the text and does not look at the category. It is mostly used to show that
    // a kind of message is absent, or to count a family of messages whose numbers differ.
    size_t CountContaining(const std::string &part) const {
        size_t n = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            n += e.message.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    ZetTestClock clock_;
    ZetLogCapture log_;
    ZetPace pace_;
};

// ---- The table ----

struct TableCase {
    // The maximum input. The smaller points are worked from this raw size and not from the rounded
    // first point: 643 x 3 / 4 gives 482, whereas the rounded 642 would give 481 and then 480.
    uint32_t width, height, fps;
    // Width and height of the full, three-quarter and half size, each rounded down to even.
    uint32_t sizes[3][2];
    // The full rate and half of it rounded up: 25 gives 13 and 15 gives 8.
    uint32_t rates[2];
    // Cap on spatial layers by picture area: 640 x 480 = 307200 allows three, 480 x 360 = 172800
    // two and 240 x 180 = 43200 one.
    uint32_t maxLayers[3];
};

class PaceTable : public Pace, public ::testing::WithParamInterface<TableCase> {};

TEST_P(PaceTable, PointsFromTheMaximumInput) {
    const TableCase &c = GetParam();
    ZetPaceSetMaxInputParams(&pace_, c.width, c.height, c.fps);
    ASSERT_EQ(pace_.operatingPointCount, 3u);
    ASSERT_EQ(pace_.frameRatePointCount, 2u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Op(i).width, c.sizes[i][0]) << i;
        EXPECT_EQ(Op(i).height, c.sizes[i][1]) << i;
        for (uint32_t r = 0; r < 2; ++r) {
            EXPECT_EQ(Rate(i, r).frameRate, c.rates[r]) << i << "/" << r;
            EXPECT_EQ(Rate(i, r).resolutionMaxLayers, c.maxLayers[i]) << i << "/" << r;
            // No search has run on the fresh table, and 0 says so. The pixel class depends on this
            // previous result, so a stale value would influence the next search.
            EXPECT_EQ(Rate(i, r).allowedLayers, 0u);
        }
    }
    EXPECT_EQ(pace_.currentOperatingPoint, 0u);
    EXPECT_EQ(pace_.info.currentWidth, c.sizes[0][0]);
    EXPECT_EQ(pace_.info.currentHeight, c.sizes[0][1]);
    // The first table is not a change of resolution. Only a later call with another size raises
    // the flag, as NewMaximumInputFlagsAResolutionChange shows.
    EXPECT_EQ(pace_.info.resolutionChanged, 0);
    EXPECT_EQ(Count("Max input parameters are being set: widthxheightxfps = " + std::to_string(c.width) + "/" +
                    std::to_string(c.height) + "/" + std::to_string(c.fps)),
              1u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PaceTable,
    ::testing::Values(TableCase{640, 480, 30, {{640, 480}, {480, 360}, {320, 240}}, {30, 15}, {3, 2, 2}},
                      // 640 x 360 = 230400 is just above 230399.
                      TableCase{1280, 720, 30, {{1280, 720}, {960, 540}, {640, 360}}, {30, 15}, {3, 3, 3}},
                      // Odd sizes and odd thirds round down to even; (25 + 1) / 2.
                      TableCase{643, 483, 25, {{642, 482}, {482, 362}, {320, 240}}, {25, 13}, {3, 2, 2}},
                      TableCase{642, 482, 15, {{642, 482}, {480, 360}, {320, 240}}, {15, 8}, {3, 2, 2}},
                      // 240 x 180 = 43200 is at most 57599: one layer.
                      TableCase{480, 360, 30, {{480, 360}, {360, 270}, {240, 180}}, {30, 15}, {2, 2, 1}}));

TEST_F(Pace, SingleSpatialLayerModeHasOnePoint) {
    ZetPaceSetSingleSpatialLayer(&pace_, ZET_TRUE);
    ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
    EXPECT_EQ(pace_.operatingPointCount, 1u);
    EXPECT_EQ(Op(0).width, 640u);
    // Leaving the mode fills the two smaller points that the table did not hold.
    ZetPaceSetSingleSpatialLayer(&pace_, ZET_FALSE);
    ASSERT_EQ(pace_.operatingPointCount, 3u);
    EXPECT_EQ(Op(1).width, 480u);
    EXPECT_EQ(Op(2).height, 240u);
    // The last threshold of the last point proves that the added points are complete, thresholds
    // included: 320 x 240 at 15 fps has a minimum of 60000, and 60000 x 1.08 = 64800.
    EXPECT_EQ(Rate(2, 1).threshold[ZET_PACE_TARGET_MIN_TO_ALLOW_3SL], 64800u);
}

TEST_F(Pace, FrameRatePointsAreOneOrTwo) {
    // Set before the table is built, so the table that follows holds one rate per point and the
    // later increase has to build the second one.
    ZetPaceSetMaxNumberOfFrameRatePoints(&pace_, 1);
    EXPECT_EQ(pace_.frameRatePointCount, 1u);
    EXPECT_EQ(Count("maxNumberOfFrameRatePoints being updated from 2 to 1 fps"), 1u);
    ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
    // 3 is cut to the maximum of 2, and the log shows the value after the cut.
    ZetPaceSetMaxNumberOfFrameRatePoints(&pace_, 3);
    EXPECT_EQ(pace_.frameRatePointCount, 2u);
    EXPECT_EQ(Count("maxNumberOfFrameRatePoints being updated from 1 to 2 fps"), 1u);
    // The added point is built, not left at 0 fps.
    EXPECT_EQ(Rate(0, 1).frameRate, 15u);
    // 7 is also cut to 2, which is already in force, so neither this call nor the next one counts
    // as an update. The total of two messages below confirms it.
    ZetPaceSetMaxNumberOfFrameRatePoints(&pace_, 7);
    ZetPaceSetMaxNumberOfFrameRatePoints(&pace_, 2);
    EXPECT_EQ(pace_.frameRatePointCount, 2u);
    EXPECT_EQ(CountContaining("maxNumberOfFrameRatePoints being updated"), 2u);
    // No frame-rate point at all would leave nothing to recommend.
    ZetPaceSetMaxNumberOfFrameRatePoints(&pace_, 0);
    EXPECT_EQ(pace_.frameRatePointCount, 2u);
}

TEST_F(Pace, NewMaximumInputFlagsAResolutionChange) {
    ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
    ZetPaceSetMaxInputParams(&pace_, 1280, 720, 30);
    EXPECT_EQ(pace_.info.resolutionChanged, 1);
    // The recommended size follows the new maximum at once, without waiting for a server response.
    EXPECT_EQ(pace_.info.width, 1280u);
    EXPECT_EQ(pace_.info.height, 720u);
}

// ---- Thresholds, worked by hand ----
// MinBitrate (kbps, one layer): 640x480@30 278, 320x240@30 87, 320x240@15 60, 160x120@15 50.

struct ThresholdCase {
    // level is the pixel-rate threshold level; op and rate index the table of a 640 x 480 input at
    // 30 fps, so op 2 with rate 1 is 320 x 240 at 15 fps.
    uint32_t level, op, rate;
    // Thresholds 0 and 1 are shares of the pixel rate. 640 x 480 x 30 = 9216000: half is 4608000
    // at each level, while threshold 1 is a sixteenth (576000), an eighth (1152000) or a quarter
    // (2304000) at levels 0, 1 and 2. Thresholds 5, 7 and 8 are 0.6, 0.9 and 1.08 times the
    // minimum bit rate: 278000 gives 166800, 250200 and 300240.
    uint32_t expected[ZET_PACE_THRESHOLDS];
};

class PaceThresholds : public Pace, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(PaceThresholds, ByIndexAndLevel) {
    const ThresholdCase &c = GetParam();
    // The level is set before the table exists, so this also checks that building the table uses
    // the level already in force.
    ZetPaceSetMinPixelRateThreshold(&pace_, c.level);
    ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
    for (uint32_t k = 0; k < ZET_PACE_THRESHOLDS; ++k)
        EXPECT_EQ(Rate(c.op, c.rate).threshold[k], c.expected[k]) << ZetPaceThresholdName(k);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, PaceThresholds,
    ::testing::Values(
        ThresholdCase{0, 0, 0, {4608000, 576000, 278000, 87000, 87000, 166800, 278000, 250200, 300240}},
        ThresholdCase{1, 0, 0, {4608000, 1152000, 278000, 87000, 87000, 166800, 278000, 250200, 300240}},
        ThresholdCase{2, 0, 0, {4608000, 2304000, 278000, 87000, 87000, 166800, 278000, 250200, 300240}},
        // 320 x 240 at 15 fps: the 50000 floor for 3 and 5, not for 7.
        ThresholdCase{0, 2, 1, {576000, 72000, 60000, 50000, 50000, 50000, 60000, 54000, 64800}},
        ThresholdCase{1, 2, 1, {576000, 144000, 60000, 50000, 50000, 50000, 60000, 54000, 64800}},
        ThresholdCase{2, 2, 1, {576000, 288000, 60000, 50000, 50000, 50000, 60000, 54000, 64800}}));

TEST_F(Pace, ThresholdNames) {
    EXPECT_STREQ(ZetPaceThresholdName(0), "PrMinToAllow1SL");
    EXPECT_STREQ(ZetPaceThresholdName(4), "BwMinToAllowLowBitrateMode");
    EXPECT_STREQ(ZetPaceThresholdName(7), "TargetbitrateMinInBpsToAllow2SL");
    // 9 is one past the last index; names outside the range fall back to a fixed string instead of
    // reading beyond the list.
    EXPECT_STREQ(ZetPaceThresholdName(9), "error");
}

TEST_F(Pace, LevelChangeRecomputesAllButIndexFour) {
    ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
    EXPECT_EQ(Count("ThreshLevel being updated for op[0]@30 fps histIdx[TargetbitrateMinInBpsToAllow3SL], 0 -> 300240"),
              1u);
    // Markers planted by hand: the level change has to clear the counter of a recomputed threshold
    // and leave the one at index 4 as it is.
    Rate(0, 0).aboveNs[ZET_PACE_PR_MIN_TO_ALLOW_1SL] = 7;
    Rate(0, 0).aboveNs[ZET_PACE_BW_MIN_TO_ALLOW_LOW_BITRATE_MODE] = 7;
    Rate(0, 0).allowedLayers = 3;
    log_.clear();

    ZetPaceSetMinPixelRateThreshold(&pace_, 1);
    EXPECT_EQ(pace_.thresholdLevel, 1u);
    EXPECT_EQ(Count("ThreshLevel being updated 0 -> 1"), 1u);
    EXPECT_EQ(Count("op resolution = 480x360"), 1u);
    EXPECT_EQ(Count("ThreshLevel being updated for op[0]@30 fps histIdx[PrMinToForce3SL], 576000 -> 1152000"), 1u);
    // A recomputed threshold is logged even if its value stays the same, which is what makes the
    // full count below possible.
    EXPECT_EQ(Count("ThreshLevel being updated for op[0]@30 fps histIdx[PrMinToAllow1SL], 4608000 -> 4608000"), 1u);
    // Three points, two rates and eight of the nine thresholds make 48 messages. The general
    // message about the level itself lacks the words "for op" and is not counted.
    EXPECT_EQ(CountContaining("ThreshLevel being updated for op"), 3u * 2u * 8u);
    EXPECT_EQ(CountContaining("BwMinToAllowLowBitrateMode"), 0u);
    EXPECT_EQ(Rate(0, 0).aboveNs[ZET_PACE_PR_MIN_TO_ALLOW_1SL], 0u);
    EXPECT_EQ(Rate(0, 0).aboveNs[ZET_PACE_BW_MIN_TO_ALLOW_LOW_BITRATE_MODE], 7u);
    // The earlier result was found under other thresholds, so it is dropped together with the
    // counters.
    EXPECT_EQ(Rate(0, 0).allowedLayers, 0u);

    // The same level again changes nothing.
    log_.clear();
    ZetPaceSetMinPixelRateThreshold(&pace_, 1);
    EXPECT_EQ(CountContaining("ThreshLevel"), 0u);
}

// ---- Hysteresis ----

struct HoldCase {
    // The decision held when the window opens. Between the two limits it is kept, so both starting
    // values are needed to tell "kept" from "decided".
    uint8_t before;
    ZetTime secondsAbove; // of a 20-second window
    uint8_t after;
};

class PaceHold : public Pace, public ::testing::WithParamInterface<HoldCase> {};

// The target sits below thresholds 5 to 8, rises for the window's last
// secondsAbove, and falls again as the window closes.
TEST_P(PaceHold, DecidesOnTimeAboveInTheWindow) {
    const HoldCase &c = GetParam();
    Running();
    At(0);
    Target(kLow); // starts the timing
    for (uint32_t k = 5; k <= 8; ++k)
        Rate(0, 0).decision[k] = c.before;
    // With 15 seconds above, the target rises at 5 s and stays up until the window closes at 20 s.
    At((20 - c.secondsAbove) * 1000);
    Target(kHigh);
    At(20 * 1000);
    // The time since the last call is credited to the old target, so the high stretch counts up to
    // this moment. The new value must differ from kHigh: a repeated target at exactly 20 s would
    // be ignored. It also has to be low, as the timing of the next window begins with it.
    Target(kLow + 1);
    EXPECT_EQ(Decisions(0, 0, 5, 8), std::vector<uint8_t>(4, c.after));
    // The counter starts from zero again once the window has been decided.
    EXPECT_EQ(Rate(0, 0).aboveNs[5], 0u);
    // Only a decision that flips is logged, and the message gives the threshold it was weighed
    // against.
    if (c.after != c.before) {
        const char *word = c.after ? "over" : "under";
        EXPECT_EQ(Count(std::string("thresh op[0]@30 fps histIdx[TargetBitrateMaxInBpsForResolutionChange], ") + word +
                        " 166800"),
                  1u);
        EXPECT_EQ(Count(std::string("thresh op[0]@30 fps histIdx[TargetbitrateMinInBpsToAllow3SL], ") + word +
                        " 300240"),
                  1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, PaceHold,
                         ::testing::Values(HoldCase{1, 15, 1}, HoldCase{0, 15, 0}, // between: kept
                                           HoldCase{0, 19, 1}, HoldCase{0, 18, 0}, // over needs more than 18
                                           HoldCase{1, 9, 0}, HoldCase{1, 10, 0},  // under at most 10
                                           HoldCase{1, 11, 1}));

TEST_F(Pace, TimeAfterTheWindowIsNotCounted) {
    Running();
    At(0);
    Target(kLow);
    At(12 * 1000);
    Target(kHigh);
    // 18 s above, but 10 of them after the window closed at 20 s.
    At(30 * 1000);
    // Only the 8 s from 12 s to 20 s count, which is at most 10, so the initial decisions of 1
    // turn to 0. Had all 18 s counted, they would have been kept, since over needs more than 18.
    Target(kHigh);
    EXPECT_EQ(Decisions(0, 0, 5, 8), std::vector<uint8_t>(4, 0));

    // Above from 30 s on, next noticed at 62 s: the 20 s up to the window's end at 50 s count.
    At(62 * 1000);
    Target(kLow);
    EXPECT_EQ(Decisions(0, 0, 5, 8), std::vector<uint8_t>(4, 1));
}

TEST_F(Pace, RepeatedTargetWithinTheWindowChangesNothing) {
    Running();
    At(0);
    // Starts the timing and makes kHigh the current target, so the calls below are repeats. The
    // decisions are then cleared by hand to make a later flip visible.
    Target(kHigh);
    for (uint32_t k = 5; k <= 8; ++k)
        Rate(0, 0).decision[k] = 0;
    At(10 * 1000);
    Target(kHigh);
    // Exactly 20 s still belongs to the window: a repeated target is only processed when more than
    // 20 s have passed.
    At(20 * 1000);
    Target(kHigh);
    EXPECT_EQ(Count("targetBitrate update 400000 -> 400000"), 0u);
    EXPECT_EQ(Decisions(0, 0, 5, 8), std::vector<uint8_t>(4, 0));
    // Past 20 s the same target runs the hysteresis: 21 s above, 20 of them in the window.
    At(21 * 1000);
    Target(kHigh);
    EXPECT_EQ(Count("targetBitrate update 400000 -> 400000"), 1u);
    EXPECT_EQ(Decisions(0, 0, 5, 8), std::vector<uint8_t>(4, 1));
}

TEST_F(Pace, ZeroTargetStandsForTheOldOne) {
    Running();
    At(0);
    Target(kHigh);
    // The initial target is -1, meaning none was set yet, and the log prints it as unsigned.
    EXPECT_EQ(Count("targetBitrate update 4294967295 -> 400000"), 1u);
    // 0 becomes 400000 again: no change within the window, no time counted.
    At(15 * 1000);
    Target(0);
    EXPECT_EQ(Count("targetBitrate update 400000 -> 0"), 1u);
    EXPECT_EQ(Rate(0, 0).aboveNs[5], 0u);
    // The stored target is the 0 that was passed in, although the thresholds were weighed with
    // 400000. This is why the next call sees an old target of 0.
    EXPECT_EQ(pace_.targetBitRate, 0);
    // Now the old target is 0 and stands in for threshold 8; the window closes
    // with nothing above: had the 15 s counted, 15 would keep the decisions.
    At(25 * 1000);
    Target(0);
    EXPECT_EQ(Count("targetBitrate update 0 -> 0"), 1u);
    EXPECT_EQ(Decisions(0, 0, 5, 8), std::vector<uint8_t>(4, 0));
}

TEST_F(Pace, DisabledIgnoresTheTarget) {
    ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
    Target(kHigh);
    // A target that arrives while PACE is disabled is dropped, unlike server limits, which are
    // kept (see LimitsArrivingWhileDisabledAreKept).
    EXPECT_EQ(pace_.targetBitRate, -1);
    EXPECT_EQ(CountContaining("targetBitrate update"), 0u);
}

// BWmin is weighed against thresholds 2 and 3 and, for threshold 4, against
// the target; the pixel rate against 0 and 1. Held limits are decided by the
// periodic update once the window has passed.
TEST_F(Pace, PeriodicUpdateDecidesHeldLimits) {
    Running();
    At(0);
    Target(500000);
    Limits(1000000, 1000000);
    EXPECT_EQ(Count("minPixelRate update 0 -> 1000000"), 1u);
    EXPECT_EQ(Count("BWmin update 0 -> 1000000"), 1u);
    // Decisions 0 to 4 are planted as the opposite of what is expected, so all five have to flip
    // in the update below.
    SetDecisions(0, 0, {1, 0, 0, 0, 0, 1, 1, 1, 1});
    At(21 * 1000);
    ZetPaceUpdate(&pace_, nullptr, 0);
    // The periodic update feeds the held limit in again as if it had just arrived. Without this, a
    // limit sent only once would never have its window closed.
    EXPECT_EQ(Count("minPixelRate update 1000000 -> 1000000"), 1u);
    // 1000000 is below 4608000 and above 576000, 278000 and 87000, and BWmin is above the target.
    EXPECT_EQ(Decisions(0, 0, 0, 4), (std::vector<uint8_t>{0, 1, 1, 1, 1}));
    // Threshold 4 is compared with the target in force and not with the stored 87000, so the log
    // shows 500000.
    EXPECT_EQ(Count("thresh op[0]@30 fps histIdx[BwMinToAllowLowBitrateMode], over 500000"), 1u);
    EXPECT_EQ(Count("thresh op[0]@30 fps histIdx[PrMinToAllow1SL], under 4608000"), 1u);
}

TEST_F(Pace, ResetRestoresInitialDecisions) {
    Running();
    // The exact opposite of the initial decisions, so that a flag missed by the later full reset
    // would show.
    SetDecisions(1, 1, {0, 1, 0, 0, 1, 0, 0, 0, 0});
    Rate(1, 1).aboveNs[3] = 5;
    // With ZET_FALSE only the timing is cleared and the decisions survive.
    ZetPaceEncodeParamsResetHisteresis(&pace_, ZET_FALSE);
    EXPECT_EQ(Decisions(1, 1, 0, 8), (std::vector<uint8_t>{0, 1, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(Rate(1, 1).aboveNs[3], 0u);
    // Enabling again resets with the initial decisions.
    ZetPaceDisable(&pace_);
    log_.clear();
    ZetPaceEnable(&pace_);
    EXPECT_EQ(Decisions(1, 1, 0, 8), (std::vector<uint8_t>{1, 0, 1, 1, 0, 1, 1, 1, 1}));
    EXPECT_EQ(Count("PACE histeresis being reset"), 1u);
    // Enabling an enabled PACE does not.
    ZetPaceEnable(&pace_);
    // The count is still the one from the first enable: a redundant call must not throw away the
    // collected time and decisions.
    EXPECT_EQ(Count("PACE histeresis being reset"), 1u);
}

// ---- Allowed layers ----

// One point, one frame-rate point: the last point, so threshold 5 does not gate.
class PaceLayers : public Pace {
  protected:
    // The single point and single rate are set before the table is built, so a search has one
    // entry to judge and its result is that entry's result.
    void SetUp() override {
        Pace::SetUp();
        ZetPaceSetSingleSpatialLayer(&pace_, ZET_TRUE);
        ZetPaceSetMaxNumberOfFrameRatePoints(&pace_, 1);
        ZetPaceEnable(&pace_);
        ZetPaceSetMaxInputParams(&pace_, 640, 480, 30); // threshold 1 576000, 2 278000, 3 87000
    }
    // Pixel class p, rate class r and bandwidth class b, from decisions and limits.
    void Classes(uint32_t p, uint32_t r, uint32_t b) {
        // The arguments pick one cell of the allowed-layers table. The previous result is cleared
        // first, because three layers last time would change how the pixel class is found.
        ZetPaceFrameRatePoint &rp = Rate(0, 0);
        rp.allowedLayers = 0;
        // Threshold 6 over keeps low-bit-rate mode out.
        uint8_t d[ZET_PACE_THRESHOLDS] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        // The second member is the valid flag; class 1 means no valid pixel rate. Classes 0 and 2
        // share the same decisions and differ in the value alone: 1000000 is above threshold 1
        // (576000) and 100000 is below it.
        pace_.minPixelRate = {p == 0 ? 1000000u : 100000u, p != 1};
        // Rate class 0 has both thresholds 7 and 8 under, class 1 only 7 over, class 2 both over.
        d[7] = r >= 1;
        d[8] = r == 2;
        // Bandwidth class 0 comes from a BWmin that is not valid. For classes 1 and 2 it is valid,
        // and clearing decision 2 or 3 then selects between them.
        pace_.bwMin = {1000000, b != 0};
        pace_.targetBitRate = 900000; // above 3 x 278000 and 7 x 87000
        if (b == 2)
            d[3] = 0;
        if (b == 1)
            d[2] = 0;
        std::copy(std::begin(d), std::end(d), rp.decision);
    }
    ZetPaceChoice Find() { return ZetPaceFindAllowedSLsBasedOnEncoderParams(&pace_); }
};

TEST_F(PaceLayers, EveryCellOfTheTable) {
    // [p][r][b] as the table gives them; 0 is not allowed.
    constexpr uint32_t kTable[3][3][3] = {
        {{1, 0, 0}, {2, 2, 0}, {2, 2, 3}},
        {{0, 0, 0}, {2, 2, 0}, {2, 2, 3}},
        {{0, 0, 0}, {0, 0, 0}, {3, 3, 3}},
    };
    for (uint32_t p = 0; p < 3; ++p) {
        for (uint32_t r = 0; r < 3; ++r) {
            for (uint32_t b = 0; b < 3; ++b) {
                // Has to run before each search, since the search writes allowedLayers and the
                // next pixel class would otherwise depend on the previous cell.
                Classes(p, r, b);
                const ZetPaceChoice choice = Find();
                const uint32_t expected = kTable[p][r][b];
                EXPECT_EQ(choice.found, expected != 0) << p << r << b;
                // When nothing is allowed the layer count still reads 2, so a caller has to look
                // at found and must not take the count as permission.
                EXPECT_EQ(choice.layers, expected != 0 ? expected : 2u) << p << r << b;
                EXPECT_EQ(Rate(0, 0).allowedLayers, expected != 0 ? expected : 2u) << p << r << b;
                EXPECT_FALSE(choice.lowBitrate) << p << r << b;
            }
        }
    }
}

TEST_F(PaceLayers, PixelClassFromDecisionsAndThePreviousResult) {
    // Threshold 0 under: class 1, where r 0 b 0 allows nothing.
    Classes(0, 0, 0);
    // The cell p 0, r 0, b 0 would allow one layer. Clearing this decision moves the search to
    // class 1, so finding nothing proves the switch.
    Rate(0, 0).decision[0] = 0;
    EXPECT_FALSE(Find().found);
    // Three layers last time and threshold 1 under: class 2.
    Classes(0, 2, 0);
    Rate(0, 0).allowedLayers = 3;
    Rate(0, 0).decision[1] = 0;
    // Class 0 would give two layers for r 2, b 0, and class 2 gives three. With three layers last
    // time the held decision settles the class, although the value 1000000 is above the threshold.
    EXPECT_EQ(Find().layers, 3u);
    Classes(0, 2, 0);
    Rate(0, 0).allowedLayers = 3;
    // Same previous result, but threshold 1 is over again: class 0 and two layers.
    EXPECT_EQ(Find().layers, 2u);
}

TEST_F(PaceLayers, ResolutionCapsTheLayers) {
    ZetPaceSetMaxInputParams(&pace_, 480, 360, 30); // at most 2 layers
    // This cell allows three layers, so the two found here and the one found below come from the
    // size cap alone.
    Classes(1, 2, 2);
    EXPECT_EQ(Find().layers, 2u);
    ZetPaceSetMaxInputParams(&pace_, 240, 180, 30); // at most 1
    Classes(1, 2, 2);
    EXPECT_EQ(Find().layers, 1u);
}

TEST_F(PaceLayers, LowBitrateModeTakesRateAndBandwidthClassZero) {
    // p 0, threshold 6 under, no BWmin: low-bit-rate mode, r 0 b 0 although d8 is over.
    Classes(0, 2, 0);
    Rate(0, 0).decision[6] = 0;
    ZetPaceChoice choice = Find();
    EXPECT_TRUE(choice.lowBitrate);
    // The normal cell for r 2, b 0 would give two layers; the mode forces r 0, b 0, which gives
    // one.
    EXPECT_EQ(choice.layers, 1u);
    // With BWmin valid and threshold 4 over, b would be 2 without the mode.
    Classes(0, 2, 2);
    Rate(0, 0).decision[6] = 0;
    Rate(0, 0).decision[4] = 1;
    choice = Find();
    EXPECT_TRUE(choice.lowBitrate);
    EXPECT_EQ(choice.layers, 1u);
    // Threshold 4 under with a valid BWmin: no low-bit-rate mode.
    Rate(0, 0).decision[4] = 0;
    choice = Find();
    EXPECT_FALSE(choice.lowBitrate);
    // With the mode out of the way the cell p 0, r 2, b 2 applies again and gives three layers.
    EXPECT_EQ(choice.layers, 3u);
}

TEST_F(PaceLayers, LowRateHdMode) {
    ZetPaceSetLowRateHdMode(&pace_, ZET_TRUE);
    struct Case {
        // Pixel and bandwidth class; the rate class is 0 in all the cases, where the normal table
        // allows nothing for p 1 and p 2.
        uint32_t p, b;
        uint8_t d4;
        uint32_t layers;
    };
    // Pixel classes 1 and 2 get two layers where the table would refuse. In class 0 two layers
    // need a valid BWmin (b 1) with threshold 4 under. With threshold 4 over, or with no valid
    // BWmin as in the last case, it is one layer.
    for (const Case &c : {Case{1, 0, 1, 2}, Case{2, 0, 1, 2}, Case{0, 1, 0, 2}, Case{0, 1, 1, 1}, Case{0, 0, 0, 1}}) {
        Classes(c.p, 0, c.b);
        Rate(0, 0).decision[6] = 0;
        Rate(0, 0).decision[4] = c.d4;
        const ZetPaceChoice choice = Find();
        EXPECT_TRUE(choice.found) << c.p << c.b;
        EXPECT_TRUE(choice.lowBitrate) << c.p << c.b;
        EXPECT_EQ(choice.layers, c.layers) << c.p << c.b << (int)c.d4;
    }
    // Threshold 6 over: the table decides (p 1, r 0: nothing).
    Classes(1, 0, 0);
    EXPECT_FALSE(Find().found);
}

// ---- Choosing the point ----

class PaceChoice : public Pace {
  protected:
    void SetUp() override {
        Pace::SetUp();
        Running();
        // BWmin is valid here, but since decisions 2 and 3 keep their initial "over" the bandwidth
        // class is still 0. Only thresholds 7 and 8 then decide whether a point is allowed.
        Limits(0, 1000000); // no pixel rate: class 1; thresholds 2 and 3 over: b 0
    }
    // Allows a frame-rate point with 2 layers (r 2) or nothing (r 0).
    void Allow(uint32_t i, uint32_t r, bool allowed) {
        // Both over is rate class 2, which gives two layers in pixel class 1; both under is rate
        // class 0, which allows nothing there.
        Rate(i, r).decision[7] = allowed;
        Rate(i, r).decision[8] = allowed;
    }
    // Takes pairs of point index and rate index. The other entries are refused first, so initial
    // decisions cannot let an unlisted point win.
    void AllowOnly(std::vector<std::pair<uint32_t, uint32_t>> points) {
        for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t r = 0; r < 2; ++r)
                Allow(i, r, false);
        for (auto [i, r] : points)
            Allow(i, r, true);
    }
};

TEST_F(PaceChoice, LargestResolutionOrHighestFrameRate) {
    // The choice is between 640 x 480 at 15 fps and 480 x 360 at 30 fps. Level 0 prefers the
    // larger picture and level 2 the higher frame rate.
    AllowOnly({{0, 1}, {1, 0}});
    ZetPaceChoice choice = ZetPaceFindAllowedSLsBasedOnEncoderParams(&pace_);
    EXPECT_EQ(choice.operatingPoint, 0u);
    EXPECT_EQ(choice.frameRatePoint, 1u);
    // Compared with the point the encoder runs at, which Running set to point 0.
    EXPECT_FALSE(choice.resolutionDiffers);
    ZetPaceSetMinPixelRateThreshold(&pace_, 2);
    AllowOnly({{0, 1}, {1, 0}});
    choice = ZetPaceFindAllowedSLsBasedOnEncoderParams(&pace_);
    EXPECT_EQ(choice.operatingPoint, 1u);
    EXPECT_EQ(choice.frameRatePoint, 0u);
    EXPECT_TRUE(choice.resolutionDiffers);
    // Equal frame-rate points: the earlier (larger) point.
    AllowOnly({{1, 1}, {2, 1}});
    choice = ZetPaceFindAllowedSLsBasedOnEncoderParams(&pace_);
    EXPECT_EQ(choice.operatingPoint, 1u);
}

TEST_F(PaceChoice, ThresholdFiveGatesAllButTheLastPoint) {
    AllowOnly({{0, 0}, {1, 0}, {2, 0}});
    for (uint32_t i = 0; i < 3; ++i)
        Rate(i, 0).decision[5] = 0;
    const ZetPaceChoice choice = ZetPaceFindAllowedSLsBasedOnEncoderParams(&pace_);
    EXPECT_TRUE(choice.found);
    EXPECT_EQ(choice.operatingPoint, 2u);
    // The gate only stops the point from being chosen. Its layers are still worked out and stored
    // for the next search.
    EXPECT_EQ(Rate(0, 0).allowedLayers, 2u);
    EXPECT_EQ(Rate(2, 0).allowedLayers, 2u);
}

TEST_F(PaceChoice, NothingAllowedIsBestEffortAtTheSmallestPoint) {
    AllowOnly({});
    log_.clear();
    // Calls the response directly, without the five-second limit of the periodic update.
    ZetPaceServerResponse(&pace_);
    EXPECT_EQ(Count("No suitable mode has been found that satisfies all conditions decision is made to use the "
                    "best-effort mode"),
              1u);
    // Best effort takes the last point and its last rate, the smallest entry of the table.
    EXPECT_EQ(Count("Resolution change required from 640x480 @30fps -> 320x240 @15fps"), 1u);
    // The digits are complexity, rate and scalability. The encoder was set to 222 with three
    // layers, and the fallback count of two layers maps to 221.
    EXPECT_EQ(Count("Operating mode being changed to 221"), 1u);
    const ZetPaceInfo &info = pace_.info;
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.frameRate, 15u);
    // The current size is what the encoder reported. It stays at 640 until the application really
    // switches and sets new encoder parameters.
    EXPECT_EQ(info.currentWidth, 640u);
    EXPECT_EQ(info.resolutionChanged, 1);
    EXPECT_EQ(info.frameRateChanged, 1);
    EXPECT_EQ(info.layersChanged, 1);
}

TEST_F(PaceChoice, GdSkipsPointsBelowTheLowestAllowed) {
    ZetGdSignal down{ZET_GD_DOWNSAMPLE, 0, 0};
    ZetPaceSetGdParams(&pace_, &down);
    // A higher index is a smaller picture, so raising this bound takes the larger points out of
    // the search.
    EXPECT_EQ(pace_.minOperatingPoint, 1u);
    AllowOnly({{0, 0}, {1, 0}});
    const ZetPaceChoice choice = ZetPaceFindAllowedSLsBasedOnEncoderParams(&pace_);
    // Level 0 would choose point 0, which is allowed here, so point 1 shows that the bound
    // overrules the preference for size.
    EXPECT_EQ(choice.operatingPoint, 1u);
    // A skipped point is not judged at all, unlike one stopped by threshold 5, which still gets
    // its layers.
    EXPECT_EQ(Rate(0, 0).allowedLayers, 0u);
    EXPECT_EQ(Count("not trying operating point[0] framerate [30] of resolution 640 x 480"), 1u);
    EXPECT_EQ(Count("not trying operating point[0] framerate [15] of resolution 640 x 480"), 1u);
}

TEST_F(Pace, GdBounds) {
    Running();
    const ZetGdSignal down{ZET_GD_DOWNSAMPLE, 0, 0}, up{ZET_GD_UPSAMPLE, 0, 0}, keep{ZET_GD_KEEP, 0, 0};
    ZetPaceSetGdParams(&pace_, &down);
    EXPECT_EQ(pace_.minOperatingPoint, 1u);
    EXPECT_EQ(Count("GD (Downsample)- increasing the minOpIdx to 1"), 1u);
    // The encoder follows the first downsample to point 1, which lets the next signal raise the
    // bound to 2. No mode is passed with the call.
    ASSERT_TRUE(ZetPaceSetEncoderParams(&pace_, 480, 360, 30, 2, nullptr, ZET_FALSE));
    EXPECT_EQ(pace_.currentOperatingPoint, 1u);
    ZetPaceSetGdParams(&pace_, &down);
    ZetPaceSetGdParams(&pace_, &down);
    // Two downsamples in a row end at 2, the index of the last point; the bound must not leave the
    // table.
    EXPECT_EQ(pace_.minOperatingPoint, 2u);
    ZetPaceSetGdParams(&pace_, &keep);
    EXPECT_EQ(pace_.minOperatingPoint, 2u);
    // The third upsample finds the bound at 0 already. It neither wraps below zero nor logs, which
    // the total of two messages checks.
    for (uint32_t expected : {1u, 0u, 0u}) {
        ZetPaceSetGdParams(&pace_, &up);
        EXPECT_EQ(pace_.minOperatingPoint, expected);
    }
    EXPECT_EQ(Count("GD (Upsample)- decreasing the minOpIdx to 1"), 1u);
    EXPECT_EQ(Count("GD (Upsample)- decreasing the minOpIdx to 0"), 1u);
    EXPECT_EQ(CountContaining("GD (Upsample)"), 2u);

    // One point: downsample stays at it.
    ZetPaceSetSingleSpatialLayer(&pace_, ZET_TRUE);
    ZetPaceSetGdParams(&pace_, &down);
    EXPECT_EQ(pace_.minOperatingPoint, 0u);
}

// ---- Encoder parameters ----

TEST_F(Pace, EncoderParamsMatchAPoint) {
    ZetH264OperatingMode mode{1, 2, 1};
    ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
    // While disabled the call returns false and does not move to the matching point, but it does
    // keep the operating mode and the fact that parameters were set.
    EXPECT_FALSE(ZetPaceSetEncoderParams(&pace_, 480, 360, 30, 2, &mode, ZET_FALSE));
    EXPECT_TRUE(pace_.paramsSet);
    EXPECT_EQ(pace_.info.operatingMode.rate, 2u);
    EXPECT_EQ(pace_.currentOperatingPoint, 0u);

    ZetPaceEnable(&pace_);
    // 28 fps is accepted for the 30 fps point, because 30 lies within 28 to 32.
    EXPECT_TRUE(ZetPaceSetEncoderParams(&pace_, 480, 360, 28, 2, &mode, ZET_FALSE));
    EXPECT_EQ(pace_.currentOperatingPoint, 1u);
    EXPECT_EQ(pace_.spatialLayers, 2u);
    EXPECT_EQ(CountContaining("Frame rate mismatch"), 0u);
    // 20 fps fits neither 30 nor 15 (f from F to F + 4).
    EXPECT_TRUE(ZetPaceSetEncoderParams(&pace_, 480, 360, 20, 2, nullptr, ZET_FALSE));
    EXPECT_EQ(Count("Frame rate mismatch, measured = 20fps, and input configuration @[0] = 30fps"), 1u);
    log_.clear();
    // The last argument asks for a reset of the hysteresis, which the calls above leave out.
    EXPECT_TRUE(ZetPaceSetEncoderParams(&pace_, 480, 360, 15, 2, nullptr, ZET_TRUE));
    EXPECT_EQ(CountContaining("Frame rate mismatch"), 0u);
    EXPECT_EQ(Count("PACE histeresis being reset"), 1u);
}

TEST_F(Pace, UnlistedSizeTakesTheClosestSmallerPointOnceAPictureWasEncoded) {
    ZetPaceEnable(&pace_);
    ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
    // No picture has been encoded yet, so an unlisted size is neither reported nor matched and the
    // current point stays 0.
    EXPECT_TRUE(ZetPaceSetEncoderParams(&pace_, 600, 400, 30, 2, nullptr, ZET_FALSE));
    EXPECT_EQ(CountContaining("resolution not in the list"), 0u);
    EXPECT_EQ(pace_.currentOperatingPoint, 0u);

    // An update marks a picture as encoded. From then on the size given is taken as what the
    // encoder really runs.
    ZetPaceUpdate(&pace_, nullptr, 0);
    // 600 x 400 = 240000 lies between 307200 and 172800, so the smaller point, 480 x 360, is
    // taken; 20 fps likewise falls to the 15 fps entry.
    EXPECT_TRUE(ZetPaceSetEncoderParams(&pace_, 600, 400, 20, 2, nullptr, ZET_FALSE));
    EXPECT_EQ(Count("resolution not in the list of supported resolutions. resolution = 600x400"), 1u);
    EXPECT_EQ(pace_.currentOperatingPoint, 1u);
    EXPECT_EQ(Count("Current resolution/frame rate matches closest to the configuration. Resolution=480x360 @15fps, "
                    "input resolultion/framerate = 600x400 @20fps, num SLs = 2"),
              1u);
}

// ---- Server limits and response ----

TEST_F(Pace, ServerParamsAreLoggedOnceAndMarkedValid) {
    Running();
    Limits(9000000, 1000000);
    EXPECT_EQ(Count("\nPACE PARAM:\nRESmin = 320x240  RESmax = 1280x720\nFRmin = 5  FRmax = 30\nPRmin = 9000000  "
                    "PRmax = 50000000\nBWmin = 1000000  BWmax = 2000000\n"),
              1u);
    EXPECT_TRUE(pace_.limitsReceived);
    EXPECT_TRUE(pace_.minPixelRate.valid);
    EXPECT_TRUE(pace_.bwMin.valid);
    // Receiving limits already raises the flag, before a response has worked out a minimum.
    EXPECT_EQ(pace_.info.bitrateChanged, 1);
    Limits(9000000, 1000000);
    EXPECT_EQ(CountContaining("PACE PARAM"), 1u);
    // A resolution needs both dimensions.
    ZetPaceSetServerParams(&pace_, {320, 0}, {1280, kMinusOne}, 5, 30, 0, 0, 0, 0);
    EXPECT_FALSE(pace_.minResolutionValid);
    EXPECT_FALSE(pace_.maxResolutionValid);
    EXPECT_FALSE(pace_.minPixelRate.valid);
}

TEST_F(Pace, LimitsArrivingWhileDisabledAreKept) {
    ZetPaceSetMaxInputParams(&pace_, 640, 480, 30);
    Limits(1000000, 1000000);
    // The value is stored, but not weighed against the thresholds while PACE is disabled. The
    // missing update messages below show this.
    EXPECT_EQ(pace_.minPixelRate.value, 1000000u);
    EXPECT_EQ(pace_.bwMin.value, 1000000u);
    EXPECT_EQ(CountContaining("minPixelRate update"), 0u);
    EXPECT_EQ(CountContaining("BWmin update"), 0u);
}

class PaceInvalidBwMin : public Pace, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PaceInvalidBwMin, ClearsTheBitrateFlagAndTheBandwidthClass) {
    Running();
    // High enough for the three-layer cell: 900000 is above 3 x 278000 = 834000, so only the
    // invalid BWmin stands in the way.
    Target(900000);
    Limits(0, GetParam());
    EXPECT_FALSE(pace_.bwMin.valid);
    EXPECT_EQ(pace_.info.bitrateChanged, 1); // from BWmax
    // With a valid BWmin these decisions would give b 2 and three layers.
    Rate(0, 0).decision[3] = 0;
    ZetPaceServerResponse(&pace_);
    // Without a valid BWmin there is no minimum to recommend, so the response takes back the flag
    // that the limits had raised.
    EXPECT_EQ(pace_.info.bitrateChanged, 0);
    EXPECT_EQ(pace_.info.minBitrate, 0u);
    // Bandwidth class 0 with rate class 2 and no pixel rate gives two layers, whatever decision 3
    // says.
    EXPECT_EQ(Rate(0, 0).allowedLayers, 2u);
}

INSTANTIATE_TEST_SUITE_P(ZeroAndMinusOne, PaceInvalidBwMin, ::testing::Values(0u, kMinusOne));

struct MinRateCase {
    // The expected minimum is BWmin divided by 0.8 at level 0, by 0.9 at level 1 and unchanged at
    // level 2; level 3 behaves as level 0. The result is rounded to the nearest unit, then kept
    // between 50000 and the largest 32-bit value: 4000000000 / 0.8 would be 5000000000.
    uint32_t level, bwMin, expected;
};

class PaceMinBitrate : public Pace, public ::testing::WithParamInterface<MinRateCase> {};

TEST_P(PaceMinBitrate, ByLevel) {
    const MinRateCase &c = GetParam();
    Running();
    ZetPaceSetMinPixelRateThreshold(&pace_, c.level);
    Limits(0, c.bwMin, 60000000);
    // Limits has raised the flag already. It is cleared here so that the check below proves the
    // response raised it.
    pace_.info.bitrateChanged = 0;
    ZetPaceServerResponse(&pace_);
    EXPECT_EQ(pace_.info.minBitrate, c.expected);
    EXPECT_EQ(pace_.info.bitrateChanged, 1);
    // The maximum from the server is not passed on in the info, even with a BWmax of 60000000.
    EXPECT_EQ(pace_.info.maxBitrate, 0u);
    // The same minimum again is no change.
    pace_.info.bitrateChanged = 0;
    ZetPaceServerResponse(&pace_);
    EXPECT_EQ(pace_.info.bitrateChanged, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PaceMinBitrate,
    ::testing::Values(MinRateCase{0, 1000000, 1250000}, MinRateCase{1, 1000000, 1111111},
                      MinRateCase{2, 1000000, 1000000}, MinRateCase{3, 1000000, 1250000},
                      // BWmin x 100 passes 32 bits (in 32 bits level 0 would give 8812909).
                      MinRateCase{0, 50000000, 62500000}, MinRateCase{1, 50000000, 55555556},
                      MinRateCase{2, 50000000, 50000000}, MinRateCase{0, 4000000000u, 4294967295u},
                      // Raised to 50000.
                      MinRateCase{0, 30000, 50000}, MinRateCase{1, 40000, 50000}, MinRateCase{2, 40000, 50000}));

TEST_F(Pace, SameLayersWithAnotherComplexityIsNoModeChange) {
    // The encoder runs three layers at medium complexity; PACE picks high complexity, three layers.
    Running({1, 2, 2}, 3);
    Target(900000);
    Limits(0, 1000000);
    // Selects bandwidth class 2, which with no pixel rate and rate class 2 gives three layers, the
    // count the encoder already runs.
    Rate(0, 0).decision[3] = 0;
    ZetPaceServerResponse(&pace_);
    EXPECT_EQ(Rate(0, 0).allowedLayers, 3u);
    // Only the complexity differs between 122 and the 222 that would be chosen. Switching for that
    // alone is not worth a recommendation to the application, so the flag stays clear.
    EXPECT_EQ(pace_.info.layersChanged, 0);
    EXPECT_EQ(CountContaining("Operating mode being changed"), 0u);
    EXPECT_EQ(pace_.info.resolutionChanged, 0);
    EXPECT_EQ(pace_.info.frameRateChanged, 0);

    // Other scalability: a change.
    ZetH264OperatingMode other{2, 2, 1};
    ASSERT_TRUE(ZetPaceSetEncoderParams(&pace_, 640, 480, 30, 3, &other, ZET_FALSE));
    Rate(0, 0).decision[3] = 0;
    ZetPaceServerResponse(&pace_);
    EXPECT_EQ(pace_.info.layersChanged, 1);
    EXPECT_EQ(Count("Operating mode being changed to 222"), 1u);
    EXPECT_EQ(pace_.info.operatingMode.scalability, 2u);
}

TEST_F(Pace, ResponseWaitsForLimitsAndParams) {
    ZetPaceEnable(&pace_);
    ZetPaceServerResponse(&pace_);
    // Both preconditions are checked and reported in one call; the first one missing does not hide
    // the second.
    EXPECT_EQ(Count("Not processing PACE; PACE info has not yet been received from the server"), 1u);
    EXPECT_EQ(Count("Not processing PACE; PACE input parameters have not yet been set from the application"), 1u);
    // A refused response is not stamped, so the five-second interval does not start and the first
    // real one can run as soon as its inputs arrive.
    EXPECT_EQ(pace_.lastResponseTime, 0);
}

// ---- Update and the callback ----

TEST_F(Pace, FlagsWaitForACallbackAndAreDeliveredOnce) {
    Running();
    Limits(0, 1000000);
    At(0);
    ZetPaceUpdate(&pace_, nullptr, 0);
    At(1000);
    // One second after the first response no new one is due, and the pending flags must survive
    // this update.
    ZetPaceUpdate(&pace_, nullptr, 0);
    EXPECT_EQ(pace_.info.bitrateChanged, 1);
    EXPECT_EQ(pace_.info.layersChanged, 1);
    EXPECT_EQ(CountContaining("PACE UPDATE"), 0u);

    Received received;
    ZetPaceSetInfoCallback(&pace_, Record);
    ZetPaceSetInfoUserData(&pace_, &received);
    At(2000);
    // Still inside the five seconds, so what is delivered is the earlier result that was waiting
    // for a callback.
    ZetPaceUpdate(&pace_, nullptr, 0);
    ASSERT_EQ(received.calls, 1);
    EXPECT_EQ(received.user, &received);
    const ZetPaceInfo &info = received.info;
    EXPECT_EQ(ZetPaceInfoGetBitrateChanged(&info), 1);
    EXPECT_EQ(ZetPaceInfoGetLayersChanged(&info), 1);
    EXPECT_EQ(ZetPaceInfoGetResolutionChanged(&info), 0);
    EXPECT_EQ(ZetPaceInfoGetFrameRateChanged(&info), 0);
    // Level 0 divides the BWmin of 1000000 by 0.8.
    EXPECT_EQ(ZetPaceInfoGetMinBitrate(&info), 1250000u);
    EXPECT_EQ(ZetPaceInfoGetWidth(&info), 640u);
    EXPECT_EQ(ZetPaceInfoGetHeight(&info), 480u);
    EXPECT_EQ(ZetPaceInfoGetCurrentWidth(&info), 640u);
    EXPECT_EQ(ZetPaceInfoGetCurrentHeight(&info), 480u);
    EXPECT_EQ(ZetPaceInfoGetFrameRate(&info), 30u);
    // No pixel rate, thresholds 7 and 8 over, no bandwidth class: two layers.
    EXPECT_EQ(ZetPaceInfoGetOperatingMode(&info)->complexity, 2u);
    EXPECT_EQ(ZetPaceInfoGetOperatingMode(&info)->rate, 2u);
    EXPECT_EQ(ZetPaceInfoGetOperatingMode(&info)->scalability, 1u);
    EXPECT_EQ(Count("\nPACE UPDATE: Number of Layers change to 2 recommended."), 1u);
    // The maximum in the info is 0, and the message shows it as the largest 32-bit value, meaning
    // no upper bound. The second line repeats the server's own figures.
    EXPECT_EQ(Count("\nPACE UPDATE: bitrate range has changed to be between 1250000 bps and 4294967295 bps.\nInput "
                    "minBw = 1000000 bps, maxBw = 2000000"),
              1u);
    EXPECT_EQ(CountContaining("PACE UPDATE: Resolution"), 0u);
    // Cleared by the delivery, which is why the update at 3 s below does not call back again.
    EXPECT_EQ(pace_.info.bitrateChanged, 0);
    EXPECT_EQ(pace_.info.layersChanged, 0);

    At(3000);
    ZetPaceUpdate(&pace_, nullptr, 0);
    EXPECT_EQ(received.calls, 1);
}

TEST_F(Pace, ResponseRunsAtMostOnceInFiveSeconds) {
    Received received;
    // Starts in the two-layer mode that PACE will recommend, so that the minimum bit rate is the
    // only thing that changes between the two deliveries.
    Running({2, 2, 1}, 2);
    ZetPaceSetInfoCallback(&pace_, Record);
    ZetPaceSetInfoUserData(&pace_, &received);
    Limits(0, 1000000);
    At(0);
    ZetPaceUpdate(&pace_, nullptr, 0);
    ASSERT_EQ(received.calls, 1);
    EXPECT_EQ(received.info.minBitrate, 1250000u);

    // Level 2 takes BWmin as it is, but only at the next response.
    ZetPaceSetMinPixelRateThreshold(&pace_, 2);
    // Exactly five seconds is not enough. The interval has to be exceeded, and one more nanosecond
    // does it.
    At(5000);
    ZetPaceUpdate(&pace_, nullptr, 0);
    EXPECT_EQ(received.calls, 1);
    clock_.set(clock_.now() + 1);
    ZetPaceUpdate(&pace_, nullptr, 0);
    ASSERT_EQ(received.calls, 2);
    EXPECT_EQ(received.info.minBitrate, 1000000u);
    EXPECT_EQ(received.info.bitrateChanged, 1);
}

TEST_F(Pace, DisabledUpdateDoesNothing) {
    Received received;
    Running();
    ZetPaceSetInfoCallback(&pace_, Record);
    ZetPaceSetInfoUserData(&pace_, &received);
    Limits(0, 1000000);
    ZetPaceDisable(&pace_);
    ZetPaceUpdate(&pace_, nullptr, 0);
    EXPECT_EQ(received.calls, 0);
    // The picture is noted even while disabled, so after enabling an unlisted size can be matched
    // at once.
    EXPECT_TRUE(pace_.frameEncoded);
    // The flag raised by the limits is neither delivered nor lost while PACE is disabled.
    EXPECT_EQ(pace_.info.bitrateChanged, 1);
}

// Limits and targets from other threads while the encoder thread updates (for the sanitizers).
TEST_F(Pace, ConcurrentCallersShareTheLock) {
    Received received;
    Running();
    ZetPaceSetInfoCallback(&pace_, Record);
    ZetPaceSetInfoUserData(&pace_, &received);
    std::thread encoder([&] {
        for (int i = 0; i < 2000; ++i) {
            // 2000 steps of 10 ms cover 20 seconds of clock time, so responses and callbacks fall
            // due during the run. Only this thread moves the clock.
            clock_.set(clock_.now() + 10 * kMs);
            ZetPaceUpdate(&pace_, nullptr, 0);
        }
    });
    std::thread signalling([&] {
        for (uint32_t i = 0; i < 2000; ++i) {
            // The limits and targets vary from step to step, so the setters change state instead
            // of taking the path for repeated values.
            Limits(0, 500000 + (i % 7) * 100000);
            Target(300000 + (i % 5) * 100000);
        }
    });
    encoder.join();
    signalling.join();
    EXPECT_TRUE(pace_.limitsReceived);
}

// The callback runs after PACE's lock is released: its handler takes the
// application's lock (and the encoder's), under which other threads call
// PACE, so a callback under PACE's lock closes a lock-order cycle
// (ThreadSanitizer) that can deadlock.
TEST_F(Pace, CallbackRunsWithoutTheLockAndItsHandlerTakesItsOwn) {
    // Stands for an application whose callback handler takes its own lock. It counts calls, and
    // separately those made while the calling thread held PACE's lock.
    struct Handler {
        ZetMutex application;
        ZetPace *pace;
        int calls = 0, underPaceLock = 0;
    } handler;
    ASSERT_NE(ZetMutexConstruct(&handler.application), nullptr);
    handler.pace = &pace_;
    Running();
    Limits(0, 1000000);
    // The callback is a plain function, so the lambda captures nothing and reaches the handler
    // through the user pointer.
    ZetPaceSetInfoCallback(&pace_, [](void *user, ZetPaceInfo *) {
        auto *h = static_cast<Handler *>(user);
#ifdef ZET_MUTEX_CHECKS
        // Lock ownership can only be asked for in builds with mutex checks. In other builds the
        // counter stays 0, and the lock order seen by ThreadSanitizer is what remains to show a
        // callback under the lock.
        if (ZetMutexGuard::HeldByThisThread(&h->pace->lock))
            ++h->underPaceLock;
#endif
        ZetMutexGuard guard(&h->application);
        ++h->calls;
    });
    ZetPaceSetInfoUserData(&pace_, &handler);
    // Establishes the order application lock first, then PACE's. The thread is joined before the
    // next one starts, so the test cannot deadlock itself, yet a reversed order in the second
    // thread would still be on record for the sanitizer.
    std::thread([&] {
        ZetMutexGuard guard(&handler.application);
        Target(300000);
    }).join();
    std::thread([&] {
        At(0);
        ZetPaceUpdate(&pace_, nullptr, 0);
    }).join();
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.underPaceLock, 0);
    EXPECT_EQ(Count("\nPACE UPDATE: Number of Layers change to 2 recommended."), 1u);
    // Both threads are joined and no further update runs, so the callback can no longer take this
    // lock.
    ZetMutexDestruct(&handler.application);
}

} // namespace
