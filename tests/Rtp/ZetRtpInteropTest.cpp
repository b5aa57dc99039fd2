// RTP headers, one-byte extensions and RED payloads against counterparts we
// did not write: tshark's dissector and GStreamer's RTP buffer and RED elements.
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Rtp/ZetRedRtp.h"
#include "Rtp/ZetRtpExtensionHeader.h"
#include "Rtp/ZetRtpHeader.h"
#include "ZetRtpOracle.h"
#include "support/ZetTestAllocator.h"

namespace {

// The one-byte form allows IDs 1 to 14 and 1 to 16 data bytes; the last header case reaches both
// upper limits.
struct Element {
    uint32_t id;
    ZetBytes data;
};

// One header as the tables give it; expected texts are tshark's.
struct HeaderCase {
    // Padding is the P flag, not a count; the packet builders turn a 1 into four padding bytes.
    uint8_t padding, marker, payloadType;
    uint16_t sequence;
    uint32_t timestamp, ssrc;
    std::vector<uint32_t> csrcs;
    std::vector<Element> elements; // one-byte elements, profile 0xBEDE when any
};

const std::vector<HeaderCase> &HeaderCases() {
    // Built once and then shared, so the tshark test can match result rows to cases by index. The
    // cases mix limits (type 127, sequence 65535, fifteen CSRCs) with extensions whose lengths do
    // and do not fill whole words. One lists its elements out of ID order, and the IDs within a
    // case are unique, which the handler test relies on.
    static const std::vector<HeaderCase> cases = {
        {0, 0, 0, 0, 0, 0, {}, {}},
        {1, 1, 127, 65535, 0xFFFFFFFF, 0x80000001, {}, {}},
        {0, 0, 96, 1, 4294967295u, 0x12345678, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFFFFFFFF}, {}},
        {0, 1, 111, 32768, 160, 0xCAFEBABE, {0xA}, {{7, {0x12, 0x34, 0x56}}}},
        {1,
         0,
         13,
         65534,
         0x7FFFFFFF,
         42,
         {0xB, 0xC},
         {{7, {0x00, 0x00, 0x01}}, {3, {0x00, 0x00, 0x01, 0xA1, 0xB2, 0xC3, 0xD4}}, {12, {0x85}}}},
        {0, 0, 100, 0, 0, 1, {}, {{14, ZetBytes(16, 0x5A)}, {1, {0x01}}}},
    };
    return cases;
}

// Our packet for a case: header, 6 payload bytes and, with P, 4 padding bytes.
ZetBytes WritePacket(const HeaderCase &c, ZetAllocator *allocator) {
    // Checks in this function are EXPECT, since gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, allocator);
    header.padding = c.padding, header.marker = c.marker, header.payloadType = c.payloadType;
    header.sequenceNumber = c.sequence, header.timestamp = c.timestamp, header.ssrc = c.ssrc;
    for (uint32_t csrc : c.csrcs)
        EXPECT_TRUE(ZetRtpHeaderAddCsrc(&header, csrc));
    if (!c.elements.empty()) {
        ZetDataBuffer block;
        ZetDataBufferConstructWithCapacity(&block, 0, allocator);
        ZetDataBuffer *b = &block;
        EXPECT_TRUE(ZetDataBufferReserve(b, 4, allocator));
        for (const Element &e : c.elements)
            EXPECT_TRUE(ZetRtpExtensionHeaderAddElement(b, e.id, e.data.data(), e.data.size()));
        // Must come after the last element and before the block is attached, because the extension
        // length is counted in 32-bit words. Elements of 3, 7 and 1 bytes take 4 + 8 + 2 = 14
        // bytes and are padded to 16.
        EXPECT_TRUE(ZetRtpExtensionHeaderPad(b));
        EXPECT_TRUE(ZetRtpHeaderSetExtension(&header, ZET_RTP_EXTENSION_PROFILE_ONE_BYTE, b));
        // Drops only this function's hold on the block; the header keeps its own until it has been
        // written.
        ZetDataBufferDestruct(b);
    }
    ZetBytes packet(ZetRtpHeaderGetSize(&header));
    ZetRtpHeaderWrite(&header, packet.data());
    ZetRtpHeaderDestruct(&header);
    // Six different values, so a payload that starts or ends at the wrong offset cannot go
    // unnoticed.
    for (uint8_t b : {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5})
        packet.push_back(b);
    // The header writer sets the P bit but adds no bytes, so the padding is appended here. Its
    // last byte counts all four, itself included.
    if (c.padding)
        for (uint8_t b : {0, 0, 0, 4})
            packet.push_back(b);
    return packet;
}

