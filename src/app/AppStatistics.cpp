// The statistics cycle and its log lines. The thread waits on a semaphore in
// place of a plain sleep so that the leave does not wait out the second.
#include "app/AppStatistics.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "app/AppLogCategory.h"

namespace {

constexpr const char *kVideoHeader = "Video CPU% Widt Heig Cap Enc Trx IFram FIRs  Nacks meRTT";
constexpr const char *kBandwidthHeader = "Bandwidth ViTxAv AuTxAv ApTxAv ToTxAv  ViTxAc AuTxAc ApTxAc ToTxAc  "
                                         "ViRxAv AuRxAv ApRxAv ToRxAv  ViRxAc AuRxAc ApRxAc ToRxAc";
constexpr const char *kRateShaperHeader = "Rateshaper VDeN VNpN VNfN VNdN VDeR VNpR  ADeN ANpN ANfN ANdN ADeR ANpR";
// The rate shaper's words in the order of the header's columns.
constexpr int kRateShaperOrder[12] = {0, 4, 8, 12, 1, 5, 2, 6, 10, 14, 3, 7};

// The wait ends after one cycle's time or when StopStatistics releases the semaphore. Its result
// is not needed, as running tells the two apart: the second test keeps a stop from running one
// more cycle. The first cycle comes a full wait after the start.
int32_t ThreadEntry(ZetThread *, void *argument) {
    auto *statistics = static_cast<AppStatistics *>(argument);
    while (statistics->running) {
        ZetSemaphoreWait(&statistics->wake, APP_STATISTICS_CYCLE_NS);
        if (!statistics->running)
            break;
        AppStatisticsCycle(statistics);
    }
    return 0;
}

// The flag makes the destruct happen once for each construct, so a stop may be repeated or come
// without a start. A started thread leaves its loop only on running, which is why callers clear
// that flag before coming here.
void AppStatisticsReleaseThread(AppStatistics *statistics) {
    if (statistics->threadBuilt) {
        ZetThreadDestruct(&statistics->thread);
        statistics->threadBuilt = 0;
    }
}

} // namespace

ZetLogCategory AppStatisticsLogCategory(void) {
    return ZetLogRegisterCategory("AppStats", "Media, network and performance statistics");
}

// On failure nothing stays constructed: the alarms are undone when the semaphore cannot be built,
// so a null return needs no destruct. The rates array is left unset, since rateCount of 0 keeps
// readers away from it.
AppStatistics *AppStatisticsConstruct(AppStatistics *statistics, AppAlarmsSink sink, void *userData) {
    if (statistics == nullptr)
        return nullptr;
    if (AppAlarmsConstruct(&statistics->alarms, sink, userData) == nullptr)
        return nullptr;
    if (ZetSemaphoreConstruct(&statistics->wake) == nullptr) {
        AppAlarmsDestruct(&statistics->alarms);
        return nullptr;
    }
    statistics->sourceLimits = AppSourceLimits{};
    memset(statistics->captureFormat, 0, sizeof statistics->captureFormat);
    memset(statistics->captureReport, 0, sizeof statistics->captureReport);
    statistics->receiveLimit = -1;
    statistics->sendLimit = -1;
    statistics->cameraEncoderSeen = false;
    statistics->bandwidthPreset = 0;
    statistics->probe = AppPowerProbeDefault();
    statistics->source = AppStatisticsSource{};
    statistics->echoCount = nullptr;
    statistics->echoOwner = nullptr;
    AppCpuRingReset(&statistics->cpuRing);
    ZetSystemTimesConstruct(&statistics->cpuSample);
    statistics->cpuSampled = 0;
    statistics->lastCpuUsage = 0;
    statistics->receivedVideoArea = 0.0f;
    statistics->rateCount = 0;
    statistics->previousRtt = 0;
    statistics->firstReport = 1;
    statistics->priorityRaised = statistics->priorityWarned = 0;
    statistics->running = false;
    statistics->logging = false;
    statistics->threadBuilt = 0;
    return statistics;
}

