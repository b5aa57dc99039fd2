// ZetString appends against std::string, and ZetDataBuffer bit reads against
// a plain loop that pulls the same fields out of a byte array by hand.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Os/ZetDataBuffer.h"
#include "Os/ZetString.h"

namespace {

void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

// The allocator is a function-local static, so its address stays valid for the whole run, whatever
// the strings and buffers keep of it.
ZetAllocator *Heap() {
    static ZetAllocator heap = {HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr};
    return &heap;
}

// sizeof counts the terminator, hence the minus one at each use: 10 bytes per append, 10240 per
// iteration at count 1024.
const char kWord[] = "candidate:";

void StringAppendZet(benchmark::State &state) {
    const int64_t count = state.range(0);
    for (auto _ : state) {
        ZetString s;
        // Construct and destruct sit inside the timed loop, so growth from empty and the final
        // free are measured along with the appends, as they are for std::string below.
        ZetStringConstructDefault(&s, Heap());
        for (int64_t i = 0; i < count; ++i)
            ZetStringAppendCStrLen(&s, kWord, sizeof kWord - 1);
        benchmark::DoNotOptimize(s.chars);
        ZetStringDestruct(&s);
    }
    state.SetBytesProcessed(state.iterations() * count * (int64_t)(sizeof kWord - 1));
}
BENCHMARK(StringAppendZet)->Arg(16)->Arg(1024);

void StringAppendStd(benchmark::State &state) {
    const int64_t count = state.range(0);
    for (auto _ : state) {
        std::string s;
        for (int64_t i = 0; i < count; ++i)
            s.append(kWord, sizeof kWord - 1);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * count * (int64_t)(sizeof kWord - 1));
}
BENCHMARK(StringAppendStd)->Arg(16)->Arg(1024);

void StringAppendFormattedZet(benchmark::State &state) {
    for (auto _ : state) {
        ZetString s;
        ZetStringConstructDefault(&s, Heap());
        // Appends "0," to "63,": ten pieces of 2 characters and 54 of 3, 182 characters in all.
        for (int i = 0; i < 64; ++i)
            ZetStringAppendFormatted(&s, "%d,", i);
        benchmark::DoNotOptimize(s.chars);
        ZetStringDestruct(&s);
    }
}
BENCHMARK(StringAppendFormattedZet);

void StringAppendFormattedStd(benchmark::State &state) {
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s += std::to_string(i) + ",";
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(StringAppendFormattedStd);

constexpr size_t kPacketBytes = 1500;

std::vector<uint8_t> Packet() {
    std::vector<uint8_t> bytes(kPacketBytes);
    // 131 is odd, so the low byte runs through all 256 values before it repeats: 7, 138, 13 and so
    // on. Both readers get the same bytes.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (uint8_t)(i * 131 + 7);
    return bytes;
}

// Fields of `bits` bits each, read until the buffer runs out.
void BitReadZet(benchmark::State &state) {
    const unsigned bits = (unsigned)state.range(0);
    const std::vector<uint8_t> bytes = Packet();
    ZetDataBuffer b;
    ZetDataBufferConstruct(&b, bytes.data(), bytes.size(), Heap());
    for (auto _ : state) {
        // Rewinds the one buffer; without this, every iteration after the first would find it
        // already read to the end.
        b.bitPos = 0;
        uint64_t sum = 0;
        uint32_t v;
        // A failed read ends the pass. At 13 bits the 12000 bits give 923 fields and leave 1 bit
        // unread.
        while (ZetDataBufferReadBits32(&b, bits, &v))
            sum += v;
        benchmark::DoNotOptimize(sum);
    }
    ZetDataBufferDestruct(&b);
    state.SetBytesProcessed(state.iterations() * (int64_t)kPacketBytes);
}
BENCHMARK(BitReadZet)->Arg(1)->Arg(5)->Arg(8)->Arg(13)->Arg(32);

// The reader one would write by hand: a 64-bit reservoir refilled byte by byte.
void BitReadByteLoop(benchmark::State &state) {
    const unsigned bits = (unsigned)state.range(0);
    const std::vector<uint8_t> bytes = Packet();
    for (auto _ : state) {
        uint64_t sum = 0, reservoir = 0;
        unsigned held = 0;
        size_t next = 0;
        for (;;) {
            // At most 31 bits are held before a refill, so the reservoir never needs more than 39.
            // At 5 bits, byte 7 gives field 0 and leaves 3 bits; adding 138 makes 11 bits, and the
            // next field is 30.
            while (held < bits && next < bytes.size()) {
                reservoir = reservoir << 8 | bytes[next++];
                held += 8;
            }
            if (held < bits)
                break;
            held -= bits;
            // Bits already used stay above held, so the mask must cut them off. The 1 is 64 bits
            // wide because a 32-bit shift by 32 would be undefined.
            sum += (uint32_t)((reservoir >> held) & ((uint64_t{1} << bits) - 1));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kPacketBytes);
}
BENCHMARK(BitReadByteLoop)->Arg(1)->Arg(5)->Arg(8)->Arg(13)->Arg(32);

} // namespace

BENCHMARK_MAIN();
