// COM apartment entry and the COM guard that device code holds around its use
// of COM. Apartments are per thread; here they are emulated (ZetComApartment.h)
// with the results and messages the engine expects. Messages go to "ZetCom".
#pragma once

#include "Os/ZetTypes.h"

enum {
    ZET_COM_MODE_SINGLE = 0, // single-threaded apartment
    ZET_COM_MODE_MULTI = 1,  // multithreaded apartment
    ZET_COM_MODE_ANY = 2,    // guards only: an apartment of either kind
};

// Set (1) when the guard did not enter the apartment itself and so must not leave it.
typedef struct ZetComGuard {
    uint8_t any;
} ZetComGuard;

// Base-layer row: registers the "ZetCom" log category.
ZetBool ZetComInitialize(void);
void ZetComUninitialize(void);

// Enters an apartment of the mode (single or multi) on the calling thread.
ZetBool ZetComEnter(uint32_t mode);
// Leaves it; logs an error when guards are still outstanding on the thread.
void ZetComLeave(void);
ZetBool ZetComIsInitialized(void);

// Each requires the calling thread to be in an apartment of its kind already;
// null (after logging) otherwise.
ZetComGuard *ZetComGuardConstructSingle(ZetComGuard *guard);
ZetComGuard *ZetComGuardConstructMulti(ZetComGuard *guard);
ZetComGuard *ZetComGuardConstructAny(ZetComGuard *guard);
// Mode 0 single, 1 multi, 2 any; counted on the thread on success.
ZetComGuard *ZetComGuardConstructWithMode(ZetComGuard *guard, uint32_t mode);
// The mode from NORVU_COM_MODE: "any", "single", otherwise multi; counted.
ZetComGuard *ZetComGuardConstruct(ZetComGuard *guard);
void ZetComGuardDestruct(ZetComGuard *guard);
