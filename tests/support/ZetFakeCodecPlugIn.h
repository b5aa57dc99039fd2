// Fake encoder and decoder plug-ins for the media session's tests. The user
// value registered with a table is the address of a ZetFakeCodecLog, which
// every instance built from it records its life and calls in. The encoder
// table wants an "rtx" format for every format not named exactly "H264"; the
// table without Stop stands for a codec that leaves it empty. The decoder
// records every packet it is handed and answers the log's NACK window.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "client/ZetCodecPlugIn.h"

struct ZetFakeCodecLog {
    std::atomic<int> constructed{0};
    std::atomic<int> destructed{0};
    std::atomic<int> stopped{0};
    std::mutex mutex;
    std::vector<uint32_t> paused; // SetPaused arguments, in order
    std::function<void()> onStop; // runs inside Stop
    struct Packet {
        uint32_t ssrc;
        uint16_t sequenceNumber;
        uint8_t payloadType;
        std::vector<uint8_t> bytes; // the "#PKT" entry
    };
    std::vector<Packet> packets;   // handed to decoders, under mutex
    std::atomic<uint32_t> nackWindow{0};
    // Runs inside ReceivePacket, after the packet is recorded (a decoder's host calls).
    std::function<void(ZetDecoderPlugIn *, const ZetRtpHeader *)> onPacket;
};

struct ZetFakeEncoder {
    ZetEncoderPlugIn base; // first
    ZetFakeCodecLog *log;
    ZetAllocator *allocator;
};

struct ZetFakeDecoder {
    ZetDecoderPlugIn base; // first
    ZetFakeCodecLog *log;
    ZetAllocator *allocator;
};

namespace ZetFakeCodec {

inline ZetFakeEncoder *Of(ZetEncoderPlugIn *instance) { return reinterpret_cast<ZetFakeEncoder *>(instance); }
inline ZetFakeDecoder *Of(ZetDecoderPlugIn *instance) { return reinterpret_cast<ZetFakeDecoder *>(instance); }

template <bool kWithStop> const ZetEncoderPlugInType *EncoderType();

template <bool kWithStop>
ZetEncoderPlugIn *ConstructEncoder(const ZetSource *, const ZetMedia *format, ZetClientSender *host,
                                   uintptr_t userValue, ZetAllocator *allocator) {
    auto *e = static_cast<ZetFakeEncoder *>(ZetAllocatorAllocate(allocator, sizeof(ZetFakeEncoder)));
    if (e == nullptr)
        return nullptr;
    if (ZetEncoderPlugInConstruct(&e->base, EncoderType<kWithStop>(), format, host) == nullptr) {
        ZetAllocatorDeallocate(allocator, e, sizeof *e);
        return nullptr;
    }
    e->log = reinterpret_cast<ZetFakeCodecLog *>(userValue);
    e->allocator = allocator;
    ++e->log->constructed;
    return &e->base;
}

inline void DestructEncoder(ZetEncoderPlugIn *instance) {
    ZetFakeEncoder *e = Of(instance);
    ++e->log->destructed;
    ZetEncoderPlugInDestruct(&e->base);
    ZetAllocatorDeallocate(e->allocator, e, sizeof *e);
}

inline void StopEncoder(ZetEncoderPlugIn *instance) {
    ZetFakeCodecLog *log = Of(instance)->log;
    ++log->stopped;
    if (log->onStop)
        log->onStop();
}

inline void SetPaused(ZetEncoderPlugIn *instance, uint32_t paused) {
    ZetFakeCodecLog *log = Of(instance)->log;
    std::lock_guard<std::mutex> lock(log->mutex);
    log->paused.push_back(paused);
}

inline ZetBool WantsRtx(const ZetMedia *format) {
    return ZetStringEqualCStr(&format->name, "H264") ? ZET_FALSE : ZET_TRUE;
}

template <bool kWithStop> const ZetEncoderPlugInType *EncoderType() {
    static const ZetEncoderPlugInType type = [] {
        ZetEncoderPlugInType t;
        std::memset(&t, 0, sizeof t);
        t.Construct = ConstructEncoder<kWithStop>;
        t.Destruct = DestructEncoder;
        t.Stop = kWithStop ? StopEncoder : nullptr;
        t.SetPaused = SetPaused;
        t.IsScalable = WantsRtx;
        return t;
    }();
    return &type;
}

inline ZetDecoderPlugIn *ConstructDecoder(const ZetSource *, const ZetMedia *format, ZetClientReceiver *host,
                                          uintptr_t userValue, ZetAllocator *allocator);

inline void DestructDecoder(ZetDecoderPlugIn *instance) {
    ZetFakeDecoder *d = Of(instance);
    ++d->log->destructed;
    ZetDecoderPlugInDestruct(&d->base);
    ZetAllocatorDeallocate(d->allocator, d, sizeof *d);
}

inline ZetBool DecoderReceivePacket(ZetDecoderPlugIn *instance, const ZetRtpHeader *header,
                                    ZetMediaPayload *payload) {
    ZetFakeCodecLog *log = Of(instance)->log;
    const ZetMediaPayloadEntry *entry = ZetMediaPayloadGetEntry(payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        ZetFakeCodecLog::Packet packet{header->ssrc, header->sequenceNumber, header->payloadType, {}};
        if (entry != nullptr && entry->buffer.length > 0)
            packet.bytes.assign(entry->buffer.data, entry->buffer.data + entry->buffer.length);
        log->packets.push_back(std::move(packet));
    }
    if (log->onPacket)
        log->onPacket(instance, header);
    return ZET_TRUE;
}

inline uint32_t DecoderNackWindow(ZetDecoderPlugIn *instance) { return Of(instance)->log->nackWindow.load(); }

inline const ZetDecoderPlugInType *DecoderType() {
    static const ZetDecoderPlugInType type = {ConstructDecoder, DestructDecoder, DecoderReceivePacket, nullptr,
                                              nullptr,          nullptr,         DecoderNackWindow};
    return &type;
}

inline ZetDecoderPlugIn *ConstructDecoder(const ZetSource *, const ZetMedia *format, ZetClientReceiver *host,
                                          uintptr_t userValue, ZetAllocator *allocator) {
    auto *d = static_cast<ZetFakeDecoder *>(ZetAllocatorAllocate(allocator, sizeof(ZetFakeDecoder)));
    if (d == nullptr)
        return nullptr;
    if (ZetDecoderPlugInConstruct(&d->base, DecoderType(), format, host) == nullptr) {
        ZetAllocatorDeallocate(allocator, d, sizeof *d);
        return nullptr;
    }
    d->log = reinterpret_cast<ZetFakeCodecLog *>(userValue);
    d->allocator = allocator;
    ++d->log->constructed;
    return &d->base;
}

} // namespace ZetFakeCodec

// The encoder table (with Stop, or with that slot null) and the decoder table.
inline const ZetEncoderPlugInType *ZetFakeEncoderType(bool withStop = true) {
    return withStop ? ZetFakeCodec::EncoderType<true>() : ZetFakeCodec::EncoderType<false>();
}
inline const ZetDecoderPlugInType *ZetFakeDecoderType() { return ZetFakeCodec::DecoderType(); }
inline uintptr_t ZetFakeCodecUserValue(ZetFakeCodecLog *log) { return reinterpret_cast<uintptr_t>(log); }
