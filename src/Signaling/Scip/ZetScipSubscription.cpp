// Our subscriptions at a peer. Answers and notifies arrive on the stack's loop
// thread while the owner calls from its own: the state lock and the listener
// lock are never held together and nothing is sent under either.
#include "Signaling/Scip/ZetScipSubscription.h"

#include "Os/ZetAssert.h"
#include "Signaling/Scip/ZetScipPublication.h"
#include "Signaling/Scip/ZetScipSignalingInternal.h"

namespace {

constexpr uint32_t kDuration = 3600;
// Reply code for a command other than notify that arrives on a subscription dialog.
constexpr int32_t kScipSubscriptionResultProtocolViolation = 402;

// The handle is embedded in the record, so its address minus the member offset gives the owner.
// Nothing is checked: a handle that does not sit inside a ZetScipSubscription yields a wild
// pointer.
ZetScipSubscription *ScipSubscriptionOf(ZetScipSubscriptionInterface *i) {
    return ZET_SCIP_OWNER_OF(i, ZetScipSubscription, subscriptionInterface);
}

ZetScipSubscription *ScipSubscriptionOf(ZetScipDialog *dialog) {
    return ZET_SCIP_OWNER_OF(dialog, ZetScipSubscription, dialog);
}

// Runs as the reference's destroy callback. The allocator comes from the stack, so the stack must
// outlive every subscription made on it.
void ScipSubscriptionDestroy(ZetProtocolRef *reference) {
    auto *s = ZET_SCIP_OWNER_OF(reference, ZetScipSubscription, reference);
    ZetAllocator *allocator = s->stack->allocator;
    // Built last, so torn down first, while the rest of the record still exists.
    ZetScipDialogDestruct(&s->dialog);
    ZetStringDestruct(&s->entityTag);
    ZetVector_ZetStringDestruct(&s->resources);
    ZetStringDestruct(&s->package);
    ZetMutexDestruct(&s->listenerLock);
    ZetMutexDestruct(&s->lock);
    ZetAllocatorDeallocate(allocator, s, sizeof(ZetScipSubscription));
}

// Gives up the stack's map entry for this dialog. Callers pair it with a move to ENDED, and the
// paths that read the old state first skip it when that was already ENDED.
void RemoveDialog(ZetScipSubscription *s) {
    ZetScipSignalingStackRemoveDialog(s->stack, s->dialog.localId);
}

void SetState(ZetScipSubscription *s, int32_t state) {
    ZetMutexGuard hold(&s->lock);
    s->state = state;
}

// The listener lock stays held through the call, so a Stop on another thread cannot clear the
// listener and return while the callback still runs. After Stop the pointer is null and the report
// is silently dropped.
void ReportEnded(ZetScipSubscription *s, int32_t reason) {
    ZetMutexGuard hold(&s->listenerLock);
    if (s->listener != nullptr)
        s->listener->operations->subscriptionEnded(s->listener, &s->subscriptionInterface, reason);
}

void ReportUnsubscribed(ZetScipSubscription *s, ZetBool answered) {
    ZetMutexGuard hold(&s->listenerLock);
    if (s->listener != nullptr)
        s->listener->operations->unsubscribed(s->listener, &s->subscriptionInterface, answered);
}

// 0 for a 200 that names the responder's dialog, else the reason the subscription ends.
int32_t EndReasonOf(const ZetScipReply *reply, ZetBool noResponse) {
    if (reply == nullptr)
        return noResponse ? ZET_SCIPSUBSCRIPTIONEND_NO_ANSWER : ZET_SCIPSUBSCRIPTIONEND_UNREADABLE;
    switch (reply->result) {
    case 200:
        // A 200 is not enough on its own: without bit 0 of presence there is no remote dialog id
        // to address later commands to, so the subscription ends as UNREADABLE.
        return (reply->headerInfo.dialogId.presence & 0x1u) != 0 ? 0 : ZET_SCIPSUBSCRIPTIONEND_UNREADABLE;
    case 403:
        return ZET_SCIPSUBSCRIPTIONEND_FORBIDDEN;
    case 470:
        return ZET_SCIPSUBSCRIPTIONEND_UNKNOWN_PACKAGE;
    case 472:
        return ZET_SCIPSUBSCRIPTIONEND_UNKNOWN_RESOURCE;
    default:
        // Other codes are sorted by range: 404 gives CLIENT_ERROR, while 302 and 520 both give
        // OTHER.
        return reply->result >= 400 && reply->result < 500 ? ZET_SCIPSUBSCRIPTIONEND_CLIENT_ERROR
                                                            : ZET_SCIPSUBSCRIPTIONEND_OTHER;
    }
}

// Unsubscribed (1) for any answer that came back, readable or not.
void OnUnsubscribeAck(ZetScipDialog *dialog, const ZetScipReply *, ZetTransaction *, ZetBool noResponse, void *) {
    ZetScipSubscription *s = ScipSubscriptionOf(dialog);
    int32_t was;
    {
        // Reading the old state and writing ENDED in one locked step decides who cleans up. If
        // Stop got here first, was is ENDED and this answer neither reports nor removes the
        // dialog.
        ZetMutexGuard hold(&s->lock);
        was = s->state;
        s->state = ZET_SCIPSUBSCRIPTION_ENDED;
    }
    if (was == ZET_SCIPSUBSCRIPTION_UNSUBSCRIBING)
        ReportUnsubscribed(s, noResponse ? ZET_FALSE : ZET_TRUE);
    if (was != ZET_SCIPSUBSCRIPTION_ENDED)
        RemoveDialog(s);
}

// Sends the unsubscribe; when it cannot leave, the subscription ends with its dialog.
bool SendUnsubscribe(ZetScipSubscription *s) {
    ZetAllocator *allocator = s->stack->allocator;
    ZetScipUnsubscribe unsubscribe;
    ZetScipCommandBody body;
    ZetScipCommandBodyConstructDefault(&body, allocator);
    bool sent = false;
    if (ZetScipUnsubscribeConstruct(&unsubscribe, &s->package, allocator) != nullptr) {
        // The chain stops at the first step that returns null, so the command leaves only when
        // both the resources and the body were set. The document is destructed either way, but
        // only if its construction succeeded.
        sent = ZetScipUnsubscribeSetResource(&unsubscribe, &s->resources) != nullptr &&
               ZetScipCommandBodySetUnsubscribe(&body, &unsubscribe) != nullptr &&
               ZetScipDialogSendCommand(&s->dialog, &body, OnUnsubscribeAck, nullptr) != nullptr;
        ZetScipUnsubscribeDestruct(&unsubscribe);
    }
    ZetScipCommandBodyDestruct(&body);
    if (!sent) {
        ZET_LOG_ERROR(ZetScipSignalingCategory_(), "Could not unsubscribe from %s", ZetStringCStr(&s->package));
        SetState(s, ZET_SCIPSUBSCRIPTION_ENDED);
        RemoveDialog(s);
    }
    return sent;
}

void OnSubscribeAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse, void *) {
    ZetScipSubscription *s = ScipSubscriptionOf(dialog);
    // The remote id is stored before the state can become SUBSCRIBED, so an Unsubscribe that sees
    // SUBSCRIBED on another thread already finds it set. The guard ends with this block, which
    // keeps the stack lock apart from the state lock taken below.
    if (reply != nullptr && (reply->headerInfo.dialogId.presence & 0x1u) != 0) {
        ZetMutexGuard hold(&s->stack->lock); // the stack's lock guards dialog ids
        dialog->remoteId = reply->headerInfo.dialogId.remote;
    }
    const int32_t reason = EndReasonOf(reply, noResponse);
    // The action is chosen under the state lock and carried out after its release, because sending
    // and calling the listener must not happen while it is held.
    enum class Then { kNothing, kEnded, kUnsubscribe, kUnsubscribed };
    Then then = Then::kNothing;
    // Kept apart from the chosen action because a deferred report does not defer the removal of
    // the dialog.
    bool ended = false;
    {
        ZetMutexGuard hold(&s->lock);
        if (s->state == ZET_SCIPSUBSCRIPTION_SUBSCRIBING) {
            if (reason == 0) {
                s->state = ZET_SCIPSUBSCRIPTION_SUBSCRIBED;
            } else {
                s->state = ZET_SCIPSUBSCRIPTION_ENDED;
                ended = true;
                // A notify still being delivered reports the end when it finishes.
                if (s->notifyCount > 0) {
                    // For example, a 403 arriving while notifyCount is 1 sets ENDED and stores
                    // FORBIDDEN here. The dialog is removed at once, and ProcessNotify reports the
                    // end when its count drops to 0, so the listener never hears of the end before
                    // that notify is done.
                    s->endDeferred = ZET_TRUE;
                    s->deferredReason = reason;
                } else {
                    then = Then::kEnded;
                }
            }
        } else if (s->state == ZET_SCIPSUBSCRIPTION_UNSUBSCRIBE_PENDING) {
            s->state = reason == 0 ? ZET_SCIPSUBSCRIPTION_UNSUBSCRIBING : ZET_SCIPSUBSCRIPTION_ENDED;
            then = reason == 0 ? Then::kUnsubscribe : Then::kUnsubscribed;
        }
    }
    if (ended)
        RemoveDialog(s);
    if (then == Then::kEnded)
        ReportEnded(s, reason);
    // On success the report waits for OnUnsubscribeAck. On failure SendUnsubscribe has already
    // ended the subscription and removed the dialog, so only the listener is left to tell.
    if (then == Then::kUnsubscribe && !SendUnsubscribe(s))
        ReportUnsubscribed(s, ZET_FALSE);
    if (then == Then::kUnsubscribed) {
        ReportUnsubscribed(s, ZET_FALSE);
        RemoveDialog(s);
    }
}

