// Timers and timer managers in virtual time: every case runs on the test's own
// thread against a hand-moved clock, so nothing sleeps and nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "Os/ZetTimer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

constexpr ZetTime kMs = 1000000;

// A timer that counts its firings, notes when they happened and runs an
// optional action inside its callback.
struct Probe {
    // Zeroed so that the destructor has a defined timer to work on even if a test stops before
    // constructing it.
    ZetTimer timer{};
    int fired = 0;
    std::vector<ZetTime> firedAt;
    std::vector<int> *order = nullptr;
    int id = 0;
    ZetTestClock *clock = nullptr;
    std::function<void(Probe &)> onFire;

    // Takes the timer off its manager before the memory goes, as the manager would otherwise call
    // back into a dead probe. The timer's data points at the probe itself, so a probe must not
    // move after Construct.
    ~Probe() { ZetTimerDestruct(&timer); }

    static void Callback(ZetTimer *timer, void *data) {
        Probe &p = *static_cast<Probe *>(data);
        EXPECT_EQ(timer, &p.timer);
        // Counted before onFire runs, so an action sees 1 during the first firing and can use the
        // count to limit its restarts.
        ++p.fired;
        if (p.clock != nullptr)
            p.firedAt.push_back(p.clock->now());
        if (p.order != nullptr)
            p.order->push_back(p.id);
        if (p.onFire)
            p.onFire(p);
    }
};

class TimerManager : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetTimerInitialize());
        ASSERT_TRUE(timers_.constructed());
        // Taken after the manager is built, so its own storage is left out and TimerBlocks starts
        // at 0.
        managerBlocks_ = allocator_.liveBlocks();
    }

    // Timer blocks alive now (the slots and heap storage are not counted).
    size_t TimerBlocks() { return allocator_.liveBlocks() - managerBlocks_; }
    void Construct(Probe &p, int id = 0) {
        p.id = id;
        p.clock = &clock_;
        ASSERT_EQ(ZetTimerConstruct(&p.timer, Probe::Callback, &p, &manager_), &p.timer);
    }
    // Moves the clock and runs what falls due on the way, with each firing seeing its own expiry
    // as the current time. A timer set for 300 ms records start + 300 ms even if the clock is
    // advanced by 1000 ms in one call. The result is the next expiry.
    ZetTime Advance(ZetTime delta) { return clock_.advance(&manager_, delta); }
    // One step of slot 0 at the present clock value; time does not move. Use it with clock_.set
    // when several timers must fall due in the same step.
    ZetTime Execute() { return ZetTimerManagerExecute(&manager_, 0); }
    ZetSizeT Scheduled() { return ZetTimerManagerGetTimerCount(&manager_, 0); }

    ZetLogCapture log_; // holds the log module up for the category
    ZetTestAllocator allocator_; // outlives the manager: checks every block came back
    // Members are built in this order, and the two references below are taken from timers_, so
    // they must stay after it and it must stay after the allocator.
    ZetTestTimerManager timers_{allocator_};
    ZetTestClock &clock_ = timers_.clock();
    ZetTimerManager &manager_ = *timers_.get();
    size_t managerBlocks_ = 0;
};

TEST_F(TimerManager, StartFiresOnceAtExpiry) {
    Probe p;
    Construct(p);
    ZetTime start = clock_.now();
    ASSERT_TRUE(ZetTimerStart(&p.timer, 100 * kMs));
    EXPECT_TRUE(ZetTimerPending(&p.timer));
    // 1 ms short of the expiry nothing runs, and the return value says when to come back.
    EXPECT_EQ(Advance(99 * kMs), start + 100 * kMs);
    EXPECT_EQ(p.fired, 0);
    EXPECT_EQ(Advance(1 * kMs), ZET_TIME_INFINITE);
    EXPECT_EQ(p.firedAt, std::vector<ZetTime>{start + 100 * kMs});
    EXPECT_FALSE(ZetTimerPending(&p.timer));
    EXPECT_EQ(p.timer.state, ZET_TIMER_STATE_STOPPED);
    Advance(1000 * kMs);
    EXPECT_EQ(p.fired, 1);
}

