// A remote entity: one peer URI of a protocol stack. It numbers this side's
// requests, batches outgoing contents into one pending packet (sent when full,
// on overflow or when the aggregation timer fires), owns the connections to the
// peer or its tunnel, and keeps the peer's transactions in a transaction manager.
// Lock order: the stack's lock, then the remote's, then a transaction's; the
// reference count changes only under the stack's lock (see ZetProtocolStack.h).
#pragma once

#include "ProtocolStack/ZetStackConnection.h"
#include "ProtocolStack/ZetTransactionManager.h"
#include "transport/ZetTransportAddress.h"

struct ZetProtocolStack;
struct ZetRemoteTunnelPlugIn;
typedef const struct ZetRemoteTunnelPlugIn *ZetRemoteTunnel;

// A tunnel: an object that begins with a pointer to this table. Send takes the
// transactions of the packet, each with a reference, and one stack-level
// reference of the remote entity when it succeeds; it reports the outcome later
// through ZetRemoteEntityNotifyTransactionsSent, which gives both back.
typedef struct ZetRemoteTunnelPlugIn {
    ZetBool (*send)(ZetRemoteTunnel *tunnel, const char *text, ZetSizeT length, ZetVector<ZetTransactionPtr> *sent);
    void (*destroy)(ZetRemoteTunnel *tunnel);
} ZetRemoteTunnelPlugIn;

// What AddTransaction did with a content.
typedef enum ZetRemoteEntityAddResult : uint32_t {
    ZET_REMOTE_ADD_FAILED = 0,
    ZET_REMOTE_ADD_SENT = 1,
    ZET_REMOTE_ADD_QUEUED = 2,
    ZET_REMOTE_ADD_QUEUED_AFTER_FLUSH = 3, // the previous packet went out first
    ZET_REMOTE_ADD_WAITING_CONNECTION = 4,
} ZetRemoteEntityAddResult;

typedef struct ZetRemoteEntity {
    ZetMutex lock;
    ZetString remoteUri;
    ZetString localUri; // the srcUri of outgoing packets
    ZetVector<ZetTransactionPtr> waiting;      // for the connection
    ZetVector<ZetTransactionPtr> packetList;   // in the pending packet
    ZetVector<ZetTransactionPtr> sent;         // sent, to be notified
    ZetVector<ZetTransactionPtr> failed;       // failed, to be notified
    ZetVector<ZetTransactionPtr> tunnelList;   // of the pending packet, referenced for the tunnel
    ZetVector<ZetTransactionPtr> tunnelRelease; // references to drop after a failed tunnel send
    ZetString packetText; // header, then the contents appended so far
    ZetString trailer;
    uint32_t headerLength;
    ZetString scratch;
    ZetProtocolStackTransportConfig config;
    ZetTransactionManager manager;
    ZetBool hasAddress;
    ZetTransportAddress address;
    int32_t references; // under the stack's lock
    ZetBool stopped;
    ZetTimer *timer; // the aggregation timer; null when no packet waits for it
    ZetTransactionId nextId;
    ZetTransport *transport;              // null in tunnel mode
    ZetTransportSocket *listeningSocket;  // null in tunnel mode
    ZetStackConnection *outbound;
    ZetStackConnection *inbound;
    ZetRemoteTunnel *tunnel; // null unless in tunnel mode
    ZetString localName;     // the listener's URI or the tunnel's name
    struct ZetProtocolStack *stack;
} ZetRemoteEntity;

// With one reference for the creator; null, holding nothing, on failure.
ZetRemoteEntity *ZetRemoteEntityConstruct(ZetRemoteEntity *r, const char *remoteUri, const char *localName,
                                          const ZetProtocolStackTransportConfig *config, ZetTransport *transport,
                                          ZetTransportSocket *listeningSocket, const ZetTransportAddress *address,
                                          struct ZetProtocolStack *stack);
void ZetRemoteEntityDestruct(ZetRemoteEntity *r);
// Sends what is pending, drops the connections and finishes every transaction
// (clients hear null); returns once none is left running.
void ZetRemoteEntityStop_(ZetRemoteEntity *r);
// Called under the stack's lock; RemoveReference_ is true when the count reached 0.
void ZetRemoteEntityAddReference_(ZetRemoteEntity *r);
ZetBool ZetRemoteEntityRemoveReference_(ZetRemoteEntity *r);

// A request document: the returned transaction carries no reference of the
// caller's; the callback reports the outcome exactly once. Null when refused.
ZetTransaction *ZetRemoteEntitySendRequest(ZetRemoteEntity *r, ZetRequest *request,
                                           ZetTransactionResponseCallback callback, void *userData);
// Answers a request handed to the stack's request handler (null: no response)
// and gives back the reference that came with it.
ZetBool ZetRemoteEntitySendResponse(ZetRemoteEntity *r, ZetTransaction *t, ZetResponse *response);
void ZetRemoteEntityProcessPacket(ZetRemoteEntity *r, const ZetPacket *packet);

ZetBool ZetRemoteEntitySendTransaction(ZetTransaction *t, ZetRemoteEntity *r);
void ZetRemoteEntitySendAck(ZetRemoteEntity *r, ZetTransactionId id);
void ZetRemoteEntityNotifySendResults(ZetRemoteEntity *r);
void ZetRemoteEntityOnConnectComplete(ZetRemoteEntity *r, ZetBool success);
void ZetRemoteEntitySetTunnel(ZetRemoteEntity *r, ZetRemoteTunnel *tunnel);
// The tunnel's report for a packet it took (see ZetRemoteTunnelPlugIn).
void ZetRemoteEntityNotifyTransactionsSent(ZetRemoteEntity *r, ZetBool success, ZetVector<ZetTransactionPtr> *sent);
void ZetRemoteEntityAppendToLocalUri(ZetRemoteEntity *r, const char *text);
// Takes a copy when the remote has no address yet.
void ZetRemoteEntitySetAddress(ZetRemoteEntity *r, const ZetTransportAddress *address);
// Same socket address as the remote's; true when the remote has none.
ZetBool ZetRemoteEntityIsFromAddress(ZetRemoteEntity *r, const ZetTransportAddress *address);
// Returns the previous inbound connection for the caller to destruct.
ZetStackConnection *ZetRemoteEntitySetInboundConnection(ZetRemoteEntity *r, ZetStackConnection *c);
// The inbound connection, when it is still connected.
ZetBool ZetRemoteEntityHasLiveInbound(ZetRemoteEntity *r);
// False when neither connection member holds it (someone else took it).
ZetBool ZetRemoteEntityDetachConnection(ZetRemoteEntity *r, ZetStackConnection *c);
void ZetRemoteEntityLogStatistics(ZetRemoteEntity *r);
// The statistics record as logged (exact text, without the log's decoration).
ZetBool ZetRemoteEntityFormatStatistics(ZetRemoteEntity *r, ZetString *out);
