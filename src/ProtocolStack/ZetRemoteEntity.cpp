// Remote entities. Sends happen under the remote's lock; transaction events
// always after it is released. Every entry that can run on a timer or tunnel
// thread holds a stack-level reference for its whole length (taken before the
// remote's lock, as the lock order asks), so the last transaction it finishes
// cannot hand the remote to the deletion thread under its feet.
#include "ProtocolStack/ZetRemoteEntity.h"

#include <cinttypes>

#include "Os/ZetRandom.h"
#include "ProtocolStack/ZetProtocolStack.h"
#include "ProtocolStack/ZetProtocolStackLog.h"

namespace {

using TransactionList = ZetVector<ZetTransactionPtr>;

// snprintf cuts a report at 699 characters, so a long remote URI shortens the tail of the report.
constexpr ZetSizeT kStatisticsSize = 700;
// Bounds the name a peer can put into the header of our packets, since that header counts against
// the packet size limit.
constexpr ZetSizeT kMaxUriLength = 2048;

ZetLogCategory Log() {
    return ZetProtocolStackLogCategory();
}

// Stack-level references for one entry: taken only while the remote is still
// referenced (never bringing a remote back from the deletion queue), dropped at
// the end of the scope; a successful tunnel send takes one along.
class Pin {
  public:
    // Takes the stack's lock, so a Pin must be made before the remote's lock is held. With no
    // reference left the count stays 0: Take() then fails and the destructor drops nothing.
    Pin(ZetRemoteEntity *r, int32_t count) : r_(r) {
        ZetMutexGuard hold(&r->stack->lock);
        if (r->references > 0) {
            for (int32_t i = 0; i < count; ++i)
                ZetRemoteEntityAddReference_(r);
            count_ = count;
        }
    }
    // Dropping the last reference hands the remote to the deletion thread, so a Pin must be
    // declared outside the scope that holds the remote's lock.
    ~Pin() {
        while (count_-- > 0)
            ZetRemoteEntityRemoveReference(r_);
    }
    // A copy would drop the same references a second time.
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;
    // One reference handed to a tunnel; false when none is left.
    bool Take() {
        // A tunnel send needs a reference of its own, because the tunnel reports back after the
        // call has returned. Without one SendPacket treats the packet as failed.
        if (count_ == 0)
            return false;
        --count_;
        return true;
    }
    void GiveBack() { ++count_; }

