// RED payload encoding and decoding. Decoding treats the payload as hostile:
// every header and block is checked against the bytes left before it is read.
#include "Rtp/ZetRedRtp.h"

#include <cstring>

#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRtpWire.h"

namespace {

// On the wire a redundant header is one 32-bit word: a set top bit, 7 bits of payload type, 14
// bits of offset and 10 bits of length. The primary header is one byte, a clear top bit and the
// payload type, because the primary has offset 0 and takes whatever bytes remain.
constexpr ZetSizeT kRedundantHeaderSize = 4;
constexpr ZetSizeT kPrimaryHeaderSize = 1;
constexpr uint32_t kMaxTimestampOffset = 0x3FFF; // 14 bits
constexpr uint32_t kMaxRedundantLength = 0x3FF;  // 10 bits

// Leaves data unconstructed. Each caller has to construct it next, since ZetRedRtpBlockDestruct
// destructs it unconditionally.
void InitBlock(ZetRedRtpBlock *block, uint8_t payloadType, uint16_t timestampOffset, ZetAllocator *allocator) {
    block->payloadType = payloadType;
    block->timestampOffset = timestampOffset;
    block->allocator = allocator;
}

// Appends a block with storage of its own for `length` bytes, filled later.
bool AppendBlock(ZetRedRtpPacket *packet, uint8_t payloadType, uint16_t timestampOffset, ZetSizeT length) {
    ZetRedRtpBlock block;
    InitBlock(&block, payloadType, timestampOffset, packet->allocator);
    // On failure there is no buffer to destruct, so this path returns without
    // ZetRedRtpBlockDestruct.
    if (ZetDataBufferConstruct(&block.data, nullptr, length, packet->allocator) == nullptr)
        return false;
    // The vector's element shares the buffer, so the local block is destructed whether or not the
    // push worked.
    const ZetBool pushed = ZetVector_ZetRedRtpBlockPushBack(&packet->blocks, &block);
    ZetRedRtpBlockDestruct(&block);
    return pushed != ZET_FALSE;
}

} // namespace

ZetRedRtpBlock *ZetRedRtpBlockConstruct(ZetRedRtpBlock *block, uint8_t payloadType, uint16_t timestampOffset,
                                        const ZetDataBuffer *data, ZetAllocator *allocator) {
    // Checked before the block is touched: after a null return the block is unconstructed and must
    // not be destructed.
    if (data->length > ZET_RED_RTP_MAX_BLOCK_SIZE) {
        ZET_LOG_WARNING(gZetRedRtpLogCategory, "RED Data size %u exceeds maximum 1024 bytes", data->length);
        return nullptr;
    }
    InitBlock(block, payloadType, timestampOffset, allocator);
    ZetDataBufferConstructCopy(&block->data, data);
    return block;
}

ZetRedRtpBlock *ZetRedRtpBlockConstructDefault(ZetRedRtpBlock *block, ZetAllocator *allocator) {
    InitBlock(block, 0, 0, allocator);
    ZetDataBufferConstructWithCapacity(&block->data, 0, allocator);
    return block;
}

ZetRedRtpBlock *ZetRedRtpBlockConstructCopy(ZetRedRtpBlock *block, ZetRedRtpBlock *src) {
    InitBlock(block, src->payloadType, src->timestampOffset, src->allocator);
    ZetDataBufferConstructCopy(&block->data, &src->data);
    return block;
}

ZetRedRtpBlock *ZetRedRtpBlockAssign(ZetRedRtpBlock *block, ZetRedRtpBlock *src) {
    block->payloadType = src->payloadType;
    block->timestampOffset = src->timestampOffset;
    ZetDataBufferAssign(&block->data, &src->data);
    return block;
}

void ZetRedRtpBlockDestruct(ZetRedRtpBlock *block) { ZetDataBufferDestruct(&block->data); }

