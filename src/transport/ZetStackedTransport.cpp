// The byte queue of the stacked transports: one allocation per run, the run
// header and its bytes together.
#include "transport/ZetStackedTransport.h"

#include <cstddef>
#include <cstring>

// Keeps outgoing bytes in a singly linked list of runs, added at the tail and taken from the head.
// A sender reads the unsent part with Front, reports progress through Consume, and Pop unlinks and
// frees the run. head and tail are null together when the queue is empty.
struct ZetStackedByteQueueNode {
    ZetStackedByteQueueNode *next;
    ZetSizeT length;
    ZetSizeT offset; // bytes already sent
    uint8_t bytes[1];
};

namespace {

using Node = ZetStackedByteQueueNode;

void Free(ZetStackedByteQueue *queue, Node *n) {
    // The size must match the one computed in ZetStackedByteQueuePush, so length may not change
    // while a run is queued.
    ZetAllocatorDeallocate(queue->allocator, n, offsetof(Node, bytes) + n->length);
}

} // namespace

void ZetStackedByteQueueConstruct(ZetStackedByteQueue *queue, ZetAllocator *allocator) {
    queue->allocator = allocator;
    queue->head = nullptr;
    queue->tail = nullptr;
}

void ZetStackedByteQueueDestruct(ZetStackedByteQueue *queue) {
    while (queue->head != nullptr)
        ZetStackedByteQueuePop(queue);
}

ZetBool ZetStackedByteQueuePush(ZetStackedByteQueue *queue, const void *data, ZetSizeT length) {
    auto *n = static_cast<Node *>(ZetAllocatorAllocate(queue->allocator, offsetof(Node, bytes) + length));
    if (n == nullptr)
        return ZET_FALSE;
    n->next = nullptr;
    n->length = length;
    n->offset = 0;
    if (length > 0)
        memcpy(n->bytes, data, length);
    if (queue->tail != nullptr)
        queue->tail->next = n;
    else
        queue->head = n;
    queue->tail = n;
    return ZET_TRUE;
}

ZetBool ZetStackedByteQueueIsEmpty(const ZetStackedByteQueue *queue) {
    return queue->head == nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetStackedByteQueueFront(const ZetStackedByteQueue *queue, const uint8_t **data, ZetSizeT *length) {
    const Node *n = queue->head;
    if (n == nullptr)
        return ZET_FALSE;
    *data = n->bytes + n->offset;
    *length = n->length - n->offset;
    return ZET_TRUE;
}

// Needs a non-empty queue. For a run of 10 bytes, a count of 4 makes Front give the last 6, and a
// further 6 drops the run. Any excess is not carried into the next run.
void ZetStackedByteQueueConsume(ZetStackedByteQueue *queue, ZetSizeT count) {
    Node *n = queue->head;
    n->offset += count;
    if (n->offset >= n->length)
        ZetStackedByteQueuePop(queue);
}

void ZetStackedByteQueuePop(ZetStackedByteQueue *queue) {
    Node *n = queue->head;
    queue->head = n->next;
    // Without this, the next push would link onto the freed run.
    if (queue->head == nullptr)
        queue->tail = nullptr;
    Free(queue, n);
}
