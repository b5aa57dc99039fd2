// The slice coder's round trip for tests: slices collected from the encode
// call's callbacks in picture order, a one-thread libavcodec decoder, the
// reconstruction cropped to the picture, and a moving test scene.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "h264/ZetH264EncSlice.h"
#include "support/ZetH264IntraPictureHarness.h"
#include "support/ZetToolRun.h"
#include "ZetH264EncTestCoder.h"

namespace zet_h264_enc_test {

using zet_h264_test::FirstDifferingMacroblock;
using zet_h264_test::Yuv420;

// Slices as the callbacks hand them over, put back into picture order.
struct Collector {
    ZetAllocator *allocator;
    uint32_t capacity = 1 << 20;
    std::mutex lock;
    std::deque<ZetDataBuffer> buffers;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<uint8_t>> slices; // (layer, band, order) -> bytes
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> perBand;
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
    static void Done(void *user, ZetDataBuffer *buffer, const ZetH264EncBandJob *job) {
        auto *self = static_cast<Collector *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        const uint32_t order = self->perBand[{job->layerIndex, job->bandIndex}]++;
        self->slices[{job->layerIndex, job->bandIndex, order}].assign(buffer->data, buffer->data + buffer->length);
        ++self->sliceCount;
    }
    // The picture's slices in layer and band order, `prefix` before each base
    // layer slice; cleared for the next picture.
    std::vector<uint8_t> TakeAccessUnit(const std::vector<uint8_t> &prefix = {}) {
        std::vector<uint8_t> unit;
        for (auto &[key, bytes] : slices) {
            if (std::get<0>(key) == 0)
                unit.insert(unit.end(), prefix.begin(), prefix.end());
            unit.insert(unit.end(), bytes.begin(), bytes.end());
        }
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
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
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
        if (!open_ || av_new_packet(packet_, (int)unit.size()) != 0)
            return false;
        memcpy(packet_->data, unit.data(), unit.size());
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent != 0 || avcodec_receive_frame(context_, frame_) != 0)
            return false;
        *picture = Yuv420(frame_->width, frame_->height);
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

// A moving, textured scene: a gradient background, a drifting square and noise.
inline void Scene(ZetYuv420Image *image, uint32_t t) {
    const uint32_t w = ZetYuv420ImageGetWidth(image), h = ZetYuv420ImageGetHeight(image);
    uint8_t *luma = ZetYuv420ImageGetYData(image);
    const uint32_t stride = ZetYuv420ImageGetYStride(image);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t sx = x + 2 * t, sy = y + t;
            uint32_t v = (sx * 3 + sy * 2) & 0xFF;
            if (x >= 40 + 3 * t && x < 90 + 3 * t && y >= 30 + t && y < 80 + t)
                v = 200 + ((x ^ y) & 15);
            v += Mix(x * 7 + y * 131 + t) % 9;
            luma[y * stride + x] = (uint8_t)std::min(v, 255u);
        }
    for (uint32_t y = 0; y < h / 2; ++y)
        for (uint32_t x = 0; x < w / 2; ++x) {
            ZetYuv420ImageGetUData(image)[y * ZetYuv420ImageGetUStride(image) + x] = (uint8_t)(96 + ((x + t) & 31));
            ZetYuv420ImageGetVData(image)[y * ZetYuv420ImageGetVStride(image) + x] = (uint8_t)(160 - ((y + t) & 31));
        }
}

class SliceCoding : public EncoderTest {
  protected:
    // Parameter sets of a coded layer, with start codes.
    std::vector<uint8_t> Headers(uint32_t layer = 0) {
        std::vector<uint8_t> out;
        ZetDataBuffer sps, pps[ZET_H264_ENC_PPS_BUFFERS];
        ZetDataBufferConstructWithCapacity(&sps, 1024, allocator);
        for (ZetDataBuffer &b : pps)
            ZetDataBufferConstructWithCapacity(&b, 256, allocator);
        uint32_t count = 0;
        EXPECT_EQ(ZetH264EncoderWriteSpsNalUnit(&e, layer, &sps), 0u);
        EXPECT_EQ(ZetH264EncoderWritePpsNalUnits(&e, layer, pps, &count), 0u);
        out.insert(out.end(), sps.data, sps.data + sps.length);
        for (uint32_t i = 0; i < count; ++i)
            out.insert(out.end(), pps[i].data, pps[i].data + pps[i].length);
        ZetDataBufferDestruct(&sps);
        for (ZetDataBuffer &b : pps)
            ZetDataBufferDestruct(&b);
        return out;
    }
    void BuildReal(Config &c, uint32_t qp) {
        c.cfg.startCodes = ZET_TRUE;
        // Fixed QP: these cases name the QP each picture is coded at.
        for (ZetH264EncSLyrCfg &s : c.slyr) {
            s.qLyr[0].rateControl.initialQp = qp;
            s.qLyr[0].rateControl.rcMethod = ZET_H264_ENC_RATE_FIXED_QP;
        }
        Build(c);
        e.banding.encodeSlice = ZetH264EncodeSlice;
    }
    // Codes a 176x144 `image` as an IDR picture into buffers of each capacity
    // from..to: a picture that fails does so with 11 (counted in *failed); every
    // other one decodes to the reconstruction and its slices go to `inspect`.
    template <typename Inspect>
    void SweepCapacities(const Image &image, uint32_t from, uint32_t to, uint32_t step, uint32_t *failed,
                         Inspect inspect) {
        const std::vector<uint8_t> headers = Headers();
        const uint32_t idr[3] = {3, 3, 3};
        Decoder decoder; // each unit an IDR picture with its parameter sets
        for (uint32_t capacity = from; capacity <= to; capacity += step) {
            Collector out(allocator);
            out.capacity = capacity;
            const uint32_t status = ZetH264EncoderEncodeFromYuv420Image(&e, idr, &image.image, Collector::Get,
                                                                        Collector::Done, &out, nullptr, nullptr, 0, 0);
            if (status != 0) {
                EXPECT_EQ(status, 11u) << capacity;
                ++*failed;
                continue;
            }
            inspect(capacity, out);
            std::vector<uint8_t> unit = headers, slices = out.TakeAccessUnit();
            unit.insert(unit.end(), slices.begin(), slices.end());
            Yuv420 decoded;
            ASSERT_TRUE(decoder.Decode(unit, &decoded)) << capacity;
            EXPECT_EQ(FirstDifferingMacroblock(Reconstruction(e.banding.bands[0][0].work->reconstruction, 176, 144),
                                               decoded),
                      "")
                << capacity;
        }
    }
    // Encodes `pictures` pictures; every decoded picture equals the reconstruction.
    void RoundTrip(const Config &c, uint32_t pictures, uint32_t qp, Collector &out) {
        Decoder decoder;
        Image image(c.cfg.width, c.cfg.height, allocator);
        std::vector<uint8_t> headers = Headers();
        for (uint32_t t = 0; t < pictures; ++t) {
            Scene(&image.image, t);
            ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get, Collector::Done,
                                                          &out, nullptr, nullptr, 0, 0),
                      0u)
                << "picture " << t;
            std::vector<uint8_t> unit = out.TakeAccessUnit();
            if (t == 0)
                unit.insert(unit.begin(), headers.begin(), headers.end());
            Yuv420 decoded;
            ASSERT_TRUE(decoder.Decode(unit, &decoded)) << "picture " << t;
            const ZetH264Picture *rec = e.banding.bands[0][0].work->reconstruction;
            ASSERT_NE(rec, nullptr);
            ASSERT_EQ(FirstDifferingMacroblock(Reconstruction(rec, (int32_t)c.cfg.width, (int32_t)c.cfg.height),
                                               decoded),
                      "")
                << "picture " << t << " at QP " << qp;
        }
    }
};

// The values of one field, in stream order, as ffmpeg's trace_headers prints them.
inline std::vector<int> TracedField(const std::string &trace, const std::string &field) {
    std::vector<int> values;
    size_t at = 0;
    const std::string key = " " + field + " ";
    while ((at = trace.find(key, at)) != std::string::npos) {
        const size_t eq = trace.find(" = ", at);
        values.push_back(std::stoi(trace.substr(eq + 3)));
        at = eq;
    }
    return values;
}

// ffmpeg's trace_headers text of an Annex B stream, with the tool's exit status.
inline std::pair<int, std::string> TraceHeaders(const std::vector<uint8_t> &stream) {
    return ZetRunToolOnDocuments(
        {std::string(stream.begin(), stream.end())},
        "sh -c 'ffmpeg -hide_banner -f h264 -i \"$0\" -c copy -bsf:v trace_headers -f null -'");
}

} // namespace zet_h264_enc_test
