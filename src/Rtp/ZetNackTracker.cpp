// NACK tracker and send delay window. A number's status lives in slot
// s mod size; since the size divides 65536 the numbers on both sides of the
// wrap keep distinct slots. Log lines are DEBUG under "ZetRtpNack".
#include "Rtp/ZetNackTracker.h"

#include <algorithm>

#include "Os/ZetLog.h"
#include "Os/ZetNamedLogCategory.h"

namespace {

ZetNamedLogCategory gNackLog("ZetRtpNack");

using NackTrackerTracker = ZetNackTracker;

// (a - b) as a signed 16-bit serial distance.
int32_t NackTrackerDistance(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }

// The slot count of the status vector doubles as the window size, so no separate field has to be
// kept in step with it.
uint32_t Size(const NackTrackerTracker *t) { return (uint32_t)ZetVector_ZetUint32Size(&t->statuses); }
// The window is the Size(t) numbers ending at latestSeq, computed modulo 65536: latest 100 with
// size 64 starts at 37, and latest 10 starts at 65483.
uint16_t WindowStart(const NackTrackerTracker *t) { return (uint16_t)(t->latestSeq - Size(t) + 1); }
uint32_t &Slot(NackTrackerTracker *t, uint16_t seq) { return *ZetVector_ZetUint32At(&t->statuses, seq % Size(t)); }
uint32_t SlotValue(const NackTrackerTracker *t, uint16_t seq) {
    return *ZetVector_ZetUint32At(&t->statuses, seq % Size(t));
}

// Compares by serial distance, so 2 is newer than 65535 although it is numerically smaller.
bool Newer(uint16_t a, uint16_t b) { return NackTrackerDistance(a, b) > 0; }
// With size 64 and latest 100, number 36 is at distance 64 and too old, while 37 at distance 63 is
// still inside. The distance never exceeds 32767, so with sizes of 32768 and up nothing counts as
// too old.
bool OlderThanWindow(const NackTrackerTracker *t, uint16_t seq) {
    return NackTrackerDistance(t->latestSeq, seq) >= (int32_t)Size(t);
}
// The started test comes first because latestSeq is meaningless until a number has been taken in.
bool InWindow(const NackTrackerTracker *t, uint16_t seq) {
    return t->started && !OlderThanWindow(t, seq) && !Newer(seq, t->latestSeq);
}
// Both states count towards outstandingCount; they differ only in whether
// ZetNackTrackerAppendNackPackets has already listed the number.
bool IsRequest(uint32_t status) { return status == ZET_NACK_STATUS_REQUESTED || status == ZET_NACK_STATUS_SENT; }

// Also keeps the modulus in Slot from being zero. A size such as 100 has to be refused: 65500 and
// 0 are only 36 apart across the wrap, yet both would map to slot 0.
bool ValidSize(uint32_t size) { return size != 0 && size <= 65536 && 65536 % size == 0; }

// Empties a slot and takes it out of the counter it belonged to. The two counters must match the
// slots' contents, so code that changes a status adjusts them too.
void Drop(NackTrackerTracker *t, uint16_t seq) {
    uint32_t &status = Slot(t, seq);
    if (IsRequest(status))
        t->outstandingCount--;
    else if (status == ZET_NACK_STATUS_RECEIVED)
        t->receivedCount--;
    status = ZET_NACK_STATUS_NONE;
}

// Moves the window so that it ends at seq.
void MoveTo(NackTrackerTracker *t, uint16_t seq) {
    if (!t->started || Newer(seq, t->latestSeq)) {
        // Must run before latestSeq changes, since it works from the old window. With size 64,
        // moving from 100 to 103 empties 37 to 39, whose slots 101 to 103 then take over.
        ZetNackTrackerAdvanceWindow(t, (uint16_t)(seq - Size(t) + 1));
        // Set again even if the tracker was running, because a jump past the whole old window
        // resets it and clears the flag.
        t->started = ZET_TRUE;
        t->latestSeq = seq;
    }
}

bool EmitNack(uint32_t senderSsrc, uint32_t mediaSsrc, uint16_t pid, uint16_t blp,
              ZetVector_ZetRtcpSubpacket *subpackets) {
    ZetRtcpSubpacket nack;
    if (ZetRtcpRtpfbNackConstruct(&nack, senderSsrc, mediaSsrc, 0, 0) == nullptr)
        return false;
    const bool ok = ZetRtcpRtpfbNackSetPid(&nack, pid) && ZetRtcpRtpfbNackSetBlp(&nack, blp) &&
                    ZetVector_ZetRtcpSubpacketPushBack(subpackets, &nack);
    // Reached on success and failure alike, so the local subpacket is released on both paths.
    ZetRtcpSubpacketDestruct(&nack);
    if (ok)
        ZET_LOG_DEBUG(gNackLog.Get(), "Inserted NACK feedback packet: sender %lu source %lu seq %d subsequent 0x%04x.",
                      (unsigned long)senderSsrc, (unsigned long)mediaSsrc, (int)pid, (unsigned)blp);
    return ok;
}

} // namespace

