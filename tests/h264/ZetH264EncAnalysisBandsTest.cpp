// Picture analysis inside the encode call: over ffmpeg-made pictures every
// band count gives the single band's sources, flags, counts, counters and
// threshold; the threshold is logged every 512 pictures. The coarse pre-search
// inside the call finds a global shift and repeats run to run.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/ZetLogCapture.h"
#include "support/ZetTestWorkload.h"
#include "ZetH264EncTestCoder.h"

namespace {

using namespace zet_h264_enc_test;

constexpr uint32_t kWidth = 640, kHeight = 512, kPictures = 60;

// Raw I420 pictures of an ffmpeg test source (a still pattern with moving parts).
std::vector<std::string> Pictures() {
    const std::string command = "ffmpeg -v error -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
                                std::to_string(kHeight) + ":rate=30 -frames:v " + std::to_string(kPictures) +
                                " -pix_fmt yuv420p -f rawvideo - 2>/dev/null";
    std::vector<std::string> pictures;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return pictures;
    std::string picture(kWidth * kHeight * 3 / 2, '\0');
    while (fread(picture.data(), 1, picture.size(), pipe) == picture.size())
        pictures.push_back(picture);
    pclose(pipe);
    return pictures;
}

void Load(Image &image, const std::string &bytes) {
    const uint8_t *in = reinterpret_cast<const uint8_t *>(bytes.data());
    struct Plane {
        uint8_t *data;
        uint32_t stride, w, h;
    };
    ZetYuv420Image *im = &image.image;
    const Plane planes[3] = {{ZetYuv420ImageGetYData(im), ZetYuv420ImageGetYStride(im), kWidth, kHeight},
                             {ZetYuv420ImageGetUData(im), ZetYuv420ImageGetUStride(im), kWidth / 2, kHeight / 2},
                             {ZetYuv420ImageGetVData(im), ZetYuv420ImageGetVStride(im), kWidth / 2, kHeight / 2}};
    for (const Plane &p : planes)
        for (uint32_t y = 0; y < p.h; ++y, in += p.w)
            std::memcpy(p.data + (size_t)y * p.stride, in, p.w);
}

template <typename T>
void Append(std::string &s, const T &value) {
    s.append(reinterpret_cast<const char *>(&value), sizeof(value));
}

// Everything the analysis leaves behind after a picture. (The zero-vector
// SADs are left out: the stand-in coder reconstructs no reference.)
std::string State(const ZetH264Encoder &e) {
    std::string s;
    for (uint32_t n = 0; n < e.codedLayers; ++n) {
        const ZetH264EncLayerState *layer = e.layers[n].state;
        for (uint32_t mb = 0; mb < layer->mbCount; ++mb) {
            const ZetH264EncMbAnalysis &a = layer->analysis[mb];
            Append(s, a.flags);
            Append(s, a.staticCount);
            Append(s, a.refreshCounter);
        }
        const ZetH264Picture *p = e.banding.pictures[n].source;
        for (uint32_t y = 0; y < p->height; ++y)
            s.append(reinterpret_cast<const char *>(p->luma) + (ptrdiff_t)y * p->lumaStride, p->width);
        for (const uint8_t *plane : {p->cb, p->cr})
            for (uint32_t y = 0; y < p->height / 2; ++y)
                s.append(reinterpret_cast<const char *>(plane) + (ptrdiff_t)y * p->chromaStride, p->width / 2);
    }
    const ZetH264EncPreprocessing &pre = e.preprocessing;
    s.append(reinterpret_cast<const char *>(pre.preAnalysis), pre.preAnalysisCount * sizeof(ZetH264EncPreAnalysis));
    Append(s, e.cfg.preAnalysis.bkgDetectionLumaBlkThresh);
    s.append(reinterpret_cast<const char *>(e.sadHistogram), sizeof(e.sadHistogram));
    return s;
}

class AnalysisBands : public EncoderTest {};

// Band counts compared with one band: sanitized builds take an odd split and the most bands.
constexpr uint32_t kAllBandCounts[] = {1, 2, 3, 4, 8}, kSanitizedBandCounts[] = {1, 3, 8};
constexpr auto kBandCounts = ZetTestWorkloadCases(kAllBandCounts, kSanitizedBandCounts);

TEST_F(AnalysisBands, EveryBandCountGivesTheSingleBandsAnalysis) {
    const std::vector<std::string> pictures = Pictures();
    ASSERT_EQ(pictures.size(), kPictures) << "ffmpeg did not make the test pictures";
    for (uint32_t layers : {1u, 2u}) {
        std::vector<std::string> reference;
        for (uint32_t count : kBandCounts) {
            Output out(allocator);
            Config c(kWidth, kHeight, layers, count);
            Build(c);
            ASSERT_EQ(e.bandCount, count);
            Image image(kWidth, kHeight, allocator);
            std::vector<std::string> states;
            for (const std::string &picture : pictures) {
                Load(image, picture);
                ASSERT_EQ(Encode(out, &image.image), 0u);
                states.push_back(State(e));
            }
            if (reference.empty()) {
                reference = states;
                // The still pattern is background, the moving parts are not.
                const ZetH264EncLayerState *top = e.layers[e.codedLayers - 1].state;
                uint32_t background = 0;
                for (uint32_t mb = 0; mb < top->mbCount; ++mb)
                    background += (top->analysis[mb].flags & ZET_H264_ENC_STATIC_LUMA) != 0 ? 1u : 0u;
                EXPECT_GT(background, 0u) << layers;
                EXPECT_LT(background, top->mbCount) << layers;
            }
            for (uint32_t i = 0; i < kPictures; ++i) {
                const auto at = std::mismatch(states[i].begin(), states[i].end(), reference[i].begin()).first;
                EXPECT_TRUE(states[i] == reference[i])
                    << layers << " layers, " << count << " bands, picture " << i << ", byte " << (at - states[i].begin());
            }
            ZetH264EncoderDestruct(&e);
            built = false;
        }
    }
}

TEST_F(AnalysisBands, FirstPictureHasNoFlagsAndLogsTheThreshold) {
    ZetLogCapture log;
    Output out(allocator);
    Config c(176, 144);
    Build(c);
    Image image(176, 144, allocator);
    ASSERT_EQ(Encode(out, &image.image), 0u);
    const ZetH264EncPreprocessing &pre = e.preprocessing;
    EXPECT_FALSE(pre.analysed);
    for (uint32_t mb = 0; mb < pre.preAnalysisCount; ++mb) {
        EXPECT_EQ(pre.preAnalysis[mb].flags, 0) << mb;
        EXPECT_EQ(e.layers[0].state->analysis[mb].flags, 0) << mb;
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "bkgDetectionLumaBlkThresh = 128"), 1u);
    for (uint32_t i = 1; i < 512; ++i)
        ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "bkgDetectionLumaBlkThresh = 128"), 1u);
    EXPECT_TRUE(pre.analysed);
    ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "bkgDetectionLumaBlkThresh = 128") +
                  log.count(ZET_LOG_LEVEL_INFO,
                            "bkgDetectionLumaBlkThresh = " +
                                std::to_string(e.cfg.preAnalysis.bkgDetectionLumaBlkThresh)),
              e.cfg.preAnalysis.bkgDetectionLumaBlkThresh == 128 ? 4u : 2u);
}

