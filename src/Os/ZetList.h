// Doubly linked lists (the ZetList family). Each element lives in its own node
// from the list's allocator; the sentinel node inside the list record is the
// end position, so a list record must not be moved while it holds nodes.
// ZET_DECLARE_LIST(T) produces the named instance ZetList_T and its operations.
#pragma once

#include <utility>

#include "Os/ZetContainerElement.h"

// Links and value share one allocation, so a node keeps its address from insertion to erasure, and
// a pointer to it stays good while other nodes come and go.
template <class T> struct ZetListNode {
    ZetListNode *previous;
    ZetListNode *next;
    T value; // never constructed in the sentinel
};

// The nodes form a ring through the sentinel, and an empty list is the sentinel linked to itself.
// Linking and unlinking therefore need no test for null or for either end.
template <class T> struct ZetList {
    ZetListNode<T> sentinel; // previous: last node, next: first node
    ZetAllocator *allocator;
};

namespace ZetContainers {

template <class T> using ListNode = ZetListNode<T>;

template <class T> ListNode<T> *ListEnd(const ZetList<T> *l) { return const_cast<ListNode<T> *>(&l->sentinel); }

template <class T> ZetList<T> *ListConstructDefault(ZetList<T> *l, ZetAllocator *allocator) {
    l->sentinel.previous = l->sentinel.next = &l->sentinel;
    l->allocator = allocator;
    return l;
}

// pos may be the sentinel, which appends. The old pos->previous is still needed in the second and
// third steps, so it is overwritten last.
template <class T> void ListLinkBefore(ListNode<T> *pos, ListNode<T> *node) {
    node->next = pos;
    node->previous = pos->previous;
    pos->previous->next = node;
    pos->previous = node;
}

// The node's own links stay as they were, and its value and memory are left to the caller. The
// sentinel must not be passed, as the ring would lose its end.
template <class T> void ListUnlink(ListNode<T> *node) {
    node->previous->next = node->next;
    node->next->previous = node->previous;
}

template <class T> ListNode<T> *ListInsertNode(ZetList<T> *l, ListNode<T> *pos, const T *value) {
    // The memory is raw, so the value is constructed in place by the traits' copy. The node is
    // linked only after that succeeds, so a failure leaves the list unchanged.
    auto *node = static_cast<ListNode<T> *>(ZetAllocatorAllocate(l->allocator, sizeof(ListNode<T>)));
    if (node == nullptr)
        return nullptr;
    if (!ZetElementTraits<T>::copy(&node->value, value)) {
        ZetAllocatorDeallocate(l->allocator, node, sizeof(ListNode<T>));
        return nullptr;
    }
    ListLinkBefore(pos, node);
    return node;
}

template <class T> ListNode<T> *ListErase(ZetList<T> *l, ListNode<T> *node) {
    ListNode<T> *next = node->next;
    ListUnlink(node);
    ZetElementTraits<T>::destroy(&node->value);
    ZetAllocatorDeallocate(l->allocator, node, sizeof(ListNode<T>));
    return next;
}

template <class T> ListNode<T> *ListEraseRange(ZetList<T> *l, ListNode<T> *first, ListNode<T> *last) {
    // last itself stays. It must be reachable from first, otherwise the walk would run through the
    // sentinel and erase it as if it were a node.
    while (first != last)
        first = ListErase(l, first);
    return last;
}

template <class T> void ListClear(ZetList<T> *l) { ListEraseRange(l, l->sentinel.next, ListEnd(l)); }

// No count is stored, so this walks the whole list; the generated Empty answers in one comparison.
template <class T> ZetSizeT ListSize(const ZetList<T> *l) {
    ZetSizeT n = 0;
    for (const ListNode<T> *p = l->sentinel.next; p != &l->sentinel; p = p->next)
        ++n;
    return n;
}

// Copies made before a failed one stay.
template <class T>
bool ListInsertRange(ZetList<T> *l, ListNode<T> *pos, const ListNode<T> *first, const ListNode<T> *last) {
    // Each copy goes directly in front of the same pos, which keeps the order: A and B put before
    // X give A, B, X. When the range is in this list, pos must be neither its end nor a node after
    // first in it, or the walk would meet its own copies and not stop.
    for (; first != last; first = first->next)
        if (ListInsertNode(l, pos, &first->value) == nullptr)
            return false;
    return true;
}

template <class T> ZetList<T> *ListAssign(ZetList<T> *l, const ZetList<T> *src) {
    if (l == src)
        return l;
    // Existing nodes are reused first: 4 values assigned over 2 give 2 assignments and 2
    // insertions, and 2 over 4 give 2 assignments and 2 erasures. The list keeps its own
    // allocator. A failure part way leaves the values assigned so far.
    ListNode<T> *d = l->sentinel.next;
    const ListNode<T> *s = src->sentinel.next;
    for (; d != &l->sentinel && s != &src->sentinel; d = d->next, s = s->next)
        if (!ZetElementTraits<T>::assign(&d->value, &s->value))
            return nullptr;
    if (s != &src->sentinel)
        return ListInsertRange(l, ListEnd(l), s, &src->sentinel) ? l : nullptr;
    // d is now the first surplus node, or the end when both lists were equally long and nothing is
    // left to erase.
    ListEraseRange(l, d, ListEnd(l));
    return l;
}

template <class T> ZetList<T> *ListConstructCopy(ZetList<T> *l, const ZetList<T> *src) {
    // Treats l as raw storage, so it must not hold nodes already. After a failed copy it is
    // emptied again, leaving nothing for the caller to free.
    ListConstructDefault(l, src->allocator);
    if (!ListInsertRange(l, ListEnd(l), src->sentinel.next, &src->sentinel)) {
        ListClear(l);
        return nullptr;
    }
    return l;
}

// Moves the nodes first .. last of src in front of pos, without copying.
template <class T>
void ListSplice(ZetList<T> *l, ListNode<T> *pos, ZetList<T> *src, ListNode<T> *first, ListNode<T> *last,
                const char *check) {
    // The nodes will be freed through l's allocator, so it has to be the one that made them.
    Check(check, l->allocator == src->allocator, "l_->allocator == src_->allocator", __LINE__);
    // With pos at last the range already stands in front of pos. pos must not be one of the moved
    // nodes, since it would be cut out together with them.
    if (first == last || pos == last)
        return;
    // Taken before last->previous changes. With A, B, C, D in src, first at B and last at D, tail
    // is C; the next two steps close src to A, D, and the rest hang B, C in front of pos.
    ListNode<T> *tail = last->previous;
    first->previous->next = last;
    last->previous = first->previous;
    first->previous = pos->previous;
    tail->next = pos;
    pos->previous->next = first;
    pos->previous = tail;
}

} // namespace ZetContainers

