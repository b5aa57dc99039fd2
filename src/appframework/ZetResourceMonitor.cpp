// CPU rating on Linux: the processors of the process's affinity, each with its
// initial APIC id from /proc/cpuinfo, go through the CPUID package and thread
// masks to find the distinct cores. Nothing changes any affinity. Ratings and
// pixel rates are computed in 64 bits and clamped to 32.
#include "appframework/ZetResourceMonitor.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Os/ZetCpu.h"
#include "appframework/ZetAppFramework.h"

namespace {

constexpr uint32_t kIntelCore2 = 16;
constexpr uint32_t kIntelCoreI = 19;

// CPUID and core-count results shared by the whole process. ZetResourceMonitorHTSupported writes
// the first two and ZetResourceMonitorCalcUsableCores the third; nothing here locks them, so a
// count must not run alongside a reader on another thread.
uint8_t gLogicalPerPackage = 0;
uint8_t gAmd = 0;
uint8_t gHyperThreadingDetected = 0;
const ZetResourceMonitorMachine *gMachine = nullptr;

constexpr uint32_t Bits(uint32_t value, unsigned low, unsigned count) { return (value >> low) & ((1u << count) - 1); }

std::string ReadCpuinfo() {
    if (gMachine != nullptr)
        return gMachine->cpuinfo != nullptr ? gMachine->cpuinfo : "";
    std::ifstream file("/proc/cpuinfo");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A failed affinity call gives an empty list rather than an error;
// ZetResourceMonitorCalcUsableCores then finds no cores and returns its minimum of 1.
std::vector<uint32_t> ReadAllowedCpus() {
    if (gMachine != nullptr)
        return {gMachine->allowedCpus, gMachine->allowedCpus + gMachine->allowedCount};
    std::vector<uint32_t> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "Get Affinity Mask Error Code: %d", errno);
        return cpus;
    }
    for (uint32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

uint32_t ReadOnlineCount() {
    if (gMachine != nullptr)
        return gMachine->onlineCount;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 0;
}

uint32_t ReadSpeedMHz() { return gMachine != nullptr ? gMachine->speedMHz : ZetProcessorGetSpeedMHz(); }

// Processor number -> initial APIC id ("apicid" where the initial one is absent).
std::map<uint32_t, uint32_t> ParseApicIds(const std::string &cpuinfo) {
    std::map<uint32_t, uint32_t> ids;
    std::istringstream lines(cpuinfo);
    std::string line;
    long processor = -1;
    bool haveInitial = false;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        // A line without a colon, such as the blank line between two processor blocks, ends the
        // block, so ids that follow are ignored until the next processor line.
        if (colon == std::string::npos) {
            processor = -1;
            haveInitial = false;
            continue;
        }
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        const char *value = line.c_str() + colon + 1;
        char *end = nullptr;
        const unsigned long number = std::strtoul(value, &end, 10);
        if (end == value)
            continue;
        if (key == "processor") {
            processor = static_cast<long>(number);
            haveInitial = false;
        } else if (processor >= 0 && key == "initial apicid") {
            ids[static_cast<uint32_t>(processor)] = static_cast<uint32_t>(number);
            // From here on a plain apicid in the same block is ignored, and one that came earlier
            // has just been overwritten, so the initial id wins in either order.
            haveInitial = true;
        } else if (processor >= 0 && key == "apicid" && !haveInitial) {
            ids[static_cast<uint32_t>(processor)] = static_cast<uint32_t>(number);
        }
    }
    return ids;
}

uint32_t ClampToU32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// Multiplies in 64 bits and drops the fraction: 4 cores at 3000 MHz with 3 / 5 give 36000 / 5 =
// 7200. The divisor must not be 0.
uint32_t Rating(uint32_t processors, uint32_t multiplier, float divisor, uint32_t speed) {
    const uint64_t product = static_cast<uint64_t>(speed) * processors * multiplier;
    return ClampToU32(static_cast<uint64_t>(static_cast<double>(product) / static_cast<double>(divisor)));
}

uint32_t PixelRate(uint32_t adjusted, uint64_t pixelsPerMHz, uint64_t cap, uint32_t share) {
    if (share == 0)
        return 0;
    const uint64_t a = adjusted * pixelsPerMHz;
    const uint64_t limit = (cap / share) * 100;
    return ClampToU32((a / share) * 100 > limit ? limit : a);
}

struct CpuInfo {
    uint32_t type = 0;
    uint32_t processors = 1;
    uint32_t speed = 0;
    bool core2 = false;
    bool coreIHyperThreading = false;
};

CpuInfo GetCpuInfo() {
    CpuInfo info;
    info.type = ZetProcessorGetType();
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "CPU = %s (%s)", ZetProcessorGetIdentifier(), ZetProcessorGetName());
    // The core count has to come before the hyper-threading test below, because counting is what
    // sets gHyperThreadingDetected; it also refreshes gAmd for the constructor.
    info.processors = ZetResourceMonitorCalcUsableCores();
    info.speed = ReadSpeedMHz();
    // Model 15 of this type needs the brand text to confirm it, and a failed brand read leaves
    // core2 false; the type's other models are accepted without that check.
    if (info.type == kIntelCore2 && ZetProcessorGetModel() == 15) {
        char brand[64] = {};
        info.core2 = ZetProcessorGetBrandString(brand) && std::strstr(brand, "Core(TM)2") != nullptr;
    } else if (info.type == kIntelCore2) {
        info.core2 = true;
    } else if (info.type == kIntelCoreI) {
        info.core2 = true;
        info.coreIHyperThreading = gHyperThreadingDetected != 0;
    }
    return info;
}

} // namespace

