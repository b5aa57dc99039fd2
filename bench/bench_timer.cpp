// Start, stop and restart among 10,000 live timers on one thread: the engine's
// timer manager (one slot, no serving thread) against boost::asio::steady_timer
// on an io_context. Delays lie a minute or more ahead, so nothing fires.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

#include "Os/ZetTimer.h"

namespace {

constexpr int kLive = 10000;
// ZetTime counts nanoseconds here; the Asio side converts it on that basis.
constexpr ZetTime kSecond = 1000000000;

void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

// Random delays between one and two minutes, the same for both contenders.
const std::vector<ZetTime> &Delays() {
    // Built once from a fixed seed, so every run sees the same values, from 60 up to but not
    // including 120 seconds. There are 4096 delays for 10000 timers, so a timer's next turn gets
    // another entry: timer 0 takes entry 0, then 10000 % 4096 = 1808.
    static const std::vector<ZetTime> delays = [] {
        std::mt19937_64 random(42);
        std::vector<ZetTime> d(4096);
        for (ZetTime &x : d)
            x = 60 * kSecond + ZetTime(random() % uint64_t(60 * kSecond));
        return d;
    }();
    return delays;
}

void Ignore(ZetTimer *, void *) {}

// Holds kLive running timers from construction on. The vector is never resized, so the timers stay
// at the addresses they were constructed at.
struct EngineTimers {
    ZetAllocator allocator;
    ZetTimerManager manager;
    std::vector<ZetTimer> timers{kLive};

    EngineTimers() {
        ZetAllocatorConstruct(&allocator, HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        ZetTimerManagerConstruct(&manager, kLive, 1, &allocator);
        for (int i = 0; i < kLive; ++i) {
            ZetTimerConstruct(&timers[i], Ignore, nullptr, &manager);
            ZetTimerStart(&timers[i], Delays()[i % Delays().size()]);
        }
    }
    // The timers refer to the manager and must be gone before it is destructed.
    ~EngineTimers() {
        for (ZetTimer &t : timers)
            ZetTimerDestruct(&t);
        ZetTimerManagerDestruct(&manager);
    }
};

// Each start hits a timer that is already running, so the number of live timers stays at kLive
// throughout.
void ZetTimerRestart(benchmark::State &state) {
    EngineTimers e;
    const std::vector<ZetTime> &delays = Delays();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZetTimerStart(&e.timers[i % kLive], delays[i % delays.size()]));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ZetTimerRestart);

void ZetTimerStopThenStart(benchmark::State &state) {
    EngineTimers e;
    const std::vector<ZetTime> &delays = Delays();
    size_t i = 0;
    for (auto _ : state) {
        ZetTimer *t = &e.timers[i % kLive];
        ZetTimerStop(t);
        benchmark::DoNotOptimize(ZetTimerStart(t, delays[i % delays.size()]));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ZetTimerStopThenStart);

struct AsioTimers {
    boost::asio::io_context io;
    // Declared after io so that the timers are destroyed before the context they are bound to.
    std::deque<boost::asio::steady_timer> timers;

    AsioTimers() {
        for (int i = 0; i < kLive; ++i) {
            timers.emplace_back(io);
            Arm(timers.back(), Delays()[i % Delays().size()]);
        }
    }
    // The expiry must be set first: changing it cancels a pending wait, and would abort the new
    // one if that came earlier.
    static void Arm(boost::asio::steady_timer &t, ZetTime delay) {
        t.expires_after(std::chrono::nanoseconds(delay));
        t.async_wait([](const boost::system::error_code &) {});
    }
};

// expires_after cancels the pending wait; the aborted handlers are run in
// batches, as a loop thread would, and count towards the cost.
void AsioSteadyTimerRestart(benchmark::State &state) {
    AsioTimers a;
    const std::vector<ZetTime> &delays = Delays();
    size_t i = 0;
    for (auto _ : state) {
        AsioTimers::Arm(a.timers[i % kLive], delays[i % delays.size()]);
        // Poll runs the handlers that are ready and returns without waiting. Skipping it would let
        // aborted handlers pile up, one for each restart.
        if (++i % 1024 == 0)
            a.io.poll();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AsioSteadyTimerRestart);

void AsioSteadyTimerStopThenStart(benchmark::State &state) {
    AsioTimers a;
    const std::vector<ZetTime> &delays = Delays();
    size_t i = 0;
    for (auto _ : state) {
        boost::asio::steady_timer &t = a.timers[i % kLive];
        // The wait is cancelled here, so the expires_after in Arm finds nothing left to cancel.
        t.cancel();
        AsioTimers::Arm(t, delays[i % delays.size()]);
        if (++i % 1024 == 0)
            a.io.poll();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AsioSteadyTimerStopThenStart);

} // namespace

BENCHMARK_MAIN();
