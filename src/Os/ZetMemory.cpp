// The memory module and the default heap allocator. The allocator takes no
// lock of its own: it is as thread-safe as the C heap beneath it.
#include "Os/ZetMemory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Os/ZetLog.h"

namespace {

// Two counted start-ups follow one pattern: the count goes up first and comes back down if a step
// fails, so a failed call leaves it as it was. The default allocator's start-up brings up the
// memory module beneath it, and its last shutdown lets that go again. Allocations through the
// record reach ZetMemoryAllocate, which alternates between malloc and the hook, while frees go
// straight to the C heap. The counts are plain integers, so start-up and shutdown calls must not
// overlap.
int32_t gMemoryCount = 0;
int32_t gDefaultCount = 0;
ZetLogCategory gMemoryCategory = ZET_LOG_CATEGORY_INVALID;
ZetAllocator gDefaultAllocator{};
// Atomic only so that installing it while another thread allocates is no data race.
std::atomic<ZetMemoryOutOfMemoryHandler> gOutOfMemoryHandler{nullptr};

void *MemoryHeapAllocate(ZetAllocator *, ZetSizeT size) { return ZetMemoryAllocate(size); }
void MemoryHeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

} // namespace

ZetBool ZetMemoryInitialize(void) {
    if (gMemoryCount++ > 0)
        return ZET_TRUE;
    if (!ZetLogInitialize()) {
        --gMemoryCount;
        return ZET_FALSE;
    }
    gMemoryCategory = ZetLogRegisterCategory("ZetMemory", "Memory allocation and deallocation");
    if (gMemoryCategory == ZET_LOG_CATEGORY_INVALID) {
        // Logging was brought up by this call, so its count is given back before the failure is
        // reported.
        ZetLogUninitialize();
        --gMemoryCount;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetMemoryUninitialize(void) {
    if (gMemoryCount <= 0 || --gMemoryCount > 0)
        return;
    ZetLogUninitialize();
}

ZetBool ZetDefaultAllocatorInitialize(void) {
    if (gDefaultCount++ > 0)
        return ZET_TRUE;
    if (!ZetMemoryInitialize()) {
        --gDefaultCount;
        return ZET_FALSE;
    }
    ZetMemoryAllocatorConstruct(&gDefaultAllocator);
    return ZET_TRUE;
}

void ZetDefaultAllocatorUninitialize(void) {
    // The test against zero keeps an unmatched call from driving the count negative. From a count
    // of 2, the first call leaves 1 and returns, and the second tears down.
    if (gDefaultCount <= 0 || --gDefaultCount > 0)
        return;
    ZetMemoryAllocatorDestruct(&gDefaultAllocator);
    ZetMemoryUninitialize();
}

ZetAllocator *ZetAllocatorGetDefault(void) { return &gDefaultAllocator; }

ZetAllocator *ZetMallocAllocatorGetDefault(void) { return &gDefaultAllocator; }

ZetAllocator *ZetMemoryAllocatorConstruct(ZetAllocator *allocator) {
    return ZetAllocatorConstruct(allocator, MemoryHeapAllocate, MemoryHeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
}

void ZetMemoryAllocatorDestruct(ZetAllocator *allocator) { ZetAllocatorDestruct(allocator); }

void *ZetMemoryAllocate(ZetSizeT size) {
    for (;;) {
        void *block = malloc(size);
        if (block != nullptr)
            return block;
        const ZetMemoryOutOfMemoryHandler handler = gOutOfMemoryHandler.load(std::memory_order_relaxed);
        // A hook that answers true leads back to malloc, so it should do so only after freeing
        // something; otherwise the loop may not end.
        if (handler == nullptr || !handler(size))
            break;
    }
    ZET_LOG_WARNING(gMemoryCategory, "Allocation of %zu bytes failed", size);
    return nullptr;
}

void ZetMemoryFree(void *pointer) { free(pointer); }

void ZetMemorySetOutOfMemoryHandler(ZetMemoryOutOfMemoryHandler handler) {
    gOutOfMemoryHandler.store(handler, std::memory_order_relaxed);
}

void ZetMemoryTraceDump(void) { fputs("Please rebuild with ZET_MEMORY_TraceStack flag turned on.\n", stdout); }

ZetSizeT ZetMemoryTraceGetAllocationCount(void) { return 0; }

ZetSizeT ZetMemoryTraceGetAllocatedBytes(void) { return 0; }
