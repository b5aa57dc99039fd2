// The H.264-SVC decoder plug-in's receive side with a stand-in decoding stage:
// ns per packet on the network thread (copy and queue to the dispatcher), and
// packets/s through validation, cache and dispatch at 0, 1 and 10 % loss. The
// same AVC packets (single units, an SPS/PPS STAP-A, FU-A for large slices) go
// through GStreamer's rtph264depay between appsrc and appsink; the run ends
// with the ratio gst / ours for the lossless stream.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <vector>

#include "ZetBenchHeap.h"
#include "ZetBenchRatio.h"
#include "plugins/ZetH264SvcDecoderPlugIn.h"
#include "support/ZetRecordingCodecHost.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the payload without an RTP header; each of the two paths writes its own header around it.
struct Packet {
    Bytes payload;
    uint32_t frame; // timestamp = frame * 3000
    // Set on the last packet of a frame. The GStreamer path writes it into the RTP header, while
    // Receiver::Send takes no marker.
    bool marker;
};

constexpr uint32_t kFrames = 300;
// With 300 frames this places an IDR at frames 0, 30, and so on up to 270.
constexpr uint32_t kGop = 30;
constexpr size_t kMtu = 1200;

// The size must be at least 1, since the header byte is written unconditionally. Neighbouring
// filler bytes differ by 7 modulo 256, so two zeros never follow each other and the filler cannot
// form a start code.
Bytes Unit(uint8_t header, size_t size) {
    Bytes unit(size);
    unit[0] = header;
    for (size_t i = 1; i < size; ++i)
        unit[i] = uint8_t(i * 7 + 1);
    return unit;
}

// Appends the unit whole if it fits into kMtu, otherwise as FU-A fragments. The marker goes to the
// final packet only, and only if the caller says that this unit ends the frame.
void Add(std::vector<Packet> &packets, const Bytes &unit, uint32_t frame, bool last) {
    if (unit.size() <= kMtu) {
        packets.push_back({unit, frame, last});
        return;
    }
    // Starts at 1 because the unit's header byte is not sent as data; the two FU bytes carry its
    // bits. They also take 2 of the 1200 bytes, leaving 1198 per fragment: a 9000-byte unit has
    // 8999 bytes to carry and gives 7 full fragments and one of 613.
    for (size_t at = 1; at < unit.size(); at += kMtu - 2) {
        const size_t end = std::min(unit.size(), at + kMtu - 2);
        // The indicator keeps the top three header bits with type 28, and the second byte holds
        // the original type with the start and end bits. For 0x65 that is 0x7C, then 0x85 first,
        // 0x05 between and 0x45 last. A unit above kMtu needs at least two fragments, so start and
        // end never meet in one packet.
        Bytes fu = {uint8_t((unit[0] & 0xE0) | 28),
                    uint8_t((unit[0] & 0x1F) | (at == 1 ? 0x80 : 0) | (end == unit.size() ? 0x40 : 0))};
        fu.insert(fu.end(), unit.begin() + long(at), unit.begin() + long(end));
        packets.push_back({fu, frame, last && end == unit.size()});
    }
}

// Ten seconds at 30 frames/s: an IDR (after its parameter sets) every second,
// P slices of 700 to 2700 bytes.
std::vector<Packet> Stream() {
    std::vector<Packet> packets;
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5};
    const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    for (uint32_t f = 0; f < kFrames; ++f) {
        if (f % kGop == 0) {
            // A STAP-A is a type byte followed by each unit behind its 16-bit big-endian size. The
            // high size byte can be a literal 0 as both sets are far below 256 bytes: 1 + 2 + 9 +
            // 2 + 4 gives 18 bytes.
            Bytes stap = {24, 0, uint8_t(sps.size())};
            stap.insert(stap.end(), sps.begin(), sps.end());
            stap.insert(stap.end(), {0, uint8_t(pps.size())});
            stap.insert(stap.end(), pps.begin(), pps.end());
            // No marker here, because the IDR slice of the same frame and timestamp follows.
            packets.push_back({stap, f, false});
            Add(packets, Unit(0x65, 9000), f, true);
        } else {
            // Sizes vary with the frame but repeat on every run: frame 1 has 911 bytes and stays a
            // single unit, frame 9 has 2599 and becomes three fragments.
            Add(packets, Unit(0x41, 700 + (f * 211) % 2000), f, true);
        }
    }
    return packets;
}

