// FEC against GStreamer's own ULP FEC elements, both ways: our receiver rebuilds
// a dropped packet from rtpulpfecenc's FEC packets, and rtpulpfecdec (over
// rtpstorage) rebuilds one from ours. No sockets, no waiting on time.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <map>

#include "Rtp/ZetUlpFecReceiver.h"
#include "ZetUlpFecTestSupport.h"
#include "support/ZetTestAllocator.h"

namespace {

// The pipeline descriptions spell this payload type out as the literal pt=122, so changing it here
// means changing those strings too. It must also differ from the caps' payload=96, because media
// and FEC packets share one stream and are told apart by payload type alone.
constexpr uint8_t kFecPt = 122;
constexpr uint32_t kSsrc = 0x11223344;
const char *const kCaps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96";

// A stream across the wrap: frames of `frame` packets (marker on the last),
// some with CSRCs, some with one-byte extension elements.
std::vector<ZetFecMediaShape> Stream(uint16_t first, size_t count, size_t frame) {
    std::vector<ZetFecMediaShape> shapes;
    // Payload sizes differ between neighbours (30, 37, 44, ... up to 79), so packets under one FEC
    // packet rarely match in length and the length recovery is exercised. With first = 65500 the
    // numbers wrap to 0 at i = 36.
    for (size_t i = 0; i < count; ++i) {
        ZetFecMediaShape s{(uint16_t)(first + i), 30 + i * 7 % 50};
        s.marker = i % frame == frame - 1;
        // Packets of one frame share a timestamp. The step of 3000 at the 90000 clock rate is a
        // thirtieth of a second.
        s.timestamp = 1000 + (uint32_t)(i / frame) * 3000;
        if (i % 3 == 1)
            s.csrcs = {0xC0C0C000u + (uint32_t)i, 0xD0D0D0D0u};
        // 0x12 is element 1 with three bytes (the low nibble holds length minus one) and 0x20 is
        // element 2 with one byte. Two zero bytes fill the block to eight, as extensions come in
        // 32-bit words. At i = 10 a packet carries both CSRCs and an extension.
        if (i % 4 == 2)
            s.extension = {0x12, 0xAB, 0xCD, (uint8_t)i, 0x20, (uint8_t)i, 0, 0}; // two elements, padded
        shapes.push_back(s);
    }
    return shapes;
}

// Masks off the marker bit, which shares this byte with the payload type.
uint8_t PayloadType(const ZetBytes &p) { return p[1] & 0x7F; }
uint16_t Seq(const ZetBytes &p) { return (uint16_t)(p[2] << 8 | p[3]); }

struct Rebuilt {
    std::vector<ZetBytes> packets;
};

// Receiver callback: serialises the rebuilt header and appends the payload, so the result can be
// compared byte for byte with the packet that was dropped. The bytes are copied out, so nothing
// kept in Rebuilt depends on the receiver.
void Collect(ZetUlpFecReceiver *, void *userData, const ZetRtpHeader *header, const ZetDataBuffer *payload) {
    ZetBytes wire(ZetRtpHeaderGetSize(header));
    ZetRtpHeaderWrite(header, wire.data());
    const ZetBytes body = ZetBytesOf(payload);
    wire.insert(wire.end(), body.begin(), body.end());
    static_cast<Rebuilt *>(userData)->packets.push_back(wire);
}

// For every FEC packet rtpulpfecenc makes, drop the first packet it protects
// and let our receiver rebuild it from the rest.
void OursRebuildFromTheirs(const std::string &encoder, bool expectLongMask) {
    std::vector<ZetBytes> inputs;
    for (const ZetFecMediaShape &s : Stream(65500, 90, 30))
        inputs.push_back(ZetFecMediaWire(s));
    const std::vector<ZetBytes> output = ZetGstRunPipeline(encoder, kCaps, inputs);
    size_t fecPackets = 0;
    bool sawLongMask = false;
    for (const ZetBytes &fecPacket : output) {
        if (PayloadType(fecPacket) != kFecPt)
            continue;
        ++fecPackets;
        // Skips the fixed 12-byte RTP header, which assumes the encoder's FEC packets carry no
        // CSRCs or extension.
        const ZetBytes fecPayload(fecPacket.begin() + 12, fecPacket.end());
        // Bit 0x40 is the FEC header's long-mask flag: 48 mask bits instead of 16.
        sawLongMask = sawLongMask || (fecPayload[0] & 0x40) != 0;
        // Bytes 2 and 3 hold the sequence number base, which the mask counts from; the packet with
        // that number is the one withheld.
        const uint16_t lost = (uint16_t)(fecPayload[2] << 8 | fecPayload[3]);
        SCOPED_TRACE("lost " + std::to_string(lost));
        // A fresh receiver per FEC packet keeps the cases independent: each sees one loss and one
        // FEC packet, so an earlier recovery cannot help a later one.
        ZetTestAllocator allocator;
        Rebuilt rebuilt;
        ZetUlpFecReceiver receiver;
        ASSERT_NE(ZetUlpFecReceiverConstruct(&receiver, kSsrc, 256, Collect, &rebuilt, allocator), nullptr);
        const ZetBytes *dropped = nullptr;
        for (const ZetBytes &p : output) {
            if (PayloadType(p) == kFecPt)
                continue;
            if (Seq(p) == lost) {
                // The reference comes from the encoder's output rather than from the inputs, so it
                // has the numbering the FEC packet was computed over.
                dropped = &p;
                continue;
            }
            ZetFecMedia media(p, allocator);
            ASSERT_TRUE(ZetUlpFecReceiverMediaPacketReceived(&receiver, media.header(), media.payload()));
        }
        ZetTestBuffer payload(fecPayload, allocator);
        EXPECT_TRUE(ZetUlpFecReceiverFecPacketReceived(&receiver, payload));
        ZetUlpFecReceiverDestruct(&receiver);
        ASSERT_NE(dropped, nullptr);
        ASSERT_EQ(rebuilt.packets.size(), 1u);
        EXPECT_EQ(ZetHex(rebuilt.packets[0]), ZetHex(*dropped));
    }
    // Without this the test would pass when the encoder produced no FEC at all, since the loop
    // body would never reach its checks.
    EXPECT_GE(fecPackets, 2u);
    EXPECT_EQ(sawLongMask, expectLongMask);
}

TEST(UlpFecInterop, OurReceiverRebuildsFromGStreamerFecPackets) {
    ZetGstInit();
    {
        SCOPED_TRACE("short masks");
        OursRebuildFromTheirs("rtpulpfecenc pt=122 percentage=50", false);
    }
    {
        SCOPED_TRACE("long masks");
        // A low percentage makes one FEC packet cover much of a 30-packet frame, more than a
        // 16-bit mask can span.
        OursRebuildFromTheirs("rtpulpfecenc pt=122 percentage=3", true);
    }
}

// appsrc -> rtpstorage -> rtpulpfecdec (given the storage) -> appsink; the
// lost packet is announced with the event a jitter buffer sends.
std::vector<ZetBytes> RunTheirDecoder(const std::vector<ZetBytes> &packets, uint16_t lost) {
    // The decoder takes the stream's SSRC from the caps.
    const std::string description = std::string("appsrc name=src format=time caps=\"") + kCaps + ",ssrc=(uint)" +
                                    std::to_string(kSsrc) +
                                    "\" ! rtpstorage name=storage size-time=10000000000 ! rtpulpfecdec name=dec pt=122"
                                    " ! appsink name=sink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr);
    if (pipeline == nullptr || error != nullptr)
        return {};
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *storageElement = gst_bin_get_by_name(GST_BIN(pipeline), "storage");
    GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GObject *storage = nullptr;
    // The getter returns a new reference, released at the end. The decoder finds the earlier
    // packets through this object, so it is handed over before the pipeline starts.
    g_object_get(storageElement, "internal-storage", &storage, nullptr);
    g_object_set(dec, "storage", storage, nullptr);
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstClockTime pts = 0;
    for (const ZetBytes &p : packets) {
        GstBuffer *buffer = gst_buffer_new_memdup(p.data(), p.size());
        GST_BUFFER_PTS(buffer) = pts;
        // Buffers are 1 ms apart in nanoseconds, so the whole run stays far inside the storage's
        // 10 s window and no packet ages out before the loss is announced.
        pts += 1000000;
        EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
    }
    // The casts matter: these are variadic arguments, so each must already have the width its type
    // tag names.
    GstStructure *lostInfo =
        gst_structure_new("GstRTPPacketLost", "seqnum", G_TYPE_UINT, (guint)lost, "timestamp", G_TYPE_UINT64,
                          (guint64)pts, "duration", G_TYPE_UINT64, (guint64)1000000, "retry", G_TYPE_UINT, 0u, nullptr);
    EXPECT_TRUE(gst_element_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, lostInfo)));
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    std::vector<ZetBytes> outputs;
    // Pulling blocks until a sample arrives and returns null at end of stream, so this loop ends
    // only because end of stream was signalled above.
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstMapInfo map;
        if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
            outputs.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
        }
        gst_sample_unref(sample);
    }
    // Elements must be back in the NULL state before their last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (storage != nullptr)
        g_object_unref(storage);
    for (GstElement *e : {src, storageElement, dec, sink, pipeline})
        gst_object_unref(e);
    return outputs;
}

