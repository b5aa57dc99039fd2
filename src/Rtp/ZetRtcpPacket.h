// RTCP compound packets (RFC 3550, with RFC 4585 feedback): a compound is a
// vector of subpacket records, each driven through the row of eight operations
// of its class, found in constant class tables by packet type, FMT and
// application-feedback kind; values without a class are carried byte for byte.
// Parsing reuses the records in place, so same-shaped datagrams allocate
// nothing. No locks: the caller serialises access to a compound.
#pragma once

#include <tuple>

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
    uint32_t type;               // 203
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

// Feedback classes (packet types 205 and 206). FCI entries are plain values.
typedef struct ZetRtcpTmmbrEntry {
    uint32_t ssrc;
    uint32_t value; // the raw MxTBR word
} ZetRtcpTmmbrEntry;
typedef struct ZetRtcpSliEntry {
    uint16_t first;    // 13 bits
    uint16_t number;   // 13 bits
    uint8_t pictureId; // 6 bits
} ZetRtcpSliEntry;
typedef struct ZetRtcpFirEntry {
    uint32_t ssrc;
    uint8_t sequenceNumber;
} ZetRtcpFirEntry;
typedef struct ZetRtcpTstrEntry {
    uint32_t ssrc;
    uint8_t sequenceNumber;
    uint8_t index; // 5 bits
} ZetRtcpTstrEntry;
typedef ZetRtcpTstrEntry ZetRtcpTstnEntry;

