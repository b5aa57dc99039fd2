// The synthetic audio back-end. Each started device owns one thread that runs
// a period (10 ms of capture, 20 ms of playback) on the system clock, or at
// each manual step. Stop clears the running mark, wakes the thread and joins
// it; the device's own lock is never held by the thread while it waits.
#include "devices/ZetAudioFake.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Os/ZetTime.h"
#include "Os/ZetMutex.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetAudioPacer.h"

namespace {

// A microphone file is loaded whole into memory, so its size is capped at 64 MiB.
constexpr ZetSizeT kMaxWavBytes = 64u << 20;
// Both periods are in nanoseconds. The start methods size their chunks to match, with rate / 100
// frames for capture and rate / 50 for playback, so a period changed here must be changed there
// too.
constexpr ZetTime kCapturePeriod = 10000000;
constexpr ZetTime kPlaybackPeriod = 20000000;
// About a quarter of the 16-bit full scale of 32767, so the tone cannot clip.
constexpr double kToneAmplitude = 8000.0;

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t ReadLe16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t ReadLe32(const uint8_t *p) { return ReadLe16(p) | ReadLe16(p + 2) << 16; }
void WriteLe16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
// WriteLe16 keeps only the low 16 bits, so v can be passed unmasked for the lower half.
void WriteLe32(uint8_t *p, uint32_t v) {
    WriteLe16(p, v);
    WriteLe16(p + 2, v >> 16);
}

// The canonical 44-byte header of 16-bit PCM.
void MakeWavHeader(uint8_t header[44], uint32_t rate, uint32_t channels, uint32_t dataBytes) {
    memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 44 - 8 = 36, plus the samples.
    WriteLe32(header + 4, 36 + dataBytes);
    memcpy(header + 8, "WAVEfmt ", 8);
    WriteLe32(header + 16, 16);
    WriteLe16(header + 20, 1);
    WriteLe16(header + 22, channels);
    WriteLe32(header + 24, rate);
    // Bytes per second; 48000 Hz stereo gives 192000.
    WriteLe32(header + 28, rate * channels * 2);
    WriteLe16(header + 32, channels * 2);
    WriteLe16(header + 34, 16);
    memcpy(header + 36, "data", 4);
    WriteLe32(header + 40, dataBytes);
}

// Hangs from the capturer's platform pointer. The chunk and file belong to one start and are freed
// at stop, while the volume and pacer last as long as the record. The record is zeroed with
// memset, so it must not gain members that need a constructor.
struct FakeCapturer {
    ZetAudioPacer pacer;
    ZetAudioCapturer *capturer;
    ZetAllocator *allocator;
    // A plain integer reached through the __atomic builtins, so every access must use them.
    uint32_t masterVolume; // atomic
    int16_t *chunk;
    uint32_t chunkSamples;
    uint8_t *file; // the microphone WAV while started, else null
    ZetSizeT fileSize;
    // Its samples pointer points into file, so it is valid only until ReleaseCapture frees that
    // buffer.
    ZetAudioFakeWav wav;
    uint32_t position; // next sample of the WAV, or of the tone's second
};

// The playback counterpart of FakeCapturer, with the same split: the chunk and output file live
// from start to stop, the pacer as long as the record.
struct FakeSpeaker {
    ZetAudioPacer pacer;
    ZetAudioPlaybackDevice *device;
    ZetAllocator *allocator;
    int16_t *chunk;
    uint32_t chunkSamples;
    FILE *out; // the speaker WAV while started, else null
    // Sample bytes counted by PlaybackPeriod since start; FinishSpeakerFile puts the total in the
    // header.
    uint32_t dataBytes;
    uint32_t rate;
    uint32_t channels;
};

FakeCapturer *CapturerOf(ZetAudioCapturer *c) { return static_cast<FakeCapturer *>(c->platform); }
FakeSpeaker *SpeakerOf(ZetAudioPlaybackDevice *d) { return static_cast<FakeSpeaker *>(d->platform); }

// Run by the pacer once per period or step. It fills one chunk from the file or the tone, then
// hands it to the capturer stamped with the wall clock. It takes no lock on the record, so start
// must set the buffers before the pacer runs and stop must halt it before they are freed.
void CapturePeriod(void *argument) {
    FakeCapturer *f = static_cast<FakeCapturer *>(argument);
    if (f->file != nullptr) {
        for (uint32_t i = 0; i < f->chunkSamples; ++i) {
            // The index is widened before doubling so that the byte offset is not computed in 32
            // bits.
            f->chunk[i] = (int16_t)ReadLe16(f->wav.samples + 2 * (ZetSizeT)f->position);
            // The file loops without a gap. As numSamples is a whole number of frames, the wrap
            // lands on the first channel again, and a file shorter than one chunk simply repeats
            // within it.
            f->position = (f->position + 1) % f->wav.numSamples;
        }
    } else {
        // For the tone, position counts frames, not single samples, because each value is copied
        // to all channels.
        const uint32_t frames = f->chunkSamples / ZET_AUDIO_FAKE_TONE_CHANNELS;
        for (uint32_t i = 0; i < frames; ++i) {
            const double phase = 2.0 * M_PI * ZET_AUDIO_FAKE_TONE_FREQUENCY * f->position / ZET_AUDIO_FAKE_TONE_RATE;
            const int16_t value = (int16_t)std::lround(kToneAmplitude * std::sin(phase));
            for (uint32_t c = 0; c < ZET_AUDIO_FAKE_TONE_CHANNELS; ++c)
                f->chunk[i * ZET_AUDIO_FAKE_TONE_CHANNELS + c] = value;
            // 440 whole cycles a second: the tone repeats every second.
            f->position = (f->position + 1) % ZET_AUDIO_FAKE_TONE_RATE;
        }
    }
    ZetAudioCapturerAddSamples(f->capturer, f->chunk, f->chunkSamples, (uint64_t)ZetTimeGetCurrentWallTime());
}

// Pulls one 20 ms chunk from the device even when no file is open, so the mix is drained at the
// normal pace either way. A refused chunk becomes silence, which keeps the file's timeline
// unbroken.
void PlaybackPeriod(void *argument) {
    FakeSpeaker *f = static_cast<FakeSpeaker *>(argument);
    if (!ZetAudioPlaybackDeviceGetSamples(f->device, f->chunk, f->chunkSamples))
        memset(f->chunk, 0, (ZetSizeT)f->chunkSamples * sizeof(int16_t));
    if (f->out == nullptr)
        return;
    for (uint32_t i = 0; i < f->chunkSamples; ++i) {
        // Each sample is written low byte first, as WAV requires, whatever the host's byte order.
        uint8_t bytes[2];
        WriteLe16(bytes, (uint16_t)f->chunk[i]);
        fwrite(bytes, 1, 2, f->out);
    }
    f->dataBytes += f->chunkSamples * 2;
}

// The whole file, or null (logged) when it cannot be read or is too large.
uint8_t *ReadFile(const char *path, ZetAllocator *allocator, ZetSizeT *size, ZetLogCategory category) {
    FILE *in = fopen(path, "rb");
    if (in == nullptr) {
        ZET_LOG_ERROR(category, "Cannot open microphone file %s", path);
        return nullptr;
    }
    uint8_t *bytes = nullptr;
    // Stays -1 if the first seek fails, and ftell also gives -1 on error. The test for more than 0
    // comes before the cast to an unsigned size, so errors and empty files are both turned away.
    long length = -1;
    if (fseek(in, 0, SEEK_END) == 0 && (length = ftell(in)) > 0 && (ZetSizeT)length <= kMaxWavBytes &&
        fseek(in, 0, SEEK_SET) == 0) {
        bytes = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, (ZetSizeT)length));
        // A short read counts as failure; the partly filled buffer is freed rather than returned.
        if (bytes != nullptr && fread(bytes, 1, (ZetSizeT)length, in) != (ZetSizeT)length) {
            ZetAllocatorDeallocate(allocator, bytes, (ZetSizeT)length);
            bytes = nullptr;
        }
    }
    fclose(in);
    if (bytes == nullptr)
        ZET_LOG_ERROR(category, "Cannot read microphone file %s", path);
    *size = (ZetSizeT)length;
    return bytes;
}

