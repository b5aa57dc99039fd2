// The CAVLC macroblock writer against the codec's own CAVLC parser: residual
// blocks of every class read back level for level, P and EP macroblocks read
// back record for record, and a few codes checked bit for bit against the
// standard's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ZetH264SliceWalker.h"
#include "h264/ZetH264Cavlc.h"
#include "h264/ZetH264EncCavlc.h"
#include "h264/ZetH264EncHeaders.h"
#include "h264/ZetH264EncResidual.h"
#include "h264/ZetH264SyntaxInternal.h"

using namespace zet_h264_test;

namespace {

// Reads the stream most significant bit first: bit 0 is the top bit of byte 0 and bit 9 is the
// second bit of byte 1. The result has exactly count characters, so comparing it with a literal
// checks the length of a code as well as its bits.
std::string BitsOf(const std::vector<uint8_t> &bytes, uint32_t from, uint32_t count) {
    std::string s;
    for (uint32_t i = from; i < from + count; ++i)
        s += (bytes[i / 8] >> (7 - i % 8) & 1) ? '1' : '0';
    return s;
}

// One residual block as the writer and the parser both take it. Only levels has an initializer, so
// every other field has to be filled in before the block is used.
struct Block {
    int16_t levels[64] = {};
    // Distance in levels between two rows: a coefficient at column x, row y lies at levels[y *
    // stride + x].
    int32_t stride;
    // first and last are scan positions, both inclusive. 0 to 15 is a whole 4x4 block, 1 to 15 an
    // AC block whose position 0 is left out, and 0 to 3 a chroma DC block.
    uint32_t first, last, tokenClass;
    // When set, the block is one of the four interleaved parts of an 8x8 block, and scan position
    // i stands for position 4 * i + sub of the 8x8 zigzag. With sub 1, positions 0, 1, 2 are 8x8
    // positions 1, 5, 9.
    bool interleave;
    uint32_t sub;
};

// An empty 4x4 block of stride 4 in the nC 0 class.
Block Nc0Block() {
    Block b;
    b.stride = 4;
    b.first = 0;
    b.last = 15;
    b.tokenClass = ZET_H264_COEFF_TOKEN_NC0;
    b.interleave = false;
    b.sub = 0;
    return b;
}

// Writes the block, reads it back with the parser; both bit counts and the
// levels must agree.
void ExpectRoundTrip(const Block &b, const std::string &what, uint32_t *bits = nullptr,
                     std::vector<uint8_t> *written = nullptr) {
    std::vector<uint8_t> buffer(512);
    ZetBitstream w;
    ZetBitstreamConstruct(&w, buffer.data(), (uint32_t)buffer.size(), ZET_FALSE);
    // 0xFF is above any possible coefficient count, so if only one of the two functions sets its
    // count, the comparison below fails.
    uint8_t writtenCount = 0xFF, readCount = 0xFF;
    const uint32_t n = ZetH264WriteResidualBlockCavlc(&w, b.levels, b.stride, b.first, b.last, b.tokenClass,
                                                      &writtenCount, b.interleave ? ZET_TRUE : ZET_FALSE, b.sub);
    // The writer starts at bit 0, so the returned length and the final position have to be the
    // same number.
    EXPECT_EQ(n, w.bitPosition) << what;
    ZetBitstream r;
    // The reader gets only the bytes the block occupies, rounded up, so it cannot lean on the rest
    // of the 512 byte buffer. A block of 17 bits gives it 3 bytes.
    ZetBitstreamConstruct(&r, buffer.data(), (w.bitPosition + 7) / 8, ZET_FALSE);
    int16_t read[64] = {};
    EXPECT_EQ(ZetH264CavlcReadResidualBlock(&r, read, b.stride, b.first, b.last, b.tokenClass, &readCount,
                                            b.interleave ? ZET_TRUE : ZET_FALSE, b.sub),
              n)
        << what;
    EXPECT_EQ(readCount, writtenCount) << what;
    // Only the positions the block covers were written; an AC block's first
    // position holds its DC, which is coded elsewhere.
    for (uint32_t i = b.first == 1 && !b.interleave ? 1 : 0; i < 64; ++i)
        if (read[i] != 0 || b.levels[i] != 0) {
            // Limits the comparison to the rows the block covers: 4 entries for chroma DC, 16 at
            // stride 4, 32 at stride 8, and all 64 for an interleaved part. At stride 8 this
            // includes columns 4 to 7, which the tests leave at zero, so a level read into the
            // wrong column shows up there.
            if (b.interleave || i < (uint32_t)(b.last == 3 ? 4 : 4 * b.stride)) {
                EXPECT_EQ(read[i], b.levels[i]) << what << " at " << i;
            }
        }
    if (bits != nullptr)
        *bits = n;
    // Hands back the whole buffer, not just the coded bytes; the caller needs the bit count to
    // know where the block ends.
    if (written != nullptr)
        *written = buffer;
}

TEST(H264EncCavlc, RandomResidualBlocksReadBackInEveryClass) {
    // A fixed seed repeats the same blocks on each run, so the shape, class, total and trial in a
    // failure message are enough to find the block again.
    std::mt19937 random(11);
    struct Shape {
        const char *name;
        int32_t stride;
        uint32_t first, last;
        bool interleave;
    };
    const Shape shapes[] = {
        {"4x4", 8, 0, 15, false}, {"AC", 4, 1, 15, false}, {"8x8 part", 8, 0, 15, true}, {"chroma DC", 2, 0, 3, false}};
    for (const Shape &shape : shapes)
        for (uint32_t tokenClass = 0; tokenClass <= ZET_H264_COEFF_TOKEN_CHROMA_DC; ++tokenClass) {
            // The chroma DC class has its own coeff_token table for at most four coefficients, so
            // it is paired with the chroma DC shape alone, and that shape with no other class.
            if ((tokenClass == ZET_H264_COEFF_TOKEN_CHROMA_DC) != (shape.last == 3))
                continue;
            const uint32_t size = shape.last - shape.first + 1;
            // Both ends matter: a total of 0 is coded by coeff_token alone, and a total equal to
            // size leaves no zeros, so total_zeros is not sent.
            for (uint32_t total = 0; total <= size; ++total)
                for (int trial = 0; trial < 40; ++trial) {
                    Block b;
                    b.stride = shape.stride;
                    b.first = shape.first;
                    b.last = shape.last;
                    b.tokenClass = tokenClass;
                    b.interleave = shape.interleave;
                    // Without interleave the sub value plays no part in where this test places the
                    // levels.
                    b.sub = (uint32_t)trial % 4;
                    // total distinct scan positions; magnitudes from ±1 runs to prefix-16 escapes.
                    std::vector<uint32_t> positions;
                    for (uint32_t i = shape.first; i <= shape.last; ++i)
                        positions.push_back(i);
                    // Taking the first total entries of a shuffled list gives distinct positions,
                    // so no level overwrites another and the block holds exactly total nonzero
                    // coefficients.
                    std::shuffle(positions.begin(), positions.end(), random);
                    const int magnitudeClass = trial % 4;
                    for (uint32_t k = 0; k < total; ++k) {
                        const int32_t limit = magnitudeClass == 0 ? 1 : magnitudeClass == 1 ? 4 : magnitudeClass == 2 ? 40 : 20000;
                        // The magnitude starts at 1 and the sign is drawn apart, so a level is
                        // never 0 and the total stays true. The largest magnitude, 20000, still
                        // fits int16_t.
                        int32_t level = std::uniform_int_distribution<int32_t>(1, limit)(random);
                        if (random() & 1)
                            level = -level;
                        const uint32_t i = positions[k];
                        uint32_t x, y;
                        if (shape.interleave) {
                            // A zigzag entry packs the column in its low four bits and the row in
                            // its high four, so 0x21 is column 1, row 2.
                            const uint8_t xy = zet_h264_syntax::kZigZag8x8[4 * i + b.sub];
                            x = xy & 15u;
                            y = xy >> 4;
                        } else if (shape.last == 3) {
                            // Chroma DC is scanned in raster order over 2x2: position 2 gives x 0
                            // and y 1, which at stride 2 is index 2 again.
                            x = i & 1;
                            y = i >> 1;
                        } else {
                            const uint8_t xy = zet_h264_syntax::kZigZag4x4[i];
                            x = xy & 15u;
                            y = xy >> 4;
                        }
                        b.levels[y * (uint32_t)b.stride + x] = (int16_t)level;
                    }
                    // Half the AC blocks carry a DC, which neither counts nor is written.
                    if (shape.first == 1 && trial % 2 == 1)
                        b.levels[0] = (int16_t)(trial % 4 == 1 ? -300 : 1);
                    ExpectRoundTrip(b, std::string(shape.name) + " class " + std::to_string(tokenClass) +
                                           " total " + std::to_string(total) + " trial " + std::to_string(trial));
                }
        }
}

TEST(H264EncCavlc, CodesFollowTheStandardsTables) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, int16_t>> levels; // zigzag position, level (4x4, nC 0)
        std::string bits;
    };
    // The level codes follow from levelCode, 2 * level - 2 for a positive level and -2 * level - 1
    // for a negative one, less 2 for the first level after fewer than three trailing ones. So 2065
    // gives 4128 - 2 = 4126. Prefix 15 reaches 15 + 15 + 4095 = 4125 at most, which makes 2065 the
    // smallest magnitude that needs prefix 16; its base is 15 + 15 + 4096 = 4126, hence the zero
    // suffix.
    const Case cases[] = {
        // Three trailing ones at the end of the scan: coeff_token 00011, signs 010,
        // total_zeros 13 of TotalCoeff 3 (000000), run_before 0 twice with more than six zeros left (111).
        {"three trailing ones", {{13, 1}, {14, -1}, {15, 1}}, "00011" "010" "000000" "111" "111"},
        // 2065 at position 0: levelCode 4126 needs level_prefix 16 and its 13-bit suffix 0.
        {"level prefix 16", {{0, 2065}}, "000101" "00000000000000001" "0000000000000" "1"},
        // One coefficient -2 at position 3: 000101, level_prefix 1 (levelCode 3 - 2), total_zeros 3 (0011... of TotalCoeff 1: 0011).
        {"a single -2", {{3, -2}}, "000101" "01" "0011"},
        {"empty", {}, "1"},
    };
    for (const Case &c : cases) {
        Block b = Nc0Block();
        // Levels are listed by scan position but stored in raster order, so each goes through the
        // zigzag table; an empty list leaves the block all zero.
        for (const auto &[position, level] : c.levels) {
            const uint8_t xy = zet_h264_syntax::kZigZag4x4[position];
            b.levels[(xy >> 4) * 4 + (xy & 15)] = level;
        }
        uint32_t bits = 0;
        std::vector<uint8_t> written;
        ExpectRoundTrip(b, c.name, &bits, &written);
        // The round trip alone would pass if writer and parser shared a mistake; comparing against
        // literal bits rules that out for these blocks.
        EXPECT_EQ(BitsOf(written, 0, bits), c.bits) << c.name;
    }
}

