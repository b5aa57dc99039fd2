// The EMCP client against a fake manager in Python (emcp_manager.py: framed
// XML over TCP or TLS, printing every frame it receives and sending the lines
// it is told to), with the acknowledgement time-outs on a hand-moved clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "conference-server/ZetCsEmcpClient.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestPki.h"
#include "support/ZetTestWait.h"
#include "transport/ZetTcpTransport.h"

namespace emcpclient_test {

// ZetTime here counts nanoseconds, so a test can stop the hand-moved clock one unit short of a
// deadline, as in 8 * kSecond - 1.
constexpr ZetTime kSecond = 1000000000LL;
const ZetTestPeerProgram kPython{"python3", {}, "python3"};

// Keeps a ZetString alive for one scope and destructs it at the end. Calls take &x.s, and that
// pointer is good only while the OwnedText is in scope.
struct OwnedText {
    ZetString s;
    explicit OwnedText(const std::string &text) { ZetStringConstructCStr(&s, text.c_str(), ZetAllocatorGetDefault()); }
    ~OwnedText() { ZetStringDestruct(&s); }
};

// A null string prints as "-", so an absent field still holds its place in an event: a join that
// failed reads "JoinAck 7 0 3 - - -".
std::string S(const ZetString *s) { return s != nullptr ? ZetStringCStr(s) : "-"; }

// What reached the owner, in order, on any thread.
struct Owner {
    // Guards events: callbacks append while the test thread reads.
    std::mutex mutex;
    std::vector<std::string> events;
    bool answerCommands = true;

