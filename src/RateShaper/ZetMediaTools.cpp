// Frame-rate and frame-history trackers. The frame-rate update searches the
// whole ring without a clean-up first, so an id stays known for as long as its
// record is in the ring, also past the one-second window.
#include "RateShaper/ZetMediaTools.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "Os/ZetAssert.h"
#include "Os/ZetPoolAllocator.h"
#include "Os/ZetTime.h"

namespace {

// A record exactly one second old still counts, as the clean-up drops only greater ages.
constexpr ZetTime kFrameRateWindow = 1000000000;
// Kept while younger than this: a frame exactly 2.5 s old is still kept.
constexpr ZetTime kHistoryKeep = 2500000001;
// Sweeps are at least this far apart, so a frame can outlive its keep time: one aged 2.5 s at a
// sweep may still be found until it is almost 3.5 s old.
constexpr ZetTime kHistoryCleanUpInterval = 1000000000;
constexpr uint32_t kHistoryNodesPerPage = 200;
constexpr ZetSizeT kMapBuckets = 2;

constexpr uint32_t kRing = ZET_FRAME_RATE_TRACKER_RING_SIZE;
// The ring is allocated, copied and freed as a whole, however few records are in use, so these
// calls must share this one size.
constexpr ZetSizeT kRingBytes = kRing * sizeof(ZetFrameRateRecord);

// Static rather than made by the module, so no tracker meets a deleted lock.
std::mutex gFrameRateLock;
// Atomic because logging may read a category while it is being set or reset. Relaxed order is
// enough: the value stands alone and announces no other data.
std::atomic<ZetLogCategory> gRateCategory{ZET_LOG_CATEGORY_INVALID};
std::atomic<ZetLogCategory> gHistoryCategory{ZET_LOG_CATEGORY_INVALID};

ZetLogCategory RateCategory() { return gRateCategory.load(std::memory_order_relaxed); }
ZetLogCategory HistoryCategory() { return gHistoryCategory.load(std::memory_order_relaxed); }

using HistoryNode = ZetUnorderedNode_ZetUint32__ZetMediaFrameInfo;

// --- frame rate, under the tracker's lock ---

void ZeroRecords(ZetFrameRateRecord *ring, uint32_t from, uint32_t n) {
    // Clears n records from a start index, in two parts when they run past the end. In a ring of
    // 10, from 8 with n of 5 clears 8 and 9, then 0 to 2. n must not exceed the ring size.
    const uint32_t first = n < kRing - from ? n : kRing - from;
    memset(ring + from, 0, first * sizeof(ZetFrameRateRecord));
    memset(ring, 0, (n - first) * sizeof(ZetFrameRateRecord));
}

void FrameRateCleanUp(ZetFrameRateTracker *x, ZetTime t) {
    if (x->count == 0)
        return;
    // Records are expected in ascending time, so if the newest is too old, all are. Resetting the
    // indexes is enough, since searches go by count and do not look at the stale slots.
    if (t - x->ring[x->tailIdx].time > kFrameRateWindow) {
        x->headIdx = x->tailIdx = x->count = 0;
        return;
    }
    // Remembered because headIdx moves on in the loop, while the zeroing below starts at the first
    // dropped record.
    const uint32_t oldHead = x->headIdx;
    uint32_t left = 0;
    // Drops from the oldest end. With records at 0.2, 0.6 and 1.1 s and t at 1.5 s, the ages are
    // 1.3, 0.9 and 0.4 s, so one leaves. The tail is known to be inside the window, which stops
    // the loop there at the latest.
    while (t - x->ring[x->headIdx].time > kFrameRateWindow) {
        if (x->count == 0) {
            ZET_LOG_ERROR(RateCategory(), "Invalid FrameRate Buffer count");
            break;
        }
        x->count -= 1;
        x->headIdx = (x->headIdx + 1) % kRing;
        ++left;
    }
    ZeroRecords(x->ring, oldHead, left);
}

ZetBool FrameRateAdd(ZetFrameRateTracker *x, uint32_t frameId, ZetTime time) {
    // tailIdx is the slot of the newest record, not the next free one. An empty ring therefore
    // writes to tailIdx itself, and only a filled one steps on first.
    if (x->count > 0)
        x->tailIdx = (x->tailIdx + 1) % kRing;
    // The tail has caught up with the head, so the ring is full and the oldest record gives way.
    // In a ring of 4 with head 0 and tail 3, the tail moves to 0, the head to 1, and count goes to
    // 3 and back to 4. The reported count thus cannot exceed the ring size.
    if (x->count > 1 && x->tailIdx == x->headIdx) {
        x->count -= 1;
        x->headIdx = (x->headIdx + 1) % kRing;
    }
    // A backstop for indexes and count that disagree; in a full ring the step above has already
    // made room.
    if (x->count + 1 > kRing) {
        ZET_LOG_ERROR(RateCategory(), "Frame Rate Buffer overflow [count:%lu tailIdx:%lu headIdx:%lu]",
                      (unsigned long)x->count, (unsigned long)x->tailIdx, (unsigned long)x->headIdx);
        return ZET_FALSE;
    }
    x->ring[x->tailIdx] = {frameId, time};
    x->count += 1;
    return ZET_TRUE;
}

// --- frame history, under the tracker's lock ---

void HistoryCleanUp(ZetFrameHistoryTracker *x, ZetTime t) {
    // t comes from the caller, so the times passed to one tracker have to be from the same clock
    // as the frames' times.
    if (t - x->lastCleanUp < kHistoryCleanUpInterval)
        return;
    // Starts at t and is lowered to the earliest frame kept, so an empty map leaves it at t. It is
    // refreshed only by a sweep and may lag behind between two of them.
    x->oldestTime = t;
    HistoryNode *end = ZetUnordered_ZetUint32__ZetMediaFrameInfoEnd(&x->map);
    for (HistoryNode *p = ZetUnordered_ZetUint32__ZetMediaFrameInfoBegin(&x->map); p != end;) {
        const ZetMediaFrameInfo *frame = &p->value.second;
        if (t - frame->time < kHistoryKeep) {
            if (frame->time < x->oldestTime)
                x->oldestTime = frame->time;
            p = p->next;
            continue;
        }
        // Logged before the erase, because frame points into the node that is about to go.
        ZET_LOG_DEBUG(HistoryCategory(), "Removing outdated frame %lu:%lu from Frame tracker",
                      (unsigned long)frame->key, (unsigned long)frame->frameId);
        p = ZetUnordered_ZetUint32__ZetMediaFrameInfoErase(&x->map, p);
    }
    x->lastCleanUp = t;
}

// The map holds several frames under one key, so the key only narrows the search and the frame id
// decides within that range. The result points to the map's own entry, not to a copy.
ZetMediaFrameInfo *HistoryFind(ZetFrameHistoryTracker *x, uint32_t key, uint32_t frameId) {
    ZetUnorderedRange_ZetUint32__ZetMediaFrameInfo range =
        ZetUnordered_ZetUint32__ZetMediaFrameInfoEqualRange(&x->map, &key);
    for (HistoryNode *p = range.first; p != range.last; p = p->next)
        if (p->value.second.frameId == frameId)
            return &p->value.second;
    return nullptr;
}

// Sweeps by the new frame's time first, so an outdated record of the same frame can go before the
// duplicate test and be replaced by the new one.
ZetBool HistoryAdd(ZetFrameHistoryTracker *x, const ZetMediaFrameInfo *frame) {
    HistoryCleanUp(x, frame->time);
    if (HistoryFind(x, frame->key, frame->frameId) != nullptr) {
        ZET_LOG_DEBUG(HistoryCategory(), "frame %lu:%lu already in Frame tracker, not added",
                      (unsigned long)frame->key, (unsigned long)frame->frameId);
        // A duplicate counts as success, but the first record keeps its time and info. A frame
        // added at 1 s and again at 3 s still ages from 1 s, so a sweep at 4 s removes it.
        return ZET_TRUE;
    }
    const ZetPair_ZetUint32__ZetMediaFrameInfo entry = {frame->key, *frame};
    if (ZetUnordered_ZetUint32__ZetMediaFrameInfoInsertMulti(&x->map, &entry) == nullptr) {
        ZET_LOG_ERROR(HistoryCategory(), "Media Frame Track buffer entry insertion failed");
        return ZET_FALSE;
    }
    ZET_LOG_DEBUG(HistoryCategory(), "frame %lu:%lu added to Frame tracker", (unsigned long)frame->key,
                  (unsigned long)frame->frameId);
    return ZET_TRUE;
}

// Copies every entry of `from` into the empty map of `x`.
ZetBool HistoryMapAssign(ZetFrameHistoryTracker *x, ZetFrameHistoryTracker *from) {
    // The insert allows duplicates, so copying into a filled map would mix both contents instead
    // of replacing the old ones.
    if (!ZetUnordered_ZetUint32__ZetMediaFrameInfoEmpty(&x->map)) {
        ZET_LOG_ERROR(HistoryCategory(), "Frame Track map is not empty");
        return ZET_FALSE;
    }
    HistoryNode *end = ZetUnordered_ZetUint32__ZetMediaFrameInfoEnd(&from->map);
    for (HistoryNode *p = ZetUnordered_ZetUint32__ZetMediaFrameInfoBegin(&from->map); p != end; p = p->next) {
        // Each entry gets a new node in the map of x, so the two trackers share none. A failure
        // leaves the entries copied so far for the caller to destruct.
        if (ZetUnordered_ZetUint32__ZetMediaFrameInfoInsertMulti(&x->map, &p->value) == nullptr) {
            ZET_LOG_ERROR(HistoryCategory(), "Media Frame Track buffer entry insertion failed");
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

// Builds the pool, the empty map and the lock; null, with nothing left, on failure.
ZetFrameHistoryTracker *HistoryBuild(ZetFrameHistoryTracker *x, ZetAllocator *allocator) {
    x->allocator = allocator;
    // The pool comes before the map because the map takes its nodes from it, and each failure
    // below undoes the earlier steps in reverse order. The cell size is that of a whole map node,
    // not just of a frame record.
    if (ZetPoolAllocatorConstruct(&x->nodePool, allocator, allocator, sizeof(HistoryNode), kHistoryNodesPerPage) ==
        nullptr) {
        ZET_LOG_ERROR(HistoryCategory(), "Pool Allocator construction failed for Frame Track buffer");
        return nullptr;
    }
    if (ZetUnordered_ZetUint32__ZetMediaFrameInfoConstruct(&x->map, ZetUintHash, kMapBuckets, allocator,
                                                           &x->nodePool) == nullptr) {
        ZET_LOG_ERROR(HistoryCategory(), "Map construction failed for Frame Track buffer ");
        ZetPoolAllocatorDestruct(&x->nodePool);
        return nullptr;
    }
    if (ZetMutexConstruct(&x->lock) == nullptr) {
        ZET_LOG_ERROR(HistoryCategory(), "Mutex construction failed for Frame Track buffer ");
        ZetUnordered_ZetUint32__ZetMediaFrameInfoDestruct(&x->map);
        ZetPoolAllocatorDestruct(&x->nodePool);
        return nullptr;
    }
    return x;
}

} // namespace

ZetBool ZetMediaToolsInitialize(void) {
    const ZetLogCategory rate = ZetLogRegisterCategory("ZetFrameRateTracker", "Frame rate tracker and calculator");
    const ZetLogCategory history = ZetLogRegisterCategory("ZetFrameTracker", "Tracker of relayed/dropped frames");
    // Tested before either is stored, so a failed registration leaves both categories as they
    // were.
    if (rate == ZET_LOG_CATEGORY_INVALID || history == ZET_LOG_CATEGORY_INVALID)
        return ZET_FALSE;
    gRateCategory.store(rate, std::memory_order_relaxed);
    gHistoryCategory.store(history, std::memory_order_relaxed);
    return ZET_TRUE;
}

void ZetMediaToolsUninitialize(void) {
    gRateCategory.store(ZET_LOG_CATEGORY_INVALID, std::memory_order_relaxed);
    gHistoryCategory.store(ZET_LOG_CATEGORY_INVALID, std::memory_order_relaxed);
}

ZetFrameRateTracker *ZetFrameRateTrackerConstruct(ZetFrameRateTracker *tracker, ZetAllocator *allocator) {
    // Shared by construction, copying and destruction of frame-rate trackers; updates and counts
    // take just the tracker's own lock.
    std::lock_guard<std::mutex> global(gFrameRateLock);
    tracker->headIdx = tracker->tailIdx = tracker->count = 0;
    tracker->allocator = allocator;
    if (ZetMutexConstruct(&tracker->lock) == nullptr)
        return nullptr;
    tracker->ring = static_cast<ZetFrameRateRecord *>(ZetAllocatorAllocate(allocator, kRingBytes));
    // The lock already exists at this point and has to go, since the caller gets null and will not
    // destruct the tracker.
    if (tracker->ring == nullptr) {
        ZetMutexDestruct(&tracker->lock);
        return nullptr;
    }
    memset(tracker->ring, 0, kRingBytes);
    return tracker;
}

ZetFrameRateTracker *ZetFrameRateTrackerConstructCopy(ZetFrameRateTracker *tracker, ZetFrameRateTracker *other) {
    std::lock_guard<std::mutex> global(gFrameRateLock);
    if (ZetMutexConstruct(&tracker->lock) == nullptr)
        return nullptr;
    // Taken after the global lock, the same order as in the destructor. Updates of the source wait
    // until the copy is complete, so its indexes and records match.
    ZetMutexGuard source(&other->lock);
    tracker->headIdx = other->headIdx;
    tracker->tailIdx = other->tailIdx;
    tracker->count = other->count;
    tracker->allocator = other->allocator;
    tracker->ring = nullptr;
    // A source without a ring gives a copy without one. This counts as success: updates on the
    // copy return false and its count is 0.
    if (other->ring == nullptr)
        return tracker;
    tracker->ring = static_cast<ZetFrameRateRecord *>(ZetAllocatorAllocate(tracker->allocator, kRingBytes));
    if (tracker->ring == nullptr) {
        ZetMutexDestruct(&tracker->lock);
        return nullptr;
    }
    // The ring is copied slot by slot with the same layout, so the head and tail taken over above
    // stay valid without repacking.
    memcpy(tracker->ring, other->ring, kRingBytes);
    return tracker;
}

void ZetFrameRateTrackerDestruct(ZetFrameRateTracker *tracker) {
    std::lock_guard<std::mutex> global(gFrameRateLock);
    {
        // The inner block ends the guard before the lock is destructed; a guard that reached the
        // end of the function would unlock a mutex that no longer exists.
        ZetMutexGuard hold(&tracker->lock);
        if (tracker->ring != nullptr)
            ZetAllocatorDeallocate(tracker->allocator, tracker->ring, kRingBytes);
        tracker->ring = nullptr;
        tracker->headIdx = tracker->tailIdx = tracker->count = 0;
    }
    ZetMutexDestruct(&tracker->lock);
}

// Adds a frame id unless it is already in the ring. A repeated id returns true but neither raises
// the count nor renews the time, so the frame keeps ageing from its first report.
ZetBool ZetFrameRateTrackerUpdateWithTime(ZetFrameRateTracker *tracker, uint32_t frameId, ZetTime time) {
    ZetMutexGuard hold(&tracker->lock);
    if (tracker->ring == nullptr)
        return ZET_FALSE;
    // Walks count records from the oldest and wraps at the end, so slots outside the current
    // records are not matched, whatever they still contain.
    for (uint32_t i = 0, index = tracker->headIdx; i < tracker->count; ++i, index = (index + 1) % kRing) {
        if (tracker->ring[index].frameId == frameId) {
            ZET_LOG_DEBUG(RateCategory(), "FrameRate Buffer update: frame [%u] was found in the buffer, not added",
                          frameId);
            return ZET_TRUE;
        }
    }
    if (!FrameRateAdd(tracker, frameId, time)) {
        ZET_LOG_ERROR(RateCategory(), "Frame insertion failed");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetFrameRateTrackerUpdate(ZetFrameRateTracker *tracker, uint32_t frameId) {
    return ZetFrameRateTrackerUpdateWithTime(tracker, frameId, ZetTimeGetCurrentMonotonicTime());
}

// Asking also changes the tracker: records older than the window at that time are dropped for
// good, and a later query with an earlier time does not bring them back.
uint32_t ZetFrameRateTrackerGetCountAt(ZetFrameRateTracker *tracker, ZetTime time) {
    ZetMutexGuard hold(&tracker->lock);
    if (tracker->ring == nullptr)
        return 0;
    FrameRateCleanUp(tracker, time);
    return tracker->count;
}

uint32_t ZetFrameRateTrackerGetCount(ZetFrameRateTracker *tracker) {
    return ZetFrameRateTrackerGetCountAt(tracker, ZetTimeGetCurrentMonotonicTime());
}

ZetMediaFrameInfo *ZetMediaFrameInfoConstructCopy(ZetMediaFrameInfo *info, ZetMediaFrameInfo *other) {
    *info = *other;
    return info;
}

ZetMediaFrameInfo *ZetMediaFrameInfoAssign(ZetMediaFrameInfo *info, ZetMediaFrameInfo *other) {
    *info = *other;
    return info;
}

// The record is plain data and owns nothing, so there is only its content to clear.
void ZetMediaFrameInfoDestruct(ZetMediaFrameInfo *info) { memset(info, 0, sizeof(*info)); }

ZetFrameHistoryTracker *ZetFrameHistoryTrackerConstruct(ZetFrameHistoryTracker *tracker, ZetAllocator *allocator) {
    ZetFrameHistoryTracker *x = tracker;
    ZetAllocator *a = allocator;
    ZET_ASSERT(x && a);
    // With 0 as the last sweep, the first call whose time is at least one second sweeps at once
    // and sets the real start of the interval.
    tracker->lastCleanUp = 0;
    tracker->oldestTime = 0;
    return HistoryBuild(tracker, allocator);
}

ZetFrameHistoryTracker *ZetFrameHistoryTrackerConstructCopy(ZetFrameHistoryTracker *tracker,
                                                            ZetFrameHistoryTracker *other) {
    ZetFrameHistoryTracker *x = tracker;
    ZetFrameHistoryTracker *o = other;
    ZET_ASSERT(x && o);
    // Held for the whole copy, because the walk over the source map must not meet an insert or a
    // sweep on another thread.
    ZetMutexGuard source(&other->lock);
    // Both times are taken over, so the copy sweeps next when the source would have.
    tracker->lastCleanUp = other->lastCleanUp;
    tracker->oldestTime = other->oldestTime;
    if (HistoryBuild(tracker, other->allocator) == nullptr)
        return nullptr;
    if (!HistoryMapAssign(tracker, other)) {
        ZET_LOG_ERROR(HistoryCategory(), "Map copy failed for Frame Track buffer ");
        // HistoryBuild has succeeded by now, so the full destructor applies and also frees the
        // entries copied before the failure.
        ZetFrameHistoryTrackerDestruct(tracker);
        return nullptr;
    }
    return tracker;
}

// The map goes before the pool, since its nodes live in the pool's memory. The lock is not taken
// here, so no other call on this tracker may still be running.
void ZetFrameHistoryTrackerDestruct(ZetFrameHistoryTracker *tracker) {
    ZetFrameHistoryTracker *b = tracker;
    ZET_ASSERT(b);
    ZetUnordered_ZetUint32__ZetMediaFrameInfoDestruct(&tracker->map);
    ZetPoolAllocatorDestruct(&tracker->nodePool);
    ZetMutexDestruct(&tracker->lock);
}

// Stores a copy of the three info words with the frame. True means that the frame is known
// afterwards, not that this call added it.
ZetBool ZetFrameHistoryTrackerAddFrame(ZetFrameHistoryTracker *tracker, uint32_t key, uint32_t frameId,
                                       const uint32_t info[3], ZetTime time) {
    ZetMutexGuard hold(&tracker->lock);
    const ZetMediaFrameInfo frame = {key, time, frameId, {info[0], info[1], info[2]}};
    if (!HistoryAdd(tracker, &frame)) {
        ZET_LOG_ERROR(HistoryCategory(), "Failed to add frame to Frame Track buffer");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Sweeps first, if one is due at the given time, and then searches. info is written only when the
// frame is found; on a miss the caller's array keeps its content.
ZetBool ZetFrameHistoryTrackerHasFrame(ZetFrameHistoryTracker *tracker, uint32_t key, uint32_t frameId,
                                       uint32_t info[3], ZetTime time) {
    ZetMutexGuard hold(&tracker->lock);
    HistoryCleanUp(tracker, time);
    const ZetMediaFrameInfo *frame = HistoryFind(tracker, key, frameId);
    if (frame == nullptr) {
        ZET_LOG_DEBUG(HistoryCategory(), "frame %lu:%lu NOT found if the Frame history tracker", (unsigned long)key,
                      (unsigned long)frameId);
        return ZET_FALSE;
    }
    memcpy(info, frame->info, sizeof(frame->info));
    ZET_LOG_DEBUG(HistoryCategory(), "frame %lu:%lu found if the Frame history tracker", (unsigned long)key,
                  (unsigned long)frameId);
    return ZET_TRUE;
}

// Works like HasFrame but hands out the map's own record instead of copying the info words; on a
// miss the caller's pointer is set to null.
ZetBool ZetFrameHistoryTrackerGetFrame(ZetFrameHistoryTracker *tracker, uint32_t key, uint32_t frameId,
                                       ZetMediaFrameInfo **record, ZetTime time) {
    ZetMutexGuard hold(&tracker->lock);
    HistoryCleanUp(tracker, time);
    *record = HistoryFind(tracker, key, frameId);
    return *record != nullptr ? ZET_TRUE : ZET_FALSE;
}
