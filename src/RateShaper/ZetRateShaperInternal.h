// Internal to the rate-shaper module: its categories, its module-wide
// settings and the packet-text filter, shared by the shaper and its logging.
#pragma once

#include <atomic>

#include "RateShaper/ZetRateShaper.h"

enum ZetRateShaperCategory {
    ZET_RS_LOG_MAIN = 0, // "ZetRateShaper"
    ZET_RS_LOG_SEND,
    ZET_RS_LOG_DROP,
    ZET_RS_LOG_CLEAN,
    ZET_RS_LOG_FEED,
    ZET_RS_LOG_TIMER,
    ZET_RS_LOG_WATCH,
    ZET_RS_LOG_SEQNUM,
    ZET_RS_LOG_THRESH,
    ZET_RS_LOG_DELAY_STATS,
    ZET_RS_LOG_COUNT,
};

ZetLogCategory ZetRateShaperCategoryId(ZetRateShaperCategory category);

// Module-wide settings.
struct ZetRateShaperSettings {
    std::atomic<uint32_t> statusIntervalMs{500};
    std::atomic<uint32_t> minTimerIntervalMs{5};
    std::atomic<uint32_t> timerDelayWarningMs{1000};
    std::atomic<ZetBool> delayStatsEnabled{ZET_FALSE};
};
extern ZetRateShaperSettings gZetRateShaperSettings;

// The source and priority filters of the texts about one packet; -1 and 3
// in the text's own values always pass.
bool ZetRateShaperPacketFilterPasses(int64_t srcId, uint32_t priority);

// After each sent packet: prints the histograms when their period is due.
void PrintDelayStats_(ZetAllocator *allocator, ZetTime now);

#define ZET_RS_LOG(shaper, level, category, ...)                                                                    \
    ZetRateShaperLog_((shaper), (level), ZetRateShaperCategoryId(category), __VA_ARGS__)
// A text about one packet: logged only when the packet filter passes too.
#define ZET_RS_LOG_PACKET(shaper, srcId, priority, level, category, ...)                                             \
    do {                                                                                                             \
        if (ZetRateShaperPacketFilterPasses((srcId), (priority)))                                                    \
            ZET_RS_LOG((shaper), (level), (category), __VA_ARGS__);                                                  \
    } while (0)
