// Connectivity checks: remote candidates, pair priorities, the check list with
// its freezing, the paced checks and their responses, the pair's connection
// events and keepalives on succeeded pairs. Everything runs under the
// session's lock unless a function says otherwise; times come from the
// session's timer manager, so tests drive them with an injected clock.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Stun/ZetIceChecksInternal.h"

namespace {

ZetTime Now(ZetIceMediaStream *stream) { return ZetTimerManagerGetTime(stream->session->timerManager); }

ZetIceComponent *ComponentOf(ZetIceCandidatePair *pair) {
    return ZetIceMediaStreamGetComponent(pair->stream, pair->component);
}

// An address with no transport set counts as not stream-based, so CanPair holds it to the datagram
// rule of carrying no connection mode.
bool IsStreamTransport(const ZetTransportAddress *address) {
    return address->transport != nullptr && (*address->transport)->stream != 0;
}

bool HasSocketAddress(const ZetTransportAddress *address) {
    return (address->flags & ZET_TRANSPORT_ADDRESS_SOCKET_ADDRESS) != 0;
}

// An address that carries no candidate type is not taken for a host, so such a local candidate
// never gets through CanPair.
bool IsHost(const ZetTransportAddress *address) {
    uint32_t type = 0;
    return ZetTransportAddressGetCandidateType(address, &type) && type == ZET_TRANSPORT_ADDRESS_TYPE_HOST;
}

bool SameFoundations(const ZetIceCandidatePair *pair, const char *local, const char *remote) {
    return std::strcmp(ZetIceFoundation(&pair->local->address), local) == 0 &&
           std::strcmp(ZetIceFoundation(&pair->remote->address), remote) == 0;
}

// A pair that starts checks: a valid host candidate that is not passive, and a
// remote one on the same transport and family with a matching TCP mode.
bool CanPair(const ZetIceLocalCandidate *local, const ZetIceRemoteCandidate *remote) {
    const ZetTransportAddress *l = &local->address, *r = &remote->address;
    if (l->state != ZET_TRANSPORT_ADDRESS_STATE_VALID || !IsHost(l))
        return false;
    // The socket address flags are tested before the families are compared, because the family
    // means something only when a socket address is present. An IPv4 local and an IPv6 remote are
    // turned down here.
    if (!ZetIceSameTransportType(l, r) || !HasSocketAddress(l) || !HasSocketAddress(r) ||
        l->socketAddress.family != r->socketAddress.family)
        return false;
    uint32_t localMode = 0, remoteMode = 0;
    const bool localHasMode = ZetTransportAddressGetConnectionMode(l, &localMode);
    const bool remoteHasMode = ZetTransportAddressGetConnectionMode(r, &remoteMode);
    // Off a stream transport a connection mode on either side rules the pair out; on a stream
    // transport, below, both sides must have one.
    if (!IsStreamTransport(l))
        return !localHasMode && !remoteHasMode;
    if (!localHasMode || !remoteHasMode)
        return false;
    // An active local end opens the connection, so the remote one must be listening. A passive
    // local end matches neither this test nor the next and yields false: active/passive pairs,
    // passive/active does not.
    if (localMode == ZET_TRANSPORT_CONNECTION_MODE_ACTIVE)
        return remoteMode == ZET_TRANSPORT_CONNECTION_MODE_PASSIVE;
    return localMode == ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN &&
           remoteMode == ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN;
}

// An earlier component of the stream already checks these foundations.
bool EarlierComponentHasFoundations(ZetIceMediaStream *stream, uint32_t component, const char *local,
                                    const char *remote) {
    // A remote foundation whose text starts with '!' never matches an earlier component, so pairs
    // that merely share such a text do not hold each other back.
    if (remote[0] == '!')
        return false;
    // Components are numbered from 1 and the search stops before the component itself. For
    // component 1 the loop does not run and the answer is false.
    for (uint32_t n = 1; n < component; ++n)
        for (ZetIceCandidatePair *pair : ZetIceItems(ZetIceMediaStreamGetComponent(stream, n)->checks))
            if (SameFoundations(pair, local, remote))
                return true;
    return false;
}

// Chooses the state a pair enters the check list with. Triggered pairs depend on how far the
// stream and component have got, the others on whether their foundations are already being checked
// elsewhere. ZetIceMediaStreamStartNextCheck picks up waiting and frozen pairs only, so any other
// state returned here keeps the pair out of the paced checks.
uint32_t InitialState(ZetIceMediaStream *stream, ZetIceComponent *component, const ZetIceLocalCandidate *local,
                      const ZetIceRemoteCandidate *remote, ZetBool triggered) {
    if (triggered) {
        // Once the stream is done or the component has its selected pair, a triggered pair is
        // still listed but enters as failed, so no paced check is spent on it.
        if (stream->checkingState == ZET_ICE_STATE_DONE || component->selectedPair != nullptr)
            return ZET_ICE_PAIR_FAILED;
        return remote->address.state == ZET_TRANSPORT_ADDRESS_STATE_PENDING ? ZET_ICE_PAIR_WAITING_FOR_PEER
                                                                           : ZET_ICE_PAIR_WAITING;
    }
    const char *localFoundation = ZetIceFoundation(&local->address);
    const char *remoteFoundation = ZetIceFoundation(&remote->address);
    // One pair per combination of foundations starts out waiting: the first stream that has it, in
    // its lowest component. With foundations 1/7 in components 1 and 2, the pair of component 1
    // waits and that of component 2 is frozen. A remote candidate without a foundation of its own
    // starts frozen as well.
    if (ZetTransportAddressGetFoundation(&remote->address) != nullptr &&
        ZetIceMultimediaSessionIsFirstStream(stream->session, stream, localFoundation, remoteFoundation) &&
        !EarlierComponentHasFoundations(stream, component->number, localFoundation, remoteFoundation))
        return ZET_ICE_PAIR_WAITING;
    return ZET_ICE_PAIR_FROZEN;
}

// Sends the binding request of a check whose connection is up. It is reached from
// ZetIceMediaStreamStartConnectivityCheck when the connection is already connected, and otherwise
// from ZetIceMediaStreamConnectComplete. The pair must already be in progress, or the response
// will be ignored.
void CompleteConnectivityCheck(ZetIceMediaStream *stream, ZetIceCandidatePair *pair) {
    // Set before sending, so that a connect event arriving for the same check finds the request
    // taken care of and does not send a second one. The failure paths below clear it again through
    // ZetIceCandidatePairFail.
    pair->context.sent = ZET_TRUE;
    ZetString username;
    if (!ZetIceMediaStreamMakeUsername(stream, &username)) {
        ZET_LOG_ERROR(gZetIceLogCategory,
                      "Could not construct ICE username for connectivity check %s/%s of component %lu of stream %p",
                      ZET_ICE_PAIR_LOG_ARGS(pair));
        ZetIceCandidatePairFail(pair, "failed");
        return;
    }
    int32_t status = 0;
    const ZetBool sent = ZetIceSendBindingRequest(
        pair->connection, &pair->request, stream, &pair->local->endpoint, ZET_ICE_TAG_CHECK, pair, ZetStringCStr(&username),
        &stream->remotePassword, ZetIceLocalCandidatePeerReflexivePriority(pair->local), ZET_TRUE, ZET_FALSE,
        ZET_TRUE, &status);
    ZetStringDestruct(&username);
    if (sent) {
        // Remembers the role this request was sent in. The stream's role can change while the
        // request is out, and CheckResponse compares the two when the peer reports a role
        // conflict.
        pair->sentControlling = stream->controlling;
        ZET_LOG_DEBUG(gZetIceLogCategory, "Started ICE connectivity check %s/%s of component %lu of stream %p [%s]",
                      ZET_ICE_PAIR_LOG_ARGS(pair), stream->controlling ? "controlling" : "controlled");
        return;
    }
    if (status == 1)
        ZET_LOG_INFO(gZetIceLogCategory,
                     "Could not send binding request to ICE peer for connectivity check %s/%s of component %lu of "
                     "stream %p: network error",
                     ZET_ICE_PAIR_LOG_ARGS(pair));
    else
        ZET_LOG_ERROR(gZetIceLogCategory,
                      "Could not send binding request to ICE peer for connectivity check %s/%s of component %lu of "
                      "stream %p: status %d",
                      ZET_ICE_PAIR_LOG_ARGS(pair), (int)status);
    ZetIceCandidatePairFail(pair, "failed");
}

bool IsRoleConflict(const ZetStunMessage *response) {
    if (ZetStunMessageGetClass(response) != ZET_STUN_CLASS_ERROR_RESPONSE)
        return false;
    // An error response without an error code attribute is an ordinary failure; only code 487, the
    // ICE role conflict, gets special handling in CheckResponse.
    const ZetStunAttribute *error = ZetStunMessageFindAttribute(response, ZET_STUN_ATTRIBUTE_ERROR_CODE);
    return error != nullptr && ZetStunAttributeGetError(error)->code == 487;
}

// Step 3 of a check response: the source must be the remote candidate.
bool ResponseSourceMatches(ZetIceCandidatePair *pair, ZetStunConnection *connection) {
    ZetTransportAddress source;
    if (!ZetTransportConnectionGetRemoteAddress(connection->connection, &source)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not get remote address for ICE connectivity check response");
        return false;
    }
    // From here on the address copy is owned by this function, so the outcomes are gathered in one
    // flag and every path reaches the destruct call. The return above has nothing to release.
    bool matches = false;
    if (!HasSocketAddress(&source))
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not get remote socket address for ICE connectivity check response");
    else if (!ZetSocketAddressEqual(&source.socketAddress, &pair->remote->address.socketAddress))
        ZET_LOG_ERROR(gZetIceLogCategory, "Source of connectivity check response does not match destination of request");
    else
        matches = true;
    ZetTransportAddressDestruct(&source);
    return matches;
}

// Returns the valid pair for a successful check, creating it on first use. The local candidate may
// differ from the one the check was sent from: when the peer saw another address, the valid pair
// is built on the candidate for that address.
ZetIceValidPair *FindOrAddValidPair(ZetIceComponent *component, ZetIceCandidatePair *pair,
                                    ZetIceLocalCandidate *local) {
    // The lookup goes by the two candidates and not by the check, so two checks whose mapped
    // addresses lead to the same local candidate share one entry instead of listing it twice.
    for (ZetIceValidPair *validPair : ZetIceItems(component->validPairs))
        if (validPair->local == local && validPair->remote == pair->remote)
            return validPair;
    ZetIceValidPair *validPair = ZetIceValidPairCreate(pair->stream, pair, local, pair->remote);
    if (validPair != nullptr) {
        validPair->priority = ZetIcePairPriority(pair->stream->session, &local->address, &pair->remote->address);
        if (ZetIceComponentAppendValidPair(component, validPair))
            return validPair;
        // The list did not take the new pair, so it still belongs to this function and must be
        // released here.
        ZetIceValidPairDestruct(validPair, pair->stream->allocator);
    }
    ZET_LOG_ERROR(gZetIceLogCategory, "Could not insert ICE valid pair into valid list");
    return nullptr;
}

// A signalled remote candidate; the first one with the default mark is the component's default.
ZetIceRemoteCandidate *AppendSignalled(ZetIceMediaStream *stream, ZetIceComponent *component,
                                       const ZetTransportAddress *address) {
    ZetIceRemoteCandidate *remote = ZetIceComponentAppendRemoteCandidate(stream, component, address, ZET_FALSE);
    if (remote == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct ICE remote candidate");
        return nullptr;
    }
    if (component->defaultRemoteCandidate == nullptr && (address->flags & ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE) != 0)
        component->defaultRemoteCandidate = remote;
    return remote;
}

// Stores the first set of remote candidates of a component.
ZetBool StoreInitial(ZetIceMediaStream *stream, ZetIceComponent *component,
                     const ZetVector_ZetTransportAddress *addresses) {
    // Nothing is paired here; ZetIceMediaStreamFormCheckList does that later. An empty set
    // succeeds. When a candidate is refused, those appended before it stay in the component's
    // list.
    for (const ZetTransportAddress &address : ZetIceItems(*addresses)) {
        uint32_t priority = 0;
        // Foundation and priority are demanded only when ICE is in use, since freezing and pair
        // ordering depend on them.
        if (stream->iceInUse && (ZetTransportAddressGetFoundation(&address) == nullptr ||
                                 !ZetTransportAddressGetPriority(&address, &priority))) {
            ZET_LOG_ERROR(gZetIceLogCategory,
                          "Remote candidate of component %lu of stream %p has no foundation or priority",
                          (unsigned long)component->number, (void *)stream);
            return ZET_FALSE;
        }
        if (AppendSignalled(stream, component, &address) == nullptr)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Pairs a new or newly signalled remote candidate while checks run; pairs it
// already has get the priority of its signalled address.
ZetBool PairDuringChecking(ZetIceMediaStream *stream, ZetIceComponent *component, ZetIceRemoteCandidate *remote) {
    // A learned candidate's pairs were ranked with the priority it had then. The signalled address
    // may bring another one, and the order of the remaining checks follows the pair priority.
    for (ZetIceCandidatePair *pair : ZetIceItems(component->checks))
        if (pair->remote == remote)
            pair->priority = ZetIcePairPriority(stream->session, &pair->local->address, &remote->address);
    const uint32_t limit = ZetIceMultimediaSessionGetMaxChecksPerComponent(stream->session);
    for (ZetIceLocalCandidate *local : ZetIceItems(component->localCandidates)) {
        if (!CanPair(local, remote) || ZetIceComponentFindPair(component, local, remote) != nullptr)
            continue;
        // As when the list is first formed, a full list is no failure: the pair is logged and left out.
        const bool full = component->checkCount >= limit;
        // ZetIceMediaStreamAddCheck returns null both for a full list and for a real failure, so
        // fullness is noted before the call. With a limit of 5, null at 5 pairs is tolerated,
        // while null at 4 pairs makes the update fail.
        if (ZetIceMediaStreamAddCheck(stream, local, remote, ZET_FALSE) == nullptr && !full)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Stores updates and additions to the remote addresses once checks run.
ZetBool StoreUpdate(ZetIceMediaStream *stream, ZetIceComponent *component,
                    const ZetVector_ZetTransportAddress *addresses) {
    for (const ZetTransportAddress &address : ZetIceItems(*addresses)) {
        uint32_t priority = 0;
        const ZetString *foundation = ZetTransportAddressGetFoundation(&address);
        if (foundation == nullptr || !ZetTransportAddressGetPriority(&address, &priority)) {
            ZET_LOG_ERROR(gZetIceLogCategory,
                          "Remote candidate of component %lu of stream %p has no foundation or priority",
                          (unsigned long)component->number, (void *)stream);
            return ZET_FALSE;
        }
        // Candidates are matched by transport type and socket address, not by foundation. An
        // address repeated within one update therefore finds the entry made for its first
        // occurrence and only refreshes it.
        ZetIceRemoteCandidate *remote = ZetIceComponentFindRemoteCandidate(component, &address);
        bool pairNow = false;
        if (remote != nullptr) {
            // Changes are reported only against values that were signalled before. A learned
            // candidate may well differ from what is signalled now, so it is updated without a
            // warning.
            if (!remote->learned) {
                const ZetString *old = ZetTransportAddressGetFoundation(&remote->address);
                uint32_t oldPriority = 0;
                ZetTransportAddressGetPriority(&remote->address, &oldPriority);
                if (old == nullptr || !ZetStringEqual(old, foundation))
                    ZET_LOG_WARNING(gZetIceLogCategory, "Updated candidate changed foundation");
                if (oldPriority != priority)
                    ZET_LOG_WARNING(gZetIceLogCategory, "Updated candidate changed priority");
            }
            // The assignment below replaces the whole address, its state included. The state is
            // tracked on this side and is not part of the signalled data, so it is kept aside and
            // put back.
            const uint32_t state = remote->address.state;
            if (ZetTransportAddressAssign(&remote->address, &address) == nullptr) {
                ZET_LOG_ERROR(gZetIceLogCategory, "Could not update ICE remote candidate");
                return ZET_FALSE;
            }
            remote->address.state = state;
            // The mark must be read before it is cleared. A learned candidate that is now
            // signalled has yet to be paired with the other local candidates; one signalled
            // earlier has been through that already.
            pairNow = remote->learned;
            remote->learned = ZET_FALSE;
        } else {
            if ((remote = AppendSignalled(stream, component, &address)) == nullptr)
                return ZET_FALSE;
            pairNow = true;
        }
        // Unless checks are running the candidate is only stored; ZetIceMediaStreamFormCheckList
        // pairs what it finds when the list is formed.
        if (pairNow && stream->checkingState == ZET_ICE_STATE_RUNNING && !PairDuringChecking(stream, component, remote))
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Steps 2 to 7 of a check response, for a pair in progress.
void CheckResponse(ZetIceMediaStream *stream, ZetIceCandidatePair *pair, ZetStunMessage *response,
                   ZetStunConnection *connection) {
    ZetIceComponent *component = ComponentOf(pair);
    if (pair->local->address.state != ZET_TRANSPORT_ADDRESS_STATE_VALID) {
        ZET_LOG_INFO(gZetIceLogCategory,
                     "Not processing ICE connectivity check response %s/%s of component %lu of stream %p: local "
                     "candidate is in state %s",
                     ZET_ICE_PAIR_LOG_ARGS(pair), ZetTransportAddressStateToString(pair->local->address.state));
        ZetIceCandidatePairFail(pair, "failed");
        return;
    }
    // An answer from another address does not prove the path that was tested, so the check fails
    // whatever the response says.
    if (!ResponseSourceMatches(pair, connection)) {
        ZetIceCandidatePairFail(pair, "failed");
        return;
    }
    ZetSocketAddress mapped;
    if (!ZetIceParseBindingResponse(response, &mapped)) {
        // The peer answered: the path works, so a later request from it may
        // still trigger this pair (two controlling agents meet this on 487).
        ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_FAILED);
        // Unlike ZetIceCandidatePairFail, this leaves the context's kind alone. A closed kind
        // would make ZetIceMediaStreamStartConnectivityCheck refuse the pair, both for the rerun
        // below and for a later trigger.
        pair->context.sent = ZET_FALSE;
        ZET_LOG_DEBUG(gZetIceLogCategory, "ICE connectivity check %s/%s of component %lu of stream %p failed",
                      ZET_ICE_PAIR_LOG_ARGS(pair));
        if (!IsRoleConflict(response))
            return;
        // The peer keeps its role, and its own request switches ours: the stream
        // waits for it. When it came while this check was out, the check it
        // triggered was this one, sent in the old role: it runs again now.
        if (pair->sentControlling != stream->controlling) {
            // Example: the request went out as controlling and the stream has become controlled
            // since, so the roles differ and the check is repeated at once. The pair's open
            // connection is used again, and sentControlling takes the new role when the request is
            // sent.
            ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_WAITING);
            ZetIceMediaStreamStartConnectivityCheck(stream, pair);
        } else {
            // The role is still the one the request was sent in, so repeating it now would meet
            // the same conflict. The mark stays until the pair's next check starts.
            pair->roleConflict = ZET_TRUE;
        }
        return;
    }
    ZetIceLocalCandidate *local = pair->local;
    if (!ZetSocketAddressEqual(&mapped, &local->address.socketAddress)) {
        local = ZetIceComponentFindValidLocalCandidate(component, ZetIceTypeName(&pair->local->address), &mapped);
        if (local == nullptr)
            local = ZetIceMediaStreamAddLocalPeerReflexiveCandidate(stream, &mapped, pair);
        if (local == nullptr) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Unable to add new peer-reflexive candidate");
            ZetIceCandidatePairFail(pair, "failed");
            return;
        }
    }
    ZetIceValidPair *validPair = FindOrAddValidPair(component, pair, local);
    if (validPair == nullptr) {
        ZetIceCandidatePairFail(pair, "failed");
        return;
    }
    pair->validPair = validPair;
    ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_SUCCEEDED);
    // Until here the field holds the start time set when the check began; from now on it holds the
    // duration. This must therefore run once per check.
    pair->time = Now(stream) - pair->time;
    // Keepalives begin with success. The timer's expiry function starts it again each time, for as
    // long as the pair's context stays open.
    ZetTimerStart(&pair->keepaliveTimer, stream->session->keepaliveInterval);
    // The duration is in nanoseconds: 1234567890 gives 1 whole second and 234567890 / 1000000 =
    // 234 milliseconds, logged as 1.234 s.
    ZET_LOG_DEBUG(gZetIceLogCategory,
                  "ICE connectivity check %s/%s of component %lu of stream %p successful (check took %lld.%03ld s)",
                  ZET_ICE_PAIR_LOG_ARGS(pair), (long long)(pair->time / 1000000000),
                  (long)(pair->time % 1000000000 / 1000000));
    // A nomination already recorded on the pair takes effect only now, when the check has
    // succeeded and the valid pair is attached.
    if (pair->nominatedByPeer)
        ZetIceMediaStreamSelectNominatedPair(stream, pair);
}

} // namespace

// A session value of 0 means that no limit was configured and selects the default; it does not
// mean that no checks are allowed.
uint32_t ZetIceMultimediaSessionGetMaxChecksPerComponent(const ZetIceMultimediaSession *session) {
    return session->maxChecksPerComponent != 0 ? session->maxChecksPerComponent
                                               : ZET_ICE_DEFAULT_MAX_CHECKS_PER_COMPONENT;
}

// Computes the ICE pair priority. The controlling side's priority is always g and the controlled
// side's is d, so both agents arrive at the same number for a pair although local and remote are
// swapped between them. That makes their checks run in matching order.
uint64_t ZetIcePairPriority(const ZetIceMultimediaSession *session, const ZetTransportAddress *local,
                            const ZetTransportAddress *remote) {
    uint32_t localPriority = 0, remotePriority = 0;
    ZetTransportAddressGetPriority(local, &localPriority);
    ZetTransportAddressGetPriority(remote, &remotePriority);
    // Both values are widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    const uint64_t g = session->controlling ? localPriority : remotePriority;
    const uint64_t d = session->controlling ? remotePriority : localPriority;
    // The smaller priority dominates, then the larger one, and the last bit tells mirrored pairs
    // apart. With g = 5 and d = 3 this is 3 * 2^32 + 10 + 1 = 12884901899; with g = 3 and d = 5 it
    // is one less.
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// On success the component's list holds the new candidate. On failure nothing is left behind: a
// candidate the list could not take is destroyed here, and the caller sees null.
ZetIceRemoteCandidate *ZetIceComponentAppendRemoteCandidate(ZetIceMediaStream *stream, ZetIceComponent *component,
                                                            const ZetTransportAddress *address, ZetBool learned) {
    ZetIceRemoteCandidate *remote = ZetIceRemoteCandidateCreate(stream, component->number, address, learned);
    if (remote != nullptr && !ZetVector_ZetIceRemoteCandidatePtrPushBack(&component->remoteCandidates, &remote)) {
        ZetIceRemoteCandidateDestruct(remote);
        remote = nullptr;
    }
    return remote;
}

// The transport type is part of the match, so a UDP and a TCP candidate on the same IP address and
// port are two different candidates. An address without a socket address matches nothing.
ZetIceRemoteCandidate *ZetIceComponentFindRemoteCandidate(ZetIceComponent *component,
                                                          const ZetTransportAddress *address) {
    if (!HasSocketAddress(address))
        return nullptr;
    for (ZetIceRemoteCandidate *remote : ZetIceItems(component->remoteCandidates))
        if (ZetIceSameTransportType(&remote->address, address) && HasSocketAddress(&remote->address) &&
            ZetSocketAddressEqual(&remote->address.socketAddress, &address->socketAddress))
            return remote;
    return nullptr;
}

ZetIceCandidatePair *ZetIceComponentFindPair(ZetIceComponent *component, const ZetIceLocalCandidate *local,
                                             const ZetIceRemoteCandidate *remote) {
    for (ZetIceCandidatePair *pair : ZetIceItems(component->checks))
        if (pair->local == local && pair->remote == remote)
            return pair;
    return nullptr;
}

// Creates a pair and puts it in the check list of the local candidate's component. Null means
// nothing was added, either because the list is full or because of an error; callers that must
// tell the two apart test the limit before calling.
ZetIceCandidatePair *ZetIceMediaStreamAddCheck(ZetIceMediaStream *stream, ZetIceLocalCandidate *local,
                                               ZetIceRemoteCandidate *remote, ZetBool triggered) {
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, local->component);
    const uint32_t limit = ZetIceMultimediaSessionGetMaxChecksPerComponent(stream->session);
    if (component->checkCount >= limit) {
        ZET_LOG_WARNING(gZetIceLogCategory,
                        "Check list of component %lu of stream %p is full (%lu pairs); not adding %s/%s",
                        (unsigned long)component->number, (void *)stream, (unsigned long)limit,
                        ZetIceFoundation(&local->address), ZetIceFoundation(&remote->address));
        return nullptr;
    }
    ZetIceCandidatePair *pair = ZetIceCandidatePairCreate(stream, local, remote);
    if (pair == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct ICE candidate pair");
        return nullptr;
    }
    // Set before the pair is appended, so the list never holds a pair whose priority is still
    // missing.
    pair->priority = ZetIcePairPriority(stream->session, &local->address, &remote->address);
    if (!ZetIceComponentAppendCheck(component, pair, InitialState(stream, component, local, remote, triggered))) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not insert ICE candidate pair into check list");
        ZetIceCandidatePairDestruct(pair);
        return nullptr;
    }
    return pair;
}

ZetBool ZetIceMediaStreamStoreRemoteAddresses(ZetIceMediaStream *stream, ZetIceComponent *component,
                                              const ZetVector_ZetTransportAddress *addresses) {
    // Any remote candidate already in the list, even a learned one, leads to the update path,
    // where the signalled address is merged into the matching entry. Only an empty list is filled
    // as a first set.
    if (ZetVector_ZetIceRemoteCandidatePtrEmpty(&component->remoteCandidates))
        return StoreInitial(stream, component, addresses);
    return StoreUpdate(stream, component, addresses);
}

ZetBool ZetIceMediaStreamFormCheckList(ZetIceMediaStream *stream) {
    const uint32_t limit = ZetIceMultimediaSessionGetMaxChecksPerComponent(stream->session);
    // Components must be taken in ascending order. The initial state of a pair depends on the
    // checks already listed for earlier components, and in another order several pairs with the
    // same foundations could start out waiting.
    for (uint32_t n = 1; n <= stream->componentCount; ++n) {
        ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, n);
        for (ZetIceLocalCandidate *local : ZetIceItems(component->localCandidates))
            for (ZetIceRemoteCandidate *remote : ZetIceItems(component->remoteCandidates)) {
                // Learned candidates are skipped here; they are paired with the local ones when a
                // signalled address arrives for them and clears the mark.
                if (remote->learned || !CanPair(local, remote))
                    continue;
                // A full list is no failure of the start: what fits is checked.
                if (component->checkCount >= limit)
                    break;
                if (ZetIceMediaStreamAddCheck(stream, local, remote, ZET_FALSE) == nullptr)
                    return ZET_FALSE;
            }
    }
    return ZET_TRUE;
}

