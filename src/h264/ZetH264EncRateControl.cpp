// Rate control of one coded layer. Products of two 20-fraction-bit values are
// rounded (+0x80000) and every intermediate is 64-bit, so rates up to
// 100 Mbit/s neither wrap nor lose their budget.
#include "h264/ZetH264EncRateControl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

#include "Os/ZetLog.h"
#include "h264/ZetH264EncModule.h"

namespace {

// Shares, ratios and quantiser steps are integers scaled by kOne, while bits, budgets and fullness
// are plain integers. Mul of a scaled and a plain value gives a plain value, and Div of two plain
// values gives a scaled one.
constexpr int64_t kOne = ZET_RC_ONE;
// Adding 0.5 before the truncating cast rounds to nearest for non-negative constants only:
// Fx(0.05) is 52428.8 rounded to 52429.
constexpr int64_t Fx(double v) { return (int64_t)(v * kOne + 0.5); }
int64_t Mul(int64_t a, int64_t b) { return (a * b + 0x80000) >> 20; }
// A zero divisor yields 0 instead of trapping, so callers for whom 0 would be a misleading ratio
// have to keep the divisor positive themselves. The quotient truncates: Div(60, 100) is 629145,
// just under 0.6.
int64_t Div(int64_t a, int64_t b) { return b == 0 ? 0 : (a << 20) / b; }

constexpr uint32_t kQpMax = 51;
// Serves as the floor for picture bits and also for complexity, which keeps both usable as
// divisors.
constexpr uint32_t kMinBits = 10;
constexpr uint32_t kMaxFramesCoded = 8;
constexpr uint32_t kWarmPictures = 5;
constexpr uint32_t kStatInterval = 60;
// Two top slots of kTopSlotBits each, the number of level 3 pictures in a four-picture period.
constexpr uint32_t kPeriodBudget = 288;
constexpr uint32_t kTopSlotBits = 144;
constexpr uint32_t kIdrQp = 26;
// Long-term QP values carry 10 fraction bits.
constexpr uint32_t kLongTermStart = 27 << 10;
constexpr uint32_t kLongTermRestart = 31 << 10;

// Refresh start indices: R(m) counts those not above m.
constexpr std::array<uint8_t, 51> kRefreshStarts = {
    1,   3,   5,   7,   9,   11,  14,  17,  20,  23,  26,  29,  33,  37,  41,  45,  49,
    53,  57,  61,  66,  71,  76,  82,  87,  92,  97,  102, 107, 112, 117, 122, 127, 132,
    137, 142, 147, 151, 156, 161, 166, 171, 176, 181, 186, 191, 196, 201, 206, 211, 216};

// Indexed directly by a QP of 0 to 51, so the index has to be limited before the lookup.
constexpr std::array<uint8_t, 52> kEdgeQp = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                             13, 14, 15, 15, 16, 17, 18, 18, 19, 20, 20, 21, 22,
                                             23, 24, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                                             35, 35, 35, 36, 37, 38, 39, 40, 41, 42, 43, 43, 44};

// The first QP of a shared-budget IDR picture without a base layer: rows by
// buffer headroom, columns by macroblock count (up to 400, 1200, above).
struct IdrRow {
    // Exclusive upper limit of the headroom; the rows must stay in ascending order because the
    // first match wins.
    int64_t below;
    uint8_t qp[3];
};
constexpr IdrRow kIdrTable[] = {
    {10000, {36, 36, 36}},  {20000, {32, 32, 36}},  {25000, {32, 32, 32}},  {50000, {30, 32, 32}},
    {75000, {28, 30, 32}},  {100000, {26, 30, 32}}, {150000, {24, 28, 30}}, {200000, {22, 26, 30}},
    {300000, {20, 24, 28}}, {400000, {20, 22, 26}}, {600000, {20, 20, 24}}, {800000, {20, 20, 22}},
};

// Headroom may be negative when the buffer is over twice its bound, and then the first row
// applies. For example, headroom 60000 with 1000 macroblocks takes the middle column of the row
// below 75000, giving QP 30.
uint32_t IdrTableQp(int64_t headroom, uint32_t mbCount) {
    const uint32_t column = mbCount <= 400 ? 0 : mbCount <= 1200 ? 1 : 2;
    for (const IdrRow &row : kIdrTable)
        if (headroom < row.below)
            return row.qp[column];
    // Headroom of 800000 bits or more passes every row.
    return 20;
}

bool Shared(const ZetRCState *rc) { return rc->method == ZET_RC_SHARED; }

// The bound is the tolerated buffer fullness: an eighth of a second's bits for the shared method,
// a twentieth otherwise. At 1000000 bit/s that is 125000 or 50000 bits. It depends on bitrate and
// method, so it is redone with the budgets.
void SetBound(ZetRCState *rc) {
    rc->bound = Mul(rc->bitrate, Shared(rc) ? Fx(0.125) : Fx(0.05));
    rc->negativeBound = -rc->bound;
}

// Carries out the share move that an earlier picture requested through atbaState, then recomputes
// the budgets from the new shares. Levels 0 and 1 hold alternative shares for the same slot, so
// they move together.
void UpdateShares(ZetRCState *rc) {
    uint32_t *s = rc->share;
    switch (rc->atbaState) {
    case ZET_RC_ATBA_RESET:
        std::copy(rc->configuredShare, rc->configuredShare + ZET_RC_LEVELS, s);
        break;
    case ZET_RC_ATBA_TO_BASE: {
        // The step is at most 0.05 and stops at maxBaseShare. If the base share is already above
        // that limit, d is negative and the same arithmetic moves share back to the upper levels.
        const int64_t d = std::min<int64_t>(Fx(0.05), (int64_t)rc->maxBaseShare - s[0]);
        // A four-picture period has one level 2 picture and two of level 3, so taking a third of d
        // from each level's share frees d in total. From 60, 20 and 10 percent, a step of 5 gives
        // about 65, 18.3 and 8.3, and 65 + 18.3 + 2 * 8.3 is still 100.
        const int64_t third = (d + 1) / 3;
        s[0] = (uint32_t)std::max<int64_t>(0, s[0] + d);
        s[1] = (uint32_t)std::max<int64_t>(0, s[1] + d);
        s[2] = (uint32_t)std::max<int64_t>(0, s[2] - third);
        s[3] = (uint32_t)std::max<int64_t>(0, s[3] - third);
        break;
    }
    case ZET_RC_ATBA_TO_TOP: {
        // At or below 0.25 the step is whatever lands the base share on 0.2: 0.22 gives d = 0.02.
        // A share already under 0.2 gives a negative d and is raised to 0.2.
        const int64_t d = s[0] > Fx(0.25) ? Fx(0.05) : (int64_t)s[0] - Fx(0.2);
        const int64_t third = (d + 1) / 3;
        // A configured share below the step would go negative: it stops at 0.
        s[0] = (uint32_t)std::max<int64_t>(0, s[0] - d);
        s[1] = (uint32_t)std::max<int64_t>(0, s[1] - d);
        s[2] = (uint32_t)std::max<int64_t>(0, s[2] + third);
        s[3] = (uint32_t)std::max<int64_t>(0, s[3] + third);
        break;
    }
    case ZET_RC_ATBA_EVEN:
        std::fill(s, s + ZET_RC_LEVELS, (uint32_t)Fx(0.25));
        break;
    default:
        break;
    }
    // With top layer dropping, a layer that is not the topmost has its level 3 share held at
    // minTopShare, and each other level gets a third of the excess. A share of 0.16 with a minimum
    // of 0.1 adds 0.02 to each.
    if (rc->topLayerDrop && rc->layerCount != rc->layerIndex + 1 && s[3] > rc->minTopShare) {
        const uint32_t excess = (s[3] - rc->minTopShare) / 3;
        s[3] = rc->minTopShare;
        s[0] += excess;
        s[1] += excess;
        s[2] += excess;
    }
    ZetRCSetBudgets(rc);
    // The request is used up here, so one decision moves the shares once rather than at each later
    // base picture.
    rc->atbaState = ZET_RC_ATBA_STEADY;
}

