// MJPG frames through TurboJPEG. A warning counts as a failure: on data cut
// short the decompressor warns and may report the previous frame's size.
#include "devices/ZetMjpegDecoder.h"

#include <turbojpeg.h>

// Turns one compressed picture at a time into 32-bit pixels, keeping one TurboJPEG handle and one
// output buffer across calls. A decode reads the header, checks the sides, grows the buffer if the
// picture needs more than it holds, and then decompresses into it. Construction makes the handle
// and leaves the buffer to the first decode; destruction releases both.
ZetMjpegDecoder *ZetMjpegDecoderConstruct(ZetMjpegDecoder *decoder, ZetAllocator *allocator) {
    decoder->handle = tjInitDecompress();
    if (decoder->handle == nullptr)
        return nullptr;
    decoder->pixels = nullptr;
    decoder->capacity = 0;
    decoder->allocator = allocator;
    return decoder;
}

void ZetMjpegDecoderDestruct(ZetMjpegDecoder *decoder) {
    if (decoder->pixels != nullptr)
        ZetAllocatorDeallocate(decoder->allocator, decoder->pixels, decoder->capacity);
    tjDestroy(decoder->handle);
}

const uint8_t *ZetMjpegDecoderDecode(ZetMjpegDecoder *decoder, const uint8_t *data, ZetSizeT length, uint32_t *width,
                                     uint32_t *height) {
    int w, h, subsampling, colourSpace;
    if (data == nullptr || length == 0 ||
        tjDecompressHeader3(decoder->handle, data, length, &w, &h, &subsampling, &colourSpace) != 0)
        return nullptr;
    if (w <= 0 || h <= 0 || (uint32_t)w > ZET_MJPEG_MAX_DIMENSION || (uint32_t)h > ZET_MJPEG_MAX_DIMENSION ||
        (uint64_t)w * (uint64_t)h > ZET_MJPEG_MAX_PIXELS)
        return nullptr;
    // At most 64 MiB after the checks above; 640 x 480 needs 1228800 bytes.
    ZetSizeT needed = (ZetSizeT)w * (ZetSizeT)h * 4;
    if (needed > decoder->capacity) {
        // Allocated before the old buffer goes, so a failure leaves pixels and capacity still
        // matching each other.
        auto *pixels = static_cast<uint8_t *>(ZetAllocatorAllocate(decoder->allocator, needed));
        if (pixels == nullptr)
            return nullptr;
        if (decoder->pixels != nullptr)
            ZetAllocatorDeallocate(decoder->allocator, decoder->pixels, decoder->capacity);
        decoder->pixels = pixels;
        decoder->capacity = needed;
    }
    if (tjDecompress2(decoder->handle, data, length, decoder->pixels, w, w * 4, h, TJPF_BGRX, 0) != 0)
        return nullptr;
    *width = (uint32_t)w;
    *height = (uint32_t)h;
    return decoder->pixels;
}
