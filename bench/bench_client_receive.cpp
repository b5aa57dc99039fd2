// The client's receive path per packet: ZetClientMediaSessionOnRtpReceived
// (media payload, trackers, receiver lookup, receiver, decoder plug-in) down to
// a decoder that only counts, beside the RTP session's own receive entry (header
// parse, RTCP member update) handing the same packets to an empty callback: the
// layer a user would otherwise stop at. Both run on the calling thread without
// sockets; each reports allocations per packet from a counting heap.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Os/ZetTimer.h"
#include "Rtp/ZetRtp.h"
#include "Rtp/ZetRtpSession.h"
#include "ZetBenchRatio.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetCodecPlugIn.h"
#include "transport/ZetUdpTransport.h"

namespace {

constexpr ZetSizeT kPayload = 1000; // a video packet
constexpr uint32_t kSsrc = 1000, kSecondarySsrc = 1001;
constexpr uint8_t kPayloadType = 96;

// Grows for the whole process and is never reset, so a reader takes the difference of two loads.
// Relaxed order is enough for a plain tally.
std::atomic<uint64_t> gAllocations{0};
// The heap is built on the first call and the same one is returned from then on, so memory taken
// through it in one function can be given back in another. Only allocations are counted, not
// frees.
ZetAllocator *CountingHeap() {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        ZetAllocatorConstruct(
            &a,
            [](ZetAllocator *, ZetSizeT size) {
                gAllocations.fetch_add(1, std::memory_order_relaxed);
                return malloc(size);
            },
            [](ZetAllocator *, void *p, ZetSizeT) { free(p); }, ZET_ALLOCATOR_UNLIMITED, nullptr);
        return a;
    }();
    return &heap;
}

// Per-packet counters of a benchmark's loop.
void Report(benchmark::State &state, uint64_t packets, uint64_t allocationsBefore) {
    // The earlier count has to be read after set-up and just before the loop, or the cost of
    // building the session would be spread over the packets. With 2000 allocations during 1000
    // packets the counter shows 2. An empty run reports 0 instead of dividing by zero.
    state.counters["allocations/packet"] =
        packets != 0 ? (double)(gAllocations.load() - allocationsBefore) / (double)packets : 0.0;
    state.SetItemsProcessed((int64_t)packets);
}

// ---- the fake decoder: counts what reaches it

uint64_t gDecoded = 0;

