// CABAC engine and binarisations against the standard's arithmetic encoder
// (clause 9.3.4.2), transcribed here on its own: bins encoded with the
// context rules of the standard's tables are decoded back, values and
// context states alike.
#include <gtest/gtest.h>

#include <algorithm>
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

// Checks a CABAC decoder by encoding known bins and decoding them back. The encoder narrows low
// and range bin by bin and sends settled bits through PutBit; Terminate(1) and then Bytes_ close
// the data, which Decoder wraps with a bitstream and an engine. Contexts live outside both: a test
// starts two equal sets, lets each side move its own, and compares them at the end, so elements
// must be decoded in the order they were encoded. Later tests parse single macroblocks, compare
// start states with a table, and walk sample streams, intact and damaged.
struct Encoder {
    BufferWriter w{1 << 16};
    // low is the bottom of the current interval and range its width. Between bins range stays
    // within 256..510, which is what lets Decision pick a table column from two of its bits.
    // outstanding counts bits whose value waits for a possible carry.
    uint32_t low = 0, range = 510, outstanding = 0;
    // True until the first PutBit, whose bit is dropped: low is a ten-bit register while the
    // decoder starts from nine bits, so the leading bit carries nothing. It must be set again
    // whenever the engine is restarted in the middle of a stream.
    bool first = true;

    // Goes straight to the writer, past the first-bit and outstanding handling, so it also serves
    // for bits that are not arithmetic coded, such as the PCM alignment.
    void Write(uint32_t bit) { ZetH264BitWriterPutBits(&w.s, bit, 1); }
    void PutBit(uint32_t b) {
        if (first)
            first = false;
        else
            Write(b);
        // The bits held back are the opposite of the one that settles them. With two outstanding,
        // b = 1 writes 1, 0, 0 (the carry came through) and b = 0 writes 0, 1, 1. The count is
        // back at zero afterwards.
        for (; outstanding > 0; --outstanding)
            Write(1 - b);
    }
    void Renormalise() {
        // One bit is settled or held back for each doubling until range is at least 256 again. A
        // range of 6 takes six rounds: 12, 24, 48, 96, 192, 384. A range that is already large
        // enough writes nothing.
        while (range < 256) {
            if (low < 256) {
                // The interval lies wholly below 512 here, since low and range are both under 256,
                // so the next bit can only be 0.
                PutBit(0);
            } else if (low >= 512) {
                // The top bit is settled as 1 and taken out of low before the doubling; left in,
                // it would be counted again in the next round.
                low -= 512;
                PutBit(1);
            } else {
                // The interval may still end up on either side of 512, so the bit is only counted.
                // Taking 256 off moves the middle half down, and the next settled bit decides this
                // one too.
                low -= 256;
                ++outstanding;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void Decision(ZetH264CabacContext &c, uint32_t bin) {
        // The width of the less probable part comes from the state and the quarter of the range:
        // 256 >> 6 is 4, column 0, and 510 >> 6 is 7, column 3. The mask relies on range being
        // renormalised after the bin before.
        const uint32_t lps = ZetH264CabacRangeTabLps[c.pStateIdx][(range >> 6) & 3];
        range -= lps;
        if (bin != c.valMPS) {
            // The more probable value keeps the lower part of the interval, so coding the other
            // one moves low up over it and leaves only the table's width. range already has lps
            // taken off at this point, which makes it the size of the lower part.
            low += range;
            range = lps;
            // Tested before the state moves on, because the swap of the more probable value
            // depends on the state the bin was coded with, not on the one it leads to.
            if (c.pStateIdx == 0)
                c.valMPS = (uint16_t)(1 - c.valMPS);
            c.pStateIdx = ZetH264CabacTransIdxLps[c.pStateIdx];
        } else {
            // The context is changed in place through the reference. After the last bin the
            // caller's vector therefore holds the states that the decoder has to arrive at.
            c.pStateIdx = ZetH264CabacTransIdxMps[c.pStateIdx];
        }
        // Needed after both outcomes: even the more probable value can bring range below 256, for
        // example when 256 loses any width at all.
        Renormalise();
    }
    void Bypass(uint32_t bin) {
        // An equiprobable bin would halve range. Doubling low instead gives the same split and
        // keeps range as it is, so there is no renormalising and no context involved.
        low <<= 1;
        if (bin)
            low += range;
        // The limits are twice those of Renormalise, 1024 and 512 in place of 512 and 256, because
        // low has already been doubled here. Exactly one bit is settled or held back for each
        // bypass bin.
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
        // The terminating bin has a fixed width of 2 at the top of the interval and uses no
        // context. For a 0 the range merely shrinks by 2, and renormalising is needed only if that
        // took it below 256.
        range -= 2;
        if (bin) {
            low += range;
            range = 2;
            // With range at 2 this runs seven rounds, up to 256, which pushes out the bits that
            // tell the final interval from the others.
            Renormalise();
            // The flush writes the top three bits of low. PutBit comes first so that bits still
            // outstanding are settled by the first of them; the other two can then go directly to
            // the writer.
            PutBit((low >> 9) & 1);
            // The last bit is forced to 1 and doubles as the stop bit of the slice data. low and
            // range are not reset, so coding more bins after this needs the engine set up again.
            ZetH264BitWriterPutBits(&w.s, ((low >> 7) & 3) | 1, 2);
        } else {
            Renormalise();
        }
    }
    // After a terminating 1: the bytes, zero-padded, and the bits written.
    Bytes Bytes_() {
        // Taken before the padding below, so that written ends at the stop bit and can be compared
        // with the decoder's cursor. Call this once for each stream: a second call would count the
        // padding as data.
        const uint32_t bits = w.s.bitPosition;
        if (w.s.bitOffset != 0)
            ZetH264BitWriterPutBits(&w.s, 0, 8 - w.s.bitOffset);
        Bytes out = w.Written();
        // Eight more zero bytes give a reader that fetches ahead something to read behind the
        // data. They are not part of written, so tests that want the exact length work it out from
        // there.
        out.resize(out.size() + 8, 0);
        written = bits;
        return out;
    }
    // The standard's UEGk suffix (clause 9.3.2.3), bypass coded.
    void ExpGolomb(uint32_t value, uint32_t k) {
        // Each 1 takes off 2 to the k and raises k. For 91 with k = 3: 91 - 8 = 83, 83 - 16 = 67,
        // 67 - 32 = 35, and 35 is below 64, so three ones and a zero are followed by 35 in six
        // bits, 100011.
        while (value >= (1u << k)) {
            Bypass(1);
            value -= 1u << k;
            ++k;
        }
        Bypass(0);
        // k is lowered before the shift uses it, so the bits go out from k - 1 down to 0. With k =
        // 0 nothing follows the closing zero.
        while (k-- > 0)
            Bypass((value >> k) & 1);
    }
    // Length in bits up to and including the last flushed bit, counted from the start of the
    // writer. Zero until Bytes_ has run.
    uint32_t written = 0;
};

struct Decoder {
    // Held here so that the buffer lives as long as the stream built over it. The constructor
    // takes its own copy, which lets callers pass a temporary.
    Bytes bytes;
    ZetBitstream s;
    ZetH264CabacEngine engine;
    explicit Decoder(Bytes b, uint32_t validBytes) : bytes(std::move(b)) {
        ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
        // Overrides the length from the construction, so that the valid data can be shorter than
        // the buffer. This has to come before the engine starts, because starting it already reads
        // from the stream.
        s.bytesLeft = validBytes;
        ZetH264CabacInitEngine(&engine, &s);
    }
};

// Contexts of random states, one copy for each side.
std::vector<ZetH264CabacContext> RandomContexts(std::mt19937 &random, size_t n) {
    std::vector<ZetH264CabacContext> c(n);
    for (ZetH264CabacContext &x : c) {
        // States run from 0 to 62. State 63 is left out because the standard keeps it for the
        // terminating bin, and adaptive contexts do not enter it.
        x.pStateIdx = (uint16_t)(random() % 63);
        x.valMPS = (uint16_t)(random() % 2);
    }
    return c;
}

bool SameStates(const std::vector<ZetH264CabacContext> &a, const std::vector<ZetH264CabacContext> &b) {
    // The length of a governs the loop, so b must be at least as long. Callers pass copies of one
    // set, where both sizes agree.
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].pStateIdx != b[i].pStateIdx || a[i].valMPS != b[i].valMPS)
            return false;
    return true;
}

TEST(H264Cabac, ContextInitialisationFromMAndN) {
    ZetH264CabacContext c;
    // With m = 0 the QP has no effect and n alone decides: 41 is at most 63, so the state is 63 -
    // 41 = 22 and the more probable value is 0. From 64 upwards the state is the value less 64 and
    // the more probable value is 1.
    ZetH264CabacContextInit(&c, 0, 41, 26);
    EXPECT_EQ(c.pStateIdx, 22);
    EXPECT_EQ(c.valMPS, 0);
    for (int qp = 0; qp <= 51; ++qp) {
        // Zero is clipped to 1 at each QP, which gives state 62. Without the lower clip it would
        // come out as 63, outside the adaptive states.
        ZetH264CabacContextInit(&c, 0, 0, qp);
        EXPECT_EQ(c.pStateIdx, 62);
        EXPECT_EQ(c.valMPS, 0);
    }
    // The negative cases pin the rounding of the shift. -28 >> 4 is -2, giving 125 and state 61,
    // where a division rounding towards zero would give -1, then 126 and state 62. 63 and 64 sit
    // on either side of the change of the more probable value.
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
        std::vector<ZetH264CabacContext> encoding = RandomContexts(random, 8);
        // Copied before any bin is coded, since encoding changes with each decision. Both decoding
        // runs below start from this set.
        const std::vector<ZetH264CabacContext> start = encoding;
        struct Bin {
            int kind; // 0 decision, 1 bypass, 2 terminate 0
            uint32_t context, value;
        };
        std::vector<Bin> bins;
        Encoder e;
        for (int i = 0; i < 3000; ++i) {
            // About 70 % decisions, 27 % bypass bins and 3 % terminating bins: the second draw is
            // made only when the first one fails. The generator is seeded with the loop's number,
            // so a failing seed can be run again by itself.
            const int kind = random() % 10 < 7 ? 0 : random() % 10 < 9 ? 1 : 2;
            // The context is drawn for bypass and terminating bins too, where it takes no part in
            // the coding. For bypass bins it still supplies the value that the draw below leans
            // towards.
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
        // Flushes the encoder. Without this the last bins would still sit in low and in the
        // outstanding count, and the decoder could not recover them.
        e.Terminate(1);
        const Bytes bytes = e.Bytes_();
        // Rounded up to whole bytes: 17 bits take 3 bytes. The remaining bits of the last byte are
        // the zeros from the padding.
        const size_t used = (e.written + 7) / 8;
        // With slack behind the data, and with none: the engine reads ahead
        // past the buffer's end then, where it must see zeros.
        for (const size_t slack : {size_t{8}, size_t{0}}) {
            SCOPED_TRACE(slack);
            std::vector<ZetH264CabacContext> decoding = start;
            // The valid length is the same in both runs; only the buffer behind it differs. Taking
            // 8 bytes of slack stays inside bytes, because Bytes_ appended exactly that many.
            Decoder d(Bytes(bytes.begin(), bytes.begin() + (ptrdiff_t)(used + slack)), (uint32_t)used);
            for (const Bin &b : bins) {
                // The decoder is told the kind of each bin, as it cannot be seen in the data.
                // Calling the wrong function would split the interval differently and spoil the
                // bins after it.
                const uint32_t got = b.kind == 0   ? ZetH264CabacDecodeDecision(&d.engine, &d.s, &decoding[b.context])
                                     : b.kind == 1 ? ZetH264CabacDecodeBypass(&d.engine, &d.s)
                                                   : ZetH264CabacDecodeTerminate(&d.engine, &d.s);
                // Stops at the first mismatch: interval and contexts have drifted apart by then,
                // so later differences would say nothing new.
                ASSERT_EQ(got, b.value);
            }
            EXPECT_EQ(ZetH264CabacDecodeTerminate(&d.engine, &d.s), 1u);
            EXPECT_TRUE(SameStates(encoding, decoding));
            // The terminating bin leaves the cursor after the flush's last bit, the stop bit.
            EXPECT_EQ(d.s.bitPosition, e.written);
            // The engine reads ahead of the bins it has returned, yet after the terminating bin
            // the stream must not count as overrun, even when no bytes follow the data.
            EXPECT_FALSE(ZetH264BitReaderIsPastEnd(&d.s));
        }
    }
}

// A fresh set of 298 contexts at one state.
std::vector<ZetH264CabacContext> Slots() {
    // State and more probable value follow from the slot number: slot 3 gets state 21 and value 1,
    // slot 10 gets state 10 and value 0. Neighbouring slots always differ in the value, so a bin
    // decoded with the slot next door tends to show up. Each call returns the same set.
    std::vector<ZetH264CabacContext> c(ZET_H264_CABAC_CONTEXT_COUNT);
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = {(uint16_t)(i * 7 % 60), (uint16_t)(i % 2)};
    return c;
}

TEST(H264Cabac, MacroblockTypesFollowTheBinStringTables) {
    // Table 9-36 strings (bin 1 is the terminate bin) and the ctxIdx of each
    // bin per Table 9-39 (offset 3; -1 terminate), for I slices with increment 1.
    struct Case {
        // bins and slots run in step, one slot for each character. Slots count from the start of
        // the whole context set, not from the first mb_type slot, so they index encoding directly.
        uint32_t mbType;
        std::string bins;
        std::vector<int> slots;
    };
    // The first bin uses slot 4, which is the base 3 plus the increment of 1 passed to the decoder
    // below. Type 25 ends on the terminating bin itself and has no further bins.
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
            // Made anew for each string, so that no case depends on the states an earlier one left
            // behind.
            std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
            Encoder e;
            for (size_t i = 0; i < c.bins.size(); ++i) {
                const uint32_t bin = c.bins[i] == '1';
                if (c.slots[i] < 0)
                    e.Terminate(bin);
                else
                    e.Decision(encoding[(size_t)c.slots[i]], bin);
            }
            // Strings that end in a terminating 1 have flushed the encoder already, and a second
            // flush would code past the end. The other strings need one here so that their last
            // bins reach the buffer.
            if (c.bins.back() != '1' || c.slots.back() >= 0)
                e.Terminate(1);
            const Bytes bytes = e.Bytes_();
            Decoder d(bytes, (uint32_t)bytes.size());
            const uint32_t got =
                pSlice ? ZetH264CabacDecodeMbTypeP(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MB_TYPE])
                       : ZetH264CabacDecodeMbTypeI(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MB_TYPE], 1);
            EXPECT_EQ(got, c.mbType);
            // Catches a decoder that returns the right type but took a bin from the wrong slot or
            // read one bin too many.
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
    // An ASSERT, because with any other type the cursor would not stand behind the flush and the
    // sample checks would compare unrelated bits.
    ASSERT_EQ(ZetH264CabacDecodeMbTypeI(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MB_TYPE], 0), 25u);
    // The decoder leaves the cursor right behind the stop bit, which can be in the middle of a
    // byte. The samples start at the next byte, so the alignment bits are skipped, and nothing is
    // skipped when the cursor is aligned already.
    if (d.s.bitOffset != 0)
        ZetH264BitReaderGetBits(&d.s, 8 - d.s.bitOffset);
    for (int i = 0; i < 384; ++i)
        ASSERT_EQ(ZetH264BitReaderGetBits(&d.s, 8), (uint32_t)(i * 5 & 0xFF)) << i;
    // Must wait until the last sample has been read: starting the engine takes its first bits from
    // wherever the cursor stands.
    ZetH264CabacInitEngine(&d.engine, &d.s);
    EXPECT_EQ(ZetH264CabacDecodeDecision(&d.engine, &d.s, &decoding[ZET_H264_CABAC_CHROMA_PRED]), 1u);
    EXPECT_EQ(ZetH264CabacDecodeTerminate(&d.engine, &d.s), 1u);
    // Counted over the whole stream, from the first mb_type bin through the samples to the second
    // flush, so a slip in any of the three parts shows here.
    EXPECT_EQ(d.s.bitPosition, e.written);
}

