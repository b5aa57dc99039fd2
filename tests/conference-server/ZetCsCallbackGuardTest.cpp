// The conference-server callback guard with real threads: a disabler waits for
// the other threads' holds, never for its own, and refuses entries afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "conference-server/ZetCsCallbackGuard.h"
#include "conference-server/ZetCsConnMgr.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"

namespace {

// Tests the callback guard's enter, leave and disable calls with real threads, each fixture test
// running once for either value of the flag given to the constructor. The tests take holds through
// the public calls, read the guard's state and counts under its own lock, and order their threads
// with atomics and timed waits. A disable goes from disabling to disabled once no other thread has
// a hold, and from its start on entries are refused.
class CsCallbackGuard : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { ASSERT_NE(ZetCsCallbackGuardConstruct(&guard_, GetParam(), allocator_), nullptr); }
    void TearDown() override { ZetCsCallbackGuardDestruct(&guard_); }

    ZetCsCallbackGuardState State() {
        ZetMutexGuard locked(&guard_.lock);
        return guard_.state;
    }
    ZetUint Active() {
        ZetMutexGuard locked(&guard_.lock);
        return guard_.active;
    }
    // A thread without an entry in the table reads as 0, just like one whose count fell to 0, so a
    // test that must tell them apart looks in the table itself.
    ZetUint Holds(ZetUint thread) {
        ZetMutexGuard locked(&guard_.lock);
        const ZetUint *count = ZetHoldCountsFind(&guard_.holds, thread);
        return count != nullptr ? *count : 0;
    }

    ZetTestAllocator allocator_;
    ZetCsCallbackGuard guard_;
};

TEST(CsCallbackGuardConstruct, RefusesMissingParts) {
    ZetTestAllocator allocator;
    ZetCsCallbackGuard guard;
    EXPECT_EQ(ZetCsCallbackGuardConstruct(nullptr, ZET_FALSE, allocator), nullptr);
    EXPECT_EQ(ZetCsCallbackGuardConstruct(&guard, ZET_FALSE, nullptr), nullptr);
    // The one allocation that fails here must leave nothing behind, which the live block count
    // then shows.
    allocator.failNext(1);
    EXPECT_EQ(ZetCsCallbackGuardConstruct(&guard, ZET_FALSE, allocator), nullptr);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

TEST_P(CsCallbackGuard, EntryWithoutMemoryForItsCountIsRefusedAndLogged) {
    ZetLogCapture log;
    ASSERT_TRUE(ZetCsConnMgrInitialize()); // the guard logs under the connection manager's category
    // A fresh thread has no count in the table yet, so its first entry needs memory. The failure
    // is spent on that attempt and the second entry succeeds, with one leave to match it.
    std::thread other([&] {
        allocator_.failNext(1);
        EXPECT_FALSE(ZetCsCallbackGuardEnter(&guard_));
        EXPECT_TRUE(ZetCsCallbackGuardEnter(&guard_));
        ZetCsCallbackGuardLeave(&guard_);
    });
    other.join();
    EXPECT_EQ(Active(), 0u);
    char expected[128];
    snprintf(expected, sizeof expected,
             "Callback guard %p could not count this thread's entry; the callback is skipped.", (void *)&guard_);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, expected), 1u);
    EXPECT_TRUE(ZetCsCallbackGuardDisable(&guard_));
    ZetCsConnMgrUninitialize();
}

TEST_P(CsCallbackGuard, DisableWithoutHoldersReturnsAtOnceAndRefusesLaterEntries) {
    EXPECT_TRUE(ZetCsCallbackGuardDisable(&guard_));
    EXPECT_EQ(State(), ZET_CS_CALLBACK_GUARD_DISABLED);
    EXPECT_FALSE(ZetCsCallbackGuardEnter(&guard_));
    // Starts as true, so that a false afterwards can only be the refusal stored by the other
    // thread.
    std::atomic<bool> entered{true};
    std::thread other([&] { entered = ZetCsCallbackGuardEnter(&guard_); });
    other.join();
    EXPECT_FALSE(entered);
    EXPECT_FALSE(ZetCsCallbackGuardDisable(&guard_));
    EXPECT_EQ(Active(), 0u);
}

