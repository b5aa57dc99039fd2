// One mixing pass of the speaker: N streams of 20 ms at 48000 Hz stereo, each
// handed one frame and then mixed into one chunk, beside libavfilter's amix
// (normalize off, the same saturating sum) fed the same buffers through
// abuffer sources. Both times include handing over the N frames and taking
// the one mixed chunk; the run ends with amix's time over ours per N.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "Os/ZetTime.h"
#include "ZetBenchRatio.h"
#include "audio/ZetAudioMediaFrame.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioFake.h"
#include "devices/ZetAudioPlaybackDevice.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrames = 960; // 20 ms
// Counts both channels: 960 * 2 = 1920 values, or 3840 bytes per chunk.
constexpr uint32_t kSamples = kFrames * kChannels;
// Must list the same counts as the Arg calls of the two benchmarks, because main builds the names
// it looks up from this array.
const int kStreamCounts[] = {1, 8, 49};

// Stream i's 20 ms: a sine of its own frequency at a level that keeps 49 of them from clipping often.
std::vector<int16_t> StreamSamples(int i) {
    std::vector<int16_t> out(kSamples);
    for (uint32_t n = 0; n < kFrames; ++n) {
        // Stream 0 is at 200 Hz and stream 48 at 200 + 37 * 48 = 1976 Hz. Even if all 49 peaks
        // met, the sum would be 49 * 600 = 29400, below the 16-bit limit of 32767.
        const int16_t v = (int16_t)std::lround(600.0 * std::sin(2 * M_PI * (200.0 + 37.0 * i) * n / kRate));
        out[2 * n] = out[2 * n + 1] = v;
    }
    return out;
}

// Sets up one device with count started streams and one prepared frame for each, then times only
// the hand-over and the mix. The same frames are played again in each pass with a new capture
// time.
void Ours(benchmark::State &state) {
    const int count = (int)state.range(0);
    ZetAudioPlaybackDevice device;
    ZetAudioPlaybackDeviceConstruct(&device, "bench", "bench", "bench", nullptr, ZET_FALSE, ZetAllocatorGetDefault());
    ZetAudioPlaybackDeviceStart(&device, kRate, kChannels, 16, nullptr);
    std::vector<ZetAudioPlaybackStream *> streams;
    std::vector<ZetMediaFrame> frames(count);
    for (int i = 0; i < count; ++i) {
        streams.push_back(ZetAudioPlaybackDeviceAddStream(&device, nullptr));
        ZetAudioBufferSetAdaptive(&streams.back()->buffer, ZET_FALSE);
        ZetAudioPlaybackStreamStart(streams.back());
        ZetPcmFrame pcm;
        ZetPcmFrameConstruct(&pcm, 16, kRate, kChannels, ZetAllocatorGetDefault());
        const std::vector<int16_t> samples = StreamSamples(i);
        ZetPcmFrameSetSamples(&pcm, kSamples, samples.data());
        ZetMediaFrameConstructAudio(&frames[i], &pcm, 0, 0, ZetAllocatorGetDefault());
        // The local PCM frame ends here, while the media frame made from it is used until after
        // the timed loop.
        ZetPcmFrameDestruct(&pcm);
    }
    std::vector<int16_t> out(kSamples);
    uint64_t timestamp = 0;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            frames[i].captureTime = timestamp;
            ZetAudioPlaybackStreamPlayAudioFrame(streams[i], &frames[i]);
        }
        // One chunk further in nanoseconds: 960 frames at 48000 Hz last 20 ms, which is 20000000
        // ns.
        timestamp += 20000000;
        // Pulls the mixed chunk on the benchmark's own thread, so the mixing is inside the
        // measured time. The length is in samples over both channels, not in frames.
        ZetAudioPlaybackDeviceGetSamples(&device, out.data(), kSamples);
        benchmark::DoNotOptimize(out.data());
    }
    for (ZetMediaFrame &f : frames)
        ZetMediaFrameDestruct(&f);
    ZetAudioPlaybackDeviceStop(&device);
    ZetAudioPlaybackDeviceRemoveAllStreams(&device);
    ZetAudioPlaybackDeviceDestruct(&device);
}

