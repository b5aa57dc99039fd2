// The receiver's life: construction, references and destruction.
#include "client/ZetClientReceiver.h"

#include "Os/ZetTime.h"
#include "client/ZetClientListenerCall.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientUndo.h"

namespace {

// Builds a receiver member by member and takes it down again. Construction registers an undo step
// after each member that succeeds, so a failure part way unwinds just what was built. The
// reference functions change refs under the receiver's lock, and the call that brings it to zero
// runs the destructor and then frees the storage through the allocator saved at construction. The
// destructor first tells the session's listener about the lost decoder and the released source,
// while the source and the lock still exist, and destroys the members only afterwards.
constexpr ZetTime kClientReceiverTrackerWindow = 1000000000;

// Construction, undo and destruction all walk this one list, so a tracker added to the struct must
// be added here too or it is never constructed or destroyed.
ZetRateTracker ZetClientReceiver::*const kRateTrackers[] = {
    &ZetClientReceiver::decodedFrameTracker,   &ZetClientReceiver::completeFrameTracker,
    &ZetClientReceiver::deliveredFrameTracker, &ZetClientReceiver::deliveredCompleteFrameTracker,
    &ZetClientReceiver::packetTracker,         &ZetClientReceiver::bitTracker,
};

} // namespace

ZetClientReceiver *ZetClientReceiverConstruct(ZetClientReceiver *receiver, const ZetSource *source,
                                              ZetClientMediaSession *session, void *sourceContext,
                                              ZetAllocator *allocator) {
    using R = ZetClientReceiver;
    ZetClientUndo<R, 8> undo(receiver);
    receiver->allocator = allocator;
    receiver->mediaSession = session;
    receiver->sourceContext = sourceContext;
    // The || chain stops at the first failure, so a member is not constructed once an earlier one
    // has failed.
    if (!undo.Done(ZetMutexConstruct(&receiver->lock) != nullptr, [](R *r) { ZetMutexDestruct(&r->lock); }) ||
        !undo.Done(ZetSourceConstructCopy(&receiver->source, source) != nullptr,
                   [](R *r) { ZetSourceDestruct(&r->source); }))
        return undo.Fail();
    receiver->statistics = {};
    for (auto tracker : kRateTrackers)
        ZetRateTrackerConstruct(&(receiver->*tracker), kClientReceiverTrackerWindow, allocator);
    // One undo step covers all six trackers, so it is registered only after the whole loop has
    // run.
    undo.Done(true, [](R *r) {
        for (auto tracker : kRateTrackers)
            ZetRateTrackerDestruct(&(r->*tracker));
    });
    ZetStringConstructDefault(&receiver->name, allocator);
    undo.Done(true, [](R *r) { ZetStringDestruct(&r->name); });
    // The FEC receiver gets the receiver itself as user data, which
    // ZetClientReceiverOnFecRecovered casts back.
    if (!undo.Done(ZetFrameRateTrackerConstruct(&receiver->frameTracker, allocator) != nullptr,
                   [](R *r) { ZetFrameRateTrackerDestruct(&r->frameTracker); }) ||
        !undo.Done(ZetEnergyRankerCandidateConstruct(&receiver->energyCandidate, &session->remoteEnergyRanker,
                                                     allocator) != nullptr,
                   [](R *r) { ZetEnergyRankerCandidateDestruct(&r->energyCandidate); }) ||
        !undo.Done(ZetUlpFecReceiverConstruct(&receiver->fecReceiver, source->id, ZET_CLIENT_RECEIVER_FEC_WINDOW,
                                              ZetClientReceiverOnFecRecovered, receiver, allocator) != nullptr,
                   [](R *r) { ZetUlpFecReceiverDestruct(&r->fecReceiver); }))
        return undo.Fail();
    receiver->voice = 0;
    receiver->energyFromExtension = ZET_FALSE;
    receiver->decoder = nullptr;
    receiver->switching = ZET_FALSE;
    // 257 cannot equal the seven-bit type of an RTP packet, so no packet is taken for RTX or FEC
    // until the real types are known.
    receiver->decoderPayloadType = ZET_CLIENT_RECEIVER_UNKNOWN_PAYLOAD_TYPE;
    receiver->rtxPayloadType = ZET_CLIENT_RECEIVER_UNKNOWN_PAYLOAD_TYPE;
    receiver->fecPayloadType = ZET_CLIENT_RECEIVER_UNKNOWN_PAYLOAD_TYPE;
    receiver->senderReportTime = ZET_TIME_INFINITE;
    receiver->senderReportRtpTime = 0;
    receiver->elapsedTime = ZET_TIME_INFINITE;
    receiver->elapsedLastTimestamp = 0;
    receiver->inDecoderCache = ZET_FALSE;
    receiver->decoderCacheNode = nullptr;
    // This first reference belongs to the caller.
    receiver->refs = 1;
    receiver->registered = ZET_FALSE;
    return receiver;
}

void ZetClientReceiverDestruct(ZetClientReceiver *receiver) {
    ZetClientMediaSession *session = receiver->mediaSession;
    ZetDecoderPlugIn *decoder;
    {
        // Taken as every other writer takes it: the decoder's own jobs read it
        // under the lock until its release has waited for them.
        ZetMutexGuard guard(&receiver->lock);
        decoder = receiver->decoder;
        receiver->decoder = nullptr;
    }
    // The listener hears of the decoder before the release, while the pointer it is given is still
    // backed by the receiver's reference.
    if (decoder != nullptr) {
        {
            ZetClientListenerCall call(session);
            if (call.Entered() && call.Callbacks().decoderDestroyed != nullptr)
                call.Callbacks().decoderDestroyed(session, receiver->source.id, decoder, session->userData,
                                                  receiver->sourceContext);
        }
        ZetCodecRelease(decoder);
    }
    if (receiver->registered) {
        ZetClientListenerCall call(session);
        if (call.Entered() && call.Callbacks().remoteSourceReleased != nullptr)
            call.Callbacks().remoteSourceReleased(session, receiver->sourceContext, session->userData);
    }
    ZetStringDestruct(&receiver->name);
    ZetEnergyRankerCandidateDestruct(&receiver->energyCandidate);
    ZetFrameRateTrackerDestruct(&receiver->frameTracker);
    for (auto tracker : kRateTrackers)
        ZetRateTrackerDestruct(&(receiver->*tracker));
    ZetSourceDestruct(&receiver->source);
    ZetUlpFecReceiverDestruct(&receiver->fecReceiver);
    ZetMutexDestruct(&receiver->lock);
}

void ZetClientReceiverAddReference(ZetClientReceiver *receiver) {
    // refs is a plain integer, so the lock is what makes the increment atomic. The caller must
    // already hold a reference.
    ZetMutexGuard guard(&receiver->lock);
    ++receiver->refs;
}

ZetBool ZetClientReceiverRemoveReference(ZetClientReceiver *receiver) {
    {
        // The guard's scope ends before the destructor runs, because a guard still alive then
        // would unlock a mutex already destroyed.
        ZetMutexGuard guard(&receiver->lock);
        ZET_ASSERT(receiver->refs > 0);
        if (--receiver->refs > 0)
            return ZET_FALSE;
    }
    ZetAllocator *allocator = receiver->allocator;
    ZetClientReceiverDestruct(receiver);
    ZetAllocatorDeallocate(allocator, receiver, sizeof *receiver);
    return ZET_TRUE;
}
