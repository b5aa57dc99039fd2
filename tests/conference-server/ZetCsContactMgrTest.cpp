// The contact manager over real loopback connections to a Python peer that
// speaks the 8-byte frame header (frame_peer.py: accepts, prints what it
// receives, answers or closes on command), with every reconnect and request
// timer on a hand-moved clock. A port nobody listens on stands for a server
// that refuses: its connections never come up.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "conference-server/ZetCsContactMgrInternal.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"

namespace contactmgr_test {

// Nanoseconds, as the log text with the 20 s abort time further down shows: it reads 20000000000.
constexpr ZetTime kSecond = 1000000000LL;
const ZetTestPeerProgram kPython{"python3", {}, "python3"};

// What the contact callbacks saw, on any thread.
struct Seen {
    // Guards both lists. Messages come from the connection manager's thread, while time-outs are
    // added on whichever thread moves the clock or deletes the contact.
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<uint32_t> timedOut;

    std::vector<uint32_t> TimedOut() {
        std::lock_guard<std::mutex> lock(mutex);
        return timedOut;
    }
};

void Message(ZetCsContactMgrContact *, void *data, ZetCsConnMgrConn *, const uint8_t *bytes, ZetSizeT length) {
    auto *seen = static_cast<Seen *>(data);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->messages.emplace_back(reinterpret_cast<const char *>(bytes), length);
}

// Only the number is kept, since the tests ask which requests timed out and how often. The
// request's type and data are checked where a request is completed.
void TimedOut(ZetCsContactMgrContact *, void *data, uint32_t number, int32_t, void *) {
    auto *seen = static_cast<Seen *>(data);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->timedOut.push_back(number);
}

void Unclaimed(ZetCsContactMgr *, void *, ZetCsConnMgrConn *, const uint8_t *, ZetSizeT) {}

const ZetCsContactMgrCallbacks kContactCallbacks{Message, TimedOut};

struct OwnedText {
    ZetString s;
    explicit OwnedText(const std::string &text) { ZetStringConstructCStr(&s, text.c_str(), ZetAllocatorGetDefault()); }
    ~OwnedText() { ZetStringDestruct(&s); }
};

// A contact's fields, read under its lock.
struct ContactState {
    // For comparing addresses only. No reference is taken, so the connection may be gone by the
    // time the caller looks; do not follow this pointer.
    ZetCsConnMgrConn *connection;
    ZetCsTimer *timer;
    bool connected, everConnected;
    uint32_t reconnects;
    size_t queued;
};

// The fields are read under one lock and so belong to the same moment. Two calls in a row may
// straddle a change made by the loop thread, which is why tests wait for a condition before
// checking single fields.
ContactState StateOf(ZetCsContactMgrContact *c) {
    ZetMutexGuard locked(&c->lock);
    return {c->connection,        c->reconnectTimer,  c->connected != 0,
            c->everConnected != 0, c->reconnectCount, ZetList_ZetDataBufferSize(&c->sendQueue)};
}

std::string Hex(const std::string &bytes) {
    std::string out;
    char two[3];
    // Unsigned, so that a byte such as 0xff prints as "ff" and is not sign-extended first. "hello"
    // becomes 68656c6c6f, the form in which the peer prints payloads.
    for (unsigned char b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Moves on by one character after a hit, so overlapping matches count as well; the words
    // searched for here cannot overlap themselves.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Fixture with one contact manager on hand-moved timers. Connections work on a real thread,
// whereas timers fire only inside advance, so the tests wait for socket events and step the clock
// for everything that depends on time.
class ContactMgr : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetCsContactMgrInitialize());
        ASSERT_TRUE(timers_.constructed());
        failing_.emplace(ZetAllocatorGetDefault());
        ASSERT_NE(ZetCsContactMgrConstruct(&m_, timers_, 1, 0, nullptr, -1, ZET_FALSE, &kContactCallbacks, Unclaimed,
                                           this, failing_->get()),
                  nullptr);
        // Set only after a successful construction, because TearDown runs even if SetUp stops at a
        // failed assertion and must not destruct a manager that was never built.
        built_ = true;
        ZetCsContactMgrStart(&m_);
        // Free at this moment and bound by nobody, so connects to it are refused. One test later
        // starts a peer on this very port to bring the server to life.
        deadPort_ = ZetTestPeerFreePort(SOCK_STREAM);
        ASSERT_NE(deadPort_, 0);
    }
    void TearDown() override {
        // The test's references go first, then the manager, then the module they all rest on.
        // Keeping them until here lets a test read a contact's fields after the contact has been
        // deleted.
        for (ZetCsContactMgrContact *c : held_)
            ZetCsContactMgrContactRelease(c);
        if (built_)
            ZetCsContactMgrDestruct(&m_);
        ZetCsContactMgrUninitialize();
    }

