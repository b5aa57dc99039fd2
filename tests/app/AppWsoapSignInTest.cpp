// The sign-in, account, join, guest and room-key operations. One table runs
// every request function against the stand-in portal: xmllint checks each
// request against its service's schema, Python reads its elements back, and a
// recording HTTP stack shows the SOAP action each function hands over. The
// answers' handling (proxies, redirects, truncation, features, banners, the
// fault styles and the guest result codes) runs over the recording stack.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AppWsoapPortalExchange.h"
#include "app/AppWsoapSignIn.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Answers the link, account and room-key operations. Later tests compare its id "room-7", name
// "Ann's room" and extension "7001", and expect EntityType Room to become entityType 2, so a
// change here has to be carried over to them.
const char kRoomEntity[] = "<Entity><entityID>room-7</entityID><EntityType>Room</EntityType><displayName>Ann's "
                       "room</displayName><extension>7001</extension><description>d</description></Entity>";

// Secrets that must never reach a log line.
const char kPassword[] = "s3cret-pw";
// The two PINs differ so that a failed log check shows whether the plain join or the one across
// portals wrote the line.
const char kPin[] = "PIN-8642";
const char kIpcPin[] = "PIN-9753";
// This key, the access key and the token arrive in answers, while the password and the PINs are
// supplied by the caller. Between them the log check covers what is written about requests and
// about answers.
const char kPak[] = "PAK-5b1e";
const char kAccessKey[] = "BAK-77c2";
const char kToken[] = "TOKEN-e9d0";

// One record per operation, filled with the input that the table's expected children mirror.
// version, logIn and join serve two rows each, so a changed field affects both.
struct Jobs {
    AppWsoapPortalVersionJob version;
    AppWsoapLogInJob logIn;
    AppWsoapUserNameJob userName;
    AppWsoapLinkEndpointJob link;
    AppWsoapMyAccountJob account;
    AppWsoapLogOutJob logOut;
    AppWsoapJoinConferenceJob join;
    AppWsoapJoinIpcConferenceJob ipc;
    AppWsoapStartMyConferenceJob startMy;
    AppWsoapBrowserAccessKeyJob accessKey;
    AppWsoapAuthTokenJob token;
    AppWsoapPortalFeaturesJob features;
    AppWsoapBannerJob banner;
    AppWsoapGuestLogInJob guestLogIn;
    AppWsoapGuestLinkJob guestLink;
    AppWsoapGuestJoinJob guestJoin;
    AppWsoapRoomKeyJob roomKey;
    Jobs() {
        // Resets the records before the fields are filled. What isn't set below stays as Fresh
        // leaves it, for instance the guest join's PIN, which its table row expects to be sent
        // empty.
        Fresh(&version), Fresh(&logIn), Fresh(&userName), Fresh(&link), Fresh(&account), Fresh(&logOut);
        Fresh(&join), Fresh(&ipc), Fresh(&startMy), Fresh(&accessKey), Fresh(&token), Fresh(&features);
        Fresh(&banner), Fresh(&guestLogIn), Fresh(&guestLink), Fresh(&guestJoin), Fresh(&roomKey);
        // The client types are numbers in the records and letters in the requests: 2 is sent as
        // "W" here and 10 as "I" for the link. The guest link's 11 is sent as the text "ERROR!".
        logIn.clientType = 2;
        strcpy(link.endpointId, "EID-1");
        link.clientType = 10;
        strcpy(join.conferenceId, "conf-1");
        strcpy(join.pin, kPin);
        strcpy(ipc.localPart, "ann");
        strcpy(ipc.domain, "other.example");
        strcpy(ipc.pin, kIpcPin);
        // Negative on purpose: the request has to carry "-5", which a conversion through an
        // unsigned type would turn into a large number.
        token.validityTime = -5;
        strcpy(token.endpointId, "EID-1");
        // The room key holds &, < and >, the guest name double quotes. Both have to be escaped in
        // the request so that reading it back gives the same text.
        strcpy(guestLogIn.roomKey, "k&y<1>");
        strcpy(guestLogIn.guestName, "Guest \"Q\"");
        // The largest 32-bit value. It must be sent as "4294967295"; printed as a signed number it
        // would come out as -1.
        guestLink.guestId = 4294967295u;
        strcpy(guestLink.endpointId, "EID-1");
        strcpy(guestLink.mediaRouterAddress, "10.0.0.1");
        guestLink.clientType = 11;
        guestJoin.guestId = 7;
        strcpy(roomKey.roomKey, "rk");
    }
};

using SignInExchange = PortalExchange<Jobs>;
// References to the shared constants, kept short for the rows below; nothing is copied.
const std::string &kUser = kPortalUser;
const std::string &kGuest = kPortalGuest;
const std::string &kDesktop = kPortalDesktop;

