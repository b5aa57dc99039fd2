// Sockets on the BSD socket interface. Every send passes MSG_NOSIGNAL so a
// closed peer cannot end the process. There is no per-flow QoS API to bind
// here, so precedence always takes the IPv4 type-of-service path.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Os/ZetCString.h"
#include "transport/ZetSocket.h"
#include "transport/ZetTransportLog.h"

namespace {

// Wraps socket descriptors in caller-owned ZetSocket records and turns errno values into
// ZetSocketStatus. The constructors funnel into Open or Accept, which fill the record through
// InitFields only once the descriptor is usable, so a null return leaves nothing for the caller to
// destruct. Addresses cross to and from the system's form through SystemAddress, and errno is
// translated by LastStatus, mostly by way of Result. Options go through SetInt and GetInt, and
// ZetSocketConstructPair builds a connected loopback pair out of the other calls here.
constexpr const char *kStatusText[] = {
    "OK",
    "Not initialized",
    "Family not supported",
    "Socket type not supported",
    "Protocol not supported",
    "Address in use",
    "Address not available",
    "Would block",
    "In progress",
    "Network down",
    "Network unreachable",
    "Host down",
    "Host unreachable",
    "Connection timed out",
    "Connection refused",
    "Not connected",
    "Invalid socket",
    "Socket shut down",
    "Message too big",
    "Connection reset",
    "Connection aborted",
    "Not enough memory",
    "Interrupted",
    "No buffer space",
    "Permission denied",
    "Too many open sockets",
    "No such socket exists",
    "Protocol option not supported",
    "Miscellaneous error",
};

// The result is meaningful only right after the failing call, because a later library or system
// call may overwrite errno.
ZetSocketStatus LastStatus() { return ZetSocketErrorCodeToStatus(errno); }

// Writes the whole starting state, so the caller may pass uninitialized memory. The qos flag
// changes nothing but qosUpdatePending.
void InitFields(ZetSocket *socket, int handle, uint32_t family, bool qos) {
    socket->handle = handle;
    socket->family = family;
    socket->qosHandle = nullptr;
    socket->flowId = 0;
    socket->qosUpdatePending = qos ? ZET_TRUE : ZET_FALSE;
    memset(&socket->flowDestination, 0, sizeof socket->flowDestination);
    socket->flowDestination.family = AF_INET;
    // No precedence from 0 up equals -1, so the first real request gets past the equality check in
    // ZetSocketSetPrecedence.
    socket->precedence = -1;
}

// Touches the record only at the very end. When this gives null the handle field still holds
// whatever was there before, so the record must not be destructed.
ZetSocket *Open(ZetSocket *socket, uint32_t family, int type, int protocol, bool qos) {
    // SOCK_CLOEXEC sets close-on-exec in the same step as the creation, leaving no gap in which
    // another thread could fork and exec with the descriptor inherited.
    const int handle = ::socket((int)family, type | SOCK_CLOEXEC, protocol);
    if (handle < 0)
        return nullptr;
    ZET_LOG_DEBUG(gZetTransportLogCategory, "Socket %p open (family=%u, type=%u, proto=%u) succeeded, handle=%d",
                  (void *)socket, family, (unsigned)type, (unsigned)protocol, handle);
    if (family == AF_INET6) {
        const int on = 1;
        // Keeps an IPv6 socket from also taking IPv4 traffic as mapped addresses, so an IPv4
        // socket can be bound to the same port beside it.
        if (setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            const ZetSocketStatus status = LastStatus();
            // A system without the option is tolerated and the socket is used as it is. Any other
            // failure gives up the socket.
            if (status != ZET_SOCKET_STATUS_PROTOCOL_OPTION_NOT_SUPPORTED) {
                ZET_LOG_ERROR(gZetTransportLogCategory,
                              "Socket %p (family=%u, type=%u, proto=%u; handle %d) set IPV6_V6ONLY failed: %s",
                              (void *)socket, family, (unsigned)type, (unsigned)protocol, handle,
                              ZetSocketStatusToString(status));
                // Closed directly, since the record does not hold the handle yet and
                // ZetSocketDestruct would read an unset field.
                close(handle);
                return nullptr;
            }
        }
    }
    InitFields(socket, handle, family, qos);
    return socket;
}

// Room for an address of any family together with its length. The length is the capacity when the
// system fills the storage, and the true size after from() has converted an address for bind,
// connect or a send.
struct SystemAddress {
    sockaddr_storage storage;
    socklen_t length = sizeof(sockaddr_storage);
    bool from(const ZetSocketAddress *address) {
        // Restores the full capacity first, because the conversion takes length by pointer and may
        // have shrunk it in an earlier use.
        length = sizeof storage;
        return ZetSocketAddressToSockaddr(address, &storage, &length) != nullptr;
    }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
};

// The address as text for log records.
struct AddressText {
    // The characters live inside the object, so the pointer given to a log call is good only while
    // the AddressText is in scope.
    char text[64];
    explicit AddressText(const ZetSocketAddress *address) {
        if (address == nullptr)
            ZetStrLCpy(text, "null", sizeof text);
        else
            ZetSocketAddressGetAddressAsStr(address, text, sizeof text);
    }
};

// Fits calls that report failure as a negative value with errno set. Anything from 0 up counts as
// success, so a positive return is not mistaken for an error.
ZetSocketStatus Result(int rc) { return rc < 0 ? LastStatus() : ZET_SOCKET_STATUS_OK; }

// Shared body of both accept constructors. remote and status may each be null, and neither socket
// nor remote is written unless the accept succeeds completely.
ZetSocket *Accept(ZetSocket *socket, ZetSocket *listening, ZetSocketAddress *remote, ZetSocketStatus *status,
                  bool qos) {
    SystemAddress peer;
    // peer.length goes in as the storage capacity and comes back as the size of the peer's
    // address. On Linux the new descriptor starts out blocking even when the listener is
    // non-blocking.
    const int handle = accept4(listening->handle, peer.get(), &peer.length, SOCK_CLOEXEC);
    if (handle < 0) {
        if (status != nullptr)
            *status = LastStatus();
        return nullptr;
    }
    ZetSocketAddress converted;
    // Converts into a local first, so remote keeps its old content when the family is not one the
    // address type can hold.
    if (ZetSocketAddressConstructFromSockaddr(&converted, peer.get()) == nullptr) {
        // The connection was already taken from the queue and no record owns it, so without this
        // close the descriptor would leak.
        close(handle);
        if (status != nullptr)
            *status = ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
        return nullptr;
    }
    // The family comes from the listener, as an accepted connection shares it.
    // ZetSocketSetPrecedence depends on this field later.
    InitFields(socket, handle, listening->family, qos);
    if (remote != nullptr)
        *remote = converted;
    if (status != nullptr)
        *status = ZET_SOCKET_STATUS_OK;
    // Checks the level first, so the address is formatted only when the record will be written.
    if (ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, gZetTransportLogCategory)) {
        AddressText text(&converted);
        ZET_LOG_INFO(gZetTransportLogCategory, "Socket %p received connection from %s. New socket:%p",
                     (void *)listening, text.text, (void *)socket);
    }
    return socket;
}

} // namespace

