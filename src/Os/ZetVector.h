// Growable arrays (the ZetVector family). One template holds the operations;
// ZET_DECLARE_VECTOR(T) produces the named instance ZetVector_T with its
// ZetVector_T<Operation> functions. Declare an instance once, next to its
// element type (scalar instances are declared at the end of this header).
// Growth doubles from 2; storage comes from and goes back to the allocator
// given at construction; failures are ZET_FALSE or null, never exceptions.
#pragma once

#include <algorithm>

#include "Os/ZetContainerElement.h"

// Keeps the elements in one block: live ones from begin to end, raw slots from there to
// capacityEnd. Copies are added by VectorAppendCopies in free slots at the end or by
// VectorInsertCopies at a given index, and both undo their own work when a copy fails. Relocate
// moves elements bitwise and leaves the old slots raw, so a moved element is not destroyed where
// it was. The macros at the end wrap the templates in plainly named functions. The struct has no
// destructor, so each vector has to be constructed and destructed by explicit calls.
template <class T> struct ZetVector {
    // Stays the same from construction on: assignment and swap may replace the block but not this,
    // because a block has to go back to the allocator it came from.
    ZetAllocator *allocator;
    T *begin;       // null when the vector has no storage
    T *end;         // one past the last element
    T *capacityEnd; // one past the last slot
};

