// Allocator records. All engine memory goes through a ZetAllocator: a
// constructor that allocates is given one, keeps it, and returns each block
// through it with the size it asked for (implementations rely on that size).
// Allocators with state of their own begin with this record.
#pragma once

#include "Os/ZetTypes.h"

struct ZetAllocator;
typedef void *(*ZetAllocateFunction)(ZetAllocator *allocator, ZetSizeT size);
typedef void (*ZetDeallocateFunction)(ZetAllocator *allocator, void *pointer, ZetSizeT size);

#define ZET_ALLOCATOR_UNLIMITED ((uint32_t)0xFFFFFFFFu)

typedef struct ZetAllocator {
    ZetAllocateFunction allocate;
    ZetDeallocateFunction deallocate;
    uint32_t maximumSize; // ZET_ALLOCATOR_UNLIMITED: no limit
    void *context;
} ZetAllocator;

ZetAllocator *ZetAllocatorConstruct(ZetAllocator *allocator, ZetAllocateFunction allocate,
                                    ZetDeallocateFunction deallocate, uint32_t maximumSize, void *context);
void ZetAllocatorDestruct(ZetAllocator *allocator);

inline void *ZetAllocatorAllocate(ZetAllocator *allocator, ZetSizeT size) {
    return allocator->allocate(allocator, size);
}
inline void ZetAllocatorDeallocate(ZetAllocator *allocator, void *pointer, ZetSizeT size) {
    allocator->deallocate(allocator, pointer, size);
}

// Hands out blocks aligned to a power of two over a parent allocator. Each
// block costs alignment + 4 extra bytes; the distance to the parent block is
// kept in the 4 bytes before the user block.
typedef struct ZetAlignedAllocator {
    ZetAllocator base;
    ZetAllocator *parent;
    uint8_t alignment;
} ZetAlignedAllocator;

#define ZET_ALIGNED_ALLOCATOR_DESTROYED ((uint8_t)108)

// An alignment whose low 8 bits are 0 selects 16.
ZetAlignedAllocator *ZetAlignedAllocatorConstruct(ZetAlignedAllocator *allocator, uint32_t alignment,
                                                  ZetAllocator *parent);
ZetAlignedAllocator *ZetAlignedAllocatorConstructCopy(ZetAlignedAllocator *dst, const ZetAlignedAllocator *src);
// Destruct only after every block has come back; marks the record destroyed.
void ZetAlignedAllocatorDestruct(ZetAlignedAllocator *allocator);
