// The capturer's microphone side: selection with the per-microphone processing
// objects, start and stop, mute by source, the capture callback's chain and the
// "AudioEncoderThread" that hands frames to the media session. The callback
// takes no capturer lock but audioSendLock: states, the smoothed level and the
// force flag are read atomically, and the processing objects change only while
// the microphone cannot deliver to this capturer.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "Os/ZetLog.h"
#include "appframework/ZetAppCapturerAudio.h"
#include "appframework/ZetAppCapturerInternal.h"
#include "appframework/ZetAppFramework.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioAutoGain.h"
#include "audio/ZetAudioNS.h"
#include "audio/ZetAudioOldAgc.h"
#include "audio/ZetAudioVad.h"

namespace {

#define CAPTURER_CATEGORY gZetAppFrameworkLogCategory

constexpr int32_t kAppCapturerAudioAesResetCapturer = 6;
constexpr int32_t kGainTargetLevel = 87;
// At 16000 Hz the suppressors' 40 ms frame is 16000 * 40 / 1000 = 640 samples per channel, and the
// 50 ms echo history below it is 800.
constexpr uint32_t kChainFrameMs = 40;
constexpr uint32_t kAesHistoryMs = 50;
constexpr uint32_t kFarEndFlags = 16;
constexpr uint32_t kDefaultSubFrames = 6;
constexpr int32_t kSilenceDb = -96;
// Spent at most once per frame, between the two push attempts in ZetAppSendAudioFrame, and with
// audioSendLock held. Raising it also lengthens the time StopEncoder may have to wait for that
// lock.
constexpr ZetTime kFullQueueWait = 10 * 1000000LL;

// The acquire load pairs with the release store below, so the capture callback can read the states
// without c->lock. The stores here are all made under c->lock, which is why code holding that lock
// reads the fields plainly.
uint32_t LoadState(const uint32_t *state) { return __atomic_load_n(state, __ATOMIC_ACQUIRE); }
void StoreState(uint32_t *state, uint32_t value) { __atomic_store_n(state, value, __ATOMIC_RELEASE); }

// The record hangs on the device as its user data. ClearMicrophone sets that to null before it
// frees the record, so callers must expect null as well as a record.
ZetAppCapturerMicrophone *RecordOf(ZetAudioCapturer *microphone) {
    return microphone != nullptr ? static_cast<ZetAppCapturerMicrophone *>(ZetAudioCapturerGetUserData(microphone))
                                 : nullptr;
}

// Hands out raw storage: no constructor runs, so the caller has to zero or construct the object
// before using it.
template <class T> T *New(ZetAllocator *allocator) {
    return static_cast<T *>(ZetAllocatorAllocate(allocator, sizeof(T)));
}

// Runs no destructor, and the size passed back comes from T, so the pointer must have the type it
// was allocated with.
template <class T> void Free(ZetAllocator *allocator, T *object) {
    if (object != nullptr)
        ZetAllocatorDeallocate(allocator, object, sizeof(T));
}

// Nulling impl makes a second call harmless. A microphone record is zeroed when allocated, so this
// also works on a record that never had a source built.
void ReleaseSource(ZetLocalSource *source) {
    if (source->impl != nullptr)
        ZetLocalSourceImplRemoveReference(source->impl);
    source->impl = nullptr;
}

// ---- The encoder thread.

void DestructEvent(ZetAllocator *allocator, ZetAppCapturerAudioEvent *event) {
    // An event whose frame copy failed still has hasFrame at 0; destructing its frame would touch
    // storage that was never constructed.
    if (event->hasFrame)
        ZetMediaFrameDestruct(&event->frame);
    ZetAllocatorDeallocate(allocator, event, sizeof *event);
}

// Consumer side of the queue that ZetAppSendAudioFrame fills. It owns each event it pops: a frame
// popped with status OK goes to the media session under the source's number, and the event is then
// freed.
int32_t EncoderThreadMain(ZetThread *, void *argument) {
    auto *encoder = static_cast<ZetAppCapturerAudioEncoder *>(argument);
    if (encoder == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "Audio encode thread existing - Invalid paramter");
        return 0;
    }
    while (!ZetQueueIsStopped(&encoder->queue)) {
        void *item = nullptr;
        const ZetQueueStatus status = ZetQueuePop(&encoder->queue, &item);
        auto *event = static_cast<ZetAppCapturerAudioEvent *>(item);
        if (status == ZET_QUEUE_STATUS_OK) {
            if (event->type == ZET_APP_CAPTURER_AUDIO_EVENT_FRAME && event->hasFrame)
                ZetClientMediaSessionSendFrame(encoder->session, ZetLocalSourceGetNumber(encoder->source),
                                               &event->frame);
            else
                ZET_LOG_ERROR(CAPTURER_CATEGORY, "Unknown event type (%u) in audio encode thread Queue",
                              event->type);
            DestructEvent(encoder->allocator, event);
            continue;
        }
        // This status still hands over an item. The item has left the queue, so the drain in
        // DestructEncoder would not find it, and it must be freed here, unsent.
        if (status == ZET_QUEUE_STATUS_STOPPED) {
            DestructEvent(encoder->allocator, event);
            break;
        }
        if (status != ZET_QUEUE_STATUS_STOPPED_AND_EMPTY)
            ZET_LOG_ERROR(CAPTURER_CATEGORY, "Audio encode thread ZetQueuePop() returned unknown status of %u!",
                          status);
        break;
    }
    return 0;
}

// Records built before the queue is stopped are never sent: the stop drains them.
void DestructEncoder(ZetAppCapturerAudioEncoder *encoder) {
    // The order matters: stopping the queue lets EncoderThreadMain leave its loop, the thread is
    // destructed next, and only then is the queue drained and destructed, when nobody else pops
    // from it.
    ZetQueueStop(&encoder->queue);
    ZetThreadDestruct(&encoder->thread);
    void *item = nullptr;
    // A stopped queue reports STOPPED for each item it still holds, so any other status ends the
    // drain.
    while (ZetQueueTryPop(&encoder->queue, &item) == ZET_QUEUE_STATUS_STOPPED)
        DestructEvent(encoder->allocator, static_cast<ZetAppCapturerAudioEvent *>(item));
    ZetQueueDestruct(&encoder->queue);
    ZetAllocatorDeallocate(encoder->allocator, encoder, sizeof *encoder);
}

