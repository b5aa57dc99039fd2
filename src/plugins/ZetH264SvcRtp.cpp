// SVC NAL unit header, PACSI and the layer query. The header is decoded from a
// 32-bit word, so an FU-A's reconstructed header is read without a buffer.
#include "plugins/ZetH264SvcRtp.h"

#include <algorithm>
#include <utility>

namespace {

// Turns the SVC NAL unit header and the PACSI unit into records and back, and finds the lowest
// layer ids in an RTP packet. DecodeHeader and EncodeHeader are the one place where header bits
// are laid out, and the parse, write and query functions go through them. Readers fill a local
// record and copy it to the caller's once the read has succeeded, so a failed read leaves the
// caller's as it was. Writers check and reserve the full size before the first bit goes out. The
// PACSI record owns its list of units, so it has to be constructed before use and destructed
// afterwards.
constexpr uint8_t kH264SvcRtpTypeMask = 0x1F;
constexpr uint8_t kPacsiType = 30;
// Lies above the largest id a header can hold (15), so the first real id always replaces it in a
// minimum.
constexpr uint8_t kUnknownId = 255;

#define PAYLOAD_ERROR(...) ZET_LOG_ERROR(gZetH264PayloadLogCategory, __VA_ARGS__)

// Units of other types have no extended header; their second to fourth bytes are payload and would
// decode as meaningless ids.
bool IsSvcHeaderType(uint8_t type) { return type == 14 || type == 20 || type == 30; }

// False when R is 0 or the two reserved bits are not 11.
bool DecodeHeader(uint32_t word, ZetH264SvcNalHeader *h) {
    // The first byte on the wire is the top byte of the word. 0x7E851267 gives nri 3 and type 30
    // from 7E, priority 5 from 85, dependency 1 and quality 2 from 12, and temporal 3 with the
    // output flag from 67.
    const uint8_t b0 = (uint8_t)(word >> 24), b1 = (uint8_t)(word >> 16), b2 = (uint8_t)(word >> 8), b3 = (uint8_t)word;
    // Tested before the first store, so a refused word leaves h untouched.
    if ((b1 & 0x80) == 0 || (b3 & 0x03) != 0x03)
        return false;
    h->forbiddenZeroBit = b0 >> 7;
    h->nri = (b0 >> 5) & 0x03;
    h->nalUnitType = b0 & kH264SvcRtpTypeMask;
    h->idrFlag = (b1 >> 6) & 0x01;
    h->priorityId = b1 & 0x3F;
    h->noInterLayerPredFlag = b2 >> 7;
    h->dependencyId = (b2 >> 4) & 0x07;
    h->qualityId = b2 & 0x0F;
    h->temporalId = b3 >> 5;
    h->useRefBasePicFlag = (b3 >> 4) & 0x01;
    h->discardableFlag = (b3 >> 3) & 0x01;
    h->outputFlag = (b3 >> 2) & 0x01;
    return true;
}

// Masks each field to its width, so a value set directly in the record cannot spill into its
// neighbour; a priorityId of 64 goes out as 0. R and the reserved bits are always set, which is
// what DecodeHeader demands.
uint32_t EncodeHeader(const ZetH264SvcNalHeader *h) {
    const uint32_t b0 =
        (uint32_t)((h->forbiddenZeroBit & 1) << 7 | (h->nri & 3) << 5 | (h->nalUnitType & kH264SvcRtpTypeMask));
    const uint32_t b1 = (uint32_t)(0x80 | (h->idrFlag & 1) << 6 | (h->priorityId & 0x3F));
    const uint32_t b2 =
        (uint32_t)((h->noInterLayerPredFlag & 1) << 7 | (h->dependencyId & 7) << 4 | (h->qualityId & 0xF));
    const uint32_t b3 = (uint32_t)((h->temporalId & 7) << 5 | (h->useRefBasePicFlag & 1) << 4 |
                                   (h->discardableFlag & 1) << 3 | (h->outputFlag & 1) << 2 | 0x03);
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

// Header and flags; the reader's position moves only on success.
bool ReadInfo(ZetH264SvcPacsiInfo *info, ZetDataBuffer *reader) {
    // The header parse moves the position by 32 bits on its own, so a later failure in the flags
    // or ids has to go back to here.
    const uint32_t start = reader->bitPos;
    ZetH264SvcPacsiInfo read;
    // Leaves tl0PicIdx and idrPicId at 0 for a unit whose Y bit is clear.
    ZetH264SvcPacsiInfoConstruct(&read);
    uint8_t flags = 0, t = 0;
    bool ok = ZetH264SvcNalHeaderParse(&read.header, reader) != nullptr && ZetDataBufferReadBits8(reader, 8, &flags);
    if (ok) {
        read.x = flags >> 7;
        read.y = (flags >> 6) & 1;
        // T stays a local because the record has no field for it; it only tells whether a DONC
        // follows.
        t = (flags >> 5) & 1;
        read.a = (flags >> 4) & 1;
        read.p = (flags >> 3) & 1;
        read.c = (flags >> 2) & 1;
        read.s = (flags >> 1) & 1;
        read.e = flags & 1;
        // Y adds 3 bytes, so the fields take 5 bytes without it and 8 with it. A DONC adds 2 more.
        if (read.y)
            ok = ZetDataBufferReadBits8(reader, 8, &read.tl0PicIdx) &&
                 ZetDataBufferReadBits16(reader, 16, &read.idrPicId);
        uint16_t donc = 0;
        // The DONC value is dropped, but it has to be read so that the position ends at the first
        // contained unit.
        if (ok && t)
            ok = ZetDataBufferReadBits16(reader, 16, &donc);
    }
    if (!ok) {
        reader->bitPos = start;
        return false;
    }
    *info = read;
    return true;
}

// The contained units, {16-bit size, bytes} to the exact end of the data.
bool ReadUnits(ZetDataBuffer *reader, ZetVector_ZetDataBuffer *units) {
    // Stops only when nothing is left, so trailing bytes are an error. 00 02 AA BB 00 01 CC gives
    // units of 2 and 1 bytes; one stray byte after them fails the 16-bit read. Units already added
    // stay in the list on failure, and the caller destructs it.
    while (ZetDataBufferGetRemainingReadableBitCount(reader) > 0) {
        uint16_t size = 0;
        // A unit of size 0 would have no type byte.
        if (!ZetDataBufferReadBits16(reader, 16, &size) || size == 0)
            return false;
        ZetDataBuffer unit;
        if (ZetDataBufferReadSubBuffer(&unit, reader, size) == nullptr)
            return false;
        // On success the list has taken the unit over and it must not be destructed here; on
        // failure it is still ours.
        if (!ZetVector_ZetDataBufferPushBackTaken(units, &unit)) {
            ZetDataBufferDestruct(&unit);
            return false;
        }
    }
    return true;
}

ZetSizeT BytesUpTo(const ZetDataBuffer *out, ZetSizeT moreBits) {
    // Rounds the end position up to whole bytes: at bit 12, 32 more bits end at bit 44 and need 6
    // bytes. The result is never below the current length, so writing in the middle of longer data
    // does not ask for less than it holds.
    const ZetSizeT end = ((ZetSizeT)out->bitPos + moreBits + 7) / 8;
    return end > out->length ? end : out->length;
}

// Keeps the smallest of each id over the contributing units.
struct LayerMinimum {
    uint8_t temporalId = kUnknownId, dependencyId = kUnknownId, qualityId = kUnknownId;
    bool found = false;
    void Add(const ZetH264SvcNalHeader &h) {
        // Each id is minimised by itself, so the result may be a combination that no unit has:
        // (T0, D1, Q0) and (T1, D0, Q2) give 0, 0, 0.
        temporalId = std::min(temporalId, h.temporalId);
        dependencyId = std::min(dependencyId, h.dependencyId);
        qualityId = std::min(qualityId, h.qualityId);
        found = true;
    }
};

// A single-unit packet (or an FU-A's reconstructed unit) has layer information
// only as a coded slice extension.
bool SingleUnitLayers(uint8_t header, uint32_t word, ZetSizeT length, LayerMinimum *layers) {
    // The length counts the first header byte too, also when that byte was rebuilt from an FU-A.
    if ((header & kH264SvcRtpTypeMask) != 20 || length < ZET_H264_SVC_NAL_HEADER_SIZE)
        return false;
    ZetH264SvcNalHeader h;
    if (!DecodeHeader(word, &h))
        return false;
    layers->Add(h);
    return true;
}

// Bytes past the end count as 0, so a unit of 74 80 gives 0x74800000 without reading beyond its
// data. Such a padded word cannot pass DecodeHeader, whose reserved bits sit in the last byte.
uint32_t FirstWord(const ZetDataBuffer *b) {
    uint32_t word = 0;
    for (ZetSizeT i = 0; i < ZET_H264_SVC_NAL_HEADER_SIZE; ++i)
        word = word << 8 | (i < b->length ? b->data[i] : 0);
    return word;
}

} // namespace

ZetH264SvcNalHeader *ZetH264SvcNalHeaderConstruct(ZetH264SvcNalHeader *header) {
    *header = ZetH264SvcNalHeader{};
    return header;
}

ZetH264SvcNalHeader *ZetH264SvcNalHeaderConstructCopy(ZetH264SvcNalHeader *header, const ZetH264SvcNalHeader *src) {
    *header = *src;
    return header;
}

ZetH264SvcNalHeader *ZetH264SvcNalHeaderAssign(ZetH264SvcNalHeader *header, const ZetH264SvcNalHeader *src) {
    *header = *src;
    return header;
}

ZetBool ZetH264SvcNalHeaderEqual(const ZetH264SvcNalHeader *a, const ZetH264SvcNalHeader *b) {
    // A byte comparison works because the struct holds only uint8_t fields and so has no padding.
    // A wider field could bring padding bytes, whose values are not defined, and equal headers
    // might then compare as different.
    return memcmp(a, b, sizeof *a) == 0 ? ZET_TRUE : ZET_FALSE;
}

// Each setter's limit is the width of the field on the wire. Refusing here matters because
// EncodeHeader would silently cut the value: an nri of 4 would be sent as 0.
ZetBool ZetH264SvcNalHeaderSetNri(ZetH264SvcNalHeader *header, uint8_t nri) {
    if (nri > 3)
        return ZET_FALSE;
    header->nri = nri;
    return ZET_TRUE;
}

// Six bits on the wire, so 63 is the largest value.
ZetBool ZetH264SvcNalHeaderSetPriorityId(ZetH264SvcNalHeader *header, uint8_t priorityId) {
    if (priorityId >= 64)
        return ZET_FALSE;
    header->priorityId = priorityId;
    return ZET_TRUE;
}

ZetBool ZetH264SvcNalHeaderSetDependencyId(ZetH264SvcNalHeader *header, uint8_t dependencyId) {
    if (dependencyId > 7)
        return ZET_FALSE;
    header->dependencyId = dependencyId;
    return ZET_TRUE;
}

// Four bits on the wire, one more than the dependency and temporal ids have.
ZetBool ZetH264SvcNalHeaderSetQualityId(ZetH264SvcNalHeader *header, uint8_t qualityId) {
    if (qualityId > 15)
        return ZET_FALSE;
    header->qualityId = qualityId;
    return ZET_TRUE;
}

ZetBool ZetH264SvcNalHeaderSetTemporalId(ZetH264SvcNalHeader *header, uint8_t temporalId) {
    if (temporalId > 7)
        return ZET_FALSE;
    header->temporalId = temporalId;
    return ZET_TRUE;
}

ZetH264SvcNalHeader *ZetH264SvcNalHeaderParse(ZetH264SvcNalHeader *header, ZetDataBuffer *reader) {
    uint32_t word = 0;
    ZetH264SvcNalHeader read;
    // Peeking leaves the position alone, so it moves only after the word has been accepted.
    if (!ZetDataBufferPeekBits32(reader, 32, &word) || !DecodeHeader(word, &read))
        return nullptr;
    reader->bitPos += 32;
    *header = read;
    return header;
}

ZetH264SvcNalHeader *ZetH264SvcNalHeaderParseFromStart(ZetH264SvcNalHeader *header, const ZetDataBuffer *nal) {
    ZetH264SvcNalHeader read;
    // The length is checked first because FirstWord fills missing bytes with 0 and does not report
    // them.
    if (nal->length < ZET_H264_SVC_NAL_HEADER_SIZE || !DecodeHeader(FirstWord(nal), &read))
        return nullptr;
    *header = read;
    return header;
}

ZetBool ZetH264SvcNalHeaderWrite(const ZetH264SvcNalHeader *header, ZetDataBuffer *out, ZetAllocator *allocator) {
    // When the reservation fails, no header bit has been written.
    if (!ZetDataBufferReserve(out, BytesUpTo(out, 32), allocator)) {
        PAYLOAD_ERROR("Unable to reserve space for SVC NAL header");
        return ZET_FALSE;
    }
    ZetDataBufferWriteBits32(out, 32, EncodeHeader(header));
    return ZET_TRUE;
}

ZetH264SvcPacsiInfo *ZetH264SvcPacsiInfoConstruct(ZetH264SvcPacsiInfo *info) {
    *info = ZetH264SvcPacsiInfo{};
    // Lets a fresh record be written as a PACSI without setting the type. A parse stores the type
    // it reads and does not compare it with 30, so the caller checks the unit type first.
    info->header.nalUnitType = kPacsiType;
    return info;
}

ZetH264SvcPacsi *ZetH264SvcPacsiConstruct(ZetH264SvcPacsi *pacsi, ZetAllocator *allocator) {
    ZetH264SvcPacsiInfoConstruct(&pacsi->info);
    ZetVector_ZetDataBufferConstructDefault(&pacsi->nalUnits, allocator);
    return pacsi;
}

ZetH264SvcPacsi *ZetH264SvcPacsiConstructCopy(ZetH264SvcPacsi *pacsi, const ZetH264SvcPacsi *src) {
    // The list comes first because it is the step that can fail; info is not written in that case.
    if (ZetVector_ZetDataBufferConstructCopy(&pacsi->nalUnits, &src->nalUnits) == nullptr)
        return nullptr;
    pacsi->info = src->info;
    return pacsi;
}

ZetH264SvcPacsi *ZetH264SvcPacsiAssign(ZetH264SvcPacsi *pacsi, const ZetH264SvcPacsi *src) {
    // The old info stays in place when the list cannot be assigned.
    if (ZetVector_ZetDataBufferAssign(&pacsi->nalUnits, &src->nalUnits) == nullptr)
        return nullptr;
    pacsi->info = src->info;
    return pacsi;
}

void ZetH264SvcPacsiDestruct(ZetH264SvcPacsi *pacsi) { ZetVector_ZetDataBufferDestruct(&pacsi->nalUnits); }

ZetH264SvcPacsiInfo *ZetH264SvcPacsiParse(ZetH264SvcPacsiInfo *info, ZetDataBuffer *reader) {
    return ReadInfo(info, reader) ? info : nullptr;
}

ZetH264SvcPacsiInfo *ZetH264SvcPacsiParseFromStart(ZetH264SvcPacsiInfo *info, const ZetDataBuffer *nal) {
    ZetDataBuffer reader;
    // Reading moves a position, so it is done on a copy and nal stays unchanged. The result is
    // held in ok so that the copy is released on failure too.
    ZetDataBufferConstructCopy(&reader, nal);
    const bool ok = ReadInfo(info, &reader);
    ZetDataBufferDestruct(&reader);
    return ok ? info : nullptr;
}

// The record must already be constructed, because its old list is swapped out and destructed.
// Header and units are parsed into locals, and nothing that can fail comes after the first write
// to the record.
ZetH264SvcPacsi *ZetH264SvcPacsiParseWithNalUnits(ZetH264SvcPacsi *pacsi, ZetDataBuffer *reader,
                                                  ZetAllocator *allocator) {
    // ReadInfo restores the position only for its own failures; when the units fail, it has
    // already moved past the header.
    const uint32_t start = reader->bitPos;
    ZetH264SvcPacsiInfo info;
    ZetVector_ZetDataBuffer units;
    ZetVector_ZetDataBufferConstructDefault(&units, allocator);
    if (!ReadInfo(&info, reader) || !ReadUnits(reader, &units)) {
        // May hold the units read before the faulty one.
        ZetVector_ZetDataBufferDestruct(&units);
        reader->bitPos = start;
        return nullptr;
    }
    pacsi->info = info;
    // Gives the record the new list together with its allocator and leaves the old list in units
    // for the destruct that follows.
    std::swap(pacsi->nalUnits, units);
    ZetVector_ZetDataBufferDestruct(&units);
    return pacsi;
}

ZetH264SvcPacsi *ZetH264SvcPacsiParseWithNalUnitsFromStart(ZetH264SvcPacsi *pacsi, const ZetDataBuffer *nal,
                                                           ZetAllocator *allocator) {
    ZetDataBuffer reader;
    ZetDataBufferConstructCopy(&reader, nal);
    ZetH264SvcPacsi *parsed = ZetH264SvcPacsiParseWithNalUnits(pacsi, &reader, allocator);
    ZetDataBufferDestruct(&reader);
    return parsed;
}

namespace {

// Four header bytes and one flag byte, plus one for tl0PicIdx and two for idrPicId when y is set.
// It has to agree with WriteInfo, since the writers reserve by this number.
ZetSizeT PacsiInfoSize(const ZetH264SvcPacsiInfo *info) { return info->y ? 8 : 5; }

void WriteInfo(const ZetH264SvcPacsiInfo *info, ZetDataBuffer *out) {
    ZetDataBufferWriteBits32(out, 32, EncodeHeader(&info->header));
    // Bit 5, the T flag, stays 0, so a reader does not expect a DONC. With only y and s set the
    // byte is 0x42.
    const uint8_t flags = (uint8_t)((info->x & 1) << 7 | (info->y & 1) << 6 | (info->a & 1) << 4 | (info->p & 1) << 3 |
                                    (info->c & 1) << 2 | (info->s & 1) << 1 | (info->e & 1));
    ZetDataBufferWriteBits8(out, 8, flags);
    if (info->y) {
        ZetDataBufferWriteBits8(out, 8, info->tl0PicIdx);
        ZetDataBufferWriteBits16(out, 16, info->idrPicId);
    }
}

} // namespace

ZetBool ZetH264SvcPacsiWrite(const ZetH264SvcPacsiInfo *info, ZetDataBuffer *out, ZetAllocator *allocator) {
    if (!ZetDataBufferReserve(out, BytesUpTo(out, 8 * PacsiInfoSize(info)), allocator)) {
        PAYLOAD_ERROR("Unable to reserve space for PACSI");
        return ZET_FALSE;
    }
    WriteInfo(info, out);
    return ZET_TRUE;
}

// Works in two passes: the first checks the units and adds up their sizes, the second writes. A
// bad unit therefore stops the call before part of a PACSI is in out.
ZetBool ZetH264SvcPacsiWriteWithNalUnits(const ZetH264SvcPacsi *pacsi, ZetDataBuffer *out, ZetAllocator *allocator) {
    // The units are copied as bytes, which needs a byte boundary.
    if (out->bitPos % 8 != 0) {
        PAYLOAD_ERROR("PACSI with NAL units written at bit position %u", (unsigned)out->bitPos);
        return ZET_FALSE;
    }
    // Summed in 64 bits so that a long list of units cannot wrap before the capacity check.
    uint64_t size = PacsiInfoSize(&pacsi->info);
    const ZetSizeT count = ZetVector_ZetDataBufferSize(&pacsi->nalUnits);
    for (ZetSizeT i = 0; i < count; ++i) {
        const ZetDataBuffer *unit = ZetVector_ZetDataBufferAt(&pacsi->nalUnits, i);
        // A size that does not fit 16 bits, or 0, would make the unit unreadable to every receiver.
        if (unit->length == 0 || unit->length > ZET_H264_RTP_MAX_NAL_SIZE) {
            PAYLOAD_ERROR("Bad NAL length %lu for NAL %d", (unsigned long)unit->length, (int)i);
            return ZET_FALSE;
        }
        // The 2 is the size field before each unit. With y set, units of 100 and 20 bytes give 8 +
        // 102 + 22 = 132.
        size += 2 + unit->length;
    }
    // Checked here so that the bit count of the end position cannot overflow.
    if (size > ZET_DATA_BUFFER_MAX_CAPACITY ||
        !ZetDataBufferReserve(out, BytesUpTo(out, 8 * (ZetSizeT)size), allocator)) {
        PAYLOAD_ERROR("Unable to reserve space for PACSI");
        return ZET_FALSE;
    }
    // Same order as ReadInfo and ReadUnits expect. The fields take whole bytes, so the units after
    // them stay on a byte boundary.
    WriteInfo(&pacsi->info, out);
    for (ZetSizeT i = 0; i < count; ++i) {
        const ZetDataBuffer *unit = ZetVector_ZetDataBufferAt(&pacsi->nalUnits, i);
        ZetDataBufferWriteBits16(out, 16, (uint16_t)unit->length);
        ZetDataBufferAppend(out, unit);
    }
    return ZET_TRUE;
}

ZetBool ZetH264SvcPacsiInsertNalUnit(ZetH264SvcPacsi *pacsi, const ZetDataBuffer *nal, int16_t index) {
    const ZetSizeT size = ZetVector_ZetDataBufferSize(&pacsi->nalUnits);
    // The same length limits as in ZetH264SvcPacsiWriteWithNalUnits, so a unit accepted here is
    // not refused when written.
    if (nal->length == 0 || nal->length > ZET_H264_RTP_MAX_NAL_SIZE || (index >= 0 && (ZetSizeT)index > size))
        return ZET_FALSE;
    // With three units in the list, -1 and 3 both append and 4 has been refused above.
    const ZetSizeT at = index < 0 ? size : (ZetSizeT)index;
    return ZetVector_ZetDataBufferInsert(&pacsi->nalUnits, ZetVector_ZetDataBufferAt(&pacsi->nalUnits, at), nal) !=
                   nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

void ZetH264SvcPacsiRemoveNalUnit(ZetH264SvcPacsi *pacsi, ZetSizeT index) {
    if (index < ZetVector_ZetDataBufferSize(&pacsi->nalUnits))
        ZetVector_ZetDataBufferErase(&pacsi->nalUnits, ZetVector_ZetDataBufferAt(&pacsi->nalUnits, index));
}

// The outputs are written whatever the result. After a STAP-A that breaks off they may hold the
// ids of the units read before the error, so a caller has to go by the return value.
ZetBool ZetH264SvcRtpPacketGetLayerInfo(const ZetDataBuffer *packet, uint8_t *temporalId, uint8_t *dependencyId,
                                        uint8_t *qualityId) {
    LayerMinimum layers;
    bool result = false;
    const ZetH264PacketType type = ZetH264RtpPacketGetType(packet);
    switch (type) {
    case ZET_H264_PACKET_TYPE_SINGLE_VCL:
        result = SingleUnitLayers(packet->data[0], FirstWord(packet), packet->length, &layers);
        break;
    case ZET_H264_PACKET_TYPE_SINGLE_NON_VCL: break;
    case ZET_H264_PACKET_TYPE_STAP_A: {
        ZetDataBuffer reader;
        ZetDataBufferConstructCopy(&reader, packet);
        ZetDataBuffer unit;
        ZetBool error = ZET_FALSE;
        for (ZetSizeT index = 0; ZetH264RtpPacketGetNextNalFromStapA(&reader, &unit, &error); ++index) {
            ZetH264SvcNalHeader h;
            const uint8_t unitType = unit.data[0] & kH264SvcRtpTypeMask;
            // A unit whose header does not decode is passed over; it does not fail the packet.
            const bool contributes =
                IsSvcHeaderType(unitType) && ZetH264SvcNalHeaderParseFromStart(&h, &unit) != nullptr;
            // The type and the header were copied out before, so the unit is not needed below.
            ZetDataBufferDestruct(&unit);
            if (contributes)
                layers.Add(h);
            // Only a PACSI in first place ends the search; one further back just adds its ids like
            // the others. If the leading one does not decode, the units after it are used instead.
            if (contributes && index == 0 && unitType == kPacsiType)
                break;
        }
        ZetDataBufferDestruct(&reader);
        if (error)
            PAYLOAD_ERROR("Error parsing STAP-A");
        // An error voids the answer even when some units contributed.
        result = layers.found && !error;
        break;
    }
    case ZET_H264_PACKET_TYPE_FU_A: {
        ZetDataBuffer payload;
        ZetBool start = ZET_FALSE;
        uint8_t header = 0;
        if (!ZetH264RtpPacketParseFuA(packet, &payload, &start, nullptr, &header)) {
            PAYLOAD_ERROR("Error parsing FU-A");
            break;
        }
        // Only the first fragment carries the rest of the SVC header. Later fragments hold slice
        // data, so they give no layers, and that is not logged as an error.
        if (start && payload.length >= 3) {
            // The rebuilt first byte and three payload bytes form the header: 74 with 80 10 07
            // gives 0x74801007, type 20 with dependency 1, quality 0 and temporal 0.
            const uint32_t word = (uint32_t)header << 24 | (uint32_t)payload.data[0] << 16 |
                                  (uint32_t)payload.data[1] << 8 | payload.data[2];
            result = SingleUnitLayers(header, word, 1 + payload.length, &layers);
        }
        ZetDataBufferDestruct(&payload);
        break;
    }
    default: PAYLOAD_ERROR("Unsupported NAL unit type %d", (int)type); break;
    }
    if (temporalId != nullptr)
        *temporalId = layers.temporalId;
    if (dependencyId != nullptr)
        *dependencyId = layers.dependencyId;
    if (qualityId != nullptr)
        *qualityId = layers.qualityId;
    return result ? ZET_TRUE : ZET_FALSE;
}

#undef PAYLOAD_ERROR