// Blocks written after a few odd bits into buffers that end anywhere within
// them: the bytes up to the capacity match a wide buffer's, nothing at or past
// the capacity is touched, and the position still counts every bit.
TEST(H264EncCavlc, ResidualBlocksNearTheCapacityMatchAWideBuffer) {
    std::mt19937 random(5);
    Block blocks[3] = {Nc0Block(), Nc0Block(), Nc0Block()};
    for (Block &b : blocks) {
        for (uint32_t i = 0; i < 16; ++i)
            b.levels[i] = (int16_t)(random() % 2 == 0 ? (int)(random() % 81) - 40 : 0);
    }
    // Long blocks: an escape and a full block of ±1 and ±2.
    blocks[1].levels[5] = -3000;
    // Every position is nonzero here, so the block has 16 coefficients and codes neither
    // total_zeros nor run_before.
    for (uint32_t i = 0; i < 16; ++i)
        blocks[2].levels[i] = (int16_t)(i % 3 == 0 ? -1 : i % 3 == 1 ? 2 : 1);
    // Writes the same bits on each call with the same offset, which is what lets the narrow
    // buffers be compared with the wide one. The offset has to lie in 1 to 31, since 32 - offset
    // is a shift count for a 32 bit value.
    const auto write = [&](ZetBitstream *w, uint32_t offset) {
        ZetH264BitWriterPutBits(w, 0x5A5A5A5A >> (32 - offset), offset);
        for (const Block &b : blocks) {
            uint8_t count;
            ZetH264WriteResidualBlockCavlc(w, b.levels, b.stride, b.first, b.last, b.tokenClass, &count, ZET_FALSE, 0);
        }
    };
    // Bytes allocated behind the capacity the writer is told about. They keep the fill value 0xEE
    // unless something writes past the end.
    constexpr uint32_t kGuard = 16;
    // Offsets 1, 6 and 11 start the first block at different bit positions within a byte, so the
    // buffer end falls at varied places in the codes.
    for (uint32_t offset = 1; offset < 12; offset += 5) {
        std::vector<uint8_t> wide(512);
        ZetBitstream reference;
        ZetBitstreamConstruct(&reference, wide.data(), (uint32_t)wide.size(), ZET_FALSE);
        write(&reference, offset);
        const uint32_t bytes = (reference.bitPosition + 7) / 8;
        // Runs from a single byte to nine bytes more than the stream needs, so the end of the
        // buffer falls inside each block in turn and also just behind the last one.
        for (uint32_t capacity = 1; capacity <= bytes + 9; ++capacity) {
            std::vector<uint8_t> narrow(capacity + kGuard, 0xEE);
            ZetBitstream w;
            ZetBitstreamConstruct(&w, narrow.data(), capacity, ZET_FALSE);
            write(&w, offset);
            const std::string what = "offset " + std::to_string(offset) + " capacity " + std::to_string(capacity);
            // The position has to count bits that did not fit, so it equals the wide buffer's even
            // at a capacity of 1. That lets a caller tell from it how large the stream would have
            // been.
            EXPECT_EQ(w.bitPosition, reference.bitPosition) << what;
            // Stops at the shorter of the two lengths: past bytes the reference holds no stream,
            // and past capacity the narrow buffer holds only the guard.
            for (uint32_t i = 0; i < std::min(capacity, bytes); ++i)
                EXPECT_EQ(narrow[i], wide[i]) << what << " byte " << i;
            for (uint32_t i = capacity; i < capacity + kGuard; ++i)
                EXPECT_EQ(narrow[i], 0xEE) << what << " past the capacity at " << i;
        }
    }
}

