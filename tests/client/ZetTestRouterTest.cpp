// The tests' conference router, called by a local participant on its own SCIP
// stack over real TCP on loopback: answered, refused, silent, ended by the
// router, and the members it announces reaching the caller's roster.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Signaling/Scip/ZetScipSignaling.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetRemoteParticipant.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestRouter.h"
#include "support/ZetTestWait.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTcpTransport.h"
#include "ZetClientTestSupport.h"

namespace ZetTestRouterTest {

using Lines = std::vector<std::string>;

// Fixture with the router and a complete caller: a timer loop, a TCP transport on its socket
// engine, a signaling stack and a participant whose callbacks write lines into seen. SetUp marks
// each finished stage in a flag, because a failed ASSERT leaves it early and TearDown still runs;
// TearDown then undoes only the marked stages.
class TestRouter : public ZetClientTest::ModuleSuite {
  public:
    void SetUp() override {
        ASSERT_TRUE(router.started());
        ASSERT_TRUE(ZetScipSignalingInitialize());
        scipUp = true;
        ASSERT_NE(ZetSocketTimerLoopConstruct(&loop, "CallerLoop", 0, allocator), nullptr);
        loopUp = true;
        ASSERT_NE(ZetTcpTransportConstruct(&tcp, ZetSocketTimerLoopGetSocketEngine(&loop), allocator), nullptr);
        tcpUp = true;
        ASSERT_TRUE(ZetTransportManagerRegisterTransport(ZetTransportManagerGetGlobal(), Transport()));
        registered = true;
        ASSERT_NE(ZetScipSignalingStackConstruct(&stack, ZetSocketTimerLoopGetTimerManager(&loop), allocator), nullptr);
        stackUp = true;
        ZetSocketAddress any;
        // Port 0 lets the system pick a free port, so the caller does not depend on a fixed one
        // being available.
        ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
        ZetTransportAddress local;
        ZetTransportAddressConstructFromSocketAddress(&local, Transport(), &any);
        ZetUri uri;
        ASSERT_NE(ZetUriConstructCStr(&uri, "scip:caller.test;transport=TCP", allocator), nullptr);
        EXPECT_TRUE(ZetScipSignalingStackAddListener(&stack, &uri, &local));
        ZetUriDestruct(&uri);
        ZetTransportAddressDestruct(&local);
        ASSERT_TRUE(ZetScipSignalingStackStart(&stack));

        uint32_t status = 99;
        // Passing this as the user data is what lets Of turn the participant given to a callback
        // back into the fixture. The callbacks are filled in afterwards, before a test places a
        // call.
        ASSERT_NE(ZetLocalParticipantConstruct(&p, "Me", ZetScipSignalingStackGetSignalingInterface(&stack), nullptr,
                                               ZET_FALSE, nullptr, ZetSocketTimerLoopGetTimerManager(&loop), nullptr,
                                               this, allocator, &status),
                  nullptr);
        built = true;
        ZetLocalParticipantCallbacks &k = p.callbacks;
        k.connected = [](ZetLocalParticipant *p, ZetBool focus, void *) {
            Of(p)->Note("connected " + std::to_string(focus));
        };
        k.conferenceJoined = [](ZetLocalParticipant *p, void *) { Of(p)->Note("conference joined"); };
        k.callEnded = [](ZetLocalParticipant *p, uint32_t, uint32_t reason, void *) {
            Of(p)->Note("ended " + std::to_string(reason));
        };
        k.participantAdded = [](ZetLocalParticipant *p, ZetRemoteParticipant *who, void *) {
            Of(p)->Note("added " + std::string(ZetStringCStr(&who->impl->name)));
        };
        // A source is noted as type/id after its owner's name, so application source 13 of p1
        // becomes "source p1 2/13".
        k.sourceAdded = [](ZetLocalParticipant *p, ZetRemoteParticipant *who, ZetRemoteSource *s, void *) {
            Of(p)->Note("source " + std::string(ZetStringCStr(&who->impl->name)) + " " +
                        std::to_string(s->impl->source.type) + "/" + std::to_string(s->impl->source.id));
        };
    }
    void TearDown() override {
        // Both sides' lines are printed while the fixture is still intact, so a failed wait can be
        // traced to the caller or the router.
        if (HasFailure()) {
            for (const std::string &line : Seen())
                printf("caller: %s\n", line.c_str());
            for (const std::string &line : router.journal())
                printf("router: %s\n", line.c_str());
        }
        // The participant goes first because it was built on the stack's signaling interface and
        // the loop's timers.
        if (built)
            ZetLocalParticipantDestruct(&p);
        if (stackUp)
            ZetScipSignalingStackDestruct(&stack);
        if (registered)
            ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), Transport());
        // The loop is stopped before the transport is destroyed but destructed only after it,
        // since the transport was built on the loop's socket engine.
        if (loopUp)
            ZetSocketTimerLoopStop(&loop);
        if (tcpUp)
            ZetTcpTransportDestruct(&tcp);
        if (loopUp)
            ZetSocketTimerLoopDestruct(&loop);
        if (scipUp)
            ZetScipSignalingUninitialize();
    }

    static TestRouter *Of(ZetLocalParticipant *p) { return static_cast<TestRouter *>(p->userData); }
    ZetTransport *Transport() { return ZetTcpTransportGetTransport(&tcp); }
    void Note(std::string line) {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(std::move(line));
    }
    // Returns a copy, so a test can search the lines without the lock while callbacks go on adding
    // to the original.
    Lines Seen() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
    // Polls until a whole line is equal to the given one, or the wait runs out. Since seen is not
    // cleared, a line noted earlier in the same test matches at once.
    bool Saw(const std::string &line) {
        return ZetTestWaitUntil([&] {
            Lines s = Seen();
            return std::find(s.begin(), s.end(), line) != s.end();
        });
    }
    // A fatal failure only returns from this helper, so the tests wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well. ZET_CALL_SENT says just that the call went out; how
    // it ends arrives through the callbacks.
    void Call(const char *conference) {
        ZetUri uri;
        ASSERT_NE(ZetUriConstructCStr(&uri, router.Uri(conference).c_str(), allocator), nullptr);
        EXPECT_EQ(ZetLocalParticipantCall(&p, &uri), ZET_CALL_SENT);
        ZetUriDestruct(&uri);
    }
    ZetLocalParticipantCallState State() { return ZetLocalParticipantGetCallState(&p); }

    ZetLogCapture log;
    ZetTestAllocator allocator;
    // Declared after the allocator it is built on, so it is destroyed before it.
    ZetTestRouter router{allocator};
    ZetSocketTimerLoop loop{};
    ZetTcpTransport tcp{};
    ZetScipSignalingStack stack{};
    ZetLocalParticipant p{};
    bool scipUp = false, loopUp = false, tcpUp = false, registered = false, stackUp = false, built = false;
    std::mutex lock;
    Lines seen;
};

