// Value cases of the plane routines and colour conversions, reached through a
// table built for each processor level this machine has (portable, SSE2).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <map>
#include <vector>

#include "Os/ZetRandom.h"
#include "video/ZetVideoConvert.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

// Each test below runs once per processor level: the parameter is a mask of processor features,
// and the kernels reached through k are the ones chosen for that mask. The same hand-computed
// results must therefore come out of the portable and the vector code, and a difference between
// the two shows up as one level failing while the other passes.
class VideoConvert : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        // All bits of the mask must be present, not just some, or the kernels could execute
        // instructions the processor lacks. A mask without bits passes on every machine. A skip in
        // SetUp also keeps the test body from running, so the unbuilt table is never called.
        if ((ZetVideoKernelFeaturesFromProcessor() & GetParam()) != GetParam())
            GTEST_SKIP() << "this processor lacks the level";
        // The table is built from the parameter and not from the detected features, so a machine
        // with SSE2 still runs the portable level.
        ZetVideoKernelTableBuild(&k, GetParam(), ZetVideoKernelVersionsGet());
    }
    ZetVideoKernels k{};
};

// Planes of an I420 picture with room for the spare column and row.
struct I420 {
    // The pitches must stay declared before the vectors: members are initialised in declaration
    // order, and the vector sizes are computed from the pitches. For 3 x 3 they are 6 and 4, which
    // leaves two spare luma columns and one luma row beyond the filled 4 x 4 area, and one spare
    // chroma column and row beyond 2 x 2.
    int32_t pitchY, pitchC;
    // Bytes no kernel has written keep the fill value, 0xEE by default. The tests rely on that to
    // detect writes outside the picture, so an expected sample should not itself be 0xEE.
    std::vector<uint8_t> y, u, v;
    I420(int32_t width, int32_t height, uint8_t fill = 0xEE)
        : pitchY(width + 3), pitchC(width / 2 + 3), y((size_t)pitchY * (height + 2), fill),
          u((size_t)pitchC * (height / 2 + 2), fill), v((size_t)pitchC * (height / 2 + 2), fill) {}
};

// A picture of uneven levels, inside the range no dither noise can clamp.
I420 Textured(int32_t width, int32_t height) {
    // The modulus binds before the addition, so luma runs from 60 to 179, U from 90 to 159 and V
    // from 100 to 149. Level 2 noise moves luma by at most 8 and chroma by at most 4, giving 52 to
    // 187 for luma, so adding it by hand in a byte cannot wrap.
    I420 picture(width, height);
    for (size_t i = 0; i < picture.y.size(); ++i)
        picture.y[i] = (uint8_t)(60 + i * 7 % 120);
    for (size_t i = 0; i < picture.u.size(); ++i)
        picture.u[i] = (uint8_t)(90 + i * 5 % 70), picture.v[i] = (uint8_t)(100 + i * 3 % 50);
    return picture;
}

// Random bytes for the dither cursors: every draw reads as `cursor`.
ZetBool FixedCursor(void *context, uint8_t *buffer, ZetSizeT length) {
    // The context is read at every draw, so the value it points to must live as long as the source
    // is installed.
    const uint32_t cursor = *static_cast<uint32_t *>(context);
    // The four cursor bytes repeat, lowest first, for whatever length is asked. Cursor 0x1234
    // gives 34 12 00 00 34 12 and so on in hex, which a little-endian machine reads back as 0x1234
    // from each aligned group of four bytes.
    for (ZetSizeT i = 0; i < length; ++i)
        buffer[i] = (uint8_t)(cursor >> (8 * (i % 4)));
    return ZET_TRUE;
}

// Holds the random source fixed for the length of a scope. The source is one shared setting and
// the destructor sets it back to null, not to an earlier source, so two of these must not be
// nested: the end of the inner one would also end the outer one's effect.
class FixedRandom {
  public:
    // The source keeps the address of this object's own member. A copy would leave the source
    // pointing into the first object, and whichever was destroyed first would remove the source
    // for both.
    explicit FixedRandom(uint32_t cursor) : cursor_(cursor) { ZetRandomSetTestSource(FixedCursor, &cursor_); }
    ~FixedRandom() { ZetRandomSetTestSource(nullptr, nullptr); }

  private:
    uint32_t cursor_;
};

} // namespace

// Greys separate the level arithmetic from channel order, since all three colours are equal. The
// trip is not exact: 255 imports as luma 235, which the BT.601 export turns into 254, and 128
// becomes 126 and then 127. The expected values therefore stand in separate tables for the two
// directions.
TEST_P(VideoConvert, GreyLevelsBothWays) {
    struct Import {
        const char *name;
        ZetVideoImportKernel kernel;
        int32_t size;
        bool bt709;
    } const imports[] = {
        {"RGBA", k.RgbaToI420, 4, false},  {"BGRA", k.BgraToI420, 4, false}, {"ARGB", k.ArgbToI420, 4, false},
        {"ABGR", k.AbgrToI420, 4, false},  {"RGB24", k.Rgb24ToI420, 3, false}, {"BGR24", k.Bgr24ToI420, 3, false},
        {"BGRA 709", k.BgraToI420Bt709, 4, true},
    };
    // Luma of a grey is (220 x level >> 8) + 16. For 128 that is 28160 >> 8 = 110, plus 16 = 126;
    // for 255 it is 219 + 16 = 235. U may land one step below the neutral 128, and the table holds
    // the kernels to that exact value.
    struct Level {
        uint8_t rgb, y, u601, u709;
    } const levels[] = {{0, 16, 128, 128}, {255, 235, 128, 127}, {128, 126, 128, 127}};
    for (const Import &c : imports) {
        for (const Level &l : levels) {
            SCOPED_TRACE(testing::Message() << c.name << " level " << (int)l.rgb);
            std::vector<uint8_t> src(2 * 2 * c.size, l.rgb);
            // Only the four-byte layouts have a byte to ignore: the first one where the name
            // starts with A, otherwise the last. 0x5A differs from all three grey levels, so a
            // kernel that took this byte for a colour would miss the expected luma or chroma.
            for (int i = 0; c.size == 4 && i < 4; ++i)
                src[4 * i + (c.name[0] == 'A' ? 0 : 3)] = 0x5A; // the ignored byte
            I420 out(2, 2);
            c.kernel(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, src.data(),
                     2 * c.size, 2, 2);
            EXPECT_EQ(out.y[0], l.y);
            // The pixel at row 1, column 1 shows that the destination pitch of 5 is used to reach
            // the second row, not the width of 2.
            EXPECT_EQ(out.y[out.pitchY + 1], l.y);
            EXPECT_EQ(out.u[0], c.bt709 ? l.u709 : l.u601);
            EXPECT_EQ(out.v[0], 128);
            // Column 2 lies just right of the picture. With an even width no spare column is
            // filled, so the byte must still hold the fill value.
            EXPECT_EQ(out.y[2], 0xEE);
        }
    }
    struct Export {
        const char *name;
        ZetVideoExportKernel kernel;
        bool bt709;
    } const exports[] = {{"BGRA", k.I420ToBgra, false}, {"BGRA 709", k.I420ToBgraBt709, true}};
    // The four bytes stand in memory order: B, G, R, then the constant 255. The two matrices
    // differ only in green here, by one step, for example 254 against 255 at luma 235.
    struct Back {
        uint8_t y;
        std::array<uint8_t, 4> bgra601, bgra709;
    } const backs[] = {
        {16, {0, 0, 0, 255}, {0, 0, 0, 255}},
        {235, {254, 254, 254, 255}, {254, 255, 254, 255}},
        {126, {127, 127, 127, 255}, {127, 128, 127, 255}},
        {128, {130, 130, 130, 255}, {130, 131, 130, 255}},
    };
    // 40 pixels: vector steps and the scalar rest both convert.
    for (const Export &c : exports) {
        for (const Back &b : backs) {
            for (int32_t width : {2, 40}) {
                SCOPED_TRACE(testing::Message() << c.name << " Y " << (int)b.y << " width " << width);
                I420 in(width, 2, b.y);
                // The constructor filled the chroma planes with the luma level too. They must be
                // set to the neutral 128 or the output would be tinted instead of grey.
                std::fill(in.u.begin(), in.u.end(), 128);
                std::fill(in.v.begin(), in.v.end(), 128);
                std::vector<uint8_t> dst((size_t)8 * width);
                c.kernel(in.y.data(), in.pitchY, in.u.data(), in.pitchC, in.v.data(), in.pitchC, dst.data(),
                         4 * width, (uint32_t)width, 2, 0);
                // The destination pitch is exactly 4 x width, so both rows can be checked as one
                // run of 2 x width pixels.
                for (int32_t p = 0; p < 2 * width; ++p) {
                    EXPECT_EQ((std::array<uint8_t, 4>{dst[4 * p], dst[4 * p + 1], dst[4 * p + 2], dst[4 * p + 3]}),
                              c.bt709 ? b.bgra709 : b.bgra601)
                        << "pixel " << p;
                }
            }
        }
    }
}