    void Add(const std::string &event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    // Returns a copy made under the lock, so callers can walk it while callbacks go on adding.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Matches the whole event text, not a part of it, and looks once without waiting. It takes no
    // lock itself because Events() does, and a std::mutex must not be locked twice by one thread.
    bool Saw(const std::string &event) {
        for (const std::string &e : Events())
            if (e == event)
                return true;
        return false;
    }
};

Owner *Of(void *owner) { return static_cast<Owner *>(owner); }
// Prints the request pointer as the number Ctx made it from. The pointer is a label to match
// answers with and is never dereferenced here.
std::string Request(void *request) { return std::to_string(reinterpret_cast<uintptr_t>(request)); }

// The one command handler here that also answers the manager. The event is recorded before the
// response is sent, so whoever has seen the response can count on the event being there.
void StartUpdates(ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command) {
    Of(owner)->Add("StartUpdates " + std::to_string(command->messageId));
    ZetCsEmcpClientSendStartUpdatesResponse(client, command, 0);
}
void JoinConf(ZetCsEmcpClient *, void *owner, const ZetCsEmcpCommandContext *, const ZetString *conferenceId,
              const ZetString *, ZetBool, const ZetString *, const ZetString *, const ZetString *,
              const ZetDataBuffer *) {
    Of(owner)->Add("JoinConf " + S(conferenceId));
}
void LeaveConf(ZetCsEmcpClient *, void *owner, const ZetCsEmcpCommandContext *) { Of(owner)->Add("LeaveConf"); }
void StartRing(ZetCsEmcpClient *, void *owner, const ZetCsEmcpCommandContext *, const ZetString *source,
               uint32_t duration, const ZetDataBuffer *) {
    Of(owner)->Add("StartRing " + S(source) + " " + std::to_string(duration));
}
void StopRing(ZetCsEmcpClient *, void *owner, const ZetCsEmcpCommandContext *) { Of(owner)->Add("StopRing"); }
void StartAlert(ZetCsEmcpClient *, void *owner, const ZetCsEmcpCommandContext *, const ZetString *target,
                const ZetDataBuffer *) {
    Of(owner)->Add("StartAlert " + S(target));
}
void StopAlert(ZetCsEmcpClient *, void *owner, const ZetCsEmcpCommandContext *, uint32_t reason) {
    Of(owner)->Add("StopAlert " + std::to_string(reason));
}
void EndpointStatus(ZetCsEmcpClient *, void *owner, const ZetCsEmcpCommandContext *) {
    Of(owner)->Add("EndpointStatus");
}
void AppMsg(ZetCsEmcpClient *, void *owner, const ZetCsEmcpCommandContext *, const ZetDataBuffer *) {
    Of(owner)->Add("AppMsg");
}
void Reset(ZetCsEmcpClient *, void *owner, const ZetCsEmcpCommandContext *, uint32_t option) {
    Of(owner)->Add("Reset " + std::to_string(option));
}
// The fields print as request, received, reject, version, session and participant, as in "JoinAck
// 1 1 3 1.6.2 s7 p1". The tests see reject 3 both on an acknowledged join and on a failed one, so
// received is what tells them apart.
void JoinAck(ZetCsEmcpClient *, void *owner, void *request, ZetBool received, uint32_t reject,
             const ZetString *version, const ZetString *session, const ZetString *participant) {
    Of(owner)->Add("JoinAck " + Request(request) + " " + std::to_string(received) + " " + std::to_string(reject) +
                   " " + S(version) + " " + S(session) + " " + S(participant));
}
void ExitAck(ZetCsEmcpClient *, void *owner, void *request, ZetBool received) {
    Of(owner)->Add("ExitAck " + Request(request) + " " + std::to_string(received));
}
// Prints request, received and status. The tests get status 2 with received 1 and with received 0
// alike, so only the middle number shows whether the heartbeat was acknowledged.
void HeartbeatAck(ZetCsEmcpClient *, void *owner, void *request, ZetBool received, uint32_t status) {
    Of(owner)->Add("HeartbeatAck " + Request(request) + " " + std::to_string(received) + " " +
                   std::to_string(status));
}
void EndpointChangedAck(ZetCsEmcpClient *, void *owner, void *request, ZetBool received, uint32_t result) {
    Of(owner)->Add("EndpointChangedAck " + Request(request) + " " + std::to_string(received) + " " +
                   std::to_string(result));
}
void AppEventAck(ZetCsEmcpClient *, void *owner, void *request, ZetBool received, uint32_t result) {
    Of(owner)->Add("AppEventAck " + Request(request) + " " + std::to_string(received) + " " +
                   std::to_string(result));
}
// The local address depends on the machine and the run, so only its presence is recorded: "local"
// for a non-empty text, "-" for null or empty.
void ConnCheckAck(ZetCsEmcpClient *, void *owner, void *request, ZetBool received, const ZetString *manager,
                  const ZetString *local) {
    Of(owner)->Add("ConnCheckAck " + Request(request) + " " + std::to_string(received) + " " + S(manager) + " " +
                   (local != nullptr && ZetStringLength(local) != 0 ? "local" : "-"));
}
// Ends with match as 1 or 0: whether the endpoint named by the manager is this one. Unlike in
// ConnCheckAck, any non-null local address prints as "local", even an empty one.
void Connect(ZetCsEmcpClient *, void *owner, const ZetString *endpoint, const ZetString *manager,
             const ZetString *local, ZetBool match) {
    Of(owner)->Add("Connect " + S(endpoint) + " " + S(manager) + " " + (local != nullptr ? "local" : "-") + " " +
                   std::to_string(match));
}

// Filled by position, so the order must follow the callback struct's fields. LeaveConf, StopRing
// and EndpointStatus share a signature, as do StopAlert and Reset, and the heartbeat,
// endpoint-changed and app-event acknowledgements; swapping two of these would still compile and
// only show up as wrong events.
const ZetCsEmcpClientCallbacks kCallbacks{StartUpdates, JoinConf,     LeaveConf,          StartRing,   StopRing,
                                          StartAlert,   StopAlert,    EndpointStatus,     AppMsg,      Reset,
                                          JoinAck,      ExitAck,      HeartbeatAck,       EndpointChangedAck,
                                          AppEventAck,  ConnCheckAck, Connect};

// Makes a request context out of a small number; Request turns it back into that number in the
// event text.
void *Ctx(uintptr_t n) { return reinterpret_cast<void *>(n); }

// A manager's document on one line.
std::string FromManager(uint32_t messageId, const std::string &content, const std::string &version = "1.6.2",
                        const std::string &sender = "mgr") {
    // The content goes in unescaped and must be finished markup without line breaks, since Say
    // sends one line per document. The default sender is the identifier that Address sets, and the
    // default version is one the client accepts; the command cases override each to provoke
    // BadSenderId and BadVersion.
    return "<EmcpMessage><Version>" + version + "</Version><SenderId>" + sender + "</SenderId><MessageId>" +
           std::to_string(messageId) + "</MessageId>" + content + "</EmcpMessage>";
}

// Runs one client against one fake manager process. Requests go out through the client and show up
// in the manager's output; Say makes the manager reply, and the result comes back through
// kCallbacks into owner_. Time-outs depend on timers_, which moves only when a test advances it.
class EmcpClient : public ::testing::Test {
  protected:
    // A failed ASSERT here skips the test body, but googletest still calls TearDown, which is why
    // each step that needs undoing has to leave a trace.
    void SetUp() override {
        ASSERT_TRUE(ZetCsEmcpInitialize());
        ASSERT_TRUE(timers_.constructed());
        OwnedText ep("ep-1");
        ASSERT_NE(ZetCsEmcpClientConstruct(&client_, nullptr, &ep.s, timers_, 1, 0, nullptr, -1, ZET_TRUE, &kCallbacks,
                                           &owner_),
                  nullptr);
        // Set only once construction has succeeded, so TearDown never destructs a client that was
        // not built.
        built_ = true;
        ZetCsEmcpClientStart(&client_);
    }
    void TearDown() override {
        if (built_)
            ZetCsEmcpClientDestruct(&client_);
        // The compatibility mode is set without naming a client, so it would outlast this test.
        // One test changes it, and putting it back keeps the tests after it independent of their
        // order.
        ZetCsEmcpSetCompatibilityMode(ZET_CS_EMCP_MODE_CURRENT);
        ZetCsEmcpUninitialize();
    }

