// Decode limits, pixel-rate and bandwidth allocation over the selected
// windows, and the requests to the router. Work is computed under the
// resource lock into an outbox; the outbox's callbacks, router requests and
// updates run after the lock is let go, so no renderer lock is held while
// the application or the call is called.
#include "appframework/ZetAppRendererLimits.h"

#include <algorithm>
#include <cinttypes>

#include "Os/ZetLog.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRenderer.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetRemoteParticipant.h"

namespace {

// Ten times this value is kUnlimitedPixelRate. The limits turn bits into pixels at ten pixels per
// bit, so an unlimited average bandwidth gives exactly the unlimited pixel rate and
// BandwidthChangeL sees no change after a reset.
constexpr uint32_t kUnlimitedBandwidth = 100000000;  // bps
constexpr uint32_t kUnlimitedPixelRate = 1000000000; // pixels/s
// Floor for the decode limit. It equals one kConservativeUnit, so a limit cut down to nothing by
// audio or CPU still leaves room for one viewable participant.
constexpr uint32_t kMinimumDecode = 1048000;
// The two units give two participant counts for one limit. This smaller one is divided rounding
// up, kActualUnit is divided rounding down plus one. For 3,200,000 pixels/s that is 4 conservative
// and 3 actual.
constexpr uint32_t kConservativeUnit = 1048000;
constexpr uint32_t kActualUnit = 1310000;
// 1280 x 720 x 30. It just scales log text into 720p streams and has no part in the limits.
constexpr uint32_t k720p30 = 27648000;
constexpr uint32_t kNotHighEndPixelRate = 62208000; // 1920 x 1080 x 30
// Serves twice: as the starting floor for a slot's bandwidth, and as the move in average bandwidth
// that makes the periodic check resend all slots.
constexpr uint32_t kShowBandwidthStep = 50000;
constexpr ZetTime kAppRendererLimitsSecond = 1000000000;
constexpr ZetTime kAveragePeriod = kAppRendererLimitsSecond;
constexpr ZetTime kCpuPeriod = 5 * kAppRendererLimitsSecond;
// Bits that must be present when a slot is put back to the values last sent, so that the restored
// numbers count as set.
constexpr uint32_t kShowValueBits = ZET_SHOW_PARAMS_WINDOW_SIZE | ZET_SHOW_PARAMS_FRAMES_PER_SEC |
                                    ZET_SHOW_PARAMS_PIXEL_RATE | ZET_SHOW_PARAMS_BANDWIDTH;

struct Level {
    uint32_t width, height, fps;
};
// Levels in rising pixel rate, from 972,000 to 124,416,000 pixels/s. AllocateL starts each slot at
// level 0 and climbs to level 3, or to level 6 on a high-end system; an entry inserted here shifts
// those fixed indices.
constexpr Level kLadder[] = {{240, 135, 30},  {320, 180, 30},   {640, 360, 30},  {1280, 720, 30},
                             {1280, 720, 60}, {1920, 1080, 30}, {1920, 1080, 60}};
// Indexed by the reason code, which goes to the application as the same number: 0 user, 1 CPU, 2
// bandwidth.
const char *const kReasons[] = {"User", "CPU", "Bandwidth"};

// Subtraction that stops at zero. Audio can exceed a limit, and a wrapped result would look like a
// huge budget.
uint64_t Sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

// The values of a slot as sent.
ZetAppRendererSentShow ValuesOf(const ZetShowParams &s) {
    return ZetAppRendererSentShow{uint32_t(s.windowWidth), uint32_t(s.windowHeight), s.framesPerSec, s.pixelRate,
                                  s.bandwidth};
}
// A single zero among the five values makes a slot unfit to send. IsShowParamModifiedL then holds
// back the whole set, and TweakL skips its single send.
bool Valid(const ZetAppRendererSentShow &v) {
    return v.width != 0 && v.height != 0 && v.framesPerSec != 0 && v.pixelRate != 0 && v.bandwidth != 0;
}
bool Same(const ZetAppRendererSentShow &a, const ZetAppRendererSentShow &b) {
    return a.width == b.width && a.height == b.height && a.framesPerSec == b.framesPerSec &&
           a.pixelRate == b.pixelRate && a.bandwidth == b.bandwidth;
}
// Size and frame rate are compared as one product, so a change that keeps it, such as 640 x 360 at
// 30 to 640 x 180 at 60, does not count by itself. Pixel rate and bandwidth are judged separately.
bool AboveThreshold(const ZetAppRendererSentShow &a, const ZetAppRendererSentShow &b) {
    return ZetAppRendererAboveThreshold(uint64_t(a.width) * a.height * a.framesPerSec,
                                        uint64_t(b.width) * b.height * b.framesPerSec) ||
           ZetAppRendererAboveThreshold(a.pixelRate, b.pixelRate) ||
           ZetAppRendererAboveThreshold(a.bandwidth, b.bandwidth);
}

#define ZET_SHOW_FORMAT "%4u x %4u, %2u fps, %u pixel rate, %u bps"
// Expands its argument five times, in the order that ZET_SHOW_FORMAT expects. Pass a plain
// variable, and change both macros together.
#define ZET_SHOW_VALUES(v) (v).width, (v).height, (v).framesPerSec, (v).pixelRate, (v).bandwidth

// What runs once the resource lock is let go, in this order: limit callbacks,
// per-source requests, applying new limits, the router count, slot sends.
struct Outbox {
    struct Event {
        // 0 reports the participant limit, 1 the viewable limit.
        uint32_t kind;
        ZetAppRendererLimit limit;
    };
    struct SourceRequest {
        // AllocateL takes this reference and Flush gives it back. An outbox that holds requests
        // must therefore reach Flush; the early returns in the callers happen before a request is
        // queued.
        ZetRemoteSource source; // held
        bool show;
        ZetShowParams params;
    };
    struct Single {
        uint32_t position;
        ZetShowParams params;
    };
    Event events[4];
    uint32_t eventCount = 0;
    SourceRequest requests[ZET_APP_RENDERER_VIDEO_WINDOWS];
    uint32_t requestCount = 0;
    bool apply = false;
    uint32_t applyFlag = 0;
    uint32_t oldLimit = 0;
    // Zero is a real request for no selected participants, so "none" needs a negative value.
    int32_t numSelected = -1; // none
    Single singles[ZET_APP_RENDERER_SHOW_SLOTS];
    uint32_t singleCount = 0;
    bool sendAll = false;
    // A copy made under the lock, because the slots may be recalculated by another thread before
    // Flush gets to send them.
    ZetShowParams all[ZET_APP_RENDERER_SHOW_SLOTS];
    uint32_t allCount = 0;
};

// Takes selectionLock for the read, so it is called with that lock free.
ZetLocalParticipant *LocalOf(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->selectionLock);
    return r->localParticipant;
}

// ---- The default link: the call and the machine.

void DefaultSetNumSelected(ZetLocalParticipant *lp, uint32_t count, void *) {
    ZetLocalParticipantSetNumSelected(lp, count);
}
ZetBool DefaultSetShowParameters(ZetLocalParticipant *lp, const uint32_t *ids, const ZetShowParams *params,
                                 ZetSizeT count, ZetBool markOthersOff, void *) {
    return ZetLocalParticipantSetShowParameters(lp, ids, nullptr, ZET_TRUE, params, count, markOthersOff);
}
ZetBool DefaultShowSource(const ZetRemoteSource *source, const ZetShowParams *params, void *) {
    return ZetRemoteSourceShow(source, params);
}
ZetBool DefaultSelectSource(const ZetRemoteSource *source, void *) { return ZetRemoteSourceSelect(source); }
void DefaultSetMaxReceiveBandwidth(ZetLocalParticipant *lp, uint32_t bitRate, void *) {
    ZetLocalParticipantSetMaxReceiveBandwidth(lp, bitRate);
}
uint32_t DefaultGetMaxReceiveBandwidth(ZetLocalParticipant *lp, void *) {
    return ZetClientMediaSessionGetMaxReceiveBandwidth(&lp->mediaSession);
}
uint32_t DefaultGetAvailableReceiveBandwidth(ZetLocalParticipant *lp, void *) {
    return ZetClientMediaSessionGetAvailableReceiveBandwidth(&lp->mediaSession);
}
uint32_t DefaultGetAudioReceiveBitRate(ZetLocalParticipant *lp, void *) {
    return ZetClientMediaSessionGetReceiveBitRate(&lp->mediaSession, ZET_MEDIA_TYPE_AUDIO);
}
uint32_t DefaultGetRemoteParticipantCount(ZetLocalParticipant *lp, void *) {
    ZetVector_ZetRemoteParticipant list;
    ZetVector_ZetRemoteParticipantConstructDefault(&list, lp->allocator);
    ZetLocalParticipantGetRemoteParticipants(lp, &list);
    const uint32_t n = uint32_t(ZetVector_ZetRemoteParticipantSize(&list));
    // The count is read out first; the vector has to be destructed by hand.
    ZetVector_ZetRemoteParticipantDestruct(&list);
    return n;
}
void DefaultSampleCpu(ZetSystemTimes *sample, void *) { ZetSystemTimesUpdate(sample); }

// The entries are positional and must keep the order of the fields in ZetAppRendererLink. The
// closing null is the context handed to each function.
constexpr ZetAppRendererLink kDefaultLink = {DefaultSetNumSelected,
                                             DefaultSetShowParameters,
                                             DefaultShowSource,
                                             DefaultSelectSource,
                                             DefaultSetMaxReceiveBandwidth,
                                             DefaultGetMaxReceiveBandwidth,
                                             DefaultGetAvailableReceiveBandwidth,
                                             DefaultGetAudioReceiveBitRate,
                                             DefaultGetRemoteParticipantCount,
                                             DefaultSampleCpu,
                                             nullptr};

// The session reports "no estimate" as 0xFFFFFFFF and "no limit" as 0; both
// mean the unlimited receive bandwidth here.
uint32_t BoundedBandwidth(uint32_t bps) { return bps == 0 || bps > kUnlimitedBandwidth ? kUnlimitedBandwidth : bps; }