// Gathers the chosen QPs per level for a periodic log line. The interval counts pictures of all
// levels together, so a level may have had none and then averages to 0.
void CountQp(ZetRCState *rc, uint32_t level, uint32_t qp) {
    rc->qpSum[level] += qp;
    ++rc->qpCount[level];
    if (++rc->statPictures < kStatInterval)
        return;
    uint32_t avg[ZET_RC_LEVELS] = {};
    for (uint32_t t = 0; t < ZET_RC_LEVELS; ++t)
        avg[t] = rc->qpCount[t] == 0 ? 0 : (rc->qpSum[t] + rc->qpCount[t] / 2) / rc->qpCount[t];
    const uint32_t levels = rc->temporalLayeringMode == 0 ? 1 : rc->temporalLayeringMode == 2 ? 3 : 4;
    const int sl = (int)rc->layerIndex, n = (int)kStatInterval;
    if (levels == 1)
        ZET_LOG_INFO(gZetH264EncoderStsLogCategory, "SL[%d] Average QP for interval of %d frames = %d", sl, n,
                     (int)avg[0]);
    else if (levels == 3)
        ZET_LOG_INFO(gZetH264EncoderStsLogCategory,
                     "SL[%d] Average QP for interval of %d frames: TL[0] = %d, TL[1] = %d, TL[2] = %d", sl, n,
                     (int)avg[0], (int)avg[1], (int)avg[2]);
    else
        ZET_LOG_INFO(gZetH264EncoderStsLogCategory,
                     "SL[%d] Average QP for interval of %d frames: TL[0] = %d, TL[1] = %d, TL[2] = %d, TL[3] = %d",
                     sl, n, (int)avg[0], (int)avg[1], (int)avg[2], (int)avg[3]);
    std::fill(rc->qpSum, rc->qpSum + ZET_RC_LEVELS, 0u);
    std::fill(rc->qpCount, rc->qpCount + ZET_RC_LEVELS, 0u);
    rc->statPictures = 0;
}

// QP for the very first picture or an intra picture at level 0, where no comparable earlier
// picture exists to scale from. The caller stores the result without applying minQp or maxQp.
uint32_t FirstOrIdrQp(ZetRCState *rc) {
    // The estimate is scaled by 1000 to compare with bits per second, in 64 bits so that the
    // product cannot wrap.
    const bool starved = (uint64_t)rc->minEstimate * 1000 >= rc->bitrate;
    if (rc->framesCoded == 0)
        return rc->initialQp + (starved ? 4 : 0);
    uint32_t qp = kIdrQp;
    // The lower layer's QP must already be chosen for this picture, as it is read here. Without a
    // lower layer the table decides from the space left up to twice the bound.
    if (Shared(rc))
        qp = rc->lower != nullptr ? rc->lower->qp + 2 : IdrTableQp(2 * rc->bound - rc->fullness, rc->mbCount);
    // Starts at least 2 steps coarser than the last base QP, or 4 when starved: a last QP of 30
    // gives no less than 32, or 34.
    qp = std::max(qp, rc->lastQp[0] + (starved ? 4 : 2));
    return std::min(qp, kQpMax);
}

// Bits this picture should take: the level's budget corrected by the buffer state. It reads
// rc->budget, so share changes must be finished before the call.
int64_t Target(ZetRCState *rc, const ZetRCPicture *p) {
    const uint32_t t = p->temporalLevel;
    int64_t target = rc->budget[t];
    // UpdateFrame counts the bits of such a picture twice, so hitting the halved target still
    // balances against the full budget.
    if (t == 0 && (p->flags & ZET_RC_FLAG_HALVE) != 0)
        target /= 2;
    if (!Shared(rc)) {
        // The whole fullness is corrected at once, but by no more than 60 percent of the target. A
        // target of 10000 with fullness 8000 becomes 4000, and with fullness -8000 it becomes
        // 16000.
        const int64_t pull = std::min<int64_t>(std::llabs(rc->fullness), Mul(target, Fx(0.6)));
        target += rc->fullness > 0 ? -pull : pull;
    } else if (rc->fullness > rc->bound) {
        static constexpr int64_t kExcessShare[ZET_RC_LEVELS] = {Fx(0.6), Fx(0.6), Fx(0.2), Fx(0.1)};
        const int64_t part = Mul(rc->fullness - rc->bound, kExcessShare[t]);
        // Only the excess over the bound counts here, and the smallest of three limits wins. With
        // bound 125000, fullness 145000 and a level 0 target of 30000, the limits are 18000, 12000
        // and 10000, so the target drops to 20000.
        target -= std::min({Mul(target, Fx(0.6)), part, (int64_t)10000});
    }
    if (target <= 0) {
        ZET_LOG_WARNING(gZetH264EncoderStsLogCategory, "rc->currentTargetB == 0");
        // With a target of 0, Div would return 0 and the clamped ratio would look like a picture
        // far under budget, lowering the QP. A target of 1 makes the ratio large instead.
        target = 1;
    }
    return target;
}

