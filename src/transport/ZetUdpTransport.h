// The plain UDP transport ("UDP": stream 0, datagram 1, packet 1). Sockets
// deliver every datagram with its source through the receiver's ProcessPacket
// on their engine's loop thread, out of a 64 KiB buffer per engine; light
// connections only fix a destination for sends. Local ports are drawn at
// random within the address's range, and RTP/RTCP pairs take an even port and
// the next one, retrying other ports when one is taken. Sends through one
// socket must not overlap.
#pragma once

#include "Os/ZetMutex.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

#define ZET_UDP_RECEIVE_BUFFER_SIZE 65536u
#define ZET_UDP_MAX_DATAGRAM 65535u
#define ZET_UDP_PORT_TRIES 64u
#define ZET_UDP_FALLBACK_MIN_PORT 49152u

typedef struct ZetUdpTransportEngine {
    ZetSocketEngine *engine;
    int32_t socketCount;
    uint32_t packets; // decaying
    uint32_t bytes;   // decaying
    ZetTime lastDecay;
    uint8_t *buffer; // ZET_UDP_RECEIVE_BUFFER_SIZE bytes, used on the engine's thread only
} ZetUdpTransportEngine;

typedef struct ZetUdpTransport {
    ZetTransport table;
    ZetUdpTransportEngine *engines;
    uint32_t engineCount;
    ZetMutex loadLock; // guards the engines' counters: engine threads and callers both touch them
    ZetAllocator *allocator;
} ZetUdpTransport;

typedef struct ZetUdpSocket {
    ZetTransportSocket table;
    ZetSocket socket;
    ZetSocketListener listener;
    ZetTransportReceiver *receiver;
    ZetUdpTransportEngine *engine;
    ZetUdpTransport *transport;
} ZetUdpSocket;

typedef struct ZetUdpConnection {
    ZetTransportConnection table;
    ZetSocketAddress remoteAddress;
    ZetUdpSocket *socket;
} ZetUdpConnection;

// Null for a count of 0 or without memory.
ZetUdpTransport *ZetUdpTransportConstructMultiEngine(ZetUdpTransport *transport, ZetSocketEngine **engines,
                                                     uint32_t count, ZetAllocator *allocator);
ZetUdpTransport *ZetUdpTransportConstruct(ZetUdpTransport *transport, ZetSocketEngine *engine,
                                          ZetAllocator *allocator);
void ZetUdpTransportDestruct(ZetUdpTransport *transport);
ZetTransport *ZetUdpTransportGetTransport(ZetUdpTransport *transport);
ZetBool ZetTransportIsUdp(ZetTransport *transport);

// Table entries.
ZetTransportSocket *ZetUdpTransportCreateSocket(ZetTransport *transport, const ZetTransportAddress *local);
// Ports P (even) and P + 1 unless the addresses fix them.
ZetBool ZetUdpTransportCreateSocketPair(ZetTransport *transport, const ZetTransportAddress *first,
                                        const ZetTransportAddress *second, ZetTransportSocket **firstSocket,
                                        ZetTransportSocket **secondSocket);
void ZetUdpTransportDestroySocket(ZetTransport *transport, ZetTransportSocket *socket);
ZetBool ZetUdpSocketStart(ZetTransportSocket *socket, ZetTransportReceiver *receiver);
void ZetUdpSocketStop(ZetTransportSocket *socket);
// Reports status 1 at once; no receiver callback follows.
ZetTransportConnection *ZetUdpSocketCreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *remote,
                                                     void *userData, int32_t *status);
// Frees the connection; its socket stays open.
void ZetUdpSocketDestroyConnection(ZetTransportSocket *socket, ZetTransportConnection *connection);
ZetBool ZetUdpSocketGetLocalAddress(ZetTransportSocket *socket, ZetTransportAddress *address);
ZetBool ZetUdpConnectionSend(ZetTransportConnection *connection, const void *data, ZetSizeT length);
// At most ZET_SOCKET_MAX_GATHER buffers, sent as one datagram.
ZetBool ZetUdpConnectionSendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers, ZetSizeT count);

// Opens a UDP socket on ip's address: ip's port when set, else a port of
// [min, max] (even or odd when parity is set), retrying as the transport
// does. *port receives the bound port.
ZetBool ZetUdpOpenSocketWithRetries(uint16_t min, ZetSocket *socket, const ZetSocketAddress *ip, uint16_t *port,
                                    uint16_t max, ZetBool parity, ZetBool even);
