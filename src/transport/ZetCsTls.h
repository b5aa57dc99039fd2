// The TLS transport module: a counted module over the base utilities, the Os
// layer, the transport module and the conference-server utilities (OpenSSL).
#pragma once

#include "Os/ZetLog.h"

ZetBool ZetCsTlsInitialize(void);
void ZetCsTlsUninitialize(void);

// "ZetCsTls", registered by the first initialise.
extern ZetLogCategory gZetCsTlsLogCategory;
