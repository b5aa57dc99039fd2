// The logic's statistics, alarms and limits: thin wiring over the alarm table,
// the bandwidth rules and the statistics thread, reading the application
// objects under a shared hold.
#include "app/AppLogicStatistics.h"

#include <string.h>

#include <algorithm>

#include "app/AppAudioControl.h"
#include "app/AppBandwidth.h"
#include "app/AppCallObjects.h"
#include "app/AppLogCategory.h"
#include "app/AppLogicSound.h"
#include "app/AppMediaFigures.h"
#include "app/NorvuClient.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetClientSender.h"
#include "client/ZetLocalParticipant.h"
#include "h264/ZetH264EncCfg.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"

namespace {

// Connects an AppLogic to its statistics thread, alarm table and bandwidth limits. The file-local
// functions adapt the logic's figures to the callbacks of an AppStatisticsSource, which
// AppLogicStartCallStatistics builds and hands over. In the other direction, renderer and capturer
// reports feed the alarms or go out as events, and requests from the GUI change the limits of
// renderer, participant and capturer. Code here that reaches the application objects through the
// logic takes an AppLogicAppObjReader and skips that work when it yields none. The limits last
// applied stay in logic->statistics.
ZetBool ReadSendLimits(uint32_t *flags, uint32_t rate[2], void *logic) {
    return AppLogicReadSendLimits(static_cast<AppLogic *>(logic), flags, rate);
}

ZetBool ReadEchoCoupling(int32_t *estimate, void *logic) {
    return AppLogicReadEchoCoupling(static_cast<AppLogic *>(logic), estimate);
}

// Answers 0 both without a call and while the time is unknown, so a caller cannot tell these from
// a round trip below one millisecond.
int32_t RoundTripMs(void *userData) {
    AppLogicAppObjReader reader(static_cast<AppLogic *>(userData));
    ZetAppObj *objects = reader.get();
    if (objects == nullptr || objects->localParticipant == nullptr)
        return 0;
    const ZetTime rtt = ZetClientSenderGetRoundTripTime(&objects->localParticipant->mediaSession);
    // Unknown until the first receiver report.
    if (rtt == ZET_TIME_INFINITE || rtt < 0)
        return 0;
    // The division drops the remainder: 35,900,000 becomes 35.
    return int32_t(rtt / 1000000);
}

// Fills the bandwidth, video and rate shaper lines for one report. The bandwidth decides: if it
// cannot be read, the function returns false before the other two are touched.
ZetBool CallLines(AppStatisticsLines *lines, void *userData) {
    auto *logic = static_cast<AppLogic *>(userData);
    AppStatistics &statistics = logic->statistics;
    if (!AppMediaFiguresBandwidth(logic, lines->bandwidth))
        return ZET_FALSE;
    uint32_t size[2], rates[3] = {0, 0, 0}, media[4] = {0, 0, 0, 0};
    AppMediaFiguresEncodeSize(logic, size);
    AppMediaFiguresFrameRates(logic, rates);
    {
        // The block limits the hold to this one read. Without objects the media figures keep their
        // zeros and the line is still produced.
        AppLogicAppObjReader reader(logic);
        if (reader.get() != nullptr)
            AppMediaFiguresMediaInfo(reader.get(), media);
    }
    // The position is the meaning: word 0 is the CPU usage, 1 and 2 the encode size, 3 to 5 the
    // frame rates, 6 to 8 the media figures and 9 the round trip. A reordered entry would still
    // compile but report under the wrong heading.
    const int32_t video[10] = {int32_t(statistics.lastCpuUsage.load()),
                               int32_t(size[0]),
                               int32_t(size[1]),
                               int32_t(rates[0]),
                               int32_t(rates[1]),
                               int32_t(rates[2]),
                               int32_t(media[0]),
                               int32_t(media[1]),
                               int32_t(media[2]),
                               statistics.previousRtt};
    memcpy(lines->video, video, sizeof video);
    // Grouped by figure as the private request answers it: delays, then
    // packets, then drop levels from word 12 (words 8 to 11 stay 0).
    uint32_t queues[APP_SHAPER_QUEUES][APP_SHAPER_FIGURES] = {};
    AppMediaFiguresRateShaper(logic, queues);
    // Queue 2, for example, puts its delay in word 2, its packets in word 6 and its drop level in
    // word 14.
    for (uint32_t q = 0; q < APP_SHAPER_QUEUES; ++q) {
        lines->rateShaper[0 + q] = int32_t(queues[q][APP_SHAPER_DELAY]);
        lines->rateShaper[4 + q] = int32_t(queues[q][APP_SHAPER_PACKETS]);
        lines->rateShaper[12 + q] = int32_t(queues[q][APP_SHAPER_DROP_LEVEL]);
    }
    return ZET_TRUE;
}

float ReceivedVideoArea(void *logic) { return AppMediaFiguresReceivedVideoArea(static_cast<AppLogic *>(logic)); }

uint32_t ParticipantBytes(AppParticipantRate *out, uint32_t capacity, void *logic) {
    return AppMediaFiguresParticipantBytes(static_cast<AppLogic *>(logic), out, capacity);
}

} // namespace

