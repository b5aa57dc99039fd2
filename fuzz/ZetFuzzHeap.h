// The plain heap as an engine allocator, for the fuzz targets.
#pragma once

#include <atomic>
#include <cstdlib>

#include "Os/ZetAllocator.h"
#include "Os/ZetMemory.h"

inline ZetAllocator *ZetFuzzHeap() {
    static ZetAllocator heap;
    static const bool built = ZetMemoryAllocatorConstruct(&heap) != nullptr;
    return built ? &heap : nullptr;
}

// The plain heap counting its live blocks, so a target can check it leaks nothing
// (atomic: the threads of a target allocate too).
inline std::atomic<int> gZetFuzzLiveBlocks{0};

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
