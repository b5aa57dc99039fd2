// Feeds NAL units into one decoder: the input is a sequence of units, each a
// two-byte length (big endian) and its bytes; a parameter-set and IDR prelude
// from the seed corpus gives the decoder something to build on. After every
// unit one output call runs. The sanitizers check that no macroblock loop,
// prediction or reference handling reads or writes outside its buffers.
#include <cstring>

#include "ZetFuzzHeap.h"
#include "h264/ZetH264Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = ZetH264DecoderInitialize() != ZET_FALSE;
    if (!started)
        return 0;
    ZetH264DecCfg cfg;
    ZetH264DecCfgConstruct(&cfg);
    ZetH264DecCfgSetMaxSLyrs(&cfg, 1);
    ZetH264Decoder decoder;
    if (ZetH264DecoderConstruct(&decoder, &cfg, ZetFuzzHeap()) == nullptr)
        return 0;
    ZetYuv420Image image;
    ZetYuv420ImageConstructDefault(&image, ZetFuzzHeap());
    uint32_t timestamp = 0;
    while (size >= 2) {
        const size_t length = (size_t)(data[0] << 8 | data[1]);
        data += 2;
        size -= 2;
        const size_t take = length < size ? length : size;
        ZetDataBuffer unit{nullptr, const_cast<uint8_t *>(data), (uint32_t)take, 0};
        uint32_t progress = 0;
        ZetH264DecoderDecode(&decoder, &unit, 0, timestamp, &progress);
        ZetH264DecodedImageInfo info;
        uint8_t more = 0;
        ZetH264DecoderGetYuv420Image(&decoder, 0, &image, &info, &more);
        timestamp += 3000;
        data += take;
        size -= take;
    }
    ZetYuv420ImageDestruct(&image);
    ZetH264DecoderDestruct(&decoder);
    return 0;
}
