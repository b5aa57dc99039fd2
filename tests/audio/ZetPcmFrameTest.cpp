// PCM frames: sharing of sample blocks, sizes, ordering, and that every block
// comes back to the allocator exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/ZetPcmFrame.h"
#include "support/ZetTestAllocator.h"

namespace {

// Counts up from start, so a shifted or cut copy shows up in a comparison. With the default start
// the first sample is 1, not the 0 of cleared memory.
std::vector<int16_t> Ramp(size_t n, int16_t start = 1) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (int16_t)(start + (int16_t)i);
    return v;
}

} // namespace

TEST(PcmFrame, SamplesAreNullUntilSetAndSizesFollowTheBits) {
    // The size is bits x count / 8 and must come out whole: 24 x 3 = 72 bits are 9 bytes, while 1
    // x 7 and 4 x 1 bits fill no byte and are refused. Zero samples are accepted; zero bits are
    // not.
    const struct {
        uint32_t bits, count;
        ZetBool ok;
        uint32_t numSamples, bytes;
    } cases[] = {
        {16, 320, ZET_TRUE, 320, 640}, {16, 1, ZET_TRUE, 1, 2},   {16, 0, ZET_TRUE, 0, 0},
        {8, 1, ZET_TRUE, 1, 1},        {1, 8, ZET_TRUE, 8, 1},    {1, 7, ZET_FALSE, 0, 0},
        {4, 1, ZET_FALSE, 0, 0},       {0, 100, ZET_FALSE, 0, 0}, {24, 3, ZET_TRUE, 3, 9},
        {32, 0xFFFFFFFFu, ZET_FALSE, 0, 0}, // 16 GiB: more than a block can hold
    };
    const std::vector<int16_t> source = Ramp(640);
    for (const auto &c : cases) {
        // A new allocator for each case, so that liveBlocks counts this frame's block alone.
        ZetTestAllocator allocator;
        ZetPcmFrame frame;
        ZetPcmFrameConstruct(&frame, c.bits, 16000, 1, allocator);
        EXPECT_EQ(ZetPcmFrameGetSamples(&frame), nullptr);
        EXPECT_EQ(ZetPcmFrameGetDataBuffer(&frame), nullptr);
        EXPECT_EQ(ZetPcmFrameSetSamples(&frame, c.count, source.data()), c.ok) << c.bits << " x " << c.count;
        EXPECT_EQ(ZetPcmFrameGetNumSamples(&frame), c.numSamples) << c.bits << " x " << c.count;
        // Covers refused cases and the accepted empty one: both leave the frame without a buffer,
        // and only the return value tells them apart.
        if (c.bytes == 0) {
            EXPECT_EQ(ZetPcmFrameGetSamples(&frame), nullptr);
            EXPECT_EQ(ZetPcmFrameGetDataBuffer(&frame), nullptr);
            EXPECT_EQ(allocator.liveBlocks(), 0u);
        } else {
            ASSERT_NE(ZetPcmFrameGetDataBuffer(&frame), nullptr);
            EXPECT_EQ(ZetDataBufferGetLength(ZetPcmFrameGetDataBuffer(&frame)), c.bytes);
            // The block is cut to the exact size, with no spare capacity.
            EXPECT_EQ(ZetDataBufferGetCapacity(ZetPcmFrameGetDataBuffer(&frame)), c.bytes);
            // Compared as bytes, because samples of 1, 8 or 24 bits do not line up with the
            // int16_t source.
            EXPECT_EQ(memcmp(ZetPcmFrameGetSamples(&frame), source.data(), c.bytes), 0);
            EXPECT_EQ(allocator.liveBlocks(), 1u);
        }
        ZetPcmFrameDestruct(&frame);
    }
}

