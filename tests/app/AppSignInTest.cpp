// Sign-in and the manager connection on a started logic with recording fakes:
// what each sign-in writes, sends and restarts, the connection paths, the
// proxies and start record the EMCP client is given, log-in refusals, the
// portal history, the web proxy and the credential report.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "AppSettingsFixture.h"
#include "app/AppCertificateStore.h"
#include "app/AppConfiguration.h"
#include "app/AppSignIn.h"
#include "app/NorvuClientEngine.h"
#include "app/NorvuClientSoap.h"
#include "app/NorvuClientSoapLogin.h"
#include "conference-server/AppGlixTransaction.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"

namespace {

// An event number the fixture's own handler takes for itself. It must differ from the GUI events
// the tests post, or those would be swallowed as barriers.
constexpr uint32_t kSignInBarrier = 999999;

// An out-event with its parameter bytes copied, so it can be read after the callback has returned.
struct SignInOutEvent {
    uint32_t event;
    std::vector<uint8_t> parameter;
};

// Runs a started logic against recording fakes. A test posts events, waits with Sync until the
// event thread has handled them, and then reads what was recorded. lock_ guards out_ and
// barriers_, which the event thread writes, and the fakes have a lock of their own.
class SignIn : public AppSettingsTest {
  protected:
    void SetUp() override {
        AppSettingsTest::SetUp();
        // Emptied before the start, so that the records hold nothing from an earlier test.
        AppLogicHarness::ResetFakes();
        ASSERT_NE(AppConfigurationConstruct(&store_, "/nonexistent-data", allocator_), nullptr);
        constructed_ = true;
        ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false), nullptr);
        // A copy of the default table with just the GUI source replaced, so events from the other
        // sources still take their normal route.
        handlers_ = *AppLogicGetDefaultHandlers();
        handlers_.source[APP_EVENT_SOURCE_GUI] = [](AppLogic *logic, AppLogicEvent *event) {
            // The handler is a plain function pointer and can't capture, so it reaches the fixture
            // through handlersContext.
            auto *me = static_cast<SignIn *>(logic->handlersContext);
            if (event->type == kSignInBarrier) {
                std::lock_guard<std::mutex> guard(me->lock_);
                ++me->barriers_;
                me->changed_.notify_all();
                return;
            }
            // GUI events other than the barrier go straight to the sign-in code, not through the
            // default GUI handler.
            AppSignInOnGuiEvent(logic, event);
        };
        // Set before the handler table, because the new GUI handler reads it on its first event.
        logic_.handlersContext = this;
        logic_.handlers = &handlers_;
        // The store is attached after the start here. Tests of the start-up reports stop the logic
        // and pass the store to Start instead.
        logic_.signIn.configuration = &store_;
        logic_.signIn.hooks = &hooks_;
    }
    void TearDown() override {
        // The event thread must have ended before the store it reads is destroyed. The flag covers
        // a SetUp that failed before the store was built.
        harness_.Stop();
        if (constructed_)
            AppConfigurationDestruct(&store_);
        // The delay belongs to no single logic, so a test that set it to 0 would otherwise change
        // the tests that run after it.
        AppSignInSetCredentialReportDelay(6LL * 1000000000LL);
        AppSettingsTest::TearDown();
    }

    // May run on the event thread, hence the lock. A null parameter is kept as an empty vector.
    // The notification also wakes a waiting Sync, whose predicate sends it back to sleep until its
    // barrier is counted.
    static void Out(uint32_t event, const void *parameter, uint32_t size, void *self) {
        auto *me = static_cast<SignIn *>(self);
        const auto *p = static_cast<const uint8_t *>(parameter);
        std::lock_guard<std::mutex> guard(me->lock_);
        me->out_.push_back({event, p != nullptr ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>()});
        me->changed_.notify_all();
    }
    // Waits until every event posted before has been handled.
    void Sync() {
        // Read before the barrier is posted. Read afterwards, the event thread might already have
        // counted it, and the wait would be for one more barrier that nobody posts.
        int target;
        {
            std::lock_guard<std::mutex> guard(lock_);
            target = barriers_ + 1;
        }
        // The barrier travels through the same queue as the events before it, so once it is
        // counted they are done. What other threads still do is not covered; tests wait for that
        // separately.
        ASSERT_TRUE(AppLogicOnGuiEvent(kSignInBarrier, nullptr, 0, &logic_));
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate compares with >= and is checked before sleeping, so a barrier handled
        // before this line is not missed. A stuck event thread fails the test after 30 seconds.
        ASSERT_TRUE(changed_.wait_for(guard, std::chrono::seconds(30), [&] { return barriers_ >= target; }));
    }
    // Posts the record as raw bytes and returns after it has been handled, so a temporary may be
    // passed.
    template <class T> void Gui(uint32_t type, const T &record) {
        ASSERT_TRUE(AppLogicOnGuiEvent(type, &record, sizeof record, &logic_));
        Sync();
    }
    // The barrier behind this Sync is a GUI event, so the wait relies on events of both sources
    // being handled in the order they were posted.
    void Emcp(uint32_t type, const void *parameter = nullptr, uint32_t size = 0) {
        ASSERT_TRUE(AppLogicOnEmcpEvent(type, parameter, size, &logic_));
        Sync();
    }
    // Clears the fakes, the out-events and the log, but not barriers_, on which Sync counts.
    // Answers a test gives the fakes through SetFake belong after this call, since resetting the
    // fakes drops them.
    void Forget() {
        AppLogicHarness::ResetFakes();
        std::lock_guard<std::mutex> guard(lock_);
        out_.clear();
        log_.clear();
    }
    // Returns a copy, so the caller can walk it while the event thread goes on recording.
    std::vector<SignInOutEvent> Outs() {
        std::lock_guard<std::mutex> guard(lock_);
        return out_;
    }
    // Every out-event of a number, as 32-bit words.
    std::vector<std::vector<uint32_t>> Words(uint32_t event) {
        std::vector<std::vector<uint32_t>> all;
        for (const SignInOutEvent &e : Outs()) {
            if (e.event != event)
                continue;
            // A size that isn't a multiple of 4 loses its last bytes here. Tests that need them
            // read the raw parameter instead.
            std::vector<uint32_t> words(e.parameter.size() / 4);
            if (!words.empty()) // an empty parameter has no bytes to copy from
                memcpy(words.data(), e.parameter.data(), words.size() * 4);
            all.push_back(words);
        }
        return all;
    }
    // The first word of each endpoint status, in order. In these tests 0 means no link to the
    // manager, 1 registered, and 2 bound to a user.
    std::vector<uint32_t> Statuses() {
        std::vector<uint32_t> s;
        for (const auto &w : Words(NORVU_CLIENT_OUT_EVENT_ENDPOINT_STATUS))
            s.push_back(w.at(0));
        return s;
    }
    // The fakes are shared by the whole process and have their own lock, so this copy is made
    // under that one and not under lock_.
    static std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
        return AppLogicHarness::fakes().calls;
    }
    static std::vector<AppLogicHarness::Fakes::Start> Starts() {
        std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
        return AppLogicHarness::fakes().starts;
    }
    static std::vector<AppLogicHarness::Fakes::Soap> Soaps() {
        std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
        return AppLogicHarness::fakes().soaps;
    }
    // The change runs with the fakes' lock held. It must not call Calls, Starts or Soaps, which
    // take the same non-recursive mutex and would hang.
    static void SetFake(const std::function<void(AppLogicHarness::Fakes &)> &change) {
        std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
        change(AppLogicHarness::fakes());
    }
    size_t Count(ZetLogLevel level, const std::string &message) const { return log_.count(level, message); }

    // The baseline sign-in: secured, not a guest, with no proxy list. Each call builds a fresh
    // one, so tests alter single fields and the comparison with the stored sign-in sees just
    // those.
    static NorvuClientInEventSignIn Record() {
        NorvuClientInEventSignIn r{};
        strcpy(r.serverAddress, "nm.example");
        strcpy(r.serverPort, "17992");
        strcpy(r.userName, "ann");
        strcpy(r.portalAccessKey, "pw-1");
        strcpy(r.portalAddress, "https://portal.example/services/");
        strcpy(r.portalVersion, "3.1.0");
        strcpy(r.nmIdentity, "nm-1");
        strcpy(r.locationTag, "loc-1");
        strcpy(r.clientExternalIPAddress, "203.0.113.5");
        r.emcpSecured = 1;
        r.showDialpad = 1;
        return r;
    }

    ZetTestAllocator allocator_;
    AppConfiguration store_{};
    bool constructed_ = false;
    AppLogic logic_{};
    AppLogicHarness harness_;
    AppLogicHandlers handlers_{};
    // Ending a call is recorded among the fakes' calls together with the state, so its order
    // against the manager stop and portal jobs can be checked. It does not change the state. The
    // four null hooks are filled by the media-control test.
    AppSignInHooks hooks_{[](AppLogic *, uint32_t state) {
                              AppLogicHarness::fakes().Record("endCall " + std::string(AppStateGetName(state)));
                          },
                          nullptr, nullptr, nullptr, nullptr};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<SignInOutEvent> out_;
    int barriers_ = 0;
};

