// The platform-independent half of threads: the process-wide thread-exit
// callback list (its own lock; callbacks run from a copy, outside the lock),
// the current-thread slot and names.
#include "Os/ZetThread.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "Os/ZetThreadPrivate.h"

namespace {

// An entry is identified by callback and key together, so one function can be registered several
// times under different keys.
struct ExitCallback {
    ZetThreadExitCallback callback;
    uint32_t key;
    bool operator==(const ExitCallback &) const = default;
};

std::mutex gExitLock;
std::vector<ExitCallback> gExitCallbacks;
// Each thread has its own slot, null until ZetThreadSetCurrent is called on that thread.
thread_local ZetThread *gCurrentThread = nullptr;

} // namespace

ZetBool ZetThreadInitialize(void) { return ZET_TRUE; }

void ZetThreadUninitialize(void) {
    std::lock_guard<std::mutex> lock(gExitLock);
    // Swapping with an empty temporary also frees the storage, which clear() would keep.
    std::vector<ExitCallback>().swap(gExitCallbacks);
}

ZetThread *ZetThreadGetCurrent(void) { return gCurrentThread; }

void ZetThreadSetCurrent(ZetThread *thread) { gCurrentThread = thread; }

const char *ZetThreadGetName(const ZetThread *thread) { return thread != nullptr ? thread->name : "unknown"; }

ZetBool ZetThreadAddExitCallback(ZetThreadExitCallback callback, uint32_t key) {
    const ExitCallback node{callback, key};
    std::lock_guard<std::mutex> lock(gExitLock);
    // A repeated registration succeeds without a second entry, so a single removal undoes it
    // however often it was added.
    if (std::find(gExitCallbacks.begin(), gExitCallbacks.end(), node) != gExitCallbacks.end()) {
        return ZET_TRUE;
    }
    try {
        // If growing the vector fails, push_back leaves the list unchanged.
        gExitCallbacks.push_back(node);
    } catch (const std::bad_alloc &) {
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetThreadRemoveExitCallback(ZetThreadExitCallback callback, uint32_t key) {
    std::lock_guard<std::mutex> lock(gExitLock);
    const auto removed = std::erase(gExitCallbacks, ExitCallback{callback, key});
    return removed > 0 ? ZET_TRUE : ZET_FALSE;
}

// Running from a copy lets a callback add or remove entries without deadlocking on gExitLock. The
// current run does not see such changes, so a callback just removed can still be called by a
// thread that had already copied the list.
void ZetThreadRunExitCallbacks(ZetThread *thread) {
    std::vector<ExitCallback> copy;
    {
        std::lock_guard<std::mutex> lock(gExitLock);
        try {
            copy = gExitCallbacks;
        } catch (const std::bad_alloc &) {
            return;
        }
    }
    for (const ExitCallback &node : copy) {
        node.callback(thread, node.key);
    }
}

// Both ends of the range are special: with limits -3 and 3, priority 3 becomes time critical and
// -3 idle, while 2 passes through unchanged.
int32_t ZetThreadMapPriority(int32_t priority, int32_t minimum, int32_t maximum) {
    if (priority <= minimum) {
        return ZET_THREAD_PRIORITY_IDLE;
    }
    if (priority >= maximum) {
        return ZET_THREAD_PRIORITY_TIME_CRITICAL;
    }
    return priority;
}
