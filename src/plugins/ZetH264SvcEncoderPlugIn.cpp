// The H.264-SVC encoder plug-in: queue, "H264 Encoder" thread, encoding step,
// intra policy, configuration and PACE entry points.
//
// Locks: the band threads and the graceful-degradation handler take
// encoderLock while the encode call holds the encoder's lock, so encoderLock
// is never held while calling into the encoder. encodeLock, held by the
// encoder thread for a whole encoding and by every call that reconfigures the
// encoder, keeps configuration out of an encoding instead. Order: encodeLock,
// the encoder's lock, encoderLock, paceLock.
#include "plugins/ZetH264SvcEncoderPlugIn.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "Os/ZetLog.h"
#include "Os/ZetTime.h"
#include "h264/ZetH264Bitstream.h"
#include "video/ZetVideoEncoderRecords.h"
#include "video/ZetVideoFormat.h"
#include "video/ZetVideoFrame.h"

namespace {

constexpr uint32_t kIntra = 3;
constexpr uint32_t kQueueCapacity = 2;
constexpr uint32_t kMaxPayloadSize = 1200;
constexpr int64_t kAgeLimitMs = 40;
constexpr ZetTime kSecond = 1000000000LL;
constexpr uint32_t kSharing = 2; // ZetMediaType of an application-sharing source

ZetLogCategory H264SvcEncoderPlugInCategory() {
    return ZetLogRegisterCategory("ZetH264SvcEncoderPlugIn", "H.264-SVC encoder plug-in");
}
ZetLogCategory DropCategory() {
    return ZetLogRegisterCategory("ZetH264SvcEncoderPlugInFrameDrop", "Frames the H.264-SVC encoder plug-in drops");
}

// encodeLock lives beside the instance: the public record keeps the fields the
// application reads, this wrapper the rest.
struct Instance {
    ZetH264SvcEncoderPlugIn p; // first
    ZetMutex encodeLock;
    // An encoding's band threads hand packets to the sender, which asks for the
    // bit rate range on the first packet after a start; the encoding holds
    // encodeLock and the encoder's lock meanwhile, so the range it started with
    // answers them.
    std::atomic<bool> encoding{false};
    std::atomic<uint32_t> minBitRate{0}; // bit/s
    std::atomic<uint32_t> maxBitRate{0};
};

Instance *Of(ZetEncoderPlugIn *base) { return reinterpret_cast<Instance *>(base); }
Instance *Of(ZetH264SvcEncoderPlugIn *p) { return reinterpret_cast<Instance *>(p); }

struct Sample {
    ZetYuv420Image image;
    uint32_t sarWidth, sarHeight;
    int64_t wallTime;
    int64_t captureTime;
    ZetTime queued;
};

void FreeSample(ZetH264SvcEncoderPlugIn *p, Sample *s) {
    ZetYuv420ImageDestruct(&s->image);
    s->~Sample();
    ZetAllocatorDeallocate(p->allocator, s, sizeof *s);
}

void DrainQueue(ZetH264SvcEncoderPlugIn *p) {
    void *item = nullptr;
    for (;;) {
        const ZetQueueStatus status = ZetQueueTryPop(&p->inputQueue, &item);
        if (status != ZET_QUEUE_STATUS_OK && status != ZET_QUEUE_STATUS_STOPPED)
            return;
        FreeSample(p, static_cast<Sample *>(item));
    }
}

uint32_t QualityOf(uint32_t qp) { return ZetVideoQualityFromQp(qp); }

void GdHandler(const ZetGdSignal *signal, void *user) {
    ZetH264SvcEncoderPlugIn *p = static_cast<ZetH264SvcEncoderPlugIn *>(user);
    ZetMutexGuard guard(&p->encoderLock);
    ZetMutexGuard pace(&p->pace.lock);
    if (p->pace.infoCallback != nullptr)
        ZetPaceSetGdParams(&p->pace, signal);
}

ZetBool RegisterGd(ZetH264SvcEncoderPlugIn *p) {
    const uint32_t status = ZetH264EncoderSetGdCallback(&p->encoder, GdHandler, p);
    if (status != 0) {
        ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Error Registering GD callback function: %s (Err #%d)",
                      ZetH264GetErrorString(status), (int)status);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The encoder's layer configurations, copied out.
struct LayerCfgs {
    ZetH264EncSLyrCfg slyr[ZET_H264_ENC_MAX_SPATIAL_LAYERS];
    const ZetH264EncSLyrCfg *list[ZET_H264_ENC_MAX_SPATIAL_LAYERS + 1];
};

void ReadCfgs(ZetH264SvcEncoderPlugIn *p, ZetH264EncCfg *cfg, LayerCfgs *layers) {
    ZetH264EncoderGetEncCfg(&p->encoder, cfg);
    const uint32_t count = p->encoder.spatialLayers;
    ZetH264EncSLyrCfg *out[ZET_H264_ENC_MAX_SPATIAL_LAYERS + 1] = {};
    for (uint32_t i = 0; i < count && i < ZET_H264_ENC_MAX_SPATIAL_LAYERS; ++i) {
        ZetH264EncSLyrCfgConstructDefault(&layers->slyr[i]);
        out[i] = &layers->slyr[i];
    }
    ZetH264EncoderGetEncSLyrCfgs(&p->encoder, out);
    for (uint32_t i = 0; i <= ZET_H264_ENC_MAX_SPATIAL_LAYERS; ++i)
        layers->list[i] = out[i];
}

ZetBool Rebuild(ZetH264SvcEncoderPlugIn *p, ZetH264EncCfg *cfg, LayerCfgs *layers) {
    const ZetBool ok = ZetH264SvcEncoderPlugInSetParams(p, cfg, layers->list);
    if (ok) {
        ZetMutexGuard guard(&p->encoderLock);
        p->packetiser.tailAggregation = ZET_TRUE;
        ZetH264SvcPacketiserDiscard(&p->packetiser);
    }
    return ok;
}

// Step 1 of the encoding: fit the encoder to the sample. False drops it.
ZetBool FitSize(ZetH264SvcEncoderPlugIn *p, const Sample *s) {
    const uint32_t width = ZetYuv420ImageGetWidth(&s->image);
    const uint32_t height = ZetYuv420ImageGetHeight(&s->image);
    ZetH264EncCfg current;
    ZetH264EncCfgConstructDefault(&current);
    ZetH264EncoderGetEncCfg(&p->encoder, &current);
    const uint32_t oldWidth = current.width, oldHeight = current.height;
    const uint32_t oldSarW = current.sarWidth != 0 ? current.sarWidth : 1;
    const uint32_t oldSarH = current.sarHeight != 0 ? current.sarHeight : 1;
    ZetH264EncCfgDestruct(&current);
    const bool sizeChanged = width != oldWidth || height != oldHeight;
    const bool aspectChanged = s->sarWidth != oldSarW || s->sarHeight != oldSarH;
    if (!sizeChanged && !aspectChanged)
        return ZET_TRUE;
    if (!ZetH264SvcEncoderPlugInSetFrameDimensions(p, width, height, s->sarWidth, s->sarHeight)) {
        if (sizeChanged)
            ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Failed to automagically change resolution to %u x %u", width,
                          height);
        if (aspectChanged)
            ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Failed to automagically change pixel aspect ratio to %u:%u",
                          s->sarWidth, s->sarHeight);
        return ZET_FALSE;
    }
    ZetMutexGuard guard(&p->encoderLock);
    if (sizeChanged) {
        p->packetiser.minRateChanged = ZET_TRUE;
        ZetRateTrackerReset(&p->inputRate);
        p->lastRateUpdateTime = 0;
        ZET_LOG_INFO(H264SvcEncoderPlugInCategory(), "Automagically changed resolution from %u x %u to %u x %u",
                     oldWidth, oldHeight, width, height);
    }
    if (aspectChanged)
        ZET_LOG_INFO(H264SvcEncoderPlugInCategory(), "Automagically changed pixel aspect ratio from %u:%u to %u:%u",
                     oldSarW, oldSarH, s->sarWidth, s->sarHeight);
    return ZET_TRUE;
}

void TimestampStep(ZetH264SvcEncoderPlugIn *p, const Sample *s) {
    const int64_t T = s->captureTime;
    uint32_t increment = 1;
    const int64_t previous = p->lastSampleTimeSet ? p->lastSampleTime : 0;
    if (p->lastSampleTimeSet) {
        if (T > previous) {
            const uint64_t scaled = ((uint64_t)p->rtpClockRate * (uint64_t)(T - previous) + 500000000ULL) / 1000000000ULL;
            increment = scaled > 1 ? (uint32_t)scaled : 1;
        } else {
            ZET_LOG_WARNING(H264SvcEncoderPlugInCategory(),
                            "Current sample time %lld.%09ld sec relative <= previous sample time %lld.%09ld sec relative",
                            (long long)(T / kSecond), (long)(T % kSecond), (long long)(previous / kSecond),
                            (long)(previous % kSecond));
        }
    }
    p->rtpTimestampTotal += increment;
    p->packetiser.pendingIncrement += increment;
    ZET_LOG_DEBUG(H264SvcEncoderPlugInCategory(),
                  "Encoding sample: previous sample time %lld.%09ld sec relative, current sample time %lld.%09ld sec "
                  "relative, rtp timestamp delta %lu (%lu)",
                  (long long)(previous / kSecond), (long)(previous % kSecond), (long long)(T / kSecond),
                  (long)(T % kSecond), (unsigned long)increment, (unsigned long)p->rtpTimestampTotal);
    p->lastSampleTime = T;
    p->lastSampleTimeSet = ZET_TRUE;
}

// With encoderLock held: the frame rate to give the encoder, 0 for none.
uint32_t FrameRateStep(ZetH264SvcEncoderPlugIn *p, ZetTime now, uint32_t configuredRate) {
    uint32_t rate = 0;
    if (p->lastRateUpdateTime == 0) {
        rate = configuredRate;
        ZetMutexGuard pace(&p->pace.lock);
        ZetPaceEncodeParamsResetHisteresis(&p->pace, ZET_FALSE);
    } else if (now - p->lastRateUpdateTime >= kSecond) {
        rate = ZetRateTrackerGetRateAt(&p->inputRate, now);
    }
    if (rate == 0)
        return 0;
    ZetPaceSetMeasuredFrameRate(&p->pace, rate);
    p->lastRateUpdateTime = now;
    ZET_LOG_DEBUG(H264SvcEncoderPlugInCategory(), "Frame rate: %u fps", rate);
    return rate;
}

void EncodeSample(Instance *in, Sample *s, ZetTime age) {
    ZetH264SvcEncoderPlugIn *p = &in->p;
    ZetMutexGuard encoding(&in->encodeLock);
    if (!FitSize(p, s))
        return;
    uint32_t configuredRate = 0;
    {
        ZetMutexGuard guard(&p->encoder.lock);
        configuredRate = p->encoder.frameRate;
    }
    uint32_t requests[ZET_H264_ENC_MAX_SPATIAL_LAYERS];
    uint32_t newRate = 0;
    {
        ZetMutexGuard guard(&p->encoderLock);
        TimestampStep(p, s);
        const ZetTime now = ZetTimeGetCurrentMonotonicTime();
        ZetRateTrackerUpdate(&p->inputRate, 1, now);
        newRate = FrameRateStep(p, now, configuredRate);
        if (p->packetiser.intraNeeded) {
            p->intraRequest = kIntra;
            p->packetiser.intraNeeded = ZET_FALSE;
        }
        for (uint32_t &r : requests)
            r = p->intraRequest;
        p->intraRequest = 0;
        ZetH264SvcPacketiserBeginPicture(&p->packetiser, s->wallTime);
    }
    if (newRate != 0)
        ZetH264EncoderSetFrameRate(&p->encoder, newRate);
    {
        ZetMutexGuard guard(&p->encoder.lock);
        in->minBitRate = ZetH264EncoderGetMinBitrate(&p->encoder) * 1000;
        in->maxBitRate = ZetH264EncoderGetMaxBitrate(&p->encoder) * 1000;
    }
    const uint64_t ageNs = age > 0 ? (uint64_t)age : 0;
    in->encoding = true;
    const ZetH264CodecStatus status = ZetH264EncoderEncodeFromYuv420Image(
        &p->encoder, requests, &s->image, ZetH264SvcPacketiserGetOutputBuffer, ZetH264SvcPacketiserEncodedBuffer,
        &p->packetiser, nullptr, nullptr, (uint32_t)ageNs, (uint32_t)(ageNs >> 32));
    in->encoding = false;
    if (status != 0) {
        ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Error encoding: %s (Err #%d)", ZetH264GetErrorString(status),
                      (int)status);
        ZetMutexGuard guard(&p->encoderLock);
        ZetH264SvcPacketiserDiscard(&p->packetiser);
        p->intraRequest = kIntra;
        return;
    }
    // What the encoder says about the picture, read before encoderLock is taken.
    const ZetBool idr = ZetH264EncoderIsLayerIdr(&p->encoder, 0);
    const ZetBool dropped = ZetH264EncoderGetGdFrameDropped(&p->encoder);
    ZetH264SvcEncoderFrameRecord record{};
    record.layer0TemporalId = ZetH264EncoderGetLayerTemporalId(&p->encoder, 0);
    record.gdDropped = record.gdDroppedAgain = dropped ? 1 : 0;
    record.temporalLayeringMode = ZetH264EncoderGetTemporalLayeringMode(&p->encoder);
    record.numLayers = ZetH264EncoderGetNumCodedLayers(&p->encoder);
    uint32_t rates[ZET_H264_ENC_MAX_CODED_LAYERS] = {};
    const uint32_t layers = std::min<uint32_t>(record.numLayers, ZET_H264_ENC_MAX_CODED_LAYERS);
    for (uint32_t l = 0; l < layers; ++l)
        rates[l] = ZetH264EncoderGetLayerBitrate(&p->encoder, l) * 1000;
    {
        ZetMutexGuard guard(&p->encoderLock);
        const ZetTime now = ZetTimeGetCurrentMonotonicTime();
        if (idr) {
            ZetRateTrackerUpdate(&p->intraRate, 1, now);
            p->intraFramesEncoded.fetch_add(1, std::memory_order_relaxed);
        }
        record.layer0Qp = (uint8_t)std::atomic_ref<uint32_t>(p->packetiser.tl0Qp[0]).load(std::memory_order_relaxed);
        record.layer1Qp = (uint8_t)std::atomic_ref<uint32_t>(p->packetiser.tl0Qp[1]).load(std::memory_order_relaxed);
        if (dropped)
            ZET_LOG_INFO(DropCategory(), "source %u. frame dropped in the encoder due to GD (Graceful Degradation)",
                         p->sourceId);
        else
            ZetRateTrackerUpdate(&p->encodedRate, 1, now);
    }
    if (p->perFrameCallback != nullptr)
        p->perFrameCallback(p->perFrameUserData, &record);
    {
        ZetMutexGuard pace(&p->pace.lock);
        p->pace.frameEncoded = ZET_TRUE;
    }
    // The PACE callback may reconfigure: it runs holding encodeLock on this thread.
    ZetPaceUpdate(&p->pace, rates, layers);
}

int32_t EncoderThread(ZetThread *, void *argument) {
    Instance *in = static_cast<Instance *>(argument);
    ZetH264SvcEncoderPlugIn *p = &in->p;
    for (;;) {
        void *item = nullptr;
        const ZetQueueStatus status = ZetQueuePop(&p->inputQueue, &item);
        if (status == ZET_QUEUE_STATUS_STOPPED_AND_EMPTY)
            return 0;
        Sample *s = static_cast<Sample *>(item);
        if (status != ZET_QUEUE_STATUS_OK) {
            FreeSample(p, s);
            continue;
        }
        const ZetTime start = ZetTimeGetCurrentMonotonicTime();
        uint32_t computeMode = 0;
        {
            ZetMutexGuard guard(&p->encoder.lock);
            computeMode = p->encoder.cfg.computeModeEnabled;
        }
        const ZetTime age = start - s->queued;
        if (computeMode == 2) {
            EncodeSample(in, s, age);
        } else {
            p->averageAgeMs = (age / 1000000 + 9 * p->averageAgeMs) / 10;
            if (p->averageAgeMs > p->ageLimitMs) {
                ZET_LOG_DEBUG(H264SvcEncoderPlugInCategory(),
                              "Aged Based Encoding: curTime: %lldns; pushTime: %lldns; frameAge: %lldns.",
                              (long long)start, (long long)s->queued, (long long)age);
                ZET_LOG_INFO(DropCategory(), "source %u. Sample not encoded due to Age-based Encoding.", p->sourceId);
                ZET_LOG_DEBUG(H264SvcEncoderPlugInCategory(),
                              "source %u. Sample not encoded due to Age-based Encoding.", p->sourceId);
            } else {
                EncodeSample(in, s, age);
            }
        }
        ZET_LOG_DEBUG(H264SvcEncoderPlugInCategory(), "Encoded in %lld",
                      (long long)((ZetTimeGetCurrentMonotonicTime() - start) / 1000));
        FreeSample(p, s);
    }
}

// ---- Table ----

void Destruct(ZetEncoderPlugIn *base) {
    Instance *in = Of(base);
    ZetH264SvcEncoderPlugIn *p = &in->p;
    if (p->queueBuilt)
        ZetQueueStop(&p->inputQueue);
    if (p->threadBuilt)
        ZetThreadDestruct(&p->thread);
    if (p->queueBuilt) {
        DrainQueue(p);
        ZetQueueDestruct(&p->inputQueue);
    }
    if (p->packetiserBuilt)
        ZetH264SvcPacketiserDestruct(&p->packetiser);
    if (p->paceBuilt)
        ZetPaceDestruct(&p->pace);
    if (p->encoderBuilt)
        ZetH264EncoderDestruct(&p->encoder);
    ZetRateTrackerDestruct(&p->inputRate);
    ZetRateTrackerDestruct(&p->encodedRate);
    ZetRateTrackerDestruct(&p->intraRate);
    ZetMutexDestruct(&p->encoderLock);
    ZetMutexDestruct(&in->encodeLock);
    ZetEncoderPlugInDestruct(&p->base);
    ZetAllocator *allocator = p->allocator;
    in->~Instance();
    ZetAllocatorDeallocate(allocator, in, sizeof *in);
}

ZetBool IsAvcName(const ZetMedia *format) {
    return ZetStringLength(&format->name) == 4 && strncasecmp(ZetStringCStr(&format->name), "H264", 4) == 0 ? ZET_TRUE
                                                                                                   : ZET_FALSE;
}

ZetEncoderPlugIn *Construct(const ZetSource *source, const ZetMedia *format, ZetClientSender *host,
                            uintptr_t userValue, ZetAllocator *allocator) {
    void *memory = ZetAllocatorAllocate(allocator, sizeof(Instance));
    if (memory == nullptr) {
        ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Failed to allocate the H.264-SVC encoder plug-in");
        return nullptr;
    }
    Instance *in = new (memory) Instance{};
    ZetH264SvcEncoderPlugIn *p = &in->p;
    p->allocator = allocator;
    ZetMutexConstruct(&p->encoderLock);
    ZetMutexConstruct(&in->encodeLock);
    ZetRateTrackerConstruct(&p->inputRate, kSecond, allocator);
    ZetRateTrackerConstruct(&p->encodedRate, kSecond, allocator);
    ZetRateTrackerConstruct(&p->intraRate, kSecond, allocator);
    if (ZetEncoderPlugInConstruct(&p->base, ZetH264SvcEncoderPlugInGetType(), format, host) == nullptr) {
        ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Failed to copy the H.264-SVC encoder's format");
        ZetRateTrackerDestruct(&p->inputRate);
        ZetRateTrackerDestruct(&p->encodedRate);
        ZetRateTrackerDestruct(&p->intraRate);
        ZetMutexDestruct(&p->encoderLock);
        ZetMutexDestruct(&in->encodeLock);
        in->~Instance();
        ZetAllocatorDeallocate(allocator, in, sizeof *in);
        return nullptr;
    }
    auto fail = [&](const char *what) -> ZetEncoderPlugIn * {
        ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Failed to construct the H.264-SVC encoder plug-in: %s", what);
        Destruct(&p->base);
        return nullptr;
    };
    p->mode = IsAvcName(format) ? ZET_H264_SVC_ENCODER_AVC : ZET_H264_SVC_ENCODER_SCALABLE;
    p->mediaType = (uint32_t)source->type;
    p->sourceId = source->id;
    p->userValue = userValue;
    p->maxPayloadSize = kMaxPayloadSize;
    p->rtpClockRate = format->clockRate != 0 ? format->clockRate : 90000;
    p->ageLimitMs = kAgeLimitMs;
    p->intraRequest = kIntra;
    if (ZetQueueConstruct(&p->inputQueue, kQueueCapacity, allocator) == nullptr)
        return fail("queue");
    p->queueBuilt = ZET_TRUE;

    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    ZetH264EncCfgSetWindowSharing(&cfg, p->mediaType == kSharing ? ZET_TRUE : ZET_FALSE);
    ZetH264EncCfgSetInputSize(&cfg, 32, 32);
    const bool scalable = p->mode == ZET_H264_SVC_ENCODER_SCALABLE;
    ZetH264EncSLyrCfg slyr[2];
    const ZetH264EncSLyrCfg *list[3] = {&slyr[0], scalable ? &slyr[1] : nullptr, nullptr};
    for (ZetH264EncSLyrCfg &s : slyr) {
        ZetH264EncSLyrCfgConstruct(&s, 1);
        if (!scalable)
            s.temporalLayeringMode = 1;
    }
    const bool built = ZetH264EncoderConstruct(&p->encoder, &cfg, list, allocator) != nullptr;
    for (ZetH264EncSLyrCfg &s : slyr)
        ZetH264EncSLyrCfgDestruct(&s);
    ZetH264EncCfgDestruct(&cfg);
    if (!built)
        return fail("encoder");
    p->encoderBuilt = ZET_TRUE;
    if (scalable) {
        const ZetH264OperatingMode medium{ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM};
        ZetH264EncoderSetOperatingMode(&p->encoder, &medium);
    }
    const ZetH264SvcPacketiserSource packetSource = ZetH264SvcPacketiserSourceForEncoder(&p->encoder);
    if (ZetH264SvcPacketiserConstruct(&p->packetiser, &p->base, userValue, &p->encoderLock, &packetSource,
                                      scalable ? ZET_TRUE : ZET_FALSE,
                                      p->mediaType == kSharing ? ZET_TRUE : ZET_FALSE, p->sourceId,
                                      allocator) == nullptr)
        return fail("packetiser");
    p->packetiserBuilt = ZET_TRUE;
    ZetH264EncoderSetEncodedBufferCallback(&p->encoder, ZetH264SvcPacketiserGetOverhead);
    ZetPaceConstruct(&p->pace);
    p->paceBuilt = ZET_TRUE;
    if (!RegisterGd(p))
        return fail("graceful-degradation handler");
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&p->thread, "H264 Encoder", priority, 0, EncoderThread, in) == nullptr)
        return fail("thread");
    p->threadBuilt = ZET_TRUE;
    if (!ZetThreadStart(&p->thread))
        return fail("thread start");
    return &p->base;
}

