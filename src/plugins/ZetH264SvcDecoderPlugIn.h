// The H.264-SVC decoder plug-in ("H264-SVC", and "H264" as the non-scalable
// AVC mode): one instance per remote source. The network thread only tracks a
// packet for NACKs and queues a copy to the instance's dispatcher (one worker);
// the dispatcher validates it into a receive cache of 1024 slots indexed by
// sequence number and scans the cache for packets that may be decoded now.
// Everything after the queue runs under the instance lock; host calls made
// under it take the receiver's lock inside (instance lock first).
#pragma once

#include <cstdint>

#include "Os/ZetSemaphore.h"
#include "Os/ZetThreadPool.h"
#include "RateShaper/ZetClockRateTracker.h"
#include "client/ZetCodecPlugIn.h"
#include "h264/ZetH264Decoder.h"
#include "plugins/ZetH264SvcPacketTracker.h"

#define ZET_SVC_DECODER_CACHE_SIZE 1024u
#define ZET_SVC_DECODER_MAX_TEMPORAL_LEVELS 8u
#define ZET_SVC_DECODER_MAX_LAYERS_PER_LEVEL 128u
#define ZET_SVC_DECODER_LAYER_INFO_LAYERS 8u

// What a decode may take next: 0 to 7 = up to that temporal level.
enum : uint32_t {
    ZET_SVC_DECODER_NEED_INTRA = 8,
    ZET_SVC_DECODER_NEED_ANY = 9,
};

typedef struct ZetSvcDecoderCacheEntry {
    ZetDataBuffer data; // the RTP payload; empty once decoded or dropped
    int64_t receiveTime;
    uint32_t packetType; // ZetH264PacketType
    uint32_t timestamp;
    uint16_t sequenceNumber; // slot index = sequenceNumber % 1024
    uint8_t valid, dispatched, isIntra;
    uint16_t idrPicId; // 0xFFFF without PACSI
    uint8_t tl0PicIdx; // 255 without PACSI
    uint8_t hasPacsi;
    uint8_t temporalId, dependencyId, qualityId, hasLayerInfo;
    uint8_t pacsiStart, pacsiEnd, fuStart, fuEnd;
} ZetSvcDecoderCacheEntry;

typedef struct ZetSvcDecoderLayerId {
    uint8_t dependencyId, qualityId;
} ZetSvcDecoderLayerId;

typedef struct ZetSvcDecoderTl0Layer {
    uint32_t width, height, frameRate;
} ZetSvcDecoderTl0Layer;

// What a displayed frame says about each of its layers; rides in the video
// frame's userWord during ZetDecoderPlugInProcessMedia only.
typedef struct ZetSvcDecoderLayerDescription {
    uint32_t width, height;
    uint8_t decoded;
    uint32_t frameRate;
    uint8_t concealed;
    uint8_t qp; // 255: not known
} ZetSvcDecoderLayerDescription;

typedef struct ZetSvcDecoderLayerInfo {
    ZetAllocator *allocator;
    int32_t activeLayers;
    uint8_t temporalLevel;
    uint8_t concealed;
    uint32_t tl0LayerCount; // layers[] describes the first 8
    ZetSvcDecoderLayerDescription layers[ZET_SVC_DECODER_LAYER_INFO_LAYERS];
} ZetSvcDecoderLayerInfo;

typedef struct ZetSvcDecoderLayerState {
    uint16_t idrPicId;
    uint8_t tl0PicIdx;
    uint8_t valid;
} ZetSvcDecoderLayerState;

struct ZetSvcDecoderReceivedPacket; // internal: a received packet waiting for the dispatcher

