// The rate tracker's cost per sample: ns per update and per update-plus-rate
// of a 1-second tracker, on one thread and on two threads sharing it. Absolute
// figures: no library packaged for Debian offers such a tracker.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "RateShaper/ZetRateTracker.h"

namespace {

constexpr ZetTime kSecond = 1000000000;
// One sample every 100 µs of virtual time: ten samples per 1 ms, 200 per bucket.
constexpr ZetTime kStep = 100000;

void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

struct Shared {
    ZetAllocator allocator;
    ZetRateTracker tracker;
    std::atomic<ZetTime> clock{kSecond};
    Shared() {
        ZetAllocatorConstruct(&allocator, HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        ZetRateTrackerConstruct(&tracker, kSecond, &allocator);
    }
    ~Shared() { ZetRateTrackerDestruct(&tracker); }
    // Time moves forward across both threads, so no sample is ever "backwards".
    ZetTime next() { return clock.fetch_add(kStep, std::memory_order_relaxed); }
};

Shared &Tracker() {
    static Shared shared;
    return shared;
}

void RateTrackerUpdate(benchmark::State &state) {
    Shared &s = Tracker();
    for (auto _ : state)
        ZetRateTrackerUpdate(&s.tracker, 1200 * 8, s.next());
}
BENCHMARK(RateTrackerUpdate)->Threads(1)->Threads(2)->UseRealTime();

void RateTrackerUpdateAndGetRate(benchmark::State &state) {
    Shared &s = Tracker();
    for (auto _ : state)
        benchmark::DoNotOptimize(ZetRateTrackerUpdateAndGetRate(&s.tracker, 1200 * 8, s.next()));
}
BENCHMARK(RateTrackerUpdateAndGetRate)->Threads(1)->Threads(2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