// Step 8: the change limits against the previous QP of the level.
int32_t LimitChange(const ZetRCState *rc, uint32_t t, int32_t qp, int32_t prev) {
    // Without sharing, the QP may rise much faster than it falls, and it falls slowest, by 2, once
    // the previous QP is 27 or less.
    int32_t up, down;
    if (Shared(rc)) {
        up = t == 3 ? 2 : 3;
        down = t == 3 ? 2 : 3;
    } else {
        up = t == 3 ? 6 : 10;
        down = prev > 27 ? (t == 3 ? 3 : 5) : 2;
    }
    qp = std::max(qp, prev - down);
    // Window sharing lifts the upward limit here, as it lifts the cap on complexity growth in
    // FrameQp; the downward limit stays.
    if (!rc->windowSharing)
        qp = std::min(qp, prev + up);
    if (!Shared(rc))
        return qp;
    const int64_t high = rc->bound * 15 / 8;
    static constexpr int32_t kThreshold[ZET_RC_LEVELS] = {27, 27, 29, 30};
    // For complex pictures the QP may not rise until the buffer passes 15/8 of its bound; beyond
    // that the ordinary limits stand alone.
    if (rc->complexity >= 800) {
        // A low QP may not fall further once a quarter of the bound is in use. With a bound of
        // 125000 that starts above 31250 bits.
        if (rc->fullness < high)
            qp = std::clamp(qp, prev - 3, prev);
    } else if (prev < kThreshold[t]) {
        if (rc->fullness > rc->bound / 4)
            qp = std::clamp(qp, prev, prev + 3);
    } else if (rc->fullness < high) {
        qp = std::clamp(qp, prev - 3, prev);
    }
    // Keeps pictures above the base level coarser than the last base picture. With a base QP of
    // 30, a result of 31 becomes 33 while 32 is left alone.
    if (t > 0 && qp <= (int32_t)rc->lastQp[0] + 1)
        qp += 2;
    return qp;
}

// Chooses rc->qp by scaling the level's previous quantiser step with the square root of how far
// its last picture missed the target and with the growth in complexity, then applies the limits.
// Order matters: shares are updated before the target, and change limits come before the minimum
// and maximum QP.
uint32_t FrameQp(ZetRCState *rc, const ZetRCPicture *p) {
    const uint32_t t = p->temporalLevel;
    rc->complexity = std::max(p->complexity, kMinBits);
    // These pictures skip the share update, so a pending request waits for the next level 0
    // picture that is not intra.
    if (rc->framesCoded == 0 || (p->intra && t == 0)) {
        rc->qp = FirstOrIdrQp(rc);
        // The first picture gives every level its starting point.
        if (rc->framesCoded == 0)
            std::fill(rc->lastQp, rc->lastQp + ZET_RC_LEVELS, rc->qp);
        return ZET_RC_OK;
    }
    const int32_t prev = (int32_t)rc->lastQp[t];
    // Complexity growth is ignored until five pictures are counted; after that it is held to
    // between 0.7 and 3.3, with no upper end when window sharing is on.
    int64_t g = rc->framesCoded >= kWarmPictures ? Div(rc->complexity, std::max(rc->lastComplexity[t], kMinBits)) : kOne;
    g = std::max(g, Fx(0.7));
    if (!rc->windowSharing)
        g = std::min(g, Fx(3.3));
    // Replaces any share move still pending.
    if (p->gdTemporalLevel != 0)
        rc->atbaState = ZET_RC_ATBA_EVEN;
    // Shares change only at a level 0 picture, so the pictures that follow it are budgeted from
    // the same shares until the next one.
    if (rc->atbaEnabled) {
        if (t == 0 && rc->atbaState != ZET_RC_ATBA_STEADY)
            UpdateShares(rc);
    } else if (!std::equal(rc->share, rc->share + ZET_RC_LEVELS, rc->configuredShare)) {
        // With adaptation off, configured shares are adopted as soon as they differ, whatever the
        // level.
        std::copy(rc->configuredShare, rc->configuredShare + ZET_RC_LEVELS, rc->share);
        ZetRCSetBudgets(rc);
    }
    rc->target = Target(rc, p);
    int64_t ratio = Div(rc->lastBits[t], rc->target);
    // A change of gd level allows a wider correction than usual.
    ratio = p->gdLevelChanged ? std::clamp(ratio, Fx(0.2), Fx(5.0)) : std::clamp(ratio, Fx(0.3), Fx(3.0));
    // The square root softens the correction: a picture that took twice its target raises the step
    // by 1.41, which is 3 QP instead of 6.
    const int64_t qstep = Mul(Mul((int64_t)ZetRCQstep((uint32_t)prev), (int64_t)ZetRCSqrt((uint64_t)ratio)), g);
    // ZetRCQstep(qp) is 2^(18 + qp/6) as an integer, so six times its logarithm is 108 + qp and
    // subtracting 108 gives the QP back. The fraction left by this level's previous picture is
    // added so that small corrections build up instead of being lost.
    const int64_t qpFixed = 6 * ZetRCLog2((uint64_t)std::max<int64_t>(qstep, 1)) - (108 * kOne) + rc->qpFraction[t];
    // The shift rounds down, so the remainder kept below lies in [0, 1). From QP 30 with ratio 3
    // and unchanged complexity the result is about 34.75: 34 is used and 0.75 is carried over.
    int32_t qp = (int32_t)(qpFixed >> 20);
    rc->qpFraction[t] = (int32_t)(qpFixed - ((int64_t)qp << 20));
    qp = LimitChange(rc, t, qp, prev);
    // These additions come after LimitChange and may therefore exceed its step limits.
    if (!Shared(rc)) {
        if (rc->fullness > rc->bound)
            qp += 3;
        else if (rc->fullness < rc->negativeBound)
            qp -= 1;
    } else if (rc->fullness >= 2 * rc->bound) {
        qp += 3;
    }
    // Recorded before the minimum and maximum apply, so the long-term average still sees demand
    // that maxQp hides.
    rc->unclampedQp = (uint32_t)std::clamp(qp, 0, (int32_t)kQpMax);
    qp = std::clamp(qp, (int32_t)rc->minQp, (int32_t)rc->maxQp);
    // Applied after the clamp, so the last base QP wins even where it lies above maxQp.
    if (t > 0)
        qp = std::max(qp, (int32_t)rc->lastQp[0]);
    rc->qp = (uint32_t)qp;
    // Requests a share move for a later base picture when the gap between upper and base QP is
    // off. Without top layer dropping, a base QP of 28 with 36 here is a gap of 8 and moves share
    // to the top; 29 is a gap of 1 and moves it to the base; gaps of 2 to 6 leave it.
    if (rc->framesCoded >= kWarmPictures && (p->flags & ZET_RC_FLAG_BOTH_LOW) == ZET_RC_FLAG_BOTH_LOW) {
        const int32_t gap = rc->topLayerDrop ? (int32_t)rc->lastQp[2] - (int32_t)rc->lastQp[0]
                                             : qp - (int32_t)rc->lastQp[0];
        rc->atbaState = gap > (rc->topLayerDrop ? 3 : 6) ? ZET_RC_ATBA_TO_TOP
                        : gap < 2                       ? ZET_RC_ATBA_TO_BASE
                                                        : ZET_RC_ATBA_STEADY;
    }
    return ZET_RC_OK;
}

