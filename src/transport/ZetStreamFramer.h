// Stream framers cut a stream connection's bytes into packets on receipt and
// frame packets for sending; they do no I/O. They share one interface:
//   ZetPacketStreamFramer: the engine's 8-byte "ZE" frame header (pieces with a
//     last-piece flag and a 32-bit big-endian length);
//   ZetRtpStreamFramer: a 2-byte big-endian length (RTP and STUN over TCP);
//   the STUN framer of the STUN library (Stun/ZetStunStreamFramer.h).
// A packet callback may destruct its framer: the running parse notices and
// returns without touching it again. A framer has no lock; its connection's
// thread uses it.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetLog.h"
#include "Os/ZetString.h"
#include "transport/ZetSocket.h"

struct ZetStreamFramer;

// Called for each piece or packet delivered; data is valid during the call only.
typedef void (*ZetStreamFramerPacketCallback)(struct ZetStreamFramer *framer, const uint8_t *data, ZetSizeT length,
                                              ZetBool complete, uint32_t reserved, void *callbackData);
// The user's send function, normally the connection's SendMsg.
typedef ZetBool (*ZetStreamFramerSendFunction)(struct ZetStreamFramer *framer, const ZetSocketBuffer *buffers,
                                               ZetSizeT count, void *sendData);
typedef ZetBool (*ZetStreamFramerDataReceivedFunction)(struct ZetStreamFramer *framer, void *userData,
                                                       const uint8_t *data, ZetSizeT length, uint32_t reserved,
                                                       ZetStreamFramerPacketCallback callback, void *callbackData);
typedef ZetBool (*ZetStreamFramerSendDataFunction)(struct ZetStreamFramer *framer, void *userData,
                                                   const ZetSocketBuffer *buffers, ZetSizeT count, ZetBool lastPiece,
                                                   ZetStreamFramerSendFunction send, void *sendData);

typedef struct ZetStreamFramer {
    ZetStreamFramerDataReceivedFunction dataReceived;
    ZetStreamFramerSendDataFunction send;
    void *userData; // the framer itself for every framer here
} ZetStreamFramer;

// The largest packet the packet framer accepts from a peer, by default.
#define ZET_PACKET_STREAM_FRAMER_DEFAULT_MAX_PACKET ((uint64_t)16 * 1024 * 1024)

typedef struct ZetPacketStreamFramer {
    ZetStreamFramer baseFramer;
    ZetString receiveBuffer; // received bytes not yet consumed
    uint32_t remaining;      // partial mode: payload bytes of the current piece still to deliver
    ZetBool *destructed;     // flag of the running parse, or null
    ZetBool lastPiece;       // partial mode: the current piece ends its packet
    uint64_t maxPacketSize;  // a longer packet, its headers counted, breaks the stream
    uint64_t packetSoFar;    // header and payload bytes of the unfinished packet seen so far
    uint64_t scanned;        // complete-only mode: the next header to examine, from the store's front
} ZetPacketStreamFramer;

typedef struct ZetRtpStreamFramer {
    ZetStreamFramer baseFramer;
    ZetString sendBuffer; // pieces of a packet being sent in parts
    ZetString receiveBuffer;
    uint32_t pending; // bytes of the current frame still to come; 0: a header is next
    ZetBool *destructed;
} ZetRtpStreamFramer;

ZetStreamFramer *ZetStreamFramerConstruct(ZetStreamFramer *framer, ZetStreamFramerDataReceivedFunction dataReceived,
                                          ZetStreamFramerSendDataFunction send, void *userData);
void ZetStreamFramerDestruct(ZetStreamFramer *framer);
// False when the bytes cannot be kept or the stream is broken (stop using the framer).
ZetBool ZetStreamFramerDataReceived(ZetStreamFramer *framer, const uint8_t *data, ZetSizeT length, uint32_t reserved,
                                    ZetStreamFramerPacketCallback callback, void *callbackData);
ZetBool ZetStreamFramerSend(ZetStreamFramer *framer, const void *data, ZetSizeT length, ZetBool lastPiece,
                            ZetStreamFramerSendFunction send, void *sendData);
ZetBool ZetStreamFramerSendMsg(ZetStreamFramer *framer, const ZetSocketBuffer *buffers, ZetSizeT count,
                               ZetBool lastPiece, ZetStreamFramerSendFunction send, void *sendData);

// completeOnly: deliver whole packets only (else pieces as they arrive).
ZetPacketStreamFramer *ZetPacketStreamFramerConstruct(ZetPacketStreamFramer *framer, ZetBool completeOnly,
                                                      ZetAllocator *allocator);
void ZetPacketStreamFramerDestruct(ZetPacketStreamFramer *framer);

ZetRtpStreamFramer *ZetRtpStreamFramerConstruct(ZetRtpStreamFramer *framer, ZetBool completeOnly,
                                                ZetAllocator *allocator);
void ZetRtpStreamFramerDestruct(ZetRtpStreamFramer *framer);
