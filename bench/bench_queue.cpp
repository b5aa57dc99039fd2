// ZetQueue against the queue a user would otherwise write: a ring under one
// std::mutex with two std::condition_variables. Each iteration moves a batch
// of items from P producer threads to P consumer threads through capacity 64.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Os/ZetQueue.h"
#include "ZetBenchHeap.h"

namespace {

// With four producers this makes 16000 items per iteration.
constexpr int kItemsPerProducer = 4000;
constexpr size_t kCapacity = 64;

// A ring described by its oldest slot and its fill count, both guarded by the mutex. Stopping
// refuses new items but lets the stored ones drain.
class StdQueue {
  public:
    explicit StdQueue(size_t capacity) : ring_(capacity) {}
    // Blocks while the ring is full. After a stop it returns false even if there is room.
    bool Push(void *item) {
        std::unique_lock<std::mutex> lock(mutex_);
        notFull_.wait(lock, [this] { return stopped_ || size_ < ring_.size(); });
        if (stopped_)
            return false;
        // The free slot follows the newest item, wrapping at the end: with head 60 and 10 items
        // stored, 70 % 64 gives slot 6.
        ring_[(head_ + size_++) % ring_.size()] = item;
        notEmpty_.notify_one();
        return true;
    }
    bool Pop(void **item) {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return stopped_ || size_ > 0; });
        // Tests the count and not the stop flag, so items left at the stop are still handed out.
        // False therefore means stopped and empty.
        if (size_ == 0)
            return false;
        *item = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --size_;
        notFull_.notify_one();
        return true;
    }
    // The flag changes under the mutex, so a thread between its check and its sleep cannot miss
    // it. Every waiter has to be woken, on both sides.
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable notEmpty_, notFull_;
    std::vector<void *> ring_;
    size_t head_ = 0, size_ = 0;
    bool stopped_ = false;
};

template <class Push, class Pop, class Stop> void RunBatch(int threads, Push push, Pop pop, Stop stop) {
    std::vector<std::thread> consumers, producers;
    for (int i = 0; i < threads; ++i)
        consumers.emplace_back([&] {
            void *item;
            while (pop(&item))
                benchmark::DoNotOptimize(item);
        });
    for (int i = 0; i < threads; ++i)
        producers.emplace_back([&] {
            // Adding 1 keeps the pointers non-null. They are only labels and are never
            // dereferenced.
            for (int n = 0; n < kItemsPerProducer; ++n)
                push(reinterpret_cast<void *>((uintptr_t)n + 1));
        });
    for (std::thread &t : producers)
        t.join();
    // Comes after the producers have finished, so no push is refused, and before joining the
    // consumers, which would otherwise wait forever on an empty queue.
    stop();
    for (std::thread &t : consumers)
        t.join();
}

void BM_ZetQueue(benchmark::State &state) {
    const int threads = (int)state.range(0);
    for (auto _ : state) {
        // Each iteration needs a new queue because RunBatch leaves it stopped. Construction is
        // inside the timed part, as it is for StdQueue.
        ZetQueue queue;
        ZetQueueConstruct(&queue, kCapacity, ZetBenchHeap());
        RunBatch(
            threads, [&](void *item) { ZetQueuePush(&queue, item); },
            [&](void **item) { return ZetQueuePop(&queue, item) != ZET_QUEUE_STATUS_STOPPED_AND_EMPTY; },
            [&] { ZetQueueStop(&queue); });
        ZetQueueDestruct(&queue);
    }
    // An item counts once for its whole trip through the queue, not once per push and pop.
    state.SetItemsProcessed(state.iterations() * threads * kItemsPerProducer);
}

void BM_StdMutexConditionQueue(benchmark::State &state) {
    const int threads = (int)state.range(0);
    for (auto _ : state) {
        StdQueue queue(kCapacity);
        RunBatch(
            threads, [&](void *item) { queue.Push(item); }, [&](void **item) { return queue.Pop(item); },
            [&] { queue.Stop(); });
    }
    state.SetItemsProcessed(state.iterations() * threads * kItemsPerProducer);
}

} // namespace

// Argument: producers = consumers (1:1 and 4:4).
BENCHMARK(BM_ZetQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
// Wall time is used because the work runs on other threads, which the benchmark thread's own CPU
// time would not show.
BENCHMARK(BM_StdMutexConditionQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
