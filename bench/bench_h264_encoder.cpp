// Encoder figures: the block SADs over a 720p picture, portable against
// vector, and the coarse motion pre-search of a 720p picture (one band); then
// the whole encoder beside libopenh264 and libx264 on two 720p sequences
// ffmpeg makes at run time, each at fixed QPs with 1 and 4 threads: frames per
// second of encoding, bits, and luma PSNR of the stream as libavcodec decodes
// it, with the BD-rate against libopenh264 computed at the end, and our
// streams' hashes (the banded ones coded again with band boundaries held still).
// ZET_BENCH_FRAMES sets the frames per sequence (300).
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ZetBenchCodecTables.h"
#include "ZetBenchRatio.h"
#include "Os/ZetTime.h"
#include "x264/ZetBenchX264.h"
#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264EncCavlc.h"
#include "h264/ZetH264EncCoarseMotion.h"
#include "h264/ZetH264EncMotionSearch.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Encoder.h"
#include "video/ZetVideoCommon.h"

namespace {

// The stride is 1280 + 2 * 32 = 1344 samples.
constexpr int32_t kWidth = 1280, kHeight = 720, kBorder = 32, kStride = kWidth + 2 * kBorder;

// A bordered picture of repeatable noise. origin points into samples at the first picture sample,
// 32 * 1344 + 32 = 43040 from the start, so samples must not be resized afterwards.
struct Plane {
    std::vector<uint8_t> samples;
    uint8_t *origin;
    explicit Plane(uint32_t seed) : samples((size_t)kStride * (kHeight + 2 * kBorder)) {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = (uint8_t)((i * 2654435761u + seed) >> 24);
        origin = samples.data() + (size_t)kBorder * kStride + kBorder;
    }
};

// Every size x size block of the picture against the block 3 samples right and 1 down.
void Sad(benchmark::State &state, int32_t size) {
    const ZetVideoKernels &k = ZetBenchVideoTable((int)state.range(0));
    const Plane cur(1), ref(2);
    const ZetVideoSumKernel sad = size == 16 ? k.Sad16x16 : size == 8 ? k.Sad8x8 : k.Sad4x4;
    for (auto _ : state) {
        uint32_t total = 0;
        // The offset reference block may leave the picture but stays in the border: the last 16x16
        // block starts at x = 1264 and reads up to column 1282 and row 720. One pass covers 80 *
        // 45 = 3600 blocks of size 16, or 57600 of size 4.
        for (int32_t y = 0; y < kHeight; y += size)
            for (int32_t x = 0; x < kWidth; x += size)
                total += sad(cur.origin + (ptrdiff_t)y * kStride + x, kStride,
                             ref.origin + (ptrdiff_t)(y + 1) * kStride + x + 3, kStride);
        benchmark::DoNotOptimize(total);
    }
}
// BENCHMARK takes a function of the state alone, and the function's name becomes the benchmark's
// name that kNames refers to.
void Sad16x16(benchmark::State &state) { Sad(state, 16); }
void Sad8x8(benchmark::State &state) { Sad(state, 8); }
void Sad4x4(benchmark::State &state) { Sad(state, 4); }

// The three half-sample planes of a 720p reference with its 32-sample margin,
// as the encoder builds them after each reference picture.
void HalfSamplePlanes(benchmark::State &state) {
    const ZetH264HalfSampleKernel planes =
        state.range(0) == 0 ? ZetH264InterpolateHalfSamplePlanes : ZetH264DspTable.InterpolateHalfSamplePlanes;
    const Plane source(1);
    // The outputs have the size of the whole bordered plane, so the same offset and stride serve
    // source and destination.
    std::vector<uint8_t> out[3];
    for (std::vector<uint8_t> &o : out)
        o.resize(source.samples.size());
    // Rows 3 above and below the margin stay inside the bordered plane.
    constexpr int32_t kMargin = kBorder - 8, width = kWidth + 2 * kMargin, height = kHeight + 2 * kMargin;
    // The row width is rounded up to a multiple of 8 and given 16 extra entries, twice over: 2 *
    // (1328 + 16) = 2688 values.
    std::vector<int16_t> work((size_t)(2 * ((width + 7) / 8 * 8 + 16)));
    // Offset of the area's top left sample: 8 rows and 8 columns into the plane, 8 * 1344 + 8 =
    // 10760.
    const ptrdiff_t at = (ptrdiff_t)(kBorder - kMargin) * kStride + (kBorder - kMargin);
    for (auto _ : state) {
        planes(source.samples.data() + at, out[0].data() + at, out[1].data() + at, out[2].data() + at, kStride, width,
               height, work.data());
        benchmark::DoNotOptimize(out[2][(size_t)at]);
    }
}

// Search and refinement over a 720p picture: one level, grid 2 x 2, window ±4.
void CoarsePreSearch(benchmark::State &state) {
    ZetVideoCommonInitialize(); // installs the vector kernels the search calls, and the allocator
    ZetAllocator *allocator = ZetVideoCommonGetDefaultAllocator();
    ZetH264CoarsePicture *current = ZetH264CoarsePicturesConstruct(1, kWidth, kHeight, allocator);
    ZetH264CoarsePicture *reference = ZetH264CoarsePicturesConstruct(1, kWidth, kHeight, allocator);
    ZetH264CoarseMotionLevel level0{};
    if (current == nullptr || reference == nullptr ||
        ZetH264CoarseMotionConstruct(&level0, kWidth, kHeight, 2, 2, 4, 4, 1, allocator) != 0) {
        state.SkipWithError("no memory");
        return;
    }
    const uint32_t qp[4] = {27, 27, 27, 27};
    ZetH264CoarseMotionSetLambda(&level0, qp, 0);
    for (ZetH264CoarsePicture *p : {current, reference}) {
        ZetH264Picture *picture = p->picture;
        // The current picture holds the reference's pattern read 3 samples further right, so
        // current(x, y) equals reference(x + 3, y). The true motion is therefore (3, 0), which
        // lies inside the ±4 window.
        for (uint32_t y = 0; y < picture->height; ++y)
            for (uint32_t x = 0; x < picture->width; ++x)
                picture->luma[(ptrdiff_t)y * picture->lumaStride + x] =
                    (uint8_t)(((x + (p == current ? 3 : 0)) * 7 + y * 3) ^ (y >> 2));
        // Borders are copied from the picture's edge samples, so padding must follow the fill.
        // Search blocks near an edge read them.
        ZetH264PicturePadBorders(picture);
    }
    // Just the fields set here are filled in, for 80 * 45 = 3600 macroblocks. The two arrays
    // belong to the vectors, so this layer is never passed to a destructor.
    ZetH264EncLayerState layer{};
    layer.mbWidth = kWidth / 16;
    layer.mbHeight = kHeight / 16;
    layer.mbCount = layer.mbWidth * layer.mbHeight;
    std::vector<ZetH264EncMbAnalysis> analysis(layer.mbCount);
    std::vector<ZetH264MbData> records(layer.mbCount);
    layer.analysis = analysis.data();
    layer.mbRecords = records.data();
    const ZetH264CoarsePlanes planes{current->picture, reference->picture};
    for (auto _ : state) {
        // Both calls cover macroblocks 0 to 3599. The refinement runs second because it starts
        // from what the search left in level0 and the layer.
        ZetH264CoarseMotionSearch(&level0, &planes, &layer, 0, layer.mbCount - 1);
        ZetH264CoarseMotionRefine(&level0, &planes, &layer, 0, layer.mbCount - 1);
        benchmark::DoNotOptimize(records[0].mv[0]);
    }
    ZetH264CoarseMotionDestruct(&level0);
    ZetH264CoarsePicturesDestruct(current);
    ZetH264CoarsePicturesDestruct(reference);
}

// Diamond search of every 16x16 macroblock of a 720p picture whose content
// moved by (3, -2) samples, from the zero vector in a ±16 window.
void DiamondSearch(benchmark::State &state) {
    const ZetVideoKernels &k = ZetBenchVideoTable((int)state.range(0));
    ZetAllocator *allocator = ZetVideoCommonGetDefaultAllocator();
    ZetH264EncLayerState layer{};
    layer.width = kWidth;
    layer.height = kHeight;
    // The constructor returns its own argument on success, and any other value means failure.
    if (ZetH264EncLayerStateConstruct(&layer, 1, allocator) != &layer) {
        state.SkipWithError("no memory");
        return;
    }
    ZetH264EncTLyrCfgConstructDefault(&layer.motion);
    layer.motion.searchRangeX = layer.motion.searchRangeY = 16;
    ZetH264Picture *reference = layer.dpb->pictures[0], *source = layer.pictures[0];
    // The reference is placed in list 0 by hand, since no encoder runs here to fill the list.
    layer.dpb->list0[0] = reference;
    layer.dpb->list0Size = 1;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t v = (x * 7 + y * 3) ^ (y >> 2) ^ (x >> 3);
            reference->luma[(ptrdiff_t)y * reference->lumaStride + x] = (uint8_t)v;
            // The source is the reference pattern read at (x + 3, y - 2), so the vector to find is
            // (3, -2). For y below 2, sy wraps: at y = 0 it is 0xFFFFFFFE. The cast keeps the low
            // eight bits, and those equal the signed result; sy >> 2 ends in FF, the same as -1.
            const uint32_t sx = x + 3, sy = y - 2;
            source->luma[(ptrdiff_t)y * source->lumaStride + x] = (uint8_t)((sx * 7 + sy * 3) ^ (sy >> 2) ^ (sx >> 3));
        }
    // Only the reference is padded, because candidate blocks can reach past its edges while source
    // blocks stay inside the picture.
    ZetH264PicturePadBorders(reference);
    ZetH264MeContext c{};
    ZetH264MeContextPrepare(&c, &layer, source);
    // The kernels are assigned after ZetH264MeContextPrepare so that nothing it sets replaces this
    // run's choice. The single SAD and the grouped ones must come from the same side, portable for
    // argument 0 and vector for 1, or the ratio would mix the two.
    c.sad[ZET_H264_ME_16X16] = k.Sad16x16;
    const ZetH264EncSadX4Kernels &sads = state.range(0) == 0 ? kZetH264EncSadX4Portable : gZetH264EncSadX4;
    c.sadX4[ZET_H264_ME_16X16] = sads.shape[0];
    c.sadCheapest[ZET_H264_ME_16X16] = sads.scored[0];
    const uint32_t lambda = ZetH264EncMotionLambda(27);
    for (auto _ : state) {
        uint32_t total = 0;
        for (uint32_t mb = 0; mb < layer.mbCount; ++mb) {
            // The macroblock is set before its source block and reference, and the window is then
            // derived from that position. Each search starts from the zero vector, so no
            // macroblock gains from its neighbour's result.
            ZetH264MeSetMacroblock(&c, &layer, mb);
            ZetH264MeSetSource(&c, 0, 0);
            ZetH264MeSetReference(&c, 0, 0, 0);
            const ZetH264MotionVector zero{0, 0};
            const ZetH264MeWindow w = ZetH264MeSearchWindow(&c, zero, 0, 0, 16, 16);
            ZetH264MotionVector out;
            total += ZetH264MeDiamondSearch(&c, zero, &out, ZET_H264_ME_16X16, lambda, zero, 0xFFFFFFFF, w.xmin,
                                            w.xmax, w.ymin, w.ymax);
        }
        // The summed costs depend on every search, so the compiler has to keep them all.
        benchmark::DoNotOptimize(total);
    }
    // Items are macroblocks, so the report shows macroblocks per second.
    state.SetItemsProcessed((int64_t)state.iterations() * layer.mbCount);
    ZetH264EncLayerStateDestruct(&layer);
}

