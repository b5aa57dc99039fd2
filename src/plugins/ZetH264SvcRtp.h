// The scalable-video additions to H.264 over RTP (RFC 6190): the 4-byte SVC NAL
// unit header of prefix units (14), coded slice extensions (20) and PACSI units
// (30), the PACSI unit itself, and the layer query over a packet. Readers check
// every field against the bits left and leave the caller's records and read
// position as they were when they fail; writers append at the buffer's bit position.
#pragma once

#include "plugins/ZetH264Rtp.h"

typedef struct ZetH264SvcNalHeader {
    uint8_t forbiddenZeroBit;     // F
    uint8_t nri;                  // 0..3
    uint8_t nalUnitType;          // 0..31
    uint8_t idrFlag;              // I
    uint8_t priorityId;           // 0..63
    uint8_t noInterLayerPredFlag; // N
    uint8_t dependencyId;         // 0..7
    uint8_t qualityId;            // 0..15
    uint8_t temporalId;           // 0..7
    uint8_t useRefBasePicFlag;    // U
    uint8_t discardableFlag;      // D
    uint8_t outputFlag;           // O
} ZetH264SvcNalHeader;

// Bytes of the SVC NAL unit header on the wire.
#define ZET_H264_SVC_NAL_HEADER_SIZE 4u

// Every field 0.
ZetH264SvcNalHeader *ZetH264SvcNalHeaderConstruct(ZetH264SvcNalHeader *header);
ZetH264SvcNalHeader *ZetH264SvcNalHeaderConstructCopy(ZetH264SvcNalHeader *header, const ZetH264SvcNalHeader *src);
ZetH264SvcNalHeader *ZetH264SvcNalHeaderAssign(ZetH264SvcNalHeader *header, const ZetH264SvcNalHeader *src);
ZetBool ZetH264SvcNalHeaderEqual(const ZetH264SvcNalHeader *a, const ZetH264SvcNalHeader *b);
// Setters refuse a value out of the field's range and then change nothing.
ZetBool ZetH264SvcNalHeaderSetNri(ZetH264SvcNalHeader *header, uint8_t nri);
ZetBool ZetH264SvcNalHeaderSetPriorityId(ZetH264SvcNalHeader *header, uint8_t priorityId);
ZetBool ZetH264SvcNalHeaderSetDependencyId(ZetH264SvcNalHeader *header, uint8_t dependencyId);
ZetBool ZetH264SvcNalHeaderSetQualityId(ZetH264SvcNalHeader *header, uint8_t qualityId);
ZetBool ZetH264SvcNalHeaderSetTemporalId(ZetH264SvcNalHeader *header, uint8_t temporalId);
// Reads 32 bits at the reader's position and advances it; null (nothing changed)
// when fewer bits are left, R is 0 or the two reserved bits are not 11.
ZetH264SvcNalHeader *ZetH264SvcNalHeaderParse(ZetH264SvcNalHeader *header, ZetDataBuffer *reader);
// The same from the start of a whole unit, without moving any position.
ZetH264SvcNalHeader *ZetH264SvcNalHeaderParseFromStart(ZetH264SvcNalHeader *header, const ZetDataBuffer *nal);
// Writes the 4 bytes at out's bit position (R = 1, reserved bits 11), keeping what is before it.
ZetBool ZetH264SvcNalHeaderWrite(const ZetH264SvcNalHeader *header, ZetDataBuffer *out, ZetAllocator *allocator);

// The PACSI fields (RFC 6190 section 4.9) without the contained units: what the
// header-only readers fill. T and DONC are skipped when read and never written.
typedef struct ZetH264SvcPacsiInfo {
    ZetH264SvcNalHeader header; // type 30 by default
    uint8_t x, y, a, p, c, s, e;
    uint8_t tl0PicIdx; // present on the wire only when y is 1
    uint16_t idrPicId; // present on the wire only when y is 1
} ZetH264SvcPacsiInfo;

// A PACSI with its contained NAL units; the vector keeps the allocator that owns it.
typedef struct ZetH264SvcPacsi {
    ZetH264SvcPacsiInfo info;
    ZetVector_ZetDataBuffer nalUnits;
} ZetH264SvcPacsi;

// Every field 0 but the header's type, 30.
ZetH264SvcPacsiInfo *ZetH264SvcPacsiInfoConstruct(ZetH264SvcPacsiInfo *info);
ZetH264SvcPacsi *ZetH264SvcPacsiConstruct(ZetH264SvcPacsi *pacsi, ZetAllocator *allocator);
// Copies share the units' blocks; null when the list cannot be allocated.
ZetH264SvcPacsi *ZetH264SvcPacsiConstructCopy(ZetH264SvcPacsi *pacsi, const ZetH264SvcPacsi *src);
ZetH264SvcPacsi *ZetH264SvcPacsiAssign(ZetH264SvcPacsi *pacsi, const ZetH264SvcPacsi *src);
void ZetH264SvcPacsiDestruct(ZetH264SvcPacsi *pacsi);

// Header and flags at the reader's position (advanced past them and any DONC).
ZetH264SvcPacsiInfo *ZetH264SvcPacsiParse(ZetH264SvcPacsiInfo *info, ZetDataBuffer *reader);
ZetH264SvcPacsiInfo *ZetH264SvcPacsiParseFromStart(ZetH264SvcPacsiInfo *info, const ZetDataBuffer *nal);
// Also reads the contained units to the end of the data, as views of its block;
// the record's list is replaced by one from `allocator` only when all of it parses.
ZetH264SvcPacsi *ZetH264SvcPacsiParseWithNalUnits(ZetH264SvcPacsi *pacsi, ZetDataBuffer *reader,
                                                  ZetAllocator *allocator);
ZetH264SvcPacsi *ZetH264SvcPacsiParseWithNalUnitsFromStart(ZetH264SvcPacsi *pacsi, const ZetDataBuffer *nal,
                                                           ZetAllocator *allocator);
// Write at out's bit position, keeping what is before it.
ZetBool ZetH264SvcPacsiWrite(const ZetH264SvcPacsiInfo *info, ZetDataBuffer *out, ZetAllocator *allocator);
ZetBool ZetH264SvcPacsiWriteWithNalUnits(const ZetH264SvcPacsi *pacsi, ZetDataBuffer *out, ZetAllocator *allocator);

// Inserts a share of the unit before index; a negative index appends. Refuses an
// empty unit, one over 65535 bytes and an index beyond the end of the list.
ZetBool ZetH264SvcPacsiInsertNalUnit(ZetH264SvcPacsi *pacsi, const ZetDataBuffer *nal, int16_t index);
// An index beyond the list does nothing.
void ZetH264SvcPacsiRemoveNalUnit(ZetH264SvcPacsi *pacsi, ZetSizeT index);

// The smallest temporal, dependency and quality ids over the packet's SVC units
// (a leading PACSI speaks for the whole STAP-A). Outputs start at 255; any may
// be null. False when the packet carries no layer information.
ZetBool ZetH264SvcRtpPacketGetLayerInfo(const ZetDataBuffer *packet, uint8_t *temporalId, uint8_t *dependencyId,
                                        uint8_t *qualityId);
