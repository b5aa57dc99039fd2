// SCIP sessions: the state machine of one call and its re-initiates. Decisions
// are taken under the session lock; commands go out and the listener is told
// after it is released. The stack lock is never taken under the session lock
// (the stack calls Initiated with its own lock held, and Initiated may call back).
#include "Signaling/Scip/ZetScipSession.h"

#include <cstring>
#include <utility>

#include "Signaling/Scip/ZetScipSignalingInternal.h"
#include "Signaling/ZetScelTranslation.h"

namespace {

// Result codes this side writes into its replies. A peer running this same code feeds them to
// ReasonOfResult, so a 502 sent here ends there as "remote terminated" and a 402 as "misc local
// error".
constexpr int32_t kOk = 200;
constexpr int32_t kBadRequest = 400;
constexpr int32_t kBadCapabilities = 402;
constexpr int32_t kUnknownDialog = 404;
constexpr int32_t kInvalidUpdate = 405;
constexpr int32_t kInvalidState = 407;
constexpr int32_t kUpdateUnderWay = 421;
constexpr int32_t kShuttingDown = 502;
constexpr int32_t kNotExpected = 520;
// Used twice with the same value: as the interval handed to the dialog's refresher and as the
// expiry named in the refresh command that SetRefreshCommand builds.
constexpr uint32_t kRefreshSeconds = 15;
// The protocol name that ProcessGenericCommand compares with; it decides whether a generic command
// goes to the membership stack or to the listener.
constexpr char kCmcp[] = "CMCP";

// Indexed directly by the state value, so the order must follow ZetScipSessionState. There are ten
// names for values 0 to 9 and no bounds check, so a new state needs its name here in the same
// position.
constexpr const char *kStateNames[] = {
    "idle",          "initiating",        "wait remote accept", "authorizing", "wait local answer",
    "wait local accept", "delay accept", "active",             "terminating", "terminated",
};
// Indexed by the update state value in the same way; it serves the incoming and the outgoing
// update state alike.
constexpr const char *kUpdateStateNames[] = {
    "idle", "initiating", "wait local answer", "wait local accept", "wait remote accept",
};
// Indexed by the reason passed to ZetScipSessionDoTerminate, which logs it without a range check;
// the eleven names cover reasons 0 to 10.
constexpr const char *kReasonNames[] = {
    "connection failure", "no response",     "protocol violation", "unauthorized",
    "remote busy",        "remote rejected", "remote terminated",  "session expired",
    "misc local error",   "misc remote error", "terminate completed",
};

const char *StateName(ZetScipSessionState state) {
    return kStateNames[state];
}
const char *UpdateStateName(ZetScipUpdateState state) {
    return kUpdateStateNames[state];
}

ZetLogCategory Log() {
    return ZetScipSessionCategory_();
}

// Steps back from the embedded interface to the session that contains it. This holds only for an
// interface that is the sessionInterface field of a ZetScipSession; no check is made.
ZetScipSession *Of(ZetScipSessionInterface *i) {
    return reinterpret_cast<ZetScipSession *>(reinterpret_cast<char *>(i) - offsetof(ZetScipSession, sessionInterface));
}
// The same step for the dialog embedded in the session; every acknowledgement handler starts with
// it, because the dialog is the pointer it is given.
ZetScipSession *OfDialog(ZetScipDialog *d) {
    return reinterpret_cast<ZetScipSession *>(reinterpret_cast<char *>(d) - offsetof(ZetScipSession, dialog));
}
ZetAllocator *AllocatorOf(const ZetScipSession *s) {
    return s->stack->allocator;
}

// How log lines name a session ("[local/remote/direction]") and its peer.
struct Who {
    int32_t local;
    int32_t remote;
    const char *direction;
    ZetString uri;
    // Takes copies, so the names stay usable after the session has left the stack and may be gone.
    // It takes the session lock itself, so it is built outside the scopes that hold that lock.
    explicit Who(ZetScipSession *s) {
        remote = static_cast<int32_t>(s->dialog.remoteId);
        local = static_cast<int32_t>(s->dialog.localId);
        ZetStringConstructDefault(&uri, AllocatorOf(s));
        ZetMutexGuard hold(&s->lock);
        direction = s->incoming ? "incoming" : "outgoing";
        ZetStringAssign(&uri, &s->remoteUri);
    }
    ~Who() { ZetStringDestruct(&uri); }
    Who(const Who &) = delete;
    Who &operator=(const Who &) = delete;
    const char *Uri() const { return ZetStringCStr(&uri); }
};

// The listener under a shared hold of the guard; skipped after Stop or without a listener.
template <typename Call> void Tell(ZetScipSession *s, Call &&call) {
    // The guard stays held for the whole callback, while the session lock is held just long enough
    // to read the pointer. The callback can therefore call operations that take the session lock,
    // and Stop, which wants the guard exclusively, is kept apart from a running callback.
    if (!ZetSharedLockAcquireShared(&s->listenerGuard))
        return;
    ZetScipSessionListener *listener;
    {
        ZetMutexGuard hold(&s->lock);
        listener = s->listener;
    }
    if (listener != nullptr)
        call(listener, listener->operations);
    ZetSharedLockReleaseShared(&s->listenerGuard);
}

// Reports the end of a termination that was asked for locally. Endings from elsewhere go through
// the terminated callback in ZetScipSessionDoTerminate.
void TellTerminateCompleted(ZetScipSession *s) {
    Tell(s, [s](ZetScipSessionListener *l, const ZetScipSessionListenerOperations *ops) {
        if (ops->terminateCompleted != nullptr)
            ops->terminateCompleted(l, &s->sessionInterface);
    });
}

// With offer true the peer has sent a re-initiate and waits for an answer, which the listener
// gives through SetLocalCapabilities. With offer false the remote side has merely changed, through
// an answer, an update or an update-ack, and nothing is owed.
void TellRemoteUpdated(ZetScipSession *s, ZetBool offer) {
    Tell(s, [s, offer](ZetScipSessionListener *l, const ZetScipSessionListenerOperations *ops) {
        if (ops->remoteUpdated != nullptr)
            ops->remoteUpdated(l, &s->sessionInterface, offer);
    });
}

// Tells how the peer decided on a re-initiate of ours: true comes from ProcessAccept, false from
// ProcessReject.
void TellUpdateCompleted(ZetScipSession *s, ZetBool accepted) {
    Tell(s, [s, accepted](ZetScipSessionListener *l, const ZetScipSessionListenerOperations *ops) {
        if (ops->updateCompleted != nullptr)
            ops->updateCompleted(l, &s->sessionInterface, accepted);
    });
}

// Three codes have a reason of their own and are tested before the range, since 403 also lies
// within 400 to 499. For example 403 gives "remote rejected", 407 gives "misc local error", and
// 504 or 521 fall through to "misc remote error".
uint32_t ReasonOfResult(int32_t result) {
    if (result == 403)
        return ZET_SCIP_REASON_REMOTE_REJECTED;
    if (result == 502)
        return ZET_SCIP_REASON_REMOTE_TERMINATED;
    if (result == 520)
        return ZET_SCIP_REASON_REMOTE_BUSY;
    if (result >= 400 && result < 500)
        return ZET_SCIP_REASON_MISC_LOCAL_ERROR;
    return ZET_SCIP_REASON_MISC_REMOTE_ERROR;
}

// A failed, bogus or missing answer as a reason.
uint32_t ReasonOfAnswer(const ZetScipReply *reply, ZetBool noResponse) {
    // A reply that arrived is judged by its code alone. Without one, the flag separates silence,
    // "no response", from an answer that could not be used, "protocol violation".
    if (reply != nullptr)
        return ReasonOfResult(reply->result);
    return noResponse ? ZET_SCIP_REASON_NO_RESPONSE : ZET_SCIP_REASON_PROTOCOL_VIOLATION;
}

// Turns the listener's refusal into the code for the initiate's reply. Read back by
// ReasonOfResult, forbidden (403) becomes "remote rejected" and busy (520) "remote busy", while
// 521, 504 and the default 500 all become "misc remote error".
int32_t ResultOfRefusal(int32_t kind) {
    switch (kind) {
    case ZET_SCIP_REFUSAL_FORBIDDEN:
        return 403;
    case ZET_SCIP_REFUSAL_BUSY:
        return 520;
    case ZET_SCIP_REFUSAL_UNAVAILABLE:
        return 521;
    case ZET_SCIP_REFUSAL_TIMEOUT:
        return 504;
    default:
        return 500;
    }
}

bool Ok(const ZetScipReply *reply) {
    return reply != nullptr && reply->result == kOk;
}

// True as soon as one connection carries at least one SRTP key. Absent connections, connections
// without SRTP and SRTP entries with no keys all count as no keys.
bool HasKeys(const ZetCapabilities *c) {
    if (!c->connectionsPresent)
        return false;
    for (const ZetConnection *connection = c->connections.begin; connection != c->connections.end; ++connection) {
        const ZetSrtp *srtp = ZetConnectionGetSrtp(connection);
        if (srtp != nullptr && ZetSrtpGetNumKeys(srtp) > 0)
            return true;
    }
    return false;
}

// Compares the transport's type name exactly, case included. A remote without a transport, or a
// transport without a name, counts as unprotected, so the warning is given rather than dropped.
bool OverTls(const ZetRemoteEntity *remote) {
    const ZetTransport *transport = remote->transport;
    return transport != nullptr && (*transport)->typeName != nullptr && strcmp((*transport)->typeName, "TLS") == 0;
}

// Keys went out in a description: said once per session when the signalling itself is not protected.
void WarnOfKeys(ZetScipSession *s, bool keys) {
    if (!keys || OverTls(s->dialog.remote))
        return;
    {
        // The flag is tested and set in one locked step, so two sends at the same time give one
        // warning. The log call follows after the release because Who takes the lock again.
        ZetMutexGuard hold(&s->lock);
        if (s->keysWarned)
            return;
        s->keysWarned = ZET_TRUE;
    }
    Who who(s);
    ZET_LOG_WARNING(Log(), "SRTP keys sent to %s over a signalling transport that is not TLS", who.Uri());
}

// Owns one command body until sent.
struct Body {
    ZetScipCommandBody body;
    bool made = false;
    ~Body() {
        if (made)
            ZetScipCommandBodyDestruct(&body);
    }
};

ZetTransaction *Send(ZetScipSession *s, Body *b, ZetScipDialogResponseCallback handler, void *userData = nullptr) {
    // A builder that failed leaves made false, and that surfaces here as a null transaction.
    // Callers thus have one failure path for "could not build" and "could not send". The handler
    // is null where nobody follows up the outcome.
    if (!b->made)
        return nullptr;
    return ZetScipDialogSendCommand(&s->dialog, &b->body, handler, userData);
}

// The local capabilities as a description; false when they cannot be written.
bool LocalScel(ZetScipSession *s, ZetScelCapabilities *scel) {
    // On true the caller owns scel and must destruct it; on false there is nothing to destruct.
    // The callers read the session's capabilities here with the session lock held.
    return ZetScelCapabilitiesConstructFromGeneric(scel, &s->localCapabilities, AllocatorOf(s)) != nullptr;
}

// Converts into a temporary list first and then assigns it to the message's field. The temporary
// is destructed whether or not the assignment worked.
bool SetIdentities(ZetVector<ZetProtocolIdentity> *out, const ZetVector_ZetIdentity *identities,
                   ZetAllocator *allocator) {
    ZetVector<ZetProtocolIdentity> list;
    ZetContainers::VectorConstructDefault(&list, allocator);
    ZetVector_ZetProtocolIdentityFromIdentities(&list, identities);
    const bool ok = ZetContainers::VectorAssign(out, &list) != nullptr;
    ZetContainers::VectorDestruct(&list);
    return ok;
}

// Builders: under the session lock, reading the local fields.
void BuildAnswer(ZetScipSession *s, Body *b) {
    ZetAllocator *allocator = AllocatorOf(s);
    ZetScipSessionAnswer answer;
    if (ZetScipSessionAnswerConstruct(&answer, &s->localDisplayText, allocator) == nullptr)
        return;
    ZetScelCapabilities scel;
    // From here ok is carried through each step instead of returning early, so that the answer is
    // destructed at the end on every path.
    bool ok = LocalScel(s, &scel);
    if (ok) {
        ok = ZetScipSessionAnswerSetCapabilities(&answer, &scel) != nullptr;
        ZetScelCapabilitiesDestruct(&scel);
    }
    if (ok && s->localCapabilities.focus)
        ZetScipSessionAnswerSetFocusFlag(&answer, ZET_TRUE);
    if (ok && !ZetVector_ZetIdentityEmpty(&s->localIdentities)) {
        ok = SetIdentities(&answer.identity, &s->localIdentities, allocator);
        // The identity field is filled directly and not through a setter, so its presence bit has
        // to be set by hand. The bit differs per message: 0x2 in an answer, 0x4 in an initiate.
        answer.presence |= 0x2u;
    }
    b->made = ok && ZetScipCommandBodyConstructSessionAnswer(&b->body, &answer, allocator) != nullptr;
    ZetScipSessionAnswerDestruct(&answer);
}

// A sessionInitiate with the local description: the first of a call (addressed, with
// the conferences and the focus flag always) or a re-initiate (focus flag only when set).
void BuildInitiate(ZetScipSession *s, Body *b, bool first, const ZetVector_ZetString *conferences) {
    ZetAllocator *allocator = AllocatorOf(s);
    ZetScipSessionInitiate initiate;
    if (ZetScipSessionInitiateConstruct(&initiate, &s->localDisplayText, allocator) == nullptr)
        return;
    ZetScelCapabilities scel;
    bool ok = LocalScel(s, &scel);
    if (ok) {
        ok = ZetScipSessionInitiateSetCapabilities(&initiate, &scel) != nullptr;
        ZetScelCapabilitiesDestruct(&scel);
    }
    // The first initiate states the flag either way. A re-initiate leaves it out when focus is
    // off, and PeerReinitiate on the receiving side reads a missing flag as false, so both forms
    // mean the same.
    if (ok && (first || s->localCapabilities.focus))
        ZetScipSessionInitiateSetFocusFlag(&initiate, s->localCapabilities.focus ? ZET_TRUE : ZET_FALSE);
    // Only the first initiate carries the address, endpoint id, conference list and identities.
    // Optional parts are left out when empty, and the first step that fails skips those after it
    // and leaves the body unmade.
    if (ok && first) {
        ok = ZetScipSessionInitiateSetTo(&initiate, &s->remoteUri) != nullptr;
        if (ok && ZetStringLength(&s->localEndpointId) != 0)
            ok = ZetScipSessionInitiateSetEndpointId(&initiate, &s->localEndpointId) != nullptr;
        if (ok && conferences != nullptr && !ZetVector_ZetStringEmpty(conferences))
            ok = ZetScipSessionInitiateSetConferenceList(&initiate, conferences) != nullptr;
        if (ok && !ZetVector_ZetIdentityEmpty(&s->localIdentities)) {
            ok = SetIdentities(&initiate.identity, &s->localIdentities, allocator);
            initiate.presence |= 0x4u;
        }
    }
    b->made = ok && ZetScipCommandBodyConstructSessionInitiate(&b->body, &initiate, allocator) != nullptr;
    ZetScipSessionInitiateDestruct(&initiate);
}

// Gives BuildInitiate the signature that SendDescription expects of a builder.
void BuildReinitiate(ZetScipSession *s, Body *b) {
    BuildInitiate(s, b, false, nullptr);
}

// An update carries just the description, with no display text, identities or focus flag. That is
// why ProcessUpdate keeps the focus value it already had.
void BuildUpdate(ZetScipSession *s, Body *b) {
    ZetAllocator *allocator = AllocatorOf(s);
    ZetScipSessionUpdate update;
    if (ZetScipSessionUpdateConstruct(&update, allocator) == nullptr)
        return;
    ZetScelCapabilities scel;
    bool ok = LocalScel(s, &scel);
    if (ok) {
        ok = ZetScipSessionUpdateSetCapabilities(&update, &scel) != nullptr;
        ZetScelCapabilitiesDestruct(&scel);
    }
    b->made = ok && ZetScipCommandBodyConstructSessionUpdate(&b->body, &update, allocator) != nullptr;
    ZetScipSessionUpdateDestruct(&update);
}

void BuildAccept(ZetScipSession *s, Body *b) {
    ZetAllocator *allocator = AllocatorOf(s);
    ZetScipSessionAccept accept;
    if (ZetScipSessionAcceptConstruct(&accept, allocator) == nullptr)
        return;
    // An empty endpoint id is left out rather than sent empty; ProcessAccept then keeps the id it
    // learned earlier.
    bool ok = ZetStringLength(&s->localEndpointId) == 0 ||
              ZetScipSessionAcceptSetEndpointId(&accept, &s->localEndpointId) != nullptr;
    b->made = ok && ZetScipCommandBodyConstructSessionAccept(&b->body, &accept, allocator) != nullptr;
    ZetScipSessionAcceptDestruct(&accept);
}

// A reject carries no fields beyond its own kind, so a listener's reason for refusing a
// re-initiate does not travel with it.
void BuildReject(ZetScipSession *s, Body *b) {
    ZetScipSessionReject reject;
    if (ZetScipSessionRejectConstruct(&reject, AllocatorOf(s)) == nullptr)
        return;
    b->made = ZetScipCommandBodyConstructSessionReject(&b->body, &reject, AllocatorOf(s)) != nullptr;
    ZetScipSessionRejectDestruct(&reject);
}

void OnAnswerAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse, void *);
void OnAcceptAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse, void *);
void OnUpdateAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse, void *);
void OnReinitiateAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse, void *);