// The table is a static, so its address stays valid for as long as a session may hold it. The
// construct entry calls CountingDecoder again, which works because the entry runs only once the
// table has been initialized.
const ZetDecoderPlugInType *CountingDecoder() {
    static const ZetDecoderPlugInType type = {
        [](const ZetSource *, const ZetMedia *format, ZetClientReceiver *host, uintptr_t,
           ZetAllocator *allocator) -> ZetDecoderPlugIn * {
            void *memory = ZetAllocatorAllocate(allocator, sizeof(ZetDecoderPlugIn));
            auto *d = static_cast<ZetDecoderPlugIn *>(memory);
            // A failed allocation skips this branch and returns the null pointer as it is. If the
            // base refuses to construct, the memory goes back to the heap first, so the caller
            // sees null in both cases and nothing leaks.
            if (d != nullptr && ZetDecoderPlugInConstruct(d, CountingDecoder(), format, host) == nullptr) {
                ZetAllocatorDeallocate(allocator, d, sizeof *d);
                return nullptr;
            }
            return d;
        },
        [](ZetDecoderPlugIn *d) {
            // The instance stores no allocator of its own, so it must have been allocated from
            // CountingHeap. Handing a session with this decoder another heap would return the
            // memory to the wrong one.
            ZetAllocator *allocator = CountingHeap();
            ZetDecoderPlugInDestruct(d);
            ZetAllocatorDeallocate(allocator, d, sizeof *d);
        },
        [](ZetDecoderPlugIn *, const ZetRtpHeader *header, ZetMediaPayload *payload) {
            // The two DoNotOptimize calls keep the arguments alive for the compiler although
            // nothing reads them.
            benchmark::DoNotOptimize(header);
            benchmark::DoNotOptimize(payload);
            ++gDecoded;
            return ZET_TRUE;
        },
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &type;
}

// A loopback component pair of the given description.
void AddComponents(ZetConnection *c, ZetTransport *transport) {
    // RTP and RTCP each get a component with one address. Port 0 leaves the choice to the system,
    // so runs do not collide on a fixed port, and 11 is the length of the address text.
    for (uint32_t type : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
        ZetComponent component;
        ZetComponentConstruct(&component, type, nullptr, CountingHeap());
        ZetTransportAddress a;
        ZetTransportAddressConstructFromString(&a, transport, "127.0.0.1:0", 11);
        a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetComponentAddAddress(&component, &a);
        ZetTransportAddressDestruct(&a);
        ZetConnectionAddComponent(c, &component);
        ZetComponentDestruct(&component);
    }
}

// A socket engine with a UDP transport and a timer manager nobody serves.
struct Loop {
    Loop() {
        ZetAllocator *heap = CountingHeap();
        // The chain stops at the first failure and leaves ok false. The engine comes first because
        // the transport is built on it.
        ok = ZetSocketEngineConstruct(&engine, heap) != nullptr &&
             ZetUdpTransportConstruct(&udp, &engine, heap) != nullptr &&
             ZetTimerManagerConstruct(&timers, 16, 1, heap) != nullptr;
        transport = ZetUdpTransportGetTransport(&udp);
    }
    ~Loop() {
        // Taken down in the reverse order of construction, so the engine outlives the transport
        // that uses it.
        ZetTimerManagerDestruct(&timers);
        ZetUdpTransportDestruct(&udp);
        ZetSocketEngineDestruct(&engine);
    }
    ZetSocketEngine engine{};
    ZetUdpTransport udp{};
    ZetTimerManager timers{};
    ZetTransport *transport = nullptr;
    bool ok = false;
};

// One media session with a video connection receiving "H264-SVC", a remote
// source with its secondary id, and the counting decoder.
struct MediaSession {
    // Declared before the session, and so destroyed after it: the session keeps using the timers
    // and transport in here until its own destruct call returns.
    Loop loop;
    ZetClientMediaSession session{};
    ZetMediaConnection *connection = nullptr;
    // These differ on purpose: made says that the session exists and must be destructed, ok that
    // the whole bed is ready for packets. A failure late in the set-up leaves made true and ok
    // false.
    bool made = false, ok = false;

    MediaSession() {
        ZetAllocator *heap = CountingHeap();
        made = loop.ok && ZetClientInitialize() &&
               ZetClientMediaSessionConstruct(&session, "bench@example.org", "Bench", ZET_FALSE, nullptr,
                                              &loop.timers, nullptr, heap, nullptr) != nullptr;
        if (!made)
            return;
        ZetConnection video;
        ZetConnectionConstruct(&video, 1, ZET_MEDIA_TYPE_VIDEO, ZET_CONNECTION_PROFILE_AVPF, heap);
        AddComponents(&video, loop.transport);
        ZetVector_ZetMedia formats;
        ZetVector_ZetMediaConstructDefault(&formats, heap);
        ZetMedia m;
        // The payload type must be the one the benchmark puts in its headers, and the name the one
        // the decoder is set for below.
        ZetMediaConstruct(&m, kPayloadType, "H264-SVC", heap);
        m.clockRate = 90000;
        ZetVector_ZetMediaPushBack(&formats, &m);
        ZetMediaDestruct(&m);
        ZetConnectionSetReceiveMedia(&video, &formats);
        ZetVector_ZetMediaDestruct(&formats);
        connection = ZetClientMediaSessionAddMediaConnection(&session, &video);
        ZetConnectionDestruct(&video);
        ZetSource remote;
        ZetSourceConstruct(&remote, ZET_MEDIA_TYPE_VIDEO, kSsrc, heap);
        remote.secondaryId = kSecondarySsrc;
        remote.secondaryIdPresent = ZET_TRUE;
        // The steps run in this order and stop at the first failure: the decoder is set before the
        // source is registered, and the session starts last.
        ok = connection != nullptr &&
             ZetClientMediaSessionSetDecoderPlugIn(&session, "H264-SVC", CountingDecoder(), 0) &&
             ZetClientMediaSessionRegisterRemoteSource(&session, &remote, nullptr) != nullptr &&
             ZetClientMediaSessionStart(&session);
        ZetSourceDestruct(&remote);
    }
    ~MediaSession() {
        if (made)
            ZetClientMediaSessionDestruct(&session);
    }
};

void BM_MediaSessionToFakeDecoder(benchmark::State &state) {
    MediaSession bed;
    if (!bed.ok) {
        state.SkipWithError("media session not made");
        return;
    }
    ZetAllocator *heap = CountingHeap();
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, heap);
    header.ssrc = kSsrc;
    header.payloadType = kPayloadType;
    uint8_t bytes[kPayload] = {};
    ZetDataBuffer payload;
    // One header and one payload serve the whole run, so making them costs the loop nothing.
    ZetDataBufferConstruct(&payload, bytes, sizeof bytes, heap);
    // The library may call this function several times while it looks for an iteration count, so
    // the tally starts afresh for the check after the loop.
    gDecoded = 0;
    uint64_t packets = 0;
    const uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        ++header.sequenceNumber;
        // At the 90000 Hz clock a step of 3000 is a thirtieth of a second, so each packet looks
        // like a new picture at 30 frames per second.
        header.timestamp += 3000;
        ZetClientMediaSessionOnRtpReceived(&bed.connection->rtpSession, &header, &payload, ZET_TRUE, nullptr);
        ++packets;
    }
    Report(state, packets, allocationsBefore);
    // A packet dropped on the way would make the path look cheaper than it is, so any difference
    // between sent and decoded turns the result into an error.
    if (gDecoded != packets)
        state.SkipWithError("packets did not reach the decoder");
    ZetDataBufferDestruct(&payload);
    ZetRtpHeaderDestruct(&header);
}