// A row holds, in this order: a label, the call, the WSDL version to set, the schema file, the
// namespace, the request element, its children in order, the SOAP action and the answer.
// RunPortalExchanges takes the rows together with the parameters and the fake stack.
std::vector<SignInExchange> Exchanges() {
    // Shared by both log-in rows, which differ in the request alone: the last argument of
    // AppWsoapLogIn decides whether a ClientType child is sent.
    const std::string logIn = SoapAnswer("LogInResponse", std::string("<pak>") + kPak + "</pak>");
    // The namespace doesn't simply follow the version. Log-out stays in the plain one with "v1_1"
    // set, portal features and banners use the versioned one with none set, and the desktop
    // operations use theirs in both. For the portal version, the service name passed in leads to
    // the user or the guest namespace, and the guest name may have a path after it.
    return {
        {"portal version, user", [](auto *p, Jobs &j) { return AppWsoapGetPortalVersionRequest(p, &j.version, "NorvuPortalUserService"); },
         "v1_1", "AppWsoapUser.xsd", kUser + "/v1_1", "GetPortalVersionRequest", {}, "GetPortalVersionRequest",
         SoapAnswer("GetPortalVersionResponse", "<portalVersion>2.1.3</portalVersion>")},
        {"portal version, guest", [](auto *p, Jobs &j) { return AppWsoapGetPortalVersionRequest(p, &j.version, "NorvuPortalGuestService/x"); },
         "", "AppWsoapGuest.xsd", kGuest, "GetPortalVersionRequest", {}, "GetPortalVersionRequest",
         SoapAnswer("GetPortalVersionResponse", "<portalVersion>2.1.3</portalVersion>")},
        {"log-in", [](auto *p, Jobs &j) { return AppWsoapLogIn(p, &j.logIn, ZET_FALSE); }, "v1_1", "AppWsoapUser.xsd",
         kUser + "/v1_1", "LogInRequest", {}, "logIn", logIn},
        {"log-in with client type", [](auto *p, Jobs &j) { return AppWsoapLogIn(p, &j.logIn, ZET_TRUE); }, "",
         "AppWsoapUser.xsd", kUser, "LogInRequest", {{"ClientType", "W"}}, "logIn", logIn},
        {"user name", [](auto *p, Jobs &j) { return AppWsoapGetUserNameRequest(p, &j.userName); }, "v1_1",
         "AppWsoapUser.xsd", kUser + "/v1_1", "GetUserNameRequest", {}, "GetUserNameRequest",
         SoapAnswer("GetUserNameResponse", "<realUserName>Ann Example</realUserName>")},
        {"link endpoint", [](auto *p, Jobs &j) { return AppWsoapLinkEndpoint(p, &j.link); }, "v1_1",
         "AppWsoapUser.xsd", kUser + "/v1_1", "LinkEndpointRequest", {{"EID", "EID-1"}, {"clientType", "I"}},
         "linkEndpoint", SoapAnswer("LinkEndpointResponse", kRoomEntity)},
        {"my account", [](auto *p, Jobs &j) { return AppWsoapMyAccountRequest(p, &j.account); }, "v1_1",
         "AppWsoapUser.xsd", kUser + "/v1_1", "MyAccountRequest", {}, "MyAccountRequest",
         SoapAnswer("MyAccountResponse", kRoomEntity)},
        {"log-out, plain head", [](auto *p, Jobs &j) { return AppWsoapLogoutRequest(p, &j.logOut); }, "v1_1",
         "AppWsoapUser.xsd", kUser, "LogOutRequest", {}, "LogoutRequest", SoapAnswer("LogOutResponse", "<OK>OK</OK>")},
        {"join with a WSDL version", [](auto *p, Jobs &j) { return AppWsoapJoinConference(p, &j.join); }, "v1_1",
         "AppWsoapUser.xsd", kUser + "/v1_1", "JoinConferenceRequest", {{"conferenceID", "conf-1"}, {"PIN", kPin}},
         "joinConferenceInput", SoapAnswer("JoinConferenceResponse", "<OK>joined</OK>")},
        {"join without one", [](auto *p, Jobs &j) { return AppWsoapJoinConference(p, &j.join); }, "",
         "AppWsoapUser.xsd", kUser, "JoinConferenceRequest", {{"conferenceID", "conf-1"}, {"pin", kPin}},
         "joinConferenceInput", SoapAnswer("JoinConferenceResponse", "<OK>OK</OK>")},
        {"join across portals", [](auto *p, Jobs &j) { return AppWsoapJoinIpcConference(p, &j.ipc); }, "v1_1",
         "AppWsoapUser.xsd", kUser + "/v1_1", "JoinIPCConferenceRequest",
         {{"local-part", "ann"}, {"domain", "other.example"}, {"PIN", kIpcPin}}, "joinIpcConferenceInput",
         SoapAnswer("JoinIPCConferenceResponse", "<OK>OK</OK>")},
        {"own conference", [](auto *p, Jobs &j) { return AppWsoapStartMyConference(p, &j.startMy); }, "v1_1",
         "AppWsoapDesktop.xsd", kDesktop, "StartMyConferenceRequest", {}, "startMyConferenceInput",
         SoapAnswer("StartMyConferenceResponse", "<Status>started</Status>")},
        {"browser access key", [](auto *p, Jobs &j) { return AppWsoapGetBrowserAccessKey(p, &j.accessKey); }, "v1_1",
         "AppWsoapDesktop.xsd", kDesktop, "BrowserAccessKeyRequest", {}, "getBrowserAccessKey",
         SoapAnswer("BrowserAccessKeyResponse", std::string("<BrowserAccessKey>") + kAccessKey + "</BrowserAccessKey>")},
        {"authentication token", [](auto *p, Jobs &j) { return AppWsoapGenerateAuthTokenRequest(p, &j.token); }, "v1_1",
         "AppWsoapDesktop.xsd", kDesktop, "GenerateAuthTokenRequest", {{"validityTime", "-5"}, {"endpointId", "EID-1"}},
         "GenerateAuthTokenRequest",
         SoapAnswer("GenerateAuthTokenResponse", std::string("<authToken>") + kToken + "</authToken>")},
        {"portal features", [](auto *p, Jobs &j) { return AppWsoapGetPortalFeaturesRequest(p, &j.features); }, "",
         "AppWsoapUser.xsd", kUser + "/v1_1", "GetPortalFeaturesRequest", {}, "GetPortalFeaturesRequest",
         SoapAnswer("GetPortalFeaturesResponse",
                    "<PortalFeature><feature>Guest</feature><enable>true</enable></PortalFeature>")},
        {"banners", [](auto *p, Jobs &j) { return AppWsoapLoginWelcomeBannerRequest(p, &j.banner); }, "",
         "AppWsoapUser.xsd", kUser + "/v1_1", "getLoginAndWelcomeBannerRequest", {}, "GetPortalFeaturesRequest",
         SoapAnswer("getLoginAndWelcomeBannerResponse",
                    "<loginBannerText>hi</loginBannerText><WelcomeBannerContent><LoginAttempt/></WelcomeBannerContent>")},
        {"guest log-in", [](auto *p, Jobs &j) { return AppWsoapLogInGuest(p, &j.guestLogIn); }, "v1_1",
         "AppWsoapGuest.xsd", kGuest + "/v1_1", "LogInAsGuestRequest",
         {{"roomKey", "k&y<1>"}, {"guestName", "Guest \"Q\""}}, "logInGuest",
         SoapAnswer("LogInAsGuestResponse", std::string("<guestID>9</guestID><isLocked>false</isLocked><hasPin>true"
                                                        "</hasPin><un>guest9</un><pak>") +
                                                kPak + "</pak><portal>p</portal><portalVersion>2</portalVersion>")},
        {"guest link", [](auto *p, Jobs &j) { return AppWsoapLinkEndpointGuest(p, &j.guestLink); }, "",
         "AppWsoapGuest.xsd", kGuest, "LinkEndpointToGuestRequest",
         {{"guestID", "4294967295"}, {"EID", "EID-1"}, {"nrIP", "10.0.0.1"}, {"clientType", "ERROR!"}},
         "linkEndpointGuest", SoapAnswer("LinkEndpointToGuestResponse", "<OK>OK</OK>")},
        {"guest join without PIN", [](auto *p, Jobs &j) { return AppWsoapJoinConferenceGuest(p, &j.guestJoin); },
         "v1_1", "AppWsoapGuest.xsd", kGuest + "/v1_1", "GuestJoinConferenceRequest", {{"guestID", "7"}, {"pin", ""}},
         "joinConferenceGuest", SoapAnswer("GuestJoinConferenceResponse", "<OK>OK</OK>")},
        {"room key", [](auto *p, Jobs &j) { return AppWsoapGetEntityByRoomKey(p, &j.roomKey); }, "v1_1",
         "AppWsoapUser.xsd", kUser + "/v1_1", "GetEntityByRoomKeyRequest", {{"roomKey", "rk"}}, "getEntityByRoomKey",
         SoapAnswer("GetEntityByRoomKeyResponse", kRoomEntity)},
    };
}

