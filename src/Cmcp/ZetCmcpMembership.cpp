// Client memberships. `lock` and `listenerLock` are never held together and
// no protocol call is made under either; the `dispatching` flag makes one
// thread at a time deliver the queued events, in order.
#include "Cmcp/ZetCmcpMembership.h"

#include <cstddef>

#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpPackages.h"
#include "ProtocolStack/ZetProtocolStackLog.h"

namespace {

// Runs a client's membership in a conference as a state machine advanced by the owner's calls and
// by the peer's answers. Join sends conferenceJoin; the response and the peer's accept or reject
// then arrive separately, in either order. Leave counts down steps until the last one ends the
// membership. Subscription notifies are parsed into Event records which, like join and leave
// results, reach the listener through Post. Functions typically change the state under `lock`,
// note what has to follow, and do it after releasing the lock. Reference counting decides when the
// object is destroyed.
constexpr uint32_t kGenerations = 96;
// The codes OnCommand writes into its reply when it refuses a command; the texts for them are in
// the result table of the CMCP documents.
constexpr uint32_t kDialogTerminating = 405;
constexpr uint32_t kInvalidState = 407;
constexpr uint32_t kProtocolViolation = 402;

// The position of the listener operation an event goes to.
enum class EventType : uint32_t {
    kJoinResult = 0,
    kLeft = 1,
    kTerminated = 2,
    kRoster = 3,
    kRosterChange = 4,
    kSelected = 5,
    kMeshRoster = 6,
    kMeshRosterChange = 7,
    kGenericData = 8,
};

// Package events reach the owner only while joined.
bool IsPackageEvent(EventType type) {
    // Relies on the numbering of EventType: kRoster (3) to kMeshRosterChange (7) must stay one
    // unbroken run. kGenericData (8) lies outside it, so generic data is also delivered while the
    // join is still open.
    return type >= EventType::kRoster && type <= EventType::kMeshRosterChange;
}

// One record serves all event types; an event fills only the parts its callback reads and leaves
// the others empty. PostPackage releases the parsed package before the event is delivered, so
// nothing in here may point into a package.
struct Event {
    EventType type;
    uint32_t value;                          // reason, or the leave success
    ZetVector_ZetUri uris;                   // left or selected participants
    ZetVector_ZetCmcpRosterEntry roster[2];  // joined, updated
    ZetVector_ZetCmcpMeshEntry meshes[2];    // added, updated
    ZetVector_ZetString removedMeshes;
    ZetString text[4]; // source, destination, protocol, content
    bool present[2];   // source, destination
};

// The handle is embedded in the membership, so its address leads back to the owner. The same holds
// for the dialog and the subscription listener below; a pointer to a standalone copy of one of
// them would give a wrong owner.
ZetCmcpMembership *Of(ZetCmcpMembershipHandle *handle) {
    return ZET_CMCP_OWNER_OF(ZetCmcpMembership, handle, handle);
}
ZetCmcpMembership *Of(ZetCmcpDialog *dialog) {
    return ZET_CMCP_OWNER_OF(ZetCmcpMembership, dialog, dialog);
}
ZetCmcpMembership *Of(ZetCmcpSubscriptionListener *listener) {
    return ZET_CMCP_OWNER_OF(ZetCmcpMembership, subscriptionListener, listener);
}

// The record comes from objectAllocator and its contents from the stack's other allocator. Raw
// memory runs no constructors, so each member is set up by hand; after that FreeEvent can take the
// event at any stage of filling. Returns null when the allocation fails.
Event *NewEvent(ZetCmcpMembership *m, EventType type, uint32_t value) {
    ZetAllocator *allocator = m->stack->objectAllocator;
    auto *e = static_cast<Event *>(ZetAllocatorAllocate(allocator, sizeof(Event)));
    if (e == nullptr)
        return nullptr;
    e->type = type;
    e->value = value;
    ZetAllocator *records = m->stack->allocator;
    ZetVector_ZetUriConstructDefault(&e->uris, records);
    for (ZetVector_ZetCmcpRosterEntry &list : e->roster)
        ZetVector_ZetCmcpRosterEntryConstructDefault(&list, records);
    for (ZetVector_ZetCmcpMeshEntry &list : e->meshes)
        ZetVector_ZetCmcpMeshEntryConstructDefault(&list, records);
    ZetVector_ZetStringConstructDefault(&e->removedMeshes, records);
    for (ZetString &t : e->text)
        ZetStringConstructDefault(&t, records);
    e->present[0] = e->present[1] = false;
    return e;
}

// Mirror of NewEvent: a list or string added to Event must be constructed there and destructed
// here. The record goes back to objectAllocator with the size it was taken with.
void FreeEvent(ZetCmcpMembership *m, Event *e) {
    ZetVector_ZetUriDestruct(&e->uris);
    for (ZetVector_ZetCmcpRosterEntry &list : e->roster)
        ZetVector_ZetCmcpRosterEntryDestruct(&list);
    for (ZetVector_ZetCmcpMeshEntry &list : e->meshes)
        ZetVector_ZetCmcpMeshEntryDestruct(&list);
    ZetVector_ZetStringDestruct(&e->removedMeshes);
    for (ZetString &t : e->text)
        ZetStringDestruct(&t);
    ZetAllocatorDeallocate(m->stack->objectAllocator, e, sizeof(Event));
}

// Holds listenerLock for the whole callback, which is what lets Close wait for a running one.
// Without a listener, or with a null table entry, the event is dropped silently. The arguments
// belong to the event, which is freed after the callback returns, so a listener must copy what it
// wants to keep.
void Deliver(ZetCmcpMembership *m, Event *e) {
    ZetMutexGuard hold(&m->listenerLock);
    ZetCmcpMembershipListener *l = m->listener;
    if (l == nullptr)
        return;
    const ZetCmcpMembershipListenerTable *t = l->table;
    switch (e->type) {
    case EventType::kJoinResult:
        if (t->onJoinResult != nullptr)
            t->onJoinResult(l, &m->handle, e->value);
        break;
    case EventType::kLeft:
        if (t->onLeft != nullptr)
            t->onLeft(l, &m->handle, static_cast<uint8_t>(e->value));
        break;
    case EventType::kTerminated:
        if (t->onTerminated != nullptr)
            t->onTerminated(l, &m->handle, e->value);
        break;
    case EventType::kRoster:
        // One list is enough for a full roster, because FillRoster puts nothing but joined
        // participants into it.
        if (t->onRoster != nullptr)
            t->onRoster(l, &m->handle, &e->roster[0]);
        break;
    case EventType::kRosterChange:
        if (t->onRosterChange != nullptr)
            t->onRosterChange(l, &m->handle, &e->roster[0], &e->roster[1], &e->uris);
        break;
    case EventType::kMeshRoster:
        if (t->onMeshRoster != nullptr)
            t->onMeshRoster(l, &m->handle, &e->meshes[0]);
        break;
    case EventType::kMeshRosterChange:
        if (t->onMeshRosterChange != nullptr)
            t->onMeshRosterChange(l, &m->handle, &e->meshes[0], &e->meshes[1], &e->removedMeshes);
        break;
    case EventType::kSelected:
        if (t->onSelectedParticipants != nullptr)
            t->onSelectedParticipants(l, &m->handle, e->uris.begin, ZetVector_ZetUriSize(&e->uris));
        break;
    case EventType::kGenericData:
        if (t->onGenericData != nullptr)
            t->onGenericData(l, &m->handle, e->present[0] ? ZetStringCStr(&e->text[0]) : nullptr,
                             e->present[1] ? ZetStringCStr(&e->text[1]) : nullptr, ZetStringCStr(&e->text[2]),
                             ZetStringCStr(&e->text[3]));
        break;
    }
}

// Delivers now when no thread is delivering, else queues behind the others.
void Post(ZetCmcpMembership *m, Event *e) {
    // Lets callers pass the result of NewEvent straight in. Their own follow-up, such as removing
    // the dialog, still takes place although the listener hears nothing. A non-null event belongs
    // to Post from here on, on every path.
    if (e == nullptr) {
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Membership event lost: out of memory");
        return;
    }
    {
        // The state is checked when an event is posted, not when it is delivered, so a package
        // event queued while joined is still delivered if the membership ends before its turn.
        ZetMutexGuard hold(&m->lock);
        // Package events count only while joined.
        if (IsPackageEvent(e->type) && m->state != ZET_CMCPMEMBERSHIPSTATE_JOINED) {
            FreeEvent(m, e);
            return;
        }
        // Some loop is already delivering, on another thread or further up this same stack. The
        // event joins the queue and that loop takes it, so an event posted during a callback is
        // delivered after the callback instead of nested inside it.
        if (m->dispatching) {
            const ZetVoidPtr item = e;
            if (!ZetDeque_ZetVoidPtrPushBack(&m->events, &item)) {
                ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Membership event lost: out of memory");
                FreeEvent(m, e);
            }
            return;
        }
        m->dispatching = ZET_TRUE;
    }
    ZetProtocolRefAddReference(&m->reference); // the owner may drop its own from a callback
    while (e != nullptr) {
        Deliver(m, e);
        FreeEvent(m, e);
        ZetMutexGuard hold(&m->lock);
        // The test for an empty queue and the clearing of the flag happen under one hold of the
        // lock. If they were split, a Post in between could queue an event that no loop would ever
        // take. The guard ends with each round, so `lock` is free again before the next callback.
        if (ZetDeque_ZetVoidPtrEmpty(&m->events)) {
            m->dispatching = ZET_FALSE;
            e = nullptr;
        } else {
            e = static_cast<Event *>(*ZetDeque_ZetVoidPtrFront(&m->events));
            ZetDeque_ZetVoidPtrPopFront(&m->events);
        }
    }
    // If a callback dropped the last other reference, Destroy runs here, so this function must not
    // touch `m` below this line.
    ZetProtocolRefRemoveReference(&m->reference);
}

void RemoveDialog(ZetCmcpMembership *m) {
    ZetCmcpSignalingStackRemoveDialog(m->stack, m->dialog.localId);
}

// Ends the membership; the state it was in.
uint32_t CmcpMembershipTerminate(ZetCmcpMembership *m) {
    // Reading the old state and writing the new one is one step under the lock. Of two racing
    // calls only one can see a state other than TERMINATED, which Close uses to skip the dialog
    // removal when the membership had already ended.
    ZetMutexGuard hold(&m->lock);
    const uint32_t was = m->state;
    m->state = ZET_CMCPMEMBERSHIPSTATE_TERMINATED;
    return was;
}

// True means only that the dialog took the command. Without a callback nothing in this code looks
// at the peer's answer, which is how the show commands are sent.
bool Send(ZetCmcpMembership *m, const ZetCmcpCommandBody *body, ZetCmcpDialogResponseCallback callback = nullptr) {
    return ZetCmcpDialogSendCommand(&m->dialog, body, callback) != nullptr;
}

// One leave step done; the last one ends the membership.
void LeaveStep(ZetCmcpMembership *m, bool succeeded) {
    bool ended = false;
    bool ok = false;
    {
        ZetMutexGuard hold(&m->lock);
        // A failure sticks until the end, whatever the order of the answers. With 4 steps pending
        // and the answers good, failed, good, good, the counter goes 3, 2, 1, 0 and the last step
        // posts kLeft with the value 0.
        if (!succeeded)
            m->leaveSucceeded = ZET_FALSE;
        // Zero is the floor, so a step reported while none is pending cannot push the counter
        // below it.
        if (m->pendingLeaveSteps > 0)
            --m->pendingLeaveSteps;
        // Asking for LEAVING as well makes the end happen once: whoever brings the count to zero
        // moves the state to TERMINATED, and steps that come later, or after Close, find another
        // state and do nothing.
        if (m->pendingLeaveSteps == 0 && m->state == ZET_CMCPMEMBERSHIPSTATE_LEAVING) {
            m->state = ZET_CMCPMEMBERSHIPSTATE_TERMINATED;
            ended = true;
            ok = m->leaveSucceeded != ZET_FALSE;
        }
    }
    if (ended) {
        // Posted and removed only after the lock is released, because Post takes `lock` itself and
        // RemoveDialog calls into the stack.
        Post(m, NewEvent(m, EventType::kLeft, ok ? 1 : 0));
        RemoveDialog(m);
    }
}

// Only a missing response counts as a failed step. The reply itself is not examined, so an error
// result still counts as a completed leave.
void OnLeaveResponse(ZetCmcpDialog *dialog, const ZetCmcpReply *, ZetTransaction *, ZetBool noResponse) {
    LeaveStep(Of(dialog), noResponse == ZET_FALSE);
}

// False means that no response will come, so the caller has to settle the pending step itself. The
// body is default-constructed first and can be destructed on every path, whereas `leave` is
// destructed only when its construction succeeded.
bool SendLeave(ZetCmcpMembership *m) {
    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, m->stack->allocator);
    ZetCmcpConferenceLeave leave;
    bool sent = false;
    if (ZetCmcpConferenceLeaveConstructCStr(&leave, ZetStringCStr(&m->conference), m->stack->allocator) != nullptr) {
        sent = ZetCmcpCommandBodySetConferenceLeave(&body, &leave) != nullptr && Send(m, &body, OnLeaveResponse);
        ZetCmcpConferenceLeaveDestruct(&leave);
    }
    ZetCmcpCommandBodyDestruct(&body);
    return sent;
}