// Columns of 0 and 255 moving one sample per picture keep every block sum
// while each sample changes by 255: the classification sees the SAD of the
// whole macroblock (256 x 255) and never takes the texture for background.
// (Flat temporal mode: every picture is compared with the one before.)
TEST_F(AnalysisBands, MovingTextureWithEqualBlockSumsIsNotBackground) {
    Output out(allocator);
    Config c(176, 144, 1, 1, ZET_H264_TEMPORAL_FLAT);
    Build(c);
    Image image(176, 144, allocator);
    ZetYuv420Image *im = &image.image;
    for (uint32_t t = 0; t < 12; ++t) {
        for (uint32_t y = 0; y < 144; ++y)
            for (uint32_t x = 0; x < 176; ++x)
                ZetYuv420ImageGetYData(im)[y * ZetYuv420ImageGetYStride(im) + x] = (x + t) % 2 ? 255 : 0;
        for (uint32_t y = 0; y < 72; ++y) {
            std::memset(ZetYuv420ImageGetUData(im) + y * ZetYuv420ImageGetUStride(im), 128, 88);
            std::memset(ZetYuv420ImageGetVData(im) + y * ZetYuv420ImageGetVStride(im), 128, 88);
        }
        ASSERT_EQ(Encode(out, &image.image), 0u);
    }
    const ZetH264EncPreprocessing &pre = e.preprocessing;
    ASSERT_TRUE(pre.analysed);
    for (uint32_t mb = 0; mb < pre.preAnalysisCount; ++mb) {
        EXPECT_EQ(pre.preAnalysis[mb].sad, 65280u) << mb;
        EXPECT_EQ(pre.preAnalysis[mb].background, 0) << mb;
        EXPECT_EQ(e.layers[0].state->analysis[mb].flags & ZET_H264_ENC_STATIC_LUMA, 0) << mb;
    }
}