// TAKEN and any unlisted value become 200, so an unexpected listener result counts as accepted.
int32_t NotifyAnswer(int32_t result) {
    switch (result) {
    case ZET_SCIPNOTIFY_UNKNOWN_PACKAGE:
        return 470;
    case ZET_SCIPNOTIFY_SYNTAX_ERROR:
        return 471;
    case ZET_SCIPNOTIFY_FAILED:
        return 500;
    default:
        return 200;
    }
}

void ProcessNotify(ZetScipSubscription *csub, const ZetScipNotify *notify, ZetScipReply *reply) {
    {
        ZetMutexGuard hold(&csub->lock);
        // SUBSCRIBING is accepted too, since a notify can overtake the answer to the subscribe.
        // Once an unsubscribe is pending or sent, notifies no longer reach the listener.
        if (csub->state != ZET_SCIPSUBSCRIPTION_SUBSCRIBING && csub->state != ZET_SCIPSUBSCRIPTION_SUBSCRIBED)
            return; // answered 200 and dropped
        ZetStringAssign(&csub->entityTag, &notify->eTag);
        // Counted under the same lock as the state check, so OnSubscribeAck sees either this
        // delivery in progress or none at all.
        ++csub->notifyCount;
    }
    // Stays TAKEN when Stop has cleared the listener, and the peer then gets 200.
    int32_t result = ZET_SCIPNOTIFY_TAKEN;
    {
        ZetMutexGuard hold(&csub->listenerLock);
        if (csub->listener != nullptr)
            result = csub->listener->operations->notified(csub->listener, &csub->subscriptionInterface,
                                                       ZetStringCStr(&notify->resource), ZetStringCStr(&notify->event));
    }
    reply->result = NotifyAnswer(result);
    bool report = false;
    int32_t reason = 0;
    {
        ZetMutexGuard hold(&csub->lock);
        ZET_ASSERT(csub->notifyCount > 0);
        // The decrement stands first so that it happens on every pass. With two deliveries in
        // progress the first brings 2 to 1 and reports nothing; the second reaches 0 and takes
        // over the deferred end. Clearing the flag makes that report happen once.
        if (--csub->notifyCount == 0 && csub->endDeferred) {
            csub->endDeferred = ZET_FALSE;
            report = true;
            reason = csub->deferredReason;
        }
    }
    if (report)
        ReportEnded(csub, reason);
}

