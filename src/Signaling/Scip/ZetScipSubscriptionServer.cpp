// A peer's subscription to us: made when a subscribe opens a dialog, offered
// once to the stack's subscription listener (under the stack lock), ended by a
// refusal, the peer's unsubscribe or our End. Notifies go out unanswered.
#include "Signaling/Scip/ZetScipSignalingInternal.h"
#include "Signaling/Scip/ZetScipSubscription.h"

namespace {

// Apart from the table in SubscribeAnswer, these are the replies picked here: 400 for an
// unreadable subscriber, 402 for a command that is neither subscribe nor unsubscribe, 500 for
// failed copies or a listener result outside the table, 501 when no listener is registered.
constexpr int32_t kScipSubscriptionServerResultOk = 200;
constexpr int32_t kScipSubscriptionServerResultBadRequest = 400;
constexpr int32_t kScipSubscriptionServerResultProtocolViolation = 402;
constexpr int32_t kScipSubscriptionServerResultServerError = 500;
constexpr int32_t kScipSubscriptionServerResultNotImplemented = 501;
constexpr char kETag[] = "dummyEtag";

// Steps back from the embedded member to the record around it, so the pointer must be the
// subscriptionInterface inside a ZetScipServerSubscription, not a copy of that struct.
ZetScipServerSubscription *ScipSubscriptionServerOf(ZetScipServerSubscriptionInterface *i) {
    return ZET_SCIP_OWNER_OF(i, ZetScipServerSubscription, subscriptionInterface);
}

ZetScipServerSubscription *ScipSubscriptionServerOf(ZetScipDialog *dialog) {
    return ZET_SCIP_OWNER_OF(dialog, ZetScipServerSubscription, dialog);
}

void ScipSubscriptionServerDestroy(ZetProtocolRef *reference) {
    auto *s = ZET_SCIP_OWNER_OF(reference, ZetScipServerSubscription, reference);
    // Read before the teardown, because the stack pointer lives in the block that is freed at the
    // end.
    ZetAllocator *allocator = s->stack->allocator;
    ZetScipDialogDestruct(&s->dialog);
    if (s->state != ZET_SCIPSERVERSUBSCRIPTION_NEW)
        ZetUriDestruct(&s->subscriber);
    ZetVector_ZetStringDestruct(&s->resources);
    ZetStringDestruct(&s->package);
    ZetMutexDestruct(&s->listenerLock);
    ZetMutexDestruct(&s->lock);
    ZetAllocatorDeallocate(allocator, s, sizeof(ZetScipServerSubscription));
}

// The answer to a SubscribeReceived result. Values outside the table are
// refusals too, so they are not answered 200 for a subscription that ends.
int32_t SubscribeAnswer(int32_t result) {
    // Indexed by ZetScipSubscribeResult, so the order must follow that enum: UNKNOWN_RESOURCE is 3
    // and gives 472, while 6 or -1 falls outside and gives 500.
    static constexpr int32_t kAnswers[] = {200, 403, 470, 472, 500, 400};
    return result >= 0 && result < static_cast<int32_t>(ZET_COUNTOF(kAnswers))
               ? kAnswers[result]
               : kScipSubscriptionServerResultServerError;
}

// Only the first subscribe is taken and offered; a repeated one is answered 200.
void ProcessSubscribe(ZetScipServerSubscription *s, const char *from, const ZetScipSubscribe *subscribe,
                      ZetScipReply *reply) {
    bool taken;
    {
        // Testing and leaving NEW under one hold lets a single subscribe through when two arrive
        // together. The hold ends before the offer, because the listener is not to be called under
        // a state lock.
        ZetMutexGuard hold(&s->lock);
        if (s->state != ZET_SCIPSERVERSUBSCRIPTION_NEW)
            return;
        // On failure the state stays NEW, so a later subscribe on this dialog is processed as a
        // first one.
        if (ZetUriConstructCStr(&s->subscriber, from, s->stack->allocator) == nullptr) {
            ZET_LOG_ERROR(ZetScipSignalingCategory_(), "Subscriber URI %s could not be read", from);
            reply->result = kScipSubscriptionServerResultBadRequest;
            return;
        }
        // Set before the offer, so that an End arriving once the listener is stored finds ACTIVE
        // and reports the close to it.
        s->state = ZET_SCIPSERVERSUBSCRIPTION_ACTIVE;
        taken = ZetStringAssign(&s->package, &subscribe->package) != nullptr &&
                ZetVector_ZetStringAssign(&s->resources, &subscribe->resource) != nullptr;
    }
    // Read only when the offer returns true; without a listener it keeps this value and the answer
    // is 501.
    int32_t result = ZET_SCIPSUBSCRIBE_ACCEPT;
    if (!taken)
        reply->result = kScipSubscriptionServerResultServerError;
    else if (ZetScipSignalingStackOfferSubscription(s->stack, s, &result))
        reply->result = SubscribeAnswer(result);
    else
        reply->result = kScipSubscriptionServerResultNotImplemented;
    if (reply->result == kScipSubscriptionServerResultOk)
        return;
    {
        // The state is set directly instead of through End, so a listener that has just refused
        // gets no subscriptionClosed. A later End finds ENDED and does nothing.
        ZetMutexGuard hold(&s->lock);
        s->state = ZET_SCIPSERVERSUBSCRIPTION_ENDED;
    }
    // Called after the state lock is released, as in End, so the stack is not entered with that
    // lock held.
    ZetScipSignalingStackRemoveDialog(s->stack, s->dialog.localId);
}

void ScipSubscriptionServerProcessCommand(ZetScipDialog *dialog, const char *from, const ZetScipCommand *command,
                                          ZetScipReply *reply) {
    // An unsubscribe takes the same path as our own End, so the listener hears of both in one way.
    // That branch leaves reply->result as the caller set it.
    ZetScipServerSubscription *s = ScipSubscriptionServerOf(dialog);
    if (const ZetScipSubscribe *subscribe = ZetScipCommandBodyGetSubscribe(&command->body))
        ProcessSubscribe(s, from, subscribe, reply);
    else if (ZetScipCommandBodyGetUnsubscribe(&command->body) != nullptr)
        ZetScipServerSubscriptionEnd(&s->subscriptionInterface);
    else
        reply->result = kScipSubscriptionServerResultProtocolViolation;
}

constexpr ZetScipDialogOperations kScipSubscriptionServerDialogOperations = {ScipSubscriptionServerProcessCommand};
constexpr ZetScipServerSubscriptionOperations kScipSubscriptionServerOperations = {ZetScipServerSubscriptionNotify,
                                                             ZetScipServerSubscriptionEnd};

ZetScipDialog *ScipSubscriptionServerCreate(ZetScipSignalingStack *stack, uint32_t localId, ZetRemoteEntity *remote,
                                            const char *, void *, const void *) {
    // The unnamed parameters belong to the hook's signature and are not needed, since package and
    // resources come from the subscribe itself. The dialog returned is a member of the new record,
    // and null means the allocation failed.
    ZetScipServerSubscription *s = ZetScipServerSubscriptionCreate(localId, remote, stack);
    return s != nullptr ? &s->dialog : nullptr;
}

void *ScipSubscriptionServerInterface(ZetScipDialog *dialog) {
    // The result is untyped, so the receiver must cast it back to exactly
    // ZetScipServerSubscriptionInterface.
    return &ScipSubscriptionServerOf(dialog)->subscriptionInterface;
}

} // namespace

