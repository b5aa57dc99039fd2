// RTP header parse and write, in ns per header, beside GStreamer's RTP buffer
// (map and read every field; allocate and set every field) on the same 12-,
// 24- and 72-byte headers. The run ends with the ratios gst / ours.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Rtp/ZetRtpHeader.h"
#include "ZetBenchRatio.h"

namespace {

// Times RTP header parsing and writing on three header shapes, with one benchmark for each library
// and direction. The argument of a benchmark is the header size, which ShapeOf turns into a CSRC
// count and an extension flag. For parsing, Packet writes a header filled by Fill in front of a
// payload, and both libraries read those bytes. For writing, each library sets the same field
// values through its own calls. The results are paired up in main by benchmark name and size.
void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

constexpr size_t kPayload = 160;
const uint8_t kExtension[8] = {0x72, 0x12, 0x34, 0x56, 0xC0, 0x85, 0x00, 0x00};

// Header sizes: 12 (fixed), 24 (a two-word one-byte extension), 72 (15 CSRCs).
struct Shape {
    // At most 15, the largest number that the 4-bit CSRC count of an RTP header can hold.
    uint32_t csrcs;
    bool extension;
};
// Each CSRC takes 4 bytes, so 15 of them give 12 + 60 = 72. An extension has a 4-byte header of
// its own, so two words of data give 12 + 4 + 8 = 24. Any other size falls through to the plain
// header.
Shape ShapeOf(int64_t size) { return size == 72 ? Shape{15, false} : Shape{0, size == 24}; }

struct Heap {
    ZetAllocator allocator;
    Heap() { ZetAllocatorConstruct(&allocator, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr); }
};

ZetAllocator *SharedHeap() {
    // Static, so the allocator outlives the headers and buffers that the benchmarks build on it.
    static Heap heap;
    return &heap.allocator;
}

// Expects a freshly constructed header: the CSRCs are added to the list rather than replacing it,
// so a second call on the same header would add them again.
void Fill(ZetRtpHeader *header, const Shape &shape) {
    header->marker = 1;
    header->payloadType = 111;
    header->sequenceNumber = 4711;
    header->timestamp = 0x01020304;
    header->ssrc = 0xCAFEBABE;
    for (uint32_t i = 0; i < shape.csrcs; ++i)
        ZetRtpHeaderAddCsrc(header, 1000 + i);
    if (shape.extension) {
        ZetDataBuffer block;
        ZetDataBufferConstruct(&block, kExtension, sizeof kExtension, header->allocator);
        ZetRtpHeaderSetExtension(header, ZET_RTP_EXTENSION_PROFILE_ONE_BYTE, &block);
        ZetDataBufferDestruct(&block);
    }
}

std::vector<uint8_t> Packet(const Shape &shape) {
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, SharedHeap());
    Fill(&header, shape);
    // The whole packet is filled first and the header then written over its start, which leaves
    // 0x5A in the 160 payload bytes. A 24-byte header gives 184 bytes.
    std::vector<uint8_t> packet(ZetRtpHeaderGetSize(&header) + kPayload, 0x5A);
    ZetRtpHeaderWrite(&header, packet.data());
    ZetRtpHeaderDestruct(&header);
    return packet;
}

void ZetRtpParse(benchmark::State &state) {
    const std::vector<uint8_t> bytes = Packet(ShapeOf(state.range(0)));
    // The payload starts zeroed, so the destruct after the loop has a defined value to work on
    // even when the first parse fails.
    ZetDataBuffer packet, payload{};
    ZetDataBufferConstruct(&packet, bytes.data(), bytes.size(), SharedHeap());
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, SharedHeap());
    for (auto _ : state) {
        if (!ZetRtpHeaderParse(&header, &packet, &payload)) {
            state.SkipWithError("parse failed");
            break;
        }
        // The sum uses a value from each part of the header, so the compiler can't discard the
        // parse. The last CSRC is read only when there is one, as the index would otherwise fall
        // below zero.
        benchmark::DoNotOptimize(header.ssrc + header.timestamp + header.sequenceNumber + payload.length +
                                 (header.csrcCount > 0 ? header.csrcList[header.csrcCount - 1] : 0) +
                                 header.extensionData.length);
    }
    ZetRtpHeaderDestruct(&header);
    ZetDataBufferDestruct(&payload);
    ZetDataBufferDestruct(&packet);
}

