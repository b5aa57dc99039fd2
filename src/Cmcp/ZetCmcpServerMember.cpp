// Server members and the stack's participant multimap. The member's lock is
// held only for state and pointer changes, and never while the stack's lock
// is taken (the multimap takes the stack's lock, then a member's). A package
// that cannot be built or sent is reported to the caller of the notification.
#include "Cmcp/ZetCmcpServerMember.h"

#include <cstddef>

#include "Cmcp/ZetCmcpPackages.h"

namespace {

// These are the results a member's command can be answered with. OnAcceptAck also compares
// kUnknownDialog with the result that comes back for an accept.
constexpr uint32_t kCmcpServerMemberProtocolViolation = 402;
constexpr uint32_t kPermissionDenied = 403;
constexpr uint32_t kUnknownDialog = 404;
constexpr uint32_t kCmcpServerMemberDialogTerminating = 405;
constexpr uint32_t kCmcpServerMemberInvalidState = 407;
constexpr uint32_t kUnknownConference = 460;
constexpr uint32_t kServerError = 500;
constexpr uint32_t kNotImplemented = 501;
// Starting sizes for the package text: a fixed part plus a share for each participant or selected
// URI. A roster change with 3 entries reserves 1024 + 3 * 300 = 1924 bytes, and a selection of 5
// reserves 1024 + 5 * 100 = 1524.
constexpr ZetSizeT kPackageReserve = 1024;
constexpr ZetSizeT kParticipantReserve = 300;
constexpr ZetSizeT kSelectedReserve = 100;

ZetLogCategory Log() {
    return ZetCmcpServerMemberLogCategory();
}

ZetCmcpServerMember *CmcpServerMemberOf(ZetCmcpServerMemberHandle *handle) {
    // The handle given to the application is a field of the member, so its address leads back to
    // the member. A handle that is not embedded in a member must not be passed here.
    return ZET_CMCP_OWNER_OF(ZetCmcpServerMember, handle, handle);
}

// The same step back from the embedded dialog, which is what the command and response callbacks
// are given.
ZetCmcpServerMember *CmcpServerMemberOf(ZetCmcpDialog *dialog) {
    return ZET_CMCP_OWNER_OF(ZetCmcpServerMember, dialog, dialog);
}

// The member's remote-entity peer URI, which every log line names.
const char *Peer(const ZetCmcpServerMember *m) {
    // Reads the remote entity, on which the member holds a reference from its construction until
    // CmcpServerMemberDestroy, so the pointer lasts as long as the member.
    return ZetStringCStr(&m->dialog.remote->remoteUri);
}

void SetResult(ZetCmcpReply *reply, uint32_t result) {
    reply->result = static_cast<int32_t>(result);
}

// Accepts null because a subscriber slot stays empty until a subscription for its package is
// attached.
void Release(ZetCmcpServerSubscriberHandle *subscriber) {
    if (subscriber != nullptr)
        ZetProtocolRefRemoveReference(subscriber->reference);
}

// Runs when the last reference goes. It gives back what the member holds, namely up to three
// subscribers, the remote entity and two strings, and then returns the memory to the object
// allocator that ZetCmcpSignalingStackCreateServerMember took it from. The strings were built with
// the stack's other allocator, so the two must not be mixed up.
void CmcpServerMemberDestroy(ZetProtocolRef *reference) {
    auto *m = ZET_CMCP_OWNER_OF(ZetCmcpServerMember, reference, reference);
    ZetAllocator *allocator = m->stack->objectAllocator;
    Release(m->rosterSubscriber);
    Release(m->selectionSubscriber);
    Release(m->fociSubscriber);
    ZetRemoteEntityRemoveReference(m->dialog.remote);
    ZetStringDestruct(&m->meshId);
    ZetStringDestruct(&m->conference);
    ZetMutexDestruct(&m->lock);
    ZetAllocatorDeallocate(allocator, m, sizeof(ZetCmcpServerMember));
}

ZetCmcpServerMemberListener *ListenerOf(ZetCmcpServerMember *m) {
    // The pointer is read under the lock but used after it is released, so that the application
    // can call back into the member from its callback without blocking on this lock.
    ZetMutexGuard hold(&m->lock);
    return m->listener;
}

// Leaves the stack's dialog map and the participant multimap.
void Unregister(ZetCmcpServerMember *m) {
    // Both calls must be made without the member's lock, because removing the participant takes
    // the stack's lock, and the order is the stack's lock first, then a member's.
    ZetCmcpSignalingStackRemoveDialog(m->stack, m->dialog.localId);
    ZetCmcpSignalingStackRemoveParticipant(m->stack, &m->handle);
}

// Once: TERMINATED, the application told why, the member unregistered.
void Terminate(ZetCmcpServerMember *m, uint32_t reason) {
    // Leave, close, a failed accept and a bad answer to the accept all end here. The test and the
    // change of state share one hold of the lock, so if two of them meet, the first one's reason
    // is reported and the second returns. A denied join and ZetCmcpServerMemberReject set the
    // state themselves and do not call onMemberTerminated, since there the application made the
    // decision.
    ZetCmcpServerMemberListener *l;
    {
        ZetMutexGuard hold(&m->lock);
        if (m->state == ZET_CMCPSERVERMEMBERSTATE_TERMINATED)
            return;
        m->state = ZET_CMCPSERVERMEMBERSTATE_TERMINATED;
        l = m->listener;
    }
    if (l != nullptr && l->table->onMemberTerminated != nullptr)
        l->table->onMemberTerminated(l, &m->handle, reason);
    // Comes after the callback, so the member still has its multimap entry, and the reference that
    // goes with it, while the application is being told.
    Unregister(m);
}

// Sends one command whose body holds `record` (set by `set`).
template <class Record, class Set>
bool SendRecord(ZetCmcpServerMember *m, const Record *record, Set set, ZetCmcpDialogResponseCallback callback) {
    // The body is destructed whether or not the command went out. If set fails, nothing is sent. A
    // null callback, as used for reject and leave, means that the member takes no notice of the
    // answer.
    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, m->stack->allocator);
    const bool sent =
        set(&body, record) != nullptr && ZetCmcpDialogSendCommand(&m->dialog, &body, callback) != nullptr;
    ZetCmcpCommandBodyDestruct(&body);
    return sent;
}

void OnAcceptAck(ZetCmcpDialog *dialog, const ZetCmcpReply *reply, ZetTransaction *, ZetBool noResponse) {
    ZetCmcpServerMember *m = CmcpServerMemberOf(dialog);
    uint32_t reason;
    // A missing reply is either silence or an answer that could not be used, and noResponse tells
    // the two apart. A result of 200 changes nothing, because the state was already JOINED when
    // the accept was sent.
    if (reply == nullptr) {
        reason = noResponse ? ZET_CMCPSERVERMEMBEREND_NO_RESPONSE : ZET_CMCPSERVERMEMBEREND_UNUSABLE;
    } else if (reply->result == 200) {
        // This test must stand before the range test below, which would also catch 404. So 404
        // ends the member as having left, 486 as a client error, and 302 or 503 as other.
        return;
    } else if (reply->result == static_cast<int32_t>(kUnknownDialog)) {
        ZET_LOG_INFO(Log(), "Received UnknownDialog %s", Peer(m));
        reason = ZET_CMCPSERVERMEMBEREND_LEFT;
    } else {
        reason = reply->result >= 400 && reply->result < 500 ? ZET_CMCPSERVERMEMBEREND_CLIENT_ERROR
                                                              : ZET_CMCPSERVERMEMBEREND_OTHER;
    }
    ZET_LOG_INFO(Log(), "%s: On AcceptAck reason is %d", Peer(m), static_cast<int>(reason));
    Terminate(m, reason);
}

