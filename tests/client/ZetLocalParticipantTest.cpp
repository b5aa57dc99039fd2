// The local participant's point-to-point calls: two participants (or one and
// a hand-driven far side) on the SCIP stack pair, every exchange carried by
// Pump on the test thread, every timer on the test clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "Signaling/Scip/ZetScipSession.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetRemoteParticipant.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetFakeTransport.h"
#include "support/ZetFakeCodecPlugIn.h"
#include "support/ZetLogCapture.h"
#include "support/ZetScipStackPair.h"
#include "support/ZetTestAllocator.h"
#include "ZetClientTestSupport.h"

namespace {

using Events = std::vector<std::string>;

// One participant on one side of the pair, noting what it reports.
struct Party {
    // Zeroed by the braces, so the struct has defined contents before construction. Its userData
    // later points back at this Party, so a Party must stay at one address while built.
    ZetLocalParticipant p{};
    // True from a successful construction until Destroy. It keeps Destroy from destructing a
    // participant that was never constructed or is already gone.
    bool built = false;
    Events events;
    // What IncomingCall does with the next offer. It is read when the offer arrives, so a test may
    // change it after Build, unlike takesCalls.
    enum class Answer { kLater, kInside, kReject, kHangUpInside } answer = Answer::kLater;
    std::unique_ptr<ZetLocalParticipantCallRecord> offer; // the last offer, kept for a later answer
    // Has to be set before Build, which is where the incoming-call callback gets installed or left
    // out.
    bool takesCalls = true;

    // Relies on Build, or a test that constructs the participant itself, having passed the Party
    // as user data. The captureless callbacks below have no other way to their Party.
    static Party *Of(ZetLocalParticipant *p) { return static_cast<Party *>(p->userData); }

    // Constructs the participant with this Party as its user data, then installs the callbacks
    // that write to events. A null localUri makes the participant its stack's default listener; a
    // second participant on the same stack needs a URI of its own. On failure no callback is
    // installed and false is returned.
    bool Build(ZetScipSignalingInterface *signaling, ZetTimerManager *timers, ZetAllocator *allocator,
               const ZetUri *localUri = nullptr) {
        // Starts at a value construction is not expected to give, so the check for 0 below proves
        // that the status was written.
        uint32_t status = 99;
        built = ZetLocalParticipantConstruct(&p, "Party", signaling, localUri, ZET_FALSE, nullptr, timers, nullptr,
                                             this, allocator, &status) != nullptr;
        if (!built)
            return false;
        EXPECT_EQ(status, 0u);
        if (takesCalls)
            p.callbacks.incomingCall = IncomingCall;
        // These lambdas capture nothing, because they must convert to plain function pointers. The
        // focus flag prints as 0 or 1, giving "connected 0" for a plain call and "connected 1" for
        // a conference focus.
        p.callbacks.connected = [](ZetLocalParticipant *p, ZetBool focus, void *) {
            Of(p)->events.push_back("connected " + std::to_string(focus));
        };
        // Keeps the last number, the call end reason, as text: "ended 0" after our own hang-up,
        // "ended 5" after the far side's.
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
        // The record needs its own destruct call before reset, since the unique_ptr only frees the
        // memory around it. Afterwards offer is null and built is false, so a second Destroy does
        // nothing; events are kept.
        if (offer != nullptr)
            ZetLocalParticipantCallRecordDestruct(offer.get());
        offer.reset();
        if (built)
            ZetLocalParticipantDestruct(&p);
        built = false;
    }
    // Covers parties local to a test. For those of the fixture TearDown has already called
    // Destroy, and this second run finds nothing to do.
    ~Party() { Destroy(); }
    ZetLocalParticipantCallState State() { return ZetLocalParticipantGetCallState(&p); }

    // Runs inside the participant's report of an offer, so the inside answers exercise calls back
    // into the participant before that report has returned. It notes the offer first, which puts
    // "incoming" ahead of whatever the answer itself reports.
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
            // A party that gets several calls in one test comes here with the previous record
            // still held. It is destructed first, because assigning a new unique_ptr would free
            // the memory without releasing what the record holds.
            if (self->offer != nullptr)
                ZetLocalParticipantCallRecordDestruct(self->offer.get());
            self->offer = std::make_unique<ZetLocalParticipantCallRecord>();
            // Takes a copy of its own, so that the test can answer after this callback has
            // returned and no longer depends on the record passed in.
            ASSERT_NE(ZetLocalParticipantCallRecordConstructCopy(self->offer.get(), call), nullptr);
            break;
        }
    }
};

class LocalParticipantCall : public ZetClientTest::ModuleSuite {
  protected:
    // Starts the stacks but builds no participant: tests do that themselves, so they can first set
    // takesCalls or put something else on one side.
    void SetUp() override {
        ASSERT_TRUE(module.ok);
        pair->Start();
    }
    void TearDown() override {
        // Only a failed test prints its log: the entries whose level is at most that of a warning,
        // plus the state transitions, found by the rfind at position 0, which is a prefix test.
        if (HasFailure())
            for (const auto &e : log.entries())
                if (e.level <= ZET_LOG_LEVEL_WARNING || e.message.rfind("state = ", 0) == 0)
                    printf("%s: %s\n", e.function.c_str(), e.message.c_str());
        // Participants go first, since they and the kept offers use the pair's stacks. The Pump
        // then carries whatever their destruction left to exchange, and after that the pair itself
        // can go. Destroying the pair first would leave the participants with dead stacks and
        // timers.
        a.Destroy();
        b.Destroy();
        pair->Pump();
        pair.reset();
    }

    // An ASSERT in a helper like this one ends the helper and not the test that called it, though
    // the test is still marked as failed.
    void BuildBoth() {
        ASSERT_TRUE(a.Build(pair->Interface(&pair->a), pair->timers, allocator));
        ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    }
    // b's address, with a user part when one is given.
    ZetUri UriOf(ZetScipStackPair::Side *side, const char *user = nullptr) {
        ZetUri uri;
        // With a user part, the text is rebuilt from the side's own URI: "scip:HOST" and "alice"
        // give "scip:alice@HOST", the substr dropping the leading "scip:". The side's URI must
        // therefore start with that prefix. The caller destructs the returned URI.
        const std::string text =
            user == nullptr ? side->uri : "scip:" + std::string(user) + "@" + side->uri.substr(strlen("scip:"));
        EXPECT_NE(ZetUriConstructCStr(&uri, text.c_str(), allocator), nullptr);
        return uri;
    }
    // Starts a call and passes on its result: 0 when the call was started, 1 when the participant
    // was not idle. Nothing reaches the far side until the test pumps.
    uint32_t Call(Party *from, ZetScipStackPair::Side *to, const char *user = nullptr) {
        ZetUri uri = UriOf(to, user);
        const uint32_t result = ZetLocalParticipantCall(&from->p, &uri);
        ZetUriDestruct(&uri);
        return result;
    }
    // Brings a and b from idle to connected, with a as the caller. It needs b to answer later,
    // since it takes the offer that IncomingCall kept. The first Pump brings the offer to b, the
    // second brings b's answer back to a. It can be called again once both sides are idle.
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
        // Both participants log through the same function, so the result mixes their transitions
        // in the order they happened. Tests clear the log first to leave out earlier calls.
        std::vector<std::string> out;
        for (const auto &e : log.entries())
            if (e.function == "ZetLocalParticipantSetCallState" && e.category == "ZetClient") {
                EXPECT_EQ(e.level, ZET_LOG_LEVEL_INFO);
                out.push_back(e.message);
            }
        return out;
    }

    // Ties the signalling library's global setup to the fixture's lifetime: the initialiser of ok
    // runs the initialisation, the destructor undoes it. As a member declared ahead of the pair,
    // it is set up before the stacks and outlives them.
    struct Module {
        bool ok = ZetScipSignalingInitialize() != ZET_FALSE;
        ~Module() { ZetScipSignalingUninitialize(); }
    };

    // The order of these members matters, as they are built from top to bottom and destroyed in
    // reverse. The log captures from the very start, and the allocator outlives the stacks and
    // parties that allocate from it.
    ZetLogCapture log;
    ZetTestAllocator allocator;
    Module module;
    std::unique_ptr<ZetScipStackPair> pair = std::make_unique<ZetScipStackPair>(allocator);
    Party a;
    Party b;
};

TEST_F(LocalParticipantCall, AnsweredLaterConnectsBothSidesWithTheirPeers) {
    BuildBoth();
    // Drops what building the participants logged, so that States holds this call's transitions
    // alone.
    log.clear();
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTING);
    pair->Pump();
    EXPECT_EQ(b.events, (Events{"incoming 0"}));
    EXPECT_EQ(b.State(), ZET_CALL_STATE_WAIT_LOCAL_ANSWER);
    ASSERT_NE(b.offer, nullptr);
    // Build gives both participants the display name "Party", so this is a's name as it arrived
    // with the offer.
    EXPECT_EQ(std::string(ZetStringCStr(&b.offer->remoteDisplayName)), "Party");
    EXPECT_TRUE(ZetLocalParticipantAnswerCall(&b.p, b.offer.get()));
    // The answering side is connected as soon as AnswerCall returns; the caller has to wait for
    // the next Pump to hear of it.
    EXPECT_EQ(b.State(), ZET_CALL_STATE_CONNECTED);
    pair->Pump();
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
    EXPECT_EQ(a.events, (Events{"connected 0", "participant added"}));
    // The answering side gets no "connected" report, just the new participant. It learns the
    // outcome from AnswerCall itself.
    EXPECT_EQ(b.events, (Events{"incoming 0", "participant added"}));
    // Starts as true so that the false checked below must have been written by the call.
    ZetBool focus = ZET_TRUE;
    EXPECT_TRUE(ZetLocalParticipantIsConference(&a.p, &focus));
    EXPECT_FALSE(focus);

    // The far side's hang-up ends ours as a remote termination.
    EXPECT_TRUE(ZetLocalParticipantHangUp(&b.p));
    pair->Pump();
    EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(b.State(), ZET_CALL_STATE_IDLE);
    // The two sides give different reasons for one hang-up: 5 on the side that was hung up on, 0
    // on the side that hung up.
    EXPECT_EQ(a.events.back(), "ended 5");
    EXPECT_EQ(b.events.back(), "ended 0");
    // Compares the last two events, to show that the peer is removed before the end of the call is
    // reported.
    EXPECT_EQ((Events{b.events.end() - 2, b.events.end()}), (Events{"participant removed", "ended 0"}));
    // One list for both sides: a goes to CONNECTING, b through AUTHORIZING and WAITLOCALANSWER to
    // CONNECTED, then a to CONNECTED. After the hang-up DISCONNECTING, TERMINATED and IDLE appear
    // twice, the two endings overlapping. An extra or repeated transition on either side breaks
    // the comparison.
    EXPECT_EQ(States(), (std::vector<std::string>{
                            "state = CONNECTING", "state = AUTHORIZING", "state = WAITLOCALANSWER",
                            "state = CONNECTED", "state = CONNECTED", "state = DISCONNECTING",
                            "state = DISCONNECTING", "state = TERMINATED", "state = IDLE", "state = TERMINATED",
                            "state = IDLE"}));
}

