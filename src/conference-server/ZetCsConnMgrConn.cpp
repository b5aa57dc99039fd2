// Connections of the conference-server connection manager: states, references,
// the abort and auto-close timers, framing, and the two halves of every close
// (Close under the connection lock takes the transport parts out, Stop outside
// it cancels and destroys them). Upward callbacks run under the callback guard
// with no connection lock held.
#include "conference-server/ZetCsConnMgrInternal.h"

#include <inttypes.h>

namespace {

// Enters the guard, makes the callback, leaves; skipped once the connection is being deleted.
template <typename F> void Guarded(ZetCsConnMgrConn *c, F callback) {
    // No connection lock may be held here: the callback may call straight back into functions such
    // as ConnSendMsg, which take it.
    if (!ZetCsCallbackGuardEnter(&c->guard))
        return;
    callback();
    ZetCsCallbackGuardLeave(&c->guard);
}

// Called after ConnStop, and just by the path whose ConnClose returned true. That happens once in
// a connection's life, so the owner hears closed at most once.
void CallClosed(ZetCsConnMgrConn *c) {
    Guarded(c, [c] { c->callbacks.closed(c, c->userData); });
}

// Needs the connection lock. The caller becomes the timer's owner, together with the connection
// reference the timer holds; null means there is nothing to cancel.
ZetCsTimer *TakeTimer(ZetCsTimer **field) {
    ZetCsTimer *timer = *field;
    // The expiry handler running on this thread clears its own field.
    if (timer == nullptr || ZetTimerIsRunningInCurrentThread(&timer->timer))
        return nullptr;
    *field = nullptr;
    return timer;
}

ZetBool TimerStart(ZetCsConnMgrConn *c, ZetCsTimer **field, ZetTime time, ZetTimerCallback expired,
                   const char *name) {
    // Zero or a negative time means no limit is wanted, so this reports success without a timer
    // and false is left for real failures.
    if (time <= 0)
        return ZET_TRUE;
    if (*field != nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "%s %p failed, timer already running.", name, (void *)c);
        return ZET_FALSE;
    }
    ZetCsTimer *timer = ZetCsTimerCreate(expired, c, c->timerManager, c->allocator);
    if (timer == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "%s %p failed, Timer create failed.", name, (void *)c);
        return ZET_FALSE;
    }
    // This reference belongs to the timer and keeps the connection alive until expiry. Whoever
    // gets the timer out of the field releases it: TimerExpired at its end, or CancelTimer.
    ZetCsConnMgrConnAddRef(c);
    *field = timer;
    // Callers hold the connection lock, so even an immediate expiry waits for it in TimerExpired
    // and then finds its own timer in the field.
    ZetTimerStart(&timer->timer, time);
    return ZET_TRUE;
}

// Both expiries: stale when the field no longer holds this timer (whoever took
// it out cancels and destroys it); otherwise close when still in `closeIn`.
void TimerExpired(ZetTimer *timer, ZetCsConnMgrConn *c, ZetCsTimer *ZetCsConnMgrConn::*field,
                  ZetCsConnMgrConnState closeIn, const char *name) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "%s %p.", name, (void *)c);
    ZetCsConnMgrTaken taken{};
    bool closed = false;
    {
        // Expiry races with ConnClose, ConnEstablished and StopAutoClose; the lock decides which
        // side gets the timer out of the field. The cast below relies on the ZetTimer being the
        // first member of ZetCsTimer.
        ZetMutexGuard locked(&c->lock);
        if (c->*field == nullptr || c->*field != reinterpret_cast<ZetCsTimer *>(timer)) {
            CM_LOG(ZET_LOG_LEVEL_INFO, "%s %p timeout ignored.", name, (void *)c);
            // Nothing is freed or released on this path, because the side that emptied the field
            // does both in CancelTimer. Doing it here too would drop the reference twice.
            return;
        }
        // Emptied before ConnClose, so that its TakeTimer finds null for this timer and hands over
        // just the other one. This handler destroys its own timer below.
        c->*field = nullptr;
        if (c->state == closeIn)
            closed = ZetCsConnMgrConnClose(c, &taken);
    }
    if (closed) {
        ZetCsConnMgrConnStop(c, &taken);
        CallClosed(c);
    }
    // Runs whether or not the connection was closed. The timer's reference has kept the connection
    // valid up to here, and after the release it may be gone.
    ZetCsTimerDestroy(reinterpret_cast<ZetCsTimer *>(timer));
    ZetCsConnMgrConnRelease(c);
}