    // The fake manager on a free port, and the client's address set to it: the port, or 0.
    uint16_t StartManager(const std::string &python, const std::vector<std::string> &tls = {}) {
        // The script comes first as the interpreter's argument, followed by the TLS options if
        // there are any.
        std::vector<std::string> arguments{ZET_CS_EMCP_MANAGER};
        arguments.insert(arguments.end(), tls.begin(), tls.end());
        if (!manager_.Start(python, arguments) || !manager_.WaitForLine("PORT "))
            return 0;
        const std::string out = manager_.Output();
        // Skips the five characters of "PORT " and lets stoi stop at the first non-digit: "PORT
        // 40123" gives 40123. Waiting for that line first guarantees that find succeeds.
        return uint16_t(std::stoi(out.substr(out.find("PORT ") + 5)));
    }
    // Sets "mgr" as the manager's identifier, the same as FromManager's default sender. If the two
    // differed, the client would answer the manager's commands with BadSenderId.
    bool Address(uint16_t port) {
        OwnedText id("mgr"), address("127.0.0.1:" + std::to_string(port));
        return ZetCsEmcpClientChangeNmAddress(&client_, &id.s, &address.s);
    }
    void Say(const std::string &document) { manager_.Write("send " + document + "\n"); }
    // Searches the manager's accumulated output rather than just the newest frame, so the text has
    // to be specific to the message awaited; most tests look for its MessageId.
    bool Heard(const std::string &text) {
        return ZetTestWaitUntil([&] { return manager_.Output().find(text) != std::string::npos; });
    }
    // Waits for an event, because callbacks arrive on another thread. To check that something has
    // not happened, tests call owner_.Saw directly, after waiting for a sign that the client has
    // got that far.
    bool OwnerSaw(const std::string &event) {
        return ZetTestWaitUntil([&] { return owner_.Saw(event); });
    }
    // A connected contact: a ConnCheck (id 0) went out and was acknowledged.
    void Connected(const std::string &python) {
        // Uses up message id 0 and request context 9, so the first request a test sends afterwards
        // carries id 1.
        const uint16_t port = StartManager(python);
        ASSERT_NE(port, 0) << manager_.Output();
        ASSERT_TRUE(Address(port));
        ASSERT_TRUE(ZetCsEmcpClientSendConnCheck(&client_, Ctx(9)));
        // The acknowledgement must wait until the request has been seen; one that matches no
        // outstanding request is dropped as spurious.
        ASSERT_TRUE(Heard("<MessageId>0</MessageId>")) << manager_.Output();
        Say(FromManager(0, "<Acknowledgement><ConnCheck/></Acknowledgement>"));
        ASSERT_TRUE(OwnerSaw("ConnCheckAck 9 1 mgr local")) << Log();
    }
    // Only this client's log category, to print beside a failed expectation.
    std::string Log() {
        std::string all;
        for (const auto &e : log_.entries())
            if (e.category == "ZetCsEmcp")
                all += e.message + "\n";
        return all;
    }

