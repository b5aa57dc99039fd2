// The statistics cycle on a scripted source: the CPU alarm over injected
// samples, the round-trip spike warning, the three lines with their headers,
// and the thread that runs the cycles and stops without waiting out a second.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "app/AppLogCategory.h"
#include "app/AppStatistics.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestWait.h"

namespace {

// Runs the statistics cycle on scripted callbacks and checks the alarms, log lines and rates that
// come out. The fixture copies this source into the statistics object, but the copied context
// still points here, so a test scripts the next cycle by changing these fields. Tests that call
// the cycle directly know exactly how many have run. One test starts the real thread instead, and
// the counters are atomic because that thread raises them while the test reads. The plain fields
// are changed only while no thread runs.
struct StatisticsCall {
    std::atomic<uint32_t> usage{0};
    std::atomic<uint32_t> cycles{0};
    // The source refuses the first two priority requests and grants the third, so a caller that
    // stops at success leaves this at 3.
    std::atomic<uint32_t> priorityTries{0};
    int32_t rtt = 0;
    bool withLines = true;
    AppStatisticsLines lines{};
    std::vector<AppParticipantRate> participants;
    AppStatisticsSource source{
        [](void *context) {
            auto *self = static_cast<StatisticsCall *>(context);
            ++self->cycles;
            return self->usage.load();
        },
        [](uint32_t *flags, uint32_t rate[2], void *) {
            *flags = 2;
            rate[0] = 100;
            rate[1] = 250;
            return ZET_TRUE;
        },
        [](void *context) { return static_cast<StatisticsCall *>(context)->rtt; },
        [](void *) { return 1.5f; },
        [](AppStatisticsLines *out, void *context) {
            auto *self = static_cast<StatisticsCall *>(context);
            *out = self->lines;
            return self->withLines ? ZET_TRUE : ZET_FALSE;
        },
        [](void *context) { return ++static_cast<StatisticsCall *>(context)->priorityTries >= 3 ? ZET_TRUE : ZET_FALSE; },
        nullptr, // no microphone
        [](AppParticipantRate *out, uint32_t capacity, void *context) {
            auto *self = static_cast<StatisticsCall *>(context);
            uint32_t n = 0;
            // Stops at the caller's capacity as well as at the end of the list; the return value
            // is the number written.
            for (; n < capacity && n < self->participants.size(); ++n)
                out[n] = self->participants[n];
            return n;
        },
        this};
};

// A probe whose power query fails, so the tests don't depend on the machine's processor figures.
AppPowerProbe QuietMachine() {
    return AppPowerProbe{[](AppProcessorPowerInformation *, void *) { return ZET_FALSE; },
                         [](void *) { return int32_t(1); }, [](void *) {}, nullptr};
}

class Statistics : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(AppLogRegisterCategory());
        ASSERT_NE(AppStatisticsConstruct(&statistics_, Sink, this), nullptr);
        // Tests that call the cycle themselves never go through StartStatistics, so the source and
        // probe are set by hand.
        statistics_.source = call_.source;
        statistics_.probe = &probe_;
    }
    void TearDown() override { AppStatisticsDestruct(&statistics_); }
    static void Sink(uint32_t event, void *userData) { static_cast<Statistics *>(userData)->events_.push_back(event); }
    bool Raised(uint32_t index) {
        AppAlarm all[APP_ALARM_COUNT];
        AppAlarmsGet(&statistics_.alarms, all);
        return all[index].raised != 0;
    }
    ZetLogCapture log_;
    StatisticsCall call_;
    AppPowerProbe probe_ = QuietMachine();
    AppStatistics statistics_;
    std::vector<uint32_t> events_;
};

TEST_F(Statistics, RoundTripSpikes) {
    // The pairs sit on both sides of a 50 ms rise: 100 to 149 is 49 and stays quiet, 100 to 150
    // warns, and the same step counts from 0. A fall of 280 ms isn't a spike.
    const struct {
        int32_t previous, current;
        bool spike;
    } cases[] = {{100, 149, false}, {100, 150, true}, {0, 49, false}, {0, 50, true}, {300, 20, false},
                 {20, 20, false}};
    for (const auto &c : cases) {
        log_.clear();
        statistics_.previousRtt = c.previous;
        AppStatisticsCheckRoundTrip(&statistics_, c.current);
        const std::string warning = "RTT measurements spike from " + std::to_string(c.previous) + " ms to " +
                                    std::to_string(c.current) + " ms";
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, warning), c.spike ? 1u : 0u) << c.previous << " " << c.current;
        EXPECT_EQ(log_.entries().size(), c.spike ? 1u : 0u);
        // The new value becomes the base of the next comparison whether or not it was a spike.
        EXPECT_EQ(statistics_.previousRtt, c.current);
    }
}

