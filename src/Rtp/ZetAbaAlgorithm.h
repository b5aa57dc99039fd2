// The bandwidth adjustment's rate decision: cut 5..25 % when the averaged
// delay difference is above the high threshold, probe or recover upwards when
// it is below the low one, hold in between. No lock: the owning ZetAba holds
// its own lock around every call.
#pragma once

#include "Os/ZetTypes.h"

// Threshold levels shared by the algorithm and the delay-difference tracker.
typedef enum ZetAbaThresholdLevel {
    ZET_ABA_THRESHOLD_LEVEL_0 = 0, // the default
    ZET_ABA_THRESHOLD_LEVEL_1 = 1,
    ZET_ABA_THRESHOLD_LEVEL_2 = 2,
} ZetAbaThresholdLevel;

// ns; the third value is the algorithm's negative bound and only kept by the tracker.
typedef struct ZetAbaThresholds {
    int64_t high, low, third;
} ZetAbaThresholds;
inline constexpr ZetAbaThresholds gZetAbaThresholds[3] = {
    {20000000, 10000000, 10000000}, {50000000, 25000000, 50000000}, {80000000, 40000000, 80000000}};

typedef struct ZetAbaAlgorithm {
    uint32_t count; // calls so far
    ZetTime lastDecisionTime;
    ZetBool lastWasIncrease;
    int64_t high, low, negative; // ns
    int64_t avgLongTermBandwidth; // bps, a 20-second average
    uint32_t growthPercent;
    uint32_t lastOldRate;
    ZetBool probing; // the last increase probed, else it recovered
    int64_t lastAvgDD;
    ZetTime lastCallTime;
} ZetAbaAlgorithm;

// Level 0 with the start values.
ZetAbaAlgorithm *ZetAbaAlgorithmConstruct(ZetAbaAlgorithm *algorithm);
// The start values again; the thresholds and lastWasIncrease stay.
void ZetAbaAlgorithmReset(ZetAbaAlgorithm *algorithm);
// 0 and 2 as named, every other value level 1.
void ZetAbaAlgorithmSetThreshold(ZetAbaAlgorithm *algorithm, uint32_t level);

// One decision from the measured and the old rate (bps), the average delay
// difference and arrival difference (ns) and the loss event rate p (x 2^32,
// logged only). ZET_TRUE when *newRate holds a new rate. sideLabel names the
// side in the log lines, null for none (those lines then go to DEBUG).
ZetBool ZetAbaAlgorithmCalculateBandwidth(ZetAbaAlgorithm *algorithm, uint32_t measured, uint32_t oldRate,
                                          const char *name, uint32_t *newRate, const char *sideLabel, ZetTime time,
                                          int64_t avgDD, int64_t avgArrival, uint32_t p);

int64_t ZetAbaAlgorithmGetAvgLongTermBandwidth(const ZetAbaAlgorithm *algorithm);
uint32_t ZetAbaAlgorithmGetLastOldRate(const ZetAbaAlgorithm *algorithm);
int64_t ZetAbaAlgorithmGetLastAvgDD(const ZetAbaAlgorithm *algorithm);
