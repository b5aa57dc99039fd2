// The memory module and the process-wide default heap allocator over the C
// heap. An allocation that fails may be retried through the out-of-memory hook;
// when it gives up, one warning is logged in "ZetMemory" and null returned.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"

// Asked on the failing thread; answering ZET_TRUE retries the allocation.
typedef ZetBool (*ZetMemoryOutOfMemoryHandler)(ZetSizeT size);

// Module (counted): brings up logging and registers "ZetMemory".
ZetBool ZetMemoryInitialize(void);
void ZetMemoryUninitialize(void);

// The default heap allocator's row of the base layer (counted): it is usable
// between the first initialise and the last uninitialise.
ZetBool ZetDefaultAllocatorInitialize(void);
void ZetDefaultAllocatorUninitialize(void);

// Both return the one default heap allocator.
ZetAllocator *ZetAllocatorGetDefault(void);
ZetAllocator *ZetMallocAllocatorGetDefault(void);

// Fills a caller's record as a further allocator over ZetMemoryAllocate and free.
ZetAllocator *ZetMemoryAllocatorConstruct(ZetAllocator *allocator);
void ZetMemoryAllocatorDestruct(ZetAllocator *allocator);

void *ZetMemoryAllocate(ZetSizeT size);
void ZetMemoryFree(void *pointer);
// A plain store, meant for start-up; null removes the hook.
void ZetMemorySetOutOfMemoryHandler(ZetMemoryOutOfMemoryHandler handler);

// Allocation tracing is not built in: the dump prints how to get it and the
// counters read 0.
void ZetMemoryTraceDump(void);
ZetSizeT ZetMemoryTraceGetAllocationCount(void);
ZetSizeT ZetMemoryTraceGetAllocatedBytes(void);
