// The AVC oracle of the decoder plug-in's receive path: an x264 clip made at
// test time is sent by ffmpeg's RTP muxer (single units, STAP-A and FU-A) to a
// socket of ours, and its packets go through an "H264" instance, in order and
// reordered inside the window. The units the decoding stage receives, with
// STAP-A split and fragments joined, must be the clip's NAL units in order.
// With the real decoding stage, the frames shown are those ffmpeg decodes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <sstream>

#include "ZetH264FfmpegRtpSupport.h"
#include "plugins/ZetH264SvcDecoderPlugIn.h"
#include "support/ZetRecordingCodecHost.h"

using namespace zet_h264_rtp_test;

namespace {

std::vector<Bytes> gReceived; // written by the dispatcher, read after destruction

// Stands in for the decoding stage: it rebuilds the NAL units from the cached packets, then
// updates the decoder's state as if they had been decoded, so that the scan goes on to the next
// packet. For fragments, slot is the first one and last the sequence number of the final one.
ZetBool CollectUnits(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *slot, ZetBool, uint16_t last, ZetSizeT size) {
    if (slot->packetType == ZET_H264_PACKET_TYPE_FU_A) {
        // The NAL header isn't sent in a fragmented unit. Its top three bits come from the FU
        // indicator and its five type bits from the FU header: 0x7C and 0x85 give 0x60 | 0x05 =
        // 0x65, an IDR slice.
        Bytes unit = {(uint8_t)((slot->data.data[0] & 0xE0) | (slot->data.data[1] & 0x1F))};
        // The end is tested by equality after the append, because sequence numbers wrap: a unit
        // running from 65534 to 0 takes 65534, 65535 and 0, where a test of s <= last would stop
        // before the first.
        for (uint16_t s = slot->sequenceNumber;; ++s) {
            const ZetDataBuffer &b = d->cache[s % ZET_SVC_DECODER_CACHE_SIZE].data;
            // Skips the FU indicator and FU header, which are already folded into the rebuilt
            // first byte.
            unit.insert(unit.end(), b.data + 2, b.data + b.length);
            if (s == last)
                break;
        }
        // The size handed to the stage counts the rebuilt header byte but not the two FU bytes of
        // each fragment.
        EXPECT_EQ(unit.size(), size);
        gReceived.push_back(unit);
    } else if (slot->packetType == ZET_H264_PACKET_TYPE_STAP_A) {
        // An aggregate yields several entries in gReceived, one for each unit inside it, so the
        // counts compared later are of units and not of packets.
        ZetVector_ZetDataBuffer units;
        ZetVector_ZetDataBufferConstructDefault(&units, d->allocator);
        EXPECT_TRUE(ZetH264RtpPacketParseStapA(&slot->data, &units));
        for (const Bytes &unit : Units::BytesOfAll(&units))
            gReceived.push_back(unit);
        ZetVector_ZetDataBufferDestruct(&units);
    } else {
        gReceived.push_back(BytesOf(&slot->data));
    }
    // This bookkeeping is the stage's duty. The position moves to last, not to the slot's own
    // number, and the mark covers the whole range, so the later fragments of a joined unit aren't
    // taken up again.
    d->anythingDecoded = 1;
    d->lastDecodedSeq = last;
    d->neededTemporalLayer = ZET_SVC_DECODER_NEED_ANY;
    d->currentTimestamp = slot->timestamp;
    ZetSvcDecoderMarkPacketDecoded(d, slot->sequenceNumber, last);
    return ZET_TRUE;
}
constexpr ZetSvcDecoderStage kCollectingStage = {CollectUnits, ZetSvcDecoderResetState};

// The clip file gives the expected units, and the same file is sent with stream copy, so the
// comparison is byte for byte. The datagrams are captured once and replayed through a new instance
// for each order.
TEST_F(H264RtpTest, DecoderPlugInHandsOnTheUnitsFfmpegSent) {
    ZET_TEST_PEER_FIND(ffmpeg, kFfmpegX264);
    // The folder lies beside the test binary, whatever the working directory, and its name differs
    // from the other test's, so neither overwrites the other's clip.
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "h264_svc_decoder_oracle";
    std::filesystem::create_directories(folder);
    const std::string clip = (folder / "clip.264").string();
    // Two IDR periods; IDR slices and x264's SEI exceed a 400-byte packet, P slices do not.
    ASSERT_EQ(ZetTestPeerRun(ffmpeg, {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=size=176x144:rate=10", "-frames:v", "6", "-c:v", "libx264", "-preset",
                                      "veryfast", "-crf", "30", "-bf", "0", "-x264-params",
                                      "keyint=3:min-keyint=3:scenecut=0", "-f", "h264", clip}),
              0);
    std::ifstream file(clip, std::ios::binary);
    const std::vector<Bytes> clipUnits = SplitAnnexB(Bytes(std::istreambuf_iterator<char>(file), {}));
    // Six frames give at least six slice units; one SPS and one PPS bring the minimum to eight.
    ASSERT_GE(clipUnits.size(), 8u);

    // RTCP gets a port of its own through rtcpport; by default ffmpeg would send it to the RTP
    // port plus one, which the test doesn't hold.
    UdpSocket rtp, rtcp;
    ASSERT_NE(rtp.port(), 0);
    ZetTestPeerProcess sender;
    ASSERT_TRUE(sender.Start(
        ffmpeg, {"-nostdin", "-loglevel", "error", "-i", clip, "-c", "copy", "-f", "rtp", "-pkt_size", "400",
                 "rtp://127.0.0.1:" + std::to_string(rtp.port()) + "?rtcpport=" + std::to_string(rtcp.port())}));
    sender.CloseInput();
    ASSERT_EQ(sender.Wait(), 0) << sender.Output();
    // Drained after the sender has exited, so no datagram can still be on its way.
    const std::vector<Bytes> datagrams = rtp.Drain();
    // The reordering below uses positions 1 to 4 and so needs at least five datagrams.
    ASSERT_GT(datagrams.size(), 8u);

    ASSERT_TRUE(ZetH264SvcDecoderPlugInInitialize());
    // Installed before an instance exists; the former stage is kept because the setting outlives
    // this test's instances.
    const ZetSvcDecoderStage *previous = ZetSvcDecoderSetStage(&kCollectingStage);
    ZetRecordingCodecHost codecHost;
    for (const bool reorder : {false, true}) {
        SCOPED_TRACE(reorder ? "reordered" : "in order");
        std::vector<size_t> order;
        for (size_t i = 0; i < datagrams.size(); ++i)
            order.push_back(i);
        // Inside each frame: pairs swapped, and one packet three places late. (A packet
        // of a frame before an intra frame that arrives after its start is never
        // decoded: the intra frame starts a new stream.)
        auto timestamp = [&](size_t i) { return Bytes(datagrams[i].begin() + 4, datagrams[i].begin() + 8); };
        if (reorder) {
            // Position 0 stays put and pairs start at 1. Within one frame, 0 1 2 3 4 5 6 becomes 0
            // 2 1 4 3 6 5; a pair that straddles two timestamps is left alone.
            for (size_t i = 1; i + 1 < order.size(); i += 2)
                if (timestamp(order[i]) == timestamp(order[i + 1]))
                    std::swap(order[i], order[i + 1]);
            // Ensures that the four positions rotated next belong to one frame.
            ASSERT_EQ(timestamp(order[1]), timestamp(order[4]));
            // Moves position 1 to position 4: 0 2 1 4 3 becomes 0 1 4 3 2, so datagram 2 comes
            // after 3 and 4.
            std::rotate(order.begin() + 1, order.begin() + 2, order.begin() + 5);
        }
        gReceived.clear();
        ZetRecordingReceiver receiver;
        ZetSource source;
        ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, 3, allocator_);
        ZetMedia format;
        ZetMediaConstruct(&format, 96, "H264", allocator_);
        // Construction fails with a clock rate other than 90000.
        format.clockRate = 90000;
        ZetDecoderPlugIn *instance =
            ZetH264SvcDecoderPlugInGetType()->Construct(&source, &format, receiver.host(), 0, allocator_);
        // Both are destroyed before the assertion, which returns from the test on failure and
        // would otherwise skip their cleanup.
        ZetMediaDestruct(&format);
        ZetSourceDestruct(&source);
        ASSERT_NE(instance, nullptr);
        for (size_t i : order) {
            ZetRtpHeader header;
            ZetRtpHeaderConstruct(&header, allocator_);
            const Bytes &d = datagrams[i];
            // RTP fields are big-endian: bytes 0x12 0x34 give 0x1234. In the timestamp the casts
            // to uint32_t keep a top byte of 0x80 or more from being shifted into an int's sign
            // bit.
            header.sequenceNumber = (uint16_t)(d[2] << 8 | d[3]);
            header.timestamp = (uint32_t)d[4] << 24 | (uint32_t)d[5] << 16 | (uint32_t)d[6] << 8 | d[7];
            ZetMediaPayload media;
            ZetMediaPayloadConstruct(&media, allocator_);
            ZetMediaPayloadEntry entry;
            // The payload is taken from byte 12, after the fixed RTP header; this relies on
            // packets without a CSRC list or header extension.
            ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, d.data() + 12, d.size() - 12,
                                              allocator_);
            ZetMediaPayloadAddEntry(&media, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
            ZetMediaPayloadEntryDestruct(&entry);
            EXPECT_TRUE(instance->type->ReceivePacket(instance, &header, &media));
            ZetMediaPayloadDestruct(&media);
            ZetRtpHeaderDestruct(&header);
        }
        // Must precede the checks: release waits for the dispatcher, so gReceived is complete and
        // no longer written.
        ZetCodecRelease(instance);
        // Fatal on a mismatch, since the loop below indexes both vectors by the same k.
        ASSERT_EQ(gReceived.size(), clipUnits.size());
        for (size_t k = 0; k < clipUnits.size(); ++k)
            EXPECT_EQ(gReceived[k], clipUnits[k]) << "unit " << k;
        // No intra request may have been sent: packets that are merely late must not be taken for
        // lost ones.
        EXPECT_EQ(receiver.firsSent, 0u);
    }
    ZetSvcDecoderSetStage(previous);
    ZetH264SvcDecoderPlugInUninitialize();
}