    // Held by the test until TearDown.
    ZetCsContactMgrContact *NewContact(const std::string &id, bool secure = false) {
        OwnedText text(id);
        ZetCsContactMgrContact *c = ZetCsContactMgrNewContact(&m_, &text.s, secure, &seen_);
        // A refused contact, such as one with a duplicate identifier, comes back as null and is
        // not recorded, so the releases in TearDown need no check.
        if (c != nullptr)
            held_.push_back(c);
        return c;
    }

    // The EMCP client's settings unless told otherwise.
    bool ConnectTo(ZetCsContactMgrContact *c, std::optional<uint16_t> port, bool limited = true,
                   ZetTime interval = 5 * kSecond, uint32_t maximum = 10) {
        // Without a port a null address is passed, which tells the manager to use the one it
        // stored earlier. The text itself lives only for this call, so reconnects made later
        // cannot depend on it.
        std::optional<OwnedText> address;
        if (port)
            address.emplace("127.0.0.1:" + std::to_string(*port));
        return ZetCsContactMgrConnectToContact(&m_, c, address ? &address->s : nullptr, interval, limited, maximum,
                                               ZET_FALSE, nullptr, nullptr, nullptr, nullptr);
    }

    bool Request(ZetCsContactMgrContact *c, uint32_t number, const std::string &message,
                 ZetTime timeout = 30 * kSecond) {
        // The type is derived from the number, so request 1 carries type 101, and the data is the
        // fixture. Both can then be recognised when a completion hands them back.
        return ZetCsContactMgrContactSendRequest(c, number, int32_t(number) + 100, this, timeout, message.data(),
                                                 message.size());
    }

    // The peer on a loopback port (the given one, or a free one): the port, or 0.
    uint16_t StartPeer(const std::string &python, ZetTestPeerProcess *peer, uint16_t port = 0, bool echo = false) {
        std::vector<std::string> arguments{ZET_CS_FRAME_PEER, "--port", std::to_string(port)};
        if (echo)
            arguments.push_back("--echo");
        if (!peer->Start(python, arguments) || !peer->WaitForLine("PORT "))
            return 0;
        const std::string out = peer->Output();
        return uint16_t(std::stoi(out.substr(out.find("PORT ") + 5)));
    }

    // The peer's output only grows, so the count includes earlier connections: to wait for the
    // third one, ask for 3.
    static bool WaitAccepted(ZetTestPeerProcess &peer, size_t count) {
        return ZetTestWaitUntil([&] { return Occurrences(peer.Output(), "ACCEPTED") >= count; });
    }

    // A contact with a current, established connection to the peer.
    static bool WaitConnected(ZetCsContactMgrContact *c) {
        return ZetTestWaitUntil([&] { return StateOf(c).connected; });
    }

    // Refused by the dead port, the contact waits on its reconnect timer.
    bool WaitingToReconnect(ZetCsContactMgrContact *c, ZetTime interval = 3600 * kSecond) {
        // No retry limit, because a limited contact gives up when its first connection never comes
        // up. The hour-long interval keeps the timer waiting through the clock steps that the
        // tests using this helper take, and so gives them a contact that stays without a
        // connection.
        return ConnectTo(c, deadPort_, false, interval) &&
               ZetTestWaitUntil([&] { return StateOf(c).timer != nullptr; });
    }

    // The format takes exactly one pointer, and the whole record has to match.
    size_t Logged(ZetLogLevel level, const char *format, const void *p) {
        char text[160];
        snprintf(text, sizeof text, format, p);
        return log_.count(level, text);
    }

    std::string Log() {
        std::string all;
        for (const auto &e : log_.entries())
            if (e.category == "ZetCsContactMgr" || e.level <= ZET_LOG_LEVEL_WARNING)
                all += e.message + "\n";
        return all;
    }

    ZetLogCapture log_;
    ZetTestAllocator timerAllocator_;
    ZetTestTimerManager timers_{timerAllocator_};
    std::optional<ZetFailAtAllocator> failing_;
    Seen seen_;
    ZetCsContactMgr m_;
    bool built_ = false;
    uint16_t deadPort_ = 0;
    std::vector<ZetCsContactMgrContact *> held_;
};

