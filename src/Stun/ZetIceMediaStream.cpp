// The operations the media layer calls on an ICE stream: construction on a
// session, stop, reset and destruction, the remote ICE state and candidates,
// the start of checks, the candidate and selected-path accessors, precedence,
// sending through the selected pair and the delivery of received media.
// Stop, reset and destruct disable the stream's guard without the lock held.
#include <cstring>

#include "Stun/ZetIceInternal.h"

namespace {

// Answers controlling until the offer/answer outcome is known: offerAnswerKnown false with
// controlling false gives ZET_TRUE, while offerAnswerKnown true with controlling false gives
// ZET_FALSE. The value is provisional, because ZetIceMediaStreamSetRemoteIceState works the role
// out again.
ZetBool InitialRole(const ZetIceMediaStream *stream) {
    const ZetIceMultimediaSession *session = stream->session;
    return !session->offerAnswerKnown || session->controlling ? ZET_TRUE : ZET_FALSE;
}

// Everything that sends or receives stops; candidates and pairs stay in place.
void StopEverything(ZetIceMediaStream *stream) {
    // This comes first and without the session lock. Packet delivery enters the guard and then
    // takes the lock, so waiting here for such a callback with the lock held would block both
    // threads.
    ZetCallbackGuardDisable(&stream->guard);
    ZetIceMediaStreamDestroyClosed(stream);
    ZetTimerStop(&stream->streamTimer);
    ZetTimerStop(&stream->checkingTimer);
    ZetIceMultimediaSession *session = stream->session;
    // These setters take the session lock themselves, and clearing the flags of the last active
    // stream can wait for a running pacing tick. That tick needs the lock as well, so the lock
    // below is taken only after them.
    ZetIceMultimediaSessionSetGatheringWork(session, stream, ZET_FALSE);
    ZetIceMultimediaSessionSetCheckWork(session, stream, ZET_FALSE);
    ZetIceMultimediaSessionSetInChecks(session, stream, ZET_FALSE);
    ZetMutexGuard lock(&stream->session->lock);
    for (uint32_t i = 0; i < stream->componentCount; ++i) {
        ZetIceComponent *component = &stream->components[i];
        for (ZetIceCandidatePair *pair : ZetIceItems(component->checks))
            ZetIceCandidatePairStop(stream, pair);
        // A candidate without a socket still has its STUN work stopped; the null test covers the
        // socket call alone.
        for (ZetIceLocalCandidate *candidate : ZetIceItems(component->localCandidates)) {
            if (candidate->socket != nullptr)
                ZetTransportSocketStop(candidate->socket);
            ZetIceLocalCandidateStopStunWork(candidate);
        }
    }
}

// Serves local and remote candidates alike, and the caller holds the session lock. The output is
// emptied first, so earlier contents are lost even if no candidate qualifies. With onlyValid set,
// three candidates of which one is not in the valid state give two addresses. When a push fails
// the result is ZET_FALSE and the output keeps the addresses copied so far.
template <class Candidate>
ZetBool CopyCandidates(const ZetVector<Candidate *> &candidates, ZetVector_ZetTransportAddress *out,
                       ZetBool onlyValid) {
    ZetVector_ZetTransportAddressClear(out);
    for (Candidate *candidate : ZetIceItems(candidates)) {
        if (onlyValid && candidate->address.state != ZET_TRANSPORT_ADDRESS_STATE_VALID)
            continue;
        if (!ZetVector_ZetTransportAddressPushBack(out, &candidate->address))
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Gives null both for an unknown component number and for a component with nothing selected yet,
// so callers need one test for the two cases. They hold the session lock for as long as they use
// the pair.
ZetIceCandidatePair *SelectedPair(ZetIceMediaStream *stream, uint32_t component) {
    ZetIceComponent *c = ZetIceMediaStreamGetComponent(stream, component);
    return c != nullptr ? c->selectedPair : nullptr;
}

// Looks through the remote candidates of all components of the stream, not just the one the packet
// arrived on. Transport type and socket address must both match. A candidate whose socket address
// is not available is passed over before its address field is compared.
ZetBool IsRemoteCandidate(ZetIceMediaStream *stream, const ZetTransportAddress *source) {
    for (uint32_t i = 0; i < stream->componentCount; ++i)
        for (ZetIceRemoteCandidate *remote : ZetIceItems(stream->components[i].remoteCandidates))
            if (ZetIceSameTransportType(&remote->address, source) &&
                ZetTransportAddressGetSocketAddress(&remote->address) != nullptr &&
                ZetSocketAddressEqual(&remote->address.socketAddress, &source->socketAddress))
                return ZET_TRUE;
    return ZET_FALSE;
}

// Whether a non-STUN packet reaches the user; logs why not.
bool Deliverable(ZetIceMediaStream *stream, ZetIceLocalCandidate *host, ZetStunConnection *connection) {
    // The caller holds the session lock, so the selected pair stays the same throughout the tests.
    // The component is used without a null test, which relies on the host candidate carrying a
    // component number of its own stream.
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, host->component);
    ZetIceCandidatePair *selected = component->selectedPair;
    char sourceText[128], expectedText[128];
    // The local side is tested first, before a source address has been obtained, so this return
    // has nothing to destruct. With no selected pair, any local candidate of the component may
    // receive.
    if (selected != nullptr && selected->local != host) {
        char hostText[128];
        ZetTransportAddressGetAddressAsStr(&host->address, hostText, sizeof hostText);
        ZetTransportAddressGetAddressAsStr(&selected->local->address, expectedText, sizeof expectedText);
        ZET_LOG_INFO(gZetIceLogCategory,
                     "Ignoring non-STUN packet: arrived on local address %s %s (foundation %s), not selected local "
                     "candidate %s %s (foundation %s)",
                     ZetIceTypeName(&host->address), hostText, ZetIceFoundation(&host->address),
                     ZetIceTypeName(&selected->local->address), expectedText,
                     ZetIceFoundation(&selected->local->address));
        return false;
    }
    // Filled by the call below. Once that call succeeds the address has to be destructed, so the
    // later branches set a flag and fall through to the common exit instead of returning.
    ZetTransportAddress source;
    if (!ZetTransportConnectionGetRemoteAddress(connection->connection, &source)) {
        ZET_LOG_DEBUG(gZetIceLogCategory, "Ignoring non-STUN packet: could not get source address");
        return false;
    }
    bool deliver = false;
    // The branches below read source.socketAddress directly, so a source without a usable socket
    // address has to be sorted out here.
    if (ZetTransportAddressGetSocketAddress(&source) == nullptr) {
        ZET_LOG_DEBUG(gZetIceLogCategory, "Ignoring non-STUN packet: could not get source address");
    } else if (selected == nullptr) {
        // Before selection only the peer's signalled or learned addresses may feed the media path.
        deliver = IsRemoteCandidate(stream, &source);
        if (!deliver) {
            ZetTransportAddressGetAddressAsStr(&source, sourceText, sizeof sourceText);
            ZET_LOG_INFO(gZetIceLogCategory,
                         "Ignoring non-STUN packet: arrived from remote address %s %s, not a remote candidate",
                         ZetIceTypeName(&source), sourceText);
        }
    } else if (ZetSocketAddressEqual(&source.socketAddress, &selected->remote->address.socketAddress)) {
        // A match on the socket address is enough here; the transport type is not compared again,
        // since the packet already arrived on the selected local candidate.
        deliver = true;
    } else {
        ZetTransportAddressGetAddressAsStr(&source, sourceText, sizeof sourceText);
        ZetTransportAddressGetAddressAsStr(&selected->remote->address, expectedText, sizeof expectedText);
        // With ICE in use, a source other than the selected remote address is dropped. Without ICE
        // the selected remote address is just the default one from signalling, not confirmed by a
        // check, so a mismatch is logged as a warning and the packet is still delivered.
        if (stream->iceInUse) {
            ZET_LOG_INFO(gZetIceLogCategory,
                         "Ignoring non-STUN packet: arrived from remote address %s %s, not selected remote candidate "
                         "address %s %s (foundation %s)",
                         ZetIceTypeName(&source), sourceText, ZetIceTypeName(&selected->remote->address),
                         expectedText, ZetIceFoundation(&selected->remote->address));
        } else {
            ZET_LOG_WARNING(gZetIceLogCategory,
                            "Non-STUN packet arrived from remote address %s %s, not default remote address %s %s",
                            ZetIceTypeName(&source), sourceText, ZetIceTypeName(&selected->remote->address),
                            expectedText);
            deliver = true;
        }
    }
    ZetTransportAddressDestruct(&source);
    return deliver;
}

} // namespace

ZetIceMediaStream *ZetIceMediaStreamConstruct(ZetIceMediaStream *stream, uint32_t componentCount,
                                              ZetIceMultimediaSession *session,
                                              const ZetVector_ZetTransportAddress *localAddresses,
                                              ZetIceMediaStreamReceiveCallback receiveCallback,
                                              ZetIceMediaStreamSelectedPairClosedCallback selectedPairClosedCallback,
                                              void *userData, ZetAllocator *allocator) {
    // Rejected before the memory is touched, so after this return the caller has nothing to
    // destruct. The later failure paths undo their own steps, so null means the same there.
    if (componentCount == 0 || localAddresses == nullptr || ZetVector_ZetTransportAddressEmpty(localAddresses))
        return nullptr;
    std::memset(static_cast<void *>(stream), 0, sizeof *stream);
    // Held until return. ZetIceMultimediaSessionAddStream takes the same lock again on this
    // thread, so the lock has to allow nesting.
    ZetMutexGuard lock(&session->lock);
    stream->session = session;
    stream->allocator = allocator;
    if (ZetCallbackGuardConstruct(&stream->guard, allocator) == nullptr)
        return nullptr;
    if (ZetVector_ZetTransportAddressConstructCopy(&stream->localAddresses, localAddresses) == nullptr) {
        ZetCallbackGuardDestruct(&stream->guard);
        return nullptr;
    }
    // The array is sized once and not resized afterwards. Pointers to components and lookups by
    // number therefore stay good until destruction, even across a reset.
    stream->components =
        static_cast<ZetIceComponent *>(ZetAllocatorAllocate(allocator, sizeof(ZetIceComponent) * componentCount));
    if (stream->components == nullptr) {
        ZetVector_ZetTransportAddressDestruct(&stream->localAddresses);
        ZetCallbackGuardDestruct(&stream->guard);
        return nullptr;
    }
    stream->componentCount = componentCount;
    // Component numbers start at 1 while the array starts at 0: with two components, components[0]
    // is number 1 and components[1] is number 2.
    for (uint32_t i = 0; i < componentCount; ++i)
        ZetIceComponentConstruct(&stream->components[i], stream, i + 1);
    ZetStringConstructDefault(&stream->remoteUsernameFragment, allocator);
    ZetStringConstructDefault(&stream->remotePassword, allocator);
    ZetTimerConstruct(&stream->streamTimer, ZetIceMediaStreamTimerExpiry, stream, session->timerManager);
    ZetTimerConstruct(&stream->checkingTimer, ZetIceMediaStreamCheckingTimerExpiry, stream, session->timerManager);
    stream->receiveCallback = receiveCallback;
    stream->selectedPairClosedCallback = selectedPairClosedCallback;
    stream->userData = userData;
    // Needs stream->session, which was set above; the zero fill alone would leave a null pointer
    // to read through.
    stream->controlling = InitialRole(stream);
    stream->iceInUse = ZET_TRUE;
    // Registration is the last step because it makes the stream visible to the pacing timer and to
    // searches over the session's streams, which expect finished components. If it fails,
    // everything built so far is taken down again and the session keeps no pointer to the stream.
    if (!ZetIceMultimediaSessionAddStream(session, stream)) {
        ZetTimerDestruct(&stream->checkingTimer);
        ZetTimerDestruct(&stream->streamTimer);
        ZetStringDestruct(&stream->remoteUsernameFragment);
        ZetStringDestruct(&stream->remotePassword);
        for (uint32_t i = 0; i < componentCount; ++i)
            ZetIceComponentDestruct(&stream->components[i]);
        ZetAllocatorDeallocate(allocator, stream->components, sizeof(ZetIceComponent) * componentCount);
        ZetVector_ZetTransportAddressDestruct(&stream->localAddresses);
        ZetCallbackGuardDestruct(&stream->guard);
        return nullptr;
    }
    return stream;
}

// Stops first, so that no callback is at work in the stream, then unregisters, so that searches
// over the session no longer find it, and only then frees its parts. The session must still exist
// here, because both of the first two steps use its lock.
void ZetIceMediaStreamDestruct(ZetIceMediaStream *stream) {
    StopEverything(stream);
    ZetIceMultimediaSessionRemoveStream(stream->session, stream);
    ZetTimerDestruct(&stream->checkingTimer);
    ZetTimerDestruct(&stream->streamTimer);
    ZetStringDestruct(&stream->remoteUsernameFragment);
    ZetStringDestruct(&stream->remotePassword);
    // Candidates and pairs go before the components that hold them.
    ZetIceMediaStreamEmptyComponents(stream);
    for (uint32_t i = 0; i < stream->componentCount; ++i)
        ZetIceComponentDestruct(&stream->components[i]);
    // The size must be worked out as in the constructor, so componentCount has to keep its
    // original value until here.
    ZetAllocatorDeallocate(stream->allocator, stream->components, sizeof(ZetIceComponent) * stream->componentCount);
    ZetVector_ZetTransportAddressDestruct(&stream->localAddresses);
    ZetCallbackGuardDestruct(&stream->guard);
}

// Leaves the guard disabled, so packets that arrive later are dropped on entry.
// ZetIceMediaStreamReset enables it again.
void ZetIceMediaStreamStop(ZetIceMediaStream *stream) { StopEverything(stream); }

// Returns the stream to its state before gathering so that it can be used again. Local addresses,
// the receive callback and its user data, the component array and the place in the session are
// kept. Remote candidates and credentials are dropped and must be set again.
ZetBool ZetIceMediaStreamReset(ZetIceMediaStream *stream) {
    StopEverything(stream);
    ZetMutexGuard lock(&stream->session->lock);
    ZetIceMediaStreamEmptyComponents(stream);
    ZetStringClear(&stream->remoteUsernameFragment);
    ZetStringClear(&stream->remotePassword);
    stream->gatheringState = ZET_ICE_STATE_NOT_STARTED;
    stream->checkingState = ZET_ICE_STATE_NOT_STARTED;
    stream->checkingTimedOut = ZET_FALSE;
    stream->gatheringCallback = nullptr;
    stream->gatheringUserData = nullptr;
    stream->checkingCallback = nullptr;
    stream->checkingUserData = nullptr;
    stream->remoteLite = ZET_FALSE;
    // Taken straight from the session, without the InitialRole rule: a session that is not
    // controlling gives ZET_FALSE here even while offerAnswerKnown is false.
    stream->controlling = stream->session->controlling;
    stream->remoteStateKnown = ZET_FALSE;
    stream->iceInUse = ZET_TRUE;
    // Enabled last, and still under the lock, so a callback that gets in finds the fields already
    // reset.
    ZetCallbackGuardEnable(&stream->guard);
    return ZET_TRUE;
}

ZetBool ZetIceMediaStreamSetRemoteIceState(ZetIceMediaStream *stream, const char *usernameFragment,
                                           const char *password, ZetBool remoteLite) {
    // An empty string is merely reported. It still counts as present below, unlike a null pointer.
    if (usernameFragment != nullptr && usernameFragment[0] == '\0')
        ZET_LOG_WARNING(gZetIceLogCategory, "Zero-length remote username fragment");
    if (password != nullptr && password[0] == '\0')
        ZET_LOG_WARNING(gZetIceLogCategory, "Zero-length remote password");
    // ICE is in use only when both strings are given. A fragment with a null password is treated
    // like no credentials at all: ICE is off for the stream and the stored strings are cleared.
    const ZetBool ice = usernameFragment != nullptr && password != nullptr ? ZET_TRUE : ZET_FALSE;
    ZetIceMultimediaSession *session = stream->session;
    ZetMutexGuard lock(&stream->session->lock);
    // The remote state can be set once until a reset. Repeating the same values succeeds without
    // effect; different values are refused and the stored ones stay.
    if (stream->remoteStateKnown) {
        // When both the old and the new state are without ICE, the strings and the lite flag are
        // not compared, so a differing remoteLite still counts as the same. The flag is normalised
        // first because callers may pass any nonzero value.
        const bool same = ice == stream->iceInUse &&
                          (!ice || ((remoteLite ? ZET_TRUE : ZET_FALSE) == stream->remoteLite &&
                                    ZetStringEqualCStr(&stream->remoteUsernameFragment, usernameFragment) &&
                                    ZetStringEqualCStr(&stream->remotePassword, password)));
        if (same) {
            ZET_LOG_DEBUG(gZetIceLogCategory, "Remote ICE state unchanged");
            return ZET_TRUE;
        }
        ZET_LOG_ERROR(gZetIceLogCategory, "Remote ICE state changed; not implemented");
        return ZET_FALSE;
    }
    // The role worked out at the end depends on session->controlling, which means something only
    // after ZetIceMultimediaSessionSetRole has been called with a known offer/answer state.
    if (!session->offerAnswerKnown) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Local offer/answer state not known");
        return ZET_FALSE;
    }
    if (ice) {
        // If either assignment fails, remoteStateKnown remains false. A fragment stored by then
        // does no harm, because the caller can simply call again and overwrite it.
        if (ZetStringAssignCStr(&stream->remoteUsernameFragment, usernameFragment) == nullptr) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Error assigning remote username fragment");
            return ZET_FALSE;
        }
        if (ZetStringAssignCStr(&stream->remotePassword, password) == nullptr) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Error assigning remote password");
            return ZET_FALSE;
        }
        stream->remoteLite = remoteLite ? ZET_TRUE : ZET_FALSE;
    } else {
        ZetStringClear(&stream->remoteUsernameFragment);
        ZetStringClear(&stream->remotePassword);
        stream->remoteLite = ZET_FALSE;
    }
    stream->iceInUse = ice;
    stream->remoteStateKnown = ZET_TRUE;
    // A lite peer does not send checks of its own, so this side has to take the controlling role.
    // With session->controlling false and remoteLite true the stream becomes controlling; with
    // both false it is controlled.
    stream->controlling = session->controlling || stream->remoteLite ? ZET_TRUE : ZET_FALSE;
    return ZET_TRUE;
}

