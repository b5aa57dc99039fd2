// Binds arbitrary bytes against the binder's test schema, whole and as a
// stream cut into pieces. The first bytes choose the text cap, a nesting depth
// that wraps the input in recursive elements (so the context limit is reached)
// and the cut points; the sanitizers check memory, the allocator checks leaks.
#include <cstdlib>
#include <string>

#include "ZetFuzzHeap.h"
#include "../tests/xml/ZetXsdTestSchema.h"

namespace {

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetXmlInitialize();
    if (!up || size < 3)
        return 0;
    const ZetSizeT cap = data[0] < 128 ? ZetSizeT(data[0]) * 8 : ZET_XSD_DEFAULT_TEXT_CAP;
    const int depth = data[1] % 64;
    const size_t cut = data[2];
    std::string body(reinterpret_cast<const char *>(data + 3), size - 3);
    std::string document = body;
    if (depth > 0) {
        document = "<doc version='1'><header id='1'><from/><via/></header>";
        for (int i = 0; i < depth; ++i)
            document += "<node>";
        document += body;
        for (int i = 0; i < depth; ++i)
            document += "</node>";
        document += "</doc>";
    }
    ZetAllocator &heap = *ZetFuzzCountingHeap();

    void *root = ZetXsdParserParseBuffer(document.data(), document.size(), &ZetXsdTest::kSchema, &heap);
    ZetXsdTest::Render(root);
    ZetXsdTest::DestroyDocument(root, &heap);

    ZetXsdParser binder;
    if (ZetXsdParserConstruct(&binder, &ZetXsdTest::kSchema, &heap) != nullptr) {
        ZetXsdParserSetTextCap(&binder, cap);
        ZetXsdParserSetDocumentCallback(
            &binder, [](ZetXsdParser *, void *r, void *) { return ZetXsdTest::Render(r).size() % 2 ? ZET_TRUE : ZET_FALSE; },
            nullptr);
        // Two rounds, so the second document follows whatever the first left.
        for (int round = 0; round < 2; ++round) {
            size_t at = document.empty() ? 0 : cut % (document.size() + 1);
            ZetXmlCharSource source;
            ZetXmlCharSourceConstructBuffer(&source, document.data(), at, ZET_XML_READ_MORE_LATER);
            if (ZetXsdParserParse(&binder, &source)) {
                ZetXmlCharSourceConstructBuffer(&source, document.data() + at, document.size() - at, ZET_XML_READ_END);
                ZetXsdParserParse(&binder, &source);
            }
        }
        ZetXsdParserDestruct(&binder);
    }
    if (gZetFuzzLiveBlocks != 0)
        abort();
    return 0;
}