// The hex MD5 of an image's visible planes, rows in order (ffmpeg's framemd5 of yuv420p).
std::string PlanesMd5(const ZetYuv420Image *image) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // The digest depends on the order Y, U, V. For 176x144 it covers 176 * 144 + 2 * 88 * 72 =
    // 38016 bytes.
    for (const ZetVideoPlane *plane : {&image->y, &image->u, &image->v}) {
        const uint8_t *row = ZetVideoPlaneGetData(plane);
        // Steps by the pitch but hashes just the width, so padding at the end of a row doesn't
        // alter the digest.
        for (uint32_t r = 0; r < ZetVideoPlaneGetHeight(plane); ++r, row += ZetVideoPlaneGetPitch(plane))
            EVP_DigestUpdate(ctx, row, ZetVideoPlaneGetWidth(plane));
    }
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    // Holds 32 digits and a terminator. Each snprintf writes two digits and a null, which the next
    // pair overwrites; the last null lands in hex[32].
    char hex[33];
    for (unsigned i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The real decoding stage shows, in order, the frames ffmpeg decodes from the
// same clip. The clip's VUI carries no aspect ratio (a zero one): 1 x 1 is shown.
TEST_F(H264RtpTest, DecoderPlugInShowsTheFramesFfmpegDecodes) {
    ZET_TEST_PEER_FIND(ffmpeg, kFfmpegX264);
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "h264_svc_decoder_frames";
    std::filesystem::create_directories(folder);
    const std::string clip = (folder / "clip.264").string(), md5s = (folder / "clip.framemd5").string();
    // Baseline has no B-frames, so frames are shown in the order in which they are sent.
    ASSERT_EQ(ZetTestPeerRun(ffmpeg, {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=size=176x144:rate=10", "-frames:v", "6", "-vf", "setsar=0", "-c:v",
                                      "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-profile:v", "baseline",
                                      "-crf", "30", "-x264-params", "keyint=3:min-keyint=3:scenecut=0", "-f", "h264",
                                      clip}),
              0);
    ASSERT_EQ(ZetTestPeerRun(ffmpeg, {"-nostdin", "-loglevel", "error", "-y", "-i", clip, "-pix_fmt", "yuv420p",
                                      "-f", "framemd5", md5s}),
              0);
    std::vector<std::string> expected;
    std::ifstream md5File(md5s);
    // Lines starting with # are headers. In the others the digest is the last field, after the
    // final space.
    for (std::string line; std::getline(md5File, line);)
        if (!line.empty() && line[0] != '#')
            expected.push_back(line.substr(line.rfind(' ') + 1));
    // Also keeps the later comparison from passing with two empty lists.
    ASSERT_EQ(expected.size(), 6u);

    UdpSocket rtp, rtcp;
    ZetTestPeerProcess sender;
    ASSERT_TRUE(sender.Start(
        ffmpeg, {"-nostdin", "-loglevel", "error", "-i", clip, "-c", "copy", "-f", "rtp", "-pkt_size", "400",
                 "rtp://127.0.0.1:" + std::to_string(rtp.port()) + "?rtcpport=" + std::to_string(rtcp.port())}));
    sender.CloseInput();
    ASSERT_EQ(sender.Wait(), 0) << sender.Output();
    const std::vector<Bytes> datagrams = rtp.Drain();

    ASSERT_TRUE(ZetH264SvcDecoderPlugInInitialize());
    ZetSvcDecoderSetClockRateCheck(ZET_FALSE); // the packets come far faster than real time
    ZetRecordingCodecHost codecHost;
    ZetRecordingReceiver receiver;
    std::vector<std::string> shown;
    // The pixels are hashed inside the callback, so the test needn't hold on to an image once the
    // frame has been delivered.
    receiver.onMedia = [&](ZetMediaFrameBase *head) {
        shown.push_back(PlanesMd5(static_cast<const ZetYuv420Image *>(
            ZetVideoFrameGetPayload(reinterpret_cast<ZetVideoFrame *>(head)))));
    };
    ZetSource source;
    ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, 3, allocator_);
    ZetMedia format;
    ZetMediaConstruct(&format, 96, "H264", allocator_);
    format.clockRate = 90000;
    // No stage is installed here, so the one in place runs; the test above must therefore have
    // restored it.
    ZetDecoderPlugIn *instance =
        ZetH264SvcDecoderPlugInGetType()->Construct(&source, &format, receiver.host(), 0, allocator_);
    ZetMediaDestruct(&format);
    ZetSourceDestruct(&source);
    ASSERT_NE(instance, nullptr);
    for (const Bytes &d : datagrams) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        header.sequenceNumber = (uint16_t)(d[2] << 8 | d[3]);
        header.timestamp = (uint32_t)d[4] << 24 | (uint32_t)d[5] << 16 | (uint32_t)d[6] << 8 | d[7];
        ZetMediaPayload media;
        ZetMediaPayloadConstruct(&media, allocator_);
        ZetMediaPayloadEntry entry;
        ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, d.data() + 12, d.size() - 12,
                                          allocator_);
        ZetMediaPayloadAddEntry(&media, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
        ZetMediaPayloadEntryDestruct(&entry);
        EXPECT_TRUE(instance->type->ReceivePacket(instance, &header, &media));
        ZetMediaPayloadDestruct(&media);
        ZetRtpHeaderDestruct(&header);
    }
    // Waits for the remaining packets, so the clock rate check comes back on after the last of
    // them and shown is complete when compared.
    ZetCodecRelease(instance);
    ZetSvcDecoderSetClockRateCheck(ZET_TRUE);
    ZetH264SvcDecoderPlugInUninitialize();
    EXPECT_EQ(shown, expected);
    ASSERT_EQ(receiver.videoFrames.size(), expected.size());
    for (const ZetRecordingReceiver::VideoFrame &f : receiver.videoFrames) {
        EXPECT_EQ(f.aspectNumerator, 1u);
        EXPECT_EQ(f.aspectDenominator, 1u);
    }
    EXPECT_EQ(receiver.firsSent, 0u);
}

} // namespace

