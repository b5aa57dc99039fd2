// Vectors of media formats and of data buffers: value searches, shared
// blocks on copy, and bit positions that survive growth.
#include <gtest/gtest.h>

#include "Os/ZetValueContainers.h"
#include "support/ZetTestAllocator.h"

namespace {

TEST(ZetValueContainers, MediaFormatVectorsSearchByCode) {
    ZetTestAllocator heap;
    ZetVector_ZetMediaFormat v;
    ZetVector_ZetMediaFormatConstructDefault(&v, heap);
    ZetMediaFormat i420, pcm;
    ZetMediaFormatConstructFromString(&i420, "I420");
    ZetMediaFormatConstructFromString(&pcm, "*PCM");
    EXPECT_TRUE(ZetVector_ZetMediaFormatAdd(&v, &i420, ZET_TRUE));
    // Adding a value that is already there with the flag set still reports success but leaves the
    // size at 1.
    EXPECT_TRUE(ZetVector_ZetMediaFormatAdd(&v, &i420, ZET_TRUE));
    EXPECT_EQ(ZetVector_ZetMediaFormatSize(&v), 1u);
    EXPECT_FALSE(ZetVector_ZetMediaFormatContains(&v, &pcm));
    EXPECT_TRUE(ZetVector_ZetMediaFormatRemove(&v, &i420));
    EXPECT_TRUE(ZetVector_ZetMediaFormatEmpty(&v));
    ZetVector_ZetMediaFormatDestruct(&v);
}

TEST(ZetValueContainers, DataBufferVectorsShareBlocksAndKeepBitPositions) {
    ZetTestAllocator heap;
    ZetDataBuffer b;
    ASSERT_NE(ZetDataBufferConstruct(&b, "abcd", 4, heap), nullptr);
    ZetVector_ZetDataBuffer v;
    ZetVector_ZetDataBufferConstructDefault(&v, heap);
    ASSERT_TRUE(ZetVector_ZetDataBufferPushBack(&v, &b));
    EXPECT_EQ(v.begin[0].block, b.block);
    // One reference is held by b and one by the element, because the push shares the block instead
    // of copying its bytes.
    EXPECT_EQ(b.block->refCount.load(), 2);
    // The position belongs to the element, not to the shared block, so b keeps its own and growth
    // has to carry this one along.
    v.begin[0].bitPos = 12;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(ZetVector_ZetDataBufferPushBack(&v, &b)); // grows twice
    EXPECT_EQ(v.begin[0].bitPos, 12u);
    // b and five elements make six references; storage that was outgrown must not leave extra ones
    // behind.
    EXPECT_EQ(b.block->refCount.load(), 6);
    EXPECT_TRUE(ZetDataBufferEqual(&v.begin[4], &b));
    ZetVector_ZetDataBufferDestruct(&v);
    // Destroying the vector gives back its five references, and b still has to release the last
    // one.
    EXPECT_EQ(b.block->refCount.load(), 1);
    ZetDataBufferDestruct(&b);
}

} // namespace
