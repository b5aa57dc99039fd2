// A peer's published presence: made when a publish opens a dialog; each publish
// is classified (initial, modify, refresh, remove or refused) and answered from
// the action's result. A stale ifMatch changes nothing, not even for a remove.
#include <atomic>
#include <cstdio>

#include "Signaling/Scip/ZetScipPublication.h"
#include "Signaling/Scip/ZetScipSignalingInternal.h"

namespace {

// Answers the publishes a peer sends on one dialog. ProcessPublish reads the publisher's URI from
// the first one, lets Classify pick an action and runs Initial, Modify or Remove; the first two go
// through Grant for expiry and tag, ask the stack's listener where presence is involved, and then
// Acknowledge. Their ZetScipPublishResult values become reply codes only at the end. The stack
// functions lock the stack first and the publication second, so each step releases p->lock before
// it reports.
constexpr int32_t kResultBadRequest = 400;
constexpr int32_t kResultProtocolViolation = 402;
constexpr int32_t kResultNotImplemented = 501;

// Shared by every stack, so publishes on two stacks never get the same tag.
std::atomic<int32_t> gTagCounter{0};

enum class Action { kRefuse, kInitial, kModify, kRefresh, kRemove };

ZetScipServerPublication *ScipPublicationServerOf(ZetScipDialog *dialog) {
    return ZET_SCIP_OWNER_OF(dialog, ZetScipServerPublication, dialog);
}

void ScipPublicationServerDestroy(ZetProtocolRef *reference) {
    auto *p = ZET_SCIP_OWNER_OF(reference, ZetScipServerPublication, reference);
    ZetAllocator *allocator = p->stack->allocator;
    ZetScipDialogDestruct(&p->dialog);
    // publisher is constructed when the state leaves NEW; before that it is raw memory and must
    // not be destructed.
    if (p->state != ZET_SCIPSERVERPUBLICATION_NEW)
        ZetUriDestruct(&p->publisher);
    ZetStringDestruct(&p->entityTag);
    ZetStringDestruct(&p->entity);
    ZetMutexDestruct(&p->lock);
    ZetAllocatorDeallocate(allocator, p, sizeof(ZetScipServerPublication));
}

// Presence alone is initial and presence with ifMatch is a modify. Without presence, ifMatch with
// expire 3600 or no expire is a refresh, and ifMatch with expire 0 a remove. Presence with expire
// 0 contradicts itself, and a publish with neither presence nor ifMatch names nothing to act on,
// so both are refused.
Action Classify(const ZetScipPublish *publish) {
    const bool ifMatch = ZetScipPublishGetIfMatch(publish) != nullptr;
    const bool document = ZetScipPublishGetPresence(publish) != nullptr;
    const uint32_t *expire = ZetScipPublishGetExpire(publish);
    const bool withdraw = expire != nullptr && *expire == 0;
    if (document)
        return withdraw ? Action::kRefuse : ifMatch ? Action::kModify : Action::kInitial;
    if (ifMatch)
        return withdraw ? Action::kRemove : Action::kRefresh;
    return Action::kRefuse;
}

// A tag that was never issued matches nothing, not even an empty ifMatch.
bool Matches(const ZetScipServerPublication *p, const ZetScipPublish *publish) {
    return ZetStringLength(&p->entityTag) != 0 && ZetStringEqual(&p->entityTag, &publish->ifMatch);
}

bool NewTag(ZetString *tag) {
    char text[24];
    // fetch_add returns the old value, so the first tag is zet-1. Relaxed order is enough since
    // only the number itself has to be unique. The longest int32_t takes 11 characters, so a tag
    // needs at most 16 of the 24 bytes.
    snprintf(text, sizeof text, "zet-%d", gTagCounter.fetch_add(1, std::memory_order_relaxed) + 1);
    return ZetStringAssignCStr(tag, text) != nullptr;
}

int32_t AnswerOf(int32_t result) {
    // Indexed by ZetScipPublishResult, so the order must follow that enum: STALE_TAG (4) gives
    // 402, TOO_BRIEF (5) gives 408. A listener can return any number, and one outside the table,
    // such as 9, becomes 500.
    static constexpr int32_t kAnswers[] = {200, 403, 500, 400, 402, 408};
    return result >= 0 && result < static_cast<int32_t>(ZET_COUNTOF(kAnswers)) ? kAnswers[result] : 500;
}

// Expiry and a new tag for an accepted initial, modify or refresh; the
// publishAck carries them, or minExpire when the expiry is refused.
int32_t Grant(ZetScipServerPublication *p, const ZetScipPublish *publish, ZetScipPublishAck *ack) {
    // A request of 600 is refused with minExpire 900, 10000 is cut to 7200 and none gives 1800.
    // The refusal returns before anything is stored, so the old tag and expiry stay valid.
    const uint32_t granted = ZetScipClampExpire(ZetScipPublishGetExpire(publish));
    if (granted == 0) {
        ZetScipPublishAckSetMinExpire(ack, ZET_SCIP_EXPIRE_MIN);
        return ZET_SCIPPUBLISH_TOO_BRIEF;
    }
    ZetMutexGuard hold(&p->lock);
    p->expiry = granted;
    return NewTag(&p->entityTag) ? ZET_SCIPPUBLISH_OK : ZET_SCIPPUBLISH_FAILED;
}

void Acknowledge(ZetScipServerPublication *p, ZetScipPublishAck *ack) {
    ZetMutexGuard hold(&p->lock);
    ZetScipPublishAckSetEtag(ack, &p->entityTag);
    ZetScipPublishAckSetExpire(ack, p->expiry);
}

// Hands the publish's presence to the stack's listener as the engine's record.
int32_t Report(ZetScipServerPublication *p, const ZetScipPublish *publish, bool modify) {
    ZetPresence presence;
    ZetPresenceConstruct(&presence, p->stack->allocator);
    // Stays the result when the presence cannot be converted; the listener is then not asked.
    int32_t result = ZET_SCIPPUBLISH_BAD_REQUEST;
    if (ZetPresenceFromPresencePackage(ZetScipPublishGetPresence(publish), &presence))
        result = modify ? ZetScipSignalingStackPublishModify(p->stack, p, &presence)
                        : ZetScipSignalingStackPublish(p->stack, p, &presence);
    ZetPresenceDestruct(&presence);
    return result;
}

int32_t Initial(ZetScipServerPublication *p, const ZetScipPublish *publish, ZetScipPublishAck *ack) {
    // Granting comes first, so a brief expiry is refused without the listener hearing of the
    // presence.
    int32_t result = Grant(p, publish, ack);
    if (result != ZET_SCIPPUBLISH_OK)
        return result;
    {
        // The entity is kept for Remove, which receives no presence and still has to tell the
        // listener whose presence ended.
        ZetMutexGuard hold(&p->lock);
        if (ZetStringAssign(&p->entity, &ZetScipPublishGetPresence(publish)->entity) == nullptr)
            return ZET_SCIPPUBLISH_FAILED;
    }
    result = Report(p, publish, false);
    if (result == ZET_SCIPPUBLISH_OK)
        Acknowledge(p, ack);
    return result;
}

int32_t Modify(ZetScipServerPublication *p, const ZetScipPublish *publish, ZetScipPublishAck *ack, bool report) {
    {
        // The tag must be compared before Grant overwrites it. If zet-7 is current and the grant
        // issues zet-8, repeating the publish with zet-7 is refused with 402.
        ZetMutexGuard hold(&p->lock);
        if (!Matches(p, publish))
            return ZET_SCIPPUBLISH_STALE_TAG;
    }
    int32_t result = Grant(p, publish, ack);
    // A refresh has report false: it renews expiry and tag without asking the listener.
    if (result == ZET_SCIPPUBLISH_OK && report)
        result = Report(p, publish, true);
    if (result == ZET_SCIPPUBLISH_OK)
        Acknowledge(p, ack);
    return result;
}

// Ends the publication when the remove's ifMatch is the current tag.
int32_t Remove(ZetScipServerPublication *p, const ZetScipPublish *publish) {
    ZetString entity;
    bool ended;
    {
        ZetMutexGuard hold(&p->lock);
        if (!Matches(p, publish))
            return ZET_SCIPPUBLISH_STALE_TAG;
        // Remembers whether the dialog has already left the stack, as after a failed initial, so
        // that it is not removed twice.
        ended = p->state == ZET_SCIPSERVERPUBLICATION_ENDED;
        p->state = ZET_SCIPSERVERPUBLICATION_ENDED;
        // The copy outlives the clearing below and the release of the lock. If it fails, an empty
        // string stands in, so the read and the destruct below stay valid.
        if (ZetStringConstructCopy(&entity, &p->entity) == nullptr)
            ZetStringConstructDefault(&entity, p->stack->allocator);
        ZetStringClear(&p->entity);
        // An empty tag matches nothing, so a repeated remove is answered as stale.
        ZetStringClear(&p->entityTag);
        p->expiry = 0;
    }
    ZetScipSignalingStackPublishRemove(p->stack, p, ZetStringCStr(&entity));
    ZetStringDestruct(&entity);
    if (!ended)
        ZetScipSignalingStackRemoveDialog(p->stack, p->dialog.localId);
    return ZET_SCIPPUBLISH_OK;
}

void ProcessPublish(ZetScipServerPublication *p, const char *from, const ZetScipPublish *publish,
                    ZetScipReply *reply) {
    {
        ZetMutexGuard hold(&p->lock);
        // The URI is read once. If that fails the state stays NEW, so a further publish would try
        // again and the destructor skips publisher.
        if (p->state == ZET_SCIPSERVERPUBLICATION_NEW) {
            if (ZetUriConstructCStr(&p->publisher, from, p->stack->allocator) == nullptr) {
                ZET_LOG_ERROR(ZetScipSignalingCategory_(), "Publisher URI %s could not be read", from);
                reply->result = kResultBadRequest;
                return;
            }
            p->state = ZET_SCIPSERVERPUBLICATION_ACTIVE;
        }
    }
    const Action action = Classify(publish);
    if (action == Action::kRefuse) {
        reply->result = kResultProtocolViolation;
        return;
    }
    ZetScipPublishAck ack;
    ZetScipPublishAckConstructDefault(&ack, p->stack->allocator);
    int32_t result = ZET_SCIPPUBLISH_OK;
    switch (action) {
    case Action::kInitial:
        result = Initial(p, publish, &ack);
        break;
    case Action::kModify:
    case Action::kRefresh:
        result = Modify(p, publish, &ack, action == Action::kModify);
        break;
    default:
        result = Remove(p, publish);
        break;
    }
    bool listened;
    {
        ZetMutexGuard hold(&p->lock);
        listened = p->listener != nullptr;
    }
    // 501 only where the missing listener is what failed: a publish refused before
    // the listener is asked (a brief expiry, a stale tag) keeps its own answer.
    reply->result = result == ZET_SCIPPUBLISH_FAILED && !listened ? kResultNotImplemented : AnswerOf(result);
    // A remove is answered without publishAck, while a refused initial or modify still carries
    // one: a 408 brings its minExpire this way.
    if (action != Action::kRemove) {
        ZetScipReplyBody body;
        ZetScipReplyBodyConstructDefault(&body, p->stack->allocator);
        if (ZetScipReplyBodySetPublishAck(&body, &ack) == nullptr || ZetScipReplySetBody(reply, &body) == nullptr)
            ZET_LOG_ERROR(ZetScipSignalingCategory_(), "Could not answer the publish of dialog %u", p->dialog.localId);
        ZetScipReplyBodyDestruct(&body);
    }
    ZetScipPublishAckDestruct(&ack);
    // A failed initial leaves no publication to keep, so the dialog goes. A failed modify or
    // refresh leaves the dialog in place.
    if (action == Action::kInitial && result != ZET_SCIPPUBLISH_OK) {
        {
            ZetMutexGuard hold(&p->lock);
            if (p->state == ZET_SCIPSERVERPUBLICATION_ENDED)
                return;
            p->state = ZET_SCIPSERVERPUBLICATION_ENDED;
        }
        ZetScipSignalingStackRemoveDialog(p->stack, p->dialog.localId);
    }
}

void ScipPublicationServerProcessCommand(ZetScipDialog *dialog, const char *from, const ZetScipCommand *command,
                                         ZetScipReply *reply) {
    if (const ZetScipPublish *publish = ZetScipCommandBodyGetPublish(&command->body))
        ProcessPublish(ScipPublicationServerOf(dialog), from, publish, reply);
    else
        reply->result = kResultProtocolViolation;
}

constexpr ZetScipDialogOperations kScipPublicationServerDialogOperations = {ScipPublicationServerProcessCommand};

ZetScipDialog *ScipPublicationServerCreate(ZetScipSignalingStack *stack, uint32_t localId, ZetRemoteEntity *remote,
                                           const char *, void *, const void *) {
    ZetScipServerPublication *p = ZetScipServerPublicationCreate(localId, remote, stack);
    return p != nullptr ? &p->dialog : nullptr;
}

// A peer's publication has no interface of its own.
void *ScipPublicationServerInterface(ZetScipDialog *dialog) {
    return ScipPublicationServerOf(dialog);
}

// The stack's publication listener, kept by the publication; null when there is none.
ZetScipServerPublicationListener *TakeListener(ZetScipSignalingStack *stack, ZetScipServerPublication *publication) {
    ZetScipServerPublicationListener *listener;
    {
        ZetMutexGuard registrations(&stack->listenerLock);
        listener = static_cast<ZetScipServerPublicationListener *>(stack->publicationListener);
    }
    ZetMutexGuard hold(&publication->lock);
    // Stored even when null, so ProcessPublish can turn the failure into 501.
    publication->listener = listener;
    return listener;
}

} // namespace

