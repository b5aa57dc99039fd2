// The portable microphone. Lock order: the capturer's lock, then the capture
// buffer's. The capture thread takes the capturer's lock only to read the
// callback; everything else it touches is its own or atomic.
#include "devices/ZetAudioCapturer.h"

#include <cinttypes>
#include <cstring>

#include "Os/ZetInit.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "Os/ZetUtils.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioLimiter.h"
#include "audio/ZetAudioTone.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioDevicePlatform.h"

namespace {

// Valid only between SetUp and TearDown.
ZetLogCategory gAudioCapturerCategory = ZET_LOG_CATEGORY_INVALID;
// Counts nested initialisations; shared by the matching initialise and uninitialise calls below.
int32_t gCounter = 0;

// Ten seconds in nanoseconds, the unit of ZetTime here.
constexpr ZetTime kMeasurementWindow = 10000000000LL;
// Half a second: how long a start sleeps between looks at a capturer that is still stopping.
constexpr ZetTime kStartPoll = 500000000LL;
// These two numbers are also indexes into osProperties, so they must match the order in which
// ZetAudioCapturerConstruct fills that array.
constexpr uint32_t kVoiceProcessing = 0;
constexpr uint32_t kAutoGain = 1;

// The common category is registered before the platform step, because that step may make the
// back-end choice and log it there.
ZetBool SetUp(void) {
    gAudioCapturerCategory = ZetLogRegisterCategory("ZetAudioCapturer", "Audio Device Capturer Management");
    if (!ZetAudioCommonRegisterCategory())
        return ZET_FALSE;
    return ZetAudioCapturerInitialize_();
}

void TearDown(void) {
    ZetAudioCapturerUninitialize_();
    gAudioCapturerCategory = ZET_LOG_CATEGORY_INVALID;
}

const ZetInitTableEntry kInitTable[] = {
    {ZetAudioInitialize, ZetAudioUninitialize},
    {SetUp, TearDown},
};

// The capture thread reads volume and mute without the lock, and other threads read the measured
// rate the same way. Relaxed order is enough because each value stands alone and publishes no
// other data.
uint32_t LoadU32(const uint32_t *value) { return __atomic_load_n(value, __ATOMIC_RELAXED); }
void StoreU32(uint32_t *value, uint32_t v) { __atomic_store_n(value, v, __ATOMIC_RELAXED); }
ZetBool AudioCapturerLoadBool(const ZetBool *value) { return __atomic_load_n(value, __ATOMIC_RELAXED); }
void AudioCapturerStoreBool(ZetBool *value, ZetBool v) { __atomic_store_n(value, v, __ATOMIC_RELAXED); }

// Also used on half-built capturers, which works because the structure is zeroed before its first
// string is constructed.
void AudioCapturerDestructStrings(ZetAudioCapturer *c) {
    ZetStringDestruct(&c->physicalName);
    ZetStringDestruct(&c->name);
    ZetStringDestruct(&c->id);
    ZetStringDestruct(&c->physicalId);
    ZetStringDestruct(&c->manufacturer);
}

// made is the number of frames constructed so far: a failure at index 3 passes 3 and destructs
// frames 0 to 2. The array itself is released at its full size in any case.
void FreeRing(ZetAudioCapturer *c, uint32_t made) {
    for (uint32_t i = 0; i < made; ++i)
        ZetMediaFrameDestruct(&c->ring[i]);
    ZetAllocatorDeallocate(c->allocator, c->ring, sizeof(ZetMediaFrame) * ZET_AUDIO_CAPTURER_RING_SIZE);
    c->ring = nullptr;
}

// Ring frames each own a block of frame-bytes bytes, held by their PCM record.
ZetBool MakeRing(ZetAudioCapturer *c) {
    c->ring = static_cast<ZetMediaFrame *>(
        ZetAllocatorAllocate(c->allocator, sizeof(ZetMediaFrame) * ZET_AUDIO_CAPTURER_RING_SIZE));
    if (c->ring == nullptr) {
        ZET_LOG_ERROR(gAudioCapturerCategory, "Failed to construct pcm Frame");
        return ZET_FALSE;
    }
    for (uint32_t i = 0; i < ZET_AUDIO_CAPTURER_RING_SIZE; ++i) {
        ZetPcmFrame pcm;
        if (ZetPcmFrameConstruct(&pcm, c->bits, c->rate, c->channels, c->allocator) == nullptr) {
            ZET_LOG_ERROR(gAudioCapturerCategory, "Failed to construct pcm Frame");
            FreeRing(c, i);
            return ZET_FALSE;
        }
        ZetDataBuffer data;
        if (ZetDataBufferConstructWithCapacity(&data, c->frameBytes, c->allocator) == nullptr) {
            ZET_LOG_ERROR(gAudioCapturerCategory, "Failed to construct pcm Frame Data Buffer");
            ZetPcmFrameDestruct(&pcm);
            FreeRing(c, i);
            return ZET_FALSE;
        }
        ZetDataBufferSetLength(&data, c->frameBytes);
        memset(data.data, 0, c->frameBytes);
        ZetPcmFrameSetDataBuffer(&pcm, c->frameSamples, &data);
        // Drops the local reference; the PCM record keeps the block alive.
        ZetDataBufferDestruct(&data);
        ZetMediaFrame *made = ZetMediaFrameConstructAudio(&c->ring[i], &pcm, 0, 0, c->allocator);
        // Released before the result is looked at, so success and failure share this one call.
        ZetPcmFrameDestruct(&pcm);
        if (made == nullptr) {
            ZET_LOG_ERROR(gAudioCapturerCategory, "Failed to construct pcm Frame");
            // Frame i was not constructed, so it stays out of the count.
            FreeRing(c, i);
            return ZET_FALSE;
        }
    }
    // The capture path advances the index before using it, so slot 0 is not the first one filled.
    c->ringIndex = 0;
    return ZET_TRUE;
}

// Takes over settings and identity but none of the running state: the result is stopped, without
// ring or clock history. The five strings must already be constructed, since they are assigned to.
// On failure the plain fields have been copied and some strings may have been too.
ZetBool CopyFields(ZetAudioCapturer *c, ZetAudioCapturer *source) {
    c->allocator = source->allocator;
    c->started = ZET_FALSE;
    c->frameCallback = source->frameCallback;
    c->userData = source->userData;
    c->frameDurationMs = source->frameDurationMs;
    c->volume = LoadU32(&source->volume);
    c->muted = AudioCapturerLoadBool(&source->muted);
    c->nativeRate = source->nativeRate;
    c->nativeChannels = source->nativeChannels;
    c->rate = source->rate;
    c->bits = source->bits;
    c->channels = source->channels;
    c->ringIndex = 0;
    c->ring = nullptr;
    c->frameBytes = source->frameBytes;
    c->frameSamples = source->frameSamples;
    c->state = ZET_AUDIO_DEVICE_STATE_STOPPED;
    c->timestamp = source->timestamp;
    c->lastCallTime = 0;
    c->measurementStart = 0;
    c->samplesInWindow = 0;
    c->measuredRate = 0;
    c->isVirtual = source->isVirtual;
    // Copies the setter and getter pointers along with the stored values.
    memcpy(c->osProperties, source->osProperties, sizeof c->osProperties);
    c->osProcessingSupported = source->osProcessingSupported;
    return ZetStringAssign(&c->physicalName, &source->physicalName) != nullptr &&
           ZetStringAssign(&c->name, &source->name) != nullptr && ZetStringAssign(&c->id, &source->id) != nullptr &&
           ZetStringAssign(&c->physicalId, &source->physicalId) != nullptr &&
           ZetStringAssign(&c->manufacturer, &source->manufacturer) != nullptr;
}

const char *PropertyName(uint32_t property) {
    return property == kVoiceProcessing ? "Voice Processing" : "Auto Gain Control";
}

// The wish is stored before the device is asked. A stopped capturer reports success at once and
// applies the value at its next start; on a running one the stored value stays even if the setter
// fails.
ZetBool SetProperty(ZetAudioCapturer *c, uint32_t property, ZetBool on) {
    if (!c->osProcessingSupported)
        return ZET_FALSE;
    ZetMutexGuard guard(&c->lock);
    c->osProperties[property].value = on;
    if (!c->started)
        return ZET_TRUE;
    ZetBool done = c->osProperties[property].setter(c, on);
    if (done) {
        ZET_LOG_INFO(gAudioCapturerCategory,
                     property == kVoiceProcessing ? "Voice Processing for audio capturer %s has been %s"
                                                  : "Automatic gain control for audio capturer %s has been %s",
                     ZetStringCStr(&c->name), on ? "enabled" : "disabled");
    } else {
        ZET_LOG_WARNING(gAudioCapturerCategory, "Failed to %s %s for audio capturer %s", on ? "enable" : "disable",
                        PropertyName(property), ZetStringCStr(&c->name));
    }
    return done;
}

// Without OS processing the answer is off, and the query still succeeds. A stopped capturer
// reports the stored wish, a running one what the platform says.
ZetBool GetProperty(ZetAudioCapturer *c, uint32_t property, ZetBool *on) {
    *on = ZET_FALSE;
    if (!c->osProcessingSupported)
        return ZET_TRUE;
    ZetMutexGuard guard(&c->lock);
    if (!c->started) {
        *on = c->osProperties[property].value;
        return ZET_TRUE;
    }
    ZetBool done = c->osProperties[property].getter(c, on);
    if (!done)
        ZET_LOG_WARNING(gAudioCapturerCategory, "Failed to get %s for audio capturer %s", PropertyName(property),
                        ZetStringCStr(&c->name));
    return done;
}

// Clock of the device: a DEBUG record when the call came late, a measured rate every ten seconds.
void MeasureClock(ZetAudioCapturer *c, uint32_t count, ZetTime now) {
    // No earlier call to compare with, so this one just opens the measurement window.
    if (c->lastCallTime == 0) {
        c->measurementStart = now;
        return;
    }
    // The count is in the native format, so its duration and rate are measured
    // in that format: the requested one gives wrong values for a converting device.
    const uint64_t perSecond = (uint64_t)c->nativeRate * c->nativeChannels;
    // count covers all channels. 1280 samples at 32000 Hz stereo are 1280 * 1000 / 64000 = 20 ms,
    // so a gap over 60 ms counts as late, and one of 75 ms is logged as 55. A format with a zero
    // in it gives 0 instead of dividing by it.
    const ZetTime nominal = perSecond == 0 ? 0 : (ZetTime)((uint64_t)count * 1000 / perSecond) * 1000000;
    ZetTime elapsed = now - c->lastCallTime;
    if (elapsed < 0)
        elapsed = 0;
    if (elapsed > 3 * nominal)
        ZET_LOG_DEBUG(gAudioCapturerCategory, "Capturer delayed for %lld ms.",
                      (long long)((elapsed - nominal) / 1000000));
    const ZetTime window = now - c->measurementStart;
    if (window > kMeasurementWindow && c->nativeChannels != 0) {
        // Samples per channel per second over the real window: 320320 mono samples in 10.01
        // seconds give 32000. The current block is not in the sum yet.
        const uint32_t measured =
            (uint32_t)(c->samplesInWindow * 1000000000ULL / ((uint64_t)window * c->nativeChannels));
        StoreU32(&c->measuredRate, measured);
        ZET_LOG_INFO(gAudioCapturerCategory, "Capturer (%s) clock %d samples/sec", ZetStringCStr(&c->name),
                     (int)measured);
        // The caller adds the current block after this returns, so it becomes the first of the new
        // window.
        c->measurementStart = now;
        c->samplesInWindow = 0;
    }
}

} // namespace

