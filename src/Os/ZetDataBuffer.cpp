// Data buffer blocks, ownership changes and views. Every operation that points
// a buffer at another block increments the new block before it releases the
// old one, so self-assignment and views of the same block never free it.
#include "Os/ZetDataBuffer.h"

#include <algorithm>
#include <new>

namespace {

// Lets several buffer values share one counted block, each with its own start, length and bit
// cursor. A block starts with a count of one; copies and views raise it through Share, and Release
// lowers it until the block is freed. MakeUnique, Reserve and ReserveNoCopy use Rebuild to move a
// buffer to a block of its own. Writers neither grow nor detach a buffer, so room and uniqueness
// have to be arranged before writing.
inline ZetSizeT BlockSize(ZetSizeT capacity) {
    return sizeof(ZetDataBufferImpl) + capacity + ZET_DATA_BUFFER_SPARE_BYTES;
}

inline void Release(ZetDataBufferImpl *block) {
    if (block != nullptr)
        ZetDataBufferImplDecrementRefCount_(block);
}

inline void Share(ZetDataBufferImpl *block) {
    if (block != nullptr)
        ZetDataBufferImplIncrementRefCount_(block);
}

// Points b at bytes of another block (or of its own), keeping the count right.
void View(ZetDataBuffer *b, ZetDataBufferImpl *block, uint8_t *data, ZetSizeT length) {
    // b must already be constructed, because its old block pointer is read and released here.
    // Within one block the count is already right and just the window moves.
    if (b->block != block) {
        Share(block);
        Release(b->block);
        b->block = block;
    }
    b->data = data;
    b->length = (uint32_t)length;
    b->bitPos = 0;
}

// The read position when it lies on a byte boundary with n bytes before the length.
ZetBool SubBufferStart(const ZetDataBuffer *src, ZetSizeT n, ZetSizeT *start) {
    if (src->bitPos % 8 != 0)
        return ZET_FALSE;
    const ZetSizeT at = src->bitPos / 8;
    // Testing at first keeps the subtraction from wrapping when the cursor lies past a shortened
    // length. With length 10 and bitPos 24, at is 3 and n may be at most 7.
    if (at > src->length || n > src->length - at)
        return ZET_FALSE;
    *start = at;
    return ZET_TRUE;
}

// Moves b onto a fresh block of the given capacity holding its first `keep` bytes.
ZetBool Rebuild(ZetDataBuffer *b, ZetSizeT capacity, ZetAllocator *allocator, ZetSizeT keep) {
    // A failed allocation returns before b is touched, so the caller keeps its old block and
    // bytes.
    ZetDataBufferImpl *block = ZetDataBufferImplConstruct(capacity, allocator);
    if (block == nullptr)
        return ZET_FALSE;
    // b->data still points into the old block, so the copy must come before Release, which may
    // free it.
    if (keep > 0)
        memcpy(ZetDataBufferImplBytes(block), b->data, keep);
    Release(b->block);
    // length and bitPos count from data and stay as they were; ReserveNoCopy resets them itself.
    b->block = block;
    b->data = ZetDataBufferImplBytes(block);
    return ZET_TRUE;
}

} // namespace

ZetDataBufferImpl *ZetDataBufferImplConstruct(ZetSizeT capacity, ZetAllocator *allocator) {
    // Checked before BlockSize adds the header and spare bytes, so that sum cannot wrap and the
    // cast to 32 bits below loses nothing.
    if (capacity > ZET_DATA_BUFFER_MAX_CAPACITY)
        return nullptr;
    void *memory = ZetAllocatorAllocate(allocator, BlockSize(capacity));
    if (memory == nullptr)
        return nullptr;
    auto *block = static_cast<ZetDataBufferImpl *>(memory);
    // The memory is raw, so the atomic is constructed in place. Its count of one belongs to the
    // caller.
    new (&block->refCount) std::atomic<int32_t>(1);
    block->capacity = (uint32_t)capacity;
    block->allocator = allocator;
    return block;
}

void ZetDataBufferImplDestruct(ZetDataBufferImpl *block) {
    // The allocator and capacity live inside the block, so both are read before it is freed. The
    // size must equal the one requested at construction.
    ZetAllocator *allocator = block->allocator;
    const ZetSizeT size = BlockSize(block->capacity);
    block->refCount.~atomic();
    ZetAllocatorDeallocate(allocator, block, size);
}

ZetDataBuffer *ZetDataBufferConstruct(ZetDataBuffer *b, const void *bytes, ZetSizeT size, ZetAllocator *allocator) {
    if (ZetDataBufferConstructWithCapacity(b, size, allocator) == nullptr)
        return nullptr;
    if (bytes != nullptr && size > 0)
        memcpy(b->data, bytes, size);
    if (!ZetDataBufferSetLength(b, size)) {
        ZetDataBufferDestruct(b);
        return nullptr;
    }
    return b;
}

ZetDataBuffer *ZetDataBufferConstructWithCapacity(ZetDataBuffer *b, ZetSizeT capacity, ZetAllocator *allocator) {
    // Clearing the fields first leaves b a valid empty buffer if the allocation fails.
    b->block = nullptr;
    b->data = nullptr;
    b->length = 0;
    b->bitPos = 0;
    if (capacity == 0)
        return b;
    b->block = ZetDataBufferImplConstruct(capacity, allocator);
    if (b->block == nullptr)
        return nullptr;
    b->data = ZetDataBufferImplBytes(b->block);
    return b;
}

// Treats b as raw memory and releases nothing, so a buffer that already holds a block needs
// ZetDataBufferAssign instead.
ZetDataBuffer *ZetDataBufferConstructCopy(ZetDataBuffer *b, const ZetDataBuffer *src) {
    Share(src->block);
    b->block = src->block;
    b->data = src->data;
    b->length = src->length;
    b->bitPos = 0;
    return b;
}