ZetBool ZetRedRtpBlockEqual(ZetRedRtpBlock *a, ZetRedRtpBlock *b) {
    return a->payloadType == b->payloadType && a->timestampOffset == b->timestampOffset &&
                   ZetDataBufferEqual(&a->data, &b->data)
               ? ZET_TRUE
               : ZET_FALSE;
}

// A later field counts only when the earlier ones tie: type 96 with offset 500 sorts before type
// 97 with offset 0.
ZetBool ZetRedRtpBlockLess(ZetRedRtpBlock *a, ZetRedRtpBlock *b) {
    if (a->payloadType != b->payloadType)
        return a->payloadType < b->payloadType ? ZET_TRUE : ZET_FALSE;
    if (a->timestampOffset != b->timestampOffset)
        return a->timestampOffset < b->timestampOffset ? ZET_TRUE : ZET_FALSE;
    return ZetDataBufferLess(&a->data, &b->data);
}

ZetRedRtpPacket *ZetRedRtpPacketConstruct(ZetRedRtpPacket *packet, ZetAllocator *allocator) {
    packet->allocator = allocator;
    ZetVector_ZetRedRtpBlockConstructDefault(&packet->blocks, allocator);
    ZetDataBufferConstructWithCapacity(&packet->output, 0, allocator);
    return packet;
}

void ZetRedRtpPacketDestruct(ZetRedRtpPacket *packet) {
    ZetVector_ZetRedRtpBlockDestruct(&packet->blocks);
    ZetDataBufferDestruct(&packet->output);
}

ZetRedRtpPacket *ZetRedRtpPacketAssign(ZetRedRtpPacket *dst, const ZetRedRtpPacket *src) {
    if (dst == src)
        return dst;
    // The allocator is taken over only once the blocks have been assigned. The output is not
    // copied, so dst keeps its own last encoding.
    if (ZetVector_ZetRedRtpBlockAssign(&dst->blocks, &src->blocks) == nullptr)
        return nullptr;
    dst->allocator = src->allocator;
    return dst;
}

// Drops the blocks only; the output and its storage stay for the next encode.
void ZetRedRtpPacketClear(ZetRedRtpPacket *packet) { ZetVector_ZetRedRtpBlockClear(&packet->blocks); }

ZetBool ZetRedRtpPacketAddBlock(ZetRedRtpPacket *packet, uint8_t payloadType, uint16_t timestampOffset,
                                const ZetDataBuffer *data) {
    ZetRedRtpBlock block;
    if (ZetRedRtpBlockConstruct(&block, payloadType, timestampOffset, data, packet->allocator) == nullptr)
        return ZET_FALSE;
    const ZetBool pushed = ZetVector_ZetRedRtpBlockPushBack(&packet->blocks, &block);
    ZetRedRtpBlockDestruct(&block);
    return pushed;
}

