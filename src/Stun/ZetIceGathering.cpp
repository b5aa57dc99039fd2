// Local candidates and gathering: sockets on every interface of a stream, a
// host candidate with its own STUN endpoint per socket, server-reflexive
// candidates asked of the STUN server one per pacing tick and refreshed every
// 15 s, static mappings, foundations, priorities and the default candidate.
// Also the host endpoints' callbacks, which dispatch to the parts of ICE.
// Callbacks enter the stream's guard (and a connection's) before the lock.
#include <cstring>

#include "Os/ZetCString.h"
#include "Stun/ZetIceInternal.h"

namespace {

// Port shown for active stream candidates, which only connect outwards and so have no listening
// port to offer.
constexpr uint16_t kDiscardPort = 9;

ZetBool IsDatagram(const ZetTransport *transport) { return (*transport)->datagram ? ZET_TRUE : ZET_FALSE; }

// The connection mode that counts for priority: own for host, the base's otherwise.
uint32_t LocalPreferenceOf(const ZetTransportAddress *address, uint32_t j, uint32_t k) {
    // The mode stays 0 when the address has none; hasMode is what tells the computation whether to
    // look at it.
    uint32_t mode = 0;
    const ZetBool hasMode = ZetTransportAddressGetConnectionMode(address, &mode);
    return ZetIceComputeLocalPreference(IsDatagram(address->transport), hasMode, mode, j, k);
}

// A foundation text: "<prefix><number>" and, optionally, a suffix.
ZetBool SetFoundation(ZetTransportAddress *address, ZetAllocator *allocator, const char *prefix, uint32_t number,
                      const char *suffix = "") {
    // With prefix "St", number 0 and suffix "-2" the text is "St0-2". The buffer limits the whole
    // foundation to 127 characters.
    char foundation[128];
    ZetSNPrintf(foundation, sizeof foundation, "%s%lu%s", prefix, (unsigned long)number, suffix);
    return ZetTransportAddressSetFoundation(address, foundation, allocator);
}

// A candidate made from the address, appended, counted and offered as default.
ZetIceLocalCandidate *AddLocalCandidate(ZetIceMediaStream *stream, ZetIceComponent *component,
                                        const ZetTransportAddress *address, ZetBool defaultInterface,
                                        uint32_t hostIndex) {
    // The candidate takes its own copy of the address, so the caller still has to destruct the one
    // it passed in.
    ZetIceLocalCandidate *candidate = ZetIceLocalCandidateCreate(stream, component->number, address);
    if (candidate == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct ICE local candidate");
        return nullptr;
    }
    candidate->defaultInterface = defaultInterface;
    candidate->hostIndex = hostIndex;
    // A candidate that did not get into the list was not counted, so it is destroyed directly;
    // RemoveAndDestruct would take the counters down by one too many.
    if (!ZetIceComponentAppendLocalCandidate(component, candidate)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not insert ICE host candidate into candidate list");
        ZetIceLocalCandidateDestruct(candidate);
        return nullptr;
    }
    if (candidate->address.state == ZET_TRANSPORT_ADDRESS_STATE_VALID)
        ZetIceComponentOfferDefaultCandidate(component, candidate);
    return candidate;
}

// Removal has to come first: it reads the candidate's state to correct the counters and drops the
// default pointer, both of which need the record alive.
void RemoveAndDestruct(ZetIceComponent *component, ZetIceLocalCandidate *candidate) {
    ZetIceComponentRemoveLocalCandidate(component, candidate);
    ZetIceLocalCandidateDestruct(candidate);
}

void LogCandidateOutcome(ZetIceLocalCandidate *candidate, const char *what, const char *outcome) {
    ZET_LOG_DEBUG(gZetIceLogCategory, "ICE %s for candidate %s of component %lu of stream %p %s", what,
                  ZetIceFoundation(&candidate->address), (unsigned long)candidate->component,
                  (void *)candidate->stream, outcome);
}

// Server-reflexive and static-mapping candidates share their set-up after the address.
ZetIceLocalCandidate *AddDerivedCandidate(ZetIceMediaStream *stream, ZetIceLocalCandidate *base,
                                          ZetTransportAddress *address, const char *kind) {
    // Puts a candidate that borrows the endpoint of `base` into the same component as its base.
    // The base's socket address becomes the related address. The caller keeps ownership of
    // `address`, since the new record holds a copy.
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, base->component);
    if (!ZetTransportAddressSetRelatedAddress(address, &base->address.socketAddress)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not set related address for ICE %s candidate", kind);
        return nullptr;
    }
    ZetIceLocalCandidate *candidate = ZetIceLocalCandidateCreate(stream, base->component, address);
    // The comma expression runs only when the record exists, and fills in the interface data
    // before the append. If the append is what failed, the record is destroyed without a removal,
    // because it was not listed or counted.
    if (candidate == nullptr || (candidate->defaultInterface = base->defaultInterface,
                                 candidate->hostIndex = base->hostIndex,
                                 !ZetIceComponentAppendLocalCandidate(component, candidate))) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not insert ICE %s candidate into candidate list", kind);
        if (candidate != nullptr)
            ZetIceLocalCandidateDestruct(candidate);
        return nullptr;
    }
    // From here on the candidate is listed, so a failure has to go through RemoveAndDestruct.
    // guardConstructed is still false at that point, which keeps the destructor away from the
    // guard that could not be built.
    if (ZetCallbackGuardConstruct(&candidate->serverContext.guard, stream->allocator) == nullptr) {
        RemoveAndDestruct(component, candidate);
        return nullptr;
    }
    // This flag also marks the candidate as one that may have STUN server work: NextUnsent and
    // ZetIceLocalCandidateStopStunWork pass over candidates without it.
    candidate->guardConstructed = ZET_TRUE;
    candidate->base = base;
    candidate->serverConnection = nullptr;
    candidate->serverContext.kind = ZET_ICE_CONTEXT_NONE;
    // Holds for static mappings, which are valid from the start. A server-reflexive candidate is
    // still pending here and is offered once its response has arrived.
    if (candidate->address.state == ZET_TRANSPORT_ADDRESS_STATE_VALID)
        ZetIceComponentOfferDefaultCandidate(component, candidate);
    return candidate;
}

// Declared ahead because AddLocalHostCandidate hands these callbacks to the endpoint it
// constructs.
void MessageReceived(ZetStunEndpoint *endpoint, ZetStunMessage *message, const ZetDataBuffer *packet,
                     ZetStunConnection *connection, void *connectionUserData, void *context,
                     const ZetSocketListenerPacketInfo *packetInfo);
void RequestComplete(ZetStunEndpoint *endpoint, int32_t status, void *context);
void *NewConnection(ZetStunEndpoint *endpoint, ZetStunConnection *connection);
void ConnectComplete(ZetStunEndpoint *endpoint, ZetStunConnection *connection, void *userData, ZetBool success);
void ConnectionClosed(ZetStunEndpoint *endpoint, ZetStunConnection *connection, void *userData);

// Turns a bound socket into a listed host candidate with a running endpoint. On success the
// candidate owns the socket and destroys it with itself; on null the socket is still the caller's.
ZetIceLocalCandidate *AddLocalHostCandidate(ZetIceMediaStream *stream, ZetIceComponent *component,
                                            ZetTransportSocket *socket, const ZetTransportAddress *local,
                                            ZetBool defaultInterface) {
    ZetIceMultimediaSession *session = stream->session;
    const uint32_t hostIndex = ZetIceMultimediaSessionGetHostIndex(session, local);
    ZetTransportAddress address;
    if (ZetTransportAddressConstructCopy(&address, local) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct ICE address for ICE host candidate");
        return nullptr;
    }
    // The default flag may come in from the configured interface address, but here it means the
    // component's chosen default, which ZetIceComponentSetDefaultLocalCandidate alone sets on
    // local candidates. A host candidate has no related address.
    address.flags &= ~(ZET_TRANSPORT_ADDRESS_RELATED_ADDRESS | ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE);
    ZetTransportAddressSetCandidateType(&address, ZET_TRANSPORT_ADDRESS_TYPE_HOST);
    address.state = ZET_TRANSPORT_ADDRESS_STATE_VALID;
    // The host index goes in as k, so interfaces with a lower index rank higher. For datagrams,
    // index 0 gives a local preference of 65535 and index 1 gives 65534.
    ZetTransportAddressSetPriority(&address, ZetIceComputePriority(ZET_ICE_TYPE_PREFERENCE_HOST,
                                                                   LocalPreferenceOf(&address, 0, hostIndex),
                                                                   component->number));
    if (!SetFoundation(&address, stream->allocator, "H", hostIndex)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not set foundation for ICE host candidate");
        ZetTransportAddressDestruct(&address);
        return nullptr;
    }
    ZetIceLocalCandidate *candidate = AddLocalCandidate(stream, component, &address, defaultInterface, hostIndex);
    ZetTransportAddressDestruct(&address);
    if (candidate == nullptr)
        return nullptr;
    // The socket is attached before the endpoint is built, so the failure path below has to detach
    // it again; otherwise the destructor would destroy a socket that the caller is going to
    // destroy too.
    candidate->socket = socket;
    // The candidate is passed as the endpoint's user data, which is what HostOf reads back in the
    // callbacks. It must therefore stay at the same place in memory as long as the endpoint lives.
    if (ZetStunEndpointConstruct(&candidate->endpoint, local->transport, socket, ZET_TRUE,
                                 ZetStringCStr(&session->password), ZetStringLength(&session->password),
                                 MessageReceived, ZetIceMediaStreamNonStunPacketReceived, RequestComplete,
                                 NewConnection, ConnectComplete, ConnectionClosed, session->timerManager, candidate,
                                 stream->allocator) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct STUN endpoint for ICE host candidate");
        candidate->socket = nullptr; // still the caller's
        RemoveAndDestruct(component, candidate);
        return nullptr;
    }
    candidate->endpointConstructed = ZET_TRUE;
    return candidate;
}

