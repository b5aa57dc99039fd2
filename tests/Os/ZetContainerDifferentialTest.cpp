// Drives each container family and its standard-library counterpart with the
// same random operation sequence (fixed seed) and compares them after every
// step. Elements are allocating records, so leaks and double frees show too.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <list>
#include <random>
#include <unordered_map>
#include <vector>

#include "Os/ZetDeque.h"
#include "Os/ZetList.h"
#include "Os/ZetUnordered.h"
#include "Os/ZetVector.h"
#include "ZetContainerTestRecord.h"
#include "support/ZetTestAllocator.h"

ZET_DECLARE_VECTOR(ZetTestRecord);
ZET_DECLARE_LIST(ZetTestRecord);
ZET_DECLARE_DEQUE(ZetTestRecord);
ZET_DECLARE_UNORDERED(ZetUint, ZetTestRecord);

namespace {

constexpr int kSteps = 4000;

// The seed is fixed, so each test replays the same sequence and a failing step number can be
// reached again. The distribution's algorithm is left to the standard library, so another library
// may give another sequence.
struct Random {
    std::mt19937 engine{20240611};
    // Returns 0 to n - 1. Zero needs its own case because n - 1 would wrap to the largest size_t.
    size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(engine); }
    int value() { return int(below(1000)); }
};

// Walks the raw begin and end pointers, so the comparison covers what the vector really stores and
// not what its size function reports.
std::vector<int> Values(const ZetVector_ZetTestRecord *v) {
    std::vector<int> out;
    for (auto *p = v->begin; p != v->end; ++p)
        out.push_back(*p->value);
    return out;
}

// The list is a ring through its sentinel, so reaching the sentinel again ends the walk. In an
// empty list its next pointer leads back to itself and the loop does not run.
std::vector<int> Values(const ZetList_ZetTestRecord *l) {
    std::vector<int> out;
    for (auto *n = l->sentinel.next; n != &l->sentinel; n = n->next)
        out.push_back(*n->value.value);
    return out;
}

// Reads by logical index, which hides where the deque keeps its front element in memory.
std::vector<int> Values(const ZetDeque_ZetTestRecord *d) {
    std::vector<int> out;
    for (ZetSizeT i = 0; i < ZetDeque_ZetTestRecordSize(d); ++i)
        out.push_back(*ZetDeque_ZetTestRecordAt(d, i)->value);
    return out;
}

