// One-byte header-extension elements: writing, walking and the three handlers.
// The walk never reads past the block: every element's data is checked against
// the bytes left before it is viewed.
#include "Rtp/ZetRtpExtensionHeader.h"

#include <cstring>

#include "Os/ZetMemory.h"
#include "Rtp/ZetRtpWire.h"

namespace {

// Each element is a head byte, with the ID in the high four bits and the data length minus one in
// the low four, followed by 1 to 16 data bytes. The write functions encode a value and append it
// through ZetRtpExtensionHeaderAddElement, which adds no padding; ZetRtpExtensionHeaderPad
// completes the last word once all elements are in. On receipt the parser splits the block and
// passes each element to the handler in its ID's slot, and the handlers here check the exact
// length, decode the value and store it in the payload under their own tag.
#define ZET_RTP_EXTENSION_URI_BASE "http://www.norvu.example/022009/extheaders.htm"

// These lengths size the written data and are also what the handlers demand, so changing one
// changes both directions. Tfrc is 3 bytes of round-trip time plus 4 of send time.
constexpr ZetSizeT kSessionSeqLength = 3;
constexpr ZetSizeT kTfrcLength = 7;
constexpr ZetSizeT kEnergyLength = 1;

ZetAllocator *GrowthAllocator(const ZetDataBuffer *block) {
    return block->block != nullptr ? block->block->allocator : ZetAllocatorGetDefault();
}

// Ensures the block can hold `bytes` from its data pointer, keeping its content.
bool Room(ZetDataBuffer *block, ZetSizeT bytes) {
    return ZetDataBufferReserve(block, bytes, GrowthAllocator(block)) != ZET_FALSE;
}

// Builds the entry of `tag` from `bytes` and adds it to the payload.
ZetBool AddPayloadEntry(ZetMediaPayload *payload, uint32_t tag, const void *bytes, ZetSizeT length) {
    ZetMediaPayloadEntry entry;
    if (ZetMediaPayloadEntryConstructData(&entry, tag, bytes, length, payload->allocator) == nullptr)
        return ZET_FALSE;
    // The local entry is destructed whether or not the add succeeds, so the result is saved first.
    const ZetBool added = ZetMediaPayloadAddEntry(payload, tag, &entry);
    ZetMediaPayloadEntryDestruct(&entry);
    return added;
}

} // namespace

ZetRtpExtensionHeaderParser *ZetRtpExtensionHeaderParserConstruct(ZetRtpExtensionHeaderParser *parser) {
    memset(parser, 0, sizeof *parser);
    return parser;
}

ZetBool ZetRtpExtensionHeaderParserSetHandler(ZetRtpExtensionHeaderParser *parser, uint32_t id,
                                              ZetRtpExtensionHeaderHandler handler, void *userData) {
    if (id < ZET_RTP_EXTENSION_MIN_ID || id > ZET_RTP_EXTENSION_MAX_ID)
        return ZET_FALSE;
    // ID 1 uses slot 0 and ID 14 slot 13; the range check above keeps ID 0 from wrapping the
    // index. Setting an ID again replaces its handler.
    ZetRtpExtensionHeaderSlot &slot = parser->slots[id - 1];
    slot.handler = handler;
    slot.userData = handler != nullptr ? userData : nullptr;
    return ZET_TRUE;
}

// Entries added before a bad element stay in the payload and still count in the result, so
// ZET_TRUE does not mean that the whole block was well formed.
ZetBool ZetRtpExtensionHeaderParserParseExtension(ZetRtpExtensionHeaderParser *parser, const ZetDataBuffer *extension,
                                                  ZetMediaPayload *payload) {
    ZetBool handled = ZET_FALSE;
    const ZetSizeT n = extension->length;
    ZetSizeT at = 0; // whole bytes: every element head is byte-aligned
    while (at < n) {
        const uint8_t head = extension->data[at];
        const uint32_t id = head >> 4;
        const uint32_t l = head & 0x0F;
        const ZetSizeT next = at + 1;
        // A zero byte is padding with no data after it, and may stand between elements as well as
        // at the end.
        if (id == 0 && l == 0) {
            at = next;
            continue;
        }
        if (id == 0) {
            ZET_LOG_DEBUG(gZetMediaPayloadLogCategory, "Non-padding extension header byte %x has ID field 0", l);
            break;
        }
        // Besides ending the walk, this keeps the slot index below in range, as the table has no
        // slot for 15.
        if (id == 15) {
            ZET_LOG_DEBUG(gZetMediaPayloadLogCategory, "Extension ID 15 encountered; terminating parse");
            break;
        }
        const ZetSizeT remaining = n - next;
        // The low four bits hold the length minus one, so l + 1 bytes are needed: head 0x32 asks
        // for 3, and with only 2 left the walk stops. The subtraction above cannot wrap, because
        // at < n makes next at most n.
        if (remaining < l + 1) {
            ZET_LOG_DEBUG(gZetMediaPayloadLogCategory,
                          "Extension header length is wrong: field length is %lu, only %lu bytes remain in compound "
                          "header",
                          (unsigned long)l, (unsigned long)remaining);
            break;
        }
        // Moves past the data before the slot is looked up, so an unknown ID is skipped and the
        // elements after it are still parsed.
        at = next + l + 1;
        const ZetRtpExtensionHeaderSlot &slot = parser->slots[id - 1];
        if (slot.handler == nullptr) {
            ZET_LOG_DEBUG(gZetMediaPayloadLogCategory, "Extension header had unknown ID %u", id);
            continue;
        }
        // The handler gets a local view narrowed to this element's data. It is destructed before
        // the next element, so a handler must not keep a pointer to it.
        ZetDataBuffer data;
        ZetDataBufferConstructCopy(&data, extension);
        data.data = extension->data + next;
        data.length = l + 1;
        if (slot.handler(parser, &data, payload, slot.userData))
            handled = ZET_TRUE;
        ZetDataBufferDestruct(&data);
    }
    return handled;
}

