// The application capturer: the local capture side of a call. It picks the
// camera's capture mode from its capabilities and the CPU budget, crops to
// 16:9, configures the camera's encoder whenever the media session makes one,
// follows the encoder's PACE recommendations, shapes encode resolution and
// frame rate by CPU load and uplink bandwidth, and feeds camera frames to the
// media session and the renderer's self-view. The microphone chain, the window
// and desktop shares and the teardown live beside it (ZetAppCapturerAudio.cpp,
// ZetAppCapturerShare.cpp).
// Threads: application calls, the camera's delivery thread, the encoder's
// threads (creation, per-frame reports, PACE). Lock order: the camera-change
// or microphone-change lock, sendLock, then lock; a PACE callback holds the
// encoder's locks before it takes lock, so no encoder call is made under lock.
// No lock is held while a camera starts or stops, nor around the format callback.
#pragma once

#include <atomic>
#include <mutex>

#include "Os/ZetMutex.h"
#include "Os/ZetSystemInfo.h"
#include "RateShaper/ZetRateTracker.h"
#include "appframework/ZetAppParticipant.h"
#include "appframework/ZetResourceMonitor.h"
#include "audio/ZetAudioAES.h"
#include "audio/ZetAudioMediaFrame.h"
#include "audio/ZetAudioTone.h"
#include "client/ZetCodecPlugIn.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetLocalSource.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetDesktopCapturer.h"
#include "devices/ZetVideoCapturer.h"
#include "devices/ZetWindowCapturer.h"
#include "h264/ZetH264EncCfg.h"
#include "video/ZetYuv420Image.h"

struct ZetAppRenderer;
struct ZetAppCapturer;
struct ZetAudioVad;
struct ZetAudioOldAgc;
struct ZetAudioNS;
struct ZetAudioAutoGain;
struct ZetAppCapturerShare;        // one window or desktop share
struct ZetAppCapturerAudioEncoder; // the "AudioEncoderThread" record

// Per source: camera video, self-view, microphone capture and share, window and desktop share.
enum ZetAppCapturerState : uint32_t {
    ZET_APP_CAPTURER_IDLE = 0,
    ZET_APP_CAPTURER_STARTING = 1,
    ZET_APP_CAPTURER_RUNNING = 2,
    ZET_APP_CAPTURER_STOPPING = 3,
};

// Bits of the limit-flags word, which the application reads to raise its CPU and bandwidth alarms.
enum ZetAppCapturerLimit : uint32_t {
    ZET_APP_CAPTURER_LIMIT_CPU_DOWNSAMPLED = 1u << 0,
    ZET_APP_CAPTURER_LIMIT_BW_DOWNSAMPLED = 1u << 1,
    ZET_APP_CAPTURER_LIMIT_CPU_HALVED = 1u << 2,
    ZET_APP_CAPTURER_LIMIT_BW_HALVED = 1u << 3,
    ZET_APP_CAPTURER_LIMIT_PACE_MIN_BW = 1u << 4,
};

// Events of the format callback.
enum ZetAppCapturerFormatEvent : uint32_t {
    ZET_APP_CAPTURER_CAPTURE_FORMAT = 0, // record: ZetAppCapturerCaptureFormat
    ZET_APP_CAPTURER_ENCODE_FORMAT = 1,  // record: ZetAppCapturerEncodeFormat
    ZET_APP_CAPTURER_WINDOW_CLOSED = 2,  // record: none
};

typedef struct ZetAppCapturerCaptureFormat {
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
    ZetMediaFormat format;
} ZetAppCapturerCaptureFormat;

typedef struct ZetAppCapturerEncodeFormat {
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
    uint32_t numeratorSquared; // of the effective downsampling ratio
    uint32_t denominatorSquared;
    uint32_t spatialLayers; // 0 without an encoder
} ZetAppCapturerEncodeFormat;

typedef struct ZetAppCapturerVideoStatistics {
    uint32_t sendBitRate;
    uint32_t captureFrameRate;
    uint32_t sampledFrameRate; // the three encoder values are 0 without an encoder
    uint32_t encodedFrameRate;
    uint32_t intraFrames;
} ZetAppCapturerVideoStatistics;