// Starts at most one check per call, so the caller's timing sets the pace. Pairs waiting for the
// peer are passed over, as are those in progress or finished.
void ZetIceMediaStreamStartNextCheck(ZetIceMediaStream *stream) {
    if (stream->checkingState != ZET_ICE_STATE_RUNNING)
        return;
    ZetIceCandidatePair *best = nullptr;
    for (uint32_t n = 1; n <= stream->componentCount; ++n)
        for (ZetIceCandidatePair *pair : ZetIceItems(ZetIceMediaStreamGetComponent(stream, n)->checks)) {
            if (pair->state != ZET_ICE_PAIR_WAITING && pair->state != ZET_ICE_PAIR_FROZEN)
                continue;
            // A waiting pair beats a frozen one whatever their priorities: waiting at 100 is taken
            // before frozen at 900. Within one state the higher priority wins, and of equals the
            // one found first stays. A frozen pair thus gets its turn when no pair is waiting.
            if (best == nullptr || (pair->state == ZET_ICE_PAIR_WAITING && best->state == ZET_ICE_PAIR_FROZEN) ||
                (pair->state == best->state && pair->priority > best->priority))
                best = pair;
        }
    if (best != nullptr)
        ZetIceMediaStreamStartConnectivityCheck(stream, best);
}

