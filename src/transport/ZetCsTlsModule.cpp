// The TLS transport module's start and stop.
#include "Os/ZetInit.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetCsUtils.h"

ZetLogCategory gZetCsTlsLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gCounter = 0;

} // namespace

ZetBool ZetCsTlsInitialize(void) {
    if (!ZetInitTableInitializeCounted(gZetCsModuleTable, ZET_COUNTOF(gZetCsModuleTable), &gCounter))
        return ZET_FALSE;
    if (gCounter == 1)
        gZetCsTlsLogCategory = ZetLogRegisterCategory("ZetCsTls", "TLS Transport");
    return ZET_TRUE;
}

void ZetCsTlsUninitialize(void) {
    ZetInitTableUninitializeCounted(gZetCsModuleTable, ZET_COUNTOF(gZetCsModuleTable), &gCounter);
}
