/*
 * Runs real engine threads through construct, start, join and destruct and checks what each step
 * leaves behind. A worker records what it sees in a probe or a global call list, and the test
 * reads that record after the join, so the join is what orders the two threads. Exit callbacks
 * live in a process-wide list, which a fixture sets up and clears around its tests. The priority
 * tests check the mapping as plain arithmetic first, then start a thread whose request the kernel
 * refuses.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "Os/ZetCom.h"
#include "Os/ZetThread.h"
#include "Os/ZetThreadPrivate.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestWait.h"

namespace {

// Filled by the worker and read by the test. Apart from the counter, which is also read while the
// worker is still parked, the fields are plain, so they may be read only after ZetThreadJoin.
struct Probe {
    std::atomic<int> runs{0};
    ZetThread *current = nullptr;
    std::string comm;
    ZetBool inApartment = ZET_FALSE;
};

// Returns the kernel's name for a task of this process. If the task is gone the file does not open
// and the result is empty, which is how a caller can tell that a thread has ended.
std::string ReadComm(pid_t id) {
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

int32_t ProbeEntry(ZetThread *thread, void *argument) {
    Probe *probe = static_cast<Probe *>(argument);
    probe->runs++;
    probe->current = ZetThreadGetCurrent();
    probe->comm = ReadComm(thread->id);
    probe->inApartment = ZetComIsInitialized();
    // Nonzero on purpose: joining a thread that never started gives 0, so 42 proves that the
    // entry's own result came through.
    return 42;
}

} // namespace

TEST(Thread, LifeCycleRunsEntryOnceAfterStart) {
    Probe probe;
    ZetThread thread;
    ASSERT_EQ(ZetThreadConstruct(&thread, "Worker", 0, 7, ProbeEntry, &probe), &thread);
    EXPECT_EQ(thread.state, ZET_THREAD_STATE_CONSTRUCTED);
    EXPECT_EQ(thread.flags, 7u);
    EXPECT_EQ(ReadComm(thread.id), "Worker") << "named while still parked";
    EXPECT_EQ(probe.runs.load(), 0) << "a constructed thread does not run";

    // The start must come before the first join here, because joining a thread that is still
    // parked returns 0 without waiting for the entry.
    EXPECT_TRUE(ZetThreadStart(&thread));
    EXPECT_FALSE(ZetThreadStart(&thread)) << "a second start is refused";
    EXPECT_EQ(ZetThreadJoin(&thread), 42);
    EXPECT_EQ(thread.state, ZET_THREAD_STATE_JOINED);
    EXPECT_EQ(ZetThreadJoin(&thread), 42) << "joining again returns the stored result";
    ZetThreadDestruct(&thread);

    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(probe.current, &thread);
    EXPECT_EQ(probe.comm, "Worker");
    EXPECT_TRUE(probe.inApartment) << "the entry runs in a multithreaded apartment";
    EXPECT_FALSE(ZetComIsInitialized()) << "the test's own thread is untouched";
}

TEST(Thread, DestructBeforeStartEndsThreadWithoutRunningEntry) {
    Probe probe;
    ZetThread thread;
    ASSERT_NE(ZetThreadConstruct(&thread, "NeverStarted", 0, 0, ProbeEntry, &probe), nullptr);
    // Copied now because the id is still needed after the destruct, when the thread record may no
    // longer be used.
    const pid_t id = thread.id;
    EXPECT_EQ(ZetThreadJoin(&thread), 0) << "joining an unstarted thread returns at once";
    ZetThreadDestruct(&thread);
    EXPECT_EQ(probe.runs.load(), 0);
    // The kernel wakes a joiner before it takes the task out of /proc.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return ReadComm(id).empty(); })) << "the parked thread is gone";
}

TEST(Thread, NamesAreCutForRecordAndSystem) {
    const std::string longName(40, 'n');
    Probe probe;
    ZetThread thread;
    ASSERT_NE(ZetThreadConstruct(&thread, longName.c_str(), 0, 0, ProbeEntry, &probe), nullptr);
    // With 40 characters given, the engine's record keeps 31 and the system name 15. Linux allows
    // 16 bytes for a task name including the terminator, so the two limits differ and are checked
    // apart.
    EXPECT_EQ(std::string(ZetThreadGetName(&thread)), longName.substr(0, 31));
    EXPECT_EQ(ReadComm(thread.id), longName.substr(0, 15));
    ZetThreadDestruct(&thread);
    EXPECT_STREQ(ZetThreadGetName(nullptr), "unknown");
    EXPECT_EQ(ZetThreadGetCurrent(), nullptr) << "the test thread was not started by the engine";
}

namespace {

// Written by the worker without a lock. This works because RunOneThread has one worker at a time
// and touches the list only before the start and after the join.
std::vector<std::string> gExitCalls;

// Each entry holds callback, thread name and key, as in "A:T:1", so one string shows which
// registration ran and for which thread.
void ExitA(ZetThread *thread, uint32_t key) { gExitCalls.push_back(std::string("A:") + thread->name + ":" + std::to_string(key)); }
void ExitB(ZetThread *thread, uint32_t key) { gExitCalls.push_back(std::string("B:") + thread->name + ":" + std::to_string(key)); }
// Changes the list from inside an exit callback. The result is ignored because on the second run
// of the test the pair has already been removed.
void ExitRemovesB(ZetThread *, uint32_t) {
    gExitCalls.push_back("remover");
    ZetThreadRemoveExitCallback(ExitB, 2);
}

int32_t Quiet(ZetThread *, void *) { return 0; }

// Clears the list, runs one thread named "T" to its end and returns a copy of what the exit
// callbacks wrote, so a later run does not change an earlier result.
std::vector<std::string> RunOneThread() {
    gExitCalls.clear();
    ZetThread thread;
    EXPECT_NE(ZetThreadConstruct(&thread, "T", 0, 0, Quiet, nullptr), nullptr);
    EXPECT_TRUE(ZetThreadStart(&thread));
    ZetThreadJoin(&thread);
    ZetThreadDestruct(&thread);
    return gExitCalls;
}

// Brackets each test with module setup and teardown, so callbacks registered by one test cannot
// leak into the next. One test uninitializes by itself, so teardown must also cope with a module
// that is already down.
class ThreadExit : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetThreadInitialize()); }
    void TearDown() override { ZetThreadUninitialize(); }
};

} // namespace

TEST_F(ThreadExit, CallbacksRunInRegistrationOrderOnceEach) {
    EXPECT_TRUE(ZetThreadAddExitCallback(ExitB, 2));
    EXPECT_TRUE(ZetThreadAddExitCallback(ExitA, 1));
    EXPECT_TRUE(ZetThreadAddExitCallback(ExitB, 2)) << "a duplicate pair is accepted";
    EXPECT_TRUE(ZetThreadAddExitCallback(ExitA, 3));
    // A registration is identified by callback and key together: the second ExitB with key 2 adds
    // nothing, while ExitA runs once for key 1 and once for key 3.
    EXPECT_EQ(RunOneThread(), (std::vector<std::string>{"B:T:2", "A:T:1", "A:T:3"}));

    EXPECT_TRUE(ZetThreadRemoveExitCallback(ExitA, 1));
    EXPECT_FALSE(ZetThreadRemoveExitCallback(ExitA, 1));
    EXPECT_EQ(RunOneThread(), (std::vector<std::string>{"B:T:2", "A:T:3"}));
}

TEST_F(ThreadExit, CallbackMayChangeTheListWhileTheyRun) {
    EXPECT_TRUE(ZetThreadAddExitCallback(ExitRemovesB, 0));
    EXPECT_TRUE(ZetThreadAddExitCallback(ExitB, 2));
    // ExitB still runs although the callback before it removed it, since removal affects later
    // threads only. The next run shows the shortened list.
    EXPECT_EQ(RunOneThread(), (std::vector<std::string>{"remover", "B:T:2"})) << "the run works on a copy";
    EXPECT_EQ(RunOneThread(), (std::vector<std::string>{"remover"}));
}

TEST_F(ThreadExit, UninitializeForgetsCallbacks) {
    EXPECT_TRUE(ZetThreadAddExitCallback(ExitA, 1));
    ZetThreadUninitialize();
    EXPECT_TRUE(RunOneThread().empty());
}

TEST(Thread, PriorityMapping) {
    // The ends of the range map to -15 and 15 and values between stay as they are: in -8 to 7, -8
    // becomes -15 but -7 stays -7. A value below the range, such as -9 in -3 to 3, counts as the
    // minimum.
    struct Case {
        int32_t priority, minimum, maximum, mapped;
    } const cases[] = {
        {-3, -3, 3, -15}, {3, -3, 3, 15}, {1, -3, 3, 1}, {-2, -3, 3, -2},
        {-8, -8, 7, -15}, {7, -8, 7, 15}, {-7, -8, 7, -7}, {-9, -3, 3, -15},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZetThreadMapPriority(c.priority, c.minimum, c.maximum), c.mapped) << c.priority;
    }
    EXPECT_EQ(ZetThreadGetMinPriority(), -3) << "tests run under the normal policy";
    EXPECT_EQ(ZetThreadGetMaxPriority(), 3);
    // The second argument is the nice value to start from, and a higher priority means a lower
    // nice value. Priority 0 leaves 5 at 5.
    EXPECT_EQ(ZetThreadNiceForPriority(-15, 0), 19);
    EXPECT_EQ(ZetThreadNiceForPriority(15, 0), -20);
    EXPECT_EQ(ZetThreadNiceForPriority(0, 5), 5);
    EXPECT_EQ(ZetThreadNiceForPriority(-2, 15), 19) << "clamped to the lowest nice value";
}

namespace {

// Drops the calling thread's right to raise priorities; threads it creates inherit that.
bool DropNiceCapability() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface passes 64 bits as two 32-bit records, so the kernel
    // fills two elements; a single one would be overrun. CAP_SYS_NICE lies in the first.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Both sets must lose the bit: the kernel refuses an effective capability that is not
    // permitted, and one left permitted could be raised again.
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    data[0].permitted &= ~(1u << CAP_SYS_NICE);
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

TEST(Thread, RefusedPriorityIsAWarningAndTheThreadStillRuns) {
    ZetLogCapture log("warning");
    // Linux keeps capabilities per thread, so the drop is made on a throwaway thread that ends
    // here. On the test's own thread it would last into later tests.
    std::thread([&] {
        ASSERT_TRUE(DropNiceCapability());
        Probe probe;
        ZetThread thread;
        ASSERT_NE(ZetThreadConstruct(&thread, "Urgent", ZetThreadGetMaxPriority(), 0, ProbeEntry, &probe), nullptr);
        EXPECT_TRUE(ZetThreadStart(&thread));
        EXPECT_EQ(ZetThreadJoin(&thread), 42);
        ZetThreadDestruct(&thread);
        EXPECT_EQ(probe.runs.load(), 1);
    }).join();
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, ZET_LOG_LEVEL_WARNING);
    EXPECT_EQ(entries[0].category, "ZetUnknown");
    // The top priority asks for 20 below the process's own nice value (the tests may run under nice).
    const int wanted = std::max(getpriority(PRIO_PROCESS, (id_t)getpid()) - 20, -20);
    // From a process nice value of 0 the wanted value is -20, and from 5 it is -15. From -5 the
    // sum would be -25, so it is held at -20, the lowest the kernel knows.
    const std::string expected = (testing::Message() << "Thread Urgent: priority 3 (nice " << wanted << ") refused").GetString();
    EXPECT_NE(entries[0].message.find(expected), std::string::npos) << entries[0].message;
}
