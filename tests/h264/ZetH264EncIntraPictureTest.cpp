// Whole I pictures of the encoder's intra decision, intra coding and CAVLC
// writer, decoded by libavcodec: every decoded picture must equal the
// encoder's reconstruction, at every QP, with QP steps between macroblocks,
// in every intra coding mode, with constrained intra prediction on and off.
// The codec's own CAVLC parser reads every slice back record for record.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ZetH264SliceWalker.h"
#include "h264/ZetH264Cavlc.h"
#include "h264/ZetH264EncModule.h"
#include "support/ZetH264IntraPictureHarness.h"

using namespace zet_h264_test;

namespace {

// Ties the encoder's global initialise and uninitialise calls to an object's lifetime. Both
// fixtures hold one as a member, so each test gets its own matched pair, even when an assertion
// ends the test early.
struct Module {
    Module() { EXPECT_TRUE(ZetH264EncoderInitialize()); }
    ~Module() { ZetH264EncoderUninitialize(); }
};

using Sample = std::function<uint8_t(int32_t x, int32_t y)>;

// Fills the three planes by calling one function per sample. The chroma functions get chroma plane
// coordinates, half the luma resolution, so x = 30 in U lies over luma column 60. The call order
// is fixed: all of Y in raster order, then U and V alternating. Functions that draw from a shared
// generator depend on that order for repeatable output.
Yuv420 Draw(int32_t width, int32_t height, const Sample &y, const Sample &u, const Sample &v) {
    Yuv420 p(width, height);
    for (int32_t j = 0; j < height; ++j)
        for (int32_t i = 0; i < width; ++i)
            p.y[(size_t)(j * width + i)] = y(i, j);
    for (int32_t j = 0; j < p.ChromaH(); ++j)
        for (int32_t i = 0; i < p.ChromaW(); ++i) {
            p.u[(size_t)(j * p.ChromaW() + i)] = u(i, j);
            p.v[(size_t)(j * p.ChromaW() + i)] = v(i, j);
        }
    return p;
}

// ffmpeg's test pattern, made at run time.
Yuv420 TestSource(int32_t width, int32_t height) {
    Yuv420 p(width, height);
    // Needs an ffmpeg executable on the search path. Raw yuv420p output is the Y, U and V planes
    // back to back without padding, which is why three plain reads in that order fill the picture.
    const std::string command = "ffmpeg -v error -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                                std::to_string(height) + ":rate=1 -frames:v 1 -pix_fmt yuv420p -f rawvideo -";
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // EXPECT_NE only records the failure, so this return keeps a null pipe from reaching fread.
    if (pipe == nullptr)
        return p;
    size_t read = fread(p.y.data(), 1, p.y.size(), pipe);
    read += fread(p.u.data(), 1, p.u.size(), pipe);
    read += fread(p.v.data(), 1, p.v.size(), pipe);
    // pclose reports the command's exit status, so a failing ffmpeg is noticed here and a short
    // picture by the byte count below.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(read, p.y.size() + p.u.size() + p.v.size());
    return p;
}

struct Picture {
    std::string name;
    Yuv420 yuv;
};

// Builds five sources that stress different prediction cases, from flat planes to noise. The
// gradient's luma wraps at 256: at 176x144 the last sample is 175 + 286 = 461, stored as 205, so
// the ramp also contains sharp edges. In "edge", the U step at x = 30 falls inside a 4x4 block
// (columns 28 to 31), while the V checkerboard follows the 4x4 grid.
std::vector<Picture> Pictures(int32_t width, int32_t height) {
    // The fixed seed gives the same noise on every run, so a failing case can be repeated.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    // Captures the generator by reference. The three copies handed to Draw therefore advance one
    // sequence, and the planes get different noise rather than the same values three times.
    const auto noise = [&](int32_t, int32_t) { return (uint8_t)byte(random); };
    return {
        {"flat", Draw(width, height, [](int32_t, int32_t) { return (uint8_t)200; },
                      [](int32_t, int32_t) { return (uint8_t)90; }, [](int32_t, int32_t) { return (uint8_t)170; })},
        {"gradient", Draw(width, height, [](int32_t x, int32_t y) { return (uint8_t)(x + 2 * y); },
                          [](int32_t x, int32_t) { return (uint8_t)(64 + x); },
                          [](int32_t, int32_t y) { return (uint8_t)(255 - 2 * y); })},
        {"noise", Draw(width, height, noise, noise, noise)},
        {"edge", Draw(width, height, [](int32_t x, int32_t y) { return (uint8_t)(3 * x > 4 * y ? 225 : 25); },
                      [](int32_t x, int32_t) { return (uint8_t)(x < 30 ? 60 : 190); },
                      [](int32_t x, int32_t y) { return (uint8_t)((x / 4 + y / 4) % 2 ? 100 : 160); })},
        {"testsrc", TestSource(width, height)},
    };
}

// The slice's macroblocks read back by the codec's own CAVLC or CABAC parser, record for record.
void ExpectParsedRecordsEqualWritten(const IntraPicture &picture, uint8_t sliceQp, bool cabac,
                                     const std::string &what) {
    // The slice header is not parsed here, so the reader's picture size and QP state are set by
    // hand from what the encoder used.
    MbTestPicture reader(ZET_H264_SLICE_I, 0);
    reader.sps.pic_width_in_mbs_minus1 = (uint16_t)(picture.mbWidth - 1);
    // There is one record per macroblock, so dividing by the width gives the rows: 99 records at
    // width 11 are 9 rows, stored as 8.
    reader.sps.pic_height_in_map_units_minus1 = (uint16_t)(picture.records.size() / picture.mbWidth - 1);
    reader.walked.Size(&reader.layer);
    reader.walked.StartPictureIfNew(&reader.layer, 2);
    // mb_qp_delta is coded against the previous macroblock's QP, and the first macroblock of a
    // slice is predicted from the slice QP.
    reader.context.qpY = sliceQp;
    ZetBitstreamConstruct(&reader.context.bitstream, picture.sliceRbsp.data(), (uint32_t)picture.sliceRbsp.size(),
                          ZET_FALSE);
    // Skips the header bits so that parsing starts at the first bit of slice data.
    ZetH264BitReaderGetBits(&reader.context.bitstream, picture.sliceDataBit);
    reader.context.sliceQp = sliceQp;
    const WalkResult result = cabac ? WalkCabacSlice(&reader.layer, &reader.context)
                                    : WalkCavlcSlice(&reader.layer, &reader.context);
    ASSERT_EQ(result.status, 0u) << what;
    // The loop below indexes both record arrays by the same number, so the counts must agree
    // before it runs.
    ASSERT_EQ(result.decoded, picture.records.size()) << what;
    // A CABAC slice ends with a cabac_zero_word.
    EXPECT_EQ(reader.context.bitstream.bitPosition, 8 * picture.sliceRbsp.size() - (cabac ? 16 : 0)) << what;
    for (size_t a = 0; a < picture.records.size(); ++a) {
        const ZetH264MbData &w = picture.records[a], &r = reader.layer.mbData[a];
        const std::string where = what + " macroblock " + std::to_string(a);
        ASSERT_EQ(r.kind, w.kind) << where;
        ASSERT_EQ(r.mbType, w.mbType) << where;
        ASSERT_EQ(r.intraChromaPredMode, w.intraChromaPredMode) << where;
        // Only Intra_4x4 macroblocks send a coded block pattern of their own; for Intra_16x16 it
        // is part of mb_type, compared above.
        if (w.kind == ZET_H264_MB_INTRA_4X4) {
            ASSERT_EQ(r.codedBlockPattern, w.codedBlockPattern) << where;
            for (uint32_t k = 0; k < 16; ++k) {
                // The parser keeps prev_intra4x4_pred_mode_flag << 7 | rem_intra4x4_pred_mode.
                const uint8_t mode = w.intraPredModes[k];
                // The writer's record keeps the actual mode in the low four bits, bit 7 for "use
                // the predicted mode" and bit 6 where the coded value is one less than the mode.
                // So 0x45 must read back as 4, 0x03 as 3, and 0x82 as just 0x80.
                ASSERT_EQ(r.intraPredModes[k], (mode & 0x80) ? 0x80 : (mode & 15) - ((mode & 0x40) ? 1 : 0)) << where;
            }
        } else {
            // One prediction mode covers the whole macroblock here, so only the first entry is
            // compared.
            ASSERT_EQ(r.intraPredModes[0], w.intraPredModes[0]) << where;
        }
        ASSERT_EQ(r.mbQpDelta, w.mbQpDelta) << where;
        // CAVLC picks its coeff_token table from the counts of neighbouring blocks, so a wrong
        // count here can also derail later blocks.
        for (uint32_t k = 0; k < 16; ++k)
            ASSERT_EQ(r.totalCoeffLuma[k], w.totalCoeffLuma[k]) << where << " block " << k;
        for (uint32_t k = 0; k < 4; ++k) {
            ASSERT_EQ(r.totalCoeffCb[k], w.totalCoeffCb[k]) << where;
            ASSERT_EQ(r.totalCoeffCr[k], w.totalCoeffCr[k]) << where;
        }
    }
}

// Encodes, decodes and compares; the trace names the case.
void ExpectDecodedEqualsReconstruction(LibavcodecPictureDecoder &decoder, const Yuv420 &source,
                                       const IntraPictureOptions &options, const std::string &what) {
    // The source is only the encoder's input and is never compared with the output, since coding
    // is lossy. The reference is the encoder's own reconstruction.
    const IntraPicture picture = EncodeIntraPicture(source, options);
    Yuv420 decoded;
    ASSERT_TRUE(decoder.Decode(picture.stream, &decoded)) << what;
    const std::string difference = FirstDifferingMacroblock(picture.reconstruction, decoded);
    // An empty string means no macroblock differs. This is an EXPECT so that the parser check
    // still runs after a mismatch, which helps tell a badly written slice from a wrong
    // reconstruction.
    EXPECT_EQ(difference, "") << what;
    ExpectParsedRecordsEqualWritten(picture, options.sliceQp, options.cabac, what);
}

// The module is declared before the decoder, so it is initialised first and torn down last.
class H264EncIntraPicture : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {
    Module module;

