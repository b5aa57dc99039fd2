// Byte-string values over shared, reference-counted blocks. Copies, assigns and
// sub-buffers share the block (one atomic increment, no allocation); writing
// through a buffer changes every view of the block, so a writer that must not
// affect the others makes its buffer unique first. A bit cursor reads and writes
// big-endian fields of 1..64 bits. Only the reference count is thread-safe.
#pragma once

#include <atomic>
#include <cstring>

#include "Os/ZetAllocator.h"
#include "Os/ZetAssert.h"
#include "Os/ZetTypes.h"

// The block header; capacity bytes and 8 spare bytes follow it in one allocation.
typedef struct ZetDataBufferImpl {
    std::atomic<int32_t> refCount;
    uint32_t capacity;
    ZetAllocator *allocator;
} ZetDataBufferImpl;

typedef struct ZetDataBuffer {
    ZetDataBufferImpl *block; // NULL for a buffer of size 0
    uint8_t *data;            // first byte of this view inside the block
    uint32_t length;          // valid bytes from data
    uint32_t bitPos;          // cursor in bits from data, bit 0 = MSB of data[0]
} ZetDataBuffer;

// Largest capacity, so that every bit position fits 32 bits.
#define ZET_DATA_BUFFER_MAX_CAPACITY ((ZetSizeT)536870910)
#define ZET_DATA_BUFFER_SPARE_BYTES 8

#define ZET_DATA_BUFFER_ASSERT(e) ((e) ? (void)0 : ZetAssertFailed(#e, __func__, "ZetDataBufferInline", __LINE__))

// Blocks.
ZetDataBufferImpl *ZetDataBufferImplConstruct(ZetSizeT capacity, ZetAllocator *allocator);
void ZetDataBufferImplDestruct(ZetDataBufferImpl *block);
inline uint8_t *ZetDataBufferImplBytes(ZetDataBufferImpl *block) { return reinterpret_cast<uint8_t *>(block + 1); }
inline void ZetDataBufferImplIncrementRefCount_(ZetDataBufferImpl *block) {
    const int32_t newVal = block->refCount.fetch_add(1, std::memory_order_relaxed) + 1;
    ZET_DATA_BUFFER_ASSERT(newVal > 1);
}
inline void ZetDataBufferImplDecrementRefCount_(ZetDataBufferImpl *block) {
    const int32_t newVal = block->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    ZET_DATA_BUFFER_ASSERT(newVal >= 0);
    if (newVal == 0)
        ZetDataBufferImplDestruct(block);
}

// Life cycle. Size 0 makes no block. bytes may be NULL (content left as is).
// NULL when the allocator fails or the size passes ZET_DATA_BUFFER_MAX_CAPACITY.
ZetDataBuffer *ZetDataBufferConstruct(ZetDataBuffer *b, const void *bytes, ZetSizeT size, ZetAllocator *allocator);
ZetDataBuffer *ZetDataBufferConstructWithCapacity(ZetDataBuffer *b, ZetSizeT capacity, ZetAllocator *allocator);
// Shares the source's block; bit position 0.
ZetDataBuffer *ZetDataBufferConstructCopy(ZetDataBuffer *b, const ZetDataBuffer *src);
ZetDataBuffer *ZetDataBufferAssign(ZetDataBuffer *b, const ZetDataBuffer *src);
void ZetDataBufferDestruct(ZetDataBuffer *b);

// Ownership and growth. A new block is allocated only by these; writers never grow.
ZetBool ZetDataBufferIsUnique(const ZetDataBuffer *b);
// Copies the shared bytes into a block of its own from the old block's allocator.
ZetBool ZetDataBufferMakeUnique(ZetDataBuffer *b);
// Ensures a unique block of at least capacity bytes (never below the length).
ZetBool ZetDataBufferReserve(ZetDataBuffer *b, ZetSizeT capacity, ZetAllocator *allocator);
// As Reserve, but drops the content: length 0, bit position 0.
ZetBool ZetDataBufferReserveNoCopy(ZetDataBuffer *b, ZetSizeT capacity, ZetAllocator *allocator);