ZetBool ZetAudioCapturerInitialize(void) {
    return ZetInitTableInitializeCounted(kInitTable, ZET_COUNTOF(kInitTable), &gCounter);
}

void ZetAudioCapturerUninitialize(void) {
    ZetInitTableUninitializeCounted(kInitTable, ZET_COUNTOF(kInitTable), &gCounter);
}

ZetLogCategory ZetAudioCapturerLogCategory(void) { return gAudioCapturerCategory; }

// Builds in the order strings, lock, platform part, and a failure undoes what came before it. A
// virtual capturer shows a fixed name and id, while physicalName and physicalId hold the device it
// currently stands on.
ZetAudioCapturer *ZetAudioCapturerConstruct(ZetAudioCapturer *c, const char *name, const char *id,
                                            const char *manufacturer, void *userData, ZetBool isVirtual,
                                            ZetBool osProcessingSupported, ZetAllocator *allocator) {
    memset(c, 0, sizeof *c);
    c->allocator = allocator;
    c->userData = userData;
    // Defaults that the getters report until a start replaces duration, rate, bits and channels
    // with the requested ones.
    c->frameDurationMs = 40;
    c->volume = 100;
    c->nativeRate = 32000;
    c->nativeChannels = 1;
    c->rate = 32000;
    c->bits = 16;
    c->channels = 1;
    c->state = ZET_AUDIO_DEVICE_STATE_STOPPED;
    c->isVirtual = isVirtual;
    c->osProperties[0] = {kVoiceProcessing, ZET_FALSE, ZetAudioCapturerSetVoiceProcessing_,
                          ZetAudioCapturerGetVoiceProcessing_};
    c->osProperties[1] = {kAutoGain, ZET_FALSE, ZetAudioCapturerSetAutoGain_, ZetAudioCapturerGetAutoGain_};
    c->osProcessingSupported = osProcessingSupported;
    if (ZetStringConstructCStr(&c->physicalName, name, allocator) == nullptr)
        return nullptr;
    if (ZetStringConstructCStr(&c->name, isVirtual ? "Same as system" : name, allocator) == nullptr) {
        // Nothing but the physical name exists at this point.
        ZetStringDestruct(&c->physicalName);
        return nullptr;
    }
    if (ZetStringConstructCStr(&c->id, isVirtual ? "0" : id, allocator) == nullptr ||
        ZetStringConstructCStr(&c->physicalId, id, allocator) == nullptr ||
        ZetStringConstructCStr(&c->manufacturer, isVirtual ? "Default OS device" : manufacturer, allocator) ==
            nullptr) {
        // The strings not reached are still zeroed, which destructs as empty.
        AudioCapturerDestructStrings(c);
        return nullptr;
    }
    if (ZetMutexConstruct(&c->lock) == nullptr) {
        AudioCapturerDestructStrings(c);
        return nullptr;
    }
    // Comes last, so the back-end sees a complete capturer with a working lock.
    if (!ZetAudioCapturerConstruct_(c, userData)) {
        ZetMutexDestruct(&c->lock);
        AudioCapturerDestructStrings(c);
        return nullptr;
    }
    return c;
}