// Makes a placeholder: the address has a transport, foundation, type and priority, but no mapped
// socket address until the STUN server answers. The pending state counts it in pendingUnsentCount,
// which keeps gathering open until it has been dealt with.
ZetIceLocalCandidate *AddLocalServerReflexiveCandidate(ZetIceMediaStream *stream, ZetIceLocalCandidate *base) {
    ZetTransportAddress address;
    if (ZetTransportAddressConstructDefault(&address, base->address.transport) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct ICE address for ICE server-reflexive candidate");
        return nullptr;
    }
    ZetIceLocalCandidate *candidate = nullptr;
    if (!SetFoundation(&address, stream->allocator, "S", base->hostIndex)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not set foundation for ICE server-reflexive candidate");
    } else {
        ZetTransportAddressSetCandidateType(&address, ZET_TRANSPORT_ADDRESS_TYPE_SERVER_REFLEXIVE);
        address.state = ZET_TRANSPORT_ADDRESS_STATE_PENDING;
        // Here the host index goes in as j and k is 0. For a datagram base with index 1 the local
        // preference is 61440 + 3584 + 6 * 64 + 63 = 65471.
        ZetTransportAddressSetPriority(
            &address, ZetIceComputePriority(ZET_ICE_TYPE_PREFERENCE_SERVER_REFLEXIVE,
                                            LocalPreferenceOf(&base->address, base->hostIndex, 0), base->component));
        candidate = AddDerivedCandidate(stream, base, &address, "server-reflexive");
    }
    // Reached on success and failure alike, as the candidate has a copy of its own.
    ZetTransportAddressDestruct(&address);
    return candidate;
}

// The mapped address is known beforehand, so the candidate is valid at once and no request is sent
// for it. It carries the server-reflexive type, which lets it replace a host candidate as the
// default.
ZetIceLocalCandidate *AddLocalStaticMappingCandidate(ZetIceMediaStream *stream, ZetIceLocalCandidate *base,
                                                     const ZetTransportAddress *mapped, uint32_t mappingIndex) {
    ZetTransportAddress address;
    if (ZetTransportAddressConstructCopy(&address, mapped) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct ICE address for ICE static mapping candidate");
        return nullptr;
    }
    ZetIceLocalCandidate *candidate = nullptr;
    char suffix[16] = "";
    // Index 0 gets no suffix and index 1 gets "-2", so on host 0 the foundations read "St0",
    // "St0-2", "St0-3".
    if (mappingIndex != 0)
        ZetSNPrintf(suffix, sizeof suffix, "-%lu", (unsigned long)mappingIndex + 1);
    if (!SetFoundation(&address, stream->allocator, "St", base->hostIndex, suffix)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not set foundation for ICE static mapping candidate");
    } else {
        address.flags &= ~ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetTransportAddressSetCandidateType(&address, ZET_TRANSPORT_ADDRESS_TYPE_SERVER_REFLEXIVE);
        address.state = ZET_TRANSPORT_ADDRESS_STATE_VALID;
        // The mapping index goes in as j and the host index as k, so an earlier mapping outranks a
        // later one whatever interface it is on.
        ZetTransportAddressSetPriority(
            &address, ZetIceComputePriority(ZET_ICE_TYPE_PREFERENCE_STATIC_MAPPING,
                                            LocalPreferenceOf(&base->address, mappingIndex, base->hostIndex),
                                            base->component));
        candidate = AddDerivedCandidate(stream, base, &address, "static mapping");
    }
    ZetTransportAddressDestruct(&address);
    return candidate;
}

// Removes every candidate made for one socket (derived ones first); the socket goes with the host.
void CloseSocketCandidates(ZetIceComponent *component, ZetIceLocalCandidate *host) {
    // Each removal shifts the vector, so the walk starts again from the new end instead of going
    // on with a stale position. The host goes last because derived candidates use its endpoint
    // until they are destroyed, and its own destruction takes the socket along.
    for (ZetIceLocalCandidate **p = component->localCandidates.end; p != component->localCandidates.begin;) {
        ZetIceLocalCandidate *candidate = *--p;
        if (candidate->base == host) {
            RemoveAndDestruct(component, candidate);
            p = component->localCandidates.end;
        }
    }
    RemoveAndDestruct(component, host);
}

// Settings for one pass over an interface address. A stream transport without a given mode gets
// two passes, active and passive, with different values here. wantIpv4 and wantIpv6 say for which
// families a STUN server is known; mode counts only when hasMode is set.
struct PassOptions {
    ZetBool defaultInterface;
    ZetBool wantIpv4;
    ZetBool wantIpv6;
    ZetBool hasMode;
    uint32_t mode;
};

