// An allocator over another that fails exactly one chosen allocation (counted
// from 0), so a test can walk every allocation of an operation in turn. The
// counts are atomic: threads of the code under test may allocate through it.
#pragma once

#include <atomic>

#include "Os/ZetAllocator.h"

class ZetFailAtAllocator {
  public:
    static constexpr size_t kNever = size_t(-1);

    explicit ZetFailAtAllocator(ZetAllocator *parent, size_t failAt = kNever) : parent_(parent), failAt_(failAt) {
        ZetAllocatorConstruct(&base_, Allocate, Deallocate, parent->maximumSize, this);
    }
    ZetFailAtAllocator(const ZetFailAtAllocator &) = delete;
    ZetFailAtAllocator &operator=(const ZetFailAtAllocator &) = delete;

    ZetAllocator *get() { return &base_; }
    operator ZetAllocator *() { return get(); }
    // Allocations asked for so far, the failed one included.
    size_t count() const { return count_; }
    bool failed() const { return failAt_ != kNever && count_ > failAt_; }
    // Fails the allocation that comes `later` allocations from now (0: the next).
    void failAfter(size_t later) { failAt_ = count_ + later; }

  private:
    static void *Allocate(ZetAllocator *a, ZetSizeT size) {
        auto *self = static_cast<ZetFailAtAllocator *>(a->context);
        if (self->count_++ == self->failAt_)
            return nullptr;
        return ZetAllocatorAllocate(self->parent_, size);
    }
    static void Deallocate(ZetAllocator *a, void *p, ZetSizeT size) {
        auto *self = static_cast<ZetFailAtAllocator *>(a->context);
        ZetAllocatorDeallocate(self->parent_, p, size);
    }

    ZetAllocator base_{};
    ZetAllocator *parent_;
    std::atomic<size_t> failAt_;
    std::atomic<size_t> count_{0};
};
