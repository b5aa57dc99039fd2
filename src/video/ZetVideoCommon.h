// The video library's module: a counted start and stop over its initialiser
// table (version, log, Os, then its own set-up, which registers the log
// categories and installs the processor-specific kernels), its version text
// and its default allocator. Start and stop from one thread at a time.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"

struct ZetString;

// "ZetVideoCommon" and "ZetVideoBuffer"; ZET_LOG_CATEGORY_INVALID until the first start.
extern ZetLogCategory gZetVideoCommonLogCategory;
extern ZetLogCategory gZetVideoBufferLogCategory;

ZetBool ZetVideoCommonInitialize(void);
void ZetVideoCommonUninitialize(void);
// The module's own row: categories, then ZetVideoInstallSimdKernels; true.
ZetBool ZetVideoCommonSetUp(void);
// Appends the engine version as "a.b.c.d"; the string, or null when it cannot grow.
ZetString *ZetVideoCommonGetVersionString(ZetString *string);
// The engine's default heap allocator.
ZetAllocator *ZetVideoCommonGetDefaultAllocator(void);
