// Timers on threads of their own. The registry lets a host clock wake every
// waiting timer; lock order: registry, then one timer's lock.
#include "plugin/FbTimer.h"

#include <chrono>
#include <set>

namespace FB {
namespace {

std::mutex &RegistryLock() {
    static std::mutex lock;
    return lock;
}
std::set<Timer *> &Registry() {
    static std::set<Timer *> timers;
    return timers;
}

// The real wait is bounded so that a host clock that runs faster than real
// time is read again without a wake-up.
constexpr uint64_t kLongestRealWaitMs = 1000;

} // namespace

std::shared_ptr<Timer> Timer::getTimer(uint64_t periodMs, bool recursive, Callback callback, Clock clock) {
    return std::make_shared<Timer>(periodMs, recursive, std::move(callback), std::move(clock));
}

Timer::Timer(uint64_t periodMs, bool recursive, Callback callback, Clock clock)
    : periodMs_(periodMs), recursive_(recursive), callback_(std::move(callback)), clock_(std::move(clock)) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry().insert(this);
}

Timer::~Timer() {
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        Registry().erase(this);
    }
    stop();
}

bool Timer::start() {
    stop();
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = false;
    const uint64_t deadline = clock_() + periodMs_;
    try {
        thread_ = std::thread([this, deadline] { run(deadline); });
    } catch (const std::system_error &) {
        stopped_ = true;
        return false;
    }
    return true;
}

void Timer::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
        thread = std::move(thread_);
    }
    changed_.notify_all();
    if (!thread.joinable())
        return;
    // A callback that drops the last reference to its own timer cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

void Timer::clockAdvanced() {
    std::lock_guard<std::mutex> guard(RegistryLock());
    for (Timer *timer : Registry())
        timer->wake();
}

void Timer::wake() {
    // Taking the lock orders the wake after a waiter's clock read.
    { std::lock_guard<std::mutex> guard(lock_); }
    changed_.notify_all();
}

void Timer::run(uint64_t deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        uint64_t now = clock_();
        while (!stopped_ && now < deadline) {
            const uint64_t wait = std::min(deadline - now, kLongestRealWaitMs);
            changed_.wait_for(guard, std::chrono::milliseconds(wait));
            now = clock_();
        }
        if (stopped_)
            return;
        guard.unlock();
        callback_();
        guard.lock();
        if (!recursive_ || stopped_)
            return;
        deadline += periodMs_;
    }
}

} // namespace FB