// Builds the queue and its thread once; an encoder that already exists is kept and counts as
// success. The caller must have checked that localParticipant is not null, since its media session
// is taken here without a test.
ZetBool StartEncoder(ZetAppCapturer *c, ZetAppCapturerMicrophone *record) {
    if (c == nullptr || record == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "Invalid paramater!");
        return ZET_FALSE;
    }
    // Held for the whole construction, so a capture callback that sends meanwhile finds either no
    // encoder or one that is complete and running.
    std::lock_guard<std::mutex> sendGuard(c->audioSendLock);
    if (c->audioEncoder != nullptr)
        return ZET_TRUE;
    auto *encoder = New<ZetAppCapturerAudioEncoder>(c->allocator);
    if (encoder == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "ZetAllocatorAllocate() returned error!");
        return ZET_FALSE;
    }
    memset(encoder, 0, sizeof *encoder);
    encoder->allocator = c->allocator;
    // Source and session are borrowed pointers into the microphone record and the participant.
    // Both must outlive the encoder, because the thread uses them for each frame it sends.
    encoder->source = &record->source;
    encoder->session = &c->localParticipant->mediaSession;
    ZetString name;
    if (ZetStringConstructFormatted(&name, c->allocator, "%s", "AudioEncoderThread") == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "ZetStringConstructFormatted() returned error!");
        Free(c->allocator, encoder);
        return ZET_FALSE;
    }
    const bool built = ZetThreadConstruct(&encoder->thread, ZetStringCStr(&name), ZetThreadGetMaxPriority(), 0,
                                          EncoderThreadMain, encoder) != nullptr;
    ZetStringDestruct(&name);
    if (!built) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "ZetThreadConstruct() returned error!");
        Free(c->allocator, encoder);
        return ZET_FALSE;
    }
    // The thread object exists by now but has not been started. The queue has to be complete
    // first, since EncoderThreadMain reads it as soon as it runs.
    if (ZetQueueConstruct(&encoder->queue, ZET_APP_CAPTURER_AUDIO_QUEUE_SIZE, c->allocator) == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "ZetQueueConstruct() returned error");
        ZetThreadDestruct(&encoder->thread);
        Free(c->allocator, encoder);
        return ZET_FALSE;
    }
    if (!ZetThreadStart(&encoder->thread)) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "ZetThreadStart() returned error!");
        ZetThreadDestruct(&encoder->thread);
        ZetQueueDestruct(&encoder->queue);
        Free(c->allocator, encoder);
        return ZET_FALSE;
    }
    c->audioEncoder = encoder;
    return ZET_TRUE;
}

// Once this returns, no frame of the capture callback reaches the media session.
void StopEncoder(ZetAppCapturer *c) {
    ZetAppCapturerAudioEncoder *encoder;
    {
        // The pointer is taken away under the lock and the encoder is destructed after it is
        // released. A callback that is already pushing finishes first; a later one sees null and
        // gives up at once instead of waiting for the thread to end.
        std::lock_guard<std::mutex> sendGuard(c->audioSendLock);
        encoder = c->audioEncoder;
        c->audioEncoder = nullptr;
    }
    if (encoder != nullptr)
        DestructEncoder(encoder);
}

// ---- The processing objects.

struct Chain {
    ZetAudioVad *vad = nullptr;
    ZetAudioOldAgc *gainControl = nullptr;
    ZetAudioNS *noiseSuppressor = nullptr;
    ZetAudioAutoGain *autoGain = nullptr;
};

// Accepts a partly built chain, since each object is tested on its own, and leaves the struct all
// null so that a repeated call does nothing.
void DestructChain(ZetAllocator *allocator, Chain *chain) {
    if (chain->vad != nullptr)
        ZetAudioVadDestruct(chain->vad);
    Free(allocator, chain->vad);
    if (chain->gainControl != nullptr)
        ZetAudioOldAgcDestruct(chain->gainControl);
    Free(allocator, chain->gainControl);
    if (chain->noiseSuppressor != nullptr)
        ZetAudioNSDestruct(chain->noiseSuppressor);
    Free(allocator, chain->noiseSuppressor);
    if (chain->autoGain != nullptr)
        ZetAudioAutoGainDestruct(chain->autoGain);
    Free(allocator, chain->autoGain);
    *chain = Chain{};
}

// Allocates and constructs one object; null, with nothing left, on failure.
template <class T, class Build> T *Make(ZetAllocator *allocator, Build build) {
    T *object = New<T>(allocator);
    if (object == nullptr)
        return nullptr;
    // When construction fails only the storage is given back; the object's destruct function is
    // not run on something that was never completed.
    if (!build(object)) {
        Free(allocator, object);
        return nullptr;
    }
    return object;
}

// Each object is attempted only if the one before it was built, so a null autoGain at the end
// stands for a failure at any step and the whole chain is undone. At 16000 Hz with 20 ms frames
// the analyser gets 160 samples, the gain control 20 * 16000 / 1000 = 320 and the noise suppressor
// 640. Frames of another format are handled later, in Process.
bool BuildChain(ZetAllocator *allocator, const ZetAppCapturerMicrophone *record, Chain *chain) {
    const uint32_t rate = record->sampleRate;
    chain->vad = Make<ZetAudioVad>(allocator, [&](ZetAudioVad *v) {
        return ZetAudioVadConstruct(v, rate, 1, rate / 100, allocator) != nullptr;
    });
    if (chain->vad != nullptr)
        chain->gainControl = Make<ZetAudioOldAgc>(allocator, [&](ZetAudioOldAgc *a) {
            return ZetAudioOldAgcConstruct(a, rate, 1, record->frameDurationMs * rate / 1000, kGainTargetLevel) !=
                   nullptr;
        });
    if (chain->gainControl != nullptr)
        chain->noiseSuppressor = Make<ZetAudioNS>(allocator, [&](ZetAudioNS *n) {
            return ZetAudioNSConstruct(n, rate * kChainFrameMs / 1000, rate, allocator) != nullptr;
        });
    if (chain->noiseSuppressor != nullptr) {
        ZetAudioNSSetOn(chain->noiseSuppressor);
        chain->autoGain = Make<ZetAudioAutoGain>(
            allocator, [](ZetAudioAutoGain *g) { return ZetAudioAutoGainConstruct(g) != nullptr; });
    }
    if (chain->autoGain == nullptr) {
        DestructChain(allocator, chain);
        return false;
    }
    ZetAudioAutoGainSetOn(chain->autoGain);
    return true;
}