TEST_F(SignIn, DecisionOverWhatChangedAndTheClientState) {
    // registered, connecting and state set the scene before the second sign-in; starts, statuses,
    // signInEvent and logged are what it should cause.
    struct Case {
        const char *what;
        std::function<void(NorvuClientInEventSignIn &)> change;
        bool registered, connecting;
        uint32_t state;
        size_t starts;
        std::vector<uint32_t> statuses;
        bool signInEvent;
        const char *logged;
    };
    const auto same = [](NorvuClientInEventSignIn &) {};
    // Server, identity and external address belong to the path to the manager, so changing one
    // restarts the link. A new password or user while registered keeps the link and falls back to
    // status 1. Unchanged data starts a connection just when the link is neither up nor being
    // made. During a call the call is cleared and no start is made at once.
    const Case cases[] = {
        {"same data, registered", same, true, false, APP_STATE_IDLE, 0, {}, true,
         "Signin received. No reconnection required"},
        {"new password, registered", [](auto &r) { strcpy(r.portalAccessKey, "pw-2"); }, true, false, APP_STATE_IDLE,
         0, {1}, true, "Signin received. No reconnection required"},
        {"same data, connecting", same, false, true, APP_STATE_IDLE, 0, {}, true,
         "Signin received with same information and connection to NM is ongoing."},
        {"same data, idle client", same, false, false, APP_STATE_IDLE, 1, {0}, true,
         "Signin received with same information and connection to NM is idle. Start connection."},
        {"new server", [](auto &r) { strcpy(r.serverAddress, "nm2.example"); }, true, false, APP_STATE_IDLE, 1, {0},
         true, "NorvuManager connection path reset"},
        {"new identity", [](auto &r) { strcpy(r.nmIdentity, "nm-2"); }, true, false, APP_STATE_IDLE, 1, {0}, true,
         "NorvuManager connection path reset"},
        {"new external address", [](auto &r) { strcpy(r.clientExternalIPAddress, "198.51.100.7"); }, true, false,
         APP_STATE_IDLE, 1, {0}, true, "NorvuManager connection path reset"},
        {"new location during a call", [](auto &r) { strcpy(r.locationTag, "loc-2"); }, true, false,
         APP_STATE_JOINED, 0, {}, true,
         "Sign-in received when client is in APP_STATE_JOINED state. Clearing the ongoing call."},
        // A new user alone keeps the link: the bind ends, the call is cleared.
        {"new user during a call", [](auto &r) { strcpy(r.userName, "bob"); }, true, false, APP_STATE_ANSWERING, 0,
         {1}, true, "Sign-in received when client is in APP_STATE_ANSWERING state. Clearing the ongoing call."},
        {"no server address", [](auto &r) { r.serverAddress[0] = '\0'; }, true, false, APP_STATE_IDLE, 0, {0}, false,
         "No server address for sign-in. Will sign out"},
    };
    for (const Case &c : cases) {
        // Each case starts from the same stored sign-in.
        logic_.state = APP_STATE_IDLE;
        // Sent while idle so that the baseline is stored again, whatever the previous row changed.
        // What it causes is then forgotten, so the counts below belong to the second sign-in
        // alone.
        Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
        Forget();
        SetFake([&](auto &f) {
            f.emcpRegistered = c.registered;
            f.emcpConnecting = c.connecting;
        });
        // Written directly from the test's thread. The preceding Sync has let the event thread
        // finish what was posted, so the sign-in below is the first to see the new state.
        logic_.state = c.state;
        NorvuClientInEventSignIn r = Record();
        c.change(r);
        Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, r);
        EXPECT_EQ(Starts().size(), c.starts) << c.what;
        EXPECT_EQ(Statuses(), c.statuses) << c.what;
        EXPECT_EQ(Words(NORVU_CLIENT_OUT_EVENT_SIGN_IN).size(), c.signInEvent ? 1u : 0u) << c.what;
        // The rows log at different levels, so the three counts are added. The sum must be 1,
        // which also rules out a repeated message.
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, c.logged) + log_.count(ZET_LOG_LEVEL_INFO, c.logged) +
                      log_.count(ZET_LOG_LEVEL_WARNING, c.logged),
                  1u)
            << c.what;
        const bool ended = c.state != APP_STATE_IDLE;
        const std::vector<std::string> calls = Calls();
        // The hook should run once when a call was going on and not at all when idle, and it must
        // have been given the state from before the sign-in.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "endCall " + std::string(AppStateGetName(c.state))),
                  ended ? 1 : 0)
            << c.what;
        // Picks out the location change during a call: no status was sent and no start made, but
        // the path is back at 0. The new user during a call sends a status and keeps its path, so
        // it is left out.
        if (ended && c.statuses.empty()) {
            EXPECT_EQ(logic_.signIn.preferredPath, 0u) << c.what; // restarted once the call is cleared
        }
        // Holds for every row: the new user and the new password are stored, and the row without a
        // server address keeps both.
        EXPECT_STREQ(AppConfigurationGetUserID(&store_), r.userName) << c.what;
        EXPECT_STREQ(AppConfigurationGetPassword(&store_), r.portalAccessKey) << c.what;
    }
    logic_.state = APP_STATE_IDLE;
}

TEST_F(SignIn, FirstSignInStoresTheRecordAndReportsIt) {
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    EXPECT_STREQ(AppConfigurationGetServerAddress(&store_), "nm.example");
    EXPECT_STREQ(AppConfigurationGetNorvuManagerId(&store_), "nm-1");
    EXPECT_STREQ(AppConfigurationGetEndPointLocationTag(&store_), "loc-1");
    EXPECT_STREQ(AppConfigurationGetClientExternalIPAddress(&store_), "203.0.113.5");
    EXPECT_EQ(AppConfigurationGetEmcpSecured(&store_), 1u);
    EXPECT_TRUE(AppConfigurationGetShowDialpad(&store_));
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Starts()[0].preferredPath, 1u);
    const auto signIn = Words(NORVU_CLIENT_OUT_EVENT_SIGN_IN);
    ASSERT_EQ(signIn.size(), 1u);
    NorvuClientOutEventSignIn out;
    // The sign-in answer is the last out-event of a first sign-in, so it is at the back. Copying
    // it out avoids reading the struct from a byte buffer that may not be aligned for it.
    memcpy(&out, Outs().back().parameter.data(), sizeof out);
    EXPECT_EQ(out.activeEid, 1u);
    EXPECT_EQ(out.guestLogin, 0);
    EXPECT_EQ(out.showDialpad, 1);
    EXPECT_EQ(out.signinType, APP_SIGNIN_APPLICATION);
    EXPECT_EQ(out.signinSecured, 1);
    // These read the logic's own copies of the user name and password, which are held apart from
    // the store checked above.
    char user[128], password[257];
    AppLogicGetUserName(&logic_, user, sizeof user);
    AppLogicGetPassword(&logic_, password, sizeof password);
    EXPECT_STREQ(user, "ann");
    EXPECT_STREQ(password, "pw-1");
    // The password must not turn up in a log message of any level.
    for (const ZetLogCapture::Entry &e : log_.entries())
        EXPECT_EQ(e.message.find("pw-1"), std::string::npos) << e.message;
}

TEST_F(SignIn, GuestWritesNoSettingAndTheNextSignInComparesWithTheStore) {
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    NorvuClientInEventSignIn guest = Record();
    guest.guestLogin = 1;
    strcpy(guest.userName, "guest-7");
    strcpy(guest.serverAddress, "nm-guest.example");
    Forget();
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, guest);
    // The store still names ann and her server, while the logic itself now works as the guest.
    EXPECT_STREQ(AppConfigurationGetUserID(&store_), "ann");
    EXPECT_STREQ(AppConfigurationGetServerAddress(&store_), "nm.example");
    char user[128];
    AppLogicGetUserName(&logic_, user, sizeof user);
    EXPECT_STREQ(user, "guest-7");
    ASSERT_EQ(Starts().size(), 1u);
    // The manager address is host and port joined by a colon, built from the guest's record and
    // not from the store.
    EXPECT_EQ(Starts()[0].managerAddress, "nm-guest.example:17992");
    // Back to the stored user: the server differs from the guest's, so the link restarts.
    Forget();
    // This record equals the stored one, so a comparison with the store alone would find no change
    // and leave the client linked to the guest's server.
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Starts()[0].managerAddress, "nm.example:17992");
}

