// The alarm table: flags and levels change under one lock, the out-events of a
// change follow after it is released so that a sink may call back in.
#include "app/AppAlarms.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "app/AppLogCategory.h"
#include "app/NorvuClient.h"

namespace {

// Keeps a table of ten alarms and turns CPU, power, send-rate and renderer measurements into
// raised or cleared entries. The checks work out a condition and pass it to AppAlarmsRaise or
// AppAlarmsClear, which change the table under its lock, ignore repeats, and log and send events
// after unlocking. Checks that depend on other alarms first take a copy with AppAlarmsGet, since
// the lock is not held between their steps. This array gives the log names and must stay in the
// order of AppAlarmIndex.
constexpr const char *kAlarmNames[APP_ALARM_COUNT] = {
    "CPU load",     "TX bandwidth",     "TX bandwidth",      "TX downsampling",
    "RX number of sources BW reduced",  "RX number of sources CPU reduced",
    "GUI safe mode", "DC Powered",      "Power saver plan",  "Using proxy",
};

// Sends the public event first, then the private one. The sink may call back into the table, so
// the caller must have released the lock. Without a sink the table still works, silently.
void AppAlarmsSend(AppAlarms *alarms, uint32_t first, uint32_t second) {
    if (alarms->sink == nullptr)
        return;
    alarms->sink(first, alarms->userData);
    alarms->sink(second, alarms->userData);
}

ZetBool ReadPower(AppProcessorPowerInformation *information, void *) {
    return AppLogProcessorPowerInformation(information);
}
int32_t ReadAcLine(void *) { return AppPowerReadAcLineStatus("/sys/class/power_supply"); }
void StartUsageLog(void *) { AppLogProcessCPUUsageThreadStart(); }
constexpr AppPowerProbe kDefaultProbe = {ReadPower, ReadAcLine, StartUsageLog, nullptr};

// The first line of a small file under dir/name, without its line end.
bool ReadLine(const char *dir, const char *entry, const char *name, char *out, size_t size) {
    char path[512];
    // snprintf returns the length the full path needs, so a cut-off path is refused instead of
    // opening some other file.
    if (snprintf(path, sizeof path, "%s/%s/%s", dir, entry, name) >= int(sizeof path))
        return false;
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return false;
    const bool read = fgets(out, int(size), file) != nullptr;
    fclose(file);
    if (read)
        out[strcspn(out, "\r\n")] = '\0';
    return read;
}

} // namespace

AppAlarms *AppAlarmsConstruct(AppAlarms *alarms, AppAlarmsSink sink, void *userData) {
    if (alarms == nullptr || ZetMutexConstruct(&alarms->lock) == nullptr)
        return nullptr;
    for (AppAlarm &alarm : alarms->alarm)
        alarm = AppAlarm{};
    alarms->sink = sink;
    alarms->userData = userData;
    return alarms;
}

void AppAlarmsDestruct(AppAlarms *alarms) {
    if (alarms != nullptr)
        ZetMutexDestruct(&alarms->lock);
}

const char *AppAlarmGetName(uint32_t index) { return index < APP_ALARM_COUNT ? kAlarmNames[index] : "Unknown"; }

// The test and the change share one lock, so of two threads raising the same alarm only one sends
// events. An alarm already raised keeps its first level: raised at 1 and then again at 2, it stays
// at 1 until cleared.
ZetBool AppAlarmsRaise(AppAlarms *alarms, uint32_t index, uint32_t level) {
    if (alarms == nullptr || index >= APP_ALARM_COUNT)
        return ZET_FALSE;
    {
        ZetMutexGuard guard(&alarms->lock);
        AppAlarm &alarm = alarms->alarm[index];
        if (alarm.raised)
            return ZET_FALSE;
        alarm.raised = 1;
        alarm.level = level;
    }
    ZET_LOG_WARNING(AppLogCategory(), "%s alarm raised", kAlarmNames[index]);
    AppAlarmsSend(alarms, NORVU_CLIENT_OUT_EVENT_ALARM_RAISED, NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_RAISED);
    return ZET_TRUE;
}

