// The rate-shaper group: index routing over five slots. Slots 3 and 4 are
// never built; their shaper records are disabled shapers, so a forwarded call
// is answered with 0 or a refusal, and their tracker calls reach the
// session-wide tracker.
#include "RateShaper/ZetRateShaperGroup.h"

namespace {

// Nanoseconds, and the window given to every tracker of the group. ZetRateTracker splits its
// window into 50 buckets, so each one covers 20 ms here.
constexpr ZetTime kRateShaperGroupSecond = 1000000000;
constexpr uint32_t kShaperSlots = 3; // slots that can hold a shaper

// Gate for the calls that need a live slot. The range test comes first so that slots[] is not read
// out of bounds. ZET_RATE_SHAPER_GROUP_ALL equals the slot count and therefore gives null too. A
// slot built with capacity 0 does pass, and its disabled shaper then answers the call.
ZetRateShaperGroupSlot *Built(ZetRateShaperGroup *group, uint32_t index) {
    if (index >= ZET_RATE_SHAPER_GROUP_SLOTS || !group->slots[index].constructed)
        return nullptr;
    return &group->slots[index];
}

// Undoes a successful slot construction. The guard matters because slots 3 and 4, and a slot whose
// shaper failed, hold trackers that were never constructed. Clearing the flag at the end makes a
// second call do nothing.
void SlotDestruct(ZetRateShaperGroupSlot *slot) {
    if (!slot->constructed)
        return;
    for (ZetRateTracker &t : slot->trackers)
        ZetRateTrackerDestruct(&t);
    ZetRateShaperDestruct(&slot->shaper);
    slot->constructed = ZET_FALSE;
}

// An index out of range is not an error here: (1, 8) gives slot 1's last tracker, while (1, 9) and
// (3, 0) both fall through to the session tracker. Null means only that the group was stopped, so
// callers must test for it.
ZetRateTracker *Tracker(ZetRateShaperGroup *group, uint32_t i, uint32_t j) {
    if (group->stopped.load())
        return nullptr;
    if (i < kShaperSlots && j < ZET_RATE_SHAPER_GROUP_TRACKERS && group->slots[i].constructed)
        return &group->slots[i].trackers[j];
    return &group->sessionTracker;
}

} // namespace

ZetRateShaperGroupSlot *ZetRateShaperGroupSlotConstruct(const ZetRateShaperConfig *config, ZetRateShaperGroupSlot *slot,
                                                        uint32_t index, ZetAllocator *allocator,
                                                        ZetTimerManager *timerManager, void *context,
                                                        ZetRateShaperSendCallback send,
                                                        ZetRateShaperDropCallback drop) {
    slot->index = index;
    // Cleared before anything can fail, so that a slot abandoned halfway is skipped by Built and
    // SlotDestruct.
    slot->constructed = ZET_FALSE;
    // This return leaves the trackers unconstructed and the flag false, and the configuration
    // entry is not read.
    if (index >= kShaperSlots) {
        ZetRateShaperConstructDisabled(&slot->shaper);
        return slot;
    }
    // Capacity 0 disables only the shaper. The slot still gets its trackers and counts as
    // constructed, so rates can be measured for a source whose packets are not shaped.
    if (config->capacity == 0) {
        ZetRateShaperConstructDisabled(&slot->shaper);
    } else {
        // The shaper is the only step that can fail, and it runs before the trackers, so the early
        // return has nothing to undo.
        if (ZetRateShaperConstruct(&slot->shaper, config, timerManager, context, send, drop, allocator) == nullptr)
            return nullptr;
        ZetRateShaperSetLabel(&slot->shaper, "", index);
    }
    for (ZetRateTracker &t : slot->trackers)
        ZetRateTrackerConstruct(&t, kRateShaperGroupSecond, allocator);
    // Set last: from here on Built hands the slot out and SlotDestruct will tear down both the
    // shaper and the trackers.
    slot->constructed = ZET_TRUE;
    return slot;
}

ZetRateShaperGroup *ZetRateShaperGroupConstruct(ZetRateShaperGroup *group, ZetAllocator *allocator,
                                                ZetTimerManager *timerManager, void *context,
                                                ZetRateShaperSendCallback send, ZetRateShaperDropCallback drop,
                                                const ZetRateShaperConfig configs[ZET_RATE_SHAPER_GROUP_SLOTS]) {
    ZetRateTrackerConstruct(&group->sessionTracker, kRateShaperGroupSecond, allocator);
    // This is the only place where the flag is cleared. Restarting a shaper later does not bring
    // the trackers' answers back.
    group->stopped.store(ZET_FALSE);
    for (uint32_t i = 0; i < ZET_RATE_SHAPER_GROUP_SLOTS; ++i) {
        if (ZetRateShaperGroupSlotConstruct(&configs[i], &group->slots[i], i, allocator, timerManager, context, send,
                                            drop) == nullptr) {
            // Unwinds only the slots before the failed one: if slot 2 fails, slots 1 and 0 are
            // destructed in that order. The counter wraps past zero when the loop ends, which is
            // harmless because the function returns without using it again.
            while (i-- > 0)
                SlotDestruct(&group->slots[i]);
            ZetRateTrackerDestruct(&group->sessionTracker);
            return nullptr;
        }
    }
    return group;
}

