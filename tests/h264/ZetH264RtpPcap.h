// A pcap (raw IPv4) of UDP packets to port 5004, each carrying one RTP packet
// of payload type 96, so tshark can dissect H.264 NAL units as RTP payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zet_h264_test {

inline std::string RtpPcap(const std::vector<std::vector<uint8_t>> &payloads) {
    auto le32 = [](std::string &s, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s += char((v >> (8 * i)) & 0xFF);
    };
    std::string pcap;
    le32(pcap, 0xA1B2C3D4);
    pcap += std::string("\x02\x00\x04\x00", 4);
    le32(pcap, 0);
    le32(pcap, 0);
    le32(pcap, 65535);
    le32(pcap, 101); // raw IP
    uint16_t sequence = 1;
    for (const std::vector<uint8_t> &payload : payloads) {
        std::vector<uint8_t> rtp = {0x80, 96, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 0, 0, 0, 0, 1};
        ++sequence;
        rtp.insert(rtp.end(), payload.begin(), payload.end());
        const size_t udpLength = 8 + rtp.size(), ipLength = 20 + udpLength;
        std::vector<uint8_t> ip = {0x45, 0,    uint8_t(ipLength >> 8), uint8_t(ipLength), 0, 0, 0, 0, 64, 17,
                                   0,    0,    127,  0,    0,   1,    127, 0,
                                   0,    1,    0x13, 0x88, 0x13, 0x8C, uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
        ip.insert(ip.end(), rtp.begin(), rtp.end());
        le32(pcap, 0);
        le32(pcap, 0);
        le32(pcap, (uint32_t)ip.size());
        le32(pcap, (uint32_t)ip.size());
        pcap += std::string(ip.begin(), ip.end());
    }
    return pcap;
}

inline std::string RtpPcap(const std::vector<uint8_t> &payload) {
    return RtpPcap(std::vector<std::vector<uint8_t>>{payload});
}

} // namespace zet_h264_test
