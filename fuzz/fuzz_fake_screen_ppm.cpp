// Reads arbitrary bytes as the headless driver's desktop picture; the
// sanitizers check that a picture never reads past the bytes it was given.
#include <cstdlib>

#include "devices/ZetPpm.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size == 0 ? 1 : size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(&a, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    uint8_t *bgra = nullptr;
    uint32_t width = 0, height = 0;
    if (ZetPpmRead(data, size, &heap, &bgra, &width, &height)) {
        if ((size_t)width * height * 3 > size)
            __builtin_trap(); // more pixels than the bytes can hold
        volatile uint8_t last = bgra[(size_t)width * height * 4 - 1];
        (void)last;
        ZetAllocatorDeallocate(&heap, bgra, (ZetSizeT)width * height * 4);
    }
    return 0;
}
