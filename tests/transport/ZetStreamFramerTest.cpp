/*
 * Feeds byte streams, cut at chosen places, into the packet and RTP framers and checks which
 * payloads come out, when a stream is refused and how much is stored meanwhile. Feed passes one
 * read to a framer and a Sink collects the deliveries; for the send direction, Capture stands in
 * for the socket and records the output in a Sent. A packet piece has an 8-byte header with its
 * length and a mark for whether more pieces follow, while an RTP frame has only a 2-byte length.
 * Framers built in complete-only mode join the pieces, the others pass on data as it arrives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZetLogCapture.h"
#include "support/ZetStreamFramerTestHelpers.h"
#include "support/ZetTestAllocator.h"
#include "transport/ZetStreamFramer.h"

namespace {

using namespace framer_test;

// The parameter selects the mode: true delivers only whole packets, false delivers data as it
// comes.
class PacketFramer : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { ASSERT_NE(ZetPacketStreamFramerConstruct(&framer_, GetParam(), allocator_), nullptr); }
    void TearDown() override {
        if (alive_)
            ZetPacketStreamFramerDestruct(&framer_);
    }
    ZetTestAllocator allocator_;
    ZetPacketStreamFramer framer_;
    // Cleared by a test whose callback destructs the framer, so that TearDown does not destruct it
    // a second time.
    bool alive_ = true;
};

TEST_P(PacketFramer, ByteByByteDeliveryWaitsForTheWholePacket) {
    Sink sink;
    const std::string wire = Piece(std::string(20, 'a'), true);
    for (size_t i = 0; i < wire.size(); ++i) {
        ASSERT_TRUE(Feed(&framer_.baseFramer, wire.substr(i, 1), &sink));
        // The wire is 8 + 20 = 28 bytes, so the single delivery must come with the last one, at i
        // = 27. In partial mode the number of deliveries follows the reads, and only the joined
        // data is compared.
        if (GetParam()) {
            EXPECT_EQ(sink.deliveries.size(), i + 1 < wire.size() ? 0u : 1u) << i;
        }
    }
    std::string joined;
    for (auto &d : sink.deliveries)
        joined += d.data;
    EXPECT_EQ(joined, std::string(20, 'a'));
    EXPECT_TRUE(sink.deliveries.back().complete);
    EXPECT_EQ(ZetStringLength(&framer_.receiveBuffer), 0u);
}

TEST_P(PacketFramer, PiecesJoinOrArriveAsTheyCome) {
    Sink sink;
    // 108 + 8 + 58 + 12 = 186 bytes on the wire: one packet of three pieces, the middle one empty,
    // and then a second packet. The splits therefore fall inside headers, inside payloads and
    // exactly between pieces.
    const std::string wire = Piece(std::string(100, 'x'), false) + Piece("", false) + Piece(std::string(50, 'y'), true) +
                             Piece("next", true);
    // Every split point must give the same deliveries in complete-only mode.
    for (size_t split = 0; split <= wire.size(); ++split) {
        // A fresh framer for each split, so no state from the previous one can hide a failure.
        ZetPacketStreamFramer f;
        ASSERT_NE(ZetPacketStreamFramerConstruct(&f, GetParam(), allocator_), nullptr);
        Sink s;
        ASSERT_TRUE(Feed(&f.baseFramer, wire.substr(0, split), &s));
        ASSERT_TRUE(Feed(&f.baseFramer, wire.substr(split), &s));
        std::string all;
        for (auto &d : s.deliveries)
            all += d.data;
        EXPECT_EQ(all, std::string(100, 'x') + std::string(50, 'y') + "next") << split;
        if (GetParam()) {
            // The 100 and 50 bytes join into one delivery and "next" is the other, wherever the
            // read was split.
            ASSERT_EQ(s.deliveries.size(), 2u) << split;
            EXPECT_EQ(s.deliveries[0].data, std::string(100, 'x') + std::string(50, 'y'));
        } else {
            for (auto &d : s.deliveries)
                EXPECT_FALSE(d.data.empty()) << "an empty piece is never delivered";
            EXPECT_TRUE(s.deliveries.back().complete);
        }
        ZetPacketStreamFramerDestruct(&f);
    }
    ASSERT_TRUE(Feed(&framer_.baseFramer, wire, &sink));
    // Fed in one read, partial mode gives one delivery for each piece that has data: 100 bytes
    // marked incomplete, 50 bytes marked complete, then "next". The empty piece leaves no trace.
    if (!GetParam()) {
        ASSERT_EQ(sink.deliveries.size(), 3u);
        EXPECT_EQ(sink.deliveries[0].data.size(), 100u);
        EXPECT_FALSE(sink.deliveries[0].complete);
        EXPECT_EQ(sink.deliveries[1].data.size(), 50u);
        EXPECT_TRUE(sink.deliveries[1].complete);
    }
}

TEST_P(PacketFramer, MalformedHeadersBreakTheStream) {
    // The lengths are given explicitly because the headers contain zero bytes, at which a plain
    // literal would end. Each header differs from a valid one in a single byte: the fourth, the
    // first and the third.
    for (std::string bad : {std::string("ZE\0\2\0\0\0\0", 8), std::string("zE\0\0\0\0\0\0", 8),
                            std::string("ZE\1\0\0\0\0\0", 8)}) {
        ZetPacketStreamFramer f;
        ASSERT_NE(ZetPacketStreamFramerConstruct(&f, GetParam(), allocator_), nullptr);
        TransportLog log;
        ZetLogCapture capture;
        Sink sink;
        EXPECT_FALSE(Feed(&f.baseFramer, bad, &sink));
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_ERROR, "Malformed header on packet stream"), 1u);
        EXPECT_TRUE(sink.deliveries.empty());
        ZetPacketStreamFramerDestruct(&f);
    }
}

TEST_P(PacketFramer, APeersLengthCannotGrowTheBufferPastTheCap) {
    framer_.maxPacketSize = 1000;
    Sink sink;
    EXPECT_TRUE(Feed(&framer_.baseFramer, Piece(std::string(600, 'a'), false), &sink));
    // An empty piece is just its header, whose bytes 4 to 7 hold the length with the high byte
    // first. Setting bytes 7 and 4 announces 0xFF0000FF bytes, so a check that looked only at the
    // low part would let it through.
    std::string header = Piece("", false);
    header[7] = (char)0xFF; // 255 more bytes would fit, a full 4 GiB would not
    header[4] = (char)0xFF;
    EXPECT_FALSE(Feed(&framer_.baseFramer, header, &sink));
    // The first framer has refused its stream, so the exact limit is tried on a new one.
    ZetPacketStreamFramer g;
    ASSERT_NE(ZetPacketStreamFramerConstruct(&g, GetParam(), allocator_), nullptr);
    g.maxPacketSize = 1000;
    // 992 + 8 = 1000 bytes meets the cap exactly. The packet is complete, so the next one is
    // counted from zero, and its 993 + 8 = 1001 bytes are refused.
    EXPECT_TRUE(Feed(&g.baseFramer, Piece(std::string(992, 'b'), true), &sink)) << "the cap, header counted, is allowed";
    EXPECT_FALSE(Feed(&g.baseFramer, Piece(std::string(993, 'b'), true), &sink));
    ZetPacketStreamFramerDestruct(&g);
}

// A peer sending empty pieces that announce more to follow, read after read,
// costs no payload: their headers must count towards the cap, and a piece that
// announces more needs room for one more header. The stream is refused at the
// cap, the store never holds more than the cap between reads and is freed.
TEST_P(PacketFramer, EmptyPiecesWithoutEndAreRefusedAtTheCap) {
    struct Case {
        uint64_t cap;
        size_t readSize;
        size_t refusedRead; // 1-based; every read before it is accepted
        const char *line;
    };
    // The refused size is the cap plus one header, because a piece that announces more needs room
    // for the next: 1000 + 8 = 1008. With reads of 3 bytes, 333 reads bring 999 bytes, so the
    // 125th header is completed only by read 334.
    const Case cases[] = {
        // The 2097152nd piece ends at 16 MiB, the end of the 256th read.
        {ZET_PACKET_STREAM_FRAMER_DEFAULT_MAX_PACKET, 65536, 256,
         "Packet of 16777224 bytes on packet stream exceeds the limit of 16777216 bytes"},
        // The 125th piece ends at byte 1000: the end of the first read, or of the 334th of 3 bytes.
        {1000, 1000, 1, "Packet of 1008 bytes on packet stream exceeds the limit of 1000 bytes"},
        {1000, 3, 334, "Packet of 1008 bytes on packet stream exceeds the limit of 1000 bytes"},
    };
    const std::string piece = Piece("", false);
    for (const Case &c : cases) {
        // An allocator of its own, so the count of live blocks below concerns this framer alone.
        ZetTestAllocator allocator;
        ZetPacketStreamFramer f;
        ASSERT_NE(ZetPacketStreamFramerConstruct(&f, GetParam(), allocator), nullptr);
        f.maxPacketSize = c.cap;
        std::string stream;
        // Reaches two reads past the cap, so the loop must end through a refusal and not because
        // the data ran out.
        while (stream.size() < c.cap + 2 * c.readSize)
            stream += piece;
        TransportLog log;
        ZetLogCapture capture;
        Sink sink;
        size_t reads = 0;
        for (size_t at = 0; at < stream.size(); at += c.readSize) {
            // Counted before the feed, so the refused read is included and the number compares
            // directly with the 1-based refusedRead.
            ++reads;
            if (!Feed(&f.baseFramer, stream.substr(at, c.readSize), &sink))
                break;
            ASSERT_LE(ZetStringLength(&f.receiveBuffer), c.cap) << c.cap << "/" << c.readSize;
        }
        EXPECT_EQ(reads, c.refusedRead) << c.cap << "/" << c.readSize;
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_ERROR, c.line), 1u) << c.line;
        EXPECT_TRUE(sink.deliveries.empty());
        EXPECT_EQ(ZetStringLength(&f.receiveBuffer), 0u);
        // Checked before the destruct call, which shows that the refusal itself released the
        // memory.
        EXPECT_EQ(allocator.liveBlocks(), 0u) << "the refused store is freed";
        ZetPacketStreamFramerDestruct(&f);
    }
}

// Both packets arrive in one read and the framer is destructed during the first delivery. It must
// then stop without touching its own state: "two" is not delivered, and the read still reports
// success.
TEST_P(PacketFramer, ACallbackMayDestructItsFramer) {
    Sink sink;
    sink.destructOnFirst = &framer_.baseFramer;
    // The cast from the base pointer is valid only while baseFramer is the first member of
    // ZetPacketStreamFramer.
    sink.destruct = [](ZetStreamFramer *f) { ZetPacketStreamFramerDestruct(reinterpret_cast<ZetPacketStreamFramer *>(f)); };
    EXPECT_TRUE(Feed(&framer_.baseFramer, Piece("one", true) + Piece("two", true), &sink));
    alive_ = false;
    ASSERT_EQ(sink.deliveries.size(), 1u);
    EXPECT_EQ(sink.deliveries[0].data, "one");
}

INSTANTIATE_TEST_SUITE_P(Modes, PacketFramer, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "CompleteOnly" : "Partial"; });

TEST(PacketFramerPartial, LargePieceArrivesInReadSizedDeliveries) {
    ZetTestAllocator allocator;
    ZetPacketStreamFramer f;
    ASSERT_NE(ZetPacketStreamFramerConstruct(&f, ZET_FALSE, allocator), nullptr);
    const std::string wire = Piece(std::string(1000, 'p'), true);
    Sink sink;
    // The first read holds the 8-byte header and 300 bytes of payload, the second 300 more and the
    // last the remaining 400. Only the last delivery is marked complete.
    ASSERT_TRUE(Feed(&f.baseFramer, wire.substr(0, 308), &sink));
    ASSERT_TRUE(Feed(&f.baseFramer, wire.substr(308, 300), &sink));
    ASSERT_TRUE(Feed(&f.baseFramer, wire.substr(608), &sink));
    ASSERT_EQ(sink.deliveries.size(), 3u);
    EXPECT_EQ(sink.deliveries[0].data.size(), 300u);
    EXPECT_FALSE(sink.deliveries[0].complete);
    EXPECT_FALSE(sink.deliveries[1].complete);
    EXPECT_EQ(sink.deliveries[2].data.size(), 400u);
    EXPECT_TRUE(sink.deliveries[2].complete);
    ZetPacketStreamFramerDestruct(&f);
}

TEST(PacketFramerSend, HeaderEntryPrecedesTheCallersEntries) {
    ZetTestAllocator allocator;
    ZetPacketStreamFramer f;
    ASSERT_NE(ZetPacketStreamFramerConstruct(&f, ZET_TRUE, allocator), nullptr);
    Sent sent;
    ASSERT_TRUE(ZetStreamFramerSend(&f.baseFramer, "hello", 5, ZET_FALSE, Capture, &sent));
    EXPECT_EQ(sent.bytes, Piece("hello", false));
    // 15 entries and the header entry make 16, the most that is sent without allocating a list.
    std::vector<ZetSocketBuffer> many(15, ZetSocketBuffer{"ab", 2});
    const size_t before = allocator.allocations();
    sent = Sent();
    ASSERT_TRUE(ZetStreamFramerSendMsg(&f.baseFramer, many.data(), many.size(), ZET_TRUE, Capture, &sent));
    EXPECT_EQ(allocator.allocations(), before) << "16 entries fit on the stack";
    EXPECT_EQ(sent.entries.size(), 16u);
    // 20 entries and the header make 21, which takes exactly one allocation.
    many.resize(20, ZetSocketBuffer{"ab", 2});
    ASSERT_TRUE(ZetStreamFramerSendMsg(&f.baseFramer, many.data(), many.size(), ZET_TRUE, Capture, &sent));
    EXPECT_EQ(allocator.allocations(), before + 1);
    EXPECT_EQ(allocator.liveBlocks(), 0u) << "the list block is freed after the send";
    EXPECT_EQ(sent.entries.size(), 21u);
    allocator.failNext(1);
    // The list is again too long for the stack, so the failed allocation must surface as a failed
    // send.
    EXPECT_FALSE(ZetStreamFramerSendMsg(&f.baseFramer, many.data(), many.size(), ZET_TRUE, Capture, &sent));
    sent.result = ZET_FALSE;
    EXPECT_FALSE(ZetStreamFramerSend(&f.baseFramer, "x", 1, ZET_TRUE, Capture, &sent)) << "the send result passes through";
    ZetPacketStreamFramerDestruct(&f);
}

// Puts the payload length in front as two bytes, high byte first: 300 becomes 0x01 0x2C, and an
// empty payload becomes two zero bytes.
std::string RtpFrame(const std::string &payload) {
    return std::string{(char)(payload.size() >> 8), (char)payload.size()} + payload;
}

TEST(RtpFramer, FramesAndEmptyFrames) {
    for (bool completeOnly : {true, false}) {
        ZetTestAllocator allocator;
        ZetRtpStreamFramer f;
        ASSERT_NE(ZetRtpStreamFramerConstruct(&f, completeOnly, allocator), nullptr);
        Sink sink;
        const std::string wire = RtpFrame("") + RtpFrame("abc") + RtpFrame(std::string(300, 'z'));
        // One byte per read splits every length field and every payload.
        for (char c : wire)
            ASSERT_TRUE(Feed(&f.baseFramer, std::string(1, c), &sink));
        std::string all;
        for (auto &d : sink.deliveries) {
            EXPECT_FALSE(d.data.empty());
            all += d.data;
        }
        EXPECT_EQ(all, "abc" + std::string(300, 'z'));
        // In partial mode the count depends on how the reads fall, so only the joined data is
        // checked there.
        if (completeOnly) {
            EXPECT_EQ(sink.deliveries.size(), 2u);
        }
        ZetRtpStreamFramerDestruct(&f);
    }
}

TEST(RtpFramer, SendsInPartsUpToTheLengthLimit) {
    ZetTestAllocator allocator;
    ZetRtpStreamFramer f;
    ASSERT_NE(ZetRtpStreamFramerConstruct(&f, ZET_TRUE, allocator), nullptr);
    Sent sent;
    // 40000 + 30000 = 70000 bytes, more than the 65535 a 2-byte length can express.
    const std::string big(40000, 'a'), more(30000, 'b');
    ASSERT_TRUE(ZetStreamFramerSend(&f.baseFramer, big.data(), big.size(), ZET_FALSE, Capture, &sent));
    EXPECT_TRUE(sent.bytes.empty()) << "parts wait for the last one";
    EXPECT_FALSE(ZetStreamFramerSend(&f.baseFramer, more.data(), more.size(), ZET_TRUE, Capture, &sent));
    // The refused frame is dropped as a whole, including the 40000 bytes already collected, so
    // they cannot end up in front of the next frame.
    EXPECT_EQ(ZetStringLength(&f.sendBuffer), 0u);
    const std::string max(65535, 'm');
    // The same framer goes on after the refusal: 100 + 65435 = 65535 bytes is the largest frame,
    // with both length bytes at 0xFF.
    ASSERT_TRUE(ZetStreamFramerSend(&f.baseFramer, max.data(), 100, ZET_FALSE, Capture, &sent));
    ASSERT_TRUE(ZetStreamFramerSend(&f.baseFramer, max.data() + 100, max.size() - 100, ZET_TRUE, Capture, &sent));
    EXPECT_EQ(sent.bytes, "\xFF\xFF" + max);
    EXPECT_EQ(ZetStringLength(&f.sendBuffer), 0u);
    ZetRtpStreamFramerDestruct(&f);
}

} // namespace
