// The local participant's call: construction and destruction, the eight call
// states with the busy units that keep the session and the peer alive, the
// signalling listener, the point-to-point peer and the capability exchange.
// Every transition is made under `lock`; the session, the media session and
// the callbacks are called after it is left, on a busy unit or a session
// reference taken under it.
#include "client/ZetLocalParticipant.h"
#include "client/ZetLocalParticipantInternal.h"

#include <atomic>
#include <cstddef>

#include "Signaling/Scip/ZetScipSession.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"
#include "client/ZetClientUndo.h"
#include "client/ZetClientConference.h"
#include "client/ZetRemoteParticipant.h"

namespace {

// Shared by every participant in the process and read afresh at each unknown source, so a change
// also reaches calls in progress. With 32, the first 32 such sources of a call are tried and the
// 33rd is refused; with 0 each one is refused.
std::atomic<uint32_t> gMaxMediaSources{32};

// Indexed by the state's numeric value, so the order here must follow the enum: a state added in
// the middle shifts the names after it.
constexpr const char *kStateNames[] = {"IDLE",      "AUTHORIZING", "WAITLOCALANSWER", "DELAYANSWER",
                                       "CONNECTING", "CONNECTED",  "DISCONNECTING",   "TERMINATED"};

// Steps back from the embedded listener to the participant around it. If the listener sat 16 bytes
// in, a pointer of 0x1010 would give 0x1000. It holds just for a pointer to the listener member
// itself, which is what RegisterListener and ZetLocalParticipantCall hand out.
ZetLocalParticipant *FromListener(ZetScipSessionListener *listener) {
    return reinterpret_cast<ZetLocalParticipant *>(reinterpret_cast<char *>(listener) -
                                                   offsetof(ZetLocalParticipant, listener));
}

// The cast relies on ZetLocalParticipantConstruct passing the participant as the media session's
// user data; a different pointer there would break every forwarder below.
ZetLocalParticipant *FromMediaSession(void *userData) { return static_cast<ZetLocalParticipant *>(userData); }

const ZetScipSessionOperations *Ops(ZetScipSessionInterface *session) { return session->operations; }

void AddSessionReference(ZetScipSessionInterface *session) { ZetProtocolRefAddReference(session->reference); }
void DropSessionReference(ZetScipSessionInterface *session) { ZetProtocolRefRemoveReference(session->reference); }

// The session with a reference for the caller, or null; under the lock.
ZetScipSessionInterface *ReferencedSession(ZetLocalParticipant *p) {
    // Reading the pointer and adding the reference must be one step: RunCleanup clears p->session
    // under this lock and drops the participant's reference afterwards, so a reference taken later
    // could come after the last one had gone.
    ZetMutexGuard guard(&p->lock);
    if (p->session != nullptr)
        AddSessionReference(p->session);
    return p->session;
}

// The reason callEnded reports for a session termination reason.
ZetLocalParticipantEndReason MapSessionReason(uint32_t reason) {
    // Several reasons share one result: an expired session is told as no response, and a missing
    // authorization as a rejection. A reason without a case of its own becomes OTHER, so a new
    // session reason needs a case if the owner is to tell it apart.
    switch (reason) {
    case ZET_SCIP_REASON_CONNECTION_FAILURE:
        return ZET_CALL_END_CONNECTION_FAILURE;
    case ZET_SCIP_REASON_NO_RESPONSE:
    case ZET_SCIP_REASON_SESSION_EXPIRED:
        return ZET_CALL_END_NO_RESPONSE;
    case ZET_SCIP_REASON_REMOTE_BUSY:
        return ZET_CALL_END_REMOTE_BUSY;
    case ZET_SCIP_REASON_UNAUTHORIZED:
    case ZET_SCIP_REASON_REMOTE_REJECTED:
        return ZET_CALL_END_REJECTED;
    case ZET_SCIP_REASON_REMOTE_TERMINATED:
        return ZET_CALL_END_REMOTE_TERMINATED;
    default:
        return ZET_CALL_END_OTHER;
    }
}

// ---- Busy units.

void RunCleanup(ZetLocalParticipant *p);

// Called with the lock held after busyCount reached 0 in DISCONNECTING: the
// caller runs cleanup once it has left the lock.
void EnterTerminated(ZetLocalParticipant *p) {
    // State and count have to change in the same locked section. Were the lock left between them,
    // another thread could still see DISCONNECTING and start work on a call whose cleanup is
    // already decided.
    ZET_ASSERT_LOCKED(&p->lock);
    ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_TERMINATED);
    // Held until cleanup ends, so that a destruction finding TERMINATED waits for it.
    ZetSemaphoreWait(&p->cleanupSemaphore, ZET_TIME_INFINITE);
}

} // namespace

// Gives back one busy unit and, if it was the last of an ending call, runs the cleanup on this
// thread. Callers must have left the lock, since cleanup takes it again and calls the owner's
// callbacks. After this the caller may not rely on the call's session, peer or conference.
void ZetLocalParticipantLeaveUnit_(ZetLocalParticipant *p) {
    bool cleanup = false;
    {
        ZetMutexGuard guard(&p->lock);
        ZET_ASSERT(p->busyCount > 0);
        // Zero alone does not end a call: a connected call with nothing in progress also stands at
        // 0. Just the pair of zero and DISCONNECTING starts cleanup, and since the state changes
        // at once to TERMINATED, one thread alone gets to run it.
        if (--p->busyCount == 0 && p->state == ZET_CALL_STATE_DISCONNECTING) {
            EnterTerminated(p);
            cleanup = true;
        }
    }
    if (cleanup)
        RunCleanup(p);
}

// Takes a busy unit if the current state is among the bits in states, and tells whether it did.
// While the unit is held the call cannot reach TERMINATED, so session, peer and conference stay in
// place. Each true must be matched by one ZetLocalParticipantLeaveUnit_.
bool ZetLocalParticipantTakeUnit_(ZetLocalParticipant *p, uint32_t states) {
    ZetMutexGuard guard(&p->lock);
    // Test and increment share the lock, so the state cannot move on to TERMINATED between them.
    if ((states & ZetLocalParticipantStateBit(p->state)) == 0)
        return false;
    ++p->busyCount;
    return true;
}

namespace {

// Gives back the unit BeginDisconnect took for the session. The flag makes it work once per
// ending: the end report, a refused terminate and the destruction may each come here, and the
// later ones find sessionBusy cleared and leave the count alone.
void ReleaseSessionUnit(ZetLocalParticipant *p) {
    bool cleanup = false;
    {
        ZetMutexGuard guard(&p->lock);
        if (!p->sessionBusy)
            return;
        p->sessionBusy = ZET_FALSE;
        if (--p->busyCount == 0 && p->state == ZET_CALL_STATE_DISCONNECTING) {
            EnterTerminated(p);
            cleanup = true;
        }
    }
    if (cleanup)
        RunCleanup(p);
}

// The same for the conference's unit. OnConferenceLeft may already have taken that unit over by
// clearing the flag; then nothing is left to give back and the count stays right.
void ReleaseConferenceUnit(ZetLocalParticipant *p) {
    bool cleanup = false;
    {
        ZetMutexGuard guard(&p->lock);
        if (!p->conferenceBusy)
            return;
        p->conferenceBusy = ZET_FALSE;
        if (--p->busyCount == 0 && p->state == ZET_CALL_STATE_DISCONNECTING) {
            EnterTerminated(p);
            cleanup = true;
        }
    }
    if (cleanup)
        RunCleanup(p);
}

// Under the lock: DISCONNECTING with a unit for the ending, one for the
// conference and one for the session. Refused when the call is ending already or there is none.
bool BeginDisconnect(ZetLocalParticipant *p, bool report, ZetLocalParticipantEndReason reason) {
    // The caller must keep the lock from its own state check to this call, and after a true result
    // must leave it and call Terminate, which gives back the ending's unit. Without Terminate the
    // count would not return to 0 and the call would stay in DISCONNECTING.
    ZET_ASSERT_LOCKED(&p->lock);
    if (p->state == ZET_CALL_STATE_IDLE || p->state == ZET_CALL_STATE_DISCONNECTING ||
        p->state == ZET_CALL_STATE_TERMINATED)
        return false;
    ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_DISCONNECTING);
    // For a connected point-to-point call at count 0, this unit and the session's make 2.
    // Terminate leaves the first, the session's end report the second, and cleanup runs at 0. With
    // a conference the count starts at 3.
    ++p->busyCount;
    if (p->conference != nullptr) {
        ++p->busyCount;
        p->conferenceBusy = ZET_TRUE;
    }
    if (p->session != nullptr) {
        ++p->busyCount;
        p->sessionBusy = ZET_TRUE;
    }
    // Written by the one caller that got past the state check, so the first ending decides what
    // callEnded reports: a remote termination that arrives during a local hang-up does not replace
    // the reason.
    p->reportEnd = report ? ZET_TRUE : ZET_FALSE;
    p->endReason = reason;
    return true;
}

// After BeginDisconnect, outside the lock; leaves the ending's unit. A
// conference leaves first: the session ends when it reports that it has left.
void Terminate(ZetLocalParticipant *p) {
    ZetClientConference *conference; // kept by the conference's unit
    {
        // conferenceBusy is checked along with the pointer because the conference may have left by
        // itself in the meantime; its unit then belongs to OnConferenceLeft, and the pointer is no
        // longer held for us.
        ZetMutexGuard guard(&p->lock);
        conference = p->conferenceBusy ? p->conference : nullptr;
    }
    if (conference != nullptr) {
        // If the leave was started, the session is not touched here: OnConferenceLeft terminates
        // it later. The conference's and the session's units keep the call in DISCONNECTING until
        // then.
        if (ZetClientConferenceLeave(conference)) {
            ZetLocalParticipantLeaveUnit_(p);
            return;
        }
        // The leave could not be started, so no report of it is awaited. The conference's unit
        // goes now and the session is ended directly, as in a call without a conference.
        ReleaseConferenceUnit(p);
    }
    // Without a session, as when session creation failed, there is nothing to terminate and
    // BeginDisconnect took no unit for one; leaving the ending's unit is then enough.
    if (ZetScipSessionInterface *session = ReferencedSession(p)) {
        // A session that cannot terminate sends no end report: its unit goes now.
        if (!Ops(session)->terminate(session))
            ReleaseSessionUnit(p);
        DropSessionReference(session);
    }
    // Left last, so the count cannot reach 0 while the session is still being used above.
    ZetLocalParticipantLeaveUnit_(p);
}

} // namespace

