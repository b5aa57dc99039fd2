// PACE: the table of operating points, the nine thresholds with their
// 20-second hysteresis, the choice of a point and the recommendation handed to
// the application. Every entry point holds paceLock for its whole run; the
// steps in the anonymous namespace expect it held.
#include "plugins/ZetPace.h"

#include <algorithm>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetTime.h"
#include "h264/ZetH264EncBitrate.h"
#include "h264/ZetH264EncOperatingMode.h"

namespace {

// Recommends a resolution, frame rate, layer count and minimum bit rate for the encoder from
// limits sent by the server. BuildTable fills a table of sizes and frame rates with thresholds
// derived from the maximum input. New limits and targets go through Hysteresis, which measures how
// long a value stays above each threshold and turns that into decision flags. ServerResponse lets
// Choose pick a point from those flags and records the outcome and its change flags in pace->info,
// which ZetPaceUpdate hands to the callback. It recommends nothing until the limits, the encoder
// parameters and the maximum input have all been set.
constexpr ZetTime kPaceSecond = 1000000000LL;
// Length of one decision window. After 19 s above a threshold the decision becomes 1, after 9 s it
// becomes 0, and after 14 s it stays what it was.
constexpr ZetTime kWindow = 20 * kPaceSecond;
constexpr ZetTime kOver = 18 * kPaceSecond;  // more than this above decides over
constexpr ZetTime kUnder = 10 * kPaceSecond; // at most this above decides under
// Pause that ZetPaceUpdate leaves between two evaluations.
constexpr ZetTime kResponseInterval = 5 * kPaceSecond;
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;
// Floor in bits per second for the target thresholds that use it and for the recommended minimum
// bit rate.
constexpr uint32_t kLowestMinBitrate = 50000;

// Indexed by threshold number, so the order has to follow the ZET_PACE_ indices; the names are
// used for logging and by ZetPaceThresholdName.
constexpr const char *kNames[ZET_PACE_THRESHOLDS] = {
    "PrMinToAllow1SL",
    "PrMinToForce3SL",
    "BwMinToForceAtLeast2SL",
    "BwMinToForce3SL",
    "BwMinToAllowLowBitrateMode",
    "TargetBitrateMaxInBpsForResolutionChange",
    "TargetBitrateMaxInBpsForLowBitrateMode",
    "TargetbitrateMinInBpsToAllow2SL",
    "TargetbitrateMinInBpsToAllow3SL",
};
// In force until the first window closes. Without a pixel-rate limit they lead AllowedLayers to p
// 1, r 2 and b 0, which allows two layers at most, less where the size caps it.
constexpr uint8_t kInitialDecision[ZET_PACE_THRESHOLDS] = {1, 0, 1, 1, 0, 1, 1, 1, 1};
// Threshold 8 is computed from 7, so 7 comes first.
constexpr uint32_t kBuildOrder[] = {1, 0, 5, 6, 7, 8, 2, 3, 4};
// A new level leaves BwMinToAllowLowBitrateMode as it is.
constexpr uint32_t kLevelOrder[] = {1, 0, 5, 6, 7, 8, 2, 3};
// Layers allowed by pixel class p, rate class r and bandwidth class b; 0 = not allowed.
constexpr uint8_t kAllowedLayers[3][3][3] = {
    {{1, 0, 0}, {2, 2, 0}, {2, 2, 3}},
    {{0, 0, 0}, {2, 2, 0}, {2, 2, 3}},
    {{0, 0, 0}, {0, 0, 0}, {3, 3, 3}},
};

ZetLogCategory Category() { return ZetLogRegisterCategory("ZetH264SvcPace", "PACE for H264 SVC encoder"); }

// Both 0 and all ones mean that the server gave no limit.
bool Valid(uint32_t value) { return value != 0 && value != kMinusOne; }

ZetTime Now() { return ZetTimeGetCurrentMonotonicTime(); }

// The callers multiply by 1000, 900 or 600 to get bits per second, which is 100, 90 or 60 percent
// of this minimum.
uint32_t MinBitrate(uint32_t w, uint32_t h, uint32_t f) { return ZetH264CalculateMinBitrate(w, h, f, 1); }

uint32_t ThresholdValue(const ZetPace *pace, const ZetPaceOperatingPoint &op, const ZetPaceFrameRatePoint &rp,
                        uint32_t index) {
    const uint32_t w = op.width, h = op.height, f = rp.frameRate;
    switch (index) {
    case ZET_PACE_PR_MIN_TO_ALLOW_1SL:
        // Half the pixel rate of the point: 1280x720 at 30 fps has 27,648,000 pixels per second
        // and gives 13,824,000.
        return w * h * f / 2;
    case ZET_PACE_PR_MIN_TO_FORCE_3SL:
        // A higher level raises the threshold, so three layers are forced at larger pixel-rate
        // limits. For 1280x720 at 30 fps it is 1,728,000 at level 0, 3,456,000 at level 1 and
        // 6,912,000 above that.
        return w * h * f / (pace->thresholdLevel == 0 ? 16 : pace->thresholdLevel == 1 ? 8 : 4);
    case ZET_PACE_BW_MIN_TO_FORCE_AT_LEAST_2SL:
        return 1000 * MinBitrate(w, h, f);
    case ZET_PACE_BW_MIN_TO_FORCE_3SL:
    case ZET_PACE_BW_MIN_TO_ALLOW_LOW_BITRATE_MODE:
        // The minimum for a picture of half the width and half the height. The low bit rate
        // threshold is stored and logged, but UpdateBWmin compares with the target in its place.
        return 1000 * MinBitrate(w / 2, h / 2, f);
    case ZET_PACE_TARGET_MAX_FOR_RESOLUTION_CHANGE:
        return std::max(kLowestMinBitrate, 600 * MinBitrate(w, h, f));
    case ZET_PACE_TARGET_MAX_FOR_LOW_BITRATE_MODE:
        return std::max(kLowestMinBitrate, 1000 * MinBitrate(w, h, f));
    case ZET_PACE_TARGET_MIN_TO_ALLOW_2SL:
        return std::max(kLowestMinBitrate, 900 * MinBitrate(w, h, f));
    default:
        // Threshold 7 plus 20 percent, rounded to the nearest: 450,000 gives 540,000. It reads the
        // stored value, so threshold 7 has to be up to date.
        return (rp.threshold[ZET_PACE_TARGET_MIN_TO_ALLOW_2SL] * 120 + 50) / 100;
    }
}

// Replaces the threshold and clears the time gathered against the old value. The decision itself
// stays until a window closes.
void UpdateThreshold(ZetPace *pace, uint32_t opIndex, ZetPaceFrameRatePoint &rp, uint32_t index) {
    const uint32_t value = ThresholdValue(pace, pace->points[opIndex], rp, index);
    ZET_LOG_DEBUG(Category(), "ThreshLevel being updated for op[%u]@%u fps histIdx[%s], %u -> %u", opIndex,
                  rp.frameRate, kNames[index], rp.threshold[index], value);
    rp.threshold[index] = value;
    rp.aboveNs[index] = 0;
}

// Visits only the points in use; entries beyond the two counts keep what they hold.
template <class Visit> void ForEachRatePoint(ZetPace *pace, Visit visit) {
    for (uint32_t i = 0; i < pace->operatingPointCount; ++i)
        for (uint32_t r = 0; r < pace->frameRatePointCount; ++r)
            visit(i, pace->points[i].rates[r]);
}

// A decision time of 0 means that no window is running, so the next Hysteresis call starts one.
// Unlike ForEachRatePoint this covers the whole array, including points not in use.
void ResetHysteresis(ZetPace *pace, bool withDecisions) {
    ZET_LOG_INFO(Category(), "PACE histeresis being reset");
    std::fill(std::begin(pace->lastDecisionTime), std::end(pace->lastDecisionTime), 0);
    for (ZetPaceOperatingPoint &op : pace->points) {
        for (ZetPaceFrameRatePoint &rp : op.rates) {
            std::fill(std::begin(rp.aboveNs), std::end(rp.aboveNs), 0);
            // Without this, decisions already reached survive and only the timing starts over.
            if (withDecisions)
                std::copy(std::begin(kInitialDecision), std::end(kInitialDecision), rp.decision);
        }
    }
}

// Credits the time since the previous call to oldValue, the value that was in force during it, and
// closes the window once 20 s have passed. newValue serves only to recognise an unchanged value.
void Hysteresis(ZetPace *pace, uint32_t oldValue, uint32_t newValue, uint32_t first, uint32_t last,
                const uint32_t *replacement) {
    const ZetTime now = Now();
    // Nothing is lost by leaving early: previousTime is not moved, so the next full call credits
    // the whole stretch. Only the first threshold's time is looked at, which suits ranges that are
    // updated together.
    if (oldValue == newValue && now - pace->lastDecisionTime[first] <= kWindow)
        return;
    for (uint32_t i = first; i <= last; ++i) {
        const bool timed = pace->lastDecisionTime[i] != 0;
        const ZetTime sinceDecision = now - pace->lastDecisionTime[i];
        const bool closes = timed && sinceDecision >= kWindow;
        if (timed) {
            // Kept from going negative, since the sum is unsigned.
            const ZetTime elapsed = std::max<ZetTime>(0, now - pace->previousTime[i]);
            // The part of the elapsed time after the window's end. If the last decision was 23 s
            // ago and the last call 5 s ago, a value above the threshold adds 5 s here and loses 3
            // s again below, so 2 s count.
            const ZetTime beyond = closes ? sinceDecision - kWindow : 0;
            ForEachRatePoint(pace, [&](uint32_t op, ZetPaceFrameRatePoint &rp) {
                // The replacement stands in for the stored threshold at every point, which lets
                // UpdateBWmin compare with the target bit rate.
                const uint32_t value = replacement != nullptr ? *replacement : rp.threshold[i];
                const ZetTime added = oldValue > value ? elapsed : 0;
                rp.aboveNs[i] += (uint64_t)added;
                // While the window is open, time is only gathered and no decision moves.
                if (!closes)
                    return;
                // Only the window counts: time after its end belongs to the next one.
                rp.aboveNs[i] -= (uint64_t)std::min(added, beyond);
                if (rp.aboveNs[i] > (uint64_t)kOver) {
                    rp.decision[i] = 1;
                    ZET_LOG_DEBUG(Category(), "thresh op[%u]@%u fps histIdx[%s], over %u", op, rp.frameRate,
                                  kNames[i], value);
                } else if (rp.aboveNs[i] <= (uint64_t)kUnder) {
                    rp.decision[i] = 0;
                    ZET_LOG_DEBUG(Category(), "thresh op[%u]@%u fps histIdx[%s], under %u", op, rp.frameRate,
                                  kNames[i], value);
                }
                // Cleared also when the time fell between the two limits and the decision stayed
                // as it was.
                rp.aboveNs[i] = 0;
            });
        }
        pace->previousTime[i] = now;
        // The first call only opens a window and decides nothing. Later windows start at the call
        // that closed the one before.
        if (closes || !timed)
            pace->lastDecisionTime[i] = now;
    }
}

// The target is kept in a signed 64-bit field, so -1 can mean unset while 0 and the full 32-bit
// range stay usable.
bool TargetSet(const ZetPace *pace) { return pace->targetBitRate >= 0; }

void UpdateMinPixelRate(ZetPace *pace, uint32_t oldValue, uint32_t newValue) {
    ZET_LOG_DEBUG(Category(), "minPixelRate update %u -> %u", oldValue, newValue);
    // Has no check of pace->enabled, so callers that need one make it themselves.
    Hysteresis(pace, oldValue, newValue, ZET_PACE_PR_MIN_TO_ALLOW_1SL, ZET_PACE_PR_MIN_TO_FORCE_3SL, nullptr);
}

void UpdateBWmin(ZetPace *pace, uint32_t bwMin) {
    if (!pace->enabled || !Valid(bwMin))
        return;
    ZET_LOG_DEBUG(Category(), "BWmin update %u -> %u", pace->hysteresisBwMin, bwMin);
    // Uses hysteresisBwMin as the old value because bwMin.value already holds the new one when
    // ZetPaceSetServerParams gets here.
    Hysteresis(pace, pace->hysteresisBwMin, bwMin, ZET_PACE_BW_MIN_TO_FORCE_AT_LEAST_2SL,
               ZET_PACE_BW_MIN_TO_FORCE_3SL, nullptr);
    // Without a target there is nothing to weigh BWmin against yet.
    if (TargetSet(pace)) {
        const uint32_t target = (uint32_t)pace->targetBitRate;
        // This threshold asks for how long BWmin has been above the target, so the target replaces
        // the table's value.
        Hysteresis(pace, pace->hysteresisBwMin, bwMin, ZET_PACE_BW_MIN_TO_ALLOW_LOW_BITRATE_MODE,
                   ZET_PACE_BW_MIN_TO_ALLOW_LOW_BITRATE_MODE, &target);
    }
    // Moved last, as both calls above need the previous value.
    pace->hysteresisBwMin = bwMin;
}

void UpdateTargetBitrate(ZetPace *pace, uint32_t bps) {
    if (!pace->enabled)
        return;
    // An unchanged target still goes through once its last decision is over 20 s old, so that
    // windows can close without a new value.
    if ((int64_t)bps == pace->targetBitRate &&
        Now() - pace->lastDecisionTime[ZET_PACE_TARGET_MAX_FOR_LOW_BITRATE_MODE] <= kWindow)
        return;
    const uint32_t oldValue = (uint32_t)pace->targetBitRate; // unset prints as 4294967295
    ZET_LOG_DEBUG(Category(), "targetBitrate update %u -> %u", oldValue, bps);
    uint32_t newValue = bps;
    // A target of 0 is compared as the previous target, or as the 3-layer threshold if that was 0
    // too. The 0 itself is still stored below.
    if (newValue == 0) {
        newValue = oldValue != 0
                       ? oldValue
                       : pace->points[pace->currentOperatingPoint].rates[0].threshold[ZET_PACE_TARGET_MIN_TO_ALLOW_3SL];
    }
    Hysteresis(pace, oldValue, newValue, ZET_PACE_TARGET_MAX_FOR_RESOLUTION_CHANGE, ZET_PACE_TARGET_MIN_TO_ALLOW_3SL,
               nullptr);
    pace->targetBitRate = bps;
}

void LogFrameRateMismatch(uint32_t measured, uint32_t configured) {
    ZET_LOG_INFO(Category(), "Frame rate mismatch, measured = %dfps, and input configuration @[0] = %dfps",
                 (int)measured, (int)configured);
}

// Steps 3 to 5 of the encoder parameters: which point the encoder runs.
void MatchEncoder(ZetPace *pace, uint32_t spatialLayers, bool rebuilt) {
    const uint32_t w = pace->encoderWidth, h = pace->encoderHeight, f = pace->measuredFrameRate;
    bool matched = false;
    if (pace->maxInputSet) {
        for (uint32_t i = 0; i < pace->operatingPointCount && !matched; ++i) {
            const ZetPaceOperatingPoint &op = pace->points[i];
            // Only an exact size counts as a match; the frame rate does not affect it and at most
            // leads to a log entry.
            if (op.width != w || op.height != h)
                continue;
            matched = true;
            pace->currentOperatingPoint = i;
            bool rateFits = false;
            // Accepts table rates from the measured one up to 4 fps above it: a measured 28 fits
            // 28 to 32.
            for (uint32_t r = 0; r < pace->frameRatePointCount; ++r)
                rateFits = rateFits || (f <= op.rates[r].frameRate && op.rates[r].frameRate < f + 5);
            if (!rateFits)
                LogFrameRateMismatch(f, op.rates[0].frameRate);
        }
    }
    // Stored even without a table, since BuildTable passes it back in when it matches the encoder
    // again.
    pace->spatialLayers = spatialLayers;
    // A rebuilt encoder starts the timing over but keeps the decisions reached so far.
    if (rebuilt)
        ResetHysteresis(pace, false);
    if (matched || !pace->frameEncoded || !pace->maxInputSet)
        return;
    ZET_LOG_INFO(Category(), "resolution not in the list of supported resolutions. resolution = %dx%d", (int)w, (int)h);
    for (uint32_t i = 0; i < pace->operatingPointCount; ++i) {
        const ZetPaceOperatingPoint &op = pace->points[i];
        // Points run from the largest size to the smallest, so the first that is not larger than
        // the encoder's picture is the closest from below. With a 1280x720 maximum, 1000x600
        // passes over point 0 and takes 960x540. If none fits, the current point stays.
        if (op.width * op.height > w * h)
            continue;
        pace->currentOperatingPoint = i;
        uint32_t rate = op.rates[0].frameRate;
        bool found = false;
        // Looks for the highest rate not above the measured one. It is used for the log and does
        // not affect the point chosen.
        for (uint32_t r = 0; r < pace->frameRatePointCount && !found; ++r) {
            found = op.rates[r].frameRate <= f;
            rate = found ? op.rates[r].frameRate : rate;
        }
        if (!found)
            LogFrameRateMismatch(f, op.rates[0].frameRate);
        ZET_LOG_INFO(Category(),
                     "Current resolution/frame rate matches closest to the configuration. Resolution=%dx%d @%dfps, "
                     "input resolultion/framerate = %dx%d @%dfps, num SLs = %d",
                     (int)op.width, (int)op.height, (int)rate, (int)w, (int)h, (int)f, (int)spatialLayers);
        return;
    }
}

// Rebuilds the table from the maximum input and the two counts, then matches the encoder to it and
// starts the hysteresis from its initial decisions. Runs after each change of these inputs, as
// entries not used before hold no size or thresholds.
void BuildTable(ZetPace *pace) {
    const uint32_t wm = pace->maxInputWidth, hm = pace->maxInputHeight, fm = pace->maxInputFrameRate;
    const ZetPaceOperatingPoint &before = pace->points[pace->currentOperatingPoint];
    const bool hadTable = pace->maxInputSet;
    // Copied out now because before refers into the table that the loop overwrites.
    const uint32_t beforeWidth = before.width, beforeHeight = before.height;
    for (uint32_t i = 0; i < pace->operatingPointCount; ++i) {
        ZetPaceOperatingPoint &op = pace->points[i];
        // Each point loses a quarter of the full width and height, and the result is rounded down
        // to an even number: a width of 1366 gives 1366, 1024, 682 and 340. A fifth point would
        // have size 0.
        op.width = (wm * (4 - i) / 4) & ~1u;
        op.height = (hm * (4 - i) / 4) & ~1u;
        const uint32_t area = op.width * op.height;
        for (uint32_t r = 0; r < pace->frameRatePointCount; ++r) {
            ZetPaceFrameRatePoint &rp = op.rates[r];
            // The second rate is half the first, rounded up: 30 gives 15 and 15 gives 8.
            rp.frameRate = r == 0 ? fm : (fm + 1) / 2;
            for (uint32_t index : kBuildOrder)
                UpdateThreshold(pace, i, rp, index);
            // AllowedLayers treats a stored 3 as its own earlier verdict, which does not carry
            // over to new thresholds.
            rp.allowedLayers = 0;
            // Caps the layers by picture area: below 320x180 one, from there to just below 640x360
            // two, and from 640x360 up three.
            rp.resolutionMaxLayers = area <= 57599 ? 1 : area > 230399 ? 3 : 2;
        }
    }
    const ZetPaceOperatingPoint &top = pace->points[0];
    // The flagged recommendation always names a size of the new table.
    pace->info.width = top.width;
    pace->info.height = top.height;
    // On the first table, or when the size in use before equals the new top size, there is nothing
    // to change. Otherwise the change is flagged here, without waiting for ServerResponse.
    if (!hadTable || (beforeWidth == top.width && beforeHeight == top.height)) {
        pace->info.currentWidth = top.width;
        pace->info.currentHeight = top.height;
        pace->info.resolutionChanged = 0;
    } else {
        pace->info.resolutionChanged = 1;
    }
    // Has to be set before MatchEncoder, which looks at the table only when this flag is on.
    pace->maxInputSet = ZET_TRUE;
    if (pace->paramsSet)
        MatchEncoder(pace, pace->spatialLayers, true);
    // A point the smaller table no longer holds is not current any more.
    if (!pace->paramsSet || pace->currentOperatingPoint >= pace->operatingPointCount)
        pace->currentOperatingPoint = 0;
    std::fill(std::begin(pace->lastDecisionTime), std::end(pace->lastDecisionTime), 0);
    std::fill(std::begin(pace->previousTime), std::end(pace->previousTime), 0);
    // Decisions go back to their initial values too, since the old ones were reached against other
    // thresholds.
    ResetHysteresis(pace, true);
}

void UpdateThreshLevel(ZetPace *pace, uint32_t level) {
    if (level == pace->thresholdLevel)
        return;
    ZET_LOG_INFO(Category(), "ThreshLevel being updated %u -> %u", pace->thresholdLevel, level);
    pace->thresholdLevel = level;
    // The level is already stored, so a table built later uses it.
    if (!pace->maxInputSet)
        return;
    for (uint32_t i = 0; i < pace->operatingPointCount; ++i) {
        ZetPaceOperatingPoint &op = pace->points[i];
        ZET_LOG_INFO(Category(), "op resolution = %ux%u", op.width, op.height);
        for (uint32_t r = 0; r < pace->frameRatePointCount; ++r) {
            for (uint32_t index : kLevelOrder)
                UpdateThreshold(pace, i, op.rates[r], index);
            // Drops a stored 3, so the next evaluation is not held at three layers by a verdict
            // from the old level.
            op.rates[r].allowedLayers = 0;
        }
    }
}

// Layers allowed at one frame-rate point from the current decisions; stores
// allowedLayers (2 when not allowed) and returns 0 when not allowed.
uint32_t AllowedLayers(ZetPace *pace, uint32_t opIndex, ZetPaceFrameRatePoint &rp, bool *lowBitrate) {
    const uint8_t *d = rp.decision;
    const uint32_t *t = rp.threshold;
    const bool bwMinValid = pace->bwMin.valid != ZET_FALSE;
    const int64_t target = pace->targetBitRate; // -1 exceeds nothing

    // Pixel class: 2 asks for three layers, 1 for at least two, 0 accepts one. A point that last
    // allowed three layers stays in class 2 until a window has shown the limit above the
    // threshold, which keeps it from flipping when the limit hovers there.
    uint32_t p;
    if (!pace->minPixelRate.valid)
        p = 1;
    else if (pace->minPixelRate.value < t[ZET_PACE_PR_MIN_TO_FORCE_3SL] ||
             (rp.allowedLayers == 3 && d[ZET_PACE_PR_MIN_TO_FORCE_3SL] == 0))
        p = 2;
    else
        p = d[ZET_PACE_PR_MIN_TO_ALLOW_1SL] == 1 ? 0 : 1;

    // Bandwidth class. It rises only when BWmin has stayed under the threshold and the target is
    // well above it: over 7 times for class 2, over 3 times for class 1. A threshold of 150,000
    // needs a target above 1,050,000 for class 2. The products are 64-bit, so they cannot wrap.
    uint32_t b = 0;
    if (bwMinValid) {
        if (d[ZET_PACE_BW_MIN_TO_FORCE_3SL] == 0 && target > 7 * (int64_t)t[ZET_PACE_BW_MIN_TO_FORCE_3SL])
            b = 2;
        else if (d[ZET_PACE_BW_MIN_TO_FORCE_AT_LEAST_2SL] == 0 &&
                 target > 3 * (int64_t)t[ZET_PACE_BW_MIN_TO_FORCE_AT_LEAST_2SL])
            b = 1;
    }

    *lowBitrate = false;
    uint32_t layers = 0;
    // In this mode a low target settles the matter at once: two layers if the pixel class or BWmin
    // calls for them, else one. The table, the size cap and the resolution test are skipped, so
    // the point is never refused.
    if (pace->lowRateHdMode && d[ZET_PACE_TARGET_MAX_FOR_LOW_BITRATE_MODE] == 0) {
        *lowBitrate = true;
        layers = p != 0 || (bwMinValid && d[ZET_PACE_BW_MIN_TO_ALLOW_LOW_BITRATE_MODE] == 0) ? 2 : 1;
    } else {
        uint32_t r;
        // A low target with no pixel-rate pressure and BWmin not under the target uses the lowest
        // classes, for which the table gives one layer.
        if (p == 0 && (!bwMinValid || d[ZET_PACE_BW_MIN_TO_ALLOW_LOW_BITRATE_MODE] == 1) &&
            d[ZET_PACE_TARGET_MAX_FOR_LOW_BITRATE_MODE] == 0) {
            *lowBitrate = true;
            r = 0;
            b = 0;
        } else {
            r = d[ZET_PACE_TARGET_MIN_TO_ALLOW_3SL] == 1 ? 2 : d[ZET_PACE_TARGET_MIN_TO_ALLOW_2SL] == 1 ? 1 : 0;
        }
        // A point is refused, with 0 layers, when the target has stayed under its
        // resolution-change threshold. The last point is exempt because there is no smaller one to
        // go to. Classes 2, 2, 0 give three layers, which a 480x270 picture cuts to two.
        if (d[ZET_PACE_TARGET_MAX_FOR_RESOLUTION_CHANGE] == 1 || opIndex == pace->operatingPointCount - 1)
            layers = std::min<uint32_t>(rp.resolutionMaxLayers, kAllowedLayers[p][r][b]);
    }
    // The 2 gives Choose a usable layer count when it has to fall back on a point that was not
    // allowed.
    rp.allowedLayers = layers != 0 ? layers : 2;
    return layers;
}

ZetPaceChoice Choose(ZetPace *pace) {
    const uint32_t last = pace->operatingPointCount - 1;
    // The minimum may date from a time with more points, so it is held to the last one there is
    // now.
    const uint32_t minOp = std::min(pace->minOperatingPoint, last);
    ZetPaceChoice byResolution{}, byFrameRate{};
    for (uint32_t i = 0; i < pace->operatingPointCount; ++i) {
        ZetPaceOperatingPoint &op = pace->points[i];
        if (i < minOp) {
            for (uint32_t r = 0; r < pace->frameRatePointCount; ++r) {
                op.rates[r].allowedLayers = 0;
                ZET_LOG_DEBUG(Category(), "not trying operating point[%u] framerate [%u] of resolution %u x %u", i,
                              op.rates[r].frameRate, op.width, op.height);
            }
            continue;
        }
        ZetPaceChoice first{};
        // Runs through all rates even after a hit, because AllowedLayers also stores its verdict
        // for each. The first hit is the highest allowed rate.
        for (uint32_t r = 0; r < pace->frameRatePointCount; ++r) {
            bool low = false;
            const uint32_t layers = AllowedLayers(pace, i, op.rates[r], &low);
            if (layers != 0 && !first.found)
                first = ZetPaceChoice{i, r, layers, ZET_TRUE, low, ZET_FALSE};
        }
        if (!first.found)
            continue;
        if (!byResolution.found)
            byResolution = first;
        // A lower index is a higher frame rate. The strict comparison keeps the larger size when
        // two points offer the same rate.
        if (!byFrameRate.found || first.frameRatePoint < byFrameRate.frameRatePoint)
            byFrameRate = first;
    }
    // Level 2 puts frame rate before size. If point 0 is allowed only at half rate and point 1 at
    // full rate, level 2 takes point 1 and the other levels take point 0.
    ZetPaceChoice choice = pace->minPixelRateThresholdLevel == 2 ? byFrameRate : byResolution;
    // With nothing allowed, falls back to the smallest size at the lowest rate. That point was
    // evaluated above, so its stored layer count is 2.
    if (!choice.found) {
        const uint32_t r = pace->frameRatePointCount - 1;
        choice = ZetPaceChoice{last, r, pace->points[last].rates[r].allowedLayers, ZET_FALSE, ZET_FALSE, ZET_FALSE};
    }
    const ZetPaceOperatingPoint &op = pace->points[choice.operatingPoint];
    choice.resolutionDiffers = op.width != pace->encoderWidth || op.height != pace->encoderHeight;
    return choice;
}

// The encoder's minimum bit rate for BWmin by the application's level; in 64
// bits, as BWmin x 100 passes 32 bits above about 42.9 Mb/s.
uint32_t RecommendedMinBitrate(uint32_t level, uint32_t bwMin) {
    // Divides BWmin by 0.9 at level 1 and by 0.8 at levels other than 1 and 2: 900,000 at level 1
    // and 800,000 at level 0 both give 1,000,000. Level 2 takes it as it is. A BWmin of 30,000 at
    // level 2 is lifted to 50,000.
    uint64_t v;
    if (level == 1)
        v = ((uint64_t)bwMin * 100 + 40) / 90;
    else if (level == 2)
        v = bwMin;
    else
        v = ((uint64_t)bwMin * 100 + 30) / 80;
    return (uint32_t)std::clamp<uint64_t>(v, kLowestMinBitrate, UINT32_MAX);
}

bool SameMode(const ZetH264OperatingMode &a, const ZetH264OperatingMode &b) {
    if (a.rate != b.rate || a.scalability != b.scalability)
        return false;
    // A different complexity still counts as the same mode if it leads to the same numbers of
    // spatial and temporal layers.
    return a.complexity == b.complexity ||
           (ZetH264OperatingModeGetNumSpatialLayers(&a) == ZetH264OperatingModeGetNumSpatialLayers(&b) &&
            ZetH264OperatingModeGetNumTemporalLayers(&a) == ZetH264OperatingModeGetNumTemporalLayers(&b));
}

// Evaluates the table and records the recommendation in pace->info without calling the
// application. Change flags it raises stay up until PaceTakeDelivery collects them.
void ServerResponse(ZetPace *pace) {
    if (!pace->limitsReceived)
        ZET_LOG_DEBUG(Category(), "Not processing PACE; PACE info has not yet been received from the server");
    // Without the maximum input there is no table to recommend from.
    if (!pace->paramsSet || !pace->maxInputSet)
        ZET_LOG_DEBUG(Category(),
                      "Not processing PACE; PACE input parameters have not yet been set from the application");
    if (!pace->limitsReceived || !pace->paramsSet || !pace->maxInputSet)
        return;

    const ZetPaceChoice choice = Choose(pace);
    // Set only when an evaluation took place, so while something is still missing ZetPaceUpdate
    // tries again at each call.
    pace->lastResponseTime = Now();
    ZetPaceInfo &info = pace->info;
    if (pace->bwMin.valid) {
        const uint32_t minBitrate = RecommendedMinBitrate(pace->minPixelRateThresholdLevel, pace->bwMin.value);
        if (minBitrate != info.minBitrate) {
            info.minBitrate = minBitrate;
            info.bitrateChanged = 1;
        }
    } else {
        info.bitrateChanged = 0;
    }

    const ZetPaceOperatingPoint &op = pace->points[choice.operatingPoint];
    const uint32_t rate = op.rates[choice.frameRatePoint].frameRate;
    info.currentWidth = pace->encoderWidth;
    info.currentHeight = pace->encoderHeight;
    info.frameRate = rate;
    const uint32_t measured = pace->measuredFrameRate;
    // The larger minus the smaller avoids an unsigned wrap. A recommended 30 against a measured 26
    // is left alone; against 25 it is flagged.
    if ((rate > measured ? rate - measured : measured - rate) > 4)
        info.frameRateChanged = 1;
    info.width = op.width;
    info.height = op.height;
    if (!choice.found)
        ZET_LOG_INFO(Category(), "No suitable mode has been found that satisfies all conditions decision is made to "
                                 "use the best-effort mode");
    // Raised again by each evaluation until ZetPaceSetEncoderParams reports an encoder of the
    // recommended size.
    if (choice.resolutionDiffers) {
        info.resolutionChanged = 1;
        ZET_LOG_INFO(Category(), "Resolution change required from %dx%d @%dfps -> %dx%d @%dfps",
                     (int)pace->encoderWidth, (int)pace->encoderHeight, (int)measured, (int)op.width,
                     (int)op.height, (int)rate);
    }

    const uint32_t layers = choice.layers;
    const bool low = choice.lowBitrate != ZET_FALSE;
    // The layer count and the low bit rate flag select the mode; complexity is always high. One
    // layer gives low scalability, two give medium, and three or a low bit rate with more than one
    // layer give high.
    ZetH264OperatingMode mode{ZET_H264_OP_HIGH, 0, 0};
    if (layers == 1) {
        mode.rate = low ? ZET_H264_OP_LOW : ZET_H264_OP_MEDIUM;
        mode.scalability = ZET_H264_OP_LOW;
    } else {
        mode.rate = low ? ZET_H264_OP_LOW : ZET_H264_OP_HIGH;
        mode.scalability = layers == 3 || low ? ZET_H264_OP_HIGH : ZET_H264_OP_MEDIUM;
    }
    // Leaving here skips only the mode; the size, rate and bit rate above are already recorded.
    if (layers == pace->spatialLayers && SameMode(mode, pace->currentMode))
        return;
    info.operatingMode = mode;
    ZET_LOG_INFO(Category(), "Operating mode being changed to %d%d%d", (int)mode.complexity, (int)mode.rate,
                 (int)mode.scalability);
    // Also raised when the layer count is the same and only the mode differs.
    info.layersChanged = 1;
}

// A recommendation taken under paceLock, handed out after it is released.
struct PaceDelivery {
    // A copy of the recommendation, so the callback does not see changes that other threads make
    // to pace->info meanwhile.
    ZetPaceInfo info;
    ZetPaceInfoCallback callback;
    void *user;
    uint32_t bwMin, bwMax;
};

// Takes the changes for the callback and clears their flags; false when there is nothing to hand out.
bool PaceTakeDelivery(ZetPace *pace, PaceDelivery *delivery) {
    ZetPaceInfo &info = pace->info;
    // Without a callback the flags stay set, so the changes are handed out once one is registered.
    if (!(info.resolutionChanged || info.frameRateChanged || info.bitrateChanged || info.layersChanged) ||
        pace->infoCallback == nullptr)
        return false;
    *delivery = {info, pace->infoCallback, pace->infoUserData, pace->bwMin.value, pace->bwMax.value};
    // Cleared after the copy was made, so the delivery still shows which parts changed.
    info.resolutionChanged = info.frameRateChanged = info.bitrateChanged = info.layersChanged = 0;
    return true;
}

void PaceDeliver(PaceDelivery *delivery) {
    ZetPaceInfo &info = delivery->info;
    // The pointer leads to the caller's local copy, so the callback must not keep it after
    // returning.
    delivery->callback(delivery->user, &info);
    if (info.resolutionChanged)
        ZET_LOG_INFO(Category(), "\nPACE UPDATE: Resolution change to %u x %u recommended.", info.width, info.height);
    if (info.frameRateChanged)
        ZET_LOG_INFO(Category(), "\nPACE UPDATE: Frame rate change to %u recommended.", info.frameRate);
    if (info.layersChanged)
        ZET_LOG_INFO(Category(), "\nPACE UPDATE: Number of Layers change to %u recommended.",
                     info.operatingMode.scalability + 1);
    if (info.bitrateChanged)
        ZET_LOG_INFO(Category(),
                     "\nPACE UPDATE: bitrate range has changed to be between %u bps and %u bps.\nInput minBw = %u "
                     "bps, maxBw = %u",
                     info.minBitrate, info.maxBitrate == 0 ? kMinusOne : info.maxBitrate, delivery->bwMin,
                     delivery->bwMax);
}

} // namespace

