// Stream harness of the encoder tests: slices collected from the band
// callbacks in picture order, one in-process libavcodec decoder, the
// reconstruction cropped for comparison, and ffmpeg-generated input pictures.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/ZetH264IntraPictureHarness.h"
#include "ZetH264EncTestCoder.h"

namespace zet_h264_enc_test {

using zet_h264_test::Yuv420;

// Slices as the callbacks hand them over, put back into picture order.
struct Collector {
    ZetAllocator *allocator;
    // Bytes reserved for each slice buffer, 1,048,576 by default. Get reads it on each call, so a
    // change affects only buffers handed out afterwards.
    uint32_t capacity = 1 << 20;
    std::mutex lock;
    // A deque because emplace_back leaves existing elements where they are: pointers returned by
    // Get stay valid while other bands request more. Buffers are released only in the destructor,
    // not per picture.
    std::deque<ZetDataBuffer> buffers;
    // The ordered key makes plain iteration yield band 0 first, then band 1, and within a band the
    // order of completion.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> slices; // (band, order) -> bytes
    std::map<uint32_t, uint32_t> perBand;
    // Counts over the collector's whole life; TakeAccessUnit does not reset it.
    uint32_t sliceCount = 0;

    explicit Collector(ZetAllocator *a) : allocator(a) {}
    ~Collector() {
        for (ZetDataBuffer &b : buffers)
            ZetDataBufferDestruct(&b);
    }
    static ZetDataBuffer *Get(void *user, const ZetH264EncBandJob *) {
        auto *self = static_cast<Collector *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->buffers.emplace_back();
        ZetDataBufferConstructWithCapacity(&self->buffers.back(), self->capacity, self->allocator);
        return &self->buffers.back();
    }
    // The order number is the count of slices already finished in that band, so bands may
    // interleave freely but one band's slices must finish in coding order. Completions from bands
    // 1, 0, 1 get keys {1,0}, {0,0}, {1,1} and come out as band 0, then both of band 1. The bytes
    // are copied here.
    static void Done(void *user, ZetDataBuffer *buffer, const ZetH264EncBandJob *job) {
        auto *self = static_cast<Collector *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        const uint32_t order = self->perBand[job->bandIndex]++;
        self->slices[{job->bandIndex, order}].assign(buffer->data, buffer->data + buffer->length);
        ++self->sliceCount;
    }
    // The picture's slices in band order; cleared for the next picture.
    std::vector<uint8_t> TakeAccessUnit() {
        // Takes no lock, so call it only after the picture's callbacks have returned.
        std::vector<uint8_t> unit;
        for (auto &[key, bytes] : slices)
            unit.insert(unit.end(), bytes.begin(), bytes.end());
        slices.clear();
        perBand.clear();
        return unit;
    }
};

// One libavcodec decoder across the pictures of a stream.
class Decoder {
  public:
    Decoder() {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        // Frame threading would hold pictures back, while Decode expects a frame straight after
        // its packet.
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // A failed open is only remembered here and shows up as false from each Decode call.
        open_ = avcodec_open2(context_, codec, nullptr) == 0;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    bool Decode(const std::vector<uint8_t> &unit, Yuv420 *picture) {
        // av_new_packet adds the zeroed padding that libavcodec's bitstream readers need past the
        // end, which the vector lacks.
        if (!open_ || av_new_packet(packet_, (int)unit.size()) != 0)
            return false;
        memcpy(packet_->data, unit.data(), unit.size());
        const int sent = avcodec_send_packet(context_, packet_);
        // Released before the result is checked, so the failure path does not leak the packet's
        // data.
        av_packet_unref(packet_);
        // One unit must yield one picture at once; a decoder asking for more input counts as
        // failure too.
        if (sent != 0 || avcodec_receive_frame(context_, frame_) != 0)
            return false;
        *picture = Yuv420(frame_->width, frame_->height);
        // Rows are copied singly because linesize may exceed the visible width, while the
        // destination is tightly packed.
        const auto copy = [&](int plane, std::vector<uint8_t> &to, int32_t w, int32_t h) {
            for (int32_t row = 0; row < h; ++row)
                memcpy(to.data() + (size_t)(row * w), frame_->data[plane] + row * frame_->linesize[plane], (size_t)w);
        };
        copy(0, picture->y, picture->width, picture->height);
        copy(1, picture->u, picture->ChromaW(), picture->ChromaH());
        copy(2, picture->v, picture->ChromaW(), picture->ChromaH());
        return true;
    }

  private:
    AVCodecContext *context_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *frame_ = nullptr;
    bool open_ = false;
};

// The reconstruction cropped to the configured size.
inline Yuv420 Reconstruction(const ZetH264Picture *p, int32_t w, int32_t h) {
    // Keeps the top-left w x h samples, so coding padding at the right and bottom is dropped.
    Yuv420 out(w, h);
    for (int32_t y = 0; y < h; ++y)
        memcpy(out.y.data() + (size_t)(y * w), p->luma + (ptrdiff_t)y * p->lumaStride, (size_t)w);
    for (int32_t y = 0; y < out.ChromaH(); ++y) {
        memcpy(out.u.data() + (size_t)(y * out.ChromaW()), p->cb + (ptrdiff_t)y * p->chromaStride,
               (size_t)out.ChromaW());
        memcpy(out.v.data() + (size_t)(y * out.ChromaW()), p->cr + (ptrdiff_t)y * p->chromaStride,
               (size_t)out.ChromaW());
    }
    return out;
}

// The parameter sets of coded layer 0, with start codes.
inline std::vector<uint8_t> ParameterSets(ZetH264Encoder *e, ZetAllocator *allocator) {
    std::vector<uint8_t> out;
    ZetDataBuffer sps, pps[ZET_H264_ENC_PPS_BUFFERS];
    ZetDataBufferConstructWithCapacity(&sps, 1024, allocator);
    for (ZetDataBuffer &b : pps)
        ZetDataBufferConstructWithCapacity(&b, 256, allocator);
    // Stays 0 if the PPS call fails before setting it, so no PPS bytes are appended; EXPECT_EQ
    // records the failure without stopping.
    uint32_t count = 0;
    EXPECT_EQ(ZetH264EncoderWriteSpsNalUnit(e, 0, &sps), 0u);
    EXPECT_EQ(ZetH264EncoderWritePpsNalUnits(e, 0, pps, &count), 0u);
    out.insert(out.end(), sps.data, sps.data + sps.length);
    for (uint32_t i = 0; i < count; ++i)
        out.insert(out.end(), pps[i].data, pps[i].data + pps[i].length);
    ZetDataBufferDestruct(&sps);
    for (ZetDataBuffer &b : pps)
        ZetDataBufferDestruct(&b);
    return out;
}

// I420 pictures of an ffmpeg lavfi source (e.g. "testsrc2"), read one at a
// time from a pipe so no file is kept.
class LavfiSource {
  public:
    LavfiSource(const std::string &source, uint32_t w, uint32_t h, uint32_t frames) : w_(w), h_(h) {
        const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i " + source +
                                    "=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                    ":rate=30 -frames:v " + std::to_string(frames) +
                                    " -pix_fmt yuv420p -f rawvideo -";
        // popen succeeds once a shell starts, so a missing ffmpeg appears as false from the first
        // Next.
        pipe_ = popen(command.c_str(), "r");
    }
    ~LavfiSource() {
        if (pipe_ != nullptr)
            pclose(pipe_);
    }
    // A copy would close the same pipe twice.
    LavfiSource(const LavfiSource &) = delete;
    LavfiSource &operator=(const LavfiSource &) = delete;
    // The next picture into the image; false at the end of the source.
    bool Next(ZetYuv420Image *image) {
        if (pipe_ == nullptr)
            return false;
        const auto read = [&](uint8_t *plane, uint32_t stride, uint32_t w, uint32_t h) {
            for (uint32_t y = 0; y < h; ++y)
                if (fread(plane + (size_t)y * stride, 1, w, pipe_) != w)
                    return false;
            return true;
        };
        // The && chain fixes the read order to Y, U, V as in the stream. A 64x48 picture takes
        // 3072 + 768 + 768 bytes. Sizes must be even, since chroma is halved. On a short read the
        // image may be partly overwritten.
        return read(ZetYuv420ImageGetYData(image), ZetYuv420ImageGetYStride(image), w_, h_) &&
               read(ZetYuv420ImageGetUData(image), ZetYuv420ImageGetUStride(image), w_ / 2, h_ / 2) &&
               read(ZetYuv420ImageGetVData(image), ZetYuv420ImageGetVStride(image), w_ / 2, h_ / 2);
    }

  private:
    uint32_t w_, h_;
    FILE *pipe_ = nullptr;
};

} // namespace zet_h264_enc_test
