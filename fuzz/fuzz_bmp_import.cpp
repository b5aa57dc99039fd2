// Imports arbitrary bytes as a BMP file; the sanitizers check that no row is
// read outside the bytes and that every refusal gives its memory back.
#include <cstdlib>

#include "video/ZetYuv420ImageConvert.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size == 0 ? 1 : size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    ZetYuv420Image image;
    if (ZetYuv420ImageConstructFromBmpBytes(&image, data, size, &heap, &heap) != nullptr)
        ZetYuv420ImageDestruct(&image);
    return 0;
}
