#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppLogicTestHarness.h"
#include "AppSettingsFixture.h"
#include "app/AppCallFlow.h"
#include "app/AppCallObjects.h"
#include "app/AppConfiguration.h"
#include "app/AppFecc.h"
#include "app/AppLogicStatistics.h"
#include "app/AppLogCategory.h"
#include "app/AppLogicSound.h"
#include "app/AppLogicStatistics.h"
#include "app/AppSignIn.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientVocabulary.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppCapturer.h"
#include "client/ZetLocalSource.h"
#include "devices/ZetScreen.h"
#include "appframework/ZetAppRendererAudio.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetLocalParticipant.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetAudioFake.h"
#include "devices/ZetVideoCapturerBackend.h"
#include "devices/ZetVideoCapturerFake.h"
#include "appframework/ZetWindow.h"
#include "devices/ZetAudioBackEnd.h"
#include "plugins/SrtpPlugIn.h"
#include "support/ZetCsNorvuProxyTestServer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestPki.h"
#include "support/ZetTestRouter.h"
#include "support/ZetTestWait.h"

namespace {

constexpr uint32_t kBarrier = 999998;

// One input of a scenario, as the manager, the page or a worker thread sends it.
struct Step {
    enum Kind { INVITE, CALLING, REJECT, CANCEL_REQUEST, JOIN, LEAVE_REQUEST, GUI, INTERNAL, DISCONNECT } kind;
    uint32_t value = 0;
    std::string text = {};
    std::string router = {};
};

struct Row {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> outs;  // the page's call out-events in order
    std::vector<std::string> calls; // the manager calls and thread starts in order
    bool participant = true;
};

class CallFlow : public AppSettingsTest {
  protected:
    void SetUp() override {
        AppSettingsTest::SetUp();
        AppLogicHarness::ResetFakes();
        ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false), nullptr);
        handlers_ = *AppLogicGetDefaultHandlers();
        handlers_.source[APP_EVENT_SOURCE_GUI] = [](AppLogic *logic, AppLogicEvent *event) {
            auto *me = static_cast<CallFlow *>(logic->handlersContext);
            if (event->type != kBarrier)
                return AppSignInOnGuiSource(logic, event);
            std::lock_guard<std::mutex> guard(me->lock_);
            ++me->barriers_;
            me->changed_.notify_all();
        };
        logic_.handlersContext = this;
        logic_.handlers = &handlers_;
        logic_.call.hooks = &kHooks;
    }
    void TearDown() override {
        harness_.Stop();
        AppSettingsTest::TearDown();
    }

    static ZetBool StartThread(AppLogic *, uint32_t thread) {
        static constexpr const char *kNames[] = {"join", "leave", "cleanup", "calling", "answer", "fw"};
        AppLogicHarness::fakes().Record(std::string("start ") + kNames[thread]);
        return ZET_TRUE;
    }
    static ZetBool Participant(AppLogic *logic) {
        auto *me = static_cast<CallFlow *>(logic->handlersContext);
        return me->participant_ ? ZET_TRUE : ZET_FALSE;
    }
    static constexpr AppCallFlowHooks kHooks = {StartThread, Participant, nullptr};

    static void Out(uint32_t event, const void *parameter, uint32_t size, void *self) {
        auto *me = static_cast<CallFlow *>(self);
        const auto *p = static_cast<const uint8_t *>(parameter);
        uint32_t word = 0;
        if (size >= 4)
            memcpy(&word, p, 4);
        std::string text;
        switch (event) {
        case NORVU_CLIENT_OUT_EVENT_CALL_STATE:
        case NORVU_CLIENT_OUT_EVENT_END_PROCESSING:
        case NORVU_CLIENT_PRIVATE_OUT_EVENT_SOUND_REFUSED:
        case NORVU_CLIENT_OUT_EVENT_FECC_LIST_UPDATED:
            text = std::to_string(event) + " {" + std::to_string(word) + "}";
            break;
        case NORVU_CLIENT_OUT_EVENT_USER_MESSAGE: {
            const auto *m = static_cast<const NorvuClientOutEventUserMessage *>(parameter);
            text = "100 {" + std::to_string(m->messageType) +
                   (m->messageString[0] != '\0' ? std::string(" ") + m->messageString : std::string()) + "}";
            break;
        }
        case NORVU_CLIENT_OUT_EVENT_CALLING: {
            const auto *m = static_cast<const NorvuClientOutEventProgress *>(parameter);
            text = "800 {" + std::to_string(m->numProgressSteps) + " " + m->caption + "}";
            break;
        }
        case NORVU_CLIENT_OUT_EVENT_INCOMING_CALL: {
            const auto *m = static_cast<const NorvuClientOutEventIncomingCall *>(parameter);
            text = std::string("1300 {") + m->invitingUser + " " + std::to_string(m->isDirectCall) + "}";
            break;
        }
        case NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN:
        case NORVU_CLIENT_OUT_EVENT_MUTED_VIDEO:
        case NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN:
            text = std::to_string(event) + " {" + std::to_string(p[0]) + "}";
            break;
        case NORVU_CLIENT_OUT_EVENT_ALARM_CLEARED:
        case NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_CLEARED: {
            // Kept apart: the statistics thread of a joined call may raise and clear alarms of its own.
            std::lock_guard<std::mutex> guard(me->lock_);
            me->alarmOuts_.push_back(event);
            return;
        }
        case NORVU_CLIENT_PRIVATE_OUT_EVENT_GUEST_SESSION_ENDED:
        case NORVU_CLIENT_PRIVATE_OUT_EVENT_EMCP_RESTART_FAILED:
        case NORVU_CLIENT_OUT_EVENT_CALLING_PROGRESS:
        case NORVU_CLIENT_OUT_EVENT_CALLING_ENDED:
        case NORVU_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE:
        case NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED:
        case NORVU_CLIENT_OUT_EVENT_INCOMING_CALL_ENDED:
        case NORVU_CLIENT_OUT_EVENT_RETRYING:
            text = std::to_string(event);
            break;
        default:
            return;
        }
        std::lock_guard<std::mutex> guard(me->lock_);
        me->outs_.push_back(text);
        me->changed_.notify_all();
    }
    // Waits until every event posted before has been handled.
    void Sync() {
        int target;
        {
            std::lock_guard<std::mutex> guard(lock_);
            target = barriers_ + 1;
        }
        ASSERT_TRUE(AppLogicOnGuiEvent(kBarrier, nullptr, 0, &logic_));
        std::unique_lock<std::mutex> guard(lock_);
        ASSERT_TRUE(changed_.wait_for(guard, std::chrono::seconds(30), [&] { return barriers_ >= target; }));
    }
    ZetString *Text(const std::string &value) {
        texts_.emplace_back();
        ZetStringConstructCStr(&texts_.back(), value.c_str(), allocator_);
        return &texts_.back();
    }
    // Request records live until the test ends, as the client's would until closed.
    template <class T> void Emcp(uint32_t type, T *record) {
        void *pointer = record;
        ASSERT_TRUE(AppLogicOnEmcpEvent(type, &pointer, sizeof pointer, &logic_));
    }
    void Run(const Step &step) {
        switch (step.kind) {
        case Step::INVITE:
            invites_.push_back({*Text(step.text), step.value});
            return Emcp(APP_EMCP_EVENT_INVITE, &invites_.back());
        case Step::CALLING:
            callings_.push_back({*Text(step.text)});
            return Emcp(APP_EMCP_EVENT_CALLING, &callings_.back());
        case Step::REJECT:
            rejects_.push_back({step.value});
            return Emcp(APP_EMCP_EVENT_REJECT, &rejects_.back());
        case Step::CANCEL_REQUEST:
            return Emcp(APP_EMCP_EVENT_CANCEL, &cancel_);
        case Step::JOIN:
            joins_.push_back({*Text(step.text), *Text(step.router), *Text("r1"), *Text("")});
            return Emcp(APP_EMCP_EVENT_JOIN, &joins_.back());
        case Step::LEAVE_REQUEST:
            return Emcp(APP_EMCP_EVENT_LEAVE, &leave_);
        case Step::GUI:
            ASSERT_TRUE(AppLogicOnGuiEvent(step.value, nullptr, 0, &logic_));
            return;
        case Step::INTERNAL: {
            const uint8_t cancelled = step.text == "cancelled" ? 1 : 0;
            ASSERT_TRUE(OnEvent(&logic_, APP_EVENT_SOURCE_INTERNAL, step.value, &cancelled, sizeof cancelled));
            return;
        }
        case Step::DISCONNECT:
            ASSERT_TRUE(OnEvent(&logic_, APP_EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_REMOTEDISCONNECT, &step.value,
                                sizeof step.value));
            return;
        }
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(AppLogicHarness::fakes().lock);
        return AppLogicHarness::fakes().calls;
    }
    // Waits for the out-events to reach `count`.
    std::vector<std::string> WaitOuts(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(30), [&] { return outs_.size() >= count; });
        return outs_;
    }
    void Forget() {
        AppLogicHarness::ResetFakes();
        std::lock_guard<std::mutex> guard(lock_);
        outs_.clear();
        alarmOuts_.clear();
    }

    ZetTestAllocator allocator_;
    AppLogic logic_;
    AppLogicHarness harness_;
    AppLogicHandlers handlers_{};
    std::mutex lock_;
    std::condition_variable changed_;
    int barriers_ = 0;
    std::vector<std::string> outs_;
    std::vector<uint32_t> alarmOuts_;
    bool participant_ = true;
    std::deque<ZetString> texts_;
    std::deque<AppEmcpEndpointInviteRequest> invites_;
    std::deque<AppEmcpEndpointCallingRequest> callings_;
    std::deque<AppEmcpEndpointRejectRequest> rejects_;
    std::deque<AppEmcpEndpointJoinRequest> joins_;
    AppEmcpEndpointCancelRequest cancel_{};
    AppEmcpEndpointLeaveRequest leave_{};

  public:
    ~CallFlow() override {
        for (ZetString &text : texts_)
            ZetStringDestruct(&text);
    }
};

Step Invite(const std::string &source, uint32_t ring) { return {Step::INVITE, ring, source}; }
Step Calling(const std::string &callee) { return {Step::CALLING, 0, callee}; }
Step Reject(uint32_t reason) { return {Step::REJECT, reason}; }
Step Join(const std::string &conference, const std::string &router = "scip:r1@127.0.0.1:5060") {
    return {Step::JOIN, 0, conference, router};
}
Step Gui(uint32_t type) { return {Step::GUI, type}; }
Step Internal(uint32_t type, bool cancelled = false) {
    return {Step::INTERNAL, type, cancelled ? "cancelled" : ""};
}
Step Disconnect(uint32_t reason) { return {Step::DISCONNECT, reason}; }
const Step kCancelRequest{Step::CANCEL_REQUEST};
const Step kLeaveRequest{Step::LEAVE_REQUEST};
const Step kJoinedOk = Internal(APP_INTERNALEVENT_JOINTHREADEND_GOOD);
const Step kJoinBad = Internal(APP_INTERNALEVENT_JOINTHREADEND_BAD);
const Step kLeaveEnd = Internal(APP_INTERNALEVENT_LEAVETHREADEND);
const Step kCleanupEnd = Internal(APP_INTERNALEVENT_CLEANUPTHREADEND);

