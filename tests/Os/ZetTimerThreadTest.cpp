// Timers touched from other threads while their callback runs, and the timer
// thread pool. Threads meet through gates and the timer's own log lines; no
// test sleeps or measures time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetThread.h"
#include "Os/ZetTimer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

constexpr ZetTime kMs = 1000000;

class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

std::string Pointer(const char *format, const void *p) {
    char text[64];
    snprintf(text, sizeof(text), format, p);
    return text;
}

// Spins until the timer module has logged the line: the other thread is then
// parked on the slot condition.
void WaitForLine(const ZetLogCapture &log, const std::string &message) {
    while (log.count(ZET_LOG_LEVEL_DEBUG, message) == 0)
        std::this_thread::yield();
}

// A callback that holds its serving thread until released.
struct BlockingTimer {
    ZetTimer timer{};
    Gate entered;
    Gate release;
    std::atomic<bool> finished{false};
    std::atomic<int> fired{0};
    bool rearm = false;

    static void Callback(ZetTimer *timer, void *data) {
        BlockingTimer &self = *static_cast<BlockingTimer *>(data);
        ++self.fired;
        if (self.rearm && self.fired == 1) {
            EXPECT_TRUE(ZetTimerStart(timer, 500 * kMs));
        }
        self.entered.open();
        self.release.wait();
        self.finished = true;
    }
};

class TimerThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetTimerInitialize());
        ASSERT_TRUE(timers_.constructed());
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    ZetTestTimerManager timers_{allocator_};
    ZetTestClock &clock_ = timers_.clock();
    ZetTimerManager &manager_ = *timers_.get();
};

// Another thread stops, destroys or restarts a timer whose callback is running
// on the serving thread: it returns only after the callback has, and a start
// from a third thread while a stop waits fails.
TEST_F(TimerThreads, OtherThreadWaitsForARunningCallback) {
    enum Operation { STOP, DESTRUCT, RESTART };
    struct Case {
        const char *name;
        Operation operation;
        bool rearm;
        const char *waitLine;
    };
    const Case cases[] = {
        {"stop", STOP, false, "Stop Wait: %p"},
        {"stop of a timer its callback re-armed", STOP, true, "Stop Wait: %p"},
        {"destruct", DESTRUCT, false, "Stop Wait: %p"},
        {"restart", RESTART, false, "Reset Wait: %p"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        BlockingTimer t;
        t.rearm = c.rearm;
        ASSERT_TRUE(ZetTimerConstruct(&t.timer, BlockingTimer::Callback, &t, &manager_));
        ASSERT_TRUE(ZetTimerStart(&t.timer, 10 * kMs));
        clock_.set(clock_.now() + 10 * kMs);

        std::thread serving([&] { ZetTimerManagerExecute(&manager_, 0); });
        t.entered.wait();
        ZetBool result = ZET_FALSE;
        bool finishedFirst = false;
        std::thread other([&] {
            switch (c.operation) {
            case STOP:
                result = ZetTimerStop(&t.timer);
                break;
            case DESTRUCT:
                ZetTimerDestruct(&t.timer);
                result = ZET_TRUE;
                break;
            case RESTART:
                result = ZetTimerStart(&t.timer, 20 * kMs);
                break;
            }
            finishedFirst = t.finished;
        });
        WaitForLine(log_, Pointer(c.waitLine, &t.timer));
        if (c.operation != RESTART) {
            EXPECT_FALSE(ZetTimerStart(&t.timer, 1 * kMs)) << "a start during a stop fails";
        }
        t.release.open();
        other.join();
        serving.join();

        EXPECT_TRUE(result);
        EXPECT_TRUE(finishedFirst) << "returned while the callback was still running";
        if (c.operation == RESTART) {
            EXPECT_TRUE(ZetTimerPending(&t.timer));
            ZetTime restartedAt = clock_.now();
            EXPECT_EQ(ZetTimerManagerExecute(&manager_, 0), restartedAt + 20 * kMs);
        } else {
            EXPECT_FALSE(ZetTimerPending(&t.timer));
        }
        t.release.open();
        clock_.advance(&manager_, 1000 * kMs);
        EXPECT_EQ(t.fired, c.operation == RESTART ? 2 : 1);
        ZetTimerDestruct(&t.timer);
        EXPECT_EQ(ZetTimerManagerGetTimerCount(&manager_, 0), 0u);
    }
}

// Only a start on the serving thread itself may skip the wake-up while the
// execute step runs; a start from elsewhere must wake the serving thread.
TEST_F(TimerThreads, StartFromAnotherThreadDuringExecuteWakesTheServingThread) {
    std::vector<ZetTime> wakeUps; // written under the slot mutex
    ZetTimerManagerSetWakeUpCallback(
        &manager_, 0,
        [](ZetTimerManager *, void *data, ZetTime expiry) {
            static_cast<std::vector<ZetTime> *>(data)->push_back(expiry);
        },
        &wakeUps);
    BlockingTimer t;
    ZetTimer other;
    ASSERT_TRUE(ZetTimerConstruct(&t.timer, BlockingTimer::Callback, &t, &manager_));
    ASSERT_TRUE(ZetTimerConstruct(&other, [](ZetTimer *, void *) {}, nullptr, &manager_));
    ASSERT_TRUE(ZetTimerStart(&t.timer, 10 * kMs));
    clock_.set(clock_.now() + 10 * kMs);
    wakeUps.clear();

    std::thread serving([&] { ZetTimerManagerExecute(&manager_, 0); });
    t.entered.wait();
    ASSERT_TRUE(ZetTimerStart(&other, 5 * kMs));
    t.release.open();
    serving.join();
    EXPECT_EQ(wakeUps, std::vector<ZetTime>{clock_.now() + 5 * kMs});
    ZetTimerDestruct(&other);
    ZetTimerDestruct(&t.timer);
}

// Fires on the pool's threads: counts down and notes the thread's name.
struct PoolProbe {
    ZetTimer timer{};
    std::function<void()> onFire;
    static void Callback(ZetTimer *, void *data) { static_cast<PoolProbe *>(data)->onFire(); }
};

TEST(TimerThreadPool, EachSlotRunsOnItsOwnNamedThread) {
    ZetLogCapture log("info");
    ASSERT_TRUE(ZetTimerInitialize());
    ZetTestAllocator allocator;
    ZetTimerThreadPool pool;
    ASSERT_EQ(ZetTimerThreadPoolConstruct(&pool, "TimerPool", 0, 3, allocator), &pool);
    std::mutex mutex;
    std::set<std::string> names;
    Gate allFired;
    PoolProbe probes[3];
    for (PoolProbe &p : probes) {
        p.onFire = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            names.insert(ZetThreadGetName(ZetThreadGetCurrent()));
            if (names.size() == 3)
                allFired.open();
        };
        ASSERT_TRUE(ZetTimerConstruct(&p.timer, PoolProbe::Callback, &p, ZetTimerThreadPoolGetTimerManager(&pool)));
        ASSERT_TRUE(ZetTimerStart(&p.timer, 1 * kMs));
    }
    allFired.wait();
    EXPECT_EQ(names, (std::set<std::string>{"TimerPool-0", "TimerPool-1", "TimerPool-2"}));
    for (PoolProbe &p : probes)
        ZetTimerDestruct(&p.timer);
    ZetTimerThreadPoolStop(&pool);
    ZetTimerThreadPoolDestruct(&pool);
}