    ZetLogCapture log_;
    // Members are destroyed in reverse order, so the allocator has to be declared before the timer
    // manager built on it.
    ZetTestAllocator timerAllocator_;
    ZetTestTimerManager timers_{timerAllocator_};
    Owner owner_;
    // Holds pointers to timers_ and owner_, so it is destructed in TearDown, while both still
    // exist.
    ZetCsEmcpClient client_{};
    bool built_ = false;
    ZetTestPeerProcess manager_;
};

TEST_F(EmcpClient, TheHostNameIsTheTextBeforeThePortColon) {
    const struct {
        const char *address, *host;
    } cases[] = {{"[::1]:17992", "[::1]"}, {"host:17992", "host"}, {":17992", ""}, {"host", "host"}};
    for (const auto &k : cases) {
        // The result starts as "x" to show that the call replaces what the string held instead of
        // appending to it.
        OwnedText address(k.address), host("x");
        ASSERT_TRUE(ZetCsEmcpClientHostNameOf(&address.s, &host.s));
        EXPECT_STREQ(ZetStringCStr(&host.s), k.host) << k.address;
    }
}

TEST_F(EmcpClient, AnAddressNeedsTheManagerIdentifierOutsideMode204) {
    OwnedText address("127.0.0.1:1"), empty("");
    // With an address but no manager identifier, the plain and the secure call both refuse.
    // Further down, mode 105 accepts the same arguments and fills in a fixed identifier of its
    // own.
    EXPECT_FALSE(ZetCsEmcpClientChangeNmAddress(&client_, nullptr, &address.s));
    EXPECT_FALSE(ZetCsEmcpClientChangeNmAddressSecure(&client_, nullptr, &address.s, nullptr, nullptr, nullptr,
                                                      nullptr));
    EXPECT_TRUE(ZetCsEmcpClientChangeNmAddress(&client_, nullptr, &empty.s));
    EXPECT_FALSE(client_.nmAddress.present);
    ASSERT_TRUE(ZetCsEmcpSetCompatibilityMode(ZET_CS_EMCP_MODE_VERSION_105));
    EXPECT_TRUE(ZetCsEmcpClientChangeNmAddress(&client_, nullptr, &address.s));
    EXPECT_STREQ(ZetStringCStr(&client_.nmId.text), "NorvuManager");
}

// Ids count up from 0 and are the request numbers; acknowledgements complete
// their own request only, and the rest time out after 8 s with the defaults.
TEST_F(EmcpClient, AcknowledgementsMatchTheirRequestsAndTheRestTimeOut) {
    ZET_TEST_PEER_FIND(python, kPython);
    const uint16_t port = StartManager(python);
    ASSERT_NE(port, 0) << manager_.Output();
    // A refused request takes no message id: the join sent below still goes out as id 0.
    EXPECT_FALSE(ZetCsEmcpClientSendHeartbeat(&client_, Ctx(1))) << "no address, no contact";
    ASSERT_TRUE(Address(port));
    OwnedText local("10.0.0.2"), name("Room");
    // Five requests are now outstanding. Contexts run from 1 to 5 and message ids from 0 to 4, so
    // context n waits for the acknowledgement with id n - 1.
    ASSERT_TRUE(ZetCsEmcpClientSendJoin(&client_, Ctx(1), &local.s, nullptr, &name.s, nullptr, nullptr, 0));
    ASSERT_TRUE(ZetCsEmcpClientSendHeartbeat(&client_, Ctx(2)));
    ASSERT_TRUE(ZetCsEmcpClientSendExit(&client_, Ctx(3)));
    ASSERT_TRUE(ZetCsEmcpClientSendEndpointChanged(&client_, Ctx(4), nullptr, nullptr, ZET_FALSE, 0, ZET_FALSE, 0));
    ZetDataBuffer event;
    ASSERT_NE(ZetDataBufferConstruct(&event, "glix", 4, ZetAllocatorGetDefault()), nullptr);
    ASSERT_TRUE(ZetCsEmcpClientSendAppEvent(&client_, Ctx(5), &event));
    // The caller's buffer is gone long before the request is answered or times out.
    ZetDataBufferDestruct(&event);
    // Waits for the last of the five; the frames share one connection and arrive in the order
    // sent, so the earlier ones are in the output too.
    ASSERT_TRUE(Heard("<MessageId>4</MessageId>")) << manager_.Output();
    const std::string out = manager_.Output();
    EXPECT_LT(out.find("<MessageId>0</MessageId><Notification><Join>"),
              out.find("<MessageId>1</MessageId><Notification><Heartbeat"))
        << out;

    Say(FromManager(0, "<Acknowledgement><Join><Version>1.6.2</Version><SessionId>s7</SessionId>"
                       "<ParticipantId>p1</ParticipantId></Join></Acknowledgement>"));
    ASSERT_TRUE(OwnerSaw("JoinAck 1 1 3 1.6.2 s7 p1")) << Log();
    // An error reply with a matching id also ends the request at once, but with received 0, just
    // as a time-out would.
    Say(FromManager(1, "<MessageError>SysError</MessageError>"));
    ASSERT_TRUE(OwnerSaw("HeartbeatAck 2 0 2")) << Log();
    // The exit went out as id 2, while id 0 was already completed by the join. The id decides and
    // not the kind, so this counts as spurious, brings no callback, and leaves the exit waiting.
    Say(FromManager(0, "<Acknowledgement><Exit/></Acknowledgement>"));
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        return log_.count(ZET_LOG_LEVEL_WARNING, "EmcpClient ep-1: spurious acknowledgement received from mgr.") == 1;
    })) << Log();

    // The clock has stood still since the requests were sent, so they share one deadline. One
    // nanosecond before 8 s nothing may have expired; the next step reaches the deadline and ends
    // the exit, the endpoint change and the app event together.
    timers_.advance(8 * kSecond - 1);
    EXPECT_FALSE(owner_.Saw("ExitAck 3 0"));
    timers_.advance(1);
    EXPECT_TRUE(OwnerSaw("ExitAck 3 0"));
    EXPECT_TRUE(OwnerSaw("EndpointChangedAck 4 0 0"));
    EXPECT_TRUE(OwnerSaw("AppEventAck 5 0 0"));
    // Join, heartbeat and the three time-outs make five; a sixth would mean that the spurious
    // acknowledgement or a time-out had answered a request again.
    EXPECT_EQ(owner_.Events().size(), 5u) << "each request answered once";
}

