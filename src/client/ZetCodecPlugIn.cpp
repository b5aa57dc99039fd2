// The plug-in bases and their reference counts.
#include "client/ZetCodecPlugIn.h"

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
