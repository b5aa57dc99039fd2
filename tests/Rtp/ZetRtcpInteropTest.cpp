// RTCP compounds against counterparts we did not write: tshark's dissector
// reads what we write, GStreamer's GstRTCPBuffer validates and iterates it,
// and compounds GStreamer builds parse in ours and are written back unchanged.
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Rtp/ZetRtcpPacket.h"
#include "ZetRtcpTestSupport.h"
#include "support/ZetTestAllocator.h"

namespace {

// Expected values of one report block in host form, shared by the writer and by both readers.
struct Block {
    uint32_t ssrc;
    uint8_t fraction;
    // Signed, though the wire has 24 bits for it, so values must stay within -8388608 to 8388607.
    int32_t lost;
    uint32_t highest, jitter, lsr, dlsr;
};

// For PRIV, text is the value alone; the wire form puts a length byte and the prefix in front of
// it.
struct Item {
    uint8_t type;
    std::string text;
    std::string prefix; // PRIV only
};

// One compound as the tables give it; the expected wire values follow from
// these fields and RFC 3550, not from our writer. No chunk's item list ends
// on its last byte: GStreamer cannot iterate such a chunk, not even one it built.
struct Compound {
    // Chooses between a sender report and a receiver report. The NTP time, RTP time and both
    // counts matter just for the former and are 0 in the receiver rows.
    bool sender;
    uint32_t ssrc;
    // Seconds in the upper 32 bits and the fraction in the lower 32, as one number.
    uint64_t ntp;
    uint32_t rtpTime, packets, octets;
    // At most 31, because the report count in the RTCP header has 5 bits.
    std::vector<Block> blocks;
    std::vector<Item> items;
    std::vector<uint32_t> byeSources; // none: no BYE
    std::string reason;
    std::string appName; // empty: no APP
    // May have any length; the readers see it padded with zeros to a multiple of 4, so 5 bytes
    // come back as 8.
    ZetBytes appData;
};

// Makes n blocks that differ in every field, so a mixed-up order or offset shows. Block 0 has lost
// -9000, block 9 has 0 and block 30 has 21000, which covers both signs. The fraction i * 8 is 240
// at block 30 and would wrap to 0 at block 32.
std::vector<Block> Blocks(size_t n) {
    std::vector<Block> blocks;
    for (size_t i = 0; i < n; ++i)
        blocks.push_back({0x1000u + (uint32_t)i, (uint8_t)(i * 8), (int32_t)i * 1000 - 9000, 0x00010000u + (uint32_t)i,
                          (uint32_t)i * 3, 0x45670000u + (uint32_t)i, (uint32_t)i * 65536});
    return blocks;
}

const std::vector<Compound> &Compounds() {
    // Built once and kept for the whole run, so references to its rows stay valid. The rows cover
    // reports with no block, one block and the full 31, all-ones sender values, a PRIV item, BYE
    // with and without a reason, and APP with and without data. In the single block, highest 65541
    // is cycle 1 with sequence 5, and dlsr 98304 is 1.5 seconds in units of 1/65536.
    static const std::vector<Compound> compounds = {
        {true,
         0x11111111,
         0xE123456789ABCDEFull,
         160,
         10,
         1600,
         {},
         {{1, "alice@host", ""}, {2, "Alice", ""}, {8, "42", "x-id"}},
         {0x11111111},
         "going away",
         "",
         {}},
        {true,
         0x22222222,
         0x0000000100000002ull,
         1,
         2,
         3,
         {{7, 255, -1, 65541, 9, 1164378112, 98304}},
         {{1, "bob", ""}},
         {},
         "",
         "NORV",
         {1, 2, 3, 4, 5}},
        {false, 0x33333333, 0, 0, 0, 0, Blocks(31), {{1, "carl", ""}}, {0x33333333}, "", "", {}},
        {true,
         0x44444444,
         0xFFFFFFFFFFFFFFFFull,
         0xFFFFFFFF,
         0xFFFFFFFF,
         0xFFFFFFFF,
         Blocks(31),
         {{1, "dave", ""}},
         {},
         "",
         "",
         {}},
        {false,
         0x55555555,
         0,
         0,
         0,
         0,
         {},
         {{1, "eve", ""}, {6, "tools", ""}},
         {0x55555555, 0x66666666},
         "bye",
         "APPX",
         {}},
    };
    return compounds;
}

// Turns a table row into a compound in a fixed order: report, SDES, BYE, APP. Both readers below
// step through the packets in that order, so a change here has to be made there too. The caller
// owns the returned packet and must destruct it.
ZetRtcpPacket Build(const Compound &c, ZetAllocator *allocator) {
    ZetRtcpPacket packet;
    ZetRtcpPacketConstruct(&packet, allocator);
    // One record serves all four parts in turn. It is destructed after each push, so the packet
    // has to hold contents of its own by then.
    ZetRtcpSubpacket record;
    if (c.sender)
        ZetRtcpSrConstruct(&record, c.ssrc, c.ntp, c.rtpTime, c.packets, c.octets, allocator);
    else
        ZetRtcpRrConstruct(&record, c.ssrc, allocator);
    for (const Block &b : c.blocks) {
        ZetRtcpReportBlock block = {b.ssrc, b.fraction, 0, b.highest, b.jitter, b.lsr, b.dlsr};
        // The block is created with 0 lost packets and the signed count is set through this call,
        // because the field stores the raw 24-bit form: -1 has to become 0xFFFFFF and not
        // 0xFFFFFFFF.
        ZetRtcpReportBlockSetCumulativeLost(&block, b.lost);
        EXPECT_TRUE(ZetRtcpReportAddBlock(&record, &block));
    }
    ZetRtcpPacketPushBack(&packet, &record);
    ZetRtcpSubpacketDestruct(&record);

    ZetRtcpSdesConstruct(&record, allocator);
    for (const Item &item : c.items) {
        // Starts as the plain text, which is final for ordinary items; a PRIV item gets it
        // replaced below.
        ZetTestString value(item.text.c_str(), allocator);
        if (item.type == ZET_RTCP_SDES_PRIV) {
            ZetRtcpSdesPriv priv = {(uint8_t)item.prefix.size(), {}, {}};
            ZetStringConstructCStr(&priv.prefix, item.prefix.c_str(), allocator);
            ZetStringConstructCStr(&priv.value, item.text.c_str(), allocator);
            // Packs the prefix length, prefix and value into one item value. For "x-id" and "42"
            // that is a byte 4 followed by "x-id42", 7 bytes in all.
            EXPECT_TRUE(ZetRtcpSdesPrivWrite(&priv, value));
            ZetRtcpSdesPrivDestruct(&priv);
        }
        // All items go in under the report's SSRC, and the readers expect to find them together in
        // a single chunk.
        EXPECT_TRUE(ZetRtcpSdesAddItem(&record, c.ssrc, item.type, value));
    }
    ZetRtcpPacketPushBack(&packet, &record);
    ZetRtcpSubpacketDestruct(&record);

    // No sources means no BYE packet at all, and a reason in such a row would be ignored.
    if (!c.byeSources.empty()) {
        ZetVector_ZetUint32 sources;
        ZetVector_ZetUint32ConstructRange(&sources, c.byeSources.data(), c.byeSources.data() + c.byeSources.size(),
                                          allocator);
        ZetTestString reason(c.reason.c_str(), allocator);
        // An empty reason is passed on as an empty string and must add nothing to the packet; the
        // length expected from tshark depends on that.
        EXPECT_NE(ZetRtcpByeConstructFull(&record, &sources, reason, allocator), nullptr);
        ZetRtcpPacketPushBack(&packet, &record);
        ZetRtcpSubpacketDestruct(&record);
        // The source list stays ours after the constructor call, so it is released here, once the
        // packet has its BYE.
        ZetVector_ZetUint32Destruct(&sources);
    }
    if (!c.appName.empty()) {
        ZetTestString name(c.appName.c_str(), allocator), data(c.appData, allocator);
        EXPECT_NE(ZetRtcpAppConstructFull(&record, c.ssrc, name, data, allocator), nullptr);
        ZetRtcpPacketPushBack(&packet, &record);
        ZetRtcpSubpacketDestruct(&record);
    }
    return packet;
}

// Gives the wire bytes of a row and checks on the way that the length announced beforehand is the
// length written. The packet from Build() is released here.
ZetBytes Write(const Compound &c, ZetAllocator *allocator) {
    ZetRtcpPacket packet = Build(c, allocator);
    ZetTestString out(ZetBytes{}, allocator);
    EXPECT_TRUE(ZetRtcpPacketGetNetworkPacket(&packet, out));
    EXPECT_EQ(ZetRtcpPacketGetNetworkPacketLength(&packet), out.get()->length);
    ZetRtcpPacketDestruct(&packet);
    return out.bytes();
}

// Rounds up to whole 32-bit words: 0 stays 0, 5 becomes 8 and 8 stays 8.
size_t Round4(size_t n) { return (n + 3) / 4 * 4; }

TEST(RtcpInterop, TsharkReadsTheCompoundsWeWrite) {
    ZetTestAllocator allocator;
    // The last two fields are asked for so that trouble is noticed. The rows are compared as whole
    // maps, so a malformed mark or an expert message that is not expected fails the test.
    const std::vector<std::string> fields = {"rtcp.pt",
                                             "rtcp.rc",
                                             "rtcp.length",
                                             "rtcp.senderssrc",
                                             "rtcp.timestamp.ntp.msw",
                                             "rtcp.timestamp.ntp.lsw",
                                             "rtcp.sender.packetcount",
                                             "rtcp.sender.octetcount",
                                             "rtcp.ssrc.fraction",
                                             "rtcp.ssrc.cum_nr",
                                             "rtcp.ssrc.ext_high",
                                             "rtcp.ssrc.jitter",
                                             "rtcp.ssrc.lsr",
                                             "rtcp.ssrc.dlsr",
                                             "rtcp.sdes.type",
                                             "rtcp.sdes.text",
                                             "rtcp.app.name",
                                             "rtcp.app.data",
                                             "rtcp.length_check",
                                             "_ws.malformed",
                                             "_ws.expert.message"};
    std::vector<ZetBytes> datagrams;
    for (const Compound &c : Compounds())
        datagrams.push_back(Write(c, allocator));
    const auto rows = ZetTsharkFields(datagrams, 5004, 5005, "udp.port==5005,rtcp", fields);
    // Rows are matched to compounds by index, so a missing or additional one has to stop the test
    // here.
    ASSERT_EQ(rows.size(), Compounds().size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Compound &c = Compounds()[i];
        // The columns are gathered as lists because tshark gives all occurrences of a field in a
        // datagram as one joined value, in packet order.
        std::vector<std::string> pts, lengths, fraction, lost, high, jitter, lsr, dlsr, types, texts;
        pts.push_back(c.sender ? "200" : "201");
        // Length in words minus one: a bare sender report has 28 bytes and gives 6, a bare
        // receiver report 8 bytes and gives 1, and a block adds 24 bytes or 6 words. With 31
        // blocks that makes 192 and 187.
        lengths.push_back(std::to_string((c.sender ? 6 : 1) + 6 * c.blocks.size()));
        for (const Block &b : c.blocks) {
            fraction.push_back(std::to_string(b.fraction));
            lost.push_back(std::to_string(b.lost));
            high.push_back(std::to_string(b.highest));
            jitter.push_back(std::to_string(b.jitter));
            lsr.push_back(std::to_string(b.lsr));
            dlsr.push_back(std::to_string(b.dlsr));
        }
        // The chunk's SSRC takes 4 bytes, and the null that ends the item list takes 1.
        size_t chunk = 4 + 1;
        for (const Item &item : c.items) {
            const size_t value = item.type == 8 ? 1 + item.prefix.size() + item.text.size() : item.text.size();
            // Two bytes for type and length, then the value. For "bob" the chunk is 5 + 2 + 3 = 10
            // bytes, padded to 12.
            chunk += 2 + value;
            types.push_back(std::to_string(item.type));
            texts.push_back(item.text);
        }
        types.push_back("0"); // the end of the item list
        pts.push_back("202");
        // The SDES header word is the one that the length leaves out, so the padded chunk alone
        // counts: 12 bytes give 3.
        lengths.push_back(std::to_string(Round4(chunk) / 4));
        if (!c.byeSources.empty()) {
            pts.push_back("203");
            // One word per source, then the reason with its length byte, padded. "going away"
            // takes 1 + 10 = 11 bytes, so 3 words, and with one source the length is 4. Without a
            // reason not even the length byte is there.
            lengths.push_back(
                std::to_string(c.byeSources.size() + (c.reason.empty() ? 0 : Round4(1 + c.reason.size()) / 4)));
            // The BYE reason is expected in the same tshark field as the SDES texts, after them
            // because BYE follows SDES.
            if (!c.reason.empty())
                texts.push_back(c.reason);
        }
        // Holds just what every compound shows. Keys for optional parts are added below when the
        // part exists, since an absent field must be missing from the map and not present with an
        // empty value.
        std::map<std::string, std::string> expected = {
            {"rtcp.pt", ZetJoin(pts)},
            {"rtcp.rc", std::to_string(c.blocks.size())},
            {"rtcp.senderssrc", ZetHex32(c.ssrc)},
            {"rtcp.sdes.type", ZetJoin(types)},
            {"rtcp.sdes.text", ZetJoin(texts)},
            {"rtcp.length_check", "1"},
        };
        if (c.sender) {
            // The 64-bit time is shown as two decimal numbers, the seconds from the upper half and
            // the fraction from the lower.
            expected["rtcp.timestamp.ntp.msw"] = std::to_string(c.ntp >> 32);
            expected["rtcp.timestamp.ntp.lsw"] = std::to_string(c.ntp & 0xFFFFFFFF);
            expected["rtcp.sender.packetcount"] = std::to_string(c.packets);
            expected["rtcp.sender.octetcount"] = std::to_string(c.octets);
        }
        if (!c.blocks.empty()) {
            expected["rtcp.ssrc.fraction"] = ZetJoin(fraction);
            expected["rtcp.ssrc.cum_nr"] = ZetJoin(lost);
            expected["rtcp.ssrc.ext_high"] = ZetJoin(high);
            expected["rtcp.ssrc.jitter"] = ZetJoin(jitter);
            expected["rtcp.ssrc.lsr"] = ZetJoin(lsr);
            expected["rtcp.ssrc.dlsr"] = ZetJoin(dlsr);
        }
        if (!c.appName.empty()) {
            pts.push_back("204");
            // The 2 stands for the SSRC and the four-letter name. Five data bytes are padded to
            // two more words, giving 4.
            lengths.push_back(std::to_string(2 + Round4(c.appData.size()) / 4));
            // The packet type list was already copied into the map before the APP entry was
            // appended, so it has to be joined again.
            expected["rtcp.pt"] = ZetJoin(pts);
            expected["rtcp.app.name"] = c.appName;
            // An APP packet without data, as in the last row, has no data field in tshark's
            // output.
            if (!c.appData.empty()) {
                ZetBytes padded = c.appData;
                padded.resize(Round4(padded.size()), 0);
                std::string hex = ZetHex(padded);
                // The field is compared as unbroken hex digits, so the separators from ZetHex()
                // are removed.
                std::erase(hex, ' ');
                expected["rtcp.app.data"] = hex;
            }
        }
        // Set last, when the lengths of the optional BYE and APP packets are in the list.
        expected["rtcp.length"] = ZetJoin(lengths);
        EXPECT_EQ(rows[i], expected) << "compound " << i << ": " << ZetHex(datagrams[i]);
    }
}

class GstRtcp : public ::testing::Test {
  protected:
    // GStreamer has to be initialized before its buffer calls, so this runs ahead of each test in
    // the fixture.
    void SetUp() override { ZetGstInit(); }
    ZetTestAllocator allocator_;
};

// Walks each compound with GStreamer's cursor in the order Build() wrote it and compares the
// decoded values with the table row. The cursor moves forward through one packet variable, so the
// checks cannot be reordered freely.
TEST_F(GstRtcp, ValidatesAndIteratesOurCompounds) {
    for (const Compound &c : Compounds()) {
        ZetBytes bytes = Write(c, allocator_);
        // Validation looks at the whole compound, including its first packet type and the chain of
        // lengths. It comes first because the walk below relies on well-formed data.
        ASSERT_TRUE(gst_rtcp_buffer_validate_data(bytes.data(), (guint)bytes.size())) << ZetHex(bytes);
        GstBuffer *buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
        GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
        ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp));
        GstRTCPPacket packet;
        ASSERT_TRUE(gst_rtcp_buffer_get_first_packet(&rtcp, &packet));
        if (c.sender) {
            ASSERT_EQ(gst_rtcp_packet_get_type(&packet), GST_RTCP_TYPE_SR);
            guint32 ssrc, rtpTime, packets, octets;
            guint64 ntp;
            gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtpTime, &packets, &octets);
            EXPECT_EQ(ssrc, c.ssrc);
            EXPECT_EQ(ntp, c.ntp);
            EXPECT_EQ(rtpTime, c.rtpTime);
            EXPECT_EQ(packets, c.packets);
            EXPECT_EQ(octets, c.octets);
        } else {
            ASSERT_EQ(gst_rtcp_packet_get_type(&packet), GST_RTCP_TYPE_RR);
            EXPECT_EQ(gst_rtcp_packet_rr_get_ssrc(&packet), c.ssrc);
        }
        // Checked before the loop, as the index passed to the block getter has to be below this
        // count.
        ASSERT_EQ(gst_rtcp_packet_get_rb_count(&packet), c.blocks.size());
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            guint32 ssrc, high, jitter, lsr, dlsr;
            guint8 fraction;
            gint32 lost;
            gst_rtcp_packet_get_rb(&packet, (guint)i, &ssrc, &fraction, &lost, &high, &jitter, &lsr, &dlsr);
            const Block &b = c.blocks[i];
            EXPECT_EQ(ssrc, b.ssrc);
            EXPECT_EQ(fraction, b.fraction);
            // GStreamer extends the 24-bit count to a signed 32-bit one, so the negative rows
            // compare directly.
            EXPECT_EQ(lost, b.lost);
            EXPECT_EQ(high, b.highest);
            EXPECT_EQ(jitter, b.jitter);
            EXPECT_EQ(lsr, b.lsr);
            EXPECT_EQ(dlsr, b.dlsr);
        }
        ASSERT_TRUE(gst_rtcp_packet_move_to_next(&packet));
        ASSERT_EQ(gst_rtcp_packet_get_type(&packet), GST_RTCP_TYPE_SDES);
        // GStreamer's "item" is a whole SDES chunk and its "entry" is a single item within it, so
        // this selects the chunk and the call further down its first item.
        ASSERT_TRUE(gst_rtcp_packet_sdes_first_item(&packet));
        EXPECT_EQ(gst_rtcp_packet_sdes_get_ssrc(&packet), c.ssrc);
        ASSERT_TRUE(gst_rtcp_packet_sdes_first_entry(&packet)) << ZetHex(bytes);
        for (size_t i = 0; i < c.items.size(); ++i) {
            GstRTCPSDESType type;
            guint8 length;
            guint8 *data;
            ASSERT_TRUE(gst_rtcp_packet_sdes_get_entry(&packet, &type, &length, &data));
            EXPECT_EQ((int)type, c.items[i].type);
            std::string expected = c.items[i].text;
            // GStreamer hands out a PRIV value undivided, so the expectation is put together as on
            // the wire: length byte, prefix, text.
            if (c.items[i].type == ZET_RTCP_SDES_PRIV)
                expected = std::string(1, (char)c.items[i].prefix.size()) + c.items[i].prefix + c.items[i].text;
            // The data has no terminating null, so the string is made with the reported length.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), expected);
            // Steps to the next item and at the same time checks the end: after the last item the
            // call must return false, so surplus items are caught.
            EXPECT_EQ(gst_rtcp_packet_sdes_next_entry(&packet), i + 1 < c.items.size());
        }
        if (!c.byeSources.empty()) {
            ASSERT_TRUE(gst_rtcp_packet_move_to_next(&packet));
            ASSERT_EQ(gst_rtcp_packet_get_type(&packet), GST_RTCP_TYPE_BYE);
            ASSERT_EQ(gst_rtcp_packet_bye_get_ssrc_count(&packet), c.byeSources.size());
            for (size_t i = 0; i < c.byeSources.size(); ++i)
                EXPECT_EQ(gst_rtcp_packet_bye_get_nth_ssrc(&packet, (guint)i), c.byeSources[i]);
            // Null when the BYE has no reason, as in the third row, and otherwise a newly
            // allocated string that we must free. Freeing null is allowed.
            gchar *reason = gst_rtcp_packet_bye_get_reason(&packet);
            EXPECT_EQ(reason != nullptr ? std::string(reason) : std::string(), c.reason);
            g_free(reason);
        }
        if (!c.appName.empty()) {
            ASSERT_TRUE(gst_rtcp_packet_move_to_next(&packet));
            ASSERT_EQ(gst_rtcp_packet_get_type(&packet), GST_RTCP_TYPE_APP);
            EXPECT_EQ(gst_rtcp_packet_app_get_ssrc(&packet), c.ssrc);
            // The name is exactly four bytes in the packet without a terminator, so the length is
            // given explicitly.
            EXPECT_EQ(std::string(gst_rtcp_packet_app_get_name(&packet), 4), c.appName);
            // Counted in 32-bit words and not in bytes, and so including the padding.
            const guint16 words = gst_rtcp_packet_app_get_data_length(&packet);
            ASSERT_EQ(words, Round4(c.appData.size()) / 4);
            const guint8 *data = gst_rtcp_packet_app_get_data(&packet);
            ZetBytes padded = c.appData;
            padded.resize(Round4(padded.size()), 0);
            EXPECT_EQ(ZetBytes(data, data + 4 * words), padded);
        }
        // Nothing may follow the last packet the row asks for.
        EXPECT_FALSE(gst_rtcp_packet_move_to_next(&packet));
        // The mapping has to end before the buffer is released, and packet must not be used from
        // here on.
        gst_rtcp_buffer_unmap(&rtcp);
        gst_buffer_unref(buffer);
    }
}

