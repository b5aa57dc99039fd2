// Shared-pointer values over a count block (use and weak counts, changed with
// atomic operations, so copies may live on different threads). The deleter gets
// the pointer and the kept allocator when the last use goes; the count block
// goes back to that allocator when the weak count drops to 0.
#pragma once

#include <atomic>
#include <new>

#include "Os/ZetContainerElement.h"
#include "Os/ZetList.h"

typedef void (*ZetSharedPtrDeleter)(void *pointer, ZetAllocator *allocator);

typedef struct ZetSharedPtrCount {
    std::atomic<int32_t> useCount;
    std::atomic<int32_t> weakCount; // 1 for all uses together
} ZetSharedPtrCount;

typedef struct ZetSharedPtr {
    ZetSharedPtrCount *count; // null when empty
    void *pointer;
    ZetAllocator *allocator;
    ZetSharedPtrDeleter deleter;
} ZetSharedPtr;

inline ZetSharedPtr *ZetSharedPtrConstructDefault(ZetSharedPtr *sp) {
    *sp = ZetSharedPtr{nullptr, nullptr, nullptr, nullptr};
    return sp;
}

// Use and weak counts 1; null (sp left empty, pointer not deleted) when the
// count block cannot be allocated.
inline ZetSharedPtr *ZetSharedPtrConstruct(ZetSharedPtr *sp, void *pointer, ZetAllocator *allocator,
                                           ZetSharedPtrDeleter deleter) {
    ZetSharedPtrConstructDefault(sp);
    void *memory = ZetAllocatorAllocate(allocator, sizeof(ZetSharedPtrCount));
    if (memory == nullptr)
        return nullptr;
    auto *count = static_cast<ZetSharedPtrCount *>(memory);
    new (&count->useCount) std::atomic<int32_t>(1);
    new (&count->weakCount) std::atomic<int32_t>(1);
    *sp = ZetSharedPtr{count, pointer, allocator, deleter};
    return sp;
}

inline ZetSharedPtr *ZetSharedPtrConstructCopy(ZetSharedPtr *sp, const ZetSharedPtr *src) {
    *sp = *src;
    if (sp->count != nullptr)
        sp->count->useCount.fetch_add(1, std::memory_order_relaxed);
    return sp;
}

inline void ZetSharedPtrReset(ZetSharedPtr *sp) {
    ZetSharedPtrCount *count = sp->count;
    const ZetSharedPtr held = *sp;
    ZetSharedPtrConstructDefault(sp);
    if (count == nullptr)
        return;
    if (count->useCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    held.deleter(held.pointer, held.allocator);
    if (count->weakCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ZetAllocatorDeallocate(held.allocator, count, sizeof(ZetSharedPtrCount));
}

inline void ZetSharedPtrDestruct(ZetSharedPtr *sp) { ZetSharedPtrReset(sp); }

inline ZetSharedPtr *ZetSharedPtrAssign(ZetSharedPtr *sp, const ZetSharedPtr *src) {
    if (sp->count == src->count)
        return sp;
    ZetSharedPtrReset(sp);
    return ZetSharedPtrConstructCopy(sp, src);
}

inline void *ZetSharedPtrGet(const ZetSharedPtr *sp) { return sp->pointer; }

// Same object.
inline ZetBool ZetSharedPtrEqual(const ZetSharedPtr *a, const ZetSharedPtr *b) {
    return a->pointer == b->pointer ? ZET_TRUE : ZET_FALSE;
}
inline ZetBool ZetSharedPtrLess(const ZetSharedPtr *a, const ZetSharedPtr *b) {
    return a->pointer < b->pointer ? ZET_TRUE : ZET_FALSE;
}

ZET_ELEMENT_RECORD(ZetSharedPtr);
ZET_DECLARE_LIST(ZetSharedPtr);
