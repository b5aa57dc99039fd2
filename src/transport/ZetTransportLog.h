// Log categories of the network layer, registered when the transport module
// starts. Until then they hold ZET_LOG_CATEGORY_INVALID and records land in
// the unknown category.
#pragma once

#include "Os/ZetLog.h"

extern ZetLogCategory gZetTransportLogCategory;     // "ZetTransport"
extern ZetLogCategory gZetSocketEngineLogCategory;  // "ZetSocketEngine"

// Registers the categories above; false when the log table refuses one.
ZetBool ZetTransportLogRegisterCategories(void);
