// The rate tracker: a ring of 50 buckets, allocated by the first update.
// Queries test `constructed` and `bucketCount` unlocked (atomics) and test
// `constructed` again under the tracker's lock, so a destructed tracker answers 0.
#include "RateShaper/ZetRateTracker.h"

#include <cstring>
#include <mutex>

#include "Os/ZetAssert.h"
#include "Os/ZetTime.h"

namespace {

constexpr ZetTime kNanosecondsPerSecond = 1000000000;

// A static mutex rather than one made by the module: trackers living past the
// module's end never touch a deleted lock.
std::mutex gTrackerLock;
std::atomic<ZetLogCategory> gCategory{ZET_LOG_CATEGORY_INVALID};

ZetLogCategory Category() { return gCategory.load(std::memory_order_relaxed); }

// Steps around the ring: 49 is followed by 0.
constexpr uint32_t Next(uint32_t index) { return (index + 1) % ZET_RATE_TRACKER_NumSampleBuckets; }

// For a window of one second this is 20 ms.
ZetTime BucketLength(const ZetRateTracker *x) { return x->window / ZET_RATE_TRACKER_NumSampleBuckets; }

// Treats a time that runs backwards as no time passed, so it neither opens a new bucket nor makes
// an old one expire.
ZetTime NonNegative(ZetTime difference) { return difference < 0 ? 0 : difference; }

// Leaves the ring itself alone, so it also works while no ring is allocated. An empty ring and a
// ring with one bucket both have headIdx equal to tailIdx, and only bucketCount tells them apart.
void ClearCounters(ZetRateTracker *x) {
    x->tailIdx = 0;
    x->headIdx = 0;
    x->sum = 0;
    x->sampleCount = 0;
    x->bucketCount.store(0, std::memory_order_relaxed);
}

// The buckets must be zeroed along with the counters, because DoUpdate recognizes a fresh bucket
// by numSamples being 0. The ring must exist.
void ClearAll(ZetRateTracker *x) {
    ClearCounters(x);
    memset(x->sampleBucket, 0, ZET_RATE_TRACKER_NumSampleBuckets * sizeof(ZetRateTrackerBucket));
}

// Takes the head bucket out of the running sums before wiping it, so sum and sampleCount stay
// equal to the totals over the live buckets. Moving headIdx and correcting bucketCount is left to
// the caller.
void DropOldest(ZetRateTracker *x) {
    ZetRateTrackerBucket *oldest = &x->sampleBucket[x->headIdx];
    x->sum -= oldest->total;
    x->sampleCount -= oldest->numSamples;
    memset(oldest, 0, sizeof(*oldest));
}

// Under the tracker's lock.
ZetBool AllocateInternal(ZetRateTracker *x) {
    ZetMutexGuard hold(&x->lock);
    if (x->sampleBucket != nullptr) {
        ZET_LOG_WARNING(Category(), "Double memory allocation attempt");
        return ZET_FALSE;
    }
    const ZetSizeT size = ZET_RATE_TRACKER_NumSampleBuckets * sizeof(ZetRateTrackerBucket);
    x->sampleBucket = static_cast<ZetRateTrackerBucket *>(ZetAllocatorAllocate(x->allocator, size));
    if (x->sampleBucket == nullptr)
        return ZET_FALSE;
    // Fresh memory has no defined content, and the update and query code relies on unused buckets
    // being zero.
    ClearAll(x);
    return ZET_TRUE;
}

// Under the process-wide lock.
ZetBool ConstructInternal(ZetRateTracker *x) {
    if (x->constructed.load(std::memory_order_relaxed)) {
        ZET_LOG_WARNING(Category(), "Double construction for Rate Tracker");
        return ZET_FALSE;
    }
    // Keeps a late update from bringing a destructed tracker back to life, which would leak the
    // new ring.
    if (x->destructed.load(std::memory_order_relaxed)) {
        ZET_LOG_WARNING(Category(), "Rate Tracker internal construction failed: the object is being destructed");
        return ZET_FALSE;
    }
    if (ZetMutexConstruct(&x->lock) == nullptr)
        return ZET_FALSE;
    if (!AllocateInternal(x)) {
        ZetMutexDestruct(&x->lock);
        return ZET_FALSE;
    }
    // The release store comes last, so a thread that reads true with acquire also sees the
    // finished mutex and ring.
    x->constructed.store(ZET_TRUE, std::memory_order_release);
    return ZET_TRUE;
}

// Under the tracker's lock.
void CleanUp(ZetRateTracker *x, ZetTime t) {
    if (x->bucketCount.load(std::memory_order_relaxed) == 0) {
        ZET_ASSERT(x->sampleCount == 0);
        return;
    }
    const ZetRateTrackerBucket *newest = &x->sampleBucket[x->tailIdx];
    // A query with a time older than the newest sample is treated as if made at that sample.
    const ZetTime now = t > newest->lastTime ? t : newest->lastTime;
    // If even the newest sample is older than the window, everything has expired, and one wipe
    // replaces the bucket by bucket loop.
    if (now - newest->lastTime > x->window) {
        ClearAll(x);
        return;
    }
    // A bucket goes as a whole once its first sample is older than the window. With one second and
    // a first sample at 0 ms, it survives a query at 1000 ms but not at 1001 ms, even if later
    // samples in it are still recent.
    while (NonNegative(now - x->sampleBucket[x->headIdx].firstTime) > x->window) {
        DropOldest(x);
        const uint32_t left = x->bucketCount.load(std::memory_order_relaxed) - 1;
        x->bucketCount.store(left, std::memory_order_relaxed);
        // When the last bucket goes, headIdx stays equal to tailIdx on a zeroed bucket, which is
        // the state the next update expects.
        if (left == 0) {
            ZET_ASSERT(x->sampleCount == 0);
            break;
        }
        x->headIdx = Next(x->headIdx);
    }
}

// Divides by the whole window, not by the time covered so far, so a new tracker starts low: a
// single sample of 1000 in a one-second window gives 1000 per second. Widening to 64 bits comes
// before the multiplication, which would overflow 32 bits for any sum above 4.
uint32_t RateTrackerRate(const ZetRateTracker *x) {
    if (x->bucketCount.load(std::memory_order_relaxed) == 0)
        return 0;
    return (uint32_t)((uint64_t)x->sum * kNanosecondsPerSecond / (uint64_t)x->window);
}

// The span from the first sample of the oldest bucket to the last of the newest. It is 0 for a
// single sample, so callers must check before dividing by it.
ZetTime CollectionTime(const ZetRateTracker *x) {
    if (x->bucketCount.load(std::memory_order_relaxed) == 0)
        return 0;
    ZET_ASSERT((x->sampleBucket[x->tailIdx].numSamples > 0) && (x->sampleBucket[x->headIdx].numSamples > 0));
    return x->sampleBucket[x->tailIdx].lastTime - x->sampleBucket[x->headIdx].firstTime;
}

// Adds a sample, building the mutex and ring on first use. Clean-up runs only when the rate is
// wanted. Plain updates leave expired buckets for a later query to remove, which keeps them cheap.
uint32_t DoUpdate(ZetRateTracker *x, uint32_t value, ZetTime time, bool wantRate) {
    if (x->destructed.load(std::memory_order_acquire))
        return 0;
    if (!x->constructed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> global(gTrackerLock);
        // Two first updates may race here; the later one finds the ring built.
        if (!x->constructed.load(std::memory_order_relaxed) && !ConstructInternal(x))
            return 0;
    }
    ZetMutexGuard hold(&x->lock);
    if (x->sampleBucket == nullptr) {
        ZET_LOG_WARNING(Category(), "Failed to update Rate Tracker: buffer is not allocated");
        return 0;
    }
    const ZetTime bucketLength = BucketLength(x);
    const uint32_t live = x->bucketCount.load(std::memory_order_relaxed);
    const ZetRateTrackerBucket *newest = &x->sampleBucket[x->tailIdx];
    // Small steps back are normal when samples arrive out of order, so only a jump of more than
    // one bucket is logged. The sample is counted either way. A jump of 1234567 ns prints as 1.234
    // ms.
    if (live > 0 && newest->lastTime - time > bucketLength) {
        const ZetTime back = newest->lastTime - time;
        ZET_LOG_INFO(Category(), "Time has gone backwards by %d.%03d ms", (int)(back / 1000000),
                     (int)(back / 1000 % 1000));
    }
    // Buckets are not aligned to a clock: each starts with its first sample. With 20 ms buckets
    // and a first sample at 100 ms, a sample at 120 ms joins it and one at 121 ms opens the next.
    if (live > 0 && NonNegative(time - newest->firstTime) > bucketLength) {
        x->tailIdx = Next(x->tailIdx);
        // The ring is full, so the oldest bucket is given up and reused as the newest. Buckets
        // start more than 20 ms apart in a one-second window, so by now the oldest began over a
        // second ago and would have expired anyway.
        if (x->tailIdx == x->headIdx) {
            ZET_ASSERT(x->bucketCount == ZET_RATE_TRACKER_NumSampleBuckets);
            // One less than full, because the fetch_add below counts the reused bucket again.
            // DropOldest has zeroed it, so the numSamples test succeeds.
            x->bucketCount.store(ZET_RATE_TRACKER_NumSampleBuckets - 1, std::memory_order_relaxed);
            DropOldest(x);
            x->headIdx = Next(x->headIdx);
        }
    }
    ZetRateTrackerBucket *bucket = &x->sampleBucket[x->tailIdx];
    bucket->lastTime = time;
    if (bucket->numSamples == 0) {
        bucket->firstTime = time;
        x->bucketCount.fetch_add(1, std::memory_order_relaxed);
    }
    bucket->numSamples += 1;
    bucket->total += value;
    if (value > bucket->max)
        bucket->max = value;
    x->sampleCount += 1;
    x->sum += value;
    if (!wantRate)
        return 0;
    CleanUp(x, time);
    return RateTrackerRate(x);
}

// Runs a query under the tracker's lock after the clean-up at `time`; 0 for a
// tracker without samples or one being destructed.
template <class Answer> uint32_t Query(ZetRateTracker *x, ZetTime time, Answer answer) {
    if (!x->constructed.load(std::memory_order_acquire) || x->bucketCount.load(std::memory_order_relaxed) == 0)
        return 0;
    ZetMutexGuard hold(&x->lock);
    if (!x->constructed.load(std::memory_order_relaxed))
        return 0;
    CleanUp(x, time);
    return answer(x);
}

ZetTime RateTrackerNow() { return ZetTimeGetCurrentMonotonicTime(); }

} // namespace