// Takes the logic as an untyped pointer, so it can serve as a callback; the event goes out without
// a record.
void AppLogicSendAlarmEvent(uint32_t event, void *logic) {
    AppLogicSendOutEvent(static_cast<AppLogic *>(logic), event, nullptr, 0);
}

ZetBool RaiseAlarm(AppLogic *logic, uint32_t index, uint32_t level) {
    return AppAlarmsRaise(&logic->statistics.alarms, index, level);
}

ZetBool ClearAlarm(AppLogic *logic, uint32_t index) { return AppAlarmsClear(&logic->statistics.alarms, index); }

// Prepares the echo coupling data, then starts the statistics. While they are running a further
// call returns true and ignores its source, so a new source takes effect only after
// AppLogicStopStatistics.
ZetBool AppLogicStartStatistics(AppLogic *logic, const AppStatisticsSource *source) {
    if (logic->statistics.running)
        return ZET_TRUE;
    // Comes before the start because the echoCount callback set below works on this data.
    if (!AudioEchoCouplingDataConstruct(logic))
        return ZET_FALSE;
    AudioEchoCouplingDataUpdate(logic);
    // The lambda captures nothing and gets the logic back through owner, so echoOwner has to be
    // set along with it, and both before the statistics start.
    logic->statistics.echoCount = [](int32_t estimate, void *owner) {
        AudioEchoCouplingDataCycle(static_cast<AppLogic *>(owner), estimate);
    };
    logic->statistics.echoOwner = logic;
    return StartStatistics(&logic->statistics, source, nullptr);
}

// False, with estimate left unwritten, when there are no objects or the capturer has no
// microphone; a caller must check the result before using the value.
ZetBool AppLogicReadEchoCoupling(AppLogic *logic, int32_t *estimate) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr || ZetAppCapturerGetMicrophone(&objects->capturer) == nullptr)
        return ZET_FALSE;
    *estimate = ZetAppParticipantGetEchoCoupling(AppObjCallParticipant(objects));
    return ZET_TRUE;
}

void AppLogicStopStatistics(AppLogic *logic) { StopStatistics(&logic->statistics); }

// Each callback casts the context back to AppLogic, so context must be this logic and must outlive
// the statistics that use the source.
AppStatisticsSource AppLogicCallStatisticsSource(AppLogic *logic) {
    AppStatisticsSource source{};
    source.sendLimits = ReadSendLimits;
    source.roundTripMs = RoundTripMs;
    source.echoCoupling = ReadEchoCoupling;
    source.lines = CallLines;
    source.receivedVideoArea = ReceivedVideoArea;
    source.participantBytes = ParticipantBytes;
    source.context = logic;
    return source;
}

// A failed start is logged and goes no further: the caller gets no result.
void AppLogicStartCallStatistics(AppLogic *logic) {
    const AppStatisticsSource source = AppLogicCallStatisticsSource(logic);
    if (!AppLogicStartStatistics(logic, &source))
        ZET_LOG_ERROR(AppLogCategory(), "StartStatistics() returned error!");
}

