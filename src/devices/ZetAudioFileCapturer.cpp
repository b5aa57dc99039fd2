// The WAV file capturer: header checks, the paced "File Capturer" thread,
// looping, the end callback, software volume and energy marks. The lock guards
// running, state, the file and the volume; callbacks run without it.
#include "devices/ZetAudioFileCapturer.h"

#include <cinttypes>
#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetTime.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioLimiter.h"
#include "audio/ZetAudioTone.h"

namespace {

// Feeds 16-bit PCM from a WAV file to a frame callback on a thread of its own. Start checks the
// header, derives the frame size and launches ThreadLoop, which asks CreateAudioFrame for one
// frame per period. The running flag keeps the loop going, while state tells Start and Stop
// whether a shutdown is under way. A thread that reaches the end of its file marks the capturer
// stopped but cannot join itself, so the next Start or the destructor cleans it up.
ZetLogCategory gCategory = ZET_LOG_CATEGORY_INVALID;
int32_t gAudioFileCapturerCounter = 0;

// A frame longer than this is refused: the file is read a frame at a time into memory.
constexpr uint64_t kMaxFrameBytes = (uint64_t)64 << 20;

uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
// Each byte is widened before its shift, because a last byte of 0x80 or more moved up by 24 would
// not fit a signed int. Bytes 80 BB 00 00 give 128 + 187 * 256 = 48000.
uint32_t Le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

ZetBool Refuse(char *message, ZetSizeT size, const char *text) {
    ZetSNPrintf(message, size, "%s", text);
    return ZET_FALSE;
}

// Clearing the pointer lets the end of the file, Stop and the destructor each close the same
// capturer. Callers hold the lock, except the destructor, which comes here after the thread is
// gone.
void CloseFile(ZetAudioFileCapturer *capturer) {
    if (capturer->file != nullptr)
        fclose(capturer->file);
    capturer->file = nullptr;
}

// Opens the file, checks its header and leaves it at the first sample.
bool ReadHeader(ZetAudioFileCapturer *capturer, const char *path) {
    capturer->file = fopen(path, "rb");
    if (capturer->file == nullptr) {
        ZET_LOG_ERROR(gCategory, "Unable to open  file %s", path);
        return false;
    }
    uint8_t bytes[ZET_WAV_HEADER_SIZE];
    size_t read = fread(bytes, 1, sizeof bytes, capturer->file);
    // Stays -1 when the end cannot be reached; the parser then refuses the file, since the size it
    // expects is at least 8.
    int64_t fileSize = -1;
    if (fseek(capturer->file, 0, SEEK_END) == 0)
        fileSize = ftell(capturer->file);
    ZetWavHeader header;
    char message[128];
    if (!ZetWavHeaderParse(bytes, (ZetSizeT)read, fileSize, &header, message, sizeof message) ||
        fseek(capturer->file, ZET_WAV_HEADER_SIZE, SEEK_SET) != 0) {
        ZET_LOG_ERROR(gCategory, "%s", message);
        CloseFile(capturer);
        return false;
    }
    ZET_LOG_INFO(gCategory, "wave fileSize %dk", (int)(header.riffSize / 1024));
    ZET_LOG_INFO(gCategory, "waveHeaderSize %d", (int)header.formatSize);
    ZET_LOG_DEBUG(gCategory, "Number Of Channels = %d", header.channels);
    ZET_LOG_DEBUG(gCategory, "Sample Rate = %d", (int)header.sampleRate);
    ZET_LOG_DEBUG(gCategory, "Byte Rate = %d", (int)header.byteRate);
    ZET_LOG_DEBUG(gCategory, "Block Align = %d", header.blockAlign);
    ZET_LOG_DEBUG(gCategory, "Bits Per Sample = %d", header.bitsPerSample);
    ZET_LOG_DEBUG(gCategory, "Data Size = %d", (int)header.dataSize);
    capturer->sampleRate = header.sampleRate;
    capturer->channels = header.channels;
    capturer->bitsPerSample = header.bitsPerSample;
    return true;
}

// The next frame, or null at the end of the file (looping or stopping) or on failure.
ZetMediaFrame *CreateAudioFrame(ZetAudioFileCapturer *capturer, ZetTime captureTime) {
    ZetAllocator *allocator = capturer->allocator;
    // If this fails nothing has been read, so the file position stays put and the loop merely
    // loses one period.
    auto *samples = static_cast<int16_t *>(ZetAllocatorAllocate(allocator, capturer->bytesPerFrame));
    if (samples == nullptr) {
        ZET_LOG_ERROR(gCategory, "Audio Frame Create Failed!");
        return nullptr;
    }
    bool ended = false;
    uint32_t volume;
    {
        ZetMutexGuard guard(&capturer->lock);
        // A null file counts as a read of 0 bytes and ends the capture even with loop set.
        size_t read = capturer->file != nullptr ? fread(samples, 1, capturer->bytesPerFrame, capturer->file) : 0;
        volume = capturer->volume;
        // A short read is dropped whole. With 20 ms frames a looping file of 1010 ms gives 50
        // frames; the 51st read gets only 10 ms, rewinds and returns null, so that period passes
        // without a callback and the next one starts at the first sample.
        if (read != capturer->bytesPerFrame) {
            if (capturer->loop && capturer->file != nullptr) {
                fseek(capturer->file, ZET_WAV_HEADER_SIZE, SEEK_SET);
            } else {
                // The thread marks itself stopped, so a later Stop returns at once and the thread
                // object is left to ForgetThread.
                capturer->running = ZET_FALSE;
                capturer->state = ZET_AUDIO_FILE_CAPTURER_STOPPED;
                CloseFile(capturer);
                ended = true;
            }
            ZetAllocatorDeallocate(allocator, samples, capturer->bytesPerFrame);
            samples = nullptr;
        }
    }
    if (samples == nullptr) {
        // Called after the guard is gone, so the callback can ask for the volume without waiting
        // on a lock its own thread holds.
        if (ended && capturer->endCallback != nullptr)
            capturer->endCallback(capturer, capturer->userData);
        ZET_LOG_ERROR(gCategory, "Audio Frame Create Failed!");
        return nullptr;
    }
    ZET_LOG_INFO(gCategory, "PCMFrame %d %d %d", (int)capturer->bitsPerSample, (int)capturer->sampleRate,
                 (int)capturer->channels);
    if (volume != 100)
        ZetAudioApplyVolume(samples, samples, capturer->samplesPerFrame, volume);
    ZetPcmFrame pcm;
    ZetMediaFrame *frame = nullptr;
    ZetMediaFormat pcmFormat;
    ZetMediaFormatConstruct(&pcmFormat, kZetMediaFormatPcm);
    if (ZetPcmFrameConstruct(&pcm, capturer->bitsPerSample, capturer->sampleRate, capturer->channels, allocator) !=
        nullptr) {
        if (ZetPcmFrameSetSamples(&pcm, capturer->samplesPerFrame, samples) &&
            (frame = static_cast<ZetMediaFrame *>(ZetAllocatorAllocate(allocator, sizeof(ZetMediaFrame)))) != nullptr) {
            if (ZetMediaFrameConstructAudioWithFormat(frame, &pcm, capturer->bytesPerFrame, &pcmFormat,
                                                      (uint64_t)captureTime,
                                                      (uint64_t)ZetTimeGetCurrentWallTime(), allocator) != nullptr) {
                // Measured after the volume was applied, so the mark describes the samples as
                // delivered.
                frame->energyValid = ZET_TRUE;
                frame->energy =
                    ZetAudioCalculateEnergy(samples, capturer->samplesPerFrame, capturer->channels, ZET_TRUE);
            } else {
                ZetAllocatorDeallocate(allocator, frame, sizeof(ZetMediaFrame));
                frame = nullptr;
            }
        }
        ZetPcmFrameDestruct(&pcm);
    }
    ZetAllocatorDeallocate(allocator, samples, capturer->bytesPerFrame);
    if (frame == nullptr)
        ZET_LOG_ERROR(gCategory, "Audio Frame Create Failed!");
    return frame;
}

bool Running(ZetAudioFileCapturer *capturer) {
    ZetMutexGuard guard(&capturer->lock);
    return capturer->running != ZET_FALSE;
}

int32_t ThreadLoop(ZetThread *, void *argument) {
    auto *capturer = static_cast<ZetAudioFileCapturer *>(argument);
    capturer->startTime = ZetTimeGetCurrentMonotonicTime();
    // Milliseconds become nanoseconds: a delay of 250 puts the origin 250000000 after the start.
    // Stop has to wait out this delay, because running is first looked at after the sleep.
    const ZetTime origin = capturer->startTime + capturer->startDelay * 1000000;
    if (capturer->startDelay != 0)
        ZetThreadSleepUntil(origin);
    ZetTime elapsed = 0;
    // A stop is noticed here, between frames, so one last frame may still be delivered while Stop
    // is waiting.
    while (Running(capturer)) {
        // Each frame carries its own deadline: one start time on every frame would make them all simultaneous.
        if (ZetMediaFrame *frame = CreateAudioFrame(capturer, origin + elapsed)) {
            // The frame is only lent: it is destructed and its storage given back as soon as the
            // callback returns, so the callback must not keep the pointer.
            capturer->frameCallback(capturer, frame, capturer->userData);
            ZET_LOG_DEBUG(gCategory, "File capturer (non disk read) callback called");
            ZetMediaFrameDestruct(frame);
            ZetAllocatorDeallocate(capturer->allocator, frame, sizeof(ZetMediaFrame));
        }
        // Advances even when no frame came out. Counting from origin instead of the current time
        // keeps a slow callback from adding drift: with 20 ms frames the fourth is due at origin +
        // 60 ms, however long the earlier ones took.
        elapsed += capturer->frameDuration * 1000000;
        ZetThreadSleepUntil(origin + elapsed);
    }
    return 0;
}

// Destructing waits for the thread to finish, so the caller must not hold the lock, which the
// thread needs to leave its loop. The flag makes a repeated call do nothing.
void ForgetThread(ZetAudioFileCapturer *capturer) {
    if (capturer->threadConstructed) {
        ZetThreadDestruct(&capturer->thread);
        capturer->threadConstructed = ZET_FALSE;
    }
}

ZetBool CategoryInitialize(void) {
    gCategory = ZetLogRegisterCategory("ZetLogAudioFileCapturer", "Reads audio frames from file.");
    return gCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}
void CategoryUninitialize(void) { gCategory = ZET_LOG_CATEGORY_INVALID; }

constexpr ZetInitTableEntry kRows[] = {
    {ZetAudioInitialize, ZetAudioUninitialize},
    {CategoryInitialize, CategoryUninitialize},
};

} // namespace

