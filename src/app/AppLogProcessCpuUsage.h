// Which processes load the machine: after a CPU alarm, one measurement of every
// process's CPU time over five seconds on the thread "CPUUSAGELOG"; processes at
// 5 % or more, and always the engine's own, go to the log. Also the first
// processor's power (frequency) information.
#pragma once

#include "Os/ZetTypes.h"

#define APP_CPU_USAGE_MAX_PROCESSES 1024u

// Where the measurement reads from: the kernel's per-process files by default;
// tests inject their own. Times are kernel plus user time in 100 ns units.
typedef struct AppProcessReader {
    // Fills ids, returns the count (at most capacity) or -1 with errno set.
    int32_t (*listProcesses)(void *context, uint32_t *ids, uint32_t capacity);
    ZetBool (*processTime)(void *context, uint32_t id, uint64_t *time);
    ZetBool (*processName)(void *context, uint32_t id, char *name, ZetSizeT size);
    ZetTime (*wallTime)(void *context); // nanoseconds
    void (*sleep)(void *context, ZetTime duration);
    uint32_t processorCount;
    uint32_t ownProcess;
    void *context;
} AppProcessReader;

// The kernel's readers for this process.
AppProcessReader AppProcessReaderDefault(void);
// One measurement (the thread's body), on the caller's thread.
void AppLogSystemProcessCPUUsage(const AppProcessReader *reader);

// The readers the measurement thread uses (null: the kernel's); tests set their own.
void AppLogProcessCPUUsageSetReader(const AppProcessReader *reader);
// Starts one measurement; while one runs a start does nothing.
ZetBool AppLogProcessCPUUsageThreadStart(void);
// Waits for a running measurement (engine stop).
void AppLogProcessCPUUsageThreadStop(void);

typedef struct AppProcessorPowerInformation {
    uint32_t number;
    uint32_t maxMhz;
    uint32_t currentMhz;
    uint32_t mhzLimit;
    uint32_t maxIdleState;
    uint32_t currentIdleState;
} AppProcessorPowerInformation;

// False only for a missing record; the values it cannot read are left alone.
ZetBool AppLogProcessorPowerInformation(AppProcessorPowerInformation *information);