// Called without the session's lock, which it takes only for starting the check. The completion
// test runs after the lock is released, but still inside the stream's guard. Once the guard
// refuses entry, a late tick does nothing.
void ZetIceMediaStreamCheckTick(ZetIceMediaStream *stream) {
    if (!ZetCallbackGuardEnter(&stream->guard))
        return;
    {
        ZetMutexGuard lock(&stream->session->lock);
        ZetIceMediaStreamStartNextCheck(stream);
    }
    ZetIceMediaStreamCheckingCompletionTest(stream);
    ZetCallbackGuardLeave(&stream->guard);
}

// Copies the remote address for opening a connection and fills in the scope when needed. The
// candidate itself stays as signalled. After true the caller must destruct the copy; after false
// there is none.
ZetBool ZetIceCandidatePairDestination(const ZetIceCandidatePair *pair, ZetTransportAddress *destination) {
    if (ZetTransportAddressConstructCopy(destination, &pair->remote->address) == nullptr)
        return ZET_FALSE;
    const ZetSocketAddress *local = &pair->local->address.socketAddress;
    ZetSocketAddress *remote = &destination->socketAddress;
    auto linkLocal = [](const ZetSocketAddress *a) {
        // This is the prefix fe80::/10: the first byte is 0xfe and the top two bits of the second
        // are 10. For febf, 0xbf & 0xc0 = 0x80 matches; for fec0, 0xc0 & 0xc0 = 0xc0 does not.
        return a->family == AF_INET6 && a->address[0] == 0xfe && (a->address[1] & 0xc0) == 0x80;
    };
    // A link-local address is ambiguous without its interface, and a scope number has meaning only
    // on its own machine. A remote address without one takes the scope of the local candidate; a
    // scope already present is kept.
    if (linkLocal(local) && local->scopeId != 0 && linkLocal(remote) && remote->scopeId == 0)
        remote->scopeId = local->scopeId;
    return ZET_TRUE;
}

