// Single NAL unit, STAP-A and FU-A packets, the intra test and the payload
// module's table. No state apart from the two log categories.
#include "plugins/ZetH264Rtp.h"

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"

// Packs H.264 NAL units into RTP payloads, unpacks them again, and tells whether a payload holds a
// unit a decoder can start from. One rule on the first byte's low five bits sorts payloads and
// units alike, and both the aggregate builder and the intra test branch on it. The STAP-A builder
// checks and sizes its units before it touches the output, while reading goes through one cursor
// function shared by the list parser and the intra test. The FU-A builder spreads the unit's
// header byte over two bytes, from which the parser rebuilds it.
ZetLogCategory gZetH264PayloadLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetH264SvcPacketTrackerLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

// Passed to both the initialise and the uninitialise call, so the two must go on sharing this one
// counter.
int32_t gPayloadInitCount = 0;

// Both registrations are attempted before either result is tested, so a failure of the first still
// leaves the second tried.
ZetBool RegisterCategories(void) {
    gZetH264PayloadLogCategory = ZetLogRegisterCategory("ZetH264Payload", "H.264 Payload Formatting");
    gZetH264SvcPacketTrackerLogCategory = ZetLogRegisterCategory(
        "ZetH264SvcPacketTracker", "State of received and non-received packets in an H.264 SVC RTP stream");
    return gZetH264PayloadLogCategory != ZET_LOG_CATEGORY_INVALID &&
           gZetH264SvcPacketTrackerLogCategory != ZET_LOG_CATEGORY_INVALID;
}

// Registration is listed after the two base modules and has no undo step, hence the null.
constexpr ZetInitTableEntry kPayloadInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {RegisterCategories, nullptr},
};

// The masks split a header byte into the forbidden bit, two NRI bits and five type bits: 0x65 is
// forbidden bit 0, NRI bits 0x60 and type 5.
constexpr uint8_t kStapAType = 24;
constexpr uint8_t kFuAType = 28;
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kForbiddenBit = 0x80;
constexpr uint8_t kNriMask = 0x60;

#define PAYLOAD_ERROR(...) ZET_LOG_ERROR(gZetH264PayloadLogCategory, __VA_ARGS__)

// A NAL unit is intra or a parameter set by its type, or by the I flag of its SVC header.
bool UnitIsIntraOrParameterSet(uint8_t header, uint8_t second) {
    switch (header & kTypeMask) {
    case 5:
    case 7:
    case 8:
    case 13:
    case 15: return true;
    case 14:
    case 20:
    case 30: return (second & 0x40) != 0;
    default: return false;
    }
}

bool UnitIsIntraOrParameterSet(const ZetDataBuffer *unit) {
    return UnitIsIntraOrParameterSet(unit->data[0], unit->length > 1 ? unit->data[1] : 0);
}

} // namespace

ZetBool ZetH264PayloadInitialize(void) {
    return ZetInitTableInitializeCounted(kPayloadInitTable, ZET_COUNTOF(kPayloadInitTable), &gPayloadInitCount);
}

void ZetH264PayloadUninitialize(void) {
    ZetInitTableUninitializeCounted(kPayloadInitTable, ZET_COUNTOF(kPayloadInitTable), &gPayloadInitCount);
}

const char *ZetH264PacketTypeGetName(ZetH264PacketType type) {
    switch (type) {
    case ZET_H264_PACKET_TYPE_SINGLE_VCL: return "single VCL NAL unit";
    case ZET_H264_PACKET_TYPE_SINGLE_NON_VCL: return "single non-VCL NAL unit";
    case ZET_H264_PACKET_TYPE_STAP_A: return "STAP-A";
    case ZET_H264_PACKET_TYPE_STAP_B: return "STAP-B";
    case ZET_H264_PACKET_TYPE_MTAP16: return "MTAP16";
    case ZET_H264_PACKET_TYPE_MTAP24: return "MTAP24";
    case ZET_H264_PACKET_TYPE_FU_A: return "FU-A";
    case ZET_H264_PACKET_TYPE_FU_B: return "FU-B";
    case ZET_H264_PACKET_TYPE_PACSI: return "PACSI";
    default: return "unknown H.264 packet type";
    }
}

