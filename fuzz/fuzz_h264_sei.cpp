// Reads arbitrary bytes as an SEI RBSP: the scan, every message index parsed
// as each payload type that has a parser, and each message's payload as user
// data. The scalability record is reused across inputs, as a decoder's is.
#include <vector>

#include "ZetFuzzHeap.h"
#include "h264/ZetH264Sei.h"
#include "h264/ZetH264SeiLayers.h"

namespace {

ZetH264ScalabilityInfo *Info() {
    static ZetH264ScalabilityInfo info;
    static bool made = ZetH264ScalabilityInfoConstruct(&info, 1, ZetFuzzHeap()) != nullptr;
    return made ? &info : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ZetDataBuffer rbsp;
    if (ZetDataBufferConstruct(&rbsp, data, size, ZetFuzzHeap()) == nullptr)
        return 0;
    ZetH264SeiMessageList list;
    ZetH264SeiScanMessages(&rbsp, &list);
    ZetH264LayersNotPresent notPresent{};
    ZetH264ScalableNesting nesting{};
    ZetH264Tl0PicIdx tl0{};
    for (uint32_t i = 0; i < 8; ++i) {
        if (Info() != nullptr)
            ZetH264SeiParseMessage(&rbsp, i, ZET_H264_SEI_SCALABILITY_INFO, Info());
        ZetH264SeiParseMessage(&rbsp, i, ZET_H264_SEI_LAYERS_NOT_PRESENT, &notPresent);
        ZetH264SeiParseMessage(&rbsp, i, ZET_H264_SEI_SCALABLE_NESTING, &nesting);
        ZetH264SeiParseMessage(&rbsp, i, ZET_H264_SEI_TL0_DEP_REP_INDEX, &tl0);
    }
    ZetH264DqTable table;
    ZetH264DqTableFromScalabilityInfo(&table, Info(), &notPresent);

    // Every message's payload as user data, as the decoder reads the codec version.
    const std::vector<uint8_t> input(data, data + size);
    ZetBitstream s;
    ZetBitstreamConstruct(&s, input.data(), (uint32_t)input.size(), ZET_FALSE);
    ZetH264UserDataSei user;
    ZetH264UserDataSeiConstructDefault(&user, ZetFuzzHeap());
    for (int n = 0; n < 100 && ZetH264MoreRbspData(&s); ++n) {
        uint64_t type, payloadSize;
        ZetH264SeiReadPayloadType(&s, &type);
        ZetH264SeiReadPayloadSize(&s, &payloadSize);
        const uint32_t start = s.bitPosition;
        if (ZetH264ParseUserDataUnregisteredSei(&user, &s, payloadSize) == 0)
            break;
        s.bitPosition = start + (uint32_t)payloadSize * 8;
        s.byteIndex = s.bitPosition >> 3;
        s.bitOffset = s.bitPosition & 7;
    }
    ZetH264UserDataSeiDestruct(&user);
    ZetDataBufferDestruct(&rbsp);
    return 0;
}