void ZetIceComponentApplyPrecedence(ZetIceComponent *component, ZetStunConnection *connection) {
    if (component->precedenceSet)
        ZetTransportConnectionSetPrecedence(connection->connection, (int32_t)component->precedence);
}

// Opens the pair's connection for the given kind of use. The status starts as closed, so a caller
// that reads it after an early failure gets a defined value. pair->connection is set only when
// opening succeeds.
ZetStunConnection *ZetIceCandidatePairOpenConnection(ZetIceCandidatePair *pair, uint32_t kind, int32_t *status) {
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    // Must come before opening, because the context is handed to the connection, and its connect
    // and close events are dispatched by this kind.
    pair->context.kind = kind;
    ZetTransportAddress destination;
    if (!ZetIceCandidatePairDestination(pair, &destination))
        return nullptr;
    ZetStunConnection *connection = ZetStunEndpointOpenConnection(&pair->local->endpoint, &destination,
                                                                  &pair->framer.baseFramer, &pair->context, status);
    ZetTransportAddressDestruct(&destination);
    if (connection != nullptr) {
        pair->connection = connection;
        ZetIceComponentApplyPrecedence(ComponentOf(pair), connection);
    }
    return connection;
}

// Begins or repeats the check of one pair. An existing connection is used again, otherwise one is
// opened. The request goes out here if the connection is up; if it is still being made,
// ZetIceMediaStreamConnectComplete sends it later.
void ZetIceMediaStreamStartConnectivityCheck(ZetIceMediaStream *stream, ZetIceCandidatePair *pair) {
    if (pair->context.kind == ZET_ICE_CONTEXT_CLOSED) {
        ZET_LOG_INFO(gZetIceLogCategory,
                     "Not starting connectivity check %s/%s of component %lu of stream %p: connection already closed",
                     ZET_ICE_PAIR_LOG_ARGS(pair));
        ZetIceCandidatePairFail(pair, "failed");
        return;
    }
    int32_t status;
    if (pair->connection == nullptr) {
        // This copy serves only to give its failure a log message of its own.
        // ZetIceCandidatePairOpenConnection builds the destination again for itself.
        ZetTransportAddress destination;
        if (!ZetIceCandidatePairDestination(pair, &destination)) {
            ZET_LOG_ERROR(gZetIceLogCategory,
                          "Could not get destination transport address (to set scope ID) for connectivity check "
                          "%s/%s of component %lu of stream %p",
                          ZET_ICE_PAIR_LOG_ARGS(pair));
            ZetIceCandidatePairFail(pair, "failed");
            return;
        }
        ZetTransportAddressDestruct(&destination);
        if (ZetIceCandidatePairOpenConnection(pair, ZET_ICE_CONTEXT_CHECK, &status) == nullptr) {
            ZET_LOG_ERROR(gZetIceLogCategory,
                          "Could not open connection to ICE Peer for connectivity check %s/%s of component %lu of "
                          "stream %p",
                          ZET_ICE_PAIR_LOG_ARGS(pair));
            ZetIceCandidatePairFail(pair, "failed");
            return;
        }
    } else {
        status = ZetTransportConnectionGetState(pair->connection->connection);
    }
    // The state changes before anything is sent, since a response is processed only for a pair in
    // progress. The failure branches below then move it on to failed.
    ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_IN_PROGRESS);
    pair->roleConflict = ZET_FALSE;
    pair->time = Now(stream);
    if (status == ZET_TRANSPORT_CONNECTION_CONNECTED) {
        CompleteConnectivityCheck(stream, pair);
    } else if (status == ZET_TRANSPORT_CONNECTION_CLOSED) {
        ZET_LOG_INFO(gZetIceLogCategory,
                     "Connection failed to ICE Peer for connectivity check %s/%s of component %lu of stream %p",
                     ZET_ICE_PAIR_LOG_ARGS(pair));
        ZetIceCandidatePairFail(pair, "failed");
    } else {
        ZET_LOG_DEBUG(gZetIceLogCategory,
                      "Connection in progress to ICE Peer for connectivity check %s/%s of component %lu of stream %p",
                      ZET_ICE_PAIR_LOG_ARGS(pair));
    }
}

