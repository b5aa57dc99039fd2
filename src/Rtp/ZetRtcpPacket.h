// RTCP compound packets (RFC 3550, with RFC 4585 feedback): a compound is a
// vector of subpacket records, each driven through the row of eight operations
// of its class, found in constant class tables by packet type, FMT and
// application-feedback kind; values without a class are carried byte for byte.
// Parsing reuses the records in place, so same-shaped datagrams allocate
// nothing. No locks: the caller serialises access to a compound.
#pragma once

#include "Os/ZetString.h"
#include "Os/ZetStringContainers.h"
#include "Os/ZetVector.h"

#define ZET_RTCP_TYPE_SR 200u
#define ZET_RTCP_TYPE_RR 201u
#define ZET_RTCP_TYPE_SDES 202u
#define ZET_RTCP_TYPE_BYE 203u
#define ZET_RTCP_TYPE_APP 204u
#define ZET_RTCP_TYPE_RTPFB 205u
#define ZET_RTCP_TYPE_PSFB 206u
#define ZET_RTCP_PSFB_FMT_AFB 15u
#define ZET_RTCP_MAX_COUNT 31u // the 5-bit count field

typedef enum ZetRtcpSdesItemType {
    ZET_RTCP_SDES_CNAME = 1,
    ZET_RTCP_SDES_NAME = 2,
    ZET_RTCP_SDES_EMAIL = 3,
    ZET_RTCP_SDES_PHONE = 4,
    ZET_RTCP_SDES_LOC = 5,
    ZET_RTCP_SDES_TOOL = 6,
    ZET_RTCP_SDES_NOTE = 7,
    ZET_RTCP_SDES_PRIV = 8,
} ZetRtcpSdesItemType;

typedef struct ZetRtcpReportBlock {
    uint32_t ssrc;
    uint8_t fractionLost;
    uint32_t cumulativeLost; // 24-bit two's complement in the low bits, never sign-extended
    uint32_t extendedHighestSequence;
    uint32_t jitter;
    uint32_t lastSr;
    uint32_t delaySinceLastSr;
} ZetRtcpReportBlock;

typedef struct ZetRtcpSdesItem {
    uint32_t type;   // ZetRtcpSdesItemType
    ZetString value; // at most 255 bytes on the wire
} ZetRtcpSdesItem;

typedef struct ZetRtcpSdesPriv {
    uint8_t prefixLength;
    ZetString prefix;
    ZetString value;
} ZetRtcpSdesPriv;

// Element operations of the body records (deep copies, storage from the source's allocator).
ZetRtcpReportBlock *ZetRtcpReportBlockConstructCopy(ZetRtcpReportBlock *dst, ZetRtcpReportBlock *src);
ZetRtcpReportBlock *ZetRtcpReportBlockAssign(ZetRtcpReportBlock *dst, ZetRtcpReportBlock *src);
void ZetRtcpReportBlockDestruct(ZetRtcpReportBlock *block);
ZetBool ZetRtcpReportBlockEqual(ZetRtcpReportBlock *a, ZetRtcpReportBlock *b);
ZetBool ZetRtcpReportBlockLess(ZetRtcpReportBlock *a, ZetRtcpReportBlock *b);
ZET_ELEMENT_RECORD(ZetRtcpReportBlock);
ZET_DECLARE_VECTOR(ZetRtcpReportBlock);

ZetRtcpSdesItem *ZetRtcpSdesItemConstructCopy(ZetRtcpSdesItem *dst, ZetRtcpSdesItem *src);
ZetRtcpSdesItem *ZetRtcpSdesItemAssign(ZetRtcpSdesItem *dst, ZetRtcpSdesItem *src);
void ZetRtcpSdesItemDestruct(ZetRtcpSdesItem *item);
ZetBool ZetRtcpSdesItemEqual(ZetRtcpSdesItem *a, ZetRtcpSdesItem *b);
ZetBool ZetRtcpSdesItemLess(ZetRtcpSdesItem *a, ZetRtcpSdesItem *b);
ZET_ELEMENT_RECORD(ZetRtcpSdesItem);
ZET_DECLARE_VECTOR(ZetRtcpSdesItem);