// Stopping first ends the use of the ring, the buffer and the platform part. The lock goes last
// because the stop itself takes it.
void ZetAudioCapturerDestruct(ZetAudioCapturer *c) {
    ZetAudioCapturerStop(c);
    ZetAudioCapturerDestruct_(c);
    AudioCapturerDestructStrings(c);
    ZetMutexDestruct(&c->lock);
}

// The source's lock is held throughout, so it cannot start or stop midway. The copy is always
// stopped, and a started source is refused only at the platform step, after which the copied
// strings and the lock are taken down again.
ZetAudioCapturer *ZetAudioCapturerConstructCopy(ZetAudioCapturer *c, ZetAudioCapturer *source) {
    ZetMutexGuard guard(&source->lock);
    memset(c, 0, sizeof *c);
    c->allocator = source->allocator;
    // Constructed empty first because CopyFields assigns to them.
    if (ZetStringConstructDefault(&c->physicalName, c->allocator) == nullptr ||
        ZetStringConstructDefault(&c->name, c->allocator) == nullptr ||
        ZetStringConstructDefault(&c->id, c->allocator) == nullptr ||
        ZetStringConstructDefault(&c->physicalId, c->allocator) == nullptr ||
        ZetStringConstructDefault(&c->manufacturer, c->allocator) == nullptr || !CopyFields(c, source)) {
        AudioCapturerDestructStrings(c);
        return nullptr;
    }
    if (ZetMutexConstruct(&c->lock) == nullptr) {
        AudioCapturerDestructStrings(c);
        return nullptr;
    }
    if (ZetAudioCapturerConstructCopy_(c, source) == nullptr) {
        ZetMutexDestruct(&c->lock);
        AudioCapturerDestructStrings(c);
        return nullptr;
    }
    return c;
}

