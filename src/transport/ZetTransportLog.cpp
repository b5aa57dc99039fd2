/*
 * Defines the network layer's two log categories, invalid until registration assigns them.
 */
#include "transport/ZetTransportLog.h"

ZetLogCategory gZetTransportLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetSocketEngineLogCategory = ZET_LOG_CATEGORY_INVALID;

ZetBool ZetTransportLogRegisterCategories(void) {
    gZetTransportLogCategory = ZetLogRegisterCategory("ZetTransport", "Networking and transport of data");
    gZetSocketEngineLogCategory =
        ZetLogRegisterCategory("ZetSocketEngine", "The loop that listens for network events");
    // Both registrations are attempted, so one category may be valid even when this returns false.
    return gZetTransportLogCategory != ZET_LOG_CATEGORY_INVALID &&
           gZetSocketEngineLogCategory != ZET_LOG_CATEGORY_INVALID;
}