// Moves ownership to the caller, who holds c->lock for the move and destructs the chain after
// releasing it.
Chain TakeChain(ZetAppCapturer *c) {
    Chain chain{c->vad, c->gainControl, c->noiseSuppressor, c->autoGain};
    c->vad = nullptr;
    c->gainControl = nullptr;
    c->noiseSuppressor = nullptr;
    c->autoGain = nullptr;
    return chain;
}

// Tests callback and record together under the device's own lock. A device that is running for
// another user, with another callback or another record, gives false and is left alone by
// ClearMicrophone.
bool DeliversTo(ZetAudioCapturer *microphone, ZetAppCapturerMicrophone *record) {
    ZetMutexGuard guard(&microphone->lock);
    return microphone->started && microphone->frameCallback == ZetAppCapturerCaptureCallback_ &&
           microphone->userData == record;
}

// Forgets the current microphone; the caller holds the microphone-change lock.
void ClearMicrophone(ZetAppCapturer *c, ZetBool keepDevice) {
    ZetAudioCapturer *microphone;
    {
        ZetMutexGuard guard(&c->lock);
        microphone = c->microphone;
    }
    if (microphone == nullptr)
        return;
    ZetAppCapturerMicrophone *record = RecordOf(microphone);
    // This takes microphoneChangeLock again although the caller already holds it, so that lock has
    // to stay recursive. SetMicrophone and the detach step nest in the same way.
    ZetAppCapturerStopAudio(c, keepDevice);
    // A kept device would go on delivering into the record freed below.
    if (DeliversTo(microphone, record))
        ZetAudioCapturerStop(microphone);
    Chain chain;
    {
        // The callback reads the chain pointers without c->lock, so they may be taken away only
        // now that the device no longer delivers to this record.
        ZetMutexGuard guard(&c->lock);
        c->microphone = nullptr;
        chain = TakeChain(c);
    }
    // Cleared before the record is freed, so that RecordOf cannot return a dangling pointer.
    ZetAudioCapturerSetUserData(microphone, nullptr);
    if (record != nullptr) {
        ReleaseSource(&record->source);
        Free(c->allocator, record);
    }
    DestructChain(c->allocator, &chain);
}

// Both callers hold c->lock and call this only while a local participant is bound. hasSource is
// set on success alone, and StartAudio and ShareAudio rely on it before they use the source.
ZetBool ConstructSource(ZetAppCapturer *c, ZetAppCapturerMicrophone *record, ZetAudioCapturer *microphone) {
    if (ZetLocalSourceConstruct(&record->source, ZET_MEDIA_TYPE_AUDIO,
                                ZetStringCStr(ZetAudioCapturerGetName(microphone)), record, c->localParticipant,
                                c->allocator) == nullptr)
        return ZET_FALSE;
    record->hasSource = 1;
    return ZET_TRUE;
}

// ---- The capture chain.

// Rounds num / den (den > 0) half away from zero.
int32_t DivideRounded(int64_t num, int64_t den) {
    // Integer division truncates toward zero, so the negative side is computed on the magnitude
    // and negated: 7 / 4 gives (7 + 2) / 4 = 2, and -7 / 4 gives -((7 + 2) / 4) = -2.
    return (int32_t)(num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den));
}

// Rises almost at once and falls slowly. From -60 with energy -20 the result is (127 * -20 - 60) /
// 128, rounded to -20. From -20 with energy -60 the quarter step would give -30, but a fall is
// limited to 1 dB per frame, so the result is -21. Energy just 1 dB lower leaves the level as it
// is: (-21 - 60) / 4 rounds to -20. A fall stops at -96.
int32_t SmoothLevel(int32_t energy, int32_t level) {
    if (energy >= level)
        return DivideRounded(127LL * energy + level, 128);
    return std::max(DivideRounded((int64_t)energy + 3LL * level, 4), std::max(level - 1, kSilenceDb));
}

// Steers the system volume; true when it changed it.
bool SystemAutoGain(ZetAudioAutoGain *autoGain, ZetAudioCapturer *microphone, const int16_t *samples,
                    uint32_t numSamples, uint32_t channels, int32_t voice) {
    // The analysis runs on each frame passed in, while the system volume is read only when the
    // analysis asks for a step or an update is due.
    const int16_t step = ZetAudioAutoGainAnalyzeFrame(autoGain, samples, numSamples, channels, voice);
    uint32_t volume = 0;
    if ((step != 0 || ZetAudioAutoGainNeedsUpdate(autoGain)) && ZetAudioCapturerGetMasterVolume(microphone, &volume) &&
        volume <= 100) {
        // The present volume is pushed before the new gain is calculated, so the calculation
        // starts from what the system really has, including changes made outside this code.
        ZetAudioAutoGainPushLevel(autoGain, (int32_t)volume);
        const int32_t gain = ZetAudioAutoGainCalculateNewGain(autoGain, step);
        if (gain == (int32_t)volume)
            return false;
        ZET_LOG_DEBUG(gZetAudioAutoGainLogCategory, "system audio gain changed from %d to %d", (int)volume, (int)gain);
        ZetAudioCapturerSetMasterVolume(microphone, (uint32_t)gain);
        // Read back because the device may settle on a value other than the one requested; the
        // controller should continue from the actual one.
        if (ZetAudioCapturerGetMasterVolume(microphone, &volume) && volume <= 100)
            ZetAudioAutoGainPushLevel(autoGain, (int32_t)volume);
        ZetAudioAutoGainReset(autoGain, ZET_TRUE);
        return true;
    }
    // Reached when no step is wanted, or when the volume cannot be read or lies above 100. The
    // controller is still advanced, with a step of 0, and the volume is left alone.
    ZetAudioAutoGainCalculateNewGain(autoGain, 0);
    return false;
}

// The participant's suppressor at the frame's rate, with 40 ms frames; it runs
// only on frames of its size, the only ones it can read whole. Rebuilt in place
// under its own lock, as the renderer may be inside it; this thread alone
// changes its rate, so the reads here need no lock.
bool FitEchoSuppressor(ZetAudioAES *aes, uint32_t rate, uint32_t perChannel) {
    // At 48000 Hz this asks for frames of 1920 samples and a history of 2400. A 20 ms frame at
    // that rate has 960 samples per channel, so the size test below rejects it and the suppressor
    // is skipped for that frame.
    if (aes->sampleRate != rate &&
        !ZetAudioAESReconfigure(aes, rate * kChainFrameMs / 1000, rate, rate * kAesHistoryMs / 1000))
        return false;
    return aes->frameSamples == perChannel;
}