// The status indexes the table directly, so the strings must stay in the order of the status
// values. Index 5 gives "Address in use", and 29 or above, past the last entry, gives the fallback
// text.
const char *ZetSocketStatusToString(ZetSocketStatus status) {
    return status < ZET_COUNTOF(kStatusText) ? kStatusText[status] : "Miscellaneous error";
}

// Folds errno values into the smaller status set; several codes share one status where callers
// need no distinction. Codes without a case are logged at debug level, which is where to look when
// a miscellaneous error turns up.
ZetSocketStatus ZetSocketErrorCodeToStatus(int error) {
    switch (error) {
    case 0: return ZET_SOCKET_STATUS_OK;
    case EPFNOSUPPORT:
    case EAFNOSUPPORT: return ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
    case ESOCKTNOSUPPORT: return ZET_SOCKET_STATUS_SOCKET_TYPE_NOT_SUPPORTED;
    case EPROTONOSUPPORT: return ZET_SOCKET_STATUS_PROTOCOL_NOT_SUPPORTED;
    case EADDRINUSE: return ZET_SOCKET_STATUS_ADDRESS_IN_USE;
    case EADDRNOTAVAIL: return ZET_SOCKET_STATUS_ADDRESS_NOT_AVAILABLE;
    // On Linux EAGAIN has the same value, so this case covers both, and a separate EAGAIN label
    // would not compile.
    case EWOULDBLOCK: return ZET_SOCKET_STATUS_WOULD_BLOCK;
    case EINPROGRESS:
    // EALREADY comes from a second connect while the first is still under way, so it reads the
    // same as the first answer.
    case EALREADY: return ZET_SOCKET_STATUS_IN_PROGRESS;
    case ENETDOWN: return ZET_SOCKET_STATUS_NETWORK_DOWN;
    case ENETUNREACH: return ZET_SOCKET_STATUS_NETWORK_UNREACHABLE;
    case EHOSTDOWN: return ZET_SOCKET_STATUS_HOST_DOWN;
    case EHOSTUNREACH: return ZET_SOCKET_STATUS_HOST_UNREACHABLE;
    case ETIMEDOUT: return ZET_SOCKET_STATUS_CONNECTION_TIMED_OUT;
    case ECONNREFUSED: return ZET_SOCKET_STATUS_CONNECTION_REFUSED;
    case ENOTCONN:
    // EDESTADDRREQ is what a datagram send without a destination gives on a socket that has no
    // peer.
    case EDESTADDRREQ: return ZET_SOCKET_STATUS_NOT_CONNECTED;
    case ENOTSOCK:
    case EBADF: return ZET_SOCKET_STATUS_INVALID_SOCKET;
    case ESHUTDOWN:
    // EPIPE reaches this point as an ordinary error because the sends suppress the signal that
    // would otherwise come with it.
    case EPIPE: return ZET_SOCKET_STATUS_SOCKET_SHUT_DOWN;
    case EMSGSIZE: return ZET_SOCKET_STATUS_MESSAGE_TOO_BIG;
    case ECONNRESET: return ZET_SOCKET_STATUS_CONNECTION_RESET;
    case ECONNABORTED: return ZET_SOCKET_STATUS_CONNECTION_ABORTED;
    case ENOMEM: return ZET_SOCKET_STATUS_NOT_ENOUGH_MEMORY;
    case EINTR: return ZET_SOCKET_STATUS_INTERRUPTED;
    case ENOBUFS: return ZET_SOCKET_STATUS_NO_BUFFER_SPACE;
    case EACCES:
    case EPERM: return ZET_SOCKET_STATUS_PERMISSION_DENIED;
    case EMFILE:
    // EMFILE is the limit of the process and ENFILE that of the whole system.
    case ENFILE: return ZET_SOCKET_STATUS_TOO_MANY_OPEN_SOCKETS;
    case ENOPROTOOPT: return ZET_SOCKET_STATUS_PROTOCOL_OPTION_NOT_SUPPORTED;
    default:
        ZET_LOG_DEBUG(gZetTransportLogCategory, "Unmapped socket error code %d", error);
        return ZET_SOCKET_STATUS_MISCELLANEOUS_ERROR;
    }
}

