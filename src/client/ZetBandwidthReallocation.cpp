// One run of the bandwidth reallocation: read the inputs from the media
// session, divide the send bandwidth (audio first, then video against
// application data by the data's queueing delay and quality), apply the
// shaper, encoder and RTCP shares. Sums and products are 64-bit, stored
// clamped to 32. Sessions run on their own timer threads; the time of the
// last statistics record is the one value they share.
#include "client/ZetBandwidthReallocation.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "Os/ZetTime.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientMediaSessionBitRate.h"

namespace {

// Splits a session's send bandwidth among its media types, with ZetBandwidthReallocationCalculate
// driving each run. ReadInputs copies limits, sender counts and queue delays into one struct,
// ZetBandwidthReallocationDivide turns that into a plan without touching the session, and the plan
// then goes to the shaper, encoder and RTCP session of each connected type. A run without
// bandwidth or sources stops after the split and leaves the earlier targets in place. The
// application delay in reallocationState carries over from run to run, while gLastStatistics
// spaces out the records of all sessions together.
constexpr uint32_t kVideo = ZET_MEDIA_TYPE_VIDEO;
constexpr uint32_t kAudio = ZET_MEDIA_TYPE_AUDIO;
constexpr uint32_t kApplication = ZET_MEDIA_TYPE_APPLICATION;
constexpr uint32_t kUnknownDelay = 0xFFFFFFFFu;
constexpr uint32_t kMinRtcpBandwidth = 10000;
constexpr ZetTime kStatisticsInterval = 500000000;
// Has to be tested for before subtracting, since now minus INT64_MIN overflows for any time from 0
// up.
constexpr ZetTime kNever = INT64_MIN;

// Rate trackers of the shaper group.
constexpr uint32_t kReceivedTracker = 0;
constexpr uint32_t kBandwidthReallocationSentTracker = 2;
constexpr uint32_t kEncodedTracker = 8;
constexpr uint32_t kSessionSentTracker = 9;

// A type indexes both the plan's arrays and the session's connectionOfType, and ofConnection is
// sized by the session's constant, so the two counts must stay equal.
static_assert(ZET_BANDWIDTH_TYPES == ZET_CLIENT_MEDIA_TYPES);

std::atomic<ZetTime> gLastStatistics{kNever};

// A plain cast would wrap, turning 5,000,000,000 into 705,032,704; this gives 4,294,967,295
// instead.
uint32_t BandwidthReallocationClamp32(uint64_t value) { return (uint32_t)std::min<uint64_t>(value, UINT32_MAX); }

// The share of a delay (ms): 5 % up to 10 ms, then linear between the points, 100 % from one second.
uint32_t DelayPercent(uint32_t delay) {
    struct Point {
        uint32_t tenth, percent;
    };
    static constexpr Point kPoints[] = {{1, 5}, {2, 10}, {5, 20}, {30, 30}, {50, 50}, {60, 60}, {90, 75}, {100, 100}};
    // Delay in whole steps of 10 ms, capped at 100, so 19 ms is still step 1. For 750 ms b is 75,
    // between the points 60 and 90, and the result is 60 + 15 * 15 / 30 = 67.
    const auto b = (uint32_t)std::min<uint64_t>((uint64_t)delay * 100 / 1000, 100);
    if (b <= 1)
        return 5;
    const Point *p = std::find_if(std::begin(kPoints), std::end(kPoints), [b](const Point &q) { return q.tenth >= b; });
    // p[-1] exists because b is at least 2 here and the first point ends at 1; p is a real point
    // because b never exceeds the last one, 100.
    const Point &before = p[-1];
    return before.percent + (b - before.tenth) * (p->percent - before.percent) / (p->tenth - before.tenth);
}

bool HasSources(const ZetBandwidthReallocationInputs &in, uint32_t type) {
    return in.present[type] && in.sources[type] > 0;
}

// Types reach their connection through an index, so several types may share one connection. The
// result is null when that slot is empty.
ZetMediaConnection *BandwidthReallocationConnectionOf(ZetClientMediaSession *session, uint32_t type) {
    return session->connections[session->connectionOfType[type]].load();
}

void ReadInputs(ZetClientMediaSession *session, ZetTime now, ZetBandwidthReallocationInputs *in) {
    *in = {};
    in->maxBandwidth = ZetClientMediaSessionGetMaxSendBandwidth(session);
    in->availableBandwidth = ZetClientMediaSessionGetAvailableSendBandwidth(session);
    in->remoteLimit = ZetClientMediaSessionGetRemoteReceiveLimit(session);
    {
        // The counts are copied once under the lock, so every later HasSources in this run gives
        // the same answer even if a sender starts or stops meanwhile.
        ZetMutexGuard guard(&session->localLock);
        for (uint32_t type = 0; type < ZET_BANDWIDTH_TYPES; ++type)
            in->sources[type] = session->activeSenders[type];
    }
    for (uint32_t type = 0; type < ZET_BANDWIDTH_TYPES; ++type) {
        in->present[type] = BandwidthReallocationConnectionOf(session, type) != nullptr ? ZET_TRUE : ZET_FALSE;
        if (!in->present[type])
            continue;
        in->typeMax[type] = ZetClientMediaSessionSumMaxEncodeBitRate(session, (ZetMediaType)type);
        ZetClientMediaSessionSumBitRateRange(session, (ZetMediaType)type, &in->rangeMin[type], &in->rangeMax[type]);
    }
    ZetRateShaperGroup *group = &session->rateShaperGroup;
    // Without sources the quality and delays keep the 0 they were cleared to, which the split
    // reads as an empty queue.
    if (HasSources(*in, kApplication)) {
        in->applicationQuality = ZetClientMediaSessionGetMaxQualityLevel(session, ZET_MEDIA_TYPE_APPLICATION);
        in->applicationDelay = ZetRateShaperGroupGetQueueDelay(group, kApplication, ZET_RATE_SHAPER_PRIORITY_NORM,
                                                               ZET_RATE_SHAPER_DELAY_PREDICTED,
                                                               ZET_RATE_SHAPER_DELAY_CURRENT, now);
        in->applicationAge = ZetRateShaperGroupGetQueueDelay(group, kApplication, ZET_RATE_SHAPER_PRIORITY_NORM,
                                                             ZET_RATE_SHAPER_DELAY_AGE, ZET_RATE_SHAPER_DELAY_CURRENT,
                                                             now);
    }
    if (HasSources(*in, kVideo)) {
        in->videoFrameRate = ZetClientMediaSessionGetVideoFrameCount(session);
        in->videoDelay = ZetRateShaperGroupGetQueueDelay(group, kVideo, ZET_RATE_SHAPER_PRIORITY_NORM,
                                                         ZET_RATE_SHAPER_DELAY_PREDICTED,
                                                         ZET_RATE_SHAPER_DELAY_CURRENT, now);
    }
    in->previousApplicationDelay = session->reallocationState.load();
}

// True for the one run that may write the statistics record now.
bool ClaimStatistics(ZetTime now) {
    ZetTime last = gLastStatistics.load();
    if (last != kNever && now - last < kStatisticsInterval)
        return false;
    // Of two sessions that read the same last time, only one exchange succeeds; the other fails
    // and skips its record instead of writing a second one.
    return gLastStatistics.compare_exchange_strong(last, now);
}

void LogStatistics(ZetClientMediaSession *session, ZetTime now, const ZetBandwidthReallocationInputs &in,
                   const ZetBandwidthReallocationPlan &plan, const uint32_t rtcp[ZET_BANDWIDTH_TYPES],
                   uint64_t rtcpTotal) {
    struct Line {
        uint32_t sent, alloc, rtcp, encoded, target, max, sources;
    } lines[ZET_BANDWIDTH_TYPES] = {};
    uint64_t encodedTotal = 0;
    ZetRateShaperGroup *group = &session->rateShaperGroup;
    for (uint32_t type = 0; type < ZET_BANDWIDTH_TYPES; ++type) {
        // Types without sources print as zeros, though their RTCP share still counts in rtcpTotal.
        // The delay printed for data is the age of its oldest packet, not the predicted delay that
        // steers the split.
        if (!HasSources(in, type))
            continue;
        Line &l = lines[type];
        l.encoded = ZetRateShaperGroupGetTrackerRate(group, type, kEncodedTracker, now);
        l.sent = ZetRateShaperGroupGetTrackerRate(group, type, kBandwidthReallocationSentTracker, now);
        l.alloc = plan.alloc[type];
        l.rtcp = rtcp[type];
        l.target = plan.target[type];
        l.max = in.typeMax[type];
        l.sources = in.sources[type];
        encodedTotal += l.encoded;
    }
    const bool video = HasSources(in, kVideo);
    const uint32_t totalSent =
        ZetRateShaperGroupGetTrackerRate(group, ZET_RATE_SHAPER_GROUP_ALL, kSessionSentTracker, now);
    const Line &a = lines[kAudio], &v = lines[kVideo], &d = lines[kApplication];
    // The record names the run, whose statistics it is.
    ZetLogFormatted(ZET_LOG_LEVEL_INFO, gZetClientBwLogCategory, ZET_LOG_FILE, __LINE__,
                    "ZetBandwidthReallocationCalculate",
                    "\nAudio: tx-br %5u, alloc %5u, rtcpBw %5u, enc-br %5u (tar %5u, max %5u), sources %u"
                    "\nVideo: tx-br %5u, alloc %5u, rtcpBw %5u, enc-br %5u (tar %5u, max %5u), sources %u, delay %4u, "
                    "delayThresh %u, fps %u"
                    "\nData : tx-br %5u, alloc %5u, rtcpBw %5u, enc-br %5u (tar %5u, max %5u), sources %u, delay %4u"
                    "\nTotal: tx-br %5u, alloc %5u, rtcpBw %5u, enc-br %5u, maxBw %5u, remoteBw %5u, availBw %6u",
                    a.sent / 1000, a.alloc / 1000, a.rtcp / 1000, a.encoded / 1000, a.target / 1000, a.max / 1000,
                    a.sources, v.sent / 1000, v.alloc / 1000, v.rtcp / 1000, v.encoded / 1000, v.target / 1000,
                    v.max / 1000, v.sources, video ? in.videoDelay : 0, video ? plan.videoDelayThreshold : 0,
                    video ? in.videoFrameRate : 0, d.sent / 1000, d.alloc / 1000, d.rtcp / 1000, d.encoded / 1000,
                    d.target / 1000, d.max / 1000, d.sources, HasSources(in, kApplication) ? in.applicationAge : 0,
                    totalSent / 1000, plan.totalAllocation / 1000, BandwidthReallocationClamp32(rtcpTotal) / 1000,
                    BandwidthReallocationClamp32(encodedTotal) / 1000, in.maxBandwidth / 1000, in.remoteLimit / 1000,
                    in.availableBandwidth / 1000);
}

} // namespace