// The CAVLC residual of one macroblock: sixteen 4x4 luma blocks and eight
// chroma AC blocks with a few levels each, and the two chroma DC blocks.
void CavlcMacroblock(benchmark::State &state) {
    int16_t blocks[24][16] = {};
    // Six low-frequency levels between -3 and 3, then a lone 1 at index 9 in every third block, so
    // runs of zeros are coded too. Block 0 starts -3, 0, 3, -1, 2, -2.
    for (uint32_t b = 0; b < 24; ++b)
        for (uint32_t i = 0; i < 16; ++i)
            blocks[b][i] = i < 6 ? (int16_t)((int32_t)((b * 31 + i * 17) % 7) - 3) : (int16_t)(i == 9 && b % 3 == 0);
    int16_t dc[2][4] = {{5, -2, 1, 0}, {-3, 0, 1, 1}};
    std::vector<uint8_t> buffer(1 << 16);
    for (auto _ : state) {
        ZetBitstream w;
        // Building the writer again in each iteration starts it at the front of the buffer, so the
        // output does not grow with the iteration count. The 65536 bytes give 1024 to each of the
        // 64 macroblocks.
        ZetBitstreamConstruct(&w, buffer.data(), (uint32_t)buffer.size(), ZET_FALSE);
        uint8_t count = 0;
        for (uint32_t mb = 0; mb < 64; ++mb) {
            // Luma comes first, then chroma DC, then chroma AC, the order of an H.264 macroblock.
            // b % 3 varies the sixth argument over 0, 1 and 2, so that not all blocks take the
            // same path.
            for (uint32_t b = 0; b < 16; ++b)
                ZetH264WriteResidualBlockCavlc(&w, blocks[b], 4, 0, 15, b % 3, &count, ZET_FALSE, 0);
            for (uint32_t c = 0; c < 2; ++c)
                ZetH264WriteResidualBlockCavlc(&w, dc[c], 2, 0, 3, 4, &count, ZET_FALSE, 0);
            // The AC blocks are coded from index 1 because index 0, the DC coefficient, travels in
            // the separate chroma DC blocks.
            for (uint32_t b = 16; b < 24; ++b)
                ZetH264WriteResidualBlockCavlc(&w, blocks[b], 4, 1, 15, 0, &count, ZET_FALSE, 0);
        }
        benchmark::DoNotOptimize(w.bitPosition);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 64);
}

