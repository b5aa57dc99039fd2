// The conference-server utilities module: brings OpenSSL up and down once per
// process for every TLS user (TLS, relay-proxy and web-proxy transports) and
// keeps the build's version text and OpenSSL's version text. OpenSSL 3 does
// its own locking and library set-up; what is left is freeing a thread's
// OpenSSL state when an engine thread ends.
#pragma once

#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetString.h"

ZetBool ZetCsUtilsInitialize(void);
void ZetCsUtilsUninitialize(void);
// The build's tag (the version-control keyword text without "$Name: " and
// " $"); owned by the module, valid while it is up.
const ZetString *ZetCsUtilsGetVersion(void);
const char *ZetCsUtilsGetOpenSslVersion(void);

ZetBool ZetCsUtilsOpenSslInitialize(void);
void ZetCsUtilsOpenSslUninitialize(void);

// "ZetCsUtils", registered by the first initialise.
extern ZetLogCategory gZetCsUtilsLogCategory;

// Start and stop of a conference-server transport module counted by *counter:
// the base utilities, the Os layer, the transport module and this module come
// up in that order; onFirstStart (registering the module's log category) runs
// when the count goes to 1.
ZetBool ZetCsModuleInitialize(int32_t *counter, void (*onFirstStart)(void));
void ZetCsModuleUninitialize(int32_t *counter);
