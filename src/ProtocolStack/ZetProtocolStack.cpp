// The protocol stack. Its lock guards the state, the vectors, the remotes
// table, the new connections, every remote's reference count and every stack
// connection's binding; it is never taken while a remote's lock is held.
// Remote entities are stopped and destructed on the "DeleteRemotes" thread only.
// Its destruct waits for the transport callbacks still running in it.
#include "ProtocolStack/ZetProtocolStack.h"

#include <algorithm>
#include <cstring>

#include "Os/ZetInit.h"
#include "ProtocolStack/ZetTextKey.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetPoolAllocator.h"
#include "Os/ZetTime.h"
#include "Os/ZetUtils.h"
#include "ProtocolStack/ZetProtocolStackLog.h"
#include "xml/ZetXmlRedact.h"

namespace {

using Remotes = ZetUnordered_ZetString__ZetVoidPtr;
using RemoteNode = ZetUnorderedNode_ZetString__ZetVoidPtr;

// ZetTime counts nanoseconds here. A connection still among the new ones is closed once it is
// older than this, so a peer that connects and sends nothing does not hold its place.
constexpr ZetTime kNewConnectionLimit = 10000000000LL; // 10 s
constexpr ZetTime kDropWarningInterval = 10000000000LL; // 10 s
constexpr ZetSizeT kInitialBuckets = 16;
constexpr ZetSizeT kPeerTextSize = 81; // 80 bytes and the terminator
constexpr ZetSizeT kTracePiece = 1000;  // below the log's record size

int32_t gProtocolStackInitCount = 0;

// Returns false as soon as one category is invalid. It runs as a step of the init table, which
// takes a ZetBool function, and it has nothing to undo, hence the null beside it there.
ZetBool RegisterCategories(void) {
    return ZetProtocolStackLogCategory() != ZET_LOG_CATEGORY_INVALID &&
                   ZetProtocolStackStatsLogCategory() != ZET_LOG_CATEGORY_INVALID &&
                   ZetProtocolStackRttLogCategory() != ZET_LOG_CATEGORY_INVALID
               ? ZET_TRUE
               : ZET_FALSE;
}

constexpr ZetInitTableEntry kProtocolStackInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetXmlInitialize, ZetXmlUninitialize},
    {RegisterCategories, nullptr},
};

ZetLogCategory ProtocolStackLog() {
    return ZetProtocolStackLogCategory();
}

// The transport hands back the pointer that ZetProtocolStackStart gave it, which is the address of
// the receiver's `table` member. The cast works because that member lies at the start of
// ZetProtocolStackReceiver; moving it would make `stack` read the wrong memory.
ZetProtocolStack *Of(ZetTransportReceiver *receiver) {
    return reinterpret_cast<ZetProtocolStackReceiver *>(receiver)->stack;
}

using ProtocolStackKey = ZetTextKey;

// Stack lock held.
ZetRemoteEntity *Find(ZetProtocolStack *stack, const char *uri) {
    // The result carries no reference, so the caller must add one before it lets go of the stack
    // lock. When the key cannot be built the answer is null too, the same as for an unknown name;
    // Insert then refuses a duplicate that a caller tries to add.
    ProtocolStackKey key(uri, stack->allocator);
    if (!key.ok)
        return nullptr;
    RemoteNode *n = ZetUnordered_ZetString__ZetVoidPtrFind(&stack->remotes, &key.s);
    return n != ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->remotes) ? static_cast<ZetRemoteEntity *>(n->value.second)
                                                                       : nullptr;
}

void FreeRemote(ZetProtocolStack *stack, ZetRemoteEntity *r) {
    ZetRemoteEntityDestruct(r);
    ZetAllocatorDeallocate(stack->allocator, r, sizeof(ZetRemoteEntity));
}

void FreeConnection(ZetProtocolStack *stack, ZetStackConnection *c) {
    ZetStackConnectionDestruct(c);
    ZetAllocatorDeallocate(stack->allocator, c, sizeof(ZetStackConnection));
}

// A constructed remote into the table, or freed. Stack lock held.
ZetRemoteEntity *Insert(ZetProtocolStack *stack, ZetRemoteEntity *r) {
    ZetPair_ZetString__ZetVoidPtr pair;
    pair.second = r;
    bool ok = ZetStringConstructCopy(&pair.first, &r->remoteUri) != nullptr;
    if (ok) {
        ok = ZetUnordered_ZetString__ZetVoidPtrInsert(&stack->remotes, &pair).inserted != ZET_FALSE;
        ZetStringDestruct(&pair.first);
    }
    if (!ok) {
        FreeRemote(stack, r);
        return nullptr;
    }
    return r;
}

// The remote is built but not yet in the table. After a failed construct just the raw memory goes
// back, since there is no object to destruct; FreeRemote is for a remote whose construct
// succeeded.
ZetRemoteEntity *NewRemote(ZetProtocolStack *stack, const char *uri, const char *localName,
                           const ZetProtocolStackTransportConfig *config, ZetTransport *transport,
                           ZetTransportSocket *socket, const ZetTransportAddress *address) {
    auto *r = static_cast<ZetRemoteEntity *>(ZetAllocatorAllocate(stack->allocator, sizeof(ZetRemoteEntity)));
    if (r == nullptr)
        return nullptr;
    if (ZetRemoteEntityConstruct(r, uri, localName, config, transport, socket, address, stack) == nullptr) {
        ZetAllocatorDeallocate(stack->allocator, r, sizeof(ZetRemoteEntity));
        return nullptr;
    }
    return r;
}

// Stack lock held.
ZetRemoteEntity *CreateRemote(ZetProtocolStack *stack, ZetTransport *transport, const char *uri,
                              const ZetTransportAddress *address) {
    ZetTransportAddress built;
    const bool build = address == nullptr;
    // Without an address from the caller, one is parsed from the URI text. It must last until
    // NewRemote has used it and is destructed at the end whether or not a remote was made.
    if (build) {
        if (ZetTransportAddressConstructFromString(&built, transport, uri, strlen(uri)) == nullptr) {
            ZET_LOG_ERROR(ProtocolStackLog(), "Could not create address: %s", uri);
            return nullptr;
        }
        address = &built;
    }
    ZetProtocolStackListener *listener = nullptr;
    // The scan ends at the first listener whose transport matches and whose socket can reach the
    // address, so with two suitable listeners the one added earlier is used.
    for (ZetProtocolStackListener **l = stack->listeners.begin; l != stack->listeners.end && listener == nullptr; ++l)
        if ((*l)->transport.transport == transport && ZetTransportSocketIsAddressCompatible((*l)->socket, address))
            listener = *l;
    ZetRemoteEntity *r = nullptr;
    if (listener == nullptr) {
        ZET_LOG_ERROR(ProtocolStackLog(), "Cannot create remote: No listener found for %s",
                      transport != nullptr ? (*transport)->typeName : "");
    } else {
        r = NewRemote(stack, uri, ZetStringCStr(&listener->localUri), &listener->transport.config, transport,
                      listener->socket, address);
        if (r != nullptr)
            r = Insert(stack, r);
    }
    if (build)
        ZetTransportAddressDestruct(&built);
    return r;
}

