// The rate algorithm of the bandwidth adjustment. Rates are worked in 64 bits
// and limited to 32 bits on the way out, since a peer's rates may be anything.
#include "Rtp/ZetAbaAlgorithm.h"

#include <algorithm>

#include "Os/ZetLog.h"
#include "Rtp/ZetMediaPayload.h"

namespace {

constexpr int64_t kAbaAlgorithmMs = 1000000;
constexpr int64_t kAbaAlgorithmSecond = 1000 * kAbaAlgorithmMs;
// 20 s divided by 4096, rounded down. It is the shortest call interval used for the long-term
// average, so one sample weighs no less than 1/4096.
constexpr ZetTime kShortestInterval = 4882812;
constexpr ZetTime kDecisionSpacing = 500 * kAbaAlgorithmMs;
constexpr int64_t kLongTermSpan = 20 * kAbaAlgorithmSecond;
constexpr uint32_t kWarmUpCalls = 9;
constexpr int64_t kLongTermFloor = 250000;
constexpr int64_t kDecreaseFloor = 50000;
// Measured rates are scaled up to a full second only when the average arrival difference is
// shorter than this.
constexpr int64_t kArrivalScaleLimit = 750 * kAbaAlgorithmMs;
constexpr int64_t kMaxRate = 0xFFFFFFFFLL;

uint32_t Rate(int64_t bps) {
    return (uint32_t)std::clamp<int64_t>(bps, 0, kMaxRate);
}

// Leaves the thresholds and lastWasIncrease alone; the constructor sets those itself, and a reset
// keeps them.
void Start(ZetAbaAlgorithm *a) {
    a->count = 0;
    a->lastDecisionTime = 0;
    a->avgLongTermBandwidth = 0;
    a->growthPercent = 110;
    a->lastOldRate = 0;
    a->probing = ZET_TRUE;
    a->lastAvgDD = 0;
    a->lastCallTime = 0;
}

} // namespace

ZetAbaAlgorithm *ZetAbaAlgorithmConstruct(ZetAbaAlgorithm *algorithm) {
    Start(algorithm);
    algorithm->lastWasIncrease = ZET_FALSE;
    ZetAbaAlgorithmSetThreshold(algorithm, ZET_ABA_THRESHOLD_LEVEL_0);
    return algorithm;
}

void ZetAbaAlgorithmReset(ZetAbaAlgorithm *algorithm) {
    Start(algorithm);
}

void ZetAbaAlgorithmSetThreshold(ZetAbaAlgorithm *algorithm, uint32_t level) {
    // Any unknown level is mapped to level 1 before indexing, so the table is read only at its
    // three known levels.
    const ZetAbaThresholds &levels =
        gZetAbaThresholds[level == ZET_ABA_THRESHOLD_LEVEL_0 || level == ZET_ABA_THRESHOLD_LEVEL_2
                              ? level
                              : (uint32_t)ZET_ABA_THRESHOLD_LEVEL_1];
    algorithm->high = levels.high;
    algorithm->low = levels.low;
    algorithm->negative = levels.third;
}

