// The connection manager over real loopback sockets on its own socket-engine
// threads, against a Python peer that speaks the 8-byte frame header ("ZE", 0,
// flag 0 for a last piece, 32-bit big-endian length), and with timers on a
// hand-moved clock. Frames in the tests are worked out by hand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "conference-server/ZetCsConnMgrInternal.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestPki.h"
#include "support/ZetTestWait.h"
#include "support/ZetCsNorvuProxyTestServer.h"

namespace {

// ZetTime counts nanoseconds here, so an abort time of 5 * kSecond is 5000000000.
constexpr ZetTime kSecond = 1000000000LL;
const ZetTestPeerProgram kPython{"python3", {}, "python3"};

// What the callbacks saw, for any thread.
struct Events {
    // Guards messages alone. The counters beside it are atomic, because socket-engine threads
    // raise them while the test thread polls them.
    std::mutex mutex;
    std::vector<std::string> messages;
    std::atomic<int> established{0}, closed{0};
    // Optional hooks, run on whichever thread delivers the callback and read without the mutex.
    // Set them before the connection is opened and leave them alone afterwards; an empty one is
    // skipped.
    std::function<void(ZetCsConnMgrConn *)> onClosed, onMessage;

    // Hands out a copy made under the lock, so a test can compare the list while an engine thread
    // is still appending to it.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
};

void Established(ZetCsConnMgrConn *, void *data) { ++static_cast<Events *>(data)->established; }
// The hook runs before the count goes up, so a test that has seen closed reach 1 knows the hook
// has finished too. The connection is not touched after the hook, which may have deleted it.
void Closed(ZetCsConnMgrConn *c, void *data) {
    auto *e = static_cast<Events *>(data);
    if (e->onClosed)
        e->onClosed(c);
    ++e->closed;
}
// The message is stored before the hook runs, so a test woken by something the hook did already
// finds it in the list. The mutex is released in between, which lets a hook delete the connection
// or read Messages() without holding or retaking the lock.
void Message(ZetCsConnMgrConn *c, void *data, const uint8_t *bytes, ZetSizeT length) {
    auto *e = static_cast<Events *>(data);
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        e->messages.emplace_back(reinterpret_cast<const char *>(bytes), length);
    }
    if (e->onMessage)
        e->onMessage(c);
}
void NewConnection(ZetCsConnMgr *, void *, ZetCsConnMgrConn *) {}

const ZetCsConnMgrConnCallbacks kCallbacks{Established, Closed, Message};

// Engine threads change the state under the connection's lock, so it is read under the same lock.
// The result is a snapshot: after anything asynchronous, wait for a counter or a peer line first
// and then ask for the state.
ZetCsConnMgrConnState StateOf(ZetCsConnMgrConn *c) {
    ZetMutexGuard locked(&c->lock);
    return c->state;
}

// Owns a ZetString for as long as a call needs it. The overloaded operator& yields the inner
// string, so &to can be passed straight to manager calls that take a const ZetString pointer.
struct Text {
    ZetString s;
    explicit Text(const std::string &text) { ZetStringConstructCStr(&s, text.c_str(), ZetAllocatorGetDefault()); }
    ~Text() { ZetStringDestruct(&s); }
    const ZetString *operator&() const { return &s; }
};

