// The relay-proxy module's start and stop.
#include "transport/ZetCsNorvuProxy.h"

#include "Os/ZetInit.h"
#include "transport/ZetCsUtils.h"

ZetLogCategory gZetCsNorvuProxyLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gCounter = 0;

} // namespace

ZetBool ZetCsNorvuProxyInitialize(void) {
    if (!ZetInitTableInitializeCounted(gZetCsModuleTable, ZET_COUNTOF(gZetCsModuleTable), &gCounter))
        return ZET_FALSE;
    gZetCsNorvuProxyLogCategory = ZetLogRegisterCategory("ZetCsNorvuProxy", "Norvu Proxy Client");
    return ZET_TRUE;
}

void ZetCsNorvuProxyUninitialize(void) {
    ZetInitTableUninitializeCounted(gZetCsModuleTable, ZET_COUNTOF(gZetCsModuleTable), &gCounter);
}