// Pure red both ways, through every byte order.
TEST_P(VideoConvert, ChannelOrderOfEveryPackedLayout) {
    // The pixel bytes are written in memory order, with 9 in the position that must be ignored.
    // The length of the list, 3 or 4, also supplies the pixel size for the source pitch.
    struct Import {
        const char *name;
        ZetVideoImportKernel kernel;
        std::vector<uint8_t> pixel;
    } const imports[] = {
        {"RGBA", k.RgbaToI420, {255, 0, 0, 9}}, {"BGRA", k.BgraToI420, {0, 0, 255, 9}},
        {"ARGB", k.ArgbToI420, {9, 255, 0, 0}}, {"ABGR", k.AbgrToI420, {9, 0, 0, 255}},
        {"RGB24", k.Rgb24ToI420, {255, 0, 0}},  {"BGR24", k.Bgr24ToI420, {0, 0, 255}},
    };
    for (const Import &c : imports) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> src;
        for (int i = 0; i < 4; ++i)
            src.insert(src.end(), c.pixel.begin(), c.pixel.end());
        I420 out(2, 2);
        c.kernel(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, src.data(),
                 2 * (int32_t)c.pixel.size(), 2, 2);
        // Y = (66 x 255 >> 8) + 16, U = (-38 x 255 >> 8) + 128, V = (112 x 255 >> 8) + 128.
        EXPECT_EQ(out.y[0], 81);
        // The shift rounds towards minus infinity: -38 x 255 = -9690, and -9690 / 256 is about
        // -37.9, which becomes -38 and so 90. Division that cuts towards zero would give 91.
        EXPECT_EQ(out.u[0], 90);
        EXPECT_EQ(out.v[0], 239);
    }
    struct Export {
        const char *name;
        ZetVideoExportKernel kernel;
        std::array<uint8_t, 4> pixel;
    } const exports[] = {
        {"RGBA", k.I420ToRgba, {253, 0, 0, 255}},
        {"BGRA", k.I420ToBgra, {0, 0, 253, 255}},
        {"ARGB", k.I420ToArgb, {255, 253, 0, 0}},
        {"ABGR", k.I420ToAbgr, {255, 0, 0, 253}},
    };
    for (const Export &c : exports) {
        SCOPED_TRACE(c.name);
        I420 in(2, 2, 81);
        // A 2 x 2 picture has a single chroma sample per plane, so setting element 0 colours all
        // four pixels.
        in.u[0] = 90, in.v[0] = 240;
        std::array<uint8_t, 16> dst{};
        c.kernel(in.y.data(), in.pitchY, in.u.data(), in.pitchC, in.v.data(), in.pitchC, dst.data(), 8, 2, 2, 0);
        // Bytes 12 to 15 are the last pixel: row 1 starts at the pitch of 8 and column 1 is 4
        // bytes on. It comes out right only if the row step, the pixel step and the shared chroma
        // sample are all applied.
        EXPECT_EQ((std::array<uint8_t, 4>{dst[12], dst[13], dst[14], dst[15]}), c.pixel);
    }
}

// A 3 x 3 picture of blue levels: luma fills columns and rows 0..3, chroma
// 2 x 2 comes from the whole block, the vertical pair, the horizontal pair and
// the corner (4-byte form: the pixel itself; 3-byte form: the mean of the
// chroma above and to the left, with the luma of the row above).
TEST_P(VideoConvert, OddSizedRgbFillsTheSpareColumnAndRow) {
    // Red and green stay 0, so each result depends on one number: luma is (25 x blue >> 8) + 16
    // and U is (112 x blue >> 8) + 128. Blue 200 in the corner gives luma 35 and U 215 in the
    // four-byte form. The three-byte form instead gives luma 19 from the row above and U (163 +
    // 153) / 2 = 158.
    const uint8_t blue[3][3] = {{0, 64, 128}, {192, 255, 32}, {16, 96, 200}};
    struct Case {
        const char *name;
        ZetVideoImportKernel kernel;
        int32_t size;
        uint8_t y[4][4];
        uint8_t u[2][2], v[2][2];
    } const cases[] = {
        {"BGRA",
         k.BgraToI420,
         4,
         {{16, 22, 28, 28}, {34, 40, 19, 19}, {17, 25, 35, 35}, {17, 25, 35, 35}},
         {{184, 163}, {152, 215}},
         {{119, 122}, {124, 113}}},
        {"BGR24",
         k.Bgr24ToI420,
         3,
         {{16, 22, 28, 28}, {34, 40, 19, 19}, {17, 25, 19, 19}, {17, 25, 19, 19}},
         {{184, 163}, {153, 158}},
         {{119, 122}, {124, 123}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two padding bytes follow each source row, so a kernel that stepped by width x size
        // instead of by the pitch would read the second row from the wrong place.
        std::vector<uint8_t> src(3 * (3 * c.size + 2), 0);
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col)
                src[r * (3 * c.size + 2) + col * c.size] = blue[r][col];
        }
        I420 out(3, 3);
        c.kernel(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, src.data(),
                 3 * c.size + 2, 3, 3);
        // The fifth row and column lie beyond the filled 4 x 4 luma area and must keep the fill
        // value. The chroma loop does the same with a third row and column around its 2 x 2 area.
        for (int r = 0; r < 5; ++r) {
            for (int col = 0; col < 5; ++col)
                EXPECT_EQ(out.y[r * out.pitchY + col], r < 4 && col < 4 ? c.y[r][col] : 0xEE) << r << "," << col;
        }
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) {
                EXPECT_EQ(out.u[r * out.pitchC + col], r < 2 && col < 2 ? c.u[r][col] : 0xEE) << r << "," << col;
                EXPECT_EQ(out.v[r * out.pitchC + col], r < 2 && col < 2 ? c.v[r][col] : 0xEE) << r << "," << col;
            }
        }
    }
}