// Here the id matches but the kind does not. The join ends with received 0 without the clock being
// moved, so the mismatch itself completes it and no deadline is involved.
TEST_F(EmcpClient, AnAcknowledgementOfAnotherKindIsARequestTimeOut) {
    ZET_TEST_PEER_FIND(python, kPython);
    Connected(python);
    ASSERT_TRUE(ZetCsEmcpClientSendJoin(&client_, Ctx(7), nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_TRUE(Heard("<MessageId>1</MessageId>"));
    Say(FromManager(1, "<Acknowledgement><Heartbeat/></Acknowledgement>"));
    EXPECT_TRUE(OwnerSaw("JoinAck 7 0 3 - - -")) << Log();
}

// The manager's commands and what the client answers on their connection.
TEST_F(EmcpClient, CommandsAreDispatchedOrAnsweredWithTheirErrors) {
    ZET_TEST_PEER_FIND(python, kPython);
    Connected(python);
    const struct {
        const char *what;
        std::string document;
        std::string answer; // in the frame the client sends back
        const char *event;  // what the owner hears, or null
    } cases[] = {
        {"a command the owner serves", FromManager(50, "<Command><StartUpdates/></Command>"),
         "<MessageId>50</MessageId><Response><StartUpdates", "StartUpdates 50"},
        {"a ring with its fields",
         FromManager(51, "<Command><StartRing><Source>Bob</Source><Duration>30</Duration></StartRing></Command>"),
         "", "StartRing Bob 30"},
        {"a disagreeing version", FromManager(52, "<Command><StopRing/></Command>", "2.0"),
         "<MessageId>52</MessageId><MessageError>BadVersion</MessageError>", nullptr},
        {"a notification", FromManager(53, "<Notification><Heartbeat/></Notification>"),
         "<MessageId>53</MessageId><MessageError>NotificationUnexpected</MessageError>", nullptr},
        {"another sender", FromManager(54, "<Command><StopRing/></Command>", "1.6.2", "intruder"),
         "<MessageId>54</MessageId><MessageError>BadSenderId</MessageError>", nullptr},
        {"an unknown command", FromManager(55, "<Command><Unheard/></Command>"),
         "<MessageId>55</MessageId><MessageError>BadMessage</MessageError>", nullptr},
        {"a Connect naming another endpoint",
         FromManager(56, "<Command><Connect><EndpointId>ep-2</EndpointId></Connect></Command>"),
         "<MessageId>56</MessageId><Response><Connect><ConnectOk>false</ConnectOk>", "Connect ep-2 mgr local 0"},
    };
    // The cases run in order over one connection, so each refusal must also leave the connection
    // usable for the next document.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Say(k.document);
        // An empty answer means that no reply is checked: the StartRing handler only records its
        // event.
        if (!k.answer.empty()) {
            EXPECT_TRUE(Heard(k.answer)) << manager_.Output();
        }
        if (k.event != nullptr) {
            EXPECT_TRUE(OwnerSaw(k.event)) << Log();
        }
    }
    // Cases 52 and 54 both carry a StopRing. Their error answers have been seen by now, so a
    // wrongly dispatched one would already be recorded.
    EXPECT_FALSE(owner_.Saw("StopRing")) << "refused commands reach nobody";
}

// The manager's certificate is checked in the handshake: a refused one never
// sees an EMCP byte, and the request times out. Only checking turned off
// explicitly lets a certificate nobody vouches for through.
TEST_F(EmcpClient, OnlyAVerifiedManagerReceivesRequests) {
    ZET_TEST_PEER_FIND(python, kPython);
    // Two separate authorities: the client is given only the first one's ca.pem, so "stranger" is
    // properly issued but by an authority the client does not know.
    ZetTestPki pki, other;
    pki.Server("good", "IP:127.0.0.1");
    pki.Server("wronghost", "DNS:other.test");
    pki.Server("expired", "IP:127.0.0.1", -7200, -3600);
    pki.SelfSigned("self", "IP:127.0.0.1");
    other.Server("stranger", "IP:127.0.0.1");
    const struct {
        const char *what;
        std::string certificate;
        bool withCaList;
        bool verify;
        bool passes;
    } cases[] = {
        {"certificate of the trusted authority", pki.Path("good"), true, true, true},
        {"another host's certificate", pki.Path("wronghost"), true, true, false},
        {"expired certificate", pki.Path("expired"), true, true, false},
        {"self-signed certificate", pki.Path("self"), true, true, false},
        {"certificate of an unknown authority", other.Path("stranger"), true, true, false},
        {"no authority list: the system's authorities do not know ours", pki.Path("good"), false, true, false},
        {"self-signed certificate, checking turned off", pki.Path("self"), true, false, true},
        {"self-signed, no authority list, checking turned off", pki.Path("self"), false, false, true},
        {"self-signed certificate, checking turned on again", pki.Path("self"), true, true, false},
    };
    OwnedText ca(pki.Path("ca.pem")), id("mgr");
    // Counts up once per case, from 101 to 109. The owner keeps its events for the whole test, so
    // a reused number could let an earlier case's answer satisfy a later one.
    uintptr_t request = 100;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // Drops the previous case's contact and sets the checking before the new address is given,
        // so the new connection is made under this case's setting. The last case relies on this:
        // checking was off just before it and must apply again.
        ZetCsEmcpClientDisconnectNm(&client_);
        ZetCsEmcpClientSetVerifyCertificate(&client_, k.verify ? ZET_TRUE : ZET_FALSE);
        const uint16_t port = StartManager(python, {"--tls", k.certificate + ".pem", k.certificate + ".key"});
        ASSERT_NE(port, 0) << manager_.Output();
        OwnedText address("127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(ZetCsEmcpClientChangeNmAddressSecure(&client_, &id.s, &address.s, k.withCaList ? &ca.s : nullptr,
                                                         nullptr, nullptr, nullptr));
        ++request;
        // The result is kept instead of asserted, because a refused certificate can show up either
        // as a refused send or as a request that later times out.
        const bool sent = ZetCsEmcpClientSendHeartbeat(&client_, Ctx(request)) == ZET_TRUE;
        if (k.passes) {
            ASSERT_TRUE(sent) << Log();
            ASSERT_TRUE(Heard("<Heartbeat")) << manager_.Output();
            const std::string out = manager_.Output();
            // The id is read from the frame because the client keeps counting across cases, and a
            // refused case may or may not have used one up. The 11 skips "<MessageId>", and stoul
            // stops at the closing tag.
            const std::string id_ = out.substr(out.find("<MessageId>") + 11);
            Say(FromManager(uint32_t(std::stoul(id_)), "<Acknowledgement><Heartbeat/></Acknowledgement>"));
            EXPECT_TRUE(OwnerSaw("HeartbeatAck " + std::to_string(request) + " 1 2")) << Log();
            if (k.verify) {
                EXPECT_TRUE(log_.count(ZET_LOG_LEVEL_INFO,
                                       "EmcpClient ep-1: VerifyNm - NorvuManager certificate verified.") >= 1);
            }
        } else {
            // The manager may finish its side of the handshake before ours refuses it.
            ASSERT_TRUE(ZetTestWaitUntil([&] {
                const std::string out = manager_.Output();
                // Either line shows that the connection attempt is over, which makes the checks
                // for absent frames below meaningful.
                return out.find("HANDSHAKE FAILED") != std::string::npos || out.find("CLOSED") != std::string::npos;
            })) << manager_.Output();
            // A handshake refused before the request is queued refuses the request at
            // once; one refused later leaves it to its acknowledgement's time-out.
            if (sent) {
                timers_.advance(8 * kSecond);
                EXPECT_TRUE(OwnerSaw("HeartbeatAck " + std::to_string(request) + " 0 2")) << Log();
            }
            EXPECT_EQ(manager_.Output().find("FRAME"), std::string::npos) << manager_.Output();
            EXPECT_EQ(manager_.Output().find("RECEIVED"), std::string::npos) << manager_.Output();
        }
    }
}

