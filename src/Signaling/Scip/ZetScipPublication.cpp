// Our presence published at a peer. Every publish's answer either keeps the
// publication (a publishAck with its tag) or ends it with one PublicationFailed;
// an accepted withdraw ends it quietly. Nothing is sent under a lock.
#include "Signaling/Scip/ZetScipPublication.h"
#include "Signaling/Scip/ZetScipSignalingInternal.h"

namespace {

// Drives our side of a publication as one dialog: Publish and Refresh fill a publish command,
// ScipPublicationSend hands it to the dialog, and the answer comes back later in OnPublishAck. The
// tag and expiry that an answer stores are what the next publish sends, so both sides share them
// under the publication's lock. Refresh needs an earlier Publish, and once the state is ENDED both
// return ZET_FALSE. Failures from building, sending or answering meet in End, which also takes the
// dialog off the stack.
constexpr int32_t kScipPublicationResultProtocolViolation = 402;
// The user data of a withdraw's answer.
int gWithdraw;

ZetScipPublication *ScipPublicationOf(ZetScipPublicationInterface *i) {
    return ZET_SCIP_OWNER_OF(i, ZetScipPublication, publicationInterface);
}

ZetScipPublication *ScipPublicationOf(ZetScipDialog *dialog) {
    return ZET_SCIP_OWNER_OF(dialog, ZetScipPublication, dialog);
}

void Destroy(ZetProtocolRef *reference) {
    auto *p = ZET_SCIP_OWNER_OF(reference, ZetScipPublication, reference);
    // Read first, because p, which leads to the stack, is itself given back to this allocator in
    // the last step.
    ZetAllocator *allocator = p->stack->allocator;
    ZetScipDialogDestruct(&p->dialog);
    ZetStringDestruct(&p->entityTag);
    ZetMutexDestruct(&p->listenerLock);
    ZetMutexDestruct(&p->lock);
    ZetAllocatorDeallocate(allocator, p, sizeof(ZetScipPublication));
}

// Only a published publication ends: once, with one report.
void End(ZetScipPublication *p, int32_t reason, bool report) {
    {
        // Test and change happen under one lock, so when a failed send and an answer race, the
        // second finds ENDED and reports nothing.
        ZetMutexGuard hold(&p->lock);
        if (p->state != ZET_SCIPPUBLICATION_PUBLISHED)
            return;
        p->state = ZET_SCIPPUBLICATION_ENDED;
        p->endReason = reason;
    }
    if (report) {
        // p->lock is already released here, so a listener that calls Publish or Refresh can take
        // it; both then return ZET_FALSE because the state is ENDED.
        ZetMutexGuard hold(&p->listenerLock);
        if (p->listener != nullptr)
            p->listener->operations->publicationFailed(p->listener, &p->publicationInterface, reason);
    }
    ZetScipSignalingStackRemoveDialog(p->stack, p->dialog.localId);
}

int32_t FailureOf(const ZetScipReply *reply, ZetBool noResponse) {
    // The caller passes a reply it could not accept: 403 gives FORBIDDEN, 404 CLIENT_ERROR and 500
    // OTHER. The 403 test has to precede the 400-499 range, which would swallow it.
    if (reply == nullptr)
        return noResponse ? ZET_SCIPPUBLICATIONFAIL_NO_ANSWER : ZET_SCIPPUBLICATIONFAIL_UNREADABLE;
    // A 200 gets here when it lacks either the dialog id or the publishAck, and the presence bit
    // tells which.
    if (reply->result == 200)
        return (reply->headerInfo.dialogId.presence & 0x1u) != 0 ? ZET_SCIPPUBLICATIONFAIL_CLIENT_ERROR
                                                                 : ZET_SCIPPUBLICATIONFAIL_UNREADABLE;
    if (reply->result == 403)
        return ZET_SCIPPUBLICATIONFAIL_FORBIDDEN;
    return reply->result >= 400 && reply->result < 500 ? ZET_SCIPPUBLICATIONFAIL_CLIENT_ERROR
                                                        : ZET_SCIPPUBLICATIONFAIL_OTHER;
}

void OnPublishAck(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse,
                  void *userData) {
    ZetScipPublication *p = ScipPublicationOf(dialog);
    const bool named = reply != nullptr && (reply->headerInfo.dialogId.presence & 0x1u) != 0;
    if (named) {
        // The id is stored for a refusing reply too, and this lock is released before End or
        // p->lock is reached.
        ZetMutexGuard hold(&p->stack->lock); // the stack's lock guards dialog ids
        dialog->remoteId = reply->headerInfo.dialogId.remote;
    }
    const bool accepted = named && reply->result == 200;
    // A withdraw is answered without publishAck; its success ends the publication without a failure.
    if (accepted && userData == &gWithdraw) {
        // Withdraws are recognised by the address of gWithdraw, whose value is not read. The
        // listener stays uncalled.
        End(p, 0, false);
        return;
    }
    const ZetScipPublishAck *ack = accepted ? ZetScipReplyBodyGetPublishAck(&reply->body) : nullptr;
    if (ack == nullptr) {
        End(p, FailureOf(reply, noResponse), true);
        return;
    }
    // Values missing from the publishAck leave the stored ones in place, so the next ifMatch still
    // uses the earlier tag.
    ZetMutexGuard hold(&p->lock);
    if (const ZetString *tag = ZetScipPublishAckGetEtag(ack))
        ZetStringAssign(&p->entityTag, tag);
    if (const uint32_t *expire = ZetScipPublishAckGetExpire(ack))
        p->expiry = *expire;
}

// Sends one publish; a send failure ends the publication with reason 0.
ZetBool ScipPublicationSend(ZetScipPublication *p, const ZetScipPublish *publish, bool withdraw) {
    // Callers must have released p->lock, because End takes it. ZET_TRUE means only that the
    // command was handed over; the peer's verdict arrives in OnPublishAck.
    ZetScipCommandBody body;
    ZetScipCommandBodyConstructDefault(&body, p->stack->allocator);
    const bool sent = ZetScipCommandBodySetPublish(&body, publish) != nullptr &&
                      ZetScipDialogSendCommand(&p->dialog, &body, OnPublishAck, withdraw ? &gWithdraw : nullptr) !=
                          nullptr;
    ZetScipCommandBodyDestruct(&body);
    if (sent)
        return ZET_TRUE;
    ZET_LOG_ERROR(ZetScipSignalingCategory_(), "Could not send the publish of dialog %u", p->dialog.localId);
    End(p, ZET_SCIPPUBLICATIONFAIL_SEND, true);
    return ZET_FALSE;
}

void ProcessCommand(ZetScipDialog *, const char *, const ZetScipCommand *, ZetScipReply *reply) {
    reply->result = kScipPublicationResultProtocolViolation; // a publication is never addressed by its peer
}

constexpr ZetScipDialogOperations kDialogOperations = {ProcessCommand};
constexpr ZetScipPublicationOperations kOperations = {ZetScipPublicationPublish};

ZetScipDialog *Create(ZetScipSignalingStack *stack, uint32_t localId, ZetRemoteEntity *remote, const char *,
                      void *listener, const void *) {
    ZetScipPublication *p =
        ZetScipPublicationCreate(localId, remote, static_cast<ZetScipPublicationListener *>(listener), stack);
    return p != nullptr ? &p->dialog : nullptr;
}

void *Interface(ZetScipDialog *dialog) {
    return &ScipPublicationOf(dialog)->publicationInterface;
}

} // namespace

