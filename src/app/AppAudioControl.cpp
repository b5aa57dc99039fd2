/*
 * Turns the client's audio requests and GUI events into configuration values, device volumes,
 * mutes and echo and gain processing, and reports mute changes back as out events.
 * AppAudioControlOnRequest and AppAudioControlOnGuiEvent dispatch to the handlers, which in
 * general store a setting first and then apply it from the store. Entry points that take just the
 * logic open an AppLogicAppObjReader and pass the object to a form that takes it directly, for
 * callers already holding a reader. Speaker access goes through the renderer's speakerLock. The
 * echo coupling record at the end has its own lock and must be constructed before its other
 * functions have any effect.
 */
#include "app/AppAudioControl.h"

#include <string.h>

#include "Os/ZetNamedLogCategory.h"
#include "app/AppAudioProcessing.h"
#include "app/AppCallObjects.h"
#include "app/AppConfigurationRegistry.h"
#include "app/NorvuClient.h"
#include "app/AppDeviceSelectionDB.h"
#include "app/AppDeviceSelectionManager.h"
#include "appframework/ZetAppRendererAudio.h"
#include "client/ZetLocalParticipant.h"
#include "devices/ZetAudioCapturer.h"
#include "audio/ZetAudioOldAgc.h"
#include "devices/ZetAudioPlaybackDevice.h"

namespace {

ZetNamedLogCategory gAppAudioControlCategory("App");

// Top of the volume scale used in requests and in the configuration. Microphone code converts to
// percent with a plain division by 655: 65535 / 655 gives 100 and 19661 / 655 gives 30. Speaker
// code uses the two conversion functions below, because its maximum depends on the device.
constexpr uint32_t kScaleMax = 65535;

// M of the renderer's current speaker, read under the speaker lock so that
// the device cannot be switched away while its name is read.
uint32_t CurrentSpeakerMax(ZetAppObj *appObj) {
    // With no renderer audio there is no lock to take, so the limit for an unnamed speaker, 200,
    // is used.
    if (appObj == nullptr || appObj->renderer.audio == nullptr)
        return SpeakerVolumeMax(nullptr);
    ZetMutexGuard guard(&appObj->renderer.audio->speakerLock);
    const ZetAudioPlaybackDevice *speaker = appObj->renderer.audio->speaker;
    return SpeakerVolumeMax(speaker != nullptr ? ZetStringCStr(&speaker->name) : nullptr);
}

// A missing configuration and a failed write are treated alike: the failure is logged and the
// caller carries on, so it cannot tell that the value was not kept.
void StoreSpeakerVolume(AppLogic *logic, uint32_t value) {
    if (logic->configuration == nullptr || !AppConfigurationSetSpeakerVolume(logic->configuration, value))
        ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "AppConfigurationSetSpeakerVolume() returned error!");
}

// Without a configuration the volume is 26214, which is 80 percent for a speaker with a maximum of
// 200 (26214 * 200 / 65535) and 60 percent for one with 150.
uint32_t StoredSpeakerVolume(AppLogic *logic) {
    return logic->configuration != nullptr ? AppConfigurationGetSpeakerVolume(logic->configuration) : 26214;
}

// A missing configuration counts as permission to change the master volume.
bool DoNotChangeMasterVolume(AppLogic *logic) {
    return logic->configuration != nullptr && AppConfigurationGetDoNotChangeMicMasterVolume(logic->configuration);
}

// The fallback 19661 comes out as 30 percent after the division by 655.
uint32_t StoredMasterVolume(AppLogic *logic) {
    return logic->configuration != nullptr ? AppConfigurationGetMicrophoneMasterVolume(logic->configuration) : 19661;
}

// Falls back to full scale, so without a configuration the stream is set to 100 percent.
uint32_t StoredStreamGain(AppLogic *logic) {
    return logic->configuration != nullptr ? AppConfigurationGetMicrophoneStreamVolumeGain(logic->configuration)
                                           : kScaleMax;
}

// Does not ask for a local participant, unlike LiveMicrophone further down. Volume work can
// therefore reach a microphone outside a call, while mute, echo and gain work cannot. The result
// may be null and callers have to test it.
ZetAudioCapturer *ActiveMicrophone(ZetAppObj *appObj) {
    return appObj != nullptr ? ZetAppCapturerGetMicrophone(&appObj->capturer) : nullptr;
}

// Dereferences the microphone unchecked, so it must be called after a null test. The text belongs
// to the microphone's own string and must not be kept beyond it.
const char *NameOf(const ZetAudioCapturer *microphone) { return ZetStringCStr(&microphone->name); }

// Pushes the stored master volume to the microphone, unless the configuration forbids it. A
// selected microphone name must also be available; without one the device is left as it is. The
// name itself is used for the warning only.
void UpdateMasterVolume(AppLogic *logic, ZetAudioCapturer *microphone) {
    if (DoNotChangeMasterVolume(logic)) {
        ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "Configured for not changing microphone master volume");
        return;
    }
    if (microphone == nullptr)
        return;
    ZetString selected;
    ZetStringConstructDefault(&selected, logic->allocator);
    if (DeviceSelectionManagerGetSelectedDeviceName(DEVICE_KIND_MICROPHONE, &selected)) {
        const uint32_t percent = StoredMasterVolume(logic) / 655;
        if (!ZetAppSetMicrophoneMasterVolume(microphone, percent))
            ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "Failed to change microphone master volume of %s to (%d)",
                            ZetStringCStr(&selected), static_cast<int>(percent));
    }
    // Reached whether or not a name was found, since the string is constructed before the lookup.
    ZetStringDestruct(&selected);
}

// The stream gain is set even when the master volume must not be changed; the check for that sits
// inside UpdateMasterVolume and covers the master volume alone.
void ApplyVolumes(AppLogic *logic, ZetAudioCapturer *microphone) {
    if (microphone != nullptr)
        ZetAudioCapturerSetVolume(microphone, StoredStreamGain(logic) / 655);
    UpdateMasterVolume(logic, microphone);
}

