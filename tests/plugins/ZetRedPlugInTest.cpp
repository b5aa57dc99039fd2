// The RED plug-ins on the recording host with Speex and PCMU inside: the
// blocks of each payload read back by hand from RFC 2198's layout (and by
// tshark), one inner encode per frame, recovery of a lost payload from the
// next one's redundant block, lateness, timestamp wrap and construction rules.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ZetAudioPlugInTestSupport.h"
#include "plugins/ZetPcmuPlugIn.h"
#include "plugins/ZetRedPlugIn.h"
#include "plugins/ZetSpeexPlugIn.h"
#include "support/ZetTestPeer.h"
#include "support/ZetText2Pcap.h"
#include "support/ZetToolRun.h"

using namespace zet_audio_plugin_test;

namespace {

// One header and its data. The offset counts timestamp units back from the payload's own
// timestamp, so a primary has 0. The defaulted comparison lets a test check a whole payload, types
// and order included, with one EXPECT_EQ.
struct Block {
    uint8_t payloadType;
    uint16_t offset;
    Bytes data;
    bool operator==(const Block &) const = default;
};

// RFC 2198 read by hand: 4-byte headers (F, PT, 14-bit offset, 10-bit length)
// for the redundant blocks, a 1-byte header for the primary, then the data.
std::vector<Block> ParseRed(const Bytes &payload) {
    std::vector<Block> blocks;
    // Gets an entry for each redundant block only, so it ends up one shorter than blocks. The data
    // loop must therefore test for the last block before it indexes lengths.
    std::vector<size_t> lengths;
    size_t at = 0;
    // A set top bit means a 4-byte header with another one after it, and a clear bit marks the
    // primary's header. Only the first byte is bounds-checked, so callers must pass whole headers.
    while (at < payload.size() && (payload[at] & 0x80)) {
        // For an offset of 160 the two bytes are 0x02 and 0x80: 2 << 6 gives 128, 0x80 >> 2 gives
        // 32, and together they make 160 again. The low two bits of the second byte belong to the
        // length.
        blocks.push_back({(uint8_t)(payload[at] & 0x7F), (uint16_t)(payload[at + 1] << 6 | payload[at + 2] >> 2), {}});
        lengths.push_back((size_t)(payload[at + 2] & 0x03) << 8 | payload[at + 3]);
        at += 4;
    }
    blocks.push_back({(uint8_t)(payload[at] & 0x7F), 0, {}});
    ++at;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // The primary's header carries no length, so its data is whatever the redundant blocks
        // leave over. The data follows in header order, which is why one running position is
        // enough.
        const size_t length = i + 1 < blocks.size() ? lengths[i] : payload.size() - at;
        blocks[i].data.assign(payload.begin() + at, payload.begin() + at + length);
        at += length;
    }
    return blocks;
}

// The other way round, for payloads the encoder would not make.
Bytes MakeRed(const std::vector<Block> &blocks) {
    Bytes out;
    // Stops before the last block, which is the primary. A list of one block thus gets no
    // redundant header at all, and an empty list is not allowed because back() is read below.
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        const Block &b = blocks[i];
        out.push_back((uint8_t)(0x80 | b.payloadType));
        out.push_back((uint8_t)(b.offset >> 6));
        // Six low offset bits share this byte with the top two length bits. A redundant block may
        // therefore hold at most 1023 bytes and an offset must stay below 16384, or bits would
        // spill into each other or get lost.
        out.push_back((uint8_t)((b.offset & 0x3F) << 2 | b.data.size() >> 8));
        out.push_back((uint8_t)(b.data.size() & 0xFF));
    }
    // Written without the top bit, which ends the header list. The primary's offset field is
    // ignored here.
    out.push_back(blocks.back().payloadType);
    for (const Block &b : blocks)
        out.insert(out.end(), b.data.begin(), b.data.end());
    return out;
}

