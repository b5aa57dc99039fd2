// The rate shaper: three priority rings, feeding with drop decisions, and the
// send timer that paces by a virtual send time. A timer run that may meet its
// own shaper's destruction (from a callback) reaches the shaper only while the
// run's stop flag, kept on the run's stack, is clear.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Os/ZetAssert.h"
#include "Os/ZetCString.h"
#include "RateShaper/ZetRateShaperInternal.h"

namespace {

// ZetTime counts nanoseconds, so kMs is 1,000,000 and the constants below are built from it.
// Seconds and Nanos split such a value for the log texts: 2,500,000,000 prints as 2.500000000.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kSecond = 1000 * kMs;
constexpr ZetTime kLevelPeriod = 250 * kMs;
// The length of one step while a long wait is being watched, and also the pause before the next
// try when the rate is zero or a run has hit its time limit.
constexpr ZetTime kWatchStep = 10 * kMs;
// A wait longer than this is not slept in one piece. It is cut into kWatchStep pieces so that a
// rate change made meanwhile can move the send time.
constexpr ZetTime kWatchAbove = 100 * kMs;
constexpr ZetTime kEarlyWake = 50000;
constexpr ZetTime kSlowSend = 20 * kMs;
constexpr ZetTime kRunLimit = 250 * kMs;
constexpr ZetTime kLateWake = 50 * kMs;
constexpr uint32_t kCongestionMs = 500;
constexpr uint32_t kStartRate = 100000000;
constexpr uint32_t kTopLevel = 8;
constexpr uint32_t kSeqLag = 1024;

using Shaper = ZetRateShaper;
using Queue = ZetRateShaperPacketBuffer;
using Entry = ZetRateShaperPacket;
using StopFlag = std::atomic<ZetBool>;

// The values index kEraseReasons below, so both lists must keep the same order.
enum class Erase { SeqNum = 0, SrcId = 1, Category = 2 };
const char *const kEraseReasons[] = {"seqNum", "srcId", "dropCategory"};

long long Seconds(ZetTime t) { return (long long)(t / kSecond); }
long Nanos(ZetTime t) { return (long)(t % kSecond); }

ZetTime Now(Shaper *x) { return ZetTimerManagerGetTime(x->timerManager); }

// --- queues; every function takes the queue's lock itself ---

uint32_t Slots(const Queue *q) { return q->capacity + 1; }
// The ring has one slot more than its capacity and that slot stays free, so equal positions mean
// empty and not full. Adding Slots before subtracting keeps the unsigned value from going below
// zero: with 5 slots, writePos 1 and readPos 4 give (1 + 5 - 4) % 5 = 2 entries.
uint32_t CountLocked(const Queue *q) { return (q->writePos + Slots(q) - q->readPos) % Slots(q); }

uint32_t Count(Queue *q) {
    ZetMutexGuard hold(&q->lock);
    return CountLocked(q);
}
uint32_t Bytes(Queue *q) {
    ZetMutexGuard hold(&q->lock);
    return q->len;
}
uint32_t Frames(Queue *q) {
    ZetMutexGuard hold(&q->lock);
    return q->frames;
}

uint32_t AgeMs(Queue *q, ZetTime now) {
    ZetMutexGuard hold(&q->lock);
    // An empty queue, a zero clock or a clock not past the feed time gives age 0, which keeps the
    // subtraction below from turning negative and becoming a huge unsigned age. Part milliseconds
    // are cut off.
    if (CountLocked(q) == 0 || now == 0 || now <= q->oldestFeedTime)
        return 0;
    return (uint32_t)((now - q->oldestFeedTime) / kMs);
}

uint32_t Rate(Shaper *x) { return x->rate.load(std::memory_order_relaxed); }

// Bytes of this queue and of every queue served before it, at the rate.
uint32_t PredictedDelay(Shaper *x, uint32_t priority) {
    // FirstQueued serves the highest index first, so the bytes ahead of a new packet are those of
    // its own queue and of the queues above it. The sum is 64 bits wide because bytes * 8000 soon
    // outgrows 32. For example, 125,000 bytes at 100,000,000 bit/s give 10 ms. Queues are locked
    // one after another, so the total is not a single snapshot.
    uint64_t bytes = 0;
    for (uint32_t p = priority; p < ZET_RATE_SHAPER_QUEUES; ++p)
        bytes += Bytes(&x->queues[p]);
    // A zero rate is answered before the division and reads as the longest possible delay, even
    // when nothing is queued.
    if (Rate(x) == 0)
        return 0xFFFFFFFFu;
    return bytes == 0 ? 0 : (uint32_t)(bytes * 8 * 1000 / Rate(x));
}

// Drop, thinning and congestion decisions all use this age of the NORM queue's oldest entry, also
// when the packet in hand belongs to another queue.
uint32_t NormAge(Shaper *x, ZetTime now) { return AgeMs(&x->queues[ZET_RATE_SHAPER_PRIORITY_NORM], now); }

bool AnyQueued(Shaper *x) {
    for (Queue &q : x->queues)
        if (Count(&q) > 0)
            return true;
    return false;
}

// Rates for the texts, in kbit/s.
struct Rates {
    uint32_t av, rx, tx, txInst;
};
Rates ReadRates(Shaper *x, ZetTime now) {
    return {Rate(x) / 1000, ZetRateTrackerGetRateAt(&x->rx, now) / 1000, ZetRateTrackerGetRateAt(&x->tx, now) / 1000,
            ZetRateTrackerGetRateAt(&x->txInst, now) / 1000};
}

// Under the NORM queue's lock.
void NotifyThreshold(Shaper *x, ZetRateShaperThreshold *t, ZetBool crossed, bool changeOnly) {
    ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_THRESH,
               "%s Threshold notified: type %u, value %u, crossed %u -> %u, changeOnly %u", x->label, t->type, t->value,
               t->crossed, crossed, changeOnly ? 1u : 0u);
    // The new state is stored before the callback runs, so the next evaluation compares against
    // what the listener was last told.
    t->crossed = crossed;
    t->notify(t->context, t->type, crossed);
}

// Push and Pop call this with the queue's lock held, after positions, bytes and frames have been
// brought up to date. Only the NORM queue has thresholds.
void EvaluateThresholds(Shaper *x, Queue *q) {
    if (q->priority != ZET_RATE_SHAPER_PRIORITY_NORM)
        return;
    const uint32_t count = CountLocked(q);
    for (ZetRateShaperThreshold &t : x->thresholds) {
        if (t.notify == nullptr)
            continue;
        // An empty queue reports "not crossed" to each registered listener even if that was
        // already its state. Otherwise a listener hears only about changes.
        if (count == 0) {
            NotifyThreshold(x, &t, ZET_FALSE, false);
            continue;
        }
        // The last case is the fill in percent: 41 entries in a ring of 50 measure 82, so a
        // threshold of 80 counts as crossed. Reaching the value exactly is enough.
        const uint32_t measure = t.type == ZET_RATE_SHAPER_THRESHOLD_BYTES    ? q->len
                                 : t.type == ZET_RATE_SHAPER_THRESHOLD_FRAMES ? q->frames
                                                                              : count * 100 / q->capacity;
        const ZetBool crossed = measure >= t.value ? ZET_TRUE : ZET_FALSE;
        if (crossed != t.crossed)
            NotifyThreshold(x, &t, crossed, true);
    }
}

