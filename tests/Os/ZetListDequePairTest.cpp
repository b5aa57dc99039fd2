// Lists (swap, assign, splice, partial range copies), deques (ring growth
// with wrapped elements) and pairs (two-part copies and ordering).
#include <gtest/gtest.h>

#include <vector>

#include "Os/ZetDeque.h"
#include "Os/ZetList.h"
#include "Os/ZetPair.h"
#include "ZetContainerTestRecord.h"
#include "support/ZetTestAllocator.h"

ZET_DECLARE_LIST(ZetTestRecord);
ZET_DECLARE_DEQUE(ZetTestRecord);
ZET_DECLARE_PAIR(ZetTestRecord, ZetTestRecord);
// This is the variant whose splice asserts on its arguments in the death test below; the record
// list above is the plain one.
ZET_DECLARE_CHECKED_LIST(ZetInt);

namespace {

std::vector<int> Values(const ZetList_ZetTestRecord *l) {
    std::vector<int> out;
    // A record's own value is a pointer, so each node needs a dereference after the two member
    // accesses.
    for (auto *n = ZetList_ZetTestRecordBegin(l); n != ZetList_ZetTestRecordEnd(l); n = n->next)
        out.push_back(*n->value.value);
    return out;
}

// Constructs the list itself, so callers pass raw storage and must destruct it later. The record r
// lives for one turn of the loop, so the list has to hold its own copy. A failed ASSERT here
// leaves only this helper, not the calling test.
void Fill(ZetList_ZetTestRecord *l, ZetAllocator *a, std::initializer_list<int> values) {
    ZetList_ZetTestRecordConstructDefault(l, a);
    for (int v : values) {
        ZetTestRecordValue r(v, a);
        ASSERT_TRUE(ZetList_ZetTestRecordPushBack(l, r.get()));
    }
}

TEST(ZetList, SwapRelinksNodesAndExchangesAllocators) {
    ZetTestAllocator heapA, heapB;
    struct Case {
        std::initializer_list<int> a, b;
    };
    // Empty lists are paired with filled ones on either side because the sentinel is part of the
    // list struct. A swap that merely exchanged the struct's bytes would leave links pointing at
    // the other list's sentinel.
    const Case cases[] = {{{}, {}}, {{}, {1, 2}}, {{1, 2, 3}, {}}, {{1}, {4, 5}}};
    for (const Case &c : cases) {
        ZetList_ZetTestRecord a, b;
        Fill(&a, heapA, c.a);
        Fill(&b, heapB, c.b);
        const std::vector<int> va = Values(&a), vb = Values(&b);
        EXPECT_TRUE(ZetListSwap(&a, &b));
        EXPECT_EQ(Values(&a), vb);
        EXPECT_EQ(Values(&b), va);
        // The allocators travel with the nodes, since a node has to go back to the heap it came
        // from.
        EXPECT_EQ(a.allocator, heapB.get());
        EXPECT_EQ(b.allocator, heapA.get());
        for (ZetList_ZetTestRecord *l : {&a, &b}) {
            if (ZetList_ZetTestRecordEmpty(l)) {
                EXPECT_EQ(l->sentinel.next, &l->sentinel);
                EXPECT_EQ(l->sentinel.previous, &l->sentinel);
            } else {
                // The first and last nodes must now link to the sentinel of their new owner, which
                // has a different address.
                EXPECT_EQ(l->sentinel.next->previous, &l->sentinel);
                EXPECT_EQ(l->sentinel.previous->next, &l->sentinel);
            }
        }
        ZetList_ZetTestRecordDestruct(&a);
        ZetList_ZetTestRecordDestruct(&b);
    }
}

TEST(ZetList, AssignReusesNodesThenAddsOrErases) {
    ZetTestAllocator heap;
    ZetList_ZetTestRecord longer, shorter, target;
    Fill(&longer, heap, {1, 2, 3, 4});
    Fill(&shorter, heap, {7});
    Fill(&target, heap, {9, 9});
    // Remembering the first node shows that assignment overwrites values in place. {9, 9} takes 1
    // and 2 into its two nodes and gains nodes for 3 and 4; assigning {7} then reuses the first
    // node and erases the other three.
    auto *firstNode = ZetList_ZetTestRecordBegin(&target);
    ASSERT_EQ(ZetList_ZetTestRecordAssign(&target, &longer), &target);
    EXPECT_EQ(Values(&target), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(ZetList_ZetTestRecordBegin(&target), firstNode);
    ASSERT_EQ(ZetList_ZetTestRecordAssign(&target, &shorter), &target);
    EXPECT_EQ(Values(&target), (std::vector<int>{7}));
    EXPECT_EQ(ZetList_ZetTestRecordSize(&target), 1u);
    for (ZetList_ZetTestRecord *l : {&longer, &shorter, &target})
        ZetList_ZetTestRecordDestruct(l);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST(ZetList, InsertRangeKeepsTheCopiesMadeBeforeAFailure) {
    ZetTestAllocator heap;
    ZetList_ZetTestRecord src, dst, copy;
    Fill(&src, heap, {1, 2, 3});
    Fill(&dst, heap, {0});
    // Two copies may succeed, so 1 and 2 arrive behind the 0 and the copy of 3 fails. The insert
    // reports failure but does not roll back.
    gZetTestRecordCopiesLeft = 2;
    EXPECT_FALSE(ZetList_ZetTestRecordInsertRange(&dst, ZetList_ZetTestRecordEnd(&dst),
                                                  ZetList_ZetTestRecordBegin(&src), ZetList_ZetTestRecordEnd(&src)));
    // The limit is a global, so -1 has to lift it again before other code copies records.
    gZetTestRecordCopiesLeft = -1;
    EXPECT_EQ(Values(&dst), (std::vector<int>{0, 1, 2}));
    heap.failNext(1);
    // A failed copy construction leaves nothing to destruct, which is why copy is absent from the
    // loop below and the live block count must still reach 0.
    EXPECT_EQ(ZetList_ZetTestRecordConstructCopy(&copy, &src), nullptr);
    for (ZetList_ZetTestRecord *l : {&src, &dst})
        ZetList_ZetTestRecordDestruct(l);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST(ZetList, SpliceMovesNodesWithoutCopying) {
    ZetTestAllocator heap;
    ZetList_ZetTestRecord a, b;
    Fill(&a, heap, {1, 2});
    Fill(&b, heap, {7, 8, 9});
    auto *eight = ZetList_ZetTestRecordBegin(&b)->next;
    size_t allocations = heap.allocations();
    // The range is half open: 8 up to the end of b goes in front of the 2, giving 1, 8, 9, 2. Both
    // lists use one heap because the nodes change owner, and the unchanged allocation count shows
    // that none was made anew.
    ZetList_ZetTestRecordSplice(&a, ZetList_ZetTestRecordBegin(&a)->next, &b, eight, ZetList_ZetTestRecordEnd(&b));
    EXPECT_EQ(heap.allocations(), allocations);
    EXPECT_EQ(Values(&a), (std::vector<int>{1, 8, 9, 2}));
    EXPECT_EQ(Values(&b), (std::vector<int>{7}));
    ZetList_ZetTestRecordDestruct(&a);
    ZetList_ZetTestRecordDestruct(&b);
}

TEST(ZetListDeathTest, CheckedSpliceRequiresOneAllocator) {
    ZetTestAllocator heapA, heapB;
    ZetList_ZetInt a, b;
    ZetList_ZetIntConstructDefault(&a, heapA);
    ZetList_ZetIntConstructDefault(&b, heapB);
    // The range is empty, so the allocator check fires even when there is nothing to move. The
    // pattern wants the failed condition first and the function name after it.
    EXPECT_DEATH(ZetList_ZetIntSplice(&a, ZetList_ZetIntEnd(&a), &b, ZetList_ZetIntBegin(&b), ZetList_ZetIntEnd(&b)),
                 "l_->allocator == src_->allocator.*ZetList_ZetIntSplice");
}

TEST(ZetDeque, GrowsFrom32SlotsByDoublingAndKeepsOrderAcrossTheWrap) {
    ZetTestAllocator heap;
    ZetDeque_ZetVoidPtr d;
    ZetDeque_ZetVoidPtrConstructDefault(&d, heap);
    auto push = [&](uintptr_t v) {
        ZetVoidPtr p = reinterpret_cast<ZetVoidPtr>(v);
        return ZetDeque_ZetVoidPtrPushBack(&d, &p);
    };
    ASSERT_TRUE(push(0));
    EXPECT_EQ(d.storageEnd - d.storageBegin, 32);
    for (uintptr_t i = 1; i < 20; ++i)
        push(i);
    for (int i = 0; i < 10; ++i)
        ZetDeque_ZetVoidPtrPopFront(&d); // head moves on, so the tail wraps below
    for (uintptr_t i = 20; i < 41; ++i)
        push(i);
    // 41 pushes less 10 pops leave 31 elements in 32 slots. The tail has come round the end of the
    // storage and stands one slot behind the head.
    EXPECT_EQ(ZetDeque_ZetVoidPtrSize(&d), 31u);
    EXPECT_LT(d.tail, d.head);
    EXPECT_EQ(d.storageEnd - d.storageBegin, 32);
    // The 32nd element already forces growth, because one slot stays free: in a completely full
    // ring the tail would equal the head, just as in an empty one.
    ASSERT_TRUE(push(41));
    EXPECT_EQ(d.storageEnd - d.storageBegin, 64);
    ASSERT_EQ(ZetDeque_ZetVoidPtrSize(&d), 32u);
    // Growth has to unroll the wrapped part, so index 0 holds 10 and index 31 holds 41.
    for (ZetSizeT i = 0; i < 32; ++i)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(*ZetDeque_ZetVoidPtrAt(&d, i)), i + 10);
    // False does not only mean failure here: 64 slots already cover 32 elements, so there is
    // nothing to do. The second call returns false because its allocation fails, and the contents
    // stay as they were.
    EXPECT_FALSE(ZetDeque_ZetVoidPtrReserve(&d, 32));
    heap.failNext(1);
    EXPECT_FALSE(ZetDeque_ZetVoidPtrReserve(&d, 100));
    EXPECT_EQ(ZetDeque_ZetVoidPtrSize(&d), 32u);
    ZetDeque_ZetVoidPtrDestruct(&d);
}

TEST(ZetDeque, RecordElementsAreCopiedInAndDestroyedOut) {
    ZetTestAllocator heap;
    ZetDeque_ZetTestRecord d;
    ZetDeque_ZetTestRecordConstructDefault(&d, heap);
    ZetTestRecordValue one(1, heap);
    ASSERT_TRUE(ZetDeque_ZetTestRecordPushBack(&d, one.get()));
    // The source is an element inside the deque itself, so it has to stay readable until it has
    // been copied.
    ASSERT_TRUE(ZetDeque_ZetTestRecordPushFront(&d, ZetDeque_ZetTestRecordBack(&d)));
    // With no copies allowed the push must fail before the size changes, so it stays at 2.
    gZetTestRecordCopiesLeft = 0;
    EXPECT_FALSE(ZetDeque_ZetTestRecordPushBack(&d, one.get()));
    gZetTestRecordCopiesLeft = -1;
    EXPECT_EQ(ZetDeque_ZetTestRecordSize(&d), 2u);
    ZetDeque_ZetTestRecordPopBack(&d);
    EXPECT_EQ(*ZetDeque_ZetTestRecordFront(&d)->value, 1);
    ZetDeque_ZetTestRecordDestruct(&d);
    EXPECT_EQ(heap.liveBlocks(), 1u); // only `one`
}

TEST(ZetPair, CopiesBothPartsOrNeither) {
    ZetTestAllocator heap;
    ZetTestRecordValue a(1, heap), b(2, heap);
    ZetPair_ZetTestRecord__ZetTestRecord p, q;
    ASSERT_EQ(ZetPair_ZetTestRecord__ZetTestRecordConstruct(&p, a.get(), b.get()), &p);
    const size_t live = heap.liveBlocks();
    // One copy is allowed: the first part succeeds and the second fails. The first must then be
    // destroyed again, which brings the live block count back to its earlier value.
    gZetTestRecordCopiesLeft = 1;
    EXPECT_EQ(ZetPair_ZetTestRecord__ZetTestRecordConstructCopy(&q, &p), nullptr);
    gZetTestRecordCopiesLeft = -1;
    EXPECT_EQ(heap.liveBlocks(), live);
    ASSERT_EQ(ZetPair_ZetTestRecord__ZetTestRecordConstructCopy(&q, &p), &q);
    EXPECT_TRUE(ZetPair_ZetTestRecord__ZetTestRecordEqual(&p, &q));
    EXPECT_FALSE(ZetPair_ZetTestRecord__ZetTestRecordLess(&p, &q));
    *q.second.value = 3; // firsts equivalent: the seconds decide
    EXPECT_TRUE(ZetPair_ZetTestRecord__ZetTestRecordLess(&p, &q));
    *q.first.value = 0;
    // Now q is (0, 3) and p is (1, 2). The first parts decide, so q is less although its second
    // part is larger.
    EXPECT_FALSE(ZetPair_ZetTestRecord__ZetTestRecordLess(&p, &q));
    EXPECT_TRUE(ZetPair_ZetTestRecord__ZetTestRecordLess(&q, &p));
    ASSERT_EQ(ZetPair_ZetTestRecord__ZetTestRecordAssign(&q, &p), &q);
    EXPECT_TRUE(ZetPair_ZetTestRecord__ZetTestRecordEqual(&p, &q));
    ZetPair_ZetTestRecord__ZetTestRecordDestruct(&p);
    ZetPair_ZetTestRecord__ZetTestRecordDestruct(&q);
}

} // namespace