// Acknowledgements arrive on the network thread while another thread
// disconnects and changes the address.
TEST_F(EmcpClient, AcknowledgementsRaceDisconnectsAndAddressChanges) {
    // Checks no particular outcome, since each heartbeat may be sent, refused or cut off depending
    // on timing. The test passes if both threads finish and the client can still be torn down.
    ZET_TEST_PEER_FIND(python, kPython);
    Connected(python);
    // The same manager process serves each reconnection, so its port is read once, before the
    // other thread starts.
    const uint16_t port = uint16_t(std::stoi(manager_.Output().substr(manager_.Output().find("PORT ") + 5)));
    std::thread changer([&] {
        for (int i = 0; i < 20; ++i) {
            ZetCsEmcpClientDisconnectNm(&client_);
            Address(port);
        }
    });
    for (uint32_t id = 1; id < 60; ++id) {
        // The result is ignored: between a disconnect and the next address change there is no
        // contact to send on. A refused send takes no id, so later acknowledgements may match
        // nothing, which the client must cope with as well.
        ZetCsEmcpClientSendHeartbeat(&client_, Ctx(id));
        Say(FromManager(id, "<Acknowledgement><Heartbeat/></Acknowledgement>"));
    }
    // Joined before the last disconnect, so that no address change can follow it.
    changer.join();
    ZetCsEmcpClientDisconnectNm(&client_);
    SUCCEED();
}

