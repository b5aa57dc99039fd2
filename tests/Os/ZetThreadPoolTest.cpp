/*
 * Tests the thread pool's submission, resizing, shutdown and recovery from failed allocations.
 * Jobs either add to an atomic counter or hold a worker at a gate, which lets a test fix the order
 * of events without sleeping. The fixture builds a pool and destructs it after the test, while the
 * tests outside it manage their own pool, mainly to check that every block returns to the
 * allocator. Several checks read the pool's slots and live count directly, once resizing has
 * returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetThread.h"
#include "Os/ZetThreadPool.h"
#include "support/ZetTestAllocator.h"

namespace {

// The argument must point to a std::atomic<int> that outlives the job. It is atomic because
// several workers may run this at once.
void Count(void *argument) {
    static_cast<std::atomic<int> *>(argument)->fetch_add(1);
}

// Holds a worker inside a job until the test opens it.
struct Gate {
    ZetSemaphore entered, open;
    Gate() {
        ZetSemaphoreConstruct(&entered);
        ZetSemaphoreConstruct(&open);
    }
    ~Gate() {
        ZetSemaphoreDestruct(&open);
        ZetSemaphoreDestruct(&entered);
    }
    // Signals entered before blocking on open. A test that waits for entered knows that the job
    // has left the queue and occupies its worker. The gate has to outlive the job, which uses both
    // semaphores.
    static void Job(void *argument) {
        auto *gate = static_cast<Gate *>(argument);
        ZetSemaphoreRelease(&gate->entered);
        ZetSemaphoreWait(&gate->open, ZET_TIME_INFINITE);
    }
};

struct PoolFixture : ::testing::Test {
    ZetTestAllocator allocator;
    ZetThreadPool pool;
    // Set only after construction succeeds, so that TearDown does not destruct a pool that was
    // never built.
    bool made = false;

    void Make(uint32_t workers, ZetSizeT capacity = 16) {
        ASSERT_EQ(ZetThreadPoolConstruct(&pool, "Codec", 0, 0, workers, capacity, allocator), &pool);
        made = true;
    }
    void TearDown() override {
        if (made)
            ZetThreadPoolDestruct(&pool);
    }
    // Lists the slots in order, with an empty string for a slot whose worker has gone. It reads
    // them directly, so call it only while no resize is running.
    std::vector<std::string> WorkerNames() {
        std::vector<std::string> names;
        for (void *worker : std::vector<void *>(pool.workers.begin, pool.workers.end))
            names.push_back(worker ? ZetThreadGetName(static_cast<ZetThread *>(worker)) : "");
        return names;
    }
    // Waits for the jobs already counted to run; a lost job fails the test.
    static void WaitForCount(std::atomic<int> &counter, int expected) {
        // The deadline turns a lost job into a failed test instead of a hang. The final comparison
        // is for equality, so an extra run seen by then fails too.
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (counter.load() < expected && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        ASSERT_EQ(counter.load(), expected);
    }
};

TEST_F(PoolFixture, WorkersAreNamedAfterThePoolAndTheirSlot) {
    Make(4);
    EXPECT_EQ(WorkerNames(), (std::vector<std::string>{"Codec-0", "Codec-1", "Codec-2", "Codec-3"}));
    EXPECT_EQ(ZetThreadPoolGetThreadCount(&pool), 4u);
    EXPECT_EQ(pool.liveCount, 4u);
}

TEST_F(PoolFixture, SubmitRefusesANullFunctionAndAPoolWithoutWorkers) {
    Make(2);
    std::atomic<int> counter{0};
    EXPECT_FALSE(ZetThreadPoolSubmit(&pool, nullptr, &counter));
    EXPECT_FALSE(ZetThreadPoolTrySubmit(&pool, nullptr, &counter));
    EXPECT_TRUE(ZetThreadPoolSubmit(&pool, Count, &counter));
    WaitForCount(counter, 1);
    // Shrinking to 0 leaves nobody to take jobs, so both submit calls must refuse instead of
    // queueing work that would not run.
    ASSERT_TRUE(ZetThreadPoolSetThreadCount(&pool, 0));
    EXPECT_EQ(pool.liveCount, 0u);
    EXPECT_FALSE(ZetThreadPoolSubmit(&pool, Count, &counter));
    EXPECT_FALSE(ZetThreadPoolTrySubmit(&pool, Count, &counter));
}

TEST_F(PoolFixture, ShrinkReturnsWithTheSurplusJoinedAndTheRestStillWorking) {
    Make(4);
    ASSERT_TRUE(ZetThreadPoolSetThreadCount(&pool, 1));
    EXPECT_EQ(ZetThreadPoolGetThreadCount(&pool), 1u);
    EXPECT_EQ(pool.liveCount, 1u);
    // Any of the four workers may be the one that stays, so the test counts the occupied slots
    // instead of expecting a particular name.
    int remaining = 0;
    for (const std::string &name : WorkerNames())
        remaining += name.empty() ? 0 : 1;
    EXPECT_EQ(remaining, 1);
    std::atomic<int> counter{0};
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(ZetThreadPoolSubmit(&pool, Count, &counter));
    WaitForCount(counter, 10);
    // Growing again fills the empty slots first.
    ASSERT_TRUE(ZetThreadPoolSetThreadCount(&pool, 4));
    EXPECT_EQ(pool.liveCount, 4u);
    EXPECT_EQ(WorkerNames(), (std::vector<std::string>{"Codec-0", "Codec-1", "Codec-2", "Codec-3"}));
}

TEST_F(PoolFixture, TrySubmitFailsWhenTheQueueIsFull) {
    Make(1, 2);
    Gate gate;
    std::atomic<int> counter{0};
    ASSERT_TRUE(ZetThreadPoolSubmit(&pool, Gate::Job, &gate));
    // Until the worker has taken the gate job, that job fills one of the two queue places and the
    // second TrySubmit below could fail.
    ZetSemaphoreWait(&gate.entered, ZET_TIME_INFINITE);
    EXPECT_TRUE(ZetThreadPoolTrySubmit(&pool, Count, &counter));
    EXPECT_TRUE(ZetThreadPoolTrySubmit(&pool, Count, &counter));
    EXPECT_FALSE(ZetThreadPoolTrySubmit(&pool, Count, &counter));
    ZetSemaphoreRelease(&gate.open);
    // With a single worker, both counts can only come after the gate job has returned, so gate and
    // counter may then leave scope.
    WaitForCount(counter, 2);
}

TEST(ThreadPool, JobsQueuedAtDestructAreFreedWithoutRunning) {
    ZetTestAllocator allocator;
    ZetThreadPool pool;
    ASSERT_EQ(ZetThreadPoolConstruct(&pool, "Codec", 0, 0, 1, 8, allocator), &pool);
    Gate gate;
    std::atomic<int> counter{0};
    ASSERT_TRUE(ZetThreadPoolSubmit(&pool, Gate::Job, &gate));
    ZetSemaphoreWait(&gate.entered, ZET_TIME_INFINITE);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ZetThreadPoolSubmit(&pool, Count, &counter));
    // Destructing waits for the worker, which is held at the gate, so it needs a thread of its own
    // while this one opens the gate.
    std::thread destructor([&] { ZetThreadPoolDestruct(&pool); });
    // The gate must stay shut until the queue has stopped. Opened earlier, the worker could go on
    // to run the queued Count jobs and the counter would not be 0.
    while (!ZetQueueIsStopped(&pool.jobs))
        std::this_thread::yield();
    ZetSemaphoreRelease(&gate.open);
    destructor.join();
    EXPECT_EQ(counter.load(), 0);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

TEST_F(PoolFixture, ResizingUnderLoadLosesNoJob) {
    // The queue holds 8 jobs while 3 * 400 = 1200 are submitted, so submitters can find it full in
    // the middle of a resize.
    Make(2, 8);
    constexpr int kSubmitters = 3, kJobsEach = 400;
    std::atomic<int> counter{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&] {
            for (int i = 0; i < kJobsEach; ++i)
                EXPECT_TRUE(ZetThreadPoolSubmit(&pool, Count, &counter));
        });
    }
    // No size is 0, because a pool without workers refuses jobs and the submitters expect success.
    // The last size, 3, is the live count checked at the end.
    const uint32_t sizes[] = {4, 1, 6, 2, 5, 1, 3};
    for (int round = 0; round < 5; ++round)
        for (uint32_t size : sizes)
            ASSERT_TRUE(ZetThreadPoolSetThreadCount(&pool, size));
    for (std::thread &t : submitters)
        t.join();
    WaitForCount(counter, kSubmitters * kJobsEach);
    EXPECT_EQ(pool.liveCount, 3u);
}

// Fails exactly the allocation numbered `failAt` (0 first) of the checked heap.
struct FailingAllocator {
    ZetAllocator base;
    ZetTestAllocator heap;
    std::atomic<int> calls{0};
    // Call numbers start at 0, so -1 matches none and nothing fails until a test sets it.
    int failAt = -1;

    // The allocator's context points at this object, so it must stay at one address for as long as
    // the pool uses base.
    FailingAllocator() {
        ZetAllocatorConstruct(
            &base,
            [](ZetAllocator *a, ZetSizeT size) -> void * {
                auto *self = static_cast<FailingAllocator *>(a->context);
                // The comparison uses the count from before the increment, and the count advances
                // even on the failing call. Exactly one allocation fails and later ones succeed
                // again.
                if (self->calls++ == self->failAt)
                    return nullptr;
                return ZetAllocatorAllocate(self->heap, size);
            },
            [](ZetAllocator *a, void *p, ZetSizeT size) {
                ZetAllocatorDeallocate(static_cast<FailingAllocator *>(a->context)->heap, p, size);
            },
            ZET_ALLOCATOR_UNLIMITED, this);
    }
};

TEST(ThreadPool, ConstructFailuresUndoWhatWasBuilt) {
    // Name, ring, slots, then a worker and a start record for each of 2 workers.
    for (int failAt = 0; failAt < 7; ++failAt) {
        // A fresh allocator restarts the numbering in each round. Three blocks for the pool and
        // two for each of two workers make the seven failure points, 0 to 6.
        FailingAllocator allocator;
        allocator.failAt = failAt;
        ZetThreadPool pool;
        EXPECT_EQ(ZetThreadPoolConstruct(&pool, "Codec", 0, 0, 2, 4, &allocator.base), nullptr) << failAt;
        EXPECT_EQ(allocator.heap.liveBlocks(), 0u) << failAt;
    }
}

TEST(ThreadPool, FailedGrowthKeepsTheWorkersStartedAndCanStillShrink) {
    FailingAllocator allocator;
    ZetThreadPool pool;
    ASSERT_EQ(ZetThreadPoolConstruct(&pool, "Codec", 0, 0, 1, 4, &allocator.base), &pool);
    // Growing to 3 grows the slots, starts one worker (2 blocks), then fails.
    allocator.failAt = allocator.calls + 3;
    // Building the pool with one worker took 3 + 2 = 5 allocations, numbered 0 to 4, so failAt is
    // 8. Number 5 is the slots, 6 and 7 the second worker, and 8 the first block of the third.
    EXPECT_FALSE(ZetThreadPoolSetThreadCount(&pool, 3));
    // After a failed growth the requested count stays at 3 although only 2 workers live, so the
    // two numbers must not be taken for each other.
    EXPECT_EQ(ZetThreadPoolGetThreadCount(&pool), 3u);
    EXPECT_EQ(pool.liveCount, 2u);
    // Only the live surplus gets stop markers, so this returns.
    EXPECT_TRUE(ZetThreadPoolSetThreadCount(&pool, 1));
    EXPECT_EQ(pool.liveCount, 1u);
    std::atomic<int> counter{0};
    ASSERT_TRUE(ZetThreadPoolSubmit(&pool, Count, &counter));
    PoolFixture::WaitForCount(counter, 1);
    ZetThreadPoolDestruct(&pool);
}

} // namespace
