// Reads arbitrary bytes as a run of records (kind byte, 16-bit length, bytes):
// FEC payloads are parsed and recovered from directly, then filed into a
// receiver together with the media packets of the other records. Each record
// sits in a buffer of its exact size, so the sanitizers catch any read past it.
#include <algorithm>
#include <cstdlib>

#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetUlpFecReceiver.h"
#include "ZetFuzzHeap.h"

namespace {

// Touches every rebuilt byte so that a view past the data shows.
void Recovered(ZetUlpFecReceiver *, void *userData, const ZetRtpHeader *header, const ZetDataBuffer *payload) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < payload->length; ++i)
        sum ^= payload->data[i];
    for (uint32_t i = 0; i < header->extensionData.length; ++i)
        sum ^= header->extensionData.data[i];
    *static_cast<uint8_t *>(userData) ^= sum;
}

void ParseAndRecover(const ZetDataBuffer *payload, ZetAllocator *heap) {
    ZetUlpFecPacket packet;
    if (ZetUlpFecPacketConstructFromPayload(&packet, payload) != nullptr) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, heap);
        ZetDataBuffer rebuilt{};
        if (ZetUlpFecPacketRecoverMediaPacket(&packet, 1, &header, &rebuilt) && rebuilt.length > packet.data.length)
            abort();
        ZetDataBuffer written{};
        if (ZetUlpFecPacketWrite(&packet, &written, heap) && written.length != ZetUlpFecPacketGetSize(&packet))
            abort();
        ZetDataBufferDestruct(&written);
        ZetDataBufferDestruct(&rebuilt);
        ZetRtpHeaderDestruct(&header);
    }
    ZetUlpFecPacketDestruct(&packet);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetMediaPayloadInitialize() != ZET_FALSE;
    if (!up)
        return 0;
    ZetAllocator *heap = ZetFuzzHeap();
    uint8_t sink = 0;
    ZetUlpFecReceiver receiver;
    if (ZetUlpFecReceiverConstruct(&receiver, 0x11223344, 64, Recovered, &sink, heap) == nullptr)
        return 0;
    while (size >= 3) {
        const uint8_t kind = data[0];
        const size_t length = std::min<size_t>((size_t)(data[1] << 8 | data[2]), size - 3);
        ZetDataBuffer record{};
        if (length > 0 && ZetDataBufferConstruct(&record, data + 3, length, heap) == nullptr)
            break;
        if (kind & 1) {
            ParseAndRecover(&record, heap);
            ZetUlpFecReceiverFecPacketReceived(&receiver, &record);
        } else {
            ZetRtpHeader header;
            ZetRtpHeaderConstruct(&header, heap);
            ZetDataBuffer payload{};
            if (ZetRtpHeaderParse(&header, &record, &payload))
                ZetUlpFecReceiverMediaPacketReceived(&receiver, &header, &payload);
            ZetDataBufferDestruct(&payload);
            ZetRtpHeaderDestruct(&header);
        }
        if (kind == 0xFE)
            ZetUlpFecReceiverSetFecWindow(&receiver, data[1] % 80);
        ZetDataBufferDestruct(&record);
        data += 3 + length;
        size -= 3 + length;
    }
    ZetUlpFecReceiverDestruct(&receiver);
    return 0;
}
