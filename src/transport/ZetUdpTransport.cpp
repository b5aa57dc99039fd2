// The UDP transport: port choice with retries and parity, RTP/RTCP socket
// pairs, the receive path into the engine's shared buffer and destination-only
// connections. Every failed attempt closes what it opened.
#include "transport/ZetUdpTransport.h"

#include <cstring>

#include "Os/ZetRandom.h"
#include "Os/ZetTime.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetTransportLog.h"

namespace {

ZetTransportAddress *UdpAddressDefault(ZetTransport *, ZetTransportAddress *address) {
    return ZetIpTransportAddressDefault(address);
}

ZetTransportAddress *UdpAddressFromSocketAddress(ZetTransport *, ZetTransportAddress *address,
                                                 const ZetSocketAddress *socketAddress) {
    return ZetIpTransportAddressFromSocketAddress(address, socketAddress);
}

// The shared IP parser needs an allocator, so the transport behind the table pointer is recovered
// to supply its own.
ZetTransportAddress *UdpAddressFromString(ZetTransport *transport, ZetTransportAddress *address, const char *text,
                                          ZetSizeT) {
    return ZetIpTransportAddressFromString(address, text, reinterpret_cast<ZetUdpTransport *>(transport)->allocator);
}

// Declared ahead because the connection table below names them, while their bodies need the casts
// that follow.
ZetBool UdpTransportConnectionGetLocalAddress(ZetTransportConnection *connection, ZetTransportAddress *address);
ZetBool UdpTransportConnectionGetRemoteAddress(ZetTransportConnection *connection, ZetTransportAddress *address);
ZetSizeT UdpTransportConnectionGetAddressAsStr(ZetTransportConnection *connection, char *buffer, ZetSizeT size);

// These casts undo the &object->table that callers are given. They hold only while the table
// pointer is the first member of each record.
ZetUdpTransport *TransportOf(ZetTransport *transport) { return reinterpret_cast<ZetUdpTransport *>(transport); }
ZetUdpSocket *SocketOf(ZetTransportSocket *socket) { return reinterpret_cast<ZetUdpSocket *>(socket); }
ZetUdpConnection *UdpTransportConnectionOf(ZetTransportConnection *connection) {
    return reinterpret_cast<ZetUdpConnection *>(connection);
}

// The entries are positional and must follow the member order of ZetTransportPlugIn. A null slot
// is an operation that UDP does not provide.
const ZetTransportPlugIn kUdpTransportTable = {ZetUdpTransportCreateSocket,
                                               ZetUdpTransportCreateSocketPair,
                                               ZetUdpTransportDestroySocket,
                                               UdpAddressDefault,
                                               UdpAddressFromSocketAddress,
                                               UdpAddressFromString,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               "UDP",
                                               0,
                                               1,
                                               1};

// The option slots share one template, instantiated with SocketOf and the socket function to run,
// so no wrapper has to be written for each option.
const ZetTransportSocketPlugIn kUdpSocketTable = {ZetUdpSocketStart,
                                                  ZetUdpSocketStop,
                                                  ZetUdpSocketCreateConnection,
                                                  ZetUdpSocketDestroyConnection,
                                                  ZetUdpSocketGetLocalAddress,
                                                  ZetIpSocketOptionEntry<SocketOf, ZetSocketGetSendBufferSize>,
                                                  ZetIpSocketOptionEntry<SocketOf, ZetSocketSetSendBufferSize>,
                                                  ZetIpSocketOptionEntry<SocketOf, ZetSocketGetReceiveBufferSize>,
                                                  ZetIpSocketOptionEntry<SocketOf, ZetSocketSetReceiveBufferSize>,
                                                  ZetIpSocketOptionEntry<SocketOf, ZetSocketGetPrecedence>,
                                                  ZetIpSocketOptionEntry<SocketOf, ZetSocketSetPrecedence>,
                                                  nullptr};

const ZetTransportConnectionPlugIn kUdpConnectionTable = {nullptr,
                                                          nullptr,
                                                          ZetUdpConnectionSend,
                                                          ZetUdpConnectionSendMsg,
                                                          UdpTransportConnectionGetLocalAddress,
                                                          UdpTransportConnectionGetRemoteAddress,
                                                          UdpTransportConnectionGetAddressAsStr,
                                                          nullptr,
                                                          nullptr,
                                                          nullptr,
                                                          nullptr,
                                                          nullptr,
                                                          nullptr,
                                                          nullptr,
                                                          nullptr};


// Picks the engine with the fewest recent bytes, then the one with fewer sockets, then the lower
// index. With 500 bytes each and 3 against 2 sockets, the second engine wins. This is a hint and
// not a reservation, since the socket count rises later, in WrapSocket.
ZetUdpTransportEngine *UdpTransportPickEngine(ZetUdpTransport *transport) {
    // With one engine there is nothing to compare, so the lock and the decay are skipped.
    if (transport->engineCount == 1)
        return &transport->engines[0];
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetMutexGuard guard(&transport->loadLock);
    ZetUdpTransportEngine *best = nullptr;
    uint32_t bestIndex = 0;
    for (uint32_t i = 0; i < transport->engineCount; ++i) {
        ZetUdpTransportEngine *e = &transport->engines[i];
        // Every load is decayed to the same moment before it is compared. Otherwise an engine that
        // has been idle would still show its old traffic, as its counters are otherwise decayed
        // only when a packet arrives.
        ZetTransportDecayLoad(&e->packets, &e->bytes, &e->lastDecay, now);
        ZET_LOG_DEBUG(gZetTransportLogCategory, "UDP Engine %u: Sockets: %3d. Packets: %5u. Bytes: %7u.", i,
                      e->socketCount, e->packets, e->bytes);
        if (best == nullptr || e->bytes < best->bytes ||
            (e->bytes == best->bytes && e->socketCount < best->socketCount)) {
            best = e;
            bestIndex = i;
        }
    }
    ZET_LOG_DEBUG(gZetTransportLogCategory, "Selected UDP engine %d", int(bestIndex));
    return best;
}

// ---- Port choice ----

struct Range {
    // Both ends are inclusive. They are kept in 32 bits so that a step past 65535 can be compared
    // with max instead of wrapping round to a low port.
    uint32_t min;
    uint32_t max;
    // The full range is what an address has when nobody narrowed it, so the code treats it as no
    // restriction at all.
    bool full() const { return min == 0 && max == 65535; }
};

bool WrongParity(uint32_t port, bool even) { return (port & 1u) != (even ? 0u : 1u); }

// One bind. port 0 lets the range decide: the system's choice over the full
// range, else a random port (with the parity made right). *chosen tells a
// drawn port from a given one; *out is the port tried, the bound port on
// success, 0 when the bound address could not be read.
bool OpenOnce(const ZetSocketAddress *ip, uint32_t port, Range range, bool parity, bool even, ZetSocket *socket,
              bool *chosen, uint32_t *out) {
    *chosen = false;
    // A range of one port leaves no choice. The port counts as given, *chosen stays false, and
    // OpenWithRetries gives up after a single failed bind.
    if (port == 0 && range.min == range.max) {
        port = range.min;
    } else if (port == 0 && !range.full()) {
        uint8_t bytes[2];
        if (!ZetRandomGetBytes(bytes, sizeof(bytes))) {
            ZET_LOG_ERROR(gZetTransportLogCategory, "Unable to get random local port");
            *out = 0;
            return false;
        }
        // Two random bytes reach every offset of a 16-bit range. For 5000 to 5009 and the bytes 1
        // and 2, the value 258 modulo 10 is 8, which gives port 5008; asking for odd parity turns
        // it into 5009.
        port = range.min + (uint32_t(bytes[0]) << 8 | bytes[1]) % (range.max - range.min + 1);
        if (parity)
            port = even ? port & ~1u : port | 1u;
        *chosen = true;
    } else if (port == 0) {
        *chosen = true;
    }
    *out = port;
    ZetSocketAddress local;
    // Only the port is replaced, so the bind stays on the caller's address and scope.
    ZetSocketAddressCopyWithPort(&local, ip, uint16_t(port));
    if (ZetSocketConstructUdpBound(socket, &local) == nullptr)
        return false;
    ZetSocketAddress bound;
    // The address is read back because after a bind to port 0 only the system knows the port. If
    // it cannot be read, the socket is closed and *out becomes 0, which tells the callers to stop
    // trying.
    if (ZetSocketGetLocalAddress(socket, &bound) != ZET_SOCKET_STATUS_OK) {
        ZetSocketDestruct(socket);
        ZET_LOG_ERROR(gZetTransportLogCategory, "Unable to obtain socket local address");
        *out = 0;
        return false;
    }
    *out = bound.port;
    // Only a port picked by the system is checked here, since a drawn one was already given the
    // right parity. *out keeps the rejected port so that the caller can continue next to it.
    if (port == 0 && parity && WrongParity(bound.port, even)) {
        ZetSocketDestruct(socket);
        return false;
    }
    return true;
}

// Tries the requested or chosen port first, then walks upwards through the range with wraparound.
// An unrestricted range gets a second round within the fallback range.
bool OpenWithRetries(const ZetSocketAddress *ip, Range range, bool parity, bool even, ZetSocket *socket,
                     uint32_t *out) {
    const uint32_t step = parity ? 2 : 1;
    for (int round = 0; round < 2; ++round) {
        bool chosen = false;
        if (OpenOnce(ip, ip->port, range, parity, even, socket, &chosen, out))
            return true;
        // With 0 in *out there is no port to continue from: no random bytes, an unreadable bound
        // address, or a failed bind to port 0. A port that was given rather than chosen is never
        // swapped for another.
        if (*out == 0 || !chosen)
            return false;
        // Moves to the next port of the right parity. When even is wanted, 5001 leads to 5002 and
        // 5002 leads to 5004; without parity the step is 1.
        const uint32_t next = *out + ((!parity || WrongParity(*out, even)) ? 1 : 2);
        // The walk restarts here after passing the end. For a range from 5001 with even ports
        // wanted, this is 5002.
        const uint32_t first = range.min + ((parity && WrongParity(range.min, even)) ? 1 : 0);
        uint32_t tries = range.max - range.min + 1;
        // Half of the ports have the right parity, so 5000 to 5009 gives 5 tries instead of 10.
        // ZET_UDP_PORT_TRIES caps the number for wide ranges.
        tries = parity ? tries / 2 : tries;
        tries = tries < ZET_UDP_PORT_TRIES ? tries : ZET_UDP_PORT_TRIES;
        uint32_t port = next > range.max ? first : next;
        for (uint32_t i = 0; i < tries; ++i) {
            if (OpenOnce(ip, port, range, parity, even, socket, &chosen, out))
                return true;
            if (*out == 0)
                return false;
            // With parity the step is 2, so the parity settled by the starting port holds for the
            // whole walk.
            port += step;
            if (port > range.max)
                port = first;
        }
        // A range set by the caller is binding, so running out of ports in it is final. Only the
        // full range may be swapped for the fallback range.
        if (!range.full())
            return false;
        range = {ZET_UDP_FALLBACK_MIN_PORT, 65535};
    }
    return false;
}

// Both sockets are open only after a successful result, and whoever receives the record must then
// wrap or close them. After a failure neither is open.
struct PairResult {
    ZetSocket first;
    ZetSocket second;
    uint32_t ports[2];
};

// Opens each address separately and without parity. If only the second has a port, the first takes
// one from the range, so the two ports need not be neighbours.
bool OpenFixedPair(const ZetSocketAddress *a1, const ZetSocketAddress *a2, Range range, PairResult *r) {
    if (!OpenWithRetries(a1, range, false, false, &r->first, &r->ports[0])) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Unable to open receive socket 1.");
        return false;
    }
    if (!OpenWithRetries(a2, range, false, false, &r->second, &r->ports[1])) {
        // The first socket is already bound at this point and would stay open if it were not
        // closed here.
        ZetSocketDestruct(&r->first);
        ZET_LOG_ERROR(gZetTransportLogCategory, "Unable to open receive socket 2.");
        return false;
    }
    ZET_LOG_DEBUG(gZetTransportLogCategory, "Selected port pair: {%u, %u}", r->ports[0], r->ports[1]);
    return true;
}

