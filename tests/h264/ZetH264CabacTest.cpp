// CABAC engine and binarisations against the standard's arithmetic encoder
// (clause 9.3.4.2), transcribed here on its own: bins encoded with the
// context rules of the standard's tables are decoded back, values and
// context states alike.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ZetH264Fixtures.h"
#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264CabacTables.h"
#include "ZetH264SliceWalker.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

using namespace zet_h264_test;

namespace {

struct Encoder {
    BufferWriter w{1 << 16};
    uint32_t low = 0, range = 510, outstanding = 0;
    bool first = true;

    void Write(uint32_t bit) { ZetH264BitWriterPutBits(&w.s, bit, 1); }
    void PutBit(uint32_t b) {
        if (first)
            first = false;
        else
            Write(b);
        for (; outstanding > 0; --outstanding)
            Write(1 - b);
    }
    void Renormalise() {
        while (range < 256) {
            if (low < 256) {
                PutBit(0);
            } else if (low >= 512) {
                low -= 512;
                PutBit(1);
            } else {
                low -= 256;
                ++outstanding;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void Decision(ZetH264CabacContext &c, uint32_t bin) {
        const uint32_t lps = ZetH264CabacRangeTabLps[c.pStateIdx][(range >> 6) & 3];
        range -= lps;
        if (bin != c.valMPS) {
            low += range;
            range = lps;
            if (c.pStateIdx == 0)
                c.valMPS = (uint16_t)(1 - c.valMPS);
            c.pStateIdx = ZetH264CabacTransIdxLps[c.pStateIdx];
        } else {
            c.pStateIdx = ZetH264CabacTransIdxMps[c.pStateIdx];
        }
        Renormalise();
    }
    void Bypass(uint32_t bin) {
        low <<= 1;
        if (bin)
            low += range;
        if (low >= 1024) {
            PutBit(1);
            low -= 1024;
        } else if (low < 512) {
            PutBit(0);
        } else {
            low -= 512;
            ++outstanding;
        }
    }
    void Terminate(uint32_t bin) {
        range -= 2;
        if (bin) {
            low += range;
            range = 2;
            Renormalise();
            PutBit((low >> 9) & 1);
            ZetH264BitWriterPutBits(&w.s, ((low >> 7) & 3) | 1, 2);
        } else {
            Renormalise();
        }
    }
    // After a terminating 1: the bytes, zero-padded, and the bits written.
    Bytes Bytes_() {
        const uint32_t bits = w.s.bitPosition;
        if (w.s.bitOffset != 0)
            ZetH264BitWriterPutBits(&w.s, 0, 8 - w.s.bitOffset);
        Bytes out = w.Written();
        out.resize(out.size() + 8, 0);
        written = bits;
        return out;
    }
    // The standard's UEGk suffix (clause 9.3.2.3), bypass coded.
    void ExpGolomb(uint32_t value, uint32_t k) {
        while (value >= (1u << k)) {
            Bypass(1);
            value -= 1u << k;
            ++k;
        }
        Bypass(0);
        while (k-- > 0)
            Bypass((value >> k) & 1);
    }
    uint32_t written = 0;
};

struct Decoder {
    Bytes bytes;
    ZetBitstream s;
    ZetH264CabacEngine engine;
    explicit Decoder(Bytes b, uint32_t validBytes) : bytes(std::move(b)) {
        ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
        s.bytesLeft = validBytes;
        ZetH264CabacInitEngine(&engine, &s);
    }
};

// Contexts of random states, one copy for each side.
std::vector<ZetH264CabacContext> RandomContexts(std::mt19937 &random, size_t n) {
    std::vector<ZetH264CabacContext> c(n);
    for (ZetH264CabacContext &x : c) {
        x.pStateIdx = (uint16_t)(random() % 63);
        x.valMPS = (uint16_t)(random() % 2);
    }
    return c;
}

bool SameStates(const std::vector<ZetH264CabacContext> &a, const std::vector<ZetH264CabacContext> &b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].pStateIdx != b[i].pStateIdx || a[i].valMPS != b[i].valMPS)
            return false;
    return true;
}

TEST(H264Cabac, ContextInitialisationFromMAndN) {
    ZetH264CabacContext c;
    ZetH264CabacContextInit(&c, 0, 41, 26);
    EXPECT_EQ(c.pStateIdx, 22);
    EXPECT_EQ(c.valMPS, 0);
    for (int qp = 0; qp <= 51; ++qp) {
        ZetH264CabacContextInit(&c, 0, 0, qp);
        EXPECT_EQ(c.pStateIdx, 62);
        EXPECT_EQ(c.valMPS, 0);
    }
    struct Case {
        int m, n, qp;
        uint16_t state, mps;
    };
    // preCtxState = Clip3(1, 126, ((m * qp) >> 4) + n), the shift arithmetic.
    const Case cases[] = {
        {20, -15, 26, 46, 0},   // 32 - 15 = 17
        {-28, 127, 1, 61, 1},   // -2 + 127 = 125
        {-28, 127, 51, 26, 0},  // -90 + 127 = 37
        {0, 64, 30, 0, 1},      // 64
        {0, 63, 30, 0, 0},      // 63
        {40, 100, 51, 62, 1},   // clipped to 126
        {-40, -10, 51, 62, 0},  // clipped to 1
    };
    for (const Case &k : cases) {
        ZetH264CabacContextInit(&c, k.m, k.n, k.qp);
        EXPECT_EQ(c.pStateIdx, k.state) << k.m << "," << k.n << " at " << k.qp;
        EXPECT_EQ(c.valMPS, k.mps) << k.m << "," << k.n << " at " << k.qp;
    }
}

TEST(H264Cabac, EngineDecodesWhatTheStandardsEncoderWrote) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<ZetH264CabacContext> encoding = RandomContexts(random, 8), decoding = encoding;
        struct Bin {
            int kind; // 0 decision, 1 bypass, 2 terminate 0
            uint32_t context, value;
        };
        std::vector<Bin> bins;
        Encoder e;
        for (int i = 0; i < 3000; ++i) {
            const int kind = random() % 10 < 7 ? 0 : random() % 10 < 9 ? 1 : 2;
            Bin b{kind, (uint32_t)(random() % 8), 0};
            // Skewed values so that states move both ways.
            b.value = kind == 2 ? 0 : (random() % 100 < 80 ? encoding[b.context].valMPS : 1 - encoding[b.context].valMPS);
            if (kind == 0)
                e.Decision(encoding[b.context], b.value);
            else if (kind == 1)
                e.Bypass(b.value);
            else
                e.Terminate(0);
            bins.push_back(b);
        }
        e.Terminate(1);
        const Bytes bytes = e.Bytes_();
        Decoder d(bytes, (e.written + 7) / 8);
        for (const Bin &b : bins) {
            const uint32_t got = b.kind == 0   ? ZetH264CabacDecodeDecision(&d.engine, &d.s, &decoding[b.context])
                                 : b.kind == 1 ? ZetH264CabacDecodeBypass(&d.engine, &d.s)
                                               : ZetH264CabacDecodeTerminate(&d.engine, &d.s);
            ASSERT_EQ(got, b.value);
        }
        EXPECT_EQ(ZetH264CabacDecodeTerminate(&d.engine, &d.s), 1u);
        EXPECT_TRUE(SameStates(encoding, decoding));
        // The terminating bin leaves the cursor after the flush's last bit, the stop bit.
        EXPECT_EQ(d.s.bitPosition, e.written);
    }
}