// Fixture that gives the sending and the receiving host the same codec table, so that RED can look
// up its bindings on either side. The helpers produce reference payloads from plain Speex and real
// payloads from RED.
class Red : public AudioPlugInTest {
  protected:
    static void SetUpTestSuite() {
        // Speex goes up before RED and comes down after it, because the RED codecs in these tests
        // hold Speex codecs inside them.
        ASSERT_TRUE(ZetSpeexPlugInInitialize());
        ASSERT_TRUE(ZetRedPlugInInitialize());
    }
    static void TearDownTestSuite() {
        ZetRedPlugInUninitialize();
        ZetSpeexPlugInUninitialize();
    }
    void SetUp() override {
        // 99 and 100 are the same codec under two payload types; the tshark test needs the second
        // one. RED's own row lets a binding of 97 be found and refused, and 77 is left out so that
        // its lookup fails.
        const std::vector<ZetRecordingCodec> codecs = {
            {99, "SPEEX", 16000, 1, ZetSpeexEncoderPlugInGetType(), ZetSpeexDecoderPlugInGetType(), 0},
            {100, "SPEEX", 16000, 1, ZetSpeexEncoderPlugInGetType(), ZetSpeexDecoderPlugInGetType(), 0},
            {0, "PCMU", 8000, 1, ZetPcmuEncoderPlugInGetType(), ZetPcmuDecoderPlugInGetType(), 0},
            {97, "RED", 16000, 1, ZetRedEncoderPlugInGetType(), ZetRedDecoderPlugInGetType(), 0},
        };
        sender_.codecs = codecs;
        receiver_.codecs = codecs;
    }
    // Speex payloads of an encoder of its own fed the same frames: what RED's inner encoder must make.
    std::vector<Bytes> speexAlone(const std::vector<Samples> &frames) {
        // A recorder of its own keeps these reference packets out of sender_.sent, which the tests
        // count.
        ZetRecordingSender alone;
        Format speex(allocator_, 99, "SPEEX", 16000);
        ZetEncoderPlugIn *e = ZetSpeexEncoderPlugInGetType()->Construct(&speex.source, &speex.media, alone.host(), 0,
                                                                      allocator_);
        for (const Samples &f : frames) {
            PcmMediaFrame frame(allocator_, f, 16000);
            EXPECT_TRUE(e->type->SendFrame(e, frame.get()));
        }
        ZetCodecRelease(e);
        std::vector<Bytes> out;
        for (const auto &s : alone.sent)
            out.push_back(s.bytes);
        return out;
    }
    std::vector<Samples> frames(size_t count) {
        // One continuous signal cut into slices of 320 samples, 20 ms at 16000 Hz, so an encoder
        // hears no jump between frames.
        const Samples signal = Voiced(320 * count, 16000);
        std::vector<Samples> out;
        for (size_t i = 0; i < count; ++i)
            out.emplace_back(signal.begin() + 320 * i, signal.begin() + 320 * (i + 1));
        return out;
    }
    // RED payloads of the [binding, binding] encoder for the frames (the first frame sends none).
    std::vector<Bytes> redPayloads(const std::vector<Samples> &input, uint32_t binding = 99) {
        Format red(allocator_, 97, "RED", 16000, 1, {binding, binding});
        ZetEncoderPlugIn *e = makeEncoder(ZetRedEncoderPlugInGetType(), red, 42);
        EXPECT_NE(e, nullptr);
        // Cleared before the run and again after it, so the result holds this encoder's packets
        // only and the caller starts with an empty recorder. Five input frames give four payloads.
        sender_.sent.clear();
        for (const Samples &f : input) {
            PcmMediaFrame frame(allocator_, f, 16000);
            EXPECT_TRUE(e->type->SendFrame(e, frame.get()));
        }
        ZetCodecRelease(e);
        std::vector<Bytes> out;
        for (const auto &s : sender_.sent)
            out.push_back(s.bytes);
        sender_.sent.clear();
        return out;
    }
    size_t logged(const std::string &message) const {
        size_t n = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            n += e.message == message;
        return n;
    }
};

// Checks RED against separately run Speex encoders. Speex carries state from frame to frame, so
// equal bytes prove both which inner encoder saw which frame and how often.
TEST_F(Red, TwoBindingsOfOneCodecEncodeEachFrameOnceAndCarryItTwice) {
    const std::vector<Samples> input = frames(3);
    // Each binding has an inner encoder of its own: the first sees frame 1 only, the second frames 2 and 3.
    const std::vector<Bytes> first = speexAlone({input[0]});
    const std::vector<Bytes> second = speexAlone({input[1], input[2]});
    Format red(allocator_, 97, "RED", 16000, 1, {99, 99});
    ZetEncoderPlugIn *e = makeEncoder(ZetRedEncoderPlugInGetType(), red, 42);
    ASSERT_NE(e, nullptr);

    PcmMediaFrame frame1(allocator_, input[0], 16000, 1, 1000);
    EXPECT_TRUE(e->type->SendFrame(e, frame1.get()));
    EXPECT_TRUE(sender_.sent.empty()) << "the first frame sends nothing";
    for (size_t k = 1; k < 3; ++k) {
        PcmMediaFrame frame(allocator_, input[k], 16000, 1, 1000 + k);
        ASSERT_TRUE(e->type->SendFrame(e, frame.get()));
    }
    ASSERT_EQ(sender_.sent.size(), 2u);
    // A second encode of frame 2 would have moved the second encoder's state: frame 3's bytes would differ.
    EXPECT_EQ(ParseRed(sender_.sent[0].bytes), (std::vector<Block>{{99, 320, first[0]}, {99, 0, second[0]}}));
    EXPECT_EQ(ParseRed(sender_.sent[1].bytes), (std::vector<Block>{{99, 320, second[0]}, {99, 0, second[1]}}));
    // Each packet is described by its primary: one step of 320 units and the capture time of the
    // newer frame. Frame 2, captured at 1001, goes out in packet 0, and frame 3, captured at 1002,
    // in packet 1.
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(sender_.sent[k].info.timestampIncrement, 320u);
        EXPECT_EQ(sender_.sent[k].info.marker, 1u);
        EXPECT_EQ(sender_.sent[k].info.sendClass, 1u);
        EXPECT_EQ(sender_.sent[k].info.captureTime, (int64_t)(1001 + k));
        EXPECT_EQ(sender_.sent[k].userValue, 42u);
    }
    // The range is the inner encoders' sums, written, not added to the caller's values.
    uint32_t minimum = 7, maximum = 7;
    e->type->GetBitRateRange(e, &minimum, &maximum);
    // Each inner encoder counts 16800 + 24400 = 41200 bps, so the pair makes 82400. Both must have
    // encoded a frame by now, since a Speex encoder reports a flat 15000 before its first one.
    EXPECT_EQ(minimum, 2 * (16800u + 488u * 50));
    EXPECT_EQ(maximum, minimum);
    EXPECT_EQ(e->type->GetMinBitRate(e), minimum);
    ZetCodecRelease(e);
}