// The EMCP client's settings: 5 s apart, limited, at most 10. Odd drops come
// right after the previous start (the attempt waits for the rest of 5 s), even
// ones 5 s after it (the attempt starts at once); successes do not reset the count.
TEST_F(ContactMgr, AfterADropAtMostTenReconnectsEachFiveSecondsAfterThePreviousStart) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    ZetCsContactMgrContact *c = NewContact("manager");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(ConnectTo(c, port)) << Log();
    ASSERT_TRUE(WaitAccepted(peer, 1));
    ASSERT_TRUE(WaitConnected(c)) << Log();
    for (uint32_t drop = 1; drop <= 10; ++drop) {
        SCOPED_TRACE(drop);
        // Trace with the first connect at 0 s: drop 1 comes at 0 s and its attempt waits until 5
        // s. For drop 2 the clock goes to 10 s first, so the interval has already passed and the
        // attempt starts straight away. The interval runs from the previous start, not from the
        // drop.
        const bool later = drop % 2 == 0;
        if (later)
            timers_.advance(5 * kSecond);
        ZetCsConnMgrConn *before = StateOf(c).connection;
        peer.Write("close\n");
        // A changed pointer shows that the close was handled: it becomes null if the attempt has
        // to wait, or a new connection if it started at once.
        ASSERT_TRUE(ZetTestWaitUntil([&] { return StateOf(c).connection != before; }));
        if (!later) {
            EXPECT_EQ(StateOf(c).connection, nullptr);
            EXPECT_NE(StateOf(c).timer, nullptr);
            // One nanosecond before the interval ends nothing may have started, and the next step
            // reaches it exactly.
            timers_.advance(5 * kSecond - 1);
            EXPECT_EQ(StateOf(c).connection, nullptr) << "an attempt before 5 s had passed";
            timers_.advance(1);
        }
        EXPECT_NE(StateOf(c).connection, nullptr);
        // A successful connection does not reset the count, so it equals the number of drops so
        // far.
        EXPECT_EQ(StateOf(c).reconnects, drop);
        // One more than the drops, since the first connect was accepted too.
        ASSERT_TRUE(WaitAccepted(peer, drop + 1)) << peer.Output();
        ASSERT_TRUE(WaitConnected(c)) << Log();
    }
    // The eleventh drop finds the count used up: the connection goes and no timer replaces it, so
    // an hour on the clock changes nothing. The peer has then seen the first connection and ten
    // reconnects, 11 in all.
    ZetCsConnMgrConn *before = StateOf(c).connection;
    peer.Write("close\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return StateOf(c).connection != before; }));
    EXPECT_EQ(StateOf(c).connection, nullptr);
    EXPECT_EQ(StateOf(c).timer, nullptr);
    timers_.advance(3600 * kSecond);
    EXPECT_EQ(StateOf(c).connection, nullptr);
    EXPECT_EQ(Occurrences(peer.Output(), "ACCEPTED"), 11u);
}

TEST_F(ContactMgr, AConnectionThatNeverCameUpIsNotRetriedAndTheNextRequestStartsAfresh) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetCsContactMgrContact *c = NewContact("manager");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(ConnectTo(c, deadPort_));
    // The refused contact lets go of its connection and sets no timer. It stays idle, and the
    // closed event must not have logged a reconnect.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return StateOf(c).connection == nullptr; }));
    EXPECT_EQ(StateOf(c).timer, nullptr);
    timers_.advance(3600 * kSecond);
    EXPECT_EQ(StateOf(c).connection, nullptr);
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, "ContactConnClosed %p reconnecting.", c), 0u);

    ZetTestPeerProcess peer;
    // The same port that refused before now has a peer behind it, so the stored address works. The
    // comparison makes sure the peer really got that port.
    ASSERT_EQ(StartPeer(python, &peer, deadPort_), deadPort_) << peer.Output();
    // A request on an idle contact starts a connection by itself, to the stored address, and goes
    // out once it is up. Such a start is not counted as a reconnect, so the count checked below is
    // 0.
    ASSERT_TRUE(Request(c, 1, "hello"));
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, "ContactSendRequest %p reconnecting.", c), 1u);
    EXPECT_TRUE(peer.WaitForLine("FRAME 0 " + Hex("hello"))) << peer.Output();
    ASSERT_TRUE(WaitConnected(c));
    EXPECT_EQ(StateOf(c).reconnects, 0u);
    // Established now, so a drop is retried: the first reconnect of a fresh count.
    peer.Write("close\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return StateOf(c).timer != nullptr; }));
    EXPECT_EQ(StateOf(c).reconnects, 1u);
    int32_t type = 0;
    void *data = nullptr;
    // The request is still open although its connection has dropped. Completing it returns the
    // type, 1 + 100 = 101, and the data given with the request.
    EXPECT_TRUE(ZetCsContactMgrContactRequestComplete(c, 1, &type, &data));
    EXPECT_EQ(type, 101);
    EXPECT_EQ(data, this);
}

TEST_F(ContactMgr, WithoutARetryLimitReconnectionNeverStops) {
    ZetCsContactMgrContact *c = NewContact("refusing");
    ASSERT_NE(c, nullptr);
    // The helper still passes its maximum of 10, but with the limit off it does not apply; 15
    // attempts go well past it.
    ASSERT_TRUE(ConnectTo(c, deadPort_, false));
    for (uint32_t attempt = 1; attempt <= 15; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(ZetTestWaitUntil([&] { return StateOf(c).timer != nullptr; })) << Log();
        // The count rises when the timer is set, not when it fires, so it already includes the
        // attempt still to come.
        EXPECT_EQ(StateOf(c).reconnects, attempt);
        timers_.advance(5 * kSecond);
    }
}