// OnJoinResponse compares this result with 0, so ZET_CMCPJOINRESULT_ACCEPTED must keep that value.
// Codes without a case of their own are sorted by range: 404 becomes CLIENT_ERROR, 503 becomes
// OTHER. A null reply that is not a missing response counts as UNUSABLE.
uint32_t JoinFailure(const ZetCmcpReply *reply, ZetBool noResponse) {
    if (reply == nullptr)
        return noResponse ? ZET_CMCPJOINRESULT_NO_RESPONSE : ZET_CMCPJOINRESULT_UNUSABLE;
    switch (reply->result) {
    case 200:
        // Presence bit 0x1 guards the remote dialog id, which OnJoinResponse reads as soon as this
        // returns success. A 200 without it is therefore treated as a failed join.
        return (reply->headerInfo.dialogId.presence & 0x1u) != 0 ? ZET_CMCPJOINRESULT_ACCEPTED
                                                                 : ZET_CMCPJOINRESULT_UNUSABLE;
    case 403:
        return ZET_CMCPJOINRESULT_REJECTED;
    case 460:
        return ZET_CMCPJOINRESULT_UNKNOWN_CONFERENCE;
    case 560:
        return ZET_CMCPJOINRESULT_CONFERENCE_FULL;
    default:
        return reply->result >= 400 && reply->result < 500 ? ZET_CMCPJOINRESULT_CLIENT_ERROR
                                                            : ZET_CMCPJOINRESULT_OTHER;
    }
}

