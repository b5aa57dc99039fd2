// Decodes arbitrary bytes as the MJPG frame a camera hands in; the decoder is
// kept across inputs as a camera's is across frames.
#include <cstdlib>

#include "devices/ZetMjpegDecoder.h"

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
    static ZetMjpegDecoder *decoder = [] {
        static ZetMjpegDecoder d;
        return ZetMjpegDecoderConstruct(&d, &heap);
    }();
    uint32_t width, height;
    const uint8_t *pixels = ZetMjpegDecoderDecode(decoder, data, (ZetSizeT)size, &width, &height);
    if (pixels != nullptr) {
        volatile uint8_t last = pixels[(size_t)width * height * 4 - 1]; // the whole picture is there
        (void)last;
    }
    return 0;
}