ZetSocketStatus ZetSocketGetLastStatus(void) { return LastStatus(); }

ZetSocket *ZetSocketConstruct(ZetSocket *socket, uint32_t family, int type, int protocol) {
    return Open(socket, family, type, protocol, true);
}

ZetSocket *ZetSocketConstructNoQos(ZetSocket *socket, uint32_t family, int type, int protocol) {
    return Open(socket, family, type, protocol, false);
}

ZetSocket *ZetSocketConstructTcp(ZetSocket *socket, uint32_t family) {
    return ZetSocketConstruct(socket, family, SOCK_STREAM, IPPROTO_TCP);
}

ZetSocket *ZetSocketConstructTcpNoQos(ZetSocket *socket, uint32_t family) {
    return ZetSocketConstructNoQos(socket, family, SOCK_STREAM, IPPROTO_TCP);
}

// The family comes from the address, so socket and address always agree. If the bind fails the new
// descriptor is closed here, and the caller must not destruct the record again.
ZetSocket *ZetSocketConstructTcpBound(ZetSocket *socket, const ZetSocketAddress *local) {
    if (ZetSocketConstructTcp(socket, local->family) == nullptr)
        return nullptr;
    if (ZetSocketBind(socket, local) != ZET_SOCKET_STATUS_OK) {
        ZetSocketDestruct(socket);
        return nullptr;
    }
    return socket;
}