// With no limit the contact is idle only when a reconnect timer cannot be
// made; a request then cannot reconnect on demand either.
TEST_F(ContactMgr, WithoutARetryLimitAnIdleContactRefusesRequests) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    ZetCsContactMgrContact *c = NewContact("manager");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(ConnectTo(c, port, false));
    ASSERT_TRUE(WaitAccepted(peer, 1));
    ASSERT_TRUE(WaitConnected(c));
    // Armed only once the contact is connected and quiet, so that the next allocation from this
    // allocator is the one for the reconnect timer.
    failing_->failAfter(0); // the reconnect timer's record
    peer.Write("close\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return StateOf(c).connection == nullptr; }));
    EXPECT_EQ(StateOf(c).timer, nullptr);
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_ERROR,
                     "ContactConnClosed %p reconnect timer failed, no further reconnects will be attemped.", c),
              1u)
        << Log();
    // There is neither a connection nor a timer that could bring one, so queuing the request would
    // leave it to time out; it is refused at once instead.
    EXPECT_FALSE(Request(c, 1, "hello"));
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_ERROR, "ContactSendRequest %p failed, retry mechanism failed.", c), 1u);
}

// Requests made while the reconnect timer waits go out on the new connection
// before later ones; when the timer's attempt cannot start they are dropped
// and only their time-outs tell.
TEST_F(ContactMgr, RequestsQueuedForAReconnectGoOutFirstOrTimeOut) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    ZetCsContactMgrContact *c = NewContact("manager");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(ConnectTo(c, port));
    ASSERT_TRUE(WaitAccepted(peer, 1));
    ASSERT_TRUE(WaitConnected(c));

    peer.Write("close\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return StateOf(c).timer != nullptr; }));
    ASSERT_TRUE(Request(c, 1, "first"));
    ASSERT_TRUE(Request(c, 2, "second"));
    EXPECT_EQ(StateOf(c).queued, 2u);
    timers_.advance(5 * kSecond);
    // The queue is handed over as soon as the attempt starts, without waiting for the connection
    // to come up. The third request then goes to the connection directly and so lines up behind
    // the first two.
    EXPECT_EQ(StateOf(c).queued, 0u);
    ASSERT_TRUE(Request(c, 3, "third"));
    ASSERT_TRUE(peer.WaitForLine("FRAME 0 " + Hex("third"))) << peer.Output();
    const std::string out = peer.Output();
    // Once "third" has arrived the earlier two must be in the output already, so one snapshot is
    // enough. If one of them were absent, find would return npos, the largest value, and a
    // comparison would fail.
    const size_t first = out.find(Hex("first")), second = out.find(Hex("second")), third = out.find(Hex("third"));
    EXPECT_TRUE(first < second && second < third) << out;
    // Completing them takes them out of the time-out bookkeeping; their 30 s would otherwise still
    // be running while the second half looks at the time-outs.
    for (uint32_t n : {1u, 2u, 3u})
        EXPECT_TRUE(ZetCsContactMgrContactRequestComplete(c, n, nullptr, nullptr)) << n;
    ASSERT_TRUE(WaitConnected(c));

    peer.Write("close\n");
    ASSERT_TRUE(ZetTestWaitUntil([&] { return StateOf(c).timer != nullptr; }));
    // The old connection has to be off the manager's list first, so that the failure armed below
    // strikes the new attempt and not work left over from the close.
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        ZetMutexGuard locked(&m_.connectionManager.lock);
        return ZetContainers::VectorSize(&m_.connectionManager.connections) == 0;
    }));
    // Counted from here: the attempt at 5 s fails and drops the message, the one at 10 s connects
    // without it, and at 20 s the request times out.
    ASSERT_TRUE(Request(c, 4, "lost", 20 * kSecond));
    failing_->failAfter(0); // the attempt's new connection
    timers_.advance(5 * kSecond);
    // The failed attempt empties the queue and sets a new timer. The drop itself is not reported;
    // the request remains open until its own time-out.
    EXPECT_EQ(StateOf(c).queued, 0u);
    EXPECT_NE(StateOf(c).timer, nullptr) << "tried again later";
    EXPECT_TRUE(seen_.TimedOut().empty());
    timers_.advance(5 * kSecond);
    // The first connection, the successful reconnect and this one make three.
    ASSERT_TRUE(WaitAccepted(peer, 3));
    timers_.advance(10 * kSecond);
    EXPECT_EQ(seen_.TimedOut(), std::vector<uint32_t>{4});
    EXPECT_EQ(peer.Output().find(Hex("lost")), std::string::npos) << "a dropped message went out";
}