// The coarse pre-search's hand-over of coded layer 0: hints and vectors.
std::string Hints(const ZetH264Encoder &e) {
    std::string s;
    const ZetH264EncLayerState *layer = e.layers[0].state;
    for (uint32_t mb = 0; mb < layer->mbCount; ++mb) {
        Append(s, layer->analysis[mb].partitionHint);
        for (uint32_t g = 0; g < 16; g += 4)
            Append(s, layer->mbRecords[mb].mv[g]);
    }
    return s;
}

TEST_F(AnalysisBands, PreSearchVectorsRepeatRunToRun) {
    const std::vector<std::string> pictures = Pictures();
    ASSERT_EQ(pictures.size(), kPictures) << "ffmpeg did not make the test pictures";
    for (uint32_t count : {4u, 8u}) {
        std::vector<std::string> runs[2];
        uint32_t searched = 0;
        for (std::vector<std::string> &hints : runs) {
            Output out(allocator);
            Config c(kWidth, kHeight, 1, count, ZET_H264_TEMPORAL_FLAT);
            Build(c);
            Image image(kWidth, kHeight, allocator);
            for (const std::string &picture : pictures) {
                Load(image, picture);
                ASSERT_EQ(Encode(out, &image.image), 0u);
                hints.push_back(Hints(e));
                searched += e.preprocessing.searchLevel != nullptr ? 1u : 0u;
            }
            ZetH264EncoderDestruct(&e);
            built = false;
        }
        EXPECT_EQ(searched, 2 * (kPictures - 1)) << "every predicted picture is searched";
        for (uint32_t i = 0; i < kPictures; ++i)
            EXPECT_TRUE(runs[0][i] == runs[1][i]) << count << " bands, picture " << i;
    }
}

// A texture of 8x8 random squares, moved by (8, 4) samples per picture.
void Shifted(Image &image, uint32_t t) {
    ZetYuv420Image *im = &image.image;
    const uint32_t w = ZetYuv420ImageGetWidth(im), h = ZetYuv420ImageGetHeight(im);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            ZetYuv420ImageGetYData(im)[y * ZetYuv420ImageGetYStride(im) + x] =
                (uint8_t)Mix((x + 8 * t) / 8 * 7919u + (y + 4 * t) / 8 * 104729u);
    for (uint8_t *plane : {ZetYuv420ImageGetUData(im), ZetYuv420ImageGetVData(im)})
        for (uint32_t y = 0; y < h / 2; ++y)
            std::memset(plane + (size_t)y * ZetYuv420ImageGetUStride(im), 128, w / 2);
}

