// Internal invariant checks. A failed check calls the installed handler, if
// any, and then aborts the process; it never returns.
#pragma once

#include "Os/ZetTypes.h"

typedef void (*ZetAssertHandler)(const char *expression, const char *function, const char *file, int line);

// Stores the process-wide handler (null removes it); set it before threads start.
void ZetAssertSetHandler(ZetAssertHandler handler);

[[noreturn]] void ZetAssertFailed(const char *expression, const char *function, const char *file, int line);

#define ZET_ASSERT(e) ((e) ? (void)0 : ZetAssertFailed(#e, __func__, __FILE__, __LINE__))
