// The H.264-SVC decoder plug-in on a real stream: the encoder plug-in's RTP
// packets (three spatial layers, 96 x 64 to 384 x 256) made once at start.
// Frames/s through the plug-in (network thread, tracker, dispatcher, cache,
// decode, display) beside the landed decoder fed the same NAL units directly
// (what the plug-in adds to decoding), and the landed decoder on the base
// layer alone beside libavcodec's h264 decoder (one thread) on the same base
// layer as Annex B access units, as its users call it. Packet ages are not
// limited here: the whole stream arrives at once and ages while it waits.
// The run ends with the ratios.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ZetBenchHeap.h"
#include "ZetBenchLibavcodec.h"
#include "ZetBenchRatio.h"
#include "h264/ZetH264Decoder.h"
#include "plugins/ZetH264SvcDecoderPlugIn.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"
#include "plugins/ZetH264SvcPlugIn.h"
#include "support/ZetH264PayloadUnits.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestWait.h"
#include "video/ZetVideoFrame.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWidth = 384, kHeight = 256;
constexpr uint32_t kPictures = 60;
constexpr int64_t kFrameTime = 33333333;

// One RTP packet as ThroughPlugIn replays it. Sequence number and timestamp are rebuilt in Encode,
// as the recording holds only timestamp increments.
struct Packet {
    uint16_t seq;
    uint32_t timestamp;
    Bytes payload;
    bool marker;
};

// allUnits and baseUnits grow together, one entry per frame, so the same index means the same
// frame in both. A frame without base layer packets has an empty entry in baseUnits.
struct Stream {
    std::vector<Packet> all;
    // Per frame, the units without PACSI: of every packet, and of the base layer's (d = 0) packets.
    std::vector<std::vector<Bytes>> allUnits, baseUnits;
    bool ok = false;
};

// The low five bits of the first byte are the NAL unit type, and 30 is PACSI, whose third byte
// holds the dependency id in bits 4 to 6: 0x20 gives 2. A packet that does not start with PACSI
// counts as base layer. The payload must yield at least one unit, and a PACSI unit must have three
// bytes.
uint8_t DependencyId(const Bytes &payload) {
    const std::vector<Bytes> units = ZetH264PayloadUnits(payload);
    return (units[0][0] & 0x1F) == 30 ? (units[0][2] >> 4 & 7) : 0;
}

