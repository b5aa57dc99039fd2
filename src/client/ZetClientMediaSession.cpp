// The media session's life, its source maps and the callbacks its RTP sessions
// make. A map key holds one reference; lookups take one more under the map's
// lock, and everything else happens after the lock is released.
#include "client/ZetClientMediaSession.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/ZetClient.h"
#include "client/ZetClientListenerCall.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"
#include "client/ZetClientUndo.h"
#include "transport/ZetSocket.h"

namespace {

constexpr ZetTime kClientMediaSessionSecond = 1000000000;
// ZetTime counts nanoseconds here: the product is 5000000000, five seconds, which is more than a
// 32-bit value can hold.
constexpr ZetTime kRtcpRegularInterval = 5 * kClientMediaSessionSecond;
constexpr uint32_t kVideoClockRate = 90000;
constexpr uint32_t kAudioClockRate = 32000;
// Index into precedence[type] of the value that is applied to RTCP once the transport is ready.
constexpr uint32_t kRtcpSlot = 3;

// One limit for all sessions of the process. Registration reads it afresh, so a change takes
// effect with the next remote source.
std::atomic<uint32_t> gMaxReceivers{ZET_CLIENT_DEFAULT_MAX_RECEIVERS};

ZetLogCategory ClientMediaSessionCategory() { return gZetClientLogCategory; }

// The shapers of video (0) and application data (2); the other media have none.
void FillShaperConfiguration(ZetRateShaperConfig configs[ZET_RATE_SHAPER_GROUP_SLOTS]) {
    constexpr uint32_t kNone = ZET_RATE_SHAPER_NO_LIMIT;
    // Slots not assigned below stay all zero, which is how a medium without a shaper is described.
    std::memset(configs, 0, sizeof(ZetRateShaperConfig) * ZET_RATE_SHAPER_GROUP_SLOTS);
    configs[ZET_MEDIA_TYPE_VIDEO] = {2000, {kNone, kNone, 200, 150, 120, 100, 80, 60}, ZET_FALSE, 2, 2000, ZET_TRUE};
    configs[ZET_MEDIA_TYPE_APPLICATION] = {4000, {kNone, kNone, 2500, 2000, 1800, 1600, 1200, 800}, ZET_TRUE, 2,
                                           10000, ZET_TRUE};
}

// "host" or "host:port", "[v6]" or "[v6]:port"; false for anything else.
bool SplitStunServer(const char *text, std::string *host, uint16_t *port) {
    std::string s(text);
    std::string portText;
    if (!s.empty() && s[0] == '[') {
        // For "[::1]:3478" the bracket closes at index 4, so the host is "::1" and the port text
        // starts at index 6. For "[::1]" nothing follows the bracket and the port stays 0.
        const size_t close = s.find(']');
        if (close == std::string::npos)
            return false;
        *host = s.substr(1, close - 1);
        if (close + 1 < s.size()) {
            if (s[close + 1] != ':')
                return false;
            portText = s.substr(close + 2);
        }
    } else {
        // One colon separates host and port, as in "host:3478". A second one means that the whole
        // text is an address whose colons belong to it, so no port is looked for.
        const size_t colon = s.find(':');
        if (colon != std::string::npos && s.find(':', colon + 1) != std::string::npos) {
            *host = s; // a bare IPv6 address
        } else {
            *host = s.substr(0, colon);
            if (colon != std::string::npos)
                portText = s.substr(colon + 1);
        }
    }
    *port = 0;
    // Must come before the look at the last character: an empty text also ends with an empty host,
    // and back() on an empty string is undefined.
    if (host->empty())
        return false;
    // A colon with nothing after it leaves the port text empty and would otherwise pass as "no
    // port given".
    if (s.back() == ':')
        return false;
    if (!portText.empty()) {
        // Digits only, and at most five of them, so the conversion below cannot overflow: the
        // largest value it can see is 99999, and the range check then turns away everything above
        // 65535. A given port of 0 ends up the same as no port.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long value = std::strtoul(portText.c_str(), nullptr, 10);
        if (value > 65535)
            return false;
        *port = (uint16_t)value;
    }
    return true;
}

// The connection behind an RTP session's callback and the session that owns it.
bool Owners(ZetRtpSession *rtpSession, ZetMediaConnection **connection, ZetClientMediaSession **session) {
    *connection = static_cast<ZetMediaConnection *>(rtpSession->owner);
    *session = *connection != nullptr ? static_cast<ZetClientMediaSession *>((*connection)->owner) : nullptr;
    return *session != nullptr;
}

// Address updates arrive both from Start and from the RTP sessions' callbacks, possibly on
// different threads; tableLock lets one of them at a time rewrite the connection's addresses.
void RefreshLocalAddresses(ZetClientMediaSession *session, ZetMediaConnection *connection) {
    ZetMutexGuard guard(&session->tableLock);
    ZetMediaConnectionUpdateLocalAddresses(connection);
}

// Loads each slot atomically, but one after the other, so the result is no single moment's
// picture. The pointers carry no reference and slots may be null, which callers have to test.
void Snapshot(ZetClientMediaSession *session, ZetMediaConnection *out[ZET_CLIENT_MEDIA_TYPES]) {
    for (uint32_t i = 0; i < ZET_CLIENT_MEDIA_TYPES; ++i)
        out[i] = session->connections[i].load();
}

// The application shaper's congestion threshold hands its crossing to the sender's encoder.
void ApplicationThresholdCrossed(void *context, uint32_t, ZetBool crossed) {
    auto *sender = static_cast<ZetClientSender *>(context);
    if (ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender)) {
        // The slot is optional: a plug-in without it keeps sending.
        if (encoder->type->SetPaused != nullptr)
            encoder->type->SetPaused(encoder, crossed);
        ZetClientSenderReleaseEncoderReference(sender, encoder);
    }
}

using SourceMap = ZetUnordered_ZetUint__ZetVoidPtr;

// The map key of a source's secondary id, when it has one of its own.
bool HasSecondary(const ZetSource *source) { return source->secondaryIdPresent && source->secondaryId != source->id; }

