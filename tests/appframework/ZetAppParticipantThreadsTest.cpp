// Two participants on loopback SCIP stacks over the framework loop: one joins
// the other as it would join a router, both see the join acknowledged, and
// leaving is acknowledged on the leaving side and reported on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "client/ZetRemoteParticipant.h"
#include "conference-server/ZetCsConfClient.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"

namespace {

// Event list of one side of a call. The participant's callbacks add to it while the test polls it
// from its own thread, so each access takes the lock.
struct CallEnd {
    std::mutex lock;
    std::vector<std::string> seen;

    void add(const std::string &event) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(event);
    }
    bool has(const std::string &event) {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(seen.begin(), seen.end(), event) != seen.end();
    }
    // Lets a test wait for whatever comes first. A wrong event then fails the comparison that
    // follows at once, instead of running the wait into its time limit.
    bool any() {
        std::lock_guard<std::mutex> guard(lock);
        return !seen.empty();
    }
    // Returns a copy made under the lock, so the caller can compare or print it while further
    // events arrive.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

void CallJoinAck(ZetAppParticipantHandle *, void *user) { static_cast<CallEnd *>(user)->add("join ack"); }
void CallJoinNAck(ZetAppParticipantHandle *, void *user) { static_cast<CallEnd *>(user)->add("join refused"); }
void CallLeaveAck(ZetAppParticipantHandle *, void *user) { static_cast<CallEnd *>(user)->add("leave ack"); }
void CallDisconnect(ZetAppParticipantHandle *, uint32_t flag, void *user) {
    static_cast<CallEnd *>(user)->add("disconnect " + std::to_string(flag));
}

// One end of a call, with its own listener, addresses, participant and event list. The library
// holds the addresses of handle and events, so an object must stay where it is once built, and
// copying is ruled out: a copy would also release the same resources twice.
class CallSide {
  public:
    explicit CallSide(ZetAllocator *allocator) : allocator_(allocator) {}
    // The participant goes before the addresses and URI it was built from. The rest is released if
    // Build got far enough to construct it.
    ~CallSide() {
        if (handle != nullptr)
            ZetAppParticipantDestruct(&handle);
        if (built_) {
            ZetVector_ZetTransportAddressDestruct(&signaling_);
            ZetVector_ZetTransportAddressDestruct(&media_);
            ZetUriDestruct(&uri);
        }
    }
    CallSide(const CallSide &) = delete;
    CallSide &operator=(const CallSide &) = delete;