// The getters read the record without a lock, which suits the copy a callback receives.
uint8_t ZetPaceInfoGetResolutionChanged(const ZetPaceInfo *info) { return info->resolutionChanged; }
uint8_t ZetPaceInfoGetFrameRateChanged(const ZetPaceInfo *info) { return info->frameRateChanged; }
uint8_t ZetPaceInfoGetBitrateChanged(const ZetPaceInfo *info) { return info->bitrateChanged; }
uint8_t ZetPaceInfoGetLayersChanged(const ZetPaceInfo *info) { return info->layersChanged; }
uint32_t ZetPaceInfoGetWidth(const ZetPaceInfo *info) { return info->width; }
uint32_t ZetPaceInfoGetHeight(const ZetPaceInfo *info) { return info->height; }
uint32_t ZetPaceInfoGetFrameRate(const ZetPaceInfo *info) { return info->frameRate; }
// The pointer leads into info and is valid only as long as info is.
const ZetH264OperatingMode *ZetPaceInfoGetOperatingMode(const ZetPaceInfo *info) { return &info->operatingMode; }
uint32_t ZetPaceInfoGetMinBitrate(const ZetPaceInfo *info) { return info->minBitrate; }
uint32_t ZetPaceInfoGetCurrentWidth(const ZetPaceInfo *info) { return info->currentWidth; }
uint32_t ZetPaceInfoGetCurrentHeight(const ZetPaceInfo *info) { return info->currentHeight; }