// ---- Whole encoders --------------------------------------------------------

constexpr uint32_t kQps[] = {22, 27, 32, 37};
// These are names of ffmpeg sources and go straight into its command line. EncoderArguments
// repeats the lengths of this list and the next as loop bounds, so a new entry needs a change
// there as well.
const char *const kSequences[] = {"testsrc2", "mandelbrot"};
// Encoder compares against the first two names and treats anything else as x264.
const char *const kEncoders[] = {"ours", "openh264", "x264"};

// A value that is unset, not a number, zero or negative gives the default of 300.
uint32_t Frames() {
    const char *n = std::getenv("ZET_BENCH_FRAMES");
    return n != nullptr && std::atoi(n) > 0 ? (uint32_t)std::atoi(n) : 300u;
}

// The I420 frames of one sequence; one sequence is held at a time.
struct Sequence {
    std::string name;
    std::vector<std::vector<uint8_t>> frames;
};

// Returns the held sequence when the name matches, otherwise replaces it, so a reference from an
// earlier call then shows the new content. At 300 frames a sequence takes about 415 MB, the reason
// for keeping just one.
const Sequence &LoadSequence(const std::string &name) {
    static Sequence held;
    if (held.name == name)
        return held;
    // The name is stored before ffmpeg runs, so a failure is remembered as a sequence without
    // frames, which Encoder reports as an error.
    held = Sequence{name, {}};
    const std::string command = "ffmpeg -v error -f lavfi -i " + name + "=size=" + std::to_string(kWidth) + "x" +
                                std::to_string(kHeight) + ":rate=30 -frames:v " + std::to_string(Frames()) +
                                " -pix_fmt yuv420p -f rawvideo - 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return held;
    // One I420 frame is 1280 * 720 * 3 / 2 = 1382400 bytes: the luma plane, then two quarter-size
    // chroma planes with no padding between rows.
    std::vector<uint8_t> frame((size_t)kWidth * kHeight * 3 / 2);
    // A short read marks the end of the stream, and a partial last frame is left out.
    while (fread(frame.data(), 1, frame.size(), pipe) == frame.size())
        held.frames.push_back(frame);
    pclose(pipe);
    return held;
}

