// The delay-difference tracker. Samples at least 10 ms apart are kept for one
// second; the oldest kept sample is the reference every difference is taken to.
#include "Rtp/ZetDelayDiffTracker.h"

#include <algorithm>

#include "Os/ZetLog.h"
#include "Rtp/ZetMediaPayload.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;
// A window of 1 s with samples at least 10 ms apart holds at most 101 of them, both ends counted.
constexpr ZetSizeT kInitialRoom = 101;
constexpr ZetTime kSystemDelayLimit = 50 * kMs;
constexpr ZetSizeT kUsableSamples = 5;
constexpr ZetTime kUsableSpan = 200 * kMs;

// Leaves clamps, thresholds and sample history alone, so Construct and Reset each set their own
// clamps. The arrival average starts at 10 ms, the two delay averages at 0.
void StartAverages(ZetDelayDiffTracker *t) {
    t->avgRaw = 0;
    t->avgClamped = 0;
    t->useClamped = ZET_TRUE;
    t->aboveSince = 0;
    t->avgArrival = 10 * kMs;
}

} // namespace

ZetDelayDiffTracker *ZetDelayDiffTrackerConstruct(ZetDelayDiffTracker *tracker, ZetAllocator *allocator) {
    tracker->window = (uint32_t)kSecond;
    tracker->minSpacing = (uint32_t)(10 * kMs);
    StartAverages(tracker);
    tracker->clampHigh = 100 * kMs;
    tracker->clampLow = -100 * kMs;
    tracker->aboveHold = 200 * kMs;
    ZetDelayDiffTrackerSetThreshold(tracker, ZET_ABA_THRESHOLD_LEVEL_0);
    tracker->reference = {0, 0};
    tracker->lastSampleTime = 0;
    ZetDeque_ZetDelayDiffSampleConstructDefault(&tracker->samples, allocator);
    // N slots hold N - 1 samples.
    if (!ZetDeque_ZetDelayDiffSampleReserve(&tracker->samples, kInitialRoom + 1)) {
        ZET_LOG_ERROR(gZetDelayDiffTrackerLogCategory, "Unable to allocate the delay sample history");
        return nullptr;
    }
    return tracker;
}

void ZetDelayDiffTrackerDestruct(ZetDelayDiffTracker *tracker) {
    ZetDeque_ZetDelayDiffSampleDestruct(&tracker->samples);
}

// Afterwards both delay averages take the same input: ±1 s is also the limit put on the raw
// difference, so the clamps cut nothing more and either choice reports the same value.
void ZetDelayDiffTrackerReset(ZetDelayDiffTracker *tracker) {
    StartAverages(tracker);
    tracker->clampHigh = kSecond;
    tracker->clampLow = -kSecond;
}

// Averages and report choice stay as they are. A raw report chosen at level 0 therefore lasts
// after a change to level 1 or 2, until the clamped average falls below the new low threshold.
void ZetDelayDiffTrackerSetThreshold(ZetDelayDiffTracker *tracker, uint32_t level) {
    const ZetAbaThresholds &levels =
        gZetAbaThresholds[level == ZET_ABA_THRESHOLD_LEVEL_1 || level == ZET_ABA_THRESHOLD_LEVEL_2 ? level : 0];
    tracker->high = levels.high;
    tracker->low = levels.low;
    tracker->third = levels.third;
}

