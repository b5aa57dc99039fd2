// Packets as text2pcap reads them: per packet, lines of an offset and up to
// sixteen hex bytes, the offset starting at 0 again for the next packet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

inline std::string ZetText2PcapDump(const std::vector<std::vector<uint8_t>> &packets) {
    std::ostringstream dump;
    for (const auto &packet : packets) {
        for (size_t i = 0; i < packet.size(); i += 16) {
            char text[24];
            snprintf(text, sizeof text, "%06zx", i);
            dump << text;
            for (size_t j = i; j < packet.size() && j < i + 16; ++j) {
                snprintf(text, sizeof text, " %02x", packet[j]);
                dump << text;
            }
            dump << "\n";
        }
    }
    return dump.str();
}
