// The conference-server one-shot timer: creation checks and the create, fire,
// destroy-in-callback cycle its owners use, in virtual time.
#include <gtest/gtest.h>

#include "conference-server/ZetCsTimer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

constexpr ZetTime kMs = 1000000;

void Ignore(ZetTimer *, void *) {}

// Two allocators keep the counts exact: what the manager allocates goes to managerAllocator_, so
// allocations() and liveBlocks() on allocator_ can be compared with zero while the manager is
// alive. Members are built in declaration order, so managerAllocator_ has to stay above timers_,
// and timers_ above manager_, which is bound to its result.
class CsTimer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetTimerInitialize());
        ASSERT_TRUE(timers_.constructed());
    }

    ZetLogCapture log_;
    ZetTestAllocator managerAllocator_;
    ZetTestAllocator allocator_; // the timer records only
    ZetTestTimerManager timers_{managerAllocator_};
    ZetTimerManager &manager_ = *timers_.get();
};

TEST_F(CsTimer, CreateRefusesMissingPartsWithoutAllocating) {
    EXPECT_EQ(ZetCsTimerCreate(nullptr, nullptr, &manager_, allocator_), nullptr);
    EXPECT_EQ(ZetCsTimerCreate(Ignore, nullptr, nullptr, allocator_), nullptr);
    EXPECT_EQ(ZetCsTimerCreate(Ignore, nullptr, &manager_, nullptr), nullptr);
    EXPECT_EQ(allocator_.allocations(), 0u);
    // With all arguments valid, the only thing left to fail is the allocation itself; the result
    // must be null and no block may stay behind.
    allocator_.failNext(1);
    EXPECT_EQ(ZetCsTimerCreate(Ignore, nullptr, &manager_, allocator_), nullptr);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

// The owners' pattern: the expiry handler destroys its own timer.
TEST_F(CsTimer, FiresOnceAndDestroysItselfInItsCallback) {
    struct Owner {
        ZetCsTimer *timer = nullptr;
        int expired = 0;
    } owner;
    auto expired = [](ZetTimer *timer, void *data) {
        Owner *o = static_cast<Owner *>(data);
        EXPECT_EQ(timer, &o->timer->timer);
        ++o->expired;
        // The cast from the embedded timer back to its record holds only while the ZetTimer sits
        // at the very start of ZetCsTimer.
        ZetCsTimerDestroy(reinterpret_cast<ZetCsTimer *>(timer));
        // The record is gone by now, so the owner drops its pointer.
        o->timer = nullptr;
    };
    owner.timer = ZetCsTimerCreate(expired, &owner, &manager_, allocator_);
    ASSERT_NE(owner.timer, nullptr);
    EXPECT_FALSE(ZetTimerPending(&owner.timer->timer)) << "created, not started";
    ASSERT_TRUE(ZetTimerStart(&owner.timer->timer, 250 * kMs));
    // Virtual time stops at 249 ms, one short of the deadline, then moves the last 1 ms, so the
    // timer must fire at 250 ms and not before.
    timers_.advance(249 * kMs);
    EXPECT_EQ(owner.expired, 0);
    timers_.advance(1 * kMs);
    EXPECT_EQ(owner.expired, 1);
    EXPECT_EQ(owner.timer, nullptr);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

TEST_F(CsTimer, DestroyCancelsAPendingTimer) {
    int fired = 0;
    ZetCsTimer *timer = ZetCsTimerCreate([](ZetTimer *, void *data) { ++*static_cast<int *>(data); }, &fired,
                                         &manager_, allocator_);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(ZetTimerStart(&timer->timer, 10 * kMs));
    ZetCsTimerDestroy(timer);
    ZetCsTimerDestroy(nullptr);
    // Goes well past the 10 ms deadline, so a timer still queued after the destroy would have
    // raised fired.
    timers_.advance(100 * kMs);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    EXPECT_EQ(ZetTimerManagerGetTimerCount(&manager_, 0), 0u);
}

} // namespace