// The common way to end a call from outside the lock. False means there was no call or it was
// ending already, and nothing has changed. With report false, callEnded is not called.
bool ZetLocalParticipantEndCall_(ZetLocalParticipant *p, bool report, ZetLocalParticipantEndReason reason) {
    {
        ZetMutexGuard guard(&p->lock);
        if (!BeginDisconnect(p, report, reason))
            return false;
    }
    Terminate(p);
    return true;
}

namespace {

// ---- Peer sources.

// Registers the source with the media session under a handle of its own and reports it.
void RegisterPeerSource(ZetLocalParticipant *p, ZetRemoteParticipant *peer, const ZetRemoteSource *source) {
    // The media session gets a heap handle as its context, separate from the caller's source,
    // which may be a local variable or an element of a list that is soon destroyed.
    // OnRemoteSourceReleased frees it when the media session gives it back.
    auto *handle = static_cast<ZetRemoteSource *>(ZetAllocatorAllocate(p->allocator, sizeof(ZetRemoteSource)));
    if (handle == nullptr) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory to register a remote source");
        return;
    }
    // The memory is raw, so the handle is emptied before it is assigned; otherwise the assignment
    // would work on whatever bytes were there.
    handle->impl = nullptr;
    ZetRemoteSourceHandleAssign(handle, source);
    ZetSource description;
    bool copied;
    {
        // The description is copied under the source's lock and the media session is called after
        // it is left, so the two locks are not held together.
        ZetMutexGuard guard(&source->impl->lock);
        copied = ZetSourceConstructCopy(&description, &source->impl->source) != nullptr;
    }
    ZetClientReceiver *receiver =
        copied ? ZetClientMediaSessionRegisterRemoteSource(&p->mediaSession, &description, handle) : nullptr;
    if (copied)
        ZetSourceDestruct(&description);
    // Without a receiver the media session has not kept the handle, so it is undone here and
    // sourceAdded is not called. The function returns nothing, which is why OnUnknownSource looks
    // for the receiver afterwards to learn the outcome.
    if (receiver == nullptr) {
        ZetRemoteSourceImplRemoveReference(handle->impl);
        ZetAllocatorDeallocate(p->allocator, handle, sizeof *handle);
        return;
    }
    {
        ZetMutexGuard guard(&peer->impl->lock);
        ZetClientReceiverSetName(receiver, ZetStringCStr(&peer->impl->name));
    }
    if (p->callbacks.sourceAdded != nullptr)
        p->callbacks.sourceAdded(p, peer, const_cast<ZetRemoteSource *>(source), p->userData);
}

void UnregisterPeerSource(ZetLocalParticipant *p, ZetRemoteParticipant *peer, ZetRemoteSource *source) {
    uint32_t id;
    {
        // Just the number is needed, as the media session finds the source by it. It is read under
        // the source's lock and used after the lock is left.
        ZetMutexGuard guard(&source->impl->lock);
        id = source->impl->source.id;
    }
    ZetClientMediaSessionUnregisterRemoteSource(&p->mediaSession, id);
    if (p->callbacks.sourceRemoved != nullptr)
        p->callbacks.sourceRemoved(p, peer, source, p->userData);
}

// Turns a full list from the far side into changes: ZetRemoteParticipantUpdateSources sorts the
// differences into three lists, and each is then worked off with its own callback. The caller
// holds a busy unit, which keeps the peer alive throughout.
void UpdatePeerSources(ZetLocalParticipant *p, ZetRemoteParticipant *peer, const ZetVector_ZetSource *sources) {
    ZetVector_ZetRemoteSource added, removed, updated;
    ZetVector_ZetRemoteSourceConstructDefault(&added, p->allocator);
    ZetVector_ZetRemoteSourceConstructDefault(&removed, p->allocator);
    ZetVector_ZetRemoteSourceConstructDefault(&updated, p->allocator);
    // A failure is logged and no more: whatever reached the lists is still handled, so the media
    // session and the owner hear of the changes that were recorded.
    if (!ZetRemoteParticipantUpdateSources(peer->impl, sources, &added, &removed, &updated))
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory to follow the peer's sources");
    for (ZetRemoteSource *s = added.begin; s != added.end; ++s)
        RegisterPeerSource(p, peer, s);
    for (ZetRemoteSource *s = removed.begin; s != removed.end; ++s)
        UnregisterPeerSource(p, peer, s);
    for (ZetRemoteSource *s = updated.begin; s != updated.end; ++s)
        if (p->callbacks.sourceUpdated != nullptr)
            p->callbacks.sourceUpdated(p, peer, s, p->userData);
    ZetVector_ZetRemoteSourceDestruct(&updated);
    ZetVector_ZetRemoteSourceDestruct(&removed);
    ZetVector_ZetRemoteSourceDestruct(&added);
}

// The far side's receive bandwidth limits what we send: it never replaces
// the user's own receive maximum.
void TakeRemoteBandwidth(ZetLocalParticipant *p, const ZetCapabilities *caps) {
    ZetClientMediaSessionSetRemoteReceiveLimit(&p->mediaSession, caps->bandwidth);
}

// Builds the one remote participant of a call without a focus, from the name and address the
// session knows, and reports it and its sources. The caller must hold a unit, so that cleanup,
// which takes the peer away, cannot run in between. On false no peer is stored.
bool SetUpPeer(ZetLocalParticipant *p, ZetScipSessionInterface *session) {
    auto *peer = static_cast<ZetRemoteParticipant *>(ZetAllocatorAllocate(p->allocator, sizeof(ZetRemoteParticipant)));
    if (peer == nullptr)
        return false;
    ZetString name, uriText;
    ZetStringConstructDefault(&name, p->allocator);
    ZetStringConstructDefault(&uriText, p->allocator);
    Ops(session)->getRemoteDisplayText(session, &name);
    Ops(session)->getRemoteUri(session, &uriText);
    ZetUri uri;
    // An address that cannot be parsed counts as a failure just like missing memory; both callers
    // then end the call with the reason OTHER.
    bool built = ZetUriConstructCStr(&uri, ZetStringCStr(&uriText), p->allocator) != nullptr;
    if (built) {
        built = ZetRemoteParticipantConstruct(peer, ZetStringCStr(&name), &uri, nullptr, nullptr, p, p->allocator) !=
                nullptr;
        ZetUriDestruct(&uri);
    }
    ZetStringDestruct(&uriText);
    ZetStringDestruct(&name);
    if (!built) {
        ZetAllocatorDeallocate(p->allocator, peer, sizeof *peer);
        return false;
    }
    {
        // The peer is stored before its capabilities are read. An update that arrives earlier
        // finds no peer and skips the sources, but the read below comes later and picks them up.
        ZetMutexGuard guard(&p->lock);
        p->peer = peer;
    }
    // participantAdded comes before the sources are registered, so the owner knows the participant
    // by the time sourceAdded names it.
    if (p->callbacks.participantAdded != nullptr)
        p->callbacks.participantAdded(p, peer, p->userData);
    ZetCapabilities caps;
    ZetCapabilitiesConstructDefault(&caps, p->allocator);
    if (Ops(session)->getRemoteCapabilities(session, &caps)) {
        if (caps.sourcesPresent)
            UpdatePeerSources(p, peer, &caps.sources);
        // When the far side's capabilities are not marked valid, the local sources are all shown
        // at once instead of waiting for OnShowSource.
        if (!caps.valid)
            ZetLocalParticipantShowAllLocalSources(p);
        TakeRemoteBandwidth(p, &caps);
    }
    ZetCapabilitiesDestruct(&caps);
    return true;
}

// ---- The conference.

void DestroyConference(ZetLocalParticipant *p, ZetClientConference *conference) {
    // Null is accepted because previousConference is null until a call with a conference has been
    // cleaned up.
    if (conference == nullptr)
        return;
    ZetClientConferenceDestruct(conference);
    ZetAllocatorDeallocate(p->allocator, conference, sizeof *conference);
}

// The reason callEnded reports for a conference join code.
ZetLocalParticipantEndReason MapJoinCode(uint32_t code) {
    switch (code) {
    case ZET_CMCPJOINRESULT_NO_RESPONSE:
        return ZET_CALL_END_NO_RESPONSE;
    case ZET_CMCPJOINRESULT_REJECTED:
        return ZET_CALL_END_REJECTED;
    case ZET_CMCPJOINRESULT_UNKNOWN_CONFERENCE:
        return ZET_CALL_END_UNKNOWN_CONFERENCE;
    case ZET_CMCPJOINRESULT_CONFERENCE_FULL:
        return ZET_CALL_END_CONFERENCE_FULL;
    default:
        return ZET_CALL_END_OTHER;
    }
}

// The reason callEnded reports for a conference termination code.
ZetLocalParticipantEndReason MapTerminationCode(uint32_t code) {
    switch (code) {
    case 0:
        return ZET_CALL_END_NO_RESPONSE;
    case ZET_CMCPTERMINATED_BY_FOCUS:
        return ZET_CALL_END_REMOTE_TERMINATED;
    default:
        return ZET_CALL_END_OTHER;
    }
}

ZetLocalParticipant *OfConference(void *userData) { return static_cast<ZetLocalParticipant *>(userData); }

