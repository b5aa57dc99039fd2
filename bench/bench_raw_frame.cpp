// Raw frames fed in room-system mode at 720p and 1080p: from the in-event's
// post (copy into the logic's queue, the event thread, the rgb24 to 4:2:0
// conversion, the video frame) until the frame reaches the source's sender,
// beside libswscale's conversion of the same picture alone (one thread), with
// the ratio measured in the same run.
#include <benchmark/benchmark.h>

#include "ZetBenchRatio.h"
#include "ZetBenchSwscale.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "app/AppCallObjects.h"
#include "app/AppRawFrame.h"
#include "client/ZetLocalParticipant.h"
#include "support/AppLogicNoClients.h"

namespace {

std::atomic<uint64_t> gReached{0};

uint32_t CountFrame(ZetClientMediaSession *, uint32_t, ZetMediaFrame *) {
    gReached.fetch_add(1, std::memory_order_release);
    return 0;
}

// The 1503 record: width, height, then the packed pixels.
std::vector<uint8_t> RawFrameRecord(int w, int h) {
    std::vector<uint8_t> record(8 + (size_t)w * h * 3);
    const uint32_t width = (uint32_t)w;
    const int32_t height = h;
    memcpy(record.data(), &width, 4);
    memcpy(record.data() + 4, &height, 4);
    for (size_t i = 8; i < record.size(); ++i)
        record[i] = (uint8_t)(i * 7 + i / 3840);
    return record;
}

void BM_FeedThroughLogic(benchmark::State &state) {
    const int w = (int)state.range(0), h = (int)state.range(1);
    if (!ZetOsInitialize()) {
        state.SkipWithError("no base layer");
        return;
    }
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    AppLogic logic{};
    logic.operations = AppLogicNoClientOperations();
    logic.roomSystem = 1;
    if (AppLogicConstruct(&logic, nullptr, nullptr, 0, nullptr, allocator) == nullptr ||
        !AppLogicStart(&logic, "bench")) {
        state.SkipWithError("no logic");
        ZetOsUninitialize();
        return;
    }
    // Application objects with only what the feed reads: a call's local
    // participant (its session is never entered here) and the page-fed source.
    auto objects = std::make_unique<ZetAppObj>();
    auto participant = std::make_unique<ZetLocalParticipant>();
    objects->localParticipant = participant.get();
    ZetLocalSourceConstruct(&objects->appShareSource, ZET_MEDIA_TYPE_APPLICATION, "Application", nullptr, nullptr,
                            allocator);
    objects->appShareSourceBuilt = 1;
    logic.appObj = objects.get();
    AppRawFrameSetSender(CountFrame);

    const std::vector<uint8_t> record = RawFrameRecord(w, h);
    for (auto _ : state) {
        const uint64_t before = gReached.load(std::memory_order_acquire);
        if (!AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_RAW_FRAME, record.data(), (uint32_t)record.size(), &logic)) {
            state.SkipWithError("post refused");
            break;
        }
        while (gReached.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
    }
    logic.appObj = nullptr; // every frame was handled: the stop must not take the stand-ins for a call's
    AppLogicStop(&logic);
    AppRawFrameSetSender(nullptr);
    ZetLocalSourceImplRemoveReference(objects->appShareSource.impl);
    AppLogicDestruct(&logic);
    ZetOsUninitialize();
    state.SetItemsProcessed(state.iterations());
}

void BM_Swscale(benchmark::State &state) {
    const int w = (int)state.range(0), h = (int)state.range(1);
    SwsContext *context = ZetBenchSwscaleContext(w, h, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR);
    if (context == nullptr) {
        state.SkipWithError("libswscale refused");
        return;
    }
    const std::vector<uint8_t> record = RawFrameRecord(w, h);
    std::vector<uint8_t> y((size_t)w * h), u((size_t)w * h / 4), v(u.size());
    const uint8_t *source[1] = {record.data() + 8};
    const int sourceStride[1] = {w * 3};
    uint8_t *planes[3] = {y.data(), u.data(), v.data()};
    const int strides[3] = {w, w / 2, w / 2};
    for (auto _ : state)
        sws_scale(context, source, sourceStride, 0, h, planes, strides);
    sws_freeContext(context);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FeedThroughLogic)->Args({1280, 720})->Args({1920, 1080})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Swscale)->Args({1280, 720})->Args({1920, 1080})->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios({{"720p", "BM_Swscale/1280/720/real_time", "BM_FeedThroughLogic/1280/720/real_time"},
                          {"1080p", "BM_Swscale/1920/1080/real_time", "BM_FeedThroughLogic/1920/1080/real_time"}});
    benchmark::Shutdown();
    return 0;
}
