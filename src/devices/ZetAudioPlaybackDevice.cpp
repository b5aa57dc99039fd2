// The portable speaker and its streams. The playback thread takes the device's
// lock to read the active streams and to run the output callback; frame entry
// takes the stream's lock, then the device's to activate the stream.
#include "devices/ZetAudioPlaybackDevice.h"

#include <cstring>

#include "Os/ZetInit.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "Os/ZetUtils.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioLimiter.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioDevicePlatform.h"

namespace {

ZetLogCategory gAudioPlaybackDeviceCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gStreamCategory = ZET_LOG_CATEGORY_INVALID;
int32_t gAudioPlaybackDeviceCounter = 0;

// Times here are in nanoseconds: this is 10 seconds, and the start poll below is 500 ms.
constexpr ZetTime kAudioPlaybackDeviceMeasurementWindow = 10000000000LL;
constexpr ZetTime kAudioPlaybackDeviceStartPoll = 500000000LL;
// Size in bytes of one mix buffer. The maximum counts samples over all channels together, so a
// stereo pass fits half as many sample pairs as a mono pass fits samples.
constexpr uint32_t kMixBufferBytes = ZET_AUDIO_PLAYBACK_MAX_SAMPLES * sizeof(int16_t);
// The streams one pass mixes: the last mix buffer is the tone's.
constexpr uint32_t kMaxMixedStreams = ZET_AUDIO_PLAYBACK_MIX_BUFFERS - 1;

// 20 log10(g / 100) to the nearest integer for g = 1..9, then 20 log10((k + 1) / 10) for k = 0..39.
constexpr int8_t kSmallGainDb[9] = {-40, -34, -30, -28, -26, -24, -23, -22, -21};
// Index 9 stands for a gain of 100 and holds 0 dB; lower indexes attenuate and higher ones
// amplify, up to 12 dB at the end.
constexpr int8_t kGainDb[40] = {-20, -14, -10, -8, -6, -4, -3, -2, -1, 0, 1,  2,  2,  3,  4,  4,  5,  5,  6,  6,
                                6,   7,   7,   8,  8,  8,  9,  9,  9,  10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12};

// The log categories are registered before the platform is set up, and the platform's result
// decides whether the whole step succeeded.
ZetBool AudioPlaybackDeviceSetUp(void) {
    gAudioPlaybackDeviceCategory = ZetLogRegisterCategory("ZetAudioPlaybackDevice", "Audio Playback Device logging");
    gStreamCategory = ZetLogRegisterCategory("ZetAudioPlaybackStream", "Audio Playback Stream logging");
    if (!ZetAudioCommonRegisterCategory())
        return ZET_FALSE;
    return ZetAudioPlaybackDeviceInitialize_();
}

// Undoes the set-up in reverse: the platform goes first, while the log categories are still valid.
void AudioPlaybackDeviceTearDown(void) {
    ZetAudioPlaybackDeviceUninitialize_();
    gAudioPlaybackDeviceCategory = ZET_LOG_CATEGORY_INVALID;
    gStreamCategory = ZET_LOG_CATEGORY_INVALID;
}

const ZetInitTableEntry kAudioPlaybackDeviceInitTable[] = {
    {ZetAudioInitialize, ZetAudioUninitialize},
    {AudioPlaybackDeviceSetUp, AudioPlaybackDeviceTearDown},
};

// Relaxed order is enough for these four helpers because each value stands alone: no other data is
// published through it, and a reader that sees the old value for one more frame does no harm.
uint32_t AudioPlaybackDeviceLoadU32(const uint32_t *value) { return __atomic_load_n(value, __ATOMIC_RELAXED); }
void AudioPlaybackDeviceStoreU32(uint32_t *value, uint32_t v) { __atomic_store_n(value, v, __ATOMIC_RELAXED); }
ZetBool LoadBool(const ZetBool *value) { return __atomic_load_n(value, __ATOMIC_RELAXED); }
void StoreBool(ZetBool *value, ZetBool v) { __atomic_store_n(value, v, __ATOMIC_RELAXED); }

// Also called when construction fails half way, when some of the strings are still only zeroed by
// the memset in Construct.
void DestructStrings(ZetAudioPlaybackDevice *d) {
    ZetStringDestruct(&d->physicalName);
    ZetStringDestruct(&d->name);
    ZetStringDestruct(&d->id);
    ZetStringDestruct(&d->physicalId);
    ZetStringDestruct(&d->manufacturer);
}

// The first pointer in the table is also the address of the one block behind all the buffers, so
// the block is freed through it before the table goes. The null check and the reset make a second
// call do nothing.
void FreeMixBuffers(ZetAudioPlaybackDevice *d) {
    if (d->mixBuffers == nullptr)
        return;
    ZetAllocatorDeallocate(d->allocator, d->mixBuffers[0], kMixBufferBytes * ZET_AUDIO_PLAYBACK_MIX_BUFFERS);
    ZetAllocatorDeallocate(d->allocator, d->mixBuffers, sizeof(int16_t *) * ZET_AUDIO_PLAYBACK_MIX_BUFFERS);
    d->mixBuffers = nullptr;
}

// One block for the 50 buffers, and the output frame's block.
ZetBool MakeMixBuffers(ZetAudioPlaybackDevice *d) {
    // The table and the block are separate allocations; each failure below undoes the earlier
    // steps, so that a false return leaves nothing for the caller to free.
    d->mixBuffers =
        static_cast<int16_t **>(ZetAllocatorAllocate(d->allocator, sizeof(int16_t *) * ZET_AUDIO_PLAYBACK_MIX_BUFFERS));
    if (d->mixBuffers == nullptr)
        return ZET_FALSE;
    auto *block =
        static_cast<int16_t *>(ZetAllocatorAllocate(d->allocator, kMixBufferBytes * ZET_AUDIO_PLAYBACK_MIX_BUFFERS));
    if (block == nullptr) {
        ZetAllocatorDeallocate(d->allocator, d->mixBuffers, sizeof(int16_t *) * ZET_AUDIO_PLAYBACK_MIX_BUFFERS);
        d->mixBuffers = nullptr;
        return ZET_FALSE;
    }
    // Buffer i starts i times the maximum sample count into the block. The index is widened first
    // so that the product is computed in the size type.
    for (uint32_t i = 0; i < ZET_AUDIO_PLAYBACK_MIX_BUFFERS; ++i)
        d->mixBuffers[i] = block + (ZetSizeT)i * ZET_AUDIO_PLAYBACK_MAX_SAMPLES;
    // The frame is built with the device's default format here; ZetAudioPlaybackDeviceStart gives
    // it the real rate and channel count.
    if (ZetPcmFrameConstruct(&d->outputFrame, 16, d->rate, d->channels, d->allocator) == nullptr) {
        FreeMixBuffers(d);
        return ZET_FALSE;
    }
    ZetDataBuffer data;
    if (ZetDataBufferConstructWithCapacity(&data, kMixBufferBytes, d->allocator) == nullptr) {
        ZetPcmFrameDestruct(&d->outputFrame);
        FreeMixBuffers(d);
        return ZET_FALSE;
    }
    // The frame gets the full buffer size once; each pass then sets only numSamples to what it
    // really carries.
    ZetDataBufferSetLength(&data, kMixBufferBytes);
    ZetPcmFrameSetDataBuffer(&d->outputFrame, ZET_AUDIO_PLAYBACK_MAX_SAMPLES, &data);
    ZetDataBufferDestruct(&data);
    return ZET_TRUE;
}

// Membership is read from the links: the active flag is also set from
// outside, and a stream freed while still linked would be mixed after it.
bool Linked(const ZetAudioPlaybackDevice *d, const ZetAudioPlaybackStream *s) {
    // The head has no previous link, so it is recognised by comparing it with activeHead. A stream
    // alone in the list has both links null and would otherwise look unlinked.
    return s->activePrevious != nullptr || d->activeHead == s;
}

// Needs the device's lock. A stream that is not in the list is left alone, so callers need not
// check first.
void Unlink(ZetAudioPlaybackDevice *d, ZetAudioPlaybackStream *s) {
    if (!Linked(d, s))
        return;
    (s->activePrevious != nullptr ? s->activePrevious->activeNext : d->activeHead) = s->activeNext;
    (s->activeNext != nullptr ? s->activeNext->activePrevious : d->activeTail) = s->activePrevious;
    // Clearing both links is what makes Linked return false afterwards.
    s->activePrevious = s->activeNext = nullptr;
    ZetAudioPlaybackStreamSetActiveStatus(s, ZET_FALSE);
}

// Needs the device's lock and a stream that is not linked yet: linking one twice would overwrite
// its links and cut the list.
void LinkAtEnd(ZetAudioPlaybackDevice *d, ZetAudioPlaybackStream *s) {
    s->activePrevious = d->activeTail;
    s->activeNext = nullptr;
    (d->activeTail != nullptr ? d->activeTail->activeNext : d->activeHead) = s;
    d->activeTail = s;
    ZetAudioPlaybackStreamSetActiveStatus(s, ZET_TRUE);
}

// Called once per pass with the samples asked for, over all channels. It reports late calls and
// works out the real sample rate of the device's clock from how fast samples are consumed.
void AudioPlaybackDeviceMeasureClock(ZetAudioPlaybackDevice *d, uint32_t count, ZetTime now) {
    // Zero means that no call has been made yet, so there is no interval to judge and the first
    // call only opens the window.
    if (d->lastCallTime != 0) {
        const uint64_t perSecond = (uint64_t)d->rate * d->channels;
        // The play time of count samples, cut to whole milliseconds and then turned into
        // nanoseconds. With 320 samples at 32000 Hz mono it is 10 ms, so the log line below
        // appears once more than 30 ms have passed; after 35 ms it reports a delay of 25 ms.
        const ZetTime nominal = perSecond == 0 ? 0 : (ZetTime)((uint64_t)count * 1000 / perSecond) * 1000000;
        ZetTime elapsed = now - d->lastCallTime;
        if (elapsed < 0)
            elapsed = 0;
        if (elapsed > 3 * nominal)
            ZET_LOG_DEBUG(gAudioPlaybackDeviceCategory, "Player delayed for %lld ms.",
                          (long long)((elapsed - nominal) / 1000000));
        const ZetTime window = now - d->measurementStart;
        // The channel check protects the division below; the window itself cannot be zero once it
        // is longer than 10 seconds.
        if (window > kAudioPlaybackDeviceMeasurementWindow && d->channels != 0) {
            // Samples per channel per second. With 320 mono samples every 10 ms, the window closes
            // after 10.01 s with 320320 samples counted, which gives 32000. Multiplying before
            // dividing keeps the precision.
            const uint32_t measured =
                (uint32_t)(d->samplesInWindow * 1000000000ULL / ((uint64_t)window * d->channels));
            AudioPlaybackDeviceStoreU32(&d->measuredRate, measured);
            ZET_LOG_INFO(gAudioPlaybackDeviceCategory, "Player (%s) clock %d samples/sec", ZetStringCStr(&d->name),
                         (int)measured);
            d->measurementStart = now;
            d->samplesInWindow = 0;
        }
    } else {
        d->measurementStart = now;
    }
    // Added after the window check, so the samples of this call count towards the time that starts
    // now. Adding them earlier would make the measured rate too high by one period.
    d->samplesInWindow += count;
    d->lastCallTime = now;
}

// Under the device lock: fills one mix buffer per stream that delivers, drops
// the ones that cannot from the active list, and turns the list round when
// more streams are active than one pass mixes.
uint32_t ReadStreams(ZetAudioPlaybackDevice *d, uint32_t count) {
    uint32_t filled = 0;
    ZetAudioPlaybackStream *lastFilled = nullptr;
    for (ZetAudioPlaybackStream *s = d->activeHead; s != nullptr;) {
        // Read before the stream is handled, because Unlink clears the links.
        ZetAudioPlaybackStream *next = s->activeNext;
        // The limit is tested before another buffer is filled, so index filled never goes past the
        // last stream buffer and the tone's buffer stays free.
        if (filled == kMaxMixedStreams) {
            // Logged once in the life of the device, as nothing here resets the flag; otherwise a
            // busy device would log on each pass.
            if (!d->overflowLogged) {
                ZET_LOG_WARNING(gAudioPlaybackDeviceCategory,
                                "More than %u active streams on %s; the others wait for a later pass", kMaxMixedStreams,
                                ZetStringCStr(&d->name));
                d->overflowLogged = ZET_TRUE;
            }
            // The streams mixed now (all before s) go to the end, so the waiting ones come first next time.
            ZetAudioPlaybackStream *first = d->activeHead;
            // The list is turned by moving links, without touching the active flags. With 49
            // buffers for streams and 52 active streams, the first pass mixes 1 to 49 and leaves
            // the order 50, 51, 52, 1 to 49; the next pass mixes 50, 51, 52 and 1 to 46.
            d->activeHead = s;
            s->activePrevious = nullptr;
            first->activePrevious = d->activeTail;
            d->activeTail->activeNext = first;
            // lastFilled is the stream just before s, since those that did not deliver were
            // unlinked on the way. It becomes the new tail, and its link to s must be cut or the
            // list would be a ring.
            lastFilled->activeNext = nullptr;
            d->activeTail = lastFilled;
            break;
        }
        // A failed read leaves filled as it is, so the next stream overwrites the same buffer and
        // the filled buffers stay contiguous for the mixer.
        if (s->hasBuffer && ZetAudioPlaybackStreamGetSamples(s, d->mixBuffers[filled], count)) {
            ++filled;
            lastFilled = s;
        } else {
            // The stream still belongs to the device; its next frame puts it back in the list
            // through ZetAudioPlaybackDeviceActivateStream.
            Unlink(d, s);
        }
        s = next;
    }
    return filled;
}

// Under the device's lock; the flag is atomic, so no stream lock is taken here.
void MarkStreams(ZetAudioPlaybackDevice *d, ZetBool started) {
    for (ZetAudioPlaybackStreamPtr *s = d->streams.begin; s != d->streams.end; ++s)
        StoreBool(&(*s)->started, started);
}

// Must be called without the device's lock, because the stream's constructor takes that lock to
// read the format.
ZetAudioPlaybackStream *NewStream(ZetAudioPlaybackDevice *d, void *userData) {
    void *memory = ZetAllocatorAllocate(d->allocator, sizeof(ZetAudioPlaybackStream));
    if (memory == nullptr)
        return nullptr;
    auto *stream = static_cast<ZetAudioPlaybackStream *>(memory);
    if (ZetAudioPlaybackStreamConstruct(stream, userData, d, d->allocator) == nullptr) {
        ZetAllocatorDeallocate(d->allocator, memory, sizeof(ZetAudioPlaybackStream));
        return nullptr;
    }
    return stream;
}

void DeleteStream(ZetAudioPlaybackStream *s) {
    // Kept in a local because the stream must not be read once it has been destructed.
    ZetAllocator *allocator = s->allocator;
    ZetAudioPlaybackStreamDestruct(s);
    ZetAllocatorDeallocate(allocator, s, sizeof(ZetAudioPlaybackStream));
}

// A stream made new for the device's current format, under the stream's lock
// so that producers wait for it; the owner's user data stays.
ZetBool RebuildStream(ZetAudioPlaybackDevice *d, ZetAudioPlaybackStream *s) {
    // The stream's lock is taken before the device's, the same order as in
    // ZetAudioPlaybackStreamPlayAudioFrame; the opposite order could deadlock with a producer.
    ZetMutexGuard guard(&s->lock);
    {
        ZetMutexGuard deviceGuard(&d->lock);
        // Once unlinked, the playback thread no longer reaches the stream, so its buffer can be
        // replaced without the device's lock. A producer cannot link it again meanwhile, as it
        // waits for the stream's lock.
        Unlink(d, s);
    }
    if (s->hasBuffer)
        ZetAudioBufferDestruct(&s->buffer);
    s->muted = ZET_FALSE;
    s->volume = 100;
    ZetStringAssignCStr(&s->name, "");
    // hasBuffer follows the result, so after a failure the destructor skips the buffer and a frame
    // that would have been queued is refused instead.
    s->hasBuffer = ZetAudioBufferConstruct(&s->buffer, d->rate, d->bits, d->channels, s->allocator) != nullptr;
    if (!s->hasBuffer)
        return ZET_FALSE;
    StoreBool(&s->started, ZET_TRUE);
    return ZET_TRUE;
}

} // namespace

