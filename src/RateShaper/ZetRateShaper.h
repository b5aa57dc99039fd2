// The rate shaper paces one kind of outgoing media at a target rate: packets
// wait in three priority rings and a send timer releases them so that the bits
// sent follow the rate, dropping late packets by category. Every accepted
// packet comes back exactly once, through the send or the drop callback.
// Feeding runs on the owner's threads, sending on the timer manager's thread.
// Locks: the flush lock, then one queue lock at a time; the shaper lock is
// innermost and never held across a callback.
#pragma once

#include <atomic>

#include "Os/ZetAllocator.h"
#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTimer.h"
#include "Os/ZetTypes.h"
#include "RateShaper/ZetRateTracker.h"

typedef enum ZetRateShaperPriority {
    ZET_RATE_SHAPER_PRIORITY_LOW = 0,
    ZET_RATE_SHAPER_PRIORITY_NORM = 1,
    ZET_RATE_SHAPER_PRIORITY_HIGH = 2,
    ZET_RATE_SHAPER_PRIORITY_ALL = 3, // filters and "all queues"
} ZetRateShaperPriority;

#define ZET_RATE_SHAPER_QUEUES 3u
#define ZET_RATE_SHAPER_CATEGORIES 8u
#define ZET_RATE_SHAPER_NO_LIMIT 0xFFFFFFFFu
#define ZET_RATE_SHAPER_SOURCES 1024u

typedef enum ZetRateShaperThresholdType {
    ZET_RATE_SHAPER_THRESHOLD_BYTES = 0,
    ZET_RATE_SHAPER_THRESHOLD_FRAMES = 1,
    ZET_RATE_SHAPER_THRESHOLD_PERCENT = 2,
    ZET_RATE_SHAPER_THRESHOLD_ALL = 3,
} ZetRateShaperThresholdType;

typedef enum ZetRateShaperDelaySelector {
    ZET_RATE_SHAPER_DELAY_PREDICTED = 0,
    ZET_RATE_SHAPER_DELAY_AGE = 1,
} ZetRateShaperDelaySelector;

typedef enum ZetRateShaperDelayType {
    ZET_RATE_SHAPER_DELAY_CURRENT = 0,
    ZET_RATE_SHAPER_DELAY_AVERAGE = 1,
    ZET_RATE_SHAPER_DELAY_MAXIMUM = 2,
    ZET_RATE_SHAPER_DELAY_PEAK = 3,
} ZetRateShaperDelayType;

// The module-wide histograms, in this order.
typedef enum ZetRateShaperHistogram {
    ZET_RATE_SHAPER_HISTOGRAM_TIMER_SKEW = 0, // "tmrSkew"
    ZET_RATE_SHAPER_HISTOGRAM_TX_QUEUE = 1,   // "txQueue"
    ZET_RATE_SHAPER_HISTOGRAM_SEND_CB = 2,    // "sendCb"
} ZetRateShaperHistogram;

// Takes the packet whatever it returns; ZET_FALSE only means it was not sent.
typedef ZetBool (*ZetRateShaperSendCallback)(void *context, void *packet, uint32_t priority, uint32_t rtpTs);
typedef void (*ZetRateShaperDropCallback)(void *context, void *packet);
// Called under the NORM queue's lock.
typedef void (*ZetRateShaperThresholdCallback)(void *context, uint32_t type, ZetBool crossed);

typedef struct ZetRateShaperConfig {
    uint32_t capacity;                             // packets per queue; 0: a disabled shaper
    uint32_t dropLimit[ZET_RATE_SHAPER_CATEGORIES]; // ms of NORM age tolerated per category; [7] must not be 0
    ZetBool dropOnFeed;
    uint32_t minFrames; // frames queued before lateness drops apply at send
    uint32_t thinDelay; // ms of predicted delay above which a late queue is thinned
    ZetBool keepStats;
} ZetRateShaperConfig;

typedef struct ZetRateShaperPacket {
    void *packet;
    uint32_t nBytes; // 0 once erased
    uint32_t rtpTs;
    uint8_t dropCategory;
    ZetTime feedTime;
    ZetBool erased;
    uint32_t srcId;
    uint16_t seqNum;
} ZetRateShaperPacket;

