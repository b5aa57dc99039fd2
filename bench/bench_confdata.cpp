// A full participant table of 100 and of 1000 entries, as the router sends it when a
// client joins a large conference: parsing it into records and writing it back,
// beside libxml2 reading the same text into a tree and dumping that tree; the
// program prints "libxml2 / ours" for each size in the same run.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>

#include "Os/ZetMemory.h"
#include "ZetBenchLibxml2.h"
#include "ZetBenchRatio.h"
#include "conference-server/ZetCsConfDataMessage.h"
#include "xml/ZetXsdParser.h"

namespace {

// Our own writer's document, so both readers take exactly the bytes the engine sends.
std::string Table(int entries) {
    // Builds the list entry by entry, puts it into a Notify message and encodes that to XML. If
    // the encoding fails, the result is an empty string.
    ZetCsConfDataParticipantList list;
    ZetVector_ZetCsConfDataParserParticipantTypeConstructDefault(&list, ZetAllocatorGetDefault());
    // Constructed once and reassigned for each entry, then destructed together after the message
    // and the list are gone.
    ZetString alt, endpoint, user, uri;
    for (ZetString *s : {&alt, &endpoint, &user, &uri})
        ZetStringConstructDefault(s, ZetAllocatorGetDefault());
    // Named constants because the add call takes its numbers and flags by address.
    const uint32_t guest = ZET_CS_CONF_DATA_CLIENT_GUEST, none = 0;
    const ZetBool no = ZET_FALSE;
    for (int i = 0; i < entries; ++i) {
        const std::string n = std::to_string(i);
        ZetStringAssignCStr(&alt, ("participant-" + n).c_str());
        ZetStringAssignCStr(&endpoint, ("ep-7f3a0c21-" + n).c_str());
        ZetStringAssignCStr(&user, ("user" + n + "@example.org").c_str());
        ZetStringAssignCStr(&uri, ("sip:user" + n + "@example.org;gr=urn:uuid:" + n).c_str());
        ZetCsConfDataMessageParticipantListAdd(&list, ZetCsConfDataParserItemType_Add, &alt, &endpoint, &user, &guest,
                                               &none, &none, &no, &no, &no, &uri);
    }
    ZetCsConfDataParserMessage message;
    ZetCsConfDataMessageConstruct(&message, 4711, ZetCsConfDataParserMessageTypes_Notify);
    ZetCsConfDataMessageAddParticipantTable(&message, ZET_TRUE, &list);
    ZetString text;
    std::string written;
    // The encoder constructs text itself, so it is copied out and destructed only on success.
    if (ZetCsConfDataMessageEncodeToXml(&text, &message) != nullptr) {
        written = ZetStringCStr(&text);
        ZetStringDestruct(&text);
    }
    ZetCsConfDataMessageDestruct(&message);
    ZetVector_ZetCsConfDataParserParticipantTypeDestruct(&list);
    for (ZetString *s : {&alt, &endpoint, &user, &uri})
        ZetStringDestruct(s);
    return written;
}

const std::string &Text(int64_t entries) {
    // Both tables are built on the first call, whichever size is asked for. As function statics
    // they wait until main has initialised the XML layer. Sizes other than 100 get the large
    // table.
    static const std::string small = Table(100), large = Table(1000);
    return entries == 100 ? small : large;
}

void BM_ConfDataParse(benchmark::State &state) {
    const std::string &text = Text(state.range(0));
    // The message is deleted within the iteration, so the time covers building the records and
    // releasing them.
    for (auto _ : state) {
        ZetCsConfDataParserMessage *m = ZetCsConfDataMessageCreateFromXml(text.data(), text.size());
        if (m == nullptr)
            state.SkipWithError("parse failed");
        ZetCsConfDataMessageDelete(m);
    }
    // Counts input bytes, the same measure as in the libxml2 benchmarks, so the throughput figures
    // can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_ConfDataWrite(benchmark::State &state) {
    const std::string &text = Text(state.range(0));
    // Parsed once before the loop, which leaves only the encoding to be timed. A failed parse is
    // caught by the null check inside the loop.
    ZetCsConfDataParserMessage *m = ZetCsConfDataMessageCreateFromXml(text.data(), text.size());
    for (auto _ : state) {
        ZetString out;
        // On failure the loop is left at once, because out must not be measured or destructed
        // unless the encoder has filled it.
        if (m == nullptr || ZetCsConfDataMessageEncodeToXml(&out, m) == nullptr) {
            state.SkipWithError("write failed");
            break;
        }
        // The text came from the same encoder, so writing the parsed message back must give the
        // same length. This catches a field lost on the way without the cost of comparing the
        // bytes.
        if (ZetStringLength(&out) != text.size())
            state.SkipWithError("written text differs in size");
        ZetStringDestruct(&out);
    }
    ZetCsConfDataMessageDelete(m);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_Libxml2Read(benchmark::State &state) {
    const std::string &text = Text(state.range(0));
    ZetBenchLibxml2Read(state, text);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

// Counterpart of BM_ConfDataWrite: the shared helper gets the same text, and the rate is again
// based on its size.
void BM_Libxml2Dump(benchmark::State &state) {
    const std::string &text = Text(state.range(0));
    ZetBenchLibxml2Dump(state, text);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

} // namespace

// Each Arg becomes part of the reported name, as in BM_ConfDataParse/100, which the ratio rows in
// main repeat.
BENCHMARK(BM_ConfDataParse)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libxml2Read)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfDataWrite)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libxml2Dump)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    xmlInitParser();
    // Must come before the first call of Text, which already encodes XML.
    if (!ZetXmlInitialize())
        return 1;
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Also builds the tables if a filter left out the benchmarks, so this line has to stay ahead
    // of ZetXmlUninitialize.
    printf("documents: 100 entries %zu bytes, 1000 entries %zu bytes\n", Text(100).size(), Text(1000).size());
    // Each row holds a label, the libxml2 benchmark and then ours; parsing is set against reading
    // and writing against dumping.
    reporter.PrintRatios({{"parse 100", "BM_Libxml2Read/100", "BM_ConfDataParse/100"},
                          {"parse 1000", "BM_Libxml2Read/1000", "BM_ConfDataParse/1000"},
                          {"write 100", "BM_Libxml2Dump/100", "BM_ConfDataWrite/100"},
                          {"write 1000", "BM_Libxml2Dump/1000", "BM_ConfDataWrite/1000"}});
    benchmark::Shutdown();
    ZetXmlUninitialize();
    return 0;
}
