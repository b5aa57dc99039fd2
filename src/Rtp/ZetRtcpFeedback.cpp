// RTCP feedback classes: RTPFB (NACK, TMMBR on FMT 2, FMT 3, the older ABA
// feedback), PSFB (PLI, SLI, RPSI, FIR, TSTR, TSTN) and the engine's AFB
// messages behind the 'N' 'o' identifier. Every body is read within its end;
// FeedbackFits tells the compound parse which messages to skip.
#include <cstring>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetTime.h"
#include "Rtp/ZetRtcpInternal.h"

using namespace ZetRtcpCodec;

namespace {

// The first category takes the transport-layer messages, the second most payload-specific ones. A
// known FMT passed to either unknown constructor is logged under the first.
ZetNamedLogCategory gRtcpFeedbackRtcpLog("ZetRtcp");
ZetNamedLogCategory gFeedbackLog("ZetRtcpFeedback");

// 4 + 4 + 4 bytes. The Length functions count the common header, whereas the start handed to a
// Parse already lies behind it.
constexpr ZetSizeT kFeedbackHeadSize = 12; // common header and the two SSRCs
// Non-zero, so a freshly initialised ABAFB message does not trigger the writer's warning about a
// difference of 0.
constexpr uint32_t kDefaultArrivalDifference = 1000000;
// 0x4E6F, the value of the two letters with the first one in the high byte, as the identifier
// writer lays them out.
constexpr uint32_t kIdentifier = 'N' << 8 | 'o';

// Works for each class because the union members begin with the same four fields: type, FMT,
// sender SSRC and media SSRC. It zeroes both SSRCs, so constructors must set them afterwards.
void InitHead(ZetRtcpSubpacket *p, uint32_t type, uint32_t fmt) { p->feedback = {type, fmt, 0, 0}; }

// Moves pos over the 8 bytes in front of the FCI. False when the body ends sooner; the sender SSRC
// may have been stored by then.
bool ReadSsrcs(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT *pos, ZetSizeT end) {
    return ReadBytes(b, pos, end, 4, &p->feedback.senderSsrc) && ReadBytes(b, pos, end, 4, &p->feedback.mediaSsrc);
}

// The media SSRC is a parameter, not read from the packet, because TMMBR and TSTR send 0 whatever
// the packet holds. The length is the whole message, common header included.
bool WriteHead(const ZetRtcpSubpacket *p, ZetString *out, bool padding, ZetSizeT length, uint32_t mediaSsrc) {
    return WriteHeader(out, padding, length, p->feedback.fmt, p->feedback.type) &&
           WriteWord(out, p->feedback.senderSsrc) && WriteWord(out, mediaSsrc);
}

// The µs delay on the wire: held, or measured now from the receive time.
uint32_t DelayOf(int64_t delayOrReceiveTime, ZetBool hasReceiveTime) {
    // The flag decides what the shared field means: a finished delay in microseconds, or a time on
    // the monotonic clock.
    if (!hasReceiveTime)
        return (uint32_t)delayOrReceiveTime;
    // Nanoseconds to microseconds: a packet received 2,500,000 ns ago gives 2500. The clock is
    // read on each call, so two encodings of one packet can differ. The 32-bit result wraps after
    // about 4295 seconds.
    return (uint32_t)(int64_t)((ZetTimeGetCurrentMonotonicTime() - delayOrReceiveTime) / 1000);
}

// Classes that own no storage: a plain copy of their union member.
template <class Body, Body ZetRtcpSubpacket::*Member> struct PlainBody {
    static void Destroy(ZetRtcpSubpacket *) {}
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        // Copies the type, FMT and SSRCs too, as they are the first fields of the member.
        dst->*Member = src->*Member;
        return true;
    }
    // Null because these classes hold no storage that would need an allocator.
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *) { return nullptr; }
};

// One PID/BLP pair per subpacket, hence the fixed 16 bytes: the 12-byte head and one word. A
// message with several pairs becomes several subpackets.
struct NackClass : PlainBody<ZetRtcpRtpfbNack, &ZetRtcpSubpacket::nack> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_RTPFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *) {
        InitHead(p, kType, 1);
        p->nack.pid = p->nack.blp = 0;
    }
    static ZetSizeT Length(const ZetRtcpSubpacket *) { return 16; }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        // The PID is the high half. PID 100 with BLP 0x0005 is the word 0x00640005 and asks for
        // 100, 101 and 103, since bit i stands for PID + i + 1.
        return WriteHead(p, out, padding, 16, p->feedback.mediaSsrc) &&
               WriteWord(out, (uint32_t)p->nack.pid << 16 | p->nack.blp);
    }
    // The pair is the body's last word, so the compound hands the pairs of a
    // generic NACK in turn by moving the end.
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t) {
        // With three pairs the ends start + 12, start + 16 and start + 20 select them in turn.
        // last is used only after the length check has shown that the word lies inside the body.
        ZetSizeT pos = start, last = end - 4;
        uint32_t pair;
        // The 12 here is the two SSRCs plus one pair, since the common header is already behind
        // start. Every shorter end is refused before anything is read.
        if (end - start < kFeedbackHeadSize || (end - start) % 4 != 0 || !ReadSsrcs(p, b, &pos, end) ||
            !ReadBytes(b, &last, end, 4, &pair))
            return false;
        p->nack.pid = (uint16_t)(pair >> 16);
        p->nack.blp = (uint16_t)pair;
        // Type and FMT are both restored here, so the result does not depend on what the packet's
        // head held before.
        p->feedback.type = kType;
        p->feedback.fmt = 1;
        return true;
    }
};

struct Fmt3Class : PlainBody<ZetRtcpRtpfbFmt3, &ZetRtcpSubpacket::fmt3> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_RTPFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *) {
        InitHead(p, kType, 3);
        p->fmt3.value = 0;
    }
    static ZetSizeT Length(const ZetRtcpSubpacket *) { return 16; }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        return WriteHead(p, out, padding, 16, p->feedback.mediaSsrc) && WriteWord(out, p->fmt3.value);
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t) {
        ZetSizeT pos = start;
        // The body must be exactly 12 bytes: pos != end turns away trailing bytes as well as
        // missing ones. On failure some fields may already be overwritten.
        if (!ReadSsrcs(p, b, &pos, end) || !ReadBytes(b, &pos, end, 4, &p->fmt3.value) || pos != end)
            return false;
        p->feedback.fmt = 3;
        return true;
    }
};