TEST_F(SignIn, PortalAddressIsCompletedOrRefused) {
    // 8 + 118 + 8 = 134 characters, which is refused as a portal address.
    const std::string longPortal = "https://" + std::string(118, 'p') + ".example";
    struct Case {
        std::string given;
        bool browser;
        std::string stored;
        const char *warning;
    } cases[] = {
        {"https://a.example", false, "https://a.example/services/",
         "Incomplete portal address https://a.example received in internal Sign-in is corrected to "
         "https://a.example/services/"},
        {"https://b.example/", true, "https://b.example/services/",
         "Incomplete portal address https://b.example/ received in Sign-in from portal is corrected to "
         "https://b.example/services/"},
        {"https://c.example/services/", false, "https://c.example/services/", nullptr},
        {longPortal, false, "https://c.example/services/", nullptr},
    };
    // The rows depend on their order: the refused long address leaves the value stored by the row
    // before it, which is why both expect c.example.
    for (const Case &c : cases) {
        Forget();
        NorvuClientInEventSignIn r = Record();
        snprintf(r.portalAddress, sizeof r.portalAddress, "%s", c.given.c_str());
        if (c.browser) {
            // This is how a sign-in from the browser arrives. It takes the same address check, but
            // its warning says it came from the portal.
            ASSERT_TRUE(AppLogicOnHelperEvent(0, &r, sizeof r, &logic_));
            Sync();
        } else {
            Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, r);
        }
        EXPECT_EQ(AppConfigurationGetPortalAddress(&store_), c.stored) << c.given;
        if (c.warning != nullptr) {
            EXPECT_EQ(Count(ZET_LOG_LEVEL_WARNING, c.warning), 1u) << c.given;
        }
    }
    // The browser sign-in reported its start.
    Forget();
    NorvuClientInEventSignIn r = Record();
    ASSERT_TRUE(AppLogicOnHelperEvent(0, &r, sizeof r, &logic_));
    Sync();
    ASSERT_EQ(Words(NORVU_CLIENT_PRIVATE_OUT_EVENT_LOGIN_STARTED).size(), 1u);
    // The flag tells a log-in made in the client from one made in the browser, and the browser's
    // leaves it at 0.
    EXPECT_EQ(logic_.signIn.clientSignIn, 0);
}

TEST_F(SignIn, StoredAddressIsSplitAndItsPortDefaultsAndLengthIsBounded) {
    // The part before the @ is the manager id and the part after it the host. Port and id are
    // emptied, so the port must come from the default and the id from the address.
    AppConfigurationSetServerAddress(&store_, "nm-7@nm.example");
    AppConfigurationSetServerPort(&store_, "");
    AppConfigurationSetNorvuManagerId(&store_, "");
    // A lost connection restarts from the stored settings with no sign-in record involved, which
    // lets the test drive the address handling through the store alone.
    Emcp(APP_EMCP_EVENT_CONNECTION_LOST);
    // The split is written back, so the store now holds the bare host and the id as separate
    // settings.
    EXPECT_STREQ(AppConfigurationGetServerAddress(&store_), "nm.example");
    EXPECT_STREQ(AppConfigurationGetNorvuManagerId(&store_), "nm-7");
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Starts()[0].managerAddress, "nm.example:17992");
    EXPECT_EQ(Starts()[0].nmId, "nm-7");

    Forget();
    const std::string host(130, 'h'); // 130 + ":17992" = 136 characters
    AppConfigurationSetServerAddress(&store_, host.c_str());
    Emcp(APP_EMCP_EVENT_CONNECTION_LOST);
    EXPECT_TRUE(Starts().empty());
    EXPECT_EQ(Count(ZET_LOG_LEVEL_ERROR, "Hostname too long"), 1u);
    Forget();
    // One character less: 129 + 6 = 135 is accepted, while 136 was refused. The limit covers the
    // port and its colon, not just the host.
    AppConfigurationSetServerAddress(&store_, host.substr(1).c_str());
    Emcp(APP_EMCP_EVENT_CONNECTION_LOST);
    EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(SignIn, FailuresWalkThePathsAfterAReset) {
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    // The sign-in starts on path 1, and each failure moves to the next: 2, 3, then back to 1 and
    // on to 2. Together with the first start that makes five.
    for (int i = 0; i < 4; ++i)
        Emcp(APP_EMCP_EVENT_CONNECT_FAILED);
    std::vector<uint32_t> paths;
    for (const auto &s : Starts())
        paths.push_back(s.preferredPath);
    EXPECT_EQ(paths, (std::vector<uint32_t>{1, 2, 3, 1, 2}));
}

TEST_F(SignIn, RelayAndReverseProxyChoice) {
    // A guest's list: counts up to eight name the first entry, a larger one none.
    for (uint32_t count = 0; count <= 9; ++count) {
        Forget();
        NorvuClientInEventSignIn r = Record();
        r.guestLogin = 1;
        r.proxyListKind = 1;
        r.proxyListCount = count;
        strcpy(r.norvuProxyAddress[0], "relay.example");
        strcpy(r.norvuProxyPort[0], "9443");
        // The server name changes with the count because a sign-in that differs from the last one
        // just in its proxy list isn't sure to start the link, and the test needs a start to read.
        snprintf(r.serverAddress, sizeof r.serverAddress, "nm%u.example", count);
        Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, r);
        ASSERT_EQ(Starts().size(), 1u) << count;
        // The kind alone decides that there is a proxy: a count of 0 still uses the first entry. A
        // count of 9 is beyond the eight allowed and leaves host, port and kind empty.
        EXPECT_EQ(Starts()[0].relayProxyHost, count <= 8 ? "relay.example" : "") << count;
        EXPECT_EQ(Starts()[0].relayProxyPort, count <= 8 ? "9443" : "") << count;
        EXPECT_EQ(Starts()[0].proxyKind, count <= 8 ? 1u : 0u) << count;
    }
    // Stored lists.
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    // Kind 1 is a relay and kind 2 a reverse proxy. Without a port both default to 443. The scheme
    // of a reverse proxy stays in its address as written, and the colon after it must not be taken
    // for the start of a port.
    struct Case {
        const char *relay, *reverse;
        uint32_t kind;
        const char *host, *port;
    } cases[] = {
        {"relay.example", nullptr, 1, "relay.example", "443"},
        {"relay.example:8443", nullptr, 1, "relay.example", "8443"},
        {nullptr, "https://rp.example:8443", 2, "https://rp.example", "8443"},
        {nullptr, "http://rp.example", 2, "http://rp.example", "443"},
        {nullptr, "HTTPS://rp.example", 2, "HTTPS://rp.example", "443"},
    };
    for (const Case &c : cases) {
        Forget();
        // Both lists are emptied, so the row's single proxy is the only candidate and an earlier
        // row can't decide the choice.
        AppConfigurationClearNorvuProxies(&store_);
        AppConfigurationClearReverseProxies(&store_);
        if (c.relay != nullptr)
            AppConfigurationAddNorvuProxy(&store_, c.relay);
        if (c.reverse != nullptr)
            AppConfigurationAddReverseProxy(&store_, c.reverse);
        Emcp(APP_EMCP_EVENT_CONNECTION_LOST);
        ASSERT_EQ(Starts().size(), 1u);
        const auto s = Starts()[0];
        EXPECT_EQ(s.proxyKind, c.kind) << c.host;
        // The two kinds fill different fields of the start record, so the kind chooses which pair
        // is compared.
        EXPECT_EQ(c.kind == 1 ? s.relayProxyHost : s.reverseProxyAddress, c.host);
        EXPECT_EQ(c.kind == 1 ? s.relayProxyPort : s.reverseProxyPort, c.port);
    }
}

// Without the engine's bundle (it could not be written) a secured sign-in still
// goes out over TLS, verified against the system's authorities, never in the clear.
TEST_F(SignIn, SecuredSignInWithoutTheEnginesBundleVerifiesAgainstTheSystemBundle) {
    // An empty path stands for a bundle that is not there. It has to be emptied before the
    // sign-in, which starts the link.
    logic_.certificateBundle[0] = '\0';
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_TRUE(Starts()[0].hasCaList);
    EXPECT_EQ(Starts()[0].caList, AppCertificateStoreGetSystemBundlePath());
    // Without this check, an empty system path would equal an empty list and the comparison above
    // would prove nothing.
    EXPECT_NE(Starts()[0].caList, "");
}

TEST_F(SignIn, StartRecordFieldByField) {
    // Set before the sign-in, because the start record is filled while that sign-in is handled.
    strcpy(logic_.certificateBundle, "/etc/ssl/certs/ca-certificates.crt");
    // Comes back as the precedence of the start record: the signaling value is the one used for
    // the manager link.
    AppConfigurationSetSignalingIpPrecedence(&store_, 46);
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    ASSERT_EQ(Starts().size(), 1u);
    auto s = Starts()[0];
    EXPECT_EQ(s.managerAddress, "nm.example:17992");
    EXPECT_EQ(s.nmId, "nm-1");
    EXPECT_EQ(s.locationTag, "loc-1");
    EXPECT_EQ(s.externalAddress, "203.0.113.5");
    EXPECT_EQ(s.managerVersion, "3.1.0");
    // The expected text is asked from the engine itself, so the test need not change when the
    // version does.
    char version[256];
    NorvuClientGetVersionText(version, sizeof version);
    EXPECT_EQ(s.systemVersion, version);
    EXPECT_TRUE(s.hasCaList);
    EXPECT_EQ(s.caList, "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(s.verifyCertificate, ZET_TRUE);
    EXPECT_EQ(s.heartbeatTimeout, 40u);
    EXPECT_EQ(s.precedence, 46);
    EXPECT_EQ(s.forceProxy, ZET_FALSE);
    EXPECT_FALSE(s.managerDiscovery);
    EXPECT_EQ(s.proxyKind, 0u);

    // Not secured: no authority file. An accepted account: no host-name check.
    Forget();
    // The account is written as the completed portal address, a semicolon and the user name. It
    // matches the portal and user of the next sign-in, which turns the certificate check off.
    AppConfigurationSetverifyCertPortalAcct(&store_, "https://portal.example/services/;ann");
    NorvuClientInEventSignIn r = Record();
    r.emcpSecured = 0;
    // A new location tag resets the path, so the link starts again and there is a new start record
    // to read.
    strcpy(r.locationTag, "loc-9");
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, r);
    ASSERT_EQ(Starts().size(), 1u);
    s = Starts()[0];
    EXPECT_FALSE(s.hasCaList);
    EXPECT_EQ(s.verifyCertificate, ZET_FALSE);
    // The account names another user: the setting and its pin are cleared, the check is back.
    Forget();
    // Gives the pin a value, so that its clearing below can be seen.
    AppConfigurationSetAccountWithoutCertificatePin(&store_, "pinned");
    strcpy(r.userName, "bob");
    // A new user alone keeps the link, so the location tag changes as well to get a start.
    strcpy(r.locationTag, "loc-10");
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, r);
    EXPECT_STREQ(AppConfigurationGetAccountWithoutCertificate(&store_), "");
    EXPECT_STREQ(AppConfigurationGetAccountWithoutCertificatePin(&store_), "");
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Starts()[0].verifyCertificate, ZET_TRUE);
}

