// The CABAC encoder against the codec's own CABAC decoder: the engine bin for
// bin over a million random bins, every element's binarisation at its
// boundaries, residual blocks of every category, and P and EP macroblocks read
// back record for record by the slice walker.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZetH264SliceWalker.h"
#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264EncCabac.h"
#include "h264/ZetH264EncHeaders.h"
#include "h264/ZetH264EncResidual.h"
#include "h264/ZetH264SyntaxInternal.h"

using namespace zet_h264_test;

namespace {

std::string BitsOf(const std::vector<uint8_t> &bytes, uint32_t from, uint32_t count) {
    std::string s;
    for (uint32_t i = from; i < from + count; ++i)
        s += (bytes[i / 8] >> (7 - i % 8) & 1) ? '1' : '0';
    return s;
}

// An encoder over its own buffer, and a decoder over what it wrote.
struct Coder {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 22);
    ZetBitstream w;
    ZetH264CabacEncEngine e;
    ZetBitstream r;
    ZetH264CabacEngine d;
    Coder() {
        ZetBitstreamConstruct(&w, buffer.data(), (uint32_t)buffer.size(), ZET_FALSE);
        ZetH264CabacEngineInit(&e);
    }
    // end_of_slice_flag 1 and the flush, then the decoder starts on the bytes.
    void Finish() {
        ZetH264CabacEncodeTerminate(&e, &w, 1);
        ZetH264CabacFlush(&e, &w);
        ASSERT_EQ(w.bitOffset, 0u);
        ZetBitstreamConstruct(&r, buffer.data(), w.byteIndex, ZET_FALSE);
        ZetH264CabacInitEngine(&d, &r);
    }
    // The decoder ends on the same terminating bin, having read every byte.
    void ExpectEnd(const std::string &what) {
        EXPECT_EQ(ZetH264CabacDecodeTerminate(&d, &r), 1u) << what;
        EXPECT_EQ((r.bitPosition + 7) / 8, w.byteIndex) << what;
        EXPECT_FALSE(ZetH264BitReaderIsPastEnd(&r)) << what;
    }
};

std::vector<ZetH264CabacContext> RandomContexts(std::mt19937 &random, size_t n) {
    std::vector<ZetH264CabacContext> c(n);
    for (ZetH264CabacContext &x : c) {
        x.pStateIdx = (uint16_t)(random() % 63);
        x.valMPS = (uint16_t)(random() & 1);
    }
    return c;
}

TEST(H264EncCabac, FirstBitIsDroppedAndTheFlushEndsWithStopBitAlignmentAndZeroWord) {
    // From codILow 0 the terminating bin leaves codILow 0 after seven
    // outstanding bits: PutBit(0) (the dropped first bit) releases seven ones,
    // then bit 0 and the stop bit, alignment, then cabac_zero_word.
    Coder c;
    ZetH264CabacEncodeTerminate(&c.e, &c.w, 1);
    ZetH264CabacFlush(&c.e, &c.w);
    ZetH264WriteSliceDataEnd(&c.w, ZET_TRUE);
    EXPECT_EQ(BitsOf(c.buffer, 0, c.w.bitPosition), "11111110" "10000000" "00000000" "00000000");
    ZetBitstream r;
    ZetBitstreamConstruct(&r, c.buffer.data(), 2, ZET_FALSE);
    ZetH264CabacEngine d;
    ZetH264CabacInitEngine(&d, &r);
    EXPECT_EQ(ZetH264CabacDecodeTerminate(&d, &r), 1u);
}

TEST(H264EncCabac, OutstandingBitsComeOutAsTheInverseOfTheNextBit) {
    struct Case {
        uint32_t bit, outstanding, firstBitFlag;
    };
    const Case cases[] = {{1, 0, 1},  {0, 1, 1},  {1, 31, 1}, {0, 32, 1}, {1, 33, 1},
                          {0, 64, 1}, {1, 70, 1}, {1, 40, 0}, {0, 3, 0}};
    for (const Case &k : cases) {
        Coder c;
        ZetH264BitWriterPutBits(&c.w, 5, 3); // an unaligned start
        c.e.bitsOutstanding = k.outstanding;
        c.e.firstBitFlag = k.firstBitFlag;
        ZetH264CabacPutBit(&c.w, &c.e, k.bit);
        std::string expected = "101";
        if (k.firstBitFlag)
            expected += k.bit ? '1' : '0';
        expected += std::string(k.outstanding, k.bit ? '0' : '1');
        const std::string what = "bit " + std::to_string(k.bit) + " after " + std::to_string(k.outstanding);
        EXPECT_EQ(BitsOf(c.buffer, 0, c.w.bitPosition), expected) << what;
        EXPECT_EQ(c.e.bitsOutstanding, 0u) << what;
        EXPECT_EQ(c.e.firstBitFlag, 1u) << what;
    }
}

