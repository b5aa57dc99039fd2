// The application EMCP client: the start record, the path choice against
// proxy discovery fed from a stand-in environment, the endpoint client's
// callbacks driven as it would drive them, and the "EMCP" thread with a real
// endpoint client talking to the fake manager.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "conference-server/AppEmcpClient.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestPki.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"
#include "support/ZetCsNorvuProxyTestServer.h"

namespace appemcp_test {

// Clock values are in nanoseconds, so 5 * kSecond - 1 is the last instant before five seconds.
constexpr ZetTime kSecond = 1000000000LL;

// What the owner heard: event numbers with their u32 parameter or the text of
// their record (the record is closed on receipt).
struct Recorder {
    // Guards events and messages, which the client's callbacks fill while the test reads them. The
    // hold and held flags are atomics, so waiting on them needs no lock.
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::string>> events;
    // OnEvent needs the client to close the records it receives, so the fixture sets this right
    // after creating the client and before starting it.
    AppEmcpClient *client = nullptr;
    std::vector<std::string> messages;
    // The answer OnMessage gives for each message; the message is kept whichever way this is set.
    bool acceptMessages = true;
    std::atomic<bool> hold{false}; // the Unregistered event waits while set
    // Turns true only when an Unregistered event has arrived while hold was set, so a test that
    // sees it knows the calling thread is waiting inside the callback.
    std::atomic<bool> held{false};

    // Returns the events so far and leaves the list empty, so each check sees only what came after
    // the previous Take.
    std::vector<std::pair<uint32_t, std::string>> Take() {
        std::lock_guard<std::mutex> hold(lock);
        return std::exchange(events, {});
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return events.size();
    }
};

std::string Text(const ZetString &s) { return ZetStringCStr(&s); }

// Turns each event into a number and a text. Texts are copied out of a record before it is closed,
// and the entry is added last, so a test that sees an event knows its record has already been
// closed.
void OnEvent(uint32_t event, const void *parameter, uint32_t size, void *user) {
    auto *recorder = static_cast<Recorder *>(user);
    std::string detail;
    void *record = nullptr;
    // From the invite event on, the parameter is the address of a pointer to the record,
    // recognised by its size. Below that number it can be a plain value such as an error code, so
    // record stays null.
    if (event >= APP_EMCP_EVENT_INVITE && size == sizeof(void *))
        memcpy(&record, parameter, sizeof(record));
    switch (event) {
    case APP_EMCP_EVENT_ERROR: {
        uint32_t code;
        memcpy(&code, parameter, sizeof(code));
        detail = std::to_string(code);
        break;
    }
    case APP_EMCP_EVENT_JOIN: {
        // Four fields joined by bars, with an absent one left empty: conference c9 without a
        // router address, router r and name Ann give "c9||r|Ann".
        auto *join = static_cast<AppEmcpEndpointJoinRequest *>(record);
        detail = Text(join->conferenceId) + "|" + Text(join->routerAddr) + "|" +
                 Text(*AppEmcpJoinRequestGetRouterId(join)) + "|" + Text(join->displayName);
        AppEmcpEndpointJoinClose(recorder->client, join);
        break;
    }
    case APP_EMCP_EVENT_INVITE: {
        auto *invite = static_cast<AppEmcpEndpointInviteRequest *>(record);
        detail = Text(invite->source) + "|" + std::to_string(invite->duration);
        AppEmcpEndpointInviteClose(recorder->client, invite);
        break;
    }
    case APP_EMCP_EVENT_CALLING: {
        auto *calling = static_cast<AppEmcpEndpointCallingRequest *>(record);
        detail = Text(calling->target);
        AppEmcpEndpointCallingClose(recorder->client, calling);
        break;
    }
    case APP_EMCP_EVENT_REJECT: {
        auto *reject = static_cast<AppEmcpEndpointRejectRequest *>(record);
        detail = std::to_string(reject->reason);
        AppEmcpEndpointRejectClose(recorder->client, reject);
        break;
    }
    case APP_EMCP_EVENT_CANCEL:
        AppEmcpEndpointCancelClose(recorder->client, static_cast<AppEmcpEndpointCancelRequest *>(record));
        break;
    case APP_EMCP_EVENT_LEAVE:
        AppEmcpEndpointLeaveClose(recorder->client, static_cast<AppEmcpEndpointLeaveRequest *>(record));
        break;
    case APP_EMCP_EVENT_UNREGISTERED:
        // The wait happens before the recorder's lock is taken, so the test can still call Take or
        // Count while the client's thread is held here.
        recorder->held = recorder->hold.load();
        while (recorder->hold.load())
            std::this_thread::yield();
        break;
    default:
        break;
    }
    std::lock_guard<std::mutex> hold(recorder->lock);
    recorder->events.push_back({event, detail});
}

ZetBool OnMessage(const uint8_t *data, ZetSizeT length, void *user) {
    auto *recorder = static_cast<Recorder *>(user);
    std::lock_guard<std::mutex> hold(recorder->lock);
    // The bytes are copied with their length, so a message needs no terminator and may contain
    // zero bytes.
    recorder->messages.emplace_back(reinterpret_cast<const char *>(data), length);
    return recorder->acceptMessages;
}

using Events = std::vector<std::pair<uint32_t, std::string>>;

// ---- start record and path choice ----

// Discovery reads this environment: one web proxy, and the hosts it bypasses.
std::map<std::string, std::string> gEnvironment;
const char *ReadEnvironment(void *, const char *name) {
    auto found = gEnvironment.find(name);
    // An unset name gives null, as getenv does. The pointer belongs to the map entry, so it is
    // good only until that entry is changed or removed.
    return found == gEnvironment.end() ? nullptr : found->second.c_str();
}

// Fixture for the parts that need no client or thread: start records, the path choice and the
// proxy details, with discovery reading gEnvironment in place of the process environment.
class AppEmcpPath : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(AppEmcpClientInitialize());
        AppWpadSetEnvironmentReader(ReadEnvironment, nullptr);
    }
    void TearDown() override {
        // The reader, the cache and the map outlive a test, so all three are reset here; a proxy
        // found by one test could otherwise be answered from the cache in the next.
        AppWpadSetEnvironmentReader(nullptr, nullptr);
        AppWpadClearCache();
        gEnvironment.clear();
        AppEmcpClientUninitialize();
    }
};


