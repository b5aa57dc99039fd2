// The plug-in bases and their reference counts.
#include "client/ZetCodecPlugIn.h"

#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"

namespace {

// True when this release took the count to 0.
template <class Instance> bool DropReference(Instance *instance) {
    ZetMutexGuard guard(&instance->lock);
    ZET_ASSERT(instance->refCount > 0);
    return --instance->refCount == 0;
}

} // namespace

ZetEncoderPlugIn *ZetEncoderPlugInConstruct(ZetEncoderPlugIn *instance, const ZetEncoderPlugInType *type,
                                            const ZetMedia *format, struct ZetClientSender *host) {
    if (ZetMediaConstructCopy(&instance->format, format) == nullptr)
        return nullptr;
    ZetMutexConstruct(&instance->lock);
    instance->refCount = 1;
    instance->type = type;
    instance->host = host;
    instance->sendEncodedFrameOverride = nullptr;
    instance->getSendBitRateOverride = nullptr;
    return instance;
}

void ZetEncoderPlugInDestruct(ZetEncoderPlugIn *instance) {
    ZetMutexDestruct(&instance->lock);
    ZetMediaDestruct(&instance->format);
}

ZetDecoderPlugIn *ZetDecoderPlugInConstruct(ZetDecoderPlugIn *instance, const ZetDecoderPlugInType *type,
                                            const ZetMedia *format, struct ZetClientReceiver *host) {
    if (ZetMediaConstructCopy(&instance->format, format) == nullptr)
        return nullptr;
    ZetMutexConstruct(&instance->lock);
    instance->refCount = 1;
    instance->type = type;
    instance->host = host;
    return instance;
}

void ZetDecoderPlugInDestruct(ZetDecoderPlugIn *instance) {
    ZetMutexDestruct(&instance->lock);
    ZetMediaDestruct(&instance->format);
}

void ZetCodecRelease(ZetEncoderPlugIn *instance) {
    if (DropReference(instance))
        instance->type->Destruct(instance);
}

void ZetCodecRelease(ZetDecoderPlugIn *instance) {
    if (DropReference(instance))
        instance->type->Destruct(instance);
}

uint32_t ZetEncoderPlugInSendEncodedFrame(ZetEncoderPlugIn *instance, ZetDataBuffer *payload,
                                          ZetEncodedFrameInfo *info, uintptr_t userValue, ZetBool minRateChanged) {
    if (instance->sendEncodedFrameOverride != nullptr)
        return instance->sendEncodedFrameOverride(instance, payload, info, userValue);
    return ZetClientSenderSendEncodedFrame(instance->host, payload, info, userValue, minRateChanged);
}

uint32_t ZetEncoderPlugInGetSendBitRate(ZetEncoderPlugIn *instance, uintptr_t userValue) {
    if (instance->getSendBitRateOverride != nullptr)
        return instance->getSendBitRateOverride(instance, userValue);
    return ZetClientSenderGetBitRate(instance->host);
}

ZetBool ZetEncoderPlugInSetPacketCacheSize(ZetEncoderPlugIn *instance, uint32_t slots) {
    return ZetClientSenderSetPacketCacheSize(instance->host, slots);
}

uint8_t ZetEncoderPlugInGetPayloadType(ZetEncoderPlugIn *instance) { return (uint8_t)instance->format.payloadType; }

void ZetDecoderPlugInProcessMedia(ZetDecoderPlugIn *instance, ZetMediaFrameBase *frame) {
    ZetClientReceiverProcessMedia(instance->host, frame);
}

void ZetDecoderPlugInCountFrame(ZetDecoderPlugIn *instance, ZetBool notShown) {
    ZetClientReceiverUpdateFrameRate(instance->host, notShown);
}

void ZetDecoderPlugInAddPacketCount(ZetDecoderPlugIn *instance, uint32_t index, uint32_t count) {
    ZetClientReceiverAddCounter(instance->host, index, count);
}

void *ZetDecoderPlugInGetReceiverState(ZetDecoderPlugIn *) { return nullptr; }

void ZetDecoderPlugInSendFir(ZetDecoderPlugIn *instance) { ZetClientReceiverSendFir(instance->host); }

void ZetDecoderPlugInClearFir(ZetDecoderPlugIn *instance) { ZetClientReceiverClearFir(instance->host); }

ZetBool ZetDecoderPlugInSendNack(ZetDecoderPlugIn *instance, uint16_t sequenceNumber) {
    return ZetClientReceiverSendNack(instance->host, sequenceNumber);
}

ZetBool ZetDecoderPlugInClearNack(ZetDecoderPlugIn *instance, uint16_t sequenceNumber) {
    return ZetClientReceiverClearNack(instance->host, sequenceNumber);
}

int64_t ZetDecoderPlugInGetPresentationTime(ZetDecoderPlugIn *instance, uint32_t rtpTimestamp) {
    return ZetClientReceiverRtpTimestampToTime(instance->host, rtpTimestamp);
}

int64_t ZetDecoderPlugInGetElapsedTime(ZetDecoderPlugIn *instance, uint32_t rtpTimestamp) {
    return ZetClientReceiverGetElapsedTime(instance->host, rtpTimestamp, instance->format.clockRate);
}

void ZetDecoderPlugInAddLostPackets(ZetDecoderPlugIn *instance, uint32_t count) {
    ZetClientReceiverAddLostPackets(instance->host, count);
}

void ZetDecoderPlugInAddConcealedPackets(ZetDecoderPlugIn *instance, uint32_t count) {
    ZetClientReceiverAddConcealedPackets(instance->host, count);
}