// Takes the first key out of a map under its lock; false when it is empty.
bool PopFirst(ZetMutex *lock, SourceMap *map, ZetUint *key, void **value) {
    ZetMutexGuard guard(lock);
    if (ZetUnordered_ZetUint__ZetVoidPtrEmpty(map))
        return false;
    // The node is read before it is erased. The reference the key held is not released here: it
    // passes to the caller, who drops it after doing the work that must not run under the lock.
    auto *node = ZetUnordered_ZetUint__ZetVoidPtrBegin(map);
    *key = node->value.first;
    *value = node->value.second;
    ZetUnordered_ZetUint__ZetVoidPtrErase(map, node);
    return true;
}

// Inserts both keys of a source; on failure leaves the map as it was.
// Returns the outcome: 0 both in, 1 primary taken, 2 no memory or secondary refused.
int InsertKeys(SourceMap *map, const ZetSource *source, void *value) {
    const ZetPair_ZetUint__ZetVoidPtr primary = {source->id, value};
    const auto inserted = ZetUnordered_ZetUint__ZetVoidPtrInsert(map, &primary);
    if (!inserted.inserted)
        return inserted.node != nullptr ? 1 : 2;
    // A secondary id equal to the primary one counts as none: it would collide with the key just
    // inserted and make the source refuse itself.
    if (HasSecondary(source)) {
        const ZetPair_ZetUint__ZetVoidPtr secondary = {source->secondaryId, value};
        if (!ZetUnordered_ZetUint__ZetVoidPtrInsert(map, &secondary).inserted) {
            // Both keys or neither. With ids 100 and 101 where 101 is already taken, 100 is erased
            // again and the result is 2; had 100 been taken, the result would be 1 and nothing
            // would have been inserted. No references are counted here, that is left to the caller
            // under the same lock.
            ZetUnordered_ZetUint__ZetVoidPtrErase(map, inserted.node);
            return 2;
        }
    }
    return 0;
}

// Removes the secondary key of a source when it still names value.
bool EraseSecondary(SourceMap *map, const ZetSource *source, void *value) {
    if (!HasSecondary(source))
        return false;
    const ZetUint key = source->secondaryId;
    auto *node = ZetUnordered_ZetUint__ZetVoidPtrFind(map, &key);
    // The key alone is not proof of ownership, so the value is compared too; an entry that names
    // another object is left in place.
    if (node == ZetUnordered_ZetUint__ZetVoidPtrEnd(map) || node->value.second != value)
        return false;
    ZetUnordered_ZetUint__ZetVoidPtrErase(map, node);
    return true;
}

// Shared lookup of senders and receivers, told apart by the two function pointers. The callers
// that ask for primaryOnly must pass a non-null secondary, since it is written without a test when
// the id turns out to be a secondary one.
void *FindReferenced(ZetMutex *lock, SourceMap *map, uint32_t id, bool primaryOnly, ZetBool *secondary,
                     const ZetSource *(*sourceOf)(void *), void (*addReference)(void *)) {
    if (secondary != nullptr)
        *secondary = ZET_FALSE;
    ZetMutexGuard guard(lock);
    const ZetUint key = id;
    auto *node = ZetUnordered_ZetUint__ZetVoidPtrFind(map, &key);
    if (node == ZetUnordered_ZetUint__ZetVoidPtrEnd(map))
        return nullptr;
    void *found = node->value.second;
    // Null with secondary set means that the id is known but only as a second id; null with it
    // clear means that the id is unknown. For a source with ids 100 and 101, looking up 101 gives
    // the first answer.
    if (primaryOnly && sourceOf(found)->id != id) {
        *secondary = ZET_TRUE;
        return nullptr;
    }
    // Taken while the lock still keeps the key in the map. After the unlock another thread could
    // unregister the source and drop the last reference before this one was added.
    addReference(found);
    return found;
}

const ZetSource *SenderSource(void *p) { return &static_cast<ZetClientSender *>(p)->source; }
const ZetSource *ReceiverSource(void *p) { return &static_cast<ZetClientReceiver *>(p)->source; }
void SenderAddReference(void *p) { ZetClientSenderAddReference(static_cast<ZetClientSender *>(p)); }
void ReceiverAddReference(void *p) { ZetClientReceiverAddReference(static_cast<ZetClientReceiver *>(p)); }

// What unregistering one key of a sender leaves to do without the lock.
void AfterLocalKeyRemoved(ZetClientMediaSession *session, ZetClientSender *sender) {
    // Callers run this before they drop the key's reference: the application threshold was
    // registered with the bare sender pointer as its context, and no reference was taken for it.
    ZetClientSenderReleaseEncoder(sender);
    ZetRateShaperGroupResetThreshold(&session->rateShaperGroup, sender->source.type, ZET_RATE_SHAPER_THRESHOLD_ALL);
}

// Takes a receiver out of the decoder cache; under remoteLock.
void LeaveDecoderCache(ZetClientMediaSession *session, ZetClientReceiver *receiver) {
    if (!receiver->inDecoderCache)
        return;
    // The cache holds bare pointers without a reference, so a receiver has to leave it before its
    // map references go. Node, flag and count change together; the flag makes a second call
    // harmless.
    ZetList_ZetVoidPtrErase(&session->decoderCache, receiver->decoderCacheNode);
    receiver->decoderCacheNode = nullptr;
    receiver->inDecoderCache = ZET_FALSE;
    --session->decoderCacheCount;
}

} // namespace

// Lowering the limit below a session's current count removes nobody: new remote sources are
// refused until enough of the existing ones have been unregistered.
void ZetClientMediaSessionSetMaxReceivers(uint32_t count) { gMaxReceivers.store(count); }

uint32_t ZetClientMediaSessionGetMaxReceivers(void) { return gMaxReceivers.load(); }