ZetBool SendFrame(ZetEncoderPlugIn *base, ZetMediaFrame *frame) {
    ZetH264SvcEncoderPlugIn *p = &Of(base)->p;
    if (frame == nullptr || frame->head.mediaKind != ZET_MEDIA_KIND_VIDEO)
        return ZET_FALSE;
    if (p->mediaType == kSharing && p->paused.load(std::memory_order_acquire)) {
        DrainQueue(p);
        return ZET_TRUE;
    }
    const ZetVideoFrame *video = reinterpret_cast<const ZetVideoFrame *>(frame);
    void *memory = ZetAllocatorAllocate(p->allocator, sizeof(Sample));
    if (memory == nullptr) {
        ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "source %u: no memory for a sample", p->sourceId);
        return ZET_FALSE;
    }
    Sample *s = new (memory) Sample{};
    ZetMediaFormat i420;
    ZetMediaFormatConstructFromString(&i420, "*420");
    const bool converted =
        video->head.format.value == i420.value
            ? ZetYuv420ImageConstructCopy(&s->image, static_cast<const ZetYuv420Image *>(ZetVideoFrameGetPayload(video))) !=
                  nullptr
            : ZetYuv420ImageConstructFromVideoFrame(&s->image, video, p->allocator) != nullptr;
    if (!converted) {
        ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "source %u: the frame could not be converted to I420",
                      p->sourceId);
        s->~Sample();
        ZetAllocatorDeallocate(p->allocator, s, sizeof *s);
        return ZET_FALSE;
    }
    s->sarWidth = video->aspectNumerator != 0 ? video->aspectNumerator : 1;
    s->sarHeight = video->aspectDenominator != 0 ? video->aspectDenominator : 1;
    s->wallTime = video->wallClockTime;
    s->captureTime = video->captureTime;
    s->queued = ZetTimeGetCurrentMonotonicTime();
    if (!ZetQueuePush(&p->inputQueue, s)) {
        FreeSample(p, s);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool AppendTag(ZetVector_ZetUint32 *formats, const char *tag) {
    ZetMediaFormat f;
    ZetMediaFormatConstructFromString(&f, tag);
    const ZetUint32 value = f.value;
    return ZetVector_ZetUint32PushBack(formats, &value) ? ZET_TRUE : ZET_FALSE;
}

ZetBool GetInputFormats(ZetEncoderPlugIn *, uint32_t, ZetVector_ZetUint32 *formats) {
    return AppendTag(formats, "*420");
}

ZetBool GetSupportedInputFormats(ZetEncoderPlugIn *, uint32_t, ZetVector_ZetUint32 *formats) {
    if (!AppendTag(formats, "*420"))
        return ZET_FALSE;
    ZetVector_ZetMediaFormat known;
    ZetVector_ZetMediaFormatConstructDefault(&known, nullptr);
    ZetBool ok = ZetVideoGetSupportedFourCcs(&known);
    for (ZetSizeT i = 0; ok && i < ZetVector_ZetMediaFormatSize(&known); ++i) {
        const ZetUint32 value = ZetVector_ZetMediaFormatAt(&known, i)->value;
        ok = ZetVector_ZetUint32PushBack(formats, &value) ? ZET_TRUE : ZET_FALSE;
    }
    ZetVector_ZetMediaFormatDestruct(&known);
    return ok;
}

void NoSize(ZetEncoderPlugIn *, const uint32_t *) {}
void NoRate(ZetEncoderPlugIn *, uint32_t) {}
void Nothing(ZetEncoderPlugIn *) {}
void NoReport(ZetEncoderPlugIn *, uint32_t, const ZetRtcpReportBlock *) {}

void SetBitRate(ZetEncoderPlugIn *base, uint32_t bitsPerSecond) {
    ZetH264SvcEncoderPlugIn *p = &Of(base)->p;
    const uint32_t kbps = bitsPerSecond / 1000;
    ZetH264EncoderSetTargetBitrate(&p->encoder, kbps);
    ZetPaceEncoderParamsUpdateTargetBitrate(&p->pace, kbps * 1000);
}

uint32_t GetFrameRate(ZetEncoderPlugIn *base) {
    return ZetH264SvcEncoderPlugInGetSampledFrameRate(&Of(base)->p);
}

uint32_t GetMinBitRate(ZetEncoderPlugIn *base) {
    Instance *in = Of(base);
    if (in->encoding.load())
        return in->minBitRate.load();
    ZetMutexGuard encoding(&in->encodeLock);
    ZetMutexGuard guard(&in->p.encoder.lock);
    return ZetH264EncoderGetMinBitrate(&in->p.encoder) * 1000;
}

uint32_t GetMaxBitRate(ZetEncoderPlugIn *base) {
    Instance *in = Of(base);
    if (in->encoding.load())
        return in->maxBitRate.load();
    ZetMutexGuard encoding(&in->encodeLock);
    ZetMutexGuard guard(&in->p.encoder.lock);
    return ZetH264EncoderGetMaxBitrate(&in->p.encoder) * 1000;
}

void GetBitRateRange(ZetEncoderPlugIn *, uint32_t *minimum, uint32_t *maximum) {
    *minimum = 50000;
    *maximum = 100000000;
}

uint32_t GetPacketCacheSize(ZetEncoderPlugIn *base) {
    return Of(base)->p.mode == ZET_H264_SVC_ENCODER_SCALABLE ? 1024 : 0;
}

ZetBool IsNackNecessary(ZetEncoderPlugIn *base, uint16_t) {
    ZetH264SvcEncoderPlugIn *p = &Of(base)->p;
    ZetMutexGuard guard(&p->encoderLock);
    return p->intraRequest != kIntra ? ZET_TRUE : ZET_FALSE;
}

void ProcessFir(ZetEncoderPlugIn *base) {
    ZetH264SvcEncoderPlugIn *p = &Of(base)->p;
    ZetMutexGuard guard(&p->encoderLock);
    const uint32_t intraPerSecond = ZetRateTrackerGetRate(&p->intraRate);
    if (p->intraRequest != kIntra && intraPerSecond != 0) {
        ZET_LOG_WARNING(H264SvcEncoderPlugInCategory(), "Ignoring FIR: current I frame rate %lu is >= max rate %d",
                        (unsigned long)intraPerSecond, 1);
        return;
    }
    p->intraRequest = kIntra;
}

void ResetStream(ZetEncoderPlugIn *base) {
    ZetH264SvcEncoderPlugIn *p = &Of(base)->p;
    ZetMutexGuard guard(&p->encoderLock);
    p->intraRequest = kIntra;
    p->paused.store(ZET_FALSE, std::memory_order_release);
    p->lastRateUpdateTime = 0;
}

void Stop(ZetEncoderPlugIn *base) {
    ZetH264SvcEncoderPlugIn *p = &Of(base)->p;
    ZetQueueStop(&p->inputQueue);
    ZetThreadJoin(&p->thread);
}

void SetPaused(ZetEncoderPlugIn *base, uint32_t paused) {
    Of(base)->p.paused.store(paused != 0 ? ZET_TRUE : ZET_FALSE, std::memory_order_release);
}

uint32_t GetCodecClass(ZetEncoderPlugIn *) { return 3; }

void ForgetRateUpdate(ZetEncoderPlugIn *base) {
    ZetH264SvcEncoderPlugIn *p = &Of(base)->p;
    ZetMutexGuard guard(&p->encoderLock);
    p->lastRateUpdateTime = 0;
}

ZetBool IsScalable(const ZetMedia *format) {
    return ZetStringEqualCStr(&format->name, "H264") ? ZET_FALSE : ZET_TRUE;
}

void SetServerLimits(ZetEncoderPlugIn *base, const uint32_t minResolution[2], const uint32_t maxResolution[2],
                     uint32_t minFrameRate, uint32_t maxFrameRate, uint32_t minPixelRate, uint32_t maxPixelRate,
                     uint32_t minBitRate, uint32_t maxBitRate) {
    ZetH264SvcEncoderPlugIn *p = &Of(base)->p;
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceSetServerParams(&p->pace, ZetPaceResolution{minResolution[0], minResolution[1]},
                           ZetPaceResolution{maxResolution[0], maxResolution[1]}, minFrameRate, maxFrameRate,
                           minPixelRate, maxPixelRate, minBitRate, maxBitRate);
}

uint32_t GetQuality(ZetEncoderPlugIn *base) {
    ZetH264SvcEncoderPlugIn *p = &Of(base)->p;
    return QualityOf(std::atomic_ref<uint32_t>(p->packetiser.tl0Qp[0]).load(std::memory_order_relaxed));
}

const ZetEncoderPlugInType kH264SvcEncoderPlugInType = {
    Construct,          Destruct,          SendFrame,       GetInputFormats,  GetSupportedInputFormats,
    NoSize,             NoRate,            SetBitRate,      GetFrameRate,     GetMinBitRate,
    GetMaxBitRate,      GetBitRateRange,   GetPacketCacheSize, IsNackNecessary, ProcessFir,
    NoReport,           ResetStream,       Stop,            SetPaused,        GetCodecClass,
    Nothing,            ForgetRateUpdate,  ForgetRateUpdate, IsScalable,      SetServerLimits,
    GetQuality,
};

} // namespace