ZetNackTracker *ZetNackTrackerConstruct(ZetNackTracker *tracker, uint32_t windowSize, ZetAllocator *allocator) {
    if (!ValidSize(windowSize))
        return nullptr;
    const ZetUint32 none = ZET_NACK_STATUS_NONE;
    if (ZetVector_ZetUint32Construct(&tracker->statuses, windowSize, &none, allocator) == nullptr)
        return nullptr;
    tracker->nackCounter = 0;
    tracker->earliestSeq = 0;
    tracker->latestSeq = 0;
    // Needs the status vector in place; it sets the remaining counters and flags.
    ZetNackTrackerReset(tracker);
    return tracker;
}

ZetNackTracker *ZetNackTrackerConstructCopy(ZetNackTracker *dst, const ZetNackTracker *src) {
    ZetVector_ZetUint32 statuses;
    if (ZetVector_ZetUint32ConstructCopy(&statuses, &src->statuses) == nullptr)
        return nullptr;
    *dst = *src;
    // The struct assignment has just copied the source's vector record, storage pointer included.
    // Putting the separate copy back keeps the two trackers from sharing one block and freeing it
    // twice.
    dst->statuses = statuses;
    return dst;
}

ZetNackTracker *ZetNackTrackerAssign(ZetNackTracker *dst, const ZetNackTracker *src) {
    if (dst == src)
        return dst;
    // Done before any other field is touched, so on failure the counters and sequence numbers of
    // dst stay as they were.
    if (ZetVector_ZetUint32Assign(&dst->statuses, &src->statuses) == nullptr)
        return nullptr;
    const ZetVector_ZetUint32 statuses = dst->statuses;
    *dst = *src;
    dst->statuses = statuses;
    return dst;
}

void ZetNackTrackerDestruct(ZetNackTracker *tracker) { ZetVector_ZetUint32Destruct(&tracker->statuses); }

uint32_t ZetNackTrackerGetWindowSize(const ZetNackTracker *tracker) { return Size(tracker); }

// The sequence numbers keep their old values; started and earliestValid being false is what stops
// them from being used.
void ZetNackTrackerReset(ZetNackTracker *tracker) {
    std::fill(tracker->statuses.begin, tracker->statuses.end, (ZetUint32)ZET_NACK_STATUS_NONE);
    tracker->outstandingCount = 0;
    tracker->receivedCount = 0;
    tracker->nackCounter = 0;
    tracker->started = ZET_FALSE;
    tracker->earliestValid = ZET_FALSE;
}

