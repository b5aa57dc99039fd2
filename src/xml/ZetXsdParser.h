// ZetXsdParser: the one schema binder of the engine. It drives the tokenizer,
// walks a schema's read-only descriptor tables on a stack of contexts, builds
// each element's value through the descriptor's functions and hands over the
// finished root record. Values flow only upward: a child is built in its own
// context and moved into its parent by `store` when that context goes. One
// binder belongs to one thread at a time; a document is bounded (100 contexts,
// a per-binder cap on the text of one element).
#pragma once

#include "Os/ZetDataBuffer.h"
#include "Os/ZetStringContainers.h"
#include "xml/ZetXmlParser.h"

struct ZetXsdTypeDescriptor;

typedef enum ZetXsdParticleKind : uint32_t {
    ZET_XSD_RECORD_GROUP = 1, // a sequence group that fills a record of its own
    ZET_XSD_CHOICE = 2,
    ZET_XSD_SEQUENCE = 3,
    ZET_XSD_BASE_CONTENT = 4, // simple type of simple content, or base of an extension
    ZET_XSD_ELEMENT = 5,
} ZetXsdParticleKind;

#define ZET_XSD_UNBOUNDED 0x1FFFFFFFu
#define ZET_XSD_MAX_CONTEXTS 100
#define ZET_XSD_DEFAULT_TEXT_CAP ((ZetSizeT)1 << 20)

typedef void *(*ZetXsdCreateFunction)(ZetAllocator *allocator);
// Moves the value into its member of the parent record and sets its presence
// bit; the value is left to be destroyed.
typedef ZetBool (*ZetXsdStoreFunction)(void *parentTarget, void *value);
typedef void (*ZetXsdDestroyFunction)(void *value, ZetAllocator *allocator);
// Moves the item to the end of the vector; the item is left as create made it,
// to be destroyed or, when the particle has a resetItem, reused as it is.
typedef ZetBool (*ZetXsdAppendFunction)(void *vector, void *item);
// Empties a value as destroy and create would leave it, keeping its block, so
// the binder reuses it for the next element of its type instead of allocating.
typedef void (*ZetXsdResetFunction)(void *value, ZetAllocator *allocator);

typedef struct ZetXsdElementDescriptor {
    ZetXsdParticleKind kind;
    const char *name; // long name; "" for groups and base content
    uint32_t minOccurs;
    uint32_t maxOccurs; // ZET_XSD_UNBOUNDED for unbounded
    uint32_t serial;
    ZetBool catchAll; // the element named "unparsed"
    const struct ZetXsdTypeDescriptor *type;
    const struct ZetXsdElementDescriptor *reference;
    const char *const *compactNames; // first entry is the compact name; null when none
    uint32_t particleCount;
    const struct ZetXsdElementDescriptor *const *particles;
    ZetXsdCreateFunction create;
    ZetXsdStoreFunction store;
    ZetXsdCreateFunction createItem;
    ZetXsdDestroyFunction destroy;
    ZetXsdAppendFunction append;
    ZetXsdDestroyFunction destroyItem;
    ZetXsdResetFunction reset;     // null: a finished value is destroyed, not kept for reuse
    ZetXsdResetFunction resetItem; // the same for the items of a repeated particle
} ZetXsdElementDescriptor;

typedef enum ZetXsdAttributeKind : uint32_t {
    ZET_XSD_ATTRIBUTE_REQUIRED = 1,
    ZET_XSD_ATTRIBUTE_OPTIONAL = 3,
    ZET_XSD_ATTRIBUTE_CATCH_ALL = 4, // "unparsedAttr"
} ZetXsdAttributeKind;

// Converts the text and stores it into the record with its presence bit.
typedef ZetBool (*ZetXsdAttributeSetter)(void *record, const ZetString *value, ZetAllocator *allocator);