// Adds remote candidates for one component and may finish checking as a result. An empty list is
// accepted with a warning. A component number outside the stream's range gives ZET_FALSE and
// changes nothing.
ZetBool ZetIceMediaStreamSetRemoteAddresses(ZetIceMediaStream *stream, uint32_t component,
                                            const ZetVector_ZetTransportAddress *addresses) {
    if (ZetVector_ZetTransportAddressEmpty(addresses))
        ZET_LOG_WARNING(gZetIceLogCategory, "Zero remote candidates");
    ZetIceComponent *target = ZetIceMediaStreamGetComponent(stream, component);
    if (target == nullptr) {
        ZET_LOG_DEBUG(gZetIceLogCategory, "Ignoring remote candidates for component %lu: max local candidate is %lu",
                      (unsigned long)component, (unsigned long)stream->componentCount);
        return ZET_FALSE;
    }
    ZetBool result = ZET_TRUE;
    {
        ZetMutexGuard lock(&stream->session->lock);
        // Once checking is done, late candidates are ignored and the call still reports ZET_TRUE.
        if (stream->checkingState != ZET_ICE_STATE_DONE)
            result = ZetIceMediaStreamStoreRemoteAddresses(stream, target, addresses);
    }
    // Called after the block above has given up its hold on the lock, and even when storing
    // failed.
    ZetIceMediaStreamCheckingCompletionTest(stream);
    return result;
}