void AppStatisticsDestruct(AppStatistics *statistics) {
    if (statistics == nullptr)
        return;
    // The thread must be gone before the rest is torn down, because its cycles use the CPU sample,
    // the semaphore and the alarms.
    StopStatistics(statistics);
    ZetSystemTimesDestruct(&statistics->cpuSample);
    ZetSemaphoreDestruct(&statistics->wake);
    AppAlarmsDestruct(&statistics->alarms);
}

uint32_t AppStatisticsSampleCpu(AppStatistics *statistics) {
    ZetSystemTimes now;
    ZetSystemTimesConstruct(&now);
    ZetSystemTimesUpdate(&now);
    // Usage is the difference between two samples, so the first call has nothing to compare with
    // and gives 0. The new sample then replaces the kept one, which makes each call cover the time
    // since the one before.
    const uint32_t usage = statistics->cpuSampled ? ZetSystemTimesGetCpuUsage(&statistics->cpuSample, &now) : 0;
    ZetSystemTimesAssign(&statistics->cpuSample, &now);
    statistics->cpuSampled = 1;
    ZetSystemTimesDestruct(&now);
    return usage;
}

ZetBool StartStatistics(AppStatistics *statistics, const AppStatisticsSource *source, const AppPowerProbe *probe) {
    // A second start while running succeeds but ignores its source and probe; the thread goes on
    // with those of the first.
    if (statistics->running)
        return ZET_TRUE;
    AppStatisticsReleaseThread(statistics);
    // The source table is copied, so the caller's may go away, but what its context points to must
    // last until the stop. The probe is kept as a pointer and must itself last that long. Both are
    // set before the thread exists, as cycles read them without a lock.
    statistics->source = source != nullptr ? *source : AppStatisticsSource{};
    statistics->probe = probe != nullptr ? probe : AppPowerProbeDefault();
    // A stop released before this start must not cut the first wait short.
    while (ZetSemaphoreWait(&statistics->wake, 0)) {
    }
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&statistics->thread, "AppLogicStatThread", priority, 0, ThreadEntry, statistics) ==
        nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetThreadConstruct() returned error!");
        return ZET_FALSE;
    }
    statistics->threadBuilt = 1;
    // This must come before the thread starts: ThreadEntry tests running first and would return at
    // once if it still read false. Logging goes back to off with each new start, so a request for
    // it has to follow the start.
    statistics->running = true;
    statistics->logging = false;
    if (!ZetThreadStart(&statistics->thread)) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetThreadStart() returned error!");
        statistics->running = false;
        AppStatisticsReleaseThread(statistics);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void StopStatistics(AppStatistics *statistics) {
    // The flag is cleared before the release so that the woken thread sees it and leaves. Without
    // a thread to take it, the release stays in the semaphore until StartStatistics drains it.
    statistics->running = false;
    ZetSemaphoreRelease(&statistics->wake);
    AppStatisticsReleaseThread(statistics);
}

void AppStatisticsSetLogging(AppStatistics *statistics, ZetBool on) { statistics->logging = on != ZET_FALSE; }

// Each cycle calls this, and it tries again until one attempt succeeds. After that priorityRaised
// ends the attempts, while priorityWarned limits the refusals to a single warning.
void AppStatisticsRaisePriority(AppStatistics *statistics) {
    if (statistics->priorityRaised)
        return;
    // Above normal (a process already there is left alone); without the
    // privilege the process stays as it was.
    const auto above = [] {
        // A return of -1 from getpriority is also a valid nice value, so only errno tells a
        // failure, and it has to be cleared first. Lower nice values mean higher priority: a
        // process at -10 already passes and is not moved to -5.
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        return errno == 0 && nice <= -5;
    };
    const AppStatisticsSource &source = statistics->source;
    const bool raised = source.raisePriority != nullptr ? source.raisePriority(source.context) != ZET_FALSE
                                                        : above() || (setpriority(PRIO_PROCESS, 0, -5) == 0 && above());
    if (raised) {
        statistics->priorityRaised = 1;
        return;
    }
    if (!statistics->priorityWarned) {
        statistics->priorityWarned = 1;
        ZET_LOG_WARNING(AppLogCategory(), "SetPriorityClass() returned error!");
    }
}