// The cleared events tell that the whole table is empty, not that one alarm went. With CPU load
// and DC powered both raised, clearing the first logs and returns true but sends nothing; clearing
// the second sends the pair. Looking for others under the same lock lets only the last of several
// concurrent clears find none left.
ZetBool AppAlarmsClear(AppAlarms *alarms, uint32_t index) {
    if (alarms == nullptr || index >= APP_ALARM_COUNT)
        return ZET_FALSE;
    bool anyLeft = false;
    {
        ZetMutexGuard guard(&alarms->lock);
        AppAlarm &alarm = alarms->alarm[index];
        if (!alarm.raised)
            return ZET_FALSE;
        alarm = AppAlarm{};
        for (const AppAlarm &other : alarms->alarm)
            anyLeft = anyLeft || other.raised != 0;
    }
    ZET_LOG_WARNING(AppLogCategory(), "%s alarm cleared", kAlarmNames[index]);
    if (!anyLeft)
        AppAlarmsSend(alarms, NORVU_CLIENT_OUT_EVENT_ALARM_CLEARED, NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_CLEARED);
    return ZET_TRUE;
}

ZetBool AppAlarmsClearAll(AppAlarms *alarms, AppSourceLimits *limits) {
    bool any = false;
    {
        ZetMutexGuard guard(&alarms->lock);
        for (AppAlarm &alarm : alarms->alarm) {
            any = any || alarm.raised != 0;
            alarm = AppAlarm{};
        }
        // Reset under the lock because renderer reports write these counts under it, and reset
        // even when no alarm was raised.
        if (limits != nullptr)
            *limits = AppSourceLimits{};
    }
    if (!any)
        return ZET_FALSE;
    ZET_LOG_WARNING(AppLogCategory(), "All alarms cleared");
    AppAlarmsSend(alarms, NORVU_CLIENT_OUT_EVENT_ALARM_CLEARED, NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_CLEARED);
    return ZET_TRUE;
}

void AppAlarmsGet(AppAlarms *alarms, AppAlarm out[APP_ALARM_COUNT]) {
    ZetMutexGuard guard(&alarms->lock);
    std::copy(alarms->alarm, alarms->alarm + APP_ALARM_COUNT, out);
}

uint32_t AppAlarmRatioLevel(uint32_t first, uint32_t second) {
    if (first == 0)
        return 0;
    // Whole percent, widened so the product cannot overflow: 1000 and 1500 give 150, level 1; 1000
    // and 2000 give 200, level 2.
    const uint64_t ratio = uint64_t(second) * 100 / first;
    return ratio <= 100 ? 0 : ratio < 200 ? 1 : 2;
}

AppProcessorState AppProcessorStateFrom(const AppProcessorPowerInformation *information) {
    if (information == nullptr)
        return APP_PROCESSOR_NORMAL;
    // Both sides are scaled by 100 to compare against 98 percent without fractions: with a maximum
    // of 3000 MHz, anything under 2940 counts as below it. The limit is tested first, so a
    // processor both limited and slow is reported as limited.
    const uint64_t maximum = uint64_t(information->maxMhz) * 98;
    if (uint64_t(information->mhzLimit) * 100 < maximum)
        return APP_PROCESSOR_LIMITED;
    if (uint64_t(information->currentMhz) * 100 < maximum)
        return APP_PROCESSOR_SLOWED;
    return APP_PROCESSOR_NORMAL;
}

const AppPowerProbe *AppPowerProbeDefault(void) { return &kDefaultProbe; }

int32_t AppPowerReadAcLineStatus(const char *root) {
    DIR *dir = opendir(root);
    if (dir == nullptr)
        return -1;
    int32_t status = -1;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char text[32];
        // Batteries and other supplies have a different type and must not affect the answer.
        if (!ReadLine(root, entry->d_name, "type", text, sizeof text) || strcmp(text, "Mains") != 0)
            continue;
        if (!ReadLine(root, entry->d_name, "online", text, sizeof text))
            continue;
        if (strcmp(text, "1") == 0) {
            status = 1;
            break;
        }
        // A mains supply was read but is not on line. The search goes on, since a later one may
        // be, and the first on line settles it.
        status = 0;
    }
    closedir(dir);
    return status;
}