// Ends a pair for good. With its context closed, connect events are ignored, the keepalive is not
// started again, and a new check is refused. The connection and an outstanding request are left as
// they are; the text only completes the log message.
void ZetIceCandidatePairFail(ZetIceCandidatePair *pair, const char *how) {
    ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_FAILED);
    pair->context.kind = ZET_ICE_CONTEXT_CLOSED;
    pair->context.sent = ZET_FALSE;
    ZET_LOG_DEBUG(gZetIceLogCategory, "ICE connectivity check %s/%s of component %lu of stream %p %s",
                  ZET_ICE_PAIR_LOG_ARGS(pair), how);
}

// The peer's fragment comes first, then ours, which is the order for a request sent to the peer:
// remote "abcd" and local "wxyz" give "abcd:wxyz". On success the caller must destruct the string.
ZetBool ZetIceMediaStreamMakeUsername(ZetIceMediaStream *stream, ZetString *username) {
    return ZetStringConstructFormatted(username, stream->allocator, "%s:%s",
                                       ZetStringCStr(&stream->remoteUsernameFragment),
                                       ZetStringCStr(&stream->session->usernameFragment)) != nullptr;
}

// Gives the caller an address only if it has a socket address. After true the caller must destruct
// it; after false it has already been released or was never obtained.
ZetBool ZetIceConnectionRemoteAddress(ZetStunConnection *connection, ZetTransportAddress *address) {
    if (!ZetTransportConnectionGetRemoteAddress(connection->connection, address))
        return ZET_FALSE;
    if (HasSocketAddress(address))
        return ZET_TRUE;
    ZetTransportAddressDestruct(address);
    return ZET_FALSE;
}

