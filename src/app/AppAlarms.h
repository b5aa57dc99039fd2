// The alarm table and the judgements that raise and clear its alarms: the CPU
// and power check of the statistics cycle, the periodic send-rate check, the
// capturer's and the renderer's reports. Every change is made under the
// table's one lock; the out-events of a change are sent after it is released,
// exactly once per change, from whichever thread made it (statistics, sound,
// capturer, renderer, join threads all call in).
#pragma once

#include <stdint.h>

#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"
#include "app/AppLogProcessCpuUsage.h"

#define APP_ALARM_COUNT 10u

enum AppAlarmIndex : uint32_t {
    APP_ALARM_CPU_LOAD = 0,
    APP_ALARM_TX_BANDWIDTH = 1,          // periodic check of the capturer's flags
    APP_ALARM_TX_BANDWIDTH_REPORTED = 2, // the capturer's own report
    APP_ALARM_TX_DOWNSAMPLING = 3,
    APP_ALARM_RX_SOURCES_BANDWIDTH = 4,
    APP_ALARM_RX_SOURCES_CPU = 5,
    APP_ALARM_GUI_SAFE_MODE = 6, // never raised by this engine
    APP_ALARM_DC_POWERED = 7,
    APP_ALARM_POWER_SAVER = 8,
    APP_ALARM_USING_PROXY = 9,
};

typedef struct AppAlarm {
    uint8_t raised;
    uint32_t level;
} AppAlarm;

// Sends one out-event without parameter; called with no lock held.
typedef void (*AppAlarmsSink)(uint32_t event, void *userData);

typedef struct AppAlarms {
    ZetMutex lock;
    AppAlarm alarm[APP_ALARM_COUNT]; // under lock
    AppAlarmsSink sink;
    void *userData;
} AppAlarms;

AppAlarms *AppAlarmsConstruct(AppAlarms *alarms, AppAlarmsSink sink, void *userData);
void AppAlarmsDestruct(AppAlarms *alarms);

// Nothing when already raised; else logged, raised and 2700 then private 200300
// sent. True when it changed.
ZetBool AppAlarmsRaise(AppAlarms *alarms, uint32_t index, uint32_t level);
// Nothing when not raised; else logged and cleared, and 2701 then private
// 200301 sent when no alarm remains raised. True when it changed.
ZetBool AppAlarmsClear(AppAlarms *alarms, uint32_t index);
// A consistent copy of the ten alarms.
void AppAlarmsGet(AppAlarms *alarms, AppAlarm out[APP_ALARM_COUNT]);
// The name each alarm logs under.
const char *AppAlarmGetName(uint32_t index);
// Level of a rate alarm from a pair of rate figures: 0 when the first is 0 or
// second / first is at most 1, 1 below 2, else 2.
uint32_t AppAlarmRatioLevel(uint32_t first, uint32_t second);

// ---- CPU and power ----

enum AppProcessorState : uint32_t {
    APP_PROCESSOR_NORMAL = 0,
    APP_PROCESSOR_SLOWED = 1,  // running below its maximum frequency
    APP_PROCESSOR_LIMITED = 2, // held below it by a limit
};
// From the first processor's frequencies; normal without them (null).
AppProcessorState AppProcessorStateFrom(const AppProcessorPowerInformation *information);

// What the CPU and power check reads and starts; the defaults read the kernel.
typedef struct AppPowerProbe {
    ZetBool (*processorPower)(AppProcessorPowerInformation *information, void *context);
    // 0 off line (on battery), 1 on line, -1 unknown.
    int32_t (*acLineStatus)(void *context);
    void (*startCpuUsageLog)(void *context);
    void *context;
} AppPowerProbe;
const AppPowerProbe *AppPowerProbeDefault(void);
// The AC line as the power-supply class under `root` reports it ("Mains"
// supplies and their "online" files): 1 when one is on line, 0 when all are
// off line, -1 without any.
int32_t AppPowerReadAcLineStatus(const char *root);

#define APP_CPU_RING_SIZE 30u
#define APP_CPU_SHORT_SAMPLES 5u
#define APP_CPU_ALARM_PERCENT 90u

// The ring of the last 30 usage samples with their running sum.
typedef struct AppCpuRing {
    uint32_t sample[APP_CPU_RING_SIZE];
    uint32_t next;
    uint64_t sum;
} AppCpuRing;
void AppCpuRingReset(AppCpuRing *ring);

// One cycle's check with the usage since the last sample: alarm 0 judged on the
// 30-sample average while clear and on the 5-sample average while raised,
// alarm 8 from the processor state, alarm 7 from the AC line. Returns the
// judged value.
uint64_t AppCpuPowerCheck(AppCpuRing *ring, AppAlarms *alarms, uint32_t usage, const AppPowerProbe *probe);

// ---- send and receive limits ----

// The periodic check: alarm 1 follows the capturer's bandwidth limitation
// (flags bit 1) with the level of its first pair of rate figures, unless
// alarm 2 already tells it.
void AppAlarmsCheckSendRate(AppAlarms *alarms, uint32_t limitFlags, uint32_t rateFirst, uint32_t rateSecond);
// The capturer's encode report: fields 4 and 5 of the capture report, its
// flags and both pairs of rate figures.
void AppAlarmsOnEncodeReport(AppAlarms *alarms, uint32_t field4, uint32_t field5, uint32_t limitFlags,
                             const uint32_t bandwidthRate[2], const uint32_t cpuRate[2]);

// The renderer's counts of sources left out.
typedef struct AppSourceLimits {
    uint32_t byBandwidth;
    uint32_t byCpu;
} AppSourceLimits;
// The end of a call: every alarm and the kept source counts cleared; 2701 then
// private 200301 sent once when any alarm was raised. True when one was.
ZetBool AppAlarmsClearAll(AppAlarms *alarms, AppSourceLimits *limits);
// The renderer's limit report of `type` (1 CPU, 2 bandwidth) with count n.
// The kept counts (`limits`) change under the table's lock. Type 0 changes
// nothing and answers false; other types answer true with *reported the value
// of private out-event 200400 and *counts the kept counts after this report.
ZetBool AppAlarmsOnRendererLimits(AppAlarms *alarms, AppSourceLimits *limits, uint32_t type, uint32_t n,
                                  uint32_t participantLimit, uint32_t remoteParticipants,
                                  const AppPowerProbe *probe, uint32_t *reported, AppSourceLimits *counts);
