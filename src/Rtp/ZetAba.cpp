// The bandwidth adjustment state. Every entry takes the one lock; the feedback
// callback and the log line about a tiny arrival difference run after it is
// released, with the values taken under it.
#include "Rtp/ZetAba.h"

#include <algorithm>

#include "Os/ZetLog.h"
#include "Os/ZetTime.h"
#include "Rtp/ZetMediaPayload.h"

namespace {

// ZetTime counts nanoseconds here, so one millisecond is 1,000,000.
constexpr ZetTime kAbaMs = 1000000;
constexpr ZetTime kWarmUp = 1000 * kAbaMs;
// Upper bound on the spacing between feedbacks, so a very long round-trip time cannot hold them
// back for more than half a second.
constexpr ZetTime kLongestFeedbackPeriod = 500 * kAbaMs;
constexpr uint32_t kStartRate = 100000000;
constexpr uint32_t kAbaSeqMask = 0xFFFFFF;
constexpr uint32_t kRttLimit = 0xFFFFFF;

// Shared by construction and ZetAbaReset. It leaves the enable flags, feedback kind, name and
// callback alone, so those survive a reset. ZetAbaReset calls it under the lock; during
// construction the lock does not exist yet.
void StartValues(ZetAba *aba) {
    aba->localRate = ZET_ABA_RATE_UNSET;
    aba->receiverRate = ZET_ABA_RATE_UNSET;
    aba->lastFeedbackTime = 0;
    aba->feedbackLoss = 0;
    aba->feedbackAvgDD = 0;
    aba->rtt = 0;
    aba->sessionSeq = 0;
    aba->receiverRan = ZET_FALSE;
    aba->feedbackReceived = ZET_FALSE;
    aba->warmUpStart = 0;
    aba->warmingUp = ZET_TRUE;
}

// now - delay - echoed send time in µs, 0 when it is 2^24 or more (or went backwards).
uint32_t RoundTripTime(uint32_t timestamp, uint32_t delay) {
    const uint32_t nowUs = (uint32_t)(ZetTimeGetCurrentMonotonicTime() / 1000);
    // Unsigned arithmetic modulo 2^32 keeps the result right when the microsecond clock wraps:
    // with now 1,000, delay 200 and timestamp 4,294,967,000 it gives 1,096. A time that went
    // backwards wraps to a huge number, which the limit below turns into 0, the value for unknown.
    const uint32_t rtt = nowUs - delay - timestamp;
    return rtt <= kRttLimit ? rtt : 0;
}

} // namespace

ZetAba *ZetAbaConstruct(ZetAba *aba, ZetAbaFeedbackCallback callback, const char *name, void *context,
                        ZetAllocator *allocator) {
    aba->allocator = allocator;
    StartValues(aba);
    aba->sendEnabled = ZET_TRUE;
    aba->receiveEnabled = ZET_TRUE;
    aba->feedbackKind = ZET_ABA_FEEDBACK_KIND_ABA;
    aba->feedbackCallback = callback;
    aba->callbackContext = context;
    ZetAbaAlgorithmConstruct(&aba->receiverAlgorithm);
    ZetAbaAlgorithmConstruct(&aba->senderAlgorithm);
    ZetLossEventTrackerConstruct(&aba->lossEventTracker);
    if (ZetStringConstructCStr(&aba->name, name != nullptr ? name : "", allocator) == nullptr) {
        ZET_LOG_ERROR(gZetAbaLogCategory, "Unable to copy the name of the bandwidth adjustment");
        return nullptr;
    }
    // The name is already built at this point and has to be released by hand when the delay
    // history fails.
    if (ZetDelayDiffTrackerConstruct(&aba->delayDiffTracker, allocator) == nullptr) {
        ZetStringDestruct(&aba->name);
        return nullptr;
    }
    // Made last, so the failure returns above have no lock to destroy. Other threads may use the
    // object only after this function has returned.
    ZetMutexConstruct(&aba->lock);
    return aba;
}