ZetBool ZetAudioPlaybackDeviceInitialize(void) {
    return ZetInitTableInitializeCounted(kAudioPlaybackDeviceInitTable, ZET_COUNTOF(kAudioPlaybackDeviceInitTable),
                                         &gAudioPlaybackDeviceCounter);
}

void ZetAudioPlaybackDeviceUninitialize(void) {
    ZetInitTableUninitializeCounted(kAudioPlaybackDeviceInitTable, ZET_COUNTOF(kAudioPlaybackDeviceInitTable),
                                    &gAudioPlaybackDeviceCounter);
}

ZetLogCategory ZetAudioPlaybackDeviceLogCategory(void) { return gAudioPlaybackDeviceCategory; }

int32_t ZetAudioGainToDb(uint32_t gain) {
    if (gain == 0)
        return -60;
    if (gain < 10)
        return kSmallGainDb[gain - 1];
    // Each step of ten shares one entry and is rounded up: 91 to 100 give k = 9 and 0 dB, 101 to
    // 110 give k = 10 and 1 dB, 50 gives k = 4 and -6 dB. Gains above 400 use the last entry, 12
    // dB.
    const uint32_t k = (gain - 1) / 10;
    return kGainDb[k < 40 ? k : 39];
}

ZetAudioPlaybackDevice *ZetAudioPlaybackDeviceConstruct(ZetAudioPlaybackDevice *d, const char *name, const char *id,
                                                        const char *manufacturer, void *userData, ZetBool isVirtual,
                                                        ZetAllocator *allocator) {
    // Zeroing comes first because the failure paths destruct all five strings, whichever were
    // constructed, and because the flags, links and callback must start out empty.
    memset(d, 0, sizeof *d);
    d->allocator = allocator;
    d->userData = userData;
    d->volume = 100;
    // Defaults until the first start; a stream added before then gets a buffer for this format.
    d->rate = 32000;
    d->bits = 16;
    d->channels = 1;
    d->state = ZET_AUDIO_DEVICE_STATE_STOPPED;
    d->isVirtual = isVirtual;
    // The physical id and name begin as copies of the device's own; only switching or restarting
    // on another device makes them differ.
    if (ZetStringConstructCStr(&d->id, id, allocator) == nullptr ||
        ZetStringConstructCStr(&d->physicalId, id, allocator) == nullptr) {
        ZET_LOG_ERROR(gAudioPlaybackDeviceCategory, "id construction failed for audio playback device %s", name);
        DestructStrings(d);
        return nullptr;
    }
    if (ZetStringConstructCStr(&d->name, name, allocator) == nullptr ||
        ZetStringConstructCStr(&d->physicalName, name, allocator) == nullptr) {
        ZET_LOG_ERROR(gAudioPlaybackDeviceCategory, "Name construction failed for audio playback device %s", name);
        DestructStrings(d);
        return nullptr;
    }
    if (ZetStringConstructCStr(&d->manufacturer, manufacturer, allocator) == nullptr) {
        ZET_LOG_ERROR(gAudioPlaybackDeviceCategory, "Manufacturer construction failed for audio playback device %s",
                      name);
        DestructStrings(d);
        return nullptr;
    }
    if (ZetMutexConstruct(&d->lock) == nullptr) {
        ZET_LOG_ERROR(gAudioPlaybackDeviceCategory, "Mutex construction failed for audio playback device %s", name);
        DestructStrings(d);
        return nullptr;
    }
    ZetVector_ZetAudioPlaybackStreamPtrConstructDefault(&d->streams, allocator);
    if (ZetAudioToneGeneratorConstruct(&d->toneGenerator, allocator) == nullptr) {
        ZetMutexDestruct(&d->lock);
        DestructStrings(d);
        return nullptr;
    }
    if (!MakeMixBuffers(d)) {
        ZetAudioToneGeneratorDestruct(&d->toneGenerator);
        ZetMutexDestruct(&d->lock);
        DestructStrings(d);
        return nullptr;
    }
    // The platform part comes last, when the device is otherwise complete. Each failure path
    // undoes the steps before it, so a null return leaves the caller only the memory of the device
    // itself.
    if (!ZetAudioPlaybackDeviceConstruct_(d, userData)) {
        ZetPcmFrameDestruct(&d->outputFrame);
        FreeMixBuffers(d);
        ZetAudioToneGeneratorDestruct(&d->toneGenerator);
        ZetMutexDestruct(&d->lock);
        DestructStrings(d);
        return nullptr;
    }
    return d;
}

