// The TCP transport: listening and outgoing-only sockets, connections with
// their receive path, callback gate, graceful close and expiry. Receiver
// callbacks run on the connection's loop thread through the gate; a
// connection destroyed from inside its own callback is finished when the gate
// is left, so nothing touches it after the callback returns.
#include "transport/ZetTcpTransport.h"

#include <cstddef>
#include <cstring>

#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "transport/ZetTransportLog.h"

namespace {

// Moves bytes between sockets and receivers and decides when each connection's memory may go. A
// connection comes from OnAccept or ZetTcpSocketCreateConnection, is set up by ConstructConnection
// and is freed through Release once all its close flags are set or its time on the closing list
// runs out. Received bytes go from OnReadable through GateEnter and GateLeave to the receiver,
// while sends go straight to the connection's async sender. The transport's lock guards the
// closing list and destroyedLive, and loadLock guards the engine counters. Where a connection's
// lock and the transport's lock are both held, the connection's is taken first.
const char *kTypeName = "TCP";

// How often the transport's destruction looks again for connections still
// being freed on their loop threads.
constexpr ZetTime kDestructPoll = 1000000;

ZetTransportAddress *TcpAddressDefault(ZetTransport *, ZetTransportAddress *address) {
    return ZetIpTransportAddressDefault(address);
}

ZetTransportAddress *TcpAddressFromSocketAddress(ZetTransport *, ZetTransportAddress *address,
                                                 const ZetSocketAddress *socketAddress) {
    return ZetIpTransportAddressFromSocketAddress(address, socketAddress);
}

ZetTransportAddress *TcpAddressFromString(ZetTransport *transport, ZetTransportAddress *address, const char *text,
                                          ZetSizeT) {
    return ZetIpTransportAddressFromString(address, text, reinterpret_cast<ZetTcpTransport *>(transport)->allocator);
}

ZetBool ConnectionGetLocalAddress(ZetTransportConnection *connection, ZetTransportAddress *address);
ZetBool ConnectionGetRemoteAddress(ZetTransportConnection *connection, ZetTransportAddress *address);
ZetSizeT ConnectionGetAddressAsStr(ZetTransportConnection *connection, char *buffer, ZetSizeT size);

// The cast works because table is the first member of the transport; the socket cast below depends
// on the same layout. A member placed before table would break both.
ZetTcpTransport *TcpTransportTransportOf(ZetTransport *transport) {
    return reinterpret_cast<ZetTcpTransport *>(transport);
}
ZetTcpSocket *TcpTransportSocketOf(ZetTransportSocket *socket) { return reinterpret_cast<ZetTcpSocket *>(socket); }
// Steps back from the embedded table to the connection that holds it, so table may stand anywhere
// in ZetTcpConnection. The pointer must be one handed out as &c->table.
ZetTcpConnection *ConnectionOf(ZetTransportConnection *connection) {
    return reinterpret_cast<ZetTcpConnection *>(reinterpret_cast<char *>(connection) -
                                                offsetof(ZetTcpConnection, table));
}
// Filled by position, so the entries must keep the order of ZetTransportPlugIn's members; a null
// marks an operation this transport does not supply.
const ZetTransportPlugIn kTcpTransportTable = {
    ZetTcpTransportCreateSocket, nullptr, ZetTcpTransportDestroySocket, TcpAddressDefault, TcpAddressFromSocketAddress,
    TcpAddressFromString,        nullptr, nullptr,                      nullptr,           kTypeName,
    1,                           0,       0};

const ZetTransportSocketPlugIn kTcpSocketTable = {ZetTcpSocketStart,
                                                  ZetTcpSocketStop,
                                                  ZetTcpSocketCreateConnection,
                                                  ZetTcpSocketDestroyConnection,
                                                  ZetTcpSocketGetLocalAddress,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  ZetTcpSocketGetPrecedence,
                                                  ZetTcpSocketSetPrecedence,
                                                  ZetTcpSocketIsAddressCompatible};

// The option entries are template instances that find the connection through ConnectionOf and
// apply the named socket function, so no wrapper has to be written for each option.
const ZetTransportConnectionPlugIn kTcpConnectionTable = {ZetTcpConnectionGetState,
                                                          ZetTcpConnectionShutDown,
                                                          ZetTcpConnectionSend,
                                                          ZetTcpConnectionSendMsg,
                                                          ConnectionGetLocalAddress,
                                                          ConnectionGetRemoteAddress,
                                                          ConnectionGetAddressAsStr,
                                                          ZetIpSocketOptionEntry<ConnectionOf, ZetSocketGetSendBufferSize>,
                                                          ZetIpSocketOptionEntry<ConnectionOf, ZetSocketSetSendBufferSize>,
                                                          ZetIpSocketOptionEntry<ConnectionOf, ZetSocketGetReceiveBufferSize>,
                                                          ZetIpSocketOptionEntry<ConnectionOf, ZetSocketSetReceiveBufferSize>,
                                                          ZetIpSocketOptionEntry<ConnectionOf, ZetSocketGetPrecedence>,
                                                          ZetIpSocketOptionEntry<ConnectionOf, ZetSocketSetPrecedence>,
                                                          ZetIpSocketOptionEntry<ConnectionOf, ZetSocketGetNoDelayAlwaysOn>,
                                                          ZetIpSocketOptionEntry<ConnectionOf, ZetSocketSetNoDelayIgnored>};


// Close times and load decay both read the time here, so a clock set with ZetTcpTransportSetClock
// governs both. The default is monotonic, which keeps changes of the wall clock from expiring
// connections early.
ZetTime Now(ZetTcpTransport *transport) {
    return transport->clock != nullptr ? transport->clock(transport->clockContext) : ZetTimeGetCurrentMonotonicTime();
}

// Holds the text for as long as the object lives, so it can be passed to a log call without a
// separate buffer.
struct TcpTransportAddressText {
    explicit TcpTransportAddressText(const ZetSocketAddress *address) { ZetSocketAddressGetAddressAsStr(address, text, sizeof(text)); }
    char text[64];
};

// Chooses the engine with the fewest recent bytes, then the fewest connections, then the fewest
// listeners; a full tie keeps the lowest index. With bytes and connections of 500/3, 500/2 and
// 900/0, the second engine wins. The caller adds itself to the engine's count afterwards.
ZetTcpTransportEngine *PickEngine(ZetTcpTransport *transport) {
    if (transport->engineCount == 1)
        return &transport->engines[0];
    const ZetTime now = Now(transport);
    ZetMutexGuard guard(&transport->loadLock);
    ZetTcpTransportEngine *best = nullptr;
    uint32_t bestIndex = 0;
    for (uint32_t i = 0; i < transport->engineCount; ++i) {
        ZetTcpTransportEngine *e = &transport->engines[i];
        // An engine's load otherwise decays only when it receives something, so an idle engine
        // would keep an old high figure and be passed over. Decaying every engine to the same time
        // makes the figures comparable.
        ZetTransportDecayLoad(&e->packets, &e->bytes, &e->lastDecay, now);
        ZET_LOG_DEBUG(gZetTransportLogCategory,
                      "TCP Engine %u: Listeners: %2d. Connections: %3d. Packets: %5u. Bytes: %7u.", i,
                      e->listenerCount, e->connectionCount, e->packets, e->bytes);
        if (best == nullptr || e->bytes < best->bytes ||
            (e->bytes == best->bytes && e->connectionCount < best->connectionCount) ||
            (e->bytes == best->bytes && e->connectionCount == best->connectionCount &&
             e->listenerCount < best->listenerCount)) {
            best = e;
            bestIndex = i;
        }
    }
    ZET_LOG_DEBUG(gZetTransportLogCategory, "Selected TCP engine %d", int(bestIndex));
    return best;
}

// ---- Closing list (transport lock held) ----

void ClosingListAppend(ZetTcpTransport *transport, ZetTcpConnection *c) {
    // New entries go to the tail, which keeps the list in the order of closing with the oldest at
    // the head. ZetTcpTransportExpireConnections depends on this to stop at the first entry that
    // is still young enough.
    c->closingNext = nullptr;
    c->closingPrevious = transport->closingTail;
    if (transport->closingTail != nullptr)
        transport->closingTail->closingNext = c;
    else
        transport->closingHead = c;
    transport->closingTail = c;
}

// Handles an entry at the head, at the tail, in the middle or alone. The connection must be in the
// list: for one that is not, the null links would make both list ends null and lose the other
// entries.
void ClosingListUnlink(ZetTcpTransport *transport, ZetTcpConnection *c) {
    if (c->closingPrevious != nullptr)
        c->closingPrevious->closingNext = c->closingNext;
    else
        transport->closingHead = c->closingNext;
    if (c->closingNext != nullptr)
        c->closingNext->closingPrevious = c->closingPrevious;
    else
        transport->closingTail = c->closingPrevious;
    c->closingPrevious = c->closingNext = nullptr;
}

// ---- Connection lifetime ----

void OnSenderClose(ZetAsyncSender *sender, ZetSocketStatus status);
void OnReadable(ZetSocketListener *listener, void *userData);
void OnConnectComplete(ZetSocketListener *listener, void *userData);

// Frees a connection nobody can reach any more: its listener leaves the
// engine first, so no callback of it runs afterwards.
// A connection its user destroyed is counted until it is freed, since the
// transport's destruction waits for the loop thread to finish freeing it.
void Release(ZetTcpConnection *c) {
    // Kept in a local because the transport is still needed after the connection's memory is gone.
    ZetTcpTransport *transport = c->transport;
    {
        ZetMutexGuard guard(&transport->loadLock);
        --c->engine->connectionCount;
    }
    // Removing the listener waits for a callback running on the loop thread,
    // which may still be setting a close flag: the flags are read after it.
    ZetSocketListenerDestruct(&c->listener);
    const bool userDestroyed = (c->closeFlags & ZET_TCP_CLOSE_USER_DESTROYED) != 0;
    // With the callback cleared, tearing down the sender cannot lead back through OnSenderClose
    // into SetCloseFlag on a connection that is already being freed.
    c->sender.closeCallback = nullptr;
    ZetAsyncSenderDestruct(&c->sender);
    ZetSemaphoreDestruct(&c->gate);
    ZetMutexDestruct(&c->lock);
    ZetSocketDestruct(&c->socket);
    ZetAllocatorDeallocate(transport->allocator, c, sizeof(ZetTcpConnection));
    // Comes last because ZetTcpTransportDestruct goes on to free the transport's own parts once
    // the count is zero. Connections refused on accept or failed during creation never had the
    // flag set and were never counted, so they must not lower the count.
    if (userDestroyed) {
        ZetMutexGuard guard(&transport->lock);
        --transport->destroyedLive;
    }
}

// The caller holds the connection's lock. The time is taken under the transport lock, together
// with the append, so two threads cannot enter the list in a different order from their close
// times.
void AddToClosingList(ZetTcpConnection *c) {
    ZetMutexGuard guard(&c->transport->lock);
    c->closeState = ZET_TCP_CLOSE_STATE_CLOSING_LIST;
    c->closeTime = Now(c->transport);
    ClosingListAppend(c->transport, c);
}

// Sets a close flag; frees a connection waiting in the closing list once all
// four are set. Returns true when the connection was freed.
bool SetCloseFlag(ZetTcpConnection *c, uint32_t flag) {
    bool release = false;
    {
        ZetMutexGuard guard(&c->lock);
        // A flag that is already set changes nothing, so a repeated event cannot free the
        // connection twice.
        if (c->closeFlags & flag)
            return false;
        c->closeFlags |= flag;
        if (flag == ZET_TCP_CLOSE_SEND_DONE)
            c->state = ZET_TRANSPORT_CONNECTION_CLOSED;
        // Full flags alone are not enough. Outside the closing list, ZetTcpSocketDestroyConnection
        // or GateLeave is still at work on the connection and looks at the flags itself. An
        // accepted connection, for example, starts with NO_CONNECT_CALLBACK, gets USER_DESTROYED
        // and joins the list, then SEND_DONE, and the peer's end of stream brings RECEIVE_DONE and
        // frees it.
        if (c->closeFlags == ZET_TCP_CLOSE_ALL && c->closeState == ZET_TCP_CLOSE_STATE_CLOSING_LIST) {
            ZetMutexGuard transportGuard(&c->transport->lock);
            // An expired connection has already left the list and will be released by
            // ZetTcpTransportExpireConnections. Unlinking it here would damage the list, and
            // releasing it would free it twice.
            if (!c->expired) {
                ClosingListUnlink(c->transport, c);
                release = true;
            }
        }
    }
    // Done after both guards have ended, since Release destructs the connection's lock and takes
    // the transport's lock itself.
    if (release)
        Release(c);
    return release;
}

// The gate: receiver callbacks run inside it, one at a time per connection.
bool GateEnter(ZetTcpConnection *c) {
    ZetMutexGuard guard(&c->lock);
    // Once destruction has begun no new receiver callback starts; the caller then skips the
    // callback and must not call GateLeave.
    if (c->closeState != ZET_TCP_CLOSE_STATE_OPEN)
        return false;
    // Only the outermost entry takes the semaphore, so a nested entry does not wait for itself.
    // The count is what ZetTcpSocketDestroyConnection reads to learn whether a callback is
    // running.
    if (c->callbacksInProgress++ == 0) {
        ZetSemaphoreWait(&c->gate, ZET_TIME_INFINITE);
        // Recorded once, because a connection's callbacks stay on one loop thread. Destruction
        // compares this thread with its own to tell a call from inside the callback from one on
        // another thread.
        if (!c->gateOwnerRecorded) {
            c->gateOwner = pthread_self();
            c->gateOwnerRecorded = ZET_TRUE;
        }
    }
    return true;
}

// Returns true when the connection was freed (destroyed from inside the callback).
bool GateLeave(ZetTcpConnection *c) {
    {
        ZetMutexGuard guard(&c->lock);
        if (--c->callbacksInProgress != 0)
            return false;
        // In the normal case the gate opens again, which also wakes a destroying thread that waits
        // for this callback. After a destruction from inside the callback it stays closed, as
        // nobody enters any more and Release destructs it.
        if (c->closeState != ZET_TCP_CLOSE_STATE_DESTROYED_IN_CALLBACK) {
            ZetSemaphoreRelease(&c->gate);
            return false;
        }
        // The test and the move to the closing list happen under one hold of the connection's
        // lock. Otherwise the last flag could be set between them, and the connection would sit in
        // the list with nothing left to free it but expiry.
        if (c->closeFlags != ZET_TCP_CLOSE_ALL) {
            AddToClosingList(c);
            return false;
        }
    }
    Release(c);
    return true;
}

// Expects zeroed memory with the socket already constructed. On null it has undone its own work
// and counted nothing, and the caller still has to destruct the socket and free the memory.
ZetTcpConnection *ConstructConnection(ZetTcpConnection *c, bool outgoing, ZetTcpSocket *socket) {
    ZetTcpTransport *transport = socket->transport;
    c->engine = PickEngine(transport);
    // The loop thread serves many connections, so a blocking receive or connect on one of them
    // would hold up the rest.
    if (ZetSocketSetTcpNoDelay(&c->socket, 1) != ZET_SOCKET_STATUS_OK ||
        ZetSocketSetNonBlocking(&c->socket) != ZET_SOCKET_STATUS_OK)
        return nullptr;
    c->table = &kTcpConnectionTable;
    ZetMutexConstruct(&c->lock);
    ZetSocketListenerConstruct(&c->listener, &c->socket);
    // An outgoing connection cannot write yet, so its sender starts without a listener and
    // OnConnectComplete supplies it.
    ZetAsyncSenderConstruct(&c->sender, outgoing ? nullptr : &c->listener, OnSenderClose, c, transport->allocator);
    if (ZetCountingSemaphoreConstruct(&c->gate, 1) == nullptr) {
        ZetAsyncSenderDestruct(&c->sender);
        ZetSocketListenerDestruct(&c->listener);
        ZetMutexDestruct(&c->lock);
        return nullptr;
    }
    c->gateOwnerRecorded = ZET_FALSE;
    c->callbacksInProgress = 0;
    if (outgoing) {
        c->state = ZET_TRANSPORT_CONNECTION_CONNECTING;
    } else {
        c->state = ZET_TRANSPORT_CONNECTION_CONNECTED;
        // No event arrives yet, because the listener joins an engine only when OnAccept adds it.
        ZetSocketListenerSetCallback(&c->listener, OnReadable, ZET_SOCKET_CONDITION_READABLE, c);
    }
    // Precedence is a preference: a failure is logged and the connection is used all the same. A
    // negative value means that none was set on the socket.
    if (socket->precedence >= 0 && ZetSocketSetPrecedence(&c->socket, socket->precedence) != ZET_SOCKET_STATUS_OK)
        ZET_LOG_WARNING(gZetTransportLogCategory, "Unable to set precedence %d on new %s socket: %s",
                        int(socket->precedence), outgoing ? "outbound" : "inbound",
                        ZetSocketStatusToString(ZetSocketGetLastStatus()));
    {
        // Counted only after the last failing return, so the count matches the single decrement in
        // Release.
        ZetMutexGuard guard(&transport->loadLock);
        ++c->engine->connectionCount;
    }
    c->closeState = ZET_TCP_CLOSE_STATE_OPEN;
    // Flags for steps that will not happen are set from the start. Before its connect completes,
    // an outgoing connection has nothing to receive, so RECEIVE_DONE holds until OnConnectComplete
    // clears it. An accepted connection has no connect callback to wait for.
    c->closeFlags = outgoing ? ZET_TCP_CLOSE_RECEIVE_DONE : ZET_TCP_CLOSE_NO_CONNECT_CALLBACK;
    c->closeTime = 0;
    c->closingPrevious = c->closingNext = nullptr;
    c->expired = ZET_FALSE;
    c->userData = nullptr;
    // Receiver and transport are copied and no pointer to the socket is kept, so the connection
    // does not need the socket later. The receiver must last as long as the connection can still
    // call it.
    c->receiver = socket->receiver;
    c->transport = transport;
    return c;
}

ZetTcpConnection *AllocateConnection(ZetTcpTransport *transport) {
    auto *c = static_cast<ZetTcpConnection *>(ZetAllocatorAllocate(transport->allocator, sizeof(ZetTcpConnection)));
    if (c != nullptr)
        memset(c, 0, sizeof(*c));
    return c;
}

// For connections that failed before or in ConstructConnection; a constructed one goes through
// Release, which also undoes its counts and members.
void FreeConnectionMemory(ZetTcpTransport *transport, ZetTcpConnection *c) {
    ZetAllocatorDeallocate(transport->allocator, c, sizeof(ZetTcpConnection));
}

// ---- Loop-thread events ----

void OnSenderClose(ZetAsyncSender *sender, ZetSocketStatus status) {
    auto *c = static_cast<ZetTcpConnection *>(sender->owner);
    ZET_LOG_INFO(gZetTransportLogCategory, "TCP connection %p: Async sender closed: %s", (void *)&c->table,
                 ZetSocketStatusToString(status));
    // Only the sending half is shut, which tells the peer that no more data comes while its
    // remaining bytes can still be read. It precedes SetCloseFlag because that call may free the
    // connection.
    ZetSocketShutdown(&c->socket, SHUT_WR);
    SetCloseFlag(c, ZET_TCP_CLOSE_SEND_DONE);
}

// Serves both an orderly end and a receive error. The connection's state is left alone, so after
// the peer closes its side the user can still send until the sender closes.
void OnEof(ZetTcpConnection *c, ZetSocketStatus status) {
    ZET_LOG_INFO(gZetTransportLogCategory, "TCP connection %p: Connection closed: %s", (void *)&c->table,
                 ZetSocketStatusToString(status));
    // A socket at its end stays readable, so leaving the callback in place would fire it again on
    // every pass of the loop.
    ZetSocketListenerSetCallback(&c->listener, nullptr, ZET_SOCKET_CONDITION_READABLE, nullptr);
    if (GateEnter(c)) {
        ZetTransportReceiverConnectionClosed(c->receiver, &c->table, c->userData);
        if (GateLeave(c))
            return;
    }
    // Set after the callback, so a connection destroyed inside it normally reaches the closing
    // list first, for want of this flag, and is freed here if its sending side is done too.
    SetCloseFlag(c, ZET_TCP_CLOSE_RECEIVE_DONE);
}

// A read that fills the buffer is followed by another, a few times, to save
// waits while a stream is busy; a short read means the socket is drained.
constexpr int kReadsPerEvent = 4;

void OnReadable(ZetSocketListener *, void *userData) {
    auto *c = static_cast<ZetTcpConnection *>(userData);
    // Taken from the connection at the start, since GateLeave may free it before the load is
    // counted.
    ZetTcpTransportEngine *engine = c->engine;
    ZetTcpTransport *transport = c->transport;
    // What is available, up to a whole chunk: one engine runs one callback at a time.
    uint8_t *buffer = engine->receiveBuffer;
    for (int read = 0; read < kReadsPerEvent; ++read) {
        ZetSizeT received = 0;
        const ZetSocketStatus status = ZetSocketReceive(&c->socket, buffer, ZET_TCP_RECEIVE_CHUNK, 0, &received);
        // A spurious readable event is no end of stream.
        if (status == ZET_SOCKET_STATUS_WOULD_BLOCK)
            return;
        if (status != ZET_SOCKET_STATUS_OK || received == 0) {
            OnEof(c, status);
            return;
        }
        // If the gate refuses, the bytes just read are dropped. A connection in graceful close
        // still has to be read, as only reaching the end of the stream sets RECEIVE_DONE.
        bool open = GateEnter(c);
        if (open) {
            ZetTransportReceiverProcessData(c->receiver, &c->table, c->userData, buffer, received, nullptr, nullptr);
            open = !GateLeave(c);
        }
        {
            const ZetTime now = Now(transport);
            ZetMutexGuard guard(&transport->loadLock);
            ZetTransportDecayLoad(&engine->packets, &engine->bytes, &engine->lastDecay, now);
            ++engine->packets;
            engine->bytes += uint32_t(received);
        }
        // Tested before the connection's lock is touched, because a freed connection has none. A
        // read of one byte less than a whole chunk ends the loop here too.
        if (!open || received != ZET_TCP_RECEIVE_CHUNK)
            return;
        ZetMutexGuard guard(&c->lock);
        // The connection may have been destroyed during the callback without being freed, or by
        // another thread since; further reading is then left to a later event.
        if (c->closeState != ZET_TCP_CLOSE_STATE_OPEN)
            return;
    }
}

void OnConnectComplete(ZetSocketListener *, void *userData) {
    auto *c = static_cast<ZetTcpConnection *>(userData);
    // A non-blocking connect reports its outcome as the socket's pending error, so this read tells
    // success from failure.
    const ZetSocketStatus status = ZetSocketGetError(&c->socket);
    ZET_LOG_INFO(gZetTransportLogCategory, "TCP connection %p: Connect completed: %s", (void *)&c->table,
                 ZetSocketStatusToString(status));
    ZetSocketListenerSetCallback(&c->listener, nullptr, ZET_SOCKET_CONDITION_CONNECTED, nullptr);
    bool success = status == ZET_SOCKET_STATUS_OK;
    if (success) {
        {
            ZetMutexGuard guard(&c->lock);
            // ZetTcpConnectionShutDown may have set the state to closed while the connect was
            // under way, and a late success must not reopen it.
            if (c->state == ZET_TRANSPORT_CONNECTION_CONNECTING)
                c->state = ZET_TRANSPORT_CONNECTION_CONNECTED;
            // From here on there is a stream to read to its end. The flag is cleared before the
            // readable callback is set, so that an end of stream seen later can set it for good.
            c->closeFlags &= ~ZET_TCP_CLOSE_RECEIVE_DONE;
        }
        success = ZetSocketListenerSetCallback(&c->listener, OnReadable, ZET_SOCKET_CONDITION_READABLE, c) &&
                  ZetAsyncSenderSetSocketListener(&c->sender, &c->listener);
    }
    if (!success) {
        {
            ZetMutexGuard guard(&c->lock);
            c->state = ZET_TRANSPORT_CONNECTION_CLOSED;
        }
        ZetAsyncSenderClose(&c->sender);
    }
    if (GateEnter(c)) {
        ZetTransportReceiverConnectComplete(c->receiver, &c->table, c->userData, success ? ZET_TRUE : ZET_FALSE);
        // The result can be ignored. Destruction from inside this callback leaves
        // NO_CONNECT_CALLBACK unset, so GateLeave cannot find all flags set and does not free the
        // connection; the call below supplies that flag and may free it.
        GateLeave(c);
    }
    SetCloseFlag(c, ZET_TCP_CLOSE_NO_CONNECT_CALLBACK);
}

void OnAccept(ZetSocketListener *, void *userData) {
    ZetTcpSocket *socket = static_cast<ZetTcpSocket *>(userData);
    ZetTcpTransport *transport = socket->transport;
    ZetTcpConnection *c = AllocateConnection(transport);
    if (c == nullptr)
        return;
    // No timer drives the expiry: each accept and each new outgoing connection clears out the
    // connections that have waited too long.
    ZetTcpTransportExpireConnections(transport, ZET_FALSE);
    ZetSocketStatus status = ZET_SOCKET_STATUS_OK;
    if (ZetSocketConstructAccept(&c->socket, &socket->socket, &c->remoteAddress, &status) == nullptr) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Accept failed. %s", ZetSocketStatusToString(status));
        FreeConnectionMemory(transport, c);
        return;
    }
    if (ConstructConnection(c, false, socket) == nullptr) {
        ZetSocketDestruct(&c->socket);
        FreeConnectionMemory(transport, c);
        return;
    }
    // The receiver is asked before the listener joins the engine, so no data can arrive before its
    // user data is stored. A null answer refuses the connection, which is then released without
    // ever having been counted as destroyed by its user.
    c->userData = ZetTransportReceiverNewConnection(socket->receiver, &socket->table, &c->table, &transport->table);
    if (c->userData == nullptr || !ZetSocketEngineAddListener(c->engine->engine, &c->listener))
        Release(c);
}

