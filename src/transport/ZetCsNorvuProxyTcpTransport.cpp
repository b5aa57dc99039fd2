// The relay-proxy TCP transport: addresses, sockets, relayed and pass-through
// connections. Lock order: a connection's lock, then its socket's lock. A
// connection destroyed while its framer pass runs (from a callback of the
// pass, or from another thread) is finished at the end of the pass.
#include "transport/ZetCsNorvuProxyTcpTransport.h"

#include <cstddef>
#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetThread.h"
#include "transport/ZetCsNorvuProxy.h"
#include "transport/ZetCsNorvuProxyMessage.h"
#include "transport/ZetStackedTransport.h"


namespace {

using Transport = ZetCsNorvuProxyTcpTransport;
using Data = ZetCsNorvuProxyTcpTransportAddressData;
using Socket = ZetCsNorvuProxyTcpTransportSocket;
using Connection = ZetCsNorvuProxyTcpTransportConnection;
using Receiver = ZetCsNorvuProxyTcpTransportReceiver;
using Records = ZetStackedRecords<Transport, Socket, Connection, Data>;

// The level is pasted onto a prefix, so NP_LOG(INFO, ...) logs at ZET_LOG_LEVEL_INFO in the proxy
// module's category.
#define NP_LOG(level, ...) ZET_LOG(ZET_LOG_LEVEL_##level, gZetCsNorvuProxyLogCategory, __VA_ARGS__)

// Covers texts of up to 255 characters and their terminator without a second call; BaseText takes
// a longer path beyond that.
constexpr ZetSizeT kTextBuffer = 256;
// How often a destroy looks again at a framer pass running on another thread.
constexpr ZetTime kPassPoll = 1000000;

void *BaseOf(Connection *c) { return c->base; }

// Frees address data together with its addressText. It may run only once addressText has been
// constructed, which is why ZetCsNorvuProxyTcpTransportAddressCreate does that straight after the
// allocation.
constexpr auto DestroyData = ZetStackedDestroyProxyData<Data, &Data::addressText>;

// The base address's text: its transport's text, else its IP endpoint, else "".
bool BaseText(const ZetTransportAddress *base, ZetString *text) {
    char buffer[kTextBuffer];
    // The call returns the full length of the text even when the buffer was too small, so n below
    // the buffer size means the text is complete.
    const ZetSizeT n = ZetTransportAddressGetAddressAsStr(base, buffer, sizeof buffer);
    if (n < sizeof buffer)
        return ZetStringAssignCStrLen(text, buffer, n) != nullptr;
    // A text of 300 characters did not fit the 256 bytes: the string is resized to 300 and the
    // second call gets 301, leaving room for the terminator.
    if (!ZetStringResize(text, n, '\0'))
        return false;
    ZetTransportAddressGetAddressAsStr(base, text->chars, n + 1);
    return true;
}

// An address of transport t over a base address, with no other field set.
ZetBool Wrap(Transport *t, const ZetTransportAddress *base, ZetTransportAddress *address) {
    // The address must be a constructed one before its transport is set and the data attached, and
    // so it is destructed again on failure. The null text makes the create function derive the
    // text from the base address.
    ZetTransportAddressConstructDefault(address, nullptr);
    address->transport = Records::AsTransport(t);
    if (ZetCsNorvuProxyTcpTransportAddressCreate(t, base, t->allocator, address, &t->link.proxyAddress, nullptr, 0) ==
        nullptr) {
        ZetTransportAddressDestruct(address);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

using Stacked = ZetStackedConnection<Connection, ZET_CS_NORVU_PROXY_TCP_OPEN, ZET_CS_NORVU_PROXY_TCP_CLOSED, Wrap>;
// A function rather than the value, because the category is assigned when the module starts while
// template arguments are fixed at compile time.
ZetLogCategory Category() { return gZetCsNorvuProxyLogCategory; }
// A named array, since a string literal cannot itself be a template argument.
constexpr char kSocketName[] = "Norvu Proxy TCP socket";
using Sockets = ZetStackedSocket<Socket, kSocketName, Category, Wrap>;

// No base address and no text are given, so the text comes from whatever default base address the
// new data holds.
ZetTransportAddress *HookDefault(ZetTransport *transport, ZetTransportAddress *address) {
    Transport *t = Records::TransportOf(transport);
    return ZetCsNorvuProxyTcpTransportAddressCreate(t, nullptr, t->allocator, address, &t->link.proxyAddress, nullptr,
                                                    0);
}

ZetTransportAddress *HookFromSocketAddress(ZetTransport *transport, ZetTransportAddress *address,
                                           const ZetSocketAddress *socketAddress) {
    Transport *t = Records::TransportOf(transport);
    ZetTransportAddress base;
    if (ZetTransportAddressConstructFromSocketAddress(&base, t->link.activeBase, socketAddress) == nullptr)
        return nullptr;
    ZetTransportAddress *result = ZetCsNorvuProxyTcpTransportAddressCreate(t, &base, t->allocator, address,
                                                                           &t->link.proxyAddress, nullptr, 0);
    // The temporary base is destructed on success too; the address data keeps a baseAddress of its
    // own.
    ZetTransportAddressDestruct(&base);
    return result;
}

ZetTransportAddress *HookFromString(ZetTransport *transport, ZetTransportAddress *address, const char *text,
                                    ZetSizeT length) {
    Transport *t = Records::TransportOf(transport);
    ZetTransportAddress base;
    // Text the active base cannot turn into an address is no error: a default base address stands
    // in and the text is kept as given. SendConnectRequest later sends that text to the proxy, so
    // the proxy is the one that has to understand it.
    if (ZetTransportAddressConstructFromString(&base, t->link.activeBase, text, length) == nullptr &&
        ZetTransportAddressConstructDefault(&base, t->link.activeBase) == nullptr)
        return nullptr;
    ZetTransportAddress *result = ZetCsNorvuProxyTcpTransportAddressCreate(t, &base, t->allocator, address,
                                                                           &t->link.proxyAddress, text, length);
    ZetTransportAddressDestruct(&base);
    return result;
}

ZetBool HookCopy(ZetTransport *transport, ZetTransportAddress *destination, const ZetTransportAddress *,
                 void *sourceData) {
    // A copy is built anew from the source's data, with the source's allocator. Passing the stored
    // text keeps it word for word instead of deriving it from the base address, and the link's TLS
    // settings are applied afresh as they stand at the time of the copy.
    const Data *s = static_cast<const Data *>(sourceData);
    if (s == nullptr)
        return ZET_FALSE;
    return ZetCsNorvuProxyTcpTransportAddressCreate(Records::TransportOf(transport), &s->baseAddress, s->allocator,
                                                    destination, &s->proxyAddress, ZetStringCStr(&s->addressText),
                                                    ZetStringLength(&s->addressText)) != nullptr;
}

ZetSizeT HookAsString(ZetTransport *, const ZetTransportAddress *address, char *buffer, ZetSizeT size) {
    const Data *d = Records::DataForText(address, buffer, size);
    // Returns the full text length as strlcpy does, so a result of size or more tells the caller
    // that the text was cut.
    return d != nullptr ? ZetStrLCpy(buffer, ZetStringCStr(&d->addressText), size) : 0;
}

// ---- sockets ----

void FreeSocket(Socket *s) {
    // Call it without the socket's lock, which is destructed here, and with no deferred connection
    // left, since ConnectionFree still needs baseSocket. The transport is read first because the
    // record that leads to it is freed last.
    Transport *t = s->receiverObject.transport;
    ZetTransportDestroySocket(t->link.activeBase, s->baseSocket);
    ZetMutexDestruct(&s->lock);
    ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
}

ZetTransportSocket *CreateSocket(ZetTransport *transport, const ZetTransportAddress *local) {
    auto [s, t, d] = Records::NewSocketFor(transport, local);
    if (s == nullptr)
        return nullptr;
    // The lock is made before the base socket opens, so the record is complete by the time the
    // base socket exists. Each failure below undoes just the steps before it.
    if (ZetMutexConstruct(&s->lock) == nullptr) {
        ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
        return nullptr;
    }
    if (!ZetStackedOpenBaseSocket(s, t->link.activeBase, d, gZetCsNorvuProxyLogCategory,
                                  "ProxyTcpTransportCreateSocket", "Norvu proxy")) {
        ZetMutexDestruct(&s->lock);
        ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
        return nullptr;
    }
    NP_LOG(INFO, "Norvu Proxy TCP Client socket %p (base %p) created", (void *)s, (void *)s->baseSocket);
    return Records::AsSocket(s);
}

void DestroySocket(ZetTransport *transport, ZetTransportSocket *socket) {
    Socket *s = Sockets::Owned(transport, socket);
    if (s == nullptr)
        return;
    NP_LOG(INFO, "Destroying Norvu Proxy TCP Client socket %p (base %p)", (void *)s, (void *)s->baseSocket);
    {
        ZetMutexGuard guard(&s->lock);
        // A connection destroyed inside its own framer pass still uses this socket. With two of
        // them waiting the count is 2; the socket is only marked here, and FinishDeferred frees it
        // when the second one brings the count to 0.
        if (s->deferredCount != 0) {
            s->destroyPending = ZET_TRUE;
            NP_LOG(INFO,
                   "Destroy of Norvu Proxy TCP Client socket %p (base %p) delayed waiting for connection in framer",
                   (void *)s, (void *)s->baseSocket);
            return;
        }
    }
    // Runs after the guard's scope has ended, because the lock itself is destructed in there.
    FreeSocket(s);
}

// Accepts every address. ConnectionConnect looks at the address's data itself and fails when it
// gets none.
ZetBool SocketIsAddressCompatible(ZetTransportSocket *, const ZetTransportAddress *) { return ZET_TRUE; }

// ---- connections ----


// remote null: a pass-through connection over base, open at once.
Connection *ConnectionCreate(Socket *s, const ZetTransportAddress *remote, ZetTransportConnection *base) {
    Transport *t = s->receiverObject.transport;
    Connection *c = Records::NewLockedConnection(t, s, base, gZetCsNorvuProxyLogCategory,
                                                 "NorvuProxyTcpTransportConnectionCreate");
    if (c == nullptr)
        return nullptr;
    ZetStackedByteQueueConstruct(&c->queue, t->allocator);
    if (ZetPacketStreamFramerConstruct(&c->framer, ZET_TRUE, t->allocator) == nullptr) {
        NP_LOG(ERROR, "NorvuProxyTcpTransportConnectionCreate: PacketStreamFramerConstruct failed.");
        ZetMutexDestruct(&c->lock);
        ZetAllocatorDeallocate(t->allocator, c, sizeof *c);
        return nullptr;
    }
    // A remote address marks a relayed connection. It stays null for a pass-through one, and
    // SendBuffers and ReceiverProcessData test that pointer to choose between relay messages and
    // plain bytes.
    if (remote != nullptr) {
        if (ZetTransportAddressConstructCopy(&c->remoteAddressStorage, remote) == nullptr) {
            NP_LOG(ERROR, "NorvuProxyTcpTransportConnectionCreate: TransportAddressConstructCopy failed.");
            ZetPacketStreamFramerDestruct(&c->framer);
            ZetMutexDestruct(&c->lock);
            ZetAllocatorDeallocate(t->allocator, c, sizeof *c);
            return nullptr;
        }
        c->remoteAddress = &c->remoteAddressStorage;
    }
    // A relayed connection goes from CONNECTING (reaching the proxy) to OPENING (the proxy is
    // asked for the target) to OPEN, and may become CLOSED from any of these. A pass-through one
    // starts at OPEN because its base connection already exists.
    c->state = remote != nullptr ? ZET_CS_NORVU_PROXY_TCP_CONNECTING : ZET_CS_NORVU_PROXY_TCP_OPEN;
    NP_LOG(INFO, "Norvu Proxy connection %p (base %p) created", (void *)c, BaseOf(c));
    return c;
}

// Destroys the base connection it was given and frees the record.
void ConnectionFree(Connection *c, ZetTransportConnection *base) {
    // The base comes as a parameter because the callers have already taken it out of the record,
    // or pass null when it is not theirs to destroy. The socket must still be alive here, as its
    // base socket destroys the connection.
    if (base != nullptr)
        ZetTransportSocketDestroyConnection(c->socket->baseSocket, base);
    ZetStackedByteQueueDestruct(&c->queue);
    if (c->remoteAddress != nullptr)
        ZetTransportAddressDestruct(c->remoteAddress);
    ZetPacketStreamFramerDestruct(&c->framer);
    ZetMutexDestruct(&c->lock);
    ZetAllocatorDeallocate(c->allocator, c, sizeof *c);
}

// Ends a connection in one of three ways: at once when no framer pass runs, after waiting when one
// runs on another thread, or by leaving the work to ReceiverProcessData when called from inside
// the pass. The state becomes CLOSED first in each case, so sends fail and further relay messages
// of a running pass are dropped.
void ConnectionDestroy(Connection *c) {
    NP_LOG(INFO, "Destroying Norvu Proxy connection %p (base %p)", (void *)c, BaseOf(c));
    ZetTransportConnection *base;
    {
        ZetMutexGuard guard(&c->lock);
        c->state = ZET_CS_NORVU_PROXY_TCP_CLOSED;
        // A pass on another thread is waited for: once this returns, the caller
        // frees what that pass's callbacks are still reading.
        if (c->inFramer && !pthread_equal(c->framerThread, pthread_self())) {
            NP_LOG(INFO, "Destroy of Norvu Proxy connection %p (base %p) waits for a framer pass on another thread",
                   (void *)c, BaseOf(c));
            // The lock is let go while sleeping, since the pass needs it to come back from a
            // callback and finish. destroyPending is not set on this path, so the pass does not
            // free the record and this thread goes on to do it.
            while (c->inFramer) {
                guard.Release();
                ZetThreadSleep(kPassPoll);
                guard.Retake();
            }
        }
        // Destroyed from inside its own pass: finished when the pass ends.
        if (c->inFramer) {
            // A second destroy from the same pass must not raise the socket's count again, as
            // FinishDeferred lowers it once. The socket's lock is taken inside the connection's,
            // which is the order to keep.
            if (!c->destroyPending) {
                c->destroyPending = ZET_TRUE;
                ZetMutexGuard socketGuard(&c->socket->lock);
                ++c->socket->deferredCount;
            }
            NP_LOG(INFO, "Destroy of Norvu Proxy connection %p (base %p) delayed until end of framer callback",
                   (void *)c, BaseOf(c));
            return;
        }
        // Detached under the lock and destroyed after it is released, because ConnectionFree
        // destructs that lock.
        base = c->base;
        c->base = nullptr;
    }
    ConnectionFree(c, base);
}

// Asks the proxy to open the target named by the remote address's text. The base connection must
// be up and the lock held, because the framer is shared with the sends. An empty address text
// gives no message and fails here.
ZetBool SendConnectRequest(Connection *c) {
    ZET_ASSERT_LOCKED(&c->lock);
    const Data *d = static_cast<const Data *>(ZetTransportAddressGetPlugInData(c->remoteAddress));
    ZetDataBuffer message;
    if (ZetCsNorvuProxyMsgOpenTcp(&message, &d->addressText) == nullptr) {
        NP_LOG(ERROR, "NorvuProxyTcpTransportSendConnectRequest: Can not construct Open TCP command.");
        return ZET_FALSE;
    }
    return ZetCsNorvuProxySendMessage(&c->framer.baseFramer, &message, c->base);
}

// Opens the connection to the proxy; false when that cannot start.
bool ConnectionConnect(Connection *c, int32_t *status) {
    // Held while the base connection is being made, so that a completion arriving on another
    // thread waits until base and state are stored.
    ZetMutexGuard guard(&c->lock);
    c->state = ZET_CS_NORVU_PROXY_TCP_CONNECTING;
    const Data *d = Records::OwnData(c->transport, c->remoteAddress);
    int32_t baseStatus = ZET_TRANSPORT_CONNECTION_CLOSED;
    // The connection record is given as user data, and the receiver entries below get it back with
    // every event of this base connection.
    ZetTransportConnection *base =
        d != nullptr ? ZetTransportSocketCreateConnection(c->socket->baseSocket, &d->proxyAddress, c, &baseStatus)
                     : nullptr;
    // The base connection may come back already closed. It was not stored in the record, so it is
    // destroyed here, without the lock, and ConnectionDestroy will find no base to destroy.
    if (base == nullptr || baseStatus == ZET_TRANSPORT_CONNECTION_CLOSED) {
        NP_LOG(ERROR, "ProxyTcpTransportConnectionConnect: SocketCreateConnection of TCP socket failed.");
        guard.Release();
        if (base != nullptr)
            ZetTransportSocketDestroyConnection(c->socket->baseSocket, base);
        return false;
    }
    c->base = base;
    *status = baseStatus;
    // When the base is still connecting, the open request is left to ReceiverConnectComplete;
    // otherwise it is sent right here.
    if (ZetStackedBaseStillConnecting(baseStatus, gZetCsNorvuProxyLogCategory, "Norvu Proxy", c))
        return true;
    *status = ZET_TRANSPORT_CONNECTION_CONNECTING;
    c->state = ZET_CS_NORVU_PROXY_TCP_OPENING;
    if (!SendConnectRequest(c)) {
        NP_LOG(ERROR, "ProxyTcpTransportConnectionConnect: SendConnectRequest failed.");
        // The base is stored by now, so it is left for the caller's ConnectionDestroy to release.
        c->state = ZET_CS_NORVU_PROXY_TCP_CLOSED;
        *status = ZET_TRANSPORT_CONNECTION_CLOSED;
        return false;
    }
    return true;
}

ZetTransportConnection *SocketCreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *remote,
                                               void *userData, int32_t *status) {
    Socket *s = Records::SocketOf(socket);
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    Connection *c = ConnectionCreate(s, remote, nullptr);
    if (c == nullptr) {
        NP_LOG(ERROR, "ProxyTcpTransportSocketCreateConnection: ProxyTcpTransportConnectionCreate failed.");
        return nullptr;
    }
    // The user data is handed over before connecting starts, because a completion on another
    // thread may pass it to the upper receiver as soon as the connection's lock is free.
    Sockets::Outgoing(s, c, userData);
    if (!ConnectionConnect(c, status)) {
        NP_LOG(ERROR, "ProxyTcpTransportSocketCreateConnection: ProxyTcpTransportConnectionConnect failed.");
        *status = ZET_TRANSPORT_CONNECTION_CLOSED;
        // A failed start is reported by the null result alone; ConnectionConnect makes no upper
        // call on its failure paths.
        ConnectionDestroy(c);
        return nullptr;
    }
    // The user always waits for ConnectComplete: the proxy has yet to open the target.
    *status = ZET_TRANSPORT_CONNECTION_CONNECTING;
    return Records::AsConnection(c);
}

// OPENING counts as connecting too: the proxy is reached but the target is not. Once OPEN, the
// answer is the state of the base connection.
int32_t ConnectionGetState(ZetTransportConnection *connection) {
    Connection *c = Records::ConnectionOf(connection);
    ZetMutexGuard guard(&c->lock);
    if (c->state == ZET_CS_NORVU_PROXY_TCP_CLOSED)
        return ZET_TRANSPORT_CONNECTION_CLOSED;
    if (c->state == ZET_CS_NORVU_PROXY_TCP_OPEN)
        return ZetTransportConnectionGetState(c->base);
    return ZET_TRANSPORT_CONNECTION_CONNECTING;
}

void ConnectionShutDown(ZetTransportConnection *connection) {
    Connection *c = Records::ConnectionOf(connection);
    ZetMutexGuard guard(&c->lock);
    // In the states before OPEN a shutdown does nothing.
    if (c->state == ZET_CS_NORVU_PROXY_TCP_OPEN && c->base != nullptr) {
        NP_LOG(INFO, "Norvu Proxy connection %p (base %p) shutting down", (void *)c, BaseOf(c));
        ZetTransportConnectionShutDown(c->base);
    }
}

// Queues one relay data message, framed already, until the proxy opens the target.
bool Enqueue(Connection *c, const ZetSocketBuffer &buffer) {
    // What is queued is the relay message with its 16-byte header; the packet framing is added
    // when FlushQueue sends it. A null or empty buffer makes no message and so fails.
    ZET_ASSERT_LOCKED(&c->lock);
    ZetDataBuffer message;
    if (ZetCsNorvuProxyMsgTcpData(&message, buffer.data, buffer.length, ZET_TRUE) == nullptr)
        return false;
    const ZetBool queued = ZetStackedByteQueuePush(&c->queue, ZetDataBufferGetDataConst(&message),
                                                   ZetDataBufferGetLength(&message));
    ZetDataBufferDestruct(&message);
    return queued;
}

// Sends by state: a pass-through connection hands the bytes to its base unchanged, an open relayed
// one wraps each buffer in a relay message of its own, one still connecting or opening queues the
// same messages, and a closed one fails. The list flag chooses between the base's two send calls
// and the log texts; without it a pass-through connection sends just the first buffer.
ZetBool SendBuffers(Connection *c, const ZetSocketBuffer *buffers, ZetSizeT count, bool list) {
    if (count == 0)
        return ZET_FALSE;
    ZetMutexGuard guard(&c->lock);
    ZetBool result = ZET_FALSE;
    if (c->state == ZET_CS_NORVU_PROXY_TCP_OPEN && c->remoteAddress == nullptr) {
        result = list ? ZetTransportConnectionSendMsg(c->base, buffers, count)
                      : ZetTransportConnectionSend(c->base, buffers[0].data, buffers[0].length);
    } else if (c->state == ZET_CS_NORVU_PROXY_TCP_OPEN) {
        if (list)
            NP_LOG(DEBUG, "Norvu Proxy connection %p (base %p) sending message list", (void *)c, BaseOf(c));
        else
            NP_LOG(DEBUG, "Norvu Proxy connection %p (base %p) sending message", (void *)c, BaseOf(c));
        // Stops at the first failure without taking back what went out. Of three buffers with an
        // empty second one, the first is sent, the result is false and the third is not tried.
        for (ZetSizeT i = 0; i < count; ++i) {
            ZetDataBuffer message;
            if (ZetCsNorvuProxyMsgTcpData(&message, buffers[i].data, buffers[i].length, ZET_TRUE) == nullptr) {
                if (list)
                    NP_LOG(ERROR, "Norvu Proxy connection %p (base %p) send message list failed - TcpDataConstruct failed",
                           (void *)c, BaseOf(c));
                else
                    NP_LOG(ERROR, "Norvu Proxy connection %p (base %p) send message failed - TcpDataConstruct failed",
                           (void *)c, BaseOf(c));
                result = ZET_FALSE;
                break;
            }
            result = ZetCsNorvuProxySendMessage(&c->framer.baseFramer, &message, c->base);
            if (!result)
                break;
        }
    } else if (c->state != ZET_CS_NORVU_PROXY_TCP_CLOSED) {
        if (list)
            NP_LOG(DEBUG, "Norvu Proxy connection %p (base %p) queuing message list", (void *)c, BaseOf(c));
        else
            NP_LOG(DEBUG, "Norvu Proxy connection %p (base %p) queuing message", (void *)c, BaseOf(c));
        // Success here means queued, not sent. As above, buffers queued before a failing one stay
        // in the queue.
        result = ZET_TRUE;
        for (ZetSizeT i = 0; i < count && result; ++i)
            result = Enqueue(c, buffers[i]) ? ZET_TRUE : ZET_FALSE;
    }
    return result;
}

// ---- receiver entries (called by the base sockets) ----

ZetTransportReceiver *Upper(Connection *c) { return c->socket->receiverObject.upper; }

// What a call to the upper receiver leaves of the lock: a framer pass goes on
// under it (a destroy meanwhile is deferred to the pass's end); a base socket's
// entry returns at once, and the call-back may have destroyed the connection.
enum class AfterUpper { Retake, Leave };

// Tells the upper receiver of the connect result without the lock that guard holds.
void UpperConnectComplete(Connection *c, ZetMutexGuard &guard, ZetBool success, AfterUpper after) {
    ZET_ASSERT_LOCKED(&c->lock);
    ZetTransportReceiver *upper = Upper(c);
    // The user data and the upper receiver are read while the lock is held, since after the
    // release another thread may destroy the connection.
    void *userData = c->userData;
    guard.Release();
    if (upper != nullptr)
        ZetTransportReceiverConnectComplete(upper, Records::AsConnection(c), userData, success);
    // Retaking is allowed only inside a framer pass, where inFramer keeps the record alive. With
    // Leave the caller must not touch the connection again.
    if (after == AfterUpper::Retake)
        guard.Retake();
}

// Both callers set the state to CLOSED first, so a send made from within the callback fails
// instead of reaching the base.
void UpperClosed(Connection *c, ZetMutexGuard &guard, AfterUpper after) {
    ZET_ASSERT_LOCKED(&c->lock);
    ZetTransportReceiver *upper = Upper(c);
    void *userData = c->userData;
    guard.Release();
    if (upper != nullptr)
        ZetTransportReceiverConnectionClosed(upper, Records::AsConnection(c), userData);
    if (after == AfterUpper::Retake)
        guard.Retake();
}

// Sends the queued messages in the order they came. The state is already OPEN, but the lock is
// held throughout, so no new send can get ahead of the queue.
void FlushQueue(Connection *c) {
    ZET_ASSERT_LOCKED(&c->lock);
    const uint8_t *data;
    ZetSizeT length;
    while (ZetStackedByteQueueFront(&c->queue, &data, &length)) {
        if (!ZetCsNorvuProxySendFramed(&c->framer.baseFramer, data, length, c->base))
            NP_LOG(WARNING, "FramerRecv: Could not send buffered data, data will be lost.");
        // Popped after a failed send as well, which keeps the loop from trying the same message
        // for ever.
        ZetStackedByteQueuePop(&c->queue);
    }
}

// The connection of a framer pass and the guard its lock is held by.
struct FramerPass {
    Connection *c;
    // Passed along because FramerRecv has to release this very lock around upper calls and hold it
    // again when it returns to the framer.
    ZetMutexGuard *guard;
};

// One relay message; called by the framer under the pass's guard.
void FramerRecv(ZetStreamFramer *, const uint8_t *data, ZetSizeT length, ZetBool, uint32_t, void *callbackData) {
    auto *pass = static_cast<FramerPass *>(callbackData);
    Connection *c = pass->c;
    ZetMutexGuard &guard = *pass->guard;
    ZET_ASSERT_LOCKED(&c->lock);
    if (length == 0) {
        NP_LOG(WARNING, "FramerRecv %p provided zero length message.", (void *)c);
        return;
    }
    NP_LOG(INFO, "FramerRecv %p complete message received (len=%lu).", (void *)c, (unsigned long)length);
    // A packet shorter than the header gives type 0, which ends up in the branches for unexpected
    // messages.
    const uint32_t type = ZetCsNorvuProxyMsgGetType(data, length);
    switch (c->state) {
    case ZET_CS_NORVU_PROXY_TCP_CONNECTING:
        NP_LOG(WARNING, "FramerRecv: Unexpected message received from NorvuProxy while opening TCP connection.");
        return;
    case ZET_CS_NORVU_PROXY_TCP_OPENING:
        if (type == ZET_CS_NORVU_PROXY_MSG_OPEN_TCP_SUCCEEDED) {
            // The order matters: OPEN first, then the queue, then the upper receiver. Data the
            // receiver sends from its callback thus follows the data queued earlier.
            c->state = ZET_CS_NORVU_PROXY_TCP_OPEN;
            NP_LOG(INFO, "FramerRecv: Norvu Proxy connection %p (base %p) complete through proxy server", (void *)c,
                   BaseOf(c));
            FlushQueue(c);
            UpperConnectComplete(c, guard, ZET_TRUE, AfterUpper::Retake);
            return;
        }
        // Any other answer ends the attempt, a refusal and an unexpected type alike; they differ
        // in the log only. The upper receiver hears of a failed connect, not of a close.
        c->state = ZET_CS_NORVU_PROXY_TCP_CLOSED;
        if (type == ZET_CS_NORVU_PROXY_MSG_OPEN_TCP_FAILED)
            NP_LOG(INFO, "Norvu Proxy connection %p (base %p) failed through proxy server", (void *)c, BaseOf(c));
        else
            NP_LOG(WARNING,
                   "NorvuProxyReceiverProcessData: Unexpected message received from Norvu Proxy while waiting for "
                   "connect result.");
        UpperConnectComplete(c, guard, ZET_FALSE, AfterUpper::Retake);
        return;
    case ZET_CS_NORVU_PROXY_TCP_OPEN: {
        if (type == ZET_CS_NORVU_PROXY_MSG_TCP_DATA_FROM_PROXY) {
            ZetSizeT bodyLength = 0;
            const uint8_t *body = ZetCsNorvuProxyMsgGetTcpData(data, length, &bodyLength);
            if (body != nullptr) {
                ZetTransportReceiver *upper = Upper(c);
                void *userData = c->userData;
                // The lock is open for this block only, so the upper receiver may send on the
                // connection or destroy it from the callback. The body points into the framer's
                // packet and was not copied here.
                ZetMutexUnlockedScope callback(guard);
                if (upper != nullptr)
                    ZetTransportReceiverProcessData(upper, Records::AsConnection(c), userData, body, bodyLength,
                                                    nullptr, nullptr);
                return;
            }
            NP_LOG(WARNING, "FramerRecv: Empty or bad TcpData Message received from NorvuProxy, closing connection %p",
                   (void *)c);
        } else if (type == ZET_CS_NORVU_PROXY_MSG_TCP_CLOSED) {
            NP_LOG(INFO, "FramerRecv:Received from NorvuProxy on connection %p", (void *)c);
        } else {
            NP_LOG(WARNING, "FramerRecv: Unexpected Message Type (%u) received from NorvuProxy, closing connection %p",
                   type, (void *)c);
        }
        // Reached by a close message, by a data message without a body and by an unknown type: all
        // three close the connection.
        c->state = ZET_CS_NORVU_PROXY_TCP_CLOSED;
        UpperClosed(c, guard, AfterUpper::Retake);
        return;
    }
    // A closed connection ignores the remaining messages of the pass, for example when an earlier
    // callback destroyed it.
    default:
        return;
    }
}

// Wraps an incoming base connection in a pass-through one and offers it to the upper receiver. The
// returned record becomes the user data of the base's later events; null rejects the connection.
void *ReceiverNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *, ZetTransportConnection *base,
                            ZetTransport *) {
    Socket *s = Records::SocketOfReceiver(receiver);
    Connection *c = ConnectionCreate(s, nullptr, base);
    if (c == nullptr) {
        NP_LOG(ERROR, "NorvuProxyReceiverNewConnection: NorvuProxyTcpTransportConnectionCreate failed.");
        return nullptr;
    }
    NP_LOG(INFO, "Norvu Proxy new incoming connection %p (base %p) created from socket %p", (void *)c, (void *)base,
           (void *)s);
    ZetTransportReceiver *upper = s->receiverObject.upper;
    void *userData = upper != nullptr
                         ? ZetTransportReceiverNewConnection(upper, Records::AsSocket(s), Records::AsConnection(c),
                                                             Records::AsTransport(s->receiverObject.transport))
                         : nullptr;
    // A missing upper receiver and one that returns null are treated alike: nobody owns the
    // connection, so it is dropped.
    if (userData == nullptr) {
        // The base drops the rejected connection itself.
        ConnectionFree(c, nullptr);
        NP_LOG(ERROR, "NorvuProxyReceiverNewConnection: TransportReceiverNewConnection failed.");
        return nullptr;
    }
    c->userData = userData;
    return c;
}

void ReceiverConnectComplete(ZetTransportReceiver *, ZetTransportConnection *base, void *userData, ZetBool success) {
    auto *c = static_cast<Connection *>(userData);
    ZetMutexGuard guard(&c->lock);
    // Closed in the meantime, so there is nobody left to tell about the result.
    if (c->state == ZET_CS_NORVU_PROXY_TCP_CLOSED)
        return;
    if (c->base == nullptr)
        c->base = base;
    if (c->state != ZET_CS_NORVU_PROXY_TCP_CONNECTING) {
        c->state = ZET_CS_NORVU_PROXY_TCP_CLOSED;
        return;
    }
    NP_LOG(INFO, "Norvu Proxy connection %p (base %p) complete (success = %d)", (void *)c, BaseOf(c), (int)success);
    // Success means only that the proxy was reached. The upper receiver is told nothing until the
    // proxy answers the open request, which FramerRecv handles.
    if (success) {
        c->state = ZET_CS_NORVU_PROXY_TCP_OPENING;
        if (SendConnectRequest(c))
            return;
        NP_LOG(ERROR, "ProxyReceiverConnectComplete: SendConnectRequest failed.");
    }
    c->state = ZET_CS_NORVU_PROXY_TCP_CLOSED;
    // Reached when the base failed to connect and when the request could not be sent.
    UpperConnectComplete(c, guard, ZET_FALSE, AfterUpper::Leave);
}

void ReceiverConnectionClosed(ZetTransportReceiver *, ZetTransportConnection *, void *userData) {
    auto *c = static_cast<Connection *>(userData);
    NP_LOG(INFO, "Norvu Proxy connection %p (base %p) closed", (void *)c, BaseOf(c));
    ZetMutexGuard guard(&c->lock);
    // The former state decides what the upper receiver hears: a failed connect if the connection
    // was never open, a close if it was, and nothing if it was already CLOSED. CLOSED is stored
    // before the callback so that no later event reports again.
    const uint32_t former = c->state;
    c->state = ZET_CS_NORVU_PROXY_TCP_CLOSED;
    switch (former) {
    case ZET_CS_NORVU_PROXY_TCP_CONNECTING:
        NP_LOG(ERROR, "ProxyReceiverConnectionClosed: Received close on connection which has not yet completed.");
        UpperConnectComplete(c, guard, ZET_FALSE, AfterUpper::Leave);
        break;
    case ZET_CS_NORVU_PROXY_TCP_OPENING: UpperConnectComplete(c, guard, ZET_FALSE, AfterUpper::Leave); break;
    case ZET_CS_NORVU_PROXY_TCP_OPEN: UpperClosed(c, guard, AfterUpper::Leave); break;
    default: break;
    }
}

// Ends a pass whose connection was destroyed meanwhile; then the socket too
// when its destruction waited for this one.
void FinishDeferred(Connection *c) {
    // Kept in a local because the connection that leads to the socket is freed before the socket
    // is.
    Socket *s = c->socket;
    bool destroySocket;
    {
        ZetMutexGuard guard(&s->lock);
        // Only the last deferred connection finds the count at 0, and it frees the socket only if
        // DestroySocket has asked for that meanwhile.
        destroySocket = --s->deferredCount == 0 && s->destroyPending;
    }
    ZetTransportConnection *base = c->base;
    c->base = nullptr;
    ConnectionFree(c, base);
    // Must follow ConnectionFree, which still uses the socket's base socket.
    if (destroySocket)
        FreeSocket(s);
}

// Takes bytes from the base connection. A pass-through connection hands them on as they are; a
// relayed one feeds them to its framer, which calls FramerRecv for complete messages. Bytes that
// arrive in any state but OPENING and OPEN are dropped.
void ReceiverProcessData(ZetTransportReceiver *, ZetTransportConnection *, void *userData, const uint8_t *data,
                         ZetSizeT length, void *, const ZetSocketListenerPacketInfo *packetInfo) {
    auto *c = static_cast<Connection *>(userData);
    NP_LOG(DEBUG, "Norvu Proxy connection %p (base %p) received data", (void *)c, BaseOf(c));
    ZetMutexGuard guard(&c->lock);
    if (c->state != ZET_CS_NORVU_PROXY_TCP_OPENING && c->state != ZET_CS_NORVU_PROXY_TCP_OPEN)
        return;
    if (c->remoteAddress == nullptr) {
        ZetTransportReceiver *upper = Upper(c);
        void *upperData = c->userData;
        // Released for the callback and not taken again, as the upper receiver may destroy the
        // connection in it.
        guard.Release();
        if (upper != nullptr)
            ZetTransportReceiverProcessData(upper, Records::AsConnection(c), upperData, data, length, nullptr,
                                            packetInfo);
        return;
    }
    // Possible because a running pass gives up the lock during upper calls. The framer cannot be
    // entered twice, so these bytes are not processed.
    if (c->inFramer) {
        NP_LOG(ERROR, "NorvuProxyReceiverProcessData connection %p (base %p) failed, framer already in use.", (void *)c,
               BaseOf(c));
        return;
    }
    c->inFramer = ZET_TRUE;
    // Lets ConnectionDestroy tell a call from inside this pass, which must not wait for itself,
    // from one on another thread, which must.
    c->framerThread = pthread_self();
    FramerPass pass = {c, &guard};
    // The guard may be released and retaken many times in here, but it is held again on return.
    if (!ZetStreamFramerDataReceived(&c->framer.baseFramer, data, length, 0, FramerRecv, &pass))
        NP_LOG(WARNING, "NorvuProxyReceiverProcessData connection %p (base %p) StreamFramer error, data probably invalid "
                        "or corrupted.",
               (void *)c, BaseOf(c));
    c->inFramer = ZET_FALSE;
    // Copied before the lock is released: with inFramer cleared, a destroy waiting on another
    // thread may free the record as soon as it gets the lock.
    const bool finish = c->destroyPending;
    guard.Release();
    if (finish)

        FinishDeferred(c);
}

} // namespace