    // Kept out of the constructor because the fatal ASSERT macros return from the function they
    // are in, which works only in one that returns void. The listener has a definite port since
    // the other side dials this side's URI.
    void Build() {
        const uint16_t port = ZetTestPeerFreePort(SOCK_STREAM);
        ASSERT_NE(port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        ASSERT_NE(ZetUriConstructCStr(&uri, ("scip:" + address + ";transport=TCP").c_str(), allocator_), nullptr);
        ZetVector_ZetTransportAddressConstructDefault(&signaling_, allocator_);
        ZetVector_ZetTransportAddressConstructDefault(&media_, allocator_);
        // Set once the URI and both lists exist, so an assertion that fails further down still
        // leaves them to the destructor, while one that failed earlier leaves nothing for it to
        // release.
        built_ = true;
        // Used for both addresses in turn, which is why it is destructed after the first push and
        // before it is constructed again.
        ZetTransportAddress a;
        ASSERT_NE(ZetTransportAddressConstructFromString(&a, ZetAppGetTcpTransport(), address.c_str(), address.size()),
                  nullptr);
        ZetVector_ZetTransportAddressPushBack(&signaling_, &a);
        ZetTransportAddressDestruct(&a);
        ASSERT_NE(ZetTransportAddressConstructFromString(&a, ZetAppGetUdpTransport(), "127.0.0.1:0", 11), nullptr);
        a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetVector_ZetTransportAddressPushBack(&media_, &a);
        ZetTransportAddressDestruct(&a);
        // The side's own event list is the user pointer, so the shared callback functions record
        // into the right side. No precedences and no SRTP factory are given.
        ASSERT_EQ(ZetAppParticipantConstructEx(&handle, "Side", &uri, &signaling_, &media_, ZET_TRUE, nullptr, 0,
                                               ZET_FALSE, nullptr, nullptr, &events),
                  &handle);
        ZetAppParticipantSetJoinAckCallback(&handle, CallJoinAck);
        ZetAppParticipantSetJoinNAckCallback(&handle, CallJoinNAck);
        ZetAppParticipantSetLeaveAckCallback(&handle, CallLeaveAck);
        ZetAppParticipantSetRemoteDisconnectCallback(&handle, CallDisconnect);
    }

    // Lets a test wait until a side is idle again, which no application callback reports directly.
    ZetLocalParticipantCallState State() {
        return ZetLocalParticipantGetCallState(ZetAppParticipantGetLocalParticipant(&handle));
    }

    ZetAppParticipantHandle handle = nullptr;
    ZetUri uri{};
    CallEnd events;

  private:
    ZetAllocator *allocator_;
    ZetVector_ZetTransportAddress signaling_{};
    ZetVector_ZetTransportAddress media_{};
    bool built_ = false;
};

} // namespace

// Walks one call from join to leave. The caller must end up with exactly its two acknowledgements,
// which also shows that its own leave is not reported back to it as a disconnect.
TEST(AppParticipantThreads, JoinIsAcknowledgedOnBothSidesAndLeaveOnTheLeavingSide) {
    ASSERT_TRUE(ZetAppFrameworkInitialize());
    {
        // The inner block makes both sides go out of scope before the framework is shut down, as
        // their destructors still need it.
        CallSide caller(ZetAllocatorGetDefault());
        CallSide router(ZetAllocatorGetDefault());
        caller.Build();
        router.Build();
        // Has to precede the join: a side that has been told of no router refuses each call.
        ASSERT_TRUE(ZetAppParticipantSetExpectedRouter(&router.handle, &caller.uri));

        // A true result means that the join was started. Its outcome arrives later through the
        // callbacks, so the test waits for both sides.
        ASSERT_TRUE(ZetAppParticipantJoin(&caller.handle, &router.uri));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return caller.events.has("join ack") && router.events.has("join ack"); }));

        EXPECT_TRUE(ZetAppParticipantLeave(&caller.handle));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return caller.events.has("leave ack"); }));
        // Leaving shows up on the other side as a disconnect with flag 0, not as a leave
        // acknowledgement.
        EXPECT_TRUE(ZetTestWaitUntil([&] { return router.events.has("disconnect 0"); }));
        EXPECT_EQ(caller.events.all(), (std::vector<std::string>{"join ack", "leave ack"}));
    }
    ZetAppFrameworkUninitialize();
}

// The same router side gets two calls, first one it must refuse and then one it must take, so a
// refusal that left it busy or otherwise stuck would fail the second half.
TEST(AppParticipantThreads, AStrangersCallIsRefusedAndTheExpectedRoutersIsAnswered) {
    ASSERT_TRUE(ZetAppFrameworkInitialize());
    {
        // Declared before the sides, so it is destroyed after them and covers the log from their
        // construction to their end.
        ZetLogCapture capture;
        CallSide router(ZetAllocatorGetDefault());
        CallSide stranger(ZetAllocatorGetDefault());
        CallSide expected(ZetAllocatorGetDefault());
        router.Build();
        stranger.Build();
        expected.Build();
        // The side that answers takes calls only from the router it was told of.
        ASSERT_TRUE(ZetAppParticipantSetExpectedRouter(&router.handle, &expected.uri));

        // Even the stranger's join starts successfully, because the refusal comes from the far
        // side later on.
        ASSERT_TRUE(ZetAppParticipantJoin(&stranger.handle, &router.uri));
        // Waits for both sides to be idle and not just for the event, so that the next join does
        // not meet a router still winding up the refused call.
        EXPECT_TRUE(ZetTestWaitUntil([&] {
            return stranger.events.any() && stranger.State() == ZET_CALL_STATE_IDLE &&
                   router.State() == ZET_CALL_STATE_IDLE;
        }));
        // The refusal ends the stranger's session as a remote termination.
        EXPECT_EQ(stranger.events.all(), std::vector<std::string>{"disconnect 0"});
        // The answering application is not told of a call that was refused on its behalf.
        EXPECT_TRUE(router.events.all().empty());
        // Logged before the refusal went out, so before the stranger saw it.
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, "Refusing a call from an unexpected caller"), 1u);

        ASSERT_TRUE(ZetAppParticipantJoin(&expected.handle, &router.uri));
        EXPECT_TRUE(
            ZetTestWaitUntil([&] { return expected.events.has("join ack") && router.events.has("join ack"); }));
        // The count must still be 1: answering the expected router adds no refusal.
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, "Refusing a call from an unexpected caller"), 1u);

        EXPECT_TRUE(ZetAppParticipantLeave(&expected.handle));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return expected.events.has("leave ack"); }));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return router.events.has("disconnect 0"); }));
    }
    ZetAppFrameworkUninitialize();
}

