// The ICE media stream's operations: construction, the remote ICE state, the
// refusals of its starts, sending and the delivery rules for received media,
// stop and reset. Selected pairs are put in place through the records here;
// reaching them through checks is the checks' tests' business.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ZetIceTestSupport.h"
#include "support/ZetLogCapture.h"

namespace {

// The pointer and the number are both passed whatever the format asks for; a format holding just
// %p leaves the number unused, which printf permits. A format that uses both must name %p first
// and %lu second. Text beyond 255 characters is cut off.
std::string Format(const char *format, const void *pointer, unsigned long number = 0) {
    char text[256];
    snprintf(text, sizeof text, format, pointer, number);
    return text;
}

// Components are numbered from 1. The stream must have started gathering first, because the
// element is read without asking whether the vector is empty.
ZetIceLocalCandidate *Host(IceTestStream *s, uint32_t component = 1) {
    return s->component(component)->localCandidates.begin[0];
}

// A plain UDP socket on loopback that sends datagrams to a candidate.
class RawPeer {
  public:
    // The public address is read back from the socket once it exists, so it is the source its
    // datagrams carry and the one a test must register for this peer to count as a remote
    // candidate.
    explicit RawPeer(IceTestNetwork &network) : network_(network) {
        ZetTransportAddress local;
        network.loopback(&local, network.udp());
        socket_ = ZetTransportCreateSocket(network.udp(), &local);
        ZetTransportAddressDestruct(&local);
        ZetTransportSocketGetLocalAddress(socket_, &address);
    }
    // The network is used here once more, so a peer has to be declared after the network it was
    // built on.
    ~RawPeer() {
        ZetTransportAddressDestruct(&address);
        ZetTransportDestroySocket(network_.udp(), socket_);
    }
    // The destructor releases a socket and an address, so a copy would release both a second time.
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    // Opens a connection for a single datagram and pumps the network before returning, so a caller
    // can look at the stream's received list at once. The ASSERT leaves just this function: if no
    // connection opens, the failure is recorded but the calling test runs on.
    void send(const ZetTransportAddress *to, const std::string &bytes) {
        int32_t status = 0;
        ZetTransportConnection *connection = ZetTransportSocketCreateConnection(socket_, to, nullptr, &status);
        ASSERT_NE(connection, nullptr);
        ZetTransportConnectionSend(connection, bytes.data(), bytes.size());
        ZetTransportSocketDestroyConnection(socket_, connection);
        network_.pump();
    }

    ZetTransportAddress address{};

