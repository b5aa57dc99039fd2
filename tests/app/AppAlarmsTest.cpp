// The alarm table and its judges: the CPU alarm over injected usage samples,
// the power alarms from frequency tables and the AC line, the send and receive
// limit alarms, and the out-events each change sends, once.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppAlarms.h"
#include "app/AppLogCategory.h"
#include "app/NorvuClient.h"
#include "support/ZetLogCapture.h"

namespace {

// Collects the out-events that the alarm table sends through its callback. The lock is needed
// because the four-thread test raises and clears alarms concurrently, and the callback may then
// run on several threads at once.
struct AlarmRecorder {
    std::mutex lock;
    std::vector<uint32_t> events;
    static void Sink(uint32_t event, void *userData) {
        auto *self = static_cast<AlarmRecorder *>(userData);
        std::lock_guard<std::mutex> guard(self->lock);
        self->events.push_back(event);
    }
    std::vector<uint32_t> Take() {
        std::lock_guard<std::mutex> guard(lock);
        // Hands over the events and leaves the list empty, so each check sees just what was sent
        // since the previous Take.
        return std::exchange(events, {});
    }
};

// One change is sent as two events, the public one first and the private one second. Comparing
// with the whole vector checks the order and also that nothing was sent twice.
const std::vector<uint32_t> kRaised = {NORVU_CLIENT_OUT_EVENT_ALARM_RAISED, NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_RAISED};
const std::vector<uint32_t> kCleared = {NORVU_CLIENT_OUT_EVENT_ALARM_CLEARED,
                                        NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_CLEARED};

// Scripted processor and power supply.
struct Machine {
    // The second to fourth values are the maximum, current and limit frequency in MHz; all equal
    // means a processor running at full speed.
    AppProcessorPowerInformation power{0, 3000, 3000, 3000, 0, 0};
    bool havePower = true;
    // 1 is mains, 0 is battery and -1 is a supply that gives no answer.
    int32_t acLine = 1;
    int usageLogStarts = 0;
    // The probe carries this object's own address as its context, so a Machine must stay where it
    // was built: a copy's callbacks would still read the original.
    AppPowerProbe probe{
        [](AppProcessorPowerInformation *information, void *context) {
            auto *self = static_cast<Machine *>(context);
            *information = self->power;
            return self->havePower ? ZET_TRUE : ZET_FALSE;
        },
        [](void *context) { return static_cast<Machine *>(context)->acLine; },
        [](void *context) { ++static_cast<Machine *>(context)->usageLogStarts; }, this};
};

// Gives every test a fresh alarm table, an empty CPU ring and a scripted machine. The table keeps
// sending to recorder_, so it is destructed in TearDown, while the recorder still exists.
class Alarms : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(AppLogRegisterCategory());
        ASSERT_NE(AppAlarmsConstruct(&alarms_, AlarmRecorder::Sink, &recorder_), nullptr);
    }
    void TearDown() override { AppAlarmsDestruct(&alarms_); }
    bool Raised(uint32_t index) {
        // The getter fills the whole table, so the array must hold APP_ALARM_COUNT entries
        // whichever alarm is asked for.
        AppAlarm all[APP_ALARM_COUNT];
        AppAlarmsGet(&alarms_, all);
        return all[index].raised != 0;
    }
    uint32_t Level(uint32_t index) {
        AppAlarm all[APP_ALARM_COUNT];
        AppAlarmsGet(&alarms_, all);
        return all[index].level;
    }
    // Each pass stands for one second's sample. No real time passes, so the averages depend only
    // on the number of calls and the usage given.
    void Cycles(uint32_t usage, int seconds) {
        for (int i = 0; i < seconds; ++i)
            AppCpuPowerCheck(&ring_, &alarms_, usage, &machine_.probe);
    }
    ZetLogCapture log_;
    AlarmRecorder recorder_;
    AppAlarms alarms_;
    AppCpuRing ring_{};
    Machine machine_;
};

