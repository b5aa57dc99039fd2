// Uneven-level-protection FEC (RFC 5109, level 0): the FEC packet record with
// its payload format, the XOR kernels and the sender that groups outgoing media
// packets. A FEC packet holds the XOR of the protected images (header from byte
// 12 on, then payload) of up to 48 packets; FEC packets travel as shared pointers.
#pragma once

#include "Os/ZetDataBuffer.h"
#include "Os/ZetSharedPtr.h"
#include "Rtp/ZetRtpHeader.h"

// Sequence numbers one FEC packet may span.
#define ZET_ULP_FEC_MAX_SPAN 48u

typedef struct ZetUlpFecPacket {
    uint16_t snBase;
    uint64_t mask; // bit 47 - i: SN base + i protected (receiver: not yet subtracted); bits 63..48 stay 0
    uint8_t pRecovery;
    uint8_t xRecovery;
    uint8_t ccRecovery;
    uint8_t mRecovery;
    uint8_t ptRecovery;
    uint32_t tsRecovery;
    uint16_t lengthRecovery;
    ZetDataBuffer data;      // XOR of the zero-padded protected images; its length is the protection length
    ZetAllocator *allocator; // grows the data; null for a parsed packet, which never grows
} ZetUlpFecPacket;

// Outgoing stream: the open FEC packet (empty pointer when none) and the allocator for new ones.
typedef struct ZetUlpFecSender {
    ZetSharedPtr open;
    ZetAllocator *allocator;
} ZetUlpFecSender;

// XOR kernels: destination[i] ^= source[i] for i < count. ZetUlpFecXor runs the
// one ZetUlpFecXorInitialize chose (SSE2 blocks when the processor has them).
ZetBool ZetUlpFecXorInitialize(void);
void ZetUlpFecXor(uint8_t *destination, const uint8_t *source, ZetSizeT count);
void ZetUlpFecXorBytes(uint8_t *destination, const uint8_t *source, ZetSizeT count);
void ZetUlpFecXorBytesSse2(uint8_t *destination, const uint8_t *source, ZetSizeT count);

// Header size - 12 + payload length.
ZetSizeT ZetUlpFecGetProtectedLength(const ZetDataBuffer *payload, const ZetRtpHeader *header);

ZetUlpFecPacket *ZetUlpFecPacketConstruct(ZetUlpFecPacket *packet, ZetAllocator *allocator);
void ZetUlpFecPacketDestruct(ZetUlpFecPacket *packet);
// Reads an FEC payload; the data is a view sharing the payload's block, which
// the receiver later XORs in place. Null on a short or truncated payload.
ZetUlpFecPacket *ZetUlpFecPacketConstructFromPayload(ZetUlpFecPacket *packet, const ZetDataBuffer *payload);
// Wraps a packet allocated from the allocator; the deleter destructs and frees it.
// Null when the count block cannot be allocated (the packet is then left alone).
ZetSharedPtr *ZetUlpFecPacketSharedPtrConstruct(ZetSharedPtr *sp, ZetUlpFecPacket *packet, ZetAllocator *allocator);

// 14 (short mask) or 18 (long mask) + data length.
ZetSizeT ZetUlpFecPacketGetSize(const ZetUlpFecPacket *packet);
// Writes the payload from byte 0 of out; ZET_FALSE when the data passes 65535 bytes or out cannot grow.
ZetBool ZetUlpFecPacketWrite(const ZetUlpFecPacket *packet, ZetDataBuffer *out, ZetAllocator *allocator);

ZetBool ZetUlpFecPacketProtects(const ZetUlpFecPacket *packet, uint16_t sequenceNumber);
// Exactly one mask bit set.
ZetBool ZetUlpFecPacketIsRecoverable(const ZetUlpFecPacket *packet);
// SN base plus the smallest / largest set offset; SN base for an empty mask.
uint16_t ZetUlpFecPacketGetFirstSeq(const ZetUlpFecPacket *packet);
uint16_t ZetUlpFecPacketGetLastSeq(const ZetUlpFecPacket *packet);

// Sender side: not yet protected and the span stays within 48 numbers.
ZetBool ZetUlpFecPacketCanAddMediaPacket(const ZetUlpFecPacket *packet, uint16_t sequenceNumber);
// ZET_FALSE, nothing changed, when refused or the data cannot grow.
ZetBool ZetUlpFecPacketAddMediaPacket(ZetUlpFecPacket *packet, const ZetRtpHeader *header,
                                      const ZetDataBuffer *payload);
// Receiver side: takes a received packet out; ZET_FALSE, nothing changed, unless it is still in the mask.
ZetBool ZetUlpFecPacketSubtractMediaPacket(ZetUlpFecPacket *packet, const ZetRtpHeader *header,
                                           const ZetDataBuffer *payload);
// Replaces a protected packet's header by one of the same number and size; ZET_FALSE, nothing changed, otherwise.
ZetBool ZetUlpFecPacketUpdateMediaHeader(ZetUlpFecPacket *packet, const ZetRtpHeader *oldHeader,
                                         const ZetRtpHeader *newHeader);
// Rebuilds the one packet left in the mask into a header the caller constructed
// and a payload that views the FEC data. ZET_FALSE when it cannot.
ZetBool ZetUlpFecPacketRecoverMediaPacket(const ZetUlpFecPacket *packet, uint32_t ssrc, ZetRtpHeader *header,
                                          ZetDataBuffer *payload);

ZetUlpFecSender *ZetUlpFecSenderConstruct(ZetUlpFecSender *sender, ZetAllocator *allocator);
// Releases the open FEC packet without handing it out.
void ZetUlpFecSenderDestruct(ZetUlpFecSender *sender);
// Protects one outgoing packet (in increasing sequence order). Closed FEC
// packets go to completed in closing order; protecting (may be null) gets the
// packet's FEC packet. ZET_FALSE on any failure; the open packet stays open.
ZetBool ZetUlpFecSenderAddMediaPacket(ZetUlpFecSender *sender, const ZetRtpHeader *header, const ZetDataBuffer *payload,
                                      ZetBool close, ZetList_ZetSharedPtr *protecting, ZetList_ZetSharedPtr *completed);
