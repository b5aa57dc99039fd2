// Transport addresses, hosts and the local interface list. A transport address
// is an endpoint as its transport sees it: optional IP endpoint, ICE candidate
// attributes, the transport's private data (owned through the transport's copy
// and destruct entries) and the local port range. All are plain values for
// one thread at a time; ZetHostConstruct blocks in name resolution.
#pragma once

#include <cstring>

struct ifaddrs;

#include "Os/ZetString.h"
#include "Os/ZetVector.h"
#include "transport/ZetTransport.h"

// Presence flags.
#define ZET_TRANSPORT_ADDRESS_SOCKET_ADDRESS 0x1u
#define ZET_TRANSPORT_ADDRESS_CONNECTION_MODE 0x2u
#define ZET_TRANSPORT_ADDRESS_FOUNDATION 0x4u
#define ZET_TRANSPORT_ADDRESS_PRIORITY 0x8u
#define ZET_TRANSPORT_ADDRESS_CANDIDATE_TYPE 0x10u
#define ZET_TRANSPORT_ADDRESS_RELATED_ADDRESS 0x20u
#define ZET_TRANSPORT_ADDRESS_PLUGIN_DATA 0x40u
#define ZET_TRANSPORT_ADDRESS_MIN_PORT 0x80u
#define ZET_TRANSPORT_ADDRESS_MAX_PORT 0x100u
#define ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE 0x200u // set and cleared by ICE alone

enum {
    ZET_TRANSPORT_CONNECTION_MODE_ACTIVE = 1,
    ZET_TRANSPORT_CONNECTION_MODE_PASSIVE = 2,
    ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN = 3,
};
enum {
    ZET_TRANSPORT_ADDRESS_TYPE_HOST = 1,
    ZET_TRANSPORT_ADDRESS_TYPE_SERVER_REFLEXIVE = 2,
    ZET_TRANSPORT_ADDRESS_TYPE_PEER_REFLEXIVE = 3,
    ZET_TRANSPORT_ADDRESS_TYPE_RELAYED = 4,
};
enum {
    ZET_TRANSPORT_ADDRESS_STATE_VALID = 1,
    ZET_TRANSPORT_ADDRESS_STATE_PENDING = 2,
    ZET_TRANSPORT_ADDRESS_STATE_INVALID = 3,
    ZET_TRANSPORT_ADDRESS_STATE_DUPLICATE = 4,
};

// Caller-provided storage; copied only through ZetTransportAddressConstructCopy.
typedef struct ZetTransportAddress {
    ZetTransport *transport;
    ZetSocketAddress socketAddress;
    uint32_t connectionMode;
    ZetString foundation;
    uint32_t priority;
    uint32_t candidateType;
    ZetSocketAddress relatedAddress;
    void *plugInData;
    uint32_t state; // always present, valid on construction
    uint16_t minPort;
    uint16_t maxPort;
    uint32_t flags; // ZET_TRANSPORT_ADDRESS_* presence bits
} ZetTransportAddress;

// The result of a name resolution: a vector of socket addresses.
template <> struct ZetElementTraits<ZetSocketAddress> {
    static bool copy(ZetSocketAddress *dst, const ZetSocketAddress *src) {
        *dst = *src;
        return true;
    }
    static void destroy(ZetSocketAddress *) {}
    static bool assign(ZetSocketAddress *dst, const ZetSocketAddress *src) { return copy(dst, src); }
    static bool equal(const ZetSocketAddress *a, const ZetSocketAddress *b) { return ZetSocketAddressEqual(a, b); }
    static bool less(const ZetSocketAddress *a, const ZetSocketAddress *b) {
        return std::memcmp(a, b, sizeof(ZetSocketAddress)) < 0;
    }
};
ZET_DECLARE_VECTOR(ZetSocketAddress);

typedef struct ZetHost : ZetVector_ZetSocketAddress {
} ZetHost;

#define ZET_NETWORK_INTERFACE_UP 0x1u       // up and addressed
#define ZET_NETWORK_INTERFACE_LOOPBACK 0x2u
#define ZET_NETWORK_INTERFACE_THIRD_FLAG 0x4u // always 0 here
#define ZET_NETWORK_INTERFACE_HARDWARE_ADDRESS_SIZE 8u