TEST(RtpInterop, TsharkReadsTheHeadersWeWrite) {
    ZetTestAllocator allocator;
    const std::vector<std::string> fields = {"rtp.version",
                                             "rtp.padding",
                                             "rtp.ext",
                                             "rtp.cc",
                                             "rtp.marker",
                                             "rtp.p_type",
                                             "rtp.seq",
                                             "rtp.timestamp",
                                             "rtp.ssrc",
                                             "rtp.csrc.item",
                                             "rtp.ext.profile",
                                             "rtp.ext.len",
                                             "rtp.ext.rfc5285.id",
                                             "rtp.ext.rfc5285.len",
                                             "rtp.ext.rfc5285.data"};
    std::vector<ZetBytes> packets;
    for (const HeaderCase &c : HeaderCases())
        packets.push_back(WritePacket(c, allocator));
    // The decode-as rule is needed because tshark does not take UDP traffic on this port for RTP
    // by itself.
    const auto rows = ZetTsharkFields(packets, 5004, 5005, "udp.port==5004,rtp", fields);
    // Must stop the test on a mismatch, as the loop pairs row i with case i.
    ASSERT_EQ(rows.size(), HeaderCases().size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const HeaderCase &c = HeaderCases()[i];
        // Whole maps are compared, so an optional field is entered only when the case has it. A
        // CSRC or extension field that tshark reports for a case without one then fails as well.
        std::map<std::string, std::string> expected = {
            {"rtp.version", "2"},
            {"rtp.padding", std::to_string(c.padding)},
            {"rtp.ext", c.elements.empty() ? "0" : "1"},
            {"rtp.cc", std::to_string(c.csrcs.size())},
            {"rtp.marker", std::to_string(c.marker)},
            {"rtp.p_type", std::to_string(c.payloadType)},
            {"rtp.seq", std::to_string(c.sequence)},
            {"rtp.timestamp", std::to_string(c.timestamp)},
            {"rtp.ssrc", ZetHex32(c.ssrc)},
        };
        std::vector<std::string> csrcs, ids, lengths, data;
        for (uint32_t csrc : c.csrcs)
            csrcs.push_back(ZetHex32(csrc));
        if (!csrcs.empty())
            expected["rtp.csrc.item"] = ZetJoin(csrcs);
        if (!c.elements.empty()) {
            // Each element takes one byte for ID and length plus its data. The sum is rounded up
            // to words as tshark reports them: 17 + 2 = 19 bytes give (19 + 3) / 4 = 5.
            size_t bytes = 0;
            for (const Element &e : c.elements) {
                ids.push_back(std::to_string(e.id));
                lengths.push_back(std::to_string(e.data.size()));
                std::string hex = ZetHex(e.data);
                // ZetHex puts spaces between the bytes, but tshark prints the data as one run of
                // digits.
                std::erase(hex, ' ');
                data.push_back(hex);
                bytes += 1 + e.data.size();
            }
            expected["rtp.ext.profile"] = "0xbede";
            expected["rtp.ext.len"] = std::to_string((bytes + 3) / 4);
            expected["rtp.ext.rfc5285.id"] = ZetJoin(ids);
            expected["rtp.ext.rfc5285.len"] = ZetJoin(lengths);
            expected["rtp.ext.rfc5285.data"] = ZetJoin(data);
        }
        EXPECT_EQ(rows[i], expected) << "case " << i << ": " << ZetHex(packets[i]);
    }
}

class GstRtp : public ::testing::Test {
  protected:
    // GStreamer has to be initialised before its functions are used. This runs before each test of
    // the fixture, so the call must cope with being repeated.
    void SetUp() override { ZetGstInit(); }
    ZetTestAllocator allocator_;
};

