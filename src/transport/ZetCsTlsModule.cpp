// The TLS transport module's start and stop.
#include "transport/ZetCsTls.h"
#include "transport/ZetCsUtils.h"

// Keeps the log category, which is invalid until registered, and passes a use counter with the
// registering function to the shared start and stop helpers.
ZetLogCategory gZetCsTlsLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gCsTlsModuleCounter = 0;

void CsTlsModuleRegisterCategory() { gZetCsTlsLogCategory = ZetLogRegisterCategory("ZetCsTls", "TLS Transport"); }

} // namespace

ZetBool ZetCsTlsInitialize(void) { return ZetCsModuleInitialize(&gCsTlsModuleCounter, CsTlsModuleRegisterCategory); }

void ZetCsTlsUninitialize(void) { ZetCsModuleUninitialize(&gCsTlsModuleCounter); }
