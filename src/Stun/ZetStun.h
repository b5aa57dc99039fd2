// The STUN module: counted start and stop. Starting brings up what the codec
// and the endpoint stand on (utilities, base layer, transports, crypto) and
// registers the "ZetStun" log category (gZetStunLogCategory, declared with the
// stream framers).
#pragma once

#include "Os/ZetTypes.h"

ZetBool ZetStunInitialize(void);
void ZetStunUninitialize(void);
