// The sender's life: construction, references, giving up the encoder and
// destruction.
#include "client/ZetClientSender.h"

#include "Os/ZetTime.h"
#include "client/ZetClientListenerCall.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientUndo.h"

namespace {

// In nanoseconds, so one second: the span the sender's three rate trackers measure over.
constexpr ZetTime kTrackerWindow = 1000000000;

// Stop, encoderDestroyed, then the sender's reference goes.
void GiveUpEncoder(ZetClientSender *sender, ZetEncoderPlugIn *encoder) {
    // Stop is an optional entry of the plug-in type, so a plug-in without one goes straight to the
    // listener call.
    if (encoder->type->Stop != nullptr)
        encoder->type->Stop(encoder);
    ZetClientMediaSession *session = sender->mediaSession;
    {
        // The block ends the listener call before the release below. The listener is handed an
        // encoder that the sender's reference still keeps alive; releasing first could leave it
        // with a dead pointer.
        ZetClientListenerCall call(session);
        if (call.Entered() && call.Callbacks().encoderDestroyed != nullptr)
            call.Callbacks().encoderDestroyed(session, sender->source.id, encoder, session->userData,
                                              sender->sourceContext);
    }
    ZetCodecRelease(encoder);
}

// Takes the pointer by reference so the field itself becomes null, which makes a second call
// harmless. A format that was never set is accepted too.
void FreeFormat(ZetMedia *&format, ZetAllocator *allocator) {
    if (format == nullptr)
        return;
    ZetMediaDestruct(format);
    ZetAllocatorDeallocate(allocator, format, sizeof(ZetMedia));
    format = nullptr;
}

} // namespace

ZetClientSender *ZetClientSenderConstruct(ZetClientSender *sender, const ZetSource *source,
                                          ZetClientMediaSession *session, void *sourceContext,
                                          ZetAllocator *allocator) {
    using S = ZetClientSender;
    // Collects a cleanup for each step that succeeds, so that a failure at any later step can take
    // back just what has been built so far.
    ZetClientUndo<S, 12> undo(sender);
    sender->allocator = allocator;
    sender->mediaSession = session;
    sender->sourceContext = sourceContext;
    // The chain stops at the first failure, so no step runs on top of one that failed. Setting the
    // SSRC is tested without a cleanup of its own, because destructing the header already covers
    // it.
    if (!undo.Done(ZetMutexConstruct(&sender->lock) != nullptr, [](S *s) { ZetMutexDestruct(&s->lock); }) ||
        !undo.Done(ZetSourceConstructCopy(&sender->source, source) != nullptr,
                   [](S *s) { ZetSourceDestruct(&s->source); }) ||
        !undo.Done(ZetRtpSenderHeaderConstruct(&sender->rtpHeader, allocator) != nullptr,
                   [](S *s) { ZetRtpSenderHeaderDestruct(&s->rtpHeader); }) ||
        !ZetRtpSenderHeaderSetSsrc(&sender->rtpHeader, source->id, 0xFFFFFFFFu))
        return undo.Fail();
    sender->statistics = {};
    // Zero would read as a measured round trip of no time, so the unknown value has to be put back
    // after the clearing above.
    sender->statistics.roundTripTime = ZET_TIME_INFINITE;
    ZetRateTrackerConstruct(&sender->inputFrameTracker, kTrackerWindow, allocator);
    ZetRateTrackerConstruct(&sender->bitRateTracker, kTrackerWindow, allocator);
    ZetRateTrackerConstruct(&sender->retransmitTracker, kTrackerWindow, allocator);
    // The tracker constructors' results are not tested, so one entry that always counts as done
    // covers all three.
    undo.Done(true, [](S *s) {
        ZetRateTrackerDestruct(&s->inputFrameTracker);
        ZetRateTrackerDestruct(&s->bitRateTracker);
        ZetRateTrackerDestruct(&s->retransmitTracker);
    });
    // The secondary header is constructed even when the source has no secondary id, so the
    // destructor can destruct it unconditionally. Only its SSRC depends on secondaryIdPresent.
    if (!undo.Done(ZetFrameRateTrackerConstruct(&sender->sentFrameTracker, allocator) != nullptr,
                   [](S *s) { ZetFrameRateTrackerDestruct(&s->sentFrameTracker); }) ||
        !undo.Done(ZetRtpPacketCacheConstruct(&sender->packetCache, 0, allocator) != nullptr,
                   [](S *s) { ZetRtpPacketCacheDestruct(&s->packetCache); }) ||
        !undo.Done(ZetEnergyRankerCandidateConstruct(&sender->energyCandidate, &session->localEnergyRanker,
                                                     allocator) != nullptr,
                   [](S *s) { ZetEnergyRankerCandidateDestruct(&s->energyCandidate); }) ||
        !undo.Done(ZetRtpSenderHeaderConstruct(&sender->secondaryRtpHeader, allocator) != nullptr,
                   [](S *s) { ZetRtpSenderHeaderDestruct(&s->secondaryRtpHeader); }) ||
        (source->secondaryIdPresent &&
         !ZetRtpSenderHeaderSetSsrc(&sender->secondaryRtpHeader, source->secondaryId, 0xFFFFFFFFu)) ||
        !undo.Done(ZetUlpFecSenderConstruct(&sender->fecSender, allocator) != nullptr,
                   [](S *s) { ZetUlpFecSenderDestruct(&s->fecSender); }))
        return undo.Fail();
    sender->fecFormat = nullptr;
    sender->rtxFormat = nullptr;
    // The type indexes the session's fecFormat table, so a type outside the table leaves the
    // sender without a FEC format.
    if (source->type < ZET_CLIENT_MEDIA_TYPES) {
        // Held until the copy is complete, so the session's format is read under its table lock.
        ZetMutexGuard guard(&session->tableLock);
        if (const ZetMedia *fec = session->fecFormat[source->type]) {
            auto *copy = static_cast<ZetMedia *>(ZetAllocatorAllocate(allocator, sizeof(ZetMedia)));
            if (copy == nullptr || ZetMediaConstructCopy(copy, fec) == nullptr) {
                // Reached with null when the allocation failed, or with raw storage when the copy
                // constructor did. That storage holds no constructed format, so it is freed
                // without ZetMediaDestruct.
                if (copy != nullptr)
                    ZetAllocatorDeallocate(allocator, copy, sizeof(ZetMedia));
                return undo.Fail();
            }
            // No later step can fail, so this copy needs no entry in the undo list.
            sender->fecFormat = copy;
        }
    }
    sender->lastFecTime = 0;
    sender->voice = 0;
    sender->encoder = nullptr;
    sender->pendingEncoder = nullptr;
    sender->switching = ZET_FALSE;
    sender->enabled = ZET_FALSE;
    sender->paused = ZET_FALSE;
    sender->fecEnabled = ZET_FALSE;
    sender->width = sender->height = sender->frameRate = sender->bitRate = 0;
    sender->maxEncodeBitRate = -1;
    sender->hasSent = ZET_FALSE;
    sender->bandwidthAccounted = ZET_FALSE;
    sender->payloadType = 255;
    sender->haveLastFir = ZET_FALSE;
    sender->lastFirSeq = 0;
    sender->lastFirTime = 0;
    sender->queuedIntraPackets = 0;
    sender->refs = 1;
    sender->registered = ZET_FALSE;
    sender->haveNackIntra = ZET_FALSE;
    sender->nackIntraTime = 0;
    for (ZetClientSenderInfoLine &line : sender->infoLines)
        line = {nullptr, 0, 0};
    return sender;
}