TEST_F(Red, ALostPayloadIsRebuiltFromTheNextOnesRedundantBlock) {
    const std::vector<Bytes> payloads = redPayloads(frames(5)); // primaries of frames 2..5
    ASSERT_EQ(payloads.size(), 4u);
    const struct {
        const char *name;
        std::vector<size_t> received; // payload indexes, sequence number 100 + index
        std::vector<uint32_t> lost;
    } cases[] = {
        {"no loss: primaries only", {0, 1, 2, 3}, {}},
        {"payload 1 lost: its frame comes from payload 2", {0, 2, 3}, {1}},
    };
    for (const auto &c : cases) {
        Format red(allocator_, 97, "RED", 16000, 1, {99, 99});
        ZetDecoderPlugIn *d = makeDecoder(ZetRedDecoderPlugInGetType(), red);
        ASSERT_NE(d, nullptr) << c.name;
        // The recorder is shared by both cases, so what the first one left must go before the
        // second is compared.
        receiver_.frames.clear();
        receiver_.lostCalls.clear();
        receiver_.elapsedAsked.clear();
        // Leaving out index 1 makes sequence 102 with timestamp 5640 follow 100 with 5000. The
        // redundant block of that payload lies 320 back, at 5320, which is exactly the missing
        // frame.
        for (size_t i : c.received)
            EXPECT_TRUE(receive(d, (uint16_t)(100 + i), 5000 + 320 * (uint32_t)i, payloads[i])) << c.name;
        EXPECT_EQ(receiver_.lostCalls, c.lost) << c.name;
        std::vector<uint32_t> expectedTimes;
        // Both cases expect 5000, 5320, 5640 and 5960. Without loss the redundant blocks must stay
        // silent, and the one in payload 0, which lies before the first timestamp, is not played
        // in either case.
        for (size_t k = 0; k < 4; ++k)
            expectedTimes.push_back(5000 + 320 * (uint32_t)k);
        EXPECT_EQ(receiver_.elapsedAsked, expectedTimes) << c.name << ": one frame per timestamp, in order";
        ZetCodecRelease(d);
    }
    // The log runs on through both cases, so one entry means that only the lossy case used a
    // redundant block.
    EXPECT_EQ(logged("Remote Redundant Frame found with timestamp:5320"), 1u);
}

TEST_F(Red, LatePayloadsAreDroppedAndAWrapPlaysOn) {
    // PCMU inside at 8000 Hz, payloads made by hand.
    const std::vector<Block> blocks = {{0, 160, Bytes(160, 0x80)}, {0, 0, Bytes(160, 0x00)}};
    // RED runs at 8000 Hz here because its clock rate has to match PCMU's; 160 units are then 20
    // ms.
    Format red(allocator_, 98, "RED", 8000, 1, {0, 0});
    ZetDecoderPlugIn *d = makeDecoder(ZetRedDecoderPlugInGetType(), red);
    ASSERT_NE(d, nullptr);
    // The timestamps start 320 units before the wrap: 2^32 - 320, 2^32 - 160, 0, 160. A plain
    // unsigned comparison would take 0 for older than its predecessor and drop it.
    EXPECT_TRUE(receive(d, 3, 0xFFFFFEC0u, MakeRed(blocks)));
    EXPECT_TRUE(receive(d, 4, 0xFFFFFF60u, MakeRed(blocks)));
    EXPECT_FALSE(receive(d, 3, 0xFFFFFEC0u, MakeRed(blocks)));
    EXPECT_EQ(logged("Remote Dropping an out of order packet"), 1u);
    EXPECT_TRUE(receive(d, 5, 0x00000000u, MakeRed(blocks)));
    EXPECT_TRUE(receive(d, 6, 0x000000A0u, MakeRed(blocks)));
    EXPECT_EQ(receiver_.frames.size(), 4u) << "each primary once, across the wrap";
    EXPECT_TRUE(receiver_.lostCalls.empty());

    // Type 55 is not among the bindings. The payload is well formed, so the call still succeeds
    // and the failure shows only in the log, where 0x140 appears as 320.
    EXPECT_TRUE(receive(d, 7, 0x00000140u, MakeRed({{55, 0, Bytes(10, 1)}})));
    EXPECT_EQ(logged("Remote Failed to decode a frame with timestamp:320 sequence: 7"), 1u);
    // The set top bit promises a 4-byte header but only two bytes are there, so the payload is
    // refused as a whole.
    EXPECT_FALSE(receive(d, 8, 0x000001E0u, Bytes{0x80, 0x00}));
    ZetCodecRelease(d);
}