// Empties the slots before start but leaves latestSeq alone; MoveTo sets that afterwards. A start
// at or before the current window start changes nothing.
void ZetNackTrackerAdvanceWindow(ZetNackTracker *tracker, uint16_t start) {
    if (!tracker->started || !Newer(start, WindowStart(tracker)))
        return;
    // With start beyond latestSeq no old number survives, so everything is cleared at once. This
    // also zeroes nackCounter and stops the tracker until MoveTo restarts it.
    if (Newer(start, tracker->latestSeq)) {
        ZetNackTrackerReset(tracker);
        return;
    }
    for (uint16_t seq = WindowStart(tracker); seq != start; ++seq)
        Drop(tracker, seq);
}

// Returns ZET_FALSE only for a number older than the window; duplicates succeed without being
// counted again. A number can be new to the window, a gap inside it, or the answer to a pending
// request, and the last one also lowers outstandingCount.
ZetBool ZetNackTrackerPacketReceived(ZetNackTracker *t, uint16_t seq) {
    if (t->started && OlderThanWindow(t, seq)) {
        ZET_LOG_DEBUG(gNackLog.Get(), "Not tracking packet, s=%p, seq=%d: not in range (latest seen=%d)", (void *)t,
                      (int)seq, (int)t->latestSeq);
        return ZET_FALSE;
    }
    // The first packet sets the earliest number and a late, older one lowers it; the loss fraction
    // counts from here.
    if (!t->earliestValid || Newer(t->earliestSeq, seq))
        t->earliestSeq = seq;
    if (InWindow(t, seq)) {
        uint32_t &status = Slot(t, seq);
        if (status == ZET_NACK_STATUS_RECEIVED)
            return ZET_TRUE;
        if (status == ZET_NACK_STATUS_NONE) {
            status = ZET_NACK_STATUS_RECEIVED;
            t->receivedCount++;
            t->earliestValid = ZET_TRUE;
            return ZET_TRUE;
        }
    }
    // Reached by a number outside the window or one with a pending request. For the latter the
    // window stays put, as the number is not newer than latestSeq.
    MoveTo(t, seq);
    // The move may have pushed the earliest number out, so it is pulled up to the window start to
    // cover only numbers that still have a slot.
    if (!InWindow(t, t->earliestSeq))
        t->earliestSeq = WindowStart(t);
    uint32_t &status = Slot(t, seq);
    if (IsRequest(status))
        t->outstandingCount--;
    status = ZET_NACK_STATUS_RECEIVED;
    t->receivedCount++;
    t->earliestValid = ZET_TRUE;
    ZET_LOG_DEBUG(gNackLog.Get(),
                  "Missing or new packet received, s=%p, seq=%d, earliest=%d, latest=%d, received=%lu, needed=%lu",
                  (void *)t, (int)seq, (int)t->earliestSeq, (int)t->latestSeq, (unsigned long)t->receivedCount,
                  (unsigned long)t->outstandingCount);
    return ZET_TRUE;
}

// Marks a number as wanted; nothing is sent until ZetNackTrackerAppendNackPackets runs. A number
// ahead of latestSeq moves the window, and the numbers skipped on the way are not requested.
ZetBool ZetNackTrackerSendNack(ZetNackTracker *t, uint16_t seq) {
    if (t->started && OlderThanWindow(t, seq)) {
        ZET_LOG_DEBUG(gNackLog.Get(), "Not sending NACK for packet, s=%p, seq=%d: not in range (latest seen=%d)",
                      (void *)t, (int)seq, (int)t->latestSeq);
        return ZET_FALSE;
    }
    if (InWindow(t, seq)) {
        const uint32_t status = SlotValue(t, seq);
        if (status == ZET_NACK_STATUS_RECEIVED) {
            ZET_LOG_DEBUG(gNackLog.Get(), "Packet was already received, s=%p, seq=%d", (void *)t, (int)seq);
            return ZET_TRUE;
        }
        if (IsRequest(status)) {
            ZET_LOG_DEBUG(gNackLog.Get(), "Packet was already being NACKed, s=%p, seq=%d", (void *)t, (int)seq);
            return ZET_TRUE;
        }
    }
    MoveTo(t, seq);
    // The slot is known to be empty here: received and requested numbers have returned above, and
    // a move clears the slots it reuses. That makes the plain increment below correct.
    Slot(t, seq) = ZET_NACK_STATUS_REQUESTED;
    t->outstandingCount++;
    return ZET_TRUE;
}

