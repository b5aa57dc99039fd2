// Measures how fast a media timestamp advances against the monotonic clock:
// the last few (timestamp, time) samples are kept and a query averages the
// rates from each of them to the queried sample. No lock: the owner serialises.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetContainerElement.h"
#include "Os/ZetDeque.h"
#include "Os/ZetTypes.h"

typedef struct ZetClockRateTrackerSample {
    ZetTime time;       // monotonic ns
    uint32_t timestamp; // media clock units
} ZetClockRateTrackerSample;

ZET_ELEMENT_PLAIN(ZetClockRateTrackerSample);
ZET_DECLARE_DEQUE(ZetClockRateTrackerSample);

typedef struct ZetClockRateTracker {
    ZetDeque_ZetClockRateTrackerSample samples; // no storage before the first sample
    uint32_t historyWindowSize;                 // the most samples kept
    ZetAllocator *allocator;
} ZetClockRateTracker;

// Never fails: storage comes with the first sample.
ZetClockRateTracker *ZetClockRateTrackerConstruct(ZetClockRateTracker *tracker, uint32_t historyWindowSize,
                                                  ZetAllocator *allocator);
void ZetClockRateTrackerDestruct(ZetClockRateTracker *tracker);
// Drops every sample, keeping the storage.
void ZetClockRateTrackerClear(ZetClockRateTracker *tracker);
// Keeps the sample, dropping the oldest when the history is full; ZET_FALSE
// only when the storage cannot grow.
ZetBool ZetClockRateTrackerUpdate(ZetClockRateTracker *tracker, uint32_t timestamp, ZetTime time);
// Units per second from the kept samples to (timestamp, time); 0 when none counts.
int32_t ZetClockRateTrackerGetRate(ZetClockRateTracker *tracker, uint32_t timestamp, ZetTime time);
