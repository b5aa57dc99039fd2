// The renderer's audio players, speaker switches, output callback and lip
// sync. A player holds its source while attached to it, so an audio source
// never dies with a player in its appData; every live player is also on the
// renderer's list, which lets a forced removal find streams that media
// threads still hold after their players left the sources.
#include "appframework/ZetAppRendererAudio.h"

#include <algorithm>
#include <new>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetThread.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRenderer.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetRemoteParticipant.h"
#include "devices/ZetAudioCapturer.h"

namespace {

// The floor for energies: a falling smoothed energy stops here, and currentEnergy returns here
// when the last counted stream is removed.
constexpr int32_t kSilence = ZET_APP_RENDERER_SILENCE_DB;
// With kStreamWaitStep this bounds the wait in StopAudioPlaybackDevice: 200 sleeps of 1 ms, so
// about 200 ms or somewhat more, as a sleep may overrun.
constexpr uint32_t kStreamWaits = 200;
constexpr ZetTime kStreamWaitStep = 1000000;            // 1 ms
constexpr ZetTime kLipSyncInterval = 3 * ZetTime(1000000000);
// Sizes the flag arrays on the output callback's stack; the block count is cut to it before they
// are filled.
constexpr uint32_t kMaxReferenceBlocks = 6;

ZetAppRendererAudio *AudioOf(ZetAppRenderer *r) { return r->audio; }

// Accepts null because switching the speaker off is a normal request and is logged like any other.
const char *DeviceName(ZetAudioPlaybackDevice *device) {
    return device != nullptr ? ZetStringCStr(ZetAudioPlaybackDeviceGetName(device)) : "none";
}

// The lock is dropped before returning, so callers can go on to take playerLock without holding a
// source lock, which would reverse the order used elsewhere.
ZetMediaType AppRendererAudioTypeOf(const ZetRemoteSource *source) {
    ZetMutexGuard guard(&source->impl->lock);
    return source->impl->source.type;
}

// The result is borrowed, and null when no data is set; SynchronizeAudioVideo holds
// participantDataLock for as long as it uses it.
ZetAppParticipantData *AppRendererAudioDataOf(const ZetRemoteParticipant *participant) {
    return participant != nullptr && participant->impl != nullptr
               ? static_cast<ZetAppParticipantData *>(participant->impl->appData)
               : nullptr;
}

// Rounded half away from zero; d > 0.
int32_t RoundDiv(int32_t n, int32_t d) { return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d); }

// The pointer is copied under selectionLock and no reference is added here.
ZetLocalParticipant *AppRendererAudioLocalOf(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->selectionLock);
    return r->localParticipant;
}

// The caller holds the player lock.
void Link(ZetAppRendererAudio *a, ZetAppAudioPlayer *p) {
    // Inserting at the head needs no walk, and a null previous marks the head, which Unlink relies
    // on to know when to move a->players.
    p->previous = nullptr;
    p->next = a->players;
    if (a->players != nullptr)
        a->players->previous = p;
    a->players = p;
}

// The caller holds the player lock.
void Unlink(ZetAppRendererAudio *a, ZetAppAudioPlayer *p) {
    if (p->previous != nullptr)
        p->previous->next = p->next;
    else
        a->players = p->next;
    if (p->next != nullptr)
        p->next->previous = p->previous;
    p->previous = p->next = nullptr;
}

// A new stream on the running device for the player, counted and named. The
// caller holds the player lock.
void AddStream(ZetAppRenderer *r, ZetAppAudioPlayer *p, ZetAudioPlaybackDevice *device) {
    ZetAppRendererAudio *a = AudioOf(r);
    ZetAudioPlaybackStream *stream = ZetAudioPlaybackDeviceAddStream(device, p);
    // Without a stream the player still exists and can be attached; frames for it are dropped
    // until a later speaker start gives it a stream.
    if (stream == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAudioPlaybackDeviceAddStream failed");
        return;
    }
    // Counted here and uncounted in ReleaseLocked; StopAudioPlaybackDevice waits on this number,
    // so a stream added without counting would be missed there.
    ++a->streamCount;
    ZetAudioPlaybackStreamSetName(stream, ZetRemoteParticipantGetName(ZetRemoteSourceGetParticipant(&p->source)));
    ZetAudioPlaybackStreamStart(stream);
    // The stream is published last, under the player's own lock, so a media thread in
    // ZetAppRendererPlayAudioFrame_ finds either no stream or one that is already named and
    // started.
    ZetMutexGuard guard(&p->lock);
    p->stream = stream;
    p->generation = a->generation;
}