TEST_F(GstRtp, MapsOurPacketsToTheSameFields) {
    for (const HeaderCase &c : HeaderCases()) {
        const ZetBytes packet = WritePacket(c, allocator_);
        // GStreamer gets its own copy of the bytes, so the buffer does not depend on `packet`.
        GstBuffer *buffer = gst_buffer_new_memdup(packet.data(), packet.size());
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        // Mapping also validates the header. The getters below need a mapped buffer, hence ASSERT.
        ASSERT_TRUE(gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) << ZetHex(packet);
        EXPECT_EQ(gst_rtp_buffer_get_version(&rtp), 2);
        EXPECT_EQ(gst_rtp_buffer_get_padding(&rtp), c.padding != 0);
        EXPECT_EQ(gst_rtp_buffer_get_extension(&rtp), !c.elements.empty());
        EXPECT_EQ(gst_rtp_buffer_get_marker(&rtp), c.marker != 0);
        EXPECT_EQ(gst_rtp_buffer_get_payload_type(&rtp), c.payloadType);
        EXPECT_EQ(gst_rtp_buffer_get_seq(&rtp), c.sequence);
        EXPECT_EQ(gst_rtp_buffer_get_timestamp(&rtp), c.timestamp);
        EXPECT_EQ(gst_rtp_buffer_get_ssrc(&rtp), c.ssrc);
        ASSERT_EQ(gst_rtp_buffer_get_csrc_count(&rtp), c.csrcs.size());
        for (size_t i = 0; i < c.csrcs.size(); ++i)
            EXPECT_EQ(gst_rtp_buffer_get_csrc(&rtp, (guint8)i), c.csrcs[i]);
        // Stays 6 for the padded cases too, because GStreamer leaves the four padding bytes out of
        // the payload length.
        EXPECT_EQ(gst_rtp_buffer_get_payload_len(&rtp), 6u);
        for (const Element &e : c.elements) {
            gpointer data = nullptr;
            guint size = 0;
            // The 0 asks for the first element with this ID. The returned pointer leads into the
            // mapped buffer, so the comparison has to happen before the unmap below.
            ASSERT_TRUE(gst_rtp_buffer_get_extension_onebyte_header(&rtp, (guint8)e.id, 0, &data, &size))
                << "ID " << e.id;
            EXPECT_EQ(ZetBytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size), e.data);
        }
        gst_rtp_buffer_unmap(&rtp);
        gst_buffer_unref(buffer);
    }
}

struct Handled {
    // One handler call. The defaulted comparison lets gtest compare whole vectors of these.
    uint32_t id;
    ZetBytes data;
    bool operator==(const Handled &) const = default;
};

// Appends the element's bytes to the vector passed as `user`. The handler is not told which ID it
// was called for, so it stores 0; the test registers a separate vector for each ID and fills the
// ID in later.
ZetBool RecordElement(ZetRtpExtensionHeaderParser *, const ZetDataBuffer *data, ZetMediaPayload *, void *user) {
    auto *calls = static_cast<std::vector<Handled> *>(user);
    calls->push_back({0, ZetBytesOf(data)});
    return ZET_TRUE;
}