ZetDataBuffer *ZetRedRtpEncodeToBuf(ZetRedRtpPacket *packet, ZetSizeT n) {
    const ZetSizeT count = ZetVector_ZetRedRtpBlockSize(&packet->blocks);
    // With 3 blocks held, n = 5 uses 3. An empty packet or n = 0 gives null.
    const ZetSizeT used = n < count ? n : count;
    if (used == 0)
        return nullptr;
    // Blocks are stored oldest first, so the newest `used` ones sit at the end and the very last
    // is the primary.
    ZetRedRtpBlock *first = packet->blocks.end - used;
    ZetRedRtpBlock *primary = packet->blocks.end - 1;
    // Blocks of 100, 100 and 120 bytes give 1 + 104 + 104 + 120 = 329 bytes.
    ZetSizeT size = kPrimaryHeaderSize;
    for (ZetRedRtpBlock *b = first; b != packet->blocks.end; ++b) {
        // The primary has no length field and may use the full 1024 bytes; a redundant block stops
        // at 1023.
        if (b->data.length > ZET_RED_RTP_MAX_BLOCK_SIZE) {
            ZET_LOG_WARNING(gZetRedRtpLogCategory, "RED Payload size %u exceeds 1024 bytes", b->data.length);
            return nullptr;
        }
        // A redundant block must fit its 10-bit length and 14-bit offset fields;
        // writing them masked would hand the receiver wrong blocks.
        if (b != primary && (b->data.length > kMaxRedundantLength || b->timestampOffset > kMaxTimestampOffset))
            return nullptr;
        size += b->data.length + (b != primary ? kRedundantHeaderSize : 0);
    }
    // Reuses the packet's single output buffer, so an earlier result of this function is
    // overwritten here.
    if (!ZetDataBufferReserveNoCopy(&packet->output, size, packet->allocator))
        return nullptr;
    uint8_t *out = packet->output.data;
    // Type 111, offset 960 and length 80 give the word 0xEF0F0050.
    for (ZetRedRtpBlock *b = first; b != primary; ++b)
        out = ZetRtpStore32(out, 0x80000000u | (uint32_t)(b->payloadType & 0x7F) << 24 |
                                     (uint32_t)b->timestampOffset << 10 | b->data.length);
    *out++ = (uint8_t)(primary->payloadType & 0x7F);
    // All headers come first, then the data in the same order, which puts the primary's bytes
    // last.
    for (ZetRedRtpBlock *b = first; b != packet->blocks.end; ++b) {
        if (b->data.length > 0)
            memcpy(out, b->data.data, b->data.length);
        out += b->data.length;
    }
    packet->output.length = (uint32_t)size;
    return &packet->output;
}

ZetBool ZetRedRtpDecodeFromBuf(ZetRedRtpPacket *packet, const ZetDataBuffer *payload) {
    const uint8_t *bytes = payload->data;
    const ZetSizeT length = payload->length;
    if (length < 2)
        return ZET_FALSE;
    // Blocks already in the packet stay as they are; the copy loop below starts at this index.
    const ZetSizeT firstNew = ZetVector_ZetRedRtpBlockSize(&packet->blocks);
    ZetSizeT at = 0;        // next header
    ZetSizeT left = length; // bytes not yet given to a header or a block
    ZetSizeT dataAt = 0;    // where the blocks' data start, once known
    for (;;) {
        // A set top bit means another header follows; a clear one marks the primary header, which
        // ends the list.
        if (bytes[at] & 0x80) {
            // The whole 4-byte header must be there before it is read.
            if (left < kRedundantHeaderSize)
                return ZET_FALSE;
            const uint32_t word = ZetRtpLoad32(bytes + at);
            const uint32_t blockLength = word & 0x3FF;
            left -= kRedundantHeaderSize;
            if (blockLength > left) {
                ZET_LOG_WARNING(gZetRedRtpLogCategory, "RED Block payload size %u exceeds remaining packet size %u",
                                blockLength, (unsigned)left);
                return ZET_FALSE;
            }
            left -= blockLength;
            // The primary still needs its header and at least one data byte. This also keeps the
            // read of bytes[at] in the next round inside the payload.
            if (left < 2)
                return ZET_FALSE;
            if (!AppendBlock(packet, (uint8_t)(word >> 24 & 0x7F), (uint16_t)(word >> 10 & 0x3FFF), blockLength))
                return ZET_FALSE;
            at += kRedundantHeaderSize;
            continue;
        }
        // The primary gets all the rest. In 10 bytes with one redundant block of 3, left goes 10,
        // 6, 3, 2: the primary has 2 bytes, and data start at 5.
        left -= kPrimaryHeaderSize;
        if (!AppendBlock(packet, bytes[at] & 0x7F, 0, left))
            return ZET_FALSE;
        dataAt = at + kPrimaryHeaderSize;
        break;
    }
    // Bytes are copied in a second pass because data begin only after the last header. Taking the
    // pointers now also matters: an earlier push could have moved the vector's storage.
    for (ZetRedRtpBlock *b = packet->blocks.begin + firstNew; b != packet->blocks.end; ++b) {
        if (b->data.length > 0)
            memcpy(b->data.data, bytes + dataAt, b->data.length);
        dataAt += b->data.length;
    }
    return ZET_TRUE;
}