ZetAudioCapturer *ZetAudioCapturerAssign(ZetAudioCapturer *c, ZetAudioCapturer *source) {
    // Assigning to itself has nothing to copy, and both guards below would take the same lock.
    if (c == source)
        return c;
    ZetMutexGuard guard(&source->lock);
    ZetMutexGuard own(&c->lock);
    // Both sides have to be stopped: the target is checked here and the source inside the platform
    // step.
    if (c->started || ZetAudioCapturerAssign_(c, source) == nullptr)
        return nullptr;
    return CopyFields(c, source) ? c : nullptr;
}

// Compares the shown identity, not the physical device: two virtual capturers both carry "0" and
// "Same as system" and so are equal even on different microphones.
ZetBool ZetAudioCapturerEqual(ZetAudioCapturer *a, ZetAudioCapturer *b) {
    return ZetStringEqual(&a->id, &b->id) && ZetStringEqual(&a->name, &b->name);
}

// Hands out the capturer's own string, not a copy, so it must not be used after the capturer is
// destructed.
ZetString *ZetAudioCapturerGetName(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return &c->name;
}

ZetString *ZetAudioCapturerGetPhysicalName(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return &c->physicalName;
}

ZetString *ZetAudioCapturerGetManufacturer(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return &c->manufacturer;
}