void GstRtpMapRead(benchmark::State &state) {
    const std::vector<uint8_t> bytes = Packet(ShapeOf(state.range(0)));
    GstBuffer *buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    for (auto _ : state) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        // Mapping stays inside the timed loop because this is where GStreamer checks the header
        // and finds its parts; the getters afterwards only read fields.
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
            state.SkipWithError("map failed");
            break;
        }
        const guint8 csrcs = gst_rtp_buffer_get_csrc_count(&rtp);
        gpointer data = nullptr;
        // Stays 0 without an extension. GStreamer reports the length in 32-bit words, so the
        // 24-byte header gives 2; the unit doesn't matter in a sum that only keeps the reads
        // alive.
        guint size = 0;
        if (gst_rtp_buffer_get_extension(&rtp))
            gst_rtp_buffer_get_extension_data(&rtp, nullptr, &data, &size);
        benchmark::DoNotOptimize(gst_rtp_buffer_get_ssrc(&rtp) + gst_rtp_buffer_get_timestamp(&rtp) +
                                 gst_rtp_buffer_get_seq(&rtp) + gst_rtp_buffer_get_payload_len(&rtp) +
                                 (csrcs > 0 ? gst_rtp_buffer_get_csrc(&rtp, csrcs - 1) : 0) + size);
        gst_rtp_buffer_unmap(&rtp);
    }
    gst_buffer_unref(buffer);
}

void ZetRtpWrite(benchmark::State &state) {
    const Shape shape = ShapeOf(state.range(0));
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, SharedHeap());
    Fill(&header, shape);
    std::vector<uint8_t> out(ZetRtpHeaderGetSize(&header) + kPayload);
    for (auto _ : state) {
        // The header is filled once before the loop, and this is the one field that changes, as it
        // would from packet to packet in a stream.
        header.sequenceNumber++;
        benchmark::DoNotOptimize(ZetRtpHeaderWrite(&header, out.data()));
        // Makes the compiler treat the bytes in the output as read by someone, so that the stores
        // of the header can't be dropped or merged across rounds.
        benchmark::ClobberMemory();
    }
    ZetRtpHeaderDestruct(&header);
}

void GstRtpAllocateSet(benchmark::State &state) {
    const Shape shape = ShapeOf(state.range(0));
    // Sixteen bits wide and unsigned, so it wraps from 65535 to 0 as RTP sequence numbers do.
    guint16 sequence = 0;
    for (auto _ : state) {
        // The CSRC count has to be given here, because it fixes the size of the header; the later
        // calls only fill slots that exist.
        GstBuffer *buffer = gst_rtp_buffer_new_allocate(kPayload, 0, (guint8)shape.csrcs);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
        gst_rtp_buffer_set_marker(&rtp, TRUE);
        gst_rtp_buffer_set_payload_type(&rtp, 111);
        gst_rtp_buffer_set_seq(&rtp, sequence++);
        gst_rtp_buffer_set_timestamp(&rtp, 0x01020304);
        gst_rtp_buffer_set_ssrc(&rtp, 0xCAFEBABE);
        for (guint8 i = 0; i < shape.csrcs; ++i)
            gst_rtp_buffer_set_csrc(&rtp, i, 1000 + i);
        if (shape.extension) {
            // Each element costs one header byte plus its data: 1 + 3 and 1 + 1 make 6 bytes,
            // padded to the 8 bytes of a two-word extension.
            gst_rtp_buffer_add_extension_onebyte_header(&rtp, 7, kExtension + 1, 3);
            gst_rtp_buffer_add_extension_onebyte_header(&rtp, 12, kExtension + 5, 1);
        }
        gst_rtp_buffer_unmap(&rtp);
        benchmark::DoNotOptimize(buffer);
        gst_buffer_unref(buffer);
    }
}

BENCHMARK(ZetRtpParse)->Arg(12)->Arg(24)->Arg(72);
BENCHMARK(GstRtpMapRead)->Arg(12)->Arg(24)->Arg(72);
BENCHMARK(ZetRtpWrite)->Arg(12)->Arg(24)->Arg(72);
BENCHMARK(GstRtpAllocateSet)->Arg(12)->Arg(24)->Arg(72);

} // namespace

int main(int argc, char **argv) {
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The library appends the argument to the function name, hence the "/12". The GStreamer time
    // is divided by ours, so a value above 1 means ours took less time.
    reporter.PrintRatios({{"parse 12", "GstRtpMapRead/12", "ZetRtpParse/12"},
                          {"parse 24", "GstRtpMapRead/24", "ZetRtpParse/24"},
                          {"parse 72", "GstRtpMapRead/72", "ZetRtpParse/72"},
                          {"write 12", "GstRtpAllocateSet/12", "ZetRtpWrite/12"},
                          {"write 24", "GstRtpAllocateSet/24", "ZetRtpWrite/24"},
                          {"write 72", "GstRtpAllocateSet/72", "ZetRtpWrite/72"}});
    benchmark::Shutdown();
    return 0;
}