// The opposite direction: GStreamer writes a compound, we parse it, check the fields and write it
// again. The final comparison is byte for byte, so our choices of padding and order must agree
// with GStreamer's.
TEST_F(GstRtcp, CompoundsGstBuildsParseInOursAndWriteBackUnchanged) {
    // 1400 is the room available, not the final size; adding packets fails when it is used up,
    // hence the checks on the add calls.
    GstBuffer *buffer = gst_rtcp_buffer_new(1400);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp));
    GstRTCPPacket packet;
    ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &packet));
    gst_rtcp_packet_sr_set_sender_info(&packet, 0xABCDEF01, 0x0102030405060708ull, 90000, 12, 3456);
    ASSERT_TRUE(gst_rtcp_packet_add_rb(&packet, 0x1234, 25, -7, 70000, 11, 0x55550000, 655));
    // 8388607 is the largest positive value that 24 bits can hold, the counterpart to the negative
    // count in the block before.
    ASSERT_TRUE(gst_rtcp_packet_add_rb(&packet, 0x5678, 0, 8388607, 1, 0, 0, 0));
    ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &packet));
    // Opens the chunk for this SSRC; the entries that follow are added to it, so it has to come
    // first.
    ASSERT_TRUE(gst_rtcp_packet_sdes_add_item(&packet, 0xABCDEF01));
    const char cname[] = "user@example.org", tool[] = "gst";
    // The size is reduced by one to keep the terminating null out of the item.
    ASSERT_TRUE(gst_rtcp_packet_sdes_add_entry(&packet, GST_RTCP_SDES_CNAME, sizeof cname - 1,
                                               reinterpret_cast<const guint8 *>(cname)));
    ASSERT_TRUE(gst_rtcp_packet_sdes_add_entry(&packet, GST_RTCP_SDES_TOOL, sizeof tool - 1,
                                               reinterpret_cast<const guint8 *>(tool)));
    ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_APP, &packet));
    gst_rtcp_packet_app_set_ssrc(&packet, 0xABCDEF01);
    gst_rtcp_packet_app_set_name(&packet, "ZAPP");
    // Reserves two words, 8 bytes, and has to precede the copy below, which fills exactly that
    // room.
    ASSERT_TRUE(gst_rtcp_packet_app_set_data_length(&packet, 2));
    memcpy(gst_rtcp_packet_app_get_data(&packet), "12345678", 8);
    ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_BYE, &packet));
    ASSERT_TRUE(gst_rtcp_packet_bye_add_ssrc(&packet, 0xABCDEF01));
    ASSERT_TRUE(gst_rtcp_packet_bye_add_ssrc(&packet, 0x99));
    // Unmapping a writable RTCP buffer trims it to the packets added. Mapping it for reading
    // before this would not give the datagram's true size.
    gst_rtcp_buffer_unmap(&rtcp);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    // Copied while the mapping is valid, because both the mapping and the buffer are given up
    // right after.
    const ZetBytes bytes(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);

    ZetTestString datagram(bytes, allocator_);
    ZetTestCompound compound(allocator_);
    ASSERT_TRUE(ZetRtcpPacketAssignFromNetworkPacket(compound, datagram)) << ZetHex(bytes);
    // Sender report, SDES, APP and BYE, in the order added; here APP comes before BYE, unlike in
    // Build().
    ASSERT_EQ(compound.count(), 4u);
    const ZetRtcpSr &sr = compound.at(0)->sr;
    EXPECT_EQ(sr.type, 200u);
    EXPECT_EQ(sr.ssrc, 0xABCDEF01u);
    EXPECT_EQ(sr.ntpTimestamp, 0x0102030405060708ull);
    EXPECT_EQ(sr.rtpTimestamp, 90000u);
    ASSERT_EQ(ZetVector_ZetRtcpReportBlockSize(&sr.reports), 2u);
    // The record keeps the raw 24 bits without sign extension: 16777216 - 7 is 0xFFFFF9.
    EXPECT_EQ(sr.reports.begin[0].cumulativeLost, 0xFFFFF9u) << "-7 in 24 bits";
    EXPECT_EQ(sr.reports.begin[0].delaySinceLastSr, 655u);
    EXPECT_EQ(sr.reports.begin[1].cumulativeLost, 0x7FFFFFu);
    const ZetRtcpSdes &sdes = compound.at(1)->sdes;
    ASSERT_EQ(ZetVector_ZetRtcpSdesChunkSize(&sdes.chunks), 1u);
    EXPECT_STREQ(ZetRtcpSdesChunkFindItem(&sdes.chunks.begin[0].items, ZET_RTCP_SDES_CNAME), cname);
    EXPECT_STREQ(ZetRtcpSdesChunkFindItem(&sdes.chunks.begin[0].items, ZET_RTCP_SDES_TOOL), tool);
    EXPECT_STREQ(ZetStringCStr(&compound.at(2)->app.name), "ZAPP");
    EXPECT_STREQ(ZetStringCStr(&compound.at(2)->app.data), "12345678");
    EXPECT_EQ(ZetVector_ZetUint32Size(&compound.at(3)->bye.sources), 2u);
    // GStreamer was given no reason, which must show as length 0 and is needed for writing the
    // same bytes again.
    EXPECT_EQ(compound.at(3)->bye.reason.length, 0u);

    ZetTestString out(ZetBytes{}, allocator_);
    ASSERT_TRUE(ZetRtcpPacketGetNetworkPacket(compound, out));
    EXPECT_EQ(out.bytes(), bytes);
}

} // namespace

