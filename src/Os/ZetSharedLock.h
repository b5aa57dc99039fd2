// Teardown gate for objects that other threads call into: every operation
// takes a shared hold; the destructor acquires exclusively, which refuses new
// holds from then on, waits until other threads have released theirs, and
// never releases. A thread's own holds never block its exclusive acquire, so
// a destructor may run from inside an operation of the same object.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetHoldCounts.h"
#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"

enum {
    ZET_SHARED_LOCK_OPEN = 0,
    ZET_SHARED_LOCK_EXCLUSIVE_PENDING = 1,
    ZET_SHARED_LOCK_EXCLUSIVE = 2,
};

typedef struct ZetSharedLock {
    ZetMutex lock;         // guards every field below
    ZetSemaphore released; // the exclusive acquirer waits here for the last foreign hold
    ZetUnordered_ZetUint__ZetUint holds; // thread id -> its shared holds
    uint32_t state;        // ZET_SHARED_LOCK_*
    uint32_t total;        // shared holds over all threads
    uint32_t acquirerOwn;  // the exclusive acquirer's own holds when it began
    ZetBool removeAtZero;  // erase a thread's entry when its count returns to 0
} ZetSharedLock;

ZetSharedLock *ZetSharedLockConstruct(ZetSharedLock *lock, ZetBool removeAtZero, ZetAllocator *allocator);
// A null lock is ignored.
void ZetSharedLockDestruct(ZetSharedLock *lock);

// ZET_FALSE once an exclusive acquire has begun: skip the operation.
ZetBool ZetSharedLockAcquireShared(ZetSharedLock *lock);
// Drops one hold of the calling thread; the last foreign hold wakes a
// waiting exclusive acquirer.
void ZetSharedLockReleaseShared(ZetSharedLock *lock);
// ZET_FALSE at once when another exclusive acquire has begun; otherwise waits
// without limit for the other threads' holds and keeps the lock for good.
ZetBool ZetSharedLockAcquireExclusive(ZetSharedLock *lock);
// The calling thread's count, its entry made when missing; takes no lock.
ZetUint *ZetSharedLockGetHoldCount(ZetSharedLock *lock);
