// The H.264 AVC/SVC encoder object: the configuration turned into coded
// layers with parameter sets, the horizontal bands and their "Codec thread"
// pool, the setters the plug-in drives and the header writers of the stream.
// Every call that reads or changes the configuration takes the encoder lock.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetThreadPool.h"
#include "h264/ZetH264EncBands.h"
#include "h264/ZetH264EncCfg.h"
#include "h264/ZetH264EncGracefulDegradation.h"
#include "h264/ZetH264EncLayerState.h"
#include "h264/ZetH264EncParameterSets.h"
#include "h264/ZetH264EncPreprocess.h"
#include "h264/ZetH264Sei.h"

// Results of the encoder's operations (a ZetH264CodecStatus).
enum ZetH264EncStatus : uint32_t {
    ZET_H264_ENC_OK = 0,
    ZET_H264_ENC_REFUSED = 1,
    ZET_H264_ENC_NOT_READY = 2,
    ZET_H264_ENC_NO_MEMORY = 3,
    ZET_H264_ENC_NULL_ENCODER = 5,
    ZET_H264_ENC_BAD_SPATIAL_LAYER = 6,
    ZET_H264_ENC_BAD_QUALITY_LAYER = 7,
    ZET_H264_ENC_BAD_TEMPORAL_LEVEL = 8,
    ZET_H264_ENC_BAD_CODED_LAYER = 9,
    ZET_H264_ENC_NO_ROOM = 11,
    ZET_H264_ENC_TOO_MANY_PPS = 12,
    ZET_H264_ENC_BAD_STRUCTURE = 13,
    ZET_H264_ENC_MODE_MISMATCH = 14,
    ZET_H264_ENC_SEI_FAILED = 49,
    ZET_H264_ENC_BAD_CODEC_VERSION = 58,
};

enum {
    ZET_H264_ENC_MAX_BANDS = 32,
    ZET_H264_ENC_PPS_BUFFERS = 6,
    ZET_H264_ENC_PARAMETER_SET_BYTES = 1024,
    ZET_H264_ENC_BAND_SEMAPHORES = 8,
    ZET_H264_ENC_SAD_BINS = 120,
};

typedef struct ZetH264EncCodedLayer {
    uint32_t spatialLayer; // dependency_id
    uint32_t qualityLayer; // quality_id
    uint32_t interLayerPredType;
    uint32_t temporalLayeringMode;
    uint32_t transform8x8Mode;
    uint32_t mbWidth;
    uint32_t mbHeight;
    uint32_t frameRate;
    uint32_t minBitrate; // kbps, estimates for the layer alone
    uint32_t maxBitrate;
    uint32_t nextBitrate;
    uint32_t unlimitedShare;
    uint32_t temporalId;
    ZetBool idr;
    uint32_t tl0PicIdx;
    uint16_t idrPicId;
    ZetRCState rc;
    ZetH264EncLayerState *state; // pictures, buffer and per-macroblock records
    ZetH264EncLayerParameterSets sets;
    ZetDataBuffer spsBuffer;
    ZetDataBuffer ppsBuffers[ZET_H264_ENC_PPS_BUFFERS];
    uint32_t parameterSetsWritten; // PPS written plus one
} ZetH264EncCodedLayer;

typedef struct ZetH264EncBand {
    uint32_t firstMb[ZET_H264_ENC_MAX_CODED_LAYERS]; // coding
    uint32_t lastMb[ZET_H264_ENC_MAX_CODED_LAYERS];
    uint32_t preFirstMb[ZET_H264_ENC_MAX_CODED_LAYERS]; // preprocessing
    uint32_t preLastMb[ZET_H264_ENC_MAX_CODED_LAYERS];
    uint32_t height[ZET_H264_ENC_MAX_CODED_LAYERS]; // chroma lines
    uint8_t *scratch;                               // 4 x (input width + 96)
    uint32_t scratchSize;
    uint8_t *work;
    uint32_t threadIndex;
    int32_t priority;
    ZetBool first;
    ZetBool last;
    ZetBool done;
    uint32_t layer;
} ZetH264EncBand;

typedef ZetGdCallback ZetH264EncGdCallback;

