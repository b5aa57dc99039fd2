// Two protocol stacks over real UDP and TCP sockets on loopback, served by one
// socket/timer loop thread, with what crossed the wire read back by tshark:
// one packet document per datagram, and an 8-byte frame header before every
// packet on TCP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "ProtocolStack/ZetProtocolStack.h"
#include "support/ZetLogCapture.h"
#include "support/ZetLoopbackCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestCertificate.h"
#include "support/ZetTestWait.h"
#include "support/ZetToolRun.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetUdpTransport.h"

namespace {

// The loopback capture, read as the payload bytes of the captured packets.
class Capture : public ZetLoopbackCapture {
  public:
    using ZetLoopbackCapture::ZetLoopbackCapture;
    // The payloads of the captured packets as bytes, one per packet ("udp.payload" or "tcp.payload").
    std::vector<std::string> Payloads(const char *field) const {
        std::vector<std::string> all;
        // With a single field the payload is both the first and the last column, so row[0] already
        // holds decoded bytes.
        for (const std::vector<std::string> &row : PayloadRows({field}))
            all.push_back(row[0]);
        return all;
    }
    // One TCP segment that carried data, with its sending port and relative sequence number.
    struct Segment {
        std::string port;
        // Relative to the start of the connection: the first data byte has number 1, so
        // subtracting 1 gives a stream offset.
        uint64_t seq;
        std::string bytes;
    };
    std::vector<Segment> Segments() const {
        std::vector<Segment> all;
        // The payload has to come last, because PayloadRows decodes the last column and leaves the
        // others as text.
        for (const std::vector<std::string> &row : PayloadRows({"tcp.srcport", "tcp.seq", "tcp.payload"}))
            all.push_back({row[0], std::stoull(row[1]), row[2]});
        return all;
    }

