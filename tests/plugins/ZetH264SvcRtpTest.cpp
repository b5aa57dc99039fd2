// The SVC NAL unit header, PACSI and the layer query against bytes worked out
// by hand from RFC 6190 (header: F NRI type | R I PRID | N DID QID | TID U D O RR).
#include "plugins/ZetH264SvcRtp.h"
#include "ZetH264RtpTestSupport.h"
#include "support/ZetFailAtAllocator.h"

using namespace zet_h264_rtp_test;

namespace {

// Gives the shared fixture a suite name of its own for these tests.
typedef H264RtpTest H264SvcRtp;

// F 1, NRI 2, type 20 | R 1, I 1, PRID 42 | N 1, DID 5, QID 9 | TID 6, U 1, D 0, O 1, RR 11.
const Bytes kHeaderBytes = {0xD4, 0xEA, 0xD9, 0xD7};
// R and the two RR bits have no field here: the reader checks them and the writer supplies them.
// 0xD9, for instance, is 1 101 1001, which gives N 1, DID 5 and QID 9.
const ZetH264SvcNalHeader kHeader = {1, 2, 20, 1, 42, 1, 5, 9, 6, 1, 0, 1};

// An SVC header of the given type and ids, NRI 3, R 1 and RR 11, other flags 0.
Bytes SvcHeader(uint8_t type, uint8_t t, uint8_t d, uint8_t q, bool idr = false) {
    // Unlike SvcUnit in the packetiser tests, N and O stay 0. Type 30 with t 3, d 2 and q 1 gives
    // 7E 80 21 63.
    return {uint8_t(0x60 | type), uint8_t(0x80 | (idr ? 0x40 : 0)), uint8_t(d << 4 | q), uint8_t(t << 5 | 0x03)};
}

// Puts the 16-bit big-endian size in front that STAP-A and PACSI use for contained units: 06 05
// becomes 00 02 06 05.
Bytes Sized(const Bytes &unit) { return Concat({{uint8_t(unit.size() >> 8), uint8_t(unit.size())}, unit}); }

TEST_F(H264SvcRtp, HeaderReaderTakesTheTwelveFields) {
    // The bytes around the header show that reading starts at the bit position and stops after 32
    // bits, at bit 40; the trailing 0x01 stays unread.
    Buffer b(Concat({{0xAB}, kHeaderBytes, {0x01}}), allocator_);
    b.get()->bitPos = 8;
    ZetH264SvcNalHeader h;
    ZetH264SvcNalHeaderConstruct(&h);
    ASSERT_EQ(ZetH264SvcNalHeaderParse(&h, b), &h);
    EXPECT_TRUE(ZetH264SvcNalHeaderEqual(&h, &kHeader));
    EXPECT_EQ(b.get()->bitPos, 40u);

    Buffer whole(kHeaderBytes, allocator_);
    // Reset, so that the match below cannot be left over from the first parse.
    ZetH264SvcNalHeaderConstruct(&h);
    ASSERT_EQ(ZetH264SvcNalHeaderParseFromStart(&h, whole), &h);
    EXPECT_TRUE(ZetH264SvcNalHeaderEqual(&h, &kHeader));
    // The FromStart variant reads from bit 0 and leaves the position as it found it.
    EXPECT_EQ(whole.get()->bitPos, 0u);
}

TEST_F(H264SvcRtp, HeaderReaderRefusesReservedBitsAndShortInput) {
    // R must be 1 and both RR bits must be set; anything else, or fewer than 32 bits, is refused.
    const Bytes refused[] = {
        {0xD4, 0x6A, 0xD9, 0xD7}, // R = 0
        {0xD4, 0xEA, 0xD9, 0xD6}, // reserved 10
        {0xD4, 0xEA, 0xD9, 0xD5}, // reserved 01
        {0xD4, 0xEA, 0xD9, 0xD4}, // reserved 00
        {0xD4, 0xEA, 0xD9},       // 24 bits
        {},
    };
    for (const Bytes &bytes : refused) {
        Buffer b(bytes, allocator_);
        // A refused parse has to leave the caller's record and the read position as they were.
        ZetH264SvcNalHeader h = kHeader;
        EXPECT_EQ(ZetH264SvcNalHeaderParse(&h, b), nullptr) << Hex(bytes);
        EXPECT_EQ(b.get()->bitPos, 0u);
        EXPECT_EQ(ZetH264SvcNalHeaderParseFromStart(&h, b), nullptr) << Hex(bytes);
        EXPECT_TRUE(ZetH264SvcNalHeaderEqual(&h, &kHeader)) << Hex(bytes);
    }
    // Refusal is reported through the null result alone; nothing is logged.
    EXPECT_TRUE(PayloadLog().empty());
}

TEST_F(H264SvcRtp, HeaderWriterAppendsAtThePositionWithTheFixedBits) {
    Buffer out({0xAB}, allocator_);
    // Writing starts at the bit position, so the byte already there is kept and the position ends
    // at 8 + 32 = 40.
    out.get()->bitPos = 8;
    ASSERT_TRUE(ZetH264SvcNalHeaderWrite(&kHeader, out, allocator_));
    EXPECT_EQ(out.bytes(), Concat({{0xAB}, kHeaderBytes}));
    EXPECT_EQ(out.get()->bitPos, 40u);

    ZetH264SvcNalHeader zero;
    ZetH264SvcNalHeaderConstruct(&zero);
    Buffer empty;
    ASSERT_TRUE(ZetH264SvcNalHeaderWrite(&zero, empty, allocator_));
    // Even an all-zero record produces the fixed bits: R as 0x80 in the second byte and RR as 0x03
    // in the fourth.
    EXPECT_EQ(empty.bytes(), (Bytes{0x00, 0x80, 0x00, 0x03}));
}

TEST_F(H264SvcRtp, SettersRefuseOutOfRangeValuesAndKeepTheField) {
    struct Case {
        ZetBool (*set)(ZetH264SvcNalHeader *, uint8_t);
        // A pointer to member lets one loop check each setter against the field it is meant to
        // change.
        uint8_t ZetH264SvcNalHeader::*field;
        uint8_t largest;
    };
    // The limits follow from the field widths: 2 bits for NRI, 6 for PRID, 3 for DID, 4 for QID
    // and 3 for TID.
    const Case cases[] = {
        {ZetH264SvcNalHeaderSetNri, &ZetH264SvcNalHeader::nri, 3},
        {ZetH264SvcNalHeaderSetPriorityId, &ZetH264SvcNalHeader::priorityId, 63},
        {ZetH264SvcNalHeaderSetDependencyId, &ZetH264SvcNalHeader::dependencyId, 7},
        {ZetH264SvcNalHeaderSetQualityId, &ZetH264SvcNalHeader::qualityId, 15},
        {ZetH264SvcNalHeaderSetTemporalId, &ZetH264SvcNalHeader::temporalId, 7},
    };
    for (const Case &c : cases) {
        ZetH264SvcNalHeader h;
        ZetH264SvcNalHeaderConstruct(&h);
        EXPECT_TRUE(c.set(&h, c.largest));
        EXPECT_EQ(h.*c.field, c.largest);
        // With 1 stored, a setter that masked instead of refusing would show up: 64 cut to six
        // bits gives 0, and 255 gives 63.
        EXPECT_TRUE(c.set(&h, 1));
        EXPECT_FALSE(c.set(&h, uint8_t(c.largest + 1)));
        EXPECT_FALSE(c.set(&h, 255));
        EXPECT_EQ(h.*c.field, 1) << int(c.largest);
    }
}

TEST_F(H264SvcRtp, PacsiReaderHandlesTheOptionalFields) {
    // The bytes 7E 80 21 63, 32 bits in all, so the flags byte of each valid row ends at bit 40.
    const Bytes header = SvcHeader(30, 3, 2, 1);
    struct Case {
        Bytes unit;
        bool ok;
        uint8_t x, y, a, p, c, s, e, tl0;
        uint16_t idr;
        uint32_t endBit; // where the header-only reader stops
        std::vector<Bytes> units;
    };
    // The flags byte reads X Y T A P C S E from the top bit, so 0x8D is X, P, C and E. Y adds
    // three bytes and T two, which moves the end from bit 40 to 64, 56 or, with both, 80. The
    // refused rows lack the flags byte, one byte of the Y fields or one byte of DONC, or have R =
    // 0.
    const Case cases[] = {
        // Y = 0: no TL0PICIDX or IDRPICID; X P C E set.
        {Concat({header, {0x8D}}), true, 1, 0, 0, 1, 1, 0, 1, 0, 0, 40, {}},
        // Y = 1, S set, TL0PICIDX 0x12, IDRPICID 0x3456.
        {Concat({header, {0x42, 0x12, 0x34, 0x56}}), true, 0, 1, 0, 0, 0, 1, 0, 0x12, 0x3456, 64, {}},
        // Y = 1, T = 1, A set: two bytes of DONC skipped, then one contained unit.
        {Concat({header, {0x70, 0x12, 0x34, 0x56, 0xAB, 0xCD}, Sized({0x06, 0x05})}),
         true,
         0,
         1,
         1,
         0,
         0,
         0,
         0,
         0x12,
         0x3456,
         80,
         {{0x06, 0x05}}},
        // Y = 0, T = 1.
        {Concat({header, {0x20, 0xAB, 0xCD}, Sized({0x06}), Sized({0x0C, 0xFF})}),
         true,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         56,
         {{0x06}, {0x0C, 0xFF}}},
        {header, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}},
        {Concat({header, {0x40, 0x12, 0x34}}), false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}},
        {Concat({header, {0x20, 0xAB}}), false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}},
        {Concat({{0x7E, 0x00, 0x20, 0x63}, {0x00}}), false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}}, // R = 0
    };
    for (const Case &c : cases) {
        Buffer unit(c.unit, allocator_);
        ZetH264SvcPacsiInfo info;
        ZetH264SvcPacsiInfoConstruct(&info);
        info.tl0PicIdx = 99; // a reader with Y = 0 sets both to 0
        info.idrPicId = 999;
        ZetH264SvcPacsiInfo before = info;
        // A refused unit must leave the position at 0 and the record unchanged, including the two
        // values preset above.
        if (!c.ok) {
            EXPECT_EQ(ZetH264SvcPacsiParse(&info, unit), nullptr) << Hex(c.unit);
            EXPECT_EQ(unit.get()->bitPos, 0u);
            EXPECT_EQ(memcmp(&info, &before, sizeof info), 0);
            continue;
        }
        ASSERT_EQ(ZetH264SvcPacsiParse(&info, unit), &info) << Hex(c.unit);
        // The header-only reader stops where the contained units begin and does not touch them.
        EXPECT_EQ(unit.get()->bitPos, c.endBit) << Hex(c.unit);
        EXPECT_EQ(info.header.nalUnitType, 30);
        EXPECT_EQ(info.header.temporalId, 3);
        EXPECT_EQ(info.header.dependencyId, 2);
        EXPECT_EQ(info.header.qualityId, 1);
        // T is left out because the record does not keep it; it just tells the reader to skip
        // DONC.
        const uint8_t flags[] = {info.x, info.y, info.a, info.p, info.c, info.s, info.e};
        const uint8_t expected[] = {c.x, c.y, c.a, c.p, c.c, c.s, c.e};
        EXPECT_EQ(memcmp(flags, expected, sizeof flags), 0) << Hex(c.unit);
        EXPECT_EQ(info.tl0PicIdx, c.tl0);
        EXPECT_EQ(info.idrPicId, c.idr);

        ZetH264SvcPacsi pacsi;
        ZetH264SvcPacsiConstruct(&pacsi, allocator_);
        // The first parse has moved the position to endBit, so this also shows that the FromStart
        // variant ignores it.
        ASSERT_EQ(ZetH264SvcPacsiParseWithNalUnitsFromStart(&pacsi, unit, allocator_), &pacsi) << Hex(c.unit);
        EXPECT_EQ(memcmp(&pacsi.info, &info, sizeof info), 0);
        EXPECT_EQ(Units::BytesOfAll(&pacsi.nalUnits), c.units);
        // Contained units refer to the packet's own memory block instead of copying their bytes.
        for (ZetSizeT i = 0; i < ZetVector_ZetDataBufferSize(&pacsi.nalUnits); ++i)
            EXPECT_EQ(ZetVector_ZetDataBufferAt(&pacsi.nalUnits, i)->block, unit.get()->block);
        ZetH264SvcPacsiDestruct(&pacsi);
    }
}