TEST_F(LocalParticipantCall, AnsweredInsideTheOfferConnectsWhenTheReportReturns) {
    BuildBoth();
    // May be set after the participants are built, since IncomingCall reads it when the offer
    // comes in. No offer is kept on this path, so b.offer stays null.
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
    // A single Pump need not finish the ending on both sides, so time is run on the test clock
    // until both are idle.
    pair->RunWhile([&] { return a.State() != ZET_CALL_STATE_IDLE || b.State() != ZET_CALL_STATE_IDLE; });
    EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(b.State(), ZET_CALL_STATE_IDLE);
    // RejectCall produces no "ended" for the side that rejects: its one event stays the offer.
    EXPECT_EQ(b.events, (Events{"incoming 0"}));
    ASSERT_FALSE(a.events.empty());
    // Checks only that the last report is an "ended" one, whatever its reason number.
    EXPECT_EQ(a.events.back().rfind("ended ", 0), 0u);
}

TEST_F(LocalParticipantCall, SecondOfferIsAnsweredBusyAndTheCallStays) {
    BuildBoth();
    Connect();
    // A second caller on a's stack, under an address of its own.
    Party c;
    // a is already the default listener of this stack, so c needs an address with a user part to
    // be told apart from it.
    ZetUri cUri = UriOf(&pair->a, "second");
    ASSERT_TRUE(c.Build(pair->Interface(&pair->a), pair->timers, allocator, &cUri));
    ZetUriDestruct(&cUri);
    log.clear();
    ASSERT_EQ(Call(&c, &pair->b), 0u);
    pair->Pump();
    // c goes back to idle within one Pump, while the call between a and b is left as it was.
    EXPECT_EQ(c.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(c.events, (Events{"ended 3"})); // remote busy
    EXPECT_EQ(b.State(), ZET_CALL_STATE_CONNECTED);
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
    // The log is searched for 520 as well, so that c's reason 3 is tied to that answer from b and
    // not just to some failed call.
    bool busy = false;
    for (const auto &e : log.entries())
        busy = busy || e.message.find("520") != std::string::npos;
    EXPECT_TRUE(busy);
    c.Destroy();
}

TEST_F(LocalParticipantCall, OfferWithoutAnyoneTakingCallsIsRefused) {
    // Comes before BuildBoth, because Build installs the incoming-call callback and would
    // otherwise already have done so.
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
    // Nothing to hang up in idle: the call is refused and no event is reported.
    EXPECT_FALSE(ZetLocalParticipantHangUp(&a.p));
    EXPECT_TRUE(a.events.empty());
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    EXPECT_EQ(Call(&a, &pair->b), 1u); // not idle
    // No Pump has run yet, so this hangs up a call the far side has not even seen.
    EXPECT_TRUE(ZetLocalParticipantHangUp(&a.p));
    EXPECT_EQ(a.State(), ZET_CALL_STATE_DISCONNECTING);
    // A hang-up already under way is not started twice; the second request is refused while the
    // state is DISCONNECTING.
    EXPECT_FALSE(ZetLocalParticipantHangUp(&a.p));
    pair->Pump();
    EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(a.events, (Events{"ended 0"}));

    // A new call after callEnded goes out and connects.
    b.Destroy();
    // Destroy keeps the events, so they are cleared by hand. Building b anew gives Connect an idle
    // far side, whatever the call that was hung up left behind there.
    b.events.clear();
    ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    Connect();
    // The last event of a connection on the calling side, so it shows that a got through a second
    // call after the first had ended.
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
    // Only running time can end this call, since no answer ever comes: the test clock is advanced
    // until a gives up. A Pump alone would leave it waiting.
    pair->RunWhile([&] { return a.State() != ZET_CALL_STATE_IDLE; }, 120);
    EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE);
    EXPECT_EQ(a.events, (Events{"ended 2"}));
}

// A far side that answers every offer at once as a conference focus.
struct Focus {
    // Has to stay the first member. Of casts the listener pointer straight to a Focus without
    // subtracting an offset, so a member in front of it would make every access land in the wrong
    // place.
    ZetScipSessionListener listener{&kOperations};
    // Set by the test before the first offer, because Initiated builds its capabilities with it.
    ZetAllocator *allocator = nullptr;
    // Holds one reference per entry, added in Initiated and given back in the destructor.
    std::vector<ZetScipSessionInterface *> sessions;

