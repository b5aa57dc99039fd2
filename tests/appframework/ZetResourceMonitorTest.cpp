// The resource monitor on fixed CPUID registers and /proc/cpuinfo texts, and
// on this machine against lscpu.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Os/ZetCpu.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetResourceMonitor.h"
#include "support/ZetLogCapture.h"

namespace {

// Leaf -> {eax, ebx, ecx, edx} of the processor under test.
std::map<uint32_t, std::vector<uint32_t>> gMonitorLeaves;

// Answers from the table whatever the subleaf. A leaf that is not in the table reads as four zeros
// and still succeeds, so a case describes a missing leaf by leaving it out. Each entry must hold
// four registers, as the index is not checked.
ZetBool FakeMonitorCpuid(uint32_t leaf, uint32_t, uint32_t registers[4]) {
    const auto found = gMonitorLeaves.find(leaf);
    for (int i = 0; i < 4; ++i)
        registers[i] = found != gMonitorLeaves.end() ? found->second[i] : 0;
    return ZET_TRUE;
}

// Vendor text as CPUID leaf 0 spreads it over ebx, edx, ecx.
std::vector<uint32_t> Leaf0(uint32_t highest, const char *vendor) {
    uint32_t words[3];
    std::memcpy(words, vendor, 12);
    // "GenuineIntel" splits into "Genu", "ineI" and "ntel". The registers are listed as ebx, ecx,
    // edx, so the third word comes before the second.
    return {highest, words[0], words[2], words[1]};
}

// family 6 with the given extended model and model.
uint32_t Signature(uint32_t extendedModel, uint32_t model) { return (extendedModel << 16) | (6u << 8) | (model << 4); }

// The initial apicid line carries the given id. The core id is 0 and the apicid 99 for each
// processor, so code that took either of those for the id would see them all as one.
std::string Cpuinfo(const std::vector<uint32_t> &apicIds) {
    std::string text;
    for (size_t cpu = 0; cpu < apicIds.size(); ++cpu)
        text += "processor\t: " + std::to_string(cpu) + "\ncore id\t\t: 0\napicid\t\t: 99\ninitial apicid\t: " +
                std::to_string(apicIds[cpu]) + "\n\n";
    return text;
}

// Puts a made-up processor and machine under the monitor. A test fills the leaves and calls
// UseMachine before it constructs a monitor; the machine then points into this fixture's members.
class ResourceMonitorMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetAppFrameworkInitialize());
        ZetProcessorSetCpuidFunction(FakeMonitorCpuid);
    }
    // The replacements are process-wide and one of them points into this fixture, so they are
    // withdrawn here or they would reach into the next test.
    void TearDown() override {
        ZetProcessorSetCpuidFunction(nullptr);
        ZetResourceMonitorSetMachine(nullptr);
        gMonitorLeaves.clear();
        ZetAppFrameworkUninitialize();
    }
    // An Intel part: logical processors per package and cores per package.
    static void Intel(uint32_t signature, uint32_t logical, uint32_t cores, bool htt) {
        // The core count is stored less one in the top six bits of eax in leaf 4, so 64 cores,
        // stored as 63, is the most that fits.
        gMonitorLeaves = {{0, Leaf0(4, "GenuineIntel")},
                          {1, {signature, logical << 16, 0, htt ? 1u << 28 : 0}},
                          {4, {((cores - 1) << 26) | 1u, 0, 0, 0}}};
    }
    void UseMachine(std::vector<uint32_t> apicIds, std::vector<uint32_t> allowed, uint32_t speed) {
        cpuinfo_ = Cpuinfo(apicIds);
        allowed_ = std::move(allowed);
        // The pointers are taken after cpuinfo_ and allowed_ have their final contents; assigning
        // either of them again would leave machine_ stale until it is refilled.
        machine_ = {cpuinfo_.c_str(), allowed_.data(), static_cast<uint32_t>(allowed_.size()),
                    static_cast<uint32_t>(apicIds.size()), speed};
        ZetResourceMonitorSetMachine(&machine_);
    }

    std::string cpuinfo_;
    std::vector<uint32_t> allowed_;
    ZetResourceMonitorMachine machine_{};
};

} // namespace

