// The sound thread. A sound plays on a stream of the renderer's speaker; the
// renderer may switch or drop that speaker meanwhile, so each frame looks the
// stream up again under the renderer's speaker lock and plays only while it is
// still there. A ringtone plays on a speaker of a manager handle of its own.
#include "app/AppLogicSound.h"

#include <string.h>

#include <atomic>
#include <new>

#include "app/AppCallObjects.h"
#include "app/AppConfiguration.h"
#include "app/AppLogCategory.h"
#include "app/AppSound.h"
#include "app/AppWave.h"
#include "app/NorvuClient.h"
#include "appframework/ZetAppRendererAudio.h"
#include "audio/ZetAudioMediaFrame.h"
#include "audio/ZetPcmFrame.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetAudioPlaybackDevice.h"

// Plays a posted sound image on a thread of its own, on the call's speaker or on the ringtone
// speaker. AppLogicSoundPost packs record and image into one buffer and posts it;
// AppLogicSoundOnGuiEvent hands the event to Start, which moves the buffer into a player and
// starts the thread. The thread feeds frames through a play and a keepPlaying callback, then posts
// an internal event, after which AppLogicSoundThreadEnded frees the player. logic->soundPlayer and
// tonePlaying admit one player at a time. AppLogicSoundStop is the other way out: it sets stop and
// frees the player itself.
struct AppLogicSoundPlayer {
    AppLogic *logic;
    uint32_t type;
    void *copy; // the event's record with the image behind it
    uint32_t copySize;
    AppWave wave;
    // Start keeps the parse result instead of refusing a bad image, so the thread judges it and
    // the end is reported in the usual way.
    AppWaveResult parsed;
    // Atomic because AppLogicSoundStop sets it while the sound thread reads it between frames.
    std::atomic<bool> stop;
    ZetThread thread;
    // Tells FreePlayer whether thread was constructed; destroying one that was not would work on
    // an object without a life.
    bool threadBuilt;
    // The speaker and stream a frame goes to.
    ZetAudioPlaybackDevice *speaker;
    // May outlive the stream itself, so it is looked up among the device's streams before each
    // use.
    ZetAudioPlaybackStream *stream;
    ZetAppObj *objects; // those the sound's stream was added under
};

