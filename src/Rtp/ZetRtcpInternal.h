// Internal to the RTCP codec: bounded readers, appending writers and the
// template that makes a class row from a class policy. Shared by the report
// classes (ZetRtcpPacket.cpp) and the feedback classes (ZetRtcpFeedback.cpp).
#pragma once

#include <algorithm>

#include "Rtp/ZetRtcpPacket.h"
#include "Rtp/ZetRtpWire.h"

namespace ZetRtcpCodec {

constexpr ZetSizeT kHeaderSize = 4;
constexpr ZetSizeT kReportBlockSize = 24;
constexpr ZetSizeT kMaxItemLength = 255;

constexpr ZetSizeT Round4(ZetSizeT n) { return (n + 3) & ~(ZetSizeT)3; }

inline const uint8_t *Bytes(const ZetString *s) { return reinterpret_cast<const uint8_t *>(ZetStringCStr(s)); }

inline bool AppendBytes(ZetString *out, const void *bytes, ZetSizeT n) {
    return n == 0 || ZetStringAppendCStrLen(out, static_cast<const char *>(bytes), n) != nullptr;
}

inline bool AppendZeros(ZetString *out, ZetSizeT n) { return n == 0 || ZetStringAppendChars(out, n, '\0') != nullptr; }

inline bool AppendString(ZetString *out, const ZetString *s) { return AppendBytes(out, ZetStringCStr(s), s->length); }

// Copies bytes [position, position + n) of buffer into dst, keeping dst's storage.
inline bool AssignBytes(ZetString *dst, const ZetString *buffer, ZetSizeT position, ZetSizeT n) {
    if (n == 0) {
        ZetStringClear(dst);
        return true;
    }
    return ZetStringAssignCStrLen(dst, ZetStringCStr(buffer) + position, n) != nullptr;
}

// Reads n (1..4) big-endian bytes, bounded by bound and by the string's end.
inline bool ReadBytes(const ZetString *s, ZetSizeT *position, ZetSizeT bound, ZetSizeT n, uint32_t *value) {
    const ZetSizeT limit = std::min(bound, s->length);
    if (*position > limit || limit - *position < n)
        return false;
    const uint8_t *p = Bytes(s) + *position;
    uint32_t v = 0;
    for (ZetSizeT i = 0; i < n; ++i)
        v = v << 8 | p[i];
    *value = v;
    *position += n;
    return true;
}

inline bool WriteWord(ZetString *out, uint32_t value) { return ZetRtcpWriteUint32(value, out) != ZET_FALSE; }

inline bool WriteHeader(ZetString *out, bool padding, ZetSizeT length, uint32_t count, uint32_t packetType) {
    return ZetRtcpHeaderWrite(padding ? ZET_TRUE : ZET_FALSE, length, count, packetType, out) != ZET_FALSE;
}

// A class policy C gives Init (type and empty storage), Destroy, Copy (into an
// initialised record), Allocator, Length (0: cannot be written), Write and Parse.
template <class C> struct Row {
    static ZetRtcpSubpacket *ConstructCopy(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src, ZetAllocator *a) {
        C::Init(dst, a);
        if (!C::Copy(dst, src)) {
            C::Destroy(dst);
            return nullptr;
        }
        return dst;
    }
    static void Destruct(ZetRtcpSubpacket *p) { C::Destroy(p); }
    static ZetRtcpSubpacket *Assign(ZetRtcpSubpacket *dst, const ZetRtcpSubpacket *src) {
        return dst == src || C::Copy(dst, src) ? dst : nullptr;
    }
    static ZetAllocator *GetAllocator(const ZetRtcpSubpacket *p) { return C::Allocator(p); }
    static ZetBool WritePacket(const ZetRtcpSubpacket *p, ZetString *out, ZetBool padding) {
        return C::Write(p, out, padding != ZET_FALSE) ? ZET_TRUE : ZET_FALSE;
    }
    static ZetSizeT GetPacketLength(const ZetRtcpSubpacket *p) { return C::Length(p); }
    // On failure the record stays a valid (destructible) record of the class.
    static ZetBool ConstructFromBuffer(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end,
                                       uint32_t packetType, uint32_t count, ZetAllocator *a) {
        C::Init(p, a);
        return C::Parse(p, b, start, end, packetType, count) ? ZET_TRUE : ZET_FALSE;
    }
    static ZetBool AssignFromBuffer(ZetRtcpSubpacket *p, const ZetString *b, ZetSizeT start, ZetSizeT end,
                                    uint32_t packetType, uint32_t count) {
        return C::Parse(p, b, start, end, packetType, count) ? ZET_TRUE : ZET_FALSE;
    }
    static constexpr ZetRtcpSubpacketOps kOps = {C::kType,        ConstructCopy,       Destruct,
                                                 Assign,          GetAllocator,        WritePacket,
                                                 GetPacketLength, ConstructFromBuffer, AssignFromBuffer};
};

// Whether a feedback message's FCI fits the class of its FMT (or AFB kind);
// one that does not is skipped by the compound parse.
bool FeedbackFits(uint32_t packetType, uint32_t fmt, const ZetString *buffer, ZetSizeT start, ZetSizeT end);

} // namespace ZetRtcpCodec

// Rows of the feedback classes, for the tables.
extern const ZetRtcpSubpacketOps gZetRtcpRtpfbNackOps;
extern const ZetRtcpSubpacketOps gZetRtcpRtpfbTmmbrOps;
extern const ZetRtcpSubpacketOps gZetRtcpRtpfbFmt3Ops;
extern const ZetRtcpSubpacketOps gZetRtcpRtpfbOldAbafbOps;
extern const ZetRtcpSubpacketOps gZetRtcpPsfbPliOps;
extern const ZetRtcpSubpacketOps gZetRtcpPsfbSliOps;
extern const ZetRtcpSubpacketOps gZetRtcpPsfbRpsiOps;
extern const ZetRtcpSubpacketOps gZetRtcpPsfbFirOps;
extern const ZetRtcpSubpacketOps gZetRtcpPsfbTstrOps;
extern const ZetRtcpSubpacketOps gZetRtcpPsfbTstnOps;
extern const ZetRtcpSubpacketOps gZetRtcpPsfbAfbAbafbOps;
extern const ZetRtcpSubpacketOps gZetRtcpPsfbAfbAlbrOps;
