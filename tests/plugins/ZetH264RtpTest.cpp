// Single NAL unit, STAP-A and FU-A packets against packets worked out by hand
// from RFC 6184, with the log lines each failure leaves.
#include "Os/ZetLog.h"
#include "ZetH264RtpTestSupport.h"
#include "support/ZetFailAtAllocator.h"

using namespace zet_h264_rtp_test;

namespace {

// The alias lets these tests use the shared fixture under a suite name of their own.
typedef H264RtpTest H264Rtp;

// The descriptions are looked up before the Initialize call here, so the registration must already
// stand. The extra Initialize and Uninitialize pair must then leave the category usable, as the
// last user has not gone yet.
TEST_F(H264Rtp, ModuleRegistersBothCategoriesAndCountsItsUsers) {
    EXPECT_STREQ(ZetLogGetCategoryDescription(ZetLogGetCategoryId("ZetH264Payload")), "H.264 Payload Formatting");
    EXPECT_STREQ(ZetLogGetCategoryDescription(ZetLogGetCategoryId("ZetH264SvcPacketTracker")),
                 "State of received and non-received packets in an H.264 SVC RTP stream");
    ASSERT_TRUE(ZetH264PayloadInitialize());
    ZetH264PayloadUninitialize();
    EXPECT_EQ(gZetH264PayloadLogCategory, ZetLogGetCategoryId("ZetH264Payload"));
}

// The type is the low five bits, whatever F and NRI say: 0x74 & 0x1F is 20, a VCL unit, and 0xFC &
// 0x1F is 28, FU-A. Types 0 and 31 and an empty packet all come out as unknown.
TEST_F(H264Rtp, PacketTypeComesFromTheFirstByte) {
    struct Case {
        Bytes packet;
        ZetH264PacketType type;
        const char *name;
    };
    const Case cases[] = {
        {{}, ZET_H264_PACKET_TYPE_UNKNOWN, "unknown H.264 packet type"},
        {{0x00}, ZET_H264_PACKET_TYPE_UNKNOWN, "unknown H.264 packet type"},
        {{0x1F}, ZET_H264_PACKET_TYPE_UNKNOWN, "unknown H.264 packet type"},
        {{0x41, 0x9A}, ZET_H264_PACKET_TYPE_SINGLE_VCL, "single VCL NAL unit"},
        {{0x65}, ZET_H264_PACKET_TYPE_SINGLE_VCL, "single VCL NAL unit"},
        {{0x74}, ZET_H264_PACKET_TYPE_SINGLE_VCL, "single VCL NAL unit"},
        {{0x06}, ZET_H264_PACKET_TYPE_SINGLE_NON_VCL, "single non-VCL NAL unit"},
        {{0x6E}, ZET_H264_PACKET_TYPE_SINGLE_NON_VCL, "single non-VCL NAL unit"}, // prefix unit
        {{0x73}, ZET_H264_PACKET_TYPE_SINGLE_NON_VCL, "single non-VCL NAL unit"},
        {{0x15}, ZET_H264_PACKET_TYPE_SINGLE_NON_VCL, "single non-VCL NAL unit"},
        {{0x17}, ZET_H264_PACKET_TYPE_SINGLE_NON_VCL, "single non-VCL NAL unit"},
        {{0x78}, ZET_H264_PACKET_TYPE_STAP_A, "STAP-A"},
        {{0x19}, ZET_H264_PACKET_TYPE_STAP_B, "STAP-B"},
        {{0x1A}, ZET_H264_PACKET_TYPE_MTAP16, "MTAP16"},
        {{0x1B}, ZET_H264_PACKET_TYPE_MTAP24, "MTAP24"},
        {{0xFC}, ZET_H264_PACKET_TYPE_FU_A, "FU-A"},
        {{0x1D}, ZET_H264_PACKET_TYPE_FU_B, "FU-B"},
        {{0x7E}, ZET_H264_PACKET_TYPE_PACSI, "PACSI"},
    };
    for (const Case &c : cases) {
        Buffer packet(c.packet, allocator_);
        EXPECT_EQ(ZetH264RtpPacketGetType(packet), c.type) << Hex(c.packet);
        EXPECT_STREQ(ZetH264PacketTypeGetName(ZetH264RtpPacketGetType(packet)), c.name) << Hex(c.packet);
    }
    // Values cast from plain numbers must still get a printable name, since the name function may
    // be handed a type that no packet produced.
    EXPECT_STREQ(ZetH264PacketTypeGetName((ZetH264PacketType)3), "unknown H.264 packet type");
    EXPECT_STREQ(ZetH264PacketTypeGetName((ZetH264PacketType)31), "unknown H.264 packet type");
}

// The header is type 24 with F set if a unit has it and the largest NRI of the units. For 0x41
// (NRI 2) and 0x67 (NRI 3) that is 0x60 | 0x18 = 0x78; for 0x21 and 0x86 it is 0x80 | 0x20 | 0x18
// = 0xB8. Each unit follows behind a 16-bit big-endian size. No units at all is valid and gives
// the bare header 0x18.
TEST_F(H264Rtp, StapAWriterBuildsTheHeaderFromItsUnits) {
    struct Case {
        std::vector<Bytes> units;
        Bytes packet;
    };
    const Case cases[] = {
        {{}, {0x18}},
        // NRI is the largest of the units' (3 from the SPS).
        {{{0x41, 0xAA}, {0x67, 0x42}}, {0x78, 0x00, 0x02, 0x41, 0xAA, 0x00, 0x02, 0x67, 0x42}},
        // F from the second unit, NRI 1 from the first.
        {{{0x21, 0x01}, {0x86, 0x02}}, {0xB8, 0x00, 0x02, 0x21, 0x01, 0x00, 0x02, 0x86, 0x02}},
        // A PACSI as unit 0, a prefix unit and a coded slice extension after it.
        {{{0x7E, 0x80, 0x00, 0x03, 0x00}, {0x6E, 0x80, 0x00, 0x03}, {0x34, 0x80, 0x00, 0x03, 0x99}},
         {0x78, 0x00, 0x05, 0x7E, 0x80, 0x00, 0x03, 0x00, 0x00, 0x04, 0x6E,
          0x80, 0x00, 0x03, 0x00, 0x05, 0x34, 0x80, 0x00, 0x03, 0x99}},
    };
    for (const Case &c : cases) {
        Units units(c.units, allocator_);
        // Old content, shared with another view, is dropped and the other view keeps it.
        Buffer out({0xDE, 0xAD, 0xBE, 0xEF}, allocator_);
        ZetDataBuffer other;
        ZetDataBufferConstructCopy(&other, out);
        ASSERT_TRUE(ZetH264RtpPacketBuildStapA(units, out, allocator_)) << Hex(c.packet);
        EXPECT_EQ(out.bytes(), c.packet);
        // bitPos counts bits and is left at the end of the packet, 72 for the nine-byte case.
        EXPECT_EQ(out.get()->bitPos, 8 * c.packet.size());
        // The space is reserved exactly: one header byte plus two size bytes and the content per
        // unit, so 1 + 4 + 4 = 9 in the second case.
        EXPECT_EQ(ZetDataBufferGetCapacity(out), c.packet.size());
        EXPECT_EQ(BytesOf(&other), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
        ZetDataBufferDestruct(&other);
    }
    EXPECT_TRUE(PayloadLog().empty());
}

// Type 30 is refused here at index 1, although the writer accepts it as unit 0. Aggregation and
// fragmentation types cannot be nested in a STAP-A. For 0x1F the log shows 0 (31): the number in
// brackets is the raw low five bits, the one before it is not. A refusal must leave the output as
// it was and log exactly one line.
TEST_F(H264Rtp, StapAWriterRefusesUnitsItCannotCarry) {
    struct Case {
        std::vector<Bytes> units;
        const char *error;
    };
    const Case cases[] = {
        {{{0x65, 0x01}, {0x7E, 0x80, 0x00, 0x03, 0x00}}, "Bad NAL type 30 (30) for NAL unit 1 of STAP"},
        {{{0x78, 0x00}}, "Bad NAL type 24 (24) for NAL unit 0 of STAP"},
        {{{0x41}, {0x19, 0x00}}, "Bad NAL type 25 (25) for NAL unit 1 of STAP"},
        {{{0x1A}}, "Bad NAL type 26 (26) for NAL unit 0 of STAP"},
        {{{0x1B}}, "Bad NAL type 27 (27) for NAL unit 0 of STAP"},
        {{{0x7C, 0x85}}, "Bad NAL type 28 (28) for NAL unit 0 of STAP"},
        {{{0x1D}}, "Bad NAL type 29 (29) for NAL unit 0 of STAP"},
        {{{0x00}}, "Bad NAL type 0 (0) for NAL unit 0 of STAP"},
        {{{0x41}, {0x1F}}, "Bad NAL type 0 (31) for NAL unit 1 of STAP"},
        {{{0x41}, {}}, "Bad NAL length 0 for NAL 1"},
        {{{0x41}, Bytes(65536, 0x41)}, "Bad NAL length 65536 for NAL 1"},
    };
    for (const Case &c : cases) {
        // Cleared per case, so the comparison below sees the lines of this case alone.
        log_.clear();
        Units units(c.units, allocator_);
        Buffer out({0x01, 0x02}, allocator_);
        EXPECT_FALSE(ZetH264RtpPacketBuildStapA(units, out, allocator_)) << c.error;
        EXPECT_EQ(out.bytes(), (Bytes{0x01, 0x02})) << c.error;
        EXPECT_EQ(PayloadLog(), std::vector<std::string>{std::string("ERROR|") + c.error});
    }
    // The largest unit a size field can carry is accepted.
    Units largest({Bytes(65535, 0x41)}, allocator_);
    Buffer out;
    EXPECT_TRUE(ZetH264RtpPacketBuildStapA(largest, out, allocator_));
    // 65535 is the top of the 16-bit size field; with the header byte and the size itself the
    // packet has 1 + 2 + 65535 bytes.
    EXPECT_EQ(out.get()->length, 65538u);
}

// A packet is accepted only if its units end exactly at its last byte, and a header with nothing
// behind it is an empty but valid packet. A fault drops the units already read as well: in the
// third case 0x41 0xAA parses, then one byte is left where a two-byte size is needed, and the
// vector ends up empty. The number in the error is the index of the unit that failed.
TEST_F(H264Rtp, StapAReaderSplitsExactlyToThePacketEnd) {
    struct Case {
        Bytes packet;
        bool ok;
        std::vector<Bytes> units;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {{0x18, 0x00, 0x02, 0x41, 0xAA, 0x00, 0x01, 0x06}, true, {{0x41, 0xAA}, {0x06}}, {}},
        {{0x78}, true, {}, {}},
        {{0x18, 0x00, 0x02, 0x41, 0xAA, 0x00}, false, {}, {"ERROR|Error parsing STAP-A NAL 1"}},
        {{0x18, 0x00, 0x02, 0x41, 0xAA, 0x00, 0x05, 0x06},
         false,
         {},
         {"DEBUG|nal length too big for packet: nalLen 5 > remainingBytes 1", "ERROR|Error parsing STAP-A NAL 1"}},
        {{0x18, 0x00, 0x00, 0x00, 0x01, 0x06},
         false,
         {},
         {"DEBUG|NAL is zero length", "ERROR|Error parsing STAP-A NAL 0"}},
        {{}, false, {}, {"ERROR|Packet is zero length"}},
        {{0x65, 0x00, 0x01, 0x41}, false, {}, {"ERROR|Packet is not a STAP-A"}},
    };
    for (const Case &c : cases) {
        log_.clear();
        Buffer packet(c.packet, allocator_);
        Units units({{0x09, 0x10}}, allocator_); // emptied first, whatever the outcome
        EXPECT_EQ(ZetH264RtpPacketParseStapA(packet, units), c.ok) << Hex(c.packet);
        EXPECT_EQ(units.bytes(), c.units) << Hex(c.packet);
        EXPECT_EQ(PayloadLog(), c.log) << Hex(c.packet);
        // The units are views of the packet's block.
        for (ZetSizeT i = 0; i < ZetVector_ZetDataBufferSize(units); ++i)
            EXPECT_EQ(ZetVector_ZetDataBufferAt(units, i)->block, packet.get()->block);
    }
}

// The cursor keeps its place in the packet's own bitPos, so repeated calls on one packet walk
// through its units. A false return has two meanings, and error tells them apart: false at the end
// of the packet, true for a fault.
TEST_F(H264Rtp, StapACursorTellsTheCleanEndFromAFault) {
    Buffer packet({0x18, 0x00, 0x01, 0x09, 0x00}, allocator_);
    ZetDataBuffer unit;
    // Preset to the opposite of what is expected, here and below, so a call that forgot to write
    // the flag would be caught.
    ZetBool error = ZET_TRUE;
    ASSERT_TRUE(ZetH264RtpPacketGetNextNalFromStapA(packet, &unit, &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(BytesOf(&unit), Bytes{0x09});
    // The unit is destructed only after a call that returned true; the failing calls below hand
    // out nothing to release.
    ZetDataBufferDestruct(&unit);
    // One byte is left: a fault, and the position stays before it.
    EXPECT_FALSE(ZetH264RtpPacketGetNextNalFromStapA(packet, &unit, &error));
    EXPECT_TRUE(error);
    // Header, size and one-byte unit take 8 + 16 + 8 = 32 bits.
    EXPECT_EQ(packet.get()->bitPos, 32u);

    Buffer headerOnly({0x18}, allocator_);
    error = ZET_TRUE;
    EXPECT_FALSE(ZetH264RtpPacketGetNextNalFromStapA(headerOnly, &unit, &error));
    EXPECT_FALSE(error);
    // An empty packet and one of another type (0x1C is FU-A) are faults, not a clean end.
    for (const Bytes &notStapA : {Bytes{}, Bytes{0x1C, 0x00, 0x01, 0x09}}) {
        Buffer b(notStapA, allocator_);
        error = ZET_FALSE;
        EXPECT_FALSE(ZetH264RtpPacketGetNextNalFromStapA(b, &unit, &error));
        EXPECT_TRUE(error) << Hex(notStapA);
    }
}

// The first byte keeps F and NRI of the unit header and takes type 28: 0x65 becomes 0x60 | 0x1C =
// 0x7C. The second holds S (0x80), E (0x40) and the unit's type. Offsets count from the unit
// header and end is exclusive, but the header byte itself is not sent: 0..3 of the IDR unit
// carries 0x11 0x22 only, and 0..1 carries no payload at all.
TEST_F(H264Rtp, FuAWriterMarksFirstAndLastFragments) {
    const Bytes idr = {0x65, 0x11, 0x22, 0x33, 0x44};
    struct Case {
        Bytes unit;
        ZetSizeT offset, end;
        Bytes packet;
    };
    const Case cases[] = {
        // The whole unit as one fragment is still a first fragment only: S = 1, E = 0.
        {idr, 0, 5, {0x7C, 0x85, 0x11, 0x22, 0x33, 0x44}},
        {idr, 0, 3, {0x7C, 0x85, 0x11, 0x22}},
        {idr, 2, 3, {0x7C, 0x05, 0x22}},
        {idr, 3, 5, {0x7C, 0x45, 0x33, 0x44}},
        {idr, 0, 1, {0x7C, 0x85}},
        {{0xE1, 0x01, 0x02}, 2, 3, {0xFC, 0x41, 0x02}},
    };
    for (const Case &c : cases) {
        Units unit({c.unit}, allocator_);
        // Starts longer than the longest packet of the table, so leftover old bytes would show up
        // in the comparison.
        Buffer out({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}, allocator_);
        ASSERT_TRUE(ZetH264RtpPacketBuildFuA(ZetVector_ZetDataBufferAt(unit, 0), c.offset, c.end, out, allocator_));
        EXPECT_EQ(out.bytes(), c.packet) << c.offset << ".." << c.end;
        EXPECT_EQ(out.get()->bitPos, 8 * c.packet.size());
    }
}

// In order: an end past the unit, an offset behind the end, an empty range, and an empty unit,
// which has no header to take the type from. The output must keep its byte in each case.
TEST_F(H264Rtp, FuAWriterRefusesARangeOutsideTheUnit) {
    const struct {
        Bytes unit;
        ZetSizeT offset, end;
    } cases[] = {{{0x65, 0x11, 0x22}, 0, 4}, {{0x65, 0x11, 0x22}, 3, 2}, {{0x65, 0x11}, 0, 0}, {{}, 0, 0}};
    for (const auto &c : cases) {
        Buffer unit(c.unit, allocator_);
        Buffer out({0x01}, allocator_);
        EXPECT_FALSE(ZetH264RtpPacketBuildFuA(unit, c.offset, c.end, out, allocator_)) << c.offset << ".." << c.end;
        EXPECT_EQ(out.bytes(), Bytes{0x01});
    }
}

// The header joins the top three bits of the first byte with the low five of the second: 0x7C 0x85
// gives 0x60 | 0x05 = 0x65. Two bytes are the minimum, and a fragment without payload is valid. S
// and E set together are accepted on reading, although the writer does not produce that pair for a
// whole unit.
TEST_F(H264Rtp, FuAReaderRebuildsTheUnitHeader) {
    struct Case {
        Bytes packet;
        bool ok;
        Bytes payload;
        bool start, end;
        uint8_t header;
        const char *error;
    };
    const Case cases[] = {
        {{0x7C, 0x85}, true, {}, true, false, 0x65, nullptr},
        {{0x7C, 0xC5, 0xAA}, true, {0xAA}, true, true, 0x65, nullptr},
        {{0xFC, 0x41, 0x01, 0x02}, true, {0x01, 0x02}, false, true, 0xE1, nullptr},
        {{0x1C, 0x14, 0x80}, true, {0x80}, false, false, 0x14, nullptr},
        {{0x7C}, false, {}, false, false, 0, "ERROR|Packet is too short for a FU-A"},
        {{}, false, {}, false, false, 0, "ERROR|Packet is too short for a FU-A"},
        {{0x65, 0x85}, false, {}, false, false, 0, "ERROR|Packet is not a FU-A"},
    };
    for (const Case &c : cases) {
        log_.clear();
        Buffer packet(c.packet, allocator_);
        ZetDataBuffer payload;
        ZetBool start = ZET_FALSE, end = ZET_FALSE;
        uint8_t header = 0;
        ASSERT_EQ(ZetH264RtpPacketParseFuA(packet, &payload, &start, &end, &header), c.ok) << Hex(c.packet);
        if (c.ok) {
            EXPECT_EQ(BytesOf(&payload), c.payload);
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(end, c.end);
            EXPECT_EQ(header, c.header);
            // The payload is a view that starts behind the two header bytes, not a copy. The
            // pointer is compared only when there are bytes to point at.
            if (!c.payload.empty()) {
                EXPECT_EQ(payload.data, packet.get()->data + 2);
            }
            // Only a successful parse leaves a payload to destruct, so the failure branch must not
            // do it.
            ZetDataBufferDestruct(&payload);
            EXPECT_TRUE(PayloadLog().empty());
        } else {
            EXPECT_EQ(PayloadLog(), std::vector<std::string>{c.error});
        }
    }
}

// Types 5, 7, 8, 13 and 15 count by type alone. Types 14 and 20 count only if bit 0x40 of the next
// byte is set, so 0xC0 matches and 0x80 does not; if that byte is absent the answer is false with
// no log line. A STAP-A is searched unit by unit up to the first match, and a PACSI is examined
// inside it but unsupported on its own. For FU-A the type comes from the second byte, so each
// fragment of an IDR slice counts, while the SVC flag can be read only in a start fragment.
TEST_F(H264Rtp, IntraTestLooksForIdrParameterSetsAndTheSvcIdrFlag) {
    struct Case {
        Bytes packet;
        bool intra;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {{0x65, 0x88}, true, {}},
        {{0x67, 0x42}, true, {}},
        {{0x68}, true, {}},
        {{0x6D, 0x00}, true, {}},
        {{0x6F, 0x00}, true, {}},
        {{0x41, 0x9A}, false, {}},
        {{0x06, 0x05}, false, {}},
        {{0x74, 0xC0, 0x00, 0x03}, true, {}}, // coded slice extension with I = 1
        {{0x74, 0x80, 0x00, 0x03}, false, {}},
        {{0x6E, 0xC0, 0x00, 0x03}, true, {}}, // prefix unit with I = 1
        {{0x6E}, false, {}},
        {{0x18, 0x00, 0x02, 0x41, 0x9A, 0x00, 0x02, 0x67, 0x42}, true, {}},
        {{0x18, 0x00, 0x02, 0x41, 0x9A}, false, {}},
        {{0x18, 0x00, 0x05, 0x7E, 0xC0, 0x00, 0x03, 0x00}, true, {}},
        {{0x18, 0x00, 0x01, 0x68, 0x00}, true, {}}, // found before the trailing byte
        {{0x18, 0x00, 0x05, 0x41},
         false,
         {"DEBUG|nal length too big for packet: nalLen 5 > remainingBytes 1", "ERROR|Error parsing STAP-A"}},
        {{0x7C, 0x85, 0xAA}, true, {}},
        {{0x7C, 0x05, 0xAA}, true, {}}, // a middle fragment of an IDR slice
        {{0x5C, 0x81, 0xAA}, false, {}},
        {{0x7C, 0x94, 0xC0, 0x00}, true, {}},  // start of a coded slice extension, I = 1
        {{0x7C, 0x14, 0xC0, 0x00}, false, {}}, // not a start: no SVC header in it
        {{0x7C, 0x94}, false, {}},
        {{0x7C}, false, {"ERROR|Packet is too short for a FU-A", "ERROR|Error parsing FU-A"}},
        {{0x7E, 0xC0, 0x00, 0x03, 0x00}, false, {"ERROR|Unsupported NAL unit type 30"}},
        {{0x19, 0x00}, false, {"ERROR|Unsupported NAL unit type 25"}},
        {{}, false, {"ERROR|Unsupported NAL unit type 0"}},
    };
    for (const Case &c : cases) {
        log_.clear();
        Buffer packet(c.packet, allocator_);
        EXPECT_EQ(ZetH264RtpPacketContainsIntraOrParameterSet(packet), c.intra) << Hex(c.packet);
        EXPECT_EQ(PayloadLog(), c.log) << Hex(c.packet);
        // The search must not move the caller's read position, even though walking a STAP-A with
        // the cursor advances bitPos. The packet can therefore still be parsed from its start
        // afterwards.
        EXPECT_EQ(packet.get()->bitPos, 0u);
    }
}

// Pass 0 runs the STAP-A writer and pass 1 the FU-A writer, each with a fresh allocator meant to
// refuse the first request.
TEST_F(H264Rtp, WritersThatCannotReserveLeaveTheOutputAlone) {
    Units units({{0x41, 0x01}}, allocator_);
    for (int writer = 0; writer < 2; ++writer) {
        ZetFailAtAllocator failing(allocator_, 0);
        Buffer out({0x01, 0x02}, allocator_);
        ZetDataBuffer shared;
        ZetDataBufferConstructCopy(&shared, out); // so that the writer must allocate
        const ZetBool ok = writer == 0
                               ? ZetH264RtpPacketBuildStapA(units, out, failing)
                               : ZetH264RtpPacketBuildFuA(ZetVector_ZetDataBufferAt(units, 0), 0, 2, out, failing);
        EXPECT_FALSE(ok);
        EXPECT_EQ(out.bytes(), (Bytes{0x01, 0x02}));
        // Comparing the blocks as well as the bytes shows that the output was not detached from
        // its shared block on the way to the failure.
        EXPECT_EQ(out.get()->block, shared.block);
        ZetDataBufferDestruct(&shared);
    }
}

// The packet is well formed and only the vector uses the failing allocator, so the append is the
// one step that can go wrong. The inner cause is logged first, then the index of the unit.
TEST_F(H264Rtp, StapAReaderThatCannotAppendEmptiesTheVector) {
    Buffer packet({0x18, 0x00, 0x01, 0x41, 0x00, 0x01, 0x06}, allocator_);
    ZetFailAtAllocator failing(allocator_, 0);
    ZetVector_ZetDataBuffer units;
    ZetVector_ZetDataBufferConstructDefault(&units, failing);
    EXPECT_FALSE(ZetH264RtpPacketParseStapA(packet, &units));
    EXPECT_TRUE(ZetVector_ZetDataBufferEmpty(&units));
    EXPECT_EQ(PayloadLog(), (std::vector<std::string>{"ERROR|Unable to append NAL to NAL vector",
                                                      "ERROR|Error parsing STAP-A NAL 0"}));
    // The vector was constructed by hand, so it is destructed by hand, also after a failed parse.
    ZetVector_ZetDataBufferDestruct(&units);
}

} // namespace
