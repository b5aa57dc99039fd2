// The per-thread apartment that stands in for the system's COM run-time: a
// mode and an entry count per thread, answering entry with the system's result
// codes. Only ZetCom and tests use it.
#pragma once

#include "Os/ZetTypes.h"

#define ZET_COM_S_OK ((int32_t)0)
#define ZET_COM_S_FALSE ((int32_t)1)                      // already in an apartment of that mode
#define ZET_COM_RPC_E_CHANGED_MODE ((int32_t)0x80010106u) // in an apartment of the other mode
#define ZET_COM_E_OUTOFMEMORY ((int32_t)0x8007000Eu)

// Enters (mode 0 single, 1 multi) or re-enters the calling thread's apartment.
int32_t ZetComApartmentEnter(uint32_t mode);
// Undoes one successful entry; the thread leaves the apartment with the last.
void ZetComApartmentLeave(void);
// Whether the calling thread is in an apartment.
ZetBool ZetComApartmentIsEntered(void);
// Test seam: the next entry on any thread answers result (a failure code) and
// changes nothing.
void ZetComApartmentFailNextEnter(int32_t result);