namespace {

constexpr uint32_t kRecordSize = sizeof(NorvuClientInEventPlaySound);
// Message number sent to the user when the thread's end event could not be queued.
constexpr uint32_t kAppLogicSoundMessageQueueFull = 86;

// Compares addresses without touching the stream, so it can be asked about a stream that is
// already gone. The caller must hold the lock that guards the device's stream list, or the answer
// may be stale before it is used.
bool StreamOnDevice(ZetAudioPlaybackDevice *device, ZetAudioPlaybackStream *stream) {
    const uint32_t count = ZetAudioPlaybackDeviceGetNumStreams(device);
    for (uint32_t i = 0; i < count; ++i)
        if (ZetAudioPlaybackDeviceGetStreamAt(device, i) == stream)
            return true;
    return false;
}

// Wraps one block of 16-bit mono samples as a media frame and hands it to the stream. The samples
// go into the PCM frame before the media frame is built around it, and the two are destroyed in
// the opposite order. A failure at any step gives false with nothing left constructed.
ZetBool PlayFrame(ZetAudioPlaybackStream *stream, const uint8_t *samples, uint64_t timestamp, uint64_t wallClock,
                  ZetAllocator *allocator) {
    ZetPcmFrame pcm;
    if (ZetPcmFrameConstruct(&pcm, 16, APP_SOUND_RATE, 1, allocator) == nullptr)
        return ZET_FALSE;
    ZetBool played = ZET_FALSE;
    ZetMediaFrame frame;
    if (ZetPcmFrameSetSamples(&pcm, APP_SOUND_FRAME_SAMPLES, samples) &&
        ZetMediaFrameConstructAudio(&frame, &pcm, timestamp, wallClock, allocator) != nullptr) {
        played = ZetAudioPlaybackStreamPlayAudioFrame(stream, &frame);
        ZetMediaFrameDestruct(&frame);
    }
    ZetPcmFrameDestruct(&pcm);
    return played;
}

// ---- A sound on the call's speaker.

// Runs work under a hold on the objects and the renderer's speaker lock while
// the sound's stream is still on its speaker and, with current set, that
// speaker is still the one the renderer plays.
template <class Work> bool WithSoundStream(AppLogicSoundPlayer *p, bool current, Work work) {
    // The reader's hold keeps the objects in place while the lock inside their renderer is taken
    // and used. A pointer other than the one saved by AddSoundStream means the call's objects were
    // replaced, so the saved speaker and stream no longer apply.
    AppLogicAppObjReader reader(p->logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr || objects != p->objects || objects->renderer.audio == nullptr)
        return false;
    ZetAppRendererAudio *audio = objects->renderer.audio;
    ZetMutexGuard guard(&audio->speakerLock);
    // With current set, the speaker comparison comes first, so a speaker the renderer has replaced
    // is refused without being asked for its streams.
    if ((current && audio->speaker != p->speaker) || !StreamOnDevice(p->speaker, p->stream))
        return false;
    work();
    return true;
}

// Reports whether the stream was still there, not whether the frame was played: a frame that
// PlayFrame could not build is dropped and the sound goes on with the next one.
ZetBool SoundPlay(const uint8_t *samples, uint32_t, uint64_t timestamp, uint64_t wallClock, void *context) {
    auto *p = static_cast<AppLogicSoundPlayer *>(context);
    return WithSoundStream(p, true, [&] { PlayFrame(p->stream, samples, timestamp, wallClock, p->logic->allocator); })
               ? ZET_TRUE
               : ZET_FALSE;
}

// Both states count, so a sound begun while joining carries on when the call becomes joined; any
// other state ends it.
ZetBool SoundKeepsPlaying(void *context) {
    auto *p = static_cast<AppLogicSoundPlayer *>(context);
    const uint32_t state = p->logic->state.load();
    return !p->stop && (state == APP_STATE_JOINING || state == APP_STATE_JOINED) ? ZET_TRUE : ZET_FALSE;
}

// Adds and activates the stream on the renderer's speaker; false without a call or a speaker.
bool AddSoundStream(AppLogicSoundPlayer *p) {
    AppLogicAppObjReader reader(p->logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr || objects->localParticipant == nullptr || objects->renderer.audio == nullptr)
        return false;
    ZetAppRendererAudio *audio = objects->renderer.audio;
    ZetMutexGuard guard(&audio->speakerLock);
    if (audio->speaker == nullptr)
        return false;
    ZetAudioPlaybackStream *stream = ZetAudioPlaybackDeviceAddStream(audio->speaker, p);
    if (stream == nullptr)
        return false;
    ZetAudioPlaybackDeviceActivateStream(audio->speaker, stream);
    ZetAudioPlaybackStreamStart(stream);
    // Saved while the lock is still held, so the three values belong together. WithSoundStream
    // compares against them for each frame and again for the removal.
    p->speaker = audio->speaker;
    p->stream = stream;
    p->objects = objects;
    return true;
}

// Runs on the sound thread from start to finish: check the image, add the stream, play until the
// wave ends or a callback returns false, then remove the stream. The early returns come before a
// stream exists, so they have nothing to undo.
void PlaySnd(AppLogicSoundPlayer *p) {
    if (p->parsed != APP_WAVE_OK || !AppWaveIsPlayable(&p->wave)) {
        ZET_LOG_WARNING(AppLogCategory(), "Sound image is not 16-bit mono; not played");
        return;
    }
    if (!AddSoundStream(p)) {
        ZET_LOG_INFO(AppLogCategory(), "No call speaker to play the sound on");
        return;
    }
    AppSoundOutput output = AppSoundOutputSystemClock();
    output.play = SoundPlay;
    output.keepPlaying = SoundKeepsPlaying;
    output.context = p;
    ZetBool disconnected;
    const uint32_t frames = AppSoundPlayOnce(&p->wave, &output, &disconnected);
    ZET_LOG_DEBUG(AppLogCategory(), "Sound ended after %u frames", frames);
    // Also from a speaker the renderer has left, unless that took the stream with it. The
    // removal stops it and takes it off the active list (clearing the active flag first would
    // leave it linked there, freed).
    WithSoundStream(p, false, [&] { ZetAudioPlaybackDeviceRemoveStream(p->speaker, p->stream); });
}

// ---- A ringtone on a speaker of its own manager handle.

struct Ringtone {
    AppLogicSoundPlayer *player;
    ZetAudioPlaybackDevice *device;
    ZetAudioPlaybackStream *stream;
};

// Speaker selection stops and starts the same devices under the logic's speaker lock.
ZetBool RingtonePlay(const uint8_t *samples, uint32_t, uint64_t timestamp, uint64_t wallClock, void *context) {
    auto *r = static_cast<Ringtone *>(context);
    ZetMutexGuard guard(&r->player->logic->speakerLock);
    if (!StreamOnDevice(r->device, r->stream))
        return ZET_FALSE;
    PlayFrame(r->stream, samples, timestamp, wallClock, r->player->logic->allocator);
    return ZET_TRUE;
}

// The ringtone lasts only while the call is being answered; the first check after the state
// changes, or after stop is set, ends it.
ZetBool RingtoneKeepsPlaying(void *context) {
    auto *r = static_cast<Ringtone *>(context);
    return !r->player->stop && r->player->logic->state.load() == APP_STATE_ANSWERING ? ZET_TRUE : ZET_FALSE;
}

// The setting's text, copied while the store holds it.
void AppLogicSoundSetting(AppLogic *logic, const char *(*get)(AppConfiguration *), char *out, size_t size) {
    // Set first, so that a missing configuration or value leaves an empty text, which PlayRingtone
    // takes as no device chosen. A longer value is cut to size - 1 characters: a buffer of 8 would
    // keep 7 and the terminator.
    out[0] = '\0';
    if (logic->configuration == nullptr)
        return;
    const char *value = get(logic->configuration);
    if (value != nullptr)
        snprintf(out, size, "%s", value);
}

// Gives text even for a device without a name, since the callers pass the result straight to
// strcmp and to %s.
const char *AppLogicSoundNameOf(ZetAudioPlaybackDevice *device) {
    ZetString *name = ZetAudioPlaybackDeviceGetName(device);
    return name != nullptr ? ZetStringCStr(name) : "";
}

// Looks for the configured ringtone device by name, falls back to the default device, plays, and
// then undoes each step in reverse. The manager is local to this call, so every path after its
// construction must destruct it, and stop it first if it was started.
void PlayRingtone(AppLogicSoundPlayer *p) {
    AppLogic *logic = p->logic;
    ZetAudioPlaybackManager manager{};
    if (ZetAudioPlaybackManagerConstruct(&manager) == nullptr)
        return;
    if (!ZetAudioPlaybackManagerStart(&manager, nullptr, nullptr)) {
        ZetAudioPlaybackManagerDestruct(&manager);
        return;
    }
    const uint32_t count = ZetAudioPlaybackManagerGetNumDevices(&manager);
    char wanted[APP_LOGIC_SETTING_SIZE], selected[APP_LOGIC_SETTING_SIZE];
    AppLogicSoundSetting(logic, AppConfigurationGetRingtoneDeviceName, wanted, sizeof wanted);
    AppLogicSoundSetting(logic, AppConfigurationGetSelectedSpeaker, selected, sizeof selected);
    ZetAudioPlaybackDevice *device = nullptr;
    // An empty setting skips the search altogether, and the first device with the wanted name ends
    // it.
    for (uint32_t i = 0; wanted[0] != '\0' && i < count && device == nullptr; ++i) {
        ZetAudioPlaybackDevice *d = ZetAudioPlaybackManagerGetDeviceAt(&manager, i);
        if (d != nullptr && strcmp(AppLogicSoundNameOf(d), wanted) == 0)
            device = d;
    }
    ZET_LOG_INFO(AppLogCategory(), "About to PlayRingtone on %s",
                 device != nullptr ? AppLogicSoundNameOf(device) : "DEFAULT");
    // Compared by name because the selected speaker is known here only through its setting. The
    // result decides at the end whether the device may be stopped.
    const bool onCallSpeaker =
        device != nullptr && selected[0] != '\0' && strcmp(AppLogicSoundNameOf(device), selected) == 0;
    if (device == nullptr)
        device = ZetAudioPlaybackManagerGetDefaultDevice(&manager);
    if (device == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Couldn't find device to play ringtone");
    } else {
        ZET_LOG_INFO(AppLogCategory(), "Using %s to play ringtone", AppLogicSoundNameOf(device));
        ZetAudioPlaybackStream *stream = nullptr;
        // Opened with the rate, single channel and 16 bits that PlayFrame gives its frames. If the
        // start fails, stream stays null and playing is skipped, but the code below still runs.
        if (ZetAudioPlaybackDeviceStart(device, APP_SOUND_RATE, 1, 16, nullptr))
            stream = ZetAudioPlaybackDeviceAddStream(device, p);
        if (stream != nullptr) {
            ZetAudioPlaybackDeviceActivateStream(device, stream);
            ZetAudioPlaybackStreamStart(stream);
            // Lives on this stack frame; that is enough because the callbacks using it are called
            // from within AppSoundPlayRingtone.
            Ringtone ringtone{p, device, stream};
            AppSoundOutput output = AppSoundOutputSystemClock();
            output.play = RingtonePlay;
            output.keepPlaying = RingtoneKeepsPlaying;
            output.context = &ringtone;
            ZetBool disconnected = ZET_TRUE;
            const uint32_t frames =
                p->parsed == APP_WAVE_OK ? AppSoundPlayRingtone(&p->wave, &output, &disconnected) : 0;
            ZET_LOG_DEBUG(AppLogCategory(), "Ringtone ended after %u frames", frames);
        }
        // Held over both the removal and the decision to stop, so speaker selection cannot change
        // speakerInUseByCall between the test and the stop. It is released at the end of this
        // block, before the manager is stopped.
        ZetMutexGuard guard(&logic->speakerLock);
        if (stream != nullptr && StreamOnDevice(device, stream))
            ZetAudioPlaybackDeviceRemoveStream(device, stream);
        // Stopping the device here would silence the call that has meanwhile begun to use it.
        if (onCallSpeaker && logic->speakerInUseByCall) {
            ZET_LOG_INFO(AppLogCategory(), "Speaker %s is not stopped after play ringtone as it is used for audio",
                         AppLogicSoundNameOf(device));
        } else {
            ZetAudioPlaybackDeviceStop(device);
            ZET_LOG_INFO(AppLogCategory(), "Stopped %s after play ringtone", AppLogicSoundNameOf(device));
        }
    }
    ZetAudioPlaybackManagerStop(&manager);
    ZetAudioPlaybackManagerDestruct(&manager);
}

int32_t SoundThreadEntry(ZetThread *, void *argument) {
    auto *p = static_cast<AppLogicSoundPlayer *>(argument);
    if (p->type == NORVU_CLIENT_IN_EVENT_PLAY_SOUND)
        PlaySnd(p);
    else
        PlayRingtone(p);
    // Stopped by the engine: nobody is left to hear of the end.
    if (p->stop)
        return 0;
    AppLogic *logic = p->logic;
    // The player cannot free itself, as its thread is still running in it. The event passes that
    // work to the event thread, which calls AppLogicSoundThreadEnded.
    if (!OnEvent(logic, APP_EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_SOUNDTHREADEND, nullptr, 0)) {
        ZET_LOG_ERROR(AppLogCategory(), "OnEvent() returned error!");
        AppLogicSendUserMessage(logic, kAppLogicSoundMessageQueueFull, 0);
    }
    return 0;
}

// The thread goes first, because until it is joined it may still read the copy and the player. The
// destructor is called by hand to match the placement new in Start.
void FreePlayer(AppLogic *logic, AppLogicSoundPlayer *p) {
    if (p->threadBuilt)
        ZetThreadDestruct(&p->thread);
    if (p->copy != nullptr)
        ZetAllocatorDeallocate(logic->allocator, p->copy, p->copySize);
    p->~AppLogicSoundPlayer();
    ZetAllocatorDeallocate(logic->allocator, p, sizeof *p);
}

void Start(AppLogic *logic, AppLogicEvent *event) {
    auto *p = static_cast<AppLogicSoundPlayer *>(ZetAllocatorAllocate(logic->allocator, sizeof(AppLogicSoundPlayer)));
    if (p == nullptr)
        return;
    // Value initialisation leaves stop and threadBuilt false and the pointers null, so FreePlayer
    // can be called from here on at any stage.
    new (p) AppLogicSoundPlayer{};
    p->logic = logic;
    p->type = event->type;
    // The image the post copied behind the record.
    p->copy = event->parameter;
    // Clearing the event's pointer below moves the buffer to the player; FreePlayer later returns
    // it to the logic's allocator with this size.
    p->copySize = event->size;
    event->parameter = nullptr;
    // The subtraction cannot wrap, since AppLogicSoundOnGuiEvent lets through only events larger
    // than the record.
    p->parsed = AppWaveParse(static_cast<const uint8_t *>(p->copy) + kRecordSize, p->copySize - kRecordSize,
                             &p->wave);
    logic->soundNumber = event->type;
    // Halfway between the platform's limits: a range of 1 to 99 gives 50.
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&p->thread, "AppLogicPlaySoundThread", priority, 0, SoundThreadEntry, p) == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetThreadConstruct() returned error!");
        FreePlayer(logic, p);
        return;
    }
    p->threadBuilt = true;
    // Both are set before the thread runs, so a sound that ends at once finds its player
    // registered; a failed start takes them back.
    logic->soundPlayer = p;
    logic->tonePlaying = true;
    if (!ZetThreadStart(&p->thread)) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetThreadStart() returned error!");
        logic->tonePlaying = false;
        logic->soundPlayer = nullptr;
        FreePlayer(logic, p);
    }
}

} // namespace