// ---- Connection table entries that only read or set socket options ----

ZetBool ConnectionGetLocalAddress(ZetTransportConnection *connection, ZetTransportAddress *address) {
    ZetTcpConnection *c = ConnectionOf(connection);
    ZetSocketAddress local;
    if (ZetSocketGetLocalAddress(&c->socket, &local) != ZET_SOCKET_STATUS_OK)
        return ZET_FALSE;
    return ZetTransportAddressConstructFromSocketAddress(address, &c->transport->table, &local) != nullptr;
}

ZetBool ConnectionGetRemoteAddress(ZetTransportConnection *connection, ZetTransportAddress *address) {
    ZetTcpConnection *c = ConnectionOf(connection);
    return ZetTransportAddressConstructFromSocketAddress(address, &c->transport->table, &c->remoteAddress) != nullptr;
}

ZetSizeT ConnectionGetAddressAsStr(ZetTransportConnection *connection, char *buffer, ZetSizeT size) {
    const int length = ZetSocketAddressGetAddressAsStr(&ConnectionOf(connection)->remoteAddress, buffer, size);
    // A failed conversion reports length 0 instead of turning a negative number into a size.
    return length > 0 ? ZetSizeT(length) : 0;
}

} // namespace

// ---- Shared pieces of the IP transports ----

