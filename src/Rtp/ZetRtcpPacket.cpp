// RTCP codec: the class tables, the report-level classes, the feedback rows
// that dispatch by FMT and kind, and the compound packet. Input is hostile:
// every read is bounded by its body end and by the datagram's end, and a
// record that failed to parse is still a valid record of its class.
#include "Rtp/ZetRtcpPacket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"
#include "Rtp/ZetRtcpInternal.h"
#include "Rtp/ZetRtpWire.h"

using namespace ZetRtcpCodec;

namespace {

// Registered with the RTP module; until then these log nowhere.
ZetNamedLogCategory gRtcpLog("ZetRtcp");

// The BYE length, write, construct and set-sources functions all log this text, so it is kept in
// one place. The three messages below are likewise shared, each by a constructor and the matching
// setter.
const char kByeSourcesMessage[] = "Number of sources for bye subpacket is not in the range 1 -- 31.";
const char kUnknownLengthMessage[] = "Length of unknown subpacket data is not a multiple of 4";
const char kUnknownSubtypeMessage[] = "Unknown subpacket subtype is not in the range 0 - 31";
const char kByeReasonMessage[] = "Length of bye subpacket reason is greater than 255";

// ---- Report blocks ----

bool ReadReportBlocks(ZetVector_ZetRtcpReportBlock *reports, const ZetString *b, ZetSizeT *pos, ZetSizeT end,
                      uint32_t count) {
    // Starting from an empty list lets a record be parsed into again without keeping its old
    // blocks. When a later block is cut short, the blocks read before it stay in the list and the
    // false result fails the whole parse.
    ZetVector_ZetRtcpReportBlockClear(reports);
    for (uint32_t i = 0; i < count; ++i) {
        ZetRtcpReportBlock block;
        // ReadBytes stores into a uint32_t, so the one-byte fraction passes through a local and is
        // narrowed afterwards, while the 3-byte loss can go straight into its 32-bit field.
        uint32_t fraction;
        if (!ReadBytes(b, pos, end, 4, &block.ssrc) || !ReadBytes(b, pos, end, 1, &fraction) ||
            !ReadBytes(b, pos, end, 3, &block.cumulativeLost) ||
            !ReadBytes(b, pos, end, 4, &block.extendedHighestSequence) || !ReadBytes(b, pos, end, 4, &block.jitter) ||
            !ReadBytes(b, pos, end, 4, &block.lastSr) || !ReadBytes(b, pos, end, 4, &block.delaySinceLastSr))
            return false;
        block.fractionLost = (uint8_t)fraction;
        if (!ZetVector_ZetRtcpReportBlockPushBack(reports, &block))
            return false;
    }
    return true;
}

// Appends 24 bytes per block: 4 for the SSRC, 1 + 3 for the two loss fields, then four words of 4.
// An empty list appends nothing and succeeds.
bool WriteReportBlocks(const ZetVector_ZetRtcpReportBlock *reports, ZetString *out) {
    for (const ZetRtcpReportBlock *r = reports->begin; r != reports->end; ++r) {
        uint8_t bytes[kReportBlockSize];
        uint8_t *p = ZetRtpStore32(bytes, r->ssrc);
        *p++ = r->fractionLost;
        // The loss is a signed 24-bit number held in a uint32_t, so -1 is kept as 0xFFFFFF (see
        // ZetRtcpReportBlockSetCumulativeLost). The mask keeps higher bits out of the 3-byte
        // field.
        p = ZetRtpStore24(p, r->cumulativeLost & 0xFFFFFF);
        p = ZetRtpStore32(p, r->extendedHighestSequence);
        p = ZetRtpStore32(p, r->jitter);
        p = ZetRtpStore32(p, r->lastSr);
        ZetRtpStore32(p, r->delaySinceLastSr);
        if (!AppendBytes(out, bytes, sizeof bytes))
            return false;
    }
    return true;
}

// The rest of a report body is its extension: a whole number of words.
bool ReadExtension(ZetString *extension, const ZetString *b, ZetSizeT pos, ZetSizeT end) {
    // Callers arrive here after successful bounded reads, so pos is not past end and the
    // subtraction cannot wrap. With 0 bytes left the extension has length 0; with 6 left the parse
    // fails, as 6 is not whole words.
    return (end - pos) % 4 == 0 && AssignBytes(extension, b, pos, end - pos);
}

// ---- Class policies: each gives the bodies' operations; Row<> makes the row. ----

struct SrClass {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_SR;
    // Leaves a record that can be destroyed, copied over or parsed into at once. Both containers
    // get the same allocator, which is why Allocator may ask just the extension for it.
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) {
        ZetRtcpSr &sr = p->sr;
        sr.type = kType;
        sr.ssrc = sr.rtpTimestamp = sr.packetCount = sr.octetCount = 0;
        sr.ntpTimestamp = 0;
        ZetVector_ZetRtcpReportBlockConstructDefault(&sr.reports, a);
        ZetStringConstructDefault(&sr.extension, a);
    }
    static void Destroy(ZetRtcpSubpacket *p) {
        ZetVector_ZetRtcpReportBlockDestruct(&p->sr.reports);
        ZetStringDestruct(&p->sr.extension);
    }
    // dst must be constructed already. The two assignments that can run out of memory come first,
    // so when one fails the numbers in dst are still the old ones, although its reports may have
    // been replaced.
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        if (!ZetVector_ZetRtcpReportBlockAssign(&dst->sr.reports, &src->sr.reports) ||
            !ZetStringAssign(&dst->sr.extension, &src->sr.extension))
            return false;
        dst->sr.ssrc = src->sr.ssrc;
        dst->sr.ntpTimestamp = src->sr.ntpTimestamp;
        dst->sr.rtpTimestamp = src->sr.rtpTimestamp;
        dst->sr.packetCount = src->sr.packetCount;
        dst->sr.octetCount = src->sr.octetCount;
        return true;
    }
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *p) { return p->sr.extension.allocator; }
    // A result of 0 means the record cannot be written; Write and the packet-level functions test
    // for it. The fixed part is 28 bytes: header 4, SSRC 4, NTP 8, and 4 each for RTP timestamp,
    // packet count and octet count. With 2 blocks and no extension the length is 28 + 48 = 76.
    static ZetSizeT Length(const ZetRtcpSubpacket *p) {
        const ZetSizeT blocks = ZetVector_ZetRtcpReportBlockSize(&p->sr.reports);
        // The 5-bit count cannot carry more blocks.
        return blocks > ZET_RTCP_MAX_COUNT ? 0 : 28 + kReportBlockSize * blocks + p->sr.extension.length;
    }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        // The length is needed before anything is written because the header, which goes out
        // first, carries it. The chain below stops at the first failure, and what was appended
        // until then stays in out.
        const ZetSizeT length = Length(p);
        const ZetRtcpSr &sr = p->sr;
        return length != 0 &&
               WriteHeader(out, padding, length, (uint32_t)ZetVector_ZetRtcpReportBlockSize(&sr.reports), kType) &&
               WriteWord(out, sr.ssrc) && WriteWord(out, (uint32_t)(sr.ntpTimestamp >> 32)) &&
               WriteWord(out, (uint32_t)sr.ntpTimestamp) && WriteWord(out, sr.rtpTimestamp) &&
               WriteWord(out, sr.packetCount) && WriteWord(out, sr.octetCount) && WriteReportBlocks(&sr.reports, out) &&
               AppendString(out, &sr.extension);
    }
    // Reads the fixed words in wire order, then count blocks, and takes what remains as the
    // extension. The packet type is unused, since the class table already chose this class by it.
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t count) {
        ZetRtcpSr &sr = p->sr;
        ZetSizeT pos = start;
        uint32_t high, low;
        if (!ReadBytes(b, &pos, end, 4, &sr.ssrc) || !ReadBytes(b, &pos, end, 4, &high) ||
            !ReadBytes(b, &pos, end, 4, &low) || !ReadBytes(b, &pos, end, 4, &sr.rtpTimestamp) ||
            !ReadBytes(b, &pos, end, 4, &sr.packetCount) || !ReadBytes(b, &pos, end, 4, &sr.octetCount))
            return false;
        // The timestamp travels as two words, seconds first. The cast must come before the shift,
        // as shifting a 32-bit value by 32 is undefined.
        sr.ntpTimestamp = (uint64_t)high << 32 | low;
        return ReadReportBlocks(&sr.reports, b, &pos, end, count) && ReadExtension(&sr.extension, b, pos, end);
    }
};

// Receiver report: the sender report's layout without the sender information, so the two share the
// block and extension helpers and the same limits.
struct RrClass {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_RR;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) {
        p->rr.type = kType;
        p->rr.ssrc = 0;
        ZetVector_ZetRtcpReportBlockConstructDefault(&p->rr.reports, a);
        ZetStringConstructDefault(&p->rr.extension, a);
    }
    static void Destroy(ZetRtcpSubpacket *p) {
        ZetVector_ZetRtcpReportBlockDestruct(&p->rr.reports);
        ZetStringDestruct(&p->rr.extension);
    }
    // As for the sender report, the steps that allocate run before the SSRC is changed, and dst
    // must be constructed already.
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        if (!ZetVector_ZetRtcpReportBlockAssign(&dst->rr.reports, &src->rr.reports) ||
            !ZetStringAssign(&dst->rr.extension, &src->rr.extension))
            return false;
        dst->rr.ssrc = src->rr.ssrc;
        return true;
    }
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *p) { return p->rr.extension.allocator; }
    static ZetSizeT Length(const ZetRtcpSubpacket *p) {
        const ZetSizeT blocks = ZetVector_ZetRtcpReportBlockSize(&p->rr.reports);
        // The fixed part is the header and the SSRC, 8 bytes. More blocks than the header's count
        // field can express give 0, which makes Write refuse the record.
        return blocks > ZET_RTCP_MAX_COUNT ? 0 : 8 + kReportBlockSize * blocks + p->rr.extension.length;
    }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        const ZetSizeT length = Length(p);
        return length != 0 &&
               WriteHeader(out, padding, length, (uint32_t)ZetVector_ZetRtcpReportBlockSize(&p->rr.reports), kType) &&
               WriteWord(out, p->rr.ssrc) && WriteReportBlocks(&p->rr.reports, out) &&
               AppendString(out, &p->rr.extension);
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t count) {
        ZetSizeT pos = start;
        // The order matters: each step moves pos, and the extension is defined as whatever the
        // count blocks leave over. A body with a smaller count than it has blocks would thus hand
        // the extra blocks to the extension.
        return ReadBytes(b, &pos, end, 4, &p->rr.ssrc) && ReadReportBlocks(&p->rr.reports, b, &pos, end, count) &&
               ReadExtension(&p->rr.extension, b, pos, end);
    }
};

