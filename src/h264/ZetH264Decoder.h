// The engine's H.264 decoder: fed NAL units, it hands out one YUV 4:2:0
// picture per access unit, sharing its planes (never copied). Up to MaxThreads
// callers may run ZetH264DecoderDecode at once, each in its own slice context;
// everything but the macroblock loops runs under the decoder lock, and output
// and reset refuse (51) while any decode call is running.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetThreadPool.h"
#include "h264/ZetH264DecoderMemory.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264Sei.h"
#include "h264/ZetH264SeiLayers.h"
#include "video/ZetYuv420Image.h"

// Statuses of the decoder beyond those of the syntax layer (texts from ZetH264GetErrorString).
enum {
    ZET_H264_STATUS_INVALID_LAYER = 6,
    ZET_H264_STATUS_INVALID_DQ_LAYER = 9,
    ZET_H264_STATUS_NO_SPS = 10,
    ZET_H264_STATUS_MISSING_REFERENCE = 15,
    ZET_H264_STATUS_NO_FREE_PICTURE = 16,
    ZET_H264_STATUS_EMPTY_LAYER = 18,
    ZET_H264_STATUS_MISSING_BASE_LAYER = 19,
    ZET_H264_STATUS_UNSUPPORTED_MB_MODE = 31,
    ZET_H264_STATUS_CANNOT_CONCEAL = 43,
    ZET_H264_STATUS_CANNOT_CONCEAL_IDR = 44,
    ZET_H264_STATUS_NO_BASE_IMAGE = 45,
    ZET_H264_STATUS_THREADS_BUSY = 51,
    ZET_H264_STATUS_UNSUPPORTED_RESOLUTION = 52,
    ZET_H264_STATUS_SPS_CHANGE_OUTSIDE_IDR = 53,
    ZET_H264_STATUS_IMAGE_BUFFER_RESET = 55,
    ZET_H264_STATUS_NO_IMAGE = 56,
    ZET_H264_STATUS_CANNOT_CONCEAL_ANYMORE = 57,
    ZET_H264_STATUS_UNSUPPORTED_CODEC_VERSION = 58,
    ZET_H264_STATUS_SIMULCAST_CONCEAL = 59,
};

enum {
    ZET_H264_DECODER_MAX_THREADS = 32,
    ZET_H264_DECODER_MAX_LAYERS = 6,
    ZET_H264_DECODER_MAX_DR_FRAMES = 6,
    ZET_H264_DECODER_MAX_MBS = 40000,
};

// Loop modes: single-loop decodes only the target layer fully.
enum ZetH264DecLoopMode : uint32_t {
    ZET_H264_LOOP_SINGLE = 0,
    ZET_H264_LOOP_SINGLE_EXCEPT_R = 1,
    ZET_H264_LOOP_MULTI = 2,
};

typedef struct ZetH264DecCfg {
    uint32_t MaxThreads;
    uint32_t MaxSLyrs;
    uint32_t DecLoopMode; // ZetH264DecLoopMode
    uint32_t AnnexB;
    uint32_t InterpolationType;
    uint32_t MaxDRFrames;
} ZetH264DecCfg;

typedef struct ZetH264DecodedImageInfo {
    uint32_t timestamp;
    uint8_t interpolated;
    uint8_t concealed;
    uint8_t display;
    uint8_t qp[ZET_H264_DECODER_MAX_LAYERS]; // 255: not set
} ZetH264DecodedImageInfo;

struct ZetH264Decoder;
struct ZetH264FrameInterpolator;

// The second half of a skipped slice, run by the pool.
typedef struct ZetH264SkippedSliceJob {
    struct ZetH264Decoder *decoder;
    ZetH264SqLyrData *layer;
    ZetH264SliceCtx *context;
    uint32_t singleLoop;
} ZetH264SkippedSliceJob;

