// libavcodec's H.264 decoder on one thread, as a player feeds it: whole access
// units in Annex B form, a fresh decoder per iteration, every picture taken.
// The peer the decoder benchmarks are measured against.
#pragma once

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

// Decodes the access units once an iteration and reports "frames/s".
inline void ZetBenchLibavcodecDecode(benchmark::State &state, const std::vector<std::vector<uint8_t>> &accessUnits) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int64_t frames = 0;
    for (auto _ : state) {
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        avcodec_open2(ctx, codec, nullptr);
        const auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                ++frames;
                av_frame_unref(frame);
            }
        };
        for (const std::vector<uint8_t> &au : accessUnits) {
            av_new_packet(packet, (int)au.size());
            memcpy(packet->data, au.data(), au.size());
            avcodec_send_packet(ctx, packet);
            av_packet_unref(packet);
            drain();
        }
        avcodec_send_packet(ctx, nullptr);
        drain();
        avcodec_free_context(&ctx);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
