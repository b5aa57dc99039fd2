// The end of a stream's checks: regular nomination by the controlling agent
// (at once when a component's best viable pair succeeds, else on the
// nomination timer), selection and reselection, the completion report, the
// closing of unselected parts after the close delay, and the mode without ICE
// that connects the default candidates. Under the session's lock unless a
// function says otherwise; user callbacks run with it released.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "Stun/ZetIceChecksInternal.h"

namespace {

// Floor, in nanoseconds, of the delay that MaybeStartNominationTimer computes, so short round
// trips do not cut the wait for a better pair below it.
constexpr ZetTime kMinimumNominationDelay = 400000000; // 400 ms

// pair->component is a component number, and numbers run from 1 to componentCount as in the loops
// below, not from 0.
ZetIceComponent *IceNominationComponentOf(ZetIceCandidatePair *pair) {
    return ZetIceMediaStreamGetComponent(pair->stream, pair->component);
}

// Log arguments of a nomination: the valid pair's foundations, then the base's.
#define NOMINATION_LOG_ARGS(pair)                                                                                      \
    ZetIceFoundation(&(pair)->validPair->local->address), ZetIceFoundation(&(pair)->validPair->remote->address),       \
        ZetIceFoundation(&(pair)->local->address), ZetIceFoundation(&(pair)->remote->address),                        \
        (unsigned long)(pair)->component, (void *)(pair)->stream

// Both places that begin a nomination skip a component for which this holds, so a component with a
// nomination out or a pair selected does not get a second nomination from them.
bool HasNominatingOrSelected(const ZetIceComponent *component) {
    return component->nominatingCount + component->selectedCount > 0;
}

// States that ZetIceComponentStopChecks may end. Succeeded, nominating and selected pairs are left
// out on purpose: they carry a result, and StopComponentNominations deals with the first two when
// checks are aborted.
bool IsCheckPending(uint32_t state) {
    return state == ZET_ICE_PAIR_FROZEN || state == ZET_ICE_PAIR_WAITING || state == ZET_ICE_PAIR_WAITING_FOR_PEER ||
           state == ZET_ICE_PAIR_IN_PROGRESS;
}

// Returns null when no check has succeeded. The comparison is strict, so of two pairs with equal
// priority the earlier one in the list wins.
ZetIceCandidatePair *BestSucceeded(ZetIceComponent *component) {
    ZetIceCandidatePair *best = nullptr;
    for (ZetIceCandidatePair *pair : ZetIceItems(component->checks))
        if (pair->state == ZET_ICE_PAIR_SUCCEEDED && (best == nullptr || pair->priority > best->priority))
            best = pair;
    return best;
}

// A component without a selected pair that the peer can still complete: a
// nomination is out (its answer comes), or, until the checking timeout, a
// pair has succeeded (the peer may nominate it) or the peer refused a check
// with 487 (it keeps its role and its own request will trigger the pair).
bool AwaitsThePeer(const ZetIceMediaStream *stream, const ZetIceComponent *component) {
    // This comes before the timeout test, so a nomination already sent is still waited for after
    // the checking timeout.
    if (component->nominatingCount > 0)
        return true;
    if (stream->checkingTimedOut)
        return false;
    if (component->succeededCount > 0)
        return true;
    // A failed pair alone does not count. It needs the roleConflict mark, which
    // ZetIceMediaStreamAbortChecks clears to end this kind of waiting.
    for (const ZetIceCandidatePair *pair : ZetIceItems(component->checks))
        if (pair->roleConflict && pair->state == ZET_ICE_PAIR_FAILED)
            return true;
    return false;
}

// Needs pair->validPair to be set, because the log arguments read its addresses. It does not run
// the completion test, so the caller's path has to reach that test for a last failure to be
// reported.
void NominationFailedLocked(ZetIceCandidatePair *pair) {
    ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_FAILED);
    pair->context.kind = ZET_ICE_CONTEXT_CLOSED;
    pair->context.sent = ZET_FALSE;
    ZET_LOG_DEBUG(gZetIceLogCategory, "ICE nomination for %s/%s (base %s/%s) of component %lu of stream %p failed",
                  NOMINATION_LOG_ARGS(pair));
}

