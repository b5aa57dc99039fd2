/*
 * Tests the pool allocator, which cuts pages from one allocator into fixed-size blocks and keeps
 * its own records in another. The fixture restarts the pool module for each test, so tests can
 * expect exact statistics, and it captures the log to match error messages. Pages come from a
 * wrapper that notes the name of the thread releasing each one; after a reset, old pages can be
 * released by a collector thread, and the wrapper lets a test wait for that. Tests that check for
 * leaks destruct the pool first and then expect no live pages.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetPoolAllocator.h"
#include "Os/ZetThread.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// A page allocator over ZetTestAllocator that remembers which thread released
// each page, so the collector's work can be waited for and attributed.
class WatchedPages {
  public:
    // The record points back to this object, so the object must stay where it is while a pool uses
    // get().
    WatchedPages() {
        ZetAllocatorConstruct(&record_.base, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        record_.owner = this;
    }
    ZetAllocator *get() { return &record_.base; }
    size_t live() const { return inner_.liveBlocks(); }

    // Waits (bounded) until `count` pages are live; the collector runs on its own thread.
    bool waitForLive(size_t count) {
        // The predicate runs with mutex_ held, and Deallocate changes the count and notifies under
        // the same lock, so a release cannot slip by unnoticed. Allocate does not notify, so wait
        // here for a falling count. False means that ten seconds passed without a match.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inner_.liveBlocks() == count; });
    }
    std::vector<std::string> releasers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return releasers_;
    }

  private:
    // Embeds the record first, as stateful allocators do, so that a pool that
    // copied the record instead of keeping it would break here.
    struct Record {
        ZetAllocator base;
        WatchedPages *owner;
    };
    // The cast holds because base is the first member of Record, so both share one address.
    static WatchedPages *Self(ZetAllocator *a) { return reinterpret_cast<Record *>(a)->owner; }
    static void *Allocate(ZetAllocator *a, ZetSizeT size) { return ZetAllocatorAllocate(Self(a)->inner_, size); }
    static void Deallocate(ZetAllocator *a, void *pointer, ZetSizeT size) {
        WatchedPages *self = Self(a);
        // Under the lock, so a waiter never sees the page gone before its releaser is recorded.
        std::lock_guard<std::mutex> lock(self->mutex_);
        ZetAllocatorDeallocate(self->inner_, pointer, size);
        self->releasers_.push_back(ZetThreadGetName(ZetThreadGetCurrent()));
        self->changed_.notify_all();
    }

    Record record_{};
    ZetTestAllocator inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> releasers_;
};

class PoolAllocator : public ::testing::Test {
  protected:
    // The module may still be up, and initialise refuses a second start, so it is taken down
    // first.
    void SetUp() override {
        if (ZetPoolAllocatorIsInitialized())
            ZetPoolAllocatorUninitialize();
        ASSERT_TRUE(ZetPoolAllocatorInitialize());
        // A module-wide setting, not one of pool_, so TearDown sets it again for code that runs
        // after the test.
        ZetPoolAllocatorSetCollectorLinger(0);
        log_.clear();
    }
    void TearDown() override {
        ZetPoolAllocatorSetCollectorLinger(2000000000);
        if (ZetPoolAllocatorIsInitialized())
            ZetPoolAllocatorUninitialize();
    }

    ZetAllocator *construct(uint32_t blockSize, uint32_t blocksPerPage) {
        return ZetPoolAllocatorConstruct(&pool_, pages_.get(), books_, blockSize, blocksPerPage);
    }
    void *allocate(ZetSizeT size) { return ZetAllocatorAllocate(&pool_, size); }
    void release(void *pointer, ZetSizeT size) { ZetAllocatorDeallocate(&pool_, pointer, size); }
    static uint64_t stat(ZetPoolAllocatorStatistic s) { return ZetPoolAllocatorGetStatistic(s); }
    size_t errors(const std::string &name) const { return log_.count(ZET_LOG_LEVEL_ERROR, name); }
    static ptrdiff_t distance(void *a, void *b) { return static_cast<uint8_t *>(b) - static_cast<uint8_t *>(a); }

    ZetLogCapture log_{"all"};
    WatchedPages pages_;
    // Serves the pool's own records, apart from the pages, so a leak or a failure can be pinned to
    // one of the two.
    ZetTestAllocator books_;
    ZetAllocator pool_{};
};

TEST_F(PoolAllocator, StrideAndMaximumFollowTheBlockSize) {
    struct Case {
        uint32_t blockSize;
        ptrdiff_t stride;
        uint32_t maximum;
    };
    // The figures fit a block size of at least 4, plus 8 bytes, rounded up to a multiple of 8: 1
    // becomes 4 + 8 = 12 and so 16, while 25 + 8 = 33 gives 40. The maximum is the block size
    // without the rounding, but not below 4.
    for (const Case &c : {Case{1, 16, 4}, Case{4, 16, 4}, Case{8, 16, 8}, Case{24, 32, 24}, Case{25, 40, 25}}) {
        SCOPED_TRACE(c.blockSize);
        ASSERT_EQ(construct(c.blockSize, 4), &pool_);
        EXPECT_EQ(pool_.maximumSize, c.maximum);
        void *a = allocate(c.maximum);
        void *b = allocate(c.maximum);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(distance(a, b), c.stride);
        // Fills both neighbours to the last permitted byte before they are released; with too
        // small a stride they would overwrite bytes the pool needs.
        memset(a, 0xA5, c.maximum);
        memset(b, 0x5A, c.maximum);

        EXPECT_EQ(allocate(c.maximum + 1), nullptr);
        EXPECT_EQ(ZetPoolAllocatorGetFreeBlockCount(&pool_), 2) << "a refused allocation takes no block";
        release(a, c.maximum);
        release(b, c.maximum);
        ZetPoolAllocatorDestruct(&pool_);
    }
    EXPECT_EQ(stat(ZET_POOL_STAT_INVALID_SIZE), 5u);
    EXPECT_EQ(errors("Invalid Allocation Size"), 5u);
    EXPECT_EQ(pages_.live(), 0u);
    EXPECT_EQ(books_.liveBlocks(), 0u);
}

TEST_F(PoolAllocator, ConstructRefusesBadSizesWithTheirStatistic) {
    struct Case {
        uint32_t blockSize;
        uint32_t blocksPerPage;
        uint32_t pageMaximum;
        ZetPoolAllocatorStatistic statistic;
        const char *message;
    };
    // The third row asks for 16 * 4 = 64 bytes of blocks, which alone reaches the limit, and the
    // pool needs room of its own as well. In the fifth, 0x10000000 * 16 is 2^32, which is 0 in 32
    // bits, so a size worked out in 32 bits would look small.
    const Case cases[] = {
        {0, 4, ZET_ALLOCATOR_UNLIMITED, ZET_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS, "Invalid Construct Parameters"},
        {16, 0, ZET_ALLOCATOR_UNLIMITED, ZET_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS, "Invalid Construct Parameters"},
        {16, 4, 64, ZET_POOL_STAT_PAGE_TOO_LARGE, "Requested Page Is Too Large"},
        {0xFFFFFFF0u, 2, ZET_ALLOCATOR_UNLIMITED, ZET_POOL_STAT_PAGE_TOO_LARGE, "Requested Page Is Too Large"},
        {0x10000000u, 16, ZET_ALLOCATOR_UNLIMITED, ZET_POOL_STAT_PAGE_TOO_LARGE, "Requested Page Is Too Large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        log_.clear();
        const uint64_t before = stat(c.statistic);
        pages_.get()->maximumSize = c.pageMaximum;
        EXPECT_EQ(construct(c.blockSize, c.blocksPerPage), nullptr);
        EXPECT_EQ(stat(c.statistic), before + 1);
        EXPECT_EQ(log_.lines(), std::vector<std::string>{std::string("ERROR|ZetPoolAllocator|") + c.message});
    }
    // Refused sizes are turned away before the pool asks for memory for its records.
    EXPECT_EQ(books_.allocations(), 0u);

    pages_.get()->maximumSize = ZET_ALLOCATOR_UNLIMITED;
    books_.failNext(1);
    EXPECT_EQ(construct(16, 4), nullptr);
    EXPECT_EQ(errors("Initialization Failed"), 1u);

    ZetPoolAllocatorUninitialize();
    EXPECT_EQ(construct(16, 4), nullptr);
    EXPECT_EQ(errors("Not Initialized"), 1u);
}

TEST_F(PoolAllocator, PagesGrowOnDemandAndFreedBlocksAreReusedInOrder) {
    ASSERT_NE(construct(16, 2), nullptr);
    void *a = allocate(16);
    void *b = allocate(16);
    EXPECT_EQ(ZetPoolAllocatorGetPageCount(&pool_), 1);
    EXPECT_EQ(ZetPoolAllocatorGetFreeBlockCount(&pool_), 0);
    void *c = allocate(16);
    EXPECT_EQ(ZetPoolAllocatorGetPageCount(&pool_), 2);
    EXPECT_EQ(ZetPoolAllocatorGetPagesInUse(), 2u);
    EXPECT_EQ(pages_.live(), 2u);

    // Takes the last free block, so the free list is empty before b and a go onto it. The list is
    // first in, first out: b was returned first and comes back first.
    void *d = allocate(16);
    release(b, 16);
    release(a, 16);
    EXPECT_EQ(allocate(16), b) << "first returned, first reused";
    EXPECT_EQ(allocate(16), a);
    EXPECT_EQ(ZetPoolAllocatorGetPageCount(&pool_), 2);
    for (void *p : {a, b, c, d})
        release(p, 16);
    EXPECT_EQ(ZetPoolAllocatorGetFreePageCount(&pool_), 2);
    EXPECT_EQ(stat(ZET_POOL_STAT_BLOCK_ALLOCATED), 6u);
    EXPECT_EQ(stat(ZET_POOL_STAT_BLOCK_DEALLOCATED), 6u);
    ZetPoolAllocatorDestruct(&pool_);
    EXPECT_EQ(ZetPoolAllocatorGetPagesInUse(), 0u);
    EXPECT_EQ(pool_.context, nullptr);
    EXPECT_TRUE(log_.lines().empty()) << "normal use logs nothing";
}

TEST_F(PoolAllocator, DoubleFreeIsCountedAndChangesNothing) {
    ASSERT_NE(construct(32, 4), nullptr);
    void *a = allocate(32);
    void *b = allocate(32);
    release(a, 32);
    const int32_t freeBlocks = ZetPoolAllocatorGetFreeBlockCount(&pool_);
    release(a, 32);
    EXPECT_EQ(stat(ZET_POOL_STAT_ALREADY_DEALLOCATED), 1u);
    EXPECT_EQ(stat(ZET_POOL_STAT_BLOCK_DEALLOCATED), 1u);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"ERROR|ZetPoolAllocator|Block is already deallocated"});
    EXPECT_EQ(ZetPoolAllocatorGetFreeBlockCount(&pool_), freeBlocks);

    // The block is on the free list once: three more allocations are all distinct.
    std::set<void *> handedOut{b};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(handedOut.insert(allocate(32)).second);
    for (void *p : handedOut)
        release(p, 32);
    ZetPoolAllocatorDestruct(&pool_);
}

TEST_F(PoolAllocator, PointersThatAreNotBlocksOfThePoolAreRefused) {
    ASSERT_NE(construct(32, 4), nullptr);
    auto *a = static_cast<uint8_t *>(allocate(32));
    // Zeroes the block so that a + 8 and a + 16, which point into it, have known bytes in front of
    // them rather than leftovers.
    memset(a, 0, 32);

    ZetAllocator other{};
    ASSERT_NE(ZetPoolAllocatorConstruct(&other, pages_.get(), books_, 32, 4), nullptr);
    void *foreign = ZetAllocatorAllocate(&other, 32);

    alignas(8) uint8_t stack[64] = {};
    const int32_t freeBlocks = ZetPoolAllocatorGetFreeBlockCount(&pool_);
    // Two pointers into a live block, a block of another pool with the same sizes and page source,
    // and memory on the stack. stack + 16 keeps bytes on both sides inside the array, for a pool
    // that looks in front of the pointer.
    for (void *p : {static_cast<void *>(a + 8), static_cast<void *>(a + 16), foreign, static_cast<void *>(stack + 16)})
        release(p, 32);
    EXPECT_EQ(errors("Invalid user pointer"), 4u);
    EXPECT_EQ(stat(ZET_POOL_STAT_BLOCK_DEALLOCATED), 0u);
    EXPECT_EQ(ZetPoolAllocatorGetFreeBlockCount(&pool_), freeBlocks);

    release(a, 32);
    ZetAllocatorDeallocate(&other, foreign, 32);
    ZetPoolAllocatorDestruct(&other);
    ZetPoolAllocatorDestruct(&pool_);
}

TEST_F(PoolAllocator, CollectReleasesOnlyWhollyFreePages) {
    ASSERT_NE(construct(16, 2), nullptr);
    void *a = allocate(16);
    void *b = allocate(16);
    void *c = allocate(16);
    void *d = allocate(16);
    // a and b fill the first page, c and d the second. With d still in use only the first page
    // becomes wholly free, so one page goes, and a and b leave the free list with it while c
    // stays.
    release(a, 16);
    release(c, 16);
    release(b, 16);
    EXPECT_EQ(ZetPoolAllocatorGetFreePageCount(&pool_), 1);

    EXPECT_EQ(ZetPoolAllocatorCollect(&pool_), 1);
    EXPECT_EQ(pages_.live(), 1u);
    EXPECT_EQ(ZetPoolAllocatorGetPageCount(&pool_), 1);
    EXPECT_EQ(ZetPoolAllocatorGetFreeBlockCount(&pool_), 1);
    EXPECT_EQ(stat(ZET_POOL_STAT_PAGE_DEALLOCATED), 1u);
    EXPECT_EQ(allocate(16), c) << "the surviving page's free block is next";
    void *e = allocate(16);
    EXPECT_EQ(ZetPoolAllocatorGetPageCount(&pool_), 2) << "the list still grows after a page left it";
    // Neither page is wholly free now: one holds c and d, the other holds e beside a free block.
    EXPECT_EQ(ZetPoolAllocatorCollect(&pool_), 0);
    for (void *p : {c, d, e})
        release(p, 16);
    ZetPoolAllocatorDestruct(&pool_);
    EXPECT_EQ(pages_.live(), 0u);
}

TEST_F(PoolAllocator, ResetStartsAfreshAndTheCollectorReleasesFreeOldPages) {
    ASSERT_NE(construct(16, 2), nullptr);
    void *a = allocate(16);
    void *b = allocate(16);
    void *kept = allocate(16); // its page also holds a free block
    release(a, 16);
    release(b, 16);
    ASSERT_EQ(pages_.live(), 2u);

    // The old pages leave the pool's counts at once, whether or not their memory has been released
    // yet.
    ASSERT_TRUE(ZetPoolAllocatorReset(&pool_, 100, 3));
    EXPECT_EQ(pool_.maximumSize, 100u);
    EXPECT_EQ(ZetPoolAllocatorGetPageCount(&pool_), 0);
    EXPECT_EQ(ZetPoolAllocatorGetFreeBlockCount(&pool_), 0);
    ASSERT_TRUE(pages_.waitForLive(1)) << "the collector releases the wholly free old page";
    EXPECT_EQ(pages_.releasers(), std::vector<std::string>{"PoolAllocGCThread"});

    void *x = allocate(100);
    void *y = allocate(100);
    // 100 + 8 = 108, rounded up to a multiple of 8.
    EXPECT_EQ(distance(x, y), 112);
    EXPECT_EQ(ZetPoolAllocatorGetPageCount(&pool_), 1);

    // A block from before the reset comes back: it is not reused, and its page
    // goes with it since it was the page's last block in use.
    release(kept, 16);
    EXPECT_EQ(pages_.live(), 1u);
    // The third block of the new page; the count would be 2 if kept had joined the free list.
    EXPECT_EQ(ZetPoolAllocatorGetFreeBlockCount(&pool_), 1);
    EXPECT_EQ(stat(ZET_POOL_STAT_BLOCK_DEALLOCATED), 3u);
    EXPECT_TRUE(log_.lines().empty());

    release(x, 100);
    release(y, 100);
    ZetPoolAllocatorDestruct(&pool_);
    EXPECT_EQ(pages_.live(), 0u);
    EXPECT_EQ(ZetPoolAllocatorGetPagesInUse(), 0u);
}

TEST_F(PoolAllocator, ResetRefusesBadSizesAndDestructJoinsTheCollector) {
    ASSERT_NE(construct(16, 2), nullptr);
    EXPECT_FALSE(ZetPoolAllocatorReset(&pool_, 0, 2));
    EXPECT_FALSE(ZetPoolAllocatorReset(&pool_, 0xFFFFFFF0u, 2));
    EXPECT_EQ(errors("Invalid Construct Parameters"), 1u);
    EXPECT_EQ(errors("Requested Page Is Too Large"), 1u);
    // A refused reset leaves the pool as it was, with its old block size.
    EXPECT_EQ(pool_.maximumSize, 16u);

    // The block stays in use to the end: it keeps its page from being wholly free, so the
    // collector cannot take it.
    allocate(16);
    ASSERT_TRUE(ZetPoolAllocatorReset(&pool_, 8, 2));
    // A second reset joins the first collector; the one it starts is joined by
    // destruct, which also releases the old page that still holds a block.
    ASSERT_TRUE(ZetPoolAllocatorReset(&pool_, 8, 2));
    ZetPoolAllocatorDestruct(&pool_);
    EXPECT_EQ(pages_.live(), 0u);
    EXPECT_EQ(books_.liveBlocks(), 0u);
}

TEST_F(PoolAllocator, InvalidAllocatorsAndModuleMisuseAreCounted) {
    ZetAllocator noPool{};
    // Aligned and roomy enough for a pool to be looked for in it, so the type check reads valid
    // memory and finds no pool.
    alignas(8) uint8_t junk[256] = {};
    ZetAllocator notAPool{nullptr, nullptr, 0, junk};
    for (ZetAllocator *allocator : {&noPool, &notAPool}) {
        EXPECT_EQ(ZetPoolAllocatorGetPageCount(allocator), -1);
        EXPECT_EQ(ZetPoolAllocatorGetFreePageCount(allocator), -1);
        EXPECT_EQ(ZetPoolAllocatorGetFreeBlockCount(allocator), -1);
        EXPECT_EQ(ZetPoolAllocatorCollect(allocator), -1);
        EXPECT_FALSE(ZetPoolAllocatorReset(allocator, 16, 2));
        ZetPoolAllocatorDestruct(allocator);
    }
    // Six calls for each allocator: a null context gives the first message, a context that is not
    // a pool gives the second.
    EXPECT_EQ(errors("Null Pool Allocator Pointer"), 6u);
    EXPECT_EQ(errors("Invalid Allocator Type"), 6u);

    EXPECT_FALSE(ZetPoolAllocatorInitialize());
    EXPECT_EQ(errors("Already Initialized"), 1u);
    ZetPoolAllocatorUninitialize();
    EXPECT_FALSE(ZetPoolAllocatorIsInitialized());
    ZetPoolAllocatorUninitialize();
    EXPECT_EQ(errors("Not Initialized"), 1u);
}

TEST_F(PoolAllocator, PageAllocationFailureFailsTheAllocation) {
    ZetTestAllocator failing;
    ZetAllocator pool{};
    ASSERT_NE(ZetPoolAllocatorConstruct(&pool, failing, books_, 16, 2), nullptr);
    // Set after construct, which takes no page; the pool asks for its first one in the allocation
    // below.
    failing.failNext(1);
    EXPECT_EQ(ZetAllocatorAllocate(&pool, 16), nullptr);
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"ERROR|ZetPoolAllocator|Page allocation falied",
                                                      "ERROR|ZetPoolAllocator|Block allocation falied"}));
    void *p = ZetAllocatorAllocate(&pool, 16);
    EXPECT_NE(p, nullptr) << "the next allocation gets a page";
    ZetAllocatorDeallocate(&pool, p, 16);
    ZetPoolAllocatorDestruct(&pool);
}

TEST_F(PoolAllocator, StatisticsDumpIsOneDebugRecord) {
    ASSERT_NE(construct(16, 2), nullptr);
    void *a = allocate(16);
    release(a, 16);
    release(a, 16);
    ZetPoolAllocatorDestruct(&pool_);
    log_.clear();

    // Called after destruct, as the counters belong to the module and outlive the pool. Each row
    // is labelled with the index of its first counter and holds up to five, so the last, short row
    // covers 15 to 17.
    ZetPoolAllocatorLogStatistics();
    const auto entries = log_.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, ZET_LOG_LEVEL_DEBUG);
    EXPECT_EQ(entries[0].category, "ZetPoolAllocator");
    EXPECT_EQ(entries[0].message, "\nZET Pool Allocator statistics\n"
                                  "-------------------------------------------\n"
                                  "  0 :      1      1      1      1      0 \n"
                                  "  5 :      0      0      0      0      0 \n"
                                  " 10 :      0      0      0      0      0 \n"
                                  " 15 :      1      0      0 \n");
}

TEST_F(PoolAllocator, ThreadsShareOnePool) {
    ASSERT_NE(construct(48, 8), nullptr);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // A thread holds up to three blocks, so at most 12 are in use at once. It stamps its
            // number into a block and checks it before release; another number there means that
            // the block was shared.
            void *held[3] = {};
            for (int i = 0; i < kRounds; ++i) {
                void *&slot = held[i % 3];
                if (slot != nullptr) {
                    EXPECT_EQ(*static_cast<int *>(slot), t) << "a block was handed to two users";
                    release(slot, 48);
                }
                slot = allocate(48);
                ASSERT_NE(slot, nullptr);
                *static_cast<int *>(slot) = t;
            }
            for (void *p : held)
                release(p, 48);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(stat(ZET_POOL_STAT_BLOCK_ALLOCATED), stat(ZET_POOL_STAT_BLOCK_DEALLOCATED));
    // With all blocks back, the pages of 8 must be wholly free.
    EXPECT_EQ(ZetPoolAllocatorGetFreeBlockCount(&pool_), ZetPoolAllocatorGetPageCount(&pool_) * 8);
    EXPECT_TRUE(log_.lines().empty());
    ZetPoolAllocatorDestruct(&pool_);
}

} // namespace