// The alarm table works out the new counts from the limit, the participant limit and the number of
// remote participants. When it returns false nothing is sent; otherwise both events go out, first
// the number shown, then the limits by cause.
void OnRendererLimits(AppLogic *logic, uint32_t type, uint32_t count, uint32_t remoteParticipants) {
    AppStatistics &statistics = logic->statistics;
    uint32_t shown = 0;
    AppSourceLimits counts{};
    if (!AppAlarmsOnRendererLimits(&statistics.alarms, &statistics.sourceLimits, type, count, logic->participantLimit,
                                   remoteParticipants, statistics.probe, &shown, &counts))
        return;
    const NorvuClientOutEventParticipantLimit limits{counts.byBandwidth, counts.byCpu};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_PARTICIPANTS_SHOWN, &shown, sizeof shown);
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_PARTICIPANT_LIMIT, &limits, sizeof limits);
}

void AppLogicOnRendererLimit(ZetAppRenderer *renderer, uint32_t kind, ZetAppRendererLimit limit, void *userData) {
    if (kind != 1)
        return;
    auto *logic = static_cast<AppLogic *>(userData);
    // Serves only to count the remote participants. The count is taken before the vector is
    // destroyed, and no participant is used after that.
    ZetVector_ZetRemoteParticipant participants;
    ZetVector_ZetRemoteParticipantConstructDefault(&participants, logic->allocator);
    ZetAppRendererGetRemoteParticipants(renderer, &participants);
    const uint32_t remote = uint32_t(ZetContainers::VectorSize(&participants));
    ZetVector_ZetRemoteParticipantDestruct(&participants);
    OnRendererLimits(logic, limit.reason, limit.limit, remote);
}

// Handles three kinds of report: a closed share window, the capture format and the encode format.
// Others are ignored.
void OnCapturerReport(ZetAppCapturer *capturer, uint32_t event, const void *record, void *userData) {
    auto *logic = static_cast<AppLogic *>(userData);
    AppStatistics &statistics = logic->statistics;
    // Handled before the null check, since this event needs no record.
    if (event == ZET_APP_CAPTURER_WINDOW_CLOSED) {
        AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_SHARE_EVENT, nullptr, 0);
        logic->currentShare = 0;
        return;
    }
    if (record == nullptr)
        return;
    if (event == ZET_APP_CAPTURER_CAPTURE_FORMAT) {
        const auto *format = static_cast<const ZetAppCapturerCaptureFormat *>(record);
        // The stored formats are guarded by the alarm table's lock, so a reader that takes the
        // same lock sees all the words of one report, not a mix of two.
        ZetMutexGuard guard(&statistics.alarms.lock);
        // The fourth word is the first of the format record (its four-character code).
        static_assert(sizeof format->format >= sizeof(uint32_t));
        uint32_t fields[4] = {format->width, format->height, format->frameRate, 0};
        memcpy(&fields[3], &format->format, sizeof fields[3]);
        memcpy(statistics.captureFormat, fields, sizeof fields);
        return;
    }
    if (event != ZET_APP_CAPTURER_ENCODE_FORMAT)
        return;
    const auto *format = static_cast<const ZetAppCapturerEncodeFormat *>(record);
    {
        ZetMutexGuard guard(&statistics.alarms.lock);
        const uint32_t fields[6] = {format->width,
                                    format->height,
                                    format->frameRate,
                                    format->numeratorSquared,
                                    format->denominatorSquared,
                                    format->spatialLayers};
        memcpy(statistics.captureReport, fields, sizeof fields);
    }
    uint32_t flags;
    uint32_t bandwidth[2], cpu[2];
    {
        // Flags and both ratios are copied under one lock, so they describe the same moment. The
        // two locks of this branch are taken one after the other and both are released before the
        // alarms are evaluated, which keeps them from nesting.
        ZetMutexGuard guard(&capturer->lock);
        flags = capturer->limitFlags;
        bandwidth[0] = capturer->bandwidthRatio.numerator;
        bandwidth[1] = capturer->bandwidthRatio.denominator;
        cpu[0] = capturer->cpuRatio.numerator;
        cpu[1] = capturer->cpuRatio.denominator;
    }
    AppAlarmsOnEncodeReport(&statistics.alarms, format->numeratorSquared, format->denominatorSquared, flags, bandwidth,
                            cpu);
}

