// The platform-independent half of the clocks: the test seam of the monotonic
// clock, differences and calendar text.
#include "Os/ZetTime.h"

#include <atomic>
#include <climits>

#include "Os/ZetCString.h"

namespace {

// The context is published before the function, so a reader that sees the
// function also sees its context.
std::atomic<ZetTimeClockFunction> gTestClock{nullptr};
std::atomic<void *> gTestClockContext{nullptr};

} // namespace

ZetTime ZetTimeGetCurrentMonotonicTime(void) {
    const ZetTimeClockFunction clock = gTestClock.load(std::memory_order_acquire);
    if (clock != nullptr)
        return clock(gTestClockContext.load(std::memory_order_acquire));
    return ZetTimeGetSystemMonotonicTime();
}

void ZetTimeSetMonotonicClock(ZetTimeClockFunction clock, void *context) {
    gTestClock.store(nullptr, std::memory_order_release);
    gTestClockContext.store(context, std::memory_order_release);
    gTestClock.store(clock, std::memory_order_release);
}

int32_t ZetTimeDiffMilliseconds(ZetTime later, ZetTime earlier) {
    if (later < earlier) {
        return 0;
    }
    // Differences beyond 24 days clamp rather than wrap into negative values.
    const ZetTime ms = (ZetTime)(((uint64_t)later - (uint64_t)earlier) / 1000000u);
    return ms > INT32_MAX ? INT32_MAX : (int32_t)ms;
}

ZetGregorianTime *ZetGregorianTimeConstruct(ZetGregorianTime *localTime, ZetTime wallTime) {
    return ZetTimeToLocalSystemTime(localTime, wallTime);
}

char *ZetGregorianTimeFormat(const ZetGregorianTime *time, char *buffer, ZetSizeT size) {
    const int length = ZetSNPrintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", time->year, time->month,
                                   time->day, time->hour, time->minute, time->second, time->milliseconds);
    if (length < 0 || (ZetSizeT)length >= size) {
        return nullptr;
    }
    return buffer;
}
