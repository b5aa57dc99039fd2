// Automatic bandwidth adjustment of one media session, both roles: the
// receiver side turns received packets into delay and loss measurements and,
// about once per round-trip time, a feedback through the callback; the sender
// side turns received feedback into the round-trip time and the local rate.
// One lock guards all state; the callback runs after it is released. "Now" is
// ZetTimeGetCurrentMonotonicTime, so a test clock drives warm-up and spacing.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Rtp/ZetAbaAlgorithm.h"
#include "Rtp/ZetDelayDiffTracker.h"
#include "Rtp/ZetLossEventTracker.h"
#include "Rtp/ZetRtcpPacket.h"

#define ZET_ABA_RATE_UNSET ((uint32_t)0xFFFFFFFFu)

// Which report the media session sends for a feedback.
typedef enum ZetAbaFeedbackKind {
    ZET_ABA_FEEDBACK_KIND_OLD = 0,      // the older ABA feedback (RTPFB FMT 30)
    ZET_ABA_FEEDBACK_KIND_ABA = 1,      // the ABA feedback
    ZET_ABA_FEEDBACK_KIND_BIT_RATE = 2, // the bit-rate feedback carrying the ABA rate
} ZetAbaFeedbackKind;

// Called without the ABA lock: echoed send time µs, delay µs (always 0),
// received data rate, loss event rate (x 2^32), receiver's ABA rate, average
// delay difference µs, average arrival difference µs, ZetAbaFeedbackKind.
typedef void (*ZetAbaFeedbackCallback)(void *context, uint32_t sendTime, uint32_t delay, uint32_t receivedRate,
                                       uint32_t lossEventRate, uint32_t abaRate, int32_t averageDelayDifference,
                                       uint32_t averageArrivalDifference, uint32_t feedbackKind);

// The tfrc header extension of a received packet.
typedef struct ZetAbaTfrc {
    uint32_t rtt;      // µs
    uint32_t sendTime; // µs, the sender's clock
} ZetAbaTfrc;

typedef struct ZetAba {
    ZetAllocator *allocator;
    ZetMutex lock;
    uint32_t localRate;    // sender side, ZET_ABA_RATE_UNSET until known
    uint32_t receiverRate; // receiver side, ZET_ABA_RATE_UNSET until known
    ZetBool sendEnabled;
    ZetBool receiveEnabled;
    ZetTime lastFeedbackTime;
    uint32_t feedbackLoss; // of the last feedback received
    int32_t feedbackAvgDD; // µs, of the last feedback received
    ZetDelayDiffTracker delayDiffTracker;
    ZetAbaAlgorithm receiverAlgorithm;
    ZetAbaAlgorithm senderAlgorithm;
    uint32_t rtt;        // µs, below 2^24, 0 = unknown
    uint32_t sessionSeq; // 24-bit, the last handed out
    ZetBool receiverRan;
    ZetBool feedbackReceived;
    ZetLossEventTracker lossEventTracker;
    ZetTime warmUpStart; // 0 = no packet yet
    ZetBool warmingUp;
    uint32_t feedbackKind; // ZetAbaFeedbackKind
    ZetString name;
    ZetAbaFeedbackCallback feedbackCallback;
    void *callbackContext;
} ZetAba;

// Null when the name or the delay history cannot be built (nothing is kept then).
ZetAba *ZetAbaConstruct(ZetAba *aba, ZetAbaFeedbackCallback callback, const char *name, void *context,
                        ZetAllocator *allocator);
void ZetAbaDestruct(ZetAba *aba);
void ZetAbaReset(ZetAba *aba);

// Receiver side, per received packet: sessionSeq and record may be null.
void ZetAbaRtpPacketReceived(ZetAba *aba, const ZetAbaTfrc *tfrc, const uint32_t *sessionSeq, ZetTime arrival,
                             uint32_t receivedRate, const ZetAbaReceiveRecord *record);
// Sender side, for an ABA feedback record (PSFB AFB kind 1); always ZET_TRUE.
ZetBool ZetAbaFeedbackReceived(ZetAba *aba, const ZetRtcpSubpacket *feedback);
// Sender side, for an older ABA feedback record (RTPFB FMT 30): its ABA rate becomes the local rate.
ZetBool ZetAbaOldFeedbackReceived(ZetAba *aba, const ZetRtcpSubpacket *feedback);

// The next session sequence number for sending: 1 first, 0 after 0xFFFFFF.
uint32_t ZetAbaNextSessionSequenceNumber(ZetAba *aba);
// The local rate while sending is enabled, else ZET_ABA_RATE_UNSET.
uint32_t ZetAbaGetLocalRate(ZetAba *aba);
uint32_t ZetAbaGetReceiverRate(ZetAba *aba);
// µs, 0 while unknown.
uint32_t ZetAbaGetRtt(ZetAba *aba);
void ZetAbaSetFeedbackKind(ZetAba *aba, uint32_t kind);
// The warm-up starts again with the next packet.
void ZetAbaRestartWarmUp(ZetAba *aba);
// The level of both algorithm states (other values: level 1) and of the delay
// tracker (other values: level 0, with a warning).
void ZetAbaSetThreshold(ZetAba *aba, uint32_t level);
