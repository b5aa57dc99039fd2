// The device-manager module: brings up every device module of the engine in one
// counted table (version, base layer, its own log category "ZetDeviceManager",
// then the device modules) and takes them down backwards.
#pragma once

#include "Os/ZetLog.h"

ZetBool ZetDeviceManagerInitialize(void);
void ZetDeviceManagerUninitialize(void);
ZetLogCategory ZetDeviceManagerLogCategory(void);
