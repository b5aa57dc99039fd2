/*
 * Runs a socket and timer loop on its own thread and checks that timers and socket events started
 * from the test thread are handled there. The callbacks record what they see in atomics, and the
 * test thread polls these through Eventually. The fixture brings up logging, threads and timers in
 * that order and takes them down in reverse. Within a test, timers and listeners are destructed
 * before the loop they are registered with.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Os/ZetLog.h"
#include "Os/ZetTime.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetSocketTimerLoop.h"

namespace {

// Polls a flag the loop thread sets; the bound only guards against a hang.
template <typename F> bool Eventually(F condition) {
    // The steady clock keeps the limit valid when the system time is changed during a test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // sleeping.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Written by the loop thread and read by the test thread, hence the atomics. loopThread is a plain
// pointer because it is set before the timer starts and does not change afterwards.
struct Fired {
    std::atomic<int> count{0};
    std::atomic<ZetTime> at{0};
    std::atomic<bool> onLoopThread{false};
    ZetThread *loopThread = nullptr;
};

void OnTimer(ZetTimer *, void *data) {
    auto *f = static_cast<Fired *>(data);
    f->at = ZetTimeGetCurrentMonotonicTime();
    f->onLoopThread = ZetThreadGetCurrent() == f->loopThread;
    // Counted last: a test that sees the count reach 1 can rely on the time and the thread flag
    // being stored already.
    ++f->count;
}

class SocketTimerLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        ASSERT_TRUE(ZetThreadInitialize());
        ASSERT_TRUE(ZetTimerInitialize());
    }
    void TearDown() override {
        ZetTimerUninitialize();
        ZetThreadUninitialize();
        ZetLogUninitialize();
    }
    // Belongs to the fixture, so it outlives the loops, which are locals of the test bodies.
    ZetTestAllocator allocator_;
};

TEST_F(SocketTimerLoopTest, TimerStartedFromAnotherThreadFiresOnTheLoop) {
    ZetSocketTimerLoop loop;
    ASSERT_NE(ZetSocketTimerLoopConstruct(&loop, "Socket/Timer loop", ZetThreadGetMaxPriority(), allocator_), nullptr);
    Fired fired;
    fired.loopThread = &loop.thread;
    ZetTimer timer;
    ASSERT_NE(ZetTimerConstruct(&timer, OnTimer, &fired, ZetSocketTimerLoopGetTimerManager(&loop)), nullptr);
    // Taken before the start call, so the measured span covers at least the whole delay and the
    // lower bound below cannot fail through measuring late.
    const ZetTime started = ZetTimeGetCurrentMonotonicTime();
    ASSERT_TRUE(ZetTimerStart(&timer, 10000000));
    ASSERT_TRUE(Eventually([&] { return fired.count == 1; }));
    EXPECT_GE(fired.at - started, 10000000) << "never early";
    EXPECT_TRUE(fired.onLoopThread);
    ZetTimerDestruct(&timer);
    ZetSocketTimerLoopDestruct(&loop);
}

struct SocketSeen {
    std::atomic<int> reads{0};
};

// Takes the byte out of the socket before counting, so nothing is left to read once the count is
// visible. The test waits for a count of exactly 1, which a second call could make it miss.
void OnReadable(ZetSocketListener *listener, void *data) {
    char buffer[16];
    ZetSizeT n;
    ZetSocketReceive(listener->socket, buffer, sizeof buffer, 0, &n);
    ++static_cast<SocketSeen *>(data)->reads;
}

TEST_F(SocketTimerLoopTest, SocketEventBeforeTheTimerRunsAloneAndTheTimerStillFires) {
    ZetSocketTimerLoop loop;
    ASSERT_NE(ZetSocketTimerLoopConstruct(&loop, "Sig Socket/Timer loop", 0, allocator_), nullptr);
    ZetSocketPair pair;
    ASSERT_EQ(ZetSocketConstructPair(&pair), ZET_SOCKET_STATUS_OK);
    SocketSeen seen;
    ZetSocketListener listener;
    ZetSocketListenerConstruct(&listener, &pair.accepted);
    ASSERT_TRUE(ZetSocketListenerSetCallback(&listener, OnReadable, ZET_SOCKET_CONDITION_READABLE, &seen));
    ASSERT_TRUE(ZetSocketEngineAddListener(ZetSocketTimerLoopGetSocketEngine(&loop), &listener));
    Fired fired;
    fired.loopThread = &loop.thread;
    ZetTimer timer;
    ASSERT_NE(ZetTimerConstruct(&timer, OnTimer, &fired, ZetSocketTimerLoopGetTimerManager(&loop)), nullptr);
    const ZetTime started = ZetTimeGetCurrentMonotonicTime();
    // Started before the byte is sent, so the socket event normally arrives while the timer is
    // still pending.
    ASSERT_TRUE(ZetTimerStart(&timer, 300000000));
    ZetSizeT n;
    ASSERT_EQ(ZetSocketSend(&pair.client, "x", 1, 0, &n), ZET_SOCKET_STATUS_OK);
    ASSERT_TRUE(Eventually([&] { return seen.reads == 1; }));
    ASSERT_TRUE(Eventually([&] { return fired.count == 1; }));
    // Judged by when the timer fired, not by whether the read came first: a
    // loaded machine may take longer than the timer to deliver the read.
    EXPECT_GE(fired.at - started, 300000000) << "the socket event ran the timer early";
    ZetTimerDestruct(&timer);
    ZetSocketListenerDestruct(&listener);
    ZetSocketTimerLoopDestruct(&loop);
    // The sockets go last, because the listener holds a pointer to the accepted end and the loop
    // watches it until both are gone.
    ZetSocketDestruct(&pair.client);
    ZetSocketDestruct(&pair.accepted);
}

// Destructing right after construction, 20 times over, gives the loop thread different chances to
// be still starting up when the end is requested.
TEST_F(SocketTimerLoopTest, ImmediateDestructEndsCleanly) {
    for (int i = 0; i < 20; ++i) {
        ZetSocketTimerLoop loop;
        ASSERT_NE(ZetSocketTimerLoopConstruct(&loop, "Media Socket/Timer loop", 0, allocator_), nullptr);
        ZetSocketTimerLoopDestruct(&loop);
    }
    ZetSocketTimerLoop loop;
    ASSERT_NE(ZetSocketTimerLoopConstruct(&loop, "loop", 0, allocator_), nullptr);
    ZetSocketTimerLoopStop(&loop);
    // Stop alone leaves the state at 3; Destruct must then also cope with a loop that has already
    // been stopped.
    EXPECT_EQ(loop.state, 3);
    ZetSocketTimerLoopDestruct(&loop);
}

} // namespace
