// The STUN endpoint. Transport callbacks arrive on the socket's loop thread,
// retransmission timers on the timer manager's threads, user calls on any
// thread. Every callback enters the endpoint's guard, then takes the lock;
// timers are stopped only with the lock released (ZetTimerStop waits for a
// running retransmission, which takes the lock).
#include "Stun/ZetStunEndpoint.h"

#include <cstddef>
#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetLog.h"
#include "Stun/ZetStun.h"
#include "transport/ZetTransportAddress.h"

// Sends and receives STUN messages over one transport socket and tracks outstanding requests in a
// hash map keyed by transaction ID. A request is encoded once and resent by its timer until a
// matching response, a stop, a failed send or the last wait ends it. Incoming bytes come through a
// framer on streams and directly on datagram and packet transports, gather until a message is
// complete, and are then decoded and passed to the user's callbacks. The stopping flag settles
// which thread ends a request, and a connection's mode settles how its bytes are framed and
// whether ownFramer is live.
typedef struct ZetStunClientState {
    ZetTimer timer;
    // Absolute time of the next timer firing. SendRequest moves it on from its previous value, not
    // from the current time, so a timer that runs late does not shift the rest of the schedule.
    ZetTime deadline;
    // Key in the transaction map. The bucket follows from it, so it must not change while the
    // state is linked.
    ZetDataBuffer transactionId;
    ZetDataBuffer request; // encoded once, resent unchanged
    ZetString password;    // checks the response's MESSAGE-INTEGRITY; empty: no check
    // Borrowed: the state takes no hold on the connection, so the request must have ended before
    // ZetStunEndpointCloseConnection frees it.
    ZetStunConnection *connection;
    // Transmissions made so far, the first one included. It starts at 0 and rises only after a
    // successful send, whether by SendRequest or by ZetStunEndpointRetransmitRequest.
    int32_t retransmissionCount;
    ZetStunEndpoint *endpoint;
    void *context;
    // Set under the lock by the thread that takes over ending the request, always before that
    // thread lets the lock go.
    ZetBool stopping;
    struct ZetStunClientState *next; // bucket chain
} ZetStunClientState;