// Five words follow the head, which makes 12 + 20 = 32 bytes. The delay is the second of them and
// is the one value that may be worked out at write time.
struct OldAbafbClass : PlainBody<ZetRtcpRtpfbOldAbafb, &ZetRtcpSubpacket::oldAbafb> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_RTPFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *) {
        InitHead(p, kType, 30);
        ZetRtcpRtpfbOldAbafb &a = p->oldAbafb;
        a.timestamp = a.rate = a.loss = a.abaRate = 0;
        a.delayOrReceiveTime = 0;
        a.hasReceiveTime = ZET_FALSE;
    }
    static ZetSizeT Length(const ZetRtcpSubpacket *) { return 32; }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        const ZetRtcpRtpfbOldAbafb &a = p->oldAbafb;
        // An unsent packet with a receive time gets its delay here, at encoding, so time spent
        // waiting in a queue is included.
        return WriteHead(p, out, padding, 32, a.mediaSsrc) && WriteWord(out, a.timestamp) &&
               WriteWord(out, DelayOf(a.delayOrReceiveTime, a.hasReceiveTime)) && WriteWord(out, a.rate) &&
               WriteWord(out, a.loss) && WriteWord(out, a.abaRate);
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t) {
        ZetRtcpRtpfbOldAbafb &a = p->oldAbafb;
        ZetSizeT pos = start;
        uint32_t delay;
        if (!ReadSsrcs(p, b, &pos, end) || !ReadBytes(b, &pos, end, 4, &a.timestamp) ||
            !ReadBytes(b, &pos, end, 4, &delay) || !ReadBytes(b, &pos, end, 4, &a.rate) ||
            !ReadBytes(b, &pos, end, 4, &a.loss) || !ReadBytes(b, &pos, end, 4, &a.abaRate) || pos != end)
            return false;
        // A received delay is kept as a plain number. With the flag cleared, the getter and a
        // later write give back the sender's figure instead of measuring from the local clock.
        a.delayOrReceiveTime = delay;
        a.hasReceiveTime = ZET_FALSE;
        a.fmt = 30;
        return true;
    }
};

// The message is the head alone. Its body is the two SSRCs, and any FCI byte makes the parse fail.
struct PliClass : PlainBody<ZetRtcpFeedback, &ZetRtcpSubpacket::feedback> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_PSFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *) { InitHead(p, kType, 1); }
    static ZetSizeT Length(const ZetRtcpSubpacket *) { return kFeedbackHeadSize; }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        return WriteHead(p, out, padding, kFeedbackHeadSize, p->feedback.mediaSsrc);
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t) {
        ZetSizeT pos = start;
        if (!ReadSsrcs(p, b, &pos, end) || pos != end)
            return false;
        p->feedback.fmt = 1;
        return true;
    }
};

// Layout behind the head: the 4-byte identifier with kind 1, then seven words, so 12 + 4 + 28 = 44
// bytes. Write, Parse and the 32-byte minimum in FeedbackFits must change together.
struct AfbAbafbClass : PlainBody<ZetRtcpPsfbAfbAbafb, &ZetRtcpSubpacket::abafb> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_PSFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *) {
        InitHead(p, kType, ZET_RTCP_PSFB_FMT_AFB);
        ZetRtcpPsfbAfbAbafb &a = p->abafb;
        a.kind = 1;
        a.timestamp = a.rate = a.loss = a.abaRate = 0;
        a.delayOrReceiveTime = 0;
        a.averageDelayDifference = 0;
        a.hasReceiveTime = ZET_FALSE;
        a.averageArrivalDifference = kDefaultArrivalDifference;
    }
    static ZetSizeT Length(const ZetRtcpSubpacket *) { return 44; }
    // Defined further down as a call to the public writer, so both routes produce the same bytes.
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding);
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t) {
        ZetRtcpPsfbAfbAbafb &a = p->abafb;
        ZetSizeT pos = start;
        uint16_t kind;
        uint32_t delay, difference;
        // The kind must match, or an ALBR body would be read as these fields. There is no pos !=
        // end test: extra bytes after the seventh word are ignored, in step with the >= in
        // FeedbackFits.
        if (!ReadSsrcs(p, b, &pos, end) || !ZetRtcpPsfbAfbReadIdentifier(b, &pos, end, &kind) || kind != 1 ||
            !ReadBytes(b, &pos, end, 4, &a.timestamp) || !ReadBytes(b, &pos, end, 4, &delay) ||
            !ReadBytes(b, &pos, end, 4, &a.rate) || !ReadBytes(b, &pos, end, 4, &a.loss) ||
            !ReadBytes(b, &pos, end, 4, &a.abaRate) || !ReadBytes(b, &pos, end, 4, &difference) ||
            !ReadBytes(b, &pos, end, 4, &a.averageArrivalDifference))
            return false;
        a.delayOrReceiveTime = delay;
        // The difference is signed and travels as two's complement: -5 is sent as 0xFFFFFFFB, and
        // this cast brings it back.
        a.averageDelayDifference = (int32_t)difference;
        a.hasReceiveTime = ZET_FALSE;
        a.fmt = ZET_RTCP_PSFB_FMT_AFB;
        a.kind = 1;
        return true;
    }
};

// Head, identifier with kind 2 and one word of bit rate: 12 + 4 + 4 = 20 bytes.
struct AfbAlbrClass : PlainBody<ZetRtcpPsfbAfbAlbr, &ZetRtcpSubpacket::albr> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_PSFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *) {
        InitHead(p, kType, ZET_RTCP_PSFB_FMT_AFB);
        p->albr.kind = 2;
        p->albr.bitRate = 0;
    }
    static ZetSizeT Length(const ZetRtcpSubpacket *) { return 20; }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        return WriteHead(p, out, padding, 20, p->feedback.mediaSsrc) && ZetRtcpPsfbAfbWriteIdentifier(out, 2) &&
               WriteWord(out, p->albr.bitRate);
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t) {
        ZetSizeT pos = start;
        uint16_t kind;
        // As with kind 1, bytes after the last field are tolerated; a different kind or a missing
        // identifier is not.
        if (!ReadSsrcs(p, b, &pos, end) || !ZetRtcpPsfbAfbReadIdentifier(b, &pos, end, &kind) || kind != 2 ||
            !ReadBytes(b, &pos, end, 4, &p->albr.bitRate))
            return false;
        p->albr.fmt = ZET_RTCP_PSFB_FMT_AFB;
        p->albr.kind = 2;
        return true;
    }
};

// Classes with a vector of FCI entries of EntrySize bytes each.
template <class Body, Body ZetRtcpSubpacket::*Member, class Entry> struct ListBody {
    using Vector = ZetVector<Entry>;
    // Every list member names its vector `entries`, which lets this one accessor serve all the
    // classes below.
    static Vector *Entries(ZetRtcpSubpacket *p) { return &(p->*Member).entries; }
    static const Vector *Entries(const ZetRtcpSubpacket *p) { return &(p->*Member).entries; }
    // Has to run before Parse, Copy or Add, which all work on a constructed vector. The packet
    // owns the vector until Destroy.
    static void InitList(ZetRtcpSubpacket *p, uint32_t type, uint32_t fmt, ZetAllocator *a) {
        InitHead(p, type, fmt);
        ZetContainers::VectorConstructDefault(Entries(p), a);
    }
    static void Destroy(ZetRtcpSubpacket *p) { ZetContainers::VectorDestruct(Entries(p)); }
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        // dst must already be initialised, because the vector is assigned and not constructed. The
        // head is copied first, so after a failed assign dst already carries the source's SSRCs
        // and FMT.
        dst->feedback = src->feedback;
        return ZetContainers::VectorAssign(Entries(dst), Entries(src)) != nullptr;
    }
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *p) { return Entries(p)->allocator; }
    static ZetSizeT Count(const ZetRtcpSubpacket *p) { return ZetContainers::VectorSize(Entries(p)); }
    // False when the vector cannot take the entry. Entries go out in the order they were added.
    static bool Add(ZetRtcpSubpacket *p, const Entry &entry) {
        return ZetContainers::VectorPushBack(Entries(p), &entry);
    }
};

} // namespace

