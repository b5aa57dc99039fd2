// The media session's per-packet lookups: FindSender and FindReceiver (the
// map lock, then a reference taken and dropped under the object's lock) on
// 1, 2 and 4 threads over 64 sources with secondary ids, beside the same work
// on std::unordered_map under a std::mutex with a per-object std::mutex.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZetBenchRatio.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetUdpTransport.h"

namespace {

// Each source takes two neighbouring ids, so the 64 sources fill 1000 to 1127 without a gap. IdAt
// relies on that, and both the session and StdMap are filled by the same formula.
constexpr uint32_t kSources = 64; // ids 1000 + 2i, secondary ids 1001 + 2i
constexpr int kThreads[] = {1, 2, 4};

void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

// Wraps after 128 ids: i = 0 gives 1000, 127 gives 1127 and 128 gives 1000 again. An even i asks
// by a source's first id and an odd one by its secondary id, so the lookups alternate between the
// two and hit a registered id.
uint32_t IdAt(uint64_t i) { return 1000 + (uint32_t)(i % (2 * kSources)); }

// One session with a video connection, every source registered both ways.
struct Session {
    ZetAllocator allocator{};
    ZetTimerManager timers{};
    ZetSocketEngine engine{};
    ZetUdpTransport udp{};
    ZetClientMediaSession session{};
    bool ok = false;

    Session() {
        ZetAllocatorConstruct(&allocator, HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        // The chain stops at the first failure and leaves ok false. Its order matters: the
        // transport takes the engine, the session takes the timers, and the allocator built above
        // serves them all.
        if (!ZetClientInitialize() || ZetTimerManagerConstruct(&timers, 16, 1, &allocator) == nullptr ||
            ZetSocketEngineConstruct(&engine, &allocator) == nullptr ||
            ZetUdpTransportConstruct(&udp, &engine, &allocator) == nullptr ||
            ZetClientMediaSessionConstruct(&session, "bench@example.org", "Bench", ZET_FALSE, nullptr, &timers,
                                           nullptr, &allocator, nullptr) == nullptr)
            return;
        ZetConnection description;
        ZetConnectionConstruct(&description, 1, ZET_MEDIA_TYPE_VIDEO, ZET_CONNECTION_PROFILE_AVPF, &allocator);
        // One RTP and one RTCP component, each with a loopback address. Port 0 leaves the choice
        // of port to the system, and 11 is the length of the address text.
        for (uint32_t type : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
            ZetComponent component;
            ZetComponentConstruct(&component, type, nullptr, &allocator);
            ZetTransportAddress a;
            ZetTransportAddressConstructFromString(&a, ZetUdpTransportGetTransport(&udp), "127.0.0.1:0", 11);
            ZetComponentAddAddress(&component, &a);
            ZetTransportAddressDestruct(&a);
            ZetConnectionAddComponent(&description, &component);
            ZetComponentDestruct(&component);
        }
        ok = ZetClientMediaSessionAddMediaConnection(&session, &description) != nullptr;
        ZetConnectionDestruct(&description);
        // With ok in the condition, nothing is registered without a connection, and the first
        // failed registration ends the loop with ok false.
        for (uint32_t i = 0; ok && i < kSources; ++i) {
            ZetSource source;
            ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, 1000 + 2 * i, &allocator);
            // For i = 3 the source answers to 1006 and, through this field and its flag, to 1007.
            source.secondaryId = 1001 + 2 * i;
            source.secondaryIdPresent = ZET_TRUE;
            uint32_t status;
            ok = ZetClientMediaSessionRegisterLocalSource(&session, &source, nullptr, &status) != nullptr &&
                 ZetClientMediaSessionRegisterRemoteSource(&session, &source, nullptr) != nullptr;
            ZetSourceDestruct(&source);
        }
    }
};

// The static is built on the first call. Benchmark threads may arrive together; the language lets
// one of them construct it while the others wait, and later benchmarks reuse the same session.
Session &Shared() {
    static Session session;
    return session;
}

// The same work on the standard containers.
struct Counted {
    std::mutex lock;
    // Starts at 1, so a find and its release move it from 1 to 2 and back, never to zero.
    int refs = 1;
};

struct StdMap {
    std::mutex lock;
    std::unordered_map<uint32_t, Counted *> map;
    // Sized once and never grown: a std::mutex cannot be moved, and the map keeps pointers into
    // this vector.
    std::vector<Counted> objects{kSources};
    StdMap() {
        for (uint32_t i = 0; i < kSources; ++i) {
            map[1000 + 2 * i] = &objects[i];
            map[1001 + 2 * i] = &objects[i];
        }
    }
    // Takes the object's lock while the map lock is still held, so the reference is counted before
    // another thread can get at the map. An unknown id gives nullptr.
    Counted *find(uint32_t id) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = map.find(id);
        if (it == map.end())
            return nullptr;
        std::lock_guard<std::mutex> object(it->second->lock);
        ++it->second->refs;
        return it->second;
    }
    // Needs only the object's lock, as the map is not touched. The pointer must come from a
    // successful find.
    static void release(Counted *c) {
        std::lock_guard<std::mutex> object(c->lock);
        --c->refs;
    }
};