// Needs gathering to have been started, though not finished, and the remote ICE state to be known.
// A call that fails one of these tests leaves the stream and any earlier callback unchanged. A
// second start is refused until a reset.
ZetBool ZetIceMediaStreamStartConnectivityChecking(ZetIceMediaStream *stream,
                                                   ZetIceMediaStreamCheckingCallback callback, void *userData) {
    ZetBool result;
    {
        ZetMutexGuard lock(&stream->session->lock);
        if (stream->checkingState != ZET_ICE_STATE_NOT_STARTED) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Start connectivity checking called when not in startup state.");
            return ZET_FALSE;
        }
        if (stream->gatheringState == ZET_ICE_STATE_NOT_STARTED) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Start connectivity checking called before address gathering was started.");
            return ZET_FALSE;
        }
        if (!stream->remoteStateKnown) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Start connectivity checking called when no remote ICE state");
            return ZET_FALSE;
        }
        // Stored before any check starts, so that a completion which comes at once finds its
        // callback.
        stream->checkingCallback = callback;
        stream->checkingUserData = userData;
        if (stream->iceInUse) {
            // Both marks are set before the check list is formed.
            // ZetIceMultimediaSessionIsFirstStream and ZetIceMultimediaSessionUnfreezeOthers take
            // notice of a stream only when it is in checks and running, so other streams see this
            // one's pairs from now on.
            stream->checkingState = ZET_ICE_STATE_RUNNING;
            ZetIceMultimediaSessionSetInChecks(stream->session, stream, ZET_TRUE);
            result = ZetIceMediaStreamFormCheckList(stream);
            if (result) {
                // The time limit begins once a check list exists. Triggered checks that were
                // already pending are handled before the first ordinary check is started.
                ZetTimerStart(&stream->checkingTimer, stream->session->checkingTimeout);
                ZetIceMediaStreamProcessPendingTriggeredChecks(stream);
                ZetIceMediaStreamStartNextCheck(stream);
            }
        } else {
            // Without ICE no check list is formed and the checking timer is not started; the
            // default candidates are connected directly.
            result = ZetIceMediaStreamConnectDefaultCandidates(stream);
        }
    }
    // Runs on failure as well as success, with this function's own hold on the lock already given
    // up.
    ZetIceMediaStreamCheckingCompletionTest(stream);
    return result;
}