// An indication gets no answer, so there is no request record to keep, and the result tells only
// whether it was sent.
ZetBool ZetIceSendBindingIndication(ZetStunConnection *connection, ZetStunEndpoint *endpoint,
                                    const ZetTransportAddress *address, ZetIceMediaStream *stream) {
    ZetStunMessage indication;
    if (ZetStunMessageConstruct(&indication, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_INDICATION, stream->allocator) ==
        nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct STUN binding indication");
        return ZET_FALSE;
    }
    ZetBool ok = ZET_FALSE;
    ZetStunAttribute mapped;
    // The address is XORed with the transaction ID, so the message has to be constructed before
    // this attribute.
    if (ZetStunAttributeConstructXorMappedAddress(&mapped, &address->socketAddress, &indication.transactionId,
                                                  stream->allocator) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct STUN XOR-MAPPED-ADDRESS attribute");
    } else {
        if (!ZetStunMessageAddAttribute(&indication, &mapped))
            ZET_LOG_ERROR(gZetIceLogCategory, "Could not add STUN XOR-MAPPED-ADDRESS attribute to message");
        else if (!(ok = ZetStunEndpointSendIndication(endpoint, &indication, connection)))
            ZET_LOG_ERROR(gZetIceLogCategory, "Error sending STUN binding indication");
        ZetStunAttributeDestruct(&mapped);
    }
    ZetStunMessageDestruct(&indication);
    return ok;
}

