// FEC packet operations, the XOR kernels and the sender. Payload fields are
// outside input: every length read from a payload is checked against the bytes
// that are really there before it is used.
#include "Rtp/ZetUlpFecRtp.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>

#include "Os/ZetCpu.h"
#include "Os/ZetLog.h"
#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRtpWire.h"

namespace {

// Builds, parses, writes and solves FEC packets, each the XOR of the media packets named in a
// 48-bit mask. The sender adds media packets to one shared open packet until it is closed, either
// on request or because a number no longer fits, and then moves it to the completed list. On the
// receiving side a payload is parsed, media packets are subtracted with the same XOR that added
// them, and the last one left is read back out of the recovery fields and data. The bulk XOR goes
// through a function pointer that is chosen once for the processor.
constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;
constexpr ZetSizeT kFecHeaderSize = 10 + 2; // fixed FEC header, then the level-0 protection length
constexpr ZetSizeT kMaxProtectionLength = 0xFFFF;

typedef void (*XorFunction)(uint8_t *, const uint8_t *, ZetSizeT);
// Starts with the byte version, so XORing works before ZetUlpFecXorInitialize has run. It is a
// plain pointer without synchronization, so choose the kernel before other threads use it.
XorFunction gXor = ZetUlpFecXorBytes;

// The mask reads from its high end: offset 0 is bit 47 and offset 47 is bit 0. The offset must be
// below the span, or the shift count goes negative.
uint64_t OffsetBit(uint16_t offset) { return uint64_t{1} << (ZET_ULP_FEC_MAX_SPAN - 1 - offset); }

// Modulo 65536, so base 65530 and number 2 give 8. A number before the base comes out as a large
// offset.
uint16_t Offset(const ZetUlpFecPacket *p, uint16_t sequenceNumber) { return (uint16_t)(sequenceNumber - p->snBase); }

// The low 32 bits stand for offsets 16 to 47. If one is set, the 16-bit mask cannot carry the
// packet.
bool LongMask(const ZetUlpFecPacket *p) { return (p->mask & 0xFFFFFFFFu) != 0; }

// The recovery fields and the header's bytes from 12 on, XORed into the data
// as far as it reaches; returns the header's size - 12.
ZetSizeT XorHeader(ZetUlpFecPacket *p, const ZetRtpHeader *h) {
    // The sequence number and SSRC are left out: recovery takes the first from the mask and the
    // second from its caller.
    p->pRecovery ^= h->padding;
    p->xRecovery ^= h->extension;
    p->mRecovery ^= h->marker;
    p->ptRecovery ^= h->payloadType;
    p->ccRecovery ^= (uint8_t)h->csrcCount;
    p->tsRecovery ^= h->timestamp;
    uint8_t head[4 * ZET_RTP_MAX_CSRC_COUNT + 4];
    uint8_t *end = head;
    // Bounds the writes to the local buffer, which has room for the largest CSRC list plus the
    // four bytes that open an extension.
    const uint32_t csrcCount = std::min<uint32_t>(h->csrcCount, ZET_RTP_MAX_CSRC_COUNT);
    for (uint32_t i = 0; i < csrcCount; ++i)
        end = ZetRtpStore32(end, h->csrcList[i]);
    if (h->extension) {
        end = ZetRtpStore16(end, h->extensionProfile);
        // The length field counts 32-bit words, so 8 bytes of extension data are stored as 2.
        end = ZetRtpStore16(end, (uint16_t)(h->extensionData.length / 4));
    }
    const ZetSizeT headLength = (ZetSizeT)(end - head);
    const ZetSizeT length = p->data.length;
    ZetUlpFecXor(p->data.data, head, std::min(length, headLength));
    if (h->extension && length > headLength)
        ZetUlpFecXor(p->data.data + headLength, h->extensionData.data,
                     std::min<ZetSizeT>(length - headLength, h->extensionData.length));
    // The full header part, even when the data was too short to take it all. The caller compares
    // it with its own limit before it goes on to the payload.
    return ZetRtpHeaderGetSize(h) - ZET_RTP_HEADER_FIXED_SIZE;
}

// Adds or removes a media packet, since XORing the same bytes twice cancels them. With two CSRCs
// and a 100-byte payload the protected length is 108: 8 bytes of header part, then the payload
// from offset 8. Data shorter than that takes only what fits, but the length recovery still gets
// the whole length.
void XorMediaPacket(ZetUlpFecPacket *p, const ZetRtpHeader *h, const ZetDataBuffer *payload) {
    const ZetSizeT protectedLength = ZetUlpFecGetProtectedLength(payload, h);
    const ZetSizeT n = std::min<ZetSizeT>(p->data.length, protectedLength);
    p->lengthRecovery ^= (uint16_t)protectedLength;
    const ZetSizeT headerPart = XorHeader(p, h);
    if (n > headerPart)
        ZetUlpFecXor(p->data.data + headerPart, payload->data, n - headerPart);
}

// Uses the allocator handed in and not the packet's own field, which is null in a parsed packet.
void PacketDeleter(void *pointer, ZetAllocator *allocator) {
    auto *packet = static_cast<ZetUlpFecPacket *>(pointer);
    ZetUlpFecPacketDestruct(packet);
    ZetAllocatorDeallocate(allocator, packet, sizeof(ZetUlpFecPacket));
}

// The open reference is dropped only after the list has its own, so a failed push leaves the
// packet open and owned.
ZetBool CloseOpenPacket(ZetUlpFecSender *sender, ZetList_ZetSharedPtr *completed) {
    if (!ZetList_ZetSharedPtrPushBack(completed, &sender->open))
        return ZET_FALSE;
    ZetSharedPtrReset(&sender->open);
    return ZET_TRUE;
}

} // namespace

