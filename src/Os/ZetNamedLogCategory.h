// A log category that the base layer registers and another module logs under
// by name. The id is looked up again only when the number of registered
// categories has changed, so an unregistered name costs one atomic load.
#pragma once

#include <atomic>

#include "Os/ZetLog.h"

class ZetNamedLogCategory {
  public:
    explicit constexpr ZetNamedLogCategory(const char *name) : name_(name) {}

    ZetLogCategory Get() {
        uint64_t count = ZetLogGetCategoryCount();
        uint64_t cached = cached_.load(std::memory_order_acquire);
        if (cached >> 32 == count)
            return (ZetLogCategory)cached;
        ZetLogCategory id = ZetLogGetCategoryId(name_);
        cached_.store(count << 32 | id, std::memory_order_release);
        return id;
    }

  private:
    const char *name_;
    // Category count in the high half, the id found at that count in the low half.
    std::atomic<uint64_t> cached_{ZET_LOG_CATEGORY_INVALID};
};
