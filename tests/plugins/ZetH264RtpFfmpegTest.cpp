// The reverse oracle: an x264 clip made at test time is sent by ffmpeg's RTP
// muxer to a socket of ours; our readers must give back the clip's NAL units in
// order and byte for byte, and the intra test must pick exactly the packets that
// carry SPS, PPS or IDR data.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "ZetH264FfmpegRtpSupport.h"

using namespace zet_h264_rtp_test;

namespace {

// Resolves the link of the running executable, so the clip lands next to the test binary whatever
// the working directory is. An existing folder is accepted, which lets the test run again in the
// same tree.
std::filesystem::path BuildTreeFolder() {
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "h264_rtp_oracle";
    std::filesystem::create_directories(folder);
    return folder;
}

// The packets are read twice: the first pass rebuilds the units and notes in carried which of them
// each packet holds, the second uses those notes to work out the expected answer of the intra
// test.
TEST_F(H264RtpTest, ReadersGiveBackTheUnitsFfmpegSent) {
    ZET_TEST_PEER_FIND(ffmpeg, kFfmpegX264);
    const std::string clip = (BuildTreeFolder() / "clip.264").string();
    // Two IDR periods; the IDR slices and x264's SEI exceed a 400-byte packet, the P slices do not.
    ASSERT_EQ(ZetTestPeerRun(ffmpeg, {"-nostdin",
                                      "-loglevel",
                                      "error",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc=size=176x144:rate=10",
                                      "-frames:v",
                                      "6",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "veryfast",
                                      "-crf",
                                      "30",
                                      "-bf",
                                      "0",
                                      "-x264-params",
                                      "keyint=3:min-keyint=3:scenecut=0",
                                      "-f",
                                      "h264",
                                      clip}),
              0);
    std::ifstream file(clip, std::ios::binary);
    const std::vector<Bytes> clipUnits = SplitAnnexB(Bytes(std::istreambuf_iterator<char>(file), {}));
    // Six frames give at least six slices, and SPS and PPS bring the floor to 8.
    ASSERT_GE(clipUnits.size(), 8u);

    // Both sockets are bound before ffmpeg starts, so the kernel queues what arrives while nobody
    // reads. RTCP gets a port of its own to keep its reports out of the RTP datagrams.
    UdpSocket rtp, rtcp;
    ASSERT_NE(rtp.port(), 0);
    ASSERT_NE(rtcp.port(), 0);
    ZetTestPeerProcess sender;
    ASSERT_TRUE(sender.Start(
        ffmpeg, {"-nostdin", "-loglevel", "error", "-i", clip, "-c", "copy", "-f", "rtp", "-pkt_size", "400",
                 "rtp://127.0.0.1:" + std::to_string(rtp.port()) + "?rtcpport=" + std::to_string(rtcp.port())}));
    sender.CloseInput();
    // Drain does not wait for data, so the sender must have exited before it is called.
    ASSERT_EQ(sender.Wait(), 0) << sender.Output();
    const std::vector<Bytes> datagrams = rtp.Drain();
    ASSERT_FALSE(datagrams.empty());

    std::vector<Bytes> units;
    std::vector<std::set<size_t>> carried; // per packet, the indices of the units it carries a part of
    std::set<ZetH264PacketType> kinds;
    bool inFragment = false;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const Bytes &d = datagrams[i];
        ASSERT_GT(d.size(), 12u);
        // 0x80 is version 2 with no padding, extension or CSRC entries, so the payload starts
        // exactly at byte 12.
        ASSERT_EQ(d[0], 0x80) << "plain RTP header expected";
        if (i > 0) {
            const Bytes &before = datagrams[i - 1];
            // The cast to 16 bits keeps the step at 1 across the wrap: 0x0000 - 0xFFFF is -65535,
            // which becomes 1.
            ASSERT_EQ(uint16_t((d[2] << 8 | d[3]) - (before[2] << 8 | before[3])), 1) << "lost or reordered";
        }
        Buffer payload(Bytes(d.begin() + 12, d.end()), allocator_);
        const ZetH264PacketType type = ZetH264RtpPacketGetType(payload);
        kinds.insert(type);
        // Added for each datagram before the type is examined, so that carried[i] stays in step
        // with datagrams[i].
        carried.emplace_back();
        if (type == ZET_H264_PACKET_TYPE_STAP_A) {
            Units stap({}, allocator_);
            ASSERT_TRUE(ZetH264RtpPacketParseStapA(payload, stap));
            for (const Bytes &unit : stap.bytes()) {
                // Taken before the push, so the size is the index the unit is about to get.
                carried.back().insert(units.size());
                units.push_back(unit);
            }
        } else if (type == ZET_H264_PACKET_TYPE_FU_A) {
            ZetDataBuffer fragment;
            ZetBool start = ZET_FALSE, end = ZET_FALSE;
            uint8_t header = 0;
            ASSERT_TRUE(ZetH264RtpPacketParseFuA(payload, &fragment, &start, &end, &header));
            // Fails both on a new start while a unit is still open and on a continuation with no
            // start before it. It also guarantees that units.back() below is the unit being
            // rebuilt.
            ASSERT_EQ(bool(start), !inFragment) << "packet " << i;
            if (start)
                units.push_back({header});
            // The bytes are copied out before the view is destructed.
            const Bytes bytes = BytesOf(&fragment);
            ZetDataBufferDestruct(&fragment);
            units.back().insert(units.back().end(), bytes.begin(), bytes.end());
            // The start fragment has already pushed its unit, hence size() - 1 here and plain
            // size() in the other branches.
            carried.back().insert(units.size() - 1);
            inFragment = !end;
        } else {
            ASSERT_TRUE(type == ZET_H264_PACKET_TYPE_SINGLE_VCL || type == ZET_H264_PACKET_TYPE_SINGLE_NON_VCL)
                << "packet " << i << ": " << ZetH264PacketTypeGetName(type);
            carried.back().insert(units.size());
            units.push_back(payload.bytes());
        }
    }
    EXPECT_FALSE(inFragment);
    // kinds is a set, so a count of 1 means the clip exercised that reader at least once.
    EXPECT_EQ(kinds.count(ZET_H264_PACKET_TYPE_STAP_A), 1u);
    EXPECT_EQ(kinds.count(ZET_H264_PACKET_TYPE_FU_A), 1u);
    EXPECT_EQ(kinds.count(ZET_H264_PACKET_TYPE_SINGLE_VCL), 1u);
    // Must stop the test on a mismatch, since the loops below index clipUnits with positions
    // counted in units.
    ASSERT_EQ(units.size(), clipUnits.size());
    for (size_t k = 0; k < units.size(); ++k)
        EXPECT_EQ(units[k], clipUnits[k]) << "unit " << k;

    size_t intraPackets = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        bool expected = false;
        for (size_t k : carried[i]) {
            // The low five bits are the NAL type: 0x65 gives 5 (IDR), 0x67 gives 7 (SPS), 0x68
            // gives 8 (PPS). The type is read from the clip, not from the packet, so a middle
            // fragment of an IDR slice is expected to count too.
            const uint8_t type = clipUnits[k][0] & 0x1F;
            expected = expected || type == 5 || type == 7 || type == 8;
        }
        Buffer payload(Bytes(datagrams[i].begin() + 12, datagrams[i].end()), allocator_);
        EXPECT_EQ(ZetH264RtpPacketContainsIntraOrParameterSet(payload), expected) << "packet " << i;
        intraPackets += expected;
    }
    // Together the two bounds make sure that both answers were expected somewhere in the stream.
    EXPECT_GT(intraPackets, 2u);
    EXPECT_LT(intraPackets, datagrams.size());
    EXPECT_TRUE(PayloadLog().empty());
}

} // namespace