// A negative height marks a source stored bottom-up. The caller still passes the lowest address of
// the buffer and a positive pitch; finding the last row is the kernel's task, so callers must not
// move the pointer themselves.
TEST_P(VideoConvert, BottomUpSourceReadsTheLastRowFirst) {
    // Two rows of grey 0 over grey 255 read bottom-up give 235 over 16.
    for (auto [kernel, size] : {std::pair{k.BgraToI420, 4}, std::pair{k.Bgr24ToI420, 3}}) {
        std::vector<uint8_t> src(2 * 2 * size, 0);
        std::fill(src.begin() + 2 * size, src.end(), 255);
        I420 out(2, 2);
        kernel(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, src.data(), 2 * size, 2,
               -2);
        EXPECT_EQ(out.y[0], 235);
        EXPECT_EQ(out.y[out.pitchY], 16);
    }
}

// Exports work on 2 x 2 blocks and leave an odd last column or row alone, unlike the RGB imports,
// which fill a spare one. A picture of width 1 or height 1 therefore produces no output at all.
TEST_P(VideoConvert, ExportWritesOnlyWholeBlocks) {
    struct Case {
        const char *name;
        ZetVideoExportKernel kernel;
        uint32_t bytesPerPixel;
    } const cases[] = {
        {"BGRA", k.I420ToBgra, 4}, {"RGBA", k.I420ToRgba, 4}, {"ARGB", k.I420ToArgb, 4}, {"ABGR", k.I420ToAbgr, 4},
        {"BGRA 709", k.I420ToBgraBt709, 4}, {"YUY2", k.I420ToYuyv, 2}, {"UYVY", k.I420ToUyvy, 2},
    };
    for (const Case &c : cases) {
        for (auto [width, height] :
             {std::pair{5u, 5u}, std::pair{1u, 6u}, std::pair{6u, 1u}, std::pair{37u, 5u}, std::pair{40u, 1u}}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << width << "x" << height);
            // The level of 100 in all planes matters: a byte counts as written when it differs
            // from 0xEE, so no conversion result may equal 0xEE.
            I420 in((int32_t)width, (int32_t)height, 100);
            const uint32_t pitch = width * c.bytesPerPixel + 4;
            // Four spare bytes end each row and a whole spare row ends the buffer, so writes past
            // the right or lower edge are seen without leaving the allocation.
            std::vector<uint8_t> dst(pitch * (height + 1), 0xEE);
            c.kernel(in.y.data(), in.pitchY, in.u.data(), in.pitchC, in.v.data(), in.pitchC, dst.data(),
                     (int32_t)pitch, width, height, 0);
            for (uint32_t r = 0; r <= height; ++r) {
                for (uint32_t b = 0; b < pitch; ++b) {
                    // The integer division rounds down to whole pairs. For 5 x 5 in BGRA the
                    // written area is rows 0 to 3 and bytes 0 to 15 of a 24-byte pitch; for 1 x 6
                    // the width term is 0 and nothing counts as written.
                    const bool written = r < height / 2 * 2 && b < width / 2 * 2 * c.bytesPerPixel;
                    EXPECT_EQ(dst[r * pitch + b] != 0xEE, written) << r << "," << b;
                }
            }
        }
    }
}

// Packed import is checked with odd width and height together. The odd row is repeated downwards,
// while the odd column is dropped, because a lone pixel does not make up a complete pair.
TEST_P(VideoConvert, PackedYuvBothWays) {
    // Two rows of the pair (Y 10, 20; U 100 / 110; V 200 / 211) per layout.
    const uint8_t yuyv[2][4] = {{10, 100, 20, 200}, {30, 110, 40, 211}};
    const uint8_t uyvy[2][4] = {{100, 10, 200, 20}, {110, 30, 211, 40}};
    for (auto [kernel, src] : {std::pair{k.YuyvToI420, &yuyv}, std::pair{k.UyvyToI420, &uyvy}}) {
        I420 out(3, 3);
        // Three rows (the third repeats the first) and an odd width: the last column is not written.
        std::vector<uint8_t> bytes;
        for (int r : {0, 1, 0}) {
            // Each row is one real pair and then four filler bytes, 8 bytes in all to match the
            // pitch. The third pixel of the odd width would come from the filler 1, 2, 3, 4, which
            // must not appear in the output.
            bytes.insert(bytes.end(), (*src)[r], (*src)[r] + 4);
            bytes.insert(bytes.end(), {1, 2, 3, 4});
        }
        kernel(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, bytes.data(), 8, 3, 3);
        const uint8_t y[4][3] = {{10, 20, 0xEE}, {30, 40, 0xEE}, {10, 20, 0xEE}, {10, 20, 0xEE}};
        for (int r = 0; r < 4; ++r) {
            for (int col = 0; col < 3; ++col)
                EXPECT_EQ(out.y[r * out.pitchY + col], y[r][col]) << r << "," << col;
        }
        // Two rows share one chroma sample, the mean rounded up at a half: (100 + 110 + 1) >> 1 =
        // 105.
        EXPECT_EQ(out.u[0], 105);
        EXPECT_EQ(out.v[0], 206); // (200 + 211 + 1) >> 1
        // The third row has no partner, so its own chroma is taken without averaging.
        EXPECT_EQ(out.u[out.pitchC], 100);
        EXPECT_EQ(out.v[out.pitchC], 200);
        EXPECT_EQ(out.u[1], 0xEE);
    }
    // I420 back to packed: each chroma sample serves both rows of its block.
    I420 in(2, 2);
    in.y[0] = 1, in.y[1] = 2, in.y[in.pitchY] = 3, in.y[in.pitchY + 1] = 4, in.u[0] = 50, in.v[0] = 60;
    std::array<uint8_t, 8> yuy2{}, uyvyOut{};
    k.I420ToYuyv(in.y.data(), in.pitchY, in.u.data(), in.pitchC, in.v.data(), in.pitchC, yuy2.data(), 4, 2, 2, 0);
    k.I420ToUyvy(in.y.data(), in.pitchY, in.u.data(), in.pitchC, in.v.data(), in.pitchC, uyvyOut.data(), 4, 2, 2, 0);
    EXPECT_EQ(yuy2, (std::array<uint8_t, 8>{1, 50, 2, 60, 3, 50, 4, 60}));
    EXPECT_EQ(uyvyOut, (std::array<uint8_t, 8>{50, 1, 60, 2, 50, 3, 60, 4}));
}