TEST_F(TimerManager, ZeroTimeSchedulesNothing) {
    using StartFunction = std::function<ZetBool(ZetTimer *)>;
    // Zero is refused in relative and absolute form alike, whichever start function is used. The
    // timer also stays idle and does not become stopped, so a refused start leaves no trace.
    const StartFunction starts[] = {
        [](ZetTimer *t) { return ZetTimerStart(t, 0); },
        [](ZetTimer *t) { return ZetTimerStartAbsolute(t, 0); },
        [](ZetTimer *t) { return ZetTimerStartWithCallback(t, 0, Probe::Callback); },
        [](ZetTimer *t) { return ZetTimerStartAbsoluteWithCallback(t, 0, Probe::Callback); },
        [](ZetTimer *t) { return ZetTimerStartWithData(t, 0, t); },
        [](ZetTimer *t) { return ZetTimerStartAbsoluteWithData(t, 0, t); },
    };
    for (const StartFunction &start : starts) {
        Probe p;
        Construct(p);
        EXPECT_FALSE(start(&p.timer));
        EXPECT_FALSE(ZetTimerPending(&p.timer));
        EXPECT_EQ(Scheduled(), 0u);
        EXPECT_EQ(p.timer.state, ZET_TIMER_STATE_IDLE);
    }
}

TEST_F(TimerManager, RestartMovesTheScheduleWithoutANewBlock) {
    Probe p;
    Construct(p);
    ZetTime start = clock_.now();
    ASSERT_TRUE(ZetTimerStart(&p.timer, 100 * kMs));
    // Noted after the first start, so a restart that took a new block instead of moving the old
    // one would raise the count.
    size_t allocations = allocator_.allocations();
    ASSERT_TRUE(ZetTimerStart(&p.timer, 300 * kMs));
    EXPECT_EQ(allocator_.allocations(), allocations);
    EXPECT_EQ(Scheduled(), 1u);
    Advance(1000 * kMs);
    EXPECT_EQ(p.firedAt, std::vector<ZetTime>{start + 300 * kMs});

    // Moving it earlier works the same way, absolute or relative.
    ASSERT_TRUE(ZetTimerStart(&p.timer, 500 * kMs));
    ASSERT_TRUE(ZetTimerStartAbsolute(&p.timer, clock_.now() + 20 * kMs));
    Advance(1000 * kMs);
    // The clock stood at start + 1000 ms, so the absolute restart at 20 ms from then gives 1020
    // and replaces the one at 1500. The count of 2 shows that the later schedule did not fire as
    // well.
    EXPECT_EQ(p.firedAt.back(), start + 1020 * kMs);
    EXPECT_EQ(p.fired, 2);
}

TEST_F(TimerManager, StopCancels) {
    Probe p;
    Construct(p);
    EXPECT_TRUE(ZetTimerStop(&p.timer)) << "an idle timer stops trivially";
    ASSERT_TRUE(ZetTimerStart(&p.timer, 10 * kMs));
    EXPECT_TRUE(ZetTimerStop(&p.timer));
    EXPECT_FALSE(ZetTimerPending(&p.timer));
    EXPECT_EQ(Scheduled(), 0u);
    // The block goes back at the stop itself and does not wait for the old expiry to pass.
    EXPECT_EQ(TimerBlocks(), 0u);
    EXPECT_EQ(p.timer.state, ZET_TIMER_STATE_STOPPED);
    EXPECT_TRUE(ZetTimerStop(&p.timer));
    Advance(100 * kMs);
    EXPECT_EQ(p.fired, 0);

    ASSERT_TRUE(ZetTimerStart(&p.timer, 10 * kMs)) << "a stopped timer starts again";
    Advance(100 * kMs);
    EXPECT_EQ(p.fired, 1);
}