TEST_F(H264SvcRtp, PacsiUnitListMustEndExactlyAtTheUnitEnd) {
    // With all flags 0 the unit list starts right behind the flags byte.
    const Bytes head = Concat({SvcHeader(30, 0, 0, 0), {0x00}});
    // In the last row the size says 3 but two bytes remain.
    const Bytes refused[] = {
        Concat({head, Sized({0x06}), {0x00}}),       // one byte left over
        Concat({head, {0x00, 0x00}, Sized({0x06})}), // size 0
        Concat({head, {0x00, 0x03, 0x06, 0x05}}),    // size beyond the unit
    };
    for (const Bytes &bytes : refused) {
        Buffer unit(bytes, allocator_);
        ZetH264SvcPacsi pacsi;
        ZetH264SvcPacsiConstruct(&pacsi, allocator_);
        // The record starts with a unit and a flag that the input does not have. Both must
        // survive, so the parser may replace the record's contents only after the whole list has
        // proved valid.
        Buffer kept({0x0C}, allocator_);
        ASSERT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, kept, 0));
        pacsi.info.e = 1;
        EXPECT_EQ(ZetH264SvcPacsiParseWithNalUnits(&pacsi, unit, allocator_), nullptr) << Hex(bytes);
        EXPECT_EQ(unit.get()->bitPos, 0u);
        EXPECT_EQ(pacsi.info.e, 1);
        EXPECT_EQ(Units::BytesOfAll(&pacsi.nalUnits), std::vector<Bytes>{{0x0C}});
        ZetH264SvcPacsiDestruct(&pacsi);
    }
}