namespace {

// The PIDs a generic NACK reports, as RFC 4585 reads PID and BLP.
std::vector<std::string> NackPids(uint16_t pid, uint16_t blp) {
    // The PID itself always counts as lost and heads the list, even with an empty mask.
    std::vector<std::string> pids = {std::to_string(pid)};
    // Bit 0 of the mask stands for the packet after pid, hence the + 1. For 0x1234 and 0x8001,
    // bits 0 and 15 are set, which gives 4660, 4661 and 4676. The cast makes the numbers wrap, so
    // the one after 65535 is 0.
    for (int bit = 0; bit < 16; ++bit)
        if (blp & (1u << bit))
            pids.push_back(std::to_string((uint16_t)(pid + bit + 1)));
    return pids;
}

// Appends the records to one string in the order given, which makes a compound without a
// ZetRtcpPacket. It also destructs them, so callers must not touch the records afterwards.
ZetBytes WriteRecords(const std::vector<ZetRtcpSubpacket *> &records, ZetAllocator *allocator) {
    ZetTestString out(ZetBytes{}, allocator);
    for (ZetRtcpSubpacket *r : records) {
        EXPECT_TRUE(ZetRtcpSubpacketWritePacket(r, out));
        ZetRtcpSubpacketDestruct(r);
    }
    return out.bytes();
}

} // namespace