ZetClientMediaSession *ZetClientMediaSessionConstruct(ZetClientMediaSession *session, const char *cname,
                                                      const char *name, ZetBool useIce, const char *stunServer,
                                                      ZetTimerManager *timerManager, SrtpFactory *encryptionFactory,
                                                      ZetAllocator *allocator, void *userData) {
    using M = ZetClientMediaSession;
    // Each Done pairs a finished part with the call that takes it down, so a failure further on
    // can return through undo.Fail() without knowing how far construction got. A new part needs
    // its pair here and its place in ZetClientMediaSessionDestruct.
    ZetClientUndo<M, 20> undo(session);
    session->allocator = allocator;
    session->useIce = useIce;
    // The STUN server is looked at only with ICE. Null means none is configured, whereas a text
    // that cannot be split, or is not accepted, fails the whole construction.
    if (useIce) {
        if (!undo.Done(ZetIceMultimediaSessionConstruct(&session->iceSession, timerManager, allocator) != nullptr,
                       [](M *s) { ZetIceMultimediaSessionDestruct(&s->iceSession); }))
            return undo.Fail();
        if (stunServer != nullptr) {
            std::string host;
            uint16_t port = 0;
            if (!SplitStunServer(stunServer, &host, &port) ||
                !ZetIceMultimediaSessionSetStunServer(&session->iceSession, host.c_str(), port)) {
                ZET_LOG_ERROR(ClientMediaSessionCategory(), "Bad stun server name");
                return undo.Fail();
            }
        }
        ZetIceMultimediaSessionSetRole(&session->iceSession, ZET_TRUE, ZET_TRUE);
    }

    session->videoRtpParameters = {1,
                                   ZetClientMediaSessionOnRtpReceived,
                                   ZetClientMediaSessionOnRtcpReceived,
                                   ZetClientMediaSessionOnConnectionStatus,
                                   ZetClientMediaSessionOnLocalAddresses,
                                   ZetClientMediaSessionOnTransportReady,
                                   timerManager,
                                   kRtcpRegularInterval,
                                   kVideoClockRate,
                                   encryptionFactory,
                                   allocator};
    // Audio shares the callbacks, timers and encryption of video and differs only in its clock
    // rate, so the copy has to be made after the video parameters are complete.
    session->audioRtpParameters = session->videoRtpParameters;
    session->audioRtpParameters.defaultClockRate = kAudioClockRate;
    for (uint32_t type = 0; type < ZET_CLIENT_MEDIA_TYPES; ++type) {
        session->connections[type].store(nullptr);
        // Starts as the identity, each media type using the connection slot of its own number.
        session->connectionOfType[type] = type;
        session->activeSenders[type] = 0;
        // While a value is "unchanged", ZetClientMediaSessionOnTransportReady leaves the
        // precedence of the socket as it is.
        for (auto &value : session->precedence[type])
            value.store(ZET_CLIENT_PRECEDENCE_UNCHANGED);
        session->fecFormat[type] = nullptr;
        session->targetRate[type] = 0;
    }
    FillShaperConfiguration(session->rateShaperConfig);
    // The group gets the session as its callback context before most of the session is built, and
    // points at rateShaperConfig, which therefore has to be filled first.
    if (!undo.Done(ZetRateShaperGroupConstruct(&session->rateShaperGroup, allocator, timerManager, session,
                                               ZetClientMediaSessionSendShaped, ZetClientMediaSessionDropShaped,
                                               session->rateShaperConfig) != nullptr,
                   [](M *s) { ZetRateShaperGroupDestruct(&s->rateShaperGroup); }))
        return undo.Fail();
    ZetRateShaperGroupSetName(&session->rateShaperGroup, "Video", ZET_MEDIA_TYPE_VIDEO);
    ZetRateShaperGroupSetName(&session->rateShaperGroup, "Data", ZET_MEDIA_TYPE_APPLICATION);

    // localLock covers the senders map and activeSenders. remoteLock covers the receivers map,
    // receiverCount and the decoder cache. tableLock covers updates of a connection's local
    // addresses. A sender's own lock is taken inside localLock, so code that holds a sender's lock
    // must not go on to take localLock.
    ZetMutexConstruct(&session->localLock);
    ZetMutexConstruct(&session->remoteLock);
    ZetMutexConstruct(&session->tableLock);
    undo.Done(true, [](M *s) {
        ZetMutexDestruct(&s->tableLock);
        ZetMutexDestruct(&s->remoteLock);
        ZetMutexDestruct(&s->localLock);
    });
    if (!undo.Done(ZetUnordered_ZetUint__ZetVoidPtrConstruct(&session->senders, ZetUintHash, 0, allocator,
                                                             allocator) != nullptr,
                   [](M *s) { ZetUnordered_ZetUint__ZetVoidPtrDestruct(&s->senders); }) ||
        !undo.Done(ZetUnordered_ZetUint__ZetVoidPtrConstruct(&session->receivers, ZetUintHash, 0, allocator,
                                                             allocator) != nullptr,
                   [](M *s) { ZetUnordered_ZetUint__ZetVoidPtrDestruct(&s->receivers); }))
        return undo.Fail();
    // These three constructors report no failure, so they share one undo step that is registered
    // unconditionally.
    ZetList_ZetVoidPtrConstructDefault(&session->decoderCache, allocator);
    ZetVector_ZetClientPlugInEntryConstructDefault(&session->plugIns, allocator);
    ZetVector_ZetMediaConnectionPtrConstructDefault(&session->retiredConnections, allocator);
    undo.Done(true, [](M *s) {
        ZetVector_ZetMediaConnectionPtrDestruct(&s->retiredConnections);
        ZetVector_ZetClientPlugInEntryDestruct(&s->plugIns);
        ZetList_ZetVoidPtrDestruct(&s->decoderCache);
    });
    session->decoderCacheCapacity = 0;
    session->decoderCacheCount = 0;
    session->receiverCount = 0;
    session->decoderContext = nullptr;
    // A null cname or name becomes an empty string, so later code can read both without a null
    // test.
    if (!undo.Done(ZetStringConstructCStr(&session->cname, cname != nullptr ? cname : "", allocator) != nullptr,
                   [](M *s) { ZetStringDestruct(&s->cname); }) ||
        !undo.Done(ZetStringConstructCStr(&session->name, name != nullptr ? name : "", allocator) != nullptr,
                   [](M *s) { ZetStringDestruct(&s->name); }))
        return undo.Fail();

    ZetTimerConstruct(&session->reallocationTimer, ZetClientMediaSessionOnReallocationTimer, session, timerManager);
    undo.Done(true, [](M *s) { ZetTimerDestruct(&s->reallocationTimer); });
    // The ABA is handed the text of session->name, so the string must be built before it;
    // ZetClientMediaSessionDestruct keeps to this by destructing the ABA first and the name
    // afterwards.
    if (!undo.Done(ZetEnergyRankerConstruct(&session->localEnergyRanker, allocator) != nullptr,
                   [](M *s) { ZetEnergyRankerDestruct(&s->localEnergyRanker); }) ||
        !undo.Done(ZetEnergyRankerConstruct(&session->remoteEnergyRanker, allocator) != nullptr,
                   [](M *s) { ZetEnergyRankerDestruct(&s->remoteEnergyRanker); }) ||
        !undo.Done(ZetAbaConstruct(&session->aba, ZetClientMediaSessionSendAbaFeedback, ZetStringCStr(&session->name), session, allocator) !=
                       nullptr,
                   [](M *s) { ZetAbaDestruct(&s->aba); }))
        return undo.Fail();
    ZetRateTrackerConstruct(&session->receiveRateTracker, kClientMediaSessionSecond, allocator);
    undo.Done(true, [](M *s) { ZetRateTrackerDestruct(&s->receiveRateTracker); });
    if (!undo.Done(ZetSharedLockConstruct(&session->callbackGuard, ZET_FALSE, allocator) != nullptr,
                   [](M *s) { ZetSharedLockDestruct(&s->callbackGuard); }))
        return undo.Fail();

    session->userData = userData;
    // With every callback null the session runs without a listener; that is why a caller tests the
    // callback as well as Entered().
    session->callbacks = {};
    session->destroying.store(ZET_FALSE);
    session->reallocationState = 0;
    session->encryptionFactory = encryptionFactory;
    // All three limits start at the maximum, so none of them restricts the rate until a lower one
    // is set.
    session->maxSendBandwidth = ZET_CLIENT_MAX_BANDWIDTH;
    session->maxReceiveBandwidth = ZET_CLIENT_MAX_BANDWIDTH;
    session->remoteReceiveLimit = ZET_CLIENT_MAX_BANDWIDTH;
    session->minRtpSocketBuffer = ZET_CLIENT_MIN_RTP_SOCKET_BUFFER;
    return session;
}

