/*
 * Defines the web-proxy log category and registers it under the same name.
 */
#include "transport/ZetCsWebProxyLog.h"

ZetNamedLogCategory gZetCsWebProxyLogCategory("ZetCsWebProxy");

ZetBool ZetCsWebProxyLogRegisterCategory(void) {
    return ZetLogRegisterCategory("ZetCsWebProxy", "Web Proxy Client") != ZET_LOG_CATEGORY_INVALID;
}