namespace ZetContainers {

// The traits decide how an element is copied, assigned, destroyed and compared. Their copy and
// assign report failure as false, which is why the operations below have undo paths.
template <class T> using VT = ZetElementTraits<T>;

// Two null pointers subtract to 0, so a vector without storage has size and capacity 0 and needs
// no special case.
template <class T> ZetSizeT VectorSize(const ZetVector<T> *v) { return ZetSizeT(v->end - v->begin); }
template <class T> ZetSizeT VectorCapacity(const ZetVector<T> *v) { return ZetSizeT(v->capacityEnd - v->begin); }

template <class T> ZetVector<T> *VectorConstructDefault(ZetVector<T> *v, ZetAllocator *allocator) {
    v->allocator = allocator;
    v->begin = v->end = v->capacityEnd = nullptr;
    return v;
}

// Takes storage for exactly n elements; n = 0 leaves the vector without storage.
template <class T> bool VectorTakeStorage(ZetVector<T> *v, ZetSizeT n) {
    if (n == 0)
        return true;
    // The old pointers are overwritten without being freed, so this is for vectors that have no
    // block yet. The size stays 0 until the caller fills the slots.
    T *p = AllocateArray<T>(v->allocator, n);
    if (p == nullptr)
        return false;
    v->begin = v->end = p;
    v->capacityEnd = p + n;
    return true;
}

// The block is returned with its full slot count, not the number of elements. With the pointers
// reset and the allocator kept, the vector is empty and can be filled again.
template <class T> void VectorDestruct(ZetVector<T> *v) {
    DestroyBackward(v->begin, v->end);
    DeallocateArray(v->allocator, v->begin, VectorCapacity(v));
    v->begin = v->end = v->capacityEnd = nullptr;
}

// Appends copies of source(0) .. source(n - 1) into storage that has room; on a
// failed copy the copies made are destroyed and the vector is as before.
template <class T, class Source> bool VectorAppendCopies(ZetVector<T> *v, ZetSizeT n, Source source) {
    // end moves only after a successful copy, so start to end is exactly what a failure has to
    // destroy. If the third of five copies fails, two are destroyed and end returns to start.
    T *start = v->end;
    for (ZetSizeT i = 0; i < n; ++i) {
        if (!VT<T>::copy(v->end, source(i))) {
            DestroyBackward(start, v->end);
            v->end = start;
            return false;
        }
        ++v->end;
    }
    return true;
}

template <class T>
ZetVector<T> *VectorConstruct(ZetVector<T> *v, ZetSizeT n, const T *value, ZetAllocator *allocator) {
    VectorConstructDefault(v, allocator);
    if (!VectorTakeStorage(v, n))
        return nullptr;
    // The source ignores its index and hands out the same value n times. After a failed copy the
    // block is released as well, leaving v empty.
    if (!VectorAppendCopies(v, n, [value](ZetSizeT) { return value; })) {
        VectorDestruct(v);
        return nullptr;
    }
    return v;
}

template <class T>
ZetVector<T> *VectorConstructRange(ZetVector<T> *v, const T *first, const T *last, ZetAllocator *allocator,
                                   const char *check) {
    // Comes before the difference is used as a count, since a reversed range would make it
    // negative.
    Check(check, first <= last, "first <= last", __LINE__);
    VectorConstructDefault(v, allocator);
    if (!VectorTakeStorage(v, ZetSizeT(last - first)))
        return nullptr;
    if (!VectorAppendCopies(v, ZetSizeT(last - first), [first](ZetSizeT i) { return first + i; })) {
        VectorDestruct(v);
        return nullptr;
    }
    return v;
}

// The copy uses the source's allocator and gets just as many slots as the source has elements, so
// spare capacity is not carried over. An empty source needs no block.
template <class T> ZetVector<T> *VectorConstructCopy(ZetVector<T> *v, const ZetVector<T> *src) {
    return VectorConstructRange(v, src->begin, src->end, src->allocator, nullptr);
}

// Moves the elements into the new storage p of newCapacity slots around a gap
// of `gap` slots at `index` (already filled by the caller) and frees the old.
template <class T> void VectorAdopt(ZetVector<T> *v, T *p, ZetSizeT newCapacity, ZetSizeT index, ZetSizeT gap) {
    // With 3 elements, index 1 and gap 2, element 0 goes to slot 0 and elements 1 and 2 go to
    // slots 3 and 4, so the new size is 5. newCapacity must be at least size + gap. The size is
    // taken first because the pointers change below.
    ZetSizeT size = VectorSize(v);
    Relocate(p, v->begin, index);
    Relocate(p + index + gap, v->begin + index, size - index);
    DeallocateArray(v->allocator, v->begin, VectorCapacity(v));
    v->begin = p;
    v->end = p + size + gap;
    v->capacityEnd = p + newCapacity;
}

// Grows to exactly n slots and leaves any doubling to the caller; a smaller n changes nothing.
// Growth moves the elements, so pointers into the vector are then invalid. Passing the size as
// index with a gap of 0 moves them all in one piece.
template <class T> bool VectorReserve(ZetVector<T> *v, ZetSizeT n) {
    if (VectorCapacity(v) >= n)
        return true;
    T *p = AllocateArray<T>(v->allocator, n);
    if (p == nullptr)
        return false;
    VectorAdopt(v, p, n, VectorSize(v), 0);
    return true;
}

// Inserts copies of source(0) .. source(n - 1) before index. `source` may point
// into the vector itself: `shifted` maps an element address to where it lies
// after the tail moved up by n.
template <class T, class Source>
bool VectorInsertCopies(ZetVector<T> *v, ZetSizeT index, ZetSizeT n, ZetSizeT newCapacity, Source source) {
    if (n == 0)
        return true;
    ZetSizeT size = VectorSize(v);
    // newCapacity matters only on this path, where it must be at least size + n.
    if (size + n > VectorCapacity(v)) {
        // Copies are made from the old storage before it goes.
        T *p = AllocateArray<T>(v->allocator, newCapacity);
        if (p == nullptr)
            return false;
        // The gap in the new block is filled before any old element moves. A failure therefore has
        // only the copies made so far and the new block to give back, and the vector itself has
        // not changed.
        for (ZetSizeT i = 0; i < n; ++i) {
            if (!VT<T>::copy(p + index + i, source(i, false))) {
                DestroyBackward(p + index, p + index + i);
                DeallocateArray(v->allocator, p, newCapacity);
                return false;
            }
        }
        VectorAdopt(v, p, newCapacity, index, n);
        return true;
    }
    T *pos = v->begin + index;
    // The tail overlaps its new place when it is longer than n, so Relocate has to cope with
    // overlap. The slots it opens are raw until filled. v->end keeps its old value until the
    // copies are done, because VectorShifted tests against it.
    Relocate(pos + n, pos, size - index);
    for (ZetSizeT i = 0; i < n; ++i) {
        if (!VT<T>::copy(pos + i, source(i, true))) {
            // Once the copies made so far are destroyed, moving the tail back closes the gap and
            // every element is in its former slot.
            DestroyBackward(pos, pos + i);
            Relocate(pos, pos + n, size - index);
            return false;
        }
    }
    v->end += n;
    return true;
}

// Where an element that was at `p` lies once the tail from `pos` moved up by n.
template <class T> const T *VectorShifted(const ZetVector<T> *v, const T *p, const T *pos, ZetSizeT n) {
    // In [a b c] with pos at b and n = 2, c moves from slot 2 to slot 4 while a stays in slot 0.
    // An address outside the vector comes back unchanged.
    return (p >= pos && p < v->end) ? p + n : p;
}

template <class T> bool VectorPushBack(ZetVector<T> *v, const T *value) {
    // Nothing moves while there is a free slot, so value may be an element of this same vector.
    // The growing path below allows that too, as it copies before the old block is released.
    if (v->end != v->capacityEnd)
        return VectorAppendCopies(v, 1, [value](ZetSizeT) { return value; });
    ZetSizeT size = VectorSize(v);
    // The vector is full here, so its size equals its capacity and the slots grow from 0 to 2, 4,
    // 8 and so on.
    return VectorInsertCopies(v, size, 1, v->begin ? 2 * size : 2, [value](ZetSizeT, bool) { return value; });
}

// Appends *value by moving its bytes in (elements are relocatable): the
// vector now owns what it held, and the caller must not destroy it. False,
// with *value still the caller's, when out of memory.
template <class T> bool VectorPushBackTaken(ZetVector<T> *v, T *value) {
    // Growing only moves elements, so unlike VectorPushBack no element copy can fail here; running
    // out of memory is the one cause of failure.
    if (v->end == v->capacityEnd && !VectorReserve(v, v->begin ? 2 * VectorSize(v) : 2))
        return false;
    Relocate(v->end, value, 1);
    ++v->end;
    return true;
}

// The vector must not be empty, as this is not tested. The freed slot stays part of the capacity.
template <class T> void VectorPopBack(ZetVector<T> *v) {
    VT<T>::destroy(--v->end);
}

template <class T> T *VectorInsert(ZetVector<T> *v, T *pos, const T *value, const char *check) {
    Check(check, pos >= v->begin && pos <= v->end, "(pos >= x->begin) && (pos <= x->end)", __LINE__);
    // Kept as an index because growth replaces the block, after which pos would point into the old
    // one.
    ZetSizeT index = ZetSizeT(pos - v->begin);
    ZetSizeT size = VectorSize(v);
    ZetSizeT grown = v->begin ? 2 * size : 2;
    // shifted is false while copies are made from the old block, where value still lies. It is
    // true after the tail moved up in place, when value may be one slot further on.
    auto source = [&](ZetSizeT, bool shifted) { return shifted ? VectorShifted(v, value, pos, 1) : value; };
    if (!VectorInsertCopies(v, index, 1, grown, source))
        return nullptr;
    return v->begin + index;
}

// Doubles the capacity, or starts at 2 * n without a block, but gives no less than is needed.
// Capacity 4 and size 3 with n = 10 give max(8, 13) = 13; a vector without a block gets 6 slots
// for n = 3.
template <class T> ZetSizeT VectorGrownCapacity(const ZetVector<T> *v, ZetSizeT n) {
    return std::max(v->begin ? 2 * VectorCapacity(v) : 2 * n, VectorSize(v) + n);
}

template <class T> bool VectorInsertN(ZetVector<T> *v, T *pos, ZetSizeT n, const T *value, const char *check) {
    Check(check, pos >= v->begin && pos <= v->end, "(pos >= x->begin) && (pos <= x->end)", __LINE__);
    // All n copies read the same element. If it lay in the tail it has moved by the full n before
    // the first copy, so the same mapped address serves each of them.
    auto source = [&](ZetSizeT, bool shifted) { return shifted ? VectorShifted(v, value, pos, n) : value; };
    return VectorInsertCopies(v, ZetSizeT(pos - v->begin), n, VectorGrownCapacity(v, n), source);
}

template <class T>
bool VectorInsertRange(ZetVector<T> *v, T *pos, const T *first, const T *last, const char *check) {
    Check(check, first <= last, "first <= last", __LINE__);
    ZetSizeT n = ZetSizeT(last - first);
    // Each address is mapped on its own, so a range taken from this vector may straddle pos:
    // elements before pos are read where they are, the others n slots higher.
    auto source = [&](ZetSizeT i, bool shifted) {
        return shifted ? VectorShifted(v, first + i, pos, n) : first + i;
    };
    return VectorInsertCopies(v, ZetSizeT(pos - v->begin), n, VectorGrownCapacity(v, n), source);
}

template <class T> T *VectorErase(ZetVector<T> *v, T *pos, const char *check) {
    Check(check, pos >= v->begin && pos < v->end, "(pos >= x->begin) && (pos < x->end)", __LINE__);
    // Destroyed first, since the tail's bytes then overwrite it. The last slot is left raw and
    // needs no destroy, because its contents moved down. The returned pos is the element that
    // followed, or the new end.
    VT<T>::destroy(pos);
    Relocate(pos, pos + 1, ZetSizeT(v->end - pos - 1));
    --v->end;
    return pos;
}

template <class T> T *VectorEraseRange(ZetVector<T> *v, T *first, T *last, const char *check) {
    Check(check, first <= last, "first <= last", __LINE__);
    Check(check, first >= v->begin && first <= v->end && last >= v->begin && last <= v->end,
          "(first >= x->begin) && (first <= x->end) && (last >= x->begin) && (last <= x->end)", __LINE__);
    // Erasing b and c from [a b c d e] destroys both and moves d and e to slots 1 and 2, leaving
    // size 3. An empty range destroys nothing and returns first.
    DestroyBackward(first, last);
    Relocate(first, last, ZetSizeT(v->end - last));
    v->end -= last - first;
    return first;
}

// Keeps the block, so refilling up to the old capacity needs no allocation.
template <class T> void VectorClear(ZetVector<T> *v) {
    DestroyBackward(v->begin, v->end);
    v->end = v->begin;
}

template <class T> bool VectorResize(ZetVector<T> *v, ZetSizeT n, const T *value) {
    ZetSizeT size = VectorSize(v);
    // On this path value is not read and the block keeps its size, even for n = 0.
    if (n <= size) {
        DestroyBackward(v->begin + n, v->end);
        v->end = v->begin + n;
        return true;
    }
    // The value may be one of the elements, which the reserve moves.
    bool inside = value >= v->begin && value < v->end;
    ZetSizeT at = inside ? ZetSizeT(value - v->begin) : 0;
    // Asks for n + size slots rather than n: going from 4 elements to 6 reserves 10, which leaves
    // spare room for later additions.
    if (!VectorReserve(v, n + size))
        return false;
    if (inside)
        value = v->begin + at;
    return VectorAppendCopies(v, n - size, [value](ZetSizeT) { return value; });
}

template <class T> ZetVector<T> *VectorAssign(ZetVector<T> *v, const ZetVector<T> *src) {
    if (v == src)
        return v;
    ZetSizeT n = VectorSize(src);
    if (VectorCapacity(v) < n) {
        // New storage is filled before the old goes, so a failure changes nothing.
        ZetVector<T> fresh;
        // Uses the allocator of v, not that of src, because the block is about to become v's own.
        VectorConstructDefault(&fresh, v->allocator);
        if (!VectorTakeStorage(&fresh, n) ||
            !VectorAppendCopies(&fresh, n, [src](ZetSizeT i) { return src->begin + i; })) {
            VectorDestruct(&fresh);
            return nullptr;
        }
        // The old elements go only now that all copies exist. Copying the plain struct then hands
        // the block over, so fresh must not be destructed afterwards.
        VectorDestruct(v);
        *v = fresh;
        return v;
    }
    // With enough room the shared positions are assigned, surplus elements destroyed and missing
    // ones appended. Going from 5 elements to 3 assigns 3 and destroys 2; going from 2 to 3
    // assigns 2 and appends 1. A failure on this path returns null and keeps the assignments
    // already made.
    ZetSizeT common = std::min(n, VectorSize(v));
    for (ZetSizeT i = 0; i < common; ++i)
        if (!VT<T>::assign(v->begin + i, src->begin + i))
            return nullptr;
    DestroyBackward(v->begin + common, v->end);
    v->end = v->begin + common;
    if (!VectorAppendCopies(v, n - common, [src, common](ZetSizeT i) { return src->begin + common + i; }))
        return nullptr;
    return v;
}

template <class T> bool VectorSwap(ZetVector<T> *a, ZetVector<T> *b) {
    // Two empty vectors count as swapped at once, and each keeps its own block and capacity.
    if (a->begin == a->end && b->begin == b->end)
        return true;
    if (a->allocator == b->allocator) {
        // Only the struct fields change places, so no element moves and pointers to elements stay
        // good, though the elements now belong to the other vector.
        std::swap(*a, *b);
        return true;
    }
    // Each keeps its allocator: the smaller one (s) gets new storage sized to
    // the larger one's elements, which always has room for the smaller's.
    ZetVector<T> *s = VectorSize(a) < VectorSize(b) ? a : b;
    ZetVector<T> *l = s == a ? b : a;
    ZetSizeT ls = VectorSize(l), ss = VectorSize(s);
    T *p = AllocateArray<T>(s->allocator, ls);
    if (p == nullptr)
        return false;
    // With 2 elements in s and 5 in l, the 5 move into the new block first, which empties l's
    // slots for the 2 from s. Reversing these two moves would overwrite elements of l. Allocation,
    // the one step that can fail, is already done.
    Relocate(p, l->begin, ls);
    Relocate(l->begin, s->begin, ss);
    l->end = l->begin + ss;
    DeallocateArray(s->allocator, s->begin, VectorCapacity(s));
    s->begin = p;
    s->end = s->capacityEnd = p + ls;
    return true;
}

// Capacities and allocators play no part: only the number of elements and their equality, position
// by position, count.
template <class T> bool VectorEqual(const ZetVector<T> *a, const ZetVector<T> *b) {
    if (VectorSize(a) != VectorSize(b))
        return false;
    for (ZetSizeT i = 0; i < VectorSize(a); ++i)
        if (!VT<T>::equal(a->begin + i, b->begin + i))
            return false;
    return true;
}

// Orders like words in a dictionary. Elements of which neither is less count as tied, and the next
// position decides. So {1, 2} comes before {1, 3}, and also before {1, 2, 0}, because the shorter
// of two otherwise tied vectors is less.
template <class T> bool VectorLess(const ZetVector<T> *a, const ZetVector<T> *b) {
    ZetSizeT n = std::min(VectorSize(a), VectorSize(b));
    for (ZetSizeT i = 0; i < n; ++i) {
        if (VT<T>::less(a->begin + i, b->begin + i))
            return true;
        if (VT<T>::less(b->begin + i, a->begin + i))
            return false;
    }
    return VectorSize(a) < VectorSize(b);
}

// Scans from the front and returns the first equal element, or null rather than end when there is
// none. A const vector still gives a writable element pointer.
template <class T> T *VectorFind(const ZetVector<T> *v, const T *value) {
    for (T *p = v->begin; p != v->end; ++p)
        if (VT<T>::equal(p, value))
            return p;
    return nullptr;
}

// True means that an equal element is present afterwards, not that the vector grew: with unique
// set, a value already there is left alone. False comes only from a failed push.
template <class T> bool VectorAdd(ZetVector<T> *v, const T *value, ZetBool unique) {
    if (unique && VectorFind(v, value) != nullptr)
        return true;
    return VectorPushBack(v, value);
}

// Removes just the first equal element and keeps the order of the rest; false means there was
// none. The position comes from VectorFind and is within range, so no check name is passed.
template <class T> bool VectorRemove(ZetVector<T> *v, const T *value) {
    T *p = VectorFind(v, value);
    if (p == nullptr)
        return false;
    VectorErase(v, p, nullptr);
    return true;
}

} // namespace ZetContainers

