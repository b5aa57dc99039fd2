// The web-proxy module's start and stop: a counted module over the base
// utilities, the Os layer, the transport module and OpenSSL (for TLS to the
// proxy and NTLM's DES and MD4).
#include "Os/ZetInit.h"
#include "transport/ZetCsUtils.h"
#include "transport/ZetCsWebProxyLog.h"
#include "transport/ZetCsWebProxyTransport.h"

namespace {

int32_t gCounter = 0;

} // namespace

ZetBool ZetCsWebProxyInitialize(void) {
    if (!ZetInitTableInitializeCounted(gZetCsModuleTable, ZET_COUNTOF(gZetCsModuleTable), &gCounter))
        return ZET_FALSE;
    if (gCounter == 1)
        ZetCsWebProxyLogRegisterCategory();
    return ZET_TRUE;
}

void ZetCsWebProxyUninitialize(void) {
    ZetInitTableUninitializeCounted(gZetCsModuleTable, ZET_COUNTOF(gZetCsModuleTable), &gCounter);
}
