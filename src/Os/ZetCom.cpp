// COM apartment entry and guards over the calling thread's apartment. Each
// thread counts its outstanding counted guards so that leaving the apartment
// can report guards that were never destructed.
#include "Os/ZetCom.h"

#include <cstdlib>
#include <cstring>

#include "Os/ZetComApartment.h"
#include "Os/ZetLog.h"

namespace {

// Enters and leaves the calling thread's apartment and hands out guards that depend on it. A
// single or multi guard tests the mode by entering once more: only a repeat entry is accepted, and
// it stays open until ZetComGuardDestruct leaves. An any-mode guard just checks that the thread is
// inside and adds no entry. ZetComGuardConstruct and ZetComGuardConstructWithMode also raise a
// per-thread count, which ZetComGuardDestruct lowers and ZetComLeave inspects. ZetComInitialize
// must run first for messages to reach the registered category.
ZetLogCategory gComCategory = ZET_LOG_CATEGORY_INVALID;
// Per thread, like the apartment itself, so a guard has to be destructed on the thread that
// constructed it. On another thread the wrong count and the wrong apartment would be changed.
thread_local int32_t gGuardCount = 0;

const char *ModeName(uint32_t mode) {
    return mode == ZET_COM_MODE_SINGLE ? "COINIT_APARTMENTTHREADED" : "COINIT_MULTITHREADED";
}

void LogFailure(const char *function, int32_t result) {
    ZetLogFormatted(ZET_LOG_LEVEL_ERROR, gComCategory, ZET_LOG_FILE, __LINE__, function,
                    "Failed to initialize the current thread's COM apartment mode (error=%u).", (unsigned)result);
}

ZetComGuard *ConstructFixed(ZetComGuard *guard, uint32_t mode, const char *function) {
    const int32_t result = ZetComApartmentEnter(mode);
    switch (result) {
    case ZET_COM_S_FALSE:
        // The repeat entry is kept for the guard. A thread that entered once now has two entries,
        // and the cleared flag makes ZetComGuardDestruct bring it back to one.
        guard->any = 0;
        return guard;
    case ZET_COM_S_OK:
        // S_OK means this call was the thread's first entry, so the caller had no apartment.
        // Undoing it keeps a refused guard from leaving the thread inside one.
        ZetComApartmentLeave();
        ZetLogFormatted(ZET_LOG_LEVEL_ERROR, gComCategory, ZET_LOG_FILE, __LINE__, function,
                        "The current thread is not initialized to a COM apartment mode.  The thread's COM apartment "
                        "mode must be initialized to %s.  See CoInitializeEx in Microsoft's COM Reference Guide for "
                        "details.",
                        ModeName(mode));
        return nullptr;
    case ZET_COM_RPC_E_CHANGED_MODE:
        // The refused entry did not raise the entry count, so there is nothing to leave on this
        // path.
        ZetLogFormatted(ZET_LOG_LEVEL_ERROR, gComCategory, ZET_LOG_FILE, __LINE__, function,
                        "The current thread is initialized to the wrong COM apartment mode.  Change the thread's COM "
                        "apartment mode to %s.  See CoInitializeEx in Microsoft's COM Reference Guide for details.",
                        ModeName(mode));
        return nullptr;
    default:
        LogFailure(function, result);
        return nullptr;
    }
}

} // namespace

ZetBool ZetComInitialize(void) {
    gComCategory = ZetLogRegisterCategory("ZetCom", "Microsoft COM apartment mode handling");
    return ZET_TRUE;
}

void ZetComUninitialize(void) { gComCategory = ZET_LOG_CATEGORY_INVALID; }

ZetBool ZetComEnter(uint32_t mode) {
    const int32_t result = ZetComApartmentEnter(mode);
    if (result == ZET_COM_S_OK || result == ZET_COM_S_FALSE) {
        return ZET_TRUE;
    }
    if (result == ZET_COM_RPC_E_CHANGED_MODE) {
        ZET_LOG_ERROR(gComCategory, "The current thread is already initialized to a different COM apartment mode.  "
                                    "See CoInitializeEx in Microsoft's COM Reference Guide for details.");
    } else {
        LogFailure(__func__, result);
    }
    return ZET_FALSE;
}

void ZetComLeave(void) {
    // Drops one entry even while guards are outstanding. One ZetComEnter plus one multi guard
    // makes two entries; this leaves one, and the thread stays in the apartment until the guard is
    // destructed.
    ZetComApartmentLeave();
    if (gGuardCount != 0) {
        ZET_LOG_ERROR(gComCategory,
                      "ZetComLeave executed with %d ZetComGuard's still outstanding (missing ZetComGuardDestruct "
                      "calls?).",
                      gGuardCount);
    }
}

ZetBool ZetComIsInitialized(void) { return ZetComApartmentIsEntered(); }

ZetComGuard *ZetComGuardConstructSingle(ZetComGuard *guard) {
    return ConstructFixed(guard, ZET_COM_MODE_SINGLE, __func__);
}

ZetComGuard *ZetComGuardConstructMulti(ZetComGuard *guard) {
    return ConstructFixed(guard, ZET_COM_MODE_MULTI, __func__);
}

ZetComGuard *ZetComGuardConstructAny(ZetComGuard *guard) {
    if (!ZetComApartmentIsEntered()) {
        ZET_LOG_ERROR(gComCategory, "The current thread is not initialized to a COM apartment mode. See "
                                    "CoInitializeEx in Microsoft's COM Reference Guide for details.");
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
    // A refused guard is not counted, because the caller gets null and must not destruct it.
    if (constructed != nullptr) {
        ++gGuardCount;
    }
    return constructed;
}

ZetComGuard *ZetComGuardConstruct(ZetComGuard *guard) {
    const char *text = getenv("NORVU_COM_MODE");
    uint32_t mode = ZET_COM_MODE_MULTI;
    // The match is exact and case-sensitive, so "Any", an empty value or an unset variable all
    // leave the multi default.
    if (text != nullptr && strcmp(text, "any") == 0) {
        mode = ZET_COM_MODE_ANY;
    } else if (text != nullptr && strcmp(text, "single") == 0) {
        mode = ZET_COM_MODE_SINGLE;
    }
    return ZetComGuardConstructWithMode(guard, mode);
}

void ZetComGuardDestruct(ZetComGuard *guard) {
    // The flag is written only by a successful construction, so a guard that was refused must not
    // be passed here.
    if (guard->any == 0) {
        ZetComApartmentLeave();
    }
    if (gGuardCount > 0) {
        --gGuardCount;
    } else {
        ZET_LOG_ERROR(gComCategory,
                      "The current thread called ZetComGuardDestruct more times than ZetComGuardConstruct[WithMode].");
    }
}
