// Feeds arbitrary bytes, in arbitrary reads, to the RTP framer in both modes;
// the sanitizers check that every delivery lies inside what was received.
#include "ZetFuzzFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    ZetAllocator heap = fuzz::Heap();
    const size_t readSize = 1 + data[0] % 64;
    for (int completeOnly = 1; completeOnly >= 0; --completeOnly) {
        ZetRtpStreamFramer framer;
        if (ZetRtpStreamFramerConstruct(&framer, (ZetBool)completeOnly, &heap) == nullptr)
            return 0;
        fuzz::Feed(&framer.baseFramer, data + 1, size - 1, readSize, 1, [](ZetStreamFramer *) {});
        ZetRtpStreamFramerDestruct(&framer);
    }
    return 0;
}