// Our sender protects groups of `group` packets; each FEC packet goes out on
// the number after its group, as the stream's own packets do.
void TheirsRebuildFromOurs(size_t group, bool longMask) {
    ZetTestAllocator allocator;
    ZetUlpFecSender sender;
    ZetUlpFecSenderConstruct(&sender, allocator);
    ZetList_ZetSharedPtr completed;
    ZetList_ZetSharedPtrConstructDefault(&completed, allocator);
    std::vector<ZetBytes> packets;
    std::vector<uint16_t> lostCandidates;
    // The wrap falls inside a group: with 12 packets the third runs 65526 to 1 and its FEC packet
    // is number 2; with 30 the second runs 65531 to 24 and its FEC packet is 25.
    uint16_t seq = 65500;
    for (size_t g = 0; g < 3; ++g) {
        std::vector<ZetFecMediaShape> shapes = Stream(seq, group, group);
        for (size_t i = 0; i < shapes.size(); ++i) {
            const ZetBytes wire = ZetFecMediaWire(shapes[i]);
            packets.push_back(wire);
            ZetFecMedia media(wire, allocator);
            ASSERT_TRUE(ZetUlpFecSenderAddMediaPacket(&sender, media.header(), media.payload(), i + 1 == shapes.size(),
                                                      nullptr, &completed));
        }
        lostCandidates.push_back((uint16_t)(seq + g % group)); // a plain, a CSRC and an extension packet
        seq = (uint16_t)(seq + group);
        ASSERT_EQ(ZetList_ZetSharedPtrSize(&completed), 1u);
        const auto *fec =
            static_cast<const ZetUlpFecPacket *>(ZetSharedPtrGet(&ZetList_ZetSharedPtrBegin(&completed)->value));
        ZetDataBuffer out{};
        ASSERT_TRUE(ZetUlpFecPacketWrite(fec, &out, allocator));
        EXPECT_EQ((out.data[0] & 0x40) != 0, longMask);
        // An empty payload yields just the RTP header with the FEC payload type; the serialised
        // FEC body is appended to it. By now seq has moved past the group.
        ZetBytes fecPacket = ZetFecMediaWire({seq, 0, {}, {}, false, 0, kFecPt, 7});
        const ZetBytes body = ZetBytesOf(&out);
        fecPacket.insert(fecPacket.end(), body.begin(), body.end());
        packets.push_back(fecPacket);
        ZetDataBufferDestruct(&out);
        // Emptied so that the next group again finds exactly one entry, its own. The fec pointer
        // refers to an object the list holds, so it is used only before this.
        ZetList_ZetSharedPtrClear(&completed);
        seq = (uint16_t)(seq + 1);
    }
    for (uint16_t lost : lostCandidates) {
        SCOPED_TRACE("lost " + std::to_string(lost));
        std::vector<ZetBytes> sent;
        const ZetBytes *dropped = nullptr;
        for (const ZetBytes &p : packets)
            if (Seq(p) == lost)
                dropped = &p;
            else
                sent.push_back(p);
        ASSERT_NE(dropped, nullptr);
        const std::vector<ZetBytes> output = RunTheirDecoder(sent, lost);
        // The decoder renumbers what it passes on and pushes the rebuilt
        // packet when the loss is announced, after every packet it was given
        // (FEC packets pass too).
        ASSERT_EQ(output.size(), sent.size() + 1);
        ZetBytes recovered = output.back(), expected = *dropped;
        // Bytes 2 and 3 are the sequence number; blanking them in both copies leaves every other
        // byte to be compared.
        recovered[2] = recovered[3] = expected[2] = expected[3] = 0;
        EXPECT_EQ(ZetHex(recovered), ZetHex(expected));
    }
    ZetList_ZetSharedPtrDestruct(&completed);
    ZetUlpFecSenderDestruct(&sender);
}

TEST(UlpFecInterop, GStreamerRebuildsFromOurFecPackets) {
    ZetGstInit();
    {
        SCOPED_TRACE("short masks");
        // Twelve packets fit a 16-bit mask, while the 30 used below do not.
        TheirsRebuildFromOurs(12, false);
    }
    {
        SCOPED_TRACE("long masks");
        TheirsRebuildFromOurs(30, true);
    }
}

} // namespace