// Callers set the state to JOINED before this, so that a request arriving right after the accept
// finds a joined member. If the accept cannot be built or sent, that state is taken back by ending
// the member, and the application hears of it through onMemberTerminated.
bool SendAccept(ZetCmcpServerMember *m) {
    ZetCmcpConferenceAccept accept;
    bool sent = false;
    if (ZetCmcpConferenceAcceptConstructDefault(&accept, m->stack->allocator) != nullptr) {
        sent = SendRecord(m, &accept, ZetCmcpCommandBodySetConferenceAccept, OnAcceptAck);
        ZetCmcpConferenceAcceptDestruct(&accept);
    }
    if (sent) {
        ZET_LOG_INFO(Log(), "%s: Sent Accept", Peer(m));
        return true;
    }
    ZET_LOG_INFO(Log(), "%s: Sending terminate because of connection failure", Peer(m));
    Terminate(m, ZET_CMCPSERVERMEMBEREND_ACCEPT_NOT_SENT);
    return false;
}

void ProcessJoin(ZetCmcpServerMember *m, const ZetCmcpConferenceJoin *join, ZetCmcpReply *reply) {
    bool ok = true;
    {
        ZetMutexGuard hold(&m->lock);
        const uint32_t state = m->state;
        // No step returns a member to IDLE, so one join per dialog gets past this point. A
        // repeated join is answered 407 and leaves the state and the stored conference as they
        // are.
        if (state != ZET_CMCPSERVERMEMBERSTATE_IDLE) {
            ZET_LOG_INFO(Log(), "%s: In invalid state in Join %d", Peer(m), static_cast<int>(state));
            SetResult(reply, kCmcpServerMemberInvalidState);
            return;
        }
        // Set before the application is asked, so that an accept or reject made from inside
        // onMemberJoin, or from another thread meanwhile, is recognised as coming during the
        // decision.
        m->state = ZET_CMCPSERVERMEMBERSTATE_AUTHORIZING;
        // Stored under the lock because ZetCmcpSignalingStackFindParticipant compares the
        // conference under the same lock. After this it is not written again, which is why later
        // code reads it without locking.
        ok = ZetStringAssign(&m->conference, &join->conference) != nullptr;
        if ((join->presence & 0x1u) != 0) {
            ok = ok && ZetStringAssign(&m->meshId, &join->meshId) != nullptr;
            m->meshIdPresent = ZET_TRUE;
        }
    }
    ZetCmcpServerMemberListener *l;
    {
        // The stack's lock is taken and released by itself before the member's lock is taken
        // again. Nesting it inside the member's lock would turn round the order used by the
        // multimap search and could deadlock.
        ZetMutexGuard hold(&m->stack->lock);
        l = static_cast<ZetCmcpServerMemberListener *>(m->stack->memberListener);
    }
    {
        ZetMutexGuard hold(&m->lock);
        m->listener = l;
    }
    if (!ok || l == nullptr) {
        // Withdrawn since the member was made (or out of memory): nobody can decide, so it ends here.
        SetResult(reply, ok ? kNotImplemented : kServerError);
        Terminate(m, ZET_CMCPSERVERMEMBEREND_CLOSED);
        return;
    }
    // Called with no lock held, so the application may call accept, reject or close from inside
    // it. The table must have this slot filled, as it is used without a null test. A null mesh id
    // tells the application that the join carried none.
    const bool allowed = l->table->onMemberJoin(l, &m->handle, ZetCmcpSignalingStackSessionOf(m->dialog.remote),
                                                ZetStringCStr(&m->conference),
                                                m->meshIdPresent ? ZetStringCStr(&m->meshId) : nullptr) != ZET_FALSE;
    enum class Then { kNothing, kAccept, kDenied };
    Then then = Then::kNothing;
    const char *line;
    {
        // The state is read again because it may have moved during the callback. If the
        // application called accept and then returned true, the state is ACCEPTED_EARLY and the
        // accept goes out below. If it called accept but returned false, the refusal wins and the
        // join is answered 403.
        ZetMutexGuard hold(&m->lock);
        const uint32_t state = m->state;
        if (state == ZET_CMCPSERVERMEMBERSTATE_TERMINATED) {
            // Rejected or closed while the application decided: whatever it said, the dialog is gone.
            line = "%s: Sending DialogTerminated on Join";
            SetResult(reply, kCmcpServerMemberDialogTerminating);
        } else if (!allowed) {
            m->state = ZET_CMCPSERVERMEMBERSTATE_TERMINATED;
            line = "%s: Sending PermissionDenied on Join";
            SetResult(reply, kPermissionDenied);
            then = Then::kDenied;
        } else if (state == ZET_CMCPSERVERMEMBERSTATE_ACCEPTED_EARLY) {
            m->state = ZET_CMCPSERVERMEMBERSTATE_JOINED;
            line = "%s: Sending Accept on Join";
            then = Then::kAccept;
        } else {
            // While authorizing, accept leads to ACCEPTED_EARLY, and reject, close or a leave from
            // the member lead to TERMINATED. Both are handled above, so only the unchanged state
            // is left. The accept then waits for ZetCmcpServerMemberAccept.
            ZET_ASSERT(state == ZET_CMCPSERVERMEMBERSTATE_AUTHORIZING);
            m->state = ZET_CMCPSERVERMEMBERSTATE_WAIT_ACCEPT;
            line = "%s: Moving to WaitAccept on Join";
        }
    }
    ZET_LOG_INFO(Log(), line, Peer(m));
    // Carried out after the lock is released, since unregistering takes the stack's lock and a
    // failed accept takes the member's lock again in Terminate.
    if (then == Then::kDenied)
        Unregister(m);
    else if (then == Then::kAccept)
        SendAccept(m);
}

bool IsJoined(ZetCmcpServerMember *m) {
    // The lock is dropped before the answer is used, so this tells the state at one moment. It
    // must not be called with the member's lock held.
    ZetMutexGuard hold(&m->lock);
    return m->state == ZET_CMCPSERVERMEMBERSTATE_JOINED;
}

ZetShowParams ShowParamsOf(const ZetProtocolShowParameters *params, bool present) {
    // Starts zeroed, so a request without parameters gives the application an all-zero value and
    // not leftover memory.
    ZetShowParams engine{};
    if (present)
        ZetShowParamsFromProtocolShowParameters(&engine, params);
    return engine;
}

