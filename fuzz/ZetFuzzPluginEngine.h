// The two log functions of the client API for a fuzz target that runs the
// plug-in's conversions without an engine: lines are dropped. Include in the
// target's one source file.
#pragma once

#include <cstdint>

#include "app/NorvuClient.h"

extern "C" void NorvuClientLog(int32_t, const char *, int32_t, const char *, const char *) {}
extern "C" void NorvuClientLogFormatted(int32_t, const char *, int32_t, const char *, const char *, ...) {}