// Many timers with random expiries, some moved and some stopped: the heap must
// give them back in expiry order, each exactly once.
TEST_F(TimerManager, TimersFireInExpiryOrder) {
    // Far more timers than the 50 possible expiries, so many share one and ties are tested along
    // with order.
    constexpr int kCount = 300;
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<int> order;
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<ZetTime> expiry(kCount);
    std::vector<bool> live(kCount, true);
    ZetTime base = clock_.now();
    for (int i = 0; i < kCount; ++i) {
        // Held by pointer because the vector moves its elements when it grows, while a timer's
        // data must keep pointing at the same probe.
        probes.push_back(std::make_unique<Probe>());
        Construct(*probes[i], i);
        probes[i]->order = &order;
        // Expiries run from base + 1 ns to base + 49 ms + 1 ns, so the advance by 100 ms below
        // reaches them all.
        expiry[i] = base + 1 + ZetTime(random() % 50) * kMs;
        ASSERT_TRUE(ZetTimerStartAbsolute(&probes[i]->timer, expiry[i]));
    }
    for (int i = 0; i < kCount; i += 3) {
        expiry[i] = base + 1 + ZetTime(random() % 50) * kMs;
        ASSERT_TRUE(ZetTimerStartAbsolute(&probes[i]->timer, expiry[i]));
    }
    // Overlaps with the moved timers: number 15 is first moved and then stopped, so removal is
    // also tried on a block that has changed its place in the heap.
    for (int i = 1; i < kCount; i += 7) {
        ASSERT_TRUE(ZetTimerStop(&probes[i]->timer));
        live[i] = false;
    }
    Advance(100 * kMs);

    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i)
        if (live[i])
            expected.push_back(i);
    std::vector<int> fired = order;
    // Sorting a copy compares which timers fired; a missing or doubled one would change the list.
    // The unsorted order is then checked by expiry alone, since timers with equal expiries have no
    // fixed order in this test.
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, expected);
    for (size_t k = 1; k < order.size(); ++k) {
        EXPECT_LE(expiry[order[k - 1]], expiry[order[k]]) << "position " << k;
    }
    for (int i = 0; i < kCount; ++i) {
        if (live[i]) {
            EXPECT_EQ(probes[i]->firedAt, std::vector<ZetTime>{expiry[i]}) << i;
        }
    }
}

TEST_F(TimerManager, EqualExpiriesFireInOneExecuteNewestFirst) {
    Probe a, b, c;
    std::vector<int> order;
    int id = 0;
    for (Probe *p : {&a, &b, &c}) {
        Construct(*p, ++id);
        p->order = &order;
    }
    ZetTime at = clock_.now() + 10 * kMs;
    for (Probe *p : {&a, &b, &c})
        ASSERT_TRUE(ZetTimerStartAbsolute(&p->timer, at));
    // The clock is set, not advanced, so that the three are due together and one execute step has
    // to run them all.
    clock_.set(at);
    EXPECT_EQ(Execute(), ZET_TIME_INFINITE);
    ASSERT_EQ(order.size(), 3u);
    // A block rises above blocks of the same expiry: the last one started runs first.
    EXPECT_EQ(order[0], 3);
    // Only the first place is checked above; how the other two follow depends on the shape of the
    // heap.
    EXPECT_EQ(a.fired + b.fired + c.fired, 3);
}

TEST_F(TimerManager, ExecuteReturnsEarliestRemainingExpiry) {
    EXPECT_EQ(Execute(), ZET_TIME_INFINITE);
    Probe a, b;
    Construct(a);
    Construct(b);
    ZetTime start = clock_.now();
    ASSERT_TRUE(ZetTimerStart(&a.timer, 30 * kMs));
    ASSERT_TRUE(ZetTimerStart(&b.timer, 10 * kMs));
    // Nothing is due yet, so this step runs no callback and only reports b, the earlier of the
    // two.
    EXPECT_EQ(Execute(), start + 10 * kMs);
    clock_.set(start + 10 * kMs);
    EXPECT_EQ(Execute(), start + 30 * kMs);
    EXPECT_EQ(b.fired, 1);
    EXPECT_EQ(a.fired, 0);
}

