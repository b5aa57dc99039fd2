#include "app/AppAudioControl.h"

#include <string.h>

#include "Os/ZetNamedLogCategory.h"
#include "app/AppCallObjects.h"
#include "app/NorvuClient.h"
#include "app/AppDeviceSelectionDB.h"
#include "app/AppDeviceSelectionManager.h"
#include "appframework/ZetAppRendererAudio.h"
#include "client/ZetLocalParticipant.h"
#include "devices/ZetAudioCapturer.h"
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

bool DoNotChangeMasterVolume(AppLogic *logic) {
    return logic->configuration != nullptr && AppConfigurationGetDoNotChangeMicMasterVolume(logic->configuration);
}

uint32_t StoredMasterVolume(AppLogic *logic) {
    return logic->configuration != nullptr ? AppConfigurationGetMicrophoneMasterVolume(logic->configuration) : 19661;
}

uint32_t StoredStreamGain(AppLogic *logic) {
    return logic->configuration != nullptr ? AppConfigurationGetMicrophoneStreamVolumeGain(logic->configuration)
                                           : kScaleMax;
}

ZetAudioCapturer *ActiveMicrophone(ZetAppObj *appObj) {
    return appObj != nullptr ? ZetAppCapturerGetMicrophone(&appObj->capturer) : nullptr;
}

const char *NameOf(const ZetAudioCapturer *microphone) { return ZetStringCStr(&microphone->name); }

void UpdateMasterVolume(AppLogic *logic, ZetAudioCapturer *microphone) {
    if (DoNotChangeMasterVolume(logic)) {
        ZET_LOG_DEBUG(gCategory.Get(), "Configured for not changing microphone master volume");
        return;
    }
    if (microphone == nullptr)
        return;
    ZetString selected;
    ZetStringConstructDefault(&selected, logic->allocator);
    if (DeviceSelectionManagerGetSelectedDeviceName(DEVICE_KIND_MICROPHONE, &selected)) {
        const uint32_t percent = StoredMasterVolume(logic) / 655;
        if (!ZetAppSetMicrophoneMasterVolume(microphone, percent))
            ZET_LOG_WARNING(gCategory.Get(), "Failed to change microphone master volume of %s to (%d)",
                            ZetStringCStr(&selected), static_cast<int>(percent));
    }
    ZetStringDestruct(&selected);
}

void ApplyVolumes(AppLogic *logic, ZetAudioCapturer *microphone) {
    if (microphone != nullptr)
        ZetAudioCapturerSetVolume(microphone, StoredStreamGain(logic) / 655);
    UpdateMasterVolume(logic, microphone);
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

void ApplyMicrophoneVolumes(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    ApplyVolumes(logic, ActiveMicrophone(reader.get()));
}

void LogicUpdateMicrophoneMasterVolume(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    UpdateMasterVolume(logic, ActiveMicrophone(reader.get()));
}

void LogicSaveMicMasterVolume(AppLogic *logic) {
    if (DoNotChangeMasterVolume(logic))
        return;
    AppLogicAppObjReader reader(logic);
    ZetAudioCapturer *microphone = ActiveMicrophone(reader.get());
    uint32_t volume = 0;
    if (microphone != nullptr && ZetAppGetMicrophoneMasterVolume(microphone, &volume)) {
        logic->savedMicMasterVolume.store(volume);
        logic->micMasterVolumeSaved.store(true);
    }
}

void LogicRestoreMicMasterVolume(AppLogic *logic) {
    if (logic->micMasterVolumeSaved.load()) {
        AppLogicAppObjReader reader(logic);
        ZetAudioCapturer *microphone = ActiveMicrophone(reader.get());
        if (microphone != nullptr) {
            const uint32_t volume = logic->savedMicMasterVolume.load();
            if (ZetAppSetMicrophoneMasterVolume(microphone, volume))
                ZET_LOG_INFO(gCategory.Get(), "Restored microphone master volume of %s to %d", NameOf(microphone),
                             static_cast<int>(volume));
            else
                ZET_LOG_WARNING(gCategory.Get(), "Failed to restore microphone master volume of %s to %d",
                                NameOf(microphone), static_cast<int>(volume));
        }
    }
    logic->micMasterVolumeSaved.store(false);
    logic->savedMicMasterVolume.store(0);
}

void CheckMicrophoneMasterVolume(AppLogic *logic) {
    if (!DoNotChangeMasterVolume(logic))
        return;
    AppLogicAppObjReader reader(logic);
    ZetAudioCapturer *microphone = ActiveMicrophone(reader.get());
    if (microphone == nullptr)
        return;
    uint32_t volume = 0;
    if (!ZetAppGetMicrophoneMasterVolume(microphone, &volume)) {
        ZET_LOG_INFO(gCategory.Get(), "Failed to read master volume of %s", NameOf(microphone));
        return;
    }
    if (volume > 9) {
        ZET_LOG_DEBUG(gCategory.Get(), "Master volume of %s is %d", NameOf(microphone), static_cast<int>(volume));
        return;
    }
    ZET_LOG_INFO(gCategory.Get(), "Sending low master volume (%d) event for %s", static_cast<int>(volume),
                 NameOf(microphone));
    NorvuClientPrivateOutEventDeviceState event{};
    event.values[0] = 2;
    event.values[1] = volume;
    const char *name = NameOf(microphone);
    memcpy(event.deviceName, name, strnlen(name, sizeof event.deviceName - 1));
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_LOW_MICROPHONE_VOLUME, &event, sizeof event);
}