    static Focus *Of(ZetScipSessionListener *l) { return reinterpret_cast<Focus *>(l); }
    static int32_t Initiated(ZetScipSessionListener *l, ZetScipSessionInterface *s, ZetBool,
                             const ZetVector_ZetString *) {
        // Takes a reference before storing the pointer, so the session stays valid in the list
        // however the call ends.
        ZetProtocolRefAddReference(s->reference);
        Of(l)->sessions.push_back(s);
        ZetCapabilities caps;
        ZetCapabilitiesConstructDefault(&caps, Of(l)->allocator);
        // The capabilities are set before accept so that the acceptance already presents this side
        // as a conference focus. The local copy can be destructed once setLocalCapabilities has
        // returned.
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
    // The order follows the listener's operation table, so the same empty function fills several
    // places. The last three are left null.
    static constexpr ZetScipSessionListenerOperations kOperations = {
        Initiated, Nothing, Terminated, Nothing, Updated, Updated, nullptr, nullptr, nullptr};
    // Runs at the end of the test body, before TearDown destroys the pair, so the sessions are
    // released while their stack still exists.
    ~Focus() {
        for (ZetScipSessionInterface *s : sessions)
            ZetProtocolRefRemoveReference(s->reference);
    }
};

TEST_F(LocalParticipantCall, UnannouncedMediaBringsPeerSourcesUpToTheCap) {
    BuildBoth();
    Connect();
    // Build leaves the source callbacks unset, so a test that looks at sources installs them
    // itself.
    b.p.callbacks.sourceAdded = [](ZetLocalParticipant *p, ZetRemoteParticipant *, ZetRemoteSource *s, void *) {
        Party::Of(p)->events.push_back("source added " + std::to_string(s->impl->source.id));
    };
    b.p.callbacks.sourceRemoved = [](ZetLocalParticipant *p, ZetRemoteParticipant *, ZetRemoteSource *s, void *) {
        Party::Of(p)->events.push_back("source removed " + std::to_string(s->impl->source.id));
    };
    b.events.clear();
    // Takes no participant: the limit is shared by the whole process and outlives this test, which
    // is why it is set to 32 again below.
    ZetLocalParticipantSetMaxMediaSources(2);
    ZetClientMediaSession *media = &b.p.mediaSession;
    // Calls the media session's callback with its own user data, as if media with an unknown SSRC
    // had arrived, so no packets are needed.
    auto unknown = [&](uint32_t ssrc) {
        return media->callbacks.unknownSource(media, ssrc, ZET_MEDIA_TYPE_AUDIO, 0, media->userData);
    };
    log.clear();
    // With a limit of 2, 0x1001 and 0x1002 each get a source, and 0x1003 and 0x1004 are turned
    // away. In the events the first two show up in decimal, as 4097 and 4098.
    EXPECT_TRUE(unknown(0x1001));
    EXPECT_TRUE(unknown(0x1002));
    EXPECT_FALSE(unknown(0x1003));
    EXPECT_FALSE(unknown(0x1004));
    ZetLocalParticipantSetMaxMediaSources(32);
    // Two sources were refused but one warning is logged, so a stream of unknown media cannot
    // flood the log.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Ignoring media of unannounced sources beyond 2"), 1u);
    ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(media, 0x1002);
    EXPECT_NE(receiver, nullptr);
    // FindReceiver hands out a reference, which has to be given back here or the receiver would
    // outlive the call.
    if (receiver != nullptr)
        ZetClientReceiverRemoveReference(receiver);
    EXPECT_EQ(ZetClientMediaSessionFindReceiver(media, 0x1003), nullptr);
    // Not in a call: nothing is made.
    EXPECT_TRUE(ZetLocalParticipantHangUp(&b.p));
    pair->Pump();
    EXPECT_FALSE(unknown(0x1005));
    // Also fixes the order of the ending: the sources go first, then their participant, and the
    // end of the call comes last. The refused SSRCs leave no trace.
    EXPECT_EQ(b.events, (Events{"source added 4097", "source added 4098", "source removed 4097", "source removed 4098",
                                "participant removed", "ended 0"}));
    EXPECT_EQ(ZetClientMediaSessionFindReceiver(media, 0x1001), nullptr);
}

TEST_F(LocalParticipantCall, DataNamesTravelWithTheOfferAndGenericDataReachesTheLastHandler) {
    BuildBoth();
    // Static because the handlers must convert to function pointers and so cannot capture a local.
    // It outlives the test body, hence the clear before use.
    static std::vector<std::string> gReceived;
    gReceived.clear();
    auto first = [](const char *, char *, uint32_t, void *, void *) -> ZetBool {
        gReceived.push_back("first");
        return ZET_TRUE;
    };
    // Writes "self" when the user data equals the participant argument. That holds because the
    // second registration below passes &a.p as user data, so one string checks name, data, length
    // and both pointers.
    auto second = [](const char *name, char *data, uint32_t length, void *userData, void *participant) -> ZetBool {
        gReceived.push_back(std::string(name) + ":" + std::string(data, length) + ":" +
                            (userData == participant ? "self" : "?"));
        return ZET_TRUE;
    };
    ASSERT_TRUE(ZetLocalParticipantRegisterDataHandler(&a.p, "chat", first, nullptr));
    // Registering under a name already in use replaces the handler. If the first were kept, or
    // both were called, "first" would show up in the result.
    ASSERT_TRUE(ZetLocalParticipantRegisterDataHandler(&a.p, "chat", second, &a.p));
    Connect();
    // a's handler names went out with its offer; b accepts data of those names only.
    EXPECT_TRUE(ZetLocalParticipantIsAcceptedName(&b.p, "chat"));
    EXPECT_FALSE(ZetLocalParticipantIsAcceptedName(&b.p, "other"));
    // Acceptance follows the far side's names and not one's own: a registered "chat" itself, but b
    // announced nothing.
    EXPECT_FALSE(ZetLocalParticipantIsAcceptedName(&a.p, "chat"));
    // Comes with a reference, given back after the two sends.
    ZetScipSessionInterface *session = ZetLocalParticipantGetSession(&b.p);
    ASSERT_NE(session, nullptr);
    // Goes through the session directly, past the participant's check of accepted names. The
    // "nobody" command is therefore sent too, and it is a that drops it for want of a handler.
    EXPECT_TRUE(session->operations->sendGenericCommand(session, "chat", "hello"));
    EXPECT_TRUE(session->operations->sendGenericCommand(session, "nobody", "lost"));
    ZetProtocolRefRemoveReference(session->reference);
    pair->Pump();
    EXPECT_EQ(gReceived, (std::vector<std::string>{"chat:hello:self"}));
}

TEST_F(LocalParticipantCall, SessionEndReasonsMapToCallEndReasons) {
    BuildBoth();
    // One row of the mapping: the reason the session ends with, and the number callEnded then
    // reports. Case{4, 3}, for example, ends the session with 4 and expects "ended 3".
    struct Case {
        uint32_t session;
        uint32_t ended;
    };
    // Worked from the two reason tables by hand.
    for (const Case &k : {Case{0, 1}, Case{1, 2}, Case{2, 9}, Case{3, 4}, Case{4, 3}, Case{5, 4}, Case{6, 5},
                          Case{7, 2}, Case{8, 9}, Case{9, 9}}) {
        // A fresh call for each row, which needs both sides idle again; the end of the loop body
        // sees to that.
        Connect();
        // The reference keeps the session alive through its own termination, after the participant
        // may have let go of it.
        ZetScipSessionInterface *session = ZetLocalParticipantGetSession(&a.p);
        ASSERT_NE(session, nullptr);
        // The participant hands out the interface embedded in the session. Subtracting the offset
        // of that member gives the session around it, which the terminate function wants.
        ZetScipSessionDoTerminate(reinterpret_cast<ZetScipSession *>(reinterpret_cast<char *>(session) -
                                                                     offsetof(ZetScipSession, sessionInterface)),
                                  k.session, ZET_TRUE);
        ZetProtocolRefRemoveReference(session->reference);
        // No Pump in between: the session's end reaches the participant before the terminate
        // function returns.
        EXPECT_EQ(a.State(), ZET_CALL_STATE_IDLE) << k.session;
        // Events pile up over the rounds, so just the last one is compared. The streamed number
        // tells which row failed.
        EXPECT_EQ(a.events.back(), "ended " + std::to_string(k.ended)) << k.session;
        // The result is ignored because b may have heard of the end already, in which case there
        // is nothing left to hang up.
        ZetLocalParticipantHangUp(&b.p);
        pair->RunWhile([&] { return b.State() != ZET_CALL_STATE_IDLE; });
        ASSERT_EQ(b.State(), ZET_CALL_STATE_IDLE);
    }
}

TEST_F(LocalParticipantCall, MovedLocalAddressTakesTheCallsForIt) {
    BuildBoth();
    ZetUri alice = UriOf(&pair->a, "alice");
    // Built without a local URI, a took the stack's default place and so gets calls that match no
    // address.
    EXPECT_EQ(pair->a.stack.defaultListener, &a.p.listener);
    EXPECT_TRUE(ZetLocalParticipantSetLocalAddress(&a.p, &alice));
    // With an address of its own, a gives up the default place. Calls to the bare address of this
    // stack no longer go to it.
    EXPECT_EQ(pair->a.stack.defaultListener, nullptr);
    EXPECT_TRUE(ZetLocalParticipantIsLocalAddress(&a.p, &alice));
    ZetUriDestruct(&alice);
    // Now that there is no default listener, this offer can reach a only through the "alice"
    // address.
    ASSERT_EQ(Call(&b, &pair->a, "alice"), 0u);
    pair->Pump();
    EXPECT_EQ(a.events, (Events{"incoming 0"}));
    EXPECT_EQ(a.State(), ZET_CALL_STATE_WAIT_LOCAL_ANSWER);
}

TEST_F(LocalParticipantCall, FocusCalledWithoutUserPartConnectsWithoutConferenceOrPeer) {
    ASSERT_TRUE(a.Build(pair->Interface(&pair->a), pair->timers, allocator));
    Focus focus;
    focus.allocator = allocator;
    // Puts the hand-driven focus on b's stack in place of a participant; b itself is never built
    // in this test.
    pair->Interface(&pair->b)->operations->setListener(pair->Interface(&pair->b), &focus.listener, nullptr);
    ASSERT_EQ(Call(&a, &pair->b), 0u);
    pair->Pump();
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
    // The 1 is the focus flag. There is no "participant added", as a focus is not taken for a
    // peer.
    EXPECT_EQ(a.events, (Events{"connected 1"}));
    EXPECT_EQ(a.p.peer, nullptr);
    EXPECT_EQ(a.p.conference, nullptr);
    // The URI that was called has no user part, so there is no name to take for the conference.
    EXPECT_EQ(std::string(ZetStringCStr(&a.p.conferenceName)), "");
    EXPECT_TRUE(ZetLocalParticipantHangUp(&a.p));
    pair->Pump();
    EXPECT_EQ(a.events.back(), "ended 0");
    // The focus is a local of this test, so the stack must let go of its listener before the test
    // returns; TearDown still pumps the pair afterwards.
    pair->Interface(&pair->b)->operations->setListener(pair->Interface(&pair->b), nullptr, nullptr);
}

TEST_F(LocalParticipantCall, CallStateNamesAboveSevenPrintAsQuestionMark) {
    EXPECT_STREQ(ZetLocalParticipantCallStateToString(ZET_CALL_STATE_WAIT_LOCAL_ANSWER), "WAITLOCALANSWER");
    EXPECT_STREQ(ZetLocalParticipantCallStateToString(ZET_CALL_STATE_TERMINATED), "TERMINATED");
    // 8 is the first value past the named states and gets the fallback text instead of an
    // out-of-range lookup.
    EXPECT_STREQ(ZetLocalParticipantCallStateToString(8), "?");
}

TEST_F(LocalParticipantCall, EachFailingAllocationOfConstructionLeavesNothingRegistered) {
    // The stacks already hold blocks of their own, so leaks are measured against this count and
    // not against zero.
    const size_t before = allocator.liveBlocks();
    size_t failures = 0;
    // Makes construction fail at allocation 0, then 1, then 2 and so on, until a run gets through
    // without reaching the chosen one. That last run ends the loop, so the number of allocations
    // need not be known.
    for (size_t at = 0;; ++at) {
        // Declared before c and therefore destroyed after it, as the participant gives its memory
        // back through this allocator.
        ZetFailAtAllocator failing(allocator, at);
        Party c;
        uint32_t status = 9;
        // Bypasses Build to hand in the failing allocator. The result goes to c.built, so that the
        // Party's destructor does the right thing on either outcome.
        c.built = ZetLocalParticipantConstruct(&c.p, "Party", pair->Interface(&pair->a), nullptr, ZET_FALSE, nullptr,
                                               pair->timers, nullptr, &c, failing, &status) != nullptr;
        // A built participant must report 0. Otherwise 1 is accepted as it is and any other value
        // is compared with 2, so a failure has to report 1 or 2.
        EXPECT_EQ(status, c.built ? 0u : status == 1u ? 1u : 2u);
        // The chosen allocation was never asked for, so construction ran undisturbed and has to
        // have succeeded.
        if (!failing.failed()) {
            ASSERT_TRUE(c.built);
            EXPECT_EQ(pair->a.stack.defaultListener, &c.p.listener);
            c.Destroy();
            break;
        }
        ++failures;
        EXPECT_FALSE(c.built) << "allocation " << at;
        // A failed construction must not leave its listener on the stack, where the next offer
        // would reach a dead participant.
        EXPECT_EQ(pair->a.stack.defaultListener, nullptr) << "allocation " << at;
        EXPECT_EQ(allocator.liveBlocks(), before) << "allocation " << at;
    }
    // Guards the test itself: if the failing allocator were not used, the first round would
    // succeed and the loop would end with nothing tested.
    EXPECT_GT(failures, 5u);
    EXPECT_EQ(allocator.liveBlocks(), before);
}

} // namespace