void AppStatisticsCheckRoundTrip(AppStatistics *statistics, int32_t roundTripMs) {
    // The sum is formed in 64 bits so that a large previous value cannot overflow. After 30 ms, a
    // reading of 80 warns and 79 does not. The previous value starts at 0, so a first reading of
    // 50 or more warns too.
    if (int64_t(roundTripMs) >= int64_t(statistics->previousRtt) + APP_STATISTICS_RTT_SPIKE_MS)
        ZET_LOG_WARNING(AppLogCategory(), "RTT measurements spike from %d ms to %d ms", statistics->previousRtt,
                        roundTripMs);
    statistics->previousRtt = roundTripMs;
}

void LogStatisticsInfo(AppStatistics *statistics, const AppStatisticsLines *lines) {
    const ZetLogCategory category = AppStatisticsLogCategory();
    const bool first = statistics->firstReport != 0;
    if (first) {
        ZET_LOG_INFO(category, "%s", kVideoHeader);
        ZET_LOG_INFO(category, "%s", kBandwidthHeader);
        ZET_LOG_INFO(category, "%s", kRateShaperHeader);
    }
    const int32_t *v = lines->video;
    if (!first)
        ZET_LOG_DEBUG(category, "%s", kVideoHeader);
    ZET_LOG_INFO(category, "Video %4d %4d %4d %3d %3d %3d %5d %5d %5d %5d", v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                 v[7], v[8], v[9]);
    const int32_t *b = lines->bandwidth;
    if (!first)
        ZET_LOG_DEBUG(category, "%s", kBandwidthHeader);
    ZET_LOG_INFO(category,
                 "Bandwidth %6d %6d %6d %6d  %6d %6d %6d %6d  %6d %6d %6d %6d  %6d %6d %6d %6d", b[0], b[1], b[2],
                 b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    // The words are picked by column: r[1], under VNpN, is word 4 and r[2] is word 8. Words 9, 11,
    // 13 and 15 are not printed.
    int32_t r[12];
    for (int i = 0; i < 12; ++i)
        r[i] = lines->rateShaper[kRateShaperOrder[i]];
    if (!first)
        ZET_LOG_DEBUG(category, "%s", kRateShaperHeader);
    // Unlike the two lines above, these values go out at debug even on the first report, when
    // their header goes out at info.
    ZET_LOG_DEBUG(category, "Rateshape %4d %4d %4d %4d %4d %4d  %4d %4d %4d %4d %4d %4d", r[0], r[1], r[2], r[3],
                  r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11]);
    // Only the construct sets this again, so a stop and a new start do not repeat the headers at
    // info.
    statistics->firstReport = 0;
}

