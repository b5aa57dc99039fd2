// The renderer's decode budget and what it asks of the router: how many
// participants to select, and per selected window the size, frame rate, pixel
// rate and bandwidth to send. Three budgets bound decoding: the user's receive
// limit, the CPU share of the resource monitor, and the measured receive
// bandwidth (a bit per second counts as 10 pixels per second). Every field is
// under the resource lock (recursive); the two check times are atomics too so
// that a received frame finds "nothing due" without taking it. Router
// requests, limit callbacks and updates run after the lock is let go.
// A received frame never runs the check itself: its thread holds the
// decoder's locks, and the router count the check may send is reported back
// on the caller's thread, where the removal of that very decoder can follow.
// The call's timer thread runs it instead.
// Lock order: resource, then the renderer's source and selection locks.
#pragma once

#include <atomic>

#include "Os/ZetMutex.h"
#include "Os/ZetSystemInfo.h"
#include "Os/ZetTime.h"
#include "Os/ZetTimer.h"
#include "Os/ZetTypes.h"
#include "ProtocolStack/ZetProtocolConverters.h"
#include "client/ZetClientUtils.h"

#define ZET_APP_RENDERER_SHOW_SLOTS 16u
#define ZET_APP_RENDERER_SENT_RECORDS 18u

struct ZetAppRenderer;
struct ZetLocalParticipant;
struct ZetResourceMonitor;

// What the resource part asks of the call and the machine. The defaults go
// through the attached local participant, its media session and /proc/stat;
// tests script them. context is passed back as the last argument.
typedef struct ZetAppRendererLink {
    void (*setNumSelected)(struct ZetLocalParticipant *lp, uint32_t count, void *context);
    ZetBool (*setShowParameters)(struct ZetLocalParticipant *lp, const uint32_t *ids, const ZetShowParams *params,
                                 ZetSizeT count, ZetBool markOthersOff, void *context);
    ZetBool (*showSource)(const ZetRemoteSource *source, const ZetShowParams *params, void *context);
    ZetBool (*selectSource)(const ZetRemoteSource *source, void *context);
    void (*setMaxReceiveBandwidth)(struct ZetLocalParticipant *lp, uint32_t bitRate, void *context);
    uint32_t (*getMaxReceiveBandwidth)(struct ZetLocalParticipant *lp, void *context);
    // 0xFFFFFFFF while the session has no estimate.
    uint32_t (*getAvailableReceiveBandwidth)(struct ZetLocalParticipant *lp, void *context);
    uint32_t (*getAudioReceiveBitRate)(struct ZetLocalParticipant *lp, void *context);
    uint32_t (*getRemoteParticipantCount)(struct ZetLocalParticipant *lp, void *context);
    void (*sampleCpu)(ZetSystemTimes *sample, void *context);
    void *context;
} ZetAppRendererLink;

// The values last sent for one slot.
typedef struct ZetAppRendererSentShow {
    uint32_t width;
    uint32_t height;
    uint32_t framesPerSec;
    uint32_t pixelRate;
    uint32_t bandwidth;
} ZetAppRendererSentShow;

typedef struct ZetAppRendererResources {
    ZetMutex lock;
    uint32_t avgReceiveBandwidth;  // bps
    uint32_t userReceiveBandwidth; // bps
    std::atomic<ZetTime> lastCpuCheckTime;
    std::atomic<ZetTime> lastAverageTime;
    uint32_t audioReceiveBitrate; // bps
    ZetBool averaged;
    ZetBool showSent;
    uint32_t lastSendBandwidth; // the average when show parameters were last sent
    ZetAppRendererSentShow lastSent[ZET_APP_RENDERER_SENT_RECORDS];
    ZetSystemTimes cpuSample;
    uint32_t lowCpuCount;
    // Pixel rates.
    uint32_t userLimit;
    uint32_t cpuLimit;
    uint32_t bandwidthLimit;
    int64_t decodeLimit;   // -1 until computed
    int64_t viewableLimit; // -1 until computed
    uint32_t minimumShowBandwidth; // bps
    ZetBool weightedFirst; // the windows have two or more size classes
    int32_t cpuTweak;      // net frame-rate steps of the CPU tweaks
    ZetBool highEnd;
    ZetBool unlimited;
    ZetBool firstSendPending;
    ZetBool temporalPreferred;
    ZetShowParams slots[ZET_APP_RENDERER_SHOW_SLOTS];
    uint32_t slotsInUse;
    ZetAppRendererLink link;
    ZetTimer checkTimer;   // on the attached call's timer manager
    ZetBool checkTimerSet; // checkTimer is built (the lock only)
} ZetAppRendererResources;