bool FitNoiseSuppressor(ZetAppCapturer *c, uint32_t rate, uint32_t perChannel) {
    ZetAudioNS *ns = c->noiseSuppressor;
    // Rebuilt in place by the capture thread when the rate changes. On failure the pointer is
    // cleared together with the storage, so that DestructChain does not free it a second time.
    if (ns->sampleRate != rate) {
        ZetAudioNSDestruct(ns);
        if (ZetAudioNSConstruct(ns, rate * kChainFrameMs / 1000, rate, c->allocator) == nullptr) {
            Free(c->allocator, ns);
            c->noiseSuppressor = nullptr;
            return false;
        }
        ZetAudioNSSetOn(ns);
    }
    return ns->frameSamples == perChannel;
}

// False when the control cannot be rebuilt; it is then gone.
bool FitGainControl(ZetAppCapturer *c, uint32_t rate, uint32_t channels, uint32_t numSamples) {
    ZetAudioOldAgc *agc = c->gainControl;
    // frameSamples counts the samples of all channels, unlike the suppressors, which compare the
    // count per channel. A stereo frame of 2 * 960 samples therefore needs a control built for
    // 1920.
    if (agc->sampleRate == rate && agc->numChannels == channels && agc->frameSamples == numSamples)
        return true;
    // Read before the destruct, so the rebuilt control keeps the target level of the old one.
    const int32_t target = agc->targetLevel;
    ZetAudioOldAgcDestruct(agc);
    if (ZetAudioOldAgcConstruct(agc, rate, channels, numSamples, target) == nullptr) {
        Free(c->allocator, agc);
        c->gainControl = nullptr;
        return false;
    }
    // Process comes here only when the control was on, so switching the new one on preserves that
    // state.
    ZetAudioOldAgcSetAgcOn(agc);
    return true;
}

bool GainControlMuted(ZetAudioOldAgc *agc) {
    if (agc == nullptr)
        return false;
    ZetMutexGuard guard(&agc->lock);
    return agc->muted != ZET_FALSE;
}

// Runs the chain on the frame in place; false drops it.
bool Process(ZetAppCapturer *c, ZetAudioCapturer *microphone, ZetMediaFrame *frame) {
    // The stages depend on their order: voice flags first, then far-end detection, then the system
    // volume, then echo or noise suppression, then gain, and last the energy of the result. Each
    // stage changes the samples in place, so moving one changes what the later ones measure.
    ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
    int16_t *samples = pcm != nullptr ? ZetPcmFrameGetSamples(pcm) : nullptr;
    if (samples == nullptr)
        return false;
    const uint32_t numSamples = ZetPcmFrameGetNumSamples(pcm);
    // At least 1, so that the division below is defined even for a frame that reports no channels.
    const uint32_t channels = std::max(1u, ZetPcmFrameGetNumChannels(pcm));
    const uint32_t perChannel = numSamples / channels;
    const uint32_t rate = ZetPcmFrameGetSampleRate(pcm);
    // Loaded once, so the whole frame works with the same suppressor even if the capturer's
    // pointer is replaced meanwhile.
    ZetAudioAES *aes = __atomic_load_n(&c->aes, __ATOMIC_ACQUIRE);
    const bool aesOn = ZetAudioAesIsAesOn(aes);
    const bool gainOn = ZetAudioOldAgcIsAgcOn(c->gainControl);
    const bool muted = GainControlMuted(c->gainControl);
    const bool nsOn = ZetAudioNSIsOn(c->noiseSuppressor);
    const bool autoGainOn = c->autoGain != nullptr && ZetAudioAutoGainIsOn(c->autoGain);

    // Without an analyser every sub-frame counts as voice.
    int32_t first[ZET_AUDIO_OLD_AGC_FLAGS] = {}, second[ZET_AUDIO_OLD_AGC_FLAGS] = {},
            third[ZET_AUDIO_OLD_AGC_FLAGS] = {};
    uint32_t blocks = kDefaultSubFrames;
    for (uint32_t i = 0; i < kDefaultSubFrames; ++i)
        first[i] = second[i] = third[i] = 1;

    if (muted) {
        // With the echo suppressor on, it still gets the real samples while muted, so it keeps
        // hearing the microphone, and they are zeroed only afterwards. The frame is then passed on
        // as silence instead of being dropped.
        if (aesOn) {
            std::fill(std::begin(third), std::end(third), 0);
            if (FitEchoSuppressor(aes, rate, perChannel))
                ZetAudioAESRunEchoSuppressor(aes, samples, third, second, first, samples);
            memset(samples, 0, (size_t)numSamples * sizeof(int16_t));
        }
        return true;
    }

    // The value given to the system gain: 1 when the analyser found voice in the frame, 0 when it
    // did not or there is no analyser, and -1 when the far end is speaking, which overrides the
    // other two.
    int32_t voice = 0;
    ZetAudioVad *vad = c->vad;
    if (vad != nullptr && (vad->sampleRate != rate || vad->numChannels != channels)) {
        ZetAudioVadDestruct(vad);
        // The block is 10 ms over all channels: 48000 / 100 * 2 = 960 samples for stereo. If the
        // rebuild fails, both the member and the local pointer are cleared, and the frame goes on
        // with the default flags of 1.
        if (ZetAudioVadConstruct(vad, rate, channels, rate / 100 * channels, c->allocator) == nullptr) {
            Free(c->allocator, vad);
            c->vad = vad = nullptr;
        }
    }
    if (vad != nullptr) {
        std::fill(std::begin(first), std::end(first), 0);
        std::fill(std::begin(second), std::end(second), 0);
        std::fill(std::begin(third), std::end(third), 0);
        int32_t energyDb = 0, anyVoice = 0, anyVoiced = 0;
        // A negative result counts as no blocks, and the upper limit keeps the loop inside the
        // analyser's arrays. The local arrays hold ZET_AUDIO_OLD_AGC_FLAGS entries, so that
        // constant must not be smaller than ZET_AUDIO_VAD_MAX_BLOCKS or kDefaultSubFrames.
        blocks = (uint32_t)std::max(0, ZetAudioVadProcess(vad, samples, numSamples, &energyDb, &anyVoice, &anyVoiced));
        blocks = std::min<uint32_t>(blocks, ZET_AUDIO_VAD_MAX_BLOCKS);
        for (uint32_t i = 0; i < blocks; ++i) {
            first[i] = vad->voiceFlags[i];
            second[i] = vad->voicedFlags[i];
            third[i] = vad->possibleFlags[i];
        }
        voice = anyVoice != 0 || anyVoiced != 0 ? 1 : 0;
    }

    bool farEnd = false;
    if (aesOn) {
        // Zeroed first, so entries the call does not fill count as silence. One nonzero flag among
        // the 16 is enough to treat the far end as speaking.
        int32_t far[kFarEndFlags] = {};
        ZetAudioAESGetLatestSpkVadInfo(aes, far, (int32_t)kFarEndFlags);
        farEnd = std::any_of(std::begin(far), std::end(far), [](int32_t f) { return f != 0; });
        if (farEnd)
            voice = -1;
    }

    // Done before any suppression or gain, so the controller judges the samples as the device
    // delivered them. Both switches must be on; otherwise the volume is neither read nor changed.
    const bool volumeChanged =
        gainOn && autoGainOn && SystemAutoGain(c->autoGain, microphone, samples, numSamples, channels, voice);

    if (aesOn) {
        bool echo = false;
        if (FitEchoSuppressor(aes, rate, perChannel)) {
            ZetAudioAESRunEchoSuppressor(aes, samples, third, second, first, samples);
            int32_t states[ZET_AUDIO_AES_MAX_SUBFRAMES] = {};
            uint32_t count = 0;
            ZetAudioAESGetSubframeStates(aes, states, &count);
            count = std::min<uint32_t>(count, ZET_AUDIO_AES_MAX_SUBFRAMES);
            echo = std::any_of(states, states + count, [](int32_t s) { return s == 1; });
        }
        // In these three cases the frame's loudness says little about the local speaker: it
        // carries echo, overlaps far-end speech or straddles a volume change. The frame is marked
        // as not voice, and the -1 flags reach the gain control through second.
        if (echo || farEnd || volumeChanged) {
            frame->voiceActive = ZET_FALSE;
            for (uint32_t i = 0; i < blocks; ++i)
                second[i] = third[i] = -1;
        }
    } else if (nsOn && gainOn && FitNoiseSuppressor(c, rate, perChannel)) {
        // This branch runs only while the echo suppressor is off, so the two suppressors never
        // both process a frame. The flags are reduced to 0 or 1 because this suppressor takes them
        // as bytes.
        uint8_t flags[ZET_AUDIO_OLD_AGC_FLAGS];
        for (uint32_t i = 0; i < ZET_AUDIO_OLD_AGC_FLAGS; ++i)
            flags[i] = third[i] != 0 ? 1 : 0;
        ZetAudioNSProcess(c->noiseSuppressor, samples, flags, samples);
    }

    if (gainOn) {
        if (!FitGainControl(c, rate, channels, numSamples))
            return false;
        ZetAudioOldAgcSetVadFlags(c->gainControl, second);
        ZetAudioOldAgcProcess(c->gainControl, samples);
    }

    // Measured after the chain, so it describes the processed samples and not what the device
    // delivered.
    frame->energy = ZetAudioCalculateEnergy(samples, numSamples, channels, ZET_TRUE);
    frame->energyValid = ZET_TRUE;
    return true;
}

} // namespace

