// The sign-in road on the fake HTTP stack: the address rules as tables, then
// whole roads with scripted portal answers, read back from what reached the
// portal, the page (out-events) and the event thread (posted events).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "AppWsoapFakeHttp.h"
#include "Os/ZetThread.h"
#include "app/NorvuClientSoap.h"
#include "app/NorvuClientSoapLogin.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetProxyDiscovery.h"

namespace {

TEST(LoginAddress, Normalised) {
    struct Case {
        const char *typed, *sent;
        bool https;
    } cases[] = {
        {"portal.test", "http://portal.test/services/", false},
        {"https://portal.test", "https://portal.test/services/", true},
        {"HTTPS://portal.test/services/", "HTTPS://portal.test/services/", true},
        {"ftp://portal.test/", "ftp://portal.test/services/", false},
        {"fe80::1", "http://[fe80::1]/services/", false},
        {"https://[fe80::1]:8443", "https://[fe80::1]:8443/services/", true},
    };
    ASSERT_TRUE(AppWsoapClientInitialize()); // registers the category the road logs under
    // The capture has to be in place before the loop, because the correction message counted
    // afterwards is logged while the rows run.
    ZetLogCapture log("all");
    for (const Case &c : cases) {
        // The buffer must be larger than the typed text, since the address grows in place: 11
        // characters of "portal.test" become 28.
        char portal[257];
        strcpy(portal, c.typed);
        EXPECT_EQ(NorvuClientSoapNormalisePortal(portal) != ZET_FALSE, c.https) << c.typed;
        EXPECT_STREQ(portal, c.sent) << c.typed;
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG,
                        "Sign-in to portal - IP V6 address is corrected from http://fe80::1 to http://[fe80::1]"),
              1u);
    AppWsoapClientUninitialize();
}

// A redirect is followed only when it changes http to https and keeps both the host and the
// /services/ path. What comes after that path is dropped, so ".../services/x?y" yields a portal
// ending in "/services/". The portal.test.evil row guards against comparing the host by prefix
// only, and the /login row against comparing the host alone.
TEST(LoginAddress, RedirectOnlyFromHttpToHttpsOfTheSameAddress) {
    struct Case {
        const char *address, *location, *portal; // portal null: not followed
    } cases[] = {
        {"http://portal.test/services/", "https://portal.test/services/x?y", "https://portal.test/services/"},
        {"http://portal.test/services/", "https://other.test/services/", nullptr},
        {"http://portal.test/services/", "http://portal.test/services/", nullptr},
        {"http://portal.test/services/", "https://portal.test/login", nullptr},
        {"https://portal.test/services/", "https://portal.test/services/", nullptr},
        {"http://portal.test/services/", "https://portal.test.evil/services/", nullptr},
    };
    for (const Case &c : cases) {
        char out[257] = "";
        EXPECT_EQ(NorvuClientSoapGetRedirectPortal(c.address, c.location, out) != ZET_FALSE, c.portal != nullptr)
            << c.location;
        // The output is looked at only for a followed redirect; the refused rows make no demand on
        // what the buffer holds.
        if (c.portal != nullptr) {
            EXPECT_STREQ(out, c.portal);
        }
    }
}

TEST(LoginAddress, ManagerAndProxyFromTheLogInAnswer) {
    struct Case {
        const char *manager, *relay, *reverse;
        uint32_t proxy;
        const char *identity, *host, *port;
        uint32_t tls;
        const char *proxyHost, *proxyPort;
    } cases[] = {
        {"nm-7@mgr.test;transport=tls", "", "", 0, "nm-7", "mgr.test", "17992", 1, "", ""},
        {"nm-7@[fd00::5]:18000", "", "", 0, "nm-7", "[fd00::5]", "18000", 0, "", ""},
        {"mgr.test:18000", "", "", 0, "", "mgr.test", "18000", 0, "", ""},
        {"", "", "", 0, "", "portal.test", "17992", 0, "", ""},
        {"nm@mgr.test", "", "https://reverse.test:8443", 2, "nm", "mgr.test", "17992", 0, "reverse.test", "8443"},
        {"nm@mgr.test", "relay.test", "", 1, "nm", "mgr.test", "17992", 0, "relay.test", "443"},
    };
    for (const Case &c : cases) {
        AppWsoapLogInJob body{};
        // The row with an empty manager address depends on this: its host, portal.test, is taken
        // from the portal's own address.
        strcpy(body.portal, "https://portal.test/services/");
        strcpy(body.managerAddress, c.manager);
        strcpy(body.relayProxyAddress, c.relay);
        strcpy(body.reverseProxyAddress, c.reverse);
        body.proxyType = c.proxy;
        NorvuClientSoapSignIn record{};
        NorvuClientSoapFillManager(&record, &body);
        EXPECT_STREQ(record.managerIdentity, c.identity) << c.manager;
        EXPECT_STREQ(record.managerHost, c.host) << c.manager;
        EXPECT_STREQ(record.managerPort, c.port) << c.manager;
        EXPECT_EQ(record.managerTls, c.tls) << c.manager;
        // The record keeps only whether a proxy was named, so proxy type 2 is expected as 1 and
        // not as 2.
        EXPECT_EQ(record.namedProxy, c.proxy != 0 ? 1u : 0u) << c.manager;
        // Type 1 is read back from the relay fields and the others from the reverse fields. A
        // relay without a port gets 443, while the reverse proxy's URL is cut down to its host and
        // port; with type 0 the reverse fields must stay empty.
        EXPECT_STREQ(c.proxy == 1 ? record.relayProxyHost : record.reverseProxyHost, c.proxyHost) << c.manager;
        EXPECT_STREQ(c.proxy == 1 ? record.relayProxyPort : record.reverseProxyPort, c.proxyPort) << c.manager;
    }
}

