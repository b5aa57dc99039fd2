// The engine's thin layer over the system's sockets. Every operation maps the
// system's error into one ZetSocketStatus vocabulary; sends never raise
// SIGPIPE. A ZetSocket has no lock: calls that change its quality-of-service
// fields (connect, sends, precedence) must not overlap on one socket.
#pragma once

#include <sys/socket.h>

#include "Os/ZetTypes.h"

struct ZetString;
struct ZetHost;

typedef uint32_t ZetSocketStatus;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_OK = 0;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_NOT_INITIALIZED = 1;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_FAMILY_NOT_SUPPORTED = 2;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_SOCKET_TYPE_NOT_SUPPORTED = 3;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_PROTOCOL_NOT_SUPPORTED = 4;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_ADDRESS_IN_USE = 5;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_ADDRESS_NOT_AVAILABLE = 6;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_WOULD_BLOCK = 7;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_IN_PROGRESS = 8;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_NETWORK_DOWN = 9;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_NETWORK_UNREACHABLE = 10;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_HOST_DOWN = 11;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_HOST_UNREACHABLE = 12;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_CONNECTION_TIMED_OUT = 13;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_CONNECTION_REFUSED = 14;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_NOT_CONNECTED = 15;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_INVALID_SOCKET = 16;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_SOCKET_SHUT_DOWN = 17;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_MESSAGE_TOO_BIG = 18;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_CONNECTION_RESET = 19;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_CONNECTION_ABORTED = 20;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_NOT_ENOUGH_MEMORY = 21;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_INTERRUPTED = 22;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_NO_BUFFER_SPACE = 23;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_PERMISSION_DENIED = 24;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_TOO_MANY_OPEN_SOCKETS = 25;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_NO_SUCH_SOCKET = 26;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_PROTOCOL_OPTION_NOT_SUPPORTED = 27;
constexpr ZetSocketStatus ZET_SOCKET_STATUS_MISCELLANEOUS_ERROR = 28;

// An IP endpoint. family is AF_INET or AF_INET6; IPv4 uses the first 4 bytes.
typedef struct ZetSocketAddress {
    uint32_t family;
    uint8_t address[16]; // network order
    uint16_t port;       // host order
    uint32_t scopeId;    // IPv6 zone index, 0 for IPv4
} ZetSocketAddress;

typedef struct ZetIpAddress {
    uint32_t family;
    uint8_t address[16];
} ZetIpAddress;

extern const uint8_t kZetIpAddressZero[16];
extern const uint8_t kZetIpAddressIpv6Loopback[16];
extern const uint8_t kZetIpAddressV4MappedPrefix[12];

typedef struct ZetSocket {
    int handle; // -1 when closed
    uint32_t family;
    void *qosHandle; // always none here: no platform flow API, precedence uses IP_TOS
    uint32_t flowId;
    uint8_t qosUpdatePending;
    ZetSocketAddress flowDestination;
    int32_t precedence; // DSCP, -1 while none was set
} ZetSocket;

typedef struct ZetSocketPair {
    ZetSocket client;   // the connecting end
    ZetSocket accepted; // the accepted end
} ZetSocketPair;

typedef struct ZetSocketBuffer {
    const void *data;
    ZetSizeT length;
} ZetSocketBuffer;

#define ZET_SOCKET_MAX_GATHER 10

const char *ZetSocketStatusToString(ZetSocketStatus status);
// Maps a system error number (errno) to a status; unmapped ones give 28.
ZetSocketStatus ZetSocketErrorCodeToStatus(int error);
// The calling thread's last system socket error, mapped.
ZetSocketStatus ZetSocketGetLastStatus(void);

