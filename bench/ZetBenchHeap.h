// The engine's plain heap allocator, for benchmarks that measure the code and
// not an allocator.
#pragma once

#include "Os/ZetMemory.h"

inline ZetAllocator *ZetBenchHeap() {
    static ZetAllocator heap;
    static const bool built = ZetMemoryAllocatorConstruct(&heap) != nullptr;
    return built ? &heap : nullptr;
}
