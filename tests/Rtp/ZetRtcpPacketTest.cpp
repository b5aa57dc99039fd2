/*
 * Feeds hand-written RTCP datagrams to the parser, reads the records that come out, and writes
 * them back to compare bytes. The fixture holds one compound that parsing reuses, so a later
 * datagram meets whatever an earlier one left in it. Other cases build records field by field and
 * push counts and lengths up to their limits and one past them. Predicted lengths are compared
 * with the bytes really written, because callers size packets by them. The remaining cases check
 * the logged failures, the cutting of a compound into size-limited pieces, and the splitting of
 * PRIV items.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Rtp/ZetRtcpPacket.h"
#include "ZetRtcpTestSupport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Hand-written subpackets (big-endian, lengths in words minus one).
const ZetBytes kRr8 = {0x80, 0xC9, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05};
// 0x81 means version 2 with one report block. The length field 0x0D is 13, so the packet has 14
// words or 56 bytes: 28 up to the end of the sender info and 24 for the block, which leaves 4 for
// the extension.
const ZetBytes kSrWithExtension = {0x81, 0xC8, 0x00, 0x0D, 0x11, 0x11, 0x11, 0x11, 0xE1, 0x23, 0x45, 0x67, 0x89,
                                   0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00,
                                   0x4E, 0x20, // sender info
                                   0x22, 0x22, 0x22, 0x22, 0x40, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x05, 0x00,
                                   0x00, 0x00, 0x07, 0x45, 0x67, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00, // one report block
                                   0xDE, 0xAD, 0xBE, 0xEF};                                          // extension
// The item takes 2 + 3 bytes after the SSRC. The three zeros end the item list and fill the chunk
// to a word boundary: 4 + 4 + 5 + 3 = 16 bytes, hence length field 3.
const ZetBytes kSdesCname = {0x81, 0xCA, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05,
                             0x01, 0x03, 'a',  'b',  'c',  0x00, 0x00, 0x00};
// Header, source and counted reason fill 4 + 4 + 1 + 3 = 12 bytes exactly, so no zeros follow the
// text. One more character, as in kByeFour, makes 13 bytes and needs three zeros to reach 16.
const ZetBytes kByeShort = {0x81, 0xCB, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x03, 'b', 'y', 'e'};
const ZetBytes kByeFour = {0x81, 0xCB, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x04, 'a', 'b', 'c', 'd', 0x00, 0x00, 0x00};
// The low five bits of 0x85 are 5. In a report they would count blocks; for a type the parser has
// no record for they are kept as the subtype.
const ZetBytes kUnknown207 = {0x85, 0xCF, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8};
const ZetBytes kApp = {0x80, 0xCC, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 'T', 'E', 'S', 'T', 0x01, 0x02, 0x03, 0x04};

// Records come from allocator_ and datagram strings from datagramAllocator_, so a test can count
// what the records alone allocate. The compound is declared after the allocator it uses and is
// therefore destroyed before it.
class RtcpPacketTest : public ::testing::Test {
  protected:
    // Replaces the contents of compound_ with the datagram's records. The string goes out of scope
    // on return, so whatever a test reads from the records afterwards must not point into it.
    // References taken from compound_ before a further call must not be relied on.
    bool parse(const ZetBytes &datagram) {
        ZetTestString s(datagram, datagramAllocator_); // not counted with the records
        return ZetRtcpPacketAssignFromNetworkPacket(compound_, s) != ZET_FALSE;
    }
    std::vector<uint32_t> types() {
        std::vector<uint32_t> t;
        for (size_t i = 0; i < compound_.count(); ++i)
            t.push_back(compound_.at(i)->type);
        return t;
    }
    // Serialises one record on its own, without the rule that a compound begins with a report, and
    // checks on the way that the predicted length equals the length written.
    ZetBytes written(const ZetRtcpSubpacket *record) {
        ZetTestString out(ZetBytes{}, allocator_);
        EXPECT_TRUE(ZetRtcpSubpacketWritePacket(record, out));
        EXPECT_EQ(out.get()->length, ZetRtcpSubpacketGetPacketLength(record));
        return out.bytes();
    }

    ZetTestAllocator datagramAllocator_;
    ZetTestAllocator allocator_;
    ZetTestCompound compound_{allocator_};
};

// Each datagram goes through both entry points: assignment into the reused compound_, and
// construction of a new packet. Padding is taken off before the body is read. In the APP case the
// packet has 20 bytes and a padding count of 5, so 15 remain; header, SSRC and name use 12, and
// the 3 data bytes left are not a whole word. In the BYE with an unused word, the reason ends at
// byte 10 and rounds up to 12, but the length field claims 16.
TEST_F(RtcpPacketTest, DatagramsParseAsAWholeOrFail) {
    struct Case {
        const char *what;
        ZetBytes datagram;
        // The empty list doubles as the failure marker, so a datagram that parses must yield at
        // least one record.
        std::vector<uint32_t> types; // empty: the datagram fails
    } cases[] = {
        {"three bytes", {0x80, 0xC9, 0x00}, {}},
        {"version 1", {0x40, 0xC9, 0x00, 0x01, 0, 0, 0, 5}, {}},
        {"length past the end", {0x80, 0xC9, 0x00, 0x02, 0, 0, 0, 5}, {}},
        {"RR with RC 0", kRr8, {201}},
        {"RR with length 0", {0x80, 0xC9, 0x00, 0x00}, {}},
        {"type 207 subtype 5", kUnknown207, {207}},
        {"SR with an extension", kSrWithExtension, {200}},
        {"SDES item type 9", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 5, 0x09, 0x01, 'x', 0x00}, {}},
        {"SDES chunk starting with the terminator", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 5, 0, 0, 0, 0}, {}},
        {"SDES item running into the body end", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 5, 0x01, 0x02, 'x', 'y'}, {}},
        {"SDES with SC 0 and no body", {0x80, 0xCA, 0x00, 0x00}, {202}},
        {"SDES with SC 0 and a body", {0x80, 0xCA, 0x00, 0x01, 0, 0, 0, 0}, {}},
        {"BYE without sources", {0x80, 0xCB, 0x00, 0x00}, {}},
        {"BYE whose reason overruns the body", {0x81, 0xCB, 0x00, 0x02, 0, 0, 0, 5, 0x04, 'x', 'y', 'z'}, {}},
        {"BYE whose reason leaves a word unused",
         {0x81, 0xCB, 0x00, 0x03, 0, 0, 0, 5, 0x01, 'x', 0, 0, 0, 0, 0, 0},
         {}},
        {"a compound",
         ZetCat({kRr8, kSdesCname, kByeShort, kByeFour, kUnknown207, kApp}),
         {201, 202, 203, 203, 207, 204}},
        {"padding on the last subpacket", ZetCat({kRr8, {0xA1, 0xCB, 0x00, 0x02, 0, 0, 0, 9, 0, 0, 0, 4}}), {201, 203}},
        {"padding on a subpacket before the last", ZetCat({{0xA0, 0xC9, 0x00, 0x01, 0, 0, 0, 5}, kByeShort}), {}},
        {"padding count beyond the body", ZetCat({kRr8, {0xA1, 0xCB, 0x00, 0x02, 0, 0, 0, 9, 0, 0, 0, 9}}), {}},
        {"padding count 0", ZetCat({kRr8, {0xA1, 0xCB, 0x00, 0x02, 0, 0, 0, 9, 0, 0, 0, 0}}), {}},
        {"padding cutting an APP's data to 3 bytes",
         ZetCat({kRr8, {0xA0, 0xCC, 0x00, 0x04, 0, 0, 0, 5, 'T', 'E', 'S', 'T', 1, 2, 3, 4, 5, 6, 7, 5}}),
         {}},
    };
    for (const Case &c : cases) {
        const bool parsed = parse(c.datagram);
        // Compared even when the case should fail: one bad subpacket refuses the whole datagram,
        // including the sound kRr8 in front of it in the padding cases.
        EXPECT_EQ(parsed, !c.types.empty()) << c.what;
        if (parsed) {
            EXPECT_EQ(types(), c.types) << c.what;
        }
        ZetTestCompound fresh(allocator_);
        ZetTestString s(c.datagram, allocator_);
        ZetRtcpPacket made;
        // A null result means that nothing was constructed, which is why made is destructed only
        // on success.
        ZetRtcpPacket *result = ZetRtcpPacketConstructFromNetworkPacket(&made, s, allocator_);
        EXPECT_EQ(result != nullptr, !c.types.empty()) << c.what;
        if (result != nullptr)
            ZetRtcpPacketDestruct(&made);
    }
}

// One record of each kind is read field by field and then written again. The wire values use
// distinct bytes where they can, so that a swapped or shifted field shows up.
TEST_F(RtcpPacketTest, ParsedRecordsHoldTheWireValuesAndWriteBackByteForByte) {
    ASSERT_TRUE(parse(ZetCat({kSrWithExtension, kSdesCname, kByeShort, kByeFour, kUnknown207, kApp})));
    // This reference points into compound_ and holds as long as nothing is parsed into it again.
    const ZetRtcpSr &sr = compound_.at(0)->sr;
    EXPECT_EQ(sr.ssrc, 0x11111111u);
    // The two NTP words join with the seconds on top: 0xE1234567 and 0x89ABCDEF.
    EXPECT_EQ(sr.ntpTimestamp, 0xE123456789ABCDEFull);
    EXPECT_EQ(sr.rtpTimestamp, 0x01020304u);
    EXPECT_EQ(sr.packetCount, 100u);
    EXPECT_EQ(sr.octetCount, 20000u);
    // A fatal check, because the next line reads element 0 and an empty vector has none.
    ASSERT_EQ(ZetVector_ZetRtcpReportBlockSize(&sr.reports), 1u);
    const ZetRtcpReportBlock &block = sr.reports.begin[0];
    EXPECT_EQ(block.ssrc, 0x22222222u);
    EXPECT_EQ(block.fractionLost, 0x40);
    // The wire bytes FF FF FF would be -1 as a signed 24-bit number. The record keeps the raw
    // 16777215, so a reader who wants a signed loss has to extend the sign.
    EXPECT_EQ(block.cumulativeLost, 0xFFFFFFu) << "not sign-extended";
    EXPECT_EQ(block.extendedHighestSequence, 0x00010005u);
    EXPECT_EQ(block.jitter, 7u);
    EXPECT_EQ(block.lastSr, 0x45670000u);
    EXPECT_EQ(block.delaySinceLastSr, 0x00018000u);
    // The extension is whatever follows the counted blocks: 56 - 28 - 24 = 4 bytes.
    EXPECT_EQ(sr.extension.length, 4u);

    const ZetRtcpSdes &sdes = compound_.at(1)->sdes;
    ASSERT_EQ(ZetVector_ZetRtcpSdesChunkSize(&sdes.chunks), 1u);
    EXPECT_EQ(sdes.chunks.begin[0].ssrc, 5u);
    EXPECT_STREQ(ZetRtcpSdesChunkFindItem(&sdes.chunks.begin[0].items, ZET_RTCP_SDES_CNAME), "abc");
    // A missing item gives a null pointer and not an empty string, so callers must test the result
    // before using it as text.
    EXPECT_EQ(ZetRtcpSdesChunkFindItem(&sdes.chunks.begin[0].items, ZET_RTCP_SDES_NAME), nullptr);
    EXPECT_STREQ(ZetStringCStr(&compound_.at(2)->bye.reason), "bye");
    EXPECT_STREQ(ZetStringCStr(&compound_.at(3)->bye.reason), "abcd");
    EXPECT_EQ(compound_.at(4)->unknown.subtype, 5);
    EXPECT_STREQ(ZetStringCStr(&compound_.at(5)->app.name), "TEST");

    const ZetBytes expected[] = {kSrWithExtension, kSdesCname, kByeShort, kByeFour, kUnknown207, kApp};
    for (size_t i = 0; i < ZET_COUNTOF(expected); ++i)
        EXPECT_EQ(written(compound_.at(i)), expected[i]) << "record " << i;
    // The field counts words minus one: 7 words of header and sender info give 6, the block adds 6
    // and the extension 1, which makes 13 or 0x0D.
    EXPECT_EQ(kSrWithExtension[3], 6 + 6 * 1 + 1) << "length field of an SR with one block and one extension word";
    ZetTestString all(ZetBytes{}, allocator_);
    // Writing the compound must equal joining the single records: 56 + 16 + 12 + 16 + 12 + 16 =
    // 128 bytes, with nothing added between them.
    ASSERT_TRUE(ZetRtcpPacketGetNetworkPacket(compound_, all));
    EXPECT_EQ(all.bytes(), ZetCat({kSrWithExtension, kSdesCname, kByeShort, kByeFour, kUnknown207, kApp}));
    EXPECT_EQ(ZetRtcpPacketGetNetworkPacketLength(compound_), all.bytes().size());
}

// Parsing overwrites the records slot by slot. A slot whose type stays the same keeps its storage,
// while a slot whose type changes has to give up the old contents first.
TEST_F(RtcpPacketTest, RecordsAreReusedInPlaceAndSameShapesAllocateNothing) {
    const ZetBytes five = ZetCat({kRr8, kSdesCname, kByeShort, kUnknown207, kApp});
    ASSERT_TRUE(parse(five));
    ASSERT_EQ(compound_.count(), 5u);
    // Kept to compare addresses after a later parse; equal addresses show that the item array was
    // neither freed nor reallocated.
    const ZetRtcpSdesItem *items = compound_.at(1)->sdes.chunks.begin[0].items.begin;

    ZetBytes sameShape = five;
    // These offsets change values but no lengths: byte 7 ends the RR's SSRC, byte 19 is the second
    // letter of the CNAME (8 + 11) and byte 34 the second letter of the BYE reason (24 + 10).
    sameShape[7] = 6, sameShape[19] = 'x', sameShape[34] = 'B';
    const size_t before = allocator_.allocations();
    ASSERT_TRUE(parse(sameShape));
    EXPECT_EQ(allocator_.allocations(), before) << "a datagram of the same shape allocates nothing";
    EXPECT_EQ(compound_.at(0)->rr.ssrc, 6u);
    EXPECT_STREQ(ZetStringCStr(&compound_.at(1)->sdes.chunks.begin[0].items.begin[0].value), "axc");
    EXPECT_STREQ(ZetStringCStr(&compound_.at(2)->bye.reason), "bBe");

    // With five slots in use, three records arrive. Slot 1 is an SDES again, slot 2 turns from BYE
    // to APP, and the count must fall to 3.
    ASSERT_TRUE(parse(ZetCat({kRr8, kSdesCname, kApp})));
    EXPECT_EQ(types(), (std::vector<uint32_t>{201, 202, 204}));
    EXPECT_EQ(compound_.at(1)->sdes.chunks.begin[0].items.begin, items) << "the SDES kept its storage";
    EXPECT_STREQ(ZetStringCStr(&compound_.at(2)->app.name), "TEST") << "the BYE slot became an APP";
}

TEST_F(RtcpPacketTest, ByeAndReportWritersKeepTheirFieldsInRange) {
    // Captures the whole test, so that the loop at the end can check that no refusal here logs in
    // the ZetRtcp category.
    ZetLogCapture log;
    ZetRtcpSubpacket record;
    ZetVector_ZetUint32 sources;
    ZetVector_ZetUint32ConstructDefault(&sources, allocator_);
    const uint32_t five = 5;
    ZetVector_ZetUint32PushBack(&sources, &five);
    ZetTestString bye("bye", allocator_), four("abcd", allocator_);
    ASSERT_NE(ZetRtcpByeConstructFull(&record, &sources, bye, allocator_), nullptr);
    EXPECT_EQ(written(&record), kByeShort);
    // Replacing the reason in place must also change the padding, from none at 12 bytes to three
    // zeros at 16.
    ASSERT_TRUE(ZetRtcpByeSetReason(&record, four));
    EXPECT_EQ(written(&record), kByeFour);
    // The loop below constructs into the same variable, so its contents have to be released first.
    ZetRtcpSubpacketDestruct(&record);

    // The count field has five bits, hence at most 31 blocks or chunks; the item length has eight,
    // hence 255. A chunk with a 3-byte item takes 4 + 2 + 3 bytes, ended and filled to 12. With
    // 255 bytes it is 261, which becomes 264.
    struct Case {
        const char *what;
        size_t blocks, chunks, itemLength;
        size_t length; // 0: refused
    } cases[] = {
        {"SR with 31 blocks", 31, 0, 0, 28 + 24 * 31},  {"SR with 32 blocks", 32, 0, 0, 0},
        {"SDES with 31 chunks", 0, 31, 3, 4 + 31 * 12}, {"SDES with 32 chunks", 0, 32, 3, 0},
        {"SDES item of 255 bytes", 0, 1, 255, 4 + 264}, {"SDES item of 256 bytes", 0, 1, 256, 0},
    };
    for (const Case &c : cases) {
        ZetTestCompound compound(allocator_);
        // The SR comes first in the SDES cases too, since a compound without a leading report
        // would be refused for that reason and hide the limit under test.
        ZetRtcpSrConstruct(&record, 1, 2, 3, 4, 5, allocator_);
        for (size_t i = 0; i < c.blocks; ++i) {
            ZetRtcpReportBlock block = {(uint32_t)i, 0, 0, 0, 0, 0, 0};
            // Adding the 32nd block succeeds. The limit applies when the record is measured or
            // written, where 32 blocks give length 0 and a refusal.
            ASSERT_TRUE(ZetRtcpReportAddBlock(&record, &block));
        }
        const ZetSizeT srLength = ZetRtcpSubpacketGetPacketLength(&record);
        compound.add(&record);
        ZetRtcpSdesConstruct(&record, allocator_);
        const std::string text(c.itemLength, 'n');
        ZetTestString value(text.c_str(), allocator_);
        // Using i as the SSRC opens a new chunk for each item; a repeated SSRC would not raise the
        // chunk count.
        for (size_t i = 0; i < c.chunks; ++i)
            ASSERT_TRUE(ZetRtcpSdesAddItem(&record, (uint32_t)i, ZET_RTCP_SDES_CNAME, value));
        const ZetSizeT sdesLength = c.chunks > 0 ? ZetRtcpSubpacketGetPacketLength(&record) : 0;
        compound.add(&record);
        EXPECT_EQ(c.blocks > 0 ? srLength : sdesLength, c.length) << c.what;
        ZetTestString out(ZetBytes{}, allocator_);
        EXPECT_EQ(ZetRtcpPacketGetNetworkPacket(compound, out) != ZET_FALSE, c.length != 0) << c.what;
        EXPECT_EQ(ZetRtcpPacketGetNetworkPacketLength(compound) != 0, c.length != 0) << c.what;
        if (c.length != 0) {
            // Parses the largest accepted packets back and writes them again, so reader and writer
            // must agree at the limits as well.
            ZetTestCompound again(allocator_);
            ZetTestString rewritten(ZetBytes{}, allocator_);
            ASSERT_TRUE(ZetRtcpPacketAssignFromNetworkPacket(again, out)) << c.what;
            ASSERT_TRUE(ZetRtcpPacketGetNetworkPacket(again, rewritten));
            EXPECT_EQ(rewritten.bytes(), out.bytes()) << c.what;
        }
    }
    ZetVector_ZetUint32Destruct(&sources);
    for (const ZetLogCapture::Entry &e : log.entries())
        EXPECT_NE(e.category, "ZetRtcp") << e.message;
}

// Length, writing and both checked copies refuse a compound that starts with an SDES. Plain
// assignment copies it all the same, so a holder of such a copy cannot count on being able to send
// it.
TEST_F(RtcpPacketTest, CompoundsMustBeginWithAReport) {
    ZetRtcpSubpacket record;
    ZetRtcpSdesConstruct(&record, allocator_);
    ZetTestString cname("host", allocator_);
    ASSERT_TRUE(ZetRtcpSdesAddItem(&record, 9, ZET_RTCP_SDES_CNAME, cname));
    compound_.add(&record);
    EXPECT_EQ(ZetRtcpPacketGetNetworkPacketLength(compound_), 0u);
    ZetTestString out(ZetBytes{}, allocator_);
    EXPECT_FALSE(ZetRtcpPacketGetNetworkPacket(compound_, out));
    ZetTestCompound copy(allocator_);
    EXPECT_FALSE(ZetRtcpPacketAssignChecked(copy, compound_));
    // A refused checked assignment must leave the target empty.
    EXPECT_EQ(copy.count(), 0u);
    EXPECT_TRUE(ZetRtcpPacketAssign(copy, compound_));
    EXPECT_EQ(copy.count(), 1u);
    ZetRtcpPacket other;
    ZetTestAllocator second;
    EXPECT_EQ(ZetRtcpPacketConstructCopyWithAllocator(&other, compound_, second), nullptr);
}

// The records take 56, 16, 12 and 16 bytes. The caller passes the index to start from and gets in
// next the index to go on with, until that reaches the count.
TEST_F(RtcpPacketTest, PartialPacketsSendEveryRecordOnceBehindAReport) {
    ASSERT_TRUE(parse(ZetCat({kSrWithExtension, kSdesCname, kByeShort, kApp})));
    ZetLogCapture log;
    ZetTestString out(ZetBytes{}, allocator_);
    ZetSizeT next = 0;
    // The SR of 56 bytes exceeds the limit of 40 but goes out alone with a warning; holding it
    // back would stop the sequence at this record for good.
    ASSERT_TRUE(ZetRtcpPacketGetPartialNetworkPacket(compound_, out, 0, 40, nullptr, &next));
    EXPECT_EQ(next, 1u);
    EXPECT_EQ(out.bytes(), kSrWithExtension) << "the SR alone, over the limit";
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Partial network packet must violate maxSize 40: first subpacket 0 "
                                               "(type 200) is 56 bytes (after 0 byte prefix)"),
              1u);
    EXPECT_FALSE(ZetRtcpPacketGetPartialNetworkPacket(compound_, out, 1, 40, nullptr, &next))
        << "without a prefix the first record must be a report";

    ZetTestCompound prefix(allocator_);
    ZetRtcpSubpacket rr;
    ZetRtcpRrConstruct(&rr, 5, allocator_);
    prefix.add(&rr);
    // The limit is inclusive: prefix 8 + SDES 16 + BYE 12 = 36 fits exactly. The APP would make
    // 52, so it waits for the next call, which sends 8 + 16 = 24.
    ASSERT_TRUE(ZetRtcpPacketGetPartialNetworkPacket(compound_, out, 1, 36, prefix, &next));
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(out.bytes(), ZetCat({kRr8, kSdesCname, kByeShort}));
    ASSERT_TRUE(ZetRtcpPacketGetPartialNetworkPacket(compound_, out, 3, 36, prefix, &next));
    EXPECT_EQ(next, 4u);
    EXPECT_EQ(out.bytes(), ZetCat({kRr8, kApp}));
    // Index 4 equals the count. Nothing is left, and the prefix is not sent by itself.
    EXPECT_FALSE(ZetRtcpPacketGetPartialNetworkPacket(compound_, out, 4, 36, prefix, &next));
    EXPECT_EQ(log.entries().size(), 1u);
}

// The range is -8388608 to 8388607, stored as the low 24 bits of the two's complement. So -1
// becomes 0xFFFFFF, and -9000000 is first raised to -8388608 and stored as 0x800000. Clamping
// still counts as success.
TEST(RtcpReportBlock, CumulativeLostIsClampedInto24Bits) {
    struct Case {
        int32_t lost;
        uint32_t stored;
    } cases[] = {
        {-1, 0xFFFFFF},       {-9000000, 0x800000},  {9000000, 0x7FFFFF},   {0, 0},
        {0x7FFFFF, 0x7FFFFF}, {-0x800000, 0x800000}, {-0x800001, 0x800000}, {1000, 1000},
    };
    for (const Case &c : cases) {
        ZetRtcpReportBlock block{};
        EXPECT_TRUE(ZetRtcpReportBlockSetCumulativeLost(&block, c.lost));
        EXPECT_EQ(block.cumulativeLost, c.stored) << c.lost;
    }
}

// Each entry makes one call fail and expects a single error line that names the function. Several
// entries break more than one rule, which fixes the order of the checks: type before data length
// before subtype, and source count before reason length.
TEST_F(RtcpPacketTest, FailureTableLinesAreWrittenVerbatim) {
    ZetTestString odd("abc", allocator_), word("abcd", allocator_), three("abc", allocator_);
    const std::string long256(256, 'r');
    ZetTestString tooLong(long256.c_str(), allocator_);
    // Zero, one and 32 sources: below the permitted range, inside it, and just above it.
    ZetVector_ZetUint32 none, one, many;
    ZetVector_ZetUint32ConstructDefault(&none, allocator_);
    ZetVector_ZetUint32ConstructDefault(&one, allocator_);
    ZetVector_ZetUint32ConstructDefault(&many, allocator_);
    for (uint32_t i = 0; i < 32; ++i)
        ZetVector_ZetUint32PushBack(&many, &i);
    ZetVector_ZetUint32PushBack(&one, &many.begin[1]);
    // record is merely the target of constructors that must fail, so it is not destructed. bye and
    // unknown are valid and serve the setters.
    ZetRtcpSubpacket record, bye, unknown;
    ASSERT_NE(ZetRtcpByeConstructFull(&bye, &one, word, allocator_), nullptr);
    ASSERT_NE(ZetRtcpUnknownConstructFull(&unknown, 210, 3, word, allocator_), nullptr);
    const char *const kSources = "Number of sources for bye subpacket is not in the range 1 -- 31.";
    struct Case {
        const char *function;
        const char *message;
        std::function<bool()> call; // the result: true for success
    } cases[] = {
        {"ZetRtcpUnknownConstructFull", "Type field for unknown subpacket is actually a known type",
         [&] { return ZetRtcpUnknownConstructFull(&record, 200, 40, odd, allocator_) != nullptr; }},
        {"ZetRtcpUnknownConstructFull", "Length of unknown subpacket data is not a multiple of 4",
         [&] { return ZetRtcpUnknownConstructFull(&record, 210, 40, odd, allocator_) != nullptr; }},
        {"ZetRtcpUnknownConstructFull", "Unknown subpacket subtype is not in the range 0 - 31",
         [&] { return ZetRtcpUnknownConstructFull(&record, 210, 32, word, allocator_) != nullptr; }},
        {"ZetRtcpUnknownSetSubtype", "Unknown subpacket subtype is not in the range 0 - 31",
         [&] { return ZetRtcpUnknownSetSubtype(&unknown, 32) != ZET_FALSE; }},
        {"ZetRtcpUnknownSetData", "Length of unknown subpacket data is not a multiple of 4",
         [&] { return ZetRtcpUnknownSetData(&unknown, odd) != ZET_FALSE; }},
        {"ZetRtcpByeConstructFull", kSources,
         [&] { return ZetRtcpByeConstructFull(&record, &none, tooLong, allocator_) != nullptr; }},
        {"ZetRtcpByeConstructFull", "Length of bye subpacket reason is greater than 255",
         [&] { return ZetRtcpByeConstructFull(&record, &one, tooLong, allocator_) != nullptr; }},
        {"ZetRtcpByeSetSources", kSources, [&] { return ZetRtcpByeSetSources(&bye, &many) != ZET_FALSE; }},
        {"ZetRtcpByeSetReason", "Length of bye subpacket reason is greater than 255",
         [&] { return ZetRtcpByeSetReason(&bye, tooLong) != ZET_FALSE; }},
        {"ZetRtcpByeGetPacketLength", kSources,
         [&] {
             // Emptying the sources changes bye for the entries after this one. The write entry
             // depends on it, so these two must stay in this order and behind the setter entries.
             ZetVector_ZetUint32Clear(&bye.bye.sources);
             return ZetRtcpByeGetPacketLength(&bye) != 0;
         }},
        {"ZetRtcpByeWritePacket", kSources,
         [&] {
             ZetTestString out(ZetBytes{}, allocator_);
             return ZetRtcpByeWritePacket(&bye, out, ZET_FALSE) != ZET_FALSE;
         }},
        {"ZetRtcpAppConstructFull", "Length of application name is not equal to 4",
         [&] { return ZetRtcpAppConstructFull(&record, 1, three, word, allocator_) != nullptr; }},
        {"ZetRtcpAppAssignFromBuffer", "Length of application data is not a multiple of 4 octets",
         [&] {
             return parse(
                 ZetCat({kRr8, {0xA0, 0xCC, 0x00, 0x04, 0, 0, 0, 5, 'T', 'E', 'S', 'T', 1, 2, 3, 4, 5, 6, 7, 5}}));
         }},
    };
    for (const Case &c : cases) {
        // A new capture for each case keeps earlier lines out of the count.
        ZetLogCapture log;
        EXPECT_FALSE(c.call()) << c.function;
        std::vector<std::string> lines;
        for (const ZetLogCapture::Entry &e : log.entries()) {
            // Other categories may log during the call; just the lines of ZetRtcp are compared.
            if (e.category != "ZetRtcp")
                continue;
            EXPECT_EQ(e.level, ZET_LOG_LEVEL_ERROR) << c.function;
            EXPECT_EQ(e.function, c.function);
            lines.push_back(e.message);
        }
        EXPECT_EQ(lines, std::vector<std::string>{c.message}) << c.function << ": only the first error is reported";
    }
    ZetRtcpSubpacketDestruct(&bye);
    ZetRtcpSubpacketDestruct(&unknown);
    ZetVector_ZetUint32Destruct(&none);
    ZetVector_ZetUint32Destruct(&one);
    ZetVector_ZetUint32Destruct(&many);
}

// An item is one byte of prefix length, the prefix, then the value. A length beyond the item is
// cut to what is there, so 5 before "ab" gives the prefix "ab" and an empty value. A length of 3
// with nothing behind it is refused.
TEST(RtcpSdesPriv, SplitsAndJoinsPrefixAndValue) {
    ZetTestAllocator allocator;
    struct Case {
        ZetBytes item;
        bool splits;
        std::string prefix, value;
    } cases[] = {
        {{3, 'a', 'b', 'c', 'x', 'y'}, true, "abc", "xy"},
        {{3, 'a', 'b', 'c'}, true, "abc", ""},
        {{5, 'a', 'b'}, true, "ab", ""},
        {{0, 'v'}, true, "", "v"},
        {{3}, false, "", ""},
    };
    for (const Case &c : cases) {
        ZetTestString item(c.item, allocator);
        ZetRtcpSdesPriv priv;
        ASSERT_EQ(ZetRtcpSdesPrivConstruct(&priv, item, allocator) != nullptr, c.splits) << ZetHex(c.item);
        if (!c.splits)
            continue;
        EXPECT_EQ(std::string(ZetStringCStr(&priv.prefix)), c.prefix);
        EXPECT_EQ(std::string(ZetStringCStr(&priv.value)), c.value);
        // The two bytes already in the string must be gone after the write, which shows that it
        // replaces and does not append.
        ZetTestString joined(ZetBytes{9, 9}, allocator);
        ASSERT_TRUE(ZetRtcpSdesPrivWrite(&priv, joined));
        // The byte-for-byte comparison makes sense only where the stored length was true. For {5,
        // 'a', 'b'} it is 5 against 2 bytes present, so that case is left out.
        if (c.item[0] <= c.item.size() - 1) {
            EXPECT_EQ(joined.bytes(), c.item);
        }
        ZetRtcpSdesPrivDestruct(&priv);
    }
}

} // namespace