ZetH264PacketType ZetH264PacketTypeFromHeaderByte(uint8_t header) {
    const uint8_t type = header & kTypeMask;
    if ((type >= 1 && type <= 5) || type == 20)
        return ZET_H264_PACKET_TYPE_SINGLE_VCL;
    if ((type >= 6 && type <= 19) || (type >= 21 && type <= 23))
        return ZET_H264_PACKET_TYPE_SINGLE_NON_VCL;
    // The cast holds because the enumerators from STAP-A to PACSI equal their wire types 24 to 30.
    if (type >= 24 && type <= 30)
        return (ZetH264PacketType)type;
    return ZET_H264_PACKET_TYPE_UNKNOWN;
}

ZetH264PacketType ZetH264RtpPacketGetType(const ZetDataBuffer *packet) {
    if (packet->length == 0)
        return ZET_H264_PACKET_TYPE_UNKNOWN;
    return ZetH264PacketTypeFromHeaderByte(packet->data[0]);
}

ZetBool ZetH264RtpPacketBuildStapA(const ZetVector_ZetDataBuffer *nalUnits, ZetDataBuffer *out,
                                   ZetAllocator *allocator) {
    uint8_t header = kStapAType;
    // Starts at 1 for the STAP-A header. The sum is 64 bits wide and is compared with the capacity
    // limit before it is narrowed.
    uint64_t size = 1;
    const ZetSizeT count = ZetVector_ZetDataBufferSize(nalUnits);
    for (ZetSizeT i = 0; i < count; ++i) {
        const ZetDataBuffer *unit = ZetVector_ZetDataBufferAt(nalUnits, i);
        // The length is tested before the first byte is read below, and the upper bound keeps it
        // within the 16-bit size field.
        if (unit->length == 0 || unit->length > ZET_H264_RTP_MAX_NAL_SIZE) {
            PAYLOAD_ERROR("Bad NAL length %lu for NAL %d", (unsigned long)unit->length, (int)i);
            return ZET_FALSE;
        }
        const ZetH264PacketType type = ZetH264PacketTypeFromHeaderByte(unit->data[0]);
        const bool accepted = type == ZET_H264_PACKET_TYPE_SINGLE_VCL || type == ZET_H264_PACKET_TYPE_SINGLE_NON_VCL ||
                              (type == ZET_H264_PACKET_TYPE_PACSI && i == 0);
        if (!accepted) {
            PAYLOAD_ERROR("Bad NAL type %d (%d) for NAL unit %lu of STAP", (int)type, (int)(unit->data[0] & kTypeMask),
                          (unsigned long)i);
            return ZET_FALSE;
        }
        // The aggregate's header takes the forbidden bit if any unit has it, and the highest NRI
        // among the units: 0x67 and 0x41 give 0x78, which is NRI bits 0x60 with type 24.
        header |= unit->data[0] & kForbiddenBit;
        if ((unit->data[0] & kNriMask) > (header & kNriMask))
            header = (uint8_t)((header & ~kNriMask) | (unit->data[0] & kNriMask));
        size += 2 + unit->length;
    }
    if (size > ZET_DATA_BUFFER_MAX_CAPACITY || !ZetDataBufferReserveNoCopy(out, (ZetSizeT)size, allocator)) {
        PAYLOAD_ERROR("Unable to reserve %lu bytes for STAP-A", (unsigned long)size);
        return ZET_FALSE;
    }
    ZetDataBufferWriteBits8(out, 8, header);
    // Each unit follows its 16-bit size. Units of 10 and 4 bytes make 1 + 12 + 6 = 19 bytes,
    // exactly what was reserved, so the writes are not checked one by one.
    for (ZetSizeT i = 0; i < count; ++i) {
        const ZetDataBuffer *unit = ZetVector_ZetDataBufferAt(nalUnits, i);
        ZetDataBufferWriteBits16(out, 16, (uint16_t)unit->length);
        ZetDataBufferAppend(out, unit);
    }
    return ZET_TRUE;
}