// SetUpCandidatesForBoundSocket. False: nothing kept, and the socket is the
// caller's unless *taken says a candidate took it (and then it is gone too).
ZetBool SetUpCandidatesForBoundSocket(ZetIceMediaStream *stream, ZetIceComponent *component,
                                      ZetTransportSocket *socket, const PassOptions &options, ZetBool *taken) {
    // Order matters here: the host comes first, since the derived candidates need its endpoint,
    // and any later failure removes everything made for this socket. The derived candidates are
    // the server-reflexive one, the callback's mappings and then the configured mappings.
    ZetIceMultimediaSession *session = stream->session;
    *taken = ZET_FALSE;
    // Set on the socket before any candidate can send through it.
    if (component->precedenceSet)
        ZetTransportSocketSetPrecedence(socket, int32_t(component->precedence));
    ZetTransportAddress local;
    if (!ZetTransportSocketGetLocalAddress(socket, &local)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not get local address for ICE local candidate");
        return ZET_FALSE;
    }
    if (ZetTransportAddressGetSocketAddress(&local) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not get local socket address for ICE local candidate");
        ZetTransportAddressDestruct(&local);
        return ZET_FALSE;
    }
    const ZetBool datagram = IsDatagram(local.transport);
    // The mode has to be on the address before the host candidate is made, because it enters the
    // priority. An active candidate also shows port 9 instead of the port it is bound to: bound to
    // 5000, it is advertised with 9.
    if (!datagram && options.hasMode) {
        ZetTransportAddressSetConnectionMode(&local, options.mode);
        if (options.mode == ZET_TRANSPORT_CONNECTION_MODE_ACTIVE) {
            ZetSocketAddress discard;
            ZetSocketAddressCopyWithPort(&discard, &local.socketAddress, kDiscardPort);
            ZetTransportAddressSetSocketAddress(&local, &discard);
        }
    }
    ZetIceLocalCandidate *host = AddLocalHostCandidate(stream, component, socket, &local, options.defaultInterface);
    ZetTransportAddressDestruct(&local);
    if (host == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not add ICE local host candidate");
        return ZET_FALSE;
    }
    *taken = ZET_TRUE;
    const uint32_t family = host->address.socketAddress.family;
    // Server-reflexive candidates are made only for datagram sockets whose address family has a
    // valid STUN server. On failure the host is removed on its own, which is enough because
    // nothing has been derived from it yet.
    if (datagram && ((family == AF_INET && options.wantIpv4) || (family == AF_INET6 && options.wantIpv6)) &&
        AddLocalServerReflexiveCandidate(stream, host) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not add ICE local server reflexive candidate");
        RemoveAndDestruct(component, host);
        return ZET_FALSE;
    }
    uint32_t mappingCount = 0;
    if (session->staticMappingCallback != nullptr) {
        ZetVector_ZetTransportAddress mapped;
        ZetVector_ZetTransportAddressConstructDefault(&mapped, stream->allocator);
        // Runs with the session's lock held, since ZetIceMediaStreamStartAddressGathering keeps it
        // through the whole set-up. The callback fills `mapped`, whose addresses are copied into
        // candidates before the vector is destructed.
        ZetBool ok = session->staticMappingCallback(&host->address, &mapped, session->staticMappingUserData);
        if (!ok)
            ZET_LOG_ERROR(gZetIceLogCategory, "Application callback for static mapping addresses returned failure.");
        for (ZetSizeT i = 0; ok && i < ZetVector_ZetTransportAddressSize(&mapped); ++i)
            if (AddLocalStaticMappingCandidate(stream, host, &mapped.begin[i], uint32_t(i)) == nullptr) {
                ZET_LOG_ERROR(gZetIceLogCategory, "Could not add ICE local static mapping candidate");
                ok = ZET_FALSE;
            }
        // Read before the vector goes away. It is the first index not used by the callback's
        // mappings: after two of them, with indexes 0 and 1, a configured mapping gets index 2 and
        // the suffix "-3".
        mappingCount = uint32_t(ZetVector_ZetTransportAddressSize(&mapped));
        ZetVector_ZetTransportAddressDestruct(&mapped);
        if (!ok) {
            CloseSocketCandidates(component, host);
            return ZET_FALSE;
        }
    }
    for (ZetIceStaticMapping *entry = session->staticMappings.begin; entry != session->staticMappings.end; ++entry) {
        const ZetSocketAddress *mappedSocket = ZetTransportAddressGetSocketAddress(&entry->mapped);
        // An entry applies when its local side has the host's transport type and IP address; its
        // port plays no part. Entries without a mapped socket address are passed over.
        if (mappedSocket == nullptr || !ZetIceSameTransportType(&entry->local, &host->address) ||
            !ZetIceSameIpAddress(&entry->local.socketAddress, &host->address.socketAddress))
            continue;
        ZetSocketAddress withPort;
        // Only the IP address comes from the entry; the port is the one the host candidate shows.
        // A host on port 5000 is thus mapped to port 5000 on the outside address.
        ZetSocketAddressCopyWithPort(&withPort, mappedSocket, host->address.socketAddress.port);
        ZetTransportAddress address;
        ZetIceLocalCandidate *made = nullptr;
        if (ZetTransportAddressConstructFromSocketAddress(&address, entry->mapped.transport, &withPort) != nullptr) {
            made = AddLocalStaticMappingCandidate(stream, host, &address, mappingCount);
            ZetTransportAddressDestruct(&address);
        }
        if (made == nullptr) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Could not add ICE local static mapping candidate");
            CloseSocketCandidates(component, host);
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

// The candidates of one interface: components two at a time on a socket pair.
ZetBool ConstructLocalCandidatesForInterface(ZetIceMediaStream *stream, uint32_t interfaceIndex,
                                             const ZetTransportAddress *interfaceAddress, const PassOptions &options) {
    // A stream with 3 components binds a socket pair for components 1 and 2, then a single socket
    // for 3. The first failure ends the whole interface with false.
    ZetTransport *transport = interfaceAddress->transport;
    char text[128];
    for (uint32_t first = 1; first <= stream->componentCount; first += 2) {
        const bool pair = first + 1 <= stream->componentCount;
        ZetTransportSocket *sockets[2] = {nullptr, nullptr};
        // The single-socket branch assigns and tests in one expression, so `bound` means the same
        // thing for both ways of binding.
        const ZetBool bound = pair ? ZetTransportCreateSocketPair(transport, interfaceAddress, interfaceAddress,
                                                                  &sockets[0], &sockets[1])
                                   : (sockets[0] = ZetTransportCreateSocket(transport, interfaceAddress)) != nullptr;
        if (!bound) {
            ZetTransportAddressGetAddressAsStr(interfaceAddress, text, sizeof text);
            if (pair)
                ZET_LOG_ERROR(gZetIceLogCategory,
                              "ICE media stream %p: could not bind sockets for interface %lu (%s/%s) ICE components "
                              "%lu and %lu",
                              (void *)stream, (unsigned long)interfaceIndex, (*transport)->typeName, text,
                              (unsigned long)first, (unsigned long)first + 1);
            else
                ZET_LOG_ERROR(gZetIceLogCategory,
                              "ICE media stream %p: could not bind socket for interface %lu (%s/%s) ICE component %lu",
                              (void *)stream, (unsigned long)interfaceIndex, (*transport)->typeName, text,
                              (unsigned long)first);
            return ZET_FALSE;
        }
        for (uint32_t n = 0; n < (pair ? 2u : 1u); ++n) {
            ZetBool taken = ZET_FALSE;
            if (SetUpCandidatesForBoundSocket(stream, ZetIceMediaStreamGetComponent(stream, first + n), sockets[n],
                                              options, &taken))
                continue;
            // Destroys just the sockets that no candidate owns. If socket 0 fails after a
            // candidate took it, it is already gone and only socket 1 is left; if it was not
            // taken, both are destroyed. When socket 1 fails, socket 0 belongs to a live candidate
            // and is kept.
            for (uint32_t m = taken ? n + 1 : n; m < (pair ? 2u : 1u); ++m)
                ZetTransportDestroySocket(transport, sockets[m]);
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

// Leaves the context's kind as it is. Where a server connection may still deliver messages,
// MakeInvalidAndClosed is needed to have them ignored.
void MakeInvalid(ZetIceLocalCandidate *candidate) {
    ZetIceLocalCandidateChangeState(candidate, ZET_TRANSPORT_ADDRESS_STATE_INVALID, ZET_FALSE);
}

// The closed kind makes MessageReceived drop what still arrives on the connection and
// RefreshExpiry send nothing more. The connection itself stays open until
// ZetIceLocalCandidateStopStunWork closes it.
void MakeInvalidAndClosed(ZetIceLocalCandidate *candidate) {
    MakeInvalid(candidate);
    candidate->serverContext.kind = ZET_ICE_CONTEXT_CLOSED;
}

// Sends the first binding request of a pending candidate from its base's endpoint, so that the
// server sees the base socket's mapping. Whatever the outcome, the candidate is no longer unsent
// afterwards, so the next pacing tick moves on to another one.
void StartServerReflexiveCandidate(ZetIceMediaStream *stream, ZetIceLocalCandidate *candidate) {
    ZetIceMultimediaSession *session = stream->session;
    ZetIceLocalCandidate *base = candidate->base;
    const ZetHost *server = nullptr;
    if (base->address.socketAddress.family == AF_INET && session->ipv4ServerValid)
        server = &session->ipv4Server;
    else if (base->address.socketAddress.family == AF_INET6 && session->ipv6ServerValid)
        server = &session->ipv6Server;
    // Without a server for the base's family there is nothing to wait for. Invalidating the
    // candidate takes it out of the pending count, so gathering can still complete.
    if (server == nullptr) {
        MakeInvalid(candidate);
        return;
    }
    ZetTransportAddress serverAddress;
    if (ZetTransportAddressConstructFromSocketAddress(&serverAddress, base->address.transport, server->begin) ==
        nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct transport address for STUN server");
        MakeInvalid(candidate);
        return;
    }
    candidate->serverContext.kind = ZET_ICE_CONTEXT_OPENING;
    int32_t status = 0;
    // The context is handed over as the connection's user data; the callbacks get it back and
    // enter its guard before they touch the candidate.
    candidate->serverConnection =
        ZetStunEndpointOpenConnection(&base->endpoint, &serverAddress, nullptr, &candidate->serverContext, &status);
    ZetTransportAddressDestruct(&serverAddress);
    if (candidate->serverConnection == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not open connection to STUN server");
        MakeInvalid(candidate);
        return;
    }
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, candidate->component);
    // The host socket got the component's precedence when it was bound; a connection opened later
    // has to be given it separately.
    if (component->precedenceSet)
        ZetTransportConnectionSetPrecedence(candidate->serverConnection->connection, int32_t(component->precedence));
    // A plain request: no username, key, priority, use-candidate or role. The gathering tag and
    // the candidate go into the record, which later leads the reply to
    // BindingRequestResponseReceived.
    if (ZetIceSendBindingRequest(candidate->serverConnection, &candidate->request, stream, &base->endpoint,
                                 ZET_ICE_TAG_GATHERING, candidate, nullptr, nullptr, 0, ZET_FALSE, ZET_FALSE,
                                 ZET_FALSE, &status)) {
        candidate->requestOutstanding = ZET_TRUE;
        // Moves the candidate from pendingUnsentCount to inFlightCount. With two unsent candidates
        // the counts go from 2 and 0 to 1 and 1, so gathering stays open while NextUnsent no
        // longer returns this one.
        ZetIceLocalCandidateChangeState(candidate, ZET_TRANSPORT_ADDRESS_STATE_PENDING, ZET_TRUE);
        return;
    }
    // Status 1 is a network error, logged as information only; other values are logged as errors.
    // The candidate becomes invalid in both cases.
    if (status == 1)
        ZET_LOG_INFO(gZetIceLogCategory, "Could not send binding request to STUN server: network error");
    else
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not send binding request to STUN server: status %d", int(status));
    MakeInvalidAndClosed(candidate);
}

// The first pending, unsent server-reflexive candidate (components in order).
ZetIceLocalCandidate *NextUnsent(ZetIceMediaStream *stream) {
    // The counter lets components with nothing left to send be passed over without a walk through
    // their candidates.
    for (uint32_t i = 0; i < stream->componentCount; ++i) {
        if (stream->components[i].pendingUnsentCount == 0)
            continue;
        for (ZetIceLocalCandidate *candidate : ZetIceItems(stream->components[i].localCandidates))
            if (candidate->address.state == ZET_TRANSPORT_ADDRESS_STATE_PENDING && !candidate->inFlight &&
                candidate->guardConstructed)
                return candidate;
    }
    return nullptr;
}

// Sends at most one request per call, which is what paces gathering. The caller holds the lock.
void StartNextUnsent(ZetIceMediaStream *stream) {
    if (ZetIceLocalCandidate *candidate = NextUnsent(stream))
        StartServerReflexiveCandidate(stream, candidate);
}

void RefreshExpiry(ZetTimer *timer, void *data);

// BindingRequestResponseReceived.
void BindingRequestResponseReceived(ZetIceMediaStream *stream, ZetIceLocalCandidate *candidate,
                                    const ZetStunMessage *response) {
    // Ignores a reply for a candidate that has been settled in the meantime, for instance by a
    // stop. Handling it would change the state and the counters a second time.
    if (candidate->address.state != ZET_TRANSPORT_ADDRESS_STATE_PENDING || !candidate->inFlight)
        return;
    // The reply ends the transaction, so record and flag are cleared before the result is judged.
    // ZetIceLocalCandidateStopStunWork would otherwise try to stop a finished request.
    ZetIceRequestRecordRelease(&candidate->request);
    candidate->requestOutstanding = ZET_FALSE;
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, candidate->component);
    ZetSocketAddress mapped;
    bool valid = false;
    if (!ZetIceParseBindingResponse(response, &mapped)) {
        MakeInvalid(candidate);
    } else {
        ZET_LOG_DEBUG(gZetIceLogCategory, "STUN binding request successful");
        ZetIceLocalCandidate *same = nullptr;
        // The server saw the base's own address, so there is no translation in between and the
        // candidate would only repeat the host candidate.
        if (ZetSocketAddressEqual(&mapped, &candidate->base->address.socketAddress)) {
            ZetTransportAddressSetSocketAddress(&candidate->address, &mapped);
            ZetIceLocalCandidateChangeState(candidate, ZET_TRANSPORT_ADDRESS_STATE_DUPLICATE, ZET_FALSE);
        } else if ((same = ZetIceComponentFindValidLocalCandidate(component, ZetIceTypeName(&candidate->address),
                                                                  &mapped)) != nullptr &&
                   (ZetTransportAddressSetSocketAddress(&candidate->address, &mapped),
                    candidate->address.priority <= same->address.priority)) {
            ZetIceLocalCandidateChangeState(candidate, ZET_TRANSPORT_ADDRESS_STATE_DUPLICATE, ZET_FALSE);
        } else {
            // The new candidate outranks the one found, which steps back as the duplicate. It does
            // so before the new one becomes valid, so two valid candidates do not share an
            // address.
            if (same != nullptr)
                ZetIceLocalCandidateChangeState(same, ZET_TRANSPORT_ADDRESS_STATE_DUPLICATE, ZET_FALSE);
            // The binding at a NAT expires when idle, so a valid candidate needs regular requests.
            // refreshTimerPresent is set before the start is tried, so a timer that fails to start
            // is still destructed with the candidate.
            ZetTimerConstruct(&candidate->refreshTimer, RefreshExpiry, candidate, stream->session->timerManager);
            candidate->refreshTimerPresent = ZET_TRUE;
            if (!ZetTimerStart(&candidate->refreshTimer, stream->session->keepaliveInterval)) {
                MakeInvalid(candidate);
            } else {
                // Address first, then the valid state, then the offer:
                // ZetIceComponentOfferDefaultCandidate turns down candidates that are not valid,
                // and a valid one must have its address for the duplicate search.
                ZetTransportAddressSetSocketAddress(&candidate->address, &mapped);
                ZetIceLocalCandidateChangeState(candidate, ZET_TRANSPORT_ADDRESS_STATE_VALID, ZET_FALSE);
                ZetIceComponentOfferDefaultCandidate(component, candidate);
                LogCandidateOutcome(candidate, "binding request", "successful");
                valid = true;
            }
        }
    }
    // Covers invalid and duplicate candidates alike. Neither needs the server connection any more,
    // so its further messages are to be ignored.
    if (!valid) {
        candidate->serverContext.kind = ZET_ICE_CONTEXT_CLOSED;
        LogCandidateOutcome(candidate, "binding request", "failed");
    }
}

// A stopped request and a failed one both leave the candidate invalid; only the log differs. A
// stopped keepalive is treated differently, see BindingKeepaliveFailed.
void BindingRequestFailed(ZetIceLocalCandidate *candidate, int32_t status) {
    ZetIceRequestRecordRelease(&candidate->request);
    candidate->requestOutstanding = ZET_FALSE;
    MakeInvalidAndClosed(candidate);
    LogCandidateOutcome(candidate, "binding request", status == ZET_STUN_REQUEST_STOPPED ? "stopped" : "failed");
}

void KeepaliveFailed(ZetIceLocalCandidate *candidate) {
    MakeInvalidAndClosed(candidate);
    ZET_LOG_DEBUG(gZetIceLogCategory, "STUN keepalive for candidate %s of component %lu of stream %p failed",
                  ZetIceFoundation(&candidate->address), (unsigned long)candidate->component,
                  (void *)candidate->stream);
}

// Succeeds only if the response parses, the mapped address is unchanged and the timer starts
// again. Anything else ends in KeepaliveFailed, because a candidate with a different mapping no
// longer describes where the peer can reach this socket.
void BindingKeepaliveResponseReceived(ZetIceMediaStream *stream, ZetIceLocalCandidate *candidate,
                                      const ZetStunMessage *response) {
    ZetIceRequestRecordRelease(&candidate->request);
    candidate->requestOutstanding = ZET_FALSE;
    ZetSocketAddress mapped;
    if (ZetIceParseBindingResponse(response, &mapped)) {
        ZET_LOG_DEBUG(gZetIceLogCategory, "STUN binding keepalive successful");
        if (ZetSocketAddressEqual(&mapped, &candidate->address.socketAddress)) {
            // The timer is started again only after a good reply, so there is at most one refresh
            // request under way for a candidate.
            if (ZetTimerStart(&candidate->refreshTimer, stream->session->keepaliveInterval))
                return;
        } else {
            ZET_LOG_DEBUG(gZetIceLogCategory, "STUN binding keepalive indicated changed address");
        }
    }
    KeepaliveFailed(candidate);
}

// A stop leaves the candidate's state alone, as it comes from stopping the work and says nothing
// about the mapping. Any other status means that no usable answer came, and the candidate becomes
// invalid.
void BindingKeepaliveFailed(ZetIceLocalCandidate *candidate, int32_t status) {
    ZetIceRequestRecordRelease(&candidate->request);
    candidate->requestOutstanding = ZET_FALSE;
    if (status == ZET_STUN_REQUEST_STOPPED) {
        LogCandidateOutcome(candidate, "binding keepalive", "stopped");
        return;
    }
    MakeInvalidAndClosed(candidate);
    LogCandidateOutcome(candidate, "binding keepalive", "failed");
}

// Refreshes a valid server-reflexive binding when its timer expires.
void RefreshExpiry(ZetTimer *, void *data) {
    // Takes the stream's guard, then the context's, then the lock, the same order as in the
    // endpoint callbacks. If a guard is already disabled the expiry does nothing, since the
    // candidate may be on its way out.
    auto *candidate = static_cast<ZetIceLocalCandidate *>(data);
    ZetIceMediaStream *stream = candidate->stream;
    if (!ZetCallbackGuardEnter(&stream->guard))
        return;
    if (ZetCallbackGuardEnter(&candidate->serverContext.guard)) {
        {
            ZetMutexGuard lock(&stream->session->lock);
            int32_t status = 0;
            // The connection may have been closed between the timer's start and its expiry; then
            // there is nothing to refresh and the timer is not started again.
            if (candidate->serverContext.kind != ZET_ICE_CONTEXT_CLOSED && candidate->serverConnection != nullptr) {
                if (ZetIceSendBindingRequest(candidate->serverConnection, &candidate->request, stream,
                                             &candidate->base->endpoint, ZET_ICE_TAG_REFRESH, candidate, nullptr,
                                             nullptr, 0, ZET_FALSE, ZET_FALSE, ZET_FALSE, &status)) {
                    // The next timer start is left to BindingKeepaliveResponseReceived, once the
                    // answer is in.
                    candidate->requestOutstanding = ZET_TRUE;
                } else {
                    if (status == 1)
                        ZET_LOG_INFO(gZetIceLogCategory,
                                     "Could not send binding keepalive to STUN server: network error");
                    else
                        ZET_LOG_ERROR(gZetIceLogCategory, "Could not send binding keepalive to STUN server: status %d",
                                      int(status));
                    MakeInvalidAndClosed(candidate);
                }
            }
        }
        ZetCallbackGuardLeave(&candidate->serverContext.guard);
    }
    ZetCallbackGuardLeave(&stream->guard);
}

// Enters the stream's guard and the connection context's; false when either is disabled.
ZetBool EnterGuards(ZetIceMediaStream *stream, ZetIceConnectionContext *context) {
    // A null context means that only the stream's guard is needed. When the context's guard
    // refuses, the stream's is left again, so false means that nothing is held and LeaveGuards
    // must not be called.
    if (!ZetCallbackGuardEnter(&stream->guard))
        return ZET_FALSE;
    if (context != nullptr && !ZetCallbackGuardEnter(&context->guard)) {
        ZetCallbackGuardLeave(&stream->guard);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Leaves in the reverse order of EnterGuards and must be given the same context.
void LeaveGuards(ZetIceMediaStream *stream, ZetIceConnectionContext *context) {
    if (context != nullptr)
        ZetCallbackGuardLeave(&context->guard);
    ZetCallbackGuardLeave(&stream->guard);
}

// What a callback saw before acting, for the tests it runs after the lock.
struct Phase {
    // Set under the lock before the event is handled. The completion tests take the lock
    // themselves and may call the application, so they have to wait until it is released; the
    // snapshot tells which of them the event can concern.
    bool gathering;
    bool checking;
};

Phase PhaseOf(const ZetIceMediaStream *stream) {
    return {stream->gatheringState == ZET_ICE_STATE_RUNNING, stream->checkingState == ZET_ICE_STATE_RUNNING};
}

// Call without the session's lock but with the guards still entered, because the application's
// callbacks run from here. Gathering is tested with tick false, so the application hears about
// progress and not just about the end. Component numbers start at 1, which leaves 0 free to mean
// that no selected pair was lost.
void AfterEvent(ZetIceMediaStream *stream, Phase phase, uint32_t lostComponent) {
    if (phase.gathering)
        ZetIceMediaStreamGatheringCompletionTest(stream, ZET_FALSE);
    if (phase.checking)
        ZetIceMediaStreamCheckingCompletionTest(stream);
    if (lostComponent != 0)
        stream->selectedPairClosedCallback(stream, lostComponent, stream->userData);
}

// Relies on AddLocalHostCandidate having passed the host candidate as the endpoint's user data.
ZetIceLocalCandidate *HostOf(ZetStunEndpoint *endpoint) {
    return static_cast<ZetIceLocalCandidate *>(endpoint->userData);
}

// Entry for STUN messages of a host endpoint. Requests of this agent carry their record as
// context, so a message with a record is a reply and goes to the handler for its tag. One without
// a record came unasked and is handled as an incoming connectivity check.
void MessageReceived(ZetStunEndpoint *endpoint, ZetStunMessage *message, const ZetDataBuffer *packet,
                     ZetStunConnection *connection, void *connectionUserData, void *context,
                     const ZetSocketListenerPacketInfo *) {
    ZetIceLocalCandidate *host = HostOf(endpoint);
    ZetIceMediaStream *stream = host->stream;
    auto *connectionContext = static_cast<ZetIceConnectionContext *>(connectionUserData);
    if (!EnterGuards(stream, connectionContext))
        return;
    Phase phase{};
    {
        ZetMutexGuard lock(&stream->session->lock);
        // Tested under the lock, as another thread may have closed the context after the guard was
        // entered. The empty phase then skips the completion tests, since nothing has changed.
        if (connectionContext != nullptr && connectionContext->kind == ZET_ICE_CONTEXT_CLOSED) {
            phase = {};
        } else {
            phase = PhaseOf(stream);
            auto *record = static_cast<ZetIceRequestRecord *>(context);
            if (record == nullptr) {
                ZetIceConnectivityCheckMessageReceived(stream, host, connection, message, packet);
            } else {
                // The tag also fixes what record->data points to: a local candidate for gathering
                // and refresh, a pair for checks and nomination. A tag paired with the wrong data
                // would make these casts invalid.
                switch (record->tag) {
                case ZET_ICE_TAG_GATHERING:
                    BindingRequestResponseReceived(stream, static_cast<ZetIceLocalCandidate *>(record->data),
                                                   message);
                    break;
                case ZET_ICE_TAG_REFRESH:
                    BindingKeepaliveResponseReceived(stream, static_cast<ZetIceLocalCandidate *>(record->data),
                                                     message);
                    break;
                case ZET_ICE_TAG_CHECK:
                    ZetIceConnectivityCheckResponseReceived(stream, static_cast<ZetIceCandidatePair *>(record->data),
                                                            message, connection);
                    break;
                case ZET_ICE_TAG_NOMINATION:
                    ZetIceNominationResponseReceived(stream, static_cast<ZetIceCandidatePair *>(record->data),
                                                     message, connection);
                    break;
                default:
                    break;
                }
            }
        }
    }
    AfterEvent(stream, phase, 0);
    LeaveGuards(stream, connectionContext);
}

// The counterpart of the switch in MessageReceived for requests that ended without a response. The
// same tags go with the same data types. The caller holds the lock.
void DispatchFailure(ZetIceMediaStream *stream, ZetIceRequestRecord *record, int32_t status) {
    switch (record->tag) {
    case ZET_ICE_TAG_GATHERING:
        BindingRequestFailed(static_cast<ZetIceLocalCandidate *>(record->data), status);
        break;
    case ZET_ICE_TAG_REFRESH:
        BindingKeepaliveFailed(static_cast<ZetIceLocalCandidate *>(record->data), status);
        break;
    case ZET_ICE_TAG_CHECK:
        ZetIceConnectivityCheckFailed(stream, static_cast<ZetIceCandidatePair *>(record->data), status);
        break;
    case ZET_ICE_TAG_NOMINATION:
        ZetIceNominationFailed(stream, static_cast<ZetIceCandidatePair *>(record->data), status);
        break;
    default:
        break;
    }
}

void RequestComplete(ZetStunEndpoint *endpoint, int32_t status, void *context) {
    ZetIceMediaStream *stream = HostOf(endpoint)->stream;
    auto *record = static_cast<ZetIceRequestRecord *>(context);
    // A request sent without a record has nobody waiting for its outcome.
    if (record == nullptr)
        return;
    // A stop is reported on the thread that stopped it, which holds what it needs.
    if (status == ZET_STUN_REQUEST_STOPPED) {
        // No guards and no completion tests on this path. The stopping code runs its own test when
        // it is done, as ZetIceMediaStreamStopGathering does, and the status lets the handlers
        // tell a stop from a failure.
        ZetMutexGuard lock(&stream->session->lock);
        DispatchFailure(stream, record, status);
        return;
    }
    // This callback is given no connection context, so only the stream's guard is entered.
    if (!EnterGuards(stream, nullptr))
        return;
    Phase phase;
    {
        ZetMutexGuard lock(&stream->session->lock);
        phase = PhaseOf(stream);
        DispatchFailure(stream, record, status);
    }
    AfterEvent(stream, phase, 0);
    LeaveGuards(stream, nullptr);
}

// The returned context becomes the user data of the new connection and comes back in later
// callbacks for it. Null is also the answer when the stream's guard is disabled, so a stream being
// torn down takes no new connections.
void *NewConnection(ZetStunEndpoint *endpoint, ZetStunConnection *connection) {
    ZetIceLocalCandidate *host = HostOf(endpoint);
    ZetIceMediaStream *stream = host->stream;
    if (!EnterGuards(stream, nullptr))
        return nullptr;
    Phase phase;
    ZetIceConnectionContext *context;
    {
        ZetMutexGuard lock(&stream->session->lock);
        phase = PhaseOf(stream);
        context = ZetIceMediaStreamNewConnection(stream, host, connection);
    }
    AfterEvent(stream, phase, 0);
    LeaveGuards(stream, nullptr);
    return context;
}

// Matters to connections that belong to a candidate pair. The context of a STUN server connection
// has no pair, and its request was already sent right after opening, so nothing is left to do for
// it.
void ConnectComplete(ZetStunEndpoint *endpoint, ZetStunConnection *, void *userData, ZetBool success) {
    ZetIceMediaStream *stream = HostOf(endpoint)->stream;
    auto *context = static_cast<ZetIceConnectionContext *>(userData);
    if (context == nullptr || !EnterGuards(stream, context))
        return;
    Phase phase;
    {
        ZetMutexGuard lock(&stream->session->lock);
        phase = PhaseOf(stream);
        if (context->pair != nullptr)
            ZetIceMediaStreamConnectComplete(stream, context, success);
    }
    AfterEvent(stream, phase, 0);
    LeaveGuards(stream, context);
}

// For a pair's connection, the number of the component that lost its selected pair is kept in
// `lost` and reported after the lock is released. A server connection is just marked closed, which
// stops its candidate's later refreshes.
void ConnectionClosed(ZetStunEndpoint *endpoint, ZetStunConnection *, void *userData) {
    ZetIceMediaStream *stream = HostOf(endpoint)->stream;
    auto *context = static_cast<ZetIceConnectionContext *>(userData);
    if (context == nullptr || !EnterGuards(stream, context))
        return;
    Phase phase;
    uint32_t lost = 0;
    {
        ZetMutexGuard lock(&stream->session->lock);
        phase = PhaseOf(stream);
        if (context->pair != nullptr)
            lost = ZetIceMediaStreamConnectionClosed(stream, context);
        else
            context->kind = ZET_ICE_CONTEXT_CLOSED;
    }
    AfterEvent(stream, phase, lost);
    LeaveGuards(stream, context);
}

// Takes over an attribute the caller constructed in its argument list; null means that the
// construction failed. The attribute is destructed whether or not it could be added, which lets
// the caller reuse one variable for several attributes in a row.
ZetBool AddAttribute(ZetStunMessage *message, ZetStunAttribute *attribute, const char *constructText,
                     const char *addText) {
    if (attribute == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "%s", constructText);
        return ZET_FALSE;
    }
    const ZetBool added = ZetStunMessageAddAttribute(message, attribute);
    ZetStunAttributeDestruct(attribute);
    if (!added)
        ZET_LOG_ERROR(gZetIceLogCategory, "%s", addText);
    return added;
}

} // namespace

// Packs three fields: type preference from bit 24, local preference in bits 8 to 23, and 256 -
// component in the lowest 8. With type preference 100, local preference 65535 and component 1 the
// result is 1677721600 + 16776960 + 255 = 1694498815. Component must be from 1 to 256, and lower
// numbers rank higher.
uint32_t ZetIceComputePriority(uint32_t typePreference, uint32_t localPreference, uint32_t component) {
    return typePreference * (1u << 24) + localPreference * (1u << 8) + (256u - component);
}

// Packs 4 bits of transport, 3 of direction, 3 of 7 - j and 6 of 63 - k into 16 bits. j must be at
// most 7 and k at most 63, or the unsigned subtraction wraps. A datagram with j and k 0 gives
// 61440 + 3584 + 448 + 63 = 65535, the maximum; a passive stream candidate with k 1 gives 24576 +
// 1024 + 448 + 62 = 26110.
uint32_t ZetIceComputeLocalPreference(ZetBool datagram, ZetBool hasMode, uint32_t connectionMode, uint32_t j,
                                      uint32_t k) {
    uint32_t transportPreference = 15;
    uint32_t directionPreference = 7;
    // Stream transports rank below datagrams whatever their direction, as 6 against 15 in the top
    // bits decides. Among them simultaneous-open comes first with 7, then active with 5 and
    // passive with 2. A missing mode keeps 7 and an unknown one gets 0.
    if (!datagram) {
        transportPreference = 6;
        if (hasMode) {
            switch (connectionMode) {
            case ZET_TRANSPORT_CONNECTION_MODE_ACTIVE:
                directionPreference = 5;
                break;
            case ZET_TRANSPORT_CONNECTION_MODE_PASSIVE:
                directionPreference = 2;
                break;
            case ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN:
                directionPreference = 7;
                break;
            default:
                directionPreference = 0;
                break;
            }
        }
    }
    return transportPreference * (1u << 12) + directionPreference * (1u << 9) + (7u - j) * (1u << 6) + (63u - k);
}

// Uses the same local preference as the host candidate, with the host index as k, so only the type
// preference sets the two apart.
uint32_t ZetIceLocalCandidatePeerReflexivePriority(const ZetIceLocalCandidate *base) {
    return ZetIceComputePriority(ZET_ICE_TYPE_PREFERENCE_PEER_REFLEXIVE, LocalPreferenceOf(&base->address, 0,
                                                                                          base->hostIndex),
                                 base->component);
}

// Matches on transport type name and full socket address, port included. Pending, invalid and
// duplicate candidates do not count, and the check for a socket address comes before the
// comparison that needs one.
ZetIceLocalCandidate *ZetIceComponentFindValidLocalCandidate(ZetIceComponent *component, const char *typeName,
                                                             const ZetSocketAddress *address) {
    for (ZetIceLocalCandidate *candidate : ZetIceItems(component->localCandidates))
        if (candidate->address.state == ZET_TRANSPORT_ADDRESS_STATE_VALID &&
            std::strcmp(ZetIceTypeName(&candidate->address), typeName) == 0 &&
            ZetTransportAddressGetSocketAddress(&candidate->address) != nullptr &&
            ZetSocketAddressEqual(&candidate->address.socketAddress, address))
            return candidate;
    return nullptr;
}

// Adds the address under which a peer saw the pair's local candidate, when a check reveals one. It
// is valid at once and sends through its base. No guard is constructed for it, so the STUN server
// code passes over it. Null means that nothing was added.
ZetIceLocalCandidate *ZetIceMediaStreamAddLocalPeerReflexiveCandidate(ZetIceMediaStream *stream,
                                                                      const ZetSocketAddress *mapped,
                                                                      ZetIceCandidatePair *pair) {
    ZetIceLocalCandidate *base = pair->local;
    ZetTransportAddress address;
    if (ZetTransportAddressConstructFromSocketAddress(&address, base->address.transport, mapped) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct ICE address for ICE peer-reflexive candidate");
        return nullptr;
    }
    ZetIceLocalCandidate *candidate = nullptr;
    uint32_t mode = 0;
    // The address was built from a bare socket address, so the connection mode has to be carried
    // over from the base by hand.
    if (ZetTransportAddressGetConnectionMode(&base->address, &mode))
        ZetTransportAddressSetConnectionMode(&address, mode);
    ZetTransportAddressSetCandidateType(&address, ZET_TRANSPORT_ADDRESS_TYPE_PEER_REFLEXIVE);
    address.state = ZET_TRANSPORT_ADDRESS_STATE_VALID;
    ZetTransportAddressSetPriority(&address, ZetIceLocalCandidatePeerReflexivePriority(base));
    char suffix[96];
    // The remote foundation becomes part of the local one: host index 0 and a remote candidate
    // "H1" give "P0-H1". Discoveries through different remote foundations thus stay distinct.
    ZetSNPrintf(suffix, sizeof suffix, "-%s", ZetIceFoundation(&pair->remote->address));
    if (!SetFoundation(&address, stream->allocator, "P", base->hostIndex, suffix)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not set foundation for ICE peer-reflexive candidate");
    } else if (!ZetTransportAddressSetRelatedAddress(&address, &base->address.socketAddress)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not set related address for ICE peer-reflexive candidate");
    } else {
        ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, base->component);
        candidate = ZetIceLocalCandidateCreate(stream, base->component, &address);
        // base and discoveringPair are set before the append, so the candidate is complete once it
        // is listed. If the append fails, it is destroyed without touching the counters.
        if (candidate == nullptr || (candidate->defaultInterface = base->defaultInterface,
                                     candidate->hostIndex = base->hostIndex, candidate->base = base,
                                     candidate->discoveringPair = pair,
                                     !ZetIceComponentAppendLocalCandidate(component, candidate))) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Could not insert ICE peer-reflexive candidate into candidate list");
            if (candidate != nullptr)
                ZetIceLocalCandidateDestruct(candidate);
            candidate = nullptr;
        } else {
            ZetIceComponentOfferDefaultCandidate(component, candidate);
        }
    }
    ZetTransportAddressDestruct(&address);
    return candidate;
}

// Decides whether a candidate takes over as default. The first valid one is taken whatever its
// type. After that a server-reflexive one replaces a host one, but not the other way round; within
// one type the default interface wins, and with that equal the higher priority. Two equal
// candidates leave the earlier one in place.
void ZetIceComponentOfferDefaultCandidate(ZetIceComponent *component, ZetIceLocalCandidate *candidate) {
    ZetIceMediaStream *stream = component->stream;
    // Once checking is done or a pair is selected, the default must no longer move because of a
    // late gathering result.
    if (stream->checkingState == ZET_ICE_STATE_DONE || component->selectedPair != nullptr ||
        candidate->address.state != ZET_TRANSPORT_ADDRESS_STATE_VALID)
        return;
    ZetIceLocalCandidate *current = component->defaultLocalCandidate;
    bool replace = current == nullptr;
    if (!replace) {
        const uint32_t oldType = current->address.candidateType;
        const uint32_t newType = candidate->address.candidateType;
        if (oldType == ZET_TRANSPORT_ADDRESS_TYPE_HOST && newType == ZET_TRANSPORT_ADDRESS_TYPE_SERVER_REFLEXIVE)
            replace = true;
        else if (oldType == newType && candidate->defaultInterface && !current->defaultInterface)
            replace = true;
        else if (oldType == newType && candidate->defaultInterface == current->defaultInterface &&
                 candidate->address.priority > current->address.priority)
            replace = true;
    }
    if (replace)
        ZetIceComponentSetDefaultLocalCandidate(component, candidate);
}

// Moves the flag together with the pointer, so it sits on one local candidate of the component at
// most. Null clears the default. There is no test of state or rank here; that is the offer's part.
void ZetIceComponentSetDefaultLocalCandidate(ZetIceComponent *component, ZetIceLocalCandidate *candidate) {
    if (component->defaultLocalCandidate != nullptr)
        component->defaultLocalCandidate->address.flags &= ~ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
    component->defaultLocalCandidate = candidate;
    if (candidate != nullptr)
        candidate->address.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
}

// The same pairing of flag and pointer for the remote side. The old holder loses the flag first,
// so setting the same candidate again leaves it flagged.
void ZetIceComponentSetDefaultRemoteCandidate(ZetIceComponent *component, ZetIceRemoteCandidate *candidate) {
    if (component->defaultRemoteCandidate != nullptr)
        component->defaultRemoteCandidate->address.flags &= ~ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
    component->defaultRemoteCandidate = candidate;
    if (candidate != nullptr)
        candidate->address.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
}

// Ends request, connection and refresh timer of a derived candidate, and does nothing for host
// candidates. Each step clears its own flag or pointer, so a second call, such as the one from the
// destructor after a stop, finds nothing left to do. The base's endpoint must still be alive.
void ZetIceLocalCandidateStopStunWork(ZetIceLocalCandidate *candidate) {
    if (!candidate->guardConstructed || candidate->base == nullptr)
        return;
    ZetStunEndpoint *endpoint = &candidate->base->endpoint;
    if (candidate->requestOutstanding && candidate->request.tag != ZET_ICE_TAG_NONE) {
        // The stop is keyed by a copy of the transaction ID, because it can report back through
        // RequestComplete on this same thread. The failure handler there releases the record,
        // which would destroy the ID while the endpoint is still using it.
        ZetDataBuffer id;
        if (ZetDataBufferConstructCopy(&id, &candidate->request.transactionId) != nullptr) {
            ZetStunEndpointStopRequest(endpoint, &id);
            ZetDataBufferDestruct(&id);
        }
        candidate->requestOutstanding = ZET_FALSE;
        // Does nothing if the failure handler has already released the record.
        ZetIceRequestRecordRelease(&candidate->request);
    }
    if (candidate->serverConnection != nullptr) {
        ZetStunEndpointCloseConnection(endpoint, candidate->serverConnection);
        candidate->serverConnection = nullptr;
        candidate->serverContext.kind = ZET_ICE_CONTEXT_CLOSED;
    }
    if (candidate->refreshTimerPresent) {
        ZetTimerDestruct(&candidate->refreshTimer);
        candidate->refreshTimerPresent = ZET_FALSE;
    }
}

ZetBool ZetIceMediaStreamStartAddressGathering(ZetIceMediaStream *stream, ZetIceMediaStreamGatheringCallback callback,
                                               void *userData) {
    ZetIceMultimediaSession *session = stream->session;
    {
        ZetMutexGuard lock(&stream->session->lock);
        // Gathering can be started only once per stream. It leaves the not-started state below and
        // ends in the done state.
        if (stream->gatheringState != ZET_ICE_STATE_NOT_STARTED) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Start address gathering called when not in startup state");
            return ZET_FALSE;
        }
        stream->gatheringCallback = callback;
        stream->gatheringUserData = userData;
        // The agent takes the controlling role when the offer/answer roles are not known yet, when
        // the session is controlling, or when the remote side is lite.
        stream->controlling =
            !session->offerAnswerKnown || session->controlling || stream->remoteLite ? ZET_TRUE : ZET_FALSE;
        bool defaultSeen = false;
        for (ZetSizeT i = 0; i < ZetVector_ZetTransportAddressSize(&stream->localAddresses); ++i) {
            const ZetTransportAddress *address = &stream->localAddresses.begin[i];
            // Only the first address flagged as default counts. Were two flagged, the second would
            // be treated as an ordinary interface.
            const bool isDefault = !defaultSeen && (address->flags & ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE) != 0;
            defaultSeen = defaultSeen || isDefault;
            PassOptions options = {isDefault ? ZET_TRUE : ZET_FALSE, session->ipv4ServerValid,
                                   session->ipv6ServerValid, ZET_FALSE, 0};
            options.hasMode = ZetTransportAddressGetConnectionMode(address, &options.mode);
            // A stream address without a mode is gathered twice, once to connect and once to
            // listen. Only the passive pass keeps the default-interface mark, so of the two the
            // passive candidate wins the default.
            if (!IsDatagram(address->transport) && !options.hasMode) {
                const PassOptions active = {ZET_FALSE, options.wantIpv4, options.wantIpv6, ZET_TRUE,
                                            ZET_TRANSPORT_CONNECTION_MODE_ACTIVE};
                const PassOptions passive = {options.defaultInterface, options.wantIpv4, options.wantIpv6, ZET_TRUE,
                                             ZET_TRANSPORT_CONNECTION_MODE_PASSIVE};
                if (!ConstructLocalCandidatesForInterface(stream, uint32_t(i), address, active) ||
                    !ConstructLocalCandidatesForInterface(stream, uint32_t(i), address, passive))
                    return ZET_FALSE;
            } else if (!ConstructLocalCandidatesForInterface(stream, uint32_t(i), address, options)) {
                return ZET_FALSE;
            }
        }
        // Set only after all interfaces have succeeded. The completion test ignores a stream that
        // is not running, so it cannot report on a half-built candidate list.
        stream->gatheringState = ZET_ICE_STATE_RUNNING;
        // The first request goes out now instead of waiting for a tick.
        StartNextUnsent(stream);
    }
    // Takes the lock itself and may call the application, so it runs outside the block above. With
    // no server-reflexive candidates nothing is pending, and the callback reports completion
    // before this function returns.
    ZetIceMediaStreamGatheringCompletionTest(stream, ZET_TRUE);
    return ZET_TRUE;
}