TEST_F(GstRtp, PacketsGstBuildsParseToTheSameHeaderAndHandlerCalls) {
    for (const HeaderCase &c : HeaderCases()) {
        // Allocates room for 6 payload bytes and the CSRCs, and for a padding of 4 also sets the P
        // bit and the count in the last byte. The CSRC count is fixed here, so the loop below only
        // fills the slots.
        GstBuffer *buffer = gst_rtp_buffer_new_allocate(6, c.padding ? 4 : 0, (guint8)c.csrcs.size());
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        ASSERT_TRUE(gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp));
        gst_rtp_buffer_set_marker(&rtp, c.marker != 0);
        gst_rtp_buffer_set_payload_type(&rtp, c.payloadType);
        gst_rtp_buffer_set_seq(&rtp, c.sequence);
        gst_rtp_buffer_set_timestamp(&rtp, c.timestamp);
        gst_rtp_buffer_set_ssrc(&rtp, c.ssrc);
        for (size_t i = 0; i < c.csrcs.size(); ++i)
            gst_rtp_buffer_set_csrc(&rtp, (guint8)i, c.csrcs[i]);
        for (const Element &e : c.elements)
            ASSERT_TRUE(gst_rtp_buffer_add_extension_onebyte_header(&rtp, (guint8)e.id, e.data.data(), e.data.size()));
        memset(gst_rtp_buffer_get_payload(&rtp), 0xD0, 6);
        // The RTP view has to be released before the buffer is mapped again as plain bytes.
        gst_rtp_buffer_unmap(&rtp);
        GstMapInfo map;
        // GStreamer may keep header, payload and padding in separate memories; this mapping
        // presents them as one contiguous run, which the parser needs. The bytes are copied out
        // before the buffer is released.
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        const ZetBytes bytes(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);

        ZetTestBuffer packet(bytes, allocator_);
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        ZetDataBuffer payload{};
        ASSERT_TRUE(ZetRtpHeaderParse(&header, packet, &payload)) << ZetHex(bytes);
        EXPECT_EQ(header.padding, c.padding);
        EXPECT_EQ(header.marker, c.marker);
        EXPECT_EQ(header.payloadType, c.payloadType);
        EXPECT_EQ(header.sequenceNumber, c.sequence);
        EXPECT_EQ(header.timestamp, c.timestamp);
        EXPECT_EQ(header.ssrc, c.ssrc);
        ASSERT_EQ(header.csrcCount, c.csrcs.size());
        for (size_t i = 0; i < c.csrcs.size(); ++i)
            EXPECT_EQ(header.csrcList[i], c.csrcs[i]);
        EXPECT_EQ(ZetBytesOf(&payload), ZetBytes(6, 0xD0));
        EXPECT_EQ(header.extension, c.elements.empty() ? 0 : 1);

        // Fifteen slots let the ID serve as the index, with slot 0 unused. The vector must not be
        // resized after registration, because the parser holds pointers to its elements.
        std::vector<std::vector<Handled>> calls(15);
        std::vector<Handled> expected, seen;
        if (!c.elements.empty()) {
            EXPECT_EQ(header.extensionProfile, ZET_RTP_EXTENSION_PROFILE_ONE_BYTE);
            ZetRtpExtensionHeaderParser parser;
            ZetRtpExtensionHeaderParserConstruct(&parser);
            for (uint32_t id = 1; id <= 14; ++id)
                ZetRtpExtensionHeaderParserSetHandler(&parser, id, RecordElement, &calls[id]);
            ZetMediaPayload media;
            ASSERT_NE(ZetMediaPayloadConstruct(&media, allocator_), nullptr);
            EXPECT_TRUE(ZetRtpExtensionHeaderParserParseExtension(&parser, &header.extensionData, &media));
            ZetMediaPayloadDestruct(&media);
            // Collecting slot by slot yields the calls in ID order, not packet order, so the
            // expected list is sorted by ID too: 7, 3, 12 becomes 3, 7, 12. With unique IDs the
            // unstable sort cannot change the outcome.
            for (uint32_t id = 1; id <= 14; ++id)
                for (Handled h : calls[id])
                    seen.push_back({id, h.data});
            for (const Element &e : c.elements)
                expected.push_back({e.id, e.data});
            std::sort(expected.begin(), expected.end(), [](const Handled &a, const Handled &b) { return a.id < b.id; });
        }
        // Outside the branch on purpose: without elements both lists are empty and still have to
        // match.
        EXPECT_EQ(seen, expected);
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&header);
    }
}