  private:
    IceTestNetwork &network_;
    ZetTransportSocket *socket_ = nullptr;
};

// A signalled remote candidate of the component, as the checks would store it.
ZetIceRemoteCandidate *AddRemote(IceTestStream *s, uint32_t component, const ZetTransportAddress *address) {
    // The session lock covers both the creation and the insertion, and is released on return. When
    // creation yields null, nothing is stored and the caller gets the null.
    ZetMutexGuard lock(&s->stream.session->lock);
    ZetIceRemoteCandidate *remote = ZetIceRemoteCandidateCreate(&s->stream, component, address, ZET_FALSE);
    if (remote != nullptr)
        ZetVector_ZetIceRemoteCandidatePtrPushBack(&s->component(component)->remoteCandidates, &remote);
    return remote;
}

// Host candidate -> remote, selected, with a valid pair and an open connection.
ZetIceCandidatePair *SelectPath(IceTestStream *s, uint32_t component, const ZetTransportAddress *address) {
    // Called before the guard below is taken, because AddRemote locks the same session mutex
    // itself. Its result is dereferenced unchecked further down, as is the host candidate, so
    // gathering must have started.
    ZetIceRemoteCandidate *remote = AddRemote(s, component, address);
    ZetMutexGuard lock(&s->stream.session->lock);
    ZetIceComponent *c = s->component(component);
    ZetIceLocalCandidate *host = Host(s, component);
    ZetIceCandidatePair *pair = ZetIceCandidatePairCreate(&s->stream, host, remote);
    int32_t status = 0;
    // The pair's own context is handed to the connection, which ties the two together; the kind is
    // filled in right after, while the session lock is still held.
    pair->connection = ZetStunEndpointOpenConnection(&host->endpoint, &remote->address, nullptr, &pair->context,
                                                     &status);
    pair->context.kind = ZET_ICE_CONTEXT_CHECK;
    // Appending in the selected state is what makes this the component's selected pair: no other
    // statement here sets it, and tests send media straight after this function returns.
    ZetIceComponentAppendCheck(c, pair, ZET_ICE_PAIR_SELECTED);
    // The valid pair is reachable from two places, the check pair and the component's valid list,
    // and both links are needed for a state like the one real checks leave.
    pair->validPair = ZetIceValidPairCreate(&s->stream, pair, host, remote);
    ZetIceComponentAppendValidPair(c, pair->validPair);
    return pair;
}

// Members are built in this order and destroyed in reverse, so the agent goes before the network
// it uses, and the network before its allocator. Each test gets a fresh set.
struct IceMediaStream : ::testing::Test {
    ZetTestAllocator allocator;
    IceTestNetwork network{allocator};
    IceTestAgent agent{network};
};

// Each call breaks one rule alone: first one component with an empty address list, then zero
// components with one address. A refused stream is not destructed, as construction returned null.
TEST_F(IceMediaStream, ConstructRefusesNoComponentsOrNoAddress) {
    ZetVector_ZetTransportAddress addresses;
    ZetVector_ZetTransportAddressConstructDefault(&addresses, allocator);
    ZetIceMediaStream stream;
    EXPECT_EQ(ZetIceMediaStreamConstruct(&stream, 1, agent.session(), &addresses, IceTestStream::OnReceive,
                                         IceTestStream::OnClosed, nullptr, allocator),
              nullptr);
    ZetTransportAddress address;
    network.loopback(&address, network.udp());
    ZetVector_ZetTransportAddressPushBack(&addresses, &address);
    ZetTransportAddressDestruct(&address);
    EXPECT_EQ(ZetIceMediaStreamConstruct(&stream, 0, agent.session(), &addresses, IceTestStream::OnReceive,
                                         IceTestStream::OnClosed, nullptr, allocator),
              nullptr);
    ZetVector_ZetTransportAddressDestruct(&addresses);
    // A refused construction must not leave the stream registered with the session.
    EXPECT_EQ(agent.session()->streamCount, 0u);
}

TEST_F(IceMediaStream, RemoteIceStateIsSetOnce) {
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ZetLogCapture log;
    // Other tests set the remote state without touching the role, so the agent starts with it
    // known; this call takes that away. The later call that succeeds differs in the last argument
    // alone.
    ZetIceMultimediaSessionSetRole(agent.session(), ZET_FALSE, ZET_FALSE);
    EXPECT_FALSE(ZetIceMediaStreamSetRemoteIceState(&s->stream, "abcd", "0123456789012345678901", ZET_FALSE));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Local offer/answer state not known"), 1u);

    ZetIceMultimediaSessionSetRole(agent.session(), ZET_FALSE, ZET_TRUE);
    ASSERT_TRUE(ZetIceMediaStreamSetRemoteIceState(&s->stream, "abcd", "0123456789012345678901", ZET_TRUE));
    // The session role was set with ZET_FALSE as its first flag, yet the stream reports
    // controlling, so the peer's lite flag overrides the session role.
    EXPECT_TRUE(ZetIceMediaStreamIsControlling(&s->stream)) << "a lite peer leaves us controlling";
    // Repeating identical values succeeds and changes nothing. The two calls after it each alter
    // something, a different password and then no password with lite off, and both are refused,
    // giving the error count of 2.
    EXPECT_TRUE(ZetIceMediaStreamSetRemoteIceState(&s->stream, "abcd", "0123456789012345678901", ZET_TRUE));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Remote ICE state unchanged"), 1u);
    EXPECT_FALSE(ZetIceMediaStreamSetRemoteIceState(&s->stream, "abcd", "another-password-xxxxx", ZET_TRUE));
    EXPECT_FALSE(ZetIceMediaStreamSetRemoteIceState(&s->stream, "abcd", nullptr, ZET_FALSE));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Remote ICE state changed; not implemented"), 2u);
    const char *fragment = nullptr, *password = nullptr;
    ZetBool lite = ZET_FALSE;
    // Read after the refused changes, to show that the first accepted values survived them.
    ASSERT_TRUE(ZetIceMediaStreamGetRemoteIceState(&s->stream, &fragment, &password, &lite));
    EXPECT_STREQ(fragment, "abcd");
    EXPECT_STREQ(password, "0123456789012345678901");
    EXPECT_TRUE(lite);
    // The password must not leak into any captured line, including those written for the repeated
    // and the refused calls.
    for (const auto &line : log.lines())
        EXPECT_EQ(line.find("0123456789012345678901"), std::string::npos) << line;
}

TEST_F(IceMediaStream, WithoutRemotePasswordIceIsNotUsed) {
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    // Filled with values opposite to the expected ones, so the null and false results below prove
    // that the getter wrote all three outputs.
    const char *fragment = "x", *password = "y";
    ZetBool lite = ZET_TRUE;
    EXPECT_FALSE(ZetIceMediaStreamGetRemoteIceState(&s->stream, &fragment, &password, &lite));
    ASSERT_TRUE(ZetIceMediaStreamSetRemoteIceState(&s->stream, "abcd", nullptr, ZET_FALSE));
    EXPECT_FALSE(s->stream.iceInUse);
    ASSERT_TRUE(ZetIceMediaStreamGetRemoteIceState(&s->stream, &fragment, &password, &lite));
    EXPECT_EQ(fragment, nullptr);
    EXPECT_EQ(password, nullptr);
    EXPECT_FALSE(lite);
}

TEST_F(IceMediaStream, StartsAreRefusedOutOfOrder) {
    IceTestStream *s = agent.addStream(2);
    ASSERT_NE(s, nullptr);
    ZetLogCapture log;
    // Three conditions are tested in turn: gathering started, remote state known, checking not yet
    // begun. Each step below satisfies one more, so the next refusal has to come from the
    // following condition, with its own message.
    EXPECT_FALSE(s->startChecking());
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Start connectivity checking called before address gathering was started."),
              1u);
    ASSERT_TRUE(s->startGathering());
    EXPECT_FALSE(s->startChecking());
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Start connectivity checking called when no remote ICE state"), 1u);
    ASSERT_TRUE(ZetIceMediaStreamSetRemoteIceState(&s->stream, "abcd", "0123456789012345678901", ZET_FALSE));
    // The return value is left unchecked; what counts is that this call moves the stream out of
    // its startup state, so the next one is refused.
    s->startChecking();
    EXPECT_FALSE(s->startChecking());
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Start connectivity checking called when not in startup state."), 1u);