// A fresh set of 298 contexts at one state.
std::vector<ZetH264CabacContext> Slots() {
    std::vector<ZetH264CabacContext> c(ZET_H264_CABAC_CONTEXT_COUNT);
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = {(uint16_t)(i * 7 % 60), (uint16_t)(i % 2)};
    return c;
}

TEST(H264Cabac, MacroblockTypesFollowTheBinStringTables) {
    // Table 9-36 strings (bin 1 is the terminate bin) and the ctxIdx of each
    // bin per Table 9-39 (offset 3; -1 terminate), for I slices with increment 1.
    struct Case {
        uint32_t mbType;
        std::string bins;
        std::vector<int> slots;
    };
    const std::vector<Case> iCases = {
        {0, "0", {4}},
        {1, "100000", {4, -1, 6, 7, 9, 10}},
        {4, "100011", {4, -1, 6, 7, 9, 10}},
        {5, "1001000", {4, -1, 6, 7, 8, 9, 10}},
        {12, "1001111", {4, -1, 6, 7, 8, 9, 10}},
        {13, "101000", {4, -1, 6, 7, 9, 10}},
        {24, "1011111", {4, -1, 6, 7, 8, 9, 10}},
        {25, "11", {4, -1}},
    };
    // Table 9-37 prefix and suffix strings, slots of ctxIdx 14..20.
    const std::vector<Case> pCases = {
        {0, "000", {3, 4, 5}},
        {1, "011", {3, 4, 6}},
        {2, "010", {3, 4, 6}},
        {3, "001", {3, 4, 5}},
        {5, "10", {3, 6}},
        {6, "1100000", {3, 6, -1, 7, 8, 9, 9}},
        {10, "11001000", {3, 6, -1, 7, 8, 8, 9, 9}},
        {29, "11011111", {3, 6, -1, 7, 8, 8, 9, 9}},
        {30, "111", {3, 6, -1}},
    };
    for (bool pSlice : {false, true})
        for (const Case &c : pSlice ? pCases : iCases) {
            SCOPED_TRACE(c.bins);
            std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
            Encoder e;
            for (size_t i = 0; i < c.bins.size(); ++i) {
                const uint32_t bin = c.bins[i] == '1';
                if (c.slots[i] < 0)
                    e.Terminate(bin);
                else
                    e.Decision(encoding[(size_t)c.slots[i]], bin);
            }
            if (c.bins.back() != '1' || c.slots.back() >= 0)
                e.Terminate(1);
            const Bytes bytes = e.Bytes_();
            Decoder d(bytes, (uint32_t)bytes.size());
            const uint32_t got =
                pSlice ? ZetH264CabacDecodeMbTypeP(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MB_TYPE])
                       : ZetH264CabacDecodeMbTypeI(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MB_TYPE], 1);
            EXPECT_EQ(got, c.mbType);
            EXPECT_TRUE(SameStates(encoding, decoding));
        }
}

