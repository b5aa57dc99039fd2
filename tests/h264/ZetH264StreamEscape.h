// Emulation prevention for NAL units the tests write or rewrite.
#pragma once

#include "ZetH264Fixtures.h"

namespace zet_h264_test {

// Emulation prevention over an RBSP after its header byte(s).
inline Bytes Escape(const Bytes &unit) {
    Bytes out;
    int zeros = 0;
    for (size_t i = 0; i < unit.size(); ++i) {
        if (i > 0 && zeros >= 2 && unit[i] <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(unit[i]);
        zeros = unit[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

} // namespace zet_h264_test