// A P or EP slice written macroblock by macroblock, then walked by the parser.
struct PSlice {
    // Eight macroblocks in two rows, so the slice has macroblocks with and without left and upper
    // neighbours. Several tests use case arrays with one entry per macroblock, so a change of size
    // has to be carried over to them.
    static constexpr uint32_t kMbWidth = 4, kMbHeight = 2, kCount = kMbWidth * kMbHeight;
    // Writer side.
    ZetH264Pps pps{};
    std::vector<ZetH264MbData> records = std::vector<ZetH264MbData>(kCount);
    std::vector<uint8_t> neighbours = std::vector<uint8_t>(kCount);
    ZetH264EncLayerState layer{};
    ZetH264EncLayerState lowerLayer{};
    std::unique_ptr<ZetH264EncBandCtx> band = std::make_unique<ZetH264EncBandCtx>();
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
    uint32_t skipRun = 0;
    // Reader side.
    MbTestPicture reader{ZET_H264_SLICE_P, 0};
    ZetH264SqLyrData readerLower{};

    // The layer and the bit writer hold raw pointers into this object's vectors and to its pps
    // member, so the object must stay where it was built and the vectors must not be resized
    // afterwards.
    PSlice(uint8_t sliceType, uint8_t referencesMinus1) {
        ZetH264MbDataInit(records.data(), kCount);
        ZetH264MbNeighbourMapInit(neighbours.data(), kMbWidth, kMbHeight);
        layer.mbWidth = kMbWidth;
        layer.mbHeight = kMbHeight;
        layer.mbCount = kCount;
        layer.width = 16 * kMbWidth;
        layer.mbRecords = records.data();
        layer.neighbourMap = neighbours.data();
        layer.pps = &pps;
        memset(band.get(), 0, sizeof *band);
        ZetBitstreamConstruct(&band->writer, buffer.data(), (uint32_t)buffer.size(), ZET_FALSE);
        // The defaults are filled in first and the test's own values after them; the other way
        // round they could be overwritten.
        ZetH264EncSliceHeaderDefaults(&layer, &band->sliceHeader);
        band->sliceHeader.sliceType = sliceType;
        band->sliceHeader.numRefIdxL0ActiveMinus1 = referencesMinus1;
        // The QP predictor has to start at the same value as the reader's qpY, because only
        // differences from it are coded. 26 is set on both sides.
        band->sliceQp = band->qpPred = 26;
        // The reader's picture is as wide and high, with the same header values.
        reader.sps.pic_width_in_mbs_minus1 = kMbWidth - 1;
        reader.sps.pic_height_in_map_units_minus1 = kMbHeight - 1;
        reader.walked.Size(&reader.layer);
        reader.walked.StartPictureIfNew(&reader.layer, 2);
        // The buffer starts directly with slice data and no slice header is written or parsed.
        // Each header value that steers the macroblock syntax must therefore be set by hand on
        // both sides, or the parser would expect other fields than were written.
        ZetH264SliceHeader &h = reader.context.sliceHeader;
        h.sliceKind = sliceType == ZET_H264_ENC_SLICE_EP ? ZET_H264_SLICE_EP : ZET_H264_SLICE_P;
        h.num_ref_idx_l0_active_minus1 = referencesMinus1;
        reader.context.qpY = 26;
        // An EP slice also needs a lower layer on each side. The three adaptive flags put
        // base_mode_flag, the motion prediction flags and residual_prediction_flag into the
        // macroblock syntax instead of fixing them for the slice.
        if (sliceType == ZET_H264_ENC_SLICE_EP) {
            layer.lowerLayer = &lowerLayer;
            reader.layer.nal.dependency_id = 1;
            reader.layer.lowerLayer = &readerLower;
            band->sliceHeader.adaptiveBaseModeFlag = h.adaptive_base_mode_flag = 1;
            band->sliceHeader.adaptiveMotionPredictionFlag = h.adaptive_motion_prediction_flag = 1;
            band->sliceHeader.adaptiveResidualPredictionFlag = h.adaptive_residual_prediction_flag = 1;
        }
    }
    // Must be called before the first Write. Both parameter sets change together, since this flag
    // decides whether transform_size_8x8_flag is in the stream at all.
    void Transform8x8Mode() { pps.transform_8x8_mode_flag = reader.pps.transform_8x8_mode_flag = 1; }