// Handles the outcome of a join for both directions. The unit is granted in CONNECTED alone, so a
// result that arrives once a hang-up has begun is dropped, and the callbacks run with the call
// held in place.
void JoinResult(ZetLocalParticipant *p, uint32_t code, bool outgoing) {
    if (!ZetLocalParticipantTakeUnit_(p, ZetLocalParticipantStateBit(ZET_CALL_STATE_CONNECTED)))
        return;
    if (code == ZET_CMCPJOINRESULT_ACCEPTED) {
        // For an outgoing call connected was held back by OnAccepted until the join succeeded. An
        // answered call gets conferenceJoined alone.
        if (outgoing && p->callbacks.connected != nullptr)
            p->callbacks.connected(p, ZET_TRUE, p->userData);
        if (p->callbacks.conferenceJoined != nullptr)
            p->callbacks.conferenceJoined(p, p->userData);
    } else {
        // This begins the ending while our own unit is still held, so cleanup cannot run before
        // the unit is left at the end of the function.
        ZetLocalParticipantEndCall_(p, true, MapJoinCode(code));
    }
    ZetLocalParticipantLeaveUnit_(p);
}

void OnConferenceJoinResult(ZetClientConference *, uint32_t code, void *userData) {
    JoinResult(OfConference(userData), code, true);
}

void OnAnsweredConferenceJoinResult(ZetClientConference *, uint32_t code, void *userData) {
    JoinResult(OfConference(userData), code, false);
}

// Second half of an ending with a conference: now the session is terminated. From a count of 2,
// one for the conference and one for the session, the last line leaves 1, and the session's end
// report brings it to 0.
void OnConferenceLeft(ZetClientConference *, uint8_t, void *userData) {
    ZetLocalParticipant *p = OfConference(userData);
    ZetScipSessionInterface *session;
    {
        ZetMutexGuard guard(&p->lock);
        // The conference's unit becomes ours: the count stays as it is.
        if (p->conferenceBusy)
            p->conferenceBusy = ZET_FALSE;
        else
            ++p->busyCount;
        // The reference is taken in the same locked section as the unit, so terminate works on a
        // session that stays alive even if its end report arrives during the call.
        session = p->session;
        if (session != nullptr)
            AddSessionReference(session);
    }
    if (session != nullptr) {
        if (!Ops(session)->terminate(session))
            ReleaseSessionUnit(p);
        DropSessionReference(session);
    }
    // This may run cleanup while the conference is still inside its own report. That is why
    // RunCleanup sets the conference aside as previousConference instead of destroying it.
    ZetLocalParticipantLeaveUnit_(p);
}

void OnConferenceTerminated(ZetClientConference *, uint32_t code, void *userData) {
    ZetLocalParticipantEndCall_(OfConference(userData), true, MapTerminationCode(code));
}

void OnConferenceSelectionChanged(ZetClientConference *, ZetRemoteParticipant *participants, const uint32_t *oldSlots,
                                  const uint32_t *newSlots, uint32_t count, uint32_t selectedCount, void *userData) {
    ZetLocalParticipant *p = OfConference(userData);
    if (p->callbacks.selectionChanged != nullptr)
        p->callbacks.selectionChanged(p, participants, oldSlots, newSlots, count, selectedCount, p->userData);
}

// Passes the data on without the third argument, which is unnamed and not used here.
void OnConferenceGenericData(ZetClientConference *, const char *source, const char *, const char *name,
                             const char *content, void *userData) {
    ZetLocalParticipant *p = OfConference(userData);
    if (p->callbacks.conferenceData != nullptr)
        p->callbacks.conferenceData(p, source, name, content, p->userData);
}

// Under the lock: the call's conference named name with the participant's
// handlers, or false (nothing kept) when it cannot be built.
bool CreateConference(ZetLocalParticipant *p, const ZetString *name, bool outgoing) {
    // Needs the lock because it stores p->conference, which BeginDisconnect reads to decide on a
    // conference unit. The conference is created here but not started; callers start it after
    // leaving the lock.
    ZET_ASSERT_LOCKED(&p->lock);
    auto *c = static_cast<ZetClientConference *>(ZetAllocatorAllocate(p->allocator, sizeof(ZetClientConference)));
    if (c == nullptr)
        return false;
    if (ZetClientConferenceConstruct(c, ZetStringCStr(name), p, p, p->allocator) == nullptr) {
        ZetAllocatorDeallocate(p->allocator, c, sizeof *c);
        return false;
    }
    // The handlers are set before the conference becomes reachable through p->conference and
    // before it is started. Direction matters for the join result alone: just the outgoing handler
    // also reports connected.
    c->handlers.onJoinResult = outgoing ? OnConferenceJoinResult : OnAnsweredConferenceJoinResult;
    c->handlers.onLeft = OnConferenceLeft;
    c->handlers.onTerminated = OnConferenceTerminated;
    c->handlers.onSelectionChanged = OnConferenceSelectionChanged;
    c->handlers.onGenericData = OnConferenceGenericData;
    p->conference = c;
    return true;
}

// ---- Cleanup.

void RunCleanup(ZetLocalParticipant *p) {
    // Media stops before the peer's sources are taken away, so the receivers are removed from a
    // session that has been told to stop.
    const bool stopped = ZetClientMediaSessionStop(&p->mediaSession) != ZET_FALSE;
    ZetRemoteParticipant *peer;
    {
        ZetMutexGuard guard(&p->lock);
        // If the stop returns false, the flag makes the next ZetLocalParticipantCall start the
        // media session before it creates a signalling session.
        if (!stopped)
            p->mediaRestartNeeded = ZET_TRUE;
        // Taking the pointer out under the lock gives this function the peer for itself:
        // OnUnknownSource and OnRemoteUpdated see null from here on.
        peer = p->peer;
        p->peer = nullptr;
    }
    if (peer != nullptr) {
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, p->allocator);
        // Taking the list also breaks the cycle between the peer and its sources.
        ZetRemoteParticipantTakeSources(peer->impl, &sources);
        // Each source is unregistered and reported removed before participantRemoved, the reverse
        // of the order in which SetUpPeer announced them.
        for (ZetRemoteSource *s = sources.begin; s != sources.end; ++s)
            UnregisterPeerSource(p, peer, s);
        ZetVector_ZetRemoteSourceDestruct(&sources);
        ZetClientMediaSessionDisableAllSenders(&p->mediaSession);
        if (p->callbacks.participantRemoved != nullptr)
            p->callbacks.participantRemoved(p, peer, p->userData);
        ZetRemoteParticipantImplRemoveReference(peer->impl);
        ZetAllocatorDeallocate(p->allocator, peer, sizeof *peer);
    }
    // Comes after the removal of the peer and before IDLE, so the owner hears of the end last, and
    // a new call made inside this callback gets ZET_CALL_NOT_IDLE. reportEnd and endReason are
    // stable here, as BeginDisconnect refuses in TERMINATED.
    if (p->reportEnd && p->callbacks.callEnded != nullptr)
        p->callbacks.callEnded(p, 0, p->endReason, p->userData);
    ZetClientConference *previous;
    {
        ZetMutexGuard guard(&p->lock);
        // Conferences are destroyed one cleanup late, because this code may be running inside a
        // report from the current one. After calls A and B, the cleanup of B destroys A's
        // conference and keeps B's for the next cleanup or the destruction.
        previous = p->previousConference;
        p->previousConference = p->conference;
        p->conference = nullptr;
    }
    DestroyConference(p, previous);
    ZetScipSessionInterface *session;
    {
        ZetMutexGuard guard(&p->lock);
        // The per-call fields are reset while the state is still TERMINATED, so the next call
        // starts from zero: its unknown sources are counted anew and its first refusal is logged
        // again.
        session = p->session;
        p->session = nullptr;
        p->focus = ZET_FALSE;
        p->reportEnd = ZET_FALSE;
        p->sessionBusy = ZET_FALSE;
        p->conferenceBusy = ZET_FALSE;
        p->mediaSourceCount = 0;
        p->mediaSourceWarned = ZET_FALSE;
    }
    // The stop is made without the lock, since it waits for listener calls that may themselves be
    // waiting for that lock. The reference dropped after it is the one stored by OnInitiated or
    // ZetLocalParticipantCall.
    if (session != nullptr) {
        // Waits for the session's listener calls on other threads and lets no
        // more in: none reaches the participant once it is IDLE (or destroyed).
        Ops(session)->stop(session);
        DropSessionReference(session);
    }
    bool wake;
    {
        ZetMutexGuard guard(&p->lock);
        ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_IDLE);
        // Read in the same locked section that sets IDLE. A destruction either saw the earlier
        // state and has set destroyWaiting by now, or it will see IDLE and not wait for
        // idleSemaphore.
        wake = p->destroyWaiting != ZET_FALSE;
    }
    // The order of the two releases matters. With a destruction waiting, it is blocked on
    // idleSemaphore, so the participant still exists while cleanupSemaphore is released. Without
    // one, this release is the last use of the participant; wake is a local copy, so testing it
    // touches nothing of p.
    ZetSemaphoreRelease(&p->cleanupSemaphore);
    if (wake)
        ZetSemaphoreRelease(&p->idleSemaphore);
}

// ---- The signalling listener.

bool IsCurrent(ZetLocalParticipant *p, ZetScipSessionInterface *session) {
    ZetMutexGuard guard(&p->lock);
    return p->session == session;
}

// Capabilities of the far side that the media follows: its connections, its
// data names and its bandwidth. renumber: the offer's payload numbers win.
void TakeRemoteCapabilities(ZetLocalParticipant *p, const ZetCapabilities *caps, ZetBool renumber) {
    // Parts the far side left out are skipped, so what an earlier message set for them stays in
    // force. Bandwidth has no such flag and is applied each time.
    if (caps->connectionsPresent) {
        ZetClientMediaSessionSetRemoteConnections(&p->mediaSession, &caps->connections, renumber);
        ZetLocalParticipantNegotiateCodecs(p, &caps->connections);
    }
    if (caps->extensionsPresent)
        ZetLocalParticipantAddAcceptedNames(p, &caps->extensions);
    TakeRemoteBandwidth(p, caps);
}