StdMap &SharedStd() {
    static StdMap map;
    return map;
}

void FindSender(benchmark::State &state) {
    Session &s = Shared();
    if (!s.ok) {
        state.SkipWithError("session not built");
        return;
    }
    // Threads 0 to 3 start at ids 1000, 1017, 1034 and 1051, which belong to different sources, so
    // they do not begin by queueing on one object's lock.
    uint64_t i = (uint64_t)state.thread_index() * 17;
    for (auto _ : state) {
        ZetClientSender *sender = ZetClientMediaSessionFindSender(&s.session, IdAt(i++));
        benchmark::DoNotOptimize(sender);
        // Dropped in the same iteration; otherwise the count would climb for as long as the
        // benchmark runs.
        ZetClientSenderRemoveReference(sender);
    }
}

// The ids of FindSender work here too, because Session registers each source as local and as
// remote.
void FindReceiver(benchmark::State &state) {
    Session &s = Shared();
    if (!s.ok) {
        state.SkipWithError("session not built");
        return;
    }
    uint64_t i = (uint64_t)state.thread_index() * 17;
    for (auto _ : state) {
        ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(&s.session, IdAt(i++));
        benchmark::DoNotOptimize(receiver);
        ZetClientReceiverRemoveReference(receiver);
    }
}

void StdFind(benchmark::State &state) {
    StdMap &m = SharedStd();
    uint64_t i = (uint64_t)state.thread_index() * 17;
    for (auto _ : state) {
        Counted *c = m.find(IdAt(i++));
        benchmark::DoNotOptimize(c);
        StdMap::release(c);
    }
}

// Wall-clock time is used because several threads share the work and may wait for each other's
// locks.
void Register(const char *name, void (*function)(benchmark::State &)) {
    for (int threads : kThreads)
        benchmark::RegisterBenchmark(name, function)->Threads(threads)->UseRealTime();
}

// Must match the name the library reports, suffixes included: "FindSender" with 4 threads becomes
// "FindSender/real_time/threads:4". PrintRatios is given these names to pick out the results.
std::string NameOf(const char *name, int threads) {
    return std::string(name) + "/real_time/threads:" + std::to_string(threads);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Register("FindSender", FindSender);
    Register("FindReceiver", FindReceiver);
    Register("StdUnorderedMapUnderMutex", StdFind);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Six rows, two for each thread count, with the standard map's name before ours and both taken
    // at the same number of threads.
    std::vector<std::vector<std::string>> rows;
    for (int threads : kThreads)
        for (const char *ours : {"FindSender", "FindReceiver"})
            rows.push_back({std::string(ours) + ", " + std::to_string(threads) + " threads",
                            NameOf("StdUnorderedMapUnderMutex", threads), NameOf(ours, threads)});
    reporter.PrintRatios(rows);
    benchmark::Shutdown();
    return 0;
}