// Works from fixed offsets, so a file with a LIST chunk between its format and its data is refused
// at offset 36. Fields are written as the checks go along, so after a refusal header may be partly
// filled.
ZetBool ZetWavHeaderParse(const uint8_t *bytes, ZetSizeT length, int64_t fileSize, ZetWavHeader *header, char *message,
                          ZetSizeT messageSize) {
    if (length < ZET_WAV_HEADER_SIZE) {
        ZetSNPrintf(message, messageSize, "Unable to read  file due to size mismatch file size: %d bytes read: %d",
                    (int)ZET_WAV_HEADER_SIZE, (int)length);
        return ZET_FALSE;
    }
    if (memcmp(bytes, "RIFF", 4) != 0)
        return Refuse(message, messageSize, "Unable to find RIFF header");
    header->riffSize = Le32(bytes + 4);
    // The RIFF size leaves out the first 8 bytes: a file of 1044 bytes must say 1036. Widening
    // before 8 is added keeps a size near the 32-bit limit from wrapping around.
    if (fileSize != (int64_t)header->riffSize + 8) {
        ZetSNPrintf(message, messageSize, "File size %" PRId64 " does not match header %" PRIu32, fileSize - 8,
                    header->riffSize);
        return ZET_FALSE;
    }
    if (memcmp(bytes + 8, "WAVE", 4) != 0)
        return Refuse(message, messageSize, "Unable to find WAVE header");
    if (memcmp(bytes + 12, "fmt ", 4) != 0)
        return Refuse(message, messageSize, "Unable to find fmt header");
    header->formatSize = Le32(bytes + 16);
    header->audioFormat = Le16(bytes + 20);
    header->channels = Le16(bytes + 22);
    header->sampleRate = Le32(bytes + 24);
    header->byteRate = Le32(bytes + 28);
    header->blockAlign = Le16(bytes + 32);
    header->bitsPerSample = Le16(bytes + 34);
    // Frames are handed on as 16-bit samples, and a frame of no bytes never reaches the end.
    if (header->audioFormat != 1 || header->bitsPerSample != 16 || header->channels == 0 || header->sampleRate == 0)
        return Refuse(message, messageSize, "Wrong Wave Type, Not PCM");
    if (memcmp(bytes + 36, "data", 4) != 0)
        return Refuse(message, messageSize, "Unable to find DATA header");
    header->dataSize = Le32(bytes + 40);
    return ZET_TRUE;
}

