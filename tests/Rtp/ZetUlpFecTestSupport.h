// Media packets for the FEC tests, built as wire bytes by hand (so they do not
// depend on the header writer) and parsed into header and payload, plus an
// RFC 5109 level-0 FEC payload computed from the wire bytes alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "Rtp/ZetRtpHeader.h"
#include "ZetRtpOracle.h"

struct ZetFecMediaShape {
    uint16_t seq;
    size_t payloadSize;
    std::vector<uint32_t> csrcs = {};
    std::vector<uint8_t> extension = {}; // whole words; empty with extensionFlag for a bare extension head
    bool extensionFlag = false;
    uint8_t marker = 0;
    uint8_t payloadType = 96;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0x11223344;
    uint8_t padding = 0;
};

inline void ZetPut16(ZetBytes &b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
inline void ZetPut32(ZetBytes &b, uint32_t v) {
    ZetPut16(b, (uint16_t)(v >> 16));
    ZetPut16(b, (uint16_t)v);
}

// RTP wire bytes; the payload bytes depend on the sequence number and position.
inline ZetBytes ZetFecMediaWire(const ZetFecMediaShape &s) {
    const bool x = s.extensionFlag || !s.extension.empty();
    ZetBytes b;
    b.push_back((uint8_t)(0x80 | (s.padding ? 0x20 : 0) | (x ? 0x10 : 0) | s.csrcs.size()));
    b.push_back((uint8_t)(s.marker << 7 | s.payloadType));
    ZetPut16(b, s.seq);
    ZetPut32(b, s.timestamp);
    ZetPut32(b, s.ssrc);
    for (uint32_t c : s.csrcs)
        ZetPut32(b, c);
    if (x) {
        ZetPut16(b, 0xBEDE);
        ZetPut16(b, (uint16_t)(s.extension.size() / 4));
        b.insert(b.end(), s.extension.begin(), s.extension.end());
    }
    for (size_t i = 0; i < s.payloadSize; ++i)
        b.push_back((uint8_t)(s.seq * 31 + i * 7 + 1));
    return b;
}

// A parsed media packet: header and payload view over its own wire bytes.
class ZetFecMedia {
  public:
    ZetFecMedia(const ZetBytes &wire, ZetAllocator *allocator) : wire_(wire), buffer_(wire, allocator) {
        ZetRtpHeaderConstruct(&header_, allocator);
        EXPECT_TRUE(ZetRtpHeaderParse(&header_, buffer_, &payload_));
    }
    ~ZetFecMedia() {
        ZetRtpHeaderDestruct(&header_);
        ZetDataBufferDestruct(&payload_);
    }
    ZetFecMedia(const ZetFecMedia &) = delete;
    ZetFecMedia &operator=(const ZetFecMedia &) = delete;
    const ZetRtpHeader *header() const { return &header_; }
    ZetRtpHeader *header() { return &header_; }
    const ZetDataBuffer *payload() const { return &payload_; }
    const ZetBytes &wire() const { return wire_; }

  private:
    ZetBytes wire_;
    ZetTestBuffer buffer_;
    ZetRtpHeader header_{};
    ZetDataBuffer payload_{};
};

// RFC 5109 section 7.3: the FEC bit string of each packet (first 8 header
// bytes, then the length of everything after byte 12) XORed, SN base the
// lowest number, the level-0 data the XOR of the bytes from 12 on, zero-padded.
inline ZetBytes ZetRfc5109Payload(const std::vector<ZetBytes> &packets, uint16_t snBase, bool longMask) {
    uint8_t bits[10] = {};
    size_t longest = 0;
    uint64_t mask = 0;
    for (const ZetBytes &p : packets) {
        for (int i = 0; i < 8; ++i)
            bits[i] ^= p[i];
        const uint16_t length = (uint16_t)(p.size() - 12);
        bits[8] ^= (uint8_t)(length >> 8);
        bits[9] ^= (uint8_t)length;
        longest = std::max(longest, p.size() - 12);
        const uint16_t seq = (uint16_t)(p[2] << 8 | p[3]);
        mask |= uint64_t{1} << (47 - (uint16_t)(seq - snBase));
    }
    const size_t head = longMask ? 18 : 14;
    ZetBytes out(head + longest, 0);
    out[0] = (uint8_t)((longMask ? 0x40 : 0) | (bits[0] & 0x3F));
    out[1] = bits[1];
    out[2] = (uint8_t)(snBase >> 8);
    out[3] = (uint8_t)snBase;
    for (int i = 4; i < 10; ++i)
        out[i] = bits[i];
    out[10] = (uint8_t)(longest >> 8);
    out[11] = (uint8_t)longest;
    for (size_t i = 0; i < head - 12; ++i)
        out[12 + i] = (uint8_t)(mask >> (40 - 8 * i));
    for (const ZetBytes &p : packets)
        for (size_t i = 12; i < p.size(); ++i)
            out[head + i - 12] ^= p[i];
    return out;
}
