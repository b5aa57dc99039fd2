// Parses arbitrary bytes as a SCIP commands or replies document (the first byte
// picks which); whatever parses is written long and compact and must parse back
// equal. The sanitizers check memory, the counting allocator checks leaks.
#include "ZetFuzzDocuments.h"
#include "ZetFuzzHeap.h"
#include "Signaling/Scip/ZetScipDocuments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetScipInitialize();
    if (!up || size < 1)
        return 0;
    ZetAllocator *a = ZetFuzzCountingHeap();
    if (data[0] % 2 == 0)
        ZetFuzzDocumentRoundTrip(data + 1, size - 1, a, ZetScipCommandsParse, ZetScipCommandsWrite,
                                 ZetScipCommandsEqual, ZetScipCommandsFree);
    else
        ZetFuzzDocumentRoundTrip(data + 1, size - 1, a, ZetScipRepliesParse, ZetScipRepliesWrite, ZetScipRepliesEqual,
                                 ZetScipRepliesFree);
    if (gZetFuzzLiveBlocks != 0)
        abort();
    return 0;
}