ZetBool ZetRtcpRtpfbTmmbrAssignFromBuffer(ZetRtcpSubpacket *packet, const ZetString *buffer, ZetSizeT start,
                                          ZetSizeT end, uint32_t, uint32_t) {
    ZetSizeT pos = start;
    // With a multiple of 8 left, the loop ends exactly at end and never meets half an entry. An
    // empty list is accepted here, unlike in FIR and TSTR.
    if (!ReadSsrcs(packet, buffer, &pos, end) || (end - pos) % 8 != 0)
        return ZET_FALSE;
    // Our own writer always puts 0 here. Another value is only logged and kept, and the message is
    // still used.
    if (packet->feedback.mediaSsrc != 0)
        ZET_LOG_WARNING(gRtcpFeedbackRtcpLog.Get(), "Non-zero SSRC of media source in RTCP TMMBR message");
    // Without this, parsing into a packet that was used before would add to its old entries.
    ZetVector_ZetRtcpTmmbrEntryClear(&packet->tmmbr.entries);
    while (pos < end) {
        ZetRtcpTmmbrEntry entry;
        if (!ReadBytes(buffer, &pos, end, 4, &entry.ssrc) || !ReadBytes(buffer, &pos, end, 4, &entry.value) ||
            !ZetVector_ZetRtcpTmmbrEntryPushBack(&packet->tmmbr.entries, &entry))
            return ZET_FALSE;
    }
    // Set last, so the FMT changes only when the whole body was read.
    packet->feedback.fmt = 2;
    return ZET_TRUE;
}

// Reads TSTR and TSTN, whose entries look alike. count is the FMT, 5 or 6 when called from
// TstClass, and ends up as the packet's FMT.
ZetBool ZetRtcpPsfbTstrAssignFromBuffer(ZetRtcpSubpacket *packet, const ZetString *buffer, ZetSizeT start, ZetSizeT end,
                                        uint32_t, uint32_t count) {
    ZetSizeT pos = start;
    // At least one whole entry is required; a body of just the SSRCs is refused.
    if (!ReadSsrcs(packet, buffer, &pos, end) || pos == end || (end - pos) % 8 != 0)
        return ZET_FALSE;
    // Only for FMT 5, as a TSTN legitimately names a media source.
    if (count == 5 && packet->feedback.mediaSsrc != 0)
        ZET_LOG_WARNING(gFeedbackLog.Get(), "Non-zero SSRC of media source in RTCP TSTR message");
    ZetVector_ZetRtcpTstrEntryClear(&packet->tstr.entries);
    while (pos < end) {
        ZetRtcpTstrEntry entry;
        uint32_t word;
        if (!ReadBytes(buffer, &pos, end, 4, &entry.ssrc) || !ReadBytes(buffer, &pos, end, 4, &word))
            return ZET_FALSE;
        // The sequence number is the top byte and the index the low 5 bits; the 19 bits between
        // are ignored. 0x07000012 gives sequence number 7 and index 18.
        entry.sequenceNumber = (uint8_t)(word >> 24);
        entry.index = (uint8_t)(word & 0x1F);
        if (!ZetVector_ZetRtcpTstrEntryPushBack(&packet->tstr.entries, &entry))
            return ZET_FALSE;
    }
    packet->feedback.fmt = count;
    return ZET_TRUE;
}

ZetBool ZetRtcpPsfbAfbAbafbWritePacket(const ZetRtcpSubpacket *packet, ZetString *out, ZetBool padding) {
    const ZetRtcpPsfbAfbAbafb &a = packet->abafb;
    // A warning only: the 0 is still written.
    if (a.averageArrivalDifference == 0)
        ZET_LOG_WARNING(gFeedbackLog.Get(), "Average arrival difference is 0 when encoding a PSFB AFB ABAFB packet.");
    // Fields go out in the order AfbAbafbClass::Parse reads them. The && chain stops at the first
    // failed write, which may leave part of the message in out.
    return WriteHead(packet, out, padding, 44, a.mediaSsrc) && ZetRtcpPsfbAfbWriteIdentifier(out, 1) &&
                   WriteWord(out, a.timestamp) && WriteWord(out, DelayOf(a.delayOrReceiveTime, a.hasReceiveTime)) &&
                   WriteWord(out, a.rate) && WriteWord(out, a.loss) && WriteWord(out, a.abaRate) &&
                   WriteWord(out, (uint32_t)a.averageDelayDifference) && WriteWord(out, a.averageArrivalDifference)
               ? ZET_TRUE
               : ZET_FALSE;
}

namespace {

bool AfbAbafbClass::Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
    return ZetRtcpPsfbAfbAbafbWritePacket(p, out, padding ? ZET_TRUE : ZET_FALSE);
}

// Entries are 8 bytes, an SSRC and a value word, so two entries make 12 + 16 = 28 bytes. A list
// without entries has length 0.
struct TmmbrClass : ListBody<ZetRtcpRtpfbTmmbr, &ZetRtcpSubpacket::tmmbr, ZetRtcpTmmbrEntry> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_RTPFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) { InitList(p, kType, 2, a); }
    static ZetSizeT Length(const ZetRtcpSubpacket *p) { return Count(p) == 0 ? 0 : kFeedbackHeadSize + 8 * Count(p); }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        const ZetSizeT length = Length(p);
        // Length 0 means there is nothing to encode, so an empty list fails before a header is
        // written. The media SSRC is sent as 0 even if the packet holds another.
        if (length == 0 || !WriteHead(p, out, padding, length, 0))
            return false;
        for (const ZetRtcpTmmbrEntry *e = Entries(p)->begin; e != Entries(p)->end; ++e)
            if (!WriteWord(out, e->ssrc) || !WriteWord(out, e->value))
                return false;
        return true;
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t pt,
                      uint32_t count) {
        return ZetRtcpRtpfbTmmbrAssignFromBuffer(p, b, start, end, pt, count);
    }
};