// The display name as it is now (the owner may change it at any time).
void SendDisplayName(ZetLocalParticipant *p, ZetScipSessionInterface *session) {
    ZetString name;
    {
        // The name is copied under the lock and sent after it. Without memory for the copy nothing
        // is sent, and the call goes on without it.
        ZetMutexGuard guard(&p->lock);
        if (ZetStringConstructCopy(&name, &p->displayName) == nullptr)
            return;
    }
    Ops(session)->setLocalDisplayText(session, ZetStringCStr(&name));
    ZetStringDestruct(&name);
}

void SetIceRole(ZetLocalParticipant *p, ZetBool controlling) {
    // The caller is the controlling side and the called party the controlled one, as ICE expects
    // the two ends to take opposite roles. Without ICE there is no role to set.
    if (p->mediaSession.useIce)
        ZetIceMultimediaSessionSetRole(&p->mediaSession.iceSession, controlling, ZET_TRUE);
}

// Fills the record the owner gets in incomingCall and later passes to
// ZetLocalParticipantAnswerCall. On false all parts built so far have been destroyed again, so the
// caller must not destruct the record. Null names become an empty list.
bool BuildCallRecord(ZetLocalParticipant *p, ZetScipSessionInterface *session, const ZetVector_ZetString *names,
                     ZetLocalParticipantCallRecord *record) {
    ZetString uriText;
    ZetStringConstructDefault(&uriText, p->allocator);
    Ops(session)->getRemoteUri(session, &uriText);
    const bool parsed = ZetUriConstructCStr(&record->remoteUri, ZetStringCStr(&uriText), p->allocator) != nullptr;
    ZetStringDestruct(&uriText);
    if (!parsed)
        return false;
    ZetStringConstructDefault(&record->remoteDisplayName, p->allocator);
    Ops(session)->getRemoteDisplayText(session, &record->remoteDisplayName);
    const bool copied = names != nullptr ? ZetVector_ZetStringConstructCopy(&record->names, names) != nullptr
                                         : ZetVector_ZetStringConstructDefault(&record->names, p->allocator) != nullptr;
    if (!copied) {
        ZetStringDestruct(&record->remoteDisplayName);
        ZetUriDestruct(&record->remoteUri);
        return false;
    }
    // The record has a session reference of its own, so a copy the owner keeps can still be
    // compared and destructed after the call is over.
    AddSessionReference(session);
    record->session = session;
    record->reserved = 0;
    return true;
}

// Answering, once the state says so; the caller holds a unit and leaves it.
// A focus that names the conference brings its participants through it.
bool RunAnswer(ZetLocalParticipant *p, ZetScipSessionInterface *session, const ZetVector_ZetString *names) {
    // The session is accepted first; peer or conference follow just if that worked. Any failed
    // step ends the call here, so callers have nothing more to do than leave their unit.
    bool ok = Ops(session)->accept(session) != ZET_FALSE;
    if (ok) {
        ZetBool focus;
        ZetClientConference *conference = nullptr;
        {
            ZetMutexGuard guard(&p->lock);
            focus = p->focus;
            // The state is checked again because a hang-up may have come during accept. A
            // conference created after BeginDisconnect would have no unit of its own and no one to
            // make it leave. With several names the first is used.
            if (focus && !ZetVector_ZetStringEmpty(names) && p->state == ZET_CALL_STATE_CONNECTED) {
                ok = CreateConference(p, names->begin, false);
                conference = p->conference;
            }
        }
        // Three ways on: a conference is started, a call without a focus gets its peer, and a
        // focus without a conference gets neither and still counts as answered.
        if (conference != nullptr)
            ok = ZetClientConferenceStart(conference) != ZET_FALSE;
        else if (!focus)
            ok = SetUpPeer(p, session);
    }
    if (!ok)
        ZetLocalParticipantEndCall_(p, true, ZET_CALL_END_OTHER);
    return ok;
}

// Runs an incoming offer from IDLE to WAITLOCALANSWER, or to CONNECTED if the owner answered
// inside incomingCall. The unit taken at the start is held to the end, so a rejection or hang-up
// during the callback can begin the ending but not clean up under this function.
int32_t OnInitiated(ZetScipSessionListener *listener, ZetScipSessionInterface *session, ZetBool focus,
                    const ZetVector_ZetString *names) {
    ZetLocalParticipant *p = FromListener(listener);
    {
        ZetMutexGuard guard(&p->lock);
        // One call at a time: the next offer is told busy until the cleanup of the previous call
        // has set IDLE.
        if (p->state != ZET_CALL_STATE_IDLE)
            return ZET_SCIP_REFUSAL_BUSY;
        // Nobody could answer: the offer would hold WAITLOCALANSWER for good.
        if (p->callbacks.incomingCall == nullptr) {
            ZET_LOG_INFO(gZetClientLogCategory, "Refusing an incoming call: no one takes calls");
            return ZET_SCIP_REFUSAL_FORBIDDEN;
        }
        ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_AUTHORIZING);
        ++p->busyCount;
        p->focus = focus;
        // This reference belongs to the participant and is dropped by RunCleanup, apart from the
        // one the call record takes.
        AddSessionReference(session);
        p->session = session;
    }
    // Set before the far side's connections are handed to the media session further down.
    SetIceRole(p, ZET_FALSE);
    ZetLocalParticipantCallRecord record;
    const bool haveRecord = BuildCallRecord(p, session, names, &record);
    if (!haveRecord) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory for an incoming call");
        ZetMutexGuard guard(&p->lock);
        BeginDisconnect(p, false, ZET_CALL_END_OTHER);
    } else {
        // Called without the lock, so the owner may answer or reject right here. An answer turns
        // AUTHORIZING into DELAYANSWER and a rejection into DISCONNECTING; the block below finds
        // out which it was.
        p->callbacks.incomingCall(p, &record, focus, p->userData);
    }
    bool delayed = false;
    bool ended = false;
    {
        // AUTHORIZING means the owner has not decided yet, and the call now waits for a later
        // ZetLocalParticipantAnswerCall. Since our unit keeps the call from being cleaned up, any
        // state other than the two tested means that its ending has begun.
        ZetMutexGuard guard(&p->lock);
        if (p->state == ZET_CALL_STATE_DELAY_ANSWER)
            delayed = true;
        else if (p->state == ZET_CALL_STATE_AUTHORIZING)
            ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_WAIT_LOCAL_ANSWER);
        else
            ended = true;
    }
    if (!haveRecord) {
        Terminate(p);
    } else if (!ended) {
        ZetCapabilities caps;
        ZetCapabilitiesConstructDefault(&caps, p->allocator);
        // The far side's capabilities are taken before ours are sent, so the reply is built from a
        // media session that already has the offer's payload numbers.
        if (Ops(session)->getRemoteCapabilities(session, &caps))
            TakeRemoteCapabilities(p, &caps, ZET_TRUE);
        ZetCapabilitiesDestruct(&caps);
        SendDisplayName(p, session);
        ZetLocalParticipantSendCapabilities(p);
        if (delayed) {
            {
                ZetMutexGuard guard(&p->lock);
                // The lock was left since the state was last read, so a hang-up may have come
                // between. Just a call still in DELAYANSWER becomes CONNECTED and gets the unit
                // RunAnswer asks its caller for.
                if (p->state == ZET_CALL_STATE_DELAY_ANSWER) {
                    ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_CONNECTED);
                    ++p->busyCount;
                } else {
                    delayed = false;
                }
            }
            if (delayed) {
                RunAnswer(p, session, &record.names);
                ZetLocalParticipantLeaveUnit_(p);
            }
        }
    }
    ZetLocalParticipantLeaveUnit_(p);
    if (haveRecord)
        ZetLocalParticipantCallRecordDestruct(&record);
    // An ended call and a failed record both refuse the offer. NONE covers the waiting call as
    // well as one whose delayed answer was attempted, whatever came of it.
    return ended || !haveRecord ? ZET_SCIP_REFUSAL_FORBIDDEN : ZET_SCIP_REFUSAL_NONE;
}

// The far side took our outgoing call. Depending on the focus flag it leads to a conference, to a
// single peer, or to neither. A unit is held across the callbacks and the set-up, since each of
// them may end the call.
void OnAccepted(ZetScipSessionListener *listener, ZetScipSessionInterface *session) {
    ZetLocalParticipant *p = FromListener(listener);
    ZetBool focus;
    ZetClientConference *conference = nullptr;
    bool failed = false;
    {
        ZetMutexGuard guard(&p->lock);
        // An acceptance that crosses with a hang-up finds DISCONNECTING and is ignored; one of an
        // older session fails the second test.
        if (p->state != ZET_CALL_STATE_CONNECTING || p->session != session)
            return;
        ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_CONNECTED);
        ++p->busyCount;
        focus = p->focus;
        // The name is the user part of the called address, stored by ZetLocalParticipantCall.
        // Calling user "room7" at a focus therefore joins the conference "room7".
        if (focus && ZetStringLength(&p->conferenceName) != 0) {
            if (CreateConference(p, &p->conferenceName, true))
                conference = p->conference;
            else
                failed = BeginDisconnect(p, true, ZET_CALL_END_OTHER);
        }
    }
    if (failed) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory for the conference of a call");
        Terminate(p);
    } else if (conference != nullptr) {
        // connected follows the join.
        if (!ZetClientConferenceStart(conference))
            ZetLocalParticipantEndCall_(p, true, ZET_CALL_END_OTHER);
    } else {
        if (p->callbacks.connected != nullptr)
            p->callbacks.connected(p, focus, p->userData);
        // A focus without a conference name brings no participants.
        if (!focus && !SetUpPeer(p, session))
            ZetLocalParticipantEndCall_(p, true, ZET_CALL_END_OTHER);
    }
    ZetLocalParticipantLeaveUnit_(p);
}

// The session has ended by itself. It still goes through BeginDisconnect and Terminate like a
// local hang-up, so the units and the cleanup follow one path. If we were already ending,
// BeginDisconnect refuses and the first reason stands.
void LocalParticipantOnTerminated(ZetScipSessionListener *listener, ZetScipSessionInterface *session, uint32_t reason) {
    ZetLocalParticipant *p = FromListener(listener);
    {
        ZetMutexGuard guard(&p->lock);
        if (p->session != session || !BeginDisconnect(p, true, MapSessionReason(reason)))
            return;
    }
    Terminate(p);
}

