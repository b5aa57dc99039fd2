// The STUN module's initialisation table; the last row registers its category.
#include "Stun/ZetStun.h"

#include "Os/ZetCrypto.h"
#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "transport/ZetTransport.h"

// Starts and stops the STUN module by handing one table of start and stop functions, together with
// one shared count, to the table runner, so both entry points must keep using the same table and
// count.
ZetLogCategory gZetStunLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gStunInitCount = 0;

ZetBool StunRegisterCategory(void) {
    gZetStunLogCategory = ZetLogRegisterCategory("ZetStun", "Session Traversal Utilities for NAT (STUN)");
    return gZetStunLogCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

// A row pairs a start function with its stop function; registering the category has nothing to
// undo, so its stop is nullptr.
constexpr ZetInitTableEntry kStunInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetCryptoInitialize, ZetCryptoUninitialize},
    {StunRegisterCategory, nullptr},
};

} // namespace

ZetBool ZetStunInitialize(void) {
    return ZetInitTableInitializeCounted(kStunInitTable, ZET_COUNTOF(kStunInitTable), &gStunInitCount);
}

void ZetStunUninitialize(void) {
    ZetInitTableUninitializeCounted(kStunInitTable, ZET_COUNTOF(kStunInitTable), &gStunInitCount);
}