// For an allocation of 1,000,000 and 10,000,000 received, a twentieth is 500,000, cut to the cap
// of 200,000. With no allocation the cap is skipped, as it would be 0, and a type that only
// receives keeps a share for its reports.
uint32_t ZetBandwidthReallocationRtcpShare(uint32_t alloc, uint32_t receiveRate) {
    const uint32_t share = std::max(alloc, receiveRate) / 20;
    return alloc != 0 ? std::min(share, alloc / 5) : share;
}

ZetBandwidthReallocationOutcome ZetBandwidthReallocationDivide(const ZetBandwidthReallocationInputs *inputs,
                                                               ZetBandwidthReallocationPlan *plan) {
    const ZetBandwidthReallocationInputs &in = *inputs;
    *plan = {};
    uint32_t *alloc = plan->alloc;
    uint32_t *target = plan->target;
    // Connected types start at their encoder maximum. Only video and application with sources are
    // refined below; audio keeps this value.
    for (uint32_t type = 0; type < ZET_BANDWIDTH_TYPES; ++type)
        if (in.present[type])
            target[type] = in.typeMax[type];
    uint32_t t = std::min({in.maxBandwidth, in.availableBandwidth, in.remoteLimit});
    plan->available = t;
    if (t == 0)
        return ZET_BANDWIDTH_REALLOCATION_NO_BANDWIDTH;

    const bool audio = HasSources(in, kAudio), video = HasSources(in, kVideo), data = HasSources(in, kApplication);
    if (audio) {
        // Audio gets its full range or falls straight to its minimum: with 50,000 available and a
        // range of 24,000 to 64,000 it takes 24,000 and leaves 26,000. The minimum is granted even
        // when it exceeds t, and the others then divide 0.
        const uint32_t wanted = in.rangeMax[kAudio] > t ? in.rangeMin[kAudio] : in.rangeMax[kAudio];
        alloc[kAudio] = std::min(wanted, in.typeMax[kAudio]);
        t = alloc[kAudio] < t ? t - alloc[kAudio] : 0;
    } else if (!video && !data) {
        return ZET_BANDWIDTH_REALLOCATION_NO_SOURCES;
    }

    uint32_t quality = 0;
    if (video && !data) {
        alloc[kVideo] = t;
    } else if (data && !video) {
        alloc[kApplication] = t;
    } else if (video && data) {
        // Too little for video's minimum: a fixed split of one to four, with no regard to delay.
        // Quality stays 0, so the 40 % rule for data further down does not apply.
        if (t < in.rangeMin[kVideo]) {
            alloc[kApplication] = t / 5;
            alloc[kVideo] = (uint32_t)((uint64_t)4 * t / 5);
        } else {
            quality = in.applicationQuality;
            // An empty queue lets the last delay decay by half per run.
            uint32_t delay = in.applicationDelay;
            if (delay == 0)
                delay = (uint32_t)((uint64_t)in.previousApplicationDelay * 50 / 100);
            // How much of the yieldable part data gets, in percent. The empty queue is tested
            // first, so data that has nothing waiting takes nothing even at low quality; an
            // unknown delay or a quality below 3 claims it all.
            uint32_t factor;
            if (delay == 0)
                factor = 0;
            else if (delay == kUnknownDelay || quality < 3)
                factor = 100;
            else
                factor = DelayPercent(delay);
            // Video gives up at most 40 % of t. With t at 1,000,000, quality 3 and a delay of 400
            // ms the factor is 40, so 160,000 goes to data and 840,000 stays with video.
            const uint64_t yielded = ((uint64_t)t - (uint64_t)t * 60 / 100) * factor / 100;
            alloc[kVideo] = t - (uint32_t)yielded;
            plan->storeApplicationDelay = ZET_TRUE;
            plan->applicationDelay = delay;
            // When video keeps everything, data still gets 1000 so that its shaper target is not
            // 0; the total may then pass t by that much.
            alloc[kApplication] = t > alloc[kVideo] ? t - alloc[kVideo] : 1000;
        }
    }
    uint64_t total = 0;
    for (uint32_t type = 0; type < ZET_BANDWIDTH_TYPES; ++type)
        total += alloc[type];
    plan->totalAllocation = BandwidthReallocationClamp32(total);

    if (video) {
        uint64_t v = in.typeMax[kVideo];
        uint32_t videoDelay = 0;
        // With no room between minimum and maximum the delay is not looked at: videoDelay stays 0,
        // which the tests below take as a queue that keeps up.
        if (in.typeMax[kVideo] > in.rangeMin[kVideo]) {
            const uint32_t fps = in.videoFrameRate;
            uint32_t threshold = 0;
            // Three frame intervals, at most 250 ms.
            if (fps >= 2 && fps <= 99)
                threshold = std::min<uint32_t>((1000 / fps) * 30 / 10, 250);
            plan->videoDelayThreshold = threshold;
            videoDelay = in.videoDelay;
            if (videoDelay > threshold) {
                // The cut grows with the delay and reaches 100 % at six thresholds. At 30 fps the
                // threshold is 33 * 3 = 99 ms, so a delay of 297 ms gives 29,700 / 594 = 50 and
                // halves the target. A frame rate outside 2 to 99 leaves the threshold 0, and 250
                // ms then means a full cut.
                const uint64_t percent =
                    std::min<uint64_t>((uint64_t)videoDelay * 100 / (threshold != 0 ? 6 * threshold : 250), 100);
                v = std::min<uint64_t>((100 - percent) * alloc[kVideo] / 100, in.typeMax[kVideo]);
            }
        }
        v = std::min<uint64_t>(v, alloc[kVideo]);
        // The minimum is applied after the cap, so it can lift the target above the allocation.
        // From 50 ms on it no longer holds, and a long queue may take the target down to 0.
        if (v < in.rangeMin[kVideo] && videoDelay < 50)
            v = in.rangeMin[kVideo];
        target[kVideo] = (uint32_t)v;
        // Video keeps its target plus 10 %. For t of 1,000,000, a target of 500,000 and an
        // allocation of 840,000, video drops to 550,000 and data rises to 450,000. This must
        // precede the data target, which starts from data's allocation.
        const uint64_t margin = v * 110 / 100;
        // A video queue that keeps up leaves the application what video does not use.
        if (data && v != 0 && videoDelay < 50 && margin < alloc[kVideo]) {
            alloc[kVideo] = (uint32_t)margin;
            alloc[kApplication] = t - alloc[kVideo];
        }
    }

    if (data) {
        const uint32_t age = in.applicationAge;
        uint64_t a = quality == 1 ? (uint64_t)t * 40 / 100 : alloc[kApplication];
        a = std::min<uint64_t>(a, in.typeMax[kApplication]);
        // Past one second DelayPercent returns 100, so the target becomes 0 and encoding yields to
        // the backlog; the minimum below applies only under 500 ms and does not undo it.
        if (age > 1000)
            a = (100 - DelayPercent(age)) * a / 100;
        if (a < in.rangeMin[kApplication] && age < 500)
            a = in.rangeMin[kApplication];
        target[kApplication] = (uint32_t)a;
    }
    return ZET_BANDWIDTH_REALLOCATION_APPLY;
}

