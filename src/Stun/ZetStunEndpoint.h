// A STUN endpoint on one transport socket: client transactions retransmitted
// on a timer and matched by transaction ID, server-side decoding that answers a
// malformed request by itself, bytes that are not STUN handed to the user (so
// STUN and media share a socket), and framing of stream connections.
// Lock order: timer slot, then the endpoint's lock; user callbacks run with the
// lock released (except packets flushed by ZetStunEndpointSetConnectionFramer).
#pragma once

#include "Os/ZetCallbackGuard.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetTimer.h"
#include "Stun/ZetStunMessage.h"
#include "Stun/ZetStunStreamFramer.h"
#include "transport/ZetTransport.h"

struct ZetStunEndpoint;
struct ZetStunClientState;

// Connection modes.
enum {
    ZET_STUN_CONNECTION_UNFRAMED = 0,   // accepted, waiting for the user's framer
    ZET_STUN_CONNECTION_DATAGRAM = 1,
    ZET_STUN_CONNECTION_PACKET = 2,
    ZET_STUN_CONNECTION_USER_FRAMER = 3,
    ZET_STUN_CONNECTION_OWN_FRAMER = 4,
    ZET_STUN_CONNECTION_CLOSED = 5,
};

// Completion statuses of a request that got no response.
enum {
    ZET_STUN_REQUEST_TIMED_OUT = 0,
    ZET_STUN_REQUEST_SEND_FAILED = 1,
    ZET_STUN_REQUEST_STOPPED = 2,
};

#define ZET_STUN_RETRANSMISSION_TIMEOUT ((ZetTime)100000000)
#define ZET_STUN_LAST_WAIT ((ZetTime)1600000000)
#define ZET_STUN_STREAM_WAIT ((ZetTime)7900000000)
#define ZET_STUN_MAX_TRANSMISSIONS 7
#define ZET_STUN_TRANSACTION_BUCKETS 17

typedef struct ZetStunConnection {
    ZetTransportConnection *connection;
    void *userData;
    ZetDataBuffer receiveBuffer; // bytes of a message not yet complete
    uint32_t mode;               // ZET_STUN_CONNECTION_*
    ZetCallbackGuard guard;
    ZetStunStreamFramer ownFramer;  // mode 4
    ZetStreamFramer *userFramer;    // mode 3
} ZetStunConnection;

// The message and packet are the endpoint's; context is the request's (NULL
// for requests and indications); packetInfo is NULL for framed data.
typedef void (*ZetStunEndpointMessageReceivedCallback)(struct ZetStunEndpoint *endpoint, ZetStunMessage *message,
                                                       const ZetDataBuffer *packet, ZetStunConnection *connection,
                                                       void *connectionUserData, void *context,
                                                       const ZetSocketListenerPacketInfo *packetInfo);
typedef void (*ZetStunEndpointNonStunPacketCallback)(struct ZetStunEndpoint *endpoint, const uint8_t *data,
                                                     ZetSizeT length, ZetStunConnection *connection,
                                                     void *connectionUserData,
                                                     const ZetSocketListenerPacketInfo *packetInfo);
// A request ended without a response: ZET_STUN_REQUEST_*.
typedef void (*ZetStunEndpointRequestCompleteCallback)(struct ZetStunEndpoint *endpoint, int32_t status,
                                                       void *context);
// Returns the accepted connection's user data; NULL rejects it.
typedef void *(*ZetStunEndpointNewConnectionCallback)(struct ZetStunEndpoint *endpoint,
                                                      ZetStunConnection *connection);
typedef void (*ZetStunEndpointConnectCompleteCallback)(struct ZetStunEndpoint *endpoint,
                                                       ZetStunConnection *connection, void *userData,
                                                       ZetBool success);
// The user still closes the connection.
typedef void (*ZetStunEndpointConnectionClosedCallback)(struct ZetStunEndpoint *endpoint,
                                                        ZetStunConnection *connection, void *userData);

// Outstanding requests by transaction ID: chained buckets of client states.
typedef struct ZetStunTransactionMap {
    struct ZetStunClientState *buckets[ZET_STUN_TRANSACTION_BUCKETS];
    ZetSizeT count;
} ZetStunTransactionMap;