// Construction and teardown; constructors return null on failure.
ZetSocket *ZetSocketConstruct(ZetSocket *socket, uint32_t family, int type, int protocol);
ZetSocket *ZetSocketConstructNoQos(ZetSocket *socket, uint32_t family, int type, int protocol);
ZetSocket *ZetSocketConstructTcp(ZetSocket *socket, uint32_t family);
ZetSocket *ZetSocketConstructTcpNoQos(ZetSocket *socket, uint32_t family);
ZetSocket *ZetSocketConstructTcpBound(ZetSocket *socket, const ZetSocketAddress *local);
ZetSocket *ZetSocketConstructTcpBoundNoQos(ZetSocket *socket, const ZetSocketAddress *local);
ZetSocket *ZetSocketConstructTcpListen(ZetSocket *socket, const ZetSocketAddress *local);
ZetSocket *ZetSocketConstructUdpBound(ZetSocket *socket, const ZetSocketAddress *local);
ZetSocket *ZetSocketConstructUdpAny(ZetSocket *socket, uint32_t family);
ZetSocket *ZetSocketConstructAccept(ZetSocket *socket, ZetSocket *listening, ZetSocketAddress *remote,
                                    ZetSocketStatus *status);
ZetSocket *ZetSocketConstructAcceptNoQos(ZetSocket *socket, ZetSocket *listening, ZetSocketAddress *remote,
                                         ZetSocketStatus *status);
ZetSocketStatus ZetSocketDestruct(ZetSocket *socket);

// Connection and data.
ZetSocketStatus ZetSocketBind(ZetSocket *socket, const ZetSocketAddress *local);
ZetSocketStatus ZetSocketListen(ZetSocket *socket, int backlog);
ZetSocketStatus ZetSocketConnect(ZetSocket *socket, const ZetSocketAddress *remote);
ZetSocketStatus ZetSocketShutdown(ZetSocket *socket, int how); // SHUT_RD, SHUT_WR, SHUT_RDWR
ZetSocketStatus ZetSocketReceive(ZetSocket *socket, void *buffer, ZetSizeT size, int flags, ZetSizeT *received);
ZetSocketStatus ZetSocketSend(ZetSocket *socket, const void *data, ZetSizeT length, int flags, ZetSizeT *sent);
ZetSocketStatus ZetSocketReceiveFrom(ZetSocket *socket, void *buffer, ZetSizeT size, int flags, ZetSizeT *received,
                                     ZetSocketAddress *source);
ZetSocketStatus ZetSocketSendTo(ZetSocket *socket, const void *data, ZetSizeT length, int flags, ZetSizeT *sent,
                                const ZetSocketAddress *destination);
// Sends up to ZET_SOCKET_MAX_GATHER buffers as one datagram, or in one write
// on a connected socket when `destination` is null; more give 18.
ZetSocketStatus ZetSocketSendMsgTo(ZetSocket *socket, const ZetSocketBuffer *buffers, ZetSizeT count, int flags,
                                   ZetSizeT *sent, const ZetSocketAddress *destination);
// Dissolves the default destination of a datagram socket.
ZetSocketStatus ZetSocketDisconnect(ZetSocket *socket);