void ZetIceConnectivityCheckResponseReceived(ZetIceMediaStream *stream, ZetIceCandidatePair *pair,
                                             ZetStunMessage *response, ZetStunConnection *connection) {
    // The record is released before anything else, even for a response that is then ignored.
    // CheckResponse may send a new request with the same record after a role conflict, and
    // releasing it afterwards would drop that one.
    ZetIceRequestRecordRelease(&pair->request);
    if (pair->state != ZET_ICE_PAIR_IN_PROGRESS)
        return;
    CheckResponse(stream, pair, response, connection);
    // Runs after a failed check as well as a successful one, because either can change what there
    // is to nominate for the component.
    ZetIceMediaStreamOfferForNomination(stream, ComponentOf(pair), ZET_FALSE);
}

void ZetIceConnectivityCheckFailed(ZetIceMediaStream *stream, ZetIceCandidatePair *pair, int32_t status) {
    ZetIceRequestRecordRelease(&pair->request);
    // A request stopped on this side says nothing about the path, so it ends the pair without
    // prompting a new look at nomination.
    const bool stopped = status == ZET_STUN_REQUEST_STOPPED;
    ZetIceCandidatePairFail(pair, stopped ? "stopped" : "failed");
    if (!stopped)
        ZetIceMediaStreamOfferForNomination(stream, ComponentOf(pair), ZET_FALSE);
}

