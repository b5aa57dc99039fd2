// What the stream-framer targets share: a heap allocator and a feed that hands
// a body to a framer in reads of a chosen size, the body repeated so a short
// input can make a long stream. The feed stops where the framer refuses.
#pragma once

#include <cstdlib>

#include "transport/ZetStreamFramer.h"

namespace fuzz {

inline void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
inline void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

inline ZetAllocator Heap() {
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    return heap;
}

// Touches every delivered byte, so a delivery outside the store is caught.
inline void OnPacket(ZetStreamFramer *, const uint8_t *data, ZetSizeT length, ZetBool, uint32_t, void *sum) {
    for (ZetSizeT i = 0; i < length; ++i)
        *static_cast<unsigned *>(sum) += data[i];
}

// afterRead(framer) runs after each accepted read, for a target's own checks.
template <typename AfterRead>
void Feed(ZetStreamFramer *framer, const uint8_t *body, size_t size, size_t readSize, unsigned repeat,
          AfterRead afterRead) {
    unsigned sum = 0;
    for (unsigned r = 0; r < repeat; ++r) {
        for (size_t at = 0; at < size; at += readSize) {
            const size_t n = size - at < readSize ? size - at : readSize;
            if (!ZetStreamFramerDataReceived(framer, body + at, n, 0, OnPacket, &sum))
                return;
            afterRead(framer);
        }
    }
}

} // namespace fuzz