TEST_F(TimerManager, FarDelaySaturatesInsteadOfOverflowing) {
    Probe p;
    Construct(p);
    // Adding this delay to the current time would overflow to a time in the past and fire at once.
    // The sum has to stop at ZET_TIME_INFINITE.
    ASSERT_TRUE(ZetTimerStart(&p.timer, ZET_TIME_INFINITE));
    EXPECT_TRUE(ZetTimerPending(&p.timer));
    // The timer is still pending here, so this return value does not by itself mean that the slot
    // is empty.
    EXPECT_EQ(Advance(1000 * kMs), ZET_TIME_INFINITE);
    EXPECT_EQ(p.fired, 0);
}

TEST_F(TimerManager, RestartFromOwnCallbackFiresAgainLater) {
    Probe p;
    Construct(p);
    bool pendingInside = false;
    p.onFire = [&](Probe &self) {
        if (self.fired == 1) {
            // The restart happens while the timer's callback is still running. The step must not
            // mark the timer stopped when the callback returns, or this new schedule would be
            // lost; the state check after the advance covers that.
            EXPECT_TRUE(ZetTimerStart(&self.timer, 50 * kMs));
            pendingInside = ZetTimerPending(&self.timer);
        }
    };
    ZetTime start = clock_.now();
    ASSERT_TRUE(ZetTimerStart(&p.timer, 10 * kMs));
    EXPECT_EQ(Advance(10 * kMs), start + 60 * kMs) << "the restart is the next expiry";
    EXPECT_EQ(p.fired, 1);
    EXPECT_TRUE(pendingInside);
    EXPECT_TRUE(ZetTimerPending(&p.timer));
    EXPECT_EQ(p.timer.state, ZET_TIMER_STATE_STARTED);
    Advance(100 * kMs);
    EXPECT_EQ(p.firedAt, (std::vector<ZetTime>{start + 10 * kMs, start + 60 * kMs}));
    EXPECT_FALSE(ZetTimerPending(&p.timer));
}

TEST_F(TimerManager, RestartIntoThePastFromOwnCallbackFiresInTheSameExecute) {
    Probe p;
    Construct(p);
    p.onFire = [](Probe &self) {
        // A delay of -1 gives an expiry 1 ns in the past, which is allowed, unlike 0. The step
        // looks at the heap again after each callback and so runs the timer at once. Firings 1 and
        // 2 restart it and firing 3 does not; without the limit the step would not end.
        if (self.fired < 3) {
            EXPECT_TRUE(ZetTimerStart(&self.timer, -1));
        }
    };
    ASSERT_TRUE(ZetTimerStart(&p.timer, 10 * kMs));
    clock_.set(clock_.now() + 10 * kMs);
    EXPECT_EQ(Execute(), ZET_TIME_INFINITE);
    EXPECT_EQ(p.fired, 3);
}

