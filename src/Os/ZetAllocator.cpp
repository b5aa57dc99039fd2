// Allocator records and the aligned allocator.
#include "Os/ZetAllocator.h"

#include "Os/ZetAssert.h"

#include <cstring>

// Fills in allocator records and layers an aligned allocator over a parent one. A record carries
// two function pointers, and the header's inline wrappers pass the record itself back to them, so
// AlignedAllocate and AlignedDeallocate can cast it to the larger record that begins with it.
// Every aligned block remembers its distance from the parent's block, and freeing uses that
// distance together with the size first asked for.
ZetAllocator *ZetAllocatorConstruct(ZetAllocator *allocator, ZetAllocateFunction allocate,
                                    ZetDeallocateFunction deallocate, uint32_t maximumSize, void *context) {
    allocator->allocate = allocate;
    allocator->deallocate = deallocate;
    allocator->maximumSize = maximumSize;
    allocator->context = context;
    return allocator;
}

void ZetAllocatorDestruct(ZetAllocator *allocator) { memset(allocator, 0, sizeof *allocator); }

namespace {

void *AlignedAllocate(ZetAllocator *base, ZetSizeT size) {
    auto *self = reinterpret_cast<ZetAlignedAllocator *>(base);
    const ZetSizeT alignment = self->alignment;
    // Keeps size + alignment + 4 from wrapping to a small request that the parent would grant.
    if (size > SIZE_MAX - alignment - 4)
        return nullptr;
    auto *block = static_cast<uint8_t *>(ZetAllocatorAllocate(self->parent, size + alignment + 4));
    if (block == nullptr)
        return nullptr;
    // The first multiple of the alignment strictly above start + 4.
    const uintptr_t afterHeader = reinterpret_cast<uintptr_t>(block) + 4;
    // With alignment 16 and a block at 0x100C, afterHeader is 0x1010 and user becomes 0x1020. That
    // distance of 20 is the largest possible, alignment + 4, so size bytes still fit behind it.
    const uintptr_t user = (afterHeader + alignment) & ~(uintptr_t)(alignment - 1);
    const uint32_t distance = (uint32_t)(user - reinterpret_cast<uintptr_t>(block));
    uint8_t *result = block + distance;
    // Copied bytewise because alignments 1 and 2 can leave these four bytes misaligned for a
    // uint32_t.
    memcpy(result - 4, &distance, 4);
    return result;
}

void AlignedDeallocate(ZetAllocator *base, void *pointer, ZetSizeT size) {
    if (pointer == nullptr)
        return;
    auto *self = reinterpret_cast<ZetAlignedAllocator *>(base);
    uint32_t distance;
    memcpy(&distance, static_cast<uint8_t *>(pointer) - 4, 4);
    // The parent gets back its own start address and the same total that AlignedAllocate
    // requested.
    ZetAllocatorDeallocate(self->parent, static_cast<uint8_t *>(pointer) - distance, size + self->alignment + 4);
}

} // namespace

ZetAlignedAllocator *ZetAlignedAllocatorConstruct(ZetAlignedAllocator *allocator, uint32_t alignment,
                                                  ZetAllocator *parent) {
    uint8_t a = (uint8_t)alignment;
    // Zero passes this check too and is replaced below; the largest alignment that can be kept is
    // 128.
    ZET_ASSERT((a & (a - 1)) == 0);
    if (a == 0)
        a = 16;
    ZetAllocatorConstruct(&allocator->base, AlignedAllocate, AlignedDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    allocator->parent = parent;
    allocator->alignment = a;
    return allocator;
}

// The copy shares the parent and alignment, so either record can free blocks handed out by the
// other.
ZetAlignedAllocator *ZetAlignedAllocatorConstructCopy(ZetAlignedAllocator *dst, const ZetAlignedAllocator *src) {
    ZetAllocatorConstruct(&dst->base, src->base.allocate, src->base.deallocate, src->base.maximumSize,
                          src->base.context);
    dst->parent = src->parent;
    dst->alignment = src->alignment;
    return dst;
}

void ZetAlignedAllocatorDestruct(ZetAlignedAllocator *allocator) {
    allocator->parent = nullptr;
    // 108 is not a power of two, so no constructed record can hold it as its alignment.
    allocator->alignment = ZET_ALIGNED_ALLOCATOR_DESTROYED;
}