    // Writes macroblock a as the record and band stand; levels random within the cbp.
    uint32_t Write(uint32_t a, std::mt19937 &random, uint32_t *residualBits = nullptr) {
        ZetH264EncBandCtx *b = band.get();
        // Clears the previous macroblock's levels, so blocks outside the new cbp hold zeros.
        memset(b->coeffLuma, 0, sizeof b->coeffLuma);
        memset(b->coeffChroma, 0, sizeof b->coeffChroma);
        memset(b->coeffChromaDc, 0, sizeof b->coeffChromaDc);
        std::uniform_int_distribution<int> level(-3, 3);
        // Each cbp bit stands for one 8x8 quadrant with 64 consecutive levels. Some two in seven
        // come out nonzero: one in three is drawn, and one draw in seven is itself 0.
        for (uint32_t q = 0; q < 4; ++q)
            if (b->cbpLuma >> q & 1)
                for (uint32_t i = 0; i < 64; ++i)
                    b->coeffLuma[64 * q + i] = (int16_t)(random() % 3 == 0 ? level(random) : 0);
        // Chroma DC is coded for a chroma cbp of 1 and 2, AC for 2 only.
        if (b->cbpChroma != 0)
            for (int16_t &dc : b->coeffChromaDc)
                dc = (int16_t)level(random);
        // Every sixteenth entry is a block's DC position and stays zero here, as DC goes through
        // coeffChromaDc.
        if (b->cbpChroma == 2)
            for (uint32_t i = 0; i < 128; ++i)
                b->coeffChroma[i] = (int16_t)(i % 16 != 0 && random() % 3 == 0 ? level(random) : 0);
        uint32_t bits;
        ZetBitstream saved;
        // Besides writing bits, the call counts skips in skipRun and completes the record: the
        // tests set the cbp in the band only, and ExpectSame later reads codedBlockPattern and the
        // coefficient counts from the record.
        const uint32_t n = ZetH264WriteMbCavlc(&layer, b, neighbours[a], a, &bits, &saved, &skipRun);
        if (residualBits != nullptr)
            *residualBits = bits;
        return n;
    }
    // Ends the slice and walks it; every macroblock must be read.
    void Walk() {
        ZetBitstream *w = &band->writer;
        // A skip run is normally sent in front of the next coded macroblock. Skips at the end of
        // the slice have none after them, so the open run is written here, before the stop bit.
        if (skipRun > 0)
            ZetH264BitWriterPutUe32(w, skipRun);
        ZetH264WriteSliceDataEnd(w, ZET_FALSE);
        ZetBitstreamConstruct(&reader.context.bitstream, buffer.data(), w->byteIndex, ZET_FALSE);
        const WalkResult result = WalkCavlcSlice(&reader.layer, &reader.context);
        ASSERT_EQ(result.status, 0u);
        EXPECT_EQ(result.decoded, kCount);
        // Ending exactly at the last byte shows that the parser took in the trailing bits and left
        // nothing unread.
        EXPECT_EQ(reader.context.bitstream.bitPosition, 8 * w->byteIndex);
    }
    // The parsed record of macroblock a against the written one.
    void ExpectSame(uint32_t a, const std::string &what) const {
        const ZetH264MbData &w = records[a], &r = reader.layer.mbData[a];
        // A skipped macroblock sends no fields of its own, so its kind is all there is to compare.
        if (w.kind == ZET_H264_MB_P_SKIP) {
            EXPECT_EQ(r.kind, ZET_H264_MB_P_SKIP) << what;
            return;
        }
        EXPECT_EQ(r.baseModeFlag, w.baseModeFlag) << what;
        // The parser keeps the flag of base-mode macroblocks only over inter reference macroblocks.
        if (!w.baseModeFlag) {
            EXPECT_EQ(r.residualPredictionFlag, w.residualPredictionFlag) << what;
        }
        if (!w.baseModeFlag) {
            EXPECT_EQ(r.mbType, w.mbType) << what;
            // Types 3 and 4 carry a sub_mb_type for each quadrant. The intra type 5 passes this
            // condition too, so the subMbType entries of both records have to match there as well.
            const bool sub = w.mbType >= 3;
            for (uint32_t q = 0; q < 4; ++q) {
                if (sub) {
                    EXPECT_EQ(r.subMbType[q], w.subMbType[q]) << what << " quadrant " << q;
                }
                EXPECT_EQ(r.motionPredictionFlagL0[q], w.motionPredictionFlagL0[q]) << what << " quadrant " << q;
            }
        }
        EXPECT_EQ(r.codedBlockPattern, w.codedBlockPattern) << what;
        EXPECT_EQ(r.transformSize8x8Flag, w.transformSize8x8Flag) << what;
        // mb_qp_delta is in the stream only when there is a residual; with a cbp of 0 there is
        // nothing to read back.
        if (w.codedBlockPattern != 0) {
            EXPECT_EQ(r.mbQpDelta, w.mbQpDelta) << what;
        }
        // The counts matter beyond their own macroblock: those of the left and upper blocks select
        // the coeff_token table of later blocks, so one wrong count can derail the rest of the
        // slice.
        for (uint32_t k = 0; k < 16; ++k)
            EXPECT_EQ(r.totalCoeffLuma[k], w.totalCoeffLuma[k]) << what << " block " << k;
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(r.totalCoeffCb[k], w.totalCoeffCb[k]) << what << " Cb " << k;
            EXPECT_EQ(r.totalCoeffCr[k], w.totalCoeffCr[k]) << what << " Cr " << k;
        }
    }
};

