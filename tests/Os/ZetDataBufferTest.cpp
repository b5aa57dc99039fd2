/*
 * Drives a bit-addressed byte buffer through its C-style functions and checks contents, length,
 * cursor and heap use after the calls. A buffer is a view of a block that copies and ranges share.
 * Its length counts whole bytes, while bitPos is one cursor, in bits, for both reading and
 * writing, so a test rewinds it before reading back what it wrote. Most tests use a fixture that
 * holds the allocator and three zeroed buffers. The allocator's live-block count exposes a leaked
 * or early-freed block, and its forced failures show what a refused call leaves behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>
#include <vector>

#include "Os/ZetDataBuffer.h"
#include "support/ZetTestAllocator.h"

namespace {

// The buffers start zeroed so that TearDown can destruct them even when a test constructs none of
// them, and so that a test can assign a range to one it has not constructed. TearDown runs before
// the members are destroyed, so the allocator still exists when the blocks go back to it.
class DataBufferTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (ZetDataBuffer *b : {&a, &b, &c})
            ZetDataBufferDestruct(b);
    }
    // The vector dies on return, so the tests depend on Construct copying the bytes into the
    // block. Nothing here releases what the buffer held before, so destruct a used buffer first. A
    // failed ASSERT leaves just this helper, and the calling test carries on.
    void Make(ZetDataBuffer *buffer, std::vector<uint8_t> bytes) {
        ASSERT_NE(ZetDataBufferConstruct(buffer, bytes.data(), bytes.size(), heap), nullptr);
    }
    // Copies from the start of the data up to the length, wherever bitPos stands.
    static std::vector<uint8_t> Bytes(const ZetDataBuffer *buffer) {
        const uint8_t *p = ZetDataBufferGetDataConst(buffer);
        return std::vector<uint8_t>(p, p + ZetDataBufferGetLength(buffer));
    }

    ZetTestAllocator heap;
    ZetDataBuffer a{}, b{}, c{};
};

TEST_F(DataBufferTest, SizeZeroHasNoBlockUntilReserved) {
    ASSERT_NE(ZetDataBufferConstruct(&a, nullptr, 0, heap), nullptr);
    EXPECT_EQ(a.block, nullptr);
    EXPECT_EQ(ZetDataBufferGetCapacity(&a), 0u);
    // A buffer without a block shares nothing, so it counts as unique.
    EXPECT_TRUE(ZetDataBufferIsUnique(&a));
    EXPECT_EQ(heap.allocations(), 0u);
    ASSERT_TRUE(ZetDataBufferReserve(&a, 16, heap));
    EXPECT_EQ(ZetDataBufferGetCapacity(&a), 16u);
    EXPECT_EQ(heap.liveBlocks(), 1u);
}

TEST_F(DataBufferTest, ConstructFailsCleanly) {
    // The forced failure is meant for the first construct; the second is refused for its size, one
    // past the maximum.
    heap.failNext(1);
    EXPECT_EQ(ZetDataBufferConstruct(&a, "abc", 3, heap), nullptr);
    EXPECT_EQ(ZetDataBufferConstructWithCapacity(&a, ZET_DATA_BUFFER_MAX_CAPACITY + 1, heap), nullptr);
    EXPECT_EQ(heap.liveBlocks(), 0u);
    // Gives TearDown a properly constructed buffer to destruct after the two failures.
    ZetDataBufferConstructWithCapacity(&a, 0, heap);
}

TEST_F(DataBufferTest, SmallWritesPackIntoBytesInOrder) {
    ASSERT_NE(ZetDataBufferConstructWithCapacity(&a, 4, heap), nullptr);
    ASSERT_TRUE(ZetDataBufferWriteBits8(&a, 3, 0b101));
    // The length is the cursor rounded up to bytes: 3 bits give 1, 8 bits still 1, and 16 bits
    // give 2.
    EXPECT_EQ(ZetDataBufferGetLength(&a), 1u);
    ASSERT_TRUE(ZetDataBufferWriteBits8(&a, 5, 0b00111));
    EXPECT_EQ(ZetDataBufferGetLength(&a), 1u);
    ASSERT_TRUE(ZetDataBufferWriteBits8(&a, 8, 0xC3));
    EXPECT_EQ(ZetDataBufferGetLength(&a), 2u);
    // Fields fill each byte from its high bit down: 101 followed by 00111 is 1010 0111, or 0xA7.
    EXPECT_EQ(Bytes(&a), (std::vector<uint8_t>{0xA7, 0xC3}));

    // The writes left the cursor at bit 16, the end of the data, and reads start from that same
    // cursor.
    a.bitPos = 0;
    uint8_t v;
    ASSERT_TRUE(ZetDataBufferReadBits8(&a, 3, &v));
    EXPECT_EQ(v, 0b101);
    ASSERT_TRUE(ZetDataBufferReadBits8(&a, 5, &v));
    EXPECT_EQ(v, 0b00111);
    ASSERT_TRUE(ZetDataBufferPeekBits8(&a, 8, &v));
    EXPECT_EQ(v, 0xC3);
    EXPECT_EQ(a.bitPos, 8u) << "peek leaves the position";
}

TEST_F(DataBufferTest, WriteClearsToTheEndOfItsWideAccess) {
    Make(&a, {0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(ZetDataBufferWriteBits8(&a, 8, 0x12));
    EXPECT_EQ(ZetDataBufferGetLength(&a), 1u) << "a write in the middle cuts the length";
    // An 8-bit field at an odd offset can straddle two bytes, so the write covers two whatever the
    // offset: byte 1 is zeroed although the field ends in byte 0, and byte 2 keeps its value.
    EXPECT_EQ(a.data[1], 0x00);
    EXPECT_EQ(a.data[2], 0xFF);

    Make(&b, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    b.bitPos = 2;
    ASSERT_TRUE(ZetDataBufferWriteBits32(&b, 4, 0x0));
    // The two bits before the cursor survive, the four written bits and the two after them are
    // zero: 1100 0000 is 0xC0. Six bits round up to a length of 1.
    EXPECT_EQ(Bytes(&b), (std::vector<uint8_t>{0xC0}));
    // The 32-bit writer covers five bytes, so bytes 1 to 4 are zeroed and 5 and 6 are left. The
    // bytes are read through data because they lie past the new length.
    EXPECT_EQ(std::vector<uint8_t>(b.data + 1, b.data + 7), (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0xFF}));
}

TEST_F(DataBufferTest, Read32AtUnalignedPosition) {
    Make(&a, {0x12, 0x34, 0x56, 0x78, 0x9A});
    a.bitPos = 3;
    uint32_t v;
    ASSERT_TRUE(ZetDataBufferReadBits32(&a, 32, &v));
    const uint64_t all = 0x123456789AULL;
    // Of the 40 bits, 3 are skipped and 32 read, which leaves 5 below the field; shifting those
    // out gives 0x91A2B3C4. The read has to span all five bytes.
    EXPECT_EQ(v, (uint32_t)(all >> 5));
    EXPECT_EQ(a.bitPos, 35u);
}

// Writes random fields of every width and offset, then reads them back, and
// checks every bit against a plain bit vector.
TEST_F(DataBufferTest, RandomRoundTripAcrossByteBoundaries) {
    std::mt19937_64 random(11);
    for (int round = 0; round < 50; ++round) {
        struct Field {
            unsigned width, n;
            uint64_t value;
        };
        std::vector<Field> fields;
        std::vector<bool> bits;
        // Frees the previous round's block before the buffer is constructed again; in the first
        // round the buffer is still zeroed.
        ZetDataBufferDestruct(&a);
        ASSERT_NE(ZetDataBufferConstructWithCapacity(&a, 256, heap), nullptr);
        const unsigned widths[] = {8, 16, 32, 64};
        while (true) {
            const unsigned width = widths[random() % 4];
            // n runs from 1 to the full width, since a zero-bit access is refused.
            const unsigned n = 1 + (unsigned)(random() % width);
            // Shifting a 64-bit value by 64 is undefined, so the full-width mask is written out
            // separately.
            const uint64_t value = random() & (n == 64 ? ~0ULL : (1ULL << n) - 1);
            // Ends the round at the first field that would pass the 2048 bits of capacity, so the
            // last fields land close to the end of the block.
            if (bits.size() + n > 256 * 8)
                break;
            bool ok = false;
            switch (width) {
            case 8: ok = ZetDataBufferWriteBits8(&a, n, (uint8_t)value); break;
            case 16: ok = ZetDataBufferWriteBits16(&a, n, (uint16_t)value); break;
            case 32: ok = ZetDataBufferWriteBits32(&a, n, (uint32_t)value); break;
            default: ok = ZetDataBufferWriteBits64(&a, n, value); break;
            }
            ASSERT_TRUE(ok);
            // Pushes the highest bit first, to match the order within the buffer.
            for (unsigned i = n; i-- > 0;)
                bits.push_back((value >> i) & 1);
            fields.push_back({width, n, value});
            ASSERT_EQ(ZetDataBufferGetLength(&a), (bits.size() + 7) / 8);
        }
        // Bit i sits in byte i / 8, counted from the high end: bit 10 is in byte 1 at shift 5.
        for (size_t i = 0; i < bits.size(); ++i)
            ASSERT_EQ((a.data[i / 8] >> (7 - i % 8)) & 1, bits[i] ? 1 : 0) << "bit " << i;
        a.bitPos = 0;
        for (const Field &f : fields) {
            uint64_t v = 0;
            bool ok = false;
            switch (f.width) {
            case 8: { uint8_t x = 0; ok = ZetDataBufferReadBits8(&a, f.n, &x); v = x; break; }
            case 16: { uint16_t x = 0; ok = ZetDataBufferReadBits16(&a, f.n, &x); v = x; break; }
            case 32: { uint32_t x = 0; ok = ZetDataBufferReadBits32(&a, f.n, &x); v = x; break; }
            // Peek leaves the cursor alone, so it is moved by hand to keep the following fields
            // aligned.
            default: ok = ZetDataBufferPeekBits64(&a, f.n, &v); a.bitPos += f.n; break;
            }
            ASSERT_TRUE(ok);
            ASSERT_EQ(v, f.value) << "width " << f.width << " n " << f.n;
        }
    }
}

TEST_F(DataBufferTest, AccessesPastTheEndFailAndChangeNothing) {
    Make(&a, {0xAB, 0xCD});
    a.bitPos = 12;
    uint8_t v8 = 7;
    uint16_t v16 = 7;
    uint64_t v64 = 7;
    // Sixteen bits minus a cursor at 12 leaves four, so five is one too many.
    EXPECT_FALSE(ZetDataBufferReadBits8(&a, 5, &v8)) << "reads stop at the length";
    EXPECT_FALSE(ZetDataBufferPeekBits64(&a, 64, &v64));
    // A width of zero is refused, as is 17 bits into a 16-bit result. The outputs keep their 7 and
    // the cursor its 12.
    EXPECT_FALSE(ZetDataBufferReadBits8(&a, 0, &v8));
    EXPECT_FALSE(ZetDataBufferReadBits16(&a, 17, &v16));
    EXPECT_EQ(v8, 7);
    EXPECT_EQ(a.bitPos, 12u);
    EXPECT_TRUE(ZetDataBufferReadBits8(&a, 4, &v8));
    // The four bits left are the low half of 0xCD.
    EXPECT_EQ(v8, 0xD);

    // A view shorter than its block: reads end at the view's length even
    // though the block's bytes go on.
    Make(&b, {1, 2, 3, 4});
    ASSERT_NE(ZetDataBufferAssignRange(&c, &b, 1, 1), nullptr);
    uint16_t pair;
    EXPECT_FALSE(ZetDataBufferPeekBits16(&c, 16, &pair));

    // Writes stop at the capacity.
    ZetDataBufferDestruct(&b);
    ASSERT_NE(ZetDataBufferConstructWithCapacity(&b, 1, heap), nullptr);
    EXPECT_FALSE(ZetDataBufferWriteBits16(&b, 9, 0x1FF));
    EXPECT_EQ(ZetDataBufferGetLength(&b), 0u);
    // The limit is the number of bits asked for, not the width of the function: a 64-bit writer
    // may fill a one-byte block with 8 bits.
    EXPECT_TRUE(ZetDataBufferWriteBits64(&b, 8, 0x5A));
    EXPECT_FALSE(ZetDataBufferWriteBits8(&b, 1, 1));
    EXPECT_EQ(Bytes(&b), (std::vector<uint8_t>{0x5A}));
}

TEST_F(DataBufferTest, ByteWriters) {
    ASSERT_NE(ZetDataBufferConstructWithCapacity(&a, 6, heap), nullptr);
    ASSERT_TRUE(ZetDataBufferWriteBytes(&a, "ab", 2));
    Make(&b, {'c', 'd'});
    ASSERT_TRUE(ZetDataBufferAppend(&a, &b));
    EXPECT_EQ(Bytes(&a), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(a.bitPos, 32u);
    // Four bytes are in place and three more would need seven, one above the capacity of six.
    EXPECT_FALSE(ZetDataBufferWriteBytes(&a, "xyz", 3)) << "past the capacity";
    ASSERT_TRUE(ZetDataBufferWriteBits8(&a, 4, 0xF));
    EXPECT_FALSE(ZetDataBufferWriteBytes(&a, "x", 1)) << "not on a byte boundary";

    // Rewinding over a full buffer must not carry the length past the block.
    a.bitPos = 0;
    a.length = 6;
    // There is room after the cursor at 0, but the length already equals the capacity, so two more
    // bytes are refused.
    EXPECT_FALSE(ZetDataBufferWriteBytes(&a, "zz", 2));
    EXPECT_EQ(ZetDataBufferGetLength(&a), 6u);
}

TEST_F(DataBufferTest, SubBuffersViewTheSameBytes) {
    Make(&a, {1, 2, 3, 4, 5});
    a.bitPos = 4;
    EXPECT_EQ(ZetDataBufferReadSubBuffer(&b, &a, 2), nullptr) << "unaligned";
    a.bitPos = 8;
    // The cursor is at byte 1 of 5, so four bytes remain.
    EXPECT_EQ(ZetDataBufferReadSubBuffer(&b, &a, 5), nullptr) << "past the length";
    ASSERT_NE(ZetDataBufferReadSubBuffer(&b, &a, 3), nullptr);
    EXPECT_EQ(a.bitPos, 32u);
    EXPECT_EQ(b.block, a.block);
    EXPECT_EQ(b.bitPos, 0u);
    Make(&c, {2, 3, 4});
    EXPECT_TRUE(ZetDataBufferEqual(&b, &c));

    // c owned a block of its own until here; the count of one live block at the end of the test
    // shows that assigning released it.
    ASSERT_NE(ZetDataBufferAssignSubBuffer(&c, &a, 1), nullptr);
    EXPECT_EQ(Bytes(&c), (std::vector<uint8_t>{5}));
    // The call before moved a's cursor to the end, so the same request now finds no byte left.
    EXPECT_EQ(ZetDataBufferAssignSubBuffer(&c, &a, 1), nullptr);
    EXPECT_EQ(Bytes(&c), (std::vector<uint8_t>{5})) << "a failed view changes nothing";

    // b views {2, 3, 4} of a's five bytes: the fifth lies in its block but
    // past its length, and no range may reach it.
    struct Range {
        // Both are relative to b, whose length is 3, and a range needs offset + n <= 3. Offset 2
        // with 2 bytes would still lie inside a's block but is refused; offset 3 with none is an
        // empty view, while offset 4 is refused even with none.
        ZetSizeT offset, n;
        std::vector<uint8_t> bytes; // what the view reads when it is made
        bool refused;
    } ranges[] = {
        {2, 3, {}, true},  {2, 2, {}, true},  {4, 0, {}, true},        {3, 1, {}, true},
        {2, 1, {4}, false}, {3, 0, {}, false}, {0, 3, {2, 3, 4}, false},
    };
    for (const Range &r : ranges) {
        ZetDataBuffer *view = ZetDataBufferAssignRange(&c, &b, r.offset, r.n);
        EXPECT_EQ(view == nullptr, r.refused) << r.offset << "+" << r.n;
        if (!r.refused) {
            EXPECT_EQ(Bytes(&c), r.bytes) << r.offset << "+" << r.n;
        }
    }
    EXPECT_EQ(heap.liveBlocks(), 1u);
}

TEST_F(DataBufferTest, ViewsReleaseInAnyOrder) {
    // Every order of destroying three views of one block frees it exactly once.
    std::array<int, 3> order = {0, 1, 2};
    // The order starts sorted and next_permutation returns false after the last one, so all six
    // orders run.
    do {
        ZetDataBuffer views[3];
        Make(&views[0], {9, 8, 7, 6});
        ZetDataBufferConstructCopy(&views[1], &views[0]);
        // An empty buffer gives the assignment below a valid target.
        ZetDataBufferConstructWithCapacity(&views[2], 0, heap);
        ASSERT_NE(ZetDataBufferAssignRange(&views[2], &views[1], 1, 2), nullptr);
        // Assigning a view to itself must not drop its hold on the block. The next line does the
        // related case, where the target already views the same block as the source.
        ZetDataBufferAssign(&views[1], &views[1]);
        ZetDataBufferAssign(&views[0], &views[2]);
        for (int i : order) {
            // Checked before each destruct: the block has to last until the third view is gone.
            EXPECT_EQ(heap.liveBlocks(), 1u);
            ZetDataBufferDestruct(&views[i]);
        }
        EXPECT_EQ(heap.liveBlocks(), 0u);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(DataBufferTest, MakeUniqueSplitsSharedBlock) {
    Make(&a, {1, 2, 3});
    ZetDataBufferConstructCopy(&b, &a);
    EXPECT_FALSE(ZetDataBufferIsUnique(&a));
    EXPECT_FALSE(ZetDataBufferIsUnique(&b));
    heap.failNext(1);
    EXPECT_FALSE(ZetDataBufferMakeUnique(&b));
    EXPECT_EQ(b.block, a.block) << "unchanged after a failure";
    // Serves twice: the split must keep this cursor, and the write below then lands on byte 1.
    b.bitPos = 8;
    ASSERT_TRUE(ZetDataBufferMakeUnique(&b));
    EXPECT_TRUE(ZetDataBufferIsUnique(&a));
    EXPECT_TRUE(ZetDataBufferIsUnique(&b));
    EXPECT_NE(b.block, a.block);
    // The cursors stand at 0 and 8, so equality looks at the bytes and not at the position.
    EXPECT_TRUE(ZetDataBufferEqual(&a, &b));
    EXPECT_EQ(b.bitPos, 8u);
    ASSERT_TRUE(ZetDataBufferWriteBits8(&b, 8, 0xEE));
    EXPECT_EQ(a.data[1], 2) << "writes no longer reach the other buffer";
}

TEST_F(DataBufferTest, ReserveKeepsOrDropsContent) {
    Make(&a, {1, 2, 3});
    a.bitPos = 16;
    ZetDataBufferConstructCopy(&b, &a);
    EXPECT_FALSE(ZetDataBufferReserve(&a, 2, heap)) << "below the length";
    ASSERT_TRUE(ZetDataBufferReserve(&a, 3, heap)) << "shared, so it gets its own block";
    EXPECT_NE(a.block, b.block);
    EXPECT_EQ(Bytes(&a), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(a.bitPos, 16u);
    const ZetDataBufferImpl *own = a.block;
    ASSERT_TRUE(ZetDataBufferReserve(&a, 3, heap));
    EXPECT_EQ(a.block, own) << "unique and large enough: nothing to do";
    heap.failNext(1);
    // Growing needs a new block; when that allocation fails, the old content must still be there.
    EXPECT_FALSE(ZetDataBufferReserve(&a, 10, heap));
    EXPECT_EQ(Bytes(&a), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(ZetDataBufferReserveNoCopy(&a, 10, heap));
    // Without a copy there is no content to describe, so length and cursor both return to 0 while
    // the capacity grows.
    EXPECT_EQ(ZetDataBufferGetLength(&a), 0u);
    EXPECT_EQ(a.bitPos, 0u);
    EXPECT_EQ(ZetDataBufferGetCapacity(&a), 10u);
    EXPECT_FALSE(ZetDataBufferSetLength(&a, 11));
    EXPECT_TRUE(ZetDataBufferSetLength(&a, 10));
}

TEST_F(DataBufferTest, LessOrdersByUnsignedBytesThenLength) {
    // 0x80 against 0x7F catches a comparison through signed char, where 0x80 would be negative and
    // sort first. A buffer that is a prefix of the other is the lesser, and equal ones are not
    // less either way.
    struct Case {
        std::vector<uint8_t> x, y;
        bool less;
    } cases[] = {
        {{1, 2}, {1, 2, 0}, true},  {{1, 2, 0}, {1, 2}, false}, {{0x80}, {0x7F}, false},
        {{0x7F}, {0x80}, true},     {{1, 2}, {1, 2}, false},    {{}, {0}, true},
    };
    for (const Case &k : cases) {
        Make(&a, k.x);
        Make(&b, k.y);
        EXPECT_EQ(ZetDataBufferLess(&a, &b), k.less);
        // Make constructs over whatever is there, so both blocks are released before the next
        // case.
        ZetDataBufferDestruct(&a);
        ZetDataBufferDestruct(&b);
    }
    Make(&a, {5, 5, 5});
    ASSERT_NE(ZetDataBufferAssignRange(&b, &a, 0, 2), nullptr);
    EXPECT_TRUE(ZetDataBufferLess(&b, &a)) << "same data pointer: the shorter is less";
    EXPECT_FALSE(ZetDataBufferEqual(&a, &b));
}

TEST_F(DataBufferTest, SharedBlockAcrossThreads) {
    Make(&a, {1, 2, 3, 4});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads copy a at the same time without changing it, so what they contend for is the
        // count of holders on one block.
        threads.emplace_back([this] {
            for (int i = 0; i < 2000; ++i) {
                ZetDataBuffer copy, view;
                ZetDataBufferConstructCopy(&copy, &a);
                ZetDataBufferConstructWithCapacity(&view, 0, heap);
                ZetDataBufferAssignRange(&view, &copy, 1, 2);
                // The copy goes first, so the view alone must keep its hold until the next line.
                ZetDataBufferDestruct(&copy);
                ZetDataBufferDestruct(&view);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    // Once the threads have joined, each hold taken in the 8000 passes must have been returned; a
    // lost update to the count would leave a looking shared or free its block early.
    EXPECT_TRUE(ZetDataBufferIsUnique(&a));
    EXPECT_EQ(heap.liveBlocks(), 1u);
}

} // namespace

namespace {

TEST(DataBufferDeathTest, CursorBeyondCapacityStopsWithTheInvariant) {
    // This style starts the test program afresh for the child instead of carrying on from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZetTestAllocator heap;
    ZetDataBuffer b;
    ZetDataBufferConstructWithCapacity(&b, 2, heap);
    // Two bytes hold 16 bits, so 17 is the first cursor position that breaks the invariant.
    b.bitPos = 17;
    // The call dies in a child process, so b is still intact here and is destructed below. The
    // pattern wants the failed condition first and the name ZetDataBufferInline after it in the
    // error output.
    EXPECT_DEATH(ZetDataBufferGetRemainingWritableBitCount(&b), "bitCapacity >= b->bitPos.*ZetDataBufferInline");
    ZetDataBufferDestruct(&b);
}

} // namespace