class WsoapSignIn : public ::testing::Test {
  protected:
    // The fake stack is installed after the client is initialised and before a request is made.
    // kPassword goes into the parameters, which is why EveryOperationAgainstTheStandInPortal can
    // search the log for it.
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        ASSERT_TRUE(AppWsoapClientInitialize());
        AppWsoapClientUseHttpStack(fake_.stack());
        ASSERT_NE(AppWsoapClientParamsConstruct(&params_, allocator_, "portal.test/services/",
                                                "NorvuPortalUserService", "walker", kPassword, nullptr, nullptr,
                                                nullptr, nullptr, 1),
                  nullptr);
    }
    // The client goes first: it still refers to the stack of fake_, and the log has to be there
    // until it is done.
    void TearDown() override {
        AppWsoapClientUninitialize();
        ZetLogUninitialize();
    }
    // Clears the recorded requests and sets the answer for the calls that follow, until it is
    // replaced. location is the redirect target a 302 brings along; plugin is the transport's own
    // result, -1 in the tests that simulate a lost portal.
    void Answer(uint32_t status, const std::string &body, int32_t plugin = 0, const std::string &location = "") {
        fake_.requests.clear();
        fake_.answer = {status, plugin, body, location};
    }
    // Gives the latest request's body, or an empty string when nothing was sent, so a search in it
    // fails cleanly.
    std::string Sent() const { return fake_.requests.empty() ? "" : fake_.requests.back().body; }

    ZetTestAllocator allocator_;
    AppWsoapClientParams params_;
    FakeHttp fake_;
    Jobs jobs_;
};