// Sends the nominating request over the pair's existing connection. The pair ends up either
// NOMINATING, with the answer going to ZetIceNominationResponseReceived or ZetIceNominationFailed,
// or FAILED when the user name or the send fails.
void StartNomination(ZetIceMediaStream *stream, ZetIceCandidatePair *pair) {
    ZetString username;
    if (!ZetIceMediaStreamMakeUsername(stream, &username)) {
        ZET_LOG_ERROR(gZetIceLogCategory,
                      "Could not construct ICE username for nomination of %s/%s (base %s/%s) of component %lu of "
                      "stream %p",
                      NOMINATION_LOG_ARGS(pair));
        NominationFailedLocked(pair);
        return;
    }
    int32_t status = 0;
    const ZetBool sent = ZetIceSendBindingRequest(
        pair->connection, &pair->request, stream, &pair->local->endpoint, ZET_ICE_TAG_NOMINATION, pair, ZetStringCStr(&username),
        &stream->remotePassword, ZetIceLocalCandidatePeerReflexivePriority(pair->local), ZET_TRUE, ZET_TRUE, ZET_TRUE,
        &status);
    // Destructed before the result is looked at, so both outcomes share this one cleanup.
    ZetStringDestruct(&username);
    if (sent) {
        // The state changes once the request is out, and the response handler relies on it: an
        // answer for a pair that is not NOMINATING is dropped.
        ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_NOMINATING);
        ZET_LOG_DEBUG(gZetIceLogCategory, "Started ICE nomination of %s/%s (base %s/%s) of component %lu of stream %p",
                      NOMINATION_LOG_ARGS(pair));
        return;
    }
    // Status 1 is reported as a network error at info level, while other statuses are logged as
    // errors with their number. Both end in the same failure below.
    if (status == 1)
        ZET_LOG_INFO(gZetIceLogCategory,
                     "Could not send binding request to ICE peer for nomination of %s/%s (base %s/%s) of component "
                     "%lu of stream %p: network error",
                     NOMINATION_LOG_ARGS(pair));
    else
        ZET_LOG_ERROR(gZetIceLogCategory,
                      "Could not send binding request to ICE peer for nomination of %s/%s (base %s/%s) of component "
                      "%lu of stream %p: status %d",
                      NOMINATION_LOG_ARGS(pair), (int)status);
    NominationFailedLocked(pair);
}

// Arms the stream timer once every component has a valid pair and at least one of them still lacks
// a nomination. On expiry NominateBestSucceeded takes the best pair that has succeeded by then.
void MaybeStartNominationTimer(ZetIceMediaStream *stream) {
    // A running timer is left alone, so repeated calls while checks go on cannot keep pushing the
    // nomination back.
    if (ZetTimerPending(&stream->streamTimer))
        return;
    bool allNominated = true;
    ZetTime longest = 0;
    for (uint32_t n = 1; n <= stream->componentCount; ++n) {
        ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, n);
        // One component without a valid pair holds back the timer for the whole stream. A later
        // call tries again.
        if (component->validPairCount == 0)
            return;
        if (HasNominatingOrSelected(component))
            continue;
        allNominated = false;
        // A check time of ZET_TIME_INFINITE is no measurement, and letting it in would make it the
        // maximum and the delay useless. Valid pairs without a check are skipped too.
        for (ZetIceValidPair *validPair : ZetIceItems(component->validPairs))
            if (validPair->check != nullptr && validPair->check->time != ZET_TIME_INFINITE)
                longest = std::max(longest, validPair->check->time);
    }
    if (allNominated)
        return;
    // For example, a longest check of 250 ms with a pacing interval of 50 ms gives max(500, 100,
    // 400) = 500 ms, logged as 0.500 s. With a longest check of 30 ms the values are 60, 100 and
    // 400, so the floor applies.
    const ZetTime delay = std::max({2 * longest, 2 * stream->session->pacingInterval, kMinimumNominationDelay});
    ZET_LOG_DEBUG(gZetIceLogCategory,
                  "All components of stream %p have a confirmed check.  Setting nomination timer to go off in "
                  "%lld.%03ld s",
                  (void *)stream, (long long)(delay / 1000000000), (long)(delay % 1000000000 / 1000000));
    ZetTimerStart(&stream->streamTimer, delay);
}

// The nomination timer and the checking timeout: every component of a
// controlling stream nominates its best succeeded pair.
void NominateBestSucceeded(ZetIceMediaStream *stream) {
    // ZetIceMediaStreamCheckingTimeout calls this whatever the state or role, so the test here is
    // what keeps a finished or controlled stream from nominating.
    if (stream->checkingState != ZET_ICE_STATE_RUNNING || !stream->controlling)
        return;
    for (uint32_t n = 1; n <= stream->componentCount; ++n) {
        ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, n);
        // Components are handled independently: one may nominate now while another, with nothing
        // succeeded, goes on to ask for a new timer.
        if (HasNominatingOrSelected(component))
            continue;
        if (ZetIceCandidatePair *best = BestSucceeded(component))
            StartNomination(stream, best);
        else
            MaybeStartNominationTimer(stream);
    }
}

