// Hash maps (the ZetUnordered family): one list of (key, value) nodes and a
// vector of buckets, each bucket naming an unbroken run of the list. Iteration
// follows the list, in the order runs were created. Bucket counts are primes
// from a fixed table and stay at least the entry count, stepping up before an
// insertion would pass it. A map record must not move while it holds entries.
// ZET_DECLARE_UNORDERED(K, V) produces the named instance ZetUnordered_K__V.
#pragma once

#include "Os/ZetList.h"
#include "Os/ZetPair.h"
#include "Os/ZetVector.h"

#define ZET_UNORDERED_MAX_SIZE ((ZetSizeT)0x1FFFFFFF)

// Describes a run: the count nodes reached from first through next are this bucket's entries. The
// run has no terminator of its own, so loops over it must stop on count; the node after the run
// belongs to another bucket or is the sentinel.
template <class K, class V> struct ZetUnorderedBucket {
    ZetListNode<ZetPair<K, V>> *first; // the list's sentinel when count is 0
    ZetSizeT count;
};

// Lets ZetVector hold buckets. A bucket is a bare pointer and a number, so copying cannot fail and
// destroy has nothing to release; the nodes belong to the map's list. A copied bucket still points
// at the source map's nodes until repoint corrects it.
template <class K, class V> struct ZetElementTraits<ZetUnorderedBucket<K, V>> {
    using B = ZetUnorderedBucket<K, V>;
    static bool copy(B *dst, const B *src) {
        *dst = *src;
        return true;
    }
    static void destroy(B *) {}
    static bool assign(B *dst, const B *src) {
        *dst = *src;
        return true;
    }
};

// Between calls, size equals both the number of list nodes and the sum of the bucket counts, and
// an entry sits in bucket hash(key) % bucket count. Code that changes one of these must change the
// others in the same step.
template <class K, class V> struct ZetUnordered {
    ZetSizeT size;
    // Keys that ZetElementTraits<K>::equal treats as equal must hash alike, otherwise they land in
    // different buckets and a lookup misses entries that are present.
    ZetUint32 (*hash)(const K *key);
    ZetList<ZetPair<K, V>> nodes;                 // the sentinel is the end position
    ZetVector<ZetUnorderedBucket<K, V>> buckets;  // from the bucket allocator
};

// A non-null node with inserted false is the entry that already had the key; its stored value is
// left as it was, so a caller wanting to replace the value writes through node.
template <class K, class V> struct ZetUnorderedInsertResult {
    ZetListNode<ZetPair<K, V>> *node; // null when no node could be made
    ZetBool inserted;
};

// Half-open: last is the node after the final match and is not part of the range. Both are the
// map's end when the key is absent.
template <class K, class V> struct ZetUnorderedRange {
    ZetListNode<ZetPair<K, V>> *first;
    ZetListNode<ZetPair<K, V>> *last;
};

// Holds entries per bucket, not numbers of buckets: the fewest and the most entries found in a
// single bucket, a measure of how evenly the hash spreads the keys.
typedef struct ZetUnorderedBucketCountRange {
    ZetSizeT smallest;
    ZetSizeT largest;
} ZetUnorderedBucketCountRange;

// The prime bucket count for a wanted count: 2 up to 2, else the first table
// entry from 3 on that is at least n (the last entry for anything larger).
ZetSizeT ZetUnorderedBucketCountFor(ZetSizeT n);