// Plain entries: copies are assignments; equality and order by their fields.
#define ZET_RTCP_PLAIN_ENTRY(T)                                                                                        \
    template <> struct ZetElementTraits<T> {                                                                           \
        static bool copy(T *dst, const T *src) {                                                                       \
            *dst = *src;                                                                                               \
            return true;                                                                                               \
        }                                                                                                              \
        static void destroy(T *) {}                                                                                    \
        static bool assign(T *dst, const T *src) { return copy(dst, src); }                                            \
        static bool equal(const T *a, const T *b) { return T##Key(a) == T##Key(b); }                                   \
        static bool less(const T *a, const T *b) { return T##Key(a) < T##Key(b); }                                     \
    };                                                                                                                 \
    ZET_DECLARE_VECTOR(T)

inline auto ZetRtcpTmmbrEntryKey(const ZetRtcpTmmbrEntry *e) { return std::tie(e->ssrc, e->value); }
inline auto ZetRtcpSliEntryKey(const ZetRtcpSliEntry *e) { return std::tie(e->first, e->number, e->pictureId); }
inline auto ZetRtcpFirEntryKey(const ZetRtcpFirEntry *e) { return std::tie(e->ssrc, e->sequenceNumber); }
inline auto ZetRtcpTstrEntryKey(const ZetRtcpTstrEntry *e) { return std::tie(e->ssrc, e->sequenceNumber, e->index); }
ZET_RTCP_PLAIN_ENTRY(ZetRtcpTmmbrEntry);
ZET_RTCP_PLAIN_ENTRY(ZetRtcpSliEntry);
ZET_RTCP_PLAIN_ENTRY(ZetRtcpFirEntry);
ZET_RTCP_PLAIN_ENTRY(ZetRtcpTstrEntry);
typedef ZetVector_ZetRtcpTstrEntry ZetVector_ZetRtcpTstnEntry;

typedef struct ZetRtcpRtpfbNack {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 205, 1
    uint16_t pid;
    uint16_t blp;
} ZetRtcpRtpfbNack;

typedef struct ZetRtcpRtpfbTmmbr {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 205, 2; the media SSRC is written as 0
    ZetVector_ZetRtcpTmmbrEntry entries;
} ZetRtcpRtpfbTmmbr;

typedef struct ZetRtcpRtpfbFmt3 {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 205, 3
    uint32_t value;
} ZetRtcpRtpfbFmt3;

// The ABA reports hold a delay (µs) or, with hasReceiveTime, the monotonic
// arrival time of the reported packet; the delay is then measured when written.
typedef struct ZetRtcpRtpfbOldAbafb {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 205, 30
    uint32_t timestamp;
    int64_t delayOrReceiveTime;
    uint32_t rate;
    uint32_t loss;
    uint32_t abaRate;
    ZetBool hasReceiveTime;
} ZetRtcpRtpfbOldAbafb;

typedef struct ZetRtcpPsfbSli {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 206, 2
    ZetVector_ZetRtcpSliEntry entries;
} ZetRtcpPsfbSli;

typedef struct ZetRtcpPsfbRpsi {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 206, 3
    uint8_t spareBits;                         // unused bits of the last byte; the whole PB with an empty bit string
    uint8_t payloadType;                       // 7 bits
    ZetString bitString;
} ZetRtcpPsfbRpsi;

typedef struct ZetRtcpPsfbFir {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 206, 4
    ZetVector_ZetRtcpFirEntry entries;
} ZetRtcpPsfbFir;

typedef struct ZetRtcpPsfbTstr {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 206, 5 (TSTR; media SSRC written as 0) or 6 (TSTN)
    ZetVector_ZetRtcpTstrEntry entries;
} ZetRtcpPsfbTstr;
typedef ZetRtcpPsfbTstr ZetRtcpPsfbTstn;

typedef struct ZetRtcpPsfbAfbAbafb {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 206, 15
    uint32_t kind;                             // 1
    uint32_t timestamp;
    int64_t delayOrReceiveTime;
    uint32_t rate;
    uint32_t loss;
    uint32_t abaRate;
    int32_t averageDelayDifference;
    ZetBool hasReceiveTime;
    uint32_t averageArrivalDifference;
} ZetRtcpPsfbAfbAbafb;

typedef struct ZetRtcpPsfbAfbAlbr {
    uint32_t type, fmt, senderSsrc, mediaSsrc; // 206, 15
    uint32_t kind;                             // 2
    uint32_t bitRate;
} ZetRtcpPsfbAfbAlbr;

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
    ZetRtcpRtpfbNack nack;
    ZetRtcpRtpfbTmmbr tmmbr;
    ZetRtcpRtpfbFmt3 fmt3;
    ZetRtcpRtpfbOldAbafb oldAbafb;
    ZetRtcpPsfbSli sli;
    ZetRtcpPsfbRpsi rpsi;
    ZetRtcpPsfbFir fir;
    ZetRtcpPsfbTstr tstr; // TSTR and TSTN
    ZetRtcpPsfbAfbAbafb abafb;
    ZetRtcpPsfbAfbAlbr albr;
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
    ZetBool (*constructFromBuffer)(ZetRtcpSubpacket *subpacket, const ZetString *buffer, ZetSizeT start, ZetSizeT end,
                                   uint32_t packetType, uint32_t count, ZetAllocator *allocator);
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
ZetBool ZetRtcpRtpfbTmmbrAssignFromBuffer(ZetRtcpSubpacket *packet, const ZetString *buffer, ZetSizeT start,
                                          ZetSizeT end, uint32_t packetType, uint32_t count);
ZetBool ZetRtcpPsfbTstrAssignFromBuffer(ZetRtcpSubpacket *packet, const ZetString *buffer, ZetSizeT start, ZetSizeT end,
                                        uint32_t packetType, uint32_t count);
ZetBool ZetRtcpPsfbAfbAbafbWritePacket(const ZetRtcpSubpacket *packet, ZetString *out, ZetBool padding);
ZetRtcpSubpacket *ZetRtcpUnknownConstructFull(ZetRtcpSubpacket *packet, uint32_t type, uint8_t subtype,
                                              const ZetString *data, ZetAllocator *allocator);
ZetBool ZetRtcpUnknownSetSubtype(ZetRtcpSubpacket *packet, uint8_t subtype);
ZetBool ZetRtcpUnknownSetData(ZetRtcpSubpacket *packet, const ZetString *data);

// Feedback classes. Constructors return the record or null; setters ZET_TRUE unless said.
ZetRtcpSubpacket *ZetRtcpRtpfbUnknownConstructFull(ZetRtcpSubpacket *packet, uint32_t fmt, uint32_t senderSsrc,
                                                   uint32_t mediaSsrc, const ZetString *fci, ZetAllocator *allocator);
ZetBool ZetRtcpRtpfbUnknownSetFeedbackMessageType(ZetRtcpSubpacket *packet, uint32_t fmt);
ZetBool ZetRtcpRtpfbUnknownSetData(ZetRtcpSubpacket *packet, const ZetString *fci);
ZetRtcpSubpacket *ZetRtcpPsfbUnknownConstructFull(ZetRtcpSubpacket *packet, uint32_t fmt, uint32_t senderSsrc,
                                                  uint32_t mediaSsrc, const ZetString *fci, ZetAllocator *allocator);
ZetBool ZetRtcpPsfbUnknownSetFeedbackMessageType(ZetRtcpSubpacket *packet, uint32_t fmt);
ZetBool ZetRtcpPsfbUnknownSetData(ZetRtcpSubpacket *packet, const ZetString *fci);
ZetRtcpSubpacket *ZetRtcpRtpfbNackConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                            uint16_t pid, uint16_t blp);
ZetBool ZetRtcpRtpfbNackSetPid(ZetRtcpSubpacket *packet, uint16_t pid);
ZetBool ZetRtcpRtpfbNackSetBlp(ZetRtcpSubpacket *packet, uint16_t blp);
// TMMBR on FMT 2; written with media SSRC 0 and refused without entries.
ZetRtcpSubpacket *ZetRtcpRtpfbTmmbrConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                             ZetAllocator *allocator);
ZetBool ZetRtcpRtpfbTmmbrAddEntry(ZetRtcpSubpacket *packet, uint32_t ssrc, uint32_t value);
ZetRtcpSubpacket *ZetRtcpRtpfbFmt3Construct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                            uint32_t value);
ZetRtcpSubpacket *ZetRtcpRtpfbOldAbafbConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t timestamp,
                                                uint32_t delay, uint32_t rate, uint32_t loss, uint32_t abaRate,
                                                ZetAllocator *allocator);
