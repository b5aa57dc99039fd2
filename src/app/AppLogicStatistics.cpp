// The logic's statistics, alarms and limits: thin wiring over the alarm table,
// the bandwidth rules and the statistics thread, reading the application
// objects under a shared hold.
#include "app/AppLogicStatistics.h"

#include <string.h>

#include "app/AppAudioControl.h"
#include "app/AppBandwidth.h"
#include "app/AppCallObjects.h"
#include "app/AppLogCategory.h"
#include "app/NorvuClient.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetLocalParticipant.h"

void AppLogicSendAlarmEvent(uint32_t event, void *logic) {
    AppLogicSendOutEvent(static_cast<AppLogic *>(logic), event, nullptr, 0);
}

ZetBool RaiseAlarm(AppLogic *logic, uint32_t index, uint32_t level) {
    return AppAlarmsRaise(&logic->statistics.alarms, index, level);
}

ZetBool ClearAlarm(AppLogic *logic, uint32_t index) { return AppAlarmsClear(&logic->statistics.alarms, index); }

ZetBool AppLogicStartStatistics(AppLogic *logic, const AppStatisticsSource *source) {
    if (logic->statistics.running)
        return ZET_TRUE;
    if (!AudioEchoCouplingDataConstruct(logic))
        return ZET_FALSE;
    AudioEchoCouplingDataUpdate(logic);
    logic->statistics.echoCount = [](int32_t estimate, void *owner) {
        AudioEchoCouplingDataCycle(static_cast<AppLogic *>(owner), estimate);
    };
    logic->statistics.echoOwner = logic;
    return StartStatistics(&logic->statistics, source, nullptr);
}

ZetBool AppLogicReadEchoCoupling(AppLogic *logic, int32_t *estimate) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr || ZetAppCapturerGetMicrophone(&objects->capturer) == nullptr)
        return ZET_FALSE;
    *estimate = ZetAppParticipantGetEchoCoupling(&objects->appParticipant);
    return ZET_TRUE;
}

void AppLogicStopStatistics(AppLogic *logic) { StopStatistics(&logic->statistics); }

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

void OnCapturerReport(ZetAppCapturer *capturer, uint32_t event, const void *record, void *userData) {
    auto *logic = static_cast<AppLogic *>(userData);
    AppStatistics &statistics = logic->statistics;
    if (event == ZET_APP_CAPTURER_WINDOW_CLOSED) {
        AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_SHARE_EVENT, nullptr, 0);
        logic->currentShare = 0;
        return;
    }
    if (record == nullptr)
        return;
    if (event == ZET_APP_CAPTURER_CAPTURE_FORMAT) {
        const auto *format = static_cast<const ZetAppCapturerCaptureFormat *>(record);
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

void SetMaxSendReceiveBandWidth(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr)
        return;
    const AppBandwidthPlan plan =
        AppBandwidthPlanInitial(logic->videoPreferences, logic->maxSendBandwidth, logic->maxReceiveBandwidth);
    ZetAppRendererResetReceiveBandwidth(&objects->renderer, plan.rendererReceive);
    if (objects->localParticipant != nullptr) {
        if (plan.sessionSendIfUnset != 0)
            ZetClientMediaSessionSetSendBandwidthIfUnset(&objects->localParticipant->mediaSession,
                                                         plan.sessionSendIfUnset);
        if (plan.participantMaxSend != 0)
            ZetLocalParticipantSetMaxSendBandwidth(objects->localParticipant, plan.participantMaxSend);
        if (plan.participantMaxReceive != 0)
            ZetLocalParticipantSetMaxReceiveBandwidth(objects->localParticipant, plan.participantMaxReceive);
    }
    logic->statistics.receiveLimit = plan.receiveLimit;
    logic->statistics.sendLimit = plan.sendLimit;
    char version[APP_LOGIC_SETTING_SIZE];
    AppLogicGetPortalVersion(logic, version, sizeof version);
    ZetAppRendererSetReceiveUnlimited(&objects->renderer, AppBandwidthReceiveUnlimited(version));
}

int32_t GetReceiveLimitKbps(AppLogic *logic) { return AppBandwidthLimitKbps(logic->statistics.receiveLimit); }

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

int32_t OnGuiSetRecvMaxKbps(AppLogic *logic, const void *record, uint32_t size) {
    if (size != sizeof(int32_t) || record == nullptr)
        return 2;
    int32_t kbps;
    memcpy(&kbps, record, sizeof kbps);
    if (!SetReceiveLimitKbps(logic, kbps))
        return 1;
    if (kbps == -1)
        ZET_LOG_INFO(AppLogCategory(), "GUI - Setting max receive BW to Auto");
    else
        ZET_LOG_INFO(AppLogCategory(), "GUI - Setting max receive BW to %u bps", uint32_t(kbps));
    return 0;
}

void OnGuiSetFeccEndpoint(AppLogic *logic, uint32_t value) {
    if (logic->configuration != nullptr && AppConfigurationSetFeccEndpoint(logic->configuration, value))
        ZET_LOG_INFO(AppLogCategory(), "Setting FECC Endpoint to %d", int(value));
    else
        ZET_LOG_WARNING(AppLogCategory(), "OnGuiSetFeccEndpoint:AppConfigurationSetFeccEndpoint() returned error!");
}

void OnGuiSetFeccController(AppLogic *logic, uint32_t value) {
    if (logic->configuration != nullptr && AppConfigurationSetFeccController(logic->configuration, value))
        ZET_LOG_INFO(AppLogCategory(), "Setting FECC Controller to %d", int(value));
    else
        ZET_LOG_WARNING(AppLogCategory(),
                        "OnGuiSetFeccController:AppConfigurationSetFeccController() returned error!");
}