ZetBool ZetUlpFecXorInitialize(void) {
    gXor = ZetProcessorHasSse2() ? ZetUlpFecXorBytesSse2 : ZetUlpFecXorBytes;
    return ZET_TRUE;
}

void ZetUlpFecXor(uint8_t *destination, const uint8_t *source, ZetSizeT count) { gXor(destination, source, count); }

void ZetUlpFecXorBytes(uint8_t *destination, const uint8_t *source, ZetSizeT count) {
    for (ZetSizeT i = 0; i < count; ++i)
        destination[i] ^= source[i];
}

void ZetUlpFecXorBytesSse2(uint8_t *destination, const uint8_t *source, ZetSizeT count) {
    // Single bytes up to an aligned destination, so the blocks can store aligned.
    for (; count > 0 && ((uintptr_t)destination & 15) != 0; --count)
        *destination++ ^= *source++;
    // The source may have any alignment, hence the unaligned load. With a destination 5 bytes past
    // a 16-byte boundary and a count of 40, 11 single bytes come first, then one block of 16, then
    // 13 single bytes.
    for (; count >= 16; count -= 16, destination += 16, source += 16) {
        const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i *>(destination));
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source));
        _mm_store_si128(reinterpret_cast<__m128i *>(destination), _mm_xor_si128(d, s));
    }
    for (; count > 0; --count)
        *destination++ ^= *source++;
}

// Everything after the fixed 12 header bytes: CSRC list, extension and payload. A plain header
// with a 100-byte payload gives 100.
ZetSizeT ZetUlpFecGetProtectedLength(const ZetDataBuffer *payload, const ZetRtpHeader *header) {
    return ZetRtpHeaderGetSize(header) + payload->length - ZET_RTP_HEADER_FIXED_SIZE;
}

// Overwrites the fields without releasing anything, so it is meant for raw memory and not for a
// packet that still holds data.
ZetUlpFecPacket *ZetUlpFecPacketConstruct(ZetUlpFecPacket *packet, ZetAllocator *allocator) {
    *packet = ZetUlpFecPacket{};
    packet->allocator = allocator;
    return packet;
}

void ZetUlpFecPacketDestruct(ZetUlpFecPacket *packet) { ZetDataBufferDestruct(&packet->data); }