ZetSocket *ZetSocketConstructTcpBoundNoQos(ZetSocket *socket, const ZetSocketAddress *local) {
    if (ZetSocketConstructTcpNoQos(socket, local->family) == nullptr)
        return nullptr;
    if (ZetSocketBind(socket, local) != ZET_SOCKET_STATUS_OK) {
        ZetSocketDestruct(socket);
        return nullptr;
    }
    return socket;
}

// Builds on the bound constructor and undoes everything if listening fails. With port 0 in local
// the system picks the port, which ZetSocketGetLocalAddress then reports.
ZetSocket *ZetSocketConstructTcpListen(ZetSocket *socket, const ZetSocketAddress *local) {
    if (ZetSocketConstructTcpBoundNoQos(socket, local) == nullptr)
        return nullptr;
    // The backlog bounds the connections the system queues before they are accepted; the system
    // may cap it lower.
    if (ZetSocketListen(socket, 64) != ZET_SOCKET_STATUS_OK) {
        ZetSocketDestruct(socket);
        return nullptr;
    }
    return socket;
}

ZetSocket *ZetSocketConstructUdpBound(ZetSocket *socket, const ZetSocketAddress *local) {
    if (ZetSocketConstruct(socket, local->family, SOCK_DGRAM, IPPROTO_UDP) == nullptr)
        return nullptr;
    if (ZetSocketBind(socket, local) != ZET_SOCKET_STATUS_OK) {
        ZetSocketDestruct(socket);
        return nullptr;
    }
    return socket;
}

ZetSocket *ZetSocketConstructUdpAny(ZetSocket *socket, uint32_t family) {
    ZetSocketAddress any;
    memset(&any, 0, sizeof any);
    // Any family other than AF_INET6 falls back to IPv4. All other bytes stay zero, which asks for
    // the wildcard address and a port chosen by the system.
    any.family = family == AF_INET6 ? AF_INET6 : AF_INET;
    return ZetSocketConstructUdpBound(socket, &any);
}

ZetSocket *ZetSocketConstructAccept(ZetSocket *socket, ZetSocket *listening, ZetSocketAddress *remote,
                                    ZetSocketStatus *status) {
    return Accept(socket, listening, remote, status, true);
}

ZetSocket *ZetSocketConstructAcceptNoQos(ZetSocket *socket, ZetSocket *listening, ZetSocketAddress *remote,
                                         ZetSocketStatus *status) {
    return Accept(socket, listening, remote, status, false);
}

// A second call on the same record finds -1 and gives the invalid-socket status without closing
// anything, so a descriptor number reused elsewhere in the process is not hit.
ZetSocketStatus ZetSocketDestruct(ZetSocket *socket) {
    if (socket->handle < 0)
        return ZET_SOCKET_STATUS_INVALID_SOCKET;
    const int rc = close(socket->handle);
    // Cleared even when close reports an error, because Linux has released the descriptor by then
    // and a retry could close somebody else's.
    socket->handle = -1;
    return Result(rc);
}

ZetSocketStatus ZetSocketBind(ZetSocket *socket, const ZetSocketAddress *local) {
    SystemAddress system;
    // Stands when the address cannot be converted, so that case and a failing bind share the error
    // record below.
    ZetSocketStatus status = ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
    if (system.from(local))
        status = Result(bind(socket->handle, system.get(), system.length));
    if (status != ZET_SOCKET_STATUS_OK) {
        AddressText text(local);
        ZET_LOG_ERROR(gZetTransportLogCategory, "Bind error on socket %p for addr %s: %s", (void *)socket, text.text,
                      ZetSocketStatusToString(status));
        return status;
    }
    ZET_LOG_DEBUG(gZetTransportLogCategory, "Socket %p (handle %d) bind complete", (void *)socket, socket->handle);
    if (ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, gZetTransportLogCategory)) {
        ZetSocketAddress bound;
        // Read back from the system because the request may have named port 0, and only the socket
        // knows the port it was given. The result serves the log alone, so a failure here does not
        // fail the bind.
        if (ZetSocketGetLocalAddress(socket, &bound) == ZET_SOCKET_STATUS_OK) {
            AddressText text(&bound);
            ZET_LOG_INFO(gZetTransportLogCategory, "Socket %p (handle %d) bound to %s", (void *)socket,
                         socket->handle, text.text);
        }
    }
    return ZET_SOCKET_STATUS_OK;
}

