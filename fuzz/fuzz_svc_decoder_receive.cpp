// Feeds whole packet streams into the H.264-SVC decoder plug-in through slot 2,
// as the receiver hands a peer's RTP packets over: the first byte picks the
// "H264-SVC" or "H264" mode, then records {16-bit sequence number, timestamp
// step, length byte, payload}. A stand-in decoding stage takes each dispatched
// packet as decoded and checks that a fragmented unit lies inside the cache.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "plugins/ZetH264SvcDecoderPlugIn.h"
#include "support/ZetRecordingCodecHost.h"

namespace {

void Check(bool condition) {
    if (!condition)
        abort();
}

ZetBool Decode(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *slot, ZetBool, uint16_t last, ZetSizeT size) {
    Check((uint16_t)(last - slot->sequenceNumber) < ZET_SVC_DECODER_CACHE_SIZE);
    Check(slot->packetType == ZET_H264_PACKET_TYPE_FU_A ? size >= 1 : size == 0);
    d->anythingDecoded = 1;
    d->lastDecodedSeq = last;
    d->neededTemporalLayer = ZET_SVC_DECODER_NEED_ANY;
    d->currentTimestamp = slot->timestamp;
    if (slot->temporalId == 0)
        d->tl0Timestamp = slot->timestamp;
    ZetSvcDecoderMarkPacketDecoded(d, slot->sequenceNumber, last);
    return ZET_TRUE;
}

constexpr ZetSvcDecoderStage kStage = {Decode, ZetSvcDecoderResetState};

// The plain heap counting live blocks; the dispatcher thread allocates and frees too.
std::atomic<int> gLiveBlocks{0};

ZetAllocator *CountingHeap() {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(
            &a,
            [](ZetAllocator *, ZetSizeT size) {
                ++gLiveBlocks;
                return malloc(size);
            },
            [](ZetAllocator *, void *p, ZetSizeT) {
                --gLiveBlocks;
                free(p);
            },
            ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    return &heap;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetH264SvcDecoderPlugInInitialize();
    if (!up || size == 0)
        return 0;
    ZetSvcDecoderSetStage(&kStage);
    ZetAllocator *heap = CountingHeap();
    const int liveBefore = gLiveBlocks.load();
    {
        ZetRecordingCodecHost codecHost;
        ZetRecordingReceiver receiver;
        ZetSource source;
        ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, 1, heap);
        ZetMedia format;
        ZetMediaConstruct(&format, 96, data[0] & 1 ? "H264" : "H264-SVC", heap);
        format.clockRate = 90000;
        ZetDecoderPlugIn *instance =
            ZetH264SvcDecoderPlugInGetType()->Construct(&source, &format, receiver.host(), 0, heap);
        ZetMediaDestruct(&format);
        ZetSourceDestruct(&source);
        Check(instance != nullptr);
        uint32_t timestamp = 0;
        size_t at = 1;
        while (at + 4 <= size) {
            ZetRtpHeader header;
            ZetRtpHeaderConstruct(&header, heap);
            header.sequenceNumber = (uint16_t)(data[at] << 8 | data[at + 1]);
            // Steps of up to a second back or forward; 127 jumps by more than a minute.
            const int8_t step = (int8_t)data[at + 2];
            timestamp += step == 127 ? 6000000u : (uint32_t)(step * 700);
            header.timestamp = timestamp;
            const size_t length = std::min<size_t>(data[at + 3], size - at - 4);
            ZetMediaPayload media;
            ZetMediaPayloadConstruct(&media, heap);
            ZetMediaPayloadEntry entry;
            ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, data + at + 4, length, heap);
            ZetMediaPayloadAddEntry(&media, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
            ZetMediaPayloadEntryDestruct(&entry);
            instance->type->ReceivePacket(instance, &header, &media);
            ZetMediaPayloadDestruct(&media);
            ZetRtpHeaderDestruct(&header);
            at += 4 + length;
        }
        ZetCodecRelease(instance);
    }
    Check(gLiveBlocks.load() == liveBefore);
    return 0;
}