const char kRoadEntity[] = "<Entity><entityID>me-9</entityID><EntityType>Member</EntityType><displayName>Ann"
                           "</displayName><extension>7001</extension><description/></Entity>";

// The fields are the HTTP status, the transport error, the body and the redirect location. The
// version given here steers the rest of a road: 3.0.1 leads to the v1_1 path and a log-in with
// ClientType, 2.1.0 to the plain path without it.
FakeHttpAnswer RoadVersion(const char *version) {
    return {200, 0, SoapAnswer("GetPortalVersionResponse", std::string("<portalVersion>") + version + "</portalVersion>"),
            ""};
}
FakeHttpAnswer RoadLogIn() {
    return {200, 0, SoapAnswer("LogInResponse", "<pak>key</pak><nmaddress>nm-1@mgr.test;transport=tls</nmaddress>"),
            ""};
}
FakeHttpAnswer RoadUserName() { return {200, 0, SoapAnswer("GetUserNameResponse", "<realUserName>Ann Example</realUserName>"), ""}; }
FakeHttpAnswer RoadLink() { return {200, 0, SoapAnswer("LinkEndpointResponse", kRoadEntity), ""}; }

// An out-event as the page received it, with the record kept as raw bytes so that one list can
// hold records of different types.
struct RoadEvent {
    uint32_t event;
    std::vector<uint8_t> record;
    // Reads the first 32 bits of the record, which is where these tests find the error or step
    // number. The record must hold at least four bytes; memcpy avoids relying on the alignment of
    // the byte buffer.
    uint32_t Word() const {
        uint32_t w = 0;
        memcpy(&w, record.data(), sizeof w);
        return w;
    }
};

// Each test scripts the portal's answers, starts a road with Start or StartGuest, and pumps posted
// events with RunToEnd until the road's thread reports its end. Only then are the requests in
// fake_ and the out-events in out_ compared, because the road fills both from its own thread.
class LoginRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetThreadInitialize());
        ASSERT_TRUE(AppWsoapClientInitialize());
        AppWpadInitialize();
        AppWpadClearCache();
        // The fake stack is installed before the harness starts, so no road can reach a real
        // portal.
        AppWsoapClientUseHttpStack(fake_.stack());
        ASSERT_NE(harness_.Start(&logic_, allocator_, OutEvent, this), nullptr);
        strcpy(logic_.endpointId, "ep-1");
        // With status 2 the manager counts as active and a road gets through its link without
        // being signalled. Tests that need the road to wait set it to 0 before starting.
        logic_.managerStatus = 2;
        // The connection path and the password are reached without the AppLogic object, so they
        // outlive a test and would otherwise carry over into the next one.
        NorvuClientSoapResetConnectionPath();
        NorvuClientSoapClearPassword();
    }
    // Runs after the test body, also when an ASSERT ended it early. The wait hook goes first
    // because its context may be a local of that body, and the harness is stopped before the
    // layers it was started on are taken down in reverse order.
    void TearDown() override {
        NorvuClientSoapSetWaitHook(nullptr, nullptr);
        AppWpadSetDiscovery(nullptr, nullptr);
        NorvuClientSoapClearPassword();
        harness_.Stop();
        AppWsoapClientUseHttpStack(nullptr);
        AppWpadUninitialize();
        AppWsoapClientUninitialize();
        ZetThreadUninitialize();
    }
    static void OutEvent(uint32_t event, const void *parameter, uint32_t size, void *self) {
        const auto *p = static_cast<const uint8_t *>(parameter);
        auto *me = static_cast<LoginRoad *>(self);
        // The callback runs on the road's thread while the test thread may be starting a second
        // road or reading the list, so additions to out_ are made under the lock.
        std::lock_guard<std::mutex> lock(me->lock_);
        me->out_.push_back({event, std::vector<uint8_t>(p, p + size)});
        // The state is changed inside the callback, before the road regains control, so the road
        // finds itself abandoned at a fixed point and not at one that depends on timing.
        if (event == NORVU_CLIENT_OUT_EVENT_LOGIN && me->abandonOnLogin_)
            me->logic_.signInState = 0;
    }
    // Hands over a sign-in request, type 8, and returns while the road runs on its own thread;
    // call RunToEnd before looking at results. The portal and credentials travel in the request,
    // so the separate string arguments stay empty.
    void Start(const char *portal) {
        NorvuClientWsoapRequestLogIn request{};
        request.type = 8;
        strcpy(request.portal, portal);
        strcpy(request.userName, "ann");
        strcpy(request.password, "secret-pw");
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &request, sizeof request, "", "", "", nullptr);
    }
    // The portal is reached through "proxy.test:3128".
    void UseProxy() {
        // This text is not the address that gets used: requests carry proxy.test from the
        // discovery callback below. GuestRoadOutcomes blanks the field again for its rows without
        // a proxy.
        strcpy(logic_.webProxyHost, "configured");
        AppWpadSetDiscovery(
            [](void *, const AppWpadWebProxyRequest *, const char *, const char *, AppWpadWebProxy *answer) {
                answer->kind = APP_WPAD_KIND_PROXY;
                strcpy(answer->proxyHost, "proxy.test");
                strcpy(answer->proxyPort, "3128");
                return ZET_TRUE;
            },
            nullptr);
    }
    // A guest link, type 53, carries a room key and a display name but no user name or password.
    // Here the portal is passed both in the request and as an argument.
    void StartGuest(const char *portal) {
        NorvuClientWsoapRequestGuestLink request{};
        request.type = 53;
        strcpy(request.portal, portal);
        strcpy(request.roomKey, "rk-1");
        strcpy(request.guestName, "Visitor");
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &request, sizeof request, portal, "", "", nullptr);
    }
    // Events posted until the road's "SOAP thread end", which is handled as the event thread would.
    std::vector<uint32_t> RunToEnd(int ends = 1) {
        std::vector<uint32_t> posted;
        for (;;) {
            AppLogicEvent event;
            // The wait is bounded so that a road which hangs turns into a failure showing the
            // captured log. ADD_FAILURE is used because the ASSERT macros cannot return from a
            // function with a result.
            if (!harness_.Wait(&event, 30LL * 1000000000LL)) {
                std::string seen;
                for (const ZetLogCapture::Entry &entry : log_.entries())
                    seen += entry.message + "\n";
                ADD_FAILURE() << "no end; log:\n" << seen;
                return posted;
            }
            posted.push_back(event.type);
            // Worked out before the event is released, as the flag is needed afterwards. The job
            // behind the end event is destructed first, while the event still carries the pointer
            // to it.
            const bool end = event.type == APP_INTERNALEVENT_WSOAPTHREADEND;
            if (end)
                NorvuClientSoapRequestDestruct(static_cast<const NorvuClientWsoapJob *>(event.parameter));
            AppLogicEventRelease(&logic_, &event);
            if (end && --ends == 0)
                return posted;
        }
    }
    // Takes no lock itself. Call it once the roads have ended, or hold lock_ around it as
    // SecondRoadWaitsForTheFirst does.
    std::vector<uint32_t> OutNumbers() {
        std::vector<uint32_t> numbers;
        for (const RoadEvent &e : out_)
            numbers.push_back(e.event);
        return numbers;
    }
    // The out-events of `number`; `Out` the first of them.
    std::vector<const RoadEvent *> All(uint32_t number) {
        // The pointers lead into out_ and become invalid when it grows or is cleared, so use them
        // before the next Start.
        std::vector<const RoadEvent *> all;
        for (const RoadEvent &e : out_)
            if (e.event == number)
                all.push_back(&e);
        return all;
    }
    const RoadEvent &Out(uint32_t number) {
        for (const RoadEvent &e : out_)
            if (e.event == number)
                return e;
        static const RoadEvent none{0, std::vector<uint8_t>(4, 0xff)};
        ADD_FAILURE() << "no out-event " << number;
        return none;
    }

    // Declared first, so it already captures while the other members are built and SetUp runs, and
    // is destroyed after them.
    ZetLogCapture log_{"all"};
    ZetTestAllocator allocator_;
    AppLogic logic_;
    AppLogicHarness harness_;
    FakeHttp fake_;
    std::mutex lock_;
    std::vector<RoadEvent> out_;
    // Read on the road's thread in OutEvent, so set it before the road is started.
    bool abandonOnLogin_ = false;
};