void ScipSubscriptionProcessCommand(ZetScipDialog *dialog, const char *, const ZetScipCommand *command,
                                    ZetScipReply *reply) {
    // The reply arrives holding 200, so it is overwritten only for a wrong command or by the
    // notify's outcome.
    if (const ZetScipNotify *notify = ZetScipCommandBodyGetNotify(&command->body))
        ProcessNotify(ScipSubscriptionOf(dialog), notify, reply);
    else
        reply->result = kScipSubscriptionResultProtocolViolation;
}

constexpr ZetScipDialogOperations kScipSubscriptionDialogOperations = {ScipSubscriptionProcessCommand};
constexpr ZetScipSubscriptionOperations kScipSubscriptionOperations = {
    ZetScipSubscriptionSubscribe, ZetScipSubscriptionUnsubscribe, ZetScipSubscriptionStop};

// Slot 3: the arguments are a ZetScipSubscriptionArguments.
ZetScipDialog *CreateClient(ZetScipSignalingStack *stack, uint32_t localId, ZetRemoteEntity *remote, const char *,
                            void *listener, const void *arguments) {
    const auto *a = static_cast<const ZetScipSubscriptionArguments *>(arguments);
    if (a == nullptr)
        return nullptr;
    // The reference the new subscription starts with passes to the caller along with the dialog
    // pointer.
    ZetScipSubscription *s = ZetScipSubscriptionCreate(localId, remote, a->package, a->resources, a->resourceCount,
                                                       static_cast<ZetScipSubscriptionListener *>(listener), stack);
    return s != nullptr ? &s->dialog : nullptr;
}