// Fixture that owns the clock, the allocator and the managers. TearDown runs after the test body's
// locals are gone, so a test has to delete each connection whose user data is a local Events
// before its body ends; a callback during the later manager destruction would otherwise reach a
// dead object.
class ConnMgr : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetCsConnMgrInitialize());
        ASSERT_TRUE(timers_.constructed());
        failing_.emplace(ZetAllocatorGetDefault());
        allocator_ = failing_->get();
    }
    // The unique_ptrs only free storage, so the managers are destructed explicitly, and before the
    // module that they depend on is shut down. Connections are expected to be deleted and released
    // by then.
    void TearDown() override {
        for (auto &m : built_)
            ZetCsConnMgrDestruct(m.get());
        ZetCsConnMgrUninitialize();
    }

    // The new-connection callback: the accepted connection reports to acceptedEvents_.
    static void Accepted(ZetCsConnMgr *, void *owner, ZetCsConnMgrConn *c) {
        // Runs on an engine thread. The user data is replaced first and the reference taken next;
        // accepted_ is stored last, so a test that sees it non-null can rely on both. The added
        // reference belongs to the test, which releases it at the end.
        auto *self = static_cast<ConnMgr *>(owner);
        ZetCsConnMgrConnSetUserData(c, &self->acceptedEvents_);
        self->accepted_ = ZetCsConnMgrConnAddRef(c);
    }

    // Destructed in TearDown, after the test's own objects.
    ZetCsConnMgr *Build(ZetBool tls, ZetBool start = ZET_TRUE) {
        // The manager lives on the heap behind a unique_ptr, so its address stays the same when
        // the pointer moves into built_. That matters because connections, log texts and the
        // returned raw pointer all refer to that address.
        auto owned = std::make_unique<ZetCsConnMgr>();
        ZetCsConnMgr *m = owned.get();
        // Two socket engines, so that connections can be served by different threads. The fixture
        // goes in as the owner and comes back as the second argument of Accepted. If construction
        // fails, owned frees the storage and TearDown never sees the manager.
        if (ZetCsConnMgrConstruct(m, timers_, 2, 0, nullptr, -1, tls, ZET_TRUE, 0, &kCallbacks, Accepted, this,
                                  allocator_) == nullptr)
            return nullptr;
        built_.push_back(std::move(owned));
        // Start can be left out for tests that must change the manager beforehand, such as adding
        // a listener, or that look at a manager which was never started.
        if (start)
            ZetCsConnMgrStart(m);
        return m;
    }

    // The Python peer on a loopback port: the port, or 0.
    uint16_t StartPeer(const std::string &python, ZetTestPeerProcess *peer, bool echo = false) {
        std::vector<std::string> arguments{ZET_CS_FRAME_PEER};
        if (echo)
            arguments.push_back("--echo");
        if (!peer->Start(python, arguments) || !peer->WaitForLine("PORT "))
            return 0;
        // The peer picks its port and prints it. With "PORT 40123" in the output, the substring
        // begins five characters in, at the digits, and stoi stops at the first character that is
        // not one. Callers treat 0 as a failed start.
        const std::string out = peer->Output();
        return uint16_t(std::stoi(out.substr(out.find("PORT ") + 5)));
    }

    // A manager stacked on the proxies, an open connection through them to the
    // peer, and one frame each way.
    void RoundTripThrough(const ZetCsConnMgrProxyInfo &proxies, ZetTestPeerProcess *peer, uint16_t port) {
        // This manager is not in built_, so the function destructs it itself at the end. It uses
        // no TLS: the peer has to see plain frames at the far end of the tunnel.
        ZetCsConnMgr *m = ZetCsConnMgrConstruct(&proxied_, timers_, 1, 0, &proxies, -1, ZET_FALSE, ZET_TRUE, 0,
                                                &kCallbacks, NewConnection, this, allocator_);
        ASSERT_NE(m, nullptr) << Log();
        ZetCsConnMgrStart(m);
        Events events;
        ZetCsConnMgrConn *c = Open(m, port, &events);
        ASSERT_NE(c, nullptr);
        // Goes out as 5a45 00 00 00000005 68656c6c6f: mark, zero, last-piece flag, length 5 and
        // the text. The peer's line shows the payload in hex.
        EXPECT_TRUE(ZetCsConnMgrConnSendMsg(c, "hello", 5));
        EXPECT_TRUE(peer->WaitForLine("FRAME 0 68656c6c6f")) << peer->Output() << Log();
        // A whole frame in one write: mark 5a45, two zero bytes, length 00000002, then 6869 for
        // "hi". The message callback must get the two payload bytes without the header.
        peer->Write("send 5a450000000000026869\n");
        EXPECT_TRUE(ZetTestWaitUntil([&] { return !events.Messages().empty(); })) << Log();
        EXPECT_EQ(events.Messages(), std::vector<std::string>{"hi"});
        EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, c));
        // An engine thread may still hold a reference for a moment after the delete. Waiting for
        // the count to fall to 1 makes the release below the last one, which is what its true
        // result stands for.
        EXPECT_TRUE(ZetTestWaitUntil([&] { return c->references.load() == 1; }));
        EXPECT_TRUE(ZetCsConnMgrConnRelease(c));
        ZetCsConnMgrDestruct(m);
    }

    // An open connection to the port, reported through established.
    ZetCsConnMgrConn *Open(ZetCsConnMgr *m, uint16_t port, Events *events) {
        ZetCsConnMgrConn *c = ZetCsConnMgrNewConn(m, ZET_FALSE, events);
        if (c == nullptr)
            return nullptr;
        // Must start false, because a refused establish call leaves it untouched and the wait
        // below would then take an old value for success.
        ZetBool complete = ZET_FALSE;
        Text to("127.0.0.1:" + std::to_string(port));
        // The connect may finish inside the call, which sets complete, or later, which is reported
        // through the established callback. The 30 s abort time runs on the hand-moved clock, so
        // it cannot expire unless a test advances that clock.
        EXPECT_TRUE(ZetCsConnMgrEstablishConn(m, c, &to, 30 * kSecond, 0, &complete));
        // Accepts either way of finishing. The count is tested against zero, so give each Open its
        // own fresh Events; a count left from an earlier connection would end the wait at once.
        EXPECT_TRUE(ZetTestWaitUntil([&] { return complete || events->established > 0; }));
        return c;
    }

    // The manager's records, for failure messages.
    std::string Log() {
        // Lower levels are more severe, so this gathers the connection manager's own records at
        // any level, plus warnings and worse from other categories.
        std::string all;
        for (const auto &e : log_.entries())
            if (e.category == "ZetCsConnMgr" || e.level <= ZET_LOG_LEVEL_WARNING)
                all += e.message + "\n";
        return all;
    }

    // Counts the log records of reads that returned exactly this many bytes, the one sign a test
    // has that a partial frame arrived. The closing parenthesis in the search text keeps a length
    // of 1 from matching 11. It depends on the wording of the ConnRecvMsg record, so the two have
    // to change together.
    size_t Received(size_t length) {
        size_t n = 0;
        const std::string want = "msgBufLen=" + std::to_string(length) + ")";
        for (const auto &e : log_.entries())
            n += e.message.rfind("ConnRecvMsg", 0) == 0 && e.message.find(want) != std::string::npos;
        return n;
    }

    // Members are destroyed in reverse order: the log capture, declared first, outlives everything
    // that may still log, and the timer allocator outlives the timer manager built on it.
    ZetLogCapture log_;
    ZetTestAllocator timerAllocator_;
    ZetTestTimerManager timers_{timerAllocator_};
    // Over the default allocator, which exists once the module is up.
    std::optional<ZetFailAtAllocator> failing_;
    ZetAllocator *allocator_ = nullptr;
    std::vector<std::unique_ptr<ZetCsConnMgr>> built_;
    Events acceptedEvents_;
    // Written on the engine thread that accepts and polled by the test thread, hence atomic.
    std::atomic<ZetCsConnMgrConn *> accepted_{nullptr};
    // Belongs to RoundTripThrough, which constructs and destructs it within one call; TearDown
    // leaves it alone.
    ZetCsConnMgr proxied_;
};