ZetSocketStatus ZetSocketListen(ZetSocket *socket, int backlog) { return Result(listen(socket->handle, backlog)); }

ZetSocketStatus ZetSocketConnect(ZetSocket *socket, const ZetSocketAddress *remote) {
    SystemAddress system;
    if (!system.from(remote))
        return ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
    // On a non-blocking socket the usual answer is the in-progress status, which is not a failure:
    // the outcome is read with ZetSocketGetError once the socket becomes writable. The status is
    // taken before logging, which could change errno.
    const ZetSocketStatus status = Result(connect(socket->handle, system.get(), system.length));
    if (ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, gZetTransportLogCategory)) {
        AddressText text(remote);
        ZET_LOG_INFO(gZetTransportLogCategory, "Socket %p connecting to %s. (%s)", (void *)socket, text.text,
                     ZetSocketStatusToString(status));
    }
    return status;
}

// Passes how straight to the system, so it takes the SHUT_ constants. The descriptor stays open
// and still needs ZetSocketDestruct.
ZetSocketStatus ZetSocketShutdown(ZetSocket *socket, int how) { return Result(shutdown(socket->handle, how)); }

// An OK status with zero bytes received means that a stream peer has closed its side, or that an
// empty datagram or zero size was involved. No data yet on a non-blocking socket is the
// would-block status instead. The unnamed int is ignored.
ZetSocketStatus ZetSocketReceive(ZetSocket *socket, void *buffer, ZetSizeT size, int, ZetSizeT *received) {
    const ssize_t n = recv(socket->handle, buffer, size, 0);
    *received = n > 0 ? (ZetSizeT)n : 0;
    return n < 0 ? LastStatus() : ZET_SOCKET_STATUS_OK;
}

// A stream may take only part of the data and still give OK. If 1000 bytes are offered and sent
// comes back as 600, the caller has to offer the last 400 again.
ZetSocketStatus ZetSocketSend(ZetSocket *socket, const void *data, ZetSizeT length, int, ZetSizeT *sent) {
    const ssize_t n = send(socket->handle, data, length, MSG_NOSIGNAL);
    *sent = n > 0 ? (ZetSizeT)n : 0;
    return n < 0 ? LastStatus() : ZET_SOCKET_STATUS_OK;
}

ZetSocketStatus ZetSocketReceiveFrom(ZetSocket *socket, void *buffer, ZetSizeT size, int, ZetSizeT *received,
                                     ZetSocketAddress *source) {
    SystemAddress from;
    // A datagram longer than size is cut to fit, and the rest is lost without an error.
    const ssize_t n = recvfrom(socket->handle, buffer, size, 0, from.get(), &from.length);
    *received = 0;
    if (n < 0)
        return LastStatus();
    // The datagram has already left the queue at this point, so one from an unconvertible address
    // is dropped, with received left at 0.
    if (ZetSocketAddressConstructFromSockaddr(source, from.get()) == nullptr)
        return ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
    *received = (ZetSizeT)n;
    return ZET_SOCKET_STATUS_OK;
}

ZetSocketStatus ZetSocketSendTo(ZetSocket *socket, const void *data, ZetSizeT length, int, ZetSizeT *sent,
                                const ZetSocketAddress *destination) {
    *sent = 0;
    SystemAddress system;
    if (!system.from(destination))
        return ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
    const ssize_t n = sendto(socket->handle, data, length, MSG_NOSIGNAL, system.get(), system.length);
    if (n < 0)
        return LastStatus();
    *sent = (ZetSizeT)n;
    return ZET_SOCKET_STATUS_OK;
}

