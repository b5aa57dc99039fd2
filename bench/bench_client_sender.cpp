// The send path per packet: ZetEncoderPlugInSendEncodedFrame to the socket
// (audio straight out, video through the rate shaper, whose timer the first
// thread runs) on 1, 2 and 4 encoder threads, beside ZetMediaConnectionSendRtp
// alone, the floor any sender pays. Reports ns and allocations per packet.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZetBenchRatio.h"
#include "Os/ZetTime.h"
#include "Os/ZetTimer.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientSender.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetUdpTransport.h"

namespace {

// Atomic because up to four benchmark threads allocate at once. It is never reset; each run works
// with the difference across its loop.
std::atomic<uint64_t> gAllocations{0};

void *CountingAllocate(ZetAllocator *, ZetSizeT size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }

// The base must stay the first member: the library side holds only a pointer to it, and Destruct
// casts that pointer back to the whole structure. The allocator is kept so that Destruct can
// return the memory where it came from.
struct BenchEncoder {
    ZetEncoderPlugIn base;
    ZetAllocator *allocator;
};

const ZetEncoderPlugInType *EncoderType() {
    static const ZetEncoderPlugInType type = [] {
        ZetEncoderPlugInType t;
        // Entries not assigned below stay null. Nothing here encodes, since the benchmarks hand
        // ready-made frames to the plug-in's send call themselves.
        std::memset(&t, 0, sizeof t);
        t.Construct = [](const ZetSource *, const ZetMedia *format, ZetClientSender *host, uintptr_t,
                         ZetAllocator *allocator) -> ZetEncoderPlugIn * {
            auto *e = static_cast<BenchEncoder *>(ZetAllocatorAllocate(allocator, sizeof(BenchEncoder)));
            ZetEncoderPlugInConstruct(&e->base, EncoderType(), format, host);
            e->allocator = allocator;
            return &e->base;
        };
        t.Destruct = [](ZetEncoderPlugIn *instance) {
            auto *e = reinterpret_cast<BenchEncoder *>(instance);
            ZetEncoderPlugInDestruct(&e->base);
            ZetAllocatorDeallocate(e->allocator, e, sizeof *e);
        };
        t.GetPacketCacheSize = [](ZetEncoderPlugIn *) -> uint32_t { return 1024; };
        t.SetPaused = [](ZetEncoderPlugIn *, uint32_t) {};
        return t;
    }();
    return &type;
}

// A far-side socket nobody reads: the kernel drops what does not fit.
struct Sink {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    // The port is left at 0 for the kernel to pick a free one. getsockname then reads the choice
    // back, and ntohs turns it into host order for the address text built in Session.
    Sink() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
};

void AddComponent(ZetConnection *c, uint32_t type, ZetTransport *udp, const std::string &address,
                  ZetAllocator *allocator) {
    ZetComponent component;
    ZetComponentConstruct(&component, type, nullptr, allocator);
    ZetTransportAddress a;
    ZetTransportAddressConstructFromString(&a, udp, address.c_str(), (uint32_t)address.size());
    // The flag is set before the address is added, and the address before the component joins the
    // connection.
    a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
    ZetComponentAddAddress(&component, &a);
    ZetTransportAddressDestruct(&a);
    ZetConnectionAddComponent(c, &component);
    ZetComponentDestruct(&component);
}

struct Session {
    // Comes first because the members below are built with its address and allocate through it.
    ZetAllocator allocator{};
    ZetTimerManager timers{};
    ZetSocketEngine engine{};
    ZetUdpTransport udp{};
    ZetClientMediaSession session{};
    Sink sinks[2];
    // The index is the media type's value, which is also how the sinks and the session's
    // connections are addressed.
    ZetClientSender *senders[2] = {}; // video, audio
    bool ok = false;