// Returns a copy, so the functions can be called with no lock held and a concurrent
// ZetAppRendererSetLink does not mix two links within one pass. It takes resources.lock; code that
// already holds the lock reads s.link directly.
ZetAppRendererLink LinkOf(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->resources.lock);
    return r->resources.link;
}

// ---- The window geometry that the allocation reads, taken before the resource lock.

struct StaticEntry {
    ZetRemoteSource source; // held
    // False when the source has no binding or its window index is out of range. AllocateL then
    // selects the source instead of showing it at a size.
    bool hasWindow;
    bool share;
    uint32_t width, height, scale;
};

// Snapshot passed from TakeGeometry to AllocateL. The arrays have meaning up to dynamicCount and
// staticCount; entries beyond those are not set. The destructor gives back the source references,
// so the snapshot must outlive the allocation that reads it.
struct Geometry {
    // Stays false without windows. AllocateL then turns the sources in statics off and uses no
    // slots.
    bool area = false;
    uint32_t dynamicCount = 0;
    uint32_t width[ZET_APP_RENDERER_SHOW_SLOTS];
    uint32_t height[ZET_APP_RENDERER_SHOW_SLOTS];
    uint32_t scale[ZET_APP_RENDERER_SHOW_SLOTS];
    uint32_t rank[ZET_APP_RENDERER_SHOW_SLOTS];
    StaticEntry statics[ZET_APP_RENDERER_VIDEO_WINDOWS];
    uint32_t staticCount = 0;

    ~Geometry() {
        for (uint32_t i = 0; i < staticCount; ++i)
            ZetElementTraits<ZetRemoteSource>::destroy(&statics[i].source);
    }
};

// A rectangle with its edges reversed counts as zero size rather than wrapping to a huge unsigned
// number.
void ClientSize(ZetWindow *w, uint32_t *width, uint32_t *height) {
    const ZetRect rect = ZetWindowGetClientRect(w);
    *width = uint32_t(std::max(0, rect.right - rect.left));
    *height = uint32_t(std::max(0, rect.bottom - rect.top));
}

// Runs before the resource lock is taken and uses groupLock, then sourceLock with the binding lock
// or layoutLock inside it. Calling it under the resource lock would add that lock to the order.
void TakeGeometry(ZetAppRenderer *r, Geometry *g) {
    if (!r->hasWindows)
        return;
    {
        ZetMutexGuard guard(&r->groupLock);
        uint32_t w, h;
        ClientSize(&r->mainWindow, &w, &h);
        // An empty main window means there is nothing to show in just one case, when the default
        // window group is applied. With another group applied its size is ignored.
        g->area = !(r->appliedWindowGroup == r->defaultWindowGroup && (w == 0 || h == 0));
    }
    ZetMutexGuard sources(&r->sourceLock);
    const uint32_t all = uint32_t(r->layoutSources.end - r->layoutSources.begin);
    // layoutSourceCount and the vector length can differ, so the smaller one bounds the walk.
    const uint32_t count = std::min(r->layoutSourceCount, all);
    for (uint32_t p = 0; p < count && p < r->overflowStart; ++p) {
        if (ZetAppRendererUsesDynamicIndex(r, p))
            continue;
        const ZetRemoteSource *source = &r->layoutSources.begin[p];
        StaticEntry &e = g->statics[g->staticCount++];
        // The array element has not been given a value yet, so the handle is made null before
        // something is assigned over it.
        e.source.impl = nullptr;
        ZetRemoteSourceHandleAssign(&e.source, source);
        e.share = ZetRemoteSourceIsApplication(source) != ZET_FALSE;
        e.hasWindow = false;
        e.width = e.height = 0;
        e.scale = 1;
        // The binding comes with a reference, given back below as soon as the index is copied. No
        // window call is made under the binding's lock.
        ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(source);
        if (b == nullptr)
            continue;
        uint32_t index;
        {
            ZetMutexGuard guard(&b->lock);
            index = b->staticWindowIndex;
        }
        ZetAppRendererSourceBindingRelease(b);
        // An index outside the window array means that no static window is assigned; the entry
        // then keeps zero size and hasWindow false.
        if (index < ZET_APP_RENDERER_VIDEO_WINDOWS) {
            e.hasWindow = true;
            ClientSize(&r->videoWindows[index], &e.width, &e.height);
            e.scale = ZetWindowGetPixelScale(&r->videoWindows[index]);
        }
    }
    ZetMutexGuard ranks(&r->layoutLock); // the layout engine writes them
    const uint32_t end = std::min(r->dynamicEnd, count);
    // The comparison keeps the unsigned difference from wrapping when the dynamic range starts
    // past the sources. With dynamicStart 2, dynamicEnd 6 and 5 sources, end is 5 and three slots
    // result.
    g->dynamicCount = std::min(end > r->dynamicStart ? end - r->dynamicStart : 0, ZET_APP_RENDERER_SHOW_SLOTS);
    for (uint32_t k = 0; k < g->dynamicCount; ++k) {
        // Slot k stands for window dynamicStart + k throughout the allocation.
        const uint32_t w = r->dynamicStart + k;
        ClientSize(&r->videoWindows[w], &g->width[k], &g->height[k]);
        g->scale[k] = ZetWindowGetPixelScale(&r->videoWindows[w]);
        g->rank[k] = r->windowRank[w];
    }
}

// ---- Limits, under the resource lock.

void AddEvent(ZetAppRenderer *r, Outbox *out, uint32_t kind, uint32_t limit, uint32_t reason) {
    // Without a callback nothing is queued. An event past the fourth is dropped; one pass of
    // UpdateDecodeLimitsL adds at most two.
    if (r->limitCallback == nullptr || out->eventCount >= 4)
        return;
    out->events[out->eventCount++] = Outbox::Event{kind, ZetAppRendererLimit{limit, reason}};
}

// Makes the participant limit the smaller of the viewable limit and maxParticipants; an unset
// viewable limit leaves the maximum. With viewable 3 and maximum 9 the limit is 3. Called with the
// resource lock held and selectionLock free, because it takes selectionLock itself, which fixes
// the order of the two.
void UpdateParticipantLimitL(ZetAppRenderer *r, Outbox *out) {
    ZetAppRendererResources &s = r->resources;
    ZetMutexGuard guard(&r->selectionLock);
    uint32_t limit, reason;
    if (s.viewableLimit >= 0 && s.viewableLimit < int64_t(r->maxParticipants)) {
        limit = uint32_t(s.viewableLimit);
        // The reason names the lowest of the three limits. When CPU and bandwidth tie below the
        // user limit, bandwidth is reported.
        if (s.cpuLimit < s.bandwidthLimit && s.cpuLimit < s.userLimit)
            reason = 1;
        else if (s.bandwidthLimit <= s.cpuLimit && s.bandwidthLimit < s.userLimit)
            reason = 2;
        else
            reason = 0;
    } else {
        limit = r->maxParticipants;
        reason = 0;
    }
    // An unchanged limit raises no event, so the application hears of real changes and not of
    // recalculations.
    if (limit == r->participantLimit) {
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "No change in max participant limit %u. (%s limit)", limit,
                     kReasons[reason]);
        return;
    }
    r->participantLimit = limit;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Current participant limit is set to %u. (%s limit)", limit,
                 kReasons[reason]);
    AddEvent(r, out, 0, limit, reason);
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Send update to application Limit = %u and reason = %u", limit, reason);
}

// Takes the audio share off the three limits, keeps the lowest as the decode limit and derives the
// viewable participant count from it. Returns true when the decode limit moved, even if the count
// stayed the same; callers that care about the count compare viewableLimit themselves.
bool UpdateDecodeLimitsL(ZetAppRenderer *r, Outbox *out) {
    ZetAppRendererResources &s = r->resources;
    // Audio bits are converted at the same ten pixels per bit as bandwidth. 50,000 bps of audio
    // takes 500,000 pixels/s off each limit.
    const uint64_t audio = uint64_t(s.audioReceiveBitrate) * 10;
    const uint64_t u = Sub0(s.userLimit, audio), k = Sub0(s.cpuLimit, audio), b = Sub0(s.bandwidthLimit, audio);
    uint64_t limit = u;
    uint32_t reason = 0;
    // Strict comparisons, so a tie keeps the earlier reason: user before CPU before bandwidth.
    if (k < limit) {
        limit = k;
        reason = 1;
    }
    if (b < limit) {
        limit = b;
        reason = 2;
    }
    limit = std::max<uint64_t>(limit, kMinimumDecode);
    // decodeLimit is -1 after a reset, which no computed limit equals, so the first pass after a
    // reset goes through.
    if (int64_t(limit) == s.decodeLimit) {
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "No change in max video decode limit = %u pix/sec. (%s limit)",
                     uint32_t(limit), kReasons[reason]);
        return false;
    }
    s.decodeLimit = int64_t(limit);
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Decode limit = %u pix/sec. (%s limit)", uint32_t(limit),
                 kReasons[reason]);
    // Rounded up: 2,500,000 pixels/s gives 3, where the line below gives 2.
    const uint64_t conservative = std::max<uint64_t>((limit + kConservativeUnit - 1) / kConservativeUnit, 1);
    const uint64_t actual = limit / kActualUnit + 1;
    // An unset limit counts as the largest.
    const uint64_t old = s.viewableLimit < 0 ? UINT64_MAX : uint64_t(s.viewableLimit);
    uint64_t viewable;
    // Growth while counts are small. With old = 2 and a limit of 3,200,000, conservative is 4 and
    // actual is 3, so the count goes to 4.
    if (old < conservative && old < 4 && actual < 4) {
        viewable = std::min<uint64_t>(conservative, 4);
        if (viewable < 4)
            ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                         "Increasing number of viewable participants to %u based conservative calculation. "
                         "Actual = %u",
                         uint32_t(viewable), uint32_t(actual));
        else
            ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                         "Increasing number of viewable participants to max (%u) based conservative calculation. "
                         "Actual = %u & Conservative = %u",
                         uint32_t(viewable), uint32_t(actual), Clamp32(conservative));
    } else if (actual < old && actual < 4) {
        // Shrinking to a small count also lands on the conservative figure: from old = 8 with a
        // limit of 2,500,000 it becomes 3, not 2. Both small cases agree on that figure, which
        // keeps the count from flipping between the two calculations.
        viewable = std::min<uint64_t>(conservative, 4);
        ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                     "Setting the number of viewable participants to %u using conservative calculation. "
                     "Actual = %u, Conservative = %u, & old = %u",
                     uint32_t(viewable), uint32_t(actual), Clamp32(conservative), Clamp32(old));
    } else {
        // Reached with an actual count of 4 or more, taken as it is up or down, or with a small
        // count that already equals old. 27,648,000 pixels/s gives 22.
        viewable = actual;
    }
    // True all the same: the decode limit has moved, and a caller with a false apply flag acts on
    // that alone.
    if (viewable == old) {
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "No change in max viewable participant limit = %u. (%s limit)",
                     uint32_t(viewable), kReasons[reason]);
        return true;
    }
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Decoding capacity is limited by %s to %u.%02u 720p@30 (%u pix/sec)",
                 kReasons[reason], uint32_t(limit / k720p30), uint32_t((limit % k720p30) * 100 / k720p30),
                 uint32_t(limit));
    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                 "Decoding capacity limits number of viewable participants to %u. Previous value is %u",
                 uint32_t(viewable), s.viewableLimit < 0 ? 0xFFFFFFFFu : uint32_t(s.viewableLimit));
    if (r->limitCallback != nullptr)
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Sending update to application - Limit = %u and reason = %u",
                     uint32_t(viewable), reason);
    AddEvent(r, out, 1, uint32_t(viewable), reason);
    // Must be stored before the next call, which reads viewableLimit to work out the participant
    // limit. The viewable event is queued ahead of the participant one.
    s.viewableLimit = int64_t(viewable);
    UpdateParticipantLimitL(r, out);
    return true;
}