// SDES chunk length on the wire: ssrc, items, terminator, padded to a word;
// 0 when an item is too long for its length byte.
ZetSizeT ChunkLength(const ZetRtcpSdesChunk *chunk) {
    // The 1 is the terminating zero byte, which is present even when the items already end on a
    // word. A single item of 5 bytes gives 5 + 7 = 12, which stays 12; one of 6 bytes gives 13,
    // rounded to 16.
    ZetSizeT length = 4 + 1;
    for (const ZetRtcpSdesItem *item = chunk->items.begin; item != chunk->items.end; ++item) {
        if (item->value.length > kMaxItemLength)
            return 0;
        length += 2 + item->value.length;
    }
    return Round4(length);
}

// Parses one chunk at *pos into chunk, reusing its item records.
bool ParseChunk(ZetRtcpSdesChunk *chunk, const ZetString *b, ZetSizeT *pos, ZetSizeT end) {
    // Chunk padding is counted from the chunk's own start, so that position is kept while *pos
    // walks through the items.
    const ZetSizeT chunkStart = *pos;
    if (!ReadBytes(b, pos, end, 4, &chunk->ssrc))
        return false;
    // Counts the items parsed this time, which may be fewer than the list still holds from an
    // earlier parse. The loop reads a type before it looks for a terminator, so a chunk needs at
    // least one item.
    ZetSizeT items = 0;
    for (;;) {
        uint32_t type, length;
        // Types outside CNAME to PRIV fail the chunk, and so does a terminator in the place of the
        // first item.
        if (!ReadBytes(b, pos, end, 1, &type) || type < ZET_RTCP_SDES_CNAME || type > ZET_RTCP_SDES_PRIV ||
            !ReadBytes(b, pos, end, 1, &length))
            return false;
        // The value must leave room for the terminating byte.
        if (end - *pos <= length)
            return false;
        // A blank item is added only when the existing ones are used up; otherwise the old item
        // and its string are overwritten in place. The blank takes the list's allocator so that
        // its text is stored with the rest.
        if (items == ZetVector_ZetRtcpSdesItemSize(&chunk->items)) {
            ZetRtcpSdesItem empty{0, {}};
            ZetStringConstructDefault(&empty.value, chunk->items.allocator);
            if (!ZetVector_ZetRtcpSdesItemPushBack(&chunk->items, &empty))
                return false;
        }
        // Taken after the possible push, because growing the list may move its storage and leave
        // an earlier pointer dangling.
        ZetRtcpSdesItem *item = chunk->items.begin + items++;
        item->type = type;
        if (!AssignBytes(&item->value, b, *pos, length))
            return false;
        *pos += length;
        // Looks at the byte after the value without consuming it: zero ends the chunk, and
        // anything else is the next item's type, read again at the top of the loop. The length
        // check above guarantees that this byte lies before end.
        if (Bytes(b)[*pos] == 0)
            break;
    }
    // Drops items left over from an earlier, longer chunk. The next line then skips the terminator
    // and its padding: with a 5-byte item the terminator is at offset 11, so the next chunk starts
    // at Round4(12) = 12; with 6 bytes it is at 12 and the next starts at 16.
    ZetVector_ZetRtcpSdesItemEraseRange(&chunk->items, chunk->items.begin + items, chunk->items.end);
    *pos = chunkStart + Round4(*pos + 1 - chunkStart);
    return true;
}

// Source description: a list of chunks, each an SSRC with its items. The header count is the
// number of chunks, and their sizes are found by walking them, as no length is stored per chunk.
struct SdesClass {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_SDES;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) {
        p->sdes.type = kType;
        ZetVector_ZetRtcpSdesChunkConstructDefault(&p->sdes.chunks, a);
    }
    static void Destroy(ZetRtcpSubpacket *p) { ZetVector_ZetRtcpSdesChunkDestruct(&p->sdes.chunks); }
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        return ZetVector_ZetRtcpSdesChunkAssign(&dst->sdes.chunks, &src->sdes.chunks) != nullptr;
    }
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *p) { return p->sdes.chunks.allocator; }
    // Gives 0, meaning it cannot be written, for too many chunks or for one item that is too long.
    // A record without chunks is just its 4-byte header.
    static ZetSizeT Length(const ZetRtcpSubpacket *p) {
        if (ZetVector_ZetRtcpSdesChunkSize(&p->sdes.chunks) > ZET_RTCP_MAX_COUNT)
            return 0;
        ZetSizeT length = kHeaderSize;
        for (const ZetRtcpSdesChunk *c = p->sdes.chunks.begin; c != p->sdes.chunks.end; ++c) {
            // ChunkLength never returns 0 for a chunk that fits, since its minimum is 8, so 0 can
            // serve as the failure mark here.
            const ZetSizeT chunk = ChunkLength(c);
            if (chunk == 0)
                return 0;
            length += chunk;
        }
        return length;
    }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        // Length has checked the item sizes before the first byte goes out, so the narrowing of
        // value.length to one byte further down loses nothing.
        const ZetSizeT length = Length(p);
        if (length == 0 ||
            !WriteHeader(out, padding, length, (uint32_t)ZetVector_ZetRtcpSdesChunkSize(&p->sdes.chunks), kType))
            return false;
        for (const ZetRtcpSdesChunk *c = p->sdes.chunks.begin; c != p->sdes.chunks.end; ++c) {
            // Counts the bytes of this chunk, beginning with its SSRC, so that the zeros at its
            // end can be worked out relative to the chunk.
            ZetSizeT written = 4;
            if (!WriteWord(out, c->ssrc))
                return false;
            for (const ZetRtcpSdesItem *item = c->items.begin; item != c->items.end; ++item) {
                const uint8_t head[2] = {(uint8_t)item->type, (uint8_t)item->value.length};
                if (!AppendBytes(out, head, 2) || !AppendString(out, &item->value))
                    return false;
                written += 2 + item->value.length;
            }
            // Adds the terminator and the padding together, 1 to 4 zeros. With one 5-byte item
            // written is 11 and Round4(12) - 11 = 1; with a 6-byte item it is 12 and Round4(13) -
            // 12 = 4. The result must agree with ChunkLength, or the header's length would be
            // wrong.
            if (!AppendZeros(out, Round4(written + 1) - written))
                return false;
        }
        return true;
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t count) {
        ZetVector_ZetRtcpSdesChunk *chunks = &p->sdes.chunks;
        ZetSizeT pos = start;
        for (uint32_t i = 0; i < count; ++i) {
            // Chunks already in the record are parsed over and reused; a blank one is pushed when
            // they run out. It needs the list's allocator because ParseChunk takes the allocator
            // for new items from the chunk.
            if (i == ZetVector_ZetRtcpSdesChunkSize(chunks)) {
                ZetRtcpSdesChunk empty{0, {}};
                ZetVector_ZetRtcpSdesItemConstructDefault(&empty.items, chunks->allocator);
                if (!ZetVector_ZetRtcpSdesChunkPushBack(chunks, &empty))
                    return false;
            }
            // The element is addressed through begin on every turn, since the push above may have
            // moved the list.
            if (!ParseChunk(chunks->begin + i, b, &pos, end))
                return false;
        }
        // After the loop there are at least count chunks, so this range is in bounds. It removes
        // those that remain from an earlier parse.
        ZetVector_ZetRtcpSdesChunkEraseRange(chunks, chunks->begin + count, chunks->end);
        // The chunks must fill the body exactly: bytes left over, or a last chunk whose padding
        // would reach beyond the body, fail the parse.
        return pos == end;
    }
};

// Wire length of a BYE whose source count is already checked.
ZetSizeT ByeLength(const ZetRtcpBye *bye) {
    // An empty reason takes no bytes at all, not even its length byte. Two sources and a 4-byte
    // reason give 4 + 8 + Round4(5) = 20.
    const ZetSizeT length = kHeaderSize + 4 * ZetVector_ZetUint32Size(&bye->sources);
    return bye->reason.length == 0 ? length : length + Round4(1 + bye->reason.length);
}

// A BYE here must name at least one source, and the upper limit is what the header's 5-bit count
// can hold.
bool ByeSourcesFit(const ZetVector_ZetUint32 *sources) {
    const ZetSizeT n = ZetVector_ZetUint32Size(sources);
    return n >= 1 && n <= ZET_RTCP_MAX_COUNT;
}

} // namespace

// Returns 0 when the record cannot be written. A bad source count is also logged, while a reason
// that is too long gives 0 without a message.
ZetSizeT ZetRtcpByeGetPacketLength(const ZetRtcpSubpacket *packet) {
    if (!ByeSourcesFit(&packet->bye.sources)) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kByeSourcesMessage);
        return 0;
    }
    return packet->bye.reason.length > kMaxItemLength ? 0 : ByeLength(&packet->bye);
}

ZetBool ZetRtcpByeWritePacket(const ZetRtcpSubpacket *packet, ZetString *out, ZetBool padding) {
    const ZetRtcpBye &bye = packet->bye;
    if (!ByeSourcesFit(&bye.sources)) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kByeSourcesMessage);
        return ZET_FALSE;
    }
    // The reason's length is checked before the header goes out, as it is later narrowed to a
    // single byte. ByeLength relies on the source count verified just above.
    if (bye.reason.length > kMaxItemLength ||
        !WriteHeader(out, padding, ByeLength(&bye), (uint32_t)ZetVector_ZetUint32Size(&bye.sources), ZET_RTCP_TYPE_BYE))
        return ZET_FALSE;
    for (const uint32_t *s = bye.sources.begin; s != bye.sources.end; ++s)
        if (!WriteWord(out, *s))
            return ZET_FALSE;
    // Stops here so that no length byte is written for an empty reason, in agreement with
    // ByeLength.
    if (bye.reason.length == 0)
        return ZET_TRUE;
    // Length byte, text and zeros fill whole words. For a 4-byte reason the padding is Round4(5) -
    // 1 - 4 = 3 zeros; for a 3-byte reason it is none.
    const uint8_t length = (uint8_t)bye.reason.length;
    return AppendBytes(out, &length, 1) && AppendString(out, &bye.reason) &&
                   AppendZeros(out, Round4(1 + bye.reason.length) - 1 - bye.reason.length)
               ? ZET_TRUE
               : ZET_FALSE;
}