// Besides the thread count it returns, this leaves gLogicalPerPackage and gAmd for its callers.
// The early returns of 0 leave both at 0.
uint32_t ZetResourceMonitorHTSupported(void) {
    // Facts of this reading only: an earlier reading's vendor must not linger.
    gAmd = 0;
    gLogicalPerPackage = 0;
    uint32_t r[4];
    if (!ZetProcessorCpuid(0, 0, r))
        return 0;
    const uint32_t highest = r[0];
    char vendor[13] = {};
    // CPUID leaf 0 spells the vendor in EBX, EDX, ECX order, hence r[1], r[3], r[2]. The
    // thirteenth byte stays 0 to end the string for strcmp.
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    if (highest < 1)
        return 0;
    uint32_t leaf1[4];
    if (!ZetProcessorCpuid(1, 0, leaf1))
        return 0;
    const uint32_t signature = leaf1[0];
    const bool htt = Bits(leaf1[3], 28, 1) != 0;
    if (std::strcmp(vendor, "GenuineIntel") == 0) {
        gLogicalPerPackage = static_cast<uint8_t>(Bits(leaf1[1], 16, 8));
        // Without leaf 4 there is no core count to divide by, so the HTT flag decides between 2
        // threads and 1, and only for base family 0xF or a nonzero extended family field.
        if (highest < 4) {
            if (Bits(signature, 8, 4) == 0xF || Bits(signature, 20, 4) != 0)
                return htt ? 2 : 1;
            return 1;
        }
        uint32_t leaf4[4];
        // A cache type of 0 means that the leaf describes no cache; clearing the register then
        // makes the core count 0 + 1 = 1.
        if (!ZetProcessorCpuid(4, 0, leaf4) || Bits(leaf4[0], 0, 5) == 0)
            leaf4[0] = 0;
        const uint32_t cores = Bits(leaf4[0], 26, 6) + 1;
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "logical processors per physical processor package: %u",
                      static_cast<unsigned>(gLogicalPerPackage));
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "cores per physical package: %u", cores);
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "total threads served by this cache: %u",
                      Bits(leaf4[0], 14, 12) + 1);
        // The core field holds the count less one: a field of 7 and 16 logical processors give 16
        // / 8 = 2. Integer division yields 0 when there are fewer logical processors than cores,
        // which the caller treats like unusable CPUID.
        const uint32_t threads = gLogicalPerPackage / cores;
        if (htt && threads > 1)
            ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "The processor supports Hyper-Threading Technology");
        return threads;
    }
    if (std::strcmp(vendor, "AuthenticAMD") == 0) {
        uint32_t extended[4];
        ZetProcessorCpuid(0x80000008u, 0, extended);
        const uint32_t coreIdSize = Bits(extended[2], 12, 4);
        // A core id size of 4 means 1 << 4 = 16 ids per package; a size of 0 falls back to the low
        // byte, which holds the core count less one.
        gLogicalPerPackage = static_cast<uint8_t>(coreIdSize != 0 ? 1u << coreIdSize : Bits(extended[2], 0, 8) + 1);
        gAmd = 1;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                     "As of July 2007, AMD only supports one thread per core\nApicIdCoreIdSize: %u", coreIdSize);
        return 1;
    }
    return 0;
}