// Stack lock held.
ZetRemoteEntity *CreateRemoteByTunnel(ZetProtocolStack *stack, const char *uri, void *tunnelContext) {
    if (stack->tunnels.begin == stack->tunnels.end) {
        ZET_LOG_ERROR(ProtocolStackLog(), "Cannot create remote: Tunnel mode not configured");
        return nullptr;
    }
    // The first tunnel added serves the remotes made here; tunnels added after it are not looked
    // at.
    const ZetProtocolStackTunnel *tunnel = stack->tunnels.begin[0];
    ZetRemoteEntity *r =
        NewRemote(stack, uri, ZetStringCStr(&tunnel->name), &tunnel->config, nullptr, nullptr, nullptr);
    if (r == nullptr)
        return nullptr;
    // The factory needs the finished remote, so the remote is built first, without transport,
    // socket or address. The tunnel is attached before Insert, so the table does not come to hold
    // a remote that has no tunnel yet.
    ZetRemoteTunnel *object = tunnel->factory(r, tunnelContext, stack->allocator);
    if (object == nullptr) {
        FreeRemote(stack, r);
        return nullptr;
    }
    ZetRemoteEntitySetTunnel(r, object);
    return Insert(stack, r);
}

// The remote's bound connections leave it: their owner tears them down. Both locks held.
void DetachBound(ZetRemoteEntity *r) {
    ZetMutexGuard hold(&r->lock);
    for (ZetStackConnection *c : {r->outbound, r->inbound})
        if (c != nullptr && c->binding == ZET_STACK_CONNECTION_BOUND)
            c->binding = ZET_STACK_CONNECTION_DETACHED;
}

// A connection the peer opened outlives the remote released on it: the peer may
// send on it again at once (a new call right after a refused one), and closing
// it under that request would lose the request until its deadline. It goes back
// among the new connections, bound again by its next packet or closed when idle.
// Stack lock held; the remote's lock is taken here.
void KeepPeerConnection(ZetProtocolStack *stack, ZetRemoteEntity *r) {
    ZetMutexGuard hold(&r->lock);
    ZetStackConnection *c = r->inbound;
    // The push comes last because it is the one test that changes something. If it fails, the
    // connection is still the remote's bound inbound one, and DetachBound, which follows in
    // ZetRemoteEntityRemoveReference, treats it like the others.
    if (c == nullptr || c->binding != ZET_STACK_CONNECTION_BOUND ||
        ZetTransportConnectionGetState(c->connection) != ZET_TRANSPORT_CONNECTION_CONNECTED ||
        !ZetContainers::VectorPushBack(&stack->newConnections, &c))
        return;
    // Clearing `inbound` keeps DetachBound from marking this connection detached. The creation
    // time starts afresh so the connection gets the full 10 s again, and so the list, which grows
    // at its end, stays ordered from oldest to newest.
    r->inbound = nullptr;
    c->binding = ZET_STACK_CONNECTION_NEW;
    c->remote = nullptr;
    c->creation = ZetTimeGetCurrentMonotonicTime();
}

// Hands the remote over to the deletion thread; after the push the caller must not touch it. The
// mutex is the deletion queue's own, and ZetRemoteEntityRemoveReference calls this after it has
// released the stack lock.
void QueueDeletion(ZetProtocolStack *stack, ZetRemoteEntity *r) {
    ZetConditionMutexHold hold(&stack->deletionMutex);
    if (!ZetContainers::VectorPushBack(&stack->deletions, &r)) {
        ZET_LOG_ERROR(ProtocolStackLog(), "Could not queue remote %p for deletion", static_cast<void *>(r));
        return;
    }
    ZetConditionNotify(&stack->deletionReady);
}

// Takes one remote at a time from the front of the queue. The wait ends when there is work or when
// the stop flag is set, and the thread returns just when the queue is empty, so remotes queued
// before the flag are still stopped and freed.
int32_t DeletionThread(ZetThread *, void *argument) {
    auto *stack = static_cast<ZetProtocolStack *>(argument);
    for (;;) {
        ZetRemoteEntity *r = nullptr;
        {
            ZetConditionMutexHold hold(&stack->deletionMutex);
            while (stack->deletions.begin == stack->deletions.end && !stack->deletionStopped)
                ZetConditionWait(&stack->deletionReady);
            if (stack->deletions.begin == stack->deletions.end)
                return 0;
            r = stack->deletions.begin[0];
            ZetContainers::VectorErase(&stack->deletions, stack->deletions.begin, nullptr);
        }
        // Runs with the deletion mutex released, so other threads can queue remotes and transport
        // callbacks can be counted while this remote is being stopped.
        ZetRemoteEntityStop_(r);
        FreeRemote(stack, r);
    }
}

// Moves the new connections, marked closing, into an empty `into`. Stack lock held.
void TakeNewConnections(ZetProtocolStack *stack, ZetVector<ZetStackConnection *> *into) {
    ZetContainers::VectorSwap(into, &stack->newConnections);
    for (ZetStackConnection **c = into->begin; c != into->end; ++c)
        (*c)->binding = ZET_STACK_CONNECTION_CLOSING;
}

// Frees the connections and the vector that holds them.
void FreeConnections(ZetProtocolStack *stack, ZetVector<ZetStackConnection *> *connections) {
    for (ZetStackConnection **c = connections->begin; c != connections->end; ++c)
        FreeConnection(stack, *c);
    ZetContainers::VectorDestruct(connections);
}

// Takes the connection out of the new list. Stack lock held.
void Unlink(ZetProtocolStack *stack, ZetStackConnection *c) {
    for (ZetStackConnection **n = stack->newConnections.begin; n != stack->newConnections.end; ++n)
        if (*n == c) {
            ZetContainers::VectorErase(&stack->newConnections, n, nullptr);
            return;
        }
}

