// The relay-proxy client module: a counted module over the base utilities, the
// Os layer, the transport module and the conference-server utilities. Both
// relay-proxy transports log under its category "ZetCsNorvuProxy".
#pragma once

#include "Os/ZetLog.h"

ZetBool ZetCsNorvuProxyInitialize(void);
void ZetCsNorvuProxyUninitialize(void);

// "ZetCsNorvuProxy", registered (or found again) by every successful initialise.
extern ZetLogCategory gZetCsNorvuProxyLogCategory;