ZetBool ZetH264RtpPacketGetNextNalFromStapA(ZetDataBuffer *reader, ZetDataBuffer *nal, ZetBool *error) {
    // Kept from before the header skip, so a fault on the first unit puts the cursor back at 0 and
    // not at 8.
    const uint32_t startPosition = reader->bitPos;
    *error = ZET_TRUE;
    if (reader->bitPos == 0) {
        if (reader->length == 0 || (reader->data[0] & kTypeMask) != kStapAType)
            return ZET_FALSE;
        reader->bitPos = 8;
    }
    const ZetSizeT remaining = ZetDataBufferGetRemainingReadableBitCount(reader);
    // Nothing left on a unit boundary is the normal end, the only false return that clears the
    // error flag.
    if (remaining == 0) {
        *error = ZET_FALSE;
        return ZET_FALSE;
    }
    uint16_t size = 0;
    if (!ZetDataBufferReadBits16(reader, 16, &size)) {
        reader->bitPos = startPosition;
        return ZET_FALSE;
    }
    // The bits were counted before the size field was read, so its 16 come off here. In a 19-byte
    // packet the first unit sees 144 bits left and may take up to (144 - 16) / 8 = 16 bytes.
    const ZetSizeT remainingBytes = (remaining - 16) / 8;
    if (size == 0) {
        ZET_LOG_DEBUG(gZetH264PayloadLogCategory, "NAL is zero length");
    } else if (size > remainingBytes) {
        ZET_LOG_DEBUG(gZetH264PayloadLogCategory, "nal length too big for packet: nalLen %lu > remainingBytes %lu",
                      (unsigned long)size, (unsigned long)remainingBytes);
    } else if (ZetDataBufferReadSubBuffer(nal, reader, size) == nullptr) {
        PAYLOAD_ERROR("Unable to construct databuffer for individual NAL");
    } else {
        *error = ZET_FALSE;
        return ZET_TRUE;
    }
    reader->bitPos = startPosition;
    return ZET_FALSE;
}

