// Video planes: a reference-counted buffer of 8-bit samples with its geometry,
// and a plane, the handle that holds one reference plus the address of the
// first visible sample. Copying a plane shares its buffer; the count is the
// only field changed across threads. Write only after a MakeWritable call.
#pragma once

#include <atomic>

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"

typedef struct ZetVideoPlaneBuffer {
    std::atomic<int32_t> referenceCount; // planes that hold the buffer
    ZetAllocator *allocator;             // the record comes from and goes back to it
    ZetAllocator *storageAllocator;      // &alignedAllocator.base
    ZetAlignedAllocator alignedAllocator; // 16-byte aligned, over allocator
    uint32_t width;                      // visible samples per row
    uint32_t height;                     // visible rows
    uint32_t bitsPerSample;              // always 8
    uint32_t pitch;                      // bytes between row starts, border and rounding included
    uint32_t border;                     // samples of margin on each side
    uint8_t *storage;                    // null for an empty buffer
    uint32_t storageSize;                // pitch x allocated rows
    ZetBool ownsStorage;
} ZetVideoPlaneBuffer;

typedef struct ZetVideoPlane {
    ZetVideoPlaneBuffer *buffer; // may be null
    uint8_t *origin;             // visible sample at column 0, row 0
} ZetVideoPlane;

// Constructors fill the caller's plane and return it, or null on failure.
// An empty buffer: no storage, all sizes 0.
ZetVideoPlane *ZetVideoPlaneConstructDefault(ZetVideoPlane *plane, ZetAllocator *allocator);
// Storage of (width + pad + 2 border) x (height + pad + 2 border) samples, the
// pads rounding width and height up to a multiple of the alignment (0: none).
// Null when bits is not 8, the storage needs more than 32 bits of size, or an
// allocation fails. `unused` is accepted for callers that pass one.
ZetVideoPlane *ZetVideoPlaneConstruct(ZetVideoPlane *plane, uint32_t width, uint32_t height, uint32_t bits,
                                      uint32_t border, uint32_t alignment, void *unused, ZetAllocator *allocator);
ZetVideoPlane *ZetVideoPlaneConstructWithBorder(ZetVideoPlane *plane, uint32_t width, uint32_t height, uint32_t bits,
                                                uint32_t border, void *unused, ZetAllocator *allocator);
// Shares the source's buffer.
ZetVideoPlane *ZetVideoPlaneConstructCopy(ZetVideoPlane *plane, const ZetVideoPlane *source);
ZetVideoPlane *ZetVideoPlaneAssign(ZetVideoPlane *plane, const ZetVideoPlane *source);
void ZetVideoPlaneDestruct(ZetVideoPlane *plane);

uint8_t *ZetVideoPlaneGetData(const ZetVideoPlane *plane);
// The storage start, border included.
uint8_t *ZetVideoPlaneGetBufferData(const ZetVideoPlane *plane);
const uint8_t *ZetVideoPlaneGetBufferDataConst(const ZetVideoPlane *plane);
uint32_t ZetVideoPlaneGetWidth(const ZetVideoPlane *plane);
uint32_t ZetVideoPlaneGetHeight(const ZetVideoPlane *plane);
uint32_t ZetVideoPlaneGetPitch(const ZetVideoPlane *plane);
uint32_t ZetVideoPlaneGetBitsPerSample(const ZetVideoPlane *plane);
uint32_t ZetVideoPlaneGetStorageSize(const ZetVideoPlane *plane);
ZetAllocator *ZetVideoPlaneGetStorageAllocator(const ZetVideoPlane *plane);

// True without a buffer or when this plane is the buffer's only holder.
ZetBool ZetVideoPlaneIsWritable(const ZetVideoPlane *plane);
// Copy-on-write: a shared buffer is replaced by a private one (with or without
// its pixels). False without a buffer or when an allocation fails; the plane
// then stays on its old buffer.
ZetBool ZetVideoPlaneMakeWritable(ZetVideoPlane *plane);
ZetBool ZetVideoPlaneMakeWritableNoCopy(ZetVideoPlane *plane);
// Sets the buffer's visible size (seen by every holder) and moves the origin
// by x + y x pitch. Checks no bounds: the caller keeps the window inside.
ZetBool ZetVideoPlaneCrop(ZetVideoPlane *plane, uint32_t width, uint32_t height, int32_t x, int32_t y);

void ZetVideoPlaneBufferAddRef(ZetVideoPlaneBuffer *buffer);
// Frees the buffer when the last reference goes.
void ZetVideoPlaneBufferRelease(ZetVideoPlaneBuffer *buffer);
void ZetVideoPlaneBufferFree(ZetVideoPlaneBuffer *buffer);
uint8_t *ZetVideoPlaneBufferGetOrigin(const ZetVideoPlaneBuffer *buffer);