// What arrived in a parameter-set slot: a slice naming a refused set fails
// with that set's refusal (29, 30), one naming an empty slot with 10.
enum ZetH264ParameterSetState : uint8_t {
    ZET_H264_PARAMETER_SET_ABSENT = 0,
    ZET_H264_PARAMETER_SET_ACCEPTED,
    ZET_H264_PARAMETER_SET_REFUSED,
};

// An R-list slot: an access unit in progress in the R list.
typedef struct ZetH264RSlot {
    uint32_t timestamp;
    uint32_t buffer;
} ZetH264RSlot;

// The caller provides the storage; every field is the decoder's own (internal).
typedef struct ZetH264Decoder {
    ZetH264DecCfg cfg;
    uint8_t rList;
    uint8_t rAtStart;
    uint32_t numSLyrsToDecode;
    uint32_t completedLayers[2]; // normal list, R list
    uint8_t outputTaken;
    uint8_t interLayerSetupPending;
    ZetH264SqLyrData *sqLyrDataList[ZET_H264_DECODER_MAX_LAYERS];
    ZetH264SqLyrData *sqLyrDataRListBuff[ZET_H264_DECODER_MAX_DR_FRAMES][ZET_H264_DECODER_MAX_LAYERS];
    ZetH264SqLyrData **activeList;
    ZetH264RSlot rSlots[ZET_H264_DECODER_MAX_DR_FRAMES + 1];
    uint32_t rSlotsInUse;
    uint32_t currentRSlot;
    uint8_t rBufferInUse[ZET_H264_DECODER_MAX_DR_FRAMES];
    ZetH264Sps spsList[ZET_H264_MAX_SPS];
    ZetH264Sps subsetSpsList[ZET_H264_MAX_SPS];
    ZetH264Pps ppsList[ZET_H264_MAX_PPS];
    uint8_t scalabilityInfoReceived;
    ZetH264DqTable dqTable;
    ZetH264ScalabilityInfo scalabilityInfo;
    ZetH264LayersNotPresent layersNotPresent;
    ZetH264ScalableNesting nesting;
    ZetH264Tl0PicIdx tl0PicIdx;
    ZetH264SliceCtx *sliceCtx[ZET_H264_DECODER_MAX_THREADS];
    ZetH264DecodedImageInfo di;
    struct ZetH264FrameInterpolator *fi; // while InterpolationType is or was nonzero
    ZetAllocator *allocator; // &alignedAllocator.base, over the budget's counting allocator
    ZetAlignedAllocator alignedAllocator;
    ZetH264BudgetAllocator budget;
    // The state of each slot (a refused set leaves its slot zeroed).
    ZetH264ParameterSetState spsState[ZET_H264_MAX_SPS];
    ZetH264ParameterSetState subsetSpsState[ZET_H264_MAX_SPS];
    ZetH264ParameterSetState ppsState[ZET_H264_MAX_PPS];
    ZetMutex lock;
    uint8_t prefixSeen;
    uint8_t realImagePending;
    ZetThreadPool pool;
    ZetSemaphore semThread;
    ZetH264SkippedSliceJob job;
    ZetH264SliceCtx *poolSliceCtx;
    uint8_t skippedSliceSplitting; // the job and the pool context are taken
    uint32_t codecVersion;
} ZetH264Decoder;

// Module pair: counted, over version, log, Os, video, codec core and the decoder's own start.
ZetBool ZetH264DecoderInitialize(void);
void ZetH264DecoderUninitialize(void);
// The decoder's own row: its log category once, its routine table.
ZetBool ZetH264DecoderModuleInit(void);