// The application's answer to a show request; a missing slot is a refusal.
bool ProcessShow(ZetCmcpServerMember *m, ZetCmcpServerMemberListener *l, const ZetCmcpConferenceShow *show) {
    const ZetCmcpServerMemberListenerTable *t = l->table;
    // The application's yes or no becomes the reply: the caller answers 500 when this returns
    // false. A stream state outside the three known ones is refused in the same way.
    switch (show->state) {
    case ZetCmcpStreamState_on: {
        const ZetShowParams params = ShowParamsOf(&show->params, (show->presence & 0x1u) != 0);
        return t->onShowSource != nullptr && t->onShowSource(l, &m->handle, show->sourceId, &params);
    }
    case ZetCmcpStreamState_off:
        return t->onHideSource != nullptr && t->onHideSource(l, &m->handle, show->sourceId);
    case ZetCmcpStreamState_auto:
        return t->onAutoSource != nullptr && t->onAutoSource(l, &m->handle, show->sourceId);
    default:
        return false;
    }
}

bool ProcessShowSelected(ZetCmcpServerMember *m, ZetCmcpServerMemberListener *l,
                         const ZetCmcpConferenceShowSelected *selected) {
    const ZetCmcpServerMemberListenerTable *t = l->table;
    // Audio, self view and dynamic view are independent hints. An absent part or an empty slot
    // skips just that one, and what these callbacks return does not affect the reply.
    if ((selected->presence & 0x4u) != 0 && t->onDynamicAudio != nullptr)
        t->onDynamicAudio(l, &m->handle, selected->audio.count);
    if ((selected->presence & 0x1u) == 0)
        return true;
    const ZetCmcpDynamicVideo *video = &selected->video;
    if ((video->attributePresence & 0x1u) != 0 && t->onSelfViewPolicy != nullptr) {
        const uint32_t policy = video->policy;
        // Any value other than the two named ones is passed on as Show_Self, so the application
        // does not see a number it does not know.
        const bool known =
            policy == ZetCmcpSelfViewPolicy_Hide_Self || policy == ZetCmcpSelfViewPolicy_Show_Self_If_No_Other;
        t->onSelfViewPolicy(l, &m->handle, known ? policy : ZetCmcpSelfViewPolicy_Show_Self);
    }
    if ((video->attributePresence & 0x2u) != 0 && t->onDynamicViewPolicy != nullptr)
        t->onDynamicViewPolicy(l, &m->handle,
                               video->dynamicViewPolicy == ZetCmcpDynamicViewPolicy_Show_Even_If_Statically_Viewed
                                   ? ZET_TRUE
                                   : ZET_FALSE);
    if ((video->presence & 0x1u) == 0)
        return true;
    // An empty slot is a refusal only here, where the request really names generations. A request
    // with just audio or view policies has already returned true.
    if (t->onShowGenerations == nullptr)
        return false;
    ZetVector_ZetCmcpGenerationRequest requests;
    ZetContainers::VectorConstructDefault(&requests, m->stack->allocator);
    bool ok = true;
    // The loop stops at the first request that cannot be stored, and the application is then not
    // called at all, so it does not act on part of the list. It gets the generations in the order
    // of the message, each with zeroed parameters if it carried none.
    for (const ZetCmcpGeneration *g = video->generation.begin; ok && g != video->generation.end; ++g) {
        const ZetCmcpGenerationRequest request{g->id, g->state == ZetCmcpGenerationState_on ? 1u : 0u,
                                               ShowParamsOf(&g->params, (g->presence & 0x1u) != 0),
                                               m->stack->allocator};
        ok = ZetContainers::VectorPushBack(&requests, &request);
    }
    ok = ok && t->onShowGenerations(l, &m->handle, &requests);
    ZetContainers::VectorDestruct(&requests);
    return ok;
}

void ProcessLeave(ZetCmcpServerMember *m, const ZetCmcpConferenceLeave *leave, ZetCmcpReply *reply) {
    // State and conference are read together under the lock, and the answer is worked out after it
    // is released, because Terminate takes the lock again.
    uint32_t state;
    bool sameConference;
    {
        ZetMutexGuard hold(&m->lock);
        state = m->state;
        sameConference = ZetStringEqual(&m->conference, &leave->conference) != ZET_FALSE;
    }
    // Tested before the conference, so a leave on an ended dialog is answered 404 even if it also
    // names another conference. A member still being authorized or waiting for its accept may
    // leave, and so may one in LEAVING.
    if (state == ZET_CMCPSERVERMEMBERSTATE_IDLE || state == ZET_CMCPSERVERMEMBERSTATE_TERMINATED) {
        ZET_LOG_INFO(Log(), "%s: Sending UnknownDialog on Leave [state=%d]", Peer(m), static_cast<int>(state));
        SetResult(reply, kUnknownDialog);
    } else if (!sameConference) {
        ZET_LOG_INFO(Log(), "%s: Sending UnknownConference on Leave", Peer(m));
        SetResult(reply, kUnknownConference);
    } else {
        Terminate(m, ZET_CMCPSERVERMEMBEREND_LEFT);
        ZET_LOG_INFO(Log(), "%s: terminated; removing dialog on Leave", Peer(m));
    }
}

void CmcpServerMemberOnCommand(ZetCmcpDialog *dialog, const char *, const ZetCmcpCommand *command,
                               ZetCmcpReply *reply) {
    ZetCmcpServerMember *m = CmcpServerMemberOf(dialog);
    const ZetCmcpCommandBody *body = &command->body;
    // Join and leave judge the state themselves, as they are valid outside JOINED. The three
    // request kinds go on to the common check below, and any other kind is answered 402 without
    // looking at the state.
    switch (body->kind) {
    case ZETCMCPCOMMANDBODY_conferenceJoin:
        ProcessJoin(m, ZetCmcpCommandBodyGetConferenceJoin(body), reply);
        return;
    case ZETCMCPCOMMANDBODY_conferenceLeave:
        ProcessLeave(m, ZetCmcpCommandBodyGetConferenceLeave(body), reply);
        return;
    case ZETCMCPCOMMANDBODY_conferenceShow:
    case ZETCMCPCOMMANDBODY_conferenceShowSelected:
    case ZETCMCPCOMMANDBODY_genericCommand:
        break;
    default:
        SetResult(reply, kCmcpServerMemberProtocolViolation);
        return;
    }
    // Requests of a joined member only.
    if (!IsJoined(m)) {
        SetResult(reply, kUnknownDialog);
        return;
    }
    ZetCmcpServerMemberListener *l = ListenerOf(m);
    // Generic data is not answered with an error: an empty slot drops it and leaves the reply as
    // it was. Source and destination are optional attributes, so an absent one is given as null
    // and can be told from an empty text.
    if (body->kind == ZETCMCPCOMMANDBODY_genericCommand) {
        const ZetCmcpGenericCommand *g = ZetCmcpCommandBodyGetGenericCommand(body);
        if (l->table->onGenericData != nullptr)
            l->table->onGenericData(l, &m->handle,
                                    (g->attributePresence & 0x1u) != 0 ? ZetStringCStr(&g->source) : nullptr,
                                    (g->attributePresence & 0x2u) != 0 ? ZetStringCStr(&g->destination) : nullptr,
                                    ZetStringCStr(&g->protocol), ZetStringCStr(&g->content));
        return;
    }
    const bool ok = body->kind == ZETCMCPCOMMANDBODY_conferenceShow
                        ? ProcessShow(m, l, ZetCmcpCommandBodyGetConferenceShow(body))
                        : ProcessShowSelected(m, l, ZetCmcpCommandBodyGetConferenceShowSelected(body));
    // Covers a refusal by the application, an empty slot and a shortage of memory alike. On
    // success the reply is left as it was handed in.
    if (!ok)
        SetResult(reply, kServerError);
}