ZetUlpFecPacket *ZetUlpFecPacketConstructFromPayload(ZetUlpFecPacket *packet, const ZetDataBuffer *payload) {
    // Done before the checks, so that the caller can destruct the packet even when null is
    // returned. The null allocator also marks it as parsed: ZetUlpFecPacketAddMediaPacket refuses
    // such a packet.
    ZetUlpFecPacketConstruct(packet, nullptr);
    const ZetSizeT size = payload->length;
    const uint8_t *p = payload->data;
    // The fixed part plus the shorter mask, 14 bytes, is the least that can be parsed. It also
    // keeps the subtraction in the next length check from going below zero.
    if (size < kFecHeaderSize + 2)
        return nullptr;
    const bool longMask = (p[0] & 0x40) != 0;
    packet->pRecovery = (p[0] >> 5) & 1;
    packet->xRecovery = (p[0] >> 4) & 1;
    packet->ccRecovery = p[0] & 0x0F;
    packet->mRecovery = p[1] >> 7;
    packet->ptRecovery = p[1] & 0x7F;
    packet->snBase = ZetRtpLoad16(p + 2);
    packet->tsRecovery = ZetRtpLoad32(p + 4);
    packet->lengthRecovery = ZetRtpLoad16(p + 8);
    const ZetSizeT protectionLength = ZetRtpLoad16(p + 10);
    const ZetSizeT maskSize = longMask ? 6 : 2;
    // The mask and the claimed protection length must both fit in what follows the 12 header
    // bytes. A 20-byte payload with a long mask has 8 bytes there, so it can protect at most 2.
    if (size - kFecHeaderSize < maskSize + protectionLength)
        return nullptr;
    const uint8_t *m = p + kFecHeaderSize;
    // Both forms put their first 16 bits into bits 47 to 32, so the rest of the code needs no
    // distinction. A short mask of 0x8000 becomes bit 47, which is offset 0.
    if (longMask)
        packet->mask = (uint64_t)ZetRtpLoad16(m) << 32 | ZetRtpLoad32(m + 2);
    else
        packet->mask = (uint64_t)ZetRtpLoad16(m) << 32;
    const ZetSizeT dataOffset = kFecHeaderSize + maskSize;
    if (ZetDataBufferAssignRange(&packet->data, payload, dataOffset, protectionLength) == nullptr)
        return nullptr;
    const ZetSizeT extra = size - dataOffset - protectionLength;
    if (extra > 0)
        ZET_LOG_INFO(gZetFecLogCategory, "Ignoring FEC layers 1+ (%zu extra bytes) in ULP FEC packet", extra);
    return packet;
}

ZetSharedPtr *ZetUlpFecPacketSharedPtrConstruct(ZetSharedPtr *sp, ZetUlpFecPacket *packet, ZetAllocator *allocator) {
    return ZetSharedPtrConstruct(sp, packet, allocator, PacketDeleter);
}

// 12 header bytes plus a mask of 6 or 2 bytes, then the data. It must agree with what
// ZetUlpFecPacketWrite puts out, because that reserves this size.
ZetSizeT ZetUlpFecPacketGetSize(const ZetUlpFecPacket *packet) {
    return (LongMask(packet) ? 18 : 14) + (ZetSizeT)packet->data.length;
}