void *ClientInterface(ZetScipDialog *dialog) {
    return &ScipSubscriptionOf(dialog)->subscriptionInterface;
}

} // namespace

// Each failed step undoes exactly what was built before it and returns null. The reference is
// constructed only after the last such exit, so ScipSubscriptionDestroy never meets a half-built
// record.
ZetScipSubscription *ZetScipSubscriptionCreate(uint32_t localId, ZetRemoteEntity *remote, const char *package,
                                               const ZetString *resources, ZetSizeT resourceCount,
                                               ZetScipSubscriptionListener *listener, ZetScipSignalingStack *stack) {
    ZetAllocator *allocator = stack->allocator;
    auto *s = static_cast<ZetScipSubscription *>(ZetAllocatorAllocate(allocator, sizeof(ZetScipSubscription)));
    if (s == nullptr)
        return nullptr;
    if (ZetStringConstructCStr(&s->package, package != nullptr ? package : "", allocator) == nullptr) {
        ZetAllocatorDeallocate(allocator, s, sizeof(ZetScipSubscription));
        return nullptr;
    }
    if (ZetVector_ZetStringConstructRange(&s->resources, resources, resources + resourceCount, allocator) ==
        nullptr) {
        ZetStringDestruct(&s->package);
        ZetAllocatorDeallocate(allocator, s, sizeof(ZetScipSubscription));
        return nullptr;
    }
    ZetStringConstructDefault(&s->entityTag, allocator);
    ZetMutexConstruct(&s->lock);
    ZetMutexConstruct(&s->listenerLock);
    ZetProtocolRefConstruct(&s->reference, ScipSubscriptionDestroy);
    s->subscriptionInterface = ZetScipSubscriptionInterface{&s->reference, &kScipSubscriptionOperations};
    ZetScipDialogConstruct(&s->dialog, localId, &s->reference, remote, stack, &kScipSubscriptionDialogOperations);
    s->state = ZET_SCIPSUBSCRIPTION_IDLE;
    s->notifyCount = 0;
    s->endDeferred = ZET_FALSE;
    s->deferredReason = 0;
    s->listener = listener;
    s->stack = stack;
    return s;
}