// Encodes an mvd component as UEG3 (signedValFlag 1, uCoff 9) with the
// standard's increments: bin 0 at the given one, bins 1..8 at 3,4,5,6,6,6,6,6.
void EncodeMvd(Encoder &e, ZetH264CabacContext *c, uint32_t increment, int32_t value) {
    // Prefix and suffix carry the magnitude alone; the sign follows as a bypass bin of its own.
    const uint32_t magnitude = (uint32_t)std::abs(value);
    const int increments[9] = {(int)increment, 3, 4, 5, 6, 6, 6, 6, 6};
    // Capped at nine ones. Magnitudes up to 8 are closed by a zero, while nine ones have no
    // closing zero and lead on to the suffix. For 2 the bins are 1, 1, 0 at the given increment, 3
    // and 4.
    const uint32_t prefix = std::min(magnitude, 9u);
    for (uint32_t i = 0; i < prefix; ++i)
        e.Decision(c[increments[i]], 1);
    // The closing zero uses the increment of its own position, and prefix is at most 8 here, so
    // the index stays inside the nine entries.
    if (prefix < 9)
        e.Decision(c[increments[prefix]], 0);
    else
        e.ExpGolomb(magnitude - 9, 3);
    // Zero has no sign bin. Coding one would leave the decoder a bin behind for everything that
    // follows.
    if (magnitude != 0)
        e.Bypass(value < 0);
}