ZetBool ZetRateTrackerInitialize(void) {
    const ZetLogCategory category = ZetLogRegisterCategory("ZetRateTracker", "Rate tracker and calculator");
    if (category == ZET_LOG_CATEGORY_INVALID)
        return ZET_FALSE;
    gCategory.store(category, std::memory_order_relaxed);
    return ZET_TRUE;
}

// Affects only the log category. Existing trackers go on working.
void ZetRateTrackerUninitialize(void) { gCategory.store(ZET_LOG_CATEGORY_INVALID, std::memory_order_relaxed); }

ZetLogCategory ZetRateTrackerGetLogCategory(void) { return Category(); }

// Allocates nothing and builds no mutex, so it can't fail, and a tracker that is never updated
// costs no ring. It must not be run on a tracker in use, as the pointer to its ring would be
// overwritten. The window later serves as a divisor and so must not be 0.
ZetRateTracker *ZetRateTrackerConstruct(ZetRateTracker *tracker, ZetTime window, ZetAllocator *allocator) {
    ZET_ASSERT(window != 0);
    std::lock_guard<std::mutex> global(gTrackerLock);
    tracker->sampleBucket = nullptr;
    tracker->constructed.store(ZET_FALSE, std::memory_order_relaxed);
    tracker->destructed.store(ZET_FALSE, std::memory_order_relaxed);
    ClearCounters(tracker);
    tracker->window = window;
    tracker->allocator = allocator;
    return tracker;
}