// The scan for an even port P with P + 1 free, both on a1's address.
enum class Scan { Found, Failed, Exhausted };

Scan ScanPair(const ZetSocketAddress *a1, Range range, PairResult *r) {
    // Trims the range to whole pairs: e is the last odd port and f the first even one. For 5001 to
    // 5010 this gives 5002 to 5009, which is 4 pairs. A range of one port gives e below f, so no
    // tries and Exhausted.
    const uint32_t e = (range.max & 1u) ? range.max : range.max - 1;
    const uint32_t f = (range.min & 1u) ? range.min + 1 : range.min;
    const Range scan{f, e};
    uint32_t tries = e >= f ? (e - f + 1) / 2 : 0;
    tries = tries < ZET_UDP_PORT_TRIES ? tries : ZET_UDP_PORT_TRIES;
    uint32_t next = f;
    auto wrap = [&](uint32_t port) { return port > e ? f : port; };
    for (uint32_t i = 0; i < tries; ++i) {
        bool chosen = false;
        uint32_t port = 0;
        ZetSocketAddress ip = *a1;
        ip.port = 0;
        // The first try passes 0 so that OpenOnce picks the starting port; later tries name the
        // port to bind.
        if (!OpenOnce(&ip, i == 0 ? 0 : next, scan, true, true, &r->first, &chosen, &port)) {
            // The ends of the scan differ in parity, so the single-port case cannot occur. On the
            // first try chosen is therefore false only if no random port could be drawn, and going
            // on would not help.
            if (i == 0 && !chosen) {
                ZET_LOG_ERROR(gZetTransportLogCategory, "Unable to open receive socket 1.");
                return Scan::Failed;
            }
            if (i != 0 && port == 0) {
                ZET_LOG_ERROR(gZetTransportLogCategory, "Unable to open receive socket 1.");
                return Scan::Failed;
            }
            // An odd port can come up only when the system chose it over the full range. Its upper
            // neighbour is the next candidate, so 5001 leads to 5002.
            if (i == 0 && (port & 1u)) {
                ZET_LOG_DEBUG(gZetTransportLogCategory, "Rejecting odd port %d for receive socket 1.", int(port));
                next = wrap(port + 1);
            } else {
                ZET_LOG_DEBUG(gZetTransportLogCategory, "Unable to open receive socket 1 on port %d.", int(port));
                next = wrap(port + 2);
            }
            continue;
        }
        uint32_t second = 0;
        // The first port is even and at most e - 1, so its neighbour stays inside the scan. It is
        // passed as a given port and gets exactly one bind.
        if (OpenOnce(&ip, port + 1, scan, false, false, &r->second, &chosen, &second)) {
            r->ports[0] = port;
            r->ports[1] = second;
            ZET_LOG_DEBUG(gZetTransportLogCategory, "Selected port pair: {%u, %u}", port, second);
            return Scan::Found;
        }
        // The first socket is closed before moving on, because the next try opens its own socket
        // in the same place.
        ZetSocketDestruct(&r->first);
        // A 0 here means the bound address could not be read, which ends the search. Otherwise the
        // odd port was merely refused and the next pair is tried.
        if (second == 0) {
            ZET_LOG_ERROR(gZetTransportLogCategory, "Unable to open receive socket 2.");
            return Scan::Failed;
        }
        ZET_LOG_DEBUG(gZetTransportLogCategory, "Unable to open receive socket 2 on port %d.", int(second));
        next = wrap(port + 2);
    }
    // Exhausted allows OpenPair to try another range, while Failed makes it stop at once.
    return Scan::Exhausted;
}

