// The renderer's resource check, run for every received frame: the cost when
// neither the one-second average nor the five-second CPU check is due, on one
// and on four media threads, beside the plain mutex-guarded "is it time yet"
// check that a straightforward version would take for every frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "Os/ZetOs.h"
#include "appframework/ZetAppRenderer.h"

namespace {

constexpr ZetTime kHour = 3600 * ZetTime(1000000000);

struct BenchRenderer {
    BenchRenderer() {
        ZetOsInitialize();
        ZetAppRenderer2dLayoutOptions options;
        ZetAppRenderer2dLayoutOptionsConstruct(&options, 16, 9, 30, 0, ZET_FALSE, ZET_TRUE, ZET_FALSE);
        ok = ZetAppRendererConstruct_(&r, &options, -1, ZetAllocatorGetDefault()) != nullptr;
        // Both checks lie ahead for the whole run.
        const ZetTime later = ZetTimeGetCurrentMonotonicTime() + kHour;
        r.resources.lastAverageTime.store(later);
        r.resources.lastCpuCheckTime.store(later);
    }
    ~BenchRenderer() {
        if (ok)
            ZetAppRendererDestruct(&r);
        ZetOsUninitialize();
    }
    ZetAppRenderer r{};
    bool ok = false;
};

BenchRenderer &Shared() {
    static BenchRenderer renderer;
    return renderer;
}

void BM_CheckResourcesNothingDue(benchmark::State &state) {
    BenchRenderer &b = Shared();
    if (!b.ok) {
        state.SkipWithError("renderer construction failed");
        return;
    }
    for (auto _ : state)
        ZetAppRendererCheckResources(&b.r);
}
BENCHMARK(BM_CheckResourcesNothingDue)->Threads(1)->Threads(4)->UseRealTime();

struct LockedTimes {
    std::mutex lock;
    std::chrono::steady_clock::time_point lastAverage = std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::chrono::steady_clock::time_point lastCpu = lastAverage;
};

void BM_MutexGuardedTimeCheck(benchmark::State &state) {
    static LockedTimes times;
    for (auto _ : state) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(times.lock);
        bool due = now - times.lastAverage > std::chrono::seconds(1) || now - times.lastCpu > std::chrono::seconds(5);
        benchmark::DoNotOptimize(due);
    }
}
BENCHMARK(BM_MutexGuardedTimeCheck)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
