// Transport addresses: construction through the transport's hooks, copies that
// duplicate the foundation and the transport's private data, candidate texts,
// and addresses built from the interface list. A failed constructor leaves
// nothing allocated behind.
#include "transport/ZetTransportAddress.h"

#include <cstring>

#include "Os/ZetCString.h"
#include "transport/ZetTransportLog.h"

namespace {

// These bits make both port bounds count as present on an address that Begin has just set up, so
// its port getters succeed with 0 and 65535.
constexpr uint32_t kPortBounds = ZET_TRANSPORT_ADDRESS_MIN_PORT | ZET_TRANSPORT_ADDRESS_MAX_PORT;

// Clearing the whole record first leaves the presence bits for foundation and private data off.
// Fail depends on that: a destruct straight after Begin finds nothing to release.
void Begin(ZetTransportAddress *address, ZetTransport *transport) {
    memset(address, 0, sizeof(*address));
    address->transport = transport;
    address->minPort = 0;
    address->maxPort = 65535;
    address->flags = kPortBounds;
    address->state = ZET_TRANSPORT_ADDRESS_STATE_VALID;
}

// Releases whatever a hook attached before it gave up, found through the presence bits. Returning
// null lets a constructor pass the result straight on.
ZetTransportAddress *Fail(ZetTransportAddress *address) {
    ZetTransportAddressDestruct(address);
    return nullptr;
}

// A missing transport or a missing hook is no failure. The address then stays as Begin left it,
// valid but without a socket address.
ZetTransportAddress *ApplyDefaultHook(ZetTransportAddress *address, ZetTransport *transport) {
    if (transport != nullptr && (*transport)->addressDefault != nullptr &&
        (*transport)->addressDefault(transport, address) == nullptr)
        return Fail(address);
    return address;
}

struct NamedValue {
    uint32_t value;
    const char *text;
};

// The numbers in these three tables repeat the enums in the header. A value added there needs an
// entry here too, or it prints as the invalid text and its name cannot be parsed.
constexpr NamedValue kConnectionModes[] = {{1, "act"}, {2, "pass"}, {3, "so"}};
constexpr NamedValue kAddressTypes[] = {{1, "host"}, {2, "srflx"}, {3, "prflx"}, {4, "relay"}};
constexpr NamedValue kAddressStates[] = {{1, "valid"}, {2, "pending"}, {3, "invalid"}, {4, "duplicate"}};

// Searches the table in order; N is deduced from the array, so a table can grow without a length
// to maintain. With kAddressTypes, 2 gives "srflx" and 0 gives the invalid text. The results are
// string literals here, so nobody frees them.
template <ZetSizeT N> const char *ToText(const NamedValue (&table)[N], uint32_t value, const char *invalid) {
    for (const NamedValue &entry : table)
        if (entry.value == value)
            return entry.text;
    return invalid;
}

// The output is written on a match alone, so an unknown text leaves the caller's value as it was.
// The text must not be null, because strcmp reads it.
template <ZetSizeT N> ZetBool FromText(const NamedValue (&table)[N], const char *text, uint32_t *value) {
    for (const NamedValue &entry : table)
        if (strcmp(entry.text, text) == 0) {
            *value = entry.value;
            return ZET_TRUE;
        }
    return ZET_FALSE;
}

} // namespace

ZetTransportAddress *ZetTransportAddressConstructDefault(ZetTransportAddress *address, ZetTransport *transport) {
    Begin(address, transport);
    return ApplyDefaultHook(address, transport);
}

// A transport with its own hook decides alone what the address stores from the endpoint. The
// direct copy below is used when there is no such hook.
ZetTransportAddress *ZetTransportAddressConstructFromSocketAddress(ZetTransportAddress *address,
                                                                   ZetTransport *transport,
                                                                   const ZetSocketAddress *socketAddress) {
    Begin(address, transport);
    if (transport != nullptr && (*transport)->addressFromSocketAddress != nullptr) {
        if ((*transport)->addressFromSocketAddress(transport, address, socketAddress) == nullptr)
            return Fail(address);
        return address;
    }
    ZetTransportAddressSetSocketAddress(address, socketAddress);
    return address;
}