// Looks at the front alone, because the list is ordered by creation time: when the first is young
// enough, so are the rest. With now at 25 s the limit is 15 s, so a connection from 14 s is closed
// and one from exactly 15 s stays.
void ExpireNewConnections(ZetProtocolStack *stack) {
    const ZetTime limit = ZetTimeGetCurrentMonotonicTime() - kNewConnectionLimit;
    for (;;) {
        ZetStackConnection *c = nullptr;
        {
            ZetMutexGuard hold(&stack->lock);
            if (stack->newConnections.begin == stack->newConnections.end ||
                stack->newConnections.begin[0]->creation >= limit)
                return;
            // Removed and marked closing in one lock hold, which makes this thread its owner. The
            // lock is then released for the log and the free, and taken again for the next one.
            c = stack->newConnections.begin[0];
            ZetContainers::VectorErase(&stack->newConnections, stack->newConnections.begin, nullptr);
            c->binding = ZET_STACK_CONNECTION_CLOSING;
        }
        char peer[kPeerTextSize] = "";
        ZetTransportConnectionGetAddressAsStr(c->connection, peer, sizeof peer);
        ZET_LOG_WARNING(ProtocolStackLog(), "No data received on connection from %s. Closing.", peer);
        FreeConnection(stack, c);
    }
}

// The returned connection comes back as `userData` in the later callbacks for this transport
// connection. Null tells the transport that the stack refused. Calling ExpireNewConnections here
// means idle connections are cleared when another one arrives, without a timer.
void *NewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *socket, ZetTransportConnection *connection,
                    ZetTransport *transport) {
    ZetProtocolStack *stack = Of(receiver);
    auto *c = static_cast<ZetStackConnection *>(ZetAllocatorAllocate(stack->allocator, sizeof(ZetStackConnection)));
    if (c == nullptr)
        return nullptr;
    if (ZetStackConnectionConstructInbound(c, stack, transport, socket, connection, stack->allocator) == nullptr) {
        ZetAllocatorDeallocate(stack->allocator, c, sizeof(ZetStackConnection));
        return nullptr;
    }
    ZetStackConnectionSetPacketHandler(c, ZetProtocolStackConnectionPacket, stack);
    ZetStackConnectionSetMaxDocumentSize(c, stack->maxDocumentSize);
    ExpireNewConnections(stack);
    ZetMutexGuard hold(&stack->lock);
    if (!ZetContainers::VectorPushBack(&stack->newConnections, &c)) {
        // Cleared before the free, so that destructing the stack connection does not touch a
        // transport connection that was not taken over.
        c->connection = nullptr; // refused: the transport keeps it
        FreeConnection(stack, c);
        return nullptr;
    }
    return c;
}

// The binding is checked and the reference added in one lock hold. The reference keeps the remote
// alive for the work below, which runs without the stack lock, even if the other users release it
// meanwhile.
void ConnectComplete(ZetTransportReceiver *receiver, ZetTransportConnection *, void *userData, ZetBool success) {
    ZetProtocolStack *stack = Of(receiver);
    auto *c = static_cast<ZetStackConnection *>(userData);
    ZetRemoteEntity *r = nullptr;
    {
        ZetMutexGuard hold(&stack->lock);
        if (c->binding != ZET_STACK_CONNECTION_BOUND)
            return;
        r = c->remote;
        ZetRemoteEntityAddReference_(r);
    }
    ZetRemoteEntityOnConnectComplete(r, success);
    if (success) {
        ZetTransactionManagerCountConnection(&r->manager);
    } else {
        ZetTransactionManagerCountConnectionFailure(&r->manager);
        // True means the remote has given the connection up and this caller must free it. On false
        // the connection is not this caller's to free.
        if (ZetRemoteEntityDetachConnection(r, c))
            FreeConnection(stack, c);
    }
    ZetRemoteEntityRemoveReference(r);
}

// The binding decides who frees the connection. A new one belongs to the stack and is unlinked and
// freed here; a bound one is first taken from its remote; in other states another thread has
// already claimed it.
void ConnectionClosed(ZetTransportReceiver *receiver, ZetTransportConnection *, void *userData) {
    ZetProtocolStack *stack = Of(receiver);
    auto *c = static_cast<ZetStackConnection *>(userData);
    ZetRemoteEntity *r = nullptr;
    {
        ZetMutexGuard hold(&stack->lock);
        switch (c->binding) {
        case ZET_STACK_CONNECTION_NEW:
            // After this step no other thread can find the connection in the list, and the closing
            // mark stops a second close from freeing it again. `r` stays null, which leads to the
            // direct free below.
            Unlink(stack, c);
            c->binding = ZET_STACK_CONNECTION_CLOSING;
            break;
        case ZET_STACK_CONNECTION_BOUND:
            r = c->remote;
            ZetRemoteEntityAddReference_(r);
            break;
        default:
            return; // its owner tears it down
        }
    }
    if (r == nullptr) {
        FreeConnection(stack, c);
        return;
    }
    if (ZetRemoteEntityDetachConnection(r, c))
        FreeConnection(stack, c);
    ZetRemoteEntityRemoveReference(r);
}

void ProcessData(ZetTransportReceiver *receiver, ZetTransportConnection *connection, void *userData,
                 const uint8_t *data, ZetSizeT length, void *, const ZetSocketListenerPacketInfo *) {
    // False means the connection cannot go on, so it takes the same path as a close reported by
    // the transport. `userData` may be freed by that call and must not be used after it.
    if (!ZetStackConnectionProcessData(static_cast<ZetStackConnection *>(userData), data, length, ZET_TRUE))
        ConnectionClosed(receiver, connection, userData);
}

// A transport callback running in the stack: counted, so the destruct waits
// until it has returned.
class CallbackScope {
  public:
    explicit CallbackScope(ZetProtocolStack *stack) : stack_(stack) {
        ZetConditionMutexHold hold(&stack_->deletionMutex);
        ++stack_->callbacksRunning;
    }
    ~CallbackScope() {
        // The notify happens before the mutex is released. SettleCallbacks therefore cannot see a
        // count of zero and go on to let the condition be destructed while it is still being
        // signalled.
        ZetConditionMutexHold hold(&stack_->deletionMutex);
        if (--stack_->callbacksRunning == 0)
            ZetConditionNotifyAll(&stack_->callbacksDone);
    }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

  private:
    ZetProtocolStack *stack_;
};

