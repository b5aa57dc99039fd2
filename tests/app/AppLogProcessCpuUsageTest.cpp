// Process CPU usage: hand-worked percentages over injected readers, and a real
// busy child process read from /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <map>
#include <string>

#include "app/AppLogCategory.h"
#include "app/AppLogProcessCpuUsage.h"
#include "support/ZetLogCapture.h"

namespace {

const uint64_t kSecond = 10000000; // 100 ns units

// A simulated machine whose clock moves only when the measuring code sleeps. Time answers first
// until Sleep sets secondSample, and second from then on, so one object serves both samples.
// Reader hands out a pointer to this object, which must outlive the reader.
struct FakeMachine {
    struct Process {
        uint64_t first, second;
        bool endsBetween;
        std::string name;
    };
    std::map<uint32_t, Process> processes;
    uint32_t listed = 0; // processes the list returns (ids 1..listed), 0: the map
    bool secondSample = false;
    uint32_t timeReads = 0;
    ZetTime now = 0;
    bool listFails = false;

    static FakeMachine *Self(void *c) { return static_cast<FakeMachine *>(c); }
    static int32_t List(void *c, uint32_t *ids, uint32_t capacity) {
        FakeMachine *m = Self(c);
        if (m->listFails) {
            // EACCES is 13 on Linux, the number the failure test expects in the log.
            errno = EACCES;
            return -1;
        }
        uint32_t n = 0;
        if (m->listed > 0) {
            for (uint32_t id = 1; id <= m->listed && n < capacity; ++id)
                ids[n++] = id;
            return int32_t(n);
        }
        for (const auto &[id, p] : m->processes)
            ids[n++] = id;
        return int32_t(n);
    }
    static ZetBool Time(void *c, uint32_t id, uint64_t *time) {
        FakeMachine *m = Self(c);
        // Counted before the lookup, so failed reads count too; the limit test relies on this, as
        // its map is empty.
        ++m->timeReads;
        auto it = m->processes.find(id);
        if (it == m->processes.end() || (m->secondSample && it->second.endsBetween))
            return ZET_FALSE;
        *time = m->secondSample ? it->second.second : it->second.first;
        return ZET_TRUE;
    }
    static ZetBool Name(void *c, uint32_t id, char *name, ZetSizeT size) {
        snprintf(name, size, "%s", Self(c)->processes[id].name.c_str());
        return ZET_TRUE;
    }
    static ZetTime Wall(void *c) { return Self(c)->now; }
    static void Sleep(void *c, ZetTime duration) {
        // The clock advances by exactly the time asked for and without real waiting, so the
        // percentages come out exact.
        Self(c)->now += duration;
        Self(c)->secondSample = true;
    }
    AppProcessReader Reader(uint32_t processors, uint32_t own) {
        return AppProcessReader{List, Time, Name, Wall, Sleep, processors, own, this};
    }
};

class AppLogProcessCpuUsageTest : public ::testing::Test {
  protected:
    void SetUp() override { AppLogRegisterCategory(); }
    ZetLogCapture capture{"all"};
};

TEST_F(AppLogProcessCpuUsageTest, HandWorkedUsagesOverFiveSecondsOnFourProcessors) {
    FakeMachine machine;
    machine.processes = {
        {10, {0, 10 * kSecond, false, "busy"}},              // 10 s in 5 s on 4: 50 %
        {11, {kSecond, kSecond + kSecond * 8 / 10, false, "quiet"}}, // 0.8 s: 4 %, not shown
        {12, {0, 20 * kSecond, true, "gone"}},                // ended between the samples
        {13, {0, kSecond * 8 / 10, false, "engine"}},         // the engine at 4 %: info
    };
    AppProcessReader reader = machine.Reader(4, 13);
    AppLogSystemProcessCPUUsage(&reader);
    // The share is CPU time over elapsed time times processors: 10 s / (5 s * 4) = 50 %.
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "CPU usage of 50.0% by process busy may be abnormal"), 1u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, "CPU usage by process NorvuDesktop.exe is 4.0%"), 1u);
    for (const auto &e : capture.entries())
        EXPECT_TRUE(e.message.find("quiet") == std::string::npos && e.message.find("gone") == std::string::npos)
            << e.message;
    // The engine itself above 5 % is named.
    capture.clear();
    // A fresh machine also resets secondSample; otherwise the first sample would already read the
    // second values and the difference would be 0.
    machine = FakeMachine{};
    machine.processes = {{13, {0, 6 * kSecond, false, "norvu"}}};
    reader = machine.Reader(4, 13);
    AppLogSystemProcessCPUUsage(&reader);
    // 6 s / (5 s * 4) = 30 %, over the 5 % limit, so it is a warning with the name from the reader
    // instead of the fixed one.
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "CPU usage by process norvu is 30.0%"), 1u);
}