uint32_t ParticipantLimitOf(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->selectionLock);
    return r->participantLimit;
}

// Decides whether new limits are applied; the outbox applies them.
bool DecodeLimitsAndApplyL(ZetAppRenderer *r, bool applyFlag, Outbox *out) {
    // Both old values have to be read before the update overwrites them.
    const int64_t viewableBefore = r->resources.viewableLimit;
    const uint32_t oldLimit = ParticipantLimitOf(r);
    const bool changed = UpdateDecodeLimitsL(r, out);
    // A set flag is the stricter case: it asks for the viewable count to have moved. With a clear
    // flag a change of the decode limit is enough.
    if (changed && (!applyFlag || r->resources.viewableLimit != viewableBefore)) {
        out->apply = true;
        out->applyFlag = applyFlag ? 1 : 0;
        out->oldLimit = oldLimit;
        return true;
    }
    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                 "New limits need not be applied. Max Participants old = %u, new = %u, Apply Flag = %u", oldLimit,
                 ParticipantLimitOf(r), applyFlag ? 1u : 0u);
    return false;
}

// Turns the average bandwidth into the bandwidth pixel limit and passes it on; 1,500,000 bps
// becomes 15,000,000 pixels/s. False means either that nothing changed or that the new limits need
// not be applied, and the periodic check then goes on to reallocate by itself.
bool BandwidthChangeL(ZetAppRenderer *r, bool audioChanged, Outbox *out) {
    ZetAppRendererResources &s = r->resources;
    const uint32_t now = Clamp32(uint64_t(s.avgReceiveBandwidth) * 10);
    // A change in audio matters even at the same bandwidth, because audio is subtracted from each
    // limit later.
    if (now == s.bandwidthLimit && !audioChanged)
        return false;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                 "Bandwidth decode limit new = %u PPS & old = %u PPS. BW for Audio = %u BPS.", now, s.bandwidthLimit,
                 s.audioReceiveBitrate);
    s.bandwidthLimit = now;
    return DecodeLimitsAndApplyL(r, true, out);
}

// ---- Allocation, under the resource lock.

uint64_t Cost(const ZetShowParams &p) {
    // Widened to 64 bits before multiplying, so large windows do not overflow the product.
    return uint64_t(uint32_t(p.windowWidth)) * uint32_t(p.windowHeight) * p.framesPerSec;
}

void SetSize(ZetShowParams *p, uint32_t width, uint32_t height, uint32_t fps) {
    p->presence |= ZET_SHOW_PARAMS_WINDOW_SIZE | ZET_SHOW_PARAMS_FRAMES_PER_SEC;
    p->windowWidth = int32_t(width);
    p->windowHeight = int32_t(height);
    p->framesPerSec = fps;
}

void LogSlots(ZetAppRenderer *r) {
    const ZetAppRendererResources &s = r->resources;
    for (uint32_t j = 0; j < s.slotsInUse; ++j)
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Participant %u: %4u x %4u, %2u fps", j,
                     uint32_t(s.slots[j].windowWidth), uint32_t(s.slots[j].windowHeight), s.slots[j].framesPerSec);
}

// One slot one frame-rate step; out null replays a step without sending it.
void TweakL(ZetAppRenderer *r, bool up, uint32_t utilization, Outbox *out) {
    ZetAppRendererResources &s = r->resources;
    // Thresholds double as target rates. Going up, the lowest one is tried over all slots first,
    // starting at slot 0, so no slot reaches 30 while another is below 15. From 30, 15, 7 the
    // steps are slot 2 to 15, then slot 1 to 30.
    static constexpr uint32_t kUp[] = {15, 30, 60};
    // Going down starts at the last slot and the highest threshold, so slot 0 keeps its rate
    // longest. Off high-end, 30, 30, 15 becomes 30, 15, 15, then 15, 15, 15, and then slot 2 drops
    // to 7.
    static constexpr uint32_t kDownHighEnd[] = {30, 15, 7};
    static constexpr uint32_t kDown[] = {15, 7};
    const uint32_t n = s.slotsInUse;
    int32_t changed = -1;
    uint32_t fps = 0;
    if (up) {
        // Off high-end the table stops at 30, so the step to 60 is out of reach.
        const uint32_t steps = s.highEnd ? 3 : 2;
        for (uint32_t t = 0; t < steps && changed < 0; ++t)
            for (uint32_t j = 0; j < n; ++j)
                if (s.slots[j].framesPerSec < kUp[t]) {
                    changed = int32_t(j);
                    fps = kUp[t];
                    break;
                }
    } else {
        const uint32_t *thresholds = s.highEnd ? kDownHighEnd : kDown;
        const uint32_t steps = s.highEnd ? 3 : 2;
        for (uint32_t t = 0; t < steps && changed < 0; ++t)
            for (uint32_t j = n; j-- > 0;)
                if (s.slots[j].framesPerSec > thresholds[t]) {
                    changed = int32_t(j);
                    fps = thresholds[t];
                    break;
                }
    }
    if (changed < 0) {
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "No need to update participants windows");
        return;
    }
    ZetShowParams &slot = s.slots[changed];
    slot.framesPerSec = fps;
    slot.presence |= ZET_SHOW_PARAMS_FRAMES_PER_SEC;
    // Net count of steps taken. AllocateL rebuilds the frame rates from scratch and replays this
    // many, which is how a step outlives the next allocation.
    s.cpuTweak += up ? 1 : -1;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                 "Current CPU usage = %u%%. Updating participant %d to %u fps:", utilization, changed, fps);
    LogSlots(r);
    if (out == nullptr)
        return;
    const ZetAppRendererSentShow values = ValuesOf(slot);
    // A slot with a zero value is never sent; one that is becomes what the router holds.
    if (!Valid(values) || out->singleCount >= ZET_APP_RENDERER_SHOW_SLOTS)
        return;
    // Recorded here because this send bypasses IsShowParamModifiedL, which would otherwise compare
    // later values with an outdated set.
    s.lastSent[changed] = values;
    out->singles[out->singleCount++] = Outbox::Single{uint32_t(changed), slot};
}

