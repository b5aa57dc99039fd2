// The local participant's point-to-point calls: two participants (or one and
// a hand-driven far side) on the SCIP stack pair, every exchange carried by
// Pump on the test thread, every timer on the test clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Signaling/Scip/ZetScipSession.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetRemoteParticipant.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetLogCapture.h"
#include "support/ZetScipStackPair.h"
#include "support/ZetTestAllocator.h"
#include "ZetClientTestSupport.h"

namespace {

using Events = std::vector<std::string>;

// One participant on one side of the pair, noting what it reports.
struct Party {
    ZetLocalParticipant p{};
    bool built = false;
    Events events;
    enum class Answer { kLater, kInside, kReject, kHangUpInside } answer = Answer::kLater;
    std::unique_ptr<ZetLocalParticipantCallRecord> offer; // the last offer, kept for a later answer
    bool takesCalls = true;

    static Party *Of(ZetLocalParticipant *p) { return static_cast<Party *>(p->userData); }

    bool Build(ZetScipSignalingInterface *signaling, ZetTimerManager *timers, ZetAllocator *allocator,
               const ZetUri *localUri = nullptr) {
        uint32_t status = 99;
        built = ZetLocalParticipantConstruct(&p, "Party", signaling, localUri, ZET_FALSE, nullptr, timers, nullptr,
                                             this, allocator, &status) != nullptr;
        if (!built)
            return false;
        EXPECT_EQ(status, 0u);
        if (takesCalls)
            p.callbacks.incomingCall = IncomingCall;
        p.callbacks.connected = [](ZetLocalParticipant *p, ZetBool focus, void *) {
            Of(p)->events.push_back("connected " + std::to_string(focus));
        };
        p.callbacks.callEnded = [](ZetLocalParticipant *p, uint32_t, uint32_t reason, void *) {
            Of(p)->events.push_back("ended " + std::to_string(reason));
        };
        p.callbacks.participantAdded = [](ZetLocalParticipant *p, ZetRemoteParticipant *, void *) {
            Of(p)->events.push_back("participant added");
        };
        p.callbacks.participantRemoved = [](ZetLocalParticipant *p, ZetRemoteParticipant *, void *) {
            Of(p)->events.push_back("participant removed");
        };
        return true;
    }
    // Before the pair goes: the kept offer holds a session of its stack.
    void Destroy() {
        if (offer != nullptr)
            ZetLocalParticipantCallRecordDestruct(offer.get());
        offer.reset();
        if (built)
            ZetLocalParticipantDestruct(&p);
        built = false;
    }
    ~Party() { Destroy(); }
    ZetLocalParticipantCallState State() { return ZetLocalParticipantGetCallState(&p); }

    static void IncomingCall(ZetLocalParticipant *p, ZetLocalParticipantCallRecord *call, ZetBool focus, void *) {
        Party *self = Of(p);
        self->events.push_back("incoming " + std::to_string(focus));
        switch (self->answer) {
        case Answer::kInside:
            EXPECT_TRUE(ZetLocalParticipantAnswerCall(p, call));
            break;
        case Answer::kReject:
            ZetLocalParticipantRejectCall(p);
            break;
        case Answer::kHangUpInside:
            EXPECT_TRUE(ZetLocalParticipantHangUp(p));
            break;
        case Answer::kLater:
            if (self->offer != nullptr)
                ZetLocalParticipantCallRecordDestruct(self->offer.get());
            self->offer = std::make_unique<ZetLocalParticipantCallRecord>();
            ASSERT_NE(ZetLocalParticipantCallRecordConstructCopy(self->offer.get(), call), nullptr);
            break;
        }
    }
};

class LocalParticipantCall : public ZetClientTest::ModuleSuite {
  protected:
    void SetUp() override {
        ASSERT_TRUE(module.ok);
        pair->Start();
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto &e : log.entries())
                if (e.level <= ZET_LOG_LEVEL_WARNING || e.message.rfind("state = ", 0) == 0)
                    printf("%s: %s\n", e.function.c_str(), e.message.c_str());
        a.Destroy();
        b.Destroy();
        pair->Pump();
        pair.reset();
    }