// Partitions of a P macroblock: (mb_type, sub_mb_types).
struct Shape {
    // 0 is one 16x16 partition, 1 two 16x8, 2 two 8x16, 3 four 8x8, and 4 four 8x8 that all use
    // reference 0 without sending an index.
    uint8_t mbType;
    uint8_t subMbType[4];
};

// Fills the motion part of a record with random values. The references argument is the highest
// index, not a count: with 1 the draw is 0 or 1, with 0 always 0. Tests that need particular
// motion differences must set them after this call, since it overwrites all of mvd.
void SetInter(ZetH264MbData *mb, const Shape &shape, std::mt19937 &random, uint8_t references) {
    mb->kind = ZET_H264_MB_P;
    mb->mbType = shape.mbType;
    memcpy(mb->subMbType, shape.subMbType, 4);
    for (uint32_t q = 0; q < 4; ++q)
        mb->refIdxL0[q] = (uint8_t)(shape.mbType == 4 ? 0 : random() % (references + 1u));
    // Partitions share their first quadrant's reference.
    if (shape.mbType == 0)
        memset(mb->refIdxL0, mb->refIdxL0[0], 4);
    // For 16x8 the upper partition covers quadrants 0 and 1 and the lower one 2 and 3.
    if (shape.mbType == 1)
        mb->refIdxL0[1] = mb->refIdxL0[0], mb->refIdxL0[3] = mb->refIdxL0[2];
    // For 8x16 the left partition covers quadrants 0 and 2 and the right one 1 and 3.
    if (shape.mbType == 2)
        mb->refIdxL0[2] = mb->refIdxL0[0], mb->refIdxL0[3] = mb->refIdxL0[1];
    for (ZetH264MotionVector &v : mb->mvd)
        v = {(int16_t)((int)(random() % 2001) - 1000), (int16_t)((int)(random() % 401) - 200)};
}