void UpdateLongTermQp(ZetRCState *rc) {
    // A running average in which the new picture weighs 1/256. From 27.0 (27648), a QP of 40 gives
    // 27700, about 27.05, so only a lasting change crosses the thresholds below.
    rc->longTermQp = (rc->longTermQp * 255 + rc->unclampedQp * 1024 + 128) >> 8;
    if (!rc->spatialFilter)
        return;
    // Restarting the average at 31 after each change, between the limits of 26 and 32, means it
    // must drift out again before the filter moves another level. At level 2 the level stays put
    // but the restart still happens.
    if (rc->longTermQp > (32u << 10)) {
        rc->filterLevel = std::min(rc->filterLevel + 1, 2u);
        rc->longTermQp = kLongTermRestart;
        ZET_LOG_INFO(gZetH264EncoderStsLogCategory,
                     "Long-term average QP = %d, increasing spatial filtering filtering level %d", 31,
                     (int)rc->filterLevel);
    } else if (rc->longTermQp <= (26u << 10) && rc->filterLevel > 0) {
        --rc->filterLevel;
        rc->longTermQp = kLongTermRestart;
        ZET_LOG_INFO(gZetH264EncoderStsLogCategory,
                     "Long-term average QP = %d, decreasing spatial filtering filtering level %d", 31,
                     (int)rc->filterLevel);
    }
}

// Books the coded picture: per-level history for the next FrameQp call, then the buffer fullness.
void UpdateFrame(ZetRCState *rc, const ZetRCPicture *p, uint32_t bits, uint32_t meanMbQp, ZetBool notCoded) {
    const uint32_t t = p->temporalLevel;
    if (bits < 6 && !notCoded)
        bits = kMinBits;
    // Bits and complexity of an intra base picture are kept out of the history, so the next
    // predicted picture is scaled from a predicted one. The shared method still takes over its QP.
    if (p->intra && t == 0) {
        if (Shared(rc))
            rc->lastQp[0] = rc->qp;
    } else {
        // The mean macroblock QP is stored rather than rc->qp, since macroblocks may be coded away
        // from the picture QP and the bits belong to what was really used.
        rc->lastQp[t] = meanMbQp;
        rc->lastBits[t] = std::max(bits, kMinBits);
        rc->lastComplexity[t] = rc->complexity;
        if (!rc->topLayerDrop && (p->flags & ZET_RC_FLAG_BOTH_LOW) == ZET_RC_FLAG_BOTH_LOW &&
            rc->atbaState != ZET_RC_ATBA_STEADY) {
            const int64_t all = (int64_t)rc->lastBits[0] + rc->lastBits[2] + rc->lastBits[3];
            // Drops the requested move when the base's part of the last bits is more than 0.15
            // from its share. With a share of 0.6 and 40 percent of the bits in the base, the
            // shares stay as they are.
            if (std::llabs(Div(rc->lastBits[0], all) - (int64_t)rc->share[0]) > Fx(0.15))
                rc->atbaState = ZET_RC_ATBA_STEADY;
        }
    }
    if (!Shared(rc)) {
        // With a budget of 10000 and a halved target of 5000, spending 5000 adds 2 * 5000 - 10000
        // = 0.
        const bool doubled = t == 0 && (p->flags & ZET_RC_FLAG_HALVE) != 0;
        rc->fullness += (int64_t)bits * (doubled ? 2 : 1) - rc->budget[t];
        // At the minimum QP the unspent bits cannot be used, so they are not saved up as credit
        // for a later burst.
        if (rc->qp == rc->minQp && !p->intra)
            rc->fullness = std::max<int64_t>(rc->fullness, 0);
        // The lower end lies slightly beyond the negative bound, so that FrameQp's test for
        // fullness below it can still succeed.
        rc->fullness = std::clamp(rc->fullness, -Mul(rc->bound, Fx(1.01)), 2 * rc->bound);
    } else {
        // The shared buffer is settled only at base pictures, for the group gathered since the
        // previous one; the current picture opens the next group after that. Four pictures at
        // 1000000 bit/s and 25 per second are allowed 160000 bits, and unused bits never take the
        // fullness below 0.
        if (t == 0 && rc->accumulatedCount > 0) {
            const int64_t allowed = (int64_t)rc->bitrate * rc->accumulatedCount / std::max(rc->frameRate, 1u);
            rc->fullness = std::max<int64_t>(0, rc->fullness + rc->accumulatedBits - allowed);
            rc->accumulatedBits = 0;
            rc->accumulatedCount = 0;
            const int64_t high = rc->bound * 15 / 8;
            // Excess over 15/8 of the bound moves to the upper layer, up to half of what that
            // layer may spend on the pictures it has gathered. With bound 125000 and fullness
            // 250000, 15625 bits move if there is room; an upper layer with no gathered pictures
            // takes none.
            if (rc->fullness > high && rc->upper != nullptr) {
                const ZetRCState *up = rc->upper;
                const int64_t room = (int64_t)up->bitrate * up->accumulatedCount / std::max(up->frameRate, 1u) / 2;
                const int64_t moved = std::min(rc->fullness - high, room);
                rc->fullness -= moved;
                rc->upper->fullness += moved;
            }
        }
        rc->accumulatedBits += bits;
        ++rc->accumulatedCount;
    }
    // Reads unclampedQp, which intra base pictures do not refresh, so they repeat the last value.
    if (rc->topCoded && t == 0)
        UpdateLongTermQp(rc);
}

} // namespace

// Sets the defaults for a layer. The budgets come last because they are derived from the bitrate,
// frame rate and shares set before, and they also overwrite lastBits while no picture has been
// coded.
void ZetRCStateConstruct(ZetRCState *rc, uint32_t layerIndex, uint32_t layerCount) {
    *rc = ZetRCState{};
    rc->frameRate = 15;
    rc->bitrate = 100;
    rc->minQp = 15;
    rc->maxQp = 37;
    rc->layerIndex = layerIndex;
    rc->layerCount = layerCount;
    rc->atbaEnabled = ZET_TRUE;
    for (uint32_t t = 0; t < ZET_RC_LEVELS; ++t) {
        rc->lastBits[t] = kMinBits;
        rc->lastComplexity[t] = 250;
    }
    ZetRCSetShares(rc, 60, 20, 10);
    std::copy(rc->configuredShare, rc->configuredShare + ZET_RC_LEVELS, rc->share);
    rc->maxBaseShare = (uint32_t)Fx(0.6);
    rc->minTopShare = (uint32_t)Fx(0.1);
    rc->longTermQp = kLongTermStart;
    ZetRCSetBudgets(rc);
}

// Levels 0 and 1 get the same share, and percent3 applies to each of two pictures per period, so
// 60, 20 and 10 add up as 60 + 20 + 2 * 10 = 100. Only the configured shares change here; with
// adaptation on they take effect at a base picture in the reset state.
void ZetRCSetShares(ZetRCState *rc, uint32_t percent0, uint32_t percent2, uint32_t percent3) {
    const uint32_t s0 = (uint32_t)Div(percent0, 100), s2 = (uint32_t)Div(percent2, 100),
                   s3 = (uint32_t)Div(percent3, 100);
    rc->configuredShare[0] = rc->configuredShare[1] = s0;
    rc->configuredShare[2] = s2;
    rc->configuredShare[3] = s3;
}

