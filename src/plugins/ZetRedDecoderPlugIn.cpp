// The RED decoder plug-in: a received RFC 2198 payload into its blocks, each
// block newer than the last packet handed to the inner decoder of its payload
// type as an RTP packet of its own. The inner decoders deliver to the
// receiver; called on the receiver's packet path, one packet at a time.
#include <new>

#include "Rtp/ZetRedRtp.h"
#include "plugins/ZetRedPlugIn.h"

namespace {

// Unpacks a packet that carries several audio blocks and passes on just those the receiver has not
// had yet, so a lost packet can be replaced from a later one. Construction builds one inner
// decoder per binding, each with the same host, so decoded audio goes straight to the receiver and
// does not return here. For each packet the order is fixed: judge the sequence number, parse the
// blocks, compare each with the last timestamp, dispatch the new ones, and only then record this
// packet as the last. That recorded sequence number and timestamp are the state shared between
// calls.
constexpr uint16_t kLateGap = 32768;

#define DEC_ERROR(...) ZET_LOG_ERROR(gZetRedDecoderPlugInLogCategory, __VA_ARGS__)
#define DEC_WARNING(...) ZET_LOG_WARNING(gZetRedDecoderPlugInLogCategory, __VA_ARGS__)
#define DEC_INFO(...) ZET_LOG_INFO(gZetRedDecoderPlugInLogCategory, __VA_ARGS__)

// The last sequence number and timestamp are those of the outer RED packet, not of a single block,
// and hold nothing useful until started is set.
struct RedDecoder {
    ZetDecoderPlugIn base; // first
    ZetAllocator *allocator;
    uint32_t clockRate;
    ZetString name;             // the receiver's, at the head of log lines
    ZetVector_ZetVoidPtr inner; // ZetDecoderPlugIn *, one reference each, in binding order
    ZetRedRtpPacket packet;     // the blocks of the payload at hand
    bool started;
    uint16_t lastSequence;
    uint32_t lastTimestamp;
    uintptr_t userValue;
};

RedDecoder *RedDecoderPlugInDecoder(ZetDecoderPlugIn *instance) { return reinterpret_cast<RedDecoder *>(instance); }
ZetDecoderPlugIn *RedDecoderPlugInInner(const RedDecoder *d, size_t i) {
    return static_cast<ZetDecoderPlugIn *>(d->inner.begin[i]);
}
const char *Name(const RedDecoder *d) { return ZetStringCStr(&d->name); }

// Needed ahead of the table for two uses: constructing the base, and recognising a binding that
// leads back to RED.
const ZetDecoderPlugInType *DecoderType();

// Also cleans up after a failed construction, so it relies on the name, the vector and the packet
// having been constructed before anything there can fail.
void DecoderDestruct(ZetDecoderPlugIn *instance) {
    RedDecoder *d = RedDecoderPlugInDecoder(instance);
    for (size_t i = 0; i < ZetVector_ZetVoidPtrSize(&d->inner); ++i)
        ZetCodecRelease(RedDecoderPlugInInner(d, i));
    ZetVector_ZetVoidPtrDestruct(&d->inner);
    ZetRedRtpPacketDestruct(&d->packet);
    ZetStringDestruct(&d->name);
    ZetDecoderPlugInDestruct(&d->base);
    ZetAllocatorDeallocate(d->allocator, d, sizeof *d);
}

ZetBool AddDecoder(RedDecoder *d, const ZetSource *source, uint32_t payloadType) {
    ZetMedia format;
    ZetMediaConstruct(&format, payloadType, "", d->allocator);
    // The user value found with the registration is dropped: the inner decoder is given the
    // address of this RED decoder instead.
    uintptr_t ignored = 0;
    const ZetDecoderPlugInType *type = ZetDecoderPlugInFindDecoder(&d->base, payloadType, &format, &ignored);
    ZetBool added = ZET_FALSE;
    if (type == nullptr) {
        DEC_ERROR("No decoder plug-in registered for binding %d", (int)payloadType);
    } else if (type == DecoderType()) {
        // A binding that names RED again would build RED inside RED without end.
        DEC_ERROR("RED binding %d names RED itself", (int)payloadType);
    } else if (format.clockRate != d->clockRate) {
        DEC_ERROR("RED Sample Rate of %u does not match %u %s decoder", d->clockRate, format.clockRate,
                  ZetStringCStr(&format.name));
    } else {
        ZetDecoderPlugIn *inner =
            type->Construct(source, &format, d->base.host, reinterpret_cast<uintptr_t>(d), d->allocator);
        if (inner == nullptr) {
            DEC_ERROR("Decoder construct failure for binding %d", (int)payloadType);
        } else {
            ZetVoidPtr pointer = inner;
            // On success the vector holds the reference that Construct returned; on failure it is
            // released here, since nothing else would do so.
            added = ZetVector_ZetVoidPtrPushBack(&d->inner, &pointer);
            if (!added)
                ZetCodecRelease(inner);
        }
    }
    ZetMediaDestruct(&format);
    return added;
}

ZetDecoderPlugIn *RedDecoderPlugInDecoderConstruct(const ZetSource *source, const ZetMedia *format,
                                                   ZetClientReceiver *host, uintptr_t userValue,
                                                   ZetAllocator *allocator) {
    auto *d = static_cast<RedDecoder *>(ZetAllocatorAllocate(allocator, sizeof(RedDecoder)));
    if (d == nullptr) {
        DEC_ERROR("Failed to allocate the RED decoder");
        return nullptr;
    }
    if (ZetDecoderPlugInConstruct(&d->base, DecoderType(), format, host) == nullptr) {
        DEC_ERROR("Failed to copy the RED decoder's format");
        ZetAllocatorDeallocate(allocator, d, sizeof *d);
        return nullptr;
    }
    d->allocator = allocator;
    d->clockRate = format->clockRate;
    d->started = false;
    d->lastSequence = 0;
    d->lastTimestamp = 0;
    d->userValue = userValue;
    // These three come before the first check that can lead to DecoderDestruct, which destroys
    // them all.
    ZetStringConstructCStr(&d->name, "", allocator);
    ZetVector_ZetVoidPtrConstructDefault(&d->inner, allocator);
    ZetRedRtpPacketConstruct(&d->packet, allocator);
    bool ok = ZetDecoderPlugInCopyReceiverName(&d->base, &d->name) == ZET_TRUE;
    if (ok && (!format->bindingsPresent || format->bindings.begin == format->bindings.end)) {
        DEC_ERROR("No bindings for %s", Name(d));
        ok = false;
    }
    // Stops at the first binding that fails; the decoders already built are then released together
    // with the whole object.
    for (const ZetInt *b = format->bindings.begin; ok && b != format->bindings.end; ++b)
        ok = AddDecoder(d, source, (uint32_t)*b) == ZET_TRUE;
    if (!ok) {
        DecoderDestruct(&d->base);
        return nullptr;
    }
    return &d->base;
}

// One block to the first inner decoder of its payload type (so one decoder
// sees every block of that type, in order); false when none takes it.
bool DecodeBlock(RedDecoder *d, const ZetRtpHeader *header, ZetRedRtpBlock *block) {
    ZetDecoderPlugIn *inner = nullptr;
    // The first match wins: with two bindings of the same payload type, the second inner decoder
    // gets no blocks.
    for (size_t i = 0; inner == nullptr && i < ZetVector_ZetVoidPtrSize(&d->inner); ++i)
        if (RedDecoderPlugInInner(d, i)->format.payloadType == block->payloadType)
            inner = RedDecoderPlugInInner(d, i);
    if (inner == nullptr)
        return false;
    ZetMediaPayload payload;
    if (ZetMediaPayloadConstruct(&payload, d->allocator) == nullptr) {
        DEC_INFO("%s Unable to construct media payload for received packet", Name(d));
        return false;
    }
    ZetMediaPayloadEntry entry;
    // The block is stored under the packet tag because that is the entry an inner decoder such as
    // PCMU looks up.
    if (ZetMediaPayloadEntryConstructBuffer(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, &block->data) == nullptr) {
        DEC_INFO("%s Unable to construct media description for received packet", Name(d));
        ZetMediaPayloadDestruct(&payload);
        return false;
    }
    const bool added = ZetMediaPayloadAddEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry) == ZET_TRUE;
    ZetMediaPayloadEntryDestruct(&entry);
    if (!added) {
        DEC_INFO("%s Unable to insert media description for received packet", Name(d));
        ZetMediaPayloadDestruct(&payload);
        return false;
    }
    // The inner decoder's answer is not passed on; true from here means that a decoder was given
    // the block, not that audio came out.
    inner->type->ReceivePacket(inner, header, &payload);
    ZetMediaPayloadDestruct(&payload);
    return true;
}

