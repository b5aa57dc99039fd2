/*
 * Runs the socket engine on real socket pairs and checks which callbacks a step makes, in what
 * order, and what result it ends with. Bytes written to one end of a pair make the listener on the
 * other end ready; ZetSocketEngineExecute waits once and runs the callbacks, which note their
 * calls in a Recorder. Tests that need a step blocked in its wait run it on a Stepping thread and
 * watch the engine's state before they act. Listeners are locals of a test, so they leave the
 * engine, by removal or destruction, before the fixture tears it down.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Os/ZetTime.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"
#include "transport/ZetSocketEngine.h"

namespace {

// Gives each test its own engine and one connected pair. Tests mostly write to the client end and
// listen on the accepted end.
class SocketEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        ASSERT_EQ(ZetSocketConstructPair(&pair_), ZET_SOCKET_STATUS_OK);
    }
    void TearDown() override {
        // A test that destructs the engine itself clears engineUp_, so that it is not destructed a
        // second time here.
        if (engineUp_)
            ZetSocketEngineDestruct(&engine_);
        ZetSocketDestruct(&pair_.client);
        ZetSocketDestruct(&pair_.accepted);
    }
    void Write(ZetSocket *s, const char *text) {
        ZetSizeT n = 0;
        ASSERT_EQ(ZetSocketSend(s, text, strlen(text), 0, &n), ZET_SOCKET_STATUS_OK);
    }
    static std::string Drain(ZetSocket *s) {
        char buffer[256];
        ZetSizeT n = 0;
        ZetSocketReceive(s, buffer, sizeof buffer, 0, &n);
        return std::string(buffer, n);
    }
    // A step takes a point on the monotonic clock, not a duration: Soon(5) is the current time
    // plus 5,000,000 ns. A limit of 0 is long past, which makes the step a mere poll.
    static ZetTime Soon(int ms) { return ZetTimeGetCurrentMonotonicTime() + (ZetTime)ms * 1000000; }
    // Waits until a step on another thread is in its wait (state 2).
    bool InItsWait() {
        // The state belongs to the thread running the step, so it is read under the engine's
        // mutex. The mutex is released between looks, or the step could never reach its wait.
        return ZetTestWaitUntil([&] {
            ZetConditionMutexAcquire(&engine_.mutex);
            const int32_t state = engine_.state;
            ZetConditionMutexRelease(&engine_.mutex);
            return state == 2;
        });
    }

    ZetTestAllocator allocator_;
    ZetSocketEngine engine_;
    ZetSocketPair pair_;
    bool engineUp_ = true;
};

// One step with no time limit on a thread of its own. A test that ends before
// the step does wakes it up, so the thread is always joined.
struct Stepping {
    explicit Stepping(ZetSocketEngine *engine)
        : engine(engine), thread([this] { result = ZetSocketEngineExecute(this->engine, ZET_TIME_INFINITE); }) {}
    // A std::thread destroyed while still joinable ends the process, and a failed ASSERT leaves a
    // test early. After Join the thread is no longer joinable and the engine is not touched, which
    // matters when the test has already destructed it.
    ~Stepping() {
        if (thread.joinable()) {
            ZetSocketEngineUserWakeup(engine);
            thread.join();
        }
    }
    void Join() { thread.join(); }

    ZetSocketEngine *engine;
    // Stays -1 until the step returns. Tests read it after Join.
    std::atomic<int> result{-1};
    // Declared last because members are initialised in this order: the new thread uses engine and
    // result as soon as it starts.
    std::thread thread;
};

// Shared by the callbacks of a test through their data pointer. The list has no lock, so tests
// look at it only after the step has returned or its thread has been joined.
struct Recorder {
    std::vector<std::string> calls;
    ZetSocketEngine *engine = nullptr;
    // This listener takes itself out of the engine from within its own readable callback.
    ZetSocketListener *removeOnRead = nullptr;
    // Removed and added again by the first readable callback that runs.
    ZetSocketListener *readdOnRead = nullptr;
};

void OnReadable(ZetSocketListener *listener, void *data) {
    auto *r = static_cast<Recorder *>(data);
    r->calls.push_back("read " + std::to_string(listener->socket->handle));
    char buffer[64];
    ZetSizeT n;
    // Takes the bytes off the socket. Left there, they would make the socket ready again in the
    // next step, which is what OnReadyUnread is for.
    ZetSocketReceive(listener->socket, buffer, sizeof buffer, 0, &n);
    if (r->removeOnRead == listener) {
        // Called from inside the listener's own callback, the removal succeeds at once; waiting
        // for the callback to end, as a removal from another thread does, would block forever.
        EXPECT_TRUE(ZetSocketEngineRemoveListener(r->engine, listener));
    }
    if (r->readdOnRead != nullptr) {
        // The exchange clears the field first, so later callbacks sharing this Recorder leave the
        // listener alone.
        ZetSocketListener *other = std::exchange(r->readdOnRead, nullptr);
        EXPECT_TRUE(ZetSocketEngineRemoveListener(r->engine, other));
        EXPECT_TRUE(ZetSocketEngineAddListener(r->engine, other));
    }
}

void OnWritable(ZetSocketListener *listener, void *data) {
    static_cast<Recorder *>(data)->calls.push_back("write " + std::to_string(listener->socket->handle));
}

// Leaves the data queued.
void OnReadyUnread(ZetSocketListener *listener, void *data) {
    static_cast<Recorder *>(data)->calls.push_back("ready " + std::to_string(listener->socket->handle));
}

// The step has no time limit and nothing is written before it ends, so only the added listener can
// end it. The write comes after the join, which leaves the readable callback to the second step.
TEST_F(SocketEngineTest, ListenerAddedDuringAnInfiniteWaitIsWatched) {
    Recorder recorder;
    ZetSocketListener listener;
    ZetSocketListenerConstruct(&listener, &pair_.accepted);
    ASSERT_TRUE(ZetSocketListenerSetCallback(&listener, OnReadable, ZET_SOCKET_CONDITION_READABLE, &recorder));
    Stepping waiter(&engine_);
    // Wait until the step is in its wait, then add: the internal wake-up ends it.
    ASSERT_TRUE(InItsWait());
    ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, &listener));
    waiter.Join();
    // The engine's own wake-up is reported as a normal step, not as ZET_SOCKET_ENGINE_USER_WAKEUP.
    EXPECT_EQ(waiter.result, ZET_SOCKET_ENGINE_NORMAL);
    EXPECT_TRUE(recorder.calls.empty()) << "only the internal wake-up was read";
    Write(&pair_.client, "x");
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, ZET_TIME_INFINITE), ZET_SOCKET_ENGINE_NORMAL);
    ASSERT_EQ(recorder.calls.size(), 1u);
    ZetSocketListenerDestruct(&listener);
}

// Where epoll_pwait2 is missing (an old kernel) or refused (a sandbox), the
// very wait that finds out goes on with epoll_wait, and so do later ones: a
// ready socket, a user wake-up and a deadline each end a step as before.
TEST_F(SocketEngineTest, WithoutEpollPwait2TheWaitFallsBackAndDeliversEverything) {
    ZetLogCapture log;
    Recorder recorder;
    ZetSocketListener listener;
    ZetSocketListenerConstruct(&listener, &pair_.accepted);
    ASSERT_TRUE(ZetSocketListenerSetCallback(&listener, OnReadable, ZET_SOCKET_CONDITION_READABLE, &recorder));
    ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, &listener));
    // Each round starts with a freshly failed call. The steps after the first check that the waits
    // that follow work too.
    for (int error : {ENOSYS, EPERM}) {
        recorder.calls.clear();
        ZetSocketEngineFailNextPwait2(error);
        Write(&pair_.client, "x");
        EXPECT_EQ(ZetSocketEngineExecute(&engine_, ZET_TIME_INFINITE), ZET_SOCKET_ENGINE_NORMAL) << error;
        EXPECT_EQ(recorder.calls, (std::vector<std::string>{"read " + std::to_string(pair_.accepted.handle)}))
            << error;
        // A user wake-up runs no callback, so the list still has one entry until "y" is written
        // and makes it two.
        ZetSocketEngineUserWakeup(&engine_);
        EXPECT_EQ(ZetSocketEngineExecute(&engine_, ZET_TIME_INFINITE), ZET_SOCKET_ENGINE_USER_WAKEUP) << error;
        EXPECT_EQ(ZetSocketEngineExecute(&engine_, Soon(2)), ZET_SOCKET_ENGINE_TIMEOUT) << error;
        Write(&pair_.client, "y");
        EXPECT_EQ(ZetSocketEngineExecute(&engine_, 0), ZET_SOCKET_ENGINE_NORMAL) << error;
        EXPECT_EQ(recorder.calls.size(), 2u) << error;
    }
    // The setting is not tied to an engine, so it is put back for the tests that run later.
    ZetSocketEngineFailNextPwait2(0);
    // A search limited to position 0 finds only lines that begin with "ERROR". Falling back is
    // expected and must not be logged as an error.
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
    ZetSocketListenerDestruct(&listener);
}

TEST_F(SocketEngineTest, UserWakeupsBeforeTheStepCollapseIntoOne) {
    // The engine is not waiting yet, so the wake-up has to be kept. If it were lost, the step
    // without a time limit below would never return.
    ZetSocketEngineUserWakeup(&engine_);
    ZetSocketEngineUserWakeup(&engine_);
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, ZET_TIME_INFINITE), ZET_SOCKET_ENGINE_USER_WAKEUP);
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, 0), ZET_SOCKET_ENGINE_TIMEOUT) << "only one 'U' was written";
    // Waits for 5 ms instead of polling, to show that no second wake-up arrives late.
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, Soon(5)), ZET_SOCKET_ENGINE_TIMEOUT);
}

TEST_F(SocketEngineTest, RemovingItselfSkipsItsOtherConditionsAndTheLoopGoesOn) {
    ZetSocketPair second;
    ASSERT_EQ(ZetSocketConstructPair(&second), ZET_SOCKET_STATUS_OK);
    Recorder recorder;
    recorder.engine = &engine_;
    ZetSocketListener a, b;
    ZetSocketListenerConstruct(&a, &pair_.accepted);
    ZetSocketListenerConstruct(&b, &second.accepted);
    // The sockets have room to send, so both listeners are writable as well as readable, and a
    // single step has four callbacks to consider.
    for (ZetSocketListener *l : {&a, &b}) {
        ASSERT_TRUE(ZetSocketListenerSetCallback(l, OnReadable, ZET_SOCKET_CONDITION_READABLE, &recorder));
        ASSERT_TRUE(ZetSocketListenerSetCallback(l, OnWritable, ZET_SOCKET_CONDITION_WRITABLE, &recorder));
        ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, l));
    }
    recorder.removeOnRead = &a;
    Write(&pair_.client, "x");
    Write(&second.client, "y");
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, 0), ZET_SOCKET_ENGINE_NORMAL);
    const std::string ha = std::to_string(pair_.accepted.handle), hb = std::to_string(second.accepted.handle);
    // The first listener reads and removes itself, which cancels its write callback. The second
    // one still gets both of its calls in the same step.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"read " + ha, "read " + hb, "write " + hb}));
    // A removal clears the listener's link to the engine as well as lowering the count, so only b
    // is left to destruct.
    EXPECT_EQ(a.engine, nullptr);
    EXPECT_EQ(engine_.listenerCount, 1u);
    ZetSocketListenerDestruct(&b);
    ZetSocketDestruct(&second.client);
    ZetSocketDestruct(&second.accepted);
}

// Several readable sockets, each written once, each with its listener.
struct ReadySockets {
    // The vector gets its full size at once and never grows. Listeners keep pointers to the
    // sockets in it, and growth would move them.
    explicit ReadySockets(int count) : pairs((size_t)count) {
        for (auto &p : pairs)
            EXPECT_EQ(ZetSocketConstructPair(&p), ZET_SOCKET_STATUS_OK);
    }
    ~ReadySockets() {
        for (auto &p : pairs) {
            ZetSocketDestruct(&p.client);
            ZetSocketDestruct(&p.accepted);
        }
    }
    void WriteAll() {
        for (auto &p : pairs) {
            ZetSizeT n = 0;
            EXPECT_EQ(ZetSocketSend(&p.client, "x", 1, 0, &n), ZET_SOCKET_STATUS_OK);
        }
    }
    // Builds the text that OnReadable records for pair i, for comparison with a Recorder's list.
    std::string Read(int i) const { return "read " + std::to_string(pairs[(size_t)i].accepted.handle); }
    std::vector<ZetSocketPair> pairs;
};

TEST_F(SocketEngineTest, ReadyListenersRunInTheOrderTheyWereAdded) {
    ReadySockets sockets(5);
    Recorder recorder;
    // Handles and kernel readiness follow socket creation; the listeners are
    // added in another order, and two of them share one socket.
    const int addOrder[] = {3, 0, 4, 1, 2, 3};
    // Sized up front for the same reason as the pairs: the engine holds on to the address of each
    // added listener.
    std::vector<ZetSocketListener> listeners(std::size(addOrder));
    std::vector<std::string> expected;
    for (size_t i = 0; i < listeners.size(); ++i) {
        ZetSocketListenerConstruct(&listeners[i], &sockets.pairs[(size_t)addOrder[i]].accepted);
        ASSERT_TRUE(
            ZetSocketListenerSetCallback(&listeners[i], OnReadyUnread, ZET_SOCKET_CONDITION_READABLE, &recorder));
        ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, &listeners[i]));
        // Six calls are expected from five sockets. The listeners sharing pair 3 come first and
        // last, so calls are ordered by listener and not grouped by socket.
        expected.push_back("ready " + std::to_string(sockets.pairs[(size_t)addOrder[i]].accepted.handle));
    }
    sockets.WriteAll();
    // Level-triggered: the unread bytes make every cycle run all of them again.
    for (int cycle = 0; cycle < 2; ++cycle) {
        recorder.calls.clear();
        EXPECT_EQ(ZetSocketEngineExecute(&engine_, ZET_TIME_INFINITE), ZET_SOCKET_ENGINE_NORMAL);
        // Comparing the whole list checks the order as well as that no listener is missed or run
        // twice.
        EXPECT_EQ(recorder.calls, expected) << "cycle " << cycle;
    }
    for (auto &l : listeners)
        ZetSocketListenerDestruct(&l);
}

TEST_F(SocketEngineTest, AReadyListenerRemovedByAnEarlierCallbackWaitsForTheNextCycle) {
    ReadySockets sockets(3);
    Recorder recorder;
    recorder.engine = &engine_;
    ZetSocketListener listeners[3];
    for (int i = 0; i < 3; ++i) {
        ZetSocketListenerConstruct(&listeners[i], &sockets.pairs[(size_t)i].accepted);
        ASSERT_TRUE(ZetSocketListenerSetCallback(&listeners[i], OnReadable, ZET_SOCKET_CONDITION_READABLE, &recorder));
        ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, &listeners[i]));
    }
    // The callback of listener 0 removes listener 1 and adds it again while 1 is already known to
    // be ready.
    recorder.readdOnRead = &listeners[1];
    sockets.WriteAll();
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, 0), ZET_SOCKET_ENGINE_NORMAL);
    // Listener 1 has lost its turn although it is back in the engine, and the loop goes on to
    // listener 2.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{sockets.Read(0), sockets.Read(2)}));
    recorder.calls.clear();
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, 0), ZET_SOCKET_ENGINE_NORMAL);
    // Sockets 0 and 2 were emptied in the first step. The byte for socket 1 is still queued, so it
    // alone is ready now.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{sockets.Read(1)})) << "added again, it is watched again";
    for (auto &l : listeners)
        ZetSocketListenerDestruct(&l);
}

TEST_F(SocketEngineTest, AHandleNumberReusedWhileItsOldSocketIsStillListedIsWatched) {
    Recorder recorder;
    ZetSocketPair old;
    ASSERT_EQ(ZetSocketConstructPair(&old), ZET_SOCKET_STATUS_OK);
    ZetSocketListener stale, fresh;
    ZetSocketListenerConstruct(&stale, &old.accepted);
    ASSERT_TRUE(ZetSocketListenerSetCallback(&stale, OnReadyUnread, ZET_SOCKET_CONDITION_READABLE, &recorder));
    ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, &stale));
    // Nothing has been written, so the poll times out. It makes sure the engine has waited on the
    // old handle before that handle is closed.
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, 0), ZET_SOCKET_ENGINE_TIMEOUT);
    // Closing the socket under its listener drops it from the kernel's list;
    // a new socket then takes the same number.
    const int number = old.accepted.handle;
    ZetSocketDestruct(&old.accepted);
    ZetSocketDestruct(&old.client);
    ZetSocketPair reused;
    ASSERT_EQ(ZetSocketConstructPair(&reused), ZET_SOCKET_STATUS_OK);
    // The system hands out the lowest free number, which may not be the one the old accepted end
    // had. dup2 then puts the new socket on that number, and the extra handle is closed so that it
    // does not leak.
    if (reused.accepted.handle != number) {
        ASSERT_EQ(dup2(reused.accepted.handle, number), number);
        close(reused.accepted.handle);
        reused.accepted.handle = number;
    }
    ZetSocket *peer = &reused.client;
    ZetSocketListenerConstruct(&fresh, &reused.accepted);
    ASSERT_TRUE(ZetSocketListenerSetCallback(&fresh, OnReadable, ZET_SOCKET_CONDITION_READABLE, &recorder));
    ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, &fresh));
    Write(peer, "x");
    // A limit of two seconds turns a missed socket into a failed check instead of a test that
    // hangs.
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, Soon(2000)), ZET_SOCKET_ENGINE_NORMAL);
    // Looks only for the call of the new listener. The stale one is still in the engine, and the
    // test leaves open whether it runs as well.
    EXPECT_NE(std::find(recorder.calls.begin(), recorder.calls.end(), "read " + std::to_string(number)),
              recorder.calls.end());
    // The stale listener is destructed long after its socket, while the engine still has it
    // listed.
    ZetSocketListenerDestruct(&stale);
    ZetSocketListenerDestruct(&fresh);
    ZetSocketDestruct(&reused.client);
    ZetSocketDestruct(&reused.accepted);
}

TEST_F(SocketEngineTest, WritableAndConnectedExcludeEachOther) {
    Recorder recorder;
    ZetSocketListener l;
    ZetSocketListenerConstruct(&l, &pair_.client);
    ASSERT_TRUE(ZetSocketListenerSetCallback(&l, OnWritable, ZET_SOCKET_CONDITION_CONNECTED, &recorder));
    // A listener holds a callback for only one of the two conditions. The second is refused,
    // whichever was set first, and the earlier one stays.
    EXPECT_FALSE(ZetSocketListenerSetCallback(&l, OnWritable, ZET_SOCKET_CONDITION_WRITABLE, &recorder));
    ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, &l));
    // A null callback clears the condition and makes room for the other one. This works while the
    // listener is already in the engine.
    ASSERT_TRUE(ZetSocketListenerSetCallback(&l, nullptr, ZET_SOCKET_CONDITION_CONNECTED, nullptr));
    ASSERT_TRUE(ZetSocketListenerSetCallback(&l, OnWritable, ZET_SOCKET_CONDITION_WRITABLE, &recorder));
    EXPECT_FALSE(ZetSocketListenerSetCallback(&l, OnWritable, ZET_SOCKET_CONDITION_CONNECTED, &recorder));
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, 0), ZET_SOCKET_ENGINE_NORMAL);
    EXPECT_EQ(recorder.calls.size(), 1u);
    ZetSocketListenerDestruct(&l);
}

TEST_F(SocketEngineTest, TheListenerLimitHolds) {
    // One listener more than the limit, all on the same socket. Adding works for each index below
    // the limit and fails for the last one.
    std::vector<ZetSocketListener> listeners(ZET_SOCKET_ENGINE_MAX_LISTENERS + 1);
    for (size_t i = 0; i < listeners.size(); ++i) {
        ZetSocketListenerConstruct(&listeners[i], &pair_.accepted);
        EXPECT_EQ(ZetSocketEngineAddListener(&engine_, &listeners[i]) != 0, i < ZET_SOCKET_ENGINE_MAX_LISTENERS) << i;
    }
    // None of the listeners has a callback, so there is nothing to run and the poll times out.
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, 0), ZET_SOCKET_ENGINE_TIMEOUT);
    for (auto &l : listeners)
        ZetSocketListenerDestruct(&l);
    // Destructing a listener also takes it out of its engine, which brings the count back to zero.
    // The refused one was never counted.
    EXPECT_EQ(engine_.listenerCount, 0u);
}

TEST_F(SocketEngineTest, DestructFromAnotherThreadEndsAWaitingStep) {
    Stepping waiter(&engine_);
    ASSERT_TRUE(InItsWait());
    // Destructs the engine while the other thread is inside its wait. The engine's memory belongs
    // to the fixture and outlives the step, which returns with a result of its own for this case.
    ZetSocketEngineDestruct(&engine_);
    engineUp_ = false;
    waiter.Join();
    EXPECT_EQ(waiter.result, ZET_SOCKET_ENGINE_DESTRUCTED);
}

// Flags shared by a callback, the thread that removes its listener and the test. They are atomic
// because three threads use them without a lock.
struct Blocking {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
};

void OnReadableBlocks(ZetSocketListener *listener, void *data) {
    auto *b = static_cast<Blocking *>(data);
    // Set before entered, so a test that has seen entered can rely on running being true already.
    b->running = true;
    b->entered = true;
    EXPECT_TRUE(ZetTestWaitUntil([&] { return b->release.load(); }));
    char c;
    ZetSizeT n;
    ZetSocketReceive(listener->socket, &c, 1, 0, &n);
    // Cleared as the last action, so a false value tells the remover that the callback has
    // finished its work.
    b->running = false;
}

TEST_F(SocketEngineTest, RemoveFromAnotherThreadWaitsForTheRunningCallback) {
    Blocking blocking;
    ZetSocketListener l;
    ZetSocketListenerConstruct(&l, &pair_.accepted);
    ASSERT_TRUE(ZetSocketListenerSetCallback(&l, OnReadableBlocks, ZET_SOCKET_CONDITION_READABLE, &blocking));
    ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, &l));
    Write(&pair_.client, "x");
    Stepping loop(&engine_);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return blocking.entered.load(); }));
    std::atomic<bool> removed{false};
    // The flag is checked right after the removal returns. If the removal did not wait, running
    // could still be true at that point.
    std::thread remover([&] {
        ZetSocketEngineRemoveListener(&engine_, &l);
        EXPECT_FALSE(blocking.running) << "returned while the callback ran";
        removed = true;
    });
    // The remover may or may not have reached its call by now. If it has, the removal waits; if
    // not, the callback may already be over. Either way running must be false when it returns.
    blocking.release = true;
    remover.join();
    loop.Join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(l.engine, nullptr);
}

void OnPacketInfo(ZetSocketListener *listener, const ZetSocketListenerPacketInfo *info, void *data) {
    auto *infos = static_cast<std::vector<ZetSocketListenerPacketInfo> *>(data);
    // Keeps a copy of the info, so the test can compare the steps after the callbacks have
    // returned.
    infos->push_back(*info);
    char c;
    ZetSizeT n;
    // Reads a single byte on purpose. Of the two bytes "ab" one is left over, which makes the
    // socket ready for the next step too.
    ZetSocketReceive(listener->socket, &c, 1, 0, &n);
}

TEST_F(SocketEngineTest, PacketInfoCarriesTimingAndMakesTheNextWaitAPoll) {
    std::vector<ZetSocketListenerPacketInfo> infos;
    ZetSocketListener l;
    ZetSocketListenerConstruct(&l, &pair_.accepted);
    ASSERT_TRUE(ZetSocketListenerSetCallbackWithPacketInfo(&l, OnPacketInfo, ZET_SOCKET_CONDITION_READABLE, &infos));
    ASSERT_TRUE(ZetSocketEngineAddListener(&engine_, &l));
    // The step is given no time limit, yet it returns a timeout because nothing is queued. If it
    // really waited, the test would stop here.
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, ZET_TIME_INFINITE), ZET_SOCKET_ENGINE_TIMEOUT)
        << "before any wait returned, a packet-info listener makes the wait a poll";
    Write(&pair_.client, "ab");
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, ZET_TIME_INFINITE), ZET_SOCKET_ENGINE_NORMAL);
    EXPECT_EQ(ZetSocketEngineExecute(&engine_, ZET_TIME_INFINITE), ZET_SOCKET_ENGINE_NORMAL)
        << "the cycle after packet info polls";
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_LE(infos[0].previousWaitReturn, infos[0].dispatchTime);
    // The second byte was already waiting during the first step, so both infos carry the same
    // first pending time.
    EXPECT_EQ(infos[1].firstPendingTime, infos[0].firstPendingTime) << "consecutive cycles keep the first time";
    EXPECT_GE(infos[1].delayEstimate, 0);
    ZetSocketListenerDestruct(&l);
}

} // namespace
