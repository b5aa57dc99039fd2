// The resource monitor: counts the physical cores the process may use,
// classifies the processor and turns clock speed and cores into a CPU rating,
// from which the encode and decode pixel-rate budgets follow (pixels per
// second; 27648000 is one 1280x720 at 30 frames per second). Built once on the
// application logic's thread; its fields are read-only afterwards except the
// encode share, so it has no lock.
#pragma once

#include "Os/ZetSystemInfo.h"
#include "Os/ZetTypes.h"

typedef struct ZetResourceMonitor {
    uint32_t processors; // physical cores usable by the process
    uint32_t multiplier; // rating = speed x processors x multiplier / divisor
    float divisor;
    uint32_t encodeCpuShare; // percent
    uint32_t decodeCpuShare; // percent
    ZetSystemTimes cpuTimes; // taken at construction
    uint8_t i7;
} ZetResourceMonitor;

ZetResourceMonitor *ZetResourceMonitorConstruct(ZetResourceMonitor *monitor);
void ZetResourceMonitorDestruct(ZetResourceMonitor *monitor);
void ZetResourceMonitorSetEncodeCpuShare(ZetResourceMonitor *monitor, uint32_t percent);
uint32_t ZetResourceMonitorGetEncodeCpuShare(const ZetResourceMonitor *monitor);
ZetBool ZetResourceMonitorIsCoreI7(const ZetResourceMonitor *monitor);
// The rating with speed read now, stretched above 7000 on three or more cores.
uint32_t ZetResourceMonitorGetAdjustedCpuScore(const ZetResourceMonitor *monitor);
// Pixel rates at full share; 0 when the share is 0.
uint32_t ZetResourceMonitorGetMaxEncodePixelRate(const ZetResourceMonitor *monitor);
uint32_t ZetResourceMonitorGetMaxDecodePixelRate(const ZetResourceMonitor *monitor);

// Hardware threads per core from CPUID, 0 when CPUID is unusable or the vendor unknown.
uint32_t ZetResourceMonitorHTSupported(void);
// Distinct physical cores among the processors of the process's affinity.
uint32_t ZetResourceMonitorCalcUsableCores(void);
// Process-wide facts written by the two routines above.
ZetBool ZetResourceMonitorIsAmd(void);
ZetBool ZetResourceMonitorIsHyperThreadingDetected(void);

// Test seam: the machine the monitor reads in place of /proc/cpuinfo, the
// process affinity, the online count and the clock. Null restores the real one.
typedef struct ZetResourceMonitorMachine {
    const char *cpuinfo;        // a /proc/cpuinfo text ("processor" and "initial apicid" lines)
    const uint32_t *allowedCpus; // processor numbers of the affinity
    uint32_t allowedCount;
    uint32_t onlineCount;
    uint32_t speedMHz;
} ZetResourceMonitorMachine;
void ZetResourceMonitorSetMachine(const ZetResourceMonitorMachine *machine);
