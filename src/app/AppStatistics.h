// The statistics of a call: one cycle a second on "AppLogicStatThread" from
// the end of joining to the leave: the CPU and power alarms, the periodic
// send-rate alarm, the media round-trip time and, while statistics logging is
// on, three statistics lines under "AppStats". What a cycle reads of the call
// comes through a source table that the call flow fills (null entries are
// skipped), so that a cycle runs alone in tests. Start and stop are for one
// thread at a time (the event thread); the alarms take their own lock.
#pragma once

#include <stdint.h>

#include <atomic>

#include "Os/ZetLog.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetSystemInfo.h"
#include "Os/ZetThread.h"
#include "app/AppAlarms.h"

#define APP_STATISTICS_RTT_SPIKE_MS 50
#define APP_STATISTICS_CYCLE_NS 1000000000ll

// The values of the three statistics lines, in the order they are printed.
typedef struct AppStatisticsLines {
    int32_t video[10];      // CPU %, width, height, capture, encode and send rates, I-frames, FIRs, NACKs, RTT
    int32_t bandwidth[16];  // available and actual send, available and actual receive: video, audio, application, total
    int32_t rateShaper[16]; // the rate shaper's sixteen words in record order
} AppStatisticsLines;

#define APP_STATISTICS_RATE_ENTRIES 128u
#define APP_STATISTICS_RATE_KEY 80u

// One remote participant's received bytes (video, then audio) and the rates
// the last cycle drew from them (kbps), keyed by its URI text.
typedef struct AppParticipantRate {
    char key[APP_STATISTICS_RATE_KEY];
    uint32_t bytes[2];
    uint32_t kbps[2];
} AppParticipantRate;

typedef struct AppStatisticsSource {
    // Whole-system CPU use in percent since the previous call.
    uint32_t (*cpuUsage)(void *context);
    // The capturer's limitation flags and first pair of rate figures; false without the application objects.
    ZetBool (*sendLimits)(uint32_t *flags, uint32_t rate[2], void *context);
    // The video session's round-trip time in ms; 0 without a local participant.
    int32_t (*roundTripMs)(void *context);
    // Received video area in units of 1280 x 720.
    float (*receivedVideoArea)(void *context);
    // The values of the lines; false without a local participant (nothing is logged).
    ZetBool (*lines)(AppStatisticsLines *lines, void *context);
    // Runs the process above normal priority; true once it does. Null: the system's.
    ZetBool (*raisePriority)(void *context);
    // The echo coupling estimate (dB) of the call's microphone; false without one.
    ZetBool (*echoCoupling)(int32_t *estimate, void *context);
    // The remote participants' keys and byte counts (rates unset), at most capacity; the count.
    uint32_t (*participantBytes)(AppParticipantRate *out, uint32_t capacity, void *context);
    void *context;
} AppStatisticsSource;

// Counts one cycle's echo coupling estimate for the owner (the logic).
typedef void (*AppStatisticsEchoCount)(int32_t estimate, void *owner);

typedef struct AppStatistics {
    AppAlarms alarms;
    AppSourceLimits sourceLimits;     // the renderer's last counts, under alarms.lock
    std::atomic<int64_t> receiveLimit; // bps, -1 for none
    std::atomic<int64_t> sendLimit;
    std::atomic<bool> cameraEncoderSeen;  // a room system configured its camera encoder: the room controls apply
    std::atomic<uint32_t> bandwidthPreset; // the last room preset asked for
    uint32_t captureFormat[4];         // the capturer's reports, under alarms.lock
    uint32_t captureReport[6];         // width and height first
    AppParticipantRate rates[APP_STATISTICS_RATE_ENTRIES]; // under alarms.lock
    uint32_t rateCount;
    const AppPowerProbe *probe;
    AppStatisticsSource source;
    AppStatisticsEchoCount echoCount; // null: estimates are not read
    void *echoOwner;
    AppCpuRing cpuRing;          // the cycle thread's
    ZetSystemTimes cpuSample;    // the cycle thread's
    uint8_t cpuSampled;
    std::atomic<uint32_t> lastCpuUsage; // what the CPU requests answer
    std::atomic<float> receivedVideoArea;
    int32_t previousRtt;         // ms
    uint8_t firstReport;         // the headers go out at info once
    uint8_t priorityRaised;
    uint8_t priorityWarned;
    std::atomic<bool> running;
    std::atomic<bool> logging;
    ZetSemaphore wake;           // released by the stop: a cycle's wait ends at once
    ZetThread thread;
    uint8_t threadBuilt;
} AppStatistics;

// The alarms' out-events go to sink. Null on failure.
AppStatistics *AppStatisticsConstruct(AppStatistics *statistics, AppAlarmsSink sink, void *userData);
// Stops the thread first.
void AppStatisticsDestruct(AppStatistics *statistics);
// The "AppStats" category.
ZetLogCategory AppStatisticsLogCategory(void);

// The CPU use of the whole system since the previous sample of this record (0 first).
uint32_t AppStatisticsSampleCpu(AppStatistics *statistics);
// Starts the thread with what it reads (a null probe: the kernel's); true when it runs.
ZetBool StartStatistics(AppStatistics *statistics, const AppStatisticsSource *source, const AppPowerProbe *probe);
// Clears the running flag and waits for the thread; nothing when it does not run.
void StopStatistics(AppStatistics *statistics);
// The statistics requests: logging on or off.
void AppStatisticsSetLogging(AppStatistics *statistics, ZetBool on);

// The participants of this cycle replace the table: a key seen in the previous
// cycle gets (bytes - previous bytes) x 8 / 1000 kbps, a new key rates 0.
void AppStatisticsUpdateRates(AppStatistics *statistics, const AppParticipantRate *now, uint32_t count);
// The video and audio rates (kbps) kept for a key; false when it has none.
ZetBool AppStatisticsGetRates(AppStatistics *statistics, const char *key, uint32_t kbps[2]);

// One cycle's work after its wait (the thread's body calls it once a second).
void AppStatisticsCycle(AppStatistics *statistics);
// A round trip at least 50 ms above the previous one is a spike (warning); it becomes the previous.
void AppStatisticsCheckRoundTrip(AppStatistics *statistics, int32_t roundTripMs);
// The three lines; the headers at info on the first report, else at debug before each line.
void LogStatisticsInfo(AppStatistics *statistics, const AppStatisticsLines *lines);
// Tries once per process to run the process above normal priority; a refusal warns once.
void AppStatisticsRaisePriority(AppStatistics *statistics);
