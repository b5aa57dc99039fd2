// Vector append and linear search, and hash-map insert and lookup, against
// std::vector and std::unordered_map with the same keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "Os/ZetUnordered.h"
#include "Os/ZetVector.h"

namespace {

// Plain malloc and free keep a special-purpose allocator out of the comparison with the standard
// containers. The size given on release is ignored because free does not need it.
void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

// Built by the lambda on the first call and kept for the life of the program, so the pointer stays
// valid for every container constructed with it.
ZetAllocator *Heap() {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(&a, HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    return &heap;
}

// Construction, growth from empty and destruction are all timed. Nothing is reserved in advance,
// here or in the std::vector counterpart, so both pay for their reallocations.
void BM_ZetVectorPushBack(benchmark::State &state) {
    for (auto _ : state) {
        ZetVector_ZetUint v;
        ZetVector_ZetUintConstructDefault(&v, Heap());
        for (ZetUint i = 0; i < ZetUint(state.range(0)); ++i)
            ZetVector_ZetUintPushBack(&v, &i);
        // Makes the storage pointer count as used, so the compiler cannot drop the appends as
        // having no effect.
        benchmark::DoNotOptimize(v.begin);
        ZetVector_ZetUintDestruct(&v);
    }
    // Counts elements, not vectors: 10 iterations at 1024 give 10240 items, so rates can be
    // compared across the sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZetVectorPushBack)->Arg(16)->Arg(1024)->Arg(65536);

void BM_StdVectorPushBack(benchmark::State &state) {
    for (auto _ : state) {
        std::vector<ZetUint> v;
        for (ZetUint i = 0; i < ZetUint(state.range(0)); ++i)
            v.push_back(i);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdVectorPushBack)->Arg(16)->Arg(1024)->Arg(65536);

void BM_ZetVectorFind(benchmark::State &state) {
    ZetVector_ZetInt v;
    ZetVector_ZetIntConstructDefault(&v, Heap());
    for (ZetInt i = 0; i < ZetInt(state.range(0)); ++i)
        ZetVector_ZetIntPushBack(&v, &i);
    // The last value stored, so each search walks the whole vector: with 16 elements holding 0 to
    // 15 it looks for 15 and passes the 15 before it.
    ZetInt wanted = ZetInt(state.range(0)) - 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZetVector_ZetIntContains(&v, &wanted));
    ZetVector_ZetIntDestruct(&v);
}
BENCHMARK(BM_ZetVectorFind)->Arg(16)->Arg(1024);

void BM_StdVectorFind(benchmark::State &state) {
    std::vector<ZetInt> v;
    for (ZetInt i = 0; i < ZetInt(state.range(0)); ++i)
        v.push_back(i);
    ZetInt wanted = ZetInt(state.range(0)) - 1;
    // Comparing with end() reduces the iterator to the same yes or no that the Contains call
    // gives.
    for (auto _ : state)
        benchmark::DoNotOptimize(std::find(v.begin(), v.end(), wanted) != v.end());
}
BENCHMARK(BM_StdVectorFind)->Arg(16)->Arg(1024);

// Keys spread like thread identifiers, the shared lock's and callback guard's map keys.
ZetUint Key(ZetUint i) { return i * 7919u; }

// A new map per iteration, so growing from empty and freeing the map are part of the time, as they
// are for std::unordered_map below.
void BM_ZetUnorderedInsert(benchmark::State &state) {
    for (auto _ : state) {
        ZetUnordered_ZetUint__ZetUint m;
        ZetUnordered_ZetUint__ZetUintConstruct(&m, ZetUintHash, 2, Heap(), Heap());
        for (ZetUint i = 0; i < ZetUint(state.range(0)); ++i) {
            // Multiplying by an odd number never maps two indexes to one key, even if it wraps, so
            // no insert meets a duplicate. Index 3 becomes the pair {23757, 3}.
            ZetPair_ZetUint__ZetUint p = {Key(i), i};
            ZetUnordered_ZetUint__ZetUintInsert(&m, &p);
        }
        benchmark::DoNotOptimize(m.size);
        ZetUnordered_ZetUint__ZetUintDestruct(&m);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZetUnorderedInsert)->Arg(16)->Arg(1024)->Arg(65536);

void BM_StdUnorderedInsert(benchmark::State &state) {
    for (auto _ : state) {
        std::unordered_map<ZetUint, ZetUint> m;
        for (ZetUint i = 0; i < ZetUint(state.range(0)); ++i)
            m.emplace(Key(i), i);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdUnorderedInsert)->Arg(16)->Arg(1024)->Arg(65536);

void BM_ZetUnorderedFind(benchmark::State &state) {
    ZetUnordered_ZetUint__ZetUint m;
    ZetUnordered_ZetUint__ZetUintConstruct(&m, ZetUintHash, 2, Heap(), Heap());
    for (ZetUint i = 0; i < ZetUint(state.range(0)); ++i) {
        ZetPair_ZetUint__ZetUint p = {Key(i), i};
        ZetUnordered_ZetUint__ZetUintInsert(&m, &p);
    }
    ZetUint i = 0;
    for (auto _ : state) {
        // Cycles through the keys inserted above, so each lookup is a hit: at size 16, i = 17 asks
        // for Key(1), which is 7919. The sizes are powers of two, so the cycle also runs on evenly
        // when the unsigned counter wraps to 0. The cost of the modulo and of Key is in both find
        // benchmarks.
        ZetUint k = Key(i++ % ZetUint(state.range(0)));
        benchmark::DoNotOptimize(ZetUnordered_ZetUint__ZetUintFind(&m, &k));
    }
    ZetUnordered_ZetUint__ZetUintDestruct(&m);
}
BENCHMARK(BM_ZetUnorderedFind)->Arg(16)->Arg(1024)->Arg(65536);

void BM_StdUnorderedFind(benchmark::State &state) {
    std::unordered_map<ZetUint, ZetUint> m;
    // Filled before the timed loop, so only lookups are measured.
    for (ZetUint i = 0; i < ZetUint(state.range(0)); ++i)
        m.emplace(Key(i), i);
    ZetUint i = 0;
    for (auto _ : state) {
        ZetUint k = Key(i++ % ZetUint(state.range(0)));
        benchmark::DoNotOptimize(m.find(k));
    }
}
BENCHMARK(BM_StdUnorderedFind)->Arg(16)->Arg(1024)->Arg(65536);

} // namespace

// Supplies a main that runs the registered benchmarks. No ratio is printed here; the Zet and Std
// rows of the same size are read side by side.
BENCHMARK_MAIN();