// Three ways lead to a result: the transport's parser, which also receives empty text, then the
// default hook for empty text, then plain parsing as a socket address.
ZetTransportAddress *ZetTransportAddressConstructFromString(ZetTransportAddress *address, ZetTransport *transport,
                                                            const char *text, ZetSizeT length) {
    Begin(address, transport);
    if (transport != nullptr && (*transport)->addressFromString != nullptr) {
        if ((*transport)->addressFromString(transport, address, text, length) == nullptr)
            return Fail(address);
        return address;
    }
    if (length == 0)
        return ApplyDefaultHook(address, transport);
    // The presence bit is set after the parse has succeeded, so an address that fails here never
    // claims to hold an endpoint.
    if (ZetSocketAddressConstructFromStringLen(&address->socketAddress, text, length) == nullptr)
        return Fail(address);
    address->flags |= ZET_TRANSPORT_ADDRESS_SOCKET_ADDRESS;
    return address;
}

// Copies the fields whose presence bit is set and leaves the others zero. The destination must be
// raw storage: it is overwritten without a destruct, so a live address would lose its foundation
// and private data. Use ZetTransportAddressAssign for that case.
ZetTransportAddress *ZetTransportAddressConstructCopy(ZetTransportAddress *destination,
                                                      const ZetTransportAddress *source) {
    memset(destination, 0, sizeof(*destination));
    destination->transport = source->transport;
    destination->flags = source->flags;
    const uint32_t flags = source->flags;
    if (flags & ZET_TRANSPORT_ADDRESS_SOCKET_ADDRESS)
        destination->socketAddress = source->socketAddress;
    if (flags & ZET_TRANSPORT_ADDRESS_CONNECTION_MODE)
        destination->connectionMode = source->connectionMode;
    // The foundation owns memory and needs a real string copy, unlike the plain fields around it.
    // On failure the flags, already taken over from the source, are cleared so that a destruct of
    // the destination does not release a string that was never built.
    if ((flags & ZET_TRANSPORT_ADDRESS_FOUNDATION) &&
        ZetStringConstructCopy(&destination->foundation, &source->foundation) == nullptr) {
        destination->flags = 0;
        return nullptr;
    }
    if (flags & ZET_TRANSPORT_ADDRESS_RELATED_ADDRESS)
        destination->relatedAddress = source->relatedAddress;
    if (flags & ZET_TRANSPORT_ADDRESS_PRIORITY)
        destination->priority = source->priority;
    if (flags & ZET_TRANSPORT_ADDRESS_CANDIDATE_TYPE)
        destination->candidateType = source->candidateType;
    if (flags & ZET_TRANSPORT_ADDRESS_PLUGIN_DATA) {
        // Only the transport can duplicate its data; without a copy entry the
        // copy carries none rather than sharing the pointer.
        destination->flags &= ~ZET_TRANSPORT_ADDRESS_PLUGIN_DATA;
        // The return value says only whether the copy worked, so the transport's entry has to
        // store the duplicate in the destination and set the bit itself, for example through
        // ZetTransportAddressSetPlugInData. Port bounds and state are copied later, so the entry
        // must read those from the source.
        ZetTransport *transport = source->transport;
        if (transport != nullptr && (*transport)->copyPlugInData != nullptr &&
            !(*transport)->copyPlugInData(transport, destination, source, source->plugInData)) {
            // The foundation was duplicated above and has to go before the flags are cleared,
            // since its bit is the one record that it exists.
            if (destination->flags & ZET_TRANSPORT_ADDRESS_FOUNDATION)
                ZetStringDestruct(&destination->foundation);
            destination->flags = 0;
            return nullptr;
        }
    }
    if (flags & ZET_TRANSPORT_ADDRESS_MIN_PORT)
        destination->minPort = source->minPort;
    if (flags & ZET_TRANSPORT_ADDRESS_MAX_PORT)
        destination->maxPort = source->maxPort;
    destination->state = source->state;
    return destination;
}

