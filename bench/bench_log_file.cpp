// The file log consumer (format, write, flush per record) beside the loop a
// user would otherwise write: fprintf of the same line and fflush.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "app/AppLogSettings.h"

namespace {

// Writes one fixed record over and over, through the file listener or through stdio, into a
// temporary directory that Folder creates and removes. The path ends in a slash because file names
// are appended directly. mkdtemp fills in the pattern in place, hence the writable array. Both
// benchmarks close their file before Folder's destructor deletes the directory at function exit.
struct Folder {
    std::string path;
    Folder() {
        char pattern[] = "/tmp/bench_log_XXXXXX";
        path = std::string(mkdtemp(pattern)) + "/";
    }
    ~Folder() { std::system(("rm -rf " + path).c_str()); }
};

// The cast precedes the multiplication so that the product, 1.7e18, is computed as ZetTime; two
// plain int operands would overflow.
ZetLogRecord Record(ZetLogCategory category) {
    return ZetLogRecord{ZET_LOG_LEVEL_INFO, category, "AppLogic.cpp", 1234, "AppLogicRun",
                        "Call state changed to APP_STATE_JOINED with 12 participants", "AppLogicThread",
                        ZetTime(1700000000) * 1000000000};
}

void FileConsumer(benchmark::State &state) {
    ZetLogInitialize();
    const ZetLogCategory category = ZetLogRegisterCategory("App", "application");
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    Folder folder;
    AppFileLogListener listener;
    AppFileLogListenerConstruct(&listener, folder.path.c_str(), "Bench_", -1, &heap);
    const ZetLogRecord record = Record(category);
    // Calling the callback directly keeps the logging macro and the dispatch to consumers out of
    // the measured time.
    for (auto _ : state)
        listener.consumer.callback(&listener.consumer, &record);
    // The listener goes before the heap it was constructed with.
    AppFileLogListenerDestruct(&listener);
    ZetMemoryAllocatorDestruct(&heap);
    ZetLogUninitialize();
    state.SetItemsProcessed(state.iterations());
}

void FprintfFflush(benchmark::State &state) {
    ZetLogInitialize();
    const ZetLogCategory category = ZetLogRegisterCategory("App", "application");
    Folder folder;
    FILE *file = fopen((folder.path + "plain.log").c_str(), "w");
    const ZetLogRecord record = Record(category);
    for (auto _ : state) {
        // Time, level and category are ready-made strings here, so this loop converts no
        // timestamp.
        fprintf(file, "%s %-5s %-13s %-56s [ %s, %s, %s:%d ]\n", "11-14 22:13:20.000", "INFO", "App", record.message,
                record.threadName, record.function, record.file, record.line);
        // Without the flush, stdio would gather many lines in its buffer and few passes would
        // reach the file.
        fflush(file);
    }
    fclose(file);
    ZetLogUninitialize();
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(FileConsumer);
BENCHMARK(FprintfFflush);
BENCHMARK_MAIN();