TEST_F(AppLogProcessCpuUsageTest, ListLimitsAndFailures) {
    FakeMachine machine;
    machine.listed = 1500;
    AppProcessReader reader = machine.Reader(4, 1);
    AppLogSystemProcessCPUUsage(&reader);
    // The fake stops at the capacity it is given, so 1500 ids are cut to 1024; each is read once
    // per sample, and the failed first read does not drop it from the second.
    EXPECT_EQ(machine.timeReads, 2u * 1024u);
    capture.clear();
    machine = FakeMachine{};
    machine.listFails = true;
    reader = machine.Reader(4, 1);
    AppLogSystemProcessCPUUsage(&reader);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"ERROR|App|EnumProcesses failed with error code 13"}));
}

// A busy child is read from /proc; the wait between the samples ends once the
// child has spent 2 s of CPU time (long beside the
// engine's own reading of /proc, even under the sanitizers), and the engine's process blocks meanwhile.
TEST_F(AppLogProcessCpuUsageTest, ABusyChildIsReportedAndTheEngineIsQuiet) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        bool told = false;
        for (;;) {
            timespec used;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
            if (!told && used.tv_sec >= 2) {
                told = write(ready[1], "x", 1) == 1;
            }
        }
    }
    // With the parent's copy closed the child is the only writer, so its early death ends the read
    // below with 0 instead of blocking it.
    close(ready[1]);
    AppProcessReader reader = AppProcessReaderDefault();
    // Usage is divided by the processor count: one busy thread on 64 processors would show at most
    // 1.6 % and not reach the warning.
    reader.processorCount = 1;
    reader.context = &ready[0];
    reader.sleep = [](void *c, ZetTime) {
        char byte;
        EXPECT_EQ(read(*static_cast<int *>(c), &byte, 1), 1);
    };
    AppLogSystemProcessCPUUsage(&reader);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    // The child was forked without an exec and so keeps the test program's name, app_tests. Other
    // busy processes may be logged as well, hence the search.
    bool childShown = false;
    for (const auto &e : capture.entries())
        childShown |= e.level == ZET_LOG_LEVEL_WARNING && e.message.starts_with("CPU usage of ") &&
                      e.message.ends_with("% by process app_tests may be abnormal");
    EXPECT_TRUE(childShown);
    size_t ownInfo = 0;
    for (const auto &e : capture.entries())
        ownInfo += e.level == ZET_LOG_LEVEL_INFO && e.message.starts_with("CPU usage by process NorvuDesktop.exe is ");
    EXPECT_EQ(ownInfo, 1u) << ::testing::PrintToString(capture.lines());
}

// The measurement thread: a start while it runs does nothing, stop waits for it.
TEST_F(AppLogProcessCpuUsageTest, OneMeasurementAtATime) {
    // Shared by the test and the measurement thread, with both fields guarded by lock: lists
    // counts list calls, open lets the sleep return.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        int lists = 0;
        bool open = false;
    } gate;
    AppProcessReader reader = AppProcessReaderDefault();
    reader.context = &gate;
    reader.listProcesses = [](void *c, uint32_t *ids, uint32_t) -> int32_t {
        Gate *g = static_cast<Gate *>(c);
        std::lock_guard<std::mutex> guard(g->lock);
        ++g->lists;
        g->changed.notify_all();
        ids[0] = uint32_t(getpid());
        return 1;
    };
    reader.sleep = [](void *c, ZetTime) {
        Gate *g = static_cast<Gate *>(c);
        std::unique_lock<std::mutex> guard(g->lock);
        g->changed.wait(guard, [g] { return g->open; });
    };
    AppLogProcessCPUUsageSetReader(&reader);
    ASSERT_TRUE(AppLogProcessCPUUsageThreadStart());
    {
        std::unique_lock<std::mutex> guard(gate.lock);
        // Once the list has been read the thread cannot finish before open is set, so the second
        // start surely meets a running measurement.
        gate.changed.wait(guard, [&] { return gate.lists == 1; });
    }
    EXPECT_TRUE(AppLogProcessCPUUsageThreadStart());
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        // Opened before the stop, which waits for the thread; the other way round both would wait
        // forever.
        gate.open = true;
        gate.changed.notify_all();
    }
    AppLogProcessCPUUsageThreadStop();
    // The context points at gate on this stack, so the reader is taken back before the test
    // returns.
    AppLogProcessCPUUsageSetReader(nullptr);
    EXPECT_EQ(gate.lists, 1);
    size_t own = 0;
    for (const auto &e : capture.entries())
        own += e.threadName == "CPUUSAGELOG" && e.message.starts_with("CPU usage by process ");
    EXPECT_EQ(own, 1u);
}

TEST_F(AppLogProcessCpuUsageTest, ProcessorPowerNeedsARecord) {
    EXPECT_FALSE(AppLogProcessorPowerInformation(nullptr));
    // No field starts at 0, so the 0 in number below was written by the call.
    AppProcessorPowerInformation information{7, 1, 2, 3, 4, 5};
    EXPECT_TRUE(AppLogProcessorPowerInformation(&information));
    EXPECT_EQ(information.number, 0u);
}

} // namespace