// One coded stream: its bytes per frame, and the wall time and the process's
// CPU time (every thread) spent encoding.
struct Stream {
    std::vector<std::vector<uint8_t>> units;
    double seconds = 0;
    double cpuSeconds = 0;
};

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sums the time of all threads in the process, so with four busy threads it can grow up to four
// times as fast as wall time.
double ProcessCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Runs one encode call, adding its wall and CPU time to the stream's.
template <typename F>
auto Timed(Stream *out, F &&call) {
    // The times are added, not assigned, so per-frame calls build up the total for the stream.
    // Whatever the caller does between the calls, such as copying planes, is not counted.
    const double cpu = ProcessCpu();
    const Clock::time_point start = Clock::now();
    auto result = call();
    out->seconds += Since(start);
    out->cpuSeconds += ProcessCpu() - cpu;
    return result;
}

// Our encoder: one spatial layer, temporal mode 1, CAVLC, one reference, fixed QP.
struct OurSlices {
    // Get and Done may run on several encoder threads at once, and both change the members below.
    std::mutex lock;
    // A deque keeps its elements in place when it grows at the end, so buffers already handed to
    // other bands stay valid while Get adds one.
    std::deque<ZetDataBuffer> pool; // built once: no allocation inside the timed calls
    size_t used = 0;
    // Keyed by band and then by order within the band, so walking the map yields stream order
    // whatever order the bands finish in.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> slices;
    std::map<uint32_t, uint32_t> perBand;
    ZetAllocator *allocator = nullptr;
    ~OurSlices() {
        for (ZetDataBuffer &b : pool)
            ZetDataBufferDestruct(&b);
    }
    static ZetDataBuffer *Get(void *user, const ZetH264EncBandJob *) {
        auto *self = static_cast<OurSlices *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        // The pool grows when every buffer is in use. Take resets the counter, so later frames
        // reuse the same buffers unless they need more of them at once.
        if (self->used == self->pool.size()) {
            self->pool.emplace_back();
            ZetDataBufferConstructWithCapacity(&self->pool.back(), 1 << 20, self->allocator);
        }
        ZetDataBuffer *b = &self->pool[self->used++];
        // A reused buffer still has the length of an earlier slice, so it is emptied before the
        // encoder appends to it.
        ZetDataBufferSetLength(b, 0);
        return b;
    }
    static void Done(void *user, ZetDataBuffer *buffer, const ZetH264EncBandJob *job) {
        auto *self = static_cast<OurSlices *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        // Numbers the slices of one band as they arrive. If band 1 delivers two slices before band
        // 0 delivers one, the keys are (1,0), (1,1), (0,0), and Take writes (0,0), (1,0), (1,1).
        const uint32_t order = self->perBand[job->bandIndex]++;
        // The bytes are copied because the next frame will overwrite the pooled buffer.
        self->slices[{job->bandIndex, order}].assign(buffer->data, buffer->data + buffer->length);
    }
    // Joins one frame's slices and makes the collector ready for the next frame. It takes no lock,
    // so it may run only between encode calls, when no callback is active.
    std::vector<uint8_t> Take() {
        std::vector<uint8_t> unit;
        for (auto &[key, bytes] : slices)
            unit.insert(unit.end(), bytes.begin(), bytes.end());
        slices.clear();
        perBand.clear();
        used = 0;
        return unit;
    }
};

