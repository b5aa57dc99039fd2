// The records of the capturer's audio and share side, for the capturer's own
// files and their tests. The microphone record lives as the microphone's user
// data; the capture callback runs on the microphone's device thread and hands
// each processed frame to "AudioEncoderThread" through a 10-entry queue.
#pragma once

#include "Os/ZetQueue.h"
#include "Os/ZetThread.h"
#include "appframework/ZetAppCapturer.h"

// The selected microphone.
typedef struct ZetAppCapturerMicrophone {
    struct ZetAppCapturer *capturer;
    ZetLocalSource source; // media type 1, named after the microphone
    uint8_t hasSource;     // 0 while no participant is attached
    uint32_t sampleRate;
    uint32_t numChannels; // always 1
    uint32_t bitsPerSample;
    uint32_t frameDurationMs;
} ZetAppCapturerMicrophone;

typedef struct ZetAppCapturerAudioEncoder {
    ZetAllocator *allocator;
    ZetThread thread;
    ZetQueue queue;
    ZetLocalSource *source;          // the microphone record's handle
    ZetClientMediaSession *session; // of the local participant the source was added to
} ZetAppCapturerAudioEncoder;

#define ZET_APP_CAPTURER_AUDIO_EVENT_FRAME 1u
#define ZET_APP_CAPTURER_AUDIO_QUEUE_SIZE 10u

// One queued frame, from the capturer's allocator.
typedef struct ZetAppCapturerAudioEvent {
    uint32_t type;
    uint8_t hasFrame;
    ZetMediaFrame frame;
} ZetAppCapturerAudioEvent;

// One window or desktop share.
typedef struct ZetAppCapturerShare {
    struct ZetAppCapturer *capturer;
    ZetLocalSource source;     // media type 2
    ZetEncoderPlugIn *encoder; // of the source, or null; under the capturer's lock
    uint32_t lastWidth;
    uint32_t lastHeight;
} ZetAppCapturerShare;

// The microphone's frame callback; userData is the microphone record.
void ZetAppCapturerCaptureCallback_(ZetAudioCapturer *microphone, ZetMediaFrame *frame, void *userData);
// The share's maximum send bit rate for a frame size: min(w x h / 2 + 100000, 800000).
uint32_t ZetAppCapturerShareBitRate_(uint32_t width, uint32_t height);