TEST_F(ConnMgr, FramesArriveWholeAndInOrderBothWays) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    ZetCsConnMgr *m = Build(ZET_FALSE);
    ASSERT_NE(m, nullptr);
    Events events;
    ZetCsConnMgrConn *c = Open(m, port, &events);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer.WaitForLine("ACCEPTED"));

    ASSERT_TRUE(ZetCsConnMgrConnSendMsg(c, "hello", 5)) << Log();
    EXPECT_TRUE(peer.WaitForLine("FRAME 0 68656c6c6f")) << peer.Output();

    // "0123456789" split after its header and three bytes; the rest arrives
    // with two more whole frames ("ab", "c") in one write.
    peer.Write("send 5a4500000000000a303132\n");
    // The header and three payload bytes make 8 + 3 = 11. Waiting for that read in the log
    // matters: without it the empty list checked next could just mean that nothing had arrived
    // yet.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Received(11) == 1; }));
    EXPECT_TRUE(events.Messages().empty()) << "a partial frame is not delivered";
    // One write of 26 bytes: the 7 missing digits, a 10-byte frame and a 9-byte frame. The
    // receiver has to finish the buffered frame and then keep cutting frames out of the same read,
    // or "ab" and "c" would be left lying in the buffer.
    peer.Write("send 33343536373839" "5a450000000000026162" "5a4500000000000163\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return events.Messages().size() >= 3; }));
    EXPECT_EQ(events.Messages(), (std::vector<std::string>{"0123456789", "ab", "c"}));

    ZetString local;
    ASSERT_NE(ZetCsConnMgrConnGetLocalAddressStr(c, &local), nullptr);
    // Only the address is compared, as the system picks the local port. The string was constructed
    // by the call and is the test's to destruct.
    EXPECT_EQ(std::string(ZetStringCStr(&local)).rfind("127.0.0.1:", 0), 0u) << ZetStringCStr(&local);
    ZetStringDestruct(&local);

    // Deleting closes the socket, which the peer notices, but it is the owner's own act and so
    // does not come back as a closed callback.
    EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, c));
    EXPECT_TRUE(peer.WaitForLine("CLOSED"));
    EXPECT_EQ(events.closed, 0) << "a delete reports nothing";
    EXPECT_TRUE(ZetCsConnMgrConnRelease(c));
}

// A header without the "ZE" mark breaks the stream: the connection closes
// and reports it once instead of dropping everything that follows.
TEST_F(ConnMgr, ABrokenFrameClosesTheConnection) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    ZetCsConnMgr *m = Build(ZET_FALSE);
    ASSERT_NE(m, nullptr);
    Events events;
    ZetCsConnMgrConn *c = Open(m, port, &events);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer.WaitForLine("ACCEPTED"));
    // The first frame is intact and carries "1". The second begins with 5a58, "ZX", so its mark is
    // wrong from the second byte on. Both travel in one write, to show that a good frame ahead of
    // the broken one is still delivered.
    peer.Write("send 5a4500000000000131" "5a5800000000000132\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return events.closed == 1; })) << Log();
    EXPECT_EQ(events.Messages(), std::vector<std::string>{"1"});
    EXPECT_EQ(StateOf(c), ZET_CS_CONN_CLOSED);
    EXPECT_TRUE(peer.WaitForLine("CLOSED"));
    // A connection that closed by itself still belongs to the manager until it is deleted, so this
    // first delete returns true.
    EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, c));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return c->references.load() == 1; }));
    EXPECT_TRUE(ZetCsConnMgrConnRelease(c));
}