bool EncodeOurs(const Sequence &sequence, uint32_t qp, uint32_t threads, Stream *out) {
    ZetAllocator *allocator = ZetVideoCommonGetDefaultAllocator();
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.maxThreads = threads;
    cfg.startCodes = ZET_TRUE;
    cfg.multipleReferenceFrames = ZET_FALSE;
    cfg.oneBitIdrPicId = ZET_TRUE; // idr_pic_id is otherwise random: the stream hashes compare run to run
    ZetH264EncSLyrCfg slyr;
    ZetH264EncSLyrCfgConstruct(&slyr, 1);
    slyr.temporalLayeringMode = ZET_H264_TEMPORAL_FLAT;
    slyr.qLyr[0].entropyCodingMode = 0;
    slyr.qLyr[0].rateControl.rcMethod = ZET_H264_ENC_RATE_FIXED_QP;
    slyr.qLyr[0].rateControl.initialQp = qp;
    // Without an offset at any temporal level, all frames are coded at the QP asked for, as the
    // comparison at fixed QPs needs.
    for (ZetH264EncTLevelCfg &level : slyr.tLevel)
        level.deltaQp = 0;
    // The null entries leave the three further spatial layers unused.
    const ZetH264EncSLyrCfg *list[4] = {&slyr, nullptr, nullptr, nullptr};
    ZetH264Encoder e{};
    if (ZetH264EncoderConstruct(&e, &cfg, list, allocator) != &e)
        return false;
    std::vector<uint8_t> headers;
    ZetDataBuffer sps, pps[ZET_H264_ENC_PPS_BUFFERS];
    ZetDataBufferConstructWithCapacity(&sps, 1024, allocator);
    for (ZetDataBuffer &b : pps)
        ZetDataBufferConstructWithCapacity(&b, 256, allocator);
    uint32_t count = 0;
    // The picture parameter sets are written only if the sequence parameter set succeeded. On
    // failure ok keeps the frame loop from starting, but the buffers and the encoder are still
    // released.
    bool ok = ZetH264EncoderWriteSpsNalUnit(&e, 0, &sps) == 0 && ZetH264EncoderWritePpsNalUnits(&e, 0, pps, &count) == 0;
    headers.insert(headers.end(), sps.data, sps.data + sps.length);
    for (uint32_t i = 0; i < count; ++i)
        headers.insert(headers.end(), pps[i].data, pps[i].data + pps[i].length);
    ZetDataBufferDestruct(&sps);
    for (ZetDataBuffer &b : pps)
        ZetDataBufferDestruct(&b);
    ZetYuv420Image image{};
    ZetYuv420ImageConstruct(&image, kWidth, kHeight, allocator, allocator);
    OurSlices slices;
    slices.allocator = allocator;
    // Stops at the first failed frame. The function then returns false, and Encoder discards the
    // stream.
    for (size_t t = 0; ok && t < sequence.frames.size(); ++t) {
        const uint8_t *in = sequence.frames[t].data();
        uint8_t *planes[3] = {ZetYuv420ImageGetYData(&image), ZetYuv420ImageGetUData(&image),
                              ZetYuv420ImageGetVData(&image)};
        const uint32_t strides[3] = {ZetYuv420ImageGetYStride(&image), ZetYuv420ImageGetUStride(&image),
                                     ZetYuv420ImageGetVStride(&image)};
        // The source rows are packed while the image has its own strides, so the planes are copied
        // row by row. The pointer runs on through Y (1280 x 720), U and V (640 x 360 each). The
        // copy stays outside the timed call.
        for (int k = 0; k < 3; ++k) {
            const uint32_t w = k == 0 ? kWidth : kWidth / 2, h = k == 0 ? kHeight : kHeight / 2;
            for (uint32_t y = 0; y < h; ++y, in += w)
                std::memcpy(planes[k] + (size_t)y * strides[k], in, w);
        }
        ok = Timed(out, [&] {
                 return ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image, OurSlices::Get, OurSlices::Done,
                                                            &slices, nullptr, nullptr, 0, 0);
             }) == 0;
        std::vector<uint8_t> unit = slices.Take();
        // The parameter sets go in front of the first frame, so a decoder can start from the first
        // unit, and their bytes count towards the bit rate.
        if (t == 0)
            unit.insert(unit.begin(), headers.begin(), headers.end());
        out->units.push_back(std::move(unit));
    }
    ZetYuv420ImageDestruct(&image);
    ZetH264EncoderDestruct(&e);
    return ok;
}