bool OpenPair(const ZetSocketAddress *a1, const ZetSocketAddress *a2, Range range, PairResult *r) {
    ZetSocketAddress derived;
    // Without a second address, or when only the first has a port, the second endpoint is the
    // first one's address with the next port: 5004 gives 5005. If the first port is 0 the derived
    // one is 0 too, and the scan chooses both.
    if (a2 == nullptr || (a1->port != 0 && a2->port == 0)) {
        ZetSocketAddressCopyWithPort(&derived, a1, a1->port != 0 ? uint16_t(a1->port + 1) : 0);
        a2 = &derived;
    }
    if (a1->port != 0 || a2->port != 0)
        return OpenFixedPair(a1, a2, range, r);
    // As for single sockets, only an unrestricted range gets a second round, and a Failed scan
    // ends the search without one.
    for (int round = 0; round < 2; ++round) {
        const Scan result = ScanPair(a1, range, r);
        if (result != Scan::Exhausted)
            return result == Scan::Found;
        if (!range.full())
            break;
        range = {ZET_UDP_FALLBACK_MIN_PORT, 65535};
    }
    ZET_LOG_ERROR(gZetTransportLogCategory, "Unable to assign local port pair.");
    return false;
}

// The getters leave their output alone when a bound is absent, so these presets stand and an
// address without bounds yields the full range.
Range RangeOf(const ZetTransportAddress *address) {
    uint16_t min = 0, max = 65535;
    ZetTransportAddressGetMinPort(address, &min);
    ZetTransportAddressGetMaxPort(address, &max);
    return {min, max};
}

