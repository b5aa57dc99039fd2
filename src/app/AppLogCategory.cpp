// The "App" log category. Compiled into the base library so that the network
// layer can log under it without linking the application.
#include "app/AppLogCategory.h"

namespace {
ZetLogCategory gAppCategory = ZET_LOG_CATEGORY_INVALID;
}

ZetBool AppLogRegisterCategory(void) {
    gAppCategory = ZetLogRegisterCategory("App", "Main Application");
    return gAppCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

ZetLogCategory AppLogCategory(void) { return gAppCategory; }