TEST(H264Cabac, PcmRestartsTheEngineFromTheNextNineBits) {
    std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
    Encoder e;
    e.Decision(encoding[ZET_H264_CABAC_MB_TYPE], 1);
    e.Terminate(1);
    // pcm_alignment_zero_bits, then 384 samples.
    while (e.w.s.bitOffset != 0)
        e.Write(0);
    for (int i = 0; i < 384; ++i)
        ZetH264BitWriterPutBits(&e.w.s, (uint32_t)(i * 5 & 0xFF), 8);
    // A new engine after the samples: one decision and the end of the slice.
    e.low = 0;
    e.range = 510;
    e.first = true;
    e.outstanding = 0;
    e.Decision(encoding[ZET_H264_CABAC_CHROMA_PRED], 1);
    e.Terminate(1);
    const Bytes bytes = e.Bytes_();
    Decoder d(bytes, (uint32_t)bytes.size());
    ASSERT_EQ(ZetH264CabacDecodeMbTypeI(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MB_TYPE], 0), 25u);
    if (d.s.bitOffset != 0)
        ZetH264BitReaderGetBits(&d.s, 8 - d.s.bitOffset);
    for (int i = 0; i < 384; ++i)
        ASSERT_EQ(ZetH264BitReaderGetBits(&d.s, 8), (uint32_t)(i * 5 & 0xFF)) << i;
    ZetH264CabacInitEngine(&d.engine, &d.s);
    EXPECT_EQ(ZetH264CabacDecodeDecision(&d.engine, &d.s, &decoding[ZET_H264_CABAC_CHROMA_PRED]), 1u);
    EXPECT_EQ(ZetH264CabacDecodeTerminate(&d.engine, &d.s), 1u);
    EXPECT_EQ(d.s.bitPosition, e.written);
}

// Encodes an mvd component as UEG3 (signedValFlag 1, uCoff 9) with the
// standard's increments: bin 0 at the given one, bins 1..8 at 3,4,5,6,6,6,6,6.
void EncodeMvd(Encoder &e, ZetH264CabacContext *c, uint32_t increment, int32_t value) {
    const uint32_t magnitude = (uint32_t)std::abs(value);
    const int increments[9] = {(int)increment, 3, 4, 5, 6, 6, 6, 6, 6};
    const uint32_t prefix = std::min(magnitude, 9u);
    for (uint32_t i = 0; i < prefix; ++i)
        e.Decision(c[increments[i]], 1);
    if (prefix < 9)
        e.Decision(c[increments[prefix]], 0);
    else
        e.ExpGolomb(magnitude - 9, 3);
    if (magnitude != 0)
        e.Bypass(value < 0);
}

