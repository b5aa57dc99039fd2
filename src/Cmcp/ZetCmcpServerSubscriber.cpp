// Server subscribers. A subscribe for a package the members carry attaches
// to the member found by the session's peer URI and the resource; any other
// package goes to the focus application's subscriber listener. The listener
// is called with no lock held.
#include "Cmcp/ZetCmcpServerSubscriber.h"

#include <cstddef>

#include "Cmcp/ZetCmcpServerMember.h"
#include "Signaling/ZetSessionRecordInternal.h"

namespace {

constexpr const char *kETag = "dummyEtag";
// The reply to a command that is neither subscribe nor unsubscribe; the subscription itself stays
// as it was.
constexpr uint32_t kCmcpServerSubscriberProtocolViolation = 402;

ZetLogCategory CmcpServerSubscriberLog() {
    return ZetCmcpServerSubscriberLogCategory();
}

// Steps back from the embedded handle to the object around it, so the pointer must be to the
// handle inside a ZetCmcpServerSubscriber; a copy of the handle would lead to a wrong address.
ZetCmcpServerSubscriber *CmcpServerSubscriberOf(ZetCmcpServerSubscriberHandle *handle) {
    return ZET_CMCP_OWNER_OF(ZetCmcpServerSubscriber, handle, handle);
}

ZetCmcpServerSubscriber *CmcpServerSubscriberOf(ZetCmcpDialog *dialog) {
    return ZET_CMCP_OWNER_OF(ZetCmcpServerSubscriber, dialog, dialog);
}

// Runs when the last reference goes. The allocator is read first because it is reached through the
// object that the last line gives back. The stack is still used here, so it must outlive its
// subscribers.
void CmcpServerSubscriberDestroy(ZetProtocolRef *reference) {
    auto *s = ZET_CMCP_OWNER_OF(ZetCmcpServerSubscriber, reference, reference);
    ZetAllocator *allocator = s->stack->objectAllocator;
    ZetRemoteEntityRemoveReference(s->dialog.remote);
    ZetStringDestruct(&s->lastNotify);
    ZetVector_ZetStringDestruct(&s->resources);
    ZetStringDestruct(&s->package);
    ZetUriDestruct(&s->subscriberUri);
    ZetMutexDestruct(&s->lock);
    ZetAllocatorDeallocate(allocator, s, sizeof(ZetCmcpServerSubscriber));
}

// Turns a ZetCmcpSubscribeAnswer into the reply's result; a value outside the enum, as a listener
// might return, becomes 500 like a failure.
uint32_t ReplyTo(uint32_t answer) {
    switch (answer) {
    case ZET_CMCPSUBSCRIBE_ACCEPTED:
        return 200;
    case ZET_CMCPSUBSCRIBE_FORBIDDEN:
        return 403;
    case ZET_CMCPSUBSCRIBE_UNKNOWN_PACKAGE:
        return 470;
    case ZET_CMCPSUBSCRIBE_UNKNOWN_RESOURCE:
        return 472;
    case ZET_CMCPSUBSCRIBE_BAD_REQUEST:
        return 400;
    default:
        return 500;
    }
}

// The packages the members carry, named in any case.
bool MemberPackage(const ZetString *name, ZetCmcpServerPackage *package) {
    static constexpr struct {
        const char *name;
        ZetCmcpServerPackage package;
    } kPackages[] = {{"participant", ZET_CMCPSERVERPACKAGE_PARTICIPANT},
                     {"selectedParticipant", ZET_CMCPSERVERPACKAGE_SELECTED},
                     {"mesh", ZET_CMCPSERVERPACKAGE_MESH}};
    for (const auto &p : kPackages)
        if (ZetSession::EqualNoCase(name, p.name)) {
            *package = p.package;
            return true;
        }
    // The package is left unset here, so the caller may read it only after true.
    return false;
}

// Attaches to the member of this call and conference: an answer of ZetCmcpSubscribeAnswer.
uint32_t AttachToMember(ZetCmcpServerSubscriber *s) {
    // One resource, the conference; a subscriber carries one member's package only.
    if (ZetVector_ZetStringSize(&s->resources) != 1)
        return ZET_CMCPSUBSCRIBE_BAD_REQUEST;
    ZetCmcpServerPackage package;
    // This answer makes OnSubscribe go on to the focus application's listener; the other refusals
    // are final.
    if (!MemberPackage(&s->package, &package))
        return ZET_CMCPSUBSCRIBE_UNKNOWN_PACKAGE;
    ZetString peer;
    ZetStringConstructDefault(&peer, s->stack->allocator);
    ZetCmcpServerMemberHandle *member = nullptr;
    // A remote without a session, or a session that gives no URI, leaves member null and is
    // answered like a conference this peer has not joined: 472.
    if (ZetCmcpSignalingStackPeerUriOf(s->dialog.remote, &peer))
        member = ZetCmcpSignalingStackFindParticipant(s->stack, ZetStringCStr(&peer),
                                                      ZetStringCStr(s->resources.begin));
    ZetStringDestruct(&peer);
    if (member == nullptr)
        return ZET_CMCPSUBSCRIBE_UNKNOWN_RESOURCE;
    ZetCmcpServerMemberAttachSubscriber(member, package, &s->handle);
    // The lookup added this reference for the caller; it is needed only until the attach is done.
    ZetProtocolRefRemoveReference(member->reference);
    return ZET_CMCPSUBSCRIBE_ACCEPTED;
}

// Ends the subscriber once; the listener hears of it when told to and when it was consulted.
void End(ZetCmcpServerSubscriber *s, bool tellListener) {
    uint32_t was;
    ZetCmcpServerSubscriberListener *l;
    {
        // The old state is read and TERMINATED written under one lock, so of two callers at once
        // only one sees a live subscriber and goes on. The listener is called after the lock is
        // released, because it may call Notify or Close, which take it.
        ZetMutexGuard hold(&s->lock);
        was = s->state;
        s->state = ZET_CMCPSERVERSUBSCRIBERSTATE_TERMINATED;
        l = s->listener;
    }
    if (was == ZET_CMCPSERVERSUBSCRIBERSTATE_TERMINATED)
        return;
    if (tellListener && l != nullptr && l->table->onUnsubscribe != nullptr)
        l->table->onUnsubscribe(l, &s->handle, &s->subscriberUri, ZetStringCStr(&s->package), &s->resources);
    // Gives back the map's reference and those of commands in flight. A caller that touches the
    // subscriber afterwards must hold a reference of its own.
    ZetCmcpSignalingStackRemoveDialog(s->stack, s->dialog.localId);
}

// Stores who asked for what, tries the members, then the application's listener when no member
// carries the package. The reply arrives holding 200, so the early return for a repeated subscribe
// answers success.
void OnSubscribe(ZetCmcpServerSubscriber *s, const char *from, const ZetCmcpSubscribe *subscribe,
                 ZetCmcpReply *reply) {
    {
        ZetMutexGuard hold(&s->lock);
        if (s->state != ZET_CMCPSERVERSUBSCRIBERSTATE_NEW)
            return; // a repeated subscribe changes nothing
    }
    ZetUri uri;
    // An unusable "from" gives 400 before any listener is consulted, so there is nobody for End to
    // tell.
    if (ZetUriConstructCStr(&uri, from, s->stack->allocator) == nullptr) {
        reply->result = static_cast<int32_t>(ReplyTo(ZET_CMCPSUBSCRIBE_BAD_REQUEST));
        End(s, false);
        return;
    }
    bool ok;
    {
        ZetMutexGuard hold(&s->lock);
        // The new URI is moved in by plain assignment: the empty one made at construction is
        // destroyed first, and the local must not be destroyed, as its contents now belong to the
        // subscriber.
        ZetUriDestruct(&s->subscriberUri);
        s->subscriberUri = uri;
        ok = ZetStringAssign(&s->package, &subscribe->package) != nullptr &&
             ZetVector_ZetStringAssign(&s->resources, &subscribe->resource) != nullptr;
        // ACTIVE has to be set before the attach: the member may send its current state from
        // there, and Notify refuses in any other state.
        s->state = ZET_CMCPSERVERSUBSCRIBERSTATE_ACTIVE;
    }
    uint32_t answer = ok ? AttachToMember(s) : uint32_t{ZET_CMCPSUBSCRIBE_FAILURE};
    if (answer == ZET_CMCPSUBSCRIBE_UNKNOWN_PACKAGE) {
        ZetCmcpServerSubscriberListener *l;
        {
            // The stack's lock guards the listener pointer. It is released before the subscriber's
            // own lock is taken, so the two are not held together here.
            ZetMutexGuard hold(&s->stack->lock);
            l = static_cast<ZetCmcpServerSubscriberListener *>(s->stack->subscriberListener);
        }
        if (l != nullptr) {
            {
                // Stored before the call, so that a Close from inside onSubscribe finds the
                // listener and reports the unsubscribe.
                ZetMutexGuard hold(&s->lock);
                s->listener = l;
            }
            answer = l->table->onSubscribe(l, &s->handle, &s->subscriberUri, ZetStringCStr(&s->package),
                                           &s->resources);
        }
    }
    // A listener that answers FORBIDDEN gives 403, and End then removes the dialog without
    // onUnsubscribe, since the listener did not take the subscription on.
    reply->result = static_cast<int32_t>(ReplyTo(answer));
    if (answer != ZET_CMCPSUBSCRIBE_ACCEPTED)
        End(s, false);
}

void CmcpServerSubscriberOnCommand(ZetCmcpDialog *dialog, const char *from, const ZetCmcpCommand *command,
                                   ZetCmcpReply *reply) {
    ZetCmcpServerSubscriber *s = CmcpServerSubscriberOf(dialog);
    if (const ZetCmcpSubscribe *subscribe = ZetCmcpCommandBodyGetSubscribe(&command->body))
        OnSubscribe(s, from, subscribe, reply);
    else if (command->body.kind == ZETCMCPCOMMANDBODY_unsubscribe)
        End(s, true);
    else
        reply->result = static_cast<int32_t>(kCmcpServerSubscriberProtocolViolation);
}

constexpr ZetCmcpServerSubscriberOperations kCmcpServerSubscriberOperations = {ZetCmcpServerSubscriberNotify,
                                                           ZetCmcpServerSubscriberClose};

} // namespace

