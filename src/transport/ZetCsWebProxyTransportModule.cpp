// The web-proxy module's start and stop: a counted module over the base
// utilities, the Os layer, the transport module and OpenSSL (for TLS to the
// proxy and NTLM's DES and MD4).
#include "transport/ZetCsUtils.h"
#include "transport/ZetCsWebProxyLog.h"
#include "transport/ZetCsWebProxyTransport.h"

namespace {

int32_t gCounter = 0;

void RegisterCategory() { ZetCsWebProxyLogRegisterCategory(); }

} // namespace

ZetBool ZetCsWebProxyInitialize(void) { return ZetCsModuleInitialize(&gCounter, RegisterCategory); }

void ZetCsWebProxyUninitialize(void) { ZetCsModuleUninitialize(&gCounter); }
