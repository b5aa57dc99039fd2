// Process CPU usage from /proc: per-process times from /proc/<pid>/stat
// (clock ticks turned into 100 ns units), names from /proc/<pid>/comm.
#include "app/AppLogProcessCpuUsage.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Os/ZetLog.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "app/AppLogCategory.h"

namespace {

// In nanoseconds: five seconds pass between the two samples, and the measured time is later
// divided by 100 to match the process times.
const ZetTime kWindow = ZetTime(5) * 1000000000;

// Only directory names that are a number from end to end count as processes, so "self" or "12x" is
// skipped. Ids beyond the capacity are dropped silently. A failed opendir gives -1, which the
// caller tells apart from an empty list.
int32_t ListProcesses(void *, uint32_t *ids, uint32_t capacity) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    uint32_t count = 0;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        unsigned long id = strtoul(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0 && count < capacity)
            ids[count++] = uint32_t(id);
    }
    closedir(proc);
    return int32_t(count);
}

// The time is user plus system time since the process started. A process that ended after it was
// listed has no file any more and gives ZET_FALSE, with the output untouched.
ZetBool ProcessTime(void *, uint32_t id, uint64_t *time) {
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%u/stat", id);
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return ZET_FALSE;
    size_t n = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[n] = '\0';
    // The name may hold blanks and brackets: fields count from the last ')'.
    const char *p = strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    // After the name come the state, five signed and five unsigned fields, all skipped, then the
    // user and system ticks. Both must be read.
    if (p == nullptr || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return ZET_FALSE;
    // At 100 ticks a second one tick is 100000 units, so 250 ticks become 25000000 units, or 2.5
    // seconds.
    static const long ticks = sysconf(_SC_CLK_TCK);
    *time = (user + system) * (10000000ull / uint64_t(ticks > 0 ? ticks : 100));
    return ZET_TRUE;
}

ZetBool ProcessName(void *, uint32_t id, char *name, ZetSizeT size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/comm", id);
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return ZET_FALSE;
    bool read = fgets(name, int(size), file) != nullptr;
    fclose(file);
    if (!read)
        return ZET_FALSE;
    // The kernel ends the name with a newline, which would otherwise break the log line.
    name[strcspn(name, "\n")] = '\0';
    return ZET_TRUE;
}

ZetTime WallTime(void *) { return ZetTimeGetCurrentWallTime(); }
void Sleep(void *, ZetTime duration) { ZetThreadSleep(duration); }

// One sample: the flags tell which processes were read.
void RetrieveProcessTimes(const AppProcessReader *reader, const uint32_t *ids, uint8_t *flags, uint32_t count,
                          uint64_t *times) {
    // Id 0 is skipped without counting as a failure. Where a read fails, the flag stays 0 and the
    // time keeps its old value, so callers must check the flag first. Only the first failure of a
    // sample is logged singly, the rest just by their number.
    uint32_t failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        flags[i] = 0;
        if (ids[i] == 0)
            continue;
        if (reader->processTime(reader->context, ids[i], &times[i])) {
            flags[i] = 1;
        } else if (failed++ == 0) {
            ZET_LOG_DEBUG(AppLogCategory(), "OpenProcess failed with error code = %d", errno);
        }
    }
    ZET_LOG_DEBUG(AppLogCategory(),
                  "LogRetrieveProcessTimes -  Total process = %u, OpenProcess failed = %u & GetProcessTimes failed = %d",
                  count, failed, 0);
}

std::mutex threadLock; // guards the slot below
ZetThread thread;
bool threadConstructed = false;
// Atomic because the measuring thread clears it without taking the lock.
std::atomic<bool> threadRunning{false};
const AppProcessReader *injectedReader = nullptr;

int32_t ThreadBody(ZetThread *, void *argument) {
    // The reader is copied at once, so an injected one must stay valid until the new thread has
    // got this far.
    AppProcessReader reader =
        argument != nullptr ? *static_cast<const AppProcessReader *>(argument) : AppProcessReaderDefault();
    AppLogSystemProcessCPUUsage(&reader);
    threadRunning = false;
    return 0;
}

// Joins and releases a finished measurement's record.
void ReleaseThread() {
    // Callers hold the lock. The flag makes a repeated call harmless, since a record is destructed
    // once per construction.
    if (threadConstructed) {
        ZetThreadDestruct(&thread);
        threadConstructed = false;
    }
}

} // namespace

AppProcessReader AppProcessReaderDefault(void) {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return AppProcessReader{ListProcesses, ProcessTime, ProcessName,        WallTime, Sleep,
                            uint32_t(processors > 0 ? processors : 1), uint32_t(getpid()), nullptr};
}