TEST(H264EncCavlc, PMacroblocksReadBackRecordForRecord) {
    // One entry per macroblock, indexed by its address.
    const Shape shapes[] = {
        {0, {0, 0, 0, 0}}, {1, {0, 0, 0, 0}}, {2, {0, 0, 0, 0}}, {3, {0, 1, 2, 3}},
        {3, {3, 2, 1, 0}}, {3, {0, 0, 0, 0}}, {4, {1, 0, 3, 2}}, {4, {0, 0, 0, 0}},
    };
    std::mt19937 random(5);
    for (uint8_t references : {0, 1})
        for (bool transform8x8 : {false, true}) {
            PSlice slice(ZET_H264_ENC_SLICE_P, references);
            if (transform8x8)
                slice.Transform8x8Mode();
            for (uint32_t a = 0; a < PSlice::kCount; ++a) {
                ZetH264MbData *mb = &slice.records[a];
                SetInter(mb, shapes[a], random, references);
                mb->lumaQp = (uint8_t)(random() % 52);
                // 48 patterns: the low four bits are the luma quadrants and the rest is the chroma
                // value 0 to 2. For example 37 is luma 5 with chroma 2.
                const uint32_t cbp = random() % 48;
                slice.band->cbpLuma = (uint8_t)(cbp & 15);
                slice.band->cbpChroma = (uint8_t)(cbp >> 4);
                // The 8x8 transform is allowed only when no partition is smaller than 8x8. Types 0
                // to 2 qualify at once; for 3 and 4 the four sub types combined by OR must be 0.
                const bool any8x8 = shapes[a].mbType < 3 || (shapes[a].subMbType[0] | shapes[a].subMbType[1] |
                                                            shapes[a].subMbType[2] | shapes[a].subMbType[3]) == 0;
                // Without a luma cbp the flag is not coded and would read back as 0, so it is not
                // asked for either.
                mb->transformSize8x8Flag = transform8x8 && any8x8 && (cbp & 15) != 0;
                slice.Write(a, random);
            }
            slice.Walk();
            for (uint32_t a = 0; a < PSlice::kCount; ++a) {
                const std::string what = "references " + std::to_string(references) + " 8x8 " +
                                         std::to_string(transform8x8) + " macroblock " + std::to_string(a);
                slice.ExpectSame(a, what);
                const ZetH264MbData &w = slice.records[a], &r = slice.reader.layer.mbData[a];
                for (uint32_t q = 0; q < 4; ++q)
                    EXPECT_EQ(r.refIdxL0[q], w.refIdxL0[q]) << what << " quadrant " << q;
                // The parser keeps each (sub-)partition's mvd in its first block.
                static constexpr uint8_t kFirst[4][4] = {{0, 0, 0, 0}, {0, 2, 0, 0}, {0, 1, 0, 0}, {0, 1, 2, 3}};
                // Number of motion differences for sub types 8x8, 8x4, 4x8 and 4x4. Blocks are
                // numbered four to a quadrant, so an 8x4 split of quadrant 2 has its differences
                // in blocks 8 and 10.
                static constexpr uint8_t kCount[4] = {1, 2, 2, 4};
                std::vector<uint32_t> firsts;
                if (w.mbType == 0)
                    firsts = {0};
                else if (w.mbType == 1)
                    firsts = {0, 8};
                else if (w.mbType == 2)
                    firsts = {0, 4};
                else
                    for (uint32_t q = 0; q < 4; ++q)
                        for (uint32_t j = 0; j < kCount[w.subMbType[q]]; ++j)
                            firsts.push_back(4 * q + kFirst[w.subMbType[q]][j]);
                for (uint32_t block : firsts) {
                    EXPECT_EQ(r.mvd[block].x, w.mvd[block].x) << what << " block " << block;
                    EXPECT_EQ(r.mvd[block].y, w.mvd[block].y) << what << " block " << block;
                }
            }
            // The QP predictor follows every macroblock with a cbp; the parser's running QP agrees.
            EXPECT_EQ(slice.reader.context.qpY, slice.band->qpPred);
        }
}

// Motion vector differences about the sizes where the writer stops putting
// both components out together, and the longest codes the parser takes (31 bits).
TEST(H264EncCavlc, MotionDifferencesAtEveryCodeLengthReadBack) {
    // A component v is coded as se(v). 511 and -511 take 19 bits, while 512 takes 21, because its
    // code number 1023 plus 1 needs an eleventh bit. 32767 and -32767 map to 65533 and 65534, and
    // both take 31 bits; a magnitude of 32768 would take 33.
    const ZetH264MotionVector cases[PSlice::kCount] = {
        {511, -511}, {512, -512}, {-511, 512}, {32767, -32767}, {-32767, 0}, {0, 0}, {1000, -1}, {-200, 300},
    };
    std::mt19937 random(11);
    PSlice slice(ZET_H264_ENC_SLICE_P, 0);
    for (uint32_t a = 0; a < PSlice::kCount; ++a) {
        ZetH264MbData *mb = &slice.records[a];
        SetInter(mb, Shape{1, {0, 0, 0, 0}}, random, 0);
        mb->mvd[0] = cases[a];
        // The lower partition takes the next macroblock's case with its components swapped, so
        // each value is tried both as x and as y. Macroblock 0 gets {-512, 512} here.
        mb->mvd[8] = {cases[(a + 1) % PSlice::kCount].y, cases[(a + 1) % PSlice::kCount].x};
        mb->lumaQp = 26;
        slice.band->cbpLuma = (uint8_t)(a & 15);
        slice.band->cbpChroma = (uint8_t)(a % 3);
        slice.Write(a, random);
    }
    slice.Walk();
    for (uint32_t a = 0; a < PSlice::kCount; ++a) {
        const std::string what = "macroblock " + std::to_string(a);
        slice.ExpectSame(a, what);
        const ZetH264MbData &w = slice.records[a], &r = slice.reader.layer.mbData[a];
        for (uint32_t block : {0u, 8u}) {
            EXPECT_EQ(r.mvd[block].x, w.mvd[block].x) << what << " block " << block;
            EXPECT_EQ(r.mvd[block].y, w.mvd[block].y) << what << " block " << block;
        }
    }
}

