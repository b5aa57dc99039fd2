// The screen manager's log category. Compiled into the base library, which
// calls it from its start-up table; it needs nothing but the log core.
#include "devices/ZetScreenManager.h"

namespace {
ZetLogCategory gScreenManagerCategory = ZET_LOG_CATEGORY_INVALID;
}

ZetBool ZetScreenManagerInitialize(void) {
    if (gScreenManagerCategory == ZET_LOG_CATEGORY_INVALID)
        gScreenManagerCategory = ZetLogRegisterCategory("ZetScreenManager", "Screen Manager");
    return ZET_TRUE;
}

void ZetScreenManagerUninitialize(void) {}

ZetLogCategory ZetScreenManagerLogCategory(void) { return gScreenManagerCategory; }
