// Network interface records: a name, up/loopback flags, one address (or none)
// and a hardware address of at most 8 bytes. The system enumeration lives in
// ZetHostPosix.cpp.
#include <cstring>

#include "transport/ZetTransportAddress.h"

namespace {

// Builds, copies, compares and frees single interface records. Both constructors end in one shared
// fill step, which limits the hardware address to the space in the record. A record without an
// address is stored as an all-zero IPv4 address with no flags. The name is the one field that
// needs destructing, and the one step in building or copying that can fail.
ZetNetworkInterface *Fill(ZetNetworkInterface *networkInterface, const char *name, uint32_t flags,
                          const ZetSocketAddress *address, const uint8_t *hardwareAddress, uint32_t length,
                          ZetAllocator *allocator) {
    // Clears the unused tail of the hardware address too, which CopyFields later copies along with
    // the rest.
    memset(networkInterface, 0, sizeof(*networkInterface));
    if (ZetStringConstructCStr(&networkInterface->name, name, allocator) == nullptr)
        return nullptr;
    networkInterface->flags = flags;
    networkInterface->address = *address;
    // Longer hardware addresses are cut, not refused: a length of 20 is stored as 8.
    networkInterface->hardwareAddressLength = length < ZET_NETWORK_INTERFACE_HARDWARE_ADDRESS_SIZE
                                                  ? length
                                                  : ZET_NETWORK_INTERFACE_HARDWARE_ADDRESS_SIZE;
    // With no hardware address the stored length becomes 0, whatever length the caller passed.
    if (hardwareAddress != nullptr)
        memcpy(networkInterface->hardwareAddress, hardwareAddress, networkInterface->hardwareAddressLength);
    else
        networkInterface->hardwareAddressLength = 0;
    return networkInterface;
}

// Everything but the name.
void CopyFields(ZetNetworkInterface *destination, const ZetNetworkInterface *source) {
    destination->flags = source->flags;
    destination->address = source->address;
    // Copies the full array, so the length need not be consulted first.
    memcpy(destination->hardwareAddress, source->hardwareAddress, sizeof(destination->hardwareAddress));
    destination->hardwareAddressLength = source->hardwareAddressLength;
}

} // namespace

ZetNetworkInterface *ZetNetworkInterfaceConstruct(ZetNetworkInterface *networkInterface, const char *name,
                                                  ZetBool up, ZetBool loopback, ZetBool thirdFlag,
                                                  const ZetSocketAddress *address, const uint8_t *hardwareAddress,
                                                  uint32_t hardwareAddressLength, ZetAllocator *allocator) {
    // An unspecified address takes the no-address path, which also drops the up and loopback flags
    // passed in.
    if (ZetSocketAddressIsUnspecified(address))
        return ZetNetworkInterfaceConstructNoAddress(networkInterface, name, hardwareAddress, hardwareAddressLength,
                                                     allocator);
    // A record describes an interface, not an endpoint, so an address with a port is refused
    // before anything is written.
    if (address->port != 0)
        return nullptr;
    const uint32_t flags = (up ? ZET_NETWORK_INTERFACE_UP : 0) | (loopback ? ZET_NETWORK_INTERFACE_LOOPBACK : 0) |
                           (thirdFlag ? ZET_NETWORK_INTERFACE_THIRD_FLAG : 0);
    return Fill(networkInterface, name, flags, address, hardwareAddress, hardwareAddressLength, allocator);
}

ZetNetworkInterface *ZetNetworkInterfaceConstructNoAddress(ZetNetworkInterface *networkInterface, const char *name,
                                                           const uint8_t *hardwareAddress,
                                                           uint32_t hardwareAddressLength, ZetAllocator *allocator) {
    ZetSocketAddress none;
    memset(&none, 0, sizeof(none));
    none.family = AF_INET;
    return Fill(networkInterface, name, 0, &none, hardwareAddress, hardwareAddressLength, allocator);
}

ZetNetworkInterface *ZetNetworkInterfaceConstructCopy(ZetNetworkInterface *destination,
                                                      const ZetNetworkInterface *source) {
    // The name is copied first because it can fail; the other fields are then untouched. The
    // destination is raw storage here, whereas ZetNetworkInterfaceAssign needs a constructed
    // record.
    if (ZetStringConstructCopy(&destination->name, &source->name) == nullptr)
        return nullptr;
    CopyFields(destination, source);
    return destination;
}

ZetNetworkInterface *ZetNetworkInterfaceAssign(ZetNetworkInterface *destination, const ZetNetworkInterface *source) {
    if (ZetStringAssign(&destination->name, &source->name) == nullptr)
        return nullptr;
    CopyFields(destination, source);
    return destination;
}

void ZetNetworkInterfaceDestruct(ZetNetworkInterface *networkInterface) {
    ZetStringDestruct(&networkInterface->name);
}

ZetBool ZetNetworkInterfaceEqual(const ZetNetworkInterface *a, const ZetNetworkInterface *b) {
    // The lengths are compared before memcmp, so the byte count holds for both records. Bytes past
    // that length do not matter, and two records of length 0 match.
    return ZetStringEqual(&a->name, &b->name) && a->flags == b->flags &&
           ZetSocketAddressEqual(&a->address, &b->address) &&
           a->hardwareAddressLength == b->hardwareAddressLength &&
           memcmp(a->hardwareAddress, b->hardwareAddress, a->hardwareAddressLength) == 0;
}
