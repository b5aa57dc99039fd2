// The rate-shaper module: its categories and start-up, the logging function
// with its filters and labels, and the module-wide delay histograms. Settings
// are read without locks; the histograms are touched only under their lock,
// and their text is logged after it is released.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Os/ZetAssert.h"
#include "Os/ZetCString.h"
#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetString.h"
#include "Os/ZetUtils.h"
#include "RateShaper/ZetMediaTools.h"
#include "RateShaper/ZetRateShaperInternal.h"

// The defaults are in place before the module is initialized, and neither start-up nor shutdown
// resets them, so values set earlier survive a restart of the module.
ZetRateShaperSettings gZetRateShaperSettings;

namespace {

struct CategoryRow {
    const char *name;
    const char *description;
};
// The rows must follow the order of ZetRateShaperCategory: the row number is also the index under
// which RegisterCategories stores the id. A new category needs a row here and an enumerator in the
// same position.
constexpr CategoryRow kCategories[ZET_RS_LOG_COUNT] = {
    {"ZetRateShaper", "Tx bit rate shaper"},
    {"ZetRateShaperSend", "Packets sent by bit rate shaper"},
    {"ZetRateShaperDrop", "Packets dropped by bit rate shaper"},
    {"ZetRateShaperClean", "Packets cleaned from rate shaper queue"},
    {"ZetRateShaperFeed", "Packets fed to the rate shaper"},
    {"ZetRateShaperTimer", "Rate Shaper timer"},
    {"ZetRateShaperWatch", "Rate Shaper watch for bandwidth change"},
    {"ZetRateShaperSeqNum", "Sequence number tracking"},
    {"ZetRateShaperThresh", "Thresholds registered by user"},
    {"ZetRateShaperDelayStats", "Delay statistics"},
};
// One id per row of kCategories. Relaxed access is enough because each id is used alone and guards
// no other data.
std::atomic<ZetLogCategory> gCategoryIds[ZET_RS_LOG_COUNT];

// As a filter value, lets shapers of every kind through.
constexpr uint32_t kAllKinds = 5;
constexpr uint32_t kLevelsShown = 4; // ERROR to DEBUG

// The filters; the name is written only by ZetRateShaperSetLogFilter.
struct Filters {
    // Plain characters, so unlike the atomic filters below it needs nameLock for reading as well
    // as writing.
    char name[64] = "";
    std::atomic<uint32_t> kind{kAllKinds};
    // -1 means that no source is filtered.
    std::atomic<int64_t> srcId{-1};
    std::atomic<uint32_t> priority{ZET_RATE_SHAPER_PRIORITY_ALL};
    std::mutex nameLock;
} gFilters;

// Statistics: static, so a shaper outliving the module never meets a deleted lock.
std::mutex gStatsLock;
ZetRateShaperDelayStatistics gStats;
// 0 turns the periodic printing off, while recording and the getters go on working.
std::atomic<uint32_t> gStatsPeriodSeconds{10};

// Matches by substring: the filter "cam" lets "webcam 1" through. An empty filter or "*" matches
// everything, and a shaper without a name is not held back, so its texts do not vanish while a
// filter is set.
bool NamePasses(const ZetRateShaper *x) {
    std::lock_guard<std::mutex> hold(gFilters.nameLock);
    return gFilters.name[0] == '\0' || strcmp(gFilters.name, "*") == 0 || x->name[0] == '\0' ||
           strstr(x->name, gFilters.name) != nullptr;
}

// Bucket 0 holds 0 to 3 ms, and each later bucket doubles in width: 4 to 7 is bucket 1, 8 to 15 is
// bucket 2. For 100 ms, log2 is 6 and the bucket is 5 (64 to 127 ms). From 4096 ms on, everything
// lands in bucket 11. The early return also keeps 0 away from __builtin_clz, whose result is
// undefined for it.
uint32_t BucketOf(uint32_t ms) {
    if (ms < 4)
        return 0;
    uint32_t log2 = 31 - (uint32_t)__builtin_clz(ms);
    return log2 - 1 > 11 ? 11 : log2 - 1;
}

int gInitCount = 0;

// Stops at the first category that can't be registered, leaving the ids stored so far in place. On
// success the histograms are cleared, so a new start of the module begins with empty statistics.
ZetBool RegisterCategories(void) {
    for (uint32_t i = 0; i < ZET_RS_LOG_COUNT; ++i) {
        ZetLogCategory id = ZetLogRegisterCategory(kCategories[i].name, kCategories[i].description);
        if (id == ZET_LOG_CATEGORY_INVALID)
            return ZET_FALSE;
        gCategoryIds[i].store(id, std::memory_order_relaxed);
    }
    ZetRateShaperResetDelayStats();
    return ZET_TRUE;
}

void ForgetCategories(void) {
    for (auto &id : gCategoryIds)
        id.store(ZET_LOG_CATEGORY_INVALID, std::memory_order_relaxed);
}

// Each row pairs a start-up step with its undo. Initialize and Uninitialize must pass this same
// table and the same counter, or the two would no longer match.
constexpr ZetInitTableEntry kRateShaperInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetMediaToolsInitialize, ZetMediaToolsUninitialize},
    {ZetRateTrackerInitialize, ZetRateTrackerUninitialize},
    {RegisterCategories, ForgetCategories},
};

} // namespace