TEST_F(ContactMgr, ADuplicateIdentifierLeavesTheFirstContact) {
    ZetCsContactMgrContact *first = NewContact("same");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(NewContact("same"), nullptr);
    OwnedText id("same");
    // The lookup returns the first contact with a reference of its own, which is released here
    // apart from the one kept in held_.
    ZetCsContactMgrContact *found = ZetCsContactMgrGetContactById(&m_, &id.s);
    EXPECT_EQ(found, first);
    ZetCsContactMgrContactRelease(found);
    EXPECT_FALSE(first->deleted);
}

TEST_F(ContactMgr, ASecondStopDoesNothingAndSparesContactsMadeAfterTheFirst) {
    ZetCsContactMgrContact *before = NewContact("before");
    ASSERT_NE(before, nullptr);
    // The first stop deletes the contacts that exist. A contact can still be made afterwards, and
    // the second stop must not touch it.
    ZetCsContactMgrStop(&m_);
    EXPECT_TRUE(before->deleted);
    ZetCsContactMgrContact *after = NewContact("after");
    ASSERT_NE(after, nullptr);
    ZetCsContactMgrStop(&m_);
    EXPECT_FALSE(after->deleted);
    // As with connections, the first delete returns true and the second returns false and only
    // logs, leaving the contact as it is.
    EXPECT_TRUE(ZetCsContactMgrDeleteContact(&m_, after));
    EXPECT_FALSE(ZetCsContactMgrDeleteContact(&m_, after));
    char text[96];
    snprintf(text, sizeof text, "ContactMgr %p DeleteContact %p - already deleted.", (void *)&m_, (void *)after);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, text), 1u);
}

TEST_F(ContactMgr, ConnectToRefusalsAndTheStoredAddress) {
    ZetCsContactMgrContact *waiting = NewContact("waiting");
    ASSERT_NE(waiting, nullptr);
    ASSERT_TRUE(WaitingToReconnect(waiting));
    // A contact that is waiting on its reconnect timer is already busy connecting, so another
    // connect request is turned away.
    EXPECT_FALSE(ConnectTo(waiting, deadPort_));
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, "ContactConnectTo %p not currently allowed.", waiting), 1u);

    ZetCsContactMgrContact *c = NewContact("fresh");
    ASSERT_NE(c, nullptr);
    // A new contact has no stored address yet, so a null one cannot be filled in and the call
    // fails.
    EXPECT_FALSE(ConnectTo(c, std::nullopt));
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_ERROR, "ContactConnectTo %p failed, no address.", c), 1u);
    // This attempt fails too, but it leaves the address behind. The contact has to be idle again
    // before the next call, hence the wait for its connection to go.
    ASSERT_TRUE(ConnectTo(c, deadPort_));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return StateOf(c).connection == nullptr; }));
    // Counts the log records of connects to the dead port. The abort time in the text is 20 s and
    // comes from the contact manager, as ConnectTo does not pass one. The search text must follow
    // any change to that record.
    auto attempts = [&] {
        const std::string to = " establishing to 127.0.0.1:" + std::to_string(deadPort_) +
                               " (connAbortTime=20000000000, autoCloseTime=0)";
        size_t n = 0;
        for (const auto &e : log_.entries())
            n += e.message.find(to) != std::string::npos;
        return n;
    };
    const size_t before = attempts();
    ASSERT_TRUE(ConnectTo(c, std::nullopt)) << Log();
    EXPECT_EQ(attempts(), before + 1);
}

TEST_F(ContactMgr, RequestNumbersAreUniqueAndATimedOutOneCannotBeCompleted) {
    ZetCsContactMgrContact *c = NewContact("manager");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(WaitingToReconnect(c));
    // The contact has no connection, so the requests stay queued and nothing but the clock can end
    // them.
    ASSERT_TRUE(Request(c, 7, "seven", 2 * kSecond));
    // A number that is still open cannot be used again. The refused call must not disturb the
    // first entry either, so its longer time-out of 10 s must not take over.
    EXPECT_FALSE(ZetCsContactMgrContactSendRequest(c, 7, 0, nullptr, 10 * kSecond, "again", 5));
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_ERROR, "ContactTransactionStart %p failed, TransactionTableAdd failed.", c), 1u);
    // A time-out of zero and an empty message are both refused. Neither leaves number 8 behind,
    // which is why it does not show up among the time-outs later.
    EXPECT_FALSE(Request(c, 8, "zero", 0));
    EXPECT_FALSE(Request(c, 8, ""));
    // The first request ends at its own 2 s. The further 60 s below pass the 10 s and 30 s of the
    // refused calls, and nothing more may be reported.
    timers_.advance(2 * kSecond);
    EXPECT_EQ(seen_.TimedOut(), std::vector<uint32_t>{7}) << "the first stayed, with its own time-out";
    EXPECT_FALSE(ZetCsContactMgrContactRequestComplete(c, 7, nullptr, nullptr));
    timers_.advance(60 * kSecond);
    EXPECT_EQ(seen_.TimedOut(), std::vector<uint32_t>{7});
}

