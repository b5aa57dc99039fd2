// Hold counts keyed by the kernel thread id.
#include "Os/ZetHoldCounts.h"

#include <unistd.h>

namespace {

// An id is already distinct for each live thread, so it needs no further mixing.
ZetUint32 IdentityHash(const ZetUint *id) {
    return *id;
}

} // namespace

ZetUnordered_ZetUint__ZetUint *ZetHoldCountsConstruct(ZetUnordered_ZetUint__ZetUint *counts, ZetSizeT buckets,
                                                      ZetAllocator *allocator) {
    return ZetUnordered_ZetUint__ZetUintConstruct(counts, IdentityHash, buckets, allocator, allocator);
}

ZetUint ZetHoldCountsCurrentThread(void) {
    // Set up once in each thread, at that thread's first call, so later calls read the stored id
    // without a system call.
    static thread_local ZetUint id = (ZetUint)gettid();
    return id;
}

ZetUint *ZetHoldCountsFind(ZetUnordered_ZetUint__ZetUint *counts, ZetUint thread) {
    auto *node = ZetUnordered_ZetUint__ZetUintFind(counts, &thread);
    return node == ZetUnordered_ZetUint__ZetUintEnd(counts) ? nullptr : &node->value.second;
}

ZetUint *ZetHoldCountsFindOrInsert(ZetUnordered_ZetUint__ZetUint *counts, ZetUint thread) {
    // The 0 counts only for a new entry; a thread already in the map keeps its present count.
    ZetPair_ZetUint__ZetUint entry = {thread, 0};
    auto result = ZetUnordered_ZetUint__ZetUintInsert(counts, &entry);
    return result.node != nullptr ? &result.node->value.second : nullptr;
}

void ZetHoldCountsRelease(ZetUnordered_ZetUint__ZetUint *counts, ZetUint thread, ZetBool eraseAtZero) {
    ZetUint *count = ZetHoldCountsFindOrInsert(counts, thread);
    if (count == nullptr)
        return;
    // count points into the entry's node, so it must not be read after the erase.
    if (--*count == 0 && eraseAtZero)
        ZetUnordered_ZetUint__ZetUintEraseKey(counts, &thread);
}