ZetAudioFileCapturer *ZetAudioFileCapturerConstruct(ZetAudioFileCapturer *capturer, ZetAllocator *allocator) {
    memset(static_cast<void *>(capturer), 0, sizeof *capturer);
    capturer->allocator = allocator;
    // Zeroing alone would leave state at 0, which is RUNNING.
    capturer->state = ZET_AUDIO_FILE_CAPTURER_STOPPED;
    capturer->volume = 100;
    if (ZetStringConstructDefault(&capturer->path, allocator) == nullptr)
        return nullptr;
    if (ZetMutexConstruct(&capturer->lock) == nullptr) {
        ZetStringDestruct(&capturer->path);
        return nullptr;
    }
    return capturer;
}

// The thread must be gone before the file and the lock are. Stop joins one that is still running,
// but returns early for one that ended by itself.
void ZetAudioFileCapturerDestruct(ZetAudioFileCapturer *capturer) {
    ZetAudioFileCapturerStop(capturer);
    ForgetThread(capturer); // a thread that ended at the end of its file
    CloseFile(capturer);
    ZetStringDestruct(&capturer->path);
    ZetMutexDestruct(&capturer->lock);
}

ZetBool ZetAudioFileCapturerStart(ZetAudioFileCapturer *capturer, const char *path,
                                  ZetAudioFileCapturerFrameCallback frameCallback,
                                  ZetAudioFileCapturerEndCallback endCallback, int64_t frameDuration, ZetBool loop,
                                  int64_t startDelay, void *userData) {
    // Waits for a Stop on another thread to finish. The guard ends before each 100 ms sleep, since
    // Stop needs the lock to get from STOPPING to STOPPED.
    for (;;) {
        {
            ZetMutexGuard guard(&capturer->lock);
            // A running capturer keeps its file, callbacks and settings; the new arguments are
            // ignored.
            if (capturer->running)
                return ZET_TRUE;
            if (capturer->state != ZET_AUDIO_FILE_CAPTURER_STOPPING) {
                if (capturer->state != ZET_AUDIO_FILE_CAPTURER_STOPPED)
                    return ZET_TRUE;
                break;
            }
        }
        ZetThreadSleep(100000000);
        ZET_LOG_DEBUG(gCategory, "Closing state, polling for close state.");
    }
    ForgetThread(capturer); // the thread of a file that ended by itself
    // Held until Start returns. The new thread blocks on it in Running, so it cannot read a frame
    // or end before threadConstructed is set.
    ZetMutexGuard guard(&capturer->lock);
    capturer->frameCallback = frameCallback;
    capturer->endCallback = endCallback;
    capturer->userData = userData;
    capturer->frameDuration = frameDuration;
    capturer->loop = loop;
    capturer->startDelay = startDelay;
    if (ZetStringAssignCStr(&capturer->path, path) == nullptr || !ReadHeader(capturer, path))
        return ZET_FALSE;
    // Counts samples over all channels: 2 * 20 ms * 44100 / 1000 = 1764, which makes 16 * 1764 / 8
    // = 3528 bytes. A duration of 0 or less gives 0 samples and is refused below.
    uint64_t samples =
        frameDuration > 0 ? (uint64_t)capturer->channels * (uint64_t)frameDuration * capturer->sampleRate / 1000 : 0;
    uint64_t bytes = capturer->bitsPerSample * samples / 8;
    ZET_LOG_INFO(gCategory, "%lld %d %d %d", (long long)frameDuration, (int)capturer->sampleRate,
                 (int)capturer->channels, (int)capturer->bitsPerSample);
    // A frame of no samples never reaches the end of the file; a huge one cannot be held.
    if (samples == 0 || bytes > kMaxFrameBytes) {
        ZET_LOG_ERROR(gCategory, "Frame duration %lld ms gives no usable frame size", (long long)frameDuration);
        CloseFile(capturer);
        return ZET_FALSE;
    }
    capturer->samplesPerFrame = (uint32_t)samples;
    capturer->bytesPerFrame = (uint32_t)bytes;
    ZET_LOG_INFO(gCategory, "bytesPerFrame %lu", (unsigned long)capturer->bytesPerFrame);
    capturer->running = ZET_TRUE;
    capturer->state = ZET_AUDIO_FILE_CAPTURER_RUNNING;
    int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    // A thread that cannot run fails the start instead of reporting a capturer that delivers nothing.
    if (ZetThreadConstruct(&capturer->thread, "File Capturer", priority, 0, ThreadLoop, capturer) == nullptr) {
        ZET_LOG_ERROR(gCategory, "THREAD FAILED %p", static_cast<void *>(&capturer->thread));
    } else if (!ZetThreadStart(&capturer->thread)) {
        ZET_LOG_ERROR(gCategory, "THREAD FAILED %p", static_cast<void *>(&capturer->thread));
        ZetThreadDestruct(&capturer->thread);
    } else {
        capturer->threadConstructed = ZET_TRUE;
        return ZET_TRUE;
    }
    // Undone under the same guard, so no other thread that takes the lock sees the RUNNING state
    // of a failed start.
    capturer->running = ZET_FALSE;
    capturer->state = ZET_AUDIO_FILE_CAPTURER_STOPPED;
    CloseFile(capturer);
    return ZET_FALSE;
}