// Derives bit masks from CPUID, strips the thread bits from the APIC id of each allowed processor
// and counts the different values left. ZetResourceMonitorHTSupported must run before the masks
// are built, since it sets gLogicalPerPackage.
uint32_t ZetResourceMonitorCalcUsableCores(void) {
    gHyperThreadingDetected = 0;
    const uint32_t threads = ZetResourceMonitorHTSupported();
    if (threads == 0) {
        ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "CPUID is not available, assume single core.");
        return 1;
    }
    if (threads > 1)
        ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "Hyper-Threading Technology is available.");

    uint32_t packageShift = 0;
    uint32_t packageMask = 0xFF;
    // Rounds the ids per package up to a power of two: 12 or 16 logical processors take four
    // turns, giving shift 4 and mask 0xF0. A count of 0 or 1 takes none.
    for (uint32_t power = 1; power < gLogicalPerPackage; power *= 2) {
        packageMask = (packageMask << 1) & 0xFF;
        ++packageShift;
    }
    uint32_t threadShift = 0;
    uint32_t threadMask = 0;
    // Two threads per core give shift 1 and mask 1; one thread leaves both 0, so each APIC id then
    // stands for a core of its own.
    for (uint32_t power = 1; power < threads; power *= 2) {
        ++threadShift;
        threadMask = threadMask * 2 + 1;
    }

    const std::vector<uint32_t> allowed = ReadAllowedCpus();
    if (allowed.size() != ReadOnlineCount())
        ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "This process can not utilize all processors.");
    const std::map<uint32_t, uint32_t> apicIds = ParseApicIds(ReadCpuinfo());

    std::vector<uint32_t> cores;
    for (const uint32_t cpu : allowed) {
        const auto found = apicIds.find(cpu);
        if (found == apicIds.end()) {
            ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "No APIC ID for processor %u", cpu);
            continue;
        }
        const uint32_t apic = found->second;
        const uint32_t logical = apic & ~packageMask;
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "OS Affinity ID: 0x%.8x, APIC ID: %d PHY ID: %d, LOG ID: %d", cpu,
                      static_cast<int>(apic), static_cast<int>(apic >> packageShift), static_cast<int>(logical));
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "   Core ID: %d, Hyperthread ID: %d",
                      static_cast<int>(logical >> threadShift), static_cast<int>(apic & threadMask));
        // The package bits stay in the key, so equal core numbers in two packages remain distinct.
        // With shift 1, ids 0 to 7 become 0, 0, 1, 1, 2, 2, 3, 3, which is 4 cores.
        cores.push_back(apic >> threadShift);
        // Detection needs an allowed processor whose thread bits are nonzero; an affinity holding
        // first threads alone leaves the flag at 0.
        if ((apic & threadMask) != 0)
            gHyperThreadingDetected = 1;
    }
    std::sort(cores.begin(), cores.end());
    const auto distinct = static_cast<uint32_t>(std::unique(cores.begin(), cores.end()) - cores.begin());

    if (gHyperThreadingDetected)
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Processors with Hyper-Threading Technology enabled were detected.");
    else
        ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                     "Processors with Hyper-Threading Technology enabled were not detected.");
    return std::max<uint32_t>(distinct, 1);
}

ZetBool ZetResourceMonitorIsAmd(void) { return gAmd ? ZET_TRUE : ZET_FALSE; }

ZetBool ZetResourceMonitorIsHyperThreadingDetected(void) { return gHyperThreadingDetected ? ZET_TRUE : ZET_FALSE; }

// Keeps the pointer, not a copy, so the structure and its arrays must outlive every later reading,
// the speed reads of the score functions included.
void ZetResourceMonitorSetMachine(const ZetResourceMonitorMachine *machine) { gMachine = machine; }