// A connect that runs out of time is reported through the closed callback, with no established
// callback before it.
void AbortExpired(ZetTimer *timer, void *data) {
    TimerExpired(timer, static_cast<ZetCsConnMgrConn *>(data), &ZetCsConnMgrConn::abortTimer, ZET_CS_CONN_CONNECTING,
                 "ConnAbortExpired");
}

void AutoCloseExpired(ZetTimer *timer, void *data) {
    TimerExpired(timer, static_cast<ZetCsConnMgrConn *>(data), &ZetCsConnMgrConn::autoCloseTimer, ZET_CS_CONN_OPEN,
                 "AutoCloseExpired");
}

ZetBool AbortTimerStart(ZetCsConnMgrConn *c, ZetTime time) {
    return TimerStart(c, &c->abortTimer, time, AbortExpired, "AbortTimerStart");
}

ZetBool AutoCloseStart(ZetCsConnMgrConn *c, ZetTime time) {
    return TimerStart(c, &c->autoCloseTimer, time, AutoCloseExpired, "AutoCloseStart");
}

// Takes the timer out of its field but does not stop it. The caller passes the result to
// CancelTimer after releasing the lock; an expiry in between finds the field empty and is ignored.
ZetCsTimer *AbortTimerStop(ZetCsConnMgrConn *c) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "AbortTimerStop %p.", (void *)c);
    return TakeTimer(&c->abortTimer);
}

ZetCsTimer *AutoCloseStop(ZetCsConnMgrConn *c) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "AutoCloseStop %p.", (void *)c);
    return TakeTimer(&c->autoCloseTimer);
}

// Second half of TakeTimer, to be called without the connection lock: the expiry handler takes
// that lock, so a stop that waits for a running handler would never return. The caller needs a
// reference of its own, as the one dropped at the end could be the last.
void CancelTimer(ZetCsConnMgrConn *c, ZetCsTimer *timer) {
    if (timer == nullptr)
        return;
    CM_LOG(ZET_LOG_LEVEL_INFO, "CancelTimer %p on %p.", (void *)timer, (void *)c);
    ZetTimerStop(&timer->timer);
    ZetCsTimerDestroy(timer);
    ZetCsConnMgrConnRelease(c);
}

struct FramerContext {
    ZetCsConnMgrConn *connection;
    // The guard held by ConnRecvMsg, passed along so that FramerRecv can open that same lock
    // around the callback.
    ZetMutexGuard *locked;
};

// Called from within ZetStreamFramerDataReceived with the connection lock held, possibly several
// times for one received buffer.
void FramerRecv(ZetStreamFramer *, const uint8_t *data, ZetSizeT length, ZetBool complete, uint32_t, void *context) {
    auto *f = static_cast<FramerContext *>(context);
    ZetCsConnMgrConn *c = f->connection;
    if (!complete || length == 0) {
        CM_LOG(ZET_LOG_LEVEL_WARNING, "FramerRecv %p provided incomplete or zero length message.", (void *)c);
        return;
    }
    // The lock was open during the previous message's callback, so the state may have changed. If
    // the owner deletes the connection while handling the first of three messages in a buffer, the
    // other two are dropped here.
    if (c->state == ZET_CS_CONN_CLOSED || c->state == ZET_CS_CONN_DELETED)
        return;
    CM_LOG(ZET_LOG_LEVEL_INFO, "FramerRecv %p complete message received (len=%zu).", (void *)c, (size_t)length);
    // Opens the lock for the rest of this scope and takes it again before the framer goes on.
    // Meanwhile framerBusy keeps a second receive out of the framer.
    ZetMutexUnlockedScope unlocked(*f->locked);
    Guarded(c, [&] { c->callbacks.messageReceived(c, c->userData, data, length); });
}