// No operation of the manager listens; an owner that puts a listener into its
// list before Start gets open connections through the new-connection callback.
TEST_F(ConnMgr, AListenerAcceptsConnectionsThatFrameLikeOutgoingOnes) {
    // Not started yet, because listeners are brought up by Start and have to be in the list by
    // then.
    ZetCsConnMgr *m = Build(ZET_FALSE, ZET_FALSE);
    ASSERT_NE(m, nullptr);
    ZetTransport *tcp = ZetTcpTransportGetTransport(&m->tcp);
    ZetTransportAddress local;
    // Port 0 lets the system choose a free one; 11 is the length of the text. The address is
    // destructed straight after the listener is created, while the listener stays in use.
    ASSERT_NE(ZetTransportAddressConstructFromString(&local, tcp, "127.0.0.1:0", 11), nullptr);
    ZetCsConnMgrListener *listener = ZetCsConnMgrListenerCreate(m, tcp, &local, allocator_);
    ZetTransportAddressDestruct(&local);
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(ZetContainers::VectorPushBack(&m->listeners, &listener));
    ZetCsConnMgrStart(m);
    // A socket here shows that Start really bound and opened the listener; the chosen port can
    // then be read back from it.
    ASSERT_NE(listener->socket, nullptr) << Log();
    ZetTransportAddress bound;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(listener->socket, &bound));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port from the transport address is in host order, so it is converted for the raw client
    // socket.
    to.sin_port = htons(ZetTransportAddressGetSocketAddress(&bound)->port);
    ZetTransportAddressDestruct(&bound);

    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return accepted_.load() != nullptr; })) << Log();
    ZetCsConnMgrConn *c = accepted_;
    // Accepted connections draw on the same counter as outgoing ones, and this is the manager's
    // first.
    EXPECT_EQ(c->id, 0u);
    EXPECT_FALSE(c->secure);
    EXPECT_EQ(StateOf(c), ZET_CS_CONN_OPEN);
    const uint8_t hello[] = {0x5a, 0x45, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(write(client, hello, sizeof hello), ssize_t(sizeof hello));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return !acceptedEvents_.Messages().empty(); }));
    EXPECT_EQ(acceptedEvents_.Messages(), std::vector<std::string>{"hello"});
    ASSERT_TRUE(ZetCsConnMgrConnSendMsg(c, "hi", 2));
    // Room for the whole reply: 8 header bytes and the 2 of "hi". TCP may deliver it in pieces, so
    // the loop reads until the buffer is full; an early end or an error stops it with a short
    // result, and the comparison then fails.
    uint8_t back[10];
    size_t got = 0;
    for (ssize_t r; got < sizeof back && (r = read(client, back + got, sizeof back - got)) > 0;)
        got += size_t(r);
    const uint8_t hi[] = {0x5a, 0x45, 0, 0, 0, 0, 0, 2, 'h', 'i'};
    EXPECT_EQ(std::string(back, back + got), std::string(hi, hi + sizeof hi));
    // The end of the stream has to reach acceptedEvents_ as one closed callback, which works only
    // because Accepted replaced the connection's user data.
    close(client);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return acceptedEvents_.closed == 1; }));
    EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, c));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return c->references.load() == 1; }));
    EXPECT_TRUE(ZetCsConnMgrConnRelease(c));
}

TEST_F(ConnMgr, PeerCloseIsReportedOnceAndASecondDeleteIsFalse) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    ZetCsConnMgr *m = Build(ZET_FALSE);
    ASSERT_NE(m, nullptr);
    Events events;
    ZetCsConnMgrConn *c = Open(m, port, &events);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer.WaitForLine("ACCEPTED"));
    peer.Write("close\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return events.closed == 1; }));
    EXPECT_EQ(StateOf(c), ZET_CS_CONN_CLOSED);
    // Once the connection is closed a send is refused at once instead of being queued.
    EXPECT_FALSE(ZetCsConnMgrConnSendMsg(c, "x", 1));
    // The first delete succeeds on a connection that has already closed, and the second one only
    // logs. Neither adds a closed report, so the count checked below stays at 1.
    EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, c));
    EXPECT_FALSE(ZetCsConnMgrDeleteConn(m, c));
    char text[96];
    snprintf(text, sizeof text, "ConnMgr %p DeleteConn %p - already deleted", (void *)m, (void *)c);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, text), 1u);
    EXPECT_EQ(events.closed, 1);
    EXPECT_TRUE(ZetCsConnMgrConnRelease(c));
}

// The closed callback runs on a socket-engine thread and holds on until the
// delete on this thread has begun to wait for it.
TEST_F(ConnMgr, DeleteWaitsForAClosedCallbackOnAnEngineThread) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    ZetCsConnMgr *m = Build(ZET_FALSE);
    ASSERT_NE(m, nullptr);
    Events events;
    std::atomic<bool> inside{false}, finished{false};
    // Keeps the engine thread inside the callback until the guard shows that a delete has started
    // to wait. If the delete did not wait, the state would not appear, this wait would run out and
    // the expectation would fail.
    events.onClosed = [&](ZetCsConnMgrConn *conn) {
        inside = true;
        EXPECT_TRUE(ZetTestWaitUntil([&] {
            // The guard has a lock of its own, separate from the connection's, and its state is
            // read under it.
            ZetMutexGuard locked(&conn->guard.lock);
            return conn->guard.state == ZET_CS_CALLBACK_GUARD_DISABLING;
        }));
        finished = true;
    };
    ZetCsConnMgrConn *c = Open(m, port, &events);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer.WaitForLine("ACCEPTED"));
    peer.Write("close\n");
    // The delete may start only once the callback is running. If it came first, the closed event
    // might not be reported at all and nothing would be tested.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return inside.load(); }));
    EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, c));
    EXPECT_TRUE(finished) << "the delete returned while the callback still ran";
    // The engine thread drops its reference after the callback.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return c->references.load() == 1; }));
    EXPECT_TRUE(ZetCsConnMgrConnRelease(c));
}