namespace {

// Size that SocketText and ConnectionText assume for the buffer they are given, since they receive
// a bare char pointer.
constexpr ZetSizeT kTextSize = 128;

// The transport knows the endpoint only by the address of its receiver field, so stepping back by
// that field's offset gives the endpoint again. This holds only for a receiver embedded in a
// ZetStunEndpoint, such as the one ZetStunEndpointConstruct passes to ZetTransportSocketStart.
ZetStunEndpoint *FromReceiver(ZetTransportReceiver *receiver) {
    return reinterpret_cast<ZetStunEndpoint *>(reinterpret_cast<char *>(receiver) -
                                               offsetof(ZetStunEndpoint, receiver));
}

const ZetTransportPlugIn *Table(const ZetStunEndpoint *ep) { return *ep->transport; }

ZetBool IsStream(const ZetStunEndpoint *ep) { return Table(ep)->stream ? ZET_TRUE : ZET_FALSE; }

// A stream transport already delivers reliably, so a request goes out once there and the rest of
// its time is spent waiting. Other transports get up to ZET_STUN_MAX_TRANSMISSIONS sends, the
// first one counted.
int32_t MaxTransmissions(const ZetStunEndpoint *ep) { return IsStream(ep) ? 1 : ZET_STUN_MAX_TRANSMISSIONS; }

// Mode of a new connection from the transport's flags; 0 when it needs a framer.
uint32_t ModeFromFlags(const ZetStunEndpoint *ep) {
    // The datagram flag wins when a transport sets both flags.
    if (Table(ep)->datagram)
        return ZET_STUN_CONNECTION_DATAGRAM;
    if (Table(ep)->packet)
        return ZET_STUN_CONNECTION_PACKET;
    return ZET_STUN_CONNECTION_UNFRAMED;
}

// Transaction map.

uint32_t HashTransactionId(const ZetDataBuffer *transactionId) {
    ZetDataBuffer tidCopy = *transactionId;
    ZET_ASSERT(ZetDataBufferGetLength(&tidCopy) == ZET_STUN_TRANSACTION_ID_SIZE_);
    const uint8_t *p = ZetDataBufferGetDataConst(&tidCopy);
    uint32_t hash = 0;
    // XORs the ID's four big-endian 32-bit words: the words 1, 2, 3 and 4 give 1 ^ 2 ^ 3 ^ 4 = 4.
    // The loop reads a fixed 16 bytes, which is why FindSlot tests the length first.
    for (int i = 0; i < 16; i += 4)
        hash ^= (uint32_t)p[i] << 24 | (uint32_t)p[i + 1] << 16 | (uint32_t)p[i + 2] << 8 | p[i + 3];
    return hash;
}

// Returns the address of the pointer that leads to the matching state or, without a match, of the
// null pointer that ends the bucket's chain. One result thus serves lookup, insertion by writing
// to *slot, and removal with no special case for the head. An ID of the wrong length gives
// nullptr, so slot must be tested before *slot.
ZetStunClientState **FindSlot(ZetStunTransactionMap *map, const ZetDataBuffer *transactionId) {
    if (ZetDataBufferGetLength(transactionId) != ZET_STUN_TRANSACTION_ID_SIZE_)
        return nullptr;
    ZetStunClientState **slot = &map->buckets[HashTransactionId(transactionId) % ZET_STUN_TRANSACTION_BUCKETS];
    for (; *slot != nullptr; slot = &(*slot)->next)
        if (ZetDataBufferEqual(&(*slot)->transactionId, transactionId))
            return slot;
    return slot;
}

// Gives nullptr both for an unknown ID and for one of the wrong length. Call it under the lock,
// and do not rely on the result after the lock is released.
ZetStunClientState *Find(ZetStunTransactionMap *map, const ZetDataBuffer *transactionId) {
    ZetStunClientState **slot = FindSlot(map, transactionId);
    return slot != nullptr ? *slot : nullptr;
}

// Searches the bucket again instead of keeping a slot pointer, because neighbours in the chain may
// have come or gone while FinishState had the lock released. The state must still be linked, and
// it is not freed here.
void Unlink(ZetStunTransactionMap *map, ZetStunClientState *state) {
    ZetStunClientState **slot = FindSlot(map, &state->transactionId);
    ZET_ASSERT(slot != nullptr && *slot == state);
    *slot = state->next;
    --map->count;
}

// Releases what the state owns; unlinking it is the caller's job. The allocator is read through
// the endpoint, so the endpoint must outlive its states.
void StateDestroy(ZetStunClientState *state) {
    ZetAllocator *allocator = state->endpoint->allocator;
    ZetTimerDestruct(&state->timer);
    ZetDataBufferDestruct(&state->transactionId);
    ZetDataBufferDestruct(&state->request);
    ZetStringDestruct(&state->password);
    ZetAllocatorDeallocate(allocator, state, sizeof *state);
}

// next is read before f runs, so f may free the state. The bucket heads stay as they were: once
// StateDestroy has run over a map, the map must be cleared or dropped, as ZetStunEndpointDestruct
// and ZetStunEndpointStopAllRequests do.
template <class F> void ForEachState(ZetStunTransactionMap *map, F f) {
    for (ZetStunClientState *&head : map->buckets)
        for (ZetStunClientState *s = head, *next; s != nullptr; s = next) {
            next = s->next;
            f(s);
        }
}

// Log texts.

void TransactionIdText(const ZetDataBuffer *transactionId, char *text) {
    // text must have room for 36 bytes. The length test keeps an ID of another size, an empty one
    // for instance, away from the printing function.
    if (ZetDataBufferGetLength(transactionId) == ZET_STUN_TRANSACTION_ID_SIZE_)
        ZetStunMessagePrintTransactionId(transactionId, text, 36);
    else
        ZetStrLCpy(text, "(none)", 36);
}

// Leaves text empty when the socket has no local address to give. A transport with its own
// addressAsString formats the address; otherwise the plain socket address is printed. local is
// destructed only after a successful lookup.
void SocketText(ZetStunEndpoint *ep, char *text) {
    ZetTransportAddress local;
    text[0] = 0;
    if (!ZetTransportSocketGetLocalAddress(ep->transportSocket, &local))
        return;
    if (Table(ep)->addressAsString != nullptr)
        Table(ep)->addressAsString(ep->transport, &local, text, kTextSize);
    else
        ZetSocketAddressGetAddressAsStr(&local.socketAddress, text, kTextSize);
    ZetTransportAddressDestruct(&local);
}

void ConnectionText(ZetStunConnection *c, char *text) {
    text[0] = 0;
    ZetTransportConnectionGetAddressAsStr(c->connection, text, kTextSize);
}

// Sending.

ZetBool SendThroughConnection(ZetStreamFramer *, const ZetSocketBuffer *buffers, ZetSizeT count, void *sendData) {
    // sendData is the transport connection that SendPacketMsgOnStunConnection gave to the framer
    // along with the buffers.
    return ZetTransportConnectionSendMsg(static_cast<ZetTransportConnection *>(sendData), buffers, count);
}

// Meaningful only in the two framer modes; in the others ownFramer is not live and userFramer may
// be null.
ZetStreamFramer *CurrentFramer(ZetStunConnection *c) {
    return c->mode == ZET_STUN_CONNECTION_OWN_FRAMER ? &c->ownFramer.baseFramer : c->userFramer;
}

ZetBool GiveOwnFramer(ZetStunEndpoint *ep, ZetStunConnection *c) {
    if (ZetStunStreamFramerConstruct(&c->ownFramer, ep->allocator) == nullptr)
        return ZET_FALSE;
    // Set only once the framer is constructed, so OWN_FRAMER also means that ownFramer has to be
    // destructed. On failure the old mode stays.
    c->mode = ZET_STUN_CONNECTION_OWN_FRAMER;
    return ZET_TRUE;
}

// Under the lock.
ZetBool SendPacketMsgOnStunConnection(ZetStunConnection *c, ZetStunEndpoint *ep, const ZetSocketBuffer *buffers,
                                      ZetSizeT count) {
    // An incoming stream connection is still UNFRAMED while the newConnection callback runs.
    // Sending in that window settles the choice: the connection gets the STUN framer, and
    // EndpointTransportNewConnection then finds one in place.
    if (c->mode == ZET_STUN_CONNECTION_UNFRAMED && !GiveOwnFramer(ep, c))
        return ZET_FALSE;
    switch (c->mode) {
    case ZET_STUN_CONNECTION_DATAGRAM:
    case ZET_STUN_CONNECTION_PACKET:
        return ZetTransportConnectionSendMsg(c->connection, buffers, count);
    case ZET_STUN_CONNECTION_USER_FRAMER:
    case ZET_STUN_CONNECTION_OWN_FRAMER:
        return ZetStreamFramerSendMsg(CurrentFramer(c), buffers, count, ZET_TRUE, SendThroughConnection,
                                      c->connection);
    // Reached by a closed connection, which has no framer left to send through.
    default:
        return ZET_FALSE;
    }
}

ZetBool SendPacketOnStunConnection(ZetStunConnection *c, ZetStunEndpoint *ep, const void *data, ZetSizeT length) {
    const ZetSocketBuffer buffer = {data, length};
    return SendPacketMsgOnStunConnection(c, ep, &buffer, 1);
}

// Under the lock: every message the endpoint sends goes out here.
ZetBool TransmitMessage(ZetStunEndpoint *ep, ZetStunConnection *c, const ZetDataBuffer *encoded,
                        const char *className, const ZetDataBuffer *transactionId) {
    // The address texts query the transport, so they are built only when the record will be
    // written. The record comes before the send and therefore also appears for a send that fails.
    if (ZetLogIsEnabled(ZET_LOG_LEVEL_SENT, gZetStunLogCategory)) {
        char tid[36], socketText[kTextSize], connectionText[kTextSize];
        if (transactionId != nullptr)
            TransactionIdText(transactionId, tid);
        SocketText(ep, socketText);
        ConnectionText(c, connectionText);
        ZET_LOG_SENT(gZetStunLogCategory, "STUN endpoint %p: sent %lu byte %s packet%s%s from %s socket %s to plugin "
                                          "connection %s.",
                     (void *)ep, (unsigned long)ZetDataBufferGetLength(encoded), className,
                     transactionId != nullptr ? " transaction ID " : "", transactionId != nullptr ? tid : "",
                     Table(ep)->typeName, socketText, connectionText);
    }
    return SendPacketOnStunConnection(c, ep, ZetDataBufferGetDataConst(encoded), ZetDataBufferGetLength(encoded));
}

// One transmission of a client state, under the lock (`SendRequest`).
ZetBool SendRequest(ZetStunEndpoint *ep, ZetStunClientState *state) {
    const int32_t maxRetransmissions = MaxTransmissions(ep);
    ZET_ASSERT(state->retransmissionCount < maxRetransmissions);
    // Waits double. With T for ZET_STUN_RETRANSMISSION_TIMEOUT, sends at counts 0, 1 and 2 add T,
    // 2T and 4T, so the timer is due at T, 3T and 7T from the start, as long as none of them is
    // the last. The last permitted send adds a fixed wait for a late response instead. On a stream
    // the maximum is 1, so the first send is already the last (0 + 1 == 1) and adds
    // ZET_STUN_STREAM_WAIT.
    if (state->retransmissionCount + 1 == maxRetransmissions)
        state->deadline += IsStream(ep) ? ZET_STUN_STREAM_WAIT : ZET_STUN_LAST_WAIT;
    else
        state->deadline += ZET_STUN_RETRANSMISSION_TIMEOUT << state->retransmissionCount;
    // A failed send leaves the count alone although the deadline has already moved; both callers
    // end the request in that case.
    if (!TransmitMessage(ep, state->connection, &state->request, "request", &state->transactionId))
        return ZET_FALSE;
    ++state->retransmissionCount;
    return ZET_TRUE;
}

// Runs when a request's deadline passes. It either sends again and restarts the timer, or ends the
// request: as timed out when the permitted sends are used up, as failed when the send does not
// succeed. The choice is made under the lock and carried out after it through restart and ended,
// so neither the timer nor the user's callback is called with the lock held.
void RetransmissionTimer(ZetTimer *, void *data) {
    ZetStunClientState *state = static_cast<ZetStunClientState *>(data);
    ZetStunEndpoint *ep = state->endpoint;
    if (!ZetCallbackGuardEnter(&ep->guard))
        return;
    bool restart = false, ended = false;
    int32_t status = ZET_STUN_REQUEST_TIMED_OUT;
    void *context = nullptr;
    {
        ZetMutexGuard lock(&ep->lock);
        if (!state->stopping) {
            const int32_t maxRetransmissions = MaxTransmissions(ep);
            ZET_ASSERT(state->retransmissionCount <= maxRetransmissions);
            if (state->retransmissionCount == maxRetransmissions) {
                ended = true;
            } else if (SendRequest(ep, state)) {
                restart = true;
            } else {
                ended = true;
                status = ZET_STUN_REQUEST_SEND_FAILED;
            }
            // Freed without ZetTimerStop: that call waits for a running timer callback, which here
            // is this very function. context is copied out first because requestComplete needs it
            // after the state is gone.
            if (ended) {
                context = state->context;
                Unlink(&ep->transactions, state);
                StateDestroy(state);
            }
        }
    }
    if (restart) {
        ZetTime deadline;
        bool stopping;
        {
            // The lock was free for a moment, so the request may have been stopped since. The
            // state is still there to be read, because whoever stops it waits in ZetTimerStop for
            // this callback before freeing it. A stopped request must not get its timer started
            // again.
            ZetMutexGuard lock(&ep->lock);
            deadline = state->deadline;
            stopping = state->stopping;
        }
        if (!stopping)
            ZetTimerStartAbsolute(&state->timer, deadline);
    }
    if (ended)
        ep->requestComplete(ep, status, context);
    ZetCallbackGuardLeave(&ep->guard);
}

// Marks the state finished, stops its timer outside the lock, then drops it.
void FinishState(ZetStunEndpoint *ep, ZetMutexGuard &guard, ZetStunClientState *state) {
    // Callers set stopping and copy context before they come here. A timer callback, a second
    // response or another ZetStunEndpointStopRequest that gets the lock while it is released below
    // sees the flag and leaves the state alone. The lock is held again for Unlink and on return,
    // but the state is gone by then.
    ZET_ASSERT_LOCKED(&ep->lock);
    {
        ZetMutexUnlockedScope stop(guard);
        ZetTimerStop(&state->timer);
    }
    Unlink(&ep->transactions, state);
    StateDestroy(state);
}

// Receiving.

// What the packet step leaves for the user once the lock is released.
struct Delivery {
    enum { kNothing, kMessage, kNonStun } kind = kNothing;
    // Constructed on return only when kind is kMessage, and ProcessPacket then destructs it. On
    // the other paths StunPacketReceived has already destructed it or never had one.
    ZetStunMessage message;
    // For a matched response, the context given to ZetStunEndpointSendRequest; null for requests
    // and indications.
    void *context = nullptr;
};

// Decodes and answers one packet under guard; what is left for the user goes to *out.
void StunPacketReceived(ZetStunEndpoint *ep, ZetMutexGuard &guard, ZetStunConnection *c, const ZetDataBuffer *packet,
                        Delivery *out) {
    ZET_ASSERT_LOCKED(&ep->lock);
    ZetBool errorResponse = ZET_FALSE;
    // Decoding has three outcomes. nullptr sends the packet down the non-STUN path; errorResponse
    // set means that out->message is an error response to send back; otherwise out->message is the
    // decoded message.
    if (ZetStunMessageConstructFromBuffer(&out->message, packet, ep->checkCookie, &errorResponse, ep->allocator) ==
        nullptr) {
        out->kind = Delivery::kNonStun;
        return;
    }
    const bool wantTexts = ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, gZetStunLogCategory) ||
                           ZetLogIsEnabled(ZET_LOG_LEVEL_RECEIVED, gZetStunLogCategory) ||
                           ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, gZetStunLogCategory);
    char tid[36], socketText[kTextSize] = "", connectionText[kTextSize] = "";
    TransactionIdText(&out->message.transactionId, tid);
    if (wantTexts) {
        SocketText(ep, socketText);
        ConnectionText(c, connectionText);
    }
    if (errorResponse) {
        // The error response is signed only when the endpoint has a password of its own; without
        // one it goes out with no integrity attribute from here.
        if (ZetStringLength(&ep->password) > 0)
            ZetStunMessageAddMessageIntegrity(&out->message, ZetStringCStr(&ep->password),
                                              ZetStringLength(&ep->password), ZET_FALSE, ep->allocator);
        ZET_LOG_INFO(gZetStunLogCategory, "STUN endpoint %p: error parsing %lu byte packet on %s socket %s from %s "
                                          "with transaction ID %s; sending error response.",
                     (void *)ep, (unsigned long)ZetDataBufferGetLength(packet), Table(ep)->typeName, socketText,
                     connectionText, tid);
        // The sender is answered from here and the user never sees the packet: kind stays
        // kNothing, so the message has to be destructed before returning.
        if (!ZetStunEndpointSendResponse(ep, &out->message, c, ZET_FALSE))
            ZET_LOG_ERROR(gZetStunLogCategory, "Error sending STUN parse error response");
        ZetStunMessageDestruct(&out->message);
        return;
    }
    ZET_LOG_RECEIVED(gZetStunLogCategory, "STUN endpoint %p: received %lu byte %s packet transaction ID %s on %s "
                                          "socket %s from %s.",
                     (void *)ep, (unsigned long)ZetDataBufferGetLength(packet),
                     ZetStunMessageGetClassName(&out->message), tid, Table(ep)->typeName, socketText,
                     connectionText);
    // Requests and indications go straight to the user, with no check against the transaction map.
    // Success and error responses take the same path through the lookup below.
    const uint16_t messageClass = ZetStunMessageGetClass(&out->message);
    if (messageClass == ZET_STUN_CLASS_REQUEST || messageClass == ZET_STUN_CLASS_INDICATION) {
        out->kind = Delivery::kMessage;
        return;
    }
    // A response: matched by transaction ID alone, from wherever it came.
    ZetStunClientState *state = Find(&ep->transactions, &out->message.transactionId);
    if (state == nullptr) {
        ZET_LOG_DEBUG(gZetStunLogCategory, "STUN endpoint %p: response from %s received on %s socket %s with "
                                           "transaction ID %s does not match any outstanding requests.",
                      (void *)ep, connectionText, Table(ep)->typeName, socketText, tid);
    } else if (state->stopping) {
        // A finished transaction: late or duplicate responses are dropped.
    } else if (ZetStringLength(&state->password) > 0 &&
               !ZetStunMessageCheckMessageIntegrity(&out->message, packet, ZetStringCStr(&state->password),
                                                    ZetStringLength(&state->password))) {
        // The request stays outstanding: its timer goes on, and a later response that passes the
        // check can still complete it.
        ZET_LOG_DEBUG(gZetStunLogCategory, "STUN endpoint %p: response from %s received on %s socket %s with "
                                           "transaction ID %s failed HMAC validation.",
                      (void *)ep, connectionText, Table(ep)->typeName, socketText, tid);
    } else {
        // context must be read before FinishState frees the state, and stopping set before
        // FinishState releases the lock. A duplicate response on another thread then finds either
        // the flag or no state, and is dropped instead of being delivered a second time.
        out->context = state->context;
        state->stopping = ZET_TRUE;
        FinishState(ep, guard, state);
        out->kind = Delivery::kMessage;
        return;
    }
    // Common end of the dropped responses; kind is still kNothing, so ProcessPacket calls nobody.
    ZetStunMessageDestruct(&out->message);
}