TEST(H264Cabac, MvdRefIdxQpDeltaAndSmallElements) {
    std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
    Encoder e;
    ZetH264CabacContext *mvdE = &encoding[ZET_H264_CABAC_MVD_X];
    const int32_t mvds[] = {0, 1, -1, 8, -9, 9, 10, 100, -1000, 8191};
    for (int32_t v : mvds)
        EncodeMvd(e, mvdE, 1, v);
    // ref_idx 3: unary 1110, bins at increment 2, slot +4, +5, +5.
    ZetH264CabacContext *refE = &encoding[ZET_H264_CABAC_REF_IDX];
    e.Decision(refE[2], 1);
    e.Decision(refE[4], 1);
    e.Decision(refE[5], 1);
    e.Decision(refE[5], 0);
    // mb_qp_delta -2: k = 4 (1111 0), bin 0 at increment 1, bin 1 at +2, others +3.
    ZetH264CabacContext *qpE = &encoding[ZET_H264_CABAC_MB_QP_DELTA];
    e.Decision(qpE[1], 1);
    e.Decision(qpE[2], 1);
    e.Decision(qpE[3], 1);
    e.Decision(qpE[3], 1);
    e.Decision(qpE[3], 0);
    // intra_chroma_pred_mode 3: 111 (cMax 3), bin 0 at increment 2, then +3.
    ZetH264CabacContext *chromaE = &encoding[ZET_H264_CABAC_CHROMA_PRED];
    e.Decision(chromaE[2], 1);
    e.Decision(chromaE[3], 1);
    e.Decision(chromaE[3], 1);
    // rem_intra_pred_mode 6 = bins 0, 1, 1 (least significant first).
    for (uint32_t bin : {0u, 1u, 1u})
        e.Decision(encoding[ZET_H264_CABAC_REM_INTRA_PRED], bin);
    // sub_mb_type 8x4 ("00") and 4x4 ("010").
    ZetH264CabacContext *subE = &encoding[ZET_H264_CABAC_SUB_MB_TYPE];
    e.Decision(subE[0], 0);
    e.Decision(subE[1], 0);
    e.Decision(subE[0], 0);
    e.Decision(subE[1], 1);
    e.Decision(subE[2], 0);
    // cbp luma 0b0110 with the left blocks coded (terms 0) and the top ones not
    // (terms 1): bin 0 at 0 + 2, bin 1 at (bin 0 is 0: 1) + 2, bin 2 at 0 + 2 x (bin 0: 1), bin 3 at
    // (bin 2 is 1: 0) + 2 x (bin 1 is 1: 0). Then chroma 2 at increments 1 and 6.
    ZetH264CabacContext *cbpE = &encoding[ZET_H264_CABAC_CBP_LUMA];
    e.Decision(cbpE[2], 0);
    e.Decision(cbpE[3], 1);
    e.Decision(cbpE[2], 1);
    e.Decision(cbpE[0], 0);
    e.Decision(encoding[ZET_H264_CABAC_CBP_CHROMA + 1], 1);
    e.Decision(encoding[ZET_H264_CABAC_CBP_CHROMA + 6], 1);
    e.Terminate(1);
    const Bytes bytes = e.Bytes_();

    Decoder d(bytes, (uint32_t)bytes.size());
    for (int32_t v : mvds)
        EXPECT_EQ(ZetH264CabacDecodeMvd(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MVD_X], 1), v);
    EXPECT_EQ(ZetH264CabacDecodeRefIdx(&d.engine, &d.s, &decoding[ZET_H264_CABAC_REF_IDX], 2), 3u);
    EXPECT_EQ(ZetH264CabacDecodeMbQpDelta(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MB_QP_DELTA], 1), -2);
    EXPECT_EQ(ZetH264CabacDecodeIntraChromaPredMode(&d.engine, &d.s, &decoding[ZET_H264_CABAC_CHROMA_PRED], 2), 3u);
    EXPECT_EQ(ZetH264CabacDecodeRemIntraPredMode(&d.engine, &d.s, &decoding[ZET_H264_CABAC_REM_INTRA_PRED]), 6u);
    EXPECT_EQ(ZetH264CabacDecodeSubMbTypeP(&d.engine, &d.s, &decoding[ZET_H264_CABAC_SUB_MB_TYPE]), 1u);
    EXPECT_EQ(ZetH264CabacDecodeSubMbTypeP(&d.engine, &d.s, &decoding[ZET_H264_CABAC_SUB_MB_TYPE]), 3u);
    const uint8_t a[2] = {0, 0}, b[2] = {1, 1};
    EXPECT_EQ(ZetH264CabacDecodeCbpLuma(&d.engine, &d.s, &decoding[ZET_H264_CABAC_CBP_LUMA], a, b), 6u);
    EXPECT_EQ(ZetH264CabacDecodeCbpChroma(&d.engine, &d.s, &decoding[ZET_H264_CABAC_CBP_CHROMA], 1, 6), 2u);
    EXPECT_EQ(ZetH264CabacDecodeTerminate(&d.engine, &d.s), 1u);
    EXPECT_TRUE(SameStates(encoding, decoding));
    EXPECT_EQ(d.engine.bounded, 0u);
}

