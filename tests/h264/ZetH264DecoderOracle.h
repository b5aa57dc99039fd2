// The decoder tests' harness: streams cut into NAL units and access units, the
// same units decoded by libavcodec (one thread) as the oracle and by our
// decoder (one NAL unit per call, no start codes), and a frame comparison that
// names the first differing macroblock.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ZetH264SliceFixtures.h"
#include "h264/ZetH264Decoder.h"
#include "Os/ZetLog.h"
#include "support/ZetTestAllocator.h"

namespace zet_h264_test {

// The decoder fixtures, generated once per build tree.
inline std::string DecoderFixture(const std::string &name) {
    static const bool made = [] {
        const std::string command = std::string("bash '") + ZET_TESTS_DIR +
                                    "/h264/fixtures/make_decoder_fixtures.sh' '" + FixtureDir() + "' '" +
                                    ZET_H264_HARNESS + "'";
        return std::system(command.c_str()) == 0;
    }();
    EXPECT_TRUE(made) << "decoder fixture generation failed";
    return FixtureDir() + "/dec_" + name + ".264";
}

// A NAL unit as sent without start code: header byte and escaped payload.
struct Unit {
    Bytes bytes;
    uint8_t type;
    bool startsPicture; // a slice with first_mb_in_slice 0
};

inline std::vector<Unit> SplitUnits(const Bytes &stream) {
    std::vector<Unit> units;
    for (const RawNal &raw : SplitRaw(stream)) {
        Unit unit{{(uint8_t)(raw.ref << 5 | raw.type)}, raw.type, false};
        unit.bytes.insert(unit.bytes.end(), raw.payload.begin(), raw.payload.end());
        if (raw.type == ZET_H264_NAL_SLICE || raw.type == ZET_H264_NAL_IDR_SLICE) {
            ZetBitstream s;
            ZetBitstreamConstruct(&s, raw.rbsp.data(), (uint32_t)raw.rbsp.size(), ZET_FALSE);
            uint32_t firstMb = 1;
            ZetH264BitReaderGetUe32(&s, &firstMb);
            unit.startsPicture = firstMb == 0;
        }
        units.push_back(std::move(unit));
    }
    return units;
}

// Units grouped into access units: a new one at each slice with first_mb_in_slice 0.
inline std::vector<std::vector<Unit>> AccessUnits(const std::vector<Unit> &units) {
    std::vector<std::vector<Unit>> aus(1);
    bool sliceSeen = false;
    for (const Unit &u : units) {
        if (u.startsPicture && sliceSeen) {
            aus.emplace_back();
            sliceSeen = false;
        }
        sliceSeen = sliceSeen || u.type == ZET_H264_NAL_SLICE || u.type == ZET_H264_NAL_IDR_SLICE;
        aus.back().push_back(u);
    }
    return aus;
}

struct Frame {
    uint32_t width = 0, height = 0;
    Bytes planes[3];
};

inline Frame CopyPlanes(uint32_t width, uint32_t height, const uint8_t *const data[3], const int32_t stride[3]) {
    Frame f{width, height, {}};
    for (int p = 0; p < 3; ++p) {
        const uint32_t w = p ? width / 2 : width, h = p ? height / 2 : height;
        for (uint32_t y = 0; y < h; ++y)
            f.planes[p].insert(f.planes[p].end(), data[p] + (ptrdiff_t)y * stride[p],
                               data[p] + (ptrdiff_t)y * stride[p] + w);
    }
    return f;
}

// libavcodec's frames of the access units (Annex B), in output order.
inline std::vector<Frame> OracleDecode(const std::vector<std::vector<Unit>> &aus) {
    std::vector<Frame> frames;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        return frames;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    const auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const uint8_t *data[3] = {frame->data[0], frame->data[1], frame->data[2]};
            const int32_t stride[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
            frames.push_back(CopyPlanes((uint32_t)frame->width, (uint32_t)frame->height, data, stride));
            av_frame_unref(frame);
        }
    };
    for (const std::vector<Unit> &au : aus) {
        Bytes annexB;
        for (const Unit &u : au) {
            annexB.insert(annexB.end(), {0, 0, 0, 1});
            annexB.insert(annexB.end(), u.bytes.begin(), u.bytes.end());
        }
        av_new_packet(packet, (int)annexB.size());
        memcpy(packet->data, annexB.data(), annexB.size());
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return frames;
}

// One buffer of NAL units into the decoder.
inline uint32_t DecodeBytes(ZetH264Decoder *decoder, const Bytes &bytes, uint32_t timestamp, uint8_t rList,
                            uint32_t *progress) {
    ZetDataBuffer buffer{nullptr, const_cast<uint8_t *>(bytes.data()), (uint32_t)bytes.size(), 0};
    uint32_t ignored = 0;
    return ZetH264DecoderDecode(decoder, &buffer, rList, timestamp, progress != nullptr ? progress : &ignored);
}

// The visible samples of an image handed out by the decoder.
inline Frame ImageFrame(const ZetYuv420Image *image) {
    const uint8_t *data[3] = {ZetYuv420ImageGetYData(image), ZetYuv420ImageGetUData(image),
                              ZetYuv420ImageGetVData(image)};
    const int32_t stride[3] = {(int32_t)ZetYuv420ImageGetYStride(image), (int32_t)ZetYuv420ImageGetUStride(image),
                               (int32_t)ZetYuv420ImageGetVStride(image)};
    return CopyPlanes(ZetYuv420ImageGetWidth(image), ZetYuv420ImageGetHeight(image), data, stride);
}

// A decoder built for single-layer streams (the configuration of an "H264" payload).
struct TestDecoder {
    ZetTestAllocator allocator;
    ZetH264Decoder decoder;
    bool built = false;

