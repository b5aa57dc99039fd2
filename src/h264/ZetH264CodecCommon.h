// The codec core's module: a counted start and stop over its initialiser table
// (version, log, Os, the video library, then its own start, which registers
// the log category and fills the routine table). Start and stop from one
// thread at a time, before any codec instance exists.
#pragma once

#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"

// "ZetH264CodecCommon"; ZET_LOG_CATEGORY_INVALID until the first start.
extern ZetLogCategory gZetH264CodecCommonLogCategory;

ZetBool ZetH264CodecCommonInitialize(void);
// Leaves the routine table as it is.
void ZetH264CodecCommonUninitialize(void);
// The module's own row: the category once, then ZetH264DspTableDispatch; true.
ZetBool ZetH264CodecCommonModuleInit(void);