void ZetClientMediaSessionDestruct(ZetClientMediaSession *session) {
    // Checked before anything is changed, so a refused call leaves the session working and still
    // to be destroyed later from outside the listener. Going on would also make this thread wait
    // for itself: it holds callbackGuard shared and would ask for it exclusively below.
    if (ZetClientListenerCall::ThreadIsInside(session)) {
        // Freeing the session here would pull it from under the listener's caller.
#ifndef NDEBUG
        ZET_ASSERT(!"media session destroyed inside its own listener call");
#endif
        ZET_LOG_ERROR(ClientMediaSessionCategory(),
                      "Media session %p not destroyed: called from inside its own listener", session);
        return;
    }
    session->destroying.store(ZET_TRUE);
    // A run reads the senders, the shaper group and the ABA: none may start once they begin to go.
    ZetTimerStop(&session->reallocationTimer);
    // Waits for the listener calls other threads are in, as each holds the guard shared until it
    // returns. It is not released again but kept up to its destruction, so no listener call can
    // begin during the teardown.
    ZetSharedLockAcquireExclusive(&session->callbackGuard);

    ZetMediaConnection *connections[ZET_CLIENT_MEDIA_TYPES];
    Snapshot(session, connections);
    // Traffic is stopped first, then the sources are unregistered, then the shapers are flushed.
    // The maps, locks and connections are all still alive during these steps, which the unregister
    // functions and the shaper's callbacks into the session depend on.
    for (ZetMediaConnection *connection : connections)
        if (connection != nullptr)
            ZetMediaConnectionStop(connection);
    ZetClientMediaSessionUnregisterAllLocalSources(session);
    ZetClientMediaSessionUnregisterAllRemoteSources(session);
    ZetRateShaperGroupFlush(&session->rateShaperGroup, ZET_RATE_SHAPER_GROUP_ALL);

    // From here the parts go largely in the reverse order of their construction. A part that uses
    // another has to go before it: the ABA before the name, the containers of sources before the
    // locks that guard them.
    ZetSharedLockDestruct(&session->callbackGuard);
    ZetRateTrackerDestruct(&session->receiveRateTracker);
    ZetAbaDestruct(&session->aba);
    ZetEnergyRankerDestruct(&session->remoteEnergyRanker);
    ZetEnergyRankerDestruct(&session->localEnergyRanker);
    ZetTimerDestruct(&session->reallocationTimer);
    ZetStringDestruct(&session->name);
    ZetStringDestruct(&session->cname);
    ZetVector_ZetClientPlugInEntryDestruct(&session->plugIns);
    ZetList_ZetVoidPtrDestruct(&session->decoderCache);
    ZetUnordered_ZetUint__ZetVoidPtrDestruct(&session->receivers);
    ZetUnordered_ZetUint__ZetVoidPtrDestruct(&session->senders);
    ZetMutexDestruct(&session->tableLock);
    ZetMutexDestruct(&session->remoteLock);
    ZetMutexDestruct(&session->localLock);
    ZetRateShaperGroupDestruct(&session->rateShaperGroup);

    session->videoRtpParameters = {};
    session->audioRtpParameters = {};
    // Connections come from the session's allocator, so each is destructed and then handed back
    // with its size. Both the current and the retired ones end here.
    auto drop = [session](ZetMediaConnection *connection) {
        ZetMediaConnectionDestruct(connection);
        ZetAllocatorDeallocate(session->allocator, connection, sizeof *connection);
    };
    for (uint32_t i = 0; i < ZET_CLIENT_MEDIA_TYPES; ++i) {
        // Connections outlive the sources because unregistering still reaches them. Emptying the
        // slot in the same step as reading it means that no slot is left pointing at freed memory.
        if (ZetMediaConnection *connection = session->connections[i].exchange(nullptr))
            drop(connection);
        if (ZetMedia *fec = session->fecFormat[i]) {
            ZetMediaDestruct(fec);
            ZetAllocatorDeallocate(session->allocator, fec, sizeof *fec);
            session->fecFormat[i] = nullptr;
        }
    }
    // The vector owns the retired connections only as plain pointers, so they are freed one by one
    // before the vector itself goes.
    for (ZetMediaConnection **c = session->retiredConnections.begin; c != session->retiredConnections.end; ++c)
        drop(*c);
    ZetVector_ZetMediaConnectionPtrDestruct(&session->retiredConnections);
    // Built only when ICE is used, so destructed only then. It was built first and goes last,
    // after the connections.
    if (session->useIce)
        ZetIceMultimediaSessionDestruct(&session->iceSession);
}