void ZetTransportDecayLoad(uint32_t *packets, uint32_t *bytes, ZetTime *lastDecay, ZetTime now) {
    // A clock that stands still or steps back leaves the load as it is, which also keeps the
    // number of periods from going negative.
    if (now <= *lastDecay)
        return;
    // Halves both counters once per whole period and carries the rest over. With a last decay at 0
    // and a time of 2.5 periods, 1000 bytes become 250 and the last decay moves to 2 periods, so
    // the half is not lost. From 32 periods on the result is set to 0, since shifting a 32-bit
    // value that far is undefined.
    const ZetTime periods = (now - *lastDecay) / ZET_TRANSPORT_LOAD_DECAY_PERIOD;
    *lastDecay += periods * ZET_TRANSPORT_LOAD_DECAY_PERIOD;
    *packets = periods >= 32 ? 0 : *packets >> periods;
    *bytes = periods >= 32 ? 0 : *bytes >> periods;
}

ZetTransportAddress *ZetIpTransportAddressDefault(ZetTransportAddress *address) {
    ZetTransportAddressSetMinPort(address, 0);
    ZetTransportAddressSetMaxPort(address, 65535);
    return address;
}

ZetTransportAddress *ZetIpTransportAddressFromSocketAddress(ZetTransportAddress *address,
                                                            const ZetSocketAddress *socketAddress) {
    ZetTransportAddressSetSocketAddress(address, socketAddress);
    return ZetIpTransportAddressDefault(address);
}