    Session() {
        ZetAllocatorConstruct(&allocator, CountingAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
        // A failure anywhere here returns with ok still false, and the benchmarks then skip
        // themselves with an error.
        if (!ZetClientInitialize() || ZetTimerManagerConstruct(&timers, 16, 1, &allocator) == nullptr ||
            ZetSocketEngineConstruct(&engine, &allocator) == nullptr ||
            ZetUdpTransportConstruct(&udp, &engine, &allocator) == nullptr ||
            ZetClientMediaSessionConstruct(&session, "bench@example.org", "Bench", ZET_FALSE, nullptr, &timers,
                                           nullptr, &allocator, nullptr) == nullptr)
            return;
        ZetTransport *transport = ZetUdpTransportGetTransport(&udp);
        ZetVector_ZetConnection remotes;
        ZetVector_ZetConnectionConstructDefault(&remotes, &allocator);
        ok = true;
        for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO}) {
            ZetConnection local, remote;
            // Local and remote descriptions of one medium carry the same id, one above the type's
            // value: 1 for video and 2 for audio.
            ZetConnectionConstruct(&local, type + 1, type, ZET_CONNECTION_PROFILE_AVPF, &allocator);
            ZetConnectionConstruct(&remote, type + 1, type, ZET_CONNECTION_PROFILE_AVPF, &allocator);
            const std::string far = "127.0.0.1:" + std::to_string(sinks[type].port);
            for (uint32_t component : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
                // Our side binds to whatever port is free, while both remote components, RTP and
                // RTCP, point at the one sink of this medium.
                AddComponent(&local, component, transport, "127.0.0.1:0", &allocator);
                AddComponent(&remote, component, transport, far, &allocator);
            }
            ok = ok && ZetClientMediaSessionAddMediaConnection(&session, &local) != nullptr &&
                 ZetVector_ZetConnectionPushBack(&remotes, &remote);
            ZetConnectionDestruct(&remote);
            ZetConnectionDestruct(&local);
        }
        // The remote side is set in a single call, so it has to wait until both local connections
        // have been added and both descriptions collected.
        ZetClientMediaSessionSetRemoteConnections(&session, &remotes, ZET_FALSE);
        ZetVector_ZetConnectionDestruct(&remotes);
        // The codec names must equal those of the formats selected below, and the plug-ins are in
        // place before any sender picks a codec.
        ok = ok && ZetClientMediaSessionSetEncoderPlugIn(&session, "H264-SVC", EncoderType(), 0) &&
             ZetClientMediaSessionSetEncoderPlugIn(&session, "PCMU", EncoderType(), 0);
        // Since ok is part of the condition, a failure with video ends the loop and leaves the
        // audio sender null.
        for (uint32_t type = 0; ok && type < 2; ++type) {
            ZetMediaConnectionEnable(session.connections[type].load());
            ZetSource source;
            ZetSourceConstruct(&source, (ZetMediaType)type, 5000 + type, &allocator);
            uint32_t status;
            senders[type] = ZetClientMediaSessionRegisterLocalSource(&session, &source, nullptr, &status);
            ZetSourceDestruct(&source);
            ZetMedia format;
            // PCMU has the fixed payload type 0 and an 8000 Hz clock in the RTP audio/video
            // profile; 96 is the first of the dynamic types, used here for the video codec.
            ZetMediaConstruct(&format, type == 0 ? 96 : 0, type == 0 ? "H264-SVC" : "PCMU", &allocator);
            format.clockRate = type == 0 ? 90000 : 8000;
            ok = senders[type] != nullptr && ZetClientSenderSelectCodec(senders[type], &format);
            ZetMediaDestruct(&format);
        }
        // The target lies close to the unsigned 32-bit limit of 4294967295, so the shaper's code
        // is exercised without a low rate setting the pace.
        ZetRateShaperGroupSetTargetRate(&session.rateShaperGroup, ZET_MEDIA_TYPE_VIDEO, 4000000000u);
        ZetRateShaperGroupStart(&session.rateShaperGroup, ZET_MEDIA_TYPE_VIDEO);
    }
};

Session &Shared() {
    // Built once, by whichever thread gets here first, while the others wait for it to finish, as
    // the language guarantees for local statics. All benchmarks and thread counts then use this
    // one session.
    static Session session;
    return session;
}

constexpr uint32_t kPayload = 1000;

