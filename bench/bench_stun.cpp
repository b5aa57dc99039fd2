// STUN decode plus MESSAGE-INTEGRITY check of an ICE Binding request, in µs
// and heap allocations per message, beside OpenSSL's HMAC-SHA1 over the same
// bytes (the check a user would otherwise write around a hand-rolled parser).
// The run ends with OpenSSL's time over ours.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "ZetBenchRatio.h"
#include "Os/ZetLog.h"
#include "Os/ZetRandom.h"
#include "Stun/ZetStun.h"
#include "Stun/ZetStunMessage.h"

namespace {

// Signs the request in Fixture and is the key of both benchmarks. Each use passes sizeof minus one
// to keep the terminator out of the key.
const char kPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// Only the total matters and no other data is published through it, so relaxed increments are
// enough.
std::atomic<uint64_t> gAllocations{0};

void *Allocate(ZetAllocator *, ZetSizeT size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

// Builds one signed request that both benchmarks read. ok is set by the last step alone, so an
// early return leaves it false and the benchmarks skip.
struct Fixture {
    ZetAllocator heap;
    ZetDataBuffer packet;
    bool ok = false;

    Fixture() {
        ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        ZetDataBufferConstruct(&packet, nullptr, 0, &heap);
        if (!ZetLogInitialize() || !ZetRandomInitialize() || !ZetStunInitialize())
            return;
        ZetStunMessage m;
        if (ZetStunMessageConstruct(&m, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_REQUEST, &heap) == nullptr)
            return;
        // One variable serves all four attributes: each is constructed, added and destructed
        // before the next construct reuses the storage.
        ZetStunAttribute a;
        ZetStunAttributeConstructGeneric_(&a, ZET_STUN_ATTRIBUTE_USERNAME, "evtj:h6vYpMhg", 13, &heap);
        ZetStunMessageAddAttribute(&m, &a);
        ZetStunAttributeDestruct(&a);
        ZetStunAttributeConstructPriority(&a, 0x6E0001FF, &heap);
        ZetStunMessageAddAttribute(&m, &a);
        ZetStunAttributeDestruct(&a);
        ZetStunAttributeConstructIceControlling(&a, 0x932FF9B151263B36ull, &heap);
        ZetStunMessageAddAttribute(&m, &a);
        ZetStunAttributeDestruct(&a);
        ZetStunAttributeConstructGeneric_(&a, ZET_STUN_ATTRIBUTE_USE_CANDIDATE, nullptr, 0, &heap);
        ZetStunMessageAddAttribute(&m, &a);
        ZetStunAttributeDestruct(&a);
        // Integrity goes in last because the MAC covers only what precedes it; an attribute added
        // later would be left out. Encoding runs only if this succeeded.
        ok = ZetStunMessageAddMessageIntegrity(&m, kPassword, sizeof kPassword - 1, ZET_FALSE, &heap) &&
             ZetStunMessageEncode(&m, &packet, &heap);
        ZetStunMessageDestruct(&m);
    }
};

// Built on the first call, which both benchmarks make before their timed loop, so setup is never
// timed.
Fixture &Shared() {
    static Fixture fixture;
    return fixture;
}

void ZetStunDecodeAndCheck(benchmark::State &state) {
    Fixture &f = Shared();
    if (!f.ok) {
        state.SkipWithError("the STUN module is not up");
        return;
    }
    // Taken after Shared(), so the allocations made while building the fixture are not counted.
    const uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        ZetStunMessage m;
        ZetBool errorResponse;
        // The check takes the packet besides the decoded message, since the MAC is defined over
        // the encoded bytes.
        if (ZetStunMessageConstructFromBuffer(&m, &f.packet, ZET_TRUE, &errorResponse, &f.heap) == nullptr ||
            !ZetStunMessageCheckMessageIntegrity(&m, &f.packet, kPassword, sizeof kPassword - 1)) {
            state.SkipWithError("the request did not check");
            return;
        }
        ZetStunMessageDestruct(&m);
    }
    state.counters["allocations/message"] =
        (double)(gAllocations.load() - allocationsBefore) / (double)std::max<int64_t>(state.iterations(), 1);
}
BENCHMARK(ZetStunDecodeAndCheck)->Unit(benchmark::kMicrosecond);

void OpenSslHmacOfRequest(benchmark::State &state) {
    Fixture &f = Shared();
    if (!f.ok) {
        state.SkipWithError("the STUN module is not up");
        return;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        // The 24 bytes left out are the 4-byte attribute header and the 20-byte SHA-1 value. This
        // holds only while MESSAGE-INTEGRITY is the last attribute of the packet.
        HMAC(EVP_sha1(), kPassword, (int)sizeof kPassword - 1, ZetDataBufferGetDataConst(&f.packet),
             ZetDataBufferGetLength(&f.packet) - 24, mac, &length);
        benchmark::DoNotOptimize(mac);
    }
}
BENCHMARK(OpenSslHmacOfRequest)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered benchmarks. A ratio above 1 means decode plus check took
    // less time than the HMAC alone.
    reporter.PrintRatios(
        {{"binding request, decode + MESSAGE-INTEGRITY", "OpenSslHmacOfRequest", "ZetStunDecodeAndCheck"}});
    benchmark::Shutdown();
    return 0;
}