// ---- Sockets ----

void OnReceive(ZetSocketListener *, const ZetSocketListenerPacketInfo *info, void *userData);

// Wraps an open system socket; on failure the socket is closed.
ZetUdpSocket *WrapSocket(ZetUdpTransport *transport, ZetUdpTransportEngine *engine, const ZetSocket *opened) {
    auto *s = static_cast<ZetUdpSocket *>(ZetAllocatorAllocate(transport->allocator, sizeof(ZetUdpSocket)));
    if (s == nullptr) {
        // The record that should own the socket could not be allocated, so it is closed here. The
        // copy is there because the argument is const.
        ZetSocket copy = *opened;
        ZetSocketDestruct(&copy);
        return nullptr;
    }
    memset(s, 0, sizeof(*s));
    s->table = &kUdpSocketTable;
    // From here on the record owns the system socket, and the caller must not close its own copy.
    // The listener keeps a pointer to this member, so the member is filled first and the record
    // must not move.
    s->socket = *opened;
    s->engine = engine;
    s->transport = transport;
    ZetSocketListenerConstruct(&s->listener, &s->socket);
    // Passing the record as user data is how OnReceive finds its way back. Nothing is delivered
    // yet, as ZetUdpSocketStart adds the listener to the engine.
    ZetSocketListenerSetCallbackWithPacketInfo(&s->listener, OnReceive, ZET_SOCKET_CONDITION_READABLE, s);
    ZetMutexGuard guard(&transport->loadLock);
    // The engine choice reads this count under the same lock, which the guard holds until the
    // function returns.
    ++engine->socketCount;
    return s;
}

