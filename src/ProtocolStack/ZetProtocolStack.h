// The protocol stack: transports with their configurations, listening sockets,
// tunnels, one remote entity per peer URI, the receiver of every listening
// socket, and a "DeleteRemotes" thread that stops and destructs remote entities
// once their last reference goes, so none is destroyed inside its own callback.
// Lock order: the stack's lock before a remote entity's, never the other way.
#pragma once

#include "Os/ZetCondition.h"
#include "Os/ZetStringContainers.h"
#include "Os/ZetThread.h"
#include "ProtocolStack/ZetRemoteEntity.h"

struct ZetProtocolStack;

typedef enum ZetProtocolStackState : int32_t {
    ZET_PROTOCOL_STACK_STARTED = 0,
    ZET_PROTOCOL_STACK_STOPPED = 2,
} ZetProtocolStackState;

// Makes the tunnel object of a new tunnel remote.
typedef ZetRemoteTunnel *(*ZetProtocolStackTunnelFactory)(ZetRemoteEntity *remote, void *tunnelContext,
                                                          ZetAllocator *allocator);
// A received request; the handler owns the transaction's reference and answers
// with ZetRemoteEntitySendResponse.
typedef ZetBool (*ZetProtocolStackRequestHandler)(struct ZetProtocolStack *stack, ZetRemoteEntity *remote,
                                                  ZetTransaction *t, const ZetRequest *request, void *userData);

typedef struct ZetProtocolStackTransportRecord {
    ZetTransport *transport;
    ZetProtocolStackTransportConfig config;
} ZetProtocolStackTransportRecord;
ZET_ELEMENT_PLAIN(ZetProtocolStackTransportRecord);

typedef struct ZetProtocolStackListener {
    ZetString localUri;
    ZetProtocolStackTransportRecord transport;
    ZetTransportSocket *socket;
} ZetProtocolStackListener;

typedef struct ZetProtocolStackTunnel {
    ZetString name;
    ZetProtocolStackTransportConfig config;
    ZetProtocolStackTunnelFactory factory;
} ZetProtocolStackTunnel;

// The receiver given to every listening socket (first member: the table).
typedef struct ZetProtocolStackReceiver {
    ZetTransportReceiver table;
    struct ZetProtocolStack *stack;
} ZetProtocolStackReceiver;

typedef struct ZetProtocolStack {
    ZetMutex lock;
    ZetProtocolStackState state;
    ZetVector<ZetProtocolStackTransportRecord> transports;
    ZetVector<ZetProtocolStackListener *> listeners;
    ZetVector<ZetProtocolStackTunnel *> tunnels;
    ZetUnordered_ZetString__ZetVoidPtr remotes;
    ZetVector<ZetStackConnection *> newConnections; // accepted, not yet bound; oldest first
    ZetProtocolStackReceiver receiver;
    // The deletion queue: unbounded, so a thread dropping a reference never waits.
    ZetSemaphoreMutex deletionMutex;
    ZetCondition deletionReady;
    ZetVector<ZetRemoteEntity *> deletions;
    ZetBool deletionStopped;
    ZetThread deletionThread;
    // Transport callbacks running in the stack (under deletionMutex): the
    // destruct waits for them, as they may still free connections and drop
    // references to remotes.
    uint32_t callbacksRunning;
    ZetCondition callbacksDone;
    ZetTimerManager *timerManager;
    ZetAllocator transactionPool;
    ZetAllocator nodePool;
    ZetAllocator timerPool;
    ZetAllocator *allocator;
    ZetProtocolStackRequestHandler requestHandler;
    void *userData;
    uint32_t maxDocumentSize; // bytes of one received document on a stream connection
    // A received packet whose sender has no remote yet makes one only within these.
    uint32_t maxRemotes;           // remotes in all
    uint32_t maxRemotesPerAddress; // remotes at one source address
    uint32_t droppedPackets;       // for want of a remote since the last warning
    ZetTime lastDropWarning;       // 0: none yet
} ZetProtocolStack;

enum : uint32_t {
    ZET_PROTOCOL_STACK_DEFAULT_MAX_REMOTES = 4096,
    ZET_PROTOCOL_STACK_DEFAULT_MAX_REMOTES_PER_ADDRESS = 16,
};

