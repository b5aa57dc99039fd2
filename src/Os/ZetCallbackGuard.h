// Lets an object be torn down while its callbacks may run on other threads:
// each callback enters the guard before touching the object and leaves it
// after; the owner disables the guard, which waits until no callback is
// inside, before freeing anything. Holds are counted per thread, and a thread
// that holds the guard itself is never made to wait for itself.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetCondition.h"
#include "Os/ZetHoldCounts.h"

typedef struct ZetCallbackGuard {
    ZetSemaphoreMutex mutex; // held only for the bookkeeping, never around a callback
    ZetCondition condition;  // disable waits on it for the last leave
    int32_t activeCount;     // holds outstanding over all threads
    ZetBool disabled;
    // The first thread to enter an idle guard counts here, sparing the map
    // the common single-thread case; other threads count in the map.
    ZetUint firstHolder;
    int32_t firstHolderCount;
    ZetUnordered_ZetUint__ZetUint holders; // other threads' ids -> their holds
} ZetCallbackGuard;

// Enabled, nobody inside; null with nothing left on failure.
ZetCallbackGuard *ZetCallbackGuardConstruct(ZetCallbackGuard *guard, ZetAllocator *allocator);
void ZetCallbackGuardDestruct(ZetCallbackGuard *guard);

// Takes one hold for the calling thread (recursive). ZET_FALSE when the guard
// is disabled or the hold cannot be recorded: the callback must then return
// without touching the guarded object.
ZetBool ZetCallbackGuardEnter(ZetCallbackGuard *guard);
void ZetCallbackGuardLeave(ZetCallbackGuard *guard);
// Refuses new holds and waits until none is outstanding, unless the calling
// thread holds the guard: then it returns at once, and the caller must not
// free the object while other callbacks may still be inside.
void ZetCallbackGuardDisable(ZetCallbackGuard *guard);
void ZetCallbackGuardEnable(ZetCallbackGuard *guard);
ZetBool ZetCallbackGuardIsDisabled(ZetCallbackGuard *guard);
ZetBool ZetCallbackGuardIsHeldByCurrentThread(ZetCallbackGuard *guard);