void ZetAudioPlaybackDeviceDestruct(ZetAudioPlaybackDevice *d) {
    // A started device is stopped before anything else goes, because the playback thread uses the
    // streams, the mix buffers and the output frame.
    ZetAudioPlaybackDeviceStop(d);
    DestructStrings(d);
    ZetAudioToneGeneratorDestruct(&d->toneGenerator);
    // Frees the list of pointers, not the streams; those are deleted by
    // ZetAudioPlaybackDeviceRemoveStream or ZetAudioPlaybackDeviceRemoveAllStreams.
    ZetVector_ZetAudioPlaybackStreamPtrDestruct(&d->streams);
    if (d->platform != nullptr)
        ZetAudioPlaybackDeviceDestruct_(d);
    ZetMutexDestruct(&d->lock);
    ZetPcmFrameDestruct(&d->outputFrame);
    FreeMixBuffers(d);
}

ZetAudioPlaybackDevice *ZetAudioPlaybackDeviceConstructCopy(ZetAudioPlaybackDevice *d,
                                                            ZetAudioPlaybackDevice *source) {
    ZetMutexGuard guard(&source->lock);
    // Only a device that is not started can be copied. The source's lock stays held to the end so
    // that it cannot start half way through. The copy begins stopped and without streams.
    if (source->started)
        return nullptr;
    if (ZetAudioPlaybackDeviceConstruct(d, ZetStringCStr(&source->name), ZetStringCStr(&source->id),
                                        ZetStringCStr(&source->manufacturer), source->userData, source->isVirtual,
                                        source->allocator) == nullptr)
        return nullptr;
    d->volume = AudioPlaybackDeviceLoadU32(&source->volume);
    d->muted = LoadBool(&source->muted);
    d->rate = source->rate;
    d->bits = source->bits;
    d->channels = source->channels;
    d->outputCallback = source->outputCallback;
    // Construct has set the physical id and name from the logical ones, so the source's real ones
    // are assigned over them here. The device is complete by now, so a failure goes through the
    // full destructor.
    if (ZetStringAssign(&d->physicalName, &source->physicalName) == nullptr ||
        ZetStringAssign(&d->physicalId, &source->physicalId) == nullptr ||
        ZetAudioPlaybackDeviceConstructCopy_(d, source) == nullptr) {
        ZetAudioPlaybackDeviceDestruct(d);
        return nullptr;
    }
    return d;
}

