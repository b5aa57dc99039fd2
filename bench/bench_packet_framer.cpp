// The complete-only packet framer fed in 64 KiB reads: a packet of empty
// pieces that announce more to follow (the worst a peer can send below the
// cap) beside the same number of bytes as ordinary 1400-byte packets. The time
// per byte must stay flat from 1 MiB to 16 MiB: each byte is examined once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "transport/ZetStreamFramer.h"

namespace {

constexpr size_t kRead = 64 * 1024;

void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

std::string Piece(size_t payload, bool last) {
    std::string p = {'Z', 'E', 0, (char)(last ? 0 : 1), (char)(payload >> 24), (char)(payload >> 16),
                     (char)(payload >> 8), (char)payload};
    return p + std::string(payload, 'p');
}

void Count(ZetStreamFramer *, const uint8_t *, ZetSizeT length, ZetBool, uint32_t, void *sum) {
    *static_cast<size_t *>(sum) += length + 1;
}

void Run(benchmark::State &state, const std::string &stream) {
    ZetAllocator heap = {HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr};
    for (auto _ : state) {
        ZetPacketStreamFramer f;
        ZetPacketStreamFramerConstruct(&f, ZET_TRUE, &heap);
        f.maxPacketSize = 2 * stream.size();
        size_t delivered = 0;
        for (size_t at = 0; at < stream.size(); at += kRead) {
            const size_t n = stream.size() - at < kRead ? stream.size() - at : kRead;
            if (!ZetStreamFramerDataReceived(&f.baseFramer, reinterpret_cast<const uint8_t *>(stream.data()) + at, n,
                                             0, Count, &delivered))
                state.SkipWithError("refused");
        }
        if (delivered == 0)
            state.SkipWithError("nothing delivered");
        ZetPacketStreamFramerDestruct(&f);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)stream.size());
}

void EmptyPiecesOfOnePacket(benchmark::State &state) {
    std::string stream;
    const std::string piece = Piece(0, false);
    while (stream.size() + piece.size() < (size_t)state.range(0))
        stream += piece;
    Run(state, stream + Piece(0, true));
}
BENCHMARK(EmptyPiecesOfOnePacket)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void OrdinaryPackets(benchmark::State &state) {
    std::string stream;
    const std::string packet = Piece(1400, true);
    while (stream.size() < (size_t)state.range(0))
        stream += packet;
    Run(state, stream);
}
BENCHMARK(OrdinaryPackets)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