// Runs inside ConnSendMsg with the connection lock held, so ConnClose cannot take
// transportConnection away during the send.
ZetBool FramerSend(ZetStreamFramer *, const ZetSocketBuffer *buffers, ZetSizeT count, void *data) {
    return ZetTransportConnectionSendMsg(static_cast<ZetCsConnMgrConn *>(data)->transportConnection, buffers, count);
}

// Reached only when the last reference goes. Timers and the transport connection each hold one, so
// none of them can still be attached here.
void CsConnMgrConnDestroy(ZetCsConnMgrConn *c) {
    if (c->state != ZET_CS_CONN_DELETED)
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr Connection that has not been deleted is being destroyed.");
    CM_LOG(ZET_LOG_LEVEL_INFO, "Connection %p (id=%" PRIu64 ") destroyed", (void *)c, c->id);
    if (c->framed)
        ZetPacketStreamFramerDestruct(&c->framer);
    ZetCsCallbackGuardDestruct(&c->guard);
    ZetMutexDestruct(&c->lock);
    // Copied first, because the record that holds the pointer is destroyed before its memory is
    // given back.
    ZetAllocator *allocator = c->allocator;
    c->~ZetCsConnMgrConn();
    ZetAllocatorDeallocate(allocator, c, sizeof(ZetCsConnMgrConn));
}

} // namespace

// The new connection is IDLE and its single reference belongs to the caller. The callbacks are
// copied, but the timer manager, owner and allocator are kept as pointers and must outlive the
// connection.
ZetCsConnMgrConn *ZetCsConnMgrConnCreate(uint64_t id, ZetTimerManager *timerManager, ZetBool secure, ZetBool framed,
                                         ZetCsConnMgr *owner, void *userData,
                                         const ZetCsConnMgrConnCallbacks *callbacks, ZetAllocator *allocator) {
    void *memory = ZetAllocatorAllocate(allocator, sizeof(ZetCsConnMgrConn));
    if (memory == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgrConnCreate failed: could not allocate connection.");
        return nullptr;
    }
    // The empty braces zero the record. Later code depends on it: null timer fields let TimerStart
    // run, and a null transport tells ConnStop that it has no socket to destroy.
    auto *c = new (memory) ZetCsConnMgrConn{};
    c->id = id;
    c->timerManager = timerManager;
    c->owner = owner;
    c->allocator = allocator;
    c->secure = secure;
    c->framed = framed;
    c->callbacks = *callbacks;
    c->state = ZET_CS_CONN_IDLE;
    c->references = 1;
    c->userData = userData;
    const char *failure = nullptr;
    // Mutex, guard and framer are built in this order, and each failing branch undoes the ones
    // before it in reverse. A further member built here needs its undo step in every later branch.
    if (ZetMutexConstruct(&c->lock) == nullptr)
        failure = "could not construct mutex.";
    else if (ZetCsCallbackGuardConstruct(&c->guard, ZET_FALSE, allocator) == nullptr) {
        failure = "could not construct callback guard.";
        ZetMutexDestruct(&c->lock);
    } else if (framed && ZetPacketStreamFramerConstruct(&c->framer, ZET_TRUE, allocator) == nullptr) {
        failure = "could not construct framer.";
        ZetCsCallbackGuardDestruct(&c->guard);
        ZetMutexDestruct(&c->lock);
    }
    if (failure != nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgrConnCreate failed: %s", failure);
        c->~ZetCsConnMgrConn();
        ZetAllocatorDeallocate(allocator, c, sizeof(ZetCsConnMgrConn));
        return nullptr;
    }
    CM_LOG(ZET_LOG_LEVEL_INFO, "Connection %p created (id=%" PRIu64 ", timerMgr=%p, isSecure=%d, owner=%p)", (void *)c,
           id, (void *)timerManager, (int)secure, (void *)owner);
    return c;
}

// Relaxed order is enough, since the caller must already hold a reference or the connection lock's
// protection. Null passes through unchanged.
ZetCsConnMgrConn *ZetCsConnMgrConnAddRef(ZetCsConnMgrConn *connection) {
    if (connection != nullptr)
        connection->references.fetch_add(1, std::memory_order_relaxed);
    return connection;
}