// Unfreezes this stream's frozen pairs with the foundations of a nominated pair.
void UnfreezeFoundations(ZetIceMediaStream *stream, const char *local, const char *remote) {
    // A remote foundation beginning with '!' unfreezes nothing in this stream.
    if (remote[0] == '!')
        return;
    bool work = false;
    // The search covers all components, not just the nominated pair's own, and both foundations
    // must match for a pair to move to WAITING.
    for (uint32_t n = 1; n <= stream->componentCount; ++n) {
        ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, n);
        for (ZetIceCandidatePair *pair : ZetIceItems(component->checks))
            if (pair->state == ZET_ICE_PAIR_FROZEN && std::strcmp(ZetIceFoundation(&pair->local->address), local) == 0 &&
                std::strcmp(ZetIceFoundation(&pair->remote->address), remote) == 0)
                ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_WAITING);
        // Counts what remains frozen or waiting as well as what was just unfrozen, so check work
        // is also requested when no pair matched but older work is left.
        work = work || component->frozenCount + component->waitingCount > 0;
    }
    if (work)
        ZetIceMultimediaSessionSetCheckWork(stream->session, stream, ZET_TRUE);
}

// Stops the succeeded or nominating checks of the valid list.
void StopComponentNominations(ZetIceMediaStream *stream, ZetIceComponent *component) {
    // Walks the valid list rather than the checks, and passes over a SELECTED pair. Together with
    // ZetIceComponentStopChecks this leaves an already selected pair in place when checks are
    // aborted.
    for (ZetIceValidPair *validPair : ZetIceItems(component->validPairs)) {
        ZetIceCandidatePair *pair = validPair->check;
        if (pair == nullptr || (pair->state != ZET_ICE_PAIR_SUCCEEDED && pair->state != ZET_ICE_PAIR_NOMINATING))
            continue;
        ZET_LOG_DEBUG(gZetIceLogCategory,
                      "Stopping unselected ICE valid connectivity check %s/%s (base %s/%s) of component %lu of "
                      "stream %p",
                      NOMINATION_LOG_ARGS(pair));
        ZetIceCandidatePairStop(stream, pair);
        ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_FAILED);
    }
}

// Compacts the vector in place: out trails p, so writing a kept item cannot overwrite one not yet
// visited. With A, B, C and keep true for B, A and C go to the other list, B moves to slot 0 and
// the end becomes begin + 1.
template <class T, class Keep> void MoveClosed(ZetVector<T *> *from, ZetVector<T *> *to, Keep keep) {
    T **out = from->begin;
    for (T **p = from->begin; p != from->end; ++p) {
        // An item that cannot be appended to the other list stays in this one, so a failed
        // allocation does not lose the pointer.
        if (keep(*p) || !ZetContainers::VectorPushBack(to, p))
            *out++ = *p;
    }
    from->end = out;
}