void OnJoinResponse(ZetCmcpDialog *dialog, const ZetCmcpReply *reply, ZetTransaction *, ZetBool noResponse) {
    ZetCmcpMembership *m = Of(dialog);
    const uint32_t failure = JoinFailure(reply, noResponse);
    // The peer's dialog id is stored before anything below sends on this dialog. The guard ends
    // with this block, so the stack's lock and the membership's own lock are not nested.
    if (failure == 0) {
        ZetMutexGuard hold(&m->stack->lock); // the stack's lock guards dialog ids
        dialog->remoteId = reply->headerInfo.dialogId.remote;
    }
    enum class Then { kNothing, kFailed, kStep, kLeave };
    Then then = Then::kNothing;
    {
        ZetMutexGuard hold(&m->lock);
        // A good response only leads to JOIN_ANSWERED; the listener hears of the join when
        // conferenceAccept reaches OnCommand. If the accept came first, the state is already
        // JOINED, neither branch applies and the response changes nothing more.
        if (m->state == ZET_CMCPMEMBERSHIPSTATE_JOINING) {
            m->state = failure != 0 ? ZET_CMCPMEMBERSHIPSTATE_TERMINATED : ZET_CMCPMEMBERSHIPSTATE_JOIN_ANSWERED;
            then = failure != 0 ? Then::kFailed : Then::kNothing;
        } else if (m->state == ZET_CMCPMEMBERSHIPSTATE_LEAVE_PENDING) {
            // Leave was called while the join was open. After a failed join there is nothing to
            // leave, so the single pending step counts as done and successful. After an accepted
            // one a real conferenceLeave goes out, and its response is that step.
            m->state = ZET_CMCPMEMBERSHIPSTATE_LEAVING;
            then = failure != 0 ? Then::kStep : Then::kLeave;
        }
    }
    if (then == Then::kFailed) {
        Post(m, NewEvent(m, EventType::kJoinResult, failure));
        RemoveDialog(m);
    } else if (then == Then::kStep) {
        LeaveStep(m, true);
    } else if (then == Then::kLeave && !SendLeave(m)) {
        // No response will follow a command that was not sent. Counting the step as failed brings
        // the counter to zero and ends the membership with an unsuccessful kLeft instead of
        // leaving it in LEAVING.
        LeaveStep(m, false);
    }
}

// The answer of a state that does not take conferenceAccept, conferenceReject or conferenceLeave.
uint32_t Unfitting(uint32_t state) {
    // A second conferenceAccept while JOINED is answered with 407, for example, and one that
    // arrives after the membership has ended with 405.
    return state == ZET_CMCPMEMBERSHIPSTATE_LEAVING || state == ZET_CMCPMEMBERSHIPSTATE_TERMINATED
               ? kDialogTerminating
               : kInvalidState;
}

void SubscribeAll(ZetCmcpMembership *m) {
    // The mesh subscription is null when there is no mesh id and is then skipped. A subscription
    // that fails is only logged: the others are still tried and the membership stays joined,
    // without the events of that package.
    for (ZetCmcpSubscriptionHandle *s :
         {m->participantSubscription, m->selectedParticipantSubscription, m->meshSubscription})
        if (s != nullptr && !ZetCmcpSubscriptionSubscribe(s))
            ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Could not subscribe for %s", ZetStringCStr(&m->conference));
}

// Handles what the peer sends on this dialog. reply->result is written only where a command is
// refused; otherwise the value it came with stands.
void OnCommand(ZetCmcpDialog *dialog, const char *, const ZetCmcpCommand *command, ZetCmcpReply *reply) {
    ZetCmcpMembership *m = Of(dialog);
    const uint32_t kind = command->body.kind;
    if (kind == ZETCMCPCOMMANDBODY_genericCommand) {
        const ZetCmcpGenericCommand *g = ZetCmcpCommandBodyGetGenericCommand(&command->body);
        {
            ZetMutexGuard hold(&m->lock);
            if (m->state != ZET_CMCPMEMBERSHIPSTATE_JOINING && m->state != ZET_CMCPMEMBERSHIPSTATE_JOINED)
                return;
        }
        Event *e = NewEvent(m, EventType::kGenericData, 0);
        if (e != nullptr) {
            // Source and destination are optional, and Deliver passes null for an absent one, so a
            // listener can tell it from an empty string. Protocol and content have no such flag
            // and are always passed as strings.
            e->present[0] = (g->attributePresence & 0x1u) != 0;
            e->present[1] = (g->attributePresence & 0x2u) != 0;
            const ZetString *from[4] = {&g->source, &g->destination, &g->protocol, &g->content};
            for (int i = 0; i < 4; ++i)
                ZetStringAssign(&e->text[i], from[i]);
        }
        Post(m, e);
        return;
    }
    if (kind != ZETCMCPCOMMANDBODY_conferenceAccept && kind != ZETCMCPCOMMANDBODY_conferenceReject &&
        kind != ZETCMCPCOMMANDBODY_conferenceLeave) {
        reply->result = static_cast<int32_t>(kProtocolViolation);
        return;
    }
    enum class Then { kNothing, kAccepted, kRejected, kTerminated, kStep };
    Then then = Then::kNothing;
    {
        ZetMutexGuard hold(&m->lock);
        const uint32_t state = m->state;
        // conferenceAccept or conferenceReject may overtake the response to the join, so JOINING
        // has to count here as well as JOIN_ANSWERED.
        const bool joining =
            state == ZET_CMCPMEMBERSHIPSTATE_JOINING || state == ZET_CMCPMEMBERSHIPSTATE_JOIN_ANSWERED;
        // The owner already asked to leave, and the peer's command came before the join response.
        // Whichever of the three commands it is, it gets 405 and stands for the one pending step,
        // so the listener is told kLeft and no join result. A join response that comes later finds
        // neither JOINING nor LEAVE_PENDING and does nothing.
        if (state == ZET_CMCPMEMBERSHIPSTATE_LEAVE_PENDING) {
            m->state = ZET_CMCPMEMBERSHIPSTATE_LEAVING;
            reply->result = static_cast<int32_t>(kDialogTerminating);
            then = Then::kStep;
        } else if (kind == ZETCMCPCOMMANDBODY_conferenceAccept && joining) {
            m->state = ZET_CMCPMEMBERSHIPSTATE_JOINED;
            then = Then::kAccepted;
        } else if (kind == ZETCMCPCOMMANDBODY_conferenceReject && joining) {
            m->state = ZET_CMCPMEMBERSHIPSTATE_TERMINATED;
            then = Then::kRejected;
        } else if (kind == ZETCMCPCOMMANDBODY_conferenceLeave && state == ZET_CMCPMEMBERSHIPSTATE_JOINED) {
            m->state = ZET_CMCPMEMBERSHIPSTATE_TERMINATED;
            then = Then::kTerminated;
        } else {
            reply->result = static_cast<int32_t>(Unfitting(state));
        }
    }
    switch (then) {
    case Then::kAccepted:
        // The join result is posted before the subscriptions start, so it stands ahead of the
        // rosters they bring, even when another thread is delivering and both have to queue.
        Post(m, NewEvent(m, EventType::kJoinResult, ZET_CMCPJOINRESULT_ACCEPTED));
        SubscribeAll(m);
        break;
    case Then::kRejected:
        Post(m, NewEvent(m, EventType::kJoinResult, ZET_CMCPJOINRESULT_REJECTED));
        RemoveDialog(m);
        break;
    case Then::kTerminated:
        Post(m, NewEvent(m, EventType::kTerminated, ZET_CMCPTERMINATED_BY_FOCUS));
        RemoveDialog(m); // the subscriptions stay until Close or destruction
        break;
    case Then::kStep:
        LeaveStep(m, true);
        break;
    case Then::kNothing:
        break;
    }
}