TEST_F(H264SvcRtp, PacsiWriterWritesTZeroAndTheUnits) {
    ZetH264SvcPacsi pacsi;
    ZetH264SvcPacsiConstruct(&pacsi, allocator_);
    // With type 30 in place of 20 the first byte changes from 0xD4 to 0xDE, and the other three
    // stay the same.
    pacsi.info.header = kHeader;
    pacsi.info.header.nalUnitType = 30;
    pacsi.info.x = pacsi.info.a = pacsi.info.s = pacsi.info.e = 1;
    pacsi.info.tl0PicIdx = 0x12;
    pacsi.info.idrPicId = 0x3456;
    const Bytes header = {0xDE, 0xEA, 0xD9, 0xD7};

    // Without Y the two picture ids are left out although they are set in the record.
    Buffer noY;
    ASSERT_TRUE(ZetH264SvcPacsiWrite(&pacsi.info, noY, allocator_));
    EXPECT_EQ(noY.bytes(), Concat({header, {0x93}})); // X A S E, T = 0, nothing after

    pacsi.info.y = 1;
    Buffer withY({0xFF}, allocator_);
    withY.get()->bitPos = 8;
    ASSERT_TRUE(ZetH264SvcPacsiWrite(&pacsi.info, withY, allocator_));
    // Y adds 0x40 to the flags, turning 0x93 into 0xD3, and brings TL0PICIDX and the big-endian
    // IDRPICID behind them.
    EXPECT_EQ(withY.bytes(), Concat({{0xFF}, header, {0xD3, 0x12, 0x34, 0x56}}));
    // 8 bits already there, 32 of header, 8 of flags and 24 of picture ids.
    EXPECT_EQ(withY.get()->bitPos, 72u);

    Buffer sei({0x06, 0x05, 0x01}, allocator_), filler({0x0C}, allocator_);
    ASSERT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, sei, 0));
    // Index -1 appends, so the filler unit follows the SEI.
    ASSERT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, filler, -1));
    Buffer full;
    ASSERT_TRUE(ZetH264SvcPacsiWriteWithNalUnits(&pacsi, full, allocator_));
    EXPECT_EQ(full.bytes(), Concat({header, {0xD3, 0x12, 0x34, 0x56}, Sized({0x06, 0x05, 0x01}), Sized({0x0C})}));
    EXPECT_EQ(full.get()->bitPos, 8 * full.get()->length);
    ZetH264SvcPacsiDestruct(&pacsi);
}

