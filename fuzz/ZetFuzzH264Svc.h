// The driver of fuzz_h264_svc_decoder, shared with the regression tests that
// replay its inputs: the whole scalable decoder as a sender reaches it: several layers, each loop
// mode, the R list, Annex B access units or single NAL units, resets, changes
// of the layers to decode, and the output of every layer after each access
// unit. Options come from the input:
// - byte 0: layers to decode 1 + (b & 7) % 6; loop mode ((b >> 3) & 3) % 3;
//   bit 5 Annex B; bit 6 frame interpolation; bit 7 two threads;
// - byte 1: MaxDRFrames 1 + b % 6; bit 3 the decoder built for exactly the
//   layers to decode (else 6); bits 4-5 codec version; bits 6-7 the memory
//   budget (the default, 256, 64 or 16 MB);
// - then records [flags][2-byte big-endian length][bytes], each one decode
//   call. Flags: bit 0 R list; bit 1 a new access unit starts (the previous
//   one's images are fetched, top layer first, and the timestamp moves on);
//   bit 2 reset after the record; bit 3 layers to decode become
//   1 + ((flags >> 4) & 7) % 6 after it.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ZetFuzzHeap.h"
#include "h264/ZetH264Decoder.h"

// The plain heap counting the bytes it holds and their peak.
struct ZetFuzzByteCounter {
    ZetAllocator allocator;
    size_t live = 0;
    size_t peak = 0;

    ZetFuzzByteCounter() {
        ZetAllocatorConstruct(
            &allocator,
            [](ZetAllocator *a, ZetSizeT size) -> void * {
                auto *self = static_cast<ZetFuzzByteCounter *>(a->context);
                void *p = malloc(size == 0 ? 1 : size);
                if (p != nullptr) {
                    const size_t now = __atomic_add_fetch(&self->live, size, __ATOMIC_RELAXED);
                    if (now > __atomic_load_n(&self->peak, __ATOMIC_RELAXED))
                        __atomic_store_n(&self->peak, now, __ATOMIC_RELAXED);
                }
                return p;
            },
            [](ZetAllocator *a, void *p, ZetSizeT size) {
                auto *self = static_cast<ZetFuzzByteCounter *>(a->context);
                if (p != nullptr)
                    __atomic_fetch_sub(&self->live, size, __ATOMIC_RELAXED);
                free(p);
            },
            ZET_ALLOCATOR_UNLIMITED, this);
    }
    ZetFuzzByteCounter(const ZetFuzzByteCounter &) = delete;
    ZetFuzzByteCounter &operator=(const ZetFuzzByteCounter &) = delete;
};

// Runs one input through a decoder built over `heap`; false when the input
// is too short to build one.
inline bool ZetFuzzH264SvcDecode(const uint8_t *data, size_t size, ZetFuzzByteCounter *heap) {
    static constexpr uint64_t kBudgets[] = {0, 256ull << 20, 64ull << 20, 16ull << 20};
    if (size < 2)
        return false;
    const uint8_t c0 = data[0], c1 = data[1];
    data += 2;
    size -= 2;
    uint32_t layers = 1 + (c0 & 7) % 6;
    const uint32_t loopMode = ((c0 >> 3) & 3) % 3;
    ZetH264DecCfg cfg;
    ZetH264DecCfgConstruct(&cfg);
    ZetH264DecCfgSetMaxThreads(&cfg, (c0 >> 7) ? 2 : 1);
    ZetH264DecCfgSetMaxSLyrs(&cfg, (c1 >> 3) & 1 ? layers : (uint32_t)ZET_H264_DECODER_MAX_LAYERS);
    ZetH264DecCfgSetDecLoopMode(&cfg, loopMode);
    ZetH264DecCfgSetAnnexB(&cfg, (c0 >> 5) & 1);
    ZetH264DecCfgSetInterpolationType(&cfg, (c0 >> 6) & 1);
    ZetH264DecCfgSetMaxDRFrames(&cfg, 1 + c1 % 6);
    ZetH264DecoderSetDefaultMemoryBudget(kBudgets[c1 >> 6]);
    ZetH264Decoder decoder;
    const bool built = ZetH264DecoderConstruct(&decoder, &cfg, &heap->allocator) != nullptr;
    ZetH264DecoderSetDefaultMemoryBudget(0);
    if (!built)
        return false;
    ZetH264DecoderSetNumSLyrsToDecode(&decoder, layers, loopMode);
    ZetH264DecoderSetCodecVersionNumber(&decoder, (c1 >> 4) & 3);
    ZetYuv420Image image;
    ZetYuv420ImageConstructDefault(&image, ZetFuzzHeap());
    uint32_t timestamp = 0;
    bool rList = false;
    const auto output = [&]() {
        for (uint32_t k = 0; k < layers; ++k) {
            const uint32_t layer = layers - 1 - k; // the top layer first, as a caller showing it does
            ZetH264DecodedImageInfo info;
            uint8_t more = 0;
            for (int n = 0; n < 3; ++n)
                if (ZetH264DecoderGetYuv420Image(&decoder, layer, &image, &info, &more) != 0 || !more)
                    break;
            if (rList)
                ZetH264DecoderGetRYuv420Image(&decoder, layer, &image);
        }
        uint16_t a, b, cc, dd;
        ZetH264DecoderGetSLyrCropOffsets(&decoder, layers - 1, &a, &b, &cc, &dd);
        ZetH264DecoderVuiGetSampleAspectRatio(&decoder, layers - 1, &a, &b);
        ZetH264DecoderGetSLyrWidth(&decoder, layers - 1);
    };
    bool pending = false;
    while (size >= 3) {
        const uint8_t flags = data[0];
        const size_t length = (size_t)(data[1] << 8 | data[2]);
        data += 3;
        size -= 3;
        if ((flags & 2) && pending) {
            output();
            timestamp += 3000;
            pending = false;
        }
        rList = (flags & 1) != 0;
        const size_t take = length < size ? length : size;
        ZetDataBuffer unit{nullptr, const_cast<uint8_t *>(data), (uint32_t)take, 0};
        uint32_t progress = 0;
        ZetH264DecoderDecode(&decoder, &unit, rList ? 1 : 0, timestamp, &progress);
        pending = true;
        if (flags & 8) {
            const uint32_t wanted = 1 + ((flags >> 4) & 7) % 6;
            if (ZetH264DecoderSetNumSLyrsToDecode(&decoder, wanted, loopMode) == 0)
                layers = wanted;
        }
        if (flags & 4) {
            output();
            ZetH264DecoderReset(&decoder);
            pending = false;
        }
        data += take;
        size -= take;
    }
    if (pending)
        output();
    ZetYuv420ImageDestruct(&image);
    ZetH264DecoderDestruct(&decoder);
    return true;
}