// All address hooks and Wrap come through here. It builds the address data, settles the text,
// attaches the data to the address and, where possible, gives the address an IP endpoint.
// proxyAddress must not be null, since its transport is read at once.
ZetTransportAddress *ZetCsNorvuProxyTcpTransportAddressCreate(ZetCsNorvuProxyTcpTransport *transport,
                                                              const ZetTransportAddress *baseAddress,
                                                              ZetAllocator *allocator, ZetTransportAddress *address,
                                                              const ZetTransportAddress *proxyAddress,
                                                              const char *text, ZetSizeT textLength) {
    Data *d = ZetStackedNewProxyData<Data>(allocator, proxyAddress, baseAddress, proxyAddress->transport,
                                           gZetCsNorvuProxyLogCategory, "NorvuProxyTcpTransportAddressCreate");
    if (d == nullptr)
        return nullptr;
    // From here on DestroyData can undo everything, so the failures below need no steps of their
    // own.
    ZetStringConstructDefault(&d->addressText, allocator);
    if (!ZetCsNorvuProxyLinkApplyTls(&transport->link, &d->baseAddress)) {
        NP_LOG(ERROR, "NorvuProxyTcpTransportAddressCreate: TlsTransportAddressSetTlsInfo or "
                      "TlsTransportAddressSetTlsCipherList failed.");
        DestroyData(d);
        return nullptr;
    }
    // A given text wins over the base address's. An empty one that is not null is kept as empty,
    // and SendConnectRequest will later fail on it.
    const bool textMade = text != nullptr ? ZetStringAssignCStrLen(&d->addressText, text, textLength) != nullptr
                                          : BaseText(&d->baseAddress, &d->addressText);
    if (!textMade) {
        NP_LOG(ERROR, "NorvuProxyTcpTransportAddressCreate: Could not construct the address string.");
        DestroyData(d);
        return nullptr;
    }
    if (Records::Attach<DestroyData>(address, d, gZetCsNorvuProxyLogCategory, "NorvuProxyTcpTransportAddressCreate") ==
        nullptr)
        return nullptr;
    ZetSocketAddress socketAddress;
    // Only text that reads as a socket address sets an endpoint; any other text leaves the address
    // without one, which is not an error.
    if (ZetSocketAddressConstructFromString(&socketAddress, ZetStringCStr(&d->addressText)) != nullptr)
        ZetTransportAddressSetSocketAddress(address, &socketAddress);
    return address;
}