uint32_t ZetRCSetMaxBaseShare(ZetRCState *rc, uint32_t percent) {
    // A refused value leaves the previous limit in place.
    if (percent > 80)
        return ZET_RC_BAD_SHARE;
    rc->maxBaseShare = (uint32_t)Div(percent, 100);
    return ZET_RC_OK;
}

void ZetRCSetBitrate(ZetRCState *rc, uint32_t kbps) {
    rc->currentBitrate = kbps;
    // Zero becomes 100 bit/s, which keeps the bitrate positive for the budgets. These and the
    // bound follow at the next ZetRCSetBudgets call.
    rc->bitrate = kbps == 0 ? 100 : kbps * 1000;
}

// Splits the bits of one temporal period over its pictures and refreshes the bound. An unsupported
// mode returns before anything is changed, so the old budgets stay.
uint32_t ZetRCSetBudgets(ZetRCState *rc) {
    const uint32_t mode = rc->temporalLayeringMode < 2 ? 0 : rc->temporalLayeringMode;
    if (mode > 4)
        return ZET_RC_BAD_LAYERING_MODE;
    const int64_t pictures = mode == 0 ? 1 : mode == 2 ? 2 : 4;
    // At 1000000 bit/s and 25 pictures per second, a four-picture period has 160000 bits; shares
    // of 60, 20 and 10 percent then give about 96000, 32000 and twice 16000. A frame rate of 0
    // counts as 1.
    const int64_t b = (int64_t)rc->bitrate * pictures / std::max(rc->frameRate, 1u);
    const int64_t *s = nullptr;
    int64_t sh[ZET_RC_LEVELS];
    for (uint32_t t = 0; t < ZET_RC_LEVELS; ++t)
        sh[t] = rc->share[t];
    s = sh;
    int64_t *slot = rc->budget;
    switch (mode) {
    case 0:
        slot[0] = b;
        break;
    case 2:
        // The two level 3 shares of a full period have no pictures here, so each of the two slots
        // takes one: 60 + 10 and 20 + 10 percent.
        slot[0] = slot[1] = Mul(s[0] + s[3], b);
        slot[2] = Mul(s[2] + s[3], b);
        slot[3] = 0;
        break;
    case 3:
        slot[0] = Mul(s[0], b);
        // In this mode level 1 takes the third share, and levels 2 and 3 both take the last one.
        slot[1] = Mul(s[2], b);
        slot[2] = slot[3] = Mul(s[3], b);
        break;
    default:
        // In the topmost layer with dropping, level 3 pictures get a small fixed budget and the
        // rest goes to the lower levels.
        if (rc->topLayerDrop && rc->layerCount == rc->layerIndex + 1) {
            // A budget below the fixed top-slot bits leaves nothing, not a negative budget.
            const int64_t rest = std::max<int64_t>(b - kPeriodBudget, 0);
            slot[0] = slot[1] = Mul(s[0], rest);
            slot[2] = Mul(s[2], rest);
            slot[3] = kTopSlotBits;
            // What the dropped level's share leaves over is divided between base and level 2. With
            // 160000 bits, rest is 159712, the slots start at about 95827 and 31942, and the
            // remaining 31799 raise them to about 114906 and 44662.
            const int64_t r = rest - (slot[0] + slot[2] + kTopSlotBits);
            if (r > 0) {
                const int64_t toBase = Mul(s[0], r);
                slot[0] += toBase;
                slot[2] += r - toBase;
            }
        } else {
            slot[0] = slot[1] = Mul(s[0], b);
            slot[2] = Mul(s[2], b);
            slot[3] = Mul(s[3], b);
        }
        break;
    }
    // Before any picture is coded, each level's last size is taken to be its budget, so its first
    // correction ratio starts near 1.
    if (rc->framesCoded == 0)
        for (uint32_t t = 0; t < ZET_RC_LEVELS; ++t)
            rc->lastBits[t] = (uint32_t)std::clamp<int64_t>(slot[t], kMinBits, UINT32_MAX);
    SetBound(rc);
    return ZET_RC_OK;
}

// Call before coding a picture and pair it with ZetRCFinishFrame afterwards; the result is left in
// rc->qp. On an error return rc->qp keeps its earlier value and the picture is not counted in the
// log averages.
uint32_t ZetRCGetFrameQP(ZetRCState *rc, const ZetRCPicture *p) {
    const uint32_t t = std::min(p->temporalLevel, (uint32_t)ZET_RC_LEVELS - 1);
    if (rc->method == ZET_RC_FIXED_QP) {
        int32_t qp = (int32_t)rc->initialQp;
        // Level offsets apply only to non-intra pictures at levels 2 and 3; other pictures use the
        // initial QP.
        if (!p->intra && t >= 2)
            qp += (int32_t)p->deltaQp[t];
        rc->qp = (uint32_t)std::clamp(qp, 0, (int32_t)kQpMax);
    } else {
        if (rc->method > ZET_RC_SHARED)
            return ZET_RC_BAD_METHOD;
        // Recomputed for each picture, so changes to bitrate, frame rate or layering mode need no
        // separate notice.
        if (ZetRCSetBudgets(rc) != ZET_RC_OK)
            return ZET_RC_BAD_LAYERING_MODE;
        // The level is limited on a copy because the caller's picture is const and FrameQp indexes
        // its arrays with it unchecked.
        ZetRCPicture q = *p;
        q.temporalLevel = t;
        FrameQp(rc, &q);
    }
    CountQp(rc, t, rc->qp);
    return ZET_RC_OK;
}

// Feeds the result of coding back into the state and must follow ZetRCGetFrameQP for the same
// picture, since it uses the QP and complexity left there. With a fixed QP nothing is updated.
uint32_t ZetRCFinishFrame(ZetRCState *rc, const ZetRCPicture *p, uint32_t bits, uint32_t meanMbQp,
                          ZetBool notCoded) {
    if (rc->method > ZET_RC_SHARED)
        return ZET_RC_BAD_METHOD;
    if (rc->method != ZET_RC_FIXED_QP) {
        ZetRCPicture q = *p;
        q.temporalLevel = std::min(p->temporalLevel, (uint32_t)ZET_RC_LEVELS - 1);
        UpdateFrame(rc, &q, bits, meanMbQp, notCoded);
        // Saturates at 8, past the five-picture warm-up that FrameQp tests, so the count cannot
        // wrap back to the first-picture case.
        rc->framesCoded = std::min(rc->framesCoded + 1, kMaxFramesCoded);
    }
    return ZET_RC_OK;
}

// Mean cost per macroblock, from the pre-pass or the SAD as asked. The floor of 10 also covers
// missing records, so a flat picture never yields a complexity of 0.
uint32_t ZetRCPictureComplexity(const ZetH264EncMbAnalysis *records, uint32_t count, ZetBool prepass) {
    if (records == nullptr || count == 0)
        return kMinBits;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += prepass ? records[i].prepassCost : records[i].sad;
    return (uint32_t)std::max<uint64_t>(sum / count, kMinBits);
}

