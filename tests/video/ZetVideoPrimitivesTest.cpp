// Value cases of the portable codec primitives, reached through a table built
// for a processor without vector units.
#include <gtest/gtest.h>

#include <vector>

#include "video/ZetVideoKernelTableInternal.h"

namespace {

// The table is filled in SetUp, before each test body runs, so the tests take their kernel
// pointers from k inside the body.
class VideoPrimitives : public ::testing::Test {
  protected:
    void SetUp() override { ZetVideoKernelTableBuild(&k, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet()); }
    ZetVideoKernels k{};
};

// A picture of `pitch` x `rows` bytes filled with `outside`, with a block of
// `inside` in its top-left width x height corner.
std::vector<uint8_t> Block(int pitch, int rows, int width, int height, uint8_t inside, uint8_t outside) {
    std::vector<uint8_t> picture((size_t)pitch * rows, outside);
    for (int r = 0; r < height; ++r)
        std::fill_n(picture.begin() + r * pitch, width, inside);
    return picture;
}

} // namespace

// Expected sums are samples times difference: 16 * 255 = 4080 for Sad4x4 and 256 * 255 * 255 =
// 16646400 for Ssd16x16, which needs more than 16 bits. Having the brighter block on either side
// checks that the sign is dropped.
TEST_F(VideoPrimitives, SumsOfDifferencesStayInsideTheBlock) {
    struct Case {
        const char *name;
        ZetVideoSumKernel kernel;
        int width, height;
        uint8_t cur, ref;
        uint32_t sum;
    } const cases[] = {
        {"Sad4x4", k.Sad4x4, 4, 4, 255, 0, 4080},
        {"Sad8x4", k.Sad8x4, 8, 4, 255, 0, 8160},
        {"Sad4x8", k.Sad4x8, 4, 8, 0, 255, 8160},
        {"Sad8x8", k.Sad8x8, 8, 8, 255, 0, 16320},
        {"Sad8x16", k.Sad8x16, 8, 16, 255, 0, 32640},
        {"Sad16x8", k.Sad16x8, 16, 8, 255, 0, 32640},
        {"Sad16x16", k.Sad16x16, 16, 16, 255, 0, 65280},
        {"Sad16x16", k.Sad16x16, 16, 16, 77, 77, 0},
        {"Sad16x16", k.Sad16x16, 16, 16, 10, 13, 768},
        {"Ssd4x4", k.Ssd4x4, 4, 4, 255, 0, 1040400},
        {"Ssd8x8", k.Ssd8x8, 8, 8, 0, 255, 4161600},
        {"Ssd16x16", k.Ssd16x16, 16, 16, 255, 0, 16646400},
        {"Ssd16x16", k.Ssd16x16, 16, 16, 13, 10, 2304},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes beyond the block differ by 200: reading them would show.
        std::vector<uint8_t> cur = Block(24, 20, c.width, c.height, c.cur, 200);
        std::vector<uint8_t> ref = Block(40, 20, c.width, c.height, c.ref, 0);
        // The pitches differ, so each picture must be stepped by its own. One extra column in
        // Sad4x4 would add 4 * 200 and give 4880 instead of 4080.
        EXPECT_EQ(c.kernel(cur.data(), 24, ref.data(), 40), c.sum);
    }
}

// Prediction plus residual is not clamped to 0..255 first: 90 - 300 = -210 lies 310 from the
// source, while clamping to 0 would give only 100. Intermediate values need more than 16 bits, as
// -32768 - 255 = -33023 shows.
TEST_F(VideoPrimitives, SadWithResidualMeasuresPredictionPlusResidual) {
    struct Case {
        uint8_t src, pred;
        int16_t residual;
        uint32_t sum;
    } const cases[] = {
        {100, 90, 20, 2560},     // |90 + 20 - 100| = 10
        {100, 90, -300, 79360},  // |90 - 300 - 100| = 310
        {0, 255, 32512, 8388352}, // 32767 per sample
        {255, 0, -32768, 8453888}, // 33023 per sample, no 16-bit wrap
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> src = Block(17, 16, 16, 16, c.src, 0), pred = Block(19, 16, 16, 16, c.pred, 1);
        std::vector<int16_t> residual(20 * 16, c.residual);
        EXPECT_EQ(k.SadWithResidual16x16(src.data(), 17, pred.data(), 19, residual.data(), 20), c.sum);
    }
}