// Entries are packed into single words. Unlike TMMBR, an empty list has a valid length here, the
// 12 bytes of the head.
struct SliClass : ListBody<ZetRtcpPsfbSli, &ZetRtcpSubpacket::sli, ZetRtcpSliEntry> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_PSFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) { InitList(p, kType, 2, a); }
    static ZetSizeT Length(const ZetRtcpSubpacket *p) { return kFeedbackHeadSize + 4 * Count(p); }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        if (!WriteHead(p, out, padding, Length(p), p->feedback.mediaSsrc))
            return false;
        // Each word holds 13 bits of first, 13 of number and 6 of picture id. 10, 20 and 3 give
        // 0x00500503. The masks keep an oversized value out of its neighbour's bits.
        for (const ZetRtcpSliEntry *e = Entries(p)->begin; e != Entries(p)->end; ++e)
            if (!WriteWord(out, ((uint32_t)e->first & 0x1FFF) << 19 | ((uint32_t)e->number & 0x1FFF) << 6 |
                                    (e->pictureId & 0x3F)))
                return false;
        return true;
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t) {
        ZetSizeT pos = start;
        // Whole 4-byte entries are required so the loop stops exactly at end; none at all is fine.
        if (!ReadSsrcs(p, b, &pos, end) || (end - pos) % 4 != 0)
            return false;
        ZetContainers::VectorClear(Entries(p));
        while (pos < end) {
            uint32_t word;
            if (!ReadBytes(b, &pos, end, 4, &word))
                return false;
            // The inverse of Write. The first field needs no mask, because shifting a 32-bit word
            // by 19 leaves just its top 13 bits.
            const ZetRtcpSliEntry entry = {(uint16_t)(word >> 19), (uint16_t)(word >> 6 & 0x1FFF),
                                           (uint8_t)(word & 0x3F)};
            if (!Add(p, entry))
                return false;
        }
        p->feedback.fmt = 2;
        return true;
    }
};

// Each entry is an SSRC and a word whose top byte is the sequence number. An empty list has length
// 0 and cannot be written.
struct FirClass : ListBody<ZetRtcpPsfbFir, &ZetRtcpSubpacket::fir, ZetRtcpFirEntry> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_PSFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) { InitList(p, kType, 4, a); }
    static ZetSizeT Length(const ZetRtcpSubpacket *p) {
        return Count(p) == 0 ? 0 : kFeedbackHeadSize + 8 * (Count(p) & 0x7FFF);
    }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        const ZetSizeT length = Length(p);
        if (length == 0 || !WriteHead(p, out, padding, length, p->feedback.mediaSsrc))
            return false;
        // Sequence number 9 becomes 0x09000000; the low 24 bits are sent as zero and ignored by
        // Parse.
        for (const ZetRtcpFirEntry *e = Entries(p)->begin; e != Entries(p)->end; ++e)
            if (!WriteWord(out, e->ssrc) || !WriteWord(out, (uint32_t)e->sequenceNumber << 24))
                return false;
        return true;
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t) {
        ZetSizeT pos = start;
        // The test for pos == end refuses a request that names no source; the other keeps partial
        // entries out of the loop.
        if (!ReadSsrcs(p, b, &pos, end) || pos == end || (end - pos) % 8 != 0)
            return false;
        ZetContainers::VectorClear(Entries(p));
        while (pos < end) {
            ZetRtcpFirEntry entry;
            uint32_t word;
            if (!ReadBytes(b, &pos, end, 4, &entry.ssrc) || !ReadBytes(b, &pos, end, 4, &word))
                return false;
            entry.sequenceNumber = (uint8_t)(word >> 24);
            if (!Add(p, entry))
                return false;
        }
        p->feedback.fmt = 4;
        return true;
    }
};

// One layout for both FMTs: 5 is TSTR and 6 is TSTN. They share the union member tstr, and the
// template argument decides the FMT and what happens to the media SSRC.
template <uint32_t Fmt> struct TstClass : ListBody<ZetRtcpPsfbTstr, &ZetRtcpSubpacket::tstr, ZetRtcpTstrEntry> {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_PSFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) { InitList(p, kType, Fmt, a); }
    static ZetSizeT Length(const ZetRtcpSubpacket *p) {
        return Count(p) == 0 ? 0 : kFeedbackHeadSize + 8 * (Count(p) & 0x7FFF);
    }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        const ZetSizeT length = Length(p);
        // A TSTR names no media source; a TSTN keeps its own.
        if (length == 0 || !WriteHead(p, out, padding, length, Fmt == 5 ? 0 : p->feedback.mediaSsrc))
            return false;
        // The sequence number goes in the top byte and the index at the bottom: 7 and 18 give
        // 0x07000012.
        for (const ZetRtcpTstrEntry *e = Entries(p)->begin; e != Entries(p)->end; ++e)
            if (!WriteWord(out, e->ssrc) || !WriteWord(out, (uint32_t)e->sequenceNumber << 24 | e->index))
                return false;
        return true;
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t pt, uint32_t) {
        // Hands over Fmt in place of the count it was given, since the shared reader takes its
        // last argument as the FMT to store.
        return ZetRtcpPsfbTstrAssignFromBuffer(p, b, start, end, pt, Fmt);
    }
};

// RPSI: PB byte, payload type, bit string, zero padding to a word.
ZetSizeT RpsiPadding(ZetSizeT bits) { return (4 - (bits + 2) % 4) % 4; }

// An FCI of `fci` bytes with this PB holds an RPSI we can write back as it was
// read: the padding fits, and padding alone is the two bytes that fill the word.
bool RpsiFits(ZetSizeT fci, uint32_t pb) {
    // fci counts the PB and payload type bytes, so fci - 2 is bit string plus padding, and pb / 8
    // is the number of whole padding bytes. fci 8 with PB 24 leaves a 3-byte string and 3 of
    // padding. If padding is all there is, it must be 2 bytes, as with fci 4 and PB 16. fci 6 with
    // PB 32 is refused.
    return fci >= 2 && fci - 2 >= pb / 8 && (fci - 2 != pb / 8 || pb / 8 == RpsiPadding(0));
}