TEST(ZetContainerDifferential, VectorMatchesStdVector) {
    ZetTestAllocator heap;
    Random rnd;
    ZetVector_ZetTestRecord v, other;
    ZetVector_ZetTestRecordConstructDefault(&v, heap);
    ZetVector_ZetTestRecordConstructDefault(&other, heap);
    std::vector<int> ref, refOther;
    for (int step = 0; step < kSteps; ++step) {
        // Positions are drawn from the model's size. The comparison at the end of the previous
        // step has shown both sides equal, so they fit the tested vector too.
        const size_t size = ref.size();
        // Lives for one step, while the containers are compared again in later steps, so they must
        // hold records of their own.
        const ZetTestRecordValue x(rnd.value(), heap);
        const int xv = *x.get()->value;
        switch (rnd.below(11)) {
        case 0:
        case 1:
            ASSERT_TRUE(ZetVector_ZetTestRecordPushBack(&v, x.get()));
            ref.push_back(xv);
            break;
        case 2: {
            // Runs from 0 to size, where size means inserting at the end.
            size_t at = rnd.below(size + 1);
            ASSERT_NE(ZetVector_ZetTestRecordInsert(&v, v.begin + at, x.get()), nullptr);
            ref.insert(ref.begin() + at, xv);
            break;
        }
        case 3: {
            // The count is 0 to 3, so inserting nothing is covered as well.
            size_t at = rnd.below(size + 1), n = rnd.below(4);
            ASSERT_TRUE(ZetVector_ZetTestRecordInsertN(&v, v.begin + at, n, x.get()));
            ref.insert(ref.begin() + at, n, xv);
            break;
        }
        case 4: { // a range of the vector itself
            // With 5 elements and first = 2, last falls between 2 and 5, so the range may be empty
            // or reach the end. The insert position is drawn separately and may lie inside the
            // range.
            size_t at = rnd.below(size + 1), first = rnd.below(size + 1), last = first + rnd.below(size + 1 - first);
            // The model needs a copy because std::vector does not accept a range of its own
            // elements for insert. The tested vector gets the range directly and must cope with
            // its source moving while it makes room.
            std::vector<int> copied(ref.begin() + first, ref.begin() + last);
            ASSERT_TRUE(ZetVector_ZetTestRecordInsertRange(&v, v.begin + at, v.begin + first, v.begin + last));
            ref.insert(ref.begin() + at, copied.begin(), copied.end());
            break;
        }
        case 5:
            if (size > 0) {
                size_t at = rnd.below(size);
                ZetVector_ZetTestRecordErase(&v, v.begin + at);
                ref.erase(ref.begin() + at);
            }
            break;
        case 6: {
            // Removes at most 4 elements, and fewer near the end, so the vector is not emptied too
            // often to grow.
            size_t first = rnd.below(size + 1), last = first + rnd.below(std::min<size_t>(size + 1 - first, 5));
            ZetVector_ZetTestRecordEraseRange(&v, v.begin + first, v.begin + last);
            ref.erase(ref.begin() + first, ref.begin() + last);
            break;
        }
        case 7: {
            // Runs from 0 to size + 4, so a vector of 10 may shrink to nothing or grow to 14, with
            // new places filled from x.
            size_t n = rnd.below(size + 5);
            ASSERT_TRUE(ZetVector_ZetTestRecordResize(&v, n, x.get()));
            ref.resize(n, xv);
            break;
        }
        case 8:
            // Adding to the second vector first makes it likely that the two differ, so the
            // assignment has something to change.
            ASSERT_TRUE(ZetVector_ZetTestRecordPushBack(&other, x.get()));
            refOther.push_back(xv);
            if (rnd.below(2)) {
                ASSERT_NE(ZetVector_ZetTestRecordAssign(&v, &other), nullptr);
                ref = refOther;
            } else {
                ASSERT_NE(ZetVector_ZetTestRecordAssign(&other, &v), nullptr);
                refOther = ref;
            }
            break;
        case 9:
            ASSERT_TRUE(ZetVector_ZetTestRecordSwap(&v, &other));
            std::swap(ref, refOther);
            break;
        case 10:
            // One clear in 20 of these draws, or about one in 220 steps, which leaves time to grow
            // in between.
            if (rnd.below(20) == 0) {
                ZetVector_ZetTestRecordClear(&v);
                ref.clear();
            }
            break;
        }
        ASSERT_EQ(Values(&v), ref) << "step " << step;
        ASSERT_EQ(Values(&other), refOther) << "step " << step;
        // Equal contents would not reveal a wrong capacity, so it is checked on its own.
        ASSERT_LE(ZetVector_ZetTestRecordSize(&v), ZetVector_ZetTestRecordCapacity(&v));
    }
    ZetVector_ZetTestRecordDestruct(&v);
    ZetVector_ZetTestRecordDestruct(&other);
}