// libopenh264: baseline, rate control off at the layer QP, one temporal
// layer, no intra period, one reference; with threads, as many slices.
bool EncodeOpenH264(const Sequence &sequence, uint32_t qp, uint32_t threads, Stream *out) {
    ISVCEncoder *encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr)
        return false;
    SEncParamExt p;
    // Fills in all the defaults first; the lines below replace the ones that matter for a
    // like-for-like run.
    encoder->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = kWidth;
    p.iPicHeight = kHeight;
    p.fMaxFrameRate = 30;
    p.iTargetBitrate = 20000000;
    p.iRCMode = RC_OFF_MODE;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = 0;
    p.iNumRefFrame = 1;
    p.iEntropyCodingModeFlag = 0;
    p.bEnableFrameSkip = false;
    p.iMultipleThreadIdc = (unsigned short)threads;
    SSpatialLayerConfig &layer = p.sSpatialLayers[0];
    layer.iVideoWidth = kWidth;
    layer.iVideoHeight = kHeight;
    layer.fFrameRate = 30;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.iDLayerQp = (int)qp;
    // libopenh264 spreads its threads over slices, so four threads need four slices to have work.
    layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = threads;
    bool ok = encoder->InitializeExt(&p) == 0;
    for (size_t t = 0; ok && t < sequence.frames.size(); ++t) {
        SSourcePicture picture{};
        picture.iColorFormat = videoFormatI420;
        picture.iPicWidth = kWidth;
        picture.iPicHeight = kHeight;
        picture.iStride[0] = kWidth;
        picture.iStride[1] = picture.iStride[2] = kWidth / 2;
        // The API takes non-const pointers, so the frame is passed without a copy. U starts at
        // 921600 and V at 921600 + 230400 = 1152000.
        uint8_t *base = const_cast<uint8_t *>(sequence.frames[t].data());
        picture.pData[0] = base;
        picture.pData[1] = base + kWidth * kHeight;
        picture.pData[2] = picture.pData[1] + kWidth * kHeight / 4;
        // Timestamps are in milliseconds, about 33 per frame at 30 frames per second.
        picture.uiTimeStamp = (long long)t * 33;
        SFrameBSInfo info{};
        ok = Timed(out, [&] { return encoder->EncodeFrame(&picture, &info); }) == 0;
        std::vector<uint8_t> unit;
        for (int i = 0; i < info.iLayerNum; ++i) {
            const SLayerBSInfo &l = info.sLayerInfo[i];
            // A layer's units lie one after another in pBsBuf, so the sum of their lengths is the
            // number of bytes to copy. A frame without layers gives an empty unit, at which
            // StreamPsnr stops.
            size_t size = 0;
            for (int j = 0; j < l.iNalCount; ++j)
                size += (size_t)l.pNalLengthInByte[j];
            unit.insert(unit.end(), l.pBsBuf, l.pBsBuf + size);
        }
        out->units.push_back(std::move(unit));
    }
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    return ok;
}

bool EncodeX264(const Sequence &sequence, uint32_t qp, uint32_t threads, Stream *out) {
    double wall = 0;
    // Timed provides the CPU time of the whole call, while its wall time is replaced below by the
    // one the callee measured.
    const bool ok = Timed(out, [&] {
        return ZetBenchEncodeX264(sequence.frames, kWidth, kHeight, qp, threads, &out->units, &wall);
    });
    out->seconds = wall; // the encode calls' own, without the set-up
    return ok;
}

// Mean luma PSNR of the stream as libavcodec decodes it; 0 when it does not decode.
double StreamPsnr(const Sequence &sequence, const Stream &stream) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    // One thread and low delay make the decoder return each picture right after its packet. The
    // loop relies on this pairing: a packet that yields no frame ends it, and the result becomes
    // 0.
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    double sum = 0;
    size_t decoded = 0;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        for (size_t t = 0; t < stream.units.size(); ++t) {
            const std::vector<uint8_t> &unit = stream.units[t];
            if (unit.empty() || av_new_packet(packet, (int)unit.size()) != 0)
                break;
            // The bytes are copied into the packet's own allocation, which carries the padding
            // libavcodec requires.
            std::memcpy(packet->data, unit.data(), unit.size());
            const int sent = avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            if (sent != 0 || avcodec_receive_frame(context, frame) != 0)
                break;
            const uint8_t *source = sequence.frames[decoded].data();
            uint64_t squares = 0;
            for (int32_t y = 0; y < kHeight; ++y)
                for (int32_t x = 0; x < kWidth; ++x) {
                    // The decoded rows are addressed through linesize, which can exceed the width,
                    // whereas the source rows are packed.
                    const int32_t d = (int32_t)frame->data[0][y * frame->linesize[0] + x] - source[y * kWidth + x];
                    // The sum needs 64 bits: a difference of 255 at all 921600 samples adds up to
                    // about 59.9 billion.
                    squares += (uint64_t)(d * d);
                }
            const double mse = (double)squares / ((double)kWidth * kHeight);
            // An identical frame would divide by zero, so it counts as 100 dB. A mean squared
            // error of 6.5025 gives 65025 / 6.5025 = 10000, that is 40 dB.
            sum += mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
            ++decoded;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    // A stream that loses even one frame scores 0 instead of an average over the frames that did
    // decode.
    return decoded == sequence.frames.size() && decoded > 0 ? sum / (double)decoded : 0.0;
}

// The result of one encoder run at one QP; kbps assumes playback at 30 frames per second.
struct Point {
    double kbps, psnr, fps, cpuFps;
};

// (sequence, encoder, threads) -> one point per QP.
std::map<std::string, std::vector<Point>> gPoints;
// Our streams' FNV-1a hashes by (sequence, threads, QP): equal before and after a speed change.
// With bands, the encoder moves band boundaries towards the bands that took less
// time, so a timed stream depends on thread timing; the hashed one is coded again
// with the engine's clock held still, which keeps the boundaries where they start.
std::map<std::string, uint64_t> gHashes;

// Any two readings are equal, so every measured duration is zero and no band appears faster than
// another.
ZetTime StillClock(void *) { return 0; }