TEST_F(LoginRoad, BareHostSignsInAndMovesToHttpsBeforeThePassword) {
    // The answers are used up in order, one per request: version, log-in, user name, link.
    fake_.script = {RoadVersion("3.0.1"), RoadLogIn(), RoadUserName(), RoadLink()};
    Start("portal.test");
    const std::vector<uint32_t> posted = RunToEnd();
    ASSERT_EQ(fake_.requests.size(), 4u);
    // The version goes over http without credentials; the log-in waits for https.
    EXPECT_EQ(fake_.requests[0].url.rfind("http://portal.test/services/NorvuPortalUserService", 0), 0u)
        << fake_.requests[0].url;
    EXPECT_EQ(fake_.Property(0, "Password"), "");
    EXPECT_EQ(fake_.requests[1].url.rfind("https://portal.test/services/v1_1/NorvuPortalUserService", 0), 0u)
        << fake_.requests[1].url;
    // The password appears with the first https request. The change of scheme lies between
    // requests 0 and 1, with no redirect from the portal.
    EXPECT_EQ(fake_.Property(1, "Password"), "secret-pw");
    EXPECT_NE(fake_.requests[1].body.find("ClientType"), std::string::npos) << fake_.requests[1].body;
    // The request status comes first since it tells the page of the move to https; roads that
    // start on https do not send it. Its word names the step that moved, 0 for the log-in here and
    // 1 for the version in SchemeMovesOnRedirectAndOnSilence.
    const std::vector<uint32_t> expected = {NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_REQUEST_STATUS,
                                            NORVU_CLIENT_OUT_EVENT_LOGIN, NORVU_CLIENT_OUT_EVENT_LINKED,
                                            NORVU_CLIENT_OUT_EVENT_SIGNED_IN};
    EXPECT_EQ(OutNumbers(), expected);
    EXPECT_EQ(Out(NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_REQUEST_STATUS).Word(), 0u);
    EXPECT_EQ(Out(NORVU_CLIENT_OUT_EVENT_LOGIN).Word(), 0u);
    EXPECT_EQ(Out(NORVU_CLIENT_OUT_EVENT_LINKED).Word(), 0u);
    // The whole list is compared, so an extra event or a changed order fails too. The thread end
    // has to be last, because the job is destructed on it.
    const std::vector<uint32_t> events = {APP_INTERNALEVENT_SELF_ACCOUNT_DATA, APP_INTERNALEVENT_USER_SIGNED_IN,
                                          APP_INTERNALEVENT_UPDATE_PORTAL_HISTORY,
                                          APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS,
                                          APP_INTERNALEVENT_WSOAPTHREADEND};
    EXPECT_EQ(posted, events);
    EXPECT_EQ(logic_.signInState.load(), 1u);
    // The capture takes all levels, so this covers debug output of the entire road as well.
    for (const ZetLogCapture::Entry &entry : log_.entries())
        EXPECT_EQ(entry.message.find("secret-pw"), std::string::npos) << entry.message;
}