uint32_t ZetIceMediaStreamGetNumComponents(ZetIceMediaStream *stream) { return stream->componentCount; }

// An unknown component gives ZET_FALSE and leaves the output vector alone, whereas a known
// component without candidates gives ZET_TRUE and an empty vector.
ZetBool ZetIceMediaStreamGetLocalCandidates(ZetIceMediaStream *stream, uint32_t component,
                                            ZetVector_ZetTransportAddress *addresses, ZetBool onlyValid) {
    ZetIceComponent *c = ZetIceMediaStreamGetComponent(stream, component);
    if (c == nullptr)
        return ZET_FALSE;
    ZetMutexGuard lock(&stream->session->lock);
    return CopyCandidates(c->localCandidates, addresses, onlyValid);
}

// The returned pointers refer to the session's own strings.
// ZetIceMultimediaSessionResetCredentials replaces those strings, so callers should copy the text
// if they need it beyond that.
ZetBool ZetIceMediaStreamGetLocalIceState(ZetIceMediaStream *stream, const char **usernameFragment,
                                          const char **password, ZetBool *lite) {
    *usernameFragment = ZetStringCStr(&stream->session->usernameFragment);
    *password = ZetStringCStr(&stream->session->password);
    *lite = ZET_FALSE;
    return ZET_TRUE;
}

