// The application renderer: one full update (layout list, tiles, window moves
// and assignment) with 18 selected sources on the in-memory window system,
// and one received frame handed to its source's window, beside a plain
// mutex-guarded queue push that a renderer without bindings would do.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "appframework/ZetAppRenderer.h"
#include "appframework/ZetUi.h"
#include "client/ZetRemoteParticipant.h"
#include "video/ZetVideoFrame.h"

namespace {

// Brings up a renderer with a number of made-up parties and times two of its calls on them. The
// constructor builds the renderer, lets Add create one participant and one camera per party, and
// ends with a full update, so that the measurements start from a settled state. The update
// benchmark then repeats that call on unchanged input, while the hand-off benchmark finds its
// window through the source's binding. Renderer and parties are tied together by the records hung
// on appData, so those records are released before the renderer goes, and the handles after it.
struct BenchRenderer {
    explicit BenchRenderer(uint32_t sources) {
        ZetWindowSelectDisplay("");
        ZetUiInitialize();
        allocator = ZetAllocatorGetDefault();
        ZetAppRenderer2dLayoutOptions options;
        ZetAppRenderer2dLayoutOptionsConstruct(&options, 16, 9, 30, 0, ZET_FALSE, ZET_TRUE, ZET_FALSE);
        ok = ZetAppRendererConstruct(&r, 1920, 1080, &options, 16, -1, nullptr, nullptr, nullptr, nullptr,
                                     allocator) != nullptr;
        // A failed construction leaves ok false, and then no party is added: Add takes the
        // renderer's lock and appends to its list, which needs a constructed renderer.
        for (uint32_t i = 0; ok && i < sources; ++i)
            Add("p" + std::to_string(i), i);
        ZetAppRendererUpdate(&r, ZET_APP_RENDERER_UPDATE_ALL);
    }
    ~BenchRenderer() {
        for (Party &p : parties) {
            // The records go while the renderer still stands, since releasing the participant data
            // takes it as an argument. Each pointer is cleared at once, so that nothing later in
            // the teardown can reach a released record.
            ZetAppRendererSourceBindingRelease(static_cast<ZetAppRendererSourceBinding *>(p.source.impl->appData));
            p.source.impl->appData = nullptr;
            ZetAppParticipantDataRelease(&r, static_cast<ZetAppParticipantData *>(p.participant.impl->appData));
            p.participant.impl->appData = nullptr;
        }
        if (ok)
            ZetAppRendererDestruct(&r);
        for (Party &p : parties) {
            ZetElementTraits<ZetRemoteSource>::destroy(&p.source);
            ZetVector_ZetRemoteSource taken;
            ZetVector_ZetRemoteSourceConstructDefault(&taken, allocator);
            ZetRemoteParticipantTakeSources(p.participant.impl, &taken);
            ZetVector_ZetRemoteSourceDestruct(&taken);
            ZetElementTraits<ZetRemoteParticipant>::destroy(&p.participant);
        }
        ZetUiUninitialize();
    }

    // A selected participant at position with one camera in the dynamic list.
    void Add(const std::string &name, uint32_t position) {
        ZetUri uri;
        ZetUriConstructCStr(&uri, ("scip:" + name + "@example.org").c_str(), allocator);
        ZetVector_ZetSource descriptions;
        ZetVector_ZetSourceConstructDefault(&descriptions, allocator);
        ZetSource s;
        ZetSourceConstruct(&s, ZET_MEDIA_TYPE_VIDEO, 1, allocator);
        ZetVector_ZetSourcePushBack(&descriptions, &s);
        ZetSourceDestruct(&s);
        // A deque leaves its elements where they are when one is appended, so pointers to earlier
        // parties stay valid; a vector could move them all.
        Party &p = parties.emplace_back();
        ZetRemoteParticipantConstruct(&p.participant, name.c_str(), &uri, &descriptions, nullptr, nullptr, allocator);
        ZetVector_ZetSourceDestruct(&descriptions);
        ZetUriDestruct(&uri);
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, allocator);
        ZetRemoteParticipantGetSources(p.participant.impl, &sources);
        ZetRemoteSourceHandleAssign(&p.source, sources.begin);
        ZetVector_ZetRemoteSourceDestruct(&sources);
        ZetAppParticipantData *data = ZetAppParticipantDataNew(allocator);
        // The position is the loop index of the constructor, so 18 sources take the positions 0 to
        // 17 with no two alike.
        data->selectionPosition = position;
        p.participant.impl->appData = data;
        p.source.impl->appData = ZetAppRendererSourceBindingNew(ZET_APP_RENDERER_VIDEO_DYNAMIC, allocator);
        // The source list belongs under sourceLock. The guard is taken last, so it covers the
        // append and none of the building above.
        ZetMutexGuard guard(&r.sourceLock);
        ZetVector_ZetRemoteSourcePushBack(&r.dynamicSources, &p.source);
    }

    struct Party {
        ZetRemoteParticipant participant{};
        ZetRemoteSource source{};
    };
    ZetAllocator *allocator = nullptr;
    ZetAppRenderer r{};
    bool ok = false;
    std::deque<Party> parties; // held by address
};

void BM_RendererFullUpdate(benchmark::State &state) {
    // Built and torn down outside the timed loop. The library may call this function several times
    // while it settles the iteration count, and each call then gets a fresh renderer.
    BenchRenderer bench(uint32_t(state.range(0)));
    if (!bench.ok) {
        state.SkipWithError("no renderer");
        return;
    }
    for (auto _ : state)
        ZetAppRendererUpdate(&bench.r, ZET_APP_RENDERER_UPDATE_ALL);
}
BENCHMARK(BM_RendererFullUpdate)->Arg(18)->Unit(benchmark::kMicrosecond);

// A 320 x 180 frame; the window's render delay keeps the render thread out of
// the measurement, and each round empties the queue.
void BM_RendererFrameHandOff(benchmark::State &state) {
    BenchRenderer bench(1);
    if (!bench.ok) {
        state.SkipWithError("no renderer");
        return;
    }
    ZetYuv420Image image;
    ZetYuv420ImageConstruct(&image, 320, 180, nullptr, bench.allocator);
    ZetVideoFrame frame;
    ZetVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, bench.allocator);
    const auto *binding = static_cast<ZetAppRendererSourceBinding *>(bench.parties[0].source.impl->appData);
    // The index goes straight into the array, so this line depends on the update in the
    // constructor having given the source a window.
    ZetWindow *window = &bench.r.videoWindows[binding->dynamicWindowIndex];
    ZetWindowSetRenderDelay(window, 60000);
    for (auto _ : state) {
        ZetAppRendererHandOffFrame(&bench.r, &bench.parties[0].source, &frame.head);
        // Dropping the delay to zero and raising it again is housekeeping, so the clock is stopped
        // for it. Without it each round would push onto a longer queue than the one before.
        state.PauseTiming();
        ZetWindowSetRenderDelay(window, 0);
        ZetWindowSetRenderDelay(window, 60000);
        state.ResumeTiming();
    }
    ZetVideoFrameDestruct(&frame);
    ZetYuv420ImageDestruct(&image);
}
BENCHMARK(BM_RendererFrameHandOff)->Unit(benchmark::kMicrosecond);

void BM_PlainQueuePush(benchmark::State &state) {
    std::mutex lock;
    std::deque<const void *> queue;
    int frame = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(&frame);
        }
        // The inner block has ended, so the unlock falls inside the timed part. The clearing is
        // paused just as in the frame benchmark, which puts the same pause and resume overhead
        // into both results.
        state.PauseTiming();
        queue.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlainQueuePush)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