  private:
    ZetRemoteEntity *r_;
    int32_t count_ = 0;
};

// Call this without the remote's lock: the stop waits for a running callback, and
// SendTimerCallback takes that lock. The timer must already be out of r->timer, so that no one
// else frees it. Null is accepted, as most sends hand over no timer.
void FreeTimer(ZetRemoteEntity *r, ZetTimer *timer) {
    if (timer == nullptr)
        return;
    ZetTimerStop(timer);
    ZetTimerDestruct(timer);
    ZetAllocatorDeallocate(&r->stack->timerPool, timer, sizeof(ZetTimer));
}

// Takes connections already detached from the remote; null is accepted because either direction
// may be missing.
void RemoteEntityFreeConnection(ZetRemoteEntity *r, ZetStackConnection *c) {
    if (c == nullptr)
        return;
    ZetStackConnectionDestruct(c);
    ZetAllocatorDeallocate(r->stack->allocator, c, sizeof(ZetStackConnection));
}

// Moves every element of `from` to the end of `to`.
void MoveAll(TransactionList *from, TransactionList *to) {
    // The pointers move together with the references they stand for, so no count changes here.
    for (ZetTransactionPtr *t = from->begin; t != from->end; ++t)
        if (!ZetContainers::VectorPushBack(to, t))
            ZET_LOG_ERROR(Log(), "Could not keep transaction %u", (*t)->id);
    ZetContainers::VectorClear(from);
}

// A remote with an address sends over its own outbound connection, which may still be null and is
// then opened by AddTransaction. One without an address can only answer over the connection the
// peer opened.
ZetStackConnection *CurrentConnection(ZetRemoteEntity *r) {
    return r->hasAddress ? r->outbound : r->inbound;
}

// A URI the peer names for us: bounded, printable, non-empty.
bool IsPlausibleUri(const ZetString *uri) {
    const ZetSizeT n = ZetStringLength(uri);
    if (n == 0 || n > kMaxUriLength)
        return false;
    const char *s = ZetStringCStr(uri);
    // The cast matters where char is signed: bytes from 0x80 up would turn negative and be refused
    // as control characters. With it UTF-8 text passes.
    for (ZetSizeT i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7f)
            return false;
    return true;
}

// Writes the header and trailer of this remote's packets for a local URI,
// keeping the contents already pending. The escaping writer writes the URIs.
bool RebuildHeader(ZetRemoteEntity *r, const char *localUri) {
    // Serializes a packet without contents and cuts it at its last '<', where the closing tag
    // starts: what lies before becomes the header, the rest the trailer. Needs the remote's lock
    // once the remote is shared.
    ZetAllocator *allocator = r->stack->allocator;
    ZetPacket packet;
    if (ZetPacketConstructCStr(&packet, localUri, ZetStringCStr(&r->remoteUri), ZetPacketGetVersion(), allocator) ==
        nullptr)
        return false;
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    bool ok = ZetPacketSerializeDocument(&packet, ZET_FALSE, ZET_TRUE, &text) != ZET_FALSE;
    ZetPacketDestruct(&packet);
    // If the closing tag starts at offset 120, the new header is 120 long. With an old header of
    // 100 and a pending text of 340, the 240 characters of contents are appended, giving 360.
    const ZetSizeT end = ok ? ZetStringRFindChar(&text, ZET_STRING_NPOS, '<') : ZET_STRING_NPOS;
    ok = ok && end != ZET_STRING_NPOS && ZetStringAssignCStr(&r->trailer, ZetStringCStrAt(&text, end)) != nullptr &&
         ZetStringResize(&text, end, ' ') &&
         ZetStringAppendSubstring(&text, &r->packetText, r->headerLength, ZET_STRING_NPOS) != nullptr &&
         ZetStringAssignCStr(&r->localUri, localUri) != nullptr;
    if (ok) {
        // Text and header length must change together, since SendPacket cuts the text back to
        // headerLength and the next rebuild copies from there.
        ZetStringSwap(&r->packetText, &text);
        r->headerLength = static_cast<uint32_t>(end);
    }
    ZetStringDestruct(&text);
    return ok;
}

// Appends the trailer and hands the pending packet to the tunnel or connection;
// the packet's transactions move to the sent or failed list. Remote lock held.
bool SendPacket(ZetRemoteEntity *r, Pin *pin) {
    // Leaves r->timer alone; a caller ending a packet early must take the timer out itself.
    bool ok = ZetStringAppend(&r->packetText, &r->trailer) != nullptr;
    if (r->tunnel != nullptr) {
        ZetAllocator *allocator = r->stack->allocator;
        // The list lives on the heap because the tunnel keeps it beyond this call;
        // ZetRemoteEntityNotifyTransactionsSent destroys and frees it. The swap leaves tunnelList
        // empty for the next packet.
        auto *v = static_cast<TransactionList *>(ZetAllocatorAllocate(allocator, sizeof(TransactionList)));
        if (v != nullptr) {
            ZetContainers::VectorConstructDefault(v, allocator);
            ZetContainers::VectorSwap(v, &r->tunnelList);
        }
        // The reference is taken before the send, as the tunnel may report the result from another
        // thread before send returns.
        ok = ok && v != nullptr && pin->Take();
        if (ok && !(*r->tunnel)->send(r->tunnel, ZetStringCStr(&r->packetText), ZetStringLength(&r->packetText), v)) {
            ok = false;
            pin->GiveBack(); // the tunnel did not take it
        }
        // After a refused send the list is still ours. Its references go to tunnelRelease and are
        // dropped later, outside the remote's lock, by ZetRemoteEntityNotifySendResults.
        if (!ok && v != nullptr) {
            MoveAll(v, &r->tunnelRelease);
            ZetContainers::VectorDestruct(v);
            ZetAllocatorDeallocate(allocator, v, sizeof(TransactionList));
        }
        // Matters when the list could not be allocated: the references then still sit in
        // tunnelList. Otherwise the swap has emptied it and nothing moves.
        if (!ok)
            MoveAll(&r->tunnelList, &r->tunnelRelease);
    } else {
        ZetStackConnection *c = CurrentConnection(r);
        ok = ok && c != nullptr &&
             ZetStackConnectionSend(c, ZetStringCStr(&r->packetText), ZetStringLength(&r->packetText));
    }
    if (ok) {
        ZET_LOG_SENT(Log(), "%s->%s:", ZetStringCStr(&r->localName), ZetStringCStr(&r->remoteUri));
        ZetProtocolStackTrace(ZET_LOG_LEVEL_SENT, Log(), ZetStringCStr(&r->packetText),
                              ZetStringLength(&r->packetText));
        // Only listed transactions move. One that AddTransaction sends at once is not in
        // packetList and gets its result through the return value instead.
        MoveAll(&r->packetList, &r->sent);
    } else {
        ZET_LOG_ERROR(Log(), "Send to %s failed", ZetStringCStr(&r->remoteUri));
        MoveAll(&r->packetList, &r->failed);
    }
    // Cuts off contents and trailer on success and failure alike, so the next packet starts from
    // the bare header.
    ZetStringResize(&r->packetText, r->headerLength, ' ');
    return ok;
}

void SendTimerCallback(ZetTimer *timer, void *data);

// One content into the pending packet (an acknowledgement when t is null). Remote lock held.
ZetRemoteEntityAddResult AddTransaction(ZetRemoteEntity *r, ZetTransaction *t, const ZetString *text,
                                        ZetTimer **handedTimer, Pin *pin) {
    // Checked under the same lock that ZetRemoteEntityStop_ sets it under, so no connection or
    // timer is created after a stop.
    if (r->stopped)
        return ZET_REMOTE_ADD_FAILED;
    if (r->tunnel == nullptr) {
        ZetStackConnection *c = CurrentConnection(r);
        int32_t state = ZET_TRANSPORT_CONNECTION_CLOSED;
        if (c != nullptr) {
            state = ZetTransportConnectionGetState(c->connection);
        } else {
            // Neither an inbound connection nor an address to connect to: there is no way to reach
            // the peer.
            if (!r->hasAddress)
                return ZET_REMOTE_ADD_FAILED;
            ZetAllocator *allocator = r->stack->allocator;
            c = static_cast<ZetStackConnection *>(ZetAllocatorAllocate(allocator, sizeof(ZetStackConnection)));
            if (c == nullptr)
                return ZET_REMOTE_ADD_FAILED;
            // The constructor reports the state of the new connection through `state`, so one that
            // is connected at once is used below without waiting.
            if (ZetStackConnectionConstructOutbound(c, r->stack, r->transport, r->listeningSocket, r,
                                                    ZetStringCStr(&r->remoteUri), &r->address, &state,
                                                    allocator) == nullptr) {
                ZetAllocatorDeallocate(allocator, c, sizeof(ZetStackConnection));
                return ZET_REMOTE_ADD_FAILED;
            }
            ZetStackConnectionSetPacketHandler(c, ZetProtocolStackConnectionPacket, r->stack);
            ZetStackConnectionSetMaxDocumentSize(c, r->stack->maxDocumentSize);
            // Stored only when fully set up; a failed attempt leaves outbound null and the next
            // transaction tries again.
            r->outbound = c;
        }
        // The waiting list takes over the caller's reference until
        // ZetRemoteEntityOnConnectComplete. An acknowledgement has no transaction to list, so its
        // text is not kept.
        if (state == ZET_TRANSPORT_CONNECTION_CONNECTING) {
            if (t != nullptr && !ZetContainers::VectorPushBack(&r->waiting, &t))
                return ZET_REMOTE_ADD_FAILED;
            return ZET_REMOTE_ADD_WAITING_CONNECTION;
        }
        // A closed connection stays in place and fails each send until
        // ZetRemoteEntityDetachConnection removes it; after that an address lets the next
        // transaction open a new one.
        if (state != ZET_TRANSPORT_CONNECTION_CONNECTED)
            return ZET_REMOTE_ADD_FAILED;
    }
    // The sums are done in 64 bits, so they cannot wrap even when the limit is 0xFFFFFFFF.
    const uint64_t max = r->config.maxPacketSize;
    const uint64_t length = ZetStringLength(text);
    const uint64_t trailer = ZetStringLength(&r->trailer);
    // The content would not fit even into an empty packet. With a limit of 65507, a header of 150
    // and a trailer of 9, the longest content that passes is 65348.
    if (r->headerLength + trailer + length > max) {
        ZET_LOG_ERROR(Log(), "Message exceeds maximum packet size");
        return ZET_REMOTE_ADD_FAILED;
    }
    // The pending packet has to leave first. With 65000 pending, a trailer of 9 and a content of
    // 600, the total of 65609 exceeds 65507.
    const bool overflow = ZetStringLength(&r->packetText) + trailer + length > max;
    const ZetSizeT inPacket = static_cast<ZetSizeT>(r->packetList.end - r->packetList.begin);
    // This transaction is the last one the packet may carry: with a limit of 16 and 15 listed, 15
    // + 1 reaches it. After an overflow the count is stale, because the flush empties the list.
    // Acknowledgements do not count.
    const bool full = !overflow && t != nullptr && inPacket + 1 >= r->config.maxTransactionsPerPacket;
    // The timer belongs to a packet that leaves now. Its callback may already be waiting for this
    // lock, so the timer is only taken out here and the caller frees it after unlocking. Clearing
    // r->timer tells that callback to do nothing.
    if (overflow || full) {
        *handedTimer = r->timer;
        r->timer = nullptr;
        // An overflowing packet goes out without the new content; a full one is sent further down,
        // with it.
        if (overflow)
            SendPacket(r, pin);
    }
    if (ZetStringAppend(&r->packetText, text) == nullptr)
        return ZET_REMOTE_ADD_FAILED;
    // An acknowledgement starts no timer and enters no list; it travels with whatever packet is
    // sent next.
    if (t == nullptr)
        return overflow ? ZET_REMOTE_ADD_QUEUED_AFTER_FLUSH : ZET_REMOTE_ADD_QUEUED;
    // Listed before any send below, so that the list the tunnel receives includes this
    // transaction.
    if (r->tunnel != nullptr) {
        if (!ZetContainers::VectorPushBack(&r->tunnelList, &t)) {
            // Takes the content out again, or the packet would carry a transaction already
            // reported as failed.
            ZetStringResize(&r->packetText, ZetStringLength(&r->packetText) - length, ' ');
            return ZET_REMOTE_ADD_FAILED;
        }
        // The tunnel's list needs its own reference: the caller's is dropped once the packet is
        // sent, this one when the tunnel reports the outcome.
        ZetTransactionAddReference(t);
    }
    // The transaction is deliberately not listed here: the result tells the caller to raise its
    // event, and a listed one would get a second event from ZetRemoteEntityNotifySendResults.
    if (r->config.aggregationDelay == 0 || full)
        return SendPacket(r, pin) ? ZET_REMOTE_ADD_SENT : ZET_REMOTE_ADD_FAILED;
    if (!ZetContainers::VectorPushBack(&r->packetList, &t)) {
        // Without room in the list the content goes out now.
        return SendPacket(r, pin) ? ZET_REMOTE_ADD_SENT : ZET_REMOTE_ADD_FAILED;
    }
    // Only the first transaction of a packet starts the timer, so later ones do not extend the
    // wait. With a 20 ms delay, contents added at 0 and 15 ms both leave at 20 ms.
    if (r->packetList.end - r->packetList.begin == 1) {
        auto *timer = static_cast<ZetTimer *>(ZetAllocatorAllocate(&r->stack->timerPool, sizeof(ZetTimer)));
        if (timer != nullptr) {
            ZetTimerConstruct(timer, SendTimerCallback, r, r->stack->timerManager);
            if (ZetTimerStart(timer, r->config.aggregationDelay)) {
                r->timer = timer;
            } else {
                ZetTimerDestruct(timer);
                ZetAllocatorDeallocate(&r->stack->timerPool, timer, sizeof(ZetTimer));
            }
        }
        // Without a timer nothing would send the packet. The transaction is unlisted again so that
        // only the return value reports it.
        if (r->timer == nullptr) {
            ZET_LOG_ERROR(Log(), "No aggregation timer for %s", ZetStringCStr(&r->remoteUri));
            ZetContainers::VectorPopBack(&r->packetList);
            return SendPacket(r, pin) ? ZET_REMOTE_ADD_SENT : ZET_REMOTE_ADD_FAILED;
        }
    }
    return overflow ? ZET_REMOTE_ADD_QUEUED_AFTER_FLUSH : ZET_REMOTE_ADD_QUEUED;
}

void SendTimerCallback(ZetTimer *timer, void *data) {
    auto *r = static_cast<ZetRemoteEntity *>(data);
    // One reference covers the whole callback, the second is for the tunnel to take along with the
    // packet.
    Pin pin(r, 1 + (r->tunnel != nullptr ? 1 : 0));
    bool current = false;
    {
        ZetMutexGuard hold(&r->lock);
        // A mismatch means another thread took the timer out first. That thread sends or has sent
        // the packet and frees the timer; doing either here would do it twice.
        if (r->timer == timer) {
            r->timer = nullptr;
            current = true;
            SendPacket(r, &pin);
        }
    }
    if (current) {
        ZetTimerDestruct(timer);
        ZetAllocatorDeallocate(&r->stack->timerPool, timer, sizeof(ZetTimer));
    }
    // Runs after unlocking, since transaction events may send to this remote again.
    ZetRemoteEntityNotifySendResults(r);
}

// Resends the text already serialized in the transaction. The added reference is the one
// ZetRemoteEntitySendTransaction consumes; the manager's own stays untouched.
void ResendTransaction(ZetTransaction *t, void *data) {
    ZetTransactionAddReference(t);
    ZetRemoteEntitySendTransaction(t, static_cast<ZetRemoteEntity *>(data));
}

// Passed to the transaction manager, which keeps the remote alive through it. Each call with true
// needs a later one with false, or the remote is never handed to the deletion thread.
void Hold(void *data, ZetBool held) {
    auto *r = static_cast<ZetRemoteEntity *>(data);
    if (held)
        ZetRemoteEntityAddReference(r);
    else
        ZetRemoteEntityRemoveReference(r);
}

void ProcessRequest(ZetRemoteEntity *r, const ZetRequest *request) {
    ZET_LOG_RECEIVED(Log(), "Request %u. (%s)", request->transactionId, ZetStringCStr(&r->remoteUri));
    ZetProtocolStack *stack = r->stack;
    // Without a handler nobody could answer, so the request is dropped before a transaction is
    // made for it.
    if (stack->requestHandler == nullptr)
        return;
    // The first flag says whether the id is one of our own requests, the second whether to create
    // a missing transaction. Both peers number independently, so the same id may exist in each
    // direction.
    ZetTransaction *t = ZetTransactionManagerGetTransaction(&r->manager, request->transactionId, ZET_FALSE, ZET_TRUE);
    if (t == nullptr) {
        ZET_LOG_INFO(Log(), "Ignoring duplicate request %u from %s. Response already acked.", request->transactionId,
                     ZetStringCStr(&r->remoteUri));
        return;
    }
    // On true the handler takes over the reference and must finish through
    // ZetRemoteEntitySendResponse. On false the application is not to see the request, and the
    // reference ends here.
    if (ZetTransactionOnRcvdRequest(t))
        stack->requestHandler(stack, r, t, request, stack->userData);
    else
        ZetTransactionRemoveReference(t);
}

void ProcessResponse(ZetRemoteEntity *r, const ZetResponse *response) {
    const ZetTransactionId id = response->transactionId;
    // Looks only among our own requests and creates nothing, so a late or made-up response leaves
    // no state behind.
    ZetTransaction *t = ZetTransactionManagerGetTransaction(&r->manager, id, ZET_TRUE, ZET_FALSE);
    ZET_LOG_RECEIVED(Log(), "Response %u. (%s)", id, ZetStringCStr(&r->remoteUri));
    if (t == nullptr) {
        ZET_LOG_INFO(Log(), "Received response to unknown request %u from %s", id, ZetStringCStr(&r->remoteUri));
        return;
    }
    // The transaction decides whether the response is acknowledged; the reference from the lookup
    // is kept until that is done.
    if (ZetTransactionOnRcvdResponse(t, response))
        ZetRemoteEntitySendAck(r, id);
    ZetTransactionRemoveReference(t);
}

void ProcessResponseAck(ZetRemoteEntity *r, ZetTransactionId id) {
    // An acknowledgement refers to a request the peer sent, hence the lookup among received ids.
    ZetTransaction *t = ZetTransactionManagerGetTransaction(&r->manager, id, ZET_FALSE, ZET_FALSE);
    ZET_LOG_RECEIVED(Log(), "Response ack %u. (%s)", id, ZetStringCStr(&r->remoteUri));
    if (t == nullptr) {
        ZET_LOG_INFO(Log(), "Received response ack for unknown response %u from %s", id,
                     ZetStringCStr(&r->remoteUri));
        return;
    }
    ZetTransactionOnRcvdResponseAck(t);
    ZetTransactionRemoveReference(t);
}

// Raises no events. Dropping a last reference can reach back into the remote, so this runs on
// lists already detached and without the remote's lock.
void DropAll(TransactionList *list) {
    for (ZetTransactionPtr *t = list->begin; t != list->end; ++t)
        ZetTransactionRemoveReference(*t);
    ZetContainers::VectorClear(list);
}

} // namespace