// Example with two blocks 160 apart: packet 10 at timestamp 1600 holds blocks for 1440 and 1600.
// If packet 9 was lost, the last timestamp is 1280 and both are decoded, as sequence numbers 9 and
// 10. If packet 9 arrived, it is 1440 and only the block for 1600 passes.
void ProcessBlocks(RedDecoder *d, const ZetRtpHeader *header) {
    // The caller's header is const, while sequence number, payload type and timestamp differ per
    // block.
    ZetRtpHeader copy;
    if (ZetRtpHeaderConstructCopy(&copy, header) == nullptr) {
        DEC_INFO("%s Unable to construct media payload for received packet", Name(d));
        return;
    }
    const size_t n = ZetVector_ZetRedRtpBlockSize(&d->packet.blocks);
    for (size_t i = 0; i < n; ++i) {
        ZetRedRtpBlock *block = &d->packet.blocks.begin[i];
        const uint32_t blockTimestamp = header->timestamp - block->timestampOffset;
        // Serial order, so the first blocks after a timestamp wrap still count as new.
        if ((int32_t)(blockTimestamp - d->lastTimestamp) <= 0)
            continue;
        if (block->timestampOffset != 0) {
            DEC_INFO("%s Redundant Frame found with timestamp:%u", Name(d), blockTimestamp);
            // A new block with an offset stands in for a packet that never came, so one loss is
            // counted for each.
            ZetDecoderPlugInAddLostPackets(&d->base, 1);
        }
        // The last block takes the packet's own number and each earlier one counts back by one,
        // wrapping in 16 bits: for packet 0 with two blocks, the first becomes 65535.
        copy.sequenceNumber = (uint16_t)(header->sequenceNumber + i - n + 1);
        copy.payloadType = block->payloadType;
        copy.timestamp = blockTimestamp;
        if (!DecodeBlock(d, &copy, block))
            DEC_INFO("%s Failed to decode a frame with timestamp:%u sequence: %u", Name(d), blockTimestamp,
                     (unsigned)copy.sequenceNumber);
    }
    ZetRtpHeaderDestruct(&copy);
}