namespace {

// One participant with media connections on a loopback network, for its local sources.
class LocalParticipantSources : public LocalParticipantCall {
  protected:
    // Builds a alone; tests that need a far side build b themselves.
    void SetUp() override {
        LocalParticipantCall::SetUp();
        ASSERT_TRUE(a.Build(pair->Interface(&pair->a), pair->timers, allocator));
        // The sizes and the rate are cast to signed so that an unspecified value, with all bits
        // set, prints as -1: "show 1 -1x-1 -1" without parameters, "show 1 640x360 15" with them.
        a.p.callbacks.showLocalSource = [](ZetLocalParticipant *p, ZetLocalSource *s, uint32_t w, uint32_t h,
                                           uint32_t fps, void *) {
            Party::Of(p)->events.push_back("show " + std::to_string(ZetLocalSourceGetNumber(s)) + " " +
                                           std::to_string((int32_t)w) + "x" + std::to_string((int32_t)h) + " " +
                                           std::to_string((int32_t)fps));
        };
        a.p.callbacks.hideLocalSource = [](ZetLocalParticipant *p, ZetLocalSource *s, void *) {
            Party::Of(p)->events.push_back("hide " + std::to_string(ZetLocalSourceGetNumber(s)));
        };
    }
    // Gives back the tests' own source references while the participant still exists, and only
    // then lets the base fixture destroy it.
    void TearDown() override {
        for (ZetLocalSource &s : sources)
            ZetLocalSourceImplRemoveReference(s.impl);
        sources.clear();
        LocalParticipantCall::TearDown();
    }

    // Adds the connection to the media session directly. This skips the participant's own checks,
    // its search for candidates and the sending of capabilities, so tests can set up a connection
    // without side effects.
    void AddConnection(ZetMediaType type) {
        ZetConnection c;
        ZetClientTest::Describe(&c, type, net.udp(), allocator);
        EXPECT_NE(ZetClientMediaSessionAddMediaConnection(&a.p.mediaSession, &c), nullptr);
        ZetConnectionDestruct(&c);
    }
    // A new source of the participant, added to it; its handle is held until the test ends.
    ZetLocalSource *NewSource(ZetMediaType type, const char *name, uint32_t expectedStatus = 0) {
        // The handle is a plain struct around impl. Pushing it copies the pointer without another
        // reference, so the one from construction passes to sources and is released in TearDown. A
        // source whose adding was refused is kept in the same way.
        ZetLocalSource s;
        EXPECT_NE(ZetLocalSourceConstruct(&s, type, name, nullptr, &a.p, allocator), nullptr);
        EXPECT_EQ(ZetLocalParticipantAddLocalSource(&a.p, &s), expectedStatus);
        sources.push_back(s);
        return &sources.back();
    }

    // Supplies the transport of the tests' connections. TearDown destroys the participants before
    // any member of the fixture goes, so it outlives their media sessions.
    ZetClientTest::Network net{allocator};
    // A deque, because NewSource returns a pointer to its last element and push_back leaves
    // pointers to elements of a deque valid. In a vector they would dangle when it grows.
    std::deque<ZetLocalSource> sources;
    ZetFakeCodecLog codecs; // outlives the encoders, which the participant's end releases
};

TEST_F(LocalParticipantSources, NumbersComeInPairsAndAreNeverReused) {
    NewSource(ZET_MEDIA_TYPE_AUDIO, "mic", ZET_CLIENT_REGISTER_NO_CONNECTION); // numbers taken all the same
    AddConnection(ZET_MEDIA_TYPE_AUDIO);
    ZetLocalSource *first = NewSource(ZET_MEDIA_TYPE_AUDIO, "mic");
    ZetLocalSource *second = NewSource(ZET_MEDIA_TYPE_AUDIO, "mic 2");
    // A source takes two numbers. The refused one above used up 1 and 2, so this one gets 3 and 4,
    // and the next 5 and 6.
    EXPECT_EQ(first->impl->description.id, 3u);
    EXPECT_EQ(first->impl->description.secondaryId, 4u);
    EXPECT_TRUE(first->impl->description.secondaryIdPresent);
    EXPECT_EQ(second->impl->description.id, 5u);
    EXPECT_EQ(second->impl->description.secondaryId, 6u);
    ZetLocalParticipantRemoveLocalSource(&a.p, first);
    // Removal detaches the sender at once, though our handle keeps the source itself alive.
    EXPECT_EQ(ZetLocalSourceGetSender(first), nullptr);
    ZetLocalSource *third = NewSource(ZET_MEDIA_TYPE_AUDIO, "mic 3");
    // The removal freed 3 and 4, yet the next number is 7. A far side can therefore never mistake
    // a new source for an old one.
    EXPECT_EQ(third->impl->description.id, 7u);

    ZetVector_ZetLocalSource listed;
    ZetVector_ZetLocalSourceConstructDefault(&listed, allocator);
    ASSERT_TRUE(ZetLocalParticipantGetLocalSources(&a.p, &listed));
    ASSERT_EQ(ZetVector_ZetLocalSourceSize(&listed), 2u);
    // The list keeps the order in which the sources were added, with the removed one gone.
    EXPECT_EQ(listed.begin[0].impl, second->impl);
    EXPECT_EQ(listed.begin[1].impl, third->impl);
    EXPECT_EQ(second->impl->refs, 4); // ours, the list, the media session's handle, the copy
    ZetVector_ZetLocalSourceDestruct(&listed);
    ZetLocalSource found{};
    // Source 3 is the one removed above: it cannot be found any more, although our handle still
    // exists.
    EXPECT_FALSE(ZetLocalParticipantFindLocalSource(&a.p, 3, &found));
    ASSERT_TRUE(ZetLocalParticipantFindLocalSource(&a.p, 5, &found));
    EXPECT_EQ(found.impl, second->impl);
    // A successful find adds a reference for the caller, given back here.
    ZetLocalSourceImplRemoveReference(found.impl);
}

TEST_F(LocalParticipantSources, ShowWithoutParametersIsUnspecifiedAndHideStopsTheSource) {
    AddConnection(ZET_MEDIA_TYPE_VIDEO);
    ZetLocalSource *camera = NewSource(ZET_MEDIA_TYPE_VIDEO, "cam");
    log.clear();
    // Null parameters stand for a show without any wishes. The callback then gets all bits set in
    // its three numbers.
    ZetLocalParticipantApplyShow(nullptr, &a.p, ZET_TRUE, camera);
    ZetShowParams params{};
    // The presence bits tell which of the fields below count; a field without its bit would be
    // taken as unspecified.
    params.presence = ZET_SHOW_PARAMS_WINDOW_SIZE | ZET_SHOW_PARAMS_FRAMES_PER_SEC;
    params.windowWidth = 640;
    params.windowHeight = 360;
    params.framesPerSec = 15;
    // The far side's request arrives through the signalling listener.
    a.p.listener.operations->showSource(&a.p.listener, nullptr, 1, &params);
    // Must have no effect at all: no event, and no further line among those counted below.
    a.p.listener.operations->showSource(&a.p.listener, nullptr, 9, &params); // no such source
    a.p.listener.operations->hideSource(&a.p.listener, nullptr, 1);
    EXPECT_EQ(a.events, (Events{"show 1 -1x-1 -1", "show 1 640x360 15", "hide 1"}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Showing local source \"cam\"."), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Showing local source \"cam\". (640x360, 15 fps)"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Hiding local source \"cam\"."), 1u);
    // Hiding leaves the sender in place but inactive, so a later show can use it again. The
    // reference from GetSender is given back at the end.
    ZetClientSender *sender = ZetLocalSourceGetSender(camera);
    ASSERT_NE(sender, nullptr);
    EXPECT_FALSE(ZetClientSenderIsActive(sender));
    ZetClientSenderRemoveReference(sender);
}

TEST_F(LocalParticipantSources, SourcesAddedDuringACallReachThePeerAndWaitForItsShow) {
    ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    b.p.callbacks.sourceAdded = [](ZetLocalParticipant *p, ZetRemoteParticipant *, ZetRemoteSource *s, void *) {
        Party::Of(p)->events.push_back("source added " + std::to_string(s->impl->source.id));
    };
    b.p.callbacks.sourceRemoved = [](ZetLocalParticipant *p, ZetRemoteParticipant *, ZetRemoteSource *s, void *) {
        Party::Of(p)->events.push_back("source removed " + std::to_string(s->impl->source.id));
    };
    AddConnection(ZET_MEDIA_TYPE_AUDIO);
    Connect();
    // Clears the connect reports on both sides, so the comparisons below see the source events
    // alone.
    b.events.clear();
    a.events.clear();
    // Adding the source during the call sends its description by itself; the Pump is all it takes
    // for b to hear of it.
    ZetLocalSource *mic = NewSource(ZET_MEDIA_TYPE_AUDIO, "mic");
    pair->Pump();
    EXPECT_EQ(b.events, (Events{"source added 1"}));
    // The far side's descriptions say it sends show requests: nothing is shown on our own.
    EXPECT_EQ(a.events, Events{});
    ZetLocalParticipantRemoveLocalSource(&a.p, mic);
    pair->Pump();
    EXPECT_EQ(b.events, (Events{"source added 1", "source removed 1"}));
    // Sources coming and going must not disturb the call they belong to.
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
    EXPECT_EQ(b.State(), ZET_CALL_STATE_CONNECTED);
}

// The far side's audio formats: A (no encoder here), B with bindings, FEC, RTX of B, C.
void FarSideAudio(ZetConnection *c, ZetAllocator *allocator) {
    // Fills in the caller's uninitialised connection, which the caller then has to destruct.
    ZetConnectionConstruct(c, 2, ZET_MEDIA_TYPE_AUDIO, ZET_CONNECTION_PROFILE_AVPF, allocator);
    ZetVector_ZetMedia list;
    ZetVector_ZetMediaConstructDefault(&list, allocator);
    // The list takes a copy, so the format is destructed at once and the same variable can be
    // constructed again for the next one.
    auto add = [&](ZetMedia *m) {
        m->clockRate = 8000;
        ZetVector_ZetMediaPushBack(&list, m);
        ZetMediaDestruct(m);
    };
    ZetMedia m;
    ZetMediaConstruct(&m, 0, "A", allocator);
    add(&m);
    ZetMediaConstruct(&m, 96, "B", allocator);
    // Marks the bindings as given; the 5 and 6 that follow appear in the logged list as "b:5/6".
    m.bindingsPresent = ZET_TRUE;
    for (ZetInt b : {5, 6})
        ZetVector_ZetIntPushBack(&m.bindings, &b);
    add(&m);
    ZetMediaConstructUlpfec(&m, 97, 8000, allocator);
    add(&m);
    // The last number is the payload type being repeated: 98 carries the retransmissions of 96,
    // which is B.
    ZetMediaConstructRtx(&m, 98, 8000, 96, allocator);
    add(&m);
    ZetMediaConstruct(&m, 99, "C", allocator);
    add(&m);
    ZetConnectionSetReceiveMedia(c, &list);
    ZetVector_ZetMediaDestruct(&list);
}