// Works once per subscription: no path leads back to IDLE. A false return is the only notice of a
// failed send, as the listener is not called.
ZetBool ZetScipSubscriptionSubscribe(ZetScipSubscriptionInterface *i) {
    ZetScipSubscription *s = ScipSubscriptionOf(i);
    {
        ZetMutexGuard hold(&s->lock);
        if (s->state != ZET_SCIPSUBSCRIPTION_IDLE)
            return ZET_FALSE;
        // Set before sending, because the answer may arrive on the loop thread before the send
        // call returns, and OnSubscribeAck would ignore it in IDLE.
        s->state = ZET_SCIPSUBSCRIPTION_SUBSCRIBING;
    }
    ZetAllocator *allocator = s->stack->allocator;
    ZetScipSubscribe subscribe;
    ZetScipCommandBody body;
    ZetScipCommandBodyConstructDefault(&body, allocator);
    bool sent = false;
    if (ZetScipSubscribeConstruct(&subscribe, &s->package, kDuration, allocator) != nullptr) {
        sent = ZetScipSubscribeSetResource(&subscribe, &s->resources) != nullptr &&
               ZetScipCommandBodySetSubscribe(&body, &subscribe) != nullptr &&
               ZetScipDialogSendCommand(&s->dialog, &body, OnSubscribeAck, nullptr) != nullptr;
        ZetScipSubscribeDestruct(&subscribe);
    }
    ZetScipCommandBodyDestruct(&body);
    if (sent)
        return ZET_TRUE;
    ZET_LOG_ERROR(ZetScipSignalingCategory_(), "Could not subscribe to %s", ZetStringCStr(&s->package));
    SetState(s, ZET_SCIPSUBSCRIPTION_ENDED);
    RemoveDialog(s);
    return ZET_FALSE;
}

ZetBool ZetScipSubscriptionUnsubscribe(ZetScipSubscriptionInterface *i) {
    ZetScipSubscription *s = ScipSubscriptionOf(i);
    {
        ZetMutexGuard hold(&s->lock);
        if (s->state == ZET_SCIPSUBSCRIPTION_SUBSCRIBING) {
            // The dialog id of the peer is still unknown, so nothing is sent yet. True here means
            // the request was noted; OnSubscribeAck sends the unsubscribe or reports that none was
            // needed.
            s->state = ZET_SCIPSUBSCRIPTION_UNSUBSCRIBE_PENDING;
            return ZET_TRUE;
        }
        if (s->state != ZET_SCIPSUBSCRIPTION_SUBSCRIBED)
            return ZET_FALSE;
        // Set before sending, since OnUnsubscribeAck reports only when it finds this state. It
        // also makes a second call return false.
        s->state = ZET_SCIPSUBSCRIPTION_UNSUBSCRIBING;
    }
    return SendUnsubscribe(s) ? ZET_TRUE : ZET_FALSE;
}

// Ends the subscription locally from any state, without sending the peer anything or reporting to
// the listener.
void ZetScipSubscriptionStop(ZetScipSubscriptionInterface *i) {
    ZetScipSubscription *s = ScipSubscriptionOf(i);
    int32_t was;
    {
        ZetMutexGuard hold(&s->lock);
        was = s->state;
        s->state = ZET_SCIPSUBSCRIPTION_ENDED;
    }
    {
        ZetMutexGuard hold(&s->listenerLock);
        // Taking the listener lock waits for a callback running on another thread, so once Stop
        // returns there the listener is no longer in use.
        s->listener = nullptr;
    }
    // Also true for a subscription that never left IDLE, whose dialog needs removing as well. A
    // repeated Stop skips it.
    if (was != ZET_SCIPSUBSCRIPTION_ENDED)
        RemoveDialog(s);
}

void ZetScipSignalingStackSetEventHooks_(ZetScipSignalingStack *stack) {
    // Static storage keeps the table's address valid after this function returns. The session kind
    // is not installed here.
    static constexpr ZetScipDialogHooks kClient = {CreateClient, ClientInterface};
    ZetScipSignalingStackSetDialogHooks(stack, ZET_SCIP_DIALOG_SUBSCRIPTION, &kClient);
    ZetScipSignalingStackSetDialogHooks(stack, ZET_SCIP_DIALOG_SERVER_SUBSCRIPTION, &ZetScipServerSubscriptionHooks_);
    ZetScipSignalingStackSetDialogHooks(stack, ZET_SCIP_DIALOG_PUBLICATION, &ZetScipPublicationHooks_);
    ZetScipSignalingStackSetDialogHooks(stack, ZET_SCIP_DIALOG_SERVER_PUBLICATION, &ZetScipServerPublicationHooks_);
}
