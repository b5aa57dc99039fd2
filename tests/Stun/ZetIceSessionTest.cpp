// The ICE session: credentials, STUN server set-up, the Ta pacing round robin
// on the test clock, stream slots and the session-wide gathering.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "Os/ZetRandom.h"
#include "ZetIceTestSupport.h"
#include "support/ZetLogCapture.h"

namespace {

// Exercises the session object that several streams share: its random credentials, STUN server
// addresses, stream slots, pacing timer and the calls that work on all streams at once. The pacing
// tests set the work flags directly and move only the timers, so service order is seen without
// real checks. The session-wide calls block their caller: gathering can run on the test thread
// because it finishes inside the start, while checking needs a helper thread to serve the network.
// The credential helper accepts an empty text, so lengths are checked separately.
bool IsCredentialText(const ZetString *text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const char *p = ZetStringCStr(text); *p != '\0'; ++p)
        if (alphabet.find(*p) == std::string::npos)
            return false;
    return true;
}

TEST(IceSession, CredentialsAreFreshBase64TextsOfFixedLength) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent a(network), b(network);
    ASSERT_TRUE(a.constructed() && b.constructed());
    for (IceTestAgent *agent : {&a, &b}) {
        // At six bits a character, 4 characters carry 24 bits and the 22 of the password carry
        // 132.
        EXPECT_EQ(ZetStringLength(&agent->session()->usernameFragment), 4u);
        EXPECT_EQ(ZetStringLength(&agent->session()->password), 22u);
        EXPECT_TRUE(IsCredentialText(&agent->session()->usernameFragment));
        EXPECT_TRUE(IsCredentialText(&agent->session()->password));
    }
    EXPECT_FALSE(ZetStringEqual(&a.session()->usernameFragment, &b.session()->usernameFragment));
    EXPECT_FALSE(ZetStringEqual(&a.session()->password, &b.session()->password));
    EXPECT_NE(a.session()->tieBreaker, b.session()->tieBreaker);

    const std::string oldPassword = ZetStringCStr(&a.session()->password);
    ASSERT_TRUE(ZetIceMultimediaSessionResetCredentials(a.session()));
    EXPECT_NE(oldPassword, ZetStringCStr(&a.session()->password));
    EXPECT_EQ(ZetStringLength(&a.session()->password), 22u);
    // The test agent's constructor set this flag through the role call, so finding it false is the
    // effect of the reset.
    EXPECT_FALSE(a.session()->offerAnswerKnown) << "a restart must learn its role again";
}

// The bits of the drawn bytes map most significant first onto the alphabet.
TEST(IceSession, CredentialTextsFollowTheDrawnBits) {
    struct Source {
        static ZetBool Fill(void *, uint8_t *buffer, ZetSizeT length) {
            // The index starts at 0 in each call, so every separately drawn value begins with 0x04
            // and continues with 0xFF.
            for (ZetSizeT i = 0; i < length; ++i)
                buffer[i] = uint8_t(i == 0 ? 0x04 : 0xFF); // 000001 00|1111 ...
            return ZET_TRUE;
        }
    };
    // Installed before the agent exists, because the session draws its values while it is being
    // constructed.
    ZetRandomSetTestSource(Source::Fill, nullptr);
    ZetTestAllocator allocator;
    {
        IceTestNetwork network(allocator);
        IceTestAgent agent(network);
        // Removed before the first assertion, so a failing one cannot leave the fixed source
        // active for later tests.
        ZetRandomSetTestSource(nullptr, nullptr);
        ASSERT_TRUE(agent.constructed());
        // The bytes 04 FF FF split into groups of six bits: 000001 is 1 and gives B, 001111 is 15
        // and gives P, and 111111 is 63 and gives the slash, twice.
        EXPECT_STREQ(ZetStringCStr(&agent.session()->usernameFragment), "BP//");
        EXPECT_STREQ(ZetStringCStr(&agent.session()->password), "BP////////////////////");
        EXPECT_EQ(agent.session()->tieBreaker, 0x04FFFFFFFFFFFFFFull);
    }
}