// Adds the URI of a text; a text that is no URI is left out. False when out of memory.
bool AddUri(ZetVector_ZetUri *to, const ZetString *text, ZetAllocator *allocator) {
    ZetUri uri;
    if (ZetUriConstructCStr(&uri, ZetStringCStr(text), allocator) == nullptr)
        return true;
    const bool ok = ZetVector_ZetUriPushBack(to, &uri) != ZET_FALSE;
    ZetUriDestruct(&uri);
    return ok;
}

// The media type a package names exactly; false for any other text.
bool MediaTypeOf(const ZetString *text, ZetMediaType *type) {
    // Walks the numeric range from VIDEO to MESSAGE, so a media type numbered outside it would not
    // be found. `type` is written only when the result is true.
    for (ZetMediaType t = ZET_MEDIA_TYPE_VIDEO; t <= ZET_MEDIA_TYPE_MESSAGE; ++t)
        if (ZetStringEqualCStr(text, ZetMediaTypeToString(t))) {
            *type = t;
            return true;
        }
    return false;
}

// A package source as an engine source; one of an unknown media type is skipped.
bool AddSource(ZetVector_ZetSource *to, const ZetPartPkgSource *from, ZetAllocator *allocator) {
    ZetMediaType type;
    if (!MediaTypeOf(&from->type, &type))
        return true;
    ZetSource source;
    ZetSourceConstruct(&source, type, from->id, allocator);
    // Two separate masks are in play: attributePresence has bit 0x2 for the name and bit 0x1 for
    // the secondary id, while bit 0x1 of `presence` stands for `enabled`. A field whose bit is
    // clear keeps what ZetSourceConstruct gave it.
    bool ok = (from->attributePresence & 0x2u) == 0 || ZetStringAssign(&source.name, &from->name) != nullptr;
    if ((from->presence & 0x1u) != 0)
        source.enabled = from->enabled;
    if ((from->attributePresence & 0x1u) != 0) {
        source.secondaryId = from->secondaryId;
        source.secondaryIdPresent = ZET_TRUE;
    }
    // The loop stops at the first property that fails, but control still reaches the destruction
    // of `source` below. A source is added with all its properties or not at all.
    for (const ZetPartPkgProperty *p = from->properties.begin; ok && p != from->properties.end; ++p) {
        ZetProperty property;
        ok = ZetPropertyConstruct(&property, ZetStringCStr(&p->name), ZetStringCStr(&p->value), allocator) != nullptr;
        if (ok) {
            ok = ZetVector_ZetPropertyPushBack(&source.properties, &property) != ZET_FALSE;
            ZetPropertyDestruct(&property);
        }
    }
    ok = ok && ZetVector_ZetSourcePushBack(to, &source) != ZET_FALSE;
    ZetSourceDestruct(&source);
    return ok;
}

// Joined and updated participants become roster entries, those who left URIs; a
// full roster keeps only the joined. False when out of memory.
bool FillRoster(Event *e, const ZetPartPkgParticipantPackage *package, ZetAllocator *allocator) {
    const bool full = package->status == ZetPartPkgParticipantPackageStatus_full;
    // Take a package with A joining, B leaving and C carrying some other event. As a change it
    // gives roster[0] = {A}, roster[1] = {C} and uris = {B}; as a full roster it gives only
    // roster[0] = {A}.
    for (const ZetPartPkgParticipant *p = package->participant.begin; p != package->participant.end; ++p) {
        if (p->event == ZetPartPkgParticipantEvent_leave) {
            if (!full && !AddUri(&e->uris, &p->participantUri, allocator))
                return false;
            continue;
        }
        const bool joined = p->event == ZetPartPkgParticipantEvent_join;
        if (full && !joined)
            continue;
        ZetUri uri;
        if (ZetUriConstructCStr(&uri, ZetStringCStr(&p->participantUri), allocator) == nullptr)
            continue; // no URI, no entry
        ZetCmcpRosterEntry entry;
        bool ok = ZetCmcpRosterEntryConstruct(&entry, &uri, ZetStringCStr(&p->displayText), allocator) != nullptr;
        ZetUriDestruct(&uri);
        if (!ok)
            return false;
        for (const ZetPartPkgSource *s = p->source.begin; ok && s != p->source.end; ++s)
            ok = AddSource(&entry.sources, s, allocator);
        ok = ok && ZetVector_ZetCmcpRosterEntryPushBack(&e->roster[joined ? 0 : 1], &entry);
        ZetCmcpRosterEntryDestruct(&entry);
        if (!ok)
            return false;
    }
    return true;
}

// One mesh entry: the foci that joined, and the ids of those that left.
bool AddMesh(ZetVector_ZetCmcpMeshEntry *to, const ZetMeshPkgMesh *mesh, ZetAllocator *allocator) {
    ZetCmcpMeshEntry entry;
    if (ZetCmcpMeshEntryConstruct(&entry, ZetStringCStr(&mesh->id), allocator) == nullptr)
        return false;
    bool ok = true;
    // The present flags let a listener tell a part that was not in the package from one that is
    // empty, so each is set together with the part it describes.
    if ((mesh->presence & 0x1u) != 0) {
        ok = ZetStringAssign(&entry.gateway, &mesh->gateway) != nullptr;
        entry.gatewayPresent = 1;
    }
    // A focus that joined is kept with its display text and contact URIs; any other event counts
    // as a removal and keeps only the id. Two joining and one leaving give two foci, one removed
    // id and both flags set.
    for (const ZetMeshPkgFocus *f = mesh->foci.begin; ok && f != mesh->foci.end; ++f) {
        if (f->event != ZetMeshPkgFocusEvent_join) {
            ok = ZetVector_ZetStringPushBack(&entry.removedFoci, &f->id) != ZET_FALSE;
            entry.removedFociPresent = 1;
            continue;
        }
        ZetCmcpMeshFocus focus;
        const char *displayText = (f->presence & 0x1u) != 0 ? ZetStringCStr(&f->displayText) : "";
        ok = ZetCmcpMeshFocusConstruct(&focus, ZetStringCStr(&f->id), displayText, allocator) != nullptr;
        if (ok) {
            ok = ZetVector_ZetStringAssign(&focus.addresses, &f->contactUri) != nullptr &&
                 ZetVector_ZetCmcpMeshFocusPushBack(&entry.foci, &focus);
            ZetCmcpMeshFocusDestruct(&focus);
        }
        entry.fociPresent = 1;
    }
    ok = ok && ZetVector_ZetCmcpMeshEntryPushBack(to, &entry);
    ZetCmcpMeshEntryDestruct(&entry);
    return ok;
}