// Spends a pixel-rate budget over the slots in stages: a base size for each slot, then whole
// groups up the ladder, then the remainder to one group. Frame-rate caps and the replay of CPU
// steps follow. Sources with static windows get a request each but are not charged to the budget.
void AllocateL(ZetAppRenderer *r, const Geometry &g, Outbox *out) {
    ZetAppRendererResources &s = r->resources;
    const uint64_t audio = uint64_t(s.audioReceiveBitrate) * 10;
    // The bandwidth limit does not take part here; bandwidth is shared out afterwards by
    // CalcBandwidthL.
    uint64_t budget = Sub0(std::min(s.userLimit, s.cpuLimit), audio);
    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                 "Allocate resources to windows. User = %u, CPU = %u and Decoding limit = %u pixels/sec", s.userLimit,
                 s.cpuLimit, Clamp32(budget));
    for (uint32_t i = 0; i < g.staticCount && out->requestCount < ZET_APP_RENDERER_VIDEO_WINDOWS; ++i) {
        const StaticEntry &e = g.statics[i];
        const char *name = ZetRemoteParticipantGetName(ZetRemoteSourceGetParticipant(&e.source));
        Outbox::SourceRequest &q = out->requests[out->requestCount++];
        q.source.impl = nullptr;
        ZetRemoteSourceHandleAssign(&q.source, &e.source);
        q.params = ZetShowParams{};
        // No window, or no visible area, means a plain select in Flush instead of a show with a
        // size.
        if (!e.hasWindow || !g.area) {
            q.show = false;
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "%s off: %s", e.share ? "app" : "video", name);
            continue;
        }
        // Client size times pixel scale. A 400 x 300 window at scale 2 asks for 800 x 600; a share
        // asks for one and a half times that, 1200 x 900.
        uint64_t w = uint64_t(e.width) * e.scale, h = uint64_t(e.height) * e.scale;
        if (e.share) {
            w = w * 3 / 2;
            h = h * 3 / 2;
        }
        q.show = true;
        q.params.presence = ZET_SHOW_PARAMS_WINDOW_SIZE;
        q.params.windowWidth = int32_t(std::min<uint64_t>(w, INT32_MAX));
        q.params.windowHeight = int32_t(std::min<uint64_t>(h, INT32_MAX));
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "%s on: %s (%u x %u) Pixel Scale = %d", e.share ? "app" : "video",
                     name, uint32_t(q.params.windowWidth), uint32_t(q.params.windowHeight), int32_t(e.scale));
    }
    const uint32_t requested = g.area ? g.dynamicCount : 0;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Selected participants requested = %u; Decoding limit = %u pixels/sec",
                 requested, Clamp32(budget));
    // Set before the early return, so that with no visible area the later steps find zero slots. A
    // forced send then passes an empty list, which still marks the others off.
    s.slotsInUse = requested;
    if (requested == 0)
        return;

    uint32_t W[ZET_APP_RENDERER_SHOW_SLOTS], H[ZET_APP_RENDERER_SHOW_SLOTS];
    uint32_t groupFirst[ZET_APP_RENDERER_SHOW_SLOTS], groupSize[ZET_APP_RENDERER_SHOW_SLOTS];
    int32_t groupOf[ZET_APP_RENDERER_SHOW_SLOTS];
    uint32_t groups = 0;
    for (uint32_t k = 0; k < requested; ++k) {
        W[k] = Clamp32(uint64_t(g.width[k]) * g.scale[k]);
        H[k] = Clamp32(uint64_t(g.height[k]) * g.scale[k]);
        if (W[k] == 0 || H[k] == 0)
            ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "Invalid window size at index = %u, H = %u, W = %u", k, H[k],
                            W[k]);
        else
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "The window size at index = %u,  %u X %u Pixel Scale = %d", k,
                         W[k], H[k], int32_t(g.scale[k]));
        ZetShowParams &slot = s.slots[k];
        // Starts at 240 x 135 at 30 fps, cut down to the window if that is smaller. A zero window
        // leaves a zero size, which Valid later rejects.
        SetSize(&slot, std::min<uint32_t>(W[k], kLadder[0].width), std::min<uint32_t>(H[k], kLadder[0].height),
                kLadder[0].fps);
        const uint64_t cost = Cost(slot);
        // -1 leaves the slot out of the groups, and so out of the raises below.
        groupOf[k] = -1;
        // The slot keeps its base size even when it does not fit; it just joins no group. With a
        // budget of 2,000,000 and a cost of 972,000, two slots fit, the third sets the budget to
        // 0, and the slots after it fail the test too.
        if (cost < budget) {
            budget -= cost;
            // A group is a run of neighbouring slots of equal rank, compared through its first
            // member. Ranks 0, 1, 1, 1 give two groups of one and three slots.
            if (groups == 0 || g.rank[k] != g.rank[groupFirst[groups - 1]]) {
                groupFirst[groups] = k;
                groupSize[groups] = 0;
                ++groups;
            }
            groupOf[k] = int32_t(groups - 1);
            ++groupSize[groups - 1];
        } else {
            budget = 0;
            ZET_LOG_WARNING(gZetAppFrameworkLogCategory,
                            "Not enough decode rate to allocate to all windows - limiting window %u to %4u x %4u at "
                            "%u FPS.",
                            k, uint32_t(slot.windowWidth), uint32_t(slot.windowHeight), slot.framesPerSec);
        }
    }
    // Two groups mean the first window ranks apart from the rest, which makes CalcPixelRateL
    // weight its share.
    s.weightedFirst = groups >= 2 ? ZET_TRUE : ZET_FALSE;
    auto setGroup = [&](uint32_t group, uint32_t w, uint32_t h, uint32_t f) {
        for (uint32_t k = 0; k < requested; ++k)
            if (groupOf[k] == int32_t(group))
                SetSize(&s.slots[k], w, h, f);
    };

    const uint32_t lastLevel = s.highEnd ? 6 : 3;
    for (uint32_t level = 1; level <= lastLevel; ++level) {
        bool moved = false;
        for (uint32_t gi = 0; gi < groups; ++gi) {
            const uint32_t i = groupFirst[gi];
            const Level &l = kLadder[level];
            // The first member's window stands for the group, and setGroup gives its size to the
            // others as well.
            const uint32_t tw = std::min(l.width, W[i]), th = std::min(l.height, H[i]);
            const uint64_t target = uint64_t(tw) * th * l.fps, now = Cost(s.slots[i]);
            // The window is too small to gain from this level. The test also keeps the unsigned
            // subtraction below from wrapping.
            if (now >= target)
                continue;
            // A group moves as a whole or not at all. Three slots from 320 x 180 at 30 up from the
            // base level cost (1,728,000 - 972,000) x 3 = 2,268,000.
            const uint64_t delta = (target - now) * groupSize[gi];
            if (budget >= delta) {
                setGroup(gi, tw, th, l.fps);
                budget -= delta;
                moved = true;
            }
        }
        // The first level that moves no group ends the climb; what is left goes to the stage
        // below.
        if (!moved)
            break;
    }

    // The remainder goes to the first group with room to grow and to no other, hence the break at
    // the end.
    for (uint32_t gi = 0; gi < groups && budget > 0; ++gi) {
        const uint32_t i = groupFirst[gi];
        const uint64_t w = uint32_t(s.slots[i].windowWidth), h = uint32_t(s.slots[i].windowHeight);
        const uint64_t f = s.slots[i].framesPerSec;
        // These values are divisors further down, so a zero size must be skipped.
        if (w == 0 || h == 0 || f == 0) {
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Group %u: %4u x %4u, %2u fps", gi, uint32_t(w), uint32_t(h),
                         uint32_t(f));
            continue;
        }
        if (w >= W[i] && h >= H[i] && f >= 60)
            continue;
        const uint64_t b = budget / groupSize[gi];
        // Width grows first, then height, then frame rate. For 320 x 180 at 30 in a 400 x 200
        // window with b = 1,000,000, the width would be 505 and stops at 400, leaving 568,000. The
        // height would be 227 and stops at 200, leaving 328,000, which buys 4 more frames: 400 x
        // 200 at 34.
        uint64_t nw = w + b / (h * f), nh = h, nf = f;
        if (nw > W[i]) {
            nw = W[i];
            const uint64_t b2 = Sub0(b, f * (W[i] - w) * h);
            nh = h + b2 / (uint64_t(W[i]) * f);
            if (nh > H[i]) {
                nh = H[i];
                nf = std::min<uint64_t>(f + Sub0(b2, (H[i] - h) * f * W[i]) / (uint64_t(W[i]) * H[i]), 60);
            }
        }
        setGroup(gi, uint32_t(nw), uint32_t(nh), uint32_t(nf));
        break;
    }

    if (!s.highEnd) {
        const uint64_t viewable = s.viewableLimit < 0 ? UINT64_MAX : uint64_t(s.viewableLimit);
        // One slot may run at 30 fps, or two if the viewable limit exceeds the slots by at least
        // five; the rest are held to 15. With 4 slots, a viewable limit of 8 gives one and 9 gives
        // two. An unset limit gives two.
        const uint32_t d = viewable < uint64_t(requested) + 5 ? 1 : 2;
        for (uint32_t k = 0; k < requested; ++k)
            s.slots[k].framesPerSec = std::min(s.slots[k].framesPerSec, k < d ? 30u : 15u);
    }

    if (s.cpuTweak != 0) {
        const int32_t steps = s.cpuTweak;
        // Zeroed first because TweakL counts the steps it takes. Steps that find nothing to change
        // are not counted, so the tally shrinks to what the new allocation could absorb.
        s.cpuTweak = 0;
        for (int32_t i = 0; i < (steps > 0 ? steps : -steps); ++i)
            TweakL(r, steps > 0, 0, nullptr);
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "CPU-based adjustment = %+d", s.cpuTweak);
    }
}

// Shares the CPU limit over the slots in use. It reads slotsInUse, weightedFirst and the window
// sizes, so it must follow AllocateL.
void CalcPixelRateL(ZetAppRenderer *r) {
    ZetAppRendererResources &s = r->resources;
    const uint32_t count = s.slotsInUse;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Allocate pixel rate %u pixels/sec for %u windows. CPU = %u pixels/sec",
                 s.cpuLimit, count, s.cpuLimit);
    if (count == 0)
        return;
    uint32_t first, others;
    // The rate is still capped below when the system is not high-end.
    if (s.unlimited) {
        first = others = 0xFFFFFFFFu;
    } else if (!s.weightedFirst || count == 1) {
        first = others = s.cpuLimit / count;
    } else {
        // Reading slot 1 is sound here, since a count of 1 has taken the equal split above.
        const uint64_t a0 = uint64_t(uint32_t(s.slots[0].windowWidth)) * uint32_t(s.slots[0].windowHeight);
        const uint64_t a1 = uint64_t(uint32_t(s.slots[1].windowWidth)) * uint32_t(s.slots[1].windowHeight);
        // A zero area would divide by zero or make the ratio meaningless, so the split falls back
        // to equal parts.
        if (a0 == 0 || a1 == 0) {
            first = others = s.cpuLimit / count;
            ZET_LOG_WARNING(gZetAppFrameworkLogCategory,
                            a0 == 0 ? "Invalid window size at index 0 %u x %u - setting equal pixelrate %u"
                                    : "Invalid window size at index 1 %u x %u - setting equal pixelrate %u",
                            uint32_t(s.slots[a0 == 0 ? 0 : 1].windowWidth),
                            uint32_t(s.slots[a0 == 0 ? 0 : 1].windowHeight), first);
        } else {
            // At least 1: a smaller first window must not get a zero rate, which blocks every send.
            const uint64_t ratio = std::clamp<uint64_t>(a0 / a1, 1, 4);
            // Slot 0 gets ratio shares, the others one each. With 1280 x 720 against 320 x 180 the
            // ratio of 16 is cut to 4; over 4 slots that makes 7 shares, so 70,000,000 splits into
            // 40,000,000 and three times 10,000,000.
            const uint64_t shares = ratio + count - 1;
            first = Clamp32(ratio * s.cpuLimit / shares);
            others = Clamp32(s.cpuLimit / shares);
        }
    }
    for (uint32_t j = 0; j < count; ++j) {
        uint32_t rate = j == 0 ? first : others;
        if (!s.highEnd)
            rate = std::min(rate, kNotHighEndPixelRate);
        s.slots[j].pixelRate = rate;
        s.slots[j].presence |= ZET_SHOW_PARAMS_PIXEL_RATE;
    }
}