TEST_F(H264SvcRtp, PacsiWriterRefusesUnitsNoSizeFieldCanCarry) {
    // The size field has 16 bits, so 65535 is the largest unit it can state, and the reader
    // refuses size 0.
    for (const Bytes &bad : {Bytes{}, Bytes(65536, 0x06)}) {
        ZetH264SvcPacsi pacsi;
        ZetH264SvcPacsiConstruct(&pacsi, allocator_);
        ZetDataBuffer unit;
        ASSERT_NE(ZetDataBufferConstruct(&unit, bad.data(), bad.size(), allocator_), nullptr);
        // Pushed straight into the vector, because the insert function refuses such units itself.
        // The vector takes the unit over, so it is not destructed here.
        ASSERT_TRUE(ZetVector_ZetDataBufferPushBackTaken(&pacsi.nalUnits, &unit));
        Buffer out({0x01}, allocator_);
        EXPECT_FALSE(ZetH264SvcPacsiWriteWithNalUnits(&pacsi, out, allocator_));
        // A refused write leaves the output as it was, with no half-written header.
        EXPECT_EQ(out.bytes(), Bytes{0x01});
        ZetH264SvcPacsiDestruct(&pacsi);
    }
    // Units are copied whole: a position inside a byte is refused rather than written half.
    ZetH264SvcPacsi pacsi;
    ZetH264SvcPacsiConstruct(&pacsi, allocator_);
    Buffer unit({0x0C}, allocator_);
    ASSERT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, unit, 0));
    Buffer out({0x01}, allocator_);
    out.get()->bitPos = 3;
    EXPECT_FALSE(ZetH264SvcPacsiWriteWithNalUnits(&pacsi, out, allocator_));
    EXPECT_EQ(out.bytes(), Bytes{0x01});
    ZetH264SvcPacsiDestruct(&pacsi);
}

