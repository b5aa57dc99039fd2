// Client subscriptions. Responses and notifies arrive on signalling threads
// while the owner calls in from its own: the state lock and the listener lock
// are never held together and no protocol call is made under either.
#include "Cmcp/ZetCmcpSubscription.h"

#include <cstddef>

#include "Cmcp/ZetCmcpDocuments.h"
#include "ProtocolStack/ZetProtocolStackLog.h"

namespace {

// Drives one subscription from creation to termination as a state machine whose state is read and
// changed under the state lock. Creation registers the record's own dialog with the stack and
// hands out the embedded handle; commands leave through that dialog, and responses and notifies
// come back through callbacks that recover the record from the dialog pointer. Each callback picks
// its next step under the state lock, releases it, and then sends, removes the dialog or calls the
// listener. A subscribe failure that arrives during notify handling is passed to the last running
// notify. Closing detaches the listener, while the memory waits for the last reference.
constexpr uint32_t kDuration = 3600;
constexpr uint32_t kCmcpSubscriptionResultOk = 200;

// The handle is a member of the record, so the record is found by its offset; this holds only for
// handles embedded in a ZetCmcpSubscription.
ZetCmcpSubscription *CmcpSubscriptionOf(ZetCmcpSubscriptionHandle *handle) {
    return ZET_CMCP_OWNER_OF(ZetCmcpSubscription, handle, handle);
}

ZetCmcpSubscription *CmcpSubscriptionOf(ZetCmcpDialog *dialog) {
    return ZET_CMCP_OWNER_OF(ZetCmcpSubscription, dialog, dialog);
}

// Runs through the callback given to ZetProtocolRefConstruct and undoes
// ZetCmcpSubscriptionConstruct, including its reference on the remote entity. It does not remove
// the dialog from the stack.
void CmcpSubscriptionDestroy(ZetProtocolRef *reference) {
    auto *s = ZET_CMCP_OWNER_OF(ZetCmcpSubscription, reference, reference);
    // The record goes back to the object allocator, while its package and eTag strings were built
    // with stack->allocator; the two must not be mixed up.
    ZetAllocator *allocator = s->stack->objectAllocator;
    ZetRemoteEntityRemoveReference(s->dialog.remote);
    ZetStringDestruct(&s->package);
    ZetVector_ZetStringDestruct(&s->resources);
    ZetStringDestruct(&s->eTag);
    ZetMutexDestruct(&s->listenerLock);
    ZetMutexDestruct(&s->lock);
    ZetAllocatorDeallocate(allocator, s, sizeof(ZetCmcpSubscription));
}

void CmcpSubscriptionRemoveDialog(ZetCmcpSubscription *s) {
    ZetCmcpSignalingStackRemoveDialog(s->stack, s->dialog.localId);
}

// Holding the listener lock through the call makes Close wait for a running callback, so the
// listener cannot be detached halfway through it.
void ReportFailed(ZetCmcpSubscription *s, uint32_t reason) {
    ZetMutexGuard hold(&s->listenerLock);
    if (s->listener != nullptr && s->listener->table->onFailed != nullptr)
        s->listener->table->onFailed(s->listener, &s->handle, reason);
}

void ReportUnsubscribed(ZetCmcpSubscription *s, ZetBool succeeded) {
    ZetMutexGuard hold(&s->listenerLock);
    if (s->listener != nullptr && s->listener->table->onUnsubscribed != nullptr)
        s->listener->table->onUnsubscribed(s->listener, &s->handle, succeeded);
}

// 0 for a usable 200 that names the peer's dialog, else the failure reason.
uint32_t FailureOf(const ZetCmcpReply *reply, ZetBool noResponse) {
    // Without a reply, noResponse separates silence from an answer that could not be used.
    if (reply == nullptr)
        return noResponse ? ZET_CMCPSUBSCRIPTIONFAILURE_NO_RESPONSE : ZET_CMCPSUBSCRIPTIONFAILURE_UNUSABLE;
    switch (reply->result) {
    case 200:
        // A 200 counts only with presence bit 0 set, since later commands need the peer's dialog
        // id.
        return (reply->headerInfo.dialogId.presence & 0x1u) != 0 ? 0 : ZET_CMCPSUBSCRIPTIONFAILURE_UNUSABLE;
    case 403:
        return ZET_CMCPSUBSCRIPTIONFAILURE_FORBIDDEN;
    case 470:
        return ZET_CMCPSUBSCRIPTIONFAILURE_UNKNOWN_PACKAGE;
    case 472:
        return ZET_CMCPSUBSCRIPTIONFAILURE_UNKNOWN_RESOURCE;
    default:
        // Codes without a case of their own end here: 404 gives CLIENT_ERROR, 500 gives OTHER.
        return reply->result >= 400 && reply->result < 500 ? ZET_CMCPSUBSCRIPTIONFAILURE_CLIENT_ERROR
                                                            : ZET_CMCPSUBSCRIPTIONFAILURE_OTHER;
    }
}

void OnUnsubscribeResponse(ZetCmcpDialog *dialog, const ZetCmcpReply *reply, ZetTransaction *, ZetBool) {
    ZetCmcpSubscription *s = CmcpSubscriptionOf(dialog);
    uint32_t was;
    {
        ZetMutexGuard hold(&s->lock);
        // The previous state decides what is left to do: if Close came first it is TERMINATED, and
        // neither the report nor the dialog removal is repeated.
        was = s->state;
        s->state = ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED;
    }
    // Any reply counts as success whatever its result code; only a missing one reports false.
    if (was == ZET_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBING)
        ReportUnsubscribed(s, reply != nullptr ? ZET_TRUE : ZET_FALSE);
    if (was != ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED)
        CmcpSubscriptionRemoveDialog(s);
}

// Sends unsubscribe; on failure the subscription ends with its dialog removed.
bool SendUnsubscribe(ZetCmcpSubscription *s) {
    // Expects the state to be UNSUBSCRIBING already and no lock to be held. It does not report a
    // failure to the listener; that is left to the caller.
    ZetAllocator *allocator = s->stack->allocator;
    ZetCmcpUnsubscribe unsubscribe;
    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, allocator);
    bool sent = false;
    if (ZetCmcpUnsubscribeConstruct(&unsubscribe, s->resources.begin, ZetVector_ZetStringSize(&s->resources),
                                    &s->package, allocator) != nullptr) {
        sent = ZetCmcpCommandBodySetUnsubscribe(&body, &unsubscribe) != nullptr &&
               ZetCmcpDialogSendCommand(&s->dialog, &body, OnUnsubscribeResponse) != nullptr;
        // Destructed only inside this branch because a failed construct leaves nothing to
        // destruct, whereas the body is always constructed.
        ZetCmcpUnsubscribeDestruct(&unsubscribe);
    }
    ZetCmcpCommandBodyDestruct(&body);
    // With nothing sent, no response will come to end the subscription, so it is ended here.
    if (!sent) {
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Could not unsubscribe from %s", ZetStringCStr(&s->package));
        {
            ZetMutexGuard hold(&s->lock);
            s->state = ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED;
        }
        CmcpSubscriptionRemoveDialog(s);
    }
    return sent;
}