// Access.
inline ZetSizeT ZetDataBufferGetLength(const ZetDataBuffer *b) { return b->length; }
inline const uint8_t *ZetDataBufferGetDataConst(const ZetDataBuffer *b) { return b->data; }
// Bytes from data to the end of the block's capacity.
inline ZetSizeT ZetDataBufferGetCapacity(const ZetDataBuffer *b) {
    if (b->block == nullptr)
        return 0;
    return (ZetSizeT)(ZetDataBufferImplBytes(b->block) + b->block->capacity - b->data);
}
inline ZetBool ZetDataBufferSetLength(ZetDataBuffer *b, ZetSizeT length) {
    if (length > ZetDataBufferGetCapacity(b))
        return ZET_FALSE;
    b->length = (uint32_t)length;
    return ZET_TRUE;
}
inline ZetSizeT ZetDataBufferGetRemainingReadableBitCount(const ZetDataBuffer *b) {
    const ZetSizeT bits = (ZetSizeT)b->length * 8;
    return b->bitPos < bits ? bits - b->bitPos : 0;
}
inline ZetSizeT ZetDataBufferGetRemainingWritableBitCount(const ZetDataBuffer *b) {
    const ZetSizeT bitCapacity = ZetDataBufferGetCapacity(b) * 8;
    ZET_DATA_BUFFER_ASSERT(bitCapacity >= b->bitPos);
    return bitCapacity - b->bitPos;
}
// Equal lengths and bytes.
ZetBool ZetDataBufferEqual(const ZetDataBuffer *a, const ZetDataBuffer *b);
// Unsigned bytes over the shorter length, then the shorter is less.
ZetBool ZetDataBufferLess(const ZetDataBuffer *a, const ZetDataBuffer *b);

// Views. Each shares the source's block. ReadSubBuffer and AssignSubBuffer take
// n bytes at the source's read position (which must be on a byte boundary) and
// advance it; AssignRange views bytes offset..offset + n of the source's
// written length without moving it. NULL, with nothing changed, when out of range.
ZetDataBuffer *ZetDataBufferReadSubBuffer(ZetDataBuffer *newBuffer, ZetDataBuffer *src, ZetSizeT n);
ZetDataBuffer *ZetDataBufferAssignSubBuffer(ZetDataBuffer *b, ZetDataBuffer *src, ZetSizeT n);
ZetDataBuffer *ZetDataBufferAssignRange(ZetDataBuffer *b, const ZetDataBuffer *src, ZetSizeT offset, ZetSizeT n);

// Byte writers: copy at the (byte-aligned) bit position, which advances, and
// add n to the length. ZET_FALSE, nothing written, when unaligned or when the
// bytes or the new length would pass the capacity.
ZetBool ZetDataBufferWriteBytes(ZetDataBuffer *b, const void *bytes, ZetSizeT n);
ZetBool ZetDataBufferAppend(ZetDataBuffer *b, const ZetDataBuffer *src);

// Bit readers: n bits (1..width) at the bit position, most significant first,
// right-aligned in *value. Reads are bounded by the length, so a field past the
// end fails (ZET_FALSE, *value and the position untouched) and no byte past
// the buffer's valid bytes is ever looked at.
inline ZetBool ZetDataBufferPeekBits_(const ZetDataBuffer *b, unsigned n, unsigned width, uint64_t *value) {
    if (n == 0 || n > width || n > ZetDataBufferGetRemainingReadableBitCount(b))
        return ZET_FALSE;
    const uint8_t *p = b->data + b->bitPos / 8;
    const unsigned offset = b->bitPos % 8;
    if (offset + n <= 64 && b->bitPos / 8 + 8 <= b->length) {
        // Eight valid bytes ahead: one big-endian load.
        uint64_t word;
        memcpy(&word, p, sizeof word);
        word = __builtin_bswap64(word) << offset;
        *value = word >> (64 - n);
        return ZET_TRUE;
    }
    const unsigned available = 8 - offset;
    uint64_t v = *p++ & (0xFFu >> offset);
    if (n <= available) {
        *value = v >> (available - n);
        return ZET_TRUE;
    }
    unsigned left = n - available;
    for (; left >= 8; left -= 8)
        v = v << 8 | *p++;
    if (left > 0)
        v = v << left | (uint64_t)(*p >> (8 - left));
    *value = v;
    return ZET_TRUE;
}

