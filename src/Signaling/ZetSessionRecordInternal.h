// Internal helpers shared by the session-description records: the container
// element binding, name comparisons, member-by-member copies that unwind, and
// the one assignment rule. The public headers include it for the binding
// macro; nothing else here is for callers outside src/Signaling.
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>

#include "Os/ZetString.h"
#include "Os/ZetVector.h"

// Binds a record to the container families with an explicit element equality
// and ordering (the list instances compare differently from the records).
#define ZET_SESSION_ELEMENT(T, EQUAL, LESS)                                                                          \
    template <> struct ZetElementTraits<T> {                                                                         \
        static bool copy(T *dst, const T *src) { return T##ConstructCopy(dst, src) != nullptr; }                     \
        static void destroy(T *x) { T##Destruct(x); }                                                                \
        static bool assign(T *dst, const T *src) { return T##Assign(dst, src) != nullptr; }                          \
        static bool equal(const T *a, const T *b) { return EQUAL(a, b) != 0; }                                       \
        static bool less(const T *a, const T *b) { return LESS(a, b) != 0; }                                         \
    }

namespace ZetSession {

// For element types that have no ordering.
template <class T> inline ZetBool Unordered(const T *, const T *) { return ZET_FALSE; }

// ASCII case-insensitive equality over the whole lengths (the texts may hold NULs).
bool EqualNoCase(const char *a, ZetSizeT aLength, const char *b, ZetSizeT bLength);
inline bool EqualNoCase(const ZetString *a, const ZetString *b) {
    return EqualNoCase(ZetStringCStr(a), ZetStringLength(a), ZetStringCStr(b), ZetStringLength(b));
}
inline bool EqualNoCase(const ZetString *a, const char *text) {
    return EqualNoCase(ZetStringCStr(a), ZetStringLength(a), text, strlen(text));
}

// Stable sort of bitwise-movable elements in O(n log n), merging through a
// buffer from the allocator; without one it falls back to insertion.
template <class T, class Less> void StableSort(T *first, T *last, ZetAllocator *allocator, Less less) {
    ZetSizeT n = ZetSizeT(last - first);
    if (n < 2)
        return;
    T *buffer = allocator != nullptr ? ZetContainers::AllocateArray<T>(allocator, n) : nullptr;
    if (buffer == nullptr) {
        for (ZetSizeT i = 1; i < n; ++i)
            for (ZetSizeT j = i; j > 0 && less(first[j], first[j - 1]); --j)
                std::swap(first[j], first[j - 1]);
        return;
    }
    // Bottom-up: runs of width w are merged pairwise into the buffer and back.
    for (ZetSizeT w = 1; w < n; w *= 2) {
        ZetSizeT out = 0;
        for (ZetSizeT lo = 0; lo < n; lo += 2 * w) {
            ZetSizeT mid = std::min(lo + w, n), hi = std::min(lo + 2 * w, n), i = lo, j = mid;
            while (i < mid && j < hi)
                memcpy(static_cast<void *>(buffer + out++), first + (less(first[j], first[i]) ? j++ : i++), sizeof(T));
            while (i < mid)
                memcpy(static_cast<void *>(buffer + out++), first + i++, sizeof(T));
            while (j < hi)
                memcpy(static_cast<void *>(buffer + out++), first + j++, sizeof(T));
        }
        memcpy(static_cast<void *>(first), buffer, n * sizeof(T));
    }
    ZetContainers::DeallocateArray(allocator, buffer, n);
}

// Every assignment copies first and replaces the target only on success, so
// owned blocks always go back to the allocator that made them. A failure
// leaves the target destroyed, as callers expect, but owning nothing and
// usable again (`clear` destructs it and rebuilds it empty without allocating).
template <class T, class Copy, class Destruct, class Clear>
T *AssignByCopy(T *dst, const T *src, Copy copy, Destruct destruct, Clear clear) {
    if (dst == src)
        return dst;
    T fresh;
    if (copy(&fresh, src) == nullptr) {
        clear(dst);
        return nullptr;
    }
    destruct(dst);
    *dst = fresh;
    return dst;
}

// Replaces a list with a copy of another made in the list's own allocator;
// on failure the list is unchanged.
template <class T> bool ReplaceList(ZetVector<T> *list, const ZetVector<T> *src) {
    if (list == src)
        return true;
    ZetVector<T> fresh;
    if (ZetContainers::VectorConstructRange(&fresh, src->begin, src->end, list->allocator, nullptr) == nullptr)
        return false;
    ZetContainers::VectorDestruct(list);
    *list = fresh;
    return true;
}

// One owned member of a record being built: make() builds it, undo() releases it.
template <class Make, class Undo> struct Step {
    Make make;
    Undo undo;
};
template <class Make, class Undo> Step(Make, Undo) -> Step<Make, Undo>;

// Copy steps for the member kinds the records hold.
inline auto Copy(ZetString *dst, const ZetString *src) {
    return Step{[=] { return ZetStringConstructCopy(dst, src) != nullptr; }, [=] { ZetStringDestruct(dst); }};
}
template <class T> auto Copy(ZetVector<T> *dst, const ZetVector<T> *src) {
    return Step{[=] { return ZetContainers::VectorConstructCopy(dst, src) != nullptr; },
                [=] { ZetContainers::VectorDestruct(dst); }};
}

// Makes the members in order; when one fails, releases those made, last first.
inline bool MakeInOrder() { return true; }
template <class First, class... Rest> bool MakeInOrder(First first, Rest... rest) {
    if (!first.make())
        return false;
    if (MakeInOrder(rest...))
        return true;
    first.undo();
    return false;
}

// Erases, in place and keeping the order of the rest, every element for which
// drop(element) holds.
template <class T, class Drop> void EraseIf(ZetVector<T> *list, Drop drop) {
    T *p = list->begin;
    while (p != list->end) {
        if (drop(p))
            ZetContainers::VectorErase(list, p, nullptr);
        else
            ++p;
    }
}

} // namespace ZetSession