void AppCpuRingReset(AppCpuRing *ring) { *ring = AppCpuRing{}; }

// Adds one sample to the ring, judges the load, then settles the three alarms from it. The long
// average makes the alarm slow to raise, the short one quick to clear. After a reset the empty
// slots count as zero: at a steady 100 percent, 27 samples average 90, which is not above the
// threshold, and the 28th gives 93 and raises it. The ring has no lock of its own, so one ring
// must not be checked from two threads at once.
uint64_t AppCpuPowerCheck(AppCpuRing *ring, AppAlarms *alarms, uint32_t usage, const AppPowerProbe *probe) {
    AppProcessorPowerInformation power{};
    const bool havePower = probe->processorPower != nullptr && probe->processorPower(&power, probe->context);
    const AppProcessorState processor = AppProcessorStateFrom(havePower ? &power : nullptr);

    usage = std::min<uint32_t>(usage, 100);
    // The slot at next holds the oldest sample; swapping it out of the sum keeps the sum equal to
    // the ring's contents without adding up all 30.
    ring->sum = ring->sum - ring->sample[ring->next] + usage;
    ring->sample[ring->next] = usage;
    ring->next = (ring->next + 1) % APP_CPU_RING_SIZE;

    AppAlarm current[APP_ALARM_COUNT];
    AppAlarmsGet(alarms, current);
    uint64_t judged;
    if (!current[APP_ALARM_CPU_LOAD].raised) {
        judged = ring->sum / APP_CPU_RING_SIZE;
    } else {
        uint64_t recent = 0;
        // next already points past the newest sample, so i = 1 is the newest. Adding the ring size
        // before subtracting keeps the unsigned index from wrapping: next 2 and i 5 give slot 27.
        for (uint32_t i = 1; i <= APP_CPU_SHORT_SAMPLES; ++i)
            recent += ring->sample[(ring->next + APP_CPU_RING_SIZE - i) % APP_CPU_RING_SIZE];
        judged = recent / APP_CPU_SHORT_SAMPLES;
        // A load that has eased starts the long average afresh.
        if (judged <= APP_CPU_ALARM_PERCENT)
            AppCpuRingReset(ring);
    }

    const bool loaded = judged > APP_CPU_ALARM_PERCENT;
    if (loaded) {
        // While downsampling is raised it already stands for the CPU shortage, so the load alarm
        // is not raised beside it.
        if (!current[APP_ALARM_TX_DOWNSAMPLING].raised)
            AppAlarmsRaise(alarms, APP_ALARM_CPU_LOAD, 2);
        if (probe->startCpuUsageLog != nullptr)
            probe->startCpuUsageLog(probe->context);
    } else {
        AppAlarmsClear(alarms, APP_ALARM_CPU_LOAD);
    }
    // A low frequency alone proves nothing, since an idle processor slows down by itself; it
    // counts only under load. A frequency limit counts either way.
    const bool slowed = processor == APP_PROCESSOR_LIMITED || (loaded && processor == APP_PROCESSOR_SLOWED);
    if (slowed)
        AppAlarmsRaise(alarms, APP_ALARM_POWER_SAVER, 1);
    else
        AppAlarmsClear(alarms, APP_ALARM_POWER_SAVER);

    // The AC line is read only when the load or a limit makes it matter. Unknown, -1, clears the
    // alarm just as being on line does.
    if ((loaded || processor == APP_PROCESSOR_LIMITED) && probe->acLineStatus != nullptr &&
        probe->acLineStatus(probe->context) == 0)
        AppAlarmsRaise(alarms, APP_ALARM_DC_POWERED, 1);
    else
        AppAlarmsClear(alarms, APP_ALARM_DC_POWERED);
    return judged;
}

void AppAlarmsCheckSendRate(AppAlarms *alarms, uint32_t limitFlags, uint32_t rateFirst, uint32_t rateSecond) {
    AppAlarm current[APP_ALARM_COUNT];
    AppAlarmsGet(alarms, current);
    if (current[APP_ALARM_TX_BANDWIDTH_REPORTED].raised || (limitFlags & 2u) == 0)
        AppAlarmsClear(alarms, APP_ALARM_TX_BANDWIDTH);
    else
        AppAlarmsRaise(alarms, APP_ALARM_TX_BANDWIDTH, AppAlarmRatioLevel(rateFirst, rateSecond));
}