// Call only when the pacer's thread is not running, since CapturePeriod reads both buffers.
// Cleared pointers make repeated calls harmless, and a null file makes the next start without a
// WAV play the tone.
void ReleaseCapture(FakeCapturer *f) {
    if (f->chunk != nullptr)
        ZetAllocatorDeallocate(f->allocator, f->chunk, (ZetSizeT)f->chunkSamples * sizeof(int16_t));
    if (f->file != nullptr)
        ZetAllocatorDeallocate(f->allocator, f->file, f->fileSize);
    f->chunk = nullptr;
    f->file = nullptr;
}

// Start wrote a header with a length of 0; this goes back and overwrites it with the real one.
// After one 20 ms period of 48000 Hz stereo, dataBytes is 3840 and the RIFF size 3876. Does
// nothing when no file is open.
void FinishSpeakerFile(FakeSpeaker *f) {
    if (f->out == nullptr)
        return;
    uint8_t header[44];
    MakeWavHeader(header, f->rate, f->channels, f->dataBytes);
    fseek(f->out, 0, SEEK_SET);
    fwrite(header, 1, sizeof header, f->out);
    fclose(f->out);
    f->out = nullptr;
}

// Like ReleaseCapture, needs the pacer stopped first, because PlaybackPeriod writes to both the
// chunk and the file.
void ReleasePlayback(FakeSpeaker *f) {
    FinishSpeakerFile(f);
    if (f->chunk != nullptr)
        ZetAllocatorDeallocate(f->allocator, f->chunk, (ZetSizeT)f->chunkSamples * sizeof(int16_t));
    f->chunk = nullptr;
}