const ZetScipDialogHooks ZetScipServerPublicationHooks_ = {ScipPublicationServerCreate, ScipPublicationServerInterface};

uint32_t ZetScipClampExpire(const uint32_t *requested) {
    if (requested == nullptr)
        return ZET_SCIP_EXPIRE_DEFAULT;
    // 899 gives 0 and 900 stays 900. 0 cannot be mistaken for a grant, because granted values lie
    // between 900 and 7200.
    if (*requested < ZET_SCIP_EXPIRE_MIN)
        return 0;
    return *requested > ZET_SCIP_EXPIRE_MAX ? ZET_SCIP_EXPIRE_MAX : *requested;
}

ZetScipServerPublication *ZetScipServerPublicationCreate(uint32_t localId, ZetRemoteEntity *remote,
                                                         ZetScipSignalingStack *stack) {
    ZetAllocator *allocator = stack->allocator;
    auto *p = static_cast<ZetScipServerPublication *>(ZetAllocatorAllocate(allocator, sizeof(ZetScipServerPublication)));
    if (p == nullptr)
        return nullptr;
    ZetMutexConstruct(&p->lock);
    ZetProtocolRefConstruct(&p->reference, ScipPublicationServerDestroy);
    ZetScipDialogConstruct(&p->dialog, localId, &p->reference, remote, stack, &kScipPublicationServerDialogOperations);
    ZetStringConstructDefault(&p->entity, allocator);
    ZetStringConstructDefault(&p->entityTag, allocator);
    p->expiry = 0;
    p->state = ZET_SCIPSERVERPUBLICATION_NEW;
    p->listener = nullptr;
    p->stack = stack;
    return p;
}