// Runs the packet step under the lock, then the user's callback without it.
void ProcessPacket(ZetStunEndpoint *ep, ZetStunConnection *c, const ZetDataBuffer *packet, void *userData,
                   const ZetSocketListenerPacketInfo *packetInfo) {
    Delivery delivery;
    {
        ZetMutexGuard lock(&ep->lock);
        StunPacketReceived(ep, lock, c, packet, &delivery);
    }
    // The decoded message lives only until the callback returns, and the packet belongs to the
    // caller, so a user who needs either for longer must keep a copy. Non-STUN packets are dropped
    // without a record when no nonStunPacket callback was given.
    if (delivery.kind == Delivery::kMessage) {
        ep->messageReceived(ep, &delivery.message, packet, c, userData, delivery.context, packetInfo);
        ZetStunMessageDestruct(&delivery.message);
    } else if (delivery.kind == Delivery::kNonStun && ep->nonStunPacket != nullptr) {
        ep->nonStunPacket(ep, ZetDataBufferGetDataConst(packet), ZetDataBufferGetLength(packet), c, userData,
                          packetInfo);
    }
}

ZetBool AppendReceived(ZetStunEndpoint *ep, ZetDataBuffer *buffer, const uint8_t *data, ZetSizeT length) {
    const ZetSizeT have = ZetDataBufferGetLength(buffer);
    // Written as a subtraction because have + length could wrap around, while have stays within
    // the maximum.
    if (length > ZET_DATA_BUFFER_MAX_CAPACITY - have)
        return ZET_FALSE;
    // Storage shared with another buffer must not be written to, so a buffer that is not unique
    // goes through ZetDataBufferReserve even when it has room. The new size is double the capacity
    // or the size needed, whichever is larger, up to the maximum: at capacity 100 with 90 bytes
    // held, 20 more need 110 and reserve 200, while 150 more need 240 and reserve 240. Doubling
    // keeps repeated copying low when a message arrives in many pieces.
    if (have + length > ZetDataBufferGetCapacity(buffer) || !ZetDataBufferIsUnique(buffer)) {
        const ZetSizeT grown = 2 * ZetDataBufferGetCapacity(buffer);
        const ZetSizeT want = have + length > grown ? have + length : grown;
        if (!ZetDataBufferReserve(buffer, want < ZET_DATA_BUFFER_MAX_CAPACITY ? want : ZET_DATA_BUFFER_MAX_CAPACITY,
                                  ep->allocator))
            return ZET_FALSE;
    }
    // memcpy must not be given a null pointer even for zero bytes, so an empty piece skips it.
    if (length > 0)
        memcpy(buffer->data + have, data, length);
    return ZetDataBufferSetLength(buffer, have + length);
}