TEST_F(LocalParticipantSources, NegotiationLogsTheListTakesItsFecAndFallsBackInListOrder) {
    AddConnection(ZET_MEDIA_TYPE_AUDIO);
    // A gets no encoder on purpose. It stays in the list offered to chooseCodec but cannot be
    // used, which is what forces the fallback.
    for (const char *name : {"B", "C"})
        ASSERT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&a.p.mediaSession, name, ZetFakeCodec::EncoderType<true>(),
                                                          reinterpret_cast<uintptr_t>(&codecs)));
    ZetLocalSource *mic = NewSource(ZET_MEDIA_TYPE_AUDIO, "mic");
    ZetVector_ZetConnection remote;
    ZetVector_ZetConnectionConstructDefault(&remote, allocator);
    ZetConnection c;
    FarSideAudio(&c, allocator);
    ZetVector_ZetConnectionPushBack(&remote, &c);
    ZetConnectionDestruct(&c);

    struct Case {
        uint32_t chosen;
        const char *selected;
    };
    // Both are static because the callback captures nothing. The list is cleared on each call, so
    // it shows the latest negotiation.
    static uint32_t gChosen;
    static std::vector<std::string> gOffered;
    // Gets the formats that can be chosen and returns an index into them. FEC and RTX are left out
    // of this list, so index 2 means C although C is fifth in the far side's list.
    a.p.callbacks.chooseCodec = [](ZetLocalParticipant *, ZetLocalSource *, const ZetVector_ZetMedia *list,
                                   void *) {
        gOffered.clear();
        for (const ZetMedia *m = list->begin; m != list->end; ++m)
            gOffered.push_back(ZetStringCStr(&m->name));
        return gChosen;
    };
    // The indices stand for A, B and C. 10 is out of range and 0 is A, which has no encoder: both
    // fall back to B, the first usable one in list order. 1 and 2 are taken as they are. The C
    // rows in between make sure that a following B was really selected and not left over.
    for (const Case &k : {Case{10, "B"}, Case{2, "C"}, Case{0, "B"}, Case{2, "C"}, Case{1, "B"}}) {
        gChosen = k.chosen;
        log.clear();
        ZetLocalParticipantNegotiateCodecs(&a.p, &remote);
        EXPECT_EQ(gOffered, (std::vector<std::string>{"A", "B", "C"})) << k.chosen;
        ZetMedia current;
        ZetMediaConstruct(&current, 0, "", allocator);
        EXPECT_TRUE(ZetLocalSourceGetCurrentCodec(mic, &current));
        EXPECT_STREQ(ZetStringCStr(&current.name), k.selected) << k.chosen;
        ZetMediaDestruct(&current);
        // The log shows the whole list as received, with FEC and RTX, and exactly once per
        // negotiation.
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "List of audio codecs received: 0/A/1/8000Hz, 96/B/1/8000Hz b:5/6, "
                                                   "97/ulpfec/1/8000Hz, 98/rtx/1/8000Hz, 99/C/1/8000Hz, "),
                  1u);
    }
    ASSERT_NE(a.p.mediaSession.fecFormat[ZET_MEDIA_TYPE_AUDIO], nullptr);
    // The FEC format is not chosen by the callback: negotiation takes it from the far side's list,
    // here payload type 97.
    EXPECT_EQ(a.p.mediaSession.fecFormat[ZET_MEDIA_TYPE_AUDIO]->payloadType, 97u);

    // Without a connection of its type the far side takes nothing of the source.
    ZetVector_ZetConnectionClear(&remote);
    ZetLocalParticipantNegotiateCodecs(&a.p, &remote);
    ZetVector_ZetConnectionDestruct(&remote);
    a.p.callbacks.chooseCodec = nullptr;
}

// A getifaddrs list of one interface: up, with an IPv4 address and a hardware address.
struct OneInterface {
    // Two entries of the same name, as getifaddrs gives one entry per address: link carries the
    // hardware address, ip the IPv4 address. The entries point into this object, so it must be
    // neither copied nor moved.
    ifaddrs link{}, ip{};
    sockaddr_ll hw{};
    sockaddr_in in{};
    explicit OneInterface(std::initializer_list<uint8_t> mac) {
        hw.sll_family = AF_PACKET;
        // The length comes from the list given, which may have at most the 8 bytes that sll_addr
        // has room for.
        hw.sll_halen = (unsigned char)mac.size();
        std::copy(mac.begin(), mac.end(), hw.sll_addr);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(0x0A000001);
        link.ifa_name = ip.ifa_name = const_cast<char *>("eth0");
        // Marks the interface as up and running, so it looks like one that can be used.
        link.ifa_flags = ip.ifa_flags = IFF_UP | IFF_RUNNING;
        link.ifa_addr = reinterpret_cast<sockaddr *>(&hw);
        ip.ifa_addr = reinterpret_cast<sockaddr *>(&in);
        link.ifa_next = &ip;
    }
};

TEST_F(LocalParticipantSources, EndpointIdHidesTheHardwareAddressAndWarnsWhenItIsZero) {
    // Runs the whole path from a getifaddrs list to the id for one hardware address and returns a
    // plain string, so the library's objects are gone before anything is compared.
    auto idOf = [&](std::initializer_list<uint8_t> mac) {
        OneInterface list(mac);
        ZetVector_ZetNetworkInterface interfaces;
        ZetVector_ZetNetworkInterfaceConstructDefault(&interfaces, allocator);
        EXPECT_TRUE(ZetNetworkInterfaceGetInterfacesFromList(&interfaces, &list.link, allocator));
        ZetString id;
        ZetStringConstructDefault(&id, allocator);
        EXPECT_TRUE(ZetLocalParticipantGenerateEndpointId(&a.p, &interfaces, &id));
        std::string text = ZetStringCStr(&id);
        ZetStringDestruct(&id);
        ZetVector_ZetNetworkInterfaceDestruct(&interfaces);
        return text;
    };
    log.clear();
    const std::string id = idOf({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    // The id has three parts divided by colons: hex digits derived from the hardware address,
    // 40000, and a decimal number. This takes the first.
    const std::string hex = id.substr(0, id.find(':'));
    EXPECT_GE(hex.size(), 6u);
    EXPECT_LE(hex.size(), 12u);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(id.substr(hex.size(), 7), ":40000:");
    EXPECT_FALSE(id.substr(hex.size() + 7).empty());
    EXPECT_EQ(id.substr(hex.size() + 7).find_first_not_of("0123456789"), std::string::npos);
    // Stable for the machine, different between machines, never the address itself.
    EXPECT_EQ(idOf({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}).substr(0, hex.size() + 1), hex + ":");
    // The addresses differ in the last byte alone, 5E against 5F, and that has to change the first
    // part. The comparison stops after the first colon, so the last number is not required to
    // repeat.
    EXPECT_NE(idOf({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F}).substr(0, hex.size() + 1), hex + ":");
    // Looks for the address both as joined upper-case digits and in lower case with colons, so
    // neither way of printing it gets into the log.
    for (const auto &e : log.entries()) {
        EXPECT_EQ(e.message.find("1A2B3C4D5E"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("1a:2b:3c"), std::string::npos) << e.message;
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Local Participant Endpoint id is " + id), 1u);

    log.clear();
    const std::string zero = idOf({0, 0, 0, 0, 0, 0});
    // An all-zero address is still accepted and gives six zeros as the first part, along with the
    // warning checked next.
    EXPECT_EQ(zero.rfind("000000:40000:", 0), 0u) << zero;
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "No unique interface addresses found. Local id may not be unique."), 1u);

    ZetVector_ZetNetworkInterface none;
    ZetVector_ZetNetworkInterfaceConstructDefault(&none, allocator);
    ZetString id2;
    ZetStringConstructDefault(&id2, allocator);
    // An empty interface list is an error, unlike a zero address: no id is made and the call
    // returns false.
    EXPECT_FALSE(ZetLocalParticipantGenerateEndpointId(&a.p, &none, &id2));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "No network interfaces found. Can't create local id"), 1u);
    ZetStringDestruct(&id2);
}

// ---- Services.

TEST_F(LocalParticipantSources, FeatureNamesAndVersionsTakeOnlyLettersDigitsAndFourMarks) {
    struct Case {
        const char *name;
        const char *version;
        bool taken;
    };
    // The participant may already hold features from its construction, so counts and positions are
    // taken relative to this.
    const ZetSizeT before = ZetVector_ZetIdentitySize(&a.p.features);
    ZetSizeT taken = 0;
    // Name and version are checked alike. A blank, a semicolon or a slash in either one refuses
    // the whole feature, while underscore, plus, hyphen and dot pass.
    for (const Case &k : {Case{"Norvu_AppFramework", "2.0", true}, Case{"a+b-c.d", "1", true},
                          Case{"with blank", "1", false}, Case{"name", "2 0", false}, Case{"semi;colon", "1", false},
                          Case{"name", "1/2", false}}) {
        EXPECT_EQ(ZetLocalParticipantAddFeature(&a.p, k.name, k.version) != ZET_FALSE, k.taken) << k.name;
        taken += k.taken ? 1 : 0;
    }
    // Refused features must leave nothing behind, so the list grows by the 2 that were taken out
    // of 6 tried.
    ASSERT_EQ(ZetVector_ZetIdentitySize(&a.p.features), before + taken);
    const ZetIdentity *last = ZetVector_ZetIdentityAt(&a.p.features, before);
    EXPECT_STREQ(ZetStringCStr(&last->name), "Norvu_AppFramework");
    EXPECT_STREQ(ZetStringCStr(&last->version), "2.0");
}