TEST_F(WsoapSignIn, EveryOperationAgainstTheStandInPortal) {
    ZetLogCapture log;
    RunPortalExchanges(&params_, &fake_, Exchanges(), kPassword);
    // Counts the masked PINs that were found. Without the count the test would also pass if the
    // trace lines vanished or changed their form so that the search found nothing.
    size_t pinTraces = 0;
    // Every PIN sent shows as "***" in the trace; no secret reaches any log line.
    for (const ZetLogCapture::Entry &entry : log.entries()) {
        // Searches the lines of each level, not just the traces, because a secret could also slip
        // out in an error or a parser message.
        for (const char *secret : {kPassword, kPin, kIpcPin, kPak, kAccessKey, kToken})
            EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
        // The masking check concerns the traces of sent requests. The other lines have been
        // searched for secrets by now and need no more.
        if (entry.level != ZET_LOG_LEVEL_SENT)
            continue;
        // The content of every PIN start tag ("<p:PIN>", "<p:pin>"), up to the next tag.
        const std::string &m = entry.message;
        // Both spellings are in use: PIN in the versioned user requests, pin in the unversioned
        // ones and in the guest join. The needle starts at the colon so that it fits whatever
        // prefix the request uses.
        for (const char *tag : {":PIN>", ":pin>"}) {
            for (size_t at = m.find(tag); at != std::string::npos; at = m.find(tag, at + 1)) {
                // Goes back from the colon to the bracket that opens the tag. The same needle also
                // matches an end tag such as "</user:PIN>", and the slash behind the bracket is
                // what tells the two apart.
                const size_t open = m.rfind('<', at);
                if (open == std::string::npos || m[open + 1] == '/')
                    continue;
                const size_t content = at + strlen(tag);
                // Takes the text from behind the start tag to the next bracket. In
                // "<user:PIN>***</user:PIN>" the needle is found at 5, the content starts at 10
                // and the next bracket is at 13, which leaves "***". The guest join's empty PIN
                // must be masked too, so the trace doesn't show that there was none.
                EXPECT_EQ(m.substr(content, m.find('<', content) - content), "***") << m;
                ++pinTraces;
            }
        }
    }
    // The joins with a PIN, the one across portals and the guest join, each sent twice.
    EXPECT_EQ(pinTraces, 8u);
}

