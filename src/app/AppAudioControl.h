// The logic's control of the speaker and microphone once devices are chosen:
// volumes kept on the 0..65535 scale and applied in percent.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"

// Highest speaker percent for a speaker of this name (null: no speaker).
uint32_t SpeakerVolumeMax(const char *speakerName);
// Scale value 0..65535 to percent 0..max, rounding half up; above 100 % the
// range is squeezed so that the full scale gives 100 + (max - 100) / 2.
uint32_t SpeakerVolumeScaleToPercent(uint32_t value, uint32_t max);
// The inverse of SpeakerVolumeScaleToPercent (percent taken as 16 bits).
uint32_t SpeakerVolumePercentToScale(uint32_t percent, uint32_t max);

// Applies "Speaker Volume V01" to the renderer when a call exists.
void ApplySpeakerVolumeToDevice(AppLogic *logic);
// Request records {u32 volume}: 2 on a wrong size; SetSpeakerVolume answers 1
// outside a call (the value is still stored), else 0 with the normalised value.
int32_t SetSpeakerVolume(AppLogic *logic, void *record, uint32_t size);
int32_t GetSpeakerVolume(AppLogic *logic, void *record, uint32_t size);

// Microphone software gain from "Microphone Stream Volume Gain", then the
// master volume (LogicUpdateMicrophoneMasterVolume).
void ApplyMicrophoneVolumes(AppLogic *logic);
void LogicUpdateMicrophoneMasterVolume(AppLogic *logic);
void LogicSaveMicMasterVolume(AppLogic *logic);
void LogicRestoreMicMasterVolume(AppLogic *logic);
// With "DoNotChangeMicMasterVolumeV01": a master volume below 10 is reported
// (private out-event 202110).
void CheckMicrophoneMasterVolume(AppLogic *logic);
int32_t GetMicrophoneVolume(AppLogic *logic, void *record, uint32_t size);
int32_t SetMicrophoneVolume(AppLogic *logic, void *record, uint32_t size);

// Mutes the current speaker and stops receiving audio in a call; always
// answered with out-event 1501 (error 1 without the application objects).
void SetSpeakerMute(AppLogic *logic, ZetBool mute);
// The user's and the server's microphone mutes: the microphone is live only
// while neither is set. Out-events 1500 and 1503 answer with the flag.
void SetMicrophoneMute(AppLogic *logic, ZetBool mute);
void SetMicrophoneMuteByServer(AppLogic *logic, ZetBool mute);

// Echo cancellation and gain control of the call's microphone by the method
// setting (AppAudioProcessing.h); the settings are the selected microphone's.
void ApplyEchoCancellation(AppLogic *logic, ZetBool flag);
void ApplyAgcSettingToDevice(AppLogic *logic, ZetBool flag);
void ApplyAudioProcessingSettings(AppLogic *logic);
// In-events 1101 and 1200 and the configuration requests: applies and stores both.
void OnGuiSetAudioSetting(AppLogic *logic, ZetBool echoCancellation, ZetBool gainControl);
// Stores 0 and 3 (1 and 2 are refused) and applies again; any other value is an error.
void OnGuiChangeAecAgcMethod(AppLogic *logic, uint32_t value);
// Fits the stored echo-cancellation flag to the selected pair (not applied).
void LogicUpdateEchoCancellationSetting(AppLogic *logic, ZetBool sameAsSystem);
// Requests 101300 and 101301 {12 bytes}: 2 on a wrong size, else 0.
int32_t GetEchoRecommendation(AppLogic *logic, void *record, uint32_t size);
int32_t CheckDeviceRecommendation(AppLogic *logic, void *record, uint32_t size);

// Audio capture of the call's microphone with its processing and volumes;
// a failure is reported as out-event 100 {35}.
ZetBool StartAudioCapt(AppLogic *logic);

// The echo coupling record: built at statistics start, freed with the logic.
// A cycle's estimate (dB) below -5 starts the count again; three at -5 or
// above in a row mean echo.
ZetBool AudioEchoCouplingDataConstruct(AppLogic *logic);
void AudioEchoCouplingDataDestruct(AppLogic *logic);
void AudioEchoCouplingDataUpdate(AppLogic *logic);
void AudioEchoCouplingDataCycle(AppLogic *logic, int32_t estimate);
ZetBool AudioEchoCouplingDataDetected(AppLogic *logic);

// For callers that already hold the application objects (a reader): the
// same operations on those objects, so that no reader nests in another.
struct ZetAppObj;
void AppAudioApplySpeakerVolume(AppLogic *logic, struct ZetAppObj *appObj);
void AppAudioApplyMicrophoneVolumes(AppLogic *logic, struct ZetAppObj *appObj);
void AppAudioSaveMasterVolume(AppLogic *logic, struct ZetAppObj *appObj);
void AppAudioRestoreMasterVolume(AppLogic *logic, struct ZetAppObj *appObj);
void AppAudioApplyProcessing(AppLogic *logic, struct ZetAppObj *appObj);
ZetBool AppAudioStartCapture(AppLogic *logic, struct ZetAppObj *appObj);

// In-events 500, 501, 1101 and 1200; false for any other in-event.
ZetBool AppAudioControlOnGuiEvent(AppLogic *logic, const AppLogicEvent *event);

// The volume requests; false when the request is not one of them.
ZetBool AppAudioControlOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size, int32_t *result);