void ZetAudioFileCapturerStop(ZetAudioFileCapturer *capturer) {
    {
        ZetMutexGuard guard(&capturer->lock);
        if (capturer->state != ZET_AUDIO_FILE_CAPTURER_RUNNING)
            return;
        capturer->running = ZET_FALSE;
        // Covers the time the lock is free for the join, and keeps a Start from reusing the thread
        // and the file before they are released.
        capturer->state = ZET_AUDIO_FILE_CAPTURER_STOPPING;
    }
    ForgetThread(capturer);
    ZetMutexGuard guard(&capturer->lock);
    capturer->state = ZET_AUDIO_FILE_CAPTURER_STOPPED;
    // Closed only after the join, since the thread may still be reading its last frame.
    CloseFile(capturer);
}

// Takes effect from the next frame read and stays for later starts, because Start leaves it alone.
void ZetAudioFileCapturerSetVolume(ZetAudioFileCapturer *capturer, uint32_t percent) {
    ZetMutexGuard guard(&capturer->lock);
    capturer->volume = percent;
}

uint32_t ZetAudioFileCapturerGetVolume(ZetAudioFileCapturer *capturer) {
    ZetMutexGuard guard(&capturer->lock);
    return capturer->volume;
}

ZetBool ZetAudioFileCapturerInitialize(void) {
    return ZetInitTableInitializeCounted(kRows, sizeof kRows / sizeof kRows[0], &gAudioFileCapturerCounter);
}

void ZetAudioFileCapturerUninitialize(void) {
    ZetInitTableUninitializeCounted(kRows, sizeof kRows / sizeof kRows[0], &gAudioFileCapturerCounter);
}