// Every transition of a call, each scenario from idle back to idle.
TEST_F(CallFlow, EveryTransitionGivesItsExactOutEvents) {
    const std::string longAddress = "scip:" + std::string(123, 'a');
    const std::vector<Row> rows = {
        {"ringing, answered, joined, left by the page",
         {Invite("Call: bob", 30), Gui(NORVU_CLIENT_IN_EVENT_ANSWER), Join("conf1"), kJoinedOk,
          Gui(NORVU_CLIENT_IN_EVENT_LEAVE), kLeaveEnd, kCleanupEnd},
         {"2500 {1}", "1300 {bob 1}", "2500 {3}", "2500 {3}", "2500 {4}", "1200", "2500 {5}", "2500 {5}",
          "2500 {0}", "1201"},
         {"emcpClose", "start answer", "answer 2", "emcpClose", "reportJoin conf1 r1", "start join", "start leave",
          "start cleanup", "reportLeave"}},
        {"ring time-out of a conference invitation",
         {Invite("Conf: Weekly", 30), Internal(APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT)},
         {"2500 {1}", "1300 {Weekly 0}", "100 {83 Weekly}", "1201", "2500 {0}"},
         {"emcpClose", "start answer", "answer 4", "reportLeave"}},
        {"ring time-out of a point-to-point call",
         {Invite("Call: bob", 30), Internal(APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT)},
         {"2500 {1}", "1300 {bob 1}", "100 {90 bob}", "1201", "2500 {0}"},
         {"emcpClose", "start answer", "answer 4", "reportLeave"}},
        {"unqualified invitation without ring time-out, declined",
         {Invite("alice", 0), Gui(NORVU_CLIENT_IN_EVENT_DECLINE)},
         {"2500 {1}", "1300 {alice 1}", "2500 {0}", "1100 {301}"},
         {"emcpClose", "answer 3", "reportLeave"}},
        {"the caller cancels",
         {Invite("Call: bob", 30), kCancelRequest},
         {"2500 {1}", "1300 {bob 1}", "1301", "100 {46 bob}", "1201", "2500 {0}"},
         {"emcpClose", "start answer", "emcpClose", "reportLeave"}},
        {"the manager leaves an accepted call",
         {Invite("Conf: x", 30), Gui(NORVU_CLIENT_IN_EVENT_ANSWER), kLeaveRequest},
         {"2500 {1}", "1300 {x 0}", "2500 {3}", "1301", "100 {46 x}", "1201", "2500 {0}"},
         {"emcpClose", "start answer", "answer 2", "emcpClose", "reportLeave"}},
        {"outgoing call declined",
         {Calling("carol"), Reject(3)},
         {"800 {31 carol}", "2500 {2}", "100 {47 carol}", "2500 {0}"},
         {"start calling", "emcpClose", "emcpClose", "reportLeave", "reportLeave"}},
        {"outgoing call not answered",
         {Calling("carol"), Reject(2)},
         {"800 {31 carol}", "2500 {2}", "100 {37}", "2500 {0}"},
         {"start calling", "emcpClose", "emcpClose", "reportLeave", "reportLeave"}},
        {"outgoing call rings out",
         {Calling("carol"), Internal(APP_INTERNALEVENT_CALLINGTHREADEND)},
         {"800 {31 carol}", "2500 {2}", "2500 {0}"},
         {"start calling", "emcpClose", "cancelCall", "reportLeave"}},
        {"outgoing call cancelled by the page",
         {Calling("carol"), Gui(NORVU_CLIENT_IN_EVENT_CANCEL), Internal(APP_INTERNALEVENT_CALLINGTHREADEND)},
         {"800 {31 carol}", "2500 {2}", "1100 {200}", "2500 {0}"},
         {"start calling", "emcpClose", "cancelCall", "reportLeave"}},
        {"outgoing call answered, the router ends it",
         {Calling("dave"), Join("c2"), kJoinedOk, Disconnect(0), kCleanupEnd},
         {"800 {31 dave}", "2500 {2}", "2500 {3}", "2500 {4}", "1200", "2500 {5}", "100 {39}", "1201", "2500 {0}",
          "1201"},
         {"start calling", "emcpClose", "emcpClose", "reportJoin c2 r1", "start join", "start cleanup",
          "reportLeave"}},
        {"join timed out, retried through the proxy, connection lost",
         {Join("c3"), Internal(APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT), kLeaveEnd, kCleanupEnd, kJoinedOk,
          Disconnect(1), kCleanupEnd},
         {"2500 {3}", "2500 {3}", "2500 {3}", "2500 {3}", "2500 {4}", "1200", "2500 {5}", "100 {78}", "1201",
          "2500 {0}", "1201"},
         {"emcpClose", "reportJoin c3 r1", "start join", "start leave", "start cleanup", "start join",
          "start cleanup", "reportLeave"}},
        {"join refused with a retry possible, the retry fails",
         {Join("c4"), Internal(APP_INTERNALEVENT_JOINTHREADEND_RETRY), kCleanupEnd, kJoinBad},
         {"2500 {3}", "2500 {3}", "2500 {3}", "2500 {0}"},
         {"emcpClose", "reportJoin c4 r1", "start join", "start cleanup", "start join", "reportLeave"}},
        {"cancelled after the router accepted",
         {Join("c5"), Gui(NORVU_CLIENT_IN_EVENT_CANCEL), Internal(APP_INTERNALEVENT_JOINTHREADEND_GOOD, true),
          kLeaveEnd, kCleanupEnd},
         {"2500 {3}", "1100 {200}", "2500 {5}", "2500 {5}", "2500 {0}", "1201"},
         {"emcpClose", "reportJoin c5 r1", "start join", "start leave", "start cleanup", "reportLeave"}},
        {"the manager leaves while joining",
         {Join("c6"), kLeaveRequest, kJoinBad},
         {"2500 {3}", "100 {77}", "1201", "2500 {0}"},
         {"emcpClose", "reportJoin c6 r1", "start join", "emcpClose", "reportLeave"}},
        {"a second join command while joining",
         {Join("c7"), Join("c8"), kJoinBad},
         {"2500 {3}", "100 {51}", "2500 {0}"},
         {"emcpClose", "reportJoin c7 r1", "start join", "emcpClose", "reportLeave", "reportLeave"}},
        {"a router address of 128 characters",
         {Join("c9", longAddress)},
         {"2500 {3}", "2500 {0}"},
         {"emcpClose", "reportLeave", "reportLeave"}},
        {"an invitation while joined is busy; the router's unknown reason",
         {Join("c10"), kJoinedOk, Invite("Conf: y", 30), Disconnect(7), kCleanupEnd},
         {"2500 {3}", "2500 {4}", "1200", "2500 {5}", "100 {80}", "1201", "2500 {0}", "1201"},
         {"emcpClose", "reportJoin c10 r1", "start join", "answer 1", "emcpClose", "start cleanup", "reportLeave"}},
        {"joined without a participant",
         {Join("c11"), kJoinedOk},
         {"2500 {3}", "100 {42}", "2500 {0}"},
         {"emcpClose", "reportJoin c11 r1", "start join", "reportLeave"},
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Forget();
        participant_ = row.participant;
        for (const Step &step : row.steps)
            Run(step);
        Sync();
        std::vector<std::string> outs;
        {
            std::lock_guard<std::mutex> guard(lock_);
            outs = outs_;
        }
        EXPECT_EQ(outs, row.outs);
        EXPECT_EQ(Calls(), row.calls);
        EXPECT_EQ(logic_.state.load(), uint32_t{APP_STATE_IDLE});
    }
}

// An invitation that comes while the last call is torn down waits on the queue
// and rings once that call is cleared.
TEST_F(CallFlow, InvitationDuringTheLeaveRingsOnceTheCallIsCleared) {
    for (const Step &step : {Join("c1"), kJoinedOk, Gui(NORVU_CLIENT_IN_EVENT_LEAVE)})
        Run(step);
    Sync();
    Forget();
    Run(Invite("Conf: next", 30));
    Run(kLeaveEnd);
    Run(kCleanupEnd);
    const std::vector<std::string> expected = {"2500 {5}", "2500 {0}", "1201", "2500 {1}", "1300 {next 0}"};
    EXPECT_EQ(WaitOuts(expected.size()), expected);
    Sync();
    EXPECT_EQ(logic_.state.load(), uint32_t{APP_STATE_ANSWERING});
    const std::vector<std::string> calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "start answer");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "emcpClose"), 1);
}

// The end of a call clears every alarm and the renderer's counts, telling the
// page once; a call that raised none tells nothing.
TEST_F(CallFlow, CallEndClearsTheAlarmsOnce) {
    const struct {
        const char *name;
        std::vector<uint32_t> raised;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"two raised", {APP_ALARM_CPU_LOAD, APP_ALARM_USING_PROXY},
         {NORVU_CLIENT_OUT_EVENT_ALARM_CLEARED, NORVU_CLIENT_PRIVATE_OUT_EVENT_ALARM_CLEARED}},
        {"none raised", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run(Invite("Call: bob", 0));
        Sync();
        for (uint32_t alarm : c.raised)
            ASSERT_TRUE(RaiseAlarm(&logic_, alarm, 2));
        logic_.statistics.sourceLimits = AppSourceLimits{3, 4};
        Forget();
        Run(Gui(NORVU_CLIENT_IN_EVENT_DECLINE));
        Sync();
        {
            std::lock_guard<std::mutex> guard(lock_);
            EXPECT_EQ(alarmOuts_, c.expected);
        }
        AppAlarm alarms[APP_ALARM_COUNT];
        AppAlarmsGet(&logic_.statistics.alarms, alarms);
        for (const AppAlarm &alarm : alarms)
            EXPECT_TRUE(alarm.raised == 0 && alarm.level == 0);
        EXPECT_EQ(logic_.statistics.sourceLimits.byBandwidth + logic_.statistics.sourceLimits.byCpu, 0u);
    }
}