TEST(H264EncCavlc, SkipRunsAndTheQpOfMacroblocksWithoutResidual) {
    std::mt19937 random(9);
    {
        // A slice of skips is one run: ue(8) = 0001001, then the stop bit.
        PSlice slice(ZET_H264_ENC_SLICE_P, 0);
        // Each skip writes no bits and only lengthens the run, which Walk then sends as a single
        // code of 7 bits; with the stop bit the slice is exactly one byte.
        for (uint32_t a = 0; a < PSlice::kCount; ++a) {
            slice.records[a].kind = ZET_H264_MB_P_SKIP;
            slice.records[a].lumaQp = 40;
            EXPECT_EQ(slice.Write(a, random), 0u);
            EXPECT_EQ(slice.records[a].lumaQp, 26) << "a skip takes the predictor's QP";
        }
        EXPECT_EQ(slice.skipRun, PSlice::kCount);
        slice.Walk();
        EXPECT_EQ(BitsOf(slice.buffer, 0, 8), "00010011");
        EXPECT_EQ(slice.band->writer.byteIndex, 1u);
    }
    // Skips around coded macroblocks; a cbp of 0 writes no mb_qp_delta and keeps the predictor.
    PSlice slice(ZET_H264_ENC_SLICE_P, 0);
    // Gives runs of 2, 1 and 0 in front of macroblocks 2, 4 and 5, and a run of 2 left over for
    // Walk to send.
    const bool skipped[PSlice::kCount] = {true, true, false, true, false, false, true, true};
    // 0x21 is chroma 2 with luma quadrant 0. The levels are still the constructor's zeros, so
    // macroblock 4 codes empty blocks, yet its nonzero cbp makes it send mb_qp_delta.
    const uint8_t cbps[PSlice::kCount] = {0, 0, 0, 0, 0x21, 0, 0, 0};
    ZetBitstream saved;
    for (uint32_t a = 0; a < PSlice::kCount; ++a) {
        ZetH264MbData *mb = &slice.records[a];
        if (skipped[a]) {
            mb->kind = ZET_H264_MB_P_SKIP;
        } else {
            SetInter(mb, {0, {0, 0, 0, 0}}, random, 0);
        }
        mb->lumaQp = (uint8_t)(a == 4 ? 30 : 45); // +4 for macroblock 4; the others have no residual
        slice.band->cbpLuma = cbps[a] & 15;
        slice.band->cbpChroma = cbps[a] >> 4;
        const uint32_t before = slice.band->writer.bitPosition, runBefore = slice.skipRun;
        // Taken before the call, since writing macroblock 4 moves the predictor from 26 to 30.
        const uint8_t qpPred = slice.band->qpPred;
        uint32_t residualBits;
        uint32_t bits = ZetH264WriteMbCavlc(&slice.layer, slice.band.get(), slice.neighbours[a], a, &residualBits,
                                            &saved, &slice.skipRun);
        EXPECT_EQ(bits, slice.band->writer.bitPosition - before) << a;
        // The run and its code length are only sent with a coded macroblock. Runs of 1 and 2 both
        // take 3 bits: run + 1 is 2 or 3, whose highest set bit is bit 1, and 2 * 1 + 1 = 3.
        if (!skipped[a]) {
            // The snapshot lies before ue(0), or after a longer run's ue(v).
            const uint32_t runBits = runBefore == 0 ? 0 : 2 * (31 - (uint32_t)__builtin_clz(runBefore + 1)) + 1;
            EXPECT_EQ(saved.bitPosition, before + runBits) << a;
            EXPECT_EQ(slice.skipRun, 0u);
        }
        // Applies to macroblocks 2 and 5: both ask for QP 45 and end up with the predictor, 26 for
        // the first and 30 for the second.
        if (!skipped[a] && cbps[a] == 0) {
            EXPECT_EQ(residualBits, 0u) << a;
            EXPECT_EQ(mb->lumaQp, qpPred) << "no residual: the predictor's QP";
            EXPECT_EQ(slice.band->qpPred, qpPred);
        }
    }
    EXPECT_EQ(slice.band->qpPred, 30);
    EXPECT_EQ(slice.records[4].mbQpDelta, 4);
    slice.Walk();
    for (uint32_t a = 0; a < PSlice::kCount; ++a)
        slice.ExpectSame(a, "macroblock " + std::to_string(a));
    EXPECT_EQ(slice.reader.context.qpY, 30);
}

TEST(H264EncCavlc, QpDeltaWrapsIntoItsRange) {
    struct Case {
        int32_t qp, predictor, delta;
    };
    // The coded delta lies in -26 to 25 and the QP is taken modulo 52. From 21 to 51 the plain
    // difference 30 is too large and becomes 30 - 52 = -22; from 51 to 0 it is -51 + 52 = 1. The
    // last two cases sit on the limits and do not wrap.
    const Case cases[] = {{30, 26, 4}, {51, 21, -22}, {21, 51, 22}, {0, 51, 1}, {51, 0, -1}, {0, 26, -26}, {51, 26, 25}};
    for (const Case &c : cases)
        EXPECT_EQ(ZetH264EncMbQpDelta(c.qp, c.predictor), c.delta) << c.qp << " after " << c.predictor;
}