bool Push(Shaper *x, Queue *q, const Entry *entry) {
    ZetMutexGuard hold(&q->lock);
    // If one more step would make the positions equal, the ring is full. The packet is refused
    // before anything has been changed.
    if ((q->writePos + 1) % Slots(q) == q->readPos)
        return false;
    const uint32_t before = CountLocked(q);
    // The timestamp of the newest entry. Frames are counted as changes of timestamp between
    // neighbours, so 100, 100, 200 adds up to two frames, and Pop takes one off whenever the new
    // head's timestamp differs from the popped one.
    const uint32_t previousTs = before == 0 ? 0 : q->ring[(q->writePos + Slots(q) - 1) % Slots(q)].rtpTs;
    q->ring[q->writePos] = *entry;
    q->writePos = (q->writePos + 1) % Slots(q);
    q->len += entry->nBytes;
    if (q->priority == ZET_RATE_SHAPER_PRIORITY_NORM && entry->srcId < ZET_RATE_SHAPER_SOURCES) {
        const uint16_t last = x->lastFedSeq[entry->srcId];
        // The cast makes the expected number wrap at 16 bits: after 65535 the next is 0 and is not
        // reported. A misordered packet is only logged and stays queued.
        if (entry->seqNum != (uint16_t)(last + 1))
            ZET_RS_LOG_PACKET(x, entry->srcId, q->priority, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_SEQNUM,
                              "%s Sequence number misordered for src %u: prev %u, this %u", x->label, entry->srcId,
                              last, entry->seqNum);
        x->lastFedSeq[entry->srcId] = entry->seqNum;
    }
    if (entry->rtpTs != previousTs)
        q->frames += 1;
    // Later entries do not change the age of the queue. Pop moves it on to the next head.
    if (before == 0)
        q->oldestFeedTime = entry->feedTime;
    EvaluateThresholds(x, q);
    return true;
}

bool Pop(Shaper *x, Queue *q, Entry *entry) {
    ZetMutexGuard hold(&q->lock);
    if (CountLocked(q) == 0)
        return false;
    *entry = q->ring[q->readPos];
    q->readPos = (q->readPos + 1) % Slots(q);
    // The queue's byte total must cover each entry in it. An erased entry has already given its
    // bytes back and holds zero, so popping it takes nothing off twice.
    ZET_ASSERT(q->len >= entry->nBytes);
    q->len -= entry->nBytes;
    if (CountLocked(q) == 0) {
        q->oldestFeedTime = 0;
        q->frames = 0;
    } else {
        const Entry *next = &q->ring[q->readPos];
        q->oldestFeedTime = next->feedTime;
        if (next->rtpTs != entry->rtpTs && q->frames > 0)
            q->frames -= 1;
    }
    EvaluateThresholds(x, q);
    return true;
}

// An erased entry keeps its slot and its packet pointer, because the packet still has to reach the
// drop callback when it is popped. Its bytes leave the total at once, which lowers the predicted
// delay, while the packet and frame counts stay as they are until the pop.
void MarkErased(Shaper *x, Queue *q, Entry *e, const char *reason, uint32_t *bytes) {
    ZET_RS_LOG_PACKET(x, e->srcId, q->priority, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_CLEAN,
                      "%s Packet erased from queue %u. Reason %s, srcId %u, seq# %u, category %u", x->label,
                      q->priority, reason, e->srcId, e->seqNum, e->dropCategory);
    ZET_ASSERT(q->len >= e->nBytes);
    q->len -= e->nBytes;
    *bytes += e->nBytes;
    e->nBytes = 0;
    e->erased = ZET_TRUE;
}

// The whole ring is scanned under the queue's lock, so match must not call anything that takes
// that lock. Entries already erased are skipped, which keeps the returned count and the byte total
// from including them again.
template <class Match> uint32_t EraseWhere(Shaper *x, Queue *q, const char *reason, uint32_t *bytes, Match match) {
    ZetMutexGuard hold(&q->lock);
    uint32_t erased = 0;
    for (uint32_t i = q->readPos; i != q->writePos; i = (i + 1) % Slots(q)) {
        Entry *e = &q->ring[i];
        if (!e->erased && match(e)) {
            MarkErased(x, q, e, reason, bytes);
            ++erased;
        }
    }
    return erased;
}

// Sequence number and source must be equal to match, while the category mode takes the value and
// everything above it: a value of 6 erases categories 6 and up and keeps 5.
uint32_t QueueEraseAttribute(Shaper *x, Queue *q, Erase mode, uint32_t value, uint32_t *bytes) {
    return EraseWhere(x, q, kEraseReasons[(int)mode], bytes, [mode, value](const Entry *e) {
        switch (mode) {
        case Erase::SeqNum:
            return e->seqNum == value;
        case Erase::SrcId:
            return e->srcId == value;
        case Erase::Category:
            return e->dropCategory >= value;
        }
        return false;
    });
}

void UpdateQueueStats(Shaper *x, Queue *q, ZetTime now) {
    if (!x->config.keepStats)
        return;
    // Both delays are measured before the guard below, since PredictedDelay and AgeMs take the
    // queue's lock themselves.
    const uint32_t pDelay = PredictedDelay(x, q->priority);
    const uint32_t aDelay = AgeMs(q, now);
    ZetMutexGuard hold(&q->lock);
    const uint32_t packets = CountLocked(q);
    ZetRateTrackerUpdate(&q->pDelayTracker, pDelay, now);
    ZetRateTrackerUpdate(&q->aDelayTracker, aDelay, now);
    ZetRateTrackerUpdate(&q->packetsTracker, packets, now);
    ZetRateTrackerUpdate(&q->framesTracker, q->frames, now);
    // Peaks grow until ZetRateShaperStart clears them, unlike the trackers, which work over a time
    // window.
    q->peakPDelay = std::max(q->peakPDelay, pDelay);
    q->peakADelay = std::max(q->peakADelay, aDelay);
    q->peakPackets = std::max(q->peakPackets, packets);
    q->peakFrames = std::max(q->peakFrames, q->frames);
}

// Hands a popped packet to the drop callback; ZET_FALSE when the run must stop.
bool Release(Shaper *x, const Entry *e, StopFlag *stop) {
    if (x->drop == nullptr) {
        ZetLogFormatted(ZET_LOG_LEVEL_ERROR, ZetRateShaperCategoryId(ZET_RS_LOG_MAIN), ZET_LOG_FILE, __LINE__,
                        "ZetRateShaperLog_", "Drop callback not defined");
        return true;
    }
    // The callback may destroy the shaper. After it returns, only the stop flag on the run's stack
    // is read, not x. A false result therefore tells the caller to return without touching the
    // shaper. Destruct and Flush pass no flag, and for them the answer is always to go on.
    x->drop(x->context, e->packet);
    return stop == nullptr || !stop->load();
}

// Pops every entry to the drop callback; ZET_FALSE when the run must stop.
bool FlushQueue(Shaper *x, Queue *q, StopFlag *stop) {
    if (q->capacity == 0)
        return true;
    ZetMutexGuard hold(&x->flushLock);
    uint32_t flushed = 0;
    Entry e;
    // Pop gives up the queue's lock before Release runs, so the drop callback is called without
    // it. Erased entries come out here too and are released like the others.
    while (Pop(x, q, &e)) {
        ++flushed;
        // The counter is raised for an entry of whichever queue is being flushed, not just for
        // NORM.
        x->normDrops.fetch_add(1, std::memory_order_relaxed);
        if (!Release(x, &e, stop))
            return false;
    }
    if (flushed > 0)
        ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_MAIN, "%s Queue %u has been flushed, %u packets removed",
                   x->label, q->priority, flushed);
    return true;
}

bool FlushAll(Shaper *x, StopFlag *stop) {
    for (Queue &q : x->queues)
        if (!FlushQueue(x, &q, stop))
            return false;
    return true;
}

// Under the shaper lock.
void ScheduleTimer(Shaper *x, ZetTime expiry, ZetTime reference) {
    ZetTimerStartAbsoluteWithData(&x->timer, expiry, nullptr);
    x->scheduleReference = reference;
    x->scheduledExpiry = expiry;
    const ZetTime ahead = expiry - reference;
    ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_TIMER, "%s Timer scheduled: %lld.%09ld (%u.%03u ms)", x->label,
               Seconds(expiry), Nanos(expiry), (uint32_t)(ahead / kMs), (uint32_t)(ahead / 1000 % 1000));
}

// Feeding calls this each time, and it does nothing while a run is already scheduled or under way.
// From idle, the virtual send time restarts at now, so quiet time is not saved up and turned into
// a burst later.
void StartTimer(Shaper *x, ZetTime now) {
    ZetMutexGuard hold(&x->lock);
    if (x->timerRunning)
        return;
    x->timerRunning = ZET_TRUE;
    x->estimatedSendTime = now;
    ScheduleTimer(x, now, now);
    ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_TIMER, "%s Timer started", x->label);
}

