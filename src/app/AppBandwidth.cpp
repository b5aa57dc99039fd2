// The bandwidth rules: plain functions, the only place each limit is decided.
#include "app/AppBandwidth.h"

#include <string.h>

#include <algorithm>

#include "app/AppLogCategory.h"

namespace {

// A maximum as the limits compare it: -1 (and anything out of range) is unlimited.
uint32_t Capped(int64_t value) {
    // Zero is kept as a real limit: Capped(0) is 0, while -1 and 150000000 both become 100000000.
    return value < 0 || value > APP_BANDWIDTH_UNLIMITED ? uint32_t(APP_BANDWIDTH_UNLIMITED) : uint32_t(value);
}

} // namespace

AppBandwidthPlan AppBandwidthPlanInitial(uint32_t videoPreferences, int64_t maxSend, int64_t maxReceive) {
    // Zero-filled, so a session or participant field that a branch below doesn't set stays 0,
    // which leaves that setting alone.
    AppBandwidthPlan plan{};
    const uint32_t send = Capped(maxSend), receive = Capped(maxReceive);
    if (videoPreferences == APP_BANDWIDTH_LIMITED_MODE) {
        // A lower user maximum still wins: with maxSend 128000 the initial send is 128000, while
        // the participant's maximum stays 208000.
        const uint32_t r = std::min<uint32_t>(receive, APP_BANDWIDTH_LIMITED_RECEIVE);
        const uint32_t s = std::min<uint32_t>(send, APP_BANDWIDTH_LIMITED_SEND);
        ZET_LOG_INFO(AppLogCategory(),
                     "Limited bandwidth mode set at client configuration. Setting initial receive bitrate to %d, "
                     "initial send bitrate to %d, maximum send bitrate to %d, max recv bitrate to %d",
                     int(r), int(s), APP_BANDWIDTH_LIMITED_SEND, APP_BANDWIDTH_LIMITED_RECEIVE);
        plan.rendererReceive = r;
        plan.sessionSendIfUnset = s;
        plan.participantMaxSend = APP_BANDWIDTH_LIMITED_SEND;
        plan.participantMaxReceive = APP_BANDWIDTH_LIMITED_RECEIVE;
        plan.receiveLimit = r;
        plan.sendLimit = s;
        return plan;
    }
    // Both directions must be unlimited to land here; one real maximum is enough for the last
    // branch.
    if (send == APP_BANDWIDTH_UNLIMITED && receive == APP_BANDWIDTH_UNLIMITED) {
        ZET_LOG_INFO(AppLogCategory(), "Portal user group configuration has default send (%d) and recv (%d) bandwidth setting.",
                     APP_BANDWIDTH_UNLIMITED, APP_BANDWIDTH_UNLIMITED);
        plan.receiveLimit = plan.sendLimit = -1;
        plan.rendererReceive = APP_BANDWIDTH_UNLIMITED;
        return plan;
    }
    ZET_LOG_INFO(AppLogCategory(), "Portal user group configuration has non-default send (%d) and recv (%d) bandwidth setting.",
                 int(send), int(receive));
    plan.receiveLimit = receive;
    plan.sendLimit = send;
    // A send maximum of 208000 or less also sets the session; 300000 leaves sessionSendIfUnset at
    // 0.
    if (send <= APP_BANDWIDTH_LIMITED_SEND)
        plan.sessionSendIfUnset = send;
    plan.rendererReceive = receive;
    return plan;
}

ZetBool AppBandwidthReceiveUnlimited(const char *portalVersion) {
    if (portalVersion == nullptr || portalVersion[0] == '\0')
        return ZET_TRUE;
    return strstr(portalVersion, "2.1.") != nullptr ? ZET_TRUE : ZET_FALSE;
}

uint32_t AppBandwidthReceiveLimit(int32_t kbps, int64_t maxReceive, uint32_t videoPreferences) {
    const uint32_t receive = Capped(maxReceive);
    uint32_t limit = receive;
    // The product is computed in 64 bits, since 5000000 kbps gives 5000000000, too large for 32;
    // the minimum then brings it back to the receive maximum.
    if (kbps != -1)
        limit = uint32_t(std::min<int64_t>(int64_t(uint32_t(kbps)) * 1000, receive));
    if (videoPreferences == APP_BANDWIDTH_LIMITED_MODE && limit > APP_BANDWIDTH_LIMITED_RECEIVE - 1)
        limit = APP_BANDWIDTH_LIMITED_RECEIVE;
    return limit;
}

int64_t AppBandwidthKeptLimit(uint32_t limit) { return limit == APP_BANDWIDTH_UNLIMITED ? -1 : int64_t(limit); }

// -1 needs its own test because -1 / 1000 is 0. Fractions are dropped: 280500 gives 280.
int32_t AppBandwidthLimitKbps(int64_t kept) { return kept == -1 ? -1 : int32_t(kept / 1000); }

// Presets don't rise with their number: 5 and 7 are below 1. 384 gives 384 * 1024 = 393216.
uint32_t AppBandwidthRoomPreset(uint32_t value) {
    switch (value) {
    case 1: return 1048576;
    case 2: return 2097152;
    case 3: return 3145728;
    case 4: return 4120576;
    case 5: return 524288;
    case 6: return 6291456;
    case 7: return 786432;
    case 384: return 393216;
    default: return 0;
    }
}

uint32_t AppBandwidthRoomVideoBitRate(uint32_t bitRate) {
    // 524288 itself takes the smaller overhead and leaves 478208; 1048576 leaves 974848. The
    // comparison below keeps the unsigned subtraction from wrapping.
    const uint32_t overhead = bitRate > 524288 ? 73728u : 46080u;
    return bitRate > overhead ? bitRate - overhead : 0;
}

uint32_t AppBandwidthRoomReceive(int64_t maxReceive) { return Capped(maxReceive); }

// Exactly four processors need highEnd to get 5 threads; five or more get them regardless.
uint32_t AppEncoderThreadCount(uint32_t processors, ZetBool highEnd) {
    return processors > 4 || (processors == 4 && highEnd) ? 5u : 2u;
}
