// The relay-proxy module's start and stop.
#include "transport/ZetCsNorvuProxy.h"
#include "transport/ZetCsUtils.h"

// Starts and stops the proxy client module by count, handing the shared module helpers its own
// counter and the callback that registers its log category.
ZetLogCategory gZetCsNorvuProxyLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gCounter = 0;

void RegisterCategory() {
    gZetCsNorvuProxyLogCategory = ZetLogRegisterCategory("ZetCsNorvuProxy", "Norvu Proxy Client");
}

} // namespace

ZetBool ZetCsNorvuProxyInitialize(void) { return ZetCsModuleInitialize(&gCounter, RegisterCategory); }

void ZetCsNorvuProxyUninitialize(void) { ZetCsModuleUninitialize(&gCounter); }