ZetString *ZetAudioCapturerGetId(ZetAudioCapturer *c) { return &c->id; }
ZetString *ZetAudioCapturerGetPhysicalId(ZetAudioCapturer *c) { return &c->physicalId; }
ZetBool ZetAudioCapturerIsVirtual(ZetAudioCapturer *c) { return c->isVirtual; }

ZetBool ZetAudioCapturerIsStarted(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return c->started;
}

// Unlike the started flag, this also shows the transition while a stop is under way.
int32_t ZetAudioCapturerGetState(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return c->state;
}

void ZetAudioCapturerSetUserData(ZetAudioCapturer *c, void *userData) { c->userData = userData; }
void *ZetAudioCapturerGetUserData(ZetAudioCapturer *c) { return c->userData; }

uint32_t ZetAudioCapturerGetSampleRate(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return c->rate;
}

uint32_t ZetAudioCapturerGetBitsPerSample(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return c->bits;
}

uint32_t ZetAudioCapturerGetNumChannels(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return c->channels;
}

uint32_t ZetAudioCapturerGetFrameDurationMs(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return c->frameDurationMs;
}

// Stays 0 until the first full window has passed, then holds the latest result.
uint32_t ZetAudioCapturerGetMeasuredSampleRate(ZetAudioCapturer *c) { return LoadU32(&c->measuredRate); }

// Clamped, so 150 is stored as 100; this software volume can lower the signal but not raise it.
void ZetAudioCapturerSetVolume(ZetAudioCapturer *c, uint32_t percent) {
    ZetMutexGuard guard(&c->lock);
    StoreU32(&c->volume, percent > 100 ? 100 : percent);
}

uint32_t ZetAudioCapturerGetVolume(ZetAudioCapturer *c) { return LoadU32(&c->volume); }

// Takes effect at the next frame. The device keeps running and frames keep coming, filled with
// silence.
void ZetAudioCapturerMute(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    AudioCapturerStoreBool(&c->muted, ZET_TRUE);
}

void ZetAudioCapturerUnmute(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    AudioCapturerStoreBool(&c->muted, ZET_FALSE);
}

ZetBool ZetAudioCapturerIsMuted(ZetAudioCapturer *c) { return AudioCapturerLoadBool(&c->muted); }

ZetBool ZetAudioCapturerIsMasterVolumeSupported(ZetAudioCapturer *c, ZetBool *supported) {
    return ZetAudioCapturerIsMasterVolumeSupported_(c, supported);
}

ZetBool ZetAudioCapturerIsMasterVolumeSettable(ZetAudioCapturer *c, ZetBool *settable) {
    return ZetAudioCapturerIsMasterVolumeSettable_(c, settable);
}

// Sets the back-end's own level, separate from the software volume above, and does so without
// taking the capturer's lock here.
ZetBool ZetAudioCapturerSetMasterVolume(ZetAudioCapturer *c, uint32_t percent) {
    return ZetAudioCapturerSetMasterVolume_(c, percent);
}