// A moving pattern through the encoder plug-in, three spatial layers.
Stream Encode() {
    Stream stream;
    ZetRecordingCodecHost codecHost;
    // Declared before the encoder is constructed, because the plug-in is given its host and must
    // not outlive it.
    ZetRecordingSender sender;
    ZetSource source;
    ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, 7, ZetBenchHeap());
    ZetMedia format;
    ZetMediaConstruct(&format, 96, "H264-SVC", ZetBenchHeap());
    format.clockRate = 90000;
    ZetEncoderPlugIn *encoder =
        ZetH264SvcEncoderPlugInGetType()->Construct(&source, &format, sender.host(), 0, ZetBenchHeap());
    // Both are destructed before the null test, so the early return has nothing left to clean up.
    ZetMediaDestruct(&format);
    ZetSourceDestruct(&source);
    if (encoder == nullptr)
        return stream;
    // The cast is valid only because the encoder came from the Construct of this very plug-in
    // type.
    auto *plugIn = reinterpret_cast<ZetH264SvcEncoderPlugIn *>(encoder);
    ZetH264SvcEncoderPlugInSetFrameDimensions(plugIn, kWidth, kHeight, 1, 1);
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    ZetH264EncoderGetEncCfg(&plugIn->encoder, &cfg);
    ZetH264EncSLyrCfg layers[3];
    // The lists end with a null pointer. Only two layers are fetched from the encoder; the third
    // is made from the second below.
    ZetH264EncSLyrCfg *out[4] = {&layers[0], &layers[1], nullptr, nullptr};
    for (ZetH264EncSLyrCfg &l : layers)
        ZetH264EncSLyrCfgConstructDefault(&l);
    ZetH264EncoderGetEncSLyrCfgs(&plugIn->encoder, out);
    ZetH264EncSLyrCfgAssign(&layers[2], &layers[1]);
    const ZetH264EncSLyrCfg *list[4] = {&layers[0], &layers[1], &layers[2], nullptr};
    // The result is kept rather than acted on at once, so that the layers, the configuration and
    // the encoder are released on failure too.
    const bool configured = ZetH264SvcEncoderPlugInSetParams(plugIn, &cfg, list);
    for (ZetH264EncSLyrCfg &l : layers)
        ZetH264EncSLyrCfgDestruct(&l);
    ZetH264EncCfgDestruct(&cfg);
    // Counts finished pictures by their marker packets. It works on a copy of the recording, since
    // packets may still be arriving while it counts.
    auto frameEnds = [&] {
        size_t n = 0;
        for (const ZetRecordingSender::Sent &s : sender.sentCopy())
            n += s.info.marker != 0;
        return n;
    };
    bool encoded = configured;
    for (uint32_t t = 0; encoded && t < kPictures; ++t) {
        ZetYuv420Image image{};
        ZetYuv420ImageConstruct(&image, kWidth, kHeight, ZetBenchHeap(), ZetBenchHeap());
        // The arithmetic is unsigned, so y * 3 - 2 * t may wrap in the top rows, which is harmless
        // as only the low byte is kept. At x 10, y 4, t 2 the sample is 34 ^ 8 = 42.
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                ZetYuv420ImageGetYData(&image)[y * ZetYuv420ImageGetYStride(&image) + x] =
                    (uint8_t)((x * 2 + y + 5 * t) ^ (y * 3 - 2 * t));
        // The chroma planes have half the width and height and do not depend on t, so only luma
        // moves. U runs from 100 to 123, V from 150 down to 135.
        for (uint32_t y = 0; y < kHeight / 2; ++y)
            for (uint32_t x = 0; x < kWidth / 2; ++x) {
                ZetYuv420ImageGetUData(&image)[y * ZetYuv420ImageGetUStride(&image) + x] = (uint8_t)(100 + x / 8);
                ZetYuv420ImageGetVData(&image)[y * ZetYuv420ImageGetVStride(&image) + x] = (uint8_t)(150 - y / 8);
            }
        ZetVideoFrame frame;
        const int64_t capture = (int64_t)t * kFrameTime;
        ZetVideoFrameConstruct(&frame, &image, 1, 1, capture, capture, ZetBenchHeap());
        ZetYuv420ImageDestruct(&image);
        encoder->type->SendFrame(encoder, reinterpret_cast<ZetMediaFrame *>(&frame));
        ZetVideoFrameDestruct(&frame);
        // Pictures go through one at a time: the next is sent only after the marker of this one
        // was recorded. A picture that never completes ends the loop and makes Encode return with
        // ok false.
        encoded = ZetTestWaitUntil([&] { return frameEnds() >= t + 1; });
    }
    // The encoder is stopped and released before the recording is read for the last time below,
    // and on the failure path as well.
    encoder->type->Stop(encoder);
    ZetCodecRelease(encoder);
    if (!encoded)
        return stream;
    uint32_t timestamp = 0;
    for (const ZetRecordingSender::Sent &s : sender.sentCopy()) {
        // A nonzero increment opens a new frame: increments 3000, 0, 0, 3000 make a frame of three
        // packets and start a second. The first packet must open one whatever its increment, or
        // back() below would be called on an empty vector.
        const bool starts = stream.all.empty() || s.info.timestampIncrement != 0;
        timestamp += s.info.timestampIncrement;
        // Sequence numbers start at 1000 and rise by one without gaps; the cast wraps them at
        // 65536, as RTP does.
        const Packet p{(uint16_t)(1000 + stream.all.size()), timestamp, s.bytes, s.info.marker != 0};
        stream.all.push_back(p);
        if (starts) {
            stream.allUnits.emplace_back();
            stream.baseUnits.emplace_back();
        }
        for (const Bytes &unit : ZetH264PayloadUnits(p.payload)) {
            // PACSI describes the packet and is not coded picture data, so the directly fed
            // decoders do not get it. DependencyId below is given the whole payload and still sees
            // it.
            if ((unit[0] & 0x1F) == 30)
                continue;
            stream.allUnits.back().push_back(unit);
            if (DependencyId(p.payload) == 0)
                stream.baseUnits.back().push_back(unit);
        }
    }
    stream.ok = !stream.all.empty();
    return stream;
}

