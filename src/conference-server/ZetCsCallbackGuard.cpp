// The conference-server callback guard: hold counts per thread under one lock;
// the disabler waits on the semaphore outside the lock and the leave that
// brings the count down to its own holds releases it once.
#include "conference-server/ZetCsCallbackGuard.h"

#include "conference-server/ZetCsConnMgr.h"

// Counts the holds of each thread under one lock and lets a single disabler wait until only its
// own holds remain. Enter adds a hold and is refused once the state has left enabled, so active
// can only fall during a disable; Leave takes a hold off and wakes the disabler when active
// reaches waitTarget. Each successful Enter needs one Leave on the same thread, because holds are
// filed under the current thread. Construct must come first, and Destruct only when no thread uses
// the guard any more.
ZetCsCallbackGuard *ZetCsCallbackGuardConstruct(ZetCsCallbackGuard *guard, ZetBool forgetIdleThreads,
                                                ZetAllocator *allocator) {
    if (guard == nullptr || allocator == nullptr)
        return nullptr;
    ZetMutexConstruct(&guard->lock);
    if (ZetCountingSemaphoreConstruct(&guard->wakeUp, 0) == nullptr) {
        ZetMutexDestruct(&guard->lock);
        return nullptr;
    }
    if (ZetHoldCountsConstruct(&guard->holds, ZET_HOLD_COUNTS_DEFAULT_BUCKETS, allocator) == nullptr) {
        ZetSemaphoreDestruct(&guard->wakeUp);
        ZetMutexDestruct(&guard->lock);
        return nullptr;
    }
    guard->state = ZET_CS_CALLBACK_GUARD_ENABLED;
    guard->active = 0;
    guard->waitTarget = 0;
    guard->forgetIdleThreads = forgetIdleThreads;
    return guard;
}

void ZetCsCallbackGuardDestruct(ZetCsCallbackGuard *guard) {
    if (guard == nullptr)
        return;
    ZetUnordered_ZetUint__ZetUintDestruct(&guard->holds);
    ZetSemaphoreDestruct(&guard->wakeUp);
    ZetMutexDestruct(&guard->lock);
}

ZetBool ZetCsCallbackGuardEnter(ZetCsCallbackGuard *guard) {
    ZetMutexGuard locked(&guard->lock);
    if (guard->state != ZET_CS_CALLBACK_GUARD_ENABLED)
        return ZET_FALSE;
    ZetUint *count = ZetHoldCountsFindOrInsert(&guard->holds, ZetHoldCountsCurrentThread());
    if (count == nullptr) {
        // Unlike a disabled guard, this loses a callback its owner expects.
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetCsConnMgrLogCategory,
                "Callback guard %p could not count this thread's entry; the callback is skipped.", (void *)guard);
        return ZET_FALSE;
    }
    ++*count;
    ++guard->active;
    return ZET_TRUE;
}

void ZetCsCallbackGuardLeave(ZetCsCallbackGuard *guard) {
    bool wake = false;
    {
        ZetMutexGuard locked(&guard->lock);
        ZET_ASSERT(guard->active > 0);
        ZetHoldCountsRelease(&guard->holds, ZetHoldCountsCurrentThread(), guard->forgetIdleThreads);
        --guard->active;
        // With one hold of the disabler and two of others, active is 3 and waitTarget 1: the first
        // leave makes it 2 and the second makes it 1 and wakes. The decision is taken under the
        // lock, the release follows outside it.
        wake = guard->state == ZET_CS_CALLBACK_GUARD_DISABLING && guard->active == guard->waitTarget;
    }
    if (wake)
        ZetSemaphoreRelease(&guard->wakeUp);
}

ZetBool ZetCsCallbackGuardDisable(ZetCsCallbackGuard *guard) {
    ZetMutexGuard locked(&guard->lock);
    if (guard->state != ZET_CS_CALLBACK_GUARD_ENABLED)
        return ZET_FALSE;
    const ZetUint *own = ZetHoldCountsFind(&guard->holds, ZetHoldCountsCurrentThread());
    guard->waitTarget = own != nullptr ? *own : 0;
    if (guard->active > guard->waitTarget) {
        // The state must change before the lock is dropped, or the last Leave would not see that
        // somebody waits.
        guard->state = ZET_CS_CALLBACK_GUARD_DISABLING;
        // Leave needs the lock to count down, so waiting with it held would never end. A release
        // that comes before the wait is kept by the semaphore. The lock is taken again at the end
        // of this scope, before the state is written.
        ZetMutexUnlockedScope unlocked(locked);
        ZetSemaphoreWait(&guard->wakeUp, ZET_TIME_INFINITE);
    }
    guard->state = ZET_CS_CALLBACK_GUARD_DISABLED;
    return ZET_TRUE;
}