typedef struct ZetXsdAttributeDescriptor {
    const char *name;
    const struct ZetXsdTypeDescriptor *type;
    ZetXsdAttributeKind kind;
    ZetBool hasDefault; // descriptive only: an absent attribute stays absent
    const char *defaultText;
    uint32_t serial;
    ZetXsdAttributeSetter set;
} ZetXsdAttributeDescriptor;

// Restriction data of a simple type: its enumeration texts in schema order.
typedef struct ZetXsdFacets {
    const char *const *enumerations;
    uint32_t enumerationCount;
} ZetXsdFacets;

// A converter returns ZET_FALSE only when the value cannot be stored (no
// memory, or an enumeration text outside its list); that fails the document.
typedef ZetBool (*ZetXsdConvertFunction)(void *value, const ZetString *text);
typedef ZetBool (*ZetXsdValidateFunction)(const ZetXsdFacets *facets, const void *value);
typedef void (*ZetXsdInitFunction)(void *value, ZetAllocator *allocator);

typedef struct ZetXsdSimpleTypeOps {
    const char *label;
    ZetXsdValidateFunction validate;
    ZetXsdConvertFunction convert;
    ZetXsdInitFunction initialize; // not called by the binder
} ZetXsdSimpleTypeOps;

typedef struct ZetXsdTypeDescriptor {
    const char *name;
    const ZetXsdElementDescriptor *baseContent;
    const ZetXsdElementDescriptor *choiceContent;   // wins over the sequence content
    const ZetXsdElementDescriptor *sequenceContent;
    uint32_t attributeCount;
    const ZetXsdAttributeDescriptor *const *attributes;
    const ZetXsdFacets *facets;
    const struct ZetXsdTypeDescriptor *baseType; // restricted type; an enumeration's own type
    const ZetXsdSimpleTypeOps *operations;
    const void *reserved;
} ZetXsdTypeDescriptor;

// A schema handle: the list of the schema's document root elements. The binder
// reads a document against the first; an empty list has no root.
typedef struct ZetXsdSchema {
    const ZetXsdElementDescriptor *const *roots;
    const ZetXsdElementDescriptor *const *rootsEnd;
} ZetXsdSchema;

// The built-in simple types; an element of exactly ZetXsdTypeAnyType is kept as raw text.
extern const ZetXsdTypeDescriptor ZetXsdTypeString;
extern const ZetXsdTypeDescriptor ZetXsdTypeNormalizedString;
extern const ZetXsdTypeDescriptor ZetXsdTypeAnyUri;
extern const ZetXsdTypeDescriptor ZetXsdTypeAnyType;
extern const ZetXsdTypeDescriptor ZetXsdTypeDuration;
extern const ZetXsdTypeDescriptor ZetXsdTypeNmToken;
extern const ZetXsdTypeDescriptor ZetXsdTypeBoolean;
extern const ZetXsdTypeDescriptor ZetXsdTypeInt;    // signed 32-bit
extern const ZetXsdTypeDescriptor ZetXsdTypeUint;   // unsigned 32-bit
// Unsigned 32-bit whose base follows its prefix ("0x" hexadecimal, "0" octal), for
// vocabularies that read numbers so (zet:radix="prefix" on the schema's simple type).
extern const ZetXsdTypeDescriptor ZetXsdTypeUintPrefixed;
extern const ZetXsdTypeDescriptor ZetXsdTypeUint16;
extern const ZetXsdTypeDescriptor ZetXsdTypeInt64;
extern const ZetXsdTypeDescriptor ZetXsdTypeUint64;
extern const ZetXsdTypeDescriptor ZetXsdTypeBase64;

typedef enum ZetXsdParserState : int32_t {
    ZET_XSD_STATE_READY = 0,
    ZET_XSD_STATE_FAILED = 1,
    ZET_XSD_STATE_RESETTING = 2, // contexts are popped without storing
} ZetXsdParserState;

struct ZetXsdParser;
typedef struct ZetXsdParserCtxt ZetXsdParserCtxt;