TEST_F(Alarms, CpuAlarmRaisesOnTheLongAverageAndClearsOnTheShortOne) {
    // The average is taken over 30 samples even while the ring holds fewer: 20 * 95 / 30 = 63.
    Cycles(95, 20);
    EXPECT_FALSE(Raised(APP_ALARM_CPU_LOAD)) << "20 s at 95 % average 63 % over 30 samples";
    EXPECT_TRUE(recorder_.Take().empty());
    Cycles(95, 11);
    EXPECT_TRUE(Raised(APP_ALARM_CPU_LOAD));
    EXPECT_EQ(Level(APP_ALARM_CPU_LOAD), 2u);
    EXPECT_EQ(recorder_.Take(), kRaised) << "raised once although every later cycle is loaded too";
    EXPECT_GE(machine_.usageLogStarts, 1);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "CPU load alarm raised"), 1u);

    Cycles(80, 1);
    EXPECT_TRUE(Raised(APP_ALARM_CPU_LOAD)) << "four samples at 95 % and one at 80 % still average 92 %";
    // Clearing looks at the last five samples. After these four all five are 80, so the average
    // drops from (4 * 95 + 80) / 5 = 92 to 80.
    Cycles(80, 4);
    EXPECT_FALSE(Raised(APP_ALARM_CPU_LOAD));
    EXPECT_EQ(recorder_.Take(), kCleared);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "CPU load alarm cleared"), 1u);

    // The ring was reset: a fresh 20 s of load does not raise it again at once.
    Cycles(95, 20);
    EXPECT_FALSE(Raised(APP_ALARM_CPU_LOAD));
}

TEST_F(Alarms, CpuLoadIsNotRaisedWhileTheCapturerAlreadyDownsamples) {
    // With the downsampling alarm up, even 31 samples at 100 % must not raise the CPU alarm. The
    // same number at 95 % raises it in the test above.
    ASSERT_TRUE(AppAlarmsRaise(&alarms_, APP_ALARM_TX_DOWNSAMPLING, 1));
    Cycles(100, 31);
    EXPECT_FALSE(Raised(APP_ALARM_CPU_LOAD));
}

// Both limits lie at 98 % of the maximum, here 2940 MHz. A limit frequency below that means
// LIMITED, whatever the current frequency is, and raises the power saver alarm even when idle. A
// low current frequency alone means SLOWED and raises it only under load, since an idle processor
// slows down normally.
TEST_F(Alarms, ProcessorStatesFromFrequencyTables) {
    struct Case {
        uint32_t maxMhz, currentMhz, limitMhz;
        bool havePower;
        AppProcessorState state;
        bool alarmIdle, alarmLoaded; // alarm 8 at 10 % and at 100 %
    } cases[] = {
        {3000, 3000, 3000, true, APP_PROCESSOR_NORMAL, false, false},
        {3000, 2940, 3000, true, APP_PROCESSOR_NORMAL, false, false},  // exactly 98 %
        {3000, 2939, 3000, true, APP_PROCESSOR_SLOWED, false, true},   // just below
        {3000, 800, 3000, true, APP_PROCESSOR_SLOWED, false, true},
        {3000, 3000, 2939, true, APP_PROCESSOR_LIMITED, true, true},
        {3000, 800, 1500, true, APP_PROCESSOR_LIMITED, true, true},
        {3000, 800, 1500, false, APP_PROCESSOR_NORMAL, false, false}, // no information
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxMhz << " " << c.currentMhz << " " << c.limitMhz);
        const AppProcessorPowerInformation information{0, c.maxMhz, c.currentMhz, c.limitMhz, 0, 0};
        // A null pointer stands for a probe that failed and is judged as NORMAL, not as limited.
        EXPECT_EQ(AppProcessorStateFrom(c.havePower ? &information : nullptr), c.state);
        machine_.power = information;
        machine_.havePower = c.havePower;
        // Drops the samples of the previous case, so that its load cannot count towards this one's
        // averages.
        AppCpuRingReset(&ring_);
        // One idle sample is enough to judge the power state anew. The last row relies on it: the
        // limited row before it leaves the alarm raised, and missing information must clear it.
        Cycles(10, 1);
        EXPECT_EQ(Raised(APP_ALARM_POWER_SAVER), c.alarmIdle);
        Cycles(100, 30);
        ASSERT_TRUE(Raised(APP_ALARM_CPU_LOAD));
        EXPECT_EQ(Raised(APP_ALARM_POWER_SAVER), c.alarmLoaded);
        // Five idle samples push the load out of the short average. Without this the next case
        // would start with the CPU alarm still up and its idle check would be judged as loaded.
        Cycles(10, 5);
        ASSERT_FALSE(Raised(APP_ALARM_CPU_LOAD));
    }
}