// Bit writers: the low n bits of value at the bit position. Like the wide
// accesses they stand for, they clear every bit after the field up to the end
// of the byte width / 8 past the first (inside the block's spare bytes at
// most), advance the position by n and set the length to the bytes it reached.
// Bounded by the capacity: ZET_FALSE, nothing written, when the field does not fit.
inline ZetBool ZetDataBufferWriteBits_(ZetDataBuffer *b, unsigned n, unsigned width, uint64_t value) {
    if (n == 0 || n > width || n > ZetDataBufferGetRemainingWritableBitCount(b))
        return ZET_FALSE;
    uint8_t *p = b->data + b->bitPos / 8;
    const unsigned offset = b->bitPos % 8;
    const unsigned span = width + 8;
    const uint64_t bits = n == 64 ? value : value & ((uint64_t{1} << n) - 1);
    __extension__ const unsigned __int128 field = (unsigned __int128)bits << (span - offset - n);
    p[0] = (uint8_t)((p[0] & ~(0xFFu >> offset)) | (uint8_t)(field >> (span - 8)));
    for (unsigned i = 1; i <= width / 8; ++i)
        p[i] = (uint8_t)(field >> (span - 8 - 8 * i));
    b->bitPos += n;
    b->length = (b->bitPos - 1) / 8 + 1;
    return ZET_TRUE;
}

template <typename T> inline ZetBool ZetDataBufferPeekAs_(const ZetDataBuffer *b, unsigned n, T *value) {
    uint64_t v;
    if (!ZetDataBufferPeekBits_(b, n, 8 * sizeof(T), &v))
        return ZET_FALSE;
    *value = (T)v;
    return ZET_TRUE;
}
template <typename T> inline ZetBool ZetDataBufferReadAs_(ZetDataBuffer *b, unsigned n, T *value) {
    if (!ZetDataBufferPeekAs_(b, n, value))
        return ZET_FALSE;
    b->bitPos += n;
    return ZET_TRUE;
}

inline ZetBool ZetDataBufferPeekBits8(const ZetDataBuffer *b, unsigned n, uint8_t *value) {
    return ZetDataBufferPeekAs_(b, n, value);
}
inline ZetBool ZetDataBufferPeekBits16(const ZetDataBuffer *b, unsigned n, uint16_t *value) {
    return ZetDataBufferPeekAs_(b, n, value);
}
inline ZetBool ZetDataBufferPeekBits32(const ZetDataBuffer *b, unsigned n, uint32_t *value) {
    return ZetDataBufferPeekAs_(b, n, value);
}
inline ZetBool ZetDataBufferPeekBits64(const ZetDataBuffer *b, unsigned n, uint64_t *value) {
    return ZetDataBufferPeekAs_(b, n, value);
}
inline ZetBool ZetDataBufferReadBits8(ZetDataBuffer *b, unsigned n, uint8_t *value) {
    return ZetDataBufferReadAs_(b, n, value);
}
inline ZetBool ZetDataBufferReadBits16(ZetDataBuffer *b, unsigned n, uint16_t *value) {
    return ZetDataBufferReadAs_(b, n, value);
}
inline ZetBool ZetDataBufferReadBits32(ZetDataBuffer *b, unsigned n, uint32_t *value) {
    return ZetDataBufferReadAs_(b, n, value);
}
inline ZetBool ZetDataBufferWriteBits8(ZetDataBuffer *b, unsigned n, uint8_t value) {
    return ZetDataBufferWriteBits_(b, n, 8, value);
}
inline ZetBool ZetDataBufferWriteBits16(ZetDataBuffer *b, unsigned n, uint16_t value) {
    return ZetDataBufferWriteBits_(b, n, 16, value);
}
inline ZetBool ZetDataBufferWriteBits32(ZetDataBuffer *b, unsigned n, uint32_t value) {
    return ZetDataBufferWriteBits_(b, n, 32, value);
}
inline ZetBool ZetDataBufferWriteBits64(ZetDataBuffer *b, unsigned n, uint64_t value) {
    return ZetDataBufferWriteBits_(b, n, 64, value);
}