// Added and updated meshes become entries, removed ones ids. False when out of memory.
bool FillMeshes(Event *e, const ZetMeshPkgMeshPackage *package, ZetAllocator *allocator) {
    for (const ZetMeshPkgMesh *mesh = package->meshes.begin; mesh != package->meshes.end; ++mesh) {
        // Any event other than add or remove counts as an update and goes to meshes[1]. A removed
        // mesh needs no entry, because its id is all that the listener gets.
        const bool ok =
            mesh->event == ZetMeshPkgMeshEvent_remove
                ? ZetVector_ZetStringPushBack(&e->removedMeshes, &mesh->id) != ZET_FALSE
                : AddMesh(&e->meshes[mesh->event == ZetMeshPkgMeshEvent_add ? 0 : 1], mesh, allocator);
        if (!ok)
            return false;
    }
    return true;
}

// Keeps the order of the package. Values that are not URIs are left out, so the list can be
// shorter than the package's, and an empty package still leads to an event, with a count of 0.
bool FillSelected(Event *e, const ZetSelPartPkgSelectedParticipantPackage *package, ZetAllocator *allocator) {
    for (const ZetSelPartPkgSelectedParticipant *p = package->selectedParticipant.begin;
         p != package->selectedParticipant.end; ++p)
        if (!AddUri(&e->uris, &p->value, allocator))
            return false;
    return true;
}

// Parses one package and posts its event: 471 when it does not parse, 500 when out of memory.
template <class Package, class Parse, class Free, class Type, class Fill>
uint32_t PostPackage(ZetCmcpMembership *m, const char *text, Parse parse, Free release, Type type, Fill fill) {
    ZetAllocator *allocator = m->stack->allocator;
    Package *package = parse(text, allocator);
    if (package == nullptr)
        return ZET_CMCPNOTIFY_SYNTAX_ERROR;
    // The event type is read from the package while it still exists. After filling, the event
    // stands on its own, so the package can be released before Post, whose callback may run for
    // any length of time.
    Event *e = NewEvent(m, type(package), 0);
    const bool ok = e != nullptr && fill(e, package, allocator);
    release(package);
    if (!ok) {
        // A partly filled event is freed instead of posted, so the listener is never shown half a
        // roster.
        if (e != nullptr)
            FreeEvent(m, e);
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Membership event lost: out of memory");
        return ZET_CMCPNOTIFY_FAILURE;
    }
    // The notify counts as handled from here on, even when Post drops the event because the
    // membership is not joined.
    Post(m, e);
    return ZET_CMCPNOTIFY_HANDLED;
}

// The subscriptions' listener: notifies become events, unsubscriptions leave steps.
uint32_t OnNotify(ZetCmcpSubscriptionListener *listener, ZetCmcpSubscriptionHandle *subscription, const char *,
                  const char *event) {
    ZetCmcpMembership *m = Of(listener);
    // The subscription a notify came on decides which parser is used; the string argument before
    // `event` is not consulted. Each branch supplies the parser, the matching release function,
    // the choice of event type and the function that fills the event.
    if (subscription == m->participantSubscription)
        return PostPackage<ZetPartPkgParticipantPackage>(
            m, event, ZetPartPkgParseString, ZetPartPkgFree,
            [](const ZetPartPkgParticipantPackage *p) {
                return p->status == ZetPartPkgParticipantPackageStatus_full ? EventType::kRoster
                                                                             : EventType::kRosterChange;
            },
            FillRoster);
    if (subscription == m->selectedParticipantSubscription)
        return PostPackage<ZetSelPartPkgSelectedParticipantPackage>(
            m, event, ZetSelPartPkgParseString, ZetSelPartPkgFree,
            [](const ZetSelPartPkgSelectedParticipantPackage *) { return EventType::kSelected; }, FillSelected);
    // Without a mesh id meshSubscription is null, so the second test keeps a null subscription
    // from matching it.
    if (subscription == m->meshSubscription && subscription != nullptr)
        return PostPackage<ZetMeshPkgMeshPackage>(
            m, event, ZetMeshPkgParseString, ZetMeshPkgFree,
            [](const ZetMeshPkgMeshPackage *p) {
                return p->status == ZetMeshPkgMeshPackageStatus_full ? EventType::kMeshRoster
                                                                      : EventType::kMeshRosterChange;
            },
            FillMeshes);
    return ZET_CMCPNOTIFY_UNKNOWN_PACKAGE;
}

// Each unsubscription that Leave started ends here as one leave step. LeaveStep ignores the count
// when the membership is not in LEAVING.
void OnUnsubscribed(ZetCmcpSubscriptionListener *listener, ZetCmcpSubscriptionHandle *, ZetBool succeeded) {
    LeaveStep(Of(listener), succeeded != ZET_FALSE);
}

// Shared by all memberships, since it holds no state; the address of the embedded listener tells
// which membership a call is for.
constexpr ZetCmcpSubscriptionListenerTable kSubscriptionTable = {OnNotify, OnUnsubscribed, nullptr};

// Closing has to come before the reference is dropped, because that reference may be the last one
// and `s` may be gone afterwards.
void CloseSubscription(ZetCmcpSubscriptionHandle *s) {
    if (s == nullptr)
        return;
    ZetCmcpSubscriptionClose(s);
    ZetProtocolRefRemoveReference(s->reference);
}

// Serves Destroy as well as a construction that failed midway, so it accepts null subscriptions
// and an empty queue. The subscriptions go first, because they call a listener embedded in this
// object. Queued events are freed before the deque that holds them, and the mutexes go last.
void ReleaseParts(ZetCmcpMembership *m) {
    CloseSubscription(m->meshSubscription);
    CloseSubscription(m->selectedParticipantSubscription);
    CloseSubscription(m->participantSubscription);
    while (!ZetDeque_ZetVoidPtrEmpty(&m->events)) {
        FreeEvent(m, static_cast<Event *>(*ZetDeque_ZetVoidPtrFront(&m->events)));
        ZetDeque_ZetVoidPtrPopFront(&m->events);
    }
    ZetDeque_ZetVoidPtrDestruct(&m->events);
    ZetStringDestruct(&m->meshId);
    ZetStringDestruct(&m->conference);
    ZetRemoteEntityRemoveReference(m->dialog.remote);
    ZetMutexDestruct(&m->listenerLock);
    ZetMutexDestruct(&m->lock);
}

