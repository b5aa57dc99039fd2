// The socket/timer loop. Lock order: the timer slot's mutex (held while the
// manager calls the wake-up callback), then the loop lock, then the engine's.
#include "transport/ZetSocketTimerLoop.h"

#include "transport/ZetTransportLog.h"

namespace {

enum : int32_t { kConstructed = 0, kRunning = 1, kStopRequested = 2, kStopped = 3 };

void OnWakeUp(ZetTimerManager *, void *data, ZetTime expiry) {
    auto *loop = static_cast<ZetSocketTimerLoop *>(data);
    ZetMutexLock(&loop->lock);
    loop->nextExpiry = expiry;
    ZetSocketEngineUserWakeup(&loop->socketEngine);
    ZetMutexUnlock(&loop->lock);
}

} // namespace

int32_t ZetSocketTimerLoopExecute(ZetThread *, void *argument) {
    auto *loop = static_cast<ZetSocketTimerLoop *>(argument);
    ZetMutexLock(&loop->lock);
    if (loop->state != kStopRequested) {
        loop->state = kRunning;
        ZetMutexUnlock(&loop->lock);
        ZetTime next = ZetTimerManagerExecute(&loop->timerManager, 0);
        ZetMutexLock(&loop->lock);
        while (loop->state != kStopRequested) {
            loop->nextExpiry = next;
            ZetMutexUnlock(&loop->lock);
            const int32_t r = ZetSocketEngineExecute(&loop->socketEngine, next);
            ZetMutexLock(&loop->lock);
            if (r == ZET_SOCKET_ENGINE_DESTRUCTED) {
                ZET_LOG_ERROR(gZetTransportLogCategory, "ZetSocketEngine destructed out from underneath ZetSocketTimerLoop");
                break;
            }
            if (loop->state == kStopRequested)
                break;
            next = loop->nextExpiry; // the wake-up callback may have lowered it
            ZetMutexUnlock(&loop->lock);
            if (r != ZET_SOCKET_ENGINE_NORMAL || ZetTimerManagerGetTime(&loop->timerManager) >= next)
                next = ZetTimerManagerExecute(&loop->timerManager, 0);
            ZetMutexLock(&loop->lock);
        }
    }
    loop->state = kStopped;
    ZetMutexUnlock(&loop->lock);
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
    ZetMutexLock(&loop->lock);
    if (loop->state != kStopped) {
        loop->state = kStopRequested;
        ZetSocketEngineUserWakeup(&loop->socketEngine);
    }
    ZetMutexUnlock(&loop->lock);
    ZetThreadJoin(&loop->thread);
}

void ZetSocketTimerLoopDestruct(ZetSocketTimerLoop *loop) {
    ZetMutexLock(&loop->lock);
    const bool stopped = loop->state == kStopped;
    ZetMutexUnlock(&loop->lock);
    if (!stopped)
        ZetSocketTimerLoopStop(loop);
    ZetThreadDestruct(&loop->thread);
    ZetTimerManagerDestruct(&loop->timerManager);
    ZetSocketEngineDestruct(&loop->socketEngine);
    ZetMutexDestruct(&loop->lock);
}

ZetSocketEngine *ZetSocketTimerLoopGetSocketEngine(ZetSocketTimerLoop *loop) { return &loop->socketEngine; }

ZetTimerManager *ZetSocketTimerLoopGetTimerManager(ZetSocketTimerLoop *loop) { return &loop->timerManager; }