TEST_F(Red, BindingsMustBeKnownAndShareTheRedClockRate) {
    const struct {
        std::vector<uint32_t> bindings;
        const char *encoderError;
        size_t times; // 2: the decoder says it too
    } cases[] = {
        {{0, 99}, "RED Sample Rate of 16000 does not match 8000 PCMU encoder", 1},
        {{99, 77}, "No encoder plug-in registered for binding 77", 1},
        {{}, "No bindings for RED payload type 97", 1},
        {{99, 97}, "RED binding 97 names RED itself", 2},
    };
    // Each row is tried on both sides with the same format. The count comes after both attempts,
    // which is why the row whose wording the two sides share expects 2.
    for (const auto &c : cases) {
        Format red(allocator_, 97, "RED", 16000, 1, c.bindings);
        EXPECT_EQ(makeEncoder(ZetRedEncoderPlugInGetType(), red), nullptr) << c.encoderError;
        EXPECT_EQ(makeDecoder(ZetRedDecoderPlugInGetType(), red), nullptr) << c.encoderError;
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, c.encoderError), c.times);
    }
    // For an empty list and an unknown binding the decoder uses words of its own, so they are
    // counted apart from the table.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "No bindings for Remote"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "No decoder plug-in registered for binding 77"), 1u);
}

const ZetTestPeerProgram kTshark{"tshark", {}, "tshark (package tshark)"};
const ZetTestPeerProgram kText2pcap{"text2pcap", {}, "text2pcap (package wireshark-common)"};

TEST_F(Red, TsharkReadsOurBlockHeaders) {
    ZET_TEST_PEER_FIND(tshark, kTshark);
    ZET_TEST_PEER_FIND(text2pcap, kText2pcap);
    // Not 99, which tshark takes as RED itself.
    const std::vector<Bytes> payloads = redPayloads(frames(3), 100);
    std::vector<Bytes> packets;
    for (size_t i = 0; i < payloads.size(); ++i) {
        // A 12-byte RTP header: version 2, payload type 96, sequence number 10 + i, a fixed
        // timestamp and a fixed source identifier. The 96 must agree with the rtp.pt mapping in
        // the command below.
        Bytes rtp = {0x80, 96, 0, (uint8_t)(10 + i), 0, 0, 0x10, 0, 0x12, 0x34, 0x56, 0x78};
        rtp.insert(rtp.end(), payloads[i].begin(), payloads[i].end());
        packets.push_back(rtp);
    }
    // The script reads the dump from $0, the first word after the quoted text. The status is saved
    // before rm runs, since rm would otherwise replace it, and the && chain makes a failed
    // conversion count as well.
    const std::string command = "sh -c 'p=$(mktemp) && " + text2pcap + " -q -u 4000,5004 \"$0\" \"$p\" >/dev/null 2>&1 && " +
                                tshark +
                                " -r \"$p\" -d udp.port==5004,rtp -d rtp.pt==96,rtp_rfc2198 -T fields "
                                "-E separator=/t -E occurrence=a -E aggregator=, -e rtp.p_type -e rtp.follow "
                                "-e rtp.timestamp-offset -e rtp.block-length 2>/dev/null; s=$?; rm -f \"$p\"; exit $s'";
    const auto [status, output] = ZetRunToolOnDocuments({ZetText2PcapDump(packets)}, command);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (size_t i = 0; i < payloads.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << output;
        const std::vector<Block> blocks = ParseRed(payloads[i]);
        std::ostringstream expected;
        // Types are listed as RTP header, redundant block, primary. The primary has a follow bit
        // of 0 and neither offset nor length, so those two columns hold a single value each.
        expected << "96,100,100\t1,0\t320\t" << blocks[0].data.size();
        EXPECT_EQ(line, expected.str()) << "packet " << i;
    }
}

} // namespace