void EndpointProcessFramedData(ZetStunEndpoint *ep, ZetStunConnection *c, const uint8_t *data, ZetSizeT length,
                               ZetBool complete, const ZetSocketListenerPacketInfo *packetInfo) {
    // Pieces gather in receiveBuffer until one is marked complete: 12 bytes incomplete followed by
    // 8 bytes complete make one 20-byte packet. Packet transports and the framer callback both
    // deliver through here.
    if (!AppendReceived(ep, &c->receiveBuffer, data, length)) {
        ZET_LOG_ERROR(gZetStunLogCategory, "Error constructing buffer for received packet");
        return;
    }
    ZetDataBuffer packet;
    {
        ZetMutexGuard lock(&ep->lock);
        if (ZetLogIsEnabled(ZET_LOG_LEVEL_RECEIVED, gZetStunLogCategory)) {
            char socketText[kTextSize], connectionText[kTextSize];
            SocketText(ep, socketText);
            ConnectionText(c, connectionText);
            ZET_LOG_RECEIVED(gZetStunLogCategory, "STUN endpoint %p: received %lu bytes from plugin connection %s on "
                                                  "%s socket %s (%s).",
                             (void *)ep, (unsigned long)length, connectionText, Table(ep)->typeName, socketText,
                             complete ? "complete" : "incomplete");
        }
        if (!complete)
            return;
        // Moves the bytes out by struct copy and empties the connection's buffer, so one owner
        // remains and the next packet starts from nothing. The local packet is released below,
        // after the user's callback has returned.
        packet = c->receiveBuffer;
        c->receiveBuffer = ZetDataBuffer{nullptr, nullptr, 0, 0};
    }
    ProcessPacket(ep, c, &packet, c->userData, packetInfo);
    ZetDataBufferDestruct(&packet);
}

// Carries the endpoint and the connection through a framer's untyped callbackData. It sits on the
// caller's stack, so it is good only for the ZetStreamFramerDataReceived call it is passed to.
struct FramerDelivery {
    ZetStunEndpoint *endpoint;
    ZetStunConnection *connection;
};

void EndpointFramerPacket(ZetStreamFramer *, const uint8_t *data, ZetSizeT length, ZetBool complete, uint32_t,
                          void *callbackData) {
    const FramerDelivery *d = static_cast<const FramerDelivery *>(callbackData);
    // A framed message may be pieced together from several reads, so no single packetInfo belongs
    // to it and the user gets nullptr.
    EndpointProcessFramedData(d->endpoint, d->connection, data, length, complete, nullptr);
}

// Receiver table.

void *EndpointTransportNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                                     ZetTransportConnection *connection, ZetTransport *transport);
void EndpointTransportConnectComplete(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                      void *userData, ZetBool success);
void EndpointTransportConnectionClosed(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                       void *userData);
void EndpointTransportProcessData(ZetTransportReceiver *receiver, ZetTransportConnection *connection, void *userData,
                                  const uint8_t *data, ZetSizeT length, void *reserved,
                                  const ZetSocketListenerPacketInfo *packetInfo);
void EndpointTransportProcessPacket(ZetTransportReceiver *receiver, ZetTransportSocket *socket, const uint8_t *data,
                                    ZetSizeT length, ZetTransport *transport, const ZetTransportAddress *source,
                                    const ZetSocketListenerPacketInfo *packetInfo);

// The entries are positional and must keep the order of the members of ZetTransportReceiverPlugIn.
constexpr ZetTransportReceiverPlugIn kEndpointReceiver = {
    EndpointTransportNewConnection, EndpointTransportConnectComplete, EndpointTransportConnectionClosed,
    EndpointTransportProcessData,   EndpointTransportProcessPacket,
};

// Returns a connection in UNFRAMED mode with no transport connection yet; callers set both.
// ownFramer is left as raw memory until GiveOwnFramer constructs it. On nullptr nothing stays
// allocated.
ZetStunConnection *ConnectionAllocate(ZetStunEndpoint *ep) {
    auto *c = static_cast<ZetStunConnection *>(ZetAllocatorAllocate(ep->allocator, sizeof(ZetStunConnection)));
    if (c == nullptr)
        return nullptr;
    if (ZetCallbackGuardConstruct(&c->guard, ep->allocator) == nullptr) {
        ZetAllocatorDeallocate(ep->allocator, c, sizeof *c);
        return nullptr;
    }
    c->connection = nullptr;
    c->userData = nullptr;
    c->receiveBuffer = ZetDataBuffer{nullptr, nullptr, 0, 0};
    c->mode = ZET_STUN_CONNECTION_UNFRAMED;
    c->userFramer = nullptr;
    return c;
}

// Touches neither ownFramer nor the transport connection; in OWN_FRAMER mode the framer has to be
// destructed before coming here.
void ConnectionFree(ZetStunEndpoint *ep, ZetStunConnection *c) {
    ZetDataBufferDestruct(&c->receiveBuffer);
    ZetCallbackGuardDestruct(&c->guard);
    ZetAllocatorDeallocate(ep->allocator, c, sizeof *c);
}

