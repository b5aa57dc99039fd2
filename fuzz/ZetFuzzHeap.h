// The plain heap as an engine allocator, for the fuzz targets.
#pragma once

#include <cstdlib>

#include "Os/ZetAllocator.h"

inline ZetAllocator *ZetFuzzHeap() {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(
            &a, [](ZetAllocator *, ZetSizeT size) { return malloc(size); },
            [](ZetAllocator *, void *p, ZetSizeT) { free(p); }, ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    return &heap;
}
