// An encoder plug-in whose packets the test hands to the sender, keeping the
// sender's packet cache so NACKs are answered with RTX; the formats the call
// tests offer; one packetised payload sent as an encoder would.
#pragma once

#include <cstring>

#include "Os/ZetTime.h"
#include "client/ZetClientSender.h"
#include "client/ZetCodecPlugIn.h"

namespace ZetClientTest {

struct CachingEncoder {
    ZetEncoderPlugIn base;
    ZetAllocator *allocator;
};

inline const ZetEncoderPlugInType *CachingEncoderType() {
    static const ZetEncoderPlugInType type = [] {
        ZetEncoderPlugInType t;
        std::memset(&t, 0, sizeof t);
        t.Construct = [](const ZetSource *, const ZetMedia *format, ZetClientSender *host, uintptr_t,
                         ZetAllocator *allocator) -> ZetEncoderPlugIn * {
            auto *e = static_cast<CachingEncoder *>(ZetAllocatorAllocate(allocator, sizeof(CachingEncoder)));
            ZetEncoderPlugInConstruct(&e->base, CachingEncoderType(), format, host);
            e->allocator = allocator;
            return &e->base;
        };
        t.Destruct = [](ZetEncoderPlugIn *instance) {
            auto *e = reinterpret_cast<CachingEncoder *>(instance);
            ZetEncoderPlugInDestruct(&e->base);
            ZetAllocatorDeallocate(e->allocator, e, sizeof *e);
        };
        t.GetPacketCacheSize = [](ZetEncoderPlugIn *) -> uint32_t { return 256; };
        t.ProcessFir = [](ZetEncoderPlugIn *) {};
        t.Stop = [](ZetEncoderPlugIn *) {};
        t.SetPaused = [](ZetEncoderPlugIn *, uint32_t) {};
        t.IsScalable = [](const ZetMedia *) -> ZetBool { return ZET_TRUE; };
        return t;
    }();
    return &type;
}

// apt >= 0: the format an RTX format repeats.
inline ZetMedia MediaFormat(uint32_t payloadType, const char *name, uint32_t clockRate, ZetAllocator *allocator,
                       int32_t apt = -1) {
    ZetMedia m;
    ZetMediaConstruct(&m, payloadType, name, allocator);
    m.clockRate = clockRate;
    if (apt >= 0) {
        m.apt = (uint32_t)apt;
        m.aptPresent = ZET_TRUE;
    }
    return m;
}

// One packetised payload of `bytes` as the sender's encoder hands it over;
// false when the sender has no encoder.
inline bool SendPayload(ZetClientSender *sender, const std::string &bytes, bool protect, bool closeFec,
                        uint32_t increment, ZetAllocator *allocator) {
    ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender);
    if (encoder == nullptr)
        return false;
    ZetEncodedFrameInfo info{};
    info.timestampIncrement = increment;
    info.marker = 1;
    info.fecProtect = protect;
    info.fecGroupEnd = closeFec;
    info.captureTime = ZetTimeGetCurrentMonotonicTime();
    info.cache = 1;
    info.sendClass = 1;
    ZetDataBuffer payload;
    ZetDataBufferConstruct(&payload, nullptr, bytes.size(), allocator);
    std::memcpy(payload.data, bytes.data(), bytes.size());
    ZetEncoderPlugInSendEncodedFrame(encoder, &payload, &info, 0, ZET_FALSE);
    ZetClientSenderReleaseEncoderReference(sender, encoder);
    ZetDataBufferDestruct(&payload);
    return true;
}

} // namespace ZetClientTest
