// Roster and mesh records. Copies are built member by member and unwound on a
// failure; an assignment replaces its target only once the copy is whole.
#include "Cmcp/ZetCmcpRoster.h"

namespace {

using ZetSession::Copy;
using ZetSession::MakeInOrder;
using ZetSession::Step;

// Copies first; the target changes only on success.
template <class T, class CopyFn, class DestructFn> T *AssignWhole(T *dst, const T *src, CopyFn copy, DestructFn destruct) {
    // Copying would also give the right result here, since the copy is made before the target is
    // released; returning early saves that work.
    if (dst == src)
        return dst;
    T fresh;
    if (copy(&fresh, src) == nullptr)
        return nullptr;
    // The old contents go only after the copy has succeeded, so a failure above leaves dst
    // untouched. The plain struct assignment then hands the buffers of fresh to dst. That is why
    // fresh is not destructed: doing so would free what dst now owns.
    destruct(dst);
    *dst = fresh;
    return dst;
}

auto CopyUri(ZetUri *dst, const ZetUri *src) {
    // A step pairs the building of one member with its undoing, so that MakeInOrder can take back
    // the members already built when a later one fails.
    return Step{[=] { return ZetUriConstructCopy(dst, src) != nullptr; }, [=] { ZetUriDestruct(dst); }};
}

auto MakeText(ZetString *dst, const char *text, ZetAllocator *allocator) {
    // A null text is taken as an empty one, so callers may leave out an id or a display text.
    return Step{[=] { return ZetStringConstructCStr(dst, text != nullptr ? text : "", allocator) != nullptr; },
                [=] { ZetStringDestruct(dst); }};
}

template <class T, class Equal> bool ListsEqual(const ZetVector<T> *a, const ZetVector<T> *b, Equal equal) {
    // Equal sizes are needed before the loop, which moves both pointers but tests only the end of
    // a. Order counts: the same sources in another order compare as different.
    if (ZetContainers::VectorSize(a) != ZetContainers::VectorSize(b))
        return false;
    for (const T *x = a->begin, *y = b->begin; x != a->end; ++x, ++y)
        if (!equal(x, y))
            return false;
    return true;
}

ZetBool Result(bool value) {
    return value ? ZET_TRUE : ZET_FALSE;
}

} // namespace

ZetCmcpRosterEntry *ZetCmcpRosterEntryConstruct(ZetCmcpRosterEntry *entry, const ZetUri *uri,
                                                const char *displayText, ZetAllocator *allocator) {
    if (!MakeInOrder(CopyUri(&entry->uri, uri), MakeText(&entry->displayText, displayText, allocator)))
        return nullptr;
    // Built last and outside the steps: its result is not checked, so nothing after it can fail
    // and call for an unwind.
    ZetVector_ZetSourceConstructDefault(&entry->sources, allocator);
    return entry;
}

ZetCmcpRosterEntry *ZetCmcpRosterEntryConstructCopy(ZetCmcpRosterEntry *dst, const ZetCmcpRosterEntry *src) {
    // If the sources cannot be copied, the display text and the URI already built in dst are
    // destructed again, so a null result leaves nothing for the caller to release.
    return MakeInOrder(CopyUri(&dst->uri, &src->uri), Copy(&dst->displayText, &src->displayText),
                       Copy(&dst->sources, &src->sources))
               ? dst
               : nullptr;
}

ZetCmcpRosterEntry *ZetCmcpRosterEntryAssign(ZetCmcpRosterEntry *dst, const ZetCmcpRosterEntry *src) {
    return AssignWhole(dst, src, ZetCmcpRosterEntryConstructCopy, ZetCmcpRosterEntryDestruct);
}

void ZetCmcpRosterEntryDestruct(ZetCmcpRosterEntry *entry) {
    // Members go in the reverse of the order in which the constructors build them.
    ZetVector_ZetSourceDestruct(&entry->sources);
    ZetStringDestruct(&entry->displayText);
    ZetUriDestruct(&entry->uri);
}

ZetBool ZetCmcpRosterEntryEqual(const ZetCmcpRosterEntry *a, const ZetCmcpRosterEntry *b) {
    return Result(ZetUriEqual(&a->uri, &b->uri) && ZetStringEqual(&a->displayText, &b->displayText) &&
                  ListsEqual(&a->sources, &b->sources, [](const ZetSource *x, const ZetSource *y) {
                      return ZetSourceEqual(x, y) != ZET_FALSE;
                  }));
}

ZetCmcpMeshFocus *ZetCmcpMeshFocusConstruct(ZetCmcpMeshFocus *focus, const char *id, const char *displayText,
                                            ZetAllocator *allocator) {
    if (!MakeInOrder(MakeText(&focus->id, id, allocator), MakeText(&focus->displayText, displayText, allocator)))
        return nullptr;
    ZetVector_ZetStringConstructDefault(&focus->addresses, allocator);
    return focus;
}