namespace ZetContainers {

// The operations behind the generated functions. A lookup hashes to a bucket and walks its run;
// insertion and erasure edit the list and then the bucket's first and count, so that runs stay
// unbroken. Failure is reported by return value.
template <class K, class V> struct Map {
    using M = ZetUnordered<K, V>;
    using P = ZetPair<K, V>;
    using Node = ZetListNode<P>;
    using Bucket = ZetUnorderedBucket<K, V>;

    // The sentinel lives inside the map record, so its address differs from map to map. That is
    // why empty buckets must be pointed anew whenever a bucket array changes owner.
    static Node *end(const M *m) { return ListEnd(&m->nodes); }
    static ZetSizeT bucketCount(const M *m) { return VectorSize(&m->buckets); }
    // With 7 buckets, a hash of 10 selects bucket 3. The bucket vector must not be empty, since
    // its size is the divisor. The returned pointer goes stale once rehash replaces the array.
    static Bucket *bucketOf(const M *m, const K *key) {
        return m->buckets.begin + m->hash(key) % bucketCount(m);
    }
    static bool same(const K *a, const K *b) { return ZetElementTraits<K>::equal(a, b); }

    // Empties the buckets without touching the list or the array's length, so the caller must have
    // removed the nodes already.
    static void resetBuckets(M *m) {
        for (Bucket *b = m->buckets.begin; b != m->buckets.end; ++b) {
            b->first = end(m);
            b->count = 0;
        }
    }

    // Empty buckets of a map with `n` buckets, all pointing at m's sentinel.
    static bool makeBuckets(M *m, ZetVector<Bucket> *v, ZetAllocator *allocator, ZetSizeT n) {
        Bucket empty = {end(m), 0};
        return VectorConstruct(v, n, &empty, allocator) != nullptr;
    }

    // The table size comes from the prime list, so wanted = 0 gives 2 buckets and wanted = 10
    // gives 17. Buckets and nodes may use different allocators, and both stay with the map for
    // later growth and insertions.
    static M *construct(M *m, ZetUint32 (*hash)(const K *), ZetSizeT wanted, ZetAllocator *bucketAllocator,
                        ZetAllocator *nodeAllocator) {
        m->size = 0;
        m->hash = hash;
        ListConstructDefault(&m->nodes, nodeAllocator);
        if (!makeBuckets(m, &m->buckets, bucketAllocator, ZetUnorderedBucketCountFor(wanted)))
            return nullptr;
        return m;
    }

    // Releases the nodes and the bucket array but not the record, which is the caller's storage.
    // It must be constructed again before further use.
    static void destruct(M *m) {
        ListClear(&m->nodes);
        VectorDestruct(&m->buckets);
        m->size = 0;
    }

    // Re-points the copied buckets at the runs of a copied node list.
    static void repoint(M *m) {
        // The copied pointers still name the source map's nodes or its sentinel. Empty buckets are
        // not visited by the walk below, so they get this map's sentinel here.
        for (Bucket *b = m->buckets.begin; b != m->buckets.end; ++b)
            b->first = end(m);
        // Works because the copied list has the source's order and the counts were copied with the
        // buckets. With 3 buckets and identity-hashed keys 1, 4, 2, node 1 becomes the first of
        // bucket 1, its count of 2 skips node 4, and node 2 becomes the first of bucket 2.
        for (Node *p = m->nodes.sentinel.next; p != end(m);) {
            Bucket *b = bucketOf(m, &p->value.first);
            b->first = p;
            for (ZetSizeT i = 0; i < b->count; ++i)
                p = p->next;
        }
    }

    // Builds complete copies of buckets and nodes before giving up anything m owns, so a failed
    // allocation returns null with m unchanged. The copies come from m's own allocators, not from
    // those of src.
    static M *assign(M *m, const M *src) {
        if (m == src)
            return m;
        ZetVector<Bucket> buckets;
        if (VectorConstructRange(&buckets, src->buckets.begin, src->buckets.end, m->buckets.allocator, nullptr) ==
            nullptr)
            return nullptr;
        ZetList<P> nodes;
        ListConstructDefault(&nodes, m->nodes.allocator);
        if (!ListInsertRange(&nodes, ListEnd(&nodes), src->nodes.sentinel.next, &src->nodes.sentinel)) {
            // A failed range insertion may have copied some of the nodes already, so the partial
            // list is cleared along with the bucket copy.
            ListClear(&nodes);
            VectorDestruct(&buckets);
            return nullptr;
        }
        // From here on nothing can fail. The old nodes go first, then the swap hands the copied
        // ones to m and leaves the local list empty.
        ListClear(&m->nodes);
        ZetListSwap(&m->nodes, &nodes);
        VectorDestruct(&m->buckets);
        // A plain record copy that transfers the array to m; the local vector must not be
        // destructed afterwards.
        m->buckets = buckets;
        m->size = src->size;
        m->hash = src->hash;
        // Has to come after the buckets and hash are installed, because it finds each run's bucket
        // through both of them.
        repoint(m);
        return m;
    }

    // Makes m a valid empty map on src's allocators first, because assign reads m's allocators and
    // releases m's old contents. The bucket vector is still empty at that point, so m is usable
    // only if assign succeeds.
    static M *constructCopy(M *m, const M *src) {
        m->size = 0;
        m->hash = src->hash;
        ListConstructDefault(&m->nodes, src->nodes.allocator);
        VectorConstructDefault(&m->buckets, src->buckets.allocator);
        if (assign(m, src) == nullptr) {
            destruct(m);
            return nullptr;
        }
        return m;
    }

    // Only ever grows: a wanted count at or below the present one succeeds without change. Nodes
    // are relinked rather than copied, so node pointers held by callers stay valid, although
    // iteration order may change.
    static bool rehash(M *m, ZetSizeT wanted) {
        if (bucketCount(m) >= wanted)
            return true;
        // The new array is the only allocation for the table and is made before any node moves, so
        // failure leaves the map as it was.
        ZetVector<Bucket> fresh;
        if (!makeBuckets(m, &fresh, m->buckets.allocator, ZetUnorderedBucketCountFor(wanted)))
            return false;
        ZetList<P> old;
        ListConstructDefault(&old, m->nodes.allocator);
        // Leaves m with an empty list around the same sentinel, which the fresh buckets already
        // name as their first node.
        ZetListSwap(&old, &m->nodes);
        std::swap(fresh, m->buckets);
        m->size = 0;
        // Runs of equal keys move whole, each in front of its new bucket's run.
        while (old.sentinel.next != &old.sentinel) {
            // Finds the stretch [first, last) of neighbouring nodes with equal keys. Moving it as
            // one piece keeps equal keys adjacent, as equalRange requires, and preserves their
            // order among themselves.
            Node *first = old.sentinel.next, *last = first->next;
            ZetSizeT length = 1;
            for (; last != &old.sentinel && same(&last->value.first, &first->value.first); last = last->next)
                ++length;
            Bucket *b = bucketOf(m, &first->value.first);
            // For an empty bucket b->first is the sentinel, so the stretch goes to the end of the
            // list; otherwise it goes in front of the bucket's run. Either way no other run is
            // split. Growing to 7 buckets with identity-hashed keys 0 then 7 puts both in bucket
            // 0, in the order 7, 0.
            ListSplice(&m->nodes, b->first, &old, first, last, nullptr);
            b->first = first;
            b->count += length;
            m->size += length;
        }
        // After the swap above this vector holds the old bucket array.
        VectorDestruct(&fresh);
        return true;
    }

    // Compares at most the entries of one bucket and returns the first match, which is the most
    // recently added one when insertMulti stored duplicates. An empty bucket skips the loop and
    // gives the end position.
    static Node *find(const M *m, const K *key) {
        const Bucket *b = bucketOf(m, key);
        Node *p = b->first;
        for (ZetSizeT i = 0; i < b->count; ++i, p = p->next)
            if (same(&p->value.first, key))
                return p;
        return end(m);
    }

    // Checks the whole run rather than stopping after the last match, so the cost follows the
    // bucket's size and not the number of equal keys.
    static ZetSizeT count(const M *m, const K *key) {
        const Bucket *b = bucketOf(m, key);
        ZetSizeT n = 0;
        Node *p = b->first;
        for (ZetSizeT i = 0; i < b->count; ++i, p = p->next)
            n += same(&p->value.first, key);
        return n;
    }

    // Relies on equal keys being adjacent. The walk needs no bucket count: a node of the next run
    // has a different hash and therefore a different key, which ends the loop. For a missing key,
    // find gives the end and the loop never starts.
    static ZetUnorderedRange<K, V> equalRange(const M *m, const K *key) {
        Node *first = find(m, key), *last = first;
        while (last != end(m) && same(&last->value.first, key))
            last = last->next;
        return {first, last};
    }

    // Gives back a node holding a copy of the pair but not yet linked or counted, so a failure
    // here leaves the entries as they were. The caller must pass the node to link, which sets its
    // list pointers.
    static Node *newNode(M *m, const P *pair) {
        auto *node = static_cast<Node *>(ZetAllocatorAllocate(m->nodes.allocator, sizeof(Node)));
        if (node == nullptr)
            return nullptr;
        if (!ZetElementTraits<P>::copy(&node->value, pair)) {
            ZetAllocatorDeallocate(m->nodes.allocator, node, sizeof(Node));
            return nullptr;
        }
        return node;
    }

    // Links node in front of pos, a node of b's run or the one after it; only
    // an empty bucket's pos is its first node (the sentinel).
    static void link(M *m, Bucket *b, Node *pos, Node *node) {
        ListLinkBefore(pos, node);
        // True when the bucket was empty or the node goes ahead of its whole run; in both cases
        // the new node becomes the head. When pos lies further along, the head stays.
        if (pos == b->first)
            b->first = node;
        ++b->count;
        ++m->size;
    }

    // For unique keys. Room is made before the search, so even a call that finds the key present
    // may grow the table and reorder iteration. Starting from 2 buckets, the third insertion grows
    // it to 3, the fourth to 7 and the eighth to 17.
    static ZetUnorderedInsertResult<K, V> insert(M *m, const P *pair) {
        rehash(m, m->size + 1); // a failed rehash leaves the old buckets in use
        // Looked up only after the rehash, which may have replaced the array this pointer refers
        // to.
        Bucket *b = bucketOf(m, &pair->first);
        Node *p = b->first;
        for (ZetSizeT i = 0; i < b->count; ++i, p = p->next)
            if (same(&p->value.first, &pair->first))
                return {p, ZET_FALSE};
        Node *node = newNode(m, pair);
        if (node == nullptr)
            return {nullptr, ZET_FALSE};
        link(m, b, p, node); // at the end of the run
        return {node, ZET_TRUE};
    }

    // Accepts duplicates. The search stops at the first equal key, or one past the run if there is
    // none, and the new node goes there. With a run of 5, 5, 12 in a 7-bucket map, another 5
    // becomes the new head and the equal keys stay together.
    static Node *insertMulti(M *m, const P *pair) {
        rehash(m, m->size + 1);
        Bucket *b = bucketOf(m, &pair->first);
        Node *p = b->first;
        for (ZetSizeT i = 0; i < b->count && !same(&p->value.first, &pair->first); ++i)
            p = p->next;
        Node *node = newNode(m, pair);
        if (node == nullptr)
            return nullptr;
        link(m, b, p, node);
        return node;
    }

    // Returns the node that followed, so a loop can go on from there. The node must belong to m,
    // because its key selects the bucket whose count is lowered. The table never shrinks here.
    static Node *erase(M *m, Node *node, const char *check) {
        Check(check, m->size != 0, "x->size != 0", __LINE__);
        Bucket *b = bucketOf(m, &node->value.first);
        Check(check, b->count != 0, "b->count != 0", __LINE__);
        Node *next = node->next;
        --b->count;
        --m->size;
        // An emptied bucket must return to the sentinel, since its old next node belongs to
        // another run or is the sentinel itself. If entries remain and the head was removed, next
        // is still inside this run and becomes the head.
        if (b->count == 0)
            b->first = end(m);
        else if (b->first == node)
            b->first = next;
        ListErase(&m->nodes, node);
        return next;
    }

    // last must be reachable from first by following next; it may be the end position, and it is
    // not erased.
    static Node *eraseRange(M *m, Node *first, Node *last, const char *check) {
        while (first != last)
            first = erase(m, first, check);
        return last;
    }

    static ZetSizeT eraseKey(M *m, const K *key) {
        Bucket *b = bucketOf(m, key);
        Node *p = b->first;
        // The run length is taken beforehand because erase lowers b->count while the loop is
        // going; testing the live count would stop it early.
        ZetSizeT run = b->count, erased = 0;
        for (ZetSizeT i = 0; i < run; ++i) {
            // Saved before the node may be erased. After the final step it can point past the run,
            // but the loop ends on i without using it.
            Node *next = p->next;
            if (same(&p->value.first, key)) {
                erase(m, p, nullptr);
                ++erased;
            }
            p = next;
        }
        return erased;
    }

    // Keeps the bucket array at its current size, so refilling up to that many entries needs no
    // rehash.
    static void clear(M *m) {
        ListClear(&m->nodes);
        m->size = 0;
        resetBuckets(m);
    }

    static bool swap(M *a, M *b) {
        // Nodes and buckets are later released through the allocator stored in their map, so
        // contents may change hands only when both pairs of allocators match.
        if (a->buckets.allocator != b->buckets.allocator || a->nodes.allocator != b->nodes.allocator)
            return false;
        std::swap(a->buckets, b->buckets);
        ZetListSwap(&a->nodes, &b->nodes);
        std::swap(a->size, b->size);
        // The hash has to travel with the buckets, because the entries were placed by it.
        std::swap(a->hash, b->hash);
        for (M *m : {a, b})
            for (Bucket *k = m->buckets.begin; k != m->buckets.end; ++k)
                if (k->count == 0)
                    k->first = end(m);
        return true;
    }

    static ZetUnorderedBucketCountRange bucketCountRange(const M *m) {
        // Starts from the extremes so that the first bucket sets both values. Bucket counts of 2,
        // 0 and 1 give smallest 0 and largest 2.
        ZetUnorderedBucketCountRange r = {ZetSizeT(-1), 0};
        for (const Bucket *b = m->buckets.begin; b != m->buckets.end; ++b) {
            r.smallest = std::min(r.smallest, b->count);
            r.largest = std::max(r.largest, b->count);
        }
        return r;
    }
};

} // namespace ZetContainers

