// Decodes arbitrary bytes as a STUN message (with and without the cookie
// check), encodes what decodes and runs the integrity check over the input;
// the sanitizers check that nothing is read outside the packet.
#include <cstdlib>

#include "Stun/ZetStunMessage.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    ZetDataBuffer packet;
    if (ZetDataBufferConstruct(&packet, data, size, &heap) == nullptr)
        return 0;
    for (int checkCookie = 0; checkCookie < 2; ++checkCookie) {
        ZetStunMessage message;
        ZetBool errorResponse;
        if (ZetStunMessageConstructFromBuffer(&message, &packet, (ZetBool)checkCookie, &errorResponse, &heap) ==
            nullptr)
            continue;
        ZetStunMessageCheckMessageIntegrity(&message, &packet, "key", 3);
        ZetDataBuffer encoded;
        if (ZetDataBufferConstruct(&encoded, nullptr, 0, &heap) != nullptr) {
            ZetStunMessageEncode(&message, &encoded, &heap);
            ZetDataBufferDestruct(&encoded);
        }
        ZetStunMessageDestruct(&message);
    }
    ZetDataBufferDestruct(&packet);
    return 0;
}
