// The web-proxy module's start and stop: a counted module over the base
// utilities, the Os layer, the transport module and OpenSSL (for TLS to the
// proxy and NTLM's DES and MD4).
#include "transport/ZetCsUtils.h"
#include "transport/ZetCsWebProxyLog.h"
#include "transport/ZetCsWebProxyTransport.h"

namespace {

int32_t gCsWebProxyTransportModuleCounter = 0;

void CsWebProxyTransportModuleRegisterCategory() { ZetCsWebProxyLogRegisterCategory(); }

} // namespace

ZetBool ZetCsWebProxyInitialize(void) {
    return ZetCsModuleInitialize(&gCsWebProxyTransportModuleCounter, CsWebProxyTransportModuleRegisterCategory);
}

void ZetCsWebProxyUninitialize(void) { ZetCsModuleUninitialize(&gCsWebProxyTransportModuleCounter); }