// The process-wide lock is held throughout, which also keeps ZetRateTrackerDestruct from freeing
// the source's ring during the copy. It is taken before a tracker's own lock, as elsewhere in the
// module, and that order must be kept to avoid a deadlock.
ZetRateTracker *ZetRateTrackerConstructCopy(ZetRateTracker *tracker, ZetRateTracker *other) {
    std::lock_guard<std::mutex> global(gTrackerLock);
    tracker->sampleBucket = nullptr;
    tracker->constructed.store(ZET_FALSE, std::memory_order_relaxed);
    tracker->destructed.store(ZET_FALSE, std::memory_order_relaxed);
    ClearCounters(tracker);
    tracker->window = other->window;
    tracker->allocator = other->allocator;
    // A source that was never updated has no ring, so the copy stays unallocated too and takes
    // over only the window and allocator.
    if (!other->constructed.load(std::memory_order_acquire))
        return tracker;
    if (!ConstructInternal(tracker))
        return nullptr;
    ZetMutexGuard source(&other->lock);
    if (other->sampleBucket == nullptr)
        return tracker;
    memcpy(tracker->sampleBucket, other->sampleBucket,
           ZET_RATE_TRACKER_NumSampleBuckets * sizeof(ZetRateTrackerBucket));
    // The indexes are copied as they stand, because the buckets were copied to the same positions.
    tracker->headIdx = other->headIdx;
    tracker->tailIdx = other->tailIdx;
    tracker->sum = other->sum;
    tracker->sampleCount = other->sampleCount;
    tracker->bucketCount.store(other->bucketCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return tracker;
}

void ZetRateTrackerDestruct(ZetRateTracker *tracker) {
    std::lock_guard<std::mutex> global(gTrackerLock);
    // Set even when no ring was ever built, since otherwise a later update would allocate one that
    // nobody frees.
    tracker->destructed.store(ZET_TRUE, std::memory_order_release);
    if (!tracker->constructed.load(std::memory_order_relaxed))
        return;
    {
        ZetMutexGuard hold(&tracker->lock);
        ZetAllocatorDeallocate(tracker->allocator, tracker->sampleBucket,
                               ZET_RATE_TRACKER_NumSampleBuckets * sizeof(ZetRateTrackerBucket));
        tracker->sampleBucket = nullptr;
        ClearCounters(tracker);
        tracker->constructed.store(ZET_FALSE, std::memory_order_release);
    }
    // Placed outside the inner block so that the guard has released the mutex before it is
    // destroyed.
    ZetMutexDestruct(&tracker->lock);
}

// Empties the tracker but keeps its ring and mutex, so the next update needs no allocation.
void ZetRateTrackerReset(ZetRateTracker *tracker) {
    if (!tracker->constructed.load(std::memory_order_acquire) ||
        tracker->bucketCount.load(std::memory_order_relaxed) == 0)
        return;
    ZetMutexGuard hold(&tracker->lock);
    if (tracker->sampleBucket != nullptr)
        ClearAll(tracker);
}

// The result is a constant 0 and does not tell whether the sample was stored.
uint32_t ZetRateTrackerUpdate(ZetRateTracker *tracker, uint32_t value, ZetTime time) {
    DoUpdate(tracker, value, time, false);
    return 0;
}

uint32_t ZetRateTrackerUpdateAndGetRate(ZetRateTracker *tracker, uint32_t value, ZetTime time) {
    return DoUpdate(tracker, value, time, true);
}

// Uses the monotonic clock. A tracker fed this way should not also be given times from another
// clock, since ages are plain differences between them.
uint32_t ZetRateTrackerUpdateNow(ZetRateTracker *tracker, uint32_t value) {
    return ZetRateTrackerUpdate(tracker, value, RateTrackerNow());
}

uint32_t ZetRateTrackerGetRateAt(ZetRateTracker *tracker, ZetTime time) {
    return Query(tracker, time, RateTrackerRate);
}

uint32_t ZetRateTrackerGetRate(ZetRateTracker *tracker) { return ZetRateTrackerGetRateAt(tracker, RateTrackerNow()); }

// Divides by the time actually covered instead of the window: 3000 collected over 300 ms gives
// 10000 per second, where ZetRateTrackerGetRate with a one-second window gives 3000. A single
// sample covers no time and yields 0.
uint32_t ZetRateTrackerGetCollectedRate(ZetRateTracker *tracker) {
    return Query(tracker, RateTrackerNow(), [](const ZetRateTracker *x) -> uint32_t {
        const ZetTime collection = CollectionTime(x);
        if (collection == 0)
            return 0;
        return (uint32_t)((uint64_t)x->sum * kNanosecondsPerSecond / (uint64_t)collection);
    });
}

// The mean per sample, not per unit of time, rounded down: a sum of 1000 over 3 samples gives 333.
uint32_t ZetRateTrackerGetAverageAt(ZetRateTracker *tracker, ZetTime time) {
    return Query(tracker, time,
                 [](const ZetRateTracker *x) -> uint32_t { return x->sampleCount == 0 ? 0 : x->sum / x->sampleCount; });
}

uint32_t ZetRateTrackerGetMaxAt(ZetRateTracker *tracker, ZetTime time) {
    return Query(tracker, time, [](const ZetRateTracker *x) -> uint32_t {
        uint32_t largest = 0;
        for (uint32_t i = x->headIdx; i != x->tailIdx; i = Next(i))
            if (x->sampleBucket[i].max > largest)
                largest = x->sampleBucket[i].max;
        return largest;
    });
}

ZetTime ZetRateTrackerGetWindow(ZetRateTracker *tracker) { return tracker->window; }

// Takes no time and runs no clean-up, so the sum may still include samples that have left the
// window since the last query.
uint32_t ZetRateTrackerGetTotal(ZetRateTracker *tracker) {
    if (!tracker->constructed.load(std::memory_order_acquire))
        return 0;
    ZetMutexGuard hold(&tracker->lock);
    return tracker->sum;
}