// One pacing step: at most one new request, then the completion test. The test is also what tells
// the session when this stream has nothing left to send and needs no further ticks.
void ZetIceMediaStreamGatheringTick(ZetIceMediaStream *stream) {
    if (!ZetCallbackGuardEnter(&stream->guard))
        return;
    {
        ZetMutexGuard lock(&stream->session->lock);
        if (stream->gatheringState == ZET_ICE_STATE_RUNNING)
            StartNextUnsent(stream);
    }
    ZetIceMediaStreamGatheringCompletionTest(stream, ZET_TRUE);
    ZetCallbackGuardLeave(&stream->guard);
}

// Ends only the candidates that are still pending. Valid server-reflexive ones keep their
// connections and refresh timers. With nothing pending any more, the test at the end completes
// gathering and reports it.
void ZetIceMediaStreamStopGathering(ZetIceMediaStream *stream) {
    {
        ZetMutexGuard lock(&stream->session->lock);
        if (stream->gatheringState == ZET_ICE_STATE_RUNNING)
            for (uint32_t i = 0; i < stream->componentCount; ++i)
                for (ZetIceLocalCandidate *candidate : ZetIceItems(stream->components[i].localCandidates))
                    if (candidate->guardConstructed &&
                        candidate->address.state == ZET_TRANSPORT_ADDRESS_STATE_PENDING) {
                        // Stopping comes first, while the state still tells that the request is
                        // open. The stop may already have made the candidate invalid; doing it
                        // again takes nothing off the counters, since invalid candidates are not
                        // counted.
                        ZetIceLocalCandidateStopStunWork(candidate);
                        MakeInvalidAndClosed(candidate);
                    }
    }
    ZetIceMediaStreamGatheringCompletionTest(stream, ZET_FALSE);
}