// Closing 10 s after completion: only the selected pair and its candidates stay.
void CloseUnselected(ZetIceMediaStream *stream) {
    // Runs from ZetIceMediaStreamTimerExpiry once the stream is DONE. The real delay is
    // session->closeDelay, set when the completion test starts the timer. Items go to the closed
    // lists here under the lock, and the expiry calls ZetIceMediaStreamDestroyClosed after
    // releasing it.
    for (uint32_t n = 1; n <= stream->componentCount; ++n) {
        ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, n);
        component->closed = ZET_TRUE;
        // Null for a component that failed. Then nothing is kept and all its pairs and candidates
        // are closed.
        ZetIceCandidatePair *selected = component->selectedPair;
        ZetIceValidPair *keptValid = selected != nullptr ? selected->validPair : nullptr;
        for (ZetIceCandidatePair *pair : ZetIceItems(component->checks))
            if (pair != selected) {
                // Pairs are stopped and set to NONE while still in the checks list. They are moved
                // afterwards in one pass, since moving them here would change the list during the
                // loop.
                ZetIceCandidatePairStop(stream, pair);
                ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_NONE);
            }
        MoveClosed(&component->checks, &component->closedChecks, [&](ZetIceCandidatePair *p) { return p == selected; });
        component->checkCount = selected != nullptr ? 1 : 0;
        // Valid pairs name closed candidates: only the selected one stays.
        ZetIceValidPair **out = component->validPairs.begin;
        // Again an in-place compaction, but unselected valid pairs are destructed at once instead
        // of going to a closed list.
        for (ZetIceValidPair *validPair : ZetIceItems(component->validPairs)) {
            if (validPair == keptValid)
                *out++ = validPair;
            else
                ZetIceValidPairDestruct(validPair, stream->allocator);
        }
        component->validPairs.end = out;
        component->validPairCount = keptValid != nullptr ? 1 : 0;
        // Up to two local candidates survive: the one the selected pair sends from, and the valid
        // pair's local one, which differs when the peer saw a mapped address. Dropping either
        // would leave the selected pair pointing at a closed candidate.
        auto keepLocal = [&](ZetIceLocalCandidate *c) {
            return selected != nullptr && (c == selected->local || (keptValid != nullptr && c == keptValid->local));
        };
        for (ZetIceLocalCandidate *candidate : ZetIceItems(component->localCandidates)) {
            if (keepLocal(candidate))
                continue;
            // A candidate whose address is still pending has STUN work under way, which has to be
            // stopped before the candidate is closed.
            if (candidate->address.state == ZET_TRANSPORT_ADDRESS_STATE_PENDING)
                ZetIceLocalCandidateStopStunWork(candidate);
            // Clears the default so that the component does not go on naming a closed candidate.
            // The remote side does the same below.
            if (component->defaultLocalCandidate == candidate)
                ZetIceComponentSetDefaultLocalCandidate(component, nullptr);
            ZetIceLocalCandidateChangeState(candidate, 0, ZET_FALSE);
            --component->localCandidateCount;
        }
        // Uses the same predicate as the loop above, so the candidates moved are those whose state
        // was just reset.
        MoveClosed(&component->localCandidates, &component->closedLocalCandidates, keepLocal);
        auto keepRemote = [&](ZetIceRemoteCandidate *c) { return selected != nullptr && c == selected->remote; };
        for (ZetIceRemoteCandidate *remote : ZetIceItems(component->remoteCandidates))
            if (!keepRemote(remote)) {
                remote->address.state = 0;
                if (component->defaultRemoteCandidate == remote)
                    ZetIceComponentSetDefaultRemoteCandidate(component, nullptr);
            }
        MoveClosed(&component->remoteCandidates, &component->closedRemoteCandidates, keepRemote);
    }
}

