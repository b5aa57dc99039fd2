// Name resolution through getaddrinfo, the interface list through getifaddrs,
// and a socket's endpoints as hosts. Resolution blocks the calling thread.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>

#include <cstring>

#include "Os/ZetCString.h"

#include "transport/ZetTransportAddress.h"
#include "transport/ZetTransportLog.h"

namespace {

// Turns names, address strings and socket endpoints into hosts, which are vectors of socket
// addresses, and turns the system's flat list of interface entries into interface records. A
// string is first tried as a numeric address and goes to the resolver only when that fails. The
// interface half groups entries by name, sums up each group, then emits records from the summary.
// Results go into storage supplied by the caller, and a construct function that returns null
// leaves nothing for the caller to destruct.
const char *FamilyName(uint32_t family) {
    return family == AF_INET ? "IPv4" : family == AF_INET6 ? "IPv6" : "unknown";
}

// Decimal digits only, at most 65535 (no sign, no octal or hex forms).
bool ParsePort(const char *text, uint16_t *port) {
    // Text that ends in its separator, such as "proxy:", is refused here instead of being read as
    // port 0.
    if (*text == '\0')
        return false;
    uint32_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // Checking the range after each digit keeps value at 65535 or less before the next
        // multiplication, so it cannot overflow. For "65536" the last step is 6553 * 10 + 6 =
        // 65536, which is refused. Leading zeros pass: "0080" gives 80.
        value = value * 10 + uint32_t(*p - '0');
        if (value > 65535)
            return false;
    }
    *port = uint16_t(value);
    return true;
}

// Expects raw storage and constructs the vector itself. If the push fails it destructs the vector
// again, so null means there is nothing to clean up.
ZetHost *HostWithOneAddress(ZetHost *host, const ZetSocketAddress *address, ZetAllocator *allocator) {
    ZetVector_ZetSocketAddressConstructDefault(host, allocator);
    if (!ZetVector_ZetSocketAddressPushBack(host, address)) {
        ZetHostDestruct(host);
        return nullptr;
    }
    return host;
}

// Unlike HostWithOneAddress, this needs a host that is already constructed. The old addresses are
// dropped before the push, so they are lost even when memory runs out.
ZetSocketStatus SetOneAddress(ZetHost *host, const ZetSocketAddress *address) {
    ZetVector_ZetSocketAddressClear(host);
    return ZetVector_ZetSocketAddressPushBack(host, address) ? ZET_SOCKET_STATUS_OK
                                                             : ZET_SOCKET_STATUS_NOT_ENOUGH_MEMORY;
}

} // namespace

// A family of 0 asks for both IPv4 and IPv6. The host is constructed only after the lookup
// succeeds, and the addresses keep the resolver's order.
ZetHost *ZetHostConstruct(ZetHost *host, const char *name, uint16_t port, uint32_t family, ZetAllocator *allocator) {
    char portText[8];
    if (ZetSNPrintf(portText, sizeof(portText), "%d", int(port)) >= 6) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "ZetHostConstruct failed. Invalid port.");
        return nullptr;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family == 0 ? AF_UNSPEC : int(family);
    // With no family given, AI_ADDRCONFIG leaves out address families for which this machine has
    // no configured address. A caller that names a family gets it regardless.
    hints.ai_flags = family == 0 ? AI_ADDRCONFIG : 0;
    // One result per address: without a socket type the system repeats each
    // address for every type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *results = nullptr;
    // Passing the port as text makes getaddrinfo write it into every returned address, so it need
    // not be set afterwards.
    const int error = getaddrinfo(name, portText, &hints, &results);
    if (error != 0) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "ZetHostConstruct failed. (%s) name: %s family: %s (%d)",
                      gai_strerror(error), name, FamilyName(family), int(family));
        return nullptr;
    }
    ZetVector_ZetSocketAddressConstructDefault(host, allocator);
    // The log level is looked up once, so that addresses are not formatted to text when nobody
    // would see them.
    const ZetBool info = ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, gZetTransportLogCategory);
    for (const struct addrinfo *r = results; r != nullptr; r = r->ai_next) {
        ZetSocketAddress address;
        // An address that cannot be converted is skipped and is not an error, so a successful
        // result can hold fewer addresses than the resolver gave, or none.
        if (ZetSocketAddressConstructFromSockaddr(&address, r->ai_addr) == nullptr)
            continue;
        if (!ZetVector_ZetSocketAddressPushBack(host, &address)) {
            freeaddrinfo(results);
            ZetHostDestruct(host);
            return nullptr;
        }
        if (info) {
            char text[64];
            ZetSocketAddressGetAddressAsStr(&address, text, sizeof(text));
            ZET_LOG_INFO(gZetTransportLogCategory, "ZetHostConstruct: %s -> %s", name, text);
        }
    }
    freeaddrinfo(results);
    return host;
}

