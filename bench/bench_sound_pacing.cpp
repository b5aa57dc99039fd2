// Lateness of the sound thread's 40 ms frame deadlines while four threads keep
// the processors busy: the ringtone's pacing (absolute deadlines through the
// engine's sleep) beside a plain clock_nanosleep loop with TIMER_ABSTIME on
// CLOCK_MONOTONIC, the call a program would otherwise write. Reported as the
// median and 99th percentile lateness in microseconds over 50 frames (2 s).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "app/AppSound.h"

namespace {

// Measures how far past its deadline each frame's sleep ends while spinning threads compete for
// the processors. The ringtone run gives AppSoundPlayRingtone an output whose callbacks count
// frames, stop it after kFrames and record lateness; the other run computes its deadlines itself.
// Both hand their samples to Report, and both create Load before the timed loop so that the
// processors are busy throughout.
constexpr uint32_t kFrames = 50;
constexpr int kBusyThreads = 4;

int64_t Monotonic() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Four threads spinning until the run ends.
class Load {
  public:
    Load() {
        for (int i = 0; i < kBusyThreads; ++i)
            threads_.emplace_back([this] {
                // Volatile keeps the compiler from removing the additions.
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    x = x + 1;
            });
    }
    ~Load() {
        // Set before the joins, which would otherwise wait forever on threads that are still
        // spinning.
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Sorts the samples in place and needs at least one. With 50 samples the median is index 25 and
// the 99th percentile is index 50 * 99 / 100 = 49, the largest sample.
void Report(benchmark::State &state, std::vector<int64_t> &lateness) {
    std::sort(lateness.begin(), lateness.end());
    state.counters["p50_us"] = double(lateness[lateness.size() / 2]) / 1000.0;
    state.counters["p99_us"] = double(lateness[std::min(lateness.size() - 1, lateness.size() * 99 / 100)]) / 1000.0;
}

struct Ringtone {
    std::vector<uint8_t> samples = std::vector<uint8_t>(kFrames * APP_SOUND_FRAME_BYTES);
    std::vector<int64_t> lateness;
    uint32_t played = 0;
};

void BM_RingtonePacing(benchmark::State &state) {
    ZetTimeInitialize();
    Load load;
    Ringtone ringtone;
    const AppWave wave{1, 1, APP_SOUND_RATE, APP_SOUND_RATE * 2, 2, 16, ringtone.samples.data(),
                       uint32_t(ringtone.samples.size())};
    AppSoundOutput output = AppSoundOutputSystemClock();
    output.context = &ringtone;
    // Returns at once without a sound device, so the sleep alone sets the pace.
    output.play = [](const uint8_t *, uint32_t, uint64_t, uint64_t, void *context) {
        ++static_cast<Ringtone *>(context)->played;
        return ZET_TRUE;
    };
    output.keepPlaying = [](void *context) { return static_cast<Ringtone *>(context)->played < kFrames ? ZET_TRUE : ZET_FALSE; };
    output.sleepUntil = [](ZetTime deadline, void *context) {
        ZetThreadSleepUntil(deadline);
        static_cast<Ringtone *>(context)->lateness.push_back(ZetTimeGetCurrentMonotonicTime() - deadline);
    };
    for (auto _ : state) {
        // Without this reset, keepPlaying would refuse a further iteration from the start.
        ringtone.played = 0;
        ZetBool disconnected;
        benchmark::DoNotOptimize(AppSoundPlayRingtone(&wave, &output, &disconnected));
    }
    Report(state, ringtone.lateness);
}

void BM_ClockNanosleepAbsolute(benchmark::State &state) {
    Load load;
    std::vector<int64_t> lateness;
    for (auto _ : state) {
        const int64_t start = Monotonic();
        for (uint32_t k = 1; k <= kFrames; ++k) {
            // Counted from the start and not from the last wake-up, so one late frame doesn't push
            // back the next; frame 50 is due 2 s after the start.
            const int64_t deadline = start + int64_t(k) * int64_t(APP_SOUND_FRAME_NS);
            const timespec at{time_t(deadline / 1000000000), long(deadline % 1000000000)};
            // A signal can end the sleep early; the deadline is absolute, so the same call is
            // simply repeated.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
            lateness.push_back(Monotonic() - deadline);
        }
    }
    Report(state, lateness);
}

} // namespace

BENCHMARK(BM_RingtonePacing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClockNanosleepAbsolute)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