void OnTerminateCompleted(ZetScipSessionListener *listener, ZetScipSessionInterface *session) {
    ZetLocalParticipant *p = FromListener(listener);
    // The session's end report gives back the unit that kept the call in DISCONNECTING, so cleanup
    // often runs from here. The check stops a late report of an old session from taking a unit of
    // the next call.
    if (IsCurrent(p, session))
        ReleaseSessionUnit(p);
}

void OnRemoteUpdated(ZetScipSessionListener *listener, ZetScipSessionInterface *session, ZetBool offer) {
    ZetLocalParticipant *p = FromListener(listener);
    // Written as a complement, so a state added later counts as being in a call unless it is named
    // here.
    constexpr uint32_t kInCall = ~(ZetLocalParticipantStateBit(ZET_CALL_STATE_IDLE) |
                                   ZetLocalParticipantStateBit(ZET_CALL_STATE_DISCONNECTING) |
                                   ZetLocalParticipantStateBit(ZET_CALL_STATE_TERMINATED));
    if (!IsCurrent(p, session) || !ZetLocalParticipantTakeUnit_(p, kInCall))
        return;
    ZetRemoteParticipant *peer; // kept by our unit; one set up meanwhile reads the capabilities itself
    {
        ZetMutexGuard guard(&p->lock);
        peer = p->peer;
    }
    ZetCapabilities caps;
    ZetCapabilitiesConstructDefault(&caps, p->allocator);
    if (Ops(session)->getRemoteCapabilities(session, &caps)) {
        if (caps.connectionsPresent) {
            // Unlike in OnInitiated the renumbering flag is false: a change in the middle of a
            // call does not let the far side's payload numbers win.
            ZetClientMediaSessionSetRemoteConnections(&p->mediaSession, &caps.connections, ZET_FALSE);
            ZetLocalParticipantNegotiateCodecs(p, &caps.connections);
        }
        if (peer != nullptr && caps.sourcesPresent)
            UpdatePeerSources(p, peer, &caps.sources);
        if (caps.extensionsPresent)
            ZetLocalParticipantAddAcceptedNames(p, &caps.extensions);
        TakeRemoteBandwidth(p, &caps);
        ZetMutexGuard guard(&p->lock);
        p->focus = caps.focus;
    }
    ZetCapabilitiesDestruct(&caps);
    // An offer needs a reply: our capabilities are set on the session before the update is
    // accepted. Otherwise the update was informative and nothing is sent.
    if (offer) {
        ZetLocalParticipantSendCapabilities(p);
        Ops(session)->acceptUpdate(session, ZET_TRUE);
    }
    ZetLocalParticipantLeaveUnit_(p);
}

// Nothing in the participant depends on the end of an update; the function fills its place in the
// listener table.
void OnUpdateCompleted(ZetScipSessionListener *, ZetScipSessionInterface *, ZetBool) {}

// The far side asks for one of our sources by number. A number that matches no local source is
// ignored. The lookup hands back a counted reference, which keeps the source alive during the call
// and is dropped at the end.
void OnShowSource(ZetScipSessionListener *listener, ZetScipSessionInterface *, uint32_t number,
                  const ZetShowParams *params) {
    ZetLocalParticipant *p = FromListener(listener);
    ZetLocalSource source;
    if (!ZetLocalParticipantFindLocalSource(p, number, &source))
        return;
    ZetLocalParticipantApplyShow(params, p, ZET_TRUE, &source);
    ZetLocalSourceImplRemoveReference(source.impl);
}

void OnHideSource(ZetScipSessionListener *listener, ZetScipSessionInterface *, uint32_t number) {
    ZetLocalParticipant *p = FromListener(listener);
    ZetLocalSource source;
    if (!ZetLocalParticipantFindLocalSource(p, number, &source))
        return;
    // Hiding uses the same path as showing, with no parameters and the flag false.
    ZetLocalParticipantApplyShow(nullptr, p, ZET_FALSE, &source);
    ZetLocalSourceImplRemoveReference(source.impl);
}

void OnGenericCommand(ZetScipSessionListener *listener, ZetScipSessionInterface *, const char *protocol,
                      const char *content, ZetSizeT length) {
    ZetLocalParticipant *p = FromListener(listener);
    ZetGenericDataCallback callback = nullptr;
    void *userData = nullptr;
    bool found = false;
    {
        // Callback and user data are copied under the lock and called after it is left, so the
        // handler may use participant methods that take the lock, and a change to the table
        // meanwhile does not disturb the call.
        ZetMutexGuard guard(&p->lock);
        ZetString key;
        if (ZetStringConstructCStr(&key, protocol, p->allocator) != nullptr) {
            if (auto *node = ZetUnordered_ZetString__ZetGenericDataHandlerFind(&p->dataHandlers, &key)) {
                found = true;
                callback = node->value.second.callback;
                userData = node->value.second.userData;
            }
            ZetStringDestruct(&key);
        }
    }
    // A command for a protocol without a handler is dropped, and so is one whose key could not be
    // built for lack of memory.
    if (!found || callback == nullptr)
        return;
    // The handler may keep or change the bytes it is given: it gets its own copy.
    ZetString data;
    if (ZetStringConstructCStrLen(&data, content, length, p->allocator) == nullptr)
        return;
    // An empty command may leave the copy without a buffer; the handler then gets an empty string
    // with length 0, not a null pointer.
    callback(protocol, data.chars != nullptr ? data.chars : const_cast<char *>(""), (uint32_t)length, userData, p);
    ZetStringDestruct(&data);
}

// The entries are matched by position, so their order must be that of the members in
// ZetScipSessionListenerOperations.
const ZetScipSessionListenerOperations kListenerOperations = {
    OnInitiated,     OnAccepted,   LocalParticipantOnTerminated, OnTerminateCompleted, OnRemoteUpdated,
    OnUpdateCompleted, OnShowSource, OnHideSource, OnGenericCommand,
};

// ---- Media session listener: forwarders with the participant in place of the session.

void OnEncoderCreated(ZetClientMediaSession *, uint32_t id, ZetEncoderPlugIn *encoder, void *userData, void *context) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    if (p->callbacks.encoderCreated != nullptr)
        p->callbacks.encoderCreated(p, id, encoder, p->userData, context);
}
void OnEncoderDestroyed(ZetClientMediaSession *, uint32_t id, ZetEncoderPlugIn *encoder, void *userData,
                        void *context) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    if (p->callbacks.encoderReleased != nullptr)
        p->callbacks.encoderReleased(p, id, encoder, p->userData, context);
}
void OnDecoderCreated(ZetClientMediaSession *, uint32_t id, ZetDecoderPlugIn *decoder, void *userData, void *context) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    if (p->callbacks.decoderCreated != nullptr)
        p->callbacks.decoderCreated(p, id, decoder, p->userData, context);
}
void OnDecoderDestroyed(ZetClientMediaSession *, uint32_t id, ZetDecoderPlugIn *decoder, void *userData,
                        void *context) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    if (p->callbacks.decoderReleased != nullptr)
        p->callbacks.decoderReleased(p, id, decoder, p->userData, context);
}
void OnMediaReceived(ZetClientMediaSession *, uint32_t id, void *userData, void *context, uint32_t payloadType,
                     ZetMediaFrameBase *frame) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    if (p->callbacks.mediaReceived != nullptr)
        p->callbacks.mediaReceived(p, id, p->userData, context, payloadType, frame);
}
void OnConnectionStatus(ZetClientMediaSession *, const char *status, uint32_t component, uint32_t flag,
                        void *userData) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    if (p->callbacks.transportStatus != nullptr)
        p->callbacks.transportStatus(p, status, component, flag, p->userData);
}
ZetBool OnPacketReceived(ZetClientMediaSession *, const ZetRtpHeader *header, const ZetDataBuffer *payload,
                         ZetBool verdict, void *userData) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    // Without an interceptor the answer is false, whatever the verdict passed in says.
    return p->callbacks.rtpIntercept != nullptr ? p->callbacks.rtpIntercept(p, header, payload, verdict, p->userData)
                                                : ZET_FALSE;
}

// The media session gave back the handle it held for a local or remote source.
void OnLocalSourceReleased(ZetClientMediaSession *, void *context, void *userData) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    auto *handle = static_cast<ZetLocalSource *>(context);
    ZetLocalSourceImplRemoveReference(handle->impl);
    ZetAllocatorDeallocate(p->allocator, handle, sizeof *handle);
}
void OnRemoteSourceReleased(ZetClientMediaSession *, void *context, void *userData) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    auto *handle = static_cast<ZetRemoteSource *>(context);
    // Ends the life of the handle made in RegisterPeerSource: first its source reference, then the
    // memory, from the same allocator and with the same size.
    ZetRemoteSourceImplRemoveReference(handle->impl);
    ZetAllocatorDeallocate(p->allocator, handle, sizeof *handle);
}