// Sends several buffers as one message without joining them first. A null destination leaves the
// message unaddressed, so it goes to the peer set by ZetSocketConnect.
ZetSocketStatus ZetSocketSendMsgTo(ZetSocket *socket, const ZetSocketBuffer *buffers, ZetSizeT count, int,
                                   ZetSizeT *sent, const ZetSocketAddress *destination) {
    *sent = 0;
    SystemAddress system;
    if (destination != nullptr && !system.from(destination))
        return ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
    // Must come before the loop, which fills an array of exactly this size. A count equal to the
    // limit is still accepted.
    if (count > ZET_SOCKET_MAX_GATHER)
        return ZET_SOCKET_STATUS_MESSAGE_TOO_BIG;
    iovec vectors[ZET_SOCKET_MAX_GATHER];
    for (ZetSizeT i = 0; i < count; ++i) {
        // iovec has no const form, but sendmsg only reads through these pointers.
        vectors[i].iov_base = const_cast<void *>(buffers[i].data);
        vectors[i].iov_len = buffers[i].length;
    }
    // Zeroing leaves the name and control fields empty, which is what a send without destination
    // relies on.
    msghdr message{};
    if (destination != nullptr) {
        message.msg_name = system.get();
        message.msg_namelen = system.length;
    }
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    // The result counts bytes across all buffers. On a stream, 15 sent out of buffers of 10 and 20
    // means the first went whole and the second needs its last 15 bytes sent again.
    const ssize_t n = sendmsg(socket->handle, &message, MSG_NOSIGNAL);
    if (n < 0)
        return LastStatus();
    *sent = (ZetSizeT)n;
    return ZET_SOCKET_STATUS_OK;
}

// Connecting to an address of family AF_UNSPEC dissolves the peer association of a datagram
// socket, which can then be used with any peer again.
ZetSocketStatus ZetSocketDisconnect(ZetSocket *socket) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    return Result(connect(socket->handle, &unspecified, sizeof unspecified));
}