TEST(ZetContainerDifferential, ListMatchesStdList) {
    ZetTestAllocator heap;
    Random rnd;
    ZetList_ZetTestRecord l, other;
    ZetList_ZetTestRecordConstructDefault(&l, heap);
    ZetList_ZetTestRecordConstructDefault(&other, heap);
    std::list<int> ref, refOther;
    // An index equal to the list's size yields the sentinel, which serves as the end position for
    // inserts, range ends and splices. A larger index would run round the ring and start again at
    // the front.
    auto nodeAt = [](ZetList_ZetTestRecord *list, size_t i) {
        auto *n = list->sentinel.next;
        while (i--)
            n = n->next;
        return n;
    };
    for (int step = 0; step < kSteps; ++step) {
        const size_t size = ref.size();
        const ZetTestRecordValue x(rnd.value(), heap);
        const int xv = *x.get()->value;
        switch (rnd.below(9)) {
        case 0:
            ASSERT_TRUE(ZetList_ZetTestRecordPushBack(&l, x.get()));
            ref.push_back(xv);
            break;
        case 1:
            ASSERT_TRUE(ZetList_ZetTestRecordPushFront(&l, x.get()));
            ref.push_front(xv);
            break;
        case 2: {
            size_t at = rnd.below(size + 1);
            ASSERT_NE(ZetList_ZetTestRecordInsertNode(&l, nodeAt(&l, at), x.get()), nullptr);
            ref.insert(std::next(ref.begin(), long(at)), xv);
            break;
        }
        case 3:
            if (size > 0) {
                size_t at = rnd.below(size);
                ZetList_ZetTestRecordErase(&l, nodeAt(&l, at));
                ref.erase(std::next(ref.begin(), long(at)));
            }
            break;
        case 4: {
            // The range may cover the whole list or nothing, and last may be the sentinel.
            size_t first = rnd.below(size + 1), last = first + rnd.below(size + 1 - first);
            ZetList_ZetTestRecordEraseRange(&l, nodeAt(&l, first), nodeAt(&l, last));
            ref.erase(std::next(ref.begin(), long(first)), std::next(ref.begin(), long(last)));
            break;
        }
        case 5: {
            ASSERT_TRUE(ZetList_ZetTestRecordPushBack(&other, x.get()));
            refOther.push_back(xv);
            // The second list has just gained an element, so n is at least 1. With n = 3 and first
            // = 1, last is 1, 2 or 3; equal ends move nothing.
            size_t at = rnd.below(size + 1), n = refOther.size(), first = rnd.below(n + 1),
                   last = first + rnd.below(n + 1 - first);
            ZetList_ZetTestRecordSplice(&l, nodeAt(&l, at), &other, nodeAt(&other, first), nodeAt(&other, last));
            // A splice moves elements out of the second list, so both models change here and both
            // are compared below.
            ref.splice(std::next(ref.begin(), long(at)), refOther, std::next(refOther.begin(), long(first)),
                       std::next(refOther.begin(), long(last)));
            break;
        }
        case 6: {
            // This break leaves the switch, so the step still ends with the comparisons.
            if (refOther.size() > 8)
                break; // keeps the lists from doubling away
            size_t at = rnd.below(size + 1);
            // Starting after the sentinel and stopping at it covers the whole second list, which
            // stays unchanged.
            ASSERT_TRUE(ZetList_ZetTestRecordInsertRange(&l, nodeAt(&l, at), other.sentinel.next, &other.sentinel));
            ref.insert(std::next(ref.begin(), long(at)), refOther.begin(), refOther.end());
            break;
        }
        case 7:
            if (rnd.below(2)) {
                ASSERT_NE(ZetList_ZetTestRecordAssign(&other, &l), nullptr);
                refOther = ref;
            } else {
                ZetListSwap(&l, &other);
                std::swap(ref, refOther);
            }
            break;
        case 8:
            if (rnd.below(10) == 0) {
                ZetList_ZetTestRecordClear(&l);
                ref.clear();
            }
            break;
        }
        ASSERT_EQ(Values(&l), std::vector<int>(ref.begin(), ref.end())) << "step " << step;
        ASSERT_EQ(Values(&other), std::vector<int>(refOther.begin(), refOther.end())) << "step " << step;
        // The walk in Values follows next pointers alone. This reaches the last node through the
        // back link and checks that it closes the ring; for an empty list the sentinel has to
        // point at itself both ways.
        ASSERT_EQ(l.sentinel.previous->next, &l.sentinel);
    }
    ZetList_ZetTestRecordDestruct(&l);
    ZetList_ZetTestRecordDestruct(&other);
}

TEST(ZetContainerDifferential, DequeMatchesStdDeque) {
    ZetTestAllocator heap;
    Random rnd;
    ZetDeque_ZetTestRecord d;
    ZetDeque_ZetTestRecordConstructDefault(&d, heap);
    std::deque<int> ref;
    for (int step = 0; step < kSteps; ++step) {
        const ZetTestRecordValue x(rnd.value(), heap);
        const int xv = *x.get()->value;
        // Pushes outweigh pops so the deque grows through several sizes.
        switch (rnd.below(7)) {
        case 0:
        case 1:
            ASSERT_TRUE(ZetDeque_ZetTestRecordPushBack(&d, x.get()));
            ref.push_back(xv);
            break;
        case 2:
            ASSERT_TRUE(ZetDeque_ZetTestRecordPushFront(&d, x.get()));
            ref.push_front(xv);
            break;
        case 3:
            // Popping an empty std::deque is undefined, so both sides skip the step.
            if (!ref.empty()) {
                ZetDeque_ZetTestRecordPopFront(&d);
                ref.pop_front();
            }
            break;
        case 4:
            if (!ref.empty()) {
                ZetDeque_ZetTestRecordPopBack(&d);
                ref.pop_back();
            }
            break;
        case 5:
            // Asks for 1 to 40 places beyond the present size. The model stays as it is, because
            // reserving must change neither the elements nor their order.
            ASSERT_TRUE(ZetDeque_ZetTestRecordReserve(&d, ref.size() + 1 + rnd.below(40)));
            break;
        case 6:
            // Three draws in seven push and two pop, a gain of about one element in seven steps. A
            // clear comes about once in 210 steps, so the deque reaches some 30 elements in
            // between.
            if (rnd.below(30) == 0) {
                ZetDeque_ZetTestRecordClear(&d);
                ref.clear();
            }
            break;
        }
        ASSERT_EQ(Values(&d), std::vector<int>(ref.begin(), ref.end())) << "step " << step;
    }
    ZetDeque_ZetTestRecordDestruct(&d);
}

