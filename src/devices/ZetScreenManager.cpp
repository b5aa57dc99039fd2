// The screen manager's log category, looked up by name.
#include "devices/ZetScreenManager.h"

#include "Os/ZetNamedLogCategory.h"

namespace {
ZetNamedLogCategory gScreenManagerCategory("ZetScreenManager");
}

ZetLogCategory ZetScreenManagerLogCategory(void) { return gScreenManagerCategory.Get(); }
