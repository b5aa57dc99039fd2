// The conference-server library's one-shot timer: a heap-allocated ZetTimer
// that remembers its allocator. Owners create one when a time-out starts and
// destroy it once it has fired or been cancelled.
#pragma once

#include "Os/ZetTimer.h"

// Starts with the timer, so a ZetCsTimer * is usable as a ZetTimer * (start and
// stop it with ZetTimerStart/ZetTimerStop) and a callback may cast back.
typedef struct ZetCsTimer {
    ZetTimer timer;
    ZetAllocator *allocator;
} ZetCsTimer;

// Null, with nothing allocated, when callback, manager or allocator is missing
// or the record cannot be made. The timer is not started.
ZetCsTimer *ZetCsTimerCreate(ZetTimerCallback callback, void *data, ZetTimerManager *manager,
                             ZetAllocator *allocator);
// Stops the timer, waits for its callback running on another thread and frees
// the record. Allowed from inside the timer's own callback; null does nothing.
void ZetCsTimerDestroy(ZetCsTimer *timer);