// Sends a description built under the lock; `sent` is logged with the peer's URI.
bool SendDescription(ZetScipSession *s, void (*build)(ZetScipSession *, Body *), ZetScipDialogResponseCallback handler,
                     const char *sent) {
    Body b;
    bool keys;
    {
        ZetMutexGuard hold(&s->lock);
        build(s, &b);
        // Read in the same locked scope as the build, so the warning speaks of the capabilities
        // that went out and not of ones set a moment later.
        keys = HasKeys(&s->localCapabilities);
    }
    if (Send(s, &b, handler) == nullptr)
        return false;
    Who who(s);
    ZET_LOG_INFO(Log(), sent, who.Uri());
    WarnOfKeys(s, keys);
    return true;
}

bool SendAnswer(ZetScipSession *s) {
    return SendDescription(s, BuildAnswer, OnAnswerAck, "Sent an answer to %s");
}

bool SendReinitiate(ZetScipSession *s) {
    return SendDescription(s, BuildReinitiate, OnReinitiateAck, "Sent an initiate to %s");
}

bool SendUpdate(ZetScipSession *s) {
    return SendDescription(s, BuildUpdate, OnUpdateAck, "Sent an update to %s");
}

// Reports success in both cases: a failed accept ends the session.
bool SendAccept(ZetScipSession *s) {
    Body b;
    {
        ZetMutexGuard hold(&s->lock);
        BuildAccept(s, &b);
    }
    Who who(s);
    if (Send(s, &b, OnAcceptAck) != nullptr) {
        ZET_LOG_INFO(Log(), "Sent an accept to %s", who.Uri());
    } else {
        ZET_LOG_INFO(Log(), "Terminating session [%d/%d/%s] towards %s as SendAccept failed", who.local, who.remote,
                     who.direction, who.Uri());
        // The state may already be active when this runs, so the listener is told of the ending;
        // the return value does not show it.
        ZetScipSessionDoTerminate(s, ZET_SCIP_REASON_CONNECTION_FAILURE, ZET_TRUE);
    }
    return true;
}

// What SetLocalCapabilities decided to send.
struct Sends {
    bool reinitiate = false;
    bool answer = false;
    bool update = false;
    bool accept = false;
};

// Turns the stored local capabilities into whatever message the current state calls for.
// SetLocalCapabilities uses it, and so do ProcessAccept and AcceptUpdate to run a postponed
// re-initiate. The result says whether the state allowed an action, not whether the send worked:
// it is true even after a failed send.
ZetBool SendCapabilities(ZetScipSession *s) {
    Sends sends;
    const char *line = nullptr;
    ZetScipSessionState state;
    {
        ZetMutexGuard hold(&s->lock);
        state = s->state;
        switch (state) {
        case ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT:
        case ZET_SCIP_SESSION_WAIT_LOCAL_ACCEPT:
            // Pending together with an idle update state marks an update sent during set-up.
            // ProcessAccept relies on this pair to see that an incoming accept still concerns the
            // call itself and not a re-initiate.
            s->outgoingUpdateState = ZET_SCIP_UPDATE_IDLE;
            s->outgoingUpdatePending = ZET_TRUE;
            sends.update = true;
            line = "SetLocalCapabilities called while session was being setup;Sending an update to %s";
            break;
        case ZET_SCIP_SESSION_AUTHORIZING:
        case ZET_SCIP_SESSION_WAIT_LOCAL_ANSWER:
            // Authorizing occurs here when the listener supplies its capabilities from inside the
            // Initiated callback. IncomingSetUp then finds the session already waiting for the
            // local accept and leaves that state alone.
            s->state = ZET_SCIP_SESSION_WAIT_LOCAL_ACCEPT;
            sends.answer = true;
            break;
        case ZET_SCIP_SESSION_DELAY_ACCEPT:
            // Accept was called before there was an answer to send. The capabilities now supply
            // it, so answer and accept go out together and the call becomes active in one step.
            s->state = ZET_SCIP_SESSION_ACTIVE;
            sends.answer = sends.accept = true;
            break;
        case ZET_SCIP_SESSION_ACTIVE:
            // An offer from the peer that still lacks its answer comes first: the new capabilities
            // are used as that answer, even if an update of ours is also pending.
            if (s->incomingUpdatePending && s->incomingUpdateState == ZET_SCIP_UPDATE_WAIT_LOCAL_ANSWER) {
                s->incomingUpdateState = ZET_SCIP_UPDATE_WAIT_LOCAL_ACCEPT;
                sends.answer = true;
                line = "Incoming re-initiate pending; Sending an answer to %s";
            } else if (s->outgoingUpdatePending) {
                // Just a flag is kept, not the capabilities. Three calls while an update is
                // pending therefore lead to one later re-initiate, built from the newest
                // capabilities.
                s->postponedReinitiate = ZET_TRUE;
                line = "SetLocalCapabilities called while outgoing update pending;Postponing re-initiate towards %s";
            } else {
                s->outgoingUpdateState = ZET_SCIP_UPDATE_INITIATING;
                s->outgoingUpdatePending = ZET_TRUE;
                sends.reinitiate = true;
                line = "SetLocalCapabilities called while no outgoing update pending;Starting a new re-initiate to %s";
            }
            break;
        default:
            break;
        }
    }
    Who who(s);
    // Set-up answers have no line of their own, so the answer flag is tested as well. What remains
    // is idle, initiating, terminating and terminated, where nothing is sent.
    if (line == nullptr && !sends.answer) {
        ZET_LOG_DEBUG(Log(), "SetLocalCapabilities called in an invalid state (%s);No action to %s", StateName(state),
                      who.Uri());
        return ZET_FALSE;
    }
    if (line != nullptr)
        ZET_LOG_DEBUG(Log(), line, who.Uri());
    // The order matters for a delayed accept: the answer must precede the accept. The chain stops
    // at the first failure, so no accept follows an answer that could not be sent.
    const bool sent = (!sends.reinitiate || SendReinitiate(s)) && (!sends.answer || SendAnswer(s)) &&
                      (!sends.update || SendUpdate(s)) && (!sends.accept || SendAccept(s));
    if (!sent) {
        // Nothing reached the peer, so no acknowledgement will come to close the update. Clearing
        // it here keeps later calls from being postponed behind it.
        ZetMutexGuard hold(&s->lock);
        if (s->outgoingUpdateState == ZET_SCIP_UPDATE_INITIATING)
            s->outgoingUpdateState = ZET_SCIP_UPDATE_IDLE;
        s->outgoingUpdatePending = ZET_FALSE;
    }
    return ZET_TRUE;
}