typedef struct ZetNetworkInterface {
    ZetString name;
    uint32_t flags;
    ZetSocketAddress address; // port 0; IPv4 zero without an address
    uint8_t hardwareAddress[ZET_NETWORK_INTERFACE_HARDWARE_ADDRESS_SIZE];
    uint32_t hardwareAddressLength;
} ZetNetworkInterface;

// Transport address.
ZetTransportAddress *ZetTransportAddressConstructDefault(ZetTransportAddress *address, ZetTransport *transport);
ZetTransportAddress *ZetTransportAddressConstructFromSocketAddress(ZetTransportAddress *address,
                                                                   ZetTransport *transport,
                                                                   const ZetSocketAddress *socketAddress);
ZetTransportAddress *ZetTransportAddressConstructFromString(ZetTransportAddress *address, ZetTransport *transport,
                                                            const char *text, ZetSizeT length);
ZetTransportAddress *ZetTransportAddressConstructCopy(ZetTransportAddress *destination,
                                                      const ZetTransportAddress *source);
void ZetTransportAddressDestruct(ZetTransportAddress *address);
// Copies into a temporary first, so a failure leaves the destination unchanged.
ZetTransportAddress *ZetTransportAddressAssign(ZetTransportAddress *destination, const ZetTransportAddress *source);
// Transport addresses have no equality: always false.
ZetBool ZetTransportAddressEqual(const ZetTransportAddress *a, const ZetTransportAddress *b);

// Optional fields: getters give null or false when the presence bit is clear.
const ZetSocketAddress *ZetTransportAddressGetSocketAddress(const ZetTransportAddress *address);
void ZetTransportAddressSetSocketAddress(ZetTransportAddress *address, const ZetSocketAddress *socketAddress);
ZetBool ZetTransportAddressGetConnectionMode(const ZetTransportAddress *address, uint32_t *mode);
void ZetTransportAddressSetConnectionMode(ZetTransportAddress *address, uint32_t mode);
const ZetString *ZetTransportAddressGetFoundation(const ZetTransportAddress *address);
ZetBool ZetTransportAddressSetFoundation(ZetTransportAddress *address, const char *text, ZetAllocator *allocator);
ZetBool ZetTransportAddressGetPriority(const ZetTransportAddress *address, uint32_t *priority);
void ZetTransportAddressSetPriority(ZetTransportAddress *address, uint32_t priority);
ZetBool ZetTransportAddressGetCandidateType(const ZetTransportAddress *address, uint32_t *type);
void ZetTransportAddressSetCandidateType(ZetTransportAddress *address, uint32_t type);
const ZetSocketAddress *ZetTransportAddressGetRelatedAddress(const ZetTransportAddress *address);
ZetBool ZetTransportAddressSetRelatedAddress(ZetTransportAddress *address, const ZetSocketAddress *socketAddress);
void *ZetTransportAddressGetPlugInData(const ZetTransportAddress *address);
// Destructs the old data through the transport when present; always true.
ZetBool ZetTransportAddressSetPlugInData(ZetTransportAddress *address, void *data);
ZetBool ZetTransportAddressGetMinPort(const ZetTransportAddress *address, uint16_t *port);
void ZetTransportAddressSetMinPort(ZetTransportAddress *address, uint16_t port);
ZetBool ZetTransportAddressGetMaxPort(const ZetTransportAddress *address, uint16_t *port);
void ZetTransportAddressSetMaxPort(ZetTransportAddress *address, uint16_t port);
// The transport's text, else the socket address's, else "" and 0.
ZetSizeT ZetTransportAddressGetAddressAsStr(const ZetTransportAddress *address, char *buffer, ZetSizeT size);

// Family, address bytes and scope of source with the given port.
ZetSocketAddress *ZetSocketAddressCopyWithPort(ZetSocketAddress *destination, const ZetSocketAddress *source,
                                               uint16_t port);

// Candidate texts; from-text comparisons are exact and case-sensitive.
const char *ZetTransportConnectionModeToString(uint32_t mode);
ZetBool ZetTransportConnectionModeFromString(const char *text, uint32_t *mode);
const char *ZetTransportAddressTypeToString(uint32_t type);
ZetBool ZetTransportAddressTypeFromString(const char *text, uint32_t *type);
const char *ZetTransportAddressStateToString(uint32_t state);