// Runs on the device's delivery for each captured frame: gate by state, process in place, update
// the smoothed level, mix in tones, then queue a copy for the encoder thread.
void ZetAppCapturerCaptureCallback_(ZetAudioCapturer *microphone, ZetMediaFrame *frame, void *userData) {
    auto *record = static_cast<ZetAppCapturerMicrophone *>(userData);
    if (record == nullptr || frame == nullptr)
        return;
    ZetAppCapturer *c = record->capturer;
    // Both states must be RUNNING. While muted, capture goes on but the share state is idle, so
    // frames end here; frames that arrive before StartAudio has finished are dropped in the same
    // way.
    if (LoadState(&c->microphoneCaptureState) != ZET_APP_CAPTURER_RUNNING ||
        LoadState(&c->microphoneShareState) != ZET_APP_CAPTURER_RUNNING)
        return;
    if (!Process(c, microphone, frame))
        return;

    // A separate load and store, not one atomic update, so it relies on the callback not running
    // twice at the same time. Relaxed order is enough because no other data depends on the level.
    const int32_t level = __atomic_load_n(&c->microphoneLevel, __ATOMIC_RELAXED);
    __atomic_store_n(&c->microphoneLevel, SmoothLevel(frame->energy, level), __ATOMIC_RELAXED);

    ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
    // Mixed in after the chain and after the level update, so a tone is not suppressed or
    // gain-controlled and does not move the reported microphone level. Process has already
    // established that the frame holds PCM samples.
    if (ZetAudioToneGeneratorIsActive(&c->toneGenerator)) {
        const uint32_t channels = std::max(1u, ZetPcmFrameGetNumChannels(pcm));
        ZetAudioToneGeneratorMix(&c->toneGenerator, ZetPcmFrameGetSamples(pcm),
                                 ZetPcmFrameGetNumSamples(pcm) / channels, ZetPcmFrameGetSampleRate(pcm), channels);
    }
    // Overrides only the energy sent with the frame; the smoothed level above has already taken
    // the measured value.
    if (__atomic_load_n(&c->forceAudioEnergy, __ATOMIC_RELAXED) != 0) {
        frame->energyValid = ZET_TRUE;
        frame->energy = -1;
    }
    ZetAppSendAudioFrame(frame, c);
}

