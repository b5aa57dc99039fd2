// Receiver-side delay trend of the bandwidth adjustment: how much later than
// their send times packets arrive, against the oldest sample of the last
// second, as three running averages (raw, clamped, arrival spacing) of weight
// 1/16. No lock: the owning ZetAba holds its own lock around every call.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetContainerElement.h"
#include "Os/ZetDeque.h"
#include "Os/ZetTypes.h"
#include "Rtp/ZetAbaAlgorithm.h"

// When the RTP session took a packet off its socket; ZET_ABA_NO_RECEIVE_TIME
// (the word pair -1, 0x7FFFFFFF) when it did not record it.
typedef struct ZetAbaReceiveRecord {
    ZetTime receiveTime;
} ZetAbaReceiveRecord;
#define ZET_ABA_NO_RECEIVE_TIME ((ZetTime)0x7FFFFFFFFFFFFFFFLL)

typedef struct ZetDelayDiffSample {
    ZetTime arrival;
    uint32_t sendTime; // µs, the sender's clock
} ZetDelayDiffSample;

ZET_ELEMENT_PLAIN(ZetDelayDiffSample);
ZET_DECLARE_DEQUE(ZetDelayDiffSample);

typedef struct ZetDelayDiffTracker {
    uint32_t window;     // ns of history kept
    uint32_t minSpacing; // ns between two samples
    int64_t avgRaw;
    ZetBool useClamped; // report avgClamped, else avgRaw
    int64_t avgClamped;
    int64_t clampHigh, clampLow;
    ZetTime aboveSince; // when avgClamped rose above `high`; 0 = not above
    int64_t aboveHold;
    int64_t high, low, third; // the third value is only kept
    ZetDeque_ZetDelayDiffSample samples;
    ZetDelayDiffSample reference; // the oldest sample inside the window
    ZetTime lastSampleTime;
    int64_t avgArrival;
} ZetDelayDiffTracker;

// Level 0, clamps of ±100 ms, room for 101 samples; null when that room cannot be had.
ZetDelayDiffTracker *ZetDelayDiffTrackerConstruct(ZetDelayDiffTracker *tracker, ZetAllocator *allocator);
void ZetDelayDiffTrackerDestruct(ZetDelayDiffTracker *tracker);
// Averages and the report choice start again with clamps of ±1 s; the
// thresholds and the sample history stay.
void ZetDelayDiffTrackerReset(ZetDelayDiffTracker *tracker);
// Levels 1 and 2 as named, every other value level 0.
void ZetDelayDiffTrackerSetThreshold(ZetDelayDiffTracker *tracker, uint32_t level);

// Takes one packet (send time µs, arrival ns, receive record or null) and, once
// the history is usable, moves the averages; ZET_TRUE when they moved. `name`
// labels the log lines.
ZetBool ZetDelayDiffTrackerCalculateDelayDiff(ZetDelayDiffTracker *tracker, uint32_t sendTime, ZetTime arrival,
                                              const ZetAbaReceiveRecord *record, const char *name);
// The reported average delay difference (clamped or raw) in ns.
int64_t ZetDelayDiffTrackerGetAverageDelayDiff(const ZetDelayDiffTracker *tracker);
int64_t ZetDelayDiffTrackerGetAverageArrival(const ZetDelayDiffTracker *tracker);

// Internal: keeps the packet as a sample when it qualifies; ZET_TRUE when the
// history is usable (5 samples over at least 200 ms).
ZetBool ZetDelayDiffTrackerAddPacket_(ZetDelayDiffTracker *tracker, uint32_t sendTime, ZetTime arrival,
                                      const ZetAbaReceiveRecord *record);