// Takes every dispatched packet as decoded.
ZetBool StubDecode(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *slot, ZetBool, uint16_t last, ZetSizeT) {
    // Updates the decoder's state without touching the payload, so decoding adds almost nothing to
    // the measured time. The whole range from the slot's sequence number to last is marked, not
    // just one packet.
    d->anythingDecoded = 1;
    d->lastDecodedSeq = last;
    d->neededTemporalLayer = ZET_SVC_DECODER_NEED_ANY;
    d->currentTimestamp = slot->timestamp;
    ZetSvcDecoderMarkPacketDecoded(d, slot->sequenceNumber, last);
    return ZET_TRUE;
}
constexpr ZetSvcDecoderStage kStubStage = {StubDecode, ZetSvcDecoderResetState};

// A loss pattern spread by a multiplicative hash of the packet's position.
bool Lost(size_t i, int64_t percent) { return percent > 0 && uint32_t(i * 2654435761u) % 100 < uint32_t(percent); }

// Owns one plug-in instance together with the source and format it is constructed from.
class Receiver {
  public:
    Receiver() {
        ZetSourceConstruct(&source_, ZET_MEDIA_TYPE_VIDEO, 1, ZetBenchHeap());
        ZetMediaConstruct(&format_, 96, "H264", ZetBenchHeap());
        // At 90000 ticks per second the step of 3000 per frame makes 30 frames/s.
        format_.clockRate = 90000;
        instance_ = ZetH264SvcDecoderPlugInGetType()->Construct(&source_, &format_, receiver_.host(), 0, ZetBenchHeap());
    }
    // Waits for the dispatcher to finish what was queued.
    ~Receiver() {
        // The instance goes first because it was constructed with pointers to format_ and source_;
        // host_ and receiver_ outlive this body as members.
        if (instance_ != nullptr)
            ZetCodecRelease(instance_);
        ZetMediaDestruct(&format_);
        ZetSourceDestruct(&source_);
    }
    // Must hold before Send is called, as Send dereferences instance_.
    bool ok() const { return instance_ != nullptr; }
    // Header, container and entry live only for this call, so whatever the dispatcher needs later
    // must be taken before ReceivePacket returns. Building and destructing them is part of the
    // time measured per packet.
    void Send(uint16_t seq, uint32_t timestamp, const Bytes &payload) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, ZetBenchHeap());
        header.sequenceNumber = seq;
        header.timestamp = timestamp;
        ZetMediaPayload media;
        ZetMediaPayloadConstruct(&media, ZetBenchHeap());
        ZetMediaPayloadEntry entry;
        ZetMediaPayloadEntryConstructData(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, payload.data(), payload.size(),
                                          ZetBenchHeap());
        ZetMediaPayloadAddEntry(&media, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
        ZetMediaPayloadEntryDestruct(&entry);
        instance_->type->ReceivePacket(instance_, &header, &media);
        ZetMediaPayloadDestruct(&media);
        ZetRtpHeaderDestruct(&header);
    }

  private:
    ZetRecordingCodecHost host_;
    ZetRecordingReceiver receiver_;
    ZetSource source_;
    ZetMedia format_;
    ZetDecoderPlugIn *instance_ = nullptr;
};

// Keeps the plug-in initialized and the stub stage installed for its lifetime. Declare it before
// any Receiver, so that it is destroyed after the last one and no queued packet meets the restored
// stage.
struct Module {
    const ZetSvcDecoderStage *previous;
    Module() {
        ZetH264SvcDecoderPlugInInitialize();
        previous = ZetSvcDecoderSetStage(&kStubStage);
    }
    ~Module() {
        ZetSvcDecoderSetStage(previous);
        ZetH264SvcDecoderPlugInUninitialize();
    }
};