// Starts the connections in slot order and skips empty slots. The first one that fails ends the
// call with ZET_FALSE; those before it stay started and the ABA is not reset. A session without
// any connection succeeds.
ZetBool ZetClientMediaSessionStart(ZetClientMediaSession *session) {
    ZetMediaConnection *connections[ZET_CLIENT_MEDIA_TYPES];
    Snapshot(session, connections);
    for (ZetMediaConnection *connection : connections) {
        if (connection == nullptr)
            continue;
        if (!ZetMediaConnectionStart(connection))
            return ZET_FALSE;
        // With ICE the addresses are read right after each start; without it they are refreshed
        // only when an RTP session reports them or becomes ready.
        if (session->useIce)
            RefreshLocalAddresses(session, connection);
    }
    ZetAbaReset(&session->aba);
    return ZET_TRUE;
}

// Really a restart: it stops the reallocation timer and the connections, releases every sender's
// encoder, renews the ICE credentials and then starts the connections again. Registered sources
// stay registered, and the result is that of the new start.
ZetBool ZetClientMediaSessionStop(ZetClientMediaSession *session) {
    ZetTimerStop(&session->reallocationTimer);
    ZetMediaConnection *connections[ZET_CLIENT_MEDIA_TYPES];
    Snapshot(session, connections);
    for (ZetMediaConnection *connection : connections)
        if (connection != nullptr)
            ZetMediaConnectionStop(connection);
    // Senders are collected with a reference each under localLock, and their encoders are released
    // after it is dropped, so that no encoder work runs while the map is locked. The references
    // keep a sender alive if it is unregistered in between.
    ZetVector_ZetVoidPtr held;
    ZetVector_ZetVoidPtrConstructDefault(&held, session->allocator);
    {
        ZetMutexGuard guard(&session->localLock);
        // The walk is over keys, not senders. A sender with ids 100 and 101 is collected twice,
        // gets two references and has its encoder release called twice; the loop below gives back
        // one reference per entry, so the count comes out even.
        for (auto *node = ZetUnordered_ZetUint__ZetVoidPtrBegin(&session->senders);
             node != ZetUnordered_ZetUint__ZetVoidPtrEnd(&session->senders); node = node->next) {
            // The entry is stored before the reference is added, so a failed store leaves no
            // reference behind. Senders not reached keep their encoders, and the restart goes on
            // all the same.
            if (!ZetVector_ZetVoidPtrPushBack(&held, &node->value.second)) {
                ZET_LOG_ERROR(ClientMediaSessionCategory(), "No memory to release the encoders of every sender");
                break;
            }
            ZetClientSenderAddReference(static_cast<ZetClientSender *>(node->value.second));
        }
    }
    for (void **p = held.begin; p != held.end; ++p) {
        auto *sender = static_cast<ZetClientSender *>(*p);
        ZetClientSenderReleaseEncoder(sender);
        ZetClientSenderRemoveReference(sender);
    }
    ZetVector_ZetVoidPtrDestruct(&held);
    // Has to sit between stopping and starting, so that the connections come up again with the new
    // credentials and not with those of the ended run.
    if (session->useIce)
        ZetIceMultimediaSessionResetCredentials(&session->iceSession);
    return ZetClientMediaSessionStart(session);
}