// Builds the graph of count abuffer sources, amix, aformat and abuffersink, then pushes one frame
// into each source and takes out what was mixed.
void Amix(benchmark::State &state) {
    const int count = (int)state.range(0);
    AVFilterGraph *graph = avfilter_graph_alloc();
    std::vector<AVFilterContext *> sources(count);
    AVFilterContext *mix = nullptr, *format = nullptr, *sink = nullptr;
    char args[256];
    bool ok = true;
    // Each step runs only while ok holds, so after the first failure no later call touches a
    // filter that was not created.
    for (int i = 0; i < count; ++i) {
        // A time base of 1/48000 makes one pts unit one sample frame, which is why pts later grows
        // by kFrames per pass.
        snprintf(args, sizeof args, "sample_rate=%u:sample_fmt=s16:channel_layout=stereo:time_base=1/%u", kRate,
                 kRate);
        ok = ok && avfilter_graph_create_filter(&sources[i], avfilter_get_by_name("abuffer"),
                                                ("in" + std::to_string(i)).c_str(), args, nullptr, graph) >= 0;
    }
    snprintf(args, sizeof args, "inputs=%d:normalize=0:duration=longest:dropout_transition=0", count);
    ok = ok && avfilter_graph_create_filter(&mix, avfilter_get_by_name("amix"), "mix", args, nullptr, graph) >= 0;
    // Fixes the output at 16-bit stereo, the format of our own chunk, so any conversion from
    // amix's working format is counted in its time.
    ok = ok && avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "format",
                                            "sample_fmts=s16:channel_layouts=stereo", nullptr, graph) >= 0;
    ok = ok && avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                            graph) >= 0;
    // Source i feeds input pad i; amix has exactly count pads because of its inputs option.
    for (int i = 0; ok && i < count; ++i)
        ok = avfilter_link(sources[i], 0, mix, (unsigned)i) >= 0;
    ok = ok && avfilter_link(mix, 0, format, 0) >= 0 && avfilter_link(format, 0, sink, 0) >= 0 &&
         avfilter_graph_config(graph, nullptr) >= 0;
    if (!ok) {
        state.SkipWithError("amix graph could not be built");
        // Freeing the graph also frees the filters created in it, so this is the only clean-up
        // needed here.
        avfilter_graph_free(&graph);
        return;
    }
    std::vector<AVFrame *> frames(count);
    for (int i = 0; i < count; ++i) {
        frames[i] = av_frame_alloc();
        frames[i]->format = AV_SAMPLE_FMT_S16;
        frames[i]->sample_rate = kRate;
        av_channel_layout_default(&frames[i]->ch_layout, kChannels);
        frames[i]->nb_samples = kFrames;
        // Format, channel layout and sample count must be set before this call, which sizes the
        // buffer from them. The samples are interleaved, so data[0] holds both channels.
        av_frame_get_buffer(frames[i], 0);
        const std::vector<int16_t> samples = StreamSamples(i);
        memcpy(frames[i]->data[0], samples.data(), kSamples * sizeof(int16_t));
    }
    AVFrame *out = av_frame_alloc();
    int64_t pts = 0;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            frames[i]->pts = pts;
            // With KEEP_REF the source takes its own reference and leaves ours intact. Without the
            // flag it would take the frame over, and the next iteration would have nothing to
            // send.
            if (av_buffersrc_add_frame_flags(sources[i], frames[i], AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
                state.SkipWithError("amix refused a frame");
        }
        pts += kFrames;
        // Takes frames until the sink has no more to give, which it reports with a negative value.
        // Each one is released before the next is fetched.
        while (av_buffersink_get_frame(sink, out) >= 0) {
            benchmark::DoNotOptimize(out->data[0]);
            av_frame_unref(out);
        }
    }
    av_frame_free(&out);
    for (AVFrame *f : frames)
        av_frame_free(&f);
    avfilter_graph_free(&graph);
}

} // namespace

// The reported name is this one plus the argument, such as "mix/ours/8", and main looks the times
// up in that form.
BENCHMARK(Ours)->Name("mix/ours")->Arg(1)->Arg(8)->Arg(49)->Unit(benchmark::kNanosecond);
BENCHMARK(Amix)->Name("mix/amix")->Arg(1)->Arg(8)->Arg(49)->Unit(benchmark::kNanosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Chooses the fake audio framework, and has to come before the playback module is initialised
    // below.
    setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
    // The speaker's own thread waits for steps that never come: the benchmark is the playback thread.
    ZetAudioFakeSetManualPacing(ZET_TRUE);
    if (!ZetAudioPlaybackDeviceInitialize())
        return 1;
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nTime per mixing pass, amix over ours (above 1: ours is faster)\n");
    std::vector<std::vector<std::string>> rows;
    for (int n : kStreamCounts)
        rows.push_back({std::to_string(n) + " streams", "mix/amix/" + std::to_string(n),
                        "mix/ours/" + std::to_string(n)});
    reporter.PrintRatios(rows);
    benchmark::Shutdown();
    // Comes after the last benchmark, since each run of Ours constructs and destructs its own
    // device on this module.
    ZetAudioPlaybackDeviceUninitialize();
    return 0;
}