const Stream &TheStream() {
    // The initializer runs once per process, and the plug-in module is initialized before Encode
    // asks for the encoder type. Each benchmark calls this ahead of its timed loop, so encoding is
    // not measured.
    static const Stream stream = [] {
        ZetH264SvcPlugInInitialize();
        return Encode();
    }();
    return stream;
}

// One plug-in instance through the recording receiver: every packet, then the
// release, which waits for the dispatcher. Frames shown and counted as not shown.
int64_t ThroughPlugIn(const std::vector<Packet> &packets) {
    // Declared first so that it outlives the decoder, which delivers frames to its host until it
    // is released.
    ZetRecordingReceiver receiver;
    ZetSource source;
    ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, 7, ZetBenchHeap());
    ZetMedia format;
    ZetMediaConstruct(&format, 96, "H264-SVC", ZetBenchHeap());
    format.clockRate = 90000;
    ZetDecoderPlugIn *decoder =
        ZetH264SvcDecoderPlugInGetType()->Construct(&source, &format, receiver.host(), 0, ZetBenchHeap());
    ZetMediaDestruct(&format);
    ZetSourceDestruct(&source);
    if (decoder == nullptr)
        return -1;
    for (const Packet &p : packets) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, ZetBenchHeap());
        header.sequenceNumber = p.seq;
        header.timestamp = p.timestamp;
        header.marker = p.marker;
        ZetMediaPayload media;
        ZetMediaPayloadConstruct(&media, ZetBenchHeap());
        ZetMediaPayloadEntry entry;
        ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, p.payload.data(), p.payload.size(),
                                          ZetBenchHeap());
        ZetMediaPayloadAddEntry(&media, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
        ZetMediaPayloadEntryDestruct(&entry);
        decoder->type->ReceivePacket(decoder, &header, &media);
        ZetMediaPayloadDestruct(&media);
        ZetRtpHeaderDestruct(&header);
    }
    ZetCodecRelease(decoder);
    // Read only after the release; earlier, frames still in the dispatcher would be missed. Both
    // kinds are summed, so the rate covers frames handled, not just frames shown.
    return (int64_t)(receiver.videoFrames.size() + receiver.framesCounted);
}