TEST_F(TimerManager, StopFromOwnCallback) {
    struct Case {
        const char *name;
        bool restartFirst;
        // What the stop returns inside the callback. A firing timer has no schedule left to cancel
        // and gets false, although stopping an idle timer gives true. After a restart there is a
        // schedule again, so the stop succeeds.
        ZetBool stopResult;
    };
    const Case cases[] = {
        {"firing timer: only marked stopped", false, ZET_FALSE},
        {"re-armed timer: the new schedule is cancelled", true, ZET_TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        Construct(p);
        ZetBool result = 2;
        p.onFire = [&](Probe &self) {
            if (c.restartFirst) {
                EXPECT_TRUE(ZetTimerStart(&self.timer, 10 * kMs));
            }
            result = ZetTimerStop(&self.timer);
            EXPECT_EQ(self.timer.state, ZET_TIMER_STATE_STOPPED);
        };
        ASSERT_TRUE(ZetTimerStart(&p.timer, 10 * kMs));
        // The advance passes the 20 ms mark where the re-armed timer would fire again, so a count
        // of 1 proves that its schedule was cancelled.
        EXPECT_EQ(Advance(100 * kMs), ZET_TIME_INFINITE);
        EXPECT_EQ(result, c.stopResult);
        EXPECT_EQ(p.fired, 1);
        EXPECT_FALSE(ZetTimerPending(&p.timer));
        EXPECT_EQ(p.timer.state, ZET_TIMER_STATE_STOPPED);
        EXPECT_TRUE(ZetTimerStart(&p.timer, 10 * kMs)) << "a restart after the callback works";
        Advance(100 * kMs);
        EXPECT_EQ(p.fired, 2);
    }
}

// The timer lives on the heap and is freed inside its own callback, so the
// sanitizers catch any later touch of it by the execute step.
TEST_F(TimerManager, DestroyFromOwnCallback) {
    struct Case {
        const char *name;
        bool restartFirst;
        bool stopFirst;
    };
    static const Case cases[] = {
        {"firing timer", false, false},
        {"re-armed timer", true, false},
        {"timer stopped inside the callback", false, true},
    };
    // The callback is handed over as a plain function pointer, so its lambda cannot capture; the
    // case and the counter travel through the timer's data instead.
    struct Context {
        const Case *c;
        int fired;
    };
    auto callback = [](ZetTimer *timer, void *data) {
        Context *context = static_cast<Context *>(data);
        ++context->fired;
        if (context->c->restartFirst) {
            // The new schedule is already due when the timer is destroyed. Unless the destruct
            // takes it out of the heap, the same step would go on to run a deleted timer.
            EXPECT_TRUE(ZetTimerStart(timer, -1)) << "due again in this very execute step";
        }
        if (context->c->stopFirst) {
            // False because the timer is firing and has nothing scheduled; the destruct that
            // follows must still work from the stopped state.
            EXPECT_FALSE(ZetTimerStop(timer));
        }
        ZetTimerDestruct(timer);
        // Destructing releases the timer from the manager but not its memory, so the state can be
        // read until the delete.
        EXPECT_EQ(timer->state, ZET_TIMER_STATE_DESTRUCTED);
        delete timer;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Context context{&c, 0};
        ZetTimer *timer = new ZetTimer;
        ASSERT_EQ(ZetTimerConstruct(timer, callback, &context, &manager_), timer);
        ASSERT_TRUE(ZetTimerStart(timer, 10 * kMs));
        EXPECT_EQ(Advance(100 * kMs), ZET_TIME_INFINITE);
        EXPECT_EQ(context.fired, 1);
        EXPECT_EQ(Scheduled(), 0u);
        // Counts the blocks as well as the schedule, because a block taken off the heap but never
        // freed would leave the line above satisfied.
        EXPECT_EQ(TimerBlocks(), 0u);
    }
}

TEST_F(TimerManager, IsRunningInCurrentThreadOnlyInsideItsCallback) {
    Probe p, other;
    Construct(p);
    Construct(other);
    std::vector<bool> seen;
    p.onFire = [&](Probe &self) {
        seen.push_back(ZetTimerIsRunningInCurrentThread(&self.timer));
        seen.push_back(ZetTimerIsRunningInCurrentThread(&other.timer));
        // Restarting must not end the running state, hence the third value is true. The 1000 ms
        // delay keeps this timer from firing again within the test.
        EXPECT_TRUE(ZetTimerStart(&self.timer, 1000 * kMs));
        seen.push_back(ZetTimerIsRunningInCurrentThread(&self.timer));
    };
    EXPECT_FALSE(ZetTimerIsRunningInCurrentThread(&p.timer));
    ASSERT_TRUE(ZetTimerStart(&p.timer, 10 * kMs));
    ASSERT_TRUE(ZetTimerStart(&other.timer, 20 * kMs));
    Advance(10 * kMs);
    // The other timer is pending but not in its callback, which gives the false in the middle:
    // being scheduled is not the same as running.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(ZetTimerIsRunningInCurrentThread(&p.timer));
}

TEST_F(TimerManager, StartVariantsReplaceCallbackOrDataOnlyWhenGiven) {
    // Static so that the lambda can count without capturing, which it needs to convert to a
    // function pointer. The reset below matters when the test is repeated in one process.
    static int otherFired;
    otherFired = 0;
    auto other = [](ZetTimer *, void *) { ++otherFired; };
    Probe p, q;
    Construct(p);
    Construct(q);
    ASSERT_TRUE(ZetTimerStartWithCallback(&p.timer, 10 * kMs, nullptr));
    Advance(10 * kMs);
    EXPECT_EQ(p.fired, 1) << "a null callback keeps the old one";
    ASSERT_TRUE(ZetTimerStartAbsoluteWithCallback(&p.timer, clock_.now() + 10 * kMs, other));
    Advance(10 * kMs);
    EXPECT_EQ(otherFired, 1);
    EXPECT_EQ(p.fired, 1);

    // Uses q because p has lost its probe callback by now. That callback follows its data pointer
    // straight away, so storing the null would crash here.
    ASSERT_TRUE(ZetTimerStartWithData(&q.timer, 10 * kMs, nullptr));
    Advance(10 * kMs);
    EXPECT_EQ(q.fired, 1) << "null data keeps the old data";
    ASSERT_TRUE(ZetTimerStartAbsoluteWithData(&q.timer, clock_.now() + 10 * kMs, &q));
    Advance(10 * kMs);
    EXPECT_EQ(q.fired, 2);
    EXPECT_EQ(q.timer.data, &q);
}

TEST_F(TimerManager, WakeUpOnlyForANewEarliestOutsideTheExecuteStep) {
    std::vector<ZetTime> wakeUps;
    // The callback notes each expiry it is told about, so the list shows both how often the
    // serving thread would be woken and for what time.
    ZetTimerManagerSetWakeUpCallback(
        &manager_, 0,
        [](ZetTimerManager *, void *data, ZetTime expiry) { static_cast<std::vector<ZetTime> *>(data)->push_back(expiry); },
        &wakeUps);
    Probe a, b, c;
    Construct(a);
    Construct(b);
    Construct(c);
    ZetTime start = clock_.now();
    ASSERT_TRUE(ZetTimerStart(&a.timer, 50 * kMs));
    ASSERT_TRUE(ZetTimerStart(&b.timer, 80 * kMs)); // not the earliest
    ASSERT_TRUE(ZetTimerStart(&b.timer, 20 * kMs)); // moved to the front
    // The start at 80 ms is missing because 50 ms was already the earliest. Moving b to 20 ms puts
    // it in front and reports again.
    EXPECT_EQ(wakeUps, (std::vector<ZetTime>{start + 50 * kMs, start + 20 * kMs}));

    wakeUps.clear();
    // c becomes the earliest at start + 21 ms, yet it is started from within the execute step. No
    // wake-up is sent, because the step looks for the next expiry itself before it returns.
    b.onFire = [&](Probe &) { EXPECT_TRUE(ZetTimerStart(&c.timer, 1 * kMs)); };
    EXPECT_EQ(Advance(20 * kMs), start + 21 * kMs) << "the serving thread learns it from the return value";
    EXPECT_TRUE(wakeUps.empty());
}

TEST_F(TimerManager, WakeTimeLineOnlyAfterAFiniteExpiry) {
    auto wakeLines = [&] {
        size_t n = 0;
        // Searching backwards from position 0 can match only at the start of the message, so this
        // adds 1 for each line that begins with the text.
        for (const auto &e : log_.entries())
            n += e.category == "ZetTimer" && e.message.rfind("Timer manager was woken", 0) == 0;
        return n;
    };
    Execute();
    Execute();
    EXPECT_EQ(wakeLines(), 0u) << "an empty slot asks for no time";
    Probe p;
    Construct(p);
    clock_.set(2000 * kMs);
    ASSERT_TRUE(ZetTimerStartAbsolute(&p.timer, 2000 * kMs + 5 * kMs));
    // Runs before the timer is due, so the slot returns 2005 ms as the time it wants to be called
    // again. Lateness in the next step is measured against that.
    Execute();
    log_.clear();
    // 1500 ns too late, which is 0.0015 ms and is printed as 0.001, cut and not rounded. The wake
    // time itself keeps all nine decimals: 2.005001500.
    clock_.set(2000 * kMs + 5 * kMs + 1500);
    Execute();
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Timer manager was woken 0.001 ms later than requested (requested "
                                             "2.005000000, woken at 2.005001500)"),
              1u);
}