// The lock goes first, so the caller must have ended all other use of the object, including a
// feedback callback still running.
void ZetAbaDestruct(ZetAba *aba) {
    ZetMutexDestruct(&aba->lock);
    ZetLossEventTrackerDestruct(&aba->lossEventTracker);
    ZetDelayDiffTrackerDestruct(&aba->delayDiffTracker);
    ZetStringDestruct(&aba->name);
}

// Measurements, rates and the session sequence go back to their start values, and the warm-up runs
// again. Thresholds of the two algorithm states are not touched by their reset.
void ZetAbaReset(ZetAba *aba) {
    ZetMutexGuard guard(&aba->lock);
    StartValues(aba);
    ZetAbaAlgorithmReset(&aba->receiverAlgorithm);
    ZetAbaAlgorithmReset(&aba->senderAlgorithm);
    ZetDelayDiffTrackerReset(&aba->delayDiffTracker);
    ZetLossEventTrackerReset(&aba->lossEventTracker);
}

void ZetAbaRtpPacketReceived(ZetAba *aba, const ZetAbaTfrc *tfrc, const uint32_t *sessionSeq, ZetTime arrival,
                             uint32_t receivedRate, const ZetAbaReceiveRecord *record) {
    // This clock drives the warm-up and the feedback spacing, while the packet's arrival time goes
    // to the trackers and the algorithm.
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    uint32_t lossRate, abaRate, kind;
    int64_t avgDD, avgArrival;
    {
        ZetMutexGuard guard(&aba->lock);
        ZetBool newLossEvent = ZET_FALSE;
        // Runs before the checks below, so the loss history also advances while receiving is
        // disabled or warming up. The new-event flag lives for this call only: a loss event seen
        // during the warm-up does not trigger a feedback later.
        if (sessionSeq != nullptr)
            ZetLossEventTrackerUpdate(&aba->lossEventTracker, *sessionSeq, tfrc->rtt, arrival, &newLossEvent);
        if (!aba->receiveEnabled)
            return;
        // The first packet only starts the clock. The warm-up ends on the first packet at least 1
        // s later, and that same packet may already send a feedback.
        if (aba->warmingUp) {
            if (aba->warmUpStart == 0)
                aba->warmUpStart = now;
            else if (now - aba->warmUpStart >= kWarmUp)
                aba->warmingUp = ZET_FALSE;
        }
        const char *name = ZetStringCStr(&aba->name);
        // Measured before the warm-up return, so the averages have history behind them when the
        // first feedback is due.
        ZetDelayDiffTrackerCalculateDelayDiff(&aba->delayDiffTracker, tfrc->sendTime, arrival, record, name);
        avgDD = ZetDelayDiffTrackerGetAverageDelayDiff(&aba->delayDiffTracker);
        avgArrival = ZetDelayDiffTrackerGetAverageArrival(&aba->delayDiffTracker);
        // The round-trip time comes in µs and is scaled to ns: 80,000 gives a period of 80 ms,
        // 2,000,000 is cut to 500 ms. With 0 the period is 0, and any packet at a later clock
        // reading qualifies.
        const ZetTime period = std::min((ZetTime)tfrc->rtt * 1000, kLongestFeedbackPeriod);
        if (aba->warmingUp)
            return;
        // A new loss event skips the wait. Otherwise strictly more than one period must have
        // passed; a clock that went backwards counts as no time passed.
        if (!newLossEvent && std::max<ZetTime>(now - aba->lastFeedbackTime, 0) <= period)
            return;
        lossRate = ZetLossEventTrackerGetLossEventRate(&aba->lossEventTracker);
        // The unset marker is the largest 32-bit value and must not enter the calculation as a
        // previous rate, so the first feedback starts from 100 Mbps.
        if (aba->receiverRate == ZET_ABA_RATE_UNSET)
            aba->receiverRate = kStartRate;
        const uint32_t oldRate = aba->receiverRate;
        // Stamped whether or not the algorithm changes the rate, since a feedback goes out in both
        // cases and the spacing counts from it.
        aba->lastFeedbackTime = now;
        uint32_t newRate = oldRate;
        // The null side label makes the algorithm log at debug level and without a side name.
        const ZetBool updated = ZetAbaAlgorithmCalculateBandwidth(&aba->receiverAlgorithm, receivedRate, oldRate, name,
                                                                  &newRate, nullptr, arrival, avgDD, avgArrival,
                                                                  lossRate);
        aba->receiverRan = ZET_TRUE;
        if (updated)
            aba->receiverRate = newRate;
        ZET_LOG_INFO(gZetAbaLogCategory,
                     "[%s]: ABA Feedback sent with delayDifference %d us, arrivalDifference %u us, recv data rate %u "
                     "bps, prev ABA data rate %u bps, new ABA data rate %u bps (%s)",
                     name, (int)(avgDD / 1000), (uint32_t)(avgArrival / 1000), receivedRate, oldRate,
                     aba->receiverRate, updated ? "updated" : "unchanged");
        // Copied under the lock because the callback runs without it, when another thread may
        // already be changing the state.
        abaRate = aba->receiverRate;
        kind = aba->feedbackKind;
    }
    // Anything below 1000 ns is divided down to 0 µs for the callback, and 0 is the arrival
    // difference that ZetAbaFeedbackReceived declines to use. The feedback is sent all the same.
    if (avgArrival < 1000)
        ZET_LOG_ERROR(gZetAbaLogCategory, "arrivalDifference is < 1 us (%lld ns) in the feedback message being sent",
                      (long long)avgArrival);
    // No lock is held here, so the callback may call back into this object. The tfrc data is read
    // once more and must stay valid until this function returns.
    if (aba->feedbackCallback != nullptr)
        aba->feedbackCallback(aba->callbackContext, tfrc->sendTime, 0, receivedRate, lossRate, abaRate,
                              (int32_t)(avgDD / 1000), (uint32_t)(avgArrival / 1000), kind);
}