// Runs when the last reference is dropped. A failed construction does not come this way: there
// ReleaseParts has already run and ZetCmcpSignalingStackCreateMembership returns the memory
// itself.
void Destroy(ZetProtocolRef *reference) {
    auto *m = ZET_CMCP_OWNER_OF(ZetCmcpMembership, reference, reference);
    ZetAllocator *allocator = m->stack->objectAllocator;
    ReleaseParts(m);
    ZetAllocatorDeallocate(allocator, m, sizeof(ZetCmcpMembership));
}

bool SendShow(ZetCmcpMembership *m, uint32_t sourceId, ZetCmcpStreamState state, const ZetShowParams *params) {
    ZetAllocator *allocator = m->stack->allocator;
    ZetCmcpConferenceShow show;
    if (ZetCmcpConferenceShowConstruct(&show, sourceId, state, allocator) == nullptr)
        return false;
    bool ok = true;
    // Parameters without any presence bit are treated like a null pointer, and the command goes
    // out without a parameter part.
    if (params != nullptr && params->presence != 0) {
        ZetProtocolShowParameters converted;
        ok = ZetProtocolShowParametersConstructFromShowParams(&converted, params, allocator) != nullptr;
        if (ok) {
            ok = ZetCmcpConferenceShowSetParams(&show, &converted) != nullptr;
            ZetProtocolShowParametersDestruct(&converted);
        }
    }
    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, allocator);
    // The chain sends nothing after a failed conversion, yet control falls through to both
    // destructions, so no early return is needed once `show` exists.
    ok = ok && ZetCmcpCommandBodySetConferenceShow(&body, &show) != nullptr && Send(m, &body);
    ZetCmcpCommandBodyDestruct(&body);
    ZetCmcpConferenceShowDestruct(&show);
    return ok;
}

// conferenceShowSelected with the video part (or, without one, the audio part).
bool SendShowSelected(ZetCmcpMembership *m, const ZetCmcpDynamicVideo *video, const ZetCmcpDynamicAudio *audio) {
    ZetAllocator *allocator = m->stack->allocator;
    ZetCmcpConferenceShowSelected selected;
    if (ZetCmcpConferenceShowSelectedConstructDefault(&selected, allocator) == nullptr)
        return false;
    // With `video` null, `audio` is passed on unchecked, so a caller must give at least one; the
    // callers here give exactly one.
    bool ok = video != nullptr ? ZetCmcpConferenceShowSelectedSetVideo(&selected, video) != nullptr
                               : ZetCmcpConferenceShowSelectedSetAudio(&selected, audio) != nullptr;
    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, allocator);
    ok = ok && ZetCmcpCommandBodySetConferenceShowSelected(&body, &selected) != nullptr && Send(m, &body);
    ZetCmcpCommandBodyDestruct(&body);
    ZetCmcpConferenceShowSelectedDestruct(&selected);
    return ok;
}

// A video part with only the given attribute (policy or dynamic view policy).
bool SendVideoAttribute(ZetCmcpMembership *m, uint32_t ZetCmcpDynamicVideo::*field, uint32_t bit, uint32_t value) {
    ZetCmcpDynamicVideo video;
    if (ZetCmcpDynamicVideoConstructDefault(&video, m->stack->allocator) == nullptr)
        return false;
    // The member pointer and the bit must belong together: 0x1 goes with `policy` and 0x2 with
    // `dynamicViewPolicy`. A wrong pair would store one attribute and announce the other.
    video.*field = value;
    video.attributePresence |= bit;
    const bool ok = SendShowSelected(m, &video, nullptr);
    ZetCmcpDynamicVideoDestruct(&video);
    return ok;
}

// Filled by position, so the order must follow the declaration of ZetCmcpMembershipOperations.
// Several entries share a signature, such as AutoSource and HideSource, and swapping those would
// compile without a word.
constexpr ZetCmcpMembershipOperations kOperations = {
    ZetCmcpMembershipJoin,           ZetCmcpMembershipLeave,           ZetCmcpMembershipClose,
    ZetCmcpMembershipShowSource,     ZetCmcpMembershipAutoSource,      ZetCmcpMembershipHideSource,
    ZetCmcpMembershipSetDynamicAudio, ZetCmcpMembershipSetGenerations, ZetCmcpMembershipSetSelfViewPolicy,
    ZetCmcpMembershipSetDynamicViewPolicy, ZetCmcpMembershipSendGenericData};

} // namespace

ZetCmcpMembership *ZetCmcpMembershipConstruct(ZetCmcpMembership *m, ZetCmcpSignalingStack *stack, uint32_t dialogId,
                                              ZetRemoteEntity *remote, const char *focusUri,
                                              ZetCmcpMembershipListener *listener, const char *meshId) {
    // Everything ReleaseParts touches gets a valid value before the first failure is acted on,
    // which is why one cleanup path is enough for this function.
    ZetAllocator *allocator = stack->allocator;
    ZetMutexConstruct(&m->lock);
    ZetMutexConstruct(&m->listenerLock);
    ZetProtocolRefConstruct(&m->reference, Destroy);
    m->handle = ZetCmcpMembershipHandle{&m->reference, &kOperations};
    // This reference belongs to m->dialog and is given back in ReleaseParts, also when
    // construction fails. The caller keeps and releases its own.
    ZetRemoteEntityAddReference(remote);
    m->dialog = ZetCmcpDialog{dialogId, 0, &m->reference, remote, stack, OnCommand};
    m->subscriptionListener.table = &kSubscriptionTable;
    m->stack = stack;
    m->listener = listener;
    m->hasMesh = ZET_FALSE;
    m->dispatching = ZET_FALSE;
    m->participantSubscription = m->selectedParticipantSubscription = m->meshSubscription = nullptr;
    m->state = ZET_CMCPMEMBERSHIPSTATE_IDLE;
    m->pendingLeaveSteps = 0;
    m->leaveSucceeded = ZET_TRUE;
    ZetStringConstructDefault(&m->meshId, allocator);
    ZetDeque_ZetVoidPtrConstructDefault(&m->events, allocator);
    bool ok = ZetStringConstructCStr(&m->conference, focusUri, allocator) != nullptr;
    // A default string takes the place of the one that could not be built, so ReleaseParts has
    // something valid to destruct.
    if (!ok)
        ZetStringConstructDefault(&m->conference, allocator);
    ZetVector_ZetString resources;
    ZetVector_ZetStringConstructDefault(&resources, allocator);
    ok = ok && ZetVector_ZetStringAddCStr(&resources, focusUri, ZET_FALSE);
    // All subscriptions ask for the same single resource, the focus URI, and report to the same
    // embedded listener.
    const auto create = [&](const char *package) {
        return ZetCmcpSignalingStackCreateSubscription(stack, remote, package, &resources, &m->subscriptionListener);
    };
    // The chain stops at the first subscription that cannot be created; those made before it are
    // closed by ReleaseParts.
    ok = ok && (m->participantSubscription = create("participant")) != nullptr &&
         (m->selectedParticipantSubscription = create("selectedparticipant")) != nullptr;
    // hasMesh records this choice for later: Join adds the mesh id to its command, and Leave
    // expects a fourth step.
    if (ok && meshId != nullptr) {
        m->hasMesh = ZET_TRUE;
        ok = ZetStringAssignCStr(&m->meshId, meshId) != nullptr && (m->meshSubscription = create("mesh")) != nullptr;
    }
    ZetVector_ZetStringDestruct(&resources);
    if (!ok) {
        ReleaseParts(m);
        return nullptr;
    }
    return m;
}

