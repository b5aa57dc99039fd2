// RTP fixed headers (RFC 3550) with CSRCs and the header extension, and the
// sender's template header. Parsing copies nothing: the extension and the
// payload become views sharing the received packet's block. No locks; the
// owner of the packet or sender serialises access.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"

#define ZET_RTP_HEADER_FIXED_SIZE 12
#define ZET_RTP_MAX_CSRC_COUNT 15
#define ZET_RTP_EXTENSION_PROFILE_ONE_BYTE ((uint16_t)0xBEDE)

typedef struct ZetRtpHeader {
    uint8_t padding;     // P bit, 0 or 1
    uint8_t extension;   // X bit, 0 or 1
    uint8_t marker;      // M bit, 0 or 1
    uint8_t payloadType; // 0..127
    uint16_t sequenceNumber;
    uint16_t extensionProfile;
    uint32_t timestamp;
    uint32_t ssrc;
    uint32_t csrcCount;          // 0..15
    uint32_t *csrcList;          // block of 15 from the allocator, null until first needed
    ZetDataBuffer extensionData; // the extension's data words, without its 4-byte head
    ZetAllocator *allocator;
    ZetTime time; // monotonic time of construction or parse (arrival of a received packet)
} ZetRtpHeader;

// A sender's starting point: random sequence number (15 bits), timestamp and SSRC.
typedef struct ZetRtpSenderHeader {
    ZetRtpHeader header;
    uint32_t initialTimestamp;
    uint16_t initialSequenceNumber;
} ZetRtpSenderHeader;

// Everything zero, no CSRC block, empty extension, time = now.
ZetRtpHeader *ZetRtpHeaderConstruct(ZetRtpHeader *header, ZetAllocator *allocator);
// Copies every field; the extension shares the source's block. Null when the CSRC block cannot be made.
ZetRtpHeader *ZetRtpHeaderConstructCopy(ZetRtpHeader *dst, const ZetRtpHeader *src);
// As the copy, but the target keeps its allocator and reuses its CSRC block.
ZetRtpHeader *ZetRtpHeaderAssign(ZetRtpHeader *dst, const ZetRtpHeader *src);
void ZetRtpHeaderDestruct(ZetRtpHeader *header);

// ZET_FALSE, header unchanged, when 15 are present or the block cannot be made.
ZetBool ZetRtpHeaderAddCsrc(ZetRtpHeader *header, uint32_t csrc);
// X = 1 with the buffer's bytes zero-padded to a multiple of 4; ZET_FALSE on allocation failure.
ZetBool ZetRtpHeaderSetExtension(ZetRtpHeader *header, uint16_t profile, const ZetDataBuffer *buffer);
ZetSizeT ZetRtpHeaderGetSize(const ZetRtpHeader *header);
// Writes ZetRtpHeaderGetSize bytes at out; returns the position after them.
uint8_t *ZetRtpHeaderWrite(const ZetRtpHeader *header, uint8_t *out);
// Parses a received packet; on success the extension and payload are views
// into its block. A failure leaves the header partly filled.
ZetBool ZetRtpHeaderParse(ZetRtpHeader *header, const ZetDataBuffer *packet, ZetDataBuffer *payload);

// Null when the random source fails.
ZetRtpSenderHeader *ZetRtpSenderHeaderConstruct(ZetRtpSenderHeader *senderHeader, ZetAllocator *allocator);
void ZetRtpSenderHeaderDestruct(ZetRtpSenderHeader *senderHeader);
// SSRC = (value AND mask) OR (random AND NOT mask); a full mask takes value as is.
ZetBool ZetRtpSenderHeaderSetSsrc(ZetRtpSenderHeader *senderHeader, uint32_t value, uint32_t mask);

// 16-bit serial order: a comes before b when (a - b) mod 65536, read as a
// signed 16-bit value, is negative.
inline ZetBool ZetRtpSequenceBefore(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b) < 0; }
