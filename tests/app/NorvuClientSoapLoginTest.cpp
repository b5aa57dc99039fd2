// The sign-in road on the fake HTTP stack: the address rules as tables, then
// whole roads with scripted portal answers, read back from what reached the
// portal, the page (out-events) and the event thread (posted events).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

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
    ZetLogCapture log("all");
    for (const Case &c : cases) {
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
        EXPECT_EQ(record.namedProxy, c.proxy != 0 ? 1u : 0u) << c.manager;
        EXPECT_STREQ(c.proxy == 1 ? record.relayProxyHost : record.reverseProxyHost, c.proxyHost) << c.manager;
        EXPECT_STREQ(c.proxy == 1 ? record.relayProxyPort : record.reverseProxyPort, c.proxyPort) << c.manager;
    }
}

const char kRoadEntity[] = "<Entity><entityID>me-9</entityID><EntityType>Member</EntityType><displayName>Ann"
                           "</displayName><extension>7001</extension><description/></Entity>";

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

struct RoadEvent {
    uint32_t event;
    std::vector<uint8_t> record;
    uint32_t Word() const {
        uint32_t w = 0;
        memcpy(&w, record.data(), sizeof w);
        return w;
    }
};

class LoginRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetThreadInitialize());
        ASSERT_TRUE(AppWsoapClientInitialize());
        AppWpadInitialize();
        AppWpadClearCache();
        AppWsoapClientUseHttpStack(fake_.stack());
        ASSERT_NE(AppLogicConstruct(&logic_, allocator_, OutEvent, this), nullptr);
        strcpy(logic_.endpointId, "ep-1");
        logic_.managerStatus = 2;
        NorvuClientSoapResetConnectionPath();
        NorvuClientSoapClearPassword();
    }
    void TearDown() override {
        NorvuClientSoapClearPassword();
        AppLogicDestruct(&logic_);
        AppWsoapClientUseHttpStack(nullptr);
        AppWpadUninitialize();
        AppWsoapClientUninitialize();
        ZetThreadUninitialize();
    }
    static void OutEvent(uint32_t event, const void *parameter, uint32_t size, void *self) {
        const auto *p = static_cast<const uint8_t *>(parameter);
        auto *me = static_cast<LoginRoad *>(self);
        std::lock_guard<std::mutex> lock(me->lock_);
        me->out_.push_back({event, std::vector<uint8_t>(p, p + size)});
        if (event == NORVU_CLIENT_OUT_EVENT_LOGIN && me->abandonOnLogin_)
            me->logic_.signInState = 0;
    }
    void Start(const char *portal) {
        NorvuClientWsoapRequestLogIn request{};
        request.type = 8;
        strcpy(request.portal, portal);
        strcpy(request.userName, "ann");
        strcpy(request.password, "secret-pw");
        NorvuClientSoapInterfaceMakeSoapRequest(&logic_, &request, sizeof request, "", "", "", nullptr);
    }
    // Events posted until the road's "SOAP thread end", which is handled as the event thread would.
    std::vector<uint32_t> RunToEnd() {
        std::vector<uint32_t> posted;
        for (;;) {
            AppLogicEvent event;
            if (!AppLogicWaitEvent(&logic_, &event, 30LL * 1000000000LL)) {
                std::string seen;
                for (const ZetLogCapture::Entry &entry : log_.entries())
                    seen += entry.message + "\n";
                ADD_FAILURE() << "no end; log:\n" << seen;
                return posted;
            }
            posted.push_back(event.event);
            const bool end = event.event == APP_INTERNALEVENT_WSOAPTHREADEND;
            if (end)
                NorvuClientSoapRequestDestruct(static_cast<const NorvuClientWsoapJob *>(event.parameter));
            AppLogicEventRelease(&logic_, &event);
            if (end)
                return posted;
        }
    }
    std::vector<uint32_t> OutNumbers() {
        std::vector<uint32_t> numbers;
        for (const RoadEvent &e : out_)
            numbers.push_back(e.event);
        return numbers;
    }
    const RoadEvent &Out(uint32_t number) {
        for (const RoadEvent &e : out_)
            if (e.event == number)
                return e;
        static const RoadEvent none{0, std::vector<uint8_t>(4, 0xff)};
        ADD_FAILURE() << "no out-event " << number;
        return none;
    }

    ZetLogCapture log_{"all"};
    ZetTestAllocator allocator_;
    AppLogic logic_;
    FakeHttp fake_;
    std::mutex lock_;
    std::vector<RoadEvent> out_;
    bool abandonOnLogin_ = false;
};

TEST_F(LoginRoad, BareHostSignsInAndMovesToHttpsBeforeThePassword) {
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
    EXPECT_EQ(fake_.Property(1, "Password"), "secret-pw");
    EXPECT_NE(fake_.requests[1].body.find("ClientType"), std::string::npos) << fake_.requests[1].body;
    const std::vector<uint32_t> expected = {NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_REQUEST_STATUS,
                                            NORVU_CLIENT_OUT_EVENT_LOGIN, NORVU_CLIENT_OUT_EVENT_LINKED,
                                            NORVU_CLIENT_OUT_EVENT_SIGNED_IN};
    EXPECT_EQ(OutNumbers(), expected);
    EXPECT_EQ(Out(NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_REQUEST_STATUS).Word(), 0u);
    EXPECT_EQ(Out(NORVU_CLIENT_OUT_EVENT_LOGIN).Word(), 0u);
    EXPECT_EQ(Out(NORVU_CLIENT_OUT_EVENT_LINKED).Word(), 0u);
    const std::vector<uint32_t> events = {APP_INTERNALEVENT_SELF_ACCOUNT_DATA, APP_INTERNALEVENT_USER_SIGNED_IN,
                                          APP_INTERNALEVENT_UPDATE_PORTAL_HISTORY,
                                          APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS,
                                          APP_INTERNALEVENT_WSOAPTHREADEND};
    EXPECT_EQ(posted, events);
    EXPECT_EQ(logic_.signInState.load(), 1u);
    for (const ZetLogCapture::Entry &entry : log_.entries())
        EXPECT_EQ(entry.message.find("secret-pw"), std::string::npos) << entry.message;
}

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
        for (size_t i = 0; i < fake_.requests.size(); ++i)
            if (fake_.requests[i].url.rfind("http://", 0) == 0 && !allowed) {
                EXPECT_EQ(fake_.Property(i, "Password"), "") << i;
            }
    }
}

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
    EXPECT_NE(std::find(posted.begin(), posted.end(), uint32_t{NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_EMCP}), posted.end());
    EXPECT_EQ(std::find(posted.begin(), posted.end(), uint32_t{APP_INTERNALEVENT_UPDATE_PORTAL_HISTORY}),
              posted.end());
}

TEST_F(LoginRoad, UntrustedAuthorityEndsOnceAndHandsThePinOver) {
    fake_.answer = {0, 60, "", ""};
    fake_.peerKeyPin = "key-of-the-portal";
    Start("https://portal.test");
    RunToEnd();
    EXPECT_EQ(fake_.requests.size(), 1u);
    const std::vector<uint32_t> expected = {NORVU_CLIENT_OUT_EVENT_LINKED, NORVU_CLIENT_OUT_EVENT_SIGNED_OUT};
    EXPECT_EQ(OutNumbers(), expected);
    EXPECT_EQ(Out(NORVU_CLIENT_OUT_EVENT_LINKED).Word(), 60u);
    char pin[128];
    AppLogicGetRefusedPortalKey(&logic_, pin, sizeof pin);
    EXPECT_STREQ(pin, "key-of-the-portal");
}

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

} // namespace
