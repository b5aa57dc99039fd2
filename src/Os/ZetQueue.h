// Bounded blocking queue of untyped pointers (owns none of them). Pushers wait
// while it is full, poppers while it is empty; a stop wakes them all, fails
// every later push and leaves queued items to be popped with status Stopped.
// Its mutex is not re-entrant: never call the queue while holding it.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetCondition.h"

typedef uint32_t ZetQueueStatus;
#define ZET_QUEUE_STATUS_OK ((ZetQueueStatus)0)
#define ZET_QUEUE_STATUS_STOPPED ((ZetQueueStatus)1)           // an item was popped from a stopped queue
#define ZET_QUEUE_STATUS_EMPTY ((ZetQueueStatus)2)             // try-pop only
#define ZET_QUEUE_STATUS_STOPPED_AND_EMPTY ((ZetQueueStatus)3) // nothing popped

typedef struct ZetQueue {
    ZetSemaphoreMutex mutex;
    ZetCondition notEmpty;
    ZetCondition notFull;
    void **begin; // capacity + 1 slots: one stays free to tell full from empty
    void **end;
    void **read;
    void **write;
    ZetBool stopped;
    ZetAllocator *allocator;
} ZetQueue;

// Null with nothing allocated on failure.
ZetQueue *ZetQueueConstruct(ZetQueue *queue, ZetSizeT capacity, ZetAllocator *allocator);
// Only after every thread using the queue is done with it.
void ZetQueueDestruct(ZetQueue *queue);

// Waits while full; ZET_FALSE once the queue is stopped.
ZetBool ZetQueuePush(ZetQueue *queue, void *item);
// ZET_FALSE at once when full or stopped.
ZetBool ZetQueueTryPush(ZetQueue *queue, void *item);
// Waits for an item or a stop; *item is written only with OK or STOPPED.
ZetQueueStatus ZetQueuePop(ZetQueue *queue, void **item);
ZetQueueStatus ZetQueueTryPop(ZetQueue *queue, void **item);
// Copies the oldest item without removing it; ZET_FALSE when empty.
ZetBool ZetQueuePeek(ZetQueue *queue, void **item);
void ZetQueueStop(ZetQueue *queue);

ZetSizeT ZetQueueGetSize(ZetQueue *queue);
ZetSizeT ZetQueueGetCapacity(const ZetQueue *queue);
ZetBool ZetQueueIsFull(ZetQueue *queue);
ZetBool ZetQueueIsStopped(ZetQueue *queue);
const char *ZetQueueStatusGetName(ZetQueueStatus status);
