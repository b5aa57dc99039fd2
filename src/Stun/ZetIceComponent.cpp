// The records below a stream: creation and destruction of candidates, pairs,
// valid pairs and queued requests, and the state-change routines that keep a
// component's counters equal to its members. Callers hold the session's lock,
// except for the destruction of whole lists, which waits for callbacks.
#include <cstring>

#include "Os/ZetTime.h"
#include "Stun/ZetIceInternal.h"

namespace {

// The bytes are zeroed and no constructor runs, so members such as guards, framers and timers must
// be constructed by the caller. The zeroes also make flags like guardConstructed start out false,
// which the destructors rely on to skip what was not built.
template <class T> T *Allocate(ZetAllocator *allocator) {
    void *memory = ZetAllocatorAllocate(allocator, sizeof(T));
    if (memory == nullptr)
        return nullptr;
    std::memset(memory, 0, sizeof(T));
    return static_cast<T *>(memory);
}

// The size handed back is sizeof(T), so a record must be freed through the same type it was
// allocated with.
template <class T> void Free(ZetAllocator *allocator, T *record) { ZetAllocatorDeallocate(allocator, record, sizeof(T)); }

// A candidate record (local or remote) holding a copy of the address.
template <class T>
T *CreateCandidate(ZetIceMediaStream *stream, uint32_t component, const ZetTransportAddress *address) {
    // Serves both candidate types because each has address, component and stream members. If the
    // address cannot be copied the record is freed here, so the caller gets either a complete
    // candidate or null.
    auto *candidate = Allocate<T>(stream->allocator);
    if (candidate == nullptr)
        return nullptr;
    if (ZetTransportAddressConstructCopy(&candidate->address, address) == nullptr) {
        Free(stream->allocator, candidate);
        return nullptr;
    }
    candidate->component = component;
    candidate->stream = stream;
    return candidate;
}

// Erases the first match only and does nothing when the value is absent. The return right after
// the erase matters, since erasing changes the range the loop walks.
template <class T> void EraseValue(ZetVector<T> *vector, T value) {
    for (T *p = vector->begin; p != vector->end; ++p)
        if (*p == value) {
            ZetContainers::VectorErase(vector, p, nullptr);
            return;
        }
}

// +1 or -1 on the counters of the candidate's state.
void CountLocal(ZetIceComponent *component, const ZetIceLocalCandidate *candidate, int delta) {
    // Reads state and inFlight as they stand, so a change has to be bracketed: -1 before the
    // fields are written, +1 after. A pending candidate counts either as in flight or as unsent;
    // states other than valid and pending touch no counter.
    if (candidate->address.state == ZET_TRANSPORT_ADDRESS_STATE_VALID)
        component->validCount += delta;
    else if (candidate->address.state == ZET_TRANSPORT_ADDRESS_STATE_PENDING)
        (candidate->inFlight ? component->inFlightCount : component->pendingUnsentCount) += delta;
}

// Succeeded, nominating and selected pairs also count in validOrBeyondCount. A move from succeeded
// to nominating takes 1 off it and puts 1 back, leaving it unchanged, while succeededCount drops
// and nominatingCount rises. A state without a case, such as ZET_ICE_PAIR_NONE, is not counted.
void CountPair(ZetIceComponent *component, uint32_t state, int delta) {
    switch (state) {
    case ZET_ICE_PAIR_FROZEN:
        component->frozenCount += delta;
        break;
    case ZET_ICE_PAIR_WAITING:
        component->waitingCount += delta;
        break;
    case ZET_ICE_PAIR_IN_PROGRESS:
        component->inProgressCount += delta;
        break;
    case ZET_ICE_PAIR_SUCCEEDED:
        component->succeededCount += delta;
        component->validOrBeyondCount += delta;
        break;
    case ZET_ICE_PAIR_NOMINATING:
        component->nominatingCount += delta;
        component->validOrBeyondCount += delta;
        break;
    case ZET_ICE_PAIR_SELECTED:
        component->selectedCount += delta;
        component->validOrBeyondCount += delta;
        break;
    default:
        break;
    }
}

// Timed with the monotonic clock so that a clock adjustment cannot distort the result. Dividing by
// 1e6 gives milliseconds: a difference of 12,000,000 becomes 12.0 ms, which is over the 10 ms
// limit and raises the record from debug to error.
void DestroyHostSocket(ZetIceLocalCandidate *candidate) {
    ZetTransport *transport = candidate->address.transport;
    const ZetTime start = ZetTimeGetCurrentMonotonicTime();
    ZetTransportDestroySocket(transport, candidate->socket);
    candidate->socket = nullptr;
    const double ms = double(ZetTimeGetCurrentMonotonicTime() - start) / 1e6;
    char text[128];
    ZetTransportAddressGetAddressAsStr(&candidate->address, text, sizeof text);
    // Slow socket teardown stalls the loop thread; worth an error record.
    ZET_LOG(ms > 10.0 ? ZET_LOG_LEVEL_ERROR : ZET_LOG_LEVEL_DEBUG, gZetIceLogCategory,
            "Destruct of %s ICE host socket %s on %s took %f ms", ZetIceTypeName(&candidate->address),
            ZetIceFoundation(&candidate->address), text, ms);
}

} // namespace