// Builds the endpoint's side of an incoming connection and returns it; the transport hands this
// pointer back as userData in later callbacks. The result is nullptr on failure or when the user's
// newConnection callback refuses by returning null. On a stream that callback may also choose a
// framer through ZetStunEndpointSetConnectionFramer before the default is applied.
void *EndpointTransportNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                                     ZetTransportConnection *connection, ZetTransport *transport) {
    ZetStunEndpoint *ep = FromReceiver(receiver);
    if (!ZetCallbackGuardEnter(&ep->guard))
        return nullptr;
    ZetStunConnection *c = ConnectionAllocate(ep);
    if (c == nullptr) {
        ZetCallbackGuardLeave(&ep->guard);
        return nullptr;
    }
    c->connection = connection;
    c->mode = ModeFromFlags(ep);
    {
        ZetMutexGuard lock(&ep->lock);
        ZET_ASSERT(transport == ep->transport);
        ZET_ASSERT(socket == ep->transportSocket);
        if (ZetLogIsEnabled(ZET_LOG_LEVEL_RECEIVED, gZetStunLogCategory)) {
            char socketText[kTextSize], connectionText[kTextSize];
            SocketText(ep, socketText);
            ConnectionText(c, connectionText);
            ZET_LOG_RECEIVED(gZetStunLogCategory, "STUN endpoint %p: new connection from plugin connection %s on %s "
                                                  "socket %s.",
                             (void *)ep, connectionText, Table(ep)->typeName, socketText);
        }
    }
    // Without a newConnection callback the connection is accepted, and ep serves as the non-null
    // userData that the test below asks for.
    void *userData = ep->newConnection != nullptr ? ep->newConnection(ep, c) : ep;
    if (userData == nullptr) {
        ConnectionFree(ep, c);
        ZetCallbackGuardLeave(&ep->guard);
        return nullptr;
    }
    c->userData = userData;
    bool failed = false;
    {
        ZetMutexGuard lock(&ep->lock);
        // Still UNFRAMED means a stream for which the callback neither set a framer nor sent
        // anything. It gets the STUN framer now, because EndpointTransportProcessData has no case
        // for an unframed connection.
        if (c->mode == ZET_STUN_CONNECTION_UNFRAMED && !GiveOwnFramer(ep, c))
            failed = true;
    }
    if (failed) {
        // The user has already accepted this connection, so connectionClosed gives it the chance
        // to release its userData before the connection is freed.
        if (ep->connectionClosed != nullptr)
            ep->connectionClosed(ep, c, userData);
        ConnectionFree(ep, c);
        c = nullptr;
    }
    ZetCallbackGuardLeave(&ep->guard);
    return c;
}

// Enters the endpoint's guard and the connection's; false when either is disabled.
bool EnterBoth(ZetStunEndpoint *ep, ZetStunConnection *c) {
    if (!ZetCallbackGuardEnter(&ep->guard))
        return false;
    // The endpoint's guard is entered first and left last. If the connection's guard refuses, the
    // endpoint's has to be left again, or its entries and exits would not balance.
    if (!ZetCallbackGuardEnter(&c->guard)) {
        ZetCallbackGuardLeave(&ep->guard);
        return false;
    }
    return true;
}

void LeaveBoth(ZetStunEndpoint *ep, ZetStunConnection *c) {
    ZetCallbackGuardLeave(&c->guard);
    ZetCallbackGuardLeave(&ep->guard);
}

void EndpointTransportConnectComplete(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                      void *userData, ZetBool success) {
    ZetStunEndpoint *ep = FromReceiver(receiver);
    auto *c = static_cast<ZetStunConnection *>(userData);
    if (!EnterBoth(ep, c))
        return;
    ZET_ASSERT(connection == c->connection);
    // Nothing changes state here, so the lock is taken just for building the log record. The
    // connection stays allocated even when success is false; ZetStunEndpointCloseConnection is
    // what frees it.
    if (ZetLogIsEnabled(ZET_LOG_LEVEL_RECEIVED, gZetStunLogCategory)) {
        ZetMutexGuard lock(&ep->lock);
        char socketText[kTextSize], connectionText[kTextSize];
        SocketText(ep, socketText);
        ConnectionText(c, connectionText);
        ZET_LOG_RECEIVED(gZetStunLogCategory, "STUN endpoint %p: connect to plugin connection %s from %s socket %s %s.",
                         (void *)ep, connectionText, Table(ep)->typeName, socketText,
                         success ? "complete" : "failed");
    }
    if (ep->connectComplete != nullptr)
        ep->connectComplete(ep, c, c->userData, success);
    LeaveBoth(ep, c);
}

void EndpointTransportConnectionClosed(ZetTransportReceiver *receiver, ZetTransportConnection *connection,
                                       void *userData) {
    ZetStunEndpoint *ep = FromReceiver(receiver);
    auto *c = static_cast<ZetStunConnection *>(userData);
    if (!EnterBoth(ep, c))
        return;
    ZET_ASSERT(connection == c->connection);
    {
        ZetMutexGuard lock(&ep->lock);
        if (ZetLogIsEnabled(ZET_LOG_LEVEL_RECEIVED, gZetStunLogCategory)) {
            char socketText[kTextSize], connectionText[kTextSize];
            SocketText(ep, socketText);
            ConnectionText(c, connectionText);
            ZET_LOG_RECEIVED(gZetStunLogCategory, "STUN endpoint %p: connection closed on plugin connection %s from "
                                                  "%s socket %s.",
                             (void *)ep, connectionText, Table(ep)->typeName, socketText);
        }
        // Only the framer goes here; the connection object stays until
        // ZetStunEndpointCloseConnection. CLOSED records that ownFramer is no longer live, so it
        // is not destructed twice, and makes later sends return ZET_FALSE. Datagram and packet
        // connections have no framer and keep their mode.
        if (c->mode == ZET_STUN_CONNECTION_OWN_FRAMER)
            ZetStunStreamFramerDestruct(&c->ownFramer);
        if (c->mode == ZET_STUN_CONNECTION_OWN_FRAMER || c->mode == ZET_STUN_CONNECTION_USER_FRAMER)
            c->mode = ZET_STUN_CONNECTION_CLOSED;
    }
    if (ep->connectionClosed != nullptr)
        ep->connectionClosed(ep, c, c->userData);
    LeaveBoth(ep, c);
}

void EndpointTransportProcessData(ZetTransportReceiver *receiver, ZetTransportConnection *connection, void *userData,
                                  const uint8_t *data, ZetSizeT length, void *reserved,
                                  const ZetSocketListenerPacketInfo *packetInfo) {
    ZetStunEndpoint *ep = FromReceiver(receiver);
    auto *c = static_cast<ZetStunConnection *>(userData);
    if (!EnterBoth(ep, c))
        return;
    ZET_ASSERT(connection == c->connection);
    switch (c->mode) {
    case ZET_STUN_CONNECTION_DATAGRAM:
    case ZET_STUN_CONNECTION_PACKET:
        // On these transports a non-null reserved marks the piece that completes a packet.
        EndpointProcessFramedData(ep, c, data, length, reserved != nullptr ? ZET_TRUE : ZET_FALSE, packetInfo);
        break;
    case ZET_STUN_CONNECTION_USER_FRAMER:
    case ZET_STUN_CONNECTION_OWN_FRAMER: {
        FramerDelivery delivery = {ep, c};
        // The framer keeps partial messages between reads and calls EndpointFramerPacket for what
        // it can pass on. When it rejects the bytes, the message boundaries in the stream are
        // lost, so the connection is treated as closed and later data falls into the CLOSED case.
        if (!ZetStreamFramerDataReceived(CurrentFramer(c), data, length, 0, EndpointFramerPacket, &delivery)) {
            ZET_LOG_WARNING(gZetStunLogCategory, "Error unframing received data");
            if (ep->connectionClosed != nullptr)
                ep->connectionClosed(ep, c, c->userData);
            ZetMutexGuard lock(&ep->lock);
            if (c->mode == ZET_STUN_CONNECTION_OWN_FRAMER)
                ZetStunStreamFramerDestruct(&c->ownFramer);
            c->mode = ZET_STUN_CONNECTION_CLOSED;
        }
        break;
    }
    case ZET_STUN_CONNECTION_CLOSED:
        break;
    // Not expected: EndpointTransportNewConnection and ZetStunEndpointOpenConnection both settle
    // the framing before they return a connection.
    default:
        ZetAssertFailed("ZET_FALSE", __func__, __FILE__, __LINE__);
    }
    LeaveBoth(ep, c);
}