// Owns a string instead of an entry vector, so it brings its own Destroy, Copy and Allocator.
// spareBits has two meanings: the unused bits of the last data byte, or the entire PB when the bit
// string is empty.
struct RpsiClass {
    static constexpr uint32_t kType = ZET_RTCP_TYPE_PSFB;
    static void Init(ZetRtcpSubpacket *p, ZetAllocator *a) {
        InitHead(p, kType, 3);
        p->rpsi.spareBits = p->rpsi.payloadType = 0;
        ZetStringConstructDefault(&p->rpsi.bitString, a);
    }
    static void Destroy(ZetRtcpSubpacket *p) { ZetStringDestruct(&p->rpsi.bitString); }
    // dst must have been initialised, as its string is assigned to. The plain fields are already
    // overwritten if that assignment fails.
    static bool Copy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        dst->feedback = src->feedback;
        dst->rpsi.spareBits = src->rpsi.spareBits;
        dst->rpsi.payloadType = src->rpsi.payloadType;
        return ZetStringAssign(&dst->rpsi.bitString, &src->rpsi.bitString) != nullptr;
    }
    static ZetAllocator *Allocator(const ZetRtcpSubpacket *p) { return p->rpsi.bitString.allocator; }
    // The padding rounds the message up to a whole word, as RTCP requires: a 3-byte string takes
    // 12 + 2 + 3 + 3 = 20 bytes, a 2-byte one 16 with no padding.
    static ZetSizeT Length(const ZetRtcpSubpacket *p) {
        const ZetSizeT n = p->rpsi.bitString.length;
        return kFeedbackHeadSize + 2 + n + RpsiPadding(n);
    }
    static bool Write(const ZetRtcpSubpacket *p, ZetString *out, bool padding) {
        const ZetSizeT n = p->rpsi.bitString.length, pad = RpsiPadding(n);
        // PB counts every unused bit at the end. A 3-byte string with 5 spare bits has 3 padding
        // bytes, so PB is 8 * 3 + 5 = 29. For an empty string the stored value is already the full
        // PB and must not have the padding added again.
        const uint8_t head[2] = {(uint8_t)(n == 0 ? p->rpsi.spareBits : 8 * pad + p->rpsi.spareBits),
                                 (uint8_t)(p->rpsi.payloadType & 0x7F)};
        return WriteHead(p, out, padding, Length(p), p->feedback.mediaSsrc) && AppendBytes(out, head, 2) &&
               AppendString(out, &p->rpsi.bitString) && AppendZeros(out, pad);
    }
    static bool Parse(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end, uint32_t, uint32_t) {
        ZetSizeT pos = start;
        uint32_t pb, type;
        // The two bytes just read are added back because RpsiFits expects the size of the whole
        // FCI. This check must come before the subtraction below, which would wrap if the padding
        // were larger than what is left.
        if (!ReadSsrcs(p, b, &pos, end) || !ReadBytes(b, &pos, end, 1, &pb) || !ReadBytes(b, &pos, end, 1, &type) ||
            !RpsiFits(end - pos + 2, pb))
            return false;
        p->rpsi.payloadType = (uint8_t)(type & 0x7F);
        // Only padding left: an empty bit string, whose PB is all spare bits.
        if (end - pos == pb / 8) {
            p->rpsi.spareBits = (uint8_t)pb;
            ZetStringClear(&p->rpsi.bitString);
        } else {
            // PB 29 splits into 3 padding bytes and 5 spare bits; only the bits are stored,
            // because Write works out the padding from the string's length.
            p->rpsi.spareBits = (uint8_t)(pb & 7);
            // In an 8-byte FCI with PB 29, 6 bytes remain after the first two and 3 are padding,
            // so the string gets 3.
            if (!AssignBytes(&p->rpsi.bitString, b, pos, end - pos - pb / 8))
                return false;
        }
        p->feedback.fmt = 3;
        return true;
    }
};

} // namespace

// Each table is built from a class that supplies kType, Init, Destroy, Copy, Allocator, Length,
// Write and Parse under the same names. A new class needs the full set, its own or inherited. TSTR
// and TSTN get separate tables although they share a union member, because their FMT differs.
const ZetRtcpSubpacketOps gZetRtcpRtpfbNackOps = Row<NackClass>::kOps;
const ZetRtcpSubpacketOps gZetRtcpRtpfbTmmbrOps = Row<TmmbrClass>::kOps;
const ZetRtcpSubpacketOps gZetRtcpRtpfbFmt3Ops = Row<Fmt3Class>::kOps;
const ZetRtcpSubpacketOps gZetRtcpRtpfbOldAbafbOps = Row<OldAbafbClass>::kOps;
const ZetRtcpSubpacketOps gZetRtcpPsfbPliOps = Row<PliClass>::kOps;
const ZetRtcpSubpacketOps gZetRtcpPsfbSliOps = Row<SliClass>::kOps;
const ZetRtcpSubpacketOps gZetRtcpPsfbRpsiOps = Row<RpsiClass>::kOps;
const ZetRtcpSubpacketOps gZetRtcpPsfbFirOps = Row<FirClass>::kOps;
const ZetRtcpSubpacketOps gZetRtcpPsfbTstrOps = Row<TstClass<5>>::kOps;
const ZetRtcpSubpacketOps gZetRtcpPsfbTstnOps = Row<TstClass<6>>::kOps;
const ZetRtcpSubpacketOps gZetRtcpPsfbAfbAbafbOps = Row<AfbAbafbClass>::kOps;
const ZetRtcpSubpacketOps gZetRtcpPsfbAfbAlbrOps = Row<AfbAlbrClass>::kOps;

// start is the first byte after the common header and must not lie past end, since the sizes are
// unsigned differences. The sizes accepted here have to agree with the Parse functions: a looser
// test lets a message through to a parse that fails, and a stricter one skips messages that could
// be read.
bool ZetRtcpCodec::FeedbackFits(uint32_t packetType, uint32_t fmt, const ZetString *buffer, ZetSizeT start,
                                ZetSizeT end) {
    if (end - start < 8)
        return true; // too short for the SSRCs: the parse fails the datagram
    // What remains after the two SSRCs.
    const ZetSizeT fci = end - start - 8;
    if (packetType == ZET_RTCP_TYPE_RTPFB) {
        switch (fmt) {
        case 1:
            // Any number of 4-byte pairs, but at least one.
            return fci >= 4 && fci % 4 == 0;
        case 2:
            // Zero entries pass, as they do in the TMMBR parse.
            return fci % 8 == 0;
        case 3:
            return fci == 4;
        case 30:
            // Five words: timestamp, delay, rate, loss and ABA rate.
            return fci == 20;
        default:
            return true;
        }
    }
    // Payload-specific messages. FMT 2 has no case and takes the default, so the check for whole
    // 4-byte entries is left to SliClass::Parse.
    switch (fmt) {
    case 1:
        return fci == 0;
    case 3:
        // The PB is the first FCI byte, at start + 8. The size test in front makes sure that byte
        // exists before it is read.
        return fci >= 2 && RpsiFits(fci, Bytes(buffer)[start + 8]);
    case 4:
    case 5:
    case 6:
        // FIR, TSTR and TSTN all need one or more 8-byte entries.
        return fci >= 8 && fci % 8 == 0;
    case ZET_RTCP_PSFB_FMT_AFB:
        // Application feedback is told apart by the kind behind its identifier; kinds other than 1
        // and 2 have no size rule here.
        switch (ZetRtcpPsfbAfbGetKind(buffer, start, end)) {
        case 1:
            // The 4-byte identifier and seven words. More is allowed, because the parse ignores
            // what follows.
            return fci >= 32;
        case 2:
            // The 4-byte identifier and the bit rate.
            return fci >= 8;
        default:
            return true;
        }
    default:
        return true;
    }
}

// ---- Identifier ----

ZetBool ZetRtcpPsfbAfbReadIdentifier(const ZetString *datagram, ZetSizeT *position, ZetSizeT bound, uint16_t *kind) {
    // Works on a copy of the position, so the caller's position and kind change only when both the
    // letters and the kind were read.
    ZetSizeT pos = *position;
    uint32_t letters, value;
    if (!ReadBytes(datagram, &pos, bound, 2, &letters) || letters != kIdentifier ||
        !ReadBytes(datagram, &pos, bound, 2, &value))
        return ZET_FALSE;
    *kind = (uint16_t)value;
    *position = pos;
    return ZET_TRUE;
}

ZetBool ZetRtcpPsfbAfbWriteIdentifier(ZetString *out, uint16_t kind) {
    // The kind goes high byte first: kind 1 is 'N', 'o', 0, 1.
    const uint8_t bytes[4] = {'N', 'o', (uint8_t)(kind >> 8), (uint8_t)kind};
    return AppendBytes(out, bytes, 4) ? ZET_TRUE : ZET_FALSE;
}

// ---- Unknown feedback constructors and setters ----