const ZetEncoderPlugInType *ZetH264SvcEncoderPlugInGetType(void) { return &kH264SvcEncoderPlugInType; }

ZetBool ZetH264SvcEncoderPlugInUpdatePacketOverhead(ZetH264SvcEncoderPlugIn *p) {
    const uint32_t layers = ZetH264EncoderGetNumCodedLayers(&p->encoder);
    for (uint32_t layer = 0; layer < layers; ++layer) {
        const uint32_t bits = p->mode == ZET_H264_SVC_ENCODER_AVC ? 8 * 48 : layer == 0 ? 8 * 65 : 8 * 59;
        for (uint32_t level = 0; level < 4; ++level) {
            const uint32_t status = ZetH264EncoderSetPacketOverhead(&p->encoder, layer, level, bits);
            if (status != 0) {
                ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Error setting nominal packet overhead for sqlyr %u, tlyr %u to %u: %s (Err #%d)",
                              layer, level, bits, ZetH264GetErrorString(status), (int)status);
                return ZET_FALSE;
            }
        }
    }
    return ZET_TRUE;
}

ZetBool ZetH264SvcEncoderPlugInSetParams(ZetH264SvcEncoderPlugIn *p, const ZetH264EncCfg *cfg,
                                         const ZetH264EncSLyrCfg *const *slyrCfgs) {
    ZetMutexGuard encoding(&Of(p)->encodeLock);
    ZetBool rebuilt = ZET_FALSE;
    const ZetH264CodecStatus status = ZetH264EncoderSetEncCfgs(&p->encoder, cfg, slyrCfgs, &rebuilt);
    if (status != 0) {
        ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Error setting encoder configuration: %s (Err #%d)",
                      ZetH264GetErrorString(status), (int)status);
        return ZET_FALSE;
    }
    if (!ZetH264SvcEncoderPlugInUpdatePacketOverhead(p) || !RegisterGd(p))
        return ZET_FALSE;
    uint32_t frameRate = 0, layers = 0;
    {
        ZetMutexGuard encoderGuard(&p->encoder.lock);
        frameRate = p->encoder.frameRate;
        layers = p->encoder.spatialLayers;
    }
    ZetPaceSetEncoderParams(&p->pace, cfg->width, cfg->height, frameRate, layers, &cfg->operatingMode, rebuilt);
    return ZET_TRUE;
}