// The reference header of the signalling objects owners build on a stack.
typedef struct ZetProtocolRef {
    int32_t references; // changed atomically
    void (*destroy)(struct ZetProtocolRef *ref);
} ZetProtocolRef;

// Module: counted; brings up the base, transport and XML modules and the log categories.
ZetBool ZetProtocolStackInitialize(void);
void ZetProtocolStackUninitialize(void);

ZetProtocolStack *ZetProtocolStackConstruct(ZetProtocolStack *stack, ZetTimerManager *timerManager, void *userData,
                                            ZetAllocator *allocator);
// Owners release every remote entity first; one still referenced is a programming error.
void ZetProtocolStackDestruct(ZetProtocolStack *stack);
void ZetProtocolStackSetRequestHandler(ZetProtocolStack *stack, ZetProtocolStackRequestHandler handler);
// A received document larger than this resets its stream connection (1 MiB unless set).
void ZetProtocolStackSetMaxDocumentSize(ZetProtocolStack *stack, uint32_t bytes);

void ZetProtocolStackSetRemoteLimits(ZetProtocolStack *stack, uint32_t total, uint32_t perAddress);

// Only while stopped.
ZetBool ZetProtocolStackAddTransport(ZetProtocolStack *stack, ZetTransport *transport,
                                     const ZetProtocolStackTransportConfig *config);
ZetTransportSocket *ZetProtocolStackAddListener(ZetProtocolStack *stack, const char *localUri, ZetTransport *transport,
                                                const ZetTransportAddress *localAddress);
ZetBool ZetProtocolStackAddTunnel(ZetProtocolStack *stack, const char *name,
                                  const ZetProtocolStackTransportConfig *config, ZetProtocolStackTunnelFactory factory);
ZetBool ZetProtocolStackStart(ZetProtocolStack *stack);
void ZetProtocolStackStop(ZetProtocolStack *stack);

// Each returns the remote with one reference of the caller's, or null.
ZetRemoteEntity *ZetProtocolStackGetRemoteByUri(ZetProtocolStack *stack, const char *remoteUri, ZetTransport *transport,
                                                const ZetTransportAddress *address);
ZetRemoteEntity *ZetProtocolStackGetRemoteByTunnel(ZetProtocolStack *stack, const char *remoteUri,
                                                   void *tunnelContext);
ZetRemoteEntity *ZetProtocolStackGetRemote(ZetProtocolStack *stack, const char *remoteUri);
void ZetProtocolStackProcessPacketFromTunnel(ZetProtocolStack *stack, const char *text, ZetSizeT length,
                                             void *tunnelContext);
void ZetRemoteEntityAddReference(ZetRemoteEntity *remote);
// The last reference hands the remote to the deletion thread.
void ZetRemoteEntityRemoveReference(ZetRemoteEntity *remote);
void ZetProtocolStackLogStatistics(ZetProtocolStack *stack);

// Count 1. Add and remove are atomic; the last remove calls destroy.
ZetProtocolRef *ZetProtocolRefConstruct(ZetProtocolRef *ref, void (*destroy)(ZetProtocolRef *ref));
void ZetProtocolRefAddReference(ZetProtocolRef *ref);
void ZetProtocolRefRemoveReference(ZetProtocolRef *ref);

// Receiver: a datagram from a listening socket.
void ZetProtocolStackProcessPacket(ZetTransportReceiver *receiver, ZetTransportSocket *socket, const uint8_t *data,
                                   ZetSizeT length, ZetTransport *transport, const ZetTransportAddress *source,
                                   const ZetSocketListenerPacketInfo *packetInfo);

// Internal: for the remote entities and stack connections of this stack.
// Logs a packet or document text at the level in the category, secrets masked.
void ZetProtocolStackTrace(ZetLogLevel level, ZetLogCategory category, const char *text, ZetSizeT length);
// The packet handler of every stack connection: binds it to its remote entity.
void ZetProtocolStackConnectionPacket(ZetStackConnection *c, const ZetPacket *packet, void *stack);