// Configuration (a null record logs "Invalid decoder" and does nothing).
ZetH264DecCfg *ZetH264DecCfgConstruct(ZetH264DecCfg *cfg);
ZetH264DecCfg *ZetH264DecCfgConstructCopy(ZetH264DecCfg *dst, const ZetH264DecCfg *src);
ZetH264DecCfg *ZetH264DecCfgAssign(ZetH264DecCfg *dst, const ZetH264DecCfg *src);
void ZetH264DecCfgDestruct(ZetH264DecCfg *cfg);
uint32_t ZetH264DecCfgGetMaxThreads(const ZetH264DecCfg *cfg);
uint32_t ZetH264DecCfgGetMaxSLyrs(const ZetH264DecCfg *cfg);
uint32_t ZetH264DecCfgGetDecLoopMode(const ZetH264DecCfg *cfg);
ZetBool ZetH264DecCfgGetAnnexB(const ZetH264DecCfg *cfg);
uint32_t ZetH264DecCfgGetInterpolationType(const ZetH264DecCfg *cfg);
uint32_t ZetH264DecCfgGetMaxDRFrames(const ZetH264DecCfg *cfg);
// Above 32 (threads) or 6 (layers): logged, the old value kept.
void ZetH264DecCfgSetMaxThreads(ZetH264DecCfg *cfg, uint32_t count);
void ZetH264DecCfgSetMaxSLyrs(ZetH264DecCfg *cfg, uint32_t count);
void ZetH264DecCfgSetDecLoopMode(ZetH264DecCfg *cfg, uint32_t mode);
void ZetH264DecCfgSetAnnexB(ZetH264DecCfg *cfg, uint32_t annexB);
void ZetH264DecCfgSetInterpolationType(ZetH264DecCfg *cfg, uint32_t type);
// Above 6: logged, 6 stored.
void ZetH264DecCfgSetMaxDRFrames(ZetH264DecCfg *cfg, uint32_t count);

// Decoded-image information.
ZetH264DecodedImageInfo *ZetH264DecodedImageInfoConstruct(ZetH264DecodedImageInfo *info, uint32_t timestamp,
                                                          uint8_t interpolated, uint8_t concealed, uint8_t display);
ZetH264DecodedImageInfo *ZetH264DecodedImageInfoConstructDefault(ZetH264DecodedImageInfo *info);
void ZetH264DecodedImageInfoDestruct(ZetH264DecodedImageInfo *info);
ZetH264DecodedImageInfo *ZetH264DecodedImageInfoConstructCopy(ZetH264DecodedImageInfo *dst,
                                                              const ZetH264DecodedImageInfo *src);
ZetH264DecodedImageInfo *ZetH264DecodedImageInfoAssign(ZetH264DecodedImageInfo *dst,
                                                       const ZetH264DecodedImageInfo *src);
uint32_t ZetH264DecodedImageInfoSetTimestamp(ZetH264DecodedImageInfo *info, uint32_t timestamp);
uint32_t ZetH264DecodedImageInfoSetInterpolated(ZetH264DecodedImageInfo *info, uint8_t interpolated);
uint32_t ZetH264DecodedImageInfoSetConcealed(ZetH264DecodedImageInfo *info, uint8_t concealed);
uint32_t ZetH264DecodedImageInfoSetDisplay(ZetH264DecodedImageInfo *info, uint8_t display);
uint32_t ZetH264DecodedImageInfoSetQp(ZetH264DecodedImageInfo *info, uint32_t layer, uint8_t qp);
uint32_t ZetH264DecodedImageInfoGetTimestamp(const ZetH264DecodedImageInfo *info);
uint8_t ZetH264DecodedImageInfoGetInterpolated(const ZetH264DecodedImageInfo *info);
uint8_t ZetH264DecodedImageInfoGetConcealed(const ZetH264DecodedImageInfo *info);
uint8_t ZetH264DecodedImageInfoGetDisplay(const ZetH264DecodedImageInfo *info);
uint8_t ZetH264DecodedImageInfoGetQp(const ZetH264DecodedImageInfo *info, uint32_t layer);

// Null on any failure (logged), with everything built undone. The decoder
// takes the module's memory budget (ZetH264DecoderSetDefaultMemoryBudget).
ZetH264Decoder *ZetH264DecoderConstruct(ZetH264Decoder *decoder, const ZetH264DecCfg *cfg, ZetAllocator *allocator);
void ZetH264DecoderDestruct(ZetH264Decoder *decoder);
// Bytes the decoder holds through its allocator now.
uint64_t ZetH264DecoderGetHeldBytes(ZetH264Decoder *decoder);