// Gives ZET_FALSE and leaves the outputs untouched until the remote state is known. Null strings
// together with ZET_TRUE mean that the peer does not use ICE. Other pointers refer to the stream's
// strings, which a reset clears.
ZetBool ZetIceMediaStreamGetRemoteIceState(ZetIceMediaStream *stream, const char **usernameFragment,
                                           const char **password, ZetBool *lite) {
    ZetMutexGuard lock(&stream->session->lock);
    if (!stream->remoteStateKnown)
        return ZET_FALSE;
    if (stream->iceInUse) {
        *usernameFragment = ZetStringCStr(&stream->remoteUsernameFragment);
        *password = ZetStringCStr(&stream->remotePassword);
        *lite = stream->remoteLite;
    } else {
        *usernameFragment = nullptr;
        *password = nullptr;
        *lite = ZET_FALSE;
    }
    return ZET_TRUE;
}

// Returns the remote candidates without regard to their address state, unlike the local accessor
// with its onlyValid choice.
ZetBool ZetIceMediaStreamGetRemoteCandidates(ZetIceMediaStream *stream, uint32_t component,
                                             ZetVector_ZetTransportAddress *addresses) {
    ZetIceComponent *c = ZetIceMediaStreamGetComponent(stream, component);
    if (c == nullptr)
        return ZET_FALSE;
    ZetMutexGuard lock(&stream->session->lock);
    return CopyCandidates(c->remoteCandidates, addresses, ZET_FALSE);
}