// The manager connects to the endpoint: a listener put into the client's
// connection manager before Start stands for the listening endpoint the
// engine does not have, and the test's socket is the manager.
class EmcpClientInward : public EmcpClient {
  protected:
    // Repeats the base set-up instead of calling it, because the listener has to be in the
    // connection manager before ZetCsEmcpClientStart, which the base version calls itself.
    void SetUp() override {
        ASSERT_TRUE(ZetCsEmcpInitialize());
        ASSERT_TRUE(timers_.constructed());
        OwnedText ep("ep-1");
        ASSERT_NE(ZetCsEmcpClientConstruct(&client_, nullptr, &ep.s, timers_, 1, 0, nullptr, -1, ZET_FALSE,
                                           &kCallbacks, &owner_),
                  nullptr);
        built_ = true;
        ZetCsConnMgr *m = &client_.contactMgr.connectionManager;
        ZetTransport *tcp = ZetTcpTransportGetTransport(&m->tcp);
        ZetTransportAddress local;
        // Port 0 lets the system pick a free port; the real one is read back from the bound socket
        // after Start. The 11 is the length of the address text.
        ASSERT_NE(ZetTransportAddressConstructFromString(&local, tcp, "127.0.0.1:0", 11), nullptr);
        ZetCsConnMgrListener *listener = ZetCsConnMgrListenerCreate(m, tcp, &local, ZetAllocatorGetDefault());
        ZetTransportAddressDestruct(&local);
        ASSERT_NE(listener, nullptr);
        ASSERT_TRUE(ZetContainers::VectorPushBack(&m->listeners, &listener));
        ZetCsEmcpClientStart(&client_);
        ASSERT_NE(listener->socket, nullptr);
        ZetTransportAddress bound;
        ASSERT_TRUE(ZetTransportSocketGetLocalAddress(listener->socket, &bound));
        // Kept in host byte order; Dial converts it with htons.
        port_ = ZetTransportAddressGetSocketAddress(&bound)->port;
        ZetTransportAddressDestruct(&bound);
    }
    void TearDown() override {
        // Closes the manager's ends first and then lets the base class destruct the client.
        for (int s : sockets_)
            close(s);
        EmcpClient::TearDown();
    }

    // A new connection from the manager: the socket, or -1.
    int Dial() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port_);
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            close(s);
            return -1;
        }
        // TearDown closes the sockets recorded here, so tests must not close them themselves.
        sockets_.push_back(s);
        return s;
    }
    static void Write(int s, const std::string &document) {
        // A frame is the four bytes 'Z', 'E', 0, 0, then the document's length as four bytes,
        // highest first, then the document. A document of 300 bytes gets the length bytes 0, 0, 1,
        // 44.
        std::string frame{'Z', 'E', 0, 0};
        for (int shift = 24; shift >= 0; shift -= 8)
            frame.push_back(char((document.size() >> shift) & 0xff));
        frame += document;
        ASSERT_EQ(write(s, frame.data(), frame.size()), ssize_t(frame.size()));
    }
    // The next frame's text from the endpoint.
    static std::string Read(int s) {
        // TCP may deliver a frame in pieces, so this keeps reading until n bytes are there. On end
        // of stream or an error it returns the shorter text it has, which the caller recognises by
        // its size.
        auto exactly = [s](size_t n) {
            std::string out(n, '\0');
            size_t got = 0;
            for (ssize_t r; got < n && (r = read(s, out.data() + got, n - got)) > 0;)
                got += size_t(r);
            out.resize(got);
            return out;
        };
        const std::string header = exactly(8);
        if (header.size() != 8)
            return "";
        // Rebuilds the length from bytes 4 to 7: 0, 0, 1, 44 gives 1 << 8 | 44 = 300. The uint8_t
        // cast keeps bytes above 127 from turning negative where char is signed.
        size_t length = 0;
        for (int i = 4; i < 8; ++i)
            length = length << 8 | uint8_t(header[size_t(i)]);
        return exactly(length);
    }
    // Returns the text if the frame contains it and the whole frame otherwise, so a failed
    // EXPECT_EQ against the text prints what actually arrived.
    static std::string Has(const std::string &frame, const std::string &text) {
        return frame.find(text) != std::string::npos ? text : frame;
    }

    uint16_t port_ = 0;
    std::vector<int> sockets_;
};

