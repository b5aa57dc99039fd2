// Frames per second of the engine's H.264 decoder, with its portable routines
// and with the vector ones the processor allows, beside libavcodec's (one
// thread) on the same NAL units: x264 streams made here at 720p and 1080p, a
// baseline CAVLC stream of four slices per picture and a high-profile CABAC
// stream with the 8x8 transform. The run ends with the ratios theirs / ours
// (above 1: the engine is faster), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "ZetBenchRatio.h"
#include "h264/ZetH264Decoder.h"
#include "h264/ZetH264DspInternal.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "ZetBenchHeap.h"
#include "ZetBenchLibavcodec.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFrames = 30;

struct StreamKind {
    const char *name;
    const char *options;
};
// The index into this table is the kind argument used throughout. The name goes into the temporary
// file and the benchmark names, the options go to x264 unchanged.
constexpr StreamKind kKinds[] = {
    {"baseline_cavlc_slices", "--profile baseline --slices 4"},
    {"high_cabac_8x8", "--profile high --8x8dct --bframes 0"},
};
constexpr struct {
    const char *name;
    const char *size;
} kSizes[] = {{"720p", "1280x720"}, {"1080p", "1920x1080"}};

// The units of one stream (start codes removed), made once with ffmpeg and x264.
std::vector<Bytes> Units(const StreamKind &kind, const char *size) {
    // The process id keeps two runs at the same time from writing the same file.
    const std::string path = std::string("/tmp/zet_bench_h264_") + kind.name + "_" + size + "_" +
                             std::to_string(getpid()) + ".264";
    const std::string command = std::string("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=") + size +
                                ":rate=30 -frames:v " + std::to_string(kFrames) +
                                " -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --threads 1 --quiet --demuxer y4m " +
                                kind.options + " -o " + path + " - 2>/dev/null";
    std::vector<Bytes> units;
    // The shell reports the status of the pipe's last command, x264. A failure gives an empty
    // list, which the benchmarks turn into a skip.
    if (system(command.c_str()) != 0)
        return units;
    Bytes stream;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            stream.insert(stream.end(), buffer, buffer + n);
        fclose(f);
    }
    remove(path.c_str());
    std::vector<size_t> starts;
    // Finds the three-byte code 00 00 01 and records the position after it. A four-byte code 00 00
    // 00 01 at 30 matches at 31 and records 34.
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
            starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code begins. In the example above that gives 31, and
        // the trimming loop moves it to 30, dropping the extra zero of the four-byte code. This
        // loses no data, since an H.264 unit never ends in a zero byte.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (end > starts[k] && stream[end - 1] == 0)
            --end;
        units.emplace_back(stream.begin() + (long)starts[k], stream.begin() + (long)end);
    }
    return units;
}

// Makes each stream on first use and keeps it until the program ends, so the portable, vector and
// libavcodec runs share the same bytes. A failed attempt is remembered as an empty stream and not
// repeated.
const std::vector<Bytes> &Stream(int kind, int size) {
    static std::vector<Bytes> streams[2][2];
    static bool made[2][2];
    if (!made[kind][size]) {
        streams[kind][size] = Units(kKinds[kind], kSizes[size].size);
        made[kind][size] = true;
    }
    return streams[kind][size];
}

// Types 1 and 5 are slices of non-IDR and IDR pictures. first_mb_in_slice comes right after the
// header byte as an Exp-Golomb code, in which zero is the single bit 1, so testing the top bit is
// enough. The unit must not be empty.
bool StartsPicture(const Bytes &unit) {
    const uint8_t type = unit[0] & 31;
    return (type == 1 || type == 5) && unit.size() > 1 && (unit[1] & 0x80) != 0; // first_mb_in_slice 0
}