void EndpointTransportProcessPacket(ZetTransportReceiver *receiver, ZetTransportSocket *socket, const uint8_t *data,
                                    ZetSizeT length, ZetTransport *transport, const ZetTransportAddress *source,
                                    const ZetSocketListenerPacketInfo *packetInfo) {
    ZetStunEndpoint *ep = FromReceiver(receiver);
    if (!ZetCallbackGuardEnter(&ep->guard))
        return;
    // A temporary connection for the callbacks: the user may answer through it.
    ZetStunConnection c;
    // The connection lives in this stack frame, so the user must not keep it past the callback or
    // send a request through it: the request's state would hold the pointer for its
    // retransmissions. DATAGRAM mode needs no framer, so ownFramer stays unset.
    c.userData = nullptr;
    c.receiveBuffer = ZetDataBuffer{nullptr, nullptr, 0, 0};
    c.mode = ZET_STUN_CONNECTION_DATAGRAM;
    c.userFramer = nullptr;
    if (ZetCallbackGuardConstruct(&c.guard, ep->allocator) == nullptr) {
        ZET_LOG_ERROR(gZetStunLogCategory, "STUN endpoint %p: transport=%p, socket=%p, address=%p: "
                                           "ZetCallbackGuardConstruct failed.",
                      (void *)ep, (void *)transport, (void *)socket, (const void *)source);
        ZetCallbackGuardLeave(&ep->guard);
        return;
    }
    {
        ZetMutexGuard lock(&ep->lock);
        ZET_ASSERT(transport == ep->transport);
        ZET_ASSERT(socket == ep->transportSocket);
        int32_t status = 0;
        c.connection = ZetTransportSocketCreateConnection(socket, source, nullptr, &status);
    }
    if (c.connection == nullptr) {
        ZET_LOG_ERROR(gZetStunLogCategory, "STUN endpoint %p: transport=%p, socket=%p, address=%p: "
                                           "ZetTransportSocketCreateConnection failed.",
                      (void *)ep, (void *)transport, (void *)socket, (const void *)source);
    } else {
        ZetDataBuffer packet;
        if (ZetDataBufferConstruct(&packet, data, length, ep->allocator) == nullptr) {
            ZET_LOG_ERROR(gZetStunLogCategory, "Error constructing received packet");
        } else {
            ProcessPacket(ep, &c, &packet, nullptr, packetInfo);
            ZetDataBufferDestruct(&packet);
        }
        // Also reached when the packet could not be built, so the temporary transport connection
        // is not left behind.
        ZetTransportSocketDestroyConnection(socket, c.connection);
    }
    ZetCallbackGuardDestruct(&c.guard);
    ZetCallbackGuardLeave(&ep->guard);
}

// Under the lock: DEBUG record with the endpoint and the ID text.
void LogWithId(ZetStunEndpoint *ep, const char *format, const ZetDataBuffer *transactionId) ZET_PRINTF_FORMAT(2, 0);
// format must take a %p for the endpoint and then a %s for the ID, in that order. The format is no
// literal at the logging call, so the warning is silenced for that one call, while
// ZET_PRINTF_FORMAT on the declaration lets the compiler check the strings callers pass.
void LogWithId(ZetStunEndpoint *ep, const char *format, const ZetDataBuffer *transactionId) {
    if (!ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, gZetStunLogCategory))
        return;
    char tid[36];
    TransactionIdText(transactionId, tid);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ZET_LOG_DEBUG(gZetStunLogCategory, format, (void *)ep, tid);
#pragma GCC diagnostic pop
}

// Encodes under the lock and sends once.
ZetBool EncodeAndTransmit(ZetStunEndpoint *ep, const ZetStunMessage *message, ZetStunConnection *connection) {
    ZetMutexGuard lock(&ep->lock);
    // Starts empty so that it can be destructed even when encoding fails. Nothing about the
    // message is remembered after the send: there is no state, no timer and no resend.
    ZetDataBuffer encoded = {nullptr, nullptr, 0, 0};
    const ZetBool sent = ZetStunMessageEncode(message, &encoded, ep->allocator) &&
                                 TransmitMessage(ep, connection, &encoded, ZetStunMessageGetClassName(message),
                                                 &message->transactionId)
                             ? ZET_TRUE
                             : ZET_FALSE;
    ZetDataBufferDestruct(&encoded);
    return sent;
}

} // namespace

// Returns nullptr on failure, with what was built so far taken down in reverse order. The endpoint
// keeps the transport, socket, timer manager and allocator as plain pointers, so they must outlive
// it. messageReceived and requestComplete are called without a null test and have to be given; the
// other four callbacks may be null.
ZetStunEndpoint *ZetStunEndpointConstruct(
    ZetStunEndpoint *endpoint, ZetTransport *transport, ZetTransportSocket *transportSocket, ZetBool checkCookie,
    const void *password, ZetSizeT passwordLength, ZetStunEndpointMessageReceivedCallback messageReceived,
    ZetStunEndpointNonStunPacketCallback nonStunPacket, ZetStunEndpointRequestCompleteCallback requestComplete,
    ZetStunEndpointNewConnectionCallback newConnection, ZetStunEndpointConnectCompleteCallback connectComplete,
    ZetStunEndpointConnectionClosedCallback connectionClosed, ZetTimerManager *timerManager, void *userData,
    ZetAllocator *allocator) {
    if (ZetMutexConstruct(&endpoint->lock) == nullptr)
        return nullptr;
    endpoint->transport = transport;
    endpoint->transportSocket = transportSocket;
    endpoint->checkCookie = checkCookie;
    endpoint->receiver = &kEndpointReceiver;
    memset(&endpoint->transactions, 0, sizeof endpoint->transactions);
    // A null password counts as length 0 whatever passwordLength says.
    const ZetSizeT keyLength = password != nullptr ? passwordLength : 0;
    if (ZetStringConstructCStrLen(&endpoint->password, static_cast<const char *>(password), keyLength, allocator) ==
        nullptr) {
        ZetMutexDestruct(&endpoint->lock);
        return nullptr;
    }
    if (ZetCallbackGuardConstruct(&endpoint->guard, allocator) == nullptr) {
        ZetStringDestruct(&endpoint->password);
        ZetMutexDestruct(&endpoint->lock);
        return nullptr;
    }
    endpoint->messageReceived = messageReceived;
    endpoint->nonStunPacket = nonStunPacket;
    endpoint->requestComplete = requestComplete;
    endpoint->newConnection = newConnection;
    endpoint->connectComplete = connectComplete;
    endpoint->connectionClosed = connectionClosed;
    endpoint->timerManager = timerManager;
    endpoint->userData = userData;
    endpoint->allocator = allocator;
    // Comes last because callbacks may arrive as soon as the socket is started, and they use the
    // lock, the guard and the callback pointers set above.
    ZetTransportSocketStart(transportSocket, &endpoint->receiver);
    return endpoint;
}

void ZetStunEndpointDestruct(ZetStunEndpoint *endpoint) {
    // Disabled first, so that callbacks arriving from here on turn back at ZetCallbackGuardEnter
    // before they use fields that are being taken down. Requests still outstanding are freed below
    // without a requestComplete call; a user who needs those calls runs
    // ZetStunEndpointStopAllRequests beforehand.
    ZetCallbackGuardDisable(&endpoint->guard);
    ZetTransportSocketStop(endpoint->transportSocket);
    ZetStringDestruct(&endpoint->password);
    ForEachState(&endpoint->transactions, StateDestroy);
    memset(&endpoint->transactions, 0, sizeof endpoint->transactions);
    ZetCallbackGuardDestruct(&endpoint->guard);
    ZetMutexDestruct(&endpoint->lock);
}