// Reads one datagram into the engine's buffer, hands it to the receiver and then adds it to the
// engine's load. The buffer is reused for later packets, so a receiver that wants to keep the data
// must copy it during the call.
void OnReceive(ZetSocketListener *, const ZetSocketListenerPacketInfo *info, void *userData) {
    ZetUdpSocket *s = static_cast<ZetUdpSocket *>(userData);
    ZetUdpTransportEngine *engine = s->engine;
    ZetUdpTransport *transport = s->transport;
    ZetSizeT received = 0;
    ZetSocketAddress from;
    const ZetSocketStatus status =
        ZetSocketReceiveFrom(&s->socket, engine->buffer, ZET_UDP_MAX_DATAGRAM, 0, &received, &from);
    // A reset is expected on a UDP socket and can stem from an earlier send that the peer refused.
    // It is logged at debug level and the socket goes on listening.
    if (status == ZET_SOCKET_STATUS_CONNECTION_RESET) {
        ZET_LOG_DEBUG(gZetTransportLogCategory, "Normal error receiving packet: %s", ZetSocketStatusToString(status));
        return;
    }
    if (status != ZET_SOCKET_STATUS_OK) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Error receiving packet: %s", ZetSocketStatusToString(status));
        return;
    }
    // Ends the data with a zero byte so that text can be read as a C string. The receive buffer
    // must therefore be at least one byte larger than ZET_UDP_MAX_DATAGRAM.
    engine->buffer[received] = 0;
    ZetTransportAddress source;
    if (ZetTransportAddressConstructFromSocketAddress(&source, &transport->table, &from) == nullptr) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Error constructing transport address");
        return;
    }
    // The lock is not held during this call, so the receiver may call functions that take it, such
    // as creating another socket. Afterwards only the locals are used, not the socket record.
    ZetTransportReceiverProcessPacket(s->receiver, &s->table, engine->buffer, received, &transport->table, &source,
                                      info);
    {
        ZetMutexGuard guard(&transport->loadLock);
        // The old load is decayed before the new packet is added, so this packet counts in full.
        // An engine's load thus fades with time instead of growing for ever.
        ZetTransportDecayLoad(&engine->packets, &engine->bytes, &engine->lastDecay, info->dispatchTime);
        ++engine->packets;
        engine->bytes += uint32_t(received);
    }
    // The source address lives only until here, so a receiver that needs it later must make its
    // own copy.
    ZetTransportAddressDestruct(&source);
}