void OnSubscribeResponse(ZetCmcpDialog *dialog, const ZetCmcpReply *reply, ZetTransaction *, ZetBool noResponse) {
    ZetCmcpSubscription *s = CmcpSubscriptionOf(dialog);
    // The peer's id is stored before the state moves on, so an unsubscribe sent further down
    // already carries it. The stack's lock is released before the state lock is taken.
    if (reply != nullptr && (reply->headerInfo.dialogId.presence & 0x1u) != 0) {
        ZetMutexGuard hold(&s->stack->lock); // the stack's lock guards dialog ids
        dialog->remoteId = reply->headerInfo.dialogId.remote;
    }
    const uint32_t failure = FailureOf(reply, noResponse);
    enum class Then { kNothing, kFail, kUnsubscribe, kUnsubscribed };
    // The decision is recorded under the lock and carried out after it. In any state but the two
    // tested below, such as TERMINATED after Close, it stays kNothing.
    Then then = Then::kNothing;
    bool ended = false; // a failed subscribe: its dialog goes
    {
        ZetMutexGuard hold(&s->lock);
        if (s->state == ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING) {
            if (failure == 0) {
                s->state = ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBED;
            } else {
                s->state = ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED;
                ended = true;
                // A notify still being handled reports the failure when it finishes.
                if (s->notifyCount > 0) {
                    s->endPending = ZET_TRUE;
                    s->endReason = failure;
                }
                // With notifyCount at 1 the report is left to CmcpSubscriptionOnCommand; at 0 it
                // is made from here.
                then = s->notifyCount > 0 ? Then::kNothing : Then::kFail;
            }
        } else if (s->state == ZET_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBE_PENDING) {
            // Unsubscribe was called before this response. A usable 200 means there is now
            // something to unsubscribe from; a failure ends the subscription and is reported as an
            // unsuccessful unsubscribe, not through onFailed.
            s->state = failure == 0 ? ZET_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBING : ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED;
            then = failure == 0 ? Then::kUnsubscribe : Then::kUnsubscribed;
        }
    }
    if (ended)
        CmcpSubscriptionRemoveDialog(s);
    if (then == Then::kFail)
        ReportFailed(s, failure);
    // SendUnsubscribe has already removed the dialog when it fails, so only the report is missing.
    if (then == Then::kUnsubscribe && !SendUnsubscribe(s))
        ReportUnsubscribed(s, ZET_FALSE);
    if (then == Then::kUnsubscribed) {
        ReportUnsubscribed(s, ZET_FALSE);
        CmcpSubscriptionRemoveDialog(s);
    }
}