// Body layout: SSRC, a name of exactly 4 bytes, then data in whole words. Fields are overwritten
// as they are read, so after a failure the record may hold a mix of new and old values.
ZetBool ZetRtcpAppAssignFromBuffer(ZetRtcpSubpacket *packet, const ZetString *buffer, ZetSizeT start, ZetSizeT end,
                                   uint32_t, uint32_t) {
    ZetRtcpApp &app = packet->app;
    ZetSizeT pos = start;
    // AssignBytes is not given the body's end, so the test for 4 remaining bytes has to come
    // before it. The SSRC read has already kept pos within end, so the subtraction cannot wrap.
    if (!ReadBytes(buffer, &pos, end, 4, &app.ssrc) || end - pos < 4 || !AssignBytes(&app.name, buffer, pos, 4))
        return ZET_FALSE;
    pos += 4;
    if ((end - pos) % 4 != 0) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "Length of application data is not a multiple of 4 octets");
        return ZET_FALSE;
    }
    return AssignBytes(&app.data, buffer, pos, end - pos) ? ZET_TRUE : ZET_FALSE;
}

namespace {

// Goodbye: a list of sources with an optional reason. Length and Write forward to the public
// functions above, which also do the logging.
struct ByeClass {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_BYE;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) {
        p->bye.type = kType;
        ZetVector_ZetUint32ConstructDefault(&p->bye.sources, a);
        ZetStringConstructDefault(&p->bye.reason, a);
    }
    static void Destroy(ZetRtcpSubpacket *p) {
        ZetVector_ZetUint32Destruct(&p->bye.sources);
        ZetStringDestruct(&p->bye.reason);
    }
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        return ZetVector_ZetUint32Assign(&dst->bye.sources, &src->bye.sources) &&
               ZetStringAssign(&dst->bye.reason, &src->bye.reason);
    }
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *p) { return p->bye.reason.allocator; }
    static ZetSizeT Length(const ZetRtcpSubpacket *p) { return ZetRtcpByeGetPacketLength(p); }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        return ZetRtcpByeWritePacket(p, out, padding ? ZET_TRUE : ZET_FALSE);
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t count) {
        // A BYE without sources is refused on input, matching the rule ByeSourcesFit applies on
        // output.
        if (count == 0)
            return false;
        ZetSizeT pos = start;
        ZetVector_ZetUint32Clear(&p->bye.sources);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t ssrc;
            if (!ReadBytes(b, &pos, end, 4, &ssrc) || !ZetVector_ZetUint32PushBack(&p->bye.sources, &ssrc))
                return false;
        }
        // With no bytes after the sources there is no reason, and the old one must be cleared
        // because the record may be a reused one.
        if (pos == end) {
            ZetStringClear(&p->bye.reason);
            return true;
        }
        // pos is before end here, so the length byte exists. The remaining bytes must be exactly
        // the padded reason: a length byte of 4 needs 8 bytes, and a length byte of 0 needs 4 and
        // gives an empty reason.
        const ZetSizeT length = Bytes(b)[pos];
        return end - pos == Round4(1 + length) && AssignBytes(&p->bye.reason, b, pos + 1, length);
    }
};

// Application-defined packet. The name and data are separate strings in the record but follow one
// another on the wire.
struct AppClass {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_APP;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) {
        p->app.type = kType;
        p->app.ssrc = 0;
        ZetStringConstructDefault(&p->app.name, a);
        ZetStringConstructDefault(&p->app.data, a);
    }
    static void Destroy(ZetRtcpSubpacket *p) {
        ZetStringDestruct(&p->app.name);
        ZetStringDestruct(&p->app.data);
    }
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        dst->app.ssrc = src->app.ssrc;
        return ZetStringAssign(&dst->app.name, &src->app.name) && ZetStringAssign(&dst->app.data, &src->app.data);
    }
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *p) { return p->app.data.allocator; }
    // Data need not be whole words in the record: a 4-byte name and 5 bytes of data make 17, sent
    // as 20 with 3 zeros. The wire has no field for the true length, so a reader gets 8 bytes of
    // data.
    static ZetSizeT Length(const ZetRtcpSubpacket *p) { return Round4(8 + p->app.name.length + p->app.data.length); }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        const ZetSizeT length = Length(p);
        return WriteHeader(out, padding, length, 0, kType) && WriteWord(out, p->app.ssrc) &&
               AppendString(out, &p->app.name) && AppendString(out, &p->app.data) &&
               AppendZeros(out, length - 8 - p->app.name.length - p->app.data.length);
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t packetType,
                      uint32_t count) {
        return ZetRtcpAppAssignFromBuffer(p, b, start, end, packetType, count);
    }
};

// Holds packet types that have no row as raw bytes. Its start type of 0 is itself without a row,
// so a record that has just been initialised is dispatched back to this class.
struct UnknownClass {
    static constexpr uint32_t kType = 0; // the fallback row
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) {
        p->unknown.type = 0;
        p->unknown.subtype = 0;
        ZetStringConstructDefault(&p->unknown.data, a);
    }
    static void Destroy(ZetRtcpSubpacket *p) { ZetStringDestruct(&p->unknown.data); }
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        // Unlike in the other report-level classes the type is copied, because many type values
        // share this class.
        dst->unknown.type = src->unknown.type;
        dst->unknown.subtype = src->unknown.subtype;
        return ZetStringAssign(&dst->unknown.data, &src->unknown.data) != nullptr;
    }
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *p) { return p->unknown.data.allocator; }
    static ZetSizeT Length(const ZetRtcpSubpacket *p) { return kHeaderSize + p->unknown.data.length; }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        // Subtype and type are masked to their field widths of 5 and 8 bits, so that a larger
        // subtype cannot spill into the version and padding bits.
        return WriteHeader(out, padding, Length(p), p->unknown.subtype & 0x1F, p->unknown.type & 0xFF) &&
               AppendString(out, &p->unknown.data);
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t packetType,
                      uint32_t count) {
        // The type is stored before the check that can fail. That does not change the record's
        // class, because this parser is reached for types that fall back to this row.
        p->unknown.type = packetType;
        p->unknown.subtype = (uint8_t)count;
        // Only padding can leave a body that is not whole words; its length field could not say it.
        return (end - start) % 4 == 0 && AssignBytes(&p->unknown.data, b, start, end - start);
    }
};

// Feedback held as raw FCI: RTPFB and PSFB without a class, and AFB without the identifier.
template <uint32_t PacketType, bool Afb> struct FeedbackUnknownClass {
    static constexpr uint32_t kType = 0;
    // The AFB form keeps its bytes in a different member, since that record also has a kind. The
    // other functions go through Fci so that one template serves both.
    static ZetString *Fci(ZetRtcpSubpacket *p) { return Afb ? &p->afbUnknown.fci : &p->feedbackUnknown.fci; }
    static const ZetString *Fci(const ZetRtcpSubpacket *p) {
        return Afb ? &p->afbUnknown.fci : &p->feedbackUnknown.fci;
    }
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) {
        // FMT 0 has no row in either feedback table, so a fresh record dispatches to the raw class
        // of its packet type. The AFB form uses its own FMT, and the kind of 0 set below selects
        // the AFB fallback in the same way.
        p->feedback = {PacketType, Afb ? ZET_RTCP_PSFB_FMT_AFB : 0, 0, 0};
        if (Afb)
            p->afbUnknown.kind = 0;
        ZetStringConstructDefault(Fci(p), a);
    }
    static void Destroy(ZetRtcpSubpacket *p) { ZetStringDestruct(Fci(p)); }
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        // Copies type, FMT and both SSRCs at once. The FMT has to come along because many FMT
        // values share this class.
        dst->feedback = src->feedback;
        return ZetStringAssign(Fci(dst), Fci(src)) != nullptr;
    }
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *p) { return Fci(p)->allocator; }
    // The fixed 12 bytes are the header and the two SSRCs.
    static ZetSizeT Length(const ZetRtcpSubpacket *p) { return 12 + Fci(p)->length; }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        return WriteHeader(out, padding, Length(p), p->feedback.fmt & 0x1F, PacketType) &&
               WriteWord(out, p->feedback.senderSsrc) && WriteWord(out, p->feedback.mediaSsrc) &&
               AppendString(out, Fci(p));
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t count) {
        ZetSizeT pos = start;
        // At least the two SSRCs must be present; what follows is kept raw and may be empty, but
        // has to be whole words.
        if (!ReadBytes(b, &pos, end, 4, &p->feedback.senderSsrc) ||
            !ReadBytes(b, &pos, end, 4, &p->feedback.mediaSsrc) || (end - pos) % 4 != 0 ||
            !AssignBytes(Fci(p), b, pos, end - pos))
            return false;
        // Set once nothing can fail any more. After a failed parse the old FMT remains, and it
        // also belongs to this class, so the record is still dispatched to the right row. The AFB
        // kind stays 0 even when the datagram carries another kind without a row.
        p->feedback.type = PacketType;
        p->feedback.fmt = count;
        return true;
    }
};

// A class table: rows for [first, first + N), a fallback for every other value.
struct Table {
    uint32_t first;
    const ZetRtcpSubpacketOps *const *rows; // null entries are empty rows
    uint32_t count;
    const ZetRtcpSubpacketOps *fallback;

    // Rows are indexed by value - first. With first 200 and 7 rows, 206 finds the last row, while
    // 207 gives 7, which is out of range, and takes the fallback. Values inside the range whose
    // row is null take it too.
    const ZetRtcpSubpacketOps *Find(uint32_t value) const {
        if (value >= first && value - first < count && rows[value - first] != nullptr)
            return rows[value - first];
        return fallback;
    }
    // Two different values count as one class only when both fall back: 192 and 210 are both held
    // raw, so storage can be reused between them, while 200 and 201 are not interchangeable.
    bool SameClass(uint32_t a, uint32_t b) const { return a == b || (Find(a) == fallback && Find(b) == fallback); }
};