// Drops a reference; the last one stops and removes the stream (from the
// device it was made on) and frees the player. The caller holds the player lock.
void ReleaseLocked(ZetAppRenderer *r, ZetAppAudioPlayer *p) {
    ZetAppRendererAudio *a = AudioOf(r);
    // refs is guarded by playerLock. A typical life: 1 at creation for the attachment, 2 while a
    // media thread plays a frame, 1 once the source is detached, and 0 when that thread releases
    // it, which is when the teardown below runs.
    if (--p->refs > 0)
        return;
    // Leaves the list before anything is torn down, since the list walks in DetachAll and the
    // forced removal read the player's fields.
    Unlink(a, p);
    ZetAudioPlaybackStream *stream;
    {
        // The stream is taken out under the player's lock, and stopped and removed after that lock
        // is dropped.
        ZetMutexGuard guard(&p->lock);
        stream = p->stream;
        p->stream = nullptr;
    }
    // Reached when no stream was ever added, or when the forced removal took it; the count is left
    // alone because the forced removal has already set it to zero.
    if (stream == nullptr) {
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "audioPlayer is invalid");
    } else {
        ZetAudioPlaybackStreamStop(stream);
        ZetAudioPlaybackDeviceRemoveStream(ZetAudioPlaybackStreamGetDevice(stream), stream);
        // A stream of an earlier speaker start was counted by a count that is gone.
        if (p->generation == a->generation && a->streamCount > 0 && --a->streamCount == 0)
            a->currentEnergy.store(kSilence);
    }
    ZetElementTraits<ZetRemoteSource>::destroy(&p->source);
    ZetMutexDestruct(&p->lock);
    // Copied out first, because the player's fields may not be read once its destructor has run.
    ZetAllocator *allocator = p->allocator;
    p->~ZetAppAudioPlayer();
    ZetAllocatorDeallocate(allocator, p, sizeof(ZetAppAudioPlayer));
}

// Takes the player out of its source; the caller holds the player lock and
// drops the attachment's reference.
ZetAppAudioPlayer *DetachLocked(const ZetRemoteSource *source) {
    // Lock order: the caller's playerLock comes first, then the source's lock. Code that already
    // holds a source lock must not ask for playerLock.
    ZetMutexGuard guard(&source->impl->lock);
    auto *p = static_cast<ZetAppAudioPlayer *>(source->impl->appData);
    if (p != nullptr) {
        // The source's appData and the player's attached flag change together; DetachAll searches
        // by the flag, so clearing just one would leave the two sides disagreeing.
        source->impl->appData = nullptr;
        p->attached = ZET_FALSE;
    }
    return p;
}

// A player for the source with a stream on the device when it runs; attached
// unless the source has one already. The caller holds the speaker lock.
void AddPlayer(ZetAppRenderer *r, ZetLocalParticipant *lp, const ZetRemoteSource *source,
               ZetAudioPlaybackDevice *device) {
    ZetAppRendererAudio *a = AudioOf(r);
    // The player arrives with one reference and already on the renderer's list. That reference
    // becomes the attachment's if the player is attached below, and is dropped if it is not.
    ZetAppAudioPlayer *p = ZetAppAudioPlayerCreate(r, source, lp);
    if (p == nullptr)
        return;
    // Taken only now because ZetAppAudioPlayerCreate locks playerLock itself.
    ZetMutexGuard guard(&a->playerLock);
    // A missing or stopped device is no reason to give up: the player is attached without a
    // stream, and StartAudioPlaybackDevice adds one when a speaker starts.
    if (device == nullptr) {
        ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "No audio playback device available");
    } else if (const int32_t state = ZetAudioPlaybackDeviceGetState(device); state != ZET_AUDIO_DEVICE_STATE_STARTED) {
        ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "State of audio playback device is not valid = %u",
                        uint32_t(state));
    } else {
        AddStream(r, p, device);
    }
    {
        // Testing and setting appData under one hold of the source's lock lets just one of two
        // racing threads attach its player. The scope ends before the losing player is released.
        ZetMutexGuard sourceGuard(&source->impl->lock);
        if (source->impl->appData == nullptr) {
            source->impl->appData = p;
            p->attached = ZET_TRUE;
            return;
        }
    }
    ReleaseLocked(r, p); // another thread gave the source its player first
}

bool IsOwnSource(ZetLocalParticipant *lp, const ZetRemoteSource *source) {
    // Without a local participant no source counts as our own, so each audio source gets a player.
    return lp != nullptr && ZetLocalParticipantIsLocalAddress(lp, &source->impl->participant.impl->uri);
}

// Every audio source of every remote participant, references added.
void AudioSources(ZetAppRenderer *r, ZetVector_ZetRemoteSource *out) {
    ZetVector_ZetRemoteParticipant participants;
    ZetVector_ZetRemoteParticipantConstructDefault(&participants, r->allocator);
    ZetAppRendererGetRemoteParticipants(r, &participants);
    for (const ZetRemoteParticipant *p = participants.begin; p != participants.end; ++p) {
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, r->allocator);
        // The vector is filled with source handles and destructed at the end of each round; the
        // handles pushed to out keep the audio sources beyond that.
        ZetRemoteParticipantGetSources(p->impl, &sources);
        for (const ZetRemoteSource *s = sources.begin; s != sources.end; ++s)
            if (AppRendererAudioTypeOf(s) == ZET_MEDIA_TYPE_AUDIO && !ZetVector_ZetRemoteSourcePushBack(out, s))
                ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        ZetVector_ZetRemoteSourceDestruct(&sources);
    }
    ZetVector_ZetRemoteParticipantDestruct(&participants);
}