// HANDLED and any value outside the enumeration are answered with 200.
uint32_t CmcpSubscriptionReplyTo(uint32_t answer) {
    switch (answer) {
    case ZET_CMCPNOTIFY_UNKNOWN_PACKAGE:
        return 470;
    case ZET_CMCPNOTIFY_SYNTAX_ERROR:
        return 471;
    case ZET_CMCPNOTIFY_FAILURE:
        return 500;
    default:
        return kCmcpSubscriptionResultOk;
    }
}

void CmcpSubscriptionOnCommand(ZetCmcpDialog *dialog, const char *, const ZetCmcpCommand *command,
                               ZetCmcpReply *reply) {
    ZetCmcpSubscription *s = CmcpSubscriptionOf(dialog);
    const ZetCmcpNotify *notify = ZetCmcpCommandBodyGetNotify(&command->body);
    if (notify == nullptr) {
        reply->result = 402;
        return;
    }
    {
        ZetMutexGuard hold(&s->lock);
        // SUBSCRIBING is accepted too, because a notify may overtake the response to the
        // subscribe.
        if (s->state != ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING && s->state != ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBED)
            return; // acknowledged and ignored
        ZetStringAssign(&s->eTag, &notify->eTag);
        // From here until the matching decrement, a subscribe failure is held back instead of
        // being reported alongside this notify.
        ++s->notifyCount;
    }
    // This answer stands when there is no listener or no onNotify, so the notify is still answered
    // with 200.
    uint32_t answer = ZET_CMCPNOTIFY_HANDLED;
    {
        ZetMutexGuard hold(&s->listenerLock);
        if (s->listener != nullptr && s->listener->table->onNotify != nullptr)
            answer = s->listener->table->onNotify(s->listener, &s->handle, ZetStringCStr(&notify->resource),
                                                  ZetStringCStr(&notify->event));
    }
    reply->result = static_cast<int32_t>(CmcpSubscriptionReplyTo(answer));
    bool fail = false;
    uint32_t reason = 0;
    {
        ZetMutexGuard hold(&s->lock);
        // The decrement happens every time; only the last notify out delivers a held failure. With
        // two running, 2 to 1 reports nothing and 1 to 0 reports endReason.
        if (--s->notifyCount == 0 && s->endPending) {
            s->endPending = ZET_FALSE;
            fail = true;
            reason = s->endReason;
        }
    }
    if (fail)
        ReportFailed(s, reason);
}

constexpr ZetCmcpSubscriptionOperations kCmcpSubscriptionOperations = {
    ZetCmcpSubscriptionSubscribe, ZetCmcpSubscriptionUnsubscribe, ZetCmcpSubscriptionClose};

} // namespace

ZetCmcpSubscription *ZetCmcpSubscriptionConstruct(ZetCmcpSubscription *s, ZetCmcpSignalingStack *stack,
                                                  uint32_t dialogId, ZetRemoteEntity *remote, const char *package,
                                                  const ZetVector_ZetString *resources,
                                                  ZetCmcpSubscriptionListener *listener) {
    ZetAllocator *allocator = stack->allocator;
    // The steps that can fail come first, so a failure has at most the package to undo and no
    // reference on the remote entity has been taken.
    if (ZetStringConstructCStr(&s->package, package, allocator) == nullptr)
        return nullptr;
    if (ZetVector_ZetStringConstructCopy(&s->resources, resources) == nullptr) {
        ZetStringDestruct(&s->package);
        return nullptr;
    }
    ZetStringConstructDefault(&s->eTag, allocator);
    ZetMutexConstruct(&s->lock);
    ZetMutexConstruct(&s->listenerLock);
    ZetProtocolRefConstruct(&s->reference, CmcpSubscriptionDestroy);
    s->handle = ZetCmcpSubscriptionHandle{&s->reference, &kCmcpSubscriptionOperations};
    ZetRemoteEntityAddReference(remote);
    // The remote id stays 0 until a subscribe response names the peer's dialog.
    s->dialog = ZetCmcpDialog{dialogId, 0, &s->reference, remote, stack, CmcpSubscriptionOnCommand};
    s->state = ZET_CMCPSUBSCRIPTIONSTATE_IDLE;
    s->notifyCount = 0;
    s->endPending = ZET_FALSE;
    s->endReason = 0;
    s->listener = listener;
    s->stack = stack;
    return s;
}

