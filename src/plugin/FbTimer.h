// The kit's timer: each timer waits on a thread of its own and runs its
// callback there, once, or every period when recursive. The wait reads the
// clock it was given (the host's page clock), so a host with a clock of its
// own wakes the timers through clockAdvanced. Stopping or destroying a timer
// cancels a pending wait and waits for a running callback to end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace FB {

class Timer {
public:
    using Callback = std::function<void()>;
    using Clock = std::function<uint64_t()>; // milliseconds, monotonic

    static std::shared_ptr<Timer> getTimer(uint64_t periodMs, bool recursive, Callback callback, Clock clock);
    Timer(uint64_t periodMs, bool recursive, Callback callback, Clock clock);
    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    // Starts the wait from now; a running wait is cancelled first. False when the thread cannot start.
    bool start();
    void stop();
    // Makes every waiting timer read its clock again.
    static void clockAdvanced();

private:
    void run(uint64_t deadline);
    void wake();

    const uint64_t periodMs_;
    const bool recursive_;
    const Callback callback_;
    const Clock clock_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopped_ = true;
    std::thread thread_;
};
using TimerPtr = std::shared_ptr<Timer>;

} // namespace FB
