// Clocks on POSIX: CLOCK_MONOTONIC already counts nanoseconds, so the monotonic
// clock needs no scale factor; local time comes from localtime_r.
#include <ctime>

#include "Os/ZetTime.h"

namespace {

ZetTime TimePosixReadClock(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (ZetTime)now.tv_sec * 1000000000 + now.tv_nsec;
}

} // namespace

ZetBool ZetTimeInitialize(void) {
    struct timespec resolution;
    return clock_getres(CLOCK_MONOTONIC, &resolution) == 0 ? ZET_TRUE : ZET_FALSE;
}

ZetTime ZetTimeGetSystemMonotonicTime(void) { return TimePosixReadClock(CLOCK_MONOTONIC); }

ZetTime ZetTimeGetCurrentWallTime(void) { return TimePosixReadClock(CLOCK_REALTIME); }

ZetGregorianTime *ZetTimeToLocalSystemTime(ZetGregorianTime *localTime, ZetTime wallTime) {
    // Floor division keeps the milliseconds in 0..999 for times before 1970.
    ZetTime seconds = wallTime / 1000000000;
    ZetTime rest = wallTime % 1000000000;
    if (rest < 0) {
        seconds -= 1;
        rest += 1000000000;
    }
    const time_t clock = (time_t)seconds;
    struct tm local;
    if (localtime_r(&clock, &local) == nullptr) {
        return nullptr;
    }
    localTime->year = local.tm_year + 1900;
    localTime->month = local.tm_mon + 1;
    localTime->dayOfWeek = local.tm_wday;
    localTime->day = local.tm_mday;
    localTime->hour = local.tm_hour;
    localTime->minute = local.tm_min;
    localTime->second = local.tm_sec;
    localTime->milliseconds = (int32_t)(rest / 1000000);
    return localTime;
}
