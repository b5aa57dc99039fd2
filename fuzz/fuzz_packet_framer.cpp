// Feeds arbitrary bytes, in arbitrary chunks, to the packet framer in both
// modes; the sanitizers check that every delivery lies inside what was received.
#include <cstdlib>
#include <cstring>

#include "transport/ZetStreamFramer.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

void OnPacket(ZetStreamFramer *, const uint8_t *data, ZetSizeT length, ZetBool, uint32_t, void *sum) {
    for (ZetSizeT i = 0; i < length; ++i)
        *static_cast<unsigned *>(sum) += data[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    const size_t chunk = 1 + data[0] % 64;
    for (int completeOnly = 1; completeOnly >= 0; --completeOnly) {
        ZetPacketStreamFramer framer;
        if (ZetPacketStreamFramerConstruct(&framer, (ZetBool)completeOnly, &heap) == nullptr)
            return 0;
        framer.maxPacketSize = 1 << 20;
        unsigned sum = 0;
        for (size_t at = 1; at < size; at += chunk) {
            const size_t n = size - at < chunk ? size - at : chunk;
            if (!ZetStreamFramerDataReceived(&framer.baseFramer, data + at, n, 0, OnPacket, &sum))
                break;
        }
        ZetPacketStreamFramerDestruct(&framer);
    }
    return 0;
}