// The mode without ICE: connects one component's default candidates.
ZetBool ConnectDefaultCandidatesForComponent(ZetIceMediaStream *stream, ZetIceComponent *component) {
    // ZET_TRUE means the component is connected or still on its way, not that a pair is selected.
    // Later results arrive through ZetIceMediaStreamDefaultConnectComplete or
    // ZetIceMediaStreamDefaultNewConnection.
    ZetIceLocalCandidate *local = component->defaultLocalCandidate;
    // The connection is made from the base, so the checks on state, transport and address family
    // below apply to the base and not to the default candidate derived from it.
    if (local != nullptr && local->base != nullptr)
        local = local->base;
    // Without a chosen default the first remote candidate in the list takes its place, whatever
    // its priority.
    if (component->defaultRemoteCandidate == nullptr && !ZetVector_ZetIceRemoteCandidatePtrEmpty(&component->remoteCandidates))
        ZetIceComponentSetDefaultRemoteCandidate(component, component->remoteCandidates.begin[0]);
    ZetIceRemoteCandidate *remote = component->defaultRemoteCandidate;
    if (local == nullptr || remote == nullptr || local->address.state != ZET_TRANSPORT_ADDRESS_STATE_VALID ||
        remote->address.state != ZET_TRANSPORT_ADDRESS_STATE_VALID ||
        !ZetIceSameTransportType(&local->address, &remote->address) ||
        local->address.socketAddress.family != remote->address.socketAddress.family) {
        ZET_LOG_ERROR(gZetIceLogCategory, "No usable default candidates for component %lu of stream %p",
                      (unsigned long)component->number, (void *)stream);
        return ZET_FALSE;
    }
    uint32_t mode = 0;
    // A passive candidate does not open a connection but waits for the peer's. If the peer has
    // connected already, its pair is in the checks as WAITING_FOR_PEER with a connection and is
    // taken over here.
    if (ZetTransportAddressGetConnectionMode(&local->address, &mode) && mode == ZET_TRANSPORT_CONNECTION_MODE_PASSIVE) {
        for (ZetIceCandidatePair *pair : ZetIceItems(component->checks))
            if (pair->local == local && pair->state == ZET_ICE_PAIR_WAITING_FOR_PEER && pair->connection != nullptr) {
                // Marks the connection as a default one, matching the kind that the opening path
                // below passes to ZetIceCandidatePairOpenConnection.
                pair->context.kind = ZET_ICE_CONTEXT_DEFAULT;
                const int32_t state = ZetTransportConnectionGetState(pair->connection->connection);
                if (state == ZET_TRANSPORT_CONNECTION_CONNECTED) {
                    ZetIceMediaStreamCompleteDefaultPair(stream, pair);
                } else if (state == ZET_TRANSPORT_CONNECTION_CLOSED) {
                    ZetIceCandidatePairFail(pair, "failed");
                    return ZET_FALSE;
                }
                // Reached when the connection is up or still being set up. The first matching pair
                // decides, and further ones are not looked at.
                return ZET_TRUE;
            }
        // No peer has connected yet, which is not an error: ZetIceMediaStreamDefaultNewConnection
        // completes the component when one does.
        return ZET_TRUE;
    }
    ZetIceCandidatePair *pair = ZetIceCandidatePairCreate(stream, local, remote);
    // In progress while connecting: the completion test waits for it and no paced check picks it.
    if (pair == nullptr || !ZetIceComponentAppendCheck(component, pair, ZET_ICE_PAIR_IN_PROGRESS)) {
        // A pair that could not be appended belongs to no list and must be destructed here. After
        // a successful append, the error paths below use ZetIceCandidatePairFail and leave the
        // pair to the component.
        if (pair != nullptr)
            ZetIceCandidatePairDestruct(pair);
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct ICE candidate pair");
        return ZET_FALSE;
    }
    pair->priority = ZetIcePairPriority(stream->session, &local->address, &remote->address);
    ZetTransportAddress destination;
    if (!ZetIceCandidatePairDestination(pair, &destination)) {
        ZET_LOG_ERROR(gZetIceLogCategory,
                      "Could not get destination transport address (to set scope ID) for default-candidate pair of "
                      "component %lu of stream %p",
                      (unsigned long)component->number, (void *)stream);
        ZetIceCandidatePairFail(pair, "failed");
        return ZET_FALSE;
    }
    // Only the success of the lookup matters here. The address it produced is released without
    // being used.
    ZetTransportAddressDestruct(&destination);
    int32_t status = 0;
    if (ZetIceCandidatePairOpenConnection(pair, ZET_ICE_CONTEXT_DEFAULT, &status) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory,
                      "Could not open connection to ICE Peer for default-candidate pair of component %lu of stream %p",
                      (unsigned long)component->number, (void *)stream);
        ZetIceCandidatePairFail(pair, "failed");
        return ZET_FALSE;
    }
    // The connection may be up by the time the call returns, and then the pair completes at once.
    // A status that is neither connected nor closed leaves the pair IN_PROGRESS.
    if (status == ZET_TRANSPORT_CONNECTION_CONNECTED) {
        ZetIceMediaStreamCompleteDefaultPair(stream, pair);
    } else if (status == ZET_TRANSPORT_CONNECTION_CLOSED) {
        ZetIceCandidatePairFail(pair, "failed");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

} // namespace

// Nominates at once only if the best viable pair has itself succeeded. Take a succeeded pair of
// priority 100 and one in progress of priority 200: with onlySucceeded false the second is best,
// so the timer is asked for; with onlySucceeded true the first is nominated now.
void ZetIceMediaStreamOfferForNomination(ZetIceMediaStream *stream, ZetIceComponent *component,
                                         ZetBool onlySucceeded) {
    if (stream->checkingState != ZET_ICE_STATE_RUNNING || !stream->controlling || component->validPairCount == 0)
        return;
    // In this mode open checks defer the nomination to the timer, even if a pair has succeeded
    // already.
    if (stream->session->nominateAfterAllChecks &&
        component->frozenCount + component->waitingCount + component->inProgressCount > 0) {
        MaybeStartNominationTimer(stream);
        return;
    }
    if (HasNominatingOrSelected(component))
        return;
    ZetIceCandidatePair *best = nullptr;
    for (ZetIceCandidatePair *pair : ZetIceItems(component->checks)) {
        if (pair->state == ZET_ICE_PAIR_FAILED || pair->state == ZET_ICE_PAIR_NONE ||
            (onlySucceeded && pair->state != ZET_ICE_PAIR_SUCCEEDED))
            continue;
        if (best == nullptr || pair->priority > best->priority)
            best = pair;
    }
    // Finding no candidate at all also leads to the timer, which declines by itself if some
    // component has no valid pair.
    if (best != nullptr && best->state == ZET_ICE_PAIR_SUCCEEDED)
        StartNomination(stream, best);
    else
        MaybeStartNominationTimer(stream);
}