TEST_F(ConnMgr, DeleteFromInsideItsOwnCallbackReturnsAtOnce) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    ZetCsConnMgr *m = Build(ZET_FALSE);
    ASSERT_NE(m, nullptr);
    Events closing, messaging;
    std::atomic<int> deleted{0};
    // The delete runs on the thread that is inside the callback. If it waited for running
    // callbacks as it does on other threads, it would wait for itself and never return; adding its
    // result counts the deletes that succeeded.
    closing.onClosed = [&](ZetCsConnMgrConn *conn) { deleted += ZetCsConnMgrDeleteConn(m, conn); };
    messaging.onMessage = [&](ZetCsConnMgrConn *conn) { deleted += ZetCsConnMgrDeleteConn(m, conn); };
    ZetCsConnMgrConn *a = Open(m, port, &closing);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(peer.WaitForLine("ACCEPTED"));
    peer.Write("close\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return deleted == 1; }));
    // The first connection's end has to be in the output before the second is opened, because the
    // search below uses that line as its starting point.
    ASSERT_TRUE(peer.WaitForLine("CLOSED"));
    ZetCsConnMgrConn *b = Open(m, port, &messaging);
    ASSERT_NE(b, nullptr);
    // The output is cumulative and already holds the first connection's ACCEPTED, so only one that
    // follows CLOSED counts for the second.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return peer.Output().find("ACCEPTED", peer.Output().find("CLOSED")) != std::string::npos; }));
    // Two frames in one write: the delete in the first message's callback drops the second.
    peer.Write("send 5a4500000000000131" "5a4500000000000132\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return deleted == 2; }));
    // The message is stored before the hook deletes the connection, so "1" is there, while "2",
    // although already received in the same write, is not delivered any more.
    EXPECT_EQ(messaging.Messages(), std::vector<std::string>{"1"});
    EXPECT_EQ(StateOf(a), ZET_CS_CONN_DELETED);
    EXPECT_EQ(StateOf(b), ZET_CS_CONN_DELETED);
    EXPECT_TRUE(ZetCsConnMgrConnRelease(a));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return b->references.load() == 1; }));
    EXPECT_TRUE(ZetCsConnMgrConnRelease(b));
}

// A listener whose accept queue is full leaves a connect pending: only the
// abort timer, on the hand-moved clock, ends it.
class StalledListener {
  public:
    // Binds to port 0 and asks for the chosen port afterwards. If any step fails, port stays 0,
    // which the test checks before it goes on.
    StalledListener() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), n) != 0 || listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port = ntohs(a.sin_port);
        // These fill the queue; later handshakes go unanswered.
        for (int &f : fillers_) {
            // Non-blocking, since connect would otherwise hang the constructor once the queue is
            // full. The results are ignored: a filler that stays pending serves the purpose as
            // well.
            f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
    }
    ~StalledListener() {
        for (int f : fillers_)
            close(f);
        close(listener_);
    }
    uint16_t port = 0;

  private:
    int listener_ = -1;
    int fillers_[2] = {-1, -1};
};

TEST_F(ConnMgr, AbortTimerClosesAPendingConnectAndALateCompletionChangesNothing) {
    StalledListener stalled;
    ASSERT_NE(stalled.port, 0);
    ZetCsConnMgr *m = Build(ZET_FALSE);
    ASSERT_NE(m, nullptr);
    Text to("127.0.0.1:" + std::to_string(stalled.port));
    Events events;
    // Starts true, so the false seen after the first call was really written by it.
    ZetBool complete = ZET_TRUE;

    ZetCsConnMgrConn *waiting = ZetCsConnMgrNewConn(m, ZET_FALSE, &events);
    // Two pending connects side by side: this one with an abort time of 0, the next one with 5 s.
    // They share the Events, so the single closed count further down also shows that this one
    // reported nothing.
    ASSERT_TRUE(ZetCsConnMgrEstablishConn(m, waiting, &to, 0, 0, &complete));
    EXPECT_FALSE(complete);
    ZetCsConnMgrConn *aborted = ZetCsConnMgrNewConn(m, ZET_FALSE, &events);
    ASSERT_TRUE(ZetCsConnMgrEstablishConn(m, aborted, &to, 5 * kSecond, 0, &complete));
    EXPECT_EQ(StateOf(aborted), ZET_CS_CONN_CONNECTING);

    // The timer callback runs inside advance, on this thread, which is why the state can be
    // checked without waiting.
    timers_.advance(5 * kSecond);
    EXPECT_EQ(StateOf(aborted), ZET_CS_CONN_CLOSED);
    EXPECT_EQ(events.closed, 1);
    timers_.advance(3600 * kSecond);
    EXPECT_EQ(StateOf(waiting), ZET_CS_CONN_CONNECTING) << "an abort time of 0 starts no timer";

    // Called directly, in place of a connect that completes just after the abort. It must be
    // refused without changing the state or reporting established.
    EXPECT_FALSE(ZetCsConnMgrConnEstablished(aborted));
    char text[80];
    snprintf(text, sizeof text, "ConnEstablished %p not accepted - connection already closed.", (void *)aborted);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, text), 1u);
    EXPECT_EQ(StateOf(aborted), ZET_CS_CONN_CLOSED);
    EXPECT_EQ(events.closed, 1);
    EXPECT_EQ(events.established, 0);

    for (ZetCsConnMgrConn *c : {waiting, aborted}) {
        EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, c));
        EXPECT_TRUE(ZetCsConnMgrConnRelease(c));
    }
    // Neither the expired abort timer nor the deleted connections may leave a timer behind.
    EXPECT_EQ(ZetTimerManagerGetTimerCount(timers_, 0), 0u);
}