ZetBool ZetDelayDiffTrackerAddPacket_(ZetDelayDiffTracker *tracker, uint32_t sendTime, ZetTime arrival,
                                      const ZetAbaReceiveRecord *record) {
    // Time spent waiting inside the receiver must not count as network delay. A packet taken off
    // the socket at 100 ms and handed in at 160 ms waited 60 ms and is dropped before it touches
    // the history; exactly 50 ms still passes.
    if (record != nullptr && record->receiveTime != ZET_ABA_NO_RECEIVE_TIME &&
        arrival - record->receiveTime > kSystemDelayLimit) {
        ZET_LOG_INFO(gZetDelayDiffTrackerLogCategory, "Packet discarded due to system delay of %d ms",
                     (int)((arrival - record->receiveTime) / kMs));
        return ZET_FALSE;
    }
    ZetDeque_ZetDelayDiffSample *samples = &tracker->samples;
    const ZetDelayDiffSample sample = {arrival, sendTime};
    if (ZetDeque_ZetDelayDiffSampleEmpty(samples)) {
        if (!ZetDeque_ZetDelayDiffSamplePushBack(samples, &sample))
            return ZET_FALSE;
        tracker->reference = sample;
        tracker->lastSampleTime = arrival;
        return ZET_FALSE;
    }
    // Spacing is measured from the last kept sample, not the last packet: after one at 0 ms,
    // packets at 3 and 7 ms are skipped and one at 12 ms is kept.
    if (arrival < tracker->lastSampleTime || arrival - tracker->lastSampleTime < (ZetTime)tracker->minSpacing)
        return ZET_FALSE;
    if (!ZetDeque_ZetDelayDiffSamplePushBack(samples, &sample))
        return ZET_FALSE;
    tracker->lastSampleTime = arrival;
    // The new sample has age 0 and always survives. After a pause of more than 1 s it is the only
    // one left and the reference stays stale until the next sample, which is harmless because
    // nothing reads it before five samples exist.
    while (ZetDeque_ZetDelayDiffSampleSize(samples) >= 2 &&
           arrival - ZetDeque_ZetDelayDiffSampleFront(samples)->arrival > (ZetTime)tracker->window)
        ZetDeque_ZetDelayDiffSamplePopFront(samples);
    if (ZetDeque_ZetDelayDiffSampleSize(samples) >= 2)
        tracker->reference = *ZetDeque_ZetDelayDiffSampleFront(samples);
    // Both conditions matter: five samples 10 ms apart span just 40 ms and are not usable yet.
    return ZetDeque_ZetDelayDiffSampleSize(samples) >= kUsableSamples &&
                   tracker->lastSampleTime - tracker->reference.arrival >= kUsableSpan
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetDelayDiffTrackerCalculateDelayDiff(ZetDelayDiffTracker *tracker, uint32_t sendTime, ZetTime arrival,
                                              const ZetAbaReceiveRecord *record, const char *name) {
    if (!ZetDelayDiffTrackerAddPacket_(tracker, sendTime, arrival, record))
        return ZET_FALSE;
    const ZetDelayDiffSample &reference = tracker->reference;
    // The signed 32-bit difference survives a wrap of the sender's clock: 100 - 4294967196 gives
    // 200 µs, so 200000 ns.
    const int64_t tsDiff = (int64_t)(int32_t)(sendTime - reference.sendTime) * 1000;
    const int64_t arrivalDiff = arrival - reference.arrival;
    // Positive when the packet took longer than the reference did: 530 ms between arrivals against
    // 500 ms between send times gives 30 ms.
    int64_t dd = arrivalDiff - tsDiff;
    if (dd > kSecond)
        ZET_LOG_WARNING(gZetDelayDiffTrackerLogCategory,
                        "[%s]: Delay difference is too large: dd = %lld ns: tsDiff = %lld ns (%u us - %u us); "
                        "arrivalDiff = %lld ns (%lld ns - %lld ns)",
                        name, (long long)dd, (long long)tsDiff, sendTime, reference.sendTime, (long long)arrivalDiff,
                        (long long)arrival, (long long)reference.arrival);
    dd = std::clamp(dd, -kSecond, kSecond);
    const int64_t ddc = std::clamp(dd, tracker->clampLow, tracker->clampHigh);
    // From an average of 0, a difference of 32 ms moves it to 2 ms, and a second one to 3.875 ms.
    // The shift rounds down, for negative values too.
    tracker->avgClamped = (15 * tracker->avgClamped + ddc) >> 4;
    tracker->avgRaw = (15 * tracker->avgRaw + dd) >> 4;
    tracker->avgArrival = (15 * tracker->avgArrival + arrivalDiff) >> 4;

    // Level 0, recognised by its high threshold, reports the raw average. The other levels report
    // the clamped one until it has been above high for 200 ms. Between low and high nothing
    // changes, so a dip into that band does not restart the hold time; only a fall below low does.
    if (tracker->high == gZetAbaThresholds[ZET_ABA_THRESHOLD_LEVEL_0].high) {
        tracker->useClamped = ZET_FALSE;
    } else if (tracker->avgClamped > tracker->high) {
        if (tracker->aboveSince == 0)
            tracker->aboveSince = arrival;
        else if (arrival - tracker->aboveSince >= tracker->aboveHold)
            tracker->useClamped = ZET_FALSE;
    } else if (tracker->avgClamped < tracker->low) {
        tracker->aboveSince = 0;
        tracker->useClamped = ZET_TRUE;
    }
    return ZET_TRUE;
}

int64_t ZetDelayDiffTrackerGetAverageDelayDiff(const ZetDelayDiffTracker *tracker) {
    return tracker->useClamped ? tracker->avgClamped : tracker->avgRaw;
}

int64_t ZetDelayDiffTrackerGetAverageArrival(const ZetDelayDiffTracker *tracker) {
    return tracker->avgArrival;
}