// Each thread runs this with its own payload and frame info, but all of them push into the same
// sender, so contention there is part of the result.
void SendEncoded(benchmark::State &state, uint32_t type) {
    Session &s = Shared();
    if (!s.ok) {
        state.SkipWithError("session not built");
        return;
    }
    ZetClientSender *sender = s.senders[type];
    ZetDataBuffer payload;
    // No source bytes are given, so the contents are filled in on the next line.
    ZetDataBufferConstruct(&payload, nullptr, kPayload, &s.allocator);
    std::memset(payload.data, 0x5A, kPayload);
    ZetEncodedFrameInfo info{};
    // 3000 ticks are a thirtieth of a second at the 90000 Hz video clock; the audio run takes the
    // same step.
    info.timestampIncrement = 3000;
    info.cache = 1;
    info.sendClass = 1;
    // The call takes a reference on the encoder, which is given back after the loop.
    ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender);
    const uint64_t before = gAllocations.load();
    uint64_t n = 0;
    for (auto _ : state) {
        info.captureTime = ZetTimeGetCurrentMonotonicTime();
        benchmark::DoNotOptimize(ZetEncoderPlugInSendEncodedFrame(encoder, &payload, &info, 0, ZET_FALSE));
        // Thread 0 alone runs the timers, on its 16th, 32nd and every further 16th video frame,
        // and their work counts in its time. On other threads the test stops before n is touched.
        if (type == ZET_MEDIA_TYPE_VIDEO && state.thread_index() == 0 && (++n & 15) == 0)
            ZetTimerManagerRunDue(&s.timers);
    }
    // The tally covers all threads, so each sees roughly the total. The library sums these values
    // and divides by threads and by iterations. With 4 threads sending 1000 packets each at 2
    // allocations, every thread sees about 8000; the sum of 32000 becomes 8000, and over 4000
    // sends gives 2.
    state.counters["allocs/pkt"] = benchmark::Counter((double)(gAllocations.load() - before),
                                                      benchmark::Counter::kAvgIterations | benchmark::Counter::kAvgThreads);
    ZetClientSenderReleaseEncoderReference(sender, encoder);
    ZetDataBufferDestruct(&payload);
}

void BM_SendEncodedFrameAudio(benchmark::State &state) { SendEncoded(state, ZET_MEDIA_TYPE_AUDIO); }
void BM_SendEncodedFrameVideo(benchmark::State &state) { SendEncoded(state, ZET_MEDIA_TYPE_VIDEO); }

void BM_MediaConnectionSendRtp(benchmark::State &state) {
    Session &s = Shared();
    if (!s.ok) {
        state.SkipWithError("session not built");
        return;
    }
    ZetMediaConnection *connection = s.session.connections[ZET_MEDIA_TYPE_AUDIO].load();
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, &s.allocator);
    // Each thread sends as a stream of its own, 7000 to 7003 with four threads, so its sequence
    // numbers run on without gaps. The values stay clear of the registered sources 5000 and 5001.
    header.ssrc = 7000 + (uint32_t)state.thread_index();
    ZetDataBuffer payload;
    ZetDataBufferConstruct(&payload, nullptr, kPayload, &s.allocator);
    std::memset(payload.data, 0x5A, kPayload);
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        ++header.sequenceNumber;
        // At 8000 Hz, 160 ticks are 20 ms of audio.
        header.timestamp += 160;
        benchmark::DoNotOptimize(
            ZetMediaConnectionSendRtp(connection, &header, nullptr, &payload, 0, -1, &s.session.aba, nullptr));
    }
    state.counters["allocs/pkt"] = benchmark::Counter((double)(gAllocations.load() - before),
                                                      benchmark::Counter::kAvgIterations | benchmark::Counter::kAvgThreads);
    ZetDataBufferDestruct(&payload);
    ZetRtpHeaderDestruct(&header);
}

// ThreadRange doubles from 1 to 4, giving 1, 2 and 4 threads. UseRealTime reports wall-clock time,
// so waiting on locks shows up as well as work.
BENCHMARK(BM_SendEncodedFrameAudio)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_SendEncodedFrameVideo)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_MediaConnectionSendRtp)->ThreadRange(1, 4)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The suffixes come from UseRealTime and ThreadRange above; changing either registration
    // changes the names, and these strings must follow.
    reporter.PrintRatios({
        {"audio, 1 thread: SendRtp alone / the whole send path", "BM_MediaConnectionSendRtp/real_time/threads:1",
         "BM_SendEncodedFrameAudio/real_time/threads:1"},
        {"video, 1 thread: SendRtp alone / the whole send path", "BM_MediaConnectionSendRtp/real_time/threads:1",
         "BM_SendEncodedFrameVideo/real_time/threads:1"},
    });
    benchmark::Shutdown();
    return 0;
}
