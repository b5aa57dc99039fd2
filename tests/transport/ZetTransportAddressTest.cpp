/*
 * Checks the values that describe where a transport can connect: transport addresses, network
 * interfaces and hosts. An address may own a foundation text and plug-in data, so its ownership
 * tests use a test allocator and a small transport that copies and frees that data through its
 * table. Interfaces are pushed through the filter that turns them into addresses, and host texts
 * are parsed or resolved into a vector of socket addresses. A Construct call returns null on
 * failure, and no Destruct follows then.
 */
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetTransportAddress.h"
#include "ZetTransportTestSupport.h"

namespace {

ZetSocketAddress Ip(const char *text) {
    ZetSocketAddress a;
    EXPECT_NE(ZetSocketAddressConstructFromString(&a, text), nullptr) << text;
    return a;
}

std::string Text(const ZetTransportAddress *address) {
    char buffer[80];
    ZetTransportAddressGetAddressAsStr(address, buffer, sizeof(buffer));
    return buffer;
}

// A stacked-transport stand-in: every address carries an allocated int as
// plug-in data, copied and freed through the transport's entries.
struct DataTransport {
    // Must stay the first member: the table's entries get a ZetTransport pointer and cast it back
    // to the whole DataTransport. It holds the address of table in this same object, so a copied
    // DataTransport would still use the original's table.
    ZetTransport object = &table;
    ZetTransportPlugIn table{};
    ZetAllocator *allocator;
    bool failCopy = false;