ZetStunConnection *ZetStunEndpointOpenConnection(ZetStunEndpoint *endpoint, const ZetTransportAddress *remote,
                                                 ZetStreamFramer *framer, void *userData, int32_t *status) {
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    ZetMutexGuard lock(&endpoint->lock);
    // The remote address must belong to this endpoint's transport: the same object, or another one
    // with the same typeName. strcmp gives non-zero for different names, and the open is then
    // refused.
    if (remote->transport == nullptr ||
        (remote->transport != endpoint->transport && strcmp((*remote->transport)->typeName, Table(endpoint)->typeName)))
        return nullptr;
    ZetStunConnection *c = ConnectionAllocate(endpoint);
    if (c == nullptr)
        return nullptr;
    c->mode = ModeFromFlags(endpoint);
    // framer matters only on a stream; datagram and packet transports ignore it. A user's framer
    // is borrowed and is not destructed with the connection, so the user must keep it alive and
    // release it.
    if (c->mode == ZET_STUN_CONNECTION_UNFRAMED) {
        if (framer != nullptr) {
            c->mode = ZET_STUN_CONNECTION_USER_FRAMER;
            c->userFramer = framer;
        } else if (!GiveOwnFramer(endpoint, c)) {
            ConnectionFree(endpoint, c);
            return nullptr;
        }
    }
    c->userData = userData;
    // c goes along as the transport connection's user data, which the receiver callbacks cast
    // back, so its mode, framer and userData are filled in first.
    c->connection = ZetTransportSocketCreateConnection(endpoint->transportSocket, remote, c, status);
    if (c->connection == nullptr) {
        if (c->mode == ZET_STUN_CONNECTION_OWN_FRAMER)
            ZetStunStreamFramerDestruct(&c->ownFramer);
        ZET_LOG_DEBUG(gZetStunLogCategory, "STUN connection open failed");
        ConnectionFree(endpoint, c);
        return nullptr;
    }
    ZET_LOG_DEBUG(gZetStunLogCategory, "STUN connection %p open succeeded, transport connection=%p, status=%d",
                  (void *)c, (void *)c->connection, (int)*status);
    return c;
}

void ZetStunEndpointCloseConnection(ZetStunEndpoint *endpoint, ZetStunConnection *connection) {
    // Disabled first, so that EnterBoth refuses new callbacks for this connection before its parts
    // go. The transport connection is destroyed before the memory is freed because it was given
    // the connection's address.
    ZetCallbackGuardDisable(&connection->guard);
    {
        ZetMutexGuard lock(&endpoint->lock);
        if (connection->mode == ZET_STUN_CONNECTION_OWN_FRAMER)
            ZetStunStreamFramerDestruct(&connection->ownFramer);
        ZetTransportSocketDestroyConnection(endpoint->transportSocket, connection->connection);
    }
    ConnectionFree(endpoint, connection);
}

ZetBool ZetStunEndpointSetConnectionFramer(ZetStunEndpoint *endpoint, ZetStunConnection *connection,
                                           ZetStreamFramer *framer) {
    ZetMutexGuard lock(&endpoint->lock);
    ZetStunConnection *c = connection;
    // The early exits cover the cases where nothing would change: framing does not apply, the same
    // user framer is already set, or the endpoint's own framer is wanted and in place.
    if (c->mode == ZET_STUN_CONNECTION_DATAGRAM || c->mode == ZET_STUN_CONNECTION_PACKET)
        return ZET_TRUE;
    if (c->mode == ZET_STUN_CONNECTION_USER_FRAMER && c->userFramer == framer)
        return ZET_TRUE;
    if (c->mode == ZET_STUN_CONNECTION_OWN_FRAMER && framer == nullptr)
        return ZET_TRUE;
    if (c->mode == ZET_STUN_CONNECTION_USER_FRAMER || c->mode == ZET_STUN_CONNECTION_OWN_FRAMER) {
        // Deliver what the old framer already holds complete before it goes.
        static const uint8_t kNothing = 0;
        FramerDelivery delivery = {endpoint, c};
        // A zero-length read adds no bytes, and kNothing just gives it a valid address. It has to
        // run while CurrentFramer still returns the old framer.
        ZetStreamFramerDataReceived(CurrentFramer(c), &kNothing, 0, 0, EndpointFramerPacket, &delivery);
        if (c->mode == ZET_STUN_CONNECTION_OWN_FRAMER)
            ZetStunStreamFramerDestruct(&c->ownFramer);
    }
    if (framer != nullptr) {
        c->userFramer = framer;
        c->mode = ZET_STUN_CONNECTION_USER_FRAMER;
        return ZET_TRUE;
    }
    // From here framer is null, which asks for the endpoint's own STUN framer.
    const uint32_t before = c->mode;
    c->userFramer = nullptr;
    if (GiveOwnFramer(endpoint, c))
        return ZET_TRUE;
    // A connection that was UNFRAMED has lost nothing and keeps that mode, so the call can be
    // tried again. One that had a user framer has already given it up and ends CLOSED.
    c->mode = before == ZET_STUN_CONNECTION_UNFRAMED ? ZET_STUN_CONNECTION_UNFRAMED : ZET_STUN_CONNECTION_CLOSED;
    return ZET_FALSE;
}

ZetBool ZetStunConnectionSend(ZetStunEndpoint *endpoint, const void *data, ZetSizeT length,
                              ZetStunConnection *connection) {
    const ZetSocketBuffer buffer = {data, length};
    return ZetStunConnectionSendMsg(endpoint, &buffer, 1, connection);
}

ZetBool ZetStunConnectionSendMsg(ZetStunEndpoint *endpoint, const ZetSocketBuffer *buffers, ZetSizeT count,
                                 ZetStunConnection *connection) {
    ZetMutexGuard lock(&endpoint->lock);
    // The user's raw data goes only over datagram, packet and user-framed connections; the
    // endpoint's own framer is kept for STUN messages. Testing UNFRAMED here also stops
    // SendPacketMsgOnStunConnection from giving the connection an own framer as a side effect.
    if (connection->mode == ZET_STUN_CONNECTION_UNFRAMED || connection->mode == ZET_STUN_CONNECTION_OWN_FRAMER)
        return ZET_FALSE;
    return SendPacketMsgOnStunConnection(connection, endpoint, buffers, count);
}

