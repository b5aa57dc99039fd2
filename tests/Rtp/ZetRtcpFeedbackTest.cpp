/*
 * Checks RTCP feedback messages in both directions: raw datagrams are parsed into a compound of
 * records, and records are built through constructors, then both are compared with exact wire
 * bytes. The fixture owns the compound that successive parses refill, plus helpers that name the
 * records found and turn a record back into bytes. Table-driven tests put a report in front of a
 * feedback message, parse, and look at the record behind the report. Log output is captured around
 * these steps, because a warning, a debug line or silence is part of the expected result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Rtp/ZetRtcpPacket.h"
#include "ZetRtcpTestSupport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// An empty receiver report: packet type 0xC9 is 201, and length 1 means two 32-bit words, so 8
// bytes with SSRC 9.
const ZetBytes kRr = {0x80, 0xC9, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09};
// A sender report without blocks: packet type 0xC8 is 200, and length 6 means seven words, so all
// 28 bytes belong to it.
const ZetBytes kSr = {0x80, 0xC8, 0x00, 0x06, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5};

// A feedback message: header byte 0, packet type, sender 1, media SSRC, FCI.
ZetBytes Feedback(uint8_t byte0, uint8_t type, uint32_t media, const ZetBytes &fci) {
    // RTCP counts length in 32-bit words minus one. Header and two SSRCs are three words, which
    // gives the 2, so a 12-byte FCI yields 5. The division drops a remainder and just the low
    // length byte is filled, so the FCI must be a multiple of 4 and at most 253 words.
    ZetBytes b = {byte0, type, 0, (uint8_t)(2 + fci.size() / 4)};
    ZetPut32(b, 1);
    ZetPut32(b, media);
    b.insert(b.end(), fci.begin(), fci.end());
    return b;
}

// Tests share one compound across several parses, so a reference taken from compound_.at() must
// not be used after the next parse() call.
class RtcpFeedbackTest : public ::testing::Test {
  protected:
    bool parse(const ZetBytes &datagram) {
        // The datagram string ends with this call, while the tests read the records afterwards. It
        // also takes its memory from another allocator than the compound does.
        ZetTestString s(datagram, datagramAllocator_);
        return ZetRtcpPacketAssignFromNetworkPacket(compound_, s) != ZET_FALSE;
    }
    // Each record's type/FMT as "205/1"; reports as their type.
    std::vector<std::string> shape() {
        std::vector<std::string> out;
        for (size_t i = 0; i < compound_.count(); ++i) {
            const ZetRtcpSubpacket *p = compound_.at(i);
            // The FMT is read for the two feedback types alone; other records, such as 200 and
            // 201, are named by their type.
            out.push_back(p->type == 205 || p->type == 206
                              ? std::to_string(p->type) + "/" + std::to_string(p->feedback.fmt)
                              : std::to_string(p->type));
        }
        return out;
    }
    // The record's wire form; empty when it cannot be written.
    ZetBytes written(const ZetRtcpSubpacket *record) {
        ZetTestString out(ZetBytes{}, allocator_);
        // Failure to write is reported as an empty result, which is what an empty expectation in
        // the tables below stands for.
        if (!ZetRtcpSubpacketWritePacket(record, out))
            return {};
        // The length announced for a record has to match the bytes really written, so each
        // successful write in these tests checks this too.
        EXPECT_EQ(out.get()->length, ZetRtcpSubpacketGetPacketLength(record));
        return out.bytes();
    }

    ZetTestAllocator datagramAllocator_;
    ZetTestAllocator allocator_;
    ZetTestCompound compound_{allocator_};
};

TEST_F(RtcpFeedbackTest, MessagesParseAndWriteBackAsTheirClassesSay) {
    // Twenty bytes, five words, hence length 4. The FCI is 'N', 'o', kind 2 and the bit rate
    // 0x000003E8, which is 1000.
    const ZetBytes albr = {0x8F, 0xCE, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                           0x00, 0x00, 0x4E, 0x6F, 0x00, 0x02, 0x00, 0x00, 0x03, 0xE8};
    // The FCI is 'N', 'o', kind 1 and seven 32-bit values, 32 bytes in all, so Feedback() sets
    // length 2 + 8 = 10.
    const ZetBytes aba = Feedback(0x8F, 0xCE, 0, {'N', 'o', 0, 1,  0, 0, 0, 10, 0,    0,    0,    20,   0, 0, 0, 30,
                                                  0,   0,   0, 40, 0, 0, 0, 50, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 70});
    ZetBytes abaExtra = aba;
    // The extra word must be counted in the header as well, 10 becoming 11; otherwise the four
    // bytes would lie outside the message and be taken for the next packet.
    abaExtra[3] = 11;
    for (uint8_t b : {1, 2, 3, 4})
        abaExtra.push_back(b);
    // The message and its rewritten form are kept apart because some do not round trip: a nonzero
    // media SSRC becomes 0 for TMMBR and TSTR, FIR's reserved bytes are cleared, and the extra ABA
    // word is dropped.
    struct Case {
        const char *what;
        ZetBytes message;
        std::string shape;   // the record's type/FMT
        ZetBytes writtenAs;  // empty: cannot be written
        const char *warning; // "category|message", or null
    } cases[] = {
        {"ALBR", albr, "206/15", albr, nullptr},
        {"RTPFB FMT 4 held raw", Feedback(0x84, 0xCD, 7, {1, 2, 3, 4}), "205/4", Feedback(0x84, 0xCD, 7, {1, 2, 3, 4}),
         nullptr},
        {"TMMBR on FMT 2 without entries", Feedback(0x82, 0xCD, 0, {}), "205/2", {}, nullptr},
        {"TMMBR with media SSRC 7", Feedback(0x82, 0xCD, 7, {0, 0, 0, 5, 0x04, 0x00, 0x20, 0x28}), "205/2",
         Feedback(0x82, 0xCD, 0, {0, 0, 0, 5, 0x04, 0x00, 0x20, 0x28}),
         "ZetRtcp|Non-zero SSRC of media source in RTCP TMMBR message"},
        {"AFB with other letters", Feedback(0x8F, 0xCE, 3, {'A', 'B', 'C', 'D'}), "206/15",
         Feedback(0x8F, 0xCE, 3, {'A', 'B', 'C', 'D'}), nullptr},
        {"AFB kind 3", Feedback(0x8F, 0xCE, 3, {'N', 'o', 0, 3, 9, 9, 9, 9}), "206/15",
         Feedback(0x8F, 0xCE, 3, {'N', 'o', 0, 3, 9, 9, 9, 9}), nullptr},
        {"ABA feedback with 4 extra bytes", abaExtra, "206/15", aba, nullptr},
        {"older ABA feedback", Feedback(0x9E, 0xCD, 4, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}),
         "205/30", Feedback(0x9E, 0xCD, 4, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}), nullptr},
        {"FMT 3", Feedback(0x83, 0xCD, 4, {0xA, 0xB, 0xC, 0xD}), "205/3", Feedback(0x83, 0xCD, 4, {0xA, 0xB, 0xC, 0xD}),
         nullptr},
        {"RPSI with an empty bit string and PB 16", Feedback(0x83, 0xCE, 4, {0x10, 0x60, 0x00, 0x00}), "206/3",
         Feedback(0x83, 0xCE, 4, {0x10, 0x60, 0x00, 0x00}), nullptr},
        {"SLI", Feedback(0x82, 0xCE, 4, {0xFF, 0xFF, 0xFF, 0xFF}), "206/2",
         Feedback(0x82, 0xCE, 4, {0xFF, 0xFF, 0xFF, 0xFF}), nullptr},
        {"SLI without entries", Feedback(0x82, 0xCE, 4, {}), "206/2", Feedback(0x82, 0xCE, 4, {}), nullptr},
        {"TSTR with media SSRC 5", Feedback(0x85, 0xCE, 5, {0, 0, 0, 8, 3, 0, 0, 0x1F}), "206/5",
         Feedback(0x85, 0xCE, 0, {0, 0, 0, 8, 3, 0, 0, 0x1F}),
         "ZetRtcpFeedback|Non-zero SSRC of media source in RTCP TSTR message"},
        {"TSTN with media SSRC 5", Feedback(0x86, 0xCE, 5, {0, 0, 0, 8, 3, 0, 0, 0x1F}), "206/6",
         Feedback(0x86, 0xCE, 5, {0, 0, 0, 8, 3, 0, 0, 0x1F}), nullptr},
        {"FIR with reserved bytes set", Feedback(0x84, 0xCE, 0, {0, 0, 0, 8, 3, 1, 2, 3}), "206/4",
         Feedback(0x84, 0xCE, 0, {0, 0, 0, 8, 3, 0, 0, 0}), nullptr},
        {"PSFB FMT 9 held raw", Feedback(0x89, 0xCE, 2, {}), "206/9", Feedback(0x89, 0xCE, 2, {}), nullptr},
    };
    for (const Case &c : cases) {
        ZetLogCapture log;
        // The report in front takes index 0, so the message under test is the record at index 1.
        ASSERT_TRUE(parse(ZetCat({kRr, c.message}))) << c.what;
        ASSERT_EQ(compound_.count(), 2u) << c.what;
        EXPECT_EQ(shape()[1], c.shape) << c.what;
        EXPECT_EQ(written(compound_.at(1)), c.writtenAs) << c.what;
        // The capture covers both the parse and the write, so a warning repeated by the second
        // step would fail the comparison. Lower level values are more severe, so errors are
        // collected too, and the prefix match takes in both "ZetRtcp" and "ZetRtcpFeedback".
        std::vector<std::string> warnings;
        for (const ZetLogCapture::Entry &e : log.entries())
            if (e.level <= ZET_LOG_LEVEL_WARNING && e.category.rfind("ZetRtcp", 0) == 0)
                warnings.push_back(e.category + "|" + e.message);
        EXPECT_EQ(warnings, c.warning != nullptr ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
            << c.what;
    }
    ASSERT_TRUE(parse(ZetCat({kRr, albr})));
    EXPECT_EQ(compound_.at(1)->albr.kind, 2u);
    EXPECT_EQ(compound_.at(1)->albr.bitRate, 1000u);
    ASSERT_TRUE(parse(ZetCat({kRr, aba})));
    // This reference points into compound_, so the checks through it have to come before the next
    // parse.
    const ZetRtcpPsfbAfbAbafb &a = compound_.at(1)->abafb;
    EXPECT_EQ(a.timestamp, 10u);
    EXPECT_EQ(ZetRtcpPsfbAfbAbafbGetDelay(compound_.at(1)), 20u);
    // The wire holds 0xFFFFFFFE here, which must be read as a signed value, whereas the arrival
    // difference below is compared as unsigned.
    EXPECT_EQ(a.averageDelayDifference, -2);
    EXPECT_EQ(a.averageArrivalDifference, 70u);
    // An SLI entry packs 13 bits of first, 13 bits of number and 6 bits of picture ID into one
    // word, so all ones give the largest values: 8191, 8191 and 63.
    ASSERT_TRUE(parse(ZetCat({kRr, Feedback(0x82, 0xCE, 4, {0xFF, 0xFF, 0xFF, 0xFF})})));
    ASSERT_EQ(ZetVector_ZetRtcpSliEntrySize(&compound_.at(1)->sli.entries), 1u);
    EXPECT_EQ(compound_.at(1)->sli.entries.begin[0].first, 8191);
    EXPECT_EQ(compound_.at(1)->sli.entries.begin[0].number, 8191);
    EXPECT_EQ(compound_.at(1)->sli.entries.begin[0].pictureId, 63);
}

TEST_F(RtcpFeedbackTest, GenericNackPairsBecomeRecordsAndUnfitFciIsSkipped) {
    // One message with three PID/BLP pairs, 24 bytes long. The last pair has the highest PID and
    // just the top BLP bit, which shows up a lost high byte or a swapped order.
    const ZetBytes threePairs =
        Feedback(0x81, 0xCD, 4, {0x00, 0x10, 0x00, 0x01, 0x00, 0x20, 0x00, 0x02, 0xFF, 0xFF, 0x80, 0x00});
    // Reports on both sides prove that the pairs expand in place and that parsing goes on
    // correctly behind them.
    ASSERT_TRUE(parse(ZetCat({kSr, threePairs, kRr})));
    EXPECT_EQ(shape(), (std::vector<std::string>{"200", "205/1", "205/1", "205/1", "201"}));
    const uint16_t pids[] = {0x10, 0x20, 0xFFFF}, blps[] = {1, 2, 0x8000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(compound_.at(1 + i)->nack.pid, pids[i]);
        EXPECT_EQ(compound_.at(1 + i)->nack.blp, blps[i]);
        EXPECT_EQ(compound_.at(1 + i)->nack.mediaSsrc, 4u);
        // A record writes a message of its own with a single pair, so the 24-byte message comes
        // back as three of 16 bytes, with the same media SSRC.
        EXPECT_EQ(written(compound_.at(1 + i)),
                  Feedback(0x81, 0xCD, 4,
                           {(uint8_t)(pids[i] >> 8), (uint8_t)pids[i], (uint8_t)(blps[i] >> 8), (uint8_t)blps[i]}));
    }
    // Messages whose framing is sound but whose FCI does not fit. In the overrun RPSI, PB 0x40
    // claims 64 padding bits where 16 bits follow; in the next one PB 0x30 claims all 48 bits,
    // which would have fitted in a shorter message.
    struct Case {
        const char *what;
        ZetBytes message;
    } skipped[] = {
        {"FMT 3 with an 8-byte FCI (RFC 5104 TMMBR)", Feedback(0x83, 0xCD, 4, {0, 0, 0, 5, 0x04, 0, 0x20, 0x28})},
        {"NACK without a pair", Feedback(0x81, 0xCD, 4, {})},
        {"PLI with FCI bytes", Feedback(0x81, 0xCE, 4, {1, 2, 3, 4})},
        {"FIR without entries", Feedback(0x84, 0xCE, 4, {})},
        {"TSTR without entries", Feedback(0x85, 0xCE, 0, {})},
        {"TSTN without entries", Feedback(0x86, 0xCE, 0, {})},
        {"RPSI whose PB overruns", Feedback(0x83, 0xCE, 4, {0x40, 0x60, 0xAA, 0xBB})},
        {"RPSI of padding alone past its word", Feedback(0x83, 0xCE, 4, {0x30, 0x60, 0, 0, 0, 0, 0, 0})},
        {"ABA feedback cut short", Feedback(0x8F, 0xCE, 0, {'N', 'o', 0, 1, 0, 0, 0, 1})},
    };
    for (const Case &c : skipped) {
        ZetLogCapture log;
        // An unfit FCI costs its own message and nothing else: the parse still succeeds and both
        // neighbours remain.
        ASSERT_TRUE(parse(ZetCat({kSr, c.message, kRr}))) << c.what;
        EXPECT_EQ(shape(), (std::vector<std::string>{"200", "201"})) << c.what;
        size_t debug = 0;
        for (const ZetLogCapture::Entry &e : log.entries())
            debug += e.level == ZET_LOG_LEVEL_DEBUG && e.category == "ZetRtcpFeedback";
        // Exactly one debug line per dropped message, so a skip leaves a trace and is not reported
        // twice.
        EXPECT_EQ(debug, 1u) << c.what;
    }
    // Length 1 leaves room for the sender SSRC but not the media SSRC. Unlike the cases above,
    // this rejects the whole datagram.
    EXPECT_FALSE(parse(ZetCat({kSr, {0x81, 0xCD, 0x00, 0x01, 0, 0, 0, 1}, kRr}))) << "no room for the SSRCs";
}

TEST_F(RtcpFeedbackTest, BuiltMessagesHaveTheirWireForms) {
    ZetTestClock clock;
    clock.driveMonotonicTime();
    // The builders below all capture this one record by reference, so a case has to be destructed
    // before the next one constructs over it.
    ZetRtcpSubpacket p;
    struct Case {
        const char *what;
        // Returns the built record, or null if construction failed; the loop stops the test on
        // null before anything is written.
        std::function<ZetRtcpSubpacket *()> build;
        ZetBytes expected; // empty: cannot be written
        const char *warning;
    } cases[] = {
        {"ALBR",
         [&] { return ZetRtcpPsfbAfbAlbrConstruct(&p, 1, 1000, allocator_); },
         {0x8F, 0xCE, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0, 0x4E, 0x6F, 0x00, 0x02, 0x00, 0x00, 0x03, 0xE8},
         nullptr},
        {"ABA feedback from a receive time 2.5 ms ago",
         [&] {
             // The receive time is in nanoseconds and the wire value in microseconds: 2500000 ns
             // is 2500, or 0x09C4. The -1 goes out as 0xFFFFFFFF.
             return ZetRtcpPsfbAfbAbafbConstructWithReceiveTime(&p, 1, 7, ZetTestClock::kStart - 2500000, 1, 2, 3, -1,
                                                                9, allocator_);
         },
         Feedback(0x8F, 0xCE, 0, {'N', 'o', 0, 1, 0, 0, 0, 7, 0,    0,    0x09, 0xC4, 0, 0, 0, 1,
                                  0,   0,   0, 2, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9}),
         nullptr},
        {"older ABA feedback from a receive time 2.5 ms ago",
         [&] {
             // The same delay in the older form, which is type 205 with FMT 30 and five plain
             // words, without the 'N', 'o' prefix and the two averages.
             return ZetRtcpRtpfbOldAbafbConstructWithReceiveTime(&p, 1, 7, ZetTestClock::kStart - 2500000, 1, 2, 3,
                                                                 allocator_);
         },
         Feedback(0x9E, 0xCD, 0, {0, 0, 0, 7, 0, 0, 0x09, 0xC4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}), nullptr},
        {"ABA feedback with averageArrivalDifference 0",
         [&] { return ZetRtcpPsfbAfbAbafbConstruct(&p, 1, 7, 8, 1, 2, 3, 4, 0, allocator_); },
         Feedback(0x8F, 0xCE, 0,
                  {'N', 'o', 0, 1, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}),
         "ZetRtcpFeedback|Average arrival difference is 0 when encoding a PSFB AFB ABAFB packet."},
        {"RPSI with 3 bytes and 2 spare bits",
         [&] {
             // Two leading bytes and three of bit string make 5, padded to 8. The three pad bytes
             // are 24 bits, and with the 2 spare bits PB becomes 26. Payload type 0xE0 loses its
             // top bit and is written as 0x60.
             ZetTestString bits(ZetBytes{0xAB, 0xCD, 0xEF}, allocator_);
             return ZetRtcpPsfbRpsiConstruct(&p, 1, 4, 0xE0, bits, 2, allocator_);
         },
         Feedback(0x83, 0xCE, 4, {26, 0x60, 0xAB, 0xCD, 0xEF, 0, 0, 0}), nullptr},
        {"SLI 8191/8191/63",
         [&] {
             ZetRtcpPsfbSliConstruct(&p, 1, 4, allocator_);
             ZetRtcpPsfbSliAddEntry(&p, 8191, 8191, 63);
             return &p;
         },
         Feedback(0x82, 0xCE, 4, {0xFF, 0xFF, 0xFF, 0xFF}), nullptr},
        {"FIR with two entries",
         [&] {
             ZetRtcpPsfbFirConstruct(&p, 1, 0, allocator_);
             // An entry takes 8 bytes: SSRC, sequence number and three zero bytes.
             ZetRtcpPsfbFirAddEntry(&p, 0x11, 5);
             ZetRtcpPsfbFirAddEntry(&p, 0x22, 6);
             return &p;
         },
         Feedback(0x84, 0xCE, 0, {0, 0, 0, 0x11, 5, 0, 0, 0, 0, 0, 0, 0x22, 6, 0, 0, 0}), nullptr},
        {"FIR without entries", [&] { return ZetRtcpPsfbFirConstruct(&p, 1, 0, allocator_); }, {}, nullptr},
        {"TSTR with media SSRC 5",
         [&] {
             // The media SSRC given here is not written: TSTR, like TMMBR below, goes out with 0,
             // and without the warning that parsing such a message gives.
             ZetRtcpPsfbTstrConstruct(&p, 1, 5, allocator_);
             ZetRtcpPsfbTstrAddEntry(&p, 8, 3, 0x1F);
             return &p;
         },
         Feedback(0x85, 0xCE, 0, {0, 0, 0, 8, 3, 0, 0, 0x1F}), nullptr},
        {"TMMBR with media SSRC 7",
         [&] {
             ZetRtcpRtpfbTmmbrConstruct(&p, 1, 7, allocator_);
             ZetRtcpRtpfbTmmbrAddEntry(&p, 5, 0x04002028);
             return &p;
         },
         Feedback(0x82, 0xCD, 0, {0, 0, 0, 5, 0x04, 0x00, 0x20, 0x28}), nullptr},
        {"TMMBR without entries", [&] { return ZetRtcpRtpfbTmmbrConstruct(&p, 1, 7, allocator_); }, {}, nullptr},
        {"NACK", [&] { return ZetRtcpRtpfbNackConstruct(&p, 1, 4, 0x1234, 0x8001); },
         Feedback(0x81, 0xCD, 4, {0x12, 0x34, 0x80, 0x01}), nullptr},
        {"PLI", [&] { return ZetRtcpPsfbPliConstruct(&p, 1, 4); }, Feedback(0x81, 0xCE, 4, {}), nullptr},
        {"FMT 3", [&] { return ZetRtcpRtpfbFmt3Construct(&p, 1, 4, 0x01020304); },
         Feedback(0x83, 0xCD, 4, {1, 2, 3, 4}), nullptr},
    };
    for (const Case &c : cases) {
        ZetLogCapture log;
        // Building happens inside the capture, so warnings from a constructor count as well as
        // those from writing.
        ASSERT_NE(c.build(), nullptr) << c.what;
        EXPECT_EQ(written(&p), c.expected) << c.what;
        std::vector<std::string> warnings;
        for (const ZetLogCapture::Entry &e : log.entries())
            if (e.level <= ZET_LOG_LEVEL_WARNING && e.category.rfind("ZetRtcp", 0) == 0)
                warnings.push_back(e.category + "|" + e.message);
        EXPECT_EQ(warnings, c.warning != nullptr ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
            << c.what;
        // Copying is tried on the writable cases. The copy is destructed on its own while p is
        // still in use, so the two must not share ownership of their contents.
        if (!c.expected.empty()) {
            ZetRtcpSubpacket copy;
            ASSERT_NE(ZetRtcpSubpacketConstructCopy(&copy, &p), nullptr);
            EXPECT_TRUE(ZetRtcpSubpacketEqual(&copy, &p));
            ZetRtcpSubpacketDestruct(&copy);
        }
        ZetRtcpSubpacketDestruct(&p);
    }
    ZetRtcpPsfbAfbAbafbConstructWithReceiveTime(&p, 1, 7, ZetTestClock::kStart, 1, 2, 3, 0, 9, allocator_);
    // The clock moves after construction, so a delay fixed at construction time would give 0 here
    // instead of 2500.
    clock.set(ZetTestClock::kStart + 2500000);
    EXPECT_EQ(ZetRtcpPsfbAfbAbafbGetDelay(&p), 2500u) << "measured when asked, on the media clock";
    // An explicit delay replaces the measured one; from then on the clock no longer matters.
    ZetRtcpPsfbAfbAbafbSetDelay(&p, 40);
    EXPECT_EQ(ZetRtcpPsfbAfbAbafbGetDelay(&p), 40u);
}

TEST_F(RtcpFeedbackTest, RpsiParsesBackToTheSameRecord) {
    // Six bytes follow the two leading ones, 48 bits. PB 26 leaves 22 bits, which need 3 bytes
    // with 2 bits spare.
    ASSERT_TRUE(parse(ZetCat({kRr, Feedback(0x83, 0xCE, 4, {26, 0x60, 0xAB, 0xCD, 0xEF, 0, 0, 0})})));
    const ZetRtcpPsfbRpsi &r = compound_.at(1)->rpsi;
    EXPECT_EQ(r.spareBits, 2);
    EXPECT_EQ(r.payloadType, 0x60);
    // Compared by length and not as C strings, since the bit string is binary.
    EXPECT_EQ(ZetTestString(ZetBytes{0xAB, 0xCD, 0xEF}, allocator_).bytes(),
              ZetBytes(reinterpret_cast<const uint8_t *>(ZetStringCStr(&r.bitString)),
                       reinterpret_cast<const uint8_t *>(ZetStringCStr(&r.bitString)) + r.bitString.length));
    ASSERT_TRUE(parse(ZetCat({kRr, Feedback(0x83, 0xCE, 4, {0x10, 0x60, 0x00, 0x00})})));
    // With no bit string left, the full PB of 16 is kept as spare bits and not reduced below 8;
    // writing needs it to give the same bytes back. The record is fetched again because the parse
    // refilled the compound.
    EXPECT_EQ(compound_.at(1)->rpsi.spareBits, 16);
    EXPECT_EQ(compound_.at(1)->rpsi.bitString.length, 0u);
}

TEST_F(RtcpFeedbackTest, RecordsChangeClassInPlaceWhenTheFmtChanges) {
    // The compound is not cleared between these parses, so the slot at index 1 goes from a record
    // with an entry list to one without, then through the application forms to a NACK.
    ASSERT_TRUE(parse(ZetCat({kRr, Feedback(0x84, 0xCE, 0, {0, 0, 0, 8, 3, 0, 0, 0})})));
    ASSERT_TRUE(parse(ZetCat({kRr, Feedback(0x81, 0xCE, 4, {})})));
    EXPECT_EQ(shape(), (std::vector<std::string>{"201", "206/1"}));
    ASSERT_TRUE(parse(ZetCat({kRr, Feedback(0x8F, 0xCE, 0, {'N', 'o', 0, 2, 0, 0, 0, 9})})));
    EXPECT_EQ(compound_.at(1)->albr.bitRate, 9u);
    // With 'X' in place of 'N' the prefix no longer matches, so the kind byte 2 is not interpreted
    // and kind stays 0.
    ASSERT_TRUE(parse(ZetCat({kRr, Feedback(0x8F, 0xCE, 0, {'X', 'o', 0, 2, 0, 0, 0, 9})})));
    EXPECT_EQ(compound_.at(1)->afbUnknown.kind, 0u);
    ASSERT_TRUE(parse(ZetCat({kRr, Feedback(0x81, 0xCD, 0, {0, 1, 0, 0})})));
    EXPECT_EQ(shape(), (std::vector<std::string>{"201", "205/1"}));
    // Assignment between compounds must cope with the same change: other first takes a NACK, then
    // a TSTR over it, whose entry list has to arrive intact.
    ZetTestCompound other(allocator_);
    ASSERT_TRUE(ZetRtcpPacketAssign(other, compound_));
    ASSERT_TRUE(parse(ZetCat({kRr, Feedback(0x85, 0xCE, 0, {0, 0, 0, 8, 3, 0, 0, 1})})));
    ASSERT_TRUE(ZetRtcpPacketAssign(other, compound_));
    EXPECT_EQ(ZetVector_ZetRtcpTstrEntrySize(&other.at(1)->tstr.entries), 1u);
}

TEST_F(RtcpFeedbackTest, UnknownFeedbackConstructorsReportTheirFirstError) {
    // Three bytes break the multiple-of-4 rule and four satisfy it.
    ZetTestString odd("abc", allocator_), word("abcd", allocator_);
    ZetRtcpSubpacket p;
    // The arguments often break several rules at once, which fixes the order of the checks: known
    // type first, then data length, then the 0 - 31 range. Type 40 with three bytes therefore
    // reports the length, and the range just with four.
    struct Case {
        const char *function;
        const char *line; // "category|message"
        std::function<bool()> call;
    } cases[] = {
        {"ZetRtcpRtpfbUnknownConstructFull", "ZetRtcp|Type field for unknown feedback is actually a known type",
         [&] { return ZetRtcpRtpfbUnknownConstructFull(&p, 30, 1, 2, odd, allocator_) != nullptr; }},
        {"ZetRtcpRtpfbUnknownConstructFull", "ZetRtcp|Length of unknown subpacket data is not a multiple of 4",
         [&] { return ZetRtcpRtpfbUnknownConstructFull(&p, 40, 1, 2, odd, allocator_) != nullptr; }},
        {"ZetRtcpRtpfbUnknownConstructFull", "ZetRtcp|Unknown Transport Layer Feedback type is not in the range 0 - 31",
         [&] { return ZetRtcpRtpfbUnknownConstructFull(&p, 40, 1, 2, word, allocator_) != nullptr; }},
        {"ZetRtcpPsfbUnknownConstructFull", "ZetRtcp|Type field for unknown feedback is actually a known type",
         [&] { return ZetRtcpPsfbUnknownConstructFull(&p, 15, 1, 2, odd, allocator_) != nullptr; }},
        {"ZetRtcpPsfbUnknownConstructFull",
         "ZetRtcpFeedback|Length of Payload Specific Feedback data is not a multiple of 4",
         [&] { return ZetRtcpPsfbUnknownConstructFull(&p, 40, 1, 2, odd, allocator_) != nullptr; }},
        {"ZetRtcpPsfbUnknownConstructFull",
         "ZetRtcpFeedback|Unknown Payload Specific Feedback type is not in the range 0 - 31",
         [&] { return ZetRtcpPsfbUnknownConstructFull(&p, 40, 1, 2, word, allocator_) != nullptr; }},
    };
    for (const Case &c : cases) {
        ZetLogCapture log;
        EXPECT_FALSE(c.call()) << c.line;
        std::vector<std::string> lines;
        for (const ZetLogCapture::Entry &e : log.entries())
            if (e.category.rfind("ZetRtcp", 0) == 0) {
                EXPECT_EQ(e.function, c.function);
                EXPECT_EQ(e.level, ZET_LOG_LEVEL_ERROR);
                lines.push_back(e.category + "|" + e.message);
            }
        // One line per refused call: checking stops at the first error.
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    // FMT 4 is accepted here although 30 is refused above, matching the parser, which holds 205/4
    // raw.
    ASSERT_NE(ZetRtcpRtpfbUnknownConstructFull(&p, 4, 1, 2, word, allocator_), nullptr);
    {
        ZetLogCapture log;
        EXPECT_FALSE(ZetRtcpRtpfbUnknownSetFeedbackMessageType(&p, 32));
        EXPECT_FALSE(ZetRtcpRtpfbUnknownSetData(&p, odd));
        EXPECT_EQ(
            log.count(ZET_LOG_LEVEL_ERROR, "Length of unknown Transport Layer Feedback data is not a multiple of 4"),
            1u);
    }
    // Both refused setters must leave the record as it was, still FMT 4 with its four bytes.
    EXPECT_EQ(written(&p), Feedback(0x84, 0xCD, 2, {'a', 'b', 'c', 'd'}));
    ZetRtcpSubpacketDestruct(&p);
    ASSERT_NE(ZetRtcpPsfbUnknownConstructFull(&p, 9, 1, 2, word, allocator_), nullptr);
    {
        ZetLogCapture log;
        // The setter's text has the word "unknown" where the constructor's message lacks it, so
        // the two strings are not interchangeable.
        EXPECT_FALSE(ZetRtcpPsfbUnknownSetData(&p, odd));
        EXPECT_EQ(
            log.count(ZET_LOG_LEVEL_ERROR, "Length of unknown Payload Specific Feedback data is not a multiple of 4"),
            1u);
    }
    ZetRtcpSubpacketDestruct(&p);
    // The application form has no FMT argument and is written as 15; the data length rule still
    // applies.
    EXPECT_EQ(ZetRtcpPsfbAfbUnknownConstruct(&p, 1, 2, odd, allocator_), nullptr);
    ASSERT_NE(ZetRtcpPsfbAfbUnknownConstruct(&p, 1, 2, word, allocator_), nullptr);
    EXPECT_EQ(written(&p), Feedback(0x8F, 0xCE, 2, {'a', 'b', 'c', 'd'}));
    ZetRtcpSubpacketDestruct(&p);
}

} // namespace