// In this layout chroma is a signed byte around 0 and luma uses the full range 0 to 255. Import
// moves both to the I420 ranges: luma 255 becomes 235, signed 0 becomes 128, and the signed limits
// -128 and 127 become 15 and 240.
TEST_P(VideoConvert, SignedChroma) {
    struct Case {
        uint8_t chroma, unsignedChroma;
    } const cases[] = {{0x80, 15}, {0x7F, 240}, {0x00, 128}};
    for (const Case &c : cases) {
        for (int32_t height : {2, 1}) { // a pair of rows, and an odd last row alone
            SCOPED_TRACE(testing::Message() << (int)c.chroma << " height " << height);
            // Both rows carry the same chroma, so averaging the rows cannot change it, and the
            // expected chroma is the same for a height of 2 and of 1.
            const uint8_t src[2][4] = {{0, c.chroma, 255, c.chroma}, {128, c.chroma, 64, c.chroma}};
            I420 out(2, 2);
            k.YuyvSignedToI420(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, &src[0][0],
                               4, 2, height);
            EXPECT_EQ(out.y[0], 16);
            EXPECT_EQ(out.y[1], 235);
            if (height == 2) {
                EXPECT_EQ(out.y[out.pitchY], 126); // (128 x 220 >> 8) + 16
                EXPECT_EQ(out.y[out.pitchY + 1], 71);
            }
            EXPECT_EQ(out.u[0], c.unsignedChroma);
            EXPECT_EQ(out.v[0], c.unsignedChroma);
        }
    }
    // Back to signed: (145 S - 18560) >> 7, held to the signed byte's range.
    struct Back {
        uint8_t chroma, signedChroma;
    } const backs[] = {{128, 0x00}, {240, 126}, {16, 0x81}, {0, 0x80}, {255, 0x7F}};
    for (const Back &b : backs) {
        I420 in(2, 2, 77);
        in.u[0] = in.v[0] = b.chroma;
        std::array<uint8_t, 8> dst{};
        // This conversion is called directly and not through the table, so both levels run the
        // same function. Luma 77 is expected back unchanged: only chroma is rescaled in this
        // direction.
        ZetVideoI420ToYuyvSigned(in.y.data(), in.pitchY, in.u.data(), in.pitchC, in.v.data(), in.pitchC, dst.data(), 4,
                                 2, 2);
        EXPECT_EQ(dst, (std::array<uint8_t, 8>{77, b.signedChroma, 77, b.signedChroma, 77, b.signedChroma, 77,
                                               b.signedChroma}))
            << (int)b.chroma;
    }
}