// Capabilities received from the peer, or false when they do not translate.
bool Translate(ZetScipSession *s, const ZetScelCapabilities *scel, ZetBool focus, ZetCapabilities *out) {
    if (ZetCapabilitiesConstructFromScel(out, scel, ZetTransportManagerGetGlobal(), AllocatorOf(s)) == nullptr)
        return false;
    out->focus = focus;
    return true;
}

// The last step of every ending. The stack's reference to the session may be the last one, so
// callers do not touch the session afterwards unless they hold a reference of their own.
void StopAndRemove(ZetScipSession *s) {
    ZetScipDialogStopRefresher(&s->dialog);
    ZetScipSignalingStackRemoveDialog(s->stack, s->dialog.localId);
}

// A failed incoming set-up: the session ends unreported and leaves the stack.
void EndSetUp(ZetScipSession *s) {
    {
        // The state is set directly instead of through ZetScipSessionDoTerminate, so no terminated
        // callback is made. The peer learns of the failure from the code already placed in the
        // reply.
        ZetMutexGuard hold(&s->lock);
        s->state = ZET_SCIP_SESSION_TERMINATED;
    }
    StopAndRemove(s);
}

// Handles the first initiate of an incoming call: translate the description, store what the peer
// sent, offer the session to a listener, then settle the state according to what the listener did
// during the callback. Each failure sets the reply's result and takes the session off the stack.
void IncomingSetUp(ZetScipSession *s, const char *from, const ZetScipSessionInitiate *initiate, ZetScipReply *reply) {
    {
        Who who(s);
        ZET_LOG_INFO(Log(), "Received a new initiate for session [%d/%d/%s] from %s", who.local, who.remote,
                     who.direction, who.Uri());
    }
    const ZetBool *flag = ZetScipSessionInitiateGetFocusFlag(initiate);
    const ZetBool focus = flag != nullptr && *flag ? ZET_TRUE : ZET_FALSE;
    ZetCapabilities caps;
    // Done before any state change or listener call, so a bad description ends the session without
    // the application ever seeing it.
    if (!Translate(s, &initiate->capabilities, focus, &caps)) {
        Who who(s);
        ZET_LOG_ERROR(Log(), "SessionCapabilities failed to construct: [%d/%d/%s] from %s", who.local, who.remote,
                      who.direction, who.Uri());
        ZET_LOG_ERROR(Log(), "Received invalid capabilities in initiate from %s", who.Uri());
        reply->result = kBadCapabilities;
        EndSetUp(s);
        return;
    }
    const ZetString *endpoint = ZetScipSessionInitiateGetEndpointId(initiate);
    const ZetString *to = ZetScipSessionInitiateGetTo(initiate);
    bool stored;
    {
        ZetMutexGuard hold(&s->lock);
        // The assignments are chained, so the first one to fail leaves stored false, the offer is
        // skipped and the peer gets 400. An absent To is no failure, and an absent endpoint id is
        // replaced by the sender's address.
        stored = ZetCapabilitiesAssign(&s->remoteCapabilities, &caps) != nullptr &&
                 ZetStringAssign(&s->remoteDisplayText, &initiate->displayText) != nullptr &&
                 ZetStringAssignCStr(&s->remoteUri, from) != nullptr &&
                 (to == nullptr || ZetStringAssign(&s->remoteTo, to) != nullptr) &&
                 (endpoint != nullptr ? ZetStringAssign(&s->remoteEndpointId, endpoint)
                                      : ZetStringAssignCStr(&s->remoteEndpointId, from)) != nullptr;
        // Cleared first because the protocol identities are converted into the existing vector; a
        // session starts with it empty, but the same pair of steps serves ProcessAnswer later in
        // the call.
        ZetVector_ZetIdentityClear(&s->remoteIdentities);
        ZetVector_ZetIdentityFromProtocolIdentities(&s->remoteIdentities, &initiate->identity);
        s->state = ZET_SCIP_SESSION_AUTHORIZING;
    }
    ZetCapabilitiesDestruct(&caps);
    // Points into the received command, so it is good only for the duration of this call; null
    // means that the peer sent no list.
    const ZetVector_ZetString *conferences =
        (initiate->presence & 0x1u) != 0 ? &initiate->conferenceList : nullptr;
    bool offered = false;
    int32_t refusal = ZET_SCIP_REFUSAL_NONE;
    // The guard is held as in Tell, since the offer calls into the application. If it cannot be
    // had, the session was stopped in the meantime and is treated as having no listener.
    if (stored && ZetSharedLockAcquireShared(&s->listenerGuard)) {
        // The listener is stored before Initiated runs: it may call back into the session.
        offered = ZetScipSignalingStackOfferSession(s->stack, to != nullptr ? ZetStringCStr(to) : nullptr,
                                                    &s->sessionInterface, focus, conferences, &s->listener,
                                                    &refusal) != ZET_FALSE;
        ZetSharedLockReleaseShared(&s->listenerGuard);
    }
    if (!offered) {
        Who who(s);
        ZET_LOG_ERROR(Log(), "No listener for session [%d/%d/%s] from %s", who.local, who.remote, who.direction,
                      who.Uri());
        reply->result = kBadRequest;
        EndSetUp(s);
        return;
    }
    // A listener was found but turned the call down. This differs from the case above: the peer
    // gets the listener's own reason, for example 520 for busy, instead of 400.
    if (refusal != ZET_SCIP_REFUSAL_NONE) {
        reply->result = ResultOfRefusal(refusal);
        {
            Who who(s);
            ZET_LOG_DEBUG(Log(), "Initiated callback returned failure for %s, terminating session", who.Uri());
        }
        bool remove;
        {
            ZetMutexGuard hold(&s->lock);
            // The callback may have moved the session on before refusing. If it called Terminate,
            // for instance, the state is terminating and the removal is left to OnTerminateAck.
            remove = s->state == ZET_SCIP_SESSION_AUTHORIZING || s->state == ZET_SCIP_SESSION_DELAY_ACCEPT;
        }
        if (remove)
            EndSetUp(s);
        return;
    }
    bool accept = false;
    bool live;
    {
        ZetMutexGuard hold(&s->lock);
        // Reads back what the callback did. Still authorizing means that no capabilities were
        // given yet; delay accept means that Accept was called early, and the accept goes out now.
        // Any other state was set by an operation inside the callback and stands.
        if (s->state == ZET_SCIP_SESSION_AUTHORIZING) {
            s->state = ZET_SCIP_SESSION_WAIT_LOCAL_ANSWER;
        } else if (s->state == ZET_SCIP_SESSION_DELAY_ACCEPT) {
            s->state = ZET_SCIP_SESSION_ACTIVE;
            accept = true;
        }
        // Taken together with the state so that a session the callback has already ended does not
        // get a refresher started.
        live = s->state != ZET_SCIP_SESSION_TERMINATING && s->state != ZET_SCIP_SESSION_TERMINATED;
    }
    if (accept)
        SendAccept(s);
    if (live)
        ZetScipDialogStartRefresher(&s->dialog, kRefreshSeconds);
}

// Handles an initiate on an active call that lists receive sources. Each source makes its own
// callback: a source 5 without the enabled attribute leads to showSource for 5, and a source 7
// with enabled false to hideSource for 7. The reply is left as it came.
void ShowCommand(ZetScipSession *s, const ZetScelCapabilities *caps) {
    {
        Who who(s);
        ZET_LOG_DEBUG(Log(), "Received a show command from %s", who.Uri());
    }
    for (const ZetScelReceiveSource *r = caps->receiveSources.begin; r != caps->receiveSources.end; ++r) {
        // A missing attribute counts as enabled; a source is hidden only when the peer says so
        // outright.
        const bool enabled = (r->attributePresence & 0x1u) == 0 || r->enabled;
        // Zeroed first, so a shown source without parameters reaches the listener with defaults
        // rather than leftovers of the previous one.
        ZetShowParams params{};
        if (enabled && (r->presence & 0x1u) != 0)
            ZetShowParamsFromProtocolShowParameters(&params, &r->params);
        // The callback runs before Tell returns, which is why it may refer to params on this stack
        // frame; a listener has to copy what it wants to keep.
        Tell(s, [s, r, enabled, &params](ZetScipSessionListener *l, const ZetScipSessionListenerOperations *ops) {
            if (enabled && ops->showSource != nullptr)
                ops->showSource(l, &s->sessionInterface, r->sourceId, &params);
            else if (!enabled && ops->hideSource != nullptr)
                ops->hideSource(l, &s->sessionInterface, r->sourceId);
        });
    }
}

void PeerReinitiate(ZetScipSession *s, const ZetScipSessionInitiate *initiate, ZetScipReply *reply) {
    const ZetBool *flag = ZetScipSessionInitiateGetFocusFlag(initiate);
    ZetCapabilities caps;
    if (!Translate(s, &initiate->capabilities, flag != nullptr && *flag ? ZET_TRUE : ZET_FALSE, &caps)) {
        ZetScipUpdateState in;
        {
            ZetMutexGuard hold(&s->lock);
            in = s->incomingUpdateState;
        }
        Who who(s);
        ZET_LOG_ERROR(Log(), "Received invalid capabilities in update state (%s) from %s", UpdateStateName(in),
                      who.Uri());
        reply->result = kBadCapabilities;
        return;
    }
    // Under the lock just one incoming re-initiate can be taken. It stays pending from here
    // through the local answer until AcceptUpdate closes it, and a second offer in that time gets
    // 421.
    bool taken = false;
    ZetScipUpdateState in;
    {
        // The offer is stored even when refused: the peer's latest description stands.
        ZetMutexGuard hold(&s->lock);
        ZetCapabilitiesAssign(&s->remoteCapabilities, &caps);
        in = s->incomingUpdateState;
        if (in == ZET_SCIP_UPDATE_IDLE && !s->incomingUpdatePending) {
            s->incomingUpdateState = ZET_SCIP_UPDATE_WAIT_LOCAL_ANSWER;
            s->incomingUpdatePending = ZET_TRUE;
            taken = true;
        }
    }
    ZetCapabilitiesDestruct(&caps);
    Who who(s);
    if (!taken) {
        ZET_LOG_INFO(Log(), "Received an re-initiate in an invalid in update state (%s) from %s", UpdateStateName(in),
                     who.Uri());
        reply->result = kUpdateUnderWay;
        return;
    }
    ZET_LOG_DEBUG(Log(), "Received a re-initiate from %s", who.Uri());
    // The reply is complete before the listener is told, because the listener may answer at once
    // by calling SetLocalCapabilities from its callback.
    reply->result = kOk;
    ZET_LOG_INFO(Log(), "Calling RemoteUpdated with offer set to TRUE for %s", who.Uri());
    TellRemoteUpdated(s, ZET_TRUE);
}

