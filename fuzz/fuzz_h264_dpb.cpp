// Drives a decoded picture buffer with arbitrary reference handling: frame
// numbers, list modification commands and marking operations come from the
// input as a slice header would carry them. The sanitizers check that no list
// is read or written past its 17 entries and no picture is used after free.
#include "ZetFuzzHeap.h"
#include "h264/ZetH264Dpb.h"

namespace {

// Plays up to 64 pictures through one buffer. Each takes its header fields from the input in a
// fixed order, then passes through an optional flush, the picture request, list building and
// marking, so the references one picture leaves behind are what the next works on. Once the bytes
// run out, Next yields zeros, which fill up a header already begun.
struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t Next() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    ZetH264Dpb dpb{};
    // Gives 16, 32, 64 or 128, small enough for frame numbers to wrap within a run.
    dpb.maxFrameNum = 16u << (in.Next() % 4);
    if (ZetH264DpbConstruct(&dpb, in.Next() % 18, 16, 16, ZET_FALSE, ZetFuzzHeap()) == nullptr)
        return 0;
    uint32_t frameNum = 0;
    for (int picture = 0; picture < 64 && in.size > 0; ++picture) {
        const uint8_t flags = in.Next();
        // Steps of 0 to 3 repeat a number, advance it or leave a gap. With maxFrameNum 16, 15 plus
        // a step of 3 becomes 18 % 16 = 2.
        frameNum = (frameNum + in.Next() % 4) % dpb.maxFrameNum;
        ZetH264RefPicHandling header{};
        header.num_ref_idx_l0_active_minus1 = in.Next() % 16;
        header.ref_pic_list_modification_flag_l0 = flags & 1;
        // Braced initialisers evaluate left to right, so each byte reaches the same field on every
        // replay.
        for (auto &command : header.modifications)
            command = {(uint8_t)(in.Next() % 5), (uint16_t)in.Next(), in.Next()};
        header.adaptive_ref_pic_marking_mode_flag = (flags >> 1) & 1;
        header.long_term_reference_flag = (flags >> 2) & 1;
        for (auto &op : header.operations)
            op = {(uint8_t)(in.Next() % 8), (uint16_t)in.Next(), in.Next(), in.Next(), in.Next()};
        header.adaptive_ref_base_pic_marking_mode_flag = (flags >> 3) & 1;
        for (auto &op : header.baseOperations)
            op = {(uint8_t)(in.Next() % 4), (uint16_t)in.Next(), in.Next()};
        if (flags & 0x10)
            ZetH264DpbFlush(&dpb, nullptr);
        ZetH264Picture *current =
            ZetH264DpbGetDecodingPicture(&dpb, frameNum, ZET_TRUE, (flags & 0x20) ? ZET_TRUE : ZET_FALSE, 1);
        if (current == nullptr)
            break;
        // A failed build skips marking and the periodic release, so the next picture meets a
        // buffer whose last one was left unmarked.
        if (ZetH264DpbBuildReferenceList(&dpb, &header, current, frameNum, 0, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                         ZET_FALSE, (flags & 0x40) ? ZET_TRUE : ZET_FALSE) != 0)
            continue;
        if (flags & 0x80)
            ZetH264DpbUseKeptReference(&dpb);
        const ZetBool base = (flags & 0x20) ? ZET_TRUE : ZET_FALSE;
        // The base marking comes first and uses the same flag that was passed when the picture was
        // requested.
        if (base)
            ZetH264DpbMarkDecodedPicture(&dpb, &header, current, ZET_FALSE, ZET_FALSE, ZET_TRUE);
        ZetH264DpbMarkDecodedPicture(&dpb, &header, current, ZET_TRUE, (flags & 0x80) ? ZET_TRUE : ZET_FALSE,
                                     ZET_FALSE);
        // Runs at pictures 6, 13, 20 and so on, so a kept reference can serve several pictures
        // before it goes.
        if (picture % 7 == 6)
            ZetH264DpbReleaseKeptReference(&dpb);
    }
    ZetH264DpbDestruct(&dpb);
    return 0;
}
