// The rate shapers of one media session: five slots indexed by source kind
// (only 0 to 2 can hold a shaper), each with nine 1-second trackers, and one
// session-wide tracker. Index 5 stops or flushes every slot; after that the
// trackers answer 0 for good. No lock of its own: shapers and trackers lock
// themselves.
#pragma once

#include "RateShaper/ZetRateShaper.h"

#define ZET_RATE_SHAPER_GROUP_SLOTS 5u
#define ZET_RATE_SHAPER_GROUP_ALL 5u
#define ZET_RATE_SHAPER_GROUP_TRACKERS 9u

typedef struct ZetRateShaperGroupSlot {
    ZetRateShaper shaper; // disabled when its configuration has capacity 0
    ZetRateTracker trackers[ZET_RATE_SHAPER_GROUP_TRACKERS];
    uint32_t index;
    ZetBool constructed; // false for slots 3 and 4
} ZetRateShaperGroupSlot;

typedef struct ZetRateShaperGroup {
    ZetRateShaperGroupSlot slots[ZET_RATE_SHAPER_GROUP_SLOTS];
    ZetRateTracker sessionTracker;
    std::atomic<ZetBool> stopped;
} ZetRateShaperGroup;

// Null, with nothing left, when a shaper of slots 0 to 2 with a capacity fails.
ZetRateShaperGroup *ZetRateShaperGroupConstruct(ZetRateShaperGroup *group, ZetAllocator *allocator,
                                                ZetTimerManager *timerManager, void *context,
                                                ZetRateShaperSendCallback send, ZetRateShaperDropCallback drop,
                                                const ZetRateShaperConfig configs[ZET_RATE_SHAPER_GROUP_SLOTS]);
ZetRateShaperGroupSlot *ZetRateShaperGroupSlotConstruct(const ZetRateShaperConfig *config, ZetRateShaperGroupSlot *slot,
                                                        uint32_t index, ZetAllocator *allocator,
                                                        ZetTimerManager *timerManager, void *context,
                                                        ZetRateShaperSendCallback send,
                                                        ZetRateShaperDropCallback drop);
void ZetRateShaperGroupDestruct(ZetRateShaperGroup *group);

void ZetRateShaperGroupStop(ZetRateShaperGroup *group, uint32_t index);
void ZetRateShaperGroupStart(ZetRateShaperGroup *group, uint32_t index);
void ZetRateShaperGroupFlush(ZetRateShaperGroup *group, uint32_t index);
uint32_t ZetRateShaperGroupGetTargetRate(ZetRateShaperGroup *group, uint32_t index);
void ZetRateShaperGroupSetTargetRate(ZetRateShaperGroup *group, uint32_t index, uint32_t bitsPerSecond);
ZetBool ZetRateShaperGroupFeed(ZetRateShaperGroup *group, uint32_t index, void *packet, uint32_t nBytes, uint32_t rtpTs,
                               uint16_t seqNum, uint32_t priority, uint32_t dropCategory, uint32_t srcId);
// Every packet of the source with category 1 or more that is not protected goes.
uint32_t ZetRateShaperGroupRemoveSource(ZetRateShaperGroup *group, uint32_t index, uint32_t srcId,
                                        uint32_t protectedRtpTs, uint16_t protectedSeqNum);
void ZetRateShaperGroupRegisterThreshold(ZetRateShaperGroup *group, uint32_t index, uint32_t type, uint32_t value,
                                         ZetRateShaperThresholdCallback notify, void *context);
void ZetRateShaperGroupResetThreshold(ZetRateShaperGroup *group, uint32_t index, uint32_t type);
uint32_t ZetRateShaperGroupGetQueueFill(ZetRateShaperGroup *group, uint32_t index, uint32_t priority,
                                        uint32_t *perMille, uint32_t *packets, uint32_t *bytes);
uint32_t ZetRateShaperGroupGetQueueDelay(ZetRateShaperGroup *group, uint32_t index, uint32_t priority,
                                         uint32_t selector, uint32_t type, ZetTime now);
void ZetRateShaperGroupGetQueueStats(ZetRateShaperGroup *group, uint32_t index, uint32_t priority, uint32_t selector,
                                     uint32_t type, uint32_t *delay, uint32_t *packets, uint32_t *normDrops,
                                     uint32_t *dropLevel);

// Tracker j of slot i for i <= 2 and j <= 8; anything else reaches the
// session-wide tracker. All answer 0 (or null) once the group is stopped.
uint32_t ZetRateShaperGroupUpdateTracker(ZetRateShaperGroup *group, uint32_t i, uint32_t j, uint32_t value,
                                         ZetTime time);
uint32_t ZetRateShaperGroupGetTrackerRate(ZetRateShaperGroup *group, uint32_t i, uint32_t j, ZetTime time);
uint32_t ZetRateShaperGroupGetTrackerMax(ZetRateShaperGroup *group, uint32_t i, uint32_t j, ZetTime time);
ZetRateTracker *ZetRateShaperGroupGetTracker(ZetRateShaperGroup *group, uint32_t i, uint32_t j);

// Null for an index above 4.
ZetRateShaper *ZetRateShaperGroupGetShaper(ZetRateShaperGroup *group, uint32_t index);
void ZetRateShaperGroupSetName(ZetRateShaperGroup *group, const char *name, uint32_t index);
const char *ZetRateShaperGroupGetLabel(ZetRateShaperGroup *group, uint32_t index);
ZetBool ZetRateShaperGroupHasLabel(ZetRateShaperGroup *group, uint32_t index);