ZetRemoteEntity *ZetRemoteEntityConstruct(ZetRemoteEntity *r, const char *remoteUri, const char *localName,
                                          const ZetProtocolStackTransportConfig *config, ZetTransport *transport,
                                          ZetTransportSocket *listeningSocket, const ZetTransportAddress *address,
                                          ZetProtocolStack *stack) {
    ZET_LOG_DEBUG(Log(), "Constructing remote = %p", static_cast<void *>(r));
    ZetAllocator *allocator = stack->allocator;
    r->stack = stack;
    r->config = *config;
    r->headerLength = 0;
    // All strings and lists are constructed before anything can fail, so the failure path can
    // destruct every one of them.
    for (ZetString *s : {&r->remoteUri, &r->localUri, &r->packetText, &r->trailer, &r->scratch, &r->localName})
        ZetStringConstructDefault(s, allocator);
    for (TransactionList *v : {&r->waiting, &r->packetList, &r->sent, &r->failed, &r->tunnelList, &r->tunnelRelease})
        ZetContainers::VectorConstructDefault(v, allocator);
    // The local name serves as our URI until ZetRemoteEntityAppendToLocalUri or a packet from the
    // peer changes it. No lock is needed, as nobody else knows the remote yet.
    bool ok = ZetStringAssignCStr(&r->remoteUri, remoteUri) != nullptr &&
              ZetStringAssignCStr(&r->localName, localName) != nullptr && RebuildHeader(r, localName);
    // Stays false when an earlier step failed, and so tells the failure path whether there is a
    // manager to destruct.
    bool managed = ok && ZetTransactionManagerConstruct(&r->manager, config, stack->timerManager, allocator,
                                                        &stack->transactionPool, &stack->nodePool, &stack->timerPool,
                                                        ResendTransaction, Hold, r) != nullptr;
    r->hasAddress = ZET_FALSE;
    if (managed && address != nullptr) {
        r->hasAddress = ZetTransportAddressConstructCopy(&r->address, address) != nullptr ? ZET_TRUE : ZET_FALSE;
        ok = r->hasAddress != ZET_FALSE;
    }
    // The lock does not exist yet and the address, if any, was not copied, so neither is cleaned
    // up. The memory of the remote stays with the caller.
    if (!ok || !managed) {
        if (managed)
            ZetTransactionManagerDestruct(&r->manager);
        for (ZetString *s : {&r->remoteUri, &r->localUri, &r->packetText, &r->trailer, &r->scratch, &r->localName})
            ZetStringDestruct(s);
        for (TransactionList *v :
             {&r->waiting, &r->packetList, &r->sent, &r->failed, &r->tunnelList, &r->tunnelRelease})
            ZetContainers::VectorDestruct(v);
        return nullptr;
    }
    ZetMutexConstruct(&r->lock);
    // The first reference belongs to whoever constructs the remote.
    r->references = 1;
    r->stopped = ZET_FALSE;
    r->timer = nullptr;
    // Ids start at a random point so that a restarted peer's ids do not meet old ones.
    r->nextId = 0;
    ZetRandomGetBytes(&r->nextId, sizeof r->nextId);
    // Zero is kept out of the ids, here and at the wrap in ZetRemoteEntitySendRequest.
    if (r->nextId == 0)
        r->nextId = 1;
    r->transport = transport;
    r->listeningSocket = listeningSocket;
    r->outbound = nullptr;
    r->inbound = nullptr;
    r->tunnel = nullptr;
    return r;
}