  private:
    // The given fields of every packet whose last field is a hex payload; the payload as bytes.
    std::vector<std::vector<std::string>> PayloadRows(const std::vector<std::string> &fields) const {
        std::vector<std::vector<std::string>> rows;
        for (std::vector<std::string> &row : Rows(fields, fields.back())) {
            const std::string hex = row.back();
            // Rows whose last column is empty or is not plain lowercase hex carry no payload that
            // can be decoded, and are dropped before stoi could throw on them.
            if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
                continue;
            std::string bytes;
            // Two digits make one byte, so "3c70" becomes "<p".
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            row.back() = bytes;
            rows.push_back(std::move(row));
        }
        return rows;
    }
};

// Reads a 32-bit number with the highest byte first, so the bytes 00 00 01 2C give 300. The caller
// must make sure that four bytes exist at the position. Going through uint8_t keeps bytes from
// 0x80 upwards from being sign-extended.
uint32_t ReadBe32(const std::string &s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// kTls runs on top of the TCP transport, so tcp() is true for it as well.
enum class Wire { kUdp, kTcp, kTls };

class Loopback : public ::testing::TestWithParam<Wire> {
  protected:
    // One end of the connection. Its address is the user data of its stack, and the test pointer
    // leads the static request handler from there back to the fixture.
    struct Side {
        ZetProtocolStack stack;
        ZetTransportSocket *socket = nullptr;
        ZetSocketAddress bound{};
        Loopback *test = nullptr;
    };

    // Builds from the bottom up: the loop, a transport on the loop's socket engine, then two
    // stacks that share this loop, transport and configuration. TearDown relies on the same
    // layering in reverse.
    void SetUp() override {
        ASSERT_TRUE(ZetProtocolStackInitialize());
        ASSERT_TRUE(ZetCsTlsInitialize());
        ASSERT_NE(ZetSocketTimerLoopConstruct(&loop, "StackLoop", 0, allocator), nullptr);
        ZetSocketEngine *engine = ZetSocketTimerLoopGetSocketEngine(&loop);
        if (tcp()) {
            ASSERT_NE(ZetTcpTransportConstruct(&tcpTransport, engine, allocator), nullptr);
            transport = ZetTcpTransportGetTransport(&tcpTransport);
            if (tls()) {
                ASSERT_TRUE(certificate.made);
                ASSERT_NE(ZetCsTlsTransportConstruct(&tlsTransport, nullptr, transport, allocator), nullptr);
                // From here on the stacks see the TLS transport; the TCP transport below it is
                // reached just through it.
                transport = ZetCsTlsTransportGetTransport(&tlsTransport);
            }
        } else {
            ASSERT_NE(ZetUdpTransportConstruct(&udpTransport, engine, allocator), nullptr);
            transport = ZetUdpTransportGetTransport(&udpTransport);
        }
        ZetProtocolStackTransportConfig config;
        if (tcp()) {
            ZetProtocolStackTransportConfigConstructReliable(&config);
            config.aggregationDelay = 0;
        } else {
            ZetProtocolStackTransportConfigConstructUnreliable(&config);
        }
        // The hook runs after the defaults are set and before the first stack receives the
        // configuration, so a derived fixture changes both sides at once.
        Configure(&config);
        for (Side *s : {&a, &b}) {
            s->test = this;
            ASSERT_NE(ZetProtocolStackConstruct(&s->stack, ZetSocketTimerLoopGetTimerManager(&loop), s, allocator),
                      nullptr);
            ZetProtocolStackSetRequestHandler(&s->stack, Answer);
            ASSERT_TRUE(ZetProtocolStackAddTransport(&s->stack, transport, &config));
            ZetSocketAddress any;
            // Port 0 lets the system choose a free port, so tests do not collide. The real port is
            // read back from the socket below and stored in bound.
            ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
            ZetTransportAddress local;
            ZetTransportAddressConstructFromSocketAddress(&local, transport, &any);
            if (tls()) {
                ZetString cert, key, authority;
                ZetStringConstructCStr(&cert, (certificate.dir + "/cert.pem").c_str(), allocator);
                ZetStringConstructCStr(&key, (certificate.dir + "/key.pem").c_str(), allocator);
                // The same certificate file serves as identity and as authority, so each side can
                // verify the other with a single generated certificate. This has to be set on the
                // address before the listener is created from it.
                ZetStringConstructCStr(&authority, (certificate.dir + "/cert.pem").c_str(), allocator);
                EXPECT_TRUE(
                    ZetCsTlsTransportAddressSetTlsInfo(&local, &cert, &key, nullptr, &authority, ZET_FALSE, ZET_TRUE));
                for (ZetString *z : {&cert, &key, &authority})
                    ZetStringDestruct(z);
            }
            const char *uri = s == &a ? "sip:a@loop" : "sip:b@loop";
            s->socket = ZetProtocolStackAddListener(&s->stack, uri, transport, &local);
            // Released before the assertion, so that the address is freed even if the listener
            // could not be made.
            ZetTransportAddressDestruct(&local);
            ASSERT_NE(s->socket, nullptr);
            ZetTransportAddress mine;
            ASSERT_TRUE(ZetTransportSocketGetLocalAddress(s->socket, &mine));
            s->bound = mine.socketAddress;
            ZetTransportAddressDestruct(&mine);
            ASSERT_TRUE(ZetProtocolStackStart(&s->stack));
        }
    }
    void TearDown() override {
        // The references held by the test go first, while the stacks that own these remotes still
        // exist. The stacks are then destructed before the loop stops, and the TLS transport
        // before the TCP transport it wraps. The loop goes after the transports, since they were
        // built on its socket engine.
        for (ZetRemoteEntity *r : kept)
            ZetRemoteEntityRemoveReference(r);
        ZetProtocolStackDestruct(&a.stack);
        ZetProtocolStackDestruct(&b.stack);
        ZetSocketTimerLoopStop(&loop);
        if (tls())
            ZetCsTlsTransportDestruct(&tlsTransport);
        if (tcp())
            ZetTcpTransportDestruct(&tcpTransport);
        else
            ZetUdpTransportDestruct(&udpTransport);
        ZetSocketTimerLoopDestruct(&loop);
        ZetCsTlsUninitialize();
        ZetProtocolStackUninitialize();
    }
    bool tcp() const { return GetParam() != Wire::kUdp; }
    bool tls() const { return GetParam() == Wire::kTls; }
    virtual void Configure(ZetProtocolStackTransportConfig *) {}

    // Looks up b as seen from a. The reference obtained is stored in kept and dropped by TearDown,
    // so the caller must not release the result itself.
    ZetRemoteEntity *RemoteOfA() {
        ZetTransportAddress to;
        ZetTransportAddressConstructFromSocketAddress(&to, transport, &b.bound);
        if (tls()) // the name b's certificate must prove
            ZetStringAssignCStr(
                &static_cast<ZetCsTlsTransportAddressData *>(ZetTransportAddressGetPlugInData(&to))->hostName,
                "server.test");
        ZetRemoteEntity *r = ZetProtocolStackGetRemoteByUri(&a.stack, "sip:b@loop", transport, &to);
        ZetTransportAddressDestruct(&to);
        if (r != nullptr)
            kept.push_back(r);
        return r;
    }
    // The number makes each request recognizable in its echoed answer, and the key text is what
    // the log check later searches for. The request can be destructed at once, although the answer
    // arrives later in Responded.
    void Send(ZetRemoteEntity *r, int n) {
        const std::string payload = "<q n=\"" + std::to_string(n) + "\"><key>s3cret</key></q>";
        ZetRequest request;
        ZetRequestConstructCStr(&request, payload.c_str(), 0, allocator);
        EXPECT_NE(ZetRemoteEntitySendRequest(r, &request, Responded, this), nullptr);
        ZetRequestDestruct(&request);
    }
    // Takes the mutex because Responded fills the vector from a callback. The caller must not hold
    // it already, as std::mutex is not recursive.
    size_t Answered() {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }

    // Echoes the request inside an r element, so <q n="5"> with its key comes back as <r><q
    // n="5">...</r>. That lets the sender check the content of each answer.
    static ZetBool Answer(ZetProtocolStack *, ZetRemoteEntity *remote, ZetTransaction *t, const ZetRequest *request,
                          void *userData) {
        auto *s = static_cast<Side *>(userData);
        Loopback *self = s->test;
        {
            // The lock covers just the shared vectors and is released before the response is sent.
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->keepPeer && self->peers.empty()) { // the owner keeps its peer, as call signalling does
                // The pointer is used beyond this callback, so it needs a reference of its own.
                // Through kept it is released in TearDown; a non-empty peers makes sure that just
                // the first remote is retained.
                ZetRemoteEntityAddReference(remote);
                self->peers.push_back(remote);
                self->kept.push_back(remote);
            }
        }
        ZetResponse response;
        ZetResponseConstructCStr(&response, (std::string("<r>") + ZetRequestGetContentCStr(request) + "</r>").c_str(),
                                 0, self->allocator);
        ZetRemoteEntitySendResponse(remote, t, &response);
        ZetResponseDestruct(&response);
        return ZET_TRUE;
    }
    static void Responded(ZetTransaction *, const ZetResponse *response, void *userData) {
        auto *self = static_cast<Loopback *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        // A request that ends without a response is recorded as "null", so it still counts as
        // answered and can be told apart afterwards.
        self->results.push_back(response != nullptr ? ZetResponseGetContentCStr(response) : "null");
    }

    ZetLogCapture log;
    ZetTestAllocator allocator;
    ZetSocketTimerLoop loop{};
    ZetUdpTransport udpTransport{};
    ZetTcpTransport tcpTransport{};
    ZetCsTlsTransport tlsTransport{};
    ZetTestCertificate certificate;
    ZetTransport *transport = nullptr;
    Side a;
    Side b;
    // Guards the result and peer lists, which callbacks fill while the test thread waits and
    // reads.
    std::mutex mutex;
    std::vector<std::string> results;
    std::vector<ZetRemoteEntity *> peers;
    std::vector<ZetRemoteEntity *> kept;
    bool keepPeer = true;
};

TEST_P(Loopback, RequestsAndResponsesCrossRealSocketsOnePacketPerMessage) {
    // The filter needs b's real port, and capturing has to begin before the first request, or the
    // counts below would not match.
    Capture capture("port " + std::to_string(b.bound.port));
    const bool capturing = !tls() && capture.Prime(b.bound.port);
    ZetRemoteEntity *r = RemoteOfA();
    ASSERT_NE(r, nullptr);
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i)
        Send(r, i);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Answered() == kRequests; }));
    {
        // Looks for each expected answer anywhere in the list, so the order of arrival does not
        // matter.
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < kRequests; ++i)
            EXPECT_NE(std::find(results.begin(), results.end(),
                                "<r><q n=\"" + std::to_string(i) + "\"><key>s3cret</key></q></r>"),
                      results.end());
    }
    // The traces carry no secret.
    for (const auto &e : log.entries())
        EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
    // Packets sent so far (a send is logged just after it left, so the count may still grow a little).
    auto Sent = [&] {
        // Counts the log entries for sent packets in both directions, because the capture also
        // contains what b sends back.
        size_t n = 0;
        for (const auto &e : log.entries())
            n += e.level == ZET_LOG_LEVEL_SENT &&
                         (e.message == "sip:a@loop->sip:b@loop:" || e.message == "sip:b@loop->sip:a@loop:")
                     ? 1
                     : 0;
        return n;
    };
    if (tls())
        return; // the wire is encrypted: the frames are checked on plain TCP
    // The exchange itself has been verified by now; just the comparison with the wire depends on
    // permission to capture.
    if (!capturing)
        GTEST_SKIP() << "capture on the loopback interface is not permitted here: " << capture.why();
    if (!tcp()) {
        // Every datagram of either stack, one packet document each.
        std::vector<std::string> datagrams;
        EXPECT_TRUE(ZetTestWaitUntil([&] {
            datagrams = capture.Payloads("udp.payload");
            // Datagrams with the text "probe" are not packets of either stack and would spoil the
            // count.
            datagrams.erase(std::remove(datagrams.begin(), datagrams.end(), "probe"), datagrams.end());
            // Sent() is evaluated again on each poll, because the target can still rise while the
            // capture catches up.
            return datagrams.size() >= Sent();
        }));
        capture.Stop();
        // Both numbers are final now, so they are compared for equality. The wait alone would also
        // accept more datagrams than were logged.
        const size_t sent = Sent();
        std::string heads;
        // Collected for the failure message: the first 110 bytes of each datagram and its full
        // size.
        for (const std::string &d : datagrams)
            heads += d.substr(0, 110) + " [" + std::to_string(d.size()) + "]\n";
        EXPECT_EQ(datagrams.size(), sent) << heads;
        for (const std::string &d : datagrams) {
            EXPECT_EQ(d.rfind("<packet ", 0), 0u) << d;
            EXPECT_EQ(d.find("<packet ", 1), std::string::npos) << d;
            // The closing tag has 9 characters, so a distance of 9 from its last occurrence to the
            // end means that nothing follows it.
            EXPECT_EQ(d.size() - d.rfind("</packet>"), 9u) << d;
        }
        return;
    }
    // On TCP each direction's byte stream is a run of frames: 8-byte header,
    // then one packet document; a message leaves whole, so every segment
    // starts on a frame boundary. The stream is rebuilt by sequence number:
    // the kernel may send bytes again (a tail-loss probe when the peer's ACK
    // is delayed), and those are not messages.
    struct Direction {
        std::string stream;
        // Stream offsets at which segments began, to be compared with the frame boundaries once
        // the stream is complete.
        std::vector<size_t> segmentStarts;
    };
    std::map<std::string, Direction> directions;
    // The starts of the frames whose headers have arrived; returns where the last frame ends.
    auto Frames = [](const std::string &stream, std::vector<size_t> *starts) {
        size_t at = 0;
        // The length sits in bytes 4 to 7 of the header and counts the document alone. A length of
        // 300 at offset 0 puts the next frame at 308. If the last document is incomplete, the
        // returned offset lies beyond the end of the stream.
        for (; at + 8 <= stream.size(); at += 8 + ReadBe32(stream, at + 4))
            starts->push_back(at);
        return at;
    };
    size_t frames = 0;
    bool gap = false;
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        // Each poll reads the whole capture again, so the streams are rebuilt from nothing;
        // keeping the old ones would record segment starts twice.
        directions.clear();
        gap = false;
        for (const Capture::Segment &s : capture.Segments()) {
            Direction &d = directions[s.port];
            const uint64_t at = s.seq - 1; // the relative sequence number of the first byte is 1
            if (at + s.bytes.size() <= d.stream.size())
                continue; // sent again
            // A segment beyond the known end means that earlier bytes are not there yet. This
            // round stops, and the next poll tries again with a fuller capture.
            if (at > d.stream.size()) {
                gap = true;
                break;
            }
            d.segmentStarts.push_back(at);
            // Appends just the part that is new. With 100 bytes known and a segment of 30 bytes at
            // offset 90, the first 10 are skipped and 20 are added.
            d.stream += s.bytes.substr(d.stream.size() - at);
        }
        frames = 0;
        for (auto &[port, d] : directions) {
            std::vector<size_t> starts;
            Frames(d.stream, &starts);
            frames += starts.size();
        }
        return frames >= Sent();
    }));
    capture.Stop();
    const size_t sent = Sent();
    EXPECT_FALSE(gap) << "bytes missing from the capture";
    EXPECT_EQ(frames, sent);
    for (auto &[port, d] : directions) {
        std::vector<size_t> starts;
        // Equality means that the last frame is complete and no stray bytes follow it, neither a
        // partial header nor a partial document.
        EXPECT_EQ(Frames(d.stream, &starts), d.stream.size()) << "port " << port;
        // The starts were collected in ascending order, as binary_search requires.
        for (size_t at : d.segmentStarts)
            EXPECT_TRUE(std::binary_search(starts.begin(), starts.end(), at))
                << "a segment of port " << port << " starts inside a frame at byte " << at;
        for (size_t at : starts) {
            // The length 4 is given explicitly because the literal contains zero bytes, at which a
            // plain C string would end.
            EXPECT_EQ(d.stream.substr(at, 4), std::string("ZE\0\0", 4));
            const std::string document = d.stream.substr(at + 8, ReadBe32(d.stream, at + 4));
            EXPECT_EQ(document.rfind("<packet ", 0), 0u) << document;
            EXPECT_EQ(document.size() - document.rfind("</packet>"), 9u) << document;
        }
    }
}

