// The socket/timer loop. Lock order: the timer slot's mutex (held while the
// manager calls the wake-up callback), then the loop lock, then the engine's.
#include "transport/ZetSocketTimerLoop.h"

#include "transport/ZetTransportLog.h"

namespace {

// Runs a socket engine and a timer manager in turn on one thread. The thread body holds the loop
// lock while it looks at state and nextExpiry and gives it up around each engine or manager call.
// OnWakeUp may come from another thread, lowers nextExpiry and wakes the engine. Stop sets the
// state under the same lock, wakes the engine and joins.
enum : int32_t { kConstructed = 0, kRunning = 1, kStopRequested = 2, kStopped = 3 };

void OnWakeUp(ZetTimerManager *, void *data, ZetTime expiry) {
    auto *loop = static_cast<ZetSocketTimerLoop *>(data);
    ZetMutexGuard guard(&loop->lock);
    loop->nextExpiry = expiry;
    ZetSocketEngineUserWakeup(&loop->socketEngine);
}

} // namespace

int32_t ZetSocketTimerLoopExecute(ZetThread *, void *argument) {
    auto *loop = static_cast<ZetSocketTimerLoop *>(argument);
    ZetMutexGuard guard(&loop->lock);
    // A stop may be requested before the thread first gets the lock; the loop is then skipped and
    // the state goes straight to stopped.
    if (loop->state != kStopRequested) {
        loop->state = kRunning;
        ZetTime next;
        {
            // The manager calls OnWakeUp with its slot mutex held, and that callback takes the
            // loop lock. Keeping the lock here would reverse the order and could deadlock.
            ZetMutexUnlockedScope run(guard);
            next = ZetTimerManagerExecute(&loop->timerManager, 0);
        }
        while (loop->state != kStopRequested) {
            loop->nextExpiry = next;
            ZetSocketEngineResult r;
            {
                ZetMutexUnlockedScope run(guard);
                r = ZetSocketEngineExecute(&loop->socketEngine, next);
            }
            if (r == ZET_SOCKET_ENGINE_DESTRUCTED) {
                ZET_LOG_ERROR(gZetTransportLogCategory, "ZetSocketEngine destructed out from underneath ZetSocketTimerLoop");
                break;
            }
            if (loop->state == kStopRequested)
                break;
            next = loop->nextExpiry; // the wake-up callback may have lowered it
            // Lasts to the end of the loop body, so the lock is held again when the while
            // condition reads state.
            ZetMutexUnlockedScope run(guard);
            // Timers run when the engine returned for anything but a normal pass or when the
            // expiry is reached. With next at 500 and a time of 480, a normal pass goes straight
            // back to waiting.
            if (r != ZET_SOCKET_ENGINE_NORMAL || ZetTimerManagerGetTime(&loop->timerManager) >= next)
                next = ZetTimerManagerExecute(&loop->timerManager, 0);
        }
    }
    loop->state = kStopped;
    return 0;
}

ZetSocketTimerLoop *ZetSocketTimerLoopConstruct(ZetSocketTimerLoop *loop, const char *threadName, int32_t priority,
                                                ZetAllocator *allocator) {
    if (ZetMutexConstruct(&loop->lock) == nullptr)
        return nullptr;
    if (ZetSocketEngineConstruct(&loop->socketEngine, allocator) == nullptr) {
        ZetMutexDestruct(&loop->lock);
        return nullptr;
    }
    if (ZetTimerManagerConstruct(&loop->timerManager, 16, 1, allocator) == nullptr) {
        ZetSocketEngineDestruct(&loop->socketEngine);
        ZetMutexDestruct(&loop->lock);
        return nullptr;
    }
    if (ZetThreadConstruct(&loop->thread, threadName, priority, 0, ZetSocketTimerLoopExecute, loop) == nullptr) {
        ZetTimerManagerDestruct(&loop->timerManager);
        ZetSocketEngineDestruct(&loop->socketEngine);
        ZetMutexDestruct(&loop->lock);
        return nullptr;
    }
    // Set before ZetThreadStart, because the new thread reads state at once.
    loop->nextExpiry = ZET_TIME_INFINITE;
    loop->state = kConstructed;
    ZetTimerManagerSetWakeUpCallback(&loop->timerManager, 0, OnWakeUp, loop);
    if (!ZetThreadStart(&loop->thread)) {
        ZetThreadDestruct(&loop->thread);
        ZetTimerManagerDestruct(&loop->timerManager);
        ZetSocketEngineDestruct(&loop->socketEngine);
        ZetMutexDestruct(&loop->lock);
        return nullptr;
    }
    return loop;
}

void ZetSocketTimerLoopStop(ZetSocketTimerLoop *loop) {
    {
        ZetMutexGuard guard(&loop->lock);
        if (loop->state != kStopped) {
            loop->state = kStopRequested;
            ZetSocketEngineUserWakeup(&loop->socketEngine);
        }
    }
    // Joined after the guard is gone, since the thread needs the lock to record that it stopped.
    ZetThreadJoin(&loop->thread);
}

void ZetSocketTimerLoopDestruct(ZetSocketTimerLoop *loop) {
    bool stopped;
    {
        ZetMutexGuard guard(&loop->lock);
        stopped = loop->state == kStopped;
    }
    if (!stopped)

        ZetSocketTimerLoopStop(loop);
    ZetThreadDestruct(&loop->thread);
    ZetTimerManagerDestruct(&loop->timerManager);
    ZetSocketEngineDestruct(&loop->socketEngine);
    ZetMutexDestruct(&loop->lock);
}

ZetSocketEngine *ZetSocketTimerLoopGetSocketEngine(ZetSocketTimerLoop *loop) { return &loop->socketEngine; }

ZetTimerManager *ZetSocketTimerLoopGetTimerManager(ZetSocketTimerLoop *loop) { return &loop->timerManager; }
