// Threads on pthreads. The thread is created at once and parks on its start
// gate, so "constructed" means created but not yet running its entry; the
// engine priorities become nice values, which an unprivileged process may
// lower but not raise, so a refused change is a warning and not a failure.
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "Os/ZetCString.h"
#include "Os/ZetCom.h"
#include "Os/ZetLog.h"
#include "Os/ZetThread.h"
#include "Os/ZetThreadPrivate.h"
#include "Os/ZetTime.h"

namespace {

// Linux keeps at most 15 bytes of a thread's name.
constexpr ZetSizeT kSystemNameSize = 16;

// A signal handler can interrupt sem_wait with EINTR before the semaphore was taken, so only that
// error is retried.
void SemaphoreWait(sem_t *semaphore) {
    while (sem_wait(semaphore) != 0 && errno == EINTR) {
    }
}

// Must run on the new thread itself: on Linux a nice value belongs to a thread, and an id of 0
// below means the calling one.
void ApplyPriority(ZetThread *thread) {
    const int32_t mapped =
        ZetThreadMapPriority(thread->priority, ZetThreadGetMinPriority(), ZetThreadGetMaxPriority());
    // getpriority can return -1 as a valid nice value, so errno is cleared first and is the only
    // sign of failure.
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, (id_t)getpid());
    const int wanted = ZetThreadNiceForPriority(mapped, errno == 0 ? base : 0);
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && current == wanted) {
        return;
    }
    if (setpriority(PRIO_PROCESS, 0, wanted) != 0) {
        // Saved at once, since the logging calls may change errno.
        const int error = errno;
        ZET_LOG_WARNING(ZetLogGetCategoryId("ZetUnknown"),
                        "Thread %s: priority %d (nice %d) refused (errno %d); it runs at nice %d", thread->name,
                        (int)thread->priority, wanted, error, current);
    }
}

void *ThreadRoutine(void *argument) {
    ZetThread *thread = static_cast<ZetThread *>(argument);
    thread->id = gettid();
    char systemName[kSystemNameSize];
    // The name is cut to fit because pthread_setname_np refuses a longer one instead of shortening
    // it.
    ZetStrLCpy(systemName, thread->name, sizeof(systemName));
    pthread_setname_np(pthread_self(), systemName);
    ApplyPriority(thread);
    // The id, name and priority are settled before this post, so they are in place when
    // ZetThreadConstruct returns.
    sem_post(&thread->ready);

    SemaphoreWait(&thread->gate);
    // Destruct sets the flag before posting the gate, so it is visible here. This path runs no
    // exit callbacks and leaves the result at 0.
    if (thread->cancelled) {
        return nullptr;
    }
    // Set before the entry and cleared after the callbacks, so both can find their record through
    // ZetThreadGetCurrent.
    ZetThreadSetCurrent(thread);
    // If this fails, neither the entry nor the exit callbacks run, and the result stays 0.
    if (ZetComEnter(ZET_COM_MODE_MULTI)) {
        thread->result = thread->entry(thread, thread->argument);
        ZetThreadRunExitCallbacks(thread);
        ZetComLeave();
    }
    ZetThreadSetCurrent(nullptr);
    return nullptr;
}

void SleepMilliseconds(ZetTime milliseconds) {
    if (milliseconds <= 0) {
        sched_yield();
        return;
    }
    // 2500 ms becomes 2 s and 500,000,000 ns; the nanosecond part must stay below one second.
    struct timespec remaining = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000};
    // nanosleep writes the unslept time back, so an interrupted sleep continues with the rest
    // instead of starting over.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

bool RealtimePolicy() {
    const int policy = sched_getscheduler(getpid());
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

} // namespace

int ZetThreadNiceForPriority(int32_t mappedPriority, int base) {
    int delta;
    if (mappedPriority <= ZET_THREAD_PRIORITY_IDLE) {
        delta = 19;
    } else if (mappedPriority >= ZET_THREAD_PRIORITY_TIME_CRITICAL) {
        delta = -20;
    } else {
        // Each engine step is worth five nice levels, in the opposite direction: priority 2 on
        // base 10 gives 0.
        delta = -5 * mappedPriority;
    }
    // Keeps the sum in the range of nice values: base 10 with the idle delta gives 29, cut to 19.
    return std::clamp(base + delta, -20, 19);
}

ZetThread *ZetThreadConstruct(ZetThread *thread, const char *name, int32_t priority, uint32_t flags,
                              ZetThreadFunction entry, void *argument) {
    // A null name is stored as an empty one.
    ZetStrLCpy(thread->name, name != nullptr ? name : "", sizeof(thread->name));
    thread->priority = priority;
    thread->flags = flags;
    thread->entry = entry;
    thread->argument = argument;
    thread->result = 0;
    thread->state = ZET_THREAD_STATE_CONSTRUCTED;
    thread->id = 0;
    thread->cancelled = ZET_FALSE;
    if (sem_init(&thread->ready, 0, 0) != 0) {
        return nullptr;
    }
    if (sem_init(&thread->gate, 0, 0) != 0) {
        sem_destroy(&thread->ready);
        return nullptr;
    }
    if (pthread_create(&thread->handle, nullptr, ThreadRoutine, thread) != 0) {
        sem_destroy(&thread->gate);
        sem_destroy(&thread->ready);
        return nullptr;
    }
    // Waits until the thread has set itself up. Only the gate is needed after that, and it lives
    // until the join.
    SemaphoreWait(&thread->ready);
    sem_destroy(&thread->ready);
    return thread;
}

ZetBool ZetThreadStart(ZetThread *thread) {
    if (thread->state != ZET_THREAD_STATE_CONSTRUCTED) {
        return ZET_FALSE;
    }
    // The state changes before the post because the entry may run, and read its own record, as
    // soon as the gate opens.
    thread->state = ZET_THREAD_STATE_STARTED;
    if (sem_post(&thread->gate) != 0) {
        thread->state = ZET_THREAD_STATE_CONSTRUCTED;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

int32_t ZetThreadJoin(ZetThread *thread) {
    // The state check keeps the handle from being joined twice. A thread still constructed is not
    // waited for, and its result is 0.
    if (thread->state == ZET_THREAD_STATE_STARTED) {
        pthread_join(thread->handle, nullptr);
        // The thread waits on the gate, so it is destroyed only after the thread has ended.
        sem_destroy(&thread->gate);
        thread->state = ZET_THREAD_STATE_JOINED;
    }
    return thread->result;
}

void ZetThreadDestruct(ZetThread *thread) {
    if (thread->state == ZET_THREAD_STATE_CONSTRUCTED) {
        // A parked thread would otherwise stay blocked for the life of the process.
        thread->cancelled = ZET_TRUE;
        // Marked as started so that ZetThreadJoin below really joins the thread and destroys the
        // gate.
        thread->state = ZET_THREAD_STATE_STARTED;
        sem_post(&thread->gate);
    }
    ZetThreadJoin(thread);
}

int32_t ZetThreadGetMinPriority(void) { return RealtimePolicy() ? -8 : -3; }

int32_t ZetThreadGetMaxPriority(void) { return RealtimePolicy() ? 7 : 3; }

// The division drops fractions: 2,999,999 ns sleeps 2 ms, and 999,999 ns gives 0, which yields.
void ZetThreadSleep(ZetTime duration) { SleepMilliseconds(duration / 1000000); }

void ZetThreadSleepUntil(ZetTime time) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    SleepMilliseconds(time > now ? (time - now) / 1000000 : 0);
}