ZetBool ZetUlpFecPacketWrite(const ZetUlpFecPacket *packet, ZetDataBuffer *out, ZetAllocator *allocator) {
    // The protection length travels in 16 bits, so longer data would be cut to a wrong value.
    if (packet->data.length > kMaxProtectionLength)
        return ZET_FALSE;
    if (!ZetDataBufferReserveNoCopy(out, ZetUlpFecPacketGetSize(packet), allocator))
        return ZET_FALSE;
    const bool longMask = LongMask(packet);
    ZetDataBufferWriteBits8(out, 1, 0);
    ZetDataBufferWriteBits8(out, 1, longMask ? 1 : 0);
    ZetDataBufferWriteBits8(out, 1, packet->pRecovery != 0);
    ZetDataBufferWriteBits8(out, 1, packet->xRecovery != 0);
    ZetDataBufferWriteBits8(out, 4, packet->ccRecovery);
    ZetDataBufferWriteBits8(out, 1, packet->mRecovery != 0);
    ZetDataBufferWriteBits8(out, 7, packet->ptRecovery);
    ZetDataBufferWriteBits16(out, 16, packet->snBase);
    ZetDataBufferWriteBits32(out, 32, packet->tsRecovery);
    ZetDataBufferWriteBits16(out, 16, packet->lengthRecovery);
    ZetDataBufferWriteBits16(out, 16, (uint16_t)packet->data.length);
    if (longMask)
        ZetDataBufferWriteBits64(out, 48, packet->mask);
    else
        ZetDataBufferWriteBits16(out, 16, (uint16_t)(packet->mask >> 32));
    return packet->data.length == 0 || ZetDataBufferWriteBytes(out, packet->data.data, packet->data.length);
}

ZetBool ZetUlpFecPacketProtects(const ZetUlpFecPacket *packet, uint16_t sequenceNumber) {
    const uint16_t offset = Offset(packet, sequenceNumber);
    // The span test comes before the shift. It also turns away numbers before the base, whose
    // offsets wrap to large values.
    return packet->mask != 0 && offset < ZET_ULP_FEC_MAX_SPAN && (packet->mask & OffsetBit(offset)) != 0;
}

// An empty mask does not count: nothing is left to rebuild.
ZetBool ZetUlpFecPacketIsRecoverable(const ZetUlpFecPacket *packet) { return std::popcount(packet->mask) == 1; }

uint16_t ZetUlpFecPacketGetFirstSeq(const ZetUlpFecPacket *packet) {
    if (packet->mask == 0)
        return packet->snBase;
    // The 16 unused bits above the 48-bit mask are taken off the leading zeros. With base 1000 and
    // bits 45 and 40 set there are 18 leading zeros, so the first number is 1002; the 40 trailing
    // zeros make the last one 1007.
    return (uint16_t)(packet->snBase + (std::countl_zero(packet->mask) - 16));
}

uint16_t ZetUlpFecPacketGetLastSeq(const ZetUlpFecPacket *packet) {
    if (packet->mask == 0)
        return packet->snBase;
    return (uint16_t)(packet->snBase + (ZET_ULP_FEC_MAX_SPAN - 1 - std::countr_zero(packet->mask)));
}

ZetBool ZetUlpFecPacketCanAddMediaPacket(const ZetUlpFecPacket *packet, uint16_t sequenceNumber) {
    if (packet->mask == 0)
        return ZET_TRUE;
    // Signed, so a number up to 32768 behind the base gives a negative distance. Inside the span
    // only a free bit is accepted, which refuses a repeated number. Outside it the base would have
    // to move, and that is allowed only if the old and new numbers still fit together into 48.
    const int16_t d = (int16_t)Offset(packet, sequenceNumber);
    if (d >= 0 && d < (int16_t)ZET_ULP_FEC_MAX_SPAN)
        return (packet->mask & OffsetBit((uint16_t)d)) == 0;
    if (d < 0)
        return (uint16_t)(ZetUlpFecPacketGetLastSeq(packet) - sequenceNumber) < ZET_ULP_FEC_MAX_SPAN;
    return (uint16_t)(sequenceNumber - ZetUlpFecPacketGetFirstSeq(packet)) < ZET_ULP_FEC_MAX_SPAN;
}

