// Conditions over semaphores. Every field is touched only by the thread that
// currently owns the mutex, ownership moving with each hand-off.
#include "Os/ZetCondition.h"

#include "Os/ZetNamedLogCategory.h"

namespace {

ZetNamedLogCategory gMutexCategory("ZetMutex");

void LogCondition(const char *function, int32_t line, ZetCondition *condition) {
    ZetLogFormatted(ZET_LOG_LEVEL_DEBUG, gMutexCategory.Get(), "ZetConditionInline", line, function,
                    "x=%p, waiterCount=%d", (void *)condition, condition->waiterCount);
}

// Wakes one waiter and takes the mutex back from it when it lets go; with
// `all`, repeats while anyone waits (a waiter that waits again counts again).
void HandOver(ZetCondition *condition, bool all) {
    ZetSemaphoreMutex *mutex = condition->mutex;
    ++mutex->handOffCount;
    while (condition->waiterCount > 0) {
        ZetSemaphoreRelease(&condition->wait);
        ZetSemaphoreWait(&mutex->handOff, ZET_TIME_INFINITE);
        if (!all)
            break;
    }
    --mutex->handOffCount;
}

} // namespace

ZetSemaphoreMutex *ZetConditionMutexConstruct(ZetSemaphoreMutex *mutex) {
    if (ZetCountingSemaphoreConstruct(&mutex->lock, 1) == nullptr)
        return nullptr;
    if (ZetCountingSemaphoreConstruct(&mutex->handOff, 0) == nullptr) {
        ZetSemaphoreDestruct(&mutex->lock);
        return nullptr;
    }
    mutex->handOffCount = 0;
    return mutex;
}

void ZetConditionMutexDestruct(ZetSemaphoreMutex *mutex) {
    ZetSemaphoreDestruct(&mutex->handOff);
    ZetSemaphoreDestruct(&mutex->lock);
}

void ZetConditionMutexAcquire(ZetSemaphoreMutex *mutex) {
    ZetSemaphoreWait(&mutex->lock, ZET_TIME_INFINITE);
}

void ZetConditionMutexRelease(ZetSemaphoreMutex *mutex) {
    ZetSemaphoreRelease(mutex->handOffCount > 0 ? &mutex->handOff : &mutex->lock);
}

ZetCondition *ZetConditionConstruct(ZetCondition *condition, ZetSemaphoreMutex *mutex) {
    if (ZetCountingSemaphoreConstruct(&condition->wait, 0) == nullptr)
        return nullptr;
    condition->mutex = mutex;
    condition->waiterCount = 0;
    return condition;
}

void ZetConditionDestruct(ZetCondition *condition) {
    ZetSemaphoreDestruct(&condition->wait);
}

void ZetConditionWait(ZetCondition *condition) {
    LogCondition("ZetConditionWait", __LINE__, condition);
    ++condition->waiterCount;
    ZetConditionMutexRelease(condition->mutex);
    ZetSemaphoreWait(&condition->wait, ZET_TIME_INFINITE);
    // The notifier handed the mutex over: it is ours without locking again.
    --condition->waiterCount;
}

void ZetConditionNotify(ZetCondition *condition) {
    LogCondition("ZetConditionNotify", __LINE__, condition);
    HandOver(condition, false);
}

void ZetConditionNotifyAll(ZetCondition *condition) {
    LogCondition("ZetConditionNotifyAll", __LINE__, condition);
    HandOver(condition, true);
}