void Ours(benchmark::State &state, int kind, int size, bool portable) {
    const std::vector<Bytes> &units = Stream(kind, size);
    if (units.empty()) {
        state.SkipWithError("stream generation failed");
        return;
    }
    ZetH264DecoderInitialize();
    // The kernel choice is shared state outside the decoder object, so it is made before decoding
    // and put back to the processor's own after the loop, ready for the next benchmark.
    ZetH264DecoderTablesBuildFor(portable ? ZET_VIDEO_CPU_NONE : ZetVideoKernelFeaturesFromProcessor());
    int64_t frames = 0;
    for (auto _ : state) {
        ZetH264DecCfg cfg;
        ZetH264DecCfgConstruct(&cfg);
        ZetH264DecCfgSetMaxSLyrs(&cfg, 1);
        ZetH264Decoder decoder;
        ZetH264DecoderConstruct(&decoder, &cfg, ZetBenchHeap());
        ZetYuv420Image image;
        ZetYuv420ImageConstructDefault(&image, ZetBenchHeap());
        const auto output = [&] {
            ZetH264DecodedImageInfo info;
            uint8_t more;
            if (ZetH264DecoderGetYuv420Image(&decoder, 0, &image, &info, &more) == 0)
                ++frames;
        };
        bool sliceSeen = false;
        for (const Bytes &unit : units) {
            // A picture may span four slices, so it is complete only when the next picture's first
            // slice arrives. It is fetched before that slice is decoded; sliceSeen prevents a
            // fetch ahead of the first picture.
            if (StartsPicture(unit) && sliceSeen)
                output();
            const uint8_t type = unit[0] & 31;
            sliceSeen = sliceSeen || type == 1 || type == 5;
            ZetDataBuffer buffer{nullptr, const_cast<uint8_t *>(unit.data()), (uint32_t)unit.size(), 0};
            uint32_t progress;
            ZetH264DecoderDecode(&decoder, &buffer, 0, 0, &progress);
        }
        // No later slice follows the last picture, so it is fetched here. With 30 pictures, 29
        // fetches happen in the loop and one here.
        output();
        ZetYuv420ImageDestruct(&image);
        ZetH264DecoderDestruct(&decoder);
    }
    ZetH264DecoderTablesBuildFor(ZetVideoKernelFeaturesFromProcessor());
    ZetH264DecoderUninitialize();
    // The count covers all iterations, and kIsRate divides it by the measured time.
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}

void Libavcodec(benchmark::State &state, int kind, int size) {
    const std::vector<Bytes> &units = Stream(kind, size);
    if (units.empty()) {
        state.SkipWithError("stream generation failed");
        return;
    }
    // The same units, an access unit per packet.
    std::vector<Bytes> accessUnits;
    bool sliceSeen = false;
    for (const Bytes &unit : units) {
        // Parameter sets ahead of the first slice stay in its packet because sliceSeen is still
        // false. With four slices per picture, slices two to four are appended and the fifth slice
        // opens the next packet.
        if (accessUnits.empty() || (StartsPicture(unit) && sliceSeen)) {
            accessUnits.emplace_back();
            sliceSeen = false;
        }
        sliceSeen = sliceSeen || (unit[0] & 31) == 1 || (unit[0] & 31) == 5;
        // Units removed the start codes, so each unit gets one back to keep the boundaries visible
        // inside the joined packet.
        accessUnits.back().insert(accessUnits.back().end(), {0, 0, 0, 1});
        accessUnits.back().insert(accessUnits.back().end(), unit.begin(), unit.end());
    }
    ZetBenchLibavcodecDecode(state, accessUnits);
}

// Builds the names for both registration and the ratio rows, which have to agree for the results
// to be found.
std::string Name(const char *who, int kind, int size) {
    return std::string(who) + "/" + kKinds[kind].name + "/" + kSizes[size].name;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::vector<std::string>> rows;
    for (int size = 0; size < 2; ++size)
        for (int kind = 0; kind < 2; ++kind) {
            benchmark::RegisterBenchmark(Name("Portable", kind, size).c_str(), Ours, kind, size, true)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(Name("Vector", kind, size).c_str(), Ours, kind, size, false)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(Name("Libavcodec", kind, size).c_str(), Libavcodec, kind, size)
                ->Unit(benchmark::kMillisecond);
            // Each libavcodec result serves two rows, one against the portable and one against the
            // vector run, giving eight rows from twelve benchmarks.
            for (const char *ours : {"Portable", "Vector"})
                rows.push_back({std::string(kKinds[kind].name) + " " + kSizes[size].name + " " + ours,
                                Name("Libavcodec", kind, size), Name(ours, kind, size)});
        }
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(rows);
    benchmark::Shutdown();
    return 0;
}