    explicit DataTransport(ZetAllocator *a) : allocator(a) {
        table.typeName = "DATA";
        // Gives dst its own int with the same value, since sharing the pointer would make both
        // addresses free one block. For 42 in the source, make allocates a second block holding 42
        // and dst takes it over.
        table.copyPlugInData = [](ZetTransport *t, ZetTransportAddress *dst, const ZetTransportAddress *,
                                  void *data) -> ZetBool {
            auto *self = reinterpret_cast<DataTransport *>(t);
            if (self->failCopy)
                return ZET_FALSE;
            return ZetTransportAddressSetPlugInData(dst, self->make(*static_cast<int *>(data)));
        };
        // The size passed here must match the one make allocated, as the allocator is told the
        // block size on release.
        table.destructPlugInData = [](ZetTransport *t, ZetTransportAddress *, void *data) {
            ZetAllocatorDeallocate(reinterpret_cast<DataTransport *>(t)->allocator, data, sizeof(int));
        };
    }
    // Allocates plug-in data for an address. The caller gives the pointer to
    // ZetTransportAddressSetPlugInData, and from then on the address frees it through
    // destructPlugInData.
    int *make(int value) {
        auto *p = static_cast<int *>(ZetAllocatorAllocate(allocator, sizeof(int)));
        *p = value;
        return p;
    }
};

TEST(TransportAddress, DefaultHasOnlyThePortBounds) {
    ZetTransportAddress a;
    ASSERT_NE(ZetTransportAddressConstructDefault(&a, nullptr), nullptr);
    EXPECT_EQ(a.flags, 0x180u);
    EXPECT_EQ(a.minPort, 0);
    EXPECT_EQ(a.maxPort, 65535);
    EXPECT_STREQ(ZetTransportAddressStateToString(a.state), "valid");
    EXPECT_EQ(ZetTransportAddressGetSocketAddress(&a), nullptr);
    uint32_t value;
    EXPECT_FALSE(ZetTransportAddressGetPriority(&a, &value));
    EXPECT_EQ(Text(&a), "");
    ZetTransportAddressDestruct(&a);
}

TEST(TransportAddress, FromStringWithoutHook) {
    struct Case {
        const char *text;
        bool built;
        uint32_t flags;
        uint16_t port;
    };
    // With no transport there is nothing to resolve a name, so example.invalid fails while numeric
    // texts pass. Empty text is accepted and keeps the default flags 0x180; a parsed address adds
    // bit 0x1 and gives 0x181. The port is required here, unlike in the host texts further down,
    // and characters after it make the whole text fail.
    const Case cases[] = {
        {"", true, 0x180, 0},
        {"1.2.3.4:5", true, 0x181, 5},
        {"[::1]:7", true, 0x181, 7},
        {"example.invalid:5", false, 0, 0},
        {"1.2.3.4", false, 0, 0},
        {"1.2.3.4:5x", false, 0, 0},
    };
    for (const Case &c : cases) {
        ZetTransportAddress a;
        ZetTransportAddress *built = ZetTransportAddressConstructFromString(&a, nullptr, c.text, strlen(c.text));
        ASSERT_EQ(built != nullptr, c.built) << c.text;
        if (!built)
            continue;
        EXPECT_EQ(a.flags, c.flags) << c.text;
        EXPECT_EQ(a.socketAddress.port, c.port) << c.text;
        ZetTransportAddressDestruct(&a);
    }
}

// Fills many parts of a source, copies it, destroys the source and then reads the copy. With that
// order, memory still shared with the source would already be freed when the copy is read.
TEST(TransportAddress, CopyOwnsItsFoundationAndPlugInData) {
    ZetTestAllocator allocator;
    DataTransport transport(allocator);
    ZetTransportAddress source;
    const ZetSocketAddress ip = Ip("10.0.0.1:5000");
    ASSERT_NE(ZetTransportAddressConstructFromSocketAddress(&source, &transport.object, &ip), nullptr);
    ASSERT_TRUE(ZetTransportAddressSetFoundation(&source, "H1", allocator));
    ZetTransportAddressSetPlugInData(&source, transport.make(42));
    ZetTransportAddressSetPriority(&source, 2130706431u);
    ZetTransportAddressSetCandidateType(&source, ZET_TRANSPORT_ADDRESS_TYPE_HOST);
    ZetTransportAddressSetConnectionMode(&source, ZET_TRANSPORT_CONNECTION_MODE_PASSIVE);
    ZetTransportAddressSetRelatedAddress(&source, &ip);
    source.state = ZET_TRANSPORT_ADDRESS_STATE_PENDING;

    ZetTransportAddress copy;
    ASSERT_NE(ZetTransportAddressConstructCopy(&copy, &source), nullptr);
    EXPECT_EQ(copy.flags, source.flags);
    EXPECT_NE(ZetTransportAddressGetPlugInData(&copy), ZetTransportAddressGetPlugInData(&source));
    EXPECT_NE(ZetTransportAddressGetFoundation(&copy)->chars, source.foundation.chars);
    ZetTransportAddressDestruct(&source);

    EXPECT_EQ(*static_cast<int *>(ZetTransportAddressGetPlugInData(&copy)), 42);
    EXPECT_TRUE(ZetStringEqualCStr(ZetTransportAddressGetFoundation(&copy), "H1"));
    uint32_t value = 0;
    EXPECT_TRUE(ZetTransportAddressGetPriority(&copy, &value));
    EXPECT_EQ(value, 2130706431u);
    EXPECT_TRUE(ZetTransportAddressGetConnectionMode(&copy, &value));
    EXPECT_EQ(value, uint32_t(ZET_TRANSPORT_CONNECTION_MODE_PASSIVE));
    EXPECT_TRUE(ZetSocketAddressEqual(ZetTransportAddressGetRelatedAddress(&copy), &ip));
    EXPECT_EQ(copy.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_PENDING));
    EXPECT_EQ(Text(&copy), "10.0.0.1:5000");
    ZetTransportAddressDestruct(&copy);
}