// Component numbers start at 1 and the array at 0, so number 1 gives components[0]. Zero and
// numbers above componentCount give null.
ZetIceComponent *ZetIceMediaStreamGetComponent(ZetIceMediaStream *stream, uint32_t component) {
    if (component == 0 || component > stream->componentCount)
        return nullptr;
    return &stream->components[component - 1];
}

// Zeroing clears the counters, the selected pair and the defaults before the vectors are set up.
// It also forgets whatever the vectors held, so a component in use must go through
// ZetIceComponentDestruct first, as ZetIceMediaStreamEmptyComponents does.
ZetBool ZetIceComponentConstruct(ZetIceComponent *component, ZetIceMediaStream *stream, uint32_t number) {
    std::memset(static_cast<void *>(component), 0, sizeof *component);
    component->number = number;
    component->stream = stream;
    ZetAllocator *allocator = stream->allocator;
    ZetVector_ZetIceLocalCandidatePtrConstructDefault(&component->localCandidates, allocator);
    ZetVector_ZetIceLocalCandidatePtrConstructDefault(&component->closedLocalCandidates, allocator);
    ZetVector_ZetIceRemoteCandidatePtrConstructDefault(&component->remoteCandidates, allocator);
    ZetVector_ZetIceRemoteCandidatePtrConstructDefault(&component->closedRemoteCandidates, allocator);
    ZetVector_ZetIceCandidatePairPtrConstructDefault(&component->checks, allocator);
    ZetVector_ZetIceCandidatePairPtrConstructDefault(&component->closedChecks, allocator);
    ZetVector_ZetIceValidPairPtrConstructDefault(&component->validPairs, allocator);
    ZetVector_ZetIcePendingRequestPtrConstructDefault(&component->pendingRequests, allocator);
    return ZET_TRUE;
}

// Releases the vectors only. The records they point to have to be destroyed before, because
// afterwards nothing in the component refers to them.
void ZetIceComponentDestruct(ZetIceComponent *component) {
    ZetVector_ZetIceLocalCandidatePtrDestruct(&component->localCandidates);
    ZetVector_ZetIceLocalCandidatePtrDestruct(&component->closedLocalCandidates);
    ZetVector_ZetIceRemoteCandidatePtrDestruct(&component->remoteCandidates);
    ZetVector_ZetIceRemoteCandidatePtrDestruct(&component->closedRemoteCandidates);
    ZetVector_ZetIceCandidatePairPtrDestruct(&component->checks);
    ZetVector_ZetIceCandidatePairPtrDestruct(&component->closedChecks);
    ZetVector_ZetIceValidPairPtrDestruct(&component->validPairs);
    ZetVector_ZetIcePendingRequestPtrDestruct(&component->pendingRequests);
}

ZetIceLocalCandidate *ZetIceLocalCandidateCreate(ZetIceMediaStream *stream, uint32_t component,
                                                 const ZetTransportAddress *address) {
    auto *candidate = CreateCandidate<ZetIceLocalCandidate>(stream, component, address);
    if (candidate != nullptr)
        candidate->serverContext.candidate = candidate;
    return candidate;
}