// The fake portal takes a job and does not answer, so a log-in that was sent stays in progress.
// signInState is 1 when no log-in runs and 2 while one does.
TEST_F(SignIn, LogInRefusalsAndTheEmptyPassword) {
    // The password is left empty, so the log-in is refused in the client. It is reported in three
    // ways: as the log-in result, as the link result and as a sign-out, all with code 401.
    NorvuClientInEventLogin login{};
    strcpy(login.portalUri, "https://portal.example");
    strcpy(login.userName, "ann");
    Gui(NORVU_CLIENT_IN_EVENT_LOGIN, login);
    const auto logins = Words(NORVU_CLIENT_OUT_EVENT_LOGIN);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0][0], 401u);
    EXPECT_EQ(Words(NORVU_CLIENT_OUT_EVENT_LINKED), (std::vector<std::vector<uint32_t>>{{401}}));
    EXPECT_EQ(Words(NORVU_CLIENT_OUT_EVENT_SIGNED_OUT), (std::vector<std::vector<uint32_t>>{{0, 401, 0}}));
    EXPECT_EQ(Count(ZET_LOG_LEVEL_WARNING, "Attempted Login with zero length username or password"), 1u);
    EXPECT_EQ(logic_.signInState.load(), 1u);

    strcpy(login.userPass, "pw-1");
    // The option travels unchanged into the portal request, where it is read back as clientKind.
    login.option = 3;
    Forget();
    Gui(NORVU_CLIENT_IN_EVENT_LOGIN, login);
    EXPECT_EQ(logic_.signInState.load(), 2u);
    ASSERT_EQ(Soaps().size(), 1u);
    // Job 8 is the log-in. Its request is the raw record, so the size is checked before the bytes
    // are copied into the struct.
    EXPECT_EQ(Soaps()[0].type, 8u);
    NorvuClientWsoapRequestLogIn sent;
    ASSERT_EQ(Soaps()[0].request.size(), sizeof sent);
    memcpy(&sent, Soaps()[0].request.data(), sizeof sent);
    EXPECT_STREQ(sent.userName, "ann");
    EXPECT_STREQ(sent.password, "pw-1");
    EXPECT_EQ(sent.clientKind, 3u);

    // While that log-in runs, another one and a browser sign-in are refused.
    Forget();
    // The same log-in again, now with the state at 2. It is only logged.
    Gui(NORVU_CLIENT_IN_EVENT_LOGIN, login);
    EXPECT_EQ(Count(ZET_LOG_LEVEL_WARNING, "Tried to log-in when loginState = 2"), 1u);
    const NorvuClientInEventSignIn r = Record();
    ASSERT_TRUE(AppLogicOnHelperEvent(0, &r, sizeof r, &logic_));
    Sync();
    EXPECT_EQ(Count(ZET_LOG_LEVEL_INFO,
                    "Received browser signin is ignored while user signin (state = 2) is in progress"),
              1u);
    EXPECT_TRUE(Soaps().empty());
    EXPECT_TRUE(Starts().empty());
    // Neither refusal tells the client anything, so a second attempt can't disturb the answer the
    // first one still waits for.
    EXPECT_TRUE(Outs().empty());
}

TEST_F(SignIn, SignOffEndsTheCallFirstAndClearsTheAccount) {
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    Forget();
    // Puts a call in progress. The hook just records, so the test sets the state back itself
    // afterwards.
    logic_.state = APP_STATE_JOINED;
    Gui(NORVU_CLIENT_IN_EVENT_SIGNOFF, uint8_t{0});
    logic_.state = APP_STATE_IDLE;
    const std::vector<std::string> calls = Calls();
    // Asserted because the next three lines index the list.
    ASSERT_GE(calls.size(), 3u);
    // The order matters: the call ends while the manager link is still up, then the link stops,
    // then the portal is told through job 9.
    EXPECT_EQ(calls[0], "endCall APP_STATE_JOINED");
    EXPECT_EQ(calls[1], "emcpStop");
    EXPECT_EQ(calls[2], "soap 9");
    EXPECT_STREQ(AppConfigurationGetUserID(&store_), "");
    EXPECT_STREQ(AppConfigurationGetPassword(&store_), "");
    EXPECT_STREQ(AppConfigurationGetServerAddress(&store_), "");
    EXPECT_STREQ(AppConfigurationGetPortalAddress(&store_), "");
    // The first word gives the cause: 1 for a sign-off by the user, 0 for a refused log-in and 2
    // for an unbind by the server, as the other tests here show.
    EXPECT_EQ(Words(NORVU_CLIENT_OUT_EVENT_SIGNED_OUT), (std::vector<std::vector<uint32_t>>{{1, 0, 0}}));
}

TEST_F(SignIn, ManagerEvents) {
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    SetFake([](auto &f) {
        f.participantId = "pid-1";
        f.connectionPath = 3;
    });
    Forget();
    // Set again because Forget resets the fakes, and the registered event below asks the manager
    // client for these values.
    SetFake([](auto &f) {
        f.participantId = "pid-1";
        f.connectionPath = 3;
    });
    Emcp(APP_EMCP_EVENT_REGISTERED);
    EXPECT_EQ(Statuses(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(logic_.signIn.pathKind, 3);
    EXPECT_STREQ(logic_.signIn.participantId, "pid-1");
    EXPECT_EQ(Count(ZET_LOG_LEVEL_INFO, "Registered using participant ID pid-1"), 1u);

    // Error 2 has a message of its own, number 21, and 5 stands for the others, which share number
    // 33. Either one drops the endpoint status to 0.
    const uint32_t protocol = 2, other = 5;
    Forget();
    Emcp(APP_EMCP_EVENT_ERROR, &protocol, sizeof protocol);
    Emcp(APP_EMCP_EVENT_ERROR, &other, sizeof other);
    const auto messages = Words(NORVU_CLIENT_OUT_EVENT_USER_MESSAGE);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0][0], 21u);
    EXPECT_EQ(messages[1][0], 33u);
    EXPECT_EQ(Statuses(), (std::vector<uint32_t>{0, 0}));

    // A request record goes back to the client once the call flow read it.
    Forget();
    AppEmcpEndpointJoinRequest record;
    for (ZetString *text : {&record.conferenceId, &record.routerAddr, &record.routerId, &record.displayName})
        ZetStringConstructDefault(text, allocator_);
    // The event carries the address of the record, not the record, so its parameter is a pointer
    // to this pointer and its size that of a pointer.
    void *pointer = &record;
    Emcp(APP_EMCP_EVENT_JOIN, &pointer, sizeof pointer);
    // Emcp has waited for the handler, so the texts are no longer being read when they are
    // destroyed.
    for (ZetString *text : {&record.conferenceId, &record.routerAddr, &record.routerId, &record.displayName})
        ZetStringDestruct(text);
    {
        std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
        // Handed back once, with its event number and the same address: a second close would give
        // the client a record it had already taken back.
        ASSERT_EQ(AppLogicHarness::fakes().closedRecords.size(), 1u);
        EXPECT_EQ(AppLogicHarness::fakes().closedRecords[0].first, uint32_t(APP_EMCP_EVENT_JOIN));
        EXPECT_EQ(AppLogicHarness::fakes().closedRecords[0].second, pointer);
    }
    // An event number that is not known is logged as an error and otherwise passed over.
    Emcp(77);
    EXPECT_EQ(Count(ZET_LOG_LEVEL_ERROR, "Unexpected EMCP event"), 1u);
}

