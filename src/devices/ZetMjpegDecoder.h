// Decodes the JPEG frames of MJPG cameras into 32-bit B, G, R, x pixels, rows
// top-down, in a buffer the decoder keeps and reuses. Frames come from the
// device: sizes are checked against the header and capped before decoding.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"

#define ZET_MJPEG_MAX_DIMENSION 16384u
#define ZET_MJPEG_MAX_PIXELS ((uint64_t)16 << 20)

typedef struct ZetMjpegDecoder {
    void *handle; // the TurboJPEG decompressor
    uint8_t *pixels;
    ZetSizeT capacity;
    ZetAllocator *allocator;
} ZetMjpegDecoder;

ZetMjpegDecoder *ZetMjpegDecoderConstruct(ZetMjpegDecoder *decoder, ZetAllocator *allocator);
void ZetMjpegDecoderDestruct(ZetMjpegDecoder *decoder);
// The decoded pixels (width × 4 bytes a row), valid until the next call; null
// when the data is not a JPEG picture of at most 16 Mi pixels.
const uint8_t *ZetMjpegDecoderDecode(ZetMjpegDecoder *decoder, const uint8_t *data, ZetSizeT length, uint32_t *width,
                                     uint32_t *height);