TEST(RtcpInterop, TsharkReadsTheFeedbackWeWrite) {
    ZetTestAllocator allocator;
    ZetRtcpSubpacket rr, nack, pli, sli, fir, tmmbr, old, albr;
    // A report has to open the compound; its SSRC 9 differs from the sender SSRC 1 in the
    // feedback, so the two can be told apart.
    ZetRtcpRrConstruct(&rr, 9, allocator);
    ZetRtcpRtpfbNackConstruct(&nack, 1, 4, 0x1234, 0x8001);
    ZetRtcpPsfbPliConstruct(&pli, 1, 4);
    ZetRtcpPsfbSliConstruct(&sli, 1, 4, allocator);
    ZetRtcpPsfbSliAddEntry(&sli, 8191, 8191, 63);
    // The entry after the all-ones one has three different small values, which would expose bits
    // spilling from one field into its neighbour.
    ZetRtcpPsfbSliAddEntry(&sli, 17, 300, 5);
    ZetRtcpPsfbFirConstruct(&fir, 1, 0, allocator);
    ZetRtcpPsfbFirAddEntry(&fir, 0x11, 5);
    ZetRtcpPsfbFirAddEntry(&fir, 0x22, 200);
    ZetRtcpRtpfbTmmbrConstruct(&tmmbr, 1, 0, allocator);
    ZetRtcpRtpfbTmmbrAddEntry(&tmmbr, 5, 0x04002028);
    ZetRtcpRtpfbOldAbafbConstruct(&old, 1, 2, 3, 4, 5, 6, allocator);
    ZetRtcpPsfbAfbAlbrConstruct(&albr, 1, 1000, allocator);
    const ZetBytes datagram = WriteRecords({&rr, &nack, &pli, &sli, &fir, &tmmbr, &old, &albr}, allocator);
    const std::vector<std::string> fields = {"rtcp.pt",
                                             "rtcp.length",
                                             "rtcp.rtpfb.fmt",
                                             "rtcp.psfb.fmt",
                                             "rtcp.senderssrc",
                                             "rtcp.mediassrc",
                                             "rtcp.rtpfb.nack_pid",
                                             "rtcp.rtpfb.nack_blp",
                                             "rtcp.psfb.fir.fci.ssrc",
                                             "rtcp.psfb.fir.fci.csn",
                                             "rtcp.psfb.fir.sli.first",
                                             "rtcp.psfb.fir.sli.number",
                                             "rtcp.psfb.fir.sli.picture_id",
                                             "rtcp.fci",
                                             "rtcp.length_check",
                                             "_ws.malformed",
                                             "_ws.expert.message"};
    const auto rows = ZetTsharkFields({datagram}, 5004, 5005, "udp.port==5005,rtcp", fields);
    ASSERT_EQ(rows.size(), 1u);
    // The lengths are 2 plus the FCI words: one NACK pair gives 3, PLI 2, two SLI entries 4, two
    // FIR entries of two words 6, TMMBR 4, the five-word older form 7 and ALBR 4; the leading 1 is
    // the report. The malformed field is left out, so its appearance would fail the comparison.
    std::map<std::string, std::string> expected = {
        {"rtcp.pt", "201,205,206,206,206,205,205,206"},
        {"rtcp.length", "1,3,2,4,6,4,7,4"},
        {"rtcp.rtpfb.fmt", "1,2,30"},
        {"rtcp.psfb.fmt", "1,2,4,15"},
        {"rtcp.rtpfb.nack_pid", ZetJoin(NackPids(0x1234, 0x8001))},
        {"rtcp.rtpfb.nack_blp", "0x8001"},
        {"rtcp.psfb.fir.fci.ssrc", "0x00000011,0x00000022"},
        {"rtcp.psfb.fir.fci.csn", "5,200"},
        {"rtcp.psfb.fir.sli.first", "8191,17"},
        {"rtcp.psfb.fir.sli.number", "8191,300"},
        {"rtcp.psfb.fir.sli.picture_id", "63,5"},
        // The engine's own forms: only their raw FCI (ALBR's application feedback is not dissected).
        {"rtcp.fci", "0000000504002028,0000000200000003000000040000000500000006"},
        {"rtcp.length_check", "1"},
        {"_ws.expert.message", "Unknown Application Layer Feedback Type"},
    };
    // Seven values for eight packets, since the receiver report has no media SSRC: 4 for NACK, PLI
    // and SLI, and 0 for the rest.
    std::vector<std::string> media = {ZetHex32(4), ZetHex32(4), ZetHex32(4), ZetHex32(0),
                                      ZetHex32(0), ZetHex32(0), ZetHex32(0)};
    expected["rtcp.senderssrc"] = ZetJoin(
        {ZetHex32(9), ZetHex32(1), ZetHex32(1), ZetHex32(1), ZetHex32(1), ZetHex32(1), ZetHex32(1), ZetHex32(1)});
    expected["rtcp.mediassrc"] = ZetJoin(media);
    EXPECT_EQ(rows[0], expected) << ZetHex(datagram);
}