typedef struct ZetRtcpSdesChunk {
    uint32_t ssrc;
    ZetVector_ZetRtcpSdesItem items;
} ZetRtcpSdesChunk;

ZetRtcpSdesChunk *ZetRtcpSdesChunkConstructCopy(ZetRtcpSdesChunk *dst, ZetRtcpSdesChunk *src);
ZetRtcpSdesChunk *ZetRtcpSdesChunkAssign(ZetRtcpSdesChunk *dst, ZetRtcpSdesChunk *src);
void ZetRtcpSdesChunkDestruct(ZetRtcpSdesChunk *chunk);
ZetBool ZetRtcpSdesChunkEqual(ZetRtcpSdesChunk *a, ZetRtcpSdesChunk *b);
ZetBool ZetRtcpSdesChunkLess(ZetRtcpSdesChunk *a, ZetRtcpSdesChunk *b);
ZET_ELEMENT_RECORD(ZetRtcpSdesChunk);
ZET_DECLARE_VECTOR(ZetRtcpSdesChunk);

// Class bodies. Each begins with the packet type, so every class reads `type`
// at the same place in the subpacket union.
typedef struct ZetRtcpSr {
    uint32_t type; // 200
    uint32_t ssrc;
    uint64_t ntpTimestamp; // seconds since 1900 in the high 32 bits
    uint32_t rtpTimestamp;
    uint32_t packetCount;
    uint32_t octetCount;
    ZetVector_ZetRtcpReportBlock reports;
    ZetString extension; // a multiple of 4 bytes
} ZetRtcpSr;

typedef struct ZetRtcpRr {
    uint32_t type; // 201
    uint32_t ssrc;
    ZetVector_ZetRtcpReportBlock reports;
    ZetString extension;
} ZetRtcpRr;

typedef struct ZetRtcpSdes {
    uint32_t type; // 202
    ZetVector_ZetRtcpSdesChunk chunks;
} ZetRtcpSdes;

typedef struct ZetRtcpBye {
    uint32_t type; // 203
    ZetVector_ZetUint32 sources; // 1 to 31
    ZetString reason;            // at most 255 bytes
} ZetRtcpBye;

typedef struct ZetRtcpApp {
    uint32_t type; // 204; the subtype is written as 0 and ignored on input
    uint32_t ssrc;
    ZetString name; // exactly 4 bytes
    ZetString data; // padded with zeros to a multiple of 4 when written
} ZetRtcpApp;

typedef struct ZetRtcpUnknown {
    uint32_t type;   // outside 200..206, written back as one byte
    uint8_t subtype; // the count field, 0..31
    ZetString data;  // the whole body, a multiple of 4 bytes
} ZetRtcpUnknown;

// The head every feedback class (packet types 205 and 206) starts with.
typedef struct ZetRtcpFeedback {
    uint32_t type;
    uint32_t fmt; // 0..31
    uint32_t senderSsrc;
    uint32_t mediaSsrc;
} ZetRtcpFeedback;

// A feedback message held as raw FCI bytes (a multiple of 4), written back unchanged.
typedef struct ZetRtcpFeedbackUnknown {
    uint32_t type;
    uint32_t fmt;
    uint32_t senderSsrc;
    uint32_t mediaSsrc;
    ZetString fci;
} ZetRtcpFeedbackUnknown;
typedef ZetRtcpFeedbackUnknown ZetRtcpRtpfbUnknown;
typedef ZetRtcpFeedbackUnknown ZetRtcpPsfbUnknown;

// PSFB FMT 15 without the engine's identifier or with a kind without a class.
typedef struct ZetRtcpPsfbAfbUnknown {
    uint32_t type;
    uint32_t fmt; // 15
    uint32_t senderSsrc;
    uint32_t mediaSsrc;
    uint32_t kind; // 0
    ZetString fci; // the whole FCI, identifier included
} ZetRtcpPsfbAfbUnknown;