// XOR first and multiply second is what makes this FNV-1a rather than FNV-1. The unit boundaries
// are not hashed, only the bytes in order.
uint64_t StreamHash(const Stream &stream) {
    uint64_t h = 14695981039346656037ull;
    for (const std::vector<uint8_t> &unit : stream.units)
        for (uint8_t b : unit)
            h = (h ^ b) * 1099511628211ull;
    return h;
}

// Gives for example "testsrc2 ours 4t". Encoder stores its points under this key and
// PrintComparison looks them up with it.
std::string Key(const std::string &sequence, const std::string &encoder, uint32_t threads) {
    return sequence + " " + encoder + " " + std::to_string(threads) + "t";
}

// Arguments: sequence, encoder, threads, QP index.
void Encoder(benchmark::State &state) {
    const std::string sequenceName = kSequences[state.range(0)];
    const std::string encoderName = kEncoders[state.range(1)];
    const uint32_t threads = (uint32_t)state.range(2), qp = kQps[state.range(3)];
    const Sequence &sequence = LoadSequence(sequenceName);
    if (sequence.frames.empty()) {
        state.SkipWithError("ffmpeg did not make the sequence");
        return;
    }
    Stream stream;
    bool ok = false;
    for (auto _ : state) {
        // A fresh stream in each iteration keeps units and times from piling up over repeats.
        stream = Stream{};
        ok = encoderName == "ours"       ? EncodeOurs(sequence, qp, threads, &stream)
             : encoderName == "openh264" ? EncodeOpenH264(sequence, qp, threads, &stream)
                                         : EncodeX264(sequence, qp, threads, &stream);
        // The benchmark is registered with UseManualTime, so the reported time is the encode time
        // gathered by Timed, without set-up and plane copies.
        state.SetIterationTime(stream.seconds);
    }
    // Decoding happens after the timing loop. StreamPsnr returns 0 for a stream that does not
    // decode, so this one value covers both kinds of failure.
    const double psnr = ok ? StreamPsnr(sequence, stream) : 0.0;
    if (psnr == 0.0) {
        state.SkipWithError("encoding failed or the stream does not decode");
        return;
    }
    size_t bytes = 0;
    for (const std::vector<uint8_t> &unit : stream.units)
        bytes += unit.size();
    const double frames = (double)sequence.frames.size();
    // Bits per second are the bytes times 8 times 30 divided by the frame count: 3750000 bytes
    // over 300 frames make 3000 kbps.
    const Point point{(double)bytes * 8 * 30 / frames / 1000, psnr, frames / stream.seconds,
                      frames / stream.cpuSeconds};
    state.counters["fps"] = point.fps;
    state.counters["cpu_fps"] = point.cpuFps;
    state.counters["kbps"] = point.kbps;
    state.counters["psnr"] = point.psnr;
    gPoints[Key(sequenceName, encoderName, threads)].push_back(point);
    // This second encode is for the hash alone; the speed, rate and PSNR above come from the timed
    // stream. With one thread the timed stream itself is hashed.
    if (encoderName == "ours" && threads > 1) {
        ZetTimeSetMonotonicClock(StillClock, nullptr);
        stream = Stream{};
        ok = EncodeOurs(sequence, qp, threads, &stream);
        // The replacement clock is removed right after the encode, so the benchmarks that follow
        // see real time again.
        ZetTimeSetMonotonicClock(nullptr, nullptr);
    }
    // A failed second encode is recorded as 0.
    if (encoderName == "ours")
        gHashes[Key(sequenceName, encoderName, threads) + " QP " + std::to_string(qp)] = ok ? StreamHash(stream) : 0;
}

// Registers 2 * 3 * 2 * 4 = 48 runs. The sequence is the outer loop because LoadSequence holds one
// at a time, so ffmpeg runs once per sequence. The QP is the inner loop, so gPoints receives the
// points in the order the printed table names them.
void EncoderArguments(benchmark::internal::Benchmark *b) {
    for (int64_t sequence = 0; sequence < 2; ++sequence)
        for (int64_t encoder = 0; encoder < 3; ++encoder)
            for (int64_t threads : {1, 4})
                for (int64_t qp = 0; qp < 4; ++qp)
                    b->Args({sequence, encoder, threads, qp});
}

// The cubic through four (PSNR, log10 rate) points, integrated over [a, b].
double IntegratedLogRate(const std::vector<Point> &points, double a, double b) {
    // Each row is one equation for the cubic: 1, p, p², p³ and, in the last column, log10 of the
    // rate. The four PSNR values must differ, or the system has no single solution.
    double m[4][5];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            m[i][j] = std::pow(points[i].psnr, j);
        m[i][4] = std::log10(points[i].kbps);
    }
    for (int c = 0; c < 4; ++c) {
        // The row with the largest entry in the column is chosen, because the entries differ
        // widely in size (40³ is 64000 beside a 1) and a small divisor would magnify rounding
        // errors.
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[pivot][c]))
                pivot = r;
        std::swap(m[c], m[pivot]);
        // The column is cleared above and below the pivot, so the matrix ends up diagonal and no
        // back substitution is needed. k can start at c since the pivot row is already zero to the
        // left.
        for (int r = 0; r < 4; ++r)
            if (r != c) {
                const double f = m[r][c] / m[c][c];
                for (int k = c; k < 5; ++k)
                    m[r][k] -= f * m[c][k];
            }
    }
    double integral = 0;
    // Coefficient j is m[j][4] / m[j][j], and x^j integrates to x^(j+1) / (j+1).
    for (int j = 0; j < 4; ++j)
        integral += m[j][4] / m[j][j] * (std::pow(b, j + 1) - std::pow(a, j + 1)) / (j + 1);
    return integral;
}

