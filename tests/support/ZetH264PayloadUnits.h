// The NAL units an H.264 RTP payload carries: a single unit as itself, an
// aggregation packet (STAP-A) split into its units; a unit whose length runs
// past the payload ends the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<std::vector<uint8_t>> ZetH264PayloadUnits(const std::vector<uint8_t> &payload) {
    if (payload.empty() || (payload[0] & 0x1F) != 24)
        return {payload};
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 1; i + 2 <= payload.size();) {
        const size_t n = (size_t)payload[i] << 8 | payload[i + 1];
        if (i + 2 + n > payload.size())
            break;
        units.emplace_back(payload.begin() + (long)i + 2, payload.begin() + (long)(i + 2 + n));
        i += 2 + n;
    }
    return units;
}