// The portal answers 401 to the version request, which makes the road repeat it with the password.
// With the setting off, the repeat goes to https; with it on, it stays on http. Both passes share
// one fixture, so the second also shows that the password left from the first is not sent unasked.
TEST_F(LoginRoad, PasswordOverHttpOnlyWithTheSetting) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        fake_.requests.clear();
        out_.clear();
        logic_.passwordOverHttp = allowed ? 1 : 0;
        fake_.script = {{401, 0, "", ""}, RoadVersion("2.1.0"), RoadLogIn(), RoadUserName(), RoadLink()};
        Start("http://portal.test");
        RunToEnd();
        ASSERT_EQ(fake_.requests.size(), 5u);
        EXPECT_EQ(fake_.Property(0, "Password"), "");
        const std::string scheme = allowed ? "http://" : "https://";
        EXPECT_EQ(fake_.requests[1].url.rfind(scheme + "portal.test/services/NorvuPortalUserService", 0), 0u)
            << fake_.requests[1].url;
        EXPECT_EQ(fake_.Property(1, "Password"), "secret-pw");
        // 2.1 keeps the plain path and an untyped log-in.
        EXPECT_EQ(fake_.requests[2].body.find("ClientType"), std::string::npos);
        // Looks at all requests and not just the repeat: with the setting off, one sent over http
        // must not carry the password, at whatever step it occurs.
        for (size_t i = 0; i < fake_.requests.size(); ++i)
            if (fake_.requests[i].url.rfind("http://", 0) == 0 && !allowed) {
                EXPECT_EQ(fake_.Property(i, "Password"), "") << i;
            }
    }
}

// The portal accepts the link but the manager status stays 0. The page still gets one linked
// event, carrying NOT_LINKED, then a sign-out; the manager client is told to stop and the portal
// is kept out of the history.
TEST_F(LoginRoad, EndpointNeverActiveReportsNotLinked) {
    logic_.managerStatus = 0;
    // Both waits end at once: the manager never reports the endpoint.
    ZetSemaphoreRelease(&logic_.signInSignal);
    ZetSemaphoreRelease(&logic_.signInSignal);
    fake_.script = {RoadVersion("2.1.0"), RoadLogIn(), RoadUserName(), RoadLink()};
    Start("https://portal.test");
    const std::vector<uint32_t> posted = RunToEnd();
    const std::vector<uint32_t> expected = {NORVU_CLIENT_OUT_EVENT_LOGIN, NORVU_CLIENT_OUT_EVENT_LINKED,
                                            NORVU_CLIENT_OUT_EVENT_SIGNED_OUT};
    EXPECT_EQ(OutNumbers(), expected);
    EXPECT_EQ(Out(NORVU_CLIENT_OUT_EVENT_LINKED).Word(), NORVU_CLIENT_SOAP_NOT_LINKED);
    // The braces give the constant the element type of the posted list, so std::find compares like
    // with like.
    EXPECT_NE(std::find(posted.begin(), posted.end(), uint32_t{NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_EMCP}), posted.end());
    EXPECT_EQ(std::find(posted.begin(), posted.end(), uint32_t{APP_INTERNALEVENT_UPDATE_PORTAL_HISTORY}),
              posted.end());
}

TEST_F(LoginRoad, UntrustedAuthorityEndsOnceAndHandsThePinOver) {
    // No script is set here, so this one answer serves whatever is asked. A repeated attempt would
    // get it again and show up in the request count below.
    fake_.answer = {0, 60, "", ""};
    fake_.peerKeyPin = "key-of-the-portal";
    Start("https://portal.test");
    RunToEnd();
    EXPECT_EQ(fake_.requests.size(), 1u);
    const std::vector<uint32_t> expected = {NORVU_CLIENT_OUT_EVENT_LINKED, NORVU_CLIENT_OUT_EVENT_SIGNED_OUT};
    EXPECT_EQ(OutNumbers(), expected);
    // The transport error reaches the page unchanged, and no log-in event precedes it because the
    // version request already failed.
    EXPECT_EQ(Out(NORVU_CLIENT_OUT_EVENT_LINKED).Word(), 60u);
    char pin[128];
    // The refused key is kept in the application logic, where it can still be read after the road
    // has ended.
    AppLogicGetRefusedPortalKey(&logic_, pin, sizeof pin);
    EXPECT_STREQ(pin, "key-of-the-portal");
}

