// The bottom layer of the session description: name/value properties, RTCP
// feedback messages with their negotiation, media sources and RTP payload
// formats with the "rtx"/"ulpfec" helpers. Plain values without locks; a
// failed assignment returns null and leaves the target owning nothing.
#pragma once

#include "Os/ZetString.h"
#include "Os/ZetVector.h"
#include "Signaling/ZetSessionRecordInternal.h"

typedef uint32_t ZetMediaType;
enum : ZetMediaType {
    ZET_MEDIA_TYPE_VIDEO = 0,
    ZET_MEDIA_TYPE_AUDIO = 1,
    ZET_MEDIA_TYPE_APPLICATION = 2,
    ZET_MEDIA_TYPE_TEXT = 3,
    ZET_MEDIA_TYPE_MESSAGE = 4,
};

typedef struct ZetProperty {
    ZetString name;
    ZetString value;
} ZetProperty;

ZetProperty *ZetPropertyConstruct(ZetProperty *p, const char *name, const char *value, ZetAllocator *allocator);
ZetProperty *ZetPropertyConstructCopy(ZetProperty *dst, const ZetProperty *src);
ZetProperty *ZetPropertyAssign(ZetProperty *dst, const ZetProperty *src);
void ZetPropertyDestruct(ZetProperty *p);
// Names and values equal byte for byte.
ZetBool ZetPropertyEqual(const ZetProperty *a, const ZetProperty *b);

ZET_SESSION_ELEMENT(ZetProperty, ZetPropertyEqual, ZetSession::Unordered<ZetProperty>);
ZET_DECLARE_CHECKED_VECTOR(ZetProperty);

typedef struct ZetFeedbackMessage {
    ZetString name; // "nack", "ccm fir", "abafb", "albr"
    ZetVector_ZetProperty attributes;
    ZetAllocator *allocator;
} ZetFeedbackMessage;

ZetFeedbackMessage *ZetFeedbackMessageConstruct(ZetFeedbackMessage *message, const char *name,
                                                ZetAllocator *allocator);
ZetFeedbackMessage *ZetFeedbackMessageConstructCopy(ZetFeedbackMessage *dst, const ZetFeedbackMessage *src);
ZetFeedbackMessage *ZetFeedbackMessageAssign(ZetFeedbackMessage *dst, const ZetFeedbackMessage *src);
void ZetFeedbackMessageDestruct(ZetFeedbackMessage *message);
// False, with the attributes unchanged, when the copy fails.
ZetBool ZetFeedbackMessageSetAttributes(ZetFeedbackMessage *message, const ZetVector_ZetProperty *properties);
// Names equal byte for byte and equal attribute lists.
ZetBool ZetFeedbackMessageEqual(const ZetFeedbackMessage *a, const ZetFeedbackMessage *b);

ZET_SESSION_ELEMENT(ZetFeedbackMessage, ZetFeedbackMessageEqual, ZetSession::Unordered<ZetFeedbackMessage>);
ZET_DECLARE_CHECKED_VECTOR(ZetFeedbackMessage);
// Some entry's name equals the message's name, ASCII case-insensitively.
ZetBool ZetVector_ZetFeedbackMessageContainsName(const ZetVector_ZetFeedbackMessage *supported,
                                                 const ZetFeedbackMessage *message);
// Keeps, in order and with their own attributes, the messages whose names the
// supported list contains; erases the others.
void ZetVector_ZetFeedbackMessageNegotiate(ZetVector_ZetFeedbackMessage *list,
                                           const ZetVector_ZetFeedbackMessage *supported);

// "video", "audio", "application", "text", "message"; "ERROR!" for any other value.
const char *ZetMediaTypeToString(ZetMediaType type);
// ASCII case-insensitive; false, with *type untouched, for any other text.
ZetBool ZetMediaTypeFromString(const char *text, ZetMediaType *type);

typedef struct ZetSource {
    uint32_t id; // the key of list comparison and sorting
    uint32_t secondaryId;
    ZetBool secondaryIdPresent;
    ZetString name;
    ZetMediaType type;
    ZetBool enabled;
    ZetVector_ZetProperty properties;
    ZetString label;
    ZetAllocator *allocator;
} ZetSource;

// Note the order: media type before id.
ZetSource *ZetSourceConstruct(ZetSource *source, ZetMediaType type, uint32_t id, ZetAllocator *allocator);
ZetSource *ZetSourceConstructCopy(ZetSource *dst, const ZetSource *src);
ZetSource *ZetSourceAssign(ZetSource *dst, const ZetSource *src);
void ZetSourceDestruct(ZetSource *source);
// Every field but the allocator; a clear secondaryIdPresent hides secondaryId.
ZetBool ZetSourceEqual(const ZetSource *a, const ZetSource *b);
// Exchanges the two records whole, allocators included; never fails.
void ZetSourceSwap(ZetSource *a, ZetSource *b);