// Bjøntegaard rate difference of `test` against `anchor`, in percent (negative: fewer bits).
double BdRate(const std::vector<Point> &anchor, const std::vector<Point> &test) {
    const auto range = [](const std::vector<Point> &p) {
        const auto [lo, hi] = std::minmax_element(p.begin(), p.end(),
                                                  [](const Point &x, const Point &y) { return x.psnr < y.psnr; });
        return std::make_pair(lo->psnr, hi->psnr);
    };
    const auto [a0, a1] = range(anchor);
    const auto [t0, t1] = range(test);
    // The curves are compared only where both have data: PSNR ranges 32 to 42 and 33 to 43 give 33
    // to 42. Without an overlap the result is NAN.
    const double lo = std::max(a0, t0), hi = std::min(a1, t1);
    if (hi <= lo)
        return NAN;
    // The mean gap between the curves in log10 of the rate. A gap of -0.0458 gives 10^-0.0458 =
    // 0.90, reported as -10 percent.
    const double diff = (IntegratedLogRate(test, lo, hi) - IntegratedLogRate(anchor, lo, hi)) / (hi - lo);
    return (std::pow(10.0, diff) - 1) * 100;
}

void PrintComparison() {
    printf("\nsequence encoder threads: frames per second of wall time and per CPU second at QP 22/27/32/37, "
           "kbps, luma PSNR, BD-rate against openh264\n");
    for (const char *sequence : kSequences)
        for (uint32_t threads : {1u, 4u}) {
            // The anchor has the same thread count as the row, so the rate cost of extra slices
            // appears on both sides.
            const auto anchor = gPoints.find(Key(sequence, "openh264", threads));
            for (const char *encoder : kEncoders) {
                const auto it = gPoints.find(Key(sequence, encoder, threads));
                // The cubic needs exactly four points. An encoder with a failed run, or one left
                // out by a benchmark filter, gets no row.
                if (it == gPoints.end() || it->second.size() != 4)
                    continue;
                printf("%-10s %-8s %ut: fps", sequence, encoder, threads);
                for (const Point &p : it->second)
                    printf(" %6.1f", p.fps);
                printf("  cpu");
                for (const Point &p : it->second)
                    printf(" %6.1f", p.cpuFps);
                printf("  kbps");
                for (const Point &p : it->second)
                    printf(" %7.0f", p.kbps);
                printf("  PSNR");
                for (const Point &p : it->second)
                    printf(" %5.2f", p.psnr);
                // The anchor is also compared with itself, so the openh264 row shows +0.0 %.
                if (anchor != gPoints.end() && anchor->second.size() == 4)
                    printf("  BD-rate %+.1f %%", BdRate(anchor->second, it->second));
                printf("\n");
            }
        }
    // The map is sorted by key, so the lines keep the same order and two runs can be compared as
    // text.
    for (const auto &[key, hash] : gHashes)
        printf("stream %s: %016llx\n", key.c_str(), (unsigned long long)hash);
}

// Lists the benchmarks registered with arguments 0 and 1. CoarsePreSearch and CavlcMacroblock have
// no such pair and are left out of the ratios.
const char *const kNames[] = {"Sad16x16", "Sad8x8", "Sad4x4", "HalfSamplePlanes", "DiamondSearch"};

BENCHMARK(Sad16x16)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sad8x8)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sad4x4)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(HalfSamplePlanes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoarsePreSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(DiamondSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CavlcMacroblock)->Unit(benchmark::kMicrosecond);
// One iteration already encodes the whole sequence, so it is not repeated.
BENCHMARK(Encoder)->Apply(EncoderArguments)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

// Argument 0 is the portable table, 1 this processor's vector table.
int main(int argc, char **argv) {
    // Must come before the benchmarks run: DiamondSearch and EncodeOurs take the default allocator
    // without initializing it themselves.
    ZetVideoCommonInitialize();
    ZetH264EncoderInitialize();
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::vector<std::string>> rows;
    // Names the two results to divide, /0 for portable and /1 for vector, so a value above 1 means
    // the vector kernel is faster.
    for (const char *name : kNames)
        rows.push_back({std::string(name) + " portable / vector", std::string(name) + "/0", std::string(name) + "/1"});
    reporter.PrintRatios(rows);
    // Runs after the benchmarks because it prints what they left in gPoints and gHashes.
    PrintComparison();
    benchmark::Shutdown();
    return 0;
}