// Internal: an emptied value kept for reuse, with the destroy of its type.
typedef struct ZetXsdSpareValue {
    ZetXsdDestroyFunction destroy;
    void *value;
} ZetXsdSpareValue;
#define ZET_XSD_SPARE_VALUES 32
// Receives each completed root value, valid only during the call.
typedef ZetBool (*ZetXsdDocumentCallback)(struct ZetXsdParser *binder, void *root, void *userData);

typedef struct ZetXsdParser {
    ZetXsdParserState state;
    ZetXsdParserCtxt *contexts; // internal: ZET_XSD_MAX_CONTEXTS slots, [0, contextCount) in use
    uint32_t contextCount;
    uint32_t contextsReady; // slots [0, contextsReady) constructed
    ZetXmlParser tokenizer;
    ZetAllocator *allocator; // the values built
    ZetAllocator *scratch;   // internal: the contexts and the tokenizer's buffers
    void *result;
    ZetXsdDocumentCallback documentCallback;
    void *documentUserData;
    const ZetXsdSchema *schema;
    ZetBool rawMode;
    int32_t rawDepth;
    ZetBool traced; // internal: the per-element trace lines are on for this parse call
    // Internal: values whose contents were stored, emptied for the next element
    // of their type; freed when the binder is destructed.
    ZetXsdSpareValue spares[ZET_XSD_SPARE_VALUES];
    uint32_t spareCount;
    ZetSizeT textCap; // bytes of text one element may gather
} ZetXsdParser;

// Module (counted): base utilities, Os, the two log categories.
ZetBool ZetXmlInitialize(void);
void ZetXmlUninitialize(void);
ZetBool ZetXsdParserInitialize(void);
void ZetXsdParserUninitialize(void);

// Null (and "No root element found in schema." logged) when the schema has no
// root or memory runs out.
ZetXsdParser *ZetXsdParserConstruct(ZetXsdParser *binder, const ZetXsdSchema *schema, ZetAllocator *allocator);
// Pops every context; values built so far and the kept ones are destroyed, nothing is stored.
void ZetXsdParserDestruct(ZetXsdParser *binder);
void ZetXsdParserSetDocumentCallback(ZetXsdParser *binder, ZetXsdDocumentCallback callback, void *userData);
void ZetXsdParserSetTextCap(ZetXsdParser *binder, ZetSizeT bytes);
// Streaming entry: feeds what the source holds; resets first after a failure.
ZetBool ZetXsdParserParse(ZetXsdParser *binder, ZetXmlCharSource *source);
// One whole document -> its root value (the caller owns it) or null. Each thread
// keeps a binder for these calls; what it keeps between them is not the caller's memory.
void *ZetXsdParserParseBuffer(const void *data, ZetSizeT length, const ZetXsdSchema *schema, ZetAllocator *allocator);
void *ZetXsdParserParseCStr(const char *text, const ZetXsdSchema *schema, ZetAllocator *allocator);
const ZetString *ZetXsdParserGetErrorString(const ZetXsdParser *binder);

// Converters from text into value storage of the member's type.
ZetBool ZetStringConvXml2C(void *value, const ZetString *text);
ZetBool ZetIntConvXml2C(void *value, const ZetString *text);
ZetBool ZetUintConvXml2C(void *value, const ZetString *text);
ZetBool ZetUintPrefixedConvXml2C(void *value, const ZetString *text);
ZetBool ZetUint16ConvXml2C(void *value, const ZetString *text);
ZetBool ZetInt64ConvXml2C(void *value, const ZetString *text);
ZetBool ZetUint64ConvXml2C(void *value, const ZetString *text);
ZetBool ZetBoolConvXml2C(void *value, const ZetString *text);
ZetBool ZetDataBufferConvXml2C(void *value, const ZetString *text);
ZetBool ZetXsdAlwaysValid(const ZetXsdFacets *facets, const void *value);
ZetBool ZetXsdBoolValidate(const ZetXsdFacets *facets, const void *value);

