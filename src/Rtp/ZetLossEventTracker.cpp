// The loss-event tracker. All sequence arithmetic is modulo 2^24; the ring of
// open packets always starts with a hole (received heads settle at once).
#include "Rtp/ZetLossEventTracker.h"

#include <algorithm>
#include <cstring>

#include "Os/ZetLog.h"
#include "Rtp/ZetMediaPayload.h"

namespace {

constexpr uint32_t kSeqMask = 0xFFFFFF;
constexpr uint64_t kSeqModulo = uint64_t(1) << 24;
// Outside the 24-bit range, so no sequence number can match it.
constexpr uint64_t kNoBadSeq = kSeqModulo + 1;
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kGapWarning = 65535;
// Newest interval first. The rate reads one weight for each interval but one, so
// ZET_LOSS_EVENT_TRACKER_INTERVALS must not exceed 9.
constexpr uint32_t kWeights[8] = {10, 10, 10, 10, 8, 6, 4, 2};

// Forward steps with wrap: from 0xFFFFFE to 1 is 3.
constexpr uint32_t Distance(uint32_t from, uint32_t to) { return (to - from) & kSeqMask; }
// b comes before a.
constexpr bool Before(uint32_t b, uint32_t a) { return ((b - a) & 0x800000) != 0; }

using Tracker = ZetLossEventTracker;

ZetLossEventPacket *Latest(Tracker *t) { return &t->recent[t->latestRecent]; }

// Counts back from the latest record, so it is valid only for numbers not newer than that one and
// still inside the ring.
ZetLossEventPacket *LossEventTrackerSlotOf(Tracker *t, uint32_t seq) {
    const uint32_t back = Distance(seq, Latest(t)->seq);
    return &t->recent[(t->latestRecent + ZET_LOSS_EVENT_TRACKER_RECENT - back % ZET_LOSS_EVENT_TRACKER_RECENT) %
                      ZET_LOSS_EVENT_TRACKER_RECENT];
}

ZetLossInterval *Current(Tracker *t) { return &t->intervals[t->currentInterval]; }

void ResetCounts(Tracker *t, uint32_t seq) {
    t->baseSeq = seq;
    t->highestSeq = seq;
    t->badSeq = kNoBadSeq;
    t->cycles = 0;
    t->received = 0;
}

// Sorts a number by its forward distance from the highest. Below 3000 it advances, and a smaller
// value then means a wrap. Less than 100 behind, it is late and just counted. Anything else is a
// jump, believed only when the following number comes next: after 900000, a 900001 restarts the
// counts from there.
void UpdateCounts(Tracker *t, uint32_t seq) {
    if (t->received == 0) {
        // The first count: highest = seq - 1 would wrap below 0 for seq 0 and
        // count a cycle that never happened, so the first number is taken as is.
        ResetCounts(t, seq);
    } else {
        const uint32_t udelta = Distance(t->highestSeq, seq);
        if (udelta < kMaxDropout) {
            if (seq < t->highestSeq)
                t->cycles += kSeqModulo;
            t->highestSeq = seq;
        } else if (udelta <= kSeqModulo - kMaxMisorder) {
            if (seq == t->badSeq)
                ResetCounts(t, seq);
            else
                t->badSeq = (seq + 1) & kSeqMask;
        }
    }
    t->received += 1;
}

// Lost number n between the received packets b and a.
void Lose(Tracker *t, uint32_t n, const ZetLossEventPacket *b, const ZetLossEventPacket *a, ZetBool *newLossEvent) {
    // The loss time is interpolated: with packet 10 at 100 ms and packet 14 at 180 ms, number 11
    // is taken as lost at 120 ms.
    const ZetTime lossTime =
        b->time + (ZetTime)Distance(b->seq, n) * (a->time - b->time) / (ZetTime)Distance(b->seq, a->seq);
    // Losses up to one round trip after the event's first loss belong to that event and only
    // stretch it: with 50000 µs and a first loss at 120 ms, one at 170 ms joins and a later one
    // opens a new event. The first interval was opened by a packet, not a loss, so the first loss
    // never joins it.
    if (t->numIntervals > 1 && lossTime <= Current(t)->lossTime + (ZetTime)t->eventRtt * 1000) {
        Current(t)->end = n;
        return;
    }
    t->currentInterval = (t->currentInterval + 1) % ZET_LOSS_EVENT_TRACKER_INTERVALS;
    t->numIntervals = std::min(t->numIntervals + 1, ZET_LOSS_EVENT_TRACKER_INTERVALS);
    *Current(t) = {n, n, lossTime};
    t->eventRtt = a->rtt;
    *newLossEvent = ZET_TRUE;
}

// Moves the anchor that later losses are interpolated from and lengthens the running interval,
// which thus covers the received packets after its loss as well.
void SettleReceived(Tracker *t, const ZetLossEventPacket *record) {
    t->beforeRecent = *record;
    Current(t)->end = record->seq;
}

// Settles the oldest open record, which leaves the ring. A hole is lost: the
// packet after it is the first received open record up to `oldLatest`, else
// the packet being fed.
void SettleOldest(Tracker *t, uint32_t oldLatest, const ZetLossEventPacket *fed, ZetBool *newLossEvent) {
    // The caller lowers numRecent afterwards; until then the record still counts as open.
    const uint32_t oldest = (Latest(t)->seq - t->numRecent + 1) & kSeqMask;
    const ZetLossEventPacket record = *LossEventTrackerSlotOf(t, oldest);
    if (record.received) {
        SettleReceived(t, &record);
        return;
    }
    const ZetLossEventPacket *after = fed;
    // Numbers after oldLatest are holes made during the current call, so beyond it the next packet
    // received can only be the one being fed.
    if (Before(oldest, oldLatest)) {
        for (uint32_t k = 1, last = Distance(oldest, oldLatest); k <= last; ++k) {
            const ZetLossEventPacket *p = LossEventTrackerSlotOf(t, (oldest + k) & kSeqMask);
            if (p->received) {
                after = p;
                break;
            }
        }
    }
    Lose(t, oldest, &t->beforeRecent, after, newLossEvent);
}

} // namespace

