// The H.264-SVC encoder plug-in: captured frames wait (at most two) for the
// instance's "H264 Encoder" thread, which skips frames that waited too long,
// keeps the encoder fitted to the frames' size and measured rate, and encodes
// them; the packetiser beside it hands the slices to the sender as RTP
// payloads. One table serves "H264-SVC" (scalable) and "H264" (plain AVC).
// Lock order: the encoder's lock, encoderLock, paceLock (PACE's own); configuration
// waits for the encoding in progress instead of holding encoderLock.
#pragma once

#include <atomic>

#include "Os/ZetMutex.h"
#include "Os/ZetQueue.h"
#include "Os/ZetThread.h"
#include "RateShaper/ZetRateTracker.h"
#include "client/ZetCodecPlugIn.h"
#include "h264/ZetH264Encoder.h"
#include "plugins/ZetH264SvcPacketiser.h"
#include "plugins/ZetPace.h"

enum ZetH264SvcEncoderMode : uint32_t {
    ZET_H264_SVC_ENCODER_SCALABLE = 0,
    ZET_H264_SVC_ENCODER_AVC = 2,
};

// Handed to the application after every encoded frame.
typedef struct ZetH264SvcEncoderFrameRecord {
    uint8_t layer0Qp; // of layer 0 when its temporal id was 0, else 0
    uint8_t layer1Qp;
    uint32_t layer0TemporalId;
    uint8_t gdDropped; // graceful degradation dropped the frame
    uint8_t gdDroppedAgain; // the same flag, in the record's second field
    uint32_t temporalLayeringMode;
    uint32_t numLayers;
} ZetH264SvcEncoderFrameRecord;

typedef void (*ZetH264SvcEncoderFrameCallback)(void *user, const ZetH264SvcEncoderFrameRecord *record);

typedef struct ZetH264SvcEncoderPlugIn {
    ZetEncoderPlugIn base; // first; its lock guards the reference count only
    ZetAllocator *allocator;
    uint32_t mode;      // ZetH264SvcEncoderMode
    uint32_t mediaType; // ZetMediaType of the source
    uint32_t sourceId;
    ZetH264Encoder encoder;
    ZetQueue inputQueue; // queued samples, capacity 2
    ZetThread thread;    // "H264 Encoder"
    ZetMutex encoderLock;
    ZetRateTracker inputRate, encodedRate, intraRate; // 1-second windows
    std::atomic<uint32_t> intraFramesEncoded;
    uint32_t intraRequest; // 3: the next frame is intra
    std::atomic<ZetBool> paused;
    uint32_t rtpClockRate;
    uint32_t rtpTimestampTotal;
    int64_t lastSampleTime;
    ZetBool lastSampleTimeSet;
    ZetTime lastRateUpdateTime; // 0: measure again from the configured rate
    int64_t averageAgeMs;
    int64_t ageLimitMs;
    uint32_t maxPayloadSize;
    ZetH264SvcEncoderFrameCallback perFrameCallback; // set before the first frame, or through the setter
    void *perFrameUserData;
    ZetPace pace; // its lock is paceLock
    ZetH264SvcPacketiser packetiser;
    uintptr_t userValue;
    ZetBool queueBuilt, threadBuilt, encoderBuilt, paceBuilt, packetiserBuilt;
} ZetH264SvcEncoderPlugIn;

const ZetEncoderPlugInType *ZetH264SvcEncoderPlugInGetType(void);

// Direct configuration (application framework). False, logged, when the encoder refuses.
ZetBool ZetH264SvcEncoderPlugInSetParams(ZetH264SvcEncoderPlugIn *instance, const ZetH264EncCfg *cfg,
                                         const ZetH264EncSLyrCfg *const *slyrCfgs);
ZetBool ZetH264SvcEncoderPlugInSetOperatingMode(ZetH264SvcEncoderPlugIn *instance, const ZetH264OperatingMode *mode);
ZetBool ZetH264SvcEncoderPlugInSetFrameDimensions(ZetH264SvcEncoderPlugIn *instance, uint32_t width, uint32_t height,
                                                  uint32_t sarWidth, uint32_t sarHeight);
ZetBool ZetH264SvcEncoderPlugInSetMaxThreads(ZetH264SvcEncoderPlugIn *instance, uint32_t count);
ZetBool ZetH264SvcEncoderPlugInSetCpuProfile(ZetH264SvcEncoderPlugIn *instance, uint32_t profile);
ZetBool ZetH264SvcEncoderPlugInSetPreprocessing(ZetH264SvcEncoderPlugIn *instance, ZetBool on);
// The nominal packetisation overhead per layer and temporal level, told to the rate control.
ZetBool ZetH264SvcEncoderPlugInUpdatePacketOverhead(ZetH264SvcEncoderPlugIn *instance);
uint32_t ZetH264SvcEncoderPlugInGetSampledFrameRate(ZetH264SvcEncoderPlugIn *instance);
uint32_t ZetH264SvcEncoderPlugInGetEncodedFrameRate(ZetH264SvcEncoderPlugIn *instance);
uint32_t ZetH264SvcEncoderPlugInGetIntraFramesEncoded(ZetH264SvcEncoderPlugIn *instance);
void ZetH264SvcEncoderPlugInSetPerFrameCallback(ZetH264SvcEncoderPlugIn *instance,
                                                ZetH264SvcEncoderFrameCallback callback, void *user);

// PACE, each under encoderLock then paceLock.
void ZetH264SvcEncoderPlugInEnablePace(ZetH264SvcEncoderPlugIn *instance);
void ZetH264SvcEncoderPlugInDisablePace(ZetH264SvcEncoderPlugIn *instance);
void ZetH264SvcEncoderPlugInSetMaxInputParams(ZetH264SvcEncoderPlugIn *instance, uint32_t width, uint32_t height,
                                              uint32_t fps);
void ZetH264SvcEncoderPlugInSetMinPixelRateThreshold(ZetH264SvcEncoderPlugIn *instance, uint32_t level);
void ZetH264SvcEncoderPlugInSetMaxNumberOfFrameRatePoints(ZetH264SvcEncoderPlugIn *instance, uint32_t n);
void ZetH264SvcEncoderPlugInSetSingleSpatialLayer(ZetH264SvcEncoderPlugIn *instance, ZetBool on);
void ZetH264SvcEncoderPlugInSetLowRateHdMode(ZetH264SvcEncoderPlugIn *instance, ZetBool on);
void ZetH264SvcEncoderPlugInSetPaceInfoCallback(ZetH264SvcEncoderPlugIn *instance, ZetPaceInfoCallback callback);
void ZetH264SvcEncoderPlugInSetPaceInfoUserData(ZetH264SvcEncoderPlugIn *instance, void *user);