    ZetVector_ZetTransportAddress none;
    ZetVector_ZetTransportAddressConstructDefault(&none, allocator);
    // With two components, 0 and 3 are the nearest numbers outside the valid range of 1 to 2. The
    // component is part of the message, so each is logged exactly once.
    for (uint32_t component : {0u, 3u}) {
        EXPECT_FALSE(ZetIceMediaStreamSetRemoteAddresses(&s->stream, component, &none));
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG,
                            "Ignoring remote candidates for component " + std::to_string(component) +
                                ": max local candidate is 2"),
                  1u);
    }
    ZetVector_ZetTransportAddressDestruct(&none);
}

TEST_F(IceMediaStream, SendingNeedsASelectedPair) {
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    ZetLogCapture log;
    // Gathering has produced a local candidate, but no pair is selected, so both forms of sending
    // fail, each with its own message.
    EXPECT_FALSE(ZetIceMediaStreamSend(&s->stream, 1, "x", 1));
    const ZetSocketBuffer buffer = {"x", 1};
    EXPECT_FALSE(ZetIceMediaStreamSendMsg(&s->stream, 1, &buffer, 1));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR,
                        Format("Ice media stream %p component %lu: send invoked when no selected pair", &s->stream, 1)),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR,
                        Format("Ice media stream %p component %lu: sendmsg invoked when no selected pair", &s->stream,
                               1)),
              1u);
    EXPECT_EQ(ZetIceMediaStreamGetSelectedSocket(&s->stream, 1), nullptr);
    ZetTransportAddress address;
    // On failure the address is not destructed here, whereas a successful call elsewhere is
    // followed by a destruct: the caller owns the output only when true is returned.
    EXPECT_FALSE(ZetIceMediaStreamGetSelectedRemoteAddress(&s->stream, 1, &address));
}