// The argument is used as an index without a check, so it must be below ZET_RS_LOG_COUNT.
ZetLogCategory ZetRateShaperCategoryId(ZetRateShaperCategory category) {
    return gCategoryIds[category].load(std::memory_order_relaxed);
}

ZetBool ZetRateShaperInitialize(void) {
    return ZetInitTableInitializeCounted(kRateShaperInitTable, ZET_COUNTOF(kRateShaperInitTable), &gInitCount);
}

void ZetRateShaperUninitialize(void) {
    ZetInitTableUninitializeCounted(kRateShaperInitTable, ZET_COUNTOF(kRateShaperInitTable), &gInitCount);
}

// Both filters must let the packet through. With source 7 and priority 1 set, packet (7, 1)
// passes, (7, 2) does not, and a text with source -1 and priority 1 passes because it belongs to
// no single source.
bool ZetRateShaperPacketFilterPasses(int64_t srcId, uint32_t priority) {
    const int64_t src = gFilters.srcId.load(std::memory_order_relaxed);
    const uint32_t prio = gFilters.priority.load(std::memory_order_relaxed);
    return (src == -1 || srcId == -1 || src == srcId) &&
           (prio == ZET_RATE_SHAPER_PRIORITY_ALL || priority == ZET_RATE_SHAPER_PRIORITY_ALL || prio == priority);
}

void ZetRateShaperLog_(ZetRateShaper *shaper, ZetLogLevel level, ZetLogCategory category, const char *format, ...) {
    // The cheap tests come first, so a text that is switched off costs neither the name lock nor
    // the formatting.
    if (level == ZET_LOG_LEVEL_FATAL || level > kLevelsShown || !ZetLogIsEnabled(level, category))
        return;
    // The name and kind filters apply only to shapers that were given a name. The others are
    // logged whatever the filters say.
    if (shaper->hasLabel) {
        const uint32_t kind = gFilters.kind.load(std::memory_order_relaxed);
        if (!NamePasses(shaper) || (kind != kAllKinds && kind != shaper->kind))
            return;
    }
    // A longer text is cut to 511 characters, since vsnprintf keeps room for the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    ZetLog(level, category, ZET_LOG_FILE, __LINE__, "ZetRateShaperLog_", text);
}

void ZetRateShaperSetLabel(ZetRateShaper *shaper, const char *name, uint32_t kind) {
    if (!shaper->constructed.load(std::memory_order_acquire))
        return;
    // Kind 1 gets the same text as the kinds from 3 up, although slot 1 of a group can hold a
    // working shaper.
    const char *kindLabel = kind == 0 ? "[Video]" : kind == 2 ? "[Data ]" : "[Unsupported]";
    ZetStrLCpy(shaper->kindLabel, kindLabel, sizeof(shaper->kindLabel));
    ZetStrLCpy(shaper->label, kindLabel, sizeof(shaper->label));
    shaper->kind = kind;
    // Without a name the label is the bare kind, such as "[Video]". An earlier name and hasLabel
    // keep their values.
    if (name == nullptr || name[0] == '\0')
        return;
    ZetStrLCpy(shaper->name, name, sizeof(shaper->name));
    // For kind 0 and the name "cam" this gives "[Video] cam : ", ready to stand before other text.
    // A label too long for the field is cut short.
    snprintf(shaper->label, sizeof(shaper->label), "%s %s : ", shaper->kindLabel, shaper->name);
    shaper->hasLabel = ZET_TRUE;
}

