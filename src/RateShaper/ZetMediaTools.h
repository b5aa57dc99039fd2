// Frame trackers of the rate-shaper library. The frame-rate tracker counts the
// distinct frame ids of the last second in a fixed ring of 120, so rates above
// 120 frames per second read 120. The frame-history tracker remembers frames
// for 2.5 s under (key, frameId). Every operation takes the tracker's own lock;
// frame-rate construction and destruction take the process-wide lock first.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"
#include "Os/ZetUnordered.h"

#define ZET_FRAME_RATE_TRACKER_RING_SIZE 120u

typedef struct ZetFrameRateRecord {
    uint32_t frameId;
    ZetTime time;
} ZetFrameRateRecord;

typedef struct ZetFrameRateTracker {
    ZetFrameRateRecord *ring; // 120 records, from construction to destruction
    uint32_t headIdx;         // oldest record
    uint32_t tailIdx;         // newest record
    uint32_t count;           // records in use
    ZetMutex lock;
    ZetAllocator *allocator;
} ZetFrameRateTracker;

// The history tracker's value record: the caller's three words about a frame.
typedef struct ZetMediaFrameInfo {
    uint32_t key;
    ZetTime time; // when the frame was added
    uint32_t frameId;
    uint32_t info[3];
} ZetMediaFrameInfo;

ZetMediaFrameInfo *ZetMediaFrameInfoConstructCopy(ZetMediaFrameInfo *info, ZetMediaFrameInfo *other);
ZetMediaFrameInfo *ZetMediaFrameInfoAssign(ZetMediaFrameInfo *info, ZetMediaFrameInfo *other);
void ZetMediaFrameInfoDestruct(ZetMediaFrameInfo *info);

ZET_ELEMENT_RECORD(ZetMediaFrameInfo);
ZET_DECLARE_UNORDERED(ZetUint32, ZetMediaFrameInfo);

typedef struct ZetFrameHistoryTracker {
    ZetUnordered_ZetUint32__ZetMediaFrameInfo map; // several frames may share a key
    ZetTime lastCleanUp;
    ZetTime oldestTime; // oldest entry found by the last clean-up
    ZetAllocator nodePool; // the map's nodes, 200 per page
    ZetMutex lock;
    ZetAllocator *allocator;
} ZetFrameHistoryTracker;

// Module row: the "ZetFrameRateTracker" and "ZetFrameTracker" categories.
ZetBool ZetMediaToolsInitialize(void);
void ZetMediaToolsUninitialize(void);

// Null when the ring cannot be allocated.
ZetFrameRateTracker *ZetFrameRateTrackerConstruct(ZetFrameRateTracker *tracker, ZetAllocator *allocator);
ZetFrameRateTracker *ZetFrameRateTrackerConstructCopy(ZetFrameRateTracker *tracker, ZetFrameRateTracker *other);
void ZetFrameRateTrackerDestruct(ZetFrameRateTracker *tracker);
// Records a frame id unless the ring still holds it (also one older than a second).
ZetBool ZetFrameRateTrackerUpdateWithTime(ZetFrameRateTracker *tracker, uint32_t frameId, ZetTime time);
ZetBool ZetFrameRateTrackerUpdate(ZetFrameRateTracker *tracker, uint32_t frameId);
// Frames seen in the second before `time`.
uint32_t ZetFrameRateTrackerGetCountAt(ZetFrameRateTracker *tracker, ZetTime time);
uint32_t ZetFrameRateTrackerGetCount(ZetFrameRateTracker *tracker);

// Null, with nothing left built, on failure.
ZetFrameHistoryTracker *ZetFrameHistoryTrackerConstruct(ZetFrameHistoryTracker *tracker, ZetAllocator *allocator);
ZetFrameHistoryTracker *ZetFrameHistoryTrackerConstructCopy(ZetFrameHistoryTracker *tracker,
                                                            ZetFrameHistoryTracker *other);
void ZetFrameHistoryTrackerDestruct(ZetFrameHistoryTracker *tracker);
// Frames older than 2.5 s are dropped by a clean-up that runs at most once a
// second, before every add and look-up. Adding a frame already held succeeds.
ZetBool ZetFrameHistoryTrackerAddFrame(ZetFrameHistoryTracker *tracker, uint32_t key, uint32_t frameId,
                                       const uint32_t info[3], ZetTime time);
// Copies the frame's three words out when it is held.
ZetBool ZetFrameHistoryTrackerHasFrame(ZetFrameHistoryTracker *tracker, uint32_t key, uint32_t frameId,
                                       uint32_t info[3], ZetTime time);
// Points `record` at the stored entry, valid while the entry lives.
ZetBool ZetFrameHistoryTrackerGetFrame(ZetFrameHistoryTracker *tracker, uint32_t key, uint32_t frameId,
                                       ZetMediaFrameInfo **record, ZetTime time);