const char *ZetPaceThresholdName(uint32_t index) { return index < ZET_PACE_THRESHOLDS ? kNames[index] : "error"; }

ZetPace *ZetPaceConstruct(ZetPace *pace) {
    if (pace == nullptr)
        return nullptr;
    // Zero stands for not set in the flags, limits and times. This has to come before the mutex is
    // constructed, or it would wipe it.
    memset(pace, 0, sizeof(*pace));
    ZetMutexConstruct(&pace->lock);
    pace->operatingPointCount = ZET_PACE_MAX_OPERATING_POINTS;
    pace->frameRatePointCount = ZET_PACE_MAX_FRAME_RATE_POINTS;
    // Zero is a target that can be set, so unset needs a value of its own.
    pace->targetBitRate = -1;
    ResetHysteresis(pace, true);
    return pace;
}

void ZetPaceDestruct(ZetPace *pace) {
    // The table lives inside the struct, so the mutex is the one thing to release. No other call
    // may still be using it.
    if (pace != nullptr)
        ZetMutexDestruct(&pace->lock);
}

void ZetPaceEnable(ZetPace *pace) {
    ZetMutexGuard hold(&pace->lock);
    // Values were not followed while disabled, so times gathered earlier no longer fit. Enabling
    // twice does not disturb a running window.
    if (!pace->enabled)
        ResetHysteresis(pace, true);
    pace->enabled = ZET_TRUE;
}

