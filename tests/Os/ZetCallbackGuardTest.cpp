/*
 * Checks a guard that counts callbacks in progress, nested ones included, and whose disable
 * refuses new entries and waits for holds on other threads. The usual path is to put threads
 * inside the guard, start a disable on a further thread, wait until the guard's own condition
 * shows a waiter, and then let the holders out. That fixes the order of events without sleeps. The
 * tests also read activeCount straight from the guard to confirm that enters and leaves balance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Os/ZetCallbackGuard.h"
#include "Os/ZetSemaphore.h"
#include "support/ZetTestAllocator.h"

namespace {

struct GuardFixture : ::testing::Test {
    ZetTestAllocator allocator;
    ZetCallbackGuard guard;

    void SetUp() override { ASSERT_EQ(ZetCallbackGuardConstruct(&guard, allocator), &guard); }
    void TearDown() override { ZetCallbackGuardDestruct(&guard); }

    // Disables on another thread and returns once that thread waits.
    std::thread DisableElsewhere(std::atomic<bool> &disabled) {
        // The thread keeps a reference to disabled, so the caller's flag must outlive it and the
        // caller must join the returned thread.
        std::thread owner([this, &disabled] {
            ZetCallbackGuardDisable(&guard);
            disabled = true;
        });
        // Without this wait the caller could leave the guard before disable had begun, and the
        // test could pass with no waiting involved.
        WaitForDisableToWait();
        return owner;
    }
    // Returns once a thread is parked in disable.
    void WaitForDisableToWait() {
        for (;;) {
            ZetConditionMutexAcquire(&guard.mutex);
            int waiting = guard.condition.waiterCount;
            ZetConditionMutexRelease(&guard.mutex);
            // Exactly one waiter is expected; with two disables parked at once this loop would not
            // end.
            if (waiting == 1)
                return;
            std::this_thread::yield();
        }
    }
};

// A thread that enters the guard and holds it until told to leave.
class Holder {
  public:
    explicit Holder(ZetCallbackGuard *guard) : guard_(guard) {
        ZetSemaphoreConstruct(&entered_);
        ZetSemaphoreConstruct(&leave_);
        thread_ = std::thread([this] {
            // A non-fatal check, so a failed entry still reaches the release below; otherwise the
            // constructor would wait forever.
            EXPECT_TRUE(ZetCallbackGuardEnter(guard_));
            EXPECT_TRUE(ZetCallbackGuardIsHeldByCurrentThread(guard_));
            ZetSemaphoreRelease(&entered_);
            ZetSemaphoreWait(&leave_, ZET_TIME_INFINITE);
            ZetCallbackGuardLeave(guard_);
        });
        ZetSemaphoreWait(&entered_, ZET_TIME_INFINITE);
    }
    ~Holder() {
        Leave();
        ZetSemaphoreDestruct(&leave_);
        ZetSemaphoreDestruct(&entered_);
    }
    void Leave() {
        // After the first call the thread is joined, so the destructor's own call then does
        // nothing.
        if (!thread_.joinable())
            return;
        ZetSemaphoreRelease(&leave_);
        thread_.join();
    }

  private:
    ZetCallbackGuard *guard_;
    ZetSemaphore entered_, leave_;
    std::thread thread_;
};

TEST_F(GuardFixture, ThreeEntersNeedThreeLeavesBeforeAnotherThreadsDisableReturns) {
    ASSERT_TRUE(ZetCallbackGuardEnter(&guard));
    ASSERT_TRUE(ZetCallbackGuardEnter(&guard));
    ASSERT_TRUE(ZetCallbackGuardEnter(&guard));
    std::atomic<bool> disabled{false};
    std::thread owner = DisableElsewhere(disabled);
    EXPECT_FALSE(ZetCallbackGuardEnter(&guard)); // even for a thread that holds it
    ZetCallbackGuardLeave(&guard);
    ZetCallbackGuardLeave(&guard);
    EXPECT_TRUE(ZetCallbackGuardIsHeldByCurrentThread(&guard));
    // Two of the three holds are gone, so one remains and disable must still be waiting.
    EXPECT_FALSE(disabled.load());
    ZetCallbackGuardLeave(&guard);
    owner.join();
    EXPECT_TRUE(disabled.load());
    EXPECT_FALSE(ZetCallbackGuardIsHeldByCurrentThread(&guard));
    EXPECT_EQ(guard.activeCount, 0);
}

TEST_F(GuardFixture, DisableFromInsideACallbackReturnsAtOnceAndRefusesLaterEnters) {
    Holder other(&guard); // a callback still running on another thread
    ASSERT_TRUE(ZetCallbackGuardEnter(&guard));
    ZetCallbackGuardDisable(&guard); // would deadlock if it waited for itself
    EXPECT_TRUE(ZetCallbackGuardIsDisabled(&guard));
    // One hold is this thread's and one is the other thread's, so disable returned without waiting
    // for either.
    EXPECT_EQ(guard.activeCount, 2);
    ZetCallbackGuardLeave(&guard);
    other.Leave();
    bool enteredElsewhere = true;
    std::thread([&] { enteredElsewhere = ZetCallbackGuardEnter(&guard); }).join();
    EXPECT_FALSE(enteredElsewhere);
    EXPECT_FALSE(ZetCallbackGuardEnter(&guard));
    ZetCallbackGuardEnable(&guard);
    EXPECT_FALSE(ZetCallbackGuardIsDisabled(&guard));
    ASSERT_TRUE(ZetCallbackGuardEnter(&guard));
    ZetCallbackGuardLeave(&guard);
}

TEST_F(GuardFixture, DisableWaitsForCallbacksOnEveryOtherThread) {
    std::vector<std::unique_ptr<Holder>> holders;
    for (int i = 0; i < 3; ++i)
        holders.push_back(std::make_unique<Holder>(&guard));
    EXPECT_EQ(guard.activeCount, 3);
    EXPECT_FALSE(ZetCallbackGuardIsHeldByCurrentThread(&guard));
    std::atomic<bool> disabled{false};
    std::thread owner = DisableElsewhere(disabled);
    holders[1]->Leave();
    holders[0]->Leave();
    EXPECT_FALSE(disabled.load());
    holders[2]->Leave();
    owner.join();
    EXPECT_TRUE(disabled.load());
    EXPECT_EQ(guard.activeCount, 0);
}

TEST_F(GuardFixture, EnableReleasesAWaitingDisable) {
    Holder holder(&guard);
    std::thread owner([&] { ZetCallbackGuardDisable(&guard); });
    WaitForDisableToWait();
    // The holder is still inside, so nothing but this call can end the wait; its hold is the 1
    // counted below.
    ZetCallbackGuardEnable(&guard);
    owner.join();
    EXPECT_EQ(guard.activeCount, 1);
}

TEST_F(GuardFixture, NoCallbackIsInsideOnceDisableReturns) {
    constexpr int kThreads = 4;
    std::atomic<int> inside{0}, entries{0};
    std::atomic<bool> torndown{false}, violated{false};
    std::vector<std::thread> callbacks;
    for (int i = 0; i < kThreads; ++i) {
        callbacks.emplace_back([&] {
            for (int n = 0; n < 20000 && !torndown; ++n) {
                if (!ZetCallbackGuardEnter(&guard))
                    continue;
                ++inside;
                ++entries;
                // Nested entry from the callback's own thread.
                if (ZetCallbackGuardEnter(&guard))
                    ZetCallbackGuardLeave(&guard);
                // The flag is set after disable returns, so seeing it here means disable returned
                // while this callback was inside.
                if (torndown)
                    violated = true;
                // Must come before the leave: the last leave lets disable return, and the main
                // thread then expects to read 0.
                --inside;
                ZetCallbackGuardLeave(&guard);
            }
        });
    }
    while (entries.load() < 100)
        std::this_thread::yield();
    ZetCallbackGuardDisable(&guard);
    torndown = true;
    EXPECT_EQ(inside.load(), 0);
    for (std::thread &t : callbacks)
        t.join();
    EXPECT_FALSE(violated.load());
    EXPECT_EQ(guard.activeCount, 0);
}

TEST(CallbackGuard, AHoldThatCannotBeRecordedIsRefused) {
    ZetTestAllocator allocator;
    ZetCallbackGuard guard;
    ASSERT_EQ(ZetCallbackGuardConstruct(&guard, allocator), &guard);
    Holder first(&guard);
    allocator.failNext(100);
    bool entered = true;
    std::thread([&] { entered = ZetCallbackGuardEnter(&guard); }).join();
    allocator.failNext(0);
    EXPECT_FALSE(entered);
    // The refused entry was not counted, so it needs no leave and the first hold stands alone.
    EXPECT_EQ(guard.activeCount, 1);
    first.Leave();
    ZetCallbackGuardDestruct(&guard);
}

} // namespace