// ---- notifications ----

// The subscriber of a package while joined, with a reference; null otherwise.
ZetCmcpServerSubscriberHandle *SubscriberFor(ZetCmcpServerMember *m, ZetCmcpServerPackage package) {
    // The reference is taken under the same lock that guards the slot. Without it,
    // ZetCmcpServerMemberAttachSubscriber could replace and release the subscriber while Notify is
    // still using it.
    ZetMutexGuard hold(&m->lock);
    if (m->state != ZET_CMCPSERVERMEMBERSTATE_JOINED)
        return nullptr;
    ZetCmcpServerSubscriberHandle *s = package == ZET_CMCPSERVERPACKAGE_PARTICIPANT ? m->rosterSubscriber
                                       : package == ZET_CMCPSERVERPACKAGE_SELECTED  ? m->selectionSubscriber
                                                                                    : m->fociSubscriber;
    if (s != nullptr)
        ZetProtocolRefAddReference(s->reference);
    return s;
}

// Builds the package text with `write` (reserving `reserve` bytes first) and hands it to the
// package's subscriber; `what` names it in the log.
template <class Write>
bool Notify(ZetCmcpServerMember *m, ZetCmcpServerPackage package, const char *what, ZetSizeT reserve, Write write) {
    ZetCmcpServerSubscriberHandle *subscriber = SubscriberFor(m, package);
    // Not joined and not subscribed look the same to the caller: false, with nothing built and
    // nothing logged.
    if (subscriber == nullptr)
        return false;
    ZetString text;
    ZetStringConstructDefault(&text, m->stack->allocator);
    // The write callback gets an empty text with room reserved, and does not run if the
    // reservation fails. The text and the subscriber reference are released on all paths below, so
    // the callback has just its own package to clean up.
    bool ok = ZetStringReserve(&text, reserve) && write(&text);
    if (ok) {
        ZET_LOG_DEBUG(Log(), "%s to [%s]", what, Peer(m));
        ZET_LOG_DEBUG(Log(), "%s", ZetStringCStr(&text));
        ok = ZetCmcpServerSubscriberNotify(subscriber, ZetStringCStr(&m->conference), ZetStringCStr(&text));
    } else {
        ZET_LOG_ERROR(Log(), "%s to [%s] failed: the package could not be built", what, Peer(m));
    }
    ZetStringDestruct(&text);
    Release(subscriber);
    return ok;
}

// Lets callers pass null for a list they have nothing for. The loops over these lists repeat the
// null test, since this gives only the number.
ZetSizeT Count(const auto *list) {
    return list != nullptr ? ZetSizeT(list->end - list->begin) : 0;
}

// One package source of an engine source.
bool CmcpServerMemberAddSource(ZetVector_ZetPartPkgSource *to, const ZetSource *source, ZetAllocator *allocator) {
    ZetPartPkgSource s;
    // On failure s was not built, so the function returns without destructing it. Past this point
    // each path reaches the destruct at the end.
    if (ZetPartPkgSourceConstructCStr(&s, source->id, ZetMediaTypeToString(source->type), allocator) == nullptr)
        return false;
    bool ok = ZetStringAssign(&s.name, &source->name) != nullptr;
    // The name attribute is marked as present even when the name is empty. The enabled element and
    // the secondary id are marked only when the source has them, so a disabled source is written
    // without the element.
    s.attributePresence |= 0x2u;
    if (source->enabled) {
        s.enabled = ZET_TRUE;
        s.presence |= 0x1u;
    }
    if (source->secondaryIdPresent) {
        s.secondaryId = source->secondaryId;
        s.attributePresence |= 0x1u;
    }
    // Stops at the first property that cannot be added, and the source is then not added either.
    // The bit for properties is set inside the loop, so a source without them leaves it clear.
    for (const ZetProperty *p = source->properties.begin; ok && p != source->properties.end; ++p) {
        ZetPartPkgProperty property;
        ok = ZetPartPkgPropertyConstruct(&property, &p->name, &p->value, allocator) != nullptr;
        if (ok) {
            ok = ZetVector_ZetPartPkgPropertyPushBack(&s.properties, &property) != ZET_FALSE;
            ZetPartPkgPropertyDestruct(&property);
            s.presence |= 0x2u;
        }
    }
    ok = ok && ZetVector_ZetPartPkgSourcePushBack(to, &s) != ZET_FALSE;
    ZetPartPkgSourceDestruct(&s);
    return ok;
}

// One participant: uri, display text (the uri again when null), "conf", "0", the event and the sources.
bool AddParticipant(ZetPartPkgParticipantPackage *package, const ZetUri *uri, const ZetString *displayText,
                    const ZetVector_ZetSource *sources, ZetPartPkgParticipantEvent event, ZetAllocator *allocator) {
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    ZetPartPkgParticipant p;
    // The participant is built only if the URI could be written as text, and when either step
    // fails p is not touched again. The URI stands in as the display text at first, and stays
    // there for participants that left, since they are passed with a null display text.
    bool ok = ZetUriToString(uri, &text) != nullptr &&
              ZetPartPkgParticipantConstructCStr(&p, ZetStringCStr(&text), ZetStringCStr(&text), "conf", "0",
                                                 event, allocator) != nullptr;
    ZetStringDestruct(&text);
    if (!ok)
        return false;
    // A display text that is given replaces the URI even when it is empty; only null keeps the
    // URI.
    if (displayText != nullptr)
        ok = ZetStringAssign(&p.displayText, displayText) != nullptr;
    for (const ZetSource *s = sources != nullptr ? sources->begin : nullptr;
         ok && sources != nullptr && s != sources->end; ++s) {
        ok = CmcpServerMemberAddSource(&p.source, s, allocator);
        p.presence |= 0x2u;
    }
    ok = ok && ZetVector_ZetPartPkgParticipantPushBack(&package->participant, &p) != ZET_FALSE;
    ZetPartPkgParticipantDestruct(&p);
    return ok;
}

bool AddEntries(ZetPartPkgParticipantPackage *package, const ZetVector_ZetCmcpRosterEntry *entries,
                ZetPartPkgParticipantEvent event, ZetAllocator *allocator) {
    // Stops at the first entry that fails. Entries already added stay in the package, which the
    // caller then destructs unsent.
    for (const ZetCmcpRosterEntry *e = entries != nullptr ? entries->begin : nullptr;
         entries != nullptr && e != entries->end; ++e)
        if (!AddParticipant(package, &e->uri, &e->displayText, &e->sources, event, allocator))
            return false;
    return true;
}