void ZetPaceDisable(ZetPace *pace) {
    ZetMutexGuard hold(&pace->lock);
    // Keeps the table and the limits, so PACE can be enabled again without setting them anew.
    pace->enabled = ZET_FALSE;
}

void ZetPaceSetMinPixelRateThreshold(ZetPace *pace, uint32_t level) {
    ZetMutexGuard hold(&pace->lock);
    // The level is held twice: this copy steers Choose and the recommended bit rate, while
    // thresholdLevel steers the thresholds. ZetPaceEncoderParamsUpdateThreshLevel changes only the
    // latter.
    pace->minPixelRateThresholdLevel = level;
    UpdateThreshLevel(pace, level);
}

void ZetPaceSetSingleSpatialLayer(ZetPace *pace, ZetBool on) {
    ZetMutexGuard hold(&pace->lock);
    // Compares as true or false, so a repeated call does not rebuild the table and lose its
    // decisions.
    if ((pace->singleSpatialLayer != ZET_FALSE) == (on != ZET_FALSE))
        return;
    pace->singleSpatialLayer = on != ZET_FALSE;
    // With a single point, that point is also the last one, so AllowedLayers does not refuse it
    // for a low target.
    pace->operatingPointCount = on ? 1 : ZET_PACE_MAX_OPERATING_POINTS;
    // Points the table did not hold before have no size or thresholds yet.
    if (pace->maxInputSet)
        BuildTable(pace);
}