// The URI is built first because it is the step checked for failure: on null nothing else exists
// yet and the caller only gives back the memory. The reference taken on the remote is held until
// CmcpServerSubscriberDestroy.
ZetCmcpServerSubscriber *ZetCmcpServerSubscriberConstruct(ZetCmcpServerSubscriber *s, ZetCmcpSignalingStack *stack,
                                                          uint32_t dialogId, ZetRemoteEntity *remote) {
    ZetAllocator *allocator = stack->allocator;
    if (ZetUriConstruct(&s->subscriberUri, "", nullptr, "", 0, allocator) == nullptr)
        return nullptr;
    ZetStringConstructDefault(&s->package, allocator);
    ZetVector_ZetStringConstructDefault(&s->resources, allocator);
    ZetStringConstructDefault(&s->lastNotify, allocator);
    ZetMutexConstruct(&s->lock);
    ZetProtocolRefConstruct(&s->reference, CmcpServerSubscriberDestroy);
    s->handle = ZetCmcpServerSubscriberHandle{&s->reference, &kCmcpServerSubscriberOperations};
    ZetRemoteEntityAddReference(remote);
    // The 0 stands for a peer dialog id not known yet; ProcessCommand fills it in from the opening
    // command.
    s->dialog = ZetCmcpDialog{dialogId, 0, &s->reference, remote, stack, CmcpServerSubscriberOnCommand};
    s->state = ZET_CMCPSERVERSUBSCRIBERSTATE_NEW;
    s->listener = nullptr;
    s->stack = stack;
    return s;
}

