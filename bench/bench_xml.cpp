// The tokenizer's throughput beside expat's, both with handlers that do
// nothing, on three documents of the sizes the engine meets: a command with a
// capability description, a roster notification and a full packet; and the
// schema binder building records from a 20 KB document beside libxml2 building
// its tree from the same text (xmlReadMemory, then xmlFreeDoc). The binder is
// timed alone: the test schema's hooks take each value without rendering it
// to text, while the binder still creates, converts and frees every value.
// The run ends with our speed over the other's.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>

#include <cstdio>
#include <map>
#include <string>

#include "../tests/xml/ZetXsdTestSchema.h"
#include "xml/ZetXmlParser.h"

namespace {

// Plain malloc and free behind the engine's allocator interface. The allocator and size arguments
// go unused, so Deallocate also serves the counting allocator further down.
void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

// One capability entry of about 160 bytes, well inside the buffer. snprintf would cut a longer one
// short and leave broken XML. Even numbers are video and odd ones audio: 1 gives an audio source
// with payload 97.
std::string Source(int i) {
    char s[256];
    snprintf(s, sizeof s,
             "<source id=\"%d\" type=\"%s\" name=\"camera %d\"><format payload=\"%d\" name=\"H264\" clock=\"90000\">"
             "<param name=\"profile-level-id\" value=\"42e01f\"/></format></source>\n",
             i, i % 2 ? "audio" : "video", i, 96 + i);
    return s;
}

// About 1.5 KB: a session command carrying a capability description.
std::string Command() {
    std::string d = "<?xml version=\"1.0\"?>\n<ZetScip:command xmlns:ZetScip=\"http://norvu.example/ns/ZetScip.xsd\" "
                    "version=\"3\"><sessionInitiate callId=\"c1d2e3f4\" from=\"sip:alice@example.org\">"
                    "<caps version=\"2\">\n";
    // The size is tested before each append, so the text ends up to one entry past 1400 bytes,
    // plus the closing tags.
    for (int i = 0; d.size() < 1400; ++i)
        d += Source(i);
    return d + "</caps></sessionInitiate></ZetScip:command>\n";
}

// About 20 KB: a participant roster with one entry per member.
std::string Roster() {
    std::string d = "<content version=\"4\" status=\"full\">\n";
    // Each member gets two source ids, 2i and 2i + 1, so ids do not repeat: member 3 has 6 and 7.
    // The &amp; in the display text gives the parsers one reference to decode per entry.
    for (int i = 0; d.size() < 20000; ++i) {
        char s[512];
        snprintf(s, sizeof s,
                 "  <participant participantUri=\"sip:user%d@example.org\" displayText=\"User &amp; %d\" "
                 "event=\"join\"><source id=\"%d\" type=\"video\" enabled=\"true\"/>"
                 "<source id=\"%d\" type=\"audio\"/></participant>\n",
                 i, i, 2 * i, 2 * i + 1);
        d += s;
    }
    return d + "</content>\n";
}

// 64 KB: a packet of requests, each with text and references to decode.
std::string Packet() {
    std::string d = "<packet version=\"1\">";
    // Stops 300 bytes early so that the last request, at most 255 bytes, and the closing tag still
    // fit. The padding below computes 65536 - size unsigned, which would wrap to a huge count if
    // the text were longer.
    for (int i = 0; d.size() < 65536 - 300; ++i) {
        char s[256];
        snprintf(s, sizeof s,
                 "<request id=\"%d\" type=\"genericCommand\"><content>&lt;data n=&quot;%d&quot;/&gt; payload text "
                 "for request %d</content></request>",
                 i, i, i);
        d += s;
    }
    d += "</packet>";
    // Pads to exactly 65536 bytes. XML allows white space after the root element, so the document
    // stays well formed.
    d.append(65536 - d.size(), ' ');
    return d;
}

// All three texts are built on the first call. Both tokenizer benchmarks call this before their
// loop, so the building is not timed and they parse the same bytes.
const std::string &Document(int which) {
    static const std::string documents[] = {Command(), Roster(), Packet()};
    return documents[which];
}

// In the order of the array in Document. The names become the labels by which RatioReporter pairs
// our run with expat's, so both benchmarks must use them.
const char *const kNames[] = {"command", "roster", "packet"};

// Serves the four callbacks that take a single string.
ZetBool NoName(ZetXmlParser *, const ZetString *) { return ZET_TRUE; }
ZetBool NoAttribute(ZetXmlParser *, const ZetString *, const ZetString *) { return ZET_TRUE; }

// The parser is made once and reused for all rounds, so its construction stays out of the time.
void ZetXmlParserTokenize(benchmark::State &state) {
    const std::string &document = Document(int(state.range(0)));
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    ZetXmlParser parser;
    if (ZetXmlParserConstruct(&parser, 4, nullptr, &heap) == nullptr) {
        state.SkipWithError("no parser");
        return;
    }
    ZetXmlParserSetStartElementCallback(&parser, NoName);
    ZetXmlParserSetEndOfStartTagCallback(&parser, NoName);
    ZetXmlParserSetEndElementCallback(&parser, NoName);
    ZetXmlParserSetAttributeCallback(&parser, NoAttribute);
    ZetXmlParserSetCharacterDataCallback(&parser, NoName);
    for (auto _ : state) {
        // A new source per round makes each parse begin at the first byte.
        ZetXmlCharSource source;
        ZetXmlCharSourceConstructBuffer(&source, document.data(), document.size(), ZET_XML_READ_END);
        if (!ZetXmlParserParse(&parser, &source)) {
            state.SkipWithError(ZetStringCStr(ZetXmlParserGetErrorString(&parser)));
            break;
        }
    }
    ZetXmlParserDestruct(&parser);
    state.SetBytesProcessed(int64_t(state.iterations() * document.size()));
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(ZetXmlParserTokenize)->DenseRange(0, 2);

void ExpatTokenize(benchmark::State &state) {
    const std::string &document = Document(int(state.range(0)));
    XML_Parser p = XML_ParserCreate(nullptr);
    for (auto _ : state) {
        // Resetting reuses the parser but clears its handlers, which is why they are set again in
        // each round.
        XML_ParserReset(p, nullptr);
        XML_SetElementHandler(
            p, [](void *, const XML_Char *, const XML_Char **) {}, [](void *, const XML_Char *) {});
        XML_SetCharacterDataHandler(p, [](void *, const XML_Char *, int) {});
        // The final 1 marks this buffer as the last, so expat also reports a document that ends
        // too early.
        if (XML_Parse(p, document.data(), int(document.size()), 1) != XML_STATUS_OK) {
            state.SkipWithError(XML_ErrorString(XML_GetErrorCode(p)));
            break;
        }
    }
    XML_ParserFree(p);
    state.SetBytesProcessed(int64_t(state.iterations() * document.size()));
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(ExpatTokenize)->DenseRange(0, 2);

// About 20 KB for the binder's test schema: a header, then items with every kind of value.
std::string SchemaDocument(int *elements) {
    std::string d = "<doc version=\"3\" mode=\"slow\"><header id=\"7\"><from>alice</from><via>relay</via></header>";
    *elements = 4;
    for (int i = 0; d.size() < 20000; ++i) {
        char s[256];
        snprintf(s, sizeof s,
                 "<item kind=\"%s\"><name>item &amp; %d</name><size>%d</size><data>AAECAwQFBgc=</data></item>",
                 i % 2 ? "fast" : "slow", i, i * 1000);
        d += s;
        *elements += 4;
    }
    d += "<note>done</note><label lang=\"en\">end</label></doc>";
    return d + "";
}

// base must stay the first member, because CountedAllocate turns the allocator's address back into
// a Counted.
struct Counted {
    ZetAllocator base;
    int64_t allocations = 0;
};

// Valid only for an allocator that is the base of a Counted, since the cast is not checked.
void *CountedAllocate(ZetAllocator *a, ZetSizeT size) {
    ++reinterpret_cast<Counted *>(a)->allocations;
    return malloc(size);
}

void ZetXsdParserBindDocument(benchmark::State &state) {
    int elements = 0;
    const std::string document = SchemaDocument(&elements);
    Counted heap;
    ZetAllocatorConstruct(&heap.base, CountedAllocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    // A process-wide switch of the test schema. It is set back to true after the loop, which is
    // also reached when a parse fails and breaks out.
    ZetXsdTest::gRenderEntries = false;
    for (auto _ : state) {
        void *root = ZetXsdParserParseBuffer(document.data(), document.size(), &ZetXsdTest::kSchema, &heap.base);
        if (root == nullptr) {
            state.SkipWithError("the document did not bind");
            break;
        }
        // The records are destroyed inside the loop with the allocator that made them, so freeing
        // is part of the time, as xmlFreeDoc is for libxml2.
        ZetXsdTest::DestroyDocument(root, &heap.base);
    }
    ZetXsdTest::gRenderEntries = true;
    state.SetBytesProcessed(int64_t(state.iterations() * document.size()));
    state.SetItemsProcessed(int64_t(state.iterations()));
    // The allocations of all rounds divided by rounds, then by elements: 8,000 over 10 rounds of
    // 400 elements gives 2.
    state.counters["allocs/element"] = double(heap.allocations) / double(state.iterations()) / elements;
    state.SetLabel("schema");
}
BENCHMARK(ZetXsdParserBindDocument);

// A global, because libxml2's memory hooks have no context argument that could carry a counter.
int64_t gXmlAllocations = 0;
void *XmlMalloc(size_t size) {
    ++gXmlAllocations;
    return malloc(size);
}
// Each resize counts as one allocation, whether or not the block moves.
void *XmlRealloc(void *p, size_t size) {
    ++gXmlAllocations;
    return realloc(p, size);
}
char *XmlStrdup(const char *s) {
    ++gXmlAllocations;
    return strdup(s);
}

void Libxml2ReadMemory(benchmark::State &state) {
    int elements = 0;
    const std::string document = SchemaDocument(&elements);
    // The library calls a benchmark function several times while it looks for a round count, and
    // setting up libxml2 allocates too. Starting from zero keeps both out of the figure.
    gXmlAllocations = 0;
    for (auto _ : state) {
        // The file name only labels the document, as the text comes from memory. XML_PARSE_NONET
        // keeps the parser from fetching anything over the network.
        xmlDocPtr doc = xmlReadMemory(document.data(), int(document.size()), "schema.xml", nullptr, XML_PARSE_NONET);
        if (doc == nullptr) {
            state.SkipWithError("libxml2 refused the document");
            break;
        }
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * document.size()));
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["allocs/element"] = double(gXmlAllocations) / double(state.iterations()) / elements;
    // The same label as the binder's run, which is what puts the two on one line of the final
    // report.
    state.SetLabel("schema");
}
BENCHMARK(Libxml2ReadMemory);

// Prints the console table, then our speed over the other library's per document.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // With repetitions, the median stands for the row.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            // SetBytesProcessed provides this counter. A run without it is left out of the ratios.
            auto rate = run.counters.find("bytes_per_second");
            // rfind with position 0 tests for a prefix, so names starting with "Zet" go to slot 0
            // and others to slot 1: ZetXmlParserTokenize/0 is ours, ExpatTokenize/0 the other. A
            // later row with the same label and slot replaces the earlier one, as a median does
            // after its repetitions.
            if (rate != run.counters.end())
                speeds_[run.report_label][run.benchmark_name().rfind("Zet", 0) != 0] = rate->second;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // New map entries start as zeros, so a second speed of 0 means the other library did not
        // run, for instance under a filter. The line is then left out and nothing is divided by
        // zero.
        for (auto &[label, speed] : speeds_)
            if (speed[1] > 0)
                printf("%-8s ours %7.1f MB/s, %s %7.1f MB/s, ratio %.2f\n", label.c_str(), speed[0] / 1e6,
                       label == "schema" ? "libxml2" : "expat", speed[1] / 1e6, speed[0] / speed[1]);
    }

  private:
    std::map<std::string, double[2]> speeds_;
};

} // namespace

int main(int argc, char **argv) {
    // Must come before any other libxml2 call, so that no block is allocated by one set of
    // functions and freed by another. The order is free, malloc, realloc, strdup.
    xmlMemSetup(free, XmlMalloc, XmlRealloc, XmlStrdup);
    xmlInitParser();
    // Runs before any benchmark uses the engine's XML code. If it fails, the program ends with 1
    // and no results.
    if (!ZetXmlInitialize())
        return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