// Sets *status on every path and returns null unless it is OK. The references belong to the map's
// keys; the caller gets none, so the returned pointer is good only until the source is
// unregistered, unless the caller adds a reference of its own.
ZetClientSender *ZetClientMediaSessionRegisterLocalSource(ZetClientMediaSession *session, const ZetSource *source,
                                                          void *sourceContext, uint32_t *status) {
    const uint32_t type = source->type;
    // The range test must come first, as the type is used as an index from here on.
    if (type >= ZET_CLIENT_MEDIA_TYPES || ZetClientMediaSessionGetMediaConnection(session, type) == nullptr) {
        *status = ZET_CLIENT_REGISTER_NO_CONNECTION;
        return nullptr;
    }
    // Built before localLock is taken, so allocation does not hold up lookups. The price is that a
    // duplicate id is noticed only at the insertion, after which the new sender is thrown away.
    auto *sender = static_cast<ZetClientSender *>(ZetAllocatorAllocate(session->allocator, sizeof(ZetClientSender)));
    if (sender == nullptr ||
        ZetClientSenderConstruct(sender, source, session, sourceContext, session->allocator) == nullptr) {
        // A sender whose construction failed has no reference to drop; only its memory is
        // returned.
        if (sender != nullptr)
            ZetAllocatorDeallocate(session->allocator, sender, sizeof *sender);
        ZET_LOG_ERROR(ClientMediaSessionCategory(), "Unable to build the sender of local source %" PRIu32 ".",
                      source->id);
        *status = ZET_CLIENT_REGISTER_NOT_BUILT;
        return nullptr;
    }
    int outcome;
    {
        ZetMutexGuard guard(&session->localLock);
        outcome = InsertKeys(&session->senders, source, sender);
        // The reference from construction becomes the primary key's, and a second id adds one
        // more: ids 100 and 101 give two keys and two references. This happens under the same lock
        // as the insertion, so a thread that unregisters the source at once finds a reference for
        // each key it removes.
        if (outcome == 0) {
            sender->registered = ZET_TRUE;
            if (HasSecondary(source))
                ZetClientSenderAddReference(sender);
        }
    }
    if (outcome != 0) {
        if (outcome == 1)
            ZET_LOG_ERROR(ClientMediaSessionCategory(), "Local source %" PRIu32 " already registered.", source->id);
        else
            ZET_LOG_ERROR(ClientMediaSessionCategory(),
                          "Unable to register local source %" PRIu32 " under both its ids.", source->id);
        *status = outcome == 1 ? ZET_CLIENT_REGISTER_ALREADY_REGISTERED : ZET_CLIENT_REGISTER_NOT_BUILT;
        // Drops the construction reference, which no key has taken over. The sender that already
        // holds the id is not affected.
        ZetClientSenderRemoveReference(sender);
        return nullptr;
    }
    // Asked for again because nothing has held the connection since the first check. Without one
    // the RTCP items are skipped and the registration still succeeds.
    if (ZetMediaConnection *connection = ZetClientMediaSessionGetMediaConnection(session, type)) {
        ZetRtcpSession *rtcp = &connection->rtpSession.rtcp;
        const char *cname = ZetStringCStr(&session->cname);
        // A source without a name is announced under the session's CNAME.
        const char *name = source->name.length != 0 ? ZetStringCStr(&source->name) : cname;
        ZetRtcpSessionSetLocalMemberSdesItem(rtcp, source->id, ZET_RTCP_SDES_CNAME, cname);
        ZetRtcpSessionSetLocalMemberSdesItem(rtcp, source->id, ZET_RTCP_SDES_NAME, name);
        // The second id gets the same CNAME as the first; in RTCP a shared CNAME is what tells the
        // far end that two streams belong to one participant.
        if (source->secondaryIdPresent)
            ZetRtcpSessionSetLocalMemberSdesItem(rtcp, source->secondaryId, ZET_RTCP_SDES_CNAME, cname);
    }
    // Only once the sender is in the map: a refused one must not stay behind in the shaper.
    if (type == ZET_MEDIA_TYPE_APPLICATION)
        ZetRateShaperGroupRegisterThreshold(&session->rateShaperGroup, ZET_MEDIA_TYPE_APPLICATION,
                                            ZET_RATE_SHAPER_THRESHOLD_FRAMES, 2, ApplicationThresholdCrossed, sender);
    *status = ZET_CLIENT_REGISTER_OK;
    ZET_LOG_INFO(ClientMediaSessionCategory(), "Local source %" PRIu32 " registered.", source->id);
    return sender;
}

// Undoes a registration in two halves: the keys and the active count under localLock, then the
// connection, shaper and encoder without it. An unknown id is logged and otherwise ignored.
void ZetClientMediaSessionUnregisterLocalSource(ZetClientMediaSession *session, uint32_t sourceId) {
    ZetClientSender *sender = nullptr;
    bool secondaryRemoved = false;
    {
        ZetMutexGuard guard(&session->localLock);
        const ZetUint key = sourceId;
        auto *node = ZetUnordered_ZetUint__ZetVoidPtrFind(&session->senders, &key);
        // A secondary id names no registration of its own: removing it alone would strand the primary key.
        if (node == ZetUnordered_ZetUint__ZetVoidPtrEnd(&session->senders) ||
            static_cast<ZetClientSender *>(node->value.second)->source.id != sourceId) {
            ZET_LOG_WARNING(ClientMediaSessionCategory(), "Cannot unregister local source %" PRIu32 ". Not found.",
                            sourceId);
            return;
        }
        sender = static_cast<ZetClientSender *>(node->value.second);
        // Both keys go under one hold of the lock, so no lookup can find the sender under one id
        // when the other is already gone.
        ZetUnordered_ZetUint__ZetVoidPtrErase(&session->senders, node);
        secondaryRemoved = EraseSecondary(&session->senders, &sender->source, sender);
        if (secondaryRemoved)
            ZET_LOG_INFO(ClientMediaSessionCategory(), "Local secondary source %" PRIu32 " unregistered.",
                         sender->source.secondaryId);
        ZET_LOG_INFO(ClientMediaSessionCategory(), "Local source %" PRIu32 " unregistered.", sourceId);
        // The enabled flag belongs to the sender's own lock, which is nested inside localLock
        // here. The count is tested before it is lowered because unregistering all sources sets it
        // straight to 0, and it must not drop below that.
        ZetMutexGuard senderGuard(&sender->lock);
        if (sender->enabled && session->activeSenders[sender->source.type] > 0)
            --session->activeSenders[sender->source.type];
    }
    // The sender is out of the map but still alive: the references of its removed keys have not
    // been dropped yet, which is what allows its source to be read down to the end of this
    // function.
    const uint32_t type = sender->source.type;
    if (ZetMediaConnection *connection = ZetClientMediaSessionGetMediaConnection(session, type)) {
        if (sender->source.secondaryIdPresent)
            ZetMediaConnectionRemoveLocalSource(connection, sender->source.secondaryId, nullptr);
        ZetMediaConnectionRemoveLocalSource(connection, sourceId, nullptr);
    }
    ZetRateShaperGroupRemoveSource(&session->rateShaperGroup, type, sourceId, 0, 0);
    AfterLocalKeyRemoved(session, sender);
    // One release for each key that was removed, so two for a source with a second id. After the
    // last one the sender must not be touched.
    if (secondaryRemoved)
        ZetClientSenderRemoveReference(sender);
    ZetClientSenderRemoveReference(sender);
}