TEST(IceSession, StunServerIsSetOnceWithPort3478ByDefault) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    ZetLogCapture log;
    ASSERT_TRUE(ZetIceMultimediaSessionSetStunServer(agent.session(), "127.0.0.1", 0));
    ASSERT_TRUE(agent.session()->ipv4ServerValid);
    EXPECT_FALSE(agent.session()->ipv6ServerValid);
    EXPECT_EQ(agent.session()->ipv4Server.begin[0].port, 3478);
    // Differs from the first call in address family and port, so taking over either part would be
    // caught by the checks below.
    EXPECT_FALSE(ZetIceMultimediaSessionSetStunServer(agent.session(), "::1", 9999));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Set stun server called when stun server already set"), 1u);
    EXPECT_EQ(agent.session()->ipv4Server.begin[0].port, 3478) << "the first server stays";
    EXPECT_FALSE(agent.session()->ipv6ServerValid);
}

TEST(IceSession, StunServerResolvingOnlyForIpv6) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    ZetLogCapture log;
    // One address family that resolves is enough for success; the failure for IPv4 is only logged
    // at debug level.
    ASSERT_TRUE(ZetIceMultimediaSessionSetStunServer(agent.session(), "::1", 5000));
    EXPECT_FALSE(agent.session()->ipv4ServerValid);
    ASSERT_TRUE(agent.session()->ipv6ServerValid);
    EXPECT_EQ(agent.session()->ipv6Server.begin[0].port, 5000);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Name resolution of STUN server ::1:5000 for IPv4 failed."), 1u);
}

// Stream slots are never reused: a removed stream leaves a hole the tick skips.
TEST(IceSession, StreamsTakeSlotsInOrderAndLeaveHoles) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    IceTestStream *s0 = agent.addStream(1);
    IceTestStream *s1 = agent.addStream(1);
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(s0->stream.index, 0u);
    EXPECT_EQ(s1->stream.index, 1u);
    // Removal empties slot 0 without shortening the list, so the next stream added gets index 2
    // and not 0.
    ZetIceMultimediaSessionRemoveStream(agent.session(), &s0->stream);
    EXPECT_EQ(agent.session()->streamCount, 1u);
    EXPECT_EQ(agent.session()->streams.begin[0], nullptr);
    ZetIceMultimediaSessionAddStream(agent.session(), &s0->stream);
    EXPECT_EQ(s0->stream.index, 2u);
}

// Each Ta tick serves the next active stream in slot order; an idle one is
// skipped; the timer stops with the last active stream.
TEST(IceSession, PacingServesActiveStreamsRoundRobin) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    ZetIceMultimediaSession *session = agent.session();
    IceTestStream *streams[3];
    for (IceTestStream *&s : streams) {
        s = agent.addStream(1);
        ASSERT_NE(s, nullptr);
        ZetIceMultimediaSessionSetCheckWork(session, &s->stream, ZET_TRUE);
    }
    EXPECT_EQ(session->activeStreamCount, 3u);
    ASSERT_TRUE(ZetTimerPending(&session->pacingTimer));
    std::vector<uint32_t> served;
    for (int tick = 0; tick < 4; ++tick) {
        network.testTimers().advance(ZET_ICE_PACING_INTERVAL);
        // After slot 0 is served nextStream is 1, and (1 + 2) % 3 is 0. Adding 2 instead of
        // subtracting 1 avoids unsigned wraparound when nextStream is 0.
        served.push_back((session->nextStream + 2) % 3); // the slot before nextStream
    }
    EXPECT_EQ(served, (std::vector<uint32_t>{0, 1, 2, 0}));

    // The fourth tick served slot 0, so slot 1 is due next and slot 2 goes idle before its turn.
    ZetIceMultimediaSessionSetCheckWork(session, &streams[2]->stream, ZET_FALSE);
    network.testTimers().advance(ZET_ICE_PACING_INTERVAL);
    EXPECT_EQ(session->nextStream, 2u) << "slot 1 served";
    network.testTimers().advance(ZET_ICE_PACING_INTERVAL);
    EXPECT_EQ(session->nextStream, 1u) << "slot 2 skipped, slot 0 served";

    ZetIceMultimediaSessionSetCheckWork(session, &streams[0]->stream, ZET_FALSE);
    ZetIceMultimediaSessionSetCheckWork(session, &streams[1]->stream, ZET_FALSE);
    EXPECT_EQ(session->activeStreamCount, 0u);
    EXPECT_FALSE(ZetTimerPending(&session->pacingTimer));
    const uint32_t next = session->nextStream;
    network.testTimers().advance(10 * ZET_ICE_PACING_INTERVAL);
    EXPECT_EQ(session->nextStream, next) << "no tick after the last stream went idle";
}

