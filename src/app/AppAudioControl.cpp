#include "app/AppAudioControl.h"

#include <string.h>

#include "Os/ZetNamedLogCategory.h"
#include "app/AppCallObjects.h"
#include "app/NorvuClient.h"
#include "appframework/ZetAppRendererAudio.h"
#include "devices/ZetAudioPlaybackDevice.h"

namespace {

ZetNamedLogCategory gCategory("App");

constexpr uint32_t kScaleMax = 65535;

// M of the renderer's current speaker, read under the speaker lock so that
// the device cannot be switched away while its name is read.
uint32_t CurrentSpeakerMax(ZetAppObj *appObj) {
    if (appObj == nullptr || appObj->renderer.audio == nullptr)
        return SpeakerVolumeMax(nullptr);
    ZetMutexGuard guard(&appObj->renderer.audio->speakerLock);
    const ZetAudioPlaybackDevice *speaker = appObj->renderer.audio->speaker;
    return SpeakerVolumeMax(speaker != nullptr ? ZetStringCStr(&speaker->name) : nullptr);
}

void StoreSpeakerVolume(AppLogic *logic, uint32_t value) {
    if (logic->configuration == nullptr || !AppConfigurationSetSpeakerVolume(logic->configuration, value))
        ZET_LOG_WARNING(gCategory.Get(), "AppConfigurationSetSpeakerVolume() returned error!");
}

uint32_t StoredSpeakerVolume(AppLogic *logic) {
    return logic->configuration != nullptr ? AppConfigurationGetSpeakerVolume(logic->configuration) : 26214;
}

} // namespace

uint32_t SpeakerVolumeMax(const char *speakerName) {
    return speakerName != nullptr && strstr(speakerName, "Chat 50") != nullptr ? 150 : 200;
}

uint32_t SpeakerVolumeScaleToPercent(uint32_t value, uint32_t max) {
    const uint64_t product = static_cast<uint64_t>(max) * value;
    uint64_t d = product / kScaleMax;
    if (product % kScaleMax > kScaleMax / 2)
        ++d;
    if (max <= 100 || d <= 100)
        return static_cast<uint32_t>(d);
    return static_cast<uint32_t>(100 + (max - 100) * (d - 100) / 100);
}

uint32_t SpeakerVolumePercentToScale(uint32_t percent, uint32_t max) {
    uint64_t p = static_cast<uint16_t>(percent);
    if (max == 0)
        return 0;
    if (p > 100 && max > 100)
        p = (p - 100) * 100 / (max - 100) + 100;
    return static_cast<uint32_t>(p * kScaleMax / max);
}

void ApplySpeakerVolumeToDevice(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *appObj = reader.get();
    if (appObj == nullptr)
        return;
    const uint32_t value = StoredSpeakerVolume(logic);
    const uint32_t percent = SpeakerVolumeScaleToPercent(value, CurrentSpeakerMax(appObj));
    ZET_LOG_DEBUG(gCategory.Get(), "Volume scale value %u normalized to %u%% to apply to audio device", value,
                  percent);
    if (appObj->localParticipant != nullptr)
        ZetAppRendererSetSpeakerVolume(&appObj->renderer, percent);
}

int32_t SetSpeakerVolume(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestVolume))
        return 2;
    NorvuClientRequestVolume request;
    memcpy(&request, record, sizeof request);
    uint32_t max = 0;
    {
        AppLogicAppObjReader reader(logic);
        if (reader.get() != nullptr && reader.get()->localParticipant != nullptr)
            max = CurrentSpeakerMax(reader.get());
    }
    if (max == 0) {
        StoreSpeakerVolume(logic, request.volume);
        return 1;
    }
    const uint32_t percent = SpeakerVolumeScaleToPercent(request.volume, max);
    request.volume = SpeakerVolumePercentToScale(percent, max);
    memcpy(record, &request, sizeof request);
    ZET_LOG_DEBUG(gCategory.Get(), "Normalized volume %u%% converted to %u scale value", percent, request.volume);
    StoreSpeakerVolume(logic, request.volume);
    ApplySpeakerVolumeToDevice(logic);
    return 0;
}

int32_t GetSpeakerVolume(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestVolume))
        return 2;
    NorvuClientRequestVolume answer{StoredSpeakerVolume(logic)};
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *appObj = reader.get();
        if (appObj != nullptr && appObj->renderer.audio != nullptr) {
            ZetMutexGuard guard(&appObj->renderer.audio->speakerLock);
            const ZetAudioPlaybackDevice *speaker = appObj->renderer.audio->speaker;
            if (speaker != nullptr)
                answer.volume = SpeakerVolumePercentToScale(appObj->renderer.audio->speakerVolume.load(),
                                                            SpeakerVolumeMax(ZetStringCStr(&speaker->name)));
        }
    }
    memcpy(record, &answer, sizeof answer);
    return 0;
}

ZetBool AppAudioControlOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size, int32_t *result) {
    switch (request) {
    case NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT:
        *result = SetSpeakerVolume(logic, record, size);
        return ZET_TRUE;
    case NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT:
        *result = GetSpeakerVolume(logic, record, size);
        return ZET_TRUE;
    default:
        return ZET_FALSE;
    }
}