ZetBool ZetIceMediaStreamIsControlling(ZetIceMediaStream *stream) {
    ZetMutexGuard lock(&stream->session->lock);
    return stream->controlling;
}

// Reads the valid pair rather than the selected pair itself. In ICE a successful check can yield a
// local address different from the one the check was sent from, such as a mapped address. The copy
// is constructed into the caller's storage, so on ZET_TRUE the caller must destruct it, and on
// ZET_FALSE it must not.
ZetBool ZetIceMediaStreamGetSelectedLocalAddress(ZetIceMediaStream *stream, uint32_t component,
                                                 ZetTransportAddress *address) {
    ZetMutexGuard lock(&stream->session->lock);
    ZetIceCandidatePair *pair = SelectedPair(stream, component);
    if (pair == nullptr || pair->validPair == nullptr)
        return ZET_FALSE;
    return ZetTransportAddressConstructCopy(address, &pair->validPair->local->address) != nullptr ? ZET_TRUE
                                                                                                  : ZET_FALSE;
}

// Follows the same rules as the local accessor: a selected pair without a valid pair gives
// ZET_FALSE, and a successful copy belongs to the caller.
ZetBool ZetIceMediaStreamGetSelectedRemoteAddress(ZetIceMediaStream *stream, uint32_t component,
                                                  ZetTransportAddress *address) {
    ZetMutexGuard lock(&stream->session->lock);
    ZetIceCandidatePair *pair = SelectedPair(stream, component);
    if (pair == nullptr || pair->validPair == nullptr)
        return ZET_FALSE;
    return ZetTransportAddressConstructCopy(address, &pair->validPair->remote->address) != nullptr ? ZET_TRUE
                                                                                                   : ZET_FALSE;
}

