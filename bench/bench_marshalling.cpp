// Conversions per second of the two largest records the page receives: the
// window list of out-event 270002 (40 windows, every text full) into the
// page's members, and the window-shares answer (40 shared applications) into
// the request's object. Log lines are dropped, as with console output off.
#include <benchmark/benchmark.h>

#include <cstring>

#include "app/NorvuClient.h"
#include "plugin/NorvuWebMarshalling.h"
#include "support/NorvuPlainPageObject.h"

extern "C" void NorvuClientLog(int32_t, const char *, int32_t, const char *, const char *) {}
extern "C" void NorvuClientLogFormatted(int32_t, const char *, int32_t, const char *, const char *, ...) {}

namespace {

void OutEventWindowList(benchmark::State &state) {
    const NorvuWebMarshalling maps;
    auto record = std::make_unique<NorvuClientOutEventGetWindowsExt>();
    std::memset(record.get(), 'w', sizeof *record);
    record->numOfRecordsInThisMessage = 40;
    for (auto &name : record->windowName)
        name[sizeof name - 1] = 0;
    const OutEvent_ *row = maps.findOutEvent(NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT);
    for (auto _ : state) {
        FB::VariantMap members;
        maps.processOutEvent(*row, OutEventDescriptor(record.get(), sizeof *record), members);
        benchmark::DoNotOptimize(members);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof *record));
}
BENCHMARK(OutEventWindowList);

void WindowSharesAnswer(benchmark::State &state) {
    const NorvuWebMarshalling maps;
    RequestResponseDescriptor descriptor;
    descriptor.paramSize = sizeof(NorvuClientRequestWindowShares);
    descriptor.param = std::make_unique<uint8_t[]>(descriptor.paramSize);
    NorvuClientRequestWindowShares answer = {};
    answer.numApp = 39;
    std::memset(answer.remoteAppUri, 'u', sizeof answer.remoteAppUri);
    std::memset(answer.remoteAppName, 'n', sizeof answer.remoteAppName);
    std::memcpy(descriptor.param.get(), &answer, sizeof answer);
    const Response_ *row = maps.findResponse(500500);
    auto sink = std::make_shared<NorvuPlainPageObject>();
    for (auto _ : state) {
        maps.processResponse(*row, descriptor, sink);
        benchmark::DoNotOptimize(sink->members);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(descriptor.paramSize));
}
BENCHMARK(WindowSharesAnswer);

} // namespace

BENCHMARK_MAIN();
