// The client library module: one counted initialiser over ten rows (utilities,
// base layer, transports, RTP, XML, rate shaper, media payload, packet cache,
// audio, then the client's own set-up, which registers its six log categories).
// Bring it up and down from one thread at a time, before any session exists.
#pragma once

#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"

// ZET_LOG_CATEGORY_INVALID until the first initialisation.
extern ZetLogCategory gZetClientLogCategory;             // "ZetClient"
extern ZetLogCategory gZetClientSenderLogCategory;       // "ZetClientSender"
extern ZetLogCategory gZetClientReceiverLogCategory;     // "ZetClientReceiver"
extern ZetLogCategory gZetClientBwLogCategory;           // "ZetClientBw"
extern ZetLogCategory gZetClientBitRateLogCategory;      // "ZetClientBitRate"
extern ZetLogCategory gZetClientBitRateDebugLogCategory; // "ZetClientBitRateDebug"

#define ZET_CLIENT_ROW_COUNT 10u

// A second call only counts; a failing row undoes the rows before it.
ZetBool ZetClientInitialize(void);
void ZetClientUninitialize(void);

// Test seam: called with the row number (1 to 10) before each row's
// initialiser and uninitialiser; ZET_FALSE before an initialiser fails that
// row without running it. Null removes the hook.
typedef ZetBool (*ZetClientRowHook)(uint32_t row, ZetBool initialising);
void ZetClientSetRowHook(ZetClientRowHook hook);