TEST(H264Cabac, MvdRefIdxQpDeltaAndSmallElements) {
    std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
    Encoder e;
    ZetH264CabacContext *mvdE = &encoding[ZET_H264_CABAC_MVD_X];
    // The values sit around the change of form: 8 is the largest with a prefix only, 9 and -9 have
    // a suffix of zero, and 10 is the first with a suffix above zero. The larger ones run the
    // growing part of the suffix.
    const int32_t mvds[] = {0, 1, -1, 8, -9, 9, 10, 100, -1000, 8191};
    for (int32_t v : mvds)
        EncodeMvd(e, mvdE, 1, v);
    // ref_idx 3: unary 1110, bins at increment 2, slot +4, +5, +5.
    ZetH264CabacContext *refE = &encoding[ZET_H264_CABAC_REF_IDX];
    // The three ones and the closing zero give 3. From the third bin on the slot stays the same,
    // so the fourth bin is coded with a state that the third has just moved.
    e.Decision(refE[2], 1);
    e.Decision(refE[4], 1);
    e.Decision(refE[5], 1);
    e.Decision(refE[5], 0);
    // mb_qp_delta -2: k = 4 (1111 0), bin 0 at increment 1, bin 1 at +2, others +3.
    ZetH264CabacContext *qpE = &encoding[ZET_H264_CABAC_MB_QP_DELTA];
    // Positive and negative deltas take turns in k: 1 is +1, 2 is -1, 3 is +2, 4 is -2. Odd k
    // stands for (k + 1) / 2 and even k for -k / 2.
    e.Decision(qpE[1], 1);
    e.Decision(qpE[2], 1);
    e.Decision(qpE[3], 1);
    e.Decision(qpE[3], 1);
    e.Decision(qpE[3], 0);
    // intra_chroma_pred_mode 3: 111 (cMax 3), bin 0 at increment 2, then +3.
    ZetH264CabacContext *chromaE = &encoding[ZET_H264_CABAC_CHROMA_PRED];
    // Three ones are the longest string, so no zero closes them. A decoder that looked for one
    // would eat the first bin of the next element.
    e.Decision(chromaE[2], 1);
    e.Decision(chromaE[3], 1);
    e.Decision(chromaE[3], 1);
    // rem_intra_pred_mode 6 = bins 0, 1, 1 (least significant first).
    for (uint32_t bin : {0u, 1u, 1u})
        e.Decision(encoding[ZET_H264_CABAC_REM_INTRA_PRED], bin);
    // sub_mb_type 8x4 ("00") and 4x4 ("010").
    ZetH264CabacContext *subE = &encoding[ZET_H264_CABAC_SUB_MB_TYPE];
    // Both strings start with a 0 at the first slot. The second bin then tells 8x4 (0) from the
    // longer strings (1), and the third uses the third slot.
    e.Decision(subE[0], 0);
    e.Decision(subE[1], 0);
    e.Decision(subE[0], 0);
    e.Decision(subE[1], 1);
    e.Decision(subE[2], 0);
    // cbp luma 0b0110 with the left blocks coded (terms 0) and the top ones not
    // (terms 1): bin 0 at 0 + 2, bin 1 at (bin 0 is 0: 1) + 2, bin 2 at 0 + 2 x (bin 0: 1), bin 3 at
    // (bin 2 is 1: 0) + 2 x (bin 1 is 1: 0). Then chroma 2 at increments 1 and 6.
    ZetH264CabacContext *cbpE = &encoding[ZET_H264_CABAC_CBP_LUMA];
    // Bins go from block 0 to block 3, lowest bit first: 0, 1, 1, 0 make 6. Later blocks look at
    // the bins decoded before them, so an early mistake also moves the later bins to other slots.
    e.Decision(cbpE[2], 0);
    e.Decision(cbpE[3], 1);
    e.Decision(cbpE[2], 1);
    e.Decision(cbpE[0], 0);
    // The first bin says that chroma has coefficients and the second that these include AC, which
    // gives the value 2. With a first bin of 0 there would be no second one.
    e.Decision(encoding[ZET_H264_CABAC_CBP_CHROMA + 1], 1);
    e.Decision(encoding[ZET_H264_CABAC_CBP_CHROMA + 6], 1);
    e.Terminate(1);
    const Bytes bytes = e.Bytes_();

    Decoder d(bytes, (uint32_t)bytes.size());
    // All components go through the same slots, so each starts from the states the ones before it
    // left. The order has to be that of the encoding loop.
    for (int32_t v : mvds)
        EXPECT_EQ(ZetH264CabacDecodeMvd(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MVD_X], 1), v);
    EXPECT_EQ(ZetH264CabacDecodeRefIdx(&d.engine, &d.s, &decoding[ZET_H264_CABAC_REF_IDX], 2), 3u);
    EXPECT_EQ(ZetH264CabacDecodeMbQpDelta(&d.engine, &d.s, &decoding[ZET_H264_CABAC_MB_QP_DELTA], 1), -2);
    EXPECT_EQ(ZetH264CabacDecodeIntraChromaPredMode(&d.engine, &d.s, &decoding[ZET_H264_CABAC_CHROMA_PRED], 2), 3u);
    EXPECT_EQ(ZetH264CabacDecodeRemIntraPredMode(&d.engine, &d.s, &decoding[ZET_H264_CABAC_REM_INTRA_PRED]), 6u);
    EXPECT_EQ(ZetH264CabacDecodeSubMbTypeP(&d.engine, &d.s, &decoding[ZET_H264_CABAC_SUB_MB_TYPE]), 1u);
    EXPECT_EQ(ZetH264CabacDecodeSubMbTypeP(&d.engine, &d.s, &decoding[ZET_H264_CABAC_SUB_MB_TYPE]), 3u);
    // The left blocks' condition terms go in as a, the top ones' as b, matching the increments
    // worked out at the encoding side: the top terms of 1 account for the + 2 of bins 0 and 1.
    const uint8_t a[2] = {0, 0}, b[2] = {1, 1};
    EXPECT_EQ(ZetH264CabacDecodeCbpLuma(&d.engine, &d.s, &decoding[ZET_H264_CABAC_CBP_LUMA], a, b), 6u);
    EXPECT_EQ(ZetH264CabacDecodeCbpChroma(&d.engine, &d.s, &decoding[ZET_H264_CABAC_CBP_CHROMA], 1, 6), 2u);
    EXPECT_EQ(ZetH264CabacDecodeTerminate(&d.engine, &d.s), 1u);
    EXPECT_TRUE(SameStates(encoding, decoding));
    // bounded tells that a decoding loop was cut off at its limit. These values are all valid, so
    // it must still be zero; the next test needs it to be non-zero.
    EXPECT_EQ(d.engine.bounded, 0u);
}

