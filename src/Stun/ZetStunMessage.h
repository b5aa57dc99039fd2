// STUN messages (RFC 5389 with the ICE attributes): building, encoding and
// decoding. Decoding copies nothing: the transaction ID, every value and every
// reason are views sharing the received packet's block. A request that fails to
// decode becomes its own error response in place, ready to send back.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetVector.h"
#include "transport/ZetSocket.h"

#define ZET_STUN_TRANSACTION_ID_SIZE_ 16
#define ZET_STUN_HEADER_SIZE 20

// Classes (bits 0x0110 of the type) and the one method this engine uses.
#define ZET_STUN_CLASS_REQUEST ((uint16_t)0x0000)
#define ZET_STUN_CLASS_INDICATION ((uint16_t)0x0010)
#define ZET_STUN_CLASS_SUCCESS_RESPONSE ((uint16_t)0x0100)
#define ZET_STUN_CLASS_ERROR_RESPONSE ((uint16_t)0x0110)
#define ZET_STUN_CLASS_MASK ((uint16_t)0x0110)
#define ZET_STUN_METHOD_MASK ((uint16_t)0x3EEF)
#define ZET_STUN_METHOD_BINDING ((uint16_t)0x0001)

typedef uint16_t ZetStunAttributeType;
#define ZET_STUN_ATTRIBUTE_MAPPED_ADDRESS ((ZetStunAttributeType)0x0001)
#define ZET_STUN_ATTRIBUTE_USERNAME ((ZetStunAttributeType)0x0006)
#define ZET_STUN_ATTRIBUTE_MESSAGE_INTEGRITY ((ZetStunAttributeType)0x0008)
#define ZET_STUN_ATTRIBUTE_ERROR_CODE ((ZetStunAttributeType)0x0009)
#define ZET_STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES ((ZetStunAttributeType)0x000A)
#define ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS ((ZetStunAttributeType)0x0020)
#define ZET_STUN_ATTRIBUTE_PRIORITY ((ZetStunAttributeType)0x0024)
#define ZET_STUN_ATTRIBUTE_USE_CANDIDATE ((ZetStunAttributeType)0x0025)
#define ZET_STUN_ATTRIBUTE_ALTERNATE_SERVER ((ZetStunAttributeType)0x8023)
#define ZET_STUN_ATTRIBUTE_8024 ((ZetStunAttributeType)0x8024)
#define ZET_STUN_ATTRIBUTE_FINGERPRINT ((ZetStunAttributeType)0x8028)
#define ZET_STUN_ATTRIBUTE_ICE_CONTROLLED ((ZetStunAttributeType)0x8029)
#define ZET_STUN_ATTRIBUTE_ICE_CONTROLLING ((ZetStunAttributeType)0x802A)

ZET_DECLARE_VECTOR(ZetStunAttributeType);

typedef struct ZetStunError {
    uint16_t code;        // 300 to 699
    ZetDataBuffer reason; // phrase without terminator; shared, not copied
} ZetStunError;

typedef struct ZetStunAttribute {
    ZetStunAttributeType type;
    ZetDataBuffer value; // raw value as on the wire, without padding
    union {              // by type; other types have only the raw value
        ZetSocketAddress address;                   // 0x0001, 0x0020 (plain), 0x8023
        ZetStunError error;                         // 0x0009
        ZetVector_ZetStunAttributeType unknownList; // 0x000A
        uint32_t priority;                          // 0x0024
        uint64_t tieBreaker;                        // 0x8029, 0x802A
        uint32_t words[2];                          // 0x8024
    } typed;
} ZetStunAttribute;

ZetStunAttribute *ZetStunAttributeConstructCopy(ZetStunAttribute *attribute, ZetStunAttribute *source);
ZetStunAttribute *ZetStunAttributeAssign(ZetStunAttribute *attribute, ZetStunAttribute *source);
void ZetStunAttributeDestruct(ZetStunAttribute *attribute);
// Attributes are never compared; both stop the process.
ZetBool ZetStunAttributeEqual(ZetStunAttribute *a, ZetStunAttribute *b);
ZetBool ZetStunAttributeLess(ZetStunAttribute *a, ZetStunAttribute *b);

ZET_ELEMENT_RECORD(ZetStunAttribute);
ZET_DECLARE_VECTOR(ZetStunAttribute);

typedef struct ZetStunMessage {
    uint16_t type;                       // method | class, two top bits 0
    ZetDataBuffer transactionId;         // 16 bytes: the magic cookie, then 12 random bytes
    ZetVector_ZetStunAttribute attributes; // in message order
} ZetStunMessage;

// Errors. NULL for a code outside 300 to 699; a NULL reason gives an empty one.
ZetStunError *ZetStunErrorConstruct(ZetStunError *error, uint16_t code, const ZetDataBuffer *reason);
ZetStunError *ZetStunErrorConstructCopy(ZetStunError *error, ZetStunError *source);
ZetStunError *ZetStunErrorAssign(ZetStunError *error, ZetStunError *source);
void ZetStunErrorDestruct(ZetStunError *error);
uint16_t ZetStunErrorGetCodeClass(const ZetStunError *error); // 300, 400, 500 or 600
uint16_t ZetStunErrorGetCodeClass_(uint16_t code);
// The reason an ERROR-CODE gets when built without one.
const char *ZetStunErrorGetDefaultReason(uint16_t code);

