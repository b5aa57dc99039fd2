/*
 * Checks the aligned allocator, which wraps a parent allocator, and the construction and
 * destruction of the plain allocator record. A stub parent places its block at a chosen
 * misalignment and records the sizes and pointer it sees, so a test can follow a request down to
 * the parent and back. An aligned block keeps its distance from the parent's block in the four
 * bytes below it, and the parent must get back the same address and size it handed out.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Os/ZetAllocator.h"

namespace {

// A parent that hands out blocks at a chosen offset from a 256-aligned buffer
// and remembers the last size it was given back.
struct OffsetParent {
    // base has to stay the first member, because the callbacks cast the ZetAllocator pointer back
    // to OffsetParent.
    ZetAllocator base;
    // The 256-byte alignment makes offset alone decide how a block is misaligned for the
    // alignments tested.
    alignas(256) uint8_t arena[1024];
    uintptr_t offset = 0;
    void *lastFreed = nullptr;
    ZetSizeT lastAllocSize = 0, lastFreeSize = 0;

    // The lambdas capture nothing, so they convert to plain function pointers and reach their
    // state through the allocator argument. Allocation returns the same address each time, so one
    // block can be live at once.
    OffsetParent() {
        ZetAllocatorConstruct(&base, [](ZetAllocator *a, ZetSizeT size) -> void * {
            auto *self = reinterpret_cast<OffsetParent *>(a);
            self->lastAllocSize = size;
            return self->arena + self->offset;
        }, [](ZetAllocator *a, void *p, ZetSizeT size) {
            auto *self = reinterpret_cast<OffsetParent *>(a);
            self->lastFreed = p;
            self->lastFreeSize = size;
        }, ZET_ALLOCATOR_UNLIMITED, nullptr);
    }
};

TEST(AlignedAllocator, DistancesFollowTheParentBlock) {
    // The rows fit one rule: round start + 4 down to the alignment, then go up one whole
    // alignment. For alignment 64 and offset 60, 64 stays 64 and becomes 128, a distance of 68.
    // For 32 and offset 8, 12 rounds down to 0 and becomes 32, a distance of 24. The distance thus
    // lies above 4, which leaves room for the stored value, and is at most alignment + 4.
    struct Case {
        uint32_t alignment;
        uintptr_t parentOffset;
        uint32_t distance;
        uint32_t effectiveAlignment;
    } cases[] = {
        {16, 0, 16, 16},   // start + 4 is not aligned: next multiple is 16 above
        {16, 12, 20, 16},  // start + 4 is aligned: a whole alignment above it
        {0, 0, 16, 16},    // 0 selects 16
        {256, 0, 16, 16},  // low byte 0 selects 16
        {64, 0, 64, 64},
        {64, 60, 68, 64},
        {32, 8, 24, 32},
    };
    for (const Case &c : cases) {
        OffsetParent parent;
        parent.offset = c.parentOffset;
        ZetAlignedAllocator aligned;
        ZetAlignedAllocatorConstruct(&aligned, c.alignment, &parent.base);
        EXPECT_EQ(aligned.alignment, c.effectiveAlignment);
        auto *p = static_cast<uint8_t *>(ZetAllocatorAllocate(&aligned.base, 100));
        ASSERT_NE(p, nullptr);
        // The extra alignment + 4 bytes cover the largest possible distance, so the 100 usable
        // bytes still fit behind it.
        EXPECT_EQ(parent.lastAllocSize, 100u + c.effectiveAlignment + 4);
        EXPECT_EQ((uintptr_t)(p - parent.arena) - c.parentOffset, c.distance) << c.alignment << "/" << c.parentOffset;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.effectiveAlignment, 0u);
        uint32_t stored;
        memcpy(&stored, p - 4, 4);
        EXPECT_EQ(stored, c.distance);
        // The caller passes its own size of 100, and the parent must see the enlarged size again,
        // for example 168 for alignment 64.
        ZetAllocatorDeallocate(&aligned.base, p, 100);
        EXPECT_EQ(parent.lastFreed, parent.arena + c.parentOffset);
        EXPECT_EQ(parent.lastFreeSize, 100u + c.effectiveAlignment + 4);
        ZetAlignedAllocatorDestruct(&aligned);
        EXPECT_EQ(aligned.alignment, ZET_ALIGNED_ALLOCATOR_DESTROYED);
        EXPECT_EQ(aligned.parent, nullptr);
    }
}

TEST(AlignedAllocator, PassesParentFailureThroughAndCopies) {
    ZetAllocator failing;
    ZetAllocatorConstruct(&failing, [](ZetAllocator *, ZetSizeT) -> void * { return nullptr; },
                          [](ZetAllocator *, void *, ZetSizeT) {}, ZET_ALLOCATOR_UNLIMITED, nullptr);
    ZetAlignedAllocator aligned, copy;
    ZetAlignedAllocatorConstruct(&aligned, 32, &failing);
    // A null from the parent must come back as null, not as null moved up to an aligned address.
    EXPECT_EQ(ZetAllocatorAllocate(&aligned.base, 10), nullptr);
    // The copy shares the parent pointer and does not duplicate the parent, so the parent has to
    // outlive both.
    ZetAlignedAllocatorConstructCopy(&copy, &aligned);
    EXPECT_EQ(copy.parent, &failing);
    EXPECT_EQ(copy.alignment, 32);
    EXPECT_EQ(copy.base.allocate, aligned.base.allocate);
}

TEST(Allocator, DestructZeroesTheRecord) {
    ZetAllocator a;
    // Left uninitialised on purpose of the test: its address is compared but its value is not
    // read.
    int context;
    ZetAllocatorConstruct(&a, [](ZetAllocator *, ZetSizeT) -> void * { return nullptr; },
                          [](ZetAllocator *, void *, ZetSizeT) {}, 100, &context);
    EXPECT_EQ(a.maximumSize, 100u);
    EXPECT_EQ(a.context, &context);
    ZetAllocatorDestruct(&a);
    EXPECT_EQ(a.allocate, nullptr);
    EXPECT_EQ(a.context, nullptr);
}

} // namespace