// Expects ZetRemoteEntityStop_ to have run: connections and the aggregation timer are released
// there, not here.
void ZetRemoteEntityDestruct(ZetRemoteEntity *r) {
    ZET_LOG_DEBUG(Log(), "Destructing remote = %p", static_cast<void *>(r));
    // Must come before the manager is destructed, as the counters are read from it.
    ZetRemoteEntityLogStatistics(r);
    // The remote owns its tunnel object from ZetRemoteEntitySetTunnel on.
    if (r->tunnel != nullptr)
        (*r->tunnel)->destroy(r->tunnel);
    if (r->hasAddress)
        ZetTransportAddressDestruct(&r->address);
    ZetTransactionManagerDestruct(&r->manager);
    for (ZetString *s : {&r->remoteUri, &r->localUri, &r->packetText, &r->trailer, &r->scratch, &r->localName})
        ZetStringDestruct(s);
    for (TransactionList *v : {&r->waiting, &r->packetList, &r->sent, &r->failed, &r->tunnelList, &r->tunnelRelease})
        ZetContainers::VectorDestruct(v);
    ZetMutexDestruct(&r->lock);
}

void ZetRemoteEntityStop_(ZetRemoteEntity *r) {
    ZET_LOG_DEBUG(Log(), "Stopping remote = %p", static_cast<void *>(r));
    // Pending work is swapped into local lists under the lock and released after it, because
    // dropping a reference may call back into the remote.
    TransactionList packet;
    TransactionList waiting;
    ZetContainers::VectorConstructDefault(&packet, r->stack->allocator);
    ZetContainers::VectorConstructDefault(&waiting, r->stack->allocator);
    ZetTimer *pending = nullptr;
    ZetStackConnection *outbound = nullptr;
    ZetStackConnection *inbound = nullptr;
    {
        // Only a tunnel send needs a reference here. If none is left, the pin is empty and a
        // pending tunnel packet ends up on the failed list.
        Pin pin(r, r->tunnel != nullptr ? 1 : 0);
        {
            ZetMutexGuard hold(&r->lock);
            // A set timer means transactions are still waiting; they are sent now instead of being
            // dropped.
            if (r->timer != nullptr) {
                pending = r->timer;
                r->timer = nullptr;
                SendPacket(r, &pin);
            }
            outbound = r->outbound;
            inbound = r->inbound;
            r->outbound = nullptr;
            r->inbound = nullptr;
            // Set in the same locked section that detaches the connections, so no other thread can
            // open a new one in between.
            r->stopped = ZET_TRUE;
            ZetContainers::VectorSwap(&packet, &r->packetList);
            ZetContainers::VectorSwap(&waiting, &r->waiting);
        }
        if (pending != nullptr) {
            // The pin is still held here, as reporting results may drop the last transactions that
            // keep the remote referenced.
            ZetRemoteEntityNotifySendResults(r);
            FreeTimer(r, pending);
        }
    }
    // The remote no longer names these connections, so ZetRemoteEntityDetachConnection returns
    // false for them and this is the one place that frees them.
    RemoteEntityFreeConnection(r, outbound);
    RemoteEntityFreeConnection(r, inbound);
    DropAll(&packet);
    DropAll(&waiting);
    ZetContainers::VectorDestruct(&packet);
    ZetContainers::VectorDestruct(&waiting);
    ZetTransactionManagerStop(&r->manager);
}