const std::string kConnectMe = "<Command><Connect><EndpointId>ep-1</EndpointId></Connect></Command>";

TEST_F(EmcpClientInward, AConnectNamingThisEndpointMakesTheContact) {
    const int s = Dial();
    ASSERT_GE(s, 0);
    // Before a Connect, other commands are refused, yet the connection stays open: the Connect
    // that follows uses the same socket.
    Write(s, FromManager(5, "<Command><StopRing/></Command>"));
    std::string answer = "<MessageId>5</MessageId><MessageError>ConnectExpected</MessageError>";
    EXPECT_EQ(Has(Read(s), answer), answer);
    Write(s, FromManager(6, kConnectMe));
    answer = "<MessageId>6</MessageId><Response><Connect><ConnectOk>true</ConnectOk>";
    EXPECT_EQ(Has(Read(s), answer), answer);
    EXPECT_TRUE(OwnerSaw("Connect ep-1 mgr local 1")) << Log();
    Write(s, FromManager(7, "<Command><StopRing/></Command>"));
    EXPECT_TRUE(OwnerSaw("StopRing")) << Log();

    // A second connection from the same manager takes the contact over.
    const int again = Dial();
    ASSERT_GE(again, 0);
    // Sent with no Connect of its own: the contact already belongs to this manager, so the command
    // is dispatched straight away.
    Write(again, FromManager(8, "<Command><LeaveConf/></Command>"));
    EXPECT_TRUE(OwnerSaw("LeaveConf")) << Log();
}

TEST_F(EmcpClientInward, AConnectNamingAnotherEndpointMakesNoContact) {
    const int s = Dial();
    ASSERT_GE(s, 0);
    Write(s, FromManager(5, "<Command><Connect><EndpointId>ep-2</EndpointId></Connect></Command>"));
    const std::string answer = "<MessageId>5</MessageId><Response><Connect><ConnectOk>false</ConnectOk>";
    EXPECT_EQ(Has(Read(s), answer), answer);
    EXPECT_TRUE(OwnerSaw("Connect ep-2 mgr local 0")) << Log();
    // The contact is shared with the network thread and may only be read under the client's lock.
    // The refusal has already been read and the event seen, so the decision is made by this point.
    ZetMutexGuard locked(&client_.lock);
    EXPECT_EQ(client_.contact, nullptr);
}

TEST_F(EmcpClientInward, WithAnAddressSetNoConnectIsTakenAndTheOwnerHearsNothing) {
    // With an address set, the client is the side that connects. Nothing has to listen on port 1;
    // what counts is that the Connect below is refused although it names the right endpoint.
    ASSERT_TRUE(Address(1));
    const int s = Dial();
    ASSERT_GE(s, 0);
    Write(s, FromManager(5, kConnectMe));
    const std::string answer = "<MessageId>5</MessageId><MessageError>BadConnection</MessageError>";
    EXPECT_EQ(Has(Read(s), answer), answer);
    EXPECT_TRUE(owner_.Events().empty());
}

// A command on a contact that is no longer the current one.
TEST_F(EmcpClientInward, ACommandOnAnOldContactIsAnsweredDisconnecting) {
    const int s = Dial();
    ASSERT_GE(s, 0);
    Write(s, FromManager(5, kConnectMe));
    // Reading the response makes sure that the contact exists, and takes that frame off the socket
    // so the next Read gets the answer to message 6.
    ASSERT_NE(Read(s), "");
    ZetCsContactMgrContact *old;
    {
        ZetMutexGuard locked(&client_.lock);
        old = client_.contact;
        // Only the client's pointer is cleared. The contact and its socket live on, so the next
        // command still arrives, on a contact that is no longer current.
        client_.contact = nullptr; // as a disconnect on another thread leaves it, before the delete
    }
    ASSERT_NE(old, nullptr);
    Write(s, FromManager(6, "<Command><StopRing/></Command>"));
    const std::string answer = "<MessageId>6</MessageId><MessageError>Disconnecting</MessageError>";
    EXPECT_EQ(Has(Read(s), answer), answer);
    EXPECT_FALSE(owner_.Saw("StopRing"));
    // The client no longer knows this contact, so the test has to finish the disconnect itself:
    // first remove it from the contact manager, then give up the reference the client's pointer
    // stood for. After the release, old must not be used.
    ZetCsContactMgrDeleteContact(&client_.contactMgr, old);
    ZetCsContactMgrContactRelease(old);
}

} // namespace emcpclient_test