// Gives the limit flags and the bandwidth ratio, numerator in rate[0] and denominator in rate[1],
// from one moment under the capturer's lock. On false neither output is written.
ZetBool AppLogicReadSendLimits(AppLogic *logic, uint32_t *flags, uint32_t rate[2]) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr)
        return ZET_FALSE;
    ZetMutexGuard guard(&objects->capturer.lock);
    *flags = objects->capturer.limitFlags;
    rate[0] = objects->capturer.bandwidthRatio.numerator;
    rate[1] = objects->capturer.bandwidthRatio.denominator;
    return ZET_TRUE;
}

// Applies the starting limits computed from the video preferences and the two configured maxima.
// The renderer gets its limit even without a local participant; without objects nothing is applied
// or remembered.
void SetMaxSendReceiveBandWidth(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr)
        return;
    const AppBandwidthPlan plan =
        AppBandwidthPlanInitial(logic->videoPreferences, logic->maxSendBandwidth, logic->maxReceiveBandwidth);
    ZetAppRendererResetReceiveBandwidth(&objects->renderer, plan.rendererReceive);
    if (objects->localParticipant != nullptr) {
        // In the plan a zero means leave as is, for this value and the two below; passing the zero
        // on would set it as a limit.
        if (plan.sessionSendIfUnset != 0)
            ZetClientMediaSessionSetSendBandwidthIfUnset(&objects->localParticipant->mediaSession,
                                                         plan.sessionSendIfUnset);
        if (plan.participantMaxSend != 0)
            ZetLocalParticipantSetMaxSendBandwidth(objects->localParticipant, plan.participantMaxSend);
        if (plan.participantMaxReceive != 0)
            ZetLocalParticipantSetMaxReceiveBandwidth(objects->localParticipant, plan.participantMaxReceive);
    }
    // Remembered for later questions, such as GetReceiveLimitKbps, which answers from here and not
    // from the renderer.
    logic->statistics.receiveLimit = plan.receiveLimit;
    logic->statistics.sendLimit = plan.sendLimit;
    // The portal's version decides whether the renderer may receive without a limit.
    char version[APP_LOGIC_SETTING_SIZE];
    AppLogicGetPortalVersion(logic, version, sizeof version);
    ZetAppRendererSetReceiveUnlimited(&objects->renderer, AppBandwidthReceiveUnlimited(version));
}

int32_t GetReceiveLimitKbps(AppLogic *logic) { return AppBandwidthLimitKbps(logic->statistics.receiveLimit); }

// The renderer gets the computed limit, while the statistics keep the form AppBandwidthKeptLimit
// makes of it. Without objects it returns false and the limit kept before stays in force.
ZetBool SetReceiveLimitKbps(AppLogic *logic, int32_t kbps) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr)
        return ZET_FALSE;
    const uint32_t limit = AppBandwidthReceiveLimit(kbps, logic->maxReceiveBandwidth, logic->videoPreferences);
    ZetAppRendererResetReceiveBandwidth(&objects->renderer, limit);
    logic->statistics.receiveLimit = AppBandwidthKeptLimit(limit);
    return ZET_TRUE;
}

// Returns 0 when the limit was applied, 1 when there were no application objects to apply it to,
// and 2 for a record that is missing or not exactly one 32-bit integer.
int32_t OnGuiSetRecvMaxKbps(AppLogic *logic, const void *record, uint32_t size) {
    if (size != sizeof(int32_t) || record == nullptr)
        return 2;
    int32_t kbps;
    memcpy(&kbps, record, sizeof kbps);
    if (!SetReceiveLimitKbps(logic, kbps))
        return 1;
    // Affects the log text alone: -1 went through SetReceiveLimitKbps like any other value.
    if (kbps == -1)
        ZET_LOG_INFO(AppLogCategory(), "GUI - Setting max receive BW to Auto");
    else
        ZET_LOG_INFO(AppLogCategory(), "GUI - Setting max receive BW to %u bps", uint32_t(kbps));
    return 0;
}

