// G.711 µ-law: the PCMU plug-in's encode and decode kernels beside
// libavcodec's pcm_mulaw encoder and decoder on the same samples, in blocks of
// one 20 ms packet (160 samples) and of one second (8000). Bytes processed
// count the 16-bit samples on both sides; the ratio lines are theirs / ours
// (above 1: ours is faster).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstring>
#include <vector>

#include "ZetBenchRatio.h"
#include "plugins/ZetPcmuPlugIn.h"

namespace {

std::vector<int16_t> Speechlike(size_t count) {
    std::vector<int16_t> samples(count);
    // Two sines and an index-driven term between -1000 and 1000 peak at 19000 together, so the
    // cast to int16_t cannot overflow. At i = 1 the last term is 7919 % 2001 - 1000 = 916. The
    // values depend on the index alone, so both libraries get identical input.
    for (size_t i = 0; i < count; ++i)
        samples[i] = (int16_t)(12000 * std::sin(0.05 * i) + 6000 * std::sin(0.31 * i + 1) +
                               (int)(i * 7919 % 2001) - 1000);
    return samples;
}

void Ours(benchmark::State &state, bool encode) {
    const size_t count = (size_t)state.range(0);
    const std::vector<int16_t> samples = Speechlike(count);
    std::vector<uint8_t> codes(count);
    // Filled before timing starts, so the decode run reads real µ-law codes instead of zeros.
    ZetPcmuEncode(samples.data(), (uint32_t)count, codes.data());
    std::vector<int16_t> decoded(count);
    for (auto _ : state) {
        if (encode)
            ZetPcmuEncode(samples.data(), (uint32_t)count, codes.data());
        else
            ZetPcmuDecode(codes.data(), (uint32_t)count, decoded.data());
        // Nothing else reads the results, so they are marked as used to keep the compiler from
        // dropping the conversion.
        benchmark::DoNotOptimize(codes.data());
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)count * 2);
}

// Returns an opened mono 8 kHz context that the caller must free, or null: avcodec_free_context
// also clears the pointer it is given. The format fields must be set before avcodec_open2, which
// checks them.
AVCodecContext *Open(const AVCodec *codec) {
    AVCodecContext *context = avcodec_alloc_context3(codec);
    context->sample_rate = 8000;
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&context->ch_layout, 1);
    if (avcodec_open2(context, codec, nullptr) < 0)
        avcodec_free_context(&context);
    return context;
}

void Libavcodec(benchmark::State &state, bool encode) {
    const size_t count = (size_t)state.range(0);
    const std::vector<int16_t> samples = Speechlike(count);
    // libavcodec may read past the end of a packet, so the input carries padding, which the vector
    // sets to zero.
    std::vector<uint8_t> codes(count + AV_INPUT_BUFFER_PADDING_SIZE);
    ZetPcmuEncode(samples.data(), (uint32_t)count, codes.data());
    AVCodecContext *context =
        Open(encode ? avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW) : avcodec_find_decoder(AV_CODEC_ID_PCM_MULAW));
    if (context == nullptr) {
        state.SkipWithError("libavcodec has no pcm_mulaw");
        return;
    }
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    if (encode) {
        // av_frame_get_buffer sizes its allocation from the format, sample count and layout, so
        // these are set first. Decoding leaves the frame empty because avcodec_receive_frame
        // supplies the buffers.
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = 8000;
        frame->nb_samples = (int)count;
        av_channel_layout_default(&frame->ch_layout, 1);
        av_frame_get_buffer(frame, 0);
        std::memcpy(frame->data[0], samples.data(), count * 2);
    }
    for (auto _ : state) {
        if (encode) {
            avcodec_send_frame(context, frame);
            avcodec_receive_packet(context, packet);
            benchmark::DoNotOptimize(packet->data);
            av_packet_unref(packet);
        } else {
            // The packet only borrows the vector's bytes, and av_packet_unref is not called here,
            // so the packet owns nothing.
            packet->data = codes.data();
            packet->size = (int)count;
            avcodec_send_packet(context, packet);
            avcodec_receive_frame(context, frame);
            benchmark::DoNotOptimize(frame->data[0]);
            av_frame_unref(frame);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)count * 2);
    // Drops the borrowed pointer before the packet is freed; the codes vector still owns those
    // bytes.
    if (!encode)
        packet->data = nullptr;
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
}

// The function, the capture name and the argument form names such as Ours/encode/160, which the
// table in main must repeat exactly.
BENCHMARK_CAPTURE(Ours, encode, true)->Arg(160)->Arg(8000);
BENCHMARK_CAPTURE(Libavcodec, encode, true)->Arg(160)->Arg(8000);
BENCHMARK_CAPTURE(Ours, decode, false)->Arg(160)->Arg(8000);
BENCHMARK_CAPTURE(Libavcodec, decode, false)->Arg(160)->Arg(8000);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nlibavcodec's pcm_mulaw over ours (above 1: ours is faster)\n");
    reporter.PrintRatios({
        {"encode 160", "Libavcodec/encode/160", "Ours/encode/160"},
        {"encode 8000", "Libavcodec/encode/8000", "Ours/encode/8000"},
        {"decode 160", "Libavcodec/decode/160", "Ours/decode/160"},
        {"decode 8000", "Libavcodec/decode/8000", "Ours/decode/8000"},
    });
    benchmark::Shutdown();
    return 0;
}