// Matters just in the mode where the master volume is left alone: the program will not raise a low
// volume itself there, so it tells the client instead.
void CheckMasterVolume(AppLogic *logic, ZetAppObj *appObj) {
    if (!DoNotChangeMasterVolume(logic))
        return;
    ZetAudioCapturer *microphone = ActiveMicrophone(appObj);
    if (microphone == nullptr)
        return;
    uint32_t volume = 0;
    if (!ZetAppGetMicrophoneMasterVolume(microphone, &volume)) {
        ZET_LOG_INFO(gAppAudioControlCategory.Get(), "Failed to read master volume of %s", NameOf(microphone));
        return;
    }
    // The limit is inclusive at 9: a reading of 9 sends the event, a reading of 10 is merely
    // logged.
    if (volume > 9) {
        ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "Master volume of %s is %d", NameOf(microphone),
                      static_cast<int>(volume));
        return;
    }
    ZET_LOG_INFO(gAppAudioControlCategory.Get(), "Sending low master volume (%d) event for %s",
                 static_cast<int>(volume), NameOf(microphone));
    NorvuClientPrivateOutEventDeviceState event{};
    event.values[0] = 2;
    event.values[1] = volume;
    const char *name = NameOf(microphone);
    // Copies at most one byte less than the field holds. The event was zeroed when it was
    // declared, so the last byte stays zero and a long name is cut but still terminated.
    memcpy(event.deviceName, name, strnlen(name, sizeof event.deviceName - 1));
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_LOW_MICROPHONE_VOLUME, &event, sizeof event);
}

} // namespace

// Matches a part of the name, so prefixes and suffixes around it do not matter. A null name gets
// 200. The result is never 0, which lets SetSpeakerVolume use 0 to mean that there is no call.
uint32_t SpeakerVolumeMax(const char *speakerName) {
    return speakerName != nullptr && strstr(speakerName, "Chat 50") != nullptr ? 150 : 200;
}

// Converts a scale value to the percent given to the device. Up to 100 the result is linear; above
// that, the stretch from 100 to max is compressed by (max - 100) / 100. With max 200 nothing
// changes, so 65535 gives 200. With max 150, 65535 first gives 150 and then 100 + 50 * 50 / 100 =
// 125.
uint32_t SpeakerVolumeScaleToPercent(uint32_t value, uint32_t max) {
    // Widened to 64 bits first, because a large value times 200 would not fit in 32 bits.
    const uint64_t product = static_cast<uint64_t>(max) * value;
    uint64_t d = product / kScaleMax;
    // Rounds to the nearest percent. The divisor is odd, so there is no exact tie: a remainder of
    // 32767 rounds down and 32768 rounds up. This makes up for the truncation in the opposite
    // conversion: at max 200, 81 percent becomes 26541, which is 80.998 percent and returns as 81.
    if (product % kScaleMax > kScaleMax / 2)
        ++d;
    if (max <= 100 || d <= 100)
        return static_cast<uint32_t>(d);
    return static_cast<uint32_t>(100 + (max - 100) * (d - 100) / 100);
}

// Inverse of SpeakerVolumeScaleToPercent: the part above 100 is stretched back before scaling.
// With max 150, 125 becomes 25 * 100 / 50 + 100 = 150 and so 65535. Integer division loses a
// little in the stretched part: a linear 125 is compressed to 112 and comes back as 124, which
// compresses to 112 again.
uint32_t SpeakerVolumePercentToScale(uint32_t percent, uint32_t max) {
    // Keeps the low 16 bits only, so a percent above 65535 wraps around.
    uint64_t p = static_cast<uint16_t>(percent);
    // Guards the division at the end. The division by max - 100 is guarded by its own condition.
    if (max == 0)
        return 0;
    if (p > 100 && max > 100)
        p = (p - 100) * 100 / (max - 100) + 100;
    return static_cast<uint32_t>(p * kScaleMax / max);
}

void ApplySpeakerVolumeToDevice(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    AppAudioApplySpeakerVolume(logic, reader.get());
}

// Takes the object from a caller that already holds a reader. The volume comes from the
// configuration and not from an argument, so a new value must be stored before this is called.
void AppAudioApplySpeakerVolume(AppLogic *logic, ZetAppObj *appObj) {
    if (appObj == nullptr)
        return;
    const uint32_t value = StoredSpeakerVolume(logic);
    const uint32_t percent = SpeakerVolumeScaleToPercent(value, CurrentSpeakerMax(appObj));
    ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "Volume scale value %u normalized to %u%% to apply to audio device",
                  value, percent);
    // The renderer is set only while there is a local participant. Otherwise the stored value
    // waits until a later call to this function.
    if (appObj->localParticipant != nullptr)
        ZetAppRendererSetSpeakerVolume(&appObj->renderer, percent);
}

// Returns 2 for a missing record or one of the wrong size, 1 when the volume was stored but there
// is no call to apply it to, and 0 when it was stored and handed on to be applied. On 0 the record
// has been rewritten with the value actually used.
int32_t SetSpeakerVolume(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestVolume))
        return 2;
    NorvuClientRequestVolume request;
    // The record is an untyped pointer, so it is copied into a local structure instead of being
    // cast, which avoids any demand on its alignment.
    memcpy(&request, record, sizeof request);
    // Stays 0 when there are no call objects or no local participant. The inner block ends the
    // reader's life before ApplySpeakerVolumeToDevice opens its own.
    uint32_t max = 0;
    {
        AppLogicAppObjReader reader(logic);
        if (reader.get() != nullptr && reader.get()->localParticipant != nullptr)
            max = CurrentSpeakerMax(reader.get());
    }
    if (max == 0) {
        // Without a call the speaker's limit is not known, so the value is stored exactly as
        // requested, with no rounding to a whole percent.
        StoreSpeakerVolume(logic, request.volume);
        return 1;
    }
    // Going to percent and back snaps the value to a step the device can take. With max 200, a
    // request of 26300 is 80 percent and comes back as 26214, so the client shows the same volume
    // that is stored and applied.
    const uint32_t percent = SpeakerVolumeScaleToPercent(request.volume, max);
    request.volume = SpeakerVolumePercentToScale(percent, max);
    memcpy(record, &request, sizeof request);
    ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "Normalized volume %u%% converted to %u scale value", percent,
                  request.volume);
    // Must come before the apply step, which reads the volume back from the configuration.
    StoreSpeakerVolume(logic, request.volume);
    ApplySpeakerVolumeToDevice(logic);
    return 0;
}