TEST(H264EncCabac, AMillionRandomBinsDecodeBackBinForBin) {
    std::mt19937 random(3);
    std::vector<ZetH264CabacContext> encoding = RandomContexts(random, 64), decoding = encoding;
    struct Bin {
        uint8_t kind; // 0 decision, 1 bypass, 2 terminate (0)
        uint8_t context;
        uint8_t value;
    };
    std::vector<Bin> bins;
    Coder c;
    uint32_t longestRun = 0;
    while (bins.size() < 1000000) {
        // Now and then a run of more than 32 outstanding bits: with codILow
        // L even, at most 256, and codIRange 512 - L (terminate bins of 0 take
        // 2 off the range without renormalising), a bypass 1 keeps codILow at
        // L and adds one outstanding bit.
        if (bins.size() % 50000 == 0) {
            for (int guard = 0; guard < 100000; ++guard) {
                const uint32_t low = c.e.codILow, range = c.e.codIRange;
                if (low % 2 == 0 && low > 0 && low <= 256 && 512 - low <= range && range % 2 == 0)
                    break;
                const uint8_t context = (uint8_t)(random() % 64);
                const uint8_t bin = (uint8_t)(random() & 1);
                if (range % 2 != 0) {
                    ZetH264CabacEncodeDecision(&c.e, &c.w, &encoding[context], bin);
                    bins.push_back({0, context, bin});
                } else {
                    ZetH264CabacEncodeBypass(&c.e, &c.w, bin);
                    bins.push_back({1, 0, bin});
                }
            }
            while (c.e.codIRange > 512 - c.e.codILow) {
                ZetH264CabacEncodeTerminate(&c.e, &c.w, 0);
                bins.push_back({2, 0, 0});
            }
            for (int i = 0; i < 40; ++i) {
                ZetH264CabacEncodeBypass(&c.e, &c.w, 1);
                longestRun = std::max(longestRun, c.e.bitsOutstanding);
                bins.push_back({1, 0, 1});
            }
            bins.push_back({0, 0, (uint8_t)(random() & 1)});
            ZetH264CabacEncodeDecision(&c.e, &c.w, &encoding[0], bins.back().value);
            continue;
        }
        const uint32_t roll = random() % 100;
        Bin b{(uint8_t)(roll < 80 ? 0 : roll < 97 ? 1 : 2), (uint8_t)(random() % 64), 0};
        // Decisions mostly follow their context's likely symbol, as real data does.
        if (b.kind == 0)
            b.value = (uint8_t)(random() % 5 == 0 ? 1 - encoding[b.context].valMPS : encoding[b.context].valMPS);
        else if (b.kind == 1)
            b.value = (uint8_t)(random() & 1);
        if (b.kind == 0)
            ZetH264CabacEncodeDecision(&c.e, &c.w, &encoding[b.context], b.value);
        else if (b.kind == 1)
            ZetH264CabacEncodeBypass(&c.e, &c.w, b.value);
        else
            ZetH264CabacEncodeTerminate(&c.e, &c.w, 0);
        longestRun = std::max(longestRun, c.e.bitsOutstanding);
        bins.push_back(b);
    }
    EXPECT_GT(longestRun, 32u);
    c.Finish();
    for (size_t i = 0; i < bins.size(); ++i) {
        const Bin &b = bins[i];
        const uint32_t got = b.kind == 0   ? ZetH264CabacDecodeDecision(&c.d, &c.r, &decoding[b.context])
                             : b.kind == 1 ? ZetH264CabacDecodeBypass(&c.d, &c.r)
                                           : ZetH264CabacDecodeTerminate(&c.d, &c.r);
        ASSERT_EQ(got, b.value) << "bin " << i << " kind " << (int)b.kind;
    }
    c.ExpectEnd("random bins");
    for (size_t i = 0; i < encoding.size(); ++i) {
        EXPECT_EQ(decoding[i].pStateIdx, encoding[i].pStateIdx) << i;
        EXPECT_EQ(decoding[i].valMPS, encoding[i].valMPS) << i;
    }
}