bool NotifyParticipants(ZetCmcpServerMember *m, ZetPartPkgParticipantPackageStatus status,
                        const ZetVector_ZetCmcpRosterEntry *joined, const ZetVector_ZetCmcpRosterEntry *updated,
                        const ZetVector_ZetUri *left) {
    const ZetSizeT count = Count(joined) + Count(updated) + Count(left);
    // Comes before the state and the subscription are looked at, so an empty change counts as
    // success even for a member that is not joined. An empty full roster is not sent either.
    if (count == 0)
        return true; // nothing to tell
    const bool full = status == ZetPartPkgParticipantPackageStatus_full;
    const char *what = full ? "Sending a Full Roster" : "Sending a Roster Change";
    return Notify(m, ZET_CMCPSERVERPACKAGE_PARTICIPANT, what, kPackageReserve + kParticipantReserve * count,
                  [&](ZetString *text) {
                      ZetAllocator *allocator = m->stack->allocator;
                      ZetPartPkgParticipantPackage package;
                      if (ZetPartPkgParticipantPackageConstruct(&package, status, allocator) == nullptr)
                          return false;
                      package.version = static_cast<int32_t>(ZetPartPkgGetVersion());
                      package.attributePresence |= 0x1u;
                      // Entries are written as joins, then updates, then leaves. With 2 joined, 1
                      // updated and 1 left, the package holds 4 participants in that order.
                      bool ok = AddEntries(&package, joined, ZetPartPkgParticipantEvent_join, allocator) &&
                                AddEntries(&package, updated, ZetPartPkgParticipantEvent_update, allocator);
                      for (const ZetUri *u = left != nullptr ? left->begin : nullptr;
                           ok && left != nullptr && u != left->end; ++u)
                          ok = AddParticipant(&package, u, nullptr, nullptr, ZetPartPkgParticipantEvent_leave,
                                              allocator);
                      // Written unqualified and compact, and only if all entries went in, so a
                      // partly filled package is not sent. The package is destructed either way.
                      ok = ok && ZetPartPkgWrite(&package, ZET_FALSE, ZET_TRUE, text);
                      ZetPartPkgParticipantPackageDestruct(&package);
                      return ok;
                  });
}

// One mesh of the package: its event, gateway and foci (those that joined, then those that left).
bool CmcpServerMemberAddMesh(ZetMeshPkgMeshPackage *package, const ZetCmcpMeshEntry *entry, ZetMeshPkgMeshEvent event,
             ZetAllocator *allocator) {
    ZetMeshPkgMesh mesh;
    if (ZetMeshPkgMeshConstruct(&mesh, &entry->id, event, allocator) == nullptr)
        return false;
    bool ok = true;
    // The gateway goes by its presence byte and not by its text, so a gateway that is present but
    // empty is still written.
    if (entry->gatewayPresent) {
        ok = ZetStringAssign(&mesh.gateway, &entry->gateway) != nullptr;
        mesh.presence |= 0x1u;
    }
    // The foci go in as joins, and only with the presence byte set. The foci bit of the mesh is
    // set inside the loop, so a list that is present but empty does not set it.
    for (const ZetCmcpMeshFocus *f = entry->foci.begin; ok && entry->fociPresent && f != entry->foci.end; ++f) {
        ZetMeshPkgFocus focus;
        ok = ZetMeshPkgFocusConstruct(&focus, &f->id, ZetMeshPkgFocusEvent_join, allocator) != nullptr;
        // Leaves before the destruct below, because this focus was not built. Later failures run
        // on through to that destruct.
        if (!ok)
            break;
        // Empty display texts and address lists are left out, with their presence bits clear, so
        // nothing empty is written for them.
        if (ZetStringLength(&f->displayText) > 0) {
            ok = ZetStringAssign(&focus.displayText, &f->displayText) != nullptr;
            focus.presence |= 0x1u;
        }
        if (!ZetVector_ZetStringEmpty(&f->addresses)) {
            ok = ok && ZetVector_ZetStringAssign(&focus.contactUri, &f->addresses) != nullptr;
            focus.presence |= 0x2u;
        }
        ok = ok && ZetVector_ZetMeshPkgFocusPushBack(&mesh.foci, &focus) != ZET_FALSE;
        ZetMeshPkgFocusDestruct(&focus);
        mesh.presence |= 0x2u;
    }
    // Foci that left are told only for updated meshes.
    const bool leaving = event == ZetMeshPkgMeshEvent_update && entry->removedFociPresent;
    // An added mesh skips this loop even if the entry lists removed foci. For an updated mesh with
    // 2 foci and 1 removed one, the package gets two joins followed by one leave.
    for (const ZetString *id = entry->removedFoci.begin; ok && leaving && id != entry->removedFoci.end; ++id) {
        ZetMeshPkgFocus focus;
        ok = ZetMeshPkgFocusConstruct(&focus, id, ZetMeshPkgFocusEvent_leave, allocator) != nullptr;
        if (ok) {
            ok = ZetVector_ZetMeshPkgFocusPushBack(&mesh.foci, &focus) != ZET_FALSE;
            ZetMeshPkgFocusDestruct(&focus);
            mesh.presence |= 0x2u;
        }
    }
    ok = ok && ZetVector_ZetMeshPkgMeshPushBack(&package->meshes, &mesh) != ZET_FALSE;
    ZetMeshPkgMeshDestruct(&mesh);
    package->presence |= 0x1u;
    return ok;
}

bool NotifyMeshes(ZetCmcpServerMember *m, ZetMeshPkgMeshPackageStatus status, const ZetVector_ZetCmcpMeshEntry *added,
                  const ZetVector_ZetCmcpMeshEntry *updated, const ZetVector_ZetString *removed) {
    // Only an empty partial package is skipped. An empty full one is still sent, so that a new
    // subscriber learns that there are no meshes.
    if (Count(added) + Count(updated) + Count(removed) == 0 && status == ZetMeshPkgMeshPackageStatus_partial)
        return true; // nothing changed
    return Notify(m, ZET_CMCPSERVERPACKAGE_MESH, "Sending a Mesh Roster Change", kPackageReserve, [&](ZetString *text) {
        ZetAllocator *allocator = m->stack->allocator;
        ZetMeshPkgMeshPackage package;
        if (ZetMeshPkgMeshPackageConstruct(&package, status, allocator) == nullptr)
            return false;
        bool ok = true;
        // Pairs each list with the event its meshes are sent under, so that added and updated
        // meshes share one loop, added ones first.
        const struct {
            const ZetVector_ZetCmcpMeshEntry *list;
            ZetMeshPkgMeshEvent event;
        } lists[] = {{added, ZetMeshPkgMeshEvent_add}, {updated, ZetMeshPkgMeshEvent_update}};
        for (const auto &l : lists)
            for (const ZetCmcpMeshEntry *e = l.list != nullptr ? l.list->begin : nullptr;
                 ok && l.list != nullptr && e != l.list->end; ++e)
                ok = CmcpServerMemberAddMesh(&package, e, l.event, allocator);
        // A removed mesh is known by its id alone, so it is built here without a gateway or foci
        // and not through CmcpServerMemberAddMesh.
        for (const ZetString *id = removed != nullptr ? removed->begin : nullptr;
             ok && removed != nullptr && id != removed->end; ++id) {
            ZetMeshPkgMesh mesh;
            ok = ZetMeshPkgMeshConstruct(&mesh, id, ZetMeshPkgMeshEvent_remove, allocator) != nullptr;
            if (ok) {
                ok = ZetVector_ZetMeshPkgMeshPushBack(&package.meshes, &mesh) != ZET_FALSE;
                ZetMeshPkgMeshDestruct(&mesh);
                package.presence |= 0x1u;
            }
        }
        ok = ok && ZetMeshPkgWrite(&package, ZET_FALSE, ZET_TRUE, text);
        ZetMeshPkgMeshPackageDestruct(&package);
        return ok;
    });
}