int32_t GetSpeakerVolume(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestVolume))
        return 2;
    // The stored volume is the answer when there is no speaker to ask; a live speaker's volume
    // replaces it below.
    NorvuClientRequestVolume answer{StoredSpeakerVolume(logic)};
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *appObj = reader.get();
        if (appObj != nullptr && appObj->renderer.audio != nullptr) {
            // Held across both the volume and the name, so that the percent is scaled with the
            // limit of the speaker that is current at that moment.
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
    AppAudioApplyMicrophoneVolumes(logic, reader.get());
}

void AppAudioApplyMicrophoneVolumes(AppLogic *logic, ZetAppObj *appObj) {
    ApplyVolumes(logic, ActiveMicrophone(appObj));
}

// Leaves the stream gain alone, in contrast to ApplyMicrophoneVolumes.
void LogicUpdateMicrophoneMasterVolume(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    UpdateMasterVolume(logic, ActiveMicrophone(reader.get()));
}

void LogicSaveMicMasterVolume(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    AppAudioSaveMasterVolume(logic, reader.get());
}

// Remembers the microphone's present master volume for AppAudioRestoreMasterVolume. Nothing is
// saved when the volume may not be changed, when there is no microphone or when reading fails; an
// earlier saved value then stays in place.
void AppAudioSaveMasterVolume(AppLogic *logic, ZetAppObj *appObj) {
    if (DoNotChangeMasterVolume(logic))
        return;
    ZetAudioCapturer *microphone = ActiveMicrophone(appObj);
    uint32_t volume = 0;
    if (microphone != nullptr && ZetAppGetMicrophoneMasterVolume(microphone, &volume)) {
        // The value is stored before the flag, so a thread that sees the flag set also finds the
        // volume that belongs to it.
        logic->savedMicMasterVolume.store(volume);
        logic->micMasterVolumeSaved.store(true);
    }
}

void LogicRestoreMicMasterVolume(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    AppAudioRestoreMasterVolume(logic, reader.get());
}

// Uses up the saved volume: the flag and the value are cleared at the end even when there is no
// microphone or setting it fails, so one save leads to at most one attempt. The volume is a device
// percent as it was read, not a scale value, and needs no conversion.
void AppAudioRestoreMasterVolume(AppLogic *logic, ZetAppObj *appObj) {
    if (logic->micMasterVolumeSaved.load()) {
        ZetAudioCapturer *microphone = ActiveMicrophone(appObj);
        if (microphone != nullptr) {
            const uint32_t volume = logic->savedMicMasterVolume.load();
            if (ZetAppSetMicrophoneMasterVolume(microphone, volume))
                ZET_LOG_INFO(gAppAudioControlCategory.Get(), "Restored microphone master volume of %s to %d",
                             NameOf(microphone), static_cast<int>(volume));
            else
                ZET_LOG_WARNING(gAppAudioControlCategory.Get(),
                                "Failed to restore microphone master volume of %s to %d", NameOf(microphone),
                                static_cast<int>(volume));
        }
    }
    logic->micMasterVolumeSaved.store(false);
    logic->savedMicMasterVolume.store(0);
}

void CheckMicrophoneMasterVolume(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    CheckMasterVolume(logic, reader.get());
}

// Answers with the stream gain when the master volume is not to be changed, otherwise with the
// live master volume, and with the stored one when no usable reading can be had. Read failures do
// not reach the caller: the result is 2 for a bad record and 0 in all other cases.
int32_t GetMicrophoneVolume(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestVolume))
        return 2;
    NorvuClientRequestVolume answer{0};
    if (DoNotChangeMasterVolume(logic)) {
        answer.volume = StoredStreamGain(logic);
    } else {
        // Set first as the fallback; the branches below overwrite it only after a valid reading.
        answer.volume = StoredMasterVolume(logic);
        AppLogicAppObjReader reader(logic);
        ZetAudioCapturer *microphone = ActiveMicrophone(reader.get());
        uint32_t volume = 0;
        if (microphone == nullptr) {
            // Stays silent when there are no call objects at all, so the message appears only when
            // the objects exist without a microphone.
            if (reader.get() != nullptr)
                ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "Failed to read master volume");
        } else if (!ZetAppGetMicrophoneMasterVolume(microphone, &volume)) {
            ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "Failed to read master volume for %s", NameOf(microphone));
        } else if (volume <= 100) {
            // A full 100 percent becomes 65500 and not 65535. Dividing by 655 still gives 100, so
            // the value survives a round trip through SetMicrophoneVolume.
            answer.volume = volume * 655;
        } else {
            // A reading above 100 is not a percent. The stored volumes are pushed to the device
            // again and the stored master volume remains the answer.
            ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "Found invalid master volume %u", volume);
            ApplyVolumes(logic, microphone);
            ZetAppGetMicrophoneMasterVolume(microphone, &volume);
        }
    }
    memcpy(record, &answer, sizeof answer);
    return 0;
}

// Unlike SetSpeakerVolume, this does not write the record back, and it returns 0 even when the
// value could not be stored or no microphone is present.
int32_t SetMicrophoneVolume(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestVolume))
        return 2;
    NorvuClientRequestVolume request;
    memcpy(&request, record, sizeof request);
    // Limits the value to full scale, so the later division by 655 cannot give more than 100
    // percent.
    const uint32_t value = request.volume < kScaleMax ? request.volume : kScaleMax;
    if (logic->configuration == nullptr || !AppConfigurationSetMicrophoneMasterVolume(logic->configuration, value))
        ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "AppConfigurationSetMicrophoneMasterVolume() returned error!");
    ApplyMicrophoneVolumes(logic);
    return 0;
}

