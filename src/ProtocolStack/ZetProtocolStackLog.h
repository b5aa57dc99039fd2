// Log categories of the protocol stack.
// Categories are registered on first use once the log is up.
#pragma once

#include "Os/ZetLog.h"

ZetLogCategory ZetProtocolStackLogCategory(void);      // "ZetProtocolStack"
ZetLogCategory ZetProtocolStackStatsLogCategory(void); // "ZetProtocolStackStats"
ZetLogCategory ZetProtocolStackRttLogCategory(void);   // "ZetProtocolStackRtt"
