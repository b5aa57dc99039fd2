// The shared core of the transports stacked on a base connection (TLS, web
// proxy, relay proxy over TCP and UDP): the byte queue that holds what the user
// sends before the layer below can take it, and the pass-through entries. Each
// pass-through call runs on the base connection under the upper connection's
// lock, so the base cannot go away meanwhile.
#pragma once

#include <cstddef>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

// The head of every stacked transport record: the handle it hands out (self,
// pointing at its transport table) and its four tables.
typedef struct ZetStackedTables {
    const ZetTransportPlugIn *self;
    ZetTransportPlugIn transportTable;
    ZetTransportSocketPlugIn socketTable;
    ZetTransportConnectionPlugIn connectionTable;
    ZetTransportReceiverPlugIn receiverTable;
} ZetStackedTables;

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


// Casts between the engine's handles and a stacked transport's records: T
// (transport), S (socket, whose receiverObject the base socket calls), C
// (connection) and D (address data).
template <typename T, typename S, typename C, typename D> struct ZetStackedRecords {
    static T *TransportOf(ZetTransport *t) { return reinterpret_cast<T *>(t); }
    static ZetTransport *AsTransport(T *t) { return reinterpret_cast<ZetTransport *>(t); }
    static S *SocketOf(ZetTransportSocket *s) { return reinterpret_cast<S *>(s); }
    static ZetTransportSocket *AsSocket(S *s) { return reinterpret_cast<ZetTransportSocket *>(s); }
    static C *ConnectionOf(ZetTransportConnection *c) { return reinterpret_cast<C *>(c); }
    static ZetTransportConnection *AsConnection(C *c) { return reinterpret_cast<ZetTransportConnection *>(c); }
    static S *SocketOfReceiver(ZetTransportReceiver *r) {
        return reinterpret_cast<S *>(reinterpret_cast<char *>(r) - offsetof(S, receiverObject));
    }
    static ZetTransportReceiver *ReceiverObject(S *s) {
        return reinterpret_cast<ZetTransportReceiver *>(&s->receiverObject);
    }
    // A zeroed socket record of transport t with its table, receiver table and
    // transport set; null when out of memory.
    static S *NewSocket(T *t) {
        auto *s = static_cast<S *>(ZetAllocatorAllocate(t->allocator, sizeof(S)));
        if (s == nullptr)
            return nullptr;
        memset(static_cast<void *>(s), 0, sizeof *s);
        s->table = &t->tables.socketTable;
        if constexpr (requires { s->transport; }) {
            s->receiverObject = &t->tables.receiverTable;
            s->transport = t;
        } else {
            s->receiverObject = {&t->tables.receiverTable, t, nullptr};
        }
        return s;
    }
    // A new socket record of transport for local, an address of its own, with
    // the transport record and the address's data; socket null for another
    // address or out of memory.
    struct NewSocketResult {
        S *socket;
        T *transport;
        const D *data;
    };
    static NewSocketResult NewSocketFor(ZetTransport *transport, const ZetTransportAddress *local) {
        T *t = TransportOf(transport);
        const D *d = OwnData(t, local);
        return {d != nullptr ? NewSocket(t) : nullptr, t, d};
    }
    // A zeroed connection record on socket s of transport t, with its table,
    // transport, socket and allocator set; null when out of memory.
    static C *NewConnection(T *t, S *s) {
        auto *c = static_cast<C *>(ZetAllocatorAllocate(t->allocator, sizeof(C)));
        if (c != nullptr) {
            memset(static_cast<void *>(c), 0, sizeof *c);
            c->table = &t->tables.connectionTable;
            c->transport = t;
            c->socket = s;
            c->allocator = t->allocator;
        }
        return c;
    }
    // A new connection record (as NewConnection) over base, with its lock
    // constructed; null on failure, recorded as "<who>: MutexConstruct failed.".
    static C *NewLockedConnection(T *t, S *s, ZetTransportConnection *base, ZetLogCategory category,
                                  const char *who) {
        C *c = NewConnection(t, s);
        if (c == nullptr)
            return nullptr;
        c->base = base;
        if (ZetMutexConstruct(&c->lock) == nullptr) {
            ZET_LOG(ZET_LOG_LEVEL_ERROR, category, "%s: MutexConstruct failed.", who);
            ZetAllocatorDeallocate(t->allocator, c, sizeof *c);
            return nullptr;
        }
        return c;
    }
    // The data of an address of transport t, or null.
    static D *OwnData(T *t, const ZetTransportAddress *address) {
        if (address == nullptr || address->transport != AsTransport(t))
            return nullptr;
        return static_cast<D *>(ZetTransportAddressGetPlugInData(address));
    }
    // Attaches data d to address; when that fails, records it under who, frees d and gives null.
    template <void (*Destroy)(D *)>
    static ZetTransportAddress *Attach(ZetTransportAddress *address, D *d, ZetLogCategory category, const char *who) {
        if (ZetTransportAddressSetPlugInData(address, d))
            return address;
        ZET_LOG(ZET_LOG_LEVEL_ERROR, category, "%s: TransportAddressSetPlugInData failed.", who);
        Destroy(d);
        return nullptr;
    }
    // The data of an address; null (and buffer made empty) when it has none.
    static const D *DataForText(const ZetTransportAddress *address, char *buffer, ZetSizeT size) {
        const D *d = static_cast<const D *>(ZetTransportAddressGetPlugInData(address));
        if (d == nullptr && size > 0)
            buffer[0] = '\0';
        return d;
    }
};