// Once a call is cleared, a guest's session is over: the stored user is
// reconnected unless a new sign-in replaced the guest; a reset of the manager
// connection that fails is told to the page. A service join leaves the manager alone.
TEST_F(CallFlow, CallEndEndsTheGuestSession) {
    const struct {
        const char *name;
        uint8_t guest, replaced, pathSet;
        bool direct;
        std::vector<std::string> outs; // between 2500 {0} and the decline's end of processing
        uint8_t guestAfter;
        bool reset; // the manager connection started over from its first path
    } cases[] = {
        {"guest", 1, 0, 1, false, {"201300", "201400"}, 0, true},
        {"guest replaced by a new sign-in", 1, 1, 1, false, {"201400"}, 1, true},
        {"user, path unchanged", 0, 0, 1, false, {}, 0, false},
        {"user, path changed during the call", 0, 0, 0, false, {}, 0, true},
        {"guest on a service join", 1, 1, 0, true, {}, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logic_.signIn.current.guestLogin = c.guest;
        logic_.signIn.guestReplaced = c.replaced;
        logic_.signIn.pathSet = c.pathSet;
        logic_.signIn.preferredPath = 3;
        logic_.call.directJoin = c.direct ? 1 : 0;
        Run(Invite("Call: bob", 0));
        Sync();
        Forget();
        Run(Gui(NORVU_CLIENT_IN_EVENT_DECLINE));
        Sync();
        std::vector<std::string> expected = {"2500 {0}"};
        expected.insert(expected.end(), c.outs.begin(), c.outs.end());
        expected.push_back("1100 {301}");
        {
            std::lock_guard<std::mutex> guard(lock_);
            EXPECT_EQ(outs_, expected);
        }
        const std::vector<std::string> calls =
            c.direct ? std::vector<std::string>{"answer 3"} : std::vector<std::string>{"answer 3", "reportLeave"};
        EXPECT_EQ(Calls(), calls);
        EXPECT_EQ(logic_.signIn.current.guestLogin, c.guestAfter);
        EXPECT_EQ(logic_.signIn.guestReplaced, c.direct ? c.replaced : 0);
        EXPECT_EQ(logic_.signIn.preferredPath, c.reset ? 1u : 3u);
        EXPECT_EQ(logic_.signIn.pathSet, c.reset ? 1 : c.pathSet);
    }
}

TEST(ParseInviteSource, SplitsTheQualifierFromTheCaller) {
    const std::string longName(200, 'n');
    const struct {
        std::string source;
        ZetBool qualified;
        uint8_t pointToPoint;
        std::string caller;
    } cases[] = {
        {"Conf: Weekly", ZET_TRUE, 0, "Weekly"},
        {"Call:bob", ZET_TRUE, 1, "bob"},
        {"Call:   bob smith", ZET_TRUE, 1, "bob smith"},
        {"alice", ZET_FALSE, 1, "alice"},
        {"  carol", ZET_FALSE, 1, "carol"},
        {"conf: lower", ZET_FALSE, 1, "conf: lower"},
        {"Conf:" + longName, ZET_TRUE, 0, longName.substr(0, 127)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        uint8_t pointToPoint = 7;
        char caller[128];
        EXPECT_EQ(ParseInviteSource(c.source.c_str(), &pointToPoint, caller, sizeof caller), c.qualified);
        EXPECT_EQ(pointToPoint, c.pointToPoint);
        EXPECT_EQ(std::string(caller), c.caller);
    }
}

// ---- the worker threads against a conference router on loopback ----

ZetBool LoopbackInterface(ZetVector_ZetNetworkInterface *out, ZetAllocator *allocator) {
    ZetVector_ZetNetworkInterfaceClear(out);
    ZetSocketAddress ip;
    ZetNetworkInterface item;
    if (ZetSocketAddressConstructFromString(&ip, "127.0.0.1:0") == nullptr ||
        ZetNetworkInterfaceConstruct(&item, "lo", ZET_TRUE, ZET_FALSE, ZET_FALSE, &ip, nullptr, 0, allocator) ==
            nullptr)
        return ZET_FALSE;
    const ZetBool pushed = ZetVector_ZetNetworkInterfacePushBack(out, &item);
    ZetNetworkInterfaceDestruct(&item);
    return pushed;
}

constexpr ZetTime kSecond = 1000LL * 1000000LL;

// The call flow's own threads, the call objects on synthetic devices and a
// router on loopback; the join and leave timers run on a test clock.
class CallFlowOnRouter : public CallFlow {
  protected:
    void SetUp() override {
        ZetWindowSelectDisplay(""); // windows in memory
        if (const char *value = getenv("NORVU_AUDIO_FRAMEWORK"))
            savedAudio_ = value;
        setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
        ZetAudioBackEndReset();
        if (withCamera_) {
            // The synthetic pattern camera, listed before the logic's manager starts.
            if (const char *value = getenv("NORVU_VIDEO_FRAMEWORK"))
                savedVideo_ = value;
            setenv("NORVU_VIDEO_FRAMEWORK", "Fake", 1);
            unsetenv("NORVU_FAKE_CAMERA_FILES");
            ZetVideoCapturerBackendReset();
            ZetFakeCameraReset();
            harness_.operations = withAudio_ ? AppLogicHarness::FakeOperationsWithDevices()
                                             : AppLogicHarness::FakeOperationsWithCameras();
        }
        ASSERT_TRUE(ZetAppFrameworkInitialize());
        framework_ = true;
        ASSERT_TRUE(AppLogRegisterCategory());
        AppCallSetInterfaceEnumerator(LoopbackInterface);
        CallFlow::SetUp();
        ASSERT_TRUE(router_->started());
        ASSERT_TRUE(timers_.constructed());
        logic_.call.hooks = nullptr;
        logic_.call.timerManager = timers_.get();
        logic_.call.stepLength = 1000000; // ringing and calling steps of 1 ms
        // As registration with the manager stores it.
        snprintf(logic_.signIn.participantId, sizeof logic_.signIn.participantId, "%s", "ep-test");
    }
    void TearDown() override {
        router_.reset();
        CallFlow::TearDown();
        if (srtp_)
            SrtpPlugInUninitialize();
        AppCallSetInterfaceEnumerator(nullptr);
        if (framework_)
            ZetAppFrameworkUninitialize();
        ZetWindowSelectDisplay(nullptr);
        if (!savedAudio_.empty())
            setenv("NORVU_AUDIO_FRAMEWORK", savedAudio_.c_str(), 1);
        else
            unsetenv("NORVU_AUDIO_FRAMEWORK");
        ZetAudioBackEndReset();
        if (withCamera_) {
            if (!savedVideo_.empty())
                setenv("NORVU_VIDEO_FRAMEWORK", savedVideo_.c_str(), 1);
            else
                unsetenv("NORVU_VIDEO_FRAMEWORK");
            ZetVideoCapturerBackendReset();
        }
    }
    std::string RouterAddress() const { return "scip:" + router_->address() + ";transport=TCP"; }
    // The manager's join command for this router, named by its identity.
    Step JoinRouter(const std::string &conference) {
        return {Step::JOIN, 0, conference, RouterAddress()};
    }
    // Waits until the out-events end with `tail`.
    bool OutsEndWith(const std::vector<std::string> &tail) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] {
            return outs_.size() >= tail.size() && std::equal(tail.begin(), tail.end(), outs_.end() - tail.size());
        });
    }
    std::vector<std::string> Outs() {
        std::lock_guard<std::mutex> guard(lock_);
        return outs_;
    }
    // Moves the join timer's clock a second at a time until the call leaves `state`.
    bool AdvanceWhile(uint32_t state) {
        return ZetTestWaitUntil(
            [&] {
                timers_.advance(kSecond);
                return logic_.state.load() != state;
            },
            std::chrono::seconds(30));
    }
    void GuestRelayProxy(uint16_t port) {
        logic_.signIn.current.guestLogin = 1;
        logic_.signIn.current.proxyListKind = APP_EMCP_PROXY_RELAY;
        logic_.signIn.current.proxyListCount = 1;
        snprintf(logic_.signIn.current.norvuProxyAddress[0], sizeof logic_.signIn.current.norvuProxyAddress[0], "%s",
                 "127.0.0.1");
        snprintf(logic_.signIn.current.norvuProxyPort[0], sizeof logic_.signIn.current.norvuProxyPort[0], "%u",
                 unsigned{port});
        ZetMutexGuard guard(&logic_.lock);
        snprintf(logic_.portalVersion, sizeof logic_.portalVersion, "%s", "2.1.4");
    }
    void ExpectIdleWithoutParticipant() {
        Sync();
        EXPECT_EQ(logic_.state.load(), uint32_t{APP_STATE_IDLE});
        AppLogicAppObjReader reader(&logic_);
        EXPECT_TRUE(reader.get() == nullptr || reader.get()->localParticipant == nullptr);
    }

    template <class T> void Post(uint32_t type, const T &record) {
        ASSERT_TRUE(AppLogicOnGuiEvent(type, &record, sizeof record, &logic_));
        Sync();
    }
    // Reads the call's capturer under its lock and the application objects' lock.
    template <class F> auto Capturer(F read) {
        AppLogicAppObjReader reader(&logic_);
        EXPECT_NE(reader.get(), nullptr);
        ZetAppCapturer *capturer = &reader.get()->capturer;
        ZetMutexGuard guard(&capturer->lock);
        return read(capturer);
    }
    // The ids of the local participant's sources of this name; each added source takes a new one.
    std::vector<uint32_t> LocalSourceIds(const char *name) {
        std::vector<uint32_t> ids;
        AppLogicAppObjReader reader(&logic_);
        if (reader.get() == nullptr || reader.get()->localParticipant == nullptr)
            return ids;
        ZetVector_ZetLocalSource sources;
        ZetVector_ZetLocalSourceConstructDefault(&sources, allocator_);
        EXPECT_TRUE(ZetLocalParticipantGetLocalSources(reader.get()->localParticipant, &sources));
        for (ZetLocalSource *s = sources.begin; s != sources.end; ++s) {
            ZetMutexGuard guard(&s->impl->lock);
            if (strcmp(ZetStringCStr(&s->impl->description.name), name) == 0)
                ids.push_back(s->impl->description.id);
        }
        ZetVector_ZetLocalSourceDestruct(&sources);
        return ids;
    }

    ZetLogCapture log_{"all"};
    std::string savedAudio_;
    std::string savedVideo_;
    bool withCamera_ = false; // the logic's real camera manager over the synthetic camera
    bool withAudio_ = false;  // with a camera: the real microphone and speaker managers too
    bool framework_ = false;
    bool srtp_ = false;
    ZetTestTimerManager timers_{allocator_};
    // In one process the router's sessions hold the call's registered transports:
    // it goes before the logic frees them.
    std::optional<ZetTestRouter> router_{std::in_place, allocator_};
};

// Answered by the router, then left by the page: no message, the call ends once.
TEST_F(CallFlowOnRouter, RouterAcceptsThenThePageLeaves) {
    Run(JoinRouter("conf1"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    EXPECT_EQ(Outs(), (std::vector<std::string>{"2500 {3}", "2500 {4}", "1200"}));
    EXPECT_TRUE(router_->WaitUntil([](const std::vector<std::string> &j) {
        return std::find(j.begin(), j.end(), "join conf1") != j.end();
    }));
    Forget();
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    EXPECT_EQ(Outs(), (std::vector<std::string>{"2500 {5}", "2500 {5}", "2500 {0}", "1201"}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "past ZetQueuePop(), no callback"), 0u);
    ExpectIdleWithoutParticipant();
}

// The call's local URI is named by the id registration stored, so the
// conference data client (chat, camera control) is built for the call.
TEST_F(CallFlowOnRouter, TheCallGoesUnderTheRegisteredParticipantId) {
    Run(JoinRouter("conf-id"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    {
        AppLogicAppObjReader reader(&logic_);
        ASSERT_NE(reader.get(), nullptr);
        const ZetLocalParticipant *local = reader.get()->localParticipant;
        ASSERT_TRUE(local != nullptr && local->localUri != nullptr);
        EXPECT_STREQ(ZetStringCStr(&local->localUri->host), "ep-test");
    }
    EXPECT_NE(AppFeccGetConfClient(), nullptr);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Failed to construct ConfClient"), 0u);
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
}

// The router ends the call, or the signalling reports the connection lost
// (flag 1): the page hears why after the cleanup.
TEST_F(CallFlowOnRouter, RemoteDisconnectEndsTheConference) {
    const struct {
        const char *name;
        bool byRouter;
        const char *message;
    } cases[] = {{"ended by the router", true, "100 {80}"}, {"connection lost", false, "100 {78}"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        Run(JoinRouter(c.byRouter ? "end0" : "end1"));
        ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
        Forget();
        if (c.byRouter) {
            ASSERT_TRUE(router_->Disconnect());
        } else {
            // As the signalling loop reports it.
            std::thread([&] { OnRemoteDisconnect(&logic_.appObj->appParticipant, 1, &logic_); }).join();
        }
        ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
        EXPECT_EQ(Outs(), (std::vector<std::string>{"2500 {5}", c.message, "1201", "2500 {0}", "1201"}));
        ExpectIdleWithoutParticipant();
    }
}

// Refused without a relay proxy: no retry, the refusal is the reason.
TEST_F(CallFlowOnRouter, RefusalWithoutProxyEndsTheCall) {
    router_->answer = ZetTestRouter::Answer::kRefuse;
    Run(JoinRouter("conf3"));
    ASSERT_TRUE(OutsEndWith({"2500 {0}"}));
    EXPECT_EQ(Outs(), (std::vector<std::string>{"2500 {3}", "2500 {5}", "2500 {3}", "1100 {200}", "100 {38}", "1201",
                                                "2500 {0}"}));
    EXPECT_EQ(Calls().back(), "reportLeave");
    ExpectIdleWithoutParticipant();
}

// A silent router with a relay proxy at hand: the join timer runs out, the call
// is torn down and tried again through the proxy, where the router answers.
TEST_F(CallFlowOnRouter, SilentRouterIsRetriedThroughTheRelayProxy) {
    NorvuProxyTestServer proxy;
    GuestRelayProxy(proxy.port());
    router_->answer = ZetTestRouter::Answer::kSilent;
    Run(JoinRouter("conf4"));
    ASSERT_TRUE(router_->WaitFor("silent " + router_->Uri("conf4")));
    router_->answer = ZetTestRouter::Answer::kAccept;
    ASSERT_TRUE(AdvanceWhile(APP_STATE_JOINING));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    EXPECT_EQ(Outs(), (std::vector<std::string>{"2500 {3}", "2500 {3}", "2500 {3}", "2500 {3}", "1000", "2500 {4}",
                                                "1200"}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Join timeout happened"), 1u);
    EXPECT_GE(proxy.connectionCount(), 1);
    // The call fell back to the relay proxy: an alarm until the call ends.
    AppAlarm alarms[APP_ALARM_COUNT];
    AppAlarmsGet(&logic_.statistics.alarms, alarms);
    EXPECT_EQ(alarms[APP_ALARM_USING_PROXY].raised, 1);
    EXPECT_EQ(alarms[APP_ALARM_USING_PROXY].level, 1u);
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "201300", "201400", "1201"})); // the guest's session ended with it
    AppAlarmsGet(&logic_.statistics.alarms, alarms);
    EXPECT_EQ(alarms[APP_ALARM_USING_PROXY].raised, 0);
}

// A retry through the relay proxy, which speaks IPv4 only, is not made for a
// router with IPv6 addresses only.
TEST_F(CallFlowOnRouter, Ipv6OnlyRouterIsNotRetried) {
    NorvuProxyTestServer proxy;
    GuestRelayProxy(proxy.port());
    Run({Step::JOIN, 0, "conf5", "scip:[::1]:" + std::to_string(router_->port()) + ";transport=TCP"});
    ASSERT_TRUE(OutsEndWith({"1100 {200}", "2500 {0}", "201300", "201400"})); // the guest's session ended with it
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "NorvuRouter has only IPV6 address. Will not retry using NorvuProxy"), 1u);
    EXPECT_EQ(proxy.connectionCount(), 0);
    ExpectIdleWithoutParticipant();
}

// A cancel while the router keeps silent stops the wait at once.
TEST_F(CallFlowOnRouter, CancelWhileTheRouterIsSilent) {
    router_->answer = ZetTestRouter::Answer::kSilent;
    Run(JoinRouter("conf6"));
    ASSERT_TRUE(router_->WaitFor("silent " + router_->Uri("conf6")));
    Run(Gui(NORVU_CLIENT_IN_EVENT_CANCEL));
    ASSERT_TRUE(OutsEndWith({"2500 {0}"}));
    const std::vector<std::string> outs = Outs();
    EXPECT_EQ(outs.front(), "2500 {3}");
    EXPECT_NE(std::find(outs.begin(), outs.end(), "1100 {200}"), outs.end());
    EXPECT_EQ(std::count_if(outs.begin(), outs.end(), [](const std::string &o) { return o.rfind("100 ", 0) == 0; }),
              0);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Call request is cancelled by user."), 1u);
    ExpectIdleWithoutParticipant();
}

// The service join reaches the router without the manager.
TEST_F(CallFlowOnRouter, ServiceJoinGoesStraightToTheRouter) {
    AppJoinSvcsRecord record{};
    snprintf(record.routerHost, sizeof record.routerHost, "%s", "127.0.0.1");
    snprintf(record.routerPort, sizeof record.routerPort, "%u", unsigned{router_->port()});
    snprintf(record.conference, sizeof record.conference, "%s", "svc1");
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_JOIN_SVCS, &record, sizeof record, &logic_));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    EXPECT_TRUE(router_->WaitFor("join svc1"));
    Forget();
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    for (const std::string &call : Calls())
        EXPECT_TRUE(call.rfind("report", 0) != 0) << call;
}