namespace {

// Has to list the FMT of each transport-layer class above. If a new one is left out, the unknown
// constructor would accept its FMT.
bool IsKnownRtpfb(uint32_t fmt) { return fmt == 1 || fmt == 2 || fmt == 3 || fmt == 30; }
// 1 to 6 are PLI, SLI, RPSI, FIR, TSTR and TSTN in that order. AFB counts as known because it has
// a constructor of its own for unrecognised content.
bool IsKnownPsfb(uint32_t fmt) { return (fmt >= 1 && fmt <= 6) || fmt == ZET_RTCP_PSFB_FMT_AFB; }

// Expects arguments that were already checked. The head is filled in before the string is
// constructed, since the aggregate assignment covers the whole member, fci included.
ZetRtcpSubpacket *FeedbackUnknown(ZetRtcpSubpacket *packet, uint32_t type, uint32_t fmt, uint32_t senderSsrc,
                                  uint32_t mediaSsrc, const ZetString *fci, ZetAllocator *allocator) {
    packet->feedbackUnknown = {type, fmt, senderSsrc, mediaSsrc, {}};
    ZetStringConstructDefault(&packet->feedbackUnknown.fci, allocator);
    // The string is destructed here because a caller that gets null has no packet to destroy.
    if (!ZetStringAssign(&packet->feedbackUnknown.fci, fci)) {
        ZetStringDestruct(&packet->feedbackUnknown.fci);
        return nullptr;
    }
    return packet;
}

} // namespace

ZetRtcpSubpacket *ZetRtcpRtpfbUnknownConstructFull(ZetRtcpSubpacket *packet, uint32_t fmt, uint32_t senderSsrc,
                                                   uint32_t mediaSsrc, const ZetString *fci, ZetAllocator *allocator) {
    // The three checks come before any write, so a refused call leaves the packet as it was.
    if (IsKnownRtpfb(fmt)) {
        ZET_LOG_ERROR(gRtcpFeedbackRtcpLog.Get(), "Type field for unknown feedback is actually a known type");
        return nullptr;
    }
    // RTCP states its length in 32-bit words, so other sizes could not be expressed.
    if (fci->length % 4 != 0) {
        ZET_LOG_ERROR(gRtcpFeedbackRtcpLog.Get(), "Length of unknown subpacket data is not a multiple of 4");
        return nullptr;
    }
    // The FMT has 5 bits in the common header.
    if (fmt > ZET_RTCP_MAX_COUNT) {
        ZET_LOG_ERROR(gRtcpFeedbackRtcpLog.Get(), "Unknown Transport Layer Feedback type is not in the range 0 - 31");
        return nullptr;
    }
    return FeedbackUnknown(packet, ZET_RTCP_TYPE_RTPFB, fmt, senderSsrc, mediaSsrc, fci, allocator);
}

ZetBool ZetRtcpRtpfbUnknownSetFeedbackMessageType(ZetRtcpSubpacket *packet, uint32_t fmt) {
    if (fmt > ZET_RTCP_MAX_COUNT) {
        ZET_LOG_ERROR(gRtcpFeedbackRtcpLog.Get(), "Unknown Transport Layer Feedback type is not in the range 0 - 31");
        return ZET_FALSE;
    }
    // Written through the shared head, which is the same storage as feedbackUnknown.fmt.
    packet->feedback.fmt = fmt;
    return ZET_TRUE;
}

ZetBool ZetRtcpRtpfbUnknownSetData(ZetRtcpSubpacket *packet, const ZetString *fci) {
    // Refused data leave the present FCI in place.
    if (fci->length % 4 != 0) {
        ZET_LOG_ERROR(gRtcpFeedbackRtcpLog.Get(),
                      "Length of unknown Transport Layer Feedback data is not a multiple of 4");
        return ZET_FALSE;
    }
    return ZetStringAssign(&packet->feedbackUnknown.fci, fci) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetRtcpSubpacket *ZetRtcpPsfbUnknownConstructFull(ZetRtcpSubpacket *packet, uint32_t fmt, uint32_t senderSsrc,
                                                  uint32_t mediaSsrc, const ZetString *fci, ZetAllocator *allocator) {
    // AFB is refused too; such messages go through ZetRtcpPsfbAfbUnknownConstruct.
    if (IsKnownPsfb(fmt)) {
        ZET_LOG_ERROR(gRtcpFeedbackRtcpLog.Get(), "Type field for unknown feedback is actually a known type");
        return nullptr;
    }
    if (fci->length % 4 != 0) {
        ZET_LOG_ERROR(gFeedbackLog.Get(), "Length of Payload Specific Feedback data is not a multiple of 4");
        return nullptr;
    }
    if (fmt > ZET_RTCP_MAX_COUNT) {
        ZET_LOG_ERROR(gFeedbackLog.Get(), "Unknown Payload Specific Feedback type is not in the range 0 - 31");
        return nullptr;
    }
    return FeedbackUnknown(packet, ZET_RTCP_TYPE_PSFB, fmt, senderSsrc, mediaSsrc, fci, allocator);
}

ZetBool ZetRtcpPsfbUnknownSetFeedbackMessageType(ZetRtcpSubpacket *packet, uint32_t fmt) {
    if (fmt > ZET_RTCP_MAX_COUNT) {
        ZET_LOG_ERROR(gFeedbackLog.Get(), "Unknown Payload Specific Feedback type is not in the range 0 - 31");
        return ZET_FALSE;
    }
    packet->feedback.fmt = fmt;
    return ZET_TRUE;
}

ZetBool ZetRtcpPsfbUnknownSetData(ZetRtcpSubpacket *packet, const ZetString *fci) {
    if (fci->length % 4 != 0) {
        ZET_LOG_ERROR(gFeedbackLog.Get(), "Length of unknown Payload Specific Feedback data is not a multiple of 4");
        return ZET_FALSE;
    }
    return ZetStringAssign(&packet->feedbackUnknown.fci, fci) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetRtcpSubpacket *ZetRtcpPsfbAfbUnknownConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                                 const ZetString *fci, ZetAllocator *allocator) {
    // The FMT is fixed to AFB, so the word size is the one thing to check. Nothing is logged, and
    // the packet is untouched on this path.
    if (fci->length % 4 != 0)
        return nullptr;
    packet->afbUnknown = {ZET_RTCP_TYPE_PSFB, ZET_RTCP_PSFB_FMT_AFB, senderSsrc, mediaSsrc, 0, {}};
    ZetStringConstructDefault(&packet->afbUnknown.fci, allocator);
    if (!ZetStringAssign(&packet->afbUnknown.fci, fci)) {
        ZetStringDestruct(&packet->afbUnknown.fci);
        return nullptr;
    }
    return packet;
}

ZetBool ZetRtcpPsfbAfbUnknownSetData(ZetRtcpSubpacket *packet, const ZetString *fci) {
    // The length test comes first, so data of an odd size never reach the assignment.
    return fci->length % 4 == 0 && ZetStringAssign(&packet->afbUnknown.fci, fci) != nullptr ? ZET_TRUE : ZET_FALSE;
}

// ---- Constructors and setters of the classes ----

ZetRtcpSubpacket *ZetRtcpRtpfbNackConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                            uint16_t pid, uint16_t blp) {
    // Filled in as a plain aggregate: no storage, so it cannot fail. The values follow the
    // struct's field order.
    packet->nack = {ZET_RTCP_TYPE_RTPFB, 1, senderSsrc, mediaSsrc, pid, blp};
    return packet;
}
ZetBool ZetRtcpRtpfbNackSetPid(ZetRtcpSubpacket *packet, uint16_t pid) {
    packet->nack.pid = pid;
    return ZET_TRUE;
}
ZetBool ZetRtcpRtpfbNackSetBlp(ZetRtcpSubpacket *packet, uint16_t blp) {
    // Replaces the whole mask. Its bits are relative to the PID, so changing the PID alone shifts
    // every number they ask for.
    packet->nack.blp = blp;
    return ZET_TRUE;
}