// A stream is active while either flag is set; setting a flag twice counts once.
TEST(IceSession, ActiveCountFollowsEitherFlag) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ZetIceMultimediaSession *session = agent.session();
    ZetIceMultimediaSessionSetGatheringWork(session, &s->stream, ZET_TRUE);
    // Neither the repeated flag nor the second kind of flag may raise the count above 1. Counting
    // calls would give 3, and clearing both flags would then leave 1 and a running timer.
    ZetIceMultimediaSessionSetGatheringWork(session, &s->stream, ZET_TRUE);
    ZetIceMultimediaSessionSetCheckWork(session, &s->stream, ZET_TRUE);
    EXPECT_EQ(session->activeStreamCount, 1u);
    ZetIceMultimediaSessionSetGatheringWork(session, &s->stream, ZET_FALSE);
    EXPECT_EQ(session->activeStreamCount, 1u);
    EXPECT_TRUE(ZetTimerPending(&session->pacingTimer));
    ZetIceMultimediaSessionSetCheckWork(session, &s->stream, ZET_FALSE);
    EXPECT_EQ(session->activeStreamCount, 0u);
    EXPECT_FALSE(ZetTimerPending(&session->pacingTimer));
}

TEST(IceSession, SessionWideGatheringWithoutStreamsFails) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    // The wait is unlimited, so with no stream to report the call has to fail at once instead of
    // blocking.
    EXPECT_FALSE(ZetIceMultimediaSessionDoAddressGathering(agent.session(), ZET_TIME_INFINITE));
}

// Without a STUN server every stream completes inside its start, so the call
// returns with the tracker's verdict without any timer.
TEST(IceSession, SessionWideGatheringReturnsWhenEveryStreamReported) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    ASSERT_NE(agent.addStream(2), nullptr);
    ASSERT_NE(agent.addStream(2), nullptr);
    // Nothing serves sockets or timers while this thread is inside the call, so a stream that
    // needed either to finish would hang the test.
    EXPECT_TRUE(ZetIceMultimediaSessionDoAddressGathering(agent.session(), ZET_TIME_INFINITE));
    for (ZetIceMediaStream *stream : ZetIceItems(agent.session()->streams))
        EXPECT_EQ(stream->gatheringState, uint32_t(ZET_ICE_STATE_DONE));
}

// A failed start rolls back the streams started before and fails the call.
TEST(IceSession, SessionWideGatheringRollsBackOnAFailedStart) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    IceTestStream *streams[4];
    for (IceTestStream *&s : streams)
        ASSERT_NE(s = agent.addStream(1), nullptr);
    ASSERT_TRUE(streams[2]->startGathering()); // the third cannot start again
    ZetLogCapture log;
    // Streams are started in slot order: 0 and 1 start, 2 refuses, and 3 is not reached, so it
    // alone stays unstarted.
    EXPECT_FALSE(ZetIceMultimediaSessionDoAddressGathering(agent.session(), ZET_TIME_INFINITE));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Start address gathering called when not in startup state"), 1u);
    EXPECT_EQ(streams[0]->stream.gatheringState, uint32_t(ZET_ICE_STATE_DONE));
    EXPECT_EQ(streams[1]->stream.gatheringState, uint32_t(ZET_ICE_STATE_DONE));
    EXPECT_EQ(streams[3]->stream.gatheringState, uint32_t(ZET_ICE_STATE_NOT_STARTED));
}

