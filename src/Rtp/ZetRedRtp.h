// Redundant audio payloads (RFC 2198): a packet keeps its blocks oldest first,
// encodes the last n of them with the newest as the primary, and decodes a
// received payload back into blocks. Each packet belongs to one plug-in; no lock.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetVector.h"

#define ZET_RED_RTP_MAX_BLOCK_SIZE 1024u

typedef struct ZetRedRtpBlock {
    uint8_t payloadType;      // 7 bits on the wire
    uint16_t timestampOffset; // before the packet's timestamp; 14 bits on the wire
    ZetDataBuffer data;       // at most 1024 bytes, shared with whoever built it
    ZetAllocator *allocator;
} ZetRedRtpBlock;

// Null, with a WARNING, for data over 1024 bytes.
ZetRedRtpBlock *ZetRedRtpBlockConstruct(ZetRedRtpBlock *block, uint8_t payloadType, uint16_t timestampOffset,
                                        const ZetDataBuffer *data, ZetAllocator *allocator);
ZetRedRtpBlock *ZetRedRtpBlockConstructDefault(ZetRedRtpBlock *block, ZetAllocator *allocator);
ZetRedRtpBlock *ZetRedRtpBlockConstructCopy(ZetRedRtpBlock *block, ZetRedRtpBlock *src);
ZetRedRtpBlock *ZetRedRtpBlockAssign(ZetRedRtpBlock *block, ZetRedRtpBlock *src);
void ZetRedRtpBlockDestruct(ZetRedRtpBlock *block);
// Same payload type, offset and data bytes.
ZetBool ZetRedRtpBlockEqual(ZetRedRtpBlock *a, ZetRedRtpBlock *b);
// By payload type, then offset, then data bytes.
ZetBool ZetRedRtpBlockLess(ZetRedRtpBlock *a, ZetRedRtpBlock *b);
ZET_ELEMENT_RECORD(ZetRedRtpBlock);
ZET_DECLARE_VECTOR(ZetRedRtpBlock);

typedef struct ZetRedRtpPacket {
    ZetAllocator *allocator;
    ZetVector_ZetRedRtpBlock blocks; // oldest first
    ZetDataBuffer output;            // the last encoding; its storage is reused when large enough
} ZetRedRtpPacket;

ZetRedRtpPacket *ZetRedRtpPacketConstruct(ZetRedRtpPacket *packet, ZetAllocator *allocator);
void ZetRedRtpPacketDestruct(ZetRedRtpPacket *packet);
// Copies the allocator and the blocks (sharing their data).
ZetRedRtpPacket *ZetRedRtpPacketAssign(ZetRedRtpPacket *dst, const ZetRedRtpPacket *src);
void ZetRedRtpPacketClear(ZetRedRtpPacket *packet);
ZetBool ZetRedRtpPacketAddBlock(ZetRedRtpPacket *packet, uint8_t payloadType, uint16_t timestampOffset,
                                const ZetDataBuffer *data);

// Encodes the last n blocks (all when n exceeds the count) into the packet's
// output and returns it; null when a block does not fit the format or memory fails.
ZetDataBuffer *ZetRedRtpEncodeToBuf(ZetRedRtpPacket *packet, ZetSizeT n);
// Appends the payload's blocks, copying their bytes; ZET_FALSE for a malformed
// payload (the blocks appended before the fault stay).
ZetBool ZetRedRtpDecodeFromBuf(ZetRedRtpPacket *packet, const ZetDataBuffer *payload);
