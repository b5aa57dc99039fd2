// The packetiser behind the real encoder (two spatial layers, two bands): the
// payloads are taken apart again and the base layer they carry is decoded by
// libavcodec, the judge of what a plain H.264 receiver makes of it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>
#include <vector>

#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Encoder.h"
#include "plugins/ZetH264SvcPacketiser.h"
#include "support/ZetH264PayloadUnits.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestAllocator.h"
#include "video/ZetYuv420Image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The luma planes libavcodec decodes from an Annex B stream.
std::vector<Bytes> DecodeWithLibavcodec(const Bytes &stream) {
    std::vector<Bytes> frames;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // A failed open or allocation skips straight to the cleanup, so the caller gets an empty list
    // and no separate error.
    bool failed = avcodec_open2(context, codec, nullptr) < 0 || av_new_packet(packet, (int)stream.size()) < 0;
    if (!failed) {
        memcpy(packet->data, stream.data(), stream.size());
        // The null packet puts the decoder into draining, which makes it release pictures it still
        // holds back for reordering.
        failed = avcodec_send_packet(context, packet) < 0 || avcodec_send_packet(context, nullptr) < 0;
    }
    while (!failed && avcodec_receive_frame(context, frame) == 0) {
        Bytes luma;
        // Rows are copied one by one because linesize can exceed the picture width, and the
        // padding must not enter the comparison.
        for (int y = 0; y < frame->height; ++y)
            luma.insert(luma.end(), frame->data[0] + y * frame->linesize[0],
                        frame->data[0] + y * frame->linesize[0] + frame->width);
        frames.push_back(std::move(luma));
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return frames;
}

// What the encoder itself handed over: base-layer slices by picture and band.
struct Tap {
    // Target of the three callbacks below, which dereference it, so it must be set before the
    // encoder runs.
    ZetH264SvcPacketiser *packetiser;
    // Guards slices, since the encoder is configured for two threads and bands may finish at the
    // same time.
    std::mutex mutex;
    uint32_t picture = 0;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, Bytes>> slices; // picture, band, arrival, bytes

    static void Done(void *user, ZetDataBuffer *buffer, const ZetH264EncBandJob *job) {
        Tap *tap = static_cast<Tap *>(user);
        // Enhancement-layer buffers pass through unrecorded, as a plain H.264 decoder could not
        // use them.
        if (job->layerIndex == 0) {
            std::lock_guard<std::mutex> lock(tap->mutex);
            // The bytes are copied before the buffer is handed on. The list size read under the
            // lock gives each slice a unique arrival number, which keeps the slices of one band in
            // delivery order when sorted.
            tap->slices.emplace_back(tap->picture, job->bandIndex, (uint32_t)tap->slices.size(),
                                     Bytes(buffer->data, buffer->data + buffer->length));
        }
        // Called after the lock is released, so one thread's packetising does not hold up another
        // thread's recording.
        ZetH264SvcPacketiserEncodedBuffer(tap->packetiser, buffer, job);
    }
    static ZetDataBuffer *Get(void *user, const ZetH264EncBandJob *job) {
        return ZetH264SvcPacketiserGetOutputBuffer(static_cast<Tap *>(user)->packetiser, job);
    }
    static uint32_t Overhead(void *user) { return ZetH264SvcPacketiserGetOverhead(static_cast<Tap *>(user)->packetiser); }
};

class H264SvcPacketiserEncoder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetH264EncoderInitialize());
        ZetH264EncCfgConstructDefault(&cfg_);
        cfg_.width = 352;
        cfg_.height = 288;
        cfg_.maxThreads = 2;
        // The layer list ends with a null pointer, hence three entries for two layers.
        const ZetH264EncSLyrCfg *list[3] = {&slyr_[0], &slyr_[1], nullptr};
        for (ZetH264EncSLyrCfg &s : slyr_)
            ZetH264EncSLyrCfgConstruct(&s, 1);
        ASSERT_NE(ZetH264EncoderConstruct(&encoder_, &cfg_, list, allocator_), nullptr);
        // An ASSERT leaves SetUp early but TearDown still runs; the two flags tell it what there
        // is to destruct.
        encoderBuilt_ = true;
        base_.host = sender_.host();
        ZetMutexConstruct(&lock_);
        // Lets the packetiser ask this encoder for its layers, parameter sets and other units, so
        // the encoder has to outlive the packetiser.
        const ZetH264SvcPacketiserSource source = ZetH264SvcPacketiserSourceForEncoder(&encoder_);
        ASSERT_NE(ZetH264SvcPacketiserConstruct(&packetiser_, &base_, 0, &lock_, &source, ZET_TRUE, ZET_FALSE, 1,
                                                allocator_),
                  nullptr);
        packetiserBuilt_ = true;
        tap_.packetiser = &packetiser_;
        // The overhead query goes through Tap because its user pointer is read as a Tap, like that
        // of the other callbacks.
        ZetH264EncoderSetEncodedBufferCallback(&encoder_, Tap::Overhead);
    }
    void TearDown() override {
        // Goes first, because the packetiser's source refers to the encoder.
        if (packetiserBuilt_)
            ZetH264SvcPacketiserDestruct(&packetiser_);
        ZetMutexDestruct(&lock_);
        if (encoderBuilt_)
            ZetH264EncoderDestruct(&encoder_);
        ZetH264EncoderUninitialize();
    }
    void Encode(uint32_t pictures) {
        ZetYuv420Image image{};
        ASSERT_NE(ZetYuv420ImageConstruct(&image, 352, 288, allocator_, allocator_), nullptr);
        for (uint32_t t = 0; t < pictures; ++t) {
            uint8_t *luma = ZetYuv420ImageGetYData(&image);
            // The pattern moves by three samples across and one down the rows with each picture,
            // so later pictures have motion to code. Its values stay within 128 plus or minus 60,
            // that is 68 to 188, and cannot wrap in a byte.
            for (uint32_t y = 0; y < 288; ++y)
                for (uint32_t x = 0; x < 352; ++x)
                    luma[y * ZetYuv420ImageGetYStride(&image) + x] =
                        (uint8_t)(128 + 60 * std::sin((x + 3.0 * t) / 17.0) * std::cos((y + t) / 13.0));
            // Chroma planes are half the size in both directions (4:2:0) and flat.
            for (uint32_t y = 0; y < 144; ++y)
                for (uint32_t x = 0; x < 176; ++x) {
                    ZetYuv420ImageGetUData(&image)[y * ZetYuv420ImageGetUStride(&image) + x] = 110;
                    ZetYuv420ImageGetVData(&image)[y * ZetYuv420ImageGetVStride(&image) + x] = 140;
                }
            {
                // The lock covers just the start of the picture; it is released before encoding,
                // whose callbacks enter the packetiser without it.
                ZetMutexGuard guard(&lock_);
                ZetH264SvcPacketiserBeginPicture(&packetiser_, 1000 + t);
            }
            // Set before the encode call, so that slices delivered during it are filed under this
            // picture.
            tap_.picture = t;
            EXPECT_EQ(ZetH264EncoderEncodeFromYuv420Image(&encoder_, nullptr, &image, Tap::Get, Tap::Done, &tap_,
                                                          nullptr, nullptr, 0, 0),
                      0u);
        }
        ZetYuv420ImageDestruct(&image);
    }

    ZetTestAllocator allocator_;
    ZetRecordingCodecHost host_;
    ZetRecordingSender sender_;
    ZetEncoderPlugIn base_{};
    ZetH264EncCfg cfg_{};
    ZetH264EncSLyrCfg slyr_[2]{};
    ZetH264Encoder encoder_{};
    ZetMutex lock_;
    ZetH264SvcPacketiser packetiser_{};
    Tap tap_;
    bool encoderBuilt_ = false, packetiserBuilt_ = false;
};