// A zeroed address-data record D of a proxy transport with its allocator,
// its copy of proxy and its base address: a copy of base, or a default one of
// kind defaultBase when base is null. Null (recorded under who) on failure.
template <typename D>
D *ZetStackedNewProxyData(ZetAllocator *allocator, const ZetTransportAddress *proxy, const ZetTransportAddress *base,
                          ZetTransport *defaultBase, ZetLogCategory category, const char *who) {
    auto *d = static_cast<D *>(ZetAllocatorAllocate(allocator, sizeof(D)));
    if (d == nullptr)
        return nullptr;
    memset(static_cast<void *>(d), 0, sizeof *d);
    d->allocator = allocator;
    if (ZetTransportAddressConstructCopy(&d->proxyAddress, proxy) == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, category, "%s: TransportAddressConstructCopy failed.", who);
        ZetAllocatorDeallocate(allocator, d, sizeof *d);
        return nullptr;
    }
    const bool baseMade = base != nullptr ? ZetTransportAddressConstructCopy(&d->baseAddress, base) != nullptr
                                          : ZetTransportAddressConstructDefault(&d->baseAddress, defaultBase) != nullptr;
    if (!baseMade) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, category, "%s: TransportAddressConstruct failed.", who);
        ZetTransportAddressDestruct(&d->proxyAddress);
        ZetAllocatorDeallocate(allocator, d, sizeof *d);
        return nullptr;
    }
    return d;
}

// Frees the address data of a proxy transport, whose address text is *Text.
template <typename D, ZetString D::*Text> void ZetStackedDestroyProxyData(D *d) {
    ZetStringDestruct(&(d->*Text));
    ZetTransportAddressDestruct(&d->baseAddress);
    ZetTransportAddressDestruct(&d->proxyAddress);
    ZetAllocatorDeallocate(d->allocator, d, sizeof *d);
}

// Opens the base socket of socket record s on base for d's base address and,
// for a proxy transport (proxyName given), checks it can reach d's proxy address. A failure is
// recorded under who and leaves no base socket.
template <typename S, typename D>
bool ZetStackedOpenBaseSocket(S *s, ZetTransport *base, const D *d, ZetLogCategory category, const char *who,
                              const char *proxyName) {
    s->baseSocket = ZetTransportCreateSocket(base, &d->baseAddress);
    if (s->baseSocket == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, category, "%s: TransportCreateSocket failed.", who);
        return false;
    }
    if constexpr (requires { d->proxyAddress; }) {
        if (proxyName != nullptr && !ZetTransportSocketIsAddressCompatible(s->baseSocket, &d->proxyAddress)) {
            ZET_LOG(ZET_LOG_LEVEL_ERROR, category, "%s: Socket address not compatible with %s address.", who,
                    proxyName);
            ZetTransportDestroySocket(base, s->baseSocket);
            s->baseSocket = nullptr;
            return false;
        }
    }
    return true;
}

// Builds a base address with make, then an upper one over it with create.
template <typename Make, typename Create> ZetTransportAddress *ZetStackedOverBase(Make make, Create create) {
    ZetTransportAddress base;
    if (!make(&base))
        return nullptr;
    ZetTransportAddress *result = create(&base);
    ZetTransportAddressDestruct(&base);
    return result;
}

