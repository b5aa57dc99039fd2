// The application's log category "App": registered by the engine's
// initialisation before any other engine work; lower layers (proxy discovery)
// find it by name and write under it too.
#pragma once

#include "Os/ZetLog.h"

// Registers "App" (again after the log was torn down); ZET_FALSE when the table is full.
ZetBool AppLogRegisterCategory(void);
// The id of "App", or ZET_LOG_CATEGORY_INVALID before registration.
ZetLogCategory AppLogCategory(void);