ZetBool ZetCsConnMgrConnRelease(ZetCsConnMgrConn *connection) {
    // fetch_sub returns the count before the subtraction: from 2 it returns 2 and the connection
    // lives on, from 1 it returns 1 and this caller destroys it. The acquire-release order lets
    // the destroying thread see what other threads wrote before their releases.
    if (connection == nullptr || connection->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return ZET_FALSE;
    CsConnMgrConnDestroy(connection);
    return ZET_TRUE;
}

// True goes to one caller only, which must then release the lock and pass the same record to
// ConnStop. False leaves the record untouched. An IDLE connection can be closed too.
ZetBool ZetCsConnMgrConnClose(ZetCsConnMgrConn *c, ZetCsConnMgrTaken *taken) {
    ZET_ASSERT_LOCKED(&c->lock);
    if (c->state == ZET_CS_CONN_CLOSED || c->state == ZET_CS_CONN_DELETED)
        return ZET_FALSE;
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnClose %p.", (void *)c);
    taken->abortTimer = AbortTimerStop(c);
    taken->autoCloseTimer = AutoCloseStop(c);
    taken->socket = c->socket;
    taken->transport = c->transport;
    taken->transportConnection = c->transportConnection;
    // With the fields nulled under the lock, the parts belong to the taken record alone and cannot
    // be destroyed twice.
    c->socket = nullptr;
    c->transport = nullptr;
    c->transportConnection = nullptr;
    c->state = ZET_CS_CONN_CLOSED;
    return ZET_TRUE;
}

// Needs the connection lock released and a reference held by the caller, because up to three
// references are dropped here: one for each timer and one for the transport connection. An empty
// record makes this a no-op.
void ZetCsConnMgrConnStop(ZetCsConnMgrConn *c, ZetCsConnMgrTaken *taken) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnStop %p (abortTimer=%p, autoCloseTimer=%p, tansConn=%p, socket=%p, transport=%p).",
           (void *)c, (void *)taken->abortTimer, (void *)taken->autoCloseTimer, (void *)taken->transportConnection,
           (void *)taken->socket, (void *)taken->transport);
    CancelTimer(c, taken->abortTimer);
    CancelTimer(c, taken->autoCloseTimer);
    // The transport connection goes before the socket it was made on. Its reference was taken when
    // ConnEstablish or ConnAccepted stored it.
    if (taken->transportConnection != nullptr) {
        ZetTransportSocketDestroyConnection(taken->socket, taken->transportConnection);
        ZetCsConnMgrConnRelease(c);
    }
    // A null transport marks an accepted connection, whose socket was not made for it, so that
    // socket is neither stopped nor destroyed here.
    if (taken->transport != nullptr) {
        ZetTransportSocketStop(taken->socket);
        ZetTransportDestroySocket(taken->transport, taken->socket);
    }
    *taken = ZetCsConnMgrTaken{};
}