// Ends wrapping a base address into address: on failure (made false) address
// is destructed; else it takes base's socket address when there is one.
inline ZetBool ZetStackedWrapped(bool made, const ZetTransportAddress *base, ZetTransportAddress *address) {
    if (!made) {
        ZetTransportAddressDestruct(address);
        return ZET_FALSE;
    }
    const ZetSocketAddress *sa = ZetTransportAddressGetSocketAddress(base);
    if (sa != nullptr)
        ZetTransportAddressSetSocketAddress(address, sa);
    return ZET_TRUE;
}

// Logs how the base connection of upper connection c to its proxy opened:
// true while it still connects; false when it connected at once and the
// caller sends its connect request now. who names the transport in records.
inline bool ZetStackedBaseStillConnecting(int32_t status, ZetLogCategory category, const char *who, const void *c) {
    if (status == ZET_TRANSPORT_CONNECTION_CONNECTING) {
        ZET_LOG(ZET_LOG_LEVEL_INFO, category, "%s connection %p to proxy server in progress", who, c);
        return true;
    }
    ZET_LOG(ZET_LOG_LEVEL_INFO, category,
            "%s connection %p to proxy server completed immediately, sending connect request", who, c);
    return false;
}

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

// Socket entries that pass straight to the base socket of socket record S,
// which keeps its upper receiver and transport either as userReceiver and
// transport or in its receiver object. Records name a socket as Name under
// Category(); Wrap turns a base address into one of the upper transport.
template <typename S, const char *Name, ZetLogCategory (*Category)(), auto Wrap> struct ZetStackedSocket {
    static S *Of(ZetTransportSocket *socket) { return reinterpret_cast<S *>(socket); }
    static ZetTransportReceiver **Upper(S *s) {
        if constexpr (requires { s->userReceiver; })
            return &s->userReceiver;
        else
            return &s->receiverObject.upper;
    }
    static auto *TransportOf(S *s) {
        if constexpr (requires { s->transport; })
            return s->transport;
        else
            return s->receiverObject.transport;
    }
    static ZetBool GetPrecedence(ZetTransportSocket *socket, int32_t *value) {
        return ZetTransportSocketGetPrecedence(Of(socket)->baseSocket, value);
    }
    static ZetBool SetPrecedence(ZetTransportSocket *socket, int32_t value) {
        return ZetTransportSocketSetPrecedence(Of(socket)->baseSocket, value);
    }
    static ZetBool Start(ZetTransportSocket *socket, ZetTransportReceiver *receiver) {
        S *s = Of(socket);
        ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "%s %p (base %p) starting", Name, (void *)s, (void *)s->baseSocket);
        *Upper(s) = receiver;
        return ZetTransportSocketStart(s->baseSocket, reinterpret_cast<ZetTransportReceiver *>(&s->receiverObject));
    }
    static void Stop(ZetTransportSocket *socket) {
        S *s = Of(socket);
        ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "%s %p (base %p) stopping", Name, (void *)s, (void *)s->baseSocket);
        ZetTransportSocketStop(s->baseSocket);
        *Upper(s) = nullptr;
    }
    // The destroy-socket entry over the transport's own Free, which gives back
    // the base socket and the record.
    template <void (*Free)(S *)> static void Destroy(ZetTransport *transport, ZetTransportSocket *socket) {
        if (S *s = Owned(transport, socket)) {
            ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "Destroying %s %p (base %p)", Name, (void *)s,
                    (void *)s->baseSocket);
            Free(s);
        }
    }
    // The socket record when socket belongs to transport, else null.
    static S *Owned(ZetTransport *transport, ZetTransportSocket *socket) {
        S *s = Of(socket);
        if (s == nullptr || s->table != &reinterpret_cast<ZetStackedTables *>(transport)->socketTable)
            return nullptr;
        return s;
    }
    // Hands the user's data to outgoing connection c of socket s and records it.
    template <typename C> static void Outgoing(S *s, C *c, void *userData) {
        c->userData = userData;
        ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "%s %p (base %p) creating outgoing connection %p", Name, (void *)s,
                (void *)s->baseSocket, (void *)c);
    }
    // The destroy-connection entry over the transport's own Destroy.
    template <typename C, void (*Destroy)(C *)>
    static void DestroyConnection(ZetTransportSocket *socket, ZetTransportConnection *connection) {
        S *s = Of(socket);
        ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "%s %p (base %p) destroying connection %p", Name, (void *)s,
                (void *)s->baseSocket, (void *)connection);
        Destroy(reinterpret_cast<C *>(connection));
    }
    static ZetBool GetLocalAddress(ZetTransportSocket *socket, ZetTransportAddress *address) {
        S *s = Of(socket);
        return ZetStackedWrapBaseAddress<Wrap>(TransportOf(s), s->baseSocket, ZetTransportSocketGetLocalAddress,
                                               address);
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

    // The send entries over the transport's SendBuffers(c, buffers, count, list).
    template <ZetBool (*SendBuffers)(C *, const ZetSocketBuffer *, ZetSizeT, bool)>
    static ZetBool Send(ZetTransportConnection *connection, const void *data, ZetSizeT length) {
        const ZetSocketBuffer one = {data, length};
        return SendBuffers(Of(connection), &one, 1, false);
    }
    template <ZetBool (*SendBuffers)(C *, const ZetSocketBuffer *, ZetSizeT, bool)>
    static ZetBool SendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers, ZetSizeT count) {
        return SendBuffers(Of(connection), buffers, count, true);
    }

    // Fills table with the transport's own state and shut-down entries, the
    // send entries over SendBuffers and the pass-through entries for the rest.
    template <ZetBool (*SendBuffers)(C *, const ZetSocketBuffer *, ZetSizeT, bool)>
    static void ConstructTable(ZetTransportConnectionPlugIn *table, ZetTransportConnectionGetStateFunction getState,
                               ZetTransportConnectionShutDownFunction shutDown) {
        ZetTransportConnectionPlugInConstruct(table, getState, shutDown, Send<SendBuffers>, SendMsg<SendBuffers>,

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

// A stacked stream transport's own entries; the core supplies the rest.
typedef struct ZetStackedOwnEntries {
    ZetTransportCreateSocketFunction createSocket;
    ZetTransportDestroySocketFunction destroySocket;
    ZetTransportAddressDefaultHook addressDefault;
    ZetTransportAddressFromSocketAddressHook addressFromSocketAddress;
    ZetTransportAddressFromStringHook addressFromString;
    ZetTransportCopyPlugInDataFunction copyPlugInData;
    ZetTransportAddressAsStringFunction addressAsString;
    ZetTransportSocketCreateConnectionFunction createConnection;
    ZetTransportSocketIsAddressCompatibleFunction isAddressCompatible;
    ZetTransportConnectionGetStateFunction getState;
    ZetTransportConnectionShutDownFunction shutDown;
    ZetTransportReceiverNewConnectionFunction newConnection;
    ZetTransportReceiverConnectCompleteFunction connectComplete;
    ZetTransportReceiverConnectionClosedFunction connectionClosed;
    ZetTransportReceiverProcessDataFunction processData;
} ZetStackedOwnEntries;

// A stream transport stacked on a base gets no datagrams.
inline void ZetStackedIgnorePacket(ZetTransportReceiver *, ZetTransportSocket *, const uint8_t *, ZetSizeT,
                                   ZetTransport *, const ZetTransportAddress *, const ZetSocketListenerPacketInfo *) {}

// The record type a destructor takes (for decltype only).
template <typename R> R ZetStackedRecordOf(void (*)(R *));

// Fills the tables of a stacked stream transport (and its self pointer) from
// its own entries, the socket entries Sockets, the connection core Stacked
// over the transport's SendBuffers, and its record destructors: DestroyData
// for address data, DestroyConnection for connections.
template <typename Stacked, typename Sockets, auto SendBuffers, auto DestroyData, auto DestroyConnection>
void ZetStackedConstructTables(ZetStackedTables *tables, const char *typeName, const ZetStackedOwnEntries &own) {
    using D = decltype(ZetStackedRecordOf(DestroyData));
    using C = decltype(ZetStackedRecordOf(DestroyConnection));
    ZetTransportPlugInConstruct(&tables->transportTable, own.createSocket, nullptr, own.destroySocket,
                                own.addressDefault, own.addressFromSocketAddress, own.addressFromString,
                                own.copyPlugInData, ZetStackedHookDestructData<D, DestroyData>, own.addressAsString,
                                typeName, 1, 0, 0);
    ZetTransportSocketPlugInConstruct(&tables->socketTable, Sockets::Start, Sockets::Stop, own.createConnection,
                                      Sockets::template DestroyConnection<C, DestroyConnection>,
                                      Sockets::GetLocalAddress, nullptr, nullptr, nullptr, nullptr,
                                      Sockets::GetPrecedence, Sockets::SetPrecedence, own.isAddressCompatible);
    Stacked::template ConstructTable<SendBuffers>(&tables->connectionTable, own.getState, own.shutDown);
    ZetTransportReceiverPlugInConstruct(&tables->receiverTable, own.newConnection, own.connectComplete,
                                        own.connectionClosed, own.processData, ZetStackedIgnorePacket);
    tables->self = &tables->transportTable;
}
