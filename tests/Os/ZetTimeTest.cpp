/*
 * Checks the clocks, the millisecond difference, the calendar conversion and its text form. Times
 * are signed nanosecond counts, so values before 1970 and at the ends of the 64-bit range are
 * tried too. Calendar tests fix the process time zone for a scope and then put it back. The last
 * test replaces the monotonic clock for the whole process and checks that real time returns when
 * the replacement goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "Os/ZetTime.h"
#include "Os/ZetTimer.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// Pins the local time zone for the test's lifetime so calendar results are fixed.
class TimeZone {
  public:
    explicit TimeZone(const char *zone) {
        const char *old = getenv("TZ");
        if (old != nullptr) {
            // Copied into a string because setenv may invalidate the pointer that getenv returned.
            saved_ = old;
            hadOld_ = true;
        }
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; localtime_r is not required to do that by itself.
        tzset();
    }
    ~TimeZone() {
        if (hadOld_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            // An unset TZ is not the same as an empty one, so hadOld_ decides here and not the
            // saved text.
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::string saved_;
    bool hadOld_ = false;
};

} // namespace

TEST(Time, ClocksAdvanceAndWallClockIsSince1970) {
    ASSERT_TRUE(ZetTimeInitialize());
    const ZetTime first = ZetTimeGetCurrentMonotonicTime();
    const ZetTime second = ZetTimeGetCurrentMonotonicTime();
    EXPECT_GE(second, first);
    const ZetTime wall = ZetTimeGetCurrentWallTime();
    const ZetTime systemSeconds = (ZetTime)time(nullptr);
    // Two seconds of slack cover the dropped fractions and the time between the two reads.
    EXPECT_NEAR((double)(wall / 1000000000), (double)systemSeconds, 2.0);
}

TEST(Time, DiffMillisecondsTruncatesAndNeverGoesNegative) {
    struct Case {
        ZetTime later;
        ZetTime earlier;
        int32_t expected;
    } const cases[] = {
        {1999999, 0, 1},
        {5000000, 5000000, 0},
        {0, 1, 0},
        {INT64_MAX, INT64_MIN, INT32_MAX},
        {-1000000, -3000000, 2},
    };
    // 1999999 ns is cut to 1 ms, and an earlier time that lies after the later one gives 0.
    // INT64_MAX minus INT64_MIN does not fit in 64 bits, so the result must saturate at INT32_MAX
    // and not wrap.
    for (const Case &c : cases) {
        EXPECT_EQ(ZetTimeDiffMilliseconds(c.later, c.earlier), c.expected) << c.later << " - " << c.earlier;
    }
}

TEST(Time, LocalCalendarTimeFollowsTimeZone) {
    // 2021-03-04 05:06:07.089 UTC
    const ZetTime wall = (ZetTime)1614834367 * 1000000000 + 89123456;
    {
        TimeZone zone("UTC0");
        ZetGregorianTime local;
        ASSERT_EQ(ZetTimeToLocalSystemTime(&local, wall), &local);
        char text[32];
        ASSERT_NE(ZetGregorianTimeFormat(&local, text, sizeof(text)), nullptr);
        EXPECT_STREQ(text, "2021-03-04 05:06:07.089");
        // Thursday, with the days counted from Sunday as 0.
        EXPECT_EQ(local.dayOfWeek, 4);
    }
    {
        // POSIX zone strings count hours west of Greenwich, so -2 means two hours ahead of UTC and
        // 05:06 becomes 07:06.
        TimeZone zone("XST-2");
        ZetGregorianTime local;
        ASSERT_EQ(ZetGregorianTimeConstruct(&local, wall), &local);
        EXPECT_EQ(local.hour, 7);
    }
}

TEST(Time, TimesBefore1970KeepMillisecondsInRange) {
    TimeZone zone("UTC0");
    ZetGregorianTime local;
    // One nanosecond before the epoch is 23:59:59.999999999 on the last day of 1969. The split
    // into seconds has to round down; rounding toward zero would leave a negative millisecond
    // part.
    ASSERT_NE(ZetTimeToLocalSystemTime(&local, -1), nullptr);
    EXPECT_EQ(local.year, 1969);
    EXPECT_EQ(local.second, 59);
    EXPECT_EQ(local.milliseconds, 999);
}

TEST(Time, FormatRefusesABufferTooSmall) {
    const ZetGregorianTime time = {2024, 1, 1, 2, 3, 4, 5, 6};
    // The text has 23 characters, so 24 bytes with the terminator is the smallest buffer that
    // fits.
    char text[24];
    EXPECT_EQ(ZetGregorianTimeFormat(&time, text, sizeof(text)), text);
    EXPECT_STREQ(text, "2024-01-02 03:04:05.006");
    EXPECT_EQ(ZetGregorianTimeFormat(&time, text, sizeof(text) - 1), nullptr);
}

// Objects without a timer manager read the same virtual time as the timers,
// from any thread, and only while the test clock lives.
TEST(Time, TestClockDrivesMonotonicTimeInEveryThreadWhileItLives) {
    ASSERT_TRUE(ZetTimeInitialize());
    ZetTestAllocator allocator;
    ZetTimerManager plain{};
    ASSERT_NE(ZetTimerManagerConstruct(&plain, 4, 1, allocator), nullptr);
    {
        // The inner scope ends the life of the test clock, while the plain manager built outside
        // it lives on.
        ZetTestTimerManager timers(allocator);
        ASSERT_TRUE(timers.constructed());
        timers.clock().driveMonotonicTime();
        EXPECT_EQ(ZetTimeGetCurrentMonotonicTime(), ZetTestClock::kStart);
        timers.advance(2500000);
        ZetTime seenByThread = 0;
        std::thread reader([&] { seenByThread = ZetTimeGetCurrentMonotonicTime(); });
        reader.join();
        EXPECT_EQ(seenByThread, ZetTestClock::kStart + 2500000);
        EXPECT_EQ(ZetTimerManagerGetTime(&plain), ZetTestClock::kStart + 2500000)
            << "a manager without a clock of its own follows the process clock";
    }
    const ZetTime system = ZetTimeGetSystemMonotonicTime();
    const ZetTime current = ZetTimeGetCurrentMonotonicTime();
    // The system clock is read first, so the current time can only be equal or later if both come
    // from the same source.
    EXPECT_GE(current, system) << "the system clock again once the test clock is gone";
    EXPECT_LT(current - system, (ZetTime)60 * 1000000000);
    ZetTimerManagerDestruct(&plain);
}