TEST_F(SignIn, PortalHistory) {
    // Builds the record the event expects: two fixed fields of 257 and 128 bytes with nothing
    // between them. Sync then lets the history be read at once.
    const auto update = [&](const char *portal, const char *user) {
        struct {
            char portal[257];
            char user[128];
        } record{};
        strcpy(record.portal, portal);
        strcpy(record.user, user);
        ASSERT_TRUE(AppLogicSendEventUpdatePortalHistory(&record, sizeof record, &logic_));
        Sync();
    };
    const auto list = [&] {
        std::vector<std::string> entries;
        for (uint32_t i = 0; i < AppConfigurationGetPortalHistoryCount(&store_); ++i)
            entries.emplace_back(AppConfigurationGetPortalHistory(&store_, i));
        return entries;
    };
    // Six users for a history of five: the newest goes to the front and u1 falls off the end. The
    // /services/ part is cut from the stored address.
    for (const char *user : {"u1", "u2", "u3", "u4", "u5", "u6"})
        update("https://p.example/services/", user);
    EXPECT_EQ(list(), (std::vector<std::string>{"portal=https://p.example&un=u6", "portal=https://p.example&un=u5",
                                                "portal=https://p.example&un=u4", "portal=https://p.example&un=u3",
                                                "portal=https://p.example&un=u2"}));
    // The longer service path is cut as well, so the entry equals the one already stored for u3.
    // It moves to the front instead of being added, and the others keep their order.
    update("https://p.example/services/v1_1/", "u3"); // the fourth moves to the front
    EXPECT_EQ(list(), (std::vector<std::string>{"portal=https://p.example&un=u3", "portal=https://p.example&un=u6",
                                                "portal=https://p.example&un=u5", "portal=https://p.example&un=u4",
                                                "portal=https://p.example&un=u2"}));
    update("https://p.example", "u3"); // already first
    EXPECT_EQ(list().size(), 5u);

    NorvuClientRequestPortalHistory history{};
    // A size that does not match the record gives 2 and the exact size gives 0. Writing the
    // history follows the same rule.
    EXPECT_EQ(GetPortalHistory(&logic_, &history, 1963), 2);
    EXPECT_EQ(GetPortalHistory(&logic_, &history, sizeof history), 0);
    EXPECT_EQ(history.count, 5u);
    EXPECT_STREQ(history.portal[0], "portal=https://p.example&un=u3");
    // Setting replaces the whole list. The record still holds five texts, but with a count of 2
    // the first, read a moment ago, and the new second one are stored and the other three ignored.
    history.count = 2;
    strcpy(history.portal[1], "portal=https://q.example&un=v");
    EXPECT_EQ(SetPortalHistory(&logic_, &history, 2), 2);
    EXPECT_EQ(SetPortalHistory(&logic_, &history, sizeof history), 0);
    EXPECT_EQ(list(), (std::vector<std::string>{"portal=https://p.example&un=u3", "portal=https://q.example&un=v"}));
}

TEST_F(SignIn, WebProxyChoiceOverTheProxySettings) {
    // These settings stay for all rows, so it is the bits and the environment that decide whether
    // they are used.
    AppConfigurationSetWebProxyAddress(&store_, "cfg.proxy");
    AppConfigurationSetWebProxyPort(&store_, "3128");
    AppConfigurationSetWebProxyScriptUrl(&store_, "http://pac.example/proxy.pac");
    // With 0x20 the stored settings win over the environment: 0x800 picks the stored proxy, 0x200
    // detection and 0x400 the script address. Without it http_proxy counts unless no_proxy names
    // the host. That match ignores case and drops the destination's scheme and path, but needs the
    // whole name: nm.example.org does not exempt nm.example. An empty destination gets no proxy.
    struct Case {
        uint32_t settings;
        const char *httpProxy, *noProxy, *destination;
        bool applies;
        uint32_t flags;
        const char *host, *port;
    } cases[] = {
        {0x20 | 0x800, nullptr, nullptr, "nm.example", true, APP_WPAD_FLAG_MANUAL_PROXY, "cfg.proxy", "3128"},
        {0x20 | 0x200, nullptr, nullptr, "nm.example", true, APP_WPAD_FLAG_AUTO_DETECT, "", ""},
        {0x20 | 0x400, nullptr, nullptr, "nm.example", true, APP_WPAD_FLAG_CONFIGURATION_URL, "", ""},
        {0x20 | 0x800, "http://sys.proxy:8080", nullptr, "nm.example", true, APP_WPAD_FLAG_MANUAL_PROXY, "cfg.proxy",
         "3128"},
        {0, "http://sys.proxy:8080", nullptr, "nm.example", true, APP_WPAD_FLAG_MANUAL_PROXY, "sys.proxy", "8080"},
        {0, "http://sys.proxy:8080", "other.example,NM.Example", "https://nm.example/path", false, 0, "", ""},
        {0, "http://sys.proxy:8080", "nm.example.org", "nm.example", true, APP_WPAD_FLAG_MANUAL_PROXY, "sys.proxy",
         "8080"},
        {0, nullptr, nullptr, "nm.example", false, 0, "", ""},
        {0x20 | 0x800, nullptr, nullptr, "", false, 0, "", ""},
    };
    for (const Case &c : cases) {
        // Cleared for each row, since a leftover no_proxy would switch off the proxy of the rows
        // after it.
        environment_.clear();
        if (c.httpProxy != nullptr)
            environment_["http_proxy"] = c.httpProxy;
        if (c.noProxy != nullptr)
            environment_["no_proxy"] = c.noProxy;
        AppConfigurationSetProxySettings(&store_, c.settings);
        AppWpadWebProxyRequest request;
        AppWpadWebProxy data;
        // The answer is turned into a bool first, so any value other than ZET_FALSE counts as yes.
        EXPECT_EQ(AppLogicGetWebProxy(&logic_, &request, &data, c.destination) != ZET_FALSE, c.applies)
            << c.settings << " " << c.destination;
        EXPECT_EQ(request.flags, c.flags) << c.settings;
        EXPECT_STREQ(data.proxyHost, c.host) << c.settings;
        EXPECT_STREQ(data.proxyPort, c.port) << c.settings;
        if (c.flags == APP_WPAD_FLAG_CONFIGURATION_URL) {
            EXPECT_STREQ(request.configurationUrl, "http://pac.example/proxy.pac");
        }
    }
}

TEST_F(SignIn, CredentialReportWithoutStoredCredentials) {
    // No delay, so the report thread goes to work at once and the test need not sit out the normal
    // wait.
    AppSignInSetCredentialReportDelay(0);
    ASSERT_TRUE(ReportUserCredentialToConnectToPortal(&logic_));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return !Words(NORVU_CLIENT_PRIVATE_OUT_EVENT_NO_LOGIN_CREDENTIAL).empty(); }));
    // The word is the reason: 0 for missing credentials. A portal too old for an automatic log-in
    // gives 1, as the start-up test shows.
    EXPECT_EQ(Words(NORVU_CLIENT_PRIVATE_OUT_EVENT_NO_LOGIN_CREDENTIAL)[0], (std::vector<uint32_t>{0}));
    // The thread's end reaches the event thread, which joins and frees it.
    ASSERT_TRUE(ZetTestWaitUntil(
        [&] { return Count(ZET_LOG_LEVEL_DEBUG, "Received APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND") == 1; }));
    // The message is logged from within the handler. The barrier waits until that handler has
    // finished with the thread.
    Sync();
}

// The report thread copies the stored texts under the settings lock while
// this thread keeps replacing them with other whole sign-ins
// (ThreadSanitizer sees any unlocked read); every one it can see is complete.
TEST_F(SignIn, CredentialReportReadsTextsWhileTheyAreSet) {
    // The thread should read while the loop below writes, so it must not sleep first.
    AppSignInSetCredentialReportDelay(0);
    AppConfigurationSetPortalAddress(&store_, "https://portal.example/services/");
    AppConfigurationSetPassword(&store_, "pw-1");
    AppConfigurationSetUserID(&store_, "ann");
    AppConfigurationSetPortalVersion(&store_, "3.1.0");
    ASSERT_TRUE(ReportUserCredentialToConnectToPortal(&logic_));
    const std::string ended = "Received APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND";
    uint32_t round = 0;
    // The writes are part of the wait condition, so they go on until the report thread's end has
    // been logged and overlap its reads. The values differ in length as well as content, so a torn
    // read would show.
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        const bool odd = round++ % 2 != 0;
        EXPECT_TRUE(AppConfigurationSetUserID(&store_, odd ? "a-much-longer-user-name@example.org" : "ann"));
        EXPECT_TRUE(AppConfigurationSetPortalVersion(&store_, odd ? "3.2.7" : "3.1.0"));
        return Count(ZET_LOG_LEVEL_DEBUG, ended) == 1;
    }));
    Sync();
    // The stored credentials are complete in every round, so a report of missing ones would mean
    // that the thread saw a half-written text.
    EXPECT_TRUE(Words(NORVU_CLIENT_PRIVATE_OUT_EVENT_NO_LOGIN_CREDENTIAL).empty());
}

// Sign-ins on the event thread copy the stored texts under the settings lock
// while a request on this thread sets the password (ThreadSanitizer sees any
// unlocked read); the mirror the portal jobs read holds one whole value.
TEST_F(SignIn, SignInsReadTextsWhileARequestSetsThem) {
    const NorvuClientInEventSignIn record = Record();
    // Posted without a Sync in between, so the event thread is still working through these while
    // the loop below writes.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_SIGN_IN, &record, sizeof record, &logic_));
    // The two passwords differ in length, so a mix of both would equal neither.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(AppConfigurationSetPassword(&store_, i % 2 == 0 ? "pw-2-a-longer-one" : "pw-1"));
    Sync();
    std::string mirrored;
    {
        // The mirror is shared with other threads and guarded by the logic's own lock, not by the
        // settings lock. It is copied out before it is checked.
        ZetMutexGuard guard(&logic_.lock);
        mirrored = logic_.password;
    }
    // Either value is right, because the timing decides which password the last sign-in read. What
    // must not appear is a mixture or an empty text.
    EXPECT_TRUE(mirrored == "pw-1" || mirrored == "pw-2-a-longer-one") << mirrored;
}

