// The prime table that every hash map takes its bucket counts from, and the
// hashes of the scalar key types.
#include "Os/ZetUnordered.h"

#include <algorithm>
#include <cstdint>

namespace {

// A prime close to each power of two from 2^1 to 2^32.
constexpr uint32_t kPrimes[] = {
    2u,         3u,         7u,         17u,        31u,        61u,         127u,       257u,
    509u,       1021u,      2053u,      4093u,      8191u,      16381u,      32771u,     65537u,
    131071u,    262147u,    524287u,    1048573u,   2097143u,   4194301u,    8388617u,   16777213u,
    33554467u,  67108859u,  134217757u, 268435459u, 536870909u, 1073741827u, 2147483647u, 4294967291u,
};

} // namespace

ZetSizeT ZetUnorderedBucketCountFor(ZetSizeT n) {
    if (n <= 2)
        return 2;
    const uint32_t *p = std::lower_bound(kPrimes + 1, kPrimes + ZET_COUNTOF(kPrimes), n,
                                         [](uint32_t prime, ZetSizeT wanted) { return prime < wanted; });
    return p == kPrimes + ZET_COUNTOF(kPrimes) ? kPrimes[ZET_COUNTOF(kPrimes) - 1] : *p;
}

ZetUint32 ZetUintHash(const ZetUint *key) { return *key; }

ZetUint32 ZetVoidPtrHash(const ZetVoidPtr *key) {
    uintptr_t bits = reinterpret_cast<uintptr_t>(*key);
    return ZetUint32(bits ^ (uint64_t(bits) >> 32));
}