// Takes the socket from the selected pair's own local candidate, since that is what sends and
// receives. The lock is left on return and nothing is copied, so the pointer is good only while
// the candidate exists; reset and destruction end that.
ZetTransportSocket *ZetIceMediaStreamGetSelectedSocket(ZetIceMediaStream *stream, uint32_t component) {
    ZetMutexGuard lock(&stream->session->lock);
    ZetIceCandidatePair *pair = SelectedPair(stream, component);
    return pair != nullptr ? pair->local->socket : nullptr;
}

ZetTransport *ZetIceMediaStreamGetSelectedTransport(ZetIceMediaStream *stream, uint32_t component) {
    ZetMutexGuard lock(&stream->session->lock);
    ZetIceCandidatePair *pair = SelectedPair(stream, component);
    return pair != nullptr ? pair->local->address.transport : nullptr;
}

// A pair can be selected without having a connection yet, so both are tested. Sending makes the
// same test before it uses the pair.
ZetTransportConnection *ZetIceMediaStreamGetSelectedConnection(ZetIceMediaStream *stream, uint32_t component) {
    ZetMutexGuard lock(&stream->session->lock);
    ZetIceCandidatePair *pair = SelectedPair(stream, component);
    return pair != nullptr && pair->connection != nullptr ? pair->connection->connection : nullptr;
}

// Remembers the value in the component, even if applying it then fails, and applies it to whatever
// exists now. The result is about that immediate application alone.
ZetBool ZetIceMediaStreamSetPrecedence(ZetIceMediaStream *stream, uint32_t component, uint32_t precedence) {
    ZetIceComponent *c = ZetIceMediaStreamGetComponent(stream, component);
    if (c == nullptr)
        return ZET_FALSE;
    ZetMutexGuard lock(&stream->session->lock);
    c->precedence = precedence;
    c->precedenceSet = ZET_TRUE;
    const int32_t value = int32_t(precedence);
    // With a selected pair the other candidates are left alone. Socket and connection are both
    // attempted, and one success is enough.
    if (ZetIceCandidatePair *pair = c->selectedPair) {
        const ZetBool onSocket =
            pair->local->socket != nullptr && ZetTransportSocketSetPrecedence(pair->local->socket, value);
        const ZetBool onConnection =
            pair->connection != nullptr && ZetTransportConnectionSetPrecedence(pair->connection->connection, value);
        return onSocket || onConnection ? ZET_TRUE : ZET_FALSE;
    }
    // Without a selected pair any path may still win, so the value goes to the valid local sockets
    // and to the connections of all pairs in the check list.
    bool tried = false, any = false;
    for (ZetIceLocalCandidate *candidate : ZetIceItems(c->localCandidates))
        if (candidate->socket != nullptr && candidate->address.state == ZET_TRANSPORT_ADDRESS_STATE_VALID) {
            tried = true;
            // The call stands to the left of the || so that it is still made after an earlier
            // success. Swapped round, the first success would keep the remaining sockets from
            // being set.
            any = ZetTransportSocketSetPrecedence(candidate->socket, value) || any;
        }
    for (ZetIceCandidatePair *pair : ZetIceItems(c->checks))
        if (pair->connection != nullptr) {
            tried = true;
            any = ZetTransportConnectionSetPrecedence(pair->connection->connection, value) || any;
        }
    // Having nothing to set counts as success, since the value is stored. With two sockets of
    // which one fails the result is ZET_TRUE; with both failing it is ZET_FALSE.
    return !tried || any ? ZET_TRUE : ZET_FALSE;
}