// A plain increment: the caller must hold the stack's lock, as Pin does.
void ZetRemoteEntityAddReference_(ZetRemoteEntity *r) {
    ++r->references;
    ZET_LOG_DEBUG(Log(), "Remote <%s>: refs = %d. (+)", ZetStringCStr(&r->remoteUri), static_cast<int>(r->references));
}

// Needs the stack's lock like its counterpart. True means the last reference is gone and the
// caller must pass the remote on for deletion.
ZetBool ZetRemoteEntityRemoveReference_(ZetRemoteEntity *r) {
    --r->references;
    ZET_LOG_DEBUG(Log(), "Remote <%s>: refs = %d. (-)", ZetStringCStr(&r->remoteUri), static_cast<int>(r->references));
    return r->references == 0 ? ZET_TRUE : ZET_FALSE;
}

ZetTransaction *ZetRemoteEntitySendRequest(ZetRemoteEntity *r, ZetRequest *request,
                                           ZetTransactionResponseCallback callback, void *userData) {
    ZetTransactionId id;
    {
        ZetMutexGuard hold(&r->lock);
        // After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1.
        id = r->nextId++;
        if (r->nextId == 0)
            r->nextId = 1;
    }
    ZetTransaction *t = ZetTransactionManagerGetTransaction(&r->manager, id, ZET_TRUE, ZET_TRUE);
    if (t == nullptr)
        return nullptr;
    // Set before anything is sent, since the response may arrive on another thread before this
    // function returns.
    ZetTransactionSetResponseCallback(t, callback, userData);
    ZetRequestSetTransactionId(request, id);
    ZetStringClear(&t->text);
    // The text is kept in the transaction so that retransmissions can send it again without the
    // request object.
    if (!ZetRequestSerialize(request, "request", nullptr, nullptr, r->config.compactNames, &t->text)) {
        ZetTransactionSendFailed(t);
        ZetTransactionRemoveReference(t);
        return nullptr;
    }
    // Sending consumes the reference from the lookup whatever the result, so the returned pointer
    // carries none for the caller.
    return ZetRemoteEntitySendTransaction(t, r) ? t : nullptr;
}