void LogStatus(Shaper *x, ZetTime now) {
    // Queue measures first: the shaper lock is taken last.
    Queue *norm = &x->queues[ZET_RATE_SHAPER_PRIORITY_NORM];
    Queue *high = &x->queues[ZET_RATE_SHAPER_PRIORITY_HIGH], *low = &x->queues[ZET_RATE_SHAPER_PRIORITY_LOW];
    const uint32_t aDelay = NormAge(x, now);
    const uint32_t normCount = Count(norm), normDelay = PredictedDelay(x, ZET_RATE_SHAPER_PRIORITY_NORM);
    const uint32_t highCount = Count(high), highDelay = PredictedDelay(x, ZET_RATE_SHAPER_PRIORITY_HIGH);
    const uint32_t lowCount = Count(low), lowDelay = PredictedDelay(x, ZET_RATE_SHAPER_PRIORITY_LOW);
    const uint32_t highAge = AgeMs(high, now), lowAge = AgeMs(low, now);
    const Rates r = ReadRates(x, now);
    ZetMutexGuard hold(&x->lock);
    ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_MAIN,
               "%s  NORM packets %3u, p-delay %4u, a-delay %4u\t BR: av %4u, rx %4u, tx %4u  dropLevel %u  burst %u",
               x->label, normCount, normDelay, aDelay, r.av, r.rx, r.tx, x->dropLevel, x->maxBurst);
    // The congested flag makes each warning appear once per change: one when the NORM age reaches
    // 500 ms and one when it falls below that again, however many status lines are written
    // between.
    if (aDelay >= kCongestionMs && !x->congested) {
        x->congested = ZET_TRUE;
        ZET_RS_LOG(x, ZET_LOG_LEVEL_WARNING, ZET_RS_LOG_MAIN, "%s  Congestion: delay %u ms, BR: av %4u, rx %4u, tx %4u",
                   x->label, aDelay, r.av, r.rx, r.tx);
    } else if (aDelay < kCongestionMs && x->congested) {
        x->congested = ZET_FALSE;
        ZET_RS_LOG(x, ZET_LOG_LEVEL_WARNING, ZET_RS_LOG_MAIN,
                   "%s  Congestion cleared: delay %u ms, BR: av %4u, rx %4u, tx %4u", x->label, aDelay, r.av, r.rx,
                   r.tx);
    }
    // Clearing it after the line is written makes the burst figure the largest since the previous
    // status.
    x->maxBurst = 0;
    if (highCount > 0)
        ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_MAIN, "%s  HIGH packets %3u, p-delay %4u, a-delay %4u", x->label,
                   highCount, highDelay, highAge);
    if (lowCount > 0)
        ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_MAIN, "%s  LOW  packets %3u, p-delay %4u, a-delay %4u", x->label,
                   lowCount, lowDelay, lowAge);
    x->lastStatusTime = now;
}

// The top active category below the drop level. Under the shaper lock.
uint32_t TopActiveCategory(const Shaper *x) {
    uint32_t n = x->dropLevel - 1;
    while (!x->activity[n].active && n > 2)
        --n;
    return n;
}

struct SendResult {
    uint32_t bytes; // sent
    bool stop;      // the run must return at once
};

// Sends or releases the oldest entry of q.
SendResult SendPacket(Shaper *x, Queue *q, ZetTime now, StopFlag *stop) {
    const uint32_t pDelay = PredictedDelay(x, q->priority);
    Entry e;
    if (!Pop(x, q, &e)) {
        ZET_RS_LOG(x, ZET_LOG_LEVEL_ERROR, ZET_RS_LOG_MAIN, "%s Falied to pop from %u queue", x->label, q->priority);
        return {0, false};
    }
    const bool norm = q->priority == ZET_RATE_SHAPER_PRIORITY_NORM;
    // Entries marked by an erase leave here through the drop callback. They cost no send time and
    // do not move the drop level.
    if (e.erased) {
        if (norm)
            x->normDrops.fetch_add(1, std::memory_order_relaxed);
        return {0, !Release(x, &e, stop)};
    }
    // Taken after the pop, so this is the age of the NORM packets still waiting. If the NORM queue
    // has just become empty it is 0 and nothing is late by age.
    const uint32_t aDelay = NormAge(x, now);
    const uint32_t frames = Frames(q);
    const uint32_t category = e.dropCategory;
    bool late, keep;
    uint32_t level, top;
    {
        ZetMutexGuard hold(&x->lock);
        level = x->dropLevel;
        top = TopActiveCategory(x);
        // There are two ways to be late. The category is at or above the drop level, or it is 2 or
        // higher, the queue still holds minFrames frames and the NORM age is over the category's
        // limit. With level 6, category 6 is late at once, while category 3 with a limit of 400
        // waits for an age of 401. Categories 0 and 1 are not late either way, as the level does
        // not go below 2.
        late = category >= level ||
               (category >= 2 && frames >= x->config.minFrames && aDelay > x->config.dropLimit[category]);
        // A NORM packet below the top active category is sent even when late, so the highest
        // active layer gives way first. With top 5, a late packet of category 3 still goes out.
        keep = norm && category < top;
    }
    // This is the packet's own wait, used for the histogram and the log, as opposed to aDelay,
    // which drives the decision.
    const uint32_t age = now > e.feedTime ? (uint32_t)((now - e.feedTime) / kMs) : 0;
    bool sent = false;
    uint32_t result = 0;
    if (late && !keep) {
        if (norm)
            x->normDrops.fetch_add(1, std::memory_order_relaxed);
        const Rates r = ReadRates(x, now);
        ZET_RS_LOG_PACKET(x, e.srcId, q->priority, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_DROP,
                          "%s Drop (release): len %4u, seq# %u, srcId %u, category %u, prio %u, dropLevel %u, "
                          "p-delay %4u, a-delay %4u  BR: av %4u, rx %4u, tx %4u, txInst %4u",
                          x->label, e.nBytes, e.seqNum, e.srcId, category, q->priority, level, pDelay, age, r.av, r.rx,
                          r.tx, r.txInst);
        if (!Release(x, &e, stop))
            return {0, true};
    } else {
        // The send callback may destroy the shaper as well, so the flag is checked before x is
        // used again. A refused send leaves sent false: it charges no bytes and, for the top NORM
        // category, counts toward lowering the drop level.
        const ZetBool ok = x->send(x->context, e.packet, q->priority, e.rtpTs);
        if (stop->load())
            return {0, true};
        if (ok) {
            sent = true;
            result = e.nBytes;
            if (gZetRateShaperSettings.delayStatsEnabled.load(std::memory_order_relaxed))
                ZetRateShaperRecordDelay(ZET_RATE_SHAPER_HISTOGRAM_TX_QUEUE, age);
            ZetRateTrackerUpdate(&x->tx, e.nBytes * 8, now);
            ZetRateTrackerUpdate(&x->txInst, e.nBytes * 8, now);
            {
                ZetMutexGuard hold(&x->lock);
                x->lastSendTime = now;
            }
            if (e.srcId < ZET_RATE_SHAPER_SOURCES) {
                if (q->priority != ZET_RATE_SHAPER_PRIORITY_LOW) {
                    // Only a diagnostic: a low-priority packet is compared with the last number
                    // sent from the other queues. With 5000 sent last, number 3000 is logged
                    // because 5000 > 4024. Numbers from 64512 up are left out, since adding the
                    // lag would pass the 16-bit range.
                    x->lastSentSeq[e.srcId] = e.seqNum;
                } else if (e.seqNum < 65536 - kSeqLag && x->lastSentSeq[e.srcId] > e.seqNum + kSeqLag) {
                    ZET_RS_LOG_PACKET(x, e.srcId, q->priority, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_SEQNUM,
                                      "%s The low-priority packet's sequence number is more than %u behind (ssrc %u, "
                                      "low-prio sn %u, norm-prio sn %u)",
                                      x->label, kSeqLag, e.srcId, e.seqNum, x->lastSentSeq[e.srcId]);
                }
            }
            const Rates r = ReadRates(x, now);
            ZET_RS_LOG_PACKET(x, e.srcId, q->priority, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_SEND,
                              "%s Send: len %4u, seq# %4u, srcId %3u, category %u, prio %u, packets %u, p-delay %u, "
                              "a-delay %u  BR: av %4u, rx %4u, tx %4u, txInst %4u",
                              x->label, e.nBytes, e.seqNum, e.srcId, category, q->priority, Count(q), pDelay, age, r.av,
                              r.rx, r.tx, r.txInst);
        }
    }
    // Only NORM packets of the top active category move the level down. One that is sent clears
    // the clock and one that is not starts it. When more than 250 ms pass without a send in
    // between, the level drops by one and both clocks are cleared, so a further step needs a new
    // period. It stops at 2.
    if (norm && category == top) {
        uint32_t lowered = 0;
        {
            ZetMutexGuard hold(&x->lock);
            if (sent) {
                x->lowerSince = 0;
            } else if (x->lowerSince == 0) {
                x->lowerSince = now;
                x->raiseSince = 0;
            } else if (now - x->lowerSince > kLevelPeriod && x->dropLevel > 2) {
                x->dropLevel -= 1;
                x->lowerSince = x->raiseSince = 0;
                lowered = x->dropLevel;
            }
        }
        // The new level is carried out of the shaper lock so that the erase holds only the queue's
        // lock. Going from 8 to 7 erases the waiting packets of category 7 and up, which would be
        // late at this level anyway.
        if (lowered != 0) {
            uint32_t bytes = 0;
            const uint32_t erased = QueueEraseAttribute(x, q, Erase::Category, lowered, &bytes);
            ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_DROP,
                       "%s Drop level set to %u, %u packets erased from queue %u", x->label, lowered, erased,
                       q->priority);
        }
    }
    UpdateQueueStats(x, q, now);
    return {result, false};
}

