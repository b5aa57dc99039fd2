// Splits arbitrary bytes into NAL units (with and without start codes), reads
// each unit's SVC header extension and walks its RBSP with every bit reader;
// the buffer-level calls run over a data buffer of the input. The sanitizers
// check that no read leaves the input or the RBSP copy.
#include <vector>

#include "ZetFuzzHeap.h"
#include "h264/ZetH264Bitstream.h"

namespace {

// Every reader in turn, chosen by the data itself, until the RBSP is used up.
void WalkReaders(const std::vector<uint8_t> &rbsp) {
    ZetBitstream s;
    ZetBitstreamConstruct(&s, rbsp.data(), (uint32_t)rbsp.size(), ZET_FALSE);
    for (int steps = 0; steps < 4096 && !ZetH264BitReaderIsPastEnd(&s); ++steps) {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        int8_t s8;
        int16_t s16;
        int32_t s32;
        switch (ZetH264BitReaderGetBits(&s, 3)) {
        case 0: ZetH264BitReaderGetUeByte(&s, &u8); break;
        case 1: ZetH264BitReaderGetUe16(&s, &u16); break;
        case 2: ZetH264BitReaderGetUe32(&s, &u32); break;
        case 3: ZetH264BitReaderGetSe8(&s, &s8); break;
        case 4: ZetH264BitReaderGetSe16(&s, &s16); break;
        case 5: ZetH264BitReaderGetSe32(&s, &s32); break;
        case 6: ZetH264BitReaderGetBits(&s, ZetH264BitReaderPeekBits(&s, 5) + 1); break;
        default:
            if (!ZetH264MoreRbspData(&s))
                ZetH264BitReaderSkipTrailingBits(&s);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy, so that a read past the input is caught.
    const std::vector<uint8_t> input(data, data + size);
    for (uint8_t startCode = 0; startCode < 2; ++startCode) {
        ZetBitstream in;
        ZetBitstreamConstruct(&in, input.data(), (uint32_t)input.size(), ZET_FALSE);
        std::vector<uint8_t> rbsp(input.size() / 2 + 1);
        for (int units = 0; units < 64; ++units) {
            ZetBitstream out;
            ZetBitstreamConstruct(&out, rbsp.data(), (uint32_t)rbsp.size(), ZET_FALSE);
            uint8_t ref, type, more = 0;
            const ZetH264CodecStatus status = ZetH264ReadNalUnit(&in, &out, &ref, &type, &more, startCode);
            if (status != ZET_H264_STATUS_OK)
                break;
            const std::vector<uint8_t> unit(rbsp.begin(), rbsp.begin() + out.bytesLeft);
            ZetBitstream header;
            ZetBitstreamConstruct(&header, unit.data(), (uint32_t)unit.size(), ZET_FALSE);
            ZetH264NalHeader h{};
            ZetH264ReadSvcNalHeaderExtension(&header, &h);
            WalkReaders(unit);
            if (!more || !startCode)
                break;
        }
    }
    ZetAllocator *heap = ZetFuzzHeap();
    ZetDataBuffer source, destination;
    if (ZetDataBufferConstruct(&source, data, size, heap) == nullptr)
        return 0;
    if (ZetDataBufferConstructWithCapacity(&destination, size / 3 + 1, heap) != nullptr) {
        uint8_t a, b, c, d, e, f;
        ZetH264NalUnitClassify(&source, &a, &b, &c, &d, &e, 1);
        ZetH264NalUnitClassify(&source, &a, &b, &c, &d, &e, 0);
        ZetH264NalUnitToRbsp(&source, &destination, &a, &b, &f, 1);
        ZetDataBufferDestruct(&destination);
    }
    ZetDataBufferDestruct(&source);
    return 0;
}