typedef struct ZetSvcDecoder {
    ZetDecoderPlugIn base; // first
    ZetMutex lock;         // guards everything below
    uint8_t isAvc;
    uint32_t maxSLayers;
    uint32_t mediaType;
    uint32_t sourceId;
    ZetThreadPool dispatcher;
    uint32_t pendingJobs;
    // Received packets in arrival order: each job takes the oldest, so a shared
    // pool's threads running several jobs at once never reorder the stream.
    struct ZetSvcDecoderReceivedPacket *receivedHead, *receivedTail;
    uint32_t pendingIntraPackets; // intra requests are held back while not 0
    uint8_t cacheValid;
    uint16_t latestSeq;
    uint32_t latestTimestamp;
    ZetSvcDecoderCacheEntry *cache; // ZET_SVC_DECODER_CACHE_SIZE entries, one block
    uint8_t anythingDecoded;
    uint16_t lastDecodedSeq;
    uint8_t lateValid;
    uint16_t lateSeq;
    uint8_t intraStartValid;
    uint16_t intraStartSeq;
    uint32_t neededTemporalLayer; // 0..7, ZET_SVC_DECODER_NEED_INTRA or _ANY
    uint8_t frameInProgress;
    uint32_t decodeTasks;
    uint32_t inFlightTimestamp;
    uint8_t inFlightDependencyId, inFlightQualityId;
    uint8_t idrStartInFlight;
    uint8_t destructing;
    ZetSemaphore idle; // counting; released when destruction waits and the last job or task ends
    // The frame being assembled and the newest TL0 frame (the decoding stage keeps them).
    uint32_t currentTimestamp;
    int32_t currentLayersComplete, currentLayersCompleteAtDecode;
    uint8_t currentIsIntra, currentTemporalLevel;
    uint32_t tl0Timestamp;
    int32_t tl0LayersComplete;
    ZetSvcDecoderLayerState tl0State[ZET_SVC_DECODER_MAX_LAYERS_PER_LEVEL];
    int8_t activeLayers, targetLayers;
    ZetSvcDecoderLayerId layers[ZET_SVC_DECODER_MAX_TEMPORAL_LEVELS][ZET_SVC_DECODER_MAX_LAYERS_PER_LEVEL];
    uint32_t layerCount[ZET_SVC_DECODER_MAX_TEMPORAL_LEVELS];
    uint32_t temporalLevelCount; // 0: no layer tables known
    ZetSvcDecoderTl0Layer tl0Layers[ZET_SVC_DECODER_MAX_LAYERS_PER_LEVEL];
    ZetSvcDecoderLayerId tl0LayerIds[ZET_SVC_DECODER_MAX_LAYERS_PER_LEVEL];
    uint32_t tl0LayerCount;
    ZetClockRateTracker displayClock; // display times of the shown frames
    uint32_t fastClockFrames;
    ZetH264Decoder decoder;
    uint32_t clockRate;
    uintptr_t userValue;
    ZetAllocator *allocator;
    ZetH264SvcTrackerHost tracker; // its lock is the instance lock
} ZetSvcDecoder;

// The decoding stage that takes dispatched packets: reassembles and decodes
// them (DefragmentAndDecode) and resets all decoding state (DecoderReset).
// Both run under the instance lock.
typedef struct ZetSvcDecoderStage {
    ZetBool (*defragmentAndDecode)(ZetSvcDecoder *decoder, const ZetSvcDecoderCacheEntry *slot, ZetBool late,
                                   uint16_t lastSequenceNumber, ZetSizeT assembledSize);
    void (*reset)(ZetSvcDecoder *decoder);
} ZetSvcDecoderStage;

// The stage every instance uses from now on (null: the built-in one); returns the one it replaced.
const ZetSvcDecoderStage *ZetSvcDecoderSetStage(const ZetSvcDecoderStage *stage);

// The inner decoder as the built-in stage reaches it: the instance's
// ZetH264Decoder unless replaced (tests script layer counts and failures).
// decode runs without the instance lock; the others under it.
typedef struct ZetSvcInnerDecoder {
    uint32_t (*decode)(ZetSvcDecoder *decoder, const ZetDataBuffer *unit, uint8_t rList, uint32_t timestamp,
                       uint32_t *completeLayers);
    uint32_t (*getImage)(ZetSvcDecoder *decoder, uint32_t layer, ZetYuv420Image *image, ZetH264DecodedImageInfo *info,
                         uint8_t *more);
    uint32_t (*reset)(ZetSvcDecoder *decoder);
    uint32_t (*setLayers)(ZetSvcDecoder *decoder, uint32_t count, uint32_t loopMode);
    // The scalability information and layers-not-present list; false while none arrived.
    ZetBool (*readLayers)(ZetSvcDecoder *decoder, ZetH264ScalabilityInfo *info, ZetH264LayersNotPresent *notPresent);
} ZetSvcInnerDecoder;
// Null puts the instance's decoder back; returns the one it replaced.
const ZetSvcInnerDecoder *ZetSvcDecoderSetInner(const ZetSvcInnerDecoder *inner);