ZetTransportAddress *ZetIpTransportAddressFromString(ZetTransportAddress *address, const char *text,
                                                     ZetAllocator *allocator) {
    ZetHost host;
    if (ZetHostConstructFromString(&host, text, allocator) == nullptr)
        return nullptr;
    ZetTransportAddress *result = nullptr;
    // A host may resolve to several addresses; only the first is used, and one with none gives
    // null. The host is destructed after the address has been taken from it.
    if (ZetVector_ZetSocketAddressSize(&host) != 0)
        result = ZetIpTransportAddressFromSocketAddress(address, ZetVector_ZetSocketAddressAt(&host, 0));
    ZetHostDestruct(&host);
    return result;
}

// ---- Transport ----

namespace {

// Frees the engine records and the receive buffers of the first `made` ones.
void FreeEngines(ZetTcpTransport *transport, uint32_t made) {
    // Only the first buffers exist when construction fails halfway, but the record array was
    // allocated whole and goes back with its full size. engineCount and allocator must therefore
    // be set before this is called.
    for (uint32_t i = 0; i < made; ++i)
        ZetAllocatorDeallocate(transport->allocator, transport->engines[i].receiveBuffer, ZET_TCP_RECEIVE_CHUNK);
    ZetAllocatorDeallocate(transport->allocator, transport->engines,
                           transport->engineCount * sizeof(ZetTcpTransportEngine));
    transport->engines = nullptr;
}

} // namespace

