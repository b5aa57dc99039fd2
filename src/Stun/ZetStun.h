// The STUN module: counted start and stop. Starting brings up what the codec
// and the endpoint stand on (utilities, base layer, transports, crypto) and
// registers the "ZetStun" log category.
#pragma once

#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"

// "ZetStun": set when the module starts; the codec, endpoint and STUN framer log under it.
extern ZetLogCategory gZetStunLogCategory;

ZetBool ZetStunInitialize(void);
void ZetStunUninitialize(void);
