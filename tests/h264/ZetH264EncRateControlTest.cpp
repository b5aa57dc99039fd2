// Rate control driven by scripted bit counts and costs: budgets, picture QP,
// buffer, fixed-point helpers against libm, and the macroblock QP rules.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "h264/ZetH264EncRateControl.h"
#include "h264/ZetH264EncModule.h"
#include "support/ZetLogCapture.h"

namespace {

// The log capture with the encoder's categories registered.
struct EncoderLog {
    // Constructed before the constructor body runs and destroyed after the destructor body, so the
    // capture spans both the registration and the removal of the categories.
    ZetLogCapture capture;
    EncoderLog() { ZetH264EncoderInitialize(); }
    ~EncoderLog() { ZetH264EncoderUninitialize(); }
};

// One in the 20-bit fixed point of shares, square roots and logarithms: a share of 50 % is 524288.
constexpr int64_t kOne = 1 << 20;

// A layer ready for scripted pictures, with the default shares and a QP range of 10 to 51. Mode,
// frame rate and bit rate are set before the budgets because the budgets derive from them. The
// result of ZetRCSetBudgets is ignored here, so a bad mode passes through and the test has to call
// it again to see the error.
ZetRCState Layer(uint32_t method, uint32_t mode, uint32_t kbps, uint32_t fps) {
    ZetRCState rc;
    ZetRCStateConstruct(&rc, 0, 1);
    rc.method = method;
    rc.temporalLayeringMode = mode;
    rc.frameRate = fps;
    rc.initialQp = 30;
    rc.minQp = 10;
    rc.maxQp = 51;
    rc.mbCount = 396;
    ZetRCSetBitrate(&rc, kbps);
    ZetRCSetBudgets(&rc);
    return rc;
}

// Zeroed first, so the flags and the graceful degradation fields are off unless a test sets them
// on the returned picture.
ZetRCPicture Picture(uint32_t t, bool intra = false, uint32_t complexity = 250) {
    ZetRCPicture p{};
    p.temporalLevel = t;
    p.intra = intra ? ZET_TRUE : ZET_FALSE;
    p.complexity = complexity;
    return p;
}

TEST(ZetH264EncRateControl, BudgetsPerLayeringMode) {
    // 600 kbps at 30 fps, default shares 0.6 / 0.2 / 0.1.
    struct Case {
        uint32_t mode;
        bool topDrop;
        int64_t slot[4];
    } cases[] = {
        {0, false, {20000, 0, 0, 0}},
        {1, false, {20000, 0, 0, 0}},
        {2, false, {28000, 28000, 12000, 0}},
        {3, false, {48000, 16000, 8000, 8000}},
        {4, false, {48000, 48000, 16000, 8000}},
        // B' = 80000 - 288 = 79712: 0.6 B' = 47827, 0.2 B' = 15942; R = 79712 - 63913 = 15799.
        {4, true, {47827 + 9479, 47827, 15942 + 6320, 144}},
    };
    // Away from top layer drop, the slots of a repeating group add up to its pictures' bits. At
    // 20000 bits per picture, mode 3 spends 48000 + 16000 + 2 x 8000 = 80000 over four pictures,
    // and mode 2 spends 28000 + 12000 = 40000 over two. With top layer drop, the two level-3
    // pictures keep 144 bits each, which is the 288 taken off, and the remainder R is split 0.6 to
    // level 0 and 0.4 to level 2.
    for (const Case &c : cases) {
        ZetRCState rc = Layer(ZET_RC_NORMAL, c.mode, 600, 30);
        rc.topLayerDrop = c.topDrop ? ZET_TRUE : ZET_FALSE;
        ASSERT_EQ(ZetRCSetBudgets(&rc), (uint32_t)ZET_RC_OK);
        // In modes 0 and 1 only the first slot is compared; the zeros in the rest of their rows
        // are not checked.
        for (int t = 0; t < (c.mode < 2 ? 1 : 4); ++t)
            EXPECT_NEAR(rc.budget[t], c.slot[t], 1) << c.mode << c.topDrop << t;
        // The bound is a twentieth of a second of the bit rate, 600000 / 20, and so is the same in
        // every mode.
        EXPECT_EQ(rc.bound, 30000);
    }
    // ZetRCGetFrameQP reports the bad mode as well, since it recomputes the budgets for each
    // picture. ZetRCFinishFrame is given a bad method on top and reports that one.
    ZetRCState bad = Layer(ZET_RC_NORMAL, 5, 600, 30);
    EXPECT_EQ(ZetRCSetBudgets(&bad), (uint32_t)ZET_RC_BAD_LAYERING_MODE);
    ZetRCPicture p = Picture(0);
    EXPECT_EQ(ZetRCGetFrameQP(&bad, &p), (uint32_t)ZET_RC_BAD_LAYERING_MODE);
    bad.method = 4;
    EXPECT_EQ(ZetRCFinishFrame(&bad, &p, 100, 30, ZET_FALSE), (uint32_t)ZET_RC_BAD_METHOD);
}

TEST(ZetH264EncRateControl, BudgetsAtOneHundredMegabits) {
    // Four pictures at 1 fps hold 400000000 bits, so multiplying by a 20-bit share needs 64-bit
    // arithmetic. The share 0.6 is 629145.6 in that format; losing the fraction costs about 229
    // bits here, which the tolerance of 500 covers.
    ZetRCState rc = Layer(ZET_RC_NORMAL, 4, 100000, 1);
    // Shares and the bound factor are 20-bit fractions: within a few hundred bits.
    EXPECT_NEAR(rc.budget[0], 240000000, 500);
    EXPECT_NEAR(rc.budget[2], 80000000, 500);
    EXPECT_NEAR(rc.bound, 5000000, 50);
}

TEST(ZetH264EncRateControl, FirstAndIdrQp) {
    struct Case {
        uint32_t method;
        // Compared with the layer's 600 kbit/s: 200 leaves the rate above the estimate, while 600
        // is equal and already counts as starved.
        uint32_t minEstimateKbps;
        uint32_t framesCoded;
        uint32_t lastQp0;
        int64_t fullness;
        uint32_t mbCount;
        uint32_t qp;
    } cases[] = {
        {ZET_RC_NORMAL, 200, 0, 0, 0, 396, 30},       // rate above the estimate: initialQp
        {ZET_RC_NORMAL, 600, 0, 0, 0, 396, 34},       // not above: + 4
        {ZET_RC_NORMAL, 200, 3, 20, 0, 396, 26},      // IDR after the first
        {ZET_RC_NORMAL, 200, 3, 30, 0, 396, 32},      // at least prev + 2
        {ZET_RC_NORMAL, 600, 3, 30, 0, 396, 34},      // prev + 4 when starved
        {ZET_RC_NORMAL, 200, 3, 50, 0, 396, 51},      // at most 51
        {ZET_RC_SHARED, 200, 3, 10, 150000, 396, 36},   // h = 2 x 75000 - fullness = 0
        {ZET_RC_SHARED, 200, 3, 10, 60000, 396, 26},    // h = 90000
        {ZET_RC_SHARED, 200, 3, 10, -100000, 1000, 24}, // h = 250000, N 401..1200
        {ZET_RC_SHARED, 200, 3, 10, -900000, 1300, 20}, // h above 800000
    };
    for (const Case &c : cases) {
        // In the shared rows the last QP of 10 has no visible effect: the result follows h, the
        // room left below twice the bound, and falls as h grows. For example, a fullness of
        // -100000 gives h = 150000 + 100000 = 250000. The bound of 75000 is an eighth of a second
        // at 600 kbit/s.
        ZetRCState rc = Layer(c.method, 0, 600, 30); // method 3 bound 75000
        rc.minEstimate = c.minEstimateKbps;
        rc.framesCoded = c.framesCoded;
        rc.lastQp[0] = c.lastQp0;
        rc.fullness = c.fullness;
        rc.mbCount = c.mbCount;
        ZetRCPicture p = Picture(0, true);
        ASSERT_EQ(ZetRCGetFrameQP(&rc, &p), (uint32_t)ZET_RC_OK);
        EXPECT_EQ(rc.qp, c.qp) << c.method << " " << c.fullness;
    }
}

TEST(ZetH264EncRateControl, SharedIdrFollowsBaseLayer) {
    ZetRCState base = Layer(ZET_RC_SHARED, 0, 600, 30);
    base.qp = 31;
    ZetRCState rc = Layer(ZET_RC_SHARED, 0, 600, 30);
    // The lower layer is linked by pointer, so base has to stay alive while rc is used. Its QP of
    // 31 plus 2 gives the expected 33, and the layer's own last QP of 20 does not pull it down.
    rc.lower = &base;
    rc.framesCoded = 4;
    rc.lastQp[0] = 20;
    ZetRCPicture p = Picture(0, true);
    ZetRCGetFrameQP(&rc, &p);
    EXPECT_EQ(rc.qp, 33u);
}

// One steady P picture at level t after warm-up; returns the picture QP.
struct Step {
    uint32_t method;
    uint32_t t;
    // Used as the last QP of all four levels, so it is also the level-0 floor for a step at an
    // upper level.
    uint32_t prev;
    uint32_t lastBits;
    int64_t fullness;
    // The expected result, read only by the table test; RunStep itself ignores it.
    uint32_t qp;
};

// Puts every level on budget at the same QP, then overrides the bits of the level under test, so
// the change in QP comes from that level and the buffer alone. Eight coded pictures take the state
// past its first-picture handling, and the steady state keeps the shares from moving during the
// call.
uint32_t RunStep(const Step &s, ZetRCState *out = nullptr) {
    ZetRCState rc = Layer(s.method, 4, 600, 30);
    rc.framesCoded = 8;
    rc.atbaState = ZET_RC_ATBA_STEADY;
    for (uint32_t t = 0; t < 4; ++t) {
        rc.lastQp[t] = s.prev;
        rc.lastBits[t] = (uint32_t)rc.budget[t];
    }
    rc.lastBits[s.t] = s.lastBits;
    rc.fullness = s.fullness;
    ZetRCPicture p = Picture(s.t);
    EXPECT_EQ(ZetRCGetFrameQP(&rc, &p), (uint32_t)ZET_RC_OK);
    if (out != nullptr)
        *out = rc;
    return rc.qp;
}

TEST(ZetH264EncRateControl, ChangeLimitsAndBuffer) {
    // Budgets at level 0: 48000; level 3: 8000.
    const Step cases[] = {
        // On budget: the QP stays.
        {ZET_RC_NORMAL, 0, 30, 48000, 0, 30},
        // Far over budget (ratio clamp 3.0: +4.75 QP) within the limits.
        {ZET_RC_NORMAL, 0, 30, 480000, 0, 34},
        // Far under budget: prev above 27 allows -5, ratio 0.3 gives -5.2.
        {ZET_RC_NORMAL, 0, 30, 1000, 0, 25},
        // prev 27 or below: only -2.
        {ZET_RC_NORMAL, 0, 27, 1000, 0, 25},
        // Level 3 above 27: -3.
        {ZET_RC_NORMAL, 3, 30, 10, 0, 30},
        // Buffer above the bound adds 3 (target pulled down too).
        {ZET_RC_NORMAL, 0, 30, 48000, 40000, 30 + 3 + 3},
        // Below the negative bound subtracts 1.
        {ZET_RC_NORMAL, 0, 30, 48000, -40000, 30 - 3 - 1},
        // Method 3: +3 at most, -3 at most.
        {ZET_RC_SHARED, 0, 30, 480000, 0, 30},
    };
    // The QP changes quoted in the table equal 3 x log2(ratio): a ratio of 3.0 gives +4.75, so 30
    // becomes 34, and 0.3 gives -5.2, which the limit of -5 holds at 25. The level-3 row allows -3
    // but still expects 30, because RunStep puts level 0 at 30 too and upper levels do not go
    // below it.
    for (const Step &s : cases)
        EXPECT_EQ(RunStep(s), s.qp) << s.method << " t" << s.t << " prev " << s.prev << " bits " << s.lastBits
                                    << " F " << s.fullness;
}

TEST(ZetH264EncRateControl, UpperLevelsNotBelowLevelZero) {
    ZetRCState rc;
    // Level 2 far under budget with level 0 at 36: clamped to 36.
    Step s{ZET_RC_NORMAL, 2, 40, 100, 0, 0};
    RunStep(s, &rc);
    ZetRCState again = Layer(ZET_RC_NORMAL, 4, 600, 30);
    again.framesCoded = 8;
    again.atbaState = ZET_RC_ATBA_STEADY;
    // With level 0 at 38 and the others at 40, the permitted drop of 3 at level 3 would reach 37,
    // so the floor is what keeps the result up.
    std::fill(again.lastQp, again.lastQp + 4, 40u);
    again.lastQp[0] = 38;
    again.lastBits[2] = 100;
    for (uint32_t t : {1u, 2u, 3u}) {
        ZetRCPicture p = Picture(t);
        ZetRCGetFrameQP(&again, &p);
        EXPECT_GE(again.qp, 38u) << t;
    }
}

TEST(ZetH264EncRateControl, BufferUpdateAndMinimumQpCredit) {
    struct Case {
        uint32_t qp;
        uint32_t bits;
        bool halve;
        int64_t fullness;
    } cases[] = {
        {30, 58000, false, 10000},  // 58000 - 48000
        {30, 20000, false, -28000}, // credit
        {10, 20000, false, 0},      // at the minimum QP: no credit
        {30, 29000, true, 10000},   // counted twice while halving
        {30, 200000, false, 60000}, // limited to 2 x bound
        {30, 10, false, -30300},    // limited to -1.01 x bound
    };
    for (const Case &c : cases) {
        // Mode 4 gives level 0 a budget of 48000 and the bound is 30000. The row at QP 10 matches
        // the minimum QP set by Layer: there the coder could not have spent more, so the 28000
        // unused bits are not saved for later pictures. The last two rows would be 152000 and
        // -47990 without the limits.
        ZetRCState rc = Layer(ZET_RC_NORMAL, 4, 600, 30);
        rc.framesCoded = 8;
        rc.qp = c.qp;
        ZetRCPicture p = Picture(0);
        p.flags = c.halve ? (uint32_t)ZET_RC_FLAG_HALVE : 0u;
        ZetRCFinishFrame(&rc, &p, c.bits, c.qp, ZET_FALSE);
        EXPECT_EQ(rc.fullness, c.fullness) << c.qp << " " << c.bits;
    }
}

TEST(ZetH264EncRateControl, AtbaShareUpdates) {
    struct Case {
        uint32_t state;
        uint32_t s0Percent;
        uint32_t gdLevel;
        double s0, s2;
    } cases[] = {
        {ZET_RC_ATBA_RESET, 60, 0, 0.5, 0.2},     // configured shares copied (configured 50 %)
        {ZET_RC_ATBA_TO_BASE, 50, 0, 0.55, 0.2 - 0.05 / 3},
        {ZET_RC_ATBA_TO_BASE, 58, 0, 0.6, 0.2 - 0.02 / 3}, // d limited by the maximum 0.6
        {ZET_RC_ATBA_TO_TOP, 50, 0, 0.45, 0.2 + 0.05 / 3},
        {ZET_RC_ATBA_TO_TOP, 22, 0, 0.2, 0.2 + 0.02 / 3},  // settles at 0.2
        {ZET_RC_ATBA_TO_TOP, 3, 0, 0.2, 0.2 - 0.17 / 3},   // below 0.2 it moves back up
        {ZET_RC_ATBA_STEADY, 60, 2, 0.25, 0.25},           // a GD temporal level evens them out
    };
    // A change d of the level-0 share is spread over three other slots, level 2 once and level 3
    // twice in four pictures, which is why level 2 moves by d / 3. From 0.58 towards the base, d
    // is cut to 0.02 by the maximum of 0.6, and level 2 loses 0.02 / 3. From 0.03 towards the top,
    // the share rises by 0.17 to its lower end of 0.2.
    for (const Case &c : cases) {
        ZetRCState rc = Layer(ZET_RC_NORMAL, 4, 600, 30);
        ZetRCSetShares(&rc, 50, 20, 10);
        rc.framesCoded = 8;
        std::fill(rc.lastQp, rc.lastQp + 4, 30u);
        // Levels 0 and 1 carry equal shares in this mode, so both are moved away from the
        // configured 50 %. This is what lets the reset row show that the configured value is
        // copied back.
        rc.share[0] = rc.share[1] = (uint32_t)(c.s0Percent * kOne / 100);
        rc.atbaState = c.state;
        ZetRCPicture p = Picture(0);
        p.gdTemporalLevel = c.gdLevel;
        ZetRCGetFrameQP(&rc, &p);
        EXPECT_NEAR(rc.share[0] / (double)kOne, c.s0, 1e-5) << c.state << " " << c.s0Percent;
        EXPECT_NEAR(rc.share[2] / (double)kOne, c.s2, 1e-5) << c.state << " " << c.s0Percent;
        // One level-0 picture carries out the pending move and returns to steady, so a request is
        // not applied twice.
        EXPECT_EQ(rc.atbaState, (uint32_t)ZET_RC_ATBA_STEADY);
    }
}

TEST(ZetH264EncRateControl, AtbaNextStateFromQpGap) {
    struct Case {
        uint32_t flags;
        uint32_t prev0;
        uint32_t lastBitsPercent; // of the level-2 budget
        uint32_t state;
    } cases[] = {
        {ZET_RC_FLAG_BOTH_LOW, 30, 100, ZET_RC_ATBA_TO_BASE}, // gap 0 (level 2 clamped to level 0)
        {ZET_RC_FLAG_LOW0, 30, 100, 99},                       // one flag: unchanged
    };
    for (const Case &c : cases) {
        ZetRCState rc = Layer(ZET_RC_NORMAL, 4, 600, 30);
        rc.framesCoded = 8;
        std::fill(rc.lastQp, rc.lastQp + 4, c.prev0);
        // 99 is no real state, so finding it afterwards proves that the call left the field alone.
        rc.atbaState = 99;
        ZetRCPicture p = Picture(2);
        p.flags = c.flags;
        ZetRCGetFrameQP(&rc, &p);
        EXPECT_EQ(rc.atbaState, c.state) << c.flags;
    }
    // Level 2 with a large gap above level 0.
    ZetRCState rc = Layer(ZET_RC_NORMAL, 4, 600, 30);
    rc.framesCoded = 8;
    // With the upper levels at 40 and level 0 at 30, the new QP stays above 36, a gap of at least
    // 7. Level 2 is then coded much more coarsely than level 0, and the next move takes bits from
    // level 0 to the upper levels.
    std::fill(rc.lastQp, rc.lastQp + 4, 40u);
    rc.lastQp[0] = 30;
    ZetRCPicture p = Picture(2);
    p.flags = ZET_RC_FLAG_BOTH_LOW;
    ZetRCGetFrameQP(&rc, &p);
    EXPECT_GT(rc.qp, 36u);
    EXPECT_EQ(rc.atbaState, (uint32_t)ZET_RC_ATBA_TO_TOP);
}

TEST(ZetH264EncRateControl, GdTemporalChangeWidensRatioClamp) {
    // Ratio 10: clamped to 3.0 (+4.75 QP) or, on a GD change, 5.0 (+6.97).
    for (const bool changed : {false, true}) {
        // Mode 0 budgets 20000 bits, so 200000 is ten times over. The fraction of the new QP is
        // dropped: 34.75 becomes 34 and 36.97 becomes 36. Share adaptation is switched off so that
        // the ratio alone decides.
        ZetRCState rc = Layer(ZET_RC_NORMAL, 0, 600, 30);
        rc.framesCoded = 8;
        rc.atbaEnabled = ZET_FALSE;
        rc.lastQp[0] = 30;
        rc.lastBits[0] = 200000;
        ZetRCPicture p = Picture(0);
        p.gdLevelChanged = changed ? ZET_TRUE : ZET_FALSE;
        ZetRCGetFrameQP(&rc, &p);
        EXPECT_EQ(rc.qp, changed ? 36u : 34u);
    }
}

TEST(ZetH264EncRateControl, FixedPointAgainstLibm) {
    for (const double v : {0.01, 0.3, 0.7, 1.0, 2.0, 3.3, 5.0, 100.0, 12345.678, 4000000.0}) {
        // The square root takes and returns 20-bit fixed point, while ZetRCLog2 takes a plain
        // integer and returns fixed point. The largest input here, 4000000 x 2^20, needs more than
        // 32 bits. A tolerance of 16 units is about 0.000015.
        const uint64_t fixed = (uint64_t)std::llround(v * kOne);
        EXPECT_NEAR((double)ZetRCSqrt(fixed), std::sqrt(fixed / (double)kOne) * kOne, 16.0) << v;
    }
    for (const uint64_t v : {1ull, 2ull, 3ull, 7ull, 1000ull, 262144ull, 94906266ull, 123456789012ull}) {
        EXPECT_NEAR((double)ZetRCLog2(v), std::log2((double)v) * kOne, 16.0) << v;
    }
    // The step is 0.25 at QP 0 and doubles every 6 QP.
    EXPECT_EQ(ZetRCQstep(0), 262144u);
    EXPECT_EQ(ZetRCQstep(6), 524288u);
}

TEST(ZetH264EncRateControl, RefreshReduction) {
    const struct {
        uint32_t m, r;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {13, 6}, {14, 7}, {61, 20}, {215, 50}, {216, 51}, {220, 51}, {500, 51}};
    // Pairs such as 13 and 14 or 215 and 216 sit on either side of a step, so a result shifted by
    // one counter value fails. Above 216 the reduction stays at 51.
    for (const auto &c : cases)
        EXPECT_EQ(ZetRCRefreshReduction(c.m), c.r) << c.m;
}

TEST(ZetH264EncRateControl, BackgroundRefreshQp) {
    struct Case {
        uint32_t step, minQp, pictureQp;
        int64_t fullness;
        bool cycleEnd;
        // Read and written by the call: the magnitude selects the reduction and a negative sign
        // survives, as the cycle-end row shows with -14 giving the same QP as 14.
        int32_t counter;
        uint32_t qp;
        int32_t counterAfter;
    } cases[] = {
        {0, 20, 30, 0, false, 7, 30, 0},          // no step: counter cleared
        {1, 20, 30, -10000, false, 7, 30, 66},    // 51 - 4 = 47, limited to 30: R must reach 21
        {4, 20, 30, -10000, false, 14, 23, 14},   // 51 - 4 x 7 = 23
        {4, 20, 30, 0, false, 14, 27, 13},        // full buffer: m 13 -> R 6 -> 27
        {4, 20, 30, 0, true, -14, 23, -14},       // cycle end: no step back, sign kept
        {4, 40, 30, -10000, false, 14, 30, 14},   // 51 - 28 below the floor 40: picture QP
    };
    for (const Case &c : cases) {
        // The QP is 51 - step x R(counter), held to the picture QP from above; a value under the
        // floor also gives the picture QP instead of the floor. A fullness of -10000 leaves room
        // in the buffer, so the counter stands, while 0 makes it step back before use: 14 becomes
        // 13, R falls from 7 to 6 and the QP rises from 23 to 27.
        ZetRCState rc = Layer(ZET_RC_NORMAL, 0, 600, 30);
        rc.maxQp = 51;
        rc.fullness = c.fullness;
        rc.target = 20000;
        ZetH264EncModeCfg cfg{c.step, c.minQp, ZET_TRUE};
        // A copy, because the call writes the counter back and the table is constant.
        int32_t n = c.counter;
        EXPECT_EQ(ZetRCBackgroundRefreshQp(&rc, &cfg, c.pictureQp, c.cycleEnd ? ZET_TRUE : ZET_FALSE, &n), c.qp)
            << c.step << " " << c.counter;
        EXPECT_EQ(n, c.counterAfter) << c.step << " " << c.counter;
    }
}

TEST(ZetH264EncRateControl, EdgeQpTable) {
    const struct {
        uint32_t qp, delta, result;
    } cases[] = {{0, 100, 0}, {15, 100, 15}, {16, 100, 15}, {20, 100, 18}, {30, 100, 26},
                 {40, 100, 35}, {51, 100, 44}, {30, 4, 26}, {3, 4, 0}};
    // A delta of 100 selects the table, which leaves 15 unchanged and lowers 30 to 26. A delta of
    // 4 is subtracted directly, 30 - 4 = 26, and stops at 0 when the QP is smaller, as for 3.
    for (const auto &c : cases)
        EXPECT_EQ(ZetRCEdgeQp(c.qp, c.delta), c.result) << c.qp << " " << c.delta;
}

// A macroblock's 16 vectors, all equal.
struct Mb {
    ZetH264MotionVector mv[16];
    explicit Mb(int16_t x = 0, int16_t y = 0) {
        for (auto &v : mv)
            v = {x, y};
    }
    // Block (bx, by) in 4x4 units.
    Mb &Set(int bx, int by, int16_t x, int16_t y) {
        // Vectors are stored by 8x8 quarter and then by 4x4 block within it, not row by row. Block
        // (2, 1) is index 0 + 4 + 2 + 0 = 6, and (2, 0) is 4, not 2.
        mv[8 * (by / 2) + 4 * (bx / 2) + 2 * (by % 2) + (bx % 2)] = {x, y};
        return *this;
    }
};

TEST(ZetH264EncRateControl, MotionEdgeRules) {
    // The last four are named after the side on which they are placed, not after their direction:
    // left moves right, right moves left, up moves down and down moves up, so each heads towards
    // the macroblock in the middle.
    const Mb still, moving(8, 0), left(8, 0), right(-8, 0), up(0, 8), down(0, -8);
    Mb inner = still;
    // Blocks (1, 0) and (2, 0) are direct neighbours across the 8x8 boundary and differ by 6, more
    // than the threshold of 4, so the edge is found without any neighbouring macroblock.
    inner.Set(1, 0, 6, 0).Set(2, 0, 0, 0);
    struct Case {
        const char *name;
        uint32_t rule;
        const Mb *self, *l, *r, *a, *b;
        bool edge;
    } cases[] = {
        {"rule 0: moving beside a still neighbour", 0, &moving, &still, nullptr, nullptr, nullptr, true},
        {"rule 0: moving, neighbours moving alike", 0, &moving, &moving, &moving, nullptr, nullptr, false},
        {"rule 0: differs but no still neighbour", 0, &moving, &right, nullptr, nullptr, nullptr, false},
        {"rule 0: no neighbours", 0, &moving, nullptr, nullptr, nullptr, nullptr, false},
        {"rule 0: differs on one side, still on another", 0, &still, &moving, nullptr, &still, nullptr, true},
        {"rule 0: still on one side, differs on a later one", 0, &still, &still, &right, nullptr, nullptr, true},
        {"rule 1 test 1: inside", 1, &inner, nullptr, nullptr, nullptr, nullptr, true},
        {"rule 1 test 2: left right-moving, right left-moving", 1, &still, &left, &right, nullptr, nullptr, true},
        {"rule 1 test 2 without right neighbour", 1, &still, &left, nullptr, nullptr, nullptr, false},
        {"rule 1 test 3: own faster than right, left moving right", 1, &moving, &left, &still, nullptr, nullptr, true},
        {"rule 1 test 4: above down-moving, below up-moving", 1, &still, nullptr, nullptr, &up, &down, true},
        {"rule 1 test 5: own faster down than below", 1, &up, nullptr, nullptr, &up, &still, true},
        {"rule 1: all moving alike", 1, &moving, &moving, &moving, &moving, &moving, false},
    };
    // Rule 0 needs two things, a neighbour that differs by more than the threshold and a neighbour
    // that is still, but they may be on different sides and in either order. A null pointer stands
    // for a side without a usable neighbour and adds nothing to either condition.
    for (const Case &c : cases) {
        const ZetRCEdgeBlocks blocks{c.self->mv, c.l ? c.l->mv : nullptr, c.r ? c.r->mv : nullptr,
                                     c.a ? c.a->mv : nullptr, c.b ? c.b->mv : nullptr};
        EXPECT_EQ(ZetRCMotionEdge(&blocks, c.rule, 4) != ZET_FALSE, c.edge) << c.name;
    }
}

TEST(ZetH264EncRateControl, ZeroTargetWarnsAndAverageQpLogged) {
    EncoderLog log;
    ZetRCState rc = Layer(ZET_RC_NORMAL, 0, 600, 30);
    rc.framesCoded = 8;
    rc.budget[0] = 0;
    rc.atbaEnabled = ZET_FALSE;
    rc.lastQp[0] = 30;
    ZetRCPicture p = Picture(0);
    // Budgets are recomputed each picture; a zero bit rate setting gives 100 bit/s.
    ZetRCSetBitrate(&rc, 0);
    // 100 bit/s over 1000 pictures per second is a tenth of a bit per picture, so the recomputed
    // target comes out as zero and the warning is reached without a division by a zero frame rate.
    rc.frameRate = 1000;
    // Sixty calls fill one averaging interval. ZetRCFinishFrame is not called, so the average is
    // gathered while the picture QP is chosen.
    for (int i = 0; i < 60; ++i)
        ZetRCGetFrameQP(&rc, &p);
    bool warned = false, averaged = false;
    for (const auto &entry : log.capture.entries()) {
        warned = warned || entry.message == "rc->currentTargetB == 0";
        // Searching backwards from position 0 tests for a prefix; the average that follows it is
        // not checked.
        averaged = averaged || entry.message.rfind("SL[0] Average QP for interval of 60 frames = ", 0) == 0;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(averaged);
}

// Scripted coder: bits proportional to complexity / Qstep. The controller
// settles within 10 % of the target.
TEST(ZetH264EncRateControl, ScriptedCoderMeetsTarget) {
    for (const uint32_t kbps : {300u, 800u, 2000u}) {
        for (const uint32_t method : {(uint32_t)ZET_RC_NORMAL, (uint32_t)ZET_RC_HME}) {
            ZetRCState rc = Layer(method, 0, kbps, 30);
            rc.minQp = 10;
            rc.maxQp = 51;
            uint64_t total = 0;
            for (int i = 0; i < 300; ++i) {
                ZetRCPicture p = Picture(0, i == 0, 400 + (i % 7) * 20);
                ZetRCGetFrameQP(&rc, &p);
                // Closes the loop: the QP sets the scripted bits, and these feed the next QP
                // through ZetRCFinishFrame. At QP 34 the step is 32, so a complexity of 400 costs
                // 25000 bits, close to the 26667 per picture of 800 kbit/s. The complexity cycles
                // through seven values, and the first picture costs four times as much, so the
                // controller also has to recover from an expensive start.
                const double qstep = std::pow(2.0, (rc.qp - 4) / 6.0);
                const uint32_t bits = (uint32_t)(p.complexity * 2000.0 / qstep) * (i == 0 ? 4 : 1);
                total += bits;
                ZetRCFinishFrame(&rc, &p, bits, rc.qp, ZET_FALSE);
            }
            // 300 pictures at 30 fps last 10 seconds, so this is the total divided by 10, in
            // kbit/s.
            const double achieved = total * 30.0 / 300.0 / 1000.0;
            EXPECT_NEAR(achieved, kbps, kbps * 0.1) << kbps << " method " << method;
        }
    }
}

TEST(ZetH264EncRateControl, MacroblockQpTakesTheLowerRule) {
    struct Case {
        uint32_t method, step, flags;
        bool intra, edge, si;
        uint32_t qp;
    } cases[] = {
        {ZET_RC_FIXED_QP, 4, 0, false, true, true, 30}, // fixed QP: the picture QP
        {ZET_RC_NORMAL, 0, 0, false, false, true, 30},  // neither applies
        {ZET_RC_NORMAL, 4, 0, false, false, true, 23},  // refresh: 51 - 4 x R(14)
        {ZET_RC_NORMAL, 4, 1, false, false, true, 30},  // picture flags stop the refresh
        {ZET_RC_NORMAL, 0, 0, false, true, true, 26},   // edge: table at 30
        {ZET_RC_NORMAL, 0, 0, true, true, true, 30},    // not in intra pictures
        {ZET_RC_NORMAL, 0, 0, false, true, false, 30},  // improvement off
        {ZET_RC_NORMAL, 4, 0, false, true, true, 23},   // both: the lower
        {ZET_RC_NORMAL, 1, 0, false, true, true, 26},   // both: refresh 30 (limited), edge 26
    };
    for (const Case &c : cases) {
        ZetRCState rc = Layer(c.method, 0, 600, 30);
        rc.maxQp = 51;
        // Leaves room in the buffer, so the refresh counter of 14 is not stepped back. With R = 7
        // the refresh rule gives 23; after a step back it would give 27.
        rc.fullness = -10000;
        rc.target = 20000;
        const ZetH264EncModeCfg refresh{c.step, 20, ZET_TRUE};
        // Fresh for each case, because the refresh rule may write the counter back through the
        // pointer.
        int32_t counter = 14;
        // The final 100 is the edge delta that selects the table, so an edge at picture QP 30
        // gives 26. When both rules apply the smaller QP wins: 23 against 26 with step 4, but 26
        // against 30 with step 1, where 51 - 7 = 44 is first limited to the picture QP.
        const ZetRCMacroblock mb{30, c.flags, c.intra ? ZET_TRUE : ZET_FALSE, ZET_FALSE, &counter,
                                 c.edge ? ZET_TRUE : ZET_FALSE, c.si ? ZET_TRUE : ZET_FALSE, 100};
        EXPECT_EQ(ZetRCMacroblockQp(&rc, &refresh, &mb), c.qp)
            << c.method << " step " << c.step << " flags " << c.flags << " edge " << c.edge;
    }
}

TEST(ZetH264EncRateControl, MotionEdgeMapSkipsIntraMacroblocks) {
    // 3 x 1 macroblocks: still | moving | intra (moving vectors ignored).
    ZetH264MbData records[3] = {};
    records[0].kind = ZET_H264_MB_P;
    records[1].kind = ZET_H264_MB_P;
    records[2].kind = ZET_H264_MB_INTRA_16X16;
    for (int i = 0; i < 16; ++i) {
        records[1].mv[i] = {8, 0};
        records[2].mv[i] = {8, 0};
    }
    // Neither 0 nor 1, so an entry that the map fails to write is noticed.
    uint8_t flags[3] = {9, 9, 9};
    ZetRCMotionEdgeMap(records, 3, 1, 0, 4, flags);
    EXPECT_EQ(flags[0], 0); // differs from its neighbour, but no neighbour is still
    EXPECT_EQ(flags[1], 1); // moving beside a still inter neighbour
    EXPECT_EQ(flags[2], 0); // intra
}

// The map's rule 0 takes the four sides of a macroblock at once: over random
// pictures of inter and intra macroblocks, with vectors up to the 16-bit ends
// and thresholds down to 0 and below, it gives what the rule gives for each
// macroblock and its inter neighbours.
TEST(ZetH264EncRateControl, MotionEdgeMapEqualsTheRuleOfEachMacroblock) {
    constexpr uint32_t kW = 7, kH = 5;
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 random(175);
    const int16_t values[] = {0, 1, -1, 3, -4, 5, 8, -8, 100, -2048, 8191, 32767, -32768, -32767};
    for (uint32_t round = 0; round < 300; ++round) {
        std::vector<ZetH264MbData> records(kW * kH);
        for (ZetH264MbData &r : records) {
            r.kind = random() % 4 == 0 ? ZET_H264_MB_INTRA_16X16 : random() % 2 ? ZET_H264_MB_P : ZET_H264_MB_P_SKIP;
            // About a third of the macroblocks stand still; without enough of them rule 0, which
            // needs a still neighbour, would seldom find an edge.
            const bool still = random() % 3 == 0;
            for (ZetH264MotionVector &v : r.mv) {
                v.x = still ? 0 : values[random() % std::size(values)];
                v.y = still || random() % 2 ? 0 : values[random() % std::size(values)];
            }
        }
        // Differences between 16-bit vectors reach 32767 + 32768 = 65535, so the threshold of
        // 40000 can still be exceeded, but only if the difference is computed in more than 16
        // bits. At 0 and below, even small or zero differences are put to the test.
        const int32_t threshold = std::array<int32_t, 6>{4, 8, 1, 0, -3, 40000}[round % 6];
        uint8_t flags[kW * kH];
        ZetRCMotionEdgeMap(records.data(), kW, kH, 0, threshold, flags);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                // Intra macroblocks yield null, both as a neighbour and as the macroblock itself;
                // in the second case the rule has to report no edge, since the map writes 0 there.
                const auto mv = [&](uint32_t i) -> const ZetH264MotionVector * {
                    return records[i].kind > ZET_H264_MB_UNUSABLE_BASE ? records[i].mv : nullptr;
                };
                const uint32_t i = y * kW + x;
                // The bounds are tested before indexing because the indices are unsigned: i - 1 at
                // x = 0 would name the previous row's last macroblock, or wrap around at the first
                // one.
                const ZetRCEdgeBlocks blocks{mv(i), x > 0 ? mv(i - 1) : nullptr, x + 1 < kW ? mv(i + 1) : nullptr,
                                             y > 0 ? mv(i - kW) : nullptr, y + 1 < kH ? mv(i + kW) : nullptr};
                ASSERT_EQ(flags[i], ZetRCMotionEdge(&blocks, 0, threshold) ? 1 : 0)
                    << "round " << round << " mb " << x << "," << y << " threshold " << threshold;
            }
    }
}

// Row ranges, as band threads share the map out, give the whole map's flags
// (they read the rows around them) and write nothing outside their rows.
TEST(ZetH264EncRateControl, MotionEdgeRowsPieceTogetherTheMap) {
    constexpr uint32_t kW = 6, kH = 7;
    std::mt19937 random(1750);
    std::vector<ZetH264MbData> records(kW * kH);
    for (ZetH264MbData &r : records) {
        r.kind = random() % 5 == 0 ? ZET_H264_MB_INTRA_16X16 : ZET_H264_MB_P;
        const bool still = random() % 3 == 0;
        for (ZetH264MotionVector &v : r.mv)
            v = still ? ZetH264MotionVector{0, 0} : ZetH264MotionVector{(int16_t)(random() % 17 - 8), 0};
    }
    const struct {
        uint32_t parts;
        uint32_t rule;
    } cases[] = {{2, 0}, {3, 0}, {4, 0}, {7, 0}, {2, 1}, {4, 1}};
    for (const auto &c : cases) {
        uint8_t whole[kW * kH], pieces[kW * kH];
        ZetRCMotionEdgeMap(records.data(), kW, kH, c.rule, 2, whole);
        // Flags are 0 or 1, so 0xEE marks what has not been written. It reveals writes above a
        // range, and in the final comparison also any row that no range covered.
        memset(pieces, 0xEE, sizeof pieces);
        // Last rows first: what lies above a range is still untouched after it.
        for (uint32_t part = c.parts; part-- > 0;) {
            // The end of one range is computed like the start of the next, so the ranges neither
            // overlap nor leave gaps when the rows do not divide evenly: 7 rows in 4 parts start
            // at rows 0, 1, 3 and 5.
            const uint32_t firstRow = kH * part / c.parts;
            ZetRCMotionEdgeRows(records.data(), kW, kH, firstRow, kH * (part + 1) / c.parts, c.rule, 2, pieces);
            for (uint32_t i = 0; i < kW * firstRow; ++i)
                ASSERT_EQ(pieces[i], 0xEE) << "row range " << part << " of " << c.parts << " wrote mb " << i;
        }
        EXPECT_EQ(0, memcmp(whole, pieces, sizeof whole)) << c.parts << " parts, rule " << c.rule;
    }
}

TEST(ZetH264EncRateControl, LongTermQpMovesTheSpatialFilter) {
    EncoderLog log;
    ZetRCState rc = Layer(ZET_RC_NORMAL, 0, 600, 30);
    rc.topCoded = ZET_TRUE;
    rc.spatialFilter = ZET_TRUE;
    rc.framesCoded = 8;
    ZetRCPicture p = Picture(0);
    // 45 - 18 x (255/256)^n passes 32 once n > ln(18/13) / ln(256/255) = 83.1.
    rc.unclampedQp = 45;
    int pictures = 0;
    // The average follows unclampedQp, not the QP of 30 passed to the call. The picture limit ends
    // the loop if the filter never switches.
    while (rc.filterLevel == 0 && pictures < 100) {
        ZetRCFinishFrame(&rc, &p, 20000, 30, ZET_FALSE);
        ++pictures;
    }
    EXPECT_EQ(pictures, 84);
    // The average has 10 fraction bits. After the switch it stands at exactly 31, not at the 32 it
    // has just passed, and the descent below starts from there.
    EXPECT_EQ(rc.longTermQp, 31u << 10);
    rc.unclampedQp = 10;
    // The count carries on from 84, so this loop may take up to 116 more pictures.
    while (rc.filterLevel == 1 && pictures < 200) {
        ZetRCFinishFrame(&rc, &p, 20000, 30, ZET_FALSE);
        ++pictures;
    }
    EXPECT_EQ(rc.filterLevel, 0u);
    EXPECT_EQ(log.capture.count(ZET_LOG_LEVEL_INFO,
                                "Long-term average QP = 31, increasing spatial filtering filtering level 1"),
              1u);
    EXPECT_EQ(log.capture.count(ZET_LOG_LEVEL_INFO,
                                "Long-term average QP = 31, decreasing spatial filtering filtering level 0"),
              1u);
}

TEST(ZetH264EncRateControl, SharedBudgetChargesAtLevelZeroAndPassesExcessUp) {
    // 600 kbps at 30 fps: 20000 bits per picture, bound 75000.
    ZetRCState base = Layer(ZET_RC_SHARED, 4, 600, 30);
    ZetRCState upper = Layer(ZET_RC_SHARED, 4, 600, 30);
    // The link to the upper layer is what lets part of an excess move up; upper must outlive the
    // calls on base.
    base.upper = &upper;
    upper.accumulatedCount = 4; // its rate allows 80000 bits, half of it 40000
    base.framesCoded = upper.framesCoded = 8;
    const uint32_t bits[] = {70000, 70000, 70000, 70000};
    const uint32_t levels[] = {0, 3, 2, 3};
    for (int i = 0; i < 4; ++i) {
        ZetRCPicture p = Picture(levels[i]);
        ZetRCFinishFrame(&base, &p, bits[i], 30, ZET_FALSE);
        EXPECT_EQ(base.fullness, 0) << i; // nothing charged before the next level-0 picture
    }
    ZetRCPicture p = Picture(0);
    // The level-0 picture settles the four pictures before it. Its own 1000 bits are not part of
    // the 200000 but open the next group, hence the accumulated count of 1 afterwards. Only 40000
    // of the excess moves, so the base keeps 200000 - 40000 = 160000, still above its limit.
    ZetRCFinishFrame(&base, &p, 1000, 30, ZET_FALSE);
    // 280000 - 80000 = 200000; above 15/8 x 75000 = 140625 by 59375, of which 40000 move up.
    EXPECT_EQ(base.fullness, 160000);
    EXPECT_EQ(upper.fullness, 40000);
    EXPECT_EQ(base.accumulatedCount, 1u);
}

TEST(ZetH264EncRateControl, TopLayerDropGivesLowerLayersTheLevelThreeExcess) {
    ZetRCState rc;
    ZetRCStateConstruct(&rc, 0, 2); // not the top layer
    rc.method = ZET_RC_NORMAL;
    rc.temporalLayeringMode = 4;
    rc.topLayerDrop = ZET_TRUE;
    ZetRCSetShares(&rc, 40, 20, 40);
    rc.framesCoded = 8;
    std::fill(rc.lastQp, rc.lastQp + 4, 30u);
    // The reset state makes the level-0 picture start from the configured 40 / 20 / 40. Level 3 is
    // then cut from 0.4 to 0.1, and levels 0 and 2 each gain 0.1, a third of the 0.3 set free.
    rc.atbaState = ZET_RC_ATBA_RESET;
    ZetRCPicture p = Picture(0);
    ZetRCGetFrameQP(&rc, &p);
    EXPECT_NEAR(rc.share[3] / (double)kOne, 0.1, 1e-5);
    EXPECT_NEAR(rc.share[0] / (double)kOne, 0.5, 1e-5);
    EXPECT_NEAR(rc.share[2] / (double)kOne, 0.3, 1e-5);
}

TEST(ZetH264EncRateControl, AtbaCheckStopsOnALargeDeviation) {
    struct Case {
        uint32_t bits;
        uint32_t state;
    } cases[] = {{48000, ZET_RC_ATBA_TO_BASE}, {200000, ZET_RC_ATBA_STEADY}};
    for (const Case &c : cases) {
        ZetRCState rc = Layer(ZET_RC_NORMAL, 4, 600, 30);
        rc.framesCoded = 8;
        // The finished picture's bits take the place of this value, so the two cases differ only
        // in the level-0 part of the sum.
        rc.lastBits[0] = 48000;
        rc.lastBits[2] = 16000;
        rc.lastBits[3] = 8000;
        // Starts with a move pending: a small deviation from the 0.6 share leaves it in place,
        // while a large one cancels it.
        rc.atbaState = ZET_RC_ATBA_TO_BASE;
        ZetRCPicture p = Picture(0);
        p.flags = ZET_RC_FLAG_BOTH_LOW;
        ZetRCFinishFrame(&rc, &p, c.bits, 30, ZET_FALSE);
        EXPECT_EQ(rc.atbaState, c.state) << c.bits; // 48000 / 72000 deviates 0.07; 200000 / 224000 0.29
    }
}

} // namespace
