// A steady RTCP compound (SR with two blocks, SDES with CNAME, three NACKs):
// parse and write with ours in ns per compound, with the allocations per
// compound after warm-up (0: records are reused in place), beside
// GStreamer's GstRTCPBuffer validate-and-iterate of the same bytes.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "Rtp/ZetRtcpPacket.h"
#include "ZetBenchRatio.h"

namespace {

// Times one fixed RTCP compound in two libraries and counts the allocations of ours. Datagram
// builds the bytes once and hands the same string to each benchmark, so both libraries work on
// equal input. The Zet objects are given Heap as their allocator, and its Allocate raises this
// counter; the two Zet benchmarks read it before and after their loop and divide the difference by
// the iterations. Finally main prints the parse ratio from the collected times.
std::atomic<long> gAllocations{0};

void *Allocate(ZetAllocator *, ZetSizeT size) {
    // Relaxed order is enough, because the counter is only a sum and no other data is published
    // through it.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

ZetAllocator *Heap() {
    static ZetAllocator heap;
    // A static initialiser runs once, on the first call, so this constructs the allocator a single
    // time and later calls just return its address.
    static const bool made = ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    (void)made;
    return &heap;
}

// The datagram, written once by our codec.
ZetString *Datagram() {
    static ZetString datagram;
    // The lambda runs on the first call only and its result is kept. A failed write is therefore
    // remembered too, and every later call returns null.
    static const bool made = [] {
        ZetRtcpPacket packet;
        ZetRtcpPacketConstruct(&packet, Heap());
        ZetRtcpSubpacket p;
        ZetRtcpSrConstruct(&p, 0x11111111, 0xE123456789ABCDEFull, 160, 100, 16000, Heap());
        for (uint32_t i = 0; i < 2; ++i) {
            // The two blocks differ in their first and fourth values: 0x2000 with 70000, then
            // 0x2001 with 70001.
            ZetRtcpReportBlock block = {0x2000 + i, 12, 300, 70000 + i, 40, 0x45670000, 6553};
            ZetRtcpReportAddBlock(&p, &block);
        }
        ZetRtcpPacketPushBack(&packet, &p);
        ZetRtcpSubpacketDestruct(&p);
        ZetRtcpSdesConstruct(&p, Heap());
        ZetString cname;
        ZetStringConstructCStr(&cname, "user@host.example", Heap());
        ZetRtcpSdesAddItem(&p, 0x11111111, ZET_RTCP_SDES_CNAME, &cname);
        ZetStringDestruct(&cname);
        ZetRtcpPacketPushBack(&packet, &p);
        ZetRtcpSubpacketDestruct(&p);
        for (uint16_t i = 0; i < 3; ++i) {
            // The sequence numbers are 100, 117 and 134. In a generic NACK bit n of the mask
            // stands for the number n + 1 further on, so 0x0101 adds two more losses to each: the
            // first NACK names 100, 101 and 109.
            ZetRtcpRtpfbNackConstruct(&p, 0x11111111, 0x2000, (uint16_t)(100 + 17 * i), 0x0101);
            ZetRtcpPacketPushBack(&packet, &p);
        }
        ZetStringConstructDefault(&datagram, Heap());
        // By the standard layout the sender report takes 28 + 2 x 24 = 76 bytes, the SDES 28 with
        // its padding and each NACK 16, which makes 152 bytes in all.
        const bool written = ZetRtcpPacketGetNetworkPacket(&packet, &datagram);
        ZetRtcpPacketDestruct(&packet);
        return written;
    }();
    return made ? &datagram : nullptr;
}

void ZetRtcpParseAndWrite(benchmark::State &state) {
    ZetString *datagram = Datagram();
    ZetRtcpPacket packet;
    ZetRtcpPacketConstruct(&packet, Heap());
    ZetString out;
    ZetStringConstructDefault(&out, Heap());
    // Warm-up: the records, their storage and the output string come to size.
    if (datagram == nullptr || !ZetRtcpPacketAssignFromNetworkPacket(&packet, datagram) ||
        !ZetRtcpPacketGetNetworkPacket(&packet, &out)) {
        state.SkipWithError("the compound does not parse");
        return;
    }
    // Read after the warm-up, so that the first growth of the records and of the output string
    // stays out of the count.
    const long before = gAllocations.load();
    for (auto _ : state) {
        // The result is not checked here, since the same bytes have just passed in the warm-up.
        ZetRtcpPacketAssignFromNetworkPacket(&packet, datagram);
        ZetRtcpPacketGetNetworkPacket(&packet, &out);
        benchmark::DoNotOptimize(out.length);
    }
    // The division is done in doubles, so a rare allocation still shows: one in 1000 compounds
    // gives 0.001, where integers would give 0.
    state.counters["allocs/compound"] =
        benchmark::Counter((double)(gAllocations.load() - before) / (double)state.iterations());
    ZetStringDestruct(&out);
    ZetRtcpPacketDestruct(&packet);
}

void ZetRtcpParse(benchmark::State &state) {
    ZetString *datagram = Datagram();
    ZetRtcpPacket packet;
    ZetRtcpPacketConstruct(&packet, Heap());
    if (datagram == nullptr || !ZetRtcpPacketAssignFromNetworkPacket(&packet, datagram)) {
        state.SkipWithError("the compound does not parse");
        return;
    }
    const long before = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(ZetRtcpPacketAssignFromNetworkPacket(&packet, datagram));
    state.counters["allocs/compound"] =
        benchmark::Counter((double)(gAllocations.load() - before) / (double)state.iterations());
    ZetRtcpPacketDestruct(&packet);
}

void GstRtcpValidateAndIterate(benchmark::State &state) {
    ZetString *datagram = Datagram();
    // The buffer gets its own copy of the bytes, so dropping the reference at the end leaves the
    // shared datagram untouched.
    GstBuffer *buffer = gst_buffer_new_memdup(ZetStringCStr(datagram), datagram->length);
    for (auto _ : state) {
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        // Validation works on raw bytes and so needs a plain mapping, which is released before the
        // RTCP mapping below is made.
        const gboolean valid = gst_rtcp_buffer_validate_data(map.data, (guint)map.size);
        gst_buffer_unmap(buffer, &map);
        GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
        GstRTCPPacket packet;
        // Every value read is added to this sum, which is handed to DoNotOptimize at the end;
        // otherwise the compiler could drop reads whose results are unused.
        guint64 sum = valid;
        gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp);
        // The packet is a cursor into the compound: it visits the sender report, the SDES and the
        // three NACKs, and the loop ends when there is no next one.
        for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
             more = gst_rtcp_packet_move_to_next(&packet)) {
            switch (gst_rtcp_packet_get_type(&packet)) {
            case GST_RTCP_TYPE_SR: {
                guint32 ssrc, rtpTime, packets, octets;
                guint64 ntp;
                gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtpTime, &packets, &octets);
                sum += ssrc + ntp;
                for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
                    guint32 rb, high, jitter, lsr, dlsr;
                    guint8 fraction;
                    gint32 lost;
                    gst_rtcp_packet_get_rb(&packet, i, &rb, &fraction, &lost, &high, &jitter, &lsr, &dlsr);
                    sum += rb + high;
                }
                break;
            }
            case GST_RTCP_TYPE_SDES:
                // The outer loop walks the SDES chunks and the inner one the entries of a chunk.
                // Here there is one of each, and the CNAME adds its length of 17.
                for (gboolean item = gst_rtcp_packet_sdes_first_item(&packet); item;
                     item = gst_rtcp_packet_sdes_next_item(&packet))
                    for (gboolean entry = gst_rtcp_packet_sdes_first_entry(&packet); entry;
                         entry = gst_rtcp_packet_sdes_next_entry(&packet)) {
                        GstRTCPSDESType type;
                        guint8 length;
                        guint8 *data;
                        gst_rtcp_packet_sdes_get_entry(&packet, &type, &length, &data);
                        sum += length;
                    }
                break;
            case GST_RTCP_TYPE_RTPFB:
                // The control data of a generic NACK begins with the 16-bit sequence number in
                // network order, so byte 1 is its low half: 100, 117 and 134 for the three
                // packets.
                sum += gst_rtcp_packet_fb_get_media_ssrc(&packet) + gst_rtcp_packet_fb_get_fci(&packet)[1];
                break;
            default:
                break;
            }
        }
        gst_rtcp_buffer_unmap(&rtcp);
        benchmark::DoNotOptimize(sum);
    }
    gst_buffer_unref(buffer);
}

BENCHMARK(ZetRtcpParse);
BENCHMARK(ZetRtcpParseAndWrite);
BENCHMARK(GstRtcpValidateAndIterate);

} // namespace

int main(int argc, char **argv) {
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered ones, which are the function names. Parsing alone is
    // compared, because the GStreamer loop writes nothing.
    reporter.PrintRatios({{"compound parse", "GstRtcpValidateAndIterate", "ZetRtcpParse"}});
    benchmark::Shutdown();
    return 0;
}
