// Plays a PCM WAV file as a microphone: a "File Capturer" thread reads one
// frame of frameDuration ms at a time and hands it on as a "*PCM" media frame,
// paced by absolute deadlines (start + delay + the total played so far) on the
// monotonic clock. At the end of the file it loops back to the first sample or,
// without loop, stops and calls the end callback once.
// Files are outside input: only the canonical 44-byte header of 16-bit PCM with
// channels and rate above 0 is accepted, each refusal with its message.
#pragma once

#include <cstdio>

#include "Os/ZetAllocator.h"
#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetThread.h"
#include "audio/ZetAudioMediaFrame.h"

#define ZET_WAV_HEADER_SIZE 44u

// The fields of a canonical WAV header.
typedef struct ZetWavHeader {
    uint32_t riffSize;
    uint32_t formatSize;
    uint16_t audioFormat;
    uint16_t channels;
    uint32_t sampleRate;
    uint32_t byteRate;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint32_t dataSize;
} ZetWavHeader;

// Checks length header bytes of a file of fileSize bytes. ZET_FALSE with the
// reason in message (at most messageSize bytes) when the file cannot be played.
ZetBool ZetWavHeaderParse(const uint8_t *bytes, ZetSizeT length, int64_t fileSize, ZetWavHeader *header, char *message,
                          ZetSizeT messageSize);

enum ZetAudioFileCapturerState : int32_t {
    ZET_AUDIO_FILE_CAPTURER_RUNNING = 0,
    ZET_AUDIO_FILE_CAPTURER_STOPPING = 1,
    ZET_AUDIO_FILE_CAPTURER_STOPPED = 2,
};

struct ZetAudioFileCapturer;
typedef void (*ZetAudioFileCapturerFrameCallback)(struct ZetAudioFileCapturer *capturer, ZetMediaFrame *frame,
                                                  void *userData);
typedef void (*ZetAudioFileCapturerEndCallback)(struct ZetAudioFileCapturer *capturer, void *userData);

typedef struct ZetAudioFileCapturer {
    ZetAudioFileCapturerFrameCallback frameCallback;
    ZetAudioFileCapturerEndCallback endCallback;
    void *userData;
    ZetAllocator *allocator;
    FILE *file;
    ZetBool running;
    ZetThread thread;
    ZetBool threadConstructed;
    ZetMutex lock;         // running, state, file and volume
    int32_t state;         // ZetAudioFileCapturerState
    int64_t frameDuration; // ms
    ZetBool loop;
    ZetString path;
    uint32_t sampleRate;
    uint32_t channels;
    uint32_t bitsPerSample;
    uint32_t samplesPerFrame; // all channels
    uint32_t bytesPerFrame;
    ZetTime startTime;
    uint32_t volume;    // percent
    int64_t startDelay; // ms
} ZetAudioFileCapturer;

ZetAudioFileCapturer *ZetAudioFileCapturerConstruct(ZetAudioFileCapturer *capturer, ZetAllocator *allocator);
void ZetAudioFileCapturerDestruct(ZetAudioFileCapturer *capturer);
// ZET_TRUE when running (also when it already ran); ZET_FALSE when the file
// cannot be played or the thread cannot be started.
ZetBool ZetAudioFileCapturerStart(ZetAudioFileCapturer *capturer, const char *path,
                                  ZetAudioFileCapturerFrameCallback frameCallback,
                                  ZetAudioFileCapturerEndCallback endCallback, int64_t frameDuration, ZetBool loop,
                                  int64_t startDelay, void *userData);
// Joins the thread and closes the file; not from a callback.
void ZetAudioFileCapturerStop(ZetAudioFileCapturer *capturer);
void ZetAudioFileCapturerSetVolume(ZetAudioFileCapturer *capturer, uint32_t percent);
uint32_t ZetAudioFileCapturerGetVolume(ZetAudioFileCapturer *capturer);

// Module (counted): the category "ZetLogAudioFileCapturer".
ZetBool ZetAudioFileCapturerInitialize(void);
void ZetAudioFileCapturerUninitialize(void);