TEST_F(LocalParticipantSources, ApplicationDataGoesOnlyInACallAndOnlyUnderANameTheFarSideAnnounced) {
    ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    static std::vector<std::string> gReceived;
    gReceived.clear();
    // Builds the text from pointer and length, so it shows whether exactly the bytes sent have
    // arrived and does not count on a terminator.
    auto handler = [](const char *name, char *data, uint32_t length, void *, void *) -> ZetBool {
        gReceived.push_back(std::string(name) + ":" + std::string(data, length));
        return ZET_TRUE;
    };
    auto ignored = [](const char *, char *, uint32_t, void *, void *) -> ZetBool { return ZET_TRUE; };
    ASSERT_TRUE(ZetLocalParticipantRegisterDataHandler(&b.p, "chat", ignored, nullptr));
    ASSERT_TRUE(ZetLocalParticipantRegisterDataHandler(&b.p, "chat", handler, nullptr)); // replaces the first
    ASSERT_TRUE(ZetLocalParticipantRegisterDataHandler(&b.p, "whiteboard", handler, nullptr));
    ZetVector_ZetString names;
    ZetVector_ZetStringConstructDefault(&names, allocator);
    ASSERT_TRUE(ZetLocalParticipantGetDataHandlerNames(&b.p, &names));
    std::vector<std::string> listed;
    for (const ZetString *s = names.begin; s != names.end; ++s)
        listed.push_back(ZetStringCStr(s));
    // Sorted first, so that the test does not depend on the order in which the participant lists
    // its handlers.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"chat", "whiteboard"}));
    ZetVector_ZetStringDestruct(&names);

    const char text[] = "hello world";
    // The results used in this test: 2 when there is no call, 1 when the far side did not announce
    // the name, 0 when the data was sent.
    EXPECT_EQ(ZetLocalParticipantSendApplicationData(&a.p, "chat", text, 5), 2u); // no call yet
    Connect();
    EXPECT_EQ(ZetLocalParticipantSendApplicationData(&a.p, "other", text, 5), 1u);
    // Pump returns 0 when there was nothing to carry, which proves that the refused data never
    // left.
    EXPECT_EQ(pair->Pump(), 0u);
    EXPECT_EQ(ZetLocalParticipantSendApplicationData(&a.p, "chat", text, 5), 0u);
    // sizeof counts the terminating zero, 12 bytes in all, so one is taken off to send the 11
    // characters.
    EXPECT_EQ(ZetLocalParticipantSendApplicationData(&a.p, "whiteboard", text, sizeof text - 1), 0u);
    pair->Pump();
    EXPECT_EQ(gReceived, (std::vector<std::string>{"chat:hello", "whiteboard:hello world"}));
    ASSERT_TRUE(ZetLocalParticipantHangUp(&a.p));
    // The far side has not been told yet, but the call counts as over from the moment HangUp
    // returns.
    EXPECT_EQ(ZetLocalParticipantSendApplicationData(&a.p, "chat", text, 5), 2u);
    pair->Pump();
}

// What InjectedInterfaces returns when it has no list to give. True stands for a successful query
// that found no interface.
ZetBool gInterfacesListed = ZET_TRUE;

// The interface list a test hands the candidate builder: the OneInterface in context, or none.
ZetBool InjectedInterfaces(void *context, ZetVector_ZetNetworkInterface *interfaces, ZetAllocator *allocator) {
    // Clearing comes first, so that a null context leaves an empty list and not whatever the
    // caller had in it.
    ZetVector_ZetNetworkInterfaceClear(interfaces);
    if (context == nullptr)
        return gInterfacesListed;
    return ZetNetworkInterfaceGetInterfacesFromList(interfaces, &static_cast<OneInterface *>(context)->link,
                                                    allocator);
}

class LocalParticipantConnections : public LocalParticipantSources {
  protected:
    // The enumerator and the transport manager are global and would carry over into other tests,
    // so both are put back here. Only transports that Register noted are unregistered, as most
    // tests need not register them.
    void TearDown() override {
        ZetLocalParticipantSetEnumerateInterfaces(nullptr, nullptr);
        for (ZetFakeTransport *t : {&udpFake, &tcpFake})
            if (registered.count(t) != 0)
                ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), t->get());
        LocalParticipantSources::TearDown();
    }
    void Register(ZetFakeTransport *t) {
        ASSERT_TRUE(ZetTransportManagerRegisterTransport(ZetTransportManagerGetGlobal(), t->get()));
        registered.insert(t);
    }
    // A description of the type whose components carry no addresses.
    void Bare(ZetConnection *c, ZetMediaType type, uint32_t profile = ZET_CONNECTION_PROFILE_AVPF) {
        // A connection with RTP and RTCP components but no addresses leaves it to the participant
        // to gather candidates from the network interfaces, which is the path these tests are
        // after.
        ZetConnectionConstruct(c, type + 1, type, profile, allocator);
        for (uint32_t componentType : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
            ZetComponent component;
            ZetComponentConstruct(&component, componentType, nullptr, allocator);
            ZetConnectionAddComponent(c, &component);
            ZetComponentDestruct(&component);
        }
    }

    // Stand in for the transports named "UDP" and "TCP". They join the global manager only through
    // Register, so a test can first see what happens without them.
    ZetFakeTransport udpFake{ZetFakeTransport::Kind::kDatagram, true, "UDP"};
    ZetFakeTransport tcpFake{ZetFakeTransport::Kind::kStream, false, "TCP"};
    std::set<ZetFakeTransport *> registered;
};

TEST_F(LocalParticipantConnections, AddingAConnectionChecksProfileCandidatesAndOffers) {
    OneInterface eth0({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    // The fields describe one attempt: the connection handed in, the surroundings it is added in,
    // and the result and log expected from it.
    struct Case {
        const char *what;
        uint32_t profile;
        bool bare;            // components without addresses
        bool tcp;             // the "TCP" transport registered
        void *interfaces;     // the injected list (null: none)
        uint32_t result;
        bool noInterfacesLog;
    };
    // Changes to video after the first success, so that the second successful case adds another
    // connection beside the audio one.
    ZetMediaType type = ZET_MEDIA_TYPE_AUDIO;
    // The order matters, as a transport once registered stays so until TearDown: the cases without
    // it come first. Results are 2 for a refused profile, 3 when no candidate can be gathered and
    // 0 for success. The last case succeeds without interfaces because its components bring their
    // own addresses.
    for (const Case &k : {Case{"profile 1", ZET_CONNECTION_PROFILE_AVP, false, false, nullptr, 2, false},
                          Case{"no interfaces", ZET_CONNECTION_PROFILE_AVPF, true, false, nullptr, 3, true},
                          Case{"no TCP transport", ZET_CONNECTION_PROFILE_AVPF, true, false, &eth0, 3, true},
                          Case{"interfaces", ZET_CONNECTION_PROFILE_AVPF, true, true, &eth0, 0, false},
                          Case{"loopback addresses", ZET_CONNECTION_PROFILE_AVPF, false, true, nullptr, 0, false}}) {
        SCOPED_TRACE(k.what);
        // Both fakes are registered together by the first case that wants them; the set is no
        // longer empty after that, so this happens once.
        if (k.tcp && registered.empty()) {
            Register(&udpFake);
            Register(&tcpFake);
        }
        ZetLocalParticipantSetEnumerateInterfaces(InjectedInterfaces, k.interfaces);
        ZetConnection c;
        if (k.bare)
            Bare(&c, type, k.profile);
        else
            ZetClientTest::Describe(&c, type, net.udp(), allocator);
        // The descriptions are made with a profile of their own choosing, so the one under test is
        // written over it afterwards.
        c.profile = k.profile;
        log.clear();
        EXPECT_EQ(ZetLocalParticipantAddMediaConnection(&a.p, &c), k.result);
        ZetConnectionDestruct(&c);
        // The same error is expected when an interface exists but the transport for it is not
        // registered: either way there is no candidate to offer.
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "No network interfaces found"), k.noInterfacesLog ? 1u : 0u);
        if (k.result == 0)
            type = ZET_MEDIA_TYPE_VIDEO;
    }
    // The first added connection took the interface's candidates (the media session binds the UDP ones) and the offers.
    ZetVector_ZetConnection added;
    ZetVector_ZetConnectionConstructDefault(&added, allocator);
    ASSERT_TRUE(ZetClientMediaSessionGetConnections(&a.p.mediaSession, &added));
    EXPECT_EQ(ZetVector_ZetConnectionSize(&added), 2u);
    // Two connections, one audio and one video, in an order the test does not rely on.
    const ZetConnection *audio = added.begin[0].mediaType == ZET_MEDIA_TYPE_AUDIO ? &added.begin[0] : &added.begin[1];
    for (const ZetComponent *component = audio->components.begin; component != audio->components.end; ++component) {
        ASSERT_FALSE(ZetVector_ZetTransportAddressEmpty(&component->addresses));
        char text[64];
        ZetTransportAddressGetAddressAsStr(component->addresses.begin, text, sizeof text);
        // The nine characters are the address of the fake interface up to its colon, so the port
        // may be anything. It shows that the candidates came from the injected list.
        EXPECT_EQ(std::string(text).substr(0, 9), "10.0.0.1:");
        EXPECT_EQ(component->addresses.begin->transport, udpFake.get());
    }
    EXPECT_TRUE(audio->feedbackMessagesPresent);
    ZetVector_ZetConnectionDestruct(&added);
}