TEST_F(AppEmcpPath, VersionsPortsAndTheReverseProxyHost) {
    // A missing or empty version gets the same mode as 2.1 and 2.2, which is 214. Version 2.0.4
    // gives 204, and 3.0.0 gives 0.
    const struct {
        const char *version;
        uint32_t mode;
    } versions[] = {{nullptr, 214}, {"", 214}, {"2.0.4", 204}, {"2.1.0", 214}, {"2.2.1", 214}, {"3.0.0", 0}};
    for (const auto &c : versions)
        EXPECT_EQ(AppEmcpClientCompatibilityMode(c.version), c.mode) << (c.version ? c.version : "null");

    // Null, empty and "0" all fall back to 443; a usable number is taken as it stands.
    const struct {
        const char *port;
        uint16_t expected;
    } ports[] = {{nullptr, 443}, {"", 443}, {"0", 443}, {"8443", 8443}};
    // The scheme is removed only at the start of the address and in either case of letters. An
    // "http" inside a name or after a slash must survive, as in "myhttphost".
    const struct {
        const char *address;
        const char *host;
    } hosts[] = {{"HTTPS://rp.example", "rp.example"},
                 {"http://rp.example", "rp.example"},
                 {"myhttphost", "myhttphost"},
                 {"rp.example/https", "rp.example/https"}};
    for (const auto &p : ports) {
        for (const auto &h : hosts) {
            AppEmcpClientStartInfo info{};
            // One text feeds the three port fields, so each field is checked against the same
            // default and conversion.
            info.relayProxyPort = info.reverseProxyPort = info.webProxyPort = p.port;
            info.reverseProxyAddress = h.address;
            info.managerVersion = "2.0.9";
            AppEmcpClientStartRecord record;
            ASSERT_TRUE(AppEmcpClientStartRecordConstruct(&record, &info, ZetAllocatorGetDefault()));
            EXPECT_EQ(record.relayProxyPort, p.expected);
            EXPECT_EQ(record.reverseProxyPort, p.expected);
            EXPECT_EQ(record.webProxyPort, p.expected);
            EXPECT_EQ(Text(record.reverseProxyAddress), h.host);
            EXPECT_EQ(record.compatibilityMode, 204u);
            // The start info leaves the heartbeat at zero, so 40 is the value the record fills in
            // by itself.
            EXPECT_EQ(record.heartbeatTimeout, 40u);
            AppEmcpClientStartRecordDestruct(&record);
        }
    }
}

TEST_F(AppEmcpPath, AuthenticationForceProxyAndDiscoveryUrls) {
    // The flags are 0, so this script address must lose to the proxy's even though it is present.
    // Having both addresses set makes the choice between them visible.
    const AppEmcpDiscoveryInfo manager{0, "http://pac/m", "https://nm.example"};
    const AppEmcpDiscoveryInfo proxy{APP_WPAD_FLAG_AUTO_DETECT, "http://pac/p", "https://vp.example"};
    AppEmcpClientStartInfo info{};
    info.webProxyUser = "u";
    // The colon inside the password shows that user and password are joined by one colon with
    // nothing escaped: "u" and "p:w" give "u:p:w".
    info.webProxyPassword = "p:w";
    info.forceProxy = ZET_TRUE; // without a proxy host it does not hold
    info.managerDiscovery = &manager;
    info.proxyDiscovery = &proxy;
    AppEmcpClientStartRecord record;
    ASSERT_TRUE(AppEmcpClientStartRecordConstruct(&record, &info, ZetAllocatorGetDefault()));
    EXPECT_EQ(Text(record.webProxyAuthentication), "u:p:w");
    EXPECT_FALSE(record.forceProxy);
    EXPECT_EQ(Text(record.scriptUrl), "http://pac/p"); // the manager's discovery is off
    EXPECT_EQ(record.managerDiscovery, 0u);
    EXPECT_EQ(record.proxyDiscovery, APP_WPAD_FLAG_AUTO_DETECT);
    AppEmcpClientStartRecordDestruct(&record);

    // Without credentials the text must be empty, not a lone colon. The relay host set next is
    // what lets the forceProxy flag, still set from above, take hold.
    info.webProxyUser = info.webProxyPassword = nullptr;
    info.relayProxyHost = "vp.example";
    ASSERT_TRUE(AppEmcpClientStartRecordConstruct(&record, &info, ZetAllocatorGetDefault()));
    EXPECT_EQ(Text(record.webProxyAuthentication), "");
    EXPECT_TRUE(record.forceProxy);
    AppEmcpClientStartRecordDestruct(&record);
}

