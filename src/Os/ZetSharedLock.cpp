// Shared lock: all state changes under the mutex; the semaphore is released
// after leaving it and waited on outside it.
#include "Os/ZetSharedLock.h"

// Counts shared holds per thread and in total, so that an exclusive acquire can tell its own holds
// from foreign ones. The acquire goes through a pending state when foreign holds remain, and the
// release that brings the total down to the acquirer's own count wakes it. Nothing after
// construction sets the state back to open, so a lock serves one exclusive acquire in its life. If
// the hold table cannot be made, construction takes the semaphore down again and returns null.
ZetSharedLock *ZetSharedLockConstruct(ZetSharedLock *lock, ZetBool removeAtZero, ZetAllocator *allocator) {
    if (lock == nullptr || allocator == nullptr)
        return nullptr;
    if (ZetCountingSemaphoreConstruct(&lock->released, 0) == nullptr)
        return nullptr;
    if (ZetHoldCountsConstruct(&lock->holds, ZET_HOLD_COUNTS_DEFAULT_BUCKETS, allocator) == nullptr) {
        ZetSemaphoreDestruct(&lock->released);
        return nullptr;
    }
    ZetMutexConstruct(&lock->lock);
    lock->state = ZET_SHARED_LOCK_OPEN;
    lock->total = 0;
    lock->acquirerOwn = 0;
    lock->removeAtZero = removeAtZero;
    return lock;
}

void ZetSharedLockDestruct(ZetSharedLock *lock) {
    if (lock == nullptr)
        return;
    ZetUnordered_ZetUint__ZetUintDestruct(&lock->holds);
    ZetSemaphoreDestruct(&lock->released);
    ZetMutexDestruct(&lock->lock);
}

ZetBool ZetSharedLockAcquireShared(ZetSharedLock *lock) {
    ZetMutexGuard guard(&lock->lock);
    ZetUint *count = nullptr;
    if (lock->state == ZET_SHARED_LOCK_OPEN)
        count = ZetHoldCountsFindOrInsert(&lock->holds, ZetHoldCountsCurrentThread());
    // A hold that cannot be recorded is refused rather than left uncounted.
    if (count != nullptr) {
        ++*count;
        ++lock->total;
    }
    return count != nullptr ? ZET_TRUE : ZET_FALSE;
}

void ZetSharedLockReleaseShared(ZetSharedLock *lock) {
    ZetMutexGuard guard(&lock->lock);
    ZetHoldCountsRelease(&lock->holds, ZetHoldCountsCurrentThread(), lock->removeAtZero);
    --lock->total;
    // With 3 holds in total, 1 of them the acquirer's own, the second foreign release makes 1 == 1
    // and wakes it. No holds are granted while pending, so the total can only fall towards this
    // point.
    bool wake = lock->state == ZET_SHARED_LOCK_EXCLUSIVE_PENDING && lock->total == lock->acquirerOwn;
    guard.Release();
    if (wake)
        ZetSemaphoreRelease(&lock->released);
}

ZetBool ZetSharedLockAcquireExclusive(ZetSharedLock *lock) {
    ZetMutexGuard guard(&lock->lock);
    if (lock->state != ZET_SHARED_LOCK_OPEN)
        return ZET_FALSE;
    ZetUint *own = ZetHoldCountsFindOrInsert(&lock->holds, ZetHoldCountsCurrentThread());
    lock->acquirerOwn = own != nullptr ? *own : 0;
    if (lock->total > lock->acquirerOwn) {
        lock->state = ZET_SHARED_LOCK_EXCLUSIVE_PENDING;
        // The mutex is given up for the wait, since the releasing threads need it to lower the
        // total.
        ZetMutexUnlockedScope wait(guard);
        ZetSemaphoreWait(&lock->released, ZET_TIME_INFINITE);
    }
    lock->state = ZET_SHARED_LOCK_EXCLUSIVE;
    return ZET_TRUE;

}

ZetUint *ZetSharedLockGetHoldCount(ZetSharedLock *lock) {
    return ZetHoldCountsFindOrInsert(&lock->holds, ZetHoldCountsCurrentThread());
}