// True with *complete false means the connect is in progress and ConnEstablished finishes it.
// After a failure up to and including the abort timer the connection is still IDLE and can be
// tried again; after a later one it is CLOSED for good. Failures are reported by the return value,
// with no closed callback.
ZetBool ZetCsConnMgrConnEstablish(ZetCsConnMgrConn *c, ZetTransport *transport, ZetTransportReceiver *receiver,
                                  const ZetString *remoteText, ZetTime abortTime, ZetTime autoCloseTime,
                                  const ZetCsConnMgrTlsInfo *tls, int32_t precedence, ZetBool *complete) {
    *complete = ZET_FALSE;
    CM_LOG(ZET_LOG_LEVEL_INFO, "Connection %p establishing to %s (connAbortTime=%lld, autoCloseTime=%lld)", (void *)c,
           ZetStringCStr(remoteText), (long long)abortTime, (long long)autoCloseTime);
    ZetMutexGuard locked(&c->lock);
    if (c->state != ZET_CS_CONN_IDLE) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "Connection %p already active, can not establish a connection.", (void *)c);
        return ZET_FALSE;
    }
    ZetTransportAddress remote, local;
    if (ZetTransportAddressConstructFromString(&remote, transport, ZetStringCStr(remoteText),
                                               ZetStringLength(remoteText)) == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnEstablish %p failed, could not create transport address.", (void *)c);
        return ZET_FALSE;
    }
    // Destroys the addresses on each way out. The local pointer stays null until that address is
    // built, so a failed construction is not destructed.
    struct Addresses {
        ZetTransportAddress *remote, *local = nullptr;
        ~Addresses() {
            ZetTransportAddressDestruct(remote);
            if (local != nullptr)
                ZetTransportAddressDestruct(local);
        }
    } addresses{&remote};
    if (ZetTransportAddressConstructDefault(&local, transport) == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnEstablish %p failed, could not construct default transport address.",
               (void *)c);
        return ZET_FALSE;
    }
    addresses.local = &local;
    // The server's chain and host name are checked in the handshake, before
    // anything of ours is sent; only the owner's explicit choice turns that off.
    if (tls != nullptr &&
        (!ZetCsTlsTransportAddressSetTlsInfo(&local, tls->certificate, tls->privateKey, tls->privateKeyPassword,
                                             tls->authorityList, ZET_FALSE, !tls->skipServerVerification) ||
         (tls->skipServerVerification && !ZetCsTlsTransportAddressDisableServerVerification(&local)))) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnEstablish %p failed, could not add security information.", (void *)c);
        return ZET_FALSE;
    }
    ZetTransportSocket *socket = ZetTransportCreateSocket(transport, &local);
    if (socket == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnEstablish %p failed, could not create transport socket.", (void *)c);
        return ZET_FALSE;
    }
    // A socket without the wanted precedence still carries the connection, so a failure is only
    // logged.
    if (precedence != -1 && !ZetTransportSocketSetPrecedence(socket, precedence))
        CM_LOG(ZET_LOG_LEVEL_WARNING, "ConnEstablish %p: could not set precedence", (void *)c);
    if (!ZetTransportSocketStart(socket, receiver)) {
        ZetTransportDestroySocket(transport, socket);
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnEstablish %p failed, could not create transport socket.", (void *)c);
        return ZET_FALSE;
    }
    c->socket = socket;
    c->transport = transport;
    if (!AbortTimerStart(c, abortTime)) {
        // No transport connection exists yet, so the socket is taken back by hand and the state
        // stays IDLE. The lock is released first, as a socket stop that waits for the engine
        // threads could otherwise wait on one that wants this lock.
        c->socket = nullptr;
        c->transport = nullptr;
        locked.Release();
        ZetTransportSocketStop(socket);
        ZetTransportDestroySocket(transport, socket);
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnEstablish %p failed, could not start abort timer.", (void *)c);
        return ZET_FALSE;
    }
    // From here on the abort timer, and perhaps a transport connection, is attached, so failures
    // take the full close path. The lambda releases the lock, and the caller must return at once.
    auto closeAndStop = [&](const char *message) {
        ZetCsConnMgrTaken taken{};
        ZetCsConnMgrConnClose(c, &taken);
        locked.Release();
        ZetCsConnMgrConnStop(c, &taken);
        CM_LOG(ZET_LOG_LEVEL_ERROR, message, (void *)c);
        return ZET_FALSE;
    };
    int32_t status = ZET_TRANSPORT_CONNECTION_CLOSED;
    // The lock stays held across this call. An event that arrives at once on an engine thread
    // therefore waits in ConnEstablished until the state below is set, and does not find IDLE.
    ZetTransportConnection *transportConnection = ZetTransportSocketCreateConnection(socket, &remote, c, &status);
    if (transportConnection != nullptr) {
        c->transportConnection = transportConnection;
        // The transport now holds c as its user pointer; this reference covers it until ConnStop
        // destroys the transport connection.
        ZetCsConnMgrConnAddRef(c);
    }
    if (transportConnection == nullptr || status == ZET_TRANSPORT_CONNECTION_CLOSED)
        return closeAndStop("ConnEstablish %p failed, could not create transport connection.");
    if (status == ZET_TRANSPORT_CONNECTION_CONNECTING) {
        // Only stored for now, so the auto-close period counts from the moment the connection
        // opens and not from the start of the connect. The abort timer keeps running meanwhile.
        c->pendingAutoCloseTime = autoCloseTime;
        c->state = ZET_CS_CONN_CONNECTING;
        CM_LOG(ZET_LOG_LEVEL_INFO, "ConnEstablish %p in progress.", (void *)c);
        return ZET_TRUE;
    }
    ZetTransportConnectionSetNoDelay(transportConnection, ZET_TRUE);
    // Reached when the transport connected at once. The caller is still waiting for the result, so
    // a timer failure can fail the whole call.
    if (!AutoCloseStart(c, autoCloseTime))
        return closeAndStop("ConnEstablish %p failed, could not start autoclose timer.");
    ZetCsTimer *abort = AbortTimerStop(c);
    c->state = ZET_CS_CONN_OPEN;
    *complete = ZET_TRUE;
    locked.Release();
    CancelTimer(c, abort);
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnEstablish %p established complete connection.", (void *)c);
    return ZET_TRUE;
}

