// Thread pool. Lock order: the pool's lock, then the queue's mutex; stop
// markers are pushed without the pool's lock, since the workers that take
// them need it.
#include "Os/ZetThreadPool.h"

#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetThread.h"

namespace {

// A job whose function is null is a stop marker for a shrinking call.
struct Job {
    void *argument;
    ZetThreadPoolFunction function;
};

struct StopMarkers {
    int32_t count; // markers not yet taken, under the pool's lock
    ZetSemaphore allTaken;
};

struct Worker {
    ZetThread thread; // first: the worker routine gets back its record from it
    ZetBool finished;
};

struct WorkerStart {
    ZetThreadPool *pool;
    ZetSizeT slot;
};

template <class T> T *Allocate(ZetAllocator *allocator) {
    return static_cast<T *>(ZetAllocatorAllocate(allocator, sizeof(T)));
}

template <class T> void Free(ZetAllocator *allocator, T *record) {
    ZetAllocatorDeallocate(allocator, record, sizeof(T));
}

void **Slot(ZetThreadPool *pool, ZetSizeT i) {
    return ZetVector_ZetVoidPtrAt(&pool->workers, i);
}

int32_t WorkerRoutine(ZetThread *thread, void *argument) {
    auto *start = static_cast<WorkerStart *>(argument);
    ZetThreadPool *pool = start->pool;
    Free(pool->allocator, start);
    for (;;) {
        void *item = nullptr;
        ZetQueueStatus status = ZetQueuePop(&pool->jobs, &item);
        if (status == ZET_QUEUE_STATUS_STOPPED_AND_EMPTY)
            return 0;
        auto *job = static_cast<Job *>(item);
        if (job->function != nullptr) {
            if (status != ZET_QUEUE_STATUS_STOPPED)
                job->function(job->argument);
            Free(pool->allocator, job);
            continue;
        }
        auto *markers = static_cast<StopMarkers *>(job->argument);
        bool last;
        {
            ZetMutexGuard guard(&pool->lock);
            last = --markers->count == 0;
            reinterpret_cast<Worker *>(thread)->finished = ZET_TRUE;
        }
        if (last)
            ZetSemaphoreRelease(&markers->allTaken);
        Free(pool->allocator, job);
        return 0;
    }
}

// Called with the pool's lock held, for an existing empty slot.
bool StartWorker(ZetThreadPool *pool, ZetSizeT slot) {
    ZET_ASSERT_LOCKED(&pool->lock);

    Worker *worker = Allocate<Worker>(pool->allocator);
    WorkerStart *start = Allocate<WorkerStart>(pool->allocator);
    if (worker == nullptr || start == nullptr) {
        if (worker != nullptr)
            Free(pool->allocator, worker);
        if (start != nullptr)
            Free(pool->allocator, start);
        return false;
    }
    worker->finished = ZET_FALSE;
    *start = {pool, slot};
    char name[ZET_THREAD_NAME_SIZE];
    ZetSNPrintf(name, sizeof name, "%s-%lu", pool->name, (unsigned long)slot);
    if (ZetThreadConstruct(&worker->thread, name, pool->priority, pool->flags, WorkerRoutine, start) == nullptr) {
        Free(pool->allocator, start);
        Free(pool->allocator, worker);
        return false;
    }
    *Slot(pool, slot) = worker;
    if (!ZetThreadStart(&worker->thread)) {
        *Slot(pool, slot) = nullptr;
        // A thread never started ends without running the routine, so the
        // start record is still ours.
        ZetThreadDestruct(&worker->thread);
        Free(pool->allocator, start);
        Free(pool->allocator, worker);
        return false;
    }
    ++pool->liveCount;
    return true;
}

// Joins and frees the workers that `finishedOnly` selects; lock held.
void ReapWorkers(ZetThreadPool *pool, bool finishedOnly) {
    for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&pool->workers); ++i) {
        auto *worker = static_cast<Worker *>(*Slot(pool, i));
        if (worker == nullptr || (finishedOnly && !worker->finished))
            continue;
        ZetThreadDestruct(&worker->thread);
        Free(pool->allocator, worker);
        *Slot(pool, i) = nullptr;
        --pool->liveCount;
    }
}