// ---- Connections ----

ZetBool UdpTransportConnectionGetLocalAddress(ZetTransportConnection *connection, ZetTransportAddress *address) {
    return ZetUdpSocketGetLocalAddress(&UdpTransportConnectionOf(connection)->socket->table, address);
}

// The result is constructed in the caller's raw storage, so the caller must destruct it after a
// true result.
ZetBool UdpTransportConnectionGetRemoteAddress(ZetTransportConnection *connection, ZetTransportAddress *address) {
    ZetUdpConnection *c = UdpTransportConnectionOf(connection);
    return ZetTransportAddressConstructFromSocketAddress(address, &c->socket->transport->table, &c->remoteAddress) !=
           nullptr;
}

ZetSizeT UdpTransportConnectionGetAddressAsStr(ZetTransportConnection *connection, char *buffer, ZetSizeT size) {
    const int length =
        ZetSocketAddressGetAddressAsStr(&UdpTransportConnectionOf(connection)->remoteAddress, buffer, size);
    return length > 0 ? ZetSizeT(length) : 0;
}

// Shared by both send functions. A failed send is logged and reported but leaves no mark on the
// connection, so the next send is attempted as usual.
ZetBool SendResult(ZetUdpConnection *c, ZetSocketStatus status) {
    if (status == ZET_SOCKET_STATUS_OK)
        return ZET_TRUE;
    ZET_LOG_ERROR(gZetTransportLogCategory, "Error writing to UDP socket %d: %s (%d)", c->socket->socket.handle,
                  ZetSocketStatusToString(status), int(status));
    return ZET_FALSE;
}

} // namespace

ZetBool ZetUdpOpenSocketWithRetries(uint16_t min, ZetSocket *socket, const ZetSocketAddress *ip, uint16_t *port,
                                    uint16_t max, ZetBool parity, ZetBool even) {
    // The port is handed back even after a failure: it is then the last one tried, or 0 if the
    // search ended without a usable number.
    uint32_t out = 0;
    const bool opened = OpenWithRetries(ip, {min, max}, parity != 0, even != 0, socket, &out);
    *port = uint16_t(out);
    return opened;
}

ZetUdpTransport *ZetUdpTransportConstructMultiEngine(ZetUdpTransport *transport, ZetSocketEngine **engines,
                                                     uint32_t count, ZetAllocator *allocator) {
    // At least one engine is required, because every socket is assigned to one and the engine
    // choice returns null for an empty list.
    if (count == 0)
        return nullptr;
    auto *records =
        static_cast<ZetUdpTransportEngine *>(ZetAllocatorAllocate(allocator, count * sizeof(ZetUdpTransportEngine)));
    if (records == nullptr)
        return nullptr;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    for (uint32_t i = 0; i < count; ++i) {
        auto *buffer = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, ZET_UDP_RECEIVE_BUFFER_SIZE));
        if (buffer == nullptr) {
            // Frees the buffers of the engines before the failing one: if the third allocation
            // fails, records 1 and 0 are released. The transport has not been written yet, so it
            // is left as it was.
            while (i-- > 0)
                ZetAllocatorDeallocate(allocator, records[i].buffer, ZET_UDP_RECEIVE_BUFFER_SIZE);
            ZetAllocatorDeallocate(allocator, records, count * sizeof(ZetUdpTransportEngine));
            return nullptr;
        }
        // Only the engine pointers are taken over, so the caller's array may go away after the
        // call. The decay clock starts now, with no load counted.
        records[i] = {engines[i], 0, 0, 0, now, buffer};
    }
    transport->table = &kUdpTransportTable;
    transport->engines = records;
    transport->engineCount = count;
    transport->allocator = allocator;
    ZetMutexConstruct(&transport->loadLock);
    return transport;
}