inline ZetBool ZetSourceIdEqual(const ZetSource *a, const ZetSource *b) { return a->id == b->id; }
inline ZetBool ZetSourceIdLess(const ZetSource *a, const ZetSource *b) { return a->id < b->id; }
// The list instance compares and orders by id alone.
ZET_SESSION_ELEMENT(ZetSource, ZetSourceIdEqual, ZetSourceIdLess);
ZET_DECLARE_CHECKED_VECTOR(ZetSource);
// Same count and the same id at each position.
inline ZetBool ZetVector_ZetSourceEqualIds(const ZetVector_ZetSource *a, const ZetVector_ZetSource *b) {
    return ZetVector_ZetSourceEqual(a, b);
}
// Stable: sources with equal ids keep their relative order. Never allocates
// more than a merge buffer and never fails.
void ZetVector_ZetSourceSortById(ZetSource *first, ZetSource *last);
// Appends to added, changed and removed what a sorted walk by id finds
// between the lists; with oldList null, added becomes a copy of newList and
// the others are untouched. False on an allocation failure, leaving what had
// been appended.
ZetBool ZetVector_ZetSourceDiff(const ZetVector_ZetSource *newList, const ZetVector_ZetSource *oldList,
                                ZetVector_ZetSource *added, ZetVector_ZetSource *changed,
                                ZetVector_ZetSource *removed);

typedef struct ZetMedia {
    uint32_t payloadType; // below 128
    uint32_t apt;         // meaningful when aptPresent
    ZetString name;
    uint32_t clockRate; // 0: not given
    uint32_t channels;
    ZetVector_ZetInt bindings; // meaningful when bindingsPresent
    ZetVector_ZetFeedbackMessage feedbackMessages;
    ZetVector_ZetProperty properties;
    ZetBool bindingsPresent;
    ZetBool aptPresent;
    ZetAllocator *allocator;
} ZetMedia;

// clockRate 0, channels 1, no apt, no bindings, empty lists.
ZetMedia *ZetMediaConstruct(ZetMedia *media, uint32_t payloadType, const char *name, ZetAllocator *allocator);
// "rtx" retransmitting payload type apt at the clock rate of that format.
ZetMedia *ZetMediaConstructRtx(ZetMedia *media, uint32_t payloadType, uint32_t clockRate, uint32_t apt,
                               ZetAllocator *allocator);
ZetMedia *ZetMediaConstructUlpfec(ZetMedia *media, uint32_t payloadType, uint32_t clockRate,
                                  ZetAllocator *allocator);
ZetMedia *ZetMediaConstructCopy(ZetMedia *dst, const ZetMedia *src);
// Name, payload type, apt, clock rate and channels only; lists empty, no bindings.
ZetMedia *ZetMediaConstructFormatOnly(ZetMedia *dst, const ZetMedia *src);
ZetMedia *ZetMediaAssign(ZetMedia *dst, const ZetMedia *src);
void ZetMediaDestruct(ZetMedia *media);
uint32_t ZetMediaGetPayloadType(const ZetMedia *media);
// Same name (bytes), clock rate and channels: the rule lists compare by.
ZetBool ZetMediaIsSameFormat(const ZetMedia *a, const ZetMedia *b);
// By name (ZetStringCompare), then clock rate; channels take no part.
ZetBool ZetMediaLess(const ZetMedia *a, const ZetMedia *b);
// ZetStringHash of the name + clockRate + channels, modulo 2^32.
uint32_t ZetMediaHash(const ZetMedia *media);
// False without bindings.
ZetBool ZetMediaHasBinding(const ZetMedia *media, uint32_t payloadType);

// The list instance compares by format and orders by ZetMediaLess.
ZET_SESSION_ELEMENT(ZetMedia, ZetMediaIsSameFormat, ZetMediaLess);
ZET_DECLARE_CHECKED_VECTOR(ZetMedia);

typedef ZetBool (*ZetMediaPredicate)(const ZetMedia *element, const ZetMedia *key);
// predicate(element, key) holds for some element, tried in list order.
ZetBool ZetVector_ZetMediaFindIf(const ZetVector_ZetMedia *list, const ZetMedia *key, ZetMediaPredicate predicate);
// The first format named exactly "ulpfec"; when out is given the match is
// copy-constructed into it, and a copy that fails gives false.
ZetBool ZetVector_ZetMediaFindUlpfec(const ZetVector_ZetMedia *list, ZetMedia *out);
// The first format named exactly "rtx" with apt present and equal to payloadType;
// out as above.
ZetBool ZetVector_ZetMediaFindRtx(const ZetVector_ZetMedia *list, uint32_t payloadType, ZetMedia *out);
// Erase "ulpfec" and "rtx" (ASCII case-insensitive), or "rtx" alone; the rest keep their order.
void ZetVector_ZetMediaRemoveFecAndRtx(ZetVector_ZetMedia *list);
void ZetVector_ZetMediaRemoveRtx(ZetVector_ZetMedia *list);
// Appends copies by the same-format rule: formats of b missing from a to
// onlyInB, formats of a missing from b to onlyInA, formats of a found in b to
// inBoth. Each output may be null; a copy that cannot be made is skipped.
void ZetVector_ZetMediaDiff(const ZetVector_ZetMedia *a, const ZetVector_ZetMedia *b, ZetVector_ZetMedia *onlyInB,
                            ZetVector_ZetMedia *onlyInA, ZetVector_ZetMedia *inBoth);
