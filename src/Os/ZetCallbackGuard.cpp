// Callback guard: bookkeeping under a ZetSemaphoreMutex whose condition hands
// the mutex straight to a waiting disable when the last hold is left.
#include "Os/ZetCallbackGuard.h"

namespace {

// Counts the callbacks inside a guarded object so that its owner can wait for them to finish. With
// paired calls, activeCount equals firstHolderCount plus the counts in the map, and all of them
// change only under the mutex. Disable raises a flag that makes Enter refuse, then sleeps until
// the Leave that brings activeCount to zero wakes it. HeldBy lets Disable recognise a caller that
// is itself inside.
bool HeldBy(ZetCallbackGuard *guard, ZetUint thread) {
    if (guard->activeCount <= 0)
        return false;
    if (guard->firstHolder == thread && guard->firstHolderCount > 0)
        return true;
    return ZetHoldCountsFind(&guard->holders, thread) != nullptr;
}

} // namespace

ZetCallbackGuard *ZetCallbackGuardConstruct(ZetCallbackGuard *guard, ZetAllocator *allocator) {
    if (guard == nullptr || allocator == nullptr)
        return nullptr;
    if (ZetConditionMutexConstruct(&guard->mutex) == nullptr)
        return nullptr;
    // The condition is tied to the mutex, so the mutex must exist first; each failure below undoes
    // the earlier steps in reverse.
    if (ZetConditionConstruct(&guard->condition, &guard->mutex) == nullptr) {
        ZetConditionMutexDestruct(&guard->mutex);
        return nullptr;
    }
    if (ZetHoldCountsConstruct(&guard->holders, ZET_HOLD_COUNTS_DEFAULT_BUCKETS, allocator) == nullptr) {
        ZetConditionDestruct(&guard->condition);
        ZetConditionMutexDestruct(&guard->mutex);
        return nullptr;
    }
    guard->activeCount = 0;
    guard->disabled = ZET_FALSE;
    guard->firstHolder = 0;
    guard->firstHolderCount = 0;
    return guard;
}

// Takes no lock, so no other thread may still be using the guard.
void ZetCallbackGuardDestruct(ZetCallbackGuard *guard) {
    ZetUnordered_ZetUint__ZetUintDestruct(&guard->holders);
    ZetConditionDestruct(&guard->condition);
    ZetConditionMutexDestruct(&guard->mutex);
}

ZetBool ZetCallbackGuardEnter(ZetCallbackGuard *guard) {
    ZetUint self = ZetHoldCountsCurrentThread();
    ZetConditionMutexHold lock(&guard->mutex);
    if (guard->disabled)
        return ZET_FALSE;
    // The first holder changes only when nobody is inside, so a thread's holds are not split
    // between this counter and the map.
    if (guard->activeCount++ == 0) {
        guard->firstHolder = self;
        guard->firstHolderCount = 1;
    } else if (guard->firstHolder == self) {
        ++guard->firstHolderCount;
    } else {
        ZetUint *count = ZetHoldCountsFindOrInsert(&guard->holders, self);
        if (count == nullptr) {
            // Takes back the increment made in the test above; the mutex is still held, so no
            // other thread saw it.
            --guard->activeCount;
            return ZET_FALSE;
        }
        ++*count;
    }
    return ZET_TRUE;
}

// Call it once for each Enter that returned true and on the same thread; a refused Enter took no
// hold to give back.
void ZetCallbackGuardLeave(ZetCallbackGuard *guard) {
    ZetUint self = ZetHoldCountsCurrentThread();
    ZetConditionMutexHold lock(&guard->mutex);
    --guard->activeCount;
    // The id stays after its thread has left, so the count must be checked too.
    if (guard->firstHolder == self && guard->firstHolderCount > 0)
        --guard->firstHolderCount;
    else
        ZetHoldCountsRelease(&guard->holders, self, ZET_TRUE);
    if (guard->disabled && guard->activeCount == 0)
        ZetConditionNotifyAll(&guard->condition);
}

void ZetCallbackGuardDisable(ZetCallbackGuard *guard) {
    ZetUint self = ZetHoldCountsCurrentThread();
    ZetConditionMutexHold lock(&guard->mutex);
    // Set before the check for own holds, so new entries are refused even when this call returns
    // early.
    guard->disabled = ZET_TRUE;
    // Waiting here could not end, because the caller's own hold keeps activeCount above zero.
    if (HeldBy(guard, self))
        return;
    // Tests the flag as well, so an Enable during the wait releases this thread even with
    // callbacks still inside.
    while (guard->disabled && guard->activeCount > 0)
        ZetConditionWait(&guard->condition);
}

void ZetCallbackGuardEnable(ZetCallbackGuard *guard) {
    ZetConditionMutexHold lock(&guard->mutex);
    guard->disabled = ZET_FALSE;
    // Wakes threads waiting in Disable, which then find the flag cleared and return.
    ZetConditionNotifyAll(&guard->condition);
}

// The answer may be outdated once the lock is released, so use Enter to gain access.
ZetBool ZetCallbackGuardIsDisabled(ZetCallbackGuard *guard) {
    ZetConditionMutexHold lock(&guard->mutex);
    return guard->disabled;
}

ZetBool ZetCallbackGuardIsHeldByCurrentThread(ZetCallbackGuard *guard) {
    ZetUint self = ZetHoldCountsCurrentThread();
    ZetConditionMutexHold lock(&guard->mutex);
    return HeldBy(guard, self) ? ZET_TRUE : ZET_FALSE;
}