// Every attached player leaves its source, which is appended to left when
// given. The caller holds the speaker lock or runs alone.
void DetachAll(ZetAppRenderer *r, ZetVector_ZetRemoteSource *left = nullptr) {
    ZetAppRendererAudio *a = AudioOf(r);
    ZetMutexGuard guard(&a->playerLock);
    // The search restarts from the head after each detachment, since ReleaseLocked may have freed
    // the player just handled. A player that a media thread still holds stays on the list with
    // attached cleared and is skipped, so the loop ends once no attached player remains.
    for (;;) {
        ZetAppAudioPlayer *p = a->players;
        while (p != nullptr && !p->attached)
            p = p->next;
        if (p == nullptr)
            return;
        // A handle of our own keeps the source alive through ReleaseLocked, which may free the
        // player together with its handle, perhaps the last other one.
        ZetRemoteSource source{};
        ZetRemoteSourceHandleAssign(&source, &p->source);
        if (DetachLocked(&source) == p) {
            if (left != nullptr && !ZetVector_ZetRemoteSourcePushBack(left, &source))
                ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
            // Drops the attachment's reference only; a thread that got the player earlier finishes
            // with it and frees it through its own release.
            ReleaseLocked(r, p);
        }
        ZetElementTraits<ZetRemoteSource>::destroy(&source);
    }
}

// left: the sources whose players left them, for the next speaker.
void StopAudioPlaybackDevice(ZetAppRenderer *r, ZetAudioPlaybackDevice *device, ZetBool wait, ZetBool deviceLost,
                             ZetVector_ZetRemoteSource *left) {
    ZetAppRendererAudio *a = AudioOf(r);
    uint32_t initial;
    {
        ZetMutexGuard guard(&a->playerLock);
        // Read before detaching, so the log line below can show how many streams went away at once
        // and how many are still held.
        initial = a->streamCount;
    }
    if (deviceLost) {
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Not stopping speaker %s as the device is lost", DeviceName(device));
    } else {
        ZetAudioPlaybackDeviceStop(device);
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Stopped speaker %s", DeviceName(device));
    }
    // The device may outlive this renderer: it must not call back into it.
    ZetAudioPlaybackDeviceSetOutputCallback(device, nullptr);
    // Runs after the device is stopped and its callback cleared. Players that nobody else holds
    // are freed here with their streams, and the sources go to left if the caller wants to serve
    // them again.
    DetachAll(r, left);
    uint32_t remaining;
    {
        ZetMutexGuard guard(&a->playerLock);
        remaining = a->streamCount;
    }
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Init streams = %u, final steams = %u ", initial, remaining);
    // Without the wait, streams still in use are removed later by their holders' releases, each
    // from the device it was made on.
    if (!wait)
        return;
    uint32_t sleeps = 0;
    // What remains belongs to detached players that media threads got through
    // ZetAppAudioPlayerGet; each such thread lowers streamCount when it releases its player.
    while (remaining != 0 && sleeps < kStreamWaits) {
        // Sleeps without playerLock, which the holders need for their release; keeping it here
        // would make each wait run to its limit.
        ZetThreadSleep(kStreamWaitStep);
        ++sleeps;
        ZetMutexGuard guard(&a->playerLock);
        remaining = a->streamCount;
    }
    if (remaining == 0) {
        // This is the number of sleeps times their nominal length, not a measured time. The
        // product fits 32 bits: at most 200 * 1000000 = 200000000.
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Time taken to free all audio playback streams = %u ns",
                     sleeps * uint32_t(kStreamWaitStep));
        return;
    }
    ZET_LOG_WARNING(gZetAppFrameworkLogCategory,
                    "Max wait to free audio playback streams elapsed. Force removing %u streams", remaining);
    // Only the streams of players still held: other owners' streams on the
    // device stay, and a holder finds its stream gone instead of freed under it.
    ZetMutexGuard guard(&a->playerLock);
    // Holding playerLock for the whole walk keeps the players from being freed or unlinked under
    // it.
    for (ZetAppAudioPlayer *p = a->players; p != nullptr; p = p->next) {
        ZetAudioPlaybackStream *stream = nullptr;
        {
            // A media thread plays a frame while holding this lock, so once we have it no frame is
            // in progress on the stream, and after the pointer is cleared no new one can begin.
            ZetMutexGuard playerGuard(&p->lock);
            if (p->stream != nullptr && ZetAudioPlaybackStreamGetDevice(p->stream) == device) {
                stream = p->stream;
                p->stream = nullptr;
            }
        }
        if (stream != nullptr)
            ZetAudioPlaybackDeviceRemoveStream(device, stream);
    }
    // The holders' later releases find a null stream and leave the count alone, so it does not
    // have to match them.
    a->streamCount = 0;
}