ZetBool ZetAudioCapturerGetMasterVolume(ZetAudioCapturer *c, uint32_t *percent) {
    return ZetAudioCapturerGetMasterVolume_(c, percent);
}

ZetBool ZetAudioCapturerIsOsEchoCancellationSupported(ZetAudioCapturer *c, ZetBool *supported) {
    return ZetAudioCapturerIsOsEchoCancellationSupported_(c, supported);
}

ZetBool ZetAudioCapturerIsOsEchoCancellationEnabled(ZetAudioCapturer *c, ZetBool *enabled) {
    return ZetAudioCapturerIsOsEchoCancellationEnabled_(c, enabled);
}

ZetBool ZetAudioCapturerIsOsAutoGainSupported(ZetAudioCapturer *c, ZetBool *supported) {
    return ZetAudioCapturerIsOsAutoGainSupported_(c, supported);
}

ZetBool ZetAudioCapturerIsOsAutoGainEnabled(ZetAudioCapturer *c, ZetBool *enabled) {
    return ZetAudioCapturerIsOsAutoGainEnabled_(c, enabled);
}

ZetBool ZetAudioCapturerSetVoiceProcessing(ZetAudioCapturer *c, ZetBool on) {
    return SetProperty(c, kVoiceProcessing, on);
}

ZetBool ZetAudioCapturerSetAutoGain(ZetAudioCapturer *c, ZetBool on) { return SetProperty(c, kAutoGain, on); }

ZetBool ZetAudioCapturerGetVoiceProcessing(ZetAudioCapturer *c, ZetBool *on) {
    return GetProperty(c, kVoiceProcessing, on);
}

ZetBool ZetAudioCapturerGetAutoGain(ZetAudioCapturer *c, ZetBool *on) { return GetProperty(c, kAutoGain, on); }

// Waits out a running stop, then prepares ring and buffer and starts the platform, all under the
// lock. Each failure releases what was made and leaves the capturer stopped with no callback.
ZetBool ZetAudioCapturerStart(ZetAudioCapturer *c, ZetAudioCapturerFrameCallback callback, uint32_t rate,
                              uint32_t channels, uint32_t bits, uint32_t frameDurationMs, void *userData) {
    for (;;) {
        {
            // The guard's scope ends before the sleep; the stop needs this lock to leave the
            // transition state.
            ZetMutexGuard guard(&c->lock);
            if (c->state != ZET_AUDIO_DEVICE_STATE_TRANSITION)
                break;
        }
        ZetThreadSleep(kStartPoll);
    }
    ZetMutexGuard guard(&c->lock);
    // Already running counts as success, but the new callback, format and user data are not taken
    // over.
    if (c->state == ZET_AUDIO_DEVICE_STATE_STARTED)
        return ZET_TRUE;
    c->frameDurationMs = frameDurationMs;
    c->userData = userData;
    c->frameCallback = callback;
    // Samples are counted over all channels: 32000 Hz, 1 channel and 40 ms give 32 * 1 * 40 = 1280
    // samples, or 2560 bytes at 16 bits.
    c->frameSamples = (rate / 1000) * channels * frameDurationMs;
    c->frameBytes = c->frameSamples * bits / 8;
    c->rate = rate;
    c->channels = channels;
    c->bits = bits;
    // Ring and capture buffer have to exist before the platform starts, as its first block may
    // arrive at once and uses both.
    if (!MakeRing(c)) {
        c->frameCallback = nullptr;
        c->state = ZET_AUDIO_DEVICE_STATE_STOPPED;
        return ZET_FALSE;
    }
    if (ZetAudioBufferConstruct(&c->captureBuffer, rate, bits, channels, c->allocator) == nullptr) {
        FreeRing(c, ZET_AUDIO_CAPTURER_RING_SIZE);
        c->frameCallback = nullptr;
        c->state = ZET_AUDIO_DEVICE_STATE_STOPPED;
        return ZET_FALSE;
    }
    ZetAudioBufferSetAdaptive(&c->captureBuffer, ZET_FALSE);
    ZetAudioBufferSetName(&c->captureBuffer, "Audio Capturer");
    c->started = ZET_TRUE;
    c->state = ZET_AUDIO_DEVICE_STATE_STARTED;
    // The lock is still held, so a capture thread that delivers early waits at its callback read
    // until this start has finished.
    if (!ZetAudioCapturerStart_(c)) {
        ZET_LOG_ERROR(gAudioCapturerCategory, "Failed to start audio capturer");
        ZetAudioBufferDestruct(&c->captureBuffer);
        FreeRing(c, ZET_AUDIO_CAPTURER_RING_SIZE);
        c->frameCallback = nullptr;
        c->started = ZET_FALSE;
        c->state = ZET_AUDIO_DEVICE_STATE_STOPPED;
        return ZET_FALSE;
    }
    // Applies wishes stored while the capturer was stopped. Results are ignored, so a platform
    // that refuses them does not fail the start.
    for (ZetAudioCapturerOsProperty &property : c->osProperties)
        property.setter(c, property.value);
    ZET_LOG_INFO(gAudioCapturerCategory,
                 "Audio Capturer started: %s (%s) with parameters requested: %d:%d native: %d:%d",
                 ZetStringCStr(&c->name), ZetStringCStr(&c->id), (int)rate, (int)channels, (int)c->nativeRate,
                 (int)c->nativeChannels);
    return ZET_TRUE;
}

