// A heap-backed ZetAllocator for tests: it checks that every block comes back
// with the size it was allocated with, counts live blocks, and can be told to
// fail the next allocations.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "Os/ZetAllocator.h"

class ZetTestAllocator {
  public:
    ZetTestAllocator() { ZetAllocatorConstruct(&record_.base, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, this); }
    ~ZetTestAllocator() { EXPECT_EQ(live_.size(), 0u) << "blocks not returned to the allocator"; }
    ZetTestAllocator(const ZetTestAllocator &) = delete;
    ZetTestAllocator &operator=(const ZetTestAllocator &) = delete;

    ZetAllocator *get() { return &record_.base; }
    operator ZetAllocator *() { return get(); }

    size_t liveBlocks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }
    size_t allocations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return allocations_;
    }
    // The next `count` allocations fail (return null).
    void failNext(size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_ = count;
    }

  private:
    struct Record {
        ZetAllocator base; // first, so the record is usable as a ZetAllocator
        ZetTestAllocator *owner;
    };

    static ZetTestAllocator *Self(ZetAllocator *a) { return static_cast<ZetTestAllocator *>(a->context); }

    static void *Allocate(ZetAllocator *a, ZetSizeT size) {
        ZetTestAllocator *self = Self(a);
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->allocations_;
        if (self->failures_ > 0) {
            --self->failures_;
            return nullptr;
        }
        void *p = malloc(size == 0 ? 1 : size);
        if (p != nullptr)
            self->live_[p] = size;
        return p;
    }

    static void Deallocate(ZetAllocator *a, void *pointer, ZetSizeT size) {
        if (pointer == nullptr)
            return;
        ZetTestAllocator *self = Self(a);
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto it = self->live_.find(pointer);
        if (it == self->live_.end()) {
            ADD_FAILURE() << "block freed that this allocator does not hold";
            return;
        }
        EXPECT_EQ(it->second, size) << "block returned with another size than it was allocated with";
        self->live_.erase(it);
        free(pointer);
    }

    Record record_{};
    mutable std::mutex mutex_;
    std::unordered_map<void *, size_t> live_;
    size_t allocations_ = 0;
    size_t failures_ = 0;
};

// An allocator over another that fails exactly its failAt-th allocation (from
// 1), so a test can walk an operation through every allocation failure.
struct ZetFailingAllocator {
    ZetAllocator base;
    ZetAllocator *inner;
    long countdown;
    static void *Allocate(ZetAllocator *a, ZetSizeT size) {
        auto *self = static_cast<ZetFailingAllocator *>(a->context);
        return --self->countdown == 0 ? nullptr : ZetAllocatorAllocate(self->inner, size);
    }
    static void Deallocate(ZetAllocator *a, void *p, ZetSizeT size) {
        ZetAllocatorDeallocate(static_cast<ZetFailingAllocator *>(a->context)->inner, p, size);
    }
    ZetFailingAllocator(ZetAllocator *inner_, long failAt) : inner(inner_), countdown(failAt) {
        ZetAllocatorConstruct(&base, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, this);
    }
    // The failing allocation has happened.
    bool failed() const { return countdown <= 0; }
};