// One RTCP packet of any class; copied, assigned and destroyed only through its row.
typedef union ZetRtcpSubpacket {
    uint32_t type;
    ZetRtcpSr sr;
    ZetRtcpRr rr;
    ZetRtcpSdes sdes;
    ZetRtcpBye bye;
    ZetRtcpApp app;
    ZetRtcpUnknown unknown;
    ZetRtcpFeedback feedback;
    ZetRtcpFeedbackUnknown feedbackUnknown;
    ZetRtcpPsfbAfbUnknown afbUnknown;
} ZetRtcpSubpacket;

ZetRtcpSubpacket *ZetRtcpSubpacketConstructCopy(ZetRtcpSubpacket *dst, ZetRtcpSubpacket *src);
void ZetRtcpSubpacketDestruct(ZetRtcpSubpacket *subpacket);
// Same class: the class's assign; otherwise the target is rebuilt as the source's class.
ZetRtcpSubpacket *ZetRtcpSubpacketAssign(ZetRtcpSubpacket *dst, ZetRtcpSubpacket *src);
// Same class and the same wire form.
ZetBool ZetRtcpSubpacketEqual(ZetRtcpSubpacket *a, ZetRtcpSubpacket *b);
// Orders by type, then by wire form.
ZetBool ZetRtcpSubpacketLess(ZetRtcpSubpacket *a, ZetRtcpSubpacket *b);
ZET_ELEMENT_RECORD(ZetRtcpSubpacket);
ZET_DECLARE_VECTOR(ZetRtcpSubpacket);

typedef struct ZetRtcpPacket {
    ZetAllocator *allocator;
    ZetVector_ZetRtcpSubpacket subpackets;
} ZetRtcpPacket;

// Row of a class: its value (0 marks an empty row) and eight operations.
typedef struct ZetRtcpSubpacketOps {
    uint32_t type;
    ZetRtcpSubpacket *(*constructCopy)(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src, ZetAllocator *allocator);
    void (*destruct)(ZetRtcpSubpacket *subpacket);
    ZetRtcpSubpacket *(*assign)(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src);
    ZetAllocator *(*getAllocator)(const ZetRtcpSubpacket *subpacket);
    ZetBool (*writePacket)(const ZetRtcpSubpacket *subpacket, ZetString *out, ZetBool padding);
    ZetSizeT (*getPacketLength)(const ZetRtcpSubpacket *subpacket); // 0: cannot be written
    // Body bytes [start, end) of buffer; count is the header's 5-bit field.
    ZetBool (*constructFromBuffer)(ZetRtcpSubpacket *subpacket, const ZetString *buffer, ZetSizeT start,
                                   ZetSizeT end, uint32_t packetType, uint32_t count, ZetAllocator *allocator);
    ZetBool (*assignFromBuffer)(ZetRtcpSubpacket *subpacket, const ZetString *buffer, ZetSizeT start, ZetSizeT end,
                                uint32_t packetType, uint32_t count);
} ZetRtcpSubpacketOps;

// Compound packets. Constructors return the packet or null.
ZetRtcpPacket *ZetRtcpPacketConstruct(ZetRtcpPacket *packet, ZetAllocator *allocator);
// Null, nothing left behind, when the datagram does not parse.
ZetRtcpPacket *ZetRtcpPacketConstructFromNetworkPacket(ZetRtcpPacket *packet, const ZetString *datagram,
                                                       ZetAllocator *allocator);
ZetRtcpPacket *ZetRtcpPacketConstructCopy(ZetRtcpPacket *dst, const ZetRtcpPacket *src);
// With another allocator the source must begin with an SR or RR.
ZetRtcpPacket *ZetRtcpPacketConstructCopyWithAllocator(ZetRtcpPacket *dst, const ZetRtcpPacket *src,
                                                       ZetAllocator *allocator);
void ZetRtcpPacketDestruct(ZetRtcpPacket *packet);
ZetBool ZetRtcpPacketAssign(ZetRtcpPacket *dst, const ZetRtcpPacket *src);
// As Assign, but refuses (dst untouched) a source that does not begin with an SR or RR.
ZetBool ZetRtcpPacketAssignChecked(ZetRtcpPacket *dst, const ZetRtcpPacket *src);