// Wraps a receiver function so that the count covers its whole run: `scope` ends after Entry has
// returned and its result is ready. One template serves the functions that return a pointer and
// those that return nothing.
template <auto Entry, typename... Args> auto Counted(ZetTransportReceiver *receiver, Args... args) {
    CallbackScope scope(Of(receiver));
    return Entry(receiver, args...);
}

// The entries are matched by position with the members of ZetTransportReceiverPlugIn. A callback
// added here should go through Counted as well, or the destruct would not wait for it.
constexpr ZetTransportReceiverPlugIn kReceiverTable = {
    Counted<NewConnection, ZetTransportSocket *, ZetTransportConnection *, ZetTransport *>,
    Counted<ConnectComplete, ZetTransportConnection *, void *, ZetBool>,
    Counted<ConnectionClosed, ZetTransportConnection *, void *>,
    Counted<ProcessData, ZetTransportConnection *, void *, const uint8_t *, ZetSizeT, void *,
            const ZetSocketListenerPacketInfo *>,
    Counted<ZetProtocolStackProcessPacket, ZetTransportSocket *, const uint8_t *, ZetSizeT, ZetTransport *,
            const ZetTransportAddress *, const ZetSocketListenerPacketInfo *>};

// Waits until no transport callback runs in the stack, then frees the
// connections accepted meanwhile, which no stop saw; again until none is left.
void SettleCallbacks(ZetProtocolStack *stack) {
    for (;;) {
        {
            ZetConditionMutexHold hold(&stack->deletionMutex);
            if (stack->callbacksRunning != 0)
                ZET_LOG_DEBUG(ProtocolStackLog(), "Waiting for transport callbacks to return: %u",
                              stack->callbacksRunning);
            while (stack->callbacksRunning != 0)
                ZetConditionWait(&stack->callbacksDone);
        }
        ZetVector<ZetStackConnection *> late;
        ZetContainers::VectorConstructDefault(&late, stack->allocator);
        {
            ZetMutexGuard hold(&stack->lock);
            TakeNewConnections(stack, &late);
        }
        const bool none = late.begin == late.end;
        FreeConnections(stack, &late);
        if (none)
            return;
    }
}

void DestroyListener(ZetProtocolStackListener *l, ZetAllocator *allocator) {
    ZetTransportDestroySocket(l->transport.transport, l->socket);
    ZetStringDestruct(&l->localUri);
    ZetAllocatorDeallocate(allocator, l, sizeof(ZetProtocolStackListener));
}

void DestroyTunnel(ZetProtocolStackTunnel *t, ZetAllocator *allocator) {
    ZetStringDestruct(&t->name);
    ZetAllocatorDeallocate(allocator, t, sizeof(ZetProtocolStackTunnel));
}

// The remote has the source's socket address. Stack lock held.
bool AtAddress(ZetRemoteEntity *r, const ZetSocketAddress *source) {
    ZetMutexGuard hold(&r->lock);
    if (!r->hasAddress)
        return false;
    const ZetSocketAddress *mine = ZetTransportAddressGetSocketAddress(&r->address);
    return mine != nullptr && ZetSocketAddressEqual(mine, source);
}

// Room for one more remote made by a received packet (from `source` when not null). Stack lock held.
bool RoomForRemote(ZetProtocolStack *stack, const ZetTransportAddress *source) {
    if (ZetUnordered_ZetString__ZetVoidPtrSize(&stack->remotes) >= stack->maxRemotes)
        return false;
    const ZetSocketAddress *address = source != nullptr ? ZetTransportAddressGetSocketAddress(source) : nullptr;
    if (address == nullptr)
        return true;
    uint32_t there = 0;
    // The scan stops as soon as the limit is reached. With a limit of 3, the third remote at the
    // address ends the loop and the answer is no; with a limit of 0, a source with a socket
    // address is refused at once.
    for (RemoteNode *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&stack->remotes);
         n != ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->remotes) && there < stack->maxRemotesPerAddress;
         n = n->next)
        if (AtAddress(static_cast<ZetRemoteEntity *>(n->value.second), address))
            ++there;
    return there < stack->maxRemotesPerAddress;
}

// A packet dropped for want of room: warned at once, then once an interval with the count. Stack lock held.
void WarnDropped(ZetProtocolStack *stack, const ZetTransportAddress *source, const char *srcUri) {
    ++stack->droppedPackets;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // Zero means that no warning was given yet. A drop at 100 s warns with a count of 1; drops at
    // 103 s and 107 s are just counted; one at 111 s is 11 s after the warning, so it warns with a
    // count of 3 and the count starts again.
    if (stack->lastDropWarning != 0 && now - stack->lastDropWarning < kDropWarningInterval)
        return;
    char from[kPeerTextSize] = "tunnel";
    if (source != nullptr)
        ZetTransportAddressGetAddressAsStr(source, from, sizeof from);
    ZET_LOG_WARNING(ProtocolStackLog(), "Dropped %u packets for want of a remote; the last from %s naming %s",
                    stack->droppedPackets, from, srcUri);
    stack->droppedPackets = 0;
    stack->lastDropWarning = now;
}

// Parses a packet and gives it to the remote that `get` finds or makes.
template <class Get> void DeliverPacket(ZetProtocolStack *stack, const void *data, ZetSizeT length, Get get) {
    // Traced before parsing, so a packet that turns out to be malformed can still be seen in the
    // log.
    ZetProtocolStackTrace(ZET_LOG_LEVEL_RECEIVED, ProtocolStackLog(), static_cast<const char *>(data), length);
    ZetPacket *packet = ZetPacketParse(data, length, stack->allocator);
    if (packet == nullptr) {
        ZET_LOG_ERROR(ProtocolStackLog(), "Syntax Error");
        return;
    }
    if (ZetRemoteEntity *r = get(ZetStringCStr(&packet->srcUri))) {
        ZetRemoteEntityProcessPacket(r, packet);
        ZetRemoteEntityRemoveReference(r);
    }
    ZetPacketDestroy(packet);
}

} // namespace

ZetBool ZetProtocolStackInitialize(void) {
    return ZetInitTableInitializeCounted(kProtocolStackInitTable, ZET_COUNTOF(kProtocolStackInitTable),
                                         &gProtocolStackInitCount);
}

void ZetProtocolStackUninitialize(void) {
    ZetInitTableUninitializeCounted(kProtocolStackInitTable, ZET_COUNTOF(kProtocolStackInitTable),
                                    &gProtocolStackInitCount);
}