// Shares the lower of user and average bandwidth, less audio, in proportion to pixel rate, so
// CalcPixelRateL has to run first. The total is summed in 64 bits because unlimited rates add up
// past 32.
void CalcBandwidthL(ZetAppRenderer *r) {
    ZetAppRendererResources &s = r->resources;
    const uint32_t cap = std::min(s.userReceiveBandwidth, s.avgReceiveBandwidth);
    const uint32_t count = s.slotsInUse;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                 "Allocate bandwidth %u bps less %u audio for %u windows. User = %u bps Avg Bw = %u bps", cap,
                 s.audioReceiveBitrate, count, s.userReceiveBandwidth, s.avgReceiveBandwidth);
    uint64_t total = 0;
    for (uint32_t j = 0; j < count; ++j)
        total += s.slots[j].pixelRate;
    for (uint32_t j = 0; j < count; ++j) {
        uint32_t bw = 0;
        // Adding half the total rounds to nearest. With a cap of 2,100,000, audio at 100,000 and
        // rates of 40, 10, 10 and 10 million, the slots get 1,142,857 and three times 285,714.
        if (total != 0 && s.audioReceiveBitrate < cap)
            bw = Clamp32(((uint64_t(cap) - s.audioReceiveBitrate) * s.slots[j].pixelRate + total / 2) / total);
        // The floor is applied per slot, so the sum may exceed the cap. When audio uses up the
        // cap, the floor is all that a slot gets.
        s.slots[j].bandwidth = std::max(bw, s.minimumShowBandwidth);
        s.slots[j].presence |= ZET_SHOW_PARAMS_BANDWIDTH;
    }
}

void TradeoffL(ZetAppRenderer *r) {
    ZetAppRendererResources &s = r->resources;
    for (uint32_t j = 0; j < s.slotsInUse; ++j) {
        if (s.temporalPreferred) {
            // The set bit with value 0 expresses the temporal preference. Otherwise the bit is
            // cleared, since the slots persist between allocations and would carry an old one
            // along.
            s.slots[j].presence |= ZET_SHOW_PARAMS_TEMPORAL_SPATIAL_TRADEOFF;
            s.slots[j].temporalSpatialTradeoff = 0;
        } else {
            s.slots[j].presence &= ~uint32_t(ZET_SHOW_PARAMS_TEMPORAL_SPATIAL_TRADEOFF);
        }
    }
}

// Decides whether the slots go to the router and updates the record of what was sent. The first
// pass records the slots, a forced pass asks for a send even if nothing differs, and an unforced
// pass looks for a large enough change. In that last case it may also rewrite slots, so call it
// before copying them for a send.
bool IsShowParamModifiedL(ZetAppRenderer *r, uint32_t count, bool forced) {
    ZetAppRendererResources &s = r->resources;
    bool result = false, invalid = false;
    // The count can come straight from the caller of the public entry point, so it is held to the
    // array size.
    count = std::min(count, ZET_APP_RENDERER_SHOW_SLOTS);
    if (!s.showSent && count > 0) {
        s.showSent = ZET_TRUE;
        for (uint32_t j = 0; j < count; ++j) {
            const ZetAppRendererSentShow v = ValuesOf(s.slots[j]);
            s.lastSent[j] = v;
            if (Valid(v)) {
                ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Participant %u show paramaters set to: " ZET_SHOW_FORMAT, j,
                             ZET_SHOW_VALUES(v));
            } else {
                ZET_LOG_WARNING(gZetAppFrameworkLogCategory,
                                "Participant %u has invalid show paramaters: " ZET_SHOW_FORMAT, j, ZET_SHOW_VALUES(v));
                invalid = true;
            }
        }
        // An unforced first pass has nothing to compare with; firstSendPending below is what makes
        // it send.
        result = forced;
        s.lastSendBandwidth = s.avgReceiveBandwidth;
    } else if (forced) {
        for (uint32_t j = 0; j < count; ++j) {
            const ZetAppRendererSentShow v = ValuesOf(s.slots[j]), old = s.lastSent[j];
            // This affects the log text alone: a forced pass still resends unchanged slots.
            if (Same(v, old)) {
                ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                             "Participant %u show paramaters remain unchanged: " ZET_SHOW_FORMAT, j,
                             ZET_SHOW_VALUES(v));
            } else if (Valid(v)) {
                s.lastSent[j] = v;
                ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                             "Participant %u: " ZET_SHOW_FORMAT " is modified to " ZET_SHOW_FORMAT, j,
                             ZET_SHOW_VALUES(old), ZET_SHOW_VALUES(v));
            } else {
                // lastSent keeps the older values, so later comparisons run against a usable set.
                invalid = true;
                ZET_LOG_WARNING(gZetAppFrameworkLogCategory,
                                "Participant %u: %4u x %4u, %2u fps, %u pixel rate %u bps is retained as new "
                                "" ZET_SHOW_FORMAT " is invalid",
                                j, ZET_SHOW_VALUES(old), ZET_SHOW_VALUES(v));
            }
        }
        s.lastSendBandwidth = s.avgReceiveBandwidth;
        result = true;
    } else {
        const uint32_t avg = s.avgReceiveBandwidth, last = s.lastSendBandwidth;
        // Taken as an absolute distance, since unsigned values would wrap on a falling average.
        // From 1,000,000 to 1,060,000 the move is 60,000, which resends all slots regardless of
        // their own changes.
        const uint32_t moved = avg > last ? avg - last : last - avg;
        const bool all = moved >= kShowBandwidthStep;
        if (all) {
            ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                         "Show param will be sent to router due to change in average recv bw. Previous = %u and new = "
                         "%u",
                         last, avg);
            s.lastSendBandwidth = avg;
            result = true;
        }
        for (uint32_t j = 0; j < count; ++j) {
            ZetShowParams &slot = s.slots[j];
            const ZetAppRendererSentShow v = ValuesOf(slot), old = s.lastSent[j];
            if (!Valid(v)) {
                invalid = true;
                ZET_LOG_WARNING(gZetAppFrameworkLogCategory,
                                "Participant %u show param: old is (" ZET_SHOW_FORMAT
                                ") retained as new (" ZET_SHOW_FORMAT ") is invalid",
                                j, ZET_SHOW_VALUES(old), ZET_SHOW_VALUES(v));
            } else if (all) {
                s.lastSent[j] = v;
                ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                             "Participant %u show param: old is (" ZET_SHOW_FORMAT ") and new is(" ZET_SHOW_FORMAT ")",
                             j, ZET_SHOW_VALUES(old), ZET_SHOW_VALUES(v));
            } else if (AboveThreshold(v, old)) {
                s.lastSent[j] = v;
                // Restarts the bandwidth comparison from this send, so the same drift does not
                // trigger a second one.
                s.lastSendBandwidth = avg;
                result = true;
                ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                             "Participant %u show param change is above threshold: " ZET_SHOW_FORMAT
                             " is modified to " ZET_SHOW_FORMAT,
                             j, ZET_SHOW_VALUES(old), ZET_SHOW_VALUES(v));
            } else {
                // The router keeps receiving what it has.
                slot.presence |= kShowValueBits;
                slot.windowWidth = int32_t(old.width);
                slot.windowHeight = int32_t(old.height);
                slot.framesPerSec = old.framesPerSec;
                slot.pixelRate = old.pixelRate;
                slot.bandwidth = old.bandwidth;
                ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                             "Participant %u show params are below threshold and kept unchanged: " ZET_SHOW_FORMAT, j,
                             ZET_SHOW_VALUES(old));
            }
        }
    }
    // Set by a reset or a new trade-off preference, neither of which has to show up in the
    // compared values. It is used up by one pass.
    if (s.firstSendPending) {
        s.firstSendPending = ZET_FALSE;
        result = true;
    }
    if (invalid) {
        ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "Invalid show param found. Show will not be sent to router.");
        // One invalid slot holds back the whole set, because the slots are sent as one list.
        return false;
    }
    return result;
}

void QueueSendAll(ZetAppRenderer *r, Outbox *out) {
    const ZetAppRendererResources &s = r->resources;
    out->sendAll = true;
    out->allCount = s.slotsInUse;
    std::copy(s.slots, s.slots + s.slotsInUse, out->all);
}

// Allocation through the trade-off bit.
void AllocateAllL(ZetAppRenderer *r, const Geometry &g, Outbox *out) {
    // The order matters: sizes and grouping feed the pixel rates, and the pixel rates are the
    // weights for bandwidth.
    AllocateL(r, g, out);
    CalcPixelRateL(r);
    CalcBandwidthL(r);
    TradeoffL(r);
}

