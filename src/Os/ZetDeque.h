// Ring-buffer deques (the ZetDeque family). Head and tail wrap at the end of
// the storage; head == tail means empty, so N slots hold N - 1 elements. The
// first push takes 32 slots, a full deque doubles its slots.
// ZET_DECLARE_DEQUE(T) produces the named instance ZetDeque_T.
#pragma once

#include "Os/ZetContainerElement.h"

// Keeps elements in a circular array that can grow or shrink at either end without shifting the
// others. A push copies the value, makes sure a slot is free, then relocates the copy into place;
// pops destroy the element and step one pointer. DequeNext and DequePrevious do the wrapping, and
// DequeReserve unrolls a wrapped sequence when it changes the storage. Pointers to elements stop
// being valid whenever the storage is replaced.
template <class T> struct ZetDeque {
    T *storageBegin;
    // One past the last slot; tail wraps to storageBegin instead of resting here. Null, like the
    // other three pointers, while there is no storage.
    T *storageEnd;
    T *head; // the front element
    T *tail; // one past the back element
    // Kept by DequeDestruct, so a later push can allocate again.
    ZetAllocator *allocator;
};

namespace ZetContainers {

template <class T> ZetSizeT DequeSlots(const ZetDeque<T> *d) { return ZetSizeT(d->storageEnd - d->storageBegin); }

template <class T> ZetSizeT DequeSize(const ZetDeque<T> *d) {
    // When tail has wrapped below head, the gap between them is the free part. With 8 slots, head
    // at 6 and tail at 2, the size is 8 - 4 = 4.
    return d->tail >= d->head ? ZetSizeT(d->tail - d->head) : DequeSlots(d) - ZetSizeT(d->head - d->tail);
}

template <class T> ZetDeque<T> *DequeConstructDefault(ZetDeque<T> *d, ZetAllocator *allocator) {
    d->storageBegin = d->storageEnd = d->head = d->tail = nullptr;
    d->allocator = allocator;
    return d;
}

// The slot i places after the head.
template <class T> T *DequeSlot(const ZetDeque<T> *d, ZetSizeT i) {
    // Slots left before the storage wraps. With 8 slots and head at 6 this is 2, so i = 3 lands in
    // slot 1. i is not checked against the size.
    ZetSizeT fromHead = ZetSizeT(d->storageEnd - d->head);
    return i < fromHead ? d->head + i : d->storageBegin + (i - fromHead);
}

template <class T> T *DequeNext(const ZetDeque<T> *d, T *p) { return p + 1 == d->storageEnd ? d->storageBegin : p + 1; }
// Maps storageBegin to the last slot. DequePopBack and Back rely on this when tail has just
// wrapped.
template <class T> T *DequePrevious(const ZetDeque<T> *d, T *p) {
    return (p == d->storageBegin ? d->storageEnd : p) - 1;
}

// New storage of n slots (n above the size) with the elements in order at its start.
template <class T> bool DequeReserve(ZetDeque<T> *d, ZetSizeT n) {
    ZetSizeT size = DequeSize(d);
    // One slot must stay free, so n equal to the size is refused too. An n below the present slot
    // count is accepted and shrinks the storage.
    if (n <= size)
        return false;
    T *p = AllocateArray<T>(d->allocator, n);
    // Nothing has been changed yet, so on failure the deque keeps its old storage and elements.
    if (p == nullptr)
        return false;
    if (d->head != nullptr) {
        ZetSizeT fromHead = ZetSizeT(d->storageEnd - d->head);
        // An unwrapped run moves in one piece. Otherwise the part up to storageEnd goes first and
        // the part at storageBegin follows, which keeps front-to-back order: with 8 slots, head at
        // 6 and size 4, two elements move from each end.
        if (size <= fromHead) {
            Relocate(p, d->head, size);
        } else {
            Relocate(p, d->head, fromHead);
            Relocate(p + fromHead, d->storageBegin, size - fromHead);
        }
    }
    // The old slot count is derived from the storage pointers, so this must run before they are
    // overwritten.
    DeallocateArray(d->allocator, d->storageBegin, DequeSlots(d));
    d->storageBegin = d->head = p;
    d->tail = p + size;
    d->storageEnd = p + n;
    return true;
}

template <class T> bool DequeMakeRoom(ZetDeque<T> *d) {
    if (d->storageBegin == nullptr)
        return DequeReserve(d, 32);
    // Grows while one slot is still free, since filling it would make tail equal head and read as
    // empty. The first 32 slots take 31 elements, and the next push doubles them to 64.
    if (DequeSize(d) + 1 == DequeSlots(d))
        return DequeReserve(d, 2 * DequeSlots(d));
    return true;
}

// The value may be an element: it is copied before the storage can move.
template <class T> bool DequePush(ZetDeque<T> *d, const T *value, bool front) {
    alignas(T) unsigned char copy[sizeof(T)];
    T *tmp = reinterpret_cast<T *>(copy);
    if (!ZetElementTraits<T>::copy(tmp, value))
        return false;
    // On failure the temporary copy is still owned here and has to be destroyed. After a
    // successful push Relocate has moved it into the deque, so it is not destroyed again.
    if (!DequeMakeRoom(d)) {
        ZetElementTraits<T>::destroy(tmp);
        return false;
    }
    if (front) {
        // head names an occupied slot, so it steps back before the element is placed. tail names a
        // free slot, so the back case fills it first and then advances.
        d->head = DequePrevious(d, d->head);
        Relocate(d->head, tmp, 1);
    } else {
        Relocate(d->tail, tmp, 1);
        d->tail = DequeNext(d, d->tail);
    }
    return true;
}

template <class T> void DequePopFront(ZetDeque<T> *d) {
    ZetElementTraits<T>::destroy(d->head);
    d->head = DequeNext(d, d->head);
}

template <class T> void DequePopBack(ZetDeque<T> *d) {
    // tail is one past the back element, so it steps back first and then names the element to
    // destroy.
    d->tail = DequePrevious(d, d->tail);
    ZetElementTraits<T>::destroy(d->tail);
}

template <class T> void DequeClear(ZetDeque<T> *d) {
    for (T *p = d->head; p != d->tail; p = DequeNext(d, p))
        ZetElementTraits<T>::destroy(p);
    // The storage is kept for reuse; restarting at its beginning lets the next elements lie
    // unwrapped.
    d->head = d->tail = d->storageBegin;
}

template <class T> void DequeDestruct(ZetDeque<T> *d) {
    // The elements must be destroyed while their slots still exist. The nulls set afterwards leave
    // an empty deque that can be pushed to again.
    DequeClear(d);
    DeallocateArray(d->allocator, d->storageBegin, DequeSlots(d));
    d->storageBegin = d->storageEnd = d->head = d->tail = nullptr;
}

} // namespace ZetContainers