void ZetClientMediaSessionUnregisterAllLocalSources(ZetClientMediaSession *session) {
    ZetUint key;
    void *value;
    // Takes one key at a time, so the lock is free while encoders are released. It runs until the
    // map is found empty, which means that a source registered meanwhile is removed as well. A
    // sender with two ids comes round twice, and each pass drops the reference of its own key.
    while (PopFirst(&session->localLock, &session->senders, &key, &value)) {
        auto *sender = static_cast<ZetClientSender *>(value);
        const uint32_t type = sender->source.type;
        ZET_LOG_INFO(ClientMediaSessionCategory(), "Local source %" PRIu32 " unregistered.", (uint32_t)key);
        {
            ZetMutexGuard guard(&session->localLock);
            // Set to zero rather than counted down, as every sender of the type is going; the
            // connection and the shaper of that type are shut off along with it. Repeating this
            // for further senders of the type gives the same result.
            session->activeSenders[type] = 0;
            if (ZetMediaConnection *connection = ZetClientMediaSessionGetMediaConnection(session, type))
                ZetMediaConnectionDisable(connection);
            ZetRateShaperGroupStop(&session->rateShaperGroup, type);
        }
        AfterLocalKeyRemoved(session, sender);
        ZetClientSenderRemoveReference(sender);
    }
}

// Checks the limit twice, before the receiver is built and again when it is inserted. Returns null
// when refused; otherwise the pointer is borrowed from the map, as with local sources.
ZetClientReceiver *ZetClientMediaSessionRegisterRemoteSource(ZetClientMediaSession *session,
                                                             const ZetSource *source, void *sourceContext) {
    // Read once, so that both checks and the logged number agree even if the limit is changed
    // during the call.
    const uint32_t limit = gMaxReceivers.load();
    auto refuse = [&] {
        ZET_LOG_WARNING(ClientMediaSessionCategory(),
                        "Remote source %" PRIu32 " refused: %" PRIu32 " remote sources registered already.", source->id,
                        limit);
    };
    {
        ZetMutexGuard guard(&session->remoteLock);
        // Spares the cost of building a receiver that would be refused anyway. It decides nothing
        // for good, as the lock is released again right after.
        if (session->receiverCount >= limit) {
            refuse();
            return nullptr;
        }
    }
    auto *receiver =
        static_cast<ZetClientReceiver *>(ZetAllocatorAllocate(session->allocator, sizeof(ZetClientReceiver)));
    if (receiver == nullptr ||
        ZetClientReceiverConstruct(receiver, source, session, sourceContext, session->allocator) == nullptr) {
        if (receiver != nullptr)
            ZetAllocatorDeallocate(session->allocator, receiver, sizeof *receiver);
        ZET_LOG_ERROR(ClientMediaSessionCategory(), "Unable to build the receiver of remote source %" PRIu32 ".",
                      source->id);
        return nullptr;
    }
    // 3 stands for the limit having been reached; 0 to 2 are the results of InsertKeys.
    int outcome = 3;
    {
        ZetMutexGuard guard(&session->remoteLock);
        // Others may have registered since the first check. With a limit of 10 and 9 receivers,
        // two threads can both pass that check; the first to get here makes it 10, and the second
        // finds 10 < 10 false and is refused.
        if (session->receiverCount < limit) {
            outcome = InsertKeys(&session->receivers, source, receiver);
            if (outcome == 0) {
                receiver->registered = ZET_TRUE;
                // Counts receivers, not keys: a source with two ids raises it by one, although it
                // takes up two entries and two references.
                ++session->receiverCount;
                if (HasSecondary(source))
                    ZetClientReceiverAddReference(receiver);
            }
        }
    }
    if (outcome != 0) {
        if (outcome == 1)
            ZET_LOG_ERROR(ClientMediaSessionCategory(), "Remote source %" PRIu32 " already registered.", source->id);
        else if (outcome == 2)
            ZET_LOG_ERROR(ClientMediaSessionCategory(),
                          "Unable to register remote source %" PRIu32 " under both its ids.", source->id);
        else
            refuse();
        // The refused receiver was never in the map, so the construction reference is the only one
        // to drop.
        ZetClientReceiverRemoveReference(receiver);
        return nullptr;
    }
    ZET_LOG_INFO(ClientMediaSessionCategory(), "Remote source %" PRIu32 " registered.", source->id);
    return receiver;
}

void ZetClientMediaSessionUnregisterRemoteSource(ZetClientMediaSession *session, uint32_t sourceId) {
    ZetClientReceiver *receiver = nullptr;
    bool secondaryRemoved = false;
    {
        ZetMutexGuard guard(&session->remoteLock);
        const ZetUint key = sourceId;
        auto *node = ZetUnordered_ZetUint__ZetVoidPtrFind(&session->receivers, &key);
        // A secondary id is treated as not found, as removing that key alone would leave the
        // primary one behind.
        if (node == ZetUnordered_ZetUint__ZetVoidPtrEnd(&session->receivers) ||
            static_cast<ZetClientReceiver *>(node->value.second)->source.id != sourceId) {
            ZET_LOG_WARNING(ClientMediaSessionCategory(), "Cannot unregister remote source %" PRIu32 ". Not found.",
                            sourceId);
            return;
        }
        receiver = static_cast<ZetClientReceiver *>(node->value.second);
        ZetUnordered_ZetUint__ZetVoidPtrErase(&session->receivers, node);
        // Done under the same lock as the erasure and before any reference is dropped, because the
        // cache would otherwise keep a bare pointer to a receiver that may be freed below.
        LeaveDecoderCache(session, receiver);
        secondaryRemoved = EraseSecondary(&session->receivers, &receiver->source, receiver);
        if (secondaryRemoved)
            ZET_LOG_INFO(ClientMediaSessionCategory(), "Remote secondary source %" PRIu32 " unregistered.",
                         receiver->source.secondaryId);
        --session->receiverCount;
        ZET_LOG_INFO(ClientMediaSessionCategory(), "Remote source %" PRIu32 " unregistered.", sourceId);
    }
    // Released after the lock, one for each removed key, so that a receiver's teardown never runs
    // under remoteLock from here.
    if (secondaryRemoved)
        ZetClientReceiverRemoveReference(receiver);
    ZetClientReceiverRemoveReference(receiver);
}