void ZetIceMediaStreamConnectComplete(ZetIceMediaStream *stream, ZetIceConnectionContext *context, ZetBool success) {
    ZetIceCandidatePair *pair = context->pair;
    // The sent mark catches a connect event for a connection that was already up when the check
    // started: its request is out, and handling the event would send another. Events on closed
    // contexts are ignored too.
    if (pair == nullptr || context->kind == ZET_ICE_CONTEXT_CLOSED || context->sent)
        return;
    if (context->kind == ZET_ICE_CONTEXT_DEFAULT) {
        ZetIceMediaStreamDefaultConnectComplete(stream, pair, success);
        return;
    }
    if (success) {
        CompleteConnectivityCheck(stream, pair);
    } else {
        ZET_LOG_INFO(gZetIceLogCategory,
                     "Connection failed to ICE Peer for connectivity check %s/%s of component %lu of stream %p",
                     ZET_ICE_PAIR_LOG_ARGS(pair));
        ZetIceCandidatePairFail(pair, "failed");
    }
    ZetIceMediaStreamOfferForNomination(stream, ComponentOf(pair), ZET_FALSE);
}

// Returns the number of the component that lost its selected pair, or 0 when none did. Component
// numbers start at 1, so 0 is unambiguous.
uint32_t ZetIceMediaStreamConnectionClosed(ZetIceMediaStream *stream, ZetIceConnectionContext *context) {
    ZetIceCandidatePair *pair = context->pair;
    if (pair == nullptr) {
        context->kind = ZET_ICE_CONTEXT_CLOSED;
        return 0;
    }
    // Read before the pair is failed and nomination is offered again, since those calls may change
    // the selection.
    const bool wasSelected = ComponentOf(pair)->selectedPair == pair;
    // A default connection belongs to no check, so its closing offers nothing for nomination. The
    // pair's state changes only if it was the selected one.
    if (context->kind == ZET_ICE_CONTEXT_DEFAULT) {
        context->kind = ZET_ICE_CONTEXT_CLOSED;
        if (wasSelected)
            ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_FAILED);
        return wasSelected ? pair->component : 0;
    }
    ZET_LOG_DEBUG(gZetIceLogCategory,
                  "Connection closed from ICE Peer for candidate pair %s/%s of component %lu of stream %p",
                  ZET_ICE_PAIR_LOG_ARGS(pair));
    ZetIceCandidatePairFail(pair, "failed");
    ZetIceMediaStreamOfferForNomination(stream, ComponentOf(pair), ZET_FALSE);
    return wasSelected ? pair->component : 0;
}

void ZetIceCandidatePairStop(ZetIceMediaStream *stream, ZetIceCandidatePair *pair) {
    // Stopping waits for a running keepalive, which may wait for our lock: only
    // once the stream's guard is down; otherwise the closed context lets it lapse.
    if (ZetCallbackGuardIsDisabled(&stream->guard))
        ZetTimerStop(&pair->keepaliveTimer);
    // The tag is copied because stopping the request can release the record, and it is needed
    // below to choose the right failure function.
    const uint32_t tag = pair->request.tag;
    // The failure is reported by hand only if the stop call returned false and the record is still
    // held. If the record was released meanwhile, the request has already been dealt with, and
    // reporting it again would handle it twice.
    if (tag != ZET_ICE_TAG_NONE &&
        !ZetStunEndpointStopRequest(&pair->local->endpoint, &pair->request.transactionId) &&
        pair->request.tag != ZET_ICE_TAG_NONE) {
        if (tag == ZET_ICE_TAG_NOMINATION)
            ZetIceNominationFailed(stream, pair, ZET_STUN_REQUEST_STOPPED);
        else
            ZetIceConnectivityCheckFailed(stream, pair, ZET_STUN_REQUEST_STOPPED);
    }
    // Done even when no request was outstanding. In that case the pair keeps its state, for
    // example succeeded, but no longer reacts to events or sends keepalives.
    pair->context.kind = ZET_ICE_CONTEXT_CLOSED;
    pair->context.sent = ZET_FALSE;
}

// Timer callback, entered without the session's lock. The stream's guard is entered first, then
// the pair's, then the lock is taken, and they are given up in reverse. If either guard refuses,
// the timer is not started again.
void ZetIceCandidatePairKeepaliveExpiry(ZetTimer *, void *data) {
    auto *pair = static_cast<ZetIceCandidatePair *>(data);
    ZetIceMediaStream *stream = pair->stream;
    if (!ZetCallbackGuardEnter(&stream->guard))
        return;
    if (ZetCallbackGuardEnter(&pair->context.guard)) {
        {
            ZetMutexGuard lock(&stream->session->lock);
            if (pair->state != ZET_ICE_PAIR_NONE && pair->context.kind != ZET_ICE_CONTEXT_CLOSED &&
                pair->connection != nullptr) {
                // Recent traffic makes a keepalive needless, so a set mark skips one turn and is
                // then cleared. With an interval of 15 s, traffic at 1 s skips the expiry at 15 s,
                // and the one at 30 s sends unless the mark was set again.
                if (!pair->sentRecently)
                    ZetIceSendBindingIndication(pair->connection, &pair->local->endpoint, &pair->remote->address,
                                                stream);
                pair->sentRecently = ZET_FALSE;
                // Started again whether or not the indication could be sent, so one failed send
                // does not end the keepalives.
                ZetTimerStart(&pair->keepaliveTimer, stream->session->keepaliveInterval);
            }
        }
        ZetCallbackGuardLeave(&pair->context.guard);
    }
    ZetCallbackGuardLeave(&stream->guard);
}