// Integer square root of a 20-fraction-bit value, rounded down, so results do not depend on
// floating point. The input 4.0 gives exactly 2.0.
uint64_t ZetRCSqrt(uint64_t value) {
    if (value == 0)
        return 0;
    // sqrt(v / 2^20) * 2^20 = sqrt(v * 2^20): Newton from a power of two above the root.
    const unsigned __int128 n = (unsigned __int128)value << 20;
    const uint64_t high = (uint64_t)(n >> 64);
    // A nonzero value shifted by 20 has a set bit in one of the halves, so the count of leading
    // zeros never receives 0, for which it is undefined.
    const int bits = high != 0 ? 128 - __builtin_clzll(high) : 64 - __builtin_clzll((uint64_t)n);
    unsigned __int128 x = (unsigned __int128)1 << ((bits + 1) / 2);
    for (int i = 0; i < 32; ++i) {
        const unsigned __int128 next = (x + n / x) / 2;
        // Starting above the root, the iterates fall until they reach its integer part; the first
        // one that fails to fall ends the search. Starting below would trip this test at once.
        if (next >= x)
            break;
        x = next;
    }
    return (uint64_t)x;
}

// Base 2 logarithm of a plain integer, with 20 fraction bits. For 3, the whole part is 1 and the
// mantissa 1.5; the factors 1.25, 1.0625 and so on bring it to 2, their logarithms sum to about
// 0.415, and the result is 1 + 1 - 0.415 = 1.585.
int64_t ZetRCLog2(uint64_t value) {
    if (value == 0)
        return 0;
    // Logarithms of 1 + 2^-k with 40 fraction bits, built once on first use.
    static const std::array<uint64_t, 32> kTerms = [] {
        std::array<uint64_t, 32> terms{};
        for (int k = 0; k < 32; ++k)
            terms[(size_t)k] = (uint64_t)std::llround(std::log2(1.0L + std::ldexp(1.0L, -(k + 1))) * (1ull << 40));
        return terms;
    }();
    const int whole = 63 - __builtin_clzll(value);
    // Mantissa in [1, 2) with 62 fraction bits; multiply it up towards 2 and
    // subtract the factors' logarithms from 1.
    if ((value & (value - 1)) == 0)
        return (int64_t)whole << 20;
    unsigned __int128 m = (unsigned __int128)value << (62 - whole);
    const unsigned __int128 two = (unsigned __int128)1 << 63;
    uint64_t sum = 0;
    // Each factor is tried once, largest first, and kept only if the product stays at or below 2;
    // multiplying by it needs just a shift and an add.
    for (int k = 1; k <= 32; ++k) {
        const unsigned __int128 next = m + (m >> k);
        if (next <= two) {
            m = next;
            sum += kTerms[(size_t)k - 1];
        }
    }
    const int64_t fraction40 = (int64_t)(1ull << 40) - (int64_t)sum;
    return ((int64_t)whole << 20) + ((fraction40 + (1 << 19)) >> 20);
}

// The quantiser step with 20 fraction bits: 0.25 at QP 0, 1.0 at QP 12, doubling every 6.
// FrameQp's constant 108 depends on this scale.
uint64_t ZetRCQstep(uint32_t qp) {
    return 16 * (uint64_t)std::llround(std::exp2(14.0 + qp / 6.0));
}

// Turns a refresh index into a number of QP steps that grows more slowly as the index rises: 10
// has the five starts 1, 3, 5, 7 and 9 at or below it, so it gives 5.
uint32_t ZetRCRefreshReduction(uint32_t m) {
    m = std::min(m, 220u);
    return (uint32_t)(std::upper_bound(kRefreshStarts.begin(), kRefreshStarts.end(), m) - kRefreshStarts.begin());
}

// Lowers a background macroblock's QP from rc->maxQp according to its counter and writes the
// counter back. The counter's magnitude is the refresh index, at most 220, and its sign is
// preserved throughout.
uint32_t ZetRCBackgroundRefreshQp(const ZetRCState *rc, const ZetH264EncModeCfg *cfg, uint32_t pictureQp,
                                  ZetBool cycleAtEnd, int32_t *counter) {
    const uint32_t s = cfg->qpStep;
    if (s == 0) {
        *counter = 0;
        return pictureQp;
    }
    const int32_t sign = *counter < 0 ? -1 : 1;
    uint32_t m = std::min((uint32_t)std::abs(*counter), 220u);
    // When the index would reach below the configured minimum, the macroblock gets the picture QP
    // and its counter is left untouched.
    if ((int64_t)rc->maxQp - (int64_t)s * ZetRCRefreshReduction(m) < (int64_t)cfg->minQp)
        return pictureQp;
    // Steps the index back by one, making the refresh coarser, when the picture QP is within one
    // of the maximum or the buffer lacks credit of at least 3 percent of the target. The end of a
    // cycle suspends this.
    if ((pictureQp + 2 > rc->maxQp || rc->fullness > -Mul(rc->target, Fx(0.03))) && !cycleAtEnd && m > 0) {
        --m;
        *counter = sign * (int32_t)m;
    }
    int64_t qp = (int64_t)rc->maxQp - (int64_t)s * ZetRCRefreshReduction(m);
    qp = std::min<int64_t>(qp, kQpMax);
    qp = std::max<int64_t>(qp, std::min(pictureQp, cfg->minQp));
    // The refresh never codes coarser than the picture, and this cap comes last so that it
    // outranks the minimum above.
    qp = std::min<int64_t>(qp, pictureQp);
    // The smallest index whose reduction reaches the QP's distance below the maximum.
    const uint32_t steps = (uint32_t)std::max<int64_t>(0, ((int64_t)rc->maxQp - qp) / s);
    // Brings the index in line with the QP actually used. With maximum 37, step 1 and index 10 the
    // QP would be 32; a picture QP of 30 wins, that is 7 steps, whose smallest index is 14, so the
    // counter moves from 10 to 14.
    const uint32_t index = steps == 0 ? 0 : steps > kRefreshStarts.size() ? 220 : kRefreshStarts[steps - 1];
    *counter = sign * (int32_t)std::max(m, index);
    return (uint32_t)qp;
}

// A delta of 100 selects the table instead of being subtracted. Otherwise the subtraction is
// signed, so QP 5 with delta 8 stops at 0 instead of wrapping.
uint32_t ZetRCEdgeQp(uint32_t pictureQp, uint32_t siDeltaQp) {
    pictureQp = std::min(pictureQp, kQpMax);
    if (siDeltaQp == 100)
        return kEdgeQp[pictureQp];
    return (uint32_t)std::clamp((int32_t)pictureQp - (int32_t)siDeltaQp, 0, (int32_t)kQpMax);
}

