// Packet cache (kept range, slot reuse, start entries, resizing, the size
// warning) and the retransmission payload, read and written against the
// packets GStreamer's rtprtxsend makes for a retransmission request.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Rtp/ZetRtpPacketCache.h"
#include "ZetRtpOracle.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// Checks the packet cache through a fixture that owns one cache, one header and one payload
// holding "abc", and checks the retransmission payload in two tests without the fixture. A cache
// test calls make first, because SetUp leaves cache_ unconstructed, then stores packets with add
// and lists the surviving numbers with found. The RtxPacket tests run the reader and the writer
// over fixed byte arrays and over a packet that a GStreamer pipeline retransmits on request;
// RtpPacket and Pull feed and drain that pipeline.
class PacketCache : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetPacketCacheInitialize());
        // With the test clock behind monotonic time, a stored send time can be compared exactly
        // with clock_.now().
        clock_.driveMonotonicTime();
        ZetRtpHeaderConstruct(&header_, allocator_);
        ASSERT_NE(ZetMediaPayloadConstruct(&payload_, allocator_), nullptr);
        ZetMediaPayloadEntry entry;
        ASSERT_NE(ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, "abc", 3, allocator_),
                  nullptr);
        ASSERT_TRUE(ZetMediaPayloadAddEntry(&payload_, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry));
        // The local entry goes away here; payload_ keeps what it needs, and the tests still read
        // "abc" from it later.
        ZetMediaPayloadEntryDestruct(&entry);
    }
    void TearDown() override {
        // A test that never got through make has no cache to destroy.
        if (made_)
            ZetRtpPacketCacheDestruct(&cache_);
        ZetMediaPayloadDestruct(&payload_);
        ZetRtpHeaderDestruct(&header_);
        ZetPacketCacheUninitialize();
    }
    void make(uint32_t size) {
        ASSERT_NE(ZetRtpPacketCacheConstruct(&cache_, size, allocator_), nullptr);
        // Reached only when construction succeeded, since a failed ASSERT returns from make.
        made_ = true;
    }
    // Reuses the shared header and changes only its sequence number. With keep false the cache
    // stores the header without the payload.
    bool add(uint16_t seq, bool start = false, bool keep = true) {
        header_.sequenceNumber = seq;
        return ZetRtpPacketCacheAddEntry(&cache_, &header_, &payload_, keep ? ZET_TRUE : ZET_FALSE,
                                         start ? ZET_TRUE : ZET_FALSE) != ZET_FALSE;
    }
    // Both bounds are included. The counter is an int, so a range ending at 65535 would still
    // terminate, which a uint16_t counter would not.
    std::vector<int> found(int from, int to) const {
        std::vector<int> seqs;
        for (int s = from; s <= to; ++s)
            if (ZetRtpPacketCacheGetEntry(&cache_, (uint16_t)s) != nullptr)
                seqs.push_back(s);
        return seqs;
    }

    ZetTestAllocator allocator_;
    ZetTestClock clock_;
    ZetRtpHeader header_;
    ZetMediaPayload payload_;
    ZetRtpPacketCache cache_;
    bool made_ = false;
};

TEST_F(PacketCache, TooLargeSizeIsCutWithOneWarning) {
    ZetLogCapture log("warning@ZetPacketCache");
    make(40000);
    // 32767 is just under half of the 65536 sequence numbers.
    EXPECT_EQ(ZetRtpPacketCacheGetSize(&cache_), 32767u);
    char text[160];
    // The message carries the address of the cache, so the expected text has to be built at run
    // time.
    snprintf(text, sizeof(text), "Requested packet cache size 40000 too big, setting to 32767 for packet cache %p",
             (void *)&cache_);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, text), 1u);
    EXPECT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].function, "ZetRtpPacketCacheConstruct");
    // A too large size is not an error here: the call succeeds, keeps 32767 and logs a second
    // warning under its own function name.
    ASSERT_TRUE(ZetRtpPacketCacheSetSize(&cache_, 50000));
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_EQ(log.entries()[1].function, "ZetRtpPacketCacheSetSize");
    EXPECT_EQ(ZetRtpPacketCacheGetSize(&cache_), 32767u);
}

