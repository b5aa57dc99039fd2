// The plain TCP transport ("TCP": stream 1, datagram 0, packet 0) over one or
// more socket engines, each served by a loop thread; new sockets and
// connections go to the least loaded engine. Sends are queued in the
// connection's asynchronous sender (at most 10 MiB) and written by the loop
// when the socket is writable, so Send never blocks and may come from any
// thread. A connection the user destroys closes gracefully: it lives on until
// its queue is sent and the peer has closed, or is closed by force once it has
// waited more than 10 s (checked whenever a connection is accepted or opened).
// Lock order: connection lock, then transport lock; a sender's lock is never
// held while a connection's lock is taken.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetString.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

#define ZET_TCP_RECEIVE_CHUNK 65536u // the most one read takes
#define ZET_ASYNC_SENDER_MAX_QUEUE ((ZetSizeT)0xA00000)
#define ZET_TCP_GRACEFUL_CLOSE_LIMIT ((ZetTime)10000000000LL)
#define ZET_TRANSPORT_LOAD_DECAY_PERIOD ((ZetTime)5000000000LL)

// Close flags of a connection; it is freed once all four are set.
#define ZET_TCP_CLOSE_SEND_DONE 0x1u       // sender closed, send side shut down
#define ZET_TCP_CLOSE_RECEIVE_DONE 0x2u    // end of stream, error, or never opened
#define ZET_TCP_CLOSE_USER_DESTROYED 0x4u
#define ZET_TCP_CLOSE_NO_CONNECT_CALLBACK 0x8u
#define ZET_TCP_CLOSE_ALL 0xFu

enum {
    ZET_ASYNC_SENDER_OPEN = 0,
    ZET_ASYNC_SENDER_CLOSING = 1, // closes once the queue is empty
    ZET_ASYNC_SENDER_CLOSED = 2,
};

enum {
    ZET_TCP_CLOSE_STATE_OPEN = 0,
    ZET_TCP_CLOSE_STATE_DESTROYING = 1,
    ZET_TCP_CLOSE_STATE_CLOSING_LIST = 2,
    ZET_TCP_CLOSE_STATE_DESTROYED_IN_CALLBACK = 3,
    ZET_TCP_CLOSE_STATE_EXPIRED = 4,
};

// The monotonic clock the transport reads; tests inject their own.
typedef ZetTime (*ZetTransportClockFunction)(void *context);

struct ZetAsyncSender;
typedef void (*ZetAsyncSenderCloseCallback)(struct ZetAsyncSender *sender, ZetSocketStatus status);

// Callers append to `queue`; the loop thread takes the whole queue into
// `sending` and writes it without the lock, so appends never wait for a send.
typedef struct ZetAsyncSender {
    ZetMutex lock;
    ZetString queue;        // bytes queued since the loop last took them
    ZetString sending;      // taken by the loop; touched by the loop thread only
    ZetSizeT sendingOffset; // loop thread only: bytes of `sending` written
    ZetSizeT inFlight;      // under the lock: bytes of `sending` not yet written
    int32_t state;          // ZET_ASYNC_SENDER_*
    ZetSocketListener *listener; // whose writable condition drains the queue, or none
    ZetAsyncSenderCloseCallback closeCallback;
    void *owner;
} ZetAsyncSender;

typedef struct ZetTcpTransportEngine {
    ZetSocketEngine *engine;
    int32_t listenerCount;   // sockets created on it
    int32_t connectionCount;
    uint32_t packets;        // decaying
    uint32_t bytes;          // decaying
    ZetTime lastDecay;
    uint8_t *receiveBuffer; // ZET_TCP_RECEIVE_CHUNK bytes; its engine's one thread reads into it
} ZetTcpTransportEngine;

struct ZetTcpConnection;

typedef struct ZetTcpTransport {
    ZetTransport table;
    ZetTcpTransportEngine *engines;
    uint32_t engineCount;
    ZetMutex lock; // guards the closing list
    ZetMutex loadLock; // guards the engines' counters: engine threads and callers both touch them
    struct ZetTcpConnection *closingHead; // oldest first
    struct ZetTcpConnection *closingTail;
    uint32_t destroyedLive; // destroyed by their users, not yet freed; guarded by lock
    uint8_t listenFlag;
    ZetAllocator *allocator;
    ZetTransportClockFunction clock;
    void *clockContext;
} ZetTcpTransport;

typedef struct ZetTcpSocket {
    ZetTransportSocket table;
    ZetSocketAddress localAddress; // port 0; binds outgoing connections
    ZetSocket socket;              // listening socket
    ZetSocketListener listener;
    ZetTransportReceiver *receiver;
    ZetTcpTransportEngine *engine;
    ZetTcpTransport *transport;
    int32_t precedence; // -1 none
    uint8_t outgoingOnly;
    uint8_t hasLocalAddress;
} ZetTcpSocket;

