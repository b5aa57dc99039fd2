// Pairs (the ZetPair family): {first, second} with the element operations of
// both parts. ZET_DECLARE_PAIR(K, V) produces the named instance ZetPair_K__V;
// a pair is itself an element type, so vectors, lists and maps can hold it.
#pragma once

#include "Os/ZetContainerElement.h"

// Holds two values side by side and builds the pair's operations from the element traits of its
// parts. Copy and construct fill raw storage and either complete both parts or leave neither
// alive, while assign works on a pair that already exists. The traits answer bool, and the
// functions generated by the macro turn that into a pointer or null, or into a ZetBool.
template <class K, class V> struct ZetPair {
    K first;
    V second;
};

template <class K, class V> struct ZetElementTraits<ZetPair<K, V>> {
    using P = ZetPair<K, V>;
    // A failed copy of the second part destroys the first.
    static bool copy(P *dst, const P *src) {
        if (!ZetElementTraits<K>::copy(&dst->first, &src->first))
            return false;
        if (!ZetElementTraits<V>::copy(&dst->second, &src->second)) {
            ZetElementTraits<K>::destroy(&dst->first);
            return false;
        }
        return true;
    }
    static void destroy(P *p) {
        // Destroys in the reverse of the order in which copy builds the parts.
        ZetElementTraits<V>::destroy(&p->second);
        ZetElementTraits<K>::destroy(&p->first);
    }
    static bool assign(P *dst, const P *src) {
        // The second part is assigned only once the first has succeeded, so false can leave a pair
        // whose first part already has its new value.
        return ZetElementTraits<K>::assign(&dst->first, &src->first) &&
               ZetElementTraits<V>::assign(&dst->second, &src->second);
    }
    static bool equal(const P *a, const P *b) {
        return ZetElementTraits<K>::equal(&a->first, &b->first) && ZetElementTraits<V>::equal(&a->second, &b->second);
    }
    static bool less(const P *a, const P *b) {
        // The first part decides unless neither side's is less: (1, 9) comes before (2, 0), while
        // (2, 0) and (2, 5) are settled by the second part.
        if (ZetElementTraits<K>::less(&a->first, &b->first))
            return true;
        // Without this reverse test (2, 0) would count as less than (1, 9), because 0 < 9, and
        // both orders would hold at once.
        if (ZetElementTraits<K>::less(&b->first, &a->first))
            return false;
        return ZetElementTraits<V>::less(&a->second, &b->second);
    }
};

namespace ZetContainers {

template <class K, class V> ZetPair<K, V> *PairConstruct(ZetPair<K, V> *p, const K *first, const V *second) {
    if (!ZetElementTraits<K>::copy(&p->first, first))
        return nullptr;
    if (!ZetElementTraits<V>::copy(&p->second, second)) {
        ZetElementTraits<K>::destroy(&p->first);
        return nullptr;
    }
    return p;
}

} // namespace ZetContainers

// Pastes tokens, so K and V must each be a single identifier; a pointer or a two-word type needs a
// typedef first. Operation Less on types A and B gives ZetPair_A__BLess.
#define ZET_PAIR_OP(K, V, Op) ZetPair_##K##__##V##Op
// The closing static_assert takes the semicolon written after the macro's use.
#define ZET_DECLARE_PAIR(K, V)                                                                                       \
    typedef ZetPair<K, V> ZetPair_##K##__##V;                                                                        \
    inline ZetPair<K, V> *ZET_PAIR_OP(K, V, Construct)(ZetPair<K, V> * p, const K *first, const V *second) {         \
        return ZetContainers::PairConstruct(p, first, second);                                                       \
    }                                                                                                                \
    inline ZetPair<K, V> *ZET_PAIR_OP(K, V, ConstructCopy)(ZetPair<K, V> * p, const ZetPair<K, V> *src) {            \
        return ZetElementTraits<ZetPair<K, V>>::copy(p, src) ? p : nullptr;                                          \
    }                                                                                                                \
    inline void ZET_PAIR_OP(K, V, Destruct)(ZetPair<K, V> * p) { ZetElementTraits<ZetPair<K, V>>::destroy(p); }      \
    inline ZetPair<K, V> *ZET_PAIR_OP(K, V, Assign)(ZetPair<K, V> * p, const ZetPair<K, V> *src) {                   \
        return ZetElementTraits<ZetPair<K, V>>::assign(p, src) ? p : nullptr;                                        \
    }                                                                                                                \
    inline ZetBool ZET_PAIR_OP(K, V, Equal)(const ZetPair<K, V> *a, const ZetPair<K, V> *b) {                        \
        return ZetElementTraits<ZetPair<K, V>>::equal(a, b) ? ZET_TRUE : ZET_FALSE;                                  \
    }                                                                                                                \
    inline ZetBool ZET_PAIR_OP(K, V, Less)(const ZetPair<K, V> *a, const ZetPair<K, V> *b) {                         \
        return ZetElementTraits<ZetPair<K, V>>::less(a, b) ? ZET_TRUE : ZET_FALSE;                                   \
    }                                                                                                                \
    static_assert(true, "")

// Expands to the constructor's name only, so the arguments follow in a second pair of parentheses.
#define ZetPairConstruct(K, V) ZET_PAIR_OP(K, V, Construct)
