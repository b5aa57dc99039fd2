// Internal: what the stack and the dialogs share inside this library.
#pragma once

#include "Signaling/Scip/ZetScipSignaling.h"

ZetLogCategory ZetScipSignalingCategory_(void);
ZetLogCategory ZetScipSessionCategory_(void);
// The element name of a command-body kind ("sessionAnswer"); "Unknown enum" for others.
const char *ZetScipKindName_(uint32_t kind);
// The next local dialog id: never 0, never one still in the map.
uint32_t ZetScipSignalingStackTakeDialogId_(ZetScipSignalingStack *stack);