// Filled by position, so the order here must match the order of the fields in
// ZetCmcpServerMemberOperations. A new operation has to go in at the same place in both.
constexpr ZetCmcpServerMemberOperations kCmcpServerMemberOperations = {
    ZetCmcpServerMemberAccept,
    ZetCmcpServerMemberReject,
    ZetCmcpServerMemberLeave,
    ZetCmcpServerMemberClose,
    ZetCmcpServerMemberNotifyRoster,
    ZetCmcpServerMemberNotifyRosterChange,
    ZetCmcpServerMemberNotifySelectedParticipants,
    ZetCmcpServerMemberNotifyConferenceFoci,
    ZetCmcpServerMemberGetMeshId,
    ZetCmcpServerMemberSendGenericData,
};

} // namespace

ZetCmcpServerMember *ZetCmcpServerMemberConstruct(ZetCmcpServerMember *m, ZetCmcpSignalingStack *stack,
                                                  uint32_t dialogId, ZetRemoteEntity *remote) {
    ZetAllocator *allocator = stack->allocator;
    ZetMutexConstruct(&m->lock);
    // Ties the count to CmcpServerMemberDestroy, which runs when it reaches zero. The handle and
    // the dialog both point to this one count, so a reference taken through either of them keeps
    // the whole member alive.
    ZetProtocolRefConstruct(&m->reference, CmcpServerMemberDestroy);
    m->handle = ZetCmcpServerMemberHandle{&m->reference, &kCmcpServerMemberOperations};
    // Given back in CmcpServerMemberDestroy, so the dialog's remote pointer holds for the member's
    // whole life.
    ZetRemoteEntityAddReference(remote);
    m->dialog = ZetCmcpDialog{dialogId, 0, &m->reference, remote, stack, CmcpServerMemberOnCommand};
    ZetStringConstructDefault(&m->conference, allocator);
    ZetStringConstructDefault(&m->meshId, allocator);
    m->meshIdPresent = ZET_FALSE;
    m->state = ZET_CMCPSERVERMEMBERSTATE_IDLE;
    // The listener is not taken here but in ProcessJoin, from what the stack has set at that time.
    // Until then Terminate has nobody to tell, and an attached subscriber gets no first package.
    m->listener = nullptr;
    m->rosterSubscriber = m->selectionSubscriber = m->fociSubscriber = nullptr;
    m->stack = stack;
    return m;
}

ZetCmcpDialog *ZetCmcpSignalingStackCreateServerMember(ZetCmcpSignalingStack *stack, ZetRemoteEntity *remote) {
    auto *m =
        static_cast<ZetCmcpServerMember *>(ZetAllocatorAllocate(stack->objectAllocator, sizeof(ZetCmcpServerMember)));
    if (m == nullptr)
        return nullptr;
    // The constructor's result is not tested, as it returns m on its one path. From here on, a
    // failure must drop the reference and not free the memory directly, so that the remote entity
    // is given back too.
    ZetCmcpServerMemberConstruct(m, stack, ZetCmcpSignalingStackTakeDialogId(stack), remote);
    if (!ZetCmcpSignalingStackAddDialog(stack, &m->dialog)) {
        // Logged before the reference is dropped, because Peer reads the member, which may be gone
        // afterwards.
        ZET_LOG_ERROR(Log(), "Could not register the member of %s", Peer(m));
        ZetProtocolRefRemoveReference(&m->reference);
        return nullptr;
    }
    // The dialog is already in the stack's map at this point, so a failure has to take it out
    // again before the reference is dropped. Otherwise the map would keep a pointer to a member
    // that may be gone.
    if (!ZetCmcpSignalingStackAddParticipant(stack, m)) {
        ZetCmcpSignalingStackRemoveDialog(stack, m->dialog.localId);
        ZetProtocolRefRemoveReference(&m->reference);
        return nullptr;
    }
    return &m->dialog;
}

ZetBool ZetCmcpSignalingStackAddParticipant(ZetCmcpSignalingStack *stack, ZetCmcpServerMember *member) {
    // The key is the peer URI, which several members may share, hence the multimap.
    // FindParticipant tells them apart by their conference.
    ZetString peer;
    ZetStringConstructDefault(&peer, stack->objectAllocator);
    bool inserted = false;
    if (ZetCmcpSignalingStackPeerUriOf(member->dialog.remote, &peer)) {
        // The entry's own reference is taken before the member becomes visible in the map, so
        // another thread cannot find it there without one. A failed insert gives it back, and a
        // successful one keeps it until ZetCmcpSignalingStackRemoveParticipant.
        ZetProtocolRefAddReference(&member->reference);
        const ZetPair_ZetString__ZetVoidPtr pair = {peer, member};
        {
            ZetMutexGuard hold(&stack->lock);
            inserted = ZetUnordered_ZetString__ZetVoidPtrInsertMulti(&stack->participants, &pair) != nullptr;
        }
        if (!inserted)
            ZetProtocolRefRemoveReference(&member->reference);
    }
    if (!inserted)
        ZET_LOG_ERROR(ZetCmcpSignalingLogCategory(), "Multimap Insert failed when adding %s", ZetStringCStr(&peer));
    ZetStringDestruct(&peer);
    return inserted ? ZET_TRUE : ZET_FALSE;
}

void ZetCmcpSignalingStackRemoveParticipant(ZetCmcpSignalingStack *stack, ZetCmcpServerMemberHandle *member) {
    bool found = false;
    {
        // By identity: another member of the same call and conference keeps its own entry.
        ZetMutexGuard hold(&stack->lock);
        // Walks the whole map, since it compares the member itself and not the key. The loop ends
        // right after the erase, because the erased node must not be used to move on.
        for (auto *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&stack->participants);
             n != ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->participants); n = n->next)
            if (n->value.second == CmcpServerMemberOf(member)) {
                ZetUnordered_ZetString__ZetVoidPtrErase(&stack->participants, n);
                found = true;
                break;
            }
    }
    // Dropped only if an entry was found, so a second call for the same member does not drop a
    // reference it has no claim to. It is done after the lock is released, as this may be the last
    // reference and run CmcpServerMemberDestroy.
    if (found)
        ZetProtocolRefRemoveReference(member->reference);
}