ZetCmcpDialog *ZetCmcpSignalingStackCreateServerSubscriber(ZetCmcpSignalingStack *stack, ZetRemoteEntity *remote) {
    auto *s = static_cast<ZetCmcpServerSubscriber *>(
        ZetAllocatorAllocate(stack->objectAllocator, sizeof(ZetCmcpServerSubscriber)));
    if (s == nullptr)
        return nullptr;
    if (ZetCmcpServerSubscriberConstruct(s, stack, ZetCmcpSignalingStackTakeDialogId(stack), remote) == nullptr) {
        // Freed directly, as there is no reference count yet that could run the destroy function.
        ZetAllocatorDeallocate(stack->objectAllocator, s, sizeof(ZetCmcpServerSubscriber));
        return nullptr;
    }
    if (!ZetCmcpSignalingStackAddDialog(stack, &s->dialog)) {
        ZET_LOG_ERROR(CmcpServerSubscriberLog(), "Could not register the subscriber of %s",
                      ZetStringCStr(&remote->remoteUri));
        // The object is complete by now, so dropping its only reference destroys it and gives back
        // the remote as well.
        ZetProtocolRefRemoveReference(&s->reference);
        return nullptr;
    }
    return &s->dialog;
}

ZetBool ZetCmcpServerSubscriberNotify(ZetCmcpServerSubscriberHandle *handle, const char *resource,
                                      const char *event) {
    ZetCmcpServerSubscriber *s = CmcpServerSubscriberOf(handle);
    bool repeated;
    {
        ZetMutexGuard hold(&s->lock);
        // False before the subscribe is handled and after End, so a member still holding an ended
        // subscriber sends nothing through it.
        if (s->state != ZET_CMCPSERVERSUBSCRIBERSTATE_ACTIVE)
            return ZET_FALSE;
        // Only the last event is remembered: of the events A, A, B, A the second is dropped and
        // the fourth goes out again.
        repeated = ZetStringEqualCStr(&s->lastNotify, event) != ZET_FALSE;
    }
    ZetString uri;
    ZetStringConstructDefault(&uri, s->stack->allocator);
    ZetUriToString(&s->subscriberUri, &uri);
    const char *package = ZetStringCStr(&s->package);
    if (repeated) {
        ZET_LOG_WARNING(CmcpServerSubscriberLog(), "%s/%s: repeated notify: <%s>", ZetStringCStr(&uri), package, event);
        ZetStringDestruct(&uri);
        return ZET_TRUE;
    }
    ZET_LOG_DEBUG(CmcpServerSubscriberLog(), "%s/%s: sending notify: <%s>", ZetStringCStr(&uri), package, event);
    ZetStringDestruct(&uri);
    ZetAllocator *allocator = s->stack->allocator;
    ZetCmcpNotify notify;
    if (ZetCmcpNotifyConstructCStr(&notify, resource, package, event, kETag, allocator) == nullptr)
        return ZET_FALSE;
    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, allocator);
    // No response callback is given, so true means the command was passed on, not that the peer
    // accepted it.
    const bool sent = ZetCmcpCommandBodySetNotify(&body, &notify) != nullptr &&
                      ZetCmcpDialogSendCommand(&s->dialog, &body, nullptr) != nullptr;
    ZetCmcpCommandBodyDestruct(&body);
    ZetCmcpNotifyDestruct(&notify);
    if (sent) {
        // Recorded only after a successful send, so a notify that failed can be tried again with
        // the same event.
        ZetMutexGuard hold(&s->lock);
        if (ZetStringAssignCStr(&s->lastNotify, event) == nullptr)
            ZetStringClear(&s->lastNotify); // the next notify goes out whatever it holds
    }
    return sent ? ZET_TRUE : ZET_FALSE;
}

void ZetCmcpServerSubscriberClose(ZetCmcpServerSubscriberHandle *handle) {
    End(CmcpServerSubscriberOf(handle), true);
}