// The flag depends on which processors are allowed, not on whether both threads of a core are.
// Allowed {0} gives one core without the flag, allowed {1}, the second thread of the same core,
// gives one core with it. The model is extendedModel * 16 + model: 1 and 10 give 26, 2 and 5 give
// 37.
TEST_F(ResourceMonitorMachine, CountsCoresAndFlagsHyperThreading) {
    struct Case {
        const char *name;
        uint32_t signature, logical, cores;
        bool htt;
        std::vector<uint32_t> apicIds, allowed;
        uint32_t processors;
        bool hyperThreading, i7;
    } cases[] = {
        // Core 2 class, four cores, no hyper-threading.
        {"four plain cores", Signature(1, 7), 4, 4, false, {0, 1, 2, 3}, {0, 1, 2, 3}, 4, false, false},
        // Core i, two threads per core: the pairs (0,1) and (2,3) are one core each.
        {"both threads of two cores", Signature(1, 10), 4, 2, true, {0, 1, 2, 3}, {0, 1, 2, 3}, 2, true, true},
        {"first thread only", Signature(1, 10), 4, 2, true, {0, 1, 2, 3}, {0}, 1, false, false},
        {"second thread only", Signature(1, 10), 4, 2, true, {0, 1, 2, 3}, {1}, 1, true, true},
        // Model 37 is a Core i without the i7 uplift.
        {"model 37", Signature(2, 5), 4, 2, true, {0, 1, 2, 3}, {1}, 1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Intel(c.signature, c.logical, c.cores, c.htt);
        UseMachine(c.apicIds, c.allowed, 2000);
        ZetLogCapture capture;
        ZetResourceMonitor monitor;
        ASSERT_EQ(ZetResourceMonitorConstruct(&monitor), &monitor);
        EXPECT_EQ(monitor.processors, c.processors);
        EXPECT_EQ(ZetResourceMonitorIsHyperThreadingDetected() != ZET_FALSE, c.hyperThreading);
        EXPECT_EQ(ZetResourceMonitorIsCoreI7(&monitor) != ZET_FALSE, c.i7);
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, "i7 CPU Detected."), c.i7 ? 1u : 0u);
        EXPECT_EQ(monitor.encodeCpuShare, 50u);
        EXPECT_EQ(monitor.decodeCpuShare, 50u);
        ZetResourceMonitorDestruct(&monitor);
    }
}