const ZetScipDialogHooks ZetScipServerSubscriptionHooks_ = {ScipSubscriptionServerCreate,
                                                            ScipSubscriptionServerInterface};

ZetScipServerSubscription *ZetScipServerSubscriptionCreate(uint32_t localId, ZetRemoteEntity *remote,
                                                           ZetScipSignalingStack *stack) {
    ZetAllocator *allocator = stack->allocator;
    auto *s = static_cast<ZetScipServerSubscription *>(
        ZetAllocatorAllocate(allocator, sizeof(ZetScipServerSubscription)));
    // The allocation is the one step checked for failure, so there is nothing to undo here.
    if (s == nullptr)
        return nullptr;
    ZetMutexConstruct(&s->lock);
    // Constructed ahead of the interface and the dialog, which both receive its address; the
    // dialog has no count of its own but shares this one.
    ZetProtocolRefConstruct(&s->reference, ScipSubscriptionServerDestroy);
    s->subscriptionInterface = ZetScipServerSubscriptionInterface{&s->reference, &kScipSubscriptionServerOperations};
    ZetMutexConstruct(&s->listenerLock);
    ZetScipDialogConstruct(&s->dialog, localId, &s->reference, remote, stack, &kScipSubscriptionServerDialogOperations);
    ZetStringConstructDefault(&s->package, allocator);
    ZetVector_ZetStringConstructDefault(&s->resources, allocator);
    s->state = ZET_SCIPSERVERSUBSCRIPTION_NEW;
    s->listener = nullptr;
    s->stack = stack;
    return s;
}