// The private data goes first, so the transport's entry still sees an address with its foundation.
// The transport itself is not owned and stays set.
void ZetTransportAddressDestruct(ZetTransportAddress *address) {
    ZetTransport *transport = address->transport;
    if ((address->flags & ZET_TRANSPORT_ADDRESS_PLUGIN_DATA) && transport != nullptr &&
        (*transport)->destructPlugInData != nullptr)
        (*transport)->destructPlugInData(transport, address, address->plugInData);
    if (address->flags & ZET_TRANSPORT_ADDRESS_FOUNDATION)
        ZetStringDestruct(&address->foundation);
    // With no bits left, a second destruct releases nothing, and the getters for optional fields
    // report them as absent.
    address->flags = 0;
    address->plugInData = nullptr;
}

ZetTransportAddress *ZetTransportAddressAssign(ZetTransportAddress *destination, const ZetTransportAddress *source) {
    // Assigning an address to itself needs no work, and returning early avoids a needless
    // duplicate of its foundation and private data.
    if (destination == source)
        return destination;
    ZetTransportAddress copy;
    if (ZetTransportAddressConstructCopy(&copy, source) == nullptr)
        return nullptr;
    // The old contents are released once the copy exists. The plain struct assignment then hands
    // the copy's foundation and private data to the destination, so the local copy must not be
    // destructed as well.
    ZetTransportAddressDestruct(destination);
    *destination = copy;
    return destination;
}

ZetBool ZetTransportAddressEqual(const ZetTransportAddress *, const ZetTransportAddress *) {
    return ZET_FALSE;
}

// The pointer leads into the address itself, so it is usable only while the address lives, and a
// later set changes what it shows.
const ZetSocketAddress *ZetTransportAddressGetSocketAddress(const ZetTransportAddress *address) {
    return (address->flags & ZET_TRANSPORT_ADDRESS_SOCKET_ADDRESS) ? &address->socketAddress : nullptr;
}

void ZetTransportAddressSetSocketAddress(ZetTransportAddress *address, const ZetSocketAddress *socketAddress) {
    address->socketAddress = *socketAddress;
    address->flags |= ZET_TRANSPORT_ADDRESS_SOCKET_ADDRESS;
}

// When the bit is clear the output is left untouched. The priority, candidate type and port
// getters behave the same way, so a caller can preset a default and ignore the result.
ZetBool ZetTransportAddressGetConnectionMode(const ZetTransportAddress *address, uint32_t *mode) {
    if (!(address->flags & ZET_TRANSPORT_ADDRESS_CONNECTION_MODE))
        return ZET_FALSE;
    *mode = address->connectionMode;
    return ZET_TRUE;
}

void ZetTransportAddressSetConnectionMode(ZetTransportAddress *address, uint32_t mode) {
    address->connectionMode = mode;
    address->flags |= ZET_TRANSPORT_ADDRESS_CONNECTION_MODE;
}

const ZetString *ZetTransportAddressGetFoundation(const ZetTransportAddress *address) {
    return (address->flags & ZET_TRANSPORT_ADDRESS_FOUNDATION) ? &address->foundation : nullptr;
}

// A string with the same allocator is reassigned in place. With another allocator the old string
// is released first and a new one is built, so in that case the text must not point into the old
// foundation.
ZetBool ZetTransportAddressSetFoundation(ZetTransportAddress *address, const char *text, ZetAllocator *allocator) {
    if ((address->flags & ZET_TRANSPORT_ADDRESS_FOUNDATION) && address->foundation.allocator == allocator)
        return ZetStringAssignCStr(&address->foundation, text) != nullptr;
    if (address->flags & ZET_TRANSPORT_ADDRESS_FOUNDATION) {
        ZetStringDestruct(&address->foundation);
        // The bit is cleared before the new string is built. If that fails, the address has no
        // foundation instead of one that is already destructed.
        address->flags &= ~ZET_TRANSPORT_ADDRESS_FOUNDATION;
    }
    if (ZetStringConstructCStr(&address->foundation, text, allocator) == nullptr)
        return ZET_FALSE;
    address->flags |= ZET_TRANSPORT_ADDRESS_FOUNDATION;
    return ZET_TRUE;
}