// Withdraws a pending request and leaves a received status alone. Numbers outside the window are
// not an error.
ZetBool ZetNackTrackerClearNack(ZetNackTracker *t, uint16_t seq) {
    if (!t->started)
        return ZET_TRUE;
    if (!InWindow(t, seq)) {
        ZET_LOG_DEBUG(gNackLog.Get(), "Ignoring clear nack, s=%p, seq=%d: not in range (latest seen=%d)", (void *)t,
                      (int)seq, (int)t->latestSeq);
        return ZET_TRUE;
    }
    uint32_t &status = Slot(t, seq);
    if (IsRequest(status)) {
        status = ZET_NACK_STATUS_NONE;
        t->outstandingCount--;
    }
    return ZET_TRUE;
}

// Works on a half-open range: end itself is not cleared. A range lying wholly before the window
// returns at once.
ZetBool ZetNackTrackerClearNacks(ZetNackTracker *t, uint16_t first, uint16_t end) {
    if (!t->started || NackTrackerDistance(end, (uint16_t)(t->latestSeq - Size(t))) <= 0)
        return ZET_TRUE;
    if (OlderThanWindow(t, first))
        first = WindowStart(t);
    if (Newer(end, t->latestSeq))
        end = t->latestSeq;
    for (uint16_t seq = first; Newer(end, seq); ++seq)
        ZetNackTrackerClearNack(t, seq);
    return ZET_TRUE;
}

// Clears from the window start up to, but not including, seq; if seq is older than the window the
// loop does not run.
ZetBool ZetNackTrackerClearNacksBefore(ZetNackTracker *t, uint16_t seq) {
    if (!t->started)
        return ZET_TRUE;
    if (Newer(seq, t->latestSeq))
        seq = t->latestSeq;
    for (uint16_t n = WindowStart(t); Newer(seq, n); ++n)
        ZetNackTrackerClearNack(t, n);
    return ZET_TRUE;
}

ZetBool ZetNackTrackerIsNackPending(const ZetNackTracker *t, uint16_t seq) {
    return InWindow(t, seq) && IsRequest(SlotValue(t, seq)) ? ZET_TRUE : ZET_FALSE;
}

// Walks the window from oldest to newest and packs requests into pid and bitmask pairs. Requests
// already marked as sent are listed again on each call until they are received, cleared or leave
// the window.
ZetBool ZetNackTrackerAppendNackPackets(ZetNackTracker *t, uint32_t senderSsrc, uint32_t mediaSsrc,
                                        ZetVector_ZetRtcpSubpacket *subpackets) {
    if (!t->started || t->outstandingCount == 0)
        return ZET_TRUE;
    // Lets the walk stop at the last outstanding request instead of visiting the whole window.
    const uint32_t wanted = t->outstandingCount;
    uint32_t seen = 0;
    bool open = false;
    uint16_t pid = 0;
    uint16_t blp = 0;
    uint16_t seq = WindowStart(t);
    for (uint32_t i = 0; i < Size(t) && seen < wanted; ++i, ++seq) {
        uint32_t &status = Slot(t, seq);
        if (!IsRequest(status))
            continue;
        ++seen;
        if (status == ZET_NACK_STATUS_REQUESTED) {
            // Changed before the subpacket is built. If building fails, the number still counts as
            // a request, so the next call lists it again; nackCounter counts it just once.
            status = ZET_NACK_STATUS_SENT;
            t->nackCounter++;
        }
        const uint16_t after = (uint16_t)(seq - pid);
        if (open && after >= 1 && after <= 16) {
            // Bit n - 1 stands for pid + n. Requests 10, 12 and 26 give pid 10 with mask 0x8002;
            // 27 is 17 away and opens a new pair.
            blp = (uint16_t)(blp | 1u << (after - 1));
            continue;
        }
        if (open && !EmitNack(senderSsrc, mediaSsrc, pid, blp, subpackets))
            return ZET_FALSE;
        open = true;
        pid = seq;
        blp = 0;
    }
    // The loop emits a pair only when the next one opens, so the last is still pending here.
    if (open && !EmitNack(senderSsrc, mediaSsrc, pid, blp, subpackets))
        return ZET_FALSE;
    return ZET_TRUE;
}

