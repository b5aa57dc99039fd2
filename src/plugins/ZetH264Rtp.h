// H.264 over RTP (RFC 6184) as this engine sends and accepts it: single NAL unit
// packets, STAP-A aggregates and FU-A fragments. Pure functions over data-buffer
// views: readers hand out views sharing the packet's block and copy nothing; every
// length taken from a packet is checked against the bytes left before it is used.
// STAP-B, MTAP16, MTAP24 and FU-B are known by name only and treated as unsupported.
#pragma once

#include "Os/ZetDataBuffer.h"
#include "Os/ZetLog.h"
#include "Os/ZetValueContainers.h"

// The kind of an RTP payload, from the NAL unit type in its first byte.
typedef enum ZetH264PacketType {
    ZET_H264_PACKET_TYPE_UNKNOWN = 0,        // types 0 and 31, and an empty payload
    ZET_H264_PACKET_TYPE_SINGLE_VCL = 1,     // types 1 to 5 and 20
    ZET_H264_PACKET_TYPE_SINGLE_NON_VCL = 2, // types 6 to 19 and 21 to 23
    ZET_H264_PACKET_TYPE_STAP_A = 24,
    ZET_H264_PACKET_TYPE_STAP_B = 25,
    ZET_H264_PACKET_TYPE_MTAP16 = 26,
    ZET_H264_PACKET_TYPE_MTAP24 = 27,
    ZET_H264_PACKET_TYPE_FU_A = 28,
    ZET_H264_PACKET_TYPE_FU_B = 29,
    ZET_H264_PACKET_TYPE_PACSI = 30,
} ZetH264PacketType;

// Largest NAL unit a 16-bit size field can carry.
#define ZET_H264_RTP_MAX_NAL_SIZE 65535u

extern ZetLogCategory gZetH264PayloadLogCategory;          // "ZetH264Payload"
extern ZetLogCategory gZetH264SvcPacketTrackerLogCategory; // "ZetH264SvcPacketTracker"

// Module (counted): brings the base layer up and registers both categories.
ZetBool ZetH264PayloadInitialize(void);
void ZetH264PayloadUninitialize(void);

// "unknown H.264 packet type" for any value outside the enumeration.
const char *ZetH264PacketTypeGetName(ZetH264PacketType type);
// The packet type rule applied to a NAL unit header byte.
ZetH264PacketType ZetH264PacketTypeFromHeaderByte(uint8_t header);
// The type of a payload or of a NAL unit; unknown when it is empty.
ZetH264PacketType ZetH264RtpPacketGetType(const ZetDataBuffer *packet);

// STAP-A. The writer makes `out` own an unshared block of exactly the packet's
// size (its old content is dropped; `out` must not be one of the units) and
// leaves length and position at the end. Units must be 1..65535 bytes, single
// NAL unit types, with a PACSI allowed as unit 0 only.
ZetBool ZetH264RtpPacketBuildStapA(const ZetVector_ZetDataBuffer *nalUnits, ZetDataBuffer *out,
                                   ZetAllocator *allocator);
// Cursor: at bit position 0 the STAP-A header is checked and skipped. True with
// *nal constructed as a view of the next unit (the caller destructs it); false at
// the clean end (*error = ZET_FALSE) or on a fault (*error = ZET_TRUE, the
// position left where it was). *nal is untouched when false.
ZetBool ZetH264RtpPacketGetNextNalFromStapA(ZetDataBuffer *reader, ZetDataBuffer *nal, ZetBool *error);
// Replaces the vector's content by the packet's units; on failure the vector is empty.
ZetBool ZetH264RtpPacketParseStapA(const ZetDataBuffer *packet, ZetVector_ZetDataBuffer *nalUnits);

// FU-A. Writes the fragment of bytes [offset, end) of the unit into `out` as the
// STAP-A writer does; offset 0 is the first fragment (S set, the header byte not
// copied, E never set with it). A range outside the unit is refused.
ZetBool ZetH264RtpPacketBuildFuA(const ZetDataBuffer *nal, ZetSizeT offset, ZetSizeT end, ZetDataBuffer *out,
                                 ZetAllocator *allocator);
// On success *payload is constructed as a view of bytes 2.. (possibly empty) and
// *nalHeader is the fragmented unit's header byte. Any out pointer but payload may be null.
ZetBool ZetH264RtpPacketParseFuA(const ZetDataBuffer *packet, ZetDataBuffer *payload, ZetBool *start, ZetBool *end,
                                 uint8_t *nalHeader);

// True when the packet carries an IDR slice, a parameter set (SPS, PPS, SPS
// extension, subset SPS) or an SVC unit whose I flag is set.
ZetBool ZetH264RtpPacketContainsIntraOrParameterSet(const ZetDataBuffer *packet);
