// Hash map bucket counts, rehash sequence, iteration order across rehashes,
// multi-entries, erasing, copying and swapping.
#include <gtest/gtest.h>

#include <vector>

#include "Os/ZetUnordered.h"
#include "support/ZetTestAllocator.h"

namespace {

using Map = ZetUnordered_ZetUint__ZetUint;
using Node = ZetUnorderedNode_ZetUint__ZetUint;

// Follows the next pointers from Begin until it meets the End node, which is compared by address.
// Keys come out in iteration order, once per entry, so a key held twice is listed twice.
std::vector<ZetUint> Keys(const Map *m) {
    std::vector<ZetUint> keys;
    for (Node *n = ZetUnordered_ZetUint__ZetUintBegin(m); n != ZetUnordered_ZetUint__ZetUintEnd(m); n = n->next)
        keys.push_back(n->value.first);
    return keys;
}

// Builds the pair the C interface expects by pointer. The multi insertion returns just a node, so
// its result is wrapped with inserted set to ZET_TRUE whatever happened; after a multi Put, look
// at the node, not at the flag.
ZetUnorderedInsertResult_ZetUint__ZetUint Put(Map *m, ZetUint key, ZetUint value, bool multi = false) {
    const ZetPair_ZetUint__ZetUint pair = {key, value};
    if (multi)
        return {ZetUnordered_ZetUint__ZetUintInsertMulti(m, &pair), ZET_TRUE};
    return ZetUnordered_ZetUint__ZetUintInsert(m, &pair);
}

// Buckets and nodes get separate allocators, so a test can fail or count one kind of allocation
// without touching the other. TearDown destructs the map unconditionally: each test has to call
// Make and must leave a constructed map behind.
struct ZetUnorderedMap : ::testing::Test {
    ZetTestAllocator buckets, nodes;
    Map map;
    void Make(ZetSizeT wanted) {
        ASSERT_EQ(ZetUnordered_ZetUint__ZetUintConstruct(&map, ZetUintHash, wanted, buckets, nodes), &map);
    }
    void TearDown() override { ZetUnordered_ZetUint__ZetUintDestruct(&map); }
};

// Each pair gives a wanted count and the table entry chosen for it, which is the first one not
// below it. An exact hit stays (7 gives 7), one more moves on (8 gives 17), and 0 or 1 still
// yields 2 buckets.
TEST(ZetUnordered, BucketCountsComeFromThePrimeTable) {
    const std::pair<ZetSizeT, ZetSizeT> cases[] = {
        {0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 7}, {7, 7}, {8, 17}, {100, 127}, {4093, 4093}, {4094, 8191},
        {536870912, 1073741827}, {4294967291u, 4294967291u},
    };
    for (auto [wanted, count] : cases)
        EXPECT_EQ(ZetUnorderedBucketCountFor(wanted), count) << wanted;
}

// The map grows once the entries would outnumber the buckets. The third insertion moves 2 buckets
// to 3, the fourth moves to 7, the eighth to 17 and the eighteenth to 31. Entry i of the table is
// the count after insertion i + 1.
TEST_F(ZetUnorderedMap, InsertionsStepThroughThePrimes) {
    Make(0);
    const ZetSizeT expected[] = {2, 2, 3, 7, 7, 7, 7, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 31};
    for (ZetUint i = 0; i < ZET_COUNTOF(expected); ++i) {
        ASSERT_TRUE(Put(&map, i * 5, i).inserted);
        EXPECT_EQ(ZetUnordered_ZetUint__ZetUintBucketCount(&map), expected[i]) << "after insert " << i + 1;
    }
    for (ZetUint i = 0; i < ZET_COUNTOF(expected); ++i) {
        // The cast binds the computed key to a const reference so that its address can be taken.
        // The temporary lives until the end of this statement, long enough for the lookup.
        Node *n = ZetUnordered_ZetUint__ZetUintFind(&map, &(const ZetUint &)(i * 5));
        ASSERT_NE(n, ZetUnordered_ZetUint__ZetUintEnd(&map));
        EXPECT_EQ(n->value.second, i);
    }
    ZetUnorderedBucketCountRange range;
    ZetUnordered_ZetUint__ZetUintBucketCountRange(&map, &range);
    EXPECT_EQ(range.smallest, 0u);
    EXPECT_GE(range.largest, 1u);
}

TEST_F(ZetUnorderedMap, IterationFollowsRunCreationAndRehashReordersRuns) {
    Make(7);
    Put(&map, 1, 0);  // bucket 1 of 7
    Put(&map, 18, 0); // bucket 4 of 7
    Put(&map, 8, 0);  // bucket 1 of 7: joins the run of 1
    EXPECT_EQ(Keys(&map), (std::vector<ZetUint>{1, 8, 18}));
    // Entries are moved over in iteration order 1, 8, 18. Key 1 opens bucket 1, key 8 opens bucket
    // 8, and 18 then lands in bucket 1 as well (18 % 17 = 1).
    ASSERT_TRUE(ZetUnordered_ZetUint__ZetUintRehash(&map, 17));
    // 1 and 18 share bucket 1 of 17: the later run goes in front.
    EXPECT_EQ(Keys(&map), (std::vector<ZetUint>{18, 1, 8}));
    // Asking for fewer buckets than the map has succeeds without shrinking it: 5 is requested and
    // 17 remain.
    EXPECT_TRUE(ZetUnordered_ZetUint__ZetUintRehash(&map, 5));
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintBucketCount(&map), 17u);
    for (ZetUint k : {1u, 8u, 18u})
        EXPECT_EQ(ZetUnordered_ZetUint__ZetUintCount(&map, &k), 1u);
}