using Map = ZetUnordered_ZetUint__ZetTestRecord;
using MapNode = ZetUnorderedNode_ZetUint__ZetTestRecord;

// The map's bucket invariants: runs are unbroken, hold only their bucket's
// keys, keep equal keys adjacent, add up to the size; empty buckets point at
// the end.
void ExpectInvariants(const Map *m) {
    ZetSizeT total = 0;
    const ZetSizeT buckets = ZetUnordered_ZetUint__ZetTestRecordBucketCount(m);
    for (ZetSizeT i = 0; i < buckets; ++i) {
        const auto &b = m->buckets.begin[i];
        if (b.count == 0) {
            ASSERT_EQ(b.first, ZetUnordered_ZetUint__ZetTestRecordEnd(m));
            continue;
        }
        std::vector<ZetUint> keys;
        MapNode *n = b.first;
        for (ZetSizeT k = 0; k < b.count; ++k, n = n->next) {
            // Takes the key itself as its hash, so a map built with another hash function could
            // not be checked this way.
            ASSERT_EQ(n->value.first % buckets, i);
            keys.push_back(n->value.first);
        }
        // The run has to stop here. If the next node belonged to the same bucket, the count would
        // be too small.
        ASSERT_TRUE(n == ZetUnordered_ZetUint__ZetTestRecordEnd(m) || n->value.first % buckets != i);
        // std::unique drops repeats that stand next to each other. Keys 7, 7, 3 become 7, 3 and
        // pass; keys 7, 3, 7 stay three, sort to 3, 7, 7, and the equal neighbours expose the
        // split group.
        std::vector<ZetUint> unique(keys.begin(), std::unique(keys.begin(), keys.end()));
        std::sort(unique.begin(), unique.end());
        ASSERT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end()) << "equal keys apart";
        total += b.count;
    }
    ASSERT_EQ(total, m->size);
    // With at least as many buckets as elements, the average load stays at 1 or below, even after
    // a rehash to a requested count.
    ASSERT_GE(buckets, m->size);
}

