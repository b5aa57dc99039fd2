// Properties, feedback messages, sources and payload formats. Copies take the
// source's allocator; assignments copy first (ZetSession::AssignByCopy).
#include "Signaling/ZetMedia.h"

#include <algorithm>

#include "Os/ZetAssert.h"

using namespace ZetSession;

// Lengths are compared first, so the loop can index both ranges up to aLength and neither needs a
// terminator. Two empty ranges are equal without a byte being read.
bool ZetSession::EqualNoCase(const char *a, ZetSizeT aLength, const char *b, ZetSizeT bLength) {
    if (aLength != bLength)
        return false;
    // Folds only A to Z, so the result does not depend on the locale and other bytes must match
    // exactly. 'R' is 82, and 82 - 65 + 97 = 114 is 'r', which makes "RTX" equal "rtx".
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    for (ZetSizeT i = 0; i < aLength; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Property.

ZetProperty *ZetPropertyConstruct(ZetProperty *p, const char *name, const char *value, ZetAllocator *allocator) {
    ZET_ASSERT(p && name && value);
    if (ZetStringConstructCStr(&p->name, name, allocator) == nullptr)
        return nullptr;
    if (ZetStringConstructCStr(&p->value, value, allocator) == nullptr) {
        // The name is already built here and must be released, since a caller that gets null will
        // not destruct p.
        ZetStringDestruct(&p->name);
        return nullptr;
    }
    return p;
}

ZetProperty *ZetPropertyConstructCopy(ZetProperty *dst, const ZetProperty *src) {
    return MakeInOrder(Copy(&dst->name, &src->name), Copy(&dst->value, &src->value)) ? dst : nullptr;
}

void ZetPropertyDestruct(ZetProperty *p) {
    ZetStringDestruct(&p->name);
    ZetStringDestruct(&p->value);
}

ZetProperty *ZetPropertyAssign(ZetProperty *dst, const ZetProperty *src) {
    return AssignByCopy(dst, src, ZetPropertyConstructCopy, ZetPropertyDestruct, [](ZetProperty *p) {
        // A property has no allocator field of its own, so the name's allocator is read before the
        // strings are destructed. Both strings are then rebuilt empty, which keeps a later
        // destruct of the target valid.
        ZetAllocator *allocator = p->name.allocator;
        ZetPropertyDestruct(p);
        ZetStringConstructDefault(&p->name, allocator);
        ZetStringConstructDefault(&p->value, allocator);
    });
}

ZetBool ZetPropertyEqual(const ZetProperty *a, const ZetProperty *b) {
    return ZetStringEqual(&a->name, &b->name) && ZetStringEqual(&a->value, &b->value);
}

// Feedback message.

ZetFeedbackMessage *ZetFeedbackMessageConstruct(ZetFeedbackMessage *message, const char *name,
                                                ZetAllocator *allocator) {
    // The name is the only step whose failure is checked. Doing it first means a null return has
    // no attribute list to clean up.
    if (ZetStringConstructCStr(&message->name, name, allocator) == nullptr)
        return nullptr;
    ZetVector_ZetPropertyConstructDefault(&message->attributes, allocator);
    message->allocator = allocator;
    return message;
}

ZetFeedbackMessage *ZetFeedbackMessageConstructCopy(ZetFeedbackMessage *dst, const ZetFeedbackMessage *src) {
    if (!MakeInOrder(Copy(&dst->name, &src->name), Copy(&dst->attributes, &src->attributes)))
        return nullptr;
    // Written only once both copies hold, so after a null return this field of dst must not be
    // read.
    dst->allocator = src->allocator;
    return dst;
}

void ZetFeedbackMessageDestruct(ZetFeedbackMessage *message) {
    ZetStringDestruct(&message->name);
    ZetVector_ZetPropertyDestruct(&message->attributes);
}

ZetFeedbackMessage *ZetFeedbackMessageAssign(ZetFeedbackMessage *dst, const ZetFeedbackMessage *src) {
    return AssignByCopy(dst, src, ZetFeedbackMessageConstructCopy, ZetFeedbackMessageDestruct,
                        [](ZetFeedbackMessage *m) {
                            ZetFeedbackMessageDestruct(m);
                            // The destructor touches only the name and the attributes, so
                            // m->allocator is still good for rebuilding both members empty.
                            ZetStringConstructDefault(&m->name, m->allocator);
                            ZetVector_ZetPropertyConstructDefault(&m->attributes, m->allocator);
                        });
}

ZetBool ZetFeedbackMessageSetAttributes(ZetFeedbackMessage *message, const ZetVector_ZetProperty *properties) {
    return ReplaceList(&message->attributes, properties);
}

// Stricter than the negotiation: "NACK" and "nack" match there, but are unequal here.
ZetBool ZetFeedbackMessageEqual(const ZetFeedbackMessage *a, const ZetFeedbackMessage *b) {
    return ZetStringEqual(&a->name, &b->name) && ZetVector_ZetPropertyEqual(&a->attributes, &b->attributes);
}

ZetBool ZetVector_ZetFeedbackMessageContainsName(const ZetVector_ZetFeedbackMessage *supported,
                                                 const ZetFeedbackMessage *message) {
    // Attributes take no part, so a "nack" with attributes matches a supported "nack" without any.
    // An empty supported list matches nothing.
    for (const ZetFeedbackMessage *p = supported->begin; p != supported->end; ++p)
        if (EqualNoCase(&p->name, &message->name))
            return ZET_TRUE;
    return ZET_FALSE;
}

void ZetVector_ZetFeedbackMessageNegotiate(ZetVector_ZetFeedbackMessage *list,
                                           const ZetVector_ZetFeedbackMessage *supported) {
    // The predicate names what to erase, hence the negation. With an empty supported list every
    // message goes; duplicates of a supported name all stay.
    EraseIf(list, [supported](const ZetFeedbackMessage *m) {
        return !ZetVector_ZetFeedbackMessageContainsName(supported, m);
    });
}

// Media type names.

static const char *const kMediaTypeNames[] = {"video", "audio", "application", "text", "message"};

// The value is the table index, so the names must stay in the order of the ZET_MEDIA_TYPE
// constants. The type is unsigned, so one upper bound is enough: 4 gives "message", 5 gives
// "ERROR!".
const char *ZetMediaTypeToString(ZetMediaType type) {
    // The value can come from a peer: outside the table it is named, not read past.
    return type < ZET_COUNTOF(kMediaTypeNames) ? kMediaTypeNames[type] : "ERROR!";
}

// The matching index is itself the type: "Audio" differs from "video" at index 0, matches at index
// 1 and yields 1. "ERROR!" is not in the table and so does not convert back. The text must be
// non-null and terminated, as strlen reads it.
ZetBool ZetMediaTypeFromString(const char *text, ZetMediaType *type) {
    for (ZetMediaType i = 0; i < ZET_COUNTOF(kMediaTypeNames); ++i) {
        if (EqualNoCase(kMediaTypeNames[i], strlen(kMediaTypeNames[i]), text, strlen(text))) {
            *type = i;
            return ZET_TRUE;
        }
    }
    return ZET_FALSE;
}

// Source.

ZetSource *ZetSourceConstruct(ZetSource *source, ZetMediaType type, uint32_t id, ZetAllocator *allocator) {
    source->id = id;
    source->secondaryId = 0;
    source->secondaryIdPresent = ZET_FALSE;
    ZetStringConstructDefault(&source->name, allocator);
    source->type = type;
    source->enabled = ZET_FALSE;
    ZetVector_ZetPropertyConstructDefault(&source->properties, allocator);
    ZetStringConstructDefault(&source->label, allocator);
    source->allocator = allocator;
    return source;
}

ZetSource *ZetSourceConstructCopy(ZetSource *dst, const ZetSource *src) {
    if (!MakeInOrder(Copy(&dst->name, &src->name), Copy(&dst->label, &src->label),
                     Copy(&dst->properties, &src->properties)))
        return nullptr;
    // Plain fields are copied one by one, so a field added to ZetSource has to be added here, in
    // the constructor and in ZetSourceEqual.
    dst->id = src->id;
    dst->secondaryId = src->secondaryId;
    dst->secondaryIdPresent = src->secondaryIdPresent;
    dst->type = src->type;
    dst->enabled = src->enabled;
    dst->allocator = src->allocator;
    return dst;
}

void ZetSourceDestruct(ZetSource *source) {
    ZetStringDestruct(&source->name);
    ZetStringDestruct(&source->label);
    ZetVector_ZetPropertyDestruct(&source->properties);
}

ZetSource *ZetSourceAssign(ZetSource *dst, const ZetSource *src) {
    return AssignByCopy(dst, src, ZetSourceConstructCopy, ZetSourceDestruct, [](ZetSource *s) {
        ZetSourceDestruct(s);
        // The destructor leaves the plain fields alone, so type, id and allocator can still be
        // read, and they are passed by value before the constructor overwrites them. The emptied
        // source keeps its type and id but becomes disabled and loses its secondary id.
        ZetSourceConstruct(s, s->type, s->id, s->allocator);
    });
}

ZetBool ZetSourceEqual(const ZetSource *a, const ZetSource *b) {
    if (a->id != b->id || a->secondaryIdPresent != b->secondaryIdPresent)
        return ZET_FALSE;
    // The flags are known to be equal here, so testing one covers both. Two sources without a
    // secondary id stay equal even if the hidden values are 0 and 7.
    if (a->secondaryIdPresent && a->secondaryId != b->secondaryId)
        return ZET_FALSE;
    return a->type == b->type && a->enabled == b->enabled && ZetStringEqual(&a->name, &b->name) &&
           ZetStringEqual(&a->label, &b->label) && ZetVector_ZetPropertyEqual(&a->properties, &b->properties);
}

void ZetSourceSwap(ZetSource *a, ZetSource *b) { std::swap(*a, *b); }

// An empty range has no first source to read an allocator from, so null is passed instead of
// dereferencing first.
void ZetVector_ZetSourceSortById(ZetSource *first, ZetSource *last) {
    // The merge buffer comes from the sources' own allocator.
    StableSort(first, last, first != last ? first->allocator : nullptr,
               [](const ZetSource &a, const ZetSource &b) { return a.id < b.id; });
}

namespace {

// Positions of a source list in stable id order, without copying the sources.
struct SortedView {
    // Borrowed pointers into the list given to Build. That list must outlive the view and must not
    // grow or move meanwhile; the destructor frees only the pointer array.
    ZetVector<const ZetSource *> order;
    explicit SortedView(ZetAllocator *allocator) { ZetContainers::VectorConstructDefault(&order, allocator); }
    ~SortedView() { ZetContainers::VectorDestruct(&order); }
    bool Build(const ZetVector_ZetSource *list) {
        // This reservation is what lets the loop write through order.end without a check. Build is
        // meant for one call per view, because a second would append behind the first while
        // reserving only for its own list.
        if (!ZetContainers::VectorReserve(&order, ZetVector_ZetSourceSize(list)))
            return false;
        for (const ZetSource *p = list->begin; p != list->end; ++p)
            *order.end++ = p;
        // Stability matters for duplicates: sources with equal ids stay in list order, and the
        // diff pairs them in that order.
        StableSort(order.begin, order.end, order.allocator,
                   [](const ZetSource *a, const ZetSource *b) { return a->id < b->id; });
        return true;
    }
};

} // namespace

ZetBool ZetVector_ZetSourceDiff(const ZetVector_ZetSource *newList, const ZetVector_ZetSource *oldList,
                                ZetVector_ZetSource *added, ZetVector_ZetSource *changed,
                                ZetVector_ZetSource *removed) {
    if (oldList == nullptr)
        return ReplaceList(added, newList);
    // The views point into both input lists, so added, changed and removed must be different lists
    // from these; appending to an input could move the sources being walked.
    SortedView news(newList->allocator), olds(oldList->allocator);
    if (!news.Build(newList) || !olds.Build(oldList))
        return ZET_FALSE;
    ZetSizeT newSize = ZetVector_ZetSourceSize(newList), oldSize = ZetVector_ZetSourceSize(oldList);
    // Upper bounds for the walk: each new source is added at most once, each old one removed at
    // most once, and changes cannot outnumber either list. The appends below still copy strings
    // and lists, so they are checked as well.
    if (!ZetVector_ZetSourceReserve(added, ZetVector_ZetSourceSize(added) + newSize) ||
        !ZetVector_ZetSourceReserve(changed, ZetVector_ZetSourceSize(changed) + std::max(newSize, oldSize)) ||
        !ZetVector_ZetSourceReserve(removed, ZetVector_ZetSourceSize(removed) + oldSize))
        return ZET_FALSE;
    const ZetSource *const *n = news.order.begin, *const *o = olds.order.begin;
    // Merges the two sorted views. With new ids 1, 3, 4 and old ids 1, 2, 4: the 1s are compared,
    // 2 is removed, 3 is added, and the 4s are compared.
    while (n != news.order.end && o != olds.order.end) {
        if ((*n)->id < (*o)->id) {
            if (!ZetVector_ZetSourcePushBack(added, *n++))
                return ZET_FALSE;
        } else if ((*n)->id == (*o)->id) {
            // The new version is what goes into changed. Equal ids pair off one to one: with new
            // 7, 7 and old 7, the first pair is compared and the second new 7 ends up in added.
            if (!ZetSourceEqual(*n, *o) && !ZetVector_ZetSourcePushBack(changed, *n))
                return ZET_FALSE;
            ++n;
            ++o;
        } else if (!ZetVector_ZetSourcePushBack(removed, *o++)) {
            return ZET_FALSE;
        }
    }
    // The walk stops when one view runs out, so at most one of these two tail loops has anything
    // left to do.
    for (; n != news.order.end; ++n)
        if (!ZetVector_ZetSourcePushBack(added, *n))
            return ZET_FALSE;
    for (; o != olds.order.end; ++o)
        if (!ZetVector_ZetSourcePushBack(removed, *o))
            return ZET_FALSE;
    return ZET_TRUE;
}

// Payload format.

static ZetMedia *MediaConstructScalars(ZetMedia *media, uint32_t payloadType, ZetAllocator *allocator) {
    // Sets everything except the name, which the caller must construct itself. Nothing here
    // reports failure, so callers do the fallible name first.
    media->payloadType = payloadType;
    media->apt = 0;
    media->clockRate = 0;
    media->channels = 1;
    ZetVector_ZetIntConstructDefault(&media->bindings, allocator);
    ZetVector_ZetFeedbackMessageConstructDefault(&media->feedbackMessages, allocator);
    ZetVector_ZetPropertyConstructDefault(&media->properties, allocator);
    media->bindingsPresent = ZET_FALSE;
    media->aptPresent = ZET_FALSE;
    media->allocator = allocator;
    return media;
}

ZetMedia *ZetMediaConstruct(ZetMedia *media, uint32_t payloadType, const char *name, ZetAllocator *allocator) {
    if (ZetStringConstructCStr(&media->name, name, allocator) == nullptr)
        return nullptr;
    return MediaConstructScalars(media, payloadType, allocator);
}

ZetMedia *ZetMediaConstructRtx(ZetMedia *media, uint32_t payloadType, uint32_t clockRate, uint32_t apt,
                               ZetAllocator *allocator) {
    if (ZetMediaConstruct(media, payloadType, "rtx", allocator) == nullptr)
        return nullptr;
    // These must follow the constructor, which resets clockRate and apt to 0 and clears
    // aptPresent.
    media->clockRate = clockRate;
    media->apt = apt;
    // Without this flag ZetVector_ZetMediaFindRtx would ignore the apt just stored.
    media->aptPresent = ZET_TRUE;
    return media;
}

ZetMedia *ZetMediaConstructUlpfec(ZetMedia *media, uint32_t payloadType, uint32_t clockRate,
                                  ZetAllocator *allocator) {
    if (ZetMediaConstruct(media, payloadType, "ulpfec", allocator) == nullptr)
        return nullptr;
    media->clockRate = clockRate;
    return media;
}

ZetMedia *ZetMediaConstructFormatOnly(ZetMedia *dst, const ZetMedia *src) {
    if (ZetStringConstructCopy(&dst->name, &src->name) == nullptr)
        return nullptr;
    // Has to run before the copies below, because it writes defaults into the same fields. The
    // lists are built empty on the source's allocator, so the name is the only copy that can fail.
    MediaConstructScalars(dst, src->payloadType, src->allocator);
    dst->apt = src->apt;
    dst->aptPresent = src->aptPresent;
    dst->clockRate = src->clockRate;
    dst->channels = src->channels;
    return dst;
}

ZetMedia *ZetMediaConstructCopy(ZetMedia *dst, const ZetMedia *src) {
    if (!MakeInOrder(Copy(&dst->name, &src->name), Copy(&dst->feedbackMessages, &src->feedbackMessages),
                     Copy(&dst->bindings, &src->bindings), Copy(&dst->properties, &src->properties)))
        return nullptr;
    dst->payloadType = src->payloadType;
    dst->apt = src->apt;
    dst->clockRate = src->clockRate;
    dst->channels = src->channels;
    dst->bindingsPresent = src->bindingsPresent;
    dst->aptPresent = src->aptPresent;
    dst->allocator = src->allocator;
    return dst;
}

void ZetMediaDestruct(ZetMedia *media) {
    ZetStringDestruct(&media->name);
    ZetVector_ZetFeedbackMessageDestruct(&media->feedbackMessages);
    ZetVector_ZetIntDestruct(&media->bindings);
    ZetVector_ZetPropertyDestruct(&media->properties);
}

ZetMedia *ZetMediaAssign(ZetMedia *dst, const ZetMedia *src) {
    return AssignByCopy(dst, src, ZetMediaConstructCopy, ZetMediaDestruct, [](ZetMedia *m) {
        ZetMediaDestruct(m);
        // The name is rebuilt separately because MediaConstructScalars does not touch it. The
        // emptied format keeps its payload type, with clock rate 0 and one channel.
        ZetStringConstructDefault(&m->name, m->allocator);
        MediaConstructScalars(m, m->payloadType, m->allocator);
    });
}

uint32_t ZetMediaGetPayloadType(const ZetMedia *media) { return media->payloadType; }

// Payload type and apt take no part: formats numbered 96 and 100 are the same if name, clock rate
// and channels agree, and so are two "rtx" formats with one clock rate but different apt values.
ZetBool ZetMediaIsSameFormat(const ZetMedia *a, const ZetMedia *b) {
    return ZetStringEqual(&a->name, &b->name) && a->clockRate == b->clockRate && a->channels == b->channels;
}

ZetBool ZetMediaLess(const ZetMedia *a, const ZetMedia *b) {
    int order = ZetStringCompare(&a->name, &b->name);
    if (order != 0)
        return order < 0;
    // Formats that differ only in channels are unordered here, neither less than the other,
    // although ZetMediaIsSameFormat tells them apart.
    return a->clockRate < b->clockRate;
}

// Uses exactly the fields ZetMediaIsSameFormat compares, so same formats hash alike. Mixing in
// payloadType or apt would break that. Different formats may collide: 8000 with 2 channels and
// 8001 with 1 both add 8002.
uint32_t ZetMediaHash(const ZetMedia *media) { return ZetStringHash(&media->name) + media->clockRate + media->channels; }

ZetBool ZetMediaHasBinding(const ZetMedia *media, uint32_t payloadType) {
    // The flag decides, not the list: entries left in bindings are ignored while it is clear.
    if (!media->bindingsPresent)
        return ZET_FALSE;
    for (const ZetInt *p = media->bindings.begin; p != media->bindings.end; ++p)
        if (uint32_t(*p) == payloadType)
            return ZET_TRUE;
    return ZET_FALSE;
}

// The element is passed first and the key second, which matters for a one-sided predicate: with
// ZetMediaLess this asks whether some element orders before the key.
ZetBool ZetVector_ZetMediaFindIf(const ZetVector_ZetMedia *list, const ZetMedia *key, ZetMediaPredicate predicate) {
    for (const ZetMedia *p = list->begin; p != list->end; ++p)
        if (predicate(p, key))
            return ZET_TRUE;
    return ZET_FALSE;
}

// A found format is reported only once the caller holds its copy.
static ZetBool FoundInto(const ZetMedia *match, ZetMedia *out) {
    if (match == nullptr)
        return ZET_FALSE;
    // A null out only asks whether there is a match. Otherwise out is constructed, not assigned,
    // so it must not own anything beforehand, and the caller destructs it after a true result.
    return out == nullptr || ZetMediaConstructCopy(out, match) != nullptr;
}

ZetBool ZetVector_ZetMediaFindUlpfec(const ZetVector_ZetMedia *list, ZetMedia *out) {
    const ZetMedia *match = std::find_if(list->begin, list->end, [](const ZetMedia &m) {
        return ZetStringEqualCStr(&m.name, "ulpfec") != 0;
    });
    // std::find_if reports no match as list->end, which must not be dereferenced and is turned
    // into null here.
    return FoundInto(match == list->end ? nullptr : match, out);
}

ZetBool ZetVector_ZetMediaFindRtx(const ZetVector_ZetMedia *list, uint32_t payloadType, ZetMedia *out) {
    // The argument is the payload type being retransmitted, not the one of the "rtx" entry: for
    // 96, an "rtx" numbered 97 with apt 96 matches. The aptPresent test keeps a search for payload
    // type 0 from matching an entry whose apt is merely the default 0.
    const ZetMedia *match = std::find_if(list->begin, list->end, [payloadType](const ZetMedia &m) {
        return ZetStringEqualCStr(&m.name, "rtx") && m.aptPresent && m.apt == payloadType;
    });
    return FoundInto(match == list->end ? nullptr : match, out);
}

void ZetVector_ZetMediaRemoveFecAndRtx(ZetVector_ZetMedia *list) {
    // Ignores case, unlike the two find helpers: an entry named "RTX" is erased here but not found
    // by ZetVector_ZetMediaFindRtx.
    EraseIf(list, [](const ZetMedia *m) { return EqualNoCase(&m->name, "ulpfec") || EqualNoCase(&m->name, "rtx"); });
}

void ZetVector_ZetMediaRemoveRtx(ZetVector_ZetMedia *list) {
    EraseIf(list, [](const ZetMedia *m) { return EqualNoCase(&m->name, "rtx"); });
}

void ZetVector_ZetMediaDiff(const ZetVector_ZetMedia *a, const ZetVector_ZetMedia *b, ZetVector_ZetMedia *onlyInB,
                            ZetVector_ZetMedia *onlyInA, ZetVector_ZetMedia *inBoth) {
    // A copy that fails is skipped: the split goes on with the next format.
    if (onlyInA != nullptr || inBoth != nullptr) {
        for (const ZetMedia *p = a->begin; p != a->end; ++p) {
            // Entries for inBoth are copied from a, so they carry a's payload type, bindings and
            // feedback messages even where b's differ. The outputs must not be a or b, since
            // appending could move the formats being walked.
            ZetVector_ZetMedia *to = ZetVector_ZetMediaFindIf(b, p, ZetMediaIsSameFormat) ? inBoth : onlyInA;
            if (to != nullptr)
                (void)ZetVector_ZetMediaPushBack(to, p);
        }
    }
    // The first walk visits only a's formats, so those found only in b need a walk of their own.
    if (onlyInB != nullptr)
        for (const ZetMedia *p = b->begin; p != b->end; ++p)
            if (!ZetVector_ZetMediaFindIf(a, p, ZetMediaIsSameFormat))
                (void)ZetVector_ZetMediaPushBack(onlyInB, p);
}
