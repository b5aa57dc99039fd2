/*
 * Tests the blocking primitives: the reentrant mutex with its scoped guards, the semaphore in its
 * single-signal and counting forms, and the condition that hands its mutex to a woken waiter.
 * Times are in nanoseconds, and deadlines are read on the monotonic clock. Where threads must
 * meet, the tests use state guarded by the tested object, a second semaphore or a join rather than
 * a fixed sleep. The condition tests share a fixture whose AcquireWithWaiters returns with the
 * mutex held, so that a notify right after it finds the expected number of waiters parked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Os/ZetCondition.h"
#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetTime.h"

namespace {

TEST(Mutex, IsReentrantOnTheOwningThread) {
    ZetMutex mutex;
    ASSERT_EQ(ZetMutexConstruct(&mutex), &mutex);
    std::atomic<bool> entered{false};
    {
        ZetMutexGuard outer(&mutex);
        { ZetMutexGuard inner(&mutex); }
        std::thread other([&] {
            ZetMutexGuard guard(&mutex);
            entered = true;
        });
        // Holds whether or not the other thread has started yet, so the check cannot fail by
        // timing. The end of the inner guard gave back one of two levels, not the mutex.
        EXPECT_FALSE(entered.load()); // still held once by this thread
        // Must come before the join: the other thread needs the mutex to finish, so joining while
        // holding it would never return.
        outer.Release();
        other.join();
    }
    EXPECT_TRUE(entered.load());
    ZetMutexDestruct(&mutex);
    EXPECT_EQ(ZetMutexConstruct(nullptr), nullptr);
}

TEST(Mutex, GuardReleasesForAScopeAndOnlyWhatItStillHolds) {
    ZetMutex mutex;
    ASSERT_EQ(ZetMutexConstruct(&mutex), &mutex);
    // Probes from a fresh thread because the mutex is reentrant: a trylock on the owning thread
    // would succeed and say nothing.
    auto takenElsewhere = [&] {
        bool taken = false;
        std::thread([&] {
            taken = pthread_mutex_trylock(&mutex.mutex) == 0;
            if (taken)
                pthread_mutex_unlock(&mutex.mutex);
        }).join();
        return taken;
    };
    {
        ZetMutexGuard guard(&mutex);
        EXPECT_TRUE(ZetMutexGuard::HeldByThisThread(&mutex));
        EXPECT_FALSE(takenElsewhere());
        {
            // Gives the guard's mutex up for the length of the block and takes it back at the end,
            // as code that calls out unlocked needs.
            ZetMutexUnlockedScope callback(guard);
            EXPECT_FALSE(guard.Held());
            EXPECT_TRUE(takenElsewhere());
        }
        EXPECT_TRUE(guard.Held());
        EXPECT_FALSE(takenElsewhere());
        guard.Release();
        EXPECT_TRUE(takenElsewhere());
    } // released already: the destructor leaves the mutex alone
    EXPECT_TRUE(takenElsewhere());
#ifdef ZET_MUTEX_CHECKS
    // The true answer above is expected in both builds, the false one only where the checks are
    // compiled in.
    EXPECT_FALSE(ZetMutexGuard::HeldByThisThread(&mutex));
#endif
    ZetMutexDestruct(&mutex);
}

TEST(Semaphore, TimeoutRoundsUpToWholeMilliseconds) {
    // Partial milliseconds round up, so a wait is not cut short: 1000001 ns gives 2 ms. Zero and
    // negative timeouts give 0. From 4294967294 ms plus 1 ns onwards the result stays at
    // 0xFFFFFFFF, the value that the infinite timeout also gives.
    struct Case {
        ZetTime timeout;
        uint32_t milliseconds;
    } cases[] = {
        {0, 0},
        {-5, 0},
        {INT64_MIN, 0},
        {1, 1},
        {999999, 1},
        {1000000, 1},
        {1000001, 2},
        {(ZetTime)4294967294 * 1000000, 4294967294u},
        {(ZetTime)4294967294 * 1000000 + 1, 0xFFFFFFFFu},
        {(ZetTime)4294967295 * 1000000, 0xFFFFFFFFu},
        {ZET_TIME_INFINITE, 0xFFFFFFFFu},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZetSemaphoreTimeoutToMilliseconds(c.timeout), c.milliseconds) << c.timeout;
}

TEST(Semaphore, ReleasesBeforeAWaitLeaveOneSignal) {
    ZetSemaphore semaphore;
    ASSERT_EQ(ZetSemaphoreConstruct(&semaphore), &semaphore);
    EXPECT_EQ(ZetSemaphoreRelease(&semaphore), ZET_TRUE);
    EXPECT_EQ(ZetSemaphoreRelease(&semaphore), ZET_TRUE);
    // The two releases left one signal, so the first wait takes it and the second runs into its
    // timeout.
    EXPECT_EQ(ZetSemaphoreWait(&semaphore, 1), ZET_TRUE);
    EXPECT_EQ(ZetSemaphoreWait(&semaphore, 1), ZET_FALSE);
    // Deadline 0 lies in the past, so these calls only poll: false with no signal, true with one.
    EXPECT_EQ(ZetSemaphoreWaitUntil(&semaphore, 0), ZET_FALSE);
    ZetSemaphoreRelease(&semaphore);
    EXPECT_EQ(ZetSemaphoreWaitUntil(&semaphore, 0), ZET_TRUE);
    ZetSemaphoreDestruct(&semaphore);
}

TEST(Semaphore, CountingSemaphoreKeepsCountsUpToItsMaximum) {
    ZetSemaphore semaphore;
    EXPECT_EQ(ZetCountingSemaphoreConstruct(&semaphore, -1), nullptr);
    EXPECT_EQ(ZetCountingSemaphoreConstruct(&semaphore, ZET_SEMAPHORE_MAXIMUM_COUNT + 1), nullptr);

    ASSERT_EQ(ZetCountingSemaphoreConstruct(&semaphore, 2), &semaphore);
    EXPECT_EQ(ZetSemaphoreWait(&semaphore, 0), ZET_TRUE);
    EXPECT_EQ(ZetSemaphoreWait(&semaphore, 0), ZET_TRUE);
    EXPECT_EQ(ZetSemaphoreWait(&semaphore, 0), ZET_FALSE);
    // Releases past the maximum are dropped, as the platform refuses them.
    for (int i = 0; i < ZET_SEMAPHORE_MAXIMUM_COUNT + 5; ++i)
        EXPECT_EQ(ZetSemaphoreRelease(&semaphore), ZET_TRUE);
    int taken = 0;
    // Draining with zero timeouts counts the stored signals without blocking at the end.
    while (ZetSemaphoreWait(&semaphore, 0))
        ++taken;
    EXPECT_EQ(taken, ZET_SEMAPHORE_MAXIMUM_COUNT);
    ZetSemaphoreDestruct(&semaphore);
}

TEST(Semaphore, PastDeadlinesPollAndFutureOnesWaitOnTheMonotonicClock) {
    ZetSemaphore semaphore;
    ASSERT_EQ(ZetSemaphoreConstruct(&semaphore), &semaphore);
    ZetTime now = ZetTimeGetCurrentMonotonicTime();
    EXPECT_EQ(ZetSemaphoreWaitUntil(&semaphore, now - 1000000000), ZET_FALSE);
    EXPECT_EQ(ZetSemaphoreWaitUntil(&semaphore, INT64_MIN), ZET_FALSE);
    // The deadline is a monotonic time, far below any wall-clock reading: a
    // wait measured against the wall clock would return at once.
    ZetTime deadline = ZetTimeGetCurrentMonotonicTime() + 20000000;
    EXPECT_EQ(ZetSemaphoreWaitUntil(&semaphore, deadline), ZET_FALSE);
    EXPECT_GE(ZetTimeGetCurrentMonotonicTime(), deadline);
    ZetTime start = ZetTimeGetCurrentMonotonicTime();
    EXPECT_EQ(ZetSemaphoreWait(&semaphore, 1), ZET_FALSE);
    EXPECT_GE(ZetTimeGetCurrentMonotonicTime() - start, 1000000); // 1 ns rounds up to 1 ms
    ZetSemaphoreDestruct(&semaphore);
}

TEST(Semaphore, ReleaseWakesAnUnlimitedWaiter) {
    ZetSemaphore semaphore, answer;
    ASSERT_EQ(ZetSemaphoreConstruct(&semaphore), &semaphore);
    ASSERT_EQ(ZetSemaphoreConstruct(&answer), &answer);
    std::thread waiter([&] {
        EXPECT_EQ(ZetSemaphoreWait(&semaphore, ZET_TIME_INFINITE), ZET_TRUE);
        ZetSemaphoreRelease(&answer);
        EXPECT_EQ(ZetSemaphoreWaitUntil(&semaphore, ZET_TIME_INFINITE), ZET_TRUE);
    });
    // May run before the waiter is waiting; the signal is kept until it does.
    ZetSemaphoreRelease(&semaphore);
    // Waits until the first signal is used up. Without this the second release could merge with
    // the first, as the semaphore keeps one signal, and the waiter would then wait forever.
    EXPECT_EQ(ZetSemaphoreWait(&answer, ZET_TIME_INFINITE), ZET_TRUE);
    ZetSemaphoreRelease(&semaphore);
    waiter.join();
    ZetSemaphoreDestruct(&answer);
    ZetSemaphoreDestruct(&semaphore);
}

// A mutex, a condition and a way to let a test wait until threads are parked
// in the condition, so that hand-overs are observed without sleeping.
struct ConditionFixture : ::testing::Test {
    ZetSemaphoreMutex mutex;
    ZetCondition condition;

    void SetUp() override {
        ASSERT_EQ(ZetConditionMutexConstruct(&mutex), &mutex);
        ASSERT_EQ(ZetConditionConstruct(&condition, &mutex), &condition);
    }
    // Reverse order of construction, since the condition was built on the mutex.
    void TearDown() override {
        ZetConditionDestruct(&condition);
        ZetConditionMutexDestruct(&mutex);
    }
    // Returns holding the mutex once `count` threads wait on the condition.
    void AcquireWithWaiters(int count) {
        for (;;) {
            ZetConditionMutexAcquire(&mutex);
            if (condition.waiterCount == count)
                return;
            // The mutex has to be let go between looks, or threads on their way into the condition
            // could never reach it and the count would not rise.
            ZetConditionMutexRelease(&mutex);
            std::this_thread::yield();
        }
    }
};

TEST_F(ConditionFixture, NotifyReturnsOnlyAfterTheWokenWaiterLetGo) {
    bool wokenRan = false; // guarded by the mutex
    std::thread waiter([&] {
        ZetConditionMutexAcquire(&mutex);
        ZetConditionWait(&condition);
        wokenRan = true;
        ZetConditionMutexRelease(&mutex);
    });
    AcquireWithWaiters(1);
    ZetConditionNotify(&condition);
    // Read without a join because notify comes back holding the mutex, after the waiter has set
    // the flag and released it.
    EXPECT_TRUE(wokenRan);
    EXPECT_EQ(condition.waiterCount, 0);
    EXPECT_EQ(mutex.handOffCount, 0);
    ZetConditionMutexRelease(&mutex);
    waiter.join();
}

TEST_F(ConditionFixture, NotifyWithoutWaitersKeepsTheMutex) {
    ZetConditionMutexAcquire(&mutex);
    ZetConditionNotify(&condition);
    ZetConditionNotifyAll(&condition);
    EXPECT_EQ(mutex.handOffCount, 0);
    ZetConditionMutexRelease(&mutex);
    // Released to the lock, not the hand-off: the next acquire does not block.
    ZetConditionMutexAcquire(&mutex);
    ZetConditionMutexRelease(&mutex);
}

TEST_F(ConditionFixture, NotifyAllRunsEveryWaiterInTurnAndSeesRewaits) {
    constexpr int kWaiters = 4;
    int woken = 0; // these two are guarded by the mutex
    bool released = false;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            ZetConditionMutexAcquire(&mutex);
            ZetConditionWait(&condition);
            // Counted before the second wait, so the thread that waits twice still adds one: four
            // threads and five wake-ups give 4.
            ++woken;
            // The first one woken waits again: it is counted again and so
            // woken again by the same notify-all.
            if (!released) {
                released = true;
                ZetConditionWait(&condition);
            }
            ZetConditionMutexRelease(&mutex);
        });
    }
    AcquireWithWaiters(kWaiters);
    ZetConditionNotifyAll(&condition);
    EXPECT_EQ(woken, kWaiters);
    EXPECT_EQ(condition.waiterCount, 0);
    ZetConditionMutexRelease(&mutex);
    for (std::thread &t : waiters)
        t.join();
}

TEST_F(ConditionFixture, ManyThreadsCountUnderTheMutex) {
    constexpr int kThreads = 4, kRounds = 2000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                ZetConditionMutexAcquire(&mutex);
                ++counter;
                // No thread waits here, so notify keeps the mutex and the release that follows
                // gives it up; the total is 4 * 2000 = 8000.
                ZetConditionNotify(&condition);
                ZetConditionMutexRelease(&mutex);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
}

} // namespace