typedef struct ZetTcpConnection {
    ZetSocketAddress remoteAddress;
    ZetSocket socket;
    ZetTransportConnection table; // its address is the connection the user holds
    ZetMutex lock;
    ZetSocketListener listener;
    ZetAsyncSender sender;
    ZetSemaphore gate; // held while a receiver callback runs
    uint8_t gateOwnerRecorded;
    pthread_t gateOwner; // the first thread that ever entered the gate
    int32_t callbacksInProgress;
    int32_t state;      // ZET_TRANSPORT_CONNECTION_*
    int32_t closeState; // ZET_TCP_CLOSE_STATE_*
    uint32_t closeFlags;
    ZetTime closeTime;
    struct ZetTcpConnection *closingPrevious;
    struct ZetTcpConnection *closingNext;
    uint8_t expired;
    void *userData;
    ZetTransportReceiver *receiver;
    ZetTcpTransportEngine *engine;
    ZetTcpTransport *transport;
} ZetTcpConnection;

// Transport.
ZetTcpTransport *ZetTcpTransportConstructMultiEngine(ZetTcpTransport *transport, ZetSocketEngine **engines,
                                                     uint32_t count, ZetAllocator *allocator);
ZetTcpTransport *ZetTcpTransportConstruct(ZetTcpTransport *transport, ZetSocketEngine *engine,
                                          ZetAllocator *allocator);
// Expires every waiting connection at once.
void ZetTcpTransportDestruct(ZetTcpTransport *transport);
ZetTransport *ZetTcpTransportGetTransport(ZetTcpTransport *transport);
void ZetTcpTransportSetListenFlag(ZetTcpTransport *transport, uint8_t flag);
// Tests: the clock behind load decay and graceful-close expiry (null: the monotonic clock).
void ZetTcpTransportSetClock(ZetTcpTransport *transport, ZetTransportClockFunction clock, void *context);
// Closes waiting connections older than 10 s (all of them when all is set).
void ZetTcpTransportExpireConnections(ZetTcpTransport *transport, ZetBool all);

// Table entries.
ZetTransportSocket *ZetTcpTransportCreateSocket(ZetTransport *transport, const ZetTransportAddress *local);
void ZetTcpTransportDestroySocket(ZetTransport *transport, ZetTransportSocket *socket);
ZetBool ZetTcpSocketStart(ZetTransportSocket *socket, ZetTransportReceiver *receiver);
void ZetTcpSocketStop(ZetTransportSocket *socket);
ZetTransportConnection *ZetTcpSocketCreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *remote,
                                                     void *userData, int32_t *status);
void ZetTcpSocketDestroyConnection(ZetTransportSocket *socket, ZetTransportConnection *connection);
ZetBool ZetTcpSocketGetLocalAddress(ZetTransportSocket *socket, ZetTransportAddress *address);
ZetBool ZetTcpSocketGetPrecedence(ZetTransportSocket *socket, int32_t *precedence);
ZetBool ZetTcpSocketSetPrecedence(ZetTransportSocket *socket, int32_t precedence);
ZetBool ZetTcpSocketIsAddressCompatible(ZetTransportSocket *socket, const ZetTransportAddress *address);
int32_t ZetTcpConnectionGetState(ZetTransportConnection *connection);
void ZetTcpConnectionShutDown(ZetTransportConnection *connection);
ZetBool ZetTcpConnectionSend(ZetTransportConnection *connection, const void *data, ZetSizeT length);
ZetBool ZetTcpConnectionSendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers, ZetSizeT count);

// Address hooks of the IP transports (TCP and UDP): ports 0 to 65535, and a
// text resolved through ZetHostConstructFromString (first address).
ZetTransportAddress *ZetIpTransportAddressDefault(ZetTransportAddress *address);
ZetTransportAddress *ZetIpTransportAddressFromSocketAddress(ZetTransportAddress *address,
                                                            const ZetSocketAddress *socketAddress);
ZetTransportAddress *ZetIpTransportAddressFromString(ZetTransportAddress *address, const char *text,
                                                     ZetAllocator *allocator);
// A plug-in entry of the IP transports that applies a socket option to the
// OS socket of the record that Of gives for the handle.
template <auto Of, auto Option, typename H, typename V> ZetBool ZetIpSocketOptionEntry(H *handle, V value) {
    return Option(&Of(handle)->socket, value) == ZET_SOCKET_STATUS_OK;
}
// Decays the counters by whole periods since the last decay.
void ZetTransportDecayLoad(uint32_t *packets, uint32_t *bytes, ZetTime *lastDecay, ZetTime now);

// Asynchronous sender.
ZetAsyncSender *ZetAsyncSenderConstruct(ZetAsyncSender *sender, ZetSocketListener *listener,
                                        ZetAsyncSenderCloseCallback closeCallback, void *owner,
                                        ZetAllocator *allocator);
void ZetAsyncSenderDestruct(ZetAsyncSender *sender);
ZetBool ZetAsyncSenderSetSocketListener(ZetAsyncSender *sender, ZetSocketListener *listener);
// Queues the buffers; false (nothing queued) when the queue would pass 10 MiB.
ZetBool ZetAsyncSenderSendMsg(ZetAsyncSender *sender, const ZetSocketBuffer *buffers, ZetSizeT count);
void ZetAsyncSenderClose(ZetAsyncSender *sender);
void ZetAsyncSenderCloseGracefully(ZetAsyncSender *sender);
