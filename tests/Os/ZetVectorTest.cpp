// Vector growth, in-place insertion and removal, assignment, swap and failure
// behaviour, on a scalar instance and on a record instance that allocates.
#include <gtest/gtest.h>

#include <vector>

#include "Os/ZetVector.h"
#include "ZetContainerTestRecord.h"
#include "support/ZetTestAllocator.h"

ZET_DECLARE_VECTOR(ZetTestRecord);
ZET_DECLARE_VECTOR_SEARCH(ZetTestRecord);

namespace {

// Copies the elements into a standard vector, so that tests can compare whole contents at once. An
// empty vector with null begin and end gives an empty result.
std::vector<int> Values(const ZetVector_ZetInt *v) { return std::vector<int>(v->begin, v->end); }

// Reads through each record's value pointer, so the records have to be constructed and still own
// their storage.
std::vector<int> Values(const ZetVector_ZetTestRecord *v) {
    std::vector<int> out;
    for (ZetTestRecord *p = v->begin; p != v->end; ++p)
        out.push_back(*p->value);
    return out;
}

// A failed ASSERT_TRUE leaves only this helper, not the test that called it; the caller would go
// on with fewer elements.
void PushInts(ZetVector_ZetInt *v, std::initializer_list<int> values) {
    for (int x : values)
        ASSERT_TRUE(ZetVector_ZetIntPushBack(v, &x));
}

// A record vector holding 0 .. n - 1.
void ConstructRecords(ZetVector_ZetTestRecord *v, int n, ZetAllocator *heap) {
    // Pushing one by one also fixes the capacity that later tests count on: 2 records leave
    // capacity 2 and 4 leave 4, both full, while 5 leave capacity 8.
    ZetVector_ZetTestRecordConstructDefault(v, heap);
    for (int i = 0; i < n; ++i) {
        // The temporary record ends with each pass, so the vector must hold its own copy of the
        // value.
        ZetTestRecordValue r(i, heap);
        ASSERT_TRUE(ZetVector_ZetTestRecordPushBack(v, r.get()));
    }
}

TEST(ZetVector, PushBackDoublesFromTwo) {
    ZetTestAllocator heap;
    ZetVector_ZetInt v;
    ZetVector_ZetIntConstructDefault(&v, heap);
    EXPECT_EQ(v.begin, nullptr);
    // Capacity after each push: the first allocation has room for two, and pushes 3, 5 and 9 find
    // the vector full and double it.
    const ZetSizeT expected[] = {2, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < int(ZET_COUNTOF(expected)); ++i) {
        ASSERT_TRUE(ZetVector_ZetIntPushBack(&v, &i));
        EXPECT_EQ(ZetVector_ZetIntCapacity(&v), expected[i]) << "after push " << i + 1;
    }
    EXPECT_EQ(Values(&v), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // The storage for 2, 4 and 8 elements must have been given back by now; only the block for 16
    // remains.
    EXPECT_EQ(heap.liveBlocks(), 1u);
    ZetVector_ZetIntDestruct(&v);
}

// A taken element is moved in without a copy; when the vector cannot grow,
// the element stays the caller's.
TEST(ZetVector, PushBackTakenMovesTheElementOrLeavesItToTheCaller) {
    ZetTestAllocator heap;
    ZetVector_ZetTestRecord v;
    ConstructRecords(&v, 2, heap);
    gZetTestRecordCopiesLeft = 0; // any copy would fail
    ZetTestRecord taken;
    // Built before the failure is armed, because constructing a record allocates too and would use
    // it up.
    ASSERT_NE(ZetTestRecordConstruct(&taken, 7, heap), nullptr);
    // Two pushed records fill capacity 2, so the next push has to allocate. Just that one
    // allocation fails, and the same push succeeds when it is repeated below.
    heap.failNext(1);
    EXPECT_FALSE(ZetVector_ZetTestRecordPushBackTaken(&v, &taken)) << "full, and the growth fails";
    EXPECT_EQ(Values(&v), (std::vector<int>{0, 1}));
    EXPECT_EQ(*taken.value, 7);
    ASSERT_TRUE(ZetVector_ZetTestRecordPushBackTaken(&v, &taken));
    // The counter is global and -1 lifts the limit; left at 0 it would make copies fail in later
    // tests as well.
    gZetTestRecordCopiesLeft = -1;
    EXPECT_EQ(Values(&v), (std::vector<int>{0, 1, 7}));
    EXPECT_EQ(v.end[-1].value, taken.value) << "the same storage, not a copy";
    ZetVector_ZetTestRecordDestruct(&v);
    EXPECT_EQ(heap.liveBlocks(), 0u) << "the vector freed the taken element once";
}

TEST(ZetVector, CapacityAfterInsertNResizeReserveAndAssign) {
    ZetTestAllocator heap;
    const int seven = 7;
    struct Case {
        const char *name;
        std::initializer_list<int> start; // pushed one by one
        // A plain function pointer, which the table's lambdas convert to only because they capture
        // nothing. That is why the value to insert is passed in as an argument.
        void (*op)(ZetVector_ZetInt *, const int *);
        ZetSizeT size, capacity;
    };
    // Capacity depends on the operation and not on one common rule. InsertN into a full vector of
    // 2 allocates exactly the 7 it needs, whereas resizing from 3 to 6 allocates 9. Starting with
    // 1, 2, 3 leaves one free place in a capacity of 4, so in the last case the first InsertRange
    // fills it and the second grows to 8.
    const Case cases[] = {
        {"InsertN 5 into empty", {}, [](ZetVector_ZetInt *v, const int *x) { ZetVector_ZetIntInsertN(v, v->end, 5, x); }, 5, 10},
        {"InsertN 5 into size 2 capacity 2", {1, 2}, [](ZetVector_ZetInt *v, const int *x) { ZetVector_ZetIntInsertN(v, v->begin, 5, x); }, 7, 7},
        {"InsertN into room", {1, 2, 3}, [](ZetVector_ZetInt *v, const int *x) { ZetVector_ZetIntInsertN(v, v->begin + 1, 1, x); }, 4, 4},
        {"Resize 3 of 4 to 6", {1, 2, 3}, [](ZetVector_ZetInt *v, const int *x) { ZetVector_ZetIntResize(v, 6, x); }, 6, 9},
        {"Resize down keeps capacity", {1, 2, 3}, [](ZetVector_ZetInt *v, const int *x) { ZetVector_ZetIntResize(v, 1, x); }, 1, 4},
        {"Reserve below capacity", {1, 2, 3}, [](ZetVector_ZetInt *v, const int *) { ZetVector_ZetIntReserve(v, 2); }, 3, 4},
        {"Reserve above capacity is exact", {1, 2, 3}, [](ZetVector_ZetInt *v, const int *) { ZetVector_ZetIntReserve(v, 11); }, 3, 11},
        {"Insert into full doubles size", {1, 2}, [](ZetVector_ZetInt *v, const int *x) { ZetVector_ZetIntInsert(v, v->begin, x); }, 3, 4},
        {"InsertRange grows to twice capacity", {1, 2, 3}, [](ZetVector_ZetInt *v, const int *x) { ZetVector_ZetIntInsertRange(v, v->end, x, x + 1); ZetVector_ZetIntInsertRange(v, v->end, x, x + 1); }, 5, 8},
    };
    for (const Case &c : cases) {
        ZetVector_ZetInt v;
        ZetVector_ZetIntConstructDefault(&v, heap);
        // The starting elements are pushed singly so that the capacity before the operation
        // follows the doubling sequence.
        PushInts(&v, c.start);
        c.op(&v, &seven);
        EXPECT_EQ(ZetVector_ZetIntSize(&v), c.size) << c.name;
        EXPECT_EQ(ZetVector_ZetIntCapacity(&v), c.capacity) << c.name;
        ZetVector_ZetIntDestruct(&v);
    }
}

TEST(ZetVector, ConstructorsAllocateExactlyOnce) {
    ZetTestAllocator heap;
    const int x = 4;
    ZetVector_ZetInt a, b, c, empty;
    // A count of zero must succeed without touching the allocator, leaving begin null.
    ASSERT_EQ(ZetVector_ZetIntConstruct(&empty, 0, &x, heap), &empty);
    EXPECT_EQ(empty.begin, nullptr);
    EXPECT_EQ(heap.allocations(), 0u);
    ASSERT_EQ(ZetVector_ZetIntConstruct(&a, 3, &x, heap), &a);
    EXPECT_EQ(ZetVector_ZetIntCapacity(&a), 3u);
    ASSERT_EQ(ZetVector_ZetIntConstructRange(&b, a.begin, a.begin + 2, heap), &b);
    EXPECT_EQ(ZetVector_ZetIntCapacity(&b), 2u);
    ASSERT_EQ(ZetVector_ZetIntConstructCopy(&c, &a), &c);
    EXPECT_EQ(Values(&c), (std::vector<int>{4, 4, 4}));
    // One allocation for each of the three non-empty vectors: the sizes are known beforehand, so
    // nothing grows step by step.
    EXPECT_EQ(heap.allocations(), 3u);
    ZetVector_ZetIntDestruct(&a);
    ZetVector_ZetIntDestruct(&b);
    ZetVector_ZetIntDestruct(&c);
    ZetVector_ZetIntDestruct(&empty);
}

TEST(ZetVector, EraseReturnsThePositionOfTheFollowingElement) {
    ZetTestAllocator heap;
    ZetVector_ZetTestRecord v;
    ConstructRecords(&v, 5, heap);
    // From 0, 1, 2, 3, 4 this removes the 1. The tail moves down, so the returned pointer is the
    // same position and now holds 2.
    ZetTestRecord *p = ZetVector_ZetTestRecordErase(&v, v.begin + 1);
    EXPECT_EQ(p, v.begin + 1);
    EXPECT_EQ(*p->value, 2);
    // Nothing follows the last element, so the result is the new end and must not be dereferenced.
    p = ZetVector_ZetTestRecordErase(&v, v.end - 1);
    EXPECT_EQ(p, v.end);
    ZetVector_ZetTestRecordEraseRange(&v, v.begin, v.begin + 1);
    EXPECT_EQ(Values(&v), (std::vector<int>{2, 3}));
    ZetVector_ZetTestRecordClear(&v);
    EXPECT_EQ(ZetVector_ZetTestRecordCapacity(&v), 8u);
    // Each record owns a block of its own. After Clear those are gone and just the vector's
    // storage is left, still with the capacity of 8 reached by five pushes.
    EXPECT_EQ(heap.liveBlocks(), 1u);
    ZetVector_ZetTestRecordDestruct(&v);
}

TEST(ZetVector, InsertingOwnElementsIsSafeWithAndWithoutGrowth) {
    ZetTestAllocator heap;
    ZetVector_ZetTestRecord v;
    ConstructRecords(&v, 2, heap);
    // The vector is full, and the value to insert lies in the storage being replaced; it must be
    // copied before that storage is released.
    ASSERT_NE(ZetVector_ZetTestRecordInsert(&v, v.begin, v.begin + 1), nullptr); // grows
    EXPECT_EQ(Values(&v), (std::vector<int>{1, 0, 1}));
    // Three elements in a capacity of 4, so the insertion happens in place. The source at index 2
    // moves to index 3 while room is made at the front, and reading index 2 afterwards would give
    // the wrong value.
    ASSERT_NE(ZetVector_ZetTestRecordInsert(&v, v.begin, v.begin + 2), nullptr); // room, value shifts
    EXPECT_EQ(Values(&v), (std::vector<int>{1, 1, 0, 1}));
    ASSERT_TRUE(ZetVector_ZetTestRecordInsertN(&v, v.begin + 1, 2, v.begin + 2)); // grows
    EXPECT_EQ(Values(&v), (std::vector<int>{1, 0, 0, 1, 0, 1}));
    // The source 1, 0, 0 starts before the insertion point and ends after it. Its first element
    // stays where it is and the other two move up by three places, so the copy has to follow both
    // parts.
    ASSERT_TRUE(ZetVector_ZetTestRecordInsertRange(&v, v.begin + 1, v.begin, v.begin + 3)); // room, range straddles
    EXPECT_EQ(Values(&v), (std::vector<int>{1, 1, 0, 0, 0, 0, 1, 0, 1}));
    ASSERT_TRUE(ZetVector_ZetTestRecordResize(&v, 11, v.begin + 2)); // reserve moves the value
    EXPECT_EQ(Values(&v), (std::vector<int>{1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0}));
    ZetVector_ZetTestRecordDestruct(&v);
}

TEST(ZetVector, FailuresLeaveTheVectorAsItWas) {
    ZetTestAllocator heap;
    ZetVector_ZetTestRecord v, bigger;
    // Four pushes leave the vector full, so that the inserting cases below must allocate.
    ConstructRecords(&v, 4, heap);
    const ZetTestRecordValue nine(9, heap);
    ZetVector_ZetTestRecordConstruct(&bigger, 6, nine.get(), heap);
    const std::vector<int> before = Values(&v);
    // Counted after the set-up, so it covers the records and the storage of both vectors.
    const size_t live = heap.liveBlocks();
    struct Case {
        const char *name;
        size_t storageFailures; // the next allocations of the heap fail
        int copiesLeft;         // element copies that succeed first
        bool (*op)(ZetVector_ZetTestRecord *, const ZetTestRecord *, const ZetVector_ZetTestRecord *);
    };
    // Cases with a storage failure stop before an element is touched. Those with a copy limit get
    // their storage first and fail part of the way through, so the copies already made and the new
    // storage must be released again. The numbers are the copies that succeed: 2 makes the third
    // one fail.
    const Case cases[] = {
        {"PushBack storage", 1, -1, [](auto *v, auto *x, auto *) { return bool(ZetVector_ZetTestRecordPushBack(v, x)); }},
        {"Insert storage", 1, -1, [](auto *v, auto *x, auto *) { return ZetVector_ZetTestRecordInsert(v, v->begin, x) != nullptr; }},
        {"Reserve storage", 1, -1, [](auto *v, auto *, auto *) { return bool(ZetVector_ZetTestRecordReserve(v, 9)); }},
        {"Assign storage", 1, -1, [](auto *v, auto *, auto *b) { return ZetVector_ZetTestRecordAssign(v, b) != nullptr; }},
        {"Assign third copy", 0, 2, [](auto *v, auto *, auto *b) { return ZetVector_ZetTestRecordAssign(v, b) != nullptr; }},
        {"InsertN third copy while growing", 0, 2, [](auto *v, auto *x, auto *) { return bool(ZetVector_ZetTestRecordInsertN(v, v->begin + 1, 3, x)); }},
        {"InsertRange second copy while growing", 0, 1, [](auto *v, auto *, auto *b) { return bool(ZetVector_ZetTestRecordInsertRange(v, v->begin, b->begin, b->end)); }},
        {"Resize third copy", 0, 2, [](auto *v, auto *x, auto *) { return bool(ZetVector_ZetTestRecordResize(v, 7, x)); }},
    };
    for (const Case &c : cases) {
        // Both limits are set just before the call and lifted right after it, so they act on the
        // operation alone. All cases run on the same vector, and a change left by one would show
        // up in the next.
        heap.failNext(c.storageFailures);
        gZetTestRecordCopiesLeft = c.copiesLeft;
        EXPECT_FALSE(c.op(&v, nine.get(), &bigger)) << c.name;
        gZetTestRecordCopiesLeft = -1;
        // Cancels a failure that the operation did not use up.
        heap.failNext(0);
        EXPECT_EQ(Values(&v), before) << c.name;
        EXPECT_LE(heap.liveBlocks(), live) << c.name; // only a reserve may have kept new storage
    }
    // With room the tail moves back after a failed copy.
    ASSERT_TRUE(ZetVector_ZetTestRecordReserve(&v, 16));
    // With capacity 16 the three copies go into a gap opened in place. The first succeeds and the
    // second fails, so one copy must be destroyed and three elements moved back.
    gZetTestRecordCopiesLeft = 1;
    EXPECT_FALSE(ZetVector_ZetTestRecordInsertN(&v, v.begin + 1, 3, nine.get()));
    gZetTestRecordCopiesLeft = -1;
    EXPECT_EQ(Values(&v), before);
    EXPECT_EQ(heap.liveBlocks(), live);

    ZetVector_ZetTestRecord copy;
    gZetTestRecordCopiesLeft = 3;
    // Three of six copies succeed. The constructor has to undo them and its storage itself,
    // because after a null result the target is not a vector and is not destructed.
    EXPECT_EQ(ZetVector_ZetTestRecordConstructCopy(&copy, &bigger), nullptr);
    gZetTestRecordCopiesLeft = -1;
    EXPECT_EQ(heap.liveBlocks(), live);
    ZetVector_ZetTestRecordDestruct(&v);
    ZetVector_ZetTestRecordDestruct(&bigger);
}

TEST(ZetVector, AssignCopiesOverTheCommonLengthOrReallocatesExactly) {
    ZetTestAllocator heap;
    const int x = 1, y = 2;
    ZetVector_ZetInt src, small, large;
    ZetVector_ZetIntConstruct(&src, 5, &x, heap);
    ZetVector_ZetIntConstruct(&small, 3, &y, heap);
    ZetVector_ZetIntConstruct(&large, 8, &y, heap);
    // Shrinks the size to 6 but keeps capacity 8, so the assignment of 5 elements below fits,
    // overwrites five and drops one.
    ZetVector_ZetIntResize(&large, 6, &y);
    ASSERT_EQ(ZetVector_ZetIntAssign(&small, &src), &small);
    // Three places cannot hold five elements; the new storage is exactly 5 with nothing to spare.
    EXPECT_EQ(ZetVector_ZetIntCapacity(&small), 5u);
    ASSERT_EQ(ZetVector_ZetIntAssign(&large, &src), &large);
    EXPECT_EQ(ZetVector_ZetIntCapacity(&large), 8u);
    EXPECT_EQ(Values(&large), Values(&src));
    // Assigning a vector to itself must return it with its contents intact, which the comparison
    // with src then confirms.
    EXPECT_EQ(ZetVector_ZetIntAssign(&large, &large), &large);
    EXPECT_TRUE(ZetVector_ZetIntEqual(&large, &src));
    ZetVector_ZetIntDestruct(&src);
    ZetVector_ZetIntDestruct(&small);
    ZetVector_ZetIntDestruct(&large);
}

TEST(ZetVector, EqualAndLessAreLexicographic) {
    ZetTestAllocator heap;
    ZetVector_ZetInt a, b;
    ZetVector_ZetIntConstructDefault(&a, heap);
    ZetVector_ZetIntConstructDefault(&b, heap);
    EXPECT_TRUE(ZetVector_ZetIntEqual(&a, &b));
    // Two empty vectors are equal, and neither is less than the other.
    EXPECT_FALSE(ZetVector_ZetIntLess(&a, &b));
    PushInts(&a, {1});
    PushInts(&b, {1, 2});
    // A proper prefix is less than the longer vector: {1} comes before {1, 2}.
    EXPECT_TRUE(ZetVector_ZetIntLess(&a, &b));
    EXPECT_FALSE(ZetVector_ZetIntLess(&b, &a));
    EXPECT_FALSE(ZetVector_ZetIntEqual(&a, &b));
    PushInts(&a, {3});
    // Now {1, 2} is compared with {1, 3}: the lengths are equal, and the first difference decides.
    EXPECT_TRUE(ZetVector_ZetIntLess(&b, &a));
    ZetVector_ZetIntDestruct(&a);
    ZetVector_ZetIntDestruct(&b);
}

TEST(ZetVector, SwapWithDifferentAllocatorsKeepsEachAllocator) {
    ZetTestAllocator heapA, heapB;
    ZetVector_ZetInt a, b;
    ZetVector_ZetIntConstructDefault(&a, heapA);
    ZetVector_ZetIntConstructDefault(&b, heapB);
    PushInts(&a, {1, 2, 3});
    PushInts(&b, {9});
    // With different allocators the storage cannot simply change hands. The three elements of a
    // need room from heapB, since b has capacity for two, and when that fails both vectors must
    // keep their contents.
    heapB.failNext(1);
    EXPECT_FALSE(ZetVector_ZetIntSwap(&a, &b));
    EXPECT_EQ(Values(&a), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Values(&b), (std::vector<int>{9}));
    ASSERT_TRUE(ZetVector_ZetIntSwap(&a, &b));
    // Contents are exchanged but allocators are not, so each vector later frees its storage
    // through the allocator it came from.
    EXPECT_EQ(a.allocator, heapA.get());
    EXPECT_EQ(b.allocator, heapB.get());
    EXPECT_EQ(Values(&a), (std::vector<int>{9}));
    EXPECT_EQ(Values(&b), (std::vector<int>{1, 2, 3}));
    ZetVector_ZetIntDestruct(&a);
    ZetVector_ZetIntDestruct(&b);
}

TEST(ZetVector, SearchOperationsCompareValues) {
    ZetTestAllocator heap;
    ZetVector_ZetInt v;
    ZetVector_ZetIntConstructDefault(&v, heap);
    const int one = 1, two = 2;
    // With ZET_TRUE a value already present is not added again, yet the call still succeeds. With
    // ZET_FALSE it is appended regardless, so four calls leave 1, 2, 1.
    EXPECT_TRUE(ZetVector_ZetIntAdd(&v, &one, ZET_TRUE));
    EXPECT_TRUE(ZetVector_ZetIntAdd(&v, &one, ZET_TRUE));
    EXPECT_TRUE(ZetVector_ZetIntAdd(&v, &two, ZET_FALSE));
    EXPECT_TRUE(ZetVector_ZetIntAdd(&v, &one, ZET_FALSE));
    EXPECT_EQ(Values(&v), (std::vector<int>{1, 2, 1}));
    // Takes out the first match only; the second 1 stays.
    EXPECT_TRUE(ZetVector_ZetIntRemove(&v, &one));
    EXPECT_EQ(Values(&v), (std::vector<int>{2, 1}));
    EXPECT_TRUE(ZetVector_ZetIntContains(&v, &two));
    EXPECT_TRUE(ZetVector_ZetIntRemove(&v, &two));
    // Removing a value that is absent returns false and changes nothing.
    EXPECT_FALSE(ZetVector_ZetIntRemove(&v, &two));
    EXPECT_FALSE(ZetVector_ZetIntContains(&v, &two));
    ZetVector_ZetIntDestruct(&v);
}

// The vector functions are named after the element type, so the checked instance needs a type name
// of its own beside the ones used above.
typedef uint16_t ZetTestWord;
ZET_DECLARE_CHECKED_VECTOR(ZetTestWord);

TEST(ZetVectorDeathTest, CheckedInstanceNamesTheOperation) {
    ZetTestAllocator heap;
    ZetVector_ZetTestWord v;
    const ZetTestWord one = 1;
    ZetVector_ZetTestWordConstruct(&v, 2, &one, heap);
    // The end is a position but not an element, so Erase must reject it. The expression runs in a
    // child process, which leaves v intact here and still to be destructed.
    EXPECT_DEATH(ZetVector_ZetTestWordErase(&v, v.end), "pos >= x->begin.*ZetVector_ZetTestWordErase");
    ZetVector_ZetTestWordDestruct(&v);
}

} // namespace