// Each row sets up which destinations the web proxy serves, builds a record and compares the
// chosen path. In the accepted rows the connection path is 1, plus 1 with a relay or reverse
// proxy, plus 2 with a web proxy: kind 1 with a web proxy gives 1 + 1 + 2 = 4.
TEST_F(AppEmcpPath, PreferredPathProxyKindWebProxyAndForceProxy) {
    enum Reach { kNone, kManager, kProxy, kBoth }; // which destinations the web proxy serves
    const struct {
        uint32_t path;
        // The proxy kind asked for. Kind 2 reads the reverse proxy's fields; the proxyKind below
        // is what the choice settles on, which may be 0 after a fallback to a direct path.
        uint32_t kind;
        Reach reach;
        bool force;
        // False where the preferred path itself is refused, as for 0 and 4; the remaining columns
        // are then not compared.
        bool ok;
        uint32_t proxyKind;
        bool webProxy;
        uint32_t connectionPath;
    } cases[] = {
        {1, 0, kNone, false, true, 0, false, 1},
        {1, 0, kManager, false, true, 0, true, 3},
        {1, 1, kBoth, false, true, 1, true, 4},
        {1, 1, kManager, false, true, 1, false, 2},
        {1, 2, kBoth, false, true, 2, true, 4},
        {2, 0, kNone, false, true, 0, false, 1}, // no proxy kind: back to 1, direct
        {2, 1, kNone, false, true, 1, false, 2},
        {2, 1, kProxy, false, true, 1, true, 4},
        {2, 2, kManager, false, true, 0, false, 1},
        {3, 1, kProxy, false, true, 1, false, 2},
        {3, 1, kManager, false, true, 1, false, 2}, // back to 1, which finds the manager's proxy
        {3, 1, kNone, false, true, 0, false, 1},    // back to 1, direct
        {3, 0, kBoth, false, true, 0, true, 3},
        {1, 1, kNone, true, true, 1, false, 2},
        {1, 1, kProxy, true, true, 1, true, 4},
        {2, 2, kProxy, true, true, 2, false, 2},
        {2, 2, kNone, true, true, 2, false, 2}, // no web proxy: back to 1
        {3, 1, kProxy, true, true, 1, true, 4}, // 3 is 1 under force proxy
        {4, 1, kNone, false, false, 0, false, 0},
        {0, 0, kNone, false, false, 0, false, 0},
    };
    const AppEmcpDiscoveryInfo manager{APP_WPAD_FLAG_AUTO_DETECT, nullptr, "https://nm.example"};
    const AppEmcpDiscoveryInfo proxy{APP_WPAD_FLAG_AUTO_DETECT, nullptr, nullptr};
    for (const auto &c : cases) {
        // The rows differ in what the proxy bypasses, so an answer cached for the row before would
        // be wrong for this one.
        AppWpadClearCache();
        gEnvironment = {{"https_proxy", "wp.example:3128"}};
        // The bypass list is the reverse of reach: a host named here is contacted without the web
        // proxy. For kBoth no list is set, so the manager and both proxy hosts go through it.
        if (c.reach == kNone)
            gEnvironment["no_proxy"] = "nm.example,vp.example,rp.example";
        else if (c.reach == kManager)
            gEnvironment["no_proxy"] = "vp.example,rp.example";
        else if (c.reach == kProxy)
            gEnvironment["no_proxy"] = "nm.example";
        AppEmcpClientStartInfo info{};
        // Relay and reverse proxy are both configured in every row, so the kind alone decides
        // which of them the choice can use.
        info.relayProxyHost = "vp.example";
        info.reverseProxyAddress = "https://rp.example";
        info.managerDiscovery = &manager;
        info.proxyDiscovery = &proxy;
        info.proxyKind = c.kind;
        info.preferredPath = c.path;
        info.forceProxy = c.force;
        AppEmcpClientStartRecord record;
        ASSERT_TRUE(AppEmcpClientStartRecordConstruct(&record, &info, ZetAllocatorGetDefault()));
        AppEmcpPathChoice choice;
        const std::string name = "path " + std::to_string(c.path) + " kind " + std::to_string(c.kind) + " reach " +
                                 std::to_string(c.reach) + " force " + std::to_string(c.force);
        // Asserted because choice is read below only when the call succeeded; the name tells which
        // row failed.
        ASSERT_EQ(AppEmcpClientChoosePath(&record, &choice), c.ok) << name;
        if (c.ok) {
            EXPECT_EQ(choice.proxyKind, c.proxyKind) << name;
            EXPECT_EQ(bool(choice.useWebProxy), c.webProxy) << name;
            ZetString host;
            // The proxy info refers to its host strings by pointer, so host is destructed only
            // after the comparisons that read them.
            ZetStringConstructCStr(&host, choice.webProxyHost, ZetAllocatorGetDefault());
            ZetCsConnMgrProxyInfo proxyInfo;
            EXPECT_EQ(AppEmcpClientFillProxyInfo(&record, &choice, &host, &proxyInfo), c.connectionPath) << name;
            if (c.webProxy) {
                // The single setting "wp.example:3128" must arrive split into a host and a numeric
                // port.
                EXPECT_EQ(Text(*proxyInfo.webProxyHost), "wp.example") << name;
                EXPECT_EQ(proxyInfo.webProxyPort, 3128) << name;
            }
            if (c.proxyKind == 2) {
                EXPECT_EQ(Text(*proxyInfo.reverseProxyHost), "rp.example") << name;
            }
            ZetStringDestruct(&host);
        }
        AppEmcpClientStartRecordDestruct(&record);
    }
}

// ---- the client with its thread ----