// Mutes the playback device, switches the participant's receive mode and records the flag, then
// reports the outcome. Without call objects the flag is left alone and the event carries errorCode
// 1.
void SetSpeakerMute(AppLogic *logic, ZetBool mute) {
    NorvuClientOutEventMuted answer{};
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *appObj = reader.get();
        if (appObj == nullptr) {
            answer.errorCode = 1;
        } else {
            ZET_LOG_INFO(gAppAudioControlCategory.Get(), "mute flag is %s", mute ? "ZET_TRUE" : "ZET_FALSE");
            if (appObj->renderer.audio != nullptr) {
                ZetMutexGuard guard(&appObj->renderer.audio->speakerLock);
                ZetAudioPlaybackDevice *speaker = appObj->renderer.audio->speaker;
                // A missing speaker is not an error: the receive mode and the flag are still
                // updated below.
                if (speaker != nullptr) {
                    if (mute)
                        ZetAudioPlaybackDeviceMute(speaker);
                    else
                        ZetAudioPlaybackDeviceUnmute(speaker);
                }
            }
            const uint32_t state = logic->state.load();
            // The receive mode is touched only while joining or joined; in other states just the
            // device and the flag change.
            if (appObj->localParticipant != nullptr && (state == APP_STATE_JOINING || state == APP_STATE_JOINED))
                ZetLocalParticipantSetAudioReceiveMode(appObj->localParticipant, mute ? 0 : 3);
            logic->speakerMuted.store(mute != ZET_FALSE);
            answer.isMuted = logic->speakerMuted.load() ? 1 : 0;
        }
    }
    // Sent after the block, when the reader and the speaker lock have been released, so whatever
    // handles the event does not run under them.
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT, &answer, sizeof answer);
}

namespace {

// The microphone of a call: the objects, the capturer's microphone and the
// call's local participant.
ZetAudioCapturer *LiveMicrophone(ZetAppObj *appObj) {
    return appObj != nullptr && appObj->localParticipant != nullptr ? ZetAppCapturerGetMicrophone(&appObj->capturer)
                                                                     : nullptr;
}

// Any state other than idle counts, so this is already true while joining, before the call is
// established.
bool InCall(AppLogic *logic) { return logic->state.load() != APP_STATE_IDLE; }

uint32_t AppAudioControlMethod(AppLogic *logic) {
    return logic->configuration != nullptr ? AppConfigurationGetAecAgcMethod(logic->configuration) : 0;
}

// Writes the configuration only. The device manager holds its own copy of the setting, which the
// callers update separately.
void EnableEchoCancellationSetting(AppLogic *logic, bool on) {
    if (logic->configuration == nullptr)
        return;
    if (on)
        AppConfigurationEnableEchoCancellation(logic->configuration);
    else
        AppConfigurationDisableEchoCancellation(logic->configuration);
}

// The flag is off while the system offers echo cancellation: not a valid
// state, so it is turned on again. True when the microphone is to get it.
bool AuditEchoCancellationState(AppLogic *logic, ZetAudioCapturer *microphone) {
    // A capability of 0 means there is nothing to correct, and so does a setting that is already
    // on in the device manager.
    const uint32_t capability =
        AppAudioOsCapability(&AppAudioGetOsOperations()->echoCancellation, microphone);
    if (capability == 0 || DeviceSelectionManagerEchoCancellationEnabled())
        return false;
    // Both stores are changed, the configuration here and the device manager next; the gain
    // setting is passed through unchanged.
    EnableEchoCancellationSetting(logic, true);
    if (!DeviceSelectionManagerSetAudioSetting(ZET_TRUE, DeviceSelectionManagerAgcEnabled(),
                                               InCall(logic) ? ZET_TRUE : ZET_FALSE))
        ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "Failed to disable echo cancellation on device manager DB");
    ZET_LOG_WARNING(gAppAudioControlCategory.Get(),
                    "Disabled status of AEC for %s is not valid. Enabling AEC for this device.", NameOf(microphone));
    return true;
}

// Decides whether echo cancellation is on and passes the result on with the method, the
// participant's part and the noise suppressor. Does nothing without a live microphone.
void ApplyEcho(AppLogic *logic, ZetAppObj *appObj, ZetBool flag) {
    ZetAudioCapturer *microphone = LiveMicrophone(appObj);
    if (microphone == nullptr)
        return;
    // The audit runs only when the flag is off, and it can turn that off into on. A caller asking
    // for off therefore gets it only where the system offers no echo cancellation, or while the
    // device manager still has the setting on.
    const bool decision = flag || AuditEchoCancellationState(logic, microphone);
    AppAudioApplyEchoCancellationTo(decision ? ZET_TRUE : ZET_FALSE, AppAudioControlMethod(logic), microphone,
                                    ZetAppParticipantGetAes(AppObjCallParticipant(appObj)),
                                    appObj->capturer.noiseSuppressor);
}

void ApplyGain(AppLogic *logic, ZetAppObj *appObj, ZetBool flag) {
    // Tested apart from the microphone so that having no call objects stays silent, while a call
    // without a microphone is logged.
    if (appObj == nullptr)
        return;
    ZetAudioCapturer *microphone = LiveMicrophone(appObj);
    if (microphone == nullptr) {
        ZET_LOG_INFO(gAppAudioControlCategory.Get(), "No mic selected to apply the AGC setting");
        return;
    }
    AppAudioApplyGainControlTo(flag, AppAudioControlMethod(logic), microphone, appObj->capturer.gainControl);
}

// The device path of a mute: capture goes on, nothing is sent.
void MicrophoneMute(ZetAppObj *appObj) {
    ZetAudioCapturer *microphone = LiveMicrophone(appObj);
    if (microphone == nullptr)
        return;
    ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "calling ZetAppCapturerUnshareAudio_()");
    ZetAudioOldAgcSetMuteOn(appObj->capturer.gainControl);
    ZetAudioCapturerMute(microphone);
    ZetAppCapturerUnshareAudio_(&appObj->capturer);
}