// The push comes first: if it fails, no counter has moved and the candidate still belongs to the
// caller, who must destroy it without going through ZetIceComponentRemoveLocalCandidate.
ZetBool ZetIceComponentAppendLocalCandidate(ZetIceComponent *component, ZetIceLocalCandidate *candidate) {
    if (!ZetVector_ZetIceLocalCandidatePtrPushBack(&component->localCandidates, &candidate))
        return ZET_FALSE;
    ++component->localCandidateCount;
    CountLocal(component, candidate, +1);
    return ZET_TRUE;
}

// The candidate must be in localCandidates, because the count goes down even when EraseValue finds
// nothing. Its state must still be the one it was counted under. The record itself survives and
// passes to the caller.
void ZetIceComponentRemoveLocalCandidate(ZetIceComponent *component, ZetIceLocalCandidate *candidate) {
    EraseValue(&component->localCandidates, candidate);
    --component->localCandidateCount;
    CountLocal(component, candidate, -1);
    // The default goes together with its flag, so the component does not keep a pointer to a
    // record that may be destroyed next.
    if (component->defaultLocalCandidate == candidate) {
        candidate->address.flags &= ~ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        component->defaultLocalCandidate = nullptr;
    }
}

// State and inFlight change together between the two counts. When an unsent candidate goes out,
// pendingUnsentCount drops by 1 and inFlightCount rises by 1, which is how the gathering
// completion test knows that a reply is still due. Writing address.state directly on a listed
// candidate would make the counters drift.
void ZetIceLocalCandidateChangeState(ZetIceLocalCandidate *candidate, uint32_t state, ZetBool inFlight) {
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(candidate->stream, candidate->component);
    CountLocal(component, candidate, -1);
    candidate->address.state = state;
    candidate->inFlight = inFlight;
    CountLocal(component, candidate, +1);
}

// Derived candidates use the endpoint of their base, so they must be destroyed before it. The
// allocator is fetched first because the stream pointer is gone once the record is freed.
void ZetIceLocalCandidateDestruct(ZetIceLocalCandidate *candidate) {
    ZetAllocator *allocator = candidate->stream->allocator;
    // The endpoint was built on the socket, so it goes before the socket does.
    if (candidate->endpointConstructed) {
        ZetStunEndpointDestruct(&candidate->endpoint);
        candidate->endpointConstructed = ZET_FALSE;
    }
    if (candidate->socket != nullptr)
        DestroyHostSocket(candidate);
    // Server requests, connections and refresh timers exist only on candidates with a constructed
    // guard. That work is stopped first; the guard is then disabled if the context was ever put to
    // use, and destroyed last.
    if (candidate->guardConstructed) {
        ZetIceLocalCandidateStopStunWork(candidate);
        if (candidate->serverContext.kind != ZET_ICE_CONTEXT_NONE)
            ZetCallbackGuardDisable(&candidate->serverContext.guard);
        ZetCallbackGuardDestruct(&candidate->serverContext.guard);
    }
    ZetIceRequestRecordRelease(&candidate->request);
    ZetTransportAddressDestruct(&candidate->address);
    Free(allocator, candidate);
}

ZetIceRemoteCandidate *ZetIceRemoteCandidateCreate(ZetIceMediaStream *stream, uint32_t component,
                                                   const ZetTransportAddress *address, ZetBool learned) {
    auto *candidate = CreateCandidate<ZetIceRemoteCandidate>(stream, component, address);
    if (candidate != nullptr)
        candidate->learned = learned;
    return candidate;
}

void ZetIceRemoteCandidateDestruct(ZetIceRemoteCandidate *candidate) {
    ZetAllocator *allocator = candidate->stream->allocator;
    ZetTransportAddressDestruct(&candidate->address);
    Free(allocator, candidate);
}