ZetTcpTransport *ZetTcpTransportConstructMultiEngine(ZetTcpTransport *transport, ZetSocketEngine **engines,
                                                     uint32_t count, ZetAllocator *allocator) {
    // PickEngine needs at least one engine to choose from.
    if (count == 0)
        return nullptr;
    transport->engines =
        static_cast<ZetTcpTransportEngine *>(ZetAllocatorAllocate(allocator, count * sizeof(ZetTcpTransportEngine)));
    if (transport->engines == nullptr)
        return nullptr;
    transport->table = &kTcpTransportTable;
    transport->engineCount = count;
    transport->allocator = allocator;
    transport->clock = nullptr;
    transport->clockContext = nullptr;
    // Decay starts from the present. Starting at 0 would make the first decay span the clock's
    // whole running time.
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    for (uint32_t i = 0; i < count; ++i) {
        auto *buffer = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, ZET_TCP_RECEIVE_CHUNK));
        if (buffer == nullptr) {
            FreeEngines(transport, i);
            return nullptr;
        }
        transport->engines[i] = {engines[i], 0, 0, 0, 0, now, buffer};
    }
    // The locks come after the last step that can fail, so the failure path has only memory to
    // give back.
    ZetMutexConstruct(&transport->lock);
    ZetMutexConstruct(&transport->loadLock);
    transport->closingHead = transport->closingTail = nullptr;
    transport->destroyedLive = 0;
    transport->listenFlag = 0;
    return transport;
}