// The synthetic device lists, which tests change while detector threads read them.
struct FakeList {
    // names and ids run in parallel: entry i of each describes the same device, so both must have
    // the same length.
    std::vector<std::string> names;
    std::vector<std::string> ids;
    std::string defaultId;
};

// One lock guards both lists. Whoever takes a reference to a list must hold it for as long as the
// reference is used.
struct FakeDevices {
    ZetMutex lock;
    FakeList lists[2]; // capture, render
    FakeDevices() {
        ZetMutexConstruct(&lock);
        lists[0] = {{"Fake Microphone"}, {"fake-microphone"}, "fake-microphone"};
        lists[1] = {{"Fake Speaker"}, {"fake-speaker"}, "fake-speaker"};
    }
    ~FakeDevices() { ZetMutexDestruct(&lock); }
};

// Built on the first call, which C++ makes safe across threads, so the default microphone and
// speaker are in place before any list is read or replaced.
FakeDevices &Devices() {
    static FakeDevices devices;
    return devices;
}

} // namespace

// Walks the chunks until it meets the samples, which must follow the format chunk. Nothing is
// copied: wav->samples points into bytes, which must outlive it. On false, wav may already hold
// some of the format fields.
ZetBool ZetAudioFakeWavParse(const uint8_t *bytes, ZetSizeT size, ZetAudioFakeWav *wav) {
    if (size < 12 || memcmp(bytes, "RIFF", 4) != 0 || memcmp(bytes + 8, "WAVE", 4) != 0)
        return ZET_FALSE;
    ZetBool haveFormat = ZET_FALSE;
    uint32_t bits = 0;
    ZetSizeT at = 12;
    // The subtraction cannot wrap, because at never exceeds size here: it starts at 12, which size
    // has been checked to cover, and is tested after each advance.
    while (size - at >= 8) {
        const uint8_t *chunk = bytes + at;
        const uint32_t length = ReadLe32(chunk + 4);
        // A chunk that claims more than what is left is refused, not shortened: 100 bytes with 60
        // remaining fails the whole file.
        if (length > size - at - 8)
            return ZET_FALSE;
        if (memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16)
                return ZET_FALSE;
            const uint32_t tag = ReadLe16(chunk + 8);
            // 1 is plain PCM and 0xFFFE the extensible form, whose extra fields are not read; the
            // 16-bit test below applies to both.
            if (tag != 1 && tag != 0xFFFE)
                return ZET_FALSE;
            wav->numChannels = ReadLe16(chunk + 10);
            wav->sampleRate = ReadLe32(chunk + 12);
            bits = ReadLe16(chunk + 22);
            haveFormat = ZET_TRUE;
        } else if (memcmp(chunk, "data", 4) == 0) {
            // The limits also serve the caller: with at least 8000 Hz and one channel, a 10 ms
            // chunk is never empty.
            if (!haveFormat || bits != 16 || wav->numChannels < 1 || wav->numChannels > 8 ||
                wav->sampleRate < 8000 || wav->sampleRate > 192000)
                return ZET_FALSE;
            wav->samples = chunk + 8;
            // Drops an incomplete last frame: 1003 bytes of stereo give 501 samples, cut to 500.
            wav->numSamples = length / 2 / wav->numChannels * wav->numChannels;
            // No samples is a failure, since CapturePeriod takes its position modulo numSamples.
            return wav->numSamples > 0 ? ZET_TRUE : ZET_FALSE;
        }
        // RIFF pads chunks of odd length by one byte that the length leaves out: a length of 5
        // advances by 8 + 5 + 1 = 14.
        at += 8 + (ZetSizeT)length + (length & 1);
        if (at > size)
            return ZET_FALSE;
    }
    return ZET_FALSE;
}