ZetBool Submit(ZetThreadPool *pool, ZetThreadPoolFunction function, void *argument, bool wait) {
    if (function == nullptr)
        return ZET_FALSE;
    uint32_t wanted;
    {
        ZetMutexGuard guard(&pool->lock);
        wanted = pool->wantedCount;
    }
    if (wanted == 0)
        return ZET_FALSE;
    Job *job = Allocate<Job>(pool->allocator);
    if (job == nullptr)
        return ZET_FALSE;
    *job = {argument, function};
    if (!(wait ? ZetQueuePush(&pool->jobs, job) : ZetQueueTryPush(&pool->jobs, job))) {
        Free(pool->allocator, job);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Called under guard, which it releases while the markers are taken.
ZetBool Shrink(ZetThreadPool *pool, ZetMutexGuard &guard, uint32_t count) {
    ZET_ASSERT_LOCKED(&pool->lock);
    StopMarkers markers;
    if (ZetCountingSemaphoreConstruct(&markers.allTaken, 0) == nullptr)
        return ZET_FALSE;
    // One marker per live worker above the count: a marker for a worker that
    // never started would leave this call waiting for good.
    int32_t surplus = pool->liveCount > count ? (int32_t)(pool->liveCount - count) : 0;
    pool->wantedCount = count;
    markers.count = surplus;
    guard.Release();

    int32_t failed = 0;
    for (int32_t i = 0; i < surplus; ++i) {
        Job *marker = Allocate<Job>(pool->allocator);
        if (marker != nullptr) {
            *marker = {&markers, nullptr};
            if (ZetQueuePush(&pool->jobs, marker))
                continue;
            Free(pool->allocator, marker);
        }
        ++failed;
    }
    // The worker that brings the count to 0 releases the semaphore; markers
    // that were never queued are taken off here, and when that brings it to 0
    // no release is coming.
    bool wait = surplus > 0;
    if (failed > 0) {
        ZetMutexGuard again(&pool->lock);
        markers.count -= failed;
        wait = markers.count > 0;
    }
    if (wait)
        ZetSemaphoreWait(&markers.allTaken, ZET_TIME_INFINITE);
    ZetSemaphoreDestruct(&markers.allTaken);

    guard.Retake();
    ReapWorkers(pool, true);
    return failed == 0 ? ZET_TRUE : ZET_FALSE;
}

} // namespace

ZetThreadPool *ZetThreadPoolConstruct(ZetThreadPool *pool, const char *name, int32_t priority, uint32_t flags,
                                      uint32_t workerCount, ZetSizeT queueCapacity, ZetAllocator *allocator) {
    if (pool == nullptr || name == nullptr || allocator == nullptr)
        return nullptr;
    void *none = nullptr;
    bool started = true;
    ZetSizeT nameSize = strlen(name) + 1;
    pool->name = static_cast<char *>(ZetAllocatorAllocate(allocator, nameSize));
    if (pool->name == nullptr)
        return nullptr;
    memcpy(pool->name, name, nameSize);
    ZetMutexConstruct(&pool->lock);
    if (ZetQueueConstruct(&pool->jobs, queueCapacity, allocator) == nullptr)
        goto failName;
    if (ZetVector_ZetVoidPtrConstruct(&pool->workers, workerCount, &none, allocator) == nullptr)
        goto failQueue;
    pool->liveCount = 0;
    pool->wantedCount = workerCount;
    pool->priority = priority;
    pool->flags = flags;
    pool->allocator = allocator;

    {
        ZetMutexGuard guard(&pool->lock);
        for (uint32_t i = 0; i < workerCount && started; ++i) {
            if (!StartWorker(pool, i)) {
                ZetQueueStop(&pool->jobs);
                ReapWorkers(pool, false);
                started = false;
            }
        }
    }
    if (started)
        return pool;
    ZetVector_ZetVoidPtrDestruct(&pool->workers);

failQueue:
    ZetQueueDestruct(&pool->jobs);
failName:
    ZetMutexDestruct(&pool->lock);
    ZetAllocatorDeallocate(allocator, pool->name, nameSize);
    return nullptr;
}

void ZetThreadPoolDestruct(ZetThreadPool *pool) {
    ZetQueueStop(&pool->jobs);
    // Joined without the lock: nobody else calls the pool any more, and a
    // worker still taking a stop marker needs the lock to end.
    ReapWorkers(pool, false);
    void *item = nullptr;
    while (ZetQueueTryPop(&pool->jobs, &item) == ZET_QUEUE_STATUS_STOPPED)
        Free(pool->allocator, static_cast<Job *>(item));
    ZetVector_ZetVoidPtrDestruct(&pool->workers);
    ZetAllocatorDeallocate(pool->allocator, pool->name, strlen(pool->name) + 1);
    ZetQueueDestruct(&pool->jobs);
    ZetMutexDestruct(&pool->lock);
}

ZetBool ZetThreadPoolSubmit(ZetThreadPool *pool, ZetThreadPoolFunction function, void *argument) {
    return Submit(pool, function, argument, true);
}

ZetBool ZetThreadPoolTrySubmit(ZetThreadPool *pool, ZetThreadPoolFunction function, void *argument) {
    return Submit(pool, function, argument, false);
}

uint32_t ZetThreadPoolGetThreadCount(ZetThreadPool *pool) {
    ZetMutexGuard guard(&pool->lock);
    return pool->wantedCount;
}

ZetBool ZetThreadPoolSetThreadCount(ZetThreadPool *pool, uint32_t count) {
    ZetMutexGuard guard(&pool->lock);
    uint32_t old = pool->wantedCount;
    if (count == old)
        return ZET_TRUE;
    if (count < old)
        return Shrink(pool, guard, count);
    pool->wantedCount = count;
    void *none = nullptr;
    ZetBool ok = ZET_TRUE;
    if (ZetVector_ZetVoidPtrSize(&pool->workers) < count &&
        !ZetVector_ZetVoidPtrResize(&pool->workers, count, &none)) {
        ok = ZET_FALSE;
    }
    uint32_t toStart = count - old;
    for (ZetSizeT i = 0; ok && toStart > 0 && i < ZetVector_ZetVoidPtrSize(&pool->workers); ++i) {
        if (*Slot(pool, i) != nullptr)
            continue;
        if (!StartWorker(pool, i))
            ok = ZET_FALSE;
        else
            --toStart;
    }
    return ok;
}

ZetBool ZetThreadPoolSetPriority(ZetThreadPool *pool, int32_t priority, uint32_t flags) {
    ZetMutexGuard guard(&pool->lock);
    pool->priority = priority;
    pool->flags = flags;

    return ZET_TRUE;
}