class AppEmcp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(AppEmcpClientInitialize());
        ASSERT_TRUE(timers_.constructed());
        // Endpoint clients created later use the test clock as well, so advancing timers_ drives
        // their heartbeat along with this client's own retry timer.
        ZetCsEpClientSetTimerManagerForTest(timers_);
        client_ = AppEmcpClientCreateWithTimerManager("ep-1", OnEvent, OnMessage, &recorder_, timers_, allocator_);
        ASSERT_NE(client_, nullptr);
        // Events that carry a record need this pointer in order to close it, so it is set before a
        // test can cause one.
        recorder_.client = client_;
    }
    void TearDown() override {
        if (client_ != nullptr) {
            if (client_->epClient == &stand_in_)
                client_->epClient = nullptr;
            AppEmcpClientDestroy(client_);
        }
        ZetCsEpClientSetTimerManagerForTest(nullptr);
        // The compatibility mode is a setting of the library, not of one client, so it is put back
        // for the tests that follow.
        ZetCsEmcpSetCompatibilityMode(ZET_CS_EMCP_MODE_CURRENT);
        AppEmcpClientUninitialize();
    }
    // Callbacks are driven as from this stand-in endpoint client, never called into.
    void StandIn(uint32_t state) {
        client_->epClient = &stand_in_;
        client_->state = state;
    }
    const ZetCsEpClientCallbacks &Callbacks() { return *AppEmcpClientGetEpClientCallbacks(); }
    void Status(ZetCsEpClientStatus status, ZetCsEpClientState state = ZETCSEPCLIENT_State_Joined) {
        Callbacks().statusChanged(&stand_in_, client_, status, state);
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    // Built on allocator_, so it has to stay declared after it: members are constructed in this
    // order and destroyed in reverse.
    ZetTestTimerManager timers_{allocator_};
    Recorder recorder_;
    AppEmcpClient *client_ = nullptr;
    // Zeroed and used for its address, which the callbacks compare with the client's current
    // endpoint client.
    ZetCsEpClient stand_in_{};
};

TEST_F(AppEmcp, StatusesBecomeEventsAndStates) {
    // The result depends on the state before as well as on the status: ContactLost gives event 5
    // from state 1 but event 6 from state 3. BadComms from state 3 gives two events, 4 and then 3,
    // and ends in state 0.
    const struct {
        uint32_t before;
        ZetCsEpClientStatus status;
        ZetCsEpClientState epState;
        Events events;
        uint32_t after;
    } cases[] = {
        {1, ZETCSEPCLIENT_Status_OK, ZETCSEPCLIENT_State_Joined, {{2, ""}}, 2},
        {3, ZETCSEPCLIENT_Status_OK, ZETCSEPCLIENT_State_Joined, {}, 2},
        {1, ZETCSEPCLIENT_Status_ContactLost, ZETCSEPCLIENT_State_Joining, {{5, ""}}, 1},
        {3, ZETCSEPCLIENT_Status_ContactLost, ZETCSEPCLIENT_State_Updating, {{6, ""}}, 3},
        {3, ZETCSEPCLIENT_Status_NmSysErr, ZETCSEPCLIENT_State_Joined, {{6, ""}}, 3},
        {1, ZETCSEPCLIENT_Status_NoComms, ZETCSEPCLIENT_State_Joining, {{5, ""}}, 1},
        {3, ZETCSEPCLIENT_Status_BadComms, ZETCSEPCLIENT_State_Updating, {{4, ""}, {3, ""}}, 0},
        {2, ZETCSEPCLIENT_Status_LongAuthWait, ZETCSEPCLIENT_State_Joined, {}, 2},
        {2, ZETCSEPCLIENT_Status_BadSessionId, ZETCSEPCLIENT_State_Joined, {{9, ""}}, 2},
        {2, ZETCSEPCLIENT_Status_RebootRequested, ZETCSEPCLIENT_State_Halted, {{9, ""}}, 2},
        {1, ZETCSEPCLIENT_Status_BadVersion, ZETCSEPCLIENT_State_Joining, {{1, "2"}}, 1},
        {2, ZETCSEPCLIENT_Status_ShutdownRequested, ZETCSEPCLIENT_State_Halted, {{1, "1"}}, 2},
        {2, ZetCsEpClientStatus(16), ZETCSEPCLIENT_State_Joined, {{1, "1"}}, 2},
        {4, ZETCSEPCLIENT_Status_ExitAcked, ZETCSEPCLIENT_State_Idle, {}, 0},
        {2, ZETCSEPCLIENT_Status_ExitFailed, ZETCSEPCLIENT_State_Idle, {{3, ""}}, 0},
    };
    for (const auto &c : cases) {
        // Sets the starting state afresh, so a row does not depend on the state the one before it
        // left.
        StandIn(c.before);
        Status(c.status, c.epState);
        EXPECT_EQ(recorder_.Take(), c.events) << "status " << c.status << " from " << c.before;
        EXPECT_EQ(client_->state.load(), c.after) << "status " << c.status << " from " << c.before;
    }
    // Another endpoint client (one being torn down) is only logged.
    ZetCsEpClient other{};
    Callbacks().statusChanged(&other, client_, ZETCSEPCLIENT_Status_BadVersion, 0);
    EXPECT_TRUE(recorder_.Take().empty());
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Bad handle in EmcpStatusChangedCB"), 1u);
}

TEST_F(AppEmcp, RegistrationWithoutAStatusWaitsForStartUpdates) {
    StandIn(APP_EMCP_STATE_CONNECTING);
    EXPECT_TRUE(AppEmcpClientIsConnecting(client_));
    EXPECT_FALSE(AppEmcpClientIsRegistered(client_));
    // With no OK status before it, this callback alone has to report the registration and move the
    // client straight to updating.
    Callbacks().startUpdates(&stand_in_, client_);
    EXPECT_EQ(recorder_.Take(), (Events{{2, ""}}));
    // Updating counts as registered too, so this holds although the state is already past
    // APP_EMCP_STATE_REGISTERED.
    EXPECT_TRUE(AppEmcpClientIsRegistered(client_));
    EXPECT_EQ(client_->state.load(), APP_EMCP_STATE_UPDATING);
}

