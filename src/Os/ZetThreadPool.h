// Named worker threads sharing one bounded job queue; the worker count can
// change while the pool runs. Jobs run without the pool's lock, in queue
// order on whichever worker is free; jobs still queued at destruct never run.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetQueue.h"
#include "Os/ZetVector.h"

typedef void (*ZetThreadPoolFunction)(void *argument);

typedef struct ZetThreadPool {
    char *name; // copy from the allocator; workers are named "<name>-<slot>"
    ZetMutex lock; // guards the counts, the slots and the workers' finished flags
    uint32_t liveCount;
    uint32_t wantedCount;
    ZetQueue jobs;
    ZetVector_ZetVoidPtr workers; // worker records, null for an empty slot
    int32_t priority;             // engine scale, for workers started from now on
    uint32_t flags;
    ZetAllocator *allocator;
} ZetThreadPool;

// Starts workerCount workers; null with everything undone on any failure.
ZetThreadPool *ZetThreadPoolConstruct(ZetThreadPool *pool, const char *name, int32_t priority, uint32_t flags,
                                      uint32_t workerCount, ZetSizeT queueCapacity, ZetAllocator *allocator);
// Stops the queue, frees queued jobs unrun and joins every worker.
void ZetThreadPoolDestruct(ZetThreadPool *pool);

// Queues function(argument), waiting while the queue is full. ZET_FALSE for a
// null function, a pool set to 0 workers, or a job that cannot be queued.
ZetBool ZetThreadPoolSubmit(ZetThreadPool *pool, ZetThreadPoolFunction function, void *argument);
// The same without waiting: ZET_FALSE when the queue is full.
ZetBool ZetThreadPoolTrySubmit(ZetThreadPool *pool, ZetThreadPoolFunction function, void *argument);

uint32_t ZetThreadPoolGetThreadCount(ZetThreadPool *pool);
// Grows by starting workers; shrinks by queueing one stop marker per surplus
// worker and returns once those workers have ended and been joined. Must not
// be called from one of the pool's own jobs when shrinking.
ZetBool ZetThreadPoolSetThreadCount(ZetThreadPool *pool, uint32_t count);
// For workers started from now on; always ZET_TRUE.
ZetBool ZetThreadPoolSetPriority(ZetThreadPool *pool, int32_t priority, uint32_t flags);