// Makes a copy fail at two points, in the foundation text and in the plug-in data. Each failed
// ConstructCopy has to give back what it had already taken, because copy is not destructed after a
// null result.
TEST(TransportAddress, FailedCopiesLeaveNothingBehind) {
    ZetTestAllocator allocator;
    DataTransport transport(allocator);
    ZetTransportAddress source;
    ASSERT_NE(ZetTransportAddressConstructDefault(&source, &transport.object), nullptr);
    ASSERT_TRUE(ZetTransportAddressSetFoundation(&source, "F", allocator));
    ZetTransportAddressSetPlugInData(&source, transport.make(1));

    ZetTransportAddress copy;
    allocator.failNext(1); // the foundation's text
    EXPECT_EQ(ZetTransportAddressConstructCopy(&copy, &source), nullptr);
    // The allocator works again for this attempt, so the failure now comes from the transport's
    // copy entry, and a foundation text already copied must be released.
    transport.failCopy = true;
    EXPECT_EQ(ZetTransportAddressConstructCopy(&copy, &source), nullptr);
    EXPECT_EQ(allocator.liveBlocks(), 2u); // the source's own
    ZetTransportAddressDestruct(&source);
}

// Checks that a new value releases the one it replaces, both in the plug-in data and in the
// foundation, where the old and new text may come from different allocators.
TEST(TransportAddress, SetPlugInDataAndFoundationReplaceTheOldOnes) {
    ZetTestAllocator allocator;
    ZetTestAllocator other;
    DataTransport transport(allocator);
    ZetTransportAddress a;
    ASSERT_NE(ZetTransportAddressConstructDefault(&a, &transport.object), nullptr);
    ZetTransportAddressSetPlugInData(&a, transport.make(1));
    ZetTransportAddressSetPlugInData(&a, transport.make(2));
    EXPECT_EQ(allocator.liveBlocks(), 1u);
    ASSERT_TRUE(ZetTransportAddressSetFoundation(&a, "one", allocator));
    ASSERT_TRUE(ZetTransportAddressSetFoundation(&a, "two", allocator));
    // The text two has to go back to allocator while three is taken from other, which is why the
    // foundation text remembers its own allocator.
    ASSERT_TRUE(ZetTransportAddressSetFoundation(&a, "three", other));
    EXPECT_EQ(a.foundation.allocator, other.get());
    EXPECT_TRUE(ZetStringEqualCStr(&a.foundation, "three"));
    allocator.failNext(1);
    // A failed replacement does not bring back three: the foundation is gone and the getter
    // returns null. A caller who needs the old text must keep it elsewhere before the call.
    EXPECT_FALSE(ZetTransportAddressSetFoundation(&a, "four", allocator));
    EXPECT_EQ(ZetTransportAddressGetFoundation(&a), nullptr);
    ZetTransportAddressDestruct(&a);
}

// Shows the limit of the vector's Equal: it is true for two empty vectors, yet false for two
// vectors that each got the same address x. It cannot serve as a comparison of contents, so other
// tests read elements by index.
TEST(TransportAddress, VectorsAreEqualOnlyWhenBothEmpty) {
    ZetTestAllocator allocator;
    ZetVector_ZetTransportAddress a, b;
    ZetVector_ZetTransportAddressConstructDefault(&a, allocator);
    ZetVector_ZetTransportAddressConstructDefault(&b, allocator);
    EXPECT_TRUE(ZetVector_ZetTransportAddressEqual(&a, &b));
    ZetTransportAddress x;
    const ZetSocketAddress ip = Ip("1.2.3.4:5");
    ZetTransportAddressConstructFromSocketAddress(&x, nullptr, &ip);
    ASSERT_TRUE(ZetVector_ZetTransportAddressPushBack(&a, &x));
    ASSERT_TRUE(ZetVector_ZetTransportAddressPushBack(&b, &x));
    EXPECT_FALSE(ZetVector_ZetTransportAddressEqual(&a, &b));
    ZetTransportAddressDestruct(&x);
    ZetVector_ZetTransportAddressDestruct(&a);
    ZetVector_ZetTransportAddressDestruct(&b);
}

