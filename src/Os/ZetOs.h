// The base layer: one counted module whose fifteen rows bring up, in order,
// the utilities, logging, timer resolution, clocks, memory, processor
// information, threads, pools, random bytes, timers, queues and COM support.
// Its counter takes no lock: bring it up and down from one thread at a time.
#pragma once

#include "Os/ZetTypes.h"

// A second call only counts; a failing row undoes the rows before it.
ZetBool ZetOsInitialize(void);
// The call that brings the counter back to 0 runs the rows from 15 back to 1.
void ZetOsUninitialize(void);

#define ZET_OS_ROW_COUNT 15u

// Test seam: called with the row number (1 to 15) before each row's initialiser
// and uninitialiser; answering ZET_FALSE before an initialiser fails that row
// without running it. Null removes the hook.
typedef ZetBool (*ZetOsRowHook)(uint32_t row, ZetBool initialising);
void ZetOsSetRowHook(ZetOsRowHook hook);