// A start runs the start-up reports from the stored settings on the event thread.
TEST_F(SignIn, StartReportsTheStoredSignIn) {
    // noCredential lists the expected reports of a missing log-in with their reason: 0 when the
    // password is empty, 1 when the portal is too old. A row expects either an automatic log-in or
    // such a report.
    struct Case {
        const char *password, *version;
        bool automatic;
        std::vector<std::vector<uint32_t>> noCredential;
    };
    const Case cases[] = {
        {"pw-1", "3.1.0", true, {}},
        {"", "3.1.0", false, {{0}}},
        {"pw-1", "2.2.5", false, {{1}}}, // an old portal takes no automatic log-in
    };
    AppSignInSetCredentialReportDelay(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.password) + " " + c.version);
        // SetUp started the logic without a store. The start is the thing under test here, so it
        // is stopped, the settings are written, and it is started again with the store.
        harness_.Stop();
        Forget();
        AppConfigurationSetPortalAddress(&store_, "https://portal.example/services/");
        AppConfigurationSetUserID(&store_, "ann");
        AppConfigurationSetPassword(&store_, c.password);
        AppConfigurationSetPortalVersion(&store_, c.version);
        ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false, &store_), nullptr);
        // The thread's end follows its report, so from here on the missing as well as the present
        // out-events are final.
        ASSERT_TRUE(ZetTestWaitUntil([&] {
            return Count(ZET_LOG_LEVEL_DEBUG, "Received APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND") == 1;
        }));
        EXPECT_EQ(Count(ZET_LOG_LEVEL_INFO, "NorvuManager connection path reset"), 1u);
        std::vector<std::vector<uint8_t>> started;
        for (const SignInOutEvent &e : Outs())
            if (e.event == NORVU_CLIENT_PRIVATE_OUT_EVENT_LOGIN_STARTED)
                started.push_back(e.parameter);
        ASSERT_EQ(started.size(), c.automatic ? 1u : 0u);
        if (c.automatic) {
            // A 4-byte kind, then 257 bytes of portal address from offset 4, which puts the user
            // name at 4 + 257 = 261.
            ASSERT_EQ(started[0].size(), 392u);
            uint32_t kind = 0;
            memcpy(&kind, started[0].data(), sizeof kind);
            EXPECT_EQ(kind, 1u);
            EXPECT_STREQ(reinterpret_cast<const char *>(started[0].data()) + 4, "https://portal.example/services/");
            EXPECT_STREQ(reinterpret_cast<const char *>(started[0].data()) + 261, "ann");
        }
        EXPECT_EQ(Words(NORVU_CLIENT_PRIVATE_OUT_EVENT_NO_LOGIN_CREDENTIAL), c.noCredential);
    }
}

// A stop while the credential report still waits wakes, joins and frees it; it reports nothing.
TEST_F(SignIn, StopEndsAWaitingCredentialReport) {
    // The delay is not set to 0 here, so the report thread is still waiting when the second Stop
    // comes.
    harness_.Stop();
    Forget();
    ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false, &store_), nullptr);
    // Without this wait the stop could come before the thread runs, and its waking and joining
    // would go untested.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Count(ZET_LOG_LEVEL_DEBUG, "UserCredentialReportThread_0 started") == 1; }));
    harness_.Stop();
    EXPECT_TRUE(Words(NORVU_CLIENT_PRIVATE_OUT_EVENT_NO_LOGIN_CREDENTIAL).empty());
    // Besides reporting nothing, the early end must not surface as a failed event.
    EXPECT_EQ(Count(ZET_LOG_LEVEL_ERROR, "OnEvent() returned error!"), 0u);
}

// Whether the portal is reachable is not reported at once: the logic first fetches the account,
// and the report leaves when the answer is in.
TEST_F(SignIn, PortalReachabilityWaitsForTheAccountRecord) {
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    Forget();
    const uint8_t reachable = 1;
    ASSERT_TRUE(AppLogicSendEventPortalCommunicationStatus(&reachable, sizeof reachable, &logic_));
    Sync();
    ASSERT_EQ(Soaps().size(), 1u);
    EXPECT_EQ(Soaps()[0].type, 19u);
    // The job must carry a completion, as that is the way the account answer returns and releases
    // the report.
    EXPECT_TRUE(Soaps()[0].completion);
    EXPECT_TRUE(Words(NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_COMMUNICATION_STATUS).empty());

    // The account answer arrives through its completion, on another thread in real life.
    NorvuClientWsoapResponseEntity answer{};
    // 1000 is the portal's success code; 1001 further down is a failure.
    answer.result = 1000;
    strcpy(answer.entity.entityID, "ent-7");
    AppLogicSetMyAccountData(&logic_, 0, &answer, sizeof answer - 1); // wrong size: ignored
    AppLogicSetMyAccountData(&logic_, 0, &answer, sizeof answer);
    // The answer is passed on to the event thread, so it has to be waited for like a posted event.
    Sync();
    const auto reports = Outs();
    std::vector<uint8_t> status;
    for (const SignInOutEvent &e : reports)
        if (e.event == NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_COMMUNICATION_STATUS)
            status = e.parameter;
    EXPECT_EQ(status, (std::vector<uint8_t>{1, 1})); // reachable, and a portal past 2.3 takes tokens
    char entity[128];
    AppLogicGetSelfEntityId(&logic_, entity, sizeof entity);
    EXPECT_STREQ(entity, "ent-7");
    // The account record is 1160 bytes with the entity id at its start. One byte less is refused
    // with 2 at the end of this test.
    uint8_t account[1160];
    EXPECT_EQ(AppLogicGetSelfAccountData(&logic_, account, sizeof account), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(account), "ent-7");
    const std::vector<std::string> calls = Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cache 1 3"), calls.end());

    // A failed answer only logs; a sign-off drops the record: an all-zero one is read.
    answer.result = 1001;
    AppLogicSetMyAccountData(&logic_, 0, &answer, sizeof answer);
    EXPECT_EQ(Count(ZET_LOG_LEVEL_WARNING, "SOAP request to self account data is failed"), 1u);
    // Reading the account after the sign-off still succeeds, but the entity id is gone, so callers
    // can't take a result of 0 as proof that somebody is signed in.
    Gui(NORVU_CLIENT_IN_EVENT_SIGNOFF, uint8_t{0});
    EXPECT_EQ(AppLogicGetSelfAccountData(&logic_, account, sizeof account), 0u);
    EXPECT_EQ(account[0], 0);
    EXPECT_EQ(AppLogicGetSelfAccountData(&logic_, account, 1159), 2u);
}

TEST_F(SignIn, ReturnFromAGuestSession) {
    // Nothing stored: the link stops and the endpoint stays signed out.
    EXPECT_FALSE(LogicReconnectSignedInUser(&logic_));
    EXPECT_EQ(Statuses(), (std::vector<uint32_t>{0}));
    EXPECT_TRUE(Soaps().empty());
    // A stored user is linked again; the link answer restarts the manager connection.
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    Forget();
    EXPECT_TRUE(LogicReconnectSignedInUser(&logic_));
    ASSERT_EQ(Soaps().size(), 1u);
    // Job 10 links the endpoint and takes user and password from the store, since no sign-in
    // record is at hand.
    EXPECT_EQ(Soaps()[0].type, 10u);
    EXPECT_EQ(Soaps()[0].userName, "ann");
    EXPECT_EQ(Soaps()[0].password, "pw-1");
    NorvuClientWsoapResponseEntity answer{};
    answer.result = 1000;
    // Stands in for the portal's answer. The manager link is started by this answer and not by the
    // call above.
    AppLogicLinkEndPointResponse(&logic_, 0, &answer, sizeof answer);
    Sync();
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Count(ZET_LOG_LEVEL_INFO, "Restarted NM connection after End point is linked"), 1u);
    // A restart that cannot happen is reported.
    AppConfigurationSetNorvuManagerId(&store_, "");
    // The stored address has no id in front of an @, so with the id setting emptied there is none
    // to connect with. The link succeeded, and the failed restart is reported on its own.
    AppLogicLinkEndPointResponse(&logic_, 0, &answer, sizeof answer);
    Sync();
    EXPECT_EQ(Words(NORVU_CLIENT_PRIVATE_OUT_EVENT_EMCP_RESTART_FAILED).size(), 1u);
}

