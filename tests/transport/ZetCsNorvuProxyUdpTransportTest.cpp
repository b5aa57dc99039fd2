/*
 * Tests the relay UDP transport, whose sockets live on the proxy and are reached over a TCP link.
 * Creating a socket sends 2004 and blocks until the answer brings the proxy-side address, 2005
 * starts delivery, and 2007 messages carry datagrams in both directions. Ping messages watch the
 * link, and a slow or missing reply makes the socket move to a new TCP connection with 20042 while
 * keeping its proxy-side port. Two loop threads do the network work and the test thread advances
 * the timer clock, so a test has to wait for the loops to catch up before it moves time on.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ZetCsNorvuProxyTestServer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTransportTestHelpers.h"
#include "transport/ZetCsNorvuProxy.h"
#include "transport/ZetCsNorvuProxyUdpTransport.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTcpTransport.h"

namespace {

// Times count in nanoseconds, so one second is 1000 * 1000000 = 1000000000.
constexpr ZetTime kMs = 1000000LL;
constexpr ZetTime kSecond = 1000 * kMs;

// Waits for something another thread does (not for time to pass); 10 s at most.
bool WaitUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 10000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A last look, for a condition that came true during the final sleep.
    return done();
}

// Runs its function when the scope ends, however it ends.
class ScopeExit {
  public:
    explicit ScopeExit(std::function<void()> run) : run_(std::move(run)) {}
    // Runs on a failed ASSERT too, since that returns from the test. Locals declared before this
    // object are still alive at that point, and later ones are already gone.
    ~ScopeExit() { run_(); }
    // A copy would run the function a second time.
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;

  private:
    std::function<void()> run_;
};

// A plain UDP socket on loopback: the far end of the proxy-side socket.
struct Peer {
    int fd;
    uint16_t port = 0;
    Peer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks for a free port, which getsockname then reports.
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Peer() { close(fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    void SendTo(uint16_t to, const std::string &datagram) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    std::string Receive() {
        char b[2048];
        std::string got;
        // Polls without blocking, so a datagram that never arrives gives an empty string and a
        // failed comparison rather than a hang. An empty datagram would not be noticed, as only n
        // > 0 counts.
        WaitUntil([&] {
            const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0)
                got.assign(b, (size_t)n);
            return n > 0;
        });
        return got;
    }
};

// The user of the relay sockets: datagrams with their source, filled on the loop thread.
struct User : ZetTransportRecorder {
    User() { reject = true; }
};

// Besides the stack of transports this keeps a list of the sockets it made, so that TearDown can
// destroy those a test leaves open, even after a failed assertion.
class NorvuProxyUdpTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetCsNorvuProxyInitialize());
        ASSERT_TRUE(timers_.constructed());
        ASSERT_NE(ZetSocketTimerLoopConstruct(&loops_[0], "Proxy test loop", 0, allocator_), nullptr);
        ASSERT_NE(ZetSocketTimerLoopConstruct(&loops_[1], "Proxy test loop", 0, allocator_), nullptr);
        ZetSocketEngine *engines[2] = {ZetSocketTimerLoopGetSocketEngine(&loops_[0]),
                                       ZetSocketTimerLoopGetSocketEngine(&loops_[1])};
        // One engine per loop thread. With two of them a replacement connection can make progress
        // while a callback blocks the loop of the old one.
        ASSERT_NE(ZetTcpTransportConstructMultiEngine(&tcp_, engines, 2, allocator_), nullptr);
        ZetString proxy;
        ZetStringConstructCStr(&proxy, server_.address().c_str(), allocator_);
        ASSERT_NE(ZetCsNorvuProxyUdpTransportConstruct(&relay_, "UDP", ZetTcpTransportGetTransport(&tcp_), ZET_FALSE,
                                                       &proxy, timers_, allocator_),
                  nullptr);
        ZetStringDestruct(&proxy);
        transport_ = ZetCsNorvuProxyUdpTransportGetTransport(&relay_);
    }
    void TearDown() override {
        // Done while the loops are still running, since they carry out the network side of
        // closing.
        for (ZetTransportSocket *s : sockets_)
            ZetTransportDestroySocket(transport_, s);
        // Both loop threads are stopped before anything they could call into is destructed.
        ZetSocketTimerLoopStop(&loops_[0]);
        ZetSocketTimerLoopStop(&loops_[1]);
        ZetCsNorvuProxyUdpTransportDestruct(&relay_);
        ZetTcpTransportDestruct(&tcp_);
        // The loops own the engines that the TCP transport was built on, so they go after it.
        ZetSocketTimerLoopDestruct(&loops_[0]);
        ZetSocketTimerLoopDestruct(&loops_[1]);
        ZetCsNorvuProxyUninitialize();
    }

    ZetTransportAddress Address(const std::string &text) {
        ZetTransportAddress a;
        EXPECT_NE(ZetTransportAddressConstructFromString(&a, transport_, text.data(), text.size()), nullptr);
        return a;
    }

    // Creation blocks until the proxy answers; it runs on a thread of its own,
    // since the test thread also serves the timer manager.
    ZetTransportSocket *Create(const std::string &local = "0.0.0.0:0") {
        ZetTransportSocket *s = nullptr;
        std::thread([&] {
            ZetTransportAddress a = Address(local);
            s = ZetTransportCreateSocket(transport_, &a);
            ZetTransportAddressDestruct(&a);
        }).join();
        // A failed creation leaves nothing to clean up, and the list holds no null entries.
        if (s != nullptr)
            sockets_.push_back(s);
        return s;
    }

    ZetTransportSocket *CreateStarted(User *user) {
        ZetTransportSocket *s = Create();
        EXPECT_NE(s, nullptr);
        // The callers assert on null themselves: ASSERT cannot be used here, because it needs a
        // function that returns void.
        if (s != nullptr) {
            EXPECT_TRUE(ZetTransportSocketStart(s, user->get()));
        }
        return s;
    }

    // Also takes the socket off the list, or TearDown would destroy it again. Needed when the
    // socket's user is about to go out of scope.
    void Forget(ZetTransportSocket *s) {
        ZetTransportDestroySocket(transport_, s);
        std::erase(sockets_, s);
    }

    // Counts over the whole captured log. A test that runs several rounds either clears the log or
    // compares with a count taken earlier.
    size_t LogCount(const std::string &text) const {
        size_t n = 0;
        for (const std::string &line : log_.lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool WaitForLog(const std::string &text) {
        return WaitUntil([&] { return LogCount(text) > 0; });
    }
    // Needs at least one creation request on record, since back() of an empty list is undefined.
    int LastConnection() const { return server_.messagesOfType(2004).back().connection; }
    // The connection of the last message of that type, 0 when none came.
    int LastOf(uint32_t type) const {
        const auto all = server_.messagesOfType(type);
        return all.empty() ? 0 : all.back().connection;
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    // Built from the allocator, which therefore has to be declared above it.
    ZetTestTimerManager timers_{allocator_};
    NorvuProxyTestServer server_;
    ZetSocketTimerLoop loops_[2]{};
    ZetTcpTransport tcp_{};
    ZetCsNorvuProxyUdpTransport relay_{};
    ZetTransport *transport_ = nullptr;
    std::vector<ZetTransportSocket *> sockets_;
};

TEST_F(NorvuProxyUdpTransportTest, DatagramsTravelBothWaysThroughTheProxySideSocket) {
    User user;
    ZetTransportSocket *s = CreateStarted(&user);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ((*transport_)->typeName, "UDP");
    // No waiting is needed: creation returned only after the proxy had answered this request. The
    // start message below is not waited for by its sender, so the test polls for it.
    ASSERT_EQ(server_.messagesOfType(2004).size(), 1u);
    // The local port 0 is passed on as "0", which leaves the choice of port to the proxy.
    EXPECT_EQ(server_.messagesOfType(2004)[0].body, "0");
    ASSERT_TRUE(WaitUntil([&] { return server_.messagesOfType(2005).size() == 1; }));

    // Its local address is the proxy side's.
    ZetTransportAddress local;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(s, &local));
    char text[64];
    ZetTransportAddressGetAddressAsStr(&local, text, sizeof text);
    const std::string proxySide = "127.0.0.1:" + std::to_string(server_.lastUdpPort());
    EXPECT_EQ(std::string(text), proxySide);
    ASSERT_NE(ZetTransportAddressGetSocketAddress(&local), nullptr);
    EXPECT_EQ(ZetTransportAddressGetSocketAddress(&local)->port, server_.lastUdpPort());
    ZetTransportAddressDestruct(&local);

    Peer peer;
    ZetTransportAddress remote = Address(peer.address());
    int32_t status = 0;
    ZetTransportConnection *c = ZetTransportSocketCreateConnection(s, &remote, nullptr, &status);
    ZetTransportAddressDestruct(&remote);
    ASSERT_NE(c, nullptr);
    // There is no handshake with the peer, so the connection is connected as soon as it exists.
    EXPECT_EQ(status, ZET_TRANSPORT_CONNECTION_CONNECTED);
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CONNECTED);
    // The three buffers make one datagram of 3 + 4 + 6 = 13 bytes in a single 2007 message, unlike
    // the TCP relay, which sends a message per buffer.
    const ZetSocketBuffer three[] = {{"one", 3}, {"-two", 4}, {"-three", 6}};
    EXPECT_TRUE(ZetTransportConnectionSendMsg(c, three, 3));
    EXPECT_EQ(peer.Receive(), "one-two-three");
    ASSERT_EQ(server_.messagesOfType(2007).size(), 1u);
    // The parameter holds the length of the address text in front of the datagram.
    EXPECT_EQ(server_.messagesOfType(2007)[0].parameter, peer.address().size());

    peer.SendTo(server_.lastUdpPort(), "pong");
    ASSERT_TRUE(WaitUntil([&] { return user.count() == 1; }));
    // The recorder's format is source, payload and whether the source has an IP endpoint.
    EXPECT_EQ(user.datagram(0), peer.address() + "|pong|numeric");

    // A source given by name has no IP endpoint; text after a space is dropped.
    const std::string named = "media.example:5004 via relay";
    // The parameter covers all 28 characters of the text, including " via relay", so only "X" is
    // payload even though the reported source ends at the space.
    server_.send(LastConnection(), 2007, (uint32_t)named.size(), named + "X");
    ASSERT_TRUE(WaitUntil([&] { return user.count() == 2; }));
    EXPECT_EQ(user.datagram(1), "media.example:5004|X|name");
    ZetTransportSocketDestroyConnection(s, c);
}

TEST_F(NorvuProxyUdpTransportTest, CreationFailsAtOnceWhenTheProxyRefusesOrGoesAway) {
    struct Case {
        const char *name;
        // Runs before the creation starts and sets how the server behaves. The other function runs
        // once the request has arrived.
        std::function<void(NorvuProxyTestServer &)> setUp;
        std::function<void(NorvuProxyTestServer &)> answer;
    };
    const Case cases[] = {
        {"create failed", [](NorvuProxyTestServer &s) { s.failCreate = true; }, [](NorvuProxyTestServer &) {}},
        {"unexpected answer", [](NorvuProxyTestServer &s) { s.answerCreate = false; },
         [](NorvuProxyTestServer &s) { s.send(s.messagesOfType(2004).back().connection, 20050, 0); }},
        {"create answer without an address", [](NorvuProxyTestServer &s) { s.answerCreate = false; },
         [](NorvuProxyTestServer &s) { s.send(s.messagesOfType(2004).back().connection, 20040, 0); }},
        {"connection lost", [](NorvuProxyTestServer &s) { s.answerCreate = false; },
         [](NorvuProxyTestServer &s) { s.drop(s.messagesOfType(2004).back().connection); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Undoes what the previous case set, since the server is shared.
        server_.failCreate = false;
        server_.answerCreate = true;
        k.setUp(server_);
        // Requests of earlier cases stay on record, so the wait below looks for one more than
        // this.
        const size_t before = server_.messagesOfType(2004).size();
        ZetTransportSocket *s = nullptr;
        // The creating thread blocks inside the call, which leaves the test thread free to give
        // the answer that ends it.
        std::thread creator([&] {
            ZetTransportAddress a = Address("0.0.0.0:0");
            s = ZetTransportCreateSocket(transport_, &a);
            ZetTransportAddressDestruct(&a);
        });
        ASSERT_TRUE(WaitUntil([&] { return server_.messagesOfType(2004).size() > before; }));
        k.answer(server_);
        creator.join(); // no clock moved: the answer alone ends the wait
        EXPECT_EQ(s, nullptr);
    }
    // One line for each of the four cases.
    EXPECT_EQ(LogCount("Attempt to create UDP socket on ProxyServer failed or timed out."), 4u);
}

TEST_F(NorvuProxyUdpTransportTest, CreationWaitsFifteenSecondsAtMost) {
    server_.answerCreate = false;
    std::atomic<bool> done{false};
    // A value that is neither null nor a real socket, so the null seen at the end must have come
    // from the call.
    ZetTransportSocket *s = reinterpret_cast<ZetTransportSocket *>(1);
    std::thread creator([&] {
        ZetTransportAddress a = Address("0.0.0.0:0");
        s = ZetTransportCreateSocket(transport_, &a);
        ZetTransportAddressDestruct(&a);
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return server_.messagesOfType(2004).size() == 1; }));
    // The timer has to be armed before the clock moves. Armed afterwards, it would count its 15
    // seconds from the later time and the arithmetic below would not hold.
    ASSERT_TRUE(WaitUntil([&] { return ZetTimerManagerGetTimerCount(timers_, 0) == 1; }));
    // After 14 s the only timer left is the wait's, due one second later.
    const ZetTime next = timers_.advance(14 * kSecond);
    // 14 s have passed and the next timer is due in 1 s, which makes 15 s in total.
    EXPECT_EQ(next, timers_.now() + kSecond);
    // One second before the limit the creator must still be waiting.
    EXPECT_FALSE(done);
    timers_.advance(kSecond);
    creator.join();
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(LogCount("Attempt to create UDP socket on ProxyServer failed or timed out."), 1u);
}

TEST_F(NorvuProxyUdpTransportTest, CreationIsRefusedOnTheLoopAndTimerThreads) {
    User user;
    ZetTransportSocket *s = CreateStarted(&user);
    ASSERT_NE(s, nullptr);
    ZetTransportSocket *fromLoop = reinterpret_cast<ZetTransportSocket *>(1);
    // Runs on a loop thread. Creation blocks until a loop has read the proxy's answer, so waiting
    // here could block the very thread that has to deliver it.
    user.onPacket = [&] {
        ZetTransportAddress a = Address("0.0.0.0:0");
        fromLoop = ZetTransportCreateSocket(transport_, &a);
        ZetTransportAddressDestruct(&a);
    };
    Peer peer;
    peer.SendTo(server_.lastUdpPort(), "x");
    ASSERT_TRUE(WaitUntil([&] { return user.count() == 1; }));
    EXPECT_EQ(fromLoop, nullptr);
    user.onPacket = nullptr;

    timers_.advance(kSecond); // the ping tick makes this thread the timer manager's
    ZetTransportAddress a = Address("0.0.0.0:0");
    EXPECT_EQ(ZetTransportCreateSocket(transport_, &a), nullptr);
    ZetTransportAddressDestruct(&a);
    // One refusal from the loop thread and one from the test thread, which has become the timer
    // thread.
    EXPECT_EQ(LogCount("refused on the thread that serves"), 2u);
    // Only the first socket's request is there: both refusals came before anything was sent to the
    // proxy.
    EXPECT_EQ(server_.messagesOfType(2004).size(), 1u);
}

TEST_F(NorvuProxyUdpTransportTest, SlowPingsStartAReplacementAndSteadyOnesDoNot) {
    struct Case {
        ZetTime first;
        ZetTime second;
        bool replace;
    };
    server_.answerPings = false;
    // A reply after 120 ms or 500 ms following one after 10 ms triggers the move, and one after 90
    // ms does not. 450 ms after 499 ms does not either, so a long delay is not enough by itself:
    // the earlier ping counts too.
    for (const Case &k : {Case{10 * kMs, 120 * kMs, true}, Case{10 * kMs, 90 * kMs, false},
                          Case{10 * kMs, 500 * kMs, true}, Case{499 * kMs, 450 * kMs, false}}) {
        SCOPED_TRACE(std::to_string(k.first / kMs) + " ms then " + std::to_string(k.second / kMs) + " ms");
        // The log counts at the end are meant for this case alone.
        log_.clear();
        User user;
        ZetTransportSocket *s = CreateStarted(&user);
        ASSERT_NE(s, nullptr);
        const int connection = LastConnection();
        auto pings = [&] {
            std::vector<uint32_t> ids;
            // The server keeps the pings of earlier cases, so they are filtered by connection. The
            // parameter is the ping's id, which the reply has to repeat.
            for (const auto &m : server_.messagesOfType(20091))
                if (m.connection == connection)
                    ids.push_back(m.parameter);
            return ids;
        };
        timers_.advance(kSecond);
        ASSERT_TRUE(WaitUntil([&] { return pings().size() == 1; }));
        // The clock stands still except for these steps, so the measured round trip is exactly the
        // given time, however slow the machine is.
        timers_.advance(k.first);
        server_.send(connection, 20092, pings()[0]);
        // The reply must be processed before the clock moves again, or the measured time would
        // grow and the case would test something else.
        ASSERT_TRUE(WaitForLog("ping response OK (" + std::to_string(k.first / kMs) + " ms)."));
        // Fills up the second, for example 10 ms + 990 ms, so that the next ping falls due exactly
        // on the tick.
        timers_.advance(kSecond - k.first);
        ASSERT_TRUE(WaitUntil([&] { return pings().size() == 2; }));
        timers_.advance(k.second);
        server_.send(connection, 20092, pings()[1]);
        ASSERT_TRUE(WaitForLog(std::to_string(k.second / kMs) + " ms)"));
        timers_.advance(kSecond - k.second);
        // The third tick either starts the replacement or sends ping 3, and these two checks make
        // sure that it does just one of them.
        EXPECT_EQ(LogCount("initiating replacement TCP connection."), k.replace ? 1u : 0u);
        EXPECT_EQ(LogCount("sending ping request 3."), k.replace ? 0u : 1u);
        // The user lives only for this round of the loop, so its socket has to go first.
        Forget(s);
    }
}

TEST_F(NorvuProxyUdpTransportTest, AnUnansweredPingMovesTheSocketToANewConnection) {
    server_.answerPings = false;
    // The confirmation is held back so that the state between the request and the answer can be
    // looked at.
    server_.answerReplace = false;
    User user;
    ZetTransportSocket *s = CreateStarted(&user);
    ASSERT_NE(s, nullptr);
    const int first = LastConnection();
    timers_.advance(kSecond);
    ASSERT_TRUE(WaitUntil([&] { return server_.messagesOfType(20091).size() == 1; }));
    // One tick has only sent the ping. The decision falls on the next tick, when the reply is
    // still missing.
    EXPECT_EQ(LogCount("initiating replacement TCP connection."), 0u);
    timers_.advance(kSecond); // the ping is still outstanding
    EXPECT_EQ(LogCount("will initiate a TCP replacement"), 1u);
    EXPECT_EQ(LogCount("initiating replacement TCP connection."), 1u);
    ASSERT_TRUE(WaitUntil([&] { return server_.messagesOfType(20042).size() == 1; }));
    const auto replace = server_.messagesOfType(20042)[0];
    EXPECT_NE(replace.connection, first);
    // The request names the proxy-side port, which tells the proxy which existing socket the new
    // connection takes over.
    EXPECT_EQ(replace.parameter, server_.lastUdpPort());

    // The replaced connection stays until the proxy confirms the move.
    EXPECT_EQ(server_.connectionCount(), 2);
    server_.send(replace.connection, 20043, 0);
    ASSERT_TRUE(WaitUntil([&] { return server_.connectionCount() == 1; }));

    // Datagrams keep flowing, now over the new connection, to the same proxy-side address.
    Peer peer;
    peer.SendTo(server_.lastUdpPort(), "after");
    ASSERT_TRUE(WaitUntil([&] { return user.count() == 1; }));
    EXPECT_EQ(user.datagram(0), peer.address() + "|after|numeric");
    ZetTransportAddress local;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(s, &local));
    // The move is invisible to peers, as the address the socket reports has not changed.
    EXPECT_EQ(ZetTransportAddressGetSocketAddress(&local)->port, server_.lastUdpPort());
    ZetTransportAddressDestruct(&local);
    // A new ping cycle starts on the new connection.
    timers_.advance(kSecond);
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto &m : server_.messagesOfType(20091))
            if (m.connection == replace.connection)
                return true;
        return false;
    }));
}

TEST_F(NorvuProxyUdpTransportTest, AReplacementConnectedDuringAFramerPassSwitchesOnceAtItsEnd) {
    server_.answerPings = false;
    User user;
    ZetTransportSocket *s = CreateStarted(&user);
    ASSERT_NE(s, nullptr);
    timers_.advance(kSecond); // ping 1, never answered

    std::mutex mutex;
    std::condition_variable wake;
    bool inside = false, release = false;
    // Keeps the loop thread inside the receive callback until the test releases it, so the receive
    // pass is still open when the replacement connects.
    user.onPacket = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        wake.notify_all();
        wake.wait(lock, [&] { return release; });
    };
    Peer peer;
    peer.SendTo(server_.lastUdpPort(), "hold");
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Time may move only once the callback is known to be blocked. Otherwise the switch could
        // take place with no pass active, and there would be nothing to defer.
        ASSERT_TRUE(wake.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    // The pass holds one loop thread; the replacement connects on the other.
    timers_.advance(kSecond);
    // Both results are stored and checked only after the release. A failed ASSERT before that
    // would leave the loop thread blocked, and TearDown could not stop it.
    const bool deferred = WaitForLog("switch to new TCP connection delayed until end of framer callback");
    const bool nothingSentYet = server_.messagesOfType(20042).empty();
    {
        // Set under the mutex, so the change cannot fall between the waiter's test of the flag and
        // its going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    wake.notify_all();
    ASSERT_TRUE(deferred);
    EXPECT_TRUE(nothingSentYet);
    ASSERT_TRUE(WaitUntil([&] { return server_.messagesOfType(20042).size() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return server_.connectionCount() == 1; }));
    // The deferred switch happened once, and was not repeated when the pass ended.
    EXPECT_EQ(LogCount("switching to new TCP connection."), 1u);
    user.onPacket = nullptr;
}

TEST_F(NorvuProxyUdpTransportTest, APairAsksForThePortAfterTheFirstSocketsProxySidePort) {
    ZetTransportSocket *first = nullptr, *second = nullptr;
    ZetBool made = ZET_FALSE;
    // Runs on a thread of its own for the same reason as Create. The results go to the locals
    // above, which are read only after the join.
    auto pair = [&](const std::string &a, const char *b) {
        std::thread([&] {
            ZetTransportAddress one = Address(a);
            ZetTransportAddress two;
            if (b != nullptr)
                two = Address(b);
            made = ZetTransportCreateSocketPair(transport_, &one, b != nullptr ? &two : nullptr, &first, &second);
            ZetTransportAddressDestruct(&one);
            if (b != nullptr)
                ZetTransportAddressDestruct(&two);
        }).join();
    };
    pair("0.0.0.0:0", nullptr);
    ASSERT_TRUE(made);
    // The pair was made without the fixture's helper, so both sockets are added by hand for
    // TearDown.
    sockets_.push_back(first);
    sockets_.push_back(second);
    auto creates = server_.messagesOfType(2004);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].body, "0");
    ZetTransportAddress local;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(first, &local));
    const uint16_t firstPort = ZetTransportAddressGetSocketAddress(&local)->port;
    ZetTransportAddressDestruct(&local);
    // The second request cannot be written until the first answer is known: it asks for the port
    // the proxy chose for the first socket, plus one.
    EXPECT_EQ(creates[1].body, std::to_string(firstPort + 1));
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(second, &local));
    EXPECT_EQ(ZetTransportAddressGetSocketAddress(&local)->port, firstPort + 1);
    ZetTransportAddressDestruct(&local);

    // A first socket on the last port leaves no room for the second.
    pair("0.0.0.0:65535", nullptr);
    // 65535 + 1 does not fit in 16 bits. The call fails as a whole and sets both results to null,
    // including the one for the socket it had already made.
    EXPECT_FALSE(made);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(LogCount("socket1 port number at end of range, aborting."), 1u);
}

TEST_F(NorvuProxyUdpTransportTest, OverTlsTheReplacementVerifiesTheProxyLikeTheFirstConnection) {
    ZET_TEST_PEER_FIND(openssl, kZetTestOpenssl);
    ASSERT_TRUE(ZetCsTlsInitialize());
    // Released on every way out, so a failed step is reported as itself and not as a leak.
    ZetCsNorvuProxyUdpTransport relay{};
    bool constructed = false;
    ZetTransportSocket *s = nullptr;
    // Destroys the socket before its transport and stops TLS last. The two conditions cover a test
    // that ended before either of them existed.
    const ScopeExit release([&] {
        if (s != nullptr)
            ZetTransportDestroySocket(ZetCsNorvuProxyUdpTransportGetTransport(&relay), s);
        if (constructed)
            ZetCsNorvuProxyUdpTransportDestruct(&relay);
        ZetCsTlsUninitialize();
    });
    NorvuProxyTestCertificate pki(openssl);
    ASSERT_TRUE(pki.made);
    NorvuProxyTestServer server(pki.certificate, pki.key);
    server.answerPings = false;
    ZetString proxy, authority;
    ZetStringConstructCStr(&proxy, server.address().c_str(), allocator_);
    ZetStringConstructCStr(&authority, pki.certificate.c_str(), allocator_);
    // The result is stored rather than asserted here, so that both strings are released before the
    // test can return.
    constructed = ZetCsNorvuProxyUdpTransportConstruct(&relay, nullptr, ZetTcpTransportGetTransport(&tcp_), ZET_TRUE,
                                                       &proxy, timers_, allocator_) != nullptr;
    if (constructed) {
        // Given once to the transport. The replacement connection has to use it as well, since it
        // makes a handshake of its own.
        EXPECT_TRUE(ZetCsNorvuProxyUdpTransportSetAuthorityList(&relay, &authority));
    }
    ZetStringDestruct(&proxy);
    ZetStringDestruct(&authority);
    ASSERT_TRUE(constructed);
    ZetTransport *t = ZetCsNorvuProxyUdpTransportGetTransport(&relay);
    EXPECT_STREQ((*t)->typeName, "NorvuProxyUDP");
    std::thread([&] {
        ZetTransportAddress a;
        ZetTransportAddressConstructDefault(&a, t);
        s = ZetTransportCreateSocket(t, &a);
        ZetTransportAddressDestruct(&a);
    }).join();
    ASSERT_NE(s, nullptr);
    User user;
    EXPECT_TRUE(ZetTransportSocketStart(s, user.get()));
    timers_.advance(kSecond);
    timers_.advance(kSecond); // the ping went unanswered: a new TLS connection takes over
    // The request can be read by the server only after the second TLS handshake has succeeded, so
    // its arrival shows that the replacement passed verification.
    ASSERT_TRUE(WaitUntil([&] { return server.messagesOfType(20042).size() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return server.connectionCount() == 1; }));
    Peer peer;
    peer.SendTo(server.lastUdpPort(), "sealed");
    ASSERT_TRUE(WaitUntil([&] { return user.count() == 1; }));
    EXPECT_EQ(user.datagram(0), peer.address() + "|sealed|numeric");
}

// The start request goes out over the first connection; when the socket moves
// before the proxy answered it, it may still be on its way there and reach a
// connection that no longer holds the socket (under load the replacement
// overtakes it). It is then sent again over the new connection, once; a start
// answered before the move is not repeated. Either way datagrams arrive.
TEST_F(NorvuProxyUdpTransportTest, AStartUnansweredAtTheMoveIsSentAgainOverTheNewConnection) {
    const std::string answer = "NorvuProxyUdpTransportFramerRecv: Start UDP socket";
    const std::string again = "start not answered before the move, sending it again.";
    server_.answerPings = false;
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "start answered before the move" : "start still on its way at the move");
        // The log is not cleared between the two rounds, so each one compares with the counts
        // taken here.
        const size_t answers = LogCount(answer);
        const size_t resent = LogCount(again);
        // With 1, the server leaves the first start request unanswered, which stands for one that
        // is still on its way.
        server_.startsHeldBack = answered ? 0 : 1;
        User user;
        ZetTransportSocket *s = CreateStarted(&user);
        const ScopeExit forget([&] {
            if (s != nullptr)
                Forget(s); // before its user goes
        });
        ASSERT_NE(s, nullptr);
        const int first = LastConnection();
        // Counts by connection, as the same start may show up on the old link, the new one or
        // both.
        auto startsOn = [&](int connection) {
            size_t n = 0;
            for (const auto &m : server_.messagesOfType(2005))
                n += m.connection == connection ? 1 : 0;
            return n;
        };
        if (answered) {
            // Waits for the answer to be handled on this side. That the server has sent it is not
            // enough, because the move looks at what the socket knows.
            ASSERT_TRUE(WaitUntil([&] { return LogCount(answer) > answers; }));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return startsOn(first) == 1; }));
        }
        timers_.advance(kSecond); // ping, never answered
        ASSERT_TRUE(WaitUntil([&] { return LastOf(20091) == first; }));
        timers_.advance(kSecond); // a new connection takes over (connections are numbered in order)
        // A replacement request left from the first round has a connection number below this
        // round's, so only a new one passes.
        ASSERT_TRUE(WaitUntil([&] { return LastOf(20042) > first; }));
        const int second = LastOf(20042);
        // The old link has to be gone before the datagram is sent, so that it can arrive only over
        // the new one.
        ASSERT_TRUE(WaitUntil([&] { return server_.connectionCount() == 1; }));
        Peer peer;
        peer.SendTo(server_.lastUdpPort(), "moved");
        ASSERT_TRUE(WaitUntil([&] { return user.count() == 1; }));
        EXPECT_EQ(user.datagram(0), peer.address() + "|moved|numeric");
        EXPECT_EQ(startsOn(first), 1u);
        // Exactly one repeat when the start was unanswered and none when it was answered, since
        // the proxy side is then known to be started.
        EXPECT_EQ(startsOn(second), answered ? 0u : 1u);
        EXPECT_EQ(LogCount(again), resent + (answered ? 0 : 1));
        Forget(s);
        // Tells the scope guard above that there is nothing left to destroy.
        s = nullptr;
        // Starts the next round from zero connections, so its wait for a count of one cannot be
        // met by a link left over from this round.
        ASSERT_TRUE(WaitUntil([&] { return server_.connectionCount() == 0; }));
    }
}

TEST(NorvuProxyUdpAddressText, PortAndNextAddress) {
    ASSERT_TRUE(ZetCsNorvuProxyInitialize());
    ZetTestAllocator allocator;
    struct Case {
        const char *text;
        uint16_t port;
        const char *next; // with port 7, or null when refused
    };
    // A missing or unusable port reads as 0: 65536 is one more than 16 bits hold, while "12x" is
    // read up to the letter and gives 12. Replacing the port needs only a host part, so "host"
    // becomes "host:7", and ":5000" and the empty text are refused.
    const Case cases[] = {
        {"1.2.3.4:5000", 5000, "1.2.3.4:7"}, {"host:0", 0, "host:7"},   {"host", 0, "host:7"},
        {":5000", 5000, nullptr},            {"", 0, nullptr},          {"h:65536", 0, "h:7"},
        {"h:12x", 12, "h:7"},                {"h:65535", 65535, "h:7"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        ZetString text, next;
        ZetStringConstructCStr(&text, k.text, allocator);
        // Constructed up front so that it can be destructed below whether or not the call filled
        // it.
        ZetStringConstructDefault(&next, allocator);
        EXPECT_EQ(NorvuProxyUdpTransportGetPortNum(&text), k.port);
        EXPECT_EQ(NorvuProxyUdpTransportConstructNewAddress(&next, &text, 7, allocator) == ZET_TRUE, k.next != nullptr);
        if (k.next != nullptr) {
            EXPECT_STREQ(ZetStringCStr(&next), k.next);
        }
        ZetStringDestruct(&text);
        ZetStringDestruct(&next);
    }
    ZetCsNorvuProxyUninitialize();
}

} // namespace