// One command kind serves four purposes, told apart by state and content. With capabilities it
// starts a call when idle, and when active it is a show command or a re-initiate. Without
// capabilities it is a refresh of a call under way. Whatever fits none of these gets 407.
void ProcessInitiate(ZetScipSession *s, const char *from, const ZetScipSessionInitiate *initiate,
                     ZetScipReply *reply) {
    // Bit 0x2 of an initiate's presence marks the capabilities; a refresh command lacks them.
    const bool caps = (initiate->presence & 0x2u) != 0;
    ZetScipSessionState state;
    {
        ZetMutexGuard hold(&s->lock);
        state = s->state;
    }
    if (state == ZET_SCIP_SESSION_IDLE && caps) {
        IncomingSetUp(s, from, initiate, reply);
        return;
    }
    if (state == ZET_SCIP_SESSION_ACTIVE && caps) {
        const ZetVector<ZetScelReceiveSource> *sources = ZetScelCapabilitiesGetReceiveSources(&initiate->capabilities);
        // A non-empty list of receive sources makes it a show command. An empty list counts as
        // none, so such an initiate is treated as a re-initiate.
        if (sources != nullptr && sources->begin != sources->end)
            ShowCommand(s, &initiate->capabilities);
        else
            PeerReinitiate(s, initiate, reply);
        return;
    }
    Who who(s);
    switch (state) {
    case ZET_SCIP_SESSION_INITIATING:
    case ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT:
    case ZET_SCIP_SESSION_WAIT_LOCAL_ANSWER:
    case ZET_SCIP_SESSION_WAIT_LOCAL_ACCEPT:
    case ZET_SCIP_SESSION_DELAY_ACCEPT:
    case ZET_SCIP_SESSION_ACTIVE:
        // Capabilities during set-up land here too and fall through to the 407 below, since a new
        // offer is accepted only when idle or active.
        if (!caps) {
            ZET_LOG_INFO(Log(), "Received a refresh initiate from %s", who.Uri());
            ZetScipDialogMarkAlive(&s->dialog);
            return;
        }
        break;
    case ZET_SCIP_SESSION_TERMINATING:
        ZET_LOG_INFO(Log(), "Received an initiate from %s while shutting down", who.Uri());
        reply->result = kShuttingDown;
        return;
    default:
        break;
    }
    ZET_LOG_INFO(Log(), "Received an initiate from %s in invalid state (%s)", who.Uri(), StateName(state));
    reply->result = kInvalidState;
}

// An answer belongs to a re-initiate of ours if one is pending, and otherwise to the first
// initiate. The case is chosen and the state advanced under one lock; logging, the reply and the
// callback follow after it.
void ProcessAnswer(ZetScipSession *s, const ZetScipSessionAnswer *answer, ZetScipReply *reply) {
    const ZetBool *flag = ZetScipSessionAnswerGetFocusFlag(answer);
    ZetCapabilities caps;
    // Translated ahead of the lock because it is needed in two of the cases only, but its result
    // decides whether the state may advance. If it fails, the state stays where it was and the
    // peer gets 402.
    const bool translated = Translate(s, &answer->capabilities, flag != nullptr && *flag ? ZET_TRUE : ZET_FALSE, &caps);
    enum class Case { kReinitiate, kBadReinitiate, kDeferred, kInitiate, kBadInitiate } what;
    ZetScipSessionState state;
    ZetScipUpdateState out;
    {
        ZetMutexGuard hold(&s->lock);
        state = s->state;
        out = s->outgoingUpdateState;
        // The pending update is tested first, so the session state does not matter while one is
        // open. A deferred terminate counts only without a pending update, and what then remains
        // is judged by whether the session is initiating.
        if (s->outgoingUpdatePending)
            what = out == ZET_SCIP_UPDATE_INITIATING ? Case::kReinitiate : Case::kBadReinitiate;
        else if (s->deferredTerminate && state == ZET_SCIP_SESSION_TERMINATING)
            what = Case::kDeferred;
        else
            what = state == ZET_SCIP_SESSION_INITIATING ? Case::kInitiate : Case::kBadInitiate;
        const bool good = what == Case::kReinitiate || what == Case::kInitiate;
        if (what == Case::kDeferred) {
            // Cleared under the lock so that only one of this method and OnInitiateAck, whichever
            // comes first, carries out the deferred terminate.
            s->deferredTerminate = ZET_FALSE;
        } else if (good && translated) {
            if (what == Case::kReinitiate)
                s->outgoingUpdateState = ZET_SCIP_UPDATE_WAIT_REMOTE_ACCEPT;
            else
                s->state = ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT;
            ZetCapabilitiesAssign(&s->remoteCapabilities, &caps);
            ZetStringAssign(&s->remoteDisplayText, &answer->displayText);
            ZetVector_ZetIdentityClear(&s->remoteIdentities);
            ZetVector_ZetIdentityFromProtocolIdentities(&s->remoteIdentities, &answer->identity);
        }
    }
    // Destructed only if it was constructed; the session keeps its own assigned copy in the cases
    // that took it.
    if (translated)
        ZetCapabilitiesDestruct(&caps);
    Who who(s);
    switch (what) {
    case Case::kBadReinitiate:
        ZET_LOG_INFO(Log(), "Received answer for the re-initiate in an invalid out update state (%s) from %s",
                     UpdateStateName(out), who.Uri());
        reply->result = kInvalidState;
        return;
    case Case::kBadInitiate:
        ZET_LOG_INFO(Log(), "Received answer for the initiate in an invalid state (%s) from %s", StateName(state),
                     who.Uri());
        reply->result = kNotExpected;
        return;
    case Case::kDeferred:
        ZET_LOG_INFO(Log(), "Processing a deferred Terminate upon receiving an answer from %s", who.Uri());
        reply->result = kShuttingDown;
        // Told here, so the ending below is called without reporting. Otherwise the listener would
        // hear of the same termination twice.
        TellTerminateCompleted(s);
        ZET_LOG_DEBUG(Log(), "Processing a deferred terminate for session [%d/%d/%s] towards %s on answer", who.local,
                      who.remote, who.direction, who.Uri());
        ZetScipSessionDoTerminate(s, ZET_SCIP_REASON_CONNECTION_FAILURE, ZET_FALSE);
        return;
    case Case::kReinitiate:
        ZET_LOG_INFO(Log(), "Received answer for the re-initiate from %s", who.Uri());
        break;
    case Case::kInitiate:
        ZET_LOG_INFO(Log(), "Received answer for the initiate from %s", who.Uri());
        break;
    }
    if (!translated) {
        ZET_LOG_ERROR(Log(), "Received invalid capabilities in answer from %s", who.Uri());
        reply->result = kBadCapabilities;
        return;
    }
    ZET_LOG_INFO(Log(), "Calling RemoteUpdated with offer set to FALSE for %s", who.Uri());
    TellRemoteUpdated(s, ZET_FALSE);
}

// An accept either completes the set-up or closes our pending re-initiate. Unlike an answer it
// changes nothing about the remote capabilities; it may bring a new endpoint id.
void ProcessAccept(ZetScipSession *s, const ZetScipSessionAccept *accept, ZetScipReply *reply) {
    enum class Case { kInitiate, kBadInitiate, kReinitiate, kBadReinitiate } what;
    ZetScipSessionState state;
    ZetScipUpdateState out;
    bool postponed = false;
    {
        ZetMutexGuard hold(&s->lock);
        state = s->state;
        out = s->outgoingUpdateState;
        // A pending update whose state is idle is one sent during set-up, so the accept still
        // belongs to the call. Example: an update goes out while waiting for the remote accept;
        // the accept arrives before the update-ack and still makes the session active.
        if (!s->outgoingUpdatePending || out == ZET_SCIP_UPDATE_IDLE) {
            what = state == ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT ? Case::kInitiate : Case::kBadInitiate;
            if (what == Case::kInitiate)
                s->state = ZET_SCIP_SESSION_ACTIVE;
        } else {
            what = out == ZET_SCIP_UPDATE_WAIT_REMOTE_ACCEPT ? Case::kReinitiate : Case::kBadReinitiate;
            if (what == Case::kReinitiate) {
                s->outgoingUpdateState = ZET_SCIP_UPDATE_IDLE;
                s->outgoingUpdatePending = ZET_FALSE;
                // Read and cleared in one step, so the postponed re-initiate is started once.
                postponed = std::exchange(s->postponedReinitiate, ZET_FALSE) != ZET_FALSE;
            }
        }
        const ZetString *endpoint = ZetScipSessionAcceptGetEndpointId(accept);
        // An accept that came in the wrong state must not alter the session, so the endpoint id is
        // taken only in the two good cases.
        if ((what == Case::kInitiate || what == Case::kReinitiate) && endpoint != nullptr)
            ZetStringAssign(&s->remoteEndpointId, endpoint);
    }
    Who who(s);
    switch (what) {
    case Case::kBadInitiate:
        ZET_LOG_INFO(Log(), "Received accept for the initiate in an invalid state (%s) from %s", StateName(state),
                     who.Uri());
        reply->result = kInvalidState;
        return;
    case Case::kBadReinitiate:
        ZET_LOG_INFO(Log(), "Received accept for the re-initiate in an invalid out update state (%s) from %s",
                     UpdateStateName(out), who.Uri());
        reply->result = kInvalidState;
        return;
    case Case::kInitiate:
        ZET_LOG_INFO(Log(), "Received accept for the initiate from %s", who.Uri());
        Tell(s, [s](ZetScipSessionListener *l, const ZetScipSessionListenerOperations *ops) {
            if (ops->accepted != nullptr)
                ops->accepted(l, &s->sessionInterface);
        });
        break;
    case Case::kReinitiate:
        ZET_LOG_INFO(Log(), "Received accept for the re-initiate from %s", who.Uri());
        // The listener hears that the old update is complete before a postponed one is started
        // below, so the results reach it in order.
        TellUpdateCompleted(s, ZET_TRUE);
        break;
    }
    if (postponed) {
        ZET_LOG_DEBUG(Log(), "Doing the post-poned re-initiate to %s", who.Uri());
        // Runs with the lock released and goes by the state of that moment. Normally this is
        // active with nothing pending, and a new re-initiate goes out with the latest local
        // capabilities.
        SendCapabilities(s);
    }
}