// Rows 205, 206 and PSFB FMT 15 pass each operation to the row of the next table.
template <const Table &Next, class Key> struct DispatchRow {
    // The row is looked up from the record's own key field on each call, so that field must always
    // match the class whose members are constructed.
    static const ZetRtcpSubpacketOps *Of(const ZetRtcpSubpacket *p) { return Next.Find(Key::Of(p)); }
    // The class comes from src, since dst holds nothing yet and its key cannot be read.
    static ZetRtcpSubpacket *ConstructCopy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src, ZetAllocator *a) {
        return Of(src)->constructCopy(dst, src, a);
    }
    static void Destruct(ZetRtcpSubpacket *p) { Of(p)->destruct(p); }
    static ZetRtcpSubpacket *Assign(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        if (Next.SameClass(Key::Of(dst), Key::Of(src)))
            return Of(dst)->assign(dst, src);
        // The allocator must be read while dst is still alive, as it is stored in dst's members. A
        // class that owns no storage reports none, and then the source's allocator is used.
        ZetAllocator *a = Of(dst)->getAllocator(dst);
        if (a == nullptr)
            a = Of(src)->getAllocator(src);
        // The old members are released under the old class before the new ones are built over the
        // same memory. In the reverse order the destructor would run on members of another class.
        Of(dst)->destruct(dst);
        return Of(src)->constructCopy(dst, src, a);
    }
    static ZetAllocator *GetAllocator(const ZetRtcpSubpacket *p) { return Of(p)->getAllocator(p); }
    static ZetBool WritePacket(const ZetRtcpSubpacket *p, ZetString *out, ZetBool padding) {
        return Of(p)->writePacket(p, out, padding);
    }
    static ZetSizeT GetPacketLength(const ZetRtcpSubpacket *p) { return Of(p)->getPacketLength(p); }
    static ZetBool ConstructFromBuffer(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end,
                                       uint32_t packetType, uint32_t count, ZetAllocator *a) {
        // There is no record to ask yet, so the key is taken from the header count or from the
        // body, depending on Key.
        return Next.Find(Key::FromBuffer(b, start, end, count))
            ->constructFromBuffer(p, b, start, end, packetType, count, a);
    }
    static ZetBool AssignFromBuffer(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end,
                                    uint32_t packetType, uint32_t count) {
        // Computed from the datagram before the record is touched; the record's present key then
        // tells whether its storage can be reused or has to be rebuilt.
        const uint32_t next = Key::FromBuffer(b, start, end, count);
        if (Next.SameClass(Key::Of(p), next))
            return Next.Find(next)->assignFromBuffer(p, b, start, end, packetType, count);
        // The record's own allocator keeps its storage in one place; the datagram's only for one that owns none.
        ZetAllocator *a = Of(p)->getAllocator(p);
        if (a == nullptr)
            a = b->allocator;
        // From here the record is raw memory until constructFromBuffer has built the new class in
        // it.
        Of(p)->destruct(p);
        return Next.Find(next)->constructFromBuffer(p, b, start, end, packetType, count, a);
    }
    // Gives the dispatcher the same form as an ordinary row, so that one table can sit in a row of
    // another: packet type, then FMT, then AFB kind.
    static constexpr ZetRtcpSubpacketOps Ops(uint32_t type) {
        return {type,
                ConstructCopy,
                Destruct,
                Assign,
                GetAllocator,
                WritePacket,
                GetPacketLength,
                ConstructFromBuffer,
                AssignFromBuffer};
    }
};

// For feedback packets the header's 5-bit count field carries the FMT, so the key needs nothing
// from the body.
struct FmtKey {
    static uint32_t Of(const ZetRtcpSubpacket *p) { return p->feedback.fmt; }
    static uint32_t FromBuffer(const ZetString *, ZetSizeT, ZetSizeT, uint32_t count) { return count; }
};

} // namespace

namespace {

// Reads the kind through afbUnknown whatever AFB class the record has, so all AFB records must
// keep their kind at that same place.
struct KindKey {
    static uint32_t Of(const ZetRtcpSubpacket *p) { return p->afbUnknown.kind; }
    static uint32_t FromBuffer(const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t) {
        return ZetRtcpPsfbAfbGetKind(b, start, end);
    }
};

using RtpfbUnknownRow = Row<FeedbackUnknownClass<ZET_RTCP_TYPE_RTPFB, false>>;
using PsfbUnknownRow = Row<FeedbackUnknownClass<ZET_RTCP_TYPE_PSFB, false>>;
using AfbUnknownRow = Row<FeedbackUnknownClass<ZET_RTCP_TYPE_PSFB, true>>;

// AFB kinds 1..2, RTPFB FMTs 1..30 and PSFB FMTs 1..15; values without a row
// are held raw by the fallback classes.
constexpr const ZetRtcpSubpacketOps *kAfbRows[2] = {&gZetRtcpPsfbAfbAbafbOps, &gZetRtcpPsfbAfbAlbrOps};
// The tables are defined from the inside out, because each dispatcher refers to a finished table
// and is itself a row of the one after it: AFB kinds, then FMTs, then packet types.
constexpr Table kAfbTable = {1, kAfbRows, 2, &AfbUnknownRow::kOps};
constexpr ZetRtcpSubpacketOps kAfbOps = DispatchRow<kAfbTable, KindKey>::Ops(ZET_RTCP_PSFB_FMT_AFB);

// Rows indexed by value - 1, filled for the values listed.
template <size_t N>
constexpr std::array<const ZetRtcpSubpacketOps *, N>
Rows(std::initializer_list<std::pair<uint32_t, const ZetRtcpSubpacketOps *>> filled) {
    // Value-initialised, so the values not listed stay null, which Table::Find treats as missing.
    // Listed values must be 1 to N; as the result is a constant, one outside that range would not
    // compile.
    std::array<const ZetRtcpSubpacketOps *, N> rows{};
    for (const auto &[value, ops] : filled)
        rows[value - 1] = ops;
    return rows;
}

// FMTs 4 to 29 are not listed and so are held raw, as are 0 and 31, which lie outside the table.
constexpr auto kRtpfbRows = Rows<30>({{1, &gZetRtcpRtpfbNackOps},
                                      {2, &gZetRtcpRtpfbTmmbrOps},
                                      {3, &gZetRtcpRtpfbFmt3Ops},
                                      {30, &gZetRtcpRtpfbOldAbafbOps}});
constexpr Table kRtpfbTable = {1, kRtpfbRows.data(), 30, &RtpfbUnknownRow::kOps};

// FMTs 7 to 14 are held raw. The AFB row is a dispatcher that goes on to look at the kind.
constexpr auto kPsfbRows = Rows<15>({{1, &gZetRtcpPsfbPliOps},
                                     {2, &gZetRtcpPsfbSliOps},
                                     {3, &gZetRtcpPsfbRpsiOps},
                                     {4, &gZetRtcpPsfbFirOps},
                                     {5, &gZetRtcpPsfbTstrOps},
                                     {6, &gZetRtcpPsfbTstnOps},
                                     {ZET_RTCP_PSFB_FMT_AFB, &kAfbOps}});
constexpr Table kPsfbTable = {1, kPsfbRows.data(), 15, &PsfbUnknownRow::kOps};

constexpr ZetRtcpSubpacketOps kRtpfbOps = DispatchRow<kRtpfbTable, FmtKey>::Ops(ZET_RTCP_TYPE_RTPFB);
constexpr ZetRtcpSubpacketOps kPsfbOps = DispatchRow<kPsfbTable, FmtKey>::Ops(ZET_RTCP_TYPE_PSFB);

// The order must follow the packet type numbers without gaps, SR first, because Find turns a type
// into an index by subtraction.
constexpr const ZetRtcpSubpacketOps *kRtcpRows[7] = {
    &Row<SrClass>::kOps, &Row<RrClass>::kOps, &Row<SdesClass>::kOps, &Row<ByeClass>::kOps, &Row<AppClass>::kOps,
    &kRtpfbOps,          &kPsfbOps,
};
constexpr Table kRtcpTable = {ZET_RTCP_TYPE_SR, kRtcpRows, 7, &Row<UnknownClass>::kOps};

bool IsReport(const ZetRtcpSubpacket *p) { return p->type == ZET_RTCP_TYPE_SR || p->type == ZET_RTCP_TYPE_RR; }

// RFC 3550 has a compound packet begin with a report. The functions that produce a datagram insist
// on it, whereas parsing a received one does not.
bool BeginsWithReport(const ZetRtcpPacket *packet) {
    return !ZetVector_ZetRtcpSubpacketEmpty(&packet->subpackets) && IsReport(packet->subpackets.begin);
}

// The wire form of a record, for comparisons.
bool WireForm(const ZetRtcpSubpacket *p, ZetString *out) {
    return ZetRtcpSubpacketGetOps(p->type)->writePacket(p, out, ZET_FALSE) != ZET_FALSE;
}

// Where a comparison's scratch strings come from: the record's own storage,
// or the default allocator for the classes that own none.
ZetAllocator *ScratchAllocator(const ZetRtcpSubpacket *p) {
    ZetAllocator *allocator = ZetRtcpSubpacketGetOps(p->type)->getAllocator(p);
    return allocator != nullptr ? allocator : ZetAllocatorGetDefault();
}

} // namespace

uint32_t ZetRtcpPsfbAfbGetKind(const ZetString *datagram, ZetSizeT start, ZetSizeT end) {
    // Past the end when the body is short, but then the length test in the next statement fails
    // before pos is used.
    ZetSizeT pos = start + 8; // past the two SSRCs
    uint32_t letters, kind;
    // The identifier is two letters followed by a 16-bit kind, first byte highest, so the bytes
    // 'N', 'o', 0, 2 give kind 2. A body that is too short or has other letters gives 0, which has
    // no row and is therefore held raw.
    if (end - start < 8 || !ReadBytes(datagram, &pos, end, 2, &letters) || letters != ('N' << 8 | 'o') ||
        !ReadBytes(datagram, &pos, end, 2, &kind))
        return 0;
    return kind;
}

// ---- Body records ----