int32_t GetMicrophoneVolume(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestVolume))
        return 2;
    NorvuClientRequestVolume answer{0};
    if (DoNotChangeMasterVolume(logic)) {
        answer.volume = StoredStreamGain(logic);
    } else {
        answer.volume = StoredMasterVolume(logic);
        AppLogicAppObjReader reader(logic);
        ZetAudioCapturer *microphone = ActiveMicrophone(reader.get());
        uint32_t volume = 0;
        if (microphone == nullptr) {
            if (reader.get() != nullptr)
                ZET_LOG_DEBUG(gCategory.Get(), "Failed to read master volume");
        } else if (!ZetAppGetMicrophoneMasterVolume(microphone, &volume)) {
            ZET_LOG_DEBUG(gCategory.Get(), "Failed to read master volume for %s", NameOf(microphone));
        } else if (volume <= 100) {
            answer.volume = volume * 655;
        } else {
            ZET_LOG_DEBUG(gCategory.Get(), "Found invalid master volume %u", volume);
            ApplyVolumes(logic, microphone);
            ZetAppGetMicrophoneMasterVolume(microphone, &volume);
        }
    }
    memcpy(record, &answer, sizeof answer);
    return 0;
}

int32_t SetMicrophoneVolume(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestVolume))
        return 2;
    NorvuClientRequestVolume request;
    memcpy(&request, record, sizeof request);
    const uint32_t value = request.volume < kScaleMax ? request.volume : kScaleMax;
    if (logic->configuration == nullptr || !AppConfigurationSetMicrophoneMasterVolume(logic->configuration, value))
        ZET_LOG_WARNING(gCategory.Get(), "AppConfigurationSetMicrophoneMasterVolume() returned error!");
    ApplyMicrophoneVolumes(logic);
    return 0;
}

void SetSpeakerMute(AppLogic *logic, ZetBool mute) {
    NorvuClientOutEventMuted answer{};
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *appObj = reader.get();
        if (appObj == nullptr) {
            answer.errorCode = 1;
        } else {
            ZET_LOG_INFO(gCategory.Get(), "mute flag is %s", mute ? "ZET_TRUE" : "ZET_FALSE");
            if (appObj->renderer.audio != nullptr) {
                ZetMutexGuard guard(&appObj->renderer.audio->speakerLock);
                ZetAudioPlaybackDevice *speaker = appObj->renderer.audio->speaker;
                if (speaker != nullptr) {
                    if (mute)
                        ZetAudioPlaybackDeviceMute(speaker);
                    else
                        ZetAudioPlaybackDeviceUnmute(speaker);
                }
            }
            const uint32_t state = logic->state.load();
            if (appObj->localParticipant != nullptr && (state == APP_STATE_JOINING || state == APP_STATE_JOINED))
                ZetLocalParticipantSetAudioReceiveMode(appObj->localParticipant, mute ? 0 : 3);
            logic->speakerMuted.store(mute != ZET_FALSE);
            answer.isMuted = logic->speakerMuted.load() ? 1 : 0;
        }
    }
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT, &answer, sizeof answer);
}

ZetBool AppAudioControlOnGuiEvent(AppLogic *logic, const AppLogicEvent *event) {
    if (event->type != NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_OUT)
        return ZET_FALSE;
    if (event->parameter != nullptr && event->size == sizeof(NorvuClientInEventMute))
        SetSpeakerMute(logic, static_cast<const NorvuClientInEventMute *>(event->parameter)->willMute ? ZET_TRUE
                                                                                                      : ZET_FALSE);
    return ZET_TRUE;
}

ZetBool AppAudioControlOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size, int32_t *result) {
    switch (request) {
    case NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN:
        *result = GetMicrophoneVolume(logic, record, size);
        return ZET_TRUE;
    case NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN:
        *result = SetMicrophoneVolume(logic, record, size);
        return ZET_TRUE;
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