TEST_F(Alarms, BatteryAlarmIsJudgedOnlyUnderLoadOrALimit) {
    machine_.acLine = 0;
    Cycles(50, 40);
    EXPECT_FALSE(Raised(APP_ALARM_DC_POWERED)) << "on battery but neither loaded nor limited";
    // Thirty samples at 100 % replace the earlier 50 % ones in the long average and raise the CPU
    // alarm, which lets the battery be judged.
    Cycles(100, 30);
    EXPECT_TRUE(Raised(APP_ALARM_DC_POWERED));
    EXPECT_EQ(Level(APP_ALARM_DC_POWERED), 1u);
    machine_.acLine = -1;
    Cycles(100, 1);
    EXPECT_FALSE(Raised(APP_ALARM_DC_POWERED)) << "a supply that does not answer is no battery";
    machine_.acLine = 0;
    Cycles(100, 1);
    EXPECT_TRUE(Raised(APP_ALARM_DC_POWERED));
    // These clear the CPU load, and the battery alarm goes with it although the machine is still
    // on battery.
    Cycles(10, 5);
    EXPECT_FALSE(Raised(APP_ALARM_DC_POWERED));
    // 1000 of 3000 MHz is far below 98 %, so the processor counts as limited and a single idle
    // cycle raises the alarm.
    machine_.power.mhzLimit = 1000;
    Cycles(10, 1);
    EXPECT_TRUE(Raised(APP_ALARM_DC_POWERED)) << "a limited processor on battery";
}

TEST_F(Alarms, ClearingSendsTheClearedEventsOnlyWhenNoneIsLeft) {
    EXPECT_TRUE(AppAlarmsRaise(&alarms_, APP_ALARM_USING_PROXY, 1));
    EXPECT_FALSE(AppAlarmsRaise(&alarms_, APP_ALARM_USING_PROXY, 2));
    EXPECT_EQ(Level(APP_ALARM_USING_PROXY), 1u) << "a raised alarm keeps its level";
    EXPECT_TRUE(AppAlarmsRaise(&alarms_, APP_ALARM_DC_POWERED, 1));
    // Two successful raises with two events each; the refused second raise of the proxy alarm adds
    // none.
    EXPECT_EQ(recorder_.Take().size(), 4u);
    EXPECT_TRUE(AppAlarmsClear(&alarms_, APP_ALARM_USING_PROXY));
    EXPECT_TRUE(recorder_.Take().empty()) << "another alarm stays raised";
    // Clearing an alarm that is not raised reports no change, as does raising one twice.
    EXPECT_FALSE(AppAlarmsClear(&alarms_, APP_ALARM_USING_PROXY));
    EXPECT_TRUE(AppAlarmsClear(&alarms_, APP_ALARM_DC_POWERED));
    EXPECT_EQ(recorder_.Take(), kCleared);
    // Valid indexes end at APP_ALARM_COUNT - 1, so the count itself is refused.
    EXPECT_FALSE(AppAlarmsRaise(&alarms_, APP_ALARM_COUNT, 1));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Using proxy alarm raised"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "DC Powered alarm cleared"), 1u);
}

