// The client's string maps and the handle containers of remote sources and
// participants. A handle is one pointer to a reference-counted record: every
// copy a container makes takes a reference, every element it destroys drops
// one, so a vector of handles keeps its records alive. Elements move inside
// storage bitwise, which carries their reference along unchanged.
#pragma once

#include "Os/ZetStringContainers.h"
#include "Os/ZetVector.h"
#include "client/ZetOrderedMap.h"

// ---- String maps. The hash map ZetUnordered_ZetString__ZetString is the base
// library's (Os/ZetStringContainers.h); the ordered map is the client's.

ZET_DECLARE_MAP(ZetString, ZetString);

// ---- Handles.

struct ZetRemoteSourceImpl;
struct ZetRemoteParticipantImpl;

typedef struct ZetRemoteSource {
    struct ZetRemoteSourceImpl *impl;
} ZetRemoteSource;

typedef struct ZetRemoteParticipant {
    struct ZetRemoteParticipantImpl *impl;
} ZetRemoteParticipant;

// Defined with the records (client/ZetRemoteParticipant.h); each logs the count after the change.
void ZetRemoteSourceImplAddReference(struct ZetRemoteSourceImpl *source);
void ZetRemoteSourceImplRemoveReference(struct ZetRemoteSourceImpl *source);
void ZetRemoteParticipantImplAddReference(struct ZetRemoteParticipantImpl *participant);
void ZetRemoteParticipantImplRemoveReference(struct ZetRemoteParticipantImpl *participant);

// Element semantics of a handle: copy and assignment take a reference on the
// new record before the old one goes (self-assignment keeps the record), a
// destroyed element drops its reference; handles compare by record.
template <class H, class R, void (*Add)(R *), void (*Remove)(R *)> struct ZetHandleElementTraits {
    static bool copy(H *dst, const H *src) {
        dst->impl = src->impl;
        if (dst->impl != nullptr)
            Add(dst->impl);
        return true;
    }
    static void destroy(H *h) {
        if (h->impl != nullptr)
            Remove(h->impl);
        h->impl = nullptr;
    }
    static bool assign(H *dst, const H *src) {
        R *old = dst->impl;
        copy(dst, src);
        if (old != nullptr)
            Remove(old);
        return true;
    }
    static bool equal(const H *a, const H *b) { return a->impl == b->impl; }
    static bool less(const H *a, const H *b) { return a->impl < b->impl; }
};

template <>
struct ZetElementTraits<ZetRemoteSource>
    : ZetHandleElementTraits<ZetRemoteSource, ZetRemoteSourceImpl, ZetRemoteSourceImplAddReference,
                             ZetRemoteSourceImplRemoveReference> {};
template <>
struct ZetElementTraits<ZetRemoteParticipant>
    : ZetHandleElementTraits<ZetRemoteParticipant, ZetRemoteParticipantImpl, ZetRemoteParticipantImplAddReference,
                             ZetRemoteParticipantImplRemoveReference> {};

// Takes a reference on src's source, then drops the one dst held; returns dst.
inline ZetRemoteSource *ZetRemoteSourceHandleAssign(ZetRemoteSource *dst, const ZetRemoteSource *src) {
    ZetElementTraits<ZetRemoteSource>::assign(dst, src);
    return dst;
}

// The two vectors; PushBack grows to twice the size (2 when empty) and takes a
// reference on the appended handle's record, ZET_FALSE when it cannot grow.
ZET_DECLARE_CHECKED_VECTOR(ZetRemoteSource);
ZET_DECLARE_CHECKED_VECTOR(ZetRemoteParticipant);