// Before selection only remote candidates of the stream may deliver media.
TEST_F(IceMediaStream, BeforeSelectionOnlyRemoteCandidatesDeliver) {
    IceTestStream *s = agent.addStream(2);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    RawPeer stranger(network), peer(network);
    AddRemote(s, 1, &peer.address); // a candidate of component 1 serves the whole stream
    ZetLogCapture log;
    // Both datagrams go to component 2, though the only remote candidate belongs to component 1.
    // The stranger is dropped and the peer is heard.
    stranger.send(&Host(s, 2)->address, "noise");
    peer.send(&Host(s, 2)->address, "rtcp");
    ASSERT_EQ(s->received.size(), 1u);
    // Delivery reports the component whose socket received the datagram, 2, not the one the remote
    // candidate was registered under.
    EXPECT_EQ(s->received[0], (std::pair<uint32_t, std::string>{2, "rtcp"}));
    char text[64];
    ZetTransportAddressGetAddressAsStr(&stranger.address, text, sizeof text);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, std::string("Ignoring non-STUN packet: arrived from remote address UDP ") +
                                                text + ", not a remote candidate"),
              1u);
}

// With a selected pair media goes out on it, and only its remote address is
// heard; without ICE other sources are heard with a warning.
TEST_F(IceMediaStream, SelectedPairCarriesMediaBothWays) {
    IceTestAgent other(network);
    IceTestStream *a = agent.addStream(1);
    IceTestStream *b = other.addStream(1);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->startGathering());
    ASSERT_TRUE(b->startGathering());
    // Only a gets a selected pair. The other side merely knows a's host address as a remote
    // candidate, so it accepts the media under the rule that applies before selection.
    ZetIceCandidatePair *pair = SelectPath(a, 1, &Host(b)->address);
    AddRemote(b, 1, &Host(a)->address);

    EXPECT_TRUE(ZetIceMediaStreamSend(&a->stream, 1, "rtp", 3));
    EXPECT_TRUE(pair->sentRecently) << "suppresses the next keepalive";
    // The buffers are gathered into one datagram: "rt" and "cp" arrive as a single "rtcp", which
    // is why two messages are expected below and not three.
    const ZetSocketBuffer parts[] = {{"rt", 2}, {"cp", 2}};
    EXPECT_TRUE(ZetIceMediaStreamSendMsg(&a->stream, 1, parts, 2));
    // Unlike RawPeer::send, the stream's sends do not pump in this test, so it has to be done
    // before looking at what arrived.
    network.pump();
    ASSERT_EQ(b->received.size(), 2u);
    EXPECT_EQ(b->received[0].second, "rtp");
    EXPECT_EQ(b->received[1].second, "rtcp");

    ZetTransportAddress selected;
    ASSERT_TRUE(ZetIceMediaStreamGetSelectedRemoteAddress(&a->stream, 1, &selected));
    EXPECT_TRUE(ZetSocketAddressEqual(&selected.socketAddress, &Host(b)->address.socketAddress));
    // A successful lookup fills an address that the caller must release.
    ZetTransportAddressDestruct(&selected);
    EXPECT_EQ(ZetIceMediaStreamGetSelectedSocket(&a->stream, 1), Host(a)->socket);
    EXPECT_EQ(ZetIceMediaStreamGetSelectedTransport(&a->stream, 1), network.udp());
    EXPECT_EQ(ZetIceMediaStreamGetSelectedConnection(&a->stream, 1), pair->connection->connection);

    RawPeer stranger(network);
    // Registering the stranger makes sure the datagram is refused for not being the selected
    // address, not for coming from an unknown source.
    AddRemote(a, 1, &stranger.address); // a candidate, but not the selected one
    ZetLogCapture log;
    stranger.send(&Host(a)->address, "spoof");
    EXPECT_TRUE(a->received.empty());
    // The line is matched by two fragments because the addresses between them vary from run to
    // run. Both must occur in the same line for it to add 1.
    size_t ignored = 0;
    for (const auto &line : log.lines())
        ignored += line.find("Ignoring non-STUN packet: arrived from remote address UDP") != std::string::npos &&
                   line.find("not selected remote candidate address UDP") != std::string::npos;
    EXPECT_EQ(ignored, 1u);

    // The flag is switched directly, with the selected pair still in place, so the same stranger
    // is now heard. One entry in the list also shows that the earlier datagram was dropped, not
    // held back.
    a->stream.iceInUse = ZET_FALSE;
    stranger.send(&Host(a)->address, "plain");
    ASSERT_EQ(a->received.size(), 1u);
    EXPECT_EQ(a->received[0].second, "plain");
}