// The pitch here is the distance between groups, not between lines. Inside a group the lines
// follow each other at the width: with width 4, the second luma row is at offset 4 and the chroma
// pairs at offset 8.
TEST_P(VideoConvert, M420GroupsOfThreeLines) {
    // Groups 16 bytes apart: luma row, luma row, U V U V; the odd last row is not converted.
    std::vector<uint8_t> src(16 * 2, 0);
    const uint8_t group[12] = {1, 2, 3, 4, 5, 6, 7, 8, 50, 60, 51, 61};
    std::copy_n(group, 12, src.begin());
    // The second group holds real values, so if the odd third row were converted, its first luma
    // byte would read 1 instead of the fill value checked below.
    std::copy_n(group, 12, src.begin() + 16);
    I420 out(4, 3);
    k.M420ToI420(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, src.data(), 16, 4, 3);
    EXPECT_EQ(std::vector<uint8_t>(out.y.begin(), out.y.begin() + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(out.y.begin() + out.pitchY, out.y.begin() + out.pitchY + 4),
              (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(out.y[2 * out.pitchY], 0xEE);
    EXPECT_EQ(out.u[0], 50);
    EXPECT_EQ(out.u[1], 51);
    EXPECT_EQ(out.v[1], 61);
    // Bottom-up M420 has no defined layout: nothing is written.
    I420 none(4, 2);
    k.M420ToI420(none.y.data(), none.pitchY, none.u.data(), none.pitchC, none.v.data(), none.pitchC, src.data(), 16, 4,
                 -2);
    EXPECT_EQ(none.y[0], 0xEE);
    EXPECT_EQ(none.u[0], 0xEE);
}

// A turn of 90 is clockwise: row r, column c of the result is source row 2 - c, column r, so the
// first result row is 9, 5, 1. Turns of 90 and 270 exchange the sizes, and the 4 x 3 table becomes
// 3 wide and 4 high.
TEST_P(VideoConvert, RotationsOfAFourByThreeTable) {
    const uint8_t src[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    struct Case {
        int32_t angle;
        // An empty list stands for an angle that is not supported. No position then counts as
        // inside, so the whole destination must keep its fill value.
        std::vector<std::vector<uint8_t>> dst; // rows
    } const cases[] = {
        {0, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}},
        {90, {{9, 5, 1}, {10, 6, 2}, {11, 7, 3}, {12, 8, 4}}},
        {180, {{12, 11, 10, 9}, {8, 7, 6, 5}, {4, 3, 2, 1}}},
        {270, {{4, 8, 12}, {3, 7, 11}, {2, 6, 10}, {1, 5, 9}}},
        {45, {}},
        {-90, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.angle);
        // Six by five bytes hold both the 4 x 3 and the 3 x 4 result, with at least one spare row
        // and column around either.
        std::vector<uint8_t> dst(6 * 5, 0xEE);
        k.RotatePlane(&src[0][0], 4, dst.data(), 6, 4, 3, c.angle);
        // The same placement for both chroma planes of an interleaved source.
        uint8_t pairs[3][8];
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 4; ++col)
                pairs[r][2 * col] = src[r][col], pairs[r][2 * col + 1] = (uint8_t)(src[r][col] + 100);
        }
        std::vector<uint8_t> u(6 * 5, 0xEE), v(6 * 5, 0xEE);
        // The width of 4 counts U V pairs while the pitch of 8 counts bytes.
        k.DeinterleaveUvRotated(&pairs[0][0], 8, u.data(), 6, v.data(), 6, 4, 3, c.angle);
        for (int r = 0; r < 5; ++r) {
            for (int col = 0; col < 6; ++col) {
                // The row is tested first because the column test indexes the expected rows with
                // it; in the other order a spare row would read past the list.
                const bool inside = r < (int)c.dst.size() && col < (int)c.dst[r].size();
                const uint8_t expected = inside ? c.dst[r][col] : 0xEE;
                EXPECT_EQ(dst[r * 6 + col], expected) << r << "," << col;
                EXPECT_EQ(u[r * 6 + col], expected) << r << "," << col;
                EXPECT_EQ(v[r * 6 + col], inside ? expected + 100 : 0xEE) << r << "," << col;
            }
        }
    }
}

// Angle 0 onto itself and angle 45 must not write at all: the plane is read-only.
TEST_P(VideoConvert, RotationThatWritesNothingTouchesNoByte) {
    // Protection applies to whole pages, so the plane gets a page of its own from mmap, which also
    // supplies the alignment mprotect requires. A write to it then ends the process, which catches
    // even a kernel that stores the value already there; comparing bytes afterwards would miss
    // that.
    const long page = sysconf(_SC_PAGESIZE);
    void *memory = mmap(nullptr, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto *plane = static_cast<uint8_t *>(memory);
    // The 64 bytes must be filled before the page is made read-only. They cover each call below,
    // such as 8 rows of 8 bytes or 8 rows of 4 pairs.
    for (int i = 0; i < 64; ++i)
        plane[i] = (uint8_t)i;
    ASSERT_EQ(mprotect(memory, (size_t)page, PROT_READ), 0);
    k.RotatePlane(plane, 8, plane, 8, 8, 8, 0);
    k.RotatePlane(plane, 8, plane, 8, 8, 8, 45);
    k.DeinterleaveUvRotated(plane, 8, plane, 8, plane, 8, 4, 8, 45);
    k.YuyvToI420Rotated(plane, 8, plane, 8, plane, 8, plane, 8, 4, 4, 45);
    k.UyvyToI420Rotated(plane, 8, plane, 8, plane, 8, plane, 8, 4, 4, 135);
    EXPECT_EQ(plane[63], 63);
    munmap(memory, (size_t)page);
}

// The destination is reused from call to call without being refilled. The spare bytes still read
// 0xEE at the end only if none of the earlier calls touched them either.
TEST_P(VideoConvert, PlaneCopiesMirrorsAndChromaSplits) {
    const uint8_t src[2][6] = {{1, 2, 3, 4, 5, 6}, {11, 12, 13, 14, 15, 16}};
    std::vector<uint8_t> dst(2 * 8, 0xEE), u(2 * 4, 0xEE), v(2 * 4, 0xEE);
    // Five of the six source bytes per row are asked for, so the 6 and the 16 must not be copied,
    // although the pitch steps over them.
    k.CopyPlane(&src[0][0], 6, dst.data(), 8, 5, 2);
    EXPECT_EQ(dst, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE, 11, 12, 13, 14, 15, 0xEE, 0xEE, 0xEE}));
    k.MirrorPlane(&src[0][0], 6, dst.data(), 8, 5, 2);
    EXPECT_EQ(dst, (std::vector<uint8_t>{5, 4, 3, 2, 1, 0xEE, 0xEE, 0xEE, 15, 14, 13, 12, 11, 0xEE, 0xEE, 0xEE}));
    // The last argument counts result rows, each made from two source rows: (1 + 11) / 2 = 6 for
    // the first byte. Only the first seven bytes are compared, because the second row still holds
    // the mirrored data.
    k.AverageRowPairs(&src[0][0], 6, dst.data(), 8, 6, 1);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 7), (std::vector<uint8_t>{6, 7, 8, 9, 10, 11, 0xEE}));
    k.DeinterleaveUv(&src[0][0], 6, u.data(), 4, v.data(), 4, 3, 2);
    EXPECT_EQ(u, (std::vector<uint8_t>{1, 3, 5, 0xEE, 11, 13, 15, 0xEE}));
    EXPECT_EQ(v, (std::vector<uint8_t>{2, 4, 6, 0xEE, 12, 14, 16, 0xEE}));
    // Mirroring reverses the order of the pairs but keeps each byte in its own plane: U reads 5,
    // 3, 1 and V reads 6, 4, 2.
    k.DeinterleaveUvMirrored(&src[0][0], 6, u.data(), 4, v.data(), 4, 3, 2);
    EXPECT_EQ(u, (std::vector<uint8_t>{5, 3, 1, 0xEE, 15, 13, 11, 0xEE}));
    EXPECT_EQ(v, (std::vector<uint8_t>{6, 4, 2, 0xEE, 16, 14, 12, 0xEE}));
}

TEST_P(VideoConvert, MatrixFormsOnOneHandComputedPixel) {
    // Export: BT.601-like factors over (Y - 16, U - 128, V - 128).
    const ZetVideoColorMatrix toRgb = {{298, 0, 409, 298, -100, -208, 298, 516, 0}};
    I420 in(2, 2, 100);
    in.u[0] = 90, in.v[0] = 200;
    std::array<uint8_t, 16> dst{};
    ZetVideoI420ToRgbMatrix(in.y.data(), in.pitchY, in.u.data(), in.pitchC, in.v.data(), in.pitchC, dst.data(), 8, 2,
                            2, &toRgb, 0);
    // y 84, u -38, v 72: R = (25032 + 29448 + 128) >> 8 = 213, G = (25032 + 3800 - 14976 + 128) >> 8 = 54,
    // B = (25032 - 19608 + 128) >> 8 = 21; written B, G, R, 255.
    EXPECT_EQ((std::array<uint8_t, 4>{dst[0], dst[1], dst[2], dst[3]}), (std::array<uint8_t, 4>{21, 54, 213, 255}));
    // Import with the BT.601 factors gives the fixed-factor result.
    const ZetVideoColorMatrix toYuv = {{66, 129, 25, -38, -74, 112, 112, -94, -18}};
    const uint8_t bgra[16] = {0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0};
    I420 out(2, 2);
    ZetVideoBgraToI420Matrix(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, bgra, 8, 2,
                             2, &toYuv);
    EXPECT_EQ(out.y[0], 81);
    EXPECT_EQ(out.u[0], 90);
    EXPECT_EQ(out.v[0], 239);
}

