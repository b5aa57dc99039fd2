// EMCP documents the manager link carries most: the JoinConf command the manager
// sends and the Join notification the endpoint sends. Reading one into a
// classified message and writing one (the command's parsed record written back,
// the notification through its builder), beside libxml2 reading the same text
// into a tree and dumping that tree; the program prints "libxml2 / ours" per row.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdlib>
#include <string>

#include "ZetBenchLibxml2.h"
#include "ZetBenchRatio.h"
#include "conference-server/ZetCsEmcp.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

ZetAllocator *Heap() {
    static ZetAllocator allocator;
    // A second static, so that the construct call runs only once, on the first use of Heap();
    // later calls return the stored pointer.
    static ZetAllocator *made = ZetAllocatorConstruct(&allocator, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    return made;
}

// Has to be in exactly the form the encoder writes, without line breaks or indentation, because
// BM_EmcpBuild compares the length of its output with this text. The &amp; in the display name
// makes the reader unescape a character and the writer escape it again.
const std::string &JoinConf() {
    static const std::string text =
        "<ZetCsEmcpParser:EmcpMessage xmlns:ZetCsEmcpParser=\"http://norvu.example/ZetCsEmcpParser.xsd\">"
        "<Version>1.6.2</Version><SenderId>manager-01.example.org</SenderId><MessageId>1874</MessageId><Command>"
        "<JoinConf><ConferenceId>room-4711@example.org</ConferenceId><DisplayName>Conference Room 4 &amp; Guests"
        "</DisplayName><Resume>false</Resume><RouterId>router-03.example.org</RouterId><RouterAddress>"
        "scip:router-03.example.org:5061;transport=tls</RouterAddress><AppInfo>PFJvb3Q+PEluZGljYXRpb24+PFNvdXJjZVVy"
        "aT5zaXA6YUBleGFtcGxlLm9yZzwvU291cmNlVXJpPjwvSW5kaWNhdGlvbj48L1Jvb3Q+</AppInfo></JoinConf></Command>"
        "</ZetCsEmcpParser:EmcpMessage>";
    return text;
}

// Holds the notification's strings for the whole run, so BM_EmcpBuild times the builder and not
// the construction of its inputs.
struct JoinArguments {
    ZetString sender, version, local, session, name, tag, external;
    JoinArguments() {
        ZetStringConstructCStr(&sender, "ep-7f3a0c21-9b1e-4d5e-a6f0-1c2d3e4f5a6b", Heap());
        ZetStringConstructCStr(&version, "1.6.2", Heap());
        ZetStringConstructCStr(&local, "192.168.10.20:50210", Heap());
        ZetStringConstructCStr(&session, "c1d2e3f4a5b6", Heap());
        ZetStringConstructCStr(&name, "Conference Room 4", Heap());
        ZetStringConstructCStr(&tag, "building-2/floor-3", Heap());
        ZetStringConstructCStr(&external, "203.0.113.7:61210", Heap());
    }
    ~JoinArguments() {
        // Lists each member by hand: a string added to the struct has to be added here as well as
        // in the constructor, or it is never destructed.
        for (ZetString *s : {&sender, &version, &local, &session, &name, &tag, &external})
            ZetStringDestruct(s);
    }
    // Constructs out itself, so the caller passes raw storage and destructs it after a non-null
    // result. The fixed 1875 and 30 make every build the same length, which the check in
    // BM_EmcpBuild relies on.
    ZetString *Build(ZetString *out) {
        return ZetCsEmcpJoinNotificationConstruct(out, 1875, &sender, &version, &local, &session, &name, &tag,
                                                  &external, 30);
    }
};

JoinArguments &Join() {
    static JoinArguments arguments;
    return arguments;
}

// The notification has no literal: it is built once through the same builder that is measured,
// then kept as the input for reading and as the expected length for building.
const std::string &JoinText() {
    static const std::string text = [] {
        ZetString out;
        std::string t = Join().Build(&out) != nullptr ? ZetStringCStr(&out) : "";
        // An empty t stands for a build that returned null, where there is no string to destruct.
        // Otherwise the text has been copied into t by now and out can go.
        if (!t.empty())
            ZetStringDestruct(&out);
        return t;
    }();
    return text;
}

const std::string &Text(int which) { return which == 0 ? JoinConf() : JoinText(); }

void BM_EmcpParse(benchmark::State &state) {
    // Fetched before the loop, so building the Join text on first use is not timed. The reference
    // points to a static and stays valid.
    const std::string &text = Text(int(state.range(0)));
    for (auto _ : state) {
        ZetCsEmcpMessage message;
        if (ZetCsEmcpMessageConstruct(&message, text.data(), text.size()) == nullptr)
            state.SkipWithError("parse failed");
        ZetCsEmcpMessageDestruct(&message);
    }
    // Rates are in bytes of XML, so the two documents and both libraries can be compared in spite
    // of their different lengths.
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_EmcpBuild(benchmark::State &state) {
    const std::string &text = Text(int(state.range(0)));
    // Parsed once outside the loop, so the JoinConf case times only writing the record back.
    ZetCsEmcpParserMessage *parsed = ZetCsEmcpParserMessageCreateFromXml(text.data(), text.size(), Heap());
    for (auto _ : state) {
        ZetString out;
        // Points to out as long as the build has worked and becomes null on failure, which gives
        // the two ways of building one common check below.
        ZetString *built = &out;
        if (state.range(0) == 1) {
            built = Join().Build(&out);
        } else {
            // The encoder writes into an existing string, so out is constructed first; Build in
            // the other branch does that itself.
            ZetStringConstructDefault(&out, Heap());
            if (!ZetCsEmcpParserMessageEncodeRoot(parsed, ZET_TRUE, ZET_FALSE, &out))
                built = nullptr;
        }
        // Compares only the length, which costs next to nothing inside the timed loop yet catches
        // a document that was cut short or lost an element.
        if (built == nullptr || ZetStringLength(built) != text.size())
            state.SkipWithError("build failed");
        else
            ZetStringDestruct(built);
    }
    ZetCsEmcpParserMessageDestroy(parsed);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_Libxml2Read(benchmark::State &state) {
    const std::string &text = Text(int(state.range(0)));
    ZetBenchLibxml2Read(state, text);
    // Set after the helper has returned, because the iteration count is final only once its loop
    // has ended.
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_Libxml2Dump(benchmark::State &state) {
    const std::string &text = Text(int(state.range(0)));
    ZetBenchLibxml2Dump(state, text);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

} // namespace

// Argument 0: the JoinConf command; 1: the Join notification.
BENCHMARK(BM_EmcpParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libxml2Read)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmcpBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libxml2Dump)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    // Sets up libxml2's global state before any benchmark, so the first read is not charged for
    // it.
    xmlInitParser();
    // Comes before the benchmarks because they parse and build documents; if it fails, the program
    // ends with 1 and measures nothing.
    if (!ZetCsEmcpInitialize())
        return 1;
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The Join text is produced at run time, so its size is printed here to put the measured times
    // in proportion.
    printf("documents: JoinConf %zu bytes, Join %zu bytes\n", JoinConf().size(), JoinText().size());
    // libxml2's benchmark comes first in each row, and the number after the slash is the document
    // argument. The names must match the registered ones.
    reporter.PrintRatios({{"parse JoinConf", "BM_Libxml2Read/0", "BM_EmcpParse/0"},
                          {"parse Join", "BM_Libxml2Read/1", "BM_EmcpParse/1"},
                          {"build JoinConf", "BM_Libxml2Dump/0", "BM_EmcpBuild/0"},
                          {"build Join", "BM_Libxml2Dump/1", "BM_EmcpBuild/1"}});
    benchmark::Shutdown();
    // Last, after everything that reads or builds a document.
    ZetCsEmcpUninitialize();
    return 0;
}