// Players for the remote participants' audio sources and for those the last
// speaker left (a call whose participant list is not reachable keeps its sound).
ZetBool StartAudioPlaybackDevice(ZetAppRenderer *r, ZetAudioPlaybackDevice *device,
                                 const ZetVector_ZetRemoteSource *left) {
    ZetAppRendererAudio *a = AudioOf(r);
    {
        ZetMutexGuard guard(&a->playerLock);
        a->streamCount = 0;
        // Separates old streams from new ones. A stream made in generation 3 and released in
        // generation 4 is still removed from its device, but does not lower the count that now
        // belongs to generation 4.
        ++a->generation;
    }
    {
        ZetMutexGuard guard(&r->selectionLock);
        if (r->echoSuppressor != nullptr)
            ZetAudioAESReset(r->echoSuppressor, 2);
    }
    // A device that already runs is stopped first, so that it is started below on behalf of this
    // renderer.
    if (ZetAudioPlaybackDeviceGetState(device) == ZET_AUDIO_DEVICE_STATE_STARTED) {
        ZetAudioPlaybackDeviceStop(device);
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Stopped speaker %s that is running before started it",
                     DeviceName(device));
    }
    // The device keeps its own format. The renderer goes in as the last argument, and the output
    // callback casts its userData back to ZetAppRenderer, so these two must stay in step.
    if (!ZetAudioPlaybackDeviceStart(device, ZetAudioPlaybackDeviceGetSampleRate(device),
                                     ZetAudioPlaybackDeviceGetNumChannels(device),
                                     ZetAudioPlaybackDeviceGetBitsPerSample(device), r)) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "Failed to start speaker %s", DeviceName(device));
        // No player has been created and no callback set at this point; ZetAppRendererSetSpeakers
        // then leaves the renderer without a speaker.
        return ZET_FALSE;
    }
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Started speaker %s", DeviceName(device));
    ZetLocalParticipant *lp = AppRendererAudioLocalOf(r);
    ZetVector_ZetRemoteSource sources;
    ZetVector_ZetRemoteSourceConstructDefault(&sources, r->allocator);
    AudioSources(r, &sources);
    if (left != nullptr)
        for (const ZetRemoteSource *s = left->begin; s != left->end; ++s)
            if (!ZetVector_ZetRemoteSourcePushBack(&sources, s))
                ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
    // A source may be listed twice, once from its participant and once from left. The second pass
    // finds the player made by the first and, if it has its stream, changes nothing.
    for (const ZetRemoteSource *s = sources.begin; s != sources.end; ++s) {
        if (IsOwnSource(lp, s))
            continue;
        // Adds a reference that ReleaseAudioPlayerSourceData drops at the end of the round, so the
        // player cannot go away while its stream is checked.
        ZetAppAudioPlayer *p = ZetAppAudioPlayerGet(r, s);
        if (p == nullptr) {
            AddPlayer(r, lp, s, device);
            continue;
        }
        {
            // Covers players attached while no speaker was running. playerLock is held from the
            // check to AddStream so that two streams are not added; the player's own lock is
            // dropped in between because AddStream takes it again.
            ZetMutexGuard guard(&a->playerLock);
            bool hasStream;
            {
                ZetMutexGuard playerGuard(&p->lock);
                hasStream = p->stream != nullptr;
            }
            if (!hasStream)
                AddStream(r, p, device);
        }
        ReleaseAudioPlayerSourceData(p, r);
    }
    ZetVector_ZetRemoteSourceDestruct(&sources);
    // Set last, after the players have been given their streams.
    ZetAudioPlaybackDeviceSetOutputCallback(device, ZetAppRendererOnPlaybackOutput);
    return ZET_TRUE;
}

// Video delay for an average audio buffering delay: what lies beyond 150 ms, at most 300 ms.
int32_t VideoDelayFor(int64_t averageMs) {
    // The pieces meet without a jump: an average of 100 or 150 gives 0, 250 gives 100, 450 gives
    // 300, and 1000 still gives 300.
    if (averageMs <= 150)
        return 0;
    if (averageMs <= 450)
        return int32_t(averageMs - 150);
    return 300;
}

} // namespace

// ---- State.

ZetBool ZetAppRendererAudioConstruct_(ZetAppRenderer *r) {
    auto *a = static_cast<ZetAppRendererAudio *>(ZetAllocatorAllocate(r->allocator, sizeof(ZetAppRendererAudio)));
    auto *scratch = static_cast<int16_t *>(
        ZetAllocatorAllocate(r->allocator, ZET_AUDIO_PLAYBACK_MAX_SAMPLES * sizeof(int16_t)));
    // Both allocations are tried before either is checked, so this one branch cleans up whichever
    // succeeded.
    if (a == nullptr || scratch == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        if (scratch != nullptr)
            ZetAllocatorDeallocate(r->allocator, scratch, ZET_AUDIO_PLAYBACK_MAX_SAMPLES * sizeof(int16_t));
        if (a != nullptr)
            ZetAllocatorDeallocate(r->allocator, a, sizeof(ZetAppRendererAudio));
        return ZET_FALSE;
    }
    new (a) ZetAppRendererAudio{};
    // Where these locks nest, speakerLock is taken before playerLock, and playerLock before a
    // source's or a player's own lock. Keep to that order in new code, or two threads can block
    // each other.
    ZetMutexConstruct(&a->speakerLock);
    ZetMutexConstruct(&a->playerLock);
    ZetMutexConstruct(&a->outputLock);
    a->scratch = scratch;
    // A failure here is not fatal: with hasAnalyser unset, the output callback tries to build an
    // analyser for the format it meets.
    a->hasAnalyser = ZetAudioVadConstructDefault(&a->outputAnalyser, r->allocator) != nullptr ? ZET_TRUE : ZET_FALSE;
    ZetAudioLimiterConstruct(&a->outputLimiter);
    a->smoothedEnergy.store(-100);
    a->currentEnergy.store(kSilence);
    a->speakerVolume.store(100);
    // Published last, so r->audio is set only when construction has succeeded.
    r->audio = a;
    return ZET_TRUE;
}

