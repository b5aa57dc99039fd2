// Semaphores over a pthread mutex and a condition variable on CLOCK_MONOTONIC,
// the clock of ZetTimeGetSystemMonotonicTime (sem_timedwait would measure its
// deadline on the wall clock).
#include "Os/ZetSemaphore.h"

#include "Os/ZetTime.h"

#include <cerrno>
#include <ctime>

namespace {

// A count under a mutex holds the pending signals: a release raises it up to the maximum and wakes
// a waiter, and a successful wait takes one away. Both public waits turn their time into whole
// milliseconds and meet in WaitMilliseconds, where 0 polls and kWaitForever sets no deadline.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr int64_t kSemaphorePosixNanosecondsPerMillisecond = 1000000;

ZetSemaphore *Construct(ZetSemaphore *semaphore, uint32_t initialCount, uint32_t maximum) {
    if (semaphore == nullptr)
        return nullptr;
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return nullptr;
    int rc = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(&semaphore->signalled, &attributes);
    pthread_condattr_destroy(&attributes);
    if (rc != 0)
        return nullptr;
    if (pthread_mutex_init(&semaphore->mutex, nullptr) != 0) {
        pthread_cond_destroy(&semaphore->signalled);
        return nullptr;
    }
    semaphore->count = initialCount;
    semaphore->maximum = maximum;
    return semaphore;
}

ZetBool WaitMilliseconds(ZetSemaphore *semaphore, uint32_t milliseconds) {
    timespec deadline{};
    if (milliseconds != kWaitForever && milliseconds != 0) {
        // An absolute end, computed once before the loop, so repeated wake-ups do not lengthen the
        // wait. An end of 7250000000 ns becomes 7 s and 250000000 ns.
        ZetTime end =
            ZetTimeGetSystemMonotonicTime() + (ZetTime)milliseconds * kSemaphorePosixNanosecondsPerMillisecond;
        deadline.tv_sec = end / 1000000000;
        deadline.tv_nsec = end % 1000000000;
    }
    pthread_mutex_lock(&semaphore->mutex);
    // A pthread wait may return without a signal, or another thread may take the count first, so
    // only the count ends the wait as a success.
    while (semaphore->count == 0) {
        if (milliseconds == 0)
            break;
        if (milliseconds == kWaitForever) {
            pthread_cond_wait(&semaphore->signalled, &semaphore->mutex);
        } else if (pthread_cond_timedwait(&semaphore->signalled, &semaphore->mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    // Decided by the count and not by how the loop ended, so a release that arrives just as the
    // deadline passes is still taken.
    ZetBool signalled = semaphore->count > 0 ? ZET_TRUE : ZET_FALSE;
    if (signalled)
        --semaphore->count;
    pthread_mutex_unlock(&semaphore->mutex);
    return signalled;
}

} // namespace

uint32_t ZetSemaphoreTimeoutToMilliseconds(ZetTime duration) {
    // A negative timeout polls: it must not turn into a huge unsigned wait.
    if (duration <= 0)
        return 0;
    // Rounding up keeps a tiny timeout from becoming a poll: 1 ns gives 1 ms, and 1500000 ns gives
    // 1 + 1 = 2 ms.
    int64_t ms = duration / kSemaphorePosixNanosecondsPerMillisecond +
                 (duration % kSemaphorePosixNanosecondsPerMillisecond != 0 ? 1 : 0);
    // Capped before the cast, since 2^32 ms would otherwise be cut to 0 and poll.
    return ms >= (int64_t)kWaitForever ? kWaitForever : (uint32_t)ms;
}

ZetSemaphore *ZetSemaphoreConstruct(ZetSemaphore *semaphore) {
    return Construct(semaphore, 0, 1);
}

ZetSemaphore *ZetCountingSemaphoreConstruct(ZetSemaphore *semaphore, int32_t initialCount) {
    if (initialCount < 0 || initialCount > ZET_SEMAPHORE_MAXIMUM_COUNT)
        return nullptr;
    return Construct(semaphore, (uint32_t)initialCount, ZET_SEMAPHORE_MAXIMUM_COUNT);
}

void ZetSemaphoreDestruct(ZetSemaphore *semaphore) {
    pthread_cond_destroy(&semaphore->signalled);
    pthread_mutex_destroy(&semaphore->mutex);
}

ZetBool ZetSemaphoreWait(ZetSemaphore *semaphore, ZetTime timeout) {
    return WaitMilliseconds(semaphore, ZetSemaphoreTimeoutToMilliseconds(timeout));
}

ZetBool ZetSemaphoreWaitUntil(ZetSemaphore *semaphore, ZetTime deadline) {
    // ZET_TIME_INFINITE rounds to no limit; 0 and past deadlines only poll.
    ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // The remaining time is rounded up, so a wait that times out may end up to a millisecond after
    // the deadline.
    return WaitMilliseconds(semaphore, deadline > now ? ZetSemaphoreTimeoutToMilliseconds(deadline - now) : 0);
}

ZetBool ZetSemaphoreRelease(ZetSemaphore *semaphore) {
    pthread_mutex_lock(&semaphore->mutex);
    // At the maximum the release leaves no trace: with maximum 1, three releases before any wait
    // let one wait through and the next one blocks.
    if (semaphore->count < semaphore->maximum) {
        ++semaphore->count;
        pthread_cond_signal(&semaphore->signalled);
    }
    pthread_mutex_unlock(&semaphore->mutex);
    return ZET_TRUE;
}