TEST(VideoDitherTable, CountsAndFirstEntries) {
    const int16_t first[16] = {-2, -1, 1, -2, -6, -4, 0, 2, 2, 2, -5, -5, 1, 3, -1, 0};
    // Position i counts the table entries of value i - 16, so the first number belongs to -16 and
    // the 1600 to 0. The counts add up to 16384, the full size of the table.
    const int counts[32] = {2,    1,    5,    14,   16,   42,   65,  148, 228, 359, 506, 709, 957, 1268, 1438, 1528,
                            1600, 1578, 1478, 1267, 1004, 748,  551, 353, 205, 150, 83,  44,  23,  7,    4,    3};
    std::map<int, int> seen;
    for (int i = 0; i < ZET_VIDEO_DITHER_TABLE_SIZE; ++i)
        ++seen[ZetVideoDitherTable[i]];
    for (int value = -16; value <= 15; ++value)
        EXPECT_EQ(seen[value], counts[value + 16]) << value;
    // Looking up a value in the map adds it when absent, so after the loop all 32 expected values
    // are present. Any size above 32 means the table holds a value outside -16 to 15.
    EXPECT_EQ(seen.size(), 32u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(ZetVideoDitherTable[i], first[i]);
        // The start of the table is repeated behind its end, so a run of up to 16 entries that
        // begins near the end can be read straight on without wrapping in the middle.
        EXPECT_EQ(ZetVideoDitherTable[ZET_VIDEO_DITHER_TABLE_SIZE + i], first[i]);
    }
    EXPECT_EQ(ZetVideoClampTable[0], 0);
    EXPECT_EQ(ZetVideoClamp(-1), 0);
    EXPECT_EQ(ZetVideoClamp(0), 0);
    EXPECT_EQ(ZetVideoClamp(200), 200);
    EXPECT_EQ(ZetVideoClamp(256), 255);
    EXPECT_EQ(ZetVideoClamp(575), 255);
}

// With all cursors at 0 the noise is the table's start: luma of the upper row
// reads entries 0.., the lower row entries 8.. (width 8), chroma entries 0..
TEST_P(VideoConvert, DitherFollowsTheCursorsWithinTheLevelsRanges) {
    const int16_t first[16] = {-2, -1, 1, -2, -6, -4, 0, 2, 2, 2, -5, -5, 1, 3, -1, 0};
    struct Case {
        int32_t level;
        // Noise n becomes (n + round) >> shift, with chroma shifted once more than luma. At level
        // 1 the extremes -16 and 15 give (-16 + 2) >> 2 = -4 and (15 + 2) >> 2 = 4 for luma. A
        // change to a shift must be carried into the limits beside it.
        int lumaShift, lumaRound, chromaShift, chromaRound, lumaLow, lumaHigh, chromaLow, chromaHigh;
    } const cases[] = {
        {1, 2, 2, 3, 4, -4, 4, -2, 2},
        {2, 1, 1, 2, 2, -8, 8, -4, 4},
        {3, 0, 0, 1, 1, -16, 15, -8, 8},
        {7, 0, 0, 1, 1, -16, 15, -8, 8}, // above 3 acts as 3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        FixedRandom random(0);
        I420 flat(8, 2, 128);
        std::fill(flat.u.begin(), flat.u.end(), 128);
        std::fill(flat.v.begin(), flat.v.end(), 128);
        std::array<uint8_t, 32> yuy2{};
        k.I420ToYuyv(flat.y.data(), flat.pitchY, flat.u.data(), flat.pitchC, flat.v.data(), flat.pitchC, yuy2.data(),
                     16, 8, 2, c.level);
        for (int j = 0; j < 8; ++j) {
            // At level 1 the entry -6 at j = 4 gives (-6 + 2) >> 2 = -1, so that sample reads 127.
            EXPECT_EQ(yuy2[2 * j], 128 + ((first[j] + c.lumaRound) >> c.lumaShift)) << j;
            EXPECT_EQ(yuy2[16 + 2 * j], 128 + ((first[8 + j] + c.lumaRound) >> c.lumaShift)) << j;
        }
        for (int q = 0; q < 4; ++q) {
            // U and V sit at bytes 1 and 3 of each four-byte group. Both read the same entries
            // here only because every cursor is 0.
            EXPECT_EQ(yuy2[4 * q + 1], 128 + ((first[q] + c.chromaRound) >> c.chromaShift)) << q;
            EXPECT_EQ(yuy2[4 * q + 3], 128 + ((first[q] + c.chromaRound) >> c.chromaShift)) << q;
        }
    }
    // Any cursor: every sample stays within the level's range, and some move.
    for (const Case &c : cases) {
        // The cursors cover a plain value, one far beyond the table, and 0x3FF8 = 16376, which is
        // eight entries before the table's end. The last two would expose a kernel that read past
        // the table instead of wrapping.
        for (uint32_t cursor : {0x1234u, 0xFFFFFFFFu, 0x3FF8u}) {
            SCOPED_TRACE(testing::Message() << c.level << " cursor " << cursor);
            FixedRandom random(cursor);
            I420 flat(64, 64, 128);
            std::fill(flat.u.begin(), flat.u.end(), 128);
            std::fill(flat.v.begin(), flat.v.end(), 128);
            std::vector<uint8_t> yuy2(128 * 64);
            k.I420ToYuyv(flat.y.data(), flat.pitchY, flat.u.data(), flat.pitchC, flat.v.data(), flat.pitchC,
                         yuy2.data(), 128, 64, 64, c.level);
            int lumaMin = 255, lumaMax = 0, chromaMin = 255, chromaMax = 0;
            for (size_t i = 0; i < yuy2.size(); ++i) {
                if (i % 2 == 0)
                    lumaMin = std::min<int>(lumaMin, yuy2[i]), lumaMax = std::max<int>(lumaMax, yuy2[i]);
                else
                    chromaMin = std::min<int>(chromaMin, yuy2[i]), chromaMax = std::max<int>(chromaMax, yuy2[i]);
            }
            EXPECT_GE(lumaMin - 128, c.lumaLow);
            EXPECT_LE(lumaMax - 128, c.lumaHigh);
            // A strict comparison is needed: output left at a flat 128 would satisfy all the range
            // checks without any dithering having happened.
            EXPECT_LT(lumaMin, lumaMax);
            EXPECT_GE(chromaMin - 128, c.chromaLow);
            EXPECT_LE(chromaMax - 128, c.chromaHigh);
            EXPECT_LT(chromaMin, chromaMax);
        }
    }
}