ZetCmcpMembershipHandle *ZetCmcpSignalingStackCreateMembership(ZetCmcpSignalingStack *stack, const char *focusUri,
                                                               ZetCmcpSessionHandle *session,
                                                               ZetCmcpMembershipListener *listener,
                                                               const char *meshId) {
    ZetString text;
    ZetStringConstructDefault(&text, stack->allocator);
    ZetRemoteEntity *remote = nullptr;
    // The remote is looked up by the peer's URI with a tag appended, so the tag is part of what
    // identifies it. When the URI or the tag cannot be had, `remote` stays null and control goes
    // straight to the error log.
    if (session->operations->getPeerUri(session, &text) && ZetCmcpSignalingStackAppendTag(&text))
        remote = ZetProtocolStackGetRemoteByTunnel(&stack->protocolStack, ZetStringCStr(&text), session);
    ZetCmcpMembershipHandle *result = nullptr;
    if (remote != nullptr) {
        auto *m = static_cast<ZetCmcpMembership *>(
            ZetAllocatorAllocate(stack->objectAllocator, sizeof(ZetCmcpMembership)));
        const uint32_t id = ZetCmcpSignalingStackTakeDialogId(stack);
        if (m != nullptr &&
            ZetCmcpMembershipConstruct(m, stack, id, remote, focusUri, listener, meshId) == nullptr) {
            // The failed constructor has already released the parts, so only the raw memory is
            // left to return. Dropping the reference here would run Destroy and release them
            // twice.
            ZetAllocatorDeallocate(stack->objectAllocator, m, sizeof(ZetCmcpMembership));
            m = nullptr;
        }
        if (m != nullptr) {
            // The local side gets a tag of its own too, drawn apart from the remote's.
            ZetStringClear(&text);
            if (ZetCmcpSignalingStackAppendTag(&text))
                ZetRemoteEntityAppendToLocalUri(remote, ZetStringCStr(&text));
            // The dialog is registered last, when the membership is complete, because the peer's
            // commands can reach OnCommand from then on. If that fails, dropping the initial
            // reference destroys the membership through Destroy.
            if (ZetCmcpSignalingStackAddDialog(stack, &m->dialog))
                result = &m->handle;
            else
                ZetProtocolRefRemoveReference(&m->reference);
        }
        // Gives back the reference from the lookup; a membership that was created holds one of its
        // own.
        ZetRemoteEntityRemoveReference(remote);
    }
    if (result == nullptr)
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Could not create the membership of %s", focusUri);
    ZetStringDestruct(&text);
    return result;
}

ZetBool ZetCmcpMembershipJoin(ZetCmcpMembershipHandle *handle) {
    ZetCmcpMembership *m = Of(handle);
    {
        ZetMutexGuard hold(&m->lock);
        // Only IDLE passes, so a membership can be joined once in its life. A second call returns
        // false and leaves the first join undisturbed.
        if (m->state != ZET_CMCPMEMBERSHIPSTATE_IDLE)
            return ZET_FALSE;
        // The state moves on before the command is sent, since the response or the accept may be
        // handled before Send returns and has to find JOINING.
        m->state = ZET_CMCPMEMBERSHIPSTATE_JOINING;
    }
    ZetAllocator *allocator = m->stack->allocator;
    ZetCmcpConferenceJoin join;
    bool sent = false;
    if (ZetCmcpConferenceJoinConstructCStr(&join, ZetStringCStr(&m->conference), allocator) != nullptr) {
        bool ok = true;
        if (m->hasMesh) {
            ok = ZetStringAssign(&join.meshId, &m->meshId) != nullptr;
            // The presence bit announces the mesh id; without it the assigned text would not count
            // as given.
            join.presence |= 0x1u;
        }
        ZetCmcpCommandBody body;
        ZetCmcpCommandBodyConstructDefault(&body, allocator);
        sent = ok && ZetCmcpCommandBodySetConferenceJoin(&body, &join) != nullptr && Send(m, &body, OnJoinResponse);
        ZetCmcpCommandBodyDestruct(&body);
        ZetCmcpConferenceJoinDestruct(&join);
    }
    if (sent)
        return ZET_TRUE;
    // No event is posted here: the caller learns of the failure from the return value, and the
    // TERMINATED state rules out another attempt on this handle.
    CmcpMembershipTerminate(m);
    RemoveDialog(m);
    return ZET_FALSE;
}

ZetBool ZetCmcpMembershipLeave(ZetCmcpMembershipHandle *handle) {
    ZetCmcpMembership *m = Of(handle);
    bool joined;
    {
        ZetMutexGuard hold(&m->lock);
        switch (m->state) {
        case ZET_CMCPMEMBERSHIPSTATE_JOINED:
            // One step for each unsubscription and one for conferenceLeave: 2 + 1 = 3, or 3 + 1 =
            // 4 with a mesh. The count is set before anything is sent, because answers may arrive
            // while the remaining commands are still going out.
            m->pendingLeaveSteps = m->hasMesh ? 4 : 3;
            break;
        case ZET_CMCPMEMBERSHIPSTATE_JOIN_ANSWERED:
            m->pendingLeaveSteps = 1; // the subscriptions never started
            break;
        case ZET_CMCPMEMBERSHIPSTATE_JOINING:
            // Goes on once the join is answered or accepted.
            m->state = ZET_CMCPMEMBERSHIPSTATE_LEAVE_PENDING;
            m->pendingLeaveSteps = 1;
            return ZET_TRUE;
        default:
            // Not joining yet, already leaving or already ended: the call is refused and nothing
            // changes.
            return ZET_FALSE;
        }
        // Noted before the state is overwritten, because only a joined membership has
        // subscriptions to end.
        joined = m->state == ZET_CMCPMEMBERSHIPSTATE_JOINED;
        m->state = ZET_CMCPMEMBERSHIPSTATE_LEAVING;
    }
    bool ok = true;
    if (joined)
        for (ZetCmcpSubscriptionHandle *s :
             {m->participantSubscription, m->selectedParticipantSubscription, m->meshSubscription})
            if (s != nullptr && !ZetCmcpSubscriptionUnsubscribe(s))
                ok = false;
    // SendLeave stands first in the expression so that the peer is told even when an
    // unsubscription could not be sent.
    ok = SendLeave(m) && ok;
    if (ok)
        return ZET_TRUE;
    // A part that was not sent would never report its step, so the count could not reach zero.
    // Ending the membership at once avoids that wait, and answers to the parts that did go out
    // then find TERMINATED and post no kLeft.
    CmcpMembershipTerminate(m);
    RemoveDialog(m);
    return ZET_FALSE;
}