// Selected pairs of different local foundations across streams are reported.
TEST_F(IceMediaStream, DifferingSelectedFoundationsAreReported) {
    IceTestAgent other(network);
    IceTestStream *audio = agent.addStream(1);
    IceTestStream *video = agent.addStream(1, {network.udp()}, false, {"127.0.0.2:0"});
    IceTestStream *peer = other.addStream(1);
    ASSERT_TRUE(audio && video && peer);
    for (IceTestStream *s : {audio, video, peer})
        ASSERT_TRUE(s->startGathering());
    SelectPath(audio, 1, &Host(peer)->address);
    ZetLogCapture log;
    ZetIceMultimediaSessionCompareSelectedFoundations(agent.session(), &audio->stream);
    EXPECT_TRUE(log.lines().empty()) << "one selected pair compares with nothing";
    SelectPath(video, 1, &Host(peer)->address);
    // Clears whatever selecting the second pair may have logged, so the single line expected below
    // comes from the comparison alone.
    log.clear();
    ZetIceMultimediaSessionCompareSelectedFoundations(agent.session(), &audio->stream);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the prefix. Ports vary, so
    // the later patterns stop at the colon before them.
    EXPECT_EQ(lines[0].rfind("WARNING|ZetIce|ICE multimedia session ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("component 1 selected candidate pair H0/H0 (UDP 127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("does not match stream 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("selected candidate pair H1/H0 (UDP 127.0.0.2:"), std::string::npos) << lines[0];
}

TEST_F(IceMediaStream, StopSilencesTheStream) {
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    RawPeer peer(network);
    // The peer is a proper remote candidate whose media would be delivered, so the silence below
    // is due to the stop.
    AddRemote(s, 1, &peer.address);
    ZetIceMediaStreamStop(&s->stream);
    peer.send(&Host(s)->address, "late");
    EXPECT_TRUE(s->received.empty());
    EXPECT_EQ(s->component(1)->localCandidateCount, 1u) << "stop tears nothing down";
}

// Reset empties the stream back to its constructed state; gathering runs again.
TEST_F(IceMediaStream, ResetAllowsAFreshGathering) {
    IceTestStream *s = agent.addStream(2);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    RawPeer peer(network);
    SelectPath(s, 1, &peer.address);
    // Precedence goes on component 2 while the selected pair sits on component 1, so the loop
    // after the reset has something to find cleared in each.
    ASSERT_TRUE(ZetIceMediaStreamSetPrecedence(&s->stream, 2, 46));
    ASSERT_TRUE(ZetIceMediaStreamSetRemoteIceState(&s->stream, "abcd", "0123456789012345678901", ZET_FALSE));
    ASSERT_TRUE(ZetIceMediaStreamReset(&s->stream));
    EXPECT_EQ(s->stream.gatheringState, uint32_t(ZET_ICE_STATE_NOT_STARTED));
    EXPECT_FALSE(s->stream.remoteStateKnown);
    EXPECT_EQ(ZetStringLength(&s->stream.remotePassword), 0u);
    for (uint32_t c = 1; c <= 2; ++c) {
        ZetIceComponent *component = s->component(c);
        // The counts are summed, so 0 means that local candidates, valid pairs and checks are all
        // gone.
        EXPECT_EQ(component->localCandidateCount + component->validCount + component->checkCount, 0u);
        EXPECT_EQ(component->selectedPair, nullptr);
        EXPECT_FALSE(component->precedenceSet);
        EXPECT_TRUE(ZetVector_ZetIceRemoteCandidatePtrEmpty(&component->remoteCandidates));
    }
    ASSERT_TRUE(s->startGathering());
    // The counter belongs to the test stream and outlives the reset: one report from each of the
    // two gatherings.
    EXPECT_EQ(s->gatheringReports, 2);
    EXPECT_EQ(s->component(1)->localCandidateCount, 1u);
    // The host candidate is looked up again, since the reset discarded the earlier ones.
    peer.send(&Host(s)->address, "after reset");
    EXPECT_TRUE(s->received.empty()) << "the old remote candidates are gone";
}

TEST_F(IceMediaStream, PrecedenceIsKeptPerComponent) {
    IceTestStream *s = agent.addStream(2);
    ASSERT_NE(s, nullptr);
    // Numbers just below and just above the range of 1 to 2 are refused.
    EXPECT_FALSE(ZetIceMediaStreamSetPrecedence(&s->stream, 0, 46));
    EXPECT_FALSE(ZetIceMediaStreamSetPrecedence(&s->stream, 3, 46));
    EXPECT_TRUE(ZetIceMediaStreamSetPrecedenceAll(&s->stream, 46));
    EXPECT_EQ(s->component(2)->precedence, 46u);
    // Precedence was accepted before any socket was gathered; the call after this one shows that
    // it can still be changed once gathering has begun.
    ASSERT_TRUE(s->startGathering());
    EXPECT_TRUE(ZetIceMediaStreamSetPrecedence(&s->stream, 1, 34));
}

// A session-wide gathering with a time-out stops what has not finished when
// the time-out fires; a helper thread moves the clock while the caller waits.
TEST_F(IceMediaStream, SessionWideGatheringTimesOut) {
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    RawPeer silentServer(network); // never answers
    ASSERT_TRUE(ZetIceMultimediaSessionSetStunServer(agent.session(), "127.0.0.1",
                                                     silentServer.address.socketAddress.port));
    std::atomic<bool> done{false};
    // The gathering call blocks its caller and the test timers move only when advanced, so without
    // a second thread the time-out could not fire. In steps of 10 ms, 50 advances reach the 500 ms
    // limit.
    std::thread clock([&] {
        while (!done)
            network.testTimers().advance(10 * kIceMs);
    });
    const ZetBool result = ZetIceMultimediaSessionDoAddressGathering(agent.session(), 500 * kIceMs);
    done = true;
    // Joined before the results are checked, because the thread uses locals of this test by
    // reference and destroying a joinable std::thread ends the program.
    clock.join();
    // Running into the time-out still counts as success: the stream ends up done, with its host
    // candidate usable.
    EXPECT_TRUE(result);
    EXPECT_EQ(s->stream.gatheringState, uint32_t(ZET_ICE_STATE_DONE));
    // Index 0 is the host candidate; index 1 is the one that waited for the silent server, and the
    // time-out marks it invalid but leaves it in the list.
    EXPECT_EQ(s->component(1)->localCandidates.begin[1]->address.state,
              uint32_t(ZET_TRANSPORT_ADDRESS_STATE_INVALID));
}

} // namespace