// Builds the guard, then the framer, and takes the guard down again if the framer fails. The pair
// starts in ZET_ICE_PAIR_NONE, which no counter covers; ZetIceComponentAppendCheck gives it its
// first counted state. The priority stays 0 here, and local and remote are borrowed, not owned.
ZetIceCandidatePair *ZetIceCandidatePairCreate(ZetIceMediaStream *stream, ZetIceLocalCandidate *local,
                                               ZetIceRemoteCandidate *remote) {
    auto *pair = Allocate<ZetIceCandidatePair>(stream->allocator);
    if (pair == nullptr)
        return nullptr;
    if (ZetCallbackGuardConstruct(&pair->context.guard, stream->allocator) == nullptr) {
        Free(stream->allocator, pair);
        return nullptr;
    }
    if (ZetRtpStreamFramerConstruct(&pair->framer, ZET_TRUE, stream->allocator) == nullptr) {
        ZetCallbackGuardDestruct(&pair->context.guard);
        Free(stream->allocator, pair);
        return nullptr;
    }
    ZetTimerConstruct(&pair->keepaliveTimer, ZetIceCandidatePairKeepaliveExpiry, pair,
                      stream->session->timerManager);
    pair->state = ZET_ICE_PAIR_NONE;
    pair->time = ZET_TIME_INFINITE;
    pair->local = local;
    pair->remote = remote;
    pair->component = local->component;
    pair->stream = stream;
    pair->context.kind = ZET_ICE_CONTEXT_NONE;
    pair->context.pair = pair;
    return pair;
}

// Disabling the guard comes first, so that callbacks through the context are shut out before the
// timer, connection and framer are torn down.
void ZetIceCandidatePairDestruct(ZetIceCandidatePair *pair) {
    ZetAllocator *allocator = pair->stream->allocator;
    ZetCallbackGuardDisable(&pair->context.guard);
    ZetTimerDestruct(&pair->keepaliveTimer);
    // The connection is closed through the local candidate's endpoint, so that candidate must
    // still exist here. The list teardown further down therefore destroys pairs before local
    // candidates.
    if (pair->connection != nullptr && pair->local != nullptr && pair->local->endpointConstructed)
        ZetStunEndpointCloseConnection(&pair->local->endpoint, pair->connection);
    pair->connection = nullptr;
    ZetIceRequestRecordRelease(&pair->request);
    ZetRtpStreamFramerDestruct(&pair->framer);
    ZetCallbackGuardDestruct(&pair->context.guard);
    Free(allocator, pair);
}

// State changes of a listed pair have to pass through here, as the counters are moved from the old
// state to the new one. Entering the selected state sets selectedPair; leaving it clears the
// pointer only if it still names this pair, so a newer selection is kept.
void ZetIceCandidatePairChangeState(ZetIceCandidatePair *pair, uint32_t state) {
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(pair->stream, pair->component);
    const uint32_t old = pair->state;
    CountPair(component, old, -1);
    pair->state = state;
    CountPair(component, state, +1);
    if (state == ZET_ICE_PAIR_SELECTED) {
        component->selectedPair = pair;
    } else if (old == ZET_ICE_PAIR_SELECTED) {
        if (component->selectedPair == pair)
            component->selectedPair = nullptr;
        ZET_LOG_DEBUG(gZetIceLogCategory,
                      "Changing state of selected pair %p (%s/%s) of component %lu of ice stream %p to %d",
                      (void *)pair, ZetIceFoundation(&pair->local->address), ZetIceFoundation(&pair->remote->address),
                      (unsigned long)pair->component, (void *)pair->stream, (int)state);
    }
}

// A new pair is in an uncounted state, so the change to `state` only adds. When the push fails the
// pair keeps its state and remains the caller's.
ZetBool ZetIceComponentAppendCheck(ZetIceComponent *component, ZetIceCandidatePair *pair, uint32_t state) {
    if (!ZetVector_ZetIceCandidatePairPtrPushBack(&component->checks, &pair))
        return ZET_FALSE;
    ++component->checkCount;
    ZetIceCandidatePairChangeState(pair, state);
    return ZET_TRUE;
}