// Two devices are equal when both id and name match; the physical device behind them, the format
// and the volume do not count.
ZetBool ZetAudioPlaybackDeviceEqual(ZetAudioPlaybackDevice *a, ZetAudioPlaybackDevice *b) {
    return ZetStringEqual(&a->id, &b->id) && ZetStringEqual(&a->name, &b->name);
}

// The lock is released on return, while the pointer still refers to the device's own string: the
// caller must not destruct it or use it after the device is gone.
ZetString *ZetAudioPlaybackDeviceGetName(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    return &d->name;
}

ZetString *ZetAudioPlaybackDeviceGetPhysicalName(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    return &d->physicalName;
}

ZetString *ZetAudioPlaybackDeviceGetManufacturer(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    return &d->manufacturer;
}

// The id is written only during construction in this file, so it is read without the lock.
ZetString *ZetAudioPlaybackDeviceGetId(ZetAudioPlaybackDevice *d) { return &d->id; }
ZetString *ZetAudioPlaybackDeviceGetPhysicalId(ZetAudioPlaybackDevice *d) { return &d->physicalId; }
ZetBool ZetAudioPlaybackDeviceIsVirtual(ZetAudioPlaybackDevice *d) { return d->isVirtual; }

ZetBool ZetAudioPlaybackDeviceIsStarted(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    return d->started;
}

int32_t ZetAudioPlaybackDeviceGetState(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    return d->state;
}

// Changes the state alone and leaves the started flag as it is, which is why
// ZetAudioPlaybackDeviceStop looks at both.
void ZetAudioPlaybackDeviceSetState(ZetAudioPlaybackDevice *d, int32_t state) {
    ZetMutexGuard guard(&d->lock);
    d->state = state;
}

uint32_t ZetAudioPlaybackDeviceGetSampleRate(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    return d->rate;
}

uint32_t ZetAudioPlaybackDeviceGetNumChannels(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    return d->channels;
}