typedef struct ZetH264Encoder {
    ZetH264EncCfg cfg;
    ZetH264EncSLyrCfg slyr[ZET_H264_ENC_MAX_SPATIAL_LAYERS];
    uint32_t slyrBitrate[ZET_H264_ENC_MAX_SPATIAL_LAYERS][ZET_H264_ENC_MAX_QUALITY_LAYERS];
    uint32_t spatialLayers;
    ZetH264EncCodedLayer layers[ZET_H264_ENC_MAX_CODED_LAYERS];
    uint32_t codedLayers;
    uint32_t packetOverhead[ZET_H264_ENC_MAX_CODED_LAYERS][ZET_H264_ENC_TEMPORAL_LEVELS];
    uint32_t inputMbWidth;
    uint32_t inputMbHeight;
    uint32_t targetBitrate; // kbps
    uint32_t frameRate;
    uint32_t bandRequest;
    uint32_t bandCount;
    ZetH264EncBand bands[ZET_H264_ENC_MAX_BANDS];
    ZetThreadPool pool;
    ZetBool poolBuilt;
    ZetH264CodecStatus status;
    ZetBool layersReady;
    ZetBool bandsReady;
    ZetBool forceIdr;
    ZetBool settingsChanged;
    ZetBool resetTl0PicIdxOnIdr;
    uint32_t intraRefreshCycle;
    ZetBool intraRefresh;
    ZetMutex lock;
    ZetMutex barrierLock;
    ZetSemaphore semaphores[ZET_H264_ENC_BAND_SEMAPHORES];
    ZetAlignedAllocator aligned;
    ZetAllocator *allocator; // &aligned.base
    ZetH264Picture *inputPictures[2]; // macroblock-aligned input size
    ZetH264EncMbAnalysis *analysis;   // one per input macroblock
    uint32_t analysisCount;
    uint32_t sadHistogram[ZET_H264_ENC_SAD_BINS];
    ZetGdState gd;
    ZetH264EncGdCallback gdCallback;
    void *gdUser;
    uint32_t bitsHistory[4];
    // Picture coding: bands, preprocessing and what persists between calls.
    ZetH264EncBanding banding;
    ZetH264EncPreprocessing preprocessing;
    uint32_t windowSharingForced; // consecutive forced temporal-level-0 pictures
    uint32_t bitsHistorySum;
} ZetH264Encoder;

// slyrCfgs: up to three records ended by a null pointer. Null on any failure.
ZetH264Encoder *ZetH264EncoderConstruct(ZetH264Encoder *encoder, const ZetH264EncCfg *cfg,
                                        const ZetH264EncSLyrCfg *const *slyrCfgs, ZetAllocator *allocator);
void ZetH264EncoderDestruct(ZetH264Encoder *encoder);

// Updates in place when the layer structure stays, else rebuilds (rebuilt
// set, the next picture IDR); a failed rebuild leaves the encoder unusable
// until a later good configuration.
ZetH264CodecStatus ZetH264EncoderSetEncCfgs(ZetH264Encoder *encoder, const ZetH264EncCfg *cfg,
                                            const ZetH264EncSLyrCfg *const *slyrCfgs, ZetBool *rebuilt);
void ZetH264EncoderGetEncCfg(ZetH264Encoder *encoder, ZetH264EncCfg *cfg);
// Fills at most one record per spatial layer, stopping at the first null.
void ZetH264EncoderGetEncSLyrCfgs(ZetH264Encoder *encoder, ZetH264EncSLyrCfg *const *slyrCfgs);
ZetBool ZetH264EncoderIsReady(ZetH264Encoder *encoder);

// Operating mode and CPU profile of a running encoder (rebuilding when needed).
ZetBool ZetH264EncoderSetOperatingMode(ZetH264Encoder *encoder, const ZetH264OperatingMode *mode);
uint32_t ZetH264EncoderSetCpuProfile(ZetH264Encoder *encoder, uint32_t codingMode, uint32_t profile,
                                     ZetAllocator *allocator);

// Encoder-level setters.
uint32_t ZetH264EncoderSetFrameRate(ZetH264Encoder *encoder, uint32_t fps);
uint32_t ZetH264EncoderSetTargetBitrate(ZetH264Encoder *encoder, uint32_t kbps);
uint32_t ZetH264EncoderSetLayerBitrate(ZetH264Encoder *encoder, uint32_t s, uint32_t q, uint32_t kbps);
uint32_t ZetH264EncoderSetQp(ZetH264Encoder *encoder, uint32_t s, uint32_t q, uint32_t minQp, uint32_t maxQp);
uint32_t ZetH264EncoderSetMultipleReferenceFrames(ZetH264Encoder *encoder, ZetBool value);
uint32_t ZetH264EncoderSetToolCfg(ZetH264Encoder *encoder, const ZetVideoMbAnalysisParams *params);
uint32_t ZetH264EncoderSetPreprocessing(ZetH264Encoder *encoder, ZetBool value);
uint32_t ZetH264EncoderSetPreAnalysisThresholds(ZetH264Encoder *encoder, uint16_t lumaSad, uint16_t chromaSad,
                                                uint8_t f0, uint8_t f1, uint8_t f2, uint8_t f3);
