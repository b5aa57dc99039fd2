// Parses arbitrary bytes as an SPS, a subset SPS and a PPS into decoder-style
// lists, and as the VUI, HRD and SVC VUI extension structures on their own.
// The lists are reused across inputs, as a decoder's are, so the SVC VUI
// entries of one parse are freed by the next.
#include <cstring>
#include <vector>

#include "ZetFuzzHeap.h"
#include "h264/ZetH264ParameterSets.h"

namespace {

ZetH264Sps gSps[ZET_H264_MAX_SPS];
ZetH264Sps gSubsetSps[ZET_H264_MAX_SPS];
ZetH264Pps gPps[ZET_H264_MAX_PPS];

ZetBitstream Cursor(const std::vector<uint8_t> &bytes) {
    ZetBitstream s;
    ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);
    ZetBitstream s = Cursor(input);
    ZetH264Sps *sps = nullptr;
    ZetGetSpsRbspToTheList(&s, gSps, &sps, 0, ZetFuzzHeap());
    s = Cursor(input);
    ZetGetSpsRbspToTheList(&s, gSubsetSps, &sps, 1, ZetFuzzHeap());
    s = Cursor(input);
    ZetH264Pps *pps = nullptr;
    ZetGetPpsRbsp(&s, gPps, &pps);

    ZetH264Vui vui;
    ZetH264VuiConstructDefault(&vui);
    s = Cursor(input);
    ZetH264ParseVuiParameters(&vui, &s);
    ZetH264Hrd hrd;
    ZetH264HrdConstructDefault(&hrd);
    s = Cursor(input);
    ZetH264ParseHrdParameters(&hrd, &s);
    ZetH264SvcVuiExt list;
    if (ZetH264SvcVuiExtConstruct(&list, 1, ZetFuzzHeap()) != nullptr) {
        s = Cursor(input);
        ZetH264ParseSvcVuiExt(&list, &s);
        // What was parsed writes again within the same room it came from.
        std::vector<uint8_t> out(4096);
        ZetBitstream w = Cursor(out);
        ZetBitstreamDestruct(&w);
        ZetH264WriteSvcVuiExt(&list, &w);
        ZetH264WriteVuiParameters(&vui, &w);
        ZetH264SvcVuiExtDestruct(&list);
    }
    return 0;
}