namespace {

// 4x4 block (x, y) in luma4x4BlkIdx order.
const ZetH264MotionVector &H264EncRateControlBlock(const ZetH264MotionVector *mv, int x, int y) {
    // The order is by 8x8 block, then by 4x4 block within it: (3, 1) is 4 + 2 + 1 = 7. Both
    // coordinates must lie in 0 to 3.
    return mv[8 * (y / 2) + 4 * (x / 2) + 2 * (y % 2) + (x % 2)];
}

int32_t Distance(const ZetH264MotionVector &a, const ZetH264MotionVector &b) {
    return std::abs(a.x - b.x) + std::abs(a.y - b.y);
}

bool Zero(const ZetH264MotionVector &v) { return v.x == 0 && v.y == 0; }

// Divergence and stillness count over every side present, so the sides are
// taken in any order.
bool DivergentEdge(const ZetRCEdgeBlocks *b, int32_t t) {
    const ZetH264MotionVector *s = b->self;
    bool diverges = false, still = false;
    // This macroblock's two 4x4 blocks on one edge and the neighbour's two
    // facing them, as luma4x4BlkIdx.
    const auto side = [&](const ZetH264MotionVector *o, int own0, int own1, int other0, int other1) {
        if (o == nullptr)
            return;
        const ZetH264MotionVector &n0 = o[other0], &n1 = o[other1];
        diverges = diverges || Distance(s[own0], n0) >= t || Distance(s[own1], n1) >= t;
        // Stillness looks only at the neighbour's blocks, and it may be found on a different side
        // from the divergence.
        still = still || Zero(n0) || Zero(n1);
    };
    // Only rows or columns 0 and 2 of an edge are sampled, one block for each 8x8 half: own blocks
    // 0 and 8 on the left face 5 and 13 in the neighbour.
    side(b->left, 0, 8, 5, 13);
    side(b->right, 5, 13, 0, 8);
    side(b->above, 0, 4, 10, 14);
    side(b->below, 10, 14, 0, 4);
    return diverges && still;
}

// True when vectors on the two sides of a boundary point towards each other by more than t. Unlike
// the divergent rule, a difference equal to t does not count.
bool ConvergingEdge(const ZetRCEdgeBlocks *b, int32_t t) {
    const ZetH264MotionVector *s = b->self;
    auto x = [](const ZetH264MotionVector *mv, int bx, int by) {
        return (int32_t)H264EncRateControlBlock(mv, bx, by).x;
    };
    auto y = [](const ZetH264MotionVector *mv, int bx, int by) {
        return (int32_t)H264EncRateControlBlock(mv, bx, by).y;
    };
    // First the boundaries between the macroblock's own 8x8 halves, which need no neighbours.
    if (x(s, 1, 0) - x(s, 2, 0) > t || x(s, 1, 2) - x(s, 2, 2) > t || y(s, 0, 1) - y(s, 0, 2) > t ||
        y(s, 2, 1) - y(s, 2, 2) > t)
        return true;
    const ZetH264MotionVector *l = b->left, *r = b->right, *a = b->above, *d = b->below;
    // An outer edge counts only if the neighbour on the opposite side also points inwards by more
    // than t, so both neighbours must be present.
    if (r != nullptr) {
        if (l != nullptr && (x(l, 3, 0) - x(s, 0, 0) > t || x(l, 3, 2) - x(s, 0, 2) > t) &&
            (x(r, 0, 0) < -t || x(r, 0, 2) < -t))
            return true;
        if ((x(s, 3, 0) - x(r, 0, 0) > t || x(s, 3, 2) - x(r, 0, 2) > t) && l != nullptr &&
            (x(l, 3, 0) > t || x(l, 3, 2) > t))
            return true;
    }
    if (a != nullptr && d != nullptr && (y(a, 0, 3) - y(s, 0, 0) > t || y(a, 2, 3) - y(s, 2, 0) > t) &&
        (y(d, 0, 0) < -t || y(d, 2, 0) < -t))
        return true;
    return d != nullptr && (y(s, 0, 3) - y(d, 0, 0) > t || y(s, 2, 3) - y(d, 2, 0) > t) && a != nullptr &&
           (y(a, 0, 3) > t || y(a, 2, 3) > t);
}

// Rule 0 for one macroblock with the eight edge pairs in two vectors: own
// blocks (0, 8 | 5, 13) against left and right, (0, 4 | 10, 14) against above
// and below. |a - b| is max - min as an unsigned 16-bit value, and the two
// halves of a vector add in 32 bits: the distance is exact for any vectors.
// Lanes of absent or intra neighbours are masked off.
struct H264EncRateControlEdgeLanes {
    __m128i below;      // t - 1 in every lane (-1 for t <= 0: every distance counts)
    __m128i lowHalves;  // 0x0000FFFF
};

// Packs four vectors into one 32-bit lane each, which relies on a vector being 4 bytes. A lane
// equal to 0 then means both components are 0.
inline __m128i H264EncRateControlWords(const ZetH264MotionVector &a, const ZetH264MotionVector &b,
                                       const ZetH264MotionVector &c, const ZetH264MotionVector &d) {
    int32_t w[4];
    std::memcpy(&w[0], &a, 4);
    std::memcpy(&w[1], &b, 4);
    std::memcpy(&w[2], &c, 4);
    std::memcpy(&w[3], &d, 4);
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(w));
}

// Tests four block pairs at once and adds any still neighbour blocks to *still, which the caller
// carries across both calls.
inline bool DivergentLanes(const H264EncRateControlEdgeLanes &k, __m128i own, __m128i other, __m128i present,
                           __m128i *still) {
    const __m128i d = _mm_sub_epi16(_mm_max_epi16(own, other), _mm_min_epi16(own, other));
    const __m128i distance = _mm_add_epi32(_mm_and_si128(d, k.lowHalves), _mm_srli_epi32(d, 16));
    *still = _mm_or_si128(*still, _mm_and_si128(_mm_cmpeq_epi32(other, _mm_setzero_si128()), present));
    // The compare is strictly greater, so testing against t - 1 gives distance >= t.
    return _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi32(distance, k.below), present)) != 0;
}