// Parses a datagram, reusing the records in place. After a failure the
// compound must not be read (only assigned, parsed again or destroyed).
ZetBool ZetRtcpPacketAssignFromNetworkPacket(ZetRtcpPacket *packet, const ZetString *datagram);
// 0 when empty, not beginning with an SR or RR, or holding a record that cannot be written.
ZetSizeT ZetRtcpPacketGetNetworkPacketLength(const ZetRtcpPacket *packet);
// Empties out and writes every record; out keeps what was written before a failing record.
ZetBool ZetRtcpPacketGetNetworkPacket(const ZetRtcpPacket *packet, ZetString *out);
// Writes the prefix's records, then records from start while they fit in
// maxSize; *next is the first record not written.
ZetBool ZetRtcpPacketGetPartialNetworkPacket(const ZetRtcpPacket *packet, ZetString *out, ZetSizeT start,
                                             ZetSizeT maxSize, const ZetRtcpPacket *prefix, ZetSizeT *next);
ZetBool ZetRtcpPacketIsReportAt(const ZetRtcpPacket *packet, ZetSizeT index);
ZetSizeT ZetRtcpPacketGetCount(const ZetRtcpPacket *packet);
ZetRtcpSubpacket *ZetRtcpPacketAt(const ZetRtcpPacket *packet, ZetSizeT index);
// Below the count: destroys the records from n on; otherwise only reserves room for n.
ZetBool ZetRtcpPacketTruncate(ZetRtcpPacket *packet, ZetSizeT n);
// Assigns into slot index, or appends at index == count; refuses a larger index.
ZetBool ZetRtcpPacketSetSubpacket(ZetRtcpPacket *packet, ZetSizeT index, ZetRtcpSubpacket *subpacket);
ZetBool ZetRtcpPacketPushBack(ZetRtcpPacket *packet, ZetRtcpSubpacket *subpacket);
ZetBool ZetRtcpPacketAppend(ZetRtcpPacket *dst, const ZetRtcpPacket *src);

// Report-level classes. Constructors return the record or null.
ZetRtcpSubpacket *ZetRtcpSrConstruct(ZetRtcpSubpacket *packet, uint32_t ssrc, uint64_t ntpTimestamp,
                                     uint32_t rtpTimestamp, uint32_t packetCount, uint32_t octetCount,
                                     ZetAllocator *allocator);
// ZET_FALSE, without a log record, unless the length is a multiple of 4.
ZetBool ZetRtcpSrSetExtension(ZetRtcpSubpacket *sr, const ZetString *data);
ZetRtcpSubpacket *ZetRtcpRrConstruct(ZetRtcpSubpacket *packet, uint32_t ssrc, ZetAllocator *allocator);
// Appends to an SR's or RR's blocks.
ZetBool ZetRtcpReportAddBlock(ZetRtcpSubpacket *report, const ZetRtcpReportBlock *block);
ZetRtcpSubpacket *ZetRtcpSdesConstruct(ZetRtcpSubpacket *packet, ZetAllocator *allocator);
// Appends an item to the chunk of ssrc, adding the chunk when it is new.
ZetBool ZetRtcpSdesAddItem(ZetRtcpSubpacket *sdes, uint32_t ssrc, uint32_t itemType, const ZetString *value);
ZetRtcpSubpacket *ZetRtcpByeConstructFull(ZetRtcpSubpacket *packet, const ZetVector_ZetUint32 *sources,
                                          const ZetString *reason, ZetAllocator *allocator);
ZetBool ZetRtcpByeSetSources(ZetRtcpSubpacket *packet, const ZetVector_ZetUint32 *sources);
ZetBool ZetRtcpByeSetReason(ZetRtcpSubpacket *packet, const ZetString *reason);
ZetRtcpSubpacket *ZetRtcpAppConstructFull(ZetRtcpSubpacket *packet, uint32_t ssrc, const ZetString *name,
                                          const ZetString *data, ZetAllocator *allocator);
// Class operations that check and log under their own names.
ZetSizeT ZetRtcpByeGetPacketLength(const ZetRtcpSubpacket *packet);
ZetBool ZetRtcpByeWritePacket(const ZetRtcpSubpacket *packet, ZetString *out, ZetBool padding);
ZetBool ZetRtcpAppAssignFromBuffer(ZetRtcpSubpacket *packet, const ZetString *buffer, ZetSizeT start, ZetSizeT end,
                                   uint32_t packetType, uint32_t count);
