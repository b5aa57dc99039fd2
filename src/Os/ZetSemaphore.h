// Semaphores with nanosecond timeouts measured on the monotonic clock, so a
// change of the wall clock never stretches or cuts a wait. ZetSemaphore is a
// wake-up signal (maximum count 1: releases before a wait leave one signal); a
// counting semaphore (maximum 32768) is the same record waited on the same way.
#pragma once

#include <pthread.h>

#include "Os/ZetTypes.h"

#define ZET_SEMAPHORE_MAXIMUM_COUNT 32768

typedef struct ZetSemaphore {
    pthread_mutex_t mutex;
    pthread_cond_t signalled; // bound to CLOCK_MONOTONIC
    uint32_t count;
    uint32_t maximum;
} ZetSemaphore;

// Count 0, maximum 1.
ZetSemaphore *ZetSemaphoreConstruct(ZetSemaphore *semaphore);
// Maximum 32768; null for an initial count outside 0..32768.
ZetSemaphore *ZetCountingSemaphoreConstruct(ZetSemaphore *semaphore, int32_t initialCount);
void ZetSemaphoreDestruct(ZetSemaphore *semaphore);

// Waits up to the timeout rounded up to whole milliseconds; ZET_TIME_INFINITE
// (or a timeout of 2^32 - 1 ms or more) waits without limit. ZET_TRUE only
// when the semaphore was signalled.
ZetBool ZetSemaphoreWait(ZetSemaphore *semaphore, ZetTime timeout);
// The deadline is on the monotonic clock; 0 or a past deadline only polls.
ZetBool ZetSemaphoreWaitUntil(ZetSemaphore *semaphore, ZetTime deadline);
// The rounding both waits use: whole milliseconds rounded up, 0 for a
// duration not above 0, 0xFFFFFFFF (no limit) from 2^32 - 1 ms on.
uint32_t ZetSemaphoreTimeoutToMilliseconds(ZetTime duration);
// Adds one to the count unless it is at its maximum; always ZET_TRUE.
ZetBool ZetSemaphoreRelease(ZetSemaphore *semaphore);
