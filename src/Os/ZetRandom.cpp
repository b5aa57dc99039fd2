// The random pool. The lock serialises every caller, including the generator
// calls; the first request after start refills the pool.
#include "Os/ZetRandom.h"

#include "Os/ZetCrypto.h"
#include "Os/ZetCryptoInternal.h"
#include "Os/ZetCtrDrbg.h"
#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"

#include <atomic>

namespace {

// Hands out random bytes from a buffer that the generator fills; position marks the first byte not
// yet given out, and a position at the pool size means none are left. ZetRandomInitialize must
// succeed before bytes can be drawn, unless a test source is set, which is asked first and
// bypasses both pool and lock. WipePool serves the last uninitialise and the test reseed alike.
struct RandomPool {
    int32_t users = 0;
    ZetMutex lock;
    ZetCtrDrbg generator;
    uint8_t bytes[ZET_RANDOM_POOL_SIZE];
    ZetSizeT position = ZET_RANDOM_POOL_SIZE;
    uint8_t testEntropy[ZET_CTR_DRBG_ENTROPY_SIZE];
};
RandomPool gPool;

std::atomic<ZetRandomTestSource> gTestSource{nullptr};
std::atomic<void *> gTestSourceContext{nullptr};

void WipePool() {
    ZetCtrDrbgUninstantiate(&gPool.generator);
    ZetCryptoWipe(gPool.bytes, sizeof gPool.bytes);
    ZetCryptoWipe(gPool.testEntropy, sizeof gPool.testEntropy);
    // Marks the pool as used up, so the next request refills it instead of handing out wiped
    // bytes.
    gPool.position = ZET_RANDOM_POOL_SIZE;
}

} // namespace

// Counted, so a second start cannot rebuild the lock under a running user.
ZetBool ZetRandomInitialize(void) {
    if (gPool.users > 0) {
        ++gPool.users;
        return ZET_TRUE;
    }
    if (!ZetCryptoInitialize())
        return ZET_FALSE;
    ZetMutexConstruct(&gPool.lock);
    gPool.position = ZET_RANDOM_POOL_SIZE;
    if (!ZetCtrDrbgConstruct(&gPool.generator, nullptr, 0)) {
        ZET_LOG_ERROR(ZetLogGetCategoryId("ZetUnknown"), "Random pool not started: the random bit generator failed");
        ZetMutexDestruct(&gPool.lock);
        ZetCryptoUninitialize();
        return ZET_FALSE;
    }
    gPool.users = 1;
    return ZET_TRUE;
}

void ZetRandomUninitialize(void) {
    // A call without users is ignored, so the count never drops below zero.
    if (gPool.users == 0 || --gPool.users > 0)
        return;
    WipePool();
    ZetMutexDestruct(&gPool.lock);
    ZetCryptoUninitialize();
}

ZetBool ZetRandomGetBytes(void *buffer, ZetSizeT length) {
    if (const ZetRandomTestSource source = gTestSource.load())
        return source(gTestSourceContext.load(), static_cast<uint8_t *>(buffer), length);
    if (gPool.users == 0)
        return ZET_FALSE;
    auto *out = static_cast<uint8_t *>(buffer);
    ZetMutexGuard lock(&gPool.lock);
    // Whole pool sizes beyond the last part go straight from the generator to the caller. A
    // request for 1200 bytes takes 500 twice here and leaves 200 for the pool; one for exactly 500
    // skips the loop.
    for (; length > ZET_RANDOM_POOL_SIZE; length -= ZET_RANDOM_POOL_SIZE, out += ZET_RANDOM_POOL_SIZE)
        if (!ZetCtrDrbgGetBytes(&gPool.generator, out, ZET_RANDOM_POOL_SIZE))
            return ZET_FALSE;
    if (length == 0)
        return ZET_TRUE;
    // A remainder too short for the request is dropped, not joined to new bytes: at position 450 a
    // request for 60 refills the pool and takes bytes 0 to 59.
    if (ZET_RANDOM_POOL_SIZE - gPool.position < length) {
        if (!ZetCtrDrbgGetBytes(&gPool.generator, gPool.bytes, ZET_RANDOM_POOL_SIZE))
            return ZET_FALSE;
        gPool.position = 0;
    }
    memcpy(out, gPool.bytes + gPool.position, length);
    gPool.position += length;
    return ZET_TRUE;
}

ZetBool ZetRandomSetTestEntropy(const uint8_t *entropy, ZetSizeT length) {
    if (gPool.users == 0 || length > sizeof gPool.testEntropy)
        return ZET_FALSE;
    ZetMutexGuard lock(&gPool.lock);
    WipePool();
    if (entropy == nullptr)
        return ZetCtrDrbgConstruct(&gPool.generator, nullptr, 0) != nullptr;
    // The generator keeps a pointer to its test entropy until it instantiates.
    memcpy(gPool.testEntropy, entropy, length);
    return ZetCtrDrbgInstantiateForTest(&gPool.generator, gPool.testEntropy, length, nullptr, 0, nullptr, 0) !=
           nullptr;
}

void ZetRandomSetTestSource(ZetRandomTestSource source, void *context) {
    // Stored before the source, because ZetRandomGetBytes loads the source first and the context
    // after it.
    gTestSourceContext = context;
    gTestSource = source;
}
