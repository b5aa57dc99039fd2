// Shared between the two halves of ZetThread and its tests: the current-thread
// slot, the exit-callback run and the priority mapping.
#pragma once

#include "Os/ZetThread.h"

// The scale the engine priorities are mapped onto: idle, -2..2 (-7..6 under a
// realtime policy) unchanged, time-critical.
#define ZET_THREAD_PRIORITY_IDLE (-15)
#define ZET_THREAD_PRIORITY_TIME_CRITICAL 15

void ZetThreadSetCurrent(ZetThread *thread);
void ZetThreadRunExitCallbacks(ZetThread *thread);
// The minimum maps to idle, the maximum to time-critical, others unchanged.
int32_t ZetThreadMapPriority(int32_t priority, int32_t minimum, int32_t maximum);
// The nice value (-20..19) that stands for a mapped priority, relative to base.
int ZetThreadNiceForPriority(int32_t mappedPriority, int base);