// Writes flags only for rows firstRow to endRow - 1, but reads the records of the rows just
// outside them, whose motion vectors must therefore be final.
void DivergentMap(const ZetH264MbData *records, uint32_t mbWidth, uint32_t mbHeight, uint32_t firstRow,
                  uint32_t endRow, int32_t t, uint8_t *flags) {
    // Stands in for a missing neighbour so that the loads have memory to read; its zero vectors
    // would count as still if the mask did not remove them.
    static const ZetH264MotionVector kNone[16] = {};
    const H264EncRateControlEdgeLanes k{_mm_set1_epi32(t <= 0 ? -1 : t - 1), _mm_set1_epi32(0xFFFF)};
    const auto inter = [](const ZetH264MbData *mb) { return mb->kind > ZET_H264_MB_UNUSABLE_BASE; };
    for (uint32_t y = firstRow; y < endRow; ++y)
        for (uint32_t x = 0; x < mbWidth; ++x) {
            const size_t i = (size_t)y * mbWidth + x;
            const ZetH264MbData *mb = &records[i];
            if (!inter(mb)) {
                flags[i] = 0;
                continue;
            }
            const bool has[4] = {x > 0 && inter(mb - 1), x + 1 < mbWidth && inter(mb + 1),
                                 y > 0 && inter(mb - mbWidth), y + 1 < mbHeight && inter(mb + mbWidth)};
            const ZetH264MotionVector *l = has[0] ? mb[-1].mv : kNone, *r = has[1] ? mb[1].mv : kNone;
            const ZetH264MotionVector *a = has[2] ? (mb - mbWidth)->mv : kNone;
            const ZetH264MotionVector *b = has[3] ? (mb + mbWidth)->mv : kNone;
            const ZetH264MotionVector *s = mb->mv;
            const auto mask = [&has](int first, int second) {
                // The intrinsic takes the highest lane first, hence second before first: the first
                // side fills the two low lanes, matching the order of the packed words.
                return _mm_set_epi32(has[second] ? -1 : 0, has[second] ? -1 : 0, has[first] ? -1 : 0,
                                     has[first] ? -1 : 0);
            };
            __m128i still = _mm_setzero_si128();
            const bool horizontal = DivergentLanes(k, H264EncRateControlWords(s[0], s[8], s[5], s[13]),
                                                   H264EncRateControlWords(l[5], l[13], r[0], r[8]), mask(0, 1),
                                                   &still);
            const bool vertical = DivergentLanes(k, H264EncRateControlWords(s[0], s[4], s[10], s[14]),
                                                 H264EncRateControlWords(a[10], a[14], b[0], b[4]), mask(2, 3),
                                                 &still);
            // Divergence and stillness are joined only after all four sides, as in DivergentEdge,
            // so the two give the same answer.
            flags[i] = (horizontal || vertical) && _mm_movemask_epi8(still) != 0 ? 1 : 0;
        }
}

} // namespace

// Evaluates one macroblock; a null self, as for an intra macroblock, is never an edge. Rule 1 is
// the converging test and other values mean the divergent one.
ZetBool ZetRCMotionEdge(const ZetRCEdgeBlocks *blocks, uint32_t rule, int32_t threshold) {
    if (blocks->self == nullptr)
        return ZET_FALSE;
    return (rule == 1 ? ConvergingEdge(blocks, threshold) : DivergentEdge(blocks, threshold)) ? ZET_TRUE : ZET_FALSE;
}

void ZetRCMotionEdgeMap(const ZetH264MbData *records, uint32_t mbWidth, uint32_t mbHeight, uint32_t rule,
                        int32_t threshold, uint8_t *flags) {
    ZetRCMotionEdgeRows(records, mbWidth, mbHeight, 0, mbHeight, rule, threshold, flags);
}

// Works on a band of rows and touches no flags outside it, so bands can be handled separately once
// the records are complete.
void ZetRCMotionEdgeRows(const ZetH264MbData *records, uint32_t mbWidth, uint32_t mbHeight, uint32_t firstRow,
                         uint32_t endRow, uint32_t rule, int32_t threshold, uint8_t *flags) {
    endRow = std::min(endRow, mbHeight);
    if (rule != 1) {
        DivergentMap(records, mbWidth, mbHeight, firstRow, endRow, threshold, flags);
        return;
    }
    auto inter = [&](uint32_t x, uint32_t y) -> const ZetH264MotionVector * {
        // Intra neighbours are passed as null, the same as those outside the picture.
        const ZetH264MbData *mb = &records[(size_t)y * mbWidth + x];
        return mb->kind > ZET_H264_MB_UNUSABLE_BASE ? mb->mv : nullptr;
    };
    for (uint32_t y = firstRow; y < endRow; ++y)
        for (uint32_t x = 0; x < mbWidth; ++x) {
            const ZetRCEdgeBlocks blocks{inter(x, y), x > 0 ? inter(x - 1, y) : nullptr,
                                         x + 1 < mbWidth ? inter(x + 1, y) : nullptr, y > 0 ? inter(x, y - 1) : nullptr,
                                         y + 1 < mbHeight ? inter(x, y + 1) : nullptr};
            flags[(size_t)y * mbWidth + x] = ZetRCMotionEdge(&blocks, 1, threshold) ? 1 : 0;
        }
}

// Combines the two adjustments to the picture QP: background refresh, then motion edges.
uint32_t ZetRCMacroblockQp(const ZetRCState *rc, const ZetH264EncModeCfg *refresh, const ZetRCMacroblock *mb) {
    if (rc->method == ZET_RC_FIXED_QP)
        return mb->pictureQp;
    uint32_t qp = mb->pictureQp;
    bool applied = false;
    if (refresh->qpStep == 0) {
        *mb->staticCounter = 0;
    } else if (mb->pictureFlags == 0) {
        qp = ZetRCBackgroundRefreshQp(rc, refresh, mb->pictureQp, mb->cycleAtEnd, mb->staticCounter);
        applied = true;
    }
    if (mb->siEnabled && !mb->intraPicture && mb->edge) {
        const uint32_t edgeQp = ZetRCEdgeQp(mb->pictureQp, mb->siDeltaQp);
        // When both apply the finer QP wins. With refresh giving 30 and the edge 28, the result is
        // 28.
        qp = applied ? std::min(qp, edgeQp) : edgeQp;
    }
    return qp;
}

// Gathers the inputs for one macroblock of the layer; without rate control or analysis records the
// picture QP is returned as it is.
uint32_t ZetRCLayerMacroblockQp(ZetH264EncLayerState *layer, uint32_t mbAddr, uint32_t pictureQp) {
    const ZetRCState *rc = layer->rateControl;
    // A fixed QP reads nothing of the macroblock: its edge byte and analysis
    // record are cold here, and loading them costs more than the rest.
    if (rc == nullptr || layer->analysis == nullptr || rc->method == ZET_RC_FIXED_QP)
        return pictureQp;
    ZetRCMacroblock mb{};
    mb.pictureQp = pictureQp;
    mb.pictureFlags = rc->pictureFlags;
    mb.intraPicture = rc->intraPicture;
    mb.cycleAtEnd = rc->refreshCycle == rc->refreshPeriod ? ZET_TRUE : ZET_FALSE;
    // Points into the macroblock's own record, so the updated counter persists there for the next
    // picture instead of being lost with mb.
    mb.staticCounter = &layer->analysis[mbAddr].staticCount;
    // The map is read only when it is marked as applying to this picture, so flags left from
    // another one have no effect.
    mb.edge = rc->edgeMapApplies && layer->motionEdgeMap != nullptr && layer->motionEdgeMap[mbAddr] != 0 ? ZET_TRUE
                                                                                                         : ZET_FALSE;
    mb.siEnabled = rc->siEnabled;
    mb.siDeltaQp = rc->siDeltaQp;
    return ZetRCMacroblockQp(rc, &rc->refresh, &mb);
}