ZetBool AppLogicSoundPost(AppLogic *logic, uint32_t type, const void *record, uint32_t size) {
    NorvuClientInEventPlaySound in;
    if (record == nullptr || size != sizeof in)
        return ZET_FALSE;
    // Copied out, so the caller's record need not be aligned and the checked values are the ones
    // used below.
    memcpy(&in, record, sizeof in);
    if (in.image == 0 || in.imageLength == 0 || in.imageLength > APP_SOUND_IMAGE_MAX) {
        ZET_LOG_ERROR(AppLogCategory(), "Sound image of %u bytes refused", in.imageLength);
        return ZET_FALSE;
    }
    // Cannot overflow 32 bits, as the image was limited to 16 MiB above.
    const uint32_t total = kRecordSize + in.imageLength;
    auto *copy = static_cast<uint8_t *>(ZetAllocatorAllocate(logic->allocator, total));
    if (copy == nullptr)
        return ZET_FALSE;
    memcpy(copy, &in, kRecordSize);
    memcpy(copy + kRecordSize, reinterpret_cast<const void *>(uintptr_t(in.image)), in.imageLength);
    const ZetBool posted = AppLogicOnGuiEvent(type, copy, total, logic);
    // Released whether or not the post succeeded; the queued event carries its own copy.
    ZetAllocatorDeallocate(logic->allocator, copy, total);
    return posted;
}