// Gathering is done when no component has an unsent or in-flight candidate, and successful when
// each component has at least one valid one. If component 1 has two valid candidates and component
// 2 has none, the result is done without success.
void ZetIceMediaStreamGatheringCompletionTest(ZetIceMediaStream *stream, ZetBool tick) {
    ZetIceMediaStreamGatheringCallback callback;
    void *userData;
    bool done = true, success = true, more = false;
    {
        ZetMutexGuard lock(&stream->session->lock);
        if (stream->gatheringState != ZET_ICE_STATE_RUNNING)
            return;
        for (uint32_t i = 0; i < stream->componentCount; ++i) {
            const ZetIceComponent &component = stream->components[i];
            done = done && component.pendingUnsentCount == 0 && component.inFlightCount == 0;
            success = success && component.validCount != 0;
            more = more || component.pendingUnsentCount != 0;
        }
        callback = stream->gatheringCallback;
        userData = stream->gatheringUserData;
        // The callback is taken out and the state set to done under the lock. Of two threads that
        // arrive together only one gets this far with a running stream, so the final report is
        // made once.
        if (done) {
            stream->gatheringCallback = nullptr;
            stream->gatheringUserData = nullptr;
            stream->gatheringState = ZET_ICE_STATE_DONE;
        }
    }
    // Only unsent candidates count as work for the pacing. A stream that merely waits for replies
    // needs no ticks, because the replies themselves trigger this test.
    ZetIceMultimediaSessionSetGatheringWork(stream->session, stream, more ? ZET_TRUE : ZET_FALSE);
    // The final result is reported in any case. An unfinished state is reported only after an
    // event, not after a tick, so the application is not called at every pacing step.
    if (callback != nullptr && (done || !tick))
        callback(stream, done ? ZET_TRUE : ZET_FALSE, success ? ZET_TRUE : ZET_FALSE, userData);
}