ZetRtcpSubpacket *ZetRtcpUnknownConstructFull(ZetRtcpSubpacket *packet, uint32_t type, uint8_t subtype,
                                              const ZetString *data, ZetAllocator *allocator);
ZetBool ZetRtcpUnknownSetSubtype(ZetRtcpSubpacket *packet, uint8_t subtype);
ZetBool ZetRtcpUnknownSetData(ZetRtcpSubpacket *packet, const ZetString *data);

// Stores lost clamped into 24 bits; always ZET_TRUE.
ZetBool ZetRtcpReportBlockSetCumulativeLost(ZetRtcpReportBlock *block, int32_t lost);
// The value of the first item of that type ("" for an empty one); null when none has it.
const char *ZetRtcpSdesChunkFindItem(const ZetVector_ZetRtcpSdesItem *items, uint32_t itemType);
// Splits a PRIV value (at least 2 bytes) into prefix and value; null otherwise.
ZetRtcpSdesPriv *ZetRtcpSdesPrivConstruct(ZetRtcpSdesPriv *priv, const ZetString *item, ZetAllocator *allocator);
void ZetRtcpSdesPrivDestruct(ZetRtcpSdesPriv *priv);
// Empties item and writes prefix length, prefix and value.
ZetBool ZetRtcpSdesPrivWrite(const ZetRtcpSdesPriv *priv, ZetString *item);

// Class rows and wire helpers.
// The row of a packet type: its class, or the unknown class outside 200..206.
const ZetRtcpSubpacketOps *ZetRtcpSubpacketGetOps(uint32_t type);
// Equal types, or both outside 200..206.
ZetBool ZetRtcpSubpacketIsSameClass(uint32_t a, uint32_t b);
ZetSizeT ZetRtcpSubpacketGetPacketLength(const ZetRtcpSubpacket *subpacket);
// Parses the subpacket at *position into record (reusing it when *holdsClass
// and of the same class) and moves *position past its body. Padding is
// accepted on the datagram's last subpacket only, counted in its length.
ZetBool ZetRtcpSubpacketParse(const ZetString *datagram, ZetRtcpSubpacket *record, ZetSizeT *position,
                              ZetBool *padding, ZetBool *holdsClass, ZetAllocator *allocator);
// The application-feedback kind after the 'N' 'o' identifier of a PSFB FMT 15 body; 0 without one.
uint32_t ZetRtcpPsfbAfbGetKind(const ZetString *datagram, ZetSizeT start, ZetSizeT end);
ZetBool ZetRtcpSubpacketWritePacket(const ZetRtcpSubpacket *subpacket, ZetString *out);
// The 4-byte common header at *position; fails on fewer than 4 bytes or a version other than 2.
ZetBool ZetRtcpHeaderParse(const ZetString *datagram, ZetSizeT *position, ZetBool *padding, uint32_t *count,
                           uint32_t *packetType, ZetSizeT *bodyLength);
ZetBool ZetRtcpHeaderWrite(ZetBool padding, ZetSizeT wireLength, uint32_t count, uint32_t packetType, ZetString *out);
// Bounded big-endian reads: false, position unchanged, when the value would pass bound or the string's end.
ZetBool ZetRtcpReadUint8(const ZetString *s, ZetSizeT *position, ZetSizeT bound, uint8_t *value);
ZetBool ZetRtcpReadUint16(const ZetString *s, ZetSizeT *position, ZetSizeT bound, uint16_t *value);
ZetBool ZetRtcpReadUint32(const ZetString *s, ZetSizeT *position, ZetSizeT bound, uint32_t *value);
// Big-endian appends; false when the string cannot grow.
ZetBool ZetRtcpWriteUint8(uint8_t value, ZetString *out);
ZetBool ZetRtcpWriteUint16(uint16_t value, ZetString *out);
ZetBool ZetRtcpWriteUint32(uint32_t value, ZetString *out);