// The slot thread waits for a timer an hour away; a new earlier timer must
// wake it. Were the wake-up lost, the test would hang rather than pass.
TEST(TimerThreadPool, NewEarlierTimerWakesTheSlotThread) {
    ZetLogCapture log("info");
    ASSERT_TRUE(ZetTimerInitialize());
    ZetTestAllocator allocator;
    ZetTimerThreadPool pool;
    ASSERT_EQ(ZetTimerThreadPoolConstruct(&pool, "Wake", 0, 1, allocator), &pool);
    ZetTimerManager *manager = ZetTimerThreadPoolGetTimerManager(&pool);
    PoolProbe far, first, early;
    Gate firstFired, earlyFired;
    far.onFire = [] { ADD_FAILURE() << "fired an hour early"; };
    first.onFire = [&] { firstFired.open(); };
    early.onFire = [&] { earlyFired.open(); };
    for (PoolProbe *p : {&far, &first, &early})
        ASSERT_TRUE(ZetTimerConstruct(&p->timer, PoolProbe::Callback, p, manager));
    ASSERT_TRUE(ZetTimerStart(&far.timer, 3600 * 1000 * kMs));
    ASSERT_TRUE(ZetTimerStart(&first.timer, 1 * kMs));
    firstFired.wait(); // the thread now heads for the far timer
    ASSERT_TRUE(ZetTimerStart(&early.timer, 1 * kMs));
    earlyFired.wait();
    for (PoolProbe *p : {&far, &first, &early})
        ZetTimerDestruct(&p->timer);
    ZetTimerThreadPoolDestruct(&pool);
}

TEST(TimerThreadPool, StopsBeforeAnyTimerAndFailsCleanly) {
    ZetLogCapture log("info");
    ASSERT_TRUE(ZetTimerInitialize());
    ZetTestAllocator allocator;
    ZetTimerThreadPool pool;
    ASSERT_EQ(ZetTimerThreadPoolConstruct(&pool, "Idle", 0, 2, allocator), &pool);
    ZetTimerThreadPoolStop(&pool);
    ZetTimerThreadPoolDestruct(&pool);

    allocator.failNext(1);
    EXPECT_EQ(ZetTimerThreadPoolConstruct(&pool, "Idle", 0, 2, allocator), nullptr);
    EXPECT_EQ(ZetTimerThreadPoolConstruct(&pool, "Idle", 0, 0, allocator), nullptr);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

} // namespace