void ZetBandwidthReallocationCalculate(ZetClientMediaSession *session) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetBandwidthReallocationInputs in;
    ReadInputs(session, now, &in);
    ZetBandwidthReallocationPlan plan;
    switch (ZetBandwidthReallocationDivide(&in, &plan)) {
    case ZET_BANDWIDTH_REALLOCATION_NO_BANDWIDTH:
        ZET_LOG_INFO(gZetClientBwLogCategory, "No bandwidth is available for reallocation: max %u, remote %u, avail %u",
                     in.maxBandwidth, in.remoteLimit, in.availableBandwidth);
        return;
    case ZET_BANDWIDTH_REALLOCATION_NO_SOURCES:
        return;
    case ZET_BANDWIDTH_REALLOCATION_APPLY:
        break;
    }
    // Stored only when the split weighed the delay; otherwise the earlier value waits for the next
    // run that does.
    if (plan.storeApplicationDelay)
        session->reallocationState.store(plan.applicationDelay);
    ZetRateShaperGroup *group = &session->rateShaperGroup;
    if (plan.videoDelayThreshold != 0)
        ZetRateShaperUpdateDropThresholds(ZetRateShaperGroupGetShaper(group, kVideo), plan.videoDelayThreshold);

    uint32_t rtcp[ZET_BANDWIDTH_TYPES] = {};
    uint64_t ofConnection[ZET_CLIENT_MEDIA_TYPES] = {};
    uint64_t rtcpTotal = 0;
    for (uint32_t type = 0; type < ZET_BANDWIDTH_TYPES; ++type) {
        ZetMediaConnection *connection = BandwidthReallocationConnectionOf(session, type);
        if (connection == nullptr)
            continue;
        const uint32_t received = ZetRateShaperGroupGetTrackerRate(group, type, kReceivedTracker, now);
        rtcp[type] = ZetBandwidthReallocationRtcpShare(plan.alloc[type], received);
        // Types on one connection add up here, and each pass sets the sum so far, so the last one
        // leaves the full amount. Shares of 5,000 and 40,000 set first the floor of 10,000, then
        // 45,000.
        uint64_t &shared = ofConnection[session->connectionOfType[type]];
        shared += rtcp[type];
        rtcpTotal += rtcp[type];
        ZetRateShaperGroupSetTargetRate(group, type, plan.alloc[type]);
        ZetClientMediaSessionSetTargetEncodeBitRate(session, (ZetMediaType)type, plan.target[type]);
        ZetRtcpSessionSetSessionBandwidth(&connection->rtpSession.rtcp, std::max<uint64_t>(shared, kMinRtcpBandwidth));
    }
    // Claimed last, so runs that returned early do not use up the interval.
    if (ClaimStatistics(now))
        LogStatistics(session, now, in, plan, rtcp, rtcpTotal);
}

void ZetBandwidthReallocationResetStatisticsTime(void) { gLastStatistics.store(kNever); }