// Undoes MicrophoneMute, then also starts the capture and applies echo and gain again. The
// processing comes after the start, the same order that AppAudioStartCapture keeps. The object is
// passed along, so no second reader is opened inside the caller's.
void MicrophoneUnmute(AppLogic *logic, ZetAppObj *appObj) {
    ZetAudioCapturer *microphone = LiveMicrophone(appObj);
    if (microphone == nullptr)
        return;
    ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "calling ZetAppCapturerShareAudio_()");
    ZetAudioOldAgcSetMuteOff(appObj->capturer.gainControl);
    ZetAudioCapturerUnmute(microphone);
    ZetAppCapturerShareAudio_(&appObj->capturer);
    ZetAppCapturerStartAudio(&appObj->capturer);
    AppAudioApplyProcessing(logic, appObj);
}

void SendMuted(AppLogic *logic, uint32_t event, bool muted) {
    NorvuClientOutEventMuted answer{};
    answer.isMuted = muted ? 1 : 0;
    AppLogicSendOutEvent(logic, event, &answer, sizeof answer);
}

const char *MutedName(bool muted) { return muted ? "MUTED" : "UNMUTED"; }

// The name of the selected device of kind, or false.
bool AppAudioControlSelectedName(AppLogic *logic, uint32_t kind, ZetString *name) {
    if (ZetStringConstructDefault(name, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppAudioControlCategory.Get(), "ZetStringConstructDefault() returned error!");
        return false;
    }
    if (DeviceSelectionManagerGetSelectedDeviceName(kind, name))
        return true;
    ZetStringDestruct(name);
    return false;
}

// Under the record's lock.
void EchoCouplingClear(AppLogic::AppEchoCoupling &record) {
    record.valid = record.detected = 0;
    record.counter = 0;
    ZetStringClear(&record.microphone);
    ZetStringClear(&record.speaker);
}

// Starts the record afresh for the devices now selected, under the record's lock. It becomes valid
// only when both names were read; if the second lookup fails, the first name may already be
// replaced, but valid stays 0 and the names are not used.
void EchoCouplingRefresh(AppLogic::AppEchoCoupling &record) {
    record.valid = record.detected = 0;
    record.counter = 0;
    if (!DeviceSelectionManagerEchoCancellationEnabled())
        return;
    if (DeviceSelectionManagerGetSelectedDeviceName(DEVICE_KIND_MICROPHONE, &record.microphone) &&
        DeviceSelectionManagerGetSelectedDeviceName(DEVICE_KIND_SPEAKER, &record.speaker))
        record.valid = 1;
}

} // namespace

void ApplyEchoCancellation(AppLogic *logic, ZetBool flag) {
    AppLogicAppObjReader reader(logic);
    ApplyEcho(logic, reader.get(), flag);
}

void ApplyAgcSettingToDevice(AppLogic *logic, ZetBool flag) {
    AppLogicAppObjReader reader(logic);
    ApplyGain(logic, reader.get(), flag);
}

void ApplyAudioProcessingSettings(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    AppAudioApplyProcessing(logic, reader.get());
}

// Gain comes after echo, because gain control depends on the state in which the echo step leaves
// the suppressor.
void AppAudioApplyProcessing(AppLogic *logic, ZetAppObj *appObj) {
    ApplyEcho(logic, appObj, DeviceSelectionManagerEchoCancellationEnabled());
    ApplyGain(logic, appObj, DeviceSelectionManagerAgcEnabled());
}

// The local and the server mute are separate flags, and the device path is open only when both are
// off. While the server mutes, this records the user's wish without touching the device. Example:
// the server mutes, the user unmutes, and the microphone opens only once the server unmutes.
void SetMicrophoneMute(AppLogic *logic, ZetBool mute) {
    ZET_LOG_INFO(gAppAudioControlCategory.Get(), "Microphone will be %s", mute ? "muted" : "unmuted");
    if (!logic->microphoneServerMuted) {
        AppLogicAppObjReader reader(logic);
        if (mute)
            MicrophoneMute(reader.get());
        else
            MicrophoneUnmute(logic, reader.get());
    }
    logic->microphoneMuted = mute ? 1 : 0;
    // Reports the user's own flag, so the client may be told unmuted while the server still keeps
    // the microphone muted.
    SendMuted(logic, NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN, logic->microphoneMuted != 0);
}

// Counterpart of SetMicrophoneMute for the server's flag. If the user is muted when the server
// unmutes, the device stays muted and only the flag changes. A repeated order changes nothing, but
// the event is still sent.
void SetMicrophoneMuteByServer(AppLogic *logic, ZetBool mute) {
    const bool server = logic->microphoneServerMuted != 0, local = logic->microphoneMuted != 0;
    ZET_LOG_INFO(gAppAudioControlCategory.Get(),
                 "server mute/unmute triggered for audio - server mute action is <%s>, with the current local mute "
                 "flag being <%s>",
                 mute ? "MUTE" : "UNMUTE", MutedName(local));
    ZET_LOG_INFO(gAppAudioControlCategory.Get(), " current server mute flag being <%s>", MutedName(server));
    if (mute != server) {
        // The user's mute already keeps the device path muted.
        if (!local && logic->appObjExists) {
            AppLogicAppObjReader reader(logic);
            if (mute)
                MicrophoneMute(reader.get());
            else
                MicrophoneUnmute(logic, reader.get());
        }
        logic->microphoneServerMuted = mute ? 1 : 0;
    }
    SendMuted(logic, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN, logic->microphoneServerMuted != 0);
}

ZetBool StartAudioCapt(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    return AppAudioStartCapture(logic, reader.get());
}