TEST_F(Statistics, HeadersOnceAtInfoThenAtDebugBeforeEachLine) {
    AppStatisticsLines lines{};
    for (int i = 0; i < 10; ++i)
        lines.video[i] = i + 1;
    lines.video[9] = 123;
    for (int i = 0; i < 16; ++i) {
        lines.bandwidth[i] = 1000 * (i + 1);
        lines.rateShaper[i] = 100 + i;
    }
    LogStatisticsInfo(&statistics_, &lines);
    LogStatisticsInfo(&statistics_, &lines);
    const std::string video = "Video    1    2    3   4   5   6     7     8     9   123";
    const std::string bandwidth = "Bandwidth   1000   2000   3000   4000    5000   6000   7000   8000    9000  10000  "
                                  "11000  12000   13000  14000  15000  16000";
    // Only 12 of the 16 values are printed, and not in array order: the figures are 100 + i for i
    // = 0, 4, 8, 12, 1, 5, then 2, 6, 10, 14, 3, 7. Indexes 9, 11, 13 and 15 have no column.
    const std::string rates = "Rateshape  100  104  108  112  101  105   102  106  110  114  103  107";
    const std::string videoHeader = "Video CPU% Widt Heig Cap Enc Trx IFram FIRs  Nacks meRTT";
    const std::string bandwidthHeader = "Bandwidth ViTxAv AuTxAv ApTxAv ToTxAv  ViTxAc AuTxAc ApTxAc ToTxAc  "
                                        "ViRxAv AuRxAv ApRxAv ToRxAv  ViRxAc AuRxAc ApRxAc ToRxAc";
    const std::string ratesHeader = "Rateshaper VDeN VNpN VNfN VNdN VDeR VNpR  ADeN ANpN ANfN ANdN ADeR ANpR";
    const std::vector<std::string> expected = {
        "INFO|AppStats|" + videoHeader,  "INFO|AppStats|" + bandwidthHeader, "INFO|AppStats|" + ratesHeader,
        "INFO|AppStats|" + video,        "INFO|AppStats|" + bandwidth,       "DEBUG|AppStats|" + rates,
        "DEBUG|AppStats|" + videoHeader, "INFO|AppStats|" + video,           "DEBUG|AppStats|" + bandwidthHeader,
        "INFO|AppStats|" + bandwidth,    "DEBUG|AppStats|" + ratesHeader,    "DEBUG|AppStats|" + rates,
    };
    // Compares the whole log in order: the first call puts all three headers ahead of the lines,
    // the second puts each header directly before its own line.
    EXPECT_EQ(log_.lines(), expected);
}

TEST_F(Statistics, CyclesJudgeTheCpuAndLogOnlyWhileLoggingIsOn) {
    call_.usage = 95;
    // 20 cycles at 95 percent are too few for the CPU alarm; the 11 further down bring the count
    // to 31, by which time it has to be raised.
    for (int i = 0; i < 20; ++i)
        AppStatisticsCycle(&statistics_);
    EXPECT_FALSE(Raised(APP_ALARM_CPU_LOAD));
    EXPECT_EQ(statistics_.lastCpuUsage.load(), 95u);
    EXPECT_TRUE(Raised(APP_ALARM_TX_BANDWIDTH)) << "the periodic send-rate check";
    EXPECT_FLOAT_EQ(statistics_.receivedVideoArea.load(), 1.5f);
    for (int i = 0; i < 11; ++i)
        AppStatisticsCycle(&statistics_);
    EXPECT_TRUE(Raised(APP_ALARM_CPU_LOAD));
    EXPECT_EQ(call_.priorityTries.load(), 3u) << "tried until it held, then never again";
    // Two requests failed before the third held, yet a single warning is expected.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "SetPriorityClass() returned error!"), 1u);
    for (const std::string &line : log_.lines())
        EXPECT_EQ(line.find("|AppStats|"), std::string::npos) << "statistics logging is off";

    AppStatisticsSetLogging(&statistics_, ZET_TRUE);
    // Logging is on but the source has no lines to give, so even the header has to stay out.
    call_.withLines = false;
    AppStatisticsCycle(&statistics_);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Video CPU% Widt Heig Cap Enc Trx IFram FIRs  Nacks meRTT"), 0u)
        << "no local participant";
    call_.withLines = true;
    call_.lines.video[0] = 95;
    AppStatisticsCycle(&statistics_);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Video   95    0    0   0   0   0     0     0     0     0"), 1u);
}