// The highest index wins, the same order PredictedDelay assumes. Erased entries still count, so a
// queue holding nothing else is served until they have been released.
Queue *FirstQueued(Shaper *x) {
    for (uint32_t p = ZET_RATE_SHAPER_QUEUES; p-- > 0;)
        if (Count(&x->queues[p]) > 0)
            return &x->queues[p];
    return nullptr;
}

// This ends a run with the timer idle, so the next feed goes through StartTimer and schedules it
// anew. The flag pointer is cleared because it points into the stack of the run that is about to
// return.
void NotReset(Shaper *x) {
    ZetMutexGuard hold(&x->lock);
    x->estimatedSendTime = 0;
    x->timerRunning = ZET_FALSE;
    ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_TIMER, "%s Timer not reset: no more packets to send", x->label);
    x->destructed.store(nullptr);
}

// The caller must have ruled out a zero rate. The product is 64 bits wide: 1,250 bytes at
// 100,000,000 bit/s are 10,000 bits * 1,000,000,000 / 100,000,000 = 100,000 ns, or 0.1 ms.
ZetTime BitsTime(uint32_t bytes, uint32_t rate) { return (ZetTime)((uint64_t)(uint32_t)(bytes * 8) * kSecond / rate); }

// A run first deals with stops and requested flushes, then either goes on waiting or sends until
// the virtual send time is ahead of the clock, and finally schedules the next run or goes idle.
// After any false or stop result from a helper it returns at once, without taking a lock or
// clearing the flag pointer, because the shaper may no longer exist.
void TimerCallback(ZetTimer *, void *data) {
    Shaper *x = static_cast<Shaper *>(data);
    const ZetTime start = Now(x);
    StopFlag stop{ZET_FALSE};
    {
        ZetMutexGuard hold(&x->lock);
        // Runs do not overlap, and each normal way out clears the pointer again, so it must be
        // null here. Once it is published, Destruct can reach this run's flag.
        ZET_ASSERT(x->destructed == NULL);
        x->destructed.store(&stop);
    }
    if (!AnyQueued(x))
        return NotReset(x);
    // ZetRateShaperStop only sets the flag. The queued packets are handed back here, in the next
    // timer run.
    if (x->stopped.load()) {
        if (!FlushAll(x, &stop))
            return;
        return NotReset(x);
    }
    for (Queue &q : x->queues) {
        // The request is cleared after the flush and not before, and only for the queue that was
        // flushed. The other queues go on to be sent in this same run.
        if (q.flushRequested.load()) {
            if (!FlushQueue(x, &q, &stop))
                return;
            q.flushRequested.store(ZET_FALSE);
        }
    }
    if (!AnyQueued(x))
        return NotReset(x);
    ZetTime now = start;
    if (x->lastStatusTime == 0 ||
        now - x->lastStatusTime >= (ZetTime)gZetRateShaperSettings.statusIntervalMs.load() * kMs)
        LogStatus(x, now);

    ZetTime delay;
    {
        ZetMutexGuard hold(&x->lock);
        const uint32_t rate = Rate(x);
        if (x->watching) {
            // While watching, the send time is worked out afresh from the last send and the bytes
            // of the last burst. A burst of 12,500 bytes at 100,000 bit/s means waiting one
            // second. If the rate rises to 1,000,000, the next step finds 100 ms instead and sends
            // earlier. With a zero rate the time stays one step ahead, so the watch goes on until
            // a rate is set.
            const ZetTime next = rate == 0 ? now + kWatchStep : x->lastSendTime + BitsTime(x->burst, rate);
            // Strictly ahead: a send time equal to now is due, else the timer would
            // be scheduled again at the same instant without end.
            if (next > now) {
                const ZetTime expiry = std::min(next, now + kWatchStep);
                x->estimatedSendTime = expiry;
                ScheduleTimer(x, expiry, now);
                ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_WATCH,
                           "%s WATCH CONT: rev %lld.%09ld, sched %lld.%09ld, avBw %u", x->label, Seconds(next),
                           Nanos(next), Seconds(expiry), Nanos(expiry), rate / 1000);
                x->destructed.store(nullptr);
                return;
            }
            x->watching = ZET_FALSE;
            ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_WATCH,
                       "%s WATCH OFF :  rev %lld.%09ld, sched %lld.%09ld, avBw %u", x->label, Seconds(next),
                       Nanos(next), Seconds(x->scheduledExpiry), Nanos(x->scheduledExpiry), rate / 1000);
            delay = now - next;
        } else {
            delay = now - x->estimatedSendTime;
        }
        // How long after its scheduled expiry the timer really fired, never below zero. It feeds
        // the skew histogram and the late warning but does not change the pacing.
        const ZetTime lateness =
            now == 0 || x->scheduledExpiry == 0 ? 0 : std::max<ZetTime>(0, now - x->scheduledExpiry);
        if (gZetRateShaperSettings.delayStatsEnabled.load(std::memory_order_relaxed))
            ZetRateShaperRecordDelay(ZET_RATE_SHAPER_HISTOGRAM_TIMER_SKEW, (uint32_t)(lateness / kMs));
        ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_TIMER,
                   "%s Timer wake-up: estimated %lld.%09ld, now %lld.%09ld, delay %d.%03d ms", x->label,
                   Seconds(x->estimatedSendTime), Nanos(x->estimatedSendTime), Seconds(now), Nanos(now),
                   (int)(delay / kMs), (int)(std::abs(delay) / 1000 % 1000));
        if (lateness > kLateWake) {
            const bool warn = lateness > (ZetTime)gZetRateShaperSettings.timerDelayWarningMs.load() * kMs;
            ZET_RS_LOG(x, warn ? ZET_LOG_LEVEL_WARNING : ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_TIMER,
                       "%s Timer delay: scheduled %lld.%09ld, now %lld.%09ld, delay %d.%03d ms", x->label,
                       Seconds(x->scheduledExpiry), Nanos(x->scheduledExpiry), Seconds(now), Nanos(now),
                       (int)(lateness / kMs), (int)(lateness / 1000 % 1000));
        }
        // A new burst begins. The previous one had to survive until here because the watch steps
        // compute their wait from it.
        x->burst = 0;
    }

    ZetTime expiry = 0;
    uint32_t burst = 0;
    while (Queue *q = FirstQueued(x)) {
        now = Now(x);
        // A stop may arrive in the middle of a run, also from the send callback, so it is checked
        // before each packet.
        if (x->stopped.load()) {
            if (!FlushAll(x, &stop))
                return;
            break;
        }
        const uint32_t rate = Rate(x);
        // Nothing can be paced at rate zero, and BitsTime would divide by it. The queue is left
        // alone and looked at again 10 ms later.
        if (rate == 0) {
            expiry = now + kWatchStep;
            break;
        }
        const SendResult sent = SendPacket(x, q, now, &stop);
        if (sent.stop)
            return;
        const ZetTime t2 = Now(x);
        if (t2 - now > kSlowSend)
            ZET_RS_LOG(x, ZET_LOG_LEVEL_WARNING, ZET_RS_LOG_TIMER, "%s Sending a packet took %u msec", x->label,
                       (uint32_t)((t2 - now) / kMs));
        if (sent.bytes > 0) {
            if (gZetRateShaperSettings.delayStatsEnabled.load(std::memory_order_relaxed))
                ZetRateShaperRecordDelay(ZET_RATE_SHAPER_HISTOGRAM_SEND_CB, (uint32_t)((t2 - now) / kMs));
            PrintDelayStats_(x->allocator, t2);
        }
        // One run may not keep the timer busy for more than 250 ms, however slow the callbacks
        // are. It continues 10 ms later, and now is moved up to t2 so that the wait below is
        // measured from the present.
        if (t2 - start > kRunLimit) {
            ZET_RS_LOG(x, ZET_LOG_LEVEL_WARNING, ZET_RS_LOG_TIMER,
                       "%s Callback has been executing for %u msec, breaking out", x->label,
                       (uint32_t)((t2 - start) / kMs));
            expiry = t2 + kWatchStep;
            now = t2;
            break;
        }
        burst += sent.bytes;
        {
            ZetMutexGuard hold(&x->lock);
            x->burst = burst;
            // The virtual send time advances with the bytes sent, not with the clock, so a late
            // run catches up. With 1,250-byte packets at 100,000,000 bit/s each adds 0.1 ms. A run
            // that wakes 1 ms late sends eleven of them, if sending took no time, before expiry
            // passes the clock.
            expiry = x->estimatedSendTime + BitsTime(burst, rate);
        }
        now = t2;
        // A packet that was due exactly now, or a run that only released
        // packets, goes on: stopping there would leave the queue stranded.
        if (expiry > t2)
            break;
    }

    ZetMutexGuard hold(&x->lock);
    x->maxBurst = std::max(x->maxBurst, burst);
    // The queues ran dry with the send time already past, so the timer goes idle. These are the
    // steps of NotReset, written out because it would take the lock already held here. If expiry
    // is still ahead, a run is scheduled even with empty queues, and a packet fed meanwhile waits
    // its turn in the pace.
    if (expiry == 0 || expiry <= now) {
        x->estimatedSendTime = 0;
        x->timerRunning = ZET_FALSE;
        ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_TIMER, "%s Timer not reset: no more packets to send", x->label);
        x->destructed.store(nullptr);
        return;
    }
    // A computed wait of 400 ms becomes a first step of 10 ms with watching set. The following
    // runs then decide from the current rate whether to go on waiting.
    if (expiry - now > kWatchAbove) {
        const ZetTime sleep = expiry - now;
        ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_WATCH, "%s WATCH ON  : sleep %u.%02u, avBw %u", x->label,
                   (uint32_t)(sleep / kMs), (uint32_t)(sleep / 10000 % 100), Rate(x) / 1000);
        expiry = now + kWatchStep;
        x->watching = ZET_TRUE;
    }
    // Waking 50 microseconds early leaves room for timer delay. The test keeps the subtraction
    // from going below zero.
    if (expiry > kEarlyWake)
        expiry -= kEarlyWake;
    const ZetTime previous = x->estimatedSendTime;
    x->estimatedSendTime = expiry;
    // The minimum interval delays the timer but not the virtual send time, so the time lost is
    // made up by a larger burst in the next run.
    const ZetTime timerAt =
        std::max(expiry, now + (ZetTime)gZetRateShaperSettings.minTimerIntervalMs.load() * kMs);
    const ZetTime fromPrevious = expiry - previous, fromNow = expiry - now;
    ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_TIMER,
               "%s Timer: sent %u, est %lld.%09ld (%u.%02u ms from previous, %u.%02u ms from now), expiry %lld.%09ld",
               x->label, burst, Seconds(expiry), Nanos(expiry), (uint32_t)(fromPrevious / kMs),
               (uint32_t)(fromPrevious / 10000 % 100), (uint32_t)(fromNow / kMs), (uint32_t)(fromNow / 10000 % 100),
               Seconds(timerAt), Nanos(timerAt));
    ScheduleTimer(x, timerAt, now);
    x->destructed.store(nullptr);
}

