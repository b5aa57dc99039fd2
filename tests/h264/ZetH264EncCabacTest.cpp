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
#include "h264/ZetH264EncIntra.h"
#include "h264/ZetH264EncResidual.h"
#include "h264/ZetH264SyntaxInternal.h"

using namespace zet_h264_test;

namespace {

// Bits are numbered from the most significant bit of byte 0, the order the bitstream writes them:
// bit 10 is byte 1 shifted right by 5. Indexing is unchecked, so from + count must stay within 8 *
// bytes.size().
std::string BitsOf(const std::vector<uint8_t> &bytes, uint32_t from, uint32_t count) {
    std::string s;
    for (uint32_t i = from; i < from + count; ++i)
        s += (bytes[i / 8] >> (7 - i % 8) & 1) ? '1' : '0';
    return s;
}

// An encoder over its own buffer, and a decoder over what it wrote.
struct Coder {
    // The writer, and after Finish the reader, work directly on this vector's storage, so it must
    // keep its size and place while a Coder is in use. 1 << 22 bytes leaves ample room for the
    // million-bin test.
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
        // The reader below gets byteIndex as its whole length, which covers the data only if the
        // flush has left the writer on a byte boundary. A partial byte would be cut off.
        ASSERT_EQ(w.bitOffset, 0u);
        ZetBitstreamConstruct(&r, buffer.data(), w.byteIndex, ZET_FALSE);
        ZetH264CabacInitEngine(&d, &r);
    }
    // The decoder ends on the same terminating bin, having read every byte.
    void ExpectEnd(const std::string &what) {
        EXPECT_EQ(ZetH264CabacDecodeTerminate(&d, &r), 1u) << what;
        // The read position is rounded up to whole bytes, because the decoder may stop inside the
        // last byte and leave alignment bits unread: after 9 bits, (9 + 7) / 8 gives 2 bytes.
        EXPECT_EQ((r.bitPosition + 7) / 8, w.byteIndex) << what;
        EXPECT_FALSE(ZetH264BitReaderIsPastEnd(&r)) << what;
    }
};