// Returns null when a part cannot be built, with the parts built so far taken down again, so the
// caller must not destruct the stack in that case. On success the deletion thread is already
// running, though the listeners are not started.
ZetProtocolStack *ZetProtocolStackConstruct(ZetProtocolStack *stack, ZetTimerManager *timerManager, void *userData,
                                            ZetAllocator *allocator) {
    stack->state = ZET_PROTOCOL_STACK_STOPPED;
    stack->timerManager = timerManager;
    stack->allocator = allocator;
    stack->requestHandler = nullptr;
    stack->userData = userData;
    stack->maxDocumentSize = ZET_STACK_CONNECTION_MAX_DOCUMENT_SIZE;
    stack->maxRemotes = ZET_PROTOCOL_STACK_DEFAULT_MAX_REMOTES;
    stack->maxRemotesPerAddress = ZET_PROTOCOL_STACK_DEFAULT_MAX_REMOTES_PER_ADDRESS;
    stack->droppedPackets = 0;
    stack->lastDropWarning = 0;
    stack->deletionStopped = ZET_FALSE;
    stack->callbacksRunning = 0;
    stack->receiver.table = &kReceiverTable;
    stack->receiver.stack = stack;
    if (ZetUnordered_ZetString__ZetVoidPtrConstruct(&stack->remotes, ZetStringHash, kInitialBuckets, allocator,
                                                     allocator) == nullptr)
        return nullptr;
    int step = 0;
    // Each success raises `step`, whose new value is not zero and lets the chain go on; the first
    // failure stops it. If the node pool fails, `step` is 4, so the transaction pool, both
    // conditions and the mutex are undone, but not the pools after it.
    bool ok = ZetConditionMutexConstruct(&stack->deletionMutex) != nullptr && ++step &&
              ZetConditionConstruct(&stack->deletionReady, &stack->deletionMutex) != nullptr && ++step &&
              ZetConditionConstruct(&stack->callbacksDone, &stack->deletionMutex) != nullptr && ++step &&
              ZetPoolAllocatorConstruct(&stack->transactionPool, allocator, allocator, sizeof(ZetTransaction), 42) !=
                  nullptr &&
              ++step &&
              ZetPoolAllocatorConstruct(&stack->nodePool, allocator, allocator,
                                        sizeof(ZetUnorderedNode_ZetTransactionId__ZetTransactionPtr), 256) != nullptr &&
              ++step &&
              ZetPoolAllocatorConstruct(&stack->timerPool, allocator, allocator, sizeof(ZetTimer), 146) != nullptr &&
              ++step &&
              ZetThreadConstruct(&stack->deletionThread, "DeleteRemotes",
                                 (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2, 0, DeletionThread,
                                 stack) != nullptr &&
              ++step;
    if (ok) {
        // These parts report no failure, so they wait until the fallible ones exist and need no
        // step of their own. The thread is started after them because DeletionThread reads
        // `deletions` right away.
        ZetMutexConstruct(&stack->lock);
        ZetContainers::VectorConstructDefault(&stack->transports, allocator);
        ZetContainers::VectorConstructDefault(&stack->listeners, allocator);
        ZetContainers::VectorConstructDefault(&stack->tunnels, allocator);
        ZetContainers::VectorConstructDefault(&stack->newConnections, allocator);
        ZetContainers::VectorConstructDefault(&stack->deletions, allocator);
        if (ZetThreadStart(&stack->deletionThread))
            return stack;
        ZetThreadDestruct(&stack->deletionThread);
        ZetMutexDestruct(&stack->lock);
        for (auto *v : {&stack->newConnections})
            ZetContainers::VectorDestruct(v);
        ZetContainers::VectorDestruct(&stack->transports);
        ZetContainers::VectorDestruct(&stack->listeners);
        ZetContainers::VectorDestruct(&stack->tunnels);
        ZetContainers::VectorDestruct(&stack->deletions);
        // The chain left `step` at 7, the thread included. The thread has just been destructed, so
        // 6 remains and the undo begins with the timer pool, as it does when the thread's
        // construct itself fails.
        --step;
    }
    // Undo in reverse order what was built.
    if (step >= 6)
        ZetPoolAllocatorDestruct(&stack->timerPool);
    if (step >= 5)
        ZetPoolAllocatorDestruct(&stack->nodePool);
    if (step >= 4)
        ZetPoolAllocatorDestruct(&stack->transactionPool);
    if (step >= 3)
        ZetConditionDestruct(&stack->callbacksDone);
    if (step >= 2)
        ZetConditionDestruct(&stack->deletionReady);
    if (step >= 1)
        ZetConditionMutexDestruct(&stack->deletionMutex);
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&stack->remotes);
    return nullptr;
}

// The order matters: stop the listeners and remotes, let running callbacks finish, let the
// deletion thread empty its queue, and then take down what the remotes use. Sockets and pools must
// outlast the remotes that were built on them.
void ZetProtocolStackDestruct(ZetProtocolStack *stack) {
    ZetProtocolStackStop(stack);
    // A callback on a connection the stop did not reach (one it closed from
    // the loop thread meanwhile) may still free it and drop the last
    // reference to its remote: both need the deletion thread and the listeners.
    SettleCallbacks(stack);
    {
        ZetConditionMutexHold hold(&stack->deletionMutex);
        // Set after the callbacks have settled, because a callback may still release the last
        // reference to a remote. A remote queued after the thread has ended would not be freed.
        stack->deletionStopped = ZET_TRUE;
        ZetConditionNotifyAll(&stack->deletionReady);
    }
    ZetThreadDestruct(&stack->deletionThread);
    // A remote leaves the table when its last reference goes, so what is still counted here is
    // held by some user. It is not freed by this function.
    const unsigned left = static_cast<unsigned>(ZetUnordered_ZetString__ZetVoidPtrSize(&stack->remotes));
    if (left != 0)
        ZET_LOG_WARNING(ProtocolStackLog(), "Remotes not deleted: %u", left);
#ifndef NDEBUG
    // Owners release their remote entities before the stack goes.
    ZET_ASSERT(left == 0);
#endif
    for (ZetProtocolStackTunnel **t = stack->tunnels.begin; t != stack->tunnels.end; ++t)
        DestroyTunnel(*t, stack->allocator);
    for (ZetProtocolStackListener **l = stack->listeners.begin; l != stack->listeners.end; ++l)
        DestroyListener(*l, stack->allocator);
    ZetPoolAllocatorDestruct(&stack->timerPool);
    ZetPoolAllocatorDestruct(&stack->nodePool);
    ZetPoolAllocatorDestruct(&stack->transactionPool);
    ZetConditionDestruct(&stack->callbacksDone);
    ZetConditionDestruct(&stack->deletionReady);
    ZetConditionMutexDestruct(&stack->deletionMutex);
    ZetContainers::VectorDestruct(&stack->deletions);
    ZetContainers::VectorDestruct(&stack->newConnections);
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&stack->remotes);
    ZetContainers::VectorDestruct(&stack->transports);
    ZetContainers::VectorDestruct(&stack->listeners);
    ZetContainers::VectorDestruct(&stack->tunnels);
    ZetMutexDestruct(&stack->lock);
}

