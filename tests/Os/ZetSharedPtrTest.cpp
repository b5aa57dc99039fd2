/*
 * Exercises a reference-counted pointer that runs a caller-supplied deleter when its last holder
 * goes. A global counter in the deleter shows when and how often that happens, for holders in a
 * list, in local variables and on several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Os/ZetSharedPtr.h"
#include "support/ZetTestAllocator.h"

namespace {

// Shared by the tests in this process, so those that check it reset it first.
int gDeleted = 0;

void Delete(void *pointer, ZetAllocator *allocator) {
    ++gDeleted;
    // The size given back must match the sizeof(int) the tests allocate.
    ZetAllocatorDeallocate(allocator, pointer, sizeof(int));
}

// The object goes exactly once, when the last holder lets go; the count block
// goes back to the allocator with it (the allocator checks both).
TEST(SharedPtr, DeletesOnceWhenTheLastHolderLetsGo) {
    ZetTestAllocator allocator;
    gDeleted = 0;
    auto *value = static_cast<int *>(ZetAllocatorAllocate(allocator, sizeof(int)));
    ZetSharedPtr first;
    ASSERT_NE(ZetSharedPtrConstruct(&first, value, allocator, Delete), nullptr);
    ZetList_ZetSharedPtr list;
    ZetList_ZetSharedPtrConstructDefault(&list, allocator);
    // Holders are now first plus three list entries, and the copy below makes five. Resetting
    // first leaves four, erasing one entry three, destructing the list one, so the object must
    // survive until the copy goes.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ZetList_ZetSharedPtrPushBack(&list, &first));
    ZetSharedPtr copy;
    ZetSharedPtrConstructCopy(&copy, &first);
    ZetSharedPtrReset(&first);
    EXPECT_EQ(ZetSharedPtrGet(&first), nullptr);
    ZetSharedPtrReset(&first); // an empty pointer lets go of nothing
    ZetList_ZetSharedPtrErase(&list, ZetList_ZetSharedPtrBegin(&list));
    ZetList_ZetSharedPtrDestruct(&list);
    EXPECT_EQ(gDeleted, 0);
    EXPECT_EQ(ZetSharedPtrGet(&copy), value);
    ZetSharedPtrDestruct(&copy);
    EXPECT_EQ(gDeleted, 1);
}

TEST(SharedPtr, CopiesOnOtherThreadsCountExactly) {
    ZetTestAllocator allocator;
    gDeleted = 0;
    ZetSharedPtr shared;
    ASSERT_NE(ZetSharedPtrConstruct(&shared, ZetAllocatorAllocate(allocator, sizeof(int)), allocator, Delete), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            // The outer pointer keeps the count at one or more throughout. A lost update among the
            // 40000 copies would show up as an early deletion or as none after the final reset.
            for (int i = 0; i < 10000; ++i) {
                ZetSharedPtr copy;
                ZetSharedPtrConstructCopy(&copy, &shared);
                ZetSharedPtrDestruct(&copy);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(gDeleted, 0);
    ZetSharedPtrReset(&shared);
    EXPECT_EQ(gDeleted, 1);
}

TEST(SharedPtr, AFailedCountBlockLeavesTheObjectToTheCaller) {
    ZetTestAllocator allocator;
    // Lives on the stack, so the deleter must not run on it: neither the failed construction nor
    // the later destruct may take ownership.
    int value = 0;
    ZetSharedPtr shared;
    allocator.failNext(1);
    EXPECT_EQ(ZetSharedPtrConstruct(&shared, &value, allocator, Delete), nullptr);
    EXPECT_EQ(ZetSharedPtrGet(&shared), nullptr);
    ZetSharedPtrDestruct(&shared);
}

} // namespace
