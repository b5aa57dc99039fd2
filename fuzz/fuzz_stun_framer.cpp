// Feeds arbitrary bytes, in arbitrary reads, to the STUN stream framer; the
// sanitizers check that every delivery lies inside what was received.
#include "Stun/ZetStunStreamFramer.h"
#include "ZetFuzzFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    ZetAllocator heap = fuzz::Heap();
    ZetStunStreamFramer framer;
    if (ZetStunStreamFramerConstruct(&framer, &heap) == nullptr)
        return 0;
    fuzz::Feed(&framer.baseFramer, data + 1, size - 1, 1 + data[0] % 64, 1, [](ZetStreamFramer *) {});
    ZetStunStreamFramerDestruct(&framer);
    return 0;
}