// Builds one queue; false with nothing left on failure.
bool QueueConstruct(Queue *q, uint32_t priority, uint32_t capacity, bool keepStats, ZetAllocator *allocator) {
    q->capacity = capacity;
    q->priority = priority;
    q->allocator = allocator;
    q->readPos = q->writePos = 0;
    // One slot more than the capacity, as the full test in Push needs. A null ring also marks a
    // queue as not built, and QueueDestruct relies on that.
    q->ring = static_cast<Entry *>(ZetAllocatorAllocate(allocator, (ZetSizeT)Slots(q) * sizeof(Entry)));
    if (q->ring == nullptr)
        return false;
    if (ZetMutexConstruct(&q->lock) == nullptr) {
        ZetAllocatorDeallocate(allocator, q->ring, (ZetSizeT)Slots(q) * sizeof(Entry));
        q->ring = nullptr;
        return false;
    }
    // The statistics trackers exist only with keepStats. Code that updates or reads them must
    // check the setting first, and QueueDestruct must be given the same value.
    if (keepStats)
        for (ZetRateTracker *t : {&q->pDelayTracker, &q->aDelayTracker, &q->framesTracker, &q->packetsTracker})
            ZetRateTrackerConstruct(t, kSecond, allocator);
    return true;
}

void QueueDestruct(Queue *q, bool keepStats) {
    if (q->ring == nullptr)
        return;
    if (keepStats)
        for (ZetRateTracker *t : {&q->pDelayTracker, &q->aDelayTracker, &q->framesTracker, &q->packetsTracker})
            ZetRateTrackerDestruct(t);
    ZetMutexDestruct(&q->lock);
    ZetAllocatorDeallocate(q->allocator, q->ring, (ZetSizeT)Slots(q) * sizeof(Entry));
    q->ring = nullptr;
}

void ClearRecord(Shaper *x) {
    // The record holds atomics: clear it field by field where they are.
    memset(static_cast<void *>(x), 0, sizeof(*x));
    x->rate.store(0);
    x->normDrops.store(0);
    x->stopped.store(ZET_FALSE);
    x->constructed.store(ZET_FALSE);
    x->destructed.store(nullptr);
    for (Queue &q : x->queues)
        q.flushRequested.store(ZET_FALSE);
}

bool QueueIndexValid(Shaper *x, uint32_t priority) {
    // The acquire load pairs with the release store at the end of construction, so whoever sees
    // the flag set also sees the finished queues and locks.
    return x->constructed.load(std::memory_order_acquire) && priority < ZET_RATE_SHAPER_QUEUES;
}

} // namespace

ZetRateShaper *ZetRateShaperConstructDisabled(ZetRateShaper *shaper) {
    // With constructed left clear, feeds are refused, lengths read zero, and Start, Stop and
    // Destruct return at once. No ring, lock or timer is created, so there is nothing to tear
    // down.
    ClearRecord(shaper);
    shaper->stopped.store(ZET_TRUE);
    return shaper;
}