std::vector<ZetH264CabacContext> Slots() {
    std::vector<ZetH264CabacContext> c(ZET_H264_CABAC_CONTEXT_COUNT);
    EXPECT_TRUE(ZetH264CabacInitContexts(c.data(), ZET_H264_SLICE_P, 30, 0));
    return c;
}

TEST(H264EncCabac, EveryElementValueReadsBack) {
    // Each step writes one element and reads it back in the same order.
    struct Step {
        std::function<void(ZetH264CabacEncEngine *, ZetBitstream *, ZetH264CabacContext *)> write;
        std::function<int32_t(ZetH264CabacEngine *, ZetBitstream *, ZetH264CabacContext *)> read;
        int32_t value;
        std::string name;
    };
    std::vector<Step> steps;
    const auto add = [&](std::string name, int32_t value, auto write, auto read) {
        steps.push_back({write, read, value, name + " " + std::to_string(value)});
    };
    for (uint32_t inc = 0; inc < 3; ++inc)
        for (int32_t v : {0, 1, -1, 2, 3, 7, 8, -8, 9, -9, 10, 16, 17, 24, 25, 100, -2048, 8191, 32767, -32768})
            add("mvd inc " + std::to_string(inc), v,
                [=](auto *e, auto *w, auto *c) { ZetH264CabacWriteMvd(e, w, c + ZET_H264_CABAC_MVD_Y, inc, v); },
                [=](auto *d, auto *r, auto *c) { return ZetH264CabacDecodeMvd(d, r, c + ZET_H264_CABAC_MVD_Y, inc); });
    for (uint32_t inc = 0; inc < 2; ++inc)
        for (int32_t v = -26; v <= 25; ++v)
            add("mb_qp_delta inc " + std::to_string(inc), v,
                [=](auto *e, auto *w, auto *c) { ZetH264CabacWriteMbQpDelta(e, w, c + ZET_H264_CABAC_MB_QP_DELTA, inc, v); },
                [=](auto *d, auto *r, auto *c) {
                    return ZetH264CabacDecodeMbQpDelta(d, r, c + ZET_H264_CABAC_MB_QP_DELTA, inc);
                });
    for (uint32_t inc = 0; inc < 4; ++inc)
        for (int32_t v = 0; v < 16; ++v)
            add("ref_idx inc " + std::to_string(inc), v,
                [=](auto *e, auto *w, auto *c) { ZetH264CabacWriteRefIdx(e, w, c + ZET_H264_CABAC_REF_IDX, inc, (uint32_t)v); },
                [=](auto *d, auto *r, auto *c) {
                    return (int32_t)ZetH264CabacDecodeRefIdx(d, r, c + ZET_H264_CABAC_REF_IDX, inc);
                });
    for (uint32_t inc = 0; inc < 3; ++inc)
        for (int32_t v = 0; v < 4; ++v)
            add("intra_chroma_pred_mode inc " + std::to_string(inc), v,
                [=](auto *e, auto *w, auto *c) {
                    ZetH264CabacWriteIntraChromaMode(e, w, c + ZET_H264_CABAC_CHROMA_PRED, inc, (uint32_t)v);
                },
                [=](auto *d, auto *r, auto *c) {
                    return (int32_t)ZetH264CabacDecodeIntraChromaPredMode(d, r, c + ZET_H264_CABAC_CHROMA_PRED, inc);
                });
    for (int32_t v = 0; v < 8; ++v)
        add("rem_intra4x4_pred_mode", v,
            [=](auto *e, auto *w, auto *c) { ZetH264CabacWriteRemIntraMode(e, w, c + ZET_H264_CABAC_REM_INTRA_PRED, (uint32_t)v); },
            [=](auto *d, auto *r, auto *c) {
                return (int32_t)ZetH264CabacDecodeRemIntraPredMode(d, r, c + ZET_H264_CABAC_REM_INTRA_PRED);
            });
    for (int32_t v = 0; v < 4; ++v)
        add("sub_mb_type", v,
            [=](auto *e, auto *w, auto *c) { ZetH264CabacWriteSubMbType(e, w, c + ZET_H264_CABAC_SUB_MB_TYPE, (uint32_t)v); },
            [=](auto *d, auto *r, auto *c) {
                return (int32_t)ZetH264CabacDecodeSubMbTypeP(d, r, c + ZET_H264_CABAC_SUB_MB_TYPE);
            });
    for (int32_t v = 0; v < 30; ++v)
        if (v != 4)
            add("P mb_type", v,
                [=](auto *e, auto *w, auto *c) { ZetH264CabacWriteMbTypeP(e, w, c + ZET_H264_CABAC_MB_TYPE, (uint32_t)v); },
                [=](auto *d, auto *r, auto *c) {
                    return (int32_t)ZetH264CabacDecodeMbTypeP(d, r, c + ZET_H264_CABAC_MB_TYPE);
                });
    for (uint32_t cbp = 0; cbp < 16; ++cbp)
        for (uint32_t terms = 0; terms < 16; ++terms) {
            const uint8_t a[2] = {(uint8_t)(terms & 1), (uint8_t)(terms >> 1 & 1)};
            const uint8_t b[2] = {(uint8_t)(terms >> 2 & 1), (uint8_t)(terms >> 3 & 1)};
            add("cbp luma terms " + std::to_string(terms), (int32_t)cbp,
                [=](auto *e, auto *w, auto *c) { ZetH264CabacWriteCbpLuma(e, w, c + ZET_H264_CABAC_CBP_LUMA, a, b, cbp); },
                [=](auto *d, auto *r, auto *c) {
                    return (int32_t)ZetH264CabacDecodeCbpLuma(d, r, c + ZET_H264_CABAC_CBP_LUMA, a, b);
                });
        }
    // Chroma: bin 0 by 0..3, bin 1 by 4..7.
    for (uint32_t inc0 = 0; inc0 < 4; ++inc0)
        for (uint32_t inc1 = 4; inc1 < 8; ++inc1)
            for (int32_t v = 0; v < 3; ++v)
                add("cbp chroma " + std::to_string(inc0) + "/" + std::to_string(inc1), v,
                    [=](auto *e, auto *w, auto *c) {
                        ZetH264CabacWriteCbpChroma(e, w, c + ZET_H264_CABAC_CBP_CHROMA, inc0, inc1, (uint32_t)v);
                    },
                    [=](auto *d, auto *r, auto *c) {
                        return (int32_t)ZetH264CabacDecodeCbpChroma(d, r, c + ZET_H264_CABAC_CBP_CHROMA, inc0, inc1);
                    });
    std::mt19937 random(8);
    std::shuffle(steps.begin(), steps.end(), random);
    std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
    Coder c;
    for (const Step &s : steps)
        s.write(&c.e, &c.w, encoding.data());
    c.Finish();
    for (const Step &s : steps)
        ASSERT_EQ(s.read(&c.d, &c.r, decoding.data()), s.value) << s.name;
    c.ExpectEnd("elements");

    // I slices' mb_type, in the I column.
    std::vector<ZetH264CabacContext> iEncoding(ZET_H264_CABAC_CONTEXT_COUNT);
    ASSERT_TRUE(ZetH264CabacInitContexts(iEncoding.data(), ZET_H264_SLICE_I, 30, 0));
    std::vector<ZetH264CabacContext> iDecoding = iEncoding;
    Coder ci;
    for (uint32_t inc = 0; inc < 3; ++inc)
        for (uint32_t v = 0; v < 25; ++v)
            ZetH264CabacWriteMbTypeI(&ci.e, &ci.w, &iEncoding[ZET_H264_CABAC_MB_TYPE], inc, v);
    ci.Finish();
    for (uint32_t inc = 0; inc < 3; ++inc)
        for (uint32_t v = 0; v < 25; ++v)
            ASSERT_EQ(ZetH264CabacDecodeMbTypeI(&ci.d, &ci.r, &iDecoding[ZET_H264_CABAC_MB_TYPE], inc), v) << inc;
    ci.ExpectEnd("I mb_type");
}