ZetHost *ZetHostConstructFromString(ZetHost *host, const char *text, ZetAllocator *allocator) {
    // The search for the port separator starts at the closing bracket, because an IPv6 address has
    // colons of its own. In "[::1]:80" it finds the colon before 80, and in "[::1]" it finds none.
    const char *bracket = strchr(text, ']');
    const char *separator = strchr(bracket != nullptr ? bracket : text, ':');
    ZetSocketAddress numeric;
    if (separator == nullptr) {
        ZetString completed;
        if (ZetStringConstructCStr(&completed, text, allocator) == nullptr ||
            ZetStringAppendCStr(&completed, ":0") == nullptr) {
            ZetStringDestruct(&completed);
            return nullptr;
        }
        // The outcome is kept in a variable so the temporary string can be freed once, ahead of
        // both returns.
        const bool isNumeric = ZetSocketAddressConstructFromString(&numeric, ZetStringCStr(&completed)) != nullptr;
        ZetStringDestruct(&completed);
        if (isNumeric)
            return HostWithOneAddress(host, &numeric, allocator);
        return ZetHostConstruct(host, text, 0, 0, allocator);
    }
    if (ZetSocketAddressConstructFromString(&numeric, text) != nullptr)
        return HostWithOneAddress(host, &numeric, allocator);
    uint16_t port = 0;
    // The text was not numeric, so it must be a name and a port. "proxy:8080" splits into "proxy"
    // and 8080; a bad port fails before any lookup is made.
    if (!ParsePort(separator + 1, &port))
        return nullptr;
    ZetString name;
    if (ZetStringConstructRange(&name, text, separator, allocator) == nullptr)
        return nullptr;
    // The name must outlive the lookup, so the result is held until the temporary string has been
    // freed.
    ZetHost *result = ZetHostConstruct(host, ZetStringCStr(&name), port, 0, allocator);
    ZetStringDestruct(&name);
    return result;
}

void ZetHostDestruct(ZetHost *host) {
    ZetVector_ZetSocketAddressDestruct(host);
}

// If the socket query fails, its status is returned and the host keeps its previous addresses.
ZetSocketStatus ZetSocketGetLocalHost(ZetSocket *socket, ZetHost *host) {
    ZetSocketAddress address;
    const ZetSocketStatus status = ZetSocketGetLocalAddress(socket, &address);
    return status != ZET_SOCKET_STATUS_OK ? status : SetOneAddress(host, &address);
}

ZetSocketStatus ZetSocketGetRemoteHost(ZetSocket *socket, ZetHost *host) {
    ZetSocketAddress address;
    const ZetSocketStatus status = ZetSocketGetRemoteAddress(socket, &address);
    return status != ZET_SOCKET_STATUS_OK ? status : SetOneAddress(host, &address);
}

// ---- Interfaces ----