ZetDataBuffer *ZetDataBufferAssign(ZetDataBuffer *b, const ZetDataBuffer *src) {
    View(b, src->block, src->data, src->length);
    return b;
}

void ZetDataBufferDestruct(ZetDataBuffer *b) {
    Release(b->block);
    b->block = nullptr;
    b->data = nullptr;
    b->length = 0;
    b->bitPos = 0;
}

ZetBool ZetDataBufferIsUnique(const ZetDataBuffer *b) {
    // The acquire load pairs with the release in another holder's decrement: once the count reads
    // 1, that holder's earlier writes are visible here.
    return b->block == nullptr || b->block->refCount.load(std::memory_order_acquire) == 1;
}

ZetBool ZetDataBufferMakeUnique(ZetDataBuffer *b) {
    if (ZetDataBufferIsUnique(b))
        return ZET_TRUE;
    // Capacity counts from data, so a view starting at byte 60 of a 100-byte block moves to a
    // 40-byte block. Bytes past the length are copied too.
    const ZetSizeT capacity = ZetDataBufferGetCapacity(b);
    return Rebuild(b, capacity, b->block->allocator, capacity);
}

ZetBool ZetDataBufferReserve(ZetDataBuffer *b, ZetSizeT capacity, ZetAllocator *allocator) {
    if (ZetDataBufferIsUnique(b) && ZetDataBufferGetCapacity(b) >= capacity)
        return ZET_TRUE;
    // Reached when b is shared or too small. A shared buffer of length 20 asked for 10 fails here
    // rather than lose bytes.
    if (capacity < b->length)
        return ZET_FALSE;
    return Rebuild(b, capacity, allocator, b->length);
}

ZetBool ZetDataBufferReserveNoCopy(ZetDataBuffer *b, ZetSizeT capacity, ZetAllocator *allocator) {
    if (!(ZetDataBufferIsUnique(b) && ZetDataBufferGetCapacity(b) >= capacity) &&
        !Rebuild(b, capacity, allocator, 0))
        return ZET_FALSE;
    b->length = 0;
    b->bitPos = 0;
    return ZET_TRUE;
}

ZetBool ZetDataBufferEqual(const ZetDataBuffer *a, const ZetDataBuffer *b) {
    if (a->length != b->length)
        return ZET_FALSE;
    // The length test keeps memcmp away from the null data of an empty buffer.
    return a->data == b->data || a->length == 0 || memcmp(a->data, b->data, a->length) == 0;
}

ZetBool ZetDataBufferLess(const ZetDataBuffer *a, const ZetDataBuffer *b) {
    // Views starting at the same byte agree over the shorter length, so the lengths alone decide.
    if (a->data != b->data) {
        const ZetSizeT common = std::min(a->length, b->length);
        const int d = common > 0 ? memcmp(a->data, b->data, common) : 0;
        if (d != 0)
            return d < 0;
    }
    return a->length < b->length;
}

ZetDataBuffer *ZetDataBufferReadSubBuffer(ZetDataBuffer *newBuffer, ZetDataBuffer *src, ZetSizeT n) {
    ZetSizeT start;
    if (!SubBufferStart(src, n, &start))
        return nullptr;
    // newBuffer is constructed here, so it must not own a block yet. With bitPos 24 and n 4 it
    // views bytes 3 to 6, and the source cursor moves to 56.
    ZetDataBufferConstructCopy(newBuffer, src);
    newBuffer->data = src->data + start;
    newBuffer->length = (uint32_t)n;
    src->bitPos += (uint32_t)(8 * n);
    return newBuffer;
}

ZetDataBuffer *ZetDataBufferAssignSubBuffer(ZetDataBuffer *b, ZetDataBuffer *src, ZetSizeT n) {
    ZetSizeT start;
    if (!SubBufferStart(src, n, &start))
        return nullptr;
    View(b, src->block, src->data + start, n);
    src->bitPos += (uint32_t)(8 * n);
    return b;
}

ZetDataBuffer *ZetDataBufferAssignRange(ZetDataBuffer *b, const ZetDataBuffer *src, ZetSizeT offset, ZetSizeT n) {
    // The length, not the capacity: bytes past it were never written.
    const ZetSizeT length = ZetDataBufferGetLength(src);
    // Written as a subtraction so that a huge n cannot wrap past the test. An offset equal to the
    // length is valid with n 0.
    if (offset > length || n > length - offset)
        return nullptr;
    View(b, src->block, src->data + offset, n);
    return b;
}

ZetBool ZetDataBufferWriteBytes(ZetDataBuffer *b, const void *bytes, ZetSizeT n) {
    // Adding n to a length that already runs past the write position would
    // carry the length beyond the block, where readers would then look.
    if (n > ZetDataBufferGetCapacity(b) - b->length)
        return ZET_FALSE;
    if (b->bitPos % 8 != 0 || n * 8 > ZetDataBufferGetRemainingWritableBitCount(b))
        return ZET_FALSE;
    if (n > 0)
        memmove(b->data + b->bitPos / 8, bytes, n);
    b->bitPos += (uint32_t)(8 * n);
    b->length += (uint32_t)n;
    return ZET_TRUE;
}

ZetBool ZetDataBufferAppend(ZetDataBuffer *b, const ZetDataBuffer *src) {
    // The source's cursor is ignored: its whole length is copied to b's cursor. Both may lie in
    // one block, which is why the writer uses memmove.
    return ZetDataBufferWriteBytes(b, src->data, src->length);
}
