#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "AppSettingsFixture.h"
#include "app/AppCallFlow.h"
#include "app/AppSignIn.h"
#include "app/NorvuClient.h"
#include "support/ZetTestAllocator.h"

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
    static constexpr AppCallFlowHooks kHooks = {StartThread, Participant};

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
        case NORVU_CLIENT_OUT_EVENT_CALLING_PROGRESS:
        case NORVU_CLIENT_OUT_EVENT_CALLING_ENDED:
        case NORVU_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE:
        case NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED:
        case NORVU_CLIENT_OUT_EVENT_INCOMING_CALL_ENDED:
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
    }

    ZetTestAllocator allocator_;
    AppLogic logic_;
    AppLogicHarness harness_;
    AppLogicHandlers handlers_{};
    std::mutex lock_;
    std::condition_variable changed_;
    int barriers_ = 0;
    std::vector<std::string> outs_;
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
         {"2500 {1}", "1300 {alice 1}", "2500 {0}"},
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
         {"800 {31 carol}", "2500 {2}", "2500 {0}"},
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
         {"2500 {3}", "2500 {5}", "2500 {5}", "2500 {0}", "1201"},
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

} // namespace