ZetBool ZetH264RtpPacketParseStapA(const ZetDataBuffer *packet, ZetVector_ZetDataBuffer *nalUnits) {
    ZetVector_ZetDataBufferClear(nalUnits);
    if (packet->length == 0) {
        PAYLOAD_ERROR("Packet is zero length");
        return ZET_FALSE;
    }
    if ((packet->data[0] & kTypeMask) != kStapAType) {
        PAYLOAD_ERROR("Packet is not a STAP-A");
        return ZET_FALSE;
    }
    ZetDataBuffer reader;
    // The cursor moves on a copy because the caller's packet is const.
    ZetDataBufferConstructCopy(&reader, packet);
    ZetDataBuffer unit;
    ZetBool error = ZET_FALSE;
    while (ZetH264RtpPacketGetNextNalFromStapA(&reader, &unit, &error)) {
        if (!ZetVector_ZetDataBufferPushBackTaken(nalUnits, &unit)) {
            // A failed push leaves the view with this function, so it is released here. The error
            // must be set by hand, since the successful read just before had cleared it.
            ZetDataBufferDestruct(&unit);
            PAYLOAD_ERROR("Unable to append NAL to NAL vector");
            error = ZET_TRUE;
            break;
        }
    }
    ZetDataBufferDestruct(&reader);
    if (error) {
        // The vector's size is the index of the unit that failed, so it is logged before the
        // vector is cleared.
        PAYLOAD_ERROR("Error parsing STAP-A NAL %lu", (unsigned long)ZetVector_ZetDataBufferSize(nalUnits));
        ZetVector_ZetDataBufferClear(nalUnits);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetH264RtpPacketBuildFuA(const ZetDataBuffer *nal, ZetSizeT offset, ZetSizeT end, ZetDataBuffer *out,
                                 ZetAllocator *allocator) {
    // The range comes from the caller's arithmetic: one outside the unit would copy foreign memory.
    const ZetSizeT first = offset == 0 ? 1 : offset;
    // Requiring first <= end also keeps end - first from wrapping. An empty range at offset 0 is
    // refused, because first is then already 1.
    if (nal->length == 0 || end > nal->length || first > end) {
        PAYLOAD_ERROR("Bad FU-A range %lu to %lu of NAL of length %lu", (unsigned long)offset, (unsigned long)end,
                      (unsigned long)nal->length);
        return ZET_FALSE;
    }
    const uint8_t header = nal->data[0];
    const bool startBit = offset == 0;
    const bool endBit = !startBit && end == nal->length;
    if (!ZetDataBufferReserveNoCopy(out, 2 + (end - first), allocator)) {
        PAYLOAD_ERROR("Unable to reserve %lu bytes for FU-A", (unsigned long)(2 + (end - first)));
        return ZET_FALSE;
    }
    // A 3000-byte unit with header 0x65 cut at 1400 and 2800 gives packets starting 7C 85, 7C 05
    // and 7C 45, of 1401, 1402 and 202 bytes. The first is a byte shorter because the unit's
    // header byte travels in these two bytes instead.
    ZetDataBufferWriteBits8(out, 8, (uint8_t)((header & 0xE0) | kFuAType));
    ZetDataBufferWriteBits8(out, 8, (uint8_t)((startBit ? 0x80 : 0) | (endBit ? 0x40 : 0) | (header & kTypeMask)));
    ZetDataBufferWriteBytes(out, nal->data + first, end - first);
    return ZET_TRUE;
}

ZetBool ZetH264RtpPacketParseFuA(const ZetDataBuffer *packet, ZetDataBuffer *payload, ZetBool *start, ZetBool *end,
                                 uint8_t *nalHeader) {
    if (packet->length < 2) {
        PAYLOAD_ERROR("Packet is too short for a FU-A");
        return ZET_FALSE;
    }
    if ((packet->data[0] & kTypeMask) != kFuAType) {
        PAYLOAD_ERROR("Packet is not a FU-A");
        return ZET_FALSE;
    }
    const uint8_t indicator = packet->data[0];
    const uint8_t fuHeader = packet->data[1];
    // The payload is constructed only once both checks have passed, so after a false return the
    // caller must not destruct it.
    ZetDataBufferConstructWithCapacity(payload, 0, nullptr);
    ZetDataBufferAssignRange(payload, packet, 2, packet->length - 2);
    if (start != nullptr)
        *start = (fuHeader & 0x80) ? ZET_TRUE : ZET_FALSE;
    if (end != nullptr)
        *end = (fuHeader & 0x40) ? ZET_TRUE : ZET_FALSE;
    if (nalHeader != nullptr)
        *nalHeader = (uint8_t)((indicator & 0xE0) | (fuHeader & kTypeMask));
    return ZET_TRUE;
}

ZetBool ZetH264RtpPacketContainsIntraOrParameterSet(const ZetDataBuffer *packet) {
    const ZetH264PacketType type = ZetH264RtpPacketGetType(packet);
    switch (type) {
    case ZET_H264_PACKET_TYPE_SINGLE_VCL:
    case ZET_H264_PACKET_TYPE_SINGLE_NON_VCL: return UnitIsIntraOrParameterSet(packet) ? ZET_TRUE : ZET_FALSE;
    case ZET_H264_PACKET_TYPE_STAP_A: {
        ZetDataBuffer reader;
        ZetDataBufferConstructCopy(&reader, packet);
        ZetDataBuffer unit;
        ZetBool error = ZET_FALSE;
        bool found = false;
        // Stops at the first match, so a fault further on in the packet does not change a true
        // answer.
        while (!found && ZetH264RtpPacketGetNextNalFromStapA(&reader, &unit, &error)) {
            found = UnitIsIntraOrParameterSet(&unit);
            ZetDataBufferDestruct(&unit);
        }
        ZetDataBufferDestruct(&reader);
        if (found)
            return ZET_TRUE;
        if (error)
            PAYLOAD_ERROR("Error parsing STAP-A");
        return ZET_FALSE;
    }
    case ZET_H264_PACKET_TYPE_FU_A: {
        ZetDataBuffer payload;
        ZetBool start = ZET_FALSE;
        uint8_t header = 0;
        if (!ZetH264RtpPacketParseFuA(packet, &payload, &start, nullptr, &header)) {
            PAYLOAD_ERROR("Error parsing FU-A");
            return ZET_FALSE;
        }
        // Only the first fragment's payload begins with the unit's second byte; later ones begin
        // mid-unit, where a 0x40 bit means nothing. So every fragment of a type 5 unit answers
        // true, but of a type 20 unit only the first can. The byte is read before the view is
        // released.
        const uint8_t second = start && payload.length > 0 ? payload.data[0] : 0;
        ZetDataBufferDestruct(&payload);
        return UnitIsIntraOrParameterSet(header, second) ? ZET_TRUE : ZET_FALSE;
    }
    // An empty payload and a PACSI sent on its own end up here too, as false with a logged error.
    default: PAYLOAD_ERROR("Unsupported NAL unit type %d", (int)type); return ZET_FALSE;
    }
}

#undef PAYLOAD_ERROR