// Does not set the stopped flag. Every slot is marked unconstructed afterwards, so tracker calls
// fall through to the session tracker, which answers 0 once destructed.
void ZetRateShaperGroupDestruct(ZetRateShaperGroup *group) {
    ZetRateTrackerDestruct(&group->sessionTracker);
    for (ZetRateShaperGroupSlot &slot : group->slots)
        SlotDestruct(&slot);
}

// Stopping a single slot leaves the stopped flag alone, so its trackers keep counting. Indexes 3,
// 4 and those above 5 do nothing.
void ZetRateShaperGroupStop(ZetRateShaperGroup *group, uint32_t index) {
    if (index == ZET_RATE_SHAPER_GROUP_ALL) {
        for (uint32_t i = 0; i < ZET_RATE_SHAPER_GROUP_SLOTS; ++i)
            if (Built(group, i) != nullptr)
                ZetRateShaperStop(&group->slots[i].shaper);
        // Set after the shapers are stopped, so trackers still accept updates while the loop runs.
        // Flush uses the opposite order.
        group->stopped.store(ZET_TRUE);
    } else if (ZetRateShaperGroupSlot *slot = Built(group, index)) {
        ZetRateShaperStop(&slot->shaper);
    }
}

// Works on one slot at a time: ZET_RATE_SHAPER_GROUP_ALL is rejected by Built and starts nothing.
void ZetRateShaperGroupStart(ZetRateShaperGroup *group, uint32_t index) {
    if (ZetRateShaperGroupSlot *slot = Built(group, index))
        ZetRateShaperStart(&slot->shaper);
}

void ZetRateShaperGroupFlush(ZetRateShaperGroup *group, uint32_t index) {
    if (index == ZET_RATE_SHAPER_GROUP_ALL) {
        // Set before the loop, so new tracker calls are already turned away while the queues are
        // being flushed.
        group->stopped.store(ZET_TRUE);
        for (uint32_t i = 0; i < ZET_RATE_SHAPER_GROUP_SLOTS; ++i)
            if (Built(group, i) != nullptr)
                ZetRateShaperFlush(&group->slots[i].shaper);
    } else if (ZetRateShaperGroupSlot *slot = Built(group, index)) {
        ZetRateShaperFlush(&slot->shaper);
    }
}

// A result of 0 may also mean that the index has no constructed slot. The caller can't tell the
// two apart.
uint32_t ZetRateShaperGroupGetTargetRate(ZetRateShaperGroup *group, uint32_t index) {
    ZetRateShaperGroupSlot *slot = Built(group, index);
    return slot != nullptr ? ZetRateShaperGetRate(&slot->shaper) : 0;
}

void ZetRateShaperGroupSetTargetRate(ZetRateShaperGroup *group, uint32_t index, uint32_t bitsPerSecond) {
    if (ZetRateShaperGroupSlot *slot = Built(group, index))
        ZetRateShaperSetRate(&slot->shaper, bitsPerSecond);
}

// For an index without a constructed slot the packet is not touched and the answer is false, so
// the caller must handle the refusal.
ZetBool ZetRateShaperGroupFeed(ZetRateShaperGroup *group, uint32_t index, void *packet, uint32_t nBytes, uint32_t rtpTs,
                               uint16_t seqNum, uint32_t priority, uint32_t dropCategory, uint32_t srcId) {
    ZetRateShaperGroupSlot *slot = Built(group, index);
    if (slot == nullptr)
        return ZET_FALSE;
    return ZetRateShaperFeedPacket(&slot->shaper, packet, nBytes, rtpTs, seqNum, priority, dropCategory, srcId);
}

uint32_t ZetRateShaperGroupRemoveSource(ZetRateShaperGroup *group, uint32_t index, uint32_t srcId,
                                        uint32_t protectedRtpTs, uint16_t protectedSeqNum) {
    ZetRateShaperGroupSlot *slot = Built(group, index);
    if (slot == nullptr)
        return 0;
    // Removal covers all priorities of the source. The protected timestamp and sequence number are
    // passed on unchanged for the shaper to compare.
    return ZetRateShaperRemoveSource(&slot->shaper, ZET_RATE_SHAPER_PRIORITY_ALL, srcId, protectedRtpTs,
                                     protectedSeqNum, 0);
}

void ZetRateShaperGroupRegisterThreshold(ZetRateShaperGroup *group, uint32_t index, uint32_t type, uint32_t value,
                                         ZetRateShaperThresholdCallback notify, void *context) {
    if (ZetRateShaperGroupSlot *slot = Built(group, index))
        ZetRateShaperRegisterThreshold(&slot->shaper, type, value, notify, context);
}