TEST_F(AppEmcp, StopAlertReasonsAndRecordsWithoutText) {
    StandIn(APP_EMCP_STATE_UPDATING);
    // The endpoint client's stop reasons are renumbered for the owner, so 0 becomes 2 and 2
    // becomes 1. The unknown reason 9 falls to 0.
    const std::pair<uint32_t, std::string> reasons[] = {{0, "2"}, {1, "3"}, {2, "1"}, {3, "4"}, {9, "0"}};
    for (const auto &[reason, mapped] : reasons) {
        Callbacks().stopAlert(&stand_in_, client_, reason);
        EXPECT_EQ(recorder_.Take(), (Events{{12, mapped}}));
    }
    Callbacks().stopRing(&stand_in_, client_);
    Callbacks().leaveConf(&stand_in_, client_);
    EXPECT_EQ(recorder_.Take(), (Events{{13, ""}, {15, ""}}));
    // Closing reports false for a null record and for a null client instead of reading through
    // them.
    EXPECT_FALSE(AppEmcpEndpointJoinClose(client_, nullptr));
    EXPECT_FALSE(AppEmcpEndpointLeaveClose(nullptr, nullptr));
}

TEST_F(AppEmcp, EndpointStatusAnswersTheReportedJoin) {
    StandIn(APP_EMCP_STATE_UPDATING);
    ZetString conference, router, outConference, outRouter;
    ZetStringConstructCStr(&conference, "c1", ZetAllocatorGetDefault());
    ZetStringConstructCStr(&router, "r1", ZetAllocatorGetDefault());
    ZetStringConstructDefault(&outConference, ZetAllocatorGetDefault());
    ZetStringConstructDefault(&outRouter, ZetAllocatorGetDefault());
    ASSERT_TRUE(AppEmcpEndpointReportJoin(AppEmcpClientGetEndpoint(client_), &conference, &router));
    // The flags and numbers start at values the callback should not leave behind, so the checks
    // below pass only if it writes every output.
    ZetBool ringing = ZET_TRUE, alerting = ZET_TRUE;
    uint32_t lastRing = 7, lastAlert = 7;
    Callbacks().endpointStatus(&stand_in_, client_, &outConference, &outRouter, &ringing, &lastRing, &alerting,
                               &lastAlert);
    EXPECT_EQ(Text(outConference), "c1");
    EXPECT_EQ(Text(outRouter), "r1");
    EXPECT_FALSE(ringing);
    EXPECT_FALSE(alerting);
    EXPECT_EQ(lastRing, 0u);
    EXPECT_EQ(lastAlert, 0u);
    for (ZetString *s : {&conference, &router, &outConference, &outRouter})
        ZetStringDestruct(s);
}

TEST_F(AppEmcp, TimedOutAcknowledgementRetriesAfterFiveSeconds) {
    StandIn(APP_EMCP_STATE_REGISTERED); // not updating: the retry reaches the thread and is ignored there
    // The false argument stands for an acknowledgement that never came, and it is what starts the
    // retry timer.
    Callbacks().endpointChangedAck(&stand_in_, client_, client_->endpoint, ZET_FALSE);
    // One nanosecond short of five seconds must not fire; the single nanosecond added next must.
    timers_.advance(5 * kSecond - 1);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Endpoint retry time expired"), 0u);
    timers_.advance(1);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Endpoint retry time expired"), 1u);
    // The timer only queues an event for the client's own thread, so the thread's answer has to be
    // waited for.
    EXPECT_TRUE(ZetTestWaitUntil(
        [&] { return log_.count(ZET_LOG_LEVEL_DEBUG, "Currently not updating. Ignoring Send Update event") == 1; }));
    // An ignored retry leaves the change marked as pending, so it is not lost before updates are
    // allowed.
    EXPECT_TRUE(client_->endpoint->updatePending.load());
}

TEST_F(AppEmcp, MessageWhileNotRegisteredIsDropped) {
    const uint8_t bytes[] = {'h', 'i'};
    // Success here means that the message was queued. Whether the client is registered is decided
    // later on its thread, hence the wait for the warning.
    ASSERT_TRUE(AppEmcpEndpointSendMessage(AppEmcpClientGetEndpoint(client_), bytes, sizeof(bytes)));
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        return log_.count(ZET_LOG_LEVEL_WARNING, "Trying to send App message while not registered. Message dropped") ==
               1;
    }));
}