// A rejected re-initiate just closes the update, and the call goes on with the listener told. A
// rejected first initiate ends the session. For the latter the state is not touched under the
// lock, since ZetScipSessionDoTerminate needs to see the old one.
void ProcessReject(ZetScipSession *s, ZetScipReply *reply) {
    enum class Case { kReinitiate, kBadReinitiate, kInitiate, kBadInitiate } what;
    ZetScipSessionState state;
    ZetScipUpdateState out;
    {
        ZetMutexGuard hold(&s->lock);
        state = s->state;
        out = s->outgoingUpdateState;
        if (s->outgoingUpdatePending) {
            what = out == ZET_SCIP_UPDATE_WAIT_REMOTE_ACCEPT ? Case::kReinitiate : Case::kBadReinitiate;
            if (what == Case::kReinitiate) {
                s->outgoingUpdateState = ZET_SCIP_UPDATE_IDLE;
                s->outgoingUpdatePending = ZET_FALSE;
            }
        } else {
            what = state == ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT ? Case::kInitiate : Case::kBadInitiate;
        }
    }
    Who who(s);
    switch (what) {
    case Case::kReinitiate:
        ZET_LOG_INFO(Log(), "Received reject for the re-initiate from %s", who.Uri());
        TellUpdateCompleted(s, ZET_FALSE);
        return;
    case Case::kBadReinitiate:
        ZET_LOG_INFO(Log(), "Received reject for the re-initiate in an invalid out update state (%s) from %s",
                     UpdateStateName(out), who.Uri());
        reply->result = kInvalidState;
        return;
    case Case::kInitiate:
        ZET_LOG_INFO(Log(), "Received reject for the initiate from %s, Terminating the session", who.Uri());
        ZET_LOG_DEBUG(Log(), "Terminating session [%d/%d/%s] towards %s on session reject", who.local, who.remote,
                      who.direction, who.Uri());
        ZetScipSessionDoTerminate(s, ZET_SCIP_REASON_REMOTE_REJECTED, ZET_TRUE);
        return;
    case Case::kBadInitiate:
        ZET_LOG_INFO(Log(), "Received reject for the initiate in an invalid state (%s) from %s", StateName(state),
                     who.Uri());
        reply->result = kInvalidState;
        return;
    }
}

// Takes a changed description while a call is still being set up; no answer follows. The listener
// is told even if the description was absent or did not translate, as the state alone decides
// whether the update is taken.
void ProcessUpdate(ZetScipSession *s, const ZetScipSessionUpdate *update, ZetScipReply *reply) {
    ZetCapabilities caps;
    // Absent or untranslatable capabilities leave the remote ones as they were.
    const bool translated = (update->presence & 0x1u) != 0 && Translate(s, &update->capabilities, ZET_FALSE, &caps);
    ZetScipSessionState state;
    bool taken;
    {
        ZetMutexGuard hold(&s->lock);
        state = s->state;
        // Set-up states only. On an active call a change has to come as a re-initiate, and an
        // update gets 405.
        taken = state == ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT || state == ZET_SCIP_SESSION_AUTHORIZING ||
                state == ZET_SCIP_SESSION_WAIT_LOCAL_ACCEPT;
        if (taken && translated) {
            caps.focus = s->remoteCapabilities.focus; // an update does not carry it
            ZetCapabilitiesAssign(&s->remoteCapabilities, &caps);
        }
    }
    if (translated)
        ZetCapabilitiesDestruct(&caps);
    Who who(s);
    if (!taken) {
        ZET_LOG_ERROR(Log(), "Received update in an invalid state (%s) from %s", StateName(state), who.Uri());
        reply->result = kInvalidUpdate;
        return;
    }
    ZET_LOG_INFO(Log(), "Calling RemoteUpdated with offer set to FALSE for %s", who.Uri());
    TellRemoteUpdated(s, ZET_FALSE);
}

// A terminate for an ended session gets 404. If this side is terminating too, the reply is left
// alone and the listener is not told here, because our own terminate or a deferred one completes
// the ending.
void ProcessTerminate(ZetScipSession *s, ZetScipReply *reply) {
    ZetScipSessionState state;
    {
        ZetMutexGuard hold(&s->lock);
        state = s->state;
    }
    if (state == ZET_SCIP_SESSION_TERMINATED) {
        reply->result = kUnknownDialog;
        return;
    }
    if (state == ZET_SCIP_SESSION_TERMINATING)
        return;
    {
        Who who(s);
        ZET_LOG_INFO(Log(), "Received terminate for session [%d/%d/%s] from %s, Terminating the session", who.local,
                     who.remote, who.direction, who.Uri());
    }
    ZetScipSessionDoTerminate(s, ZET_SCIP_REASON_REMOTE_TERMINATED, ZET_TRUE);
}

void ProcessGenericCommand(ZetScipSession *s, const ZetScipGenericCommand *command) {
    const char *protocol = ZetStringCStr(&command->protocol);
    const char *content = ZetStringCStr(&command->content);
    const ZetSizeT length = ZetStringLength(&command->content);
    // Commands for the membership stack are handed straight to it and never reach the listener's
    // genericCommand. No session state is checked for either route.
    if (strcmp(protocol, kCmcp) == 0) {
        ZetCmcpSignalingStackProcessTunneledPacket(&s->stack->cmcpStack, &s->cmcpSession, content, length);
        return;
    }
    // Protocol and content point into the received command, so they are valid only during the
    // callback. The length is passed along with the content.
    Tell(s, [&](ZetScipSessionListener *l, const ZetScipSessionListenerOperations *ops) {
        if (ops->genericCommand != nullptr)
            ops->genericCommand(l, &s->sessionInterface, protocol, content, length);
    });
}

// Answers to our commands.
void OnInitiateAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse, void *) {
    ZetScipSession *s = OfDialog(dialog);
    bool deferred = false;
    {
        ZetMutexGuard hold(&s->lock);
        // Tested before the reply is looked at, so even a successful initiate is ended if
        // Terminate was called in the meantime.
        if (s->deferredTerminate && s->state == ZET_SCIP_SESSION_TERMINATING) {
            s->deferredTerminate = ZET_FALSE;
            deferred = true;
        }
    }
    uint32_t reason;
    if (deferred) {
        {
            Who who(s);
            ZET_LOG_INFO(Log(), "Processing a deferred Terminate upon receiving initiate-ack for session [%d/%d/%s] from %s",
                         who.local, who.remote, who.direction, who.Uri());
        }
        TellTerminateCompleted(s);
        reason = ZET_SCIP_REASON_CONNECTION_FAILURE;
    } else if (Ok(reply) && (reply->headerInfo.dialogId.presence & 0x1u) != 0) {
        {
            // The dialog's remote id is written under the stack lock, not the session lock. No
            // session lock is held at this point, which keeps the lock order of this code.
            ZetMutexGuard hold(&s->stack->lock);
            dialog->remoteId = reply->headerInfo.dialogId.remote;
        }
        // Started only now, when the peer has confirmed the dialog and its id is known.
        ZetScipDialogStartRefresher(dialog, kRefreshSeconds);
        Who who(s);
        ZET_LOG_INFO(Log(), "Received an initiate-ack for session [%d/%d/%s] from %s", who.local, who.remote,
                     who.direction, who.Uri());
        return;
    } else if (Ok(reply)) {
        // Success without a dialog id is unusable, because the session would not know how the peer
        // names the dialog.
        reason = ZET_SCIP_REASON_PROTOCOL_VIOLATION;
    } else {
        if (reply != nullptr) {
            Who who(s);
            ZET_LOG_INFO(Log(), "Received an initiate-nack for session [%d/%d/%s] from %s", who.local, who.remote,
                         who.direction, who.Uri());
        }
        reason = ReasonOfAnswer(reply, noResponse);
    }
    {
        Who who(s);
        ZET_LOG_INFO(Log(), "Terminating session [%d/%d/%s] towards %s on initiate nack", who.local, who.remote,
                     who.direction, who.Uri());
    }
    // In the deferred case terminateCompleted has been called above, so the ending is not reported
    // again and its reason appears in the log alone.
    ZetScipSessionDoTerminate(s, reason, deferred ? ZET_FALSE : ZET_TRUE);
}

void OnAnswerAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse, void *) {
    ZetScipSession *s = OfDialog(dialog);
    if (reply != nullptr) {
        ZetMutexGuard hold(&s->lock);
        // A refused answer is tolerated while an incoming update is pending: the failed
        // re-initiate does not take the running call down. No reply at all skips this test and
        // ends the session in either case.
        if (reply->result == kOk || s->incomingUpdatePending)
            return;
    }
    {
        Who who(s);
        ZET_LOG_DEBUG(Log(), "Terminating session [%d/%d/%s] towards %s on answer nack", who.local, who.remote,
                      who.direction, who.Uri());
    }
    ZetScipSessionDoTerminate(s, ReasonOfAnswer(reply, noResponse), ZET_TRUE);
}

// The accept is the last step of the set-up, so anything but a 200 ends the session, a missing
// reply included.
void OnAcceptAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse, void *) {
    ZetScipSession *s = OfDialog(dialog);
    Who who(s);
    if (Ok(reply)) {
        ZET_LOG_INFO(Log(), "Received an accept-ack from %s", who.Uri());
        return;
    }
    if (reply != nullptr)
        ZET_LOG_INFO(Log(), "Received an accept-nack from %s", who.Uri());
    ZET_LOG_INFO(Log(), "Terminating session [%d/%d/%s] towards %s on accept nack", who.local, who.remote,
                 who.direction, who.Uri());
    ZetScipSessionDoTerminate(s, ReasonOfAnswer(reply, noResponse), ZET_TRUE);
}

void OnUpdateAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool, void *) {
    ZetScipSession *s = OfDialog(dialog);
    bool pending;
    {
        ZetMutexGuard hold(&s->lock);
        // The pending mark is cleared whatever the outcome, so a lost update does not block later
        // ones. It was set only by SendCapabilities, and an accept may have arrived first without
        // clearing it.
        pending = s->outgoingUpdatePending != ZET_FALSE;
        if (pending) {
            s->outgoingUpdateState = ZET_SCIP_UPDATE_IDLE;
            s->outgoingUpdatePending = ZET_FALSE;
        }
    }
    // Without a reply the update is closed silently. With one, whatever its result, the listener
    // is told that the update has gone through its round.
    if (reply == nullptr)
        return;
    Who who(s);
    ZET_LOG_INFO(Log(), "Received an update-ack from %s", who.Uri());
    if (pending) {
        ZET_LOG_INFO(Log(), "Calling RemoteUpdated with offer set to FALSE for %s in OnUpdateAck", who.Uri());
        TellRemoteUpdated(s, ZET_FALSE);
    }
}

void OnReinitiateAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool, void *) {
    ZetScipSession *s = OfDialog(dialog);
    // Success changes nothing here, since the peer's answer comes as a command of its own and is
    // handled by ProcessAnswer.
    if (Ok(reply))
        return;
    {
        ZetMutexGuard hold(&s->lock);
        // The update may have been closed already; then a late failure must not reset a state that
        // no longer belongs to it.
        if (!s->outgoingUpdatePending)
            return;
        s->outgoingUpdateState = ZET_SCIP_UPDATE_IDLE;
        s->outgoingUpdatePending = ZET_FALSE;
    }
    Who who(s);
    if (reply != nullptr)
        ZET_LOG_INFO(Log(), "Received an re-initiate-ack from %s", who.Uri());
    else
        ZET_LOG_INFO(Log(), "No response received for re-initiate from %s", who.Uri());
}