    void BuildBoth() {
        ASSERT_TRUE(a.Build(pair->Interface(&pair->a), pair->timers, allocator));
        ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    }
    // b's address, with a user part when one is given.
    ZetUri UriOf(ZetScipStackPair::Side *side, const char *user = nullptr) {
        ZetUri uri;
        const std::string text =
            user == nullptr ? side->uri : "scip:" + std::string(user) + "@" + side->uri.substr(strlen("scip:"));
        EXPECT_NE(ZetUriConstructCStr(&uri, text.c_str(), allocator), nullptr);
        return uri;
    }
    uint32_t Call(Party *from, ZetScipStackPair::Side *to, const char *user = nullptr) {
        ZetUri uri = UriOf(to, user);
        const uint32_t result = ZetLocalParticipantCall(&from->p, &uri);
        ZetUriDestruct(&uri);
        return result;
    }
    void Connect() {
        ASSERT_EQ(Call(&a, &pair->b), 0u);
        pair->Pump();
        ASSERT_EQ(b.State(), ZET_CALL_STATE_WAIT_LOCAL_ANSWER);
        ASSERT_TRUE(ZetLocalParticipantAnswerCall(&b.p, b.offer.get()));
        pair->Pump();
        ASSERT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
        ASSERT_EQ(b.State(), ZET_CALL_STATE_CONNECTED);
    }
    // The "state = " lines of the participant's own transitions, in order.
    std::vector<std::string> States() {
        std::vector<std::string> out;
        for (const auto &e : log.entries())
            if (e.function == "ZetLocalParticipantSetCallState" && e.category == "ZetClient") {
                EXPECT_EQ(e.level, ZET_LOG_LEVEL_INFO);
                out.push_back(e.message);
            }
        return out;
    }

    struct Module {
        bool ok = ZetScipSignalingInitialize() != ZET_FALSE;
        ~Module() { ZetScipSignalingUninitialize(); }
    };

    ZetLogCapture log;
    ZetTestAllocator allocator;
    Module module;
    std::unique_ptr<ZetScipStackPair> pair = std::make_unique<ZetScipStackPair>(allocator);
    Party a;
    Party b;
};

TEST_F(LocalParticipantCall, AnsweredLaterConnectsBothSidesWithTheirPeers) {
    BuildBoth();
    log.clear();
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTING);
    pair->Pump();
    EXPECT_EQ(b.events, (Events{"incoming 0"}));
    EXPECT_EQ(b.State(), ZET_CALL_STATE_WAIT_LOCAL_ANSWER);
    ASSERT_NE(b.offer, nullptr);
    EXPECT_EQ(std::string(ZetStringCStr(&b.offer->remoteDisplayName)), "Party");
    EXPECT_TRUE(ZetLocalParticipantAnswerCall(&b.p, b.offer.get()));
    EXPECT_EQ(b.State(), ZET_CALL_STATE_CONNECTED);
    pair->Pump();
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
    EXPECT_EQ(a.events, (Events{"connected 0", "participant added"}));
    EXPECT_EQ(b.events, (Events{"incoming 0", "participant added"}));
    ZetBool focus = ZET_TRUE;
    EXPECT_TRUE(ZetLocalParticipantIsConference(&a.p, &focus));
    EXPECT_FALSE(focus);

    // The far side's hang-up ends ours as a remote termination.
    EXPECT_TRUE(ZetLocalParticipantHangUp(&b.p));
    pair->Pump();
    EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(b.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(a.events.back(), "ended 5");
    EXPECT_EQ(b.events.back(), "ended 0");
    EXPECT_EQ((Events{b.events.end() - 2, b.events.end()}), (Events{"participant removed", "ended 0"}));
    EXPECT_EQ(States(), (std::vector<std::string>{
                            "state = CONNECTING", "state = AUTHORIZING", "state = WAITLOCALANSWER",
                            "state = CONNECTED", "state = CONNECTED", "state = DISCONNECTING",
                            "state = DISCONNECTING", "state = TERMINATED", "state = IDLE", "state = TERMINATED",
                            "state = IDLE"}));
}