// Finishes a connect that ConnEstablish left in CONNECTING. A true result means the connection was
// opened, even if the owner closes or deletes it during the callback.
ZetBool ZetCsConnMgrConnEstablished(ZetCsConnMgrConn *c) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnEstablished %p.", (void *)c);
    ZetCsTimer *abort = nullptr;
    {
        ZetMutexGuard locked(&c->lock);
        // The abort timer or a delete may have reached the lock first; the event is then late and
        // the owner must not hear established.
        if (c->state == ZET_CS_CONN_CLOSED || c->state == ZET_CS_CONN_DELETED) {
            CM_LOG(ZET_LOG_LEVEL_INFO, "ConnEstablished %p not accepted - connection already closed.", (void *)c);
            return ZET_FALSE;
        }
        if (c->state != ZET_CS_CONN_CONNECTING) {
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnEstablished %p failed, unexpected state.", (void *)c);
            return ZET_FALSE;
        }
        ZetTransportConnectionSetNoDelay(c->transportConnection, ZET_TRUE);
        if (!AutoCloseStart(c, c->pendingAutoCloseTime))
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnEstablished %p could not start autoclose timer.", (void *)c);
        abort = AbortTimerStop(c);
        // Keeps the connection alive through the callback, in which the owner may delete it and
        // release its own reference.
        ZetCsConnMgrConnAddRef(c);
        c->state = ZET_CS_CONN_OPEN;
    }
    CancelTimer(c, abort);
    Guarded(c, [c] { c->callbacks.established(c, c->userData); });
    ZetCsConnMgrConnRelease(c);
    return ZET_TRUE;
}

// Opens an IDLE connection around a transport connection that already exists; no established
// callback is made here. On false nothing was stored or referenced, so the transport connection is
// still the caller's.
ZetBool ZetCsConnMgrConnAccepted(ZetCsConnMgrConn *c, ZetTransportConnection *transportConnection,
                                 ZetTransportSocket *socket, ZetTime autoCloseTime) {
    ZetMutexGuard locked(&c->lock);
    if (c->state != ZET_CS_CONN_IDLE) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnAccepted %p already active, can not accept a connection.", (void *)c);
        return ZET_FALSE;
    }
    // Held for the transport connection, as in ConnEstablish, and released by ConnStop.
    // c->transport stays null, which keeps ConnStop away from the socket.
    ZetCsConnMgrConnAddRef(c);
    c->socket = socket;
    c->transportConnection = transportConnection;
    c->state = ZET_CS_CONN_OPEN;
    if (!AutoCloseStart(c, autoCloseTime))
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnAccepted %p could not start autoclose timer.", (void *)c);
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnAccepted %p (socket=%p, autoCloseTime=%lld).", (void *)c, (void *)socket,
           (long long)autoCloseTime);
    return ZET_TRUE;
}

// False means another path closed the connection first, and no second closed callback follows.
ZetBool ZetCsConnMgrConnClosed(ZetCsConnMgrConn *c) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnClosed %p.", (void *)c);
    ZetCsConnMgrTaken taken{};
    {
        ZetMutexGuard locked(&c->lock);
        if (!ZetCsConnMgrConnClose(c, &taken))
            return ZET_FALSE;
        // ConnStop drops the transport connection's reference, which could be the last one, yet
        // the callback below still needs the connection.
        ZetCsConnMgrConnAddRef(c);
    }
    ZetCsConnMgrConnStop(c, &taken);
    CallClosed(c);
    ZetCsConnMgrConnRelease(c);
    return ZET_TRUE;
}