std::vector<ZetH264CabacContext> RandomContexts(std::mt19937 &random, size_t n) {
    std::vector<ZetH264CabacContext> c(n);
    for (ZetH264CabacContext &x : c) {
        // The modulus gives states 0 to 62. State 63 is kept out because the standard reserves it
        // for the terminating bin, which uses no adaptive context.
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
    // In numbers: codIRange starts at 510, the terminating bin takes 2 off and moves codILow to
    // 508, and the range of 2 needs seven doublings to reach 256. Over them codILow goes 508, 504,
    // 496, 480, 448, 384, 256, 0, with one outstanding bit at each doubling.
    ZetH264CabacEncodeTerminate(&c.e, &c.w, 1);
    ZetH264CabacFlush(&c.e, &c.w);
    ZetH264WriteSliceDataEnd(&c.w, ZET_TRUE);
    EXPECT_EQ(BitsOf(c.buffer, 0, c.w.bitPosition), "11111110" "10000000" "00000000" "00000000");
    ZetBitstream r;
    // Two bytes are enough here, as the zero word carries no data. The decoder loads nine bits,
    // 111111101 or 509. That is not below 510 - 2 = 508, so the terminating bin reads as 1.
    ZetBitstreamConstruct(&r, c.buffer.data(), 2, ZET_FALSE);
    ZetH264CabacEngine d;
    ZetH264CabacInitEngine(&d, &r);
    EXPECT_EQ(ZetH264CabacDecodeTerminate(&d, &r), 1u);
}

TEST(H264EncCabac, OutstandingBitsComeOutAsTheInverseOfTheNextBit) {
    struct Case {
        uint32_t bit, outstanding, firstBitFlag;
    };
    // The counts at and around 32 and 64 cover runs too long for a single 32-bit write. The two
    // cases with firstBitFlag 0 check that dropping the first bit does not drop the outstanding
    // bits that follow it.
    const Case cases[] = {{1, 0, 1},  {0, 1, 1},  {1, 31, 1}, {0, 32, 1}, {1, 33, 1},
                          {0, 64, 1}, {1, 70, 1}, {1, 40, 0}, {0, 3, 0}};
    for (const Case &k : cases) {
        Coder c;
        // Three bits ahead of the run keep it off byte boundaries. For {0, 3, 0} the expected
        // string is 101 followed by 111, with the 0 itself dropped. For {0, 1, 1} it is 101, 0, 1.
        ZetH264BitWriterPutBits(&c.w, 5, 3); // an unaligned start
        c.e.bitsOutstanding = k.outstanding;
        c.e.firstBitFlag = k.firstBitFlag;
        ZetH264CabacPutBit(&c.w, &c.e, k.bit);
        std::string expected = "101";
        // In this engine the flag is 0 while the first bit is still to be dropped and 1 from then
        // on, which is the reverse of the standard's firstBitFlag. Hence the check below that it
        // ends as 1 in either case.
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
    // The decoder's contexts are copied before the first bin is coded. Both sides must adapt from
    // the same states, or the first differing state would desynchronise the rest of the stream.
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
                // Both codILow and codIRange must be even, because the terminate bins below lower
                // the range in steps of 2 and have to land exactly on 512 - codILow. With codILow
                // at most 256 that target is at least 256, so none of those bins triggers a
                // renormalisation.
                if (low % 2 == 0 && low > 0 && low <= 256 && 512 - low <= range && range % 2 == 0)
                    break;
                const uint8_t context = (uint8_t)(random() % 64);
                const uint8_t bin = (uint8_t)(random() & 1);
                // A bypass bin leaves codIRange as it is, so an odd range can be changed only by a
                // decision. Once the range is even, one bypass bin makes codILow even too, since
                // it doubles it and adds either 0 or the range.
                if (range % 2 != 0) {
                    ZetH264CabacEncodeDecision(&c.e, &c.w, &encoding[context], bin);
                    bins.push_back({0, context, bin});
                } else {
                    ZetH264CabacEncodeBypass(&c.e, &c.w, bin);
                    bins.push_back({1, 0, bin});
                }
            }
            // With codILow 200 and codIRange 400 the target is 312, reached after 44 terminate
            // bins. A bypass 1 then gives 2 * 200 + 312 = 712, and taking off 512 for the
            // outstanding bit brings back 200, so the state repeats for as long as ones follow.
            while (c.e.codIRange > 512 - c.e.codILow) {
                ZetH264CabacEncodeTerminate(&c.e, &c.w, 0);
                bins.push_back({2, 0, 0});
            }
            for (int i = 0; i < 40; ++i) {
                ZetH264CabacEncodeBypass(&c.e, &c.w, 1);
                longestRun = std::max(longestRun, c.e.bitsOutstanding);
                bins.push_back({1, 0, 1});
            }
            // The bin is recorded before it is coded, and the coder reads its value back from the
            // record, so the list and the stream cannot disagree. The same list later drives the
            // decoder.
            bins.push_back({0, 0, (uint8_t)(random() & 1)});
            ZetH264CabacEncodeDecision(&c.e, &c.w, &encoding[0], bins.back().value);
            continue;
        }
        const uint32_t roll = random() % 100;
        // The roll gives about 80 % decisions, 17 % bypass bins and 3 % terminate bins. A
        // terminate bin has to stay 0 here, because a 1 ends the arithmetic codeword and belongs
        // to Finish.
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
    // This guards the test itself: if the search above stopped finding a suitable codILow, the
    // bins would still decode, but the long runs would no longer be exercised.
    EXPECT_GT(longestRun, 32u);
    c.Finish();
    for (size_t i = 0; i < bins.size(); ++i) {
        const Bin &b = bins[i];
        // The kinds must be replayed in the order they were written, since the stream does not say
        // which kind comes next. A wrong call would consume the wrong part of the interval and
        // upset the bins after it.
        const uint32_t got = b.kind == 0   ? ZetH264CabacDecodeDecision(&c.d, &c.r, &decoding[b.context])
                             : b.kind == 1 ? ZetH264CabacDecodeBypass(&c.d, &c.r)
                                           : ZetH264CabacDecodeTerminate(&c.d, &c.r);
        ASSERT_EQ(got, b.value) << "bin " << i << " kind " << (int)b.kind;
    }
    c.ExpectEnd("random bins");
    // Equal bins do not prove equal adaptation, because a context that drifted near the end might
    // not have shown yet. The final states are therefore compared as well.
    for (size_t i = 0; i < encoding.size(); ++i) {
        EXPECT_EQ(decoding[i].pStateIdx, encoding[i].pStateIdx) << i;
        EXPECT_EQ(decoding[i].valMPS, encoding[i].valMPS) << i;
    }
}