// The result of the reply is ignored: refused, lost or confirmed, the session is over once the
// terminate has had its outcome.
void OnTerminateAck(ZetScipDialog *dialog, const ZetScipReply *, ZetTransaction *, ZetBool, void *) {
    ZetScipSession *s = OfDialog(dialog);
    ZetScipSessionState old;
    {
        ZetMutexGuard hold(&s->lock);
        old = s->state;
        s->state = ZET_SCIP_SESSION_TERMINATED;
    }
    // If another path ended the session first, that path has told the listener and removed the
    // dialog, so nothing is left to do.
    if (old != ZET_SCIP_SESSION_TERMINATING)
        return;
    TellTerminateCompleted(s);
    // Copied before the removal, because the log line below must not read a session that may be
    // gone by then.
    Who who(s);
    StopAndRemove(s);
    ZET_LOG_INFO(Log(), "Received an terminate-ack for session [%d/%d/%s] from %s", who.local, who.remote,
                 who.direction, who.Uri());
}

// Allocated by SendGenericCommandWithResult and passed through the dialog as user data.
// OnGenericAck frees it once the command has been sent; if sending failed, the sender does.
struct GenericContext {
    ZetScipSessionSentCallback callback;
    void *userData;
};

void OnGenericAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool, void *data) {
    ZetScipSession *s = OfDialog(dialog);
    auto *context = static_cast<GenericContext *>(data);
    // Copied and freed before the callback, so the block is released no matter what the callback
    // does with the session. The callback is called without a test and so must not be null.
    const GenericContext copy = *context;
    ZetAllocatorDeallocate(AllocatorOf(s), context, sizeof(GenericContext));
    // A refused command and one without a reply look the same to the caller: both report false.
    copy.callback(&s->sessionInterface, copy.userData, Ok(reply) ? ZET_TRUE : ZET_FALSE);
}

// Called when the refresher gets no valid sign of the peer. The listener is told "session
// expired", or that its own terminate has completed if one was under way.
void RefreshFailed(ZetScipDialog *dialog, ZetRemoteEntity *) {
    ZetScipSession *s = OfDialog(dialog);
    // The map's reference may be the last: the session outlives its own ending.
    ZetProtocolRefAddReference(&s->reference);
    {
        Who who(s);
        ZET_LOG_WARNING(Log(), "Session refresh failed for session [%d/%d/%s] towards %s, Terminating the session",
                        who.local, who.remote, who.direction, who.Uri());
    }
    ZetScipSessionDoTerminate(s, ZET_SCIP_REASON_SESSION_EXPIRED, ZET_TRUE);
    ZetProtocolRefRemoveReference(&s->reference);
}

// The twenty operations.
ZetBool SetLocalCapabilities(ZetScipSessionInterface *i, const ZetCapabilities *capabilities) {
    ZetScipSession *s = Of(i);
    {
        ZetMutexGuard hold(&s->lock);
        // Stored before the state is looked at, and kept even when the call returns false. On an
        // idle session, for instance, nothing is sent and the result is false, yet Initiate later
        // builds its description from these capabilities.
        if (ZetCapabilitiesAssign(&s->localCapabilities, capabilities) == nullptr)
            return ZET_FALSE;
    }
    return SendCapabilities(s);
}

void SetLocalDisplayText(ZetScipSessionInterface *i, const char *text) {
    ZetScipSession *s = Of(i);
    ZetMutexGuard hold(&s->lock);
    // Null is taken as empty text. The new text appears in messages built from now on; nothing is
    // sent because of the change.
    ZetStringAssignCStr(&s->localDisplayText, text != nullptr ? text : "");
}

ZetBool SetLocalUri(ZetScipSessionInterface *i, const ZetUri *uri) {
    ZetScipSession *s = Of(i);
    ZetMutexGuard hold(&s->lock);
    return ZetScipDialogSetLocalUri(&s->dialog, uri);
}

void SetLocalIdentities(ZetScipSessionInterface *i, const ZetVector_ZetIdentity *identities) {
    ZetScipSession *s = Of(i);
    ZetMutexGuard hold(&s->lock);
    if (ZetVector_ZetIdentityAssign(&s->localIdentities, identities) == nullptr)
        ZET_LOG_ERROR(Log(), "Could not keep the local identities");
}

void SetLocalEndpointId(ZetScipSessionInterface *i, const char *text) {
    ZetScipSession *s = Of(i);
    ZetMutexGuard hold(&s->lock);
    // Null is taken as empty, and an empty id is left out of the messages altogether.
    ZetStringAssignCStr(&s->localEndpointId, text != nullptr ? text : "");
}

// Runs `copy` under the lock unless the session is idle.
template <typename Copy> ZetBool Get(ZetScipSessionInterface *i, Copy &&copy) {
    ZetScipSession *s = Of(i);
    ZetMutexGuard hold(&s->lock);
    // An idle session has exchanged nothing yet, so all getters fail. This includes GetRemoteUri
    // on a session not yet initiated, although its address was stored at creation.
    if (s->state == ZET_SCIP_SESSION_IDLE)
        return ZET_FALSE;
    return copy(s) ? ZET_TRUE : ZET_FALSE;
}

ZetBool GetRemoteCapabilities(ZetScipSessionInterface *i, ZetCapabilities *out) {
    return Get(i, [out](ZetScipSession *s) {
        // Stricter than the other getters, which still answer after the session has ended, so that
        // an application can name the peer of a finished call.
        return s->state != ZET_SCIP_SESSION_TERMINATED && ZetCapabilitiesAssign(out, &s->remoteCapabilities) != nullptr;
    });
}

ZetBool GetRemoteDisplayText(ZetScipSessionInterface *i, ZetString *out) {
    return Get(i, [out](ZetScipSession *s) { return ZetStringAssign(out, &s->remoteDisplayText) != nullptr; });
}

ZetBool GetRemoteUri(ZetScipSessionInterface *i, ZetString *out) {
    return Get(i, [out](ZetScipSession *s) { return ZetStringAssign(out, &s->remoteUri) != nullptr; });
}

ZetBool GetRemoteTo(ZetScipSessionInterface *i, ZetString *out) {
    return Get(i, [out](ZetScipSession *s) { return ZetStringAssign(out, &s->remoteTo) != nullptr; });
}

ZetBool GetRemoteIdentities(ZetScipSessionInterface *i, ZetVector_ZetIdentity *out) {
    return Get(i, [out](ZetScipSession *s) { return ZetVector_ZetIdentityAssign(out, &s->remoteIdentities) != nullptr; });
}

ZetBool GetRemoteEndpointId(ZetScipSessionInterface *i, ZetString *out) {
    return Get(i, [out](ZetScipSession *s) {
        // Falls back to the peer's URI, so the caller gets an identifying value even if the peer
        // never sent an endpoint id.
        const ZetString *id = ZetStringLength(&s->remoteEndpointId) != 0 ? &s->remoteEndpointId : &s->remoteUri;
        return ZetStringAssign(out, id) != nullptr;
    });
}

// Starts an outgoing call; allowed once, from idle. The body is built in the same locked step that
// changes the state, so a second call at the same moment finds the session initiating and returns
// false.
ZetBool Initiate(ZetScipSessionInterface *i, const ZetVector_ZetString *conferences) {
    ZetScipSession *s = Of(i);
    Body b;
    bool keys = false;
    ZetScipSessionState state;
    {
        ZetMutexGuard hold(&s->lock);
        state = s->state;
        if (state == ZET_SCIP_SESSION_IDLE) {
            BuildInitiate(s, &b, true, conferences);
            keys = HasKeys(&s->localCapabilities);
            s->state = ZET_SCIP_SESSION_INITIATING;
            s->incoming = ZET_FALSE; // before sending: the answer may come first
        }
    }
    if (state != ZET_SCIP_SESSION_IDLE) {
        Who who(s);
        ZET_LOG_DEBUG(Log(), "Initiate() called in an invalid state (%s);No action for session [%d/%d/%s] towards %s",
                      StateName(state), who.local, who.remote, who.direction, who.Uri());
        return ZET_FALSE;
    }
    // Covers a body that could not be built as well as a failed send. The session is then
    // terminated for good and not returned to idle. The false result tells the caller, so the
    // listener is not told as well.
    if (Send(s, &b, OnInitiateAck) == nullptr) {
        {
            Who who(s);
            ZET_LOG_INFO(Log(), "Terminating session [%d/%d/%s] towards %s on SendInitiate failed", who.local,
                         who.remote, who.direction, who.Uri());
        }
        ZetScipSessionDoTerminate(s, ZET_SCIP_REASON_NO_RESPONSE, ZET_FALSE);
        return ZET_FALSE;
    }
    {
        Who who(s);
        ZET_LOG_INFO(Log(), "Sending a new initiate for session [%d/%d/%s] to %s", who.local, who.remote,
                     who.direction, who.Uri());
    }
    WarnOfKeys(s, keys);
    return ZET_TRUE;
}

// Accepts the set-up of an incoming call. After an answer has been sent the accept goes out at
// once. During the Initiated callback it is only noted, and SetLocalCapabilities or the end of
// IncomingSetUp sends it. Elsewhere, for example before any answer was given, the result is false.
ZetBool Accept(ZetScipSessionInterface *i) {
    ZetScipSession *s = Of(i);
    bool send = false;
    {
        ZetMutexGuard hold(&s->lock);
        if (s->state == ZET_SCIP_SESSION_WAIT_LOCAL_ACCEPT) {
            s->state = ZET_SCIP_SESSION_ACTIVE;
            send = true;
        } else if (s->state == ZET_SCIP_SESSION_AUTHORIZING) {
            // The reply to the initiate is still being prepared at this point, so nothing is sent
            // yet.
            s->state = ZET_SCIP_SESSION_DELAY_ACCEPT;
            return ZET_TRUE;
        } else {
            return ZET_FALSE;
        }
    }
    return send && SendAccept(s) ? ZET_TRUE : ZET_FALSE;
}

ZetBool Terminate(ZetScipSessionInterface *i) {
    ZetScipSession *s = Of(i);
    ZetScipSessionState state;
    {
        ZetMutexGuard hold(&s->lock);
        state = s->state;
        // The initiate has not been settled, so no terminate is sent yet. The flag leaves the
        // ending to OnInitiateAck or ProcessAnswer, and true here means "will be done", with
        // terminateCompleted to follow.
        if (state == ZET_SCIP_SESSION_INITIATING)
            s->deferredTerminate = ZET_TRUE;
        // The new state is set before the terminate is sent, so commands arriving in between
        // already find the session terminating. The local copy keeps the old state for the
        // decisions below.
        if (state != ZET_SCIP_SESSION_IDLE && state != ZET_SCIP_SESSION_TERMINATING &&
            state != ZET_SCIP_SESSION_TERMINATED)
            s->state = ZET_SCIP_SESSION_TERMINATING;
    }
    if (state == ZET_SCIP_SESSION_INITIATING) {
        Who who(s);
        ZET_LOG_INFO(Log(), "Terminate() deferred for session [%d/%d/%s] towards %s", who.local, who.remote,
                     who.direction, who.Uri());
        return ZET_TRUE;
    }
    if (state == ZET_SCIP_SESSION_IDLE || state == ZET_SCIP_SESSION_TERMINATING ||
        state == ZET_SCIP_SESSION_TERMINATED) {
        Who who(s);
        ZET_LOG_DEBUG(Log(), "Terminate() called for session [%d/%d/%s] towards %s in invalid state (%s)", who.local,
                      who.remote, who.direction, who.Uri(), StateName(state));
        return ZET_FALSE;
    }
    Body b;
    ZetScipSessionTerminate terminate;
    if (ZetScipSessionTerminateConstruct(&terminate, AllocatorOf(s)) != nullptr) {
        b.made = ZetScipCommandBodyConstructSessionTerminate(&b.body, &terminate, AllocatorOf(s)) != nullptr;
        ZetScipSessionTerminateDestruct(&terminate);
    }
    Who who(s);
    if (Send(s, &b, OnTerminateAck) != nullptr) {
        ZET_LOG_INFO(Log(), "Sent an terminate for session [%d/%d/%s] to %s", who.local, who.remote, who.direction,
                     who.Uri());
        return ZET_TRUE;
    }
    ZET_LOG_ERROR(Log(), "Failed to send terminate to %s in invalid state (%s)", who.Uri(),
                  StateName(ZET_SCIP_SESSION_TERMINATING));
    // No acknowledgement will come, so the session is ended here. It is not reported, since the
    // false result tells the caller directly.
    ZetScipSessionDoTerminate(s, ZET_SCIP_REASON_TERMINATE_COMPLETED, ZET_FALSE);
    return ZET_FALSE;
}

