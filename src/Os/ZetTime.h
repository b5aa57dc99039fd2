// Clocks and calendar time. ZetTime is signed 64-bit nanoseconds: monotonic
// time for scheduling and timeouts, wall time (since 1970-01-01 UTC) for stamps.
// None of these take a lock; the monotonic clock needs ZetTimeInitialize first.
// Tests may replace the monotonic clock process-wide (ZetTimeSetMonotonicClock),
// so that objects without a timer manager see the same virtual time as timers.
#pragma once

#include "Os/ZetTypes.h"

// A calendar time in the fields of the system's broken-down time.
typedef struct ZetGregorianTime {
    int32_t year;         // e.g. 2024
    int32_t month;        // 1 to 12
    int32_t dayOfWeek;    // 0 (Sunday) to 6
    int32_t day;          // 1 to 31
    int32_t hour;         // 0 to 23
    int32_t minute;       // 0 to 59
    int32_t second;       // 0 to 59 (60 on a leap second)
    int32_t milliseconds; // 0 to 999
} ZetGregorianTime;

// Base-layer row: checks that the monotonic clock can be read.
ZetBool ZetTimeInitialize(void);

// The test clock while one is set, else the system's monotonic clock.
ZetTime ZetTimeGetCurrentMonotonicTime(void);
// Always the system's monotonic clock (measuring real durations under a test clock).
ZetTime ZetTimeGetSystemMonotonicTime(void);
ZetTime ZetTimeGetCurrentWallTime(void);

// Tests: while set, ZetTimeGetCurrentMonotonicTime returns clock(context) in
// every thread; null goes back to the system clock. Set it before the threads
// that read it start, and clear it before the context goes away.
typedef ZetTime (*ZetTimeClockFunction)(void *context);
void ZetTimeSetMonotonicClock(ZetTimeClockFunction clock, void *context);

// Converts a wall time to local calendar time; null when it cannot.
ZetGregorianTime *ZetTimeToLocalSystemTime(ZetGregorianTime *localTime, ZetTime wallTime);
// The same conversion under the name the calendar users call it by.
ZetGregorianTime *ZetGregorianTimeConstruct(ZetGregorianTime *localTime, ZetTime wallTime);

// (later - earlier) in whole milliseconds; 0 when later is before earlier.
int32_t ZetTimeDiffMilliseconds(ZetTime later, ZetTime earlier);

// "YYYY-MM-DD hh:mm:ss.mmm"; null when the text does not fit in size bytes.
char *ZetGregorianTimeFormat(const ZetGregorianTime *time, char *buffer, ZetSizeT size);
