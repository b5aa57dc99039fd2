// The thread on which network and timer callbacks run: it alternates one
// timer manager (one slot) with one socket engine, waiting in the engine until
// the earliest timer is due or a socket event arrives. A timer that becomes
// the earliest from another thread shortens the wait through the manager's
// wake-up callback. Stop and destruct join the thread: never call them on it.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetThread.h"
#include "Os/ZetTimer.h"
#include "transport/ZetSocketEngine.h"

typedef struct ZetSocketTimerLoop {
    ZetMutex lock; // guards nextExpiry and state
    ZetSocketEngine socketEngine;
    ZetTimerManager timerManager;
    ZetThread thread;
    ZetTime nextExpiry;
    int32_t state; // 0 constructed, 1 running, 2 stop requested, 3 stopped
} ZetSocketTimerLoop;

// Builds everything and starts the thread; null with nothing left on failure.
ZetSocketTimerLoop *ZetSocketTimerLoopConstruct(ZetSocketTimerLoop *loop, const char *threadName, int32_t priority,
                                                ZetAllocator *allocator);
void ZetSocketTimerLoopDestruct(ZetSocketTimerLoop *loop);
// Requests the stop and waits for the thread to end.
void ZetSocketTimerLoopStop(ZetSocketTimerLoop *loop);
ZetSocketEngine *ZetSocketTimerLoopGetSocketEngine(ZetSocketTimerLoop *loop);
ZetTimerManager *ZetSocketTimerLoopGetTimerManager(ZetSocketTimerLoop *loop);
// The thread body.
int32_t ZetSocketTimerLoopExecute(ZetThread *thread, void *loop);