// Vector of transport addresses; equal only when both are empty.
template <> struct ZetElementTraits<ZetTransportAddress> {
    static bool copy(ZetTransportAddress *dst, const ZetTransportAddress *src) {
        return ZetTransportAddressConstructCopy(dst, src) != nullptr;
    }
    static void destroy(ZetTransportAddress *x) { ZetTransportAddressDestruct(x); }
    static bool assign(ZetTransportAddress *dst, const ZetTransportAddress *src) {
        return ZetTransportAddressAssign(dst, src) != nullptr;
    }
    static bool equal(const ZetTransportAddress *a, const ZetTransportAddress *b) {
        return ZetTransportAddressEqual(a, b);
    }
    static bool less(const ZetTransportAddress *, const ZetTransportAddress *) { return false; }
};
ZET_DECLARE_VECTOR(ZetTransportAddress);

// Hosts.
ZetHost *ZetHostConstruct(ZetHost *host, const char *name, uint16_t port, uint32_t family, ZetAllocator *allocator);
// "name", "name:port", "a.b.c.d:port", "[v6]:port"; the port is decimal.
ZetHost *ZetHostConstructFromString(ZetHost *host, const char *text, ZetAllocator *allocator);
void ZetHostDestruct(ZetHost *host);

// The socket's own and its peer's endpoint as a one-address host (emptied first).
ZetSocketStatus ZetSocketGetLocalHost(ZetSocket *socket, ZetHost *host);
ZetSocketStatus ZetSocketGetRemoteHost(ZetSocket *socket, ZetHost *host);

// Network interfaces.
ZetNetworkInterface *ZetNetworkInterfaceConstruct(ZetNetworkInterface *networkInterface, const char *name,
                                                  ZetBool up, ZetBool loopback, ZetBool thirdFlag,
                                                  const ZetSocketAddress *address, const uint8_t *hardwareAddress,
                                                  uint32_t hardwareAddressLength, ZetAllocator *allocator);
ZetNetworkInterface *ZetNetworkInterfaceConstructNoAddress(ZetNetworkInterface *networkInterface, const char *name,
                                                           const uint8_t *hardwareAddress,
                                                           uint32_t hardwareAddressLength, ZetAllocator *allocator);
ZetNetworkInterface *ZetNetworkInterfaceConstructCopy(ZetNetworkInterface *destination,
                                                      const ZetNetworkInterface *source);
ZetNetworkInterface *ZetNetworkInterfaceAssign(ZetNetworkInterface *destination, const ZetNetworkInterface *source);
void ZetNetworkInterfaceDestruct(ZetNetworkInterface *networkInterface);
ZetBool ZetNetworkInterfaceEqual(const ZetNetworkInterface *a, const ZetNetworkInterface *b);

template <> struct ZetElementTraits<ZetNetworkInterface> {
    static bool copy(ZetNetworkInterface *dst, const ZetNetworkInterface *src) {
        return ZetNetworkInterfaceConstructCopy(dst, src) != nullptr;
    }
    static void destroy(ZetNetworkInterface *x) { ZetNetworkInterfaceDestruct(x); }
    static bool assign(ZetNetworkInterface *dst, const ZetNetworkInterface *src) {
        return ZetNetworkInterfaceAssign(dst, src) != nullptr;
    }
    static bool equal(const ZetNetworkInterface *a, const ZetNetworkInterface *b) {
        return ZetNetworkInterfaceEqual(a, b);
    }
    static bool less(const ZetNetworkInterface *a, const ZetNetworkInterface *b) {
        return ZetStringCompare(&a->name, &b->name) < 0;
    }
};
ZET_DECLARE_VECTOR(ZetNetworkInterface);

// Empties the vector, then lists the system's interfaces: one record per
// address of an interface that is up and running, one without address otherwise.
ZetBool ZetNetworkInterfaceGetInterfaces(ZetVector_ZetNetworkInterface *interfaces, ZetAllocator *allocator);
// The same from a getifaddrs list (the enumeration's core).
ZetBool ZetNetworkInterfaceGetInterfacesFromList(ZetVector_ZetNetworkInterface *interfaces,
                                                 const struct ifaddrs *list, ZetAllocator *allocator);
// Appends an address on the transport for every interface that is up and not loopback.
ZetBool ZetTransportAddressBuildVectorFromNetworkInterfaces(ZetVector_ZetTransportAddress *addresses,
                                                            const ZetVector_ZetNetworkInterface *interfaces,
                                                            ZetTransport *transport);
