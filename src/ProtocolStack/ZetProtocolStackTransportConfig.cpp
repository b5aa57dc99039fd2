// The two default configuration sets.
#include "ProtocolStack/ZetProtocolStackTransportConfig.h"

namespace {
// A million to the millisecond makes ZetTime a count of nanoseconds.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kS = 1000 * kMs;
} // namespace

// Zero retransmissions and a zero window leave resending to the stream; all bits set lifts the
// packet size limit.
ZetProtocolStackTransportConfig *ZetProtocolStackTransportConfigConstructReliable(ZetProtocolStackTransportConfig *c) {
    *c = ZetProtocolStackTransportConfig{0, 30 * kS, 0, 0, 0, 0, 29 * kS, 0, ZET_TRUE, 20 * kMs, 0xFFFFFFFFu, 16};
    return c;
}

// Up to three retransmissions, all within 20 s of the first send.
ZetProtocolStackTransportConfig *ZetProtocolStackTransportConfigConstructUnreliable(
    ZetProtocolStackTransportConfig *c) {
    *c = ZetProtocolStackTransportConfig{20 * kS,  30 * kS, 2 * kS, 20 * kMs, 5 * kS, 3, 29 * kS, 30 * kS,
                                         ZET_TRUE, 20 * kMs, 65507, 16}; // the largest UDP payload
    return c;
}