ZetCmcpServerMemberHandle *ZetCmcpSignalingStackFindParticipant(ZetCmcpSignalingStack *stack, const char *peerUri,
                                                                const char *conference) {
    ZetString key;
    if (ZetStringConstructCStr(&key, peerUri, stack->objectAllocator) == nullptr)
        return nullptr;
    ZetCmcpServerMemberHandle *found = nullptr;
    {
        // The stack's lock is held during the search, so entries cannot be removed under it. Each
        // member's lock is taken inside it, in the one order allowed here, to read the conference.
        // A member that has not joined yet is also in the map.
        ZetMutexGuard hold(&stack->lock);
        const ZetUnorderedRange_ZetString__ZetVoidPtr range =
            ZetUnordered_ZetString__ZetVoidPtrEqualRange(&stack->participants, &key);
        for (auto *n = range.first; found == nullptr && n != range.last; n = n->next) {
            auto *m = static_cast<ZetCmcpServerMember *>(n->value.second);
            ZetMutexGuard member(&m->lock);
            if (ZetStringEqualCStr(&m->conference, conference)) {
                // Taken while both locks are held, so the member cannot go away before the caller
                // has it. The caller must release this reference once done with the handle. If
                // several members match, the first one in the range is returned.
                ZetProtocolRefAddReference(&m->reference);
                found = &m->handle;
            }
        }
    }
    ZetStringDestruct(&key);
    return found;
}

ZetBool ZetCmcpServerMemberAccept(ZetCmcpServerMemberHandle *handle) {
    ZetCmcpServerMember *m = CmcpServerMemberOf(handle);
    uint32_t state;
    {
        // The variable keeps the state from before the change, and the switch below goes by that.
        // Sending is left until the lock is released, because a failed accept ends in Terminate,
        // which takes it again.
        ZetMutexGuard hold(&m->lock);
        state = m->state;
        if (state == ZET_CMCPSERVERMEMBERSTATE_AUTHORIZING)
            m->state = ZET_CMCPSERVERMEMBERSTATE_ACCEPTED_EARLY;
        else if (state == ZET_CMCPSERVERMEMBERSTATE_WAIT_ACCEPT)
            m->state = ZET_CMCPSERVERMEMBERSTATE_JOINED;
    }
    switch (state) {
    case ZET_CMCPSERVERMEMBERSTATE_AUTHORIZING:
        // Sent once the join decision returns.
        ZET_LOG_INFO(Log(), "%s: On accept, in authorizing state", Peer(m));
        // Success here means that the accept was noted, not that it was sent: ProcessJoin sends it
        // if the application also allows the join. A second accept finds ACCEPTED_EARLY or JOINED
        // and returns false.
        return ZET_TRUE;
    case ZET_CMCPSERVERMEMBERSTATE_WAIT_ACCEPT:
        ZET_LOG_INFO(Log(), "%s: On accept, in WaitAccept", Peer(m));
        return SendAccept(m) ? ZET_TRUE : ZET_FALSE;
    default:
        ZET_LOG_INFO(Log(), "%s: On accept, in wrong state %d", Peer(m), static_cast<int>(state));
        return ZET_FALSE;
    }
}

ZetBool ZetCmcpServerMemberReject(ZetCmcpServerMemberHandle *handle) {
    ZetCmcpServerMember *m = CmcpServerMemberOf(handle);
    uint32_t state;
    {
        ZetMutexGuard hold(&m->lock);
        state = m->state;
        // A member that was already accepted, even early, can no longer be rejected and gives
        // false.
        if (state != ZET_CMCPSERVERMEMBERSTATE_AUTHORIZING && state != ZET_CMCPSERVERMEMBERSTATE_WAIT_ACCEPT)
            return ZET_FALSE;
        m->state = ZET_CMCPSERVERMEMBERSTATE_TERMINATED;
    }
    // While authorizing the join's answer says it; afterwards the member hears conferenceReject.
    if (state == ZET_CMCPSERVERMEMBERSTATE_WAIT_ACCEPT) {
        ZetCmcpConferenceReject reject;
        if (ZetCmcpConferenceRejectConstructDefault(&reject, m->stack->allocator) != nullptr) {
            // A reject that cannot be sent is only logged. The member has ended on this side
            // anyway, so it is unregistered and the call still returns true.
            if (!SendRecord(m, &reject, ZetCmcpCommandBodySetConferenceReject, nullptr))
                ZET_LOG_ERROR(Log(), "%s: Could not send Reject", Peer(m));
            ZetCmcpConferenceRejectDestruct(&reject);
        }
    }
    Unregister(m);
    return ZET_TRUE;
}