// The priority is copied at creation, so a later change to the check's priority does not show
// here; without a check it is 0. The pointers are borrowed: destroying a valid pair leaves the
// check and the candidates alone.
ZetIceValidPair *ZetIceValidPairCreate(ZetIceMediaStream *stream, ZetIceCandidatePair *check,
                                       ZetIceLocalCandidate *local, ZetIceRemoteCandidate *remote) {
    auto *validPair = Allocate<ZetIceValidPair>(stream->allocator);
    if (validPair == nullptr)
        return nullptr;
    validPair->priority = check != nullptr ? check->priority : 0;
    validPair->check = check;
    validPair->local = local;
    validPair->remote = remote;
    return validPair;
}

void ZetIceValidPairDestruct(ZetIceValidPair *validPair, ZetAllocator *allocator) { Free(allocator, validPair); }

ZetBool ZetIceComponentAppendValidPair(ZetIceComponent *component, ZetIceValidPair *validPair) {
    if (!ZetVector_ZetIceValidPairPtrPushBack(&component->validPairs, &validPair))
        return ZET_FALSE;
    ++component->validPairCount;
    return ZET_TRUE;
}

// Source and fragment are copied so that the request can outlive the message it came from; local
// is only referenced. A failure part way undoes the copies already made and returns null.
ZetIcePendingRequest *ZetIcePendingRequestCreate(ZetIceMediaStream *stream, ZetIceLocalCandidate *local,
                                                 const ZetTransportAddress *source,
                                                 const ZetDataBuffer *remoteFragment, uint32_t priority,
                                                 ZetBool useCandidate) {
    auto *request = Allocate<ZetIcePendingRequest>(stream->allocator);
    if (request == nullptr)
        return nullptr;
    if (ZetTransportAddressConstructCopy(&request->source, source) == nullptr) {
        Free(stream->allocator, request);
        return nullptr;
    }
    if (ZetDataBufferConstructCopy(&request->remoteFragment, remoteFragment) == nullptr) {
        ZetTransportAddressDestruct(&request->source);
        Free(stream->allocator, request);
        return nullptr;
    }
    request->local = local;
    request->priority = priority;
    request->useCandidate = useCandidate;
    return request;
}

void ZetIcePendingRequestDestruct(ZetIcePendingRequest *request, ZetAllocator *allocator) {
    ZetDataBufferDestruct(&request->remoteFragment);
    ZetTransportAddressDestruct(&request->source);
    Free(allocator, request);
}

// The old content is released first, or its transaction ID would leak when a record is used again.
// The tag is set only after the copy succeeds, so a tag other than ZET_ICE_TAG_NONE means that
// transactionId is constructed and has to be destroyed.
ZetBool ZetIceRequestRecordSet(ZetIceRequestRecord *record, uint32_t tag, const ZetStunMessage *request, void *data) {
    ZetIceRequestRecordRelease(record);
    if (ZetDataBufferConstructCopy(&record->transactionId, &request->transactionId) == nullptr)
        return ZET_FALSE;
    record->tag = tag;
    record->data = data;
    return ZET_TRUE;
}

// Resetting the tag makes a second call do nothing. That matters because a stopped request is
// released both by its failure handler and by ZetIceLocalCandidateStopStunWork.
void ZetIceRequestRecordRelease(ZetIceRequestRecord *record) {
    if (record->tag != ZET_ICE_TAG_NONE)
        ZetDataBufferDestruct(&record->transactionId);
    record->tag = ZET_ICE_TAG_NONE;
}

// Gives an empty text instead of null, since log calls pass the result straight to %s.
const char *ZetIceFoundation(const ZetTransportAddress *address) {
    const ZetString *foundation = ZetTransportAddressGetFoundation(address);
    return foundation != nullptr ? ZetStringCStr(foundation) : "";
}

const char *ZetIceTypeName(const ZetTransportAddress *address) {
    return address->transport != nullptr ? (*address->transport)->typeName : "";
}

// Compares type names and not transport pointers, so two transport objects of the same type match.
// Two addresses without a transport match as well, both names being empty.
ZetBool ZetIceSameTransportType(const ZetTransportAddress *a, const ZetTransportAddress *b) {
    return std::strcmp(ZetIceTypeName(a), ZetIceTypeName(b)) == 0 ? ZET_TRUE : ZET_FALSE;
}