// Must be called with the resource lock free, since LinkOf, the requests and the update take locks
// of their own. It also gives back the source references held by the requests.
void Flush(ZetAppRenderer *r, Outbox *out) {
    const ZetAppRendererLink link = LinkOf(r);
    for (uint32_t i = 0; i < out->eventCount; ++i)
        if (r->limitCallback != nullptr)
            r->limitCallback(r, out->events[i].kind, out->events[i].limit, r->userData);
    for (uint32_t i = 0; i < out->requestCount; ++i) {
        Outbox::SourceRequest &q = out->requests[i];
        if (q.show)
            link.showSource(&q.source, &q.params, link.context);
        else
            link.selectSource(&q.source, link.context);
        ZetElementTraits<ZetRemoteSource>::destroy(&q.source);
    }
    // Read after the callbacks, so a local participant changed by the application is picked up
    // here.
    ZetLocalParticipant *lp = LocalOf(r);
    if (out->apply) {
        uint32_t before;
        {
            ZetMutexGuard guard(&r->sourceLock);
            // The selection request below can bring a new source list. The count is compared
            // across the call to tell whether it did.
            before = r->layoutSourceCount;
        }
        if (lp != nullptr) {
            uint32_t limit, pinned;
            {
                ZetMutexGuard guard(&r->selectionLock);
                limit = r->participantLimit;
                pinned = r->pinnedCount;
            }
            // Pinned participants use up part of the limit: limit 3 with 1 pinned requests 2. A
            // negative result becomes 0 in the callee.
            ZetAppRendererRequestSelected_(r, lp, int32_t(limit) - int32_t(pinned));
        }
        uint32_t after, docked;
        {
            ZetMutexGuard guard(&r->sourceLock);
            after = r->layoutSourceCount;
            docked = r->shareCount;
        }
        // An equal count means the request itself did not alter the layout sources, so an update
        // is asked for here to bring the windows in line with the new limits.
        if (before == after) {
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Old docked = %u and layout sources = %u", docked, after);
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Calling Renderer update");
            ZetAppRendererUpdate(r, ZET_APP_RENDERER_UPDATE_REQUEST);
        }
        ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                     "New limits are applied. Max Participants old = %u, new = %u, Apply Flag = %u", out->oldLimit,
                     ParticipantLimitOf(r), out->applyFlag);
    }
    // Comes before the null check because ZetAppRendererRequestSelected_ accepts a null
    // participant and just logs.
    if (out->numSelected >= 0)
        ZetAppRendererRequestSelected_(r, lp, out->numSelected);
    if (lp == nullptr)
        return;
    // Single slots go out by position and leave the others alone. The full set follows, so its
    // values are the ones that remain when both are queued.
    for (uint32_t i = 0; i < out->singleCount; ++i)
        link.setShowParameters(lp, &out->singles[i].position, &out->singles[i].params, 1, ZET_FALSE, link.context);
    if (out->sendAll)
        link.setShowParameters(lp, nullptr, out->all, out->allCount, ZET_TRUE, link.context);
}

// Most frames find nothing due: no lock for them.
bool CheckDue(const ZetAppRendererResources &s, ZetTime now) {
    // Reads the two atomic times without the lock. A stale value at worst costs one needless or
    // one postponed check, because ZetAppRendererCheckResources tests the times again under the
    // lock.
    return now - s.lastAverageTime.load(std::memory_order_relaxed) > kAveragePeriod ||
           now - s.lastCpuCheckTime.load(std::memory_order_relaxed) > kCpuPeriod;
}

void OnCheckTimer(ZetTimer *, void *data) { ZetAppRendererCheckResources(static_cast<ZetAppRenderer *>(data)); }

// Returns the measured and derived state to its start. cpuLimit, highEnd, minimumShowBandwidth,
// the slots, the link and the check times are left as they are; the application's own receive
// bandwidth does go back to unlimited.
void ResetFieldsL(ZetAppRendererResources &s) {
    s.avgReceiveBandwidth = s.userReceiveBandwidth = s.lastSendBandwidth = kUnlimitedBandwidth;
    s.bandwidthLimit = s.userLimit = kUnlimitedPixelRate;
    s.audioReceiveBitrate = 0;
    s.averaged = s.showSent = ZET_FALSE;
    for (ZetAppRendererSentShow &v : s.lastSent)
        v = ZetAppRendererSentShow{};
    // Negative means unset: the next calculation then differs from it, and comparisons treat the
    // viewable limit as the largest.
    s.decodeLimit = s.viewableLimit = -1;
    s.cpuTweak = 0;
    s.firstSendPending = ZET_TRUE;
    s.temporalPreferred = s.weightedFirst = s.unlimited = ZET_FALSE;
}

} // namespace

// ---- Construction.

void ZetAppRendererResourcesConstruct_(ZetAppRenderer *r, uint32_t cpuLimit) {
    ZetAppRendererResources &s = r->resources;
    ZetMutexConstruct(&s.lock);
    ResetFieldsL(s);
    // Zero makes both checks due as soon as the clock has passed their periods.
    s.lastCpuCheckTime.store(0);
    s.lastAverageTime.store(0);
    ZetSystemTimesConstruct(&s.cpuSample);
    s.cpuSample = ZetSystemTimes{};
    s.lowCpuCount = 0;
    s.cpuLimit = cpuLimit;
    s.minimumShowBandwidth = kShowBandwidthStep;
    s.highEnd = ZET_FALSE;
    for (uint32_t j = 0; j < ZET_APP_RENDERER_SHOW_SLOTS; ++j) {
        s.slots[j] = ZetShowParams{};
        s.slots[j].presence = ZET_SHOW_PARAMS_PREFERENCE;
        // Slot 0 gets the highest number and the last slot 0. Set once here; the allocation steps
        // add further presence bits without touching this one.
        s.slots[j].preference = ZET_APP_RENDERER_SHOW_SLOTS - 1 - j;
    }
    s.slotsInUse = 0;
    s.link = kDefaultLink;
    s.checkTimerSet = ZET_FALSE;
}

void ZetAppRendererResourcesDestruct_(ZetAppRenderer *r) {
    // The timer goes first, because a check still running uses the lock and the CPU sample
    // destroyed below.
    ZetAppRendererResourcesDetach_(r);
    ZetSystemTimesDestruct(&r->resources.cpuSample);
    ZetMutexDestruct(&r->resources.lock);
}

// Sets the CPU limit from the monitor as a percentage of the maximum decode rate: a share of 50
// and 200,000,000 pixels/s give 100,000,000. Dividing by 100 before multiplying drops a remainder
// below 100 pixels/s.
void ZetAppRendererResourcesStart_(ZetAppRenderer *r, const ZetResourceMonitor *monitor) {
    {
        ZetMutexGuard guard(&r->resources.lock);
        // Without a monitor the CPU does not bind.
        r->resources.cpuLimit =
            monitor != nullptr
                ? Clamp32(uint64_t(monitor->decodeCpuShare) * (ZetResourceMonitorGetMaxDecodePixelRate(monitor) / 100))
                : 0xFFFFFFFFu;
    }
    // Called after the scope above has closed, since it takes the resource lock itself.
    ZetAppRendererUpdateDecodeLimits(r);
    const uint32_t cpu = r->resources.cpuLimit;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                 "CPU based maximum video decoding is limited to %u.%02u 720p@30 (%u pix/sec)", cpu / k720p30,
                 uint32_t(uint64_t(cpu % k720p30) * 100 / k720p30), cpu);
}

// The link is copied, so the caller's structure need not stay around, though its context must
// remain usable. Null brings back the default link. A pass that already holds a copy finishes with
// the old one.
void ZetAppRendererSetLink(ZetAppRenderer *r, const ZetAppRendererLink *link) {
    ZetMutexGuard guard(&r->resources.lock);
    r->resources.link = link != nullptr ? *link : kDefaultLink;
}

void ZetAppRendererResourcesAttach_(ZetAppRenderer *r, ZetTimerManager *timers) {
    if (timers == nullptr)
        return;
    ZetAppRendererResources &s = r->resources;
    ZetMutexGuard guard(&s.lock);
    // A second attach is ignored, so the timer is constructed once until a detach clears the flag.
    if (s.checkTimerSet)
        return;
    ZetTimerConstruct(&s.checkTimer, OnCheckTimer, r, timers);
    s.checkTimerSet = ZET_TRUE;
}

void ZetAppRendererResourcesDetach_(ZetAppRenderer *r) {
    ZetAppRendererResources &s = r->resources;
    {
        ZetMutexGuard guard(&s.lock);
        // Makes a repeated detach harmless, for instance an explicit one followed by the one in
        // destruction.
        if (!s.checkTimerSet)
            return;
        s.checkTimerSet = ZET_FALSE;
    }
    // Outside the lock: the check the destruct may wait for takes it. No frame
    // starts the timer any more once the flag is down.
    ZetTimerDestruct(&s.checkTimer);
}

// Called often, so it leaves without locking when nothing is due. Otherwise it hands the work to
// the timer instead of doing it on the calling thread.
void ZetAppRendererCheckResourcesSoon_(ZetAppRenderer *r) {
    ZetAppRendererResources &s = r->resources;
    if (!CheckDue(s, ZetTimeGetCurrentMonotonicTime()))
        return;
    ZetMutexGuard guard(&s.lock);
    // A pending timer is left alone; restarting it from each frame could keep pushing the check
    // back.
    if (s.checkTimerSet && !ZetTimerPending(&s.checkTimer))
        ZetTimerStart(&s.checkTimer, 1);
}

// Takes a new baseline sample, so the next utilization figure covers just the time after this call
// and comes a full period later.
void ZetAppRendererRestartCpuMeasure_(ZetAppRenderer *r) {
    ZetAppRendererResources &s = r->resources;
    ZetMutexGuard guard(&s.lock);
    s.link.sampleCpu(&s.cpuSample, s.link.context);
    s.lastCpuCheckTime.store(ZetTimeGetCurrentMonotonicTime());
}

// A negative count becomes 0. LinkOf takes the resource lock, so the caller must not hold it. With
// a null renderer the default link is used.
void ZetAppRendererRequestSelected_(ZetAppRenderer *r, ZetLocalParticipant *lp, int32_t n) {
    n = std::max(0, n);
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Requesting selected N = %d to NorvuRouter", n);
    if (lp == nullptr)
        return;
    const ZetAppRendererLink link = r != nullptr ? LinkOf(r) : kDefaultLink;
    link.setNumSelected(lp, uint32_t(n), link.context);
}

// ---- Entry points.

