// Signal-and-wait conditions. A notifier hands its ZetSemaphoreMutex to the
// woken waiter and blocks until the waiter lets go, then holds it again; so
// the mutex is not re-entrant and only conditions may wait while holding it.
#pragma once

#include "Os/ZetSemaphore.h"

typedef struct ZetSemaphoreMutex {
    ZetSemaphore lock;     // count 1 when free
    ZetSemaphore handOff;  // released instead of `lock` while a notifier waits
    int32_t handOffCount;  // notifiers waiting for the mutex to come back
} ZetSemaphoreMutex;

typedef struct ZetCondition {
    ZetSemaphoreMutex *mutex; // not owned
    ZetSemaphore wait;
    int32_t waiterCount;
} ZetCondition;

ZetSemaphoreMutex *ZetConditionMutexConstruct(ZetSemaphoreMutex *mutex);
void ZetConditionMutexDestruct(ZetSemaphoreMutex *mutex);
void ZetConditionMutexAcquire(ZetSemaphoreMutex *mutex);
void ZetConditionMutexRelease(ZetSemaphoreMutex *mutex);

// Holds a ZetSemaphoreMutex for a scope.
class ZetConditionMutexHold {
  public:
    explicit ZetConditionMutexHold(ZetSemaphoreMutex *mutex) : mutex_(mutex) { ZetConditionMutexAcquire(mutex_); }
    ~ZetConditionMutexHold() { ZetConditionMutexRelease(mutex_); }
    ZetConditionMutexHold(const ZetConditionMutexHold &) = delete;
    ZetConditionMutexHold &operator=(const ZetConditionMutexHold &) = delete;

  private:
    ZetSemaphoreMutex *mutex_;
};

ZetCondition *ZetConditionConstruct(ZetCondition *condition, ZetSemaphoreMutex *mutex);
void ZetConditionDestruct(ZetCondition *condition);

// All three are called with the condition's mutex held and return holding it.
void ZetConditionWait(ZetCondition *condition);
// Wakes one waiter, if any, and waits until it releases the mutex.
void ZetConditionNotify(ZetCondition *condition);
// Wakes the waiters one after the other, each running with the mutex in turn.
void ZetConditionNotifyAll(ZetCondition *condition);