TEST_P(CsCallbackGuard, DisablerHoldingTwiceWaitsForAnotherThreadsHold) {
    std::atomic<bool> held{false}, left{false}, reentered{true};
    std::thread other([&] {
        ASSERT_TRUE(ZetCsCallbackGuardEnter(&guard_));
        held = true;
        ASSERT_TRUE(ZetTestWaitUntil([&] { return State() == ZET_CS_CALLBACK_GUARD_DISABLING; }));
        // A disable has begun: new entries are refused even for a holder.
        reentered = ZetCsCallbackGuardEnter(&guard_);
        // Set before the leave that frees the disabler; the other way round, the disabler could
        // return and still read false.
        left = true;
        ZetCsCallbackGuardLeave(&guard_);
    });
    ASSERT_TRUE(ZetTestWaitUntil([&] { return held.load(); }));
    // The other thread already holds once, so these two make three holds. The disable waits for
    // that one alone and returns with its caller's two still counted, hence the 2 below.
    ASSERT_TRUE(ZetCsCallbackGuardEnter(&guard_));
    ASSERT_TRUE(ZetCsCallbackGuardEnter(&guard_));
    EXPECT_TRUE(ZetCsCallbackGuardDisable(&guard_));
    EXPECT_TRUE(left);
    other.join();
    EXPECT_FALSE(reentered);
    EXPECT_EQ(State(), ZET_CS_CALLBACK_GUARD_DISABLED);
    EXPECT_EQ(Active(), 2u);
    ZetCsCallbackGuardLeave(&guard_);
    ZetCsCallbackGuardLeave(&guard_);
    EXPECT_EQ(Active(), 0u);
}

TEST_P(CsCallbackGuard, SecondDisableReturnsFalseWithoutWaiting) {
    std::atomic<bool> release{false};
    std::atomic<bool> secondResult{true};
    std::thread holder([&] {
        ASSERT_TRUE(ZetCsCallbackGuardEnter(&guard_));
        ASSERT_TRUE(ZetTestWaitUntil([&] { return release.load(); }));
        ZetCsCallbackGuardLeave(&guard_);
    });
    // The disable must find the hold in place, or it would finish at once and never be seen as
    // disabling.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Active() == 1u; }));
    std::thread disabler([&] { EXPECT_TRUE(ZetCsCallbackGuardDisable(&guard_)); });
    ASSERT_TRUE(ZetTestWaitUntil([&] { return State() == ZET_CS_CALLBACK_GUARD_DISABLING; }));
    // The holder is released only after this call, so a second disable that waited for it would
    // stall the test.
    secondResult = ZetCsCallbackGuardDisable(&guard_); // returns while the first still waits
    EXPECT_FALSE(secondResult);
    release = true;
    holder.join();
    disabler.join();
    EXPECT_EQ(State(), ZET_CS_CALLBACK_GUARD_DISABLED);
}

TEST_P(CsCallbackGuard, EnterTwiceLeaveTwiceRestoresTheCounts) {
    const ZetUint self = ZetHoldCountsCurrentThread();
    ASSERT_TRUE(ZetCsCallbackGuardEnter(&guard_));
    ASSERT_TRUE(ZetCsCallbackGuardEnter(&guard_));
    EXPECT_EQ(Holds(self), 2u);
    EXPECT_EQ(Active(), 2u);
    ZetCsCallbackGuardLeave(&guard_);
    ZetCsCallbackGuardLeave(&guard_);
    EXPECT_EQ(Holds(self), 0u);
    EXPECT_EQ(Active(), 0u);
    // Taken after the calls to Holds and Active, which lock the same mutex themselves.
    ZetMutexGuard locked(&guard_.lock);
    // Forgetting idle threads drops the entry; otherwise it stays at 0.
    EXPECT_EQ(ZetHoldCountsFind(&guard_.holds, self) == nullptr, GetParam());
}

INSTANTIATE_TEST_SUITE_P(ForgetIdle, CsCallbackGuard, ::testing::Bool());

} // namespace