TEST(PcmFrame, FailedAllocationLeavesTheFrameEmpty) {
    ZetTestAllocator allocator;
    ZetPcmFrame frame;
    ZetPcmFrameConstruct(&frame, 16, 8000, 1, allocator);
    const std::vector<int16_t> source = Ramp(160);
    ASSERT_TRUE(ZetPcmFrameSetSamples(&frame, 160, source.data()));
    // The 80 samples would fit into the present block of 160, but a set asks for a new block each
    // time, so this failure reaches it. The old samples are given up too: the frame ends empty
    // instead of keeping them.
    allocator.failNext(1);
    EXPECT_FALSE(ZetPcmFrameSetSamples(&frame, 80, source.data()));
    EXPECT_EQ(ZetPcmFrameGetNumSamples(&frame), 0u);
    EXPECT_EQ(ZetPcmFrameGetSamples(&frame), nullptr);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
    ZetPcmFrameDestruct(&frame);
}

TEST(PcmFrame, CopiesShareOneBlockThatTheLastHolderFrees) {
    ZetTestAllocator allocator;
    const std::vector<int16_t> source = Ramp(320);
    ZetPcmFrame first, copy, assigned;
    ZetPcmFrameConstruct(&first, 16, 48000, 2, allocator);
    ASSERT_TRUE(ZetPcmFrameSetSamples(&first, 320, source.data()));
    ZetPcmFrameConstructCopy(&copy, &first);
    ZetPcmFrameConstructDefault(&assigned, allocator);
    // Assignment takes the format along with the samples: the default frame now reports 2 channels
    // at 48000 Hz. Three frames hold the one block.
    ZetPcmFrameAssign(&assigned, &copy);
    EXPECT_EQ(allocator.liveBlocks(), 1u);
    EXPECT_EQ(ZetPcmFrameGetSamples(&copy), ZetPcmFrameGetSamples(&first));
    EXPECT_EQ(ZetPcmFrameGetSamples(&assigned), ZetPcmFrameGetSamples(&first));
    EXPECT_EQ(ZetPcmFrameGetNumChannels(&assigned), 2u);
    EXPECT_EQ(ZetPcmFrameGetSampleRate(&assigned), 48000u);
    EXPECT_EQ(ZetPcmFrameGetNumSamples(&assigned), 320u);
    EXPECT_FALSE(ZetPcmFrameIsUnique(&first));

    // Assigning a frame's own block again changes nothing.
    ZetPcmFrameAssign(&assigned, &first);
    // Self-assignment must leave the reference count as it was. The count is checked further down:
    // the block outlives first and goes exactly when the last holder is destructed.
    ZetPcmFrameAssign(&assigned, &assigned);
    EXPECT_EQ(ZetPcmFrameGetSamples(&assigned), ZetPcmFrameGetSamples(&first));

    // The frame that allocated the block goes first, which must not take the samples from the
    // other two.
    ZetPcmFrameDestruct(&first);
    EXPECT_EQ(allocator.liveBlocks(), 1u);
    EXPECT_EQ(memcmp(ZetPcmFrameGetSamples(&copy), source.data(), 640), 0);

    // An empty frame assigned over one with samples drops its reference.
    ZetPcmFrame empty;
    ZetPcmFrameConstruct(&empty, 16, 8000, 1, allocator);
    ZetPcmFrameAssign(&copy, &empty);
    EXPECT_EQ(ZetPcmFrameGetNumSamples(&copy), 0u);
    EXPECT_EQ(ZetPcmFrameGetSamples(&copy), nullptr);
    EXPECT_EQ(ZetPcmFrameGetSampleRate(&copy), 8000u);
    // first is destructed and copy has let go, so assigned is the only holder left and its end
    // frees the block.
    EXPECT_TRUE(ZetPcmFrameIsUnique(&assigned));
    EXPECT_EQ(allocator.liveBlocks(), 1u);
    ZetPcmFrameDestruct(&assigned);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
    ZetPcmFrameDestruct(&copy);
    ZetPcmFrameDestruct(&empty);
}

