// The packetiser of the H.264-SVC encoder plug-in: slices arrive from the
// encoder's band threads in any order and leave, one packet at a time and in
// band order, as single NAL unit or STAP-A payloads with PACSI, prefix units,
// parameter sets and SEI added. Every entry point takes the plug-in's
// encoderLock (`lock`); packets are handed to the host with it held.
// The encoder is reached only through the source table, so band jobs can be
// scripted.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetValueContainers.h"
#include "client/ZetCodecPlugIn.h"
#include "h264/ZetH264EncBands.h"
#include "plugins/ZetH264SvcRtp.h"

enum {
    ZET_H264_SVC_PACKETISER_THREADS = 32,
    ZET_H264_SVC_PACKETISER_LAYERS = 3,
    ZET_H264_SVC_SCALABILITY_SEI_BYTES = 1024,
    ZET_H264_SVC_USER_DATA_SEI_BYTES = 256,
};

// The packet-relevant facts of one coded layer's current picture.
typedef struct ZetH264SvcPacketiserLayer {
    uint8_t temporalId;
    uint8_t dependencyId;
    uint8_t qualityId;
    uint8_t tl0PicIdx;
    uint16_t idrPicId;
    uint32_t qp;
    ZetBool idr;
} ZetH264SvcPacketiserLayer;

// What the packetiser asks of the encoder; writers return a codec status (0 success).
typedef struct ZetH264SvcPacketiserSource {
    uint32_t (*getNumBands)(void *user);
    uint32_t (*getNumLayers)(void *user);
    void (*getLayer)(void *user, uint32_t layer, ZetH264SvcPacketiserLayer *out);
    uint32_t (*writePrefix)(void *user, ZetDataBuffer *out);
    uint32_t (*writeSei)(void *user, uint32_t payloadType, ZetDataBuffer *out); // 24 scalability, 5 codec version
    // Appends shares of the layer's SPS then its PPS units; nothing for a layer without them.
    ZetBool (*appendParameterSets)(void *user, uint32_t layer, ZetVector_ZetDataBuffer *out);
    void *user;
} ZetH264SvcPacketiserSource;

struct ZetH264Encoder;
// The source over a real encoder, for callbacks made during its encode call
// (its lock is held by the encoding thread then, so nothing here takes it).
ZetH264SvcPacketiserSource ZetH264SvcPacketiserSourceForEncoder(struct ZetH264Encoder *encoder);

typedef enum ZetH264SvcFrameKind {
    ZET_H264_SVC_FRAME_OTHER = 0,
    ZET_H264_SVC_FRAME_TL0 = 1,
    ZET_H264_SVC_FRAME_INTRA = 3,
} ZetH264SvcFrameKind;

// Slices a band thread produced ahead of its turn; all of one layer picture,
// done when the last of them ended the band.
typedef struct ZetH264SvcHeldBand {
    ZetVector_ZetDataBuffer slices;
    uint32_t layer;
    ZetBool done;
} ZetH264SvcHeldBand;

typedef struct ZetH264SvcPacketiser {
    ZetEncoderPlugIn *instance; // the sender's plug-in
    uintptr_t userValue;
    ZetMutex *lock; // the plug-in's encoderLock
    ZetAllocator *allocator;
    ZetH264SvcPacketiserSource source;
    ZetBool scalable;    // else plain AVC: single NAL units, no PACSI, no SEI
    ZetBool sharing;     // application-sharing source (priority rows)
    uint32_t sourceId;
    // Fixed settings.
    ZetBool fecLayers[ZET_H264_SVC_PACKETISER_LAYERS];
    ZetBool tailAggregation;
    ZetBool userDataSei;
    ZetBool perLayerUnordered[ZET_H264_SVC_PACKETISER_LAYERS];
    uint32_t maxPayloadSize;
    // Per picture (ZetH264SvcPacketiserBeginPicture).
    ZetBool aggregation;
    ZetH264SvcFrameKind frameKind;
    ZetBool firstSent[ZET_H264_SVC_PACKETISER_LAYERS];
    uint32_t bandsDone[ZET_H264_SVC_PACKETISER_LAYERS];
    uint32_t tl0Qp[2]; // read unlocked by the plug-in's quality query: accessed atomically
    uint32_t bytesEncoded;
    uint32_t bytesSent;
    uint32_t scalabilitySeiLength; // 0: not yet written for this picture
    uint32_t userDataSeiLength;
    int64_t captureTime;
    // Across pictures.
    ZetVector_ZetDataBuffer pending; // band-final tails waiting for aggregation
    uint32_t pendingLength;          // sum of 2 + length over pending
    ZetH264SvcHeldBand held[ZET_H264_SVC_PACKETISER_THREADS];
    uint32_t activeThread;
    uint32_t pendingIncrement;
    ZetBool minRateChanged;
    ZetBool intraNeeded; // a packet was lost to a build failure: the next picture must be intra
    ZetDataBuffer scalabilitySei;
    ZetDataBuffer userDataSeiBuffer;
} ZetH264SvcPacketiser;

// Null (logged) when a list or SEI buffer cannot be allocated.
ZetH264SvcPacketiser *ZetH264SvcPacketiserConstruct(ZetH264SvcPacketiser *packetiser, ZetEncoderPlugIn *instance,
                                                    uintptr_t userValue, ZetMutex *lock,
                                                    const ZetH264SvcPacketiserSource *source, ZetBool scalable,
                                                    ZetBool sharing, uint32_t sourceId, ZetAllocator *allocator);
void ZetH264SvcPacketiserDestruct(ZetH264SvcPacketiser *packetiser);

// With lock held: clears the picture state before an encoding.
void ZetH264SvcPacketiserBeginPicture(ZetH264SvcPacketiser *packetiser, int64_t captureTime);
// With lock held: drops held slices and the pending tail (encoding error, size change).
void ZetH264SvcPacketiserDiscard(ZetH264SvcPacketiser *packetiser);

// Encoder callbacks (user = the packetiser), on band threads.
// A new view over a new block sized to the slice budget; the encoded-buffer function frees it.
ZetDataBuffer *ZetH264SvcPacketiserGetOutputBuffer(void *user, const ZetH264EncBandJob *job);
void ZetH264SvcPacketiserEncodedBuffer(void *user, ZetDataBuffer *buffer, const ZetH264EncBandJob *job);
// Bits that packetisation added to the last picture (bytes sent over bytes encoded).
uint32_t ZetH264SvcPacketiserGetOverhead(void *user);

// With lock held: what the first packet of an intra picture carries besides
// its slice, in bytes (0 when aggregation is off).
uint32_t ZetH264SvcPacketiserGetIntraExtraOverhead(ZetH264SvcPacketiser *packetiser);

// The send tables, for a packet of layer `layer` at temporal id `tid`.
uint32_t ZetH264SvcPacketiserGetSendClass(uint32_t layer, uint32_t tid);
uint8_t ZetH264SvcPacketiserGetPriority(uint32_t layer, uint32_t tid, ZetBool idrStart, ZetBool sharing);
