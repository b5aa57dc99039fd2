// Parses arbitrary bytes as an RTP packet, walks a one-byte header extension
// with the engine's three handlers, and decodes the payload and the whole
// input as RED; a RED payload that decodes must encode to the same bytes.
// The sanitizers check that nothing is read outside the packet.
#include <cstdlib>
#include <cstring>

#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRedRtp.h"
#include "Rtp/ZetRtpExtensionHeader.h"
#include "Rtp/ZetRtpHeader.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

void RedRoundTrip(const ZetDataBuffer *payload, ZetAllocator *heap) {
    ZetRedRtpPacket red;
    ZetRedRtpPacketConstruct(&red, heap);
    if (ZetRedRtpDecodeFromBuf(&red, payload)) {
        const ZetSizeT count = ZetVector_ZetRedRtpBlockSize(&red.blocks);
        const bool primaryFits = red.blocks.end[-1].data.length <= ZET_RED_RTP_MAX_BLOCK_SIZE;
        ZetDataBuffer *encoded = ZetRedRtpEncodeToBuf(&red, count);
        if (primaryFits && (encoded == nullptr || encoded->length != payload->length ||
                            memcmp(encoded->data, payload->data, payload->length) != 0))
            abort();
    }
    ZetRedRtpPacketDestruct(&red);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetMediaPayloadInitialize() != ZET_FALSE;
    if (!up)
        return 0;
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    ZetDataBuffer packet, payload{};
    if (ZetDataBufferConstruct(&packet, data, size, &heap) == nullptr)
        return 0;
    RedRoundTrip(&packet, &heap);
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, &heap);
    if (ZetRtpHeaderParse(&header, &packet, &payload)) {
        ZetRtpExtensionHeaderParser parser;
        ZetRtpExtensionHeaderParserConstruct(&parser);
        ZetRtpExtensionHeaderParserSetHandler(&parser, 1, ZetSessionSeqExtensionHandler, nullptr);
        ZetRtpExtensionHeaderParserSetHandler(&parser, 2, ZetTfrcExtensionHandler, nullptr);
        ZetRtpExtensionHeaderParserSetHandler(&parser, 3, ZetEnergyExtensionHandler, nullptr);
        ZetMediaPayload media;
        if (ZetMediaPayloadConstruct(&media, &heap) != nullptr) {
            ZetRtpExtensionHeaderParserParseExtension(&parser, &header.extensionData, &media);
            ZetMediaPayloadDestruct(&media);
        }
        RedRoundTrip(&payload, &heap);
    }
    ZetDataBufferDestruct(&payload);
    ZetRtpHeaderDestruct(&header);
    ZetDataBufferDestruct(&packet);
    return 0;
}
