/*
 * Exercises heap allocation through the module and through allocator records, on success and on
 * failure. The Memory tests bring the module up and down around themselves and observe failures in
 * two ways: through a hook that records the sizes it is asked about, and through a log capture.
 * The DefaultAllocator test makes its own initialise and uninitialise calls, because the user
 * count is what it checks. The hook is a plain function, so it shares its state with the tests
 * through two globals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Os/ZetMemory.h"
#include "support/ZetLogCapture.h"

#if defined(ZET_SANITIZE)
// The failure paths ask the heap for more than it can give; the sanitizer's
// heap must answer null as the C heap does instead of stopping the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// More than any heap can hand out, so every attempt fails.
constexpr ZetSizeT kHuge = SIZE_MAX / 2;

// Sizes the hook was asked about, in call order. SetUp empties it but leaves gRetries alone, so a
// test that installs the hook sets gRetries itself.
std::vector<ZetSizeT> gHookCalls;
int gRetries = 0;

// True asks for another attempt. With gRetries at 2 the answers are true, true, false, which
// leaves gRetries at -1.
ZetBool CountingHook(ZetSizeT size) {
    gHookCalls.push_back(size);
    return gRetries-- > 0 ? ZET_TRUE : ZET_FALSE;
}

class Memory : public ::testing::Test {
  protected:
    void SetUp() override {
        gHookCalls.clear();
        ASSERT_TRUE(ZetMemoryInitialize());
    }
    // The handler is dropped first so that CountingHook does not stay installed for later tests.
    void TearDown() override {
        ZetMemorySetOutOfMemoryHandler(nullptr);
        ZetMemoryUninitialize();
    }
};

TEST_F(Memory, HookRetriesUntilItDeclinesThenOneWarning) {
    ZetLogCapture capture;
    gRetries = 2;
    ZetMemorySetOutOfMemoryHandler(CountingHook);
    EXPECT_EQ(ZetMemoryAllocate(kHuge), nullptr);
    // Each hook call follows a failed attempt: three attempts in all.
    EXPECT_EQ(gHookCalls, (std::vector<ZetSizeT>{kHuge, kHuge, kHuge}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"WARNING|ZetMemory|Allocation of " + std::to_string(kHuge) +
                                                        " bytes failed"});
}

TEST_F(Memory, FailureWithoutHookWarnsOnce) {
    ZetLogCapture capture;
    EXPECT_EQ(ZetMemoryAllocate(kHuge), nullptr);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "Allocation of " + std::to_string(kHuge) + " bytes failed"), 1u);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(Memory, SuccessDoesNotAskTheHook) {
    // Five retries on offer give the empty record below its meaning: the hook would have agreed if
    // asked.
    gRetries = 5;
    ZetMemorySetOutOfMemoryHandler(CountingHook);
    void *block = ZetMemoryAllocate(64);
    ASSERT_NE(block, nullptr);
    ZetMemoryFree(block);
    EXPECT_TRUE(gHookCalls.empty());
}

TEST_F(Memory, RegistersItsCategory) {
    const ZetLogCategory id = ZetLogGetCategoryId("ZetMemory");
    ASSERT_NE(id, ZET_LOG_CATEGORY_INVALID);
    EXPECT_STREQ(ZetLogGetCategoryDescription(id), "Memory allocation and deallocation");
}

TEST(DefaultAllocator, OneRecordUsableWhileCounted) {
    EXPECT_EQ(ZetAllocatorGetDefault(), ZetMallocAllocatorGetDefault());
    ASSERT_TRUE(ZetDefaultAllocatorInitialize());
    ASSERT_TRUE(ZetDefaultAllocatorInitialize());
    ZetDefaultAllocatorUninitialize();
    ZetAllocator *heap = ZetAllocatorGetDefault();
    ASSERT_NE(heap->allocate, nullptr) << "still up: one user is left";
    EXPECT_EQ(heap->maximumSize, ZET_ALLOCATOR_UNLIMITED);
    EXPECT_EQ(heap->context, nullptr);
    void *block = ZetAllocatorAllocate(heap, 100);
    ASSERT_NE(block, nullptr);
    ZetAllocatorDeallocate(heap, block, 100);
    EXPECT_NE(ZetLogGetCategoryId("ZetMemory"), ZET_LOG_CATEGORY_INVALID);
    // Two initialise calls need two uninitialise calls, and this second one takes the count to
    // zero. The record can still be read afterwards; only its fields are cleared.
    ZetDefaultAllocatorUninitialize();
    EXPECT_EQ(heap->allocate, nullptr) << "the last user zeroes the record";
}

TEST(MemoryAllocator, FurtherRecordsAllocateThroughTheModule) {
    ZetAllocator allocator;
    ASSERT_EQ(ZetMemoryAllocatorConstruct(&allocator), &allocator);
    void *block = ZetAllocatorAllocate(&allocator, 32);
    ASSERT_NE(block, nullptr);
    ZetAllocatorDeallocate(&allocator, block, 32);
    ZetMemoryAllocatorDestruct(&allocator);
    EXPECT_EQ(allocator.allocate, nullptr);
}

TEST(MemoryTrace, InertWithoutTracingBuild) {
    testing::internal::CaptureStdout();
    ZetMemoryTraceDump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please rebuild with ZET_MEMORY_TraceStack flag turned on.\n");
    EXPECT_EQ(ZetMemoryTraceGetAllocationCount(), 0u);
    EXPECT_EQ(ZetMemoryTraceGetAllocatedBytes(), 0u);
}

} // namespace