ZetTcpTransport *ZetTcpTransportConstruct(ZetTcpTransport *transport, ZetSocketEngine *engine,
                                          ZetAllocator *allocator) {
    return ZetTcpTransportConstructMultiEngine(transport, &engine, 1, allocator);
}

// Waits only for connections their user has destroyed. One that was never destroyed is not in
// destroyedLive and would outlive the transport it points to, so connections must be destroyed
// first.
void ZetTcpTransportDestruct(ZetTcpTransport *transport) {
    // A destroyed connection may still be on its way out on the loop thread
    // (its peer's close just arrived), or join the closing list when a
    // callback it was destroyed in returns.
    for (;;) {
        ZetTcpTransportExpireConnections(transport, ZET_TRUE);
        {
            ZetMutexGuard guard(&transport->lock);
            if (transport->destroyedLive == 0)
                break;
        }
        ZetThreadSleep(kDestructPoll);
    }
    FreeEngines(transport, transport->engineCount);
    ZetMutexDestruct(&transport->lock);
    ZetMutexDestruct(&transport->loadLock);
}

ZetTransport *ZetTcpTransportGetTransport(ZetTcpTransport *transport) {
    return &transport->table;
}

void ZetTcpTransportSetListenFlag(ZetTcpTransport *transport, uint8_t flag) {
    transport->listenFlag = flag;
}

void ZetTcpTransportSetClock(ZetTcpTransport *transport, ZetTransportClockFunction clock, void *context) {
    transport->clock = clock;
    transport->clockContext = context;
    // The engines' last decay times came from the previous clock. If the new one starts lower,
    // they would lie in its future and the load would stop decaying. Call this before there are
    // connections: no lock is taken, and close times already stamped would not compare with the
    // new clock.
    const ZetTime now = Now(transport);
    for (uint32_t i = 0; i < transport->engineCount; ++i)
        transport->engines[i].lastDecay = now;
}

// Works in two steps: entries are detached under the transport's lock and released after it is let
// go. Release takes that lock itself and waits for a callback on the loop thread, which may need
// the lock to finish.
void ZetTcpTransportExpireConnections(ZetTcpTransport *transport, ZetBool all) {
    ZetTcpConnection *expired = nullptr;
    {
        ZetMutexGuard guard(&transport->lock);
        const ZetTime now = all ? 0 : Now(transport);
        // The head is the oldest entry, so the first one within the limit ends the search. A
        // connection exactly at the limit stays.
        while (transport->closingHead != nullptr &&
               (all || now - transport->closingHead->closeTime > ZET_TCP_GRACEFUL_CLOSE_LIMIT)) {
            ZetTcpConnection *c = transport->closingHead;
            ClosingListUnlink(transport, c);
            // Set under the same lock under which SetCloseFlag reads it, so just one of the two
            // releases the connection. The list link is free after the unlink and now chains the
            // detached entries.
            c->expired = ZET_TRUE;
            c->closingNext = expired;
            expired = c;
        }
    }
    // The detached chain is newest first; release it oldest first.
    ZetTcpConnection *ordered = nullptr;
    // Detaching A, B and C gives the chain C, B, A; moving each entry to the front of a second
    // chain restores A, B, C.
    while (expired != nullptr) {
        ZetTcpConnection *next = expired->closingNext;
        expired->closingNext = ordered;
        ordered = expired;
        expired = next;
    }
    while (ordered != nullptr) {
        ZetTcpConnection *c = ordered;
        // The link must be read before Release frees the connection that holds it.
        ordered = c->closingNext;
        if (!all) {
            TcpTransportAddressText remote(&c->remoteAddress);
            ZET_LOG_WARNING(gZetTransportLogCategory, "Graceful shutdown with %s failed. %s. Closing connection %p.",
                            remote.text,
                            (c->closeFlags & ZET_TCP_CLOSE_SEND_DONE) ? "Remote end left open" : "Send blocked",
                            (void *)&c->table);
        }
        {
            // The loop thread may still be reading it at the gate.
            ZetMutexGuard guard(&c->lock);
            c->closeState = ZET_TCP_CLOSE_STATE_EXPIRED;
        }
        Release(c);
    }
}

// ---- Sockets ----

ZetTransportSocket *ZetTcpTransportCreateSocket(ZetTransport *transportObject, const ZetTransportAddress *local) {
    ZetTcpTransport *transport = TcpTransportTransportOf(transportObject);
    auto *s = static_cast<ZetTcpSocket *>(ZetAllocatorAllocate(transport->allocator, sizeof(ZetTcpSocket)));
    if (s == nullptr)
        return nullptr;
    memset(s, 0, sizeof(*s));
    s->table = &kTcpSocketTable;
    s->transport = transport;
    s->socket.handle = -1;
    const ZetSocketAddress *address = ZetTransportAddressGetSocketAddress(local);
    uint32_t mode = 0;
    // A socket with no address, or with one in active mode, cannot accept anything, so it gets no
    // listening handle and only starts connections.
    s->outgoingOnly = address == nullptr || (ZetTransportAddressGetConnectionMode(local, &mode) &&
                                             mode == ZET_TRANSPORT_CONNECTION_MODE_ACTIVE);
    if (address != nullptr) {
        // Outgoing connections bind to this address, and port 0 lets the system pick a free port
        // for each. The listening socket below uses the given address with its port.
        ZetSocketAddressCopyWithPort(&s->localAddress, address, 0);
        s->hasLocalAddress = ZET_TRUE;
    }
    if (!s->outgoingOnly) {
        if (ZetSocketConstructTcpListen(&s->socket, address) == nullptr) {
            ZetAllocatorDeallocate(transport->allocator, s, sizeof(ZetTcpSocket));
            return nullptr;
        }
        ZetSocketListenerConstruct(&s->listener, &s->socket);
        ZetSocketListenerSetCallback(&s->listener, OnAccept, ZET_SOCKET_CONDITION_ACCEPTING, s);
    }
    s->receiver = nullptr;
    s->engine = PickEngine(transport);
    {
        ZetMutexGuard guard(&transport->loadLock);
        // An outgoing-only socket is counted too, and ZetTcpTransportDestroySocket lowers the
        // count for both kinds.
        ++s->engine->listenerCount;
    }
    s->precedence = -1;
    return &s->table;
}