// Builds the link to the proxy first, then the name, then the tables, and undoes the earlier steps
// on failure. A null registerName selects a default name; any other null pointer is refused.
ZetCsNorvuProxyTcpTransport *ZetCsNorvuProxyTcpTransportConstruct(ZetCsNorvuProxyTcpTransport *transport,
                                                                  const char *registerName,
                                                                  ZetTransport *baseTransport, ZetBool useTls,
                                                                  const ZetString *proxyAddress,
                                                                  ZetAllocator *allocator) {
    if (transport == nullptr || baseTransport == nullptr || proxyAddress == nullptr || allocator == nullptr)
        return nullptr;
    memset(transport, 0, sizeof *transport);
    transport->allocator = allocator;
    if (ZetCsNorvuProxyLinkConstruct(&transport->link, baseTransport, useTls, proxyAddress, allocator,
                                     "ProxyTcpTransportConstruct: ") == nullptr)
        return nullptr;
    const char *name = registerName != nullptr ? registerName : "NorvuProxyTCP";
    // The tables below are given this string's characters, not the caller's, so the string has to
    // live as long as the transport.
    if (ZetStringConstructCStr(&transport->registerName, name, allocator) == nullptr) {
        NP_LOG(ERROR, "ProxyTcpTransportConstruct: StringConstructCStr of registerName failed.");
        ZetCsNorvuProxyLinkDestruct(&transport->link);
        return nullptr;
    }
    // The hooks are matched by position, so their order has to follow the members of the structure
    // they fill.
    ZetStackedConstructTables<Stacked, Sockets, SendBuffers, DestroyData, ConnectionDestroy>(
        &transport->tables, ZetStringCStr(&transport->registerName),
        {CreateSocket, DestroySocket, HookDefault, HookFromSocketAddress, HookFromString, HookCopy, HookAsString,
         SocketCreateConnection, SocketIsAddressCompatible, ConnectionGetState, ConnectionShutDown,
         ReceiverNewConnection, ReceiverConnectComplete, ReceiverConnectionClosed, ReceiverProcessData});
    NP_LOG(INFO, "Norvu Proxy TCP Client transport %p constructed (registerName:%s, proxyAddress:%s, useTls:%d)",
           (void *)transport, name, ZetStringCStr(proxyAddress), (int)useTls);
    return transport;
}

// Sockets and connections must be gone before this, because freeing them still uses the
// transport's allocator and the link's active base.
void ZetCsNorvuProxyTcpTransportDestruct(ZetCsNorvuProxyTcpTransport *transport) {
    NP_LOG(INFO, "Destructing Norvu Proxy TCP Client transport %p", (void *)transport);
    ZetStringDestruct(&transport->registerName);
    ZetCsNorvuProxyLinkDestruct(&transport->link);
}

ZetTransport *ZetCsNorvuProxyTcpTransportGetTransport(ZetCsNorvuProxyTcpTransport *transport) {
    // The cast holds only while the structure begins with its ZetTransport part.
    return reinterpret_cast<ZetTransport *>(transport);
}

// Addresses read the list when they are created, so one made earlier keeps what it had; set the
// list before making addresses.
ZetBool ZetCsNorvuProxyTcpTransportSetAuthorityList(ZetCsNorvuProxyTcpTransport *transport,
                                                    const ZetString *authorityList) {
    return ZetCsNorvuProxyLinkSetAuthorityList(&transport->link, authorityList);
}

#undef NP_LOG