void ZetProtocolStackSetRequestHandler(ZetProtocolStack *stack, ZetProtocolStackRequestHandler handler) {
    ZetMutexGuard hold(&stack->lock);
    stack->requestHandler = handler;
}

// NewConnection copies the limit into a connection when it is accepted. Changing it here does not
// touch the connections that already exist.
void ZetProtocolStackSetMaxDocumentSize(ZetProtocolStack *stack, uint32_t bytes) {
    ZetMutexGuard hold(&stack->lock);
    stack->maxDocumentSize = bytes;
}

// The limits are checked when a received packet would create a remote. Lowering them removes
// nothing: with 50 remotes and a new total of 20, further names are refused until the count has
// fallen below 20.
void ZetProtocolStackSetRemoteLimits(ZetProtocolStack *stack, uint32_t total, uint32_t perAddress) {
    ZetMutexGuard hold(&stack->lock);
    stack->maxRemotes = total;
    stack->maxRemotesPerAddress = perAddress;
}

ZetBool ZetProtocolStackAddTransport(ZetProtocolStack *stack, ZetTransport *transport,
                                     const ZetProtocolStackTransportConfig *config) {
    ZetMutexGuard hold(&stack->lock);
    // Refused while the stack runs. The config is copied into the record, so the caller's may go
    // after the call, and AddListener copies the record in turn.
    if (stack->state != ZET_PROTOCOL_STACK_STOPPED)
        return ZET_FALSE;
    const ZetProtocolStackTransportRecord record{transport, *config};
    return ZetContainers::VectorPushBack(&stack->transports, &record) ? ZET_TRUE : ZET_FALSE;
}

// The transport must have been added first, else the result is null. The socket returned still
// belongs to the listener, and the stack destroys it in its destruct. Each failure undoes what was
// built before it.
ZetTransportSocket *ZetProtocolStackAddListener(ZetProtocolStack *stack, const char *localUri, ZetTransport *transport,
                                                const ZetTransportAddress *localAddress) {
    ZetMutexGuard hold(&stack->lock);
    if (stack->state != ZET_PROTOCOL_STACK_STOPPED)
        return nullptr;
    const ZetProtocolStackTransportRecord *record = nullptr;
    // The loop does not stop at a match, so for a transport added twice the config given last is
    // used.
    for (const ZetProtocolStackTransportRecord *t = stack->transports.begin; t != stack->transports.end; ++t)
        if (t->transport == transport)
            record = t;
    if (record == nullptr)
        return nullptr;
    auto *l = static_cast<ZetProtocolStackListener *>(
        ZetAllocatorAllocate(stack->allocator, sizeof(ZetProtocolStackListener)));
    if (l == nullptr)
        return nullptr;
    if (ZetStringConstructCStr(&l->localUri, localUri, stack->allocator) == nullptr) {
        ZetAllocatorDeallocate(stack->allocator, l, sizeof(ZetProtocolStackListener));
        return nullptr;
    }
    l->transport = *record;
    l->socket = ZetTransportCreateSocket(transport, localAddress);
    if (l->socket == nullptr) {
        ZetStringDestruct(&l->localUri);
        ZetAllocatorDeallocate(stack->allocator, l, sizeof(ZetProtocolStackListener));
        return nullptr;
    }
    if (!ZetContainers::VectorPushBack(&stack->listeners, &l)) {
        // From this point the listener is complete, so DestroyListener can undo it whole, the
        // socket included. The earlier failures free by hand just what exists by then.
        DestroyListener(l, stack->allocator);
        return nullptr;
    }
    return l->socket;
}

ZetBool ZetProtocolStackAddTunnel(ZetProtocolStack *stack, const char *name,
                                  const ZetProtocolStackTransportConfig *config,
                                  ZetProtocolStackTunnelFactory factory) {
    ZetMutexGuard hold(&stack->lock);
    auto *t =
        static_cast<ZetProtocolStackTunnel *>(ZetAllocatorAllocate(stack->allocator, sizeof(ZetProtocolStackTunnel)));
    if (t == nullptr)
        return ZET_FALSE;
    if (ZetStringConstructCStr(&t->name, name, stack->allocator) == nullptr) {
        ZetAllocatorDeallocate(stack->allocator, t, sizeof(ZetProtocolStackTunnel));
        return ZET_FALSE;
    }
    t->config = *config;
    // The factory is kept and called later, once for a remote that CreateRemoteByTunnel makes,
    // with the stack lock held. It must therefore not call back into functions of the stack that
    // take that lock.
    t->factory = factory;
    if (!ZetContainers::VectorPushBack(&stack->tunnels, &t)) {
        DestroyTunnel(t, stack->allocator);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The sockets are started under the lock, so a callback that arrives at once waits at its first
// use of the lock until the state is set. A second start without a stop between returns false.
ZetBool ZetProtocolStackStart(ZetProtocolStack *stack) {
    ZetMutexGuard hold(&stack->lock);
    if (stack->state != ZET_PROTOCOL_STACK_STOPPED)
        return ZET_FALSE;
    for (ZetProtocolStackListener **l = stack->listeners.begin; l != stack->listeners.end; ++l)
        ZetTransportSocketStart((*l)->socket, &stack->receiver.table);
    stack->state = ZET_PROTOCOL_STACK_STARTED;
    return ZET_TRUE;
}

// Does nothing unless the stack is started. The listeners can be walked without the lock because
// ZetProtocolStackAddListener refuses to add while the state is not stopped, and the state changes
// back at the very end.
void ZetProtocolStackStop(ZetProtocolStack *stack) {
    {
        ZetMutexGuard hold(&stack->lock);
        if (stack->state != ZET_PROTOCOL_STACK_STARTED)
            return;
    }
    // Outside the lock: a socket's stop may wait for its loop thread, which may wait for the lock.
    for (ZetProtocolStackListener **l = stack->listeners.begin; l != stack->listeners.end; ++l)
        ZetTransportSocketStop((*l)->socket);
    ZetVector<ZetStackConnection *> fresh;
    ZetVector<ZetRemoteEntity *> remotes;
    ZetContainers::VectorConstructDefault(&fresh, stack->allocator);
    ZetContainers::VectorConstructDefault(&remotes, stack->allocator);
    {
        ZetMutexGuard hold(&stack->lock);
        // Taken after the sockets were stopped. Connections that a callback still adds later are
        // left for SettleCallbacks in the destruct.
        TakeNewConnections(stack, &fresh);
        for (RemoteNode *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&stack->remotes);
             n != ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->remotes); n = n->next) {
            auto *r = static_cast<ZetRemoteEntity *>(n->value.second);
            // The remotes are collected first because stopping them under the stack lock is not
            // possible: the work there and the release below take that lock. A remote that finds
            // no room in the list is logged and skipped, without a reference, so nothing has to be
            // released for it.
            if (!ZetContainers::VectorPushBack(&remotes, &r)) {
                ZET_LOG_ERROR(ProtocolStackLog(), "Could not stop remote %s", ZetStringCStr(&r->remoteUri));
                continue;
            }
            ZetRemoteEntityAddReference_(r);
            DetachBound(r);
        }
    }
    FreeConnections(stack, &fresh);
    for (ZetRemoteEntity **r = remotes.begin; r != remotes.end; ++r) {
        ZetRemoteEntityStop_(*r);
        // May drop the last reference, which queues the remote for deletion, so the pointer must
        // not be used afterwards.
        ZetRemoteEntityRemoveReference(*r);
    }
    ZetContainers::VectorDestruct(&remotes);
    ZetMutexGuard hold(&stack->lock);
    stack->state = ZET_PROTOCOL_STACK_STOPPED;
}