// Every NAL unit of the buffer (at most 100000 bytes); progress gets the layer
// index of the last unit, or that index + 1 once its picture completed.
uint32_t ZetH264DecoderDecode(ZetH264Decoder *decoder, const ZetDataBuffer *buffer, uint8_t rList, uint32_t timestamp,
                              uint32_t *progress);
// The picture of the current access unit for layer index i: 0, 51, 56 (nothing
// new to hand out) or a failure; more is set when another image follows.
uint32_t ZetH264DecoderGetYuv420Image(ZetH264Decoder *decoder, uint32_t layer, ZetYuv420Image *image,
                                      ZetH264DecodedImageInfo *info, uint8_t *more);
// 0, 6, or 56 when no R slot is open or the layer holds no picture.
uint32_t ZetH264DecoderGetRYuv420Image(ZetH264Decoder *decoder, uint32_t layer, ZetYuv420Image *image);
uint32_t ZetH264DecoderReset(ZetH264Decoder *decoder);
uint32_t ZetH264DecoderSetNumSLyrsToDecode(ZetH264Decoder *decoder, uint32_t count, uint32_t loopMode);
uint32_t ZetH264DecoderGetMaxSLyrs(ZetH264Decoder *decoder);
uint32_t ZetH264DecoderSetInterpolationType(ZetH264Decoder *decoder, uint32_t type);
uint32_t ZetH264DecoderGetInterpolationType(ZetH264Decoder *decoder);
uint32_t ZetH264DecoderGetCodecVersionNumber(ZetH264Decoder *decoder);
// Values 0..3; false (unchanged) above.
ZetBool ZetH264DecoderSetCodecVersionNumber(ZetH264Decoder *decoder, uint32_t version);
// Layer geometry before cropping; 0 for an index not below the layers to decode.
uint32_t ZetH264DecoderGetSLyrWidth(ZetH264Decoder *decoder, uint32_t layer);
uint32_t ZetH264DecoderGetSLyrHeight(ZetH264Decoder *decoder, uint32_t layer);
// 0, 6 or 10; offsets in luma samples.
uint32_t ZetH264DecoderGetSLyrCropOffsets(ZetH264Decoder *decoder, uint32_t layer, uint16_t *left, uint16_t *right,
                                          uint16_t *top, uint16_t *bottom);
// Copies of the latest scalability information and layers-not-present list,
// taken under the decoder lock; false (info untouched) before any arrived.
ZetBool ZetH264DecoderGetScalabilityInfo(ZetH264Decoder *decoder, ZetH264ScalabilityInfo *info);
ZetBool ZetH264DecoderGetLayersNotPresent(ZetH264Decoder *decoder, ZetH264LayersNotPresent *list);
uint32_t ZetH264DecoderVuiGetSampleAspectRatio(ZetH264Decoder *decoder, uint32_t layer, uint16_t *width,
                                               uint16_t *height);

// SEI NAL unit's RBSP: 0, 47, 49 or 58.
uint32_t ZetDecodeSei(ZetH264Decoder *decoder, ZetBitstream *rbsp);
// The codec version of a user-data SEI: 0 (version set) or 47 (not the codec-version message).
uint32_t ZetH264DecoderGetNorvuCodecVersionNumberFromSei(ZetAllocator *allocator, ZetBitstream *rbsp,
                                                         uint64_t payloadSize, uint32_t *version);
// After a failed slice or output: the current pictures leave the reference lists.
void ZetH264DecoderDropCurrentPictures(ZetH264Decoder *decoder);
// Finishes or conceals the layers up to i for output; under the lock.
uint32_t ZetH264DecoderPrepareOutput(ZetH264Decoder *decoder, uint32_t layer);