ZetUdpTransport *ZetUdpTransportConstruct(ZetUdpTransport *transport, ZetSocketEngine *engine,
                                          ZetAllocator *allocator) {
    // The address of the parameter can serve as an array of one, because it is read only during
    // the call.
    return ZetUdpTransportConstructMultiEngine(transport, &engine, 1, allocator);
}

// Sockets keep pointers to the transport and its engine records, so they must all be destroyed
// first. The socket engines themselves are not released here.
void ZetUdpTransportDestruct(ZetUdpTransport *transport) {
    for (uint32_t i = 0; i < transport->engineCount; ++i)
        ZetAllocatorDeallocate(transport->allocator, transport->engines[i].buffer, ZET_UDP_RECEIVE_BUFFER_SIZE);
    ZetAllocatorDeallocate(transport->allocator, transport->engines,
                           transport->engineCount * sizeof(ZetUdpTransportEngine));
    transport->engines = nullptr;
    ZetMutexDestruct(&transport->loadLock);
}

ZetTransport *ZetUdpTransportGetTransport(ZetUdpTransport *transport) {
    return &transport->table;
}

// Recognises the transport by its create function and not by its name text. The argument must not
// be null.
ZetBool ZetTransportIsUdp(ZetTransport *transport) {
    return (*transport)->createSocket == ZetUdpTransportCreateSocket;
}

ZetTransportSocket *ZetUdpTransportCreateSocket(ZetTransport *transportObject, const ZetTransportAddress *local) {
    ZetUdpTransport *transport = TransportOf(transportObject);
    const ZetSocketAddress *ip = ZetTransportAddressGetSocketAddress(local);
    if (ip == nullptr)
        return nullptr;
    ZetSocket opened;
    uint32_t port = 0;
    // A local port other than 0 gets a single bind. With port 0 the search uses the bounds stored
    // in the address.
    if (!OpenWithRetries(ip, RangeOf(local), false, false, &opened, &port))
        return nullptr;
    ZetUdpSocket *s = WrapSocket(transport, UdpTransportPickEngine(transport), &opened);
    return s != nullptr ? &s->table : nullptr;
}

// Both sockets go to one engine and therefore share its loop and receive buffer. The port range
// comes from the first address alone, and the output pointers are written only on success.
ZetBool ZetUdpTransportCreateSocketPair(ZetTransport *transportObject, const ZetTransportAddress *first,
                                        const ZetTransportAddress *second, ZetTransportSocket **firstSocket,
                                        ZetTransportSocket **secondSocket) {
    ZetUdpTransport *transport = TransportOf(transportObject);
    ZetUdpTransportEngine *engine = UdpTransportPickEngine(transport);
    const ZetSocketAddress *a1 = ZetTransportAddressGetSocketAddress(first);
    if (a1 == nullptr)
        return ZET_FALSE;
    PairResult r;
    if (!OpenPair(a1, second != nullptr ? ZetTransportAddressGetSocketAddress(second) : nullptr, RangeOf(first), &r))
        return ZET_FALSE;
    ZetUdpSocket *s1 = WrapSocket(transport, engine, &r.first);
    ZetUdpSocket *s2 = WrapSocket(transport, engine, &r.second);
    // WrapSocket closes the system socket it could not wrap, so only a record that was made has to
    // be destroyed here. That way both sockets are gone on failure.
    if (s1 == nullptr || s2 == nullptr) {
        if (s1 != nullptr)
            ZetUdpTransportDestroySocket(transportObject, &s1->table);
        if (s2 != nullptr)
            ZetUdpTransportDestroySocket(transportObject, &s2->table);
        return ZET_FALSE;
    }
    *firstSocket = &s1->table;
    *secondSocket = &s2->table;
    return ZET_TRUE;
}