// Options and queries.
ZetSocketStatus ZetSocketSetNonBlocking(ZetSocket *socket);
ZetSocketStatus ZetSocketSetBlocking(ZetSocket *socket);
ZetSocketStatus ZetSocketSetSendBufferSize(ZetSocket *socket, int32_t size);
ZetSocketStatus ZetSocketSetReceiveBufferSize(ZetSocket *socket, int32_t size);
ZetSocketStatus ZetSocketGetSendBufferSize(ZetSocket *socket, int32_t *size);
ZetSocketStatus ZetSocketGetReceiveBufferSize(ZetSocket *socket, int32_t *size);
ZetSocketStatus ZetSocketSetTcpNoDelay(ZetSocket *socket, int value);
ZetSocketStatus ZetSocketGetTcpNoDelay(ZetSocket *socket, ZetBool *value);
ZetSocketStatus ZetSocketGetNoDelayAlwaysOn(ZetSocket *socket, ZetBool *value);
ZetSocketStatus ZetSocketSetNoDelayIgnored(ZetSocket *socket, int value);
ZetSocketStatus ZetSocketGetType(ZetSocket *socket, int *type);
// SO_ERROR as a status: the result of a non-blocking connect.
ZetSocketStatus ZetSocketGetError(ZetSocket *socket);
// Marks outgoing packets with a DSCP value through the type-of-service byte.
ZetSocketStatus ZetSocketSetPrecedence(ZetSocket *socket, int32_t precedence);
// The raw type-of-service byte as the system reports it.
ZetSocketStatus ZetSocketGetPrecedence(ZetSocket *socket, int32_t *value);
ZetSocketStatus ZetSocketGetLocalAddress(ZetSocket *socket, ZetSocketAddress *address);
ZetSocketStatus ZetSocketGetRemoteAddress(ZetSocket *socket, ZetSocketAddress *address);
// Traffic type the precedence selects (8 background, 40 excellent effort,
// 56 voice, anything else best effort).
uint32_t ZetSocketPrecedenceToTrafficType(int32_t precedence);

// Socket addresses and IP text.
ZetSocketAddress *ZetSocketAddressConstructFromString(ZetSocketAddress *address, const char *text);
ZetSocketAddress *ZetSocketAddressConstructFromStringLen(ZetSocketAddress *address, const char *text,
                                                         ZetSizeT length);
ZetSocketAddress *ZetSocketAddressConstructFromStringPrefix(ZetSocketAddress *address, const char *text,
                                                            ZetSizeT length, const char **end);
ZetSocketAddress *ZetSocketAddressConstructFromSockaddr(ZetSocketAddress *address, const struct sockaddr *system);
// Zero-fills the system record and sets *length to its size; null when the
// family is neither IPv4 nor IPv6 or *length is too small.
struct sockaddr *ZetSocketAddressToSockaddr(const ZetSocketAddress *address, struct sockaddr_storage *system,
                                            socklen_t *length);
// "a.b.c.d:port" or "[v6]:port"; bounded like snprintf, returns the full length.
int ZetSocketAddressGetAddressAsStr(const ZetSocketAddress *address, char *buffer, ZetSizeT size);
ZetBool ZetSocketAddressAppendToString(const ZetSocketAddress *address, struct ZetString *string);
ZetBool ZetSocketAddressIsUnspecified(const ZetSocketAddress *address);
ZetBool ZetSocketAddressIsLoopback(const ZetSocketAddress *address);
ZetBool ZetSocketAddressEqual(const ZetSocketAddress *a, const ZetSocketAddress *b);

ZetIpAddress *ZetIpAddressConstructFromString(ZetIpAddress *ip, const char *text);
ZetIpAddress *ZetIpAddressConstructFromStringLen(ZetIpAddress *ip, const char *text, ZetSizeT length);
// Parses an IP address at the start of text (family and address only).
ZetSocketAddress *ZetIpAddressParseIntoSocketAddress(ZetSocketAddress *address, const char *text, ZetSizeT length,
                                                     const char **end);
// The address alone, without brackets or port; bounded, returns the full length.
int ZetIpAddressGetAddressAsStr(const ZetSocketAddress *address, char *buffer, ZetSizeT size);
ZetBool ZetIpAddressAppendToString(const ZetIpAddress *ip, struct ZetString *string);
ZetBool ZetIpAddressIsV4Mapped(const ZetIpAddress *ip);
// Lower-case groups, the longest zero run as "::", dotted quad for the
// IPv4-compatible and IPv4-mapped forms. Bounded, returns the full length.
int ZetIpv6AddressFormat(const uint8_t address[16], char *buffer, ZetSizeT size);

// Two connected TCP sockets on 127.0.0.1: whatever one end writes the other reads.
ZetSocketStatus ZetSocketConstructPair(ZetSocketPair *pair);
