// 1000 settings setter calls (each rewrites its key's file atomically under a
// folder lock) beside the loop a program would otherwise write: the same
// bytes written to a temporary file, synced, renamed over the file and the
// folder synced. The ratio says what the store adds to the disk's own cost.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "ZetBenchRatio.h"
#include "app/AppConfiguration.h"

namespace {

// Compares a thousand setter calls with a thousand hand-made atomic file replacements in the same
// temporary folder. TheStore builds the shared Store on first use, and its destructor removes the
// folder when the program exits. The benchmarks run in the order they are registered, which
// matters: WriteSyncRename takes the values file as its payload, after Setters has run.
constexpr int kCalls = 1000;

struct Store {
    std::string base;
    std::string keyFolder;
    AppConfiguration configuration{};
    bool up = false;

    Store() {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/norvu_bench_settings_XXXXXX";
        if (!ZetOsInitialize() || mkdtemp(pattern) == nullptr)
            return;
        base = pattern;
        AppConfigurationSetRootFolder(base.c_str());
        keyFolder = base + "/registry/HKEY_CURRENT_USER/SOFTWARE/Norvu/Norvu Desktop/2.0";
        up = AppConfigurationConstruct(&configuration, base.c_str(), ZetAllocatorGetDefault()) != nullptr;
    }
    ~Store() {
        if (up)
            AppConfigurationDestruct(&configuration);
        // FTW_DEPTH visits a folder's contents before the folder, which remove() needs to find
        // empty; FTW_PHYS keeps the walk from following symbolic links.
        nftw(
            base.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
        ZetOsUninitialize();
    }
};

Store &TheStore() {
    static Store store;
    return store;
}

void Setters(benchmark::State &state) {
    Store &store = TheStore();
    if (!store.up) {
        state.SkipWithError("no settings store");
        return;
    }
    // The port grows with each call, from 50000 to 50999 in one iteration, so no call stores the
    // value already there.
    uint32_t port = 50000;
    for (auto _ : state)
        for (int i = 0; i < kCalls; ++i)
            benchmark::DoNotOptimize(AppConfigurationSetMediaLowPort(&store.configuration, port++));
}

void WriteSyncRename(benchmark::State &state) {
    Store &store = TheStore();
    std::stringstream text;
    text << std::ifstream(store.keyFolder + "/values", std::ios::binary).rdbuf();
    const std::string bytes = text.str();
    const std::string target = store.base + "/plain", temporary = store.base + "/plain.tmp";
    const int folder = open(store.base.c_str(), O_RDONLY | O_DIRECTORY);
    for (auto _ : state)
        for (int i = 0; i < kCalls; ++i) {
            const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
            // Synced before the rename, or a crash could leave the final name on a file whose
            // bytes never reached the disk.
            fsync(fd);
            close(fd);
            rename(temporary.c_str(), target.c_str());
            // The rename is a change to the folder, so the folder's own sync makes it durable.
            fsync(folder);
        }
    close(folder);
}

BENCHMARK(Setters)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteSyncRename)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Iterations(1) adds "/iterations:1" to the registered names, so the names looked up here
    // carry it too.
    reporter.PrintRatios({{"1000 setter calls", "WriteSyncRename/iterations:1", "Setters/iterations:1"}});
    benchmark::Shutdown();
    return 0;
}
