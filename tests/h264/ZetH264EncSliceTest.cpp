// Whole pictures through the encode call with the real slice coder: every
// access unit goes to libavcodec (one thread, in-process) and each decoded
// picture must equal the encoder's reconstruction.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "h264/ZetH264EncSlice.h"
#include "support/ZetH264IntraPictureHarness.h"
#include "support/ZetToolRun.h"
#include "ZetH264EncTestCoder.h"

using namespace zet_h264_enc_test;
using zet_h264_test::FirstDifferingMacroblock;
using zet_h264_test::Yuv420;

namespace {

// Slices as the callbacks hand them over, put back into picture order.
struct Collector {
    ZetAllocator *allocator;
    uint32_t capacity = 1 << 20;
    std::mutex lock;
    std::deque<ZetDataBuffer> buffers;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> slices; // (band, order) -> bytes
    std::map<uint32_t, uint32_t> perBand;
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
        const uint32_t order = self->perBand[job->bandIndex]++;
        self->slices[{job->bandIndex, order}].assign(buffer->data, buffer->data + buffer->length);
        ++self->sliceCount;
    }
    // The picture's slices in band order; cleared for the next picture.
    std::vector<uint8_t> TakeAccessUnit() {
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
Yuv420 Reconstruction(const ZetH264Picture *p, int32_t w, int32_t h) {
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
void Scene(ZetYuv420Image *image, uint32_t t) {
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
    // Parameter sets of coded layer 0, with start codes.
    std::vector<uint8_t> Headers() {
        std::vector<uint8_t> out;
        ZetDataBuffer sps, pps[ZET_H264_ENC_PPS_BUFFERS];
        ZetDataBufferConstructWithCapacity(&sps, 1024, allocator);
        for (ZetDataBuffer &b : pps)
            ZetDataBufferConstructWithCapacity(&b, 256, allocator);
        uint32_t count = 0;
        EXPECT_EQ(ZetH264EncoderWriteSpsNalUnit(&e, 0, &sps), 0u);
        EXPECT_EQ(ZetH264EncoderWritePpsNalUnits(&e, 0, pps, &count), 0u);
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

TEST_F(SliceCoding, IntraAndPredictedPicturesDecodeToTheReconstruction) {
    Config c(176, 144, 1, 1, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 28);
    Collector out(allocator);
    RoundTrip(c, 6, 28, out);
    EXPECT_EQ(out.sliceCount, 6u);
}

// The first macroblock of a slice is kept when it alone passes the budget but
// fits the buffer; one that does not fit the buffer fails the picture with 11.
TEST_F(SliceCoding, AFirstMacroblockOverTheBudgetIsKeptOverTheBufferFails) {
    Config c(176, 144, 1, 1, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 10);
    e.banding.deblockEveryPicture = ZET_TRUE;
    Image noise(176, 144, allocator, 3); // every macroblock costs hundreds of bytes at QP 10
    const std::vector<uint8_t> headers = Headers();
    const uint32_t idr[3] = {3, 3, 3};
    uint32_t failed = 0, keptOverBudget = 0;
    for (uint32_t capacity = 40; capacity <= 640; capacity += 12) {
        Collector out(allocator);
        out.capacity = capacity;
        const uint32_t status = ZetH264EncoderEncodeFromYuv420Image(&e, idr, &noise.image, Collector::Get,
                                                                    Collector::Done, &out, nullptr, nullptr, 0, 0);
        if (status != 0) {
            EXPECT_EQ(status, 11u) << capacity;
            ++failed;
            continue;
        }
        bool over = false;
        for (const auto &[key, bytes] : out.slices) {
            EXPECT_LE(bytes.size(), capacity);
            over = over || bytes.size() > capacity - ZET_H264_ENC_SLICE_RESERVE;
        }
        keptOverBudget += over ? 1 : 0;
        std::vector<uint8_t> unit = headers, slices = out.TakeAccessUnit();
        unit.insert(unit.end(), slices.begin(), slices.end());
        Decoder decoder;
        Yuv420 decoded;
        ASSERT_TRUE(decoder.Decode(unit, &decoded)) << capacity;
        EXPECT_EQ(FirstDifferingMacroblock(Reconstruction(e.banding.bands[0][0].work->reconstruction, 176, 144),
                                           decoded),
                  "")
            << capacity;
    }
    EXPECT_GT(failed, 0u);
    EXPECT_GT(keptOverBudget, 0u);
}

// Bands that start mid-row: slices from the band's second row on filter their
// upper edge, the band's first ones do not; the picture decodes as coded.
TEST_F(SliceCoding, BandsStartingMidRowDecodeToTheReconstruction) {
    Config c(176, 144, 1, 3, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 30);
    e.banding.deblockEveryPicture = ZET_TRUE;
    ASSERT_EQ(e.bandCount, 3u);
    // 99 macroblocks in rows of 11: bands 0..27, 28..71, 72..98.
    e.bands[0].lastMb[0] = 27;
    e.bands[1].firstMb[0] = 28;
    e.bands[1].lastMb[0] = 71;
    e.bands[2].firstMb[0] = 72;
    Collector out(allocator);
    out.capacity = 500;
    RoundTrip(c, 4, 30, out);
}

// The values of one field, in stream order, as ffmpeg's trace_headers prints them.
std::vector<int> TracedField(const std::string &trace, const std::string &field) {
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

// The written header fields read back by an outside parser: QP-adaptive
// offsets by slice QP, the slice kinds, frame_num, idr_pic_id, the override
// and the idc (2 for a band's first row, 0 below it).
TEST_F(SliceCoding, TraceHeadersReadsTheFieldsWritten) {
    struct Row {
        uint32_t qp;
        int offset;
    };
    for (const Row &row : {Row{35, 6}, Row{45, 6}, Row{51, 0}, Row{22, 1}}) {
        ZetH264EncoderDestruct(&e);
        built = false;
        Config c(176, 144, 1, 2, ZET_H264_TEMPORAL_FLAT);
        BuildReal(c, row.qp);
        Collector out(allocator);
        out.capacity = 200;
        std::vector<uint8_t> stream = Headers();
        Image image(176, 144, allocator);
        for (uint32_t t = 0; t < 2; ++t) {
            Scene(&image.image, t);
            ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get,
                                                          Collector::Done, &out, nullptr, nullptr, 0, 0),
                      0u);
            const std::vector<uint8_t> unit = out.TakeAccessUnit();
            stream.insert(stream.end(), unit.begin(), unit.end());
        }
        const auto [ok, headers] = ZetRunToolOnDocuments(
            {std::string(stream.begin(), stream.end())},
            "sh -c 'ffmpeg -hide_banner -f h264 -i \"$0\" -c copy -bsf:v trace_headers -f null -'");
        ASSERT_EQ(ok, 0) << headers;
        const std::vector<int> types = TracedField(headers, "slice_type");
        const std::vector<int> firstMbs = TracedField(headers, "first_mb_in_slice");
        const std::vector<int> frameNums = TracedField(headers, "frame_num");
        const std::vector<int> idcs = TracedField(headers, "disable_deblocking_filter_idc");
        ASSERT_GE(types.size(), 4u);
        if (row.qp < 40) {
            EXPECT_GT(types.size(), 4u) << "200-byte buffers cut the slices";
        }
        ASSERT_EQ(firstMbs.size(), types.size());
        ASSERT_EQ(frameNums.size(), types.size());
        ASSERT_EQ(idcs.size(), types.size());
        EXPECT_EQ(TracedField(headers, "idr_pic_id").size(), (size_t)std::count(types.begin(), types.end(), 2));
        EXPECT_EQ(TracedField(headers, "num_ref_idx_active_override_flag").size(),
                  (size_t)std::count(types.begin(), types.end(), 0));
        for (int v : TracedField(headers, "num_ref_idx_active_override_flag"))
            EXPECT_EQ(v, 1);
        for (int v : TracedField(headers, "slice_qp_delta"))
            EXPECT_EQ(v, 0);
        for (int v : TracedField(headers, "slice_alpha_c0_offset_div2"))
            EXPECT_EQ(v, row.offset) << "QP " << row.qp;
        for (int v : TracedField(headers, "slice_beta_offset_div2"))
            EXPECT_EQ(v, row.offset) << "QP " << row.qp;
        // Two bands of 4 and 5 rows: a slice starting in its band's first row keeps idc 2.
        for (size_t i = 0; i < types.size(); ++i) {
            const int bandFirst = firstMbs[i] < 44 ? 0 : 44;
            EXPECT_EQ(idcs[i], firstMbs[i] < bandFirst + 11 ? 2 : 0) << "slice from " << firstMbs[i];
            EXPECT_EQ(types[i], frameNums[i] == 0 ? 2 : 0);
        }
    }
}

// A P picture after a cut: with intraSkipMode 4 intra is never tried while an
// inter cost exists; with 0 it is costed for every macroblock. Both decode to
// the reconstruction.
TEST_F(SliceCoding, IntraSkipModeDecidesWhetherIntraIsTried) {
    for (const uint32_t mode : {0u, 4u}) {
        if (built)
            ZetH264EncoderDestruct(&e);
        built = false;
        Config c(176, 144, 1, 1, ZET_H264_TEMPORAL_FLAT);
        for (ZetH264EncTLevelCfg &level : c.slyr[0].tLevel)
            level.intraSkipMode = mode;
        BuildReal(c, 30);
        Collector out(allocator);
        Decoder decoder;
        Image image(176, 144, allocator);
        std::vector<uint8_t> stream = Headers();
        uint32_t intra = 0;
        for (uint32_t t = 0; t < 2; ++t) {
            if (t == 0)
                Scene(&image.image, 0);
            else
                image.Fill(9); // noise: nothing in the reference matches it
            ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get,
                                                          Collector::Done, &out, nullptr, nullptr, 0, 0),
                      0u);
            std::vector<uint8_t> unit = out.TakeAccessUnit();
            if (t == 0)
                unit.insert(unit.begin(), stream.begin(), stream.end());
            Yuv420 decoded;
            ASSERT_TRUE(decoder.Decode(unit, &decoded));
            EXPECT_EQ(FirstDifferingMacroblock(Reconstruction(e.banding.bands[0][0].work->reconstruction, 176, 144),
                                               decoded),
                      "");
        }
        const ZetH264EncLayerState *layer = e.layers[0].state;
        for (uint32_t i = 0; i < layer->mbCount; ++i)
            intra += layer->mbRecords[i].kind < ZET_H264_MB_INTRA_BASE ? 1 : 0;
        if (mode == 4) {
            EXPECT_EQ(intra, 0u);
        }
    }
}

// One encoder setting per row; the rest stay at their defaults.
struct Case {
    const char *name;
    uint32_t w, h, bands, mode, qp;
    uint32_t transform8x8Mode = 0;
    uint32_t capacity = 1 << 20;
    uint32_t meMethod = 1, meAccuracy = ZET_H264_ENC_ACCURACY_QUARTER;
    bool twoReferences = false, markAll = false, offsetByQp = true;
    uint32_t secondaryMode = 0, refreshCycle = 0, pictures = 5;
};

class SliceCases : public SliceCoding, public ::testing::WithParamInterface<Case> {};

TEST_P(SliceCases, DecodedPicturesEqualTheReconstruction) {
    const Case &k = GetParam();
    Config c(k.w, k.h, 1, k.bands, k.mode);
    c.cfg.multipleReferenceFrames = k.twoReferences ? ZET_TRUE : ZET_FALSE;
    c.cfg.markAllAsReference = k.markAll ? ZET_TRUE : ZET_FALSE;
    c.cfg.secondaryMode = k.secondaryMode;
    c.slyr[0].transform8x8Mode = k.transform8x8Mode;
    c.slyr[0].qLyr[0].deblockOffsetByQp = k.offsetByQp ? ZET_TRUE : ZET_FALSE;
    for (ZetH264EncTLevelCfg &level : c.slyr[0].tLevel) {
        level.motion.meMethod = k.meMethod;
        level.motion.meAccuracy = k.meAccuracy;
        level.deltaQp = 0;
    }
    BuildReal(c, k.qp);
    if (k.refreshCycle != 0)
        ZetH264EncoderSetIntraRefreshCycle(&e, k.refreshCycle);
    e.banding.deblockEveryPicture = ZET_TRUE;
    Collector out(allocator);
    out.capacity = k.capacity;
    RoundTrip(c, k.pictures, k.qp, out);
    if (k.capacity < 1000) {
        EXPECT_GT(out.sliceCount, k.pictures * k.bands) << "small buffers cut slices";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SliceCases,
    ::testing::Values(Case{"qp10", 176, 144, 1, 1, 10}, Case{"qp22", 176, 144, 1, 1, 22},
                      Case{"qp35", 176, 144, 1, 1, 35}, Case{"qp45", 176, 144, 1, 1, 45},
                      Case{"qp51", 176, 144, 1, 1, 51},
                      Case{"qp30NoOffsets", 176, 144, 1, 1, 30, 0, 1 << 20, 1, 2, false, false, false},
                      Case{"odd180x100", 180, 100, 1, 1, 30}, Case{"bands2", 176, 144, 2, 1, 30},
                      Case{"bands4", 176, 144, 4, 1, 30}, Case{"bands8", 176, 144, 8, 1, 30},
                      Case{"mode0", 176, 144, 1, 0, 30}, Case{"mode2", 176, 144, 1, 2, 30, 0, 1 << 20, 1, 2},
                      Case{"mode3", 176, 144, 1, 3, 30, 0, 1 << 20, 1, 2, false, false, true, 0, 0, 9},
                      Case{"mode4", 176, 144, 1, 4, 30, 0, 1 << 20, 1, 2, false, false, true, 0, 0, 9},
                      Case{"transform8x8Mode1", 176, 144, 1, 1, 26, 1},
                      Case{"transform8x8Mode2", 176, 144, 1, 1, 26, 2},
                      Case{"transform8x8Mode3", 176, 144, 1, 1, 26, 3},
                      Case{"buffer200", 176, 144, 1, 1, 30, 0, 200}, Case{"buffer600", 176, 144, 2, 1, 24, 0, 600},
                      Case{"buffer1400", 176, 144, 4, 1, 20, 0, 1400},
                      Case{"fullSearchWhole", 176, 144, 1, 1, 30, 0, 1 << 20, 0, ZET_H264_ENC_ACCURACY_WHOLE},
                      Case{"fullSearchHalf", 176, 144, 1, 1, 30, 0, 1 << 20, 0, ZET_H264_ENC_ACCURACY_HALF},
                      Case{"diamondHalf", 176, 144, 1, 1, 30, 0, 1 << 20, 1, ZET_H264_ENC_ACCURACY_HALF},
                      Case{"method2Quarter", 176, 144, 1, 1, 30, 0, 1 << 20, 2, ZET_H264_ENC_ACCURACY_QUARTER},
                      Case{"twoReferences", 176, 144, 1, 1, 30, 0, 1 << 20, 1, 2, true},
                      Case{"markAll", 176, 144, 1, 4, 30, 0, 1 << 20, 1, 2, false, true, true, 0, 0, 9},
                      Case{"secondary1", 176, 144, 1, 4, 30, 0, 1 << 20, 1, 2, false, false, true, 1},
                      Case{"secondary2", 176, 144, 1, 4, 30, 0, 1 << 20, 1, 2, false, false, true, 2},
                      Case{"refresh", 176, 144, 1, 1, 30, 0, 1 << 20, 1, 2, false, false, true, 0, 7},
                      Case{"hd720", 1280, 720, 4, 1, 32, 0, 1 << 20, 1, 2, false, false, true, 0, 0, 3}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