void ZetIceNominationResponseReceived(ZetIceMediaStream *stream, ZetIceCandidatePair *pair, ZetStunMessage *response,
                                      ZetStunConnection *) {
    // The request record is released before any test, so the early returns below cannot leave it
    // held.
    ZetIceRequestRecordRelease(&pair->request);
    // The pair may have been stopped while the answer was travelling, for example by an abort that
    // set it to FAILED. Such a late answer must not select it.
    if (pair->state != ZET_ICE_PAIR_NOMINATING)
        return;
    ZetSocketAddress mapped;
    if (!ZetIceParseBindingResponse(response, &mapped)) {
        NominationFailedLocked(pair);
        return;
    }
    // The valid pair was proven with one particular mapped address. If the peer now sees another,
    // say port 5001 instead of 5000, the nominated path is not the one that was checked, so the
    // nomination fails.
    const ZetSocketAddress *expected = &pair->validPair->local->address.socketAddress;
    if (!ZetSocketAddressEqual(&mapped, expected)) {
        char now[64] = "", before[64] = "";
        ZetSocketAddressGetAddressAsStr(&mapped, now, sizeof now);
        ZetSocketAddressGetAddressAsStr(expected, before, sizeof before);
        ZET_LOG_WARNING(gZetIceLogCategory,
                        "Mapped address %s in nomination response does not match previous mapped address %s for "
                        "connectivity check %s/%s of component %lu of stream %p",
                        now, before, ZET_ICE_PAIR_LOG_ARGS(pair));
        NominationFailedLocked(pair);
        return;
    }
    ZetIceMediaStreamSelectNominatedPair(stream, pair);
    ZET_LOG_DEBUG(gZetIceLogCategory, "ICE nomination for %s/%s (base %s/%s) of component %lu of stream %p successful",
                  NOMINATION_LOG_ARGS(pair));
    // These are the foundations of the pair's own candidates, not of the valid pair, because the
    // frozen checks are compared by their own local and remote candidates.
    const char *local = ZetIceFoundation(&pair->local->address);
    const char *remote = ZetIceFoundation(&pair->remote->address);
    UnfreezeFoundations(stream, local, remote);
    // Other streams are unfrozen only after every component of this stream has a valid pair. This
    // stream's own frozen pairs were handled just above.
    for (uint32_t n = 1; n <= stream->componentCount; ++n)
        if (ZetIceMediaStreamGetComponent(stream, n)->validPairCount == 0)
            return;
    ZetIceMultimediaSessionUnfreezeOthers(stream->session, stream, local, remote);
}

// Unlike the response handler, this does not test the state: the pair becomes FAILED whatever it
// was before.
void ZetIceNominationFailed(ZetIceMediaStream *, ZetIceCandidatePair *pair, int32_t) {
    ZetIceRequestRecordRelease(&pair->request);
    NominationFailedLocked(pair);
}

// Also handles reselection. A selected pair of priority 200 stays when one of 100 is nominated,
// but a different pair of equal priority replaces it, since the comparison is strict.
void ZetIceMediaStreamSelectNominatedPair(ZetIceMediaStream *stream, ZetIceCandidatePair *pair) {
    ZetIceComponent *component = IceNominationComponentOf(pair);
    ZetIceCandidatePair *previous = component->selectedPair;
    if (previous == pair || (previous != nullptr && previous->priority > pair->priority))
        return;
    // The old pair steps back to SUCCEEDED before the new one becomes SELECTED, so the component
    // does not have two selected pairs at any point.
    if (previous != nullptr)
        ZetIceCandidatePairChangeState(previous, ZET_ICE_PAIR_SUCCEEDED);
    ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_SELECTED);
    // The default becomes the valid pair's local candidate, the address the peer sees, rather than
    // the base the pair sends from.
    ZetIceComponentSetDefaultLocalCandidate(component, pair->validPair->local);
    ZetIceComponentSetDefaultRemoteCandidate(component, pair->remote);
    ZET_LOG_DEBUG(gZetIceLogCategory, "Nominated pair %s/%s (base %s/%s) of component %lu of stream %p selected",
                  NOMINATION_LOG_ARGS(pair));
    // With a pair selected, checks still open in this component have no more use. Ending them also
    // lets the completion test find the component finished.
    ZetIceComponentStopChecks(stream, component);
}

void ZetIceComponentStopChecks(ZetIceMediaStream *stream, ZetIceComponent *component) {
    for (ZetIceCandidatePair *pair : ZetIceItems(component->checks)) {
        if (!IsCheckPending(pair->state))
            continue;
        ZET_LOG_DEBUG(gZetIceLogCategory, "Stopping ICE connectivity check %s/%s of component %lu of stream %p",
                      ZET_ICE_PAIR_LOG_ARGS(pair));
        ZetIceCandidatePairStop(stream, pair);
        ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_FAILED);
    }
}