ZetBool ZetRtpExtensionHeaderAddElement(ZetDataBuffer *block, uint32_t id, const uint8_t *data, ZetSizeT length) {
    if (id < ZET_RTP_EXTENSION_MIN_ID || id > ZET_RTP_EXTENSION_MAX_ID || length < 1 ||
        length > ZET_RTP_EXTENSION_MAX_DATA)
        return ZET_FALSE;
    const ZetSizeT end = block->length;
    // Reserves up to the next multiple of 4, which leaves room for the later padding: a 1-byte
    // element appended at 12 ends at 14 but reserves 16.
    if (!Room(block, (end + 1 + length + 3) & ~(ZetSizeT)3))
        return ZET_FALSE;
    // ID 3 with 7 data bytes gives 0x36.
    block->data[end] = (uint8_t)(id << 4 | (length - 1));
    memcpy(block->data + end + 1, data, length);
    block->length = (uint32_t)(end + 1 + length);
    // The write position must follow the length, because ZetRtpExtensionHeaderPad works from
    // bitPos.
    block->bitPos = 8 * block->length;
    return ZET_TRUE;
}

ZetBool ZetRtpExtensionHeaderPad(ZetDataBuffer *block) {
    // After 14 bytes bitPos is 112, so partial is 16, the reservation is 16 bytes and 16 zero bits
    // are written. On a boundary nothing is done.
    const unsigned partial = block->bitPos % 32;
    if (partial == 0)
        return ZET_TRUE;
    if (!Room(block, ((ZetSizeT)block->bitPos + 31) / 32 * 4))
        return ZET_FALSE;
    return ZetDataBufferWriteBits32(block, 32 - partial, 0);
}

ZetBool ZetSessionSeqExtensionWrite(uint32_t value, ZetDataBuffer *block, uint32_t id) {
    uint8_t data[kSessionSeqLength];
    // Only the low 24 bits are sent, so the value wraps: 0x1000005 is written as 5.
    ZetRtpStore24(data, value & 0xFFFFFF);
    return ZetRtpExtensionHeaderAddElement(block, id, data, sizeof data);
}

ZetBool ZetTfrcExtensionWrite(const ZetTfrcExtensionValues *values, ZetDataBuffer *block, uint32_t id) {
    uint8_t data[kTfrcLength];
    // The inner store returns the position after its 3 bytes, where the send time goes. A
    // round-trip time of 2^24 µs, about 16.8 s, or more loses its high bits.
    ZetRtpStore32(ZetRtpStore24(data, values->roundTripTime & 0xFFFFFF), values->sendTime);
    return ZetRtpExtensionHeaderAddElement(block, id, data, sizeof data);
}

ZetBool ZetEnergyExtensionWrite(const ZetEnergyExtensionValue *energy, ZetDataBuffer *block, uint32_t id) {
    // Voice takes the top bit and level the low seven: level 30 with voice gives 0x9E. A level
    // above 127 is cut, not clamped, so 130 becomes 2.
    const uint8_t data = (uint8_t)((energy->voice ? 0x80 : 0) | (energy->level & 0x7F));
    return ZetRtpExtensionHeaderAddElement(block, id, &data, kEnergyLength);
}

ZetBool ZetSessionSeqExtensionHandler(ZetRtpExtensionHeaderParser *, const ZetDataBuffer *data,
                                      ZetMediaPayload *payload, void *) {
    if (data->length != kSessionSeqLength)
        return ZET_FALSE;
    // The entry holds a whole uint32_t, so readers of the tag get 4 bytes and not the 3 of the
    // wire.
    const uint32_t value = ZetRtpLoad24(data->data);
    return AddPayloadEntry(payload, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ, &value, sizeof value);
}

ZetBool ZetTfrcExtensionHandler(ZetRtpExtensionHeaderParser *, const ZetDataBuffer *data, ZetMediaPayload *payload,
                                void *) {
    if (data->length != kTfrcLength)
        return ZET_FALSE;
    // The entry is two uint32_t values, round-trip time first and then send time; readers of the
    // tag depend on this order.
    const uint32_t values[2] = {ZetRtpLoad24(data->data), ZetRtpLoad32(data->data + 3)};
    return AddPayloadEntry(payload, ZET_MEDIA_PAYLOAD_TAG_TFRC, values, sizeof values);
}

ZetBool ZetEnergyExtensionHandler(ZetRtpExtensionHeaderParser *, const ZetDataBuffer *data, ZetMediaPayload *payload,
                                  void *) {
    if (data->length != kEnergyLength)
        return ZET_FALSE;
    // Splits the byte into level, then voice: 0x9E gives 30 and 1.
    const uint8_t entry[2] = {(uint8_t)(data->data[0] & 0x7F), (uint8_t)(data->data[0] >> 7)};
    return AddPayloadEntry(payload, ZET_MEDIA_PAYLOAD_TAG_ENERGY, entry, sizeof entry);
}

// The base and the suffix are joined as adjacent string literals, so the result has static
// lifetime and callers must not free it.
const char *ZetSessionSeqExtensionGetUri(void) { return ZET_RTP_EXTENSION_URI_BASE "#session-seq"; }

const char *ZetTfrcExtensionGetUri(void) { return ZET_RTP_EXTENSION_URI_BASE "#tfrc"; }

const char *ZetEnergyExtensionGetUri(void) { return ZET_RTP_EXTENSION_URI_BASE "#energy"; }

#undef ZET_RTP_EXTENSION_URI_BASE