typedef struct ZetRateShaperPacketBuffer {
    ZetRateShaperPacket *ring; // capacity + 1 entries
    uint32_t readPos;
    uint32_t writePos;
    ZetMutex lock;
    ZetAllocator *allocator;
    uint32_t len; // bytes of the queued entries not erased
    uint32_t capacity;
    ZetRateTracker pDelayTracker, aDelayTracker, framesTracker, packetsTracker; // with keepStats only
    uint32_t frames;
    uint32_t priority;
    uint32_t peakADelay, peakPDelay, peakPackets, peakFrames;
    std::atomic<ZetBool> flushRequested;
    ZetTime oldestFeedTime; // 0 when empty
} ZetRateShaperPacketBuffer;

typedef struct ZetRateShaperThreshold {
    uint32_t type;
    uint32_t value;
    ZetBool crossed;
    ZetRateShaperThresholdCallback notify;
    void *context;
} ZetRateShaperThreshold;

typedef struct ZetRateShaperCategoryActivity {
    ZetTime lastSeen;
    ZetBool active;
} ZetRateShaperCategoryActivity;

typedef struct ZetRateShaper {
    ZetRateShaperPacketBuffer queues[ZET_RATE_SHAPER_QUEUES]; // indexed by priority
    ZetRateShaperSendCallback send;
    ZetRateShaperDropCallback drop;
    void *context;
    ZetTimer timer;
    ZetTimerManager *timerManager;
    ZetTime scheduleReference;
    ZetTime lastSendTime;
    ZetMutex flushLock;
    ZetMutex lock; // the shaper lock: drop level, activity, pacing, timerRunning
    ZetBool timerRunning;
    std::atomic<uint32_t> rate;
    std::atomic<uint32_t> normDrops;
    ZetRateShaperConfig config;
    std::atomic<ZetBool> stopped;
    ZetTime estimatedSendTime;
    ZetTime scheduledExpiry;
    ZetBool watching;
    ZetTime lastStatusTime;
    ZetRateTracker txInst, tx, rx;
    std::atomic<ZetBool> constructed;
    uint32_t maxBurst;
    uint32_t burst;
    uint32_t dropLevel;
    ZetTime lowerSince;
    ZetTime raiseSince;
    ZetRateShaperCategoryActivity activity[ZET_RATE_SHAPER_CATEGORIES];
    ZetBool hasLabel;
    char label[128];
    uint32_t kind;
    char kindLabel[16];
    char name[64];
    uint16_t lastFedSeq[ZET_RATE_SHAPER_SOURCES];
    uint16_t lastSentSeq[ZET_RATE_SHAPER_SOURCES];
    ZetRateShaperThreshold thresholds[3];
    std::atomic<std::atomic<ZetBool> *> destructed; // stop flag of a running timer callback
    uint32_t dropPercent[ZET_RATE_SHAPER_CATEGORIES];
    ZetAllocator *allocator;
    ZetBool congested;
} ZetRateShaper;

typedef struct ZetRateShaperDelayHistogram {
    uint64_t buckets[12]; // from 0, 4, 8, 16, ... 4096 ms
    uint64_t total;
    uint32_t max;
} ZetRateShaperDelayHistogram;

typedef struct ZetRateShaperDelayStatistics {
    ZetRateShaperDelayHistogram histograms[3]; // ZetRateShaperHistogram order
    ZetTime nextPrint;
} ZetRateShaperDelayStatistics;

// The module: ten categories, the delay statistics, and the utilities, Os,
// frame-tracker and rate-tracker modules below it.
ZetBool ZetRateShaperInitialize(void);
void ZetRateShaperUninitialize(void);

// Capacity 0 gives a disabled shaper (refuses every feed) and succeeds.
ZetRateShaper *ZetRateShaperConstruct(ZetRateShaper *shaper, const ZetRateShaperConfig *config,
                                      ZetTimerManager *timerManager, void *context, ZetRateShaperSendCallback send,
                                      ZetRateShaperDropCallback drop, ZetAllocator *allocator);
ZetRateShaper *ZetRateShaperConstructDisabled(ZetRateShaper *shaper);
// Queued packets go to the drop callback. Allowed from the shaper's own callbacks.
void ZetRateShaperDestruct(ZetRateShaper *shaper);
void ZetRateShaperStart(ZetRateShaper *shaper);
// Refuses later feeds; the next timer run hands the queued packets to the drop callback.
void ZetRateShaperStop(ZetRateShaper *shaper);
// Stops, stops the timer and hands every queued packet to the drop callback now.
void ZetRateShaperFlush(ZetRateShaper *shaper);