// Builds the request's state, links it under its transaction ID, sends it once and starts the
// timer. After ZET_TRUE the outcome comes later, through messageReceived for a response or
// requestComplete for a timeout, a failed resend or a stop. After ZET_FALSE no state is left
// behind and no callback follows.
ZetBool ZetStunEndpointSendRequest(ZetStunEndpoint *endpoint, const ZetStunMessage *request,
                                   ZetStunConnection *connection, const void *password, ZetSizeT passwordLength,
                                   void *context, int32_t *status) {
    *status = 4;
    if (ZetStunMessageGetClass(request) != ZET_STUN_CLASS_REQUEST)
        return ZET_FALSE;
    ZetStunEndpoint *ep = endpoint;
    ZetMutexGuard lock(&ep->lock);
    auto *state = static_cast<ZetStunClientState *>(ZetAllocatorAllocate(ep->allocator, sizeof(ZetStunClientState)));
    if (state == nullptr)
        return ZET_FALSE;
    ZetTimerConstruct(&state->timer, RetransmissionTimer, state, ep->timerManager);
    // Start of the schedule; SendRequest adds the first wait to it before the timer is started.
    state->deadline = ZetTimerManagerGetTime(ep->timerManager);
    ZetDataBufferConstructCopy(&state->transactionId, &request->transactionId);
    // Empty until encoded, so that StateDestroy can run on it when encoding fails.
    state->request = ZetDataBuffer{nullptr, nullptr, 0, 0};
    state->connection = connection;
    state->retransmissionCount = 0;
    state->endpoint = ep;
    state->context = context;
    state->stopping = ZET_FALSE;
    state->next = nullptr;
    const ZetSizeT keyLength = password != nullptr ? passwordLength : 0;
    if (ZetStringConstructCStrLen(&state->password, static_cast<const char *>(password), keyLength, ep->allocator) ==
        nullptr) {
        state->password = ZetString{};
        // Taken apart by hand rather than by StateDestroy, since password was never constructed
        // and request holds nothing yet.
        ZetTimerDestruct(&state->timer);
        ZetDataBufferDestruct(&state->transactionId);
        ZetAllocatorDeallocate(ep->allocator, state, sizeof *state);
        return ZET_FALSE;
    }
    ZetStunClientState **slot = FindSlot(&ep->transactions, &state->transactionId);
    // Refuses three cases: a failed encoding, an ID of the wrong length (slot is null) and an ID
    // that an outstanding request already uses (*slot is set), since responses are matched by ID
    // alone. The state is not linked yet, so it is destroyed without Unlink.
    if (!ZetStunMessageEncode(request, &state->request, ep->allocator) || slot == nullptr || *slot != nullptr) {
        StateDestroy(state);
        return ZET_FALSE;
    }
    *slot = state;
    ++ep->transactions.count;
    // The timer starts with the lock still held; if it fires at once, RetransmissionTimer waits
    // for the lock.
    if (SendRequest(ep, state)) {
        ZetTimerStartAbsolute(&state->timer, state->deadline);
        return ZET_TRUE;
    }
    *status = 1;
    ZET_LOG_INFO(gZetStunLogCategory, "STUN endpoint %p: request transmission failed, status=%d", (void *)ep,
                 (int)*status);
    // The timer was never started, so the state can go without ZetTimerStop.
    Unlink(&ep->transactions, state);
    StateDestroy(state);
    return ZET_FALSE;
}

// Sends one more copy without touching the timer or the deadline. It uses up one of the permitted
// sends, so the next wait grows as well: after the first send and one call here the count is 2,
// and the timer's next send adds four timeouts instead of two, unless it is the last.
ZetBool ZetStunEndpointRetransmitRequest(ZetStunEndpoint *endpoint, const ZetDataBuffer *transactionId) {
    ZetMutexGuard lock(&endpoint->lock);
    ZetStunClientState *state = Find(&endpoint->transactions, transactionId);
    if (state == nullptr) {
        LogWithId(endpoint, "STUN endpoint %p: transaction ID %s does not match any outstanding requests.",
                  transactionId);
        return ZET_FALSE;
    }
    if (state->stopping) {
        LogWithId(endpoint, "STUN endpoint %p: transaction is stopping, not retransmitting transaction ID %s.",
                  transactionId);
        return ZET_FALSE;
    }
    // On a stream the first send has used up the single transmission, so a call always ends here.
    if (state->retransmissionCount >= MaxTransmissions(endpoint)) {
        LogWithId(endpoint, "STUN endpoint %p: max retransmission count reached, not retransmitting transaction ID %s.",
                  transactionId);
        return ZET_FALSE;
    }
    LogWithId(endpoint, "STUN endpoint %p: retransmitting transaction ID %s.", transactionId);
    if (!TransmitMessage(endpoint, state->connection, &state->request, "request", &state->transactionId))
        return ZET_FALSE;
    ++state->retransmissionCount;
    return ZET_TRUE;
}

ZetBool ZetStunEndpointStopRequest(ZetStunEndpoint *endpoint, const ZetDataBuffer *transactionId) {
    void *context;
    {
        ZetMutexGuard lock(&endpoint->lock);
        ZetStunClientState *state = Find(&endpoint->transactions, transactionId);
        if (state == nullptr) {
            LogWithId(endpoint, "STUN endpoint %p: transaction ID %s does not match any outstanding requests.",
                      transactionId);
            return ZET_FALSE;
        }
        if (state->stopping) {
            LogWithId(endpoint, "STUN endpoint %p: transaction ID %s is already stopping.", transactionId);
            return ZET_FALSE;
        }
        LogWithId(endpoint, "STUN endpoint %p: stopping transaction ID %s.", transactionId);
        // The flag goes up before FinishState releases the lock, and context is saved before
        // FinishState frees the state.
        state->stopping = ZET_TRUE;
        context = state->context;
        FinishState(endpoint, lock, state);
    }
    // Runs on the caller's thread before this function returns, with the lock released. When the
    // function returns ZET_FALSE, this call has reported nothing.
    endpoint->requestComplete(endpoint, ZET_STUN_REQUEST_STOPPED, context);
    return ZET_TRUE;
}

ZetBool ZetStunEndpointStopAllRequests(ZetStunEndpoint *endpoint) {
    ZetStunTransactionMap old;
    {
        ZetMutexGuard lock(&endpoint->lock);
        if (endpoint->transactions.count == 0)
            return ZET_FALSE;
        // Takes the whole map by value and clears the shared one. Responses arriving from now on
        // match none of these requests, and new requests start in an empty map, even with an ID
        // that is being stopped.
        old = endpoint->transactions;
        memset(&endpoint->transactions, 0, sizeof endpoint->transactions);
        // Marked before the lock goes, so a timer firing meanwhile does nothing.
        ForEachState(&old, [](ZetStunClientState *s) { s->stopping = ZET_TRUE; });
    }
    // LogWithId needs the lock and ZetTimerStop must not have it, hence the short inner scope. A
    // request's requestComplete call comes only after its own timer has stopped.
    ForEachState(&old, [endpoint](ZetStunClientState *s) {
        {
            ZetMutexGuard lock(&endpoint->lock);
            LogWithId(endpoint, "STUN endpoint %p: stopping transaction ID %s.", &s->transactionId);
        }
        ZetTimerStop(&s->timer);
        endpoint->requestComplete(endpoint, ZET_STUN_REQUEST_STOPPED, s->context);
    });
    // Freed in a separate pass, after the callbacks have returned. old is a local, so its stale
    // bucket heads need no clearing.
    ForEachState(&old, StateDestroy);
    return ZET_TRUE;
}

ZetBool ZetStunEndpointSendIndication(ZetStunEndpoint *endpoint, const ZetStunMessage *message,
                                      ZetStunConnection *connection) {
    // The class is tested before anything is encoded. An indication has no response, so ZET_TRUE
    // says only that the send succeeded.
    if (ZetStunMessageGetClass(message) != ZET_STUN_CLASS_INDICATION)
        return ZET_FALSE;
    return EncodeAndTransmit(endpoint, message, connection);
}

// Sends a response once and keeps no copy: a repeated request reaches messageReceived again, and
// the user answers it anew. Callers must pass ZET_FALSE for rememberResponse.
ZetBool ZetStunEndpointSendResponse(ZetStunEndpoint *endpoint, const ZetStunMessage *message,
                                    ZetStunConnection *connection, ZetBool rememberResponse) {
    const uint16_t messageClass = ZetStunMessageGetClass(message);
    if (messageClass != ZET_STUN_CLASS_SUCCESS_RESPONSE && messageClass != ZET_STUN_CLASS_ERROR_RESPONSE)
        return ZET_FALSE;
    ZET_ASSERT(!rememberResponse);
    return EncodeAndTransmit(endpoint, message, connection);
}