ZetBool ZetRemoteEntitySendResponse(ZetRemoteEntity *r, ZetTransaction *t, ZetResponse *response) {
    // Null means the application gives no answer; the transaction is told so, nothing is sent, and
    // it counts as success.
    if (response == nullptr) {
        ZetTransactionNoResponse(t);
        ZetTransactionRemoveReference(t);
        return ZET_TRUE;
    }
    // The response carries the id of the request, by which the peer finds its transaction.
    ZetResponseSetTransactionId(response, t->id);
    ZetStringClear(&t->text);
    if (!ZetResponseSerialize(response, "response", nullptr, nullptr, r->config.compactNames, &t->text)) {
        ZetTransactionSendFailed(t);
        ZetTransactionRemoveReference(t);
        return ZET_FALSE;
    }
    return ZetRemoteEntitySendTransaction(t, r);
}

ZetBool ZetRemoteEntitySendTransaction(ZetTransaction *t, ZetRemoteEntity *r) {
    // One reference for the whole call and two for a tunnel, because one transaction can cause two
    // sends: the flush of an overflowing packet, then its own when no delay is configured.
    Pin pin(r, 1 + (r->tunnel != nullptr ? 2 : 0));
    ZetTimer *handed = nullptr;
    ZetRemoteEntityAddResult result;
    // Our own reference: once listed, the transaction may be sent and notified
    // by another thread before its event below runs.
    ZetTransactionAddReference(t);
    {
        ZetMutexGuard hold(&r->lock);
        result = AddTransaction(r, t, &t->text, &handed, &pin);
    }
    // Stopped before notifying: its callback may be running and must be done first.
    FreeTimer(r, handed);
    const char *kind = t->isRequest ? "request" : "response";
    switch (result) {
    // Two references go in this case, the caller's here and our own at the end. When queued or
    // waiting, the caller's stays with the list instead.
    case ZET_REMOTE_ADD_FAILED:
        ZetTransactionSendFailed(t);
        ZetTransactionRemoveReference(t);
        // Needed even after a failure, as an overflow may have flushed other transactions before
        // this one failed.
        ZetRemoteEntityNotifySendResults(r);
        break;
    case ZET_REMOTE_ADD_SENT:
        ZetTransactionSent(t);
        ZetTransactionRemoveReference(t);
        ZetRemoteEntityNotifySendResults(r);
        break;
    case ZET_REMOTE_ADD_QUEUED_AFTER_FLUSH:
        // Reports the transactions of the flushed packet; this one is still pending in the new
        // packet.
        ZetRemoteEntityNotifySendResults(r);
        [[fallthrough]];
    case ZET_REMOTE_ADD_QUEUED:
        ZetTransactionQueued(t);
        ZET_LOG_DEBUG(Log(), "Queued %s %u", kind, t->id);
        break;
    case ZET_REMOTE_ADD_WAITING_CONNECTION:
        ZetTransactionWaitConnected(t);
        ZET_LOG_INFO(Log(), "%s %u waiting for connection", t->isRequest ? "Request" : "Response", t->id);
        break;
    }
    ZetTransactionRemoveReference(t);
    return result != ZET_REMOTE_ADD_FAILED ? ZET_TRUE : ZET_FALSE;
}