TEST_F(PacketCache, SlotsAreReusedAndOldNumbersNeverFound) {
    make(4);
    // Five packets go into four slots. 10 % 4 and 14 % 4 are both 2, so 14 takes the slot of 10
    // and the kept range becomes 11 to 14.
    for (uint16_t s = 10; s <= 14; ++s)
        ASSERT_TRUE(add(s));
    EXPECT_EQ(found(0, 20), (std::vector<int>{11, 12, 13, 14}));
    EXPECT_EQ(ZetRtpPacketCacheGetLowestSeq(&cache_), 11u);
    EXPECT_EQ(ZetRtpPacketCacheGetHighestSeq(&cache_), 14u);
    EXPECT_EQ(cache_.slots.begin[10 % 4].header.sequenceNumber, 14u); // 10's slot now holds 14
    // Older than the kept range: refused.
    EXPECT_FALSE(add(10));
    // Accepts follows the same limit as add without storing anything: 10 lies below the range,
    // while 11 is its lowest number and still welcome.
    EXPECT_FALSE(ZetRtpPacketCacheAccepts(&cache_, 10));
    EXPECT_TRUE(ZetRtpPacketCacheAccepts(&cache_, 11));
    // Unless it is a start entry, which empties the cache and is kept alone.
    EXPECT_TRUE(add(5, true));
    EXPECT_EQ(found(0, 20), (std::vector<int>{5}));
    EXPECT_TRUE(ZetRtpPacketCacheGetEntry(&cache_, 5)->isStart);
}

TEST_F(PacketCache, StartEntryHidesTheOlderOnes) {
    make(16);
    for (uint16_t s = 15; s <= 19; ++s)
        ASSERT_TRUE(add(s));
    // Five entries in 16 slots leave plenty of room, and 20 % 16 is 4, a slot none of them uses.
    // So 15 to 19 disappear because of the start flag alone.
    ASSERT_TRUE(add(20, true));
    EXPECT_EQ(found(0, 40), (std::vector<int>{20}));
    EXPECT_TRUE(ZetRtpPacketCacheContains(&cache_, 20));
    EXPECT_FALSE(ZetRtpPacketCacheContains(&cache_, 19));
}

TEST_F(PacketCache, RepeatedNumberUpdatesItsEntry) {
    make(8);
    ASSERT_TRUE(add(3, false, false));
    // This pointer is used again after the second add below, which works because a repeated number
    // updates its entry in place.
    ZetRtpPacketCacheEntry *entry = ZetRtpPacketCacheGetEntry(&cache_, 3);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->state, (uint32_t)ZET_RTP_PACKET_CACHE_ENTRY_HEADER);
    EXPECT_EQ(ZetMediaPayloadGetEntryCount(&entry->payload), 0u);
    EXPECT_EQ(entry->sentTime, clock_.now());
    // The time of sending is kept apart from the time field in the header, which stays infinite
    // here.
    EXPECT_EQ(entry->header.time, ZET_TIME_INFINITE);
    // These three values are moved off their defaults so that the second add can be seen to reset
    // them.
    EXPECT_TRUE(ZetRtpPacketCacheSetNacked(&cache_, 3, ZET_TRUE));
    EXPECT_TRUE(ZetRtpPacketCacheSetQueued(&cache_, 3, ZET_TRUE));
    EXPECT_TRUE(ZetRtpPacketCacheSetLastRetransmitTime(&cache_, 3, 77));
    EXPECT_EQ(ZetRtpPacketCacheGetLastRetransmitTime(&cache_, 3), 77);

    // Moves the clock so that the new send time differs from the first one.
    clock_.set(clock_.now() + 5);
    ASSERT_TRUE(add(3));
    EXPECT_EQ(found(0, 10), (std::vector<int>{3}));
    EXPECT_EQ(entry->state, (uint32_t)ZET_RTP_PACKET_CACHE_ENTRY_WITH_PAYLOAD);
    const ZetMediaPayloadEntry *bytes = ZetMediaPayloadGetEntry(&entry->payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(ZetBytesOf(&bytes->buffer), (ZetBytes{'a', 'b', 'c'}));
    EXPECT_EQ(ZetRtpPacketCacheGetSentTime(&cache_, 3), clock_.now());
    EXPECT_FALSE(ZetRtpPacketCacheGetNacked(&cache_, 3));
    EXPECT_FALSE(ZetRtpPacketCacheGetQueued(&cache_, 3));
    EXPECT_EQ(ZetRtpPacketCacheGetLastRetransmitTime(&cache_, 3), ZET_TIME_INFINITE);

    // Accessors of numbers without an entry.
    EXPECT_FALSE(ZetRtpPacketCacheSetNacked(&cache_, 4, ZET_TRUE));
    // Getters have no way to report a missing entry except a default value, here the infinite
    // time, while setters return false.
    EXPECT_EQ(ZetRtpPacketCacheGetSentTime(&cache_, 4), ZET_TIME_INFINITE);
    ZetRtpPacketCacheRemoveEntry(&cache_, 3);
    EXPECT_EQ(found(0, 10), std::vector<int>{});
    ASSERT_TRUE(add(4));
    ZetRtpPacketCacheClear(&cache_);
    EXPECT_FALSE(ZetRtpPacketCacheContains(&cache_, 4));
    EXPECT_TRUE(add(1)); // an empty cache takes any number
}