void ZetAppRendererAudioDestruct_(ZetAppRenderer *r) {
    // Null after a failed construction or an earlier destruction, in which case there is nothing
    // to undo.
    ZetAppRendererAudio *a = r->audio;
    if (a == nullptr)
        return;
    // Players the renderer still has (a call never detached) leave with it.
    DetachAll(r);
    ZetAudioLimiterDestruct(&a->outputLimiter);
    if (a->hasAnalyser)
        ZetAudioVadDestruct(&a->outputAnalyser);
    ZetAllocatorDeallocate(r->allocator, a->scratch, ZET_AUDIO_PLAYBACK_MAX_SAMPLES * sizeof(int16_t));
    ZetMutexDestruct(&a->outputLock);
    ZetMutexDestruct(&a->playerLock);
    ZetMutexDestruct(&a->speakerLock);
    a->~ZetAppRendererAudio();
    ZetAllocatorDeallocate(r->allocator, a, sizeof(ZetAppRendererAudio));
    r->audio = nullptr;
}

// ---- Players.

ZetAppAudioPlayer *ZetAppAudioPlayerCreate(ZetAppRenderer *r, const ZetRemoteSource *source,
                                           ZetLocalParticipant *lp) {
    auto *p = static_cast<ZetAppAudioPlayer *>(ZetAllocatorAllocate(r->allocator, sizeof(ZetAppAudioPlayer)));
    if (p == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAppAudioPlayerCreate - ZetAllocatorAllocate failed");
        return nullptr;
    }
    new (p) ZetAppAudioPlayer{};
    // This reference belongs to the caller, which has to hand it on or release it.
    p->refs = 1;
    // The player's handle on its source, dropped in ReleaseLocked when the player is freed.
    ZetRemoteSourceHandleAssign(&p->source, source);
    ZetMutexConstruct(&p->lock);
    p->localParticipant = lp;
    p->allocator = r->allocator;
    // Linked only when its fields are set, since other threads can find the player through the
    // list from here on.
    ZetMutexGuard guard(&r->audio->playerLock);
    Link(r->audio, p);
    return p;
}

void AddAudioPlayerToRemoteSource(ZetLocalParticipant *lp, ZetAppRenderer *r, const ZetRemoteSource *source,
                                  const ZetRemoteParticipant *) {
    if (r == nullptr || source == nullptr || source->impl == nullptr)
        return;
    // Held across AddPlayer so that the speaker cannot be switched between reading it and adding a
    // stream to it.
    ZetMutexGuard guard(&r->audio->speakerLock);
    AddPlayer(r, lp, source, r->audio->speaker);
}

void RemoveAudioPlayerFromRemoteSource(ZetAppRenderer *r, const ZetRemoteSource *source,
                                       ZetAudioPlaybackDevice *device) {
    if (r == nullptr || source == nullptr || source->impl == nullptr)
        return;
    ZetMutexGuard guard(&r->audio->playerLock);
    // The source loses its player at once, but a media thread that already holds the player keeps
    // it, stream included, until it lets go.
    ZetAppAudioPlayer *p = DetachLocked(source);
    if (p == nullptr) {
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "Audio playback userdata is not valid");
        return;
    }
    // A null device only earns a log line: ReleaseLocked asks the stream itself which device it
    // belongs to.
    if (device == nullptr)
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "Invalid playback device");
    ReleaseLocked(r, p);
}

ZetAppAudioPlayer *ZetAppAudioPlayerGet(ZetAppRenderer *r, const ZetRemoteSource *source) {
    if (r == nullptr || source == nullptr || source->impl == nullptr)
        return nullptr;
    // Held from reading appData to raising refs; otherwise another thread could detach and free
    // the player in between. A non-null result must be given back through
    // ReleaseAudioPlayerSourceData.
    ZetMutexGuard guard(&r->audio->playerLock);
    ZetAppAudioPlayer *p;
    {
        ZetMutexGuard sourceGuard(&source->impl->lock);
        p = static_cast<ZetAppAudioPlayer *>(source->impl->appData);
    }
    if (p != nullptr)
        ++p->refs;
    return p;
}

void ReleaseAudioPlayerSourceData(ZetAppAudioPlayer *player, ZetAppRenderer *r) {
    if (player == nullptr) {
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "AudioPlayer not valid");
        return;
    }
    // The release may be the last one, in which case the stream is stopped and the player freed on
    // the calling thread.
    ZetMutexGuard guard(&r->audio->playerLock);
    ReleaseLocked(r, player);
}

void ZetAppRendererDetachAudioPlayers_(ZetAppRenderer *r) {
    // speakerLock is not taken here, so the rule of DetachAll falls to the caller: hold it or run
    // alone.
    if (r->audio != nullptr)
        DetachAll(r);
}

// ---- The renderer's audio-source steps.

