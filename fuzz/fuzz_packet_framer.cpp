// Feeds arbitrary bytes, in arbitrary reads and repeated, to the packet framer
// in both modes under a small cap; the sanitizers check that every delivery
// lies inside what was received, and the target that the store never holds
// more than the cap between reads.
#include <cstdio>

#include "ZetFuzzFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    ZetAllocator heap = fuzz::Heap();
    const size_t readSize = 1 + (size_t)data[0] * 16;
    const uint64_t cap = 8 * (1 + (uint64_t)data[1]);
    const unsigned repeat = 1 + data[2] % 64;
    for (int completeOnly = 1; completeOnly >= 0; --completeOnly) {
        ZetPacketStreamFramer framer;
        if (ZetPacketStreamFramerConstruct(&framer, (ZetBool)completeOnly, &heap) == nullptr)
            return 0;
        framer.maxPacketSize = cap;
        fuzz::Feed(&framer.baseFramer, data + 3, size - 3, readSize, repeat, [&](ZetStreamFramer *) {
            if (ZetStringLength(&framer.receiveBuffer) > cap) {
                fprintf(stderr, "store of %zu bytes under a cap of %llu\n", (size_t)ZetStringLength(&framer.receiveBuffer),
                        (unsigned long long)cap);
                abort();
            }
        });
        ZetPacketStreamFramerDestruct(&framer);
    }
    return 0;
}