void ZetPaceSetLowRateHdMode(ZetPace *pace, ZetBool on) {
    ZetMutexGuard hold(&pace->lock);
    // Takes effect at the next evaluation; no threshold depends on it.
    pace->lowRateHdMode = on;
}

void ZetPaceSetInfoCallback(ZetPace *pace, ZetPaceInfoCallback callback) {
    ZetMutexGuard hold(&pace->lock);
    pace->infoCallback = callback;
}

void ZetPaceSetInfoUserData(ZetPace *pace, void *user) {
    ZetMutexGuard hold(&pace->lock);
    // Set this and the callback before updates run: they are stored by separate calls, and a
    // delivery in between would pair one with the other's old value.
    pace->infoUserData = user;
}

void ZetPaceSetMeasuredFrameRate(ZetPace *pace, uint32_t frameRate) {
    ZetMutexGuard hold(&pace->lock);
    pace->measuredFrameRate = frameRate;
}

void ZetPaceSetServerParams(ZetPace *pace, ZetPaceResolution minResolution, ZetPaceResolution maxResolution,
                            uint32_t minFrameRate, uint32_t maxFrameRate, uint32_t minPixelRate,
                            uint32_t maxPixelRate, uint32_t bwMin, uint32_t bwMax) {
    ZetMutexGuard hold(&pace->lock);
    // Limits identical to the last ones change nothing here; the passing of time is credited by
    // ZetPaceUpdate.
    if (pace->limitsReceived && minResolution.width == pace->minResolution.width &&
        minResolution.height == pace->minResolution.height && maxResolution.width == pace->maxResolution.width &&
        maxResolution.height == pace->maxResolution.height && minFrameRate == pace->minFrameRate.value &&
        maxFrameRate == pace->maxFrameRate.value && minPixelRate == pace->minPixelRate.value &&
        maxPixelRate == pace->maxPixelRate.value && bwMin == pace->bwMin.value && bwMax == pace->bwMax.value)
        return;
    ZET_LOG_DEBUG(Category(),
                  "\nPACE PARAM:\nRESmin = %ux%u  RESmax = %ux%u\nFRmin = %u  FRmax = %u\nPRmin = %u  PRmax = "
                  "%u\nBWmin = %u  BWmax = %u\n",
                  minResolution.width, minResolution.height, maxResolution.width, maxResolution.height, minFrameRate,
                  maxFrameRate, minPixelRate, maxPixelRate, bwMin, bwMax);

    pace->minResolutionValid = Valid(minResolution.width) && Valid(minResolution.height);
    pace->maxResolutionValid = Valid(maxResolution.width) && Valid(maxResolution.height);
    pace->minFrameRate.valid = Valid(minFrameRate);
    pace->maxFrameRate.valid = Valid(maxFrameRate);
    pace->minPixelRate.valid = Valid(minPixelRate);
    pace->maxPixelRate.valid = Valid(maxPixelRate);
    pace->bwMin.valid = Valid(bwMin);
    pace->bwMax.valid = Valid(bwMax);
    // Has to be worked out before the stored value is replaced further down.
    const bool bwMinChanged = pace->bwMin.valid && bwMin != pace->bwMin.value;
    if (bwMinChanged || (pace->bwMax.valid && bwMax != pace->bwMax.value))
        pace->info.bitrateChanged = 1;

    // Kept while disabled too, so that enabling later decides on the limit in force.
    if (pace->minPixelRate.valid) {
        // Needs the previous limit, so the new one is stored only afterwards.
        if (pace->enabled)
            UpdateMinPixelRate(pace, pace->minPixelRate.value, minPixelRate);
        pace->minPixelRate.value = minPixelRate;
    }
    pace->minResolution = minResolution;
    pace->maxResolution = maxResolution;
    pace->minFrameRate.value = minFrameRate;
    pace->maxFrameRate.value = maxFrameRate;
    pace->maxPixelRate.value = maxPixelRate;
    pace->bwMax.value = bwMax;
    if (bwMinChanged) {
        // Stored before the update, which is harmless because UpdateBWmin keeps its own previous
        // value in hysteresisBwMin.
        pace->bwMin.value = bwMin;
        UpdateBWmin(pace, bwMin);
    }
    pace->limitsReceived = ZET_TRUE;
}