TEST_F(ConnMgr, IdsCountFromZeroAndSkipFailedCreations) {
    ZetCsConnMgr *m = Build(ZET_FALSE);
    ASSERT_NE(m, nullptr);
    Events events;
    std::vector<ZetCsConnMgrConn *> made;
    // Four attempts draw ids 0 to 3. Failing the first and then the second allocation spoils the
    // middle two, which still use up ids 1 and 2, so the connections that exist have ids 0 and 3.
    // The last attempt succeeds without resetting the allocator, since an armed failure strikes
    // once.
    for (size_t failAt : {ZetFailAtAllocator::kNever, size_t(0), size_t(1), ZetFailAtAllocator::kNever}) {
        if (failAt != ZetFailAtAllocator::kNever)
            failing_->failAfter(failAt);
        ZetCsConnMgrConn *c = ZetCsConnMgrNewConn(m, ZET_FALSE, &events);
        EXPECT_EQ(c == nullptr, failAt != ZetFailAtAllocator::kNever) << failAt;
        if (c != nullptr)
            made.push_back(c);
    }
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->id, 0u);
    EXPECT_EQ(made[1]->id, 3u);
    for (ZetCsConnMgrConn *c : made) {
        EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, c));
        EXPECT_TRUE(ZetCsConnMgrConnRelease(c));
    }
}

TEST_F(ConnMgr, EstablishSecureNeedsTlsAndASecureConnection) {
    // One manager without TLS and one with it, so each of the two requirements can be broken while
    // the other holds.
    ZetCsConnMgr *plain = Build(ZET_FALSE), *secure = Build(ZET_TRUE);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(secure, nullptr);
    Events events;
    Text to("127.0.0.1:9");
    const ZetCsConnMgrTlsInfo tls{};
    // Preset to true so that a refused call which wrote to it would show.
    ZetBool complete = ZET_TRUE;
    // A secure connection on the plain manager, and below it a plain connection on the TLS
    // manager. Both calls must be refused before anything starts, which the idle states confirm,
    // so nothing needs to listen at the address.
    ZetCsConnMgrConn *a = ZetCsConnMgrNewConn(plain, ZET_TRUE, &events);
    ZetCsConnMgrConn *b = ZetCsConnMgrNewConn(secure, ZET_FALSE, &events);
    EXPECT_FALSE(ZetCsConnMgrEstablishConnSecure(plain, a, &to, 0, 0, &tls, &complete));
    EXPECT_FALSE(ZetCsConnMgrEstablishConnSecure(secure, b, &to, 0, 0, &tls, &complete));
    EXPECT_TRUE(complete) << "untouched";
    EXPECT_EQ(StateOf(a), ZET_CS_CONN_IDLE);
    EXPECT_EQ(StateOf(b), ZET_CS_CONN_IDLE);
    EXPECT_EQ(b->abortTimer, nullptr);
    EXPECT_TRUE(ZetCsConnMgrDeleteConn(plain, a));
    EXPECT_TRUE(ZetCsConnMgrDeleteConn(secure, b));
    EXPECT_TRUE(ZetCsConnMgrConnRelease(a));
    EXPECT_TRUE(ZetCsConnMgrConnRelease(b));
}

TEST_F(ConnMgr, StopBeforeStartKeepsTheEnginesUntilDestruction) {
    ZetCsConnMgr *m = Build(ZET_FALSE, ZET_FALSE);
    ASSERT_NE(m, nullptr);
    // Stopping a manager that was never started only logs. The engines stay unstopped, and it is
    // the destruction in TearDown that ends them. New connections are refused in this state.
    ZetCsConnMgrStop(m);
    char text[64];
    snprintf(text, sizeof text, "ConnMgr %p already stopped or never started", (void *)m);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, text), 1u);
    for (uint32_t i = 0; i < m->socketEngineCount; ++i)
        EXPECT_FALSE(m->socketEngines[i].stopped);
    Events events;
    EXPECT_EQ(ZetCsConnMgrNewConn(m, ZET_FALSE, &events), nullptr);
}