TEST_F(AppEmcp, AFullQueueIsTriedThreeTimes) {
    // The thread is held in the Unregistered event of a start found registered
    // (its bad path then sends it back to idle).
    client_->state = APP_EMCP_STATE_REGISTERED;
    // Set before the start, so the thread cannot get past the Unregistered event before the queue
    // has been filled.
    recorder_.hold = true;
    AppEmcpClientStartInfo info{};
    ASSERT_TRUE(AppEmcpClientStart(client_, &info));
    // Once the thread is held, the start event has left the queue and nothing else is taken from
    // it, so the pushes below meet an empty queue that cannot drain.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return recorder_.held.load(); }));
    // Ten events fit. The eleventh is pushed three times, which logs three push errors, and then
    // fails once as a whole, which logs the single outer error.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(AppEmcpClientStop(client_));
    EXPECT_FALSE(AppEmcpClientStop(client_));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "ZetQueueTryPush() failed, queue probably full!"), 3u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "PushEventOnEmcpQueue() returned error"), 1u);
    recorder_.hold = false;
    EXPECT_TRUE(ZetTestWaitUntil([&] { return ZetQueueGetSize(&client_->queue) == 0; }));
    // The one event comes from the start; the ten stops find the client idle and add none.
    EXPECT_EQ(recorder_.Take(), (Events{{3, ""}}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Bad preferredPath: 0"), 1u);
}

// ---- with the fake manager ----

const ZetTestPeerProgram kPython{"python3", {}, "python3"};

std::string Document(uint32_t id, const std::string &content) {
    // An acknowledgement must carry the number of the message it answers, so the tests pass LastId
    // for those and numbers of their own, from 70 up, for commands.
    return "<EmcpMessage><Version>1.6.2</Version><SenderId>mgr</SenderId><MessageId>" + std::to_string(id) +
           "</MessageId>" + content + "</EmcpMessage>";
}

// The message number of the last frame the manager got with this text, or ~0.
uint32_t LastId(const std::string &out, const std::string &text) {
    // Finds the last occurrence of the text, goes back to the "FRAME " heading before it and reads
    // the first message number after that. The offset 11 is the length of "<MessageId>", and the
    // conversion stops at the closing tag.
    const size_t at = out.rfind(text);
    if (at == std::string::npos)
        return ~0u;
    const size_t id = out.find("<MessageId>", out.rfind("FRAME ", at));
    return id == std::string::npos ? ~0u : uint32_t(std::stoul(out.substr(id + 11)));
}

// Adds a fake manager process and, through gEnvironment, a web proxy to the client fixture. The
// helpers steer the manager by writing lines to it and learn what the client sent by searching its
// output.
class AppEmcpManager : public AppEmcp {
  protected:
    void TearDown() override {
        // The client is destroyed first because its thread may still be running discovery, which
        // reads gEnvironment; only then are the reader and the map reset.
        AppEmcp::TearDown();
        client_ = nullptr;
        AppWpadSetEnvironmentReader(nullptr, nullptr);
        AppWpadClearCache();
        gEnvironment.clear();
    }
    uint16_t StartManager(const std::string &python, ZetTestPeerProcess *manager,
                          const std::vector<std::string> &tls = {}) {
        std::vector<std::string> arguments{ZET_CS_EMCP_MANAGER};
        arguments.insert(arguments.end(), tls.begin(), tls.end());
        // The manager prints "PORT " and a number once it listens. A port of 0 tells the caller
        // that it did not start or never printed that line.
        if (!manager->Start(python, arguments) || !manager->WaitForLine("PORT "))
            return 0;
        const std::string out = manager->Output();
        return uint16_t(std::stoi(out.substr(out.find("PORT ") + 5)));
    }
    // Ticks the heartbeat until the endpoint's ConnCheck reaches the manager.
    bool HeardConnCheck(ZetTestPeerProcess *manager) {
        // Up to 20 ticks of ten seconds on the test clock, each given at most half a second of
        // real time for the message to arrive, so a failure shows after about ten seconds.
        for (int tick = 0; tick < 20; ++tick) {
            timers_.advance(10 * kSecond);
            if (ZetTestWaitUntil([&] { return manager->Output().find("<ConnCheck") != std::string::npos; },
                                 std::chrono::milliseconds(500)))
                return true;
        }
        return false;
    }
    // Through ConnCheck, Join and StartUpdates: the client registered.
    void Register(ZetTestPeerProcess *manager) {
        // Plays the manager's side of the handshake: acknowledge ConnCheck, answer Join with
        // session s7 and participant p1, then ask for updates. A failed ASSERT only leaves this
        // helper, not the calling test.
        ASSERT_TRUE(HeardConnCheck(manager)) << manager->Output();
        EXPECT_TRUE(AppEmcpClientIsConnecting(client_));
        // The tick that sent the heard ConnCheck may have timed it out and sent a
        // successor that reaches the manager later: the newest one heard is
        // acknowledged until the Join comes.
        uint32_t acknowledged = ~0u;
        // Up to 50 rounds of 200 ms, ended by the Join. A further acknowledgement goes out only
        // when a newer ConnCheck has been heard.
        for (int round = 0; round < 50 && !Heard(manager, "<Join>", std::chrono::milliseconds(200)); ++round) {
            const uint32_t id = LastId(manager->Output(), "<ConnCheck");
            if (id != acknowledged)
                manager->Write("send " + Document(id, "<Acknowledgement><ConnCheck/></Acknowledgement>") + "\n");
            // Remembered so that the same ConnCheck is not acknowledged twice. The start value ~0
            // is also what LastId returns for nothing found, so nothing is sent in that case.
            acknowledged = id;
        }
        ASSERT_TRUE(Heard(manager, "<Join>")) << manager->Output();
        manager->Write("send " + Document(LastId(manager->Output(), "<Join>"),
                                          "<Acknowledgement><Join><Version>1.6.2</Version><SessionId>s7</SessionId>"
                                          "<ParticipantId>p1</ParticipantId><RejectCode>OK</RejectCode></Join>"
                                          "</Acknowledgement>") + "\n");
        manager->Write("send " + Document(70, "<Command><StartUpdates/></Command>") + "\n");
        ASSERT_TRUE(OwnerHeard(APP_EMCP_EVENT_REGISTERED));
    }
    bool Heard(ZetTestPeerProcess *manager, const std::string &text,
               std::chrono::milliseconds bound = kZetTestWaitBound) {
        // Searches everything the manager has printed since it started, so the text has to be one
        // that no earlier message of the same process contained.
        return ZetTestWaitUntil([&] { return manager->Output().find(text) != std::string::npos; }, bound);
    }
    bool OwnerHeard(uint32_t event) {
        // Looks without removing, so the events stay for a later Take that checks their order and
        // text. The lock is taken anew for each poll, which lets OnEvent add between polls.
        return ZetTestWaitUntil([&] {
            std::lock_guard<std::mutex> hold(recorder_.lock);
            for (const auto &e : recorder_.events)
                if (e.first == event)
                    return true;
            return false;
        });
    }
};

TEST_F(AppEmcpManager, RegistersOnEachPathAndCommandsReachTheOwner) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZET_TEST_PEER_FIND(tinyproxy, kZetTestTinyproxy);
    AppWpadSetEnvironmentReader(ReadEnvironment, nullptr);
    ZetTestPki pki;
    pki.Server("manager", "IP:127.0.0.1");
    const std::string ca = pki.Path("ca.pem");
    const AppEmcpDiscoveryInfo discovery{APP_WPAD_FLAG_AUTO_DETECT, nullptr, "https://127.0.0.1"};
    // The last three columns tie the setup to the result: no proxy gives connection path 1, a
    // relay 2, a web proxy 3 and both 4.
    const struct {
        const char *what;
        bool tls;
        bool webProxy;
        uint32_t proxyKind;
        uint32_t preferredPath;
        uint32_t connectionPath;
    } cases[] = {
        {"direct, plain", false, false, 0, 1, 1},
        {"direct, TLS", true, false, 0, 1, 1},
        {"web proxy", true, true, 0, 1, 3},
        {"relay proxy", true, false, 1, 2, 2},
        {"web proxy and relay proxy", true, true, 1, 1, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One client serves all five cases, so events left over from the previous case are dropped
        // first.
        recorder_.Take();
        ZetTestPeerProcess manager, proxy;
        const std::string certificate = pki.Path("manager");
        const uint16_t port = StartManager(python, &manager,
                                           c.tls ? std::vector<std::string>{"--tls", certificate + ".pem",
                                                                            certificate + ".key"}
                                                 : std::vector<std::string>{});
        ASSERT_NE(port, 0) << manager.Output();
        NorvuProxyTestServer relay;
        ASSERT_NE(relay.port(), 0);
        const std::string relayPort = std::to_string(relay.port());
        AppWpadClearCache();
        gEnvironment.clear();
        std::string dir;
        if (c.webProxy) {
            // A writable array, because mkdtemp replaces the X characters in place with the name
            // it made.
            char pattern[] = "/tmp/zetappemcpXXXXXX";
            dir = mkdtemp(pattern);
            // The configuration is written again for each port tried, and a try counts only once
            // the proxy says that it accepts connections.
            const uint16_t proxyPort = ZetTestPeerStartOnFreePort(SOCK_STREAM, [&](uint16_t p) {
                std::ofstream(dir + "/tinyproxy.conf")
                    << "Port " << p << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 4\nAllow 127.0.0.1\n"
                    << "ConnectPort " << port << "\nConnectPort " << relayPort << "\nLogLevel Info\n";
                return proxy.Start(tinyproxy, {"-d", "-c", dir + "/tinyproxy.conf"}) &&
                       proxy.WaitForLine("Accepting connections");
            });
            ASSERT_NE(proxyPort, 0) << proxy.Output();
            // Set only for the web proxy cases. In the others the environment stays empty, so
            // discovery finds no proxy although it is switched on.
            gEnvironment["https_proxy"] = "127.0.0.1:" + std::to_string(proxyPort);
        }
        const std::string address = "127.0.0.1:" + std::to_string(port);
        AppEmcpClientStartInfo info{};
        info.managerAddress = address.c_str();
        info.nmId = "mgr";
        // Without a CA list the link is not encrypted, which the client warns about; only the
        // first case does this, hence the single warning expected after the loop.
        info.caList = c.tls ? ca.c_str() : nullptr;
        info.verifyCertificate = ZET_TRUE;
        info.managerVersion = "2.2.1";
        info.managerDiscovery = &discovery;
        info.proxyDiscovery = &discovery;
        // Given in every case, so the proxy kind and the preferred path alone decide whether the
        // relay is used.
        info.relayProxyHost = "127.0.0.1";
        info.relayProxyPort = relayPort.c_str();
        info.proxyKind = c.proxyKind;
        info.preferredPath = c.preferredPath;
        ASSERT_TRUE(AppEmcpClientStart(client_, &info));
        Register(&manager);
        EXPECT_EQ(AppEmcpClientGetConnectionPath(client_), c.connectionPath);
        EXPECT_TRUE(AppEmcpClientIsRegistered(client_));
        ZetString participant;
        ZetStringConstructDefault(&participant, ZetAllocatorGetDefault());
        EXPECT_NE(AppEmcpClientGetParticipantId(client_, &participant), nullptr);
        EXPECT_EQ(Text(participant), "p1");
        ZetStringDestruct(&participant);
        // Drops the registration event, so the comparison below sees only what the manager's
        // commands caused.
        recorder_.Take();

        manager.Write("send " + Document(71, "<Command><JoinConf><ConferenceId>c9</ConferenceId><DisplayName>Ann"
                                             "</DisplayName><Resume>FALSE</Resume><RouterId>r</RouterId>"
                                             "</JoinConf></Command>") + "\n");
        // Waiting for the join before sending the ring command fixes the order of the two events
        // that are compared below.
        ASSERT_TRUE(OwnerHeard(APP_EMCP_EVENT_JOIN));
        manager.Write("send " + Document(72, "<Command><StartRing><Source>Bob</Source><Duration>30</Duration>"
                                             "</StartRing></Command>") + "\n");
        ASSERT_TRUE(OwnerHeard(APP_EMCP_EVENT_INVITE));
        manager.Write("send " + Document(73, "<Command><AppMsg><AppMsg>aGk=</AppMsg></AppMsg></Command>") + "\n");
        EXPECT_TRUE(ZetTestWaitUntil([&] {
            std::lock_guard<std::mutex> hold(recorder_.lock);
            return !recorder_.messages.empty();
        }));
        // The join carried no router address, so its second field is empty. The application
        // message is missing here because it goes to OnMessage, not OnEvent.
        EXPECT_EQ(recorder_.Take(), (Events{{14, "c9||r|Ann"}, {10, "Bob|30"}}));
        {
            std::lock_guard<std::mutex> hold(recorder_.lock);
            // The message body was sent as base64 and must arrive decoded; the list is then
            // cleared for the next case.
            EXPECT_EQ(recorder_.messages, std::vector<std::string>{"hi"});
            recorder_.messages.clear();
        }
        EXPECT_TRUE(Heard(&manager, "<Response><AppMsg>")) << manager.Output();

        // The call state goes out once the manager asked for updates.
        ASSERT_TRUE(AppEmcpEndpointReportAnswer(AppEmcpClientGetEndpoint(client_), 2));
        EXPECT_TRUE(Heard(&manager, "<LastRing>Accepted</LastRing>")) << manager.Output();

        // The manager never acknowledges this Exit, so the client has to finish by itself after
        // its wait; the path going back to none shows that it has.
        ASSERT_TRUE(AppEmcpClientStop(client_));
        EXPECT_TRUE(Heard(&manager, "<Exit")) << manager.Output();
        EXPECT_TRUE(ZetTestWaitUntil([&] { return AppEmcpClientGetConnectionPath(client_) == APP_EMCP_PATH_NONE; }));
        EXPECT_EQ(recorder_.Take(), (Events{{3, ""}}));
        if (c.webProxy) {
            EXPECT_TRUE(proxy.WaitForLine("CONNECT")) << proxy.Output();
            proxy.Stop();
            std::system(("rm -rf " + dir).c_str());
        }
        if (c.proxyKind == 1) {
            // The connection path only says what was chosen. The messages the relay recorded prove
            // that traffic really passed through it.
            EXPECT_FALSE(relay.messages().empty()) << "the stream went through the relay";
        }
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "No CA list given: the link to NorvuManager is not encrypted"), 1u);
}