const ZetScipDialogHooks ZetScipPublicationHooks_ = {Create, Interface};

ZetScipPublication *ZetScipPublicationCreate(uint32_t localId, ZetRemoteEntity *remote,
                                             ZetScipPublicationListener *listener, ZetScipSignalingStack *stack) {
    auto *p = static_cast<ZetScipPublication *>(ZetAllocatorAllocate(stack->allocator, sizeof(ZetScipPublication)));
    if (p == nullptr)
        return nullptr;
    ZetMutexConstruct(&p->lock);
    ZetMutexConstruct(&p->listenerLock);
    ZetProtocolRefConstruct(&p->reference, Destroy);
    p->publicationInterface = ZetScipPublicationInterface{&p->reference, &kOperations};
    ZetStringConstructDefault(&p->entityTag, stack->allocator);
    // 0 stands for no expiry granted yet, which Refresh checks.
    p->expiry = 0;
    ZetScipDialogConstruct(&p->dialog, localId, &p->reference, remote, stack, &kDialogOperations);
    p->state = ZET_SCIPPUBLICATION_IDLE;
    p->endReason = 0;
    p->listener = listener;
    p->stack = stack;
    return p;
}

ZetBool ZetScipPublicationPublish(ZetScipPublicationInterface *i, ZetPresence *presence) {
    ZetScipPublication *p = ScipPublicationOf(i);
    ZetAllocator *allocator = p->stack->allocator;
    ZetScipPublish publish;
    ZetScipPublishConstructDefault(&publish, allocator);
    bool built = true;
    {
        ZetMutexGuard hold(&p->lock);
        if (p->state != ZET_SCIPPUBLICATION_IDLE && p->state != ZET_SCIPPUBLICATION_PUBLISHED) {
            ZetScipPublishDestruct(&publish);
            return ZET_FALSE;
        }
        // A first publish goes out without ifMatch, which marks it as initial; later ones name the
        // tag they replace.
        if (p->state == ZET_SCIPPUBLICATION_PUBLISHED)
            built = ZetScipPublishSetIfMatch(&publish, &p->entityTag) != nullptr;
        // Set before sending, because End acts only on PUBLISHED: otherwise a failed first publish
        // would be neither reported nor ended.
        p->state = ZET_SCIPPUBLICATION_PUBLISHED;
    }
    if (presence != nullptr) {
        ZetPresencePackagePresence document;
        ZetPresencePackagePresenceConstructDefault(&document, allocator);
        built = built && ZetPresenceToPresencePackage(presence, &document) &&
                ZetScipPublishSetPresence(&publish, &document) != nullptr;
        ZetPresencePackagePresenceDestruct(&document);
    } else {
        ZetScipPublishSetExpire(&publish, 0); // withdraw
    }
    const ZetBool sent = built ? ScipPublicationSend(p, &publish, presence == nullptr) : ZET_FALSE;
    // ScipPublicationSend has already called End for its own failure, so only a publish that never
    // reached it is ended here.
    if (!built)
        End(p, ZET_SCIPPUBLICATIONFAIL_SEND, true);
    ZetScipPublishDestruct(&publish);
    return sent;
}

ZetBool ZetScipPublicationRefresh(ZetScipPublicationInterface *i) {
    ZetScipPublication *p = ScipPublicationOf(i);
    ZetScipPublish publish;
    ZetScipPublishConstructDefault(&publish, p->stack->allocator);
    bool built;
    {
        // Tag and expiry are read under one lock, so an answer cannot replace them halfway. With
        // tag zet-7 and expiry 1800 the publish carries just these two and no presence, which asks
        // for a refresh.
        ZetMutexGuard hold(&p->lock);
        if (p->state != ZET_SCIPPUBLICATION_PUBLISHED) {
            ZetScipPublishDestruct(&publish);
            return ZET_FALSE;
        }
        built = ZetScipPublishSetIfMatch(&publish, &p->entityTag) != nullptr;
        // Without a granted expiry the peer's default applies: an expire 0 would withdraw.
        if (p->expiry != 0)
            ZetScipPublishSetExpire(&publish, p->expiry);
    }
    const ZetBool sent = built ? ScipPublicationSend(p, &publish, false) : ZET_FALSE;
    if (!built)
        End(p, ZET_SCIPPUBLICATIONFAIL_SEND, true);
    ZetScipPublishDestruct(&publish);
    return sent;
}
