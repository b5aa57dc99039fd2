// Engine threads and clocks against the standard library: the start gate costs
// one extra hand-over per thread; the clocks should match steady_clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "Os/ZetThread.h"
#include "Os/ZetTime.h"

namespace {

int32_t Nothing(ZetThread *, void *) { return 0; }

void BM_ZetThreadLifeCycle(benchmark::State &state) {
    for (auto _ : state) {
        ZetThread thread;
        ZetThreadConstruct(&thread, "bench", 0, 0, Nothing, nullptr);
        ZetThreadStart(&thread);
        benchmark::DoNotOptimize(ZetThreadJoin(&thread));
        ZetThreadDestruct(&thread);
    }
}
BENCHMARK(BM_ZetThreadLifeCycle);

void BM_StdThreadLifeCycle(benchmark::State &state) {
    for (auto _ : state) {
        std::thread thread([] {});
        thread.join();
    }
}
BENCHMARK(BM_StdThreadLifeCycle);

void BM_ZetMonotonicClock(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZetTimeGetCurrentMonotonicTime());
    }
}
BENCHMARK(BM_ZetMonotonicClock);

void BM_SteadyClock(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
}
BENCHMARK(BM_SteadyClock);

} // namespace

BENCHMARK_MAIN();
