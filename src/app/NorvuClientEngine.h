// What the engine offers its own hosts beside the ten exported functions: the
// client version text, the protected-mode query of the browser plug-in, and
// the request dispatch the logic fills in. Not exported from the library.
#pragma once

#include <stdint.h>

#include "app/AppConfiguration.h"
#include "app/AppLogic.h"

// The version text derived from the build tag; copied only when it fits.
void NorvuClientGetVersionText(char *buffer, uint32_t size);
// 0x80004001 (not implemented) here: no browser runs the engine in a protected mode.
int32_t NorvuClientIsProtectedModeProcess(int32_t *isProtected);
// The record size an in-event must have; ZET_FALSE, logged, when it is wrong.
ZetBool NorvuClientCheckInEventSize(uint32_t event, const void *parameter, uint32_t size);
// The clients and devices the next start gives its application logic (null:
// the real ones); a host's tests put fakes here.
void NorvuClientSetLogicOperations(const AppLogicOperations *operations);
// The engine's application logic and settings store; null while not started.
AppLogic *NorvuClientGetAppLogic(void);
AppConfiguration *NorvuClientGetConfiguration(void);
// Request 102000: the text applied to the console consumer, then the file
// consumer; each refusal is logged.
void NorvuClientSetLogLevelsAndCategories(const char *levels);