void ZetAppRendererSetMaxParticipants(ZetAppRenderer *r, uint32_t n) {
    if (r == nullptr)
        return;
    n = std::min(n, ZET_APP_RENDERER_MAX_SELECTED);
    Outbox out;
    {
        ZetMutexGuard resources(&r->resources.lock);
        {
            ZetMutexGuard guard(&r->selectionLock);
            if (n == r->maxParticipants)
                return;
            // The scope ends before the next call because UpdateParticipantLimitL takes
            // selectionLock again.
            r->maxParticipants = n;
        }
        UpdateParticipantLimitL(r, &out);
    }
    Flush(r, &out);
    ZetLocalParticipant *lp = LocalOf(r);
    if (lp == nullptr)
        return;
    uint32_t limit, pinned;
    {
        ZetMutexGuard guard(&r->selectionLock);
        limit = r->participantLimit;
        pinned = r->pinnedCount;
    }
    // Sent even when the effective limit stayed the same: with a viewable limit of 3, raising the
    // maximum from 9 to 12 still requests 3 less the pinned ones.
    ZetAppRendererRequestSelected_(r, lp, int32_t(limit) - int32_t(pinned));
}

void ZetAppRendererResetReceiveBandwidth(ZetAppRenderer *r, uint32_t bitRate) {
    const ZetAppRendererLink link = LinkOf(r);
    if (ZetLocalParticipant *lp = LocalOf(r))
        link.setMaxReceiveBandwidth(lp, bitRate, link.context);
    Outbox out;
    {
        ZetAppRendererResources &s = r->resources;
        ZetMutexGuard guard(&s.lock);
        // The session has been told by now, so an unchanged rate merely spares the recalculation.
        if (bitRate == s.userReceiveBandwidth)
            return;
        s.userReceiveBandwidth = bitRate;
        // 2,000,000 bps becomes a user limit of 20,000,000 pixels/s, on the same scale as the
        // bandwidth limit.
        const uint32_t pixels = Clamp32(uint64_t(bitRate) * 10);
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "User pixel rate is changed in user bandwidth callback to %u from %u",
                     pixels, s.userLimit);
        s.userLimit = pixels;
        DecodeLimitsAndApplyL(r, true, &out);
    }
    Flush(r, &out);
}

void ZetAppRendererSetHighEndSystem(ZetAppRenderer *r, ZetBool on) {
    Outbox out;
    {
        ZetAppRendererResources &s = r->resources;
        ZetMutexGuard guard(&s.lock);
        s.highEnd = on;
        // Limits are recalculated here if the average has moved since the last pass. The flag
        // itself shows its effect in the next allocation.
        BandwidthChangeL(r, false, &out);
    }
    Flush(r, &out);
}

// Takes effect at the next pixel-rate calculation; ResetFieldsL clears it again.
void ZetAppRendererSetReceiveUnlimited(ZetAppRenderer *r, ZetBool on) {
    ZetMutexGuard guard(&r->resources.lock);
    r->resources.unlimited = on;
}

void ZetAppRendererSetTemporalSpatialPreference(ZetAppRenderer *r, ZetBool temporal) {
    ZetAppRendererResources &s = r->resources;
    ZetMutexGuard guard(&s.lock);
    // Compared as truth values, so two different non-zero arguments count as the same preference.
    if ((s.temporalPreferred != ZET_FALSE) == (temporal != ZET_FALSE))
        return;
    s.temporalPreferred = temporal ? ZET_TRUE : ZET_FALSE;
    // The trade-off is not among the compared values, so without this flag the periodic check
    // could find nothing changed and leave the new preference unsent.
    s.firstSendPending = ZET_TRUE;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                 temporal ? "Configured for temporal preferred scalling" : "Configured for spatial preferred scalling");
}

// Applies from the next bandwidth calculation and survives a reset. A value of 0 removes the
// floor, and a slot left without bandwidth then blocks the send.
void ZetAppRendererSetMinimumRemoteSourceBw(ZetAppRenderer *r, uint32_t bitRate) {
    ZetMutexGuard guard(&r->resources.lock);
    r->resources.minimumShowBandwidth = bitRate;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Minimum Show BW set to %d bps", int32_t(bitRate));
}

// ---- Limits.

ZetBool ZetAppRendererUpdateDecodeLimits(ZetAppRenderer *r) {
    Outbox out;
    bool changed;
    {
        ZetMutexGuard guard(&r->resources.lock);
        changed = UpdateDecodeLimitsL(r, &out);
    }
    Flush(r, &out);
    // Tells whether the decode limit moved. The application is informed, but no new selection is
    // requested, because apply stays false on this path.
    return changed ? ZET_TRUE : ZET_FALSE;
}

void ZetAppRendererUpdateParticipantLimit(ZetAppRenderer *r) {
    Outbox out;
    {
        ZetMutexGuard guard(&r->resources.lock);
        UpdateParticipantLimitL(r, &out);
    }
    Flush(r, &out);
}

// Returns whether the new limits were applied, which is narrower than whether they changed: with
// the flag set, a moved decode limit and the same viewable count give false.
ZetBool ZetAppRendererUpdateDecodeLimitsAndApply(ZetAppRenderer *r, ZetBool applyFlag) {
    Outbox out;
    bool applied;
    {
        ZetMutexGuard guard(&r->resources.lock);
        applied = DecodeLimitsAndApplyL(r, applyFlag != ZET_FALSE, &out);
    }
    Flush(r, &out);
    return applied ? ZET_TRUE : ZET_FALSE;
}

// Repeats the viewable limit to the application without changing state. Nothing is reported while
// the limit is unset or does not bind below the maximum.
void ZetAppRendererReportDecodeLimit(ZetAppRenderer *r) {
    if (r == nullptr || r->limitCallback == nullptr)
        return;
    Outbox out;
    {
        ZetAppRendererResources &s = r->resources;
        ZetMutexGuard guard(&s.lock);
        uint32_t max;
        {
            ZetMutexGuard selection(&r->selectionLock);
            max = r->maxParticipants;
        }
        if (s.viewableLimit < 0 || s.viewableLimit >= int64_t(max))
            return;
        // Bandwidth is named when it is strictly below both others, CPU when strictly below the
        // user limit, and the user limit otherwise, ties included.
        const uint32_t reason = s.bandwidthLimit < std::min(s.userLimit, s.cpuLimit) ? 2
                                : s.cpuLimit < s.userLimit                           ? 1
                                                                                     : 0;
        AddEvent(r, &out, 1, uint32_t(s.viewableLimit), reason);
        ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                     "Sending update to application - User Limit = %u Actual Limit = %u and reason = %u", max,
                     uint32_t(s.viewableLimit), reason);
    }
    Flush(r, &out);
}

void ZetAppRendererOnReceiveBandwidthChange(ZetAppRenderer *r) {
    if (r == nullptr)
        return;
    if (r->hasWindows)
        ZetWindowSetTitle(&r->mainWindow, "Conference");
    ZetLocalParticipant *lp = LocalOf(r);
    if (lp != nullptr) {
        const ZetAppRendererLink link = LinkOf(r);
        const uint32_t configured = BoundedBandwidth(link.getMaxReceiveBandwidth(lp, link.context));
        Outbox out;
        {
            ZetAppRendererResources &s = r->resources;
            ZetMutexGuard guard(&s.lock);
            s.avgReceiveBandwidth = configured;
            s.audioReceiveBitrate = 0;
            BandwidthChangeL(r, false, &out);
        }
        // Limits from the configured bandwidth reach the application here. The reset at the end
        // then puts averages and limits back to their starting values, and it runs without a local
        // participant as well.
        Flush(r, &out);
    }
    ZetAppRendererResetReceiveState(r);
}

// Clears measured state and the layout sources, so the next layout starts from nothing. The
// resource lock is let go before sourceLock is taken, and selectionLock is nested inside
// sourceLock.
void ZetAppRendererResetReceiveState(ZetAppRenderer *r) {
    {
        ZetAppRendererResources &s = r->resources;
        ZetMutexGuard guard(&s.lock);
        ResetFieldsL(s);
    }
    {
        ZetMutexGuard sources(&r->sourceLock);
        {
            ZetMutexGuard selection(&r->selectionLock);
            // Matches the viewable limit that was just unset, which imposes nothing below the
            // maximum.
            r->participantLimit = r->maxParticipants;
            // The count follows the pinned list, which a reset does not empty:
            // zero here would wrap on the next unpin.
            r->pinnedCount = uint32_t(r->pinnedSources.end - r->pinnedSources.begin);
            r->pinnedAlsoSelected = ZET_FALSE;
            r->ignoredPinnedCount = 0;
        }
        ZetVector_ZetRemoteSourceClear(&r->layoutSources);
        r->layoutSourceCount = 0;
        r->windowsInUse = 0;
        r->floatingWindowOpen = ZET_FALSE;
    }
}

// ---- The periodic check on received media.

