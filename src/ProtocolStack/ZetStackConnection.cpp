// Stack connections. Received packet text is not traced here: the trace waits
// for the redaction of secrets, so only the piece's completeness is logged.
#include "ProtocolStack/ZetStackConnection.h"

#include "Os/ZetTime.h"
#include "ProtocolStack/ZetProtocolStackLog.h"

namespace {

// The version this system speaks, given out by ZetPacketGetVersion and demanded exactly by
// ZetPacketIsVersionCompatible.
constexpr int32_t kPacketVersion = 2;

// The binder calls this from inside ZetXsdParserParse, so the handler runs while
// ZetStackConnectionParseFramed is still using the connection. A handler must therefore not
// destroy the connection, and must copy whatever it needs from the packet. With no handler set the
// packet is dropped and parsing goes on.
ZetBool PacketReceived(ZetXsdParser *, void *root, void *userData) {
    auto *c = static_cast<ZetStackConnection *>(userData);
    if (c->packetHandler != nullptr)
        c->packetHandler(c, static_cast<const ZetPacket *>(root), c->packetHandlerData);
    return ZET_TRUE;
}

void PieceReceived(ZetStreamFramer *, const uint8_t *data, ZetSizeT length, ZetBool complete, uint32_t,
                   void *callbackData) {
    ZetStackConnectionParseFramed(data, length, complete, static_cast<ZetStackConnection *>(callbackData));
}

// Here sendData is the transport connection itself, unlike the other callbacks, whose user data is
// the stack connection.
ZetBool SendFrame(ZetStreamFramer *, const ZetSocketBuffer *buffers, ZetSizeT count, void *sendData) {
    return ZetTransportConnectionSendMsg(static_cast<ZetTransportConnection *>(sendData), buffers, count);
}

// Binder and framer; false, holding nothing, when either cannot be built.
bool ConstructParts(ZetStackConnection *c, ZetProtocolStack *stack, ZetTransport *transport,
                    ZetTransportSocket *listeningSocket, ZetAllocator *allocator) {
    if (ZetXsdParserConstruct(&c->binder, ZetPacketGetSchema(), allocator) == nullptr)
        return false;
    // The binder already exists at this point, so a framer failure has to undo it for the caller
    // to be left holding nothing.
    if (ZetPacketStreamFramerConstruct(&c->framer, ZET_FALSE, allocator) == nullptr) {
        ZetXsdParserDestruct(&c->binder);
        return false;
    }
    // The callback is registered with the record's own address, so the record must stay where it
    // is until it is destructed.
    ZetXsdParserSetDocumentCallback(&c->binder, PacketReceived, c);
    c->syntaxError = ZET_FALSE;
    // Zero stays in place for outbound connections; only the inbound constructor stamps a time.
    // The binding is not set here either, so each constructor has to set it.
    c->creation = 0;
    c->remote = nullptr;
    c->stack = stack;
    c->transport = transport;
    c->listeningSocket = listeningSocket;
    c->connection = nullptr;
    c->packetHandler = nullptr;
    c->packetHandlerData = nullptr;
    c->maxDocumentSize = ZET_STACK_CONNECTION_MAX_DOCUMENT_SIZE;
    c->documentBytes = 0;
    c->oversized = ZET_FALSE;
    return true;
}

void DestructParts(ZetStackConnection *c) {
    ZetPacketStreamFramerDestruct(&c->framer);
    ZetXsdParserDestruct(&c->binder);
}

} // namespace

int32_t ZetPacketGetVersion(void) {
    return kPacketVersion;
}

// Only an equal version passes: with version 2 here, packets of version 1 and version 3 are both
// incompatible.
ZetBool ZetPacketIsVersionCompatible(const ZetPacket *packet) {
    return packet->version == kPacketVersion ? ZET_TRUE : ZET_FALSE;
}

ZetStackConnection *ZetStackConnectionConstructOutbound(ZetStackConnection *c, ZetProtocolStack *stack,
                                                        ZetTransport *transport, ZetTransportSocket *listeningSocket,
                                                        ZetRemoteEntity *remote, const char *remoteUri,
                                                        const ZetTransportAddress *remoteAddress,
                                                        int32_t *initialState, ZetAllocator *allocator) {
    if (!ConstructParts(c, stack, transport, listeningSocket, allocator))
        return nullptr;
    // Binding and remote entity are filled in before the socket is handed this record as its
    // context, so they are already valid if it is used from there.
    c->binding = ZET_STACK_CONNECTION_BOUND;
    c->remote = remote;
    c->connection = ZetTransportSocketCreateConnection(listeningSocket, remoteAddress, c, initialState);
    if (c->connection == nullptr) {
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Could not create connection to %s",
                      remoteUri != nullptr ? remoteUri : "");
        // There is no transport connection to destroy yet, so only the parts are released. The
        // caller must not call ZetStackConnectionDestruct after a null result, as that would
        // destruct them a second time.
        DestructParts(c);
        return nullptr;
    }
    return c;
}

