// Tokenizes arbitrary bytes twice: whole, and cut into pieces at points taken
// from the input's first bytes. Both runs must report the same events, result
// and position; the sanitizers check that no buffer is overrun.
#include <cstdlib>
#include <string>

#include "xml/ZetXmlParser.h"

namespace {

// Checks that cutting a document into pieces does not change how it is tokenized. The entry point
// derives cut points from the input and sends the same bytes through two fresh parsers, once as
// one source and once as consecutive slices. The callbacks fold the events of a run into one
// string, and the result and final position are appended to it, so a single comparison covers
// everything and a difference aborts.
void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

// Every event folded into one text.
struct Record {
    std::string events;

    static Record *Of(ZetXmlParser *p) { return static_cast<Record *>(p->userData); }
    // The closing NUL marks where an event's text stops, so a kind letter inside a text is not
    // taken for the next event: 'T' with "aEb" folds differently from 'T' with "a" followed by 'E'
    // with "b".
    static ZetBool Add(ZetXmlParser *p, char kind, const ZetString *s) {
        Of(p)->events += kind;
        Of(p)->events.append(ZetStringCStr(s), ZetStringLength(s));
        Of(p)->events += '\0';
        return ZET_TRUE;
    }
};

std::string Run(const uint8_t *data, size_t size, const size_t *cuts, size_t cutCount, ZetAllocator *heap) {
    Record record;
    ZetXmlParser parser;
    if (ZetXmlParserConstruct(&parser, 4, &record, heap) == nullptr)
        return "";
    ZetXmlParserSetStartElementCallback(&parser, [](ZetXmlParser *p, const ZetString *n) {
        return Record::Add(p, 'S', n);
    });
    ZetXmlParserSetEndOfStartTagCallback(&parser, [](ZetXmlParser *p, const ZetString *n) {
        return Record::Add(p, '>', n);
    });
    ZetXmlParserSetEndElementCallback(&parser, [](ZetXmlParser *p, const ZetString *n) {
        return Record::Add(p, 'E', n);
    });
    ZetXmlParserSetCharacterDataCallback(&parser, [](ZetXmlParser *p, const ZetString *t) {
        return Record::Add(p, 'T', t);
    });
    ZetXmlParserSetAttributeCallback(&parser, [](ZetXmlParser *p, const ZetString *n, const ZetString *v) {
        Record::Add(p, 'A', n);
        return Record::Add(p, '=', v);
    });
    size_t from = 0;
    bool ok = true;
    // Makes one round more than there are cuts; the extra slice runs to the end and is the one
    // marked final. With cuts {3, 3} and size 8 the slices are 0-3, an empty 3-3 and 3-8.
    for (size_t i = 0; i <= cutCount && ok; ++i) {
        size_t to = i < cutCount ? cuts[i] : size;
        ZetXmlCharSource source;
        ZetXmlCharSourceConstructBuffer(&source, data + from, to - from,
                                        i < cutCount ? ZET_XML_READ_MORE_LATER : ZET_XML_READ_END);
        ok = ZetXmlParserParse(&parser, &source) != ZET_FALSE;
        from = to;
    }
    record.events += ok ? "ok" : ZetStringCStr(ZetXmlParserGetErrorString(&parser));
    record.events += std::to_string(parser.line) + ":" + std::to_string(parser.column);
    ZetXmlParserDestruct(&parser);
    return record.events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte says how many of the next bytes are cut points.
    size_t cutCount = data[0] % 8;
    if (size < 1 + cutCount)
        return 0;
    const uint8_t *document = data + 1 + cutCount;
    size_t length = size - 1 - cutCount;
    size_t cuts[8];
    size_t last = 0;
    for (size_t i = 0; i < cutCount; ++i) {
        // Cuts add up, so they never decrease and to - from cannot wrap. For length 10, bytes 7
        // and 15 give 7, then 7 + 15 % 11 = 11, which is clamped to 10.
        last += length == 0 ? 0 : data[1 + i] % (length + 1);
        if (last > length)
            last = length;
        cuts[i] = last;
    }
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    if (Run(document, length, nullptr, 0, &heap) != Run(document, length, cuts, cutCount, &heap))
        abort();
    return 0;
}
