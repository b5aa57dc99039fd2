/*
 * Tests CPU load sampling, processor counts and processor description on Linux. Parsing and
 * arithmetic are fed fixed text and numbers, or a temporary directory tree, so their results can
 * be stated exactly. Separate tests read the running machine and check only relations that hold on
 * any host, such as idle not exceeding total.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Os/ZetSystemInfo.h"

namespace fs = std::filesystem;

TEST(SystemTimes, CpuUsageBetweenSamples) {
    // Samples are idle, then total. The idle share of the elapsed time is rounded first and then
    // subtracted from 100: 1 of 3 is 33 percent idle, so the load is 67. Counters that run
    // backwards must not wrap into a huge unsigned difference.
    struct Case {
        ZetSystemTimes earlier, later;
        uint32_t usage;
    } const cases[] = {
        {{0, 0}, {0, 0}, 0},            // identical zero samples
        {{10, 20}, {10, 20}, 50},       // no time passed: the later sample's own ratio
        {{100, 200}, {150, 250}, 0},    // dIdle = dTotal
        {{100, 200}, {100, 300}, 100},  // dIdle = 0
        {{0, 0}, {1, 3}, 67},           // 66.7 rounds up
        {{0, 0}, {2, 3}, 33},           // 33.3 rounds down
        {{0, 0}, {1, 200}, 99},         // idle 0.5 % rounds up, so the load rounds down
        {{500, 900}, {100, 1000}, 0},   // idle going backwards is not a negative load
        {{100, 1000}, {100, 900}, 0},   // a later sample behind the earlier one
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZetSystemTimesGetCpuUsage(&c.earlier, &c.later), c.usage)
            << c.earlier.idle << "/" << c.earlier.total << " -> " << c.later.idle << "/" << c.later.total;
    }
}

TEST(SystemTimes, ParseReadsTheAggregateLineIn100NsUnits) {
    // At 100 ticks per second one tick is 100000 units. Idle is 800 + 40 = 840 ticks, and the
    // total sums the first eight fields to 1010, leaving out the 7 guest ticks. The cpu0 line must
    // not be added, as the aggregate already contains it.
    const char *stat = "cpu  100 10 50 800 40 5 5 0 7 0\n"
                       "cpu0 50 5 25 400 20 2 3 0 7 0\n"
                       "intr 12345\n";
    ZetSystemTimes sample;
    ASSERT_TRUE(ZetSystemTimesParse(&sample, stat, 100));
    EXPECT_EQ(sample.idle, 840u * 100000u) << "idle plus iowait";
    EXPECT_EQ(sample.total, 1010u * 100000u) << "guest time is already part of user time";

    // The aggregate line need not come first. At 1 tick per second a tick is 10000000 units, and
    // the fields sum to 4.
    ASSERT_TRUE(ZetSystemTimesParse(&sample, "intr 1\ncpu  1 0 1 2\n", 1)) << "old kernels give four fields";
    EXPECT_EQ(sample.total, 4u * 10000000u);

    // These marker values show that a failed parse leaves the sample untouched. The inputs fail
    // for lack of an aggregate line, for too few fields and for being empty.
    sample = {7, 9};
    EXPECT_FALSE(ZetSystemTimesParse(&sample, "cpu0 1 2 3 4\n", 100));
    EXPECT_FALSE(ZetSystemTimesParse(&sample, "cpu  1 2\n", 100));
    EXPECT_FALSE(ZetSystemTimesParse(&sample, "", 100));
    EXPECT_EQ(sample.idle, 7u);
    EXPECT_EQ(sample.total, 9u);
}

TEST(SystemTimes, UpdateSamplesThisMachine) {
    ZetSystemTimes first, second;
    ZetSystemTimesConstruct(&first);
    ZetSystemTimesConstruct(&second);
    ZetSystemTimesUpdate(&first);
    ZetSystemTimesUpdate(&second);
    EXPECT_GT(first.total, 0u);
    EXPECT_LE(first.idle, first.total);
    EXPECT_GE(second.total, first.total);
    EXPECT_LE(ZetSystemTimesGetCpuUsage(&first, &second), 100u);
    ZetSystemTimesAssign(&first, &second);
    EXPECT_EQ(first.total, second.total);
    ZetSystemTimesDestruct(&first);
    ZetSystemTimesDestruct(&second);
}

namespace {

// A throw-away tree shaped like /sys/devices/system/cpu.
class CpuTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/zet-cpu-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    // Creates the parent directories first, because opening an output file does not. The temporary
    // stream closes at the end of the statement, so the content is on disk before anything reads
    // it.
    void write(const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(root_ + "/" + path).parent_path());
        std::ofstream(root_ + "/" + path) << text;
    }
    // Processors that share a core carry the same sibling list, which is how distinct cores can be
    // told apart.
    void siblings(int cpu, const std::string &list) {
        write("cpu" + std::to_string(cpu) + "/topology/thread_siblings_list", list + "\n");
    }
    std::string root_;
};

} // namespace

TEST_F(CpuTree, CountsOnlineProcessorsAndDistinctCores) {
    // The list names processors 0, 1, 2, 3 and 6, five in all. The sibling lists "0-1" and "2-3"
    // stand for two cores, and cpu6 adds the third.
    write("online", "0-3,6\n");
    siblings(0, "0-1");
    siblings(1, "0-1");
    siblings(2, "2-3");
    siblings(3, "2-3");
    siblings(4, "4"); // offline: not counted
    uint32_t cores = 0, logical = 0;
    ASSERT_TRUE(ZetProcessorReadCounts(root_.c_str(), &cores, &logical));
    EXPECT_EQ(logical, 5u);
    EXPECT_EQ(cores, 3u) << "cpu6 has no topology and counts as its own core";
}

TEST_F(CpuTree, MalformedOrMissingOnlineListFails) {
    uint32_t cores = 0, logical = 0;
    // The tree has no online file yet, which covers the missing case.
    EXPECT_FALSE(ZetProcessorReadCounts(root_.c_str(), &cores, &logical));
    // The long range holds 4294967296 processors, which would wrap to 0 in a 32-bit count, so it
    // has to be rejected instead of counted. "3-1" runs backwards and "1,,2" has an empty item.
    for (const char *list : {"", "x", "3-1", "0-4294967295", "1,,2"}) {
        write("online", list);
        EXPECT_FALSE(ZetProcessorReadCounts(root_.c_str(), &cores, &logical)) << list;
    }
}

TEST(Processor, CountsAgreeWithThisMachine) {
    ASSERT_TRUE(ZetProcessorInitialize());
    const uint32_t logical = ZetProcessorGetLogicalCount();
    EXPECT_EQ(logical, (uint32_t)sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GE(ZetProcessorGetCoreCount(), 1u);
    EXPECT_LE(ZetProcessorGetCoreCount(), logical);

    // nproc reports the processors this process may run on, while the library counts those online.
    // The two agree only when the affinity mask covers every online processor, so the comparison
    // is skipped otherwise.
    cpu_set_t affinity;
    ASSERT_EQ(sched_getaffinity(0, sizeof(affinity), &affinity), 0);
    if ((uint32_t)CPU_COUNT(&affinity) == logical) {
        // GNU nproc lowers its count to OMP_NUM_THREADS or OMP_THREAD_LIMIT when set.
        FILE *pipe = popen("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc", "r");
        ASSERT_NE(pipe, nullptr);
        unsigned counted = 0;
        EXPECT_EQ(fscanf(pipe, "%u", &counted), 1);
        pclose(pipe);
        EXPECT_EQ(counted, logical);
    }
    EXPECT_STRNE(ZetProcessorGetName(), "");
    EXPECT_STRNE(ZetProcessorGetIdentifier(), "");
    EXPECT_GE(ZetProcessorGetSpeedMHz(), 200u);
}

TEST(Processor, CpuinfoGivesIdentifierNameAndMHzOfTheFirstProcessor) {
    // The number of tabs before the colon varies, so keys must be matched without them. The blank
    // line ends the first processor's block, and the name "Other" after it must not win.
    const char *cpuinfo = "processor\t: 0\n"
                          "vendor_id\t: GenuineIntel\n"
                          "cpu family\t: 6\n"
                          "model\t\t: 158\n"
                          "model name\t: Test Processor 3000 @ 2.40GHz\n"
                          "stepping\t: 10\n"
                          "cpu MHz\t\t: 2400.000\n"
                          "\n"
                          "processor\t: 1\n"
                          "model name\t: Other\n";
    char identifier[ZET_PROCESSOR_TEXT_SIZE];
    char name[ZET_PROCESSOR_TEXT_SIZE];
    EXPECT_EQ(ZetProcessorParseCpuinfo(cpuinfo, "x86_64", identifier, name, sizeof(name)), 2400u);
    EXPECT_STREQ(identifier, "x86_64 Family 6 Model 158 Stepping 10");
    EXPECT_STREQ(name, "Test Processor 3000 @ 2.40GHz");

    EXPECT_EQ(ZetProcessorParseCpuinfo("processor\t: 0\n\nmodel name\t: Second\n", "x86_64", identifier, name,
                                       sizeof(name)),
              0u);
    EXPECT_STREQ(identifier, "Unknown");
    EXPECT_STREQ(name, "Unknown") << "only the first processor's block is read";

    // A name of 300 characters must be cut to 127 and still be terminated within the caller's
    // buffer.
    const std::string longName = "model name\t: " + std::string(300, 'x') + "\n";
    ZetProcessorParseCpuinfo(longName.c_str(), "x86_64", identifier, name, sizeof(name));
    EXPECT_EQ(std::string(name), std::string(127, 'x'));
}

TEST(Processor, SpeedIsTheLimitOrMaximumAndAtLeast200) {
    // A limit other than 0 takes precedence over the maximum, and 200 is then applied as a floor.
    // A limit of 100 therefore gives 200, not the maximum of 3000.
    struct Case {
        uint32_t limit, maximum, speed;
    } const cases[] = {{0, 150, 200}, {0, 0, 200}, {0, 3000, 3000}, {2000, 3000, 2000}, {100, 3000, 200}};
    for (const Case &c : cases) {
        EXPECT_EQ(ZetProcessorSpeedFromLimits(c.limit, c.maximum), c.speed) << c.limit << "/" << c.maximum;
    }
}