// A service join over TLS reaches a router whose certificate the trusted
// bundle vouches for, and no other; a failed service join leaves nothing behind
// for the next call.
TEST_F(CallFlowOnRouter, ServiceJoinOverTlsTrustsOnlyTheBundle) {
    ZetTestPki pki;
    pki.Server("router", "IP:127.0.0.1");
    ZetTestPki stranger;
    const struct {
        const char *name;
        std::string bundle;
        bool joins;
    } cases[] = {{"trusted", pki.Path("ca.pem"), true}, {"another authority", stranger.Path("ca.pem"), false}};
    ZetTestRouter secure(allocator_, pki.Path("router.pem"), pki.Path("router.key"));
    ASSERT_TRUE(secure.started());
    ASSERT_TRUE(SrtpPlugInInitialize()); // a secured call's media is encrypted
    srtp_ = true;
    AppConfiguration settings; // takes the secured byte
    ASSERT_NE(AppConfigurationConstruct(&settings, "/nonexistent-data", ZetAllocatorGetDefault()), nullptr);
    logic_.configuration = &settings;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        {
            ZetMutexGuard guard(&logic_.lock);
            snprintf(logic_.certificateBundle, sizeof logic_.certificateBundle, "%s", c.bundle.c_str());
        }
        AppJoinSvcsRecord record{};
        snprintf(record.routerHost, sizeof record.routerHost, "%s", "127.0.0.1");
        snprintf(record.routerPort, sizeof record.routerPort, "%u", unsigned{secure.port()});
        snprintf(record.conference, sizeof record.conference, "%s", "tls1");
        record.secured = 1;
        ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_JOIN_SVCS, &record, sizeof record, &logic_));
        if (!c.joins) {
            ASSERT_TRUE(OutsEndWith({"1100 {200}", "2500 {0}"}));
            EXPECT_EQ(Outs().front(), "2500 {3}");
            ExpectIdleWithoutParticipant();
            continue;
        }
        ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
        EXPECT_TRUE(secure.WaitFor("join tls1"));
        Forget();
        Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
        ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
        ExpectIdleWithoutParticipant();
    }
    // The refused service join's reason is not the next call's.
    ASSERT_TRUE(AppConfigurationSetEmcpSecured(&settings, 0));
    Forget();
    Run(JoinRouter("after"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    Forget();
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    EXPECT_EQ(Outs(), (std::vector<std::string>{"2500 {5}", "2500 {5}", "2500 {0}", "1201"}));
    ExpectIdleWithoutParticipant();
    logic_.configuration = nullptr;
    AppConfigurationDestruct(&settings);
}

// The user binding's limits apply to the call, the router hears the self-view
// setting once it accepts, and statistics run while the call is up.
TEST_F(CallFlowOnRouter, JoinedCallTakesLimitsSelfViewAndStatistics) {
    AppConfiguration settings;
    ASSERT_NE(AppConfigurationConstruct(&settings, "/nonexistent-data", ZetAllocatorGetDefault()), nullptr);
    ASSERT_TRUE(AppConfigurationSetSelfViewLoopbackPolicy(&settings, 1));
    logic_.configuration = &settings;
    logic_.maxSendBandwidth = 150000;
    logic_.maxReceiveBandwidth = 300000;
    Run(JoinRouter("kept"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    EXPECT_TRUE(router_->WaitFor("self view policy 1"));
    EXPECT_EQ(logic_.statistics.sendLimit.load(), 150000);
    EXPECT_EQ(logic_.statistics.receiveLimit.load(), 300000);
    EXPECT_TRUE(logic_.statistics.running.load());
    Forget();
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    EXPECT_FALSE(logic_.statistics.running.load());
    ExpectIdleWithoutParticipant();
    logic_.configuration = nullptr;
    AppConfigurationDestruct(&settings);
}

// A cancel seen at any point before the call is placed ends the join without
// the router hearing of it, undoing what was built so far.
TEST_F(CallFlowOnRouter, CancelBeforeTheCallIsPlaced) {
    static uint32_t cancelAt;
    static constexpr AppCallFlowHooks kCancelAt = {nullptr, nullptr, [](AppLogic *logic, uint32_t point) {
                                                       if (point != cancelAt)
                                                           return;
                                                       AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_CANCEL, nullptr, 0,
                                                                          logic);
                                                       // The page's cancel reaches the run flag first.
                                                       ZetTestWaitUntil(
                                                           [&] {
                                                               return logic->call.threadFlags[APP_CALL_THREAD_JOIN] ==
                                                                      0;
                                                           },
                                                           std::chrono::seconds(30));
                                                   }};
    const struct {
        uint32_t point;
        const char *logged;
        std::vector<std::string> outs;
    } cases[] = {
        {APP_JOIN_POINT_BEFORE_OBJECTS, "got user cancel before CreateZetAppObj()", {"2500 {3}", "2500 {0}"}},
        {APP_JOIN_POINT_AFTER_OBJECTS, "got user cancel after CreateZetAppObj()", {"2500 {3}", "2500 {0}"}},
        {APP_JOIN_POINT_AFTER_MEDIA, "got user cancel after StartMedia()",
         {"2500 {3}", "2500 {5}", "2500 {3}", "2500 {0}"}},
    };
    logic_.call.hooks = &kCancelAt;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        Forget();
        cancelAt = c.point;
        Run(JoinRouter("cancel" + std::to_string(c.point)));
        ASSERT_TRUE(OutsEndWith({"2500 {0}"}));
        // The cancel's own end of processing comes from the event thread, the
        // failed join's from the join thread, in either order.
        std::vector<std::string> outs = Outs();
        const auto ends = std::count(outs.begin(), outs.end(), std::string("1100 {200}"));
        outs.erase(std::remove(outs.begin(), outs.end(), std::string("1100 {200}")), outs.end());
        EXPECT_EQ(ends, 2);
        EXPECT_EQ(outs, c.outs);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, c.logged), 1u);
        ExpectIdleWithoutParticipant();
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Call request is cancelled by user."), 0u);
    for (const std::string &line : router_->journal())
        EXPECT_TRUE(line.rfind("call ", 0) != 0 && line.rfind("silent ", 0) != 0) << line;
}

// The framework start builds the application objects on its own thread; a
// second start and the join keep what it built.
TEST_F(CallFlowOnRouter, FrameworkStartBuildsTheObjectsTheJoinUses) {
    Run(Gui(NORVU_CLIENT_IN_EVENT_START_FRAMEWORK));
    Run(Gui(NORVU_CLIENT_IN_EVENT_START_FRAMEWORK));
    ASSERT_TRUE(ZetTestWaitUntil(
        [&] {
            Sync();
            return logic_.appObjExists.load() != 0 && logic_.call.threadFlags[APP_CALL_THREAD_START_FW] == 0;
        },
        std::chrono::seconds(30)));
    ZetAppObj *built = logic_.appObj;
    Run(JoinRouter("fw1"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    EXPECT_EQ(logic_.appObj, built);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "CreateZetAppObj() returned error!"), 0u);
}

// Requests run on the callers' threads while the call is built and torn down:
// they read the application objects under their shared lock and the
// participants by reference, never what is being freed, and the call's texts
// and flags whole while the event thread changes them.
TEST_F(CallFlowOnRouter, RequestsOnFourThreadsWhileACallStartsAndEnds) {
    const uint32_t publicRequests[] = {
        NORVU_CLIENT_REQUEST_GET_NUM_PARTICIPANTS,     NORVU_CLIENT_REQUEST_GET_PARTICIPANTS,
        NORVU_CLIENT_REQUEST_GET_CALL_STATE,           NORVU_CLIENT_REQUEST_GET_MEDIA_INFO,
        NORVU_CLIENT_REQUEST_GET_PARTICIPANT_INFO,     NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST,
        NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT,  NORVU_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT,
        NORVU_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_LIST, NORVU_CLIENT_REQUEST_GET_SEND_MAX_KBPS,
        NORVU_CLIENT_REQUEST_GET_RECV_MAX_KBPS,
        // What the call flow and the in-events change meanwhile: texts, mutes, the layout.
        NORVU_CLIENT_REQUEST_GET_CONNECTIVITY_INFO,    NORVU_CLIENT_REQUEST_GET_MUTE_AUDIO_IN,
        NORVU_CLIENT_REQUEST_GET_MUTE_AUDIO_OUT,       NORVU_CLIENT_REQUEST_GET_MUTED_VIDEO,
        NORVU_CLIENT_REQUEST_GET_MUTED_SERVER_AUDIO_IN, NORVU_CLIENT_REQUEST_GET_PREVIEW_MODE,
        NORVU_CLIENT_REQUEST_GET_CURRENT_USER,         NORVU_CLIENT_REQUEST_GET_CURRENT_SESSION_DISPLAY_INFO,
        NORVU_CLIENT_REQUEST_GET_PARTICIPANTS_LIMIT,   NORVU_CLIENT_REQUEST_GET_INVITING_USER,
        NORVU_CLIENT_REQUEST_GET_CURRENT_SESSION_NORVU_ROUTER, 101509,
        NORVU_CLIENT_REQUEST_GET_CURRENT_CPU_UTIL,     NORVU_CLIENT_REQUEST_GET_ENDPOINT_STATUS,
        NORVU_CLIENT_REQUEST_GET_ALARMS,               NORVU_CLIENT_REQUEST_GET_PID,
        NORVU_CLIENT_REQUEST_GET_EID,                  NORVU_CLIENT_REQUEST_GET_BANDWIDTH_INFO,
        NORVU_CLIENT_REQUEST_GET_RATE_SHAPER_INFO,     NORVU_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO,
        NORVU_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION,
    };
    const uint32_t privateRequests[] = {
        NORVU_CLIENT_PRIVATE_REQUEST_GET_NUM_PARTICIPANTS,      NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_URI_AT,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_STATISTIC_AT, NORVU_CLIENT_PRIVATE_REQUEST_GET_OR_SET_WINDOW_SHARES,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_AEC_AGC_INFORMATION,   NORVU_CLIENT_PRIVATE_REQUEST_GET_AUDIO_STATS,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_SELECTED_PARTICIPANTS,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_NUM_FIRS,              NORVU_CLIENT_PRIVATE_REQUEST_GET_AUDIO_ENERGY_INFO,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_LAYOUT,                NORVU_CLIENT_PRIVATE_REQUEST_GET_INVITING_USER,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_MEDIA_SERVER_IP,       NORVU_CLIENT_PRIVATE_REQUEST_GET_ON_CALL_FLAG,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_USING_PROXY,           NORVU_CLIENT_PRIVATE_REQUEST_GET_WEB_PROXY_STATE,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_NUM_DOCKED_WINDOWS,    NORVU_CLIENT_PRIVATE_REQUEST_GET_CURRENT_USER,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_ENTITY_INFO,           NORVU_CLIENT_PRIVATE_REQUEST_GET_SEND_MAX_KBPS,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_RECV_MAX_KBPS,         NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODER_LAYERS,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NAME_AT,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_RESOLUTION_AT,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_BANDWIDTH_INFO,        NORVU_CLIENT_PRIVATE_REQUEST_GET_RATE_SHAPER_INFO,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_CAPTURE_RESOLUTION,
        NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_KBITS_PER_SEC_RECV_AT,
    };
    {
        // A portal of this kind names the router as the call's relay proxy: the
        // connectivity answer reads the router's address.
        ZetMutexGuard guard(&logic_.lock);
        snprintf(logic_.portalVersion, sizeof logic_.portalVersion, "%s", "4.0.1");
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> record(60000);
            while (!stop) {
                for (uint32_t request : publicRequests) {
                    const NorvuVocabularyRow *row = NorvuVocabularyFindNumber(NorvuClientRequestVocabulary, request);
                    ASSERT_NE(row, nullptr);
                    std::fill(record.begin(), record.end(), 0);
                    AppLogicOnRequest(&logic_, request, record.data(), row->recordSize);
                }
                for (uint32_t request : privateRequests) {
                    std::fill(record.begin(), record.end(), 0);
                    NorvuClientPrivateRequest envelope{request, uint64_t(reinterpret_cast<uintptr_t>(record.data())),
                                                       uint32_t(record.size()), uint32_t(t)};
                    AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
                }
                ++answered;
            }
        });
    }
    // An invitation declined: its caller becomes the call's title and is cleared again.
    Run(Invite("Conf: weekly", 0));
    Sync();
    Run(Gui(NORVU_CLIENT_IN_EVENT_DECLINE));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return logic_.state.load() == APP_STATE_IDLE; }, std::chrono::seconds(30)));
    Run(JoinRouter("busy"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    // The page mutes, hides its video and changes the layout while the requests read them.
    const NorvuClientInEventMute mute{1}, unmute{0};
    const NorvuClientPrivateInEventLayout layout{1, 4, 1, 4};
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_IN, &mute, sizeof mute, &logic_));
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_MUTE_VIDEO, &mute, sizeof mute, &logic_));
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_LAYOUT, &layout, sizeof layout, &logic_));
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_IN, &unmute, sizeof unmute, &logic_));
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_MUTE_VIDEO, &unmute, sizeof unmute, &logic_));
    Sync();
    {
        AppLogicAppObjReader reader(&logic_);
        ASSERT_NE(reader.get(), nullptr);
        EXPECT_EQ(reader.get()->preferredLayout.load(), 1u);
    }
    Forget();
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return answered.load() >= 8; }, std::chrono::seconds(30)));
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    ExpectIdleWithoutParticipant();
}