// Updates the long-term average on every call, then lowers, holds or raises the rate depending on
// where avgDD lies between the thresholds. ZET_TRUE means a decision was made, even if the rate
// came out equal. Callers must take newRate only then, because a decrease still waiting for its
// spacing has already written it.
ZetBool ZetAbaAlgorithmCalculateBandwidth(ZetAbaAlgorithm *algorithm, uint32_t measured, uint32_t oldRate,
                                          const char *name, uint32_t *newRate, const char *sideLabel, ZetTime time,
                                          int64_t avgDD, int64_t avgArrival, uint32_t p) {
    ZetAbaAlgorithm *a = algorithm;
    // Turns the 0.32 fixed-point loss rate into millionths for printing: 2^31 gives 500000, shown
    // as 0.500000. Loss appears only in the log lines and does not influence the rate.
    const uint32_t lossMillionths = (uint32_t)((uint64_t)p * 1000000 >> 32);
    const ZetLogLevel level = sideLabel != nullptr ? ZET_LOG_LEVEL_INFO : ZET_LOG_LEVEL_DEBUG;
    const char *blank = sideLabel != nullptr ? " " : "";
    const char *label = sideLabel != nullptr ? sideLabel : "";

    ZetTime interval = time - a->lastCallTime;
    // Equal or backward times would otherwise give a zero or negative divisor below.
    if (interval <= 0)
        interval = kShortestInterval;
    a->count += 1;
    // The first nine calls use a plain halving average, which settles quickly from the start value
    // of 0.
    if (a->count <= kWarmUpCalls) {
        a->avgLongTermBandwidth = (a->avgLongTermBandwidth + measured) / 2;
    } else {
        // The weight covers about 20 s of calls. At 500 ms apart n is 40, so an average of
        // 1,000,000 and a sample of 2,000,000 give 1,025,000.
        const int64_t n = interval < kShortestInterval ? 4096 : std::max<int64_t>(kLongTermSpan / interval, 2);
        // After an increase the sample may exceed the measured rate by up to 20 percent, but not
        // the old rate.
        const int64_t sample =
            a->lastWasIncrease ? std::min<int64_t>(oldRate, (int64_t)measured * 120 / 100) : (int64_t)measured;
        a->avgLongTermBandwidth = ((n - 1) * a->avgLongTermBandwidth + n / 2 + sample) / n;
    }
    a->avgLongTermBandwidth = std::max(a->avgLongTermBandwidth, kLongTermFloor);
    a->lastCallTime = time;
    a->lastAvgDD = avgDD;

    if (avgDD > a->high) {
        if (avgArrival == 0) {
            ZET_LOG_ERROR(gZetAbaAlgorithmLogCategory,
                          "average_arrival_difference is zero!!! Error in the ABA feedback message.");
            // Avoids a division by zero, and a full second also means the measured rate is not
            // scaled.
            avgArrival = kAbaAlgorithmSecond;
        }
        // The cut grows with the delay's share of the arrival difference, within 5 to 25 percent:
        // 20 ms against 200 ms gives 11. With an old rate of 2,000,000 and a scaled rate above it,
        // the result is 1,780,000.
        const int64_t cut = std::clamp<int64_t>(avgDD * 110 / avgArrival, 5, 25);
        int64_t scaled = measured;
        if (avgArrival < kArrivalScaleLimit)
            scaled = std::min<int64_t>(scaled * kAbaAlgorithmSecond / avgArrival, kMaxRate);
        const int64_t base = std::min<int64_t>(scaled, oldRate);
        const uint32_t lowered = Rate(std::max(base - base * cut / 100, kDecreaseFloor));
        *newRate = lowered;
        // A decrease follows another decrease only after 500 ms, an increase at once.
        if (time - a->lastDecisionTime <= kDecisionSpacing && !a->lastWasIncrease)
            return ZET_FALSE;
        ZET_LOG(level, gZetAbaAlgorithmLogCategory,
                "[%s %s%s]: Congestion : sample %u, avgDD %d ms, measured BW %u bps, old BW %u bps, loss rate "
                "%u.%06u: new BW %u bps, bw lowered by %d percent",
                name, blank, label, a->count, (int)(avgDD / kAbaAlgorithmMs), Rate(scaled), oldRate,
                lossMillionths / 1000000, lossMillionths % 1000000, lowered, (int)cut);
        a->lastDecisionTime = time;
        a->lastWasIncrease = ZET_FALSE;
        return ZET_TRUE;
    }
    // Delay between the low and high thresholds, or strongly negative, holds the rate; only the
    // long-term average has moved.
    if (avgDD >= a->low || avgDD <= -a->negative)
        return ZET_FALSE;

    const int64_t top = std::max<int64_t>(measured, oldRate);
    a->avgLongTermBandwidth = std::max<int64_t>(a->avgLongTermBandwidth, measured);
    a->lastOldRate = oldRate;
    // An increase waits 500 ms after any decision, whichever its direction.
    if (time - a->lastDecisionTime <= kDecisionSpacing)
        return ZET_FALSE;
    const int64_t old = oldRate;
    // Probing feels its way upward near the long-term average; recovery climbs back when the old
    // rate lies more than 10,000 bps below it.
    a->probing = a->avgLongTermBandwidth <= old + 10000 ? ZET_TRUE : ZET_FALSE;
    int64_t raised;
    if (a->probing) {
        const int64_t grown =
            std::min<int64_t>((int64_t)measured * a->growthPercent / 100, old * a->growthPercent / 100);
        // Measured and old both at 1,000,000 give 1,100,000. If only 500,000 is measured, the last
        // limit keeps the old rate, so an underused allowance does not grow.
        raised = std::min({old + 200000, std::max(grown, top + 10000),
                           std::max<int64_t>(((int64_t)measured * 120 + 50) / 100, old)});
    } else {
        // Closes a quarter of the gap, but gains at least 10,000 bps: old 1,000,000 and average
        // 2,000,000 give 1,250,000.
        raised = std::max(old + (a->avgLongTermBandwidth - old) / 4, top + 10000);
    }
    *newRate = Rate(raised);
    if (*newRate != oldRate)
        ZET_LOG(level, gZetAbaAlgorithmLogCategory,
                "[%s %s%s]: No congestion : sample %u, avgDD %d ms, measured BW %u bps, old BW %u bps, loss rate "
                "%u.%06u: new BW %u bps, avgLongTermBandwidth %d bps, %s ",
                name, blank, label, a->count, (int)(avgDD / kAbaAlgorithmMs), measured, oldRate,
                lossMillionths / 1000000, lossMillionths % 1000000, *newRate, (int)a->avgLongTermBandwidth,
                a->probing ? "probing" : "recovery");
    // Stamped even when the rate came out unchanged, so the next increase waits its full spacing
    // again.
    a->lastDecisionTime = time;
    a->lastWasIncrease = ZET_TRUE;
    return ZET_TRUE;
}

int64_t ZetAbaAlgorithmGetAvgLongTermBandwidth(const ZetAbaAlgorithm *algorithm) {
    return algorithm->avgLongTermBandwidth;
}

uint32_t ZetAbaAlgorithmGetLastOldRate(const ZetAbaAlgorithm *algorithm) {
    return algorithm->lastOldRate;
}

int64_t ZetAbaAlgorithmGetLastAvgDD(const ZetAbaAlgorithm *algorithm) {
    return algorithm->lastAvgDD;
}
