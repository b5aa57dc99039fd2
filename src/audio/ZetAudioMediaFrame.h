// Audio media frames: the media-frame head plus the frame's times, a name and
// its loudness. A "*PCM" frame owns a private ZetPcmFrame record as its
// referenced payload, which shares the caller's samples; destroying the media
// frame never touches the caller's PCM frame. The energy fields are computed
// at most once: whoever finds energyValid false computes and stores them.
#pragma once

#include "Os/ZetMediaFormat.h"
#include "Os/ZetString.h"
#include "Rtp/ZetMediaPayload.h"
#include "audio/ZetPcmFrame.h"

typedef struct ZetMediaFrame {
    ZetMediaFrameBase head; // media kind audio; its two format words hold wallTime, low word first
    uint64_t captureTime;   // ns on the producer's clock
    ZetString name;         // empty at construction
    ZetBool energyValid;
    int32_t energy; // dB full scale, -96 for silence
    ZetBool voiceActive;
} ZetMediaFrame;

// "*PCM" as the four-character code.
inline constexpr uint32_t kZetMediaFormatPcm = ZetMediaPayloadTag("*PCM");

// A "*PCM" frame whose payload is a private copy of pcm (sharing its samples).
ZetMediaFrame *ZetMediaFrameConstructAudio(ZetMediaFrame *frame, const ZetPcmFrame *pcm, uint64_t captureTime,
                                           uint64_t wallTime, ZetAllocator *allocator);
// "*PCM": payload is a ZetPcmFrame, as above; other formats copy payloadSize bytes.
ZetMediaFrame *ZetMediaFrameConstructAudioWithFormat(ZetMediaFrame *frame, const void *payload, uint32_t payloadSize,
                                                     const ZetMediaFormat *format, uint64_t captureTime,
                                                     uint64_t wallTime, ZetAllocator *allocator);
// As above, but another format's payload is referenced, not copied (size 0).
ZetMediaFrame *ZetMediaFrameConstructAudioReferenced(ZetMediaFrame *frame, const void *payload,
                                                     const ZetMediaFormat *format, uint64_t captureTime,
                                                     uint64_t wallTime, ZetAllocator *allocator);
// A "*PCM" copy gets a PCM record of its own that shares the samples.
ZetMediaFrame *ZetMediaFrameConstructCopy(ZetMediaFrame *frame, const ZetMediaFrame *source);
// Both frames must have the same format; a "*PCM" destination keeps its own record.
ZetMediaFrame *ZetMediaFrameAssign(ZetMediaFrame *frame, const ZetMediaFrame *source);
void ZetMediaFrameDestruct(ZetMediaFrame *frame);

ZetPcmFrame *ZetMediaFrameGetPcmFrame(const ZetMediaFrame *frame);
uint64_t ZetMediaFrameGetWallTime(const ZetMediaFrame *frame);
void ZetMediaFrameSetWallTime(ZetMediaFrame *frame, uint64_t wallTime);