// Exchanges the nodes and the allocators of two lists of the same instance;
// values are neither copied nor touched.
template <class T> ZetBool ZetListSwap(ZetList<T> *a, ZetList<T> *b) {
    // The sentinels sit inside the list records and cannot change places, so only their links are
    // exchanged.
    ZetListNode<T> *sa = &a->sentinel, *sb = &b->sentinel;
    // Must be noted before the exchange: an empty list's links name its own sentinel and would
    // point into the wrong record afterwards.
    bool aEmpty = sa->next == sa, bEmpty = sb->next == sb;
    std::swap(sa->next, sb->next);
    std::swap(sa->previous, sb->previous);
    // Re-point the end nodes of each chain at the sentinel it now hangs on.
    if (bEmpty)
        sa->next = sa->previous = sa;
    else
        sa->next->previous = sa->previous->next = sa;
    if (aEmpty)
        sb->next = sb->previous = sb;
    else
        sb->next->previous = sb->previous->next = sb;
    // Goes with the nodes, so each is still freed by the allocator that made it.
    std::swap(a->allocator, b->allocator);
    return ZET_TRUE;
}

// T is pasted into names, so it must be a single identifier; a pointer type needs a typedef first.
// The closing static_assert makes the semicolon after each use necessary.
#define ZET_DECLARE_LIST_WITH(T, CHECK)                                                                              \
    typedef ZetList<T> ZetList_##T;                                                                                  \
    typedef ZetListNode<T> ZetListNode_##T;                                                                          \
    inline ZetList_##T *ZetList_##T##ConstructDefault(ZetList_##T *l, ZetAllocator *a) {                            \
        return ZetContainers::ListConstructDefault(l, a);                                                            \
    }                                                                                                                \
    inline ZetList_##T *ZetList_##T##ConstructCopy(ZetList_##T *l, const ZetList_##T *src) {                        \
        return ZetContainers::ListConstructCopy(l, src);                                                             \
    }                                                                                                                \
    inline void ZetList_##T##Destruct(ZetList_##T *l) { ZetContainers::ListClear(l); }                              \
    inline ZetList_##T *ZetList_##T##Assign(ZetList_##T *l, const ZetList_##T *src) {                               \
        return ZetContainers::ListAssign(l, src);                                                                    \
    }                                                                                                                \
    inline ZetListNode_##T *ZetList_##T##Begin(const ZetList_##T *l) { return l->sentinel.next; }                    \
    inline ZetListNode_##T *ZetList_##T##End(const ZetList_##T *l) { return ZetContainers::ListEnd(l); }             \
    inline ZetSizeT ZetList_##T##Size(const ZetList_##T *l) { return ZetContainers::ListSize(l); }                   \
    inline ZetBool ZetList_##T##Empty(const ZetList_##T *l) { return l->sentinel.next == &l->sentinel; }             \
    /* The new node, or NULL. */                                                                                     \
    inline ZetListNode_##T *ZetList_##T##InsertNode(ZetList_##T *l, ZetListNode_##T *pos, const T *value) {         \
        return ZetContainers::ListInsertNode(l, pos, value);                                                         \
    }                                                                                                                \
    inline ZetBool ZetList_##T##Insert(ZetList_##T *l, ZetListNode_##T *pos, const T *value) {                      \
        return ZetContainers::ListInsertNode(l, pos, value) != nullptr ? ZET_TRUE : ZET_FALSE;                       \
    }                                                                                                                \
    inline ZetBool ZetList_##T##PushBack(ZetList_##T *l, const T *value) {                                          \
        return ZetList_##T##Insert(l, ZetContainers::ListEnd(l), value);                                             \
    }                                                                                                                \
    inline ZetBool ZetList_##T##PushFront(ZetList_##T *l, const T *value) {                                         \
        return ZetList_##T##Insert(l, l->sentinel.next, value);                                                      \
    }                                                                                                                \
    inline ZetBool ZetList_##T##InsertRange(ZetList_##T *l, ZetListNode_##T *pos, const ZetListNode_##T *first,     \
                                            const ZetListNode_##T *last) {                                           \
        return ZetContainers::ListInsertRange(l, pos, first, last) ? ZET_TRUE : ZET_FALSE;                           \
    }                                                                                                                \
    inline ZetListNode_##T *ZetList_##T##Erase(ZetList_##T *l, ZetListNode_##T *node) {                             \
        return ZetContainers::ListErase(l, node);                                                                    \
    }                                                                                                                \
    inline ZetListNode_##T *ZetList_##T##EraseRange(ZetList_##T *l, ZetListNode_##T *first, ZetListNode_##T *last) { \
        return ZetContainers::ListEraseRange(l, first, last);                                                        \
    }                                                                                                                \
    inline void ZetList_##T##Clear(ZetList_##T *l) { ZetContainers::ListClear(l); }                                 \
    /* Moves src's nodes first .. last in front of pos; both lists share one allocator. */                           \
    inline void ZetList_##T##Splice(ZetList_##T *l, ZetListNode_##T *pos, ZetList_##T *src, ZetListNode_##T *first,  \
                                    ZetListNode_##T *last) {                                                         \
        ZetContainers::ListSplice(l, pos, src, first, last, CHECK);                                                  \
    }                                                                                                                \
    inline ZetBool ZetList_##T##Swap(ZetList_##T *a, ZetList_##T *b) { return ZetListSwap(a, b); }                  \
    static_assert(true, "")

#define ZET_DECLARE_LIST(T) ZET_DECLARE_LIST_WITH(T, nullptr)
// __func__ is expanded inside the generated Splice, so the check receives that function's name;
// the plain form passes null.
#define ZET_DECLARE_CHECKED_LIST(T) ZET_DECLARE_LIST_WITH(T, __func__)

// These yield a function name, so the arguments follow in a second pair of parentheses:
// ZetListPushBack(ZetVoidPtr)(&list, &value).
#define ZetListBegin(T) ZetList_##T##Begin
#define ZetListEnd(T) ZetList_##T##End
#define ZetListSize(T) ZetList_##T##Size
#define ZetListPushBack(T) ZetList_##T##PushBack
#define ZetListInsert(T) ZetList_##T##Insert
#define ZetListErase(T) ZetList_##T##Erase
#define ZetListClear(T) ZetList_##T##Clear

ZET_DECLARE_LIST(ZetVoidPtr);