TEST_F(PacketCache, ResizingKeepsTheNewest) {
    make(8);
    for (uint16_t s = 1; s <= 8; ++s)
        ASSERT_TRUE(add(s));
    // Shrinking from 8 to 4 keeps the four highest numbers and drops 1 to 4.
    ASSERT_TRUE(ZetRtpPacketCacheSetSize(&cache_, 4));
    EXPECT_EQ(found(0, 10), (std::vector<int>{5, 6, 7, 8}));
    // Slots are chosen by number modulo size, so growing has to move entries: 7 goes from slot 3
    // (7 % 4) to slot 1 (7 % 6). A plain copy of the slots would lose it.
    ASSERT_TRUE(ZetRtpPacketCacheSetSize(&cache_, 6));
    EXPECT_EQ(found(0, 10), (std::vector<int>{5, 6, 7, 8}));
    // The fifth entry fits into six slots, so nothing is pushed out.
    ASSERT_TRUE(add(9));
    EXPECT_EQ(found(0, 10), (std::vector<int>{5, 6, 7, 8, 9}));
    // Makes the next allocation fail. The resize then reports failure and the cache keeps its size
    // of 6.
    allocator_.failNext(1);
    EXPECT_FALSE(ZetRtpPacketCacheSetSize(&cache_, 2));
    EXPECT_EQ(ZetRtpPacketCacheGetSize(&cache_), 6u);
    // Zero is a valid size; such a cache refuses every number offered here.
    ASSERT_TRUE(ZetRtpPacketCacheSetSize(&cache_, 0));
    EXPECT_FALSE(add(1));
    EXPECT_FALSE(ZetRtpPacketCacheAccepts(&cache_, 1));
}

TEST_F(PacketCache, WrapOfTheSequenceNumbers) {
    make(4);
    // Four numbers in sending order across the wrap. The lowest is then 65534 although it is
    // numerically greater than 0 and 1, and 65533 counts as older than the range.
    for (uint16_t s : {65534, 65535, 0, 1})
        ASSERT_TRUE(add(s));
    EXPECT_EQ(ZetRtpPacketCacheGetLowestSeq(&cache_), 65534u);
    EXPECT_NE(ZetRtpPacketCacheGetEntry(&cache_, 65535), nullptr);
    EXPECT_NE(ZetRtpPacketCacheGetEntry(&cache_, 1), nullptr);
    EXPECT_FALSE(add(65533));
}

TEST(RtxPacket, ReadAndWrite) {
    ZetTestAllocator allocator;
    struct Shape {
        ZetBytes bytes;
        bool ok;
        uint16_t osn;
        ZetBytes payload;
    };
    // The first two bytes are the original sequence number, high byte first, so less than two
    // bytes is refused and exactly two is a packet with an empty payload.
    const Shape shapes[] = {
        {{}, false, 0, {}},
        {{0x12}, false, 0, {}},
        {{0x12, 0x34}, true, 0x1234, {}},
        {{0xFF, 0xFE, 1, 2, 3}, true, 0xFFFE, {1, 2, 3}},
    };
    for (const Shape &shape : shapes) {
        ZetTestBuffer input(shape.bytes, allocator);
        ZetRtxPacket rtx;
        ZetRtxPacket *read = ZetRtxPacketConstructFromPayload(&rtx, input);
        ASSERT_EQ(read != nullptr, shape.ok) << ZetHex(shape.bytes);
        if (read == nullptr)
            continue;
        EXPECT_EQ(rtx.originalSequenceNumber, shape.osn);
        EXPECT_EQ(ZetBytesOf(&rtx.payload), shape.payload);
        // An empty payload has no bytes to share, so the block is compared only when there are
        // some.
        if (!shape.payload.empty()) {
            EXPECT_EQ(rtx.payload.block, input.get()->block); // shared, not copied
        }
        ZetDataBuffer out{};
        // Writing back what was read has to give the input again, which ties the reader and the
        // writer together.
        ASSERT_TRUE(ZetRtxPacketWrite(&rtx, &out, allocator));
        EXPECT_EQ(ZetBytesOf(&out), shape.bytes);
        ZetDataBufferDestruct(&out);
        ZetRtxPacketDestruct(&rtx);
    }
}

