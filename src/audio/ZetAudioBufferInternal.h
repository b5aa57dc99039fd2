// Internal to the audio library: the adaptive buffer's entry for one decoded
// frame, given as its PCM frame, capture time and energy.
#pragma once

#include "audio/ZetAudioBuffer.h"
#include "audio/ZetPcmFrame.h"

// Delay estimation, skew choice and the write of one decoded frame; energy in dB.
ZetBool ZetAudioBufferAddPcmFrame_(ZetAudioBuffer *buffer, ZetPcmFrame *pcm, uint64_t captureTime, int32_t energy);