// T is pasted into the function names, so it must be a single identifier; a pointer type needs a
// typedef first. The closing static_assert takes the semicolon written after the macro.
#define ZET_DECLARE_DEQUE(T)                                                                                         \
    typedef ZetDeque<T> ZetDeque_##T;                                                                                \
    inline ZetDeque_##T *ZetDeque_##T##ConstructDefault(ZetDeque_##T *d, ZetAllocator *a) {                         \
        return ZetContainers::DequeConstructDefault(d, a);                                                           \
    }                                                                                                                \
    inline void ZetDeque_##T##Destruct(ZetDeque_##T *d) { ZetContainers::DequeDestruct(d); }                        \
    inline ZetSizeT ZetDeque_##T##Size(const ZetDeque_##T *d) { return ZetContainers::DequeSize(d); }                \
    inline ZetBool ZetDeque_##T##Empty(const ZetDeque_##T *d) { return d->head == d->tail; }                         \
    /* Storage for n slots, n above the size; ZET_FALSE otherwise or when it cannot be had. */                       \
    inline ZetBool ZetDeque_##T##Reserve(ZetDeque_##T *d, ZetSizeT n) {                                             \
        return ZetContainers::DequeReserve(d, n) ? ZET_TRUE : ZET_FALSE;                                             \
    }                                                                                                                \
    inline ZetBool ZetDeque_##T##PushBack(ZetDeque_##T *d, const T *value) {                                        \
        return ZetContainers::DequePush(d, value, false) ? ZET_TRUE : ZET_FALSE;                                        \
    }                                                                                                                \
    inline ZetBool ZetDeque_##T##PushFront(ZetDeque_##T *d, const T *value) {                                       \
        return ZetContainers::DequePush(d, value, true) ? ZET_TRUE : ZET_FALSE;                                       \
    }                                                                                                                \
    /* Front, Back and the pops require a non-empty deque. */                                                        \
    inline T *ZetDeque_##T##Front(const ZetDeque_##T *d) { return d->head; }                                         \
    inline T *ZetDeque_##T##Back(const ZetDeque_##T *d) { return ZetContainers::DequePrevious(d, d->tail); }         \
    inline T *ZetDeque_##T##At(const ZetDeque_##T *d, ZetSizeT i) { return ZetContainers::DequeSlot(d, i); }         \
    inline void ZetDeque_##T##PopFront(ZetDeque_##T *d) { ZetContainers::DequePopFront(d); }                        \
    inline void ZetDeque_##T##PopBack(ZetDeque_##T *d) { ZetContainers::DequePopBack(d); }                          \
    inline void ZetDeque_##T##Clear(ZetDeque_##T *d) { ZetContainers::DequeClear(d); }                              \
    static_assert(true, "")

// Builds the instance's function name from the element type: ZetDequeSize(ZetVoidPtr) becomes
// ZetDeque_ZetVoidPtrSize.
#define ZetDequeSize(T) ZetDeque_##T##Size
#define ZetDequePushBack(T) ZetDeque_##T##PushBack

ZET_DECLARE_DEQUE(ZetVoidPtr);