TEST_F(ContactMgr, DeleteReportsEachOutstandingRequestOnceBeforeItReturns) {
    ZetCsContactMgrContact *c = NewContact("manager");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(WaitingToReconnect(c));
    for (uint32_t n : {1u, 2u, 3u})
        ASSERT_TRUE(Request(c, n, "request", 10 * kSecond));
    EXPECT_TRUE(ZetCsContactMgrDeleteContact(&m_, c));
    // The clock has not moved, so these reports came from the delete itself, which passes each
    // open request to the time-out callback. They are sorted because the order is not part of what
    // is checked.
    std::vector<uint32_t> reported = seen_.TimedOut();
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<uint32_t>{1, 2, 3}));
    timers_.advance(60 * kSecond);
    EXPECT_EQ(seen_.TimedOut().size(), 3u);
    // The reconnect timer and those of the three requests are gone, so the minute on the clock had
    // nothing left to fire.
    EXPECT_EQ(ZetTimerManagerGetTimerCount(timers_, 0), 0u);
    EXPECT_FALSE(Request(c, 4, "late"));
    EXPECT_EQ(Logged(ZET_LOG_LEVEL_INFO, "ContactSendRequest %p failed, contacted deleted.", c), 1u);
}

TEST_F(ContactMgr, AClosedEventForAReplacedConnectionStartsNothing) {
    ZetCsContactMgrContact *c = NewContact("manager");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(WaitingToReconnect(c));
    const ContactState before = StateOf(c);
    // Carries the contact as user data but was never made its current connection, which is the
    // position of an old connection whose close arrives late.
    ZetCsConnMgrConn *replaced = ZetCsConnMgrNewConn(&m_.connectionManager, ZET_FALSE, c);
    ASSERT_NE(replaced, nullptr);
    // Called directly, in place of the callback. The contact compares the connection with its
    // current one, ignores the event and returns false; its timer and reconnect count stay as they
    // were.
    EXPECT_FALSE(ZetCsContactMgrContactConnClosed(c, replaced));
    char text[128];
    snprintf(text, sizeof text, "ContactConnClosed %p (connection=%p) close event ignored.", (void *)c,
             (void *)replaced);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, text), 1u);
    EXPECT_EQ(StateOf(c).timer, before.timer);
    EXPECT_EQ(StateOf(c).reconnects, before.reconnects);
    EXPECT_TRUE(ZetCsConnMgrDeleteConn(&m_.connectionManager, replaced));
    EXPECT_TRUE(ZetCsConnMgrConnRelease(replaced));
}

TEST_F(ContactMgr, UseConnectionOnlyOnAnIncomingContactOfTheSameSecurity) {
    ZetCsContactMgrContact *outgoing = NewContact("outgoing"), *secure = NewContact("secure", true),
                           *plain = NewContact("plain");
    ASSERT_TRUE(outgoing != nullptr && secure != nullptr && plain != nullptr);
    ASSERT_TRUE(WaitingToReconnect(outgoing));
    ZetCsConnMgrConn *connection = ZetCsConnMgrNewConn(&m_.connectionManager, ZET_FALSE, nullptr);
    ASSERT_NE(connection, nullptr);
    // One contact already connects outwards and the other wants a secure connection while this one
    // is plain. Each is enough for a refusal, and the connection stays free for the next try.
    for (ZetCsContactMgrContact *refused : {outgoing, secure}) {
        EXPECT_FALSE(ZetCsContactMgrContactUseConn(refused, &m_.connectionManager, connection));
        EXPECT_EQ(Logged(ZET_LOG_LEVEL_ERROR, "ContactUseConn %p failed, not allowed.", refused), 1u);
    }
    ASSERT_TRUE(ZetCsContactMgrContactUseConn(plain, &m_.connectionManager, connection));
    EXPECT_EQ(StateOf(plain).connection, connection);
    EXPECT_TRUE(StateOf(plain).connected);
    {
        ZetMutexGuard locked(&connection->lock);
        // The connection was made without user data; being taken over sets the contact there, so
        // its callbacks find the contact from now on.
        EXPECT_EQ(connection->userData, plain);
    }
    // Deleting the contact also deletes the connection it took over, so only the reference from
    // creating it remains.
    EXPECT_TRUE(ZetCsContactMgrDeleteContact(&m_, plain));
    EXPECT_EQ(connection->references.load(), 1u) << "only the caller's reference is left";
    EXPECT_TRUE(ZetCsConnMgrConnRelease(connection));
}