// Goes from started through transition to stopped. The transition state keeps a concurrent start
// waiting and makes a second stop return early while the lock is released.
void ZetAudioCapturerStop(ZetAudioCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    // Cleared even when nothing is running. A block that already copied the callback may still
    // deliver its frames.
    c->frameCallback = nullptr;
    if (c->state != ZET_AUDIO_DEVICE_STATE_STARTED)
        return;
    const ZetBool wasStarted = c->started;
    c->state = ZET_AUDIO_DEVICE_STATE_TRANSITION;
    c->started = ZET_FALSE;
    // The capture thread takes this lock to read the callback, so holding it while the device
    // stops could leave both sides waiting.
    guard.Release();
    if (wasStarted) {
        // The device stops before ring and buffer are released, because the capture thread uses
        // them without the capturer's lock.
        ZetAudioCapturerStop_(c);
        FreeRing(c, ZET_AUDIO_CAPTURER_RING_SIZE);
        ZetAudioBufferDestruct(&c->captureBuffer);
    }
    ZET_LOG_INFO(gAudioCapturerCategory, "Audio Capturer stopped: %s (%s)", ZetStringCStr(&c->name),
                 ZetStringCStr(&c->id));
    // The state is written under the lock again, and only now can a waiting start go ahead.
    guard.Retake();
    c->state = ZET_AUDIO_DEVICE_STATE_STOPPED;
}

