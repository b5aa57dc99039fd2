// Start and stop of the crypto module, and the self-test fault seam. The
// self-tests also run once at load time, through a static reference.
#include "Os/ZetCrypto.h"

#include "Os/ZetAes.h"
#include "Os/ZetCryptoInternal.h"
#include "Os/ZetCtrDrbg.h"
#include "Os/ZetHmacSha1.h"
#include "Os/ZetLog.h"
#include "Os/ZetSha1.h"

#include <atomic>

namespace {

int32_t gReferenceCount = 0;
std::atomic<uint32_t> gFailingSelfTests{0};

// Both the failed start and the last release end here, so it may run when only some of the kernels
// were selected.
void Stop() {
    ZetSha1ResetImplementation();
    ZetAesResetImplementation();
}

struct LoadTimeReference {
    // A failed start at load time leaves the count at 0, so a later ZetCryptoInitialize runs the
    // whole start again.
    LoadTimeReference() { (void)ZetCryptoInitialize(); }
    ~LoadTimeReference() { ZetCryptoUninitialize(); }
} gLoadTimeReference;

} // namespace

void ZetCryptoSetFailingSelfTests(uint32_t mask) { gFailingSelfTests = mask; }
ZetBool ZetCryptoSelfTestForcedToFail(uint32_t test) { return (gFailingSelfTests & test) != 0; }

ZetBool ZetCryptoInitialize(void) {
    if (gReferenceCount != 0) {
        ++gReferenceCount;
        return ZET_TRUE;
    }
    // The chain stops at the first failure and names it. Both kernels are selected before the last
    // two tests because the generator's test encrypts with AES.
    const char *failed = !ZetAesSelectImplementation()    ? "AES"
                         : !ZetSha1SelectImplementation() ? "SHA-1"
                         : !ZetHmacSha1SelfTest()         ? "HMAC-SHA1"
                         : !ZetCtrDrbgSelfTest()          ? "CTR_DRBG"
                                                          : nullptr;
    if (failed != nullptr) {
        Stop();
        ZET_LOG_ERROR(ZetLogGetCategoryId("ZetUnknown"), "Crypto module not started: %s self-test failed", failed);
        return ZET_FALSE;
    }
    gReferenceCount = 1;
    return ZET_TRUE;
}

void ZetCryptoUninitialize(void) {
    // An extra release, or one after a failed start, is ignored; decrementing 0 would make the
    // count negative and the module would read as started.
    if (gReferenceCount == 0)
        return;
    if (--gReferenceCount == 0)
        Stop();
}

ZetBool ZetCryptoIsInitialized(void) { return gReferenceCount != 0; }

ZetBool ZetCryptoRunSelfTests(void) {
    if (ZetAesSelfTest() && ZetSha1SelfTest() && ZetHmacSha1SelfTest() && ZetCtrDrbgSelfTest())
        return ZET_TRUE;
    Stop();
    // All references are dropped at once, however many were held. While the module stays down, the
    // holders' later ZetCryptoUninitialize calls return early.
    gReferenceCount = 0;
    ZET_LOG_ERROR(ZetLogGetCategoryId("ZetUnknown"), "Crypto module stopped: a self-test failed");
    return ZET_FALSE;
}