TEST_F(LocalParticipantCall, AnsweredInsideTheOfferConnectsWhenTheReportReturns) {
    BuildBoth();
    b.answer = Party::Answer::kInside;
    log.clear();
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    pair->Pump();
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
    EXPECT_EQ(b.State(), ZET_CALL_STATE_CONNECTED);
    // b: AUTHORIZING, DELAYANSWER inside the report, CONNECTED after it; then a.
    EXPECT_EQ(States(), (std::vector<std::string>{"state = CONNECTING", "state = AUTHORIZING", "state = DELAYANSWER",
                                                  "state = CONNECTED", "state = CONNECTED"}));
    EXPECT_EQ(a.events, (Events{"connected 0", "participant added"}));
}

TEST_F(LocalParticipantCall, RejectEndsBothWithoutReportOnTheRejectingSide) {
    BuildBoth();
    b.answer = Party::Answer::kReject;
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    pair->Pump();
    pair->RunWhile([&] { return a.State() != ZET_CALL_STATE_IDLE || b.State() != ZET_CALL_STATE_IDLE; });
    EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(b.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(b.events, (Events{"incoming 0"}));
    ASSERT_FALSE(a.events.empty());
    EXPECT_EQ(a.events.back().rfind("ended ", 0), 0u);
}

TEST_F(LocalParticipantCall, SecondOfferIsAnsweredBusyAndTheCallStays) {
    BuildBoth();
    Connect();
    // A second caller on a's stack, under an address of its own.
    Party c;
    ZetUri cUri = UriOf(&pair->a, "second");
    ASSERT_TRUE(c.Build(pair->Interface(&pair->a), pair->timers, allocator, &cUri));
    ZetUriDestruct(&cUri);
    log.clear();
    ASSERT_EQ(Call(&c, &pair->b), 0u);
    pair->Pump();
    EXPECT_EQ(c.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(c.events, (Events{"ended 3"})); // remote busy
    EXPECT_EQ(b.State(), ZET_CALL_STATE_CONNECTED);
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
    bool busy = false;
    for (const auto &e : log.entries())
        busy = busy || e.message.find("520") != std::string::npos;
    EXPECT_TRUE(busy);
    c.Destroy();
}

TEST_F(LocalParticipantCall, OfferWithoutAnyoneTakingCallsIsRefused) {
    b.takesCalls = false;
    BuildBoth();
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    pair->Pump();
    EXPECT_EQ(b.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(a.events, (Events{"ended 4"})); // 403: rejected
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Refusing an incoming call: no one takes calls"), 1u);
}

TEST_F(LocalParticipantCall, HangUpInIdleIsRefusedAndInConnectingReportsReasonZero) {
    BuildBoth();
    EXPECT_FALSE(ZetLocalParticipantHangUp(&a.p));
    EXPECT_TRUE(a.events.empty());
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    EXPECT_EQ(Call(&a, &pair->b), 1u); // not idle
    EXPECT_TRUE(ZetLocalParticipantHangUp(&a.p));
    EXPECT_EQ(a.State(), ZET_CALL_STATE_DISCONNECTING);
    EXPECT_FALSE(ZetLocalParticipantHangUp(&a.p));
    pair->Pump();
    EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(a.events, (Events{"ended 0"}));

    // A new call after callEnded goes out and connects.
    b.Destroy();
    b.events.clear();
    ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    Connect();
    EXPECT_EQ(a.events.back(), "participant added");
}

TEST_F(LocalParticipantCall, SilentPeerEndsTheCallWithNoResponse) {
    BuildBoth();
    // b's stack closes every request without an answer.
    ZetProtocolStackSetRequestHandler(
        &pair->b.stack.protocolStack,
        [](ZetProtocolStack *, ZetRemoteEntity *remote, ZetTransaction *t, const ZetRequest *, void *) -> ZetBool {
            ZetRemoteEntitySendResponse(remote, t, nullptr);
            return ZET_TRUE;
        });
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    pair->RunWhile([&] { return a.State() != ZET_CALL_STATE_IDLE; }, 120);
    EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(a.events, (Events{"ended 2"}));
}

// A far side that answers every offer at once as a conference focus.
struct Focus {
    ZetScipSessionListener listener{&kOperations};
    ZetAllocator *allocator = nullptr;
    std::vector<ZetScipSessionInterface *> sessions;

    static Focus *Of(ZetScipSessionListener *l) { return reinterpret_cast<Focus *>(l); }
    static int32_t Initiated(ZetScipSessionListener *l, ZetScipSessionInterface *s, ZetBool,
                             const ZetVector_ZetString *) {
        ZetProtocolRefAddReference(s->reference);
        Of(l)->sessions.push_back(s);
        ZetCapabilities caps;
        ZetCapabilitiesConstructDefault(&caps, Of(l)->allocator);
        caps.focus = ZET_TRUE;
        caps.valid = ZET_TRUE;
        s->operations->setLocalCapabilities(s, &caps);
        ZetCapabilitiesDestruct(&caps);
        s->operations->accept(s);
        return 0;
    }
    static void Nothing(ZetScipSessionListener *, ZetScipSessionInterface *) {}
    static void Terminated(ZetScipSessionListener *, ZetScipSessionInterface *, uint32_t) {}
    static void Updated(ZetScipSessionListener *, ZetScipSessionInterface *, ZetBool) {}
    static constexpr ZetScipSessionListenerOperations kOperations = {
        Initiated, Nothing, Terminated, Nothing, Updated, Updated, nullptr, nullptr, nullptr};
    ~Focus() {
        for (ZetScipSessionInterface *s : sessions)
            ZetProtocolRefRemoveReference(s->reference);
    }
};

TEST_F(LocalParticipantCall, FocusCalledWithoutUserPartConnectsWithoutConferenceOrPeer) {
    ASSERT_TRUE(a.Build(pair->Interface(&pair->a), pair->timers, allocator));
    Focus focus;
    focus.allocator = allocator;
    pair->Interface(&pair->b)->operations->setListener(pair->Interface(&pair->b), &focus.listener, nullptr);
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    pair->Pump();
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
    EXPECT_EQ(a.events, (Events{"connected 1"}));
    EXPECT_EQ(a.p.peer, nullptr);
    EXPECT_EQ(a.p.conference, nullptr);
    EXPECT_EQ(std::string(ZetStringCStr(&a.p.conferenceName)), "");
    EXPECT_TRUE(ZetLocalParticipantHangUp(&a.p));
    pair->Pump();
    EXPECT_EQ(a.events.back(), "ended 0");
    pair->Interface(&pair->b)->operations->setListener(pair->Interface(&pair->b), nullptr, nullptr);
}

TEST_F(LocalParticipantCall, CallStateNamesAboveSevenPrintAsQuestionMark) {
    EXPECT_STREQ(ZetLocalParticipantCallStateToString(ZET_CALL_STATE_WAIT_LOCAL_ANSWER), "WAITLOCALANSWER");
    EXPECT_STREQ(ZetLocalParticipantCallStateToString(ZET_CALL_STATE_TERMINATED), "TERMINATED");
    EXPECT_STREQ(ZetLocalParticipantCallStateToString(8), "?");
}

TEST_F(LocalParticipantCall, EachFailingAllocationOfConstructionLeavesNothingRegistered) {
    const size_t before = allocator.liveBlocks();
    size_t failures = 0;
    for (size_t at = 0;; ++at) {
        ZetFailAtAllocator failing(allocator, at);
        Party c;
        uint32_t status = 9;
        c.built = ZetLocalParticipantConstruct(&c.p, "Party", pair->Interface(&pair->a), nullptr, ZET_FALSE, nullptr,
                                               pair->timers, nullptr, &c, failing, &status) != nullptr;
        EXPECT_EQ(status, c.built ? 0u : status == 1u ? 1u : 2u);
        if (!failing.failed()) {
            ASSERT_TRUE(c.built);
            EXPECT_EQ(pair->a.stack.defaultListener, &c.p.listener);
            c.Destroy();
            break;
        }
        ++failures;
        EXPECT_FALSE(c.built) << "allocation " << at;
        EXPECT_EQ(pair->a.stack.defaultListener, nullptr) << "allocation " << at;
        EXPECT_EQ(allocator.liveBlocks(), before) << "allocation " << at;
    }
    EXPECT_GT(failures, 5u);
    EXPECT_EQ(allocator.liveBlocks(), before);
}

} // namespace