// Pastes the names together, so Find for ZetUint and ZetVoidPtr becomes
// ZetUnordered_ZetUint__ZetVoidPtrFind. K and V must therefore be single identifiers; a type such
// as void * needs a typedef first.
#define ZET_UNORDERED_OP(K, V, Op) ZetUnordered_##K##__##V##Op
// CHECK is expanded inside the bodies of Erase and EraseRange and handed to erase as its check
// argument. The closing static_assert does nothing but take the semicolon written after the macro.
#define ZET_DECLARE_UNORDERED_WITH(K, V, CHECK)                                                                      \
    typedef ZetPair<K, V> ZetPair_##K##__##V;                                                                        \
    typedef ZetUnordered<K, V> ZetUnordered_##K##__##V;                                                              \
    typedef ZetListNode<ZetPair<K, V>> ZetUnorderedNode_##K##__##V;                                                  \
    typedef ZetUnorderedInsertResult<K, V> ZetUnorderedInsertResult_##K##__##V;                                      \
    typedef ZetUnorderedRange<K, V> ZetUnorderedRange_##K##__##V;                                                    \
    /* NULL when the buckets cannot be allocated. */                                                                 \
    inline ZetUnordered<K, V> *ZET_UNORDERED_OP(K, V, Construct)(ZetUnordered<K, V> * m, ZetUint32(*hash)(const K *), \
                                                                 ZetSizeT wantedBuckets, ZetAllocator *bucketAllocator, \
                                                                 ZetAllocator *nodeAllocator) {                      \
        return ZetContainers::Map<K, V>::construct(m, hash, wantedBuckets, bucketAllocator, nodeAllocator);          \
    }                                                                                                                \
    inline ZetUnordered<K, V> *ZET_UNORDERED_OP(K, V, ConstructCopy)(ZetUnordered<K, V> * m,                         \
                                                                     const ZetUnordered<K, V> *src) {                \
        return ZetContainers::Map<K, V>::constructCopy(m, src);                                                      \
    }                                                                                                                \
    inline void ZET_UNORDERED_OP(K, V, Destruct)(ZetUnordered<K, V> * m) { ZetContainers::Map<K, V>::destruct(m); }  \
    inline ZetUnordered<K, V> *ZET_UNORDERED_OP(K, V, Assign)(ZetUnordered<K, V> * m, const ZetUnordered<K, V> *src) { \
        return ZetContainers::Map<K, V>::assign(m, src);                                                             \
    }                                                                                                                \
    /* ZET_FALSE, nothing changed, unless both maps share both allocators. */                                        \
    inline ZetBool ZET_UNORDERED_OP(K, V, Swap)(ZetUnordered<K, V> * a, ZetUnordered<K, V> * b) {                    \
        return ZetContainers::Map<K, V>::swap(a, b) ? ZET_TRUE : ZET_FALSE;                                          \
    }                                                                                                                \
    inline ZetListNode<ZetPair<K, V>> *ZET_UNORDERED_OP(K, V, Begin)(const ZetUnordered<K, V> *m) {                  \
        return m->nodes.sentinel.next;                                                                               \
    }                                                                                                                \
    inline ZetListNode<ZetPair<K, V>> *ZET_UNORDERED_OP(K, V, End)(const ZetUnordered<K, V> *m) {                    \
        return ZetContainers::Map<K, V>::end(m);                                                                     \
    }                                                                                                                \
    inline ZetBool ZET_UNORDERED_OP(K, V, Empty)(const ZetUnordered<K, V> *m) { return m->size == 0; }               \
    inline ZetSizeT ZET_UNORDERED_OP(K, V, Size)(const ZetUnordered<K, V> *m) { return m->size; }                    \
    inline ZetSizeT ZET_UNORDERED_OP(K, V, MaxSize)(const ZetUnordered<K, V> *) { return ZET_UNORDERED_MAX_SIZE; }   \
    inline ZetSizeT ZET_UNORDERED_OP(K, V, BucketCount)(const ZetUnordered<K, V> *m) {                               \
        return ZetContainers::Map<K, V>::bucketCount(m);                                                             \
    }                                                                                                                \
    /* The node holding the key, or End. */                                                                          \
    inline ZetListNode<ZetPair<K, V>> *ZET_UNORDERED_OP(K, V, Find)(const ZetUnordered<K, V> *m, const K *key) {     \
        return ZetContainers::Map<K, V>::find(m, key);                                                               \
    }                                                                                                                \
    inline ZetSizeT ZET_UNORDERED_OP(K, V, Count)(const ZetUnordered<K, V> *m, const K *key) {                       \
        return ZetContainers::Map<K, V>::count(m, key);                                                              \
    }                                                                                                                \
    inline ZetUnorderedRange<K, V> ZET_UNORDERED_OP(K, V, EqualRange)(const ZetUnordered<K, V> *m, const K *key) {   \
        return ZetContainers::Map<K, V>::equalRange(m, key);                                                         \
    }                                                                                                                \
    /* {present node, ZET_FALSE} when the key is present; {NULL, ZET_FALSE} when no node could be made. */           \
    inline ZetUnorderedInsertResult<K, V> ZET_UNORDERED_OP(K, V, Insert)(ZetUnordered<K, V> * m,                     \
                                                                         const ZetPair<K, V> *pair) {                \
        return ZetContainers::Map<K, V>::insert(m, pair);                                                            \
    }                                                                                                                \
    /* Goes in front of the entries with an equal key; NULL on failure. */                                           \
    inline ZetListNode<ZetPair<K, V>> *ZET_UNORDERED_OP(K, V, InsertMulti)(ZetUnordered<K, V> * m,                   \
                                                                           const ZetPair<K, V> *pair) {              \
        return ZetContainers::Map<K, V>::insertMulti(m, pair);                                                       \
    }                                                                                                                \
    inline ZetListNode<ZetPair<K, V>> *ZET_UNORDERED_OP(K, V, Erase)(ZetUnordered<K, V> * m,                         \
                                                                     ZetListNode<ZetPair<K, V>> * node) {            \
        return ZetContainers::Map<K, V>::erase(m, node, CHECK);                                                      \
    }                                                                                                                \
    inline ZetListNode<ZetPair<K, V>> *ZET_UNORDERED_OP(K, V, EraseRange)(                                           \
        ZetUnordered<K, V> * m, ZetListNode<ZetPair<K, V>> * first, ZetListNode<ZetPair<K, V>> * last) {             \
        return ZetContainers::Map<K, V>::eraseRange(m, first, last, CHECK);                                          \
    }                                                                                                                \
    inline ZetSizeT ZET_UNORDERED_OP(K, V, EraseKey)(ZetUnordered<K, V> * m, const K *key) {                         \
        return ZetContainers::Map<K, V>::eraseKey(m, key);                                                           \
    }                                                                                                                \
    inline void ZET_UNORDERED_OP(K, V, Clear)(ZetUnordered<K, V> * m) { ZetContainers::Map<K, V>::clear(m); }        \
    inline ZetBool ZET_UNORDERED_OP(K, V, Rehash)(ZetUnordered<K, V> * m, ZetSizeT wantedBuckets) {                  \
        return ZetContainers::Map<K, V>::rehash(m, wantedBuckets) ? ZET_TRUE : ZET_FALSE;                            \
    }                                                                                                                \
    inline void ZET_UNORDERED_OP(K, V, BucketCountRange)(const ZetUnordered<K, V> *m,                                \
                                                         ZetUnorderedBucketCountRange *range) {                      \
        *range = ZetContainers::Map<K, V>::bucketCountRange(m);                                                      \
    }                                                                                                                \
    static_assert(true, "")

#define ZET_DECLARE_UNORDERED(K, V) ZET_DECLARE_UNORDERED_WITH(K, V, nullptr)
// Since __func__ is expanded within the generated function, the checks receive that function's own
// name, such as the Erase or EraseRange of the instance.
#define ZET_DECLARE_CHECKED_UNORDERED(K, V) ZET_DECLARE_UNORDERED_WITH(K, V, __func__)

// Hashes for scalar keys: the value itself, and the pointer's bits folded to 32.
ZetUint32 ZetUintHash(const ZetUint *key);
// Exclusive-ors the upper half into the lower, so pointers differing only in their high bits can
// still hash apart: 0x00007F0012345678 gives 0x12345678 ^ 0x7F00 = 0x12342978.
ZetUint32 ZetVoidPtrHash(const ZetVoidPtr *key);

ZET_DECLARE_UNORDERED(ZetUint, ZetUint);
ZET_DECLARE_UNORDERED(ZetUint, ZetVoidPtr);
// Must follow the declaration above, which creates the ZetPair_ZetUint__ZetVoidPtr name used here.
ZET_DECLARE_LIST(ZetPair_ZetUint__ZetVoidPtr);