// Stop before registration sends no Exit and waits the full time; a second
// start while the first one's endpoint client runs is dropped without a word.
TEST_F(AppEmcpManager, StopWhileConnectingAndASecondStart) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess manager;
    const uint16_t port = StartManager(python, &manager);
    ASSERT_NE(port, 0) << manager.Output();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    AppEmcpClientStartInfo info{};
    info.managerAddress = address.c_str();
    info.nmId = "mgr";
    info.preferredPath = 1;
    ASSERT_TRUE(AppEmcpClientStart(client_, &info));
    // Both starts return true because they are only queued; that the second had no effect shows in
    // the single construct message checked below.
    ASSERT_TRUE(AppEmcpClientStart(client_, &info));
    ASSERT_TRUE(HeardConnCheck(&manager)) << manager.Output();
    ASSERT_TRUE(AppEmcpClientStop(client_));
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        return log_.count(ZET_LOG_LEVEL_WARNING, "Terminated EMCP connection without waiting for Exit ack") == 1;
    }));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Calling ZetCsEpClientConstruct()"), 1u);
    // Checked after the termination warning, when a late Exit can no longer be on its way from a
    // client that is still stopping.
    EXPECT_EQ(manager.Output().find("<Exit"), std::string::npos);
    // The client never registered, so stopping it must not report an Unregistered event either.
    EXPECT_TRUE(recorder_.Take().empty());
    EXPECT_EQ(AppEmcpClientGetConnectionPath(client_), APP_EMCP_PATH_NONE);
    EXPECT_FALSE(AppEmcpClientIsConnecting(client_));
}