TEST_F(SignIn, RoomLinkRefusalsAndJobs) {
    // Builds a room link with a fixed pin. The rows vary the portal, the room key and the guest
    // name.
    const auto link = [](const char *portal, const char *key, const char *name) {
        NorvuClientInEventRoomLink r{};
        strcpy(r.portalUri, portal);
        strcpy(r.roomKey, key);
        strcpy(r.guestName, name);
        strcpy(r.pin, "1234");
        return r;
    };
    // loginState and managerStatus are the situation the link arrives in. A row expects either an
    // error for the client or a portal job, and 0 stands for none.
    struct Case {
        NorvuClientInEventRoomLink record;
        uint32_t loginState, managerStatus;
        uint32_t error, job;
    } cases[] = {
        {link("https://portal.example", "k1", "Guest"), 2, 0, 2007, 0},
        {link("", "k1", "Guest"), 1, 0, 2006, 0},
        {link("https://portal.example", "", "Guest"), 1, 0, 2006, 0},
        {link("https://portal.example", "k1", ""), 1, 0, 1008, 0},
        {link("https://other.example", "k1", "Guest"), 1, 0, 0, 53},
        {link("https://PORTAL.example/join", "k1", ""), 1, 2, 0, 54},
        {link("https://other.example", "k1", "Guest"), 1, 2, 0, 53},
    };
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    for (const Case &c : cases) {
        Forget();
        // Set directly, so each row gets its situation without a log-in or a bind. A state of 2 is
        // a log-in in progress and gives 2007; a missing portal or key gives 2006, and a missing
        // guest name 1008.
        logic_.signInState = c.loginState;
        logic_.managerStatus = c.managerStatus;
        Gui(NORVU_CLIENT_IN_EVENT_ROOM_LINK, c.record);
        const auto links = Words(NORVU_CLIENT_OUT_EVENT_GUEST_LINK);
        EXPECT_EQ(links.size(), c.error != 0 ? 1u : 0u) << c.record.portalUri;
        if (!links.empty()) {
            EXPECT_EQ(links[0][0], c.error);
            EXPECT_EQ(links[0][1], 0u);
        }
        EXPECT_EQ(Soaps().size(), c.job != 0 ? 1u : 0u) << c.record.portalUri;
        if (!Soaps().empty()) {
            // Job 54 is the signed-in user's own way in. It needs manager status 2 and a room on
            // the user's portal, where case and path do not count, and it works without a guest
            // name. Otherwise job 53 joins as a guest, even for a bound user on another portal.
            EXPECT_EQ(Soaps()[0].type, c.job);
        }
    }
    // Back to the value for no log-in in progress, which the rows overwrote.
    logic_.signInState = 1;
}

TEST_F(SignIn, AutomaticLoginAndSecureConnectionReports) {
    ReportAutomaticLogin(&logic_);
    // Without a stored sign-in there is nothing to announce, so no event goes out.
    EXPECT_TRUE(Outs().empty());
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    Forget();
    ReportAutomaticLogin(&logic_);
    const auto started = Words(NORVU_CLIENT_PRIVATE_OUT_EVENT_LOGIN_STARTED);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0][0], 1u);
    // The credentials are still there, but a 2.2.5 portal takes no automatic log-in, so the report
    // is left out.
    AppConfigurationSetPortalVersion(&store_, "2.2.5");
    Forget();
    ReportAutomaticLogin(&logic_);
    EXPECT_TRUE(Outs().empty());

    NorvuClientRequestSecureConnection secure{};
    AppConfigurationSetverifyCertPortalAcct(&store_, "https://portal.example/services/;ann");
    // One byte short of the 392-byte record. A wrong size gives 2, and an unknown request number
    // gives a result of its own.
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_SECURE_CONNECTION, &secure, 391), 2);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_SECURE_CONNECTION, &secure, sizeof secure), 0);
    EXPECT_EQ(AppLogicOnRequest(&logic_, 1, &secure, sizeof secure), NORVU_CLIENT_REQUEST_RESULT_UNKNOWN);
    EXPECT_EQ(secure.secured, 1u);
    EXPECT_STREQ(secure.accountWithoutCertificate, "https://portal.example/services/;ann");

    // Starts at a value that is not an answer, so a call that wrote nothing would be noticed.
    uint8_t present = 9;
    EXPECT_EQ(GetWebProxySettings(&logic_, &present, 2), 2);
    EXPECT_EQ(GetWebProxySettings(&logic_, &present, 1), 0);
    EXPECT_EQ(present, 0);
    // Address, port, user name and password are all stored along with the bits, and the answer
    // turns from 0 to 1.
    AppConfigurationSetProxySettings(&store_, 0x8 | 0x800);
    AppConfigurationSetWebProxyAddress(&store_, "cfg.proxy");
    AppConfigurationSetWebProxyPort(&store_, "3128");
    AppConfigurationSetWebProxyUsername(&store_, "proxy-user");
    AppConfigurationSetWebProxyPassword(&store_, "proxy-pw");
    EXPECT_EQ(GetWebProxySettings(&logic_, &present, 1), 0);
    EXPECT_EQ(present, 1);
}

// The manager's binding over a real application-protocol client: documents in,
// answers out as the manager would read them.
class GlixBinding : public SignIn {
  protected:
    void SetUp() override {
        // The base comes first: the client's callbacks use logic_, which has to be running before
        // a document can arrive.
        SignIn::SetUp();
        ASSERT_TRUE(AppGlixClientInitialize());
        ASSERT_TRUE(timers_.constructed());
        client_ = AppGlixClientCreate(
            "EMCP",
            [](uint32_t event, AppGlixTransaction *transaction, void *self) {
                auto *me = static_cast<GlixBinding *>(self);
                // Ownership of the transaction passes to the logic when it accepts the event. If
                // it refuses, nobody else would close it, so it is closed here.
                if (!AppLogicOnGlixEvent(event, reinterpret_cast<uintptr_t>(transaction), &me->logic_))
                    AppGlixClientTransactionClose(transaction);
            },
            [](const char *text, ZetSizeT length, void *self, AppGlixTransaction *) {
                auto *me = static_cast<GlixBinding *>(self);
                // Answers may be sent from the event thread while the test reads the list, so it
                // shares the fixture's lock.
                std::lock_guard<std::mutex> guard(me->lock_);
                me->sent_.emplace_back(text, length);
            },
            this, timers_, allocator_);
        ASSERT_NE(client_, nullptr);
        ASSERT_TRUE(AppGlixClientStart(client_));
    }
    void TearDown() override {
        // Destroyed before the base stops the logic, because its callback posts into that logic.
        // It is null when SetUp failed early.
        if (client_ != nullptr)
            AppGlixClientDestroy(client_);
        AppGlixClientUninitialize();
        SignIn::TearDown();
    }
    // Wraps the body in the root element with its namespace, so the tests write just the part they
    // are about.
    void Receive(const std::string &body) {
        const std::string text = "<GLIX20:Root xmlns:GLIX20=\"http://norvu.example/GLIX20.xsd\">" + body + "</GLIX20:Root>";
        ASSERT_TRUE(AppGlixClientReceiveData(client_, text.data(), text.size()));
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }
    // Waits for the answer number `count` and returns it.
    std::string Answer(size_t count) {
        // The count starts at 1 and runs over the whole test, since Forget does not empty sent_.
        // The Sync that follows matters because the answer goes out before its handler has
        // finished: statuses sent after it would otherwise be missed.
        EXPECT_TRUE(ZetTestWaitUntil([&] { return Sent().size() >= count; }));
        Sync();
        const auto sent = Sent();
        return sent.size() >= count ? sent[count - 1] : std::string();
    }
    // A missing element gives <absent>, which differs from an empty one. The empty password needs
    // that difference, as its response element is there but has no content.
    static std::string Between(const std::string &text, const std::string &open, const std::string &close) {
        const size_t start = text.find(open);
        if (start == std::string::npos)
            return "<absent>";
        const size_t end = text.find(close, start);
        return text.substr(start + open.size(), end - start - open.size());
    }
    // A null challenge leaves the element out, so the default challenge is used.
    static std::string BindUser(const char *challenge, const std::string &profile = "") {
        return std::string("<Request><RequestID>4</RequestID><BindUser><Username>ann</Username>") +
               (challenge != nullptr ? std::string("<Challenge>") + challenge + "</Challenge>" : "") + profile +
               "</BindUser></Request>";
    }

    // Built from allocator_, which belongs to the base class and therefore exists already.
    ZetTestTimerManager timers_{allocator_};
    AppGlixClient *client_ = nullptr;
    std::vector<std::string> sent_;
};

