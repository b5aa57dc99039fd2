// Bit set growth, ranges and the word-wise set operations.
#include <gtest/gtest.h>

#include "Os/ZetBitSet.h"
#include "support/ZetTestAllocator.h"

namespace {

// Ties a ZetBitSet to a scope, so that its storage is released even when an ASSERT leaves the test
// early. The allocator must be declared before it, since locals are destroyed in reverse order and
// the destructor still needs it.
struct BitSet {
    ZetBitSet set;
    explicit BitSet(ZetAllocator *a, std::initializer_list<ZetSizeT> bits = {}) {
        ZetBitSetConstruct(&set, a);
        for (ZetSizeT b : bits)
            EXPECT_TRUE(ZetBitSetSet(&set, b));
    }
    ~BitSet() { ZetBitSetDestruct(&set); }
    ZetBitSet *operator->() { return &set; }
    ZetBitSet *get() { return &set; }
};

TEST(ZetBitSet, GrowsOnlyAsFarAsTheHighestSetBit) {
    ZetTestAllocator heap;
    BitSet s(heap);
    ASSERT_TRUE(ZetBitSetSet(s.get(), 0));
    EXPECT_EQ(ZetBitSetWordCount(s.get()), 1u);
    ASSERT_TRUE(ZetBitSetSet(s.get(), 64));
    EXPECT_EQ(ZetBitSetWordCount(s.get()), 2u);
    // Growth may leave spare room: two words are in use here, but three are allocated.
    EXPECT_EQ(size_t(s->capacityEnd - s->begin), 3u);
    // Clearing bit 200 would touch word 3, which does not exist. An absent bit already counts as
    // zero, so the call succeeds without growing the set.
    EXPECT_TRUE(ZetBitSetReset(s.get(), 200));
    EXPECT_EQ(ZetBitSetWordCount(s.get()), 2u);
    EXPECT_TRUE(ZetBitSetTest(s.get(), 64));
    EXPECT_FALSE(ZetBitSetTest(s.get(), 65));
    EXPECT_FALSE(ZetBitSetTest(s.get(), 1000));
    // Bit 64 is the lowest bit of word 1, hence the value 1.
    EXPECT_EQ(*ZetBitSetWordAt(s.get(), 1), 1u);
    EXPECT_EQ(ZetBitSetWordAt(s.get(), 2), nullptr);
    // Clearing the last bits makes the set empty but keeps its two words, as the count after the
    // failed growth shows.
    ZetBitSetReset(s.get(), 0);
    ZetBitSetReset(s.get(), 64);
    EXPECT_TRUE(ZetBitSetIsEmpty(s.get()));

    // Bit 300 lies in word 4 and needs five words, more than the capacity of three, so an
    // allocation is required and its failure must leave the word count unchanged.
    heap.failNext(1);
    EXPECT_FALSE(ZetBitSetSet(s.get(), 300));
    EXPECT_EQ(ZetBitSetWordCount(s.get()), 2u);
    ZetBitSetClear(s.get());
    EXPECT_EQ(ZetBitSetWordCount(s.get()), 0u);
    EXPECT_TRUE(ZetBitSetReserve(s.get(), 0));
    // The argument counts bits and is rounded up to words: 640 bits fill 10 words, so 641 need 11.
    EXPECT_TRUE(ZetBitSetReserve(s.get(), 641));
    EXPECT_EQ(size_t(s->capacityEnd - s->begin), 11u);
}

TEST(ZetBitSet, SetRangeFillsWholeWordsAndSingleBits) {
    ZetTestAllocator heap;
    struct Case {
        ZetSizeT first, last;
        std::vector<uint64_t> words;
    };
    // last is exclusive. 3 to 6 sets bits 3, 4 and 5, which is 0x38; 60 to 70 sets the top four
    // bits of word 0 and the low six of word 1. An empty range adds no words.
    const Case cases[] = {
        {0, 130, {~0ull, ~0ull, 3}},
        {3, 6, {0x38}},
        {60, 70, {0xF000000000000000ull, 0x3F}},
        {64, 128, {0, ~0ull}},
        {5, 5, {}},
    };
    for (const Case &c : cases) {
        BitSet s(heap);
        ASSERT_TRUE(ZetBitSetSetRange(s.get(), c.first, c.last));
        EXPECT_EQ(std::vector<uint64_t>(s->begin, s->end), c.words) << c.first << ".." << c.last;
    }
}

TEST(ZetBitSet, SetOperationsWorkWordWise) {
    ZetTestAllocator heap;
    // As words, a is 0x2, 0x40, because bit 70 is bit 6 of word 1.
    BitSet a(heap, {1, 70}), b(heap, {1, 200}), empty(heap);
    ZetBitSetReset(b.get(), 200); // b keeps 4 words, the last ones zero

    EXPECT_TRUE(ZetBitSetIncludes(a.get(), empty.get()));
    // b has more words than a, but the extra ones are zero, so a still includes it. The reverse
    // fails because b lacks bit 70.
    EXPECT_TRUE(ZetBitSetIncludes(a.get(), b.get()));
    EXPECT_FALSE(ZetBitSetIncludes(b.get(), a.get()));

    BitSet u(heap, {3});
    ASSERT_TRUE(ZetBitSetUnion(u.get(), b.get()));
    EXPECT_EQ(ZetBitSetWordCount(u.get()), 1u) << "zero words of other do not grow the set";
    ASSERT_TRUE(ZetBitSetUnion(u.get(), a.get()));
    EXPECT_EQ(std::vector<uint64_t>(u->begin, u->end), (std::vector<uint64_t>{0xA, 0x40}));

    // Removes bit 1 and turns 0xA into 0x8; the word count stays the same.
    ZetBitSetSubtract(u.get(), b.get());
    EXPECT_EQ(std::vector<uint64_t>(u->begin, u->end), (std::vector<uint64_t>{0x8, 0x40}));

    // i starts as 0xA, 0x40, 0x4. The words that a lacks act as zero, so the third word is cleared
    // but not dropped.
    BitSet i(heap, {1, 3, 70, 130});
    ZetBitSetIntersect(i.get(), a.get());
    EXPECT_EQ(std::vector<uint64_t>(i->begin, i->end), (std::vector<uint64_t>{0x2, 0x40, 0}));
}

TEST(ZetBitSet, IsUniformSkipsIgnoredPositions) {
    ZetTestAllocator heap;
    BitSet none(heap), ones(heap), mixed(heap, {0}), ignored(heap, {0});
    ZetBitSetSetRange(ones.get(), 0, 100);
    struct Case {
        const char *name;
        ZetBitSet *set;
        ZetBitSet *ignored;
        ZetSizeT count;
        bool uniform;
    };
    // Uniform means that the positions below count that are not ignored hold the same value. ones
    // has bits 0 to 99, so count 100 passes and 101 also meets a zero. Positions beyond the stored
    // words read as zero, which is why an empty set passes with count 300.
    const Case cases[] = {
        {"count 0", mixed.get(), none.get(), 0, true},
        {"all zero", none.get(), none.get(), 300, true},
        {"all one below count", ones.get(), none.get(), 100, true},
        {"ones then zeros", ones.get(), none.get(), 101, false},
        {"one bit then zeros", mixed.get(), none.get(), 2, false},
        {"the odd bit ignored", mixed.get(), ignored.get(), 130, true},
        {"only the set bit visited", mixed.get(), none.get(), 1, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bool(ZetBitSetIsUniform(c.set, c.ignored, c.count)), c.uniform) << c.name;
}

TEST(ZetBitSet, CopyAssignAndSwapAreTheVectorOnes) {
    ZetTestAllocator heap;
    BitSet a(heap, {5, 129}), b(heap, {1});
    ZetBitSet c;
    ASSERT_EQ(ZetBitSetConstructCopy(&c, a.get()), &c);
    // Inclusion in both directions means that the two sets hold the same bits, whatever their word
    // counts.
    EXPECT_TRUE(ZetBitSetIncludes(&c, a.get()) && ZetBitSetIncludes(a.get(), &c));
    ASSERT_EQ(ZetBitSetAssign(&c, b.get()), &c);
    EXPECT_EQ(ZetBitSetWordCount(&c), 1u);
    ASSERT_TRUE(ZetBitSetSwap(&c, a.get()));
    EXPECT_TRUE(ZetBitSetTest(&c, 129));
    EXPECT_TRUE(ZetBitSetTest(a.get(), 1));
    // c is a bare ZetBitSet without the wrapper, so it has to be destructed by hand while heap
    // still exists.
    ZetBitSetDestruct(&c);
}

} // namespace