ZetResourceMonitor *ZetResourceMonitorConstruct(ZetResourceMonitor *monitor) {
    const CpuInfo info = GetCpuInfo();
    monitor->processors = info.processors;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Base CPU rating = %u MHz. (processors = %u, processor speed = %u MHz)",
                 ClampToU32(static_cast<uint64_t>(info.speed) * info.processors), info.processors, info.speed);
    if (info.core2) {
        monitor->multiplier = 1;
        monitor->divisor = 1.0f;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Core2 detected.");
    } else if (gAmd) {
        monitor->multiplier = 81;
        monitor->divisor = 100.0f;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Not Core2, but AMD. CPU rating reduced by 19%%.");
    } else {
        monitor->multiplier = 3;
        monitor->divisor = 5.0f;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Not Core2, not AMD. CPU rating reduced by 40%%.");
    }
    if (info.coreIHyperThreading) {
        // This flag comes together with core2, so the factors start at 1 / 1 and become 9 / 5: 4
        // cores at 3000 MHz rate 12000 x 9 / 5 = 21600.
        monitor->multiplier *= 9;
        monitor->divisor *= 5.0f;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                     "Core Ix with hyper threading detected. CPU rating increased by 80%%.");
    }
    if (static_cast<float>(monitor->multiplier) != monitor->divisor)
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "CPU rating = %u MHz.",
                     Rating(info.processors, monitor->multiplier, monitor->divisor, info.speed));
    monitor->encodeCpuShare = 50;
    monitor->decodeCpuShare = 50;
    ZetSystemTimesConstruct(&monitor->cpuTimes);
    ZetSystemTimesUpdate(&monitor->cpuTimes);
    monitor->i7 = (info.type == kIntelCoreI && gHyperThreadingDetected && ZetProcessorGetModel() != 37) ? 1 : 0;
    if (monitor->i7)
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "i7 CPU Detected.");
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "CPU Score = %d & Adjusted CPU Score = %d",
                 static_cast<int>(Rating(monitor->processors, monitor->multiplier, monitor->divisor, ReadSpeedMHz())),
                 static_cast<int>(ZetResourceMonitorGetAdjustedCpuScore(monitor)));
    return monitor;
}

void ZetResourceMonitorDestruct(ZetResourceMonitor *monitor) { ZetSystemTimesDestruct(&monitor->cpuTimes); }

void ZetResourceMonitorSetEncodeCpuShare(ZetResourceMonitor *monitor, uint32_t percent) {
    monitor->encodeCpuShare = percent;
}

uint32_t ZetResourceMonitorGetEncodeCpuShare(const ZetResourceMonitor *monitor) { return monitor->encodeCpuShare; }

ZetBool ZetResourceMonitorIsCoreI7(const ZetResourceMonitor *monitor) { return monitor->i7 ? ZET_TRUE : ZET_FALSE; }

uint32_t ZetResourceMonitorGetAdjustedCpuScore(const ZetResourceMonitor *monitor) {
    const uint64_t s = Rating(monitor->processors, monitor->multiplier, monitor->divisor, ReadSpeedMHz());
    if (monitor->processors < 3 || s <= 7000)
        return static_cast<uint32_t>(s);
    // 3000-wide bands above 7000, each one slope steeper, continuous.
    struct Band {
        uint64_t upTo, slope, offset;
    };
    // Each offset makes neighbouring bands meet: at 10000, 2 x 10000 - 7000 and 3 x 10000 - 17000
    // are both 13000. A rating of 7200 becomes 14400 - 7000 = 7400.
    constexpr Band kBands[] = {{10000, 2, 7000}, {13000, 3, 17000}, {16000, 4, 30000}, {19000, 5, 46000}};
    for (const Band &band : kBands)
        if (s <= band.upTo)
            return ClampToU32(band.slope * s - band.offset);
    // The last slope has no upper end; 21600 becomes 129600 - 65000 = 64600. The arithmetic is in
    // 64 bits because a clamped rating times 6 would not fit in 32.
    return ClampToU32(6 * s - 65000);
}

uint32_t ZetResourceMonitorGetMaxEncodePixelRate(const ZetResourceMonitor *monitor) {
    // An adjusted score of 7400 at a share of 50 gives 7400 x 2970 = 21978000, well below the
    // limit.
    return PixelRate(ZetResourceMonitorGetAdjustedCpuScore(monitor), 2970, 514252800, monitor->encodeCpuShare);
}

uint32_t ZetResourceMonitorGetMaxDecodePixelRate(const ZetResourceMonitor *monitor) {
    return PixelRate(ZetResourceMonitorGetAdjustedCpuScore(monitor), 11880, 943718400, monitor->decodeCpuShare);
}