void ZetRemoteEntitySendAck(ZetRemoteEntity *r, ZetTransactionId id) {
    // Covers only the one flush an acknowledgement can cause. There is no reference for the call
    // itself, so the caller must keep the remote alive.
    Pin pin(r, r->tunnel != nullptr ? 1 : 0);
    ZetTimer *handed = nullptr;
    ZetRemoteEntityAddResult result = ZET_REMOTE_ADD_FAILED;
    {
        ZetMutexGuard hold(&r->lock);
        // The scratch string is shared by all threads sending acknowledgements and may only be
        // used under the lock.
        ZetStringClear(&r->scratch);
        if (ZetUintConvC2Xml(&id, "ack", nullptr, nullptr, r->config.compactNames, &r->scratch))
            result = AddTransaction(r, nullptr, &r->scratch, &handed, &pin);
        ZetStringClear(&r->scratch);
    }
    FreeTimer(r, handed);
    // An acknowledgement has no event of its own; only the flush of an earlier packet leaves
    // results to report.
    if (result == ZET_REMOTE_ADD_QUEUED_AFTER_FLUSH)
        ZetRemoteEntityNotifySendResults(r);
}

void ZetRemoteEntityNotifySendResults(ZetRemoteEntity *r) {
    // Takes one transaction at a time and raises its event unlocked, so the event may send again
    // and several threads may drain together. Each entry is popped once and gets one event. Sent
    // ones go before failed ones, each list from its end.
    for (;;) {
        ZetTransaction *t = nullptr;
        bool sent = false;
        {
            ZetMutexGuard hold(&r->lock);
            TransactionList *list = r->sent.begin != r->sent.end ? &r->sent : &r->failed;
            if (list->begin == list->end)
                break;
            sent = list == &r->sent;
            t = list->end[-1];
            ZetContainers::VectorPopBack(list);
        }
        if (sent)
            ZetTransactionSent(t);
        else
            ZetTransactionSendFailed(t);
        ZetTransactionRemoveReference(t);
    }
    if (r->tunnel == nullptr)
        return;
    // These are the tunnel's extra references from refused sends. They get no event here, as the
    // transactions were already reported through the failed list or the send result.
    for (;;) {
        ZetTransaction *t = nullptr;
        {
            ZetMutexGuard hold(&r->lock);
            if (r->tunnelRelease.begin == r->tunnelRelease.end)
                break;
            t = r->tunnelRelease.end[-1];
            ZetContainers::VectorPopBack(&r->tunnelRelease);
        }
        ZetTransactionRemoveReference(t);
    }
}

void ZetRemoteEntityOnConnectComplete(ZetRemoteEntity *r, ZetBool success) {
    TransactionList waiting;
    ZetContainers::VectorConstructDefault(&waiting, r->stack->allocator);
    {
        ZetMutexGuard hold(&r->lock);
        // Swapping the list out lets a transaction that is sent again from its event join
        // r->waiting without disturbing the loop below.
        ZetContainers::VectorSwap(&waiting, &r->waiting);
    }
    for (ZetTransactionPtr *t = waiting.begin; t != waiting.end; ++t) {
        ZetTransactionOnConnectComplete(*t, success);
        ZetTransactionRemoveReference(*t);
    }
    ZetContainers::VectorDestruct(&waiting);
}

void ZetRemoteEntitySetTunnel(ZetRemoteEntity *r, ZetRemoteTunnel *tunnel) {
    ZetMutexGuard hold(&r->lock);
    // Set at most once, and before any traffic, because the senders read r->tunnel without the
    // lock to size their pins.
    ZET_ASSERT(r->tunnel == nullptr);
    r->tunnel = tunnel;
}

// The tunnel calls this once for each send it accepted, with the list it was given. After a
// refused send it must not, as SendPacket has freed that list.
void ZetRemoteEntityNotifyTransactionsSent(ZetRemoteEntity *r, ZetBool success, ZetVector<ZetTransactionPtr> *sent) {
    for (ZetTransactionPtr *t = sent->begin; t != sent->end; ++t) {
        ZetTransactionSendAcked(*t, success);
        ZetTransactionRemoveReference(*t);
    }
    ZetContainers::VectorDestruct(sent);
    ZetAllocatorDeallocate(r->stack->allocator, sent, sizeof(TransactionList));
    // Must stay last: it may hand the remote to the deletion thread, after which r must not be
    // touched.
    ZetRemoteEntityRemoveReference(r); // the one the send handed over
}

void ZetRemoteEntityAppendToLocalUri(ZetRemoteEntity *r, const char *text) {
    ZetMutexGuard hold(&r->lock);
    ZetString uri;
    // Works on a copy, so the current URI survives if appending fails.
    if (ZetStringConstructCopy(&uri, &r->localUri) == nullptr)
        return;
    if (ZetStringAppendCStr(&uri, text) != nullptr)
        RebuildHeader(r, ZetStringCStr(&uri));
    ZetStringDestruct(&uri);
}