TEST_F(H264SvcPacketiserEncoder, PayloadsCarryTheLayersAndTheBaseLayerDecodes) {
    Encode(3);
    const std::vector<ZetRecordingSender::Sent> sent = sender_.sentCopy();
    ASSERT_FALSE(sent.empty());

    // First packet: PACSI, parameter sets, the two SEI, then the base layer.
    const std::vector<Bytes> first = ZetH264PayloadUnits(sent[0].bytes);
    std::vector<int> types;
    // The low five bits of a unit's first byte are its NAL unit type.
    for (const Bytes &u : first)
        types.push_back(u[0] & 0x1F);
    // Seven is the least the checks below add up to: PACSI, SPS, two SEI, subset SPS, prefix unit
    // and IDR slice. Any PPS comes on top.
    ASSERT_GE(types.size(), 7u);
    EXPECT_EQ(types[0], 30);
    EXPECT_EQ(types[1], 7);
    EXPECT_EQ(std::count(types.begin(), types.end(), 6), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), 15), 1); // the enhancement layer's subset SPS
    // The prefix unit must stand directly before the base slice it describes.
    EXPECT_EQ(types[types.size() - 2], 14);
    EXPECT_EQ(types.back(), 5);
    EXPECT_EQ(sent[0].info.priority, 0);
    EXPECT_EQ(sent[0].info.idrStart, 1);

    Bytes baseStream;
    int markers = 0;
    // Declared outside the packet loop, so once a subset SPS has been seen, PPS units of later
    // packets are left out as well.
    bool enhancementSets = false; // a PPS after the subset SPS belongs to the enhancement layer
    for (const ZetRecordingSender::Sent &packet : sent) {
        markers += packet.info.marker;
        const std::vector<Bytes> units = ZetH264PayloadUnits(packet.bytes);
        ASSERT_EQ(units[0][0] & 0x1F, 30); // every scalable packet opens with PACSI
        // The third header byte holds N, three bits of DID and four of QID: 0x90 shifted by four
        // is 9, and masked with 7 gives layer 1.
        const int did = (units[0][2] >> 4) & 7;
        for (const Bytes &u : units) {
            const int type = u[0] & 0x1F;
            if (type == 20) {
                EXPECT_EQ(did, (u[2] >> 4) & 7); // PACSI speaks for the slice's layer
            }
            // Plain AVC slice types carry no layer id of their own and belong to layer 0.
            if (type == 1 || type == 5) {
                EXPECT_EQ(did, 0);
            }
            enhancementSets = enhancementSets || type == 15;
            // Keeps what a plain receiver decodes; PACSI, SEI, prefix units, subset SPS and type
            // 20 slices are dropped.
            if (type == 1 || type == 5 || type == 7 || (type == 8 && !enhancementSets)) {
                // Payload units come without start codes, so Annex B framing is put back here.
                baseStream.insert(baseStream.end(), {0, 0, 0, 1});
                baseStream.insert(baseStream.end(), u.begin(), u.end());
            }
        }
    }
    // One marker for each of the three encoded pictures.
    EXPECT_EQ(markers, 3);

    // The encoder's own base layer, slices put in band order by hand.
    std::sort(tap_.slices.begin(), tap_.slices.end());
    // The sort above orders by picture, then band, then arrival; arrival numbers are unique, so
    // the slice bytes are never compared.
    Bytes ownStream;
    const ZetH264EncCodedLayer *layer0 = &encoder_.layers[0];
    // The sets are written once, ahead of all slices, because the decoder needs them before the
    // first one.
    for (const ZetDataBuffer *set : {&layer0->spsBuffer, &layer0->ppsBuffers[0]}) {
        ownStream.insert(ownStream.end(), {0, 0, 0, 1});
        ownStream.insert(ownStream.end(), set->data, set->data + set->length);
    }
    for (const auto &slice : tap_.slices) {
        ownStream.insert(ownStream.end(), {0, 0, 0, 1});
        ownStream.insert(ownStream.end(), std::get<3>(slice).begin(), std::get<3>(slice).end());
    }
    const std::vector<Bytes> own = DecodeWithLibavcodec(ownStream), received = DecodeWithLibavcodec(baseStream);
    // Without this check two failed decodes would compare equal as empty lists.
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(received.size(), own.size());
    // Both streams go through the same decoder, so a difference in any luma sample points at bytes
    // lost, changed or reordered on the way through the packets.
    EXPECT_TRUE(received == own);
}

} // namespace