void Stop(ZetScipSessionInterface *i) {
    ZetScipSession *s = Of(i);
    // Exclusive against the shared holds in Tell and IncomingSetUp. It is not released on any path
    // here: from now on Tell cannot get its shared hold and skips the listener, so the application
    // may let go of it.
    ZetSharedLockAcquireExclusive(&s->listenerGuard);
    ZetScipSessionState old;
    {
        ZetMutexGuard hold(&s->lock);
        old = s->state;
        s->state = ZET_SCIP_SESSION_TERMINATED;
        s->listener = nullptr;
    }
    // Whoever ended the session has already stopped the refresher and removed the dialog; only the
    // listener had to be cut off.
    if (old == ZET_SCIP_SESSION_TERMINATED)
        return;
    Who who(s);
    StopAndRemove(s);
    ZET_LOG_INFO(Log(), "Stopped the session towards %s", who.Uri());
}

// Gives the local verdict on the peer's re-initiate once SetLocalCapabilities has answered it.
// Before that answer the update state is still "wait local answer" and the call returns false.
ZetBool AcceptUpdate(ZetScipSessionInterface *i, ZetBool accept) {
    ZetScipSession *s = Of(i);
    Body b;
    bool postponed;
    {
        ZetMutexGuard hold(&s->lock);
        if (!s->incomingUpdatePending || s->incomingUpdateState != ZET_SCIP_UPDATE_WAIT_LOCAL_ACCEPT)
            return ZET_FALSE;
        // Taken together with closing the incoming update, so the postponed re-initiate belongs to
        // this call alone. If an update of ours is still pending, SendCapabilities sets the flag
        // again and it waits for the next occasion.
        postponed = std::exchange(s->postponedReinitiate, ZET_FALSE) != ZET_FALSE;
        s->incomingUpdateState = ZET_SCIP_UPDATE_IDLE;
        s->incomingUpdatePending = ZET_FALSE;
        if (accept)
            BuildAccept(s, &b);
        else
            BuildReject(s, &b);
    }
    // Sent without a handler, unlike the accept of a set-up: the peer's reply to it has no effect
    // on the session.
    const bool sent = Send(s, &b, nullptr) != nullptr;
    Who who(s);
    ZET_LOG_INFO(Log(), accept ? "Accepting the re-initiate towards %s" : "Rejecting the re-initiate towards %s",
                 who.Uri());
    if (postponed) {
        ZET_LOG_INFO(Log(), "Doing the post-poned re-initiate towards %s", who.Uri());
        SendCapabilities(s);
    }
    return sent ? ZET_TRUE : ZET_FALSE;
}

// A sessionInitiate carrying one receive source: shown with its parameters, or hidden.
ZetBool ShowOrHide(ZetScipSession *s, uint32_t sourceId, const ZetShowParams *params) {
    ZetAllocator *allocator = AllocatorOf(s);
    Body b;
    {
        ZetMutexGuard hold(&s->lock);
        // The check and the build share one locked scope. Before or after the active phase nothing
        // is built and the result is false.
        if (s->state != ZET_SCIP_SESSION_ACTIVE)
            return ZET_FALSE;
        ZetScipSessionInitiate initiate;
        if (ZetScipSessionInitiateConstruct(&initiate, &s->localDisplayText, allocator) != nullptr) {
            ZetScelReceiveSource source;
            bool ok = ZetScelReceiveSourceConstruct(&source, sourceId, allocator) != nullptr;
            if (ok) {
                // Null parameters mean hide, so they mark the source as disabled; this is why
                // ShowSource never passes null on.
                if (params != nullptr) {
                    ZetProtocolShowParameters shown;
                    ok = ZetProtocolShowParametersConstructFromShowParams(&shown, params, allocator) != nullptr;
                    if (ok) {
                        ok = ZetScelReceiveSourceSetParams(&source, &shown) != nullptr;
                        ZetProtocolShowParametersDestruct(&shown);
                    }
                } else {
                    ZetScelReceiveSourceSetEnabled(&source, ZET_FALSE);
                }
                // Constructed even if ok is already false, so the destructions below need no
                // conditions. The chained steps then skip the real work.
                ZetScelCapabilities caps;
                ZetScelCapabilitiesConstructDefault(&caps, allocator);
                ZetVector<ZetScelReceiveSource> sources;
                ZetContainers::VectorConstructDefault(&sources, allocator);
                // The nesting goes from the source into a list, the list into capabilities and
                // those into an initiate. The non-empty source list is what makes ProcessInitiate
                // on the other side treat it as a show command and not as a re-initiate.
                ok = ok && ZetContainers::VectorPushBack(&sources, &source) &&
                     ZetScelCapabilitiesSetReceiveSources(&caps, &sources) != nullptr &&
                     ZetScipSessionInitiateSetCapabilities(&initiate, &caps) != nullptr;
                ZetContainers::VectorDestruct(&sources);
                ZetScelCapabilitiesDestruct(&caps);
                ZetScelReceiveSourceDestruct(&source);
            }
            b.made = ok && ZetScipCommandBodyConstructSessionInitiate(&b.body, &initiate, allocator) != nullptr;
            ZetScipSessionInitiateDestruct(&initiate);
        }
    }
    const bool sent = Send(s, &b, nullptr) != nullptr;
    Who who(s);
    ZET_LOG_INFO(Log(), "Sent a show command to %s", who.Uri());
    return sent ? ZET_TRUE : ZET_FALSE;
}

ZetBool ShowSource(ZetScipSessionInterface *i, uint32_t sourceId, const ZetShowParams *params) {
    // Missing parameters are replaced by zeroed ones, because a null passed further would hide the
    // source instead of showing it.
    const ZetShowParams none{};
    return ShowOrHide(Of(i), sourceId, params != nullptr ? params : &none);
}

ZetBool HideSource(ZetScipSessionInterface *i, uint32_t sourceId) {
    return ShowOrHide(Of(i), sourceId, nullptr);
}

// A genericCommand of exactly `length` bytes of content, on any session that is under way.
ZetTransaction *SendGeneric(ZetScipSession *s, const char *protocol, const char *content, ZetSizeT length,
                            ZetScipDialogResponseCallback handler, void *userData) {
    Body b;
    {
        ZetMutexGuard hold(&s->lock);
        // Set-up states are allowed as well as active. The lock is released after the check, since
        // the command uses none of the session's own fields.
        if (s->state == ZET_SCIP_SESSION_IDLE || s->state == ZET_SCIP_SESSION_TERMINATING ||
            s->state == ZET_SCIP_SESSION_TERMINATED)
            return nullptr;
    }
    ZetScipGenericCommand command;
    if (ZetScipGenericCommandConstructDefault(&command, AllocatorOf(s)) == nullptr)
        return nullptr;
    // A failure at any step leaves made false, so Send returns null and the caller still owns its
    // user data.
    b.made = ZetScipGenericCommandSetProtocolCStr(&command, protocol) != nullptr &&
             ZetStringAssignCStrLen(&command.content, content, length) != nullptr &&
             ZetScipCommandBodyConstructGenericCommand(&b.body, &command, AllocatorOf(s)) != nullptr;
    ZetScipGenericCommandDestruct(&command);
    return Send(s, &b, handler, userData);
}