// Media from a source the peer never announced: it joins the peer, up to a cap.
ZetBool OnUnknownSource(ZetClientMediaSession *, uint32_t ssrc, ZetMediaType type, uint32_t, void *userData) {
    ZetLocalParticipant *p = FromMediaSession(userData);
    ZetRemoteParticipant *peer;
    {
        // All decisions fall under one lock: the state and peer check, the cap, the count and the
        // unit. Two threads therefore cannot both take the last free place, and the peer copied
        // here stays until the unit is left.
        ZetMutexGuard guard(&p->lock);
        if (p->state != ZET_CALL_STATE_CONNECTED || p->peer == nullptr)
            return ZET_FALSE;
        // A peer must not make us build sources without end.
        if (p->mediaSourceCount >= gMaxMediaSources.load()) {
            if (!p->mediaSourceWarned)
                ZET_LOG_WARNING(gZetClientLogCategory, "Ignoring media of unannounced sources beyond %u",
                                gMaxMediaSources.load());
            p->mediaSourceWarned = ZET_TRUE;
            return ZET_FALSE;
        }
        // Counted before the source is built and not taken back on failure, so failed attempts
        // also use up the cap. RunCleanup sets the count to 0 for the next call.
        ++p->mediaSourceCount;
        ++p->busyCount;
        peer = p->peer;
    }
    ZetBool registered = ZET_FALSE;
    ZetSource description;
    if (ZetSourceConstruct(&description, type, ssrc, p->allocator) != nullptr) {
        ZetRemoteSource source;
        if (ZetRemoteSourceConstruct(&source, &description, peer->impl, p->allocator) != nullptr) {
            if (ZetRemoteParticipantAddSource(peer->impl, &source)) {
                RegisterPeerSource(p, peer, &source);
                // The receiver is looked up because RegisterPeerSource does not tell whether it
                // succeeded. Finding it is what makes the result true; the reference from the
                // lookup is dropped at once.
                ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(&p->mediaSession, ssrc);
                if (receiver != nullptr) {
                    registered = ZET_TRUE;
                    ZetClientReceiverRemoveReference(receiver);
                }
            }
            // Drops the reference of the local variable, whether or not the peer took the source.
            ZetRemoteSourceImplRemoveReference(source.impl);
        }
        ZetSourceDestruct(&description);
    }
    ZetLocalParticipantLeaveUnit_(p);
    return registered;
}

// ---- Construction steps and their undo.

void UndoAddresses(ZetLocalParticipant *p) { ZetVector_ZetUriDestruct(&p->localAddresses); }
void UndoDisplayName(ZetLocalParticipant *p) { ZetStringDestruct(&p->displayName); }
void UndoLock(ZetLocalParticipant *p) { ZetMutexDestruct(&p->lock); }
void UndoMediaSession(ZetLocalParticipant *p) { ZetClientMediaSessionDestruct(&p->mediaSession); }
void UndoLists(ZetLocalParticipant *p) {
    ZetVector_ZetLocalSourceDestruct(&p->localSources);
    ZetVector_ZetIdentityDestruct(&p->features);
}
void UndoHandlers(ZetLocalParticipant *p) { ZetGenericDataHandlerTableDestruct(&p->dataHandlers); }
void UndoNames(ZetLocalParticipant *p) { ZetStringSetDestruct(&p->dataNames); }
void UndoStrings(ZetLocalParticipant *p) {
    ZetStringDestruct(&p->conferenceName);
    ZetStringDestruct(&p->endpointId);
}
void UndoSemaphore(ZetLocalParticipant *p) { ZetSemaphoreDestruct(&p->cleanupSemaphore); }
void UndoIdleSemaphore(ZetLocalParticipant *p) { ZetSemaphoreDestruct(&p->idleSemaphore); }

// Uses the given address, or asks the signalling for its own when none is given. On failure it
// destroys the list itself.
bool BuildAddresses(ZetLocalParticipant *p, const ZetUri *localUri) {
    ZetVector_ZetUriConstructDefault(&p->localAddresses, p->allocator);
    const bool filled = localUri != nullptr ? ZetVector_ZetUriPushBack(&p->localAddresses, localUri) != ZET_FALSE
                                            : p->signaling->operations->getLocalAddresses(p->signaling,
                                                                                          &p->localAddresses) != ZET_FALSE;
    // An empty list counts as a failure because localUri points at the first entry and is used
    // without a null check afterwards.
    if (!filled || ZetVector_ZetUriEmpty(&p->localAddresses)) {
        ZetVector_ZetUriDestruct(&p->localAddresses);
        return false;
    }
    p->hasLocalUri = localUri != nullptr ? ZET_TRUE : ZET_FALSE;
    // A pointer into the list, not a separate object: the list must not be refilled or grown
    // later, and changing this address also changes what ZetLocalParticipantIsLocalAddress
    // compares with.
    p->localUri = p->localAddresses.begin;
    return true;
}

bool BuildLists(ZetLocalParticipant *p) {
    ZetVector_ZetLocalSourceConstructDefault(&p->localSources, p->allocator);
    ZetVector_ZetIdentityConstructDefault(&p->features, p->allocator);
    // Nothing here is treated as able to fail; the result lets the function serve as a
    // construction step like the others.
    return true;
}

// The identifier is made from the machine's network interfaces, so construction fails when they
// cannot be read. It writes to endpointId, which must have been constructed before and is undone
// with the other strings.
bool BuildEndpointId(ZetLocalParticipant *p) {
    ZetVector_ZetNetworkInterface interfaces;
    ZetVector_ZetNetworkInterfaceConstructDefault(&interfaces, p->allocator);
    bool made = false;
    if (!ZetNetworkInterfaceGetInterfaces(&interfaces, p->allocator))
        ZET_LOG_ERROR(gZetClientLogCategory, "Error getting network interfaces. Can't create local id");
    else
        made = ZetLocalParticipantGenerateEndpointId(p, &interfaces, &p->endpointId) != ZET_FALSE;
    ZetVector_ZetNetworkInterfaceDestruct(&interfaces);
    return made;
}

bool AddFeature(ZetLocalParticipant *p, const char *name, const char *version) {
    ZetIdentity identity;
    if (ZetIdentityConstruct(&identity, name, version, p->allocator) == nullptr)
        return false;
    const bool added = ZetVector_ZetIdentityPushBack(&p->features, &identity) != ZET_FALSE;
    ZetIdentityDestruct(&identity);
    return added;
}

void RegisterListener(ZetLocalParticipant *p, ZetScipSessionListener *listener) {
    // A listener for one address is registered with that address, and one without a given address
    // with null. A null listener takes the registration back; since the address is passed then
    // too, it must still be the one used to register.
    p->signaling->operations->setListener(p->signaling, listener, p->hasLocalUri ? p->localUri : nullptr);
}

} // namespace

void ZetLocalParticipantSetMaxMediaSources(uint32_t count) { gMaxMediaSources.store(count); }

const char *ZetLocalParticipantCallStateToString(ZetLocalParticipantCallState state) {
    // The bound comes from the table itself, so a value past its end gives "?" and not a read
    // beyond it.
    return state < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[state] : "?";
}

// Every change of state goes through here to be logged, apart from the first value set at
// construction. It does not take the lock: callers already hold it.
void ZetLocalParticipantSetCallState(ZetLocalParticipant *participant, ZetLocalParticipantCallState state) {
    participant->state = state;
    ZET_LOG_INFO(gZetClientLogCategory, "state = %s", ZetLocalParticipantCallStateToString(state));
}

// ---- Call records.

ZetLocalParticipantCallRecord *ZetLocalParticipantCallRecordConstructCopy(ZetLocalParticipantCallRecord *dst,
                                                                          const ZetLocalParticipantCallRecord *src) {
    // The parts are copied one by one, and a failure destroys the earlier ones in reverse order,
    // so on null the target holds nothing to destruct. The session reference comes last because it
    // cannot fail.
    if (ZetUriConstructCopy(&dst->remoteUri, &src->remoteUri) == nullptr)
        return nullptr;
    if (ZetStringConstructCopy(&dst->remoteDisplayName, &src->remoteDisplayName) == nullptr) {
        ZetUriDestruct(&dst->remoteUri);
        return nullptr;
    }
    if (ZetVector_ZetStringConstructCopy(&dst->names, &src->names) == nullptr) {
        ZetStringDestruct(&dst->remoteDisplayName);
        ZetUriDestruct(&dst->remoteUri);
        return nullptr;
    }
    dst->session = src->session;
    if (dst->session != nullptr)
        AddSessionReference(dst->session);
    dst->reserved = src->reserved;
    return dst;
}

ZetLocalParticipantCallRecord *ZetLocalParticipantCallRecordAssign(ZetLocalParticipantCallRecord *dst,
                                                                   const ZetLocalParticipantCallRecord *src) {
    // Assigning a record to itself returns early and spares a needless copy.
    if (dst == src)
        return dst;
    ZetLocalParticipantCallRecord copy;
    // The copy is made before the old content is destroyed, so the target is unchanged when memory
    // runs out.
    if (ZetLocalParticipantCallRecordConstructCopy(&copy, src) == nullptr)
        return nullptr;
    // The bits of the copy then move into dst, which now owns its parts and its session reference;
    // the local copy must not be destructed as well.
    ZetLocalParticipantCallRecordDestruct(dst);
    *dst = copy;
    return dst;
}

void ZetLocalParticipantCallRecordDestruct(ZetLocalParticipantCallRecord *record) {
    if (record->session != nullptr)
        DropSessionReference(record->session);
    record->session = nullptr;
    ZetVector_ZetStringDestruct(&record->names);
    ZetStringDestruct(&record->remoteDisplayName);
    ZetUriDestruct(&record->remoteUri);
}