    explicit TestDecoder(uint32_t maxThreads = 1, uint32_t annexB = 0) {
        // The log module stays up for the test process: a full stop would forget
        // the categories other modules keep by number.
        static const bool logHeld = ZetLogInitialize() != ZET_FALSE;
        EXPECT_TRUE(logHeld);
        EXPECT_TRUE(ZetH264DecoderInitialize());
        ZetH264DecCfg cfg;
        ZetH264DecCfgConstruct(&cfg);
        ZetH264DecCfgSetMaxSLyrs(&cfg, 1);
        ZetH264DecCfgSetMaxThreads(&cfg, maxThreads);
        ZetH264DecCfgSetAnnexB(&cfg, annexB);
        built = ZetH264DecoderConstruct(&decoder, &cfg, allocator) != nullptr;
        EXPECT_TRUE(built);
    }
    ~TestDecoder() {
        if (built)
            ZetH264DecoderDestruct(&decoder);
        ZetH264DecoderUninitialize();
    }
    TestDecoder(const TestDecoder &) = delete;
    TestDecoder &operator=(const TestDecoder &) = delete;

    uint32_t Decode(const Bytes &bytes, uint32_t timestamp = 0, uint8_t rList = 0) {
        return DecodeBytes(&decoder, bytes, timestamp, rList, nullptr);
    }

    // The image of the access unit (status 0) copied out, or the status.
    uint32_t Output(Frame *out, ZetH264DecodedImageInfo *info = nullptr) {
        ZetYuv420Image image;
        ZetYuv420ImageConstructDefault(&image, allocator);
        ZetH264DecodedImageInfo local;
        uint8_t more = 0;
        const uint32_t status =
            ZetH264DecoderGetYuv420Image(&decoder, 0, &image, info != nullptr ? info : &local, &more);
        if (status == ZET_H264_STATUS_OK) {
            *out = ImageFrame(&image);
            EXPECT_EQ(more, 0);
        }
        ZetYuv420ImageDestruct(&image);
        return status;
    }
};

struct OurRun {
    std::vector<Frame> frames;
    uint32_t firstFailure = 0; // first nonzero status of any call
};

inline OurRun OurDecode(const std::vector<std::vector<Unit>> &aus) {
    TestDecoder d;
    OurRun run;
    uint32_t timestamp = 0;
    for (const std::vector<Unit> &au : aus) {
        for (const Unit &u : au) {
            const uint32_t status = d.Decode(u.bytes, timestamp);
            // Recovery points and encoder banners are SEI messages this decoder does not read.
            if (u.type == ZET_H264_NAL_SEI && status == ZET_H264_STATUS_UNSUPPORTED_SEI)
                continue;
            if (status != 0 && run.firstFailure == 0)
                run.firstFailure = status;
        }
        Frame f;
        if (d.Output(&f) == ZET_H264_STATUS_OK)
            run.frames.push_back(std::move(f));
        timestamp += 3000;
    }
    return run;
}

// "" when equal, else where the first difference lies.
inline std::string FirstDifference(const Frame &ours, const Frame &theirs) {
    if (ours.width != theirs.width || ours.height != theirs.height)
        return "size " + std::to_string(ours.width) + "x" + std::to_string(ours.height) + " against " +
               std::to_string(theirs.width) + "x" + std::to_string(theirs.height);
    static const char *const names[3] = {"Y", "Cb", "Cr"};
    for (int p = 0; p < 3; ++p) {
        const uint32_t w = p ? ours.width / 2 : ours.width, size = p ? 8 : 16;
        for (size_t i = 0; i < ours.planes[p].size(); ++i)
            if (ours.planes[p][i] != theirs.planes[p][i]) {
                const uint32_t x = (uint32_t)(i % w), y = (uint32_t)(i / w);
                std::ostringstream text;
                text << names[p] << " sample (" << x << ", " << y << ") in macroblock (" << x / size << ", "
                     << y / size << "): " << (int)ours.planes[p][i] << " against " << (int)theirs.planes[p][i];
                return text.str();
            }
    }
    return "";
}

} // namespace zet_h264_test