ZetBool ZetAbaFeedbackReceived(ZetAba *aba, const ZetRtcpSubpacket *feedback) {
    const ZetRtcpPsfbAfbAbafb &fb = feedback->abafb;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetMutexGuard guard(&aba->lock);
    // Round-trip time, loss and delay difference are stored before the check below, so they are
    // current even when the feedback does not reach the algorithm.
    aba->rtt = RoundTripTime(fb.timestamp, ZetRtcpPsfbAfbAbafbGetDelay(feedback));
    aba->feedbackLoss = fb.loss;
    aba->feedbackAvgDD = fb.averageDelayDifference;
    if (fb.averageArrivalDifference == 0) {
        ZET_LOG_ERROR(gZetAbaLogCategory, "average_arrival_difference is zero; not using the ABA feedback");
        return ZET_TRUE;
    }
    // Stored at once, so after the first usable feedback the local rate reads 100 Mbps even if the
    // algorithm decides on no change.
    if (aba->localRate == ZET_ABA_RATE_UNSET)
        aba->localRate = kStartRate;
    const uint32_t oldRate = aba->localRate;
    uint32_t newRate = oldRate;
    const char *name = ZetStringCStr(&aba->name);
    // The local rate is computed from the peer's measurements; the peer's own ABA rate is only
    // logged. The differences are widened to 64 bits before the change from µs to ns, as 2,200,000
    // µs times 1000 would no longer fit in 32 signed bits.
    const ZetBool updated = ZetAbaAlgorithmCalculateBandwidth(
        &aba->senderAlgorithm, fb.rate, oldRate, name, &newRate, "sender", now,
        (int64_t)fb.averageDelayDifference * 1000, (int64_t)fb.averageArrivalDifference * 1000, fb.loss);
    aba->feedbackReceived = ZET_TRUE;
    if (updated) {
        ZET_LOG_INFO(gZetAbaLogCategory,
                     "[%s]: ABA Feedback received with delayDifference %d us, arrivalDifference %u us, recv data rate "
                     "%u bps, recv ABA data rate %u bps, prev local ABA data rate %u bps, new local ABA data rate %u "
                     "bps",
                     name, fb.averageDelayDifference, fb.averageArrivalDifference, fb.rate, fb.abaRate, oldRate,
                     newRate);
        aba->localRate = newRate;
    } else {
        ZET_LOG_INFO(gZetAbaLogCategory,
                     "[%s]: ABA Feedback received with delayDifference %d us, arrivalDifference %u us, recv data rate "
                     "%u bps, recv ABA data rate %u bps, prev local ABA data rate %u bps, local ABA data rate %u bps "
                     "(unchanged)",
                     name, fb.averageDelayDifference, fb.averageArrivalDifference, fb.rate, fb.abaRate, oldRate,
                     oldRate);
    }
    return ZET_TRUE;
}