ZetBool ZetCmcpServerMemberLeave(ZetCmcpServerMemberHandle *handle) {
    ZetCmcpServerMember *m = CmcpServerMemberOf(handle);
    {
        ZetMutexGuard hold(&m->lock);
        // Only a joined member can be asked to leave. Once LEAVING is set, its requests are
        // answered 404, notifications find no subscriber and generic data is refused, while the
        // member's own conferenceLeave is still taken and ends it.
        if (m->state != ZET_CMCPSERVERMEMBERSTATE_JOINED)
            return ZET_FALSE;
        m->state = ZET_CMCPSERVERMEMBERSTATE_LEAVING;
    }
    ZetCmcpConferenceLeave leave;
    if (ZetCmcpConferenceLeaveConstruct(&leave, &m->conference, m->stack->allocator) == nullptr)
        return ZET_FALSE;
    // Sent without a callback, and the member stays registered. It ends later, through the
    // member's conferenceLeave or through ZetCmcpServerMemberClose.
    const bool sent = SendRecord(m, &leave, ZetCmcpCommandBodySetConferenceLeave, nullptr);
    ZetCmcpConferenceLeaveDestruct(&leave);
    return sent ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetCmcpServerMemberClose(ZetCmcpServerMemberHandle *handle) {
    // Ends the member on this side without sending it anything. On a member that has already ended
    // it does nothing, and still returns true.
    Terminate(CmcpServerMemberOf(handle), ZET_CMCPSERVERMEMBEREND_CLOSED);
    return ZET_TRUE;
}

ZetBool ZetCmcpServerMemberNotifyRoster(ZetCmcpServerMemberHandle *handle, const ZetVector_ZetCmcpRosterEntry *roster) {
    return NotifyParticipants(CmcpServerMemberOf(handle), ZetPartPkgParticipantPackageStatus_full, roster, nullptr,
                              nullptr)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetCmcpServerMemberNotifyRosterChange(ZetCmcpServerMemberHandle *handle,
                                              const ZetVector_ZetCmcpRosterEntry *joined,
                                              const ZetVector_ZetCmcpRosterEntry *updated,
                                              const ZetVector_ZetUri *left) {
    return NotifyParticipants(CmcpServerMemberOf(handle), ZetPartPkgParticipantPackageStatus_partial, joined, updated,
                              left)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetCmcpServerMemberNotifySelectedParticipants(ZetCmcpServerMemberHandle *handle,
                                                      const ZetVector_ZetUri *selected) {
    ZetCmcpServerMember *m = CmcpServerMemberOf(handle);
    const ZetSizeT count = Count(selected);
    // Unlike a roster change, an empty or null selection is still sent, as a package without
    // participants, so that the subscriber can learn that nobody is selected any more.
    return Notify(m, ZET_CMCPSERVERPACKAGE_SELECTED, "Sending a Selected Participant Change",
                  kPackageReserve + kSelectedReserve * count,
                  [&](ZetString *text) {
                      ZetAllocator *allocator = m->stack->allocator;
                      ZetSelPartPkgSelectedParticipantPackage package;
                      if (ZetSelPartPkgSelectedParticipantPackageConstruct(&package, &m->conference, allocator) ==
                          nullptr)
                          return false;
                      package.version = static_cast<int32_t>(ZetSelPartPkgGetVersion());
                      package.attributePresence |= 0x1u;
                      bool ok = true;
                      for (ZetSizeT i = 0; ok && i < count; ++i) {
                          ZetSelPartPkgSelectedParticipant p;
                          // Each participant carries its place in the list as a number counted
                          // from 0, so for three URIs the first gets 0 and the last gets 2.
                          ok = ZetSelPartPkgSelectedParticipantConstruct(&p, static_cast<uint32_t>(i), allocator) !=
                               nullptr;
                          // Leaves before the destruct below, since p was not built. The package
                          // is still destructed after the loop.
                          if (!ok)
                              break;
                          p.active = ZET_TRUE;
                          p.attributePresence |= 0x1u;
                          ok = ZetUriToString(selected->begin + i, &p.value) != nullptr &&
                               ZetVector_ZetSelPartPkgSelectedParticipantPushBack(&package.selectedParticipant, &p);
                          ZetSelPartPkgSelectedParticipantDestruct(&p);
                          package.presence |= 0x1u;
                      }
                      ok = ok && ZetSelPartPkgWrite(&package, ZET_FALSE, ZET_TRUE, text);
                      ZetSelPartPkgSelectedParticipantPackageDestruct(&package);
                      return ok;
                  })
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetCmcpServerMemberNotifyConferenceFoci(ZetCmcpServerMemberHandle *handle,
                                                const ZetVector_ZetCmcpMeshEntry *added,
                                                const ZetVector_ZetCmcpMeshEntry *updated,
                                                const ZetVector_ZetString *removed) {
    // Sent as partial, so a call with three empty or null lists returns true and sends nothing.
    // The full list of meshes goes out only when a mesh subscriber is attached.
    return NotifyMeshes(CmcpServerMemberOf(handle), ZetMeshPkgMeshPackageStatus_partial, added, updated, removed)
               ? ZET_TRUE
               : ZET_FALSE;
}

const char *ZetCmcpServerMemberGetMeshId(ZetCmcpServerMemberHandle *handle) {
    ZetCmcpServerMember *m = CmcpServerMemberOf(handle);
    ZetMutexGuard hold(&m->lock);
    // Points into the member's own string, so the caller must hold the member for as long as the
    // text is used. The lock covers just the reading of the pointer.
    return ZetStringCStr(&m->meshId);
}

ZetBool ZetCmcpServerMemberSendGenericData(ZetCmcpServerMemberHandle *handle, const char *source,
                                           const char *destination, const char *protocol, const char *content) {
    ZetCmcpServerMember *m = CmcpServerMemberOf(handle);
    {
        ZetMutexGuard hold(&m->lock);
        const uint32_t state = m->state;
        // Data may be sent from the moment a join is being decided, and not just once joined: the
        // states between AUTHORIZING and JOINED pass this test. The lock is released before
        // sending.
        if (state == ZET_CMCPSERVERMEMBERSTATE_IDLE || state == ZET_CMCPSERVERMEMBERSTATE_LEAVING ||
            state == ZET_CMCPSERVERMEMBERSTATE_TERMINATED) {
            ZET_LOG_ERROR(Log(), "Could not send data <%s> - server member not in joined state", content);
            return ZET_FALSE;
        }
    }
    if (!ZetCmcpDialogSendGenericData(&m->dialog, source, destination, protocol, content)) {
        ZET_LOG_ERROR(Log(), "Could not send data <%s> - SendCommand failed", content);
        return ZET_FALSE;
    }
    ZET_LOG_INFO(Log(), "Sent generic data <%s>", content);
    return ZET_TRUE;
}

void ZetCmcpServerMemberAttachSubscriber(ZetCmcpServerMemberHandle *handle, ZetCmcpServerPackage package,
                                         ZetCmcpServerSubscriberHandle *subscriber) {
    ZetCmcpServerMember *m = CmcpServerMemberOf(handle);
    // Taken before the old subscriber is released. If the same subscriber is attached twice, its
    // count goes up before it goes down, so it cannot reach zero in between.
    ZetProtocolRefAddReference(subscriber->reference);
    ZetCmcpServerSubscriberHandle *previous;
    ZetCmcpServerMemberListener *l;
    {
        ZetMutexGuard hold(&m->lock);
        ZetCmcpServerSubscriberHandle **slot = package == ZET_CMCPSERVERPACKAGE_PARTICIPANT ? &m->rosterSubscriber
                                               : package == ZET_CMCPSERVERPACKAGE_SELECTED  ? &m->selectionSubscriber
                                                                                            : &m->fociSubscriber;
        previous = *slot;
        *slot = subscriber;
        l = m->listener;
    }
    // Released after the lock, because this may be the last reference and so run the subscriber's
    // own clean-up.
    Release(previous);
    if (l == nullptr)
        return;
    // The new subscriber starts from the current state.
    const ZetCmcpServerMemberListenerTable *t = l->table;
    ZetAllocator *allocator = m->stack->allocator;
    if (package == ZET_CMCPSERVERPACKAGE_PARTICIPANT && t->getRoster != nullptr) {
        ZetVector_ZetCmcpRosterEntry roster;
        ZetVector_ZetCmcpRosterEntryConstructDefault(&roster, allocator);
        // When the application returns false, nothing is sent and the subscriber waits for the
        // next notification. The first package goes the usual way, so it is also not sent if the
        // member is not joined, and its result is not passed on since this function returns
        // nothing.
        if (t->getRoster(l, handle, &roster))
            ZetCmcpServerMemberNotifyRoster(handle, &roster);
        ZetVector_ZetCmcpRosterEntryDestruct(&roster);
    } else if (package == ZET_CMCPSERVERPACKAGE_SELECTED && t->getSelectedParticipants != nullptr) {
        ZetVector_ZetUri selected;
        ZetVector_ZetUriConstructDefault(&selected, allocator);
        if (t->getSelectedParticipants(l, handle, &selected))
            ZetCmcpServerMemberNotifySelectedParticipants(handle, &selected);
        ZetVector_ZetUriDestruct(&selected);
    } else if (package == ZET_CMCPSERVERPACKAGE_MESH && t->getConferenceFoci != nullptr) {
        ZetVector_ZetCmcpMeshEntry meshes;
        ZetVector_ZetCmcpMeshEntryConstructDefault(&meshes, allocator);
        // Calls NotifyMeshes directly because the public function sends partial packages. With the
        // full status an empty list is sent too.
        if (t->getConferenceFoci(l, handle, &meshes))
            NotifyMeshes(m, ZetMeshPkgMeshPackageStatus_full, &meshes, nullptr, nullptr);
        ZetVector_ZetCmcpMeshEntryDestruct(&meshes);
    }
}