TEST(H264EncCavlc, ScalableMacroblockFlagsReadBack) {
    std::mt19937 random(21);
    PSlice slice(ZET_H264_ENC_SLICE_EP, 1);
    slice.Transform8x8Mode();
    for (uint32_t a = 0; a < PSlice::kCount; ++a) {
        ZetH264MbData *mb = &slice.records[a];
        // Macroblocks 0, 3 and 6 use base mode, which sends no mb_type or motion of its own;
        // ExpectSame leaves those fields out for them.
        const bool base = a % 3 == 0;
        if (base) {
            mb->kind = ZET_H264_MB_INTRA_BASE;
            mb->baseModeFlag = 1;
            memset(mb->motionPredictionFlagL0, 1, 4);
        } else {
            SetInter(mb, {(uint8_t)(a % 2 ? 0 : 3), {0, 0, 0, 0}}, random, 1);
            mb->baseModeFlag = 0;
            for (uint32_t q = 0; q < 4; ++q)
                mb->motionPredictionFlagL0[q] = (uint8_t)(random() & 1);
            // A 16x16 partition sends a single motion prediction flag, so all four quadrants must
            // hold the same value to match the parsed record.
            if (mb->mbType == 0)
                memset(mb->motionPredictionFlagL0, mb->motionPredictionFlagL0[0], 4);
        }
        mb->residualPredictionFlag = (uint8_t)(a % 2);
        mb->lumaQp = 30;
        // Macroblock 4 has chroma residual only, yet asks for the 8x8 transform below. That flag
        // is coded only with a luma cbp, so the two records can agree only if the writer settles
        // the flag in its own record.
        slice.band->cbpLuma = (uint8_t)(a == 4 ? 0 : 15);
        slice.band->cbpChroma = 1;
        mb->transformSize8x8Flag = (uint8_t)(a % 4 == 0);
        slice.Write(a, random);
    }
    slice.Walk();
    for (uint32_t a = 0; a < PSlice::kCount; ++a)
        slice.ExpectSame(a, "macroblock " + std::to_string(a));
}

} // namespace

namespace {

TEST(H264EncCavlc, EveryCodedBlockPatternReadsBackInBothColumns) {
    std::mt19937 random(33);
    // 48 patterns in six slices of eight; the step works out because the macroblock count divides
    // 48.
    for (uint32_t first = 0; first < 48; first += PSlice::kCount) {
        PSlice slice(ZET_H264_ENC_SLICE_P, 0);
        for (uint32_t a = 0; a < PSlice::kCount; ++a) {
            ZetH264MbData *mb = &slice.records[a];
            const uint32_t cbp = first + a;
            // coded_block_pattern is mapped to its code number by one table column for Intra 4x4
            // and another for inter, so the two kinds alternate within a slice.
            if (a % 2) {
                // Intra 4x4 in a P slice: mb_type 5, the intra column.
                mb->kind = ZET_H264_MB_INTRA_4X4;
                mb->mbType = 5;
                for (uint8_t &mode : mb->intraPredModes) {
                    // The stored byte holds the mode in its low bits, 0x80 when the predicted mode
                    // is used as it is, and 0x40 when the mode lies above the predicted one. In
                    // that last case mode - 1 is sent, so mode 8 goes out as 7 and still fits
                    // three bits.
                    const uint32_t m = random() % 9;
                    // rem takes 3 bits: mode 8 only above the predicted mode, mode 0 only below it.
                    const bool below = m == 8 || (m != 0 && random() % 2);
                    mode = (uint8_t)(random() % 3 == 0 ? m | 0x80 : m | (below ? 0x40 : 0));
                }
                mb->intraChromaPredMode = (uint8_t)(random() % 4);
            } else {
                SetInter(mb, {0, {0, 0, 0, 0}}, random, 0);
            }
            mb->lumaQp = 26;
            slice.band->cbpLuma = (uint8_t)(cbp & 15);
            slice.band->cbpChroma = (uint8_t)(cbp >> 4);
            slice.Write(a, random);
        }
        slice.Walk();
        for (uint32_t a = 0; a < PSlice::kCount; ++a) {
            const std::string what = "cbp " + std::to_string(first + a);
            slice.ExpectSame(a, what);
            const ZetH264MbData &w = slice.records[a], &r = slice.reader.layer.mbData[a];
            if (w.kind != ZET_H264_MB_INTRA_4X4)
                continue;
            EXPECT_EQ(r.intraChromaPredMode, w.intraChromaPredMode) << what;
            // The parser keeps prev_intra4x4_pred_mode_flag << 7 | rem_intra4x4_pred_mode.
            for (uint32_t k = 0; k < 16; ++k) {
                const uint8_t mode = w.intraPredModes[k];
                // With 0x80 set the mode itself is not in the stream, so 0x83 is expected as plain
                // 0x80. Otherwise 0x45 gives 5 - 1 = 4 and 0x05 gives 5.
                const uint8_t expected = (mode & 0x80) ? 0x80 : (uint8_t)((mode & 15) - ((mode & 0x40) ? 1 : 0));
                EXPECT_EQ(r.intraPredModes[k], expected) << what << " block " << k;
            }
        }
    }
}

} // namespace
