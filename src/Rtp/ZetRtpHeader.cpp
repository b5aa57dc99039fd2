// RTP header records: copy, parse and write, and the sender's random template.
// Every read of a received packet is checked against its length first.
#include "Rtp/ZetRtpHeader.h"

#include <cstring>

#include "Os/ZetRandom.h"
#include "Os/ZetTime.h"
#include "Rtp/ZetRtpWire.h"

namespace {

// Converts RTP headers to bytes and back, and draws a sender's random starting values. A header
// owns at most one CSRC block, made from its allocator when a CSRC is first added, parsed or
// copied in, while its extension bytes sit in a buffer that can share its block with a packet or
// another header. A header must be constructed before it is parsed into, assigned to or
// destructed, because those paths test its CSRC pointer for null. A writer first asks
// ZetRtpHeaderGetSize for the room needed; both functions go by the same CSRC count and extension
// flag.
constexpr ZetSizeT kCsrcBlockSize = ZET_RTP_MAX_CSRC_COUNT * sizeof(uint32_t);

// Makes room for all 15 entries, 60 bytes, whatever the count in use, so a reused block fits any
// valid count and never has to grow.
uint32_t *NewCsrcBlock(ZetAllocator *allocator) {
    return static_cast<uint32_t *>(ZetAllocatorAllocate(allocator, kCsrcBlockSize));
}

// Must give back the same size that was allocated, hence the shared constant. The null left behind
// makes a second call do nothing and tells later code to make a new block.
void FreeCsrcBlock(ZetRtpHeader *header) {
    if (header->csrcList != nullptr)
        ZetAllocatorDeallocate(header->allocator, header->csrcList, kCsrcBlockSize);
    header->csrcList = nullptr;
}

// Leaves out the allocator, the CSRC block and the extension buffer, which the callers handle by
// their own ownership rules. The CSRC count is copied here, so the block has to be brought into
// line with it.
void CopyScalars(ZetRtpHeader *dst, const ZetRtpHeader *src) {
    dst->padding = src->padding;
    dst->extension = src->extension;
    dst->marker = src->marker;
    dst->payloadType = src->payloadType;
    dst->sequenceNumber = src->sequenceNumber;
    dst->extensionProfile = src->extensionProfile;
    dst->timestamp = src->timestamp;
    dst->ssrc = src->ssrc;
    dst->csrcCount = src->csrcCount;
    dst->time = src->time;
}

// The local array limits bytes to 4; the callers pass 2, which gives 0..65535, or 4. On failure
// the caller's value stays unwritten.
ZetBool RandomWord(uint32_t *value, ZetSizeT bytes) {
    uint8_t random[4] = {};
    if (!ZetRandomGetBytes(random, bytes))
        return ZET_FALSE;
    *value = bytes == 2 ? ZetRtpLoad16(random) : ZetRtpLoad32(random);
    return ZET_TRUE;
}

} // namespace

ZetRtpHeader *ZetRtpHeaderConstruct(ZetRtpHeader *header, ZetAllocator *allocator) {
    memset(header, 0, sizeof *header);
    header->allocator = allocator;
    ZetDataBufferConstructWithCapacity(&header->extensionData, 0, allocator);
    header->time = ZetTimeGetCurrentMonotonicTime();
    return header;
}

ZetRtpHeader *ZetRtpHeaderConstructCopy(ZetRtpHeader *dst, const ZetRtpHeader *src) {
    CopyScalars(dst, src);
    dst->allocator = src->allocator;
    dst->csrcList = nullptr;
    ZetDataBufferConstructCopy(&dst->extensionData, &src->extensionData);
    if (src->csrcList != nullptr) {
        dst->csrcList = NewCsrcBlock(dst->allocator);
        if (dst->csrcList == nullptr) {
            // Releases the one thing dst holds by now, so a caller that gets null must not
            // destruct dst.
            ZetDataBufferDestruct(&dst->extensionData);
            return nullptr;
        }
        memcpy(dst->csrcList, src->csrcList, src->csrcCount * sizeof(uint32_t));
    }
    return dst;
}

ZetRtpHeader *ZetRtpHeaderAssign(ZetRtpHeader *dst, const ZetRtpHeader *src) {
    if (dst == src)
        return dst;
    if (src->csrcList == nullptr) {
        FreeCsrcBlock(dst);
    } else {
        // The block is obtained before any other field changes, so a null return leaves dst with
        // its old values.
        if (dst->csrcList == nullptr && (dst->csrcList = NewCsrcBlock(dst->allocator)) == nullptr)
            return nullptr;
        memcpy(dst->csrcList, src->csrcList, src->csrcCount * sizeof(uint32_t));
    }
    CopyScalars(dst, src);
    ZetDataBufferAssign(&dst->extensionData, &src->extensionData);
    return dst;
}

