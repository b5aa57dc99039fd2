// The clock-rate tracker. Sums wrap in 32 bits and timestamp differences are
// read as signed, so a timestamp that went back contributes negatively.
#include "RateShaper/ZetClockRateTracker.h"

#include "Os/ZetAssert.h"
#include "Os/ZetLog.h"
#include "RateShaper/ZetRateTracker.h"

// Estimates a media clock's rate from a short history of samples. Update appends a sample and
// pushes out the oldest once the window is full; GetRate compares the queried point with the kept
// samples and averages the resulting rates, without storing that point. All calls work on the one
// deque, so they must not overlap.
ZetClockRateTracker *ZetClockRateTrackerConstruct(ZetClockRateTracker *tracker, uint32_t historyWindowSize,
                                                  ZetAllocator *allocator) {
    ZetDeque_ZetClockRateTrackerSampleConstructDefault(&tracker->samples, allocator);
    tracker->historyWindowSize = historyWindowSize;
    tracker->allocator = allocator;
    return tracker;
}

void ZetClockRateTrackerDestruct(ZetClockRateTracker *tracker) {
    ZetDeque_ZetClockRateTrackerSampleDestruct(&tracker->samples);
}

void ZetClockRateTrackerClear(ZetClockRateTracker *tracker) {
    ZetDeque_ZetClockRateTrackerSampleClear(&tracker->samples);
}

ZetBool ZetClockRateTrackerUpdate(ZetClockRateTracker *tracker, uint32_t timestamp, ZetTime time) {
    ZetClockRateTracker *ct = tracker;
    ZET_ASSERT(ZetDequeSize(ZetClockRateTrackerSample)(&ct->samples) <= ct->historyWindowSize);
    // Popping before pushing keeps the size within the window: with a window of 3, samples A, B, C
    // and a new D leave B, C, D.
    if (ZetDeque_ZetClockRateTrackerSampleSize(&ct->samples) == ct->historyWindowSize &&
        !ZetDeque_ZetClockRateTrackerSampleEmpty(&ct->samples))
        ZetDeque_ZetClockRateTrackerSamplePopFront(&ct->samples);
    const ZetClockRateTrackerSample sample = {time, timestamp};
    return ZetDequePushBack(ZetClockRateTrackerSample)(&ct->samples, &sample);
}

int32_t ZetClockRateTrackerGetRate(ZetClockRateTracker *tracker, uint32_t timestamp, ZetTime time) {
    uint32_t sum = 0; // wraps like the 32-bit sum it stands for
    int32_t counted = 0;
    const ZetSizeT size = ZetDeque_ZetClockRateTrackerSampleSize(&tracker->samples);
    for (ZetSizeT i = 0; i < size; ++i) {
        const ZetClockRateTrackerSample *s = ZetDeque_ZetClockRateTrackerSampleAt(&tracker->samples, i);
        // No time has passed, so a rate would divide by zero; the sample is left out of the
        // average as well.
        if (time == s->time) {
            if (s->timestamp != timestamp)
                ZET_LOG_WARNING(ZetRateTrackerGetLogCategory(),
                                "Clock rate tracker previous sample %lu and current sample %lu are both at monotonic "
                                "time %lld.%09ld -- time resolution problem?",
                                (unsigned long)s->timestamp, (unsigned long)timestamp, (long long)(time / 1000000000),
                                (long)(time % 1000000000));
            continue;
        }
        // The signed reading carries over a wrap: from 4294967000 to 704 is an advance of 1000. In
        // 64 bits the product with 1000000000 cannot overflow. An advance of 9000 in 0.1 s gives
        // 90000 per second.
        const int64_t advance = (int32_t)(timestamp - s->timestamp);
        sum += (uint32_t)(advance * 1000000000 / (time - s->time));
        ++counted;
    }
    return counted == 0 ? 0 : (int32_t)sum / counted;
}