// The frame is copied into an event, so the caller keeps its own. Once pushed, the event belongs
// to the queue; on each failure path it is freed here and the frame is lost.
ZetBool ZetAppSendAudioFrame(ZetMediaFrame *frame, ZetAppCapturer *c) {
    if (frame == nullptr || c == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "Invalid paramters - no audio frame is send");
        return ZET_FALSE;
    }
    // Held until the push has ended, including the wait on a full queue. StopEncoder needs the
    // same lock, so the encoder cannot be freed while it is in use here.
    std::lock_guard<std::mutex> sendGuard(c->audioSendLock);
    ZetAppCapturerAudioEncoder *encoder = c->audioEncoder;
    if (encoder == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "Invalid paramters - no audio frame is send");
        return ZET_FALSE;
    }
    auto *event = New<ZetAppCapturerAudioEvent>(c->allocator);
    if (event == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "ZetAllocatorAllocate() could not allocate event");
        return ZET_FALSE;
    }
    event->type = ZET_APP_CAPTURER_AUDIO_EVENT_FRAME;
    event->hasFrame = 0;
    if (ZetMediaFrameConstructCopy(&event->frame, frame) == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "ZetMediaFrameConstructCopy failed");
        DestructEvent(c->allocator, event);
        return ZET_FALSE;
    }
    event->hasFrame = 1;
    // A full queue gets one wait and one more try, and a second failure drops the frame. A stopped
    // queue ends the loop at once, since waiting could not help.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (ZetQueueTryPush(&encoder->queue, event))
            return ZET_TRUE;
        if (ZetQueueIsStopped(&encoder->queue)) {
            ZET_LOG_WARNING(CAPTURER_CATEGORY, "ZetQueueTryPush() failed, queue stopped!");
            break;
        }
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "ZetQueueTryPush() failed, queue probably full!");
        if (attempt == 0)
            ZetThreadSleep(kFullQueueWait);
    }
    DestructEvent(c->allocator, event);
    return ZET_FALSE;
}

// ---- Microphone selection.