ZetBool ZetTransportAddressGetPriority(const ZetTransportAddress *address, uint32_t *priority) {
    if (!(address->flags & ZET_TRANSPORT_ADDRESS_PRIORITY))
        return ZET_FALSE;
    *priority = address->priority;
    return ZET_TRUE;
}

void ZetTransportAddressSetPriority(ZetTransportAddress *address, uint32_t priority) {
    address->priority = priority;
    address->flags |= ZET_TRANSPORT_ADDRESS_PRIORITY;
}

ZetBool ZetTransportAddressGetCandidateType(const ZetTransportAddress *address, uint32_t *type) {
    if (!(address->flags & ZET_TRANSPORT_ADDRESS_CANDIDATE_TYPE))
        return ZET_FALSE;
    *type = address->candidateType;
    return ZET_TRUE;
}

void ZetTransportAddressSetCandidateType(ZetTransportAddress *address, uint32_t type) {
    address->candidateType = type;
    address->flags |= ZET_TRANSPORT_ADDRESS_CANDIDATE_TYPE;
}

const ZetSocketAddress *ZetTransportAddressGetRelatedAddress(const ZetTransportAddress *address) {
    return (address->flags & ZET_TRANSPORT_ADDRESS_RELATED_ADDRESS) ? &address->relatedAddress : nullptr;
}

ZetBool ZetTransportAddressSetRelatedAddress(ZetTransportAddress *address, const ZetSocketAddress *socketAddress) {
    address->relatedAddress = *socketAddress;
    address->flags |= ZET_TRANSPORT_ADDRESS_RELATED_ADDRESS;
    return ZET_TRUE;
}

void *ZetTransportAddressGetPlugInData(const ZetTransportAddress *address) {
    return (address->flags & ZET_TRANSPORT_ADDRESS_PLUGIN_DATA) ? address->plugInData : nullptr;
}

// The address takes over the data and destructs what it held, so the same pointer must not be set
// twice. Setting null still sets the presence bit, and the transport's destruct entry is later
// called with null.
ZetBool ZetTransportAddressSetPlugInData(ZetTransportAddress *address, void *data) {
    ZetTransport *transport = address->transport;
    if ((address->flags & ZET_TRANSPORT_ADDRESS_PLUGIN_DATA) && transport != nullptr &&
        (*transport)->destructPlugInData != nullptr)
        (*transport)->destructPlugInData(transport, address, address->plugInData);
    address->plugInData = data;
    address->flags |= ZET_TRANSPORT_ADDRESS_PLUGIN_DATA;
    return ZET_TRUE;
}

ZetBool ZetTransportAddressGetMinPort(const ZetTransportAddress *address, uint16_t *port) {
    if (!(address->flags & ZET_TRANSPORT_ADDRESS_MIN_PORT))
        return ZET_FALSE;
    *port = address->minPort;
    return ZET_TRUE;
}

void ZetTransportAddressSetMinPort(ZetTransportAddress *address, uint16_t port) {
    address->minPort = port;
    address->flags |= ZET_TRANSPORT_ADDRESS_MIN_PORT;
}

ZetBool ZetTransportAddressGetMaxPort(const ZetTransportAddress *address, uint16_t *port) {
    if (!(address->flags & ZET_TRANSPORT_ADDRESS_MAX_PORT))
        return ZET_FALSE;
    *port = address->maxPort;
    return ZET_TRUE;
}

void ZetTransportAddressSetMaxPort(ZetTransportAddress *address, uint16_t port) {
    address->maxPort = port;
    address->flags |= ZET_TRANSPORT_ADDRESS_MAX_PORT;
}