const char *ZetRateShaperGetLabel(ZetRateShaper *shaper) { return shaper->label; }

ZetBool ZetRateShaperHasLabel(ZetRateShaper *shaper) { return shaper->hasLabel; }

// Each filter is stored on its own, so a text logged during the call may be judged by a mix of old
// and new values. Names longer than 63 characters are cut, and a null name clears the name filter.
void ZetRateShaperSetLogFilter(const char *name, uint32_t kind, int32_t srcId, uint32_t priority,
                               uint32_t statusIntervalMs) {
    {
        std::lock_guard<std::mutex> hold(gFilters.nameLock);
        ZetStrLCpy(gFilters.name, name != nullptr ? name : "", sizeof(gFilters.name));
    }
    gFilters.kind.store(kind, std::memory_order_relaxed);
    gFilters.srcId.store(srcId, std::memory_order_relaxed);
    gFilters.priority.store(priority, std::memory_order_relaxed);
    // An interval of 0 means that the current one is kept.
    if (statusIntervalMs != 0)
        gZetRateShaperSettings.statusIntervalMs.store(statusIntervalMs, std::memory_order_relaxed);
}

// The caller must supply 64 bytes for the name and non-null pointers for the rest. The values are
// read one by one and may straddle a concurrent change.
void ZetRateShaperGetLogFilter(char name[64], uint32_t *kind, int32_t *srcId, uint32_t *priority,
                               uint32_t *statusIntervalMs) {
    {
        std::lock_guard<std::mutex> hold(gFilters.nameLock);
        ZetStrLCpy(name, gFilters.name, 64);
    }
    *kind = gFilters.kind.load(std::memory_order_relaxed);
    *srcId = (int32_t)gFilters.srcId.load(std::memory_order_relaxed);
    *priority = gFilters.priority.load(std::memory_order_relaxed);
    *statusIntervalMs = gZetRateShaperSettings.statusIntervalMs.load(std::memory_order_relaxed);
}

void ZetRateShaperSetMinTimerInterval(uint32_t ms) {
    gZetRateShaperSettings.minTimerIntervalMs.store(ms, std::memory_order_relaxed);
}

void ZetRateShaperSetTimerDelayWarning(uint32_t ms) {
    gZetRateShaperSettings.timerDelayWarningMs.store(ms, std::memory_order_relaxed);
}

uint32_t ZetRateShaperGetTimerDelayWarning(void) {
    return gZetRateShaperSettings.timerDelayWarningMs.load(std::memory_order_relaxed);
}

// Gates the getters and the printing but not ZetRateShaperRecordDelay, which counts whenever it is
// called. Switching off keeps the figures gathered so far.
void ZetRateShaperEnableDelayStats(ZetBool enable) {
    gZetRateShaperSettings.delayStatsEnabled.store(enable, std::memory_order_relaxed);
}

// A print already scheduled keeps its time. The new period counts from the next print on.
void ZetRateShaperSetDelayStatsPeriod(uint32_t seconds) { gStatsPeriodSeconds.store(seconds); }

void ZetRateShaperResetDelayStats(void) {
    std::lock_guard<std::mutex> hold(gStatsLock);
    // Also zeroes nextPrint, so the next PrintDelayStats_ finds its print due at once.
    memset(&gStats, 0, sizeof(gStats));
}

ZetBool ZetRateShaperGetDelayStats(ZetRateShaperDelayStatistics *stats) {
    ZetRateShaperDelayStatistics *ds = stats;
    ZET_ASSERT(ds);
    if (!gZetRateShaperSettings.delayStatsEnabled.load(std::memory_order_relaxed))
        return ZET_FALSE;
    // Copying everything under one lock keeps the bucket counts, totals and maxima consistent with
    // each other. When the answer is false, the caller's record is left unwritten.
    std::lock_guard<std::mutex> hold(gStatsLock);
    *ds = gStats;
    return ZET_TRUE;
}