void AppAlarmsOnEncodeReport(AppAlarms *alarms, uint32_t field4, uint32_t field5, uint32_t limitFlags,
                             const uint32_t bandwidthRate[2], const uint32_t cpuRate[2]) {
    // Equal fields withdraw both reported alarms whatever the flags say. The periodic bandwidth
    // alarm is left to AppAlarmsCheckSendRate.
    if (field4 == field5) {
        AppAlarmsClear(alarms, APP_ALARM_TX_BANDWIDTH_REPORTED);
        AppAlarmsClear(alarms, APP_ALARM_TX_DOWNSAMPLING);
        return;
    }
    if ((limitFlags & 2u) != 0) {
        AppAlarmsRaise(alarms, APP_ALARM_TX_BANDWIDTH_REPORTED, AppAlarmRatioLevel(bandwidthRate[0], bandwidthRate[1]));
        // Cleared only after the reported alarm is raised. In the other order the table could be
        // empty for a moment and send cleared events in the middle of a handover.
        AppAlarmsClear(alarms, APP_ALARM_TX_BANDWIDTH);
    } else {
        AppAlarmsClear(alarms, APP_ALARM_TX_BANDWIDTH_REPORTED);
    }
    if ((limitFlags & 1u) != 0) {
        AppAlarmsRaise(alarms, APP_ALARM_TX_DOWNSAMPLING, AppAlarmRatioLevel(cpuRate[0], cpuRate[1]));
        // The same handover order as above; AppCpuPowerCheck then holds back the load alarm while
        // downsampling stays raised.
        AppAlarmsClear(alarms, APP_ALARM_CPU_LOAD);
    } else {
        AppAlarmsClear(alarms, APP_ALARM_TX_DOWNSAMPLING);
    }
}

ZetBool AppAlarmsOnRendererLimits(AppAlarms *alarms, AppSourceLimits *limits, uint32_t type, uint32_t n,
                                  uint32_t participantLimit, uint32_t remoteParticipants,
                                  const AppPowerProbe *probe, uint32_t *reported, AppSourceLimits *counts) {
    if (type == 0)
        return ZET_FALSE;
    // Widened before adding one, so the largest limit does not wrap to zero. With a limit of 3 and
    // 10 remote participants, shown and m are both 4: n = 2 raises the alarm, since 3 is below 4,
    // and n = 3 clears it.
    const uint64_t shown = uint64_t(participantLimit) + 1;
    const uint64_t m = std::min<uint64_t>(shown, remoteParticipants);
    {
        // Storing and copying under one lock makes the returned counts match this report even when
        // another arrives at the same time.
        ZetMutexGuard guard(&alarms->lock);
        if (type == 2)
            limits->byBandwidth = n;
        else if (type == 1)
            limits->byCpu = n;
        *counts = *limits;
    }
    if (type == 2) {
        // One condition, so equal reports never toggle the alarm.
        if (uint64_t(n) + 1 < m || n == 0)
            AppAlarmsRaise(alarms, APP_ALARM_RX_SOURCES_BANDWIDTH, 1);
        else
            AppAlarmsClear(alarms, APP_ALARM_RX_SOURCES_BANDWIDTH);
    } else if (type == 1) {
        if (uint64_t(n) + 1 < m) {
            // The usage log starts only when this report newly raised the alarm, so repeated
            // reports do not start it again.
            if (AppAlarmsRaise(alarms, APP_ALARM_RX_SOURCES_CPU, 1) && probe != nullptr &&
                probe->startCpuUsageLog != nullptr)
                probe->startCpuUsageLog(probe->context);
        } else {
            AppAlarmsClear(alarms, APP_ALARM_RX_SOURCES_CPU);
        }
    }
    *reported = uint32_t(std::min<uint64_t>(n, shown));
    return ZET_TRUE;
}