uint32_t ZetAudioPlaybackDeviceGetBitsPerSample(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    return d->bits;
}

// Zero until the first measuring window of more than 10 seconds has closed.
uint32_t ZetAudioPlaybackDeviceGetMeasuredSampleRate(ZetAudioPlaybackDevice *d) {
    return AudioPlaybackDeviceLoadU32(&d->measuredRate);
}

void ZetAudioPlaybackDeviceSetVolume(ZetAudioPlaybackDevice *d, uint32_t percent) {
    // Capped at 500 percent, so a request for 800 is stored as 500. The volume takes effect as
    // frames enter a stream; samples already buffered keep their old level.
    AudioPlaybackDeviceStoreU32(&d->volume, percent > 500 ? 500 : percent);
}

uint32_t ZetAudioPlaybackDeviceGetVolume(ZetAudioPlaybackDevice *d) { return AudioPlaybackDeviceLoadU32(&d->volume); }
void ZetAudioPlaybackDeviceMute(ZetAudioPlaybackDevice *d) { StoreBool(&d->muted, ZET_TRUE); }
void ZetAudioPlaybackDeviceUnmute(ZetAudioPlaybackDevice *d) { StoreBool(&d->muted, ZET_FALSE); }
ZetBool ZetAudioPlaybackDeviceIsMuted(ZetAudioPlaybackDevice *d) { return LoadBool(&d->muted); }

void ZetAudioPlaybackDeviceSetOutputCallback(ZetAudioPlaybackDevice *d,
                                             ZetAudioPlaybackDeviceOutputCallback callback) {
    // The output callback runs under this same lock, so a call from another thread waits for a
    // running callback, and the old one is not called again after this returns.
    ZetMutexGuard guard(&d->lock);
    d->outputCallback = callback;
}

ZetBool ZetAudioPlaybackDeviceAddTone(ZetAudioPlaybackDevice *d, char digit, uint32_t durationMs) {
    return ZetAudioToneGeneratorAddTone(&d->toneGenerator, digit, durationMs, ZetAudioPlaybackDeviceGetSampleRate(d));
}

ZetBool ZetAudioPlaybackDeviceStartTone(ZetAudioPlaybackDevice *d, char digit) {
    return ZetAudioToneGeneratorStartTone(&d->toneGenerator, digit);
}

void ZetAudioPlaybackDeviceStopTones(ZetAudioPlaybackDevice *d) { ZetAudioToneGeneratorStop(&d->toneGenerator); }

ZetAudioPlaybackStream *ZetAudioPlaybackDeviceAddStream(ZetAudioPlaybackDevice *d, void *userData) {
    // Constructed before the device's lock is taken, because the constructor needs that lock. The
    // new stream is not started: it drops frames until ZetAudioPlaybackStreamStart or the next
    // start of the device.
    ZetAudioPlaybackStream *stream = NewStream(d, userData);
    if (stream == nullptr)
        return nullptr;
    ZetMutexGuard guard(&d->lock);
    if (!ZetVector_ZetAudioPlaybackStreamPtrPushBack(&d->streams, &stream)) {
        guard.Release();
        DeleteStream(stream);
        return nullptr;
    }
    return stream;
}

ZetBool ZetAudioPlaybackDeviceRemoveStream(ZetAudioPlaybackDevice *d, ZetAudioPlaybackStream *stream) {
    ZetMutexGuard guard(&d->lock);
    ZetAudioPlaybackStreamPtr *at = std::find(d->streams.begin, d->streams.end, stream);
    // Another device's stream is left as it is: looked up before it is stopped.
    if (at == d->streams.end)
        return ZET_FALSE;
    // Stopping makes later frames be dropped, and unlinking takes the stream away from the
    // playback thread; both must come before its memory is freed.
    ZetAudioPlaybackStreamStop(stream);
    Unlink(d, stream);
    ZetVector_ZetAudioPlaybackStreamPtrErase(&d->streams, at);
    // Neither list holds the stream any more, so it can be deleted without making the playback
    // thread wait for the lock.
    guard.Release();
    DeleteStream(stream);
    return ZET_TRUE;
}

void ZetAudioPlaybackDeviceRemoveAllStreams(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    for (ZetAudioPlaybackStreamPtr *s = d->streams.begin; s != d->streams.end; ++s) {
        // Unlinked before it is deleted, or the active list would keep a pointer to freed memory.
        // The vector is cleared after the loop, which still reads its entries.
        Unlink(d, *s);
        DeleteStream(*s);
    }
    ZetVector_ZetAudioPlaybackStreamPtrClear(&d->streams);
}

uint32_t ZetAudioPlaybackDeviceGetNumStreams(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    return (uint32_t)ZetVector_ZetAudioPlaybackStreamPtrSize(&d->streams);
}

// The index counts in the order of adding and moves down when an earlier stream is removed. The
// device keeps ownership of the stream returned.
ZetAudioPlaybackStream *ZetAudioPlaybackDeviceGetStreamAt(ZetAudioPlaybackDevice *d, uint32_t index) {
    ZetMutexGuard guard(&d->lock);
    if (index >= ZetVector_ZetAudioPlaybackStreamPtrSize(&d->streams)) {
        ZET_LOG_ERROR(gAudioPlaybackDeviceCategory, "Position %u exceeds the number of present audio playback devices",
                      index);
        return nullptr;
    }
    return d->streams.begin[index];
}

void ZetAudioPlaybackDeviceActivateStream(ZetAudioPlaybackDevice *d, ZetAudioPlaybackStream *stream) {
    ZetMutexGuard guard(&d->lock);
    // A stream in the list may have had its active flag cleared from outside; then only the flag
    // is set again and its place in the list stays.
    if (!Linked(d, stream))
        LinkAtEnd(d, stream);
    else if (!LoadBool(&stream->active))
        ZetAudioPlaybackStreamSetActiveStatus(stream, ZET_TRUE);
}