void ZetTcpTransportDestroySocket(ZetTransport *transportObject, ZetTransportSocket *socket) {
    ZetTcpSocket *s = TcpTransportSocketOf(socket);
    {
        ZetMutexGuard guard(&s->transport->loadLock);
        --s->engine->listenerCount;
    }
    if (!s->outgoingOnly) {
        ZetSocketListenerDestruct(&s->listener);
        ZetSocketDestruct(&s->socket);
    }
    ZetAllocatorDeallocate(TcpTransportTransportOf(transportObject)->allocator, s, sizeof(ZetTcpSocket));
}

// The receiver is stored before the listener joins the engine, since OnAccept may run at once and
// hands connections to it. Connections copy the receiver when they are made, so an outgoing-only
// socket must be started before it creates any.
ZetBool ZetTcpSocketStart(ZetTransportSocket *socket, ZetTransportReceiver *receiver) {
    ZetTcpSocket *s = TcpTransportSocketOf(socket);
    s->receiver = receiver;
    if (s->outgoingOnly)
        return ZET_TRUE;
    return ZetSocketEngineAddListener(s->engine->engine, &s->listener);
}

void ZetTcpSocketStop(ZetTransportSocket *socket) {
    ZetTcpSocket *s = TcpTransportSocketOf(socket);
    // A socket that was never started has no engine to leave. The listener goes before the
    // receiver is cleared, so that accepting ends first. Existing connections keep their own copy
    // of the receiver and go on calling it.
    if (!s->outgoingOnly && s->listener.engine != nullptr)
        ZetSocketEngineRemoveListener(s->listener.engine, &s->listener);
    s->receiver = nullptr;
}

ZetTransportConnection *ZetTcpSocketCreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *remote,
                                                     void *userData, int32_t *status) {
    ZetTcpSocket *s = TcpTransportSocketOf(socket);
    ZetTcpTransport *transport = s->transport;
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    const ZetSocketAddress *remoteAddress = ZetTransportAddressGetSocketAddress(remote);
    if (remoteAddress == nullptr)
        return nullptr;
    ZetTcpConnection *c = AllocateConnection(transport);
    if (c == nullptr)
        return nullptr;
    // Done before the new socket is opened, so that handles held by stuck connections are given
    // back first.
    ZetTcpTransportExpireConnections(transport, ZET_FALSE);
    c->remoteAddress = *remoteAddress;
    const ZetSocket *built = s->hasLocalAddress ? ZetSocketConstructTcpBound(&c->socket, &s->localAddress)
                                                : ZetSocketConstructTcp(&c->socket, remoteAddress->family);
    if (built == nullptr) {
        FreeConnectionMemory(transport, c);
        return nullptr;
    }
    if (ConstructConnection(c, true, s) == nullptr) {
        ZetSocketDestruct(&c->socket);
        FreeConnectionMemory(transport, c);
        return nullptr;
    }
    c->userData = userData;
    // Joined without a callback, so no connect event is delivered until one is set below. From
    // here on a failure goes through Release, because the connection is fully constructed and
    // counted.
    if (!ZetSocketEngineAddListener(c->engine->engine, &c->listener)) {
        Release(c);
        return nullptr;
    }
    const ZetSocketStatus connected = ZetSocketConnect(&c->socket, remoteAddress);
    TcpTransportAddressText text(remoteAddress);
    ZET_LOG_INFO(gZetTransportLogCategory, "TCP connection %p: Connect initiated: %s", (void *)&c->table, text.text);
    int32_t state;
    // A connect may succeed at once. The caller then gets CONNECTED as the status, and
    // OnConnectComplete is still set up to finish the switch to receiving and to report to the
    // receiver.
    if (connected == ZET_SOCKET_STATUS_OK)
        state = ZET_TRANSPORT_CONNECTION_CONNECTED;
    else if (connected == ZET_SOCKET_STATUS_WOULD_BLOCK || connected == ZET_SOCKET_STATUS_IN_PROGRESS)
        state = ZET_TRANSPORT_CONNECTION_CONNECTING;
    else {
        Release(c);
        return nullptr;
    }
    // Written before the callback is set, because the loop thread may run OnConnectComplete right
    // after that and change the state. The status returned to the caller comes from the local
    // value for the same reason.
    c->state = state;
    if (!ZetSocketListenerSetCallback(&c->listener, OnConnectComplete, ZET_SOCKET_CONDITION_CONNECTED, c)) {
        Release(c);
        return nullptr;
    }
    *status = state;
    return &c->table;
}