void AppLogSystemProcessCPUUsage(const AppProcessReader *reader) {
    // Static storage keeps these large arrays off the stack, and one set per thread keeps
    // concurrent callers apart.
    static thread_local uint32_t ids[APP_CPU_USAGE_MAX_PROCESSES];
    static thread_local uint8_t flags[APP_CPU_USAGE_MAX_PROCESSES];
    static thread_local uint64_t first[APP_CPU_USAGE_MAX_PROCESSES], second[APP_CPU_USAGE_MAX_PROCESSES];
    const uint32_t processors = reader->processorCount > 0 ? reader->processorCount : 1;
    const int32_t listed = reader->listProcesses(reader->context, ids, APP_CPU_USAGE_MAX_PROCESSES);
    if (listed < 0) {
        ZET_LOG_ERROR(AppLogCategory(), "EnumProcesses failed with error code %d", errno);
        return;
    }
    const uint32_t count = uint32_t(listed);
    memset(first, 0, sizeof first);
    RetrieveProcessTimes(reader, ids, flags, count, first);
    for (uint32_t i = 0; i < count; ++i)
        if (flags[i] == 0)
            first[i] = 0; // a first sample that failed counts from zero
    const ZetTime start = reader->wallTime(reader->context);
    reader->sleep(reader->context, kWindow);
    const ZetTime end = reader->wallTime(reader->context);
    // A clock that stood still or went back gives 1 / 100 = 0 here, which the division below
    // replaces by 1.
    const uint64_t window = uint64_t(end > start ? end - start : 1) / 100; // 100 ns units
    RetrieveProcessTimes(reader, ids, flags, count, second);
    for (uint32_t i = 0; i < count; ++i) {
        // The flags now come from the second sample, so a process that ended during the window is
        // left out.
        if (ids[i] == 0 || flags[i] == 0)
            continue;
        // An id reused by a new process can show less time than before; it counts as 0 instead of
        // wrapping round.
        const uint64_t used = second[i] >= first[i] ? second[i] - first[i] : 0;
        // Share of all processors together, cut to a whole percent. With 4 processors and a window
        // of 50000000 units, 12500000 used units give 1250000000 / 200000000 = 6, logged as 6.0.
        const double usage = double(used * 100 / (uint64_t(processors) * (window > 0 ? window : 1)));
        const bool own = ids[i] == reader->ownProcess;
        if (usage >= 5) {
            char name[260] = "<Unknown>";
            if (!reader->processName(reader->context, ids[i], name, sizeof name)) {
                ZET_LOG_INFO(AppLogCategory(), "Invalid Process Handle");
                // Written again because a failed read may have changed the buffer.
                snprintf(name, sizeof name, "<Unknown>");
            }
            if (own)
                ZET_LOG_WARNING(AppLogCategory(), "CPU usage by process %s is %2.1f%s", name, usage, "%");
            else
                ZET_LOG_WARNING(AppLogCategory(), "CPU usage of %2.1f%s by process %s may be abnormal", usage, "%",
                                name);
        } else if (own) {
            ZET_LOG_INFO(AppLogCategory(), "CPU usage by process NorvuDesktop.exe is %2.1f%s", usage, "%");
        }
    }
}

ZetBool AppLogProcessCPUUsageThreadStart(void) {
    std::lock_guard<std::mutex> guard(threadLock);
    // One measurement at a time: the one record is not reused while its thread runs.
    if (threadRunning)
        return ZET_TRUE;
    // The last measurement is over but its record still exists; it must be released before the
    // same slot is constructed again.
    ReleaseThread();
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&thread, "CPUUSAGELOG", priority, 0, ThreadBody,
                           const_cast<AppProcessReader *>(injectedReader)) == nullptr) {
        ZET_LOG_WARNING(AppLogCategory(), "ZetThreadConstruct failed!");
        return ZET_FALSE;
    }
    threadConstructed = true;
    // Set before the start: set afterwards, it could overwrite the false of a thread that had
    // already finished, and no later measurement would ever start.
    threadRunning = true;
    if (!ZetThreadStart(&thread)) {
        threadRunning = false;
        ReleaseThread();
        ZET_LOG_WARNING(AppLogCategory(), "ZetThreadStart failed!");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void AppLogProcessCPUUsageSetReader(const AppProcessReader *reader) {
    std::lock_guard<std::mutex> guard(threadLock);
    // Only the pointer is kept, and it takes effect at the next start. Null brings back the
    // default reader.
    injectedReader = reader;
}

void AppLogProcessCPUUsageThreadStop(void) {
    std::lock_guard<std::mutex> guard(threadLock);
    // Waiting here with the lock held cannot deadlock, as the measuring thread never takes this
    // lock, but a stop may last for the rest of the window.
    ReleaseThread();
}

ZetBool AppLogProcessorPowerInformation(AppProcessorPowerInformation *information) {
    if (information == nullptr)
        return ZET_FALSE;
    // The files hold kHz, so 2400000 becomes 2400 MHz. If a file is missing or unreadable the
    // field keeps the caller's value, and the result is still ZET_TRUE, so fields should be
    // preset.
    auto readKhz = [](const char *name, uint32_t *mhz) {
        char path[96];
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cpufreq/%s", name);
        FILE *file = fopen(path, "re");
        unsigned long khz = 0;
        if (file != nullptr && fscanf(file, "%lu", &khz) == 1)
            *mhz = uint32_t(khz / 1000);
        if (file != nullptr)
            fclose(file);
    };
    information->number = 0;
    readKhz("cpuinfo_max_freq", &information->maxMhz);
    readKhz("scaling_cur_freq", &information->currentMhz);
    readKhz("scaling_max_freq", &information->mhzLimit);
    return ZET_TRUE;
}