void ZetRtpHeaderDestruct(ZetRtpHeader *header) {
    ZetDataBufferDestruct(&header->extensionData);
    FreeCsrcBlock(header);
}

ZetBool ZetRtpHeaderAddCsrc(ZetRtpHeader *header, uint32_t csrc) {
    if (header->csrcCount >= ZET_RTP_MAX_CSRC_COUNT)
        return ZET_FALSE;
    if (header->csrcList == nullptr && (header->csrcList = NewCsrcBlock(header->allocator)) == nullptr)
        return ZET_FALSE;
    header->csrcList[header->csrcCount++] = csrc;
    return ZET_TRUE;
}

ZetBool ZetRtpHeaderSetExtension(ZetRtpHeader *header, uint16_t profile, const ZetDataBuffer *buffer) {
    const ZetSizeT length = buffer->length;
    // Rounds up to whole 32-bit words: 5 bytes become 8, while 8 stay 8.
    const ZetSizeT rounded = (length + 3) & ~(ZetSizeT)3;
    ZetDataBuffer extension;
    ZetDataBufferConstructCopy(&extension, buffer);
    // Spare capacity alone does not permit writing, since the copy still shares the caller's
    // block; it is made unique first. With too little capacity a larger block is reserved instead.
    if (rounded != length) {
        // The caller's bytes stay untouched: the padding goes into a block of our own.
        const ZetBool unique = ZetDataBufferGetCapacity(&extension) >= rounded
                                   ? ZetDataBufferMakeUnique(&extension)
                                   : ZetDataBufferReserve(&extension, rounded, header->allocator);
        if (!unique) {
            ZetDataBufferDestruct(&extension);
            return ZET_FALSE;
        }
        memset(extension.data + length, 0, rounded - length);
        extension.length = (uint32_t)rounded;
    }
    // The header is touched only after the last step that can fail, so a false return leaves its
    // old extension in place.
    ZetDataBufferAssign(&header->extensionData, &extension);
    ZetDataBufferDestruct(&extension);
    header->extension = 1;
    header->extensionProfile = profile;
    return ZET_TRUE;
}

// With 2 CSRCs and 8 extension bytes this gives 12 + 8 + 4 + 8 = 32. Extension bytes are ignored
// while the extension flag is 0.
ZetSizeT ZetRtpHeaderGetSize(const ZetRtpHeader *header) {
    ZetSizeT size = ZET_RTP_HEADER_FIXED_SIZE + 4 * (ZetSizeT)header->csrcCount;
    if (header->extension)
        size += 4 + header->extensionData.length;
    return size;
}

// The first byte carries version 2 in its top bits: an extension and 2 CSRCs without padding give
// 0x92. Marker set with payload type 96 gives 0xE0 as the second byte.
uint8_t *ZetRtpHeaderWrite(const ZetRtpHeader *header, uint8_t *out) {
    *out++ =
        (uint8_t)(0x80 | (header->padding ? 0x20 : 0) | (header->extension ? 0x10 : 0) | (header->csrcCount & 0x0F));
    *out++ = (uint8_t)((header->marker ? 0x80 : 0) | (header->payloadType & 0x7F));
    out = ZetRtpStore16(out, header->sequenceNumber);
    out = ZetRtpStore32(out, header->timestamp);
    out = ZetRtpStore32(out, header->ssrc);
    for (uint32_t i = 0; i < header->csrcCount; ++i)
        out = ZetRtpStore32(out, header->csrcList[i]);
    if (header->extension) {
        out = ZetRtpStore16(out, header->extensionProfile);
        // The wire length counts 32-bit words without this 4-byte head, so 8 bytes are written as
        // 2. This relies on the padding done in ZetRtpHeaderSetExtension.
        out = ZetRtpStore16(out, (uint16_t)(header->extensionData.length / 4));
        if (header->extensionData.length > 0)
            memcpy(out, header->extensionData.data, header->extensionData.length);
        out += header->extensionData.length;
    }
    return out;
}