typedef struct ZetAppCapturerRatio {
    uint32_t numerator;
    uint32_t denominator;
} ZetAppCapturerRatio;

// Runs on the thread that made the change, with no capturer lock held.
typedef void (*ZetAppCapturerFormatCallback)(struct ZetAppCapturer *capturer, uint32_t event, const void *record,
                                             void *userData);
// After every encoder configuration, on the thread that created the encoder.
typedef void (*ZetAppCapturerEncoderCallback)(struct ZetAppCapturer *capturer, ZetEncoderPlugIn *encoder,
                                              ZetBool isShare, void *userData);
// Decodes one compressed camera frame; never set here, so "MJPG" modes are not accepted.
typedef ZetBool (*ZetAppCapturerJpegDecode)(const void *data, uint32_t size, ZetYuv420Image *image);

// The selected camera's record, kept as the camera's user data.
typedef struct ZetAppCapturerCamera {
    struct ZetAppCapturer *capturer;
    ZetLocalSource source; // media type 0, named after the camera
    uint8_t hasSource;
    ZetEncoderPlugIn *encoder; // of the source, or null; under the capturer's lock
    ZetVideoCapturerCapability capability;
    uint8_t capabilityValid;
    uint32_t captureWidth; // absolute values of the capability's
    uint32_t captureHeight;
    uint32_t capabilityFrameRate;
    ZetMediaFormat format;
    uint32_t cropWidth;
    uint32_t cropHeight;
    uint32_t captureFrameRate;
    uint32_t cpuMaxFrameRate;
    uint32_t encodeFrameRate;
    uint32_t currentEncodeFrameRate; // set when the encoder is configured
    uint8_t cpuHalved;
    uint8_t bandwidthHalved;
    uint32_t encodePeriod;  // frames captured per frame encoded
    uint32_t previewPeriod; // frames between self-view updates
    ZetRateTracker captureRate; // captured frames over 1 s
    ZetYuv420Image lastPicture;
    uint8_t freeze;
    uint32_t frameCount; // since the camera started
} ZetAppCapturerCamera;

typedef struct ZetAppCapturer {
    ZetMutex lock; // states, camera and microphone pointers, frame conversion
    ZetMutex sendLock;
    ZetMutex cameraChangeLock;
    ZetMutex microphoneChangeLock;
    ZetWindowCapturer windowCapturer;
    ZetDesktopCapturer desktopCapturer;
    struct ZetAppCapturerShare *windowShare;
    struct ZetAppCapturerShare *desktopShare;
    uint32_t aspectWidth;
    uint32_t aspectHeight;
    uint32_t maxEncodePixelRate;    // the application's
    uint32_t cpuMaxEncodePixelRate; // 0xFFFFFFFF without a monitor
    uint8_t cpuRateShaping;
    uint8_t downsamplingAllowed;
    uint8_t lowRateHd; // never changed
    uint32_t userMaxSendBitRate; // 0xFFFFFFFF: none
    uint8_t autoSendBitRate;
    uint32_t userMaxEncodeRate;
    uint32_t previewMaxRate;
    uint32_t minFrameRate;
    int64_t lastCpuDownsamplingCheck; // ns, monotonic
    int64_t lastCpuUsageSample;
    int64_t lastSendBandwidthSample;
    ZetAppCapturerRatio bandwidthRatio;
    ZetAppCapturerRatio cpuRatio;
    ZetAppCapturerRatio effectiveRatio;
    uint32_t baseBaseLayerBwLimit; // bps
    ZetSystemTimes cpuTimes;       // of the last CPU-usage check
    uint32_t highCpuCount;
    uint32_t averageSendBandwidth; // bps
    uint32_t encodeProcessors;
    ZetAppCapturerFormatCallback formatCallback;
    ZetAppCapturerEncoderCallback encoderCallback;
    void *userData;
    ZetAppCapturerJpegDecode jpegDecode;
    ZetVideoCapturer *camera;
    ZetAppCapturerCamera *cameraRecord; // the camera's user data, read here without the camera's lock
    uint32_t videoState;   // ZetAppCapturerState
    uint32_t previewState; // ZetAppCapturerState
    uint8_t cameraChanging;
    struct ZetAppRenderer *previewRenderer;
    // Microphone and shares.
    ZetAudioCapturer *microphone;
    uint32_t microphoneCaptureState; // ZetAppCapturerState
    uint32_t microphoneShareState;
    uint32_t windowShareState;
    uint32_t desktopShareState;
    uint8_t shareStarted; // set by the first share start, never cleared
    ZetAudioToneGenerator toneGenerator;
    struct ZetAudioVad *vad;
    struct ZetAudioOldAgc *gainControl;
    struct ZetAudioNS *noiseSuppressor;
    struct ZetAudioAutoGain *autoGain;
    int32_t microphoneLevel; // dB, smoothed
    uint8_t forceAudioEnergy;
    struct ZetAppCapturerAudioEncoder *audioEncoder;
    std::mutex audioSendLock; // audioEncoder while a frame is queued; the capture callback takes no other
    // The call.
    ZetResourceMonitor *monitor;
    ZetAppParticipantHandle *participant;
    ZetLocalParticipant *localParticipant; // null while detached
    ZetAudioAES *aes;                      // the participant's echo suppressor
    ZetH264OperatingMode operatingMode;
    uint8_t paceDisabled;
    uint32_t encodeThreshold;     // 0 low, 1 medium, 2 high
    uint32_t frameRatePreference; // 1 high, else default
    std::atomic<uint32_t> encoderReport[5]; // the encoder's last per-frame report, as it came
    uint32_t limitFlags;                     // ZetAppCapturerLimit bits
    ZetAllocator *framePool;                 // converted camera frames, or null
    ZetAllocator *allocator;
} ZetAppCapturer;

