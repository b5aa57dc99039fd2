// Pass-through entries shared by the transports stacked on a base connection
// (TLS, web proxy, relay proxy over TCP). Each call runs on the base connection
// under the upper connection's lock, so the base cannot go away meanwhile.
#pragma once

#include "Os/ZetMutex.h"
#include "transport/ZetTransport.h"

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
        ZetMutexLock(&c->lock);
        const bool usable = c->base != nullptr && (established ? c->state == kEstablished : c->state != kClosed);
        const ZetBool result = usable ? f(c) : ZET_FALSE;
        ZetMutexUnlock(&c->lock);
        return result;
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