ZetBool ZetAudioPlaybackDeviceGetStreamStatistics(ZetAudioPlaybackDevice *d,
                                                  ZetVector_ZetAudioBufferStats *statistics) {
    ZetMutexGuard guard(&d->lock);
    // Covers the streams in the active list only; a stream that ran dry is missing until its next
    // frame. Entries are appended, and those added before a failure stay in the vector.
    for (ZetAudioPlaybackStream *s = d->activeHead; s != nullptr; s = s->activeNext) {
        if (!ZetVector_ZetAudioBufferStatsPushBack(statistics, ZetAudioPlaybackStreamGetStatistics(s)))
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetAudioPlaybackDeviceStart(ZetAudioPlaybackDevice *d, uint32_t rate, uint32_t channels, uint32_t bits,
                                    void *userData) {
    // Waits while another thread is stopping the device. The lock is given up before each sleep,
    // because that thread needs it to set the stopped state.
    for (;;) {
        {
            ZetMutexGuard guard(&d->lock);
            if (d->state != ZET_AUDIO_DEVICE_STATE_TRANSITION)
                break;
        }
        ZetThreadSleep(kAudioPlaybackDeviceStartPoll);
    }
    ZetMutexGuard guard(&d->lock);
    // A device that already runs keeps its format and user data; the arguments of this call are
    // ignored and it still reports success.
    if (d->state == ZET_AUDIO_DEVICE_STATE_STARTED)
        return ZET_TRUE;
    d->rate = rate;
    d->channels = channels;
    d->bits = bits;
    d->userData = userData;
    d->state = ZET_AUDIO_DEVICE_STATE_STARTED;
    // Both marks are set before the platform starts, and are taken back if it fails. The new
    // format and user data stay even then.
    d->started = ZET_TRUE;
    if (!ZetAudioPlaybackDeviceStart_(d)) {
        ZET_LOG_ERROR(gAudioPlaybackDeviceCategory, "Failed to start audio playback device");
        d->started = ZET_FALSE;
        d->state = ZET_AUDIO_DEVICE_STATE_STOPPED;
        return ZET_FALSE;
    }
    // Read from the device rather than from the arguments, so the frame follows a format that the
    // platform start stored there. The lock is still held, so a playback thread that is already up
    // waits in ZetAudioPlaybackDeviceGetSamples until the streams are marked.
    ZetPcmFrameSetSampleRate(&d->outputFrame, d->rate);
    ZetPcmFrameSetNumChannels(&d->outputFrame, d->channels);
    MarkStreams(d, ZET_TRUE);
    guard.Release();
    ZET_LOG_INFO(gAudioPlaybackDeviceCategory,
                 "Audio Playback device started: %s (%s) with parameters requested: %d:%d", ZetStringCStr(&d->name),
                 ZetStringCStr(&d->id), (int)rate, (int)channels);
    return ZET_TRUE;
}

void ZetAudioPlaybackDeviceStop(ZetAudioPlaybackDevice *d) {
    ZetMutexGuard guard(&d->lock);
    // A second call during a stop returns at once, without waiting for the first one to finish.
    if (d->state != ZET_AUDIO_DEVICE_STATE_STARTED)
        return;
    const ZetBool wasStarted = d->started;
    // The transition state makes ZetAudioPlaybackDeviceStart wait until the platform has really
    // stopped.
    d->state = ZET_AUDIO_DEVICE_STATE_TRANSITION;
    d->started = ZET_FALSE;
    MarkStreams(d, ZET_FALSE);
    // The platform is stopped without the lock: the playback thread takes it in
    // ZetAudioPlaybackDeviceGetSamples, so waiting for that thread with the lock held could
    // deadlock.
    guard.Release();
    if (wasStarted)
        ZetAudioPlaybackDeviceStop_(d);
    ZET_LOG_INFO(gAudioPlaybackDeviceCategory, "Audio Playback device stopped: %s (%s)", ZetStringCStr(&d->name),
                 ZetStringCStr(&d->id));
    guard.Retake();
    d->state = ZET_AUDIO_DEVICE_STATE_STOPPED;
}

// Makes one period of output. Streams are read under the lock, the tone and the mix are made
// without it, and the callback runs under it again. Count is in samples over all channels.
ZetBool ZetAudioPlaybackDeviceGetSamples(ZetAudioPlaybackDevice *d, int16_t *samples, uint32_t count) {
    AudioPlaybackDeviceMeasureClock(d, count, ZetTimeGetCurrentMonotonicTime());
    // The mix buffers hold no more than this. The clock has already counted the call, so a refused
    // request still enters the measured rate.
    if (count > ZET_AUDIO_PLAYBACK_MAX_SAMPLES)
        return ZET_FALSE;
    ZetMutexGuard guard(&d->lock);
    uint32_t filled = ReadStreams(d, count);
    // Copied while the lock is held, so the tone and the silence below use the same format even if
    // a start changes it meanwhile.
    const uint32_t rate = d->rate, channels = d->channels, bits = d->bits;
    guard.Release();
    // ReadStreams fills at most all buffers but the last, so index filled is valid even with every
    // stream buffer in use. The generator takes samples per channel: 640 samples in stereo are
    // 320.
    if (ZetAudioToneGeneratorIsActive(&d->toneGenerator) && channels != 0 &&
        ZetAudioToneGeneratorMix(&d->toneGenerator, d->mixBuffers[filled], count / channels, rate, channels))
        ++filled;
    if (filled == 0)
        memset(samples, 0, (ZetSizeT)count * bits / 8);
    else
        ZetAudioMixSamples(d->mixBuffers, samples, count, filled);
    // The lock is held while the callback runs, so a slow callback holds up producers that
    // activate a stream as well as the device's getters.
    guard.Retake();
    if (d->outputCallback != nullptr) {
        ZetPcmFrame *frame = &d->outputFrame;
        // A callback that kept the previous chunk holds our block: write into a copy of our own.
        if (!ZetPcmFrameIsUnique(frame) && !ZetPcmFrameMakeUnique(frame))
            return ZET_TRUE;
        frame->numSamples = count;
        memcpy(ZetPcmFrameGetSamples(frame), samples, (ZetSizeT)count * bits / 8);
        d->outputCallback(d, frame, d->userData);
        // Copied back so that what the callback changed in the frame is what gets played.
        memcpy(samples, ZetPcmFrameGetSamples(frame), (ZetSizeT)count * bits / 8);
    }
    return ZET_TRUE;
}

ZetBool ZetAudioPlaybackDeviceSwitchVirtualDevice(ZetAudioPlaybackDevice *d, ZetAudioPlaybackDevice *target) {
    {
        ZetMutexGuard guard(&d->lock);
        // Nothing is playing, so recording the new physical device is enough for the next start to
        // find it. A running device is handed to the platform instead.
        if (!d->started) {
            d->userData = target->userData;
            return ZetStringAssign(&d->physicalId, &target->physicalId) != nullptr &&
                   ZetStringAssign(&d->physicalName, &target->physicalName) != nullptr;
        }
    }
    if (ZetAudioPlaybackDeviceSwitchVirtualDevice_(d, target))
        return ZET_TRUE;
    ZET_LOG_WARNING(gAudioPlaybackDeviceCategory, "Failed to switch audio playback device from %s ('%s') to %s (%s)",
                    ZetStringCStr(&d->name), ZetStringCStr(&d->id), ZetStringCStr(&target->name),
                    ZetStringCStr(&target->id));
    return ZET_FALSE;
}

ZetBool ZetAudioPlaybackDeviceRestartOnDevice(ZetAudioPlaybackDevice *d, ZetAudioPlaybackDevice *target) {
    ZetMutexGuard guard(&d->lock);
    // The format and user data are saved first because the start below needs them as arguments to
    // bring the device back as it was.
    const uint32_t rate = d->rate, channels = d->channels, bits = d->bits;
    void *userData = d->userData;
    guard.Release();
    ZetAudioPlaybackDeviceStop(d);
    guard.Retake();
    if (ZetStringAssign(&d->physicalId, &target->physicalId) == nullptr ||
        ZetStringAssign(&d->physicalName, &target->physicalName) == nullptr) {
        ZET_LOG_ERROR(gAudioPlaybackDeviceCategory, "Failed to start virtual audio playback device (name: %s, id: %s)",
                      ZetStringCStr(&d->physicalName), ZetStringCStr(&d->physicalId));
        return ZET_FALSE;
    }
    guard.Release();
    if (!ZetAudioPlaybackDeviceStart(d, rate, channels, bits, userData)) {
        ZET_LOG_ERROR(gAudioPlaybackDeviceCategory, "Failed to start virtual audio playback device (name: %s, id: %s)",
                      ZetStringCStr(&d->physicalName), ZetStringCStr(&d->physicalId));
        return ZET_FALSE;
    }
    guard.Retake();
    ZetVector_ZetAudioPlaybackStreamPtr streams;
    // The loop works on a copy of the list, since RebuildStream takes each stream's lock before
    // the device's; walking the device's own list under its lock would reverse that order.
    // Destructing the copy frees only the pointers.
    if (ZetVector_ZetAudioPlaybackStreamPtrConstructCopy(&streams, &d->streams) == nullptr)
        return ZET_FALSE;
    guard.Release();
    ZetBool rebuilt = ZET_TRUE;
    for (ZetAudioPlaybackStreamPtr *s = streams.begin; s != streams.end; ++s) {
        // Buffers are made again because they were built for an earlier format. A failure does not
        // end the loop: the other streams are still rebuilt, and the result tells that one was
        // not.
        if (!RebuildStream(d, *s)) {
            ZET_LOG_ERROR(gAudioPlaybackDeviceCategory,
                          "Failed to reconstruct playback stream for virtual device (name: %s, id: %s)",
                          ZetStringCStr(&d->physicalName), ZetStringCStr(&d->physicalId));
            rebuilt = ZET_FALSE;
        }
    }
    ZetVector_ZetAudioPlaybackStreamPtrDestruct(&streams);
    return rebuilt;
}

ZetBool ZetAudioPlaybackDeviceGetMode(ZetAudioPlaybackDevice *d, uint32_t *mode) {
    return ZetAudioPlaybackDeviceGetMode_(d, mode);
}

ZetBool ZetAudioPlaybackDeviceSetMode(ZetAudioPlaybackDevice *d, uint32_t mode) {
    static const char *const kNames[] = {"exclusive", "mixed", "ducked"};
    // The name is only for the log. A value of 3 or more is logged as unknown but still goes to
    // the platform, which decides whether to accept it.
    const char *name = mode < ZET_COUNTOF(kNames) ? kNames[mode] : "unknown";
    if (ZetAudioPlaybackDeviceSetMode_(d, mode)) {
        ZET_LOG_INFO(gAudioPlaybackDeviceCategory, "Audio playback mode set to %s", name);
        return ZET_TRUE;
    }
    ZET_LOG_ERROR(gAudioPlaybackDeviceCategory, "Failed to set audio playback mode to %s", name);
    return ZET_FALSE;
}

ZetBool ZetAudioPlaybackDeviceShowControlPanel(ZetAudioPlaybackDevice *d) {
    return ZetAudioPlaybackDeviceShowControlPanel_(d);
}

ZetAudioPlaybackStream *ZetAudioPlaybackStreamConstruct(ZetAudioPlaybackStream *s, void *userData,
                                                        ZetAudioPlaybackDevice *device, ZetAllocator *allocator) {
    memset(s, 0, sizeof *s);
    s->device = device;
    s->userData = userData;
    s->allocator = allocator;
    s->volume = 100;
    ZET_LOG_DEBUG(gStreamCategory, "Constructing audio stream for device for device %s.",
                  ZetStringCStr(&device->name));
    if (ZetMutexConstruct(&s->lock) == nullptr)
        return nullptr;
    if (ZetStringConstructDefault(&s->name, allocator) == nullptr) {
        ZetMutexDestruct(&s->lock);
        return nullptr;
    }
    // The three values are read under one lock so that they belong together. The caller must
    // therefore not hold the device's lock.
    uint32_t rate, bits, channels;
    {
        ZetMutexGuard guard(&device->lock);
        rate = device->rate;
        bits = device->bits;
        channels = device->channels;
    }
    if (ZetAudioBufferConstruct(&s->buffer, rate, bits, channels, allocator) == nullptr) {
        ZetStringDestruct(&s->name);
        ZetMutexDestruct(&s->lock);
        return nullptr;
    }
    // Set only once the buffer exists; the destructor and the reading side look at this flag
    // before touching the buffer.
    s->hasBuffer = ZET_TRUE;
    return s;
}

// Does not take the stream out of the device's active list; the device's remove functions unlink
// it first.
void ZetAudioPlaybackStreamDestruct(ZetAudioPlaybackStream *s) {
    ZET_LOG_DEBUG(gStreamCategory, "Destructing audio Stream %s.", ZetStringCStr(&s->name));
    if (s->hasBuffer)
        ZetAudioBufferDestruct(&s->buffer);
    ZetMutexDestruct(&s->lock);
    ZetStringDestruct(&s->name);
}

ZetBool ZetAudioPlaybackStreamSetName(ZetAudioPlaybackStream *s, const char *name) {
    ZetMutexGuard guard(&s->lock);
    ZET_LOG_DEBUG(gStreamCategory, "Setting audio Stream name to %s.", name);
    if (ZetStringAssignCStr(&s->name, name) == nullptr)
        return ZET_FALSE;
    // The buffer carries the name too; a stream without one keeps the name for itself and
    // succeeds.
    return s->hasBuffer ? ZetAudioBufferSetName(&s->buffer, name) : ZET_TRUE;
}

ZetAudioPlaybackDevice *ZetAudioPlaybackStreamGetDevice(ZetAudioPlaybackStream *s) { return s->device; }
void *ZetAudioPlaybackStreamGetUserData(ZetAudioPlaybackStream *s) { return s->userData; }

void ZetAudioPlaybackStreamMute(ZetAudioPlaybackStream *s) {
    ZetMutexGuard guard(&s->lock);
    s->muted = ZET_TRUE;
}

void ZetAudioPlaybackStreamUnmute(ZetAudioPlaybackStream *s) {
    ZetMutexGuard guard(&s->lock);
    s->muted = ZET_FALSE;
}

ZetBool ZetAudioPlaybackStreamIsMuted(ZetAudioPlaybackStream *s) {
    ZetMutexGuard guard(&s->lock);
    return s->muted;
}

void ZetAudioPlaybackStreamSetVolume(ZetAudioPlaybackStream *s, uint32_t percent) {
    ZetMutexGuard guard(&s->lock);
    s->volume = percent;
}

uint32_t ZetAudioPlaybackStreamGetVolume(ZetAudioPlaybackStream *s) {
    ZetMutexGuard guard(&s->lock);
    return s->volume;
}

void ZetAudioPlaybackStreamStart(ZetAudioPlaybackStream *s) { StoreBool(&s->started, ZET_TRUE); }
void ZetAudioPlaybackStreamStop(ZetAudioPlaybackStream *s) { StoreBool(&s->started, ZET_FALSE); }
ZetBool ZetAudioPlaybackStreamIsStarted(ZetAudioPlaybackStream *s) { return LoadBool(&s->started); }

// Sets the flag alone and does not touch the device's active list, so the two can differ when this
// is called from outside the device.
void ZetAudioPlaybackStreamSetActiveStatus(ZetAudioPlaybackStream *s, ZetBool active) {
    ZET_LOG_DEBUG(gStreamCategory, "Setting stream %s to %s", ZetStringCStr(&s->name),
                  active ? "active" : "inactive");
    StoreBool(&s->active, active);
}

ZetBool ZetAudioPlaybackStreamIsActive(ZetAudioPlaybackStream *s) { return LoadBool(&s->active); }

// Takes no stream lock on purpose: ReadStreams calls it with the device's lock held, while
// producers take the stream's lock first and then the device's, so locking here could deadlock.
ZetBool ZetAudioPlaybackStreamGetSamples(ZetAudioPlaybackStream *s, int16_t *samples, uint32_t count) {
    return ZetAudioBufferGetSamples(&s->buffer, samples, count);
}

ZetAudioBufferStats *ZetAudioPlaybackStreamGetStatistics(ZetAudioPlaybackStream *s) {
    return ZetAudioBufferGetStats(&s->buffer);
}

uint64_t ZetAudioPlaybackStreamGetBufferedDelay(ZetAudioPlaybackStream *s) {
    // Milliseconds to nanoseconds: 40 ms gives 40000000. Widened before the multiplication, as 32
    // bits would overflow from 4295 ms on.
    return (uint64_t)ZetAudioBufferGetBufferedMs(&s->buffer) * 1000000;
}

uint64_t ZetAudioPlaybackStreamGetSyncDelay(ZetAudioPlaybackStream *s) {
    return (uint64_t)ZetAudioBufferGetMidThresholdMs(&s->buffer) * 1000000;
}

ZetBool ZetAudioPlaybackStreamPlayAudioFrame(ZetAudioPlaybackStream *s, ZetMediaFrame *frame) {
    if (frame->head.format.value != kZetMediaFormatPcm)
        return ZET_FALSE;
    ZetAudioPlaybackDevice *d = s->device;
    ZetMutexGuard guard(&s->lock);
    // A stopped or muted stream drops the frame and reports success, so the producer does not take
    // it for an error.
    if (!LoadBool(&s->started) || s->muted || LoadBool(&d->muted))
        return ZET_TRUE;
    if (!s->hasBuffer)
        return ZET_FALSE;
    // Both volumes are percentages and multiply: a stream at 50 on a device at 150 gives 75. At
    // exactly 100 the samples are left alone and need no copy.
    const uint32_t gain = s->volume * AudioPlaybackDeviceLoadU32(&d->volume) / 100;
    if (gain != 100) {
        ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
        // Other holders of the samples keep theirs unscaled.
        if (!ZetPcmFrameIsUnique(pcm) && !ZetPcmFrameMakeUnique(pcm))
            return ZET_FALSE;
        int16_t *data = ZetPcmFrameGetSamples(pcm);
        if (data != nullptr)
            ZetAudioApplyVolume(data, data, ZetPcmFrameGetNumSamples(pcm), gain);
        // A frame without its energy gets it measured from the scaled samples by the buffer.
        if (frame->energyValid) {
            // Keeps the stored energy in step with the scaled samples: -50 with a gain of 50
            // becomes -56. The floor is -96, so -50 with a gain of 0 gives -96 and not -110.
            const int32_t energy = frame->energy + ZetAudioGainToDb(gain);
            frame->energy = energy < -96 ? -96 : energy;
        }
    }
    // Activated before the frame is added, so that a stream whose buffer is full and refuses the
    // frame is still in the list and gets drained. This takes the device's lock inside the
    // stream's, the order that all code holding both must follow.
    ZetAudioPlaybackDeviceActivateStream(d, s);
    if (!ZetAudioBufferAddFrame(&s->buffer, frame)) {
        ZET_LOG_WARNING(gStreamCategory, "Audio Stream %s overflow. Steam status is %s. Device %s is %s.",
                        ZetStringCStr(&s->name), LoadBool(&s->active) ? "active" : "inactive",
                        ZetStringCStr(&d->name), ZetAudioPlaybackDeviceIsStarted(d) ? "started" : "stopped");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}