// The instance ZetVector_T. CHECK is __func__ for instances that assert their
// callers' preconditions, nullptr for unchecked ones.
#define ZET_DECLARE_VECTOR_WITH(T, CHECK)                                                                            \
    typedef ZetVector<T> ZetVector_##T;                                                                              \
    inline ZetVector_##T *ZetVector_##T##ConstructDefault(ZetVector_##T *v, ZetAllocator *a) {                      \
        return ZetContainers::VectorConstructDefault(v, a);                                                          \
    }                                                                                                                \
    inline ZetVector_##T *ZetVector_##T##Construct(ZetVector_##T *v, ZetSizeT n, const T *value, ZetAllocator *a) { \
        return ZetContainers::VectorConstruct(v, n, value, a);                                                       \
    }                                                                                                                \
    inline ZetVector_##T *ZetVector_##T##ConstructRange(ZetVector_##T *v, const T *first, const T *last,            \
                                                        ZetAllocator *a) {                                           \
        return ZetContainers::VectorConstructRange(v, first, last, a, CHECK);                                        \
    }                                                                                                                \
    inline ZetVector_##T *ZetVector_##T##ConstructCopy(ZetVector_##T *v, const ZetVector_##T *src) {                \
        return ZetContainers::VectorConstructCopy(v, src);                                                           \
    }                                                                                                                \
    inline void ZetVector_##T##Destruct(ZetVector_##T *v) { ZetContainers::VectorDestruct(v); }                     \
    inline ZetVector_##T *ZetVector_##T##Assign(ZetVector_##T *v, const ZetVector_##T *src) {                       \
        return ZetContainers::VectorAssign(v, src);                                                                  \
    }                                                                                                                \
    inline ZetBool ZetVector_##T##Swap(ZetVector_##T *a, ZetVector_##T *b) {                                        \
        return ZetContainers::VectorSwap(a, b) ? ZET_TRUE : ZET_FALSE;                                               \
    }                                                                                                                \
    inline ZetBool ZetVector_##T##Equal(const ZetVector_##T *a, const ZetVector_##T *b) {                           \
        return ZetContainers::VectorEqual(a, b) ? ZET_TRUE : ZET_FALSE;                                              \
    }                                                                                                                \
    inline ZetBool ZetVector_##T##Less(const ZetVector_##T *a, const ZetVector_##T *b) {                            \
        return ZetContainers::VectorLess(a, b) ? ZET_TRUE : ZET_FALSE;                                               \
    }                                                                                                                \
    inline T *ZetVector_##T##Begin(const ZetVector_##T *v) { return v->begin; }                                      \
    inline T *ZetVector_##T##End(const ZetVector_##T *v) { return v->end; }                                          \
    inline T *ZetVector_##T##At(const ZetVector_##T *v, ZetSizeT i) { return v->begin + i; }                         \
    inline ZetSizeT ZetVector_##T##Size(const ZetVector_##T *v) { return ZetContainers::VectorSize(v); }            \
    inline ZetSizeT ZetVector_##T##Capacity(const ZetVector_##T *v) { return ZetContainers::VectorCapacity(v); }    \
    inline ZetBool ZetVector_##T##Empty(const ZetVector_##T *v) { return v->begin == v->end; }                       \
    inline ZetBool ZetVector_##T##PushBack(ZetVector_##T *v, const T *value) {                                      \
        return ZetContainers::VectorPushBack(v, value) ? ZET_TRUE : ZET_FALSE;                                       \
    }                                                                                                                \
    inline ZetBool ZetVector_##T##PushBackTaken(ZetVector_##T *v, T *value) {                                       \
        return ZetContainers::VectorPushBackTaken(v, value) ? ZET_TRUE : ZET_FALSE;                                  \
    }                                                                                                                \
    inline void ZetVector_##T##PopBack(ZetVector_##T *v) { ZetContainers::VectorPopBack(v); }                       \
    inline T *ZetVector_##T##Insert(ZetVector_##T *v, T *pos, const T *value) {                                     \
        return ZetContainers::VectorInsert(v, pos, value, CHECK);                                                    \
    }                                                                                                                \
    inline ZetBool ZetVector_##T##InsertN(ZetVector_##T *v, T *pos, ZetSizeT n, const T *value) {                   \
        return ZetContainers::VectorInsertN(v, pos, n, value, CHECK) ? ZET_TRUE : ZET_FALSE;                         \
    }                                                                                                                \
    inline ZetBool ZetVector_##T##InsertRange(ZetVector_##T *v, T *pos, const T *first, const T *last) {            \
        return ZetContainers::VectorInsertRange(v, pos, first, last, CHECK) ? ZET_TRUE : ZET_FALSE;                  \
    }                                                                                                                \
    inline T *ZetVector_##T##Erase(ZetVector_##T *v, T *pos) { return ZetContainers::VectorErase(v, pos, CHECK); }  \
    inline T *ZetVector_##T##EraseRange(ZetVector_##T *v, T *first, T *last) {                                      \
        return ZetContainers::VectorEraseRange(v, first, last, CHECK);                                               \
    }                                                                                                                \
    inline void ZetVector_##T##Clear(ZetVector_##T *v) { ZetContainers::VectorClear(v); }                           \
    inline ZetBool ZetVector_##T##Reserve(ZetVector_##T *v, ZetSizeT n) {                                           \
        return ZetContainers::VectorReserve(v, n) ? ZET_TRUE : ZET_FALSE;                                            \
    }                                                                                                                \
    inline ZetBool ZetVector_##T##Resize(ZetVector_##T *v, ZetSizeT n, const T *value) {                            \
        return ZetContainers::VectorResize(v, n, value) ? ZET_TRUE : ZET_FALSE;                                      \
    }                                                                                                                \
    static_assert(true, "")