// Ports are ignored. For IPv6 the scope must match too, since the same link-local address under
// scopes 2 and 3 belongs to two different links. Any other family is compared as 4 bytes.
ZetBool ZetIceSameIpAddress(const ZetSocketAddress *a, const ZetSocketAddress *b) {
    if (a->family != b->family)
        return ZET_FALSE;
    if (a->family == AF_INET6)
        return std::memcmp(a->address, b->address, 16) == 0 && a->scopeId == b->scopeId ? ZET_TRUE : ZET_FALSE;
    return std::memcmp(a->address, b->address, 4) == 0 ? ZET_TRUE : ZET_FALSE;
}

void ZetIceMediaStreamDestroyClosed(ZetIceMediaStream *stream) {
    for (uint32_t i = 0; i < stream->componentCount; ++i) {
        ZetIceComponent *component = &stream->components[i];
        ZetVector_ZetIceCandidatePairPtr pairs;
        ZetVector_ZetIceLocalCandidatePtr locals;
        ZetVector_ZetIceRemoteCandidatePtr remotes;
        {
            // Taken out under the lock, destroyed after it: teardown waits for callbacks.
            ZetMutexGuard guard(&stream->session->lock);
            // The vectors are copied as plain structs, which hands their storage to the local
            // variables. Constructing the members anew right after keeps both sides from owning
            // the same storage and freeing it twice.
            pairs = component->closedChecks;
            locals = component->closedLocalCandidates;
            remotes = component->closedRemoteCandidates;
            ZetVector_ZetIceCandidatePairPtrConstructDefault(&component->closedChecks, stream->allocator);
            ZetVector_ZetIceLocalCandidatePtrConstructDefault(&component->closedLocalCandidates, stream->allocator);
            ZetVector_ZetIceRemoteCandidatePtrConstructDefault(&component->closedRemoteCandidates, stream->allocator);
        }
        // Pairs go first, because closing a pair's connection needs the endpoint of its local
        // candidate.
        for (ZetIceCandidatePair *pair : ZetIceItems(pairs))
            ZetIceCandidatePairDestruct(pair);
        // Derived candidates before the host candidates whose endpoints they use.
        for (ZetIceLocalCandidate **p = locals.end; p != locals.begin;)
            ZetIceLocalCandidateDestruct(*--p);
        for (ZetIceRemoteCandidate *remote : ZetIceItems(remotes))
            ZetIceRemoteCandidateDestruct(remote);
        ZetVector_ZetIceCandidatePairPtrDestruct(&pairs);
        ZetVector_ZetIceLocalCandidatePtrDestruct(&locals);
        ZetVector_ZetIceRemoteCandidatePtrDestruct(&remotes);
    }
}

// Empties the live lists as well, without taking the lock for them. Records go before those they
// refer to: requests and valid pairs, then checks, then remote and local candidates, the last from
// the back so that derived ones precede their host.
void ZetIceMediaStreamEmptyComponents(ZetIceMediaStream *stream) {
    ZetIceMediaStreamDestroyClosed(stream);
    for (uint32_t i = 0; i < stream->componentCount; ++i) {
        ZetIceComponent *component = &stream->components[i];
        for (ZetIcePendingRequest *request : ZetIceItems(component->pendingRequests))
            ZetIcePendingRequestDestruct(request, stream->allocator);
        for (ZetIceValidPair *validPair : ZetIceItems(component->validPairs))
            ZetIceValidPairDestruct(validPair, stream->allocator);
        for (ZetIceCandidatePair *pair : ZetIceItems(component->checks))
            ZetIceCandidatePairDestruct(pair);
        for (ZetIceRemoteCandidate *remote : ZetIceItems(component->remoteCandidates))
            ZetIceRemoteCandidateDestruct(remote);
        for (ZetIceLocalCandidate **p = component->localCandidates.end; p != component->localCandidates.begin;)
            ZetIceLocalCandidateDestruct(*--p);
        // Destructing and constructing again returns the component to its empty state, with
        // counters, defaults and selected pair at zero and its number again i + 1.
        ZetIceComponentDestruct(component);
        ZetIceComponentConstruct(component, stream, i + 1);
    }
}