// First GStreamer reads feedback that we wrote, then we read feedback that it built. The buffer,
// rtcp and packet variables are used again for the second half, which works because the first
// mapping is ended and the first buffer released before that.
TEST_F(GstRtcp, FeedbackAgreesBothWays) {
    ZetRtcpSubpacket rr, nack, pli, fir;
    ZetRtcpRrConstruct(&rr, 9, allocator_);
    ZetRtcpRtpfbNackConstruct(&nack, 1, 4, 0x1234, 0x8001);
    // Sender and media SSRCs vary from message to message here, so a value read from the wrong
    // packet does not pass unnoticed.
    ZetRtcpPsfbPliConstruct(&pli, 2, 5);
    ZetRtcpPsfbFirConstruct(&fir, 3, 0, allocator_);
    ZetRtcpPsfbFirAddEntry(&fir, 0x11, 7);
    ZetBytes ours = WriteRecords({&rr, &nack, &pli, &fir}, allocator_);
    ASSERT_TRUE(gst_rtcp_buffer_validate_data(ours.data(), (guint)ours.size()));
    GstBuffer *buffer = gst_buffer_new_memdup(ours.data(), ours.size());
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp));
    GstRTCPPacket packet;
    ASSERT_TRUE(gst_rtcp_buffer_get_first_packet(&rtcp, &packet));
    // What GStreamer should report for the three feedback messages; the receiver report in front
    // has no row.
    struct Expected {
        GstRTCPType type;
        guint fmt;
        guint32 sender, media;
        ZetBytes fci;
    } expected[] = {
        {GST_RTCP_TYPE_RTPFB, GST_RTCP_RTPFB_TYPE_NACK, 1, 4, {0x12, 0x34, 0x80, 0x01}},
        {GST_RTCP_TYPE_PSFB, GST_RTCP_PSFB_TYPE_PLI, 2, 5, {}},
        {GST_RTCP_TYPE_PSFB, GST_RTCP_PSFB_TYPE_FIR, 3, 0, {0, 0, 0, 0x11, 7, 0, 0, 0}},
    };
    for (const Expected &e : expected) {
        // The cursor starts on the receiver report, so it moves before each comparison, the first
        // one included.
        ASSERT_TRUE(gst_rtcp_packet_move_to_next(&packet));
        ASSERT_EQ(gst_rtcp_packet_get_type(&packet), e.type);
        EXPECT_EQ(gst_rtcp_packet_fb_get_type(&packet), e.fmt);
        EXPECT_EQ(gst_rtcp_packet_fb_get_sender_ssrc(&packet), e.sender);
        EXPECT_EQ(gst_rtcp_packet_fb_get_media_ssrc(&packet), e.media);
        const guint16 words = gst_rtcp_packet_fb_get_fci_length(&packet);
        const guint8 *fci = gst_rtcp_packet_fb_get_fci(&packet);
        // The FCI length is in 32-bit words, so it is multiplied by 4. For PLI it is 0 and both
        // ends of the range coincide, giving an empty result.
        EXPECT_EQ(ZetBytes(fci, fci + 4 * words), e.fci);
    }
    gst_rtcp_buffer_unmap(&rtcp);
    gst_buffer_unref(buffer);

    // GStreamer's side: SR, a NACK of three pairs, PLI, FIR, and an RFC 5104 TMMBR (FMT 3).
    buffer = gst_rtcp_buffer_new(1400);
    ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp));
    ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &packet));
    gst_rtcp_packet_sr_set_sender_info(&packet, 9, 1, 2, 3, 4);
    // A failed ASSERT in here returns from the lambda and not from the test, so the test body
    // carries on after it. These macros also require the lambda to return nothing.
    auto addFeedback = [&](GstRTCPType type, GstRTCPFBType fmt, guint32 media, const ZetBytes &fci) {
        ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, type, &packet));
        gst_rtcp_packet_fb_set_type(&packet, fmt);
        gst_rtcp_packet_fb_set_sender_ssrc(&packet, 9);
        gst_rtcp_packet_fb_set_media_ssrc(&packet, media);
        // Makes room for the FCI and must come before the copy. The length is passed in words, so
        // the bytes have to be a multiple of 4.
        ASSERT_TRUE(gst_rtcp_packet_fb_set_fci_length(&packet, (guint16)(fci.size() / 4)));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!fci.empty())
            memcpy(gst_rtcp_packet_fb_get_fci(&packet), fci.data(), fci.size());
    };
    addFeedback(GST_RTCP_TYPE_RTPFB, GST_RTCP_RTPFB_TYPE_NACK, 4, {0, 1, 0, 0, 0, 9, 0, 3, 0xFF, 0xFF, 0x80, 0x00});
    addFeedback(GST_RTCP_TYPE_PSFB, GST_RTCP_PSFB_TYPE_PLI, 5, {});
    addFeedback(GST_RTCP_TYPE_PSFB, GST_RTCP_PSFB_TYPE_FIR, 0, {0, 0, 0, 0x11, 7, 0, 0, 0});
    // This FMT 3 message has an 8-byte FCI, which does not fit our one-word FMT 3 record. It is
    // sent last, so skipping it must leave the records before it untouched.
    addFeedback(GST_RTCP_TYPE_RTPFB, GST_RTCP_RTPFB_TYPE_TMMBR, 0, {0, 0, 0, 5, 0x04, 0x00, 0x20, 0x28});
    // Fixes the buffer's size to the messages added; the plain read mapping below takes the
    // datagram's length from it.
    gst_rtcp_buffer_unmap(&rtcp);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    const ZetBytes theirs(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);

    ZetTestString datagram(theirs, allocator_);
    ZetTestCompound compound(allocator_);
    ASSERT_TRUE(ZetRtcpPacketAssignFromNetworkPacket(compound, datagram)) << ZetHex(theirs);
    ASSERT_EQ(compound.count(), 6u) << "SR, three NACKs, PLI and FIR; the FMT 3 message is skipped";
    EXPECT_EQ(compound.at(0)->type, 200u);
    const uint16_t pids[] = {1, 9, 0xFFFF}, blps[] = {0, 3, 0x8000};
    // The single NACK message fills indices 1 to 3, one pair each, with the sender and media SSRC
    // repeated in every record. That moves PLI to index 4 and FIR to 5.
    for (size_t i = 0; i < 3; ++i) {
        const ZetRtcpRtpfbNack &n = compound.at(1 + i)->nack;
        EXPECT_EQ(n.type, 205u);
        EXPECT_EQ(n.fmt, 1u);
        EXPECT_EQ(n.senderSsrc, 9u);
        EXPECT_EQ(n.mediaSsrc, 4u);
        EXPECT_EQ(n.pid, pids[i]);
        EXPECT_EQ(n.blp, blps[i]);
    }
    EXPECT_EQ(compound.at(4)->feedback.fmt, 1u);
    EXPECT_EQ(compound.at(4)->feedback.mediaSsrc, 5u);
    // The FMT has to be confirmed before the FIR entries are read, as that member is meaningful
    // for this kind of record alone.
    ASSERT_EQ(compound.at(5)->feedback.fmt, 4u);
    ASSERT_EQ(ZetVector_ZetRtcpFirEntrySize(&compound.at(5)->fir.entries), 1u);
    EXPECT_EQ(compound.at(5)->fir.entries.begin[0].ssrc, 0x11u);
    EXPECT_EQ(compound.at(5)->fir.entries.begin[0].sequenceNumber, 7);
}