TEST_F(ConnMgr, ConstructRefusesMissingParts) {
    // Never constructed successfully, so there is nothing to destruct. Each call spoils one
    // argument of an otherwise valid set: no timer manager, no socket engines, no closed callback,
    // and a negative value in the last number before the callbacks.
    ZetCsConnMgr m;
    const ZetCsConnMgrConnCallbacks noClosed{Established, nullptr, Message};
    EXPECT_EQ(ZetCsConnMgrConstruct(&m, nullptr, 1, 0, nullptr, -1, ZET_FALSE, ZET_TRUE, 0, &kCallbacks,
                                    NewConnection, this, allocator_),
              nullptr);
    EXPECT_EQ(ZetCsConnMgrConstruct(&m, timers_, 0, 0, nullptr, -1, ZET_FALSE, ZET_TRUE, 0, &kCallbacks,
                                    NewConnection, this, allocator_),
              nullptr);
    EXPECT_EQ(ZetCsConnMgrConstruct(&m, timers_, 1, 0, nullptr, -1, ZET_FALSE, ZET_TRUE, 0, &noClosed, NewConnection,
                                    this, allocator_),
              nullptr);
    EXPECT_EQ(ZetCsConnMgrConstruct(&m, timers_, 1, 0, nullptr, -1, ZET_FALSE, ZET_TRUE, -1, &kCallbacks,
                                    NewConnection, this, allocator_),
              nullptr);
}

// Secure connections against `openssl s_server` (it prints what it receives).
// The message is sent while connecting, so a refused server must never see it:
// the chain and the host name are checked in the handshake, before TLS takes
// any byte of ours.
TEST_F(ConnMgr, SecureConnectionsOpenOnlyToAVerifiedServer) {
    ZET_TEST_PEER_FIND(openssl, kZetTestOpenssl);
    ZetTestPki pki, other;
    // The loopback address is the name that clients check, so "good" matches it and "wronghost"
    // does not. The validity of "expired" both begins and ends in the past. "stranger" is correct
    // in itself but signed by a second authority that the client is not told about.
    pki.Server("good", "IP:127.0.0.1");
    pki.Server("wronghost", "DNS:other.test");
    pki.Server("expired", "IP:127.0.0.1", -7200, -3600);
    pki.SelfSigned("self", "IP:127.0.0.1");
    other.Server("stranger", "IP:127.0.0.1");
    struct Case {
        const char *what;
        std::string certificate; // path without .pem / .key
        bool verify;
        bool opens;
    } cases[] = {
        {"certificate of the trusted authority", pki.Path("good"), true, true},
        {"another host's certificate", pki.Path("wronghost"), true, false},
        {"expired certificate", pki.Path("expired"), true, false},
        {"self-signed certificate", pki.Path("self"), true, false},
        {"certificate of an unknown authority", other.Path("stranger"), true, false},
        {"self-signed, verification turned off by the owner", pki.Path("self"), false, true},
    };
    ZetCsConnMgr *m = Build(ZET_TRUE);
    ASSERT_NE(m, nullptr);
    Text ca(pki.Path("ca.pem"));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ZetTestPeerProcess server;
        const uint16_t port = ZetTestPeerStartOnFreePort(SOCK_STREAM, [&](uint16_t p) {
            return server.Start(openssl, {"s_server", "-accept", "127.0.0.1:" + std::to_string(p), "-cert",
                                          k.certificate + ".pem", "-key", k.certificate + ".key"}) &&
                   server.WaitForLine("ACCEPT");
        });
        ASSERT_NE(port, 0) << server.Output();
        Events events;
        ZetCsConnMgrConn *c = ZetCsConnMgrNewConn(m, ZET_TRUE, &events);
        ASSERT_NE(c, nullptr);
        Text to("127.0.0.1:" + std::to_string(port));
        // Verifying passes the authority file and leaves the last flag off; not verifying passes
        // no authority and sets it. The owner has to turn checking off explicitly.
        const ZetCsConnMgrTlsInfo tls{k.verify ? &ca : nullptr, nullptr, nullptr, nullptr, !k.verify};
        ZetBool complete = ZET_FALSE;
        ASSERT_TRUE(ZetCsConnMgrEstablishConnSecure(m, c, &to, 30 * kSecond, 0, &tls, &complete)) << Log();
        // A refused handshake may already have closed the connection on a busy machine: then the
        // send is refused too; what matters is that the server never sees it.
        const ZetBool sent = ZetCsConnMgrConnSendMsg(c, "hello-tls\n", 10);
        if (k.opens) {
            EXPECT_TRUE(sent);
        }
        // Either outcome ends the wait, and the checks that follow then require the right one of
        // the two.
        ASSERT_TRUE(ZetTestWaitUntil([&] { return events.established + events.closed > 0; }));
        EXPECT_EQ(events.established, k.opens ? 1 : 0) << Log();
        if (k.opens) {
            EXPECT_TRUE(server.WaitForLine("hello-tls")) << server.Output();
            long result = -1;
            // The certificate comes back as a reference that the caller has to release. The
            // verification result is checked only in the verifying case: the self-signed
            // certificate is accepted there because checking is off, not because it passed.
            X509 *peer = ZetCsConnMgrConnGetPeerCertificate(c, &result);
            EXPECT_NE(peer, nullptr);
            if (k.verify) {
                EXPECT_EQ(result, X509_V_OK);
            }
            ZetCsTlsCertificateRelease(peer);
        } else {
            // A refused handshake is reported as one close and never as established. The message
            // queued while connecting has to be dropped with it.
            EXPECT_EQ(events.closed, 1);
            EXPECT_EQ(server.Output().find("hello-tls"), std::string::npos) << server.Output();
        }
        EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, c));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return c->references.load() == 1; }));
        EXPECT_TRUE(ZetCsConnMgrConnRelease(c));
    }
}