ZetBool ZetLocalParticipantCallRecordEqual(const ZetLocalParticipantCallRecord *a,
                                           const ZetLocalParticipantCallRecord *b) {
    // A record stands for its session: two with the same session are equal even if names or
    // addresses differ.
    return a->session == b->session ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetLocalParticipantCallRecordLess(const ZetLocalParticipantCallRecord *a,
                                          const ZetLocalParticipantCallRecord *b) {
    // Orders by the session's address in memory. It agrees with the equality above and suits
    // sorted containers, but says nothing about which call came first.
    return a->session < b->session ? ZET_TRUE : ZET_FALSE;
}

// ---- Life.

ZetLocalParticipant *ZetLocalParticipantConstruct(ZetLocalParticipant *p, const char *displayName,
                                                  ZetScipSignalingInterface *signaling, const ZetUri *localUri,
                                                  ZetBool useIce, const char *stunServer,
                                                  ZetTimerManager *timerManager, SrtpFactory *encryptionFactory,
                                                  void *userData, ZetAllocator *allocator, uint32_t *status) {
    *status = ZET_LOCAL_PARTICIPANT_FAILED;
    // The allocator is stored first because the construction steps take it from the participant,
    // as do the undo functions that free memory.
    p->allocator = allocator;
    p->signaling = signaling;
    ZetClientUndo<ZetLocalParticipant, 12> undo(p);
    if (!undo.Done(BuildAddresses(p, localUri), UndoAddresses) ||
        !undo.Done(ZetStringConstructCStr(&p->displayName, displayName != nullptr ? displayName : "", allocator) !=
                       nullptr,
                   UndoDisplayName) ||
        !undo.Done(ZetMutexConstruct(&p->lock) != nullptr, UndoLock))
        return undo.Fail();
    ZetString uriText;
    if (ZetUriToString(p->localUri, ZetStringConstructDefault(&uriText, allocator)) == nullptr) {
        ZetStringDestruct(&uriText);
        return undo.Fail();
    }
    const bool media = ZetClientMediaSessionConstruct(&p->mediaSession, ZetStringCStr(&uriText), displayName, useIce,
                                                      stunServer, timerManager, encryptionFactory, allocator,
                                                      p) != nullptr;
    ZetStringDestruct(&uriText);
    // A media failure gets a status of its own; the other failures leave the FAILED that was
    // written on entry.
    if (!undo.Done(media, UndoMediaSession)) {
        *status = ZET_LOCAL_PARTICIPANT_MEDIA_FAILED;
        return undo.Fail();
    }
    p->listener.operations = &kListenerOperations;
    p->state = ZET_CALL_STATE_IDLE;
    p->session = nullptr;
    if (!undo.Done(BuildLists(p), UndoLists) ||
        !undo.Done(ZetGenericDataHandlerTableConstruct(&p->dataHandlers, allocator, allocator) != nullptr,
                   UndoHandlers) ||
        !undo.Done(ZetStringSetConstruct(&p->dataNames, allocator, allocator) != nullptr, UndoNames) ||
        !undo.Done(ZetStringConstructDefault(&p->conferenceName, allocator) != nullptr &&
                       ZetStringConstructDefault(&p->endpointId, allocator) != nullptr,
                   UndoStrings) ||
        !BuildEndpointId(p))
        return undo.Fail();
    p->conference = nullptr;
    p->previousConference = nullptr;
    p->peer = nullptr;
    p->nextSourceNumber = 1;
    p->focus = p->mediaRestartNeeded = ZET_FALSE;
    p->busyCount = 0;
    p->conferenceBusy = p->sessionBusy = p->reportEnd = ZET_FALSE;
    p->endReason = 0;
    p->mediaSourceCount = 0;
    p->mediaSourceWarned = p->destroyWaiting = ZET_FALSE;
    // cleanupSemaphore starts at 1: its single token is free while no cleanup runs. idleSemaphore
    // starts at 0 and is released just when a destruction waits for the call to end.
    if (!undo.Done(ZetCountingSemaphoreConstruct(&p->cleanupSemaphore, 1) != nullptr, UndoSemaphore) ||
        !undo.Done(ZetCountingSemaphoreConstruct(&p->idleSemaphore, 0) != nullptr, UndoIdleSemaphore))
        return undo.Fail();
    p->timerManager = timerManager;
    p->callbacks = ZetLocalParticipantCallbacks{};
    p->capturerContext = p->rendererContext = nullptr;
    p->userData = userData;
    ZetClientMediaSessionCallbacks &m = p->mediaSession.callbacks;
    m.encoderCreated = OnEncoderCreated;
    m.encoderDestroyed = OnEncoderDestroyed;
    m.decoderCreated = OnDecoderCreated;
    m.decoderDestroyed = OnDecoderDestroyed;
    m.mediaReceived = OnMediaReceived;
    m.connectionStatus = OnConnectionStatus;
    m.packetReceived = OnPacketReceived;
    m.localSourceReleased = OnLocalSourceReleased;
    m.remoteSourceReleased = OnRemoteSourceReleased;
    m.unknownSource = OnUnknownSource;
    // The list filled here is copied into the local identities of each outgoing session by
    // ZetLocalParticipantCall.
    if (!AddFeature(p, "NorvuTechnology", "2.1"))
        return undo.Fail();
    // Registered last, since an offer may come in on another thread at once and needs every field.
    // Until the owner sets incomingCall, such offers are refused as forbidden.
    RegisterListener(p, &p->listener);
    *status = ZET_LOCAL_PARTICIPANT_OK;
    return p;
}

void ZetLocalParticipantDestruct(ZetLocalParticipant *p) {
    // No new offers from here on; otherwise a call could start after the one below has been ended.
    RegisterListener(p, nullptr);
    // Does nothing without a call or when one is ending already. callEnded is reported as for a
    // normal hang-up, so the owner's callbacks must still work during destruction.
    ZetLocalParticipantEndCall_(p, true, ZET_CALL_END_LOCAL_HANGUP);
    ZetScipSessionInterface *session = nullptr;
    bool ending;
    {
        ZetMutexGuard guard(&p->lock);
        ending = p->state == ZET_CALL_STATE_DISCONNECTING;
        if (ending) {
            // Our unit keeps cleanup from starting between the steps below. After a hang-up that
            // waits for the session's report the count is 1, with ours 2; releasing the session's
            // unit gives 1, and leaving ours gives 0 and runs the cleanup on this thread.
            ++p->busyCount;
            session = p->session;
            if (session != nullptr)
                AddSessionReference(session);
        }
    }
    if (ending) {
        ZetClientConference *conference;
        {
            ZetMutexGuard guard(&p->lock);
            conference = p->conferenceBusy ? p->conference : nullptr;
        }
        if (conference != nullptr) {
            // The destruction does not wait for the conference to leave in good order: it is
            // stopped and its unit released. If OnConferenceLeft had taken the unit first, the
            // release does nothing.
            ZetClientConferenceStop(conference);
            ReleaseConferenceUnit(p);
        }
        // Stopped, the session waits for its listener calls and makes no more: its end report will not come.
        if (session != nullptr) {
            Ops(session)->stop(session);
            DropSessionReference(session);
            ReleaseSessionUnit(p);
        }
        ZetLocalParticipantLeaveUnit_(p);
    }
    // Whatever other threads still hold, the call's cleanup has run before the record goes.
    bool wait;
    {
        ZetMutexGuard guard(&p->lock);
        // State and destroyWaiting are handled under the lock in which cleanup sets IDLE and reads
        // the flag, so a wake-up cannot be missed.
        wait = p->state != ZET_CALL_STATE_IDLE;
        p->destroyWaiting = wait ? ZET_TRUE : ZET_FALSE;
    }
    if (wait)
        ZetSemaphoreWait(&p->idleSemaphore, ZET_TIME_INFINITE);
    // Cleanup sets IDLE a moment before it releases this semaphore. Taking the token here makes
    // sure that the other thread has finished with the participant before the semaphores are
    // destroyed.
    ZetSemaphoreWait(&p->cleanupSemaphore, ZET_TIME_INFINITE);
    // The last conference is destroyed here because no further cleanup will come to do it.
    DestroyConference(p, p->previousConference);
    p->previousConference = nullptr;
    ZetSemaphoreDestruct(&p->idleSemaphore);
    ZetSemaphoreDestruct(&p->cleanupSemaphore);
    ZetStringDestruct(&p->endpointId);
    ZetStringDestruct(&p->conferenceName);
    ZetStringSetDestruct(&p->dataNames);
    ZetGenericDataHandlerTableDestruct(&p->dataHandlers);
    ZetVector_ZetIdentityDestruct(&p->features);
    ZetVector_ZetLocalSourceDestruct(&p->localSources);
    // While the session still hands back the handles it holds.
    ZetClientMediaSessionUnregisterAllLocalSources(&p->mediaSession);
    ZetClientMediaSessionUnregisterAllRemoteSources(&p->mediaSession);
    ZetClientMediaSessionDestruct(&p->mediaSession);
    ZetMutexDestruct(&p->lock);
    ZetStringDestruct(&p->displayName);
    ZetVector_ZetUriDestruct(&p->localAddresses);
}

// ---- The call.

ZetLocalParticipantCallResult ZetLocalParticipantCall(ZetLocalParticipant *p, const ZetUri *called) {
    bool restart;
    {
        ZetMutexGuard guard(&p->lock);
        if (p->state != ZET_CALL_STATE_IDLE)
            return ZET_CALL_NOT_IDLE;
        ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_CONNECTING);
        // Held to the end, so that a hang-up meanwhile cannot clean the call up under us.
        ++p->busyCount;
        // If the name cannot be copied it is emptied, so the name of an earlier call is not used
        // to join the wrong conference. The call then goes on as one without a conference name.
        if (ZetStringAssign(&p->conferenceName, &called->user) == nullptr)
            ZetStringAssignCStr(&p->conferenceName, "");
        restart = p->mediaRestartNeeded != ZET_FALSE;
    }
    ZetClientMediaSessionAddRtxFormats(&p->mediaSession);
    SetIceRole(p, ZET_TRUE);
    ZetLocalParticipantCallResult result = ZET_CALL_SENT;
    ZetScipSessionInterface *session = nullptr;
    // When the start fails, mediaRestartNeeded stays set and the next call tries again; it is
    // cleared in the other branch, once the media session runs.
    if (restart && !ZetClientMediaSessionStart(&p->mediaSession)) {
        result = ZET_CALL_RESTART_FAILED;
    } else {
        {
            ZetMutexGuard guard(&p->lock);
            p->mediaRestartNeeded = ZET_FALSE;
        }
        session = static_cast<ZetScipSessionInterface *>(
            p->signaling->operations->createSession(p->signaling, called, nullptr, &p->listener));
        if (session == nullptr)
            result = ZET_CALL_NO_SESSION;
    }
    if (session != nullptr) {
        {
            ZetMutexGuard guard(&p->lock);
            // A hang-up before this point found no session and took no unit for one. Our own unit
            // still holds off the cleanup, which then finds the session stored here, stops it and
            // drops its reference.
            p->session = session; // the creation's reference
            AddSessionReference(session); // ours, for the calls below
        }
        // Everything the invitation carries is set on the session before initiate: capabilities,
        // name, address, endpoint identifier and features.
        ZetLocalParticipantSendCapabilities(p);
        SendDisplayName(p, session);
        if (p->hasLocalUri)
            Ops(session)->setLocalUri(session, p->localUri);
        Ops(session)->setLocalEndpointId(session, ZetStringCStr(&p->endpointId));
        ZetVector_ZetIdentity features;
        bool copied;
        {
            ZetMutexGuard guard(&p->lock);
            copied = ZetVector_ZetIdentityConstructCopy(&features, &p->features) != nullptr;
        }
        // Missing memory for the features does not stop the call; they are left out and the
        // failure is logged.
        if (copied) {
            Ops(session)->setLocalIdentities(session, &features);
            ZetVector_ZetIdentityDestruct(&features);
        } else {
            ZET_LOG_ERROR(gZetClientLogCategory, "No memory for the features of the call");
        }
        if (!Ops(session)->initiate(session, nullptr))
            result = ZET_CALL_INITIATE_FAILED;
        DropSessionReference(session);
    }
    if (result != ZET_CALL_SENT) {
        bool began;
        {
            ZetMutexGuard guard(&p->lock);
            // If a hang-up came first, the state is no longer CONNECTING and that ending runs its
            // course. Terminate follows just for an ending begun here, as it gives back the unit
            // BeginDisconnect took.
            began = p->state == ZET_CALL_STATE_CONNECTING && BeginDisconnect(p, false, ZET_CALL_END_OTHER);
        }
        if (began)
            Terminate(p);
    }
    ZetLocalParticipantLeaveUnit_(p);
    return result;
}

