// The shared core of the transports stacked on a base connection (TLS, web
// proxy, relay proxy over TCP and UDP): the byte queue that holds what the user
// sends before the layer below can take it, and the pass-through entries. Each
// pass-through call runs on the base connection under the upper connection's
// lock, so the base cannot go away meanwhile.
#pragma once

#include "Os/ZetMutex.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

struct ZetStackedByteQueueNode;

// Byte runs in the order they were pushed; the first one may be partly sent.
// Not locked: the owning connection's lock covers it.
typedef struct ZetStackedByteQueue {
    ZetAllocator *allocator;
    struct ZetStackedByteQueueNode *head;
    struct ZetStackedByteQueueNode *tail;
} ZetStackedByteQueue;

void ZetStackedByteQueueConstruct(ZetStackedByteQueue *queue, ZetAllocator *allocator);
// Frees every run still queued.
void ZetStackedByteQueueDestruct(ZetStackedByteQueue *queue);
// Copies the bytes into a run of their own at the back; false when out of memory.
ZetBool ZetStackedByteQueuePush(ZetStackedByteQueue *queue, const void *data, ZetSizeT length);
ZetBool ZetStackedByteQueueIsEmpty(const ZetStackedByteQueue *queue);
// The unsent bytes of the first run; false when the queue is empty.
ZetBool ZetStackedByteQueueFront(const ZetStackedByteQueue *queue, const uint8_t **data, ZetSizeT *length);
// Counts sent bytes of the first run; it is dropped once all of it went.
void ZetStackedByteQueueConsume(ZetStackedByteQueue *queue, ZetSizeT count);
// Drops the first run, sent or not.
void ZetStackedByteQueuePop(ZetStackedByteQueue *queue);


// Wraps the address get reads from a base object into one of the upper transport.
template <auto Wrap, typename T, typename B>
ZetBool ZetStackedWrapBaseAddress(T *transport, B *base, ZetBool (*get)(B *, ZetTransportAddress *),
                                  ZetTransportAddress *address) {
    ZetTransportAddress b;
    if (!get(base, &b))
        return ZET_FALSE;
    const ZetBool ok = Wrap(transport, &b, address);
    ZetTransportAddressDestruct(&b);
    return ok;
}

// Socket entries that pass straight to the base socket of socket record S.
template <typename S> struct ZetStackedSocket {
    static ZetBool GetPrecedence(ZetTransportSocket *socket, int32_t *value) {
        return ZetTransportSocketGetPrecedence(reinterpret_cast<S *>(socket)->baseSocket, value);
    }
    static ZetBool SetPrecedence(ZetTransportSocket *socket, int32_t value) {
        return ZetTransportSocketSetPrecedence(reinterpret_cast<S *>(socket)->baseSocket, value);
    }
};

// C is the upper connection record (lock, base, state, transport); a connection
// is usable for addresses in kEstablished and for socket options until kClosed.
// Wrap turns a base address into one of the upper transport.
template <typename C, auto kEstablished, auto kClosed, auto Wrap> struct ZetStackedConnection {
    static C *Of(ZetTransportConnection *connection) { return reinterpret_cast<C *>(connection); }

    template <typename F> static ZetBool WithBase(ZetTransportConnection *connection, bool established, F f) {
        C *c = Of(connection);
        ZetMutexGuard guard(&c->lock);
        const bool usable = c->base != nullptr && (established ? c->state == kEstablished : c->state != kClosed);
        return usable ? f(c) : ZET_FALSE;

    }

    template <ZetBool (*Get)(ZetTransportConnection *, ZetTransportAddress *)>
    static ZetBool GetAddress(ZetTransportConnection *connection, ZetTransportAddress *address) {
        return WithBase(connection, true,
                        [&](C *c) { return ZetStackedWrapBaseAddress<Wrap>(c->transport, c->base, Get, address); });
    }

    static ZetSizeT GetAddressAsStr(ZetTransportConnection *connection, char *buffer, ZetSizeT size) {
        ZetSizeT n = 0;
        WithBase(connection, true, [&](C *c) {
            n = ZetTransportConnectionGetAddressAsStr(c->base, buffer, size);
            return ZET_TRUE;
        });
        return n;
    }

    template <typename T, ZetBool (*Forward)(ZetTransportConnection *, T)>
    static ZetBool ForwardValue(ZetTransportConnection *connection, T value) {
        return WithBase(connection, false, [&](C *c) { return Forward(c->base, value); });
    }

    // Fills table with the transport's own state, shut-down and send entries
    // and the pass-through entries for the rest.
    static void ConstructTable(ZetTransportConnectionPlugIn *table, ZetTransportConnectionGetStateFunction getState,
                               ZetTransportConnectionShutDownFunction shutDown, ZetTransportConnectionSendFunction send,
                               ZetTransportConnectionSendMsgFunction sendMsg) {
        ZetTransportConnectionPlugInConstruct(table, getState, shutDown, send, sendMsg,
                                              GetAddress<ZetTransportConnectionGetLocalAddress>,
                                              GetAddress<ZetTransportConnectionGetRemoteAddress>, GetAddressAsStr,
                                              ForwardValue<int32_t *, ZetTransportConnectionGetSendBufferSize>,
                                              ForwardValue<int32_t, ZetTransportConnectionSetSendBufferSize>,
                                              ForwardValue<int32_t *, ZetTransportConnectionGetReceiveBufferSize>,
                                              ForwardValue<int32_t, ZetTransportConnectionSetReceiveBufferSize>,
                                              ForwardValue<int32_t *, ZetTransportConnectionGetPrecedence>,
                                              ForwardValue<int32_t, ZetTransportConnectionSetPrecedence>,
                                              ForwardValue<ZetBool *, ZetTransportConnectionGetNoDelay>,
                                              ForwardValue<ZetBool, ZetTransportConnectionSetNoDelay>);
    }
};

// The address-data destructor hook of a transport whose data records Destroy frees.
template <typename D, void (*Destroy)(D *)>
void ZetStackedHookDestructData(ZetTransport *, ZetTransportAddress *, void *data) {
    if (data != nullptr)
        Destroy(static_cast<D *>(data));
}