// Adjusts an H.264 SVC encoder: on a room system it first matches the camera encoder's threads to
// the machine, then on all systems it rewrites the configuration with the secondary mode set.
// Encoders of other types are left alone.
void EncoderCallback(ZetAppCapturer *capturer, ZetEncoderPlugIn *encoder, ZetBool isShare, void *userData) {
    auto *logic = static_cast<AppLogic *>(userData);
    if (encoder == nullptr || encoder->type != ZetH264SvcEncoderPlugInGetType())
        return;
    // Valid only after the type check above; for another plug-in type the cast would read foreign
    // memory as an SVC encoder.
    auto *svc = reinterpret_cast<ZetH264SvcEncoderPlugIn *>(encoder);
    const bool room = logic->roomSystem != 0;
    if (room) {
        ZET_LOG_INFO(AppLogCategory(), "isWindowShare %d", int(isShare));
        if (!isShare) {
            // Opens the way for ChangeBandwidths, which does nothing until a camera encoder has
            // been seen.
            logic->statistics.cameraEncoderSeen = true;
            const ZetResourceMonitor *monitor = capturer->monitor;
            // Without a monitor the count is worked out for 0 processors, so the choice of a
            // fallback stays inside AppEncoderThreadCount.
            const uint32_t threads =
                monitor != nullptr ? AppEncoderThreadCount(monitor->processors, ZetResourceMonitorIsCoreI7(monitor))
                                   : AppEncoderThreadCount(0, ZET_FALSE);
            uint32_t current;
            {
                // Held just for the read and released before the setter is called on the same
                // encoder.
                ZetMutexGuard guard(&svc->encoder.lock);
                current = svc->encoder.cfg.maxThreads;
            }
            // An unchanged count, say 4 and 4, makes no call and no log line.
            if (threads != current) {
                ZetH264SvcEncoderPlugInSetMaxThreads(svc, threads);
                ZET_LOG_INFO(AppLogCategory(), "Encode threads: %u -> %u", current, threads);
            }
        }
    }
    ZetH264EncCfg cfg;
    if (ZetH264EncCfgConstructDefault(&cfg) == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetH264EncCfgConstructDefault() returned error");
        return;
    }
    uint32_t layers;
    {
        ZetMutexGuard guard(&svc->encoder.lock);
        layers = svc->encoder.spatialLayers;
    }
    // Keeps the count within the slyr array, and at 2 outside a room system: an encoder with 3
    // layers is then handled as having 2.
    layers = std::min<uint32_t>(layers, room ? ZET_H264_ENC_MAX_SPATIAL_LAYERS : 2);
    ZetH264EncSLyrCfg slyr[ZET_H264_ENC_MAX_SPATIAL_LAYERS];
    // One entry longer than the maximum and zeroed, so a null follows the last layer even when all
    // are used. With 2 layers, entries 0 and 1 are set and entry 2 is null.
    ZetH264EncSLyrCfg *list[ZET_H264_ENC_MAX_SPATIAL_LAYERS + 1] = {};
    uint32_t built = 0;
    for (; built < layers; ++built) {
        if (ZetH264EncSLyrCfgConstructDefault(&slyr[built]) == nullptr) {
            ZET_LOG_ERROR(AppLogCategory(), "ZetH264EncSLyrCfgConstructDefault() returned error");
            break;
        }
        list[built] = &slyr[built];
    }
    // A layer that failed to construct leaves built below layers; the encoder then keeps its
    // present parameters, because an incomplete list is not handed over.
    if (built == layers) {
        // The current settings are read into cfg and the layers first, so that writing them back
        // changes just the secondary mode. Without this the defaults from construction would
        // replace them.
        ZetH264EncoderGetEncCfg(&svc->encoder, &cfg);
        ZetH264EncoderGetEncSLyrCfgs(&svc->encoder, list);
        ZetH264EncCfgSetSecondaryMode(&cfg, 1);
        if (ZetH264SvcEncoderPlugInSetParams(svc, &cfg, list))
            ZET_LOG_DEBUG(AppLogCategory(), "Set encodeer succeeded");
        else
            ZET_LOG_ERROR(AppLogCategory(), "ZetH264SvcEncoderPlugInSetParams() returned error");
    }
    // Runs to built, not layers: if the second construction failed, built is 1 and only slyr[0] is
    // destroyed.
    for (uint32_t i = 0; i < built; ++i)
        ZetH264EncSLyrCfgDestruct(&slyr[i]);
    ZetH264EncCfgDestruct(&cfg);
}

