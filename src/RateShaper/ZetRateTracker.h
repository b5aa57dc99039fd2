// The engine's one rate tracker: samples (a 32-bit value and its monotonic
// time) are folded into 50 buckets of window / 50 each, so memory and work per
// sample are constant and the ring is allocated only by the first update.
// Any thread may update or query a tracker. Lock order: the process-wide
// tracker lock (construction, copy, destruction), then the tracker's own lock.
#pragma once

#include <atomic>

#include "Os/ZetAllocator.h"
#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"

#define ZET_RATE_TRACKER_NumSampleBuckets 50u

typedef struct ZetRateTrackerBucket {
    ZetTime firstTime; // time of the bucket's first sample
    ZetTime lastTime;  // time of its latest sample
    uint32_t total;
    uint32_t max;
    uint32_t numSamples;
} ZetRateTrackerBucket;

typedef struct ZetRateTracker {
    ZetRateTrackerBucket *sampleBucket; // null until the first update
    std::atomic<ZetBool> constructed;   // ring and lock exist
    std::atomic<ZetBool> destructed;    // no new internal construction
    uint32_t tailIdx;                   // newest bucket, the one being filled
    uint32_t headIdx;                   // oldest live bucket
    uint32_t sum;
    uint32_t sampleCount;
    std::atomic<uint32_t> bucketCount; // live buckets, 0..50; read unlocked by queries
    ZetMutex lock;                     // exists only while constructed
    ZetTime window;
    ZetAllocator *allocator;
} ZetRateTracker;

// Module rows of the rate-shaper library: the "ZetRateTracker" category and
// the process-wide tracker lock.
ZetBool ZetRateTrackerInitialize(void);
void ZetRateTrackerUninitialize(void);
// "ZetRateTracker", or ZET_LOG_CATEGORY_INVALID while the module is down.
ZetLogCategory ZetRateTrackerGetLogCategory(void);

// The window (ns) must not be 0. Allocates nothing and cannot fail.
ZetRateTracker *ZetRateTrackerConstruct(ZetRateTracker *tracker, ZetTime window, ZetAllocator *allocator);
// Null when the copy's ring cannot be allocated.
ZetRateTracker *ZetRateTrackerConstructCopy(ZetRateTracker *tracker, ZetRateTracker *other);
// Frees the ring; later updates are ignored until the tracker is constructed again.
void ZetRateTrackerDestruct(ZetRateTracker *tracker);
// Forgets every sample, keeping the ring.
void ZetRateTrackerReset(ZetRateTracker *tracker);

// Adds one sample; always returns 0.
uint32_t ZetRateTrackerUpdate(ZetRateTracker *tracker, uint32_t value, ZetTime time);
// Adds one sample and returns the rate at `time` from the same locked step (0 on failure).
uint32_t ZetRateTrackerUpdateAndGetRate(ZetRateTracker *tracker, uint32_t value, ZetTime time);
uint32_t ZetRateTrackerUpdateNow(ZetRateTracker *tracker, uint32_t value);

// Every query first drops the buckets that left the window at the given time.
// Units per second, averaged over the whole window.
uint32_t ZetRateTrackerGetRateAt(ZetRateTracker *tracker, ZetTime time);
uint32_t ZetRateTrackerGetRate(ZetRateTracker *tracker);
// Units per second over the time the live samples actually cover, at now.
uint32_t ZetRateTrackerGetCollectedRate(ZetRateTracker *tracker);
uint32_t ZetRateTrackerGetAverageAt(ZetRateTracker *tracker, ZetTime time);
// Largest sample of the completed buckets (the one being filled does not count).
uint32_t ZetRateTrackerGetMaxAt(ZetRateTracker *tracker, ZetTime time);
ZetTime ZetRateTrackerGetWindow(ZetRateTracker *tracker);
// The current sum, without clean-up.
uint32_t ZetRateTrackerGetTotal(ZetRateTracker *tracker);