ZetBool ZetLocalParticipantAnswerCall(ZetLocalParticipant *p, const ZetLocalParticipantCallRecord *call) {
    {
        ZetMutexGuard guard(&p->lock);
        // A record kept from an earlier call has another session and is refused; so is any record
        // while there is no session.
        if (call->session != p->session || p->session == nullptr)
            return ZET_FALSE;
        switch (p->state) {
        case ZET_CALL_STATE_AUTHORIZING:
            // Inside incomingCall: the offer handler answers when the callback returns.
            ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_DELAY_ANSWER);
            return ZET_TRUE;
        case ZET_CALL_STATE_WAIT_LOCAL_ANSWER:
            ZetLocalParticipantSetCallState(p, ZET_CALL_STATE_CONNECTED);
            ++p->busyCount;
            break;
        default:
            // A repeated answer, or one in any other state, changes nothing and returns true.
            return ZET_TRUE;
        }
    }
    // The record's own reference keeps the session alive here, and the unit taken above keeps the
    // call from being cleaned up until the answer is complete.
    const bool answered = RunAnswer(p, call->session, &call->names);
    ZetLocalParticipantLeaveUnit_(p);
    return answered ? ZET_TRUE : ZET_FALSE;
}

void ZetLocalParticipantRejectCall(ZetLocalParticipant *p) {
    {
        ZetMutexGuard guard(&p->lock);
        // Just a call not yet answered can be rejected. After an answer inside incomingCall the
        // state is DELAYANSWER, and ZetLocalParticipantHangUp is the way to end it.
        if (p->state != ZET_CALL_STATE_AUTHORIZING && p->state != ZET_CALL_STATE_WAIT_LOCAL_ANSWER)
            return;
        // Cannot refuse, as both states let through above are ones it accepts, so Terminate has a
        // unit to leave. The owner made the decision, so callEnded is not reported.
        BeginDisconnect(p, false, ZET_CALL_END_OTHER);
    }
    Terminate(p);
}

ZetBool ZetLocalParticipantHangUp(ZetLocalParticipant *p) {
    return ZetLocalParticipantEndCall_(p, true, ZET_CALL_END_LOCAL_HANGUP) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetLocalParticipantIsConference(ZetLocalParticipant *p, ZetBool *focus) {
    ZetMutexGuard guard(&p->lock);
    // Outside CONNECTED the result is false and *focus is left as it was, so callers must check
    // the result first.
    if (p->state != ZET_CALL_STATE_CONNECTED)
        return ZET_FALSE;
    *focus = p->focus;
    return ZET_TRUE;
}

// The caller owns the returned reference and must drop it; null means that there is no session.
ZetScipSessionInterface *ZetLocalParticipantGetSession(ZetLocalParticipant *p) { return ReferencedSession(p); }

ZetLocalParticipantCallState ZetLocalParticipantGetCallState(ZetLocalParticipant *p) {
    ZetMutexGuard guard(&p->lock);
    return p->state;
}

ZetBool ZetLocalParticipantSetLocalAddress(ZetLocalParticipant *p, const ZetUri *uri) {
    // The registration is tied to the address, so it is taken back under the old one before the
    // address changes and made again under the new one. Between the two, no listener is registered
    // for incoming calls.
    RegisterListener(p, nullptr);
    if (ZetUriAssign(p->localUri, uri) != nullptr)
        p->hasLocalUri = ZET_TRUE;
    RegisterListener(p, &p->listener);
    return ZET_TRUE;
}

ZetBool ZetLocalParticipantSetDisplayName(ZetLocalParticipant *p, const char *name) {
    // Changes the stored name alone. The far side sees it the next time SendDisplayName runs,
    // which is at an outgoing or incoming call.
    ZetMutexGuard guard(&p->lock);
    return ZetStringAssignCStr(&p->displayName, name != nullptr ? name : "") != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Collects local sources, connections, receive bandwidth and data names into one description and
// sets it on the session. Without a session it does nothing. It takes the lock itself, in short
// sections, so callers must not hold it.
void ZetLocalParticipantSendCapabilities(ZetLocalParticipant *p) {
    ZetScipSessionInterface *session = ReferencedSession(p);
    if (session == nullptr)
        return;
    ZetVector_ZetSource sources;
    ZetVector_ZetConnection connections;
    ZetVector_ZetSourceConstructDefault(&sources, p->allocator);
    ZetVector_ZetConnectionConstructDefault(&connections, p->allocator);
    ZetCapabilities caps;
    bool built = true;
    {
        ZetMutexGuard guard(&p->lock);
        for (ZetLocalSource *s = p->localSources.begin; s != p->localSources.end && built; ++s) {
            // Lock order: the participant's lock first, then the source's. Code that holds a
            // source's lock must not ask for the participant's.
            ZetMutexGuard sourceGuard(&s->impl->lock);
            built = ZetVector_ZetSourcePushBack(&sources, &s->impl->description) != ZET_FALSE;
        }
    }
    // Each step runs just if the ones before it worked. caps is therefore constructed exactly when
    // built is true, and is destructed in that branch alone.
    built = built && ZetClientMediaSessionGetConnections(&p->mediaSession, &connections) &&
            ZetCapabilitiesConstruct(&caps, &sources, &connections,
                                     ZetClientMediaSessionGetMaxReceiveBandwidth(&p->mediaSession), ZET_FALSE,
                                     p->allocator) != nullptr;
    if (built) {
        caps.valid = ZET_TRUE;
        {
            ZetMutexGuard guard(&p->lock);
            ZetGenericDataHandlerTableGetNames(&p->dataHandlers, &caps.extensions);
        }
        caps.extensionsPresent = ZetVector_ZetStringEmpty(&caps.extensions) ? ZET_FALSE : ZET_TRUE;
        Ops(session)->setLocalCapabilities(session, &caps);
        ZetCapabilitiesDestruct(&caps);
    } else {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory to send the local capabilities");
    }
    ZetVector_ZetConnectionDestruct(&connections);
    ZetVector_ZetSourceDestruct(&sources);
    DropSessionReference(session);
}

ZetBool ZetLocalParticipantIsLocalAddress(const ZetLocalParticipant *participant, const ZetUri *uri) {
    for (const ZetUri *a = participant->localAddresses.begin; a != participant->localAddresses.end; ++a)
        if (ZetUriEqual(a, uri))
            return ZET_TRUE;
    return ZET_FALSE;
}

// ---- What the conference calls directly.

void ZetLocalParticipantReportParticipant_(ZetLocalParticipant *p, ZetParticipantReport report,
                                           ZetRemoteParticipant *remote) {
    // Any report other than added or removed is passed on as an update.
    auto callback = report == ZET_PARTICIPANT_REPORT_ADDED     ? p->callbacks.participantAdded
                    : report == ZET_PARTICIPANT_REPORT_REMOVED ? p->callbacks.participantRemoved
                                                               : p->callbacks.participantUpdated;
    if (callback != nullptr)
        callback(p, remote, p->userData);
}

void ZetLocalParticipantRegisterRemoteSource_(ZetLocalParticipant *p, ZetRemoteParticipant *remote,
                                              const ZetRemoteSource *source) {
    // Sources of conference participants take the same path as those of a point-to-point peer, so
    // handles, naming and callbacks are alike for both.
    RegisterPeerSource(p, remote, source);
}

void ZetLocalParticipantUnregisterRemoteSource_(ZetLocalParticipant *p, ZetRemoteParticipant *remote,
                                                ZetRemoteSource *source) {
    UnregisterPeerSource(p, remote, source);
}

void ZetLocalParticipantReportSourceUpdated_(ZetLocalParticipant *p, ZetRemoteParticipant *remote,
                                             ZetRemoteSource *source) {
    if (p->callbacks.sourceUpdated != nullptr)
        p->callbacks.sourceUpdated(p, remote, source, p->userData);
}

ZetCmcpMembershipHandle *ZetLocalParticipantCreateMembership_(ZetLocalParticipant *p, const char *name,
                                                              ZetCmcpMembershipListener *listener) {
    ZetScipSessionInterface *session;
    {
        ZetMutexGuard guard(&p->lock);
        // A membership needs a running session, so outside CONNECTED the result is null. The
        // reference taken here covers the creation call and is dropped right after it.
        if (p->state != ZET_CALL_STATE_CONNECTED || p->session == nullptr)
            return nullptr;
        session = p->session;
        AddSessionReference(session);
    }
    ZetCmcpMembershipHandle *membership =
        p->signaling->operations->createMembership(p->signaling, name, session, listener, nullptr);
    DropSessionReference(session);
    return membership;
}
