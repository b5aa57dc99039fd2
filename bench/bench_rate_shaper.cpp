// Rate-shaper pacing on a real timer thread: 1200-byte packets at 0.5, 2 and
// 10 Mbit/s for 2 s each. Reports the mean and 99th-percentile error of the
// send times against the ideal ones, timer wake-ups (send bursts) per second
// and CPU time per packet. Absolute figures: no library paces this way.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Os/ZetTime.h"
#include "RateShaper/ZetRateShaper.h"

namespace {

constexpr uint32_t kBytes = 1200;
// In nanoseconds.
constexpr ZetTime kRun = 2000000000;

void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

// The feeding thread waits on `finished`, so the CPU time is the timer thread's.
struct Sends {
    // Guards the times and the count, which the callbacks write while the feeding thread waits.
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<ZetTime> at;
    size_t done = 0;
    size_t expected = 0;
    // Ends the wait when the last packet is accounted for. The equality holds once, so there is a
    // single notification.
    void count(bool sent) {
        std::lock_guard<std::mutex> hold(mutex);
        if (sent)
            at.push_back(ZetTimeGetCurrentMonotonicTime());
        if (++done == expected)
            finished.notify_one();
    }
    static ZetBool Send(void *context, void *, uint32_t, uint32_t) {
        static_cast<Sends *>(context)->count(true);
        return ZET_TRUE;
    }
    // A dropped packet counts as done but leaves no time; otherwise the feeding thread would wait
    // forever for it.
    static void Drop(void *context, void *) { static_cast<Sends *>(context)->count(false); }
};

// User plus system time of the whole process in nanoseconds, so only differences between two calls
// are useful.
ZetTime CpuTime() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (ZetTime)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000 +
           (ZetTime)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000;
}

void RateShaperPacing(benchmark::State &state) {
    // A static local, so start-up runs once for all three rates.
    static const bool up = ZetRateShaperInitialize() != ZET_FALSE;
    if (!up) {
        state.SkipWithError("module start-up failed");
        return;
    }
    const uint32_t rate = (uint32_t)state.range(0);
    // The packets that fit in the run, rounded down: 500000 bit/s for 2000 ms is 1000000 bits, and
    // at 9600 bits each that is 104 packets. The 64-bit product matters because 10000000 * 2000
    // does not fit in 32 bits.
    const size_t packets = (size_t)((uint64_t)rate * (kRun / 1000000) / 1000 / (kBytes * 8));
    ZetAllocator allocator;
    ZetAllocatorConstruct(&allocator, HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    for (auto _ : state) {
        ZetTimerThreadPool pool;
        if (ZetTimerThreadPoolConstruct(&pool, "pacing", 0, 1, &allocator) == nullptr) {
            state.SkipWithError("no timer thread");
            return;
        }
        Sends sends;
        // Reserved up front so that recording a send time does not reallocate in the middle of the
        // pacing.
        sends.at.reserve(packets);
        // Must be set before the first packet is fed, since count compares against it.
        sends.expected = packets;
        ZetRateShaperConfig config = {4000, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                             0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
                                      ZET_FALSE, 2, 0xFFFFFFFFu, ZET_FALSE};
        ZetRateShaper shaper;
        ZetRateShaperConstruct(&shaper, &config, &pool.manager, &sends, Sends::Send, Sends::Drop, &allocator);
        ZetRateShaperSetRate(&shaper, rate);
        const ZetTime cpu0 = CpuTime(), start = ZetTimeGetCurrentMonotonicTime();
        // Feeds the whole run at once, so the spacing of the sends comes from the shaper and not
        // from this loop. The packet pointer is just i + 1, which is never null.
        for (size_t i = 0; i < packets; ++i)
            ZetRateShaperFeedPacket(&shaper, reinterpret_cast<void *>(i + 1), kBytes, (uint32_t)i, (uint16_t)i, 1, 0,
                                    1);
        {
            std::unique_lock<std::mutex> hold(sends.mutex);
            sends.finished.wait(hold, [&] { return sends.done == packets; });
        }
        const ZetTime elapsed = ZetTimeGetCurrentMonotonicTime() - start, cpu = CpuTime() - cpu0;
        // The shaper goes before the pool whose timer manager it was given.
        ZetRateShaperDestruct(&shaper);
        ZetTimerThreadPoolDestruct(&pool);
        std::vector<double> errors;
        // Starts at 1 for the first send, which has no gap before it.
        size_t bursts = 1;
        // The ideal gap in nanoseconds: 9600 bits at 2 Mbit/s take 4.8 ms, and at 10 Mbit/s 0.96
        // ms.
        const ZetTime perPacket = (ZetTime)kBytes * 8 * 1000000000 / rate;
        for (size_t k = 0; k < sends.at.size(); ++k) {
            // Ideal times count from the first send, so a constant start-up delay is not an error
            // and the first packet's error is 0. The result is in microseconds.
            errors.push_back((double)std::llabs(sends.at[k] - (sends.at[0] + (ZetTime)k * perPacket)) / 1000.0);
            // A gap above 200 µs starts a new burst. Even at 10 Mbit/s the ideal gap is 960 µs, so
            // evenly paced packets count separately, while packets sent back to back count as one
            // wake-up.
            if (k > 0 && sends.at[k] - sends.at[k - 1] > 200000)
                ++bursts;
        }
        std::sort(errors.begin(), errors.end());
        double sum = 0;
        for (double e : errors)
            sum += e;
        // UseManualTime takes the iteration's time from here, which leaves out setup, teardown and
        // the statistics.
        state.SetIterationTime((double)elapsed / 1e9);
        state.counters["mean_error_us"] = errors.empty() ? 0 : sum / (double)errors.size();
        state.counters["p99_error_us"] = errors.empty() ? 0 : errors[errors.size() * 99 / 100];
        state.counters["wakeups_per_s"] = (double)bursts * 1e9 / (double)elapsed;
        state.counters["cpu_ns_per_packet"] = (double)cpu / (double)packets;
    }
}
// One iteration is a full run, and the counters are assigned rather than summed, so a further
// iteration would replace them.
BENCHMARK(RateShaperPacing)->Arg(500000)->Arg(2000000)->Arg(10000000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
