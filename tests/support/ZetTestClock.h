// A hand-moved monotonic clock for timer managers. Attach it to a manager and
// move it with advance(): due timers run on the calling thread, each at its own
// expiry and in expiry order, so time-driven code is tested without sleeping.
// driveMonotonicTime() makes it the process-wide ZetTimeGetCurrentMonotonicTime
// too, for objects that read "now" without a timer manager (one clock at a time).
#pragma once

#include <algorithm>
#include <atomic>

#include "Os/ZetTime.h"
#include "Os/ZetTimer.h"

class ZetTestClock {
  public:
    // Far from 0, which timers take as "no time".
    static constexpr ZetTime kStart = 1000 * 1000000000LL;

    explicit ZetTestClock(ZetTime start = kStart) : now_(start) {}
    ~ZetTestClock() {
        if (drivesMonotonicTime_)
            ZetTimeSetMonotonicClock(nullptr, nullptr);
    }
    ZetTestClock(const ZetTestClock &) = delete;
    ZetTestClock &operator=(const ZetTestClock &) = delete;

    // The manager reads this clock from now on; attach before starting timers
    // and keep the clock alive while the manager uses it.
    void attach(ZetTimerManager *manager) { ZetTimerManagerSetClock(manager, Read, this); }
    // ZetTimeGetCurrentMonotonicTime reads this clock until it is destroyed.
    void driveMonotonicTime() {
        ZetTimeSetMonotonicClock(Read, this);
        drivesMonotonicTime_ = true;
    }

    ZetTime now() const { return now_.load(); }
    // Moves the clock without running anything.
    void set(ZetTime time) { now_.store(time); }

    // Moves the clock forward by delta, stopping at every expiry on the way to
    // run what is due; returns the next expiry after the new time, or
    // ZET_TIME_INFINITE.
    ZetTime advance(ZetTimerManager *manager, ZetTime delta) {
        ZetTime target = now() + delta;
        for (ZetTime next = ZetTimerManagerRunDue(manager); next != ZET_TIME_INFINITE && next <= target;
             next = ZetTimerManagerRunDue(manager))
            set(std::max(next, now())); // never backwards
        set(target);
        return ZetTimerManagerRunDue(manager);
    }

  private:
    static ZetTime Read(void *context) { return static_cast<ZetTestClock *>(context)->now(); }

    std::atomic<ZetTime> now_;
    bool drivesMonotonicTime_ = false;
};

// A timer manager on its own test clock, for tests of code that takes a
// ZetTimerManager: no thread serves it; advance() runs what falls due.
class ZetTestTimerManager {
  public:
    explicit ZetTestTimerManager(ZetAllocator *allocator, ZetUint slots = 1) {
        constructed_ = ZetTimerManagerConstruct(&manager_, 16, slots, allocator) != nullptr;
        if (constructed_)
            clock_.attach(&manager_);
    }
    ~ZetTestTimerManager() {
        if (constructed_)
            ZetTimerManagerDestruct(&manager_);
    }
    ZetTestTimerManager(const ZetTestTimerManager &) = delete;
    ZetTestTimerManager &operator=(const ZetTestTimerManager &) = delete;

    bool constructed() const { return constructed_; }
    ZetTimerManager *get() { return &manager_; }
    operator ZetTimerManager *() { return get(); }
    ZetTestClock &clock() { return clock_; }
    ZetTime now() const { return clock_.now(); }
    ZetTime advance(ZetTime delta) { return clock_.advance(&manager_, delta); }

  private:
    ZetTestClock clock_;
    ZetTimerManager manager_{};
    bool constructed_ = false;
};