ZetBool ZetUlpFecPacketAddMediaPacket(ZetUlpFecPacket *packet, const ZetRtpHeader *header,
                                      const ZetDataBuffer *payload) {
    const uint16_t s = header->sequenceNumber;
    if (packet->allocator == nullptr || !ZetUlpFecPacketCanAddMediaPacket(packet, s))
        return ZET_FALSE;
    const ZetSizeT protectedLength = ZetUlpFecGetProtectedLength(payload, header);
    // Reserved before the mask or base changes, so running out of memory leaves the packet as it
    // was.
    if (protectedLength > packet->data.length &&
        !ZetDataBufferReserve(&packet->data, protectedLength, packet->allocator))
        return ZET_FALSE;
    if (packet->mask == 0) {
        packet->snBase = s;
    } else {
        const int16_t d = (int16_t)Offset(packet, s);
        if (d < 0) {
            packet->snBase = s;
            // The base moves back and the bits follow: from base 100 to 97 the shift is 3, and
            // number 100 goes from bit 47 to bit 44, offset 3. No bit drops off the end, since the
            // last number was checked against the span.
            packet->mask >>= -d;
        } else if (d >= (int16_t)ZET_ULP_FEC_MAX_SPAN) {
            // Leading offsets without a packet are given up to make room. With base 100, first
            // number 105 and new number 150, the mask moves left by 5, 105 becomes the base and
            // 150 gets offset 45.
            const uint16_t first = ZetUlpFecPacketGetFirstSeq(packet);
            packet->mask = (packet->mask << Offset(packet, first)) & kMask48;
            packet->snBase = first;
        }
    }
    packet->mask |= OffsetBit(Offset(packet, s));
    if (packet->data.length < protectedLength) {
        // Earlier, shorter packets count as padded with zeros. The length must grow before the
        // XOR, which stops at the current data length.
        memset(packet->data.data + packet->data.length, 0, protectedLength - packet->data.length);
        packet->data.length = (uint32_t)protectedLength;
    }
    XorMediaPacket(packet, header, payload);
    return ZET_TRUE;
}

ZetBool ZetUlpFecPacketSubtractMediaPacket(ZetUlpFecPacket *packet, const ZetRtpHeader *header,
                                           const ZetDataBuffer *payload) {
    if (!ZetUlpFecPacketProtects(packet, header->sequenceNumber))
        return ZET_FALSE;
    // Clearing the bit makes a second subtraction of the same number fail the test above, where
    // the XOR would otherwise put the packet back in.
    packet->mask &= ~OffsetBit(Offset(packet, header->sequenceNumber));
    XorMediaPacket(packet, header, payload);
    return ZET_TRUE;
}

ZetBool ZetUlpFecPacketUpdateMediaHeader(ZetUlpFecPacket *packet, const ZetRtpHeader *oldHeader,
                                         const ZetRtpHeader *newHeader) {
    // Only the header part is exchanged, by XORing the old one out and the new one in. The sizes
    // must match, or the payload would start at a different offset and the length recovery would
    // no longer be right.
    if (!ZetUlpFecPacketProtects(packet, oldHeader->sequenceNumber) ||
        oldHeader->sequenceNumber != newHeader->sequenceNumber ||
        ZetRtpHeaderGetSize(oldHeader) != ZetRtpHeaderGetSize(newHeader))
        return ZET_FALSE;
    XorHeader(packet, oldHeader);
    XorHeader(packet, newHeader);
    return ZET_TRUE;
}