// Returns an existing remote with an added reference, or a new one with the reference it was built
// with. Either way the caller owes one ZetRemoteEntityRemoveReference. The address of a known
// remote is updated after the lock is released, with the reference keeping it alive.
ZetRemoteEntity *ZetProtocolStackGetRemoteByUri(ZetProtocolStack *stack, const char *remoteUri, ZetTransport *transport,
                                                const ZetTransportAddress *address) {
    ZetRemoteEntity *r = nullptr;
    {
        ZetMutexGuard hold(&stack->lock);
        r = Find(stack, remoteUri);
        if (r == nullptr)
            return CreateRemote(stack, transport, remoteUri, address);
        ZetRemoteEntityAddReference_(r);
    }
    if (transport != nullptr && address != nullptr)
        ZetRemoteEntitySetAddress(r, address);
    return r;
}

ZetRemoteEntity *ZetProtocolStackGetRemoteByTunnel(ZetProtocolStack *stack, const char *remoteUri,
                                                   void *tunnelContext) {
    ZetMutexGuard hold(&stack->lock);
    ZetRemoteEntity *r = Find(stack, remoteUri);
    if (r == nullptr)
        return CreateRemoteByTunnel(stack, remoteUri, tunnelContext);
    ZetRemoteEntityAddReference_(r);
    return r;
}

// Looks up without creating: an unknown name gives null. A remote returned has an added reference
// that the caller must release.
ZetRemoteEntity *ZetProtocolStackGetRemote(ZetProtocolStack *stack, const char *remoteUri) {
    ZetMutexGuard hold(&stack->lock);
    ZetRemoteEntity *r = Find(stack, remoteUri);
    if (r != nullptr)
        ZetRemoteEntityAddReference_(r);
    return r;
}

void ZetProtocolStackProcessPacketFromTunnel(ZetProtocolStack *stack, const char *text, ZetSizeT length,
                                             void *tunnelContext) {
    DeliverPacket(stack, text, length, [&](const char *srcUri) -> ZetRemoteEntity * {
        ZetMutexGuard hold(&stack->lock);
        if (ZetRemoteEntity *r = Find(stack, srcUri)) {
            ZetRemoteEntityAddReference_(r);
            return r;
        }
        // Room is checked for unknown names alone. When the table is full, packets from remotes
        // already in it are still delivered.
        if (RoomForRemote(stack, nullptr))
            return CreateRemoteByTunnel(stack, srcUri, tunnelContext);
        WarnDropped(stack, nullptr, srcUri);
        return nullptr;
    });
}

void ZetProtocolStackProcessPacket(ZetTransportReceiver *receiver, ZetTransportSocket *, const uint8_t *data,
                                   ZetSizeT length, ZetTransport *transport, const ZetTransportAddress *source,
                                   const ZetSocketListenerPacketInfo *) {
    ZetProtocolStack *stack = Of(receiver);
    DeliverPacket(stack, data, length, [&](const char *srcUri) -> ZetRemoteEntity * {
        ZetRemoteEntity *r = nullptr;
        {
            ZetMutexGuard hold(&stack->lock);
            r = Find(stack, srcUri);
            if (r == nullptr) {
                // The lookup, the check for room and the creation share one lock hold. Two packets
                // with the same new name therefore cannot both create it, and two with different
                // names cannot both take the last place.
                if (!RoomForRemote(stack, source)) {
                    WarnDropped(stack, source, srcUri);
                    return nullptr;
                }
                return CreateRemote(stack, transport, srcUri, source);
            }
            ZetRemoteEntityAddReference_(r);
        }
        // The source is handed to the remote first and then compared with the address the remote
        // has after that. The lock is already released, as ZetRemoteEntityRemoveReference on the
        // refusing path takes it again.
        ZetRemoteEntitySetAddress(r, source);
        if (!ZetRemoteEntityIsFromAddress(r, source)) {
            // A datagram cannot take over a known peer's name from another address.
            char from[kPeerTextSize] = "";
            ZetTransportAddressGetAddressAsStr(source, from, sizeof from);
            ZET_LOG_WARNING(ProtocolStackLog(), "Dropped packet from %s: %s is known at another address", from, srcUri);
            ZetRemoteEntityRemoveReference(r);
            return nullptr;
        }
        return r;
    });
}

// The caller must already hold a reference, since the remote is read to find the stack before the
// lock is taken. Code that holds the lock uses the form with the trailing underscore.
void ZetRemoteEntityAddReference(ZetRemoteEntity *remote) {
    ZetMutexGuard hold(&remote->stack->lock);
    ZetRemoteEntityAddReference_(remote);
}

