// Per-thread hold counts for the callback guard and the shared lock: a map
// from the calling thread's id (its own hash) to its number of holds. Takes
// no lock.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetUnordered.h"

#define ZET_HOLD_COUNTS_DEFAULT_BUCKETS 4

// Null when the map cannot be made; nodes and buckets come from the allocator.
ZetUnordered_ZetUint__ZetUint *ZetHoldCountsConstruct(ZetUnordered_ZetUint__ZetUint *counts, ZetSizeT buckets,
                                                      ZetAllocator *allocator);

// The calling thread's id, the key of the map.
ZetUint ZetHoldCountsCurrentThread(void);
// The thread's count, or null when it has no entry.
ZetUint *ZetHoldCountsFind(ZetUnordered_ZetUint__ZetUint *counts, ZetUint thread);
// The thread's count, a new entry at 0 when it had none; null when the entry
// cannot be made.
ZetUint *ZetHoldCountsFindOrInsert(ZetUnordered_ZetUint__ZetUint *counts, ZetUint thread);
// Lowers the thread's count (making its entry when missing) and, with
// eraseAtZero, removes the entry when the count reaches 0.
void ZetHoldCountsRelease(ZetUnordered_ZetUint__ZetUint *counts, ZetUint thread, ZetBool eraseAtZero);