// Expected responses from an independent reckoning of the rule (Python) over
// the default settings: challenge text "N4k7Rw2Qz9P", multiplier 167.
TEST_F(GlixBinding, ChallengeResponses) {
    // A response has two hex digits per challenge character: abc gives 6, the 11-character default
    // 22, and 20 characters 40. In room-system mode the challenge is reversed, so abc there equals
    // cba outside it. An empty password gives an empty response and is still answered with OK.
    struct Case {
        const char *what, *challenge, *password, *identity;
        uint8_t roomSystem;
        const char *response;
    } cases[] = {
        {"default challenge, 4-character password", nullptr, "pw-1", "nm-1", 0, "75699a724430c7f84226d9"},
        {"longer password", nullptr, "a-much-longer-password", "nm-1", 0, "641e4a27267f395b376d3e"},
        {"room system reverses", "abc", "pw-1", "nm-1", 1, "bac39e"},
        {"room system without identity", "abc", "pw-1", "", 1, "bac32c"},
        {"outside room-system mode", "cba", "pw-1", "nm-1", 0, "bac39e"},
        {"20 characters cycle the key", "0123456789abcdefghij", "pw-1", "nm-1", 0,
         "9e4ee0319cf066ff9aa217f5018445539e4ee031"},
        {"empty password", nullptr, "", "nm-1", 0, ""},
    };
    // Counts across the rows, because the list of sent answers keeps growing.
    size_t answers = 0;
    for (const Case &c : cases) {
        logic_.roomSystem = c.roomSystem;
        NorvuClientInEventSignIn r = Record();
        strcpy(r.portalAccessKey, c.password);
        strcpy(r.nmIdentity, c.identity);
        // The password and the identity that go into the response come from this sign-in, so it
        // must be handled before the bind request arrives.
        Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, r);
        Forget();
        Receive(BindUser(c.challenge));
        const std::string answer = Answer(++answers);
        EXPECT_EQ(Between(answer, "<ChallengeResponse>", "</ChallengeResponse>"), c.response) << c.what;
        EXPECT_NE(answer.find("<ResponseCode>OK</ResponseCode>"), std::string::npos) << c.what;
        // Status 2 reports the bind, and it is the only status the request should cause.
        EXPECT_EQ(Statuses(), (std::vector<uint32_t>{2})) << c.what;
        char bound[129];
        AppLogicGetBindChallengeResponse(&logic_, bound, sizeof bound);
        EXPECT_STREQ(bound, c.response) << c.what;
        for (const ZetLogCapture::Entry &e : log_.entries()) {
            // An empty text is found in every message, so the rows with an empty response or
            // password must skip the search.
            if (c.response[0] != '\0') {
                EXPECT_EQ(e.message.find(c.response), std::string::npos) << e.message;
            }
            if (c.password[0] != '\0') {
                EXPECT_EQ(e.message.find(c.password), std::string::npos) << e.message;
            }
        }
    }
    logic_.roomSystem = 0;
}

TEST_F(GlixBinding, ProfileLanguageAndDscp) {
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    // A value to fall back on: the first profile brings 64 for video, which is out of range, and
    // this one must survive it.
    AppConfigurationSetVideoIpPrecedence(&store_, 10);
    const auto profile = [](const char *language, uint32_t video) {
        return std::string("<UserProfile><DisplayName>Ann A</DisplayName><Language>") + language +
               "</Language><DSCPValues><Signaling>24</Signaling><MediaVideo>" + std::to_string(video) +
               "</MediaVideo><MediaAudio>63</MediaAudio><MediaData>18</MediaData><OAM>16</OAM></DSCPValues>"
               "</UserProfile>";
    };
    // 64 is refused for video alone. The 63 for audio, the highest value accepted, and the
    // signaling value are still stored.
    Receive(BindUser("abc", profile("FR", 64)));
    Answer(1);
    uint32_t language = 99;
    int32_t result = -1;
    EXPECT_TRUE(AppSignInOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_LANGUAGE, &language, sizeof language, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(language, 1u);
    EXPECT_EQ(AppConfigurationGetVideoIpPrecedence(&store_), 10u);
    EXPECT_EQ(AppConfigurationGetAudioIpPrecedence(&store_), 63u);
    EXPECT_EQ(AppConfigurationGetSignalingIpPrecedence(&store_), 24u);
    EXPECT_EQ(Count(ZET_LOG_LEVEL_WARNING, "Invalid DSCP value (64) for video is ignored"), 1u);
    EXPECT_STREQ(logic_.signIn.displayName, "Ann A");
    EXPECT_EQ(Count(ZET_LOG_LEVEL_INFO, "User ann (Ann A) associated with client"), 1u);

    Receive(BindUser("abc", profile("xx", 63)));
    Answer(2);
    EXPECT_TRUE(AppSignInOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_LANGUAGE, &language, sizeof language, &result));
    // FR gave 1, and a language code that is not known gives 18 instead of keeping the previous
    // one.
    EXPECT_EQ(language, 18u);
    EXPECT_EQ(AppConfigurationGetVideoIpPrecedence(&store_), 63u);
}

TEST_F(GlixBinding, BindWithoutAManagerAddressIsNotAnswered) {
    // No sign-in came before, so no manager address is stored and the bind is dropped.
    Receive(BindUser("abc"));
    // No answer will come to wait for, so the log line serves as the sign that the request was
    // handled.
    ASSERT_TRUE(ZetTestWaitUntil(
        [&] { return Count(ZET_LOG_LEVEL_INFO, "BindUser request received in signed off state") == 1; }));
    Sync();
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Statuses().empty());
}

TEST_F(GlixBinding, MediaControlAppliesEachEntryAndAnswersOnce) {
    // The hooks are plain function pointers and can't capture. A static pointer can be used
    // without capturing, and it leads them to this test's list.
    static std::vector<std::string> *applied;
    std::vector<std::string> seen;
    applied = &seen;
    hooks_.setMicrophoneMuteByServer = [](AppLogic *, ZetBool on) { applied->push_back("mic by server " + std::to_string(on)); };
    hooks_.setVideoMuteByServer = [](AppLogic *, ZetBool on) { applied->push_back("video by server " + std::to_string(on)); };
    hooks_.setMicrophoneMute = [](AppLogic *, ZetBool on) { applied->push_back("mic " + std::to_string(on)); };
    hooks_.setVideoPrivacy = [](AppLogic *, ZetBool on) { applied->push_back("privacy " + std::to_string(on)); };
    // Carries two channels, local audio and remote video, so one request must cause two changes
    // and still a single answer.
    const auto control = [](const char *command) {
        return std::string("<Request><RequestID>3</RequestID><MediaControl><Command>") + command +
               "</Command><MediaChannel><MediaType>Audio</MediaType><MediaSource>Local</MediaSource></MediaChannel>"
               "<MediaChannel><MediaType>Video</MediaType><MediaSource>Remote</MediaSource></MediaChannel>"
               "</MediaControl></Request>";
    };
    Receive(control("Mute"));
    EXPECT_NE(Answer(1).find("<ResponseCode>OK</ResponseCode>"), std::string::npos);
    // Mute goes to the by-server hooks, in the order of the channels. Silence, further down, goes
    // to the microphone and video privacy hooks instead.
    EXPECT_EQ(seen, (std::vector<std::string>{"mic by server 1", "video by server 1"}));
    // One out-event per channel: the words differ in the last two places, which tell the local
    // audio entry from the remote video one.
    EXPECT_EQ(Words(NORVU_CLIENT_OUT_EVENT_MEDIA_CONTROL),
              (std::vector<std::vector<uint32_t>>{{0, 2, 0}, {0, 0, 1}}));
    Forget();
    seen.clear();
    Receive(control("Silence"));
    Answer(2);
    EXPECT_EQ(seen, (std::vector<std::string>{"mic 1", "privacy 1"}));
    EXPECT_EQ(Count(ZET_LOG_LEVEL_INFO, "Audio silence requested by server"), 1u);
    seen.clear();
    Receive(control("Pause")); // not a command of this endpoint: no answer
    // Waits for the log line, as an unknown command is not answered. The count of sent answers
    // must stay at 2 and no hook may run.
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        return Count(ZET_LOG_LEVEL_ERROR, "GLIX MediaControl request contained an invalid/unknown command type") == 1;
    }));
    Sync();
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_TRUE(seen.empty());
}

TEST_F(GlixBinding, UnbindDuringACallEndsItBeforeTheSignOff) {
    Gui(NORVU_CLIENT_IN_EVENT_SIGN_IN, Record());
    Receive(BindUser("abc"));
    // The bind has to be complete before the records are cleared, or its status would be counted
    // with those of the unbind.
    Answer(1);
    Forget();
    logic_.state = APP_STATE_JOINED;
    Receive("<Request><RequestID>5</RequestID><UnbindUser/></Request>");
    // The second answer of this test. It carries the request's own id, so the manager's request is
    // confirmed even though the user is being signed out.
    EXPECT_NE(Answer(2).find("<RequestID>5</RequestID><ResponseCode>OK</ResponseCode>"), std::string::npos);
    logic_.state = APP_STATE_IDLE;
    const std::vector<std::string> calls = Calls();
    // Gives the position of a call in the list, or the list's size when it is absent. The
    // assertion below therefore rules out a missing endCall, which would otherwise only look like
    // a late one.
    const auto first = [&](const std::string &call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
    ASSERT_LT(first("endCall APP_STATE_JOINED"), static_cast<long>(calls.size()));
    EXPECT_LT(first("endCall APP_STATE_JOINED"), first("emcpStop"));
    // The leading 2 marks a sign-out caused by the server, where the user's own sign-off gives 1.
    EXPECT_EQ(Words(NORVU_CLIENT_OUT_EVENT_SIGNED_OUT), (std::vector<std::vector<uint32_t>>{{2, 0, 0}}));
    EXPECT_EQ(Statuses(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(Count(ZET_LOG_LEVEL_INFO, "User unbound by server. Signing out"), 1u);
    EXPECT_STREQ(AppConfigurationGetUserID(&store_), "");
}

} // namespace