ZetCmcpSubscriptionHandle *ZetCmcpSignalingStackCreateSubscription(ZetCmcpSignalingStack *stack,
                                                                   ZetRemoteEntity *remote, const char *package,
                                                                   const ZetVector_ZetString *resources,
                                                                   ZetCmcpSubscriptionListener *listener) {
    auto *s = static_cast<ZetCmcpSubscription *>(ZetAllocatorAllocate(stack->objectAllocator,
                                                                      sizeof(ZetCmcpSubscription)));
    if (s == nullptr)
        return nullptr;
    const uint32_t id = ZetCmcpSignalingStackTakeDialogId(stack);
    if (ZetCmcpSubscriptionConstruct(s, stack, id, remote, package, resources, listener) == nullptr) {
        // Construction failed and cleaned up after itself, so only the raw memory is returned.
        ZetAllocatorDeallocate(stack->objectAllocator, s, sizeof(ZetCmcpSubscription));
        return nullptr;
    }
    if (!ZetCmcpSignalingStackAddDialog(stack, &s->dialog)) {
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Could not register the %s subscription", package);
        // The record is complete by now, so it goes by dropping its reference, which lets
        // CmcpSubscriptionDestroy release the members as well.
        ZetProtocolRefRemoveReference(&s->reference);
        return nullptr;
    }
    return &s->handle;
}

ZetBool ZetCmcpSubscriptionSubscribe(ZetCmcpSubscriptionHandle *handle) {
    ZetCmcpSubscription *s = CmcpSubscriptionOf(handle);
    {
        ZetMutexGuard hold(&s->lock);
        if (s->state != ZET_CMCPSUBSCRIPTIONSTATE_IDLE)
            return ZET_FALSE;
        // Set before sending because the response may arrive on another thread before the send
        // returns; OnSubscribeResponse would ignore it in IDLE.
        s->state = ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING;
    }
    ZetAllocator *allocator = s->stack->allocator;
    ZetCmcpSubscribe subscribe;
    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, allocator);
    bool sent = false;
    if (ZetCmcpSubscribeConstruct(&subscribe, s->resources.begin, ZetVector_ZetStringSize(&s->resources),
                                  &s->package, kDuration, allocator) != nullptr) {
        sent = ZetCmcpCommandBodySetSubscribe(&body, &subscribe) != nullptr &&
               ZetCmcpDialogSendCommand(&s->dialog, &body, OnSubscribeResponse) != nullptr;
        ZetCmcpSubscribeDestruct(&subscribe);
    }
    ZetCmcpCommandBodyDestruct(&body);
    if (sent)
        return ZET_TRUE;
    ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Could not subscribe to %s", ZetStringCStr(&s->package));
    {
        ZetMutexGuard hold(&s->lock);
        // A failed send is final: the state does not return to IDLE, so a retry needs a new
        // subscription.
        s->state = ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED;
    }
    CmcpSubscriptionRemoveDialog(s);
    return ZET_FALSE;
}

ZetBool ZetCmcpSubscriptionUnsubscribe(ZetCmcpSubscriptionHandle *handle) {
    ZetCmcpSubscription *s = CmcpSubscriptionOf(handle);
    {
        ZetMutexGuard hold(&s->lock);
        if (s->state == ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING) {
            // Nothing is sent yet; OnSubscribeResponse sends the unsubscribe once the peer's
            // dialog id is known. True means accepted here, and the outcome follows through
            // onUnsubscribed.
            s->state = ZET_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBE_PENDING;
            return ZET_TRUE;
        }
        if (s->state != ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBED)
            return ZET_FALSE;
        s->state = ZET_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBING;
    }
    return SendUnsubscribe(s) ? ZET_TRUE : ZET_FALSE;
}

// Ends the subscription locally without sending an unsubscribe, and does not drop the owner's
// reference.
void ZetCmcpSubscriptionClose(ZetCmcpSubscriptionHandle *handle) {
    ZetCmcpSubscription *s = CmcpSubscriptionOf(handle);
    uint32_t was;
    {
        ZetMutexGuard hold(&s->lock);
        // Setting TERMINATED first makes later responses and notifies do nothing; the saved state
        // keeps the dialog from being removed twice.
        was = s->state;
        s->state = ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED;
    }
    {
        // Blocks until a listener call in progress has returned.
        ZetMutexGuard hold(&s->listenerLock);
        s->listener = nullptr;
    }
    if (was != ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED)
        CmcpSubscriptionRemoveDialog(s);
}