// Builds and sends one binding request; `record` ties the answer to its handler through tag and
// data. The record must stay in place until the request ends, since the endpoint gets its address
// as context. On false no request is open and the record is empty or as it was before; status
// stays 0 unless the endpoint reported one.
ZetBool ZetIceSendBindingRequest(ZetStunConnection *connection, ZetIceRequestRecord *record, ZetIceMediaStream *stream,
                                 ZetStunEndpoint *endpoint, uint32_t tag, void *data, const char *username,
                                 const ZetString *key, uint32_t priority, ZetBool withPriority,
                                 ZetBool withUseCandidate, ZetBool withRole, int32_t *status) {
    ZetAllocator *allocator = stream->allocator;
    *status = 0;
    ZetStunMessage request;
    if (ZetStunMessageConstruct(&request, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_REQUEST, allocator) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct STUN binding request");
        return ZET_FALSE;
    }
    ZetStunAttribute attribute;
    bool ok = true;
    if (username != nullptr)
        ok = AddAttribute(&request,
                          ZetStunAttributeConstructGeneric_(&attribute, ZET_STUN_ATTRIBUTE_USERNAME, username,
                                                            std::strlen(username), allocator),
                          "Could not construct STUN USERNAME attribute", "Could not add STUN USERNAME attribute to message");
    if (ok && withPriority)
        ok = AddAttribute(&request, ZetStunAttributeConstructPriority(&attribute, priority, allocator),
                          "Could not construct STUN PRIORITY attribute", "Could not add STUN PRIORITY attribute to message");
    if (ok && withUseCandidate)
        ok = AddAttribute(&request,
                          ZetStunAttributeConstructGeneric_(&attribute, ZET_STUN_ATTRIBUTE_USE_CANDIDATE, nullptr, 0,
                                                            allocator),
                          "Could not construct STUN USE-CANDIDATE attribute",
                          "Could not add STUN USE-CANDIDATE attribute to message");
    // The role comes from the stream and the tie-breaker from the session, so all streams of a
    // session send the same tie-breaker.
    if (ok && withRole)
        ok = stream->controlling
                 ? AddAttribute(&request,
                                ZetStunAttributeConstructIceControlling(&attribute, stream->session->tieBreaker,
                                                                        allocator),
                                "Could not construct STUN ICE-CONTROLLING attribute",
                                "Could not add STUN ICE role attribute to message")
                 : AddAttribute(&request,
                                ZetStunAttributeConstructIceControlled(&attribute, stream->session->tieBreaker,
                                                                       allocator),
                                "Could not construct STUN ICE-CONTROLLED attribute",
                                "Could not add STUN ICE role attribute to message");
    // An empty key is treated like none: the request goes out without integrity, and the endpoint
    // is given no key for the reply.
    const bool keyed = key != nullptr && ZetStringLength(key) != 0;
    // Has to come after the other attributes, because in STUN the integrity value covers just what
    // precedes it in the message.
    if (ok && keyed &&
        !ZetStunMessageAddMessageIntegrity(&request, ZetStringCStr(key), ZetStringLength(key), ZET_FALSE, allocator)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not add STUN MESSAGE-INTEGRITY attribute to message");
        ok = false;
    }
    // Done before sending, since a reply may arrive on another thread at once and needs the tag
    // and data in place. It also releases what the record held, so a record follows one request at
    // a time.
    if (ok && !ZetIceRequestRecordSet(record, tag, &request, data)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not set STUN transaction ID");
        ok = false;
    }
    ZetBool sent = ZET_FALSE;
    if (ok) {
        sent = ZetStunEndpointSendRequest(endpoint, &request, connection, keyed ? ZetStringCStr(key) : nullptr,
                                          keyed ? ZetStringLength(key) : 0, record, status);
        // No callback will come for a request that was not sent, so the record is emptied here.
        if (!sent)
            ZetIceRequestRecordRelease(record);
    }
    ZetStunMessageDestruct(&request);
    return sent;
}