// ---- Life.

// monitor, operatingMode and participant may be null. Null, with nothing left, on failure.
ZetAppCapturer *ZetAppCapturerConstruct(ZetAppCapturer *capturer, uint32_t aspectWidth, uint32_t aspectHeight,
                                        uint32_t maxEncodePixelRate, const ZetH264OperatingMode *operatingMode,
                                        ZetBool paceDisabled, ZetResourceMonitor *monitor,
                                        ZetAppCapturerFormatCallback formatCallback,
                                        ZetAppParticipantHandle *participant, void *userData, ZetAllocator *allocator);
// Stops everything and frees what the capturer holds.
void ZetAppCapturerDestruct(ZetAppCapturer *capturer);
// ZET_FALSE when already bound.
ZetBool ZetAppCapturerAttachParticipant(ZetAppCapturer *capturer, ZetAppParticipantHandle *participant);
// ZET_FALSE when not bound.
ZetBool ZetAppCapturerDetachParticipant(ZetAppCapturer *capturer);

// ---- Camera and video.

// capabilities null: the camera's own. ZET_TRUE also when camera is already the current one.
ZetBool ZetAppCapturerSetCamera(ZetAppCapturer *capturer, ZetVideoCapturer *camera,
                                const ZetVector_ZetVideoCapturerCapability *capabilities, ZetBool strict);
ZetVideoCapturer *ZetAppCapturerGetCamera(ZetAppCapturer *capturer);
// ZET_TRUE when started, and when video was not idle.
ZetBool ZetAppCapturerStartVideo(ZetAppCapturer *capturer);
// No frame reaches the media session once this has returned.
void ZetAppCapturerStopVideo(ZetAppCapturer *capturer);
ZetBool ZetAppCapturerStartPreview(ZetAppCapturer *capturer, struct ZetAppRenderer *renderer);
void ZetAppCapturerStopPreview(ZetAppCapturer *capturer);

// ---- Video settings.