void ZetTcpSocketDestroyConnection(ZetTransportSocket *, ZetTransportConnection *connection) {
    ZetTcpConnection *c = ConnectionOf(connection);
    ZET_LOG_INFO(gZetTransportLogCategory, "TCP connection %p: destroying", (void *)connection);
    ZetSocketListenerSetCallback(&c->listener, nullptr, ZET_SOCKET_CONDITION_CONNECTED, nullptr);
    bool wasOpen, insideOwnCallback, otherThreadCallback;
    {
        ZetMutexGuard guard(&c->lock);
        wasOpen = c->state == ZET_TRANSPORT_CONNECTION_CONNECTED || c->state == ZET_TRANSPORT_CONNECTION_CONNECTING;
        const bool running = c->callbacksInProgress > 0;
        const bool ownerHere = c->gateOwnerRecorded && pthread_equal(c->gateOwner, pthread_self());
        // Three cases follow from these two values: called from inside the connection's own
        // callback, called while another thread runs one, or called with none running.
        insideOwnCallback = running && ownerHere;
        otherThreadCallback = running && !ownerHere;
        c->state = ZET_TRANSPORT_CONNECTION_CLOSED;
        // Closes the gate to new callbacks, so only one that is already running has to be dealt
        // with.
        c->closeState = ZET_TCP_CLOSE_STATE_DESTROYING;
        // From inside a callback, the running one may be the connect callback itself, and
        // OnConnectComplete sets this flag when it returns. Setting it here could let GateLeave
        // free the connection while OnConnectComplete still uses it.
        if (!insideOwnCallback)
            c->closeFlags |= ZET_TCP_CLOSE_NO_CONNECT_CALLBACK;
    }
    // If the state was already closed, the sender has been closed or told to close before.
    if (wasOpen)
        ZetAsyncSenderCloseGracefully(&c->sender);
    if (otherThreadCallback) {
        // Passing once through the gate waits for the other thread's callback to end, so the
        // user's data is no longer in use when this returns. The caller must not hold a lock that
        // the callback needs, or both would wait forever.
        ZetSemaphoreWait(&c->gate, ZET_TIME_INFINITE);
        ZetSemaphoreRelease(&c->gate);
    }
    bool release = false;
    {
        ZetMutexGuard guard(&c->lock);
        // Set only after the wait: while it is missing the flags are incomplete, so no other
        // thread can free the connection during this function. The count below rises under the
        // same hold of the connection's lock, before any release can lower it.
        c->closeFlags |= ZET_TCP_CLOSE_USER_DESTROYED;
        {
            ZetMutexGuard transportGuard(&c->transport->lock);
            ++c->transport->destroyedLive;
        }
        // Inside its own callback the connection is left for the outermost GateLeave to finish.
        // Otherwise it is freed now if all else is done, or waits in the closing list for the
        // remaining flags or for expiry.
        if (insideOwnCallback)
            c->closeState = ZET_TCP_CLOSE_STATE_DESTROYED_IN_CALLBACK;
        else if (c->closeFlags == ZET_TCP_CLOSE_ALL)
            release = true;
        else
            AddToClosingList(c);
    }
    if (release)
        Release(c);
}

ZetBool ZetTcpSocketGetLocalAddress(ZetTransportSocket *socket, ZetTransportAddress *address) {
    ZetTcpSocket *s = TcpTransportSocketOf(socket);
    ZetTransport *transport = &s->transport->table;
    if (!s->outgoingOnly) {
        ZetSocketAddress local;
        memset(&local, 0, sizeof(local));
        // Asking the socket gives the port the system chose when port 0 was requested. If the
        // query fails, the address prepared here, IPv4 with all else zero, is what the caller
        // gets.
        local.family = AF_INET;
        ZetSocketGetLocalAddress(&s->socket, &local);
        return ZetTransportAddressConstructFromSocketAddress(address, transport, &local) != nullptr;
    }
    ZetTransportAddress *built = s->hasLocalAddress
                                     ? ZetTransportAddressConstructFromSocketAddress(address, transport, &s->localAddress)
                                     : ZetTransportAddressConstructDefault(address, transport);
    if (built == nullptr)
        return ZET_FALSE;
    // The mode marks the address as outgoing-only, so a socket created from it is of the same kind
    // again.
    ZetTransportAddressSetConnectionMode(address, ZET_TRANSPORT_CONNECTION_MODE_ACTIVE);
    return ZET_TRUE;
}

ZetBool ZetTcpSocketGetPrecedence(ZetTransportSocket *socket, int32_t *precedence) {
    ZetTcpSocket *s = TcpTransportSocketOf(socket);
    // A value set by the user comes first. Without one, a listening socket is asked, while an
    // outgoing-only socket has no handle to ask and leaves the output untouched.
    if (s->precedence >= 0) {
        *precedence = s->precedence;
        return ZET_TRUE;
    }
    if (s->outgoingOnly)
        return ZET_FALSE;
    return ZetSocketGetPrecedence(&s->socket, precedence) == ZET_SOCKET_STATUS_OK;
}

ZetBool ZetTcpSocketSetPrecedence(ZetTransportSocket *socket, int32_t precedence) {
    ZetTcpSocket *s = TcpTransportSocketOf(socket);
    // The value is kept only if the listening socket took it, so the stored precedence does not
    // differ from the one in force. ConstructConnection applies it to later connections; existing
    // ones stay as they are.
    if (!s->outgoingOnly && ZetSocketSetPrecedence(&s->socket, precedence) != ZET_SOCKET_STATUS_OK)
        return ZET_FALSE;
    s->precedence = precedence;
    return ZET_TRUE;
}

// An address without a socket address is judged compatible: nothing says otherwise.
ZetBool ZetTcpSocketIsAddressCompatible(ZetTransportSocket *socket, const ZetTransportAddress *address) {
    ZetTcpSocket *s = TcpTransportSocketOf(socket);
    const ZetSocketAddress *other = ZetTransportAddressGetSocketAddress(address);
    if (!s->hasLocalAddress || other == nullptr)
        return ZET_TRUE;
    // Only the family counts: an IPv4 socket rejects an IPv6 address but accepts any IPv4 one.
    return s->localAddress.family == other->family;
}

// ---- Connections ----

int32_t ZetTcpConnectionGetState(ZetTransportConnection *connection) {
    ZetTcpConnection *c = ConnectionOf(connection);
    ZetMutexGuard guard(&c->lock);
    return c->state;
}

// Ends sending only. The state reads closed at once, but received data still reaches the receiver
// until the peer closes, and the user still has to destroy the connection. The lock is let go
// before the sender is called, because OnSenderClose takes it.
void ZetTcpConnectionShutDown(ZetTransportConnection *connection) {
    ZetTcpConnection *c = ConnectionOf(connection);
    ZET_LOG_INFO(gZetTransportLogCategory, "TCP connection %p: Shutting down.", (void *)connection);
    {
        ZetMutexGuard guard(&c->lock);
        c->state = ZET_TRANSPORT_CONNECTION_CLOSED;
    }
    ZetAsyncSenderCloseGracefully(&c->sender);
}

// Wraps the data as a single buffer and passes it on. The connection's state is not checked here;
// the result is the sender's own answer.
ZetBool ZetTcpConnectionSend(ZetTransportConnection *connection, const void *data, ZetSizeT length) {
    const ZetSocketBuffer buffer = {data, length};
    return ZetAsyncSenderSendMsg(&ConnectionOf(connection)->sender, &buffer, 1);
}

ZetBool ZetTcpConnectionSendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers, ZetSizeT count) {
    return ZetAsyncSenderSendMsg(&ConnectionOf(connection)->sender, buffers, count);
}