TEST(ZetContainerDifferential, UnorderedMatchesStdUnorderedMultimap) {
    ZetTestAllocator heap;
    Random rnd;
    Map m;
    ASSERT_NE(ZetUnordered_ZetUint__ZetTestRecordConstruct(&m, ZetUintHash, 0, heap, heap), nullptr);
    // A multimap, since the map under test accepts repeated keys through its multi insert.
    std::unordered_multimap<ZetUint, int> ref;
    // Sorts by key and then value, because the two maps may visit their elements in different
    // orders.
    auto contents = [](auto first, auto last) {
        std::vector<std::pair<ZetUint, int>> out;
        for (; first != last; ++first)
            out.push_back(*first);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (int step = 0; step < kSteps; ++step) {
        // The first half spreads keys over 0 to 399, which makes growth likely. The second half
        // draws from 0 to 59, so repeated keys and successful lookups become common.
        const ZetUint key = ZetUint(rnd.below(step < kSteps / 2 ? 400 : 60));
        ZetPair_ZetUint__ZetTestRecord pair = {key, {}};
        ZetTestRecordConstruct(&pair.second, rnd.value(), heap);
        const int xv = *pair.second.value;
        switch (rnd.below(7)) {
        case 0:
        case 1: {
            auto r = ZetUnordered_ZetUint__ZetTestRecordInsert(&m, &pair);
            ASSERT_NE(r.node, nullptr);
            // The plain insert refuses a key that is present, even if the multi insert put it
            // there, and the model then stays unchanged.
            ASSERT_EQ(bool(r.inserted), ref.count(key) == 0);
            if (r.inserted)
                ref.emplace(key, xv);
            break;
        }
        case 2:
            ASSERT_NE(ZetUnordered_ZetUint__ZetTestRecordInsertMulti(&m, &pair), nullptr);
            ref.emplace(key, xv);
            break;
        case 3: {
            MapNode *n = ZetUnordered_ZetUint__ZetTestRecordFind(&m, &key);
            if (n != ZetUnordered_ZetUint__ZetTestRecordEnd(&m)) {
                auto range = ref.equal_range(key);
                // With repeated keys, find may return a different one than the model would, so the
                // model gives up an element with the same value.
                auto it = std::find_if(range.first, range.second,
                                       [&](const auto &e) { return e.second == *n->value.second.value; });
                ASSERT_NE(it, range.second);
                // The model goes first because the search above reads the value through n, which
                // the map's erase ends.
                ref.erase(it);
                ZetUnordered_ZetUint__ZetTestRecordErase(&m, n);
            }
            break;
        }
        case 4:
            // Removes all elements with the key, and both sides must report the same number, 0 for
            // an absent key.
            ASSERT_EQ(ZetUnordered_ZetUint__ZetTestRecordEraseKey(&m, &key), ref.erase(key));
            break;
        case 5: {
            auto range = ZetUnordered_ZetUint__ZetTestRecordEqualRange(&m, &key);
            ZetSizeT n = 0;
            // The range is half open, so last is the node after the final match and an absent key
            // gives no rounds.
            for (MapNode *p = range.first; p != range.last; p = p->next, ++n)
                ASSERT_EQ(p->value.first, key);
            ASSERT_EQ(n, ref.count(key));
            ASSERT_EQ(ZetUnordered_ZetUint__ZetTestRecordCount(&m, &key), ref.count(key));
            if (rnd.below(4) == 0) {
                // Requests from size to size + 99 buckets. Contents and bucket rules are checked
                // again at the end of the step.
                ASSERT_TRUE(ZetUnordered_ZetUint__ZetTestRecordRehash(&m, m.size + rnd.below(100)));
            }
            break;
        }
        case 6:
            if (rnd.below(40) == 0) {
                ZetUnordered_ZetUint__ZetTestRecordClear(&m);
                ref.clear();
            } else if (rnd.below(10) == 0) {
                Map copy;
                ASSERT_NE(ZetUnordered_ZetUint__ZetTestRecordConstructCopy(&copy, &m), nullptr);
                // The original goes before the copy is used, so a copy that still leaned on its
                // nodes would show up in the checks below.
                ZetUnordered_ZetUint__ZetTestRecordDestruct(&m);
                ASSERT_NE(ZetUnordered_ZetUint__ZetTestRecordConstruct(&m, ZetUintHash, 2, heap, heap), nullptr);
                // Hands the copied contents to m and leaves the new, empty map in copy, which is
                // then destroyed.
                ASSERT_TRUE(ZetUnordered_ZetUint__ZetTestRecordSwap(&m, &copy));
                ZetUnordered_ZetUint__ZetTestRecordDestruct(&copy);
            }
            break;
        }
        // Released before the comparison, so the map must have stored a record of its own.
        ZetTestRecordDestruct(&pair.second);
        std::vector<std::pair<ZetUint, int>> mine;
        // Walks the one node list that the buckets point into, so a node missing from its bucket
        // is still seen here.
        for (MapNode *n = m.nodes.sentinel.next; n != &m.nodes.sentinel; n = n->next)
            mine.emplace_back(n->value.first, *n->value.second.value);
        std::sort(mine.begin(), mine.end());
        ASSERT_EQ(mine, contents(ref.begin(), ref.end())) << "step " << step;
        // A failed ASSERT inside the helper returns from the helper alone; this wrapper makes it
        // end the test too.
        ASSERT_NO_FATAL_FAILURE(ExpectInvariants(&m)) << "step " << step;
    }
    ZetUnordered_ZetUint__ZetTestRecordDestruct(&m);
}

} // namespace