ZetLossEventTracker *ZetLossEventTrackerConstruct(ZetLossEventTracker *tracker) {
    // Reset leaves the ring contents, the intervals and the event's round trip time as they are,
    // so they are zeroed here once.
    memset(tracker, 0, sizeof(*tracker));
    ZetLossEventTrackerReset(tracker);
    return tracker;
}

void ZetLossEventTrackerDestruct(ZetLossEventTracker *) {}

// Clearing the received mark of beforeRecent makes the next packet count as the first and open a
// new interval history.
void ZetLossEventTrackerReset(ZetLossEventTracker *tracker) {
    tracker->numRecent = 0;
    tracker->latestRecent = 0;
    tracker->beforeRecent.received = ZET_FALSE;
    tracker->numIntervals = 0;
    tracker->currentInterval = 0;
    ResetCounts(tracker, 0);
}

// Each packet is counted first, then either ignored or put in the ring. Numbers leave the ring in
// order, as received or as lost, and only a loss can open a new event.
uint8_t ZetLossEventTrackerUpdate(ZetLossEventTracker *t, uint32_t seq, uint32_t rtt, ZetTime time,
                                  ZetBool *newLossEvent) {
    seq &= kSeqMask;
    const ZetLogCategory category = gZetTfrcLossLogCategory;
    ZET_LOG_DEBUG(category,
                  "t=%p: packet %lu received, rtt=%u.  t->numRecent=%lu, t->numIntervals=%lu, "
                  "t->beforeRecent.seq=%lu, t->latestRecent.seq=%lu",
                  (void *)t, (unsigned long)seq, rtt, (unsigned long)t->numRecent, (unsigned long)t->numIntervals,
                  (unsigned long)(t->beforeRecent.received ? t->beforeRecent.seq : 0),
                  (unsigned long)(t->numRecent > 0 ? Latest(t)->seq : 0));
    *newLossEvent = ZET_FALSE;
    const ZetLossEventPacket packet = {seq, time, rtt, ZET_TRUE};

    if (!t->beforeRecent.received) {
        t->numIntervals += 1;
        t->beforeRecent = packet;
        *Current(t) = {seq, seq, time};
        t->eventRtt = rtt;
        UpdateCounts(t, seq);
        return 0;
    }
    UpdateCounts(t, seq);

    const ZetLossEventPacket *previous = t->numRecent > 0 ? Latest(t) : &t->beforeRecent;
    // The shorter way round, so that a packet one behind shows a gap of 1 and not of nearly 2^24.
    const uint32_t gap = std::min(Distance(previous->seq, seq), Distance(seq, previous->seq));
    if (gap > kGapWarning)
        ZET_LOG_WARNING(category,
                        "Session sequence number gap of %lu (> 65535) seen in loss event tracker %p: latest packet "
                        "%lu received at time %lld.%09ld, previous packet %lu received at time %lld.%09ld.",
                        (unsigned long)gap, (void *)t, (unsigned long)seq, (long long)(time / 1000000000),
                        (long)(time % 1000000000), (unsigned long)previous->seq,
                        (long long)(previous->time / 1000000000), (long)(previous->time % 1000000000));

    // A number already settled, or one older than every open record (it was
    // declared lost when three later numbers arrived).
    const bool settled = seq == t->beforeRecent.seq || Before(seq, t->beforeRecent.seq);
    // With 18 to 20 open, number 17 is 3 back and no longer has a slot, even if the last settled
    // packet was 15.
    const bool tooOld =
        t->numRecent > 0 && Before(seq, Latest(t)->seq) && Distance(seq, Latest(t)->seq) >= t->numRecent;
    if (settled || tooOld) {
        ZET_LOG_INFO(category,
                     "t=%p: ignoring out-of-order or duplicate packet %lu: t->numRecent=%lu, t->beforeRecent.seq=%lu, "
                     "t->latestRecent.seq=%lu",
                     (void *)t, (unsigned long)seq, (unsigned long)t->numRecent, (unsigned long)t->beforeRecent.seq,
                     (unsigned long)(t->numRecent > 0 ? Latest(t)->seq : 0));
        return 0;
    }

    if (t->numRecent > 0) {
        const uint32_t oldLatest = Latest(t)->seq;
        if (!Before(seq, oldLatest) && seq != oldLatest) {
            // Every skipped number gets a hole. A full ring settles its oldest record before the
            // latest index moves on, because that step overwrites the oldest slot.
            for (uint32_t n = (oldLatest + 1) & kSeqMask;; n = (n + 1) & kSeqMask) {
                if (t->numRecent == ZET_LOSS_EVENT_TRACKER_RECENT) {
                    SettleOldest(t, oldLatest, &packet, newLossEvent);
                    t->numRecent -= 1;
                }
                t->latestRecent = (t->latestRecent + 1) % ZET_LOSS_EVENT_TRACKER_RECENT;
                t->numRecent += 1;
                *Latest(t) = n == seq ? packet : ZetLossEventPacket{n, 0, 0, ZET_FALSE};
                if (n == seq)
                    break;
            }
        } else {
            ZetLossEventPacket *slot = LossEventTrackerSlotOf(t, seq);
            // A duplicate of an open packet changes nothing, so the first arrival time stays.
            if (!slot->received)
                *slot = packet; // a late packet fills its hole
        }
        // Restores the rule that the ring starts with a hole: filling the oldest hole can release
        // the received packets behind it too.
        while (t->numRecent > 0) {
            const uint32_t oldest = (Latest(t)->seq - t->numRecent + 1) & kSeqMask;
            const ZetLossEventPacket *record = LossEventTrackerSlotOf(t, oldest);
            if (!record->received)
                break;
            SettleReceived(t, record);
            t->numRecent -= 1;
        }
        return 0;
    }

    const uint32_t distance = Distance(t->beforeRecent.seq, seq);
    if (distance == 1) {
        SettleReceived(t, &packet);
        return 0;
    }
    *Latest(t) = packet;
    t->numRecent = std::min(distance, ZET_LOSS_EVENT_TRACKER_RECENT);
    // In a ring of three, 15 after 10 leaves 13 and 14 as holes, while 11 and 12 already have
    // three later numbers and are lost at once, oldest first.
    for (uint32_t n = (t->beforeRecent.seq + 1) & kSeqMask; n != seq; n = (n + 1) & kSeqMask) {
        if (Distance(n, seq) < ZET_LOSS_EVENT_TRACKER_RECENT)
            *LossEventTrackerSlotOf(t, n) = {n, 0, 0, ZET_FALSE};
        else
            Lose(t, n, &t->beforeRecent, &packet, newLossEvent);
    }
    return 0;
}