// Returns ZET_FALSE silently when a precondition is missing: call objects, a selected microphone
// or a local participant. Once those hold, a missing microphone or a failed start is logged and
// also reported to the user.
ZetBool AppAudioStartCapture(AppLogic *logic, ZetAppObj *appObj) {
    if (appObj == nullptr || !logic->microphoneSelected || !logic->appObjExists || appObj->localParticipant == nullptr)
        return ZET_FALSE;
    ZetAudioCapturer *microphone = ZetAppCapturerGetMicrophone(&appObj->capturer);
    bool started = false;
    if (microphone != nullptr) {
        ZET_LOG_INFO(gAppAudioControlCategory.Get(), "Starting audio capture using mic %s", NameOf(microphone));
        started = ZetAppCapturerStartAudio(&appObj->capturer) != ZET_FALSE;
        ZET_LOG_DEBUG(gAppAudioControlCategory.Get(), "returned from ZetAppCapturerStartAudio()");
    }
    if (!started) {
        ZET_LOG_ERROR(gAppAudioControlCategory.Get(), "ZetAppCapturerStartAudio() returned error!");
        AppLogicSendUserMessage(logic, NORVU_CLIENT_MESSAGE_TYPE_START_AUDIO_INTERNAL_ERROR, 0);
        return ZET_FALSE;
    }
    // Processing, volumes and the low volume check follow only after a successful start. The check
    // comes last so that it reads the volume after the stored settings were applied.
    AppAudioApplyProcessing(logic, appObj);
    AppAudioApplyMicrophoneVolumes(logic, appObj);
    CheckMasterVolume(logic, appObj);
    if (logic->roomSystem && logic->configuration != nullptr) {
        // The starting value stands if the query leaves the variable untouched; 16384 is 25
        // percent after the division by 655. The result goes into the configuration only, so it
        // reaches a microphone when the volumes are next applied.
        uint32_t volume = 16384;
        AppConfigurationQueryValueWithPath_(APP_CONFIGURATION_ROOT_CURRENT_USER, "Software\\Norvu\\Norvu Desktop\\2.0",
                                            "Microphone Volume", APP_CONFIGURATION_KIND_U32, &volume,
                                            logic->allocator);
        if (!AppConfigurationSetMicrophoneMasterVolume(logic->configuration, volume))
            ZET_LOG_WARNING(gAppAudioControlCategory.Get(),
                            "AppConfigurationSetMicrophoneMasterVolume() returned error!");
    }
    if (ZetAudioCapturer *live = LiveMicrophone(appObj)) {
        ZetAudioCapturerUnmute(live);
        ZetAudioOldAgcSetMuteOff(appObj->capturer.gainControl);
    }
    return ZET_TRUE;
}

// Takes the wanted state of both settings and acts on those that differ from the device manager's.
// A caller changing one must pass the current value of the other. The old values are read up
// front, because later steps compare against them.
void OnGuiSetAudioSetting(AppLogic *logic, ZetBool echoCancellation, ZetBool gainControl) {
    const bool echoBefore = DeviceSelectionManagerEchoCancellationEnabled() != ZET_FALSE;
    const bool gainBefore = DeviceSelectionManagerAgcEnabled() != ZET_FALSE;
    // Reduced to bool so that any nonzero value counts as on in the comparisons.
    const bool echoWanted = echoCancellation != ZET_FALSE, gainWanted = gainControl != ZET_FALSE;
    AppLogicAppObjReader reader(logic);
    ZetAppObj *appObj = reader.get();
    const bool active = LiveMicrophone(appObj) != nullptr;
    bool echoChanged = false, gainChanged = false;
    if (echoWanted != echoBefore) {
        ZET_LOG_INFO(gAppAudioControlCategory.Get(),
                     echoWanted ? "Echo cancellation enabled" : "Echo cancellation disabled");
        // Has to run before the device manager is updated further down. Turning echo off works
        // here because the manager still reports it on, which makes the audit in ApplyEcho step
        // back. After the update the audit would see it off and, where the system offers echo
        // cancellation, turn it on again.
        if (active)
            ApplyEcho(logic, appObj, echoWanted ? ZET_TRUE : ZET_FALSE);
        EnableEchoCancellationSetting(logic, echoWanted);
        echoChanged = true;
    }
    if (gainWanted != gainBefore) {
        ZET_LOG_INFO(gAppAudioControlCategory.Get(), gainWanted ? "AudioAGC enabled" : "AudioAGC disabled");
        if (logic->configuration != nullptr) {
            if (gainWanted)
                AppConfigurationEnableAudioAGC(logic->configuration);
            else
                AppConfigurationDisableAudioAGC(logic->configuration);
        }
        ApplyGain(logic, appObj, gainWanted ? ZET_TRUE : ZET_FALSE);
        gainChanged = true;
    }
    if (echoChanged || gainChanged) {
        // The engine's gain control follows the suppressor's state.
        if (!gainChanged)
            ApplyGain(logic, appObj, gainBefore ? ZET_TRUE : ZET_FALSE);
        if (!DeviceSelectionManagerSetAudioSetting(echoCancellation, gainControl, InCall(logic) ? ZET_TRUE : ZET_FALSE))
            ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "Failed to update audio setting to device manager");
    }
    // Going from both settings off to at least one on sets the stream gain again from the
    // configuration. This is skipped for a room system and when there is no live microphone.
    if (!logic->roomSystem && !echoBefore && !gainBefore && (echoWanted || gainWanted) && active)
        ZetAudioCapturerSetVolume(LiveMicrophone(appObj), StoredStreamGain(logic) / 655);
}

// Stores methods 0 and 3. Values 1 and 2 are not stored, but the settings are still applied again
// with the method already configured. Other values end the function with no effect beyond the log.
void OnGuiChangeAecAgcMethod(AppLogic *logic, uint32_t value) {
    if (value == 0 || value == 3) {
        ZET_LOG_INFO(gAppAudioControlCategory.Get(), "UI - AEC method is changed to %d", static_cast<int>(value));
        if (logic->configuration == nullptr || !AppConfigurationSetAecAgcMethod(logic->configuration, value))
            ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "AppConfigurationSetAecAgcMethod() returned error!");
    } else if (value == 1 || value == 2) {
        ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "GUI - Attempt to set AEC method to invalid value %d ignored",
                        static_cast<int>(value));
    } else {
        ZET_LOG_ERROR(gAppAudioControlCategory.Get(), "GUI - Attempt to set AEC method to invalid value %d ignored",
                      static_cast<int>(value));
        return;
    }
    ApplyAudioProcessingSettings(logic);
}

