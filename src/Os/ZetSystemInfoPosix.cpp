// System information on Linux: CPU times from /proc/stat, counts from
// /sys/devices/system/cpu, identifier and name from /proc/cpuinfo, the clock
// limit from cpufreq. The processor texts are written once, before other threads.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Os/ZetCString.h"
#include "Os/ZetSystemInfo.h"

namespace {

constexpr const char *kCpuRoot = "/sys/devices/system/cpu";

// Both counts stay 0 until ZetProcessorInitialize has established them.
uint32_t gCoreCount = 0;
uint32_t gLogicalCount = 0;
char gIdentifier[ZET_PROCESSOR_TEXT_SIZE] = "Unknown";
char gName[ZET_PROCESSOR_TEXT_SIZE] = "Unknown";

bool ReadFile(const std::string &path, std::string *text) {
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::ostringstream contents;
    // Copying the stream buffer reads until end of file, which matters because files under /proc
    // report a size of 0.
    contents << file.rdbuf();
    *text = contents.str();
    return true;
}

std::string Trimmed(std::string text) {
    // Only newlines and spaces at the end are removed, such as the newline that closes a /sys
    // file.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Expands a CPU list such as "0-3,8,10-11"; false when it is malformed.
bool ParseCpuList(const std::string &list, std::set<uint32_t> *cpus) {
    std::istringstream stream(Trimmed(list));
    std::string range;
    while (std::getline(stream, range, ',')) {
        unsigned first, last;
        char extra;
        // The %c catches trailing characters, so a result of exactly 2 means a clean range. "0-3"
        // gives 2; "8" gives 1 here and then 1 in the second pattern, so it becomes the range 8 to
        // 8; "8x" gives 2 there and is refused.
        if (sscanf(range.c_str(), "%u-%u%c", &first, &last, &extra) != 2) {
            if (sscanf(range.c_str(), "%u%c", &first, &extra) != 1) {
                return false;
            }
            last = first;
        }
        // A list beyond any real machine is a corrupt file, not thousands of processors.
        if (last < first || last - first > 65535) {
            return false;
        }
        for (uint32_t cpu = first; cpu <= last; ++cpu) {
            cpus->insert(cpu);
        }
    }
    // An empty list has no ranges to refuse, so it is caught here and reported as a failure.
    return !cpus->empty();
}

uint32_t ReadKiloHertzAsMHz(const std::string &path) {
    std::string text;
    // strtoul stops at the newline, so "3600000\n" becomes 3600. An unreadable file gives 0, which
    // callers take as "not known".
    return ReadFile(path, &text) ? (uint32_t)(strtoul(text.c_str(), nullptr, 10) / 1000) : 0;
}

} // namespace

void ZetSystemTimesUpdate(ZetSystemTimes *sample) {
    std::string text;
    const long ticks = sysconf(_SC_CLK_TCK);
    // A failed parse leaves the sample untouched, so the zeroing below keeps old values from
    // passing for a new sample.
    if (ticks <= 0 || !ReadFile("/proc/stat", &text) || !ZetSystemTimesParse(sample, text.c_str(), (uint64_t)ticks)) {
        sample->idle = 0;
        sample->total = 0;
    }
}

ZetBool ZetProcessorReadCounts(const char *cpuRoot, uint32_t *coreCount, uint32_t *logicalCount) {
    const std::string root(cpuRoot);
    std::string online;
    std::set<uint32_t> cpus;
    // Failure returns before either output is written, so callers must not rely on them then.
    if (!ReadFile(root + "/online", &online) || !ParseCpuList(online, &cpus)) {
        return ZET_FALSE;
    }
    // Hyperthreads of one core share one sibling list; a missing list counts the processor as its own core.
    std::set<std::string> cores;
    for (uint32_t cpu : cpus) {
        std::string siblings;
        const std::string topology = root + "/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list";
        // The set keeps one entry per distinct text: four processors with the lists "0,2", "1,3",
        // "0,2", "1,3" give 2 cores and 4 logical processors. The "cpu" prefix keeps a fallback
        // entry from matching a real list such as "3".
        cores.insert(ReadFile(topology, &siblings) ? Trimmed(siblings) : "cpu" + std::to_string(cpu));
    }
    *coreCount = (uint32_t)cores.size();
    *logicalCount = (uint32_t)cpus.size();
    return ZET_TRUE;
}

ZetBool ZetProcessorInitialize(void) {
    uint32_t cores = 0;
    uint32_t logical = 0;
    // Without a readable /sys tree the online count from sysconf serves for both numbers, so each
    // logical processor counts as a core.
    if (!ZetProcessorReadCounts(kCpuRoot, &cores, &logical)) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        logical = online > 0 ? (uint32_t)online : 0;
        cores = logical;
    }
    if (cores == 0 || logical == 0) {
        return ZET_FALSE;
    }
    // The globals are written only once both counts are known to be nonzero; a failed call leaves
    // them as they were.
    gCoreCount = cores;
    gLogicalCount = logical;

    std::string cpuinfo;
    struct utsname system;
    const char *machine = uname(&system) == 0 ? system.machine : "Unknown";
    // The texts are optional: without /proc/cpuinfo both buffers keep their contents, initially
    // "Unknown", and initialisation still succeeds. One size is passed for both because the
    // buffers are equally long.
    if (ReadFile("/proc/cpuinfo", &cpuinfo)) {
        ZetProcessorParseCpuinfo(cpuinfo.c_str(), machine, gIdentifier, gName, sizeof(gIdentifier));
    }
    return ZET_TRUE;
}

void ZetProcessorUninitialize(void) {}

uint32_t ZetProcessorGetCoreCount(void) { return gCoreCount; }

uint32_t ZetProcessorGetLogicalCount(void) { return gLogicalCount; }

// Points into a static buffer, so the caller must not free it.
const char *ZetProcessorGetIdentifier(void) { return gIdentifier; }

const char *ZetProcessorGetName(void) { return gName; }

// The files are read again on each call, so a changed limit shows up. Processor 0 stands for the
// whole system.
uint32_t ZetProcessorGetSpeedMHz(void) {
    const std::string cpufreq = std::string(kCpuRoot) + "/cpu0/cpufreq/";
    const uint32_t limit = ReadKiloHertzAsMHz(cpufreq + "scaling_max_freq");
    uint32_t maximum = ReadKiloHertzAsMHz(cpufreq + "cpuinfo_max_freq");
    // /proc/cpuinfo is consulted only when cpufreq gives neither value. The identifier and name go
    // to local scratch buffers, so the shared texts that other threads may be reading are not
    // rewritten.
    if (limit == 0 && maximum == 0) {
        std::string cpuinfo;
        char identifier[ZET_PROCESSOR_TEXT_SIZE];
        char name[ZET_PROCESSOR_TEXT_SIZE];
        if (ReadFile("/proc/cpuinfo", &cpuinfo)) {
            maximum = ZetProcessorParseCpuinfo(cpuinfo.c_str(), "", identifier, name, sizeof(identifier));
        }
    }
    return ZetProcessorSpeedFromLimits(limit, maximum);
}
