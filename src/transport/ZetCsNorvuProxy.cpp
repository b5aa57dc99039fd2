// The relay-proxy module's start and stop.
#include "transport/ZetCsNorvuProxy.h"

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "transport/ZetCsUtils.h"
#include "transport/ZetTransport.h"

ZetLogCategory gZetCsNorvuProxyLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gCounter = 0;

const ZetInitTableEntry kTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize},
};

} // namespace

ZetBool ZetCsNorvuProxyInitialize(void) {
    if (!ZetInitTableInitializeCounted(kTable, ZET_COUNTOF(kTable), &gCounter))
        return ZET_FALSE;
    gZetCsNorvuProxyLogCategory = ZetLogRegisterCategory("ZetCsNorvuProxy", "Norvu Proxy Client");
    return ZET_TRUE;
}

void ZetCsNorvuProxyUninitialize(void) { ZetInitTableUninitializeCounted(kTable, ZET_COUNTOF(kTable), &gCounter); }