// The deleting side gets no closed callback. The caller must hold a reference, since ConnStop may
// drop the others.
ZetBool ZetCsConnMgrConnDelete(ZetCsConnMgrConn *c) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnDelete %p.", (void *)c);
    ZetCsConnMgrTaken taken{};
    {
        ZetMutexGuard locked(&c->lock);
        if (c->state == ZET_CS_CONN_DELETED)
            return ZET_FALSE;
        // The result is not needed: for a connection already CLOSED the record stays empty and
        // ConnStop does nothing. The state still moves on to DELETED, so a second delete returns
        // false.
        ZetCsConnMgrConnClose(c, &taken);
        c->state = ZET_CS_CONN_DELETED;
    }
    ZetCsConnMgrConnStop(c, &taken);
    // Comes after the transport parts are gone and with the lock released, because a callback
    // still running may need that lock to finish.
    ZetCsCallbackGuardDisable(&c->guard);
    return ZET_TRUE;
}

ZetBool ZetCsConnMgrConnRecvMsg(ZetCsConnMgrConn *c, const uint8_t *data, ZetSizeT length) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnRecvMsg %p (msgBufLen=%zu).", (void *)c, (size_t)length);
    ZetMutexGuard locked(&c->lock);
    // CONNECTING is allowed because data can get here before the established event has been
    // handled.
    if (c->state != ZET_CS_CONN_CONNECTING && c->state != ZET_CS_CONN_OPEN) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnRecvMsg %p not open or connecting, can not receive messages.", (void *)c);
        return ZET_FALSE;
    }
    // The lock is open during each message callback, so another receive can get this far while the
    // framer is halfway through a buffer. Letting it in would mix two buffers in one framer.
    if (c->framerBusy) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnRecvMsg %p failed, framer already in use.", (void *)c);
        return ZET_FALSE;
    }
    // Holds the connection through the callbacks, where the owner may delete it and release its
    // reference.
    ZetCsConnMgrConnAddRef(c);
    ZetBool result = ZET_TRUE;
    if (c->framed) {
        c->framerBusy = ZET_TRUE;
        FramerContext context{c, &locked};
        // Calls FramerRecv for the messages it completes and returns with the lock held again, so
        // framerBusy is cleared and a broken stream closed under the lock.
        result = ZetStreamFramerDataReceived(&c->framer.baseFramer, data, length, 0, FramerRecv, &context);
        c->framerBusy = ZET_FALSE;
        ZetCsConnMgrTaken taken{};
        bool closed = false;
        if (!result) {
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnRecvMsg %p StreamFramer error, data probably invalid or corrupted.",
                   (void *)c);
            // A broken stream cannot be framed again and the transport cannot
            // act on the error: close the connection rather than drop all that follows.
            closed = ZetCsConnMgrConnClose(c, &taken);
        }
        locked.Release();
        if (closed) {
            ZetCsConnMgrConnStop(c, &taken);
            CallClosed(c);
        }
    } else {
        // Without framing the bytes go up just as the transport delivered them; nothing here
        // restores message boundaries.
        CM_LOG(ZET_LOG_LEVEL_INFO, "ConnRecvMsg %p message received (len=%zu).", (void *)c, (size_t)length);
        locked.Release();
        Guarded(c, [&] { c->callbacks.messageReceived(c, c->userData, data, length); });
    }
    ZetCsConnMgrConnRelease(c);
    return result;
}

ZetBool ZetCsConnMgrConnSendMsg(ZetCsConnMgrConn *connection, const void *data, ZetSizeT length) {
    if (connection == nullptr)
        return ZET_FALSE;
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnSendMsg %p (msgBufLen=%zu).", (void *)connection, (size_t)length);
    // Held for the whole send, so messages from several threads do not mix. In both accepted
    // states transportConnection is set, because it is stored before the state changes.
    ZetMutexGuard locked(&connection->lock);
    if (connection->state != ZET_CS_CONN_CONNECTING && connection->state != ZET_CS_CONN_OPEN)
        return ZET_FALSE;
    if (connection->framed)
        return ZetStreamFramerSend(&connection->framer.baseFramer, data, length, ZET_TRUE, FramerSend, connection);
    return ZetTransportConnectionSend(connection->transportConnection, data, length);
}