ZetCmcpMeshFocus *ZetCmcpMeshFocusConstructCopy(ZetCmcpMeshFocus *dst, const ZetCmcpMeshFocus *src) {
    // Each step owns one member of dst. A null result means that the members built so far were
    // released, and dst must then not be destructed.
    return MakeInOrder(Copy(&dst->id, &src->id), Copy(&dst->addresses, &src->addresses),
                       Copy(&dst->displayText, &src->displayText))
               ? dst
               : nullptr;
}

ZetCmcpMeshFocus *ZetCmcpMeshFocusAssign(ZetCmcpMeshFocus *dst, const ZetCmcpMeshFocus *src) {
    return AssignWhole(dst, src, ZetCmcpMeshFocusConstructCopy, ZetCmcpMeshFocusDestruct);
}

void ZetCmcpMeshFocusDestruct(ZetCmcpMeshFocus *focus) {
    ZetStringDestruct(&focus->displayText);
    ZetVector_ZetStringDestruct(&focus->addresses);
    ZetStringDestruct(&focus->id);
}

ZetBool ZetCmcpMeshFocusEqual(const ZetCmcpMeshFocus *a, const ZetCmcpMeshFocus *b) {
    return Result(ZetStringEqual(&a->id, &b->id) && ZetVector_ZetStringEqual(&a->addresses, &b->addresses) &&
                  ZetStringEqual(&a->displayText, &b->displayText));
}

ZetCmcpMeshEntry *ZetCmcpMeshEntryConstruct(ZetCmcpMeshEntry *entry, const char *id, ZetAllocator *allocator) {
    if (!MakeInOrder(MakeText(&entry->id, id, allocator)))
        return nullptr;
    ZetStringConstructDefault(&entry->gateway, allocator);
    ZetVector_ZetCmcpMeshFocusConstructDefault(&entry->foci, allocator);
    ZetVector_ZetStringConstructDefault(&entry->removedFoci, allocator);
    // The optional members are constructed even though they start as absent, so that copying and
    // destructing can treat them alike without looking at the presence bytes.
    entry->gatewayPresent = entry->fociPresent = entry->removedFociPresent = 0;
    entry->words[0] = entry->words[1] = 0;
    return entry;
}

ZetCmcpMeshEntry *ZetCmcpMeshEntryConstructCopy(ZetCmcpMeshEntry *dst, const ZetCmcpMeshEntry *src) {
    // Absent parts are copied too, which keeps dst fully constructed. The presence bytes and words
    // follow once nothing can fail any more.
    if (!MakeInOrder(Copy(&dst->id, &src->id), Copy(&dst->gateway, &src->gateway), Copy(&dst->foci, &src->foci),
                     Copy(&dst->removedFoci, &src->removedFoci)))
        return nullptr;
    dst->gatewayPresent = src->gatewayPresent;
    dst->fociPresent = src->fociPresent;
    dst->removedFociPresent = src->removedFociPresent;
    dst->words[0] = src->words[0];
    dst->words[1] = src->words[1];
    return dst;
}

ZetCmcpMeshEntry *ZetCmcpMeshEntryAssign(ZetCmcpMeshEntry *dst, const ZetCmcpMeshEntry *src) {
    return AssignWhole(dst, src, ZetCmcpMeshEntryConstructCopy, ZetCmcpMeshEntryDestruct);
}

void ZetCmcpMeshEntryDestruct(ZetCmcpMeshEntry *entry) {
    ZetVector_ZetStringDestruct(&entry->removedFoci);
    ZetVector_ZetCmcpMeshFocusDestruct(&entry->foci);
    ZetStringDestruct(&entry->gateway);
    ZetStringDestruct(&entry->id);
}

ZetBool ZetCmcpMeshEntryEqual(const ZetCmcpMeshEntry *a, const ZetCmcpMeshEntry *b) {
    // Presence is compared as yes or no, so the bytes 1 and 2 both mean present. With 0 and 0 the
    // contents are ignored, and with 1 and 0 the entries differ even if the contents match.
    const auto part = [](uint8_t aPresent, uint8_t bPresent, bool equal) {
        return (aPresent != 0) == (bPresent != 0) && (aPresent == 0 || equal);
    };
    // The content comparisons are arguments, so they run before part looks at the presence bytes.
    // An absent part must therefore still be a constructed value, which the constructors see to.
    return Result(ZetStringEqual(&a->id, &b->id) &&
                  part(a->gatewayPresent, b->gatewayPresent, ZetStringEqual(&a->gateway, &b->gateway)) &&
                  part(a->fociPresent, b->fociPresent, ZetVector_ZetCmcpMeshFocusEqual(&a->foci, &b->foci)) &&
                  part(a->removedFociPresent, b->removedFociPresent,
                       ZetVector_ZetStringEqual(&a->removedFoci, &b->removedFoci)) &&
                  a->words[0] == b->words[0] && a->words[1] == b->words[1]);
}
