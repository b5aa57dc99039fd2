// The application Glix client's module: the log category "AppGlix" under which
// the Glix encoder and client log, and the modules they stand on (base layer,
// XML binder).
#pragma once

#include "Os/ZetTypes.h"

// Counted; true when the category is registered.
ZetBool AppGlixClientInitialize(void);
void AppGlixClientUninitialize(void);
