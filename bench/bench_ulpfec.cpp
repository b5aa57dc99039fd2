// The FEC XOR kernels in GB/s beside ISA-L's xor_gen (on the 32-byte aligned
// buffers it requires) and memcpy as the ceiling, with the ratios printed at
// the end; and the time to rebuild one 1200-byte packet from a 10-packet group.
#include <isa-l/raid.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetUlpFecRtp.h"
#include "ZetBenchRatio.h"

namespace {

// Leaves room for the longest length plus the largest offset in Shapes: 1500 + 8 = 1508 of 1564
// bytes. Raise it along with Shapes, because the kernels are told a length but not where a buffer
// ends.
constexpr size_t kMax = 1500 + 64;

// The 64-byte alignment makes the offsets added in XorKernel the real misalignment, and at offset
// 0 it meets the alignment xor_gen needs. The constructor leaves parity unfilled because it serves
// as output only.
struct Buffers {
    alignas(64) uint8_t destination[kMax];
    alignas(64) uint8_t source[kMax];
    alignas(64) uint8_t parity[kMax];
    Buffers() {
        for (size_t i = 0; i < kMax; ++i) {
            destination[i] = (uint8_t)(i * 7);
            source[i] = (uint8_t)(i * 13 + 5);
        }
    }
};

Buffers gBuffers;

// The kernel is a template argument, so its address is fixed at compile time and both variants run
// through the same loop. The XOR is done in place: two rounds over the same source restore the
// destination, so the data stays bounded however long the run is.
template <void (*Kernel)(uint8_t *, const uint8_t *, ZetSizeT)> void XorKernel(benchmark::State &state) {
    const size_t length = (size_t)state.range(0), alignment = (size_t)state.range(1);
    for (auto _ : state) {
        // Halving the offset for the source puts the two pointers out of step with each other: 8
        // gives destination + 8 and source + 4, while 1 gives destination + 1 and source + 0.
        Kernel(gBuffers.destination + alignment, gBuffers.source + alignment / 2, length);
        benchmark::DoNotOptimize(gBuffers.destination);
    }
    // Counts the length once per round although two buffers are read. The ISA-L and memcpy runs
    // count the same way, which keeps the GB/s figures comparable.
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
}

void ZetXorBytes(benchmark::State &state) { XorKernel<ZetUlpFecXorBytes>(state); }
void ZetXorBytesSse2(benchmark::State &state) { XorKernel<ZetUlpFecXorBytesSse2>(state); }

// ISA-L writes the XOR of two sources into a third buffer; it refuses lengths and alignments it cannot take.
void IsalXorGen(benchmark::State &state) {
    const size_t length = (size_t)state.range(0);
    // xor_gen takes its sources first and the output as the last entry, so the order of this array
    // matters.
    void *vectors[3] = {gBuffers.destination, gBuffers.source, gBuffers.parity};
    // One untimed trial call finds out whether the length is accepted, so the timed loop needs no
    // check of the result.
    if (xor_gen(3, (int)length, vectors) != 0) {
        state.SkipWithError("xor_gen refuses this length");
        return;
    }
    for (auto _ : state) {
        xor_gen(3, (int)length, vectors);
        benchmark::DoNotOptimize(gBuffers.parity);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
}

void Memcpy(benchmark::State &state) {
    const size_t length = (size_t)state.range(0);
    for (auto _ : state) {
        memcpy(gBuffers.parity, gBuffers.source, length);
        benchmark::DoNotOptimize(gBuffers.parity);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
}

void *Allocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void Deallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

// Ten 1200-byte packets under one FEC packet; each round parses the FEC
// payload, subtracts nine packets and rebuilds the tenth.
void ZetRecoverOneOfTen(benchmark::State &state) {
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, Allocate, Deallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    std::vector<ZetRtpHeader> headers(10);
    std::vector<ZetDataBuffer> payloads(10);
    ZetUlpFecPacket fec;
    ZetUlpFecPacketConstruct(&fec, &heap);
    std::vector<uint8_t> bytes(1200);
    for (uint16_t i = 0; i < 10; ++i) {
        ZetRtpHeaderConstruct(&headers[i], &heap);
        headers[i].sequenceNumber = (uint16_t)(1000 + i);
        headers[i].timestamp = 90000;
        for (size_t b = 0; b < bytes.size(); ++b)
            bytes[b] = (uint8_t)(b * i + 3);
        ZetDataBufferConstruct(&payloads[i], bytes.data(), bytes.size(), &heap);
        ZetUlpFecPacketAddMediaPacket(&fec, &headers[i], &payloads[i]);
    }
    ZetDataBuffer written{}, work{};
    ZetUlpFecPacketWrite(&fec, &written, &heap);
    // Sized from the written payload, because each round copies exactly that many bytes into it.
    ZetDataBufferConstruct(&work, nullptr, written.length, &heap);
    for (auto _ : state) {
        memcpy(work.data, written.data, written.length); // the receiver XORs into the payload it is given
        ZetUlpFecPacket received;
        ZetUlpFecPacketConstructFromPayload(&received, &work);
        // Starts at 1 so that packet 0 stays out. Nine of the ten packets are taken away, and what
        // remains describes the tenth.
        for (size_t i = 1; i < 10; ++i)
            ZetUlpFecPacketSubtractMediaPacket(&received, &headers[i], &payloads[i]);
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, &heap);
        ZetDataBuffer payload{};
        // Checks success and the length, not the rebuilt bytes. SkipWithError does not leave a
        // range-for loop, so the destructors below still run for this round.
        if (!ZetUlpFecPacketRecoverMediaPacket(&received, 0x1234, &header, &payload) || payload.length != 1200)
            state.SkipWithError("no packet rebuilt");
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&header);
        ZetUlpFecPacketDestruct(&received);
    }
    ZetDataBufferDestruct(&work);
    ZetDataBufferDestruct(&written);
    ZetUlpFecPacketDestruct(&fec);
    for (size_t i = 0; i < 10; ++i) {
        ZetRtpHeaderDestruct(&headers[i]);
        ZetDataBufferDestruct(&payloads[i]);
    }
}

// Registers 4 x 3 = 12 runs per kernel. The order within Args must match range(0) and range(1) in
// XorKernel, and it also forms names such as ZetXorBytes/1200/8.
void Shapes(benchmark::internal::Benchmark *b) {
    for (int64_t length : {64, 256, 1200, 1500})
        for (int64_t alignment : {0, 1, 8})
            b->Args({length, alignment});
}

BENCHMARK(ZetXorBytes)->Apply(Shapes);
BENCHMARK(ZetXorBytesSse2)->Apply(Shapes);
// Takes no alignment argument, since ISA-L gets the buffers at offset 0. The names therefore end
// at the length, as in IsalXorGen/1200.
BENCHMARK(IsalXorGen)->Arg(64)->Arg(256)->Arg(1200)->Arg(1500);
BENCHMARK(Memcpy)->Arg(64)->Arg(256)->Arg(1200)->Arg(1500);
BENCHMARK(ZetRecoverOneOfTen);

} // namespace

int main(int argc, char **argv) {
    ZetMediaPayloadInitialize();
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::vector<std::string>> rows;
    for (const char *length : {"64", "256", "1200", "1500"}) {
        // These strings must equal the registered benchmark names. The XOR kernels carry the "/0"
        // of the aligned shape, so the ratios compare aligned runs with aligned runs.
        const std::string sse2 = std::string("ZetXorBytesSse2/") + length + "/0";
        rows.push_back({std::string("xor ") + length + " plain", std::string("ZetXorBytes/") + length + "/0", sse2});
        rows.push_back({std::string("xor ") + length + " isa-l", std::string("IsalXorGen/") + length, sse2});
        rows.push_back({std::string("xor ") + length + " memcpy", std::string("Memcpy/") + length, sse2});
    }
    reporter.PrintRatios(rows);
    benchmark::Shutdown();
    ZetMediaPayloadUninitialize();
    return 0;
}