// True only for a binding success response with a mapped address and without unknown mandatory
// attributes. `mapped` may already have been written when a later attribute causes a false return,
// so callers must use it only on true.
ZetBool ZetIceParseBindingResponse(const ZetStunMessage *response, ZetSocketAddress *mapped) {
    if ((response->type & ZET_STUN_METHOD_MASK) != ZET_STUN_METHOD_BINDING) {
        ZET_LOG_WARNING(gZetIceLogCategory, "Received response not a binding response");
        return ZET_FALSE;
    }
    const uint16_t messageClass = ZetStunMessageGetClass(response);
    if (messageClass == ZET_STUN_CLASS_ERROR_RESPONSE) {
        const ZetStunAttribute *code = ZetStunMessageFindAttribute(response, ZET_STUN_ATTRIBUTE_ERROR_CODE);
        if (code != nullptr) {
            const ZetStunError *error = ZetStunAttributeGetError(code);
            // The reason text is printed with an explicit length, because it is a buffer and need
            // not end in a null character.
            ZET_LOG_WARNING(gZetIceLogCategory, "Received STUN error response: %d %.*s.", int(error->code),
                            int(ZetDataBufferGetLength(&error->reason)),
                            reinterpret_cast<const char *>(ZetDataBufferGetDataConst(&error->reason)));
        } else {
            ZET_LOG_WARNING(gZetIceLogCategory, "Received STUN error response with no error code attribute");
        }
        return ZET_FALSE;
    }
    if (messageClass != ZET_STUN_CLASS_SUCCESS_RESPONSE) {
        ZET_LOG_WARNING(gZetIceLogCategory,
                        "Received response's STUN message class 0x%04x not SuccessResponse or ErrorResponse",
                        unsigned(messageClass));
        return ZET_FALSE;
    }
    bool found = false;
    for (const ZetStunAttribute *attribute = response->attributes.begin; attribute != response->attributes.end;
         ++attribute) {
        switch (attribute->type) {
        case ZET_STUN_ATTRIBUTE_MAPPED_ADDRESS:
        case ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS:
            // With several mapped addresses the last one in the message wins, whichever of the two
            // types it has. The repetition is logged but does not make the response fail.
            if (found)
                ZET_LOG_WARNING(gZetIceLogCategory, "Received response had multiple mapped addresses");
            *mapped = *ZetStunAttributeGetSocketAddress(attribute);
            found = true;
            break;
        // These types are accepted and ignored, though they lie in the range where an unknown type
        // makes the response unusable.
        case 2:
        case 3:
        case 4:
        case 5:
        case 8:
        case 10:
            break;
        default:
            // In STUN, types below 0x8000 must be understood by the receiver, and those from
            // 0x8000 up may be skipped. An unknown 0x7fff therefore rejects the response, while an
            // unknown 0x8000 is passed over without a log record.
            if (attribute->type < 0x8000) {
                ZET_LOG_WARNING(gZetIceLogCategory,
                                "Received binding response included unsupported non-optional attribute 0x%04x",
                                unsigned(attribute->type));
                return ZET_FALSE;
            }
            break;
        }
    }
    if (!found)
        ZET_LOG_WARNING(gZetIceLogCategory, "Received response did not contain a mapped addresses");
    return found ? ZET_TRUE : ZET_FALSE;
}
