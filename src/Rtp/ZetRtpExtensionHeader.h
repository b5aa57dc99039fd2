// RTP header extensions in the one-byte form (profile 0xBEDE): the writer that
// appends elements to a block, the parser that hands each received element to
// the handler of its ID, and the session-seq, tfrc and energy elements. The
// parser's table is filled before packets flow and only read afterwards.
#pragma once

#include "Os/ZetDataBuffer.h"
#include "Rtp/ZetMediaPayload.h"

#define ZET_RTP_EXTENSION_MIN_ID 1
#define ZET_RTP_EXTENSION_MAX_ID 14
#define ZET_RTP_EXTENSION_MAX_DATA 16

struct ZetRtpExtensionHeaderParser;

// Returns ZET_TRUE when it consumed the element; data is a view into the block.
typedef ZetBool (*ZetRtpExtensionHeaderHandler)(struct ZetRtpExtensionHeaderParser *parser, const ZetDataBuffer *data,
                                                ZetMediaPayload *payload, void *userData);

typedef struct ZetRtpExtensionHeaderSlot {
    ZetRtpExtensionHeaderHandler handler;
    void *userData;
} ZetRtpExtensionHeaderSlot;

// One slot per ID 1..14.
typedef struct ZetRtpExtensionHeaderParser {
    ZetRtpExtensionHeaderSlot slots[ZET_RTP_EXTENSION_MAX_ID];
} ZetRtpExtensionHeaderParser;

typedef struct ZetTfrcExtensionValues {
    uint32_t roundTripTime; // µs; only the low 24 bits go on the wire
    uint32_t sendTime;      // µs
} ZetTfrcExtensionValues;

typedef struct ZetEnergyExtensionValue {
    uint8_t level; // negative audio level in dBFS, 0..127
    uint8_t voice; // 0 or 1
} ZetEnergyExtensionValue;

// All slots empty.
ZetRtpExtensionHeaderParser *ZetRtpExtensionHeaderParserConstruct(ZetRtpExtensionHeaderParser *parser);
// ZET_FALSE for an ID outside 1..14; a null handler also clears the user data.
ZetBool ZetRtpExtensionHeaderParserSetHandler(ZetRtpExtensionHeaderParser *parser, uint32_t id,
                                              ZetRtpExtensionHeaderHandler handler, void *userData);
// Walks the data words of a 0xBEDE extension (the caller checks the profile);
// ZET_TRUE when at least one handler returned ZET_TRUE. Stops at the first bad element.
ZetBool ZetRtpExtensionHeaderParserParseExtension(ZetRtpExtensionHeaderParser *parser, const ZetDataBuffer *extension,
                                                  ZetMediaPayload *payload);

// Appends one element at the block's end. A block without storage grows from
// the default allocator, one with storage from its own. ZET_FALSE, block
// unchanged, for an ID outside 1..14, a length outside 1..16 or no memory.
ZetBool ZetRtpExtensionHeaderAddElement(ZetDataBuffer *block, uint32_t id, const uint8_t *data, ZetSizeT length);
// Zero bits up to the next 32-bit boundary of the write position.
ZetBool ZetRtpExtensionHeaderPad(ZetDataBuffer *block);

ZetBool ZetSessionSeqExtensionWrite(uint32_t value, ZetDataBuffer *block, uint32_t id);
ZetBool ZetTfrcExtensionWrite(const ZetTfrcExtensionValues *values, ZetDataBuffer *block, uint32_t id);
ZetBool ZetEnergyExtensionWrite(const ZetEnergyExtensionValue *energy, ZetDataBuffer *block, uint32_t id);

// Handlers: an element of the wrong length or a tag already present adds nothing and gives ZET_FALSE.
ZetBool ZetSessionSeqExtensionHandler(ZetRtpExtensionHeaderParser *parser, const ZetDataBuffer *data,
                                      ZetMediaPayload *payload, void *userData);
ZetBool ZetTfrcExtensionHandler(ZetRtpExtensionHeaderParser *parser, const ZetDataBuffer *data,
                                ZetMediaPayload *payload, void *userData);
ZetBool ZetEnergyExtensionHandler(ZetRtpExtensionHeaderParser *parser, const ZetDataBuffer *data,
                                  ZetMediaPayload *payload, void *userData);

const char *ZetSessionSeqExtensionGetUri(void);
const char *ZetTfrcExtensionGetUri(void);
const char *ZetEnergyExtensionGetUri(void);