// Enumerations (a 32-bit value indexing the facets' texts). FromText leaves the
// value unchanged and returns ZET_FALSE for a text outside the list.
ZetBool ZetXsdEnumerationFromText(const ZetXsdFacets *facets, const ZetString *text, uint32_t *value);
// The value's text, or "ERROR!" outside the list.
const char *ZetXsdEnumerationName(const ZetXsdFacets *facets, uint32_t value);
// Appends the value's text; nothing and ZET_FALSE outside the list.
ZetBool ZetXsdEnumerationAppend(const ZetXsdFacets *facets, uint32_t value, ZetString *output);

// Writers: each appends to output and returns ZET_FALSE when an append fails.
// Prefix and namespace are written only when both are non-empty (null counts as empty).
// ZetXsdNamespaceInScope as the namespace writes the prefix without declaring it again.
extern const char ZetXsdNamespaceInScope[];
ZetBool ZetXsdWriteStartTagOpen(const char *name, const char *prefix, const char *ns, ZetString *output);
ZetBool ZetXsdWriteStartTag(const char *name, const char *prefix, const char *ns, ZetString *output);
ZetBool ZetXsdWriteEndTag(const char *name, const char *prefix, ZetString *output);
// '"' as "&quot;", '&' as "&amp;", '<' as "&lt;", the '>' of "]]>" as "&gt;";
// every other byte as it is.
ZetBool ZetXsdAppendEscaped(const ZetString *text, ZetString *output);
ZetBool ZetXsdAppendEscapedCStr(const char *text, ZetString *output);
// Element writers: start tag, value, end tag; an empty name writes the value only.
ZetBool ZetStringConvC2Xml(const ZetString *value, const char *name, const char *prefix, const char *ns,
                           ZetBool compact, ZetString *output);
ZetBool ZetXsdWriteRawElement(const ZetString *value, const char *name, const char *prefix, const char *ns,
                              ZetBool compact, ZetString *output);
ZetBool ZetIntConvC2Xml(const int32_t *value, const char *name, const char *prefix, const char *ns, ZetBool compact,
                        ZetString *output);
ZetBool ZetUintConvC2Xml(const uint32_t *value, const char *name, const char *prefix, const char *ns,
                         ZetBool compact, ZetString *output);
ZetBool ZetUint16ConvC2Xml(const uint16_t *value, const char *name, const char *prefix, const char *ns,
                           ZetBool compact, ZetString *output);
ZetBool ZetInt64ConvC2Xml(const int64_t *value, const char *name, const char *prefix, const char *ns,
                          ZetBool compact, ZetString *output);
ZetBool ZetUint64ConvC2Xml(const uint64_t *value, const char *name, const char *prefix, const char *ns,
                           ZetBool compact, ZetString *output);
ZetBool ZetBoolConvC2Xml(const ZetBool *value, const char *name, const char *prefix, const char *ns,
                         ZetBool compact, ZetString *output);
ZetBool ZetDataBufferConvC2Xml(const ZetDataBuffer *value, const char *name, const char *prefix, const char *ns,
                               ZetBool compact, ZetString *output);
// One element per entry; ZET_FALSE at the first entry that cannot be written.
ZetBool ZetVector_ZetStringConvC2Xml(const ZetVector_ZetString *value, const char *name, const char *prefix,
                                     const char *ns, ZetBool compact, ZetString *output);
ZetBool ZetVector_ZetXsdWriteRawElement(const ZetVector_ZetString *value, const char *name, const char *prefix,
                                        const char *ns, ZetBool compact, ZetString *output);
ZetBool ZetVector_ZetUintConvC2Xml(const ZetVector_ZetUint32 *value, const char *name, const char *prefix,
                                   const char *ns, ZetBool compact, ZetString *output);
