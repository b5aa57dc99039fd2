// OpenSSL set-up and the version texts.
#include "transport/ZetCsUtils.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetThread.h"
#include "Os/ZetUtils.h"
#include "transport/ZetTransport.h"

// Brings up the layers the transport modules share, counts their users, and derives the build's
// version text. ZetCsModuleInitialize walks a table whose last entry is ZetCsUtilsInitialize,
// which in turn walks a second table ending in the OpenSSL set-up; stopping goes back through the
// same two tables. Each level has its own counter and ties its one-time work to the first start,
// so every successful start needs one matching stop.
ZetLogCategory gZetCsUtilsLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

// constinit rejects a table that would need filling at run time, so a start made during static
// construction already finds its entries.
constinit const ZetInitTableEntry kModuleTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize},
};

} // namespace

ZetBool ZetCsModuleInitialize(int32_t *counter, void (*onFirstStart)(void)) {
    if (!ZetInitTableInitializeCounted(kModuleTable, ZET_COUNTOF(kModuleTable), counter))
        return ZET_FALSE;
    if (*counter == 1)
        onFirstStart();
    return ZET_TRUE;
}

void ZetCsModuleUninitialize(int32_t *counter) {
    ZetInitTableUninitializeCounted(kModuleTable, ZET_COUNTOF(kModuleTable), counter);
}

namespace {

int32_t gOpenSslCounter = 0;
int32_t gModuleCounter = 0;
ZetString gVersion;

void OnThreadExit(ZetThread *, uint32_t) { OPENSSL_thread_stop(); }

const ZetInitTableEntry kTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetCsUtilsOpenSslInitialize, ZetCsUtilsOpenSslUninitialize},
};

} // namespace

ZetBool ZetCsUtilsOpenSslInitialize(void) {
    // The callback goes in first and comes out again if OpenSSL fails, so a failed start leaves
    // the counter at 0 and no callback behind.
    if (gOpenSslCounter == 0) {
        if (!ZetThreadAddExitCallback(OnThreadExit, 0))
            return ZET_FALSE;
        if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
            ZetThreadRemoveExitCallback(OnThreadExit, 0);
            return ZET_FALSE;
        }
    }
    ++gOpenSslCounter;
    return ZET_TRUE;
}

void ZetCsUtilsOpenSslUninitialize(void) {
    if (gOpenSslCounter == 0)
        return;
    if (--gOpenSslCounter == 0) {
        // The library cleans itself up at exit; only the thread's state goes now.
        OPENSSL_thread_stop();
        ZetThreadRemoveExitCallback(OnThreadExit, 0);
    }
}

ZetBool ZetCsUtilsInitialize(void) {
    if (!ZetInitTableInitializeCounted(kTable, ZET_COUNTOF(kTable), &gModuleCounter))
        return ZET_FALSE;
    // Only the first start builds gVersion; building it again would overwrite a live string.
    if (gModuleCounter != 1)
        return ZET_TRUE;
    gZetCsUtilsLogCategory = ZetLogRegisterCategory("ZetCsUtils", "Conference Server Utils");
    const char *tag = ZetVersionBuildTag();
    // The prefix takes 7 characters and the suffix 2: "$Name: v1 $" has 11, so the text starts at
    // 7 with count 2, "v1". A tag of 9 characters or fewer gives an empty version.
    const size_t length = strlen(tag);
    // "$Name: " + tag + " $"
    const char *start = length > 9 ? tag + 7 : tag;
    const size_t count = length > 9 ? length - 9 : 0;
    if (ZetStringConstructCStrLen(&gVersion, start, count, ZetAllocatorGetDefault()) == nullptr) {
        ZetInitTableUninitializeCounted(kTable, ZET_COUNTOF(kTable), &gModuleCounter);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetCsUtilsUninitialize(void) {
    // The last stop destructs gVersion before the layers beneath it go down.
    if (gModuleCounter == 1)
        ZetStringDestruct(&gVersion);
    ZetInitTableUninitializeCounted(kTable, ZET_COUNTOF(kTable), &gModuleCounter);
}

const ZetString *ZetCsUtilsGetVersion(void) { return &gVersion; }

const char *ZetCsUtilsGetOpenSslVersion(void) { return OpenSSL_version(OPENSSL_VERSION); }