void AppStatisticsUpdateRates(AppStatistics *statistics, const AppParticipantRate *now, uint32_t count) {
    if (count > APP_STATISTICS_RATE_ENTRIES)
        count = APP_STATISTICS_RATE_ENTRIES;
    // The new table is built aside because the old one is still searched for each key's previous
    // counts.
    AppParticipantRate next[APP_STATISTICS_RATE_ENTRIES];
    ZetMutexGuard guard(&statistics->alarms.lock);
    for (uint32_t i = 0; i < count; ++i) {
        next[i] = now[i];
        // The end is forced because the keys are compared as strings; the rates are zeroed next
        // because the source leaves them unset.
        next[i].key[APP_STATISTICS_RATE_KEY - 1] = '\0';
        next[i].kbps[0] = next[i].kbps[1] = 0;
        for (uint32_t j = 0; j < statistics->rateCount; ++j) {
            // For example, 4294967000 bytes before and 704 now differ by 1000 across the wrap,
            // which gives 1000 x 8 / 1000 = 8 kbps. The product is taken in 64 bits, as eight
            // times a large difference would not fit in 32. No elapsed time is measured: one cycle
            // counts as one second.
            const AppParticipantRate &before = statistics->rates[j];
            if (strcmp(before.key, next[i].key) != 0)
                continue;
            // Counts are 32-bit and wrap; the difference in their arithmetic stays right across one wrap.
            for (int k = 0; k < 2; ++k)
                next[i].kbps[k] = uint32_t(uint64_t(uint32_t(next[i].bytes[k] - before.bytes[k])) * 8 / 1000);
            break;
        }
    }
    // Participants that left are dropped, so that a long call's table stays bounded.
    memcpy(statistics->rates, next, sizeof next[0] * count);
    statistics->rateCount = count;
}

ZetBool AppStatisticsGetRates(AppStatistics *statistics, const char *key, uint32_t kbps[2]) {
    // The key is cut to the length the table stores, so a longer one still matches its entry. When
    // no entry matches, kbps is left untouched.
    char cut[APP_STATISTICS_RATE_KEY];
    snprintf(cut, sizeof cut, "%s", key);
    ZetMutexGuard guard(&statistics->alarms.lock);
    for (uint32_t j = 0; j < statistics->rateCount; ++j) {
        if (strcmp(statistics->rates[j].key, cut) == 0) {
            kbps[0] = statistics->rates[j].kbps[0];
            kbps[1] = statistics->rates[j].kbps[1];
            return ZET_TRUE;
        }
    }
    return ZET_FALSE;
}

void AppStatisticsCycle(AppStatistics *statistics) {
    const AppStatisticsSource &source = statistics->source;
    AppStatisticsRaisePriority(statistics);
    const uint32_t usage =
        source.cpuUsage != nullptr ? source.cpuUsage(source.context) : AppStatisticsSampleCpu(statistics);
    statistics->lastCpuUsage = usage;
    AppCpuPowerCheck(&statistics->cpuRing, &statistics->alarms, usage, statistics->probe);
    uint32_t flags = 0, rate[2] = {0, 0};
    if (source.sendLimits != nullptr && source.sendLimits(&flags, rate, source.context))
        AppAlarmsCheckSendRate(&statistics->alarms, flags, rate[0], rate[1]);
    // Without this entry the last area stays as it was, whereas a missing round-trip entry below
    // counts as 0 ms.
    if (source.receivedVideoArea != nullptr)
        statistics->receivedVideoArea = source.receivedVideoArea(source.context);
    AppStatisticsCheckRoundTrip(statistics, source.roundTripMs != nullptr ? source.roundTripMs(source.context) : 0);
    int32_t estimate = 0;
    // The estimate is fetched only when someone is set to receive it, and it is passed on only
    // when the source reports that it has one.
    if (statistics->echoCount != nullptr && source.echoCoupling != nullptr &&
        source.echoCoupling(&estimate, source.context))
        statistics->echoCount(estimate, statistics->echoOwner);
    AppStatisticsLines lines{};
    // The alarms, round trip and echo count above run in each cycle; what follows needs logging.
    // The rates that AppStatisticsGetRates answers are therefore refreshed only while logging is
    // on.
    if (!statistics->logging)
        return;
    if (source.lines != nullptr && source.lines(&lines, source.context))
        LogStatisticsInfo(statistics, &lines);
    if (source.participantBytes != nullptr) {
        AppParticipantRate now[APP_STATISTICS_RATE_ENTRIES];
        const uint32_t count = source.participantBytes(now, APP_STATISTICS_RATE_ENTRIES, source.context);
        AppStatisticsUpdateRates(statistics, now, count);
    }
}