void ZetRemoteEntityRemoveReference(ZetRemoteEntity *remote) {
    // Read before the reference is dropped, because afterwards the remote may belong to another
    // thread and be freed.
    ZetProtocolStack *stack = remote->stack;
    {
        ZetMutexGuard hold(&stack->lock);
        // The count reaching zero and the removal from the table share one lock hold, so no other
        // thread can look the remote up between the two steps. Until the count is zero there is
        // nothing more to do.
        if (!ZetRemoteEntityRemoveReference_(remote))
            return;
        ProtocolStackKey key(ZetStringCStr(&remote->remoteUri), stack->allocator);
        RemoteNode *n = key.ok ? ZetUnordered_ZetString__ZetVoidPtrFind(&stack->remotes, &key.s)
                               : ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->remotes);
        // The name alone is not enough: the entry is erased just when it holds this very remote,
        // so another remote registered under the same name would stay.
        if (n != ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->remotes) && n->value.second == remote)
            ZetUnordered_ZetString__ZetVoidPtrErase(&stack->remotes, n);
        // Must come before DetachBound. In the other order the peer's connection would already be
        // marked detached, fail the check for a bound one and not be kept.
        KeepPeerConnection(stack, remote);
        DetachBound(remote);
    }
    QueueDeletion(stack, remote);
}

void ZetProtocolStackLogStatistics(ZetProtocolStack *stack) {
    ZetMutexGuard hold(&stack->lock);
    for (RemoteNode *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&stack->remotes);
         n != ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->remotes); n = n->next)
        ZetRemoteEntityLogStatistics(static_cast<ZetRemoteEntity *>(n->value.second));
}

void ZetProtocolStackTrace(ZetLogLevel level, ZetLogCategory category, const char *text, ZetSizeT length) {
    // Tested first, so that a disabled level costs neither the redaction nor its memory. If the
    // redaction fails, nothing is logged, since the plain text may hold secrets.
    if (!ZetLogIsEnabled(level, category))
        return;
    ZetString redacted;
    ZetStringConstructDefault(&redacted, ZetAllocatorGetDefault());
    // In pieces that fit one log record, so a long packet is traced whole.
    if (ZetXmlRedactSecrets(text, length, &redacted))
        for (ZetSizeT at = 0, n = ZetStringLength(&redacted); at < n; at += kTracePiece)
            ZET_LOG(level, category, "%.*s", static_cast<int>(std::min(kTracePiece, n - at)),
                    ZetStringCStr(&redacted) + at);
    ZetStringDestruct(&redacted);
}

// The first packet on a new connection names the peer and binds the connection to that peer's
// remote; later ones go straight to the bound remote. Packets on a connection that is closing or
// detached are ignored.
void ZetProtocolStackConnectionPacket(ZetStackConnection *c, const ZetPacket *packet, void *data) {
    auto *stack = static_cast<ZetProtocolStack *>(data);
    ZetRemoteEntity *r = nullptr;
    ZetStackConnection *previous = nullptr;
    {
        ZetMutexGuard hold(&stack->lock);
        switch (c->binding) {
        case ZET_STACK_CONNECTION_BOUND:
            r = c->remote;
            ZetRemoteEntityAddReference_(r);
            break;
        case ZET_STACK_CONNECTION_NEW: {
            const char *uri = ZetStringCStr(&packet->srcUri);
            r = Find(stack, uri);
            // The refused connection stays in the new list, unbound. It may try again with a later
            // packet, and it is closed by ExpireNewConnections if it is still unbound when its
            // time is up.
            if (r != nullptr && ZetRemoteEntityHasLiveInbound(r)) {
                // A second connection may not take a peer's name from a live first one.
                ZET_LOG_WARNING(ProtocolStackLog(), "Ignoring packet from a second connection claiming %s", uri);
                return;
            }
            if (r != nullptr) {
                ZetRemoteEntityAddReference_(r);
            } else {
                // The listener that accepted the connection supplies the local name and the
                // config. No address is given, since the remote is reached over the connection
                // itself.
                for (ZetProtocolStackListener **l = stack->listeners.begin; l != stack->listeners.end; ++l)
                    if ((*l)->socket == c->listeningSocket) {
                        r = NewRemote(stack, uri, ZetStringCStr(&(*l)->localUri), &(*l)->transport.config,
                                      c->transport, c->listeningSocket, nullptr);
                        if (r != nullptr)
                            r = Insert(stack, r);
                        break;
                    }
                if (r == nullptr)
                    return;
            }
            // The list, the binding and the remote's inbound pointer change in one lock hold, so a
            // close arriving at the same time sees the connection either as new or as fully bound.
            Unlink(stack, c);
            c->binding = ZET_STACK_CONNECTION_BOUND;
            c->remote = r;
            previous = ZetRemoteEntitySetInboundConnection(r, c);
            ZetTransactionManagerCountConnection(&r->manager);
            break;
        }
        default:
            return;
        }
    }
    // The inbound connection that was replaced is now owned here. It is freed after the stack lock
    // is released, as other connections are.
    if (previous != nullptr)
        FreeConnection(stack, previous);
    ZetRemoteEntityProcessPacket(r, packet);
    ZetRemoteEntityRemoveReference(r);
}

// The object starts with one reference, the creator's. A null `destroy` is allowed: the count then
// falls to zero without anything being called.
ZetProtocolRef *ZetProtocolRefConstruct(ZetProtocolRef *ref, void (*destroy)(ZetProtocolRef *ref)) {
    ref->references = 1;
    ref->destroy = destroy;
    return ref;
}

void ZetProtocolRefAddReference(ZetProtocolRef *ref) {
    // Relaxed order is enough to add: the caller already holds a reference, so the object cannot
    // go away, and nothing else is published through the count.
    __atomic_add_fetch(&ref->references, 1, __ATOMIC_RELAXED);
}

void ZetProtocolRefRemoveReference(ZetProtocolRef *ref) {
    // The release half makes a thread's last writes visible, and the acquire half lets the thread
    // that reaches zero see them before it destroys the object. With two references the first
    // removal leaves 1 and the second gives 0, so `destroy` runs once.
    if (__atomic_sub_fetch(&ref->references, 1, __ATOMIC_ACQ_REL) == 0 && ref->destroy != nullptr)
        ref->destroy(ref);
}
