// Parses arbitrary bytes as an SPS, a subset SPS and a PPS into decoder-style
// lists, and as the VUI, HRD and SVC VUI extension structures on their own.
// The lists are reused across inputs, as a decoder's are, so the SVC VUI
// entries of one parse are freed by the next.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "h264/ZetH264ParameterSets.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

ZetAllocator *Heap() {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(&a, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    return &heap;
}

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
    ZetGetSpsRbspToTheList(&s, gSps, &sps, 0, Heap());
    s = Cursor(input);
    ZetGetSpsRbspToTheList(&s, gSubsetSps, &sps, 1, Heap());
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
    if (ZetH264SvcVuiExtConstruct(&list, 1, Heap()) != nullptr) {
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