void ZetAppRendererAddAudioSource(ZetAppRenderer *r, const ZetRemoteSource *source) {
    ZetLocalParticipant *lp = AppRendererAudioLocalOf(r);
    if (IsOwnSource(lp, source))
        return; // our own voice is not played back
    AddAudioPlayerToRemoteSource(lp, r, source, ZetRemoteSourceGetParticipant(source));
    bool routerSelection;
    {
        // The flag is copied so that ZetRemoteSourceShow is called without selectionLock held.
        ZetMutexGuard guard(&r->selectionLock);
        routerSelection = r->routerSelection != ZET_FALSE;
    }
    if (!routerSelection)
        ZetRemoteSourceShow(source, nullptr);
}

void ZetAppRendererRemoveAudioSource(ZetAppRenderer *r, const ZetRemoteSource *source) {
    // ZetAppRendererGetSpeaker has dropped speakerLock again by the time the removal takes
    // playerLock, so the two are not nested in the wrong order.
    RemoveAudioPlayerFromRemoteSource(r, source, ZetAppRendererGetSpeaker(r));
}

void ZetAppRendererStopSpeaker(ZetAppRenderer *r) {
    if (r->audio == nullptr)
        return;
    ZetMutexGuard guard(&r->audio->speakerLock);
    if (r->audio->speaker == nullptr)
        return;
    // Neither waits nor records the sources. Streams still held by media threads go when their
    // players are released, and a later speaker start looks the sources up through the
    // participants again.
    StopAudioPlaybackDevice(r, r->audio->speaker, ZET_FALSE, ZET_FALSE, nullptr);
    r->audio->speaker = nullptr;
}

// ---- The speaker.

ZetBool ZetAppRendererSetSpeakers(ZetAppRenderer *r, ZetAudioPlaybackDevice *device, ZetBool deviceLost) {
    if (r == nullptr)
        return ZET_FALSE;
    ZetAppRendererAudio *a = r->audio;
    ZetMutexGuard guard(&a->speakerLock);
    // Also true for null while no speaker is set. A running device is not restarted by setting it
    // again, whatever deviceLost says.
    if (device == a->speaker) {
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "No change in speaker %s", DeviceName(device));
        return ZET_TRUE;
    }
    ZetVector_ZetRemoteSource left;
    ZetVector_ZetRemoteSourceConstructDefault(&left, r->allocator);
    // Waiting matters only when another speaker follows. speakerLock stays held meanwhile, so
    // adding a player or asking for the speaker can block for the 200 ms or so that the wait may
    // last.
    if (a->speaker != nullptr)
        StopAudioPlaybackDevice(r, a->speaker, device != nullptr ? ZET_TRUE : ZET_FALSE, deviceLost, &left);
    // Cleared before the start, so a device that fails to start leaves no speaker set rather than
    // the old one.
    a->speaker = nullptr;
    // Switching the speaker off, with a null device, counts as success.
    ZetBool started = ZET_TRUE;
    if (device != nullptr) {
        started = StartAudioPlaybackDevice(r, device, &left);
        if (started)
            a->speaker = device;
    }
    ZetVector_ZetRemoteSourceDestruct(&left);
    return started;
}

ZetAudioPlaybackDevice *ZetAppRendererGetSpeaker(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->audio->speakerLock);
    // The lock covers only the read: another thread may switch the speaker as soon as this
    // returns.
    return r->audio->speaker;
}

uint32_t ZetAppRendererGetSpeakerVolume(ZetAppRenderer *r) { return r->audio->speakerVolume.load(); }

void ZetAppRendererSetSpeakerVolume(ZetAppRenderer *r, uint32_t percent) {
    // Too large a value is cut to the maximum, not refused. The output callback reads the volume
    // afresh for each frame, so a change takes effect with the next one.
    r->audio->speakerVolume.store(std::min(percent, ZET_APP_RENDERER_MAX_SPEAKER_VOLUME));
}

int32_t ZetAppRendererGetAudioEnergy(ZetAppRenderer *r) { return r->audio->smoothedEnergy.load(); }

void ZetAppRendererSmoothEnergy_(ZetAppRendererAudio *a) {
    // Rises are followed almost at once, falls by at most 1 dB a call. With silence well below
    // these values, going from -60 to an energy of -20 gives -2600 / 128, rounded to -20; going
    // from -20 to -60 has a mean of -30 but is held to -21.
    const int32_t e = a->currentEnergy.load();
    int32_t s = a->smoothedEnergy.load();
    for (;;) {
        int32_t next;
        if (e >= s) {
            next = RoundDiv(s + 127 * e, 128);
        } else {
            next = std::max(RoundDiv(e + 3 * s, 4), std::max(s - 1, kSilence));
            // Within a dB or so of the target the rounded mean is s itself:
            // step on, or a falling energy would stop short of silence.
            if (next == s)
                next = std::max(s - 1, std::max(e, kSilence));
        }
        // Media threads and the output callback both get here. When the exchange fails, s is
        // reloaded with the current value and the step is worked out again from it, so no other
        // thread's update is overwritten.
        if (a->smoothedEnergy.compare_exchange_weak(s, next))
            return;
    }
}

// ---- Received audio.

