// Pool allocator. A page is a header followed by blocks one stride apart; a
// block is an 8-byte header {offset back to its page, state} and the user area,
// whose first word links the free list while the block is free. The state's low
// byte is the in-use flag and its upper bits the pool generation the page was
// carved in, so blocks of pages detached by a reset are told apart without
// touching memory the pool does not own. Misuse is logged after the pool's
// lock is released; the page allocator is called with it held.
#include "Os/ZetPoolAllocator.h"

#include <atomic>
#include <cstring>
#include <new>

#include "Os/ZetCString.h"
#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"
#include "Os/ZetThread.h"

namespace {

// Serves fixed-size blocks from pages taken from another allocator, behind the ordinary allocator
// interface. A request takes the head of the free list, carving a page when the list is empty, and
// a free appends to the tail. A reset moves the current pages to a detached list under a new
// generation; they are released when their last block returns, or by a short-lived collector
// thread. The pool's lock guards its lists and free counts, while the statistics and the started
// flag are process-wide. The module must stay initialised from a pool's construction to its
// destruction.
constexpr char kTypeTag[17] = "ZetPoolAllocator";
constexpr uint32_t kPoolType = 0x504F4F4Cu;
// Allocate adds this to reach the user area and deallocate subtracts it again; as a multiple of 8
// it keeps the user area on an 8-byte boundary when the block is on one.
constexpr uint32_t kBlockHeaderSize = 8;
constexpr uint32_t kInUse = 1u;
// Keeps 24 bits, because the generation sits above the flag byte in a 32-bit state.
constexpr uint32_t kGenerationMask = 0xFFFFFFu;

// The page header holds a real pointer, so it is 24 bytes on LP64. Each page
// keeps its own geometry: pages detached by a reset keep the stride and count
// they were carved with.
struct Page {
    Page *next;
    // On a current page this matches the number of its blocks on the free list, on a detached page
    // the blocks not in use. Once it equals blocksPerPage the page can be released.
    uint32_t freeCount;
    uint32_t blocksPerPage;
    uint32_t stride;
    uint32_t generation;
};
constexpr uint32_t kPageHeaderSize = sizeof(Page);

struct Collector;

struct Pool {
    uint32_t type;
    char tag[sizeof kTypeTag];
    Page *pageHead;
    Page *pageTail;
    uint32_t blockSize;
    uint32_t stride;
    uint32_t blocksPerPage;
    ZetAllocator *pageAllocator;
    ZetAllocator *bookkeepingAllocator;
    uint8_t *freeHead; // block headers
    uint8_t *freeTail;
    Collector *collector;
    ZetMutex lock;
    Page *detached; // pages of earlier generations that still hold blocks
    uint32_t generation;
};

// The collector's thread and its job in one bookkeeping record; the owner frees it
// after joining, since the thread reads its record until it ends.
struct Collector {
    ZetThread thread;
    Pool *pool;
};

// Indexed by the statistic's value, so the entries must stay in the enum's order.
constexpr const char *kStatisticNames[ZET_POOL_STAT_COUNT] = {
    "Block allocated",
    "Block deallocated",
    "Page allocated",
    "Page deallocated",
    "Block allocation falied",
    "Page allocation falied",
    "Not Initialized",
    "Already Initialized",
    "Initialization Failed",
    "Invalid Construct Parameters",
    "Requested Page Is Too Large",
    "Null Pool Allocator Pointer",
    "Invalid Allocator Type",
    "Invalid Allocation Size",
    "Invalid user pointer",
    "Block is already deallocated",
    "Invalid free block counter",
    "Invalid page allocator",
};

std::atomic<uint64_t> gStatistics[ZET_POOL_STAT_COUNT];
std::atomic<bool> gInitialized{false};
std::atomic<ZetTime> gCollectorLinger{2000000000};
// Generations are drawn process-wide, so a block of another pool is refused too.
std::atomic<uint32_t> gNextGeneration{0};
ZetLogCategory gCategory = ZET_LOG_CATEGORY_INVALID;

// Counters are plain loads and stores, approximate under contention between
// pools; the silent ones are bumped under the pool's lock, so one pool's are exact.
void Bump(ZetPoolAllocatorStatistic statistic) {
    gStatistics[statistic].store(gStatistics[statistic].load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
}

void Count(ZetPoolAllocatorStatistic statistic, const char *file, int32_t line, const char *function) {
    Bump(statistic);
    // Statistics below this one are ordinary traffic and stay silent. The rest also log an error,
    // which is why the block paths drop the pool's lock before counting them.
    if (statistic >= ZET_POOL_STAT_BLOCK_ALLOCATION_FAILED)
        ZetLogFormatted(ZET_LOG_LEVEL_ERROR, gCategory, file, line, function, "%s", kStatisticNames[statistic]);
}

#define COUNT(statistic) Count(statistic, ZET_LOG_FILE, __LINE__, __func__)

// Rounds up to 8 and adds the header: 10 bytes become 16, for a stride of 24. Even a 1-byte block
// gets 8 user bytes, enough for the free-list link. The 32-bit sum can wrap for sizes near the top
// of the range, so CheckSizes has to come first.
uint32_t StrideFor(uint32_t blockSize) { return ((blockSize + 7u) & ~7u) + kBlockHeaderSize; }

// Computed in 64 bits so that CheckSizes can compare the result with the 32-bit limit. Four blocks
// of 10 bytes need 24 + 4 * 24 = 120 bytes on LP64.
uint64_t PageSizeFor(uint32_t blockSize, uint32_t blocksPerPage) {
    const uint64_t stride = (((uint64_t)blockSize + 7u) & ~(uint64_t)7u) + kBlockHeaderSize;
    return kPageHeaderSize + (uint64_t)blocksPerPage * stride;
}

uint32_t PageSize(const Page *page) { return kPageHeaderSize + page->blocksPerPage * page->stride; }

// Meaningful only while the block is free; once it is handed out, the same bytes belong to the
// caller.
uint8_t *Link(const uint8_t *block) {
    uint8_t *next;
    memcpy(&next, block + kBlockHeaderSize, sizeof next);
    return next;
}
void SetLink(uint8_t *block, uint8_t *next) { memcpy(block + kBlockHeaderSize, &next, sizeof next); }

uint32_t PageOffset(const uint8_t *block) {
    uint32_t offset;
    memcpy(&offset, block, 4);
    return offset;
}
uint32_t State(const uint8_t *block) {
    uint32_t state;
    memcpy(&state, block + 4, 4);
    return state;
}
void SetState(uint8_t *block, uint32_t state) { memcpy(block + 4, &state, 4); }

// A block 72 bytes into its page stores 72, so one subtraction finds the page header. Used for
// blocks taken from the free list; a pointer handed in by a caller goes through FindPage instead.
Page *PageOf(const uint8_t *block) { return reinterpret_cast<Page *>(const_cast<uint8_t *>(block) - PageOffset(block)); }

// Size checks shared by construct and reset, in their order.
ZetBool CheckSizes(const ZetAllocator *pageAllocator, uint32_t blockSize, uint32_t blocksPerPage,
                   const char *function) {
    const uint64_t pageSize = PageSizeFor(blockSize, blocksPerPage);
    if (pageSize > 0xFFFFFFFFu || pageSize > pageAllocator->maximumSize) {
        Count(ZET_POOL_STAT_PAGE_TOO_LARGE, ZET_LOG_FILE, __LINE__, function);
        return ZET_FALSE;
    }
    // Zero blocks give a page size of just the header, which normally passes the test above, so
    // zero values need this test of their own.
    if (blockSize == 0 || blocksPerPage == 0) {
        Count(ZET_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS, ZET_LOG_FILE, __LINE__, function);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void SetGeometry(Pool *pool, uint32_t blockSize, uint32_t blocksPerPage) {
    // Drawing a new generation with each geometry is what makes block headers from before a reset
    // stop matching the pool.
    pool->generation = gNextGeneration.fetch_add(1, std::memory_order_relaxed) & kGenerationMask;
    pool->stride = StrideFor(blockSize);
    // Sizes of 1 to 3 are raised to 4, which becomes the largest request accepted; the stride is
    // 16 either way.
    pool->blockSize = blockSize < 4 ? 4 : blockSize;
    pool->blocksPerPage = blocksPerPage;
}

// Gate for the management calls: each kind of failure is counted under its own statistic and
// yields null. The block allocate and deallocate paths check only for a null pool.
Pool *Validate(ZetAllocator *allocator, const char *function) {
    if (!gInitialized.load(std::memory_order_relaxed)) {
        Count(ZET_POOL_STAT_NOT_INITIALIZED, ZET_LOG_FILE, __LINE__, function);
        return nullptr;
    }
    Pool *pool = allocator != nullptr ? static_cast<Pool *>(allocator->context) : nullptr;
    if (pool == nullptr) {
        Count(ZET_POOL_STAT_NULL_POOL, ZET_LOG_FILE, __LINE__, function);
        return nullptr;
    }
    // The tag goes first so that a foreign context is not followed any further.
    if (pool->type != kPoolType || memcmp(pool->tag, kTypeTag, sizeof kTypeTag) != 0) {
        Count(ZET_POOL_STAT_INVALID_TYPE, ZET_LOG_FILE, __LINE__, function);
        return nullptr;
    }
    if (pool->pageAllocator == nullptr || pool->pageAllocator->allocate == nullptr) {
        Count(ZET_POOL_STAT_INVALID_PAGE_ALLOCATOR, ZET_LOG_FILE, __LINE__, function);
        return nullptr;
    }
    return pool;
}

void ReleasePage(Pool *pool, Page *page) {
    // The size comes from the page's own geometry, since a detached page can differ from the
    // pool's current one.
    ZetAllocatorDeallocate(pool->pageAllocator, page, PageSize(page));
    Bump(ZET_POOL_STAT_PAGE_DEALLOCATED);
}

// Works through a pointer to the link, so the head needs no special case, and after a removal the
// same link already names the next page. Neither pageTail nor the free list is touched: a caller
// that keeps using them must first unlist the free blocks of these pages and afterwards repair the
// tail.
int32_t ReleasePages(Pool *pool, Page **list, bool onlyFree) {
    int32_t released = 0;
    for (Page **link = list; *link != nullptr;) {
        Page *page = *link;
        if (onlyFree && page->freeCount != page->blocksPerPage) {
            link = &page->next;
            continue;
        }
        *link = page->next;
        ReleasePage(pool, page);
        ++released;
    }
    return released;
}

// Called with the lock held; false when no page could be had.
bool AddPage(Pool *pool) {
    const uint32_t pageSize = kPageHeaderSize + pool->blocksPerPage * pool->stride;
    auto *memory = static_cast<uint8_t *>(ZetAllocatorAllocate(pool->pageAllocator, pageSize));
    if (memory == nullptr)
        return false;
    Bump(ZET_POOL_STAT_PAGE_ALLOCATED);
    // The page starts with its whole block count free, and each allocation from it takes one off.
    Page *page = new (memory) Page{nullptr, pool->blocksPerPage, pool->blocksPerPage, pool->stride, pool->generation};
    if (pool->pageTail != nullptr)
        pool->pageTail->next = page;
    else
        pool->pageHead = page;
    pool->pageTail = page;

    uint8_t *first = memory + kPageHeaderSize;
    const uint32_t freeState = pool->generation << 8;
    for (uint32_t i = 0; i < pool->blocksPerPage; ++i) {
        uint8_t *block = first + (size_t)i * pool->stride;
        // With a 24-byte header and a stride of 24, the blocks sit at offsets 24, 48, 72 and so
        // on.
        const uint32_t offset = kPageHeaderSize + i * pool->stride;
        memcpy(block, &offset, 4);
        SetState(block, freeState);
        // Chains the blocks in address order, the last one ending the list.
        SetLink(block, i + 1 < pool->blocksPerPage ? block + pool->stride : nullptr);
    }
    if (pool->freeTail != nullptr)
        SetLink(pool->freeTail, first);
    else
        pool->freeHead = first;
    pool->freeTail = first + (size_t)(pool->blocksPerPage - 1) * pool->stride;
    return true;
}

// The page of a block being freed, or null when the pointer is not a block of
// this pool. Only the 8 header bytes before the pointer are read until the page
// is known to be one of ours. Called with the lock held.
Page *FindPage(Pool *pool, const uint8_t *block) {
    const uint32_t offset = PageOffset(block);
    const uint32_t generation = State(block) >> 8;
    // An offset below the header size cannot belong to a block, and one larger than the address
    // would take the subtraction below zero.
    if (offset < kPageHeaderSize || (uintptr_t)offset > (uintptr_t)block)
        return nullptr;
    const uint8_t *start = block - offset;
    uint32_t stride = pool->stride;
    uint32_t blocksPerPage = pool->blocksPerPage;
    // A header of the current generation is measured against the pool's geometry. An older one
    // must match a detached page by address, and that page supplies its own stride and count.
    if (generation != pool->generation) {
        Page *page = pool->detached;
        while (page != nullptr && reinterpret_cast<const uint8_t *>(page) != start)
            page = page->next;
        if (page == nullptr || page->generation != generation)
            return nullptr;
        stride = page->stride;
        blocksPerPage = page->blocksPerPage;
    }
    // With a stride of 24 and a 24-byte header, offset 72 gives distance 48, which is block 2.
    // Offset 80 gives 56, leaves a remainder of 8 and is refused, as is an index past the page's
    // last block.
    const uint32_t distance = offset - kPageHeaderSize;
    if (distance % stride != 0 || distance / stride >= blocksPerPage)
        return nullptr;
    return reinterpret_cast<Page *>(const_cast<uint8_t *>(start));
}

// Pops the head of the free list under the lock; problems found there are noted in flags and
// logged after the release. A size of 0 still gets a block, and the contents are not cleared.
void *ZetPoolAllocatorAllocate(ZetAllocator *allocator, ZetSizeT size) {
    Pool *pool = allocator != nullptr ? static_cast<Pool *>(allocator->context) : nullptr;
    if (pool == nullptr) {
        COUNT(ZET_POOL_STAT_NULL_POOL);
        return nullptr;
    }
    ZetMutexGuard guard(&pool->lock);
    if (size > pool->blockSize) {
        guard.Release();
        COUNT(ZET_POOL_STAT_INVALID_SIZE);
        return nullptr;
    }
    bool pageFailed = false;
    // After a failed AddPage the head is still null, so both a page failure and a block failure
    // are counted.
    if (pool->freeHead == nullptr)
        pageFailed = !AddPage(pool);
    uint8_t *block = pool->freeHead;
    bool badCount = false;
    if (block != nullptr) {
        pool->freeHead = Link(block);
        // The tail has to go with the last free block, or the next free would write its link into
        // a block in use.
        if (pool->freeHead == nullptr)
            pool->freeTail = nullptr;
        Page *page = PageOf(block);
        if (page->freeCount == 0)
            badCount = true;
        else
            --page->freeCount;
        // Setting only the flag keeps the generation, which a later free needs to recognise the
        // block.
        SetState(block, State(block) | kInUse);
        Bump(ZET_POOL_STAT_BLOCK_ALLOCATED);
    }
    guard.Release();

    if (pageFailed)
        COUNT(ZET_POOL_STAT_PAGE_ALLOCATION_FAILED);
    if (badCount)
        COUNT(ZET_POOL_STAT_INVALID_FREE_COUNT);
    if (block == nullptr) {
        COUNT(ZET_POOL_STAT_BLOCK_ALLOCATION_FAILED);
        return nullptr;
    }
    return block + kBlockHeaderSize;
}

void ZetPoolAllocatorDeallocate(ZetAllocator *allocator, void *pointer, ZetSizeT size) {
    if (pointer == nullptr)
        return;
    Pool *pool = allocator != nullptr ? static_cast<Pool *>(allocator->context) : nullptr;
    if (pool == nullptr) {
        COUNT(ZET_POOL_STAT_NULL_POOL);
        return;
    }
    uint8_t *block = static_cast<uint8_t *>(pointer) - kBlockHeaderSize;
    ZetMutexGuard guard(&pool->lock);
    Page *page = FindPage(pool, block);
    // A block from before a reset is measured against the page it came from.
    const bool badSize = size > (page != nullptr && page->generation != pool->generation
                                     ? page->stride - kBlockHeaderSize
                                     : pool->blockSize);
    ZetPoolAllocatorStatistic rejected = ZET_POOL_STAT_COUNT;
    bool badCount = false;
    if (page == nullptr) {
        rejected = ZET_POOL_STAT_INVALID_USER_POINTER;
    } else if ((State(block) & 0xFFu) == 0) {
        // The flag byte is already clear, so this is a repeated free; accepting it would put the
        // block on the list twice.
        rejected = ZET_POOL_STAT_ALREADY_DEALLOCATED;
    } else {
        SetLink(block, nullptr);
        // Clears the flag byte alone, leaving the generation for the block's next use.
        SetState(block, State(block) & ~0xFFu);
        badCount = ++page->freeCount > page->blocksPerPage;
        if (page->generation != pool->generation) {
            // A block of a detached page never goes back on the free list; its
            // page goes back to the page allocator with its last block.
            if (page->freeCount >= page->blocksPerPage) {
                // The walk needs no null test: FindPage took this page from the detached list
                // under the same hold of the lock.
                Page **link = &pool->detached;
                while (*link != page)
                    link = &(*link)->next;
                *link = page->next;
                ReleasePage(pool, page);
            }
        } else {
            // Freed blocks join at the tail while allocation takes the head, so blocks are reused
            // in the order they were freed.
            if (pool->freeTail != nullptr)
                SetLink(pool->freeTail, block);
            else
                pool->freeHead = block;
            pool->freeTail = block;
        }
        Bump(ZET_POOL_STAT_BLOCK_DEALLOCATED);
    }
    guard.Release();

    // An excessive size is reported but does not stop the free, which has already been done if the
    // pointer was accepted.
    if (badSize)
        COUNT(ZET_POOL_STAT_INVALID_SIZE);
    if (rejected != ZET_POOL_STAT_COUNT) {
        Count(rejected, ZET_LOG_FILE, __LINE__, __func__);
        return;
    }
    if (badCount)
        COUNT(ZET_POOL_STAT_INVALID_FREE_COUNT);
}

int32_t CollectorMain(ZetThread *, void *argument) {
    Pool *pool = static_cast<Collector *>(argument)->pool;
    {
        // The lock covers only this pass and is dropped before the sleep, so the linger does not
        // hold up allocations.
        ZetMutexGuard guard(&pool->lock);
        ReleasePages(pool, &pool->detached, true);
    }
    ZetThreadSleep(gCollectorLinger.load(std::memory_order_relaxed));
    return 0;
}

// Call it without the pool's lock: the collector needs that lock for its pass, and waiting for the
// thread while holding it could deadlock.
void JoinCollector(Pool *pool) {
    if (pool->collector == nullptr)
        return;
    ZetThreadDestruct(&pool->collector->thread);
    ZetAllocatorDeallocate(pool->bookkeepingAllocator, pool->collector, sizeof(Collector));
    pool->collector = nullptr;
}

void StartCollector(Pool *pool) {
    auto *collector = static_cast<Collector *>(ZetAllocatorAllocate(pool->bookkeepingAllocator, sizeof(Collector)));
    if (collector != nullptr) {
        // Set before the thread starts, because CollectorMain reads it first.
        collector->pool = pool;
        const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
        if (ZetThreadConstruct(&collector->thread, "PoolAllocGCThread", priority, 0, CollectorMain, collector) !=
            nullptr) {
            if (ZetThreadStart(&collector->thread)) {
                // Recorded only after a successful start, so a non-null collector stands for a
                // thread to be joined. On the failure paths the record is freed below instead.
                pool->collector = collector;
                return;
            }
            ZetThreadDestruct(&collector->thread);
        }
        ZetAllocatorDeallocate(pool->bookkeepingAllocator, collector, sizeof(Collector));
    }
    // Without a thread the pass runs here, so free detached pages are not kept for the pool's life.
    ZetMutexGuard guard(&pool->lock);
    ReleasePages(pool, &pool->detached, true);
}

// Validates the allocator and runs `operation` on its pool under the lock; -1 when invalid.
template <typename Operation> int32_t UnderLock(ZetAllocator *allocator, const char *function, Operation operation) {
    Pool *pool = Validate(allocator, function);
    if (pool == nullptr)
        return -1;
    // The guard lasts until the operation has computed its result, so the operation can walk the
    // lists without locking.
    ZetMutexGuard guard(&pool->lock);
    return operation(pool);
}

// Walks the current pages only; pages detached by a reset are not counted.
template <typename Predicate> int32_t CountPages(ZetAllocator *allocator, const char *function, Predicate take) {
    return UnderLock(allocator, function, [&](Pool *pool) {
        int32_t count = 0;
        for (const Page *page = pool->pageHead; page != nullptr; page = page->next)
            count += take(page) ? 1 : 0;
        return count;
    });
}

} // namespace

// Not counted, unlike the memory module: a second call while started fails. The statistics are
// zeroed before the flag goes up, so each start-up begins with fresh figures.
ZetBool ZetPoolAllocatorInitialize(void) {
    if (gInitialized.load(std::memory_order_relaxed)) {
        COUNT(ZET_POOL_STAT_ALREADY_INITIALIZED);
        return ZET_FALSE;
    }
    const ZetLogCategory category =
        ZetLogRegisterCategory("ZetPoolAllocator", "Memory allocation using memory pools");
    if (category == ZET_LOG_CATEGORY_INVALID)
        return ZET_FALSE;
    gCategory = category;
    for (auto &statistic : gStatistics)
        statistic.store(0, std::memory_order_relaxed);
    gInitialized.store(true, std::memory_order_relaxed);
    return ZET_TRUE;
}

// Destruct the pools first: afterwards Validate refuses them, and their destruct returns with
// nothing released.
void ZetPoolAllocatorUninitialize(void) {
    if (!gInitialized.exchange(false, std::memory_order_relaxed))
        COUNT(ZET_POOL_STAT_NOT_INITIALIZED);
}

ZetBool ZetPoolAllocatorIsInitialized(void) { return gInitialized.load(std::memory_order_relaxed) ? ZET_TRUE : ZET_FALSE; }

ZetAllocator *ZetPoolAllocatorConstruct(ZetAllocator *allocator, ZetAllocator *pageAllocator,
                                        ZetAllocator *bookkeepingAllocator, uint32_t blockSize,
                                        uint32_t blocksPerPage) {
    if (!gInitialized.load(std::memory_order_relaxed)) {
        COUNT(ZET_POOL_STAT_NOT_INITIALIZED);
        return nullptr;
    }
    if (allocator == nullptr || pageAllocator == nullptr || bookkeepingAllocator == nullptr) {
        COUNT(ZET_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS);
        return nullptr;
    }
    if (!CheckSizes(pageAllocator, blockSize, blocksPerPage, __func__))
        return nullptr;
    auto *pool = static_cast<Pool *>(ZetAllocatorAllocate(bookkeepingAllocator, sizeof(Pool)));
    if (pool == nullptr) {
        COUNT(ZET_POOL_STAT_INITIALIZATION_FAILED);
        return nullptr;
    }
    // Zeroing leaves the lists empty and the collector null, so the pool has no page until its
    // first allocation.
    memset(pool, 0, sizeof *pool);
    pool->type = kPoolType;
    memcpy(pool->tag, kTypeTag, sizeof kTypeTag);
    SetGeometry(pool, blockSize, blocksPerPage);
    pool->pageAllocator = pageAllocator;
    pool->bookkeepingAllocator = bookkeepingAllocator;
    ZetMutexConstruct(&pool->lock);
    // Publishes the raised block size as the allocator's limit, the same bound the allocate path
    // tests.
    return ZetAllocatorConstruct(allocator, ZetPoolAllocatorAllocate, ZetPoolAllocatorDeallocate, pool->blockSize,
                                 pool);
}

void ZetPoolAllocatorDestruct(ZetAllocator *allocator) {
    Pool *pool = Validate(allocator, __func__);
    if (pool == nullptr)
        return;
    // The collector uses this pool and its lock, so it must have ended before either goes away.
    JoinCollector(pool);
    {
        ZetMutexGuard guard(&pool->lock);
        // Passing false releases pages whose blocks are still in use too, so user pointers from
        // this pool are dead afterwards.
        ReleasePages(pool, &pool->pageHead, false);
        ReleasePages(pool, &pool->detached, false);
    }
    ZetMutexDestruct(&pool->lock);
    ZetAllocator *bookkeeping = pool->bookkeepingAllocator;
    memset(pool, 0, sizeof *pool);
    ZetAllocatorDeallocate(bookkeeping, pool, sizeof(Pool));
    ZetAllocatorDestruct(allocator);
}

// Changes the geometry while blocks already handed out stay usable. Sizes are checked before
// anything moves, so a refused reset leaves the pool as it was. A page of 4 with one block in use
// is detached with a free count of 3 and released when that block comes back.
ZetBool ZetPoolAllocatorReset(ZetAllocator *allocator, uint32_t blockSize, uint32_t blocksPerPage) {
    Pool *pool = Validate(allocator, __func__);
    if (pool == nullptr || !CheckSizes(pool->pageAllocator, blockSize, blocksPerPage, __func__))
        return ZET_FALSE;
    // The pool tracks one collector, so the one from an earlier reset is finished first; this may
    // wait out its linger.
    JoinCollector(pool);
    ZetMutexGuard guard(&pool->lock);
    while (pool->pageHead != nullptr) {
        Page *page = pool->pageHead;
        pool->pageHead = page->next;
        page->next = pool->detached;
        pool->detached = page;
    }
    pool->pageTail = nullptr;
    // Free blocks of the old geometry must not be handed out again; they leave with their detached
    // pages.
    pool->freeHead = pool->freeTail = nullptr;
    SetGeometry(pool, blockSize, blocksPerPage);
    allocator->maximumSize = pool->blockSize;
    guard.Release();
    // Needed for pages that were wholly free when detached, since no later free would release
    // them.
    StartCollector(pool);

    return ZET_TRUE;
}

int32_t ZetPoolAllocatorCollect(ZetAllocator *allocator) {
    return UnderLock(allocator, __func__, [](Pool *pool) {
        // Blocks of wholly free pages leave the free list first; the order of the rest is kept.
        uint8_t *head = nullptr;
        uint8_t *tail = nullptr;
        for (uint8_t *block = pool->freeHead; block != nullptr;) {
            // Read first, because the link of a kept block is cleared below.
            uint8_t *next = Link(block);
            const Page *page = PageOf(block);
            // In a page of 4 with 3 free, those 3 blocks stay listed; with all 4 free they are
            // dropped, because their links would vanish with the page.
            if (page->freeCount != page->blocksPerPage) {
                if (tail != nullptr)
                    SetLink(tail, block);
                else
                    head = block;
                tail = block;
                SetLink(block, nullptr);
            }
            block = next;
        }
        pool->freeHead = head;
        pool->freeTail = tail;
        const int32_t released = ReleasePages(pool, &pool->pageHead, true);
        // The release may have taken the tail page, so the tail is found again by walking. An
        // empty list leaves it null, which AddPage relies on to set the head.
        pool->pageTail = nullptr;
        for (Page *page = pool->pageHead; page != nullptr; page = page->next)
            pool->pageTail = page;
        return released;
    });
}

int32_t ZetPoolAllocatorGetPageCount(ZetAllocator *allocator) {
    return CountPages(allocator, __func__, [](const Page *) { return true; });
}

int32_t ZetPoolAllocatorGetFreePageCount(ZetAllocator *allocator) {
    return CountPages(allocator, __func__, [](const Page *page) { return page->freeCount == page->blocksPerPage; });
}

int32_t ZetPoolAllocatorGetFreeBlockCount(ZetAllocator *allocator) {
    return UnderLock(allocator, __func__, [](Pool *pool) {
        int32_t count = 0;
        // Walks the whole list under the lock, so the cost grows with the number of free blocks.
        for (const uint8_t *block = pool->freeHead; block != nullptr; block = Link(block))
            ++count;
        return count;
    });
}

// Covers the pools of the whole process since the last start-up, detached pages included.
uint64_t ZetPoolAllocatorGetPagesInUse(void) {
    return gStatistics[ZET_POOL_STAT_PAGE_ALLOCATED].load(std::memory_order_relaxed) -
           gStatistics[ZET_POOL_STAT_PAGE_DEALLOCATED].load(std::memory_order_relaxed);
}

uint64_t ZetPoolAllocatorGetStatistic(ZetPoolAllocatorStatistic statistic) {
    // The unsigned cast turns a negative value into a large one, so a single comparison covers
    // both ends.
    return (uint32_t)statistic < ZET_POOL_STAT_COUNT ? gStatistics[statistic].load(std::memory_order_relaxed) : 0;
}

void ZetPoolAllocatorLogStatistics(void) {
    char text[1024] = "";
    char piece[256];
    ZetStrLCat(text, "\nZET Pool Allocator statistics\n", sizeof text);
    ZetStrLCat(text, "-------------------------------------------\n", sizeof text);
    // Prints five counters a row, labelled with the first index; 18 counters would give rows 0, 5,
    // 10 and 15, the last holding three.
    for (uint32_t row = 0; row < ZET_POOL_STAT_COUNT; row += 5) {
        ZetSNPrintf(piece, sizeof piece, "%3u : ", row);
        ZetStrLCat(text, piece, sizeof text);
        for (uint32_t i = row; i < row + 5 && i < ZET_POOL_STAT_COUNT; ++i) {
            ZetSNPrintf(piece, sizeof piece, "%6u ", (uint32_t)gStatistics[i].load(std::memory_order_relaxed));
            ZetStrLCat(text, piece, sizeof text);
        }
        ZetStrLCat(text, "\n", sizeof text);
    }
    ZET_LOG_DEBUG(gCategory, "%s", text);
}

// A collector reads the value once, after its pass, so a change affects only those that have not
// yet reached their sleep.
void ZetPoolAllocatorSetCollectorLinger(ZetTime linger) { gCollectorLinger.store(linger, std::memory_order_relaxed); }

#undef COUNT