TEST_F(TestRouter, AnswersAndAnnouncesSilentMembersBeforeAndAfterTheJoin) {
    ASSERT_TRUE(router.Announce({{"scip:p1@router.test", "p1",
                                  {{ZET_MEDIA_TYPE_VIDEO, 11}, {ZET_MEDIA_TYPE_AUDIO, 12},
                                   {ZET_MEDIA_TYPE_APPLICATION, 13}}}}));
    ASSERT_NO_FATAL_FAILURE(Call("conf1"));
    ASSERT_TRUE(Saw("conference joined"));
    // Source 13 is the last one listed for p1. Waiting for it first lets the snapshot below be
    // checked for the earlier lines without a wait for each.
    ASSERT_TRUE(Saw("source p1 2/13"));
    EXPECT_EQ(State(), ZET_CALL_STATE_CONNECTED);
    const Lines before = Seen();
    for (const char *line : {"connected 1", "added p1", "source p1 0/11", "source p1 1/12"})
        EXPECT_NE(std::find(before.begin(), before.end(), line), before.end()) << line;
    // Compared as a whole, so an extra or repeated router entry fails too.
    EXPECT_EQ(router.journal(), (Lines{"call " + router.Uri("conf1"), "join conf1"}));
    EXPECT_EQ(router.joined(), 1u);

    ASSERT_TRUE(router.Announce({{"scip:p2@router.test", "p2", {{ZET_MEDIA_TYPE_VIDEO, 21}}}}));
    EXPECT_TRUE(Saw("added p2"));
    EXPECT_TRUE(Saw("source p2 0/21"));
}

