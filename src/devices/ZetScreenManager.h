// The screen capture's log category, registered by the base layer's start-up
// (the base layer calls this pair; the rest of screen capture lives above it).
#pragma once

#include "Os/ZetLog.h"

// Registers "ZetScreenManager" the first time only, so the id is kept across
// uninitialisation; always succeeds.
ZetBool ZetScreenManagerInitialize(void);
void ZetScreenManagerUninitialize(void);
// The registered id, or ZET_LOG_CATEGORY_INVALID before registration or when it failed.
ZetLogCategory ZetScreenManagerLogCategory(void);