TEST(PcmFrame, MakeUniqueCopiesOnlyASharedBlock) {
    ZetTestAllocator allocator;
    const std::vector<int16_t> source = Ramp(16);
    ZetPcmFrame frame, other;
    ZetPcmFrameConstruct(&frame, 16, 8000, 1, allocator);
    ASSERT_TRUE(ZetPcmFrameSetSamples(&frame, 16, source.data()));
    // The address is kept to tell a copy from the original block. Alone on its block, the frame
    // must stay where it is.
    int16_t *before = ZetPcmFrameGetSamples(&frame);
    ASSERT_TRUE(ZetPcmFrameMakeUnique(&frame));
    EXPECT_EQ(ZetPcmFrameGetSamples(&frame), before);

    ZetPcmFrameConstructCopy(&other, &frame);
    // Now that other shares the block, frame moves to a copy of its own and other keeps the old
    // address. The write below must then not be seen through other.
    ASSERT_TRUE(ZetPcmFrameMakeUnique(&frame));
    EXPECT_NE(ZetPcmFrameGetSamples(&frame), before);
    ZetPcmFrameGetSamples(&frame)[0] = -1;
    EXPECT_EQ(ZetPcmFrameGetSamples(&other)[0], 1);
    EXPECT_TRUE(ZetPcmFrameIsUnique(&other));
    EXPECT_EQ(allocator.liveBlocks(), 2u);

    // A buffer taken as the samples is shared, not copied.
    ZetPcmFrame taker;
    ZetPcmFrameConstruct(&taker, 16, 8000, 1, allocator);
    // Still two blocks afterwards: taker adds a reference to the one that other holds.
    ASSERT_TRUE(ZetPcmFrameSetDataBuffer(&taker, 16, ZetPcmFrameGetDataBuffer(&other)));
    EXPECT_EQ(ZetPcmFrameGetSamples(&taker), ZetPcmFrameGetSamples(&other));
    EXPECT_EQ(ZetPcmFrameGetNumSamples(&taker), 16u);
    EXPECT_EQ(allocator.liveBlocks(), 2u);
    ZetPcmFrameDestruct(&taker);
    ZetPcmFrameDestruct(&frame);
    ZetPcmFrameDestruct(&other);
}

TEST(PcmFrame, EqualityAndOrder) {
    ZetTestAllocator allocator;
    struct Case {
        uint32_t bits, rate, channels;
        std::vector<int16_t> samples;
    };
    // In ascending order: bits, then rate, channels, count, then the little-endian sample bytes.
    const Case ordered[] = {
        {8, 48000, 2, {9, 9}},       {16, 8000, 2, {}},          {16, 8000, 2, {5, 5}},
        {16, 16000, 1, {}},          {16, 16000, 1, {0x100}},    {16, 16000, 1, {1}},
        {16, 16000, 1, {2}},         {16, 16000, 1, {1, 1}},     {16, 16000, 2, {0}},
    };
    const size_t n = sizeof ordered / sizeof ordered[0];
    // Two sets with the same contents but separate blocks, so equality has to come from comparing
    // the samples and not from a shared address.
    std::vector<ZetPcmFrame> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        for (auto *set : {&a, &b}) {
            ZetPcmFrameConstruct(&(*set)[i], ordered[i].bits, ordered[i].rate, ordered[i].channels, allocator);
            ZetPcmFrameSetSamples(&(*set)[i], (uint32_t)ordered[i].samples.size(), ordered[i].samples.data());
        }
    }
    // Each pair is tried both ways, so the order is also shown to be strict: no frame is less than
    // its equal. 0x100 is stored as 00 01 and sorts before 1, stored as 01 00; {2} sorts before
    // {1, 1} because the count is compared first.
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            EXPECT_EQ(ZetPcmFrameEqual(&a[i], &b[j]), i == j ? ZET_TRUE : ZET_FALSE) << i << " vs " << j;
            EXPECT_EQ(ZetPcmFrameLess(&a[i], &b[j]), i < j ? ZET_TRUE : ZET_FALSE) << i << " vs " << j;
        }
    }
    // The vectors release only their own storage. The sample blocks need these calls.
    for (size_t i = 0; i < n; ++i) {
        ZetPcmFrameDestruct(&a[i]);
        ZetPcmFrameDestruct(&b[i]);
    }
}
