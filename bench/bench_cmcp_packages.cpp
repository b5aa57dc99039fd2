// Participant package with N participants (N = 10, 100, 500): building, writing
// (compact, as the focus sends it) and parsing, with the time per participant, which
// stays flat when the cost is linear; libxml2 reading the same text into its tree
// stands beside, and the run ends with "libxml2 / ours" for the parse. Both read
// through their call for one document in memory (ours keeps a binder per thread
// behind it; libxml2 gains only a few per cent from a kept parser context).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <malloc.h>

#include <cstdlib>
#include <string>

#include "Cmcp/ZetCmcpPackages.h"
#include "ZetBenchLibxml2.h"
#include "ZetBenchRatio.h"

namespace {

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

struct Heap {
    ZetAllocator allocator;
    Heap() {
        // Keep freed memory as a long-running engine does; otherwise a 500-participant
        // document pays for returning and faulting in its heap on every iteration.
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        ZetAllocatorConstruct(&allocator, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        ZetXmlInitialize();
    }
};

Heap &TheHeap() {
    static Heap heap;
    return heap;
}

// A full roster as the focus builds it: every participant with one enabled camera.
void Build(ZetPartPkgParticipantPackage *package, int n, ZetAllocator *a) {
    ZetPartPkgParticipantPackageConstruct(package, ZetPartPkgParticipantPackageStatus_full, a);
    ZetPartPkgParticipantPackageSetVersion(package, int32_t(ZetPartPkgGetVersion()));
    ZetVector_ZetPartPkgParticipantReserve(&package->participant, ZetSizeT(n));
    for (int i = 0; i < n; ++i) {
        const std::string uri = "sip:user" + std::to_string(i) + "@example.org";
        ZetPartPkgParticipant p;
        ZetPartPkgParticipantConstructCStr(&p, uri.c_str(), "Display Name", "conf", "0",
                                           ZetPartPkgParticipantEvent_join, a);
        ZetPartPkgSource s;
        ZetPartPkgSourceConstructCStr(&s, uint32_t(i), "video", a);
        ZetPartPkgSourceSetNameCStr(&s, "camera");
        ZetPartPkgSourceSetEnabled(&s, ZET_TRUE);
        ZetVector_ZetPartPkgSource sources;
        ZetVector_ZetPartPkgSourceConstructDefault(&sources, a);
        ZetVector_ZetPartPkgSourcePushBack(&sources, &s);
        ZetPartPkgParticipantSetSource(&p, &sources);
        ZetVector_ZetPartPkgSourceDestruct(&sources);
        ZetPartPkgSourceDestruct(&s);
        ZetVector_ZetPartPkgParticipantPushBack(&package->participant, &p);
        ZetPartPkgParticipantDestruct(&p);
    }
}

// Items are participants; the inverted rate is the time per participant.
void PerParticipant(benchmark::State &state) {
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["per_participant"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::string Written(int n) {
    ZetAllocator *a = &TheHeap().allocator;
    ZetPartPkgParticipantPackage package;
    Build(&package, n, a);
    ZetString out;
    ZetStringConstructDefault(&out, a);
    ZetPartPkgWrite(&package, ZET_FALSE, ZET_TRUE, &out);
    std::string text(ZetStringCStr(&out), ZetStringLength(&out));
    ZetStringDestruct(&out);
    ZetPartPkgParticipantPackageDestruct(&package);
    return text;
}

void BM_PartPkgBuild(benchmark::State &state) {
    ZetAllocator *a = &TheHeap().allocator;
    for (auto _ : state) {
        ZetPartPkgParticipantPackage package;
        Build(&package, int(state.range(0)), a);
        benchmark::DoNotOptimize(package.participant.begin);
        ZetPartPkgParticipantPackageDestruct(&package);
    }
    PerParticipant(state);
}

void BM_PartPkgWrite(benchmark::State &state) {
    ZetAllocator *a = &TheHeap().allocator;
    ZetPartPkgParticipantPackage package;
    Build(&package, int(state.range(0)), a);
    ZetString out;
    ZetStringConstructDefault(&out, a);
    for (auto _ : state) {
        ZetStringClear(&out);
        if (!ZetPartPkgWrite(&package, ZET_FALSE, ZET_TRUE, &out))
            state.SkipWithError("write failed");
    }
    ZetStringDestruct(&out);
    ZetPartPkgParticipantPackageDestruct(&package);
    PerParticipant(state);
}

void BM_PartPkgParse(benchmark::State &state) {
    ZetAllocator *a = &TheHeap().allocator;
    const std::string text = Written(int(state.range(0)));
    for (auto _ : state) {
        ZetPartPkgParticipantPackage *p = ZetPartPkgParse(text.data(), text.size(), a);
        if (p == nullptr)
            state.SkipWithError("parse failed");
        ZetPartPkgFree(p);
    }
    PerParticipant(state);
}

void BM_Libxml2ReadSameText(benchmark::State &state) {
    ZetBenchLibxml2Read(state, Written(int(state.range(0))));
    PerParticipant(state);
}

} // namespace

BENCHMARK(BM_PartPkgBuild)->Arg(10)->Arg(100)->Arg(500);
BENCHMARK(BM_PartPkgWrite)->Arg(10)->Arg(100)->Arg(500);
BENCHMARK(BM_PartPkgParse)->Arg(10)->Arg(100)->Arg(500);
BENCHMARK(BM_Libxml2ReadSameText)->Arg(10)->Arg(100)->Arg(500);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios({{"parse 10", "BM_Libxml2ReadSameText/10", "BM_PartPkgParse/10"},
                          {"parse 100", "BM_Libxml2ReadSameText/100", "BM_PartPkgParse/100"},
                          {"parse 500", "BM_Libxml2ReadSameText/500", "BM_PartPkgParse/500"}});
    benchmark::Shutdown();
    return 0;
}