TEST_F(WsoapSignIn, JoinWritesItsPinByVersion) {
    struct Case {
        // present must occur in the request, the other two must not. absent2 is null where a
        // single spelling has to be ruled out. With an empty PIN, present runs from the conference
        // id to the end tag, which leaves no room for a PIN element between them.
        const char *version, *pin, *present, *absent1, *absent2;
    } cases[] = {
        {"v1_1", "1234", "<user:PIN>1234</user:PIN>", "<user:pin>", nullptr},
        {"", "1234", "<user:pin>1234</user:pin>", "<user:PIN>", nullptr},
        {"v1_1", "", "<user:conferenceID>conf-1</user:conferenceID>\n</user:JoinConferenceRequest>", "<user:PIN>",
         "<user:pin>"},
        {"", "", "<user:conferenceID>conf-1</user:conferenceID>\n</user:JoinConferenceRequest>", "<user:PIN>",
         "<user:pin>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + "/" + c.pin);
        // The version is changed on the shared parameters, so each case sets it anew and the one
        // before has no influence.
        ASSERT_TRUE(AppWsoapClientParamsSetWsdlVersion(&params_, c.version));
        Answer(200, SoapAnswer("JoinConferenceResponse", "<OK>OK</OK>"));
        strcpy(jobs_.join.pin, c.pin);
        EXPECT_EQ(AppWsoapJoinConference(&params_, &jobs_.join), 0u);
        EXPECT_NE(Sent().find(c.present), std::string::npos) << Sent();
        for (const char *absent : {c.absent1, c.absent2}) {
            if (absent != nullptr) {
                EXPECT_EQ(Sent().find(absent), std::string::npos) << Sent();
            }
        }
        // The join across portals follows the same rule with its own record. Answer is called
        // again so that Sent() shows this request and not the previous one.
        strcpy(jobs_.ipc.pin, c.pin);
        Answer(200, SoapAnswer("JoinIPCConferenceResponse", "<OK>OK</OK>"));
        EXPECT_EQ(AppWsoapJoinIpcConference(&params_, &jobs_.ipc), 0u);
        // Both sides are truth values: PIN must be found exactly when a version is set and the PIN
        // isn't empty. With version "v1_1" and "1234", "PIN>1234<" is there; with an empty PIN
        // even "PIN>" has to be missing, so no empty element is sent.
        EXPECT_EQ(Sent().find(c.pin[0] == '\0' ? "PIN>" : "PIN>1234<") != std::string::npos, c.version[0] != '\0' &&
                                                                                                  c.pin[0] != '\0');
        // The counterpart for the lower-case spelling, expected just when no version is set and
        // there is a PIN.
        EXPECT_EQ(Sent().find("pin>1234<") != std::string::npos, c.version[0] == '\0' && c.pin[0] != '\0');
    }
}

TEST_F(WsoapSignIn, LogInAnswers) {
    const std::string pak = "<pak>key</pak>";
    struct Case {
        const char *what;
        uint32_t status;
        std::string body, location;
        // proxyType is 0 without a proxy, 1 with a relay proxy and 2 as soon as a reverse proxy is
        // named. With both, the type is 2 but the relay address is still stored.
        uint32_t returned, proxyType;
        // The expected text fields. In the two cases without a usable pak, manager is empty
        // although the answer has an nmaddress: the log-in has failed, and nothing else of the
        // answer is kept.
        const char *relay, *reverse, *manager, *accessKey, *redirect;
    } cases[] = {
        {"both proxies: the reverse proxy wins", 200,
         SoapAnswer("LogInResponse", pak + "<nmaddress>nm:1</nmaddress><proxyaddress>relay:443</proxyaddress>"
                                           "<ReverseProxy>reverse:443</ReverseProxy>"),
         "", 0, 2, "relay:443", "reverse:443", "nm:1", "key", ""},
        {"only pak", 200, SoapAnswer("LogInResponse", pak), "", 0, 0, "", "", "", "key", ""},
        {"relay proxy only", 200, SoapAnswer("LogInResponse", pak + "<proxyaddress>relay:443</proxyaddress>"), "", 0,
         1, "relay:443", "", "", "key", ""},
        {"no pak", 200, SoapAnswer("LogInResponse", "<nmaddress>nm:1</nmaddress>"), "", 2001, 0, "", "", "", "", ""},
        {"empty pak", 200, SoapAnswer("LogInResponse", "<pak></pak><nmaddress>nm:1</nmaddress>"), "", 2001, 0, "", "",
         "", "", ""},
        {"redirect: nothing else read", 302, SoapAnswer("LogInResponse", pak), "https://portal.test/services/", 302,
         0, "", "", "", "", "https://portal.test/services/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from a reset record. Otherwise the addresses from the first case would
        // still be there when the second expects empty ones.
        Fresh(&jobs_.logIn);
        Answer(c.status, c.body, 0, c.location);
        // For the redirect the return value is the status 302 itself, and the target lands in
        // redirectUrl. The valid pak in that body is ignored, so the caller has to log in again at
        // the new address.
        EXPECT_EQ(AppWsoapLogIn(&params_, &jobs_.logIn, ZET_TRUE), c.returned);
        EXPECT_EQ(jobs_.logIn.proxyType, c.proxyType);
        EXPECT_STREQ(jobs_.logIn.relayProxyAddress, c.relay);
        EXPECT_STREQ(jobs_.logIn.reverseProxyAddress, c.reverse);
        EXPECT_STREQ(jobs_.logIn.managerAddress, c.manager);
        EXPECT_STREQ(jobs_.logIn.portalAccessKey, c.accessKey);
        EXPECT_STREQ(jobs_.logIn.redirectUrl, c.redirect);
    }
    // Long texts keep their field's size - 1 characters.
    Fresh(&jobs_.logIn);
    // Both texts have 60 characters; the location tag keeps 39 and the client address 47.
    Answer(200, SoapAnswer("LogInResponse", pak + "<loctag>" + std::string(60, 't') + "</loctag><ClientIPAddress>" +
                                                std::string(60, '1') + "</ClientIPAddress>"));
    EXPECT_EQ(AppWsoapLogIn(&params_, &jobs_.logIn, ZET_FALSE), 0u);
    EXPECT_EQ(std::string(jobs_.logIn.locationTag), std::string(39, 't'));
    EXPECT_EQ(std::string(jobs_.logIn.clientExternalIp), std::string(47, '1'));
}

TEST_F(WsoapSignIn, PortalVersionKeepsTheVersionAndTheRedirect) {
    Answer(200, SoapAnswer("GetPortalVersionResponse", "<portalVersion>2.1.3</portalVersion>"));
    EXPECT_EQ(AppWsoapGetPortalVersionRequest(&params_, &jobs_.version, "NorvuPortalUserService"), 0u);
    EXPECT_STREQ(jobs_.version.portalVersion, "2.1.3");
    // The version is stored twice: in the record for the caller and in the parameters, which
    // outlive the call.
    EXPECT_STREQ(params_.portalVersion, "2.1.3");
    EXPECT_EQ(jobs_.version.resultCode, 1000u);
    // An empty version leaves the one the parameters hold.
    Answer(200, SoapAnswer("GetPortalVersionResponse", "<portalVersion/>"));
    // An empty version is no error, as the call returns 0. It just doesn't overwrite the known
    // version in the parameters.
    EXPECT_EQ(AppWsoapGetPortalVersionRequest(&params_, &jobs_.version, "NorvuPortalUserService"), 0u);
    EXPECT_STREQ(params_.portalVersion, "2.1.3");
    Fresh(&jobs_.version);
    // The redirect comes with an empty body, so the target must be taken from the location and not
    // from a parsed answer. The result code is 1001, since no version was obtained.
    Answer(302, "", 0, "https://portal.test/services/");
    EXPECT_EQ(AppWsoapGetPortalVersionRequest(&params_, &jobs_.version, "NorvuPortalUserService"), 302u);
    EXPECT_STREQ(jobs_.version.redirectUrl, "https://portal.test/services/");
    EXPECT_EQ(jobs_.version.resultCode, 1001u);
    Fresh(&jobs_.version);
    // A well-formed answer that belongs to another operation. It parses, but the getter for the
    // expected member gives null, and the call must report 2001 instead of reading the wrong
    // member.
    Answer(200, SoapAnswer("GetUserNameResponse", "<realUserName>x</realUserName>"));
    ZetLogCapture log;
    EXPECT_EQ(AppWsoapGetPortalVersionRequest(&params_, &jobs_.version, "NorvuPortalUserService"), 2001u);
    // Two levels report the failure, the member lookup and then the function that parses the
    // answer, with one line each. The capture starts just before the call, so lines from the calls
    // above aren't counted.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "WsoapResponsesGetGetPortalVersionResponse() returned error!"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ParseGetPortalVersionResponse() returned error!"), 1u);
}

TEST_F(WsoapSignIn, OwnConferenceStatus) {
    struct Case {
        const char *what;
        FakeHttpAnswer answer;
        // The return value and the result code are independent here. An empty status returns 2001
        // and a lost portal 408, yet both leave resultCode at 1000, so a caller has to look at the
        // return value.
        uint32_t returned, result;
        const char *status;
    } cases[] = {
        {"kept to 8 characters", {200, 0, SoapAnswer("StartMyConferenceResponse", "<Status>startedNow</Status>"), ""},
         0, 1000, "startedN"},
        {"empty status", {200, 0, SoapAnswer("StartMyConferenceResponse", "<Status/>"), ""}, 2001, 1000, ""},
        {"no answer keeps the preset", {408, -1, "", ""}, 408, 1000, ""},
        {"a fault", {500, 0, SoapFault("Room is full", ""), ""}, 500, 1021, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Brings back the preset result code and an empty status, which the case without an answer
        // relies on.
        Fresh(&jobs_.startMy);
        // Assigned directly and not through Answer, because the rows hold complete answers. The
        // recorded requests are left alone, which doesn't matter as this test doesn't read them.
        fake_.answer = c.answer;
        EXPECT_EQ(AppWsoapStartMyConference(&params_, &jobs_.startMy), c.returned);
        EXPECT_EQ(jobs_.startMy.resultCode, c.result);
        EXPECT_STREQ(jobs_.startMy.status, c.status);
    }
}

TEST_F(WsoapSignIn, PortalFeatures) {
    // The order carries meaning: a name's position plus one is the code expected for it, so
    // ScheduledRoom is 1 and Whiteboard 9. Reordering the list breaks the check below.
    const char *names[] = {"ScheduledRoom", "Guest",        "IPCoutbound", "IPCinbound", "ModeratorURL",
                           "TlsTunneling",  "LoginBanner",  "WelcomeBanner", "Whiteboard"};
    std::string list;
    // Sends 20 features, four more than the record takes, by going through the nine names again
    // and again. The enable values alternate, beginning with true.
    for (int i = 0; i < 20; ++i)
        list += std::string("<PortalFeature><feature>") + names[i % 9] + "</feature><enable>" +
                (i % 2 ? "false" : "true") + "</enable></PortalFeature>";
    Answer(200, SoapAnswer("GetPortalFeaturesResponse", list));
    EXPECT_EQ(AppWsoapGetPortalFeaturesRequest(&params_, &jobs_.features), 0u);
    EXPECT_EQ(jobs_.features.resultCode, 1000u);
    // Fatal, so that the loop below doesn't read entries that were not filled. The surplus
    // features are dropped and the call still succeeds.
    ASSERT_EQ(jobs_.features.featureCount, 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        // Repeated names are kept as separate entries: 1 and 10 are both Guest with code 2, the
        // first disabled and the second enabled.
        EXPECT_EQ(jobs_.features.features[i].code, i % 9 + 1) << names[i % 9];
        EXPECT_EQ(jobs_.features.features[i].enabled, i % 2 ? 0 : 1) << i;
    }
}

TEST_F(WsoapSignIn, Banners) {
    std::string attempts;
    // Seven attempts against room for five. The time text of 80 characters also exceeds its field,
    // which keeps 63.
    for (int i = 0; i < 7; ++i)
        attempts += "<LoginAttempt><result>r" + std::to_string(i) + "</result><sourceIPAddress>10.0.0." +
                    std::to_string(i) + "</sourceIPAddress><attemptTime>" + std::string(80, 'T') +
                    "</attemptTime></LoginAttempt>";
    Answer(200, SoapAnswer("getLoginAndWelcomeBannerResponse",
                           "<loginBannerText>" + std::string(3000, 'b') + "</loginBannerText><WelcomeBannerContent>"
                           "<welcomeBannerText>welcome</welcomeBannerText>" + attempts +
                           "<welcomeBannerPasswordExpiryDate>2027-01-01</welcomeBannerPasswordExpiryDate>"
                           "</WelcomeBannerContent>"));
    EXPECT_EQ(AppWsoapLoginWelcomeBannerRequest(&params_, &jobs_.banner), 0u);
    EXPECT_EQ(std::string(jobs_.banner.loginBanner), std::string(2047, 'b'));
    EXPECT_STREQ(jobs_.banner.welcomeBanner, "welcome");
    // This element comes after the attempts, so reading must carry on past the two that don't fit.
    EXPECT_STREQ(jobs_.banner.passwordExpiryDate, "2027-01-01");
    ASSERT_EQ(jobs_.banner.attemptCount, 5u);
    EXPECT_STREQ(jobs_.banner.attempts[4].result, "r4");
    EXPECT_STREQ(jobs_.banner.attempts[4].sourceIpAddress, "10.0.0.4");
    EXPECT_EQ(std::string(jobs_.banner.attempts[4].attemptTime), std::string(63, 'T'));
    // Pins the layout of a request without arguments: an empty header and a self-closed request
    // element in the versioned namespace, set although no child follows.
    EXPECT_NE(Sent().find("<soapenv:Header/>\n<soapenv:Body>\n<v1:getLoginAndWelcomeBannerRequest/>\n"
                          "</soapenv:Body>"),
              std::string::npos)
        << Sent();
    // The portal down: an unparsable answer with the head as if it had answered.
    for (bool refuse : {true, false}) {
        Fresh(&jobs_.banner);
        Answer(408, "", -1);
        fake_.refuseSession = refuse;
        // The 408 and the -1 are not handed on. The empty body is parsed regardless and fails,
        // giving 2001 in both rounds, like the moderator URL and recording operations in
        // AppWsoapRoomsTest.cpp.
        EXPECT_EQ(AppWsoapLoginWelcomeBannerRequest(&params_, &jobs_.banner), 2001u);
        EXPECT_EQ(jobs_.banner.head.httpStatus, 200u);
        EXPECT_EQ(jobs_.banner.head.pluginResult, 0u);
        EXPECT_EQ(jobs_.banner.resultCode, 1001u);
    }
}

TEST_F(WsoapSignIn, AccessKeyAndToken) {
    Answer(200, SoapAnswer("BrowserAccessKeyResponse", "<BrowserAccessKey>" + std::string(300, 'k') +
                                                           "</BrowserAccessKey>"));
    EXPECT_EQ(AppWsoapGetBrowserAccessKey(&params_, &jobs_.accessKey), 0u);
    // 256 of the 300 characters are kept, and the call reports success all the same.
    EXPECT_EQ(std::string(jobs_.accessKey.browserAccessKey), std::string(256, 'k'));
    Fresh(&jobs_.accessKey);
    Answer(200, SoapAnswer("BrowserAccessKeyResponse", "<BrowserAccessKey/>"));
    // An empty key is of no use to the caller and counts as a failed answer, in contrast to the
    // empty portal version above.
    EXPECT_EQ(AppWsoapGetBrowserAccessKey(&params_, &jobs_.accessKey), 2001u);
    // Failing before any answer: the plug-in result comes back.
    fake_.refuseSession = true;
    // The record isn't reset after the answered call before this one, so nothing of that answer
    // may remain: the HTTP status has to read 0 and the plug-in result 2000, which is also the
    // return value.
    EXPECT_EQ(AppWsoapGetBrowserAccessKey(&params_, &jobs_.accessKey), 2000u);
    EXPECT_EQ(jobs_.accessKey.head.pluginResult, 2000u);
    EXPECT_EQ(jobs_.accessKey.head.httpStatus, 0u);
    // Has to be switched off again, or the fault below would never be delivered.
    fake_.refuseSession = false;
    // The fault string "x" means nothing to the client, so kind 10 and code 1021 must come from
    // the detail element.
    Answer(500, SoapFault("x", "<RoomIsFullFault/>"));
    EXPECT_EQ(AppWsoapGenerateAuthTokenRequest(&params_, &jobs_.token), 500u);
    EXPECT_EQ(jobs_.token.faultKind, 10u);
    EXPECT_EQ(jobs_.token.resultCode, 1021u);
}

TEST_F(WsoapSignIn, FaultDetailOfTheJoinsAndTheRoomKey) {
    struct Case {
        const char *detail;
        // kind is the number of the detail element as the operations report it, result the code
        // derived from it, for example WrongPINFault with 6 and 1004.
        uint32_t kind, result;
    } cases[] = {
        {"<WrongPINFault/>", 6, 1004},
        {"<RoomIsFullFault/>", 10, 1021},
        {"<ConferenceLockedFault/>", 4, 1005},
        {"<AccessRestrictedFault/>", 8, 1018},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.detail);
        // One answer serves the three calls below, since the fake stack repeats it. The string
        // "rejected" is the same in each case, so the differing codes can only come from the
        // detail.
        Answer(500, SoapFault("rejected", c.detail));
        EXPECT_EQ(AppWsoapJoinConference(&params_, &jobs_.join), 500u);
        EXPECT_EQ(jobs_.join.faultKind, c.kind);
        EXPECT_EQ(jobs_.join.resultCode, c.result);
        EXPECT_EQ(AppWsoapGetEntityByRoomKey(&params_, &jobs_.roomKey), 500u);
        EXPECT_EQ(jobs_.roomKey.faultKind, c.kind);
        EXPECT_EQ(jobs_.roomKey.resultCode, c.result);
        // The guest link reads the detail in the same way as the two user operations, although on
        // success it treats its result code differently, as GuestAnswers shows.
        EXPECT_EQ(AppWsoapLinkEndpointGuest(&params_, &jobs_.guestLink), 500u);
        EXPECT_EQ(jobs_.guestLink.faultKind, c.kind);
        EXPECT_EQ(jobs_.guestLink.resultCode, c.result);
    }
    Answer(200, SoapAnswer("GetEntityByRoomKeyResponse", kRoomEntity));
    // Runs on the record that just held a fault, so the success has to replace the old result code
    // with 1000.
    EXPECT_EQ(AppWsoapGetEntityByRoomKey(&params_, &jobs_.roomKey), 0u);
    EXPECT_EQ(jobs_.roomKey.resultCode, 1000u);
    EXPECT_STREQ(jobs_.roomKey.room.entityId, "room-7");
    EXPECT_EQ(jobs_.roomKey.room.entityType, 2u);
}

TEST_F(WsoapSignIn, GuestAnswers) {
    const std::string guest = "<guestID>4294967295</guestID><isLocked>true</isLocked><hasPin>false</hasPin>"
                              "<nmaddress>" + std::string(300, 'n') + "</nmaddress><un>" + std::string(50, 'u') +
                              "</un><pak>key</pak><portal>p</portal><portalVersion>2</portalVersion>"
                              "<ReverseProxy>reverse:443</ReverseProxy>";
    // A marker that isn't one of the codes used here. If it is still there after a call, the call
    // didn't write the field.
    jobs_.guestLogIn.resultCode = 77;
    Answer(200, SoapAnswer("LogInAsGuestResponse", guest));
    EXPECT_EQ(AppWsoapLogInGuest(&params_, &jobs_.guestLogIn), 0u);
    // The largest 32-bit value again, this time on the way in: it must not be cut or turned
    // negative.
    EXPECT_EQ(jobs_.guestLogIn.guestId, 4294967295u);
    EXPECT_EQ(jobs_.guestLogIn.roomIsLocked, 1);
    EXPECT_EQ(jobs_.guestLogIn.roomHasPin, 0);
    // Only the reverse proxy is in the answer, so the type is 2 and the relay address stays empty.
    EXPECT_EQ(jobs_.guestLogIn.proxyType, 2u);
    EXPECT_STREQ(jobs_.guestLogIn.relayProxyAddress, "");
    EXPECT_STREQ(jobs_.guestLogIn.reverseProxyAddress, "reverse:443");
    // 258 of 300 characters are kept for the manager address, and 39 of 50 for the user name
    // below.
    EXPECT_EQ(std::string(jobs_.guestLogIn.managerAddress), std::string(258, 'n'));
    EXPECT_EQ(std::string(jobs_.guestLogIn.userName), std::string(39, 'u'));
    EXPECT_STREQ(jobs_.guestLogIn.portalAccessKey, "key");
    EXPECT_EQ(jobs_.guestLogIn.resultCode, 77u) << "success leaves the guest road's result code";
    Answer(200, SoapAnswer("LogInAsGuestResponse", "<guestID>1</guestID><isLocked>false</isLocked><hasPin>false"
                                                   "</hasPin><un>u</un><pak/><portal>p</portal><portalVersion>2"
                                                   "</portalVersion>"));
    // An empty pak makes the guest log-in fail just as it does for the user log-in. The result
    // code keeps its 77 here as well, so the failure shows in the return value alone.
    EXPECT_EQ(AppWsoapLogInGuest(&params_, &jobs_.guestLogIn), 2001u);
    EXPECT_EQ(jobs_.guestLogIn.resultCode, 77u);

    struct Ok {
        const char *text;
        // Set to 1 for exactly "OK". The comparison is case-sensitive, so "ok" gives 0.
        uint8_t flag;
    } oks[] = {{"OK", 1}, {"ok", 0}, {"Done", 0}};
    for (const Ok &ok : oks) {
        SCOPED_TRACE(ok.text);
        jobs_.guestLink.resultCode = jobs_.guestJoin.resultCode = 77;
        // 9 is neither of the expected flags, so a call that left ok untouched would be noticed.
        jobs_.guestLink.ok = jobs_.guestJoin.ok = 9;
        Answer(200, SoapAnswer("LinkEndpointToGuestResponse", std::string("<OK>") + ok.text + "</OK>"));
        // Returns 0 even for "ok" and "Done": the guest operations report the answer's text
        // through the flag, whereas locking a room turns the same texts into 2001. A caller
        // therefore has to check ok as well as the return value.
        EXPECT_EQ(AppWsoapLinkEndpointGuest(&params_, &jobs_.guestLink), 0u);
        EXPECT_EQ(jobs_.guestLink.ok, ok.flag);
        EXPECT_EQ(jobs_.guestLink.resultCode, 77u);
        Answer(200, SoapAnswer("GuestJoinConferenceResponse", std::string("<OK>") + ok.text + "</OK>"));
        EXPECT_EQ(AppWsoapJoinConferenceGuest(&params_, &jobs_.guestJoin), 0u);
        EXPECT_EQ(jobs_.guestJoin.ok, ok.flag);
        EXPECT_EQ(jobs_.guestJoin.resultCode, 77u);
    }
    // A transport failure leaves it too; only a fault writes it.
    Answer(408, "", -1);
    EXPECT_EQ(AppWsoapJoinConferenceGuest(&params_, &jobs_.guestJoin), 408u);
    EXPECT_EQ(jobs_.guestJoin.resultCode, 77u);
    Answer(500, SoapFault("x", "<WrongPINFault/>"));
    EXPECT_EQ(AppWsoapJoinConferenceGuest(&params_, &jobs_.guestJoin), 500u);
    // The marker is replaced at last, by the code for the detail element; the string "x"
    // contributes nothing.
    EXPECT_EQ(jobs_.guestJoin.resultCode, 1004u);
    EXPECT_EQ(jobs_.guestJoin.faultKind, 6u);
}

TEST_F(WsoapSignIn, EntitiesOfLinkAndAccount) {
    Answer(200, SoapAnswer("LinkEndpointResponse", kRoomEntity));
    EXPECT_EQ(AppWsoapLinkEndpoint(&params_, &jobs_.link), 0u);
    EXPECT_EQ(jobs_.link.resultCode, 1000u);
    // The apostrophe in the name comes through unchanged.
    EXPECT_STREQ(jobs_.link.entity.displayName, "Ann's room");
    Answer(200, SoapAnswer("MyAccountResponse", kRoomEntity));
    EXPECT_EQ(AppWsoapMyAccountRequest(&params_, &jobs_.account), 0u);
    EXPECT_STREQ(jobs_.account.entity.extension, "7001");
    // No fault reading for the link: a fault leaves 1001.
    Answer(500, SoapFault("Room is full", ""));
    // The link and the account get the same fault "Room is full". The link leaves the general
    // 1001, while the account call translates the text into 1021, so a caller of the link can't
    // learn the reason from its result code.
    EXPECT_EQ(AppWsoapLinkEndpoint(&params_, &jobs_.link), 500u);
    EXPECT_EQ(jobs_.link.resultCode, 1001u);
    Answer(500, SoapFault("Room is full", ""));
    EXPECT_EQ(AppWsoapMyAccountRequest(&params_, &jobs_.account), 500u);
    EXPECT_EQ(jobs_.account.resultCode, 1021u);
    // Log-out belongs to the operations that insist on exactly "OK"; "Done" gives 2001 and 1001
    // although the portal answered with status 200.
    Answer(200, SoapAnswer("LogOutResponse", "<OK>Done</OK>"));
    EXPECT_EQ(AppWsoapLogoutRequest(&params_, &jobs_.logOut), 2001u);
    EXPECT_EQ(jobs_.logOut.resultCode, 1001u);
}

} // namespace