TEST_F(H264SvcRtp, PacsiListInsertAndRemoveByIndex) {
    ZetH264SvcPacsi pacsi;
    ZetH264SvcPacsiConstruct(&pacsi, allocator_);
    Buffer a({0x01}, allocator_), b({0x02}, allocator_), c({0x03}, allocator_), d({0x04}, allocator_);
    Buffer empty, huge(Bytes(65536, 0x06), allocator_);
    // The list grows as {2}, {1, 2}, {1, 2, 4} and {1, 2, 3, 4}. An index equal to the size
    // appends, so 4 would still be accepted while 5 is refused.
    EXPECT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, b, 0));
    EXPECT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, a, 0));
    EXPECT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, d, 2)); // at the end
    EXPECT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, c, 2));
    EXPECT_FALSE(ZetH264SvcPacsiInsertNalUnit(&pacsi, a, 5)); // beyond the end
    // Units that no size field could describe are turned away here, before they reach the writer.
    EXPECT_FALSE(ZetH264SvcPacsiInsertNalUnit(&pacsi, huge, 0));
    EXPECT_FALSE(ZetH264SvcPacsiInsertNalUnit(&pacsi, empty, 0));
    EXPECT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, a, int16_t(-32768))); // any negative index appends
    EXPECT_EQ(Units::BytesOfAll(&pacsi.nalUnits), (std::vector<Bytes>{{0x01}, {0x02}, {0x03}, {0x04}, {0x01}}));
    EXPECT_EQ(ZetVector_ZetDataBufferAt(&pacsi.nalUnits, 0)->block, a.get()->block); // shared, not copied

    // Five units are listed, so index 5 is out of range and ignored. Removing index 1 leaves {1,
    // 3, 4, 1}, and index 3 is then the last one.
    ZetH264SvcPacsiRemoveNalUnit(&pacsi, 5);
    ZetH264SvcPacsiRemoveNalUnit(&pacsi, 1);
    ZetH264SvcPacsiRemoveNalUnit(&pacsi, 3);
    EXPECT_EQ(Units::BytesOfAll(&pacsi.nalUnits), (std::vector<Bytes>{{0x01}, {0x03}, {0x04}}));

    ZetH264SvcPacsi copy;
    ASSERT_EQ(ZetH264SvcPacsiConstructCopy(&copy, &pacsi), &copy);
    // A copied record has its own list but shares the memory blocks of the units.
    EXPECT_EQ(ZetVector_ZetDataBufferAt(&copy.nalUnits, 1)->block, c.get()->block);
    // Makes the two lists differ, so the assignment has something to restore; the copy must not
    // lose its first unit with it.
    ZetH264SvcPacsiRemoveNalUnit(&pacsi, 0);
    ASSERT_EQ(ZetH264SvcPacsiAssign(&pacsi, &copy), &pacsi);
    EXPECT_EQ(Units::BytesOfAll(&pacsi.nalUnits), Units::BytesOfAll(&copy.nalUnits));
    ZetH264SvcPacsiDestruct(&copy);
    ZetH264SvcPacsiDestruct(&pacsi);
}