// On a room system the participant's total is set to a fixed maximum whatever bitRate is; bitRate
// shapes only the video share given to the capturer. Other systems are left unchanged.
void SetMaxSendBandwidth(AppLogic *logic, uint32_t bitRate) {
    if (!logic->roomSystem)
        return;
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr)
        return;
    if (objects->localParticipant != nullptr)
        ZetLocalParticipantSetMaxSendBandwidth(objects->localParticipant, APP_BANDWIDTH_ROOM_MAX_SEND);
    ZET_LOG_DEBUG(AppLogCategory(), "SetMaxSendBandwidth: %u", APP_BANDWIDTH_ROOM_MAX_SEND);
    const uint32_t video = AppBandwidthRoomVideoBitRate(bitRate);
    ZetAppCapturerSetMaxVideoSendBitRate_(&objects->capturer, video);
    ZET_LOG_DEBUG(AppLogCategory(), "SetMaxVideoSendBitRate: %u", video);
}

// Reacts to a bandwidth value on a room system once EncoderCallback has seen the camera encoder;
// earlier calls are dropped, not kept for later.
void ChangeBandwidths(AppLogic *logic, uint32_t value) {
    if (!logic->roomSystem || !logic->statistics.cameraEncoderSeen)
        return;
    ZET_LOG_INFO(AppLogCategory(), "val: %d", int(value));
    {
        // The block ends this hold before SetMaxSendBandwidth takes its own, so the two do not
        // nest.
        AppLogicAppObjReader reader(logic);
        ZetAppObj *objects = reader.get();
        if (objects != nullptr && objects->localParticipant != nullptr)
            ZetLocalParticipantSetMaxReceiveBandwidth(objects->localParticipant,
                                                      AppBandwidthRoomReceive(logic->maxReceiveBandwidth));
    }
    // A preset of 0 means the value has no send rate of its own, so the send side stays as it was;
    // the receive limit above has been set by then in either case.
    if (const uint32_t preset = AppBandwidthRoomPreset(value); preset != 0)
        SetMaxSendBandwidth(logic, preset);
}

// A missing configuration and a refused value end in the same warning, and the caller is not told
// of either.
void OnGuiSetFeccEndpoint(AppLogic *logic, uint32_t value) {
    if (logic->configuration != nullptr && AppConfigurationSetFeccEndpoint(logic->configuration, value))
        ZET_LOG_INFO(AppLogCategory(), "Setting FECC Endpoint to %d", int(value));
    else
        ZET_LOG_WARNING(AppLogCategory(), "OnGuiSetFeccEndpoint:AppConfigurationSetFeccEndpoint() returned error!");
}

void OnGuiSetFeccController(AppLogic *logic, uint32_t value) {
    // The null test comes first, so the setter is not reached without a configuration.
    if (logic->configuration != nullptr && AppConfigurationSetFeccController(logic->configuration, value))
        ZET_LOG_INFO(AppLogCategory(), "Setting FECC Controller to %d", int(value));
    else
        ZET_LOG_WARNING(AppLogCategory(),
                        "OnGuiSetFeccController:AppConfigurationSetFeccController() returned error!");
}