// Inside the encode call the pre-search finds a global shift and hands it to
// every inner macroblock as four 8x8 vectors, at every band count; the
// first picture is not searched.
TEST_F(AnalysisBands, PreSearchHandsAGlobalShiftToTheMacroblocks) {
    constexpr uint32_t kW = 320, kH = 256;
    for (uint32_t count : {1u, 2u, 4u}) {
        Output out(allocator);
        Config c(kW, kH, 1, count, ZET_H264_TEMPORAL_FLAT);
        Build(c);
        Image image(kW, kH, allocator);
        Shifted(image, 0);
        ASSERT_EQ(Encode(out, &image.image), 0u);
        EXPECT_EQ(e.preprocessing.searchLevel, nullptr);
        Shifted(image, 1);
        ASSERT_EQ(Encode(out, &image.image), 0u);
        ASSERT_NE(e.preprocessing.searchLevel, nullptr);
        const ZetH264EncLayerState *layer = e.layers[0].state;
        uint32_t found = 0, inner = 0;
        for (uint32_t y = 1; y + 2 < layer->mbHeight; ++y)
            for (uint32_t x = 1; x + 2 < layer->mbWidth; ++x) {
                const uint32_t mb = y * layer->mbWidth + x;
                ++inner;
                bool all = layer->analysis[mb].partitionHint == 3;
                for (uint32_t g = 0; g < 16; g += 4)
                    all = all && layer->mbRecords[mb].mv[g].x == 32 && layer->mbRecords[mb].mv[g].y == 16;
                found += all ? 1u : 0u;
            }
        EXPECT_EQ(found, inner) << count << " bands";
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

// The last level of the pre-search's motion fields: the sparse grid's steps
// and the window it searches.
struct FieldFit {
    uint32_t stepX, stepY;
    int32_t rangeX, rangeY;
    bool operator==(const FieldFit &) const = default;
};

FieldFit LastLevel(const ZetH264Encoder &e) {
    const ZetH264EncTLyrSubCfg &hme = e.slyr[0].tLevel[0].motion.hme;
    const uint32_t levels = std::min(hme.hmeLayers, e.preprocessing.pyramidCapacity);
    const ZetH264CoarseMotionLevel *l = &e.preprocessing.coarse;
    while (l != nullptr && l->levelIndex + 1 < levels)
        l = l->coarser;
    return l == nullptr ? FieldFit{} : FieldFit{l->stepX, l->stepY, l->rangeX, l->rangeY};
}

// Settings changed between two pictures reach the next picture's fields, and
// changed back they come back.
TEST_F(AnalysisBands, PreSearchFieldsFollowTheirSettingsBetweenPictures) {
    constexpr uint32_t kW = 320, kH = 256;
    Output out(allocator);
    Config c(kW, kH, 1, 2, ZET_H264_TEMPORAL_FLAT);
    Build(c);
    Image image(kW, kH, allocator);
    ZetH264EncTLyrSubCfg &hme = e.slyr[0].tLevel[0].motion.hme;
    const ZetH264EncTLyrSubCfg before = hme;
    ASSERT_GT(hme.hmeLayers, 0u);
    const FieldFit first{std::max(before.hmeSparseX, 1u), std::max(before.hmeSparseY, 1u),
                         (int32_t)before.hmeBottomRangeX, (int32_t)before.hmeBottomRangeY};
    const FieldFit changed{first.stepX + 1, first.stepY + 2, first.rangeX + 1, first.rangeY + 2};
    for (uint32_t t = 0; t < 6; ++t) {
        if (t == 3) {
            hme.hmeSparseX = changed.stepX;
            hme.hmeSparseY = changed.stepY;
            hme.hmeBottomRangeX = (uint32_t)changed.rangeX;
            hme.hmeBottomRangeY = (uint32_t)changed.rangeY;
        }
        if (t == 5)
            hme = before;
        Shifted(image, t);
        ASSERT_EQ(Encode(out, &image.image), 0u);
        if (t > 0) {
            EXPECT_EQ(LastLevel(e), t == 3 || t == 4 ? changed : first) << "picture " << t;
        }
    }
}

// A still background of 128 with noise of -3..3 and a flat 48 x 48 block of
// 220 moving 8 samples right per picture; chroma 128.
void NoisyScene(Image &image, uint32_t t) {
    ZetYuv420Image *im = &image.image;
    const uint32_t w = ZetYuv420ImageGetWidth(im), h = ZetYuv420ImageGetHeight(im);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const bool block = x >= 64 + 8 * t && x < 112 + 8 * t && y >= 320 && y < 368;
            ZetYuv420ImageGetYData(im)[y * ZetYuv420ImageGetYStride(im) + x] =
                (uint8_t)(block ? 220 : 125 + Mix(x * 7 + y * 131 + t * 7919) % 7);
        }
    for (uint8_t *plane : {ZetYuv420ImageGetUData(im), ZetYuv420ImageGetVData(im)})
        for (uint32_t y = 0; y < h / 2; ++y)
            std::memset(plane + (size_t)y * ZetYuv420ImageGetUStride(im), 128, w / 2);
}

// Mean |sample - 128| of rows y0..y1 and columns x0..x1 of a luma plane.
double Deviation(const uint8_t *luma, int32_t stride, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    double sum = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x)
            sum += std::abs((int32_t)luma[(ptrdiff_t)y * stride + x] - 128);
    return sum / ((x1 - x0) * (y1 - y0));
}