void SvcPlugIn(benchmark::State &state) {
    const Stream &stream = TheStream();
    if (!stream.ok) {
        state.SkipWithError("encoding failed");
        return;
    }
    ZetRecordingCodecHost codecHost;
    // Indexed by level, so slot 0 stays unset. The limits are not tied to one decoder, so they are
    // saved here and put back after the loop; a failed construct breaks rather than returns, so
    // that the restore still runs.
    uint32_t ages[4];
    for (uint32_t level = 1; level <= 3; ++level) {
        ages[level] = ZetSvcDecoderGetMaxPacketAge(level);
        ZetSvcDecoderSetMaxPacketAge(level, 0);
    }
    int64_t frames = 0;
    for (auto _ : state) {
        const int64_t n = ThroughPlugIn(stream.all);
        if (n < 0) {
            state.SkipWithError("construct failed");
            break;
        }
        frames += n;
    }
    for (uint32_t level = 1; level <= 3; ++level)
        ZetSvcDecoderSetMaxPacketAge(level, ages[level]);
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
// The plug-in works on threads of its own, which the CPU time of this thread would miss, so wall
// time is used.
BENCHMARK(SvcPlugIn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The landed decoder on the units of all layers or of the base layer, the top
// layer's picture fetched per frame.
void LandedDecoder(benchmark::State &state, uint32_t layers) {
    const Stream &stream = TheStream();
    if (!stream.ok) {
        state.SkipWithError("encoding failed");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) {
        // The decoder is built and destructed in every iteration because ThroughPlugIn does the
        // same with the plug-in.
        ZetH264DecCfg cfg;
        ZetH264DecCfgConstruct(&cfg);
        ZetH264DecCfgSetMaxThreads(&cfg, 1);
        ZetH264Decoder decoder;
        ZetH264DecoderConstruct(&decoder, &cfg, ZetBenchHeap());
        ZetH264DecCfgDestruct(&cfg);
        ZetH264DecoderSetNumSLyrsToDecode(&decoder, layers, ZET_H264_LOOP_MULTI);
        uint32_t timestamp = 0;
        // Both choices are lvalues of the same type, so the loop binds to the stored vector and
        // nothing is copied.
        for (const std::vector<Bytes> &units : layers == 1 ? stream.baseUnits : stream.allUnits) {
            // 3000 ticks of a 90000 Hz clock are one thirtieth of a second.
            timestamp += 3000;
            for (const Bytes &unit : units) {
                // Points straight at the bytes of the unit, without a copy. The const_cast is
                // needed because the field is not const.
                ZetDataBuffer buffer{nullptr, const_cast<uint8_t *>(unit.data()), (uint32_t)unit.size(), 0};
                uint32_t complete = 0;
                ZetH264DecoderDecode(&decoder, &buffer, 1, timestamp, &complete);
            }
            ZetYuv420Image image;
            ZetYuv420ImageConstructDefault(&image, ZetBenchHeap());
            ZetH264DecodedImageInfo info;
            ZetH264DecodedImageInfoConstructDefault(&info);
            uint8_t more = 0;
            // Layers are numbered from 0, hence layers - 1 for the top one. A result of 0 adds one
            // frame; any other adds none, so a missing picture lowers the rate.
            frames += ZetH264DecoderGetYuv420Image(&decoder, layers - 1, &image, &info, &more) == 0;
            ZetH264DecodedImageInfoDestruct(&info);
            ZetYuv420ImageDestruct(&image);
        }
        ZetH264DecoderDestruct(&decoder);
    }
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
// Wrappers with fixed layer counts give each case a name of its own for PrintRatios to look up.
void LandedDecoderThreeLayers(benchmark::State &state) { LandedDecoder(state, 3); }
void LandedDecoderBaseLayer(benchmark::State &state) { LandedDecoder(state, 1); }
BENCHMARK(LandedDecoderThreeLayers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LandedDecoderBaseLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

// libavcodec's h264 decoder, one thread, one Annex B access unit per frame.
void LibavcodecBaseLayer(benchmark::State &state) {
    const Stream &stream = TheStream();
    if (!stream.ok) {
        state.SkipWithError("encoding failed");
        return;
    }
    // Built before decoding is timed. Each unit gets a four-byte start code in front, so a unit of
    // 10 bytes takes 14.
    std::vector<Bytes> accessUnits;
    for (const std::vector<Bytes> &units : stream.baseUnits) {
        accessUnits.emplace_back();
        for (const Bytes &unit : units) {
            accessUnits.back().insert(accessUnits.back().end(), {0, 0, 0, 1});
            accessUnits.back().insert(accessUnits.back().end(), unit.begin(), unit.end());
        }
    }
    ZetBenchLibavcodecDecode(state, accessUnits);
}
BENCHMARK(LibavcodecBaseLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // UseRealTime adds the "/real_time" suffix to the registered names, so it has to be part of
    // these. The time of the first name is divided by that of the second: 90 ms direct against 100
    // ms through the plug-in gives 0.9. The third pair compares unequal work, one layer against
    // three.
    reporter.PrintRatios(
        {{"three layers, landed decoder / plug-in", "LandedDecoderThreeLayers/real_time", "SvcPlugIn/real_time"},
         {"base layer, libavcodec / landed decoder", "LibavcodecBaseLayer/real_time", "LandedDecoderBaseLayer/real_time"},
         {"libavcodec on the base layer / plug-in on three", "LibavcodecBaseLayer/real_time", "SvcPlugIn/real_time"}});
    benchmark::Shutdown();
    return 0;
}