ZetRtcpReportBlock *ZetRtcpReportBlockConstructCopy(ZetRtcpReportBlock *dst, ZetRtcpReportBlock *src) {
    *dst = *src;
    return dst;
}
ZetRtcpReportBlock *ZetRtcpReportBlockAssign(ZetRtcpReportBlock *dst, ZetRtcpReportBlock *src) {
    *dst = *src;
    return dst;
}
// A block is plain numbers, so there is nothing to release.
void ZetRtcpReportBlockDestruct(ZetRtcpReportBlock *) {}

// Equal and Less both compare through this tuple, which keeps them consistent. Its field order is
// the sort order: SSRC first, then the following fields as tie-breakers.
static auto ReportKey(const ZetRtcpReportBlock *b) {
    return std::tie(b->ssrc, b->fractionLost, b->cumulativeLost, b->extendedHighestSequence, b->jitter, b->lastSr,
                    b->delaySinceLastSr);
}
ZetBool ZetRtcpReportBlockEqual(ZetRtcpReportBlock *a, ZetRtcpReportBlock *b) {
    return ReportKey(a) == ReportKey(b) ? ZET_TRUE : ZET_FALSE;
}
ZetBool ZetRtcpReportBlockLess(ZetRtcpReportBlock *a, ZetRtcpReportBlock *b) {
    return ReportKey(a) < ReportKey(b) ? ZET_TRUE : ZET_FALSE;
}

// Clamps to the signed 24-bit range and stores two's complement. A loss of -1 becomes 0xFFFFFF,
// -9000000 becomes 0x800000 and 9000000 becomes 0x7FFFFF. Negative losses arise when duplicates
// make more packets arrive than were expected.
ZetBool ZetRtcpReportBlockSetCumulativeLost(ZetRtcpReportBlock *block, int32_t lost) {
    if (lost < -0x800000)
        block->cumulativeLost = 0x800000;
    else if (lost < 0)
        block->cumulativeLost = (uint32_t)lost & 0xFFFFFF;
    else
        block->cumulativeLost = (uint32_t)std::min(lost, 0x7FFFFF);
    return ZET_TRUE;
}

// Returns null when the text cannot be copied, and dst is then not a usable item, although its
// type has been written.
ZetRtcpSdesItem *ZetRtcpSdesItemConstructCopy(ZetRtcpSdesItem *dst, ZetRtcpSdesItem *src) {
    dst->type = src->type;
    return ZetStringConstructCopy(&dst->value, &src->value) != nullptr ? dst : nullptr;
}
ZetRtcpSdesItem *ZetRtcpSdesItemAssign(ZetRtcpSdesItem *dst, ZetRtcpSdesItem *src) {
    dst->type = src->type;
    return ZetStringAssign(&dst->value, &src->value) != nullptr ? dst : nullptr;
}
void ZetRtcpSdesItemDestruct(ZetRtcpSdesItem *item) { ZetStringDestruct(&item->value); }
ZetBool ZetRtcpSdesItemEqual(ZetRtcpSdesItem *a, ZetRtcpSdesItem *b) {
    return a->type == b->type && ZetStringEqual(&a->value, &b->value) ? ZET_TRUE : ZET_FALSE;
}
// Orders by type first and by text second, so two items compare as neither less nor greater just
// when Equal's two fields agree.
ZetBool ZetRtcpSdesItemLess(ZetRtcpSdesItem *a, ZetRtcpSdesItem *b) {
    if (a->type != b->type)
        return a->type < b->type ? ZET_TRUE : ZET_FALSE;
    return ZetStringCompare(&a->value, &b->value) < 0 ? ZET_TRUE : ZET_FALSE;
}

// The items are copied one by one into a list of dst's own; null means that copy failed.
ZetRtcpSdesChunk *ZetRtcpSdesChunkConstructCopy(ZetRtcpSdesChunk *dst, ZetRtcpSdesChunk *src) {
    dst->ssrc = src->ssrc;
    return ZetVector_ZetRtcpSdesItemConstructCopy(&dst->items, &src->items) != nullptr ? dst : nullptr;
}
ZetRtcpSdesChunk *ZetRtcpSdesChunkAssign(ZetRtcpSdesChunk *dst, ZetRtcpSdesChunk *src) {
    dst->ssrc = src->ssrc;
    return ZetVector_ZetRtcpSdesItemAssign(&dst->items, &src->items) != nullptr ? dst : nullptr;
}
void ZetRtcpSdesChunkDestruct(ZetRtcpSdesChunk *chunk) { ZetVector_ZetRtcpSdesItemDestruct(&chunk->items); }
ZetBool ZetRtcpSdesChunkEqual(ZetRtcpSdesChunk *a, ZetRtcpSdesChunk *b) {
    return a->ssrc == b->ssrc && ZetVector_ZetRtcpSdesItemEqual(&a->items, &b->items) ? ZET_TRUE : ZET_FALSE;
}
// Orders by SSRC, and looks at the items when the SSRCs match.
ZetBool ZetRtcpSdesChunkLess(ZetRtcpSdesChunk *a, ZetRtcpSdesChunk *b) {
    if (a->ssrc != b->ssrc)
        return a->ssrc < b->ssrc ? ZET_TRUE : ZET_FALSE;
    return ZetVector_ZetRtcpSdesItemLess(&a->items, &b->items);
}

// When a type occurs more than once the first item wins; null means there is none.
const char *ZetRtcpSdesChunkFindItem(const ZetVector_ZetRtcpSdesItem *items, uint32_t itemType) {
    for (const ZetRtcpSdesItem *item = items->begin; item != items->end; ++item)
        if (item->type == itemType)
            return ZetStringCStr(&item->value);
    return nullptr;
}

// Splits a PRIV item into its length byte, prefix and value. An item under 2 bytes gives null
// before anything is constructed; after any null result there is nothing to destruct.
ZetRtcpSdesPriv *ZetRtcpSdesPrivConstruct(ZetRtcpSdesPriv *priv, const ZetString *item, ZetAllocator *allocator) {
    if (item->length < 2)
        return nullptr;
    const uint8_t *bytes = Bytes(item);
    priv->prefixLength = bytes[0];
    // The prefix length comes from the sender and may exceed the item, so it is cut to the bytes
    // present. In a 5-byte item that claims 9, the prefix takes the 4 bytes left and the value
    // gets 5 - 1 - 4 = 0. prefixLength itself keeps the claimed 9.
    const ZetSizeT prefix = std::min<ZetSizeT>(priv->prefixLength, item->length - 1);
    ZetStringConstructDefault(&priv->prefix, allocator);
    ZetStringConstructDefault(&priv->value, allocator);
    if (!AssignBytes(&priv->prefix, item, 1, prefix) ||
        !AssignBytes(&priv->value, item, 1 + prefix, item->length - 1 - prefix)) {
        // Both strings were constructed before the first copy, so destructing the two is correct
        // whichever copy failed.
        ZetRtcpSdesPrivDestruct(priv);
        return nullptr;
    }
    return priv;
}

void ZetRtcpSdesPrivDestruct(ZetRtcpSdesPriv *priv) {
    ZetStringDestruct(&priv->prefix);
    ZetStringDestruct(&priv->value);
}

// Reverses the split. It writes the stored prefixLength rather than the prefix's actual length, so
// an item whose claimed length was cut comes back byte for byte.
ZetBool ZetRtcpSdesPrivWrite(const ZetRtcpSdesPriv *priv, ZetString *item) {
    ZetStringClear(item);
    return AppendBytes(item, &priv->prefixLength, 1) && AppendString(item, &priv->prefix) &&
                   AppendString(item, &priv->value)
               ? ZET_TRUE
               : ZET_FALSE;
}

// ---- Records of any class ----

const ZetRtcpSubpacketOps *ZetRtcpSubpacketGetOps(uint32_t type) { return kRtcpTable.Find(type); }

ZetBool ZetRtcpSubpacketIsSameClass(uint32_t a, uint32_t b) {
    return kRtcpTable.SameClass(a, b) ? ZET_TRUE : ZET_FALSE;
}

// The copy takes the source record's allocator, unlike a class-changing assignment, which prefers
// the destination's.
ZetRtcpSubpacket *ZetRtcpSubpacketConstructCopy(ZetRtcpSubpacket *dst, ZetRtcpSubpacket *src) {
    const ZetRtcpSubpacketOps *ops = ZetRtcpSubpacketGetOps(src->type);
    return ops->constructCopy(dst, src, ops->getAllocator(src));
}

void ZetRtcpSubpacketDestruct(ZetRtcpSubpacket *subpacket) {
    ZetRtcpSubpacketGetOps(subpacket->type)->destruct(subpacket);
}

ZetRtcpSubpacket *ZetRtcpSubpacketAssign(ZetRtcpSubpacket *dst, ZetRtcpSubpacket *src) {
    // Without this test nothing would be gained by assigning, and a record would be read as source
    // while it is being overwritten.
    if (dst == src)
        return dst;
    const ZetRtcpSubpacketOps *to = ZetRtcpSubpacketGetOps(dst->type);
    const ZetRtcpSubpacketOps *from = ZetRtcpSubpacketGetOps(src->type);
    // Within one class the destination's storage is reused. Two feedback records of the same
    // packet type also come here, and their dispatch row then compares FMT or kind.
    if (ZetRtcpSubpacketIsSameClass(dst->type, src->type))
        return to->assign(dst, src);
    // Read before the destruct below, since the allocator is found in the members that it
    // releases. The source's is the substitute for a destination that owns no storage.
    ZetAllocator *allocator = to->getAllocator(dst);
    if (allocator == nullptr)
        allocator = from->getAllocator(src);
    to->destruct(dst);
    return from->constructCopy(dst, src, allocator);
}

ZetBool ZetRtcpSubpacketEqual(ZetRtcpSubpacket *a, ZetRtcpSubpacket *b) {
    // Compares the type itself and not the class, so two raw records with different types are
    // unequal even with the same data.
    if (a->type != b->type)
        return ZET_FALSE;
    ZetString x, y;
    ZetStringConstructDefault(&x, ScratchAllocator(a));
    ZetStringConstructDefault(&y, ScratchAllocator(b));
    // Comparing the written bytes covers all classes without a comparison for each. A record that
    // cannot be written, such as a BYE without sources, is equal to nothing, itself included.
    const bool equal = WireForm(a, &x) && WireForm(b, &y) && ZetStringEqual(&x, &y);
    ZetStringDestruct(&x);
    ZetStringDestruct(&y);
    return equal ? ZET_TRUE : ZET_FALSE;
}