TEST_F(TimerManager, FailedAllocationSchedulesNothing) {
    // Built with room for no timers, so the first start has to allocate twice, once for the heap
    // and once for the block. The two failures can then be caused one at a time.
    ZetTimerManager bare;
    ASSERT_EQ(ZetTimerManagerConstruct(&bare, 0, 1, allocator_), &bare) << "no heap storage yet";
    Probe p;
    p.clock = &clock_;
    // Called directly because the fixture's Construct would bind the timer to the other manager.
    ZetTimerConstruct(&p.timer, Probe::Callback, &p, &bare);
    allocator_.failNext(1); // the heap cannot grow
    EXPECT_FALSE(ZetTimerStart(&p.timer, 10 * kMs));
    allocator_.failNext(0);
    ASSERT_TRUE(ZetTimerStart(&p.timer, 10 * kMs));
    // The stop frees the block but the heap keeps its storage. The next start therefore allocates
    // only a block, and that is the allocation made to fail below.
    ASSERT_TRUE(ZetTimerStop(&p.timer));
    allocator_.failNext(1); // the block
    EXPECT_FALSE(ZetTimerStart(&p.timer, 10 * kMs));
    EXPECT_FALSE(ZetTimerPending(&p.timer));
    EXPECT_EQ(ZetTimerManagerGetTimerCount(&bare, 0), 0u);
    // The timer must leave the manager before the manager is destroyed. The probe's destructor
    // destructs it once more afterwards, so a repeated destruct has to do nothing.
    ZetTimerDestruct(&p.timer);
    ZetTimerManagerDestruct(&bare);
}