TEST(TransportAddress, CandidateTexts) {
    for (uint32_t mode = 0; mode <= 4; ++mode) {
        const char *text = ZetTransportConnectionModeToString(mode);
        uint32_t back = 99;
        EXPECT_EQ(ZetTransportConnectionModeFromString(text, &back) != 0, mode >= 1 && mode <= 3) << text;
        if (mode >= 1 && mode <= 3) {
            EXPECT_EQ(back, mode);
        }
    }
    EXPECT_STREQ(ZetTransportConnectionModeToString(0), "xxx-invalid-transport-connection-mode");
    EXPECT_STREQ(ZetTransportAddressTypeToString(2), "srflx");
    EXPECT_STREQ(ZetTransportAddressTypeToString(5), "xxx-invalid-transport-address-type");
    EXPECT_STREQ(ZetTransportAddressStateToString(4), "duplicate");
    EXPECT_STREQ(ZetTransportAddressStateToString(0), "xxx-invalid-transport-address-state");
    uint32_t type = 0;
    EXPECT_TRUE(ZetTransportAddressTypeFromString("relay", &type));
    EXPECT_EQ(type, 4u);
    EXPECT_FALSE(ZetTransportAddressTypeFromString("Relay", &type));
    EXPECT_FALSE(ZetTransportConnectionModeFromString("ACT", &type));
}

TEST(TransportAddress, CopyWithPortKeepsFamilyAddressAndScope) {
    ZetSocketAddress v6 = Ip("[fe80::1]:9");
    v6.scopeId = 3;
    ZetSocketAddress out;
    // Fills the target with a pattern, so a field that the copy leaves unwritten shows up as 0xAB
    // bytes instead of a lucky zero.
    memset(&out, 0xAB, sizeof(out));
    ZetSocketAddressCopyWithPort(&out, &v6, 77);
    EXPECT_EQ(out.family, uint32_t(AF_INET6));
    EXPECT_EQ(memcmp(out.address, v6.address, 16), 0);
    EXPECT_EQ(out.scopeId, 3u);
    EXPECT_EQ(out.port, 77);
}

// ---- Interfaces ----

struct InterfaceRow {
    const char *name;
    bool up;
    bool loopback;
    const char *address; // null: no address
};

TEST(NetworkInterface, OnlyUpNonLoopbackInterfacesBecomeAddresses) {
    ZetTestAllocator allocator;
    const InterfaceRow rows[] = {
        {"lo", true, true, "127.0.0.1:0"},      {"eth0", true, false, "192.168.1.5:0"},
        {"eth1", false, false, "10.0.0.9:0"},   {"wlan0", false, false, nullptr},
        {"eth0", true, false, "[2001:db8::5]:0"}, {"tun0", true, false, "0.0.0.0:0"},
    };
    ZetVector_ZetNetworkInterface interfaces;
    ZetVector_ZetNetworkInterfaceConstructDefault(&interfaces, allocator);
    for (const InterfaceRow &row : rows) {
        ZetNetworkInterface item;
        const uint8_t mac[] = {1, 2, 3, 4, 5, 6};
        if (row.address != nullptr) {
            const ZetSocketAddress ip = Ip(row.address);
            ASSERT_NE(ZetNetworkInterfaceConstruct(&item, row.name, row.up, row.loopback, ZET_FALSE, &ip, mac, 6,
                                                   allocator),
                      nullptr);
        } else {
            ASSERT_NE(ZetNetworkInterfaceConstructNoAddress(&item, row.name, mac, 6, allocator), nullptr);
        }
        ASSERT_TRUE(ZetVector_ZetNetworkInterfacePushBack(&interfaces, &item));
        ZetNetworkInterfaceDestruct(&item);
    }
    // An unspecified address gives the no-address form, whose flags are 0.
    EXPECT_EQ(ZetVector_ZetNetworkInterfaceAt(&interfaces, 5)->flags, 0u);

    ZetVector_ZetTransportAddress addresses;
    ZetVector_ZetTransportAddressConstructDefault(&addresses, allocator);
    ASSERT_TRUE(ZetTransportAddressBuildVectorFromNetworkInterfaces(&addresses, &interfaces, nullptr));
    ASSERT_EQ(ZetVector_ZetTransportAddressSize(&addresses), 2u);
    EXPECT_EQ(Text(ZetVector_ZetTransportAddressAt(&addresses, 0)), "192.168.1.5:0");
    EXPECT_EQ(Text(ZetVector_ZetTransportAddressAt(&addresses, 1)), "[2001:db8::5]:0");

    allocator.failNext(1); // the reserve for a second round
    // The vector still held two addresses from the first call. A failed build leaves it empty, so
    // a caller must not count on the earlier contents.
    EXPECT_FALSE(ZetTransportAddressBuildVectorFromNetworkInterfaces(&addresses, &interfaces, nullptr));
    EXPECT_EQ(ZetVector_ZetTransportAddressSize(&addresses), 0u);

    ZetVector_ZetTransportAddressDestruct(&addresses);
    ZetVector_ZetNetworkInterfaceDestruct(&interfaces);
}