// Ringing and calling run out on their own threads.
TEST_F(CallFlowOnRouter, UnansweredCallsRunOut) {
    Run(Invite("Call: bob", 30));
    ASSERT_TRUE(OutsEndWith({"1201", "2500 {0}"}));
    EXPECT_EQ(Outs(), (std::vector<std::string>{"2500 {1}", "1300 {bob 1}", "1301", "100 {90 bob}", "1201",
                                                "2500 {0}"}));
    std::vector<std::string> calls = Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "answer 4"), calls.end());

    Forget();
    Run(Calling("carol"));
    std::vector<std::string> expected = {"800 {31 carol}", "2500 {2}"};
    expected.insert(expected.end(), 35, "801");
    expected.insert(expected.end(), {"802", "2500 {0}"});
    ASSERT_TRUE(OutsEndWith({"802", "2500 {0}"}));
    EXPECT_EQ(Outs(), expected);
    calls = Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cancelCall"), calls.end());
}

// Engine stop in the middle of a call ends it from every state, waking the
// threads that wait; nothing is left behind.
TEST_F(CallFlowOnRouter, EngineStopEndsTheCallFromEveryState) {
    const struct {
        const char *name;
        std::function<void()> reach;
        uint32_t state;
    } cases[] = {
        {"joined", [this] { Run(JoinRouter("s1")); }, APP_STATE_JOINED},
        {"joining, the router silent",
         [this] {
             router_->answer = ZetTestRouter::Answer::kSilent;
             Run(JoinRouter("s2"));
             ASSERT_TRUE(router_->WaitFor("silent " + router_->Uri("s2")));
         },
         APP_STATE_JOINING},
        {"calling", [this] { Run(Calling("carol")); }, APP_STATE_CALLING},
        {"ringing", [this] { Run(Invite("Conf: x", 30)); }, APP_STATE_ANSWERING},
    };
    bool running = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!running) {
            AppLogicHarness::ResetFakes();
            ASSERT_NE(harness_.Start(&logic_, allocator_, Out, this, false), nullptr);
            logic_.handlersContext = this;
            logic_.handlers = &handlers_;
            logic_.call.hooks = nullptr;
            logic_.call.timerManager = timers_.get();
        }
        running = true;
        logic_.call.stepLength = kSecond / 10; // ringing and calling outlast the stop
        router_->answer = ZetTestRouter::Answer::kAccept;
        c.reach();
        ASSERT_TRUE(ZetTestWaitUntil([&] { return logic_.state.load() == c.state; }, std::chrono::seconds(30)));
        harness_.Stop();
        running = false;
        EXPECT_EQ(logic_.state.load(), uint32_t{APP_STATE_IDLE});
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "OnEvent() returned error!"), 0u);
    }
}

// The router's refusal as the signalling loop reports it, the join timer on
// its loop and the page's cancel race for one join, round after round; each
// round ends idle whichever comes first.
TEST_F(CallFlowOnRouter, CallBacksTimersAndCancelsMeetOnTheEventThread) {
    NorvuProxyTestServer proxy;
    router_->answer = ZetTestRouter::Answer::kSilent;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // A guest's call each round (its session ends with the call): the first attempt runs the join timer.
        Sync(); // the last round's clearing has finished with the sign-in record
        GuestRelayProxy(proxy.port());
        const std::string conference = "race" + std::to_string(round);
        Run(JoinRouter(conference));
        ASSERT_TRUE(router_->WaitFor("silent " + router_->Uri(conference)));
        std::thread signalling([&] {
            AppLogicAppObjReader reader(&logic_);
            if (reader.get() != nullptr)
                OnJoinNAck(&reader.get()->appParticipant, &logic_);
        });
        std::thread timer([&] { timers_.advance(10 * kSecond); });
        std::thread page([&] { AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_CANCEL, nullptr, 0, &logic_); });
        signalling.join();
        timer.join();
        page.join();
        // A retry through the proxy meets the silent router too: cancel until idle.
        ASSERT_TRUE(ZetTestWaitUntil(
            [&] {
                Sync();
                if (logic_.state.load() == APP_STATE_JOINING)
                    AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_CANCEL, nullptr, 0, &logic_);
                return logic_.state.load() == APP_STATE_IDLE && logic_.call.threadFlags[APP_CALL_THREAD_JOIN] == 0;
            },
            std::chrono::seconds(30)));
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "OnEvent() returned error!"), 0u);
}

} // namespace

// A joined call takes the user binding's limits, feeds the statistics lines
// from its own objects and answers the room send presets; the leave stops the
// statistics.
TEST_F(CallFlowOnRouter, JoinedCallFeedsStatisticsAndLimits) {
    logic_.maxSendBandwidth = 300000;
    logic_.maxReceiveBandwidth = 400000;
    Run(JoinRouter("stats"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    EXPECT_TRUE(logic_.statistics.running);
    EXPECT_EQ(logic_.statistics.receiveLimit.load(), 400000);
    EXPECT_EQ(logic_.statistics.sendLimit.load(), 300000);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Portal user group configuration has non-default send (300000) and "
                                             "recv (400000) bandwidth setting."),
              1u);

    // Only a joined call's objects give the lines.
    const auto statisticsLines = [&](const char *prefix) {
        size_t n = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            n += e.category == "AppStats" && e.message.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(statisticsLines("Video "), 0u);
    AppStatisticsSetLogging(&logic_.statistics, ZET_TRUE);
    EXPECT_TRUE(ZetTestWaitUntil([&] { return statisticsLines("Bandwidth ") >= 2; }, std::chrono::seconds(30)));
    EXPECT_GE(statisticsLines("Video "), 2u); // its header and its line

    // Room presets: only once a camera encoder was configured (this call sends
    // no camera, so the test marks it), and 1502 only for presets 1 to 7 with 1 to 3 layers.
    logic_.roomSystem = 1;
    const NorvuClientInEventSetSendBandwidth early{5, 2};
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH, &early, sizeof early, &logic_));
    Sync();
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "val: 5"), 0u);
    logic_.statistics.cameraEncoderSeen = true;
    const NorvuClientInEventSetSendBandwidth requests[] = {{5, 4}, {0, 2}, {5, 2}};
    for (const auto &r : requests)
        ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH, &r, sizeof r, &logic_));
    const uint32_t preset = 384;
    ASSERT_TRUE(AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_CHANGE_BANDWIDTHS, &preset, sizeof preset, &logic_));
    Sync();
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "val: 5"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "val: 384"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "SetMaxVideoSendBitRate: 478208"), 1u); // 524288 - 46080
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "SetMaxVideoSendBitRate: 347136"), 1u); // 393216 - 46080
    EXPECT_EQ(logic_.statistics.bandwidthPreset.load(), 384u);
    {
        AppLogicAppObjReader reader(&logic_);
        ASSERT_NE(reader.get(), nullptr);
        ASSERT_NE(reader.get()->localParticipant, nullptr);
        EXPECT_EQ(ZetClientMediaSessionGetMaxReceiveBandwidth(&reader.get()->localParticipant->mediaSession),
                  400000u);
    }
    logic_.roomSystem = 0;

    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    EXPECT_FALSE(logic_.statistics.running);
}

// The media figures of a joined call: every word the Part names is written
// (a pattern shows what is left alone), the estimate of the session lands in
// every available-send slot of both layouts, and the capturer's capture and
// encode reports give the two resolutions.
TEST_F(CallFlowOnRouter, JoinedCallAnswersItsMediaFigures) {
    constexpr uint32_t kPattern = 0xABABABABu;
    const auto request = [&](uint32_t number, std::vector<uint32_t> &words) {
        std::fill(words.begin(), words.end(), kPattern);
        return AppLogicOnRequest(&logic_, number, words.data(), uint32_t(words.size() * 4));
    };
    const auto privateRequest = [&](uint32_t number, std::vector<uint32_t> &words) {
        std::fill(words.begin(), words.end(), kPattern);
        NorvuClientPrivateRequest envelope{number, uint64_t(reinterpret_cast<uintptr_t>(words.data())),
                                           uint32_t(words.size() * 4), 0};
        AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
    };
    // Which words a record leaves alone.
    const auto untouched = [&](const std::vector<uint32_t> &words) {
        std::vector<size_t> at;
        for (size_t i = 0; i < words.size(); ++i)
            if (words[i] == kPattern)
                at.push_back(i);
        return at;
    };
    std::vector<uint32_t> words16(16), words4(4), words3(3), word(1);
    EXPECT_EQ(request(NORVU_CLIENT_REQUEST_GET_BANDWIDTH_INFO, words16), NORVU_CLIENT_REQUEST_RESULT_FAILED);
    privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_BANDWIDTH_INFO, words16);
    EXPECT_EQ(untouched(words16).size(), 16u) << "not joined";

    Run(JoinRouter("figures"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    uint32_t availableSend;
    {
        AppLogicAppObjReader reader(&logic_);
        ASSERT_NE(reader.get(), nullptr);
        ASSERT_NE(reader.get()->localParticipant, nullptr);
        ZetClientMediaSession *session = &reader.get()->localParticipant->mediaSession;
        ZetClientMediaSessionSetSendBandwidthIfUnset(session, 512000);
        availableSend = ZetClientMediaSessionGetAvailableSendBandwidth(session) / 1000;
    }
    ASSERT_NE(availableSend, 0xFFFFFFFFu / 1000);

    ASSERT_EQ(request(NORVU_CLIENT_REQUEST_GET_BANDWIDTH_INFO, words16), NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_TRUE(untouched(words16).empty());
    for (size_t i : {0, 1, 2, 3})
        EXPECT_EQ(words16[i], availableSend) << i;
    EXPECT_EQ(words16[8], words16[11]);
    privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_BANDWIDTH_INFO, words16);
    EXPECT_TRUE(untouched(words16).empty());
    for (size_t i : {0, 4, 8, 12})
        EXPECT_EQ(words16[i], availableSend) << i;
    EXPECT_EQ(words16[1], words16[13]);

    // Words 2, 6, 10 and 14 of the public record, 8 to 11 of the private one are not written.
    ASSERT_EQ(request(NORVU_CLIENT_REQUEST_GET_RATE_SHAPER_INFO, words16), NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(untouched(words16), (std::vector<size_t>{2, 6, 10, 14}));
    privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_RATE_SHAPER_INFO, words16);
    EXPECT_EQ(untouched(words16), (std::vector<size_t>{8, 9, 10, 11}));

    // The call sends no camera: its frame rates are 0.
    ASSERT_EQ(request(NORVU_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO, words3), NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(words3, (std::vector<uint32_t>{0, 0, 0}));
    privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_FRAME_RATE_INFO, words3);
    EXPECT_EQ(words3, (std::vector<uint32_t>{0, 0, 0}));
    for (uint32_t number : {NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_CAPTURE_FRAME_RATE,
                            NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODE_FRAME_RATE}) {
        privateRequest(number, word);
        EXPECT_EQ(word[0], 0u) << number;
    }

    ZetAppCapturerCaptureFormat capture{};
    capture.width = 1280;
    capture.height = 720;
    capture.frameRate = 30;
    ZetAppCapturerEncodeFormat encode{};
    encode.width = 640;
    encode.height = 360;
    encode.frameRate = 15;
    {
        AppLogicAppObjReader reader(&logic_);
        ASSERT_NE(reader.get(), nullptr);
        OnCapturerReport(&reader.get()->capturer, ZET_APP_CAPTURER_CAPTURE_FORMAT, &capture, &logic_);
        OnCapturerReport(&reader.get()->capturer, ZET_APP_CAPTURER_ENCODE_FORMAT, &encode, &logic_);
    }
    ASSERT_EQ(request(NORVU_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION, words4), NORVU_CLIENT_REQUEST_RESULT_DONE);
    EXPECT_EQ(words4, (std::vector<uint32_t>{0, 0, 640, 360}));
    privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODE_RESOLUTION, words4);
    EXPECT_EQ(words4, (std::vector<uint32_t>{0, 0, 640, 360}));
    privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_CAPTURE_RESOLUTION, words4);
    EXPECT_EQ(words4, (std::vector<uint32_t>{0, 0, 1280, 720}));

    // Without a participant at the index the received rates are 0, logged or not.
    for (bool logging : {false, true}) {
        AppStatisticsSetLogging(&logic_.statistics, logging ? ZET_TRUE : ZET_FALSE);
        for (uint32_t number : {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_KBITS_PER_SEC_RECV_AT,
                                NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_AUDIO_KBITS_PER_SEC_RECV_AT}) {
            privateRequest(number, word);
            EXPECT_EQ(word[0], 0u) << number;
        }
    }

    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    EXPECT_EQ(request(NORVU_CLIENT_REQUEST_GET_RATE_SHAPER_INFO, words16), NORVU_CLIENT_REQUEST_RESULT_FAILED);
}

