// The plug-in bases and their reference counts.
#include "client/ZetCodecPlugIn.h"

#include <atomic>

#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"

namespace {

// Holds the receiver's lock for the whole assignment, so a caller never gets a name half changed
// by another thread that takes the same lock. A null result from the assignment becomes ZET_FALSE.
ZetBool CopyReceiverName(ZetClientReceiver *receiver, ZetString *name) {
    ZetMutexGuard guard(&receiver->lock);
    return ZetStringAssign(name, &receiver->name) != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Filled by position, so the order must match the fields of ZetCodecPlugInHost. Neighbours with
// the same signature, such as the FIR pair, the NACK pair or the lost and concealed counters,
// could be swapped without any compile error.
constexpr ZetCodecPlugInHost kClientHost = {
    ZetClientSenderSendEncodedFrame,     ZetClientSenderGetBitRate,
    ZetClientSenderSetPacketCacheSize,   ZetClientReceiverProcessMedia,
    ZetClientReceiverUpdateFrameRate,    ZetClientReceiverAddCounter,
    ZetClientReceiverSendFir,            ZetClientReceiverClearFir,
    ZetClientReceiverSendNack,           ZetClientReceiverClearNack,
    ZetClientReceiverRtpTimestampToTime, ZetClientReceiverGetElapsedTime,
    ZetClientReceiverAddLostPackets,     ZetClientReceiverAddConcealedPackets,
    CopyReceiverName,                    ZetClientSenderGetEncoderPlugIn,
    ZetClientReceiverGetDecoderPlugIn,
};

// One table serves every plug-in instance in the process. It is never null: it starts at the
// client's table, and the setter turns null back into that table, so callers use it unchecked.
std::atomic<const ZetCodecPlugInHost *> gHost{&kClientHost};

// The acquire load pairs with the release half of the exchange in ZetCodecPlugInSetHost, so what
// the installer wrote into its table beforehand is visible here. Each forwarded call loads again,
// so a swap takes effect from the next call.
const ZetCodecPlugInHost *Host() { return gHost.load(std::memory_order_acquire); }

// True when this release took the count to 0.
template <class Instance> bool DropReference(Instance *instance) {
    // The result is fixed under the lock, so exactly one caller sees zero: with a count of 2 and
    // two threads releasing, one gets 1 and the other 0. The guard unlocks on return, before the
    // caller runs Destruct, which may destroy this very lock.
    ZetMutexGuard guard(&instance->lock);
    ZET_ASSERT(instance->refCount > 0);
    return --instance->refCount == 0;
}

} // namespace

// Only the pointer is kept, so the table must outlive its time as host. Passing the returned
// pointer back restores the previous host.
const ZetCodecPlugInHost *ZetCodecPlugInSetHost(const ZetCodecPlugInHost *host) {
    return gHost.exchange(host != nullptr ? host : &kClientHost, std::memory_order_acq_rel);
}

ZetEncoderPlugIn *ZetEncoderPlugInConstruct(ZetEncoderPlugIn *instance, const ZetEncoderPlugInType *type,
                                            const ZetMedia *format, struct ZetClientSender *host) {
    // The only step that can fail comes first. On null the lock was never constructed, so
    // ZetEncoderPlugInDestruct must not be called on the instance.
    if (ZetMediaConstructCopy(&instance->format, format) == nullptr)
        return nullptr;
    ZetMutexConstruct(&instance->lock);
    instance->refCount = 1;
    instance->type = type;
    instance->host = host;
    // Both overrides are cleared here, so one must be installed after this call to take effect.
    instance->sendEncodedFrameOverride = nullptr;
    instance->getSendBitRateOverride = nullptr;
    return instance;
}

// Tears down the base only: it neither checks the count nor frees the instance's memory.
void ZetEncoderPlugInDestruct(ZetEncoderPlugIn *instance) {
    ZetMutexDestruct(&instance->lock);
    ZetMediaDestruct(&instance->format);
}

// Follows the encoder's order, with the same rule after a failed format copy.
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

void ZetCodecAddReference(ZetEncoderPlugIn *instance) {
    ZetMutexGuard guard(&instance->lock);
    ZET_ASSERT(instance->refCount > 0);
    ++instance->refCount;
}

// Destruct runs on whichever thread drops the last reference, so the caller must not touch the
// instance after giving up its own.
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
    // An override replaces the host entirely and is not told about minRateChanged.
    if (instance->sendEncodedFrameOverride != nullptr)
        return instance->sendEncodedFrameOverride(instance, payload, info, userValue);
    return Host()->sendEncodedFrame(instance->host, payload, info, userValue, minRateChanged);
}