ZetBool ZetRtpHeaderParse(ZetRtpHeader *header, const ZetDataBuffer *packet, ZetDataBuffer *payload) {
    header->time = ZetTimeGetCurrentMonotonicTime();
    const uint8_t *p = packet->data;
    const ZetSizeT size = packet->length;
    // The length test comes first because it guards the read of p[0]. The top two bits must hold
    // version 2.
    if (size < ZET_RTP_HEADER_FIXED_SIZE || (p[0] & 0xC0) != 0x80)
        return ZET_FALSE;
    header->padding = (p[0] >> 5) & 1;
    header->extension = (p[0] >> 4) & 1;
    header->csrcCount = p[0] & 0x0F;
    header->marker = p[1] >> 7;
    header->payloadType = p[1] & 0x7F;
    header->sequenceNumber = ZetRtpLoad16(p + 2);
    header->timestamp = ZetRtpLoad32(p + 4);
    header->ssrc = ZetRtpLoad32(p + 8);
    ZetSizeT at = ZET_RTP_HEADER_FIXED_SIZE;
    if (header->csrcCount > 0) {
        // Compares with the bytes that remain; at never exceeds size here, so the unsigned
        // subtraction cannot wrap. The extension checks below work the same way.
        if (size - at < 4 * (ZetSizeT)header->csrcCount)
            return ZET_FALSE;
        if (header->csrcList == nullptr && (header->csrcList = NewCsrcBlock(header->allocator)) == nullptr)
            return ZET_FALSE;
        for (uint32_t i = 0; i < header->csrcCount; ++i, at += 4)
            header->csrcList[i] = ZetRtpLoad32(p + at);
    }
    if (header->extension) {
        if (size - at < 4)
            return ZET_FALSE;
        header->extensionProfile = ZetRtpLoad16(p + at);
        // The field counts words, so 3 means 12 bytes.
        const ZetSizeT extensionLength = 4 * (ZetSizeT)ZetRtpLoad16(p + at + 2);
        at += 4;
        if (size - at < extensionLength)
            return ZET_FALSE;
        ZetDataBufferAssignRange(&header->extensionData, packet, at, extensionLength);
        at += extensionLength;
    } else {
        // A reused header may still hold a view of an earlier packet's extension; it is let go
        // here.
        ZetDataBufferDestruct(&header->extensionData);
    }
    // The last byte of a padded packet counts the padding, itself included. For size 112, at 12
    // and a last byte of 4, the payload shrinks from 100 to 96 bytes.
    ZetSizeT payloadLength = size - at;
    // A count that is not below the payload length leaves the payload whole.
    if (header->padding && payloadLength > 0 && p[size - 1] < payloadLength)
        payloadLength -= p[size - 1];
    ZetDataBufferAssignRange(payload, packet, at, payloadLength);
    return ZET_TRUE;
}

ZetRtpSenderHeader *ZetRtpSenderHeaderConstruct(ZetRtpSenderHeader *senderHeader, ZetAllocator *allocator) {
    uint32_t timestamp, sequence, ssrc;
    // All random draws come before anything is constructed, so a null return leaves the record
    // untouched with nothing to destruct.
    if (!RandomWord(&timestamp, 4) || !RandomWord(&sequence, 2) || !RandomWord(&ssrc, 4))
        return nullptr;
    senderHeader->initialTimestamp = timestamp;
    // Clearing the top bit keeps the start at 32767 or below, so the number first wraps to 0 after
    // at least 32769 steps.
    senderHeader->initialSequenceNumber = (uint16_t)(sequence & 0x7FFF);
    ZetRtpHeaderConstruct(&senderHeader->header, allocator);
    senderHeader->header.timestamp = timestamp;
    senderHeader->header.sequenceNumber = senderHeader->initialSequenceNumber;
    senderHeader->header.ssrc = ssrc;
    return senderHeader;
}

void ZetRtpSenderHeaderDestruct(ZetRtpSenderHeader *senderHeader) { ZetRtpHeaderDestruct(&senderHeader->header); }

ZetBool ZetRtpSenderHeaderSetSsrc(ZetRtpSenderHeader *senderHeader, uint32_t value, uint32_t mask) {
    if (mask == 0xFFFFFFFFu) {
        senderHeader->header.ssrc = value;
        return ZET_TRUE;
    }
    uint32_t random;
    if (!RandomWord(&random, 4))
        return ZET_FALSE;
    // Mask bits set to 1 come from value, the rest from the random word: with mask 0xFFFF0000 and
    // value 0x12345678 the result is 0x1234 followed by 16 random bits. The random bits are drawn
    // anew on each such call.
    senderHeader->header.ssrc = (value & mask) | (random & ~mask);
    return ZET_TRUE;
}