// A member's receive rates reach the page by its index and in its statistics
// entry while statistics are logged, from the table kept under its URI text
// (the router's members send nothing, so the test fills the table as two
// cycles would, with the cycles stopped).
TEST_F(CallFlowOnRouter, JoinedCallAnswersEachParticipantsReceiveRates) {
    const std::string member = "scip:" + std::string(90, 'm') + "@router.test";
    ASSERT_TRUE(router_->Announce({{member, "m1", {{ZET_MEDIA_TYPE_VIDEO, 21}, {ZET_MEDIA_TYPE_AUDIO, 22}}}}));
    Run(JoinRouter("rates"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    ASSERT_TRUE(ZetTestWaitUntil(
        [&] {
            uint32_t count = 0;
            AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_NUM_PARTICIPANTS, &count, 4);
            return count == 1;
        },
        std::chrono::seconds(30)));
    AppLogicStopStatistics(&logic_);
    char uri[257] = {};
    NorvuClientPrivateRequest uriAt{NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_URI_AT,
                                    uint64_t(reinterpret_cast<uintptr_t>(uri)), sizeof uri, 0};
    AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &uriAt, sizeof uriAt);
    ASSERT_NE(std::string(uri).find(std::string(90, 'm')), std::string::npos);
    AppParticipantRate rate{};
    const std::string key = std::string(uri).substr(0, sizeof rate.key - 1); // the cycle's cut
    memcpy(rate.key, key.c_str(), key.size() + 1);
    rate.bytes[0] = 1000;
    rate.bytes[1] = 500;
    AppStatisticsUpdateRates(&logic_.statistics, &rate, 1);
    rate.bytes[0] += 64000;
    rate.bytes[1] += 4000;
    AppStatisticsUpdateRates(&logic_.statistics, &rate, 1);

    const auto kbpsAt = [&](uint32_t number, uint32_t index) {
        uint32_t word = 99;
        NorvuClientPrivateRequest envelope{number, uint64_t(reinterpret_cast<uintptr_t>(&word)), 4, index};
        AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
        return word;
    };
    const auto entry = [&] {
        NorvuClientRequestParticipantStatisticsAt at{};
        at.statistics.videoKBitsPerSecRecv = at.statistics.audioKBitsPerSecRecv = 7;
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT, &at, sizeof at),
                  NORVU_CLIENT_REQUEST_RESULT_DONE);
        EXPECT_EQ(at.result, 1);
        return std::vector<uint32_t>{at.statistics.videoKBitsPerSecRecv, at.statistics.audioKBitsPerSecRecv};
    };
    const uint32_t video = NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_KBITS_PER_SEC_RECV_AT;
    const uint32_t audio = NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_AUDIO_KBITS_PER_SEC_RECV_AT;
    EXPECT_EQ(kbpsAt(video, 0), 0u) << "statistics are not logged";
    EXPECT_EQ(entry(), (std::vector<uint32_t>{7, 7}));
    AppStatisticsSetLogging(&logic_.statistics, ZET_TRUE);
    EXPECT_EQ(kbpsAt(video, 0), 512u);
    EXPECT_EQ(kbpsAt(audio, 0), 32u);
    EXPECT_EQ(kbpsAt(video, 1), 0u) << "no participant at the index";
    EXPECT_EQ(entry(), (std::vector<uint32_t>{512, 32}));

    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    EXPECT_EQ(kbpsAt(video, 0), 0u) << "not joined";
}