// Dithered RGB equals the undithered conversion of the picture with the noise
// added by hand (cursors 0: luma rows 8 entries apart for width 8, chroma
// stepping one per sample across row pairs).
TEST_P(VideoConvert, DitheredRgbIsTheConversionOfTheNoisyPicture) {
    const I420 picture = Textured(8, 4);
    I420 noisy = picture;
    for (int r = 0; r < 4; ++r) {
        for (int j = 0; j < 8; ++j) {
            // Each row pair starts 16 entries after the one before, and its lower row 8 entries
            // after the upper. Row 3, column 2 reads entry 16 + 8 + 2 = 26.
            const int n = ZetVideoDitherTable[(r / 2) * 16 + (r % 2) * 8 + j];
            // This is the level 2 luma rule, and the chroma below uses the level 2 chroma rule.
            // Both must match the level passed to the dithered call.
            noisy.y[r * noisy.pitchY + j] = (uint8_t)(picture.y[r * picture.pitchY + j] + ((n + 1) >> 1));
        }
    }
    for (int p = 0; p < 2; ++p) {
        for (int q = 0; q < 4; ++q) {
            // Chroma runs on without a gap: the second row starts at entry 4, directly after the
            // four samples of the first.
            const int n = ZetVideoDitherTable[p * 4 + q];
            noisy.u[p * noisy.pitchC + q] = (uint8_t)(picture.u[p * picture.pitchC + q] + ((n + 2) >> 2));
            noisy.v[p * noisy.pitchC + q] = (uint8_t)(picture.v[p * picture.pitchC + q] + ((n + 2) >> 2));
        }
    }
    std::array<uint8_t, 128> dithered{}, expected{}, again{};
    FixedRandom random(0);
    k.I420ToBgra(picture.y.data(), picture.pitchY, picture.u.data(), picture.pitchC, picture.v.data(), picture.pitchC,
                 dithered.data(), 32, 8, 4, 2);
    k.I420ToBgra(noisy.y.data(), noisy.pitchY, noisy.u.data(), noisy.pitchC, noisy.v.data(), noisy.pitchC,
                 expected.data(), 32, 8, 4, 0);
    // Equality here also fixes the order of the steps: noise goes onto the YUV samples before the
    // colour conversion, not onto the finished RGB bytes.
    EXPECT_EQ(dithered, expected);
    // Level 0 twice: the same bytes.
    k.I420ToBgra(noisy.y.data(), noisy.pitchY, noisy.u.data(), noisy.pitchC, noisy.v.data(), noisy.pitchC,
                 again.data(), 32, 8, 4, 0);
    EXPECT_EQ(again, expected);
}

// A bottom-up 24-bit source gives the picture of the same rows stored top-down.
TEST_P(VideoConvert, BottomUpRgb24EqualsTheFlippedSource) {
    // The sizes cover odd and even heights. With an odd height the flipped reading must also agree
    // on the spare row and column, which depend on which source row comes last.
    for (auto [width, height] : {std::pair{35, 7}, std::pair{16, 4}, std::pair{3, 3}}) {
        for (ZetVideoImportKernel kernel : {k.Rgb24ToI420, k.Bgr24ToI420}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height);
            const int32_t pitch = 3 * width + 5;
            std::vector<uint8_t> src((size_t)pitch * height), flipped(src.size());
            for (size_t i = 0; i < src.size(); ++i)
                src[i] = (uint8_t)(i * 37 % 251);
            for (int32_t r = 0; r < height; ++r)
                std::copy_n(&src[(size_t)r * pitch], pitch, &flipped[(size_t)(height - 1 - r) * pitch]);
            I420 up(width, height), down(width, height);
            kernel(up.y.data(), up.pitchY, up.u.data(), up.pitchC, up.v.data(), up.pitchC, src.data(), pitch, width,
                   -height);
            kernel(down.y.data(), down.pitchY, down.u.data(), down.pitchC, down.v.data(), down.pitchC, flipped.data(),
                   pitch, width, height);
            // Whole buffers are compared, padding included, so a stray write in only one of the
            // two directions fails as well.
            EXPECT_EQ(up.y, down.y);
            EXPECT_EQ(up.u, down.u);
            EXPECT_EQ(up.v, down.v);
        }
    }
}

// An odd height repeats the last luma row into row `height` and takes the
// last row's chroma as it is; 33 pixels drop the last column.
TEST_P(VideoConvert, PackedImportOfAnOddHeightRepeatsTheLastRow) {
    for (auto [kernel, uyvy] : {std::pair{k.YuyvToI420, false}, std::pair{k.UyvyToI420, true}}) {
        for (int32_t width : {3, 31, 33, 64}) {
            SCOPED_TRACE(testing::Message() << (uyvy ? "UYVY " : "YUY2 ") << width);
            // For an odd width the pitch has room for one more pair, for example 8 bytes at width
            // 3, but only width / 2 pairs are filled. The rest keeps 0x77, which would show up in
            // the output if the last column were converted.
            const int32_t pitch = 2 * width + 2, pairs = width / 2;
            std::vector<uint8_t> src((size_t)pitch * 3, 0x77);
            // Row r, pair q: Y0 = 10 r + q, Y1 = 100 + 10 r + q, U = 50 + r, V = 150 + 2 r.
            for (int32_t r = 0; r < 3; ++r) {
                for (int32_t q = 0; q < pairs; ++q) {
                    uint8_t *p = &src[(size_t)r * pitch + 4 * q];
                    const uint8_t y0 = (uint8_t)(10 * r + q), y1 = (uint8_t)(100 + 10 * r + q);
                    const uint8_t u = (uint8_t)(50 + r), v = (uint8_t)(150 + 2 * r);
                    const uint8_t pair[4] = {y0, u, y1, v}, swapped[4] = {u, y0, v, y1};
                    std::copy_n(uyvy ? swapped : pair, 4, p);
                }
            }
            I420 out(width, 3);
            kernel(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, src.data(), pitch,
                   width, 3);
            for (int32_t q = 0; q < pairs; ++q) {
                for (int32_t r = 0; r < 4; ++r) {
                    // Row 3 exists only because the height is odd, and it must equal row 2.
                    const int32_t from = r < 3 ? r : 2;
                    EXPECT_EQ(out.y[r * out.pitchY + 2 * q], 10 * from + q) << r << "," << q;
                    EXPECT_EQ(out.y[r * out.pitchY + 2 * q + 1], 100 + 10 * from + q) << r << "," << q;
                }
                EXPECT_EQ(out.u[q], 51); // (50 + 51 + 1) >> 1
                EXPECT_EQ(out.v[q], 151);
                // Row 2 alone supplies this chroma: 50 + 2 = 52 and 150 + 2 x 2 = 154. An average
                // with another row would give a different value.
                EXPECT_EQ(out.u[out.pitchC + q], 52);
                EXPECT_EQ(out.v[out.pitchC + q], 154);
            }
            // The width test sits in the loop condition, so even widths skip the check; there the
            // last column is real picture data.
            for (int32_t r = 0; width % 2 == 1 && r < 4; ++r)
                EXPECT_EQ(out.y[r * out.pitchY + width - 1], 0xEE) << r;
        }
    }
}

