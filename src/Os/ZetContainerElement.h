// What the container families know about their element types: how to copy,
// assign, destroy, compare and order one element. Scalars need nothing; an
// engine record opts in with ZET_ELEMENT_RECORD, which binds its
// ConstructCopy/Destruct/Assign/Equal/Less functions by the naming convention.
// Elements move inside container storage bitwise, so a record held directly in
// a vector or deque must not point into itself (hold lists and maps by pointer).
#pragma once

#include <type_traits>

#include "Os/ZetAllocator.h"
#include "Os/ZetAssert.h"
#include "Os/ZetTypes.h"

// Plain values: copies are assignments and never fail, destruction does nothing.
// Records must not fall in here by accident, hence the scalar-only default.
template <class T> struct ZetElementTraits {
    static_assert(std::is_scalar_v<T>, "records need ZET_ELEMENT_RECORD or ZET_ELEMENT_PLAIN");
    static bool copy(T *dst, const T *src) {
        *dst = *src;
        return true;
    }
    static void destroy(T *) {}
    static bool assign(T *dst, const T *src) {
        *dst = *src;
        return true;
    }
    static bool equal(const T *a, const T *b) { return *a == *b; }
    static bool less(const T *a, const T *b) { return *a < *b; }
};

// A record whose copy is a plain byte copy (no storage of its own).
#define ZET_ELEMENT_PLAIN(T)                                                                                         \
    template <> struct ZetElementTraits<T> {                                                                         \
        static bool copy(T *dst, const T *src) {                                                                     \
            *dst = *src;                                                                                             \
            return true;                                                                                             \
        }                                                                                                            \
        static void destroy(T *) {}                                                                                  \
        static bool assign(T *dst, const T *src) {                                                                   \
            *dst = *src;                                                                                             \
            return true;                                                                                             \
        }                                                                                                            \
    }

// An engine record with T##ConstructCopy, T##Destruct, T##Assign and, where the
// container needs them, T##Equal and T##Less. Equal and Less are bound lazily
// (dependent calls), so records without an ordering can still be held.
#define ZET_ELEMENT_RECORD(T)                                                                                        \
    template <> struct ZetElementTraits<T> {                                                                         \
        static bool copy(T *dst, const T *src) { return T##ConstructCopy(dst, const_cast<T *>(src)) != nullptr; }    \
        static void destroy(T *x) { T##Destruct(x); }                                                                \
        static bool assign(T *dst, const T *src) { return T##Assign(dst, const_cast<T *>(src)) != nullptr; }         \
        template <class U = T> static bool equal(const U *a, const U *b) {                                           \
            return T##Equal(const_cast<U *>(a), const_cast<U *>(b)) != 0;                                            \
        }                                                                                                            \
        template <class U = T> static bool less(const U *a, const U *b) {                                            \
            return T##Less(const_cast<U *>(a), const_cast<U *>(b)) != 0;                                             \
        }                                                                                                            \
    }

namespace ZetContainers {

// Precondition check of a checked instance: `where` is the instance operation's
// name, null for the unchecked instances of the base library.
inline void Check(const char *where, bool condition, const char *text, int line) {
    if (where != nullptr && !condition)
        ZetAssertFailed(text, where, __FILE__, line);
}

template <class T> T *AllocateArray(ZetAllocator *allocator, ZetSizeT n) {
    if (n > ZetSizeT(-1) / sizeof(T))
        return nullptr;
    return static_cast<T *>(ZetAllocatorAllocate(allocator, n * sizeof(T)));
}

template <class T> void DeallocateArray(ZetAllocator *allocator, T *p, ZetSizeT n) {
    if (p != nullptr)
        ZetAllocatorDeallocate(allocator, p, n * sizeof(T));
}

// memmove kept out of line: inlined into the containers, the compiler's bounds
// analysis reports impossible paths (empty storage) as overflows.
void MoveBytes(void *dst, const void *src, ZetSizeT bytes);

// Moves n elements to dst (ranges may overlap); the source slots become raw.
template <class T> void Relocate(T *dst, T *src, ZetSizeT n) {
    static_assert(std::is_trivially_copyable_v<T>, "elements are engine records moved bitwise");
    if (n != 0 && dst != src)
        MoveBytes(dst, src, n * sizeof(T));
}

// Destroys [first, last) from the last element to the first.
template <class T> void DestroyBackward(T *first, T *last) {
    while (last != first)
        ZetElementTraits<T>::destroy(--last);
}

} // namespace ZetContainers