ZetBool ZetPaceSetEncoderParams(ZetPace *pace, uint32_t width, uint32_t height, uint32_t frameRate,
                                uint32_t spatialLayers, const ZetH264OperatingMode *mode, ZetBool rebuilt) {
    ZetMutexGuard hold(&pace->lock);
    // The encoder's data is recorded even while disabled. The match and the layer count, which
    // MatchEncoder stores, are left out then, and the call returns false.
    pace->measuredFrameRate = frameRate;
    pace->paramsSet = ZET_TRUE;
    pace->encoderWidth = width;
    pace->encoderHeight = height;
    if (mode != nullptr) {
        pace->currentMode = *mode;
        pace->info.operatingMode = *mode;
    }
    if (!pace->enabled)
        return ZET_FALSE;
    // Reads the size and frame rate stored above, so it comes after them.
    MatchEncoder(pace, spatialLayers, rebuilt != ZET_FALSE);
    return ZET_TRUE;
}

void ZetPaceSetMaxInputParams(ZetPace *pace, uint32_t width, uint32_t height, uint32_t fps) {
    ZetMutexGuard hold(&pace->lock);
    ZET_LOG_INFO(Category(), "Max input parameters are being set: widthxheightxfps = %d/%d/%d", (int)width,
                 (int)height, (int)fps);
    pace->maxInputWidth = width;
    pace->maxInputHeight = height;
    pace->maxInputFrameRate = fps;
    // Rebuilds even when the values are the same, and so discards the decisions reached so far.
    BuildTable(pace);
}