ZetBool SendGenericCommand(ZetScipSessionInterface *i, const char *protocol, const char *content) {
    // The content is measured with strlen, so it must be a non-null, null-terminated string.
    // Nobody is told of the outcome; the result covers sending only.
    return SendGeneric(Of(i), protocol, content, strlen(content), nullptr, nullptr) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool SendGenericCommandWithResult(ZetScipSessionInterface *i, const char *protocol, const char *content,
                                     ZetSizeT length, ZetScipSessionSentCallback callback, void *userData) {
    ZetScipSession *s = Of(i);
    auto *context = static_cast<GenericContext *>(ZetAllocatorAllocate(AllocatorOf(s), sizeof(GenericContext)));
    if (context == nullptr)
        return ZET_FALSE;
    *context = GenericContext{callback, userData};
    // OnGenericAck will not run for a command that was not sent, so the context is freed here. The
    // callback is not called in that case either; false is the only sign.
    if (SendGeneric(s, protocol, content, length, OnGenericAck, context) == nullptr) {
        ZetAllocatorDeallocate(AllocatorOf(s), context, sizeof(GenericContext));
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Filled by position, so the order must match the fields of ZetScipSessionOperations. Counted from
// zero, GetRemoteUri is slot 7 and SendGenericCommandWithResult slot 19, the two that the
// membership stack's operations below go through.
constexpr ZetScipSessionOperations kScipSessionOperations = {
    SetLocalCapabilities, SetLocalDisplayText, SetLocalUri,         SetLocalIdentities,
    SetLocalEndpointId,   GetRemoteCapabilities, GetRemoteDisplayText, GetRemoteUri,
    GetRemoteTo,          GetRemoteIdentities, GetRemoteEndpointId, Initiate,
    Accept,               Terminate,           Stop,                AcceptUpdate,
    ShowSource,           HideSource,          SendGenericCommand,  SendGenericCommandWithResult,
};

// The membership stack's view of the session: each operation calls slot 7 or 19
// of the session's table with the session's own types.
ZetScipSession *OfCmcp(ZetCmcpSessionHandle *h) {
    return ZET_SCIP_OWNER_OF(h, ZetScipSession, cmcpSession);
}

ZetBool CmcpGetPeerUri(ZetCmcpSessionHandle *h, ZetString *uri) {
    ZetScipSessionInterface *i = &OfCmcp(h)->sessionInterface;
    return i->operations->getRemoteUri(i, uri);
}

// Carries the membership stack's own callback through the session's callback type. It travels as
// the user data inside a GenericContext, so one such command has two small blocks, each freed by
// the layer that allocated it.
struct CmcpSentContext {
    ZetCmcpSessionHandle *session;
    ZetCmcpSessionSentFunction sent;
    void *context;
};

void OnCmcpSent(ZetScipSessionInterface *, void *data, ZetBool success) {
    auto *context = static_cast<CmcpSentContext *>(data);
    // Copied before the block is freed, as the handle is needed both to find the allocator and to
    // make the call afterwards.
    const CmcpSentContext copy = *context;
    ZetAllocatorDeallocate(AllocatorOf(OfCmcp(copy.session)), context, sizeof(CmcpSentContext));
    copy.sent(copy.session, copy.context, success);
}

ZetBool CmcpSendGenericCommandWithResult(ZetCmcpSessionHandle *h, const char *protocol, const char *content,
                                         ZetSizeT length, ZetCmcpSessionSentFunction sent, void *userData) {
    ZetScipSession *s = OfCmcp(h);
    auto *context = static_cast<CmcpSentContext *>(ZetAllocatorAllocate(AllocatorOf(s), sizeof(CmcpSentContext)));
    if (context == nullptr)
        return ZET_FALSE;
    *context = CmcpSentContext{h, sent, userData};
    ZetScipSessionInterface *i = &s->sessionInterface;
    // A false result means that OnCmcpSent will not be called, so the context is still owned here.
    if (!i->operations->sendGenericCommandWithResult(i, protocol, content, length, OnCmcpSent, context)) {
        ZetAllocatorDeallocate(AllocatorOf(s), context, sizeof(CmcpSentContext));
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

constexpr ZetCmcpSessionOperations kCmcpOperations = {CmcpGetPeerUri, CmcpSendGenericCommandWithResult};

constexpr ZetScipDialogOperations kScipSessionDialogOperations = {ZetScipSessionProcessCommand};

// Needs every part to have been constructed, so ZetScipSessionCreate calls it only after its last
// constructor. The guard and the lock go last because the other parts belong to the session they
// protect.
void DestructParts(ZetScipSession *s) {
    ZetStringDestruct(&s->remoteEndpointId);
    ZetStringDestruct(&s->localEndpointId);
    ZetVector_ZetIdentityDestruct(&s->localIdentities);
    ZetVector_ZetIdentityDestruct(&s->remoteIdentities);
    ZetStringDestruct(&s->remoteTo);
    ZetStringDestruct(&s->remoteUri);
    ZetStringDestruct(&s->remoteDisplayText);
    ZetStringDestruct(&s->localDisplayText);
    ZetCapabilitiesDestruct(&s->remoteCapabilities);
    ZetCapabilitiesDestruct(&s->localCapabilities);
    ZetScipDialogDestruct(&s->dialog);
    ZetSharedLockDestruct(&s->listenerGuard);
    ZetMutexDestruct(&s->lock);
}

// Run by the shared reference when the session is to be destroyed; the session interface, the
// membership handle and the dialog all point at that one reference.
void ScipSessionDestroy(ZetProtocolRef *ref) {
    auto *s = reinterpret_cast<ZetScipSession *>(reinterpret_cast<char *>(ref) - offsetof(ZetScipSession, reference));
    // Fetched first, because the allocator is reached through the session that is about to be
    // freed.
    ZetAllocator *allocator = AllocatorOf(s);
    DestructParts(s);
    ZetAllocatorDeallocate(allocator, s, sizeof(ZetScipSession));
}

// The refresh command: a sessionInitiate without capabilities that names the interval.
bool SetRefreshCommand(ZetScipSession *s) {
    ZetScipSessionInitiate initiate;
    if (ZetScipSessionInitiateConstruct(&initiate, &s->localDisplayText, AllocatorOf(s)) == nullptr)
        return false;
    ZetScipSessionInitiateSetExpires(&initiate, kRefreshSeconds);
    Body b;
    b.made = ZetScipCommandBodyConstructSessionInitiate(&b.body, &initiate, AllocatorOf(s)) != nullptr;
    ZetScipSessionInitiateDestruct(&initiate);
    return b.made && ZetScipDialogSetRefreshCommand(&s->dialog, &b.body, RefreshFailed);
}

// Lets the stack create a session while knowing only dialogs. The listener arrives untyped and
// must be a ZetScipSessionListener or null; the last argument is not used.
ZetScipDialog *CreateHook(ZetScipSignalingStack *stack, uint32_t localId, ZetRemoteEntity *remote,
                          const char *remoteUri, void *listener, const void *) {
    ZetScipSession *s =
        ZetScipSessionCreate(localId, remoteUri, remote, static_cast<ZetScipSessionListener *>(listener), stack);
    return s != nullptr ? &s->dialog : nullptr;
}

// Hands out the interface pointer untyped; the receiver has to treat it as a
// ZetScipSessionInterface, since Of steps back from exactly that field.
void *InterfaceHook(ZetScipDialog *dialog) {
    return &OfDialog(dialog)->sessionInterface;
}

constexpr ZetScipDialogHooks kHooks = {CreateHook, InterfaceHook};

} // namespace

// Returns an idle session, or null with everything released. No constructor runs on the allocated
// block, so a field added to ZetScipSession needs its initial value here and, if it owns anything,
// its release in DestructParts.
ZetScipSession *ZetScipSessionCreate(uint32_t localId, const char *remoteUri, ZetRemoteEntity *remote,
                                     ZetScipSessionListener *listener, ZetScipSignalingStack *stack) {
    ZetAllocator *allocator = stack->allocator;
    auto *s = static_cast<ZetScipSession *>(ZetAllocatorAllocate(allocator, sizeof(ZetScipSession)));
    if (s == nullptr)
        return nullptr;
    // Built first since it can fail: at this point the memory is the only thing to give back.
    if (ZetSharedLockConstruct(&s->listenerGuard, ZET_TRUE, allocator) == nullptr) {
        ZetAllocatorDeallocate(allocator, s, sizeof(ZetScipSession));
        return nullptr;
    }
    ZetMutexConstruct(&s->lock);
    ZetProtocolRefConstruct(&s->reference, ScipSessionDestroy);
    // The three views of the session, interface, membership handle and dialog, share one
    // reference, so a hold taken through one of them keeps the whole session alive.
    s->sessionInterface = ZetScipSessionInterface{&s->reference, &kScipSessionOperations, 0};
    s->cmcpSession = ZetCmcpSessionHandle{&s->reference, &kCmcpOperations};
    s->stack = stack;
    ZetScipDialogConstruct(&s->dialog, localId, &s->reference, remote, stack, &kScipSessionDialogOperations);
    ZetCapabilitiesConstructDefault(&s->localCapabilities, allocator);
    ZetCapabilitiesConstructDefault(&s->remoteCapabilities, allocator);
    ZetStringConstructDefault(&s->localDisplayText, allocator);
    ZetStringConstructDefault(&s->remoteDisplayText, allocator);
    ZetStringConstructDefault(&s->remoteUri, allocator);
    ZetStringConstructDefault(&s->remoteTo, allocator);
    ZetVector_ZetIdentityConstructDefault(&s->remoteIdentities, allocator);
    ZetVector_ZetIdentityConstructDefault(&s->localIdentities, allocator);
    ZetStringConstructDefault(&s->localEndpointId, allocator);
    ZetStringConstructDefault(&s->remoteEndpointId, allocator);
    s->state = ZET_SCIP_SESSION_IDLE;
    s->incomingUpdateState = ZET_SCIP_UPDATE_IDLE;
    s->outgoingUpdateState = ZET_SCIP_UPDATE_IDLE;
    s->incomingUpdatePending = ZET_FALSE;
    s->outgoingUpdatePending = ZET_FALSE;
    s->postponedReinitiate = ZET_FALSE;
    s->deferredTerminate = ZET_FALSE;
    // Incoming is the default, so a session created for a peer's initiate needs no further step;
    // Initiate clears it for outgoing calls.
    s->incoming = ZET_TRUE;
    s->keysWarned = ZET_FALSE;
    s->listener = listener;
    // All parts exist by now, so a failure here can use DestructParts. It bypasses the reference
    // because nobody else has received the session yet.
    if (ZetStringAssignCStr(&s->remoteUri, remoteUri != nullptr ? remoteUri : "") == nullptr ||
        !SetRefreshCommand(s)) {
        DestructParts(s);
        ZetAllocatorDeallocate(allocator, s, sizeof(ZetScipSession));
        return nullptr;
    }
    return s;
}

// Entry point for commands from the peer. Apart from an accepted re-initiate, the handlers write
// the result only to refuse, so the caller has to pass a reply already prepared as a success.
void ZetScipSessionProcessCommand(ZetScipDialog *dialog, const char *from, const ZetScipCommand *command,
                                  ZetScipReply *reply) {
    ZetScipSession *s = OfDialog(dialog);
    // Done before the kind is examined, so any command from the peer counts as a sign of life,
    // even one that is then refused.
    ZetScipDialogMarkAlive(dialog);
    const ZetScipCommandBody &body = command->body;
    switch (body.kind) {
    case ZETSCIPCOMMANDBODY_sessionInitiate:
        ProcessInitiate(s, from, &body.value.sessionInitiate, reply);
        break;
    case ZETSCIPCOMMANDBODY_sessionAnswer:
        ProcessAnswer(s, &body.value.sessionAnswer, reply);
        break;
    case ZETSCIPCOMMANDBODY_sessionAccept:
        ProcessAccept(s, &body.value.sessionAccept, reply);
        break;
    case ZETSCIPCOMMANDBODY_sessionReject:
        ProcessReject(s, reply);
        break;
    case ZETSCIPCOMMANDBODY_sessionTerminate:
        ProcessTerminate(s, reply);
        break;
    case ZETSCIPCOMMANDBODY_sessionUpdate:
        ProcessUpdate(s, &body.value.sessionUpdate, reply);
        break;
    case ZETSCIPCOMMANDBODY_genericCommand:
        ProcessGenericCommand(s, &body.value.genericCommand);
        break;
    default:
        reply->result = kBadRequest;
        break;
    }
}

// The common ending for failures, rejections and a terminate from the peer. The state changes to
// terminated in one locked step, so of several callers only the first gets past the test below,
// and the listener is told at most once. The caller must not hold the session lock.
void ZetScipSessionDoTerminate(ZetScipSession *s, uint32_t reason, ZetBool report) {
    ZetScipSessionState old;
    {
        ZetMutexGuard hold(&s->lock);
        old = s->state;
        s->state = ZET_SCIP_SESSION_TERMINATED;
    }
    if (old == ZET_SCIP_SESSION_TERMINATED)
        return;
    // A local terminate was already under way, so the listener gets the terminateCompleted it is
    // waiting for, whatever ended the session. The reason then goes to the log only.
    const bool completed = old == ZET_SCIP_SESSION_TERMINATING;
    Who who(s);
    ZET_LOG_INFO(Log(), "Terminating session [%d/%d/%s] towards %s for the reason %s, %s to SDK [%s]", who.local,
                 who.remote, who.direction, who.Uri(), kReasonNames[reason], report ? "reporting" : "not reporting",
                 completed ? "terminate completed" : "terminated");
    if (report) {
        if (completed)
            TellTerminateCompleted(s);
        else
            Tell(s, [s, reason](ZetScipSessionListener *l, const ZetScipSessionListenerOperations *ops) {
                if (ops->terminated != nullptr)
                    ops->terminated(l, &s->sessionInterface, reason);
            });
    }
    // Comes after the callback, so the listener is still called with a session the stack knows.
    // Nothing may touch the session after this line, as its last reference may have gone.
    StopAndRemove(s);
}

const ZetScipDialogHooks *ZetScipSessionGetDialogHooks(void) {
    return &kHooks;
}

// The handle is embedded in the session and comes without an added reference, so it is valid only
// as long as the session is.
ZetCmcpSessionHandle *ZetScipSessionGetCmcpSession(ZetScipSessionInterface *session) {
    return &Of(session)->cmcpSession;
}