TEST_F(Alarms, RatioLevelsAndTheSendRateAlarms) {
    struct Case {
        uint32_t first, second, level;
    } cases[] = {{0, 500, 0}, {100, 100, 0}, {100, 101, 1}, {100, 199, 1}, {100, 200, 2}, {1, 0xFFFFFFFFu, 2}};
    // The level is 0 up to equality, 1 when the second value is larger and 2 from twice the first.
    // A first value of 0 gives 0, since there is nothing to compare with.
    for (const Case &c : cases)
        EXPECT_EQ(AppAlarmRatioLevel(c.first, c.second), c.level) << c.first << " " << c.second;

    // With 0 as the first number the alarm stays down although 300 is three times 100. With 2
    // below, 150 against 100 gives level 1.
    AppAlarmsCheckSendRate(&alarms_, 0, 100, 300);
    EXPECT_FALSE(Raised(APP_ALARM_TX_BANDWIDTH));
    AppAlarmsCheckSendRate(&alarms_, 2, 100, 150);
    EXPECT_TRUE(Raised(APP_ALARM_TX_BANDWIDTH));
    EXPECT_EQ(Level(APP_ALARM_TX_BANDWIDTH), 1u);

    // The capturer's own report takes over from the periodic check.
    const uint32_t bandwidth[2] = {100, 250}, cpu[2] = {100, 100};
    // 250 is more than twice 100, hence level 2 for the reported alarm. The report also clears the
    // periodic alarm, and while it stands the periodic check below cannot raise that one again.
    AppAlarmsOnEncodeReport(&alarms_, 640, 320, 3, bandwidth, cpu);
    EXPECT_TRUE(Raised(APP_ALARM_TX_BANDWIDTH_REPORTED));
    EXPECT_EQ(Level(APP_ALARM_TX_BANDWIDTH_REPORTED), 2u);
    EXPECT_FALSE(Raised(APP_ALARM_TX_BANDWIDTH));
    EXPECT_TRUE(Raised(APP_ALARM_TX_DOWNSAMPLING));
    EXPECT_EQ(Level(APP_ALARM_TX_DOWNSAMPLING), 0u) << "a level-0 alarm still counts as raised";
    AppAlarmsCheckSendRate(&alarms_, 2, 100, 150);
    EXPECT_FALSE(Raised(APP_ALARM_TX_BANDWIDTH));
    AppAlarmsOnEncodeReport(&alarms_, 640, 320, 2, bandwidth, cpu);
    EXPECT_FALSE(Raised(APP_ALARM_TX_DOWNSAMPLING));
    // The pairs are the same as before, yet with 640 in both places the reported alarm clears.
    AppAlarmsOnEncodeReport(&alarms_, 640, 640, 3, bandwidth, cpu);
    EXPECT_FALSE(Raised(APP_ALARM_TX_BANDWIDTH_REPORTED));
    // The cleared events go out only when no alarm is left, so finding one at the end also shows
    // that the table is empty.
    EXPECT_EQ(recorder_.Take().back(), NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_CLEARED);
}

// The limits persist from one report to the next: type 2 sets the bandwidth limit, type 1 the CPU
// limit. An alarm is up while n + 1 < m, with m the smaller of participantLimit + 1 and remote, or
// when n is 0 as in the first loop. The reported number is the smallest of the limits set so far
// and participantLimit + 1: with 8, 20 and 3 it is 4.
TEST_F(Alarms, RendererLimits) {
    AppSourceLimits limits{}, counts{};
    uint32_t reported = 0;
    // n = 0 with one remote participant: the alarm follows one condition, so three equal reports raise it once.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(AppAlarmsOnRendererLimits(&alarms_, &limits, 2, 0, 8, 1, &machine_.probe, &reported, &counts));
        EXPECT_TRUE(Raised(APP_ALARM_RX_SOURCES_BANDWIDTH));
    }
    EXPECT_EQ(recorder_.Take(), kRaised);

    struct Case {
        uint32_t type, n, participantLimit, remote;
        bool bandwidthAlarm, cpuAlarm;
        uint32_t reported, byBandwidth, byCpu;
    } cases[] = {
        {2, 3, 8, 9, true, false, 3, 3, 0},   // m = 9: 4 < 9 keeps it raised
        {2, 3, 8, 9, true, false, 3, 3, 0},   // the same report changes nothing
        {2, 8, 8, 9, false, false, 8, 8, 0},  // 9 >= 9 clears
        {1, 2, 3, 10, false, true, 2, 8, 2},  // m = min(4, 10): 3 < 4
        {1, 3, 3, 10, false, false, 3, 8, 3}, // 4 >= 4 clears
        {1, 20, 3, 10, false, false, 4, 8, 20},
        {7, 5, 3, 10, false, false, 4, 8, 20}, // another type reports and changes nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.n << " " << c.participantLimit << " " << c.remote);
        // A value no row expects shows that every report writes the result, even one of another
        // type.
        reported = 0xFFFFFFFFu;
        ASSERT_TRUE(AppAlarmsOnRendererLimits(&alarms_, &limits, c.type, c.n, c.participantLimit, c.remote,
                                              &machine_.probe, &reported, &counts));
        EXPECT_EQ(Raised(APP_ALARM_RX_SOURCES_BANDWIDTH), c.bandwidthAlarm);
        EXPECT_EQ(Raised(APP_ALARM_RX_SOURCES_CPU), c.cpuAlarm);
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(limits.byBandwidth, c.byBandwidth);
        EXPECT_EQ(limits.byCpu, c.byCpu);
        EXPECT_EQ(counts.byBandwidth, c.byBandwidth);
        EXPECT_EQ(counts.byCpu, c.byCpu);
    }
    EXPECT_EQ(machine_.usageLogStarts, 1) << "the CPU usage log starts when alarm 5 is raised";
    // Type 0 is refused, unlike the other type 7 above, which succeeds and leaves the limits
    // alone.
    EXPECT_FALSE(AppAlarmsOnRendererLimits(&alarms_, &limits, 0, 1, 3, 10, &machine_.probe, &reported, &counts));
}