ZetRateShaper *ZetRateShaperConstruct(ZetRateShaper *shaper, const ZetRateShaperConfig *config,
                                      ZetTimerManager *timerManager, void *context, ZetRateShaperSendCallback send,
                                      ZetRateShaperDropCallback drop, ZetAllocator *allocator) {
    // A capacity of zero is not a failure: the caller gets a non-null, disabled shaper that
    // accepts no packets.
    if (config->capacity == 0)
        return ZetRateShaperConstructDisabled(shaper);
    Shaper *x = shaper;
    ClearRecord(x);
    x->send = send;
    x->drop = drop;
    x->context = context;
    x->allocator = allocator;
    x->timerManager = timerManager;
    x->rate.store(kStartRate);
    x->dropLevel = kTopLevel;
    x->kind = 5;
    ZetStrLCpy(x->kindLabel, "invalid", sizeof(x->kindLabel));
    x->config = *config;
    // Each limit is kept as a rounded percentage of category 7's, so that a later delay budget can
    // scale them all. A limit of 200 against 600 gives (20,000 + 300) / 600 = 33. If category 7's
    // limit is zero, the percentages are zero.
    const uint32_t limit7 = config->dropLimit[7];
    for (uint32_t c = 0; c < ZET_RATE_SHAPER_CATEGORIES; ++c)
        x->dropPercent[c] = limit7 == 0 ? 0 : (config->dropLimit[c] * 100 + limit7 / 2) / limit7;
    uint32_t built = 0;
    bool ok = true;
    // The loop also counts the queue that failed. QueueConstruct has already cleaned that one up,
    // so the count is taken back by one below and the unwinding covers only finished queues.
    for (; built < ZET_RATE_SHAPER_QUEUES && ok; ++built)
        ok = QueueConstruct(&x->queues[built], built, config->capacity, config->keepStats, allocator);
    if (!ok)
        --built;
    bool locks = false;
    if (ok) {
        ZetRateTrackerConstruct(&x->rx, 2 * kSecond, allocator);
        ZetRateTrackerConstruct(&x->tx, kSecond, allocator);
        ZetRateTrackerConstruct(&x->txInst, 60 * kMs, allocator);
        ok = ZetMutexConstruct(&x->flushLock) != nullptr;
        if (ok && ZetMutexConstruct(&x->lock) == nullptr) {
            ZetMutexDestruct(&x->flushLock);
            ok = false;
        }
        // Remembers that both mutexes exist. If only the timer fails afterwards, the unwinding has
        // to destroy them.
        locks = ok;
        if (ok && ZetTimerConstruct(&x->timer, TimerCallback, x, timerManager) == nullptr)
            ok = false;
    }
    if (!ok) {
        ZET_RS_LOG(x, ZET_LOG_LEVEL_ERROR, ZET_RS_LOG_MAIN, "%s Rate Shaper construction failed", x->label);
        if (locks) {
            ZetMutexDestruct(&x->lock);
            ZetMutexDestruct(&x->flushLock);
        }
        // The three rate trackers are built only after all queues, so a full count is the sign
        // that they exist.
        if (built == ZET_RATE_SHAPER_QUEUES)
            for (ZetRateTracker *t : {&x->rx, &x->tx, &x->txInst})
                ZetRateTrackerDestruct(t);
        while (built-- > 0)
            QueueDestruct(&x->queues[built], config->keepStats);
        return nullptr;
    }
    // Published last, because other calls use the record as soon as they see the flag.
    // ZetRateShaperResetThreshold checks it too and would do nothing if called earlier.
    x->constructed.store(ZET_TRUE, std::memory_order_release);
    ZetRateShaperResetThreshold(x, ZET_RATE_SHAPER_THRESHOLD_ALL);
    return x;
}

void ZetRateShaperDestruct(ZetRateShaper *shaper) {
    Shaper *x = shaper;
    if (!x->constructed.load(std::memory_order_acquire))
        return;
    {
        // A run clears its flag pointer under this lock, so holding it here keeps the flag on that
        // run's stack alive between the load and the store.
        ZetMutexGuard hold(&x->lock);
        if (StopFlag *flag = x->destructed.load())
            flag->store(ZET_TRUE);
    }
    x->stopped.store(ZET_TRUE);
    // The timer goes first, then the flush, because the flush still needs the queues, their locks
    // and the flush lock. The packets left over reach the drop callback before the memory behind
    // them is released.
    ZetTimerDestruct(&x->timer);
    FlushAll(x, nullptr);
    for (Queue &q : x->queues)
        QueueDestruct(&q, x->config.keepStats);
    for (ZetRateTracker *t : {&x->rx, &x->tx, &x->txInst})
        ZetRateTrackerDestruct(t);
    x->constructed.store(ZET_FALSE);
    ZetMutexDestruct(&x->lock);
    ZetMutexDestruct(&x->flushLock);
}

void ZetRateShaperStart(ZetRateShaper *shaper) {
    Shaper *x = shaper;
    if (!x->constructed.load(std::memory_order_acquire))
        return;
    x->normDrops.store(0);
    {
        ZetMutexGuard hold(&x->lock);
        // Starting forgets what was learned about load: the level returns to 8, the categories
        // count as not seen and both clocks restart. Packets already queued are left alone.
        x->raiseSince = x->lowerSince = 0;
        x->dropLevel = kTopLevel;
        memset(x->activity, 0, sizeof(x->activity));
    }
    for (Queue &q : x->queues) {
        ZetMutexGuard hold(&q.lock);
        q.peakADelay = q.peakPDelay = q.peakPackets = q.peakFrames = 0;
    }
    x->stopped.store(ZET_FALSE);
}

void ZetRateShaperStop(ZetRateShaper *shaper) {
    Shaper *x = shaper;
    if (!x->constructed.load(std::memory_order_acquire) || x->stopped.load())
        return;
    // New feeds are refused from here on, but the queues are not emptied in this call. The next
    // timer run does that, so the drop callbacks may come after the return.
    x->stopped.store(ZET_TRUE);
    x->normDrops.store(0);
    ZetMutexGuard hold(&x->lock);
    x->congested = ZET_FALSE;
}

void ZetRateShaperFlush(ZetRateShaper *shaper) {
    Shaper *x = shaper;
    if (!x->constructed.load(std::memory_order_acquire))
        return;
    // Unlike Stop, this empties the queues before returning, after the timer has been stopped. The
    // shaper then stays stopped until Start is called.
    x->stopped.store(ZET_TRUE);
    ZetTimerStop(&x->timer);
    {
        // The timer is idle now: a later Start and feed must schedule it again.
        ZetMutexGuard hold(&x->lock);
        x->timerRunning = ZET_FALSE;
        x->estimatedSendTime = 0;
    }
    FlushAll(x, nullptr);
}

