// The web-proxy client's log category "ZetCsWebProxy". NTLM, Negotiate and
// the web-proxy transport all log under it; it is looked up by name, so records
// written before the module registers it land in the unknown category.
#pragma once

#include "Os/ZetNamedLogCategory.h"

extern ZetNamedLogCategory gZetCsWebProxyLogCategory;

// Registers "ZetCsWebProxy"; false when the log table refuses it.
ZetBool ZetCsWebProxyLogRegisterCategory(void);