// False when the capturer has no fake record, otherwise whatever the pacer answers.
ZetBool ZetAudioFakeCapturerStep(ZetAudioCapturer *capturer, uint32_t count) {
    return capturer->platform != nullptr && ZetAudioPacerStep(&CapturerOf(capturer)->pacer, count);
}

ZetBool ZetAudioFakePlaybackStep(ZetAudioPlaybackDevice *device, uint32_t count) {
    return device->platform != nullptr && ZetAudioPacerStep(&SpeakerOf(device)->pacer, count);
}

ZetBool ZetAudioCapturerFakeConstruct(ZetAudioCapturer *c) {
    auto *f = static_cast<FakeCapturer *>(ZetAllocatorAllocate(c->allocator, sizeof(FakeCapturer)));
    if (f == nullptr)
        return ZET_FALSE;
    // Must come before the pacer is constructed, or it would wipe the pacer's state.
    memset(f, 0, sizeof *f);
    if (!ZetAudioPacerConstruct(&f->pacer, kCapturePeriod, CapturePeriod, f)) {
        ZetAllocatorDeallocate(c->allocator, f, sizeof(FakeCapturer));
        return ZET_FALSE;
    }
    f->capturer = c;
    f->allocator = c->allocator;
    f->masterVolume = 100;
    // Set last, so a failed construction leaves platform as it was.
    c->platform = f;
    return ZET_TRUE;
}

void ZetAudioCapturerFakeDestruct(ZetAudioCapturer *c) {
    FakeCapturer *f = CapturerOf(c);
    if (f == nullptr)
        return;
    // The pacer goes first because its thread uses the chunk and file, and the record is freed
    // last because the pacer lives inside it.
    ZetAudioPacerStop(&f->pacer);
    ReleaseCapture(f);
    ZetAudioPacerDestruct(&f->pacer);
    ZetAllocatorDeallocate(f->allocator, f, sizeof(FakeCapturer));
    c->platform = nullptr;
}

// Carries over only the volume; buffers, position and running state stay with the source. The
// target gets a record if it has none, but the source must already have one.
ZetBool ZetAudioCapturerFakeCopyPlatform(ZetAudioCapturer *c, ZetAudioCapturer *source) {
    if (c->platform == nullptr && !ZetAudioCapturerFakeConstruct(c))
        return ZET_FALSE;
    __atomic_store_n(&CapturerOf(c)->masterVolume, __atomic_load_n(&CapturerOf(source)->masterVolume, __ATOMIC_RELAXED),
                     __ATOMIC_RELAXED);
    return ZET_TRUE;
}