ZetRtcpSubpacket *ZetRtcpRtpfbOldAbafbConstructWithReceiveTime(ZetRtcpSubpacket *packet, uint32_t senderSsrc,
                                                               uint32_t timestamp, ZetTime receiveTime, uint32_t rate,
                                                               uint32_t loss, uint32_t abaRate,
                                                               ZetAllocator *allocator);
// µs: the stored delay, or the time since the receive time on the media clock.
uint32_t ZetRtcpRtpfbOldAbafbGetDelay(const ZetRtcpSubpacket *packet);
ZetBool ZetRtcpRtpfbOldAbafbSetTimestamp(ZetRtcpSubpacket *packet, uint32_t timestamp);
ZetBool ZetRtcpRtpfbOldAbafbSetDelay(ZetRtcpSubpacket *packet, uint32_t delay);
ZetBool ZetRtcpRtpfbOldAbafbSetReceiveTime(ZetRtcpSubpacket *packet, ZetTime receiveTime);
ZetBool ZetRtcpRtpfbOldAbafbSetRate(ZetRtcpSubpacket *packet, uint32_t rate);
ZetBool ZetRtcpRtpfbOldAbafbSetLoss(ZetRtcpSubpacket *packet, uint32_t loss);
ZetBool ZetRtcpRtpfbOldAbafbSetAbaRate(ZetRtcpSubpacket *packet, uint32_t abaRate);
ZetRtcpSubpacket *ZetRtcpPsfbPliConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc);
ZetRtcpSubpacket *ZetRtcpPsfbSliConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                          ZetAllocator *allocator);
ZetBool ZetRtcpPsfbSliAddEntry(ZetRtcpSubpacket *packet, uint16_t first, uint16_t number, uint8_t pictureId);
ZetRtcpSubpacket *ZetRtcpPsfbRpsiConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                           uint8_t payloadType, const ZetString *bitString, uint8_t spareBits,
                                           ZetAllocator *allocator);