// Sorts by packet type, then by the bytes of the wire form. That gives a stable order for
// containers but no meaningful one for the fields.
ZetBool ZetRtcpSubpacketLess(ZetRtcpSubpacket *a, ZetRtcpSubpacket *b) {
    if (a->type != b->type)
        return a->type < b->type ? ZET_TRUE : ZET_FALSE;
    ZetString x, y;
    ZetStringConstructDefault(&x, ScratchAllocator(a));
    ZetStringConstructDefault(&y, ScratchAllocator(b));
    WireForm(a, &x);
    WireForm(b, &y);
    const bool less = ZetStringCompare(&x, &y) < 0;
    ZetStringDestruct(&x);
    ZetStringDestruct(&y);
    return less ? ZET_TRUE : ZET_FALSE;
}

ZetSizeT ZetRtcpSubpacketGetPacketLength(const ZetRtcpSubpacket *subpacket) {
    return ZetRtcpSubpacketGetOps(subpacket->type)->getPacketLength(subpacket);
}

// Records are written without the padding flag, and the text is appended to out, so several calls
// build up a compound packet.
ZetBool ZetRtcpSubpacketWritePacket(const ZetRtcpSubpacket *subpacket, ZetString *out) {
    return ZetRtcpSubpacketGetOps(subpacket->type)->writePacket(subpacket, out, ZET_FALSE);
}

namespace {

// One subpacket's header and where its body ends, padding taken off.
struct SubpacketBody {
    ZetSizeT start, end, next;
    uint32_t count, packetType;
    ZetBool padding;
};

bool ReadSubpacket(const ZetString *datagram, ZetSizeT position, SubpacketBody *body) {
    ZetSizeT bodyLength;
    body->start = position;
    // The header parse advances start past the 4 header bytes. It leaves start within the
    // datagram, so the subtraction that checks the claimed body length cannot wrap.
    if (!ZetRtcpHeaderParse(datagram, &body->start, &body->padding, &body->count, &body->packetType, &bodyLength) ||
        datagram->length - body->start < bodyLength)
        return false;
    // next is fixed before padding is removed, because the following subpacket begins after the
    // padding, while parsers must stop at end.
    body->next = body->end = body->start + bodyLength;
    if (body->padding) {
        // Padding ends the datagram and is counted in the length field; its last byte gives the count.
        const uint8_t pad = Bytes(datagram)[datagram->length - 1];
        // A padded subpacket must be the last one, and the padding has to fit in the body. With a
        // 12-byte body and a last byte of 4, end becomes start + 8 and next remains start + 12.
        if (body->next != datagram->length || pad == 0 || pad > bodyLength)
            return false;
        body->end -= pad;
    }
    return true;
}

// Parses into a record in one of three ways: reuse it when it holds the same class, destroy and
// rebuild it when it holds another, or build it in raw memory. holdsClass tells whether record is
// constructed, and it is true on return even after a failed parse, so the caller has to destruct
// the record.
ZetBool ParseInto(ZetRtcpSubpacket *record, const ZetString *datagram, const SubpacketBody &body, ZetSizeT end,
                  ZetBool *holdsClass, ZetAllocator *allocator) {
    const ZetRtcpSubpacketOps *ops = ZetRtcpSubpacketGetOps(body.packetType);
    // The reuse path does not use the allocator argument; the record goes on with the one it has.
    if (*holdsClass && ZetRtcpSubpacketIsSameClass(record->type, body.packetType))
        return ops->assignFromBuffer(record, datagram, body.start, end, body.packetType, body.count);
    if (*holdsClass)
        ZetRtcpSubpacketDestruct(record);
    *holdsClass = ZET_TRUE;
    return ops->constructFromBuffer(record, datagram, body.start, end, body.packetType, body.count, allocator);
}

ZetNamedLogCategory gRtcpPacketFeedbackLog("ZetRtcpFeedback");

constexpr ZetSizeT kNackPairSize = 4;

// A generic NACK holding at least one PID/BLP pair.
bool SplitsIntoPairs(const SubpacketBody &body) {
    // A body counts as splittable from 8 bytes of SSRCs plus one 4-byte pair. RecordsOf and the
    // compound parser both ask this function, so they agree on how many records there are and
    // where each ends.
    return body.packetType == ZET_RTCP_TYPE_RTPFB && body.count == 1 && body.end - body.start >= 8 + kNackPairSize;
}

// Records a subpacket makes: none for feedback whose FCI does not fit its
// class (skipped, the rest of the compound still parses), one per PID/BLP
// pair of a generic NACK, else one.
ZetSizeT RecordsOf(const ZetString *datagram, const SubpacketBody &body) {
    // Packet types other than feedback make one record whatever their body holds; if that body is
    // malformed, the parse of the whole datagram fails instead of skipping it.
    if (body.packetType != ZET_RTCP_TYPE_RTPFB && body.packetType != ZET_RTCP_TYPE_PSFB)
        return 1;
    if (!FeedbackFits(body.packetType, body.count, datagram, body.start, body.end)) {
        ZET_LOG_DEBUG(gRtcpPacketFeedbackLog.Get(),
                      "Skipping feedback of type %u and FMT %u: %lu bytes of FCI do not fit it", body.packetType,
                      body.count, (unsigned long)(body.end - body.start - 8));
        return 0;
    }
    if (SplitsIntoPairs(body))
        return (body.end - body.start - 8) / kNackPairSize;
    return 1;
}

} // namespace

ZetBool ZetRtcpSubpacketParse(const ZetString *datagram, ZetRtcpSubpacket *record, ZetSizeT *position, ZetBool *padding,
                              ZetBool *holdsClass, ZetAllocator *allocator) {
    // Parses a single subpacket without the feedback check and the splitting done for compounds: a
    // generic NACK with several pairs is passed to its class as one body.
    SubpacketBody body;
    if (!ReadSubpacket(datagram, *position, &body))
        return ZET_FALSE;
    *padding = body.padding;
    *position = body.next;
    // position and padding are already updated, so after a failed body parse the caller could go
    // on with the next subpacket. When the header itself is bad, neither has changed.
    return ParseInto(record, datagram, body, body.end, holdsClass, allocator);
}

ZetBool ZetRtcpHeaderParse(const ZetString *datagram, ZetSizeT *position, ZetBool *padding, uint32_t *count,
                           uint32_t *packetType, ZetSizeT *bodyLength) {
    // Works on a copy of the position, so that the outputs are written together at the end and
    // stay untouched when a header is cut short or has the wrong version.
    ZetSizeT pos = *position;
    uint32_t head, type, length;
    // The top two bits must be binary 10, which is version 2. The other bits of this byte are the
    // padding flag, 0x20, and the 5-bit count.
    if (!ReadBytes(datagram, &pos, datagram->length, 1, &head) || (head & 0xC0) != 0x80 ||
        !ReadBytes(datagram, &pos, datagram->length, 1, &type) ||
        !ReadBytes(datagram, &pos, datagram->length, 2, &length))
        return ZET_FALSE;
    *padding = (head & 0x20) ? ZET_TRUE : ZET_FALSE;
    *count = head & 0x1F;
    *packetType = type;
    *bodyLength = 4 * (ZetSizeT)length;
    *position = pos;
    return ZET_TRUE;
}