int32_t ZetScipSignalingStackPublish(ZetScipSignalingStack *stack, ZetScipServerPublication *publication,
                                     const ZetPresence *presence) {
    // Held through the listener's call, so the publishes, modifies and removes of one stack reach
    // it one at a time.
    ZetMutexGuard hold(&stack->lock);
    ZetScipServerPublicationListener *listener = TakeListener(stack, publication);
    return listener != nullptr ? listener->operations->presencePublished(listener, presence) : ZET_SCIPPUBLISH_FAILED;
}

int32_t ZetScipSignalingStackPublishModify(ZetScipSignalingStack *stack, ZetScipServerPublication *publication,
                                           const ZetPresence *presence) {
    ZetMutexGuard hold(&stack->lock);
    ZetScipServerPublicationListener *listener = TakeListener(stack, publication);
    return listener != nullptr ? listener->operations->presenceModified(listener, presence) : ZET_SCIPPUBLISH_FAILED;
}

void ZetScipSignalingStackPublishRemove(ZetScipSignalingStack *stack, ZetScipServerPublication *publication,
                                        const char *entity) {
    ZetMutexGuard hold(&stack->lock);
    // A remove returns no result and succeeds without a listener. entity is the caller's copy,
    // destructed after the call, so a listener that keeps it must copy the text.
    if (ZetScipServerPublicationListener *listener = TakeListener(stack, publication))
        listener->operations->presenceRemoved(listener, entity);
}