// Giving up before the link request differs from giving up during the wait: the page is still
// told, with ABANDONED in the linked event and a sign-out, and the manager client is stopped.
// Version, log-in and user name account for the three requests. The state returns to 1, ready for
// another road.
TEST_F(LoginRoad, AbandonedBeforeLinkingReports2003) {
    abandonOnLogin_ = true; // the application logic gives up as the page hears of the log-in
    fake_.script = {RoadVersion("2.1.0"), RoadLogIn(), RoadUserName(), RoadLink()};
    Start("https://portal.test");
    const std::vector<uint32_t> posted = RunToEnd();
    EXPECT_EQ(fake_.requests.size(), 3u); // no link
    const std::vector<uint32_t> expected = {NORVU_CLIENT_OUT_EVENT_LOGIN, NORVU_CLIENT_OUT_EVENT_LINKED,
                                            NORVU_CLIENT_OUT_EVENT_SIGNED_OUT};
    EXPECT_EQ(OutNumbers(), expected);
    EXPECT_EQ(Out(NORVU_CLIENT_OUT_EVENT_LINKED).Word(), NORVU_CLIENT_SOAP_ABANDONED);
    EXPECT_NE(std::find(posted.begin(), posted.end(), uint32_t{NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_EMCP}), posted.end());
    EXPECT_EQ(logic_.signInState.load(), 1u);
}

// When the first request fails through the proxy, the road repeats it once without one. If the
// direct try fails too, the page hears of the proxy's error and the path stays PROXY; if it
// succeeds, the remaining requests follow and the path becomes DIRECT.
TEST_F(LoginRoad, ProxyFailuresAreTriedDirectlyOnce) {
    struct Case {
        const char *what;
        std::vector<FakeHttpAnswer> script;
        uint32_t login;          // OutEventLogin's error
        const char *portalUri;   // OutEventLogin's portal
        uint32_t pathAfter;
    } cases[] = {
        // The proxy wants credentials and the direct way finds no portal: the page hears of the proxy.
        {"407 both ways", {{407, 0, "", ""}, {407, 0, "", ""}}, 407, "proxy.test", NORVU_CLIENT_SOAP_PATH_PROXY},
        {"direct retry succeeds",
         {{503, 0, "", ""}, RoadVersion("2.1.0"), RoadLogIn(), RoadUserName(), RoadLink()},
         0, "https://portal.test/services/", NORVU_CLIENT_SOAP_PATH_DIRECT},
    };
    UseProxy();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A path or a discovery answer remembered from the previous row would decide how this one
        // connects, so both are cleared before the road starts.
        NorvuClientSoapResetConnectionPath();
        AppWpadClearCache();
        fake_.requests.clear();
        out_.clear();
        fake_.script.assign(c.script.begin(), c.script.end());
        Start("https://portal.test");
        RunToEnd();
        // Fatal on purpose, as the next two lines index the first and second request.
        ASSERT_GE(fake_.requests.size(), 2u);
        EXPECT_EQ(fake_.Property(0, "WebProxyAddress"), "proxy.test");
        EXPECT_EQ(fake_.Property(1, "WebProxyAddress"), "<absent>");
        const RoadEvent &login = Out(NORVU_CLIENT_OUT_EVENT_LOGIN);
        // The size is checked before the bytes are copied, so a record of another layout fails
        // here and is not misread.
        ASSERT_EQ(login.record.size(), sizeof(NorvuClientOutEventLogin));
        NorvuClientOutEventLogin event;
        memcpy(&event, login.record.data(), sizeof event);
        EXPECT_EQ(event.error, c.login);
        EXPECT_STREQ(event.portalUri, c.portalUri);
        EXPECT_EQ(NorvuClientSoapGetConnectionPath(), c.pathAfter);
        // Two attempts must still end in a single linked event, or the page would see the outcome
        // twice.
        EXPECT_EQ(All(NORVU_CLIENT_OUT_EVENT_LINKED).size(), 1u);
    }
}