// Returns the lost share as a 32-bit binary fraction. With earliest 10, latest 13 and three
// received, one of four is missing and the result is 0x40000000.
uint32_t ZetNackTrackerGetLossFraction(const ZetNackTracker *t) {
    if (!t->earliestValid)
        return 0;
    const uint64_t expected = (uint16_t)(t->latestSeq - t->earliestSeq) + 1u;
    // More received than expected cannot be a loss (the plain subtraction would wrap to "all lost").
    if (t->receivedCount >= expected)
        return 0;
    const uint64_t fraction = ((expected - t->receivedCount) << 32) / expected;
    // With nothing received the quotient is exactly 2^32, which would be cut to 0 without the cap.
    return (uint32_t)std::min<uint64_t>(fraction, 0xFFFFFFFFu);
}

ZetBool ZetNackTrackerSetWindowSize(ZetNackTracker *t, uint32_t windowSize) {
    const uint32_t oldSize = Size(t);
    if (windowSize == oldSize)
        return ZET_TRUE;
    if (!ValidSize(windowSize))
        return ZET_FALSE;
    const ZetUint32 none = ZET_NACK_STATUS_NONE;
    if (!t->started) {
        if (!ZetVector_ZetUint32Resize(&t->statuses, windowSize, &none))
            return ZET_FALSE;
        t->outstandingCount = 0;
        t->receivedCount = 0;
        t->earliestValid = ZET_FALSE;
        return ZET_TRUE;
    }
    ZetVector_ZetUint32 statuses;
    // The new slots are built aside, so a failed allocation leaves the tracker unchanged.
    if (ZetVector_ZetUint32Construct(&statuses, windowSize, &none, t->statuses.allocator) == nullptr)
        return ZET_FALSE;
    const uint32_t kept = std::min(oldSize, windowSize);
    t->outstandingCount = 0;
    t->receivedCount = 0;
    t->earliestValid = ZET_FALSE;
    // Only the newest numbers that fit both sizes are carried over. A slot depends on the size, so
    // each status is placed anew: shrinking 64 to 16 with latest 100 keeps 85 to 100, and 85 goes
    // from slot 21 to slot 5. The counters and the earliest received number are rebuilt along the
    // way.
    uint16_t seq = (uint16_t)(t->latestSeq - kept + 1);
    for (uint32_t i = 0; i < kept; ++i, ++seq) {
        const uint32_t status = SlotValue(t, seq);
        *ZetVector_ZetUint32At(&statuses, seq % windowSize) = status;
        if (IsRequest(status))
            t->outstandingCount++;
        if (status == ZET_NACK_STATUS_RECEIVED) {
            t->receivedCount++;
            if (!t->earliestValid)
                t->earliestSeq = seq;
            t->earliestValid = ZET_TRUE;
        }
    }
    ZetVector_ZetUint32Destruct(&t->statuses);
    // The tracker takes over the new storage, so the local record must not be destructed.
    t->statuses = statuses;
    return ZET_TRUE;
}

ZetRtpSendDelayWindow *ZetRtpSendDelayWindowConstruct(ZetRtpSendDelayWindow *window, uint32_t capacity,
                                                      ZetAllocator *allocator) {
    // A zero capacity would make the modulus in ZetRtpSendDelayWindowPush divide by zero.
    if (capacity == 0)
        return nullptr;
    window->storage = ZetContainers::AllocateArray<int64_t>(allocator, capacity);
    if (window->storage == nullptr)
        return nullptr;
    window->allocator = allocator;
    window->capacity = capacity;
    std::fill(window->storage, window->storage + capacity, 0);
    ZetRtpSendDelayWindowClear(window);
    return window;
}

