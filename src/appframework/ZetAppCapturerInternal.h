// What the capturer's camera side and its audio and share side share inside
// the folder: the encoder configuration both use, and the audio side's steps
// that construction, attaching, encoder creation and teardown call. Each step
// runs with no capturer lock held and takes what it needs.
#pragma once

#include "appframework/ZetAppCapturer.h"

// Encoder kinds of ZetAppCapturerConfigureVideoEncoder_.
enum ZetAppCapturerEncoderKind : uint32_t {
    ZET_APP_CAPTURER_ENCODER_CAMERA = 0,
    ZET_APP_CAPTURER_ENCODER_SHARE = 2,
};

// Threads, profile and, for the camera, rate, operating mode and PACE; then the
// application's encoder callback. A plug-in other than H.264-SVC is left as it is.
void ZetAppCapturerConfigureVideoEncoder_(ZetEncoderPlugIn *encoder, ZetAppCapturer *capturer, uint32_t kind,
                                          uint32_t area);

// After the participant is bound: the microphone's source and the audio objects' resets.
void ZetAppCapturerAudioAttach_(ZetAppCapturer *capturer);
// Before the participant is forgotten: releases the microphone's source.
void ZetAppCapturerAudioDetach_(ZetAppCapturer *capturer);
// The media session made an encoder for the microphone's or a share's source.
void ZetAppCapturerOnAudioEncoderCreated_(ZetAppCapturer *capturer, const ZetLocalSource *source,
                                          ZetEncoderPlugIn *encoder);
void ZetAppCapturerOnShareEncoderCreated_(ZetAppCapturer *capturer, const ZetLocalSource *source,
                                          ZetEncoderPlugIn *encoder);
void ZetAppCapturerOnShareEncoderReleased_(ZetAppCapturer *capturer, const ZetLocalSource *source);
// First steps of the teardown: stops audio and both shares and clears the microphone.
void ZetAppCapturerAudioTeardown_(ZetAppCapturer *capturer);