// FIR, TSTR and TSTN are refused when written without entries.
ZetRtcpSubpacket *ZetRtcpPsfbFirConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                          ZetAllocator *allocator);
ZetBool ZetRtcpPsfbFirAddEntry(ZetRtcpSubpacket *packet, uint32_t ssrc, uint8_t sequenceNumber);
ZetRtcpSubpacket *ZetRtcpPsfbTstrConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                           ZetAllocator *allocator);
ZetRtcpSubpacket *ZetRtcpPsfbTstnConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                           ZetAllocator *allocator);
// Adds to a TSTR or a TSTN.
ZetBool ZetRtcpPsfbTstrAddEntry(ZetRtcpSubpacket *packet, uint32_t ssrc, uint8_t sequenceNumber, uint8_t index);
// Null, without a log record, unless the FCI is whole words.
ZetRtcpSubpacket *ZetRtcpPsfbAfbUnknownConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                                 const ZetString *fci, ZetAllocator *allocator);
ZetBool ZetRtcpPsfbAfbUnknownSetData(ZetRtcpSubpacket *packet, const ZetString *fci);
ZetRtcpSubpacket *ZetRtcpPsfbAfbAbafbConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t timestamp,
                                               uint32_t delay, uint32_t rate, uint32_t loss, uint32_t abaRate,
                                               int32_t averageDelayDifference, uint32_t averageArrivalDifference,
                                               ZetAllocator *allocator);
ZetRtcpSubpacket *ZetRtcpPsfbAfbAbafbConstructWithReceiveTime(ZetRtcpSubpacket *packet, uint32_t senderSsrc,
                                                              uint32_t timestamp, ZetTime receiveTime, uint32_t rate,
                                                              uint32_t loss, uint32_t abaRate,
                                                              int32_t averageDelayDifference,
                                                              uint32_t averageArrivalDifference,
                                                              ZetAllocator *allocator);
uint32_t ZetRtcpPsfbAfbAbafbGetDelay(const ZetRtcpSubpacket *packet);
ZetBool ZetRtcpPsfbAfbAbafbSetTimestamp(ZetRtcpSubpacket *packet, uint32_t timestamp);
ZetBool ZetRtcpPsfbAfbAbafbSetDelay(ZetRtcpSubpacket *packet, uint32_t delay);
ZetBool ZetRtcpPsfbAfbAbafbSetReceiveTime(ZetRtcpSubpacket *packet, ZetTime receiveTime);
ZetBool ZetRtcpPsfbAfbAbafbSetRate(ZetRtcpSubpacket *packet, uint32_t rate);
ZetBool ZetRtcpPsfbAfbAbafbSetLoss(ZetRtcpSubpacket *packet, uint32_t loss);
ZetBool ZetRtcpPsfbAfbAbafbSetAbaRate(ZetRtcpSubpacket *packet, uint32_t abaRate);
ZetBool ZetRtcpPsfbAfbAbafbSetAverageDelayDifference(ZetRtcpSubpacket *packet, int32_t difference);
ZetBool ZetRtcpPsfbAfbAbafbSetAverageArrivalDifference(ZetRtcpSubpacket *packet, uint32_t difference);
ZetRtcpSubpacket *ZetRtcpPsfbAfbAlbrConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t bitRate,
                                              ZetAllocator *allocator);
ZetBool ZetRtcpPsfbAfbAlbrSetBitRate(ZetRtcpSubpacket *packet, uint32_t bitRate);
// The 'N' 'o' identifier and kind: read (false, position unchanged, when short or other letters) and write.
ZetBool ZetRtcpPsfbAfbReadIdentifier(const ZetString *datagram, ZetSizeT *position, ZetSizeT bound, uint16_t *kind);
ZetBool ZetRtcpPsfbAfbWriteIdentifier(ZetString *out, uint16_t kind);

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
ZetBool ZetRtcpSubpacketParse(const ZetString *datagram, ZetRtcpSubpacket *record, ZetSizeT *position, ZetBool *padding,
                              ZetBool *holdsClass, ZetAllocator *allocator);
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
