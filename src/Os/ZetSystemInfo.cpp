// The platform-independent half of the system information: CPU usage between
// samples and the parsers of the texts the Posix half reads.
#include "Os/ZetSystemInfo.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Os/ZetCString.h"

namespace {

// Turns the kernel's processor texts into numbers and names. ZetSystemTimesParse converts tick
// counts into idle and total times in 100 ns units, and ZetSystemTimesGetCpuUsage compares two
// such samples to get a rounded percentage. The cpuinfo parser works on views into the caller's
// text and copies results out only at the end.
constexpr uint64_t kHundredNsPerSecond = 10000000;

uint32_t UsagePercent(uint64_t idle, uint64_t total) {
    // Inconsistent samples (idle above total) read as idle, not as a negative load.
    if (idle >= total) {
        return 0;
    }
    // Adding half the total rounds the idle share to the nearest percent: idle 1 of 3 gives (100 +
    // 1) / 3 = 33, so the load is 67.
    return (uint32_t)(100 - (100 * idle + total / 2) / total);
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The value of "key : value" in the first processor's block, or nothing.
bool CpuinfoField(std::string_view text, std::string_view key, std::string_view *value) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A blank line ends the first processor's block, so a key missing there is not picked up
        // from a later processor.
        if (Trim(line).empty()) {
            return false;
        }
        const auto colon = line.find(':');
        // The whole trimmed key must match, so "model" does not stop at "model name".
        if (colon != std::string_view::npos && Trim(line.substr(0, colon)) == key) {
            *value = Trim(line.substr(colon + 1));
            return true;
        }
    }
    return false;
}

void CopyText(char *destination, std::string_view text, ZetSizeT size) {
    // The view has no terminator of its own, so the precision bounds the read.
    ZetSNPrintf(destination, size, "%.*s", (int)text.size(), text.data());
}

} // namespace

// Sets no fields; the sample holds nothing usable until it is parsed or assigned.
ZetSystemTimes *ZetSystemTimesConstruct(ZetSystemTimes *sample) { return sample; }

void ZetSystemTimesDestruct(ZetSystemTimes *) {}

void ZetSystemTimesAssign(ZetSystemTimes *destination, const ZetSystemTimes *source) { *destination = *source; }

uint32_t ZetSystemTimesGetCpuUsage(const ZetSystemTimes *earlier, const ZetSystemTimes *later) {
    const uint64_t idle = later->idle - earlier->idle;
    const uint64_t total = later->total - earlier->total;
    if (total != 0) {
        // A later sample behind the earlier one would wrap; treat it as no load.
        if (later->total < earlier->total || later->idle < earlier->idle) {
            return 0;
        }
        return UsagePercent(idle, total);
    }
    // With equal totals there is no interval to measure, so the later sample's own counters give
    // the average load.
    return later->total == 0 ? 0 : UsagePercent(later->idle, later->total);
}

ZetBool ZetSystemTimesParse(ZetSystemTimes *sample, const char *procStat, uint64_t ticksPerSecond) {
    // The aggregate line: "cpu  user nice system idle iowait irq softirq steal guest guest_nice";
    // guest time is already part of user time.
    const char *line = procStat;
    // The space in "cpu " keeps per-processor lines such as "cpu0" from matching.
    while (line != nullptr && strncmp(line, "cpu ", 4) != 0) {
        line = strchr(line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }
    if (line == nullptr || ticksPerSecond == 0) {
        return ZET_FALSE;
    }
    uint64_t fields[8] = {};
    const char *cursor = line + 4;
    int count = 0;
    for (; count < 8; ++count) {
        char *end;
        const unsigned long long value = strtoull(cursor, &end, 10);
        // strtoull skips newlines as white space, so without the newline test a short line could
        // take numbers from the next one.
        if (end == cursor || *cursor == '\n') {
            break;
        }
        fields[count] = value;
        cursor = end;
    }
    // The first four fields are required; later ones that are absent stay zero.
    if (count < 4) {
        return ZET_FALSE;
    }
    // Time waiting for I/O counts as idle.
    const uint64_t idleTicks = fields[3] + fields[4];
    uint64_t totalTicks = 0;
    for (uint64_t field : fields) {
        totalTicks += field;
    }
    // Multiplying first keeps fractions of a second: 250 ticks at 100 per second give 25000000,
    // not the 20000000 of dividing first.
    sample->idle = idleTicks * kHundredNsPerSecond / ticksPerSecond;
    sample->total = totalTicks * kHundredNsPerSecond / ticksPerSecond;
    return ZET_TRUE;
}

uint32_t ZetProcessorParseCpuinfo(const char *cpuinfo, const char *machine, char *identifier, char *name,
                                  ZetSizeT size) {
    const std::string_view text(cpuinfo);
    std::string_view family, model, stepping, modelName, mhz;
    // One missing field makes the whole identifier "Unknown".
    if (CpuinfoField(text, "cpu family", &family) && CpuinfoField(text, "model", &model) &&
        CpuinfoField(text, "stepping", &stepping)) {
        ZetSNPrintf(identifier, size, "%s Family %.*s Model %.*s Stepping %.*s", machine, (int)family.size(),
                    family.data(), (int)model.size(), model.data(), (int)stepping.size(), stepping.data());
    } else {
        ZetStrLCpy(identifier, "Unknown", size);
    }
    if (CpuinfoField(text, "model name", &modelName) && !modelName.empty()) {
        CopyText(name, modelName, size);
    } else {
        ZetStrLCpy(name, "Unknown", size);
    }
    // Both texts are already filled in here, so 0 means only that the speed is not known.
    if (!CpuinfoField(text, "cpu MHz", &mhz)) {
        return 0;
    }
    // The copy supplies the terminator strtoul needs; parsing stops at the decimal point, so
    // "2399.998" gives 2399.
    return (uint32_t)strtoul(std::string(mhz).c_str(), nullptr, 10);
}

// A nonzero limit wins over the maximum, and the result is never below 200, even when both are 0.
uint32_t ZetProcessorSpeedFromLimits(uint32_t limitMHz, uint32_t maximumMHz) {
    const uint32_t speed = limitMHz != 0 ? limitMHz : maximumMHz;
    return speed < 200 ? 200 : speed;
}
