// The capturer's record, its life and its binding to a call. Construction
// builds everything both sides use; the audio side adds its steps through
// ZetAppCapturerInternal.h.
#include "appframework/ZetAppCapturer.h"

#include <algorithm>
#include <new>

#include "Os/ZetLog.h"
#include "Os/ZetPoolAllocator.h"
#include "appframework/ZetAppCapturerInternal.h"
#include "appframework/ZetAppFramework.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr uint32_t kPixelRate720p30 = 27648000;
constexpr uint32_t kMaxEncodeProcessors = 5;
constexpr int32_t kAesResetCapturer = 6;

#define CAPTURER_CATEGORY gZetAppFrameworkLogCategory

void InstallCallbacks(ZetAppCapturer *c, ZetLocalParticipant *lp) {
    ZetMutexGuard guard(&lp->lock);
    lp->capturerContext = c;
}

void RemoveCallbacks(ZetLocalParticipant *lp) {
    ZetMutexGuard guard(&lp->lock);
    lp->capturerContext = nullptr;
}

void Bind(ZetAppCapturer *c, ZetAppParticipantHandle *participant) {
    c->participant = participant;
    c->localParticipant = ZetAppParticipantGetLocalParticipant(participant);
    c->aes = ZetAppParticipantGetAes(participant);
    ZetAudioAESReset(c->aes, kAesResetCapturer);
}

} // namespace

ZetAppCapturer *ZetAppCapturerConstruct(ZetAppCapturer *c, uint32_t aspectWidth, uint32_t aspectHeight,
                                        uint32_t maxEncodePixelRate, const ZetH264OperatingMode *operatingMode,
                                        ZetBool paceDisabled, ZetResourceMonitor *monitor,
                                        ZetAppCapturerFormatCallback formatCallback,
                                        ZetAppParticipantHandle *participant, void *userData, ZetAllocator *allocator) {
    if (c == nullptr || allocator == nullptr)
        return nullptr;
    new (c) ZetAppCapturer{};
    c->allocator = allocator;
    if (ZetAudioToneGeneratorConstruct(&c->toneGenerator, allocator) == nullptr)
        return nullptr;
    if (participant != nullptr)
        Bind(c, participant);
    ZetMutexConstruct(&c->lock);
    ZetMutexConstruct(&c->sendLock);
    ZetMutexConstruct(&c->cameraChangeLock);
    ZetMutexConstruct(&c->microphoneChangeLock);
    const bool windowBuilt = ZetWindowCapturerConstruct(&c->windowCapturer, allocator, nullptr) != nullptr;
    if (!windowBuilt || ZetDesktopCapturerConstruct(&c->desktopCapturer, allocator, nullptr) == nullptr) {
        ZET_LOG_ERROR(CAPTURER_CATEGORY, "The share capturers could not be constructed");
        if (windowBuilt)
            ZetWindowCapturerDestruct(&c->windowCapturer);
        ZetMutexDestruct(&c->microphoneChangeLock);
        ZetMutexDestruct(&c->cameraChangeLock);
        ZetMutexDestruct(&c->sendLock);
        ZetMutexDestruct(&c->lock);
        ZetAudioToneGeneratorDestruct(&c->toneGenerator);
        return nullptr;
    }
    if (c->localParticipant != nullptr)
        InstallCallbacks(c, c->localParticipant);

    c->aspectWidth = aspectWidth;
    c->aspectHeight = aspectHeight;
    c->maxEncodePixelRate = maxEncodePixelRate;
    c->monitor = monitor;
    c->cpuMaxEncodePixelRate =
        monitor != nullptr
            ? ZetResourceMonitorGetEncodeCpuShare(monitor) * (ZetResourceMonitorGetMaxEncodePixelRate(monitor) / 100)
            : kNoLimit;
    c->cpuRateShaping = 1;
    c->downsamplingAllowed = 1;
    c->userMaxSendBitRate = kNoLimit;
    c->autoSendBitRate = 1;
    c->userMaxEncodeRate = 300;
    c->previewMaxRate = 30;
    c->bandwidthRatio = c->cpuRatio = c->effectiveRatio = ZetAppCapturerRatio{1, 1};
    c->baseBaseLayerBwLimit = 93000;
    ZetSystemTimesConstruct(&c->cpuTimes);
    c->averageSendBandwidth = 250000;
    c->formatCallback = formatCallback;
    c->userData = userData;
    c->microphoneLevel = -100;
    c->operatingMode = ZetH264OperatingMode{ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM};
    if (operatingMode != nullptr) {
        c->operatingMode = *operatingMode;
        c->paceDisabled = paceDisabled ? 1 : 0;
    }
    c->encodeProcessors = monitor != nullptr ? std::min(monitor->processors, kMaxEncodeProcessors) : 1;
    const uint32_t cpuMax = c->cpuMaxEncodePixelRate;
    ZET_LOG_INFO(CAPTURER_CATEGORY, "CPU based maximum video encoding is limited to %u.%02u 720p@30 (%u pix/sec)",
                 cpuMax / kPixelRate720p30, (uint32_t)((uint64_t)(cpuMax % kPixelRate720p30) * 100 / kPixelRate720p30),
                 cpuMax);
    return c;
}

void ZetAppCapturerDestruct(ZetAppCapturer *c) {
    if (c == nullptr)
        return;
    ZetAppCapturerAudioTeardown_(c);
    if (c->localParticipant != nullptr)
        RemoveCallbacks(c->localParticipant);
    if (c->framePool != nullptr) {
        ZetPoolAllocatorDestruct(c->framePool);
        ZetAllocatorDeallocate(c->allocator, c->framePool, sizeof *c->framePool);
        c->framePool = nullptr;
    }
    ZetSystemTimesDestruct(&c->cpuTimes);
    ZetDesktopCapturerDestruct(&c->desktopCapturer);
    ZetWindowCapturerDestruct(&c->windowCapturer);
    ZetMutexDestruct(&c->microphoneChangeLock);
    ZetMutexDestruct(&c->cameraChangeLock);
    ZetMutexDestruct(&c->sendLock);
    ZetMutexDestruct(&c->lock);
    ZetAudioToneGeneratorDestruct(&c->toneGenerator);
}
