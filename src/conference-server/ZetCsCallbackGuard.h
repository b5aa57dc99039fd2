// The conference-server library's callback guard: an object's upward callbacks
// run between Enter and Leave, and deleting the object disables the guard,
// which waits until no other thread is inside and then refuses every entry.
// A disabler's own holds (a delete from inside a callback) are not waited for.
// Only one Disable succeeds; a second one returns false at once.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetHoldCounts.h"
#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"

typedef enum ZetCsCallbackGuardState {
    ZET_CS_CALLBACK_GUARD_ENABLED = 0,
    ZET_CS_CALLBACK_GUARD_DISABLING = 1, // a disabler waits for the others
    ZET_CS_CALLBACK_GUARD_DISABLED = 2,
} ZetCsCallbackGuardState;

typedef struct ZetCsCallbackGuard {
    ZetMutex lock;                       // guards every field below
    ZetSemaphore wakeUp;                 // released once to wake the disabler
    ZetUnordered_ZetUint__ZetUint holds; // thread id -> its holds
    ZetCsCallbackGuardState state;
    ZetUint active;     // holds of all threads
    ZetUint waitTarget; // the disabler's own holds while it waits
    ZetBool forgetIdleThreads; // drop a thread's entry when its count reaches 0
} ZetCsCallbackGuard;

// Enabled with no holds; null (nothing left) when an argument is missing or the
// semaphore or the map cannot be made.
ZetCsCallbackGuard *ZetCsCallbackGuardConstruct(ZetCsCallbackGuard *guard, ZetBool forgetIdleThreads,
                                                ZetAllocator *allocator);
void ZetCsCallbackGuardDestruct(ZetCsCallbackGuard *guard);
// One more hold for the calling thread; false when disabling or disabled (skip
// the callback) or when the hold cannot be recorded.
ZetBool ZetCsCallbackGuardEnter(ZetCsCallbackGuard *guard);
void ZetCsCallbackGuardLeave(ZetCsCallbackGuard *guard);
// Waits until the other threads' holds are gone, then disables; false when a
// disable has already begun.
ZetBool ZetCsCallbackGuardDisable(ZetCsCallbackGuard *guard);