void ZetAppCapturerSetMaxVideoSendBitRate_(ZetAppCapturer *capturer, uint32_t bitRate);
void ZetAppCapturerSetAutoSendBitRate(ZetAppCapturer *capturer, ZetBool on);
void ZetAppCapturerSetMaxEncodeRate_(ZetAppCapturer *capturer, uint32_t frameRate);
void ZetAppCapturerSetMinFrameRate(ZetAppCapturer *capturer, uint32_t frameRate);
void ZetAppCapturerSetCpuRateShaping(ZetAppCapturer *capturer, ZetBool on);
void ZetAppCapturerSetDownsampling(ZetAppCapturer *capturer, ZetBool on);
// Values above 2 are ignored.
void ZetAppCapturerSetEncodeThreshold(ZetAppCapturer *capturer, uint32_t threshold);
void ZetAppCapturerSetFrameRatePreference(ZetAppCapturer *capturer, uint32_t value);
void ZetAppCapturerSetEncoderBaseBaseLayerBwLimit(ZetAppCapturer *capturer, uint32_t bitRate);
void ZetAppCapturerSetEncoderCallback(ZetAppCapturer *capturer, ZetAppCapturerEncoderCallback callback);
// Only while video runs.
void ZetAppCapturerSetFreezeImage(ZetAppCapturer *capturer, ZetBool on);
// Maps the crop size to the camera source's maximum send bit rate, capped by the user's maximum.
void ZetAppCapturerApplySendBitRate(ZetAppCapturer *capturer);

// ---- Video queries.

// ZET_FALSE unless video runs and no camera change is in progress.
ZetBool ZetAppCapturerGetVideoStatistics(ZetAppCapturer *capturer, ZetAppCapturerVideoStatistics *statistics);
// 0 for a null capturer; 1 or 2 as reported, 3 or 4 as 3, else 0.
uint32_t ZetAppCapturerGetTemporalLayeringMode(ZetAppCapturer *capturer);
uint32_t ZetAppCapturerGetSpatialLayerCount(ZetAppCapturer *capturer);
uint32_t ZetAppCapturerGetLimitFlags(ZetAppCapturer *capturer);

// Test seam: where the CPU-time samples come from; null restores /proc/stat.
typedef void (*ZetAppCapturerSystemTimesReader)(ZetSystemTimes *sample, void *context);
void ZetAppCapturerSetSystemTimesReader(ZetAppCapturerSystemTimesReader reader, void *context);

// ---- Microphone.

// ZET_TRUE on success or when unchanged; keepDevice leaves the old microphone running.
ZetBool ZetAppCapturerSetMicrophone(ZetAppCapturer *capturer, ZetAudioCapturer *microphone, ZetBool keepDevice);
ZetAudioCapturer *ZetAppCapturerGetMicrophone(ZetAppCapturer *capturer);
ZetBool ZetAppCapturerStartAudio(ZetAppCapturer *capturer);
// keepDevice: the microphone device itself is left running.
void ZetAppCapturerStopAudio(ZetAppCapturer *capturer, ZetBool keepDevice);
// Unmute: ZET_TRUE when the microphone's source was added again.
ZetBool ZetAppCapturerShareAudio_(ZetAppCapturer *capturer);
// Mute: ZET_TRUE when the microphone's source was removed; capture keeps running.
ZetBool ZetAppCapturerUnshareAudio_(ZetAppCapturer *capturer);
ZetBool ZetAppCapturerSetForceAudioEnergy(ZetAppCapturer *capturer, ZetBool on);
// The smoothed microphone level in dB.
int32_t ZetAppCapturerGetAudioEnergy(ZetAppCapturer *capturer);
ZetBool ZetAppCapturerQueueDtmfTone(ZetAppCapturer *capturer, char digit, uint32_t durationMs);
// The system volume 0..100; ZET_FALSE with 0 when it cannot be read.
ZetBool ZetAppGetMicrophoneMasterVolume(ZetAudioCapturer *microphone, uint32_t *volume);
// ZET_TRUE when the volume was changed.
ZetBool ZetAppSetMicrophoneMasterVolume(ZetAudioCapturer *microphone, uint32_t volume);
// Queues one processed frame for the audio encoder thread; ZET_TRUE when queued.
ZetBool ZetAppSendAudioFrame(ZetMediaFrame *frame, ZetAppCapturer *capturer);

// ---- Shares.

ZetBool ZetAppCapturerStartWindowShare(ZetAppCapturer *capturer, ZetScreenWindow window, const char *name);
void ZetAppCapturerStopWindowShare(ZetAppCapturer *capturer);
ZetBool ZetAppCapturerStartDesktopShare(ZetAppCapturer *capturer, uint32_t monitorIndex);
void ZetAppCapturerStopDesktopShare(ZetAppCapturer *capturer);
