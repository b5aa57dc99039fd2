// Whole-system CPU time samples and the processor information read once at
// start-up (counts, clock limit, identifier and name). The readers of /proc and
// /sys are split from their parsers, which tests feed with fixed texts.
#pragma once

#include "Os/ZetTypes.h"

#define ZET_PROCESSOR_TEXT_SIZE 128

// A sample of the system's processor times in 100 ns units; total includes idle.
typedef struct ZetSystemTimes {
    uint64_t idle;
    uint64_t total;
} ZetSystemTimes;

ZetSystemTimes *ZetSystemTimesConstruct(ZetSystemTimes *sample);
void ZetSystemTimesDestruct(ZetSystemTimes *sample);
void ZetSystemTimesAssign(ZetSystemTimes *destination, const ZetSystemTimes *source);
// Takes a new sample; all zero when the system times cannot be read.
void ZetSystemTimesUpdate(ZetSystemTimes *sample);
// Busy percent (0 to 100) between two samples, rounded to the nearest.
uint32_t ZetSystemTimesGetCpuUsage(const ZetSystemTimes *earlier, const ZetSystemTimes *later);
// Fills the sample from the "cpu" line of a /proc/stat text counted in ticks
// per second; ZET_FALSE (sample untouched) when there is no such line.
ZetBool ZetSystemTimesParse(ZetSystemTimes *sample, const char *procStat, uint64_t ticksPerSecond);

// Base-layer row: reads the counts and texts; fails when the counts cannot be
// established. Uninitialise has nothing to undo.
ZetBool ZetProcessorInitialize(void);
void ZetProcessorUninitialize(void);

uint32_t ZetProcessorGetCoreCount(void);
uint32_t ZetProcessorGetLogicalCount(void);
// The clock limit in MHz, at least 200.
uint32_t ZetProcessorGetSpeedMHz(void);
// "Unknown" when the system does not tell.
const char *ZetProcessorGetIdentifier(void);
const char *ZetProcessorGetName(void);

// The parts of the readers that tests feed with fixed inputs.
// Counts online processors (the "online" list) and distinct cores (the
// topology's sibling lists) under a tree shaped like /sys/devices/system/cpu.
ZetBool ZetProcessorReadCounts(const char *cpuRoot, uint32_t *coreCount, uint32_t *logicalCount);
// The identifier ("<machine> Family f Model m Stepping s") and name ("model
// name") of the first processor of a /proc/cpuinfo text, "Unknown" when absent;
// returns its "cpu MHz" (0 when absent).
uint32_t ZetProcessorParseCpuinfo(const char *cpuinfo, const char *machine, char *identifier, char *name,
                                  ZetSizeT size);
// The limit, or the maximum when the limit is 0, and never below 200.
uint32_t ZetProcessorSpeedFromLimits(uint32_t limitMHz, uint32_t maximumMHz);