// Chooses the file or the tone, publishes the native format, sizes the chunk and only then starts
// the pacer. Each failure after something was acquired releases it, so start can be tried again.
ZetBool ZetAudioCapturerFakeStart(ZetAudioCapturer *c) {
    FakeCapturer *f = CapturerOf(c);
    const ZetLogCategory category = ZetAudioCapturerLogCategory();
    const char *path = getenv("NORVU_FAKE_MICROPHONE_WAV");
    c->nativeRate = ZET_AUDIO_FAKE_TONE_RATE;
    c->nativeChannels = ZET_AUDIO_FAKE_TONE_CHANNELS;
    f->position = 0;
    if (path != nullptr && path[0] != '\0') {
        f->file = ReadFile(path, f->allocator, &f->fileSize, category);
        // A named file that cannot be read fails the start; it does not fall back to the tone.
        if (f->file == nullptr)
            return ZET_FALSE;
        if (!ZetAudioFakeWavParse(f->file, f->fileSize, &f->wav)) {
            ZET_LOG_ERROR(category, "Microphone file %s is not 16-bit PCM WAV", path);
            ReleaseCapture(f);
            return ZET_FALSE;
        }
        c->nativeRate = f->wav.sampleRate;
        c->nativeChannels = f->wav.numChannels;
    }
    // Whole frames of 10 ms times the channels: 48000 Hz stereo gives 480 * 2 = 960 samples.
    f->chunkSamples = c->nativeRate / 100 * c->nativeChannels;
    f->chunk = static_cast<int16_t *>(ZetAllocatorAllocate(f->allocator, (ZetSizeT)f->chunkSamples * sizeof(int16_t)));
    if (f->chunk == nullptr || !ZetAudioPacerStart(&f->pacer, "ZetAudioCapturer")) {
        ReleaseCapture(f);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The record and its volume survive, so the capturer can be started again; the position goes back
// to 0 at that start.
void ZetAudioCapturerFakeStop(ZetAudioCapturer *c) {
    FakeCapturer *f = CapturerOf(c);
    ZetAudioPacerStop(&f->pacer);
    ReleaseCapture(f);
}

namespace {
// Shared by all fake capturers in the process, and atomic so they can be switched while other
// threads use the volume methods.
std::atomic<bool> gVolumeNotSettable{false}, gVolumeSetFails{false}, gVolumeReadFails{false};
std::atomic<int32_t> gVolumeReading{-1};
} // namespace

// Any negative value switches the override off. Others are kept as given, so 150 is reported as
// 150, unlike a volume that is set, which is capped at 100.
void ZetAudioFakeSetMasterVolumeReading(int32_t percent) { gVolumeReading = percent < 0 ? -1 : percent; }

// Replaces all three faults at once; null clears them.
void ZetAudioFakeSetVolumeFaults(const ZetAudioFakeVolumeFaults *faults) {
    gVolumeNotSettable = faults != nullptr && faults->notSettable;
    gVolumeSetFails = faults != nullptr && faults->setFails;
    gVolumeReadFails = faults != nullptr && faults->readFails;
}

ZetBool ZetAudioCapturerFakeIsMasterVolumeSettable(ZetAudioCapturer *) {
    return gVolumeNotSettable ? ZET_FALSE : ZET_TRUE;
}

ZetBool ZetAudioCapturerFakeSetMasterVolume(ZetAudioCapturer *c, uint32_t percent) {
    if (gVolumeNotSettable || gVolumeSetFails)
        return ZET_FALSE;
    // Values above 100 are stored as 100, so 250 reads back as 100.
    __atomic_store_n(&CapturerOf(c)->masterVolume, percent > 100 ? 100 : percent, __ATOMIC_RELAXED);
    return ZET_TRUE;
}

// A read fault wins over the override, and the override over the stored volume. On failure percent
// is left untouched.
ZetBool ZetAudioCapturerFakeGetMasterVolume(ZetAudioCapturer *c, uint32_t *percent) {
    if (gVolumeReadFails)
        return ZET_FALSE;
    // Loaded once into a local, so the value tested is the value returned even if another thread
    // changes the override in between.
    if (const int32_t reading = gVolumeReading; reading >= 0) {
        *percent = static_cast<uint32_t>(reading);
        return ZET_TRUE;
    }
    *percent = __atomic_load_n(&CapturerOf(c)->masterVolume, __ATOMIC_RELAXED);
    return ZET_TRUE;
}

// Same order as for the capturer: zero the record, construct the pacer, and attach to the device
// only once nothing can fail.
ZetBool ZetAudioPlaybackDeviceFakeConstruct(ZetAudioPlaybackDevice *d) {
    auto *f = static_cast<FakeSpeaker *>(ZetAllocatorAllocate(d->allocator, sizeof(FakeSpeaker)));
    if (f == nullptr)
        return ZET_FALSE;
    memset(f, 0, sizeof *f);
    if (!ZetAudioPacerConstruct(&f->pacer, kPlaybackPeriod, PlaybackPeriod, f)) {
        ZetAllocatorDeallocate(d->allocator, f, sizeof(FakeSpeaker));
        return ZET_FALSE;
    }
    f->device = d;
    f->allocator = d->allocator;
    d->platform = f;
    return ZET_TRUE;
}

// Also completes the speaker file if the device is destroyed without a stop, through
// ReleasePlayback.
void ZetAudioPlaybackDeviceFakeDestruct(ZetAudioPlaybackDevice *d) {
    FakeSpeaker *f = SpeakerOf(d);
    if (f == nullptr)
        return;
    ZetAudioPacerStop(&f->pacer);
    ReleasePlayback(f);
    ZetAudioPacerDestruct(&f->pacer);
    ZetAllocatorDeallocate(f->allocator, f, sizeof(FakeSpeaker));
    d->platform = nullptr;
}

ZetBool ZetAudioPlaybackDeviceFakeStart(ZetAudioPlaybackDevice *d) {
    FakeSpeaker *f = SpeakerOf(d);
    f->rate = d->rate;
    f->channels = d->channels;
    // 20 ms of samples over all channels: 48000 Hz stereo gives 960 * 2 = 1920.
    f->chunkSamples = d->rate / 50 * d->channels;
    f->dataBytes = 0;
    f->chunk = static_cast<int16_t *>(ZetAllocatorAllocate(f->allocator, (ZetSizeT)f->chunkSamples * sizeof(int16_t)));
    if (f->chunk == nullptr)
        return ZET_FALSE;
    const char *path = getenv("NORVU_FAKE_SPEAKER_WAV");
    if (path != nullptr && path[0] != '\0') {
        // Opening for writing empties an existing file, so each start begins a new recording.
        f->out = fopen(path, "wb");
        uint8_t header[44];
        // Reserves the 44 bytes that FinishSpeakerFile fills in later; without them that rewrite
        // would cover the first samples.
        MakeWavHeader(header, f->rate, f->channels, 0);
        if (f->out == nullptr || fwrite(header, 1, sizeof header, f->out) != sizeof header) {
            ZET_LOG_ERROR(ZetAudioPlaybackDeviceLogCategory(), "Cannot write speaker file %s", path);
            // Copes with both cases: closes the file if it was opened and frees the chunk.
            ReleasePlayback(f);
            return ZET_FALSE;
        }
    }
    if (!ZetAudioPacerStart(&f->pacer, "ZetAudioPlaybackDevice")) {
        ReleasePlayback(f);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetAudioPlaybackDeviceFakeStop(ZetAudioPlaybackDevice *d) {
    FakeSpeaker *f = SpeakerOf(d);
    // The pacer must be stopped before the release, so that dataBytes is final when the header is
    // written.
    ZetAudioPacerStop(&f->pacer);
    ReleasePlayback(f);
}

namespace {
// Only stored and reported here; it changes nothing in how the fake devices run.
std::atomic<bool> gStandsForHardware{false};
} // namespace

void ZetAudioFakeSetStandsForHardware(ZetBool hardware) { gStandsForHardware = hardware != ZET_FALSE; }
ZetBool ZetAudioFakeStandsForHardware(void) { return gStandsForHardware ? ZET_TRUE : ZET_FALSE; }

// Replaces the whole list. names and ids must each hold count entries, and a count of 0 leaves no
// devices. The default id is not checked against ids, so a default that is not listed can be set
// up.
ZetBool ZetAudioFakeSetDevices(ZetBool render, const char *const *names, const char *const *ids, uint32_t count,
                               const char *defaultId) {
    FakeDevices &devices = Devices();
    ZetMutexGuard guard(&devices.lock);
    FakeList &list = devices.lists[render ? 1 : 0];
    list.names.assign(names, names + count);
    list.ids.assign(ids, ids + count);
    // A std::string cannot be assigned from a null pointer, so null is replaced first.
    list.defaultId = defaultId != nullptr ? defaultId : "";
    return ZET_TRUE;
}

// Appends to out under the lock, so the result is one consistent list. If an entry fails, the ones
// already pushed stay in out.
ZetBool ZetAudioFakeGetDevices(ZetBool render, ZetVector_ZetAudioDeviceInfo *out) {
    FakeDevices &devices = Devices();
    ZetMutexGuard guard(&devices.lock);
    const FakeList &list = devices.lists[render ? 1 : 0];
    for (size_t i = 0; i < list.ids.size(); ++i) {
        ZetAudioDeviceInfo info;
        if (ZetAudioDeviceInfoConstruct(&info, list.names[i].c_str(), "Fake", list.ids[i].c_str(), out->allocator) ==
            nullptr)
            return ZET_FALSE;
        const ZetBool pushed = ZetVector_ZetAudioDeviceInfoPushBack(out, &info);
        // Destructed whether or not the push worked, which is why the result is tested only
        // afterwards.
        ZetAudioDeviceInfoDestruct(&info);
        if (!pushed)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// False both when the list has no default and when the id cannot be assigned; in the first case id
// is not touched.
ZetBool ZetAudioFakeGetDefaultDeviceId(ZetBool render, ZetString *id) {
    FakeDevices &devices = Devices();
    ZetMutexGuard guard(&devices.lock);
    const FakeList &list = devices.lists[render ? 1 : 0];
    return !list.defaultId.empty() && ZetStringAssignCStr(id, list.defaultId.c_str()) != nullptr;
}
