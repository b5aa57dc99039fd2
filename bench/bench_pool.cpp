// Pool allocator against malloc/free for the sizes the engine pools: protocol
// records (64-512 bytes) and camera frame buffers (a 640x480 I420 frame). Two
// patterns: one block taken and returned at once, and a burst of 64 blocks held
// together and then returned.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetPoolAllocator.h"

namespace {

// Compares pooled and malloc blocks at equal sizes, with the pool built before the timed loop and
// destructed after it. The pair benchmarks hold one block at a time; the burst benchmarks hold
// kBurst blocks, so the pool must have that many out at once. main brackets all runs with the Os
// setup and teardown.
constexpr int kBurst = 64;

struct Pool {
    explicit Pool(uint32_t blockSize, uint32_t blocksPerPage) {
        ZetPoolAllocatorConstruct(&allocator, ZetAllocatorGetDefault(), ZetAllocatorGetDefault(), blockSize,
                                  blocksPerPage);
    }
    ~Pool() { ZetPoolAllocatorDestruct(&allocator); }
    ZetAllocator allocator{};
};

// A 460800-byte block gets 8 per page, 3686400 bytes of payload; 256 would make it about 118 MB.
// Blocks of 512 bytes at 256 per page need 131072.
uint32_t BlocksPerPage(int64_t size) { return size > 65536 ? 8 : 256; }

void PoolPair(benchmark::State &state) {
    const auto size = (uint32_t)state.range(0);
    Pool pool(size, BlocksPerPage(size));
    for (auto _ : state) {
        void *p = ZetAllocatorAllocate(&pool.allocator, size);
        benchmark::DoNotOptimize(p);
        ZetAllocatorDeallocate(&pool.allocator, p, size);
    }
}

void MallocPair(benchmark::State &state) {
    const auto size = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = malloc(size);
        // Exposes the pointer to the optimizer, which could otherwise remove the unused malloc and
        // free pair.
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

void PoolBurst(benchmark::State &state) {
    const auto size = (uint32_t)state.range(0);
    Pool pool(size, BlocksPerPage(size));
    // Sized ahead of the loop, so the vector's own allocation is not timed.
    std::vector<void *> held(kBurst);
    for (auto _ : state) {
        for (void *&p : held)
            p = ZetAllocatorAllocate(&pool.allocator, size);
        benchmark::DoNotOptimize(held.data());
        // Blocks go back in the order they were taken, not in reverse.
        for (void *p : held)
            ZetAllocatorDeallocate(&pool.allocator, p, size);
    }
    // One iteration covers 64 blocks, so divide its time by 64 before comparing with the pair
    // benchmarks; the item rate is already per block.
    state.SetItemsProcessed(state.iterations() * kBurst);
}

void MallocBurst(benchmark::State &state) {
    const auto size = (size_t)state.range(0);
    std::vector<void *> held(kBurst);
    for (auto _ : state) {
        for (void *&p : held)
            p = malloc(size);
        benchmark::DoNotOptimize(held.data());
        for (void *p : held)
            free(p);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// Starts without an arrow because each use supplies it. The last size is a 640x480 I420 frame:
// 307200 + 2 * 76800 = 460800.
#define SIZES Arg(64)->Arg(128)->Arg(256)->Arg(512)->Arg(460800)
BENCHMARK(PoolPair)->SIZES;
BENCHMARK(MallocPair)->SIZES;
BENCHMARK(PoolBurst)->SIZES;
BENCHMARK(MallocBurst)->SIZES;

} // namespace

int main(int argc, char **argv) {
    // A failed initialization exits with 1 before any benchmark runs.
    if (!ZetOsInitialize())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZetOsUninitialize();
    return 0;
}