TEST_F(LocalParticipantConnections, AFailingOfferRefusesTheConnection) {
    // SetUp built a with the ordinary allocator, so it is destroyed and built again on one that
    // can be made to fail.
    a.Destroy();
    // Without a position given it lets construction through; failures start with failAfter below.
    ZetFailAtAllocator failing(allocator);
    ASSERT_TRUE(a.Build(pair->Interface(&pair->a), pair->timers, failing));
    ZetConnection c;
    // Uses the ordinary allocator, so that describing the connection does not use up the failure
    // meant for the participant.
    ZetClientTest::Describe(&c, ZET_MEDIA_TYPE_VIDEO, net.udp(), allocator);
    failing.failAfter(0); // the first allocation through the participant builds the offers
    EXPECT_EQ(ZetLocalParticipantAddMediaConnection(&a.p, &c), 5u);
    EXPECT_TRUE(failing.failed());
    // A refused connection must not stay behind half added in the media session.
    EXPECT_EQ(ZetClientMediaSessionGetMediaConnection(&a.p.mediaSession, ZET_MEDIA_TYPE_VIDEO), nullptr);
    ZetConnectionDestruct(&c);
    // The failing allocator is a local, and the participant has to give its memory back before
    // that goes. Leaving it to TearDown would be too late.
    a.Destroy();
}

// During a call an added connection reaches the far side at once; a refused one sends nothing.
TEST_F(LocalParticipantSources, AnAddedConnectionResendsTheCapabilitiesARefusedOneDoesNot) {
    ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    AddConnection(ZET_MEDIA_TYPE_AUDIO);
    Connect();
    pair->Pump();
    // The media types of a's connections as b last heard them.
    auto heard = [&] {
        // Returns a set, so that neither the order of the connections nor a repeated type matters.
        std::set<uint32_t> types;
        ZetScipSessionInterface *session = ZetLocalParticipantGetSession(&b.p);
        EXPECT_NE(session, nullptr);
        // EXPECT_NE records the failure but goes on, so a missing session has to be caught here
        // before it is used.
        if (session == nullptr)
            return types;
        ZetCapabilities caps;
        ZetCapabilitiesConstructDefault(&caps, allocator);
        // Fills a copy for the caller, which is destructed here together with giving back the
        // session reference.
        EXPECT_TRUE(session->operations->getRemoteCapabilities(session, &caps));
        for (const ZetConnection *c = caps.connections.begin; c != caps.connections.end; ++c)
            types.insert(c->mediaType);
        ZetCapabilitiesDestruct(&caps);
        ZetProtocolRefRemoveReference(session->reference);
        return types;
    };
    EXPECT_EQ(heard(), std::set<uint32_t>{ZET_MEDIA_TYPE_AUDIO});
    ZetConnection video;
    ZetClientTest::Describe(&video, ZET_MEDIA_TYPE_VIDEO, net.udp(), allocator);
    video.profile = ZET_CONNECTION_PROFILE_AVP;
    EXPECT_EQ(ZetLocalParticipantAddMediaConnection(&a.p, &video), 2u);
    // Nothing to carry, so the refused connection caused no message to the far side.
    EXPECT_EQ(pair->Pump(), 0u);
    // The same description is used again with the other profile, so the profile alone decides
    // between refusal and success.
    video.profile = ZET_CONNECTION_PROFILE_AVPF;
    EXPECT_EQ(ZetLocalParticipantAddMediaConnection(&a.p, &video), 0u);
    ZetConnectionDestruct(&video);
    EXPECT_GT(pair->Pump(), 0u);
    EXPECT_EQ(heard(), (std::set<uint32_t>{ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO}));
}

TEST_F(LocalParticipantSources, SettingsResendTheCapabilitiesOnlyWhenSomethingChanged) {
    ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    AddConnection(ZET_MEDIA_TYPE_AUDIO);
    Connect();
    // Drains whatever the connecting left behind, so that the Pump counts below show just the
    // messages caused by the settings.
    pair->Pump();
    const uint32_t current = ZetClientMediaSessionGetMaxReceiveBandwidth(&a.p.mediaSession);
    // Setting the value already in force must send nothing. The two calls after it show that a
    // real change sends, and that repeating the new value again does not.
    ZetLocalParticipantSetMaxReceiveBandwidth(&a.p, current);
    EXPECT_EQ(pair->Pump(), 0u);
    ZetLocalParticipantSetMaxReceiveBandwidth(&a.p, current + 100000);
    EXPECT_GT(pair->Pump(), 0u);
    EXPECT_EQ(ZetClientMediaSessionGetMaxReceiveBandwidth(&a.p.mediaSession), current + 100000);
    ZetLocalParticipantSetMaxReceiveBandwidth(&a.p, current + 100000);
    EXPECT_EQ(pair->Pump(), 0u);

    // Codecs for audio and video: only audio has a connection, video is skipped.
    ZetVector_ZetMedia lists[2];
    // Each type belongs to the list at the same index. Video comes first, so skipping it must not
    // keep audio from being handled.
    const ZetMediaType types[2] = {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO};
    for (ZetVector_ZetMedia &list : lists) {
        ZetVector_ZetMediaConstructDefault(&list, allocator);
        ZetMedia m;
        ZetMediaConstruct(&m, 100, "X", allocator);
        m.clockRate = 8000;
        ZetVector_ZetMediaPushBack(&list, &m);
        ZetMediaDestruct(&m);
    }
    ZetLocalParticipantSetCodecs(&a.p, types, lists, 2);
    for (ZetVector_ZetMedia &list : lists)
        ZetVector_ZetMediaDestruct(&list);
    EXPECT_GT(pair->Pump(), 0u);
    // Codecs for a type without a connection are dropped; they do not create one.
    EXPECT_EQ(ZetClientMediaSessionGetMediaConnection(&a.p.mediaSession, ZET_MEDIA_TYPE_VIDEO), nullptr);
    ZetVector_ZetConnection mine;
    ZetVector_ZetConnectionConstructDefault(&mine, allocator);
    ASSERT_TRUE(ZetClientMediaSessionGetConnections(&a.p.mediaSession, &mine));
    ASSERT_EQ(ZetVector_ZetConnectionSize(&mine), 1u);
    std::vector<std::string> offered;
    for (const ZetMedia *m = mine.begin[0].receiveMedia.begin; m != mine.begin[0].receiveMedia.end; ++m)
        offered.push_back(ZetStringCStr(&m->name));
    // The new list replaces the audio formats of the connection and is not appended to them.
    EXPECT_EQ(offered, std::vector<std::string>{"X"});
    ZetVector_ZetConnectionDestruct(&mine);

    // There is no video connection to remove, so the call returns false and nothing is sent.
    EXPECT_FALSE(ZetLocalParticipantRemoveMediaConnection(&a.p, ZET_MEDIA_TYPE_VIDEO));
    EXPECT_EQ(pair->Pump(), 0u);
    EXPECT_TRUE(ZetLocalParticipantRemoveMediaConnection(&a.p, ZET_MEDIA_TYPE_AUDIO));
    EXPECT_GT(pair->Pump(), 0u);
    // Losing its last connection changes the capabilities but does not end the call.
    EXPECT_EQ(a.State(), ZET_CALL_STATE_CONNECTED);
}