// The instance behind a plug-in of this table, and its inner decoder's frame interpolation.
ZetSvcDecoder *ZetH264SvcDecoderPlugInGetSvcDecoder(ZetDecoderPlugIn *instance);
void ZetH264SvcDecoderPlugInSetInterpolationType(ZetDecoderPlugIn *instance, uint32_t type);

// Where instances find the media session's shared decoder pool (a
// ZetThreadPool, or null): ZetDecoderPlugInGetReceiverState unless replaced
// (null puts it back); returns the one it replaced.
typedef void *(*ZetSvcDecoderReceiverStateFunction)(ZetDecoderPlugIn *instance);
ZetSvcDecoderReceiverStateFunction ZetSvcDecoderSetReceiverState(ZetSvcDecoderReceiverStateFunction function);

// Module (counted): the payload and decoder modules and the categories
// "ZetH264SvcDecoderPlugIn" and "ZetH264SvcDecoderPlugInNack".
ZetBool ZetH264SvcDecoderPlugInInitialize(void);
void ZetH264SvcDecoderPlugInUninitialize(void);

// The static table, registered under "H264-SVC" (and "H264").
const ZetDecoderPlugInType *ZetH264SvcDecoderPlugInGetType(void);

ZetSvcDecoder *ZetSvcDecoderConstruct(ZetSvcDecoder *decoder, const ZetSource *source, const ZetMedia *format,
                                      ZetClientReceiver *host, const ZetDecoderPlugInType *type, uintptr_t userValue,
                                      ZetAllocator *allocator);
// Waits for every queued job and running decode task.
void ZetSvcDecoderDestruct(ZetSvcDecoder *decoder);

// Slot 2: tracking, then ZetSvcDecoderProcessPacket.
ZetBool ZetH264SvcDecoderPlugInDecode(ZetDecoderPlugIn *instance, const ZetRtpHeader *header,
                                      ZetMediaPayload *payload);
// Network thread: copies the packet (sharing its buffers) into a dispatcher job.
ZetBool ZetSvcDecoderProcessPacket(ZetSvcDecoder *decoder, const ZetRtpHeader *header, ZetMediaPayload *payload);
// Rescans the cache on the dispatcher after lastDecodedSeq.
void ZetSvcDecoderWakeupDispatcher(ZetSvcDecoder *decoder);

// Stage helpers, under the instance lock.
// Asks the sender for an intra frame unless an intra packet is queued.
void ZetSvcDecoderRequestIntra(ZetSvcDecoder *decoder);
// Releases the payloads of first..last (those slots still holding their packet).
void ZetSvcDecoderMarkPacketDecoded(ZetSvcDecoder *decoder, uint16_t first, uint16_t last);
// The receive-side part of a reset: inner decoder, cache, markers, layer state.
void ZetSvcDecoderResetState(ZetSvcDecoder *decoder);

// ---- Module-wide settings (atomics: set from any thread, read per packet).
// Maximum age in ms of a packet of temporal level 1, 2 or 3; other levels: no limit (0 returned).
void ZetSvcDecoderSetMaxPacketAge(uint32_t temporalLevel, uint32_t milliseconds);
uint32_t ZetSvcDecoderGetMaxPacketAge(uint32_t temporalLevel);
// Media type 0 (video) and any other (application).
void ZetSvcDecoderSetMaxDisplayLag(uint32_t mediaType, uint32_t milliseconds);
uint32_t ZetSvcDecoderGetMaxDisplayLag(uint32_t mediaType);
void ZetSvcDecoderSetClockRateCheck(ZetBool on);
ZetBool ZetSvcDecoderGetClockRateCheck(void);
void ZetSvcDecoderSetClockRateLimit(uint32_t hertz);
uint32_t ZetSvcDecoderGetClockRateLimit(void);
void ZetSvcDecoderSetClockRateFrames(uint32_t frames);
uint32_t ZetSvcDecoderGetClockRateFrames(void);
void ZetSvcDecoderSetMultipleConcealment(ZetBool on);
ZetBool ZetSvcDecoderGetMultipleConcealment(void);
// On: every received packet is dropped at once.
void ZetSvcDecoderSetBypass(ZetBool on);
