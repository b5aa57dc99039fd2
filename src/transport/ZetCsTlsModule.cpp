// The TLS transport module's start and stop.
#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetCsUtils.h"
#include "transport/ZetTransport.h"

ZetLogCategory gZetCsTlsLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gCounter = 0;

const ZetInitTableEntry kTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize},
};

} // namespace

ZetBool ZetCsTlsInitialize(void) {
    if (!ZetInitTableInitializeCounted(kTable, ZET_COUNTOF(kTable), &gCounter))
        return ZET_FALSE;
    if (gCounter == 1)
        gZetCsTlsLogCategory = ZetLogRegisterCategory("ZetCsTls", "TLS Transport");
    return ZET_TRUE;
}

void ZetCsTlsUninitialize(void) { ZetInitTableUninitializeCounted(kTable, ZET_COUNTOF(kTable), &gCounter); }
