// A portal answer as the HTTP stack hands it over: any bytes, as the NUL-ended
// text of the response body, parsed into the response tree; whatever parses is
// written out again and freed. The sanitizers check memory, the counting
// allocator checks that the tree frees everything it took.
#include <cstdlib>
#include <string>

#include "ZetFuzzHeap.h"
#include "app/AppWsoapResponseBody.h"
#include "xml/ZetXsdParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetXmlInitialize();
    if (!up)
        return 0;
    ZetAllocator *a = ZetFuzzCountingHeap();
    const std::string text(reinterpret_cast<const char *>(data), size);
    WsoapResponseBody *body = WsoapResponseBodyCreateFromXml(text.c_str(), a);
    if (body != nullptr) {
        ZetString out;
        ZetStringConstructDefault(&out, a);
        AppWsoapResponseSerialize(body, ZET_FALSE, ZET_FALSE, &out);
        ZetStringDestruct(&out);
        WsoapResponsesDestruct(WsoapResponseBodyGetBody(body));
        WsoapResponseBodyDelete(body);
    }
    if (gZetFuzzLiveBlocks != 0)
        abort();
    return 0;
}
