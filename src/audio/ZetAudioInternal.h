// Internal to the audio library: the two forms of the volume routine and the
// switch between them that the module's set-up flips.
#pragma once

#include "Os/ZetTypes.h"

void ZetAudioApplyVolumePlain(const int16_t *source, int16_t *destination, uint32_t numSamples, uint32_t percent);
// Eight samples at a time for percents below 32768; the rest goes to the plain form.
void ZetAudioApplyVolumeSse2(const int16_t *source, int16_t *destination, uint32_t numSamples, uint32_t percent);
// ZET_TRUE selects the SSE2 form for ZetAudioApplyVolume, ZET_FALSE the plain one.
void ZetAudioSelectVolumeRoutine(ZetBool sse2);