// A RIFF "WAVE" image of 16-bit samples (a quiet ramp).
std::vector<uint8_t> WaveImage(uint16_t channels, uint32_t milliseconds) {
    const uint32_t rate = 16000, bytes = rate / 1000 * milliseconds * 2 * channels;
    std::vector<uint8_t> image(44 + bytes);
    const auto put32 = [&](size_t at, uint32_t v) { memcpy(&image[at], &v, 4); };
    const auto put16 = [&](size_t at, uint16_t v) { memcpy(&image[at], &v, 2); };
    memcpy(&image[0], "RIFF", 4);
    put32(4, uint32_t(image.size() - 8));
    memcpy(&image[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, rate);
    put32(28, rate * 2 * channels);
    put16(32, uint16_t(2 * channels));
    put16(34, 16);
    memcpy(&image[36], "data", 4);
    put32(40, bytes);
    for (uint32_t i = 0; i < bytes / 2; ++i)
        put16(44 + 2 * i, uint16_t(i % 256));
    return image;
}

// Posts a sound as the client API does; the image is overwritten at once, as a
// caller may free it on return.
bool PostSound(AppLogic *logic, uint32_t type, std::vector<uint8_t> image) {
    const NorvuClientInEventPlaySound record{uint64_t(uintptr_t(image.data())), uint32_t(image.size())};
    const bool posted = AppLogicSoundPost(logic, type, &record, sizeof record) != ZET_FALSE;
    std::fill(image.begin(), image.end(), 0xEE);
    return posted;
}

// A sound plays on the joined call's speaker as 40 ms frames; one that is not
// 16-bit mono is not played; each end is reported with the sound's in-event.
// Sounds are taken only in a joined call.
TEST_F(CallFlowOnRouter, JoinedCallPlaysSoundsOnItsSpeaker) {
    Run(JoinRouter("sound"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    // The call's speaker, as speaker selection gives it.
    ZetAudioPlaybackManager speakers{};
    ASSERT_NE(ZetAudioPlaybackManagerConstruct(&speakers), nullptr);
    ASSERT_TRUE(ZetAudioPlaybackManagerStart(&speakers, nullptr, nullptr));
    ZetAudioPlaybackDevice *speaker = ZetAudioPlaybackManagerGetDefaultDevice(&speakers);
    ASSERT_NE(speaker, nullptr);
    const auto renderer = [&](auto work) {
        AppLogicAppObjReader reader(&logic_);
        ASSERT_NE(reader.get(), nullptr);
        work(&reader.get()->renderer);
    };
    renderer([&](ZetAppRenderer *r) { ASSERT_TRUE(ZetAppRendererSetSpeakers(r, speaker, ZET_FALSE)); });

    ASSERT_TRUE(PostSound(&logic_, NORVU_CLIENT_IN_EVENT_PLAY_SOUND, WaveImage(1, 400)));
    ASSERT_TRUE(OutsEndWith({"201100 {1000}"}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Sound ended after 10 frames"), 1u);
    ASSERT_TRUE(PostSound(&logic_, NORVU_CLIENT_IN_EVENT_PLAY_SOUND, WaveImage(2, 400)));
    ASSERT_TRUE(OutsEndWith({"201100 {1000}", "201100 {1000}"}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Sound image is not 16-bit mono; not played"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Sound ended after 10 frames"), 1u);
    // The renderer leaving its speaker takes the sound's stream away.
    ASSERT_TRUE(PostSound(&logic_, NORVU_CLIENT_IN_EVENT_PLAY_SOUND, WaveImage(1, 4000)));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetAudioPlaybackDeviceGetNumStreams(speaker) == 1; }));
    renderer([&](ZetAppRenderer *r) { ZetAppRendererStopSpeaker(r); });
    ASSERT_TRUE(OutsEndWith({"201100 {1000}", "201100 {1000}", "201100 {1000}"}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Audio player is disconnected while playing tone."), 1u);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(speaker), 0u);
    // No image, or one over 16 MiB, is refused at posting.
    const NorvuClientInEventPlaySound missing{0, 100}, huge{1, APP_SOUND_IMAGE_MAX + 1};
    EXPECT_FALSE(AppLogicSoundPost(&logic_, NORVU_CLIENT_IN_EVENT_PLAY_SOUND, &missing, sizeof missing));
    EXPECT_FALSE(AppLogicSoundPost(&logic_, NORVU_CLIENT_IN_EVENT_PLAY_SOUND, &huge, sizeof huge));

    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    // Outside a call the page's sounds are not taken.
    ASSERT_TRUE(PostSound(&logic_, NORVU_CLIENT_IN_EVENT_PLAY_SOUND, WaveImage(1, 400)));
    Sync();
    EXPECT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Sound ended after 10 frames"), 1u);
    ZetAudioPlaybackManagerStop(&speakers);
    ZetAudioPlaybackManagerDestruct(&speakers);
}

// A ringtone plays while the call is being answered, on the speaker the
// "Ringtone Device" setting names exactly, else on the system's default, and
// stops when the state moves on.
TEST_F(CallFlowOnRouter, RingtonePlaysWhileAnswering) {
    static const char *const kSpeakers[] = {"Fake Speaker", "Desk Speaker"};
    static const char *const kIds[] = {"fake-speaker", "desk-speaker"};
    ASSERT_TRUE(ZetAudioFakeSetDevices(ZET_TRUE, kSpeakers, kIds, 2, "fake-speaker"));
    AppConfiguration store;
    ASSERT_NE(AppConfigurationConstruct(&store, "/nonexistent-data", allocator_), nullptr);
    const struct {
        const char *setting;
        const char *chosen;
        const char *used;
    } cases[] = {{"", "DEFAULT", "Fake Speaker"},
                 {"Desk Speaker", "Desk Speaker", "Desk Speaker"},
                 {"desk speaker", "DEFAULT", "Fake Speaker"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        Sync();
        ASSERT_TRUE(AppConfigurationSetRingtoneDeviceName(&store, c.setting));
        logic_.configuration = &store;
        logic_.state = APP_STATE_ANSWERING;
        Forget();
        log_.clear();
        ASSERT_TRUE(PostSound(&logic_, NORVU_CLIENT_IN_EVENT_PLAY_RINGTONE, WaveImage(1, 40)));
        ASSERT_TRUE(ZetTestWaitUntil([&] {
            return log_.count(ZET_LOG_LEVEL_INFO, std::string("Using ") + c.used + " to play ringtone") == 1;
        }));
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, std::string("About to PlayRingtone on ") + c.chosen), 1u);
        // A second ringtone while one plays is not started.
        ASSERT_TRUE(PostSound(&logic_, NORVU_CLIENT_IN_EVENT_PLAY_RINGTONE, WaveImage(1, 40)));
        logic_.state = APP_STATE_IDLE;
        ASSERT_TRUE(OutsEndWith({"201100 {1001}"}));
        Sync();
        EXPECT_EQ(Outs(), std::vector<std::string>{"201100 {1001}"});
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, std::string("Stopped ") + c.used + " after play ringtone"), 1u);
        logic_.configuration = nullptr;
    }
    AppConfigurationDestruct(&store);
}

// The far-end camera list follows the cameras the call's renderer receives: a
// listed participant whose video source arrives is counted again for the page.
TEST_F(CallFlowOnRouter, ArrivingCameraReachesTheFarEndCameraList) {
    {
        // The text that makes a URI the endpoint's own (set by the page in a call).
        ZetMutexGuard guard(&logic_.lock);
        snprintf(logic_.pid, sizeof logic_.pid, "%s", "ep-test");
    }
    Run(JoinRouter("fecc"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    const std::string member = "scip:cam@router.test";
    const std::string cameras =
        "<ConfDataMessage><Version>1.0.1.0</Version><MessageId>3</MessageId><MessageType>Notify</MessageType>"
        "<CameraTable><Full>true</Full><Updates><Cameras><InfoType>Add</InfoType><AltId>p0</AltId><CameraId>camera"
        "</CameraId><CameraName>C</CameraName><CameraType>unknown</CameraType><CameraControl>3</CameraControl>"
        "<CameraSource></CameraSource><CameraStatus>1</CameraStatus><ParticipantUri>" +
        member + "</ParticipantUri></Cameras></Updates></CameraTable></ConfDataMessage>";
    {
        AppLogicAppObjReader reader(&logic_);
        ASSERT_NE(reader.get(), nullptr);
        GeneralConferenceDataCb(reader.get()->localParticipant, nullptr, "ConfData", cameras.c_str(), nullptr);
    }
    ASSERT_TRUE(OutsEndWith({"2100 {1}"}));
    Forget();
    ASSERT_TRUE(router_->Announce({{member, "cam", {{ZET_MEDIA_TYPE_VIDEO, 31}, {ZET_MEDIA_TYPE_AUDIO, 32}}}}));
    ASSERT_TRUE(OutsEndWith({"2100 {1}"}));
    Sync();
    EXPECT_EQ(Outs(), std::vector<std::string>{"2100 {1}"}); // the audio source changes nothing
    Forget();
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
}

// A call whose router announces 25 members, two of them sharing an application
// (a third share arrives later): the requests that read the roster, the
// shares and the media figures answer from it field by field.
TEST_F(CallFlowOnRouter, RequestsReadACallOfTwentyFiveMembers) {
    Run(JoinRouter("many"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    const auto uriOf = [](uint32_t i) {
        char text[32];
        snprintf(text, sizeof text, "scip:m%02u@router.test", i);
        return std::string(text);
    };
    const auto nameOf = [](uint32_t i) {
        char text[32];
        snprintf(text, sizeof text, "member %02u", i);
        return std::string(text);
    };
    std::vector<ZetTestRouter::Member> members;
    for (uint32_t i = 0; i < 25; ++i) {
        std::vector<ZetTestRouter::Source> sources{{ZET_MEDIA_TYPE_VIDEO, 100 + i}, {ZET_MEDIA_TYPE_AUDIO, 200 + i}};
        if (i == 3 || i == 7)
            sources.push_back({ZET_MEDIA_TYPE_APPLICATION, 300 + i});
        members.push_back({uriOf(i), nameOf(i), sources});
    }
    ASSERT_TRUE(router_->Announce(members));
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        uint32_t count = 0;
        AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_NUM_PARTICIPANTS, &count, sizeof count);
        return count == 25;
    }));
    const auto request = [&](uint32_t number, void *record, uint32_t size) {
        return AppLogicOnRequest(&logic_, number, record, size);
    };
    const auto privateRequest = [&](uint32_t number, void *record, uint32_t size, uint32_t index) {
        NorvuClientPrivateRequest envelope{number, uint64_t(reinterpret_cast<uintptr_t>(record)), size, index};
        return AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
    };

    // The participant list: 24 of the 25, each name beside its own URI, none twice.
    auto list = std::make_unique<NorvuClientParticipantList>();
    memset(list.get(), 0xAB, sizeof *list);
    ASSERT_EQ(request(NORVU_CLIENT_REQUEST_GET_PARTICIPANTS, list.get(), sizeof *list), 0);
    EXPECT_EQ(list->count, 24u);
    std::vector<uint32_t> listed;
    for (uint32_t i = 0; i < 24; ++i) {
        uint32_t member = 99;
        ASSERT_EQ(sscanf(list->name[i], "member %u", &member), 1) << i;
        EXPECT_EQ(list->name[i], nameOf(member));
        EXPECT_EQ(list->uri[i], uriOf(member));
        listed.push_back(member);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end());
    EXPECT_EQ(list->rendererFlag[0], 0u);
    EXPECT_EQ(list->rendererFlag[1], 0u); // nobody is shown: the renderer's limit is not passed

    // The participant information: the same 24 in the same order; silent members have no figures.
    auto info = std::make_unique<NorvuClientRequestParticipantInfo>();
    memset(info.get(), 0xAB, sizeof *info);
    ASSERT_EQ(request(NORVU_CLIENT_REQUEST_GET_PARTICIPANT_INFO, info.get(), sizeof *info), 0);
    EXPECT_EQ(info->count, 24u);
    for (uint32_t i = 0; i < 24; ++i) {
        EXPECT_STREQ(info->name[i], list->name[i]);
        EXPECT_STREQ(info->uri[i], list->uri[i]);
        const size_t nameEnd = strlen(info->name[i]), uriEnd = strlen(info->uri[i]);
        EXPECT_TRUE(std::all_of(info->name[i] + nameEnd, info->name[i] + sizeof info->name[i],
                                [](char c) { return c == 0; }));
        EXPECT_TRUE(std::all_of(info->uri[i] + uriEnd, info->uri[i] + sizeof info->uri[i],
                                [](char c) { return c == 0; }));
        for (uint32_t f = 0; f < 14; ++f)
            EXPECT_EQ(info->figures[f][i], 0u) << "figure " << f << " of " << i;
    }

    // One statistics entry: URI and name of that participant, a zeroed rectangle stays {0, 0, 0, 0}
    // without a picture (the bit rates are not looked at here).
    NorvuClientRequestParticipantStatisticsAt at{};
    at.index = 3;
    ASSERT_EQ(request(NORVU_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT, &at, sizeof at), 0);
    EXPECT_EQ(at.result, 1u);
    EXPECT_STREQ(at.statistics.uri, list->uri[3]);
    EXPECT_STREQ(at.statistics.name, list->name[3]);
    EXPECT_EQ(at.statistics.videoResolution.xPos, 0);
    EXPECT_EQ(at.statistics.videoResolution.yPos, 0);
    EXPECT_EQ(at.statistics.videoResolution.width, 0);
    EXPECT_EQ(at.statistics.videoResolution.height, 0);
    EXPECT_EQ(at.statistics.firs, 0u);
    EXPECT_EQ(at.statistics.nacks, 0u);
    EXPECT_EQ(at.statistics.videoFrameRate, 0u);
    EXPECT_EQ(at.statistics.videoDecodedFrameRate, 0u);
    EXPECT_EQ(at.statistics.videoDisplayedFrameRate, 0u);

    // A name by index: the last one is found, the index equal to the count is not.
    const struct {
        uint32_t index;
        uint8_t result;
    } names[] = {{24, 1}, {25, 0}};
    for (const auto &c : names) {
        SCOPED_TRACE(c.index);
        NorvuClientRequestParticipantNameAt nameAt{};
        nameAt.index = c.index;
        nameAt.result = 7;
        EXPECT_EQ(request(NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT, &nameAt, sizeof nameAt), 0);
        EXPECT_EQ(nameAt.result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(strncmp(nameAt.name, "member ", 7), 0) << nameAt.name;
        }
    }

    // Media figures: no camera statistics (8) and no video source of our own (16).
    uint32_t media[4];
    memset(media, 0xFF, sizeof media);
    EXPECT_EQ(request(NORVU_CLIENT_REQUEST_GET_MEDIA_INFO, media, sizeof media), 24);
    EXPECT_EQ(std::vector<uint32_t>(media, media + 4), (std::vector<uint32_t>{0, 0, 0, 0}));

    // Echo and gain information: joined (byte 10) without a microphone, so nothing else is asked.
    uint8_t aec[16];
    memset(aec, 0xEE, sizeof aec);
    privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_AEC_AGC_INFORMATION, aec, sizeof aec, 0);
    EXPECT_EQ(std::vector<uint8_t>(aec, aec + 16),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));

    // The shares: two, in entries 1 and 2; entry 0 is the page's and stays as it was.
    auto shares = std::make_unique<NorvuClientRequestWindowShares>();
    memset(shares.get(), 0, sizeof *shares);
    snprintf(shares->remoteAppUri[0], sizeof shares->remoteAppUri[0], "%s", "entry zero");
    snprintf(shares->remoteAppName[0], sizeof shares->remoteAppName[0], "%s", "name zero");
    ASSERT_EQ(request(NORVU_CLIENT_REQUEST_GET_WINDOW_SHARES, shares.get(), sizeof *shares), 0);
    EXPECT_EQ(shares->numApp, 2);
    EXPECT_EQ(shares->currApp, 0);
    EXPECT_EQ(shares->newApp, 0);
    EXPECT_STREQ(shares->remoteAppUri[0], "entry zero");
    EXPECT_STREQ(shares->remoteAppName[0], "name zero");
    std::vector<std::string> sharing{shares->remoteAppUri[1], shares->remoteAppUri[2]};
    std::sort(sharing.begin(), sharing.end());
    EXPECT_EQ(sharing, (std::vector<std::string>{uriOf(3), uriOf(7)}));
    for (int e = 1; e <= 2; ++e)
        EXPECT_EQ(shares->remoteAppName[e], nameOf(shares->remoteAppUri[e] == uriOf(3) ? 3 : 7));
    // The page's current share is found again under its entry number.
    shares->currApp = 2;
    ASSERT_EQ(request(NORVU_CLIENT_REQUEST_GET_WINDOW_SHARES, shares.get(), sizeof *shares), 0);
    EXPECT_EQ(shares->currApp, 2);

    // A third share; toggling walks through the three and back to none.
    ASSERT_TRUE(router_->Announce({{uriOf(25), nameOf(25), {{ZET_MEDIA_TYPE_APPLICATION, 325}}}}));
    auto walk = std::make_unique<NorvuClientPrivateWindowShares>();
    memset(walk.get(), 0, sizeof *walk);
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_OR_SET_WINDOW_SHARES, walk.get(), sizeof *walk, 0);
        return walk->count == 3;
    }));
    std::vector<uint32_t> current, docked;
    for (int step = 0; step < 4; ++step) {
        privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_OR_SET_WINDOW_SHARES, walk.get(), sizeof *walk, 2);
        EXPECT_EQ(walk->count, 3u);
        current.push_back(walk->currentIndex);
        uint32_t windows = 99;
        privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_NUM_DOCKED_WINDOWS, &windows, sizeof windows, 0);
        docked.push_back(windows);
    }
    EXPECT_EQ(current, (std::vector<uint32_t>{1, 2, 3, 0}));
    EXPECT_EQ(docked, (std::vector<uint32_t>{1, 1, 1, 0})) << "the share shown is docked";

    // The layout the page set: the preferred flag, and how many are shown, at most the participant
    // limit (8) plus one, which answers as 16.
    const struct {
        NorvuClientPrivateInEventLayout layout;
        uint32_t words[2];
    } layouts[] = {
        {{1, 4, 1, 4}, {1, 4}},
        {{0, 8, 1, 8}, {0, 8}},
        {{0, 9, 1, 9}, {0, 16}},
        {{0, 16, 1, 16}, {0, 16}},
    };
    for (const auto &c : layouts) {
        SCOPED_TRACE(c.layout.maxParticipants);
        Post(NORVU_CLIENT_PRIVATE_IN_EVENT_LAYOUT, c.layout);
        uint32_t words[2] = {99, 99};
        privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_LAYOUT, words, sizeof words, 0);
        EXPECT_EQ(std::vector<uint32_t>(words, words + 2), std::vector<uint32_t>(c.words, c.words + 2));
    }

    // The page shows at most 3; the router selects all 25 for this endpoint, and the shown
    // participants are the first 3 in selection order, in both requests alike.
    Post(NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, NorvuClientInEventParticipantsLimit{3});
    std::vector<std::string> everyone;
    for (uint32_t i = 0; i < 25; ++i)
        everyone.push_back(uriOf(i));
    ASSERT_TRUE(router_->Select(everyone));
    auto shown = std::make_unique<NorvuClientParticipantList>();
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        memset(shown.get(), 0xAB, sizeof *shown);
        return request(101509, shown.get(), sizeof *shown) == 0 && shown->count == 3;
    })) << shown->count;
    for (uint32_t i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        if (i < 3) {
            EXPECT_EQ(shown->uri[i], uriOf(i));
            EXPECT_EQ(shown->name[i], nameOf(i));
        } else {
            EXPECT_EQ(shown->uri[i][0], '\xAB') << "past the count the record is not written";
        }
    }
    auto selected = std::make_unique<NorvuClientParticipantList>();
    memset(selected.get(), 0xAB, sizeof *selected);
    privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_GET_SELECTED_PARTICIPANTS, selected.get(), sizeof *selected, 0);
    EXPECT_EQ(memcmp(selected.get(), shown.get(), sizeof *shown), 0);

    // Snapping a proposed size once the selected are laid out: the dragged side keeps its length,
    // the other is fitted; the renderer stores what the record gets, a snapped size snaps to
    // itself, and nothing but the size is written.
    const auto snapped = [&](NorvuClientRequestSnapResize r, bool viaEnvelope) {
        if (viaEnvelope)
            privateRequest(NORVU_CLIENT_PRIVATE_REQUEST_SNAP_WINDOW_RESIZE, &r, sizeof r, 0);
        else
            EXPECT_EQ(request(NORVU_CLIENT_REQUEST_SNAP_RESIZE, &r, sizeof r), 0);
        return r;
    };
    const auto storedSize = [&] {
        AppLogicAppObjReader reader(&logic_);
        return std::make_pair(reader.get()->renderer.snappedWidth, reader.get()->renderer.snappedHeight);
    };
    const NorvuClientRequestSnapResize wide{1000, 5, 800, 600, 125, 0, 10000, 10000, ZET_WINDOW_EDGE_LEFT_RIGHT};
    ASSERT_TRUE(ZetTestWaitUntil([&] { return snapped(wide, false).height != 5; }));
    const struct {
        const char *what;
        NorvuClientRequestSnapResize proposed;
        bool viaEnvelope;
        bool keepsWidth, keepsHeight;
    } snaps[] = {
        {"left or right edge", wide, false, true, false},
        {"left or right edge, private", wide, true, true, false},
        {"top or bottom edge", {5, 1000, 800, 600, 125, 0, 10000, 10000, ZET_WINDOW_EDGE_TOP_BOTTOM}, false, false,
         true},
        {"top or bottom edge, private", {5, 1000, 800, 600, 125, 0, 10000, 10000, ZET_WINDOW_EDGE_TOP_BOTTOM}, true,
         false, true},
        {"a corner", {1000, 5, 800, 600, 125, 0, 10000, 10000, ZET_WINDOW_EDGE_CORNER}, false, false, false},
        {"any other mode, as a corner", {1000, 5, 800, 600, 125, 0, 10000, 10000, 77}, false, false, false},
    };
    for (const auto &c : snaps) {
        SCOPED_TRACE(c.what);
        const NorvuClientRequestSnapResize out = snapped(c.proposed, c.viaEnvelope);
        EXPECT_EQ(storedSize(), std::make_pair(out.width, out.height));
        if (c.keepsWidth) {
            EXPECT_EQ(out.width, c.proposed.width);
            EXPECT_NE(out.height, c.proposed.height);
        }
        if (c.keepsHeight) {
            EXPECT_EQ(out.height, c.proposed.height);
            EXPECT_NE(out.width, c.proposed.width);
        }
        EXPECT_EQ(memcmp(&out.currentWidth, &c.proposed.currentWidth, sizeof out - 8), 0);
        NorvuClientRequestSnapResize again = out;
        again.mode = ZET_WINDOW_EDGE_CORNER;
        const NorvuClientRequestSnapResize twice = snapped(again, false);
        EXPECT_EQ(std::make_pair(twice.width, twice.height), std::make_pair(out.width, out.height));
    }
    // The corner and any other mode fit the same proposal alike.
    EXPECT_EQ(snapped(snaps[4].proposed, false).height, snapped(snaps[5].proposed, false).height);

    Forget();
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
}

