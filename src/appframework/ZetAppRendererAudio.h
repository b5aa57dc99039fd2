// The renderer's audio: one player per remote audio source, owning a stream
// on the chosen speaker; speaker switches that move every player's stream;
// the output callback (volume, limiter, far-end reference for the echo
// suppressor, far-end energy); and the lip-sync delay of each participant's
// video. The output callback runs on the speaker's thread with the device's
// lock held, received frames on the media threads, speaker changes on the
// application's thread. Lock order: speaker lock, player lock, a player's own
// lock, a stream's and its device's locks; the output callback takes only the
// output lock and the selection lock (for the echo suppressor) under the
// device's lock, and nothing here holds either while calling a device.
#pragma once

#include <atomic>

#include "Os/ZetMutex.h"
#include "audio/ZetAudioLimiter.h"
#include "audio/ZetAudioMediaFrame.h"
#include "audio/ZetAudioVad.h"
#include "client/ZetClientUtils.h"
#include "devices/ZetAudioPlaybackDevice.h"

struct ZetAppRenderer;
struct ZetLocalParticipant;

#define ZET_APP_RENDERER_SILENCE_DB (-96)
#define ZET_APP_RENDERER_MAX_SPEAKER_VOLUME 200u

// One remote audio source played on the speaker. Attached to its source (the
// source's appData) it holds the source; counted under the renderer's player lock.
typedef struct ZetAppAudioPlayer {
    int32_t refs;
    ZetRemoteSource source; // held
    ZetMutex lock;          // the stream: a frame is played under it, a forced removal takes it away
    ZetAudioPlaybackStream *stream; // null without a speaker, or once removed by force
    uint32_t generation;    // the speaker start whose stream count counts the stream
    struct ZetLocalParticipant *localParticipant;
    ZetBool attached;       // is its source's appData
    // Internal: every live player of the renderer, under the player lock.
    struct ZetAppAudioPlayer *previous;
    struct ZetAppAudioPlayer *next;
    ZetAllocator *allocator;
} ZetAppAudioPlayer;

typedef struct ZetAppRendererAudio {
    ZetMutex speakerLock; // serialises speaker changes
    ZetAudioPlaybackDevice *speaker;
    ZetMutex playerLock;  // players, their attachment to sources, the stream count
    uint32_t streamCount; // streams added to the current speaker and not yet removed
    uint32_t generation;  // speaker starts so far
    ZetAppAudioPlayer *players;
    ZetMutex outputLock;  // the analyser, limiter and scratch of the output callback
    ZetAudioVad outputAnalyser;
    ZetBool hasAnalyser;
    ZetAudioLimiter outputLimiter;
    int16_t *scratch;     // ZET_AUDIO_PLAYBACK_MAX_SAMPLES: the analyser delays what it reads
    std::atomic<int32_t> smoothedEnergy; // dB
    std::atomic<int32_t> currentEnergy;  // dB, ZET_APP_RENDERER_SILENCE_DB for silence
    std::atomic<uint32_t> speakerVolume; // percent
} ZetAppRendererAudio;

// The renderer's audio state; false (logged) when out of memory. Destruction
// expects the speaker stopped.
ZetBool ZetAppRendererAudioConstruct_(struct ZetAppRenderer *r);
void ZetAppRendererAudioDestruct_(struct ZetAppRenderer *r);

// ---- The speaker. The same device again changes nothing. Switching stops the
// old device (not when it is lost), moves every player to the new one and
// waits up to 200 ms for streams still held by media threads before removing
// them by force. False, with no speaker, when the new device does not start.
ZetBool ZetAppRendererSetSpeakers(struct ZetAppRenderer *r, ZetAudioPlaybackDevice *device, ZetBool deviceLost);
ZetAudioPlaybackDevice *ZetAppRendererGetSpeaker(struct ZetAppRenderer *r);
uint32_t ZetAppRendererGetSpeakerVolume(struct ZetAppRenderer *r);
// Stored capped at 200.
void ZetAppRendererSetSpeakerVolume(struct ZetAppRenderer *r, uint32_t percent);
// The smoothed far-end energy in dB.
int32_t ZetAppRendererGetAudioEnergy(struct ZetAppRenderer *r);

// Delays the video windows of the source's participant by its audio's
// buffering beyond 150 ms (at most 300 ms). With rateLimited, at most once
// every 3 s per participant. False when the participant has no renderer data.
ZetBool SynchronizeAudioVideo(const ZetRemoteSource *source, struct ZetAppRenderer *r, ZetBool rateLimited);

// ---- Players.
// A player holding the source, without a stream; null when out of memory (logged).
ZetAppAudioPlayer *ZetAppAudioPlayerCreate(struct ZetAppRenderer *r, const ZetRemoteSource *source,
                                           struct ZetLocalParticipant *lp);
// A player with a stream on the running speaker (none otherwise) attached to the source.
void AddAudioPlayerToRemoteSource(struct ZetLocalParticipant *lp, struct ZetAppRenderer *r,
                                  const ZetRemoteSource *source, const ZetRemoteParticipant *participant);
// Detaches the source's player; its stream leaves the device it was made on
// with the last reference. device: the speaker the caller means (logged when none).
void RemoveAudioPlayerFromRemoteSource(struct ZetAppRenderer *r, const ZetRemoteSource *source,
                                       ZetAudioPlaybackDevice *device);
// The source's player with a reference added, or null.
ZetAppAudioPlayer *ZetAppAudioPlayerGet(struct ZetAppRenderer *r, const ZetRemoteSource *source);
// Drops a reference; the last one removes the stream and frees the player.
void ReleaseAudioPlayerSourceData(ZetAppAudioPlayer *player, struct ZetAppRenderer *r);

// The speaker's output callback (userData: the renderer).
void ZetAppRendererOnPlaybackOutput(ZetAudioPlaybackDevice *device, ZetPcmFrame *frame, void *userData);

// ---- Internal: called by the renderer's other files.
// A received audio frame into the source's stream; the energies follow it.
void ZetAppRendererPlayAudioFrame_(struct ZetAppRenderer *r, const ZetRemoteSource *source, ZetMediaFrame *frame);
// After every received frame: lip sync with the rate limit.
void ZetAppRendererLipSyncAfterFrame_(struct ZetAppRenderer *r, const ZetRemoteSource *source);
// Every player leaves its source (the call is going).
void ZetAppRendererDetachAudioPlayers_(struct ZetAppRenderer *r);
// One step of the smoothed energy towards the current one.
void ZetAppRendererSmoothEnergy_(ZetAppRendererAudio *audio);