void ZetCmcpMembershipClose(ZetCmcpMembershipHandle *handle) {
    ZetCmcpMembership *m = Of(handle);
    // Ending the state comes first, so package events posted from now on are already dropped in
    // Post while this call waits for the listener. No conferenceLeave is sent and no event tells
    // the listener of the end.
    const uint32_t was = CmcpMembershipTerminate(m);
    {
        // Waits for a running callback; none starts after this.
        ZetMutexGuard hold(&m->listenerLock);
        m->listener = nullptr;
    }
    if (was != ZET_CMCPMEMBERSHIPSTATE_TERMINATED)
        RemoveDialog(m);
}

ZetBool ZetCmcpMembershipShowSource(ZetCmcpMembershipHandle *handle, uint32_t sourceId, const ZetShowParams *params) {
    return SendShow(Of(handle), sourceId, ZetCmcpStreamState_on, params) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetCmcpMembershipAutoSource(ZetCmcpMembershipHandle *handle, uint32_t sourceId) {
    return SendShow(Of(handle), sourceId, ZetCmcpStreamState_auto, nullptr) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetCmcpMembershipHideSource(ZetCmcpMembershipHandle *handle, uint32_t sourceId) {
    return SendShow(Of(handle), sourceId, ZetCmcpStreamState_off, nullptr) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetCmcpMembershipSetDynamicAudio(ZetCmcpMembershipHandle *handle, uint32_t count) {
    ZetCmcpMembership *m = Of(handle);
    ZetCmcpDynamicAudio audio;
    // The selection policy is fixed to the loudest speaker; the caller chooses only the count.
    if (ZetCmcpDynamicAudioConstruct(&audio, count, ZetCmcpDynamicAudioStreamSelectionPolicy_loudestSpeaker,
                                     m->stack->allocator) == nullptr)
        return ZET_FALSE;
    const bool ok = SendShowSelected(m, nullptr, &audio);
    ZetCmcpDynamicAudioDestruct(&audio);
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetCmcpMembershipSetGenerations(ZetCmcpMembershipHandle *handle, const uint32_t *ids, const ZetBool *onFlags,
                                        ZetBool defaultOn, const ZetShowParams *params, ZetSizeT count,
                                        ZetBool markOthersOff) {
    ZetCmcpMembership *m = Of(handle);
    ZetAllocator *allocator = m->stack->allocator;
    // The largest value of the type marks a generation nobody named; it cannot be mistaken for a
    // position in the caller's arrays.
    constexpr ZetSizeT kNone = ~ZetSizeT{0};
    ZetSizeT entry[kGenerations];
    for (ZetSizeT &e : entry)
        e = kNone;
    for (ZetSizeT j = 0; j < count; ++j) {
        // Without ids the position is the id, so a count of 3 covers generations 0, 1 and 2. With
        // ids {2, 5, 2}, entry[2] becomes 2 and entry[5] becomes 1. Ids from 96 upwards are
        // dropped.
        const ZetSizeT id = ids != nullptr ? ids[j] : j;
        if (id < kGenerations)
            entry[id] = j; // a later entry wins
    }
    ZetCmcpDynamicVideo video;
    if (ZetCmcpDynamicVideoConstructDefault(&video, allocator) == nullptr)
        return ZET_FALSE;
    bool ok = true;
    // Walking by id and not by position gives an ascending list without duplicates, whatever order
    // the caller used.
    for (uint32_t id = 0; ok && id < kGenerations; ++id) {
        const ZetSizeT j = entry[id];
        if (j == kNone && !markOthersOff)
            continue;
        // The test against kNone has to come first, because `j` indexes onFlags. A generation
        // nobody named gets here only with markOthersOff and is sent as off, so that flag makes
        // the list cover all 96.
        const bool on = j != kNone && (onFlags != nullptr ? onFlags[j] : defaultOn) != ZET_FALSE;
        ZetCmcpGeneration generation;
        if (ZetCmcpGenerationConstruct(&generation, id, on ? ZetCmcpGenerationState_on : ZetCmcpGenerationState_off,
                                       allocator) == nullptr) {
            ok = false;
            break;
        }
        // Parameters are sent only for generations that are on, and `on` also ensures that `j` is
        // a real position in `params`.
        if (on && params != nullptr && params[j].presence != 0) {
            ZetProtocolShowParameters converted;
            ok = ZetProtocolShowParametersConstructFromShowParams(&converted, &params[j], allocator) != nullptr;
            if (ok) {
                ok = ZetCmcpGenerationSetParams(&generation, &converted) != nullptr;
                ZetProtocolShowParametersDestruct(&converted);
            }
        }
        ok = ok && ZetContainers::VectorPushBack(&video.generation, &generation);
        ZetCmcpGenerationDestruct(&generation);
    }
    // Presence bit 0x1 announces the list. With no generation to name it stays clear, and the
    // command is still sent with an otherwise default video part.
    if (ok && video.generation.begin != video.generation.end)
        video.presence |= 0x1u;
    ok = ok && SendShowSelected(m, &video, nullptr);
    ZetCmcpDynamicVideoDestruct(&video);
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetCmcpMembershipSetSelfViewPolicy(ZetCmcpMembershipHandle *handle, uint32_t policy) {
    const bool known =
        policy == ZetCmcpSelfViewPolicy_Hide_Self || policy == ZetCmcpSelfViewPolicy_Show_Self_If_No_Other;
    // Any value other than the two known ones becomes Show_Self, so an unknown policy number is
    // never put into the command.
    const uint32_t value = known ? policy : ZetCmcpSelfViewPolicy_Show_Self;
    return SendVideoAttribute(Of(handle), &ZetCmcpDynamicVideo::policy, 0x1u, value) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetCmcpMembershipSetDynamicViewPolicy(ZetCmcpMembershipHandle *handle, ZetBool showEvenIfStatic) {
    const uint32_t value = showEvenIfStatic ? ZetCmcpDynamicViewPolicy_Show_Even_If_Statically_Viewed
                                            : ZetCmcpDynamicViewPolicy_Show_If_Not_Statically_Viewed;
    return SendVideoAttribute(Of(handle), &ZetCmcpDynamicVideo::dynamicViewPolicy, 0x2u, value) ? ZET_TRUE
                                                                                                 : ZET_FALSE;
}

ZetBool ZetCmcpMembershipSendGenericData(ZetCmcpMembershipHandle *handle, const char *source, const char *destination,
                                         const char *protocol, const char *content) {
    ZetCmcpMembership *m = Of(handle);
    {
        // Lets data out in the same two states in which OnCommand lets generic data in. The lock
        // covers only the check and is free again before the send, so the state may change in
        // between.
        ZetMutexGuard hold(&m->lock);
        if (m->state != ZET_CMCPMEMBERSHIPSTATE_JOINING && m->state != ZET_CMCPMEMBERSHIPSTATE_JOINED)
            return ZET_FALSE;
    }
    return ZetCmcpDialogSendGenericData(&m->dialog, source, destination, protocol, content);
}
