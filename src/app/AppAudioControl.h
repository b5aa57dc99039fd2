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
// In-event 501; false for any other in-event.
ZetBool AppAudioControlOnGuiEvent(AppLogic *logic, const AppLogicEvent *event);

// The volume requests; false when the request is not one of them.
ZetBool AppAudioControlOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size, int32_t *result);