// ---- the RTP session alone

uint64_t gDelivered = 0;

void BM_RtpSessionToEmptyCallback(benchmark::State &state) {
    Loop loop;
    ZetAllocator *heap = CountingHeap();
    ZetRtpInitialize();
    const ZetRtpSessionParams params = {
        1,
        [](ZetRtpSession *, const ZetRtpHeader *, const ZetDataBuffer *, ZetBool, const ZetRtpPacketInfo *) {
            ++gDelivered;
        },
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        &loop.timers,
        1000000000,
        90000,
        nullptr,
        heap};
    ZetVector_ZetTransportAddress local, remote;
    ZetVector_ZetTransportAddressConstructDefault(&local, heap);
    ZetVector_ZetTransportAddressConstructDefault(&remote, heap);
    ZetTransportAddress a, peer;
    ZetTransportAddressConstructFromString(&a, loop.transport, "127.0.0.1:0", 11);
    ZetVector_ZetTransportAddressPushBack(&local, &a);
    ZetTransportAddressDestruct(&a);
    ZetTransportAddressConstructFromString(&peer, loop.transport, "127.0.0.1:5004", 14);
    ZetVector_ZetTransportAddressPushBack(&remote, &peer);
    ZetRtpSession session;
    // Kept apart from the test below, because a session that was made but refused its destinations
    // still has to be destructed at the end.
    const bool made = loop.ok && ZetRtpSessionConstructFull(&session, ZET_RTCP_PROFILE_AVPF, &params, 25000, &local,
                                                            nullptr, nullptr, nullptr, nullptr, nullptr,
                                                            heap) != nullptr;
    if (!made || !ZetRtpSessionSetDestinations(&session, &remote, nullptr, nullptr, nullptr)) {
        state.SkipWithError("RTP session not made");
    } else {
        // The same packet as above on the wire: version 2, payload type, number, time stamp, SSRC.
        uint8_t datagram[12 + kPayload] = {0x80, kPayloadType};
        // The SSRC is the same in every packet, so it is written once, high byte first: 1000 is
        // 0x3E8 and gives the bytes 0, 0, 3, 0xE8.
        const uint32_t ssrc = kSsrc;
        for (int i = 0; i < 4; ++i)
            datagram[8 + i] = (uint8_t)(ssrc >> (24 - 8 * i));
        // Sixteen bits as on the wire, so long runs wrap from 65535 to 0.
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        gDelivered = 0;
        uint64_t packets = 0;
        const uint64_t allocationsBefore = gAllocations.load();
        for (auto _ : state) {
            ++sequence;
            timestamp += 3000;
            // Only the number and the time stamp change per packet, again high byte first:
            // sequence 258 becomes the bytes 1 and 2. This small rewrite is part of the measured
            // time.
            datagram[2] = (uint8_t)(sequence >> 8);
            datagram[3] = (uint8_t)sequence;
            for (int i = 0; i < 4; ++i)
                datagram[4 + i] = (uint8_t)(timestamp >> (24 - 8 * i));
            // Peer stands as the sender of each datagram and is also the session's destination.
            // The length passed is 12 header bytes plus 1000 of payload.
            ZetRtpSessionProcessPacket(const_cast<ZetTransportReceiver *>(&session.receiver), session.rtpSocket,
                                       datagram, sizeof datagram, loop.transport, &peer, nullptr);
            ++packets;
        }
        Report(state, packets, allocationsBefore);
        if (gDelivered != packets)
            state.SkipWithError("packets did not reach the callback");
    }
    // The session goes before the address vectors, and the loop with its timers and transport goes
    // last, when the function returns.
    if (made)
        ZetRtpSessionDestruct(&session);
    ZetTransportAddressDestruct(&peer);
    ZetVector_ZetTransportAddressDestruct(&local);
    ZetVector_ZetTransportAddressDestruct(&remote);
}

BENCHMARK(BM_MediaSessionToFakeDecoder);
BENCHMARK(BM_RtpSessionToEmptyCallback);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The first name is divided by the second: if the bare session took 500 ns and the media
    // session 1000 ns, the ratio would be 0.5.
    reporter.PrintRatios({{"RTP session to an empty callback / media session to a fake decoder (time per packet)",
                           "BM_RtpSessionToEmptyCallback", "BM_MediaSessionToFakeDecoder"}});
    benchmark::Shutdown();
    return 0;
}