// Announced while the caller's roster subscription is still on its way: the member arrives
// once, whether in the roster the caller takes in full or as a change after it.
TEST_F(TestRouter, AnnouncesToACallerThatHasJustJoined) {
    ASSERT_NO_FATAL_FAILURE(Call("conf1"));
    ASSERT_TRUE(Saw("conference joined"));
    ASSERT_TRUE(router.Announce({{"scip:p2@router.test", "p2", {{ZET_MEDIA_TYPE_VIDEO, 21}}}}));
    EXPECT_TRUE(Saw("source p2 0/21"));
    ASSERT_TRUE(router.Announce({{"scip:p3@router.test", "p3", {{ZET_MEDIA_TYPE_AUDIO, 31}}}}));
    EXPECT_TRUE(Saw("source p3 1/31"));
    const Lines s = Seen();
    // The wait above proves at least one arrival; the count rules out the member being added both
    // from the full roster and again as a change.
    EXPECT_EQ(std::count(s.begin(), s.end(), "added p2"), 1);
    EXPECT_EQ(std::count(s.begin(), s.end(), "added p3"), 1);
}

TEST_F(TestRouter, EndsTheCallsItAnsweredWhenToldTo) {
    // Returns false with no call up but still writes "disconnected 0", which is why the journal
    // below begins with that entry.
    EXPECT_FALSE(router.Disconnect()); // nothing to end yet
    ASSERT_NO_FATAL_FAILURE(Call("conf1"));
    ASSERT_TRUE(Saw("conference joined"));
    EXPECT_TRUE(router.Disconnect());
    EXPECT_TRUE(Saw("ended " + std::to_string(ZET_CALL_END_REMOTE_TERMINATED)));
    // The end is reported through a callback and the state is read separately, so idle is waited
    // for instead of being expected at once.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return State() == ZET_CALL_STATE_IDLE; }));
    EXPECT_EQ(router.joined(), 0u);
    EXPECT_EQ(router.journal(),
              (Lines{"disconnected 0", "call " + router.Uri("conf1"), "join conf1", "disconnected 1"}));

    ASSERT_NO_FATAL_FAILURE(Call("conf1")); // the router takes the caller back
    EXPECT_TRUE(Saw("conference joined"));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return router.joined() == 1; }));
}

TEST_F(TestRouter, RefusesWith403OrStaysSilentWhenToldTo) {
    router.answer = ZetTestRouter::Answer::kRefuse;
    ASSERT_NO_FATAL_FAILURE(Call("conf1"));
    EXPECT_TRUE(Saw("ended " + std::to_string(ZET_CALL_END_REJECTED)));
    EXPECT_TRUE(router.WaitFor("refused " + router.Uri("conf1")));
    // The caller must be idle again before the second call of this test is placed.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return State() == ZET_CALL_STATE_IDLE; }));

    router.answer = ZetTestRouter::Answer::kSilent;
    ASSERT_NO_FATAL_FAILURE(Call("conf2"));
    // A silent router gives the caller nothing to note, so the router's own journal is what shows
    // that the call arrived.
    ASSERT_TRUE(router.WaitFor("silent " + router.Uri("conf2")));
    EXPECT_NE(State(), ZET_CALL_STATE_CONNECTED);
    EXPECT_EQ(router.joined(), 0u);
    const Lines s = Seen();
    // Matches by prefix, so a connected line with either focus value counts, from the refused call
    // as well as the silent one.
    EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const std::string &l) { return l.rfind("connected", 0) == 0; }), 0);
}

} // namespace ZetTestRouterTest