namespace {

bool IsIp(const struct ifaddrs *entry) {
    // getifaddrs may report an entry with no address at all, so the pointer is tested before the
    // family is read.
    return entry->ifa_addr != nullptr &&
           (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6);
}

// An entry without a name matches nothing, not even itself, so the grouping code must start from a
// named entry.
bool SameName(const struct ifaddrs *a, const struct ifaddrs *b) {
    return a->ifa_name != nullptr && b->ifa_name != nullptr && strcmp(a->ifa_name, b->ifa_name) == 0;
}

// What one interface name gathers over all its entries.
struct InterfaceSummary {
    unsigned int flags = 0;
    // Points into the ifaddrs list and is not a copy, so the summary must not be used after the
    // list is freed.
    const uint8_t *hardwareAddress = nullptr;
    uint32_t hardwareAddressLength = 0;
    bool hasAddress = false;
};

// Scanning forward from first is enough, because the caller passes the earliest entry with that
// name.
InterfaceSummary Summarise(const struct ifaddrs *first) {
    InterfaceSummary summary;
    for (const struct ifaddrs *e = first; e != nullptr; e = e->ifa_next) {
        if (!SameName(e, first))
            continue;
        summary.flags |= e->ifa_flags;
        // On Linux the hardware address comes in a separate AF_PACKET entry, not beside the IP
        // addresses, which is why the whole group is read before any record is built.
        if (e->ifa_addr != nullptr && e->ifa_addr->sa_family == AF_PACKET) {
            const auto *link = reinterpret_cast<const struct sockaddr_ll *>(e->ifa_addr);
            summary.hardwareAddress = link->sll_addr;
            summary.hardwareAddressLength = link->sll_halen;
        }
        summary.hasAddress = summary.hasAddress || IsIp(e);
    }
    return summary;
}

bool HostPosixAppend(ZetVector_ZetNetworkInterface *interfaces, ZetNetworkInterface *item) {
    const bool added = ZetVector_ZetNetworkInterfacePushBack(interfaces, item);
    // The item is destructed whether or not the push worked, so callers have no cleanup of their
    // own.
    ZetNetworkInterfaceDestruct(item);
    return added;
}

// One record per IP address of a running interface, one without address otherwise.
bool AppendInterface(ZetVector_ZetNetworkInterface *interfaces, const struct ifaddrs *first,
                     ZetAllocator *allocator) {
    const InterfaceSummary s = Summarise(first);
    ZetNetworkInterface item;
    // An interface that is down or not running gets a single record without address, even if IP
    // addresses are still assigned to it.
    if (!(s.flags & IFF_UP) || !(s.flags & IFF_RUNNING) || !s.hasAddress) {
        return ZetNetworkInterfaceConstructNoAddress(&item, first->ifa_name, s.hardwareAddress,
                                                     s.hardwareAddressLength, allocator) != nullptr &&
               HostPosixAppend(interfaces, &item);
    }
    for (const struct ifaddrs *e = first; e != nullptr; e = e->ifa_next) {
        if (!SameName(e, first) || !IsIp(e))
            continue;
        ZetSocketAddress address;
        if (ZetSocketAddressConstructFromSockaddr(&address, e->ifa_addr) == nullptr)
            continue;
        // ZetNetworkInterfaceConstruct refuses an address with a port, so it is cleared first.
        address.port = 0;
        if (ZetNetworkInterfaceConstruct(&item, first->ifa_name, ZET_TRUE, (s.flags & IFF_LOOPBACK) != 0, ZET_FALSE,
                                         &address, s.hardwareAddress, s.hardwareAddressLength,
                                         allocator) == nullptr ||
            !HostPosixAppend(interfaces, &item))
            return false;
    }
    return true;
}

} // namespace

// Records follow the order in which each name first appears. Entries eth0, lo, eth0 give the eth0
// records first, then those of lo.
ZetBool ZetNetworkInterfaceGetInterfacesFromList(ZetVector_ZetNetworkInterface *interfaces,
                                                 const struct ifaddrs *list, ZetAllocator *allocator) {
    ZetVector_ZetNetworkInterfaceClear(interfaces);
    for (const struct ifaddrs *e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_name == nullptr)
            continue;
        bool seen = false;
        // Looks back through the list for the same name, since the first entry has already emitted
        // records for the whole group.
        for (const struct ifaddrs *earlier = list; earlier != e && !seen; earlier = earlier->ifa_next)
            seen = SameName(earlier, e);
        if (seen)
            continue;
        if (!AppendInterface(interfaces, e, allocator)) {
            // Drops the records gathered so far, so a failure does not pass for a short but
            // complete list.
            ZetVector_ZetNetworkInterfaceClear(interfaces);
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

ZetBool ZetNetworkInterfaceGetInterfaces(ZetVector_ZetNetworkInterface *interfaces, ZetAllocator *allocator) {
    ZetVector_ZetNetworkInterfaceClear(interfaces);
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return ZET_FALSE;
    const ZetBool result = ZetNetworkInterfaceGetInterfacesFromList(interfaces, list, allocator);
    // Freed only after the records are built, as the summaries point into this list.
    freeifaddrs(list);
    return result;
}