// Attribute builders; NULL, nothing allocated, when memory fails.
// Raw value copy; not for the types with a builder of their own (assertion).
ZetStunAttribute *ZetStunAttributeConstructGeneric_(ZetStunAttribute *attribute, ZetStunAttributeType type,
                                                    const void *data, ZetSizeT length, ZetAllocator *allocator);
// MAPPED-ADDRESS or ALTERNATE-SERVER (or XOR-MAPPED-ADDRESS before its XOR).
ZetStunAttribute *ZetStunAttributeConstructSocketAddress_(ZetStunAttribute *attribute, ZetStunAttributeType type,
                                                          const ZetSocketAddress *address, ZetAllocator *allocator);
ZetStunAttribute *ZetStunAttributeConstructXorMappedAddress(ZetStunAttribute *attribute,
                                                            const ZetSocketAddress *address,
                                                            const ZetDataBuffer *transactionId,
                                                            ZetAllocator *allocator);
// reason NULL: the default reason; reasonLength -1: strlen(reason).
ZetStunAttribute *ZetStunAttributeConstructErrorCode(ZetStunAttribute *attribute, uint16_t code, const char *reason,
                                                     ZetSizeT reasonLength, ZetAllocator *allocator);
ZetStunAttribute *ZetStunAttributeConstructPriority(ZetStunAttribute *attribute, uint32_t priority,
                                                    ZetAllocator *allocator);
ZetStunAttribute *ZetStunAttributeConstructIceControlled(ZetStunAttribute *attribute, uint64_t tieBreaker,
                                                         ZetAllocator *allocator);
ZetStunAttribute *ZetStunAttributeConstructIceControlling(ZetStunAttribute *attribute, uint64_t tieBreaker,
                                                          ZetAllocator *allocator);
ZetStunAttribute *ZetStunAttributeConstructUnknownAttributes(ZetStunAttribute *attribute,
                                                             const ZetVector_ZetStunAttributeType *types,
                                                             ZetAllocator *allocator);

// Typed getters; NULL when the attribute is of another type.
const ZetSocketAddress *ZetStunAttributeGetSocketAddress(const ZetStunAttribute *attribute);
const ZetStunError *ZetStunAttributeGetError(const ZetStunAttribute *attribute);
const ZetVector_ZetStunAttributeType *ZetStunAttributeGetUnknownAttributes(const ZetStunAttribute *attribute);
const uint32_t *ZetStunAttributeGetPriority(const ZetStunAttribute *attribute);
const uint64_t *ZetStunAttributeGetTieBreaker(const ZetStunAttribute *attribute);

// Messages. NULL when the method has a bit of 0xC110 or the class a bit outside 0x0110.
ZetStunMessage *ZetStunMessageConstruct(ZetStunMessage *message, uint16_t method, uint16_t messageClass,
                                        ZetAllocator *allocator);
// A response (class 0x0100 or 0x0110) to a request, sharing its transaction ID.
ZetStunMessage *ZetStunMessageConstructResponse(ZetStunMessage *message, uint16_t messageClass,
                                                const ZetStunMessage *request, ZetAllocator *allocator);
// Decodes; NULL when the bytes are not STUN. *errorResponseBuilt is set when a
// malformed request came back as its own error response.
ZetStunMessage *ZetStunMessageConstructFromBuffer(ZetStunMessage *message, const ZetDataBuffer *buffer,
                                                  ZetBool checkCookie, ZetBool *errorResponseBuilt,
                                                  ZetAllocator *allocator);
void ZetStunMessageDestruct(ZetStunMessage *message);
// Appends a copy of the attribute.
ZetBool ZetStunMessageAddAttribute(ZetStunMessage *message, ZetStunAttribute *attribute);
// The first attribute of the type, or NULL.
const ZetStunAttribute *ZetStunMessageFindAttribute(const ZetStunMessage *message, ZetStunAttributeType type);
uint16_t ZetStunMessageGetClass(const ZetStunMessage *message);
const char *ZetStunMessageGetClassName(const ZetStunMessage *message);

ZetBool ZetStunMessageEncode(const ZetStunMessage *message, ZetDataBuffer *out, ZetAllocator *allocator);
// Appends MESSAGE-INTEGRITY keyed with the key bytes; nothing appended on failure.
ZetBool ZetStunMessageAddMessageIntegrity(ZetStunMessage *message, const void *key, ZetSizeT keyLength,
                                          ZetBool fingerprintFollows, ZetAllocator *allocator);
// Checks MESSAGE-INTEGRITY over the buffer the message was decoded from.
ZetBool ZetStunMessageCheckMessageIntegrity(const ZetStunMessage *message, const ZetDataBuffer *received,
                                            const void *key, ZetSizeT keyLength);
ZetBool ZetStunMessageHasMagicCookie(const ZetStunMessage *message);
// "2112a442-xxxxxxxx-xxxxxxxx-xxxxxxxx" (35 characters); returns the full length.
int ZetStunMessagePrintTransactionId(const ZetDataBuffer *transactionId, char *text, ZetSizeT size);