// Meant to be called as frames are encoded: it evaluates at most about every 5 s once a response
// has been made, but looks for something to deliver at each call. The layer bit rates are not
// used.
void ZetPaceUpdate(ZetPace *pace, const uint32_t * /*layerBitrates*/, uint32_t /*layerCount*/) {
    PaceDelivery delivery;
    {
        ZetMutexGuard hold(&pace->lock);
        // Recorded even while disabled, since MatchEncoder takes the closest smaller point only
        // after a first frame.
        pace->frameEncoded = ZET_TRUE;
        if (!pace->enabled)
            return;
        if (Now() - pace->lastResponseTime > kResponseInterval) {
            // Passes the current values in again so that elapsed time is credited and windows can
            // close while nothing changes.
            if (pace->minPixelRate.valid)
                UpdateMinPixelRate(pace, pace->minPixelRate.value, pace->minPixelRate.value);
            UpdateBWmin(pace, pace->bwMin.value);
            if (TargetSet(pace))
                UpdateTargetBitrate(pace, (uint32_t)pace->targetBitRate);
            ServerResponse(pace);
        }
        // Outside the 5 s check, so a change flagged by a setter goes out with the next frame.
        if (!PaceTakeDelivery(pace, &delivery))
            return;
    }
    // Without paceLock: the handler takes the application's and the encoder's locks, which come before it.
    PaceDeliver(&delivery);
}