void ZetRemoteEntitySetAddress(ZetRemoteEntity *r, const ZetTransportAddress *address) {
    ZetMutexGuard hold(&r->lock);
    // The first address stays; later calls change nothing. Once it is set, sends go over the
    // outbound connection even if an inbound one exists.
    if (!r->hasAddress)
        r->hasAddress = ZetTransportAddressConstructCopy(&r->address, address) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRemoteEntityIsFromAddress(ZetRemoteEntity *r, const ZetTransportAddress *address) {
    ZetMutexGuard hold(&r->lock);
    // Without a known address there is nothing to compare with, so every source matches.
    if (!r->hasAddress)
        return ZET_TRUE;
    const ZetSocketAddress *mine = ZetTransportAddressGetSocketAddress(&r->address);
    const ZetSocketAddress *theirs = ZetTransportAddressGetSocketAddress(address);
    // An address without a socket address on either side counts as different.
    return mine != nullptr && theirs != nullptr && ZetSocketAddressEqual(mine, theirs) ? ZET_TRUE : ZET_FALSE;
}

ZetStackConnection *ZetRemoteEntitySetInboundConnection(ZetRemoteEntity *r, ZetStackConnection *c) {
    ZetMutexGuard hold(&r->lock);
    // The replaced connection, possibly null, is returned and from then on belongs to the caller.
    ZetStackConnection *previous = r->inbound;
    r->inbound = c;
    return previous;
}

ZetBool ZetRemoteEntityHasLiveInbound(ZetRemoteEntity *r) {
    ZetMutexGuard hold(&r->lock);
    return r->inbound != nullptr &&
                   ZetTransportConnectionGetState(r->inbound->connection) == ZET_TRANSPORT_CONNECTION_CONNECTED
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetRemoteEntityDetachConnection(ZetRemoteEntity *r, ZetStackConnection *c) {
    ZetMutexGuard hold(&r->lock);
    // True means the remote held this connection and has let go of it, so ZetRemoteEntityStop_
    // will not free it any more. False means someone else has already detached it.
    if (r->outbound == c) {
        r->outbound = nullptr;
        return ZET_TRUE;
    }
    if (r->inbound == c) {
        r->inbound = nullptr;
        return ZET_TRUE;
    }
    return ZET_FALSE;
}

void ZetRemoteEntityProcessPacket(ZetRemoteEntity *r, const ZetPacket *packet) {
    ZET_LOG_RECEIVED(Log(), "%s<-%s", ZetStringCStr(&r->localName), ZetStringCStr(&r->remoteUri));
    // Checked first, so an incompatible packet changes neither our URI nor a transaction.
    if (!ZetPacketIsVersionCompatible(packet)) {
        ZET_LOG_ERROR(Log(), "Received packet with incompatible version %d from %s", static_cast<int>(packet->version),
                      ZetStringCStr(&r->remoteUri));
        return;
    }
    {
        // The lock covers only the header change. The contents are processed without it, because
        // handlers and acknowledgements send through this remote and take it themselves.
        ZetMutexGuard hold(&r->lock);
        // The peer's name for us is only ever written back through the escaping writer.
        if (IsPlausibleUri(&packet->dstUri) && !ZetStringEqual(&packet->dstUri, &r->localUri) &&
            RebuildHeader(r, ZetStringCStr(&packet->dstUri)))
            ZET_LOG_INFO(Log(), "%s thinks my uri is %s", ZetStringCStr(&r->remoteUri), ZetStringCStr(&r->localUri));
    }
    // Bit 0 marks the contents as present.
    if ((packet->presence & 0x1u) == 0)
        return;
    // Contents are handled in packet order; an entry of another kind is skipped.
    for (const ZetContent *c = packet->contents.begin; c != packet->contents.end; ++c) {
        if (const ZetRequest *request = ZetContentGetRequest(c))
            ProcessRequest(r, request);
        else if (const ZetResponse *response = ZetContentGetResponse(c))
            ProcessResponse(r, response);
        else if (const uint32_t *ack = ZetContentGetAck(c))
            ProcessResponseAck(r, *ack);
    }
}

// Copies the manager's counters first and formats from that copy. Times are divided from
// nanoseconds to whole milliseconds, so 2345678 prints as 2.
ZetBool ZetRemoteEntityFormatStatistics(ZetRemoteEntity *r, ZetString *out) {
    ZetTransactionStatistics s;
    ZetTransactionManagerGetStatistics(&r->manager, &s);
    char text[kStatisticsSize];
    snprintf(text, sizeof text,
             "\nEntity: %s\n"
             "Connections/Failures        %10u %10u\n"
             "Requests Sent               %10u\n"
             "    Resent/Total Resends    %10u %10u\n"
             "    Send Failures           %10u\n"
             "    Got Response/Timed Out  %10u %10u\n"
             "    Response Time Avg/Dev   %10d %10d ms\n"
             "Requests Received           %10u\n"
             "    Ignored/No App Response %10u %10u\n"
             "Responses Sent              %10u\n"
             "    Resent/Total Resends    %10u %10u\n"
             "    Send Failures           %10u\n"
             "    Acked/Timed Out         %10u %10u\n",
             ZetStringCStr(&r->remoteUri), s.connections, s.connectionFailures, s.requestsSent, s.requestsResent,
             s.totalRequestResends, s.requestSendFailures, s.responsesReceived, s.requestsTimedOut,
             static_cast<int>(s.averageRoundTrip / 1000000), static_cast<int>(s.roundTripDeviation / 1000000),
             s.requestsReceived, s.requestsIgnored, s.noApplicationResponse, s.responsesSent, s.responsesResent,
             s.totalResponseResends, s.responseSendFailures, s.responsesAcked, s.responsesTimedOut);
    return ZetStringAssignCStr(out, text) != nullptr ? ZET_TRUE : ZET_FALSE;
}

void ZetRemoteEntityLogStatistics(ZetRemoteEntity *r) {
    ZetString text;
    ZetStringConstructDefault(&text, r->stack->allocator);
    // If the text cannot be built nothing is logged, but the string is destructed either way.
    if (ZetRemoteEntityFormatStatistics(r, &text))
        ZET_LOG_INFO(ZetProtocolStackStatsLogCategory(), "%s", ZetStringCStr(&text));
    ZetStringDestruct(&text);
}