TEST(H264Cabac, LoopsStopAtTheirBoundOnDamagedData) {
    // Longer runs of one bins than any valid value has.
    struct Case {
        const char *what;
        std::function<void(Encoder &, std::vector<ZetH264CabacContext> &)> encode;
        std::function<int32_t(Decoder &, std::vector<ZetH264CabacContext> &)> decode;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"ref_idx of 40 ones",
         [](Encoder &e, std::vector<ZetH264CabacContext> &c) {
             e.Decision(c[ZET_H264_CABAC_REF_IDX], 1);
             e.Decision(c[ZET_H264_CABAC_REF_IDX + 4], 1);
             for (int i = 0; i < 38; ++i)
                 e.Decision(c[ZET_H264_CABAC_REF_IDX + 5], 1);
         },
         [](Decoder &d, std::vector<ZetH264CabacContext> &c) {
             return (int32_t)ZetH264CabacDecodeRefIdx(&d.engine, &d.s, &c[ZET_H264_CABAC_REF_IDX], 0);
         },
         16},
        {"mb_qp_delta of 60 ones",
         [](Encoder &e, std::vector<ZetH264CabacContext> &c) {
             e.Decision(c[ZET_H264_CABAC_MB_QP_DELTA], 1);
             e.Decision(c[ZET_H264_CABAC_MB_QP_DELTA + 2], 1);
             for (int i = 0; i < 58; ++i)
                 e.Decision(c[ZET_H264_CABAC_MB_QP_DELTA + 3], 1);
         },
         [](Decoder &d, std::vector<ZetH264CabacContext> &c) {
             return (int32_t)ZetH264CabacDecodeMbQpDelta(&d.engine, &d.s, &c[ZET_H264_CABAC_MB_QP_DELTA], 0);
         },
         27},
        {"mvd suffix of 30 ones",
         [](Encoder &e, std::vector<ZetH264CabacContext> &c) {
             const int increments[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
             for (int inc : increments)
                 e.Decision(c[ZET_H264_CABAC_MVD_X + (size_t)inc], 1);
             for (int i = 0; i < 30; ++i)
                 e.Bypass(1);
         },
         [](Decoder &d, std::vector<ZetH264CabacContext> &c) {
             return (int32_t)ZetH264CabacDecodeMvd(&d.engine, &d.s, &c[ZET_H264_CABAC_MVD_X], 0) != 0;
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
        Encoder e;
        c.encode(e, encoding);
        e.Terminate(1);
        const Bytes bytes = e.Bytes_();
        Decoder d(bytes, (uint32_t)bytes.size());
        EXPECT_EQ(c.decode(d, decoding), c.expected);
        EXPECT_NE(d.engine.bounded, 0u);
    }
    // Past the data the reader gives zeros and the loops end there.
    std::vector<ZetH264CabacContext> contexts = Slots();
    Bytes few(2, 0xFF);
    few.resize(16, 0);
    Decoder end(few, 2);
    for (int i = 0; i < 200; ++i)
        ZetH264CabacDecodeMvd(&end.engine, &end.s, &contexts[ZET_H264_CABAC_MVD_Y], 0);
    EXPECT_TRUE(ZetH264BitReaderIsPastEnd(&end.s));
}

// residual_block_cabac encoded by the standard's rules: coded_block_flag,
// significance map with increment i (or the 8x8 table), levels backwards with
// the level increments of clause 9.3.3.1.3.
void EncodeBlock(Encoder &e, ZetH264CabacContext *cbf, ZetH264CabacContext *sig, ZetH264CabacContext *last,
                 ZetH264CabacContext *level, const std::vector<int> &coefficients, bool chromaDc) {
    int lastIndex = -1;
    for (int i = 0; i < (int)coefficients.size(); ++i)
        if (coefficients[(size_t)i] != 0)
            lastIndex = i;
    e.Decision(*cbf, lastIndex >= 0);
    if (lastIndex < 0)
        return;
    for (int i = 0; i + 1 < (int)coefficients.size(); ++i) {
        const bool significant = coefficients[(size_t)i] != 0;
        e.Decision(sig[i], significant);
        if (significant) {
            e.Decision(last[i], i == lastIndex);
            if (i == lastIndex)
                break;
        }
    }
    int equal1 = 0, greater1 = 0;
    for (int i = lastIndex; i >= 0; --i) {
        const int value = coefficients[(size_t)i];
        if (value == 0)
            continue;
        const uint32_t minus1 = (uint32_t)std::abs(value) - 1;
        const int first = greater1 != 0 ? 0 : std::min(4, 1 + equal1);
        const int rest = 5 + std::min(4 - (chromaDc ? 1 : 0), greater1);
        const uint32_t prefix = std::min(minus1, 14u);
        for (uint32_t b = 0; b < prefix; ++b)
            e.Decision(level[b == 0 ? first : rest], 1);
        if (prefix < 14)
            e.Decision(level[prefix == 0 ? first : rest], 0);
        else
            e.ExpGolomb(minus1 - 14, 0);
        e.Bypass(value < 0);
        if (std::abs(value) == 1)
            ++equal1;
        else
            ++greater1;
    }
}

TEST(H264Cabac, ResidualBlocksRoundTrip) {
    std::mt19937 random(7);
    const int zigZag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
    for (int round = 0; round < 200; ++round) {
        std::vector<int> coefficients(16, 0);
        const int density = (int)(random() % 16);
        for (int &c : coefficients)
            if ((int)(random() % 16) < density)
                c = (int)(random() % 3 == 0 ? random() % 3000 : random() % 3) * (random() % 2 ? 1 : -1);
        std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
        Encoder e;
        EncodeBlock(e, &encoding[69], &encoding[110], &encoding[186], &encoding[253], coefficients, false);
        e.Terminate(1);
        const Bytes bytes = e.Bytes_();
        Decoder d(bytes, (uint32_t)bytes.size());
        int16_t block[16] = {};
        uint8_t count = 0;
        const uint32_t coded = ZetH264CabacDecodeResidualBlock(&d.engine, &d.s, &decoding[69], 0, &decoding[110],
                                                               &decoding[186], &decoding[253], block, 4, 0, 15,
                                                               &count);
        int expectedCount = 0;
        for (int i = 0; i < 16; ++i) {
            expectedCount += coefficients[(size_t)i] != 0;
            ASSERT_EQ(block[zigZag[i]], coefficients[(size_t)i]) << round << " at " << i;
        }
        EXPECT_EQ(coded, expectedCount > 0 ? 1u : 0u);
        EXPECT_EQ(count, expectedCount);
        EXPECT_EQ(ZetH264CabacDecodeTerminate(&d.engine, &d.s), 1u);
        ASSERT_TRUE(SameStates(encoding, decoding)) << round;
    }
}

TEST(H264Cabac, ChromaDcLevelsAboveOneUseIncrementsFiveToEight) {
    std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
    const std::vector<ZetH264CabacContext> before = encoding;
    Encoder e;
    const std::vector<int> levels = {3, -2, 4, 2};
    EncodeBlock(e, &encoding[73], &encoding[140], &encoding[216], &encoding[273], levels, true);
    e.Terminate(1);
    const Bytes bytes = e.Bytes_();
    Decoder d(bytes, (uint32_t)bytes.size());
    int16_t block[4] = {};
    uint8_t count = 0;
    ASSERT_EQ(ZetH264CabacDecodeResidualBlock(&d.engine, &d.s, &decoding[73], 0, &decoding[140], &decoding[216],
                                              &decoding[273], block, 2, 0, 3, &count),
              1u);
    EXPECT_EQ(count, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(block[i], levels[(size_t)i]) << "raster order of the 2x2 block";
    EXPECT_TRUE(SameStates(encoding, decoding));
    // Bins after the first used increments 5..8 (the first level's bin 0 is
    // increment 1, the others 0); increments 2..4 were not used.
    for (int inc = 5; inc <= 8; ++inc)
        EXPECT_TRUE(decoding[273 + (size_t)inc].pStateIdx != before[273 + (size_t)inc].pStateIdx ||
                    decoding[273 + (size_t)inc].valMPS != before[273 + (size_t)inc].valMPS)
            << inc;
    for (int inc = 2; inc <= 4; ++inc)
        EXPECT_EQ(decoding[273 + (size_t)inc].pStateIdx, before[273 + (size_t)inc].pStateIdx) << inc;
}

} // namespace

namespace {

// One CABAC macroblock at the given address of a 2 x 2 picture whose other
// macroblocks are decoded P macroblocks without coefficients.
struct CabacMb : MbTestPicture {
    std::vector<ZetH264CabacContext> encoding = Slots();
    Encoder e;
    Bytes bytes;

    CabacMb(uint8_t kind, uint8_t references) : MbTestPicture(kind, references) {
        pps.entropy_coding_mode_flag = 1;
        layer.mbData[3].kind = ZET_H264_MB_P;
    }
    ZetH264CabacContext &At(uint32_t slot) { return encoding[slot]; }
    // Ends the slice after what was encoded and parses the macroblock at mbAddr.
    uint32_t Parse(uint32_t mbAddr) {
        e.Terminate(1);
        bytes = e.Bytes_();
        ZetBitstreamConstruct(&context.bitstream, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
        context.bitstream.bytesLeft = (e.written + 7) / 8;
        memcpy(context.cabacContexts, Slots().data(), sizeof context.cabacContexts);
        ZetH264CabacInitEngine(&context.cabacEngine, &context.bitstream);
        layer.mbData[mbAddr].kind = ZET_H264_MB_INTRA_16X16;
        ZetH264SliceCtxSetMbAddr(&context, mbAddr, layer.neighbourMap[mbAddr], layer.mbWidth);
        ZetH264LoadNeighbourMotionCabac(&layer.mbData[mbAddr], layer.neighbourMap[mbAddr], layer.mbWidth, &context);
        ClearMbState(&context);
        return ZetGetMbDataCabac(&layer, &context, mbAddr, 1);
    }
    bool StatesMatch() const {
        for (uint32_t i = 0; i < ZET_H264_CABAC_CONTEXT_COUNT; ++i)
            if (encoding[i].pStateIdx != context.cabacContexts[i].pStateIdx ||
                encoding[i].valMPS != context.cabacContexts[i].valMPS)
                return false;
        return true;
    }
};

TEST(H264CabacMb, Intra16x16WithADcBlockAtThePictureCorner) {
    CabacMb m(ZET_H264_SLICE_I, 0);
    // mb_type 1 (no neighbours: increment 0): 1, terminate 0, luma 0, chroma 0, prediction 00.
    m.e.Decision(m.At(3), 1);
    m.e.Terminate(0);
    m.e.Decision(m.At(6), 0);
    m.e.Decision(m.At(7), 0);
    m.e.Decision(m.At(9), 0);
    m.e.Decision(m.At(10), 0);
    m.e.Decision(m.At(34), 0); // intra_chroma_pred_mode 0
    m.e.Decision(m.At(23), 0); // mb_qp_delta 0 (first macroblock: increment 0)
    // The DC block: both neighbours unavailable count as coded for an intra macroblock: increment 3.
    EncodeBlock(m.e, &m.At(61 + 3), &m.At(81), &m.At(157), &m.At(233), {5, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                false);
    ASSERT_NE(m.Parse(0), 0u);
    const ZetH264MbData &mb = m.layer.mbData[0];
    EXPECT_EQ(mb.kind, ZET_H264_MB_INTRA_16X16);
    EXPECT_EQ(mb.mbType, 1);
    EXPECT_EQ(mb.codedBlockPattern, 0);
    EXPECT_EQ(mb.codedBlockFlags[ZET_H264_CBF_LUMA_DC], 1);
    EXPECT_EQ(m.context.coeffLumaDc[0], 5);
    EXPECT_EQ(m.context.coeffLumaDc[4], -1) << "scan 2 of the zig-zag is (0, 1)";
    EXPECT_EQ(ZetH264CabacDecodeTerminate(&m.context.cabacEngine, &m.context.bitstream), 1u);
    EXPECT_TRUE(m.StatesMatch());
}

TEST(H264CabacMb, InterPartitionWithReferenceAndMvdInEveryBlock) {
    CabacMb m(ZET_H264_SLICE_P, 1);
    m.e.Decision(m.At(3), 0); // P_L0_16x16: 000
    m.e.Decision(m.At(4), 0);
    m.e.Decision(m.At(5), 0);
    // ref_idx 1: neighbours at index 0 give increment 0; bins 1 (slot 38), 0 (slot 42).
    m.e.Decision(m.At(38), 1);
    m.e.Decision(m.At(42), 0);
    // mvd (3, -1) with zero neighbour differences: increment 0.
    EncodeMvd(m.e, &m.At(ZET_H264_CABAC_MVD_X), 0, 3);
    EncodeMvd(m.e, &m.At(ZET_H264_CABAC_MVD_Y), 0, -1);
    // cbp: every condition term 1 (neighbours and earlier bins uncoded): luma bins at 11 + 3, chroma at 15.
    for (int i = 0; i < 4; ++i)
        m.e.Decision(m.At(14), 0);
    m.e.Decision(m.At(15), 0);
    ASSERT_NE(m.Parse(3), 0u);
    const ZetH264MbData &mb = m.layer.mbData[3];
    EXPECT_EQ(mb.kind, ZET_H264_MB_P);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(mb.mv[k].x, 3) << k;
        EXPECT_EQ(mb.mv[k].y, -1) << k;
        EXPECT_EQ(mb.mvd[k].x, 3) << "CABAC keeps the difference in every block";
    }
    for (int q = 0; q < 4; ++q)
        EXPECT_EQ(mb.refIdxL0[q], 1);
    EXPECT_EQ(mb.codedBlockPattern, 0);
    EXPECT_EQ(ZetH264CabacDecodeTerminate(&m.context.cabacEngine, &m.context.bitstream), 1u);
    EXPECT_TRUE(m.StatesMatch());
}

TEST(H264CabacMb, BaseModeWithoutABaseLayerIsRefused) {
    ZetLogCapture capture;
    CabacMb m(ZET_H264_SLICE_EP, 0);
    m.layer.nal.dependency_id = 1;
    m.context.sliceHeader.adaptive_base_mode_flag = 1;
    // Left and top without base_mode_flag: increment 2.
    m.e.Decision(m.At(ZET_H264_CABAC_BASE_MODE + 2), 1);
    EXPECT_EQ(m.Parse(3), 0u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "Invalid set of base_mode_flag when there is no base layer"), 1u);
}

} // namespace

namespace {

TEST(H264CabacMb, EveryFixtureSliceEndsAtEndOfSliceWithThePicture) {
    const std::vector<std::string> streams = {
        SliceFixture("cabac_high.264"),
        SliceFixture("cabac_slices.264"),
        SliceFixture("cabac_ref4.264"),
        SliceFixture("slices_weightp.264"),
        SliceFixture("slices_cabac.264"),
        FixtureDir() + "/x264_main.264",
        FixtureDir() + "/x264_high8x8.264",
    };
    for (const std::string &path : streams) {
        SCOPED_TRACE(path);
        LayerWalk walk;
        walk.AvcStream(path);
        EXPECT_GE(walk.slices, 4u);
        EXPECT_EQ(walk.bench.layer.decodedMbCount, walk.bench.layer.mbCount);
    }
}

} // namespace

namespace {

TEST(H264CabacMb, CorruptedSlicesEndCleanlyOrAreRefused) {
    std::mt19937 random(11);
    const std::vector<RawNal> units = SplitRaw(ReadBytes(SliceFixture("cabac_slices.264")));
    size_t refused = 0, clean = 0;
    for (int round = 0; round < 300; ++round) {
        LayerWalk walk;
        for (const RawNal &unit : units)
            walk.bench.TakeParameterSet(unit);
        const RawNal &unit = units[4 + random() % (units.size() - 4)];
        if (unit.type != ZET_H264_NAL_SLICE && unit.type != ZET_H264_NAL_IDR_SLICE)
            continue;
        Bytes rbsp = unit.rbsp;
        // Flips past the header's first bytes, or a cut.
        if (random() % 3 == 0) {
            rbsp.resize(4 + random() % (rbsp.size() - 4));
        } else {
            for (int f = 0; f < 1 + (int)(random() % 4); ++f) {
                const size_t bit = 32 + random() % (rbsp.size() * 8 - 32);
                rbsp[bit / 8] ^= (uint8_t)(0x80 >> (bit % 8));
            }
        }
        SliceBench &b = walk.bench;
        b.layer.nal = {};
        b.layer.nal.nal_ref_idc = unit.ref;
        b.layer.nal.nal_unit_type = unit.type;
        uint32_t status = b.Parse(rbsp, false);
        if (status == ZET_H264_STATUS_SPS_CHANGED) {
            walk.walked.Size(&b.layer);
            status = 0;
        }
        if (status != 0)
            continue;
        walk.walked.StartPictureIfNew(&b.layer, b.context.sliceHeader.frame_num);
        const WalkResult result = WalkCabacSlice(&b.layer, &b.context);
        EXPECT_TRUE(result.status == 0 || result.status == ZET_H264_STATUS_INVALID_BITSTREAM) << result.status;
        // A parse that read past the data is refused; the reader itself never leaves the buffer (ASan).
        if (result.status == 0) {
            EXPECT_FALSE(ZetH264BitReaderIsPastEnd(&b.context.bitstream));
        }
        (result.status == 0 ? clean : refused) += 1;
    }
    EXPECT_GT(refused, 0u);
}

} // namespace