ZetBool ZetAppCapturerSetMicrophone(ZetAppCapturer *c, ZetAudioCapturer *microphone, ZetBool keepDevice) {
    if (c == nullptr)
        return ZET_FALSE;
    ZetMutexGuard change(&c->microphoneChangeLock);
    bool wasRunning;
    {
        ZetMutexGuard guard(&c->lock);
        if (microphone == c->microphone)
            return ZET_TRUE;
        // Noted before ClearMicrophone, which returns the capture state to idle; at the end it
        // decides whether the new microphone is started.
        wasRunning = c->microphoneCaptureState == ZET_APP_CAPTURER_RUNNING;
    }
    // The old microphone goes before anything is built for the new one, so a failure further down
    // leaves the capturer with no microphone at all.
    ClearMicrophone(c, keepDevice);
    if (microphone == nullptr)
        return ZET_TRUE;

    auto *record = New<ZetAppCapturerMicrophone>(c->allocator);
    if (record == nullptr)
        return ZET_FALSE;
    memset(record, 0, sizeof *record);
    record->capturer = c;
    record->sampleRate = ZetAudioCapturerGetSampleRate(microphone);
    // Capture begins in mono; ZetAppCapturerOnAudioEncoderCreated_ later replaces this and the
    // rate with the encoder's format.
    record->numChannels = 1;
    record->bitsPerSample = ZetAudioCapturerGetBitsPerSample(microphone);
    record->frameDurationMs = ZetAudioCapturerGetFrameDurationMs(microphone);
    bool sourced;
    {
        ZetMutexGuard guard(&c->lock);
        // Without a participant no source can be built, and that is not an error: hasSource stays
        // 0 and ZetAppCapturerAudioAttach_ builds the source when the call is bound.
        sourced = c->localParticipant == nullptr || ConstructSource(c, record, microphone);
    }
    Chain chain;
    if (!sourced || !BuildChain(c->allocator, record, &chain)) {
        ReleaseSource(&record->source);
        Free(c->allocator, record);
        return ZET_FALSE;
    }
    // Set before the microphone becomes visible in c->microphone, so that whoever finds it there
    // also finds its record.
    ZetAudioCapturerSetUserData(microphone, record);
    {
        ZetMutexGuard guard(&c->lock);
        c->microphone = microphone;
        c->vad = chain.vad;
        c->gainControl = chain.gainControl;
        c->noiseSuppressor = chain.noiseSuppressor;
        c->autoGain = chain.autoGain;
    }
    if (wasRunning && !ZetAppCapturerStartAudio(c)) {
        ClearMicrophone(c, ZET_FALSE);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetAudioCapturer *ZetAppCapturerGetMicrophone(ZetAppCapturer *c) {
    ZetMutexGuard guard(&c->lock);
    return c->microphone;
}

// ---- Start, stop and mute.

ZetBool ZetAppCapturerStartAudio(ZetAppCapturer *c) {
    // Audio transitions and microphone changes exclude each other: each frees what the other uses.
    ZetMutexGuard change(&c->microphoneChangeLock);
    ZetAudioAES *aes;
    {
        ZetMutexGuard guard(&c->lock);
        aes = c->aes;
    }
    if (ZetAudioAesIsAesOn(aes))
        ZetAudioAESReset(aes, kAppCapturerAudioAesResetCapturer);
    ZetAudioCapturer *microphone;
    ZetAppCapturerMicrophone *record;
    ZetLocalParticipant *lp;
    {
        ZetMutexGuard guard(&c->lock);
        if (c->microphoneCaptureState != ZET_APP_CAPTURER_IDLE)
            return ZET_TRUE;
        if (c->microphone == nullptr)
            return ZET_FALSE;
        microphone = c->microphone;
        record = RecordOf(microphone);
        lp = c->localParticipant;
        // An unbound microphone reports success although nothing is started, and the capture state
        // stays idle. A true result therefore does not prove that audio is running.
        if (record == nullptr || !record->hasSource || lp == nullptr)
            return ZET_TRUE;
        StoreState(&c->microphoneCaptureState, ZET_APP_CAPTURER_STARTING);
    }
    bool started = false;
    // The device starts last, so its first frame finds the source added and the encoder in place.
    // A failure undoes the finished steps in reverse order. The call returns 0 on success.
    if (ZetLocalParticipantAddLocalSource(lp, &record->source) == 0) {
        if (StartEncoder(c, record)) {
            started = ZetAudioCapturerStart(microphone, ZetAppCapturerCaptureCallback_, record->sampleRate,
                                            record->numChannels, record->bitsPerSample, record->frameDurationMs,
                                            record);
            if (!started)
                StopEncoder(c);
        }
        if (!started)
            ZetLocalParticipantRemoveLocalSource(lp, &record->source);
    }
    ZetMutexGuard guard(&c->lock);
    const uint32_t state = started ? ZET_APP_CAPTURER_RUNNING : ZET_APP_CAPTURER_IDLE;
    if (started)
        StoreState(&c->microphoneShareState, state);
    StoreState(&c->microphoneCaptureState, state);
    return started ? ZET_TRUE : ZET_FALSE;
}

void ZetAppCapturerStopAudio(ZetAppCapturer *c, ZetBool keepDevice) {
    ZetMutexGuard change(&c->microphoneChangeLock);
    ZetAudioCapturer *microphone;
    ZetAppCapturerMicrophone *record;
    ZetLocalParticipant *lp;
    bool shared;
    {
        ZetMutexGuard guard(&c->lock);
        // A share state of IDLE here means muted, which is a normal state to stop from.
        const uint32_t share = c->microphoneShareState;
        if (c->microphoneCaptureState != ZET_APP_CAPTURER_RUNNING ||
            (share != ZET_APP_CAPTURER_IDLE && share != ZET_APP_CAPTURER_RUNNING))
            return;
        // Leaving RUNNING first makes the callback drop new frames before the parts behind it are
        // taken down.
        StoreState(&c->microphoneCaptureState, ZET_APP_CAPTURER_STOPPING);
        shared = share == ZET_APP_CAPTURER_RUNNING;
        microphone = c->microphone;
        record = RecordOf(microphone);
        lp = c->localParticipant;
    }
    // Comes before the device stop and happens even when the device is kept, so a device that goes
    // on delivering has no encoder to queue to.
    StopEncoder(c);
    if (!keepDevice && microphone != nullptr)
        ZetAudioCapturerStop(microphone);
    // When muted, UnshareAudio has already removed the source, so it must not be removed again.
    if (shared && lp != nullptr && record != nullptr)
        ZetLocalParticipantRemoveLocalSource(lp, &record->source);
    ZetMutexGuard guard(&c->lock);
    StoreState(&c->microphoneShareState, ZET_APP_CAPTURER_IDLE);
    StoreState(&c->microphoneCaptureState, ZET_APP_CAPTURER_IDLE);
}

// Only the source and the share state change; the device and the encoder thread have kept running
// since StartAudio. The transitional state is set under c->lock, the source is added without that
// lock, and the outcome is stored under it again.
ZetBool ZetAppCapturerShareAudio_(ZetAppCapturer *c) {
    ZetMutexGuard change(&c->microphoneChangeLock);
    ZetAppCapturerMicrophone *record;
    ZetLocalParticipant *lp;
    {
        ZetMutexGuard guard(&c->lock);
        if (c->microphoneCaptureState != ZET_APP_CAPTURER_RUNNING ||
            c->microphoneShareState != ZET_APP_CAPTURER_IDLE)
            return ZET_FALSE;
        StoreState(&c->microphoneShareState, ZET_APP_CAPTURER_STARTING);
        record = RecordOf(c->microphone);
        lp = c->localParticipant;
    }
    const bool added = record != nullptr && record->hasSource && lp != nullptr &&
                       ZetLocalParticipantAddLocalSource(lp, &record->source) == 0;
    ZetMutexGuard guard(&c->lock);
    StoreState(&c->microphoneShareState, added ? ZET_APP_CAPTURER_RUNNING : ZET_APP_CAPTURER_IDLE);
    return added ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetAppCapturerUnshareAudio_(ZetAppCapturer *c) {
    ZetMutexGuard change(&c->microphoneChangeLock);
    ZetAppCapturerMicrophone *record;
    ZetLocalParticipant *lp;
    {
        ZetMutexGuard guard(&c->lock);
        if (c->microphoneCaptureState != ZET_APP_CAPTURER_RUNNING ||
            c->microphoneShareState != ZET_APP_CAPTURER_RUNNING)
            return ZET_FALSE;
        // Set before the source is removed, so the callback stops queuing first. Frames already in
        // the queue are not recalled.
        StoreState(&c->microphoneShareState, ZET_APP_CAPTURER_STOPPING);
        record = RecordOf(c->microphone);
        lp = c->localParticipant;
    }
    if (record != nullptr && lp != nullptr)
        ZetLocalParticipantRemoveLocalSource(lp, &record->source);
    ZetMutexGuard guard(&c->lock);
    StoreState(&c->microphoneShareState, ZET_APP_CAPTURER_IDLE);
    return ZET_TRUE;
}

ZetBool ZetAppCapturerSetForceAudioEnergy(ZetAppCapturer *c, ZetBool on) {
    __atomic_store_n(&c->forceAudioEnergy, (uint8_t)(on ? 1 : 0), __ATOMIC_RELAXED);
    return ZET_TRUE;
}

int32_t ZetAppCapturerGetAudioEnergy(ZetAppCapturer *c) {
    return __atomic_load_n(&c->microphoneLevel, __ATOMIC_RELAXED);
}

// Needs a selected microphone, because the tone is generated at the rate in its record. Queuing
// does not require capture to run; the tone is mixed in when the capture callback next passes its
// state gate.
ZetBool ZetAppCapturerQueueDtmfTone(ZetAppCapturer *c, char digit, uint32_t durationMs) {
    uint32_t rate;
    {
        ZetMutexGuard guard(&c->lock);
        ZetAppCapturerMicrophone *record = RecordOf(c->microphone);
        if (record == nullptr)
            return ZET_FALSE;
        rate = record->sampleRate;
    }
    return ZetAudioToneGeneratorAddTone(&c->toneGenerator, digit, durationMs, rate);
}

// ---- Master volume.

namespace {

const char *NameOf(ZetAudioCapturer *microphone) { return ZetStringCStr(ZetAudioCapturerGetName(microphone)); }

// What the volume reads after a change that did not take.
void ReportVolumeAfter(ZetAudioCapturer *microphone, uint32_t wanted, bool reportDifference) {
    // The settable check calls this with reportDifference false, since no change was attempted
    // there. After a failed attempt to set 50, a reading of 40 is logged as a difference.
    uint32_t now = 0;
    if (!ZetAudioCapturerGetMasterVolume(microphone, &now))
        ZET_LOG_INFO(CAPTURER_CATEGORY, "Reading Master volume is failed for audio device(%s)", NameOf(microphone));
    else if (now == 0)
        ZET_LOG_WARNING(CAPTURER_CATEGORY, "Current master volume for audio device(%s) is 0", NameOf(microphone));
    else if (reportDifference && now != wanted)
        ZET_LOG_DEBUG(CAPTURER_CATEGORY, "Master volume for audio device(%s) is different after setting %d-%d",
                      NameOf(microphone), (int)wanted, (int)now);
}

} // namespace

ZetBool ZetAppGetMicrophoneMasterVolume(ZetAudioCapturer *microphone, uint32_t *volume) {
    *volume = 0;
    if (microphone == nullptr) {
        ZET_LOG_WARNING(CAPTURER_CATEGORY, "Invalid audio capturer - cann't set master volume");
        return ZET_FALSE;
    }
    if (!ZetAudioCapturerGetMasterVolume(microphone, volume)) {
        *volume = 0;
        ZET_LOG_INFO(CAPTURER_CATEGORY, "Attempt to read master volume failed for audio device(%s)",
                     NameOf(microphone));
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Checks support, then whether the volume may be set, then the present value, and only then
// writes. Asking for the value already in force returns ZET_FALSE, so a false result is not by
// itself an error.
ZetBool ZetAppSetMicrophoneMasterVolume(ZetAudioCapturer *microphone, uint32_t volume) {
    if (microphone == nullptr) {
        ZET_LOG_WARNING(CAPTURER_CATEGORY, "Invalid audio capturer - cann't set master volume");
        return ZET_FALSE;
    }
    ZetBool supported = ZET_FALSE;
    if (!ZetAudioCapturerIsMasterVolumeSupported(microphone, &supported) || !supported) {
        ZET_LOG_DEBUG(CAPTURER_CATEGORY, "Master volume change is not supported");
        return ZET_FALSE;
    }
    ZetBool settable = ZET_FALSE;
    if (!ZetAudioCapturerIsMasterVolumeSettable(microphone, &settable) || !settable) {
        ZET_LOG_INFO(CAPTURER_CATEGORY, "Master volume is not changable for audio device(%s)", NameOf(microphone));
        ReportVolumeAfter(microphone, volume, false);
        return ZET_FALSE;
    }
    uint32_t current = 0;
    if (!ZetAudioCapturerGetMasterVolume(microphone, &current) || current == volume)
        return ZET_FALSE;
    if (ZetAudioCapturerSetMasterVolume(microphone, volume)) {
        ZET_LOG_DEBUG(CAPTURER_CATEGORY, "Master volume changed for audio device(%s) from %d to %d",
                      NameOf(microphone), (int)current, (int)volume);
        return ZET_TRUE;
    }
    ZET_LOG_INFO(CAPTURER_CATEGORY, "Attempt to change master volume failed for audio device(%s)", NameOf(microphone));
    ReportVolumeAfter(microphone, volume, true);
    return ZET_FALSE;
}

// ---- Steps of the capturer's life.

void ZetAppCapturerAudioAttach_(ZetAppCapturer *c) {
    ZetMutexGuard change(&c->microphoneChangeLock);
    ZetMutexGuard guard(&c->lock);
    // Both are reset when a call is bound, so what they learned from earlier audio does not carry
    // over into it.
    ZetAudioNSReset(c->noiseSuppressor);
    ZetAudioOldAgcReinitialize(c->gainControl);
    ZetAppCapturerMicrophone *record = RecordOf(c->microphone);
    // Supplies the source that SetMicrophone had to leave out while unbound, or that a detach
    // released. c->localParticipant must be set before this step is called.
    if (record != nullptr && !record->hasSource && c->localParticipant != nullptr)
        ConstructSource(c, record, c->microphone);
}

void ZetAppCapturerAudioDetach_(ZetAppCapturer *c) {
    ZetMutexGuard change(&c->microphoneChangeLock);
    // The encoder thread sends through the call's session: it ends with the binding.
    ZetAppCapturerStopAudio(c, ZET_TRUE);
    ZetMutexGuard guard(&c->lock);
    ZetAppCapturerMicrophone *record = RecordOf(c->microphone);
    if (record != nullptr) {
        // The record itself survives the detach, so the microphone stays selected. hasSource must
        // return to 0, or the next attach would not build a source for the new participant.
        ReleaseSource(&record->source);
        record->hasSource = 0;
    }
}

// Makes the microphone deliver what the encoder expects. With a record of 16000 Hz mono and an
// encoder of 48000 Hz stereo, the record takes the new values and a running device is restarted
// with them. The processing objects are not touched here; Process refits them when the first frame
// of the new format arrives.
void ZetAppCapturerOnAudioEncoderCreated_(ZetAppCapturer *c, const ZetLocalSource *source, ZetEncoderPlugIn *encoder) {
    ZetMutexGuard change(&c->microphoneChangeLock);
    ZetAudioCapturer *microphone;
    ZetAppCapturerMicrophone *record;
    {
        ZetMutexGuard guard(&c->lock);
        microphone = c->microphone;
        record = RecordOf(microphone);
        // Sources are compared by impl, not by address, so a different ZetLocalSource object for
        // the same source still matches.
        if (record == nullptr || source == nullptr || record->source.impl != source->impl || encoder == nullptr)
            return;
        const uint32_t rate = encoder->format.clockRate;
        const uint32_t channels = encoder->format.channels;
        // A format with a zero field is ignored, and an unchanged one returns early to avoid a
        // needless gap in capture.
        if (rate == 0 || channels == 0 || (rate == record->sampleRate && channels == record->numChannels))
            return;
        record->sampleRate = rate;
        record->numChannels = channels;
        // Stopped, the next start takes the new format.
        if (c->microphoneCaptureState != ZET_APP_CAPTURER_RUNNING)
            return;
        ZET_LOG_DEBUG(CAPTURER_CATEGORY, "Restarting microphone due audio Encoder configuration callback");
    }
    // The device is restarted without c->lock, but microphoneChangeLock stays held, so the record
    // cannot be freed between the stop and the start. The source and the encoder thread are kept,
    // as neither is tied to the capture format.
    ZetAudioCapturerStop(microphone);
    const bool started = ZetAudioCapturerStart(microphone, ZetAppCapturerCaptureCallback_, record->sampleRate,
                                               record->numChannels, record->bitsPerSample, record->frameDurationMs,
                                               record) != ZET_FALSE;
    ZetMutexGuard guard(&c->lock);
    StoreState(&c->microphoneCaptureState, started ? ZET_APP_CAPTURER_RUNNING : ZET_APP_CAPTURER_IDLE);
}

#undef CAPTURER_CATEGORY