TEST(NetworkInterface, ConstructionRulesAndEquality) {
    ZetTestAllocator allocator;
    ZetNetworkInterface a, b;
    const ZetSocketAddress withPort = Ip("10.0.0.1:5");
    // Port 5 makes this fail, since an interface address carries no port. The null result leaves a
    // unconstructed, so the next Construct may use it without a Destruct.
    EXPECT_EQ(ZetNetworkInterfaceConstruct(&a, "eth0", ZET_TRUE, ZET_FALSE, ZET_FALSE, &withPort, nullptr, 0,
                                           allocator),
              nullptr);
    const ZetSocketAddress ip = Ip("10.0.0.1:0");
    const uint8_t longMac[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_NE(ZetNetworkInterfaceConstruct(&a, "eth0", ZET_TRUE, ZET_TRUE, ZET_TRUE, &ip, longMac, 10, allocator),
              nullptr);
    // Up is 1, loopback is 2 and the third flag is 4, which makes 7 with all three passed as true.
    EXPECT_EQ(a.flags, 0x7u);
    // Ten bytes were given and eight are kept; a longer hardware address is cut instead of
    // refused.
    EXPECT_EQ(a.hardwareAddressLength, 8u);
    ASSERT_NE(ZetNetworkInterfaceConstructCopy(&b, &a), nullptr);
    EXPECT_TRUE(ZetNetworkInterfaceEqual(&a, &b));
    // Index 7 is the last kept byte, so the comparison has to cover the full length of eight to
    // see the change.
    b.hardwareAddress[7] = 0;
    EXPECT_FALSE(ZetNetworkInterfaceEqual(&a, &b));
    ZetNetworkInterfaceDestruct(&b);
    ZetNetworkInterfaceDestruct(&a);
}

// A hand-built getifaddrs list: the enumeration's grouping and filtering.
TEST(NetworkInterface, SystemListGroupsEntriesByName) {
    ZetTestAllocator allocator;
    sockaddr_in lo{}, eth{}, down{};
    lo.sin_family = eth.sin_family = down.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The byte pairs C0, A8, 01 and 05 are 192.168.1.5. The port set next has to vanish, as the
    // expected text ends in port 0.
    eth.sin_addr.s_addr = htonl(0xC0A80105);
    eth.sin_port = htons(99);
    down.sin_addr.s_addr = htonl(0x0A000001);
    sockaddr_in6 eth6{};
    eth6.sin6_family = AF_INET6;
    eth6.sin6_addr.s6_addr[0] = 0x20;
    eth6.sin6_addr.s6_addr[15] = 5;
    char loName[] = "lo", ethName[] = "eth0", downName[] = "eth1";
    // Both bits are needed for an interface to count as up: eth1 has IFF_UP alone and comes out
    // with flags 0.
    const unsigned running = IFF_UP | IFF_RUNNING;
    ifaddrs e[5]{};
    e[0] = {&e[1], loName, running | IFF_LOOPBACK, reinterpret_cast<sockaddr *>(&lo), nullptr, {}, nullptr};
    e[1] = {&e[2], ethName, running, reinterpret_cast<sockaddr *>(&eth), nullptr, {}, nullptr};
    e[2] = {&e[3], downName, IFF_UP, reinterpret_cast<sockaddr *>(&down), nullptr, {}, nullptr};
    e[3] = {&e[4], ethName, running, reinterpret_cast<sockaddr *>(&eth6), nullptr, {}, nullptr};
    e[4] = {nullptr, downName, IFF_UP, nullptr, nullptr, {}, nullptr};

    ZetVector_ZetNetworkInterface list;
    ZetVector_ZetNetworkInterfaceConstructDefault(&list, allocator);
    ASSERT_TRUE(ZetNetworkInterfaceGetInterfacesFromList(&list, e, allocator));
    // Five entries make four interfaces: one for lo, two for the two addresses of eth0, and one
    // for eth1, whose two entries join in a single item without an address because it is not
    // running. The second eth0 entry stands after eth1 in the list and is brought forward to the
    // first.
    ASSERT_EQ(ZetVector_ZetNetworkInterfaceSize(&list), 4u);
    struct Expect {
        const char *name;
        uint32_t flags;
        const char *address;
    };
    const Expect expected[] = {{"lo", 3, "127.0.0.1:0"},
                               {"eth0", 1, "192.168.1.5:0"},
                               {"eth0", 1, "[2000::5]:0"},
                               {"eth1", 0, "0.0.0.0:0"}};
    for (ZetSizeT i = 0; i < 4; ++i) {
        const ZetNetworkInterface *item = ZetVector_ZetNetworkInterfaceAt(&list, i);
        char text[64];
        ZetSocketAddressGetAddressAsStr(&item->address, text, sizeof(text));
        EXPECT_STREQ(ZetStringCStr(&item->name), expected[i].name) << i;
        EXPECT_EQ(item->flags, expected[i].flags) << i;
        EXPECT_STREQ(text, expected[i].address) << i;
    }
    ZetVector_ZetNetworkInterfaceDestruct(&list);
}

TEST(NetworkInterface, SystemEnumerationFindsLoopback) {
    ZetTestAllocator allocator;
    ZetVector_ZetNetworkInterface list;
    ZetVector_ZetNetworkInterfaceConstructDefault(&list, allocator);
    ASSERT_TRUE(ZetNetworkInterfaceGetInterfaces(&list, allocator));
    bool loopback = false;
    for (const ZetNetworkInterface *i = list.begin; i != list.end; ++i)
        loopback = loopback || (i->flags & ZET_NETWORK_INTERFACE_LOOPBACK) != 0;
    EXPECT_TRUE(loopback);
    ZetVector_ZetNetworkInterfaceDestruct(&list);
}

// ---- Hosts ----

TEST(Host, ParsesNumericTextsWithoutLookup) {
    ZetTestAllocator allocator;
    struct Case {
        const char *text;
        const char *expected; // null: no host
    };
    // A host text may leave out its port, which then becomes 0. When a port is present it must be
    // plain decimal digits up to 65535, so the hexadecimal form, the sign, the empty port, the
    // trailing x and 65536, one past the 16-bit range, are all refused.
    const Case cases[] = {
        {"1.2.3.4:5060", "1.2.3.4:5060"},
        {"1.2.3.4", "1.2.3.4:0"},
        {"[::1]:443", "[::1]:443"},
        {"localhost:5060x", nullptr},
        {"localhost:0x10", nullptr},
        {"localhost:", nullptr},
        {"localhost:-1", nullptr},
        {"localhost:65536", nullptr},
    };
    for (const Case &c : cases) {
        ZetHost host;
        ZetHost *built = ZetHostConstructFromString(&host, c.text, allocator);
        ASSERT_EQ(built != nullptr, c.expected != nullptr) << c.text;
        if (built == nullptr)
            continue;
        ASSERT_EQ(ZetVector_ZetSocketAddressSize(&host), 1u) << c.text;
        char text[64];
        ZetSocketAddressGetAddressAsStr(ZetVector_ZetSocketAddressAt(&host, 0), text, sizeof(text));
        EXPECT_STREQ(text, c.expected);
        ZetHostDestruct(&host);
    }
}

TEST(Host, ResolvesNamesWithDecimalPorts) {
    ZetLogCapture log;
    ZetTransportModuleUp module;
    ZetTestAllocator allocator;
    struct Case {
        const char *text;
        uint16_t port;
    };
    // The port is read as decimal even with a leading zero: 010 gives 10, not the octal 8. A
    // missing port gives 0, and 65535 is the highest value accepted.
    for (const Case &c : {Case{"localhost:010", 10}, Case{"localhost", 0}, Case{"localhost:65535", 65535}}) {
        ZetHost host;
        ASSERT_NE(ZetHostConstructFromString(&host, c.text, allocator), nullptr) << c.text;
        ASSERT_GE(ZetVector_ZetSocketAddressSize(&host), 1u) << c.text;
        for (const ZetSocketAddress *a = host.begin; a != host.end; ++a) {
            EXPECT_TRUE(ZetSocketAddressIsLoopback(a)) << c.text;
            EXPECT_EQ(a->port, c.port) << c.text;
        }
        ZetHostDestruct(&host);
    }
    ZetHost host;
    // The invalid top-level domain is reserved for names that do not resolve, so this lookup fails
    // without depending on a real host.
    EXPECT_EQ(ZetHostConstruct(&host, "name.invalid", 80, AF_INET, allocator), nullptr);
    bool logged = false;
    for (const std::string &line : log.lines())
        logged = logged || (line.rfind("ERROR|", 0) == 0 && line.find("ZetHostConstruct failed. (") != std::string::npos &&
                            line.find("name: name.invalid family: IPv4 (2)") != std::string::npos);
    EXPECT_TRUE(logged);
}

// The client's own endpoint is the same address that the accepted side sees as its peer, so the
// two hosts must hold one equal address each.
TEST(Host, SocketEndpointsAsHosts) {
    ZetTestAllocator allocator;
    ZetSocketPair pair;
    ASSERT_EQ(ZetSocketConstructPair(&pair), ZET_SOCKET_STATUS_OK);
    ZetHost local, remote;
    ZetVector_ZetSocketAddressConstructDefault(&local, allocator);
    ZetVector_ZetSocketAddressConstructDefault(&remote, allocator);
    // An old entry in the vector has to be replaced, not added to: the size afterwards is 1.
    ZetSocketAddress stale = Ip("9.9.9.9:9");
    ZetVector_ZetSocketAddressPushBack(&local, &stale);
    ASSERT_EQ(ZetSocketGetLocalHost(&pair.client, &local), ZET_SOCKET_STATUS_OK);
    ASSERT_EQ(ZetSocketGetRemoteHost(&pair.accepted, &remote), ZET_SOCKET_STATUS_OK);
    ASSERT_EQ(ZetVector_ZetSocketAddressSize(&local), 1u);
    ASSERT_EQ(ZetVector_ZetSocketAddressSize(&remote), 1u);
    EXPECT_TRUE(ZetSocketAddressEqual(local.begin, remote.begin));
    ZetHostDestruct(&local);
    ZetHostDestruct(&remote);
    ZetSocketDestruct(&pair.client);
    ZetSocketDestruct(&pair.accepted);
}

} // namespace
