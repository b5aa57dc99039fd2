// The web-proxy module's start and stop: a counted module over the base
// utilities, the Os layer, the transport module and OpenSSL (for TLS to the
// proxy and NTLM's DES and MD4).
#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "transport/ZetCsUtils.h"
#include "transport/ZetCsWebProxyLog.h"
#include "transport/ZetCsWebProxyTransport.h"

namespace {

int32_t gCounter = 0;

const ZetInitTableEntry kTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize},
};

} // namespace

ZetBool ZetCsWebProxyInitialize(void) {
    if (!ZetInitTableInitializeCounted(kTable, ZET_COUNTOF(kTable), &gCounter))
        return ZET_FALSE;
    if (gCounter == 1)
        ZetCsWebProxyLogRegisterCategory();
    return ZET_TRUE;
}

void ZetCsWebProxyUninitialize(void) { ZetInitTableUninitializeCounted(kTable, ZET_COUNTOF(kTable), &gCounter); }