  protected:
    LibavcodecPictureDecoder decoder;
};

// Every QP and constraint of one intra coding mode; one test per size and mode,
// so each stays short under the sanitizers.
class H264EncIntraPictureSweep
    : public ::testing::TestWithParam<std::tuple<std::pair<int32_t, int32_t>, uint32_t>> {
    Module module;

  protected:
    LibavcodecPictureDecoder decoder;
};

TEST_P(H264EncIntraPictureSweep, DecodesToTheReconstructionAtEveryQpAndConstraint) {
    const auto [size, mode] = GetParam();
    // Five pictures, two constraint settings and 52 QPs make 520 encodes per test, all passed
    // through the fixture's one decoder. A failed ASSERT in the helper leaves only the helper, so
    // the remaining cases still run.
    for (const Picture &picture : Pictures(size.first, size.second))
        for (uint8_t constrained : {0, 1})
            for (uint8_t qp = 0; qp <= 51; ++qp) {
                IntraPictureOptions options;
                options.sliceQp = qp;
                options.intraCodingMode = mode;
                options.constrainedIntra = constrained;
                ExpectDecodedEqualsReconstruction(decoder, picture.yuv, options,
                                                  picture.name + " mode " + std::to_string(mode) + " constrained " +
                                                      std::to_string(constrained) + " QP " + std::to_string(qp));
            }
}

// Two sizes by three modes give six instances of each test on this fixture. 176x144 is exactly 11
// by 9 macroblocks; 180x100 is a multiple of 16 in neither direction, so its right and bottom
// macroblocks are only partly covered by the picture.
INSTANTIATE_TEST_SUITE_P(SizesAndModes, H264EncIntraPictureSweep,
                         ::testing::Combine(::testing::Values(std::make_pair(176, 144), std::make_pair(180, 100)),
                                            ::testing::Values(0u, 1u, 2u)));

TEST_P(H264EncIntraPicture, MacroblockQpStepsDecodeToTheReconstruction) {
    const auto [width, height] = GetParam();
    // Steps of +30 (written as -22), -30, +1 and the extremes 0 and 51 in turn.
    const uint8_t qps[] = {10, 40, 10, 11, 0, 51, 25, 51, 0};
    for (const Picture &picture : Pictures(width, height))
        for (uint32_t mode : {0u, 1u}) {
            IntraPictureOptions options;
            // Equals the first table entry, so the first macroblock starts with no QP change.
            options.sliceQp = 10;
            options.intraCodingMode = mode;
            options.qpOf = [&](uint32_t a) { return qps[a % std::size(qps)]; };
            ExpectDecodedEqualsReconstruction(decoder, picture.yuv, options,
                                              picture.name + " mode " + std::to_string(mode));
        }
}

TEST_P(H264EncIntraPictureSweep, CabacSlicesDecodeToTheReconstruction) {
    const auto [size, mode] = GetParam();
    const uint8_t qps[] = {10, 40, 10, 11, 0, 51, 25, 51, 0};
    for (const Picture &picture : Pictures(size.first, size.second))
        for (uint8_t constrained : {0, 1})
            for (uint8_t qp : {0, 12, 26, 38, 51}) {
                IntraPictureOptions options;
                options.cabac = true;
                options.sliceQp = qp;
                options.intraCodingMode = mode;
                options.constrainedIntra = constrained;
                const std::string what = picture.name + " CABAC mode " + std::to_string(mode) + " constrained " +
                                         std::to_string(constrained) + " QP " + std::to_string(qp);
                // Runs before qpOf is set, because the same options object is reused for the
                // stepped case below.
                ExpectDecodedEqualsReconstruction(decoder, picture.yuv, options, what);
                // QP steps between macroblocks move the mb_qp_delta contexts.
                options.qpOf = [&](uint32_t a) { return qps[(a + qp) % std::size(qps)]; };
                ExpectDecodedEqualsReconstruction(decoder, picture.yuv, options, what + " with QP steps");
            }
}

INSTANTIATE_TEST_SUITE_P(Sizes, H264EncIntraPicture,
                         ::testing::Values(std::make_pair(176, 144), std::make_pair(180, 100)));

} // namespace
