// The TLS transport module's start and stop.
#include "transport/ZetCsTls.h"
#include "transport/ZetCsUtils.h"

ZetLogCategory gZetCsTlsLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gCounter = 0;

void RegisterCategory() { gZetCsTlsLogCategory = ZetLogRegisterCategory("ZetCsTls", "TLS Transport"); }

} // namespace

ZetBool ZetCsTlsInitialize(void) { return ZetCsModuleInitialize(&gCounter, RegisterCategory); }

void ZetCsTlsUninitialize(void) { ZetCsModuleUninitialize(&gCounter); }