// Unchecked instance (the base library's own).
#define ZET_DECLARE_VECTOR(T) ZET_DECLARE_VECTOR_WITH(T, nullptr)
// Instance that asserts positions and ranges, naming the instance operation.
#define ZET_DECLARE_CHECKED_VECTOR(T) ZET_DECLARE_VECTOR_WITH(T, __func__)

// Searching operations for element types with equality: Add (value, unique),
// Remove (first equal) and Contains.
#define ZET_DECLARE_VECTOR_SEARCH(T)                                                                                 \
    inline ZetBool ZetVector_##T##Add(ZetVector_##T *v, const T *value, ZetBool unique) {                           \
        return ZetContainers::VectorAdd(v, value, unique) ? ZET_TRUE : ZET_FALSE;                                    \
    }                                                                                                                \
    inline ZetBool ZetVector_##T##Remove(ZetVector_##T *v, const T *value) {                                        \
        return ZetContainers::VectorRemove(v, value) ? ZET_TRUE : ZET_FALSE;                                         \
    }                                                                                                                \
    inline ZetBool ZetVector_##T##Contains(const ZetVector_##T *v, const T *value) {                                \
        return ZetContainers::VectorFind(v, value) != nullptr ? ZET_TRUE : ZET_FALSE;                                \
    }                                                                                                                \
    static_assert(true, "")

