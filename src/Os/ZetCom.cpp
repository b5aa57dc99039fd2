// COM apartment entry and guards over the calling thread's apartment. Each
// thread counts its outstanding counted guards so that leaving the apartment
// can report guards that were never destructed.
#include "Os/ZetCom.h"

#include <cstdlib>
#include <cstring>

#include "Os/ZetComApartment.h"

namespace {

thread_local int32_t gGuardCount = 0;

ZetComGuard *ConstructFixed(ZetComGuard *guard, uint32_t mode) {
    const int32_t result = ZetComApartmentEnter(mode);
    if (result == ZET_COM_S_FALSE) {
        guard->any = 0;
        return guard;
    }
    if (result == ZET_COM_S_OK) {
        ZetComApartmentLeave();
    }
    return nullptr;
}

} // namespace

ZetBool ZetComInitialize(void) { return ZET_TRUE; }

void ZetComUninitialize(void) {}

ZetBool ZetComEnter(uint32_t mode) {
    const int32_t result = ZetComApartmentEnter(mode);
    return result == ZET_COM_S_OK || result == ZET_COM_S_FALSE ? ZET_TRUE : ZET_FALSE;
}

void ZetComLeave(void) { ZetComApartmentLeave(); }

ZetBool ZetComIsInitialized(void) { return ZetComApartmentIsEntered(); }

ZetComGuard *ZetComGuardConstructSingle(ZetComGuard *guard) { return ConstructFixed(guard, ZET_COM_MODE_SINGLE); }

ZetComGuard *ZetComGuardConstructMulti(ZetComGuard *guard) { return ConstructFixed(guard, ZET_COM_MODE_MULTI); }

ZetComGuard *ZetComGuardConstructAny(ZetComGuard *guard) {
    if (!ZetComApartmentIsEntered()) {
        return nullptr;
    }
    guard->any = 1;
    return guard;
}

ZetComGuard *ZetComGuardConstructWithMode(ZetComGuard *guard, uint32_t mode) {
    ZetComGuard *constructed = nullptr;
    switch (mode) {
    case ZET_COM_MODE_SINGLE:
        constructed = ZetComGuardConstructSingle(guard);
        break;
    case ZET_COM_MODE_MULTI:
        constructed = ZetComGuardConstructMulti(guard);
        break;
    case ZET_COM_MODE_ANY:
        constructed = ZetComGuardConstructAny(guard);
        break;
    default:
        return nullptr;
    }
    if (constructed != nullptr) {
        ++gGuardCount;
    }
    return constructed;
}

ZetComGuard *ZetComGuardConstruct(ZetComGuard *guard) {
    const char *text = getenv("NORVU_COM_MODE");
    uint32_t mode = ZET_COM_MODE_MULTI;
    if (text != nullptr && strcmp(text, "any") == 0) {
        mode = ZET_COM_MODE_ANY;
    } else if (text != nullptr && strcmp(text, "single") == 0) {
        mode = ZET_COM_MODE_SINGLE;
    }
    return ZetComGuardConstructWithMode(guard, mode);
}

void ZetComGuardDestruct(ZetComGuard *guard) {
    if (guard->any == 0) {
        ZetComApartmentLeave();
    }
    if (gGuardCount > 0) {
        --gGuardCount;
    }
}
