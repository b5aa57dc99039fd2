// Connectivity checks, incoming requests, nomination, selection and completion:
// first placeholders so the graph links; every entry answers "nothing done".
#include "Stun/ZetIceInternal.h"

void ZetIceConnectivityCheckResponseReceived(ZetIceMediaStream *, ZetIceCandidatePair *pair, ZetStunMessage *,
                                             ZetStunConnection *) {
    ZetIceRequestRecordRelease(&pair->request);
}

void ZetIceNominationResponseReceived(ZetIceMediaStream *, ZetIceCandidatePair *pair, ZetStunMessage *,
                                      ZetStunConnection *) {
    ZetIceRequestRecordRelease(&pair->request);
}

void ZetIceConnectivityCheckFailed(ZetIceMediaStream *, ZetIceCandidatePair *pair, int32_t) {
    ZetIceRequestRecordRelease(&pair->request);
}

void ZetIceNominationFailed(ZetIceMediaStream *, ZetIceCandidatePair *pair, int32_t) {
    ZetIceRequestRecordRelease(&pair->request);
}

void ZetIceConnectivityCheckMessageReceived(ZetIceMediaStream *, ZetIceLocalCandidate *, ZetStunConnection *,
                                            ZetStunMessage *, const ZetDataBuffer *) {}

ZetIceConnectionContext *ZetIceMediaStreamNewConnection(ZetIceMediaStream *, ZetIceLocalCandidate *,
                                                        ZetStunConnection *) {
    return nullptr;
}

void ZetIceMediaStreamConnectComplete(ZetIceMediaStream *, ZetIceConnectionContext *, ZetBool) {}

uint32_t ZetIceMediaStreamConnectionClosed(ZetIceMediaStream *, ZetIceConnectionContext *context) {
    context->kind = ZET_ICE_CONTEXT_CLOSED;
    return 0;
}

void ZetIceMediaStreamCheckTick(ZetIceMediaStream *) {}

ZetBool ZetIceMediaStreamStoreRemoteAddresses(ZetIceMediaStream *, ZetIceComponent *,
                                              const ZetVector_ZetTransportAddress *) {
    return ZET_FALSE;
}

ZetBool ZetIceMediaStreamFormCheckList(ZetIceMediaStream *) { return ZET_FALSE; }

void ZetIceMediaStreamProcessPendingTriggeredChecks(ZetIceMediaStream *) {}

void ZetIceMediaStreamStartNextCheck(ZetIceMediaStream *) {}

ZetBool ZetIceMediaStreamConnectDefaultCandidates(ZetIceMediaStream *) { return ZET_FALSE; }

void ZetIceMediaStreamCheckingCompletionTest(ZetIceMediaStream *) {}

void ZetIceMediaStreamCheckingTimeout(ZetIceMediaStream *) {}

void ZetIceMediaStreamAbortChecks(ZetIceMediaStream *) {}

void ZetIceCandidatePairStop(ZetIceMediaStream *, ZetIceCandidatePair *pair) {
    pair->context.kind = ZET_ICE_CONTEXT_CLOSED;
}

void ZetIceMediaStreamTimerExpiry(ZetTimer *, void *) {}

void ZetIceCandidatePairKeepaliveExpiry(ZetTimer *, void *) {}