// Generic forms with the element type as an argument: ZetVectorSize(ZetString)(v).
#define ZetVectorConstructDefault(T) ZetVector_##T##ConstructDefault
// T is pasted into a function name, so it has to be a single identifier. A pointer or a type of
// several words needs a typedef first, as with ZetVoidPtr below.
#define ZetVectorConstruct(T) ZetVector_##T##Construct
#define ZetVectorConstructRange(T) ZetVector_##T##ConstructRange
#define ZetVectorConstructCopy(T) ZetVector_##T##ConstructCopy
#define ZetVectorDestruct(T) ZetVector_##T##Destruct
#define ZetVectorAssign(T) ZetVector_##T##Assign
#define ZetVectorSwap(T) ZetVector_##T##Swap
#define ZetVectorEqual(T) ZetVector_##T##Equal
#define ZetVectorLess(T) ZetVector_##T##Less
#define ZetVectorBegin(T) ZetVector_##T##Begin
#define ZetVectorEnd(T) ZetVector_##T##End
#define ZetVectorAt(T) ZetVector_##T##At
#define ZetVectorSize(T) ZetVector_##T##Size
#define ZetVectorCapacity(T) ZetVector_##T##Capacity
#define ZetVectorEmpty(T) ZetVector_##T##Empty
#define ZetVectorPushBack(T) ZetVector_##T##PushBack
#define ZetVectorPopBack(T) ZetVector_##T##PopBack
#define ZetVectorInsert(T) ZetVector_##T##Insert
#define ZetVectorInsertN(T) ZetVector_##T##InsertN
#define ZetVectorInsertRange(T) ZetVector_##T##InsertRange
#define ZetVectorErase(T) ZetVector_##T##Erase
#define ZetVectorEraseRange(T) ZetVector_##T##EraseRange
#define ZetVectorClear(T) ZetVector_##T##Clear
#define ZetVectorReserve(T) ZetVector_##T##Reserve
#define ZetVectorResize(T) ZetVector_##T##Resize

// The function names come from the typedef's name, so two typedefs of the same underlying type can
// each have an instance without clashing.
ZET_DECLARE_VECTOR(ZetVoidPtr);
ZET_DECLARE_VECTOR(ZetUint);
ZET_DECLARE_VECTOR(ZetSizeT);
ZET_DECLARE_VECTOR(ZetUint32);
ZET_DECLARE_VECTOR(ZetInt);
// Of the scalar instances here, only the ZetInt one also gets Add, Remove and Contains.
ZET_DECLARE_VECTOR_SEARCH(ZetInt);
