// A stack connection: one transport connection of a stream transport, its packet
// framer (pieces delivered as they arrive) and a streaming binder for the packet
// documents. One framed message holds one packet; a syntax error skips the rest
// of its message only. Documents are bounded in size.
#pragma once

#include "ZetPacket.h"
#include "transport/ZetStreamFramer.h"
#include "transport/ZetTransport.h"
#include "xml/ZetXsdParser.h"

struct ZetProtocolStack;
struct ZetRemoteEntity;
struct ZetStackConnection;

// The packet version of this system.
int32_t ZetPacketGetVersion(void);
ZetBool ZetPacketIsVersionCompatible(const ZetPacket *packet);

typedef enum ZetStackConnectionBinding : uint32_t {
    ZET_STACK_CONNECTION_NEW = 0,      // accepted, not yet bound to a remote entity
    ZET_STACK_CONNECTION_BOUND = 1,
    ZET_STACK_CONNECTION_DETACHED = 2, // its remote entity is going, or the stack stops
    ZET_STACK_CONNECTION_CLOSING = 3,
} ZetStackConnectionBinding;

// Receives each packet, valid during the call only; the stack finds the remote entity.
typedef void (*ZetStackConnectionPacketHandler)(struct ZetStackConnection *connection, const ZetPacket *packet,
                                                void *userData);

typedef struct ZetStackConnection {
    ZetXsdParser binder;
    ZetPacketStreamFramer framer;
    ZetBool syntaxError; // the rest of the current framed message is skipped
    ZetStackConnectionBinding binding;
    ZetTime creation; // monotonic; accepted connections
    struct ZetRemoteEntity *remote;
    struct ZetProtocolStack *stack;
    ZetTransport *transport;
    ZetTransportSocket *listeningSocket;
    ZetTransportConnection *connection;
    ZetStackConnectionPacketHandler packetHandler; // null: packets are dropped
    void *packetHandlerData;
    uint32_t maxDocumentSize; // bytes of one framed message
    ZetSizeT documentBytes;   // of the current framed message so far
    ZetBool oversized;        // the current message passed the limit: the stream is refused
} ZetStackConnection;

// The received-document bound unless the stack sets another.
#define ZET_STACK_CONNECTION_MAX_DOCUMENT_SIZE (1024u * 1024u)

// Asks the socket for a connection to the remote address, with this record as its
// receiver context; *initialState is 1 connected or 2 connecting. Null, holding
// nothing, when the socket gives none ("Could not create connection to %s" with remoteUri).
ZetStackConnection *ZetStackConnectionConstructOutbound(ZetStackConnection *c, struct ZetProtocolStack *stack,
                                                        ZetTransport *transport, ZetTransportSocket *listeningSocket,
                                                        struct ZetRemoteEntity *remote, const char *remoteUri,
                                                        const struct ZetTransportAddress *remoteAddress,
                                                        int32_t *initialState, ZetAllocator *allocator);
ZetStackConnection *ZetStackConnectionConstructInbound(ZetStackConnection *c, struct ZetProtocolStack *stack,
                                                       ZetTransport *transport, ZetTransportSocket *listeningSocket,
                                                       ZetTransportConnection *connection, ZetAllocator *allocator);
// Destroys the transport connection through its socket, then the framer and binder.
void ZetStackConnectionDestruct(ZetStackConnection *c);
void ZetStackConnectionSetPacketHandler(ZetStackConnection *c, ZetStackConnectionPacketHandler handler,
                                        void *userData);

void ZetStackConnectionSetMaxDocumentSize(ZetStackConnection *c, uint32_t bytes);

// One packet text, framed unless the transport delivers whole messages.
ZetBool ZetStackConnectionSend(ZetStackConnection *c, const char *text, ZetSizeT length);
// Received bytes; ZET_FALSE when the framer refuses the stream or a document
// passes the size bound (the owner then resets the connection).
ZetBool ZetStackConnectionProcessData(ZetStackConnection *c, const uint8_t *data, ZetSizeT length, ZetBool complete);
// One piece of one framed message.
void ZetStackConnectionParseFramed(const uint8_t *data, ZetSizeT length, ZetBool complete, ZetStackConnection *c);