std::vector<ZetH264CabacContext> Slots() {
    std::vector<ZetH264CabacContext> c(ZET_H264_CABAC_CONTEXT_COUNT);
    // Type P, QP 30 and cabac_init_idc 0 are a fixed starting point. Tests copy the result for the
    // decoder before writing, so that both sides begin alike.
    EXPECT_TRUE(ZetH264CabacInitContexts(c.data(), ZET_H264_SLICE_P, 30, 0));
    return c;
}

TEST(H264EncCabac, EveryElementValueReadsBack) {
    // Each step writes one element and reads it back in the same order.
    struct Step {
        // The two functions hold lambdas with auto parameters, which lets elements of different
        // signatures share one list. The third argument is the base of the whole context table;
        // each lambda adds the offset of its own element.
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
    // The increment is the left neighbour's condition plus twice the upper one's, which gives 0 to
    // 3. It applies to the first bin; the test passes it directly and so needs no neighbouring
    // macroblocks.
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
            // The four bits of terms become two condition terms for the left neighbour and two for
            // the upper one. For terms 6, binary 0110, a is {0, 1} and b is {1, 0}. With 16
            // patterns for each of 16 terms this adds 256 steps.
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
    // Shuffling puts different elements next to each other, so each meets an engine state and
    // contexts shaped by unrelated ones. The seed is fixed, and reading follows the same shuffled
    // list.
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
        // A cbf of 0 makes the test pass a null context pointer, both to the writer and to the
        // decoder. The AC shapes have first 1, so position 0 belongs to the separate DC block and
        // must stay zero.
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
        // This points into the local shapes array, so the records may not outlive it. The decoder
        // pass takes the slots, stride and scan limits from here and thus reads with the
        // parameters that were used for writing.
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
                // Every third trial uses magnitude 1 throughout, which keeps the level contexts in
                // their run-of-ones states. The other trials mix small values with escapes. The
                // largest magnitude, 32767, can be negated within int16_t.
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
        // The count starts at a value no block can have, since 64 is the most, so a decoder that
        // fails to set it is noticed even for an empty block.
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

namespace {

// A P or EP slice written macroblock by macroblock with the CABAC writer,
// from first to the end of a 4x2 picture, then walked by the parser.
struct CabacSlice {
    static constexpr uint32_t kMbWidth = 4, kMbHeight = 2, kCount = kMbWidth * kMbHeight;
    // Macroblocks before this one are not part of the slice, though they lie in the same picture.
    // With 3 the slice starts at the end of the upper row: macroblock 4 has macroblock 0 above it,
    // outside the slice, while macroblock 7 has macroblock 3 above it, inside.
    uint32_t first;
    // Writer side.
    ZetH264Pps pps{};
    std::vector<ZetH264MbData> records = std::vector<ZetH264MbData>(kCount);
    std::vector<uint8_t> neighbours = std::vector<uint8_t>(kCount), sliceStarts = std::vector<uint8_t>(kCount);
    ZetH264EncLayerState layer{};
    ZetH264EncLayerState lowerLayer{};
    std::unique_ptr<ZetH264EncBandCtx> band = std::make_unique<ZetH264EncBandCtx>();
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
    // Reader side.
    MbTestPicture reader{ZET_H264_SLICE_P, 0};
    ZetH264SqLyrData readerLower{};

    CabacSlice(uint8_t sliceType, uint8_t referencesMinus1, bool transform8x8, uint32_t firstMb) : first(firstMb) {
        ZetH264MbDataInit(records.data(), kCount);
        ZetH264MbNeighbourMapInit(neighbours.data(), kMbWidth, kMbHeight);
        ZetH264MarkSliceStart(neighbours.data(), sliceStarts.data(), first, kMbWidth, kCount);
        layer.mbWidth = kMbWidth;
        layer.mbHeight = kMbHeight;
        layer.mbCount = kCount;
        layer.width = 16 * kMbWidth;
        layer.mbRecords = records.data();
        layer.neighbourMap = neighbours.data();
        layer.pps = &pps;
        pps.entropy_coding_mode_flag = reader.pps.entropy_coding_mode_flag = 1;
        pps.transform_8x8_mode_flag = reader.pps.transform_8x8_mode_flag = transform8x8 ? 1 : 0;
        // Clearing must come before the writer, header, QP and CABAC state are set up below,
        // because it wipes the whole band.
        memset(band.get(), 0, sizeof *band);
        ZetBitstreamConstruct(&band->writer, buffer.data(), (uint32_t)buffer.size(), ZET_FALSE);
        // The defaults go in first; the type, first macroblock and reference count that follow
        // replace some of them and would be lost if the order were turned round.
        ZetH264EncSliceHeaderDefaults(&layer, &band->sliceHeader);
        band->sliceHeader.sliceType = sliceType;
        band->sliceHeader.firstMbInSlice = (uint16_t)first;
        band->sliceHeader.numRefIdxL0ActiveMinus1 = referencesMinus1;
        // This 26 has to agree with the QP given to the context initialisation below and with qpY
        // and sliceQp on the reader's side. The first mb_qp_delta is relative to it, and the
        // contexts start from states derived from it.
        band->sliceQp = band->qpPred = 26;
        const uint8_t kind = sliceType == ZET_H264_ENC_SLICE_EP ? ZET_H264_SLICE_EP : ZET_H264_SLICE_P;
        ZetH264CabacEngineInit(&band->cabacEngine);
        EXPECT_TRUE(ZetH264CabacInitContexts(band->cabacContexts, kind, 26, 0));
        reader.sps.pic_width_in_mbs_minus1 = kMbWidth - 1;
        reader.sps.pic_height_in_map_units_minus1 = kMbHeight - 1;
        reader.walked.Size(&reader.layer);
        reader.walked.StartPictureIfNew(&reader.layer, 2);
        ZetH264SliceHeader &h = reader.context.sliceHeader;
        h.sliceKind = kind;
        h.first_mb_in_slice = first;
        h.num_ref_idx_l0_active_minus1 = referencesMinus1;
        reader.context.qpY = 26;
        reader.context.sliceQp = 26;
        if (sliceType == ZET_H264_ENC_SLICE_EP) {
            layer.lowerLayer = &lowerLayer;
            reader.layer.nal.dependency_id = 1;
            reader.layer.lowerLayer = &readerLower;
            // Writer and reader get the same three flags in one statement each, since they decide
            // which syntax elements are present in a macroblock. If one side differed, the parser
            // would take one element's bins for another's.
            band->sliceHeader.adaptiveBaseModeFlag = h.adaptive_base_mode_flag = 1;
            band->sliceHeader.adaptiveMotionPredictionFlag = h.adaptive_motion_prediction_flag = 1;
            band->sliceHeader.adaptiveResidualPredictionFlag = h.adaptive_residual_prediction_flag = 1;
        }
    }

    // Writes macroblock a as the record and band stand, levels random within
    // the cbp, then end_of_slice_flag.
    uint32_t Write(uint32_t a, std::mt19937 &random, uint32_t *residualBits) {
        ZetH264EncBandCtx *b = band.get();
        // The coefficient arrays belong to the band and are reused for each macroblock. Without
        // clearing, levels of the previous macroblock would remain in quadrants that the new cbp
        // leaves out.
        memset(b->coeffLuma, 0, sizeof b->coeffLuma);
        memset(b->coeffLumaDc, 0, sizeof b->coeffLumaDc);
        memset(b->coeffChroma, 0, sizeof b->coeffChroma);
        memset(b->coeffChromaDc, 0, sizeof b->coeffChromaDc);
        std::uniform_int_distribution<int> level(-20, 20);
        // About one position in three gets a level from -20 to 20, and that draw can be 0 too. A
        // quadrant marked in the cbp can therefore still contain empty 4x4 blocks, which exercises
        // coded_block_flag 0 and counts of 0.
        const auto sparse = [&] { return (int16_t)(random() % 3 == 0 ? level(random) : 0); };
        for (uint32_t q = 0; q < 4; ++q)
            if (b->cbpLuma >> q & 1)
                for (uint32_t i = 0; i < 64; ++i)
                    b->coeffLuma[64 * q + i] = sparse();
        for (int16_t &dc : b->coeffLumaDc)
            dc = sparse();
        if (b->cbpChroma != 0)
            for (int16_t &dc : b->coeffChromaDc)
                dc = (int16_t)level(random);
        if (b->cbpChroma == 2)
            for (uint32_t i = 0; i < 128; ++i)
                b->coeffChroma[i] = (int16_t)(i % 16 != 0 ? sparse() : 0);
        const uint32_t before = ZetH264CabacBitCount(&b->cabacEngine, &b->writer);
        const uint32_t bits = ZetH264WriteMbCabac(&layer, b, neighbours[a], a, residualBits);
        // A skipped macroblock reports 0 bits although its skip flag moves the engine's count, so
        // the comparison leaves it out. For other kinds the returned figure must match the change
        // in the count, which includes outstanding bits not yet in the buffer.
        if (records[a].kind != ZET_H264_MB_P_SKIP) {
            EXPECT_EQ(bits, ZetH264CabacBitCount(&b->cabacEngine, &b->writer) - before) << a;
        }
        const bool last = a + 1 == kCount;
        // The terminating bin follows each macroblock, skipped ones included, and is coded after
        // the bit count was taken, so it is not part of the returned bits. The macroblock that
        // ends the picture also flushes, after which nothing more can be coded.
        ZetH264CabacEncodeTerminate(&b->cabacEngine, &b->writer, last ? 1 : 0);
        if (last)
            ZetH264CabacFlush(&b->cabacEngine, &b->writer);
        return bits;
    }
    void Walk() {
        ZetBitstream *w = &band->writer;
        ZetH264WriteSliceDataEnd(w, ZET_TRUE);
        ZetBitstreamConstruct(&reader.context.bitstream, buffer.data(), w->byteIndex, ZET_FALSE);
        const WalkResult result = WalkCabacSlice(&reader.layer, &reader.context);
        ASSERT_EQ(result.status, 0u);
        EXPECT_EQ(result.decoded, kCount - first);
        // The parser should stop right after the aligned slice data. The 16 bits left over are the
        // cabac_zero_word that was appended above.
        EXPECT_EQ(reader.context.bitstream.bitPosition, 8 * w->byteIndex - 16);
    }
    // Decide does not choose codedBlockPattern, mbQpDelta, the coefficient counts or the coded
    // block flags. Those are compared as the writer left them in its own record, so this must run
    // after both Write and Walk.
    void ExpectSame(uint32_t a, const std::string &what) const {
        const ZetH264MbData &w = records[a], &r = reader.layer.mbData[a];
        ASSERT_EQ(r.kind == ZET_H264_MB_P_SKIP, w.kind == ZET_H264_MB_P_SKIP) << what;
        if (w.kind == ZET_H264_MB_P_SKIP)
            return;
        EXPECT_EQ(r.baseModeFlag, w.baseModeFlag) << what;
        // For a base-mode macroblock these fields are inferred from the reference layer and are
        // not in the stream, so there is nothing to read back. The residual fields further down
        // are still compared.
        if (!w.baseModeFlag) {
            EXPECT_EQ(r.kind, w.kind) << what;
            EXPECT_EQ(r.mbType, w.mbType) << what;
            EXPECT_EQ(r.residualPredictionFlag, w.residualPredictionFlag) << what;
        }
        if (w.kind == ZET_H264_MB_P && !w.baseModeFlag) {
            for (uint32_t q = 0; q < 4; ++q) {
                if (w.mbType == 3) {
                    EXPECT_EQ(r.subMbType[q], w.subMbType[q]) << what << " quadrant " << q;
                }
                // A motion-predicted partition takes its reference from the reference layer.
                if (!w.motionPredictionFlagL0[q]) {
                    EXPECT_EQ(r.refIdxL0[q], w.refIdxL0[q]) << what << " quadrant " << q;
                }
                EXPECT_EQ(r.motionPredictionFlagL0[q], w.motionPredictionFlagL0[q]) << what << " quadrant " << q;
            }
            // All 16 blocks are compared, not just the first of each partition, because later
            // macroblocks derive their mvd contexts from the blocks at the edges. A difference not
            // spread over its whole partition would show here.
            for (uint32_t k = 0; k < 16; ++k) {
                EXPECT_EQ(r.mvd[k].x, w.mvd[k].x) << what << " block " << k;
                EXPECT_EQ(r.mvd[k].y, w.mvd[k].y) << what << " block " << k;
            }
        }
        if (w.kind == ZET_H264_MB_INTRA_16X16 || w.kind == ZET_H264_MB_INTRA_4X4) {
            EXPECT_EQ(r.intraChromaPredMode, w.intraChromaPredMode) << what;
        }
        if (w.kind == ZET_H264_MB_INTRA_4X4) {
            for (uint32_t k = 0; k < 16; ++k)
                EXPECT_EQ(r.intraPredModes[k], w.intraPredModes[k]) << what << " block " << k;
        }
        EXPECT_EQ(r.codedBlockPattern, w.codedBlockPattern) << what;
        EXPECT_EQ(r.transformSize8x8Flag, w.transformSize8x8Flag) << what;
        EXPECT_EQ(r.mbQpDelta, w.mbQpDelta) << what;
        for (uint32_t k = 0; k < 16; ++k)
            EXPECT_EQ(r.totalCoeffLuma[k], w.totalCoeffLuma[k]) << what << " block " << k;
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(r.totalCoeffCb[k], w.totalCoeffCb[k]) << what << " Cb " << k;
            EXPECT_EQ(r.totalCoeffCr[k], w.totalCoeffCr[k]) << what << " Cr " << k;
        }
        for (uint32_t k = 0; k < ZET_H264_CBF_COUNT; ++k)
            EXPECT_EQ(r.codedBlockFlags[k], w.codedBlockFlags[k]) << what << " coded_block_flag " << k;
    }
};

enum class Choice { Skip, Inter, Intra16x16, Intra4x4, BaseMode };

// The record and band of one random macroblock of the given choice.
void Decide(CabacSlice &slice, uint32_t a, Choice choice, uint8_t references, std::mt19937 &random) {
    ZetH264MbData *mb = &slice.records[a];
    ZetH264EncBandCtx *band = slice.band.get();
    const bool ep = slice.band->sliceHeader.sliceType == ZET_H264_ENC_SLICE_EP;
    ZetH264MbRecordClear(mb);
    memset(mb->motionPredictionFlagL0, 0, 4);
    // At least one time in three the QP equals the predictor, for a delta of 0. Otherwise it is
    // anything from 0 to 51, so the plain difference can exceed the range of mb_qp_delta and has
    // to wrap modulo 52: going from 0 to 51 is a delta of -1.
    mb->lumaQp = (uint8_t)(random() % 3 == 0 ? band->qpPred : random() % 52);
    // Values run from 0 to 47, with luma quadrants in the low four bits and chroma 0 to 2 above
    // them. For 37, luma is 5, meaning quadrants 0 and 2, and chroma is 2, meaning DC and AC. The
    // extra draw makes 0 common enough to test macroblocks without residual.
    const uint32_t cbp = random() % 4 == 0 ? 0 : random() % 48;
    band->cbpLuma = (uint8_t)(cbp & 15);
    band->cbpChroma = (uint8_t)(cbp >> 4);
    mb->residualPredictionFlag = (uint8_t)(ep ? random() & 1 : 0);
    switch (choice) {
    case Choice::Skip:
        mb->kind = ZET_H264_MB_P_SKIP;
        mb->mbType = 9;
        // The random QP and cbp drawn above are left in place on purpose of the check in the test:
        // after Write a skipped macroblock must hold the predictor's QP, whatever was decided.
        return;
    case Choice::Intra16x16: {
        mb->kind = ZET_H264_MB_INTRA_16X16;
        const uint32_t mode = random() % 4, chroma = random() % 3, luma = random() & 1;
        // Intra 16x16 carries its prediction mode and cbp inside mb_type. Mode 2, chroma 1 and
        // luma 1 give 6 + 2 + 4 + 12 = 24. The band's cbp is then replaced to match, with luma
        // either 15 or 0, as this type has no per-quadrant pattern.
        mb->mbType = (uint8_t)(6 + mode + 4 * chroma + 12 * luma);
        mb->intraPredModes[0] = (uint8_t)mode;
        mb->intraChromaPredMode = (uint8_t)(random() % 4);
        band->cbpLuma = (uint8_t)(luma ? 15 : 0);
        band->cbpChroma = (uint8_t)chroma;
        mb->residualPredictionFlag = 0;
        return;
    }
    case Choice::Intra4x4:
        mb->kind = ZET_H264_MB_INTRA_4X4;
        mb->mbType = 5;
        // The parser's form: prev_intra4x4_pred_mode_flag << 7 | rem_intra4x4_pred_mode.
        for (uint8_t &mode : mb->intraPredModes)
            mode = (uint8_t)(random() % 3 == 0 ? (uint32_t)ZET_H264_ENC_MODE_IS_PREDICTED : (uint32_t)(random() % 8));
        mb->intraChromaPredMode = (uint8_t)(random() % 4);
        mb->residualPredictionFlag = 0;
        return;
    case Choice::BaseMode:
        mb->kind = ZET_H264_MB_INTRA_BASE;
        mb->baseModeFlag = 1;
        memset(mb->motionPredictionFlagL0, 1, 4);
        mb->transformSize8x8Flag = (uint8_t)(random() & 1);
        return;
    case Choice::Inter: break;
    }
    mb->kind = ZET_H264_MB_P;
    mb->mbType = (uint8_t)(random() % 5);
    // A quadrant stays whole with probability 5/8, which leaves enough macroblocks with four whole
    // quadrants for the 8x8 transform to be allowed below.
    for (uint8_t &subType : mb->subMbType)
        subType = (uint8_t)(random() % 2 == 0 ? 0 : random() % 4);
    // P_8x8ref0 is decided with all references 0.
    for (uint32_t q = 0; q < 4; ++q)
        mb->refIdxL0[q] = (uint8_t)(mb->mbType == 4 ? 0 : random() % (references + 1u));
    if (ep)
        for (uint8_t &flag : mb->motionPredictionFlagL0)
            flag = (uint8_t)(random() & 1);
    // Partitions share their first quadrant's reference, flag and mvd.
    static constexpr uint8_t kFirstQuadrant[3][4] = {{0, 0, 0, 0}, {0, 0, 2, 2}, {0, 1, 0, 1}};
    const auto mvd = [&] {
        // Half of the vectors lie within 3, a quarter within 40 and a quarter within 3000, so both
        // the unary prefix and the long suffixes occur, as do small and large neighbour sums. For
        // range 3 the remainder is 0 to 6, shifted to -3 to 3.
        const int range = random() % 2 ? 3 : random() % 2 ? 40 : 3000;
        return ZetH264MotionVector{(int16_t)((int)(random() % (2 * range + 1)) - range),
                                   (int16_t)((int)(random() % (2 * range + 1)) - range)};
    };
    if (mb->mbType < 3) {
        for (uint32_t q = 0; q < 4; ++q) {
            const uint32_t owner = kFirstQuadrant[mb->mbType][q];
            mb->refIdxL0[q] = mb->refIdxL0[owner];
            mb->motionPredictionFlagL0[q] = mb->motionPredictionFlagL0[owner];
        }
        ZetH264MotionVector v[4] = {mvd(), mvd(), mvd(), mvd()};
        // Blocks are numbered four to a quadrant, so k / 4 is the quadrant. In an 8x16 macroblock
        // blocks 4 to 7 and 12 to 15 take v[1].
        for (uint32_t k = 0; k < 16; ++k)
            mb->mvd[k] = v[kFirstQuadrant[mb->mbType][k / 4]];
    } else {
        // Sub-partitions: 8x8, 8x4 (rows), 4x8 (columns), 4x4.
        for (uint32_t q = 0; q < 4; ++q) {
            ZetH264MotionVector v[4] = {mvd(), mvd(), mvd(), mvd()};
            for (uint32_t sub = 0; sub < 4; ++sub) {
                const uint32_t type = mb->subMbType[q];
                // The owner is the first block of the sub-partition that holds this one. For sub 3
                // it is 0 in 8x8, 2 in 8x4, 1 in 4x8 and 3 itself in 4x4.
                const uint32_t owner = type == 0 ? 0 : type == 1 ? sub & 2 : type == 2 ? sub & 1 : sub;
                mb->mvd[4 * q + sub] = v[owner];
            }
        }
    }
    const bool small = mb->mbType >= 3 && (mb->subMbType[0] | mb->subMbType[1] | mb->subMbType[2] | mb->subMbType[3]);
    // The flag may be set only when it can be coded: no partition smaller than 8x8, some luma
    // residual, and the transform enabled in the picture parameter set. Otherwise the parser would
    // infer 0 and the records would differ.
    mb->transformSize8x8Flag = (uint8_t)(!small && band->cbpLuma != 0 && slice.pps.transform_8x8_mode_flag &&
                                         (random() & 1));
}

TEST(H264EncCabac, MacroblocksOfPAndEpSlicesReadBackRecordForRecord) {
    std::mt19937 random(23);
    uint32_t p8x8ref0 = 0;
    // The loops give 2 * 2 * 2 * 2 * 40 = 640 slices, half with 8 macroblocks and half with 5. One
    // generator runs through all of them, so changing a single draw changes every slice after it.
    for (uint8_t sliceType : {ZET_H264_ENC_SLICE_P, ZET_H264_ENC_SLICE_EP})
        for (uint8_t references : {0, 1})
            for (bool transform8x8 : {false, true})
                for (uint32_t first : {0u, 3u})
                    for (int trial = 0; trial < 40; ++trial) {
                        CabacSlice slice(sliceType, references, transform8x8, first);
                        for (uint32_t a = first; a < CabacSlice::kCount; ++a) {
                            const uint32_t roll = (uint32_t)random() % 10;
                            Choice choice = roll < 2   ? Choice::Skip
                                            : roll < 3 ? Choice::Intra16x16
                                            : roll < 4 ? Choice::Intra4x4
                                                       : Choice::Inter;
                            if (sliceType == ZET_H264_ENC_SLICE_EP && roll == 9)
                                choice = Choice::BaseMode;
                            Decide(slice, a, choice, references, random);
                            // This and qpPred are taken before Write, which turns mbType 4 into 3
                            // and may move the predictor on to this macroblock's QP.
                            const bool ref0 = slice.records[a].kind == ZET_H264_MB_P && slice.records[a].mbType == 4;
                            const uint8_t qpPred = slice.band->qpPred;
                            uint32_t residualBits = 0;
                            const uint32_t bits = slice.Write(a, random, &residualBits);
                            const ZetH264MbData &mb = slice.records[a];
                            const std::string what = "macroblock " + std::to_string(a);
                            EXPECT_LE(residualBits, bits) << what;
                            if (ref0) {
                                ++p8x8ref0;
                                EXPECT_EQ(mb.mbType, 3) << what << ": P_8x8ref0 goes as P_8x8";
                            }
                            // Without residual the macroblock takes the predictor's QP.
                            const bool noResidual = mb.kind == ZET_H264_MB_P_SKIP ||
                                                    (mb.kind != ZET_H264_MB_INTRA_16X16 && mb.codedBlockPattern == 0);
                            if (noResidual) {
                                EXPECT_EQ(mb.lumaQp, qpPred) << what;
                                EXPECT_EQ(residualBits, 0u) << what;
                                EXPECT_EQ(mb.mbQpDelta, 0) << what;
                            }
                            if (mb.kind == ZET_H264_MB_P_SKIP) {
                                EXPECT_EQ(bits, 0u) << what;
                            }
                        }
                        // A base-mode macroblock's kind comes from its reference layer, which
                        // the walker has not: it is given the writer's.
                        for (uint32_t a = first; a < CabacSlice::kCount; ++a)
                            if (slice.records[a].baseModeFlag)
                                slice.reader.layer.mbData[a].kind = slice.records[a].kind;
                        slice.Walk();
                        const std::string what = "slice type " + std::to_string(sliceType) + " references " +
                                                 std::to_string(references) + " 8x8 " + std::to_string(transform8x8) +
                                                 " first " + std::to_string(first) + " trial " + std::to_string(trial);
                        for (uint32_t a = first; a < CabacSlice::kCount; ++a)
                            slice.ExpectSame(a, what + " macroblock " + std::to_string(a));
                        // The predictor left after the last macroblock must agree as well, which
                        // shows that skipped macroblocks and those without residual carried the QP
                        // on alike in both.
                        EXPECT_EQ(slice.reader.context.qpY, slice.band->qpPred) << what;
                        // Stopping at the first slice that fails keeps the report to one labelled
                        // slice, as a lost engine state tends to make most later comparisons fail
                        // too.
                        if (::testing::Test::HasFailure())
                            return;
                    }
    EXPECT_GT(p8x8ref0, 0u);
}

} // namespace
