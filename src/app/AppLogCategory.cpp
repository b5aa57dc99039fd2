// The "App" log category, which the application registers; the network layer
// looks it up by name, so it needs no link to this library.
#include "app/AppLogCategory.h"

namespace {
ZetLogCategory gAppCategory = ZET_LOG_CATEGORY_INVALID;
}

ZetBool AppLogRegisterCategory(void) {
    gAppCategory = ZetLogRegisterCategory("App", "Main Application");
    return gAppCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

ZetLogCategory AppLogCategory(void) { return gAppCategory; }
