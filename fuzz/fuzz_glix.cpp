// A Glix document as a peer hands it to the application client: any bytes, read as
// the NUL-ended text of an EMCP application message or a data-channel payload, through
// GlixMessageParse. What parses is written back, bare and qualified, and must read back
// equal; the counting heap checks that nothing leaks.
#include <cstdlib>
#include <string>

#include "ZetFuzzDocuments.h"
#include "ZetFuzzHeap.h"
#include "conference-server/AppGlixClient.h"
#include "conference-server/GlixMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = AppGlixClientInitialize();
    if (!up)
        return 0;
    const int before = gZetFuzzLiveBlocks;
    ZetFuzzDocumentRoundTrip<GLIX20Message>(
        data, size, ZetFuzzCountingHeap(),
        [](const void *bytes, ZetSizeT length, ZetAllocator *allocator) {
            const std::string text(static_cast<const char *>(bytes), length);
            return GlixMessageParse(text.c_str(), allocator);
        },
        GlixMessageSerialize, GLIX20MessageEqual, GlixMessageDestroy);
    if (gZetFuzzLiveBlocks != before)
        abort();
    return 0;
}