TEST(H264Cabac, LoopsStopAtTheirBoundOnDamagedData) {
    // Longer runs of one bins than any valid value has.
    struct Case {
        // what names the case in a failure. encode writes the overlong run with its contexts and
        // decode reads a single element back. expected is the value handed out once the loop gives
        // up, so the result is pinned as well as the stop.
        const char *what;
        std::function<void(Encoder &, std::vector<ZetH264CabacContext> &)> encode;
        std::function<int32_t(Decoder &, std::vector<ZetH264CabacContext> &)> decode;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"ref_idx of 40 ones",
         [](Encoder &e, std::vector<ZetH264CabacContext> &c) {
             // Same slots as a valid ref_idx, first bin at increment 0, then + 4 and + 5, but 40
             // ones without a closing zero. The expected 16 shows that the loop ended long before
             // the ones did.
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
             // 60 ones where a valid delta would have closed with a zero. The expected 27 is what
             // k = 53 stands for, (53 + 1) / 2, so the ones beyond that were not taken into the
             // value.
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
             // Nine ones fill the prefix and lead into the suffix, where each further 1 raises k.
             // Thirty of them would push the shift far past the size of any real vector
             // difference.
             const int increments[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
             for (int inc : increments)
                 e.Decision(c[ZET_H264_CABAC_MVD_X + (size_t)inc], 1);
             for (int i = 0; i < 30; ++i)
                 e.Bypass(1);
         },
         [](Decoder &d, std::vector<ZetH264CabacContext> &c) {
             // Compared with zero here, so the expected 1 means only that some non-zero value came
             // back. Which value the cut-off suffix yields is left open.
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
        // Without this a decoder that happened to return the expected number would pass, even if
        // it had not recorded that the element was cut short.
        EXPECT_NE(d.engine.bounded, 0u);
    }
    // Past the data the reader gives zeros and the loops end there.
    std::vector<ZetH264CabacContext> contexts = Slots();
    // The first nine bits are 511, more than the starting range of 510, which valid data cannot
    // contain. Only these two bytes count as data; the zeros up to 16 are buffer behind them.
    Bytes few(2, 0xFF);
    few.resize(16, 0);
    Decoder end(few, 2);
    // The results are ignored. What matters is that 200 calls come back although the data ran out
    // early on, and that the stream then reports it.
    for (int i = 0; i < 200; ++i)
        ZetH264CabacDecodeMvd(&end.engine, &end.s, &contexts[ZET_H264_CABAC_MVD_Y], 0);
    EXPECT_TRUE(ZetH264BitReaderIsPastEnd(&end.s));
}

// residual_block_cabac encoded by the standard's rules: coded_block_flag,
// significance map with increment i (or the 8x8 table), levels backwards with
// the level increments of clause 9.3.3.1.3.
void EncodeBlock(Encoder &e, ZetH264CabacContext *cbf, ZetH264CabacContext *sig, ZetH264CabacContext *last,
                 ZetH264CabacContext *level, const std::vector<int> &coefficients, bool chromaDc) {
    // Position of the last non-zero coefficient in scan order, or -1 for an empty block, which is
    // coded as a single 0 at the coded_block_flag and nothing more.
    int lastIndex = -1;
    for (int i = 0; i < (int)coefficients.size(); ++i)
        if (coefficients[(size_t)i] != 0)
            lastIndex = i;
    e.Decision(*cbf, lastIndex >= 0);
    if (lastIndex < 0)
        return;
    // Stops one short of the end: if no last flag has been 1 by then, the final coefficient must
    // be the last one, so its significance is implied and not coded. For a block whose last
    // position is filled, each last flag sent is therefore 0.
    for (int i = 0; i + 1 < (int)coefficients.size(); ++i) {
        const bool significant = coefficients[(size_t)i] != 0;
        // The scan position itself picks the slot in both maps. That suits blocks of up to 16
        // coefficients and the 2x2 chroma DC block.
        e.Decision(sig[i], significant);
        if (significant) {
            e.Decision(last[i], i == lastIndex);
            if (i == lastIndex)
                break;
        }
    }
    int equal1 = 0, greater1 = 0;
    // Levels go from the last coefficient back to the first. The small, frequent ones tend to come
    // first that way, and the counters below only look at levels already coded.
    for (int i = lastIndex; i >= 0; --i) {
        const int value = coefficients[(size_t)i];
        if (value == 0)
            continue;
        const uint32_t minus1 = (uint32_t)std::abs(value) - 1;
        // Slot of the first bin of a level: 1 to 4 as more ones have been seen, and 0 for good
        // once a level above one has appeared. For 5, 0, -1 the -1 is coded first at 1, then the 5
        // has its first bin at 2.
        const int first = greater1 != 0 ? 0 : std::min(4, 1 + equal1);
        // Slot of the later bins, 5 plus the levels above one seen so far, up to 9, or up to 8 for
        // chroma DC, which has one slot fewer.
        const int rest = 5 + std::min(4 - (chromaDc ? 1 : 0), greater1);
        // Up to 13 is unary with a closing zero; fourteen ones lead to a suffix. A level of 20 has
        // 19 to code: fourteen ones, then 5 as 110 and the bits 10.
        const uint32_t prefix = std::min(minus1, 14u);
        for (uint32_t b = 0; b < prefix; ++b)
            e.Decision(level[b == 0 ? first : rest], 1);
        if (prefix < 14)
            e.Decision(level[prefix == 0 ? first : rest], 0);
        else
            e.ExpGolomb(minus1 - 14, 0);
        e.Bypass(value < 0);
        // Updated after the level is coded, since a level's own size must not affect its own
        // slots. The decoder can only know it afterwards, too.
        if (std::abs(value) == 1)
            ++equal1;
        else
            ++greater1;
    }
}

TEST(H264Cabac, ResidualBlocksRoundTrip) {
    std::mt19937 random(7);
    // From scan position to raster position. The coefficients are held in scan order and the
    // decoder fills a 4x4 raster, so scan position 2 is looked up at 4, the start of the second
    // row.
    const int zigZag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
    for (int round = 0; round < 200; ++round) {
        std::vector<int> coefficients(16, 0);
        // Varies how full the blocks are. At 0 no coefficient is drawn, which covers the empty
        // block with its single bin; at 15 nearly all positions are drawn.
        const int density = (int)(random() % 16);
        for (int &c : coefficients)
            if ((int)(random() % 16) < density)
                c = (int)(random() % 3 == 0 ? random() % 3000 : random() % 3) * (random() % 2 ? 1 : -1);
        std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
        Encoder e;
        // The slots are those of the 4x4 luma block: coded_block_flag from 69, significance from
        // 110, last from 186 and levels from 253. The decoder call below must name the same four.
        EncodeBlock(e, &encoding[69], &encoding[110], &encoding[186], &encoding[253], coefficients, false);
        e.Terminate(1);
        const Bytes bytes = e.Bytes_();
        Decoder d(bytes, (uint32_t)bytes.size());
        // Starts as zeros because positions without a coefficient are compared too. Made anew each
        // round, so nothing carries over from the block before.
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
        // The end bin right behind the block shows that the decoder used exactly the bins of the
        // block, which matters most for the empty one.
        EXPECT_EQ(ZetH264CabacDecodeTerminate(&d.engine, &d.s), 1u);
        ASSERT_TRUE(SameStates(encoding, decoding)) << round;
    }
}

TEST(H264Cabac, ChromaDcLevelsAboveOneUseIncrementsFiveToEight) {
    std::vector<ZetH264CabacContext> encoding = Slots(), decoding = encoding;
    // Kept apart from the other two sets to tell which slots were used at all. A bin moves either
    // the state or, in state 0, possibly just the more probable value, so the check for use has to
    // look at both.
    const std::vector<ZetH264CabacContext> before = encoding;
    Encoder e;
    // Coded backwards as 2, 4, -2, 3. Each is above one, so their later bins move on from
    // increment 5 to 6, 7 and 8. For luma the limit is 9, but four levels cannot get there.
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
    // The run of ones that leads to increments 2 to 4 does not occur: the first level is already
    // above one, and from then on first bins use increment 0.
    for (int inc = 2; inc <= 4; ++inc)
        EXPECT_EQ(decoding[273 + (size_t)inc].pStateIdx, before[273 + (size_t)inc].pStateIdx) << inc;
}

} // namespace

namespace {

// One CABAC macroblock at the given address of a 2 x 2 picture whose other
// macroblocks are decoded P macroblocks without coefficients.
struct CabacMb : MbTestPicture {
    // The encoder's side of the contexts. Parse gives the slice context the same starting set, so
    // the two can be compared once the macroblock has been parsed.
    std::vector<ZetH264CabacContext> encoding = Slots();
    Encoder e;
    Bytes bytes;

    CabacMb(uint8_t kind, uint8_t references) : MbTestPicture(kind, references) {
        // Selects CABAC in the parameter set that the parser looks at. It is off in what the base
        // sets up for other entropy coding only if the base says so; here it is forced on.
        pps.entropy_coding_mode_flag = 1;
        // The base class has the picture in place already; macroblock 3 is made a P macroblock so
        // that it looks decoded when another address is parsed. Parse overwrites the kind of the
        // address it is given.
        layer.mbData[3].kind = ZET_H264_MB_P;
    }
    // Returns a reference, because Decision moves the state of the slot it is given. A copy would
    // leave encoding behind and StatesMatch would fail.
    ZetH264CabacContext &At(uint32_t slot) { return encoding[slot]; }
    // Ends the slice after what was encoded and parses the macroblock at mbAddr.
    uint32_t Parse(uint32_t mbAddr) {
        // Ends the data, so a CabacMb can be parsed once, after all bins of the macroblock have
        // been encoded.
        e.Terminate(1);
        bytes = e.Bytes_();
        ZetBitstreamConstruct(&context.bitstream, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
        // Cuts off the zero bytes that Bytes_ appended, so that a parser which reads too far is
        // seen as past the end and does not simply find zeros.
        context.bitstream.bytesLeft = (e.written + 7) / 8;
        // Stands in for the initialisation from the slice QP. It has to use the same set that
        // encoding started from, and it comes before the parse because the parse changes it.
        memcpy(context.cabacContexts, Slots().data(), sizeof context.cabacContexts);
        ZetH264CabacInitEngine(&context.cabacEngine, &context.bitstream);
        // A preset that the parse replaces: the inter test expects ZET_H264_MB_P afterwards.
        layer.mbData[mbAddr].kind = ZET_H264_MB_INTRA_16X16;
        // The address and the neighbours' motion have to be in the context before the parse, since
        // the slots of many bins depend on what the blocks to the left and above hold.
        ZetH264SliceCtxSetMbAddr(&context, mbAddr, layer.neighbourMap[mbAddr], layer.mbWidth);
        ZetH264LoadNeighbourMotionCabac(&layer.mbData[mbAddr], layer.neighbourMap[mbAddr], layer.mbWidth, &context);
        ClearMbState(&context);
        return ZetGetMbDataCabac(&layer, &context, mbAddr, 1);
    }
    bool StatesMatch() const {
        // Goes over the whole set, not just the slots a test encoded with, so a stray read from an
        // unrelated slot is noticed as well.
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
    // The terminating bin that tells I_PCM from the other intra types. It uses no context but
    // narrows the interval, so leaving it out would garble the bins that follow.
    m.e.Terminate(0);
    m.e.Decision(m.At(6), 0);
    m.e.Decision(m.At(7), 0);
    m.e.Decision(m.At(9), 0);
    m.e.Decision(m.At(10), 0);
    m.e.Decision(m.At(34), 0); // intra_chroma_pred_mode 0
    // An Intra16x16 macroblock carries a QP delta even though no luma AC and no chroma is coded,
    // and its DC block always follows.
    m.e.Decision(m.At(23), 0); // mb_qp_delta 0 (first macroblock: increment 0)
    // The DC block: both neighbours unavailable count as coded for an intra macroblock: increment 3.
    EncodeBlock(m.e, &m.At(61 + 3), &m.At(81), &m.At(157), &m.At(233), {5, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                false);
    ASSERT_NE(m.Parse(0), 0u);
    const ZetH264MbData &mb = m.layer.mbData[0];
    EXPECT_EQ(mb.kind, ZET_H264_MB_INTRA_16X16);
    EXPECT_EQ(mb.mbType, 1);
    // Zero although a DC block was decoded: the pattern speaks of luma AC and chroma only, and the
    // DC block is recorded in its own flag, checked next.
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
    // The horizontal component comes first, and each component has its own slots. 3 is coded as 1,
    // 1, 1, 0 and -1 as 1, 0, each with a sign bin behind it.
    EncodeMvd(m.e, &m.At(ZET_H264_CABAC_MVD_Y), 0, -1);
    // cbp: every condition term 1 (neighbours and earlier bins uncoded): luma bins at 11 + 3, chroma at 15.
    for (int i = 0; i < 4; ++i)
        m.e.Decision(m.At(14), 0);
    // With neither luma nor chroma coded there is no QP delta and no residual, so the macroblock
    // ends with this bin.
    m.e.Decision(m.At(15), 0);
    ASSERT_NE(m.Parse(3), 0u);
    const ZetH264MbData &mb = m.layer.mbData[3];
    EXPECT_EQ(mb.kind, ZET_H264_MB_P);
    for (int k = 0; k < 16; ++k) {
        // Equal to the coded difference, which means the predicted vector comes to zero in this
        // picture. A 16x16 partition writes its vector to all sixteen 4x4 blocks.
        EXPECT_EQ(mb.mv[k].x, 3) << k;
        EXPECT_EQ(mb.mv[k].y, -1) << k;
        // Later macroblocks choose the slot of their first mvd bin from the differences of their
        // neighbours, so the difference is kept beside the vector.
        EXPECT_EQ(mb.mvd[k].x, 3) << "CABAC keeps the difference in every block";
    }
    for (int q = 0; q < 4; ++q)
        EXPECT_EQ(mb.refIdxL0[q], 1);
    EXPECT_EQ(mb.codedBlockPattern, 0);
    EXPECT_EQ(ZetH264CabacDecodeTerminate(&m.context.cabacEngine, &m.context.bitstream), 1u);
    EXPECT_TRUE(m.StatesMatch());
}

TEST(H264CabacMb, BaseModeWithoutABaseLayerIsRefused) {
    // Set up before the parse so that the message logged during it is caught.
    ZetLogCapture capture;
    CabacMb m(ZET_H264_SLICE_EP, 0);
    // Makes the macroblock belong to an enhancement layer, and the flag below makes the slice send
    // base_mode_flag for it. The picture has no base layer to go with that.
    m.layer.nal.dependency_id = 1;
    m.context.sliceHeader.adaptive_base_mode_flag = 1;
    // Left and top without base_mode_flag: increment 2.
    m.e.Decision(m.At(ZET_H264_CABAC_BASE_MODE + 2), 1);
    // Zero is the failure result of the parse; the other tests need a non-zero one. The log line
    // then ties the refusal to its reason.
    EXPECT_EQ(m.Parse(3), 0u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "Invalid set of base_mode_flag when there is no base layer"), 1u);
}

} // namespace

namespace {

// The standard's m and n by ctxIdx (Tables 9-12 to 9-33), written out in the
// standard's own order and columns (I, cabac_init_idc 0, 1, 2), frame coding
// only. kNone: the column has no value (P-only elements).
struct Mn {
    int m, n;
};
// An m of 1000 lies far outside the table, where m runs from -78 to 102, so testing m alone is
// enough to recognise it.
constexpr Mn kNone{1000, 1000};
struct CtxRow {
    int ctxIdx;
    Mn columns[4];
};
// Rows are found by their ctxIdx and not by position, as the numbers have gaps: 23 is followed by
// 40, 69 by 73 and 275 by 399. A ctxIdx named in the slot layout below needs a row here, or its
// slots are passed over in the comparison.
const CtxRow kStandard[] = {
    {3, {{20, -15}, {20, -15}, {20, -15}, {20, -15}}},
    {4, {{2, 54}, {2, 54}, {2, 54}, {2, 54}}},
    {5, {{3, 74}, {3, 74}, {3, 74}, {3, 74}}},
    {6, {{-28, 127}, {-28, 127}, {-28, 127}, {-28, 127}}},
    {7, {{-23, 104}, {-23, 104}, {-23, 104}, {-23, 104}}},
    {8, {{-6, 53}, {-6, 53}, {-6, 53}, {-6, 53}}},
    {9, {{-1, 54}, {-1, 54}, {-1, 54}, {-1, 54}}},
    {10, {{7, 51}, {7, 51}, {7, 51}, {7, 51}}},
    {11, {kNone, {23, 33}, {22, 25}, {29, 16}}},
    {12, {kNone, {23, 2}, {34, 0}, {25, 0}}},
    {13, {kNone, {21, 0}, {16, 0}, {14, 0}}},
    {14, {kNone, {1, 9}, {-2, 9}, {-10, 51}}},
    {15, {kNone, {0, 49}, {4, 41}, {-3, 62}}},
    {16, {kNone, {-37, 118}, {-29, 118}, {-27, 99}}},
    {17, {kNone, {5, 57}, {2, 65}, {26, 16}}},
    {18, {kNone, {-13, 78}, {-6, 71}, {-4, 85}}},
    {19, {kNone, {-11, 65}, {-13, 79}, {-24, 102}}},
    {20, {kNone, {1, 62}, {5, 52}, {5, 57}}},
    {21, {kNone, {12, 49}, {9, 50}, {6, 57}}},
    {22, {kNone, {-4, 73}, {-3, 70}, {-17, 73}}},
    {23, {kNone, {17, 50}, {10, 54}, {14, 57}}},
    {40, {kNone, {-3, 69}, {-2, 69}, {-11, 89}}},
    {41, {kNone, {-6, 81}, {-5, 82}, {-15, 103}}},
    {42, {kNone, {-11, 96}, {-10, 96}, {-21, 116}}},
    {43, {kNone, {6, 55}, {2, 59}, {19, 57}}},
    {44, {kNone, {7, 67}, {2, 75}, {20, 58}}},
    {45, {kNone, {-5, 86}, {-3, 87}, {4, 84}}},
    {46, {kNone, {2, 88}, {-3, 100}, {6, 96}}},
    {47, {kNone, {0, 58}, {1, 56}, {1, 63}}},
    {48, {kNone, {-3, 76}, {-3, 74}, {-5, 85}}},
    {49, {kNone, {-10, 94}, {-6, 85}, {-13, 106}}},
    {50, {kNone, {5, 54}, {0, 59}, {5, 63}}},
    {51, {kNone, {4, 69}, {-3, 81}, {6, 75}}},
    {52, {kNone, {-3, 81}, {-7, 86}, {-3, 90}}},
    {53, {kNone, {0, 88}, {-5, 95}, {-1, 101}}},
    {54, {kNone, {-7, 67}, {-1, 66}, {3, 55}}},
    {55, {kNone, {-5, 74}, {-1, 77}, {-4, 79}}},
    {56, {kNone, {-4, 74}, {1, 70}, {-2, 75}}},
    {57, {kNone, {-5, 80}, {-2, 86}, {-12, 97}}},
    {58, {kNone, {-7, 72}, {-5, 72}, {-7, 50}}},
    {59, {kNone, {1, 58}, {0, 61}, {1, 60}}},
    {60, {{0, 41}, {0, 41}, {0, 41}, {0, 41}}},
    {61, {{0, 63}, {0, 63}, {0, 63}, {0, 63}}},
    {62, {{0, 63}, {0, 63}, {0, 63}, {0, 63}}},
    {63, {{0, 63}, {0, 63}, {0, 63}, {0, 63}}},
    {64, {{-9, 83}, {-9, 83}, {-9, 83}, {-9, 83}}},
    {65, {{4, 86}, {4, 86}, {4, 86}, {4, 86}}},
    {66, {{0, 97}, {0, 97}, {0, 97}, {0, 97}}},
    {67, {{-7, 72}, {-7, 72}, {-7, 72}, {-7, 72}}},
    {68, {{13, 41}, {13, 41}, {13, 41}, {13, 41}}},
    {69, {{3, 62}, {3, 62}, {3, 62}, {3, 62}}},
    {73, {{-17, 127}, {-27, 126}, {-39, 127}, {-36, 127}}},
    {74, {{-13, 102}, {-28, 98}, {-18, 91}, {-17, 91}}},
    {75, {{0, 82}, {-25, 101}, {-17, 96}, {-14, 95}}},
    {76, {{-7, 74}, {-23, 67}, {-26, 81}, {-25, 84}}},
    {77, {{-21, 107}, {-28, 82}, {-35, 98}, {-25, 86}}},
    {78, {{-27, 127}, {-20, 94}, {-24, 102}, {-12, 89}}},
    {79, {{-31, 127}, {-16, 83}, {-23, 97}, {-17, 91}}},
    {80, {{-24, 127}, {-22, 110}, {-27, 119}, {-31, 127}}},
    {81, {{-18, 95}, {-21, 91}, {-24, 99}, {-14, 76}}},
    {82, {{-27, 127}, {-18, 102}, {-21, 110}, {-18, 103}}},
    {83, {{-21, 114}, {-13, 93}, {-18, 102}, {-13, 90}}},
    {84, {{-30, 127}, {-29, 127}, {-36, 127}, {-37, 127}}},
    {85, {{-17, 123}, {-7, 92}, {0, 80}, {11, 80}}},
    {86, {{-12, 115}, {-5, 89}, {-5, 89}, {5, 76}}},
    {87, {{-16, 122}, {-7, 96}, {-7, 94}, {2, 84}}},
    {88, {{-11, 115}, {-13, 108}, {-4, 92}, {5, 78}}},
    {89, {{-12, 63}, {-3, 46}, {0, 39}, {-6, 55}}},
    {90, {{-2, 68}, {-1, 65}, {0, 65}, {4, 61}}},
    {91, {{-15, 84}, {-1, 57}, {-15, 84}, {-14, 83}}},
    {92, {{-13, 104}, {-9, 93}, {-35, 127}, {-37, 127}}},
    {93, {{-3, 70}, {-3, 74}, {-2, 73}, {-5, 79}}},
    {94, {{-8, 93}, {-9, 92}, {-12, 104}, {-11, 104}}},
    {95, {{-10, 90}, {-8, 87}, {-9, 91}, {-11, 91}}},
    {96, {{-30, 127}, {-23, 126}, {-31, 127}, {-30, 127}}},
    {97, {{-1, 74}, {5, 54}, {3, 55}, {0, 65}}},
    {98, {{-6, 97}, {6, 60}, {7, 56}, {-2, 79}}},
    {99, {{-7, 91}, {6, 59}, {7, 55}, {0, 72}}},
    {100, {{-20, 127}, {6, 69}, {8, 61}, {-4, 92}}},
    {101, {{-4, 56}, {-1, 48}, {-3, 53}, {-6, 56}}},
    {102, {{-5, 82}, {0, 68}, {0, 68}, {3, 68}}},
    {103, {{-7, 76}, {-4, 69}, {-7, 74}, {-8, 71}}},
    {104, {{-22, 125}, {-8, 88}, {-9, 88}, {-13, 98}}},
    {105, {{-7, 93}, {-2, 85}, {-13, 103}, {-4, 86}}},
    {106, {{-11, 87}, {-6, 78}, {-13, 91}, {-12, 88}}},
    {107, {{-3, 77}, {-1, 75}, {-9, 89}, {-5, 82}}},
    {108, {{-5, 71}, {-7, 77}, {-14, 92}, {-3, 72}}},
    {109, {{-4, 63}, {2, 54}, {-8, 76}, {-4, 67}}},
    {110, {{-4, 68}, {5, 50}, {-12, 87}, {-8, 72}}},
    {111, {{-12, 84}, {-3, 68}, {-23, 110}, {-16, 89}}},
    {112, {{-7, 62}, {1, 50}, {-24, 105}, {-9, 69}}},
    {113, {{-7, 65}, {6, 42}, {-10, 78}, {-1, 59}}},
    {114, {{8, 61}, {-4, 81}, {-20, 112}, {5, 66}}},
    {115, {{5, 56}, {1, 63}, {-17, 99}, {4, 57}}},
    {116, {{-2, 66}, {-4, 70}, {-78, 127}, {-4, 71}}},
    {117, {{1, 64}, {0, 67}, {-70, 127}, {-2, 71}}},
    {118, {{0, 61}, {2, 57}, {-50, 127}, {2, 58}}},
    {119, {{-2, 78}, {-2, 76}, {-46, 127}, {-1, 74}}},
    {120, {{1, 50}, {11, 35}, {-4, 66}, {-4, 44}}},
    {121, {{7, 52}, {4, 64}, {-5, 78}, {-1, 69}}},
    {122, {{10, 35}, {1, 61}, {-4, 71}, {0, 62}}},
    {123, {{0, 44}, {11, 35}, {-8, 72}, {-7, 51}}},
    {124, {{11, 38}, {18, 25}, {2, 59}, {-4, 47}}},
    {125, {{1, 45}, {12, 24}, {-1, 55}, {-6, 42}}},
    {126, {{0, 46}, {13, 29}, {-7, 70}, {-3, 41}}},
    {127, {{5, 44}, {13, 36}, {-6, 75}, {-6, 53}}},
    {128, {{31, 17}, {-10, 93}, {-8, 89}, {8, 76}}},
    {129, {{1, 51}, {-7, 73}, {-34, 119}, {-9, 78}}},
    {130, {{7, 50}, {-2, 73}, {-3, 75}, {-11, 83}}},
    {131, {{28, 19}, {13, 46}, {32, 20}, {9, 52}}},
    {132, {{16, 33}, {9, 49}, {30, 22}, {0, 67}}},
    {133, {{14, 62}, {-7, 100}, {-44, 127}, {-5, 90}}},
    {134, {{-13, 108}, {9, 53}, {0, 54}, {1, 67}}},
    {135, {{-15, 100}, {2, 53}, {-5, 61}, {-15, 72}}},
    {136, {{-13, 101}, {5, 53}, {0, 58}, {-5, 75}}},
    {137, {{-13, 91}, {-2, 61}, {-1, 60}, {-8, 80}}},
    {138, {{-12, 94}, {0, 56}, {-3, 61}, {-21, 83}}},
    {139, {{-10, 88}, {0, 56}, {-8, 67}, {-21, 64}}},
    {140, {{-16, 84}, {-13, 63}, {-25, 84}, {-13, 31}}},
    {141, {{-10, 86}, {-5, 60}, {-14, 74}, {-25, 64}}},
    {142, {{-7, 83}, {-1, 62}, {-5, 65}, {-29, 94}}},
    {143, {{-13, 87}, {4, 57}, {5, 52}, {9, 75}}},
    {144, {{-19, 94}, {-6, 69}, {2, 57}, {17, 63}}},
    {145, {{1, 70}, {4, 57}, {0, 61}, {-8, 74}}},
    {146, {{0, 72}, {14, 39}, {-9, 69}, {-5, 35}}},
    {147, {{-5, 74}, {4, 51}, {-11, 70}, {-2, 27}}},
    {148, {{18, 59}, {13, 68}, {18, 55}, {13, 91}}},
    {149, {{-8, 102}, {3, 64}, {-4, 71}, {3, 65}}},
    {150, {{-15, 100}, {1, 61}, {0, 58}, {-7, 69}}},
    {151, {{0, 95}, {9, 63}, {7, 61}, {8, 77}}},
    {152, {{-4, 75}, {7, 50}, {9, 41}, {-10, 66}}},
    {153, {{2, 72}, {16, 39}, {18, 25}, {3, 62}}},
    {154, {{-11, 75}, {5, 44}, {9, 32}, {-3, 68}}},
    {155, {{-3, 71}, {4, 52}, {5, 43}, {-20, 81}}},
    {156, {{15, 46}, {11, 48}, {9, 47}, {0, 30}}},
    {157, {{-13, 69}, {-5, 60}, {0, 44}, {1, 7}}},
    {158, {{0, 62}, {-1, 59}, {0, 51}, {-3, 23}}},
    {159, {{0, 65}, {0, 59}, {2, 46}, {-21, 74}}},
    {160, {{21, 37}, {22, 33}, {19, 38}, {16, 66}}},
    {161, {{-15, 72}, {5, 44}, {-4, 66}, {-23, 124}}},
    {162, {{9, 57}, {14, 43}, {15, 38}, {17, 37}}},
    {163, {{16, 54}, {-1, 78}, {12, 42}, {44, -18}}},
    {164, {{0, 62}, {0, 60}, {9, 34}, {50, -34}}},
    {165, {{12, 72}, {9, 69}, {0, 89}, {-22, 127}}},
    {166, {{24, 0}, {11, 28}, {4, 45}, {4, 39}}},
    {167, {{15, 9}, {2, 40}, {10, 28}, {0, 42}}},
    {168, {{8, 25}, {3, 44}, {10, 31}, {7, 34}}},
    {169, {{13, 18}, {0, 49}, {33, -11}, {11, 29}}},
    {170, {{15, 9}, {0, 46}, {52, -43}, {8, 31}}},
    {171, {{13, 19}, {2, 44}, {18, 15}, {6, 37}}},
    {172, {{10, 37}, {2, 51}, {28, 0}, {7, 42}}},
    {173, {{12, 18}, {0, 47}, {35, -22}, {3, 40}}},
    {174, {{6, 29}, {4, 39}, {38, -25}, {8, 33}}},
    {175, {{20, 33}, {2, 62}, {34, 0}, {13, 43}}},
    {176, {{15, 30}, {6, 46}, {39, -18}, {13, 36}}},
    {177, {{4, 45}, {0, 54}, {32, -12}, {4, 47}}},
    {178, {{1, 58}, {3, 54}, {102, -94}, {3, 55}}},
    {179, {{0, 62}, {2, 58}, {0, 0}, {2, 58}}},
    {180, {{7, 61}, {4, 63}, {56, -15}, {6, 60}}},
    {181, {{12, 38}, {6, 51}, {33, -4}, {8, 44}}},
    {182, {{11, 45}, {6, 57}, {29, 10}, {11, 44}}},
    {183, {{15, 39}, {7, 53}, {37, -5}, {14, 42}}},
    {184, {{11, 42}, {6, 52}, {51, -29}, {7, 48}}},
    {185, {{13, 44}, {6, 55}, {39, -9}, {4, 56}}},
    {186, {{16, 45}, {11, 45}, {52, -34}, {4, 52}}},
    {187, {{12, 41}, {14, 36}, {69, -58}, {13, 37}}},
    {188, {{10, 49}, {8, 53}, {67, -63}, {9, 49}}},
    {189, {{30, 34}, {-1, 82}, {44, -5}, {19, 58}}},
    {190, {{18, 42}, {7, 55}, {32, 7}, {10, 48}}},
    {191, {{10, 55}, {-3, 78}, {55, -29}, {12, 45}}},
    {192, {{17, 51}, {15, 46}, {32, 1}, {0, 69}}},
    {193, {{17, 46}, {22, 31}, {0, 0}, {20, 33}}},
    {194, {{0, 89}, {-1, 84}, {27, 36}, {8, 63}}},
    {195, {{26, -19}, {25, 7}, {33, -25}, {35, -18}}},
    {196, {{22, -17}, {30, -7}, {34, -30}, {33, -25}}},
    {197, {{26, -17}, {28, 3}, {36, -28}, {28, -3}}},
    {198, {{30, -25}, {28, 4}, {38, -28}, {24, 10}}},
    {199, {{28, -20}, {32, 0}, {38, -27}, {27, 0}}},
    {200, {{33, -23}, {34, -1}, {34, -18}, {34, -14}}},
    {201, {{37, -27}, {30, 6}, {35, -16}, {52, -44}}},
    {202, {{33, -23}, {30, 6}, {34, -14}, {39, -24}}},
    {203, {{40, -28}, {32, 9}, {32, -8}, {19, 17}}},
    {204, {{38, -17}, {31, 19}, {37, -6}, {31, 25}}},
    {205, {{33, -11}, {26, 27}, {35, 0}, {36, 29}}},
    {206, {{40, -15}, {26, 30}, {30, 10}, {24, 33}}},
    {207, {{41, -6}, {37, 20}, {28, 18}, {34, 15}}},
    {208, {{38, 1}, {28, 34}, {26, 25}, {30, 20}}},
    {209, {{41, 17}, {17, 70}, {29, 41}, {22, 73}}},
    {210, {{30, -6}, {1, 67}, {0, 75}, {20, 34}}},
    {211, {{27, 3}, {5, 59}, {2, 72}, {19, 31}}},
    {212, {{26, 22}, {9, 67}, {8, 77}, {27, 44}}},
    {213, {{37, -16}, {16, 30}, {14, 35}, {19, 16}}},
    {214, {{35, -4}, {18, 32}, {18, 31}, {15, 36}}},
    {215, {{38, -8}, {18, 35}, {17, 35}, {15, 36}}},
    {216, {{38, -3}, {22, 29}, {21, 30}, {21, 28}}},
    {217, {{37, 3}, {24, 31}, {17, 45}, {25, 21}}},
    {218, {{38, 5}, {23, 38}, {20, 42}, {30, 20}}},
    {219, {{42, 0}, {18, 43}, {18, 45}, {31, 12}}},
    {220, {{35, 16}, {20, 41}, {27, 26}, {27, 16}}},
    {221, {{39, 22}, {11, 63}, {16, 54}, {24, 42}}},
    {222, {{14, 48}, {9, 59}, {7, 66}, {0, 93}}},
    {223, {{27, 37}, {9, 64}, {16, 56}, {14, 56}}},
    {224, {{21, 60}, {-1, 94}, {11, 73}, {15, 57}}},
    {225, {{12, 68}, {-2, 89}, {10, 67}, {26, 38}}},
    {226, {{2, 97}, {-9, 108}, {-10, 116}, {-24, 127}}},
    {227, {{-3, 71}, {-6, 76}, {-23, 112}, {-24, 115}}},
    {228, {{-6, 42}, {-2, 44}, {-15, 71}, {-22, 82}}},
    {229, {{-5, 50}, {0, 45}, {-7, 61}, {-9, 62}}},
    {230, {{-3, 54}, {0, 52}, {0, 53}, {0, 53}}},
    {231, {{-2, 62}, {-3, 64}, {-5, 66}, {0, 59}}},
    {232, {{0, 58}, {-2, 59}, {-11, 77}, {-14, 85}}},
    {233, {{1, 63}, {-4, 70}, {-9, 80}, {-13, 89}}},
    {234, {{-2, 72}, {-4, 75}, {-9, 84}, {-13, 94}}},
    {235, {{-1, 74}, {-8, 82}, {-10, 87}, {-11, 92}}},
    {236, {{-9, 91}, {-17, 102}, {-34, 127}, {-29, 127}}},
    {237, {{-5, 67}, {-9, 77}, {-21, 101}, {-21, 100}}},
    {238, {{-5, 27}, {3, 24}, {-3, 39}, {-14, 57}}},
    {239, {{-3, 39}, {0, 42}, {-5, 53}, {-12, 67}}},
    {240, {{-2, 44}, {0, 48}, {-7, 61}, {-11, 71}}},
    {241, {{0, 46}, {0, 55}, {-11, 75}, {-10, 77}}},
    {242, {{-16, 64}, {-6, 59}, {-15, 77}, {-21, 85}}},
    {243, {{-8, 68}, {-7, 71}, {-17, 91}, {-16, 88}}},
    {244, {{-10, 78}, {-12, 83}, {-25, 107}, {-23, 104}}},
    {245, {{-6, 77}, {-11, 87}, {-25, 111}, {-15, 98}}},
    {246, {{-10, 86}, {-30, 119}, {-28, 122}, {-37, 127}}},
    {247, {{-12, 92}, {1, 58}, {-11, 76}, {-10, 82}}},
    {248, {{-15, 55}, {-3, 29}, {-10, 44}, {-8, 48}}},
    {249, {{-10, 60}, {-1, 36}, {-10, 52}, {-8, 61}}},
    {250, {{-6, 62}, {1, 38}, {-10, 57}, {-8, 66}}},
    {251, {{-4, 65}, {2, 43}, {-9, 58}, {-7, 70}}},
    {252, {{-12, 73}, {-6, 55}, {-16, 72}, {-14, 75}}},
    {253, {{-8, 76}, {0, 58}, {-7, 69}, {-10, 79}}},
    {254, {{-7, 80}, {0, 64}, {-4, 69}, {-9, 83}}},
    {255, {{-9, 88}, {-3, 74}, {-5, 74}, {-12, 92}}},
    {256, {{-17, 110}, {-10, 90}, {-9, 86}, {-18, 108}}},
    {257, {{-11, 97}, {0, 70}, {2, 66}, {-4, 79}}},
    {258, {{-20, 84}, {-4, 29}, {-9, 34}, {-22, 69}}},
    {259, {{-11, 79}, {5, 31}, {1, 32}, {-16, 75}}},
    {260, {{-6, 73}, {7, 42}, {11, 31}, {-2, 58}}},
    {261, {{-4, 74}, {1, 59}, {5, 52}, {1, 58}}},
    {262, {{-13, 86}, {-2, 58}, {-2, 55}, {-13, 78}}},
    {263, {{-13, 96}, {-3, 72}, {-2, 67}, {-9, 83}}},
    {264, {{-11, 97}, {-3, 81}, {0, 73}, {-4, 81}}},
    {265, {{-19, 117}, {-11, 97}, {-8, 89}, {-13, 99}}},
    {266, {{-8, 78}, {0, 58}, {3, 52}, {-13, 81}}},
    {267, {{-5, 33}, {8, 5}, {7, 4}, {-6, 38}}},
    {268, {{-4, 48}, {10, 14}, {10, 8}, {-13, 62}}},
    {269, {{-2, 53}, {14, 18}, {17, 8}, {-6, 58}}},
    {270, {{-3, 62}, {13, 27}, {16, 19}, {-2, 59}}},
    {271, {{-13, 71}, {2, 40}, {3, 37}, {-16, 73}}},
    {272, {{-10, 79}, {0, 58}, {-1, 61}, {-10, 76}}},
    {273, {{-12, 86}, {-3, 70}, {-5, 73}, {-13, 86}}},
    {274, {{-13, 90}, {-6, 79}, {-1, 70}, {-9, 83}}},
    {275, {{-14, 97}, {-8, 85}, {-4, 78}, {-10, 87}}},
    {399, {{31, 21}, {12, 40}, {25, 32}, {21, 33}}},
    {400, {{31, 31}, {11, 51}, {21, 49}, {19, 50}}},
    {401, {{25, 50}, {14, 59}, {21, 54}, {17, 61}}},
    {402, {{-17, 120}, {-4, 79}, {-5, 85}, {-3, 78}}},
    {403, {{-20, 112}, {-7, 71}, {-6, 81}, {-8, 74}}},
    {404, {{-18, 114}, {-5, 69}, {-10, 77}, {-9, 72}}},
    {405, {{-11, 85}, {-9, 70}, {-7, 81}, {-10, 72}}},
    {406, {{-15, 92}, {-8, 66}, {-17, 80}, {-18, 75}}},
    {407, {{-14, 89}, {-10, 68}, {-18, 73}, {-12, 71}}},
    {408, {{-26, 71}, {-19, 73}, {-4, 74}, {-11, 63}}},
    {409, {{-15, 81}, {-12, 69}, {-10, 83}, {-5, 70}}},
    {410, {{-14, 80}, {-16, 70}, {-9, 71}, {-17, 75}}},
    {411, {{0, 68}, {-15, 67}, {-9, 67}, {-14, 72}}},
    {412, {{-14, 70}, {-20, 62}, {-1, 61}, {-16, 67}}},
    {413, {{-24, 56}, {-19, 70}, {-8, 66}, {-8, 53}}},
    {414, {{-23, 68}, {-16, 66}, {-14, 66}, {-14, 59}}},
    {415, {{-24, 50}, {-22, 65}, {0, 59}, {-9, 52}}},
    {416, {{-11, 74}, {-20, 63}, {2, 59}, {-11, 68}}},
    {417, {{23, -13}, {9, -2}, {17, -10}, {9, -2}}},
    {418, {{26, -13}, {26, -9}, {32, -13}, {30, -10}}},
    {419, {{40, -15}, {33, -9}, {42, -9}, {31, -4}}},
    {420, {{49, -14}, {39, -7}, {49, -5}, {33, -1}}},
    {421, {{44, 3}, {41, -2}, {53, 0}, {33, 7}}},
    {422, {{45, 6}, {45, 3}, {64, 3}, {31, 12}}},
    {423, {{44, 34}, {49, 9}, {68, 10}, {37, 23}}},
    {424, {{33, 54}, {45, 27}, {66, 27}, {31, 38}}},
    {425, {{19, 82}, {36, 59}, {47, 57}, {20, 64}}},
    {426, {{-3, 75}, {-6, 66}, {-5, 71}, {-9, 71}}},
    {427, {{-1, 23}, {-7, 35}, {0, 24}, {-7, 37}}},
    {428, {{1, 34}, {-7, 42}, {-1, 36}, {-8, 44}}},
    {429, {{1, 43}, {-8, 45}, {-2, 42}, {-11, 49}}},
    {430, {{0, 54}, {-5, 48}, {-2, 52}, {-10, 56}}},
    {431, {{-2, 55}, {-12, 56}, {-9, 57}, {-12, 59}}},
    {432, {{0, 61}, {-6, 60}, {-6, 63}, {-8, 63}}},
    {433, {{1, 64}, {-5, 62}, {-4, 65}, {-9, 67}}},
    {434, {{0, 68}, {-8, 66}, {-4, 67}, {-6, 68}}},
    {435, {{-9, 92}, {-8, 76}, {-7, 82}, {-10, 79}}},
};

// The slot layout: slots first..last take ctxIdx from ctxIdx on.
struct SlotRange {
    // Both ends are included and ctxIdx belongs to first. Slot 42 lies in 38 to 43, which starts
    // at 54, so it takes 54 + 4 = 58. Two ranges may start from the same ctxIdx: slots 30 and 32
    // both begin as 68.
    uint32_t first, last;
    int ctxIdx;
};
constexpr SlotRange kSharedLayout[] = {
    {0, 2, 11},     {11, 14, 73},   {15, 22, 77},   {23, 26, 60},   {27, 29, 399},  {30, 31, 68},
    {32, 32, 68},   {33, 33, 69},   {34, 37, 64},   {38, 43, 54},   {44, 50, 40},   {51, 57, 47},
    {58, 60, 21},   {61, 80, 85},   {81, 95, 105},  {96, 109, 120}, {110, 124, 134}, {125, 139, 402},
    {140, 142, 149}, {143, 156, 152}, {157, 171, 166}, {172, 185, 181}, {186, 200, 195}, {201, 209, 417},
    {216, 218, 210}, {219, 232, 213}, {233, 242, 227}, {243, 252, 237}, {253, 262, 247}, {263, 272, 426},
    {273, 281, 257}, {282, 291, 266},
};
// Start values of slots 292 to 297, in that order. They have a single column: the test expects the
// same values for both slice kinds and each cabac_init_idc.
constexpr Mn kSvc[6] = {{0, 75}, {2, 65}, {2, 59}, {-6, 67}, {-23, 104}, {-35, 106}};

// ctxIdx of a slot for the slice kind; -1 for slots the kind does not fill,
// -2 for the SVC slots.
int CtxIdxOfSlot(uint32_t slot, bool intra) {
    // Slots above the shared layout come first, then the ones whose meaning depends on the slice
    // kind. Only after these may the shared ranges be searched, since they would answer the same
    // way for both kinds.
    if (slot >= 292)
        return -2;
    if (slot >= 3 && slot <= 10)
        return intra ? (int)slot : slot == 10 ? -1 : 14 + (int)slot - 3;
    if (intra && slot >= 38 && slot <= 60)
        return -1;
    for (const SlotRange &r : kSharedLayout)
        if (slot >= r.first && slot <= r.last)
            return r.ctxIdx + (int)(slot - r.first);
    return -1; // 210..215: filled, never read
}

Mn Standard(int ctxIdx, uint32_t column) {
    // A ctxIdx without a row ends up at kNone, the same answer as for a column without a value.
    for (const CtxRow &row : kStandard)
        if (row.ctxIdx == ctxIdx)
            return row.columns[column];
    return kNone;
}

TEST(H264Cabac, EverySlotStartsFromTheStandardsValues) {
    // Hand-worked states (preCtxState, then pStateIdx and valMPS) of the cabac_init_idc 1 and 2 columns.
    struct Spot {
        uint8_t idc;
        uint32_t slot;
        int qp;
        uint16_t state, mps;
    };
    // The expected states are plain numbers worked out by hand, so they do not share the formula
    // that the loop further down uses. They cover both clips and negative products, where the
    // shift rounds down.
    const Spot spots[] = {
        {1, 0, 26, 3, 0},    // ctxIdx 11 (22, 25): 35 + 25 = 60
        {1, 0, 51, 31, 1},   // 70 + 25 = 95
        {2, 2, 0, 62, 0},    // ctxIdx 13 (14, 0): 0, clipped to 1
        {2, 2, 51, 19, 0},   // 44
        {1, 169, 26, 7, 1},  // ctxIdx 178 (102, -94): 165 - 94 = 71
        {1, 169, 51, 62, 1}, // 325 - 94, clipped to 126
        {1, 92, 1, 58, 1},   // ctxIdx 116 (-78, 127): (-78 >> 4) = -5, 122
        {1, 92, 26, 62, 0},  // -127 + 127 = 0, clipped to 1
        {2, 42, 51, 36, 0},  // ctxIdx 58 (-7, 50): (-357 >> 4) = -23, 27
    };
    ZetH264CabacContext contexts[ZET_H264_CABAC_CONTEXT_COUNT];
    for (const Spot &k : spots) {
        ASSERT_TRUE(ZetH264CabacInitContexts(contexts, ZET_H264_SLICE_P, (uint32_t)k.qp, k.idc));
        EXPECT_EQ(contexts[k.slot].pStateIdx, k.state) << "slot " << k.slot << " at " << k.qp;
        EXPECT_EQ(contexts[k.slot].valMPS, k.mps) << "slot " << k.slot << " at " << k.qp;
    }

    // Every slot, both slice kinds, every column, three QPs; cabac_init_idc 3 initialises as 2.
    constexpr uint16_t kUntouched = 999;
    for (const uint8_t kind : {ZET_H264_SLICE_I, ZET_H264_SLICE_P})
        for (uint8_t idc = 0; idc <= 3; ++idc)
            for (const int qp : {0, 26, 51}) {
                const bool intra = kind == ZET_H264_SLICE_I;
                // Filled anew for each combination. Otherwise the values of the run before would
                // hide a slot that this one leaves alone.
                for (ZetH264CabacContext &c : contexts)
                    c = {kUntouched, kUntouched};
                ASSERT_TRUE(ZetH264CabacInitContexts(contexts, kind, (uint32_t)qp, idc));
                for (uint32_t slot = 0; slot < ZET_H264_CABAC_CONTEXT_COUNT; ++slot) {
                    SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " idc " << int(idc) << " qp " << qp
                                                    << " slot " << slot);
                    const int ctxIdx = CtxIdxOfSlot(slot, intra);
                    if (ctxIdx == -1) {
                        // Slots a kind leaves alone stay as they were; 210..215 are filled but never read.
                        if (slot < 210 || slot > 215) {
                            EXPECT_EQ(contexts[slot].pStateIdx, kUntouched);
                        }
                        continue;
                    }
                    const uint32_t column = intra && slot > 2 ? 0 : 1 + std::min<uint32_t>(idc, 2);
                    const Mn mn = ctxIdx == -2 ? kSvc[slot - 292] : Standard(ctxIdx, column);
                    if (mn.m == kNone.m)
                        continue;
                    // The product can be negative and the shift then rounds down: -78 at QP 26
                    // gives -2028 >> 4 = -127, and with 127 added that is 0, clipped to 1.
                    const int pre = std::clamp(((mn.m * qp) >> 4) + mn.n, 1, 126);
                    // 63 and 64 both give state 0, with opposite more probable values, and the
                    // state grows with the distance from there, up to 62 at either end.
                    EXPECT_EQ(contexts[slot].pStateIdx, pre <= 63 ? 63 - pre : pre - 64);
                    EXPECT_EQ(contexts[slot].valMPS, pre <= 63 ? 0 : 1);
                }
            }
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
        // A new walk for each stream, so parameter sets and pictures of one file do not reach the
        // next.
        LayerWalk walk;
        walk.AvcStream(path);
        EXPECT_GE(walk.slices, 4u);
        // Read after the walk, so it speaks for the picture the layer holds then. A slice that
        // ended too early would leave macroblocks undecoded and the count short.
        EXPECT_EQ(walk.bench.layer.decodedMbCount, walk.bench.layer.mbCount);
    }
}

} // namespace

namespace {

// P slices with cabac_init_idc 1 (main profile) and 2 (8x8 transform): every
// slice parses to its end, so every context the streams read starts from the
// right state. A context whose state a slice moved was read; every context
// family of P slices is read (the 8x8 ones with cabac_init_idc 2 only).
TEST(H264CabacMb, InitIdcOneAndTwoStreamsParseToTheirEnds) {
    struct Family {
        const char *name;
        // First and last slot, both included. One moved slot is enough for a family to count as
        // read.
        uint32_t first, last;
    };
    const Family families[] = {
        {"mb_skip_flag", 0, 2},          {"mb_type", 3, 9},
        {"cbp luma", 11, 14},            {"cbp chroma", 15, 22},
        {"mb_qp_delta", 23, 26},         {"transform_size_8x8_flag", 27, 29},
        {"intra pred modes", 32, 33},    {"intra_chroma_pred_mode", 34, 37},
        {"ref_idx_l0", 38, 43},          {"mvd_l0 x", 44, 50},
        {"mvd_l0 y", 51, 57},            {"sub_mb_type", 58, 60},
        {"cbf Intra16x16 DC", 61, 64},   {"cbf Intra16x16 AC", 65, 68},
        {"cbf luma 4x4", 69, 72},        {"cbf chroma DC", 73, 76},
        {"cbf chroma AC", 77, 80},       {"significant cat 0", 81, 95},
        {"significant cat 1", 96, 109},  {"significant cat 2", 110, 124},
        {"significant 8x8", 125, 139},   {"significant cat 3", 140, 142},
        {"significant cat 4", 143, 156}, {"last cat 0", 157, 171},
        {"last cat 1", 172, 185},        {"last cat 2", 186, 200},
        {"last 8x8", 201, 209},          {"last cat 3", 216, 218},
        {"last cat 4", 219, 232},        {"level cat 0", 233, 242},
        {"level cat 1", 243, 252},       {"level cat 2", 253, 262},
        {"level 8x8", 263, 272},         {"level cat 3", 273, 281},
        {"level cat 4", 282, 291},
    };
    // The main-profile stream has no 8x8 blocks; the 8x8 one reads those families with cabac_init_idc 1.
    const struct {
        // The value each P slice header must carry, the fixture's name without its ending, and
        // whether the stream has 8x8 transform blocks, without which four of the families cannot
        // be read.
        uint8_t idc;
        const char *stream;
        bool transform8x8;
    } streams[] = {{1, "cabac_idc1", false}, {1, "cabac_idc1_8x8", true}, {2, "cabac_idc2", true}};
    for (const auto &[idc, stream, withTransform8x8] : streams) {
        SCOPED_TRACE(stream);
        LayerWalk walk;
        size_t predicted = 0;
        // Collected over all P slices of one stream. A context may by chance return to the state
        // it started from, so a single slice could leave a slot unmarked although it was read.
        std::vector<bool> read(ZET_H264_CABAC_CONTEXT_COUNT);
        const uint8_t initIdc = idc; // clang 14 lambdas cannot capture a structured binding
        // Has to be set before AvcStream runs. It sees the slice context with the states as the
        // slice left them, and it works on the counters and flags of this round by reference.
        walk.afterSlice = [&](const ZetH264SliceCtx &c) {
            if (c.sliceHeader.sliceKind != ZET_H264_SLICE_P)
                return;
            ++predicted;
            EXPECT_EQ(c.sliceHeader.cabac_init_idc, initIdc);
            ZetH264CabacContext initial[ZET_H264_CABAC_CONTEXT_COUNT];
            // The starting states are worked out again from the slice's own QP and idc, because
            // the context only holds the final ones by now.
            ZetH264CabacInitContexts(initial, c.sliceHeader.sliceKind, c.sliceQp, initIdc);
            for (uint32_t slot = 0; slot < ZET_H264_CABAC_CONTEXT_COUNT; ++slot)
                if (initial[slot].pStateIdx != c.cabacContexts[slot].pStateIdx ||
                    initial[slot].valMPS != c.cabacContexts[slot].valMPS)
                    read[slot] = true;
        };
        walk.AvcStream(SliceFixture(std::string(stream) + ".264"));
        // Guards the checks inside the callback: without P slices they would never run, and the
        // test would say nothing.
        EXPECT_GE(predicted, 12u);
        EXPECT_EQ(walk.bench.layer.decodedMbCount, walk.bench.layer.mbCount);
        for (const Family &f : families) {
            // The families for 8x8 blocks are told apart by their first slot: the transform flag
            // at 27, significance at 125, last at 201 and levels at 263. Renumbering the slots
            // means changing these numbers together with the table.
            const bool transform8x8 = f.first == 27 || f.first == 125 || f.first == 201 || f.first == 263;
            if (transform8x8 && !withTransform8x8)
                continue;
            bool any = false;
            for (uint32_t slot = f.first; slot <= f.last; ++slot)
                any = any || read[slot];
            EXPECT_TRUE(any) << f.name;
        }
    }
}

TEST(H264CabacMb, CorruptedSlicesEndCleanlyOrAreRefused) {
    // A fixed seed, so the same slices are damaged in the same way on each run and a failure can
    // be repeated.
    std::mt19937 random(11);
    const std::vector<RawNal> units = SplitRaw(ReadBytes(SliceFixture("cabac_slices.264")));
    size_t refused = 0, clean = 0;
    for (int round = 0; round < 300; ++round) {
        // Each round starts from an empty decoder and takes the parameter sets anew, so damage
        // from one round cannot affect the next.
        LayerWalk walk;
        for (const RawNal &unit : units)
            walk.bench.TakeParameterSet(unit);
        // Draws from the fifth unit on, so the stream must have more than four. Units that are not
        // slices are skipped, which leaves fewer than 300 slices tried.
        const RawNal &unit = units[4 + random() % (units.size() - 4)];
        if (unit.type != ZET_H264_NAL_SLICE && unit.type != ZET_H264_NAL_IDR_SLICE)
            continue;
        // A copy, because the damage must not reach units, from which later rounds draw again.
        Bytes rbsp = unit.rbsp;
        // Flips past the header's first bytes, or a cut.
        if (random() % 3 == 0) {
            // Keeps at least the first four bytes and drops at least one. The unit has to be
            // longer than four bytes for the remainder to be defined.
            rbsp.resize(4 + random() % (rbsp.size() - 4));
        } else {
            // The limit is drawn again before each pass. The first flip always happens, a second
            // follows in three of four cases, and no more than four are possible.
            for (int f = 0; f < 1 + (int)(random() % 4); ++f) {
                // Starts at bit 32, which spares the same four bytes as the cut. Bits count from
                // the top of each byte: bit 35 is byte 4, mask 0x10.
                const size_t bit = 32 + random() % (rbsp.size() * 8 - 32);
                rbsp[bit / 8] ^= (uint8_t)(0x80 >> (bit % 8));
            }
        }
        SliceBench &b = walk.bench;
        // Cleared first, so that fields which the two lines below do not set are zero for the
        // slice header parse.
        b.layer.nal = {};
        b.layer.nal.nal_ref_idc = unit.ref;
        b.layer.nal.nal_unit_type = unit.type;
        uint32_t status = b.Parse(rbsp, false);
        // Not an error: the first slice of a new walk brings its parameter set into use. The
        // per-picture storage is sized for it and the round goes on.
        if (status == ZET_H264_STATUS_SPS_CHANGED) {
            walk.walked.Size(&b.layer);
            status = 0;
        }
        // Damage that the header parse already refuses ends the round here and is not counted as
        // refused, since this test is about the macroblock data.
        if (status != 0)
            continue;
        // The picture must be started before its macroblocks are parsed, and only once the header
        // has been accepted, because frame_num comes from it.
        walk.walked.StartPictureIfNew(&b.layer, b.context.sliceHeader.frame_num);
        const WalkResult result = WalkCabacSlice(&b.layer, &b.context);
        // Damaged data has two permitted outcomes, a complete parse or a refusal as invalid.
        // Flipped bits often still decode to legal values, so a zero status is no surprise.
        EXPECT_TRUE(result.status == 0 || result.status == ZET_H264_STATUS_INVALID_BITSTREAM) << result.status;
        // A parse that read past the data is refused; the reader itself never leaves the buffer (ASan).
        if (result.status == 0) {
            EXPECT_FALSE(ZetH264BitReaderIsPastEnd(&b.context.bitstream));
        }
        (result.status == 0 ? clean : refused) += 1;
    }
    // Makes sure the refusal path was really taken. If no round were refused, the checks above
    // would have seen only slices that parse to their end.
    EXPECT_GT(refused, 0u);
}

} // namespace
