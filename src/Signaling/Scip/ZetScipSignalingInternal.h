// Internal: what the stack and the dialogs share inside this library.
#pragma once

#include <cstddef>

#include "Signaling/Scip/ZetScipSignaling.h"

ZetLogCategory ZetScipSignalingCategory_(void);
ZetLogCategory ZetScipSessionCategory_(void);
// The element name of a command-body kind ("sessionAnswer"); "Unknown enum" for others.
const char *ZetScipKindName_(uint32_t kind);
// The next local dialog id: never 0, never one still in the map.
uint32_t ZetScipSignalingStackTakeDialogId_(ZetScipSignalingStack *stack);
// Installs the owners of subscriptions and publications, both ours and peers'.
void ZetScipSignalingStackSetEventHooks_(ZetScipSignalingStack *stack);
// The record of type Type that holds *pointer as its member `member`.
#define ZET_SCIP_OWNER_OF(pointer, Type, member) \
    reinterpret_cast<Type *>(reinterpret_cast<char *>(pointer) - offsetof(Type, member))