ZetBool RedDecoderPlugInDecoderReceivePacket(ZetDecoderPlugIn *instance, const ZetRtpHeader *header,
                                             ZetMediaPayload *payload) {
    RedDecoder *d = RedDecoderPlugInDecoder(instance);
    if (!d->started) {
        d->started = true;
        // One tick before the first packet, so its newest block, at offset 0, counts as new, while
        // its redundant blocks lie in the past and are skipped.
        d->lastTimestamp = header->timestamp - 1;
    } else if ((uint16_t)(header->sequenceNumber - d->lastSequence) >= kLateGap) {
        DEC_WARNING("%s Dropping an out of order packet", Name(d));
        return ZET_FALSE;
    }
    const ZetMediaPayloadEntry *entry = ZetMediaPayloadGetEntry(payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    ZetRedRtpPacketClear(&d->packet);
    const bool parsed = entry != nullptr && ZetRedRtpDecodeFromBuf(&d->packet, &entry->buffer);
    if (parsed)
        ProcessBlocks(d, header);
    // Must follow ProcessBlocks, which compares the blocks with the timestamp of the packet
    // before.
    d->lastSequence = header->sequenceNumber;
    d->lastTimestamp = header->timestamp;
    return parsed ? ZET_TRUE : ZET_FALSE;
}

uint32_t CodecClass(ZetDecoderPlugIn *) { return 1; }
void RedDecoderPlugInNothing(ZetDecoderPlugIn *) {}

// Filled by position, so the entries must stay in the order of the type's members.
constexpr ZetDecoderPlugInType kRedDecoderPlugInDecoderType = {
    RedDecoderPlugInDecoderConstruct, DecoderDestruct, RedDecoderPlugInDecoderReceivePacket,
    nullptr, // Reserved3
    CodecClass,       RedDecoderPlugInNothing,
    nullptr, // GetNackWindowSize: no window
};

const ZetDecoderPlugInType *DecoderType() { return &kRedDecoderPlugInDecoderType; }

} // namespace

const ZetDecoderPlugInType *ZetRedDecoderPlugInGetType(void) { return &kRedDecoderPlugInDecoderType; }

#undef DEC_ERROR
#undef DEC_WARNING
#undef DEC_INFO