// Chooses the echo setting for the selected microphone and speaker. It goes off when cancellation
// is not recommended for the pair, stays on if it already was, and is turned on when the selection
// follows the system or sameAsSystem is set. It writes the configuration and the device manager;
// carrying the setting to the microphone is the work of ApplyAudioProcessingSettings.
void LogicUpdateEchoCancellationSetting(AppLogic *logic, ZetBool sameAsSystem) {
    DeviceDetail detail;
    if (DeviceDetailConstructDefault(&detail, logic->allocator) == nullptr) {
        ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "Failed to construct device detail for %s.", "microphone");
        return;
    }
    uint32_t indexes[2] = {DEVICE_SELECTION_NO_DEVICE, DEVICE_SELECTION_NO_DEVICE};
    const uint32_t kinds[2] = {DEVICE_KIND_MICROPHONE, DEVICE_KIND_SPEAKER};
    bool found = true;
    // Both devices are needed because the recommendation is for a pair, so the loop stops at the
    // first one missing. One detail object serves both rounds, since only the indexes are used
    // afterwards.
    for (uint32_t i = 0; i < 2 && found; ++i) {
        const char *kindName = DeviceSelectionGetDeviceTypeName(kinds[i]);
        if (!DeviceSelectionManagerGetSelectedDeviceDetails(kinds[i], &detail, &indexes[i])) {
            ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "Failed to get selected device for %s.", kindName);
            found = false;
        } else if (indexes[i] == DEVICE_SELECTION_NO_DEVICE) {
            ZET_LOG_DEBUG(gAppAudioControlCategory.Get(),
                          "Attempt to change echo cancellation failed becasue no %s is selected.", kindName);
            found = false;
        }
    }
    // Destructed before the early return, so both outcomes release it.
    DeviceDetailDestruct(&detail);
    if (!found)
        return;
    const ZetBool write = InCall(logic) ? ZET_TRUE : ZET_FALSE;
    const ZetBool gain = DeviceSelectionManagerAgcEnabled();
    const bool on = DeviceSelectionManagerEchoCancellationEnabled() != ZET_FALSE;
    // What is not recommended here is echo cancellation, not the devices. True thus means a
    // recommended pair that should run without it, which is why the messages below speak of
    // recommended devices.
    if (DeviceSelectionManagerIsEchoCancellationNotRecommended(indexes[0], indexes[1])) {
        if (on) {
            EnableEchoCancellationSetting(logic, false);
            if (DeviceSelectionManagerSetAudioSetting(ZET_FALSE, gain, write))
                ZET_LOG_INFO(gAppAudioControlCategory.Get(),
                             "Echo cancellation is disabled for the selected pair of recommended audio devices");
            else
                ZET_LOG_WARNING(gAppAudioControlCategory.Get(),
                                "Failed to disable echo cancellation on device manager DB");
        } else {
            ZET_LOG_INFO(gAppAudioControlCategory.Get(),
                         "Echo cancellation kept disabled for the selected pair of recommended audio devices");
        }
        // Matters when the device manager already had echo off: the configuration may still say
        // on, and this write brings it into line.
        EnableEchoCancellationSetting(logic, false);
        return;
    }
    if (on) {
        ZET_LOG_INFO(gAppAudioControlCategory.Get(),
                     "Selected pair of audio devices are not recommended. Echo cancellation remain "
                     "enabled(default or current user setting)");
        return;
    }
    // Without a configuration the method counts as history, so a setting that is off stays off
    // unless sameAsSystem is set.
    const uint32_t method = logic->configuration != nullptr
                                ? AppConfigurationGetDeviceSelectionMethod(logic->configuration)
                                : DEVICE_SELECTION_METHOD_HISTORY;
    if (method != DEVICE_SELECTION_METHOD_OS_DEFAULT && method != DEVICE_SELECTION_METHOD_OS_DEFAULT_USER &&
        !sameAsSystem) {
        ZET_LOG_INFO(gAppAudioControlCategory.Get(),
                     "Selected pair of audio devices are not recommended. Echo cancellation is kept "
                     "disabled(default or current user setting)");
        return;
    }
    EnableEchoCancellationSetting(logic, true);
    if (DeviceSelectionManagerSetAudioSetting(ZET_TRUE, gain, write))
        ZET_LOG_INFO(gAppAudioControlCategory.Get(),
                     "Echo cancellation is enabled for the selected pair of non-recommended audio devices");
    else
        ZET_LOG_WARNING(gAppAudioControlCategory.Get(), "Failed to enable echo cancellation on device manager DB");
}

// The record is both input and output: it brings the two device indexes and leaves with
// disableEcho set to 1 or 0.
int32_t GetEchoRecommendation(AppLogic *, void *record, uint32_t size) {
    NorvuClientRequestEchoRecommendation request;
    if (record == nullptr || size != sizeof request) {
        ZET_LOG_ERROR(gAppAudioControlCategory.Get(), "Parameter size is invalid!");
        return 2;
    }
    memcpy(&request, record, sizeof request);
    request.disableEcho = DeviceSelectionManagerIsEchoCancellationNotRecommended(request.micIndex, request.speakerIndex)
                              ? 1
                              : 0;
    memcpy(record, &request, sizeof request);
    return 0;
}

// A return of 0 means only that the record had the right size. An unknown device type, an index
// out of range, an empty name or a failed lookup all answer isRecommended 0, set before the
// checks.
int32_t CheckDeviceRecommendation(AppLogic *logic, void *record, uint32_t size) {
    NorvuClientRequestCheckRecommended request;
    if (record == nullptr || size != sizeof request) {
        ZET_LOG_ERROR(gAppAudioControlCategory.Get(), "Parameter size is invalid!");
        return 2;
    }
    memcpy(&request, record, sizeof request);
    request.isRecommended = 0;
    const uint32_t kind = request.deviceType;
    if ((kind == DEVICE_KIND_SPEAKER || kind == DEVICE_KIND_MICROPHONE || kind == DEVICE_KIND_CAMERA) &&
        request.deviceIndex < DeviceSelectionManagerGetNumDevices(kind)) {
        ZetString name;
        if (ZetStringConstructDefault(&name, logic->allocator) != nullptr) {
            if (DeviceSelectionManagerGetDeviceNameAtIndex(kind, request.deviceIndex, &name) &&
                ZetStringLength(&name) > 0 && DeviceSelectionManagerIsDeviceNameRecommended(kind, ZetStringCStr(&name)))
                request.isRecommended = 1;
            ZetStringDestruct(&name);
        }
    }
    memcpy(record, &request, sizeof request);
    return 0;
}