// The wire's length field is the number of words minus one, so 28 bytes are written as 6, which
// ZetRtcpHeaderParse turns back into a 24-byte body. wireLength must be a multiple of 4 and at
// least 4, and count must fit in 5 bits, as it is combined with the flags unmasked.
ZetBool ZetRtcpHeaderWrite(ZetBool padding, ZetSizeT wireLength, uint32_t count, uint32_t packetType, ZetString *out) {
    const uint8_t head[2] = {(uint8_t)(0x80 | (padding ? 0x20 : 0) | count), (uint8_t)packetType};
    return AppendBytes(out, head, 2) && ZetRtcpWriteUint16((uint16_t)(wireLength / 4 - 1), out) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpReadUint8(const ZetString *s, ZetSizeT *position, ZetSizeT bound, uint8_t *value) {
    // Read through a 32-bit local, so value keeps its old content when the byte lies beyond the
    // bound.
    uint32_t v;
    if (!ReadBytes(s, position, bound, 1, &v))
        return ZET_FALSE;
    *value = (uint8_t)v;
    return ZET_TRUE;
}

ZetBool ZetRtcpReadUint16(const ZetString *s, ZetSizeT *position, ZetSizeT bound, uint16_t *value) {
    uint32_t v;
    if (!ReadBytes(s, position, bound, 2, &v))
        return ZET_FALSE;
    *value = (uint16_t)v;
    return ZET_TRUE;
}

ZetBool ZetRtcpReadUint32(const ZetString *s, ZetSizeT *position, ZetSizeT bound, uint32_t *value) {
    return ReadBytes(s, position, bound, 4, value) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpWriteUint8(uint8_t value, ZetString *out) { return AppendBytes(out, &value, 1) ? ZET_TRUE : ZET_FALSE; }

ZetBool ZetRtcpWriteUint16(uint16_t value, ZetString *out) {
    uint8_t bytes[2];
    ZetRtpStore16(bytes, value);
    return AppendBytes(out, bytes, 2) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpWriteUint32(uint32_t value, ZetString *out) {
    uint8_t bytes[4];
    ZetRtpStore32(bytes, value);
    return AppendBytes(out, bytes, 4) ? ZET_TRUE : ZET_FALSE;
}

// ---- Report-level constructors and setters ----

ZetRtcpSubpacket *ZetRtcpSrConstruct(ZetRtcpSubpacket *packet, uint32_t ssrc, uint64_t ntpTimestamp,
                                     uint32_t rtpTimestamp, uint32_t packetCount, uint32_t octetCount,
                                     ZetAllocator *allocator) {
    // Init constructs the containers and zeroes the fields, so the record starts without report
    // blocks or extension; those are added with the functions below.
    SrClass::Init(packet, allocator);
    packet->sr.ssrc = ssrc;
    packet->sr.ntpTimestamp = ntpTimestamp;
    packet->sr.rtpTimestamp = rtpTimestamp;
    packet->sr.packetCount = packetCount;
    packet->sr.octetCount = octetCount;
    return packet;
}

ZetBool ZetRtcpSrSetExtension(ZetRtcpSubpacket *sr, const ZetString *data) {
    // Whole words are required because the header counts the length in words and ReadExtension
    // refuses anything else. A refused extension leaves the old one in place.
    return data->length % 4 == 0 && ZetStringAssign(&sr->sr.extension, data) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetRtcpSubpacket *ZetRtcpRrConstruct(ZetRtcpSubpacket *packet, uint32_t ssrc, ZetAllocator *allocator) {
    RrClass::Init(packet, allocator);
    packet->rr.ssrc = ssrc;
    return packet;
}

ZetBool ZetRtcpReportAddBlock(ZetRtcpSubpacket *report, const ZetRtcpReportBlock *block) {
    // The type decides which member of the record is alive, so any other class is turned away
    // before its memory is read as a block list.
    if (!IsReport(report))
        return ZET_FALSE;
    ZetVector_ZetRtcpReportBlock *reports =
        report->type == ZET_RTCP_TYPE_SR ? &report->sr.reports : &report->rr.reports;
    // The count limit is not applied here: a 32nd block is stored, but the report's length then
    // becomes 0 and writing it fails.
    return ZetVector_ZetRtcpReportBlockPushBack(reports, block);
}

ZetRtcpSubpacket *ZetRtcpSdesConstruct(ZetRtcpSubpacket *packet, ZetAllocator *allocator) {
    SdesClass::Init(packet, allocator);
    return packet;
}

ZetBool ZetRtcpSdesAddItem(ZetRtcpSubpacket *sdes, uint32_t ssrc, uint32_t itemType, const ZetString *value) {
    ZetVector_ZetRtcpSdesChunk *chunks = &sdes->sdes.chunks;
    ZetRtcpSdesChunk *chunk = chunks->begin;
    // Items for an SSRC already present join its chunk, so each source gets one chunk when the
    // record is built through this function. An item of a type the chunk already has is added
    // beside the old one, not in its place.
    while (chunk != chunks->end && chunk->ssrc != ssrc)
        ++chunk;
    if (chunk == chunks->end) {
        ZetRtcpSdesChunk fresh{ssrc, {}};
        ZetVector_ZetRtcpSdesItemConstructDefault(&fresh.items, chunks->allocator);
        if (!ZetVector_ZetRtcpSdesChunkPushBack(chunks, &fresh))
            return ZET_FALSE;
        // The push may have moved the list, so the new chunk is located again from its end.
        chunk = chunks->end - 1;
    }
    ZetRtcpSdesItem item{itemType, {}};
    if (ZetStringConstructDefault(&item.value, chunks->allocator) == nullptr || !ZetStringAssign(&item.value, value))
        return ZET_FALSE;
    const ZetBool pushed = ZetVector_ZetRtcpSdesItemPushBack(&chunk->items, &item);
    // The list holds its own copy of the item, so the local text is released whether or not the
    // push succeeded.
    ZetStringDestruct(&item.value);
    return pushed;
}

ZetRtcpSubpacket *ZetRtcpByeConstructFull(ZetRtcpSubpacket *packet, const ZetVector_ZetUint32 *sources,
                                          const ZetString *reason, ZetAllocator *allocator) {
    // Both arguments are checked before Init, so a refusal leaves packet unconstructed with
    // nothing to destroy.
    if (!ByeSourcesFit(sources)) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kByeSourcesMessage);
        return nullptr;
    }
    if (reason->length > kMaxItemLength) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kByeReasonMessage);
        return nullptr;
    }
    ByeClass::Init(packet, allocator);
    if (!ZetVector_ZetUint32Assign(&packet->bye.sources, sources) || !ZetStringAssign(&packet->bye.reason, reason)) {
        // After Init the containers exist, so a failed copy has to release them; the caller must
        // not destruct a packet for which null was returned.
        ByeClass::Destroy(packet);
        return nullptr;
    }
    return packet;
}

ZetBool ZetRtcpByeSetSources(ZetRtcpSubpacket *packet, const ZetVector_ZetUint32 *sources) {
    if (!ByeSourcesFit(sources)) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kByeSourcesMessage);
        return ZET_FALSE;
    }
    return ZetVector_ZetUint32Assign(&packet->bye.sources, sources) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpByeSetReason(ZetRtcpSubpacket *packet, const ZetString *reason) {
    // Refuses text that one length byte cannot describe. The old reason stays, and an empty one is
    // accepted and leaves the reason out on the wire.
    if (reason->length > kMaxItemLength) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kByeReasonMessage);
        return ZET_FALSE;
    }
    return ZetStringAssign(&packet->bye.reason, reason) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetRtcpSubpacket *ZetRtcpAppConstructFull(ZetRtcpSubpacket *packet, uint32_t ssrc, const ZetString *name,
                                          const ZetString *data, ZetAllocator *allocator) {
    // The name field is exactly one word, with no length of its own. The data's length is not
    // checked, because AppClass pads it when writing.
    if (name->length != 4) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "Length of application name is not equal to 4");
        return nullptr;
    }
    AppClass::Init(packet, allocator);
    packet->app.ssrc = ssrc;
    if (!ZetStringAssign(&packet->app.name, name) || !ZetStringAssign(&packet->app.data, data)) {
        AppClass::Destroy(packet);
        return nullptr;
    }
    return packet;
}

ZetRtcpSubpacket *ZetRtcpUnknownConstructFull(ZetRtcpSubpacket *packet, uint32_t type, uint8_t subtype,
                                              const ZetString *data, ZetAllocator *allocator) {
    // Dispatch goes by the type alone, so a raw record with, say, the BYE type would be destructed
    // and written as a BYE over members that were never constructed.
    if (type >= ZET_RTCP_TYPE_SR && type <= ZET_RTCP_TYPE_PSFB) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "Type field for unknown subpacket is actually a known type");
        return nullptr;
    }
    if (data->length % 4 != 0) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kUnknownLengthMessage);
        return nullptr;
    }
    // A larger subtype would lose its upper bits when written, so it is refused instead.
    if (subtype > ZET_RTCP_MAX_COUNT) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kUnknownSubtypeMessage);
        return nullptr;
    }
    UnknownClass::Init(packet, allocator);
    packet->unknown.type = type;
    packet->unknown.subtype = subtype;
    if (!ZetStringAssign(&packet->unknown.data, data)) {
        UnknownClass::Destroy(packet);
        return nullptr;
    }
    return packet;
}

ZetBool ZetRtcpUnknownSetSubtype(ZetRtcpSubpacket *packet, uint8_t subtype) {
    if (subtype > ZET_RTCP_MAX_COUNT) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kUnknownSubtypeMessage);
        return ZET_FALSE;
    }
    packet->unknown.subtype = subtype;
    return ZET_TRUE;
}

ZetBool ZetRtcpUnknownSetData(ZetRtcpSubpacket *packet, const ZetString *data) {
    // The same whole-word rule as in the constructor, since the header cannot express another
    // length.
    if (data->length % 4 != 0) {
        ZET_LOG_ERROR(gRtcpLog.Get(), "%s", kUnknownLengthMessage);
        return ZET_FALSE;
    }
    return ZetStringAssign(&packet->unknown.data, data) != nullptr ? ZET_TRUE : ZET_FALSE;
}

// ---- Compound packets ----

ZetRtcpPacket *ZetRtcpPacketConstruct(ZetRtcpPacket *packet, ZetAllocator *allocator) {
    // The packet keeps its allocator for the records it builds while parsing;
    // ZetRtcpPacketConstructCopy also uses it as the default for a copy.
    packet->allocator = allocator;
    ZetVector_ZetRtcpSubpacketConstructDefault(&packet->subpackets, allocator);
    return packet;
}

ZetRtcpPacket *ZetRtcpPacketConstructFromNetworkPacket(ZetRtcpPacket *packet, const ZetString *datagram,
                                                       ZetAllocator *allocator) {
    ZetRtcpPacketConstruct(packet, allocator);
    if (!ZetRtcpPacketAssignFromNetworkPacket(packet, datagram)) {
        // A failed parse may have left records in the packet, so they are released here, and null
        // means the caller has nothing to destruct.
        ZetRtcpPacketDestruct(packet);
        return nullptr;
    }
    return packet;
}

ZetRtcpPacket *ZetRtcpPacketConstructCopy(ZetRtcpPacket *dst, const ZetRtcpPacket *src) {
    return ZetRtcpPacketConstructCopyWithAllocator(dst, src, src->allocator);
}

ZetRtcpPacket *ZetRtcpPacketConstructCopyWithAllocator(ZetRtcpPacket *dst, const ZetRtcpPacket *src,
                                                       ZetAllocator *allocator) {
    ZetRtcpPacketConstruct(dst, allocator);
    // A copy under a different allocator is made only of a packet that begins with a report; with
    // the same allocator any packet will do, even an empty one. In both cases of failure dst is
    // destructed before null is returned.
    if ((allocator != src->allocator && !BeginsWithReport(src)) || !ZetRtcpPacketAppend(dst, src)) {
        ZetRtcpPacketDestruct(dst);
        return nullptr;
    }
    return dst;
}

void ZetRtcpPacketDestruct(ZetRtcpPacket *packet) { ZetVector_ZetRtcpSubpacketDestruct(&packet->subpackets); }