void ZetAppRendererPlayAudioFrame_(ZetAppRenderer *r, const ZetRemoteSource *source, ZetMediaFrame *frame) {
    // The reference keeps the player alive to the end of this call, even if its source is detached
    // or the speaker switched meanwhile.
    ZetAppAudioPlayer *p = ZetAppAudioPlayerGet(r, source);
    if (p == nullptr)
        return;
    bool played = false;
    {
        // Held while the frame is played, so the forced removal cannot take the stream away in the
        // middle of it.
        ZetMutexGuard guard(&p->lock);
        played = p->stream != nullptr && ZetAudioPlaybackStreamPlayAudioFrame(p->stream, frame);
    }
    // With several sources the energy is that of the latest frame played, not a sum or a maximum.
    if (played && frame->energyValid)
        r->audio->currentEnergy.store(frame->energy);
    ZetAppRendererSmoothEnergy_(r->audio);
    ReleaseAudioPlayerSourceData(p, r);
}

// ---- The output callback.

void ZetAppRendererOnPlaybackOutput(ZetAudioPlaybackDevice *device, ZetPcmFrame *frame, void *userData) {
    auto *r = static_cast<ZetAppRenderer *>(userData);
    if (r == nullptr || frame == nullptr || r->audio == nullptr)
        return;
    ZetAppRendererAudio *a = r->audio;
    int16_t *samples = ZetPcmFrameGetSamples(frame);
    const uint32_t count = ZetPcmFrameGetNumSamples(frame);
    const uint32_t rate = ZetPcmFrameGetSampleRate(frame);
    const uint32_t channels = ZetPcmFrameGetNumChannels(frame);
    if (samples == nullptr || count == 0)
        return;
    ZetBool echoOn;
    {
        // Released before outputLock is taken below; further down selectionLock is taken inside
        // outputLock, so outputLock must not be requested while holding selectionLock.
        ZetMutexGuard guard(&r->selectionLock);
        echoOn = r->echoSuppressor != nullptr ? ZetAudioAesIsAesOn(r->echoSuppressor) : ZET_FALSE;
    }
    const uint32_t volume = a->speakerVolume.load();
    // Both volumes are percentages and multiply. With a volume of 150 and a device volume of 80
    // the gain is 120, or 80 while the echo suppressor is on, as 150 is first cut to 100.
    const uint32_t deviceVolume = ZetAudioPlaybackDeviceGetVolume(device);
    // No boost above 100 % while the echo suppressor runs: louder far-end sound is more echo.
    const uint32_t gain = (echoOn ? std::min(volume, 100u) : volume) * deviceVolume / 100;
    ZetMutexGuard guard(&a->outputLock);
    // At exactly 100 the samples pass through untouched.
    if (gain != 100) {
        if (ZetAudioLimiterSetVolume(&a->outputLimiter, gain, channels) != nullptr)
            ZetAudioLimiterProcess(samples, samples, count, &a->outputLimiter);
        const int32_t energy = a->currentEnergy.load();
        if (energy > kSilence)
            a->currentEnergy.store(std::max(energy + ZetAudioGainToDb(gain), kSilence));
    }
    // The analyser is built for one sample rate and channel count, so a change of either, or an
    // earlier failure to build it, leads to a new one here.
    if (!a->hasAnalyser || a->outputAnalyser.sampleRate != rate || a->outputAnalyser.numChannels != channels) {
        if (a->hasAnalyser)
            ZetAudioVadDestruct(&a->outputAnalyser);
        // The block length is 10 ms over all channels: 48000 Hz in stereo gives 48000 * 2 / 100 =
        // 960 samples. Storing the outcome in hasAnalyser keeps a failed analyser from being used
        // or destructed.
        a->hasAnalyser = ZetAudioVadConstruct(&a->outputAnalyser, rate, channels, rate * channels / 100,
                                              r->allocator) != nullptr
                             ? ZET_TRUE
                             : ZET_FALSE;
    }
    // A frame larger than the scratch buffer is still played, but is neither analysed nor passed
    // to the echo suppressor.
    if (a->hasAnalyser && count <= ZET_AUDIO_PLAYBACK_MAX_SAMPLES) {
        // The analyser hands back its input delayed: it reads a copy, the speaker plays the frame.
        std::copy_n(samples, count, a->scratch);
        int32_t energyDb = 0, anyVoice = 0, anyVoiced = 0;
        const int32_t analysed =
            ZetAudioVadProcess(&a->outputAnalyser, a->scratch, count, &energyDb, &anyVoice, &anyVoiced);
        // A negative result counts as no blocks, and a result above 6 is cut to what the arrays
        // below can hold.
        const uint32_t blocks = std::min(uint32_t(std::max(analysed, 0)), kMaxReferenceBlocks);
        int32_t voice[kMaxReferenceBlocks], voiced[kMaxReferenceBlocks], possible[kMaxReferenceBlocks];
        for (uint32_t i = 0; i < blocks; ++i) {
            voice[i] = a->outputAnalyser.voiceFlags[i] != 0 ? 1 : 0;
            voiced[i] = a->outputAnalyser.voicedFlags[i] != 0 ? 1 : 0;
            possible[i] = a->outputAnalyser.possibleFlags[i] != 0 ? 1 : 0;
        }
        ZetMutexGuard selection(&r->selectionLock);
        // Checked again because selectionLock was released since echoOn was read, and the
        // suppressor may have gone or been switched off. It gets the samples after the gain, that
        // is, the level handed to the speaker.
        if (r->echoSuppressor != nullptr && ZetAudioAesIsAesOn(r->echoSuppressor))
            ZetAudioAESUpdateReferenceInformation(r->echoSuppressor, samples, count, voice, voiced, possible, blocks,
                                                  rate, channels);
    }
    ZetAppRendererSmoothEnergy_(a);
}