// With the filter on (above 2024 macroblocks, level 3) the layer codes from a
// filtered copy: the still noisy background gets smoother, the moving block
// keeps its samples and leaves no trace where it was; every band count gives
// the single band's pictures and analysis, in temporal modes with one and
// with two slots.
TEST_F(AnalysisBands, FilterSmoothsAStillNoisyBackgroundAndKeepsAMovingBlock) {
    constexpr uint32_t kW = 1280, kH = 720, kCount = 8;
    for (uint32_t mode : {(uint32_t)ZET_H264_TEMPORAL_FLAT, 4u}) {
        std::vector<std::string> reference;
        for (uint32_t count : {1u, 2u, 4u, 8u}) {
            Output out(allocator);
            Config c(kW, kH, 1, count, mode);
            c.cfg.temporalFilterLevel = 3;
            Build(c);
            Image image(kW, kH, allocator);
            std::vector<std::string> states;
            for (uint32_t t = 0; t < kCount; ++t) {
                NoisyScene(image, t);
                ASSERT_EQ(Encode(out, &image.image), 0u);
                states.push_back(State(e));
            }
            EXPECT_EQ(e.preprocessing.filterStrength, 2u);
            const ZetH264Picture *source = e.banding.pictures[0].source;
            ASSERT_EQ(source, e.preprocessing.sources[0]);
            if (reference.empty()) {
                reference = states;
                const uint8_t *in = ZetYuv420ImageGetYData(&image.image);
                const int32_t inStride = (int32_t)ZetYuv420ImageGetYStride(&image.image);
                const double before = Deviation(in, inStride, 0, kW, 0, 256);
                const double after = Deviation(source->luma, source->lumaStride, 0, kW, 0, 256);
                EXPECT_LT(after, before / 4) << "mode " << mode; // the blend alone gives about half
                const uint32_t x = 64 + 8 * (kCount - 1);
                for (uint32_t y = 322; y < 366; ++y) // two samples in from its edges
                    for (uint32_t i = x + 2; i < x + 46; ++i)
                        ASSERT_EQ(source->luma[(ptrdiff_t)y * source->lumaStride + i], 220) << i << "," << y;
                EXPECT_LT(Deviation(source->luma, source->lumaStride, x - 8, x - 2, 320, 368), 2.0) << "mode " << mode;
            }
            for (uint32_t i = 0; i < kCount; ++i)
                EXPECT_TRUE(states[i] == reference[i]) << "mode " << mode << ", " << count << " bands, picture " << i;
            ZetH264EncoderDestruct(&e);
            built = false;
        }
    }
}

} // namespace