typedef struct ZetStunEndpoint {
    ZetMutex lock; // transactions, client states, connection modes and framers
    ZetTransport *transport;
    ZetTransportSocket *transportSocket;
    ZetBool checkCookie;
    ZetTransportReceiver receiver; // the socket reports to &receiver
    ZetCallbackGuard guard;
    ZetString password; // keys MESSAGE-INTEGRITY of our own error responses
    ZetStunEndpointMessageReceivedCallback messageReceived;
    ZetStunEndpointNonStunPacketCallback nonStunPacket;
    ZetStunEndpointRequestCompleteCallback requestComplete;
    ZetStunEndpointNewConnectionCallback newConnection;
    ZetStunEndpointConnectCompleteCallback connectComplete;
    ZetStunEndpointConnectionClosedCallback connectionClosed;
    ZetStunTransactionMap transactions;
    ZetTimerManager *timerManager;
    void *userData;
    ZetAllocator *allocator;
} ZetStunEndpoint;

// Starts the socket with the endpoint as its receiver.
ZetStunEndpoint *ZetStunEndpointConstruct(
    ZetStunEndpoint *endpoint, ZetTransport *transport, ZetTransportSocket *transportSocket, ZetBool checkCookie,
    const void *password, ZetSizeT passwordLength, ZetStunEndpointMessageReceivedCallback messageReceived,
    ZetStunEndpointNonStunPacketCallback nonStunPacket, ZetStunEndpointRequestCompleteCallback requestComplete,
    ZetStunEndpointNewConnectionCallback newConnection, ZetStunEndpointConnectCompleteCallback connectComplete,
    ZetStunEndpointConnectionClosedCallback connectionClosed, ZetTimerManager *timerManager, void *userData,
    ZetAllocator *allocator);
// Waits for running callbacks; outstanding requests end without completion.
void ZetStunEndpointDestruct(ZetStunEndpoint *endpoint);

// framer: the user's framer for a stream connection, or NULL for the endpoint's
// own STUN framer. status: the transport's CreateConnection status.
ZetStunConnection *ZetStunEndpointOpenConnection(ZetStunEndpoint *endpoint, const ZetTransportAddress *remote,
                                                 ZetStreamFramer *framer, void *userData, int32_t *status);
void ZetStunEndpointCloseConnection(ZetStunEndpoint *endpoint, ZetStunConnection *connection);
// Puts the user's framer (or, for NULL, an own STUN framer) on a stream connection.
ZetBool ZetStunEndpointSetConnectionFramer(ZetStunEndpoint *endpoint, ZetStunConnection *connection,
                                           ZetStreamFramer *framer);

// Non-STUN data (media); false on a connection framed for STUN only.
ZetBool ZetStunConnectionSend(ZetStunEndpoint *endpoint, const void *data, ZetSizeT length,
                              ZetStunConnection *connection);
ZetBool ZetStunConnectionSendMsg(ZetStunEndpoint *endpoint, const ZetSocketBuffer *buffers, ZetSizeT count,
                                 ZetStunConnection *connection);

// The request must carry all its attributes (MESSAGE-INTEGRITY last); a
// response is checked with password when one is given. status: 1 when the
// first transmission failed.
ZetBool ZetStunEndpointSendRequest(ZetStunEndpoint *endpoint, const ZetStunMessage *request,
                                   ZetStunConnection *connection, const void *password, ZetSizeT passwordLength,
                                   void *context, int32_t *status);
// Sends the stored request once more now (uses up one transmission).
ZetBool ZetStunEndpointRetransmitRequest(ZetStunEndpoint *endpoint, const ZetDataBuffer *transactionId);
ZetBool ZetStunEndpointStopRequest(ZetStunEndpoint *endpoint, const ZetDataBuffer *transactionId);
ZetBool ZetStunEndpointStopAllRequests(ZetStunEndpoint *endpoint);
ZetBool ZetStunEndpointSendIndication(ZetStunEndpoint *endpoint, const ZetStunMessage *message,
                                      ZetStunConnection *connection);
// rememberResponse must be false: responses are never stored.
ZetBool ZetStunEndpointSendResponse(ZetStunEndpoint *endpoint, const ZetStunMessage *message,
                                    ZetStunConnection *connection, ZetBool rememberResponse);
