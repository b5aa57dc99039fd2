// Plane buffers and planes. A buffer record and its storage come from the
// allocator the plane was built with; the storage goes through an aligned
// allocator embedded in the record, so the record must not move.
#include "video/ZetVideoPlane.h"

#include <cstring>
#include <new>

namespace {

// A record with its aligned allocator built, no storage yet; null when the
// record cannot be allocated.
ZetVideoPlaneBuffer *BufferCreate(ZetAllocator *allocator) {
    // The caller must check for null, because nothing has been built or needs undoing when this
    // allocation fails.
    void *memory = ZetAllocatorAllocate(allocator, sizeof(ZetVideoPlaneBuffer));
    if (memory == nullptr)
        return nullptr;
    // The empty braces zero the remaining fields, so a record without storage has size 0 and
    // ownsStorage false, and ZetVideoPlaneBufferFree then skips the storage step.
    auto *buffer = new (memory) ZetVideoPlaneBuffer{};
    // Relaxed order is enough, since no other thread can see the record yet. The 1 is the
    // reference handed to the plane being built.
    buffer->referenceCount.store(1, std::memory_order_relaxed);
    buffer->allocator = allocator;
    ZetAlignedAllocatorConstruct(&buffer->alignedAllocator, 0, allocator);
    buffer->storageAllocator = &buffer->alignedAllocator.base;
    buffer->bitsPerSample = 8;
    return buffer;
}

// Takes only the record down, so storage must already be returned or never obtained: the aligned
// allocator that handles it dies here. The allocator pointer is read first because the record
// holding it is destroyed before its memory goes back.
void BufferDelete(ZetVideoPlaneBuffer *buffer) {
    ZetAllocator *allocator = buffer->allocator;
    ZetAlignedAllocatorDestruct(&buffer->alignedAllocator);
    buffer->~ZetVideoPlaneBuffer();
    ZetAllocatorDeallocate(allocator, buffer, sizeof(ZetVideoPlaneBuffer));
}

// Pad that rounds n up to a multiple of a, in unsigned 32-bit arithmetic (n = 0 gives 0).
uint32_t RoundingPad(uint32_t n, uint32_t a) { return a == 0 ? 0 : a - ((n - 1) % a) - 1; }

ZetBool MakeWritable(ZetVideoPlane *plane, ZetBool copyPixels) {
    ZetVideoPlaneBuffer *old = plane->buffer;
    if (old == nullptr)
        return ZET_FALSE;
    // A sole holder keeps its buffer and pixels, even in the no-copy variant. The acquire load
    // pairs with the decrement in ZetVideoPlaneBufferRelease, so writes made by former holders are
    // visible before this one writes.
    if (old->referenceCount.load(std::memory_order_acquire) == 1)
        return ZET_TRUE;
    ZetVideoPlaneBuffer *fresh = BufferCreate(old->allocator);
    if (fresh == nullptr)
        return ZET_FALSE;
    fresh->storage = static_cast<uint8_t *>(ZetAllocatorAllocate(fresh->storageAllocator, old->storageSize));
    if (fresh->storage == nullptr) {
        // The new record has no storage yet, so deleting the record alone is enough, and the plane
        // still holds its old buffer.
        BufferDelete(fresh);
        return ZET_FALSE;
    }
    // Copies the whole storage, border and padding included, not just the visible window.
    if (copyPixels && old->storageSize > 0)
        memcpy(fresh->storage, old->storage, old->storageSize);
    fresh->pitch = old->pitch;
    fresh->storageSize = old->storageSize;
    fresh->width = old->width;
    fresh->height = old->height;
    fresh->border = old->border;
    fresh->bitsPerSample = old->bitsPerSample;
    fresh->ownsStorage = ZET_TRUE;
    // Keeps the plane's position, crops included, as a byte distance that stays valid because the
    // new buffer has the same pitch and size. It is taken before the release, which may free the
    // old storage if the other holders have let go meanwhile.
    const ptrdiff_t offset = plane->origin - old->storage;
    ZetVideoPlaneBufferRelease(old);
    plane->buffer = fresh;
    plane->origin = fresh->storage + offset;
    return ZET_TRUE;
}

} // namespace

ZetVideoPlane *ZetVideoPlaneConstructDefault(ZetVideoPlane *plane, ZetAllocator *allocator) {
    // On failure the plane is left with a null buffer and a null origin.
    plane->buffer = BufferCreate(allocator);
    plane->origin = nullptr;
    return plane->buffer != nullptr ? plane : nullptr;
}

// A null return leaves the plane's fields unwritten, as they are set only after both allocations
// succeed.
ZetVideoPlane *ZetVideoPlaneConstruct(ZetVideoPlane *plane, uint32_t width, uint32_t height, uint32_t bits,
                                      uint32_t border, uint32_t alignment, void *, ZetAllocator *allocator) {
    if (bits != 8)
        return nullptr;
    // Sizes in 64 bits: storage that does not fit the 32-bit size field is refused, not wrapped.
    const uint64_t pitch = (uint64_t)width + RoundingPad(width, alignment) + 2 * (uint64_t)border;
    // With alignment 16 and border 8, a 100 x 50 plane gets a pitch of 100 + 12 + 16 = 128 and 50
    // + 14 + 16 = 80 rows, so 10240 bytes.
    const uint64_t rows = (uint64_t)height + RoundingPad(height, alignment) + 2 * (uint64_t)border;
    const uint64_t size = pitch * rows;
    if (pitch > UINT32_MAX || size > UINT32_MAX)
        return nullptr;
    ZetVideoPlaneBuffer *buffer = BufferCreate(allocator);
    if (buffer == nullptr)
        return nullptr;
    buffer->storage = static_cast<uint8_t *>(ZetAllocatorAllocate(buffer->storageAllocator, (ZetSizeT)size));
    if (buffer->storage == nullptr) {
        BufferDelete(buffer);
        return nullptr;
    }
    buffer->width = width;
    buffer->height = height;
    buffer->pitch = (uint32_t)pitch;
    buffer->border = border;
    buffer->storageSize = (uint32_t)size;
    buffer->ownsStorage = ZET_TRUE;
    plane->buffer = buffer;
    // Needs storage, pitch and border already set.
    plane->origin = ZetVideoPlaneBufferGetOrigin(buffer);
    return plane;
}