// Fields as after a reset, with that CPU budget and the default link.
void ZetAppRendererResourcesConstruct_(struct ZetAppRenderer *r, uint32_t cpuLimit);
void ZetAppRendererResourcesDestruct_(struct ZetAppRenderer *r);
// The CPU budget from the monitor (none: the CPU does not bind), the first
// decode limits and the log of the budget; at the end of construction.
void ZetAppRendererResourcesStart_(struct ZetAppRenderer *r, const struct ZetResourceMonitor *monitor);
// A fresh CPU sample and its time: the next CPU check measures from here.
void ZetAppRendererRestartCpuMeasure_(struct ZetAppRenderer *r);
// Null restores the default link.
void ZetAppRendererSetLink(struct ZetAppRenderer *r, const ZetAppRendererLink *link);
// The timer on which received frames have the check run, from attaching a call
// (null: frames trigger no check) until detaching it; the stop waits for a
// check running on another thread.
void ZetAppRendererResourcesAttach_(struct ZetAppRenderer *r, struct ZetTimerManager *timers);
void ZetAppRendererResourcesDetach_(struct ZetAppRenderer *r);
// From a received frame: has the check run on the timer thread when one is due.
void ZetAppRendererCheckResourcesSoon_(struct ZetAppRenderer *r);

// ---- Entry points of the application.
void ZetAppRendererResetReceiveBandwidth(struct ZetAppRenderer *r, uint32_t bitRate);
void ZetAppRendererSetHighEndSystem(struct ZetAppRenderer *r, ZetBool on);
void ZetAppRendererSetReceiveUnlimited(struct ZetAppRenderer *r, ZetBool on);
void ZetAppRendererSetTemporalSpatialPreference(struct ZetAppRenderer *r, ZetBool temporal);
void ZetAppRendererSetMinimumRemoteSourceBw(struct ZetAppRenderer *r, uint32_t bitRate);

// ---- Limits. True when the decode limit changed (callbacks already made).
ZetBool ZetAppRendererUpdateDecodeLimits(struct ZetAppRenderer *r);
void ZetAppRendererUpdateParticipantLimit(struct ZetAppRenderer *r);
// Recomputes; when applied asks the router for its count and requests video.
ZetBool ZetAppRendererUpdateDecodeLimitsAndApply(struct ZetAppRenderer *r, ZetBool applyFlag);
// The call's state changed: the session's receive limit, then a receive-state reset.
void ZetAppRendererResetReceiveState(struct ZetAppRenderer *r);
// Asks the router for max(0, participant limit - pinned) selected participants.
void ZetAppRendererRequestSelected_(struct ZetAppRenderer *r, struct ZetLocalParticipant *lp, int32_t n);

// ---- Allocation steps, each under the resource lock taken inside.
void ZetAppRendererAllocateResourceToVideoWindows(struct ZetAppRenderer *r);
void ZetAppRendererCalcPixelRate(struct ZetAppRenderer *r);
void ZetAppRendererCalcBandwidthForEachWindow(struct ZetAppRenderer *r);
// One frame-rate step up or down for one slot, sent for that slot alone.
void ZetAppRendererTweakVideoRequestAndApply(struct ZetAppRenderer *r, ZetBool up, uint32_t utilization);
// Whether the slots are to be sent; slots with changes below the threshold are
// rewritten with the values last sent. False when any slot is invalid.
ZetBool ZetAppRendererIsShowParamModified(struct ZetAppRenderer *r, uint32_t count, ZetBool forced);
// |a - b| x 100 / mean(a, b) > 9.
ZetBool ZetAppRendererAboveThreshold(uint64_t a, uint64_t b);