ZetBool ZetAbaOldFeedbackReceived(ZetAba *aba, const ZetRtcpSubpacket *feedback) {
    const ZetRtcpRtpfbOldAbafb &fb = feedback->oldAbafb;
    ZetMutexGuard guard(&aba->lock);
    aba->rtt = RoundTripTime(fb.timestamp, ZetRtcpRtpfbOldAbafbGetDelay(feedback));
    ZET_LOG_INFO(gZetAbaLogCategory, "[%s]: Old ABA Feedback received with bandwidth %u", ZetStringCStr(&aba->name),
                 fb.abaRate);
    // Bypasses the sender algorithm, whose averages and decision time stay as they were. A later
    // ABA feedback takes this rate as its previous rate.
    aba->localRate = fb.abaRate;
    return ZET_TRUE;
}

uint32_t ZetAbaNextSessionSequenceNumber(ZetAba *aba) {
    ZetMutexGuard guard(&aba->lock);
    // Step and read share one lock hold, so two sending threads cannot be given the same number.
    aba->sessionSeq = (aba->sessionSeq + 1) & kAbaSeqMask;
    return aba->sessionSeq;
}

uint32_t ZetAbaGetLocalRate(ZetAba *aba) {
    ZetMutexGuard guard(&aba->lock);
    // Disabling only hides the rate; the stored value is kept.
    return aba->sendEnabled ? aba->localRate : ZET_ABA_RATE_UNSET;
}

uint32_t ZetAbaGetReceiverRate(ZetAba *aba) {
    ZetMutexGuard guard(&aba->lock);
    return aba->receiverRate;
}

uint32_t ZetAbaGetRtt(ZetAba *aba) {
    ZetMutexGuard guard(&aba->lock);
    return aba->rtt;
}

void ZetAbaSetFeedbackKind(ZetAba *aba, uint32_t kind) {
    ZetMutexGuard guard(&aba->lock);
    aba->feedbackKind = kind;
}

// Holds back feedback for at least another second, but unlike ZetAbaReset it keeps the rates and
// the delay and loss history, which packets go on feeding meanwhile.
void ZetAbaRestartWarmUp(ZetAba *aba) {
    ZetMutexGuard guard(&aba->lock);
    aba->warmingUp = ZET_TRUE;
    aba->warmUpStart = 0;
}

void ZetAbaSetThreshold(ZetAba *aba, uint32_t level) {
    ZetMutexGuard guard(&aba->lock);
    ZetAbaAlgorithmSetThreshold(&aba->receiverAlgorithm, level);
    ZetAbaAlgorithmSetThreshold(&aba->senderAlgorithm, level);
    // The level is still handed on after the warning; each receiver of it picks its own fallback.
    if (level != ZET_ABA_THRESHOLD_LEVEL_0 && level != ZET_ABA_THRESHOLD_LEVEL_1 && level != ZET_ABA_THRESHOLD_LEVEL_2)
        ZET_LOG_WARNING(gZetAbaLogCategory, "Invalid ABA algorithm DDT leve %u", level);
    ZetDelayDiffTrackerSetThreshold(&aba->delayDiffTracker, level);
}
