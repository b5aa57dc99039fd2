// Hands arbitrary RTP payloads to a RED decoder as the receiver would, with
// its inner decoders built as in a call: PCMU (0) and narrowband Speex (101)
// under RED at 8000 Hz, or wideband Speex twice (100, 100) under RED at
// 16000 Hz (first input byte). Every packet then reaches the RED parser, the
// block selection and the inner PCMU and Speex decoders with their loss and
// concealment paths. Input after the first byte: packets of {sequence step
// (1 byte, signed), timestamp step (2 bytes, signed, x 8), length (1 byte),
// payload}. The recording codec host stands in for the receiver.
#include <cstdint>
#include <cstring>

#include "ZetFuzzHeap.h"
#include "plugins/ZetPcmuPlugIn.h"
#include "plugins/ZetRedPlugIn.h"
#include "plugins/ZetSpeexPlugIn.h"
#include "support/ZetRecordingCodecHost.h"

namespace {

struct Bed {
    ZetRecordingCodecHost host;
    ZetRecordingReceiver receiver;
    bool up = false;

    Bed() {
        up = ZetSpeexPlugInInitialize() && ZetRedPlugInInitialize();
        receiver.codecs = {
            {0, "PCMU", 8000, 1, nullptr, ZetPcmuDecoderPlugInGetType(), 0},
            {101, "SPEEX", 8000, 1, nullptr, ZetSpeexDecoderPlugInGetType(), 0},
            {100, "SPEEX", 16000, 1, nullptr, ZetSpeexDecoderPlugInGetType(), 0},
        };
    }
};

ZetDecoderPlugIn *MakeRed(Bed &bed, bool wideband) {
    ZetAllocator *heap = ZetFuzzHeap();
    ZetMedia format;
    ZetMediaConstruct(&format, wideband ? 97 : 98, "RED", heap);
    format.clockRate = wideband ? 16000 : 8000;
    format.bindingsPresent = ZET_TRUE;
    for (ZetInt binding : wideband ? std::initializer_list<ZetInt>{100, 100} : std::initializer_list<ZetInt>{0, 101})
        ZetVector_ZetIntPushBack(&format.bindings, &binding);
    ZetSource source;
    ZetSourceConstruct(&source, ZET_MEDIA_TYPE_AUDIO, 1000, heap);
    ZetDecoderPlugIn *red =
        ZetRedDecoderPlugInGetType()->Construct(&source, &format, bed.receiver.host(), 0, heap);
    ZetSourceDestruct(&source);
    ZetMediaDestruct(&format);
    return red;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Bed bed;
    if (!bed.up || size < 1)
        return 0;
    ZetDecoderPlugIn *red = MakeRed(bed, data[0] & 1);
    if (red == nullptr)
        abort();
    ZetAllocator *heap = ZetFuzzHeap();
    ZetRtpHeader header;
    std::memset(&header, 0, sizeof header);
    header.payloadType = (uint8_t)red->format.payloadType;
    header.sequenceNumber = 1000;
    header.timestamp = 0xFFFFF000u; // a wrap within reach
    size_t at = 1;
    while (at + 4 <= size) {
        header.sequenceNumber = (uint16_t)(header.sequenceNumber + (int8_t)data[at]);
        header.timestamp += (uint32_t)(int32_t)(int16_t)(data[at + 1] << 8 | data[at + 2]) * 8;
        size_t length = data[at + 3];
        at += 4;
        if (length > size - at)
            length = size - at;
        ZetMediaPayload payload;
        ZetMediaPayloadConstruct(&payload, heap);
        ZetMediaPayloadEntry entry;
        ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, data + at, length, heap);
        ZetMediaPayloadAddEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
        ZetMediaPayloadEntryDestruct(&entry);
        red->type->ReceivePacket(red, &header, &payload);
        ZetMediaPayloadDestruct(&payload);
        bed.receiver.frames.clear();
        bed.receiver.elapsedAsked.clear();
        bed.receiver.elapsedClockRates.clear();
        bed.receiver.presentationAsked.clear();
        bed.receiver.lostCalls.clear();
        at += length;
    }
    ZetCodecRelease(red);
    return 0;
}