TEST_F(LocalParticipantSources, PeerSourcesAreShownAndHiddenThroughTheSession) {
    ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    // Static so that the captureless callback can reach it. Its impl is set to null first, which
    // lets the test check later that a source really arrived.
    static ZetRemoteSource gSource;
    gSource.impl = nullptr;
    // Takes a reference before copying the handle, so the source can still be used after the
    // callback and even after the call.
    b.p.callbacks.sourceAdded = [](ZetLocalParticipant *, ZetRemoteParticipant *, ZetRemoteSource *s, void *) {
        ZetRemoteSourceImplAddReference(s->impl);
        gSource = *s;
    };
    b.p.callbacks.decoderCreated = [](ZetLocalParticipant *p, uint32_t id, ZetDecoderPlugIn *, void *, void *) {
        Party::Of(p)->events.push_back("decoder created " + std::to_string(id));
    };
    b.p.callbacks.decoderReleased = [](ZetLocalParticipant *p, uint32_t id, ZetDecoderPlugIn *, void *, void *) {
        Party::Of(p)->events.push_back("decoder released " + std::to_string(id));
    };
    AddConnection(ZET_MEDIA_TYPE_VIDEO);
    ZetConnection video;
    // Gives b a video connection with format "X" at payload type 100, the number used further down
    // to ask for its decoder.
    ZetClientTest::Describe(&video, ZET_MEDIA_TYPE_VIDEO, net.udp(), allocator, {{100, "X"}});
    EXPECT_NE(ZetClientMediaSessionAddMediaConnection(&b.p.mediaSession, &video), nullptr);
    ZetConnectionDestruct(&video);
    EXPECT_TRUE(ZetLocalParticipantSetDecoderPlugIn(&b.p, "X", ZetFakeCodec::DecoderType(),
                                                    reinterpret_cast<uintptr_t>(&codecs)));
    NewSource(ZET_MEDIA_TYPE_VIDEO, "cam");
    ZetUri aUri = UriOf(&pair->a);
    ZetRemoteParticipant found{};
    EXPECT_EQ(ZetLocalParticipantFindRemoteParticipant(&b.p, &found, &aUri), nullptr); // no call yet
    Connect();
    pair->Pump();
    ASSERT_NE(gSource.impl, nullptr);
    // Forgets the connect reports, so that a's events end up with just the show and the hide.
    a.events.clear();

    // The peer is the one remote participant, found by its URI only.
    ZetVector_ZetRemoteParticipant all;
    ZetVector_ZetRemoteParticipantConstructDefault(&all, allocator);
    ASSERT_TRUE(ZetLocalParticipantGetRemoteParticipants(&b.p, &all));
    ASSERT_EQ(ZetVector_ZetRemoteParticipantSize(&all), 1u);
    // The source points back to the same participant object that the list holds, so the two views
    // agree.
    EXPECT_EQ(all.begin[0].impl, gSource.impl->participant.impl);
    ZetVector_ZetRemoteParticipantDestruct(&all);
    // On success the function returns the pointer it was given and adds a reference, which is
    // given back two lines further on.
    ASSERT_EQ(ZetLocalParticipantFindRemoteParticipant(&b.p, &found, &aUri), &found);
    EXPECT_EQ(found.impl, gSource.impl->participant.impl);
    ZetRemoteParticipantImplRemoveReference(found.impl);
    ZetUri other = UriOf(&pair->b);
    // b's own address does not name a remote participant.
    EXPECT_EQ(ZetLocalParticipantFindRemoteParticipant(&b.p, &found, &other), nullptr);
    ZetUriDestruct(&other);
    ZetUriDestruct(&aUri);

    ZetShowParams params{};
    params.presence = ZET_SHOW_PARAMS_WINDOW_SIZE | ZET_SHOW_PARAMS_FRAMES_PER_SEC;
    params.windowWidth = 320;
    params.windowHeight = 180;
    params.framesPerSec = 10;
    // Sends the request through the session; a's callback sees it after the Pump, as "show 1
    // 320x180 10".
    EXPECT_TRUE(ZetRemoteSourceShow(&gSource, &params));
    pair->Pump();
    EXPECT_FALSE(ZetRemoteSourceSelect(&gSource)); // no conference

    // A registered receiver without a decoder: statistics, but no codec and no control.
    ZetClientReceiverStatistics statistics{};
    // The statistics need just the receiver, while the codec and the control below ask for a
    // decoder, which has not been created yet.
    EXPECT_TRUE(ZetRemoteSourceGetStatistics(&gSource, &statistics));
    ZetMedia codec;
    ZetMediaConstruct(&codec, 0, "", allocator);
    EXPECT_FALSE(ZetRemoteSourceGetCurrentCodec(&gSource, &codec));
    EXPECT_FALSE(ZetRemoteSourceDecoderControl(&gSource, 1));
    // With a decoder: its codec; still no control, which the fake decoder lacks.
    ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(&b.p.mediaSession, 1);
    ASSERT_NE(receiver, nullptr);
    // Asking for payload type 100 creates the decoder. The test gives back its own reference right
    // away, and the receiver keeps the decoder, as the codec query that follows shows.
    ZetDecoderPlugIn *decoder = ZetClientReceiverGetDecoder(receiver, 100, ZET_FALSE);
    ASSERT_NE(decoder, nullptr);
    ZetCodecRelease(decoder);
    ZetClientReceiverRemoveReference(receiver);
    EXPECT_TRUE(ZetRemoteSourceGetCurrentCodec(&gSource, &codec));
    EXPECT_STREQ(ZetStringCStr(&codec.name), "X");
    ZetMediaDestruct(&codec);
    EXPECT_FALSE(ZetRemoteSourceDecoderControl(&gSource, 1));

    // Hiding drops our decoder before the request leaves.
    b.events.clear();
    EXPECT_TRUE(ZetRemoteSourceHide(&gSource));
    // Checked before the Pump: the decoder is released inside the hide call itself, while the far
    // side has not heard anything yet.
    EXPECT_EQ(b.events, Events{"decoder released 1"});
    pair->Pump();
    EXPECT_EQ(a.events, (Events{"show 1 320x180 10", "hide 1"}));

    ASSERT_TRUE(ZetLocalParticipantHangUp(&b.p));
    pair->Pump();
    // The call is over: the receiver went with it and nothing reaches the far side.
    EXPECT_FALSE(ZetRemoteSourceGetStatistics(&gSource, &statistics));
    // The handle is still valid through our own reference, but without a session the requests are
    // refused and do not touch freed objects.
    EXPECT_FALSE(ZetRemoteSourceShow(&gSource, &params));
    EXPECT_FALSE(ZetRemoteSourceHide(&gSource));
    ZetRemoteSourceImplRemoveReference(gSource.impl);
    gSource.impl = nullptr;
}

} // namespace

namespace {

using LocalParticipantThreads = LocalParticipantCall;

// Atomic, since the callbacks may run on whichever of the threads happens to do the cleanup.
std::atomic<int> gEnded{0};
std::atomic<int> gRemoved{0};

// The call ends on four threads at once: our hang-up, the far side's end and
// the session's own end through the session (under its listener guard), and
// destruction once the hang-up has returned. One cleanup runs.
TEST_F(LocalParticipantThreads, HangUpRemoteEndSessionEndAndDestructionCleanUpOnce) {
    // b lives through all the rounds, while a is built anew in each one because a round ends with
    // its destruction.
    ASSERT_TRUE(b.Build(pair->Interface(&pair->b), pair->timers, allocator));
    for (int round = 0; round < 16; ++round) {
        ASSERT_TRUE(a.Build(pair->Interface(&pair->a), pair->timers, allocator));
        Connect();
        // Replaces the recording callback once the call is up. It touches nothing but the counter,
        // so callbacks on several threads do not write to the unsynchronised events vector.
        a.p.callbacks.callEnded = [](ZetLocalParticipant *, uint32_t, uint32_t, void *) { ++gEnded; };
        a.p.callbacks.participantRemoved = [](ZetLocalParticipant *, ZetRemoteParticipant *, void *) { ++gRemoved; };
        gEnded = 0;
        gRemoved = 0;
        // This reference keeps the session valid for the two terminating threads, even if the
        // participant is destroyed before they run.
        ZetScipSessionInterface *session = ZetLocalParticipantGetSession(&a.p);
        ASSERT_NE(session, nullptr);
        auto *s = reinterpret_cast<ZetScipSession *>(reinterpret_cast<char *>(session) -
                                                     offsetof(ZetScipSession, sessionInterface));
        // Counts the four threads, so that none starts before all are ready and their calls really
        // overlap.
        std::latch start(4);
        // Holds back the destruction until HangUp has returned, since no call may be running on a
        // participant when it is destroyed. The two session threads need no such wait, as they
        // work on the session.
        std::atomic<bool> hungUp{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            start.arrive_and_wait();
            ZetLocalParticipantHangUp(&a.p);
            hungUp = true;
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            ZetScipSessionDoTerminate(s, ZET_SCIP_REASON_REMOTE_TERMINATED, ZET_TRUE);
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            ZetScipSessionDoTerminate(s, ZET_SCIP_REASON_TERMINATE_COMPLETED, ZET_TRUE);
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            while (!hungUp)
                std::this_thread::yield();
            a.Destroy();
        });
        for (std::thread &t : threads)
            t.join();
        // At most one, because destruction may get in before the end is reported. The removal of
        // the peer, in contrast, has to be seen exactly once in every round.
        EXPECT_LE(gEnded.load(), 1) << round;
        EXPECT_EQ(gRemoved.load(), 1) << round;
        // Given back after the join, when no thread can use the session any more.
        ZetProtocolRefRemoveReference(session->reference);
        a.events.clear();
        // The far side hears of it, or is told.
        pair->Pump();
        // Depending on who won the race, b may not have been told of the end. It then hangs up
        // itself, so that the next round finds it idle.
        if (b.State() != ZET_CALL_STATE_IDLE)
            ZetLocalParticipantHangUp(&b.p);
        pair->RunWhile([&] { return b.State() != ZET_CALL_STATE_IDLE; });
        ASSERT_EQ(b.State(), ZET_CALL_STATE_IDLE) << round;
        b.events.clear();
        // The kept offer holds on to this round's session, so it is dropped before the next call.
        if (b.offer != nullptr)
            ZetLocalParticipantCallRecordDestruct(b.offer.get());
        b.offer.reset();
    }
}

// Counts handler calls. Atomic because the dispatching thread adds to it and the test thread reads
// it.
std::atomic<int> gDispatched{0};

// Handlers are registered and replaced on one thread while the signalling
// side dispatches generic data to them on another.
TEST_F(LocalParticipantThreads, HandlersRegisteredWhileGenericDataIsDispatched) {
    ASSERT_TRUE(a.Build(pair->Interface(&pair->a), pair->timers, allocator));
    gDispatched = 0;
    // Two lambdas with the same effect but different addresses, so replacing one by the other is a
    // real change while the count stays comparable.
    auto one = [](const char *, char *, uint32_t, void *, void *) -> ZetBool {
        ++gDispatched;
        return ZET_TRUE;
    };
    auto other = [](const char *, char *, uint32_t, void *, void *) -> ZetBool {
        ++gDispatched;
        return ZET_TRUE;
    };
    constexpr int kRounds = 2000;
    std::latch start(2);
    std::thread registrar([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            // The plus signs turn the lambdas into function pointers. Their types differ, so the
            // conditional would otherwise have no common type.
            EXPECT_TRUE(ZetLocalParticipantRegisterDataHandler(&a.p, "chat", i % 2 == 0 ? +one : +other, nullptr));
            // Sixteen names in turn: the first 16 rounds make the table grow, the later ones
            // replace entries, so both happen beside the dispatching.
            const std::string name = "name" + std::to_string(i % 16);
            EXPECT_TRUE(ZetLocalParticipantRegisterDataHandler(&a.p, name.c_str(), one, nullptr));
        }
    });
    std::thread dispatcher([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            // Calls the listener's operation directly, as the signalling side would. How many of
            // these find a handler depends on when "chat" is first registered, so the count is not
            // checked while the threads run.
            a.p.listener.operations->genericCommand(&a.p.listener, nullptr, "chat", "x", 1);
            ZetVector_ZetString names;
            ZetVector_ZetStringConstructDefault(&names, allocator);
            EXPECT_TRUE(ZetLocalParticipantGetDataHandlerNames(&a.p, &names));
            ZetVector_ZetStringDestruct(&names);
        }
    });
    registrar.join();
    dispatcher.join();
    const int before = gDispatched.load();
    a.p.listener.operations->genericCommand(&a.p.listener, nullptr, "chat", "x", 1);
    // With both threads joined, one command must reach exactly one handler, however often "chat"
    // was replaced.
    EXPECT_EQ(gDispatched.load(), before + 1);
    ZetVector_ZetString names;
    ZetVector_ZetStringConstructDefault(&names, allocator);
    ASSERT_TRUE(ZetLocalParticipantGetDataHandlerNames(&a.p, &names));
    // "name0" to "name15" and "chat" make 17: thousands of registrations left no duplicates and
    // lost none.
    EXPECT_EQ(ZetVector_ZetStringSize(&names), 17u);
    ZetVector_ZetStringDestruct(&names);
}

} // namespace
