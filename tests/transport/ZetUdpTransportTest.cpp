/*
 * Runs the UDP transport over real loopback sockets: how it chooses ports, how it opens RTP and
 * RTCP pairs, and how datagrams travel. The fixture builds engine and transport, collects opened
 * sockets for release, and finds free port blocks whose members a test can occupy. With a fixed
 * random source in place, the port drawn from a range is known, so retry, wrap-around and parity
 * can be checked port by port. Received packets reach a recorder while the test pumps the engine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Os/ZetRandom.h"
#include "Os/ZetTime.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTransportTestHelpers.h"
#include "transport/ZetUdpTransport.h"
#include "ZetTransportTestSupport.h"

namespace {

// Random bytes that are all the same value: port draws land on min + value % range.
struct FixedRandom {
    // Registers this object as the context of the random source, so it must stay in place while
    // the source is set; the destructor takes the source away again for later tests.
    explicit FixedRandom(uint16_t value) : value_(value) { ZetRandomSetTestSource(Source, this); }
    ~FixedRandom() { ZetRandomSetTestSource(nullptr, nullptr); }
    FixedRandom(const FixedRandom &) = delete;
    FixedRandom &operator=(const FixedRandom &) = delete;

  private:
    static ZetBool Source(void *context, uint8_t *buffer, ZetSizeT length) {
        const uint16_t v = static_cast<FixedRandom *>(context)->value_;
        // Even positions get the high byte and odd ones the low byte, so two bytes read high first
        // give the value: for 5 the buffer is 0, 5, 0, 5.
        for (ZetSizeT i = 0; i < length; ++i)
            buffer[i] = uint8_t(i % 2 == 0 ? v >> 8 : v);
        return ZET_TRUE;
    }
    uint16_t value_;
};

struct Datagram {
    std::string data;
    bool terminated;
    std::string source;
};

struct PacketRecorder {
    // Must stay first, since Packet casts the receiver pointer back to the recorder.
    ZetTransportReceiver receiver = &kTable;
    std::vector<Datagram> packets;
    static void Packet(ZetTransportReceiver *r, ZetTransportSocket *, const uint8_t *data, ZetSizeT length,
                       ZetTransport *transport, const ZetTransportAddress *source,
                       const ZetSocketListenerPacketInfo *info) {
        EXPECT_NE(info, nullptr);
        EXPECT_TRUE(ZetTransportIsUdp(transport));
        char text[64];
        ZetTransportAddressGetAddressAsStr(source, text, sizeof(text));
        // Looks at the byte right after the datagram, which the transport sets to zero, and keeps
        // the outcome in terminated. Data and source are copied into the record, as the test reads
        // them after the callback has returned.
        reinterpret_cast<PacketRecorder *>(r)->packets.push_back(
            {std::string(reinterpret_cast<const char *>(data), length), data[length] == 0, text});
    }
    static void *New(ZetTransportReceiver *, ZetTransportSocket *, ZetTransportConnection *, ZetTransport *) {
        return nullptr;
    }
    static void Complete(ZetTransportReceiver *, ZetTransportConnection *, void *, ZetBool) {}
    static void Closed(ZetTransportReceiver *, ZetTransportConnection *, void *) {}
    static void Data(ZetTransportReceiver *, ZetTransportConnection *, void *, const uint8_t *, ZetSizeT, void *,
                     const ZetSocketListenerPacketInfo *) {}
    static const ZetTransportReceiverPlugIn kTable;
};
// The entries go by position, so this order must match the fields of the receiver table. Packet is
// the one that records something here.
const ZetTransportReceiverPlugIn PacketRecorder::kTable = {New, Complete, Closed, Data, Packet};

class UdpTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        ASSERT_NE(ZetUdpTransportConstruct(&udp_, &engine_, allocator_), nullptr);
        transport_ = ZetUdpTransportGetTransport(&udp_);
    }
    // Releases in reverse order of SetUp: sockets belong to the transport, and the transport runs
    // on the engine. A test that destroys a recorded socket itself must take it out of sockets_,
    // or it would be destroyed twice here.
    void TearDown() override {
        for (ZetTransportSocket *s : sockets_)
            ZetTransportDestroySocket(transport_, s);
        ZetUdpTransportDestruct(&udp_);
        ZetSocketEngineDestruct(&engine_);
    }

    // An address on ip with a port (0: none) and optional port bounds.
    ZetTransportAddress Address(const char *ip, uint16_t port, uint16_t min = 0, uint16_t max = 65535) {
        ZetSocketAddress a;
        EXPECT_NE(ZetIpAddressParseIntoSocketAddress(&a, ip, strlen(ip), nullptr), nullptr);
        a.scopeId = 0;
        a.port = port;
        ZetTransportAddress address;
        ZetTransportAddressConstructFromSocketAddress(&address, transport_, &a);
        ZetTransportAddressSetMinPort(&address, min);
        ZetTransportAddressSetMaxPort(&address, max);
        return address;
    }

    ZetTransportSocket *Open(const char *ip, uint16_t port, uint16_t min = 0, uint16_t max = 65535) {
        ZetTransportAddress address = Address(ip, port, min, max);
        ZetTransportSocket *s = ZetTransportCreateSocket(transport_, &address);
        ZetTransportAddressDestruct(&address);
        if (s != nullptr)
            sockets_.push_back(s);
        return s;
    }

    static uint16_t PortOf(ZetTransportSocket *s) {
        ZetTransportAddress local;
        EXPECT_TRUE(ZetTransportSocketGetLocalAddress(s, &local));
        const uint16_t port = local.socketAddress.port;
        ZetTransportAddressDestruct(&local);
        return port;
    }

    // A block of `count` consecutive free UDP ports on 127.0.0.1, found by
    // binding the system's choice and its neighbours; held by `holders`.
    uint16_t FreeBlock(uint16_t count) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            ZetSocket probe;
            ZetSocketAddress any;
            ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
            if (ZetSocketConstructUdpBound(&probe, &any) == nullptr)
                continue;
            ZetSocketAddress bound;
            ZetSocketGetLocalAddress(&probe, &bound);
            ZetSocketDestruct(&probe);
            // Clears the lowest bit, for example 40001 becomes 40000. The base is then even, and
            // the parity and pair tests can count even and odd ports by their offset.
            const uint16_t base = uint16_t(bound.port & ~1u);
            if (uint32_t(base) + count > 65535)
                continue;
            bool free = true;
            for (uint16_t i = 0; i < count && free; ++i) {
                ZetSocket s;
                ZetSocketAddress at = any;
                at.port = uint16_t(base + i);
                free = ZetSocketConstructUdpBound(&s, &at) != nullptr;
                if (free)
                    ZetSocketDestruct(&s);
            }
            if (free)
                return base;
        }
        ADD_FAILURE() << "no free port block";
        return 0;
    }

    void Hold(uint16_t port) {
        ZetSocket s;
        ZetSocketAddress at;
        ZetSocketAddressConstructFromString(&at, "127.0.0.1:0");
        at.port = port;
        ASSERT_NE(ZetSocketConstructUdpBound(&s, &at), nullptr) << port;
        // The copy in holders_ now stands for the open socket, so s is not destructed; clearing or
        // popping the vector needs a Destruct of the entry first.
        holders_.push_back(s);
    }

    template <class F> bool PumpUntil(F done) { return ZetTestPumpUntil(&engine_, done); }

    // Runs after TearDown and also when an assertion ended the test early, so held ports do not
    // stay taken.
    ~UdpTransportTest() override {
        for (ZetSocket &s : holders_)
            ZetSocketDestruct(&s);
    }

    ZetTestAllocator allocator_;
    ZetSocketEngine engine_;
    ZetUdpTransport udp_;
    ZetTransport *transport_ = nullptr;
    std::vector<ZetTransportSocket *> sockets_;
    std::vector<ZetSocket> holders_;
};

TEST_F(UdpTransportTest, FixedPortOpensExactlyThatPortOrFailsWithoutRetry) {
    ZetLogCapture log;
    ZetTransportModuleUp module;
    const uint16_t port = FreeBlock(2);
    ZetTransportSocket *s = Open("127.0.0.1", port);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(PortOf(s), port);
    // Drops records of the first open, so the count covers the second attempt alone. One bind
    // error means that a fixed port is tried once, with no other port after it.
    log.clear();
    EXPECT_EQ(Open("127.0.0.1", port), nullptr);
    size_t binds = 0;
    for (const std::string &line : log.lines())
        binds += line.find("Bind error") != std::string::npos;
    EXPECT_EQ(binds, 1u);
}

// The first port is base plus the draw modulo the number of ports; a taken port leads to the next,
// and after the last to the start. For a draw of 2 with offsets 2, 3 and 0 held, the tries go 2,
// 3, 0, 1 and offset 1 opens.
TEST_F(UdpTransportTest, RangesRetryTheNextPortsAndWrap) {
    const uint16_t base = FreeBlock(4);
    struct Case {
        uint16_t draw;                // the random value
        std::vector<uint16_t> taken;  // offsets held by others
        int opened;                   // offset opened, -1 none
    };
    const Case cases[] = {
        {0, {}, 0},
        {1, {}, 1},
        {5, {}, 1},              // 5 mod 4
        {0, {0}, 1},             // taken: the next port
        {3, {3}, 0},             // wraps to the range's start
        {2, {2, 3, 0}, 1},
        {0, {0, 1, 2, 3}, -1},   // every port tried once
    };
    for (const Case &c : cases) {
        FixedRandom random(c.draw);
        for (uint16_t t : c.taken)
            Hold(uint16_t(base + t));
        ZetTransportSocket *s = Open("127.0.0.1", 0, base, uint16_t(base + 3));
        if (c.opened < 0) {
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_NE(s, nullptr) << c.draw;
            EXPECT_EQ(PortOf(s), base + c.opened) << c.draw;
            ZetTransportDestroySocket(transport_, s);
            sockets_.pop_back();
        }
        for (ZetSocket &h : holders_)
            ZetSocketDestruct(&h);
        holders_.clear();
    }
}

TEST_F(UdpTransportTest, FullRangeLetsTheSystemChoose) {
    ZetTransportSocket *s = Open("127.0.0.1", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(PortOf(s), 0);
    EXPECT_EQ(Open("1.2.3.4", 0), nullptr); // not a local address
}

// Offsets here run from 0 to 5, three of each parity, and a retry moves by two to keep the parity.
// For an odd port drawn at 5 with 5 and 1 held, the scan leaves the range after 5, goes on at 1
// and opens 3.
TEST_F(UdpTransportTest, ParityRetriesStepByTwo) {
    const uint16_t base = FreeBlock(6);
    struct Case {
        bool even;
        uint16_t draw;
        std::vector<uint16_t> taken;
        int opened;
    };
    const Case cases[] = {
        {true, 1, {}, 0},         // drawn 1, made even
        {false, 0, {}, 1},        // drawn 0, made odd
        {true, 0, {0}, 2},
        {true, 4, {4}, 0},        // wraps to the first even port
        {false, 5, {5, 1}, 3},
    };
    for (const Case &c : cases) {
        FixedRandom random(c.draw);
        for (uint16_t t : c.taken)
            Hold(uint16_t(base + t));
        ZetSocket socket;
        ZetSocketAddress ip;
        ZetSocketAddressConstructFromString(&ip, "127.0.0.1:0");
        uint16_t port = 0;
        // Called directly, as a parity cannot be asked for through Open; the last argument chooses
        // even or odd.
        const ZetBool opened = ZetUdpOpenSocketWithRetries(base, &socket, &ip, &port, uint16_t(base + 5), ZET_TRUE,
                                                           c.even ? ZET_TRUE : ZET_FALSE);
        ASSERT_TRUE(opened) << c.draw;
        EXPECT_EQ(port, base + c.opened) << c.draw;
        ZetSocketDestruct(&socket);
        for (ZetSocket &h : holders_)
            ZetSocketDestruct(&h);
        holders_.clear();
    }
}

TEST_F(UdpTransportTest, RtpPairTakesAnEvenPortAndTheNext) {
    ZetTransportAddress any = Address("127.0.0.1", 0);
    ZetTransportSocket *rtp = nullptr, *rtcp = nullptr;
    ASSERT_TRUE(ZetTransportCreateSocketPair(transport_, &any, nullptr, &rtp, &rtcp));
    sockets_.push_back(rtp);
    sockets_.push_back(rtcp);
    EXPECT_EQ(PortOf(rtp) % 2, 0);
    EXPECT_EQ(PortOf(rtcp), PortOf(rtp) + 1);
    ZetTransportAddressDestruct(&any);
}

TEST_F(UdpTransportTest, PairInATwoPortRangeUsesBothOrFails) {
    const uint16_t base = FreeBlock(2);
    // In a range of two ports the even one is base, so both draws must end in the same pair.
    for (uint16_t draw : {0, 1}) {
        FixedRandom random(draw);
        ZetTransportAddress range = Address("127.0.0.1", 0, base, uint16_t(base + 1));
        ZetTransportSocket *rtp = nullptr, *rtcp = nullptr;
        ASSERT_TRUE(ZetTransportCreateSocketPair(transport_, &range, nullptr, &rtp, &rtcp));
        EXPECT_EQ(PortOf(rtp), base);
        EXPECT_EQ(PortOf(rtcp), base + 1);
        ZetTransportDestroySocket(transport_, rtp);
        ZetTransportDestroySocket(transport_, rtcp);
        Hold(uint16_t(base + 1));
        // The first socket can open on base but the second cannot on base + 1, so the whole pair
        // fails and the first has to be closed again. The count of 0 at the end would reveal a
        // socket left open.
        EXPECT_FALSE(ZetTransportCreateSocketPair(transport_, &range, nullptr, &rtp, &rtcp));
        ZetSocketDestruct(&holders_.back());
        holders_.pop_back();
        ZetTransportAddressDestruct(&range);
    }
    EXPECT_EQ(udp_.engines[0].socketCount, 0);
}

// The scan starts at offset 0, which is held. It moves to 2, opens the first socket there and
// fails at 3 for the second, so it gives up 2 as well. The next even offset, 4, works together
// with 5.
TEST_F(UdpTransportTest, PairSkipsTakenPortsOfTheScan) {
    const uint16_t base = FreeBlock(8);
    FixedRandom random(0);
    Hold(base);             // socket 1 cannot open on base
    Hold(uint16_t(base + 3)); // socket 2 cannot open on base + 3
    ZetTransportAddress range = Address("127.0.0.1", 0, base, uint16_t(base + 7));
    ZetTransportSocket *rtp = nullptr, *rtcp = nullptr;
    ASSERT_TRUE(ZetTransportCreateSocketPair(transport_, &range, nullptr, &rtp, &rtcp));
    sockets_.push_back(rtp);
    sockets_.push_back(rtcp);
    EXPECT_EQ(PortOf(rtp), base + 4);
    EXPECT_EQ(PortOf(rtcp), base + 5);
    ZetTransportAddressDestruct(&range);
}

TEST_F(UdpTransportTest, PairWithAFixedFirstPortDerivesTheSecond) {
    const uint16_t base = FreeBlock(2);
    ZetTransportAddress fixed = Address("127.0.0.1", base);
    ZetTransportSocket *rtp = nullptr, *rtcp = nullptr;
    // The null second address asks the transport to derive it, which gives the first port plus
    // one.
    ASSERT_TRUE(ZetTransportCreateSocketPair(transport_, &fixed, nullptr, &rtp, &rtcp));
    sockets_.push_back(rtp);
    sockets_.push_back(rtcp);
    EXPECT_EQ(PortOf(rtp), base);
    EXPECT_EQ(PortOf(rtcp), base + 1);
    ZetTransportAddressDestruct(&fixed);
}

TEST_F(UdpTransportTest, LargestDatagramArrivesWholeWithAZeroAfterIt) {
    ZetTransportSocket *receiverSocket = Open("127.0.0.1", 0);
    ZetTransportSocket *senderSocket = Open("127.0.0.1", 0);
    ASSERT_NE(receiverSocket, nullptr);
    ASSERT_NE(senderSocket, nullptr);
    PacketRecorder recorder;
    ASSERT_TRUE(ZetTransportSocketStart(receiverSocket, &recorder.receiver));
    ZetTransportAddress to;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(receiverSocket, &to));
    int32_t status = 0;
    ZetTransportConnection *c = ZetTransportSocketCreateConnection(senderSocket, &to, nullptr, &status);
    ASSERT_NE(c, nullptr);
    // UDP has no handshake, so the connection is connected as soon as it exists.
    EXPECT_EQ(status, ZET_TRANSPORT_CONNECTION_CONNECTED);
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CONNECTED);

    std::string largest(65507, '\0'); // 65535 minus the IPv4 and UDP headers
    // Values run from 1 to 250 and are never 0, so the zero after the datagram cannot be mistaken
    // for part of the data, and a lost or shifted stretch breaks the comparison.
    for (ZetSizeT i = 0; i < largest.size(); ++i)
        largest[i] = char(1 + i % 250);
    ASSERT_TRUE(ZetTransportConnectionSend(c, largest.data(), largest.size()));
    // Two buffers in one call must go out as one datagram, abcd, not as two packets.
    const ZetSocketBuffer parts[] = {{"ab", 2}, {"cd", 2}};
    ASSERT_TRUE(ZetTransportConnectionSendMsg(c, parts, 2));
    ASSERT_TRUE(PumpUntil([&] { return recorder.packets.size() == 2; }));
    EXPECT_EQ(recorder.packets[0].data.size(), largest.size());
    EXPECT_TRUE(recorder.packets[0].data == largest);
    EXPECT_TRUE(recorder.packets[0].terminated);
    EXPECT_EQ(recorder.packets[1].data, "abcd");
    char expected[64];
    snprintf(expected, sizeof(expected), "127.0.0.1:%u", unsigned(PortOf(senderSocket)));
    EXPECT_EQ(recorder.packets[1].source, expected);
    EXPECT_GT(udp_.engines[0].bytes, 65507u);

    // Destroying the connection leaves the socket usable.
    ZetTransportSocketDestroyConnection(senderSocket, c);
    c = ZetTransportSocketCreateConnection(senderSocket, &to, nullptr, &status);
    ASSERT_TRUE(ZetTransportConnectionSend(c, "again", 5));
    ASSERT_TRUE(PumpUntil([&] { return recorder.packets.size() == 3; }));
    ZetTransportSocketDestroyConnection(senderSocket, c);
    ZetTransportAddressDestruct(&to);
}

TEST_F(UdpTransportTest, FailedSendIsReported) {
    ZetLogCapture log;
    ZetTransportModuleUp module;
    ZetTransportSocket *s = Open("127.0.0.1", 0);
    ASSERT_NE(s, nullptr);
    // An IPv6 target for a socket bound to an IPv4 address. The connection can still be created,
    // as nothing is sent yet; the error appears with the first send, which returns false and logs.
    ZetTransportAddress to = Address("::1", 9);
    int32_t status = 0;
    ZetTransportConnection *c = ZetTransportSocketCreateConnection(s, &to, nullptr, &status);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(ZetTransportConnectionSend(c, "x", 1));
    bool logged = false;
    for (const std::string &line : log.lines())
        logged = logged || line.rfind("ERROR|ZetTransport|Error writing to UDP socket ", 0) == 0;
    EXPECT_TRUE(logged);
    ZetTransportSocketDestroyConnection(s, c);
    ZetTransportAddressDestruct(&to);

    ZetTransportAddress none;
    // This address holds no socket address, so there is neither a peer for a connection nor an
    // address to bind a socket to.
    ZetTransportAddressConstructDefault(&none, transport_);
    EXPECT_EQ(ZetTransportSocketCreateConnection(s, &none, nullptr, &status), nullptr);
    EXPECT_EQ(status, ZET_TRANSPORT_CONNECTION_CLOSED);
    EXPECT_EQ(ZetTransportCreateSocket(transport_, &none), nullptr);
    ZetTransportAddressDestruct(&none);
}

} // namespace