uint32_t ZetH264EncoderSetPreAnalysisCounts(ZetH264Encoder *encoder, uint32_t diffSumLimit, uint8_t countY,
                                            uint8_t countCb, uint8_t countCr);
uint32_t ZetH264EncoderSetBkgRefreshCfg(ZetH264Encoder *encoder, const ZetH264EncModeCfg *refresh);
uint32_t ZetH264EncoderSetBkgRefreshQpStep(ZetH264Encoder *encoder, uint32_t step);
uint32_t ZetH264EncoderSetBkgRefreshMinQp(ZetH264Encoder *encoder, uint32_t qp);
uint32_t ZetH264EncoderSetGdEnabled(ZetH264Encoder *encoder, ZetBool value);
uint32_t ZetH264EncoderSetComputeModeEnabled(ZetH264Encoder *encoder, uint32_t value);
uint32_t ZetH264EncoderSetDeltaQp(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value);
uint32_t ZetH264EncoderSetIntraSkipMode(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value);
uint32_t ZetH264EncoderSetIntraCodingMode(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value);
uint32_t ZetH264EncoderSetMeMethod(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value);
uint32_t ZetH264EncoderSetMeAccuracy(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value);
uint32_t ZetH264EncoderSetSearchRange(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t x, uint32_t y);
uint32_t ZetH264EncoderSetMeEarlyExit(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value);
uint32_t ZetH264EncoderSetModeSwitchA(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value);
uint32_t ZetH264EncoderSetModeSwitchB(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value);
uint32_t ZetH264EncoderSetModeSwitchC(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value);
uint32_t ZetH264EncoderSetNonSquareBlockMode(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value);
uint32_t ZetH264EncoderSetMe4x4(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value);
uint32_t ZetH264EncoderSetPacketOverhead(ZetH264Encoder *encoder, uint32_t layer, uint32_t t, uint32_t value);
// The real packet overhead of each picture (bits, asked with the encode call's
// user pointer) in place of the estimate; null restores the estimate.
void ZetH264EncoderSetEncodedBufferCallback(ZetH264Encoder *encoder, ZetH264EncOverheadCallback callback);
uint32_t ZetH264EncoderSetGdCallback(ZetH264Encoder *encoder, ZetH264EncGdCallback callback, void *user);
uint32_t ZetH264EncoderSetGdCallbackLocked(ZetH264Encoder *encoder, ZetH264EncGdCallback callback, void *user);
uint32_t ZetH264EncoderSetGdTopLayerLevel(ZetH264Encoder *encoder, uint32_t value);
// Hands the value (level 0's maximum share, percent) to coded layer 0..5's rate control.
uint32_t ZetH264EncoderSetLayerRcParam(ZetH264Encoder *encoder, uint32_t layer, uint32_t value);
uint32_t ZetH264EncoderSetResetTl0PicIdxOnIdr(ZetH264Encoder *encoder, ZetBool value);
// Both return the cycle.
uint32_t ZetH264EncoderSetIntraRefreshCycle(ZetH264Encoder *encoder, uint32_t n);
uint32_t ZetH264EncoderSetIntraRefresh(ZetH264Encoder *encoder, ZetBool value);