// Connections point to this record and must be destroyed before it. The listener goes before the
// system socket it watches, and the memory is released last.
void ZetUdpTransportDestroySocket(ZetTransport *transportObject, ZetTransportSocket *socket) {
    ZetUdpSocket *s = SocketOf(socket);
    {
        ZetMutexGuard guard(&s->transport->loadLock);
        --s->engine->socketCount;
    }
    ZetSocketListenerDestruct(&s->listener);
    ZetSocketDestruct(&s->socket);
    ZetAllocatorDeallocate(TransportOf(transportObject)->allocator, s, sizeof(ZetUdpSocket));
}

ZetBool ZetUdpSocketStart(ZetTransportSocket *socket, ZetTransportReceiver *receiver) {
    ZetUdpSocket *s = SocketOf(socket);
    // The receiver is stored before the listener is added, because a packet may arrive as soon as
    // the engine knows the listener.
    s->receiver = receiver;
    return ZetSocketEngineAddListener(s->engine->engine, &s->listener);
}

void ZetUdpSocketStop(ZetTransportSocket *socket) {
    ZetUdpSocket *s = SocketOf(socket);
    // The engine pointer is tested because the listener may not be on an engine. The receiver is
    // cleared after removal, in the reverse order of the start.
    if (s->listener.engine != nullptr)
        ZetSocketEngineRemoveListener(s->listener.engine, &s->listener);
    s->receiver = nullptr;
}

// A connection is just a remembered destination. Nothing is sent, so it counts as connected at
// once; the status is preset to closed so that each early return reports failure.
ZetTransportConnection *ZetUdpSocketCreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *remote,
                                                     void *, int32_t *status) {
    ZetUdpSocket *s = SocketOf(socket);
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    const ZetSocketAddress *ip = ZetTransportAddressGetSocketAddress(remote);
    if (ip == nullptr)
        return nullptr;
    auto *c = static_cast<ZetUdpConnection *>(ZetAllocatorAllocate(s->transport->allocator, sizeof(ZetUdpConnection)));
    if (c == nullptr)
        return nullptr;
    c->table = &kUdpConnectionTable;
    c->remoteAddress = *ip;
    c->socket = s;
    *status = ZET_TRANSPORT_CONNECTION_CONNECTED;
    return &c->table;
}

// Frees the record alone. The system socket belongs to the socket record and goes on serving other
// connections.
void ZetUdpSocketDestroyConnection(ZetTransportSocket *socket, ZetTransportConnection *connection) {
    ZetAllocatorDeallocate(SocketOf(socket)->transport->allocator, UdpTransportConnectionOf(connection),
                           sizeof(ZetUdpConnection));
}

ZetBool ZetUdpSocketGetLocalAddress(ZetTransportSocket *socket, ZetTransportAddress *address) {
    ZetUdpSocket *s = SocketOf(socket);
    ZetSocketAddress local;
    // Gives the address a defined value, IPv4 zero with port 0, before a query whose status is not
    // looked at.
    memset(&local, 0, sizeof(local));
    local.family = AF_INET;
    ZetSocketGetLocalAddress(&s->socket, &local);
    return ZetTransportAddressConstructFromSocketAddress(address, &s->transport->table, &local) != nullptr;
}

// Sends from the shared socket, so all connections of a socket have the same local port. The
// number of bytes sent is not passed on; callers see only success or failure.
ZetBool ZetUdpConnectionSend(ZetTransportConnection *connection, const void *data, ZetSizeT length) {
    ZetUdpConnection *c = UdpTransportConnectionOf(connection);
    ZetSizeT sent = 0;
    return SendResult(c, ZetSocketSendTo(&c->socket->socket, data, length, 0, &sent, &c->remoteAddress));
}

// Does the same for a payload spread over several buffers, which spares the caller from joining
// them first.
ZetBool ZetUdpConnectionSendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers, ZetSizeT count) {
    ZetUdpConnection *c = UdpTransportConnectionOf(connection);
    ZetSizeT sent = 0;
    return SendResult(c, ZetSocketSendMsgTo(&c->socket->socket, buffers, count, 0, &sent, &c->remoteAddress));
}
