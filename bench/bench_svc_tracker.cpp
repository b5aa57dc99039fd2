// The SVC packet tracker's cost per packet (1024 slots, as the decoder plug-in
// uses it): in order, with 1 % loss, a jump beyond the ring (reset and restart
// at an IDR), and a join in mid-frame (1023 slots asked for). No library tracks
// SVC loss; the floor beside it is a bare ring update of the same packets.
#include <benchmark/benchmark.h>

#include <vector>

#include "ZetBenchHeap.h"
#include "plugins/ZetH264SvcPacketTracker.h"

namespace {

constexpr uint32_t kRing = 1024;

struct Packet {
    ZetH264SvcPacsiInfo pacsi;
    bool ssei;
};

// Three temporal layers (0 2 1 2), an IDR every 40 frames, frames of 1 to 3 packets.
std::vector<Packet> Stream() {
    std::vector<Packet> packets;
    uint8_t tl0 = 0;
    uint16_t idr = 0;
    const uint8_t pattern[4] = {0, 2, 1, 2};
    for (int f = 0; f < 1200; ++f) {
        const bool idrFrame = f % 40 == 0;
        const uint8_t t = idrFrame ? 0 : pattern[f % 4];
        idr = uint16_t(idr + (idrFrame ? 1 : 0));
        tl0 = uint8_t(tl0 + (t == 0 && !idrFrame ? 1 : 0));
        const int count = 1 + f % 3;
        for (int k = 0; k < count; ++k) {
            Packet p{{}, idrFrame && k == 0};
            ZetH264SvcPacsiInfoConstruct(&p.pacsi);
            p.pacsi.y = 1;
            p.pacsi.header.temporalId = t;
            p.pacsi.header.idrFlag = idrFrame;
            p.pacsi.tl0PicIdx = tl0;
            p.pacsi.idrPicId = idr;
            p.pacsi.s = k == 0;
            p.pacsi.e = k == count - 1;
            packets.push_back(p);
        }
    }
    return packets;
}

struct Fixture {
    std::vector<Packet> packets = Stream();
    ZetH264ScalabilityInfo ssei{};
    ZetH264SvcPacketTracker tracker{};
    uint64_t reports = 0;
    Fixture() {
        ZetH264PayloadInitialize();
        ZetH264ScalabilityInfoConstruct(&ssei, 3, ZetBenchHeap());
        ZetH264SvcPacketTrackerConstruct(&tracker, kRing, Needed, NotNeeded, this, ZetBenchHeap());
    }
    ~Fixture() {
        ZetH264SvcPacketTrackerDestruct(&tracker);
        ZetH264ScalabilityInfoDestruct(&ssei);
        ZetH264PayloadUninitialize();
    }
    bool Track(uint16_t seq, const Packet &p) {
        ZetBool duplicate;
        return ZetH264SvcPacketTrackerTrackPacket(&tracker, seq, &p.pacsi, p.ssei ? &ssei : nullptr, nullptr,
                                                  &duplicate);
    }
    static void Needed(ZetH264SvcPacketTracker *t, uint16_t) { ++static_cast<Fixture *>(t->user)->reports; }
    static void NotNeeded(ZetH264SvcPacketTracker *t, uint16_t, uint32_t) {
        ++static_cast<Fixture *>(t->user)->reports;
    }
};

// Every packet, or one in a hundred lost (spread by a multiplicative hash of
// its position, so that losses fall on every temporal layer).
void Run(benchmark::State &state, bool lossy) {
    Fixture f;
    uint16_t seq = 0;
    size_t i = 0;
    for (auto _ : state) {
        if (lossy && uint32_t(i * 2654435761u) % 100 == 0) {
            ++i;
            ++seq;
        }
        benchmark::DoNotOptimize(f.Track(seq++, f.packets[i++ % f.packets.size()]));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["reports"] = benchmark::Counter(double(f.reports), benchmark::Counter::kAvgIterations);
}

void TrackInOrder(benchmark::State &state) { Run(state, false); }
BENCHMARK(TrackInOrder);

void TrackWithOnePercentLoss(benchmark::State &state) { Run(state, true); }
BENCHMARK(TrackWithOnePercentLoss);

// Every packet lies 2000 past the last: the ring is reset with reports and restarts.
void TrackRingJump(benchmark::State &state, bool idrStart) {
    Fixture f;
    Packet p = f.packets[idrStart ? 0 : 1];
    if (!idrStart) {
        p.pacsi.s = 0; // inside a frame: the whole ring before it is asked for
        p.ssei = false;
    }
    uint16_t seq = 0;
    for (auto _ : state) {
        seq = uint16_t(seq + 2000);
        benchmark::DoNotOptimize(f.Track(seq, p));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
void TrackAcrossRingJump(benchmark::State &state) { TrackRingJump(state, true); }
BENCHMARK(TrackAcrossRingJump);
void TrackMidFrameJoin(benchmark::State &state) { TrackRingJump(state, false); }
BENCHMARK(TrackMidFrameJoin);

// The floor: the same packets written into a bare ring of states and sequence numbers.
void BareRingUpdate(benchmark::State &state) {
    const std::vector<Packet> packets = Stream();
    std::vector<ZetH264SvcPacketTrackerEntry> ring(kRing);
    uint16_t seq = 0;
    size_t i = 0;
    for (auto _ : state) {
        const Packet &p = packets[i++ % packets.size()];
        ZetH264SvcPacketTrackerEntry &e = ring[seq % kRing];
        e.state = ZET_H264_SVC_PACKET_RECEIVED;
        e.sequenceNumber = seq++;
        e.tl0PicIdx = p.pacsi.tl0PicIdx;
        e.idrPicId = p.pacsi.idrPicId;
        e.temporalId = p.pacsi.header.temporalId;
        e.s = p.pacsi.s;
        e.e = p.pacsi.e;
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BareRingUpdate);

} // namespace

BENCHMARK_MAIN();