ZetBool ZetScipServerSubscriptionNotify(ZetScipServerSubscriptionInterface *i, const char *resource,
                                        const char *event) {
    // Builds the notify from the package stored by the first subscribe and wraps it in a command
    // body. True means the command was handed to the dialog, not that the peer accepted it, since
    // no answer handler is passed.
    ZetScipServerSubscription *s = ScipSubscriptionServerOf(i);
    ZetAllocator *allocator = s->stack->allocator;
    ZetScipNotify notify;
    ZetScipCommandBody body;
    ZetScipCommandBodyConstructDefault(&body, allocator);
    bool sent = false;
    if (ZetScipNotifyConstructCStr(&notify, resource, ZetStringCStr(&s->package), event, kETag, allocator) !=
        nullptr) {
        sent = ZetScipCommandBodySetNotify(&body, &notify) != nullptr &&
               ZetScipDialogSendCommand(&s->dialog, &body, nullptr, nullptr) != nullptr;
        // Destructed whether or not the body took it, but only inside this branch, because a
        // failed construct leaves no notify to clean up.
        ZetScipNotifyDestruct(&notify);
    }
    ZetScipCommandBodyDestruct(&body);
    return sent ? ZET_TRUE : ZET_FALSE;
}

void ZetScipServerSubscriptionEnd(ZetScipServerSubscriptionInterface *i) {
    ZetScipServerSubscription *s = ScipSubscriptionServerOf(i);
    int32_t was;
    {
        // Old state read and ENDED written under one hold, so of two racing calls, say a peer's
        // unsubscribe and our End, the first sees ACTIVE and goes on while the second sees ENDED
        // and returns.
        ZetMutexGuard hold(&s->lock);
        was = s->state;
        s->state = ZET_SCIPSERVERSUBSCRIPTION_ENDED;
    }
    if (was == ZET_SCIPSERVERSUBSCRIPTION_ENDED)
        return;
    {
        // A separate lock from the state lock, so the listener can call End again from
        // subscriptionClosed: that call reads ENDED and returns before it would need this lock. A
        // subscription ended while NEW was never offered, so nobody is told.
        ZetMutexGuard hold(&s->listenerLock);
        if (s->listener != nullptr && was == ZET_SCIPSERVERSUBSCRIPTION_ACTIVE)
            s->listener->operations->subscriptionClosed(s->listener, &s->subscriptionInterface, &s->subscriber,
                                                        ZetStringCStr(&s->package), &s->resources);
    }
    ZetScipSignalingStackRemoveDialog(s->stack, s->dialog.localId);
}

ZetBool ZetScipSignalingStackOfferSubscription(ZetScipSignalingStack *stack, ZetScipServerSubscription *subscription,
                                               int32_t *result) {
    // Held until return and thus across subscribeReceived. The two listener locks are taken inside
    // it one after the other and are both released before the listener runs.
    ZetMutexGuard hold(&stack->lock);
    ZetScipServerSubscriptionListener *listener;
    {
        ZetMutexGuard registrations(&stack->listenerLock);
        listener = static_cast<ZetScipServerSubscriptionListener *>(stack->subscriptionListener);
    }
    {
        ZetMutexGuard state(&subscription->listenerLock);
        // Stored before the call, so a later close goes to the listener that was offered the
        // subscription even if the stack's registration has changed since. Null is stored too,
        // which keeps End silent.
        subscription->listener = listener;
    }
    if (listener == nullptr)
        return ZET_FALSE;
    *result = listener->operations->subscribeReceived(listener, &subscription->subscriptionInterface,
                                                      &subscription->subscriber, ZetStringCStr(&subscription->package),
                                                      &subscription->resources);
    return ZET_TRUE;
}