void ZetPaceEncoderParamsUpdateTargetBitrate(ZetPace *pace, uint32_t bps) {
    ZetMutexGuard hold(&pace->lock);
    UpdateTargetBitrate(pace, bps);
}

void ZetPaceSetGdParams(ZetPace *pace, const ZetGdSignal *signal) {
    if (signal == nullptr)
        return;
    ZetMutexGuard hold(&pace->lock);
    const uint32_t last = pace->operatingPointCount - 1;
    if (signal->signal == ZET_GD_DOWNSAMPLE) {
        // Bars the current point and the larger ones, but never the last. With four points,
        // current 0 gives a minimum of 1, and current 2 gives 3.
        if (pace->currentOperatingPoint + 1 < last) {
            pace->minOperatingPoint = pace->currentOperatingPoint + 1;
            ZET_LOG_INFO(Category(), "GD (Downsample)- increasing the minOpIdx to %u", pace->minOperatingPoint);
        } else {
            pace->minOperatingPoint = last;
        }
    } else if (signal->signal == ZET_GD_UPSAMPLE && pace->minOperatingPoint > 0) {
        // Goes back one point per signal. This only permits the larger size; Choose still has to
        // find it allowed.
        --pace->minOperatingPoint;
        ZET_LOG_INFO(Category(), "GD (Upsample)- decreasing the minOpIdx to %u", pace->minOperatingPoint);
    }
}

void ZetPaceSetMaxNumberOfFrameRatePoints(ZetPace *pace, uint32_t n) {
    ZetMutexGuard hold(&pace->lock);
    // No frame-rate point would leave nothing to recommend.
    if (n == 0) {
        ZET_LOG_WARNING(Category(), "maxNumberOfFrameRatePoints of 0 ignored");
        return;
    }
    // A larger request is cut to what the table can hold.
    const uint32_t value = std::min<uint32_t>(n, ZET_PACE_MAX_FRAME_RATE_POINTS);
    if (value == pace->frameRatePointCount)
        return;
    ZET_LOG_INFO(Category(), "maxNumberOfFrameRatePoints being updated from %u to %u fps", pace->frameRatePointCount,
                 value);
    pace->frameRatePointCount = value;
    // A second frame-rate point added later has no rate or thresholds yet.
    if (pace->maxInputSet)
        BuildTable(pace);
}

void ZetPaceEncodeParamsResetHisteresis(ZetPace *pace, ZetBool withDecisions) {
    ZetMutexGuard hold(&pace->lock);
    ResetHysteresis(pace, withDecisions != ZET_FALSE);
}

void ZetPaceEncoderParamsUpdateThreshLevel(uint32_t level, ZetPace *pace) {
    ZetMutexGuard hold(&pace->lock);
    UpdateThreshLevel(pace, level);
}

void ZetPaceEncoderParamsUpdateWithHisteresis(ZetPace *pace, uint32_t oldValue, uint32_t newValue, uint32_t first,
                                              uint32_t last, const uint32_t *replacement) {
    ZetMutexGuard hold(&pace->lock);
    // An index out of range would run past the per-threshold arrays, so such a call does nothing.
    if (first <= last && last < ZET_PACE_THRESHOLDS)
        Hysteresis(pace, oldValue, newValue, first, last, replacement);
}

void ZetPaceEncoderParamsUpdateMinPixelRate(ZetPace *pace, uint32_t oldValue, uint32_t newValue) {
    ZetMutexGuard hold(&pace->lock);
    // Works while disabled too, unlike the BWmin and target updates, which check pace->enabled
    // themselves.
    UpdateMinPixelRate(pace, oldValue, newValue);
}

void ZetPaceEncoderParamsUpdateBWmin(ZetPace *pace, uint32_t bwMin) {
    ZetMutexGuard hold(&pace->lock);
    UpdateBWmin(pace, bwMin);
}

ZetPaceChoice ZetPaceFindAllowedSLsBasedOnEncoderParams(ZetPace *pace) {
    ZetMutexGuard hold(&pace->lock);
    // Not a pure query: it stores a new layer verdict at the points it visits, and the next
    // evaluation builds on those.
    return Choose(pace);
}

void ZetPaceServerResponse(ZetPace *pace) {
    ZetMutexGuard hold(&pace->lock);
    // Evaluates at once, without the 5 s pause. The callback is not called from here; the result
    // goes out with a later ZetPaceUpdate.
    ServerResponse(pace);
}