// Can be called again: once built, it returns ZET_TRUE and keeps the record. On failure the parts
// already made are destructed in reverse order, so nothing is left behind and a later call can
// start over.
ZetBool AudioEchoCouplingDataConstruct(AppLogic *logic) {
    AppLogic::AppEchoCoupling &record = logic->echoCoupling;
    if (record.built)
        return ZET_TRUE;
    record.valid = record.detected = 0;
    record.counter = 0;
    if (ZetMutexConstruct(&record.lock) == nullptr)
        return ZET_FALSE;
    if (ZetStringConstructDefault(&record.microphone, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppAudioControlCategory.Get(), "ZetStringConstructDefault() returned error!");
        ZetMutexDestruct(&record.lock);
        return ZET_FALSE;
    }
    if (ZetStringConstructDefault(&record.speaker, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppAudioControlCategory.Get(), "ZetStringConstructDefault() returned error!");
        ZetStringDestruct(&record.microphone);
        ZetMutexDestruct(&record.lock);
        return ZET_FALSE;
    }
    // Set last, because the other coupling functions use the lock and the strings as soon as they
    // see it.
    record.built = true;
    return ZET_TRUE;
}

void AudioEchoCouplingDataDestruct(AppLogic *logic) {
    AppLogic::AppEchoCoupling &record = logic->echoCoupling;
    // The exchange lets just one caller through, so a second call, or one without a successful
    // construct, does nothing.
    if (!record.built.exchange(false))
        return;
    ZetStringDestruct(&record.speaker);
    ZetStringDestruct(&record.microphone);
    ZetMutexDestruct(&record.lock);
}

// Keeps the record matched to the selected devices. The count and a detection survive as long as
// both names stay the same; a changed pair starts over, and echo cancellation being off clears
// everything.
void AudioEchoCouplingDataUpdate(AppLogic *logic) {
    AppLogic::AppEchoCoupling &record = logic->echoCoupling;
    if (!record.built)
        return;
    ZetMutexGuard guard(&record.lock);
    if (!DeviceSelectionManagerEchoCancellationEnabled()) {
        EchoCouplingClear(record);
        return;
    }
    if (!record.valid) {
        EchoCouplingRefresh(record);
        return;
    }
    ZetString microphone, speaker;
    // If the name cannot be read now, the pair cannot be confirmed. The refresh resets the record
    // and tries the lookup once more.
    if (!AppAudioControlSelectedName(logic, DEVICE_KIND_MICROPHONE, &microphone)) {
        EchoCouplingRefresh(record);
        return;
    }
    bool same = false;
    if (AppAudioControlSelectedName(logic, DEVICE_KIND_SPEAKER, &speaker)) {
        same = strcmp(ZetStringCStr(&microphone), ZetStringCStr(&record.microphone)) == 0 &&
               strcmp(ZetStringCStr(&speaker), ZetStringCStr(&record.speaker)) == 0;
        ZetStringDestruct(&speaker);
    }
    ZetStringDestruct(&microphone);
    // Refreshing without this test would wipe a detection at each update, even with the same
    // devices.
    if (!same)
        EchoCouplingRefresh(record);
}

// Needs three estimates in a row of -5 or higher to report a detection. With -3, -5, 0 the count
// goes 1, 2, 3 and detected is set. With -3, -6, -3, -3 it goes 1, 0, 1, 2 and nothing is reported
// yet.
void AudioEchoCouplingDataCycle(AppLogic *logic, int32_t estimate) {
    AppLogic::AppEchoCoupling &record = logic->echoCoupling;
    if (!record.built)
        return;
    ZetMutexGuard guard(&record.lock);
    // Once set, detected stays until the record is reset by an update, so further estimates are
    // ignored. Without a valid pair they are not counted.
    if (!record.valid || record.detected)
        return;
    if (estimate < -5) {
        record.counter = 0;
    } else if (++record.counter >= 3) {
        record.detected = 1;
        record.counter = 0;
    }
}

ZetBool AudioEchoCouplingDataDetected(AppLogic *logic) {
    AppLogic::AppEchoCoupling &record = logic->echoCoupling;
    if (!record.built)
        return ZET_FALSE;
    ZetMutexGuard guard(&record.lock);
    return record.detected ? ZET_TRUE : ZET_FALSE;
}

// Returns ZET_TRUE when the event type belongs here, even if its record is missing or has the
// wrong size; such an event is consumed without effect. ZET_FALSE leaves the event to the caller.
ZetBool AppAudioControlOnGuiEvent(AppLogic *logic, const AppLogicEvent *event) {
    // Every record here is one byte.
    const bool sized = event->parameter != nullptr && event->size == 1;
    const ZetBool on = sized && *static_cast<const uint8_t *>(event->parameter) != 0 ? ZET_TRUE : ZET_FALSE;
    switch (event->type) {
    case NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_IN:
        if (sized)
            SetMicrophoneMute(logic, on);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_OUT:
        if (sized)
            SetSpeakerMute(logic, on);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_SET_ECHO_CANCEL:
        // The gain setting is passed as it stands, so only echo cancellation can differ; the gain
        // event does the reverse.
        if (sized)
            OnGuiSetAudioSetting(logic, on, DeviceSelectionManagerAgcEnabled());
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_SET_AUDIO_AGC:
        if (sized)
            OnGuiSetAudioSetting(logic, DeviceSelectionManagerEchoCancellationEnabled(), on);
        return ZET_TRUE;
    default:
        return ZET_FALSE;
    }
}

// The return value says only whether the request was one of these. The outcome is in result, which
// is left untouched for an unknown request and so must not be read then.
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
    case NORVU_CLIENT_REQUEST_GET_ECHO_RECOMMENDATION:
        *result = GetEchoRecommendation(logic, record, size);
        return ZET_TRUE;
    case NORVU_CLIENT_REQUEST_CHECK_RECOMMENDED:
        *result = CheckDeviceRecommendation(logic, record, size);
        return ZET_TRUE;
    default:
        return ZET_FALSE;
    }
}
