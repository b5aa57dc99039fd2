// Divides the bandwidth the client may send among the media types of the call
// and sets each type's shaper target, encoder target and RTCP bandwidth. Runs
// on the media session's timer and on the events that change the inputs.
// A run allocates nothing and holds a session lock only while it reads a sum;
// the split itself is a pure function of the inputs a run reads.
#pragma once

#include <cstdint>

#include "Os/ZetTypes.h"

#define ZET_BANDWIDTH_TYPES 5u

struct ZetClientMediaSession;

void ZetBandwidthReallocationCalculate(ZetClientMediaSession *session);

// ---- The split (internal; exposed for tests). Rates bit/s, delays ms.

// What a run reads. A delay of 0xFFFFFFFF is unknown (the shaper has no rate).
typedef struct ZetBandwidthReallocationInputs {
    uint32_t maxBandwidth;
    uint32_t availableBandwidth; // 0xFFFFFFFF: no estimate
    uint32_t remoteLimit;
    ZetBool present[ZET_BANDWIDTH_TYPES]; // the type has a connection
    uint32_t sources[ZET_BANDWIDTH_TYPES]; // started senders
    uint32_t typeMax[ZET_BANDWIDTH_TYPES];
    uint32_t rangeMin[ZET_BANDWIDTH_TYPES];
    uint32_t rangeMax[ZET_BANDWIDTH_TYPES];
    uint32_t applicationQuality; // 1 to 4, 0 unknown
    uint32_t videoFrameRate;     // frames of the last second
    uint32_t videoDelay;         // queueing delay of video's normal queue
    uint32_t applicationDelay;   // queueing delay of the application's normal queue
    uint32_t applicationAge;     // waiting time of the oldest application packet
    uint32_t previousApplicationDelay;
} ZetBandwidthReallocationInputs;

typedef enum ZetBandwidthReallocationOutcome {
    ZET_BANDWIDTH_REALLOCATION_APPLY = 0,
    ZET_BANDWIDTH_REALLOCATION_NO_BANDWIDTH = 1, // nothing is applied
    ZET_BANDWIDTH_REALLOCATION_NO_SOURCES = 2,   // nothing is applied
} ZetBandwidthReallocationOutcome;

typedef struct ZetBandwidthReallocationPlan {
    uint32_t available; // min(max, available, remote)
    uint32_t alloc[ZET_BANDWIDTH_TYPES];  // the shaper targets
    uint32_t target[ZET_BANDWIDTH_TYPES]; // the encoder targets
    uint32_t totalAllocation;             // after the split between the types, for the record
    uint32_t videoDelayThreshold;         // 0: the video shaper's drop thresholds stay
    ZetBool storeApplicationDelay;
    uint32_t applicationDelay; // the next run's previous delay when stored
} ZetBandwidthReallocationPlan;

ZetBandwidthReallocationOutcome ZetBandwidthReallocationDivide(const ZetBandwidthReallocationInputs *inputs,
                                                               ZetBandwidthReallocationPlan *plan);
// The RTCP share of a type: max(alloc, received) / 20, at most alloc / 5 when alloc is not 0.
uint32_t ZetBandwidthReallocationRtcpShare(uint32_t alloc, uint32_t receiveRate);

// Test seam: the next run writes its statistics record whatever the time.
void ZetBandwidthReallocationResetStatisticsTime(void);