// Raises and clears race on three alarms. The return values tell which calls really changed
// something, and the counts of events and of raised alarms must agree with them.
TEST_F(Alarms, EachChangeIsSentOnceFromFourThreads) {
    std::atomic<uint32_t> raises{0}, clears{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // The threads start at different alarms and each walks through all three, so they
                // keep meeting on the same entries.
                const uint32_t index = uint32_t((t + i) % 3);
                if ((i & 1) == 0)
                    raises += AppAlarmsRaise(&alarms_, index, 1) ? 1 : 0;
                else
                    clears += AppAlarmsClear(&alarms_, index) ? 1 : 0;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    uint32_t sentRaised = 0, sentCleared = 0;
    for (uint32_t event : recorder_.Take()) {
        sentRaised += event == NORVU_CLIENT_OUT_EVENT_ALARM_RAISED;
        sentCleared += event == NORVU_CLIENT_OUT_EVENT_ALARM_CLEARED;
    }
    EXPECT_EQ(sentRaised, raises.load());
    // Less or equal, because a clear that leaves another alarm raised succeeds without sending
    // anything.
    EXPECT_LE(sentCleared, clears.load());
    uint32_t left = 0;
    for (uint32_t i = 0; i < 3; ++i)
        left += Raised(i);
    // Each successful raise needs a clear before the next one on that alarm, so the difference is
    // exactly the number still raised.
    EXPECT_EQ(raises.load() - clears.load(), left);
}

// Builds a small copy of the Linux power supply class in a temporary folder. A battery alone gives
// no answer (-1), a mains supply answers with its online value, and one online supply is enough
// for 1 even beside another that is offline.
TEST(PowerSupply, AcLineFromThePowerSupplyClass) {
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char root[] = "/tmp/zet_power_XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const auto supply = [&](const std::string &name, const std::string &type, const std::string &online) {
        const std::string dir = std::string(root) + "/" + name;
        mkdir(dir.c_str(), 0700);
        FILE *f = fopen((dir + "/type").c_str(), "w");
        fprintf(f, "%s\n", type.c_str());
        fclose(f);
        // An empty string means no online file at all, which is how the battery entry is made.
        if (!online.empty()) {
            f = fopen((dir + "/online").c_str(), "w");
            fprintf(f, "%s\n", online.c_str());
            fclose(f);
        }
        return dir;
    };
    EXPECT_EQ(AppPowerReadAcLineStatus(root), -1);
    const std::string battery = supply("BAT0", "Battery", "");
    EXPECT_EQ(AppPowerReadAcLineStatus(root), -1);
    const std::string ac = supply("AC", "Mains", "0");
    EXPECT_EQ(AppPowerReadAcLineStatus(root), 0);
    const std::string dock = supply("ADP1", "Mains", "1");
    EXPECT_EQ(AppPowerReadAcLineStatus(root), 1);
    EXPECT_EQ(AppPowerReadAcLineStatus("/nonexistent/zet"), -1);
    // rmdir works only on empty folders, so the files go first. The battery has no online file;
    // that unlink fails without consequence.
    for (const std::string &dir : {battery, ac, dock}) {
        unlink((dir + "/type").c_str());
        unlink((dir + "/online").c_str());
        rmdir(dir.c_str());
    }
    rmdir(root);
}

} // namespace
