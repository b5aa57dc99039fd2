// Post-to-handle latency of the application logic's event queue (copy, bounded
// queue of 20, one event thread) with 1, 4 and 8 posting threads, beside the
// queue a program would otherwise write: a std::deque under a std::mutex with
// a std::condition_variable and one consumer thread. Each poster posts one
// event carrying its send time and waits until it was handled, so the figures
// are the wake-up path under contention, not queueing behind a backlog.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "app/AppLogic.h"
#include "support/AppLogicNoClients.h"

namespace {

constexpr int kPostsPerThread = 2000;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Posted {
    int64_t sent;
    uint32_t poster;
};

// What every handler shares: the latencies seen and one "handled" word per poster.
struct Sink {
    std::vector<int64_t> latencies; // written by the one handling thread
    std::atomic<uint32_t> handled[8] = {};
    void Handle(const Posted &p) {
        latencies.push_back(Now() - p.sent);
        handled[p.poster].fetch_add(1, std::memory_order_release);
    }
};

void Report(benchmark::State &state, std::vector<int64_t> &latencies) {
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2] / 1000.0;
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] / 1000.0;
}

// Each poster posts, then waits for its own event to be handled.
template <class PostFn> void RunPosters(int threads, Sink &sink, PostFn post) {
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (uint32_t i = 1; i <= kPostsPerThread; ++i) {
                post(Posted{Now(), static_cast<uint32_t>(t)});
                while (sink.handled[t].load(std::memory_order_acquire) < i)
                    std::this_thread::yield();
            }
        });
    for (std::thread &p : posters)
        p.join();
}


void BM_AppLogicQueue(benchmark::State &state) {
    if (!ZetOsInitialize()) {
        state.SkipWithError("base library");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    std::vector<int64_t> all;
    for (auto _ : state) {
        Sink sink;
        AppLogic logic{};
        AppLogicHandlers handlers = *AppLogicGetDefaultHandlers();
        handlers.source[APP_EVENT_SOURCE_GUI] = [](AppLogic *l, AppLogicEvent *event) {
            static_cast<Sink *>(l->handlersContext)->Handle(*static_cast<const Posted *>(event->parameter));
        };
        logic.operations = AppLogicNoClientOperations();
        if (AppLogicConstruct(&logic, nullptr, nullptr, 0, nullptr, ZetAllocatorGetDefault()) == nullptr) {
            state.SkipWithError("construct");
            break;
        }
        logic.handlers = &handlers;
        logic.handlersContext = &sink;
        if (!AppLogicStart(&logic, "bench")) {
            AppLogicDestruct(&logic);
            state.SkipWithError("start");
            break;
        }
        RunPosters(threads, sink, [&](const Posted &p) { OnEvent(&logic, APP_EVENT_SOURCE_GUI, 100, &p, sizeof p); });
        AppLogicStop(&logic);
        AppLogicDestruct(&logic);
        all.insert(all.end(), sink.latencies.begin(), sink.latencies.end());
    }
    Report(state, all);
    ZetOsUninitialize();
}

void BM_MutexConditionQueue(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    std::vector<int64_t> all;
    for (auto _ : state) {
        Sink sink;
        std::mutex lock;
        std::condition_variable ready;
        std::deque<Posted> queue;
        bool stop = false;
        std::thread consumer([&] {
            std::unique_lock<std::mutex> guard(lock);
            for (;;) {
                ready.wait(guard, [&] { return stop || !queue.empty(); });
                if (queue.empty())
                    return;
                const Posted p = queue.front();
                queue.pop_front();
                guard.unlock();
                sink.Handle(p);
                guard.lock();
            }
        });
        RunPosters(threads, sink, [&](const Posted &p) {
            {
                std::lock_guard<std::mutex> guard(lock);
                queue.push_back(p);
            }
            ready.notify_one();
        });
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        ready.notify_one();
        consumer.join();
        all.insert(all.end(), sink.latencies.begin(), sink.latencies.end());
    }
    Report(state, all);
}

} // namespace

BENCHMARK(BM_AppLogicQueue)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexConditionQueue)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