// ---- threads ----

class AppEmcpThreads : public AppEmcpManager {};

// The Exit acknowledgement's StatusChanged runs on the network thread while
// the "EMCP" thread polls the state in Stop.
TEST_F(AppEmcpThreads, ExitAcknowledgedWhileStopWaits) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess manager;
    const uint16_t port = StartManager(python, &manager);
    ASSERT_NE(port, 0) << manager.Output();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    AppEmcpClientStartInfo info{};
    info.managerAddress = address.c_str();
    info.nmId = "mgr";
    info.preferredPath = 1;
    ASSERT_TRUE(AppEmcpClientStart(client_, &info));
    // Registration comes first because only a registered client sends the Exit that this test
    // acknowledges.
    Register(&manager);
    ASSERT_TRUE(AppEmcpClientStop(client_));
    ASSERT_TRUE(Heard(&manager, "<Exit")) << manager.Output();
    // The acknowledgement has to carry the number of the Exit just heard, so it can be written
    // only after that message has arrived.
    manager.Write("send " + Document(LastId(manager.Output(), "<Exit"), "<Acknowledgement><Exit/></Acknowledgement>") +
                  "\n");
    // However the acknowledgement and the 250 ms wait meet, the client ends idle.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return AppEmcpClientGetConnectionPath(client_) == APP_EMCP_PATH_NONE; }));
    EXPECT_FALSE(AppEmcpClientIsRegistered(client_));
    EXPECT_FALSE(AppEmcpClientIsConnecting(client_));
}

TEST_F(AppEmcpThreads, QueueingFromThreeThreads) {
    const uint8_t bytes[] = {1, 2, 3};
    std::atomic<int> queued{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // A push can fail while the other threads keep the queue full, so only the
                // messages that were accepted are counted.
                queued += AppEmcpEndpointSendMessage(AppEmcpClientGetEndpoint(client_), bytes, sizeof(bytes)) ? 1 : 0;
                // Leave reports compete for the same queue slots, which mixes two kinds of events;
                // their results do not enter the count.
                AppEmcpEndpointReportLeave(AppEmcpClientGetEndpoint(client_));
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_GT(queued.load(), 0);
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        // The client is not registered, so each accepted message ends in one warning. Equal
        // numbers show that none was lost or handled twice.
        return log_.count(ZET_LOG_LEVEL_WARNING, "Trying to send App message while not registered. Message dropped") ==
               size_t(queued.load());
    }));
}

} // namespace appemcp_test