// The transport's text wins whenever it has an entry for it, even if the address also holds a
// socket address.
ZetSizeT ZetTransportAddressGetAddressAsStr(const ZetTransportAddress *address, char *buffer, ZetSizeT size) {
    ZetTransport *transport = address->transport;
    if (transport != nullptr && (*transport)->addressAsString != nullptr)
        return (*transport)->addressAsString(transport, address, buffer, size);
    if (address->flags & ZET_TRANSPORT_ADDRESS_SOCKET_ADDRESS) {
        const int length = ZetSocketAddressGetAddressAsStr(&address->socketAddress, buffer, size);
        // The socket address function returns a signed length. Zero or less becomes 0, so a
        // negative result cannot turn into a huge unsigned size.
        return length > 0 ? ZetSizeT(length) : 0;
    }
    // A buffer of size 0 has no room even for the terminator and is not written.
    if (size != 0)
        buffer[0] = '\0';
    return 0;
}

ZetSocketAddress *ZetSocketAddressCopyWithPort(ZetSocketAddress *destination, const ZetSocketAddress *source,
                                               uint16_t port) {
    destination->family = source->family;
    // AF_INET uses four address bytes; every other family is copied as sixteen.
    memcpy(destination->address, source->address, source->family == AF_INET ? 4 : 16);
    destination->scopeId = source->scopeId;
    destination->port = port;
    return destination;
}

const char *ZetTransportConnectionModeToString(uint32_t mode) {
    return ToText(kConnectionModes, mode, "xxx-invalid-transport-connection-mode");
}

ZetBool ZetTransportConnectionModeFromString(const char *text, uint32_t *mode) {
    return FromText(kConnectionModes, text, mode);
}

const char *ZetTransportAddressTypeToString(uint32_t type) {
    return ToText(kAddressTypes, type, "xxx-invalid-transport-address-type");
}

ZetBool ZetTransportAddressTypeFromString(const char *text, uint32_t *type) {
    return FromText(kAddressTypes, text, type);
}

const char *ZetTransportAddressStateToString(uint32_t state) {
    return ToText(kAddressStates, state, "xxx-invalid-transport-address-state");
}

// Works as all or nothing: each failure empties the vector, including addresses it held before the
// call. The caller therefore has nothing left to undo after a false result.
ZetBool ZetTransportAddressBuildVectorFromNetworkInterfaces(ZetVector_ZetTransportAddress *addresses,
                                                            const ZetVector_ZetNetworkInterface *interfaces,
                                                            ZetTransport *transport) {
    // Room is reserved for every interface, including those skipped later. With 2 addresses
    // present and 3 interfaces, it asks for 5.
    if (!ZetVector_ZetTransportAddressReserve(addresses, ZetVector_ZetTransportAddressSize(addresses) +
                                                             ZetVector_ZetNetworkInterfaceSize(interfaces))) {
        ZetVector_ZetTransportAddressClear(addresses);
        return ZET_FALSE;
    }
    const ZetSizeT count = ZetVector_ZetNetworkInterfaceSize(interfaces);
    for (ZetSizeT i = 0; i < count; ++i) {
        const ZetNetworkInterface *item = ZetVector_ZetNetworkInterfaceAt(interfaces, i);
        if ((item->flags & ZET_NETWORK_INTERFACE_UP) == 0 || (item->flags & ZET_NETWORK_INTERFACE_LOOPBACK) != 0)
            continue;
        ZetTransportAddress address;
        if (ZetTransportAddressConstructFromSocketAddress(&address, transport, &item->address) == nullptr) {
            ZET_LOG_ERROR(gZetTransportLogCategory, "Could not construct transport address for interface %lu (%s)",
                          (unsigned long)i, ZetStringCStr(&item->name));
            ZetVector_ZetTransportAddressClear(addresses);
            return ZET_FALSE;
        }
        const ZetBool added = ZetVector_ZetTransportAddressPushBack(addresses, &address);
        // The local address is destructed whether or not it was added, because it keeps its own
        // foundation and private data apart from the vector's element.
        ZetTransportAddressDestruct(&address);
        if (!added) {
            ZET_LOG_ERROR(gZetTransportLogCategory,
                          "Could not add transport address for interface %lu (%s) to vector", (unsigned long)i,
                          ZetStringCStr(&item->name));
            ZetVector_ZetTransportAddressClear(addresses);
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}
