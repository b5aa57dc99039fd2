// Hold counts keyed by the kernel thread id, in a hash map whose nodes and
// buckets come from the owner's allocator; a failed allocation is reported as
// null, never thrown past this file.
#include "Os/ZetHoldCounts.h"

#include <unistd.h>

#include <functional>
#include <new>
#include <unordered_map>

namespace {

template <class T> struct EngineAllocator {
    using value_type = T;
    ZetAllocator *allocator;

    explicit EngineAllocator(ZetAllocator *a) : allocator(a) {}
    template <class U> EngineAllocator(const EngineAllocator<U> &other) : allocator(other.allocator) {}
    T *allocate(size_t n) {
        void *p = ZetAllocatorAllocate(allocator, n * sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) { ZetAllocatorDeallocate(allocator, p, n * sizeof(T)); }
    template <class U> bool operator==(const EngineAllocator<U> &other) const { return allocator == other.allocator; }
};

// The thread id is its own hash.
struct IdentityHash {
    size_t operator()(ZetUint id) const { return id; }
};

using Map = std::unordered_map<ZetUint, ZetUint, IdentityHash, std::equal_to<ZetUint>,
                               EngineAllocator<std::pair<const ZetUint, ZetUint>>>;

Map *Of(ZetHoldCounts *counts) {
    return static_cast<Map *>(counts->map);
}

} // namespace

ZetHoldCounts *ZetHoldCountsConstruct(ZetHoldCounts *counts, ZetSizeT buckets, ZetAllocator *allocator) {
    void *storage = ZetAllocatorAllocate(allocator, sizeof(Map));
    if (storage == nullptr)
        return nullptr;
    try {
        counts->map = new (storage) Map(buckets, IdentityHash(), std::equal_to<ZetUint>(),
                                        EngineAllocator<std::pair<const ZetUint, ZetUint>>(allocator));
    } catch (const std::bad_alloc &) {
        ZetAllocatorDeallocate(allocator, storage, sizeof(Map));
        return nullptr;
    }
    counts->allocator = allocator;
    return counts;
}

void ZetHoldCountsDestruct(ZetHoldCounts *counts) {
    Of(counts)->~Map();
    ZetAllocatorDeallocate(counts->allocator, counts->map, sizeof(Map));
}

ZetUint ZetHoldCountsCurrentThread(void) {
    static thread_local ZetUint id = (ZetUint)gettid();
    return id;
}

ZetUint *ZetHoldCountsFind(ZetHoldCounts *counts, ZetUint thread) {
    auto it = Of(counts)->find(thread);
    return it == Of(counts)->end() ? nullptr : &it->second;
}

ZetUint *ZetHoldCountsFindOrInsert(ZetHoldCounts *counts, ZetUint thread) {
    try {
        return &Of(counts)->try_emplace(thread, 0).first->second;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void ZetHoldCountsRelease(ZetHoldCounts *counts, ZetUint thread, ZetBool eraseAtZero) {
    ZetUint *count = ZetHoldCountsFindOrInsert(counts, thread);
    if (count == nullptr)
        return;
    if (--*count == 0 && eraseAtZero)
        Of(counts)->erase(thread);
}