// Call without the session's lock: it takes the lock itself and runs the user's callback after
// releasing it. Calls on a stream that is not RUNNING return early, so it can be run after any
// event that might have been the last.
void ZetIceMediaStreamCheckingCompletionTest(ZetIceMediaStream *stream) {
    ZetIceMultimediaSession *session = stream->session;
    bool done = true, success = true, work = false;
    ZetIceMediaStreamCheckingCallback callback = nullptr;
    void *userData = nullptr;
    {
        ZetMutexGuard lock(&stream->session->lock);
        if (stream->checkingState != ZET_ICE_STATE_RUNNING)
            return;
        for (uint32_t n = 1; n <= stream->componentCount; ++n) {
            const ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, n);
            // A component is unfinished while checks are open, even with a pair selected, or while
            // it has no selected pair and AwaitsThePeer still hopes for one.
            if (component->frozenCount + component->waitingCount + component->inProgressCount > 0 ||
                (component->selectedPair == nullptr && AwaitsThePeer(stream, component)))
                done = false;
            // Finished and successful are separate. If component 1 has a selected pair and
            // component 2 has nothing left but failed checks, the stream is done and the callback
            // gets ZET_FALSE.
            if (component->selectedPair == nullptr)
                success = false;
            work = work || component->frozenCount + component->waitingCount > 0;
        }
        if (done) {
            // The callback is taken out and cleared in the same locked step that sets DONE, so two
            // threads testing at once cannot both report.
            callback = stream->checkingCallback;
            userData = stream->checkingUserData;
            stream->checkingCallback = nullptr;
            stream->checkingUserData = nullptr;
            stream->checkingState = ZET_ICE_STATE_DONE;
            // The stream timer changes its purpose here: after DONE its expiry closes unselected
            // parts instead of nominating.
            ZetTimerStart(&stream->streamTimer, session->closeDelay);
            ZetIceMultimediaSessionCompareSelectedFoundations(session, stream);
        }
    }
    ZetIceMultimediaSessionSetCheckWork(session, stream, work ? ZET_TRUE : ZET_FALSE);
    if (callback != nullptr)
        callback(stream, success ? ZET_TRUE : ZET_FALSE, userData);
}

// One timer serves two phases, told apart by the checking state. The callback guard encloses the
// whole expiry, and if it cannot be entered nothing is done.
void ZetIceMediaStreamTimerExpiry(ZetTimer *, void *data) {
    auto *stream = static_cast<ZetIceMediaStream *>(data);
    if (!ZetCallbackGuardEnter(&stream->guard))
        return;
    ZetIceMultimediaSession *session = stream->session;
    uint32_t state;
    {
        ZetMutexGuard guard(&session->lock);
        // The copy decides the unlocked half too. If the completion test below sets DONE, this
        // expiry still does not go on to the closing step, which waits for the next one.
        state = stream->checkingState;
        if (state == ZET_ICE_STATE_RUNNING)
            NominateBestSucceeded(stream);
        else if (state == ZET_ICE_STATE_DONE)
            CloseUnselected(stream);
    }
    // A nomination can fail while being sent, with no answer to follow, so completion has to be
    // tested here.
    if (state == ZET_ICE_STATE_RUNNING)
        ZetIceMediaStreamCheckingCompletionTest(stream);
    else if (state == ZET_ICE_STATE_DONE)
        ZetIceMediaStreamDestroyClosed(stream);
    ZetCallbackGuardLeave(&stream->guard);
}

// Takes the lock itself, so call it without. The flag is set before the test at the end, where
// AwaitsThePeer then stops waiting for a peer that has not nominated. Open checks and nominations
// already out still keep the stream running.
void ZetIceMediaStreamCheckingTimeout(ZetIceMediaStream *stream) {
    {
        ZetMutexGuard lock(&stream->session->lock);
        if (stream->checkingState == ZET_ICE_STATE_RUNNING) {
            stream->checkingTimedOut = ZET_TRUE;
            ZET_LOG_DEBUG(gZetIceLogCategory, "Connectivity checks of stream %p timed out", (void *)stream);
        }
        NominateBestSucceeded(stream);
    }
    ZetIceMediaStreamCheckingCompletionTest(stream);
}

// Timer entry point: it adds the callback guard around ZetIceMediaStreamCheckingTimeout, which
// does the work.
void ZetIceMediaStreamCheckingTimerExpiry(ZetTimer *, void *data) {
    auto *stream = static_cast<ZetIceMediaStream *>(data);
    if (!ZetCallbackGuardEnter(&stream->guard))
        return;
    ZetIceMediaStreamCheckingTimeout(stream);
    ZetCallbackGuardLeave(&stream->guard);
}

