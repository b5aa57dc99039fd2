// Helpers of the RTCP tests: datagrams as strings, compounds that clean up
// after themselves, and word builders for hand-written datagrams.
#pragma once

#include <initializer_list>
#include <string>

#include "Rtp/ZetRtcpPacket.h"
#include "ZetRtpOracle.h"

// Owns one ZetString for its lifetime. Copying is deleted because a copy would share the same
// string, and both destructors would then destruct it.
class ZetTestString {
  public:
    ZetTestString(const ZetBytes &bytes, ZetAllocator *allocator) {
        // The length is passed explicitly, so a zero byte inside a datagram does not cut it short
        // as it would a C string.
        ZetStringConstructCStrLen(&string_, reinterpret_cast<const char *>(bytes.data()), bytes.size(), allocator);
    }
    ZetTestString(const char *text, ZetAllocator *allocator) { ZetStringConstructCStr(&string_, text, allocator); }
    ~ZetTestString() { ZetStringDestruct(&string_); }
    ZetTestString(const ZetTestString &) = delete;
    ZetTestString &operator=(const ZetTestString &) = delete;
    ZetString *get() { return &string_; }
    operator ZetString *() { return &string_; }
    ZetBytes bytes() const {
        const auto *p = reinterpret_cast<const uint8_t *>(ZetStringCStr(&string_));
        return ZetBytes(p, p + string_.length);
    }

  private:
    ZetString string_{};
};

// The same ownership pattern for a compound; the conversion operator lets it be passed straight to
// the C functions.
class ZetTestCompound {
  public:
    explicit ZetTestCompound(ZetAllocator *allocator) { ZetRtcpPacketConstruct(&packet_, allocator); }
    ~ZetTestCompound() { ZetRtcpPacketDestruct(&packet_); }
    ZetTestCompound(const ZetTestCompound &) = delete;
    ZetTestCompound &operator=(const ZetTestCompound &) = delete;
    ZetRtcpPacket *get() { return &packet_; }
    operator ZetRtcpPacket *() { return &packet_; }
    ZetRtcpSubpacket *at(size_t i) { return ZetRtcpPacketAt(&packet_, i); }
    size_t count() { return ZetRtcpPacketGetCount(&packet_); }
    // Appends a record and destroys the caller's.
    void add(ZetRtcpSubpacket *record) {
        // The push has to read the record before the next line destructs it, so callers must not
        // touch the record after add().
        ZetRtcpPacketPushBack(&packet_, record);
        ZetRtcpSubpacketDestruct(record);
    }

  private:
    ZetRtcpPacket packet_{};
};

// Big-endian words and bytes for hand-written datagrams.
inline void ZetPut32(ZetBytes &b, uint32_t v) {
    // The shift is signed so that it can reach -8 and end the loop. 0x01020304 is appended as 01
    // 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back((uint8_t)(v >> shift));
}
inline ZetBytes ZetCat(std::initializer_list<ZetBytes> parts) {
    ZetBytes all;
    for (const ZetBytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}