// Connections spread over both socket engines ping-pong frames with an echoing
// peer while two threads delete them: once a delete has returned, no callback
// of that connection runs.
TEST_F(ConnMgr, DeletesRaceCallbacksOnTwoSocketEngines) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer, true);
    ASSERT_NE(port, 0) << peer.Output();
    ZetCsConnMgr *m = Build(ZET_FALSE);
    ASSERT_NE(m, nullptr);
    constexpr int kConnections = 8;
    // One connection's bookkeeping. gone is set right after its delete has returned, and late
    // counts message callbacks that begin after that; it has to stay 0.
    struct Side {
        Events events;
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
        ZetCsConnMgrConn *connection = nullptr;
    } sides[kConnections];
    for (Side &side : sides) {
        // Answering each echo with another ping keeps traffic flowing on its own, so a delete is
        // likely to meet a running callback. The send's result is ignored because it fails once
        // the delete has begun.
        side.events.onMessage = [&side](ZetCsConnMgrConn *c) {
            if (side.gone)
                ++side.late;
            ZetCsConnMgrConnSendMsg(c, "ping", 4);
        };
        side.connection = Open(m, port, &side.events);
        ASSERT_NE(side.connection, nullptr);
        ASSERT_TRUE(ZetCsConnMgrConnSendMsg(side.connection, "ping", 4));
    }
    // Three messages on each connection show that the exchange is running everywhere before the
    // first delete.
    for (Side &side : sides)
        ASSERT_TRUE(ZetTestWaitUntil([&] { return side.events.Messages().size() >= 3; }));
    // Starting at 0 this takes connections 0, 2, 4 and 6, starting at 1 it takes 1, 3, 5 and 7, so
    // no connection is deleted twice.
    auto deleteHalf = [&](int first) {
        for (int i = first; i < kConnections; i += 2) {
            EXPECT_TRUE(ZetCsConnMgrDeleteConn(m, sides[i].connection));
            sides[i].gone = true;
        }
    };
    std::thread other(deleteHalf, 1);
    deleteHalf(0);
    other.join();
    for (Side &side : sides) {
        EXPECT_EQ(side.late, 0);
        EXPECT_TRUE(ZetTestWaitUntil([&] { return side.connection->references.load() == 1; }));
        EXPECT_TRUE(ZetCsConnMgrConnRelease(side.connection));
    }
}

TEST_F(ConnMgr, ConnectsThroughTinyproxyWithBasicAuth) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZET_TEST_PEER_FIND(tinyproxy, kZetTestTinyproxy);
    ZetTestPeerProcess peer, proxy;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zetcsconnXXXXXX";
    const std::string dir = mkdtemp(pattern);
    const uint16_t proxyPort = ZetTestPeerStartOnFreePort(SOCK_STREAM, [&](uint16_t p) {
        // The temporary stream is flushed and closed at the end of the statement, so the proxy
        // finds a complete configuration when it starts. The file is written anew for the port
        // being tried, and ConnectPort has to name the peer's port or the proxy would refuse the
        // tunnel.
        std::ofstream(dir + "/tinyproxy.conf") << "Port " << p << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 4\n"
                                               << "Allow 127.0.0.1\nBasicAuth tunnel s3cret\nConnectPort " << port
                                               << "\nLogLevel Info\n";
        return proxy.Start(tinyproxy, {"-d", "-c", dir + "/tinyproxy.conf"}) &&
               proxy.WaitForLine("Accepting connections");
    });
    ASSERT_NE(proxyPort, 0) << proxy.Output();
    // The user name and password are joined by a colon and have to match the BasicAuth line in the
    // configuration.
    Text host("127.0.0.1"), authentication("tunnel:s3cret");
    // Zero-initialised, so the relay fields stay unset and only the web proxy is put under the
    // connection.
    ZetCsConnMgrProxyInfo proxies{};
    proxies.webProxyHost = &host;
    proxies.webProxyPort = proxyPort;
    proxies.webProxyAuthentication = &authentication;
    RoundTripThrough(proxies, &peer, port);
    // The round trip alone would also succeed on a direct connection; the proxy's own log line
    // shows that it was used.
    EXPECT_TRUE(proxy.WaitForLine("CONNECT")) << proxy.Output();
    // The proxy is stopped before its directory is removed.
    proxy.Stop();
    std::system(("rm -rf " + dir).c_str());
}

TEST_F(ConnMgr, ConnectsThroughTheRelayProxy) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    NorvuProxyTestServer relay;
    ASSERT_NE(relay.port(), 0);
    Text host("127.0.0.1");
    // Only the relay's host and port are set, so no web proxy takes part in this round trip.
    ZetCsConnMgrProxyInfo proxies{};
    proxies.norvuProxyHost = &host;
    proxies.norvuProxyPort = relay.port();
    RoundTripThrough(proxies, &peer, port);
    EXPECT_FALSE(relay.messages().empty()) << "the stream went through the relay";
}

} // namespace