// ZET_TRUE: the shaper took the packet. ZET_FALSE: the caller keeps it.
ZetBool ZetRateShaperFeedPacket(ZetRateShaper *shaper, void *packet, uint32_t nBytes, uint32_t rtpTs, uint16_t seqNum,
                                uint32_t priority, uint32_t dropCategory, uint32_t srcId);
// Priority 3: all queues. Returns the number of packets erased.
uint32_t ZetRateShaperRemoveSource(ZetRateShaper *shaper, uint32_t priority, uint32_t srcId, uint32_t protectedRtpTs,
                                   uint16_t protectedSeqNum, uint32_t protectedDropCategory);
void ZetRateShaperRemoveDuplicateSeqNum(ZetRateShaper *shaper, uint32_t priority, uint16_t seqNum);
// The next timer run flushes the queue.
void ZetRateShaperRequestFlush(ZetRateShaper *shaper, uint32_t priority);
void ZetRateShaperSetRate(ZetRateShaper *shaper, uint32_t bitsPerSecond);
uint32_t ZetRateShaperGetRate(ZetRateShaper *shaper);
// Categories 2..7 get budget x their share of dropLimit[7].
void ZetRateShaperUpdateDropThresholds(ZetRateShaper *shaper, uint32_t delayBudgetMs);
uint32_t ZetRateShaperGetDropLimit(ZetRateShaper *shaper, uint32_t category);

// Thresholds watch the NORM queue; slot = type.
void ZetRateShaperRegisterThreshold(ZetRateShaper *shaper, uint32_t type, uint32_t value,
                                    ZetRateShaperThresholdCallback notify, void *context);
void ZetRateShaperResetThreshold(ZetRateShaper *shaper, uint32_t type);

uint32_t ZetRateShaperGetQueueLength(ZetRateShaper *shaper, uint32_t priority);
// Percent of the capacity used; the out parameters may be null.
uint32_t ZetRateShaperGetQueueFill(ZetRateShaper *shaper, uint32_t priority, uint32_t *perMille, uint32_t *packets,
                                   uint32_t *bytes);
uint32_t ZetRateShaperGetQueueDelay(ZetRateShaper *shaper, uint32_t priority, uint32_t selector, uint32_t type,
                                    ZetTime now);
void ZetRateShaperGetQueueStats(ZetRateShaper *shaper, uint32_t priority, uint32_t selector, uint32_t type,
                                uint32_t *delay, uint32_t *packets, uint32_t *normDrops, uint32_t *dropLevel);

// Labels and logging: kind 0 video, 2 data, others unsupported.
void ZetRateShaperSetLabel(ZetRateShaper *shaper, const char *name, uint32_t kind);
const char *ZetRateShaperGetLabel(ZetRateShaper *shaper);
ZetBool ZetRateShaperHasLabel(ZetRateShaper *shaper);
// Every text of the shaper goes through here; the label is the first "%s".
void ZetRateShaperLog_(ZetRateShaper *shaper, ZetLogLevel level, ZetLogCategory category, const char *format, ...)
    ZET_PRINTF_FORMAT(4, 5);

// Module-wide settings, read without locks. A status interval of 0 keeps the old one.
void ZetRateShaperSetLogFilter(const char *name, uint32_t kind, int32_t srcId, uint32_t priority,
                               uint32_t statusIntervalMs);
void ZetRateShaperGetLogFilter(char name[64], uint32_t *kind, int32_t *srcId, uint32_t *priority,
                               uint32_t *statusIntervalMs);
void ZetRateShaperSetMinTimerInterval(uint32_t ms);
void ZetRateShaperSetTimerDelayWarning(uint32_t ms);
uint32_t ZetRateShaperGetTimerDelayWarning(void);

void ZetRateShaperEnableDelayStats(ZetBool enable);
void ZetRateShaperSetDelayStatsPeriod(uint32_t seconds);
void ZetRateShaperResetDelayStats(void);
// ZET_FALSE while disabled.
ZetBool ZetRateShaperGetDelayStats(ZetRateShaperDelayStatistics *stats);
// "tmrSkew" or "txQueue" only; 0 while disabled.
uint32_t ZetRateShaperGetDelayStatsMax(uint32_t histogram);
void ZetRateShaperRecordDelay(uint32_t histogram, uint32_t ms);