// Two ways from http to https. A redirect of the version request moves at once: request 0 on http,
// the rest on https, step 1. A log-in answered with 408 is repeated on https: requests 0 and 1 on
// http, the rest on https, step 0.
TEST_F(LoginRoad, SchemeMovesOnRedirectAndOnSilence) {
    struct Case {
        const char *what;
        uint32_t passwordOverHttp;
        std::vector<FakeHttpAnswer> script;
        uint32_t step; // the one 202000 sent
        size_t httpsFrom; // the first request that goes over https
    } cases[] = {
        {"version redirected to https",
         0,
         {{302, 0, "", "https://portal.test/services/NorvuPortalUserService"}, RoadVersion("2.1.0"), RoadLogIn(),
          RoadUserName(), RoadLink()},
         1,
         1},
        {"log-in unanswered over http",
         1,
         {RoadVersion("2.1.0"), {408, 0, "", ""}, RoadLogIn(), RoadUserName(), RoadLink()},
         0,
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_.requests.clear();
        out_.clear();
        // The second row needs the setting on. With it off, the log-in would go to https before
        // being sent, and there would be no unanswered log-in over http to react to.
        logic_.passwordOverHttp = c.passwordOverHttp;
        fake_.script.assign(c.script.begin(), c.script.end());
        Start("http://portal.test");
        RunToEnd();
        ASSERT_EQ(fake_.requests.size(), c.script.size());
        for (size_t i = 0; i < fake_.requests.size(); ++i)
            EXPECT_EQ(fake_.requests[i].url.rfind(i < c.httpsFrom ? "http://portal.test/services/"
                                                                  : "https://portal.test/services/",
                                                  0),
                      0u)
                << i << " " << fake_.requests[i].url;
        const std::vector<uint32_t> expected = {NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_REQUEST_STATUS,
                                                NORVU_CLIENT_OUT_EVENT_LOGIN, NORVU_CLIENT_OUT_EVENT_LINKED,
                                                NORVU_CLIENT_OUT_EVENT_SIGNED_IN};
        EXPECT_EQ(OutNumbers(), expected);
        EXPECT_EQ(Out(NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_REQUEST_STATUS).Word(), c.step);
    }
}

// Stands in for the application logic giving the log-in up while the road waits for the link.
void GiveUpWhileWaiting(AppLogic *logic, uint32_t, void *) {
    // Both words are written before the semaphore is released, so the woken road finds the
    // decision in place. The release is counted, so it also works when the road has not begun to
    // block yet.
    logic->signInState = 0;
    logic->waitWord = 2;
    ZetSemaphoreRelease(&logic->signInSignal);
}

TEST_F(LoginRoad, AbandonedWhileWaitingReportsNothing) {
    // Without this the manager would count as active, the road would not wait, and the hook would
    // not be called.
    logic_.managerStatus = 0;
    NorvuClientSoapSetWaitHook(GiveUpWhileWaiting, nullptr);
    fake_.script = {RoadVersion("2.1.0"), RoadLogIn(), RoadUserName(), RoadLink()};
    Start("https://portal.test");
    const std::vector<uint32_t> posted = RunToEnd();
    // Once given up during the wait, the road sends the page nothing more after the log-in: no
    // linked event, no sign-out. It does not stop the manager client either and only posts
    // USER_SIGNED_OUT to the event thread.
    const std::vector<uint32_t> expected = {NORVU_CLIENT_OUT_EVENT_LOGIN};
    EXPECT_EQ(OutNumbers(), expected);
    EXPECT_EQ(std::find(posted.begin(), posted.end(), uint32_t{NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_EMCP}), posted.end());
    EXPECT_NE(std::find(posted.begin(), posted.end(), uint32_t{APP_INTERNALEVENT_USER_SIGNED_OUT}), posted.end());
    EXPECT_EQ(logic_.signInState.load(), 1u);
}

// A second road started while the first waits for its link runs once the first gives up.
struct SecondRoad {
    std::mutex lock;
    std::condition_variable changed;
    // Remembers that the hook has run. Without it, a notification sent before the test starts
    // waiting would be lost, and a spurious wake-up would pass for the real one.
    bool waiting = false;
};

TEST_F(LoginRoad, SecondRoadWaitsForTheFirst) {
    SecondRoad second;
    logic_.managerStatus = 0;
    // This hook only reports that the road has reached its wait; it does not release the signal,
    // so the first road stays there until the test lets it go.
    NorvuClientSoapSetWaitHook(
        [](AppLogic *, uint32_t, void *context) {
            auto *s = static_cast<SecondRoad *>(context);
            std::lock_guard<std::mutex> guard(s->lock);
            s->waiting = true;
            s->changed.notify_all();
        },
        &second);
    // Two complete roads, four answers each. The first four are used up before the first road
    // waits, so a second road running too early would show in the order of the out-events.
    fake_.script = {RoadVersion("2.1.0"), RoadLogIn(), RoadUserName(), RoadLink(),
                    RoadVersion("2.1.0"), RoadLogIn(), RoadUserName(), RoadLink()};
    Start("https://portal.test");
    {
        std::unique_lock<std::mutex> guard(second.lock);
        second.changed.wait(guard, [&] { return second.waiting; });
    }
    Start("https://portal.test");
    // The application logic gives the first road up; the manager is active for the second.
    logic_.managerStatus = 2;
    // The manager status is raised before the release so that the second road finds it active and
    // does not wait. The first road still gives up, because the 2 in this word tells it to
    // although the manager is active by then.
    logic_.waitWord = 2;
    ZetSemaphoreRelease(&logic_.signInSignal);
    // Pumps until two thread ends have been seen, one for each road.
    RunToEnd(2);
    EXPECT_EQ(fake_.requests.size(), 8u);
    // The first road contributes only the first log-in event; the second log-in, the linked event
    // and the sign-in belong to the second road.
    const std::vector<uint32_t> expected = {NORVU_CLIENT_OUT_EVENT_LOGIN, NORVU_CLIENT_OUT_EVENT_LOGIN,
                                            NORVU_CLIENT_OUT_EVENT_LINKED, NORVU_CLIENT_OUT_EVENT_SIGNED_IN};
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_EQ(OutNumbers(), expected);
}

// The answer brings the guest's own account, manager and portal along. Its manager address has no
// transport part, so by the rules tested above TLS is off for it.
FakeHttpAnswer GuestLogIn() {
    return {200, 0,
            SoapAnswer("LogInAsGuestResponse", "<guestID>9</guestID><isLocked>false</isLocked><hasPin>false</hasPin>"
                                               "<nmaddress>nm-1@mgr.test</nmaddress><un>guest9</un><pak>key</pak>"
                                               "<portal>https://portal.test/</portal><portalVersion>2.1.0"
                                               "</portalVersion>"),
            ""};
}
// The HTTP status is 200 whatever the text, so only the content of the OK element tells acceptance
// from refusal, as with "Locked" in the table below.
FakeHttpAnswer GuestOk(const char *element, const char *ok) {
    return {200, 0, SoapAnswer(element, std::string("<OK>") + ok + "</OK>"), ""};
}

// Runs the guest road through success, refusal, redirect, silence and abandonment, and compares
// the out-events, the final state and the manager stops. A room that refuses the guest does not
// undo the link: linked stays 0 and the guest is signed in, and the refusal shows only in the last
// guest-link event.
TEST_F(LoginRoad, GuestRoadOutcomes) {
    const uint32_t kLogin = NORVU_CLIENT_OUT_EVENT_LOGIN, kGuest = NORVU_CLIENT_OUT_EVENT_GUEST_LINK,
                   kLinked = NORVU_CLIENT_OUT_EVENT_LINKED, kIn = NORVU_CLIENT_OUT_EVENT_SIGNED_IN,
                   kOut = NORVU_CLIENT_OUT_EVENT_SIGNED_OUT, kAnswer = NORVU_CLIENT_WSOAP_OUT_EVENT;
    const FakeHttpAnswer version = RoadVersion("2.1.0"), link = GuestOk("LinkEndpointToGuestResponse", "OK"),
                         joined = GuestOk("GuestJoinConferenceResponse", "OK");
    struct Case {
        const char *what, *portal;
        bool proxy, abandon;
        std::vector<FakeHttpAnswer> script;
        std::vector<uint32_t> out;
        uint32_t linked; // OutEventLinked's error
        // The state tells how far the road got: 6 once the guest is linked, even if the room then
        // refuses, 1 when it fails before that, and 5 when it is abandoned.
        uint32_t state, error; // the last guest-link out-event
        const char *secondUrl; // the second request's address; null: not checked
    } cases[] = {
        {"joined", "https://portal.test", false, false, {version, GuestLogIn(), link, joined},
         {kLogin, kGuest, kGuest, kGuest, kGuest, kLinked, kIn}, 0, 6, 0, nullptr},
        {"room refuses the guest", "https://portal.test", false, false,
         {version, GuestLogIn(), link, GuestOk("GuestJoinConferenceResponse", "Locked")},
         {kLogin, kGuest, kGuest, kGuest, kAnswer, kLinked, kIn, kGuest}, 0, 6, NORVU_CLIENT_SOAP_GUEST_JOIN_NOT_OK,
         nullptr},
        {"redirected to https", "http://portal.test", false, false,
         {{302, 0, "", "https://portal.test/services/NorvuPortalGuestService"}, version, GuestLogIn(), link, joined},
         {kLogin, kGuest, kGuest, kGuest, kGuest, kLinked, kIn}, 0, 6, 0, "https://portal.test/services/"},
        {"redirected elsewhere", "http://portal.test", false, false,
         {{302, 0, "", "https://other.test/services/"}}, {kLinked, kOut, kGuest}, 302, 1, 302, nullptr},
        {"silent through the proxy", "http://portal.test", true, false,
         {{0, 28, "", ""}, version, GuestLogIn(), link, joined},
         {kLogin, kGuest, kGuest, kGuest, kGuest, kLinked, kIn}, 0, 6, 0, "https://portal.test/services/"},
        {"silent over https", "https://portal.test", false, false, {{0, 28, "", ""}}, {kLinked, kOut, kGuest}, 28, 1,
         28, nullptr},
        {"wrong room key", "https://portal.test", false, false, {version, {401, 0, "", ""}},
         {kLogin, kLinked, kOut, kGuest}, 401, 1, 401, nullptr},
        {"abandoned", "https://portal.test", false, true, {version, GuestLogIn(), link, joined},
         {kLogin, kGuest, kLinked, kOut, kGuest}, NORVU_CLIENT_SOAP_ABANDONED, 5, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // UseProxy leaves its mark on the shared fixture, so the field is emptied before each row
        // and filled again only where the row asks for a proxy.
        logic_.webProxyHost[0] = '\0';
        AppWpadClearCache();
        if (c.proxy)
            UseProxy();
        fake_.requests.clear();
        out_.clear();
        abandonOnLogin_ = c.abandon;
        logic_.signInState = 1;
        // Rows that end before waiting leave their release unused. Draining with a zero timeout
        // brings the count to nothing, so the release below is the only one this row can consume.
        while (ZetSemaphoreWait(&logic_.signInSignal, 0)) {
        }
        ZetSemaphoreRelease(&logic_.signInSignal); // the manager reports the guest's endpoint at once
        fake_.script.assign(c.script.begin(), c.script.end());
        StartGuest(c.portal);
        const std::vector<uint32_t> posted = RunToEnd();
        EXPECT_EQ(OutNumbers(), c.out);
        EXPECT_EQ(Out(kLinked).Word(), c.linked);
        const std::vector<const RoadEvent *> guest = All(kGuest);
        // Must be fatal, because calling back() on an empty list below would be undefined.
        ASSERT_FALSE(guest.empty());
        NorvuClientOutEventGuestLink last;
        ASSERT_EQ(guest.back()->record.size(), sizeof last);
        memcpy(&last, guest.back()->record.data(), sizeof last);
        EXPECT_EQ(last.state, c.state);
        EXPECT_EQ(last.error, c.error);
        if (c.secondUrl != nullptr) {
            ASSERT_GE(fake_.requests.size(), 2u);
            EXPECT_EQ(fake_.requests[1].url.rfind(c.secondUrl, 0), 0u) << fake_.requests[1].url;
            // Where a second address is given, the repeat must also go without a proxy. In the
            // "silent through the proxy" row this means that the proxy is dropped and the scheme
            // changes to https in the same step.
            EXPECT_EQ(fake_.Property(1, "WebProxyAddress"), "<absent>");
        }
        if (c.proxy) {
            EXPECT_EQ(fake_.Property(0, "WebProxyAddress"), "proxy.test");
            // The guest's path is its own.
            EXPECT_EQ(NorvuClientSoapGetConnectionPath(), uint32_t{NORVU_CLIENT_SOAP_PATH_NONE});
        }
        // The manager client is stopped first, and again whenever the guest is not in.
        const size_t stops =
            std::count(posted.begin(), posted.end(), uint32_t{NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_EMCP});
        // The two counts separate the outcomes: one stop when linked is 0, and a second when the
        // road reports an error or was abandoned.
        EXPECT_EQ(stops, c.linked == 0 ? 1u : 2u);
        EXPECT_EQ(logic_.signInState.load(), 1u);
    }
}

// Joining a room by its key as a signed-in user takes at most two requests, the lookup of the room
// and the join. The result goes out twice, as the answer to the request and as a guest-link event,
// except that an abandoned road sends only the latter.
TEST_F(LoginRoad, RoomKeyJoinOutcomes) {
    // Left without its closing tag so that the variant with a PIN can add a RoomMode element
    // inside the same entity.
    const std::string room = "<Entity><entityID>room-7</entityID><EntityType>Room</EntityType><displayName>R"
                             "</displayName><extension>7001</extension><description/>";
    const FakeHttpAnswer open = {200, 0, SoapAnswer("GetEntityByRoomKeyResponse", room + "</Entity>"), ""};
    const FakeHttpAnswer withPin = {
        200, 0,
        SoapAnswer("GetEntityByRoomKeyResponse",
                   room + "<RoomMode><isLocked>false</isLocked><hasPIN>true</hasPIN></RoomMode></Entity>"),
        ""};
    const FakeHttpAnswer joined = {200, 0, SoapAnswer("JoinConferenceResponse", "<OK>OK</OK>"), ""};
    struct Case {
        const char *what, *pin;
        bool abandoned;
        std::vector<FakeHttpAnswer> script;
        size_t requests;
        bool answered; // out-event 200900 sent
        // State 6 means the join was attempted, even when it was refused with 403. State 4 means
        // the road stopped at the lookup, for a missing room or a missing PIN, and 5 that it was
        // abandoned.
        uint32_t state, error;
    } cases[] = {
        {"open room", "", false, {open, joined}, 2, true, 6, 0},
        {"PIN given", "4321", false, {withPin, joined}, 2, true, 6, 0},
        {"PIN missing", "", false, {withPin}, 1, true, 4, NORVU_CLIENT_SOAP_ROOM_NEEDS_PIN},
        {"no such room", "", false, {{404, 0, "", ""}}, 1, true, 4, 404},
        {"join refused", "", false, {open, {403, 0, "", ""}}, 2, true, 6, 403},
        {"abandoned", "", true, {open}, 1, false, 5, 0},
    };
    // The request filled in below has no password set, so one is stored beforehand; TearDown
    // clears it.
    NorvuClientSoapSetPassword("pw");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_.requests.clear();
        out_.clear();
        // State 0 makes the road count as abandoned from the start. The lookup is still sent, but
        // no join follows it and the request gets no answer.
        logic_.signInState = c.abandoned ? 0 : 1;
        fake_.script.assign(c.script.begin(), c.script.end());
        NorvuClientWsoapRequestRoomLink request{};
        request.type = 54;
        request.requestId = 31;
        strcpy(request.roomKey, "rk-1");
        strcpy(request.pin, c.pin);
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &request, sizeof request, "https://portal.test/services/",
                                                "ann", "", nullptr);
        RunToEnd();
        ASSERT_EQ(fake_.requests.size(), c.requests);
        // A PIN that was given has to reach the portal in the join request, not merely satisfy the
        // local check.
        if (c.requests == 2 && c.pin[0] != '\0') {
            EXPECT_NE(fake_.requests[1].body.find(c.pin), std::string::npos);
        }
        const std::vector<const RoadEvent *> answers = All(NORVU_CLIENT_WSOAP_OUT_EVENT);
        ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            NorvuClientWsoapResponseWord answer;
            ASSERT_EQ(answers[0]->record.size(), sizeof answer);
            memcpy(&answer, answers[0]->record.data(), sizeof answer);
            // The answer repeats the type and id of the request, which lets the page match it to
            // what it asked.
            EXPECT_EQ(answer.head.typeRequest, 54u);
            EXPECT_EQ(answer.head.requestId, 31u);
            // A missing PIN is found by the road itself after a successful lookup. The answer
            // carries 500 for it, while the guest-link event names the reason as ROOM_NEEDS_PIN.
            if (c.error == NORVU_CLIENT_SOAP_ROOM_NEEDS_PIN) {
                EXPECT_EQ(answer.result, 500u);
            }
        }
        const std::vector<const RoadEvent *> guest = All(NORVU_CLIENT_OUT_EVENT_GUEST_LINK);
        // One event per row, the abandoned one included, so the page can rely on it to learn that
        // the attempt is over.
        ASSERT_EQ(guest.size(), 1u);
        NorvuClientOutEventGuestLink event;
        memcpy(&event, guest[0]->record.data(), sizeof event);
        EXPECT_EQ(event.state, c.state);
        EXPECT_EQ(event.error, c.error);
    }
}

} // namespace