ZetBool ZetUlpFecPacketRecoverMediaPacket(const ZetUlpFecPacket *packet, uint32_t ssrc, ZetRtpHeader *header,
                                          ZetDataBuffer *payload) {
    const ZetDataBuffer *data = &packet->data;
    const ZetSizeT length = packet->lengthRecovery;
    // With several packets left the fields are still a mixture, so exactly one bit is required.
    // The recovered length is checked against the data because subtraction can turn it into any
    // 16-bit value.
    if (!ZetUlpFecPacketIsRecoverable(packet) || data->length < length)
        return ZET_FALSE;
    header->padding = packet->pRecovery;
    header->marker = packet->mRecovery;
    header->payloadType = packet->ptRecovery;
    // The one remaining mask bit names the lost packet. On a later failure the header stays partly
    // filled, so the caller must not use it after ZET_FALSE.
    header->sequenceNumber = ZetUlpFecPacketGetFirstSeq(packet);
    header->timestamp = packet->tsRecovery;
    header->ssrc = ssrc;
    header->csrcCount = 0;
    header->extension = 0;
    if (packet->ccRecovery == 0 && packet->xRecovery == 0)
        return ZetDataBufferAssignRange(payload, data, 0, length) != nullptr ? ZET_TRUE : ZET_FALSE;
    ZetSizeT position = 0;
    // Each pass checks for 4 more bytes before it reads them, so position never passes the data
    // length and the subtraction cannot wrap.
    for (uint8_t i = 0; i < packet->ccRecovery; ++i, position += 4)
        if (data->length - position < 4 || !ZetRtpHeaderAddCsrc(header, ZetRtpLoad32(data->data + position)))
            return ZET_FALSE;
    if (packet->xRecovery) {
        if (data->length - position < 4)
            return ZET_FALSE;
        const uint16_t profile = ZetRtpLoad16(data->data + position);
        const ZetSizeT extensionLength = (ZetSizeT)ZetRtpLoad16(data->data + position + 2) * 4;
        position += 4;
        if (data->length - position < extensionLength)
            return ZET_FALSE;
        ZetDataBuffer extension{};
        const bool ok = ZetDataBufferAssignRange(&extension, data, position, extensionLength) != nullptr &&
                        ZetRtpHeaderSetExtension(header, profile, &extension);
        ZetDataBufferDestruct(&extension);
        if (!ok)
            return ZET_FALSE;
        position += extensionLength;
    }
    // A hostile length recovery may end inside the header part.
    if (position > length)
        return ZET_FALSE;
    // The payload is what follows the header part: with one CSRC and a length of 104 it is the 100
    // bytes from offset 4.
    return ZetDataBufferAssignRange(payload, data, position, length - position) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetUlpFecSender *ZetUlpFecSenderConstruct(ZetUlpFecSender *sender, ZetAllocator *allocator) {
    ZetSharedPtrConstructDefault(&sender->open);
    sender->allocator = allocator;
    return sender;
}

// A packet still open is released without reaching a completed list. References handed out through
// the protecting list keep it alive.
void ZetUlpFecSenderDestruct(ZetUlpFecSender *sender) { ZetSharedPtrReset(&sender->open); }

ZetBool ZetUlpFecSenderAddMediaPacket(ZetUlpFecSender *sender, const ZetRtpHeader *header, const ZetDataBuffer *payload,
                                      ZetBool close, ZetList_ZetSharedPtr *protecting,
                                      ZetList_ZetSharedPtr *completed) {
    auto open = [sender] { return static_cast<ZetUlpFecPacket *>(ZetSharedPtrGet(&sender->open)); };
    // Closes the open packet when the number is too far away or already in it. This can happen
    // without close being set, so completed must be a valid list on every call.
    if (open() != nullptr && !ZetUlpFecPacketCanAddMediaPacket(open(), header->sequenceNumber) &&
        !CloseOpenPacket(sender, completed))
        return ZET_FALSE;
    if (open() == nullptr) {
        void *memory = ZetAllocatorAllocate(sender->allocator, sizeof(ZetUlpFecPacket));
        if (memory == nullptr)
            return ZET_FALSE;
        auto *packet = ZetUlpFecPacketConstruct(static_cast<ZetUlpFecPacket *>(memory), sender->allocator);
        if (ZetUlpFecPacketSharedPtrConstruct(&sender->open, packet, sender->allocator) == nullptr) {
            // No shared pointer owns the packet yet, so it is freed by hand.
            PacketDeleter(packet, sender->allocator);
            return ZET_FALSE;
        }
    }
    // If this fails on a freshly made packet, the empty packet stays open, and the next call can
    // use it since an empty mask accepts any number.
    if (!ZetUlpFecPacketAddMediaPacket(open(), header, payload))
        return ZET_FALSE;
    // Must come before the closing step, which resets the open reference. The media packet is
    // already XORed in here, so a failure from this point on does not take it out again.
    if (protecting != nullptr && !ZetList_ZetSharedPtrPushBack(protecting, &sender->open))
        return ZET_FALSE;
    if (close && !CloseOpenPacket(sender, completed))
        return ZET_FALSE;
    return ZET_TRUE;
}