// The user value reaches only an override; the host's rate depends on the sender alone.
uint32_t ZetEncoderPlugInGetSendBitRate(ZetEncoderPlugIn *instance, uintptr_t userValue) {
    if (instance->getSendBitRateOverride != nullptr)
        return instance->getSendBitRateOverride(instance, userValue);
    return Host()->getBitRate(instance->host);
}

ZetBool ZetEncoderPlugInSetPacketCacheSize(ZetEncoderPlugIn *instance, uint32_t slots) {
    return Host()->setPacketCacheSize(instance->host, slots);
}

uint8_t ZetEncoderPlugInGetPayloadType(ZetEncoderPlugIn *instance) { return (uint8_t)instance->format.payloadType; }

void ZetDecoderPlugInProcessMedia(ZetDecoderPlugIn *instance, ZetMediaFrameBase *frame) {
    Host()->processMedia(instance->host, frame);
}

void ZetDecoderPlugInCountFrame(ZetDecoderPlugIn *instance, ZetBool notShown) {
    Host()->updateFrameRate(instance->host, notShown);
}

void ZetDecoderPlugInAddPacketCount(ZetDecoderPlugIn *instance, uint32_t index, uint32_t count) {
    Host()->addCounter(instance->host, index, count);
}

void *ZetDecoderPlugInGetReceiverState(ZetDecoderPlugIn *) { return nullptr; }

void ZetDecoderPlugInSendFir(ZetDecoderPlugIn *instance) { Host()->sendFir(instance->host); }

void ZetDecoderPlugInClearFir(ZetDecoderPlugIn *instance) { Host()->clearFir(instance->host); }

ZetBool ZetDecoderPlugInSendNack(ZetDecoderPlugIn *instance, uint16_t sequenceNumber) {
    return Host()->sendNack(instance->host, sequenceNumber);
}

ZetBool ZetDecoderPlugInClearNack(ZetDecoderPlugIn *instance, uint16_t sequenceNumber) {
    return Host()->clearNack(instance->host, sequenceNumber);
}

int64_t ZetDecoderPlugInGetPresentationTime(ZetDecoderPlugIn *instance, uint32_t rtpTimestamp) {
    return Host()->rtpTimestampToTime(instance->host, rtpTimestamp);
}

// The clock rate comes from the instance's own format copy, not from the receiver.
int64_t ZetDecoderPlugInGetElapsedTime(ZetDecoderPlugIn *instance, uint32_t rtpTimestamp) {
    return Host()->getElapsedTime(instance->host, rtpTimestamp, instance->format.clockRate);
}

void ZetDecoderPlugInAddLostPackets(ZetDecoderPlugIn *instance, uint32_t count) {
    Host()->addLostPackets(instance->host, count);
}

void ZetDecoderPlugInAddConcealedPackets(ZetDecoderPlugIn *instance, uint32_t count) {
    Host()->addConcealedPackets(instance->host, count);
}

// With the client's table this ends in CopyReceiverName, so it waits while another thread holds
// the receiver's lock.
ZetBool ZetDecoderPlugInCopyReceiverName(ZetDecoderPlugIn *instance, ZetString *name) {
    return Host()->copyName(instance->host, name);
}

const ZetEncoderPlugInType *ZetEncoderPlugInFindEncoder(ZetEncoderPlugIn *instance, uint32_t payloadType,
                                                        ZetMedia *format, uintptr_t *userValue) {
    return Host()->getEncoderPlugIn(instance->host, payloadType, format, userValue);
}

const ZetDecoderPlugInType *ZetDecoderPlugInFindDecoder(ZetDecoderPlugIn *instance, uint32_t payloadType,
                                                        ZetMedia *format, uintptr_t *userValue) {
    return Host()->getDecoderPlugIn(instance->host, payloadType, format, userValue);
}