ZetVideoPlane *ZetVideoPlaneConstructWithBorder(ZetVideoPlane *plane, uint32_t width, uint32_t height, uint32_t bits,
                                                uint32_t border, void *unused, ZetAllocator *allocator) {
    return ZetVideoPlaneConstruct(plane, width, height, bits, border, 0, unused, allocator);
}

// Overwrites the plane without releasing what it held, so use ZetVideoPlaneAssign on a plane that
// already has a buffer.
ZetVideoPlane *ZetVideoPlaneConstructCopy(ZetVideoPlane *plane, const ZetVideoPlane *source) {
    plane->buffer = source->buffer;
    ZetVideoPlaneBufferAddRef(plane->buffer);
    plane->origin = source->origin;
    return plane;
}

ZetVideoPlane *ZetVideoPlaneAssign(ZetVideoPlane *plane, const ZetVideoPlane *source) {
    // With a shared buffer the count stays as it is and only the origin changes, which also covers
    // self-assignment.
    if (plane->buffer != source->buffer) {
        ZetVideoPlaneBufferAddRef(source->buffer);
        ZetVideoPlaneBufferRelease(plane->buffer);
        plane->buffer = source->buffer;
    }
    plane->origin = source->origin;
    return plane;
}

void ZetVideoPlaneDestruct(ZetVideoPlane *plane) {
    ZetVideoPlaneBufferRelease(plane->buffer);
    // A repeated call then finds null and releases nothing.
    plane->buffer = nullptr;
}

uint8_t *ZetVideoPlaneGetData(const ZetVideoPlane *plane) { return plane->origin; }
uint8_t *ZetVideoPlaneGetBufferData(const ZetVideoPlane *plane) { return plane->buffer->storage; }
const uint8_t *ZetVideoPlaneGetBufferDataConst(const ZetVideoPlane *plane) { return plane->buffer->storage; }
uint32_t ZetVideoPlaneGetWidth(const ZetVideoPlane *plane) { return plane->buffer->width; }
uint32_t ZetVideoPlaneGetHeight(const ZetVideoPlane *plane) { return plane->buffer->height; }
uint32_t ZetVideoPlaneGetPitch(const ZetVideoPlane *plane) { return plane->buffer->pitch; }
uint32_t ZetVideoPlaneGetBitsPerSample(const ZetVideoPlane *plane) { return plane->buffer->bitsPerSample; }
uint32_t ZetVideoPlaneGetStorageSize(const ZetVideoPlane *plane) { return plane->buffer->storageSize; }
ZetAllocator *ZetVideoPlaneGetStorageAllocator(const ZetVideoPlane *plane) { return plane->buffer->storageAllocator; }

ZetBool ZetVideoPlaneIsWritable(const ZetVideoPlane *plane) {
    return plane->buffer == nullptr || plane->buffer->referenceCount.load(std::memory_order_acquire) == 1;
}

ZetBool ZetVideoPlaneMakeWritable(ZetVideoPlane *plane) { return MakeWritable(plane, ZET_TRUE); }
ZetBool ZetVideoPlaneMakeWritableNoCopy(ZetVideoPlane *plane) { return MakeWritable(plane, ZET_FALSE); }

ZetBool ZetVideoPlaneCrop(ZetVideoPlane *plane, uint32_t width, uint32_t height, int32_t x, int32_t y) {
    plane->buffer->width = width;
    plane->buffer->height = height;
    // Moves from the current origin, so successive crops add up. With pitch 128, x = 4 and y = 2
    // advance it 260 bytes. The cast makes the product signed and wide, so a negative y steps
    // back.
    plane->origin += x + (ptrdiff_t)y * plane->buffer->pitch;
    return ZET_TRUE;
}

void ZetVideoPlaneBufferAddRef(ZetVideoPlaneBuffer *buffer) {
    if (buffer != nullptr)
        buffer->referenceCount.fetch_add(1, std::memory_order_relaxed);
}

void ZetVideoPlaneBufferRelease(ZetVideoPlaneBuffer *buffer) {
    // fetch_sub returns the count before the decrement, so 1 marks the last holder.
    if (buffer != nullptr && buffer->referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ZetVideoPlaneBufferFree(buffer);
}

void ZetVideoPlaneBufferFree(ZetVideoPlaneBuffer *buffer) {
    // Storage goes back first, because BufferDelete destroys the allocator it came from.
    if (buffer->ownsStorage && buffer->storage != nullptr)
        ZetAllocatorDeallocate(buffer->storageAllocator, buffer->storage, buffer->storageSize);
    BufferDelete(buffer);
}

uint8_t *ZetVideoPlaneBufferGetOrigin(const ZetVideoPlaneBuffer *buffer) {
    // Skips border rows and then border columns: pitch 128 and border 8 give 129 x 8 = 1032, which
    // is 8 rows plus 8 bytes.
    return buffer->storage + ((ptrdiff_t)buffer->pitch + 1) * buffer->border;
}