// A false result means the packet was not queued, and the drop callback is not called for it.
// Stale categories and the drop level are updated even for a packet that is then dropped.
ZetBool ZetRateShaperFeedPacket(ZetRateShaper *shaper, void *packet, uint32_t nBytes, uint32_t rtpTs, uint16_t seqNum,
                                uint32_t priority, uint32_t dropCategory, uint32_t srcId) {
    Shaper *x = shaper;
    if (!QueueIndexValid(x, priority))
        return ZET_FALSE;
    const ZetTime now = Now(x);
    Queue *q = &x->queues[priority];
    // These measures describe the queue before the new packet joins it, and all later decisions in
    // this call use them. For 41 packets in a ring of 50, fill is 82.
    const uint32_t packets = Count(q);
    const uint32_t pDelay = PredictedDelay(x, priority);
    const uint32_t aDelay = NormAge(x, now);
    const uint32_t fill = packets * 100 / q->capacity;
    if (x->stopped.load()) {
        ZET_RS_LOG_PACKET(x, srcId, priority, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_FEED,
                          "%s Failed to feed packet: seq# %4u, srcId %3u (Rate Shaper is stopped)", x->label, seqNum,
                          srcId);
        return ZET_FALSE;
    }
    if (dropCategory >= ZET_RATE_SHAPER_CATEGORIES) {
        ZET_RS_LOG(x, ZET_LOG_LEVEL_ERROR, ZET_RS_LOG_FEED, "%s Invalid drop category %u", x->label, dropCategory);
        return ZET_FALSE;
    }
    // The receive rate counts what is offered, including packets dropped below, but not those
    // refused because of a stop or an invalid category.
    ZetRateTrackerUpdate(&x->rx, nBytes * 8, now);
    const Rates r = ReadRates(x, now);

    uint32_t level;
    {
        ZetMutexGuard hold(&x->lock);
        x->activity[dropCategory] = {now, ZET_TRUE};
        // Only packets of category 0 or 1 make other categories age. If all traffic pauses, the
        // higher ones stay active until such a packet arrives and finds them unseen for more than
        // a second.
        if (dropCategory <= 1)
            for (ZetRateShaperCategoryActivity &a : x->activity)
                if (now - a.lastSeen > kSecond)
                    a.active = ZET_FALSE;
        // This is the way back up. Once the NORM age has stayed below the limit of the category at
        // the drop level for more than 250 ms, that category is let in again and the level rises
        // by one. Starting this clock clears the lowering one, and the reverse holds in
        // SendPacket. The test against 8 also keeps the index within the categories that have
        // limits.
        if (priority == ZET_RATE_SHAPER_PRIORITY_NORM && dropCategory >= 2 && x->dropLevel < kTopLevel) {
            if (aDelay >= x->config.dropLimit[x->dropLevel]) {
                x->raiseSince = 0;
            } else if (x->raiseSince == 0) {
                x->raiseSince = now;
                x->lowerSince = 0;
            } else if (now - x->raiseSince > kLevelPeriod) {
                x->dropLevel += 1;
                x->raiseSince = x->lowerSince = 0;
                ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_DROP, "%s Drop level set to %u", x->label, x->dropLevel);
            }
        }
        level = x->dropLevel;
    }

    bool dropAtFeed = false, thin = true;
    if (priority == ZET_RATE_SHAPER_PRIORITY_LOW) {
        thin = false;
        // Low-priority packets have three grounds for dropping: the level, the age limit, or a
        // predicted delay over 500 ms while sending already uses more than 95 percent of the rate.
        // At 10,000,000 bit/s the last means above 9,500,000. The products are 64 bits wide
        // because rate * 95 passes 32 bits at about 45 Mbit/s.
        dropAtFeed = x->config.dropOnFeed &&
                     (dropCategory >= level || aDelay > x->config.dropLimit[dropCategory] ||
                      (pDelay > 500 && (uint64_t)ZetRateTrackerGetRateAt(&x->tx, now) * 100 > (uint64_t)Rate(x) * 95));
    } else if (priority == ZET_RATE_SHAPER_PRIORITY_NORM) {
        // On the NORM queue only the level counts at feed time, as age is judged when the packet
        // is sent. High-priority packets are not dropped by this step.
        dropAtFeed = x->config.dropOnFeed && dropCategory >= level;
    }
    ZetBool accepted = ZET_FALSE;
    if (dropAtFeed) {
        ZET_RS_LOG_PACKET(
            x, srcId, priority, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_DROP,
            "%s Drop (feed): len %4u, seq# %u, srcId %u, category %u, prio %u, dropLevel %u, p-delay %4u, "
            "a-delay %4u, thresh %u, avBw %4u, rxBr %u, txBr %4u",
            x->label, nBytes, seqNum, srcId, dropCategory, priority, level, pDelay, aDelay,
            x->config.dropLimit[dropCategory], r.av, r.rx, r.tx);
    } else {
        // Thinning erases waiting packets of category 2 and up when both delays are too long or
        // the ring is more than 80 percent full. Erased entries keep their slots until popped, so
        // this shortens the delay but does not make room for the push. The new packet is added
        // afterwards and is not affected.
        if (thin && ((aDelay > x->config.dropLimit[2] && pDelay > x->config.thinDelay) || fill > 80)) {
            uint32_t bytes = 0;
            const uint32_t erased = QueueEraseAttribute(x, q, Erase::Category, 2, &bytes);
            if (erased > 0)
                ZET_RS_LOG(
                    x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_CLEAN,
                    "%s Queue %u thinned, %u packets removed. p-delay %u -> %u, a-delay %u -> %u  BR: av %4u, rx "
                    "%4u, tx %4u, txInst %4u",
                    x->label, priority, erased, pDelay, PredictedDelay(x, priority), aDelay, AgeMs(q, now), r.av, r.rx,
                    r.tx, r.txInst);
        }
        const Entry entry = {packet, nBytes, rtpTs, (uint8_t)dropCategory, now, ZET_FALSE, srcId, seqNum};
        if (Push(x, q, &entry)) {
            accepted = ZET_TRUE;
            ZET_RS_LOG_PACKET(x, srcId, priority, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_FEED,
                              "%s Feed: len %4u, seq# %4u, srcId %3u, category %u, prio %u, packets %4u, p-delay %4u, "
                              "a-delay %4u  BR: av %4u, rx %4u, tx %4u, txInst %4u",
                              x->label, nBytes, seqNum, srcId, dropCategory, priority, packets + 1, pDelay, aDelay,
                              r.av, r.rx, r.tx, r.txInst);
        } else if (priority != ZET_RATE_SHAPER_PRIORITY_LOW) {
            ZET_RS_LOG_PACKET(x, srcId, priority, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_DROP,
                              "%s Drop (overflow): len %4u, seq# %u, srcId %u, prio %u (p-delay %4u, a-delay %4u) avBw "
                              "%4u, rxBr %4u, txBr %4u",
                              x->label, nBytes, seqNum, srcId, priority, pDelay, aDelay, r.av, r.rx, r.tx);
        }
    }
    UpdateQueueStats(x, q, now);
    // Also reached when the packet was dropped. An idle timer then fires once, finds nothing
    // queued and goes idle again.
    StartTimer(x, now);
    return accepted;
}

uint32_t ZetRateShaperRemoveSource(ZetRateShaper *shaper, uint32_t priority, uint32_t srcId, uint32_t protectedRtpTs,
                                   uint16_t protectedSeqNum, uint32_t protectedDropCategory) {
    Shaper *x = shaper;
    if (!x->constructed.load(std::memory_order_acquire) || priority > ZET_RATE_SHAPER_PRIORITY_ALL)
        return 0;
    uint32_t total = 0;
    const uint32_t first = priority == ZET_RATE_SHAPER_PRIORITY_ALL ? 0 : priority;
    const uint32_t last = priority == ZET_RATE_SHAPER_PRIORITY_ALL ? ZET_RATE_SHAPER_QUEUES - 1 : priority;
    for (uint32_t p = first; p <= last; ++p) {
        Queue *q = &x->queues[p];
        const uint32_t sizeBefore = Bytes(q), delayBefore = PredictedDelay(x, p);
        uint32_t bytes = 0;
        // A matching packet must come from the source and have a category above the protected one.
        // With a zero protectedRtpTs that is enough. Otherwise it must also belong to another
        // frame and be older than the protected number. The signed 16-bit difference handles the
        // wrap: 65534 against 2 gives -4, so it counts as older and is erased.
        const uint32_t erased = EraseWhere(x, q, "SOURCE", &bytes, [&](const Entry *e) {
            if (e->srcId != srcId || e->dropCategory <= protectedDropCategory)
                return false;
            // A packet of the protected frame, or one at or after the protected
            // number, stays.
            return protectedRtpTs == 0 ||
                   (e->rtpTs != protectedRtpTs && (int16_t)(uint16_t)(e->seqNum - protectedSeqNum) < 0);
        });
        total += erased;
        if (ZetRateShaperPacketFilterPasses(-1, p))
            ZET_RS_LOG(
                x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_CLEAN,
                "%s %u packets (src %u) removed from queue %u. Protected: rtpTs %u, dropCat %u, seqNum %u. Size: "
                "%u -> %u, p-delay: %u -> %u",
                x->label, erased, srcId, p, protectedRtpTs, protectedDropCategory, protectedSeqNum, sizeBefore,
                Bytes(q), delayBefore, PredictedDelay(x, p));
    }
    return total;
}

void ZetRateShaperRemoveDuplicateSeqNum(ZetRateShaper *shaper, uint32_t priority, uint16_t seqNum) {
    Shaper *x = shaper;
    if (!QueueIndexValid(x, priority))
        return;
    Queue *q = &x->queues[priority];
    const uint32_t sizeBefore = Bytes(q), delayBefore = PredictedDelay(x, priority);
    uint32_t bytes = 0;
    // All queued entries with this number are erased and none is kept. A packet fed later under
    // the same number is not affected.
    const uint32_t erased = QueueEraseAttribute(x, q, Erase::SeqNum, seqNum, &bytes);
    if (erased > 0 && ZetRateShaperPacketFilterPasses(-1, priority))
        ZET_RS_LOG(
            x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_CLEAN,
            "%s: %u duplicated seq# %u removed from queue %u. Removed size: %u. Size: %u --> %u, p-delay: %u --> %u",
            x->label, erased, seqNum, priority, bytes, sizeBefore, Bytes(q), delayBefore, PredictedDelay(x, priority));
}