// Getters.
uint32_t ZetH264EncoderGetMinBitrate(ZetH264Encoder *encoder);
uint32_t ZetH264EncoderGetMaxBitrate(ZetH264Encoder *encoder);
uint32_t ZetH264EncoderGetCodecVersionNumber(ZetH264Encoder *encoder);
uint32_t ZetH264EncoderGetTemporalLayeringMode(ZetH264Encoder *encoder);
ZetBool ZetH264EncoderGetGdFrameDropped(ZetH264Encoder *encoder);
uint32_t ZetH264EncoderGetIntraRefreshCycle(ZetH264Encoder *encoder);
ZetBool ZetH264EncoderIsIntraRefreshOn(ZetH264Encoder *encoder);
uint32_t ZetH264EncoderGetNumCodedLayers(ZetH264Encoder *encoder);
uint32_t ZetH264EncoderGetNumBands(ZetH264Encoder *encoder);
// Per coded layer i; 0 for an out-of-range i or a null encoder.
uint32_t ZetH264EncoderGetLayerDependencyId(ZetH264Encoder *encoder, uint32_t i);
uint32_t ZetH264EncoderGetLayerQualityId(ZetH264Encoder *encoder, uint32_t i);
uint32_t ZetH264EncoderGetLayerTemporalId(ZetH264Encoder *encoder, uint32_t i);
ZetBool ZetH264EncoderIsLayerIdr(ZetH264Encoder *encoder, uint32_t i);
uint32_t ZetH264EncoderGetLayerTl0PicIdx(ZetH264Encoder *encoder, uint32_t i);
uint16_t ZetH264EncoderGetLayerIdrPicId(ZetH264Encoder *encoder, uint32_t i);
uint32_t ZetH264EncoderGetLayerQp(ZetH264Encoder *encoder, uint32_t i);
uint32_t ZetH264EncoderGetLayerBitrate(ZetH264Encoder *encoder, uint32_t i); // next picture, kbps
// Per band i below the band count.
ZetBool ZetH264EncoderIsThreadBandDone(ZetH264Encoder *encoder, uint32_t i);
uint32_t ZetH264EncoderGetThreadLayer(ZetH264Encoder *encoder, uint32_t i);
ZetVideoMbAnalysisParams *ZetH264EncCfgGetToolCfg(ZetH264EncCfg *cfg);

// Header writers: append one NAL unit (escaped, with a start code when the
// configuration asks) to the buffer's free space.
ZetH264CodecStatus ZetH264EncoderWriteSeiNalUnit(ZetH264Encoder *encoder, uint32_t payloadType,
                                                 ZetDataBuffer *dataBuffer);
ZetH264CodecStatus ZetH264EncoderWritePrefixNalUnit(ZetH264Encoder *encoder, ZetDataBuffer *dataBuffer);
ZetH264CodecStatus ZetH264EncoderWriteSpsNalUnit(ZetH264Encoder *encoder, uint32_t layer, ZetDataBuffer *dataBuffer);
// One PPS per buffer of dataBuffers (at least six); count reports how many.
ZetH264CodecStatus ZetH264EncoderWritePpsNalUnits(ZetH264Encoder *encoder, uint32_t layer, ZetDataBuffer *dataBuffers,
                                                  uint32_t *count);

// Codes one I420 picture into every coded layer. pictureTypeRequests: one per
// spatial layer (0 none, 3 IDR), may be null; rcHints: one per coded layer,
// may be null; ageLow/ageHigh: the picture's age in nanoseconds (0 unknown).
// 0 when coded or dropped by graceful degradation; 2 not ready; 61 smaller
// than configured; a coding status otherwise (slices already handed over stay).
ZetH264CodecStatus ZetH264EncoderEncodeFromYuv420Image(ZetH264Encoder *encoder, const uint32_t *pictureTypeRequests,
                                                       const ZetYuv420Image *image,
                                                       ZetH264EncGetBufferCallback getOutputBuffer,
                                                       ZetH264EncSliceDoneCallback encodedBuffer, void *userData,
                                                       const void *reserved, const uint32_t *rcHints, uint32_t ageLow,
                                                       uint32_t ageHigh);
// The picture kind graceful degradation decides for a layer (3 IDR, 1 a new
// temporal-level-0 picture, else the request); may advance the pattern counter.
uint32_t ZetGdPictureKind(uint32_t request, uint32_t mode, uint32_t pictureCount, uint32_t period,
                          uint32_t dividedFrameRate, uint32_t *patternCounter);

// Internal: called with the encoder lock held.
// The header writers for the encode call's output callbacks, whose band
// threads run while the encoding thread holds the lock.
ZetH264CodecStatus ZetH264EncoderWriteSeiNalUnitLocked_(ZetH264Encoder *encoder, uint32_t payloadType,
                                                        ZetDataBuffer *dataBuffer);
ZetH264CodecStatus ZetH264EncoderWritePrefixNalUnitLocked_(ZetH264Encoder *encoder, ZetDataBuffer *dataBuffer);
// Splits the target bitrate over the coded layers (before every picture).
void ZetH264EncoderCalculateBitrate_(ZetH264Encoder *encoder);
// Logs the settings and clears the settings-changed flag.
void ZetH264EncoderOutputSettings_(ZetH264Encoder *encoder);
uint32_t ZetH264EncoderSetGdHighestSpatialLevel_(ZetH264Encoder *encoder, uint32_t layer, uint32_t level);
uint32_t ZetH264EncoderSetGdLowestSpatialLevel_(ZetH264Encoder *encoder, uint32_t layer, uint32_t level);