void ZetAppRendererCheckResources(ZetAppRenderer *r) {
    ZetAppRendererResources &s = r->resources;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    if (!CheckDue(s, now))
        return;
    ZetLocalParticipant *lp = LocalOf(r);
    const ZetAppRendererLink link = LinkOf(r);
    // The session is queried before the resource lock is taken. Without a participant the values
    // are unlimited bandwidth and no audio, which restrict nothing.
    const uint32_t measured =
        lp != nullptr ? BoundedBandwidth(link.getAvailableReceiveBandwidth(lp, link.context)) : kUnlimitedBandwidth;
    const uint32_t audio = lp != nullptr ? link.getAudioReceiveBitRate(lp, link.context) : 0;
    Geometry g;
    TakeGeometry(r, &g);
    Outbox out;
    {
        ZetMutexGuard guard(&s.lock);
        // Tested again under the lock, since another thread may have finished the same check since
        // the first look. The average has a shorter period than the CPU part, so most of its
        // passes end at the return further down.
        if (now - s.lastAverageTime.load() > kAveragePeriod) {
            const uint32_t before = s.avgReceiveBandwidth;
            if (!s.averaged) {
                s.averaged = ZET_TRUE;
                if (measured < s.avgReceiveBandwidth) {
                    // The first measurement replaces the unlimited start at once instead of being
                    // averaged in. lastSendBandwidth moves along, so this jump is not taken for a
                    // change that needs a resend.
                    s.avgReceiveBandwidth = s.lastSendBandwidth = measured;
                    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                                 "ABA RCV BW = %u BPS AVG BW = %u BPS (AVG BW set to ABA RCV BW first time)", measured,
                                 s.avgReceiveBandwidth);
                }
            } else if (measured == kUnlimitedBandwidth) {
                // No estimate pulls the average a quarter of the way towards unlimited: 20,000,000
                // becomes 40,000,000.
                if (s.avgReceiveBandwidth != kUnlimitedBandwidth)
                    s.avgReceiveBandwidth = uint32_t((3 * uint64_t(s.avgReceiveBandwidth) + kUnlimitedBandwidth) / 4);
            } else if (s.avgReceiveBandwidth == kUnlimitedBandwidth) {
                const uint64_t ten = uint64_t(measured) * 10;
                // Coming from unlimited, the average is held to ten times the measurement:
                // 5,000,000 gives 50,000,000. When ten times would reach the unlimited value, the
                // usual weighting applies, and 20,000,000 gives 80,000,000.
                s.avgReceiveBandwidth =
                    ten < kUnlimitedBandwidth ? uint32_t(ten) : uint32_t((uint64_t(measured) + 300000000) / 4);
            } else {
                // A quarter new, three quarters old: an average of 4,000,000 and a measurement of
                // 2,000,000 give 3,500,000.
                s.avgReceiveBandwidth = uint32_t((uint64_t(measured) + 3 * uint64_t(s.avgReceiveBandwidth)) / 4);
            }
            if (s.avgReceiveBandwidth != before)
                ZET_LOG_INFO(gZetAppFrameworkLogCategory, "ABA RCV BW = %u BPS AVG BW = %u BPS (Changed)", measured,
                             s.avgReceiveBandwidth);
            else
                ZET_LOG_INFO(gZetAppFrameworkLogCategory, "AVG RCV BW = %u BPS (Not changed)", s.avgReceiveBandwidth);
            s.lastAverageTime.store(now);
        }
        // Nothing has been queued by this point, so leaving without Flush loses nothing.
        if (now - s.lastCpuCheckTime.load() <= kCpuPeriod)
            return;
        ZetSystemTimes sample{};
        s.link.sampleCpu(&sample, s.link.context);
        const uint32_t utilization = ZetSystemTimesGetCpuUsage(&s.cpuSample, &sample);
        // The new sample becomes the baseline, so utilization covers the time between two checks.
        s.cpuSample = sample;
        s.lastCpuCheckTime.store(now);

        // Compared before the old value is overwritten. Small swings in audio do not force a new
        // limit calculation.
        const bool audioChanged = ZetAppRendererAboveThreshold(s.audioReceiveBitrate, audio);
        s.audioReceiveBitrate = audio;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Actual BW for audio = %u BPS", audio);
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "AVG BW = %u BPS is used for resource allocation",
                     s.avgReceiveBandwidth);
        // When new limits are applied, Flush requests the selection and may update the renderer,
        // so the CPU step and the allocation are left out of this pass.
        if (!BandwidthChangeL(r, audioChanged, &out)) {
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "CPU utilization is %u%%.", utilization);
            // From 80 to 89 percent nothing is stepped, but the run of low readings is broken.
            // This gap keeps the frame rates from swinging up and down.
            if (utilization >= 80) {
                s.lowCpuCount = 0;
                if (utilization >= 90) {
                    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Tweak Video based on high usage of CPU");
                    TweakL(r, false, utilization, &out);
                }
            } else if (s.lowCpuCount++ == 1) {
                ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Tweak Video based on low usage of CPU");
                TweakL(r, true, utilization, &out);
                s.lowCpuCount = 0;
            }
            // Rebuilds the slots; the step just taken comes back through cpuTweak.
            AllocateAllL(r, g, &out);
            if (IsShowParamModifiedL(r, s.slotsInUse, false)) {
                QueueSendAll(r, &out);
                ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Resource check: Show paramaters are send to the router");
            }
        }
    }
    Flush(r, &out);
}

// Full allocation with a forced send: valid slots go to the router even if no value has changed.
void ZetAppRendererRequestVideo(ZetAppRenderer *r) {
    Geometry g;
    TakeGeometry(r, &g);
    Outbox out;
    {
        ZetAppRendererResources &s = r->resources;
        ZetMutexGuard guard(&s.lock);
        AllocateAllL(r, g, &out);
        if (IsShowParamModifiedL(r, s.slotsInUse, true)) {
            QueueSendAll(r, &out);
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Request Video: Show paramaters send to router");
        }
        // The requested video changes the load, so CPU measurement starts over and readings from
        // before do not count towards a step.
        s.lastCpuCheckTime.store(ZetTimeGetCurrentMonotonicTime());
        s.link.sampleCpu(&s.cpuSample, s.link.context);
        s.lowCpuCount = 0;
    }
    Flush(r, &out);
}

// Raises the bandwidth average to try for one more participant. It acts when bandwidth is what
// sets the decode limit, user, CPU and maximum would all allow more, and the remote participants
// exceed the slots by exactly two.
void ZetAppRendererProbeBandwidth(ZetAppRenderer *r, const ZetRemoteSource *) {
    ZetLocalParticipant *lp = LocalOf(r);
    if (lp == nullptr)
        return;
    const ZetAppRendererLink link = LinkOf(r);
    const uint32_t remotes = link.getRemoteParticipantCount(lp, link.context);
    Outbox out;
    {
        ZetAppRendererResources &s = r->resources;
        ZetMutexGuard guard(&s.lock);
        uint32_t max, limit, pinned;
        {
            ZetMutexGuard selection(&r->selectionLock);
            max = r->maxParticipants;
            limit = r->participantLimit;
            pinned = r->pinnedCount;
        }
        const uint64_t audio = s.audioReceiveBitrate;
        const uint64_t bandwidthDecode = Sub0(s.bandwidthLimit, audio * 10);
        if (s.decodeLimit != int64_t(bandwidthDecode) || s.viewableLimit < 0 ||
            s.viewableLimit >= int64_t(std::min(s.userLimit, s.cpuLimit) / kActualUnit) ||
            s.viewableLimit >= int64_t(max) || uint64_t(remotes) != uint64_t(s.slotsInUse) + 2)
            return;
        const uint64_t m = bandwidthDecode / kActualUnit;
        // 131,000 bps is one kActualUnit at ten pixels per bit, and 32,750 is a quarter of that as
        // margin. With 3,000,000 pixels/s and 50,000 bps of audio, m is 2 and the target is 50,000
        // + 393,000 + 32,750 = 475,750.
        const uint64_t target = audio + std::max<uint64_t>(2, m + 1) * 131000 + 32750;
        // A user bandwidth below the target rules out the attempt; past this test the target is
        // known to fit 32 bits.
        if (s.userReceiveBandwidth < target)
            return;
        s.avgReceiveBandwidth = uint32_t(target);
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Bumping bandwidth average to %u BPS for probing",
                     s.avgReceiveBandwidth);
        UpdateDecodeLimitsL(r, &out);
        // Set directly, so the selection is requested even though this path does not set apply.
        out.numSelected = std::max(0, int32_t(limit) - int32_t(pinned));
    }
    Flush(r, &out);
}

// ---- Single steps, each under the resource lock.

void ZetAppRendererAllocateResourceToVideoWindows(ZetAppRenderer *r) {
    Geometry g;
    TakeGeometry(r, &g);
    Outbox out;
    {
        ZetMutexGuard guard(&r->resources.lock);
        // Fills the slots and queues the static-source requests, but sends no slots. Pixel rate
        // and bandwidth remain from earlier until their own steps run.
        AllocateL(r, g, &out);
    }
    Flush(r, &out);
}

// Works on the slots as the last allocation left them, so call the allocation first when windows
// have changed.
void ZetAppRendererCalcPixelRate(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->resources.lock);
    CalcPixelRateL(r);
}

// Uses the pixel rates as weights, so it belongs after ZetAppRendererCalcPixelRate.
void ZetAppRendererCalcBandwidthForEachWindow(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->resources.lock);
    CalcBandwidthL(r);
}

// Moves one slot by one step and sends just that slot. The step is remembered and replayed by
// later allocations; utilization serves the log text.
void ZetAppRendererTweakVideoRequestAndApply(ZetAppRenderer *r, ZetBool up, uint32_t utilization) {
    Outbox out;
    {
        ZetMutexGuard guard(&r->resources.lock);
        TweakL(r, up != ZET_FALSE, utilization, &out);
    }
    Flush(r, &out);
}

// More than a query: it updates the record of sent values, uses up the pending first send and may
// put slots back to older values. A caller that gets true is expected to send, or the record and
// the router drift apart.
ZetBool ZetAppRendererIsShowParamModified(ZetAppRenderer *r, uint32_t count, ZetBool forced) {
    ZetMutexGuard guard(&r->resources.lock);
    return IsShowParamModifiedL(r, count, forced != ZET_FALSE) ? ZET_TRUE : ZET_FALSE;
}

// Difference relative to the mean, in whole percent, so the order of the arguments does not
// matter. 110 against 100 is 1000 / 105 = 9 and does not count; 111 against 100 is 1100 / 105 = 10
// and does.
ZetBool ZetAppRendererAboveThreshold(uint64_t a, uint64_t b) {
    const uint64_t diff = a > b ? a - b : b - a;
    const uint64_t mean = (a + b) / 2;
    // Happens for 0 with 0 or 0 with 1. Returning here avoids the division by zero and still
    // reports the second pair as a change.
    if (mean == 0)
        return diff != 0 ? ZET_TRUE : ZET_FALSE;
    return diff * 100 / mean > 9 ? ZET_TRUE : ZET_FALSE;
}

#undef ZET_SHOW_FORMAT
#undef ZET_SHOW_VALUES