// On success the caller owns the string in out and must destruct it. On null there is nothing to
// destruct: out was either never constructed or already cleaned up.
ZetString *ZetCsConnMgrConnGetLocalAddressStr(ZetCsConnMgrConn *connection, ZetString *out) {
    if (connection == nullptr || out == nullptr)
        return nullptr;
    ZetMutexGuard locked(&connection->lock);
    ZetTransportAddress address;
    if (connection->state != ZET_CS_CONN_OPEN ||
        !ZetTransportConnectionGetLocalAddress(connection->transportConnection, &address))
        return nullptr;
    struct AddressScope {
        ZetTransportAddress *a;
        ~AddressScope() { ZetTransportAddressDestruct(a); }
    } scope{&address};
    if (ZetStringConstructDefault(out, connection->allocator) == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnGetLocalAddressStr failed - StringConstructDefault failed.");
        return nullptr;
    }
    if (!ZetStringReserve(out, 128)) {
        CM_LOG(ZET_LOG_LEVEL_ERROR,
               "ConnGetLocalAddressStr failed - StringReserve failed allocating minimum string buffer.");
        ZetStringDestruct(out);
        return nullptr;
    }
    // The capacity does not count the terminator, hence the extra one: a capacity of 128 gives a
    // buffer of 129 bytes.
    ZetSizeT length = ZetTransportAddressGetAddressAsStr(&address, out->chars, out->capacity + 1);
    // The returned length is that of the full text, even if it did not fit. With a capacity of 128
    // and a result of 150, the string is grown to at least 150 and the address written again.
    if (length > out->capacity) {
        if (!ZetStringReserve(out, length)) {
            CM_LOG(ZET_LOG_LEVEL_ERROR,
                   "ConnGetLocalAddressStr failed - StringReserve failed reallocating string buffer.");
            ZetStringDestruct(out);
            return nullptr;
        }
        const ZetSizeT again = ZetTransportAddressGetAddressAsStr(&address, out->chars, out->capacity + 1);
        // A second result longer than the first may not fit the space reserved for it, so the call
        // fails and no cut-off address is returned.
        if (again > length) {
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnGetLocalAddressStr failed - TransportAddressGetAddressAsStr returned "
                                        "unexpected longer address string.");
            ZetStringDestruct(out);
            return nullptr;
        }
        length = again;
    }
    // The text was written straight into the buffer, so the string, still at length zero, has to
    // be told how long it is.
    ZetStringAddLength(out, length);
    return out;
}

X509 *ZetCsConnMgrConnGetPeerCertificate(ZetCsConnMgrConn *connection, long *verifyResult) {
    if (connection == nullptr)
        return nullptr;
    ZetMutexGuard locked(&connection->lock);
    // The TLS call below is meant for connections made by the TLS transport, which the secure flag
    // marks. On these early returns verifyResult is not written.
    if (!connection->secure || connection->state != ZET_CS_CONN_OPEN)
        return nullptr;
    return ZetCsTlsTransportConnectionGetPeerCertificate(connection->transportConnection, verifyResult);
}

// The previous pointer is neither freed nor returned; its lifetime is the owner's concern.
void ZetCsConnMgrConnSetUserData(ZetCsConnMgrConn *connection, void *userData) {
    if (connection == nullptr)
        return;
    ZetMutexGuard locked(&connection->lock);
    connection->userData = userData;
}

// Acts on a timer that is already running. While CONNECTING the field is still null, and
// ConnEstablished later starts the timer from the stored time.
void ZetCsConnMgrConnStopAutoClose(ZetCsConnMgrConn *connection) {
    if (connection == nullptr)
        return;
    CM_LOG(ZET_LOG_LEVEL_INFO, "StopAutoClose %p.", (void *)connection);
    ZetCsTimer *timer = nullptr;
    {
        ZetMutexGuard locked(&connection->lock);
        timer = AutoCloseStop(connection);
    }
    // Done after the lock is released, as CancelTimer requires; the caller's own reference keeps
    // the connection valid when the timer's is dropped.
    CancelTimer(connection, timer);
}
