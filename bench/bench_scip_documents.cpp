// A 1.5 KB sessionInitiate with capabilities, as the stack sends it (compact,
// unqualified): parsing it into records and writing it back, beside libxml2
// reading the same text into a tree and dumping that tree; the program prints
// "libxml2 / ours" for both in the same run. Each side reads through its call for
// one document in memory: ours keeps a binder per thread behind that call, and
// libxml2 with a parser context kept and reused (xmlCtxtReadMemory) takes within a
// few per cent of the time of xmlReadMemory, so the peer is not left the slower path.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdlib>
#include <string>

#include "ZetBenchLibxml2.h"
#include "ZetBenchRatio.h"
#include "Signaling/Scip/ZetScipDocuments.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

ZetAllocator *Heap() {
    static ZetAllocator allocator;
    static ZetAllocator *made = ZetAllocatorConstruct(&allocator, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    return made;
}

// An audio and a video connection, each with RTP and RTCP candidates, formats and feedback.
std::string Connection(int id, const char *type, const char *format, int payload) {
    std::string c = "<con id=\"" + std::to_string(id) + "\" type=\"" + type + "\" profile=\"AVPF\">";
    for (const char *component : {"RTP", "RTCP"})
        c += std::string("<comp type=\"") + component +
             "\"><addr transport=\"UDP\" priority=\"2130706431\" type=\"host\">"
             "<val>192.168.10.20:50" + std::to_string(id) + "0</val></addr><addr transport=\"UDP\" "
             "priority=\"1694498815\" type=\"srflx\"><val>203.0.113.7:61" + std::to_string(id) + "0</val></addr>"
             "</comp>";
    c += "<un>a1b2</un><pw>0123456789abcdef</pw><rcv id=\"" + std::to_string(payload) + "\" name=\"" +
         format + "\"><cr>90000</cr><fbmsg><nm>nack</nm></fbmsg></rcv>"
         "</con>";
    return c;
}

const std::string &Text() {
    static const std::string text =
        "<commands version=\"1\"><from>scip:client@example.org:5061;transport=tls</from><command><dialogId><local>"
        "1234567</local></dialogId><sInit><dt>Conference Room 4 &amp; Guests</dt><conf>sip:room4@example.org</conf>"
        "<caps>" +
        Connection(1, "audio", "opus", 111) + Connection(2, "video", "H264-SVC", 96) +
        "<bw>2048</bw></caps><id><n>client</n><v>1.0.3</v></id><exp>300</exp><ff>false</ff>"
        "<to>sip:router@example.org</to><epId>ep-7f3a</epId></sInit></command></commands>";
    return text;
}

void BM_ScipParse(benchmark::State &state) {
    for (auto _ : state) {
        ZetScipCommands *d = ZetScipCommandsParse(Text().data(), Text().size(), Heap());
        if (d == nullptr)
            state.SkipWithError("parse failed");
        ZetScipCommandsFree(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * Text().size()));
}

void BM_ScipWrite(benchmark::State &state) {
    ZetScipCommands *d = ZetScipCommandsParse(Text().data(), Text().size(), Heap());
    ZetString out;
    ZetStringConstructDefault(&out, Heap());
    for (auto _ : state) {
        ZetStringClear(&out);
        if (d == nullptr || !ZetScipCommandsWrite(d, ZET_FALSE, ZET_TRUE, &out))
            state.SkipWithError("write failed");
    }
    if (ZetStringLength(&out) != Text().size())
        state.SkipWithError("written text differs in size");
    ZetStringDestruct(&out);
    ZetScipCommandsFree(d);
    state.SetBytesProcessed(int64_t(state.iterations() * Text().size()));
}

void BM_Libxml2Read(benchmark::State &state) {
    ZetBenchLibxml2Read(state, Text());
    state.SetBytesProcessed(int64_t(state.iterations() * Text().size()));
}

void BM_Libxml2Dump(benchmark::State &state) {
    ZetBenchLibxml2Dump(state, Text());
    state.SetBytesProcessed(int64_t(state.iterations() * Text().size()));
}

} // namespace

BENCHMARK(BM_ScipParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libxml2Read)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScipWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libxml2Dump)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    xmlInitParser();
    if (!ZetScipInitialize())
        return 1;
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("document: %zu bytes\n", Text().size());
    reporter.PrintRatios({{"parse", "BM_Libxml2Read", "BM_ScipParse"}, {"write", "BM_Libxml2Dump", "BM_ScipWrite"}});
    benchmark::Shutdown();
    ZetScipUninitialize();
    return 0;
}