TEST_F(VideoPrimitives, BlockCopiesMoveExactlyTheBlock) {
    struct Case {
        ZetVideoBlockCopyKernel kernel;
        int width, height;
    } const cases[] = {
        {k.Copy4x4, 4, 4},   {k.Copy8x4, 8, 4},   {k.Copy4x8, 4, 8},     {k.Copy8x8, 8, 8},
        {k.Copy16x8, 16, 8}, {k.Copy8x16, 8, 16}, {k.Copy16x16, 16, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        std::vector<uint8_t> src(21 * 18);
        // Neighbouring samples differ by 7 and rows by 21 * 7 = 147, modulo 256, so a block copied
        // from a shifted row or column shows.
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = (uint8_t)(i * 7 + 1);
        std::vector<uint8_t> dst(19 * 18, 0xEE);
        c.kernel(src.data(), 21, dst.data(), 19);
        // The whole destination is checked: samples outside the block must keep the 0xEE fill.
        for (int r = 0; r < 18; ++r) {
            for (int col = 0; col < 19; ++col) {
                const bool inside = r < c.height && col < c.width;
                EXPECT_EQ(dst[r * 19 + col], inside ? src[r * 21 + col] : 0xEE) << r << "," << col;
            }
        }
    }
    const ZetVideoCoefCopyKernel coefCopies[] = {k.CopyCoefs4x4, k.CopyCoefs8x8, k.CopyCoefs16x16};
    // n runs through 4, 8 and 16 while i picks the matching kernel. The buffers have a 17th row so
    // that a write below the largest block is seen too.
    for (int n = 4, i = 0; n <= 16; n *= 2, ++i) {
        std::vector<int16_t> src(20 * 17), dst(18 * 17, 0x5555);
        for (size_t j = 0; j < src.size(); ++j)
            src[j] = (int16_t)(j * 1000 - 30000);
        coefCopies[i](src.data(), 20, dst.data(), 18); // pitches in elements
        for (int r = 0; r < 17; ++r) {
            for (int col = 0; col < 18; ++col)
                EXPECT_EQ(dst[r * 18 + col], r < n && col < n ? src[r * 20 + col] : 0x5555) << n;
        }
    }
}

TEST_F(VideoPrimitives, ResidualsAndReconstruction) {
    // out = src - pred over the full range.
    for (auto [kernel, n] : {std::pair{k.Residual4x4, 4}, std::pair{k.Residual8x8, 8}}) {
        std::vector<uint8_t> src = Block(9, 8, n, n, 0, 9), pred = Block(11, 8, n, n, 255, 1);
        // Swaps the extremes at the first sample, so one block covers both ends of the range: 255
        // there and -255 elsewhere.
        src[0] = 255, pred[0] = 0;
        std::vector<int16_t> out(10 * 9, 7);
        kernel(src.data(), 9, pred.data(), 11, out.data(), 10);
        EXPECT_EQ(out[0], 255);
        EXPECT_EQ(out[1], -255);
        EXPECT_EQ(out[(n - 1) * 10 + n - 1], -255);
        // The samples just right of the block and just below it keep the fill of 7. The output has
        // nine rows so that row n exists for the 8x8 kernel as well.
        EXPECT_EQ(out[n], 7);
        EXPECT_EQ(out[n * 10], 7);
    }
    // out = src - pred - base, kept to 16 bits.
    struct LessBase {
        uint8_t src, pred;
        int16_t base, out;
    } const lessBase[] = {{10, 0, -32768, -32758}, {0, 255, 32767, 32514}, {200, 100, 30, 70}};
    for (const LessBase &c : lessBase) {
        std::vector<uint8_t> src(4 * 5, c.src), pred(4 * 6, c.pred);
        std::vector<int16_t> base(4 * 7, c.base), out(4 * 8, 1);
        k.ResidualLessBase4x4(src.data(), 5, pred.data(), 6, base.data(), 7, out.data(), 8);
        EXPECT_EQ(out[3 * 8 + 3], c.out);
        EXPECT_EQ(out[4], 1);
    }
    // dst = clamp(pred + residual), in place too.
    struct Rebuild {
        uint8_t pred;
        int16_t residual;
        uint8_t dst;
    } const rebuild[] = {{250, 10, 255}, {3, -10, 0}, {100, 27, 127}, {255, 32600, 255}, {0, -32768, 0}};
    const ZetVideoReconstructKernel reconstructs[] = {k.Reconstruct4x4, k.Reconstruct8x8, k.Reconstruct16x16};
    for (int n = 4, i = 0; n <= 16; n *= 2, ++i) {
        for (const Rebuild &c : rebuild) {
            SCOPED_TRACE(testing::Message() << n << ": " << (int)c.pred << " + " << c.residual);
            std::vector<uint8_t> pred = Block(18, 17, n, n, c.pred, 44);
            std::vector<int16_t> residual(17 * 16, c.residual);
            // pred is also the destination, so a kernel must read each prediction before it
            // overwrites that sample.
            reconstructs[i](pred.data(), 18, residual.data(), 17, pred.data(), 18);
            EXPECT_EQ(pred[0], c.dst);
            EXPECT_EQ(pred[(n - 1) * 18 + n - 1], c.dst);
            EXPECT_EQ(pred[n], 44);
            EXPECT_EQ(pred[n * 18], 44);
        }
    }
}

// Sums are kept modulo 65536 instead of saturating: 30000 + 30000 = 60000 becomes -5536, and 32767
// + 1 becomes -32768.
TEST_F(VideoPrimitives, CoefficientAdditionWraps) {
    struct Case {
        int16_t a, b, sum;
    } const cases[] = {{30000, 30000, -5536}, {-30000, -30000, 5536}, {-5, 3, -2}, {32767, 1, -32768}};
    const ZetVideoCoefAddKernel adds[] = {k.AddCoefs4x4, k.AddCoefs8x8, k.AddCoefs16x16};
    for (int n = 4, i = 0; n <= 16; n *= 2, ++i) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << n << ": " << c.a << " + " << c.b);
            std::vector<int16_t> a(17 * 16, c.a), b(18 * 16, c.b), out(19 * 17, 9);
            adds[i](a.data(), 17, b.data(), 18, out.data(), 19);
            EXPECT_EQ(out[0], c.sum);
            EXPECT_EQ(out[(n - 1) * 19 + n - 1], c.sum);
            EXPECT_EQ(out[n], 9);
            EXPECT_EQ(out[n * 19], 9);
            // In place: the output is one of the inputs.
            adds[i](a.data(), 17, b.data(), 18, a.data(), 17);
            EXPECT_EQ(a[(n - 1) * 17 + n - 1], c.sum);
        }
    }
}