// The flip exchanges luma rows r and height - 1 - r and the chroma rows of
// the half-height planes; twice restores the picture.
TEST_P(VideoConvert, FlipExchangesRowsInPlace) {
    struct Case {
        int32_t width, height;
        std::vector<int> lumaRows, chromaRows; // row i holds what row lumaRows[i] held
    } const cases[] = {
        {10, 1, {0}, {}},
        {10, 4, {3, 2, 1, 0}, {1, 0}},
        {37, 5, {4, 3, 2, 1, 0}, {1, 0, 2}}, // odd height: the chroma's last allocated row stays
        {40, 2, {1, 0}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        I420 picture(c.width, c.height);
        // Each byte names its place, the row in the high half and the column modulo 16 in the low
        // half: row 2, column 5 is 37. A row moved to the wrong place or shifted sideways is
        // therefore visible.
        for (size_t i = 0; i < picture.y.size(); ++i)
            picture.y[i] = (uint8_t)(i / picture.pitchY * 16 + i % picture.pitchY % 16);
        for (size_t i = 0; i < picture.u.size(); ++i) {
            picture.u[i] = (uint8_t)(i / picture.pitchC * 16 + i % picture.pitchC % 16);
            picture.v[i] = (uint8_t)(200 + i / picture.pitchC);
        }
        const I420 original = picture;
        k.FlipI420(picture.y.data(), picture.pitchY, picture.u.data(), picture.pitchC, picture.v.data(),
                   picture.pitchC, c.width, c.height);
        // Row r must now hold what row rows[r] held, but only over the picture width. The bytes
        // between width and pitch are compared with their own old row, because the flip must not
        // carry them along.
        auto sameRows = [](const std::vector<uint8_t> &now, const std::vector<uint8_t> &before, int32_t pitch,
                           int32_t width, const std::vector<int> &rows) {
            for (size_t r = 0; r < rows.size(); ++r) {
                for (int32_t x = 0; x < width; ++x) {
                    if (now[r * pitch + x] != before[rows[r] * pitch + x])
                        return testing::AssertionFailure() << "row " << r << " column " << x;
                }
                for (int32_t x = width; x < pitch; ++x) {
                    if (now[r * pitch + x] != before[r * pitch + x])
                        return testing::AssertionFailure() << "spare byte of row " << r << " column " << x;
                }
            }
            return testing::AssertionSuccess();
        };
        EXPECT_TRUE(sameRows(picture.y, original.y, picture.pitchY, c.width, c.lumaRows));
        EXPECT_TRUE(sameRows(picture.u, original.u, picture.pitchC, c.width / 2, c.chromaRows));
        EXPECT_TRUE(sameRows(picture.v, original.v, picture.pitchC, c.width / 2, c.chromaRows));
        // The second flip is compared over the whole buffers, which also covers rows the tables do
        // not list, such as the spare rows below the picture.
        k.FlipI420(picture.y.data(), picture.pitchY, picture.u.data(), picture.pitchC, picture.v.data(),
                   picture.pitchC, c.width, c.height);
        EXPECT_EQ(picture.y, original.y);
        EXPECT_EQ(picture.u, original.u);
        EXPECT_EQ(picture.v, original.v);
    }
}

// A 4 x 2 packed picture turned by 90 gives 2 x 4 with row x = p(x, 1), p(x, 0);
// by 270, row 3 - x = p(x, 0), p(x, 1). Chroma is the mean of the two rows.
TEST_P(VideoConvert, RotatingPackedImportOfAFourByTwoPicture) {
    // p(x, y) = 10 y + x + 1; U of pair q: 40 + q (row 0), 60 + q (row 1); V: 100 + q, 120 + q.
    uint8_t yuyv[2][8];
    for (int y = 0; y < 2; ++y) {
        for (int q = 0; q < 2; ++q) {
            // Luma is written as 10 y + x + 1, where the pair's two pixels are x = 2 q and 2 q +
            // 1. Row 1 therefore reads 11, 12, 13, 14.
            yuyv[y][4 * q] = (uint8_t)(10 * y + 2 * q + 1);
            yuyv[y][4 * q + 1] = (uint8_t)(40 + 20 * y + q);
            yuyv[y][4 * q + 2] = (uint8_t)(10 * y + 2 * q + 2);
            yuyv[y][4 * q + 3] = (uint8_t)(100 + 20 * y + q);
        }
    }
    // U of the left pair is (40 + 60) / 2 = 50 and of the right pair 51. A turn of 90 puts the
    // left pair on top, giving 50 then 51, and a turn of 270 reverses them.
    struct Case {
        int32_t angle;
        uint8_t y[4][2];
        uint8_t u[2], v[2]; // chroma column 0 of rows 0 and 1
    } const cases[] = {
        {90, {{11, 1}, {12, 2}, {13, 3}, {14, 4}}, {50, 51}, {110, 111}},
        {270, {{4, 14}, {3, 13}, {2, 12}, {1, 11}}, {51, 50}, {111, 110}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.angle);
        // The planes are made wider than the 2 x 4 result, so luma column 2 and chroma column 1
        // are spare and must keep the fill value.
        I420 out(4, 4);
        k.YuyvToI420Rotated(out.y.data(), out.pitchY, out.u.data(), out.pitchC, out.v.data(), out.pitchC, &yuyv[0][0],
                            8, 4, 2, c.angle);
        for (int r = 0; r < 4; ++r) {
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(out.y[r * out.pitchY + x], x < 2 ? c.y[r][x] : 0xEE) << r << "," << x;
        }
        for (int r = 0; r < 2; ++r) {
            EXPECT_EQ(out.u[r * out.pitchC], c.u[r]) << r;
            EXPECT_EQ(out.v[r * out.pitchC], c.v[r]) << r;
            EXPECT_EQ(out.u[r * out.pitchC + 1], 0xEE) << r;
        }
    }
}

// When the random draws fail, dithering starts from the cursors of a zeroed value.
TEST_P(VideoConvert, FailedDrawsDitherFromCursorZero) {
    const I420 picture = Textured(40, 4);
    // The buffer is filled with 0xA5 before failure is reported, so a kernel that ignored the
    // return value and used the bytes would start from other cursors and give a different picture.
    const auto failing = [](void *, uint8_t *buffer, ZetSizeT length) {
        std::fill_n(buffer, length, 0xA5); // written, then reported as failed
        return ZET_FALSE;
    };
    for (auto [kernel, bytes] : {std::pair{k.I420ToBgra, 4}, std::pair{k.I420ToYuyv, 2}}) {
        std::vector<uint8_t> failed(40 * bytes * 4), zero(failed.size());
        ZetRandomSetTestSource(failing, nullptr);
        kernel(picture.y.data(), picture.pitchY, picture.u.data(), picture.pitchC, picture.v.data(), picture.pitchC,
               failed.data(), 40 * bytes, 40, 4, 2);
        // The failing source is removed before the second run installs its own, which must deliver
        // real zero cursors for the comparison.
        ZetRandomSetTestSource(nullptr, nullptr);
        {
            FixedRandom random(0);
            kernel(picture.y.data(), picture.pitchY, picture.u.data(), picture.pitchC, picture.v.data(),
                   picture.pitchC, zero.data(), 40 * bytes, 40, 4, 2);
        }
        EXPECT_EQ(failed, zero);
    }
}

// Only the parameterised tests run at both levels; the dither table test is a plain one and runs
// once.
INSTANTIATE_TEST_SUITE_P(Levels, VideoConvert,
                         ::testing::Values(ZET_VIDEO_CPU_NONE, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             // Every mask other than the portable one is named Sse2, and gtest
                             // requires unique names within a suite, so a further level also needs
                             // a name of its own here.
                             return info.param == ZET_VIDEO_CPU_NONE ? std::string("Portable") : std::string("Sse2");
                         });