// Writes the level at zigzag (or chroma DC raster) position i of a block.
void Place(int16_t *levels, int32_t stride, uint32_t i, uint32_t last, int16_t level) {
    uint32_t x, y;
    if (last == 63) {
        x = zet_h264_syntax::kZigZag8x8[i] & 15u;
        y = zet_h264_syntax::kZigZag8x8[i] >> 4;
    } else if (last == 3) {
        x = i & 1;
        y = i >> 1;
    } else {
        x = zet_h264_syntax::kZigZag4x4[i] & 15u;
        y = zet_h264_syntax::kZigZag4x4[i] >> 4;
    }
    levels[(int32_t)y * stride + (int32_t)x] = level;
}

TEST(H264EncCabac, ResidualBlocksOfEveryCategoryReadBack) {
    struct Shape {
        const char *name;
        uint32_t cbf, significant, last, level; // slots; cbf 0: none
        int32_t stride;
        uint32_t first, lastIdx;
    };
    const Shape shapes[] = {
        {"luma DC", 61, 81, 157, 233, 4, 0, 15},     {"luma AC", 65, 96, 172, 243, 8, 1, 15},
        {"luma 4x4", 69, 110, 186, 253, 8, 0, 15},   {"chroma DC", 73, 140, 216, 273, 2, 0, 3},
        {"chroma AC", 77, 143, 219, 282, 4, 1, 15},  {"luma 8x8", 0, 125, 201, 263, 8, 0, 63},
    };
    // Magnitudes around the escape: 14 is 13 ones and a zero, 15 and 16 take the order-0 suffix.
    const int16_t magnitudes[] = {1, 2, 3, 13, 14, 15, 16, 17, 30, 1000, 32767};
    std::mt19937 random(17);
    std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
    struct Written {
        const Shape *shape;
        uint32_t increment;
        std::vector<int16_t> levels;
        uint32_t coded;
        uint8_t count;
    };
    std::vector<Written> blocks;
    Coder c;
    for (const Shape &s : shapes)
        for (int trial = 0; trial < 400; ++trial) {
            Written b{&s, (uint32_t)random() % 4, std::vector<int16_t>(64), 0, 0};
            const uint32_t size = s.lastIdx - s.first + 1;
            // Empty blocks (not for 8x8), one level at the first or last position, runs of ones, dense blocks.
            const uint32_t total = trial % 5 == 0 ? (s.cbf != 0 ? 0 : 1) : trial % 5 == 1 ? 1 : (uint32_t)random() % size + 1;
            std::vector<uint32_t> positions;
            for (uint32_t i = s.first; i <= s.lastIdx; ++i)
                positions.push_back(i);
            std::shuffle(positions.begin(), positions.end(), random);
            if (trial % 5 == 1)
                positions[0] = trial % 2 ? s.first : s.lastIdx;
            for (uint32_t k = 0; k < total; ++k) {
                int16_t level = trial % 3 == 0 ? 1 : magnitudes[random() % std::size(magnitudes)];
                if (random() & 1)
                    level = (int16_t)-level;
                Place(b.levels.data(), s.stride, positions[k], s.lastIdx, level);
            }
            b.coded = ZetH264WriteResidualBlockCabac(
                &c.e, &c.w, s.cbf != 0 ? &encoding[s.cbf] : nullptr, b.increment, &encoding[s.significant],
                &encoding[s.last], &encoding[s.level], b.levels.data(), s.stride, s.first, s.lastIdx, &b.count);
            EXPECT_EQ(b.count, total) << s.name;
            EXPECT_EQ(b.coded, total != 0 ? 1u : 0u) << s.name;
            blocks.push_back(std::move(b));
        }
    c.Finish();
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Written &b = blocks[i];
        const Shape &s = *b.shape;
        std::vector<int16_t> read(64);
        uint8_t count = 0xFF;
        const uint32_t coded = ZetH264CabacDecodeResidualBlock(
            &c.d, &c.r, s.cbf != 0 ? &decoding[s.cbf] : nullptr, b.increment, &decoding[s.significant],
            &decoding[s.last], &decoding[s.level], read.data(), s.stride, s.first, s.lastIdx, &count);
        const std::string what = std::string(s.name) + " block " + std::to_string(i);
        ASSERT_EQ(coded, b.coded) << what;
        ASSERT_EQ(count, b.count) << what;
        ASSERT_EQ(read, b.levels) << what;
    }
    c.ExpectEnd("residual blocks");
}

} // namespace