ZetRtcpSubpacket *ZetRtcpRtpfbTmmbrConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                             ZetAllocator *allocator) {
    // Init goes first because it zeroes the SSRCs; setting them earlier would lose them. The media
    // SSRC is kept in the packet but sent as 0.
    TmmbrClass::Init(packet, allocator);
    packet->feedback.senderSsrc = senderSsrc;
    packet->feedback.mediaSsrc = mediaSsrc;
    return packet;
}
ZetBool ZetRtcpRtpfbTmmbrAddEntry(ZetRtcpSubpacket *packet, uint32_t ssrc, uint32_t value) {
    // At least one entry is needed before the packet can be written.
    return TmmbrClass::Add(packet, {ssrc, value}) ? ZET_TRUE : ZET_FALSE;
}

ZetRtcpSubpacket *ZetRtcpRtpfbFmt3Construct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                            uint32_t value) {
    packet->fmt3 = {ZET_RTCP_TYPE_RTPFB, 3, senderSsrc, mediaSsrc, value};
    return packet;
}

ZetRtcpSubpacket *ZetRtcpRtpfbOldAbafbConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t timestamp,
                                                uint32_t delay, uint32_t rate, uint32_t loss, uint32_t abaRate,
                                                ZetAllocator *) {
    // The media SSRC is 0 and the delay is final, as the closing ZET_FALSE says. The unnamed
    // allocator parameter is unused since nothing is stored outside the packet.
    packet->oldAbafb = {ZET_RTCP_TYPE_RTPFB, 30, senderSsrc, 0, timestamp, delay, rate, loss, abaRate, ZET_FALSE};
    return packet;
}
ZetRtcpSubpacket *ZetRtcpRtpfbOldAbafbConstructWithReceiveTime(ZetRtcpSubpacket *packet, uint32_t senderSsrc,
                                                               uint32_t timestamp, ZetTime receiveTime, uint32_t rate,
                                                               uint32_t loss, uint32_t abaRate, ZetAllocator *) {
    // Same layout, but the delay slot holds a monotonic receive time, and the flag makes DelayOf
    // measure from it.
    packet->oldAbafb = {ZET_RTCP_TYPE_RTPFB, 30, senderSsrc, 0, timestamp, receiveTime, rate, loss, abaRate, ZET_TRUE};
    return packet;
}
uint32_t ZetRtcpRtpfbOldAbafbGetDelay(const ZetRtcpSubpacket *packet) {
    // With a receive time the result grows from call to call, so it may be smaller than the delay
    // that is finally written.
    return DelayOf(packet->oldAbafb.delayOrReceiveTime, packet->oldAbafb.hasReceiveTime);
}
ZetBool ZetRtcpRtpfbOldAbafbSetTimestamp(ZetRtcpSubpacket *packet, uint32_t timestamp) {
    packet->oldAbafb.timestamp = timestamp;
    return ZET_TRUE;
}
ZetBool ZetRtcpRtpfbOldAbafbSetDelay(ZetRtcpSubpacket *packet, uint32_t delay) {
    // Value and flag must change together: a delay left flagged as a time would be subtracted from
    // the clock.
    packet->oldAbafb.delayOrReceiveTime = delay;
    packet->oldAbafb.hasReceiveTime = ZET_FALSE;
    return ZET_TRUE;
}
ZetBool ZetRtcpRtpfbOldAbafbSetReceiveTime(ZetRtcpSubpacket *packet, ZetTime receiveTime) {
    // From here on the delay is measured at each read or write. The time must come from the
    // monotonic clock that DelayOf uses.
    packet->oldAbafb.delayOrReceiveTime = receiveTime;
    packet->oldAbafb.hasReceiveTime = ZET_TRUE;
    return ZET_TRUE;
}
ZetBool ZetRtcpRtpfbOldAbafbSetRate(ZetRtcpSubpacket *packet, uint32_t rate) {
    packet->oldAbafb.rate = rate;
    return ZET_TRUE;
}
ZetBool ZetRtcpRtpfbOldAbafbSetLoss(ZetRtcpSubpacket *packet, uint32_t loss) {
    packet->oldAbafb.loss = loss;
    return ZET_TRUE;
}
ZetBool ZetRtcpRtpfbOldAbafbSetAbaRate(ZetRtcpSubpacket *packet, uint32_t abaRate) {
    packet->oldAbafb.abaRate = abaRate;
    return ZET_TRUE;
}

ZetRtcpSubpacket *ZetRtcpPsfbPliConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc) {
    packet->feedback = {ZET_RTCP_TYPE_PSFB, 1, senderSsrc, mediaSsrc};
    return packet;
}

ZetRtcpSubpacket *ZetRtcpPsfbSliConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                          ZetAllocator *allocator) {
    // Initialises the entry vector, then sets the SSRCs that Init cleared. The packet can be
    // written even before an entry is added.
    SliClass::Init(packet, allocator);
    packet->feedback.senderSsrc = senderSsrc;
    packet->feedback.mediaSsrc = mediaSsrc;
    return packet;
}
ZetBool ZetRtcpPsfbSliAddEntry(ZetRtcpSubpacket *packet, uint16_t first, uint16_t number, uint8_t pictureId) {
    // The values are stored whole and cut to 13, 13 and 6 bits when written, so a first of 8192
    // would go out as 0.
    return SliClass::Add(packet, {first, number, pictureId}) ? ZET_TRUE : ZET_FALSE;
}

// For a non-empty bit string, spareBits is the 0 to 7 unused bits of its last byte. For an empty
// one it is the whole PB, and a value from 16 to 23 is what RpsiFits accepts when the message is
// read back.
ZetRtcpSubpacket *ZetRtcpPsfbRpsiConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                           uint8_t payloadType, const ZetString *bitString, uint8_t spareBits,
                                           ZetAllocator *allocator) {
    RpsiClass::Init(packet, allocator);
    packet->feedback.senderSsrc = senderSsrc;
    packet->feedback.mediaSsrc = mediaSsrc;
    packet->rpsi.payloadType = payloadType;
    packet->rpsi.spareBits = spareBits;
    if (!ZetStringAssign(&packet->rpsi.bitString, bitString)) {
        // Init has constructed the string by now, so it is released before null is returned.
        RpsiClass::Destroy(packet);
        return nullptr;
    }
    return packet;
}