// The network thread's share: tracking, the copy and the queue, per packet (the
// dispatcher drains the queue on its own thread meanwhile).
void SvcNetworkThreadPerPacket(benchmark::State &state) {
    Module module;
    const std::vector<Packet> packets = Stream();
    Receiver receiver;
    if (!receiver.ok()) {
        state.SkipWithError("construct failed");
        return;
    }
    uint16_t seq = 0;
    size_t i = 0;
    // Carries the timestamps on across passes: frame 299 ends a pass at 897000, and frame 0 of the
    // next gets 900000, again a step of 3000. The sequence number also runs on and wraps at 16
    // bits as RTP's does.
    uint32_t base = 0;
    for (auto _ : state) {
        const Packet &p = packets[i];
        receiver.Send(seq++, base + p.frame * 3000, p.payload);
        if (++i == packets.size()) {
            i = 0;
            base += kFrames * 3000;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(SvcNetworkThreadPerPacket);

// The whole stream through validation, cache and dispatch; destruction waits for the dispatcher.
void SvcReceiveStream(benchmark::State &state) {
    Module module;
    const std::vector<Packet> packets = Stream();
    int64_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh instance for each iteration, because sequence numbers and timestamps start over
        // at 0. Its construction is not timed.
        auto *receiver = new Receiver;
        state.ResumeTiming();
        for (size_t i = 0; i < packets.size(); ++i)
            if (!Lost(i, state.range(0))) {
                // The number comes from the position in the stream, not from the count sent, so a
                // lost packet leaves a gap for the receiver to notice.
                receiver->Send(uint16_t(i), packets[i].frame * 3000, packets[i].payload);
                ++sent;
            }
        // Stays inside the timed part: Send only queues, and without this wait the dispatcher's
        // work would be missed.
        delete receiver;
    }
    // Counts delivered packets only, so the rate under loss is not inflated by those skipped.
    state.SetItemsProcessed(sent);
}
BENCHMARK(SvcReceiveStream)->Arg(0)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The depayloaded access units are taken as they come (the sink holds back end of stream until then).
GstFlowReturn TakeSample(GstAppSink *sink, gpointer) {
    // The pulled sample belongs to the caller and must be released; null means that there is none
    // to take.
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample != nullptr)
        gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// The same packets through appsrc ! rtph264depay ! appsink, until end of stream.
void GstDepayStream(benchmark::State &state) {
    const std::vector<Packet> packets = Stream();
    int64_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        GError *error = nullptr;
        // With sync=false the sink passes buffers on as they arrive instead of pacing them by the
        // clock.
        GstElement *pipeline = gst_parse_launch(
            "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
            "payload=96 ! rtph264depay ! appsink name=sink sync=false",
            &error);
        if (pipeline == nullptr) {
            state.SkipWithError(error != nullptr ? error->message : "no pipeline");
            g_clear_error(&error);
            return;
        }
        // Each lookup returns a reference of its own, released after the run.
        GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = TakeSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, nullptr, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        state.ResumeTiming();
        for (size_t i = 0; i < packets.size(); ++i) {
            const Packet &p = packets[i];
            // Room for the payload and the fixed RTP header, with no padding and no CSRC entries.
            GstBuffer *buffer = gst_rtp_buffer_new_allocate(guint(p.payload.size()), 0, 0);
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
            gst_rtp_buffer_set_payload_type(&rtp, 96);
            gst_rtp_buffer_set_seq(&rtp, guint16(i));
            gst_rtp_buffer_set_timestamp(&rtp, p.frame * 3000);
            gst_rtp_buffer_set_marker(&rtp, p.marker);
            std::copy(p.payload.begin(), p.payload.end(), static_cast<uint8_t *>(gst_rtp_buffer_get_payload(&rtp)));
            // The mapping has to end before the push, which hands the buffer's ownership to
            // appsrc; it is therefore not released here.
            gst_rtp_buffer_unmap(&rtp);
            gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
            ++sent;
        }
        // Without end of stream the unlimited wait below would end only on an error.
        gst_app_src_end_of_stream(GST_APP_SRC(src));
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *message =
            gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        state.PauseTiming();
        if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            state.SkipWithError("pipeline error");
        if (message != nullptr)
            gst_message_unref(message);
        gst_object_unref(bus);
        // The pipeline must reach the NULL state before its last reference is dropped.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(src);
        gst_object_unref(pipeline);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(sent);
}
BENCHMARK(GstDepayStream)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Runs first so that GStreamer takes its own options out of argv before the benchmark library
    // parses the rest.
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must equal the registered ones, including the argument: "/0" selects the run
    // without loss. The reporter has the results only after the run above.
    reporter.PrintRatios({{"AVC stream, no loss", "GstDepayStream", "SvcReceiveStream/0"}});
    benchmark::Shutdown();
    return 0;
}