TEST_F(ZetUnorderedMap, InsertOfAPresentKeyChangesNothing) {
    Make(2);
    auto first = Put(&map, 4, 40);
    auto again = Put(&map, 4, 99);
    EXPECT_TRUE(first.inserted);
    EXPECT_FALSE(again.inserted);
    // A refused insertion still hands back a node, the one already holding the key, and that node
    // keeps its old value 40 rather than taking 99.
    EXPECT_EQ(again.node, first.node);
    EXPECT_EQ(first.node->value.second, 40u);
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintSize(&map), 1u);
}

TEST_F(ZetUnorderedMap, MultiEntriesGoInFrontOfTheirEqualKeys) {
    Make(17);
    Put(&map, 3, 1);
    Put(&map, 20, 1); // same bucket as 3
    Node *second = Put(&map, 3, 2, true).node;
    auto range = ZetUnordered_ZetUint__ZetUintEqualRange(&map, &(const ZetUint &)3u);
    // The range is half open: it starts at the newest entry for 3, and its last node is the first
    // one past the equal keys. Here that is 20, which shares the bucket (20 % 17 = 3) but not the
    // key.
    EXPECT_EQ(range.first, second);
    EXPECT_EQ(range.first->next->value.second, 1u);
    EXPECT_EQ(range.last->value.first, 20u);
    EXPECT_EQ(Keys(&map), (std::vector<ZetUint>{3, 3, 20}));
    // Key 37 also falls into bucket 3 (37 % 17 = 3), so erasing it must compare keys rather than
    // drop the bucket's contents.
    const ZetUint three = 3, absent = 37;
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintEraseKey(&map, &three), 2u);
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintEraseKey(&map, &absent), 0u);
    auto none = ZetUnordered_ZetUint__ZetUintEqualRange(&map, &three);
    EXPECT_EQ(none.first, ZetUnordered_ZetUint__ZetUintEnd(&map));
    EXPECT_EQ(none.last, none.first);
    EXPECT_EQ(Keys(&map), (std::vector<ZetUint>{20}));
}

TEST_F(ZetUnorderedMap, ErasingTheLastEntryOfABucketPointsItAtTheEnd) {
    Make(17);
    Node *a = Put(&map, 5, 0).node;
    Put(&map, 6, 0);
    // Erase returns the node that follows the erased one, which lets a caller go on iterating.
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintErase(&map, a)->value.first, 6u);
    EXPECT_EQ(map.buckets.begin[5].first, ZetUnordered_ZetUint__ZetUintEnd(&map));
    EXPECT_EQ(map.buckets.begin[5].count, 0u);
    // Since 22 % 17 = 5, the emptied bucket is used again. Its former place in front of 6 is not
    // remembered, so 22 comes last.
    Put(&map, 22, 0); // bucket 5 again: a new run at the end
    EXPECT_EQ(Keys(&map), (std::vector<ZetUint>{6, 22}));
    ZetUnordered_ZetUint__ZetUintClear(&map);
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintBegin(&map), ZetUnordered_ZetUint__ZetUintEnd(&map));
    EXPECT_TRUE(ZetUnordered_ZetUint__ZetUintEmpty(&map));
    // Clear gives the nodes back but keeps the bucket array, so a refilled map does not have to
    // grow again from 2.
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintBucketCount(&map), 17u);
    EXPECT_EQ(nodes.liveBlocks(), 0u);
}