// This only leaves a request. The flush itself happens in the next timer run that finds something
// queued.
void ZetRateShaperRequestFlush(ZetRateShaper *shaper, uint32_t priority) {
    if (QueueIndexValid(shaper, priority))
        shaper->queues[priority].flushRequested.store(ZET_TRUE);
}

// No lock is taken and the timer is not rescheduled. A long wait notices the new rate at its next
// 10 ms step, while a shorter wait runs out as planned.
void ZetRateShaperSetRate(ZetRateShaper *shaper, uint32_t bitsPerSecond) { shaper->rate.store(bitsPerSecond); }

uint32_t ZetRateShaperGetRate(ZetRateShaper *shaper) { return shaper->rate.load(); }

void ZetRateShaperUpdateDropThresholds(ZetRateShaper *shaper, uint32_t delayBudgetMs) {
    if (!shaper->constructed.load(std::memory_order_acquire))
        return;
    ZetMutexGuard hold(&shaper->lock);
    // With the 33 percent from the construction example, a budget of 900 ms gives a limit of 297.
    // Categories 0 and 1 keep their configured limits.
    for (uint32_t c = 2; c < ZET_RATE_SHAPER_CATEGORIES; ++c)
        shaper->config.dropLimit[c] = delayBudgetMs * shaper->dropPercent[c] / 100;
}

uint32_t ZetRateShaperGetDropLimit(ZetRateShaper *shaper, uint32_t category) {
    if (category >= ZET_RATE_SHAPER_CATEGORIES)
        return 0;
    return shaper->config.dropLimit[category];
}

void ZetRateShaperRegisterThreshold(ZetRateShaper *shaper, uint32_t type, uint32_t value,
                                    ZetRateShaperThresholdCallback notify, void *context) {
    Shaper *x = shaper;
    if (!x->constructed.load(std::memory_order_acquire) || type >= ZET_RATE_SHAPER_THRESHOLD_ALL)
        return;
    ZetMutexGuard hold(&x->queues[ZET_RATE_SHAPER_PRIORITY_NORM].lock);
    // The type is also the index, so a second registration of the same type replaces the first.
    // The state starts as not crossed, and the listener hears nothing until a later push or pop
    // evaluates it. The NORM queue's lock keeps that evaluation from seeing a half-written record.
    x->thresholds[type] = {type, value, ZET_FALSE, notify, context};
    ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_THRESH, "%s Threshold registered: type %u, value %u", x->label, type,
               value);
}

void ZetRateShaperResetThreshold(ZetRateShaper *shaper, uint32_t type) {
    Shaper *x = shaper;
    if (!x->constructed.load(std::memory_order_acquire) || type > ZET_RATE_SHAPER_THRESHOLD_ALL)
        return;
    ZetMutexGuard hold(&x->queues[ZET_RATE_SHAPER_PRIORITY_NORM].lock);
    for (uint32_t i = 0; i < 3; ++i) {
        if (type != ZET_RATE_SHAPER_THRESHOLD_ALL && type != i)
            continue;
        ZetRateShaperThreshold *t = &x->thresholds[i];
        ZET_RS_LOG(x, ZET_LOG_LEVEL_DEBUG, ZET_RS_LOG_THRESH, "%s Threshold reset: type %u, value %u, crossed %u",
                   x->label, i, t->value, t->crossed);
        *t = {i, 0, ZET_FALSE, nullptr, nullptr};
    }
}

uint32_t ZetRateShaperGetQueueLength(ZetRateShaper *shaper, uint32_t priority) {
    return QueueIndexValid(shaper, priority) ? Count(&shaper->queues[priority]) : 0;
}

uint32_t ZetRateShaperGetQueueFill(ZetRateShaper *shaper, uint32_t priority, uint32_t *perMille, uint32_t *packets,
                                   uint32_t *bytes) {
    // The capacity of 1 keeps the divisions below valid when the queue does not exist or the
    // shaper is stopped, and all results are then zero. Otherwise 3 packets in a ring of 200 read
    // as 15 per mille and 1 percent.
    uint32_t count = 0, len = 0, capacity = 1;
    if (QueueIndexValid(shaper, priority) && !shaper->stopped.load()) {
        Queue *q = &shaper->queues[priority];
        ZetMutexGuard hold(&q->lock);
        count = CountLocked(q);
        len = q->len;
        capacity = q->capacity;
    }
    if (perMille != nullptr)
        *perMille = count * 1000 / capacity;
    if (packets != nullptr)
        *packets = count;
    if (bytes != nullptr)
        *bytes = len;
    return count * 100 / capacity;
}

uint32_t ZetRateShaperGetQueueDelay(ZetRateShaper *shaper, uint32_t priority, uint32_t selector, uint32_t type,
                                    ZetTime now) {
    Shaper *x = shaper;
    if (!QueueIndexValid(x, priority) || x->stopped.load())
        return 0;
    Queue *q = &x->queues[priority];
    if (Count(q) == 0)
        return 0;
    const bool age = selector == ZET_RATE_SHAPER_DELAY_AGE;
    const uint32_t current = age ? AgeMs(q, now) : PredictedDelay(x, priority);
    // Without statistics the trackers were not built, so the current value is the answer whatever
    // type was asked for.
    if (!x->config.keepStats)
        return current;
    ZetRateTracker *tracker = age ? &q->aDelayTracker : &q->pDelayTracker;
    // Asking adds a sample, so the average and maximum include the present value. The peak does
    // not, since only UpdateQueueStats raises it.
    ZetRateTrackerUpdate(tracker, current, now);
    switch (type) {
    case ZET_RATE_SHAPER_DELAY_AVERAGE:
        return ZetRateTrackerGetAverageAt(tracker, now);
    case ZET_RATE_SHAPER_DELAY_MAXIMUM:
        return ZetRateTrackerGetMaxAt(tracker, now);
    case ZET_RATE_SHAPER_DELAY_PEAK: {
        ZetMutexGuard hold(&q->lock);
        return age ? q->peakADelay : q->peakPDelay;
    }
    default:
        return current;
    }
}

void ZetRateShaperGetQueueStats(ZetRateShaper *shaper, uint32_t priority, uint32_t selector, uint32_t type,
                                uint32_t *delay, uint32_t *packets, uint32_t *normDrops, uint32_t *dropLevel) {
    Shaper *x = shaper;
    *normDrops = x->normDrops.load();
    *delay = 0;
    *packets = 0;
    if (!QueueIndexValid(x, priority) || x->stopped.load() || !x->config.keepStats)
        return;
    Queue *q = &x->queues[priority];
    if (Count(q) == 0)
        return;
    const bool age = selector == ZET_RATE_SHAPER_DELAY_AGE;
    // A predicted delay at rate zero would read as the largest possible number, so nothing is
    // reported. The age does not depend on the rate and is still given.
    if (!age && Rate(x) == 0)
        return;
    const ZetTime now = Now(x);
    const uint32_t current = age ? AgeMs(q, now) : PredictedDelay(x, priority);
    ZetRateTracker *tracker = age ? &q->aDelayTracker : &q->pDelayTracker;
    {
        // The shaper lock is released before the queue's lock is taken, so the two are not held
        // together here.
        ZetMutexGuard state(&x->lock);
        *dropLevel = x->dropLevel;
    }
    ZetMutexGuard hold(&q->lock);
    const uint32_t count = CountLocked(q);
    ZetRateTrackerUpdate(tracker, current, now);
    ZetRateTrackerUpdate(&q->framesTracker, q->frames, now);
    ZetRateTrackerUpdate(&q->packetsTracker, count, now);
    switch (type) {
    case ZET_RATE_SHAPER_DELAY_AVERAGE:
        *delay = ZetRateTrackerGetAverageAt(tracker, now);
        break;
    case ZET_RATE_SHAPER_DELAY_MAXIMUM:
        *delay = ZetRateTrackerGetMaxAt(tracker, now);
        break;
    case ZET_RATE_SHAPER_DELAY_PEAK:
        *delay = age ? q->peakADelay : q->peakPDelay;
        break;
    default:
        *delay = current;
    }
    *packets = count;
}