// Carries on after a failure, so the remaining components still get the value, and reports
// ZET_FALSE if any of them failed. Numbering starts at 1, as in the constructor.
ZetBool ZetIceMediaStreamSetPrecedenceAll(ZetIceMediaStream *stream, uint32_t precedence) {
    ZetBool result = ZET_TRUE;
    for (uint32_t component = 1; component <= stream->componentCount; ++component)
        if (!ZetIceMediaStreamSetPrecedence(stream, component, precedence))
            result = ZET_FALSE;
    return result;
}

// Wraps the data in a single buffer and sends it over the selected pair. The lock is held across
// the send so that the pair and its connection cannot be taken away meanwhile.
ZetBool ZetIceMediaStreamSend(ZetIceMediaStream *stream, uint32_t component, const void *data, ZetSizeT length) {
    const ZetSocketBuffer buffer = {data, length};
    ZetMutexGuard lock(&stream->session->lock);
    ZetIceCandidatePair *pair = SelectedPair(stream, component);
    if (pair == nullptr || pair->connection == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Ice media stream %p component %lu: send invoked when no selected pair",
                      (void *)stream, (unsigned long)component);
        return ZET_FALSE;
    }
    if (!ZetStunConnectionSendMsg(&pair->local->endpoint, &buffer, 1, pair->connection))
        return ZET_FALSE;
    // Set only after a successful send, so a failed attempt does not count as recent traffic on
    // the pair.
    pair->sentRecently = ZET_TRUE;
    return ZET_TRUE;
}

// Does the same as ZetIceMediaStreamSend for data that lies in several buffers, with the same need
// for a selected pair that has a connection.
ZetBool ZetIceMediaStreamSendMsg(ZetIceMediaStream *stream, uint32_t component, const ZetSocketBuffer *buffers,
                                 ZetSizeT count) {
    ZetMutexGuard lock(&stream->session->lock);
    ZetIceCandidatePair *pair = SelectedPair(stream, component);
    if (pair == nullptr || pair->connection == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Ice media stream %p component %lu: sendmsg invoked when no selected pair",
                      (void *)stream, (unsigned long)component);
        return ZET_FALSE;
    }
    if (!ZetStunConnectionSendMsg(&pair->local->endpoint, buffers, count, pair->connection))
        return ZET_FALSE;
    pair->sentRecently = ZET_TRUE;
    return ZET_TRUE;
}

void ZetIceMediaStreamNonStunPacketReceived(ZetStunEndpoint *endpoint, const uint8_t *data, ZetSizeT length,
                                            ZetStunConnection *connection, void *connectionUserData,
                                            const ZetSocketListenerPacketInfo *packetInfo) {
    auto *host = static_cast<ZetIceLocalCandidate *>(endpoint->userData);
    ZetIceMediaStream *stream = host->stream;
    auto *context = static_cast<ZetIceConnectionContext *>(connectionUserData);
    // The guard is entered before the lock, the order that stopping a stream relies on. Once the
    // stream is stopped the entry fails and the packet is dropped.
    if (!ZetCallbackGuardEnter(&stream->guard))
        return;
    // The connection may come without a context. If it has one, its guard is entered second, and
    // failing there must give back the stream's guard, or a later stop would wait for it.
    if (context != nullptr && !ZetCallbackGuardEnter(&context->guard)) {
        ZetCallbackGuardLeave(&stream->guard);
        return;
    }
    bool deliver = false;
    {
        ZetMutexGuard lock(&stream->session->lock);
        // The context kind and the selected pair can change in other threads, so the decision is
        // made under the lock. The cheap tests come first and spare the address comparison.
        deliver = stream->receiveCallback != nullptr &&
                  (context == nullptr || context->kind != ZET_ICE_CONTEXT_CLOSED) &&
                  Deliverable(stream, host, connection);
    }
    // The user's callback runs without this function holding the lock, so it can send or query the
    // stream without keeping other threads out. The guards, still held, keep the stream and the
    // context in place until it returns.
    if (deliver)
        stream->receiveCallback(stream, host->component, data, length, packetInfo, stream->userData);
    if (context != nullptr)
        ZetCallbackGuardLeave(&context->guard);
    ZetCallbackGuardLeave(&stream->guard);
}