// Turns device blocks of any size into frames of fixed length. With 40 ms frames and 25 ms blocks,
// the first call delivers nothing, and the second delivers one frame and keeps 10 ms. One call may
// also deliver several frames.
ZetBool ZetAudioCapturerAddSamples(ZetAudioCapturer *c, int16_t *samples, uint32_t count, uint64_t captureTime) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // The floor reported for muted frames; the log adds 96, which turns it into 0 dB.
    int32_t energy = -96;
    // Runs before the two updates below, since it compares with the previous call and may reset
    // the sample sum.
    MeasureClock(c, count, now);
    c->samplesInWindow += count;
    c->lastCallTime = now;

    ZetAudioCapturerFrameCallback callback;
    void *userData;
    {
        // Callback and user data are read together so they match, then used without the lock,
        // which leaves the callback free to call getters that take it.
        ZetMutexGuard guard(&c->lock);
        callback = c->frameCallback;
        userData = c->userData;
    }
    // Samples enter in the device's native format and leave below in the requested format the
    // buffer was constructed with.
    if (!ZetAudioBufferAddSamples(&c->captureBuffer, samples, count, c->nativeRate, c->nativeChannels, 0, 0,
                                  ZET_FALSE))
        return ZET_FALSE;
    while (ZetAudioBufferGetBufferedMs(&c->captureBuffer) >= c->frameDurationMs) {
        // Moves on through the ring, so a receiver can hold on to recent frames while new ones are
        // written.
        c->ringIndex = (c->ringIndex + 1) % ZET_AUDIO_CAPTURER_RING_SIZE;
        ZetMediaFrame *frame = &c->ring[c->ringIndex];
        ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
        // Someone still shares this slot's samples. Writing in place would change audio already
        // handed out, so the slot gets its own block first.
        if (!ZetPcmFrameIsUnique(pcm)) {
            ZET_LOG_WARNING(gAudioCapturerCategory, "Capturer buffer not exclusive, making a copy.");
            if (!ZetPcmFrameMakeUnique(pcm))
                return ZET_FALSE;
        }
        int16_t *data = ZetPcmFrameGetSamples(pcm);
        if (!ZetAudioBufferGetSamples(&c->captureBuffer, data, c->frameSamples))
            return ZET_FALSE;
        // A clock made of frame lengths, 40000000 ns for each 40 ms frame. It advances for muted
        // frames too, and when there is no callback.
        c->timestamp += (uint64_t)c->frameDurationMs * 1000000;
        if (AudioCapturerLoadBool(&c->muted)) {
            // Silenced after being taken from the buffer, so unmuting does not release old audio.
            memset(data, 0, c->frameBytes);
        } else {
            const uint32_t volume = LoadU32(&c->volume);
            if (volume != 100)
                ZetAudioApplyVolume(data, data, c->frameSamples, volume);
            // Measured after the volume is applied, so it describes the samples the receiver gets.
            energy = ZetAudioCalculateEnergy(data, c->frameSamples, c->channels, ZET_TRUE);
        }
        ZET_LOG_DEBUG(gAudioCapturerCategory, "Energy: \t%d(dBFS) \t %d(dB) \tSpeech: \t%d", (int)energy,
                      (int)(energy + 96), 1);
        if (callback != nullptr) {
            // The frame's capture time is the running clock, while the caller's captureTime
            // becomes its wall time. Frames cut from the same block therefore share one wall time.
            frame->captureTime = c->timestamp;
            ZetMediaFrameSetWallTime(frame, captureTime);
            frame->energyValid = ZET_TRUE;
            // Set for every frame, muted ones included; no speech detection takes place here.
            frame->voiceActive = ZET_TRUE;
            frame->energy = energy;
            callback(c, frame, userData);
        }
    }
    return ZET_TRUE;
}

// Back-ends with a default device lead from here to ZetAudioCapturerRestartOnDevice; the hardware
// one refuses.
ZetBool ZetAudioCapturerSwitchVirtualDevice(ZetAudioCapturer *c, ZetAudioCapturer *target) {
    return ZetAudioCapturerSwitchVirtualDevice_(c, target);
}

// Changes just the physical id and name, so the capturer keeps its shown identity. A stopped one
// is repointed and takes the target's user data; a running one is stopped and started again with
// its own callback, format and user data.
ZetBool ZetAudioCapturerRestartOnDevice(ZetAudioCapturer *c, ZetAudioCapturer *target) {
    ZetMutexGuard guard(&c->lock);
    if (!c->started) {
        c->userData = target->userData;
        return ZetStringAssign(&c->physicalId, &target->physicalId) != nullptr &&
               ZetStringAssign(&c->physicalName, &target->physicalName) != nullptr;
    }
    // Saved before the stop, which clears the callback.
    const ZetAudioCapturerFrameCallback callback = c->frameCallback;
    const uint32_t rate = c->rate, channels = c->channels, bits = c->bits, duration = c->frameDurationMs;
    void *userData = c->userData;
    // The stop takes the lock itself and needs it free while the device winds down.
    guard.Release();
    ZetAudioCapturerStop(c);
    guard.Retake();
    if (ZetStringAssign(&c->physicalId, &target->physicalId) == nullptr ||
        ZetStringAssign(&c->physicalName, &target->physicalName) == nullptr ||
        !ZetAudioCapturerStart(c, callback, rate, channels, bits, duration, userData)) {
        ZET_LOG_ERROR(gAudioCapturerCategory,
                      "Failed to start virtual audio capturer after switching (name: %s, id: %s)",
                      ZetStringCStr(&c->physicalName), ZetStringCStr(&c->physicalId));
        // The capturer is left stopped; the previous device is not started again.
        return ZET_FALSE;
    }
    return ZET_TRUE;
}