// Builds a fixed 12-byte header, version 2 without padding, extension or CSRCs, with payload type
// 96 and a constant timestamp, then appends the payload. Sequence number 65535 becomes the bytes
// FF FF.
ZetBytes RtpPacket(uint16_t seq, uint32_t ssrc, const ZetBytes &payload) {
    ZetBytes packet = {0x80,
                       96,
                       (uint8_t)(seq >> 8),
                       (uint8_t)seq,
                       0,
                       0,
                       0x10,
                       0,
                       (uint8_t)(ssrc >> 24),
                       (uint8_t)(ssrc >> 16),
                       (uint8_t)(ssrc >> 8),
                       (uint8_t)ssrc};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Returns an empty vector when no sample comes, so the caller's comparison fails instead of the
// test hanging.
ZetBytes Pull(GstElement *sink) {
    ZetBytes bytes;
    // A guard against a hang only: every buffer is already on its way when this is called.
    GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    if (sample == nullptr)
        return bytes;
    GstMapInfo map;
    if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
        // The bytes are copied here because the mapped memory must not be used after the unmap.
        bytes.assign(map.data, map.data + map.size);
        gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    gst_sample_unref(sample);
    return bytes;
}

TEST(RtxPacket, ReadsWhatRtprtxsendRetransmits) {
    ZetGstInit();
    constexpr uint32_t kSsrc = 0x01020304;
    GError *error = nullptr;
    // The SSRC in the caps is 0x01020304 written in decimal and has to match kSsrc. The map makes
    // rtprtxsend use payload type 97 for retransmissions of type 96, and sync=false stops the sink
    // from waiting for the clock.
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,"
        "payload=96,ssrc=(uint)16909060\" ! rtprtxsend name=rtx "
        "payload-type-map=\"application/x-rtp-pt-map,96=(uint)97\" ! appsink name=sink sync=false",
        &error);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(error, nullptr);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *rtx = gst_bin_get_by_name(GST_BIN(pipeline), "rtx");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const std::vector<ZetBytes> payloads = {{1, 2, 3, 4}, {0xAA, 0xBB}, {9, 8, 7, 6, 5}};
    for (size_t i = 0; i < payloads.size(); ++i) {
        // The cast wraps the third number: the packets carry 65534, 65535 and 0.
        const ZetBytes packet = RtpPacket((uint16_t)(65534 + i), kSsrc, payloads[i]);
        GstBuffer *buffer = gst_buffer_new_memdup(packet.data(), packet.size());
        // The push takes over the buffer, so there is no unref here.
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
        EXPECT_EQ(Pull(sink), packet);
    }
    // Ask for 65535 again, as a receiver's NACK would through the RTP session.
    GstPad *pad = gst_element_get_static_pad(rtx, "src");
    GstStructure *request = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, 65535u, "ssrc",
                                              G_TYPE_UINT, kSsrc, nullptr);
    // Sending the event hands it over together with the structure inside it, so neither is freed
    // here.
    EXPECT_TRUE(gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request)));
    gst_object_unref(pad);
    const ZetBytes retransmission = Pull(sink);
    // Byte 1 and the header parse below need at least the fixed 12-byte header.
    ASSERT_GE(retransmission.size(), 12u);
    // The mask removes the marker bit and leaves the 7-bit payload type.
    EXPECT_EQ(retransmission[1] & 0x7F, 97);

    ZetTestAllocator allocator;
    ZetTestBuffer packet(retransmission, allocator);
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, allocator);
    ZetDataBuffer payload{};
    ASSERT_TRUE(ZetRtpHeaderParse(&header, packet, &payload));
    ZetRtxPacket read;
    ASSERT_NE(ZetRtxPacketConstructFromPayload(&read, &payload), nullptr);
    EXPECT_EQ(read.originalSequenceNumber, 65535u);
    EXPECT_EQ(ZetBytesOf(&read.payload), payloads[1]);
    // Ours: the OSN big-endian, then the payload, byte for byte what gst sent.
    ZetDataBuffer written{};
    ASSERT_TRUE(ZetRtxPacketWrite(&read, &written, allocator));
    EXPECT_EQ(ZetBytesOf(&written), ZetBytesOf(&payload));
    EXPECT_EQ(ZetBytesOf(&written), (ZetBytes{0xFF, 0xFF, 0xAA, 0xBB}));
    ZetDataBufferDestruct(&written);
    ZetRtxPacketDestruct(&read);
    ZetDataBufferDestruct(&payload);
    ZetRtpHeaderDestruct(&header);

    gst_app_src_end_of_stream(GST_APP_SRC(src));
    // A pipeline has to be back in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // gst_bin_get_by_name returned a new reference for each element, so these are released besides
    // the pipeline.
    gst_object_unref(src);
    gst_object_unref(rtx);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

} // namespace