// Router calls whose logic runs its real camera manager over the synthetic camera.
class CallFlowOnRouterWithCamera : public CallFlowOnRouter {
  protected:
    CallFlowOnRouterWithCamera() { withCamera_ = true; }
};

// A joined call runs the synthetic camera; the user's video privacy stops it
// and lets it run again, and an unmute whose camera start fails keeps video
// muted until the camera starts.
TEST_F(CallFlowOnRouterWithCamera, VideoPrivacyStopsAndRestartsTheCallCamera) {
    Run(JoinRouter("privacy"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    const auto videoState = [&] { return Capturer([](ZetAppCapturer *c) { return c->videoState; }); };
    EXPECT_EQ(logic_.cameraSelected, 1);
    EXPECT_EQ(videoState(), uint32_t{ZET_APP_CAPTURER_RUNNING});
    const struct {
        const char *what;
        uint8_t mute;
        bool cameraListed;
        const char *reported;
        uint8_t muted;
        uint32_t state;
        size_t privacyOffLogged;
    } steps[] = {
        {"mute", 1, true, "1502 {1}", 1, ZET_APP_CAPTURER_IDLE, 0},
        {"unmute", 0, true, "1502 {0}", 0, ZET_APP_CAPTURER_RUNNING, 1},
        {"mute again", 1, true, "1502 {1}", 1, ZET_APP_CAPTURER_IDLE, 1},
        {"unmute, the camera gone", 0, false, "1502 {1}", 1, ZET_APP_CAPTURER_IDLE, 1},
        {"unmute, the camera back", 0, true, "1502 {0}", 0, ZET_APP_CAPTURER_RUNNING, 2},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        // Gone from the synthetic list without the manager hearing of it: the start fails.
        if (step.cameraListed)
            ZetFakeCameraReset();
        else
            ASSERT_TRUE(ZetFakeCameraRemove(ZET_FAKE_CAMERA_PATTERN_ID));
        Post(NORVU_CLIENT_IN_EVENT_MUTE_VIDEO, NorvuClientInEventMute{step.mute});
        Sync(); // a failed start reconfigures the camera in an event of its own
        EXPECT_EQ(Outs().back(), step.reported);
        EXPECT_EQ(logic_.videoMuted, step.muted);
        EXPECT_EQ(videoState(), step.state);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Privacy mode off"), step.privacyOffLogged);
    }
    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
}

// Shares of a joined call on the in-memory screen: a monitor share replaces a
// running window share, and the page-fed source is built once however often
// the page asks for it.
TEST_F(CallFlowOnRouterWithCamera, JoinedCallSwitchesSharesAndBuildsThePageSourceOnce) {
    ZetScreenMemory screen{};
    ASSERT_NE(ZetScreenMemoryConstruct(&screen), nullptr);
    ZetScreenSet(&screen.screen);
    std::vector<uint8_t> desktop((size_t)3840 * 720 * 4, 0x40);
    ASSERT_TRUE(ZetScreenMemorySetDesktop(&screen, 3840, 720, desktop.data()));
    for (int32_t left : {0, 1280, 2560}) {
        const ZetRect monitor{left, 0, left + 1280, 720};
        ZetScreenMemoryAddMonitor(&screen, &monitor);
    }
    ZetScreenMemoryWindow slides{};
    slides.info.rect = ZetRect{0, 0, 800, 600};
    slides.info.mapped = slides.info.viewable = ZET_TRUE;
    slides.colour = 0xFF2080C0u;
    strcpy(slides.title, "Slides");
    // Values below 6 name monitors: the window shared needs a larger id.
    ZetScreenWindow window = 0;
    while (window < 6)
        window = ZetScreenMemoryAddWindow(&screen, &slides);

    Run(JoinRouter("shares"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    const auto shares = [&] {
        return Capturer([](ZetAppCapturer *c) { return std::make_pair(c->windowShareState, c->desktopShareState); });
    };
    const auto idle = uint32_t{ZET_APP_CAPTURER_IDLE}, running = uint32_t{ZET_APP_CAPTURER_RUNNING};
    Post(NORVU_CLIENT_IN_EVENT_SHARE, NorvuClientInEventShare{(uint32_t)window, {}});
    EXPECT_EQ(logic_.currentShare.load(), (uint32_t)window);
    EXPECT_EQ(shares(), std::make_pair(running, idle));

    Post(NORVU_CLIENT_IN_EVENT_SHARE, NorvuClientInEventShare{3, {}});
    EXPECT_EQ(logic_.currentShare.load(), 3u);
    EXPECT_EQ(shares(), std::make_pair(idle, running));
    EXPECT_EQ(Capturer([](ZetAppCapturer *c) { return c->desktopCapturer.rect.left; }), 2560) << "the third monitor";

    std::vector<uint32_t> built;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Post(NORVU_CLIENT_IN_EVENT_SHARE, NorvuClientInEventShare{0, {}});
        EXPECT_EQ(logic_.currentShare.load(), 0u);
        EXPECT_EQ(shares(), std::make_pair(idle, idle));
        const std::vector<uint32_t> ids = LocalSourceIds("Application");
        EXPECT_EQ(ids.size(), 1u);
        if (i == 0)
            built = ids;
        EXPECT_EQ(ids, built) << "the same source, not a second one";
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Share started"), 4u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Failed to share application source"), 0u);
    const std::vector<std::string> outs = Outs();
    EXPECT_EQ(std::count(outs.begin(), outs.end(), std::string("100 {33}")), 0);

    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    ZetScreenSet(nullptr);
    ZetScreenMemoryDestruct(&screen);
}

// Router calls whose logic runs its real camera, microphone and speaker
// managers over the synthetic devices.
class CallFlowOnRouterWithDevices : public CallFlowOnRouter {
  protected:
    CallFlowOnRouterWithDevices() { withCamera_ = withAudio_ = true; }
};

// A call with a camera and a microphone. The camera's statistics and its
// sending source come and go together, except while the camera is being
// changed: then the source still sends and the statistics are gone (8). With
// video privacy, or once the camera is gone, neither is there (24). The echo
// and gain bytes follow what the page switches, for the call's microphone;
// this platform's devices have no echo cancellation or gain of their own.
TEST_F(CallFlowOnRouterWithDevices, MediaAndEchoFiguresOfACallWithCameraAndMicrophone) {
    AppConfiguration settings; // word 0 of the echo and gain bytes
    ASSERT_NE(AppConfigurationConstruct(&settings, "/nonexistent-data", ZetAllocatorGetDefault()), nullptr);
    ASSERT_TRUE(AppConfigurationSetAecAgcMethod(&settings, 3));
    logic_.configuration = &settings;
    Run(JoinRouter("devices"));
    ASSERT_TRUE(OutsEndWith({"2500 {4}", "1200"}));
    ASSERT_EQ(Capturer([](ZetAppCapturer *c) { return c->videoState; }), uint32_t{ZET_APP_CAPTURER_RUNNING});
    ASSERT_NE(Capturer([](ZetAppCapturer *c) { return c->microphone; }), nullptr);

    const auto mediaInfo = [&](uint32_t words[4]) {
        memset(words, 0xFF, 16);
        return AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_MEDIA_INFO, words, 16);
    };
    uint32_t media[4];
    EXPECT_EQ(mediaInfo(media), 0);
    EXPECT_NE(media[0], 0xFFFFFFFFu) << "the camera's I-frame count is written";
    EXPECT_EQ(media[3], 0u) << "no round trip measured: nothing comes back";
    Post(NORVU_CLIENT_IN_EVENT_MUTE_VIDEO, NorvuClientInEventMute{1});
    EXPECT_EQ(mediaInfo(media), 24);
    EXPECT_EQ(std::vector<uint32_t>(media, media + 4), (std::vector<uint32_t>{0, 0, 0, 0}));
    Post(NORVU_CLIENT_IN_EVENT_MUTE_VIDEO, NorvuClientInEventMute{0});
    EXPECT_EQ(mediaInfo(media), 0);

    // The camera taken away while a thread of its own holds the camera change: no thread that
    // reads the objects holds it. The objects stay for the call.
    ZetAppCapturer *capturer = Capturer([](ZetAppCapturer *c) { return c; });
    {
        std::mutex gate;
        std::condition_variable turned;
        bool held = false, release = false;
        std::thread holder([&] {
            ZetMutexGuard changing(&capturer->cameraChangeLock);
            std::unique_lock<std::mutex> hold(gate);
            held = true;
            turned.notify_all();
            turned.wait(hold, [&] { return release; });
        });
        {
            std::unique_lock<std::mutex> hold(gate);
            turned.wait(hold, [&] { return held; });
        }
        std::thread change([capturer] { ZetAppCapturerSetCamera(capturer, nullptr, nullptr, ZET_FALSE); });
        EXPECT_TRUE(ZetTestWaitUntil([&] { return Capturer([](ZetAppCapturer *c) { return c->cameraChanging; }); }));
        EXPECT_EQ(mediaInfo(media), 8);
        EXPECT_EQ(media[0], 0u);
        EXPECT_NE(media[1], 0xFFFFFFFFu) << "the source's feedback counts are written";
        {
            std::lock_guard<std::mutex> hold(gate);
            release = true;
        }
        turned.notify_all();
        holder.join();
        change.join();
    }
    EXPECT_EQ(mediaInfo(media), 24);

    const struct {
        uint8_t echoCancellation, gainControl;
    } switches[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
    for (const auto &c : switches) {
        SCOPED_TRACE(std::to_string(c.echoCancellation) + " " + std::to_string(c.gainControl));
        Post(NORVU_CLIENT_IN_EVENT_SET_ECHO_CANCEL, NorvuClientInEventEnable{c.echoCancellation});
        Post(NORVU_CLIENT_IN_EVENT_SET_AUDIO_AGC, NorvuClientInEventEnable{c.gainControl});
        uint8_t aec[16];
        memset(aec, 0xEE, sizeof aec);
        NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_AEC_AGC_INFORMATION,
                                           uint64_t(reinterpret_cast<uintptr_t>(aec)), sizeof aec, 0};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope), 0);
        // Method 3; the switches; no system echo cancellation or gain; joined with a microphone;
        // no system voice processing or gain; the engine's echo suppressor and gain control.
        EXPECT_EQ(std::vector<uint8_t>(aec, aec + 16),
                  (std::vector<uint8_t>{3, 0, 0, 0, c.echoCancellation, c.gainControl, 0, 0, 0, 0, 1, 1, 0, 0,
                                        c.echoCancellation, c.gainControl}));
    }

    Run(Gui(NORVU_CLIENT_IN_EVENT_LEAVE));
    ASSERT_TRUE(OutsEndWith({"2500 {0}", "1201"}));
    logic_.configuration = nullptr;
    AppConfigurationDestruct(&settings);
}