TEST_F(Statistics, ThreadRunsCyclesAndStopsAtOnce) {
    ASSERT_TRUE(StartStatistics(&statistics_, &call_.source, &probe_));
    EXPECT_TRUE(StartStatistics(&statistics_, &call_.source, &probe_)) << "already running";
    EXPECT_FALSE(statistics_.logging.load()) << "cleared when statistics start";
    // Waits for a first cycle, so that the stop meets a thread already at work and not one still
    // starting.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return call_.cycles.load() >= 1; }));
    StopStatistics(&statistics_);
    EXPECT_FALSE(statistics_.running.load());
    // Read after the first stop has returned, so a cycle that still ran later would show as a
    // larger count. Stopping a second time has to be harmless.
    const uint32_t cycles = call_.cycles.load();
    StopStatistics(&statistics_);
    EXPECT_EQ(call_.cycles.load(), cycles) << "no cycle after the stop";
    ASSERT_TRUE(StartStatistics(&statistics_, &call_.source, &probe_)) << "starts again for the next call";
    StopStatistics(&statistics_);
}

} // namespace

AppParticipantRate Participant(const std::string &key, uint32_t videoBytes, uint32_t audioBytes) {
    AppParticipantRate p{};
    snprintf(p.key, sizeof p.key, "%s", key.c_str());
    p.bytes[0] = videoBytes;
    p.bytes[1] = audioBytes;
    return p;
}

// While logging, each cycle turns the byte counts into kbps per URI: a new
// participant starts at 0, a known one gets its second's difference (also
// across a 32-bit wrap), one that left is dropped; without logging nothing moves.
TEST_F(Statistics, CyclesKeepEachParticipantsReceiveRates) {
    const auto rates = [&](const std::string &key) {
        // Preset to 7, so a call that succeeds without writing can't pass for a rate of 0.
        uint32_t kbps[2] = {7, 7};
        if (!AppStatisticsGetRates(&statistics_, key.c_str(), kbps))
            return std::vector<uint32_t>{};
        return std::vector<uint32_t>{kbps[0], kbps[1]};
    };
    call_.participants = {Participant("scip:a@x", 1000, 500)};
    AppStatisticsCycle(&statistics_);
    EXPECT_TRUE(rates("scip:a@x").empty()) << "logging is off";

    AppStatisticsSetLogging(&statistics_, ZET_TRUE);
    AppStatisticsCycle(&statistics_);
    EXPECT_EQ(rates("scip:a@x"), (std::vector<uint32_t>{0, 0}));

    // This URI has 5 + 100 + 2 = 107 characters, and a lookup with all of it still has to find the
    // shortened key.
    const std::string longUri = "scip:" + std::string(100, 'l') + "@x"; // keys are cut to 79 characters
    call_.participants = {Participant("scip:a@x", 1000 + 64000, 500 + 4000), Participant(longUri, 10, 20)};
    AppStatisticsCycle(&statistics_);
    // A cycle counts as one second: 64000 bytes * 8 / 1000 = 512 kbps of video, 4000 * 8 / 1000 =
    // 32 kbps of audio.
    EXPECT_EQ(rates("scip:a@x"), (std::vector<uint32_t>{512, 32}));
    EXPECT_EQ(rates(longUri), (std::vector<uint32_t>{0, 0}));

    call_.participants = {Participant(longUri, 10 + 125, 0xFFFFFF00u),
                          Participant("scip:b@x", 1, 1)};
    AppStatisticsCycle(&statistics_);
    EXPECT_TRUE(rates("scip:a@x").empty()) << "left the call";
    // Audio rose from 20 to 0xFFFFFF00, by 4294967020 bytes. Times 8 that is 34359736160, which
    // needs more than 32 bits before the division by 1000 gives 34359736.
    EXPECT_EQ(rates(longUri), (std::vector<uint32_t>{1, 34359736}));
    call_.participants = {Participant(longUri, 10 + 125 + 1000, 0x000000F0u)};
    AppStatisticsCycle(&statistics_);
    // 0x1F0 is 496 bytes or 3968 bits, and the division drops the fraction to give 3. The
    // difference has to be taken modulo 2^32 for the wrap to come out right.
    EXPECT_EQ(rates(longUri), (std::vector<uint32_t>{8, 3})) << "0x1F0 bytes across the wrap";
}