// Every allocation of a contact's life fails in turn, on a contact that
// talks to the peer and one that waits to reconnect with a queued request:
// whatever fails, delete leaves no contact, request, timer or connection.
TEST_F(ContactMgr, EveryAllocationFailingInTurnLeavesNothingBehind) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    const uint16_t port = StartPeer(python, &peer);
    ASSERT_NE(port, 0) << peer.Output();
    // The failing allocation moves one further each round, and the loop ends after the first round
    // that finishes without reaching it. That way the number of allocations need not be known.
    for (size_t failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        failing_->failAfter(failAt);
        OwnedText talking("talking"), waiting("waiting");
        ZetCsContactMgrContact *a = ZetCsContactMgrNewContact(&m_, &talking.s, ZET_FALSE, &seen_);
        ZetCsContactMgrContact *b = ZetCsContactMgrNewContact(&m_, &waiting.s, ZET_FALSE, &seen_);
        if (a != nullptr) {
            // The results are ignored on purpose: any of these calls may be the one that fails.
            // Only what is left after the delete is checked.
            ConnectTo(a, port);
            Request(a, 1, "one");
            Request(a, 1, "duplicate");
            Request(a, 2, "two");
            ZetCsContactMgrContactRequestComplete(a, 1, nullptr, nullptr);
        }
        if (b != nullptr) {
            ConnectTo(b, deadPort_, false, 3600 * kSecond);
            // Refused, or ended by the abort time; a closed event that a failed
            // allocation kept from the contact leaves a closed connection behind.
            timers_.advance(20 * kSecond);
            ZetTestWaitUntil([&] {
                // The contact's lock is taken first and the connection's inside it. The wait ends
                // when the contact has let go of the connection or the connection has closed.
                ZetMutexGuard contact(&b->lock); // keeps its connection alive
                if (b->connection == nullptr)
                    return true;
                ZetMutexGuard connection(&b->connection->lock);
                return b->connection->state == ZET_CS_CONN_CLOSED;
            });
            Request(b, 3, "queued");
        }
        for (ZetCsContactMgrContact *c : {a, b}) {
            if (c == nullptr)
                continue;
            EXPECT_TRUE(ZetCsContactMgrDeleteContact(&m_, c));
            // A closed event on the loop thread holds the reference of the
            // connection it took out until it has deleted that connection.
            EXPECT_TRUE(ZetTestWaitUntil([&] { return c->references.load() == 1; }));
            EXPECT_TRUE(ZetCsContactMgrContactRelease(c)) << "a reference was left";
        }
        {
            ZetMutexGuard locked(&m_.lock);
            EXPECT_TRUE(ZetUnordered_ZetString__ZetVoidPtrEmpty(&m_.contacts));
        }
        EXPECT_EQ(ZetTimerManagerGetTimerCount(timers_, 0), 0u);
        // Connections leave the manager's list on its own thread, so their going may lag behind
        // the delete and is waited for.
        EXPECT_TRUE(ZetTestWaitUntil([&] {
            ZetMutexGuard locked(&m_.connectionManager.lock);
            return ZetContainers::VectorSize(&m_.connectionManager.connections) == 0;
        }));
        // Read before the allocator is armed again, as it describes the round that just ran. The
        // huge count set next keeps a failure that was not reached from striking between rounds,
        // and stopping at the first failed check leaves the trace with the allocation that caused
        // it.
        const bool done = !failing_->failed();
        failing_->failAfter(ZetFailAtAllocator::kNever / 2);
        if (done || HasFailure())
            break;
    }
}

// Real threads: a timer pool fires time-outs and reconnects, two threads send
// requests that an echoing peer answers (each answer completes its request),
// the test thread has the peer close connection after connection, and a third
// thread deletes the contact. Once the delete has returned no callback of the
// contact runs on another thread, and no request is reported twice.
struct Race {
    // Set right after the delete has returned; a callback that starts later raises late. It also
    // tells the sending threads and the closing loop to stop.
    std::atomic<bool> gone{false};
    std::atomic<int> late{0}, answered{0}, timedOut{0};
    std::mutex mutex;
    std::vector<uint32_t> ended; // each request number once, answered or timed out
    // Written once before the threads start and only read afterwards, so it needs no lock.
    ZetCsContactMgrContact *contact = nullptr;

    void End(uint32_t number) {
        std::lock_guard<std::mutex> lock(mutex);
        ended.push_back(number);
    }
};

void RaceMessage(ZetCsContactMgrContact *contact, void *data, ZetCsConnMgrConn *, const uint8_t *bytes,
                 ZetSizeT length) {
    auto *race = static_cast<Race *>(data);
    if (race->gone)
        ++race->late;
    uint32_t number = 0;
    // The payload of a request is its own number, four bytes in host order, and the peer echoes it
    // unchanged. It is copied out because the bytes need not be aligned for an integer.
    if (length == sizeof number) {
        memcpy(&number, bytes, sizeof number);
        // True only while the request is still open. An answer that arrives after the time-out
        // changes nothing, so a number is recorded by one side or the other but not by both.
        if (ZetCsContactMgrContactRequestComplete(contact, number, nullptr, nullptr)) {
            race->End(number);
            ++race->answered;
        }
    }
}

// Also called from inside the delete for requests still open. gone is not set at that point, so
// those reports are not late.
void RaceTimedOut(ZetCsContactMgrContact *, void *data, uint32_t number, int32_t, void *) {
    auto *race = static_cast<Race *>(data);
    if (race->gone)
        ++race->late;
    race->End(number);
    ++race->timedOut;
}