// Checks that the conference client gets at a participant and its call through the operations the
// framework supplies, and that it cannot be constructed once the framework is down.
TEST(AppParticipantThreads, ConferenceClientReachesTheCallThroughTheFrameworksOperations) {
    ASSERT_TRUE(ZetAppFrameworkInitialize());
    ASSERT_TRUE(ZetCsConfClientInitialize());
    {
        CallSide caller(ZetAllocatorGetDefault());
        CallSide router(ZetAllocatorGetDefault());
        caller.Build();
        router.Build();
        ASSERT_TRUE(ZetAppParticipantSetExpectedRouter(&router.handle, &caller.uri));
        ZetLocalParticipant *local = ZetAppParticipantGetLocalParticipant(&caller.handle);
        const ZetCsConfClientCallbacks callbacks{};
        ZetCsConfClient client;
        // Construction takes the participant's URI into the client as text, compared below with
        // the caller's own URI written out the same way.
        ASSERT_EQ(ZetCsConfClientConstruct(&client, local, &callbacks, nullptr), &client);
        ZetString uriText;
        ZetStringConstructDefault(&uriText, ZetAllocatorGetDefault());
        ZetUriToString(&caller.uri, &uriText);
        EXPECT_STREQ(ZetStringCStr(&client.participantUri), ZetStringCStr(&uriText));
        ZetStringDestruct(&uriText);

        ASSERT_TRUE(ZetAppParticipantJoin(&caller.handle, &router.uri));
        ASSERT_TRUE(ZetTestWaitUntil([&] { return caller.events.has("join ack") && router.events.has("join ack"); }));
        // A point-to-point call: the peer is found by its URI, and conference data has no conference to go to.
        // The peer is set up just after the connected report that acknowledges the join.
        ZetRemoteParticipant peer{};
        // The lookup returns the address it was given when it finds the peer, so comparing with
        // &peer repeats it until the peer exists.
        ASSERT_TRUE(
            ZetTestWaitUntil([&] { return client.ops.findRemoteParticipant(local, &peer, &router.uri) == &peer; }));
        EXPECT_TRUE(ZetUriEqual(&peer.impl->uri, &router.uri));
        // Pairs with the successful lookup: the caller has to release the participant it was
        // given. The URI check above must come before it.
        client.ops.releaseRemoteParticipant(&peer);
        // With a call but no conference, the send must report 2 and not success.
        EXPECT_EQ(client.ops.sendGenericData(local, nullptr, "ConfMsg", "<x/>"), 2u);

        EXPECT_TRUE(ZetAppParticipantLeave(&caller.handle));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return caller.events.has("leave ack"); }));
        // The client works on the caller's local participant, so it goes while that side is still
        // alive.
        ZetCsConfClientDestruct(&client);
    }
    // Shut down while the conference client library is still initialised, which sets up the state
    // that the rest of the test examines.
    ZetAppFrameworkUninitialize();
    // With the client library down the operations are gone: not even a participant's URI is read.
    ZetLocalParticipant stale{};
    ZetUri uri;
    ASSERT_NE(ZetUriConstructCStr(&uri, "scip:127.0.0.1:5070;transport=TCP", ZetAllocatorGetDefault()), nullptr);
    // A valid URI is supplied so that the null result below cannot be put down to a participant
    // without one.
    stale.localUri = &uri;
    const ZetCsConfClientCallbacks callbacks{};
    ZetCsConfClient client;
    EXPECT_EQ(ZetCsConfClientConstruct(&client, &stale, &callbacks, nullptr), nullptr);
    ZetUriDestruct(&uri);
    ZetCsConfClientUninitialize();
}