ZetBool ZetRtcpPacketAssign(ZetRtcpPacket *dst, const ZetRtcpPacket *src) {
    if (dst == src)
        return ZET_TRUE;
    ZetVector_ZetRtcpSubpacket *to = &dst->subpackets;
    const ZetSizeT count = ZetVector_ZetRtcpSubpacketSize(&src->subpackets);
    // When the list has to grow, its old records are dropped first instead of being carried into
    // the larger storage. Reserving the full count up front also spares the pushes below from
    // growing it step by step.
    if (ZetVector_ZetRtcpSubpacketCapacity(to) < count) {
        ZetVector_ZetRtcpSubpacketDestruct(to);
        if (!ZetVector_ZetRtcpSubpacketReserve(to, count))
            return ZET_FALSE;
    }
    // Positions that exist on both sides are assigned, which reuses their storage; then the
    // surplus of dst is erased or the rest of src pushed. From 5 records to 3, three are assigned
    // and two erased; from 3 to 5 without enough capacity, all five are pushed.
    const ZetSizeT common = std::min(count, ZetVector_ZetRtcpSubpacketSize(to));
    for (ZetSizeT i = 0; i < common; ++i)
        if (ZetRtcpSubpacketAssign(to->begin + i, src->subpackets.begin + i) == nullptr)
            return ZET_FALSE;
    ZetVector_ZetRtcpSubpacketEraseRange(to, to->begin + common, to->end);
    for (ZetSizeT i = common; i < count; ++i)
        if (!ZetVector_ZetRtcpSubpacketPushBack(to, src->subpackets.begin + i))
            return ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetRtcpPacketAssignChecked(ZetRtcpPacket *dst, const ZetRtcpPacket *src) {
    // Leaves dst unchanged when src is empty or does not start with a report.
    return BeginsWithReport(src) ? ZetRtcpPacketAssign(dst, src) : ZET_FALSE;
}

// Parses a compound datagram over the packet's existing records, reusing their storage position by
// position. On failure the packet may hold a mix of new and old records, so its content should not
// be used.
ZetBool ZetRtcpPacketAssignFromNetworkPacket(ZetRtcpPacket *packet, const ZetString *datagram) {
    if (datagram->length == 0)
        return ZET_FALSE;
    ZetVector_ZetRtcpSubpacket *records = &packet->subpackets;
    // A work record for positions beyond the current list: it is parsed into, then pushed as a
    // copy. It survives from one subpacket to the next, so its storage can be reused, and
    // spareHoldsClass tells whether it is constructed.
    ZetRtcpSubpacket spare;
    ZetBool spareHoldsClass = ZET_FALSE;
    // position counts bytes in the datagram and kept counts records made. They advance separately,
    // as one subpacket may make no record or several.
    ZetSizeT position = 0, kept = 0;
    bool ok = true;
    while (ok && position < datagram->length) {
        SubpacketBody body;
        if (!(ok = ReadSubpacket(datagram, position, &body)))
            break;
        const ZetSizeT count = RecordsOf(datagram, body);
        // For skipped feedback the count is 0, so the loop does not run and kept does not move.
        // For a NACK of 3 pairs the ends are start + 12, + 16 and + 20.
        for (ZetSizeT r = 0; ok && r < count; ++r) {
            // Each pair of a generic NACK is handed as the last word of its own body.
            const ZetSizeT end = SplitsIntoPairs(body) ? body.start + 8 + kNackPairSize * (r + 1) : body.end;
            const bool inVector = kept < ZetVector_ZetRtcpSubpacketSize(records);
            ZetRtcpSubpacket *target = inVector ? records->begin + kept : &spare;
            // Records in the list are always constructed, so only the spare needs its state
            // tracked.
            ZetBool holds = inVector ? ZET_TRUE : spareHoldsClass;
            ok = ParseInto(target, datagram, body, end, &holds, packet->allocator);
            if (!inVector) {
                // Saved before the result is looked at, because a spare whose parse failed is
                // constructed all the same and must be destructed after the loop.
                spareHoldsClass = holds;
                ok = ok && ZetVector_ZetRtcpSubpacketPushBack(records, &spare);
            }
            ++kept;
        }
        // Goes to next rather than end, which also steps over padding and over feedback that was
        // skipped.
        position = body.next;
    }
    if (spareHoldsClass)
        ZetRtcpSubpacketDestruct(&spare);
    // Removes records left from an earlier, longer packet. When every subpacket was skipped, kept
    // is 0 and the result is an empty packet, which is still a success.
    return ok && ZetRtcpPacketTruncate(packet, kept) ? ZET_TRUE : ZET_FALSE;
}

// Returns 0 when no datagram can be made: the packet is empty, does not begin with a report, or
// has a record that cannot be written. Otherwise it is the size ZetRtcpPacketGetNetworkPacket
// produces.
ZetSizeT ZetRtcpPacketGetNetworkPacketLength(const ZetRtcpPacket *packet) {
    if (!BeginsWithReport(packet))
        return 0;
    ZetSizeT total = 0;
    for (const ZetRtcpSubpacket *p = packet->subpackets.begin; p != packet->subpackets.end; ++p) {
        const ZetSizeT length = ZetRtcpSubpacketGetPacketLength(p);
        if (length == 0)
            return 0;
        total += length;
    }
    return total;
}

ZetBool ZetRtcpPacketGetNetworkPacket(const ZetRtcpPacket *packet, ZetString *out) {
    if (!BeginsWithReport(packet))
        return ZET_FALSE;
    // Cleared only after the report check, so a packet refused there leaves out as it was. A later
    // write failure leaves a partial datagram in it.
    ZetStringClear(out);
    for (const ZetRtcpSubpacket *p = packet->subpackets.begin; p != packet->subpackets.end; ++p)
        if (!ZetRtcpSubpacketWritePacket(p, out))
            return ZET_FALSE;
    return ZET_TRUE;
}

// Writes as many whole subpackets from start on as fit in maxSize and sets *next to the first one
// left, so a large packet can be sent by calling again with start = *next until it reaches the
// count. start at or past the count gives false, and *next is written only on success.
ZetBool ZetRtcpPacketGetPartialNetworkPacket(const ZetRtcpPacket *packet, ZetString *out, ZetSizeT start,
                                             ZetSizeT maxSize, const ZetRtcpPacket *prefix, ZetSizeT *next) {
    const ZetSizeT count = ZetVector_ZetRtcpSubpacketSize(&packet->subpackets);
    if (start >= count)
        return ZET_FALSE;
    ZetStringClear(out);
    // A prefix, for instance a report, is put before each part and counts against maxSize. It must
    // itself begin with a report. Without one, the subpacket at start has to be a report, or the
    // part would not be a proper compound.
    if (prefix != nullptr && !ZetVector_ZetRtcpSubpacketEmpty(&prefix->subpackets)) {
        if (!ZetRtcpPacketGetNetworkPacket(prefix, out))
            return ZET_FALSE;
    } else if (!ZetRtcpPacketIsReportAt(packet, start)) {
        return ZET_FALSE;
    }
    ZetSizeT i = start;
    for (; i < count; ++i) {
        const ZetRtcpSubpacket *p = packet->subpackets.begin + i;
        const ZetSizeT length = ZetRtcpSubpacketGetPacketLength(p);
        if (length == 0)
            return ZET_FALSE;
        // Stops before the first subpacket that would overflow; later, smaller ones are not tried,
        // which keeps the order. With maxSize 100 and lengths 28, 40 and 60, two are written (68)
        // and *next is start + 2, as 128 is too much.
        if (out->length + length > maxSize)
            break;
        if (!ZetRtcpSubpacketWritePacket(p, out))
            return ZET_FALSE;
    }
    if (i > start) {
        *next = i;
        return ZET_TRUE;
    }
    // Not even the first subpacket fits. It is written whole all the same, because a subpacket
    // cannot be split here and returning without progress would make a caller that loops on *next
    // repeat the same start.
    const ZetRtcpSubpacket *first = packet->subpackets.begin + start;
    ZET_LOG_WARNING(gRtcpLog.Get(),
                    "Partial network packet must violate maxSize %lu: first subpacket %lu (type %u) is %lu bytes "
                    "(after %lu byte prefix)",
                    (unsigned long)maxSize, (unsigned long)start, first->type,
                    (unsigned long)ZetRtcpSubpacketGetPacketLength(first), (unsigned long)out->length);
    if (!ZetRtcpSubpacketWritePacket(first, out))
        return ZET_FALSE;
    *next = start + 1;
    return ZET_TRUE;
}

// An index past the end is simply not a report, so callers need no range check of their own.
ZetBool ZetRtcpPacketIsReportAt(const ZetRtcpPacket *packet, ZetSizeT index) {
    return index < ZetVector_ZetRtcpSubpacketSize(&packet->subpackets) && IsReport(packet->subpackets.begin + index)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetSizeT ZetRtcpPacketGetCount(const ZetRtcpPacket *packet) {
    return ZetVector_ZetRtcpSubpacketSize(&packet->subpackets);
}

ZetRtcpSubpacket *ZetRtcpPacketAt(const ZetRtcpPacket *packet, ZetSizeT index) {
    // The pointer refers into the packet's list, so it goes stale when records are added or
    // removed.
    return index < ZetRtcpPacketGetCount(packet) ? packet->subpackets.begin + index : nullptr;
}

// For n below the size, erases the records from n on. For a larger n it adds no records and just
// reserves room, so the size stays the same and the result tells whether the memory was obtained.
ZetBool ZetRtcpPacketTruncate(ZetRtcpPacket *packet, ZetSizeT n) {
    ZetVector_ZetRtcpSubpacket *records = &packet->subpackets;
    if (n < ZetVector_ZetRtcpSubpacketSize(records)) {
        ZetVector_ZetRtcpSubpacketEraseRange(records, records->begin + n, records->end);
        return ZET_TRUE;
    }
    return ZetVector_ZetRtcpSubpacketReserve(records, n);
}

ZetBool ZetRtcpPacketSetSubpacket(ZetRtcpPacket *packet, ZetSizeT index, ZetRtcpSubpacket *subpacket) {
    const ZetSizeT count = ZetRtcpPacketGetCount(packet);
    // An existing position is assigned over, and an index equal to the count appends. Anything
    // beyond would leave a gap and is refused.
    if (index < count)
        return ZetRtcpSubpacketAssign(packet->subpackets.begin + index, subpacket) != nullptr ? ZET_TRUE : ZET_FALSE;
    return index == count ? ZetRtcpPacketPushBack(packet, subpacket) : ZET_FALSE;
}

ZetBool ZetRtcpPacketPushBack(ZetRtcpPacket *packet, ZetRtcpSubpacket *subpacket) {
    return ZetVector_ZetRtcpSubpacketPushBack(&packet->subpackets, subpacket);
}

ZetBool ZetRtcpPacketAppend(ZetRtcpPacket *dst, const ZetRtcpPacket *src) {
    // Read once before the loop, so the loop ends even if dst and src are the same packet. When a
    // push fails, the records appended before it stay in dst.
    const ZetSizeT count = ZetRtcpPacketGetCount(src);
    for (ZetSizeT i = 0; i < count; ++i)
        if (!ZetRtcpPacketPushBack(dst, src->subpackets.begin + i))
            return ZET_FALSE;
    return ZET_TRUE;
}