ZetRtcpSubpacket *ZetRtcpPsfbFirConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                          ZetAllocator *allocator) {
    // The packet starts without entries and cannot be written until one is added.
    FirClass::Init(packet, allocator);
    packet->feedback.senderSsrc = senderSsrc;
    packet->feedback.mediaSsrc = mediaSsrc;
    return packet;
}
ZetBool ZetRtcpPsfbFirAddEntry(ZetRtcpSubpacket *packet, uint32_t ssrc, uint8_t sequenceNumber) {
    // One entry per source asked. Adding the same SSRC twice gives two entries, as nothing looks
    // for duplicates.
    return FirClass::Add(packet, {ssrc, sequenceNumber}) ? ZET_TRUE : ZET_FALSE;
}

ZetRtcpSubpacket *ZetRtcpPsfbTstrConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                           ZetAllocator *allocator) {
    // FMT 5. The media SSRC stays readable in the packet, but Write sends 0 in its place.
    TstClass<5>::Init(packet, allocator);
    packet->feedback.senderSsrc = senderSsrc;
    packet->feedback.mediaSsrc = mediaSsrc;
    return packet;
}
ZetRtcpSubpacket *ZetRtcpPsfbTstnConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t mediaSsrc,
                                           ZetAllocator *allocator) {
    // FMT 6. Here the media SSRC does go out on the wire.
    TstClass<6>::Init(packet, allocator);
    packet->feedback.senderSsrc = senderSsrc;
    packet->feedback.mediaSsrc = mediaSsrc;
    return packet;
}
ZetBool ZetRtcpPsfbTstrAddEntry(ZetRtcpSubpacket *packet, uint32_t ssrc, uint8_t sequenceNumber, uint8_t index) {
    // Also works on a TSTN: Add only touches the shared entry vector and does not depend on the
    // FMT. The index should stay within 0 to 31, the 5 bits the parse keeps.
    return TstClass<5>::Add(packet, {ssrc, sequenceNumber, index}) ? ZET_TRUE : ZET_FALSE;
}

ZetRtcpSubpacket *ZetRtcpPsfbAfbAbafbConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t timestamp,
                                               uint32_t delay, uint32_t rate, uint32_t loss, uint32_t abaRate,
                                               int32_t averageDelayDifference, uint32_t averageArrivalDifference,
                                               ZetAllocator *) {
    // Media SSRC 0 and kind 1 are fixed. In this struct the receive-time flag sits before the
    // arrival difference, so the order of the last two values matters.
    packet->abafb = {ZET_RTCP_TYPE_PSFB,
                     ZET_RTCP_PSFB_FMT_AFB,
                     senderSsrc,
                     0,
                     1,
                     timestamp,
                     delay,
                     rate,
                     loss,
                     abaRate,
                     averageDelayDifference,
                     ZET_FALSE,
                     averageArrivalDifference};
    return packet;
}
ZetRtcpSubpacket *ZetRtcpPsfbAfbAbafbConstructWithReceiveTime(ZetRtcpSubpacket *packet, uint32_t senderSsrc,
                                                              uint32_t timestamp, ZetTime receiveTime, uint32_t rate,
                                                              uint32_t loss, uint32_t abaRate,
                                                              int32_t averageDelayDifference,
                                                              uint32_t averageArrivalDifference, ZetAllocator *) {
    // As above, but the delay slot carries the monotonic receive time and the flag is set, which
    // puts off the delay until it is read or written.
    packet->abafb = {ZET_RTCP_TYPE_PSFB,
                     ZET_RTCP_PSFB_FMT_AFB,
                     senderSsrc,
                     0,
                     1,
                     timestamp,
                     receiveTime,
                     rate,
                     loss,
                     abaRate,
                     averageDelayDifference,
                     ZET_TRUE,
                     averageArrivalDifference};
    return packet;
}
uint32_t ZetRtcpPsfbAfbAbafbGetDelay(const ZetRtcpSubpacket *packet) {
    // Measured anew on each call while a receive time is held, otherwise the stored number.
    return DelayOf(packet->abafb.delayOrReceiveTime, packet->abafb.hasReceiveTime);
}
ZetBool ZetRtcpPsfbAfbAbafbSetTimestamp(ZetRtcpSubpacket *packet, uint32_t timestamp) {
    packet->abafb.timestamp = timestamp;
    return ZET_TRUE;
}
ZetBool ZetRtcpPsfbAfbAbafbSetDelay(ZetRtcpSubpacket *packet, uint32_t delay) {
    // Clears the flag with the value, so an earlier receive time no longer has any effect.
    packet->abafb.delayOrReceiveTime = delay;
    packet->abafb.hasReceiveTime = ZET_FALSE;
    return ZET_TRUE;
}
ZetBool ZetRtcpPsfbAfbAbafbSetReceiveTime(ZetRtcpSubpacket *packet, ZetTime receiveTime) {
    // Sets the flag with the value, which replaces a delay set before.
    packet->abafb.delayOrReceiveTime = receiveTime;
    packet->abafb.hasReceiveTime = ZET_TRUE;
    return ZET_TRUE;
}
ZetBool ZetRtcpPsfbAfbAbafbSetRate(ZetRtcpSubpacket *packet, uint32_t rate) {
    packet->abafb.rate = rate;
    return ZET_TRUE;
}
ZetBool ZetRtcpPsfbAfbAbafbSetLoss(ZetRtcpSubpacket *packet, uint32_t loss) {
    packet->abafb.loss = loss;
    return ZET_TRUE;
}
ZetBool ZetRtcpPsfbAfbAbafbSetAbaRate(ZetRtcpSubpacket *packet, uint32_t abaRate) {
    packet->abafb.abaRate = abaRate;
    return ZET_TRUE;
}
ZetBool ZetRtcpPsfbAfbAbafbSetAverageDelayDifference(ZetRtcpSubpacket *packet, int32_t difference) {
    // May be negative; the writer sends its two's complement bits.
    packet->abafb.averageDelayDifference = difference;
    return ZET_TRUE;
}
ZetBool ZetRtcpPsfbAfbAbafbSetAverageArrivalDifference(ZetRtcpSubpacket *packet, uint32_t difference) {
    // 0 is accepted, but the writer then logs a warning each time the packet is encoded.
    packet->abafb.averageArrivalDifference = difference;
    return ZET_TRUE;
}

ZetRtcpSubpacket *ZetRtcpPsfbAfbAlbrConstruct(ZetRtcpSubpacket *packet, uint32_t senderSsrc, uint32_t bitRate,
                                              ZetAllocator *) {
    // Media SSRC 0 and kind 2. Since nothing is allocated, the allocator is unused and the result
    // is never null for a valid packet.
    packet->albr = {ZET_RTCP_TYPE_PSFB, ZET_RTCP_PSFB_FMT_AFB, senderSsrc, 0, 2, bitRate};
    return packet;
}
ZetBool ZetRtcpPsfbAfbAlbrSetBitRate(ZetRtcpSubpacket *packet, uint32_t bitRate) {
    packet->albr.bitRate = bitRate;
    return ZET_TRUE;
}