void RunRace(const std::string &python) {
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    ZetTestPeerProcess peer;
    ASSERT_TRUE(peer.Start(python, {ZET_CS_FRAME_PEER, "--echo"}) && peer.WaitForLine("PORT ")) << peer.Output();
    const std::string out = peer.Output();
    // Cuts out the digits between "PORT " and the end of the line. For "PORT 40123" at the start
    // of the output the newline is at 10, and 10 - 0 - 5 = 5 characters are taken.
    OwnedText address("127.0.0.1:" + out.substr(out.find("PORT ") + 5, out.find('\n', out.find("PORT ")) -
                                                                        out.find("PORT ") - 5));
    ZetTimerThreadPool pool;
    ASSERT_NE(ZetTimerThreadPoolConstruct(&pool, "ContactTimer", 0, 1, allocator), nullptr);
    Race race;
    const ZetCsContactMgrCallbacks callbacks{RaceMessage, RaceTimedOut};
    ZetCsContactMgr m;
    ASSERT_NE(ZetCsContactMgrConstruct(&m, ZetTimerThreadPoolGetTimerManager(&pool), 1, 0, nullptr, -1, ZET_FALSE,
                                       &callbacks, Unclaimed, nullptr, allocator),
              nullptr);
    ZetCsContactMgrStart(&m);
    OwnedText id("raced");
    race.contact = ZetCsContactMgrNewContact(&m, &id.s, ZET_FALSE, &race);
    ASSERT_NE(race.contact, nullptr);
    // Reconnects 1000000 ns, that is 1 ms, apart and without a limit, so the contact soon recovers
    // each time the peer closes.
    ASSERT_TRUE(ZetCsContactMgrConnectToContact(&m, race.contact, &address.s, 1000000, ZET_FALSE, 0, ZET_FALSE,
                                                nullptr, nullptr, nullptr, nullptr));
    std::atomic<int> sent{0};
    // Until the contact is gone; one thread odd numbers, the other even ones.
    auto send = [&](uint32_t first) {
        for (uint32_t n = first; !race.gone; n += 2) {
            // Short and long time-outs, so that some fire while answers arrive.
            const ZetTime timeout = n % 3 == 0 ? 2000000 : 100000000;
            // Adds 1 for an accepted request and 0 for a refused one, for instance once the
            // contact is being deleted. That makes the total comparable with the number of ended
            // requests.
            sent += ZetCsContactMgrContactSendRequest(race.contact, n, 0, nullptr, timeout, &n, sizeof n);
            // A few outstanding at a time, so that answers are not starved.
            ZetTestWaitUntil([&] { return race.gone || sent - race.answered - race.timedOut < 16; });
        }
    };
    std::thread a(send, 1), b(send, 2);
    std::thread deleter([&] {
        // The delete waits until both outcomes have happened often enough, so it falls into a
        // running mix of answers and time-outs.
        ZetTestWaitUntil([&] { return race.answered >= 100 && race.timedOut >= 50; });
        EXPECT_TRUE(ZetCsContactMgrDeleteContact(&m, race.contact));
        race.gone = true;
    });
    // Asks for one close after each five ended requests, at 5, 10, 15 and so on, at most 49 times,
    // which spreads the reconnects over the run.
    for (int closes = 1; !race.gone && closes < 50; ++closes) {
        ZetTestWaitUntil([&] { return race.gone || race.answered + race.timedOut >= closes * 5; });
        peer.Write("close\n");
    }
    // With the threads joined and the delete done, the list of ended numbers can be read without
    // its mutex.
    a.join();
    b.join();
    deleter.join();
    EXPECT_EQ(race.late, 0);
    std::vector<uint32_t> ended = race.ended;
    // Sorting puts equal numbers next to each other, so adjacent_find reports any request that
    // ended twice. The size check below covers the other side: the delete must have ended what was
    // still open.
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(std::adjacent_find(ended.begin(), ended.end()), ended.end()) << "a request ended twice";
    EXPECT_EQ(ended.size(), size_t(sent.load())) << "every request sent ended once";
    EXPECT_TRUE(ZetCsContactMgrContactRelease(race.contact));
    // The manager is destructed before the pool, because its timers run on the pool's threads.
    ZetCsContactMgrDestruct(&m);
    ZetTimerThreadPoolDestruct(&pool);
}

TEST(ContactMgrThreads, RequestsClosesTimeOutsAndADeleteRace) {
    ZET_TEST_PEER_FIND(python, kPython);
    ASSERT_TRUE(ZetCsContactMgrInitialize());
    // A failed assertion in RunRace returns from that function alone, so the module is shut down
    // in any case.
    RunRace(python);
    ZetCsContactMgrUninitialize();
}

} // namespace contactmgr_test
