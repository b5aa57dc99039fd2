// STAP-A packets built by our writers (a PACSI, a prefix unit and a coded slice
// extension, fields drawn from a seeded generator) are read back by tshark's
// H.264 dissector: its PACSI and NAL header extension fields must be the records'.
#include <random>
#include <sstream>

#include "ZetH264RtpTestSupport.h"
#include "plugins/ZetH264SvcRtp.h"
#include "support/ZetTestPeer.h"
#include "support/ZetToolRun.h"
#include "support/ZetText2Pcap.h"

using namespace zet_h264_rtp_test;

namespace {

const ZetTestPeerProgram kTshark{"tshark", {}, "tshark (package tshark)"};
const ZetTestPeerProgram kText2pcap{"text2pcap", {}, "text2pcap (package wireshark-common)"};

// The order here is the column order of tshark's output: TsharkRows asks for the fields in this
// sequence and splits each line by walking the same array. A field added here also needs a value
// in the expected row whenever tshark prints one for it.
const char *const kFields[] = {
    "h264.pacsi.x",          "h264.pacsi.y",        "h264.pacsi.t",         "h264.pacsi.a",
    "h264.pacsi.p",          "h264.pacsi.c",        "h264.pacsi.s",         "h264.pacsi.e",
    "h264.pacsi.tl0picidx",  "h264.pacsi.idrpicid", "h264.nal_hdr_ext.r",   "h264.nal_hdr_ext.i",
    "h264.nal_hdr_ext.prid", "h264.nal_hdr_ext.n",  "h264.nal_hdr_ext.did", "h264.nal_hdr_ext.qid",
    "h264.nal_hdr_ext.tid",  "h264.nal_hdr_ext.u",  "h264.nal_hdr_ext.d",   "h264.nal_hdr_ext.o",
    "h264.nal_hdr_ext.rr",   "h264.nal_unit_hdr",   "h264.nal_nri",         "h264.nalu_size",
};

// Holds only the fields that had a value. Rows are compared whole, so a field tshark leaves empty
// must be missing from the expected row too, not set to an empty string.
typedef std::map<std::string, std::string> Row;

// One line of tab-separated fields per packet; occurrences joined by ','.
std::vector<Row> TsharkRows(const std::string &text2pcap, const std::string &tshark,
                            const std::vector<Bytes> &packets) {
    // Inside the script `$0` is the first word after it, which is where the dump's path has to
    // come. Destination port 5004 and payload type 96 steer the dissection: the first must match
    // the `udp.port` rule, the second the type byte of the RTP header the test builds.
    std::string command = "sh -c 'p=$(mktemp) && " + text2pcap + " -q -u 4000,5004 \"$0\" \"$p\" >/dev/null 2>&1 && " +
                          tshark +
                          " -r \"$p\" -d udp.port==5004,rtp -d rtp.pt==96,h264 -T fields -E separator=/t "
                          "-E occurrence=a -E aggregator=,";
    for (const char *field : kFields)
        command += std::string(" -e ") + field;
    // The status is saved before `rm` so that the cleanup can't replace it. A failed text2pcap
    // skips tshark through the `&&` chain and still gives a nonzero exit.
    command += " 2>/dev/null; s=$?; rm -f \"$p\"; exit $s'";
    const auto [status, output] = ZetRunToolOnDocuments({ZetText2PcapDump(packets)}, command);
    EXPECT_EQ(status, 0) << output;
    std::vector<Row> rows;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        Row row;
        size_t start = 0;
        for (const char *field : kFields) {
            const size_t end = line.find('\t', start);
            // The last column has no tab after it, so `npos` takes the rest of the line. For
            // example, "1", an empty column and "0" give x = 1, no y, and t = 0.
            const std::string value = line.substr(start, end == std::string::npos ? end : end - start);
            if (!value.empty())
                row[field] = value;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

// Gives the form tshark uses for repeated fields with the ',' aggregator: {5, 0} becomes "5,0".
std::string Join(const std::vector<int> &values) {
    std::string text;
    for (int v : values)
        text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

// Each bound passed to draw is the size of the field's range, so 4 stands for the two bits of NRI
// and 64 for the six of the priority id. The calls share one generator, so adding or moving a draw
// changes all later values.
ZetH264SvcNalHeader RandomHeader(std::mt19937 &random, uint8_t type) {
    auto draw = [&random](int n) { return uint8_t(std::uniform_int_distribution<int>(0, n - 1)(random)); };
    ZetH264SvcNalHeader h;
    ZetH264SvcNalHeaderConstruct(&h);
    h.nalUnitType = type;
    EXPECT_TRUE(ZetH264SvcNalHeaderSetNri(&h, draw(4)));
    EXPECT_TRUE(ZetH264SvcNalHeaderSetPriorityId(&h, draw(64)));
    EXPECT_TRUE(ZetH264SvcNalHeaderSetDependencyId(&h, draw(8)));
    EXPECT_TRUE(ZetH264SvcNalHeaderSetQualityId(&h, draw(16)));
    EXPECT_TRUE(ZetH264SvcNalHeaderSetTemporalId(&h, draw(8)));
    h.idrFlag = draw(2);
    h.noInterLayerPredFlag = draw(2);
    h.useRefBasePicFlag = draw(2);
    h.discardableFlag = draw(2);
    h.outputFlag = draw(2);
    return h;
}

// The header takes four bytes, so a one-byte payload makes a unit of 5 and a four-byte payload one
// of 8, the sizes expected below.
Bytes Written(const ZetH264SvcNalHeader &h, const Bytes &payload, ZetAllocator *allocator) {
    Buffer out;
    EXPECT_TRUE(ZetH264SvcNalHeaderWrite(&h, out, allocator));
    return Concat({out.bytes(), payload});
}

TEST_F(H264RtpTest, TsharkReadsThePacsiAndSvcHeadersWeWrite) {
    ZET_TEST_PEER_FIND(tshark, kTshark);
    ZET_TEST_PEER_FIND(text2pcap, kText2pcap);
    std::mt19937 random(20261217);
    std::vector<Bytes> packets;
    std::vector<Row> expected;
    for (int k = 0; k < 8; ++k) {
        ZetH264SvcPacsi pacsi;
        ZetH264SvcPacsiConstruct(&pacsi, allocator_);
        pacsi.info.header = RandomHeader(random, 30);
        // One draw feeds all the PACSI fields: bits 0 to 6 are the flags, bit 7 is unused, bits 8
        // to 15 are tl0PicIdx and the top half is idrPicId. 0x00050381 gives x = 1, the other
        // flags 0, tl0PicIdx 3 and idrPicId 5.
        const uint32_t bits = random();
        pacsi.info.x = bits & 1;
        pacsi.info.y = (bits >> 1) & 1;
        pacsi.info.a = (bits >> 2) & 1;
        pacsi.info.p = (bits >> 3) & 1;
        pacsi.info.c = (bits >> 4) & 1;
        pacsi.info.s = (bits >> 5) & 1;
        pacsi.info.e = (bits >> 6) & 1;
        pacsi.info.tl0PicIdx = uint8_t(bits >> 8);
        pacsi.info.idrPicId = uint16_t(bits >> 16);
        // Type 12 with NRI 0, three bytes long: the source of the 12, 0 and 3 in the even packets'
        // expected lists.
        Buffer filler({0x0C, 0xFF, 0xFF}, allocator_);
        if (k % 2 == 0) {
            ASSERT_TRUE(ZetH264SvcPacsiInsertNalUnit(&pacsi, filler, -1));
        }
        Buffer pacsiUnit;
        ASSERT_TRUE(ZetH264SvcPacsiWriteWithNalUnits(&pacsi, pacsiUnit, allocator_));
        const ZetH264SvcNalHeader prefix = RandomHeader(random, 14);
        const ZetH264SvcNalHeader slice = RandomHeader(random, 20);
        Units units({pacsiUnit.bytes(), Written(prefix, {0x80}, allocator_),
                     Written(slice, {0x88, 0x84, 0x21, 0x00}, allocator_)},
                    allocator_);
        Buffer stapA;
        ASSERT_TRUE(ZetH264RtpPacketBuildStapA(units, stapA, allocator_));
        // A bare 12-byte RTP header: version 2, payload type 96 without marker, sequence number k
        // + 1, timestamp 0, SSRC 1.
        packets.push_back(Concat({{0x80, 96, 0, uint8_t(k + 1), 0, 0, 0, 0, 0, 0, 0, 1}, stapA.bytes()}));

        const ZetH264SvcPacsiInfo &p = pacsi.info;
        Row row = {{"h264.pacsi.x", std::to_string(p.x)},
                   {"h264.pacsi.y", std::to_string(p.y)},
                   {"h264.pacsi.t", "0"},
                   {"h264.pacsi.a", std::to_string(p.a)},
                   {"h264.pacsi.p", std::to_string(p.p)},
                   {"h264.pacsi.c", std::to_string(p.c)},
                   {"h264.pacsi.s", std::to_string(p.s)},
                   {"h264.pacsi.e", std::to_string(p.e)}};
        // Both fields are in the PACSI only when y is set; otherwise their columns stay empty and
        // the row must lack the keys.
        if (p.y) {
            row["h264.pacsi.tl0picidx"] = std::to_string(p.tl0PicIdx);
            row["h264.pacsi.idrpicid"] = std::to_string(p.idrPicId);
        }
        // tshark 4.0 dissects the extension of PACSI and prefix units, not of coded slice extensions.
        const ZetH264SvcNalHeader &a = p.header, &b = prefix;
        row["h264.nal_hdr_ext.r"] = "1,1";
        row["h264.nal_hdr_ext.i"] = Join({a.idrFlag, b.idrFlag});
        row["h264.nal_hdr_ext.prid"] = Join({a.priorityId, b.priorityId});
        row["h264.nal_hdr_ext.n"] = Join({a.noInterLayerPredFlag, b.noInterLayerPredFlag});
        row["h264.nal_hdr_ext.did"] = Join({a.dependencyId, b.dependencyId});
        row["h264.nal_hdr_ext.qid"] = Join({a.qualityId, b.qualityId});
        row["h264.nal_hdr_ext.tid"] = Join({a.temporalId, b.temporalId});
        row["h264.nal_hdr_ext.u"] = Join({a.useRefBasePicFlag, b.useRefBasePicFlag});
        row["h264.nal_hdr_ext.d"] = Join({a.discardableFlag, b.discardableFlag});
        row["h264.nal_hdr_ext.o"] = Join({a.outputFlag, b.outputFlag});
        row["h264.nal_hdr_ext.rr"] = "0x03,0x03";
        // The aggregate carries the highest NRI of its units. With 1, 3 and 2 for PACSI, prefix
        // and slice, an even packet expects "3,1,0,3,2"; the filler's 0 can't raise the maximum.
        const int nri = std::max({a.nri, b.nri, slice.nri});
        const int pacsiSize = int(pacsiUnit.bytes().size());
        if (k % 2 == 0) {
            // The filler nested in the PACSI is listed right after it, before the prefix unit. The
            // STAP-A header has a type and an NRI but no size entry, so the size list is one
            // shorter.
            row["h264.nal_unit_hdr"] = "24,30,12,14,20";
            row["h264.nal_nri"] = Join({nri, a.nri, 0, b.nri, slice.nri});
            row["h264.nalu_size"] = Join({pacsiSize, 3, 5, 8});
        } else {
            row["h264.nal_unit_hdr"] = "24,30,14,20";
            row["h264.nal_nri"] = Join({nri, a.nri, b.nri, slice.nri});
            row["h264.nalu_size"] = Join({pacsiSize, 5, 8});
        }
        expected.push_back(row);
        ZetH264SvcPacsiDestruct(&pacsi);
    }
    const std::vector<Row> rows = TsharkRows(text2pcap, tshark, packets);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the row
    // number.
    ASSERT_EQ(rows.size(), packets.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], expected[i]) << "packet " << i << ": " << Hex(packets[i]);
}

} // namespace