void ZetClientMediaSessionUnregisterAllRemoteSources(ZetClientMediaSession *session) {
    {
        ZetMutexGuard guard(&session->remoteLock);
        // The cache is emptied as a whole before the receivers go. Each receiver's flag and node
        // are cleared first, as clearing the list frees the nodes they point at and a later
        // LeaveDecoderCache would erase a dead one.
        for (auto *node = ZetList_ZetVoidPtrBegin(&session->decoderCache);
             node != ZetList_ZetVoidPtrEnd(&session->decoderCache); node = node->next) {
            auto *receiver = static_cast<ZetClientReceiver *>(node->value);
            receiver->inDecoderCache = ZET_FALSE;
            receiver->decoderCacheNode = nullptr;
        }
        ZetList_ZetVoidPtrClear(&session->decoderCache);
        session->decoderCacheCount = 0;
    }
    ZetUint key;
    void *value;
    while (PopFirst(&session->remoteLock, &session->receivers, &key, &value)) {
        auto *receiver = static_cast<ZetClientReceiver *>(value);
        // Only the primary key lowers the count, matching the single increment at registration.
        // For ids 100 and 101 it drops at 100 and stays at 101, in whichever order the map yields
        // them.
        if (receiver->source.id == key) {
            ZetMutexGuard guard(&session->remoteLock);
            --session->receiverCount;
        }
        ZET_LOG_INFO(ClientMediaSessionCategory(), "Remote source %" PRIu32 " unregistered.", (uint32_t)key);
        // Last, since the receiver's source is read above and this may be the final reference.
        ZetClientReceiverRemoveReference(receiver);
    }
}

// Accepts the primary or the secondary id. A non-null result carries a reference that the caller
// has to give back with ZetClientSenderRemoveReference.
ZetClientSender *ZetClientMediaSessionFindSender(ZetClientMediaSession *session, uint32_t id) {
    return static_cast<ZetClientSender *>(FindReferenced(&session->localLock, &session->senders, id, false, nullptr,
                                                         SenderSource, SenderAddReference));
}

ZetClientSender *ZetClientMediaSessionFindPrimarySender(ZetClientMediaSession *session, uint32_t id,
                                                        ZetBool *secondary) {
    return static_cast<ZetClientSender *>(FindReferenced(&session->localLock, &session->senders, id, true, secondary,
                                                         SenderSource, SenderAddReference));
}

// Accepts either id, like the sender lookup, and the caller has to release the reference it gets.
ZetClientReceiver *ZetClientMediaSessionFindReceiver(ZetClientMediaSession *session, uint32_t id) {
    return static_cast<ZetClientReceiver *>(FindReferenced(&session->remoteLock, &session->receivers, id, false,
                                                           nullptr, ReceiverSource, ReceiverAddReference));
}

ZetClientReceiver *ZetClientMediaSessionFindPrimaryReceiver(ZetClientMediaSession *session, uint32_t id,
                                                            ZetBool *secondary) {
    return static_cast<ZetClientReceiver *>(FindReferenced(&session->remoteLock, &session->receivers, id, true,
                                                           secondary, ReceiverSource, ReceiverAddReference));
}

// Changes only the CNAME announced over RTCP for this one source; session->cname stays as it is
// and is still used for sources registered later. An unknown id and a secondary id are both
// ignored without a report.
void ZetClientMediaSessionSetSourceCname(ZetClientMediaSession *session, uint32_t sourceId, const char *cname) {
    ZetBool secondary;
    ZetClientSender *sender = ZetClientMediaSessionFindPrimarySender(session, sourceId, &secondary);
    if (sender == nullptr)
        return;
    if (ZetMediaConnection *connection = ZetClientMediaSessionGetMediaConnection(session, sender->source.type))
        ZetRtcpSessionSetLocalMemberSdesItem(&connection->rtpSession.rtcp, sourceId, ZET_RTCP_SDES_CNAME, cname);
    ZetClientSenderRemoveReference(sender);
}

void ZetClientMediaSessionOnConnectionStatus(ZetRtpSession *rtpSession, int32_t status, uint32_t component,
                                             uint32_t flag) {
    ZetMediaConnection *connection;
    ZetClientMediaSession *session;
    if (!Owners(rtpSession, &connection, &session))
        return;
    // Lives to the end of the function, so the guard stays held for as long as the listener runs.
    // The callbacks are read only after Entered() has said yes.
    ZetClientListenerCall call(session);
    if (call.Entered() && call.Callbacks().connectionStatus != nullptr)
        call.Callbacks().connectionStatus(session, ZetSocketStatusToString((ZetSocketStatus)status), component, flag,
                                          session->userData);
}

void ZetClientMediaSessionOnLocalAddresses(ZetRtpSession *rtpSession, ZetBool) {
    ZetMediaConnection *connection;
    ZetClientMediaSession *session;
    if (Owners(rtpSession, &connection, &session))
        RefreshLocalAddresses(session, connection);
}

void ZetClientMediaSessionOnTransportReady(ZetRtpSession *rtpSession, ZetBool ready) {
    ZetMediaConnection *connection;
    ZetClientMediaSession *session;
    // Loss of the transport is ignored here: only a ready report changes the buffer, the
    // precedence and the connected flag.
    if (!ready || !Owners(rtpSession, &connection, &session))
        return;
    int32_t size = 0;
    // The buffer is only ever enlarged: one already at or above the minimum is left alone, as is
    // one whose size cannot be read. The sign is tested before the cast, since a negative size
    // would turn into a huge unsigned one.
    if (ZetRtpSessionGetRtpReceiveBufferSize(rtpSession, &size) && size >= 0 &&
        (uint32_t)size < session->minRtpSocketBuffer)
        ZetRtpSessionSetRtpReceiveBufferSize(rtpSession, (int32_t)session->minRtpSocketBuffer);
    const uint32_t type = connection->localDescription.mediaType;
    // The type comes from the connection's description and indexes the precedence table, so it is
    // checked against the table's size first.
    if (type < ZET_CLIENT_MEDIA_TYPES) {
        const int32_t rtcp = session->precedence[type][kRtcpSlot].load();
        if (rtcp != ZET_CLIENT_PRECEDENCE_UNCHANGED)
            ZetRtpSessionSetRtcpPrecedence(rtpSession, rtcp);
    }
    // Set after the socket has its buffer size and precedence, so whoever sees the flag finds
    // these settings already applied.
    connection->connected.store(1);
    RefreshLocalAddresses(session, connection);
}