TEST_F(ZetUnorderedMap, CopiesKeepOrderAndBucketsAndOwnTheirNodes) {
    Make(7);
    for (ZetUint k : {1u, 18u, 8u, 4u})
        Put(&map, k, k * 10);
    Map copy, assigned;
    ASSERT_EQ(ZetUnordered_ZetUint__ZetUintConstructCopy(&copy, &map), &copy);
    EXPECT_EQ(Keys(&copy), Keys(&map));
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintBucketCount(&copy), ZetUnordered_ZetUint__ZetUintBucketCount(&map));
    // The assigned map is built on an allocator of its own. Assignment has to replace its entry 99
    // yet go on using that allocator instead of taking over the source's.
    ZetTestAllocator other;
    ZetUnordered_ZetUint__ZetUintConstruct(&assigned, ZetUintHash, 2, other, other);
    Put(&assigned, 99, 0);
    ASSERT_EQ(ZetUnordered_ZetUint__ZetUintAssign(&assigned, &map), &assigned);
    EXPECT_EQ(assigned.nodes.allocator, other.get());
    EXPECT_EQ(Keys(&assigned), Keys(&map));
    // With the source gone, the lookups below succeed only if both copies hold nodes of their own.
    // The map is then constructed again because TearDown will destruct it.
    ZetUnordered_ZetUint__ZetUintDestruct(&map);
    ZetUnordered_ZetUint__ZetUintConstruct(&map, ZetUintHash, 2, buckets, nodes);
    for (ZetUint k : {1u, 18u, 8u, 4u}) {
        EXPECT_EQ(ZetUnordered_ZetUint__ZetUintFind(&copy, &k)->value.second, k * 10);
        EXPECT_EQ(ZetUnordered_ZetUint__ZetUintFind(&assigned, &k)->value.second, k * 10);
    }
    ZetUnordered_ZetUint__ZetUintDestruct(&copy);
    ZetUnordered_ZetUint__ZetUintDestruct(&assigned);
}

TEST_F(ZetUnorderedMap, SwapNeedsTheSameAllocators) {
    Make(2);
    Put(&map, 1, 1);
    Map same, foreign;
    ZetTestAllocator other;
    ZetUnordered_ZetUint__ZetUintConstruct(&same, ZetUintHash, 2, buckets, nodes);
    // Just the node allocator differs here, and that is enough to refuse the swap. Exchanged nodes
    // would otherwise be released through an allocator they did not come from.
    ZetUnordered_ZetUint__ZetUintConstruct(&foreign, ZetUintHash, 2, buckets, other);
    EXPECT_FALSE(ZetUnordered_ZetUint__ZetUintSwap(&map, &foreign));
    EXPECT_EQ(Keys(&map), (std::vector<ZetUint>{1}));
    ASSERT_TRUE(ZetUnordered_ZetUint__ZetUintSwap(&map, &same));
    EXPECT_TRUE(ZetUnordered_ZetUint__ZetUintEmpty(&map));
    EXPECT_EQ(Keys(&same), (std::vector<ZetUint>{1}));
    // Each map's empty buckets point at its own end.
    for (const Map *m : {&map, &same})
        for (auto *b = m->buckets.begin; b != m->buckets.end; ++b)
            EXPECT_TRUE(b->count != 0 || b->first == ZetUnordered_ZetUint__ZetUintEnd(m));
    // Inserting into the map that became empty uses the end pointers in its buckets, so a bucket
    // still tied to the other map's end would show up here.
    Put(&map, 2, 2);
    EXPECT_EQ(Keys(&map), (std::vector<ZetUint>{2}));
    ZetUnordered_ZetUint__ZetUintDestruct(&same);
    ZetUnordered_ZetUint__ZetUintDestruct(&foreign);
}

TEST_F(ZetUnorderedMap, AllocationFailuresAreReportedAndChangeNothing) {
    Map failed;
    // A failed construction returns null, and the map is then not destructed.
    buckets.failNext(1);
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintConstruct(&failed, ZetUintHash, 2, buckets, nodes), nullptr);
    Make(2);
    Put(&map, 1, 1);
    Put(&map, 2, 2);
    nodes.failNext(1);
    auto r = Put(&map, 3, 3);
    EXPECT_EQ(r.node, nullptr);
    EXPECT_FALSE(r.inserted);
    buckets.failNext(1); // the rehash fails, the insertion still goes into the old buckets
    EXPECT_TRUE(Put(&map, 4, 4).inserted);
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintBucketCount(&map), 3u);
    EXPECT_EQ(Keys(&map).size(), 3u);
    nodes.failNext(1);
    Map copy;
    EXPECT_EQ(ZetUnordered_ZetUint__ZetUintConstructCopy(&copy, &map), nullptr);
    // The three live nodes are those of keys 1, 2 and 4 in the source. The failed copy left none
    // behind, and the refused key 3 holds none either.
    EXPECT_EQ(nodes.liveBlocks(), 3u);
}

} // namespace
