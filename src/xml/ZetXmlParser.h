// ZetXmlParser: the engine's only XML reader, a resumable byte tokenizer that
// reports elements, attributes and character data through callbacks. It keeps
// all of its state between calls, so a document may arrive in any number of
// pieces; every buffer is bounded (64-byte names, 10240 bytes of text between
// markup, 128 open elements). No threads, no locks, no log records: one parser
// belongs to one caller at a time.
#pragma once

#include "Os/ZetString.h"
#include "xml/ZetStringStack.h"

// What a character source's read function reports.
typedef enum ZetXmlReadResult {
    ZET_XML_READ_BYTE = 0,       // the next byte was stored
    ZET_XML_READ_MORE_LATER = 1, // nothing more for now; the document goes on in a later call
    ZET_XML_READ_END = 2,        // the document ends here
} ZetXmlReadResult;

struct ZetXmlCharSource;
typedef ZetXmlReadResult (*ZetXmlReadFunction)(struct ZetXmlCharSource *source, uint8_t *byte);

// A byte source. Bytes in [next, end) are taken directly; `read` is asked once
// they run out (a source with no span is read byte by byte).
typedef struct ZetXmlCharSource {
    ZetXmlReadFunction read;
    void *context;
    const uint8_t *next;
    const uint8_t *end;
} ZetXmlCharSource;

typedef enum ZetXmlParserState : uint8_t {
    ZET_XML_STATE_CONTENT = 0,
    ZET_XML_STATE_AMP = 1,
    ZET_XML_STATE_ENTITY = 2,
    ZET_XML_STATE_CHAR_REF = 3,
    ZET_XML_STATE_LT = 4,
    ZET_XML_STATE_PI = 5,
    ZET_XML_STATE_PI_QUESTION = 6,
    ZET_XML_STATE_BANG = 7,
    ZET_XML_STATE_CDATA_KEYWORD = 8,
    ZET_XML_STATE_CDATA = 9,
    ZET_XML_STATE_CDATA_BRACKET = 10,
    ZET_XML_STATE_CDATA_BRACKETS = 11,
    ZET_XML_STATE_BANG_DASH = 12,
    ZET_XML_STATE_COMMENT = 13,
    ZET_XML_STATE_COMMENT_DASH = 14,
    ZET_XML_STATE_COMMENT_DASHES = 15,
    ZET_XML_STATE_END_TAG_OPEN = 16,
    ZET_XML_STATE_END_TAG_NAME = 17,
    ZET_XML_STATE_END_TAG_SPACE = 18,
    ZET_XML_STATE_START_TAG_NAME = 19,
    ZET_XML_STATE_EMPTY_TAG_SLASH = 20,
    ZET_XML_STATE_ATTRIBUTES = 21,
    ZET_XML_STATE_ATTRIBUTE_NAME = 22,
    ZET_XML_STATE_ATTRIBUTE_SPACE = 23,
    ZET_XML_STATE_EQUALS = 24,
    ZET_XML_STATE_VALUE = 25,
    ZET_XML_STATE_VALUE_AMP = 26,
    ZET_XML_STATE_VALUE_ENTITY = 27,
    ZET_XML_STATE_VALUE_CHAR_REF = 28,
    ZET_XML_STATE_DONE = 255, // the last call failed or ended a document; the next call starts afresh
} ZetXmlParserState;

#define ZET_XML_MAX_NAME_LENGTH 64
#define ZET_XML_MAX_TEXT_LENGTH 10240
#define ZET_XML_MAX_REFERENCE_LENGTH 32
#define ZET_XML_MAX_DEPTH 128

struct ZetXmlParser;
// Callbacks return ZET_FALSE to fail the document; one that writes its own
// error text (ZetXmlParserSetErrorString) first has that text reported.
typedef ZetBool (*ZetXmlNameCallback)(struct ZetXmlParser *parser, const ZetString *name);
typedef ZetBool (*ZetXmlAttributeCallback)(struct ZetXmlParser *parser, const ZetString *name, const ZetString *value);
typedef ZetBool (*ZetXmlCharacterDataCallback)(struct ZetXmlParser *parser, const ZetString *text);

typedef struct ZetXmlParser {
    int32_t tabWidth;
    uint32_t line;   // first line 1
    uint32_t column; // one past the last byte read on its line
    ZetXmlParserState state;
    ZetString errorText;
    ZetString referenceName; // entity name or character-reference digits
    ZetString name;          // element, attribute or end-tag name, CDATA keyword
    ZetString text;          // character data, attribute value, comment or processing instruction
    ZetStack_ZetString openNames;
    char quote;
    void *userData;
    ZetXmlNameCallback startElement;
    ZetXmlNameCallback endOfStartTag;
    ZetXmlNameCallback endElement;
    ZetXmlAttributeCallback attribute;
    ZetXmlCharacterDataCallback characterData;
    ZetAllocator *allocator;
    ZetBool errorWritten; // internal: a callback set the error text since it was called
} ZetXmlParser;

// Null, holding nothing, when the initial buffers cannot be reserved.
ZetXmlParser *ZetXmlParserConstruct(ZetXmlParser *parser, int32_t tabWidth, void *userData, ZetAllocator *allocator);
void ZetXmlParserDestruct(ZetXmlParser *parser);

// Each setter returns the callback it replaces; an absent callback succeeds.
ZetXmlNameCallback ZetXmlParserSetStartElementCallback(ZetXmlParser *parser, ZetXmlNameCallback callback);
ZetXmlNameCallback ZetXmlParserSetEndOfStartTagCallback(ZetXmlParser *parser, ZetXmlNameCallback callback);
ZetXmlNameCallback ZetXmlParserSetEndElementCallback(ZetXmlParser *parser, ZetXmlNameCallback callback);
ZetXmlAttributeCallback ZetXmlParserSetAttributeCallback(ZetXmlParser *parser, ZetXmlAttributeCallback callback);
ZetXmlCharacterDataCallback ZetXmlParserSetCharacterDataCallback(ZetXmlParser *parser,
                                                                 ZetXmlCharacterDataCallback callback);

// Reads until the source has nothing more for now (ZET_TRUE, the document goes
// on in the next call), until the end of the document (ZET_TRUE, or ZET_FALSE
// with "Missing end-tag(s)" when elements are still open) or until a failure
// (ZET_FALSE; the error text, line and column tell what and where).
ZetBool ZetXmlParserParse(ZetXmlParser *parser, ZetXmlCharSource *source);
const ZetString *ZetXmlParserGetErrorString(const ZetXmlParser *parser);
// For callbacks: the text reported when the callback then returns ZET_FALSE.
ZetBool ZetXmlParserSetErrorString(ZetXmlParser *parser, const ZetString *text);
ZetBool ZetXmlParserSetErrorCStr(ZetXmlParser *parser, const char *text);

void ZetXmlCharSourceConstruct(ZetXmlCharSource *source, ZetXmlReadFunction read, void *context);
// A source over length bytes that reports atEnd after the last one: ZET_XML_READ_END
// for a whole document or its last piece, ZET_XML_READ_MORE_LATER for an earlier piece.
void ZetXmlCharSourceConstructBuffer(ZetXmlCharSource *source, const void *data, ZetSizeT length,
                                     ZetXmlReadResult atEnd);
ZetXmlReadResult ZetXmlCharSourceRead(ZetXmlCharSource *source, uint8_t *byte);
