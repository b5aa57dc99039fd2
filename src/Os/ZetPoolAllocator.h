// Pool allocator: a ZetAllocator handing out blocks of one maximum size from
// pages of a page allocator, reusing freed blocks first-freed first-reused.
// One pool may be used from several threads (each pool has its own lock).
// Every misuse is counted in a process-wide table and logged by its name.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"

// The process-wide statistics counters, in table order.
typedef enum ZetPoolAllocatorStatistic {
    ZET_POOL_STAT_BLOCK_ALLOCATED = 0,
    ZET_POOL_STAT_BLOCK_DEALLOCATED,
    ZET_POOL_STAT_PAGE_ALLOCATED,
    ZET_POOL_STAT_PAGE_DEALLOCATED,
    ZET_POOL_STAT_BLOCK_ALLOCATION_FAILED,
    ZET_POOL_STAT_PAGE_ALLOCATION_FAILED,
    ZET_POOL_STAT_NOT_INITIALIZED,
    ZET_POOL_STAT_ALREADY_INITIALIZED,
    ZET_POOL_STAT_INITIALIZATION_FAILED,
    ZET_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS,
    ZET_POOL_STAT_PAGE_TOO_LARGE,
    ZET_POOL_STAT_NULL_POOL,
    ZET_POOL_STAT_INVALID_TYPE,
    ZET_POOL_STAT_INVALID_SIZE,
    ZET_POOL_STAT_INVALID_USER_POINTER,
    ZET_POOL_STAT_ALREADY_DEALLOCATED,
    ZET_POOL_STAT_INVALID_FREE_COUNT,
    ZET_POOL_STAT_INVALID_PAGE_ALLOCATOR,
    ZET_POOL_STAT_COUNT
} ZetPoolAllocatorStatistic;

// Base-layer row: registers the log category and zeroes the statistics; fails
// when the module is already up.
ZetBool ZetPoolAllocatorInitialize(void);
void ZetPoolAllocatorUninitialize(void);
ZetBool ZetPoolAllocatorIsInitialized(void);

// Fills `allocator` (maximum = block size, context = the pool) and returns it,
// or null. Pages come from `pageAllocator`; the pool record and its collector
// thread from `bookkeepingAllocator`. Both are kept by pointer and must outlive
// the pool.
ZetAllocator *ZetPoolAllocatorConstruct(ZetAllocator *allocator, ZetAllocator *pageAllocator,
                                        ZetAllocator *bookkeepingAllocator, uint32_t blockSize,
                                        uint32_t blocksPerPage);
// Releases every page (blocks still out are lost) and zeroes `allocator`.
void ZetPoolAllocatorDestruct(ZetAllocator *allocator);

// Starts afresh with new sizes; the old pages go to a one-shot collector thread.
// Blocks handed out before are still freed through `allocator`.
ZetBool ZetPoolAllocatorReset(ZetAllocator *allocator, uint32_t blockSize, uint32_t blocksPerPage);
// Releases the pages all of whose blocks are free; -1 for an invalid allocator.
int32_t ZetPoolAllocatorCollect(ZetAllocator *allocator);

// Each -1 for an invalid allocator.
int32_t ZetPoolAllocatorGetPageCount(ZetAllocator *allocator);
int32_t ZetPoolAllocatorGetFreePageCount(ZetAllocator *allocator);
int32_t ZetPoolAllocatorGetFreeBlockCount(ZetAllocator *allocator);

// Pages held by all pools of the process ("Page allocated" - "Page deallocated").
uint64_t ZetPoolAllocatorGetPagesInUse(void);
uint64_t ZetPoolAllocatorGetStatistic(ZetPoolAllocatorStatistic statistic);
// Writes the statistics table into the log at level DEBUG.
void ZetPoolAllocatorLogStatistics(void);

// How long the collector thread lingers after its pass (2 s); tests shorten it.
void ZetPoolAllocatorSetCollectorLinger(ZetTime linger);