// Removes everything the completion test could wait for: open checks, succeeded or nominating
// pairs, and role conflicts. The test then reports at once, with success if every component
// already had a selected pair.
void ZetIceMediaStreamAbortChecks(ZetIceMediaStream *stream) {
    {
        ZetMutexGuard lock(&stream->session->lock);
        if (stream->checkingState == ZET_ICE_STATE_RUNNING)
            for (uint32_t n = 1; n <= stream->componentCount; ++n) {
                ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, n);
                ZetIceComponentStopChecks(stream, component);
                StopComponentNominations(stream, component);
                // Nothing more is awaited from the peer either.
                for (ZetIceCandidatePair *pair : ZetIceItems(component->checks))
                    pair->roleConflict = ZET_FALSE;
            }
    }
    ZetIceMediaStreamCheckingCompletionTest(stream);
}

// Stops at the first component that cannot start, leaving the state unchanged and pairs of earlier
// components in place. RUNNING is set last, and completion is not tested here even if pairs
// connected at once.
ZetBool ZetIceMediaStreamConnectDefaultCandidates(ZetIceMediaStream *stream) {
    for (uint32_t n = 1; n <= stream->componentCount; ++n)
        if (!ConnectDefaultCandidatesForComponent(stream, ZetIceMediaStreamGetComponent(stream, n)))
            return ZET_FALSE;
    stream->checkingState = ZET_ICE_STATE_RUNNING;
    return ZET_TRUE;
}

// Selects the pair without any check or nomination. The valid pair names the default candidates
// where they are set, so its local side can differ from the base that the pair connects from.
void ZetIceMediaStreamCompleteDefaultPair(ZetIceMediaStream *stream, ZetIceCandidatePair *pair) {
    ZetIceComponent *component = IceNominationComponentOf(pair);
    ZetIceLocalCandidate *local = component->defaultLocalCandidate != nullptr ? component->defaultLocalCandidate
                                                                              : pair->local;
    ZetIceRemoteCandidate *remote = component->defaultRemoteCandidate != nullptr ? component->defaultRemoteCandidate
                                                                                 : pair->remote;
    ZetIceValidPair *validPair = ZetIceValidPairCreate(stream, pair, local, remote);
    if (validPair == nullptr || !ZetIceComponentAppendValidPair(component, validPair)) {
        // The component's list did not take the valid pair, so it is destructed here. Once
        // appended, it belongs to the list.
        if (validPair != nullptr)
            ZetIceValidPairDestruct(validPair, stream->allocator);
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not insert ICE valid pair into valid list");
        ZetIceCandidatePairFail(pair, "failed");
        return;
    }
    // Linked before the pair is selected, since CloseUnselected finds the valid pair to keep
    // through this pointer.
    pair->validPair = validPair;
    ZET_LOG_DEBUG(gZetIceLogCategory,
                  "Established connection to ICE Peer for default-candidate pair of component %lu of stream %p",
                  (unsigned long)component->number, (void *)stream);
    ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_SELECTED);
}

// Outcome of a connection that was still being set up when ConnectDefaultCandidatesForComponent
// returned.
void ZetIceMediaStreamDefaultConnectComplete(ZetIceMediaStream *stream, ZetIceCandidatePair *pair, ZetBool success) {
    if (success) {
        ZetIceMediaStreamCompleteDefaultPair(stream, pair);
        return;
    }
    ZET_LOG_INFO(gZetIceLogCategory, "Connection failed to ICE Peer for default connection of component %lu of stream %p",
                 (unsigned long)pair->component, (void *)stream);
    ZetIceCandidatePairFail(pair, "failed");
}

// Pairs a connection coming from the peer with the candidate and completes it at once. Returns the
// pair's context, or null when no pair could be had or completed.
ZetIceConnectionContext *ZetIceMediaStreamDefaultNewConnection(ZetIceMediaStream *stream,
                                                               ZetIceLocalCandidate *candidate,
                                                               ZetStunConnection *connection) {
    ZetIceCandidatePair *pair =
        ZetIceMediaStreamPairForConnection(stream, candidate, connection, ZET_ICE_CONTEXT_DEFAULT);
    if (pair == nullptr)
        return nullptr;
    ZetIceMediaStreamCompleteDefaultPair(stream, pair);
    // ZetIceMediaStreamCompleteDefaultPair returns nothing, so the state tells whether it worked.
    // On failure the pair drops its pointer to the connection before null is returned.
    if (pair->state != ZET_ICE_PAIR_SELECTED) {
        pair->connection = nullptr;
        return nullptr;
    }
    return &pair->context;
}

#undef NOMINATION_LOG_ARGS