// Reads the flags before writing them back, so the other status flags of the descriptor survive.
// The two steps are not atomic, so two threads changing flags of one socket could undo each other.
static ZetSocketStatus SetFlag(ZetSocket *socket, bool nonBlocking) {
    const int flags = fcntl(socket->handle, F_GETFL, 0);
    if (flags < 0)
        return LastStatus();
    return Result(fcntl(socket->handle, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

ZetSocketStatus ZetSocketSetNonBlocking(ZetSocket *socket) { return SetFlag(socket, true); }
ZetSocketStatus ZetSocketSetBlocking(ZetSocket *socket) { return SetFlag(socket, false); }

static ZetSocketStatus SetInt(ZetSocket *socket, int level, int option, int value) {
    return Result(setsockopt(socket->handle, level, option, &value, sizeof value));
}

// The value is zeroed first, so callers read 0 rather than garbage when the query fails.
static ZetSocketStatus GetInt(ZetSocket *socket, int level, int option, int *value) {
    socklen_t length = sizeof *value;
    *value = 0;
    return Result(getsockopt(socket->handle, level, option, value, &length));
}

ZetSocketStatus ZetSocketSetSendBufferSize(ZetSocket *socket, int32_t size) {
    return SetInt(socket, SOL_SOCKET, SO_SNDBUF, size);
}
ZetSocketStatus ZetSocketSetReceiveBufferSize(ZetSocket *socket, int32_t size) {
    return SetInt(socket, SOL_SOCKET, SO_RCVBUF, size);
}
// Linux doubles the size it is asked for to cover its own bookkeeping, so after setting 65536 this
// may report 131072.
ZetSocketStatus ZetSocketGetSendBufferSize(ZetSocket *socket, int32_t *size) {
    return GetInt(socket, SOL_SOCKET, SO_SNDBUF, size);
}
ZetSocketStatus ZetSocketGetReceiveBufferSize(ZetSocket *socket, int32_t *size) {
    return GetInt(socket, SOL_SOCKET, SO_RCVBUF, size);
}

ZetSocketStatus ZetSocketSetTcpNoDelay(ZetSocket *socket, int value) {
    // Only the low byte counts: 1 turns the option on, while 256 masks to 0 and turns it off.
    return SetInt(socket, IPPROTO_TCP, TCP_NODELAY, value & 0xFF);
}

ZetSocketStatus ZetSocketGetTcpNoDelay(ZetSocket *socket, ZetBool *value) {
    int v = 0;
    // If the query fails v stays 0, so value becomes false and only the status tells the two cases
    // apart.
    const ZetSocketStatus status = GetInt(socket, IPPROTO_TCP, TCP_NODELAY, &v);
    *value = v != 0 ? ZET_TRUE : ZET_FALSE;
    return status;
}

// Answers true without looking at the socket. Together with ZetSocketSetNoDelayIgnored it offers
// the no-delay calls in a form that makes no system call and cannot fail.
ZetSocketStatus ZetSocketGetNoDelayAlwaysOn(ZetSocket *, ZetBool *value) {
    *value = ZET_TRUE;
    return ZET_SOCKET_STATUS_OK;
}

ZetSocketStatus ZetSocketSetNoDelayIgnored(ZetSocket *, int) { return ZET_SOCKET_STATUS_OK; }

ZetSocketStatus ZetSocketGetType(ZetSocket *socket, int *type) { return GetInt(socket, SOL_SOCKET, SO_TYPE, type); }

// Reading SO_ERROR also clears it, so a pending error is reported once and the next call gives OK.
// This is how the result of a non-blocking connect is learned.
ZetSocketStatus ZetSocketGetError(ZetSocket *socket) {
    int error = 0;
    const ZetSocketStatus status = GetInt(socket, SOL_SOCKET, SO_ERROR, &error);
    // A failure of the query itself comes first; otherwise the pending error is translated, with 0
    // becoming OK.
    return status != ZET_SOCKET_STATUS_OK ? status : ZetSocketErrorCodeToStatus(error);
}

// Only the three listed values have a class of their own. 40 gives 2, while a neighbour such as 41
// gives 0.
uint32_t ZetSocketPrecedenceToTrafficType(int32_t precedence) {
    switch (precedence) {
    case 8: return 1;  // background
    case 40: return 2; // excellent effort
    case 56: return 4; // voice
    default: return 0; // best effort
    }
}

ZetSocketStatus ZetSocketSetPrecedence(ZetSocket *socket, int32_t precedence) {
    if (precedence == socket->precedence)
        return ZET_SOCKET_STATUS_OK;
    // Stored even when the system refuses it, so an equal request is not retried.
    socket->precedence = precedence;
    if (socket->family != AF_INET)
        return ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
    // The six precedence bits sit at the top of the type-of-service byte, above two bits left at
    // zero. 40 becomes 160 and 56 becomes 224; bits above the sixth are dropped, so 64 would give
    // 0.
    return SetInt(socket, IPPROTO_IP, IP_TOS, (precedence & 0x3F) << 2);
}

ZetSocketStatus ZetSocketGetPrecedence(ZetSocket *socket, int32_t *value) {
    int v = 0;
    const ZetSocketStatus status = GetInt(socket, IPPROTO_IP, IP_TOS, &v);
    *value = v;
    return status;
}

// Reports the port really in use after a bind to port 0, which ZetSocketConstructPair needs to
// find its own listener.
ZetSocketStatus ZetSocketGetLocalAddress(ZetSocket *socket, ZetSocketAddress *address) {
    SystemAddress system;
    if (getsockname(socket->handle, system.get(), &system.length) != 0)
        return LastStatus();
    return ZetSocketAddressConstructFromSockaddr(address, system.get()) != nullptr
               ? ZET_SOCKET_STATUS_OK
               : ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
}

// Gives the not-connected status while the socket has no peer.
ZetSocketStatus ZetSocketGetRemoteAddress(ZetSocket *socket, ZetSocketAddress *address) {
    SystemAddress system;
    if (getpeername(socket->handle, system.get(), &system.length) != 0)
        return LastStatus();
    return ZetSocketAddressConstructFromSockaddr(address, system.get()) != nullptr
               ? ZET_SOCKET_STATUS_OK
               : ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED;
}

// Connects two TCP sockets through a temporary loopback listener. On success the caller owns
// pair->client and pair->accepted; on failure both are closed again. The listener is gone in
// either case.
ZetSocketStatus ZetSocketConstructPair(ZetSocketPair *pair) {
    ZetSocketAddress loopback;
    if (ZetSocketAddressConstructFromString(&loopback, "127.0.0.1:0") == nullptr) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Couldn't construct loopback address for socketpair accept socket.");
        return ZET_SOCKET_STATUS_MISCELLANEOUS_ERROR;
    }
    ZetSocket server;
    if (ZetSocketConstructTcpListen(&server, &loopback) == nullptr) {
        const ZetSocketStatus status = LastStatus();
        ZET_LOG_ERROR(gZetTransportLogCategory, "Couldn't construct local TCP server for socketpair accept socket: %s",
                      ZetSocketStatusToString(status));
        return status;
    }
    ZetSocketAddress serverAddress;
    ZetSocketStatus status = ZetSocketGetLocalAddress(&server, &serverAddress);
    if (status != ZET_SOCKET_STATUS_OK) {
        ZET_LOG_ERROR(gZetTransportLogCategory,
                      "Couldn't get local address of TCP server for socketpair accept socket: %s",
                      ZetSocketStatusToString(status));
        ZetSocketDestruct(&server);
        return status;
    }
    if (ZetSocketAddressIsUnspecified(&serverAddress)) {
        AddressText text(&serverAddress);
        ZET_LOG_WARNING(gZetTransportLogCategory,
                        "getsockname for TCP socket bound on loopback address 127.0.0.1:0 returned unspecified local "
                        "address %s.  Forcing connection to loopback",
                        text.text);
        // Replaces just the four IPv4 address bytes, so the port reported by the system is kept.
        memcpy(serverAddress.address, loopback.address, 4);
    }
    if (ZetSocketConstructTcpNoQos(&pair->client, AF_INET) == nullptr) {
        status = LastStatus();
        ZET_LOG_ERROR(gZetTransportLogCategory, "Couldn't construct TCP client for socketpair client socket: %s",
                      ZetSocketStatusToString(status));
        ZetSocketDestruct(&server);
        return status;
    }
    // The client is blocking, yet this does not deadlock on a single thread: the system completes
    // the handshake from the listen queue before anyone calls accept.
    status = ZetSocketConnect(&pair->client, &serverAddress);
    if (status != ZET_SOCKET_STATUS_OK) {
        AddressText text(&serverAddress);
        ZET_LOG_ERROR(gZetTransportLogCategory,
                      "Couldn't connect TCP client to server address %s for socketpair client socket: %s", text.text,
                      ZetSocketStatusToString(status));
        ZetSocketDestruct(&pair->client);
        ZetSocketDestruct(&server);
        return status;
    }
    // Only the client we just connected may become the other end: anything else
    // on this machine could have raced it to the listening port.
    ZetSocketAddress clientAddress;
    status = ZetSocketGetLocalAddress(&pair->client, &clientAddress);
    // Accepts until the peer address equals the client's own local address. Every accept that
    // succeeds sets status to OK, so the loop goes on unless a branch below leaves it or sets an
    // error.
    for (int attempt = 0; status == ZET_SOCKET_STATUS_OK; ++attempt) {
        ZetSocketAddress peer;
        if (ZetSocketConstructAcceptNoQos(&pair->accepted, &server, &peer, &status) == nullptr) {
            ZET_LOG_ERROR(gZetTransportLogCategory, "Couldn't accept TCP client for socketpair: %s",
                          ZetSocketStatusToString(status));
            break;
        }
        if (!ZetSocketAddressIsLoopback(&peer)) {
            AddressText text(&peer);
            ZET_LOG_ERROR(gZetTransportLogCategory,
                          "Server remote address %s is not loopback address on connection for socketpair.",
                          text.text);
            ZetSocketDestruct(&pair->accepted);
            status = ZET_SOCKET_STATUS_MISCELLANEOUS_ERROR;
            break;
        }
        if (ZetSocketAddressEqual(&peer, &clientAddress)) {
            ZetSocketDestruct(&server);
            return ZET_SOCKET_STATUS_OK;
        }
        // A stranger got into the queue first. Its connection is closed and the next one tried.
        ZetSocketDestruct(&pair->accepted);
        // attempt starts at 0, so the ninth mismatch sets the error that ends the loop.
        if (attempt >= 8)
            status = ZET_SOCKET_STATUS_MISCELLANEOUS_ERROR;
    }
    // Each path to this point has closed the accepted socket or never built it, so only the client
    // and the listener remain.
    ZetSocketDestruct(&pair->client);
    ZetSocketDestruct(&server);
    return status;
}
