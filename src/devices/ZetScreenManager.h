// Screen capture: for now only its log category. The base layer registers
// the category at start-up; this layer finds it by name.
#pragma once

#include "Os/ZetLog.h"

// The id of "ZetScreenManager", or ZET_LOG_CATEGORY_INVALID while the base layer is down.
ZetLogCategory ZetScreenManagerLogCategory(void);
