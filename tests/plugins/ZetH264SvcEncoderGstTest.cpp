// An AVC instance of the H.264-SVC encoder plug-in as a stock receiver sees
// it: its packets, given RTP headers, go through GStreamer's H.264
// depayloader, and libavcodec decodes what comes out. The oracle for each
// picture is the picture the encoder was given.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ZetH264SvcEncoderTestSupport.h"
#include "plugins/ZetH264SvcPlugIn.h"
#include "support/ZetLogCapture.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestGst.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"

using namespace zet_h264_svc_encoder_test;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kWidth = 352, kHeight = 288;
constexpr uint32_t kPictures = 10;

uint8_t Pattern(uint32_t t, int plane, uint32_t x, uint32_t y) {
    if (plane != 0)
        return (uint8_t)(plane == 1 ? 96 + (x + 2 * t) % 64 : 160 - (y + t) % 48);
    return (uint8_t)(128 + 70 * std::sin((x + 4.0 * t) / 19.0) * std::cos((y + 2.0 * t) / 11.0));
}

// Ends the test when GStreamer lacks the element: skipped, or failed under CI.
#define ZET_GST_ELEMENT_FIND(name)                                                                       \
    if (GstElementFactory *factory = gst_element_factory_find(name); factory != nullptr) {             \
        gst_object_unref(factory);                                                                     \
    } else if (ZetTestPeerRequired()) {                                                                \
        FAIL() << "test peer missing under CI: GStreamer's " name " (package gstreamer1.0-plugins-good)";  \
    } else {                                                                                           \
        GTEST_SKIP() << "test peer missing: GStreamer's " name " (package gstreamer1.0-plugins-good)";     \
    }

// RTP packets through appsrc ! rtph264depay ! appsink: the byte-stream access units it hands on.
std::vector<Bytes> Depayload(const std::vector<Bytes> &packets) {
    return ZetGstRunPipeline("rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au",
                             "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96", packets);
}

// Each access unit decoded on its own, strictly: the luma planes, and the units refused.
std::vector<Bytes> DecodeLuma(const std::vector<Bytes> &units, int *errors) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    context->err_recognition = AV_EF_EXPLODE;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::vector<Bytes> pictures;
    const auto take = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            Bytes luma;
            for (int y = 0; y < frame->height; ++y)
                luma.insert(luma.end(), frame->data[0] + y * frame->linesize[0],
                            frame->data[0] + y * frame->linesize[0] + frame->width);
            pictures.push_back(std::move(luma));
        }
    };
    if (avcodec_open2(context, codec, nullptr) == 0) {
        for (const Bytes &unit : units) {
            if (av_new_packet(packet, (int)unit.size()) != 0)
                break;
            memcpy(packet->data, unit.data(), unit.size());
            *errors += avcodec_send_packet(context, packet) < 0;
            av_packet_unref(packet);
            take();
        }
        avcodec_send_packet(context, nullptr);
        take();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return pictures;
}

// Peak signal-to-noise ratio of a luma plane against picture t's pattern, in dB.
double LumaPsnr(const Bytes &luma, uint32_t t) {
    double squares = 0;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const double d = (double)luma[y * kWidth + x] - Pattern(t, 0, x, y);
            squares += d * d;
        }
    return 10 * std::log10(255.0 * 255.0 * kWidth * kHeight / std::max(squares, 1.0));
}

class H264SvcEncoderGst : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetGstInit();
        ASSERT_TRUE(ZetH264SvcPlugInInitialize());
        clock_.driveMonotonicTime(); // standing still: no sample waits long enough to be skipped
    }
    void TearDown() override { ZetH264SvcPlugInUninitialize(); }

    // The AVC instance's packets for kPictures pictures, with RTP headers.
    std::vector<Bytes> Encode() {
        ZetEncoderPlugIn *encoder = ConstructEncoder("H264", ZET_MEDIA_TYPE_VIDEO, &sender_, allocator_);
        EXPECT_NE(encoder, nullptr);
        if (encoder == nullptr)
            return {};
        for (uint32_t t = 0; t < kPictures; ++t) {
            const ZetTime capture = (ZetTime)t * 33333333;
            const auto pattern = [t](int plane, uint32_t x, uint32_t y) { return Pattern(t, plane, x, y); };
            EXPECT_TRUE(SendPicture(encoder, kWidth, kHeight, pattern, capture, capture, allocator_));
            EXPECT_TRUE(ZetTestWaitUntil([&] { return SamplesDone(log_) >= t + 1; }));
        }
        encoder->type->Stop(encoder);
        ZetCodecRelease(encoder);
        std::vector<Bytes> packets;
        uint32_t timestamp = 0x12345678;
        uint16_t seq = 0xFFF0; // the sequence number wraps within the stream
        for (const ZetRecordingSender::Sent &s : sender_.sentCopy()) {
            timestamp += s.info.timestampIncrement;
            Bytes packet = {0x80,
                            uint8_t(96 | (s.info.marker ? 0x80 : 0)),
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            uint8_t(timestamp >> 24),
                            uint8_t(timestamp >> 16),
                            uint8_t(timestamp >> 8),
                            uint8_t(timestamp),
                            0x0B,
                            0xAD,
                            0xCA,
                            0xFE};
            packet.insert(packet.end(), s.bytes.begin(), s.bytes.end());
            packets.push_back(std::move(packet));
            ++seq;
        }
        return packets;
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    ZetTestClock clock_;
    ZetRecordingCodecHost host_;
    ZetRecordingSender sender_;
};

TEST_F(H264SvcEncoderGst, RtpH264DepayHandsOnAccessUnitsThatDecodeToThePicturesSent) {
    ZET_GST_ELEMENT_FIND("rtph264depay");
    const std::vector<Bytes> packets = Encode();
    ASSERT_GT(packets.size(), (size_t)kPictures); // some pictures take several packets
    const std::vector<Bytes> units = Depayload(packets);
    ASSERT_EQ(units.size(), (size_t)kPictures);
    int errors = 0;
    const std::vector<Bytes> pictures = DecodeLuma(units, &errors);
    EXPECT_EQ(errors, 0);
    ASSERT_EQ(pictures.size(), (size_t)kPictures);
    for (uint32_t t = 0; t < kPictures; ++t) {
        SCOPED_TRACE("picture " + std::to_string(t));
        ASSERT_EQ(pictures[t].size(), (size_t)kWidth * kHeight);
        // Each picture is its own source, not a neighbour's.
        const double own = LumaPsnr(pictures[t], t);
        EXPECT_GT(own, 30.0);
        if (t > 0) {
            EXPECT_GT(own, LumaPsnr(pictures[t], t - 1) + 3.0);
        }
        if (t + 1 < kPictures) {
            EXPECT_GT(own, LumaPsnr(pictures[t], t + 1) + 3.0);
        }
    }
}

} // namespace