// Inverse of the weighted mean interval length, scaled by 2^32. Without a loss event there is one
// interval at most and the rate is 0.
uint32_t ZetLossEventTrackerGetLossEventRate(ZetLossEventTracker *tracker) {
    if (tracker->numIntervals < 2)
        return 0;
    const uint32_t n = tracker->numIntervals - 1;
    auto length = [tracker](uint32_t back) -> uint64_t {
        const ZetLossInterval *interval =
            &tracker->intervals[(tracker->currentInterval + ZET_LOSS_EVENT_TRACKER_INTERVALS - back) %
                                ZET_LOSS_EVENT_TRACKER_INTERVALS];
        return Distance(interval->start, interval->end) + 1;
    };
    uint64_t total0 = 0, total1 = 0, weights = 0;
    for (uint32_t i = 0; i < n; ++i) {
        total0 += kWeights[i] * length(i);
        total1 += kWeights[i] * length(i + 1);
        weights += kWeights[i];
    }
    // The running interval counts only when it raises the mean, so a fresh loss does not make the
    // rate leap. With a running length of 20 and an older one of 100, the sums are 200 and 1000,
    // and the rate is 10/1000, or 42949672.
    const uint64_t total = std::max(total0, total1);
    // A mean length of 1 would give exactly 2^32, which does not fit. Lengths are at least 1, so
    // other totals are larger and the quotient fits.
    if (total == weights)
        return 0xFFFFFFFFu;
    return (uint32_t)((weights << 32) / total);
}

uint64_t ZetLossEventTrackerGetReceived(ZetLossEventTracker *tracker) { return tracker->received; }

uint64_t ZetLossEventTrackerGetExpected(ZetLossEventTracker *tracker) {
    if (tracker->received == 0)
        return 0;
    // With base 16777210, highest 5 and one wrap this gives 16777216 + 5 - 16777210 + 1 = 12.
    return tracker->cycles + tracker->highestSeq - tracker->baseSeq + 1;
}