ZetBool ZetH264SvcEncoderPlugInSetOperatingMode(ZetH264SvcEncoderPlugIn *p, const ZetH264OperatingMode *mode) {
    ZetMutexGuard encoding(&Of(p)->encodeLock);
    if (!ZetH264EncoderSetOperatingMode(&p->encoder, mode) || !RegisterGd(p))
        return ZET_FALSE;
    uint32_t width = 0, height = 0, frameRate = 0, layers = 0;
    {
        ZetMutexGuard encoderGuard(&p->encoder.lock);
        width = p->encoder.cfg.width;
        height = p->encoder.cfg.height;
        frameRate = p->encoder.frameRate;
        layers = p->encoder.spatialLayers;
    }
    ZetPaceSetEncoderParams(&p->pace, width, height, frameRate, layers, mode, ZET_FALSE);
    return ZET_TRUE;
}

ZetBool ZetH264SvcEncoderPlugInSetFrameDimensions(ZetH264SvcEncoderPlugIn *p, uint32_t width, uint32_t height,
                                                  uint32_t sarWidth, uint32_t sarHeight) {
    ZetMutexGuard encoding(&Of(p)->encodeLock);
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    LayerCfgs layers{};
    ReadCfgs(p, &cfg, &layers);
    const uint32_t status = ZetH264EncCfgSetInputSize(&cfg, width, height);
    ZetBool ok = ZET_FALSE;
    if (status != 0) {
        ZET_LOG_ERROR(H264SvcEncoderPlugInCategory(), "Error setting encoder resolution: %s (Err #%d)",
                      ZetH264GetErrorString(status), (int)status);
    } else {
        cfg.sarWidth = (uint16_t)sarWidth;
        cfg.sarHeight = (uint16_t)sarHeight;
        DrainQueue(p);
        ok = Rebuild(p, &cfg, &layers);
    }
    for (uint32_t i = 0; i < ZET_H264_ENC_MAX_SPATIAL_LAYERS && layers.list[i] != nullptr; ++i)
        ZetH264EncSLyrCfgDestruct(&layers.slyr[i]);
    ZetH264EncCfgDestruct(&cfg);
    return ok;
}