// ---- Lip sync.

ZetBool SynchronizeAudioVideo(const ZetRemoteSource *source, ZetAppRenderer *r, ZetBool rateLimited) {
    if (r == nullptr || source == nullptr || source->impl == nullptr)
        return ZET_FALSE;
    const ZetRemoteParticipant *participant = &source->impl->participant;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    {
        // Reading and updating lastSyncTime under one lock lets only one of several media threads
        // through per interval.
        ZetMutexGuard guard(&r->participantDataLock);
        ZetAppParticipantData *data = AppRendererAudioDataOf(participant);
        if (data == nullptr)
            return ZET_FALSE;
        // The clock was read before the lock, so another thread may have stored a slightly later
        // time; the negative difference is treated as zero.
        const ZetTime since = std::max<ZetTime>(now - data->lastSyncTime, 0);
        // Being too early is a success, so the caller does not log a failure for frames within the
        // three seconds.
        if (rateLimited && since < kLipSyncInterval)
            return ZET_TRUE;
        data->lastSyncTime = now;
    }
    ZetVector_ZetRemoteSource sources;
    ZetVector_ZetRemoteSourceConstructDefault(&sources, r->allocator);
    ZetRemoteParticipantGetSources(participant->impl, &sources);
    int64_t totalMs = 0;
    int64_t active = 0;
    for (const ZetRemoteSource *s = sources.begin; s != sources.end; ++s) {
        if (AppRendererAudioTypeOf(s) != ZET_MEDIA_TYPE_AUDIO)
            continue;
        ZetAppAudioPlayer *p = ZetAppAudioPlayerGet(r, s);
        if (p == nullptr)
            continue;
        {
            ZetMutexGuard guard(&p->lock);
            // Only active streams count; idle ones would distort the average.
            if (p->stream != nullptr && ZetAudioPlaybackStreamIsActive(p->stream)) {
                // Nanoseconds to whole milliseconds, rounded down for each stream: 230900000
                // becomes 230.
                totalMs += int64_t(ZetAudioPlaybackStreamGetSyncDelay(p->stream) / 1000000);
                ++active;
            }
        }
        ReleaseAudioPlayerSourceData(p, r);
    }
    // Streams at 200 and 320 ms average 260, which delays the video by 110 ms. With no active
    // stream the result is 0, which is still applied below and so clears an earlier delay.
    const int32_t delay = VideoDelayFor(active != 0 ? totalMs / active : 0);
    uint32_t layoutCount;
    {
        ZetMutexGuard guard(&r->sourceLock);
        layoutCount = r->layoutSourceCount;
    }
    bool applied = false;
    for (const ZetRemoteSource *s = sources.begin; s != sources.end; ++s) {
        if (AppRendererAudioTypeOf(s) != ZET_MEDIA_TYPE_VIDEO)
            continue;
        ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(s);
        if (b == nullptr)
            continue;
        // A video source can be bound to a static and a dynamic window; both get the delay. An
        // index outside the layout or the window array is skipped.
        uint32_t windows[2];
        {
            ZetMutexGuard guard(&b->lock);
            windows[0] = b->staticWindowIndex;
            windows[1] = b->dynamicWindowIndex;
        }
        // The indices are copied, so the binding's reference can go before the windows are
        // touched.
        ZetAppRendererSourceBindingRelease(b);
        for (uint32_t w : windows)
            if (w < layoutCount && w < ZET_APP_RENDERER_VIDEO_WINDOWS && r->hasWindows) {
                ZetWindowSetRenderDelay(&r->videoWindows[w], uint32_t(delay));
                applied = true;
            }
    }
    ZetVector_ZetRemoteSourceDestruct(&sources);
    // The delay is applied even when it is 0, but only a real delay is logged.
    if (applied && delay != 0)
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Setting rendering lip sync delay for %s to %d ms",
                     ZetRemoteParticipantGetName(participant), delay);
    return ZET_TRUE;
}

void ZetAppRendererSynchronizeAudioVideo(ZetAppRenderer *r, const ZetRemoteSource *source) {
    // Runs whatever the time since the last pass, and restarts the interval for the rate-limited
    // calls too.
    if (!SynchronizeAudioVideo(source, r, ZET_FALSE))
        ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "Failed apply video delay to avoid lip sync");
}

void ZetAppRendererLipSyncAfterFrame_(ZetAppRenderer *r, const ZetRemoteSource *source) {
    // Failure here means a missing source or a participant without data; as this may recur with
    // each frame, it is logged at debug level only.
    if (!SynchronizeAudioVideo(source, r, ZET_TRUE))
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "Failed to apply video delay to avoid lip sync");
}
