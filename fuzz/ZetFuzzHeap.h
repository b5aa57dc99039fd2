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

// The plain heap counting its live blocks, so a target can check it leaks nothing.
inline int gZetFuzzLiveBlocks = 0;

inline ZetAllocator *ZetFuzzCountingHeap() {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(
            &a,
            [](ZetAllocator *, ZetSizeT size) {
                ++gZetFuzzLiveBlocks;
                return malloc(size);
            },
            [](ZetAllocator *, void *p, ZetSizeT) {
                --gZetFuzzLiveBlocks;
                free(p);
            },
            ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    return &heap;
}