// RTP packets of PCMU audio: sequence 1.., timestamps 160 apart, 20 distinct bytes each.
std::vector<ZetBytes> AudioPackets(size_t count) {
    // The payload of packet i starts at 16 * i, so neighbouring packets share some values but
    // never the whole payload. The sequence number is written only to its low byte, which is
    // enough for the handful of packets used here.
    std::vector<ZetBytes> packets;
    for (size_t i = 0; i < count; ++i) {
        ZetBytes p = {0x80, 0x00, 0x00, (uint8_t)(i + 1), 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
        const uint32_t ts = 1000 + 160 * (uint32_t)i;
        // Big-endian, as on the wire: the second packet's 1160 is 0x0488 and becomes 00 00 04 88.
        p[4] = (uint8_t)(ts >> 24), p[5] = (uint8_t)(ts >> 16), p[6] = (uint8_t)(ts >> 8), p[7] = (uint8_t)ts;
        for (size_t j = 0; j < 20; ++j)
            p.push_back((uint8_t)(16 * i + j));
        packets.push_back(p);
    }
    return packets;
}

// Valid only for packets with the bare 12-byte header, such as those from AudioPackets, since
// CSRCs and extensions are not skipped.
ZetBytes PayloadOf(const ZetBytes &packet) { return ZetBytes(packet.begin() + 12, packet.end()); }

TEST_F(GstRtp, RedEncoderPayloadsDecodeToTheSameBlocks) {
    const std::vector<ZetBytes> input = AudioPackets(5);
    // allow-no-red-blocks makes the encoder wrap the first packet too, although it has no history
    // yet; that packet carries the primary block alone.
    for (unsigned distance : {1u, 2u}) {
        const std::vector<ZetBytes> output =
            ZetGstRunPipeline("rtpredenc pt=100 allow-no-red-blocks=true distance=" + std::to_string(distance),
                              "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", input);
        ASSERT_EQ(output.size(), input.size()) << "distance " << distance;
        for (size_t i = 0; i < output.size(); ++i) {
            ZetTestBuffer packet(output[i], allocator_);
            ZetRtpHeader header;
            ZetRtpHeaderConstruct(&header, allocator_);
            ZetDataBuffer payload{};
            ASSERT_TRUE(ZetRtpHeaderParse(&header, packet, &payload));
            EXPECT_EQ(header.payloadType, 100);
            ZetRedRtpPacket red;
            ZetRedRtpPacketConstruct(&red, allocator_);
            ASSERT_TRUE(ZetRedRtpDecodeFromBuf(&red, &payload)) << ZetHex(output[i]);
            // Until its history is deep enough, the encoder takes the oldest packet it has.
            const size_t blocks = i > 0 ? 2 : 1;
            // With distance 2, packet 1 falls back to packet 0 at an offset of 160, and packet 4
            // carries packet 2 at an offset of 320.
            const size_t redundant = i >= distance ? i - distance : 0;
            // ASSERT because the lines below read the first and last block directly.
            ASSERT_EQ(ZetVector_ZetRedRtpBlockSize(&red.blocks), blocks)
                << "distance " << distance << " packet " << i << ": " << ZetHex(output[i]);
            // RED puts the redundant blocks first and the primary last.
            const ZetRedRtpBlock *primary = red.blocks.end - 1;
            EXPECT_EQ(primary->payloadType, 0);
            EXPECT_EQ(ZetBytesOf(&primary->data), PayloadOf(input[i]));
            if (blocks == 2) {
                EXPECT_EQ(red.blocks.begin[0].payloadType, 0);
                EXPECT_EQ(red.blocks.begin[0].timestampOffset, 160 * (i - redundant));
                EXPECT_EQ(ZetBytesOf(&red.blocks.begin[0].data), PayloadOf(input[redundant]));
            }
            ZetRedRtpPacketDestruct(&red);
            ZetDataBufferDestruct(&payload);
            ZetRtpHeaderDestruct(&header);
        }
    }
}

TEST_F(GstRtp, RedDecoderTakesTheSamePrimaryFromOurPayloads) {
    const std::vector<ZetBytes> audio = AudioPackets(4);
    for (unsigned distance : {1u, 2u}) {
        std::vector<ZetBytes> input;
        ZetRedRtpPacket red;
        ZetRedRtpPacketConstruct(&red, allocator_);
        for (size_t i = 0; i < audio.size(); ++i) {
            // One packet object serves the whole loop, so the blocks of the previous round must go
            // first.
            ZetRedRtpPacketClear(&red);
            if (i >= distance) {
                // The wrapper ends with this branch, before the encoding, so the packet must keep
                // the block's bytes alive. The first `distance` packets have nothing old enough to
                // repeat and carry the primary alone.
                ZetTestBuffer old(PayloadOf(audio[i - distance]), allocator_);
                ASSERT_TRUE(ZetRedRtpPacketAddBlock(&red, 0, (uint16_t)(160 * distance), old));
            }
            ZetTestBuffer now(PayloadOf(audio[i]), allocator_);
            // Added last, with offset 0, because the final block is the primary.
            ASSERT_TRUE(ZetRedRtpPacketAddBlock(&red, 0, 0, now));
            ZetDataBuffer *encoded = ZetRedRtpEncodeToBuf(&red, 2);
            ASSERT_NE(encoded, nullptr);
            // Sequence, timestamp and SSRC are taken over from the audio packet; only the payload
            // type changes, to the 100 the decoder is set up for.
            ZetBytes packet(audio[i].begin(), audio[i].begin() + 12);
            packet[1] = 100;
            const ZetBytes body = ZetBytesOf(encoded);
            packet.insert(packet.end(), body.begin(), body.end());
            input.push_back(packet);
        }
        ZetRedRtpPacketDestruct(&red);
        const std::vector<ZetBytes> output = ZetGstRunPipeline(
            "rtpreddec pt=100", "application/x-rtp,media=audio,clock-rate=8000,encoding-name=RED,payload=100", input);
        ASSERT_EQ(output.size(), audio.size()) << "distance " << distance;
        // Whole packets are compared, so the decoder must also restore payload type 0 from the
        // primary block's header and keep sequence and timestamp. As no packet was lost, the
        // redundant blocks must not add any output.
        for (size_t i = 0; i < output.size(); ++i)
            EXPECT_EQ(output[i], audio[i]) << "distance " << distance << " packet " << i;
    }
}

} // namespace
