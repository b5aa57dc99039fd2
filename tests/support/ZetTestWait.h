// Waiting for what another thread does: the condition is tested again and
// again (yielding, never sleeping) until it holds or a generous bound passes,
// so a loaded machine is not a failure and a lost event is not a hang.
#pragma once

#include <chrono>
#include <thread>

inline constexpr std::chrono::milliseconds kZetTestWaitBound{60000};

// True once done() holds; false when the bound passed first.
template <typename Done> bool ZetTestWaitUntil(Done done, std::chrono::milliseconds bound = kZetTestWaitBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return done();
        std::this_thread::yield();
    }
    return true;
}