uint32_t ZetRateShaperGetDelayStatsMax(uint32_t histogram) {
    if (!gZetRateShaperSettings.delayStatsEnabled.load(std::memory_order_relaxed) ||
        histogram > ZET_RATE_SHAPER_HISTOGRAM_TX_QUEUE)
        return 0;
    std::lock_guard<std::mutex> hold(gStatsLock);
    return gStats.histograms[histogram].max;
}

void ZetRateShaperRecordDelay(uint32_t histogram, uint32_t ms) {
    if (histogram > ZET_RATE_SHAPER_HISTOGRAM_SEND_CB)
        return;
    std::lock_guard<std::mutex> hold(gStatsLock);
    ZetRateShaperDelayHistogram *h = &gStats.histograms[histogram];
    h->buckets[BucketOf(ms)] += 1;
    h->total += 1;
    if (ms > h->max)
        h->max = ms;
}

// Works in three steps: turn the counts into shares under the lock, clear them for the next
// period, then build and log the table without the lock, so that allocation and logging do not
// hold up threads recording delays.
void PrintDelayStats_(ZetAllocator *allocator, ZetTime now) {
    const uint32_t period = gStatsPeriodSeconds.load();
    const ZetLogCategory category = ZetRateShaperCategoryId(ZET_RS_LOG_DELAY_STATS);
    if (!gZetRateShaperSettings.delayStatsEnabled.load(std::memory_order_relaxed) || period == 0)
        return;
    uint32_t shares[3][12];
    {
        std::lock_guard<std::mutex> hold(gStatsLock);
        // The due time is tested under the lock, so when several shapers arrive together only the
        // first prints. If debug output is off, nothing is cleared and the counts keep growing.
        if (now < gStats.nextPrint || !ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, category))
            return;
        // Shares are in hundredths of a percent: 1 of 3 samples gives 3333, printed below as
        // 33.33%. Division rounds down, so a column may add up to slightly less than 100. An empty
        // histogram gives 0 instead of a division by zero.
        for (uint32_t h = 0; h < 3; ++h)
            for (uint32_t b = 0; b < 12; ++b)
                shares[h][b] = gStats.histograms[h].total == 0
                                   ? 0
                                   : (uint32_t)(gStats.histograms[h].buckets[b] * 10000 / gStats.histograms[h].total);
        memset(&gStats, 0, sizeof(gStats));
        // Must follow the memset, which wipes this field too. The cast widens the product: 10
        // seconds is 10000000000 ns, more than 32 bits can hold.
        gStats.nextPrint = now + (ZetTime)period * 1000000000;
    }
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    bool ok = ZetStringAppendFormatted(&text, "\n    range  \t  %s\t  %s\t  %s\n", "txQueue", "tmrSkew", "sendCb") !=
              nullptr;
    // Rows in the header's order: txQueue, tmrSkew, sendCb.
    constexpr uint32_t kOrder[3] = {ZET_RATE_SHAPER_HISTOGRAM_TX_QUEUE, ZET_RATE_SHAPER_HISTOGRAM_TIMER_SKEW,
                                    ZET_RATE_SHAPER_HISTOGRAM_SEND_CB};
    for (uint32_t b = 0; b < 12 && ok; ++b) {
        // The inverse of BucketOf, giving the smallest delay of each bucket: 0 for b = 0, 4 for b
        // = 1, 64 for b = 5 and 4096 for b = 11.
        const uint32_t lower = b == 0 ? 0 : 4u << (b - 1);
        const uint32_t *s0 = shares[kOrder[0]], *s1 = shares[kOrder[1]], *s2 = shares[kOrder[2]];
        ok = ZetStringAppendFormatted(&text, "%5u+ ms:\t %3u.%02u%%\t %3u.%02u%%\t %3u.%02u%%\n", lower, s0[b] / 100,
                                      s0[b] % 100, s1[b] / 100, s1[b] % 100, s2[b] / 100, s2[b] % 100) != nullptr;
    }
    // A table cut short by a failed append is not logged. Its counts are lost, because they were
    // cleared above.
    if (ok)
        ZetLogFormatted(ZET_LOG_LEVEL_DEBUG, category, ZET_LOG_FILE, __LINE__, __func__, "%s", ZetStringCStr(&text));
    ZetStringDestruct(&text);
}