// Many threads send through remotes they look up and drop again while the
// peer keeps no response: remote entities come and go on both sides all the
// time. Run under ThreadSanitizer by scripts/tsan.
class LoopbackStress : public Loopback {
  protected:
    // Affects both stacks, since SetUp adds the transport to each with this one configuration.
    void Configure(ZetProtocolStackTransportConfig *config) override { config->responseKeepTime = 0; }
};

TEST_P(LoopbackStress, ManySendersWithRemotesComingAndGoing) {
    // Set before the first request, so that the handler takes no reference and b's remote entities
    // are free to go as well.
    keepPeer = false;
    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    ZetTransportAddress to;
    ZetTransportAddressConstructFromSocketAddress(&to, transport, &b.bound);
    std::vector<std::thread> senders;
    // The thread number is captured by value because the loop changes it while the threads run;
    // everything else is shared by reference and outlives the join.
    for (int i = 0; i < kThreads; ++i)
        senders.emplace_back([&, i] {
            for (int n = 0; n < kEach; ++n) {
                ZetRemoteEntity *r = ZetProtocolStackGetRemoteByUri(&a.stack, "sip:b@loop", transport, &to);
                ASSERT_NE(r, nullptr);
                // Gives each request its own number, from 0 up to 7 * 100 + 99 = 799.
                Send(r, i * kEach + n);
                // The reference is dropped while the answer may still be on its way, so the
                // callback has to arrive without the sender holding the remote.
                ZetRemoteEntityRemoveReference(r);
            }
        });
    for (std::thread &t : senders)
        t.join();
    // All senders read this address, so it can be destructed only after they have been joined.
    ZetTransportAddressDestruct(&to);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Answered() >= kThreads * kEach; }));
    std::lock_guard<std::mutex> lock(mutex);
    // The wait ends at 800 or more, so an additional callback that has arrived by now shows here
    // as a larger number.
    EXPECT_EQ(results.size(), size_t(kThreads * kEach)); // each callback exactly once
    EXPECT_EQ(std::count(results.begin(), results.end(), "null"), 0);
}

INSTANTIATE_TEST_SUITE_P(Udp, LoopbackStress, ::testing::Values(Wire::kUdp));

// The generator names each instance after its transport, so a failing run shows Udp, Tcp or Tls
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Transports, Loopback, ::testing::Values(Wire::kUdp, Wire::kTcp, Wire::kTls),
                         [](const auto &info) {
                             return std::string(info.param == Wire::kUdp   ? "Udp"
                                                : info.param == Wire::kTcp ? "Tcp"
                                                                           : "Tls");
                         });

} // namespace