// Runs without taking the lock, so no other thread may still be using the sender.
void ZetClientSenderDestruct(ZetClientSender *sender) {
    // Goes first because giving up the encoder still reads the session, the source id and the
    // source context.
    if (sender->encoder != nullptr) {
        GiveUpEncoder(sender, sender->encoder);
        sender->encoder = nullptr;
    }
    ZetClientMediaSession *session = sender->mediaSession;
    if (sender->registered) {
        ZetClientListenerCall call(session);
        if (call.Entered() && call.Callbacks().localSourceReleased != nullptr)
            call.Callbacks().localSourceReleased(session, sender->sourceContext, session->userData);
    }
    FreeFormat(sender->fecFormat, sender->allocator);
    FreeFormat(sender->rtxFormat, sender->allocator);
    ZetUlpFecSenderDestruct(&sender->fecSender);
    ZetRtpSenderHeaderDestruct(&sender->secondaryRtpHeader);
    ZetRtpSenderHeaderDestruct(&sender->rtpHeader);
    ZetEnergyRankerCandidateDestruct(&sender->energyCandidate);
    ZetRtpPacketCacheDestruct(&sender->packetCache);
    ZetRateTrackerDestruct(&sender->inputFrameTracker);
    ZetRateTrackerDestruct(&sender->bitRateTracker);
    ZetRateTrackerDestruct(&sender->retransmitTracker);
    ZetFrameRateTrackerDestruct(&sender->sentFrameTracker);
    ZetSourceDestruct(&sender->source);
    ZetMutexDestruct(&sender->lock);
}

// The lock lives inside the sender, so something must already keep the sender alive when this is
// called.
void ZetClientSenderAddReference(ZetClientSender *sender) {
    ZetMutexGuard guard(&sender->lock);
    ++sender->refs;
}

void ZetClientSenderRemoveReference(ZetClientSender *sender) {
    {
        // The guard's block must close before the destructor destroys this mutex. With refs at 2
        // the count drops to 1 and the call returns; at 1 it drops to 0 and the teardown below
        // runs.
        ZetMutexGuard guard(&sender->lock);
        ZET_ASSERT(sender->refs > 0);
        if (--sender->refs > 0)
            return;
    }
    // Read before the destructor, as the sender's fields should not be relied on afterwards.
    ZetAllocator *allocator = sender->allocator;
    ZetClientSenderDestruct(sender);
    ZetAllocatorDeallocate(allocator, sender, sizeof *sender);
}

ZetEncoderPlugIn *ZetClientSenderGetEncoder(ZetClientSender *sender) {
    // Reading the pointer and adding the reference under one lock keeps
    // ZetClientSenderReleaseEncoder from dropping the sender's reference in between.
    ZetMutexGuard guard(&sender->lock);
    ZetEncoderPlugIn *encoder = sender->encoder;
    if (encoder != nullptr)
        ZetCodecAddReference(encoder);
    return encoder;
}

// Works on the encoder passed in, not on the sender's current one, so a reference can be returned
// after the sender has given that encoder up.
void ZetClientSenderReleaseEncoderReference(ZetClientSender *, ZetEncoderPlugIn *encoder) { ZetCodecRelease(encoder); }

void ZetClientSenderReleaseEncoder(ZetClientSender *sender) {
    ZetEncoderPlugIn *encoder = nullptr;
    {
        ZetMutexGuard guard(&sender->lock);
        // While a switch is in progress the encoder stays in place and the call does nothing.
        if (!sender->switching) {
            encoder = sender->encoder;
            // Cleared under the lock, so of two concurrent calls only one gets the encoder and it
            // is stopped and released once. The slow part follows after unlocking.
            sender->encoder = nullptr;
        }
    }
    if (encoder != nullptr)
        GiveUpEncoder(sender, encoder);
}