TEST_F(H264SvcRtp, LayerInfoIsTheSmallestOverTheSvcUnits) {
    const Bytes pacsi = Concat({SvcHeader(30, 3, 2, 1), {0x00}});
    // Neither unit is smallest in all three ids: the prefix has t 2, d 1, q 2 and the slice t 1, d
    // 0, q 3.
    const Bytes prefixT2 = SvcHeader(14, 2, 1, 2);
    const Bytes sliceT1 = Concat({SvcHeader(20, 1, 0, 3), {0xAA}});
    struct Case {
        Bytes packet;
        bool ok;
        uint8_t t, d, q;
        std::vector<std::string> log;
    };
    // The minimum is taken per id, so prefix and slice together give 1, 0, 2. A valid PACSI in
    // front overrides this with its own 3, 2, 1, while one with R = 0 is passed over. In the FU-A
    // rows 0x94 is the start bit plus type 20, followed by the rest of the SVC header; without the
    // start bit, or with type 5, there is nothing to read.
    const Case cases[] = {
        {Concat({SvcHeader(20, 2, 1, 0), {0xAA}}), true, 2, 1, 0, {}},
        {SvcHeader(20, 7, 7, 15), true, 7, 7, 15, {}},
        {{0x65, 0x88, 0x84}, false, 255, 255, 255, {}}, // AVC slice
        {{0x74, 0x80, 0x10}, false, 255, 255, 255, {}}, // too short for the header
        {{0x74, 0x00, 0x10, 0x43}, false, 255, 255, 255, {}},
        {prefixT2, false, 255, 255, 255, {}}, // single non-VCL
        {Concat({{0x18}, Sized(prefixT2), Sized(sliceT1)}), true, 1, 0, 2, {}},
        {Concat({{0x18}, Sized(pacsi), Sized(prefixT2), Sized(sliceT1)}), true, 3, 2, 1, {}},
        {Concat({{0x18}, Sized(Concat({{0x7E, 0x00, 0x10, 0x43}, {0x00}})), Sized(sliceT1)}), true, 1, 0, 3, {}},
        {Concat({{0x18}, Sized({0x41, 0x9A}), Sized({0x06, 0x05})}), false, 255, 255, 255, {}},
        {Concat({{0x18}, Sized(sliceT1), {0x00}}), false, 1, 0, 3, {"ERROR|Error parsing STAP-A"}},
        {Concat({{0x7C, 0x94}, {0x80, 0x10, 0x43}}), true, 2, 1, 0, {}},
        {Concat({{0x7C, 0x94}, {0x80, 0x10}}), false, 255, 255, 255, {}},
        {Concat({{0x7C, 0x14}, {0x80, 0x10, 0x43}}), false, 255, 255, 255, {}},
        {Concat({{0x7C, 0x85}, {0x80, 0x10, 0x43}}), false, 255, 255, 255, {}},
        {{0x7C}, false, 255, 255, 255, {"ERROR|Packet is too short for a FU-A", "ERROR|Error parsing FU-A"}},
        {{0x19, 0x00}, false, 255, 255, 255, {"ERROR|Unsupported NAL unit type 25"}},
        {{}, false, 255, 255, 255, {"ERROR|Unsupported NAL unit type 0"}},
    };
    for (const Case &c : cases) {
        // The log is shared by the fixture, so lines of the previous case must go first.
        log_.clear();
        Buffer packet(c.packet, allocator_);
        // Zeros differ from the 255 expected where no layer was found, which shows that the
        // outputs are written on failure too.
        uint8_t t = 0, d = 0, q = 0;
        EXPECT_EQ(ZetH264SvcRtpPacketGetLayerInfo(packet, &t, &d, &q), c.ok) << Hex(c.packet);
        // A false result does not imply 255: the STAP-A with a stray byte at the end still reports
        // the ids found before the error.
        EXPECT_EQ((std::vector<int>{t, d, q}), (std::vector<int>{c.t, c.d, c.q})) << Hex(c.packet);
        EXPECT_EQ(PayloadLog(), c.log) << Hex(c.packet);
        log_.clear();
        // The three outputs are optional, and leaving them out must not change the answer.
        EXPECT_EQ(ZetH264SvcRtpPacketGetLayerInfo(packet, nullptr, nullptr, nullptr), c.ok);
    }
}

TEST_F(H264SvcRtp, PacsiParseThatCannotAllocateKeepsTheRecord) {
    // The unit is well formed, so the parse can fail here just because of the allocator.
    Buffer unit(Concat({SvcHeader(30, 0, 0, 0), {0x00}, Sized({0x06})}), allocator_);
    ZetFailAtAllocator failing(allocator_, 0);
    ZetH264SvcPacsi pacsi;
    ZetH264SvcPacsiConstruct(&pacsi, allocator_);
    // The input has S = 0, so a record overwritten before the failure would lose this 1.
    pacsi.info.s = 1;
    EXPECT_EQ(ZetH264SvcPacsiParseWithNalUnitsFromStart(&pacsi, unit, failing), nullptr);
    EXPECT_EQ(pacsi.info.s, 1);
    // No partly built list may be left in the record either.
    EXPECT_TRUE(ZetVector_ZetDataBufferEmpty(&pacsi.nalUnits));
    ZetH264SvcPacsiDestruct(&pacsi);
}

} // namespace