ZetBool ZetH264SvcEncoderPlugInSetMaxThreads(ZetH264SvcEncoderPlugIn *p, uint32_t count) {
    ZetMutexGuard encoding(&Of(p)->encodeLock);
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    LayerCfgs layers{};
    ReadCfgs(p, &cfg, &layers);
    ZetH264EncCfgSetMaxThreads(&cfg, count < 1 ? 1 : count > 32 ? 32 : count);
    Rebuild(p, &cfg, &layers);
    for (uint32_t i = 0; i < ZET_H264_ENC_MAX_SPATIAL_LAYERS && layers.list[i] != nullptr; ++i)
        ZetH264EncSLyrCfgDestruct(&layers.slyr[i]);
    ZetH264EncCfgDestruct(&cfg);
    return ZET_TRUE;
}

ZetBool ZetH264SvcEncoderPlugInSetCpuProfile(ZetH264SvcEncoderPlugIn *p, uint32_t profile) {
    if (profile == 4)
        return ZET_TRUE;
    ZetMutexGuard encoding(&Of(p)->encodeLock);
    const uint32_t status =
        ZetH264EncoderSetCpuProfile(&p->encoder, p->mode, profile > 4 ? 1 : profile, p->allocator);
    return status == 0 && ZetH264SvcEncoderPlugInUpdatePacketOverhead(p) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetH264SvcEncoderPlugInSetPreprocessing(ZetH264SvcEncoderPlugIn *p, ZetBool on) {
    ZetMutexGuard encoding(&Of(p)->encodeLock);
    return ZetH264EncoderSetPreprocessing(&p->encoder, on) == 0 ? ZET_TRUE : ZET_FALSE;
}

uint32_t ZetH264SvcEncoderPlugInGetSampledFrameRate(ZetH264SvcEncoderPlugIn *p) {
    if (ZetRateTrackerGetRate(&p->inputRate) == 0)
        return 0;
    ZetMutexGuard guard(&p->encoder.lock);
    return p->encoder.frameRate;
}

uint32_t ZetH264SvcEncoderPlugInGetEncodedFrameRate(ZetH264SvcEncoderPlugIn *p) {
    return ZetRateTrackerGetRate(&p->encodedRate);
}

uint32_t ZetH264SvcEncoderPlugInGetIntraFramesEncoded(ZetH264SvcEncoderPlugIn *p) {
    return p->intraFramesEncoded.load(std::memory_order_relaxed);
}

void ZetH264SvcEncoderPlugInSetPerFrameCallback(ZetH264SvcEncoderPlugIn *p, ZetH264SvcEncoderFrameCallback callback,
                                                void *user) {
    ZetMutexGuard encoding(&Of(p)->encodeLock);
    p->perFrameCallback = callback;
    p->perFrameUserData = user;
}

void ZetH264SvcEncoderPlugInEnablePace(ZetH264SvcEncoderPlugIn *p) {
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceEnable(&p->pace);
}

void ZetH264SvcEncoderPlugInDisablePace(ZetH264SvcEncoderPlugIn *p) {
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceDisable(&p->pace);
}

void ZetH264SvcEncoderPlugInSetMaxInputParams(ZetH264SvcEncoderPlugIn *p, uint32_t width, uint32_t height,
                                              uint32_t fps) {
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceSetMaxInputParams(&p->pace, width, height, fps);
}

void ZetH264SvcEncoderPlugInSetMinPixelRateThreshold(ZetH264SvcEncoderPlugIn *p, uint32_t level) {
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceSetMinPixelRateThreshold(&p->pace, level);
}

void ZetH264SvcEncoderPlugInSetMaxNumberOfFrameRatePoints(ZetH264SvcEncoderPlugIn *p, uint32_t n) {
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceSetMaxNumberOfFrameRatePoints(&p->pace, n);
}

void ZetH264SvcEncoderPlugInSetSingleSpatialLayer(ZetH264SvcEncoderPlugIn *p, ZetBool on) {
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceSetSingleSpatialLayer(&p->pace, on);
}

void ZetH264SvcEncoderPlugInSetLowRateHdMode(ZetH264SvcEncoderPlugIn *p, ZetBool on) {
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceSetLowRateHdMode(&p->pace, on);
}

void ZetH264SvcEncoderPlugInSetPaceInfoCallback(ZetH264SvcEncoderPlugIn *p, ZetPaceInfoCallback callback) {
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceSetInfoCallback(&p->pace, callback);
}

void ZetH264SvcEncoderPlugInSetPaceInfoUserData(ZetH264SvcEncoderPlugIn *p, void *user) {
    ZetMutexGuard guard(&p->encoderLock);
    ZetPaceSetInfoUserData(&p->pace, user);
}