// Half averages 2 x 2 samples, halves rounded up: 0 + 1 + 4 + 5 = 10 gives 2.5, so 3. The tile 1,
// 1, 1, 2 gives 1.25, so 1, where averaging rounded-up pairs would give 2. Quarter is not a plain
// mean: rows of 0, 8, 16 and 255 give 41, not 70, which fits weights 1, 3, 3, 1 over 8.
TEST_F(VideoPrimitives, DownscalersMatchHandComputedTiles) {
    struct Case {
        const char *name;
        int srcWidth, srcHeight, dstWidth, dstHeight;
        // Three quarters turns each 4 x 4 tile into 3 x 3. A lone 255 shows which outputs a source
        // sample reaches: from row 1, column 1 it gives 64, about a quarter, in the middle, then
        // 21 and 7 towards the first row and column. Beside a constant tile of 200, nothing
        // crosses the tile edge.
        std::vector<uint8_t> src, dst;
    } const cases[] = {
        {"half", 4, 4, 2, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {3, 5, 11, 13}},
        {"half rounding", 4, 2, 2, 1, {1, 2, 1, 1, 2, 2, 1, 2}, {2, 1}},
        // Columns 10c, constant down: the work rows equal the source rows.
        {"quarter", 4, 4, 1, 1, {0, 10, 20, 30, 0, 10, 20, 30, 0, 10, 20, 30, 0, 10, 20, 30}, {15}},
        {"quarter", 8, 4, 2, 1, {0, 0, 0, 0, 9, 9, 9, 9, 8, 8, 8, 8, 9, 9, 9, 9,
                                 16, 16, 16, 16, 9, 9, 9, 9, 255, 255, 255, 255, 9, 9, 9, 9}, {41, 9}},
        {"three quarters", 4, 4, 3, 3, {255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {176, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"three quarters", 4, 4, 3, 3, {0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {7, 21, 0, 21, 64, 0, 0, 0, 0}},
        {"three quarters", 4, 4, 3, 3, {0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 107, 36, 0, 0, 0, 0, 0, 0}},
        {"three quarters", 4, 4, 3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255},
         {0, 0, 0, 0, 0, 0, 0, 0, 176}},
        // Two tiles side by side: the second is constant.
        {"three quarters", 8, 4, 6, 3,
         {0, 0, 0, 0, 200, 200, 200, 200, 0, 255, 0, 0, 200, 200, 200, 200,
          0, 0, 0, 0, 200, 200, 200, 200, 0, 0, 0, 0, 200, 200, 200, 200},
         {7, 21, 0, 200, 200, 200, 21, 64, 0, 200, 200, 200, 0, 0, 0, 200, 200, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.srcWidth << "x" << c.srcHeight);
        const int srcPitch = c.srcWidth + 3, dstPitch = c.dstWidth + 2;
        // Padding holds 0x99, so a read past the end of a source row can change the result.
        std::vector<uint8_t> src((size_t)srcPitch * c.srcHeight, 0x99);
        for (int r = 0; r < c.srcHeight; ++r)
            std::copy_n(c.src.begin() + r * c.srcWidth, c.srcWidth, src.begin() + r * srcPitch);
        // Only the quarter kernel takes the work area, four bytes for each output sample.
        std::vector<uint8_t> dst((size_t)dstPitch * c.dstHeight, 0xEE), work(4 * c.dstWidth * c.dstHeight);
        const std::string name = c.name;
        // Matches by prefix because the rounding case goes to the half kernel too.
        if (name.starts_with("half"))
            k.DownscaleHalf(src.data(), srcPitch, dst.data(), dstPitch, c.dstWidth, c.dstHeight);
        else if (name == "quarter")
            k.DownscaleQuarter(src.data(), srcPitch, dst.data(), dstPitch, work.data(), c.dstWidth, c.dstHeight);
        else
            k.DownscaleThreeQuarters(src.data(), srcPitch, dst.data(), dstPitch, c.dstWidth, c.dstHeight);
        for (int r = 0; r < c.dstHeight; ++r) {
            for (int col = 0; col < dstPitch; ++col) {
                EXPECT_EQ(dst[r * dstPitch + col], col < c.dstWidth ? c.dst[r * c.dstWidth + col] : 0xEE)
                    << r << "," << col;
            }
        }
    }
}

// A lone 64 among zeros makes the outputs read as rounded weights in 64ths: the sample at row 1,
// column 1 counts 11 in the nearest output and 1 in the diagonally opposite one. The corner sample
// counts 16, as it also stands in for neighbours outside the picture. A valid row above adds 6 to
// the first output row and nothing to the second.
TEST_F(VideoPrimitives, FilteredHalfDownscaleWeightsAndEdges) {
    struct Case {
        const char *name;
        std::vector<uint8_t> above, src, below; // 4x4 source, rows outside it
        bool aboveValid, belowValid;
        std::vector<uint8_t> dst;
    } const cases[] = {
        {"centre weight", {0, 0, 0, 0}, {0, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, false, false,
         {11, 2, 2, 1}},
        {"corner repeated by the clamp", {0, 0, 0, 0}, {64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0}, false, false, {16, 0, 0, 0}},
        {"row above read", {64, 64, 64, 64}, std::vector<uint8_t>(16, 0), {0, 0, 0, 0}, true, false, {6, 6, 0, 0}},
        {"row above ignored", {64, 64, 64, 64}, std::vector<uint8_t>(16, 0), {64, 64, 64, 64}, false, false,
         {0, 0, 0, 0}},
        {"row below read", {0, 0, 0, 0}, std::vector<uint8_t>(16, 0), {64, 64, 64, 64}, false, true, {0, 0, 6, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Row 0 is the row above, rows 1 to 4 are the picture, and row 5, at offset 25, is the row
        // below. The kernel is handed row 1, so one row before and one after its source exist in
        // memory even when flagged as not valid.
        std::vector<uint8_t> src(6 * 5, 0x99); // pitch 5, rows above and below
        std::copy_n(c.above.begin(), 4, src.begin());
        for (int r = 0; r < 4; ++r)
            std::copy_n(c.src.begin() + 4 * r, 4, src.begin() + 5 * (r + 1));
        std::copy_n(c.below.begin(), 4, src.begin() + 25);
        std::vector<uint8_t> dst(4);
        k.DownscaleHalfFiltered(src.data() + 5, 5, dst.data(), 2, 2, 2, c.aboveValid, c.belowValid);
        EXPECT_EQ(dst, c.dst);
    }
}

// The weights have to add up to one at the edges too, or a constant 201 would drift there. The
// source has 2 * height + 2 rows, so the rows above and below exist and hold 201 as well.
TEST_F(VideoPrimitives, FilteredHalfDownscaleKeepsAConstantPicture) {
    for (auto [width, height] : {std::pair{2, 2}, std::pair{3, 2}, std::pair{5, 7}, std::pair{24, 3}}) {
        for (bool valid : {false, true}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height << (valid ? " rows beyond read" : ""));
            const int pitch = 2 * width + 1;
            std::vector<uint8_t> src((size_t)pitch * (2 * height + 2), 201);
            // Starts at 0 so that an output sample the kernel skips is noticed.
            std::vector<uint8_t> dst((size_t)width * height, 0);
            k.DownscaleHalfFiltered(src.data() + pitch, pitch, dst.data(), width, width, height, valid, valid);
            EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 201));
        }
    }
}
