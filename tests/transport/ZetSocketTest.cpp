/*
 * Tests the socket module in layers: errno to status mapping, address parsing and formatting,
 * conversion to and from system socket records, and then real sockets on the loopback interface.
 * The address tests run tables of text through the parser or formatter and use inet_pton and
 * inet_ntop as an independent reference. The socket tests do not rely on fixed ports: where a peer
 * needs the port, they read the one the system chose with ZetSocketGetLocalAddress. The fixture
 * holds no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "Os/ZetString.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetSocket.h"

namespace {

// The longest IPv6 text has 45 characters; brackets, a colon and a five-digit port bring that to
// 53, so 80 bytes hold any address without truncation.
std::string Text(const ZetSocketAddress &a) {
    char buffer[80];
    ZetSocketAddressGetAddressAsStr(&a, buffer, sizeof buffer);
    return buffer;
}

// Pins the numeric status values as well as their texts, so renumbering a status fails here even
// if the mapping stays consistent. EDOM stands for an errno without a status of its own and must
// land on 28.
TEST(SocketStatus, ErrnoMapsToStatusAndText) {
    struct Case {
        int error;
        ZetSocketStatus status;
        const char *text;
    } cases[] = {
        {0, 0, "OK"},
        {EAFNOSUPPORT, 2, "Family not supported"},
        {EADDRINUSE, 5, "Address in use"},
        {EWOULDBLOCK, 7, "Would block"},
        {EINPROGRESS, 8, "In progress"},
        {ECONNREFUSED, 14, "Connection refused"},
        {ENOTCONN, 15, "Not connected"},
        {EPIPE, 17, "Socket shut down"},
        {EMSGSIZE, 18, "Message too big"},
        {ECONNRESET, 19, "Connection reset"},
        {EINTR, 22, "Interrupted"},
        {EMFILE, 25, "Too many open sockets"},
        {ENOPROTOOPT, 27, "Protocol option not supported"},
        {EDOM, 28, "Miscellaneous error"}, // unmapped
    };
    for (const Case &c : cases) {
        // The errno is printed on a mismatch because a row would otherwise be hard to identify
        // from two status numbers.
        EXPECT_EQ(ZetSocketErrorCodeToStatus(c.error), c.status) << c.error;
        EXPECT_STREQ(ZetSocketStatusToString(c.status), c.text);
    }
    // Status 26 has no errno in the table above, so its text is checked directly. A number outside
    // the known range, such as 999, must yield the same text as 28 rather than a null pointer.
    EXPECT_STREQ(ZetSocketStatusToString(26), "No such socket exists");
    EXPECT_STREQ(ZetSocketStatusToString(999), "Miscellaneous error");
}

// The accepted rows fix the lenient cases: a blank may stand before the port, the port may have
// leading zeros, and hex digits may be in either case. The refused rows fix the limits: port 65535
// is the highest, an octet has at most three digits and a value up to 255, an IPv6 group has at
// most four digits, and "::" may appear once.
TEST(SocketAddress, ParsesTextForms) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t family;
        const char *ip; // inet_pton form of the address
        // In host byte order, as the parser stores it: the text 5060 must compare equal to the
        // plain number 5060.
        uint16_t port;
        uint32_t scope;
    } cases[] = {
        {"192.168.1.20:5060", true, AF_INET, "192.168.1.20", 5060, 0},
        {"10.0.0.1 80", true, AF_INET, "10.0.0.1", 80, 0}, // a blank instead of ':'
        {"1.2.3.4:00080", true, AF_INET, "1.2.3.4", 80, 0},
        {"[fe80::1%12]:5060", true, AF_INET6, "fe80::1", 5060, 12},
        {"[::1]:443", true, AF_INET6, "::1", 443, 0},
        {"[::ffff:1.2.3.4]:1", true, AF_INET6, "::ffff:1.2.3.4", 1, 0},
        {"[2001:DB8::A:b]:65535", true, AF_INET6, "2001:db8::a:b", 65535, 0},
        {"[1:2:3:4:5:6:7:8]:9", true, AF_INET6, "1:2:3:4:5:6:7:8", 9, 0},
        {"[::]:7", true, AF_INET6, "::", 7, 0},
        {"1.2.3.4:65536", false, 0, "", 0, 0},
        {"1.2.3.4:", false, 0, "", 0, 0},
        {"1.2.3.256:1", false, 0, "", 0, 0},
        {"1.2.3.4.5:1", false, 0, "", 0, 0},
        {"1.2.3.4:80x", false, 0, "", 0, 0}, // nothing may follow the port
        {"1.2.3:80", false, 0, "", 0, 0},
        {"1.2.3.0004:80", false, 0, "", 0, 0},
        {"[1:2:3:4:5:6:7]:9", false, 0, "", 0, 0},
        {"[1:2:3:4:5:6:7:8:9]:9", false, 0, "", 0, 0},
        {"[1::2::3]:9", false, 0, "", 0, 0},
        {"[12345::1]:9", false, 0, "", 0, 0},
        {"[::1:5060", false, 0, "", 0, 0},
        {"[fe80::1%1234567890123456789012345678901234]:1", false, 0, "", 0, 0}, // scope over 31 characters
        {"", false, 0, "", 0, 0},
    };
    for (const Case &c : cases) {
        ZetSocketAddress a;
        // The parser reports failure only through its null result, so that is turned into a flag
        // and compared with the table before any field is read.
        const bool ok = ZetSocketAddressConstructFromString(&a, c.text) != nullptr;
        ASSERT_EQ(ok, c.ok) << c.text;
        // The address starts uninitialised and the parse was refused, so there are no fields worth
        // comparing.
        if (!ok)
            continue;
        EXPECT_EQ(a.family, c.family) << c.text;
        // Sized for IPv6; inet_pton fills 4 bytes for AF_INET and 16 for AF_INET6.
        uint8_t expected[16] = {0};
        ASSERT_EQ(inet_pton((int)c.family, c.ip, expected), 1);
        // For IPv4 the comparison stops after 4 bytes, so this test makes no demand on the other
        // 12 bytes of the address field.
        EXPECT_EQ(memcmp(a.address, expected, c.family == AF_INET ? 4 : 16), 0) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.scopeId, c.scope) << c.text;
    }
}

// The prefix form accepts trailing text and reports the first character it did not use, while the
// length form must consume exactly the given number of characters.
TEST(SocketAddress, PrefixAndLengthFormsReportWhereTheyStop) {
    const char text[] = "1.2.3.4:80;transport=udp";
    ZetSocketAddress a;
    const char *end = nullptr;
    ASSERT_NE(ZetSocketAddressConstructFromStringPrefix(&a, text, strlen(text), &end), nullptr);
    EXPECT_EQ(end, text + 10);
    EXPECT_NE(ZetSocketAddressConstructFromStringLen(&a, text, 10), nullptr);
    // With 11 characters the semicolon belongs to the input, and the length form refuses it.
    EXPECT_EQ(ZetSocketAddressConstructFromStringLen(&a, text, 11), nullptr);
    // The length bounds the parse even where the text goes on.
    ASSERT_NE(ZetSocketAddressConstructFromStringLen(&a, "1.2.3.4:8080", 9), nullptr);
    EXPECT_EQ(a.port, 8);
    ZetIpAddress ip;
    EXPECT_NE(ZetIpAddressConstructFromString(&ip, "::ffff:10.1.2.3"), nullptr);
    EXPECT_TRUE(ZetIpAddressIsV4Mapped(&ip));
    // A bare IP address must end with the text; even one trailing blank is refused.
    EXPECT_EQ(ZetIpAddressConstructFromString(&ip, "1.2.3.4 "), nullptr);
}

TEST(SocketAddress, WritesIpv6LikeInetNtopWithItsDocumentedDifferences) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, // the first of two equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8::1:1:1:1:1"}, // a single zero group is compressed too
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::1.2.3.4"},
        {"::1", "::1"},
        {"::", "::"},
        {"1::", "1::"},
        {"fe80::abcd:12", "fe80::abcd:12"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    };
    for (const Case &c : cases) {
        uint8_t bytes[16];
        ASSERT_EQ(inet_pton(AF_INET6, c.in, bytes), 1);
        char out[64];
        // The return value is the text length without the terminator, as strlen counts it.
        EXPECT_EQ(ZetIpv6AddressFormat(bytes, out, sizeof out), (int)strlen(c.out));
        EXPECT_STREQ(out, c.out);
    }
    // Random addresses (no single zero groups) agree with inet_ntop and parse back.
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        uint8_t bytes[16];
        for (int g = 0; g < 8; ++g) {
            // About one group in three is forced to zero. Evenly random 16-bit values would almost
            // never be zero, and the choice between runs of zero groups would go untested.
            const uint16_t v = (rng() % 3 == 0) ? 0 : (uint16_t)rng();
            // Groups go in high byte first, the network order the formatter reads: 0x0db8 becomes
            // 0x0d, 0xb8.
            bytes[2 * g] = (uint8_t)(v >> 8);
            bytes[2 * g + 1] = (uint8_t)v;
        }
        char ours[64], theirs[64];
        ZetIpv6AddressFormat(bytes, ours, sizeof ours);
        ZetIpAddress back;
        ASSERT_NE(ZetIpAddressConstructFromString(&back, ours), nullptr) << ours;
        // Parsing our own text back must give the same 16 bytes. This holds for every round,
        // including those where the text differs from that of inet_ntop.
        ASSERT_EQ(memcmp(back.address, bytes, 16), 0) << ours;
        inet_ntop(AF_INET6, bytes, theirs, sizeof theirs);
        const std::string a(ours), b(theirs);
        if (a != b) {
            // Only single zero groups may differ.
            int zeroRunsOfOne = 0;
            // Counts zero groups that have no zero neighbour. For 1:0:2:3:4:5:6:7 our text is
            // 1::2:3:4:5:6:7 while inet_ntop keeps the 0; group 1 is counted, so the difference is
            // accepted.
            for (int g = 0; g < 8; ++g) {
                const bool zero = bytes[2 * g] == 0 && bytes[2 * g + 1] == 0;
                // The range test on g comes first in the condition, so the bytes before group 0
                // and after group 7 are never read.
                const bool prevZero = g > 0 && bytes[2 * g - 2] == 0 && bytes[2 * g - 1] == 0;
                const bool nextZero = g < 7 && bytes[2 * g + 2] == 0 && bytes[2 * g + 3] == 0;
                zeroRunsOfOne += zero && !prevZero && !nextZero;
            }
            // If the texts differ without any lone zero group, the difference has no accepted
            // explanation and the test fails.
            EXPECT_GT(zeroRunsOfOne, 0) << a << " vs " << b;
        }
    }
}

// The text of a socket address leaves out the scope: "%3" is parsed but not written back. On
// truncation the result is still terminated, and the return value is the full length, which lets a
// caller detect the cut.
TEST(SocketAddress, TextAndTruncation) {
    ZetSocketAddress a;
    ASSERT_NE(ZetSocketAddressConstructFromString(&a, "[fe80::1%3]:5060"), nullptr);
    EXPECT_EQ(Text(a), "[fe80::1]:5060");
    ASSERT_NE(ZetSocketAddressConstructFromString(&a, "127.0.0.1:9"), nullptr);
    EXPECT_EQ(Text(a), "127.0.0.1:9");
    EXPECT_TRUE(ZetSocketAddressIsLoopback(&a));
    char small[5];
    EXPECT_EQ(ZetSocketAddressGetAddressAsStr(&a, small, sizeof small), 11);
    EXPECT_STREQ(small, "127.");
    char ip[4];
    EXPECT_EQ(ZetIpAddressGetAddressAsStr(&a, ip, sizeof ip), 9);
    EXPECT_STREQ(ip, "127");

    ZetTestAllocator allocator;
    ZetString s;
    ASSERT_NE(ZetStringConstructCStr(&s, "to ", allocator), nullptr);
    EXPECT_TRUE(ZetSocketAddressAppendToString(&a, &s));
    ZetIpAddress v6;
    ASSERT_NE(ZetIpAddressConstructFromString(&v6, "2001:db8::7"), nullptr);
    EXPECT_TRUE(ZetIpAddressAppendToString(&v6, &s));
    // Appending adds no separator, so the port 9 runs straight into the 2001 of the next address.
    EXPECT_STREQ(ZetStringCStr(&s), "to 127.0.0.1:92001:db8::7");
    ZetStringDestruct(&s);
}

TEST(SocketAddress, SystemRecordsRoundTrip) {
    ZetSocketAddress a, back;
    ASSERT_NE(ZetSocketAddressConstructFromString(&a, "[2001:db8::5%7]:1234"), nullptr);
    sockaddr_storage storage;
    // The length is the room on input and the used size on output. One byte less than sockaddr_in6
    // must be refused instead of writing a partial record.
    socklen_t length = sizeof(sockaddr_in6) - 1;
    EXPECT_EQ(ZetSocketAddressToSockaddr(&a, &storage, &length), nullptr) << "too little room for IPv6";
    // Restored to the full room before the second attempt, which then replaces it with the size of
    // the IPv6 record.
    length = sizeof storage;
    ASSERT_NE(ZetSocketAddressToSockaddr(&a, &storage, &length), nullptr);
    EXPECT_EQ(length, (socklen_t)sizeof(sockaddr_in6));
    ASSERT_NE(ZetSocketAddressConstructFromSockaddr(&back, reinterpret_cast<sockaddr *>(&storage)), nullptr);
    EXPECT_TRUE(ZetSocketAddressEqual(&a, &back));
    // The length still holds the size of an IPv6 record here, enough for the address a moment ago,
    // so it is the unknown family that causes the refusal.
    a.family = 99;
    EXPECT_EQ(ZetSocketAddressToSockaddr(&a, &storage, &length), nullptr);
}

class SocketTest : public ::testing::Test {
  protected:
    static ZetSocketAddress Loopback(uint16_t port = 0) {
        ZetSocketAddress a;
        memset(&a, 0, sizeof a);
        a.family = AF_INET;
        a.address[0] = 127;
        a.address[3] = 1;
        a.port = port;
        return a;
    }
};

TEST_F(SocketTest, PairPassesBytesBothWays) {
    ZetSocketPair pair;
    ASSERT_EQ(ZetSocketConstructPair(&pair), ZET_SOCKET_STATUS_OK);
    ZetSizeT n = 0;
    char c = 0;
    ASSERT_EQ(ZetSocketSend(&pair.client, "a", 1, 0, &n), ZET_SOCKET_STATUS_OK);
    ASSERT_EQ(ZetSocketReceive(&pair.accepted, &c, 1, 0, &n), ZET_SOCKET_STATUS_OK);
    EXPECT_EQ(c, 'a');
    ASSERT_EQ(ZetSocketSend(&pair.accepted, "b", 1, 0, &n), ZET_SOCKET_STATUS_OK);
    ASSERT_EQ(ZetSocketReceive(&pair.client, &c, 1, 0, &n), ZET_SOCKET_STATUS_OK);
    EXPECT_EQ(c, 'b');
    ZetSocketAddress local, remote;
    ASSERT_EQ(ZetSocketGetLocalAddress(&pair.client, &local), ZET_SOCKET_STATUS_OK);
    ASSERT_EQ(ZetSocketGetRemoteAddress(&pair.accepted, &remote), ZET_SOCKET_STATUS_OK);
    // Both sockets are ends of one connection, so the local address of the client is the address
    // the accepted side sees as its peer.
    EXPECT_TRUE(ZetSocketAddressEqual(&local, &remote));
    EXPECT_EQ(ZetSocketDestruct(&pair.client), ZET_SOCKET_STATUS_OK);
    // A closed peer reads as end of stream and a send to it never raises SIGPIPE.
    ASSERT_EQ(ZetSocketReceive(&pair.accepted, &c, 1, 0, &n), ZET_SOCKET_STATUS_OK);
    EXPECT_EQ(n, 0u);
    ZetSocketStatus status = ZET_SOCKET_STATUS_OK;
    // The first send after the close may still succeed, because the system can accept the byte
    // before it learns that the peer is gone. A later one then fails, with either of two statuses
    // depending on timing.
    for (int i = 0; i < 10 && status == ZET_SOCKET_STATUS_OK; ++i)
        status = ZetSocketSend(&pair.accepted, "x", 1, 0, &n);
    EXPECT_TRUE(status == ZET_SOCKET_STATUS_SOCKET_SHUT_DOWN || status == ZET_SOCKET_STATUS_CONNECTION_RESET);
    // The client end was already destructed above, so only this end remains.
    ZetSocketDestruct(&pair.accepted);
}

TEST_F(SocketTest, PrecedenceMarksTypeOfServiceOnIpv4Only) {
    ZetSocket s;
    ASSERT_NE(ZetSocketConstructUdpAny(&s, AF_INET), nullptr);
    EXPECT_EQ(s.precedence, -1);
    EXPECT_EQ(ZetSocketSetPrecedence(&s, 46), ZET_SOCKET_STATUS_OK);
    int32_t tos = 0;
    ASSERT_EQ(ZetSocketGetPrecedence(&s, &tos), ZET_SOCKET_STATUS_OK);
    // The precedence goes into the upper six bits of the type of service byte: 46 << 2 = 184. The
    // getter returns the whole byte, not the 46 that was set.
    EXPECT_EQ(tos, 184);
    ZetSocketDestruct(&s);

    ZetSocket v6;
    ASSERT_NE(ZetSocketConstructUdpAny(&v6, AF_INET6), nullptr);
    EXPECT_EQ(ZetSocketSetPrecedence(&v6, 46), ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED);
    // The same call failed just before, so OK for a repeated value does not prove that the socket
    // carries the marking.
    EXPECT_EQ(ZetSocketSetPrecedence(&v6, 46), ZET_SOCKET_STATUS_OK) << "an equal request is not retried";
    ZetSocketDestruct(&v6);
    EXPECT_EQ(ZetSocketPrecedenceToTrafficType(56), 4u);
    EXPECT_EQ(ZetSocketPrecedenceToTrafficType(46), 0u);
}

TEST_F(SocketTest, DatagramsAndGatheredSends) {
    ZetSocket a, b;
    const ZetSocketAddress loopback = Loopback();
    ASSERT_NE(ZetSocketConstructUdpBound(&a, &loopback), nullptr);
    ASSERT_NE(ZetSocketConstructUdpBound(&b, &loopback), nullptr);
    ZetSocketAddress to;
    ASSERT_EQ(ZetSocketGetLocalAddress(&b, &to), ZET_SOCKET_STATUS_OK);
    // One entry more than a gathered send takes: 11 are refused before anything is sent, 10 go out
    // as a single datagram.
    ZetSocketBuffer parts[11] = {};
    for (auto &p : parts)
        p = {"ab", 2};
    // Starts at a value the call cannot leave by accident, so the zero below shows that a refused
    // send resets the count.
    ZetSizeT sent = 99;
    EXPECT_EQ(ZetSocketSendMsgTo(&a, parts, 11, 0, &sent, &to), ZET_SOCKET_STATUS_MESSAGE_TOO_BIG);
    EXPECT_EQ(sent, 0u);
    ASSERT_EQ(ZetSocketSendMsgTo(&a, parts, 10, 0, &sent, &to), ZET_SOCKET_STATUS_OK);
    // 10 entries of 2 bytes each.
    EXPECT_EQ(sent, 20u);
    char buffer[64];
    ZetSizeT received = 0;
    ZetSocketAddress from;
    ASSERT_EQ(ZetSocketReceiveFrom(&b, buffer, sizeof buffer, 0, &received, &from), ZET_SOCKET_STATUS_OK);
    // The received count bounds the string, since a datagram carries no terminator.
    EXPECT_EQ(std::string(buffer, received), "abababababababababab");
    ZetSocketAddress aAddress;
    ASSERT_EQ(ZetSocketGetLocalAddress(&a, &aAddress), ZET_SOCKET_STATUS_OK);
    EXPECT_TRUE(ZetSocketAddressEqual(&from, &aAddress));
    // Switched only after the first receive, which had to be able to wait for its datagram. The
    // queue is now empty, so the next receive returns at once and must reset the count from 20 to
    // 0.
    ASSERT_EQ(ZetSocketSetNonBlocking(&b), ZET_SOCKET_STATUS_OK);
    EXPECT_EQ(ZetSocketReceiveFrom(&b, buffer, sizeof buffer, 0, &received, &from), ZET_SOCKET_STATUS_WOULD_BLOCK);
    EXPECT_EQ(received, 0u);
    ZetSocketDestruct(&a);
    ZetSocketDestruct(&b);
}

TEST_F(SocketTest, BindConflictAndRefusedConnect) {
    ZetSocket server, other, client;
    const ZetSocketAddress loopback = Loopback();
    // The listener binds to port 0 and its real port is read back, which gives the second listener
    // a port that is certainly taken.
    ASSERT_NE(ZetSocketConstructTcpListen(&server, &loopback), nullptr);
    ZetSocketAddress bound;
    ASSERT_EQ(ZetSocketGetLocalAddress(&server, &bound), ZET_SOCKET_STATUS_OK);
    EXPECT_EQ(ZetSocketConstructTcpListen(&other, &bound), nullptr) << "port already in use";
    // Closing the listener turns the same port into one where nobody listens, which is what the
    // refused connect needs.
    ZetSocketDestruct(&server);
    ASSERT_NE(ZetSocketConstructTcp(&client, AF_INET), nullptr);
    EXPECT_EQ(ZetSocketConnect(&client, &bound), ZET_SOCKET_STATUS_CONNECTION_REFUSED);
    // Starts false, so a true result can only come from the getter.
    ZetBool noDelay = ZET_FALSE;
    // A value other than 0 and 1 that must still switch the option on.
    ASSERT_EQ(ZetSocketSetTcpNoDelay(&client, 0x101), ZET_SOCKET_STATUS_OK);
    ASSERT_EQ(ZetSocketGetTcpNoDelay(&client, &noDelay), ZET_SOCKET_STATUS_OK);
    EXPECT_TRUE(noDelay);
    int type = 0;
    ASSERT_EQ(ZetSocketGetType(&client, &type), ZET_SOCKET_STATUS_OK);
    EXPECT_EQ(type, SOCK_STREAM);
    ZetSocketDestruct(&client);
}

} // namespace