// Runs the network (sockets and clock) on a helper thread while the test
// thread blocks in a session-wide call.
class NetworkThread {
  public:
    // The thread starts in the initialiser list and uses the network at once, so the network must
    // outlive this object. Each round moves the virtual clock by 5 ms without sleeping.
    explicit NetworkThread(IceTestNetwork &network)
        : thread_([this, &network] {
              while (!done_)
                  network.advance(5 * kIceMs);
          }) {}
    // The flag is read between rounds, so join() waits for the current one to end. After that the
    // test thread has the network to itself again.
    ~NetworkThread() {
        done_ = true;
        thread_.join();
    }
    NetworkThread(const NetworkThread &) = delete;
    NetworkThread &operator=(const NetworkThread &) = delete;

  private:
    // Declared before thread_ because members are initialised in this order and the new thread
    // reads the flag immediately.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The caller blocks until every stream of the session has reported its checks.
TEST(IceSession, SessionWideCheckingReturnsWhenEveryStreamIsSelected) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent offerer(network, true), answerer(network, false);
    IceTestStream *offered[2], *answered[2];
    for (int i = 0; i < 2; ++i) {
        offered[i] = offerer.addStream(2);
        answered[i] = answerer.addStream(2);
        ASSERT_TRUE(offered[i] && answered[i]);
        // Without a STUN server both sides finish gathering inside the start, so their candidates
        // are ready to be exchanged next.
        ASSERT_TRUE(offered[i]->startGathering() && answered[i]->startGathering());
        ASSERT_TRUE(IceTestAgent::Signal(offered[i], answered[i]) && IceTestAgent::Signal(answered[i], offered[i]));
        // The answerer's streams are started one by one before the helper thread exists; the
        // offerer's are left to the session-wide call.
        ASSERT_TRUE(answered[i]->startChecking());
    }
    // Declared outside the block so that it is examined after the helper thread has been joined.
    ZetBool result;
    {
        NetworkThread running(network);
        result = ZetIceMultimediaSessionDoConnectivityChecking(offerer.session(), ZET_TIME_INFINITE);
    }
    EXPECT_TRUE(result);
    for (IceTestStream *s : offered)
        for (uint32_t c = 1; c <= 2; ++c)
            EXPECT_NE(s->component(c)->selectedPair, nullptr);
}

// Checks towards an address that never answers end in failure; the time-out
// nominates nothing, and the call returns once the checks have failed.
TEST(IceSession, SessionWideCheckingReportsFailure) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent offerer(network, true), silent(network, false);
    IceTestStream *s = offerer.addStream(1);
    IceTestStream *peer = silent.addStream(1);
    ASSERT_TRUE(s && peer);
    ASSERT_TRUE(s->startGathering() && peer->startGathering());
    // Signalled one way only: the offerer learns an address to check, while the peer learns
    // nothing and starts no checks.
    ASSERT_TRUE(IceTestAgent::Signal(peer, s));
    ZetIceMediaStreamStop(&peer->stream); // its socket no longer answers
    ZetBool result;
    {
        NetworkThread running(network);
        result = ZetIceMultimediaSessionDoConnectivityChecking(offerer.session(), 100 * kIceMs);
    }
    EXPECT_FALSE(result);
    // Done and not still running: the failure comes from checks that ended, not from a caller that
    // stopped waiting.
    EXPECT_EQ(s->stream.checkingState, uint32_t(ZET_ICE_STATE_DONE));
    EXPECT_EQ(s->component(1)->selectedPair, nullptr);
}

} // namespace
