/*
 * Exercises a lock with counted shared holds whose exclusive side closes it permanently: after
 * that, neither kind of acquisition succeeds again. Holds are tracked per thread, so an exclusive
 * request waits for other threads' holds but not for the caller's own. The threaded tests poll the
 * state until it reads pending before they release anything, which shows that the request really
 * had to wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Os/ZetSharedLock.h"
#include "support/ZetTestAllocator.h"

namespace {

struct SharedLockFixture : ::testing::Test {
    ZetTestAllocator allocator;
    ZetSharedLock lock;

    void SetUp() override { ASSERT_EQ(ZetSharedLockConstruct(&lock, ZET_FALSE, allocator), &lock); }
    void TearDown() override { ZetSharedLockDestruct(&lock); }

    // Takes the inner mutex because other threads change the state while a test polls it.
    uint32_t State() {
        ZetMutexGuard guard(&lock.lock);
        return lock.state;
    }
};

TEST_F(SharedLockFixture, ExclusiveWithoutHoldersClosesTheLockForGood) {
    EXPECT_TRUE(ZetSharedLockAcquireExclusive(&lock));
    EXPECT_EQ(State(), (uint32_t)ZET_SHARED_LOCK_EXCLUSIVE);
    EXPECT_FALSE(ZetSharedLockAcquireShared(&lock));
    EXPECT_FALSE(ZetSharedLockAcquireExclusive(&lock));
    bool shared = true;
    // Repeats the attempt on a thread without any history on this lock, so the refusal cannot
    // depend on per-thread bookkeeping. The flag starts true so that only a real refusal clears
    // it.
    std::thread([&] { shared = ZetSharedLockAcquireShared(&lock); }).join();
    EXPECT_FALSE(shared);
}

TEST_F(SharedLockFixture, ExclusiveWaitsForEveryForeignHold) {
    ASSERT_TRUE(ZetSharedLockAcquireShared(&lock));
    ASSERT_TRUE(ZetSharedLockAcquireShared(&lock));
    std::atomic<bool> acquired{false};
    std::thread destructor([&] {
        EXPECT_TRUE(ZetSharedLockAcquireExclusive(&lock));
        acquired = true;
    });
    // Releasing before the request is pending could let it succeed without waiting, and the test
    // would show nothing.
    while (State() != ZET_SHARED_LOCK_EXCLUSIVE_PENDING)
        std::this_thread::yield();
    // Pending: nobody may take a new hold, not even a thread holding one.
    EXPECT_FALSE(ZetSharedLockAcquireShared(&lock));
    EXPECT_FALSE(ZetSharedLockAcquireExclusive(&lock));
    ZetSharedLockReleaseShared(&lock);
    // One of the two holds is still out, so the request must go on waiting until the second
    // release.
    EXPECT_FALSE(acquired.load());
    ZetSharedLockReleaseShared(&lock);
    destructor.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(State(), (uint32_t)ZET_SHARED_LOCK_EXCLUSIVE);
}

TEST_F(SharedLockFixture, OwnHoldsNeverBlockTheSameThreadsExclusive) {
    ASSERT_TRUE(ZetSharedLockAcquireShared(&lock));
    EXPECT_TRUE(ZetSharedLockAcquireExclusive(&lock));
    // The caller's single hold is recorded as its own, which leaves no foreign hold to wait for.
    EXPECT_EQ(lock.acquirerOwn, 1u);
}

// There are three holds in all, two of them the caller's. The request may finish once the total
// has dropped to two, with its own holds still counted.
TEST_F(SharedLockFixture, ExclusiveWithOwnHoldsWaitsOnlyForOtherThreads) {
    ZetSemaphore held, release;
    ZetSemaphoreConstruct(&held);
    ZetSemaphoreConstruct(&release);
    std::thread other([&] {
        ASSERT_TRUE(ZetSharedLockAcquireShared(&lock));
        ZetSemaphoreRelease(&held);
        ZetSemaphoreWait(&release, ZET_TIME_INFINITE);
        ZetSharedLockReleaseShared(&lock);
    });
    ZetSemaphoreWait(&held, ZET_TIME_INFINITE);
    ASSERT_TRUE(ZetSharedLockAcquireShared(&lock));
    ASSERT_TRUE(ZetSharedLockAcquireShared(&lock));
    // The main thread is about to block in the exclusive request, so a third thread has to watch
    // for the pending state and then let the other holder go.
    std::thread releaser([&] {
        while (State() != ZET_SHARED_LOCK_EXCLUSIVE_PENDING)
            std::this_thread::yield();
        ZetSemaphoreRelease(&release);
    });
    EXPECT_TRUE(ZetSharedLockAcquireExclusive(&lock));
    EXPECT_EQ(lock.total, 2u);
    releaser.join();
    other.join();
    ZetSemaphoreDestruct(&release);
    ZetSemaphoreDestruct(&held);
}

// After two acquires and two releases the thread's count is zero. Without removal its entry stays
// with the value 0, with removal the lookup finds none, and the hold count reads zero in both
// modes.
TEST(SharedLock, RemoveAtZeroDecidesWhetherAnIdleThreadKeepsItsEntry) {
    for (ZetBool removeAtZero : {ZET_FALSE, ZET_TRUE}) {
        ZetTestAllocator allocator;
        ZetSharedLock lock;
        ASSERT_EQ(ZetSharedLockConstruct(&lock, removeAtZero, allocator), &lock);
        ASSERT_TRUE(ZetSharedLockAcquireShared(&lock));
        ASSERT_TRUE(ZetSharedLockAcquireShared(&lock));
        ZetSharedLockReleaseShared(&lock);
        ZetSharedLockReleaseShared(&lock);
        ZetUint *entry = ZetHoldCountsFind(&lock.holds, ZetHoldCountsCurrentThread());
        if (removeAtZero) {
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(*entry, 0u);
        }
        EXPECT_EQ(*ZetSharedLockGetHoldCount(&lock), 0u);
        ZetSharedLockDestruct(&lock);
    }
}

TEST_F(SharedLockFixture, AHoldThatCannotBeRecordedIsRefused) {
    allocator.failNext(100);
    bool shared = true;
    // A new thread has no entry yet, so recording its hold needs memory. When that fails the hold
    // is refused and the total stays at zero; a hold counted anyway would make the exclusive
    // request below wait forever.
    std::thread([&] { shared = ZetSharedLockAcquireShared(&lock); }).join();
    allocator.failNext(0);
    EXPECT_FALSE(shared);
    EXPECT_EQ(lock.total, 0u);
    EXPECT_TRUE(ZetSharedLockAcquireExclusive(&lock));
}

TEST(SharedLock, ConstructRefusesMissingArguments) {
    ZetTestAllocator allocator;
    ZetSharedLock lock;
    EXPECT_EQ(ZetSharedLockConstruct(nullptr, ZET_FALSE, allocator), nullptr);
    EXPECT_EQ(ZetSharedLockConstruct(&lock, ZET_FALSE, nullptr), nullptr);
    // Destructing a null lock must be harmless.
    ZetSharedLockDestruct(nullptr);
}

} // namespace