// On success the record takes over the accepted connection and ZetStackConnectionDestruct destroys
// it. On a null result the connection has not been touched and remains the caller's to dispose of.
ZetStackConnection *ZetStackConnectionConstructInbound(ZetStackConnection *c, ZetProtocolStack *stack,
                                                       ZetTransport *transport, ZetTransportSocket *listeningSocket,
                                                       ZetTransportConnection *connection, ZetAllocator *allocator) {
    if (!ConstructParts(c, stack, transport, listeningSocket, allocator))
        return nullptr;
    c->binding = ZET_STACK_CONNECTION_NEW;
    c->connection = connection;
    c->creation = ZetTimeGetCurrentMonotonicTime();
    return c;
}

void ZetStackConnectionDestruct(ZetStackConnection *c) {
    // The transport connection goes first, because received data is fed through the framer and
    // binder, which must outlive it.
    if (c->connection != nullptr)
        (*c->listeningSocket)->destroyConnection(c->listeningSocket, c->connection);
    c->connection = nullptr;
    DestructParts(c);
}

// The two fields are written without a lock, so this must not run while data is being processed.
// Packets that complete before a handler is set are lost, not kept for it.
void ZetStackConnectionSetPacketHandler(ZetStackConnection *c, ZetStackConnectionPacketHandler handler,
                                        void *userData) {
    c->packetHandler = handler;
    c->packetHandlerData = userData;
}

// The new bound applies from the next piece, including to a message already under way. It does not
// revive a connection that is already marked oversized. A bound of 0 refuses the first piece that
// carries any bytes.
void ZetStackConnectionSetMaxDocumentSize(ZetStackConnection *c, uint32_t bytes) {
    c->maxDocumentSize = bytes;
}

ZetBool ZetStackConnectionSend(ZetStackConnection *c, const char *text, ZetSizeT length) {
    // A packet transport keeps message boundaries by itself, so the text goes out bare; otherwise
    // the framer must add them through SendFrame.
    if ((*c->transport)->packet)
        return ZetTransportConnectionSend(c->connection, text, length);
    const ZetSocketBuffer buffer{text, length};
    ZetStreamFramer *framer = &c->framer.baseFramer;
    return framer->send(framer, framer->userData, &buffer, 1, ZET_TRUE, SendFrame, c->connection);
}

// `complete` matters only for a packet transport; on a stream the framer finds the message ends
// itself and reports them to PieceReceived. A syntax error does not make the result ZET_FALSE, so
// the connection survives a malformed packet.
ZetBool ZetStackConnectionProcessData(ZetStackConnection *c, const uint8_t *data, ZetSizeT length, ZetBool complete) {
    if ((*c->transport)->packet) {
        ZetStackConnectionParseFramed(data, length, complete, c);
        return c->oversized ? ZET_FALSE : ZET_TRUE;
    }
    ZetStreamFramer *framer = &c->framer.baseFramer;
    const ZetBool ok = framer->dataReceived(framer, framer->userData, data, length, 0, PieceReceived, c);
    // PieceReceived returns nothing to the framer, so an exceeded bound shows only in the flag and
    // has to be checked afterwards.
    return ok && !c->oversized ? ZET_TRUE : ZET_FALSE;
}

void ZetStackConnectionParseFramed(const uint8_t *data, ZetSizeT length, ZetBool complete, ZetStackConnection *c) {
    ZET_LOG_RECEIVED(ZetProtocolStackLogCategory(), "Received data (Packet %s)", complete ? "complete" : "incomplete");
    // Nothing clears this flag once it is set, so every later piece is ignored and
    // ZetStackConnectionProcessData keeps returning ZET_FALSE.
    if (c->oversized)
        return;
    // Bytes are counted before parsing, and also while the rest of a faulty message is skipped.
    // With the default bound of 1,048,576, pieces of 1,000,000 and 48,576 bytes just fit; one byte
    // more and the piece that brings it never reaches the binder.
    c->documentBytes += length;
    if (c->documentBytes > c->maxDocumentSize) {
        // A peer must not make the binder hold an unbounded document.
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Received document exceeds %u bytes. Resetting connection.",
                      c->maxDocumentSize);
        c->oversized = ZET_TRUE;
        return;
    }
    if (!c->syntaxError) {
        ZetXmlCharSource source;
        // The end mark tells the parser whether to expect more input for this document or to treat
        // the end of the piece as the end of the text.
        ZetXmlCharSourceConstructBuffer(&source, data, length, complete ? ZET_XML_READ_END : ZET_XML_READ_MORE_LATER);
        if (!ZetXsdParserParse(&c->binder, &source)) {
            c->syntaxError = ZET_TRUE;
            const ZetString *error = ZetXsdParserGetErrorString(&c->binder);
            ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Syntax Error: Line %u, Column %u. %s", c->binder.tokenizer.line,
                          c->binder.tokenizer.column, error != nullptr ? ZetStringCStr(error) : "");
        }
    }
    // This runs even when the final piece was itself the faulty one, so a bad message sent in one
    // piece costs only itself and the next message starts with a fresh count.
    if (complete) {
        c->syntaxError = ZET_FALSE;
        c->documentBytes = 0;
    }
}
