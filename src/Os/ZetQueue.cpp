// The bounded blocking queue: a ring of capacity + 1 slots under a
// ZetSemaphoreMutex whose two conditions hand the mutex to the woken side.
#include "Os/ZetQueue.h"

#include "Os/ZetNamedLogCategory.h"

namespace {

// Items enter at write and leave at read, and both pointers move round the same slot array through
// Next, so items come out in the order they went in. The public push and pop forms go through Push
// and Pop, which let PushLocked and PopLocked work under the mutex and log only after it is
// released. A store notifies notEmpty, a take from a running queue notifies notFull, and a stop
// wakes the waiters of both. Once set, stopped stays set until the queue is constructed again.
ZetNamedLogCategory gQueueCategory("ZetQueue");

ZetSizeT SlotCount(const ZetQueue *queue) {
    return (ZetSizeT)(queue->end - queue->begin);
}

// Wraps from the last slot to begin: with capacity 3 there are 4 slots, so the slot after index 3
// is index 0.
void **Next(const ZetQueue *queue, void **slot) {
    return slot + 1 == queue->end ? queue->begin : slot + 1;
}

bool IsEmpty(const ZetQueue *queue) {
    return queue->read == queue->write;
}

// One more store would bring write onto read, which IsEmpty takes for an empty queue. With
// capacity 3, read at index 0 and write at index 3, Next gives 0, so three items fill the queue.
bool IsFull(const ZetQueue *queue) {
    return Next(queue, queue->write) == queue->read;
}

// The caller holds the mutex and has found the queue not full; nothing is checked here, and a
// store into a full ring would make it look empty.
void Store(ZetQueue *queue, void *item) {
    *queue->write = item;
    queue->write = Next(queue, queue->write);
    ZetConditionNotify(&queue->notEmpty);
}

// Takes the oldest item; only a running queue tells pushers there is room,
// since a stopped one accepts no pushes.
ZetQueueStatus Take(ZetQueue *queue, void **item) {
    *item = *queue->read;
    queue->read = Next(queue, queue->read);
    if (queue->stopped)
        return ZET_QUEUE_STATUS_STOPPED;
    ZetConditionNotify(&queue->notFull);
    return ZET_QUEUE_STATUS_OK;
}

ZetBool PushLocked(ZetQueue *queue, void *item, bool wait) {
    ZetConditionMutexHold lock(&queue->mutex);
    if (queue->stopped)
        return ZET_FALSE;
    // Fullness is tested again after each wait, so an item is stored only when a slot is free at
    // that moment.
    while (IsFull(queue)) {
        if (!wait)
            return ZET_FALSE;
        ZetConditionWait(&queue->notFull);
        // A stop also wakes waiting pushers. Testing the flag before going round the loop keeps
        // the item out even if a slot has become free.
        if (queue->stopped)
            return ZET_FALSE;
    }
    Store(queue, item);
    return ZET_TRUE;
}

ZetQueueStatus PopLocked(ZetQueue *queue, void **item, bool wait) {
    ZetConditionMutexHold lock(&queue->mutex);
    while (wait && !queue->stopped && IsEmpty(queue))
        ZetConditionWait(&queue->notEmpty);
    // Emptiness is tested before the flag, so items queued before a stop are still handed out one
    // per call, and STOPPED_AND_EMPTY comes only after the last.
    if (IsEmpty(queue))
        return queue->stopped ? ZET_QUEUE_STATUS_STOPPED_AND_EMPTY : ZET_QUEUE_STATUS_EMPTY;
    return Take(queue, item);
}

// The blocking and the trying forms log as their own public functions.
ZetBool Push(ZetQueue *queue, void *item, bool wait) {
    ZetBool pushed = PushLocked(queue, item, wait);
    ZetLogFormatted(ZET_LOG_LEVEL_DEBUG, gQueueCategory.Get(), ZET_LOG_FILE, __LINE__,
                    wait ? "ZetQueuePush" : "ZetQueueTryPush",
                    wait ? "Pushing item %p onto queue %p: %s" : "Trying to push item %p onto queue %p: %s", item,
                    (void *)queue, pushed ? "success" : "error");
    return pushed;
}

ZetQueueStatus Pop(ZetQueue *queue, void **item, bool wait) {
    // Lets the log line print a value without reading the caller's *item, which stays untouched
    // when nothing was popped.
    void *taken = nullptr;
    ZetQueueStatus status = PopLocked(queue, &taken, wait);
    if (status == ZET_QUEUE_STATUS_OK || status == ZET_QUEUE_STATUS_STOPPED)
        *item = taken;
    ZetLogFormatted(ZET_LOG_LEVEL_DEBUG, gQueueCategory.Get(), ZET_LOG_FILE, __LINE__,
                    wait ? "ZetQueuePop" : "ZetQueueTryPop",
                    wait ? "Popping item from queue %p: %s; *item=%p" : "Trying to pop item from queue %p: %s; *item=%p",
                    (void *)queue, ZetQueueStatusGetName(status), taken);
    return status;
}

} // namespace

