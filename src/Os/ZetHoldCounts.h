// Per-thread hold counts for the callback guard and the shared lock: a map
// from the calling thread's id to its number of holds. Takes no lock.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"

#define ZET_HOLD_COUNTS_DEFAULT_BUCKETS 4

typedef struct ZetHoldCounts {
    void *map; // from the allocator, as are its nodes and buckets
    ZetAllocator *allocator;
} ZetHoldCounts;

// Null when the map cannot be made.
ZetHoldCounts *ZetHoldCountsConstruct(ZetHoldCounts *counts, ZetSizeT buckets, ZetAllocator *allocator);
void ZetHoldCountsDestruct(ZetHoldCounts *counts);

// The calling thread's id, the key of the map.
ZetUint ZetHoldCountsCurrentThread(void);
// The thread's count, or null when it has no entry.
ZetUint *ZetHoldCountsFind(ZetHoldCounts *counts, ZetUint thread);
// The thread's count, a new entry at 0 when it had none; null when the entry
// cannot be made.
ZetUint *ZetHoldCountsFindOrInsert(ZetHoldCounts *counts, ZetUint thread);
// Lowers the thread's count (making its entry when missing) and, with
// eraseAtZero, removes the entry when the count reaches 0.
void ZetHoldCountsRelease(ZetHoldCounts *counts, ZetUint thread, ZetBool eraseAtZero);