ZetBool AppLogicSoundOnGuiEvent(AppLogic *logic, AppLogicEvent *event) {
    // False leaves the event to other handlers. From here on the answer is true even when nothing
    // is played, because the event was still a sound event.
    if (event->type != NORVU_CLIENT_IN_EVENT_PLAY_SOUND && event->type != NORVU_CLIENT_IN_EVENT_PLAY_RINGTONE)
        return ZET_FALSE;
    // Only what the post built: the record with its image behind it.
    if (event->parameter == nullptr || event->size <= kRecordSize)
        return ZET_TRUE;
    // A second request is dropped, not queued. The page is told of a refused sound, but a refused
    // ringtone passes silently.
    if (logic->tonePlaying || logic->soundPlayer != nullptr) {
        if (event->type == NORVU_CLIENT_IN_EVENT_PLAY_SOUND) {
            ZET_LOG_WARNING(AppLogCategory(), "Play Sound Thread created and busy!");
            const uint32_t sound = event->type;
            AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_SOUND_REFUSED, &sound, sizeof sound);
        }
        return ZET_TRUE;
    }
    Start(logic, event);
    return ZET_TRUE;
}

void AppLogicSoundThreadEnded(AppLogic *logic) {
    AppLogicSoundPlayer *p = logic->soundPlayer;
    // Null when AppLogicSoundStop has already taken the player, so an end event arriving late does
    // no harm.
    if (p == nullptr)
        return;
    logic->soundPlayer = nullptr;
    FreePlayer(logic, p);
}

void AppLogicSoundStop(AppLogic *logic) {
    AppLogicSoundPlayer *p = logic->soundPlayer;
    if (p == nullptr)
        return;
    // Must come before FreePlayer, which waits for the thread: without it the wait would last
    // until the sound ended by itself. The thread also reads it to skip its end event.
    p->stop = true;
    logic->soundPlayer = nullptr;
    FreePlayer(logic, p);
    logic->tonePlaying = false;
}