void ZetRateShaperGroupResetThreshold(ZetRateShaperGroup *group, uint32_t index, uint32_t type) {
    if (ZetRateShaperGroupSlot *slot = Built(group, index))
        ZetRateShaperResetThreshold(&slot->shaper, type);
}

uint32_t ZetRateShaperGroupGetQueueFill(ZetRateShaperGroup *group, uint32_t index, uint32_t priority,
                                        uint32_t *perMille, uint32_t *packets, uint32_t *bytes) {
    // Goes through GetShaper rather than Built, so slots 3 and 4 are answered by their disabled
    // shapers. Only an index of 5 or more takes the path below.
    ZetRateShaper *shaper = ZetRateShaperGroupGetShaper(group, index);
    if (shaper != nullptr)
        return ZetRateShaperGetQueueFill(shaper, priority, perMille, packets, bytes);
    // Any of the three outputs may be null on this path, and those given are set to 0 so that the
    // caller does not read leftover values.
    for (uint32_t *out : {perMille, packets, bytes})
        if (out != nullptr)
            *out = 0;
    return 0;
}

uint32_t ZetRateShaperGroupGetQueueDelay(ZetRateShaperGroup *group, uint32_t index, uint32_t priority,
                                         uint32_t selector, uint32_t type, ZetTime now) {
    // Unlike the queue fill query, this one uses Built, so slots 3 and 4 yield 0 without their
    // shaper being asked.
    ZetRateShaperGroupSlot *slot = Built(group, index);
    return slot != nullptr ? ZetRateShaperGetQueueDelay(&slot->shaper, priority, selector, type, now) : 0;
}

void ZetRateShaperGroupGetQueueStats(ZetRateShaperGroup *group, uint32_t index, uint32_t priority, uint32_t selector,
                                     uint32_t type, uint32_t *delay, uint32_t *packets, uint32_t *normDrops,
                                     uint32_t *dropLevel) {
    ZetRateShaper *shaper = ZetRateShaperGroupGetShaper(group, index);
    if (shaper == nullptr) {
        *delay = *packets = *normDrops = 0;
        return;
    }
    ZetRateShaperGetQueueStats(shaper, priority, selector, type, delay, packets, normDrops, dropLevel);
}

// The answer is 0 even after a successful update, because ZetRateTrackerUpdate itself returns 0.
// Use ZetRateShaperGroupGetTrackerRate to read the rate.
uint32_t ZetRateShaperGroupUpdateTracker(ZetRateShaperGroup *group, uint32_t i, uint32_t j, uint32_t value,
                                         ZetTime time) {
    ZetRateTracker *t = Tracker(group, i, j);
    return t != nullptr ? ZetRateTrackerUpdate(t, value, time) : 0;
}

uint32_t ZetRateShaperGroupGetTrackerRate(ZetRateShaperGroup *group, uint32_t i, uint32_t j, ZetTime time) {
    ZetRateTracker *t = Tracker(group, i, j);
    return t != nullptr ? ZetRateTrackerGetRateAt(t, time) : 0;
}

uint32_t ZetRateShaperGroupGetTrackerMax(ZetRateShaperGroup *group, uint32_t i, uint32_t j, ZetTime time) {
    ZetRateTracker *t = Tracker(group, i, j);
    return t != nullptr ? ZetRateTrackerGetMaxAt(t, time) : 0;
}

// The stopped flag is checked only when the pointer is fetched. A caller that keeps the pointer
// can go on using the tracker after a stop, but not after the group is destructed.
ZetRateTracker *ZetRateShaperGroupGetTracker(ZetRateShaperGroup *group, uint32_t i, uint32_t j) {
    return Tracker(group, i, j);
}

// Returns the record inside the slot whatever its constructed flag says, so a non-null result does
// not mean that the shaper is enabled.
ZetRateShaper *ZetRateShaperGroupGetShaper(ZetRateShaperGroup *group, uint32_t index) {
    return index < ZET_RATE_SHAPER_GROUP_SLOTS ? &group->slots[index].shaper : nullptr;
}

// The index doubles as the shaper's kind, as it did at construction, so the kind part of the label
// stays the same and only the name changes.
void ZetRateShaperGroupSetName(ZetRateShaperGroup *group, const char *name, uint32_t index) {
    if (ZetRateShaperGroupSlot *slot = Built(group, index))
        ZetRateShaperSetLabel(&slot->shaper, name, index);
}

// The text lives inside the shaper's record: it changes with the next SetName and must not be used
// once the group is gone.
const char *ZetRateShaperGroupGetLabel(ZetRateShaperGroup *group, uint32_t index) {
    ZetRateShaper *shaper = ZetRateShaperGroupGetShaper(group, index);
    return shaper != nullptr ? ZetRateShaperGetLabel(shaper) : "";
}

ZetBool ZetRateShaperGroupHasLabel(ZetRateShaperGroup *group, uint32_t index) {
    ZetRateShaper *shaper = ZetRateShaperGroupGetShaper(group, index);
    return shaper != nullptr ? ZetRateShaperHasLabel(shaper) : ZET_FALSE;
}