ZetRtpSendDelayWindow *ZetRtpSendDelayWindowConstructCopy(ZetRtpSendDelayWindow *dst,
                                                          const ZetRtpSendDelayWindow *src) {
    if (ZetRtpSendDelayWindowConstruct(dst, src->capacity, src->allocator) == nullptr)
        return nullptr;
    // Both capacities are equal by now, so the assignment only copies and cannot fail.
    return ZetRtpSendDelayWindowAssign(dst, src) ? dst : nullptr;
}

ZetBool ZetRtpSendDelayWindowAssign(ZetRtpSendDelayWindow *dst, const ZetRtpSendDelayWindow *src) {
    if (dst == src)
        return ZET_TRUE;
    if (dst->capacity != src->capacity) {
        // Allocated before the old block is released, so on failure dst keeps its values. dst also
        // keeps its own allocator.
        int64_t *storage = ZetContainers::AllocateArray<int64_t>(dst->allocator, src->capacity);
        if (storage == nullptr)
            return ZET_FALSE;
        ZetContainers::DeallocateArray(dst->allocator, dst->storage, dst->capacity);
        dst->storage = storage;
        dst->capacity = src->capacity;
    }
    // The whole ring is copied, not just count values, because ZetRtpSendDelayWindowGetAt can read
    // every slot.
    std::copy(src->storage, src->storage + src->capacity, dst->storage);
    dst->count = src->count;
    dst->next = src->next;
    dst->maximum = src->maximum;
    return ZET_TRUE;
}

void ZetRtpSendDelayWindowDestruct(ZetRtpSendDelayWindow *window) {
    ZetContainers::DeallocateArray(window->allocator, window->storage, window->capacity);
    window->storage = nullptr;
}

// Once the ring is full the oldest value is overwritten. With capacity 3, pushing 5, 9, 1 and 2
// leaves 2, 9 and 1 in the slots.
ZetBool ZetRtpSendDelayWindowPush(ZetRtpSendDelayWindow *window, int64_t value) {
    // Covers every value since the last clear, including those already overwritten. It starts at
    // 0, so negative values alone leave it at 0.
    window->maximum = std::max(window->maximum, value);
    window->storage[window->next] = value;
    if (window->count < window->capacity)
        window->count++;
    window->next = (window->next + 1) % window->capacity;
    return ZET_TRUE;
}

uint32_t ZetRtpSendDelayWindowGetCount(const ZetRtpSendDelayWindow *window) { return window->count; }
uint32_t ZetRtpSendDelayWindowGetCapacity(const ZetRtpSendDelayWindow *window) { return window->capacity; }

// The index is a storage slot, not an age: slot 0 holds the oldest value only until the ring
// wraps.
int64_t ZetRtpSendDelayWindowGetAt(const ZetRtpSendDelayWindow *window, uint32_t slot) {
    return slot < window->capacity ? window->storage[slot] : 0;
}

int64_t ZetRtpSendDelayWindowGetAverage(const ZetRtpSendDelayWindow *window) {
    if (window->count == 0)
        return 0;
    // The values held fill slots 0 .. count - 1 until the ring is full.
    __extension__ __int128 sum = 0;
    // The 128-bit sum cannot overflow even with extreme 64-bit values, and the division truncates
    // towards zero.
    for (uint32_t i = 0; i < window->count; ++i)
        sum += window->storage[i];
    return (int64_t)(sum / window->count);
}

int64_t ZetRtpSendDelayWindowGetMaximum(const ZetRtpSendDelayWindow *window) { return window->maximum; }

// The stored values stay in place; with count at 0 the average ignores them, but reading by slot
// still returns them.
void ZetRtpSendDelayWindowClear(ZetRtpSendDelayWindow *window) {
    window->count = 0;
    window->next = 0;
    window->maximum = 0;
}