TEST_F(ResourceMonitorMachine, VendorFactors) {
    struct Case {
        const char *name;
        std::map<uint32_t, std::vector<uint32_t>> leaves;
        uint32_t multiplier;
        float divisor;
        uint32_t processors;
        const char *line;
    } cases[] = {
        {"Core 2", {{0, Leaf0(4, "GenuineIntel")}, {1, {Signature(1, 7), 4u << 16, 0, 0}},
                    {4, {(3u << 26) | 1, 0, 0, 0}}},
         1, 1.0f, 4, "Core2 detected."},
        {"Core i with hyper-threading",
         {{0, Leaf0(4, "GenuineIntel")}, {1, {Signature(1, 10), 4u << 16, 0, 1u << 28}},
          {4, {(1u << 26) | 1, 0, 0, 0}}},
         9, 5.0f, 2, "Core Ix with hyper threading detected. CPU rating increased by 80%."},
        {"AMD", {{0, Leaf0(1, "AuthenticAMD")}, {1, {0x00A00F11, 0, 0, 0}}, {0x80000008u, {0, 0, 0x3003, 0}}}, 81,
         100.0f, 4, "Not Core2, but AMD. CPU rating reduced by 19%."},
        {"other Intel", {{0, Leaf0(4, "GenuineIntel")}, {1, {0x00000F29, 4u << 16, 0, 0}},
                         {4, {(3u << 26) | 1, 0, 0, 0}}},
         3, 5.0f, 4, "Not Core2, not AMD. CPU rating reduced by 40%."},
        {"unknown vendor", {{0, Leaf0(1, "SomeOtherCPU")}}, 3, 5.0f, 1, "CPUID is not available, assume single core."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gMonitorLeaves = c.leaves;
        UseMachine({0, 1, 2, 3}, {0, 1, 2, 3}, 1000);
        ZetLogCapture capture;
        ZetResourceMonitor monitor;
        ZetResourceMonitorConstruct(&monitor);
        EXPECT_EQ(monitor.multiplier, c.multiplier);
        EXPECT_EQ(monitor.divisor, c.divisor);
        EXPECT_EQ(monitor.processors, c.processors);
        size_t seen = capture.count(ZET_LOG_LEVEL_INFO, c.line) + capture.count(ZET_LOG_LEVEL_WARNING, c.line);
        EXPECT_EQ(seen, 1u);
        ZetResourceMonitorDestruct(&monitor);
    }
}

// Above 7000, each further 3000 points weigh one more than the 3000 before, starting at two: 10000
// becomes 7000 + 3000 * 2 = 13000, and 13000 becomes 13000 + 3000 * 3 = 22000. Two processors keep
// the plain score however high it is.
TEST_F(ResourceMonitorMachine, AdjustedScoreStretchesAboveSevenThousandFromThreeCores) {
    Intel(Signature(1, 7), 4, 4, false);
    struct Case {
        uint32_t processors, score, adjusted;
    } cases[] = {
        {4, 7000, 7000},   {4, 10000, 13000}, {4, 13000, 22000}, {4, 16000, 34000},
        {4, 19000, 49000}, {4, 22000, 67000}, {2, 20000, 20000}, {3, 7002, 7004},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        UseMachine({0, 1, 2, 3}, {0, 1, 2, 3}, 1000);
        ZetResourceMonitor monitor;
        ZetResourceMonitorConstruct(&monitor);
        // The count is overwritten after construction, and the speed is changed through machine_,
        // whose address was handed over. Each score divides evenly by its count, as in 7002 / 3 =
        // 2334; a remainder would lower the score under test.
        monitor.processors = c.processors;
        machine_.speedMHz = c.score / c.processors;
        EXPECT_EQ(ZetResourceMonitorGetAdjustedCpuScore(&monitor), c.adjusted);
        ZetResourceMonitorDestruct(&monitor);
    }
}

// For 64 cores the decode product is 1087000 * 11880 = 12913560000. Cut to 32 bits it would be
// 28658112, far below the cap, so a wrap shows up as a rate that is too low.
TEST_F(ResourceMonitorMachine, PixelRatesAreCappedWithoutWrapping) {
    Intel(Signature(1, 7), 64, 64, false);
    std::vector<uint32_t> cpus;
    for (uint32_t cpu = 0; cpu < 64; ++cpu)
        cpus.push_back(cpu);
    struct Case {
        const char *name;
        uint32_t allowed, speed, share, encode, decode;
    } cases[] = {
        // Adjusted 13000: 13000 x 2970 and 13000 x 11880, under the caps.
        {"four cores", 4, 2500, 50, 38610000, 154440000},
        // Adjusted 1087000: both products pass the caps (the decode one would wrap in 32 bits).
        {"64 cores at 3000 MHz", 64, 3000, 50, 1028505600, 1887436800},
        {"share 0", 4, 2500, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cpuinfo text lists all 64 processors in each case; only the allowed list limits the
        // count.
        UseMachine(cpus, std::vector<uint32_t>(cpus.begin(), cpus.begin() + c.allowed), c.speed);
        ZetResourceMonitor monitor;
        ZetResourceMonitorConstruct(&monitor);
        ASSERT_EQ(monitor.processors, c.allowed);
        ZetResourceMonitorSetEncodeCpuShare(&monitor, c.share);
        monitor.decodeCpuShare = c.share;
        EXPECT_EQ(ZetResourceMonitorGetMaxEncodePixelRate(&monitor), c.encode);
        EXPECT_EQ(ZetResourceMonitorGetMaxDecodePixelRate(&monitor), c.decode);
        ZetResourceMonitorDestruct(&monitor);
    }
}

// This machine: as many cores as lscpu lists distinct (core, socket) pairs
// among the processors the test may run on.
TEST(ResourceMonitorHere, CountsTheCoresLscpuSeesWithinTheAffinity) {
    FILE *pipe = popen("lscpu -p=CPU,CORE,SOCKET 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    std::set<std::pair<int, int>> pairs;
    char line[256];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        int cpu, core, socket;
        // Header lines start with #, and a line without three numbers is skipped. Two threads of
        // one core, such as 0,0,0 and 1,0,0, insert the same pair, so the set counts cores.
        if (line[0] != '#' && sscanf(line, "%d,%d,%d", &cpu, &core, &socket) == 3 && CPU_ISSET(cpu, &set))
            pairs.emplace(core, socket);
    }
    // The pipe is closed before the skip, which returns from the test.
    const int status = pclose(pipe);
    if (pairs.empty() || status != 0)
        GTEST_SKIP() << "lscpu gave no topology";
    ASSERT_TRUE(ZetAppFrameworkInitialize());
    EXPECT_EQ(ZetResourceMonitorCalcUsableCores(), pairs.size());
    ZetAppFrameworkUninitialize();
}