ZetQueue *ZetQueueConstruct(ZetQueue *queue, ZetSizeT capacity, ZetAllocator *allocator) {
    // The bound keeps the byte count below from overflowing. With a 64-bit size and 8-byte
    // pointers the largest accepted capacity is 2^61 - 2, which needs 2^64 - 8 bytes.
    if (queue == nullptr || allocator == nullptr || capacity >= SIZE_MAX / sizeof(void *))
        return nullptr;
    if (ZetConditionMutexConstruct(&queue->mutex) == nullptr)
        return nullptr;
    if (ZetConditionConstruct(&queue->notEmpty, &queue->mutex) == nullptr)
        goto failMutex;
    if (ZetConditionConstruct(&queue->notFull, &queue->mutex) == nullptr)
        goto failNotEmpty;
    queue->begin = static_cast<void **>(ZetAllocatorAllocate(allocator, (capacity + 1) * sizeof(void *)));
    if (queue->begin == nullptr)
        goto failNotFull;
    queue->end = queue->begin + capacity + 1;
    queue->read = queue->begin;
    queue->write = queue->begin;
    queue->stopped = ZET_FALSE;
    queue->allocator = allocator;
    return queue;

// The labels fall through, so a failure undoes just the steps that had succeeded, in reverse
// order.
failNotFull:
    ZetConditionDestruct(&queue->notFull);
failNotEmpty:
    ZetConditionDestruct(&queue->notEmpty);
failMutex:
    ZetConditionMutexDestruct(&queue->mutex);
    return nullptr;
}

void ZetQueueDestruct(ZetQueue *queue) {
    // The byte count is rebuilt from begin and end and equals the one allocated, spare slot
    // included. The allocator must still be alive here.
    ZetAllocatorDeallocate(queue->allocator, queue->begin, SlotCount(queue) * sizeof(void *));
    ZetConditionDestruct(&queue->notFull);
    ZetConditionDestruct(&queue->notEmpty);
    ZetConditionMutexDestruct(&queue->mutex);
}

ZetBool ZetQueuePush(ZetQueue *queue, void *item) {
    return Push(queue, item, true);
}

ZetBool ZetQueueTryPush(ZetQueue *queue, void *item) {
    return Push(queue, item, false);
}

ZetQueueStatus ZetQueuePop(ZetQueue *queue, void **item) {
    return Pop(queue, item, true);
}

ZetQueueStatus ZetQueueTryPop(ZetQueue *queue, void **item) {
    return Pop(queue, item, false);
}

ZetBool ZetQueuePeek(ZetQueue *queue, void **item) {
    void *seen = nullptr;
    ZetBool found = ZET_FALSE;
    {
        ZetConditionMutexHold lock(&queue->mutex);
        if (!IsEmpty(queue)) {
            seen = *queue->read;
            *item = seen;
            found = ZET_TRUE;
        }
    }
    ZET_LOG_DEBUG(gQueueCategory.Get(), "Peeking at item from queue %p: %s; *item=%p", (void *)queue,
                  found ? "ok" : "no item", seen);
    return found;
}

void ZetQueueStop(ZetQueue *queue) {
    {
        ZetConditionMutexHold lock(&queue->mutex);
        // Set under the mutex, so a thread cannot test the flag, miss the notification and then
        // start waiting.
        queue->stopped = ZET_TRUE;
        ZetConditionNotifyAll(&queue->notFull);
        ZetConditionNotifyAll(&queue->notEmpty);
    }
    ZET_LOG_DEBUG(gQueueCategory.Get(), "Stopping queue %p", (void *)queue);
}

ZetSizeT ZetQueueGetSize(ZetQueue *queue) {
    ZetConditionMutexHold lock(&queue->mutex);
    // Once write has wrapped behind read, the negative difference turns into a huge unsigned
    // value, and adding the slot count brings it back into range. With 4 slots, read at 3 and
    // write at 1, -2 + 4 gives 2 items.
    return queue->write >= queue->read ? (ZetSizeT)(queue->write - queue->read)
                                       : (ZetSizeT)(queue->write - queue->read) + SlotCount(queue);
}

ZetSizeT ZetQueueGetCapacity(const ZetQueue *queue) {
    return SlotCount(queue) - 1;
}

ZetBool ZetQueueIsFull(ZetQueue *queue) {
    ZetConditionMutexHold lock(&queue->mutex);
    return IsFull(queue) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetQueueIsStopped(ZetQueue *queue) {
    ZetConditionMutexHold lock(&queue->mutex);
    return queue->stopped;
}

const char *ZetQueueStatusGetName(ZetQueueStatus status) {
    // Indexed by the status value, so the order must follow the ZET_QUEUE_STATUS_ constants.
    static const char *const names[] = {"OK", "Stopped", "Empty", "Stopped and empty"};
    return status < ZET_COUNTOF(names) ? names[status] : "Invalid queue status";
}
