// The plain heap as an engine allocator, for benchmarks that measure the code
// and not an allocator.
#pragma once

#include <cstdlib>

#include "Os/ZetAllocator.h"

inline ZetAllocator *ZetBenchHeap() {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(
            &a, [](ZetAllocator *, ZetSizeT size) { return malloc(size); },
            [](ZetAllocator *, void *p, ZetSizeT) { free(p); }, ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    return &heap;
}