TEST_F(TimerManager, TimersBindToSlotsRoundRobin) {
    ZetTimerManager three;
    ASSERT_EQ(ZetTimerManagerConstruct(&three, 2, 3, allocator_), &three);
    // This manager does not belong to the fixture, so without the attach it would not follow the
    // clock that the test moves.
    clock_.attach(&three);
    Probe p[4];
    for (Probe &probe : p) {
        ZetTimerConstruct(&probe.timer, Probe::Callback, &probe, &three);
        ASSERT_TRUE(ZetTimerStart(&probe.timer, 10 * kMs));
    }
    // Slots are handed out in construction order, so four timers over three slots land in 0, 1, 2
    // and 0 again.
    EXPECT_EQ(ZetTimerManagerGetTimerCount(&three, 0), 2u);
    EXPECT_EQ(ZetTimerManagerGetTimerCount(&three, 1), 1u);
    EXPECT_EQ(ZetTimerManagerGetTimerCount(&three, 2), 1u);
    clock_.set(clock_.now() + 10 * kMs);
    EXPECT_EQ(ZetTimerManagerExecute(&three, 1), ZET_TIME_INFINITE);
    EXPECT_EQ(p[1].fired, 1);
    EXPECT_EQ(p[0].fired + p[2].fired + p[3].fired, 0) << "a slot runs only its own timers";
    // Serves the remaining slots too. Slot 1 has nothing left to run, so p[1] stays at one firing
    // while the other three catch up.
    ZetTimerManagerRunDue(&three);
    for (Probe &probe : p) {
        EXPECT_EQ(probe.fired, 1);
        ZetTimerDestruct(&probe.timer);
    }
    ZetTimerManagerDestruct(&three);
}

// No slots at all is refused, and so is a construct whose first allocation fails. Neither may
// leave a block behind, and since construction failed the manager is not destructed here.
TEST(TimerManagerConstruct, FailuresLeaveNothingBuilt) {
    ZetTestAllocator allocator;
    ZetTimerManager manager;
    EXPECT_EQ(ZetTimerManagerConstruct(&manager, 16, 0, allocator), nullptr);
    allocator.failNext(1);
    EXPECT_EQ(ZetTimerManagerConstruct(&manager, 16, 2, allocator), nullptr);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

} // namespace
