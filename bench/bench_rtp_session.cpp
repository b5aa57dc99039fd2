// RTP packets per second between two RTP sessions on loopback UDP, both with
// an identity SRTP session (copies, so the protect and unprotect paths run),
// and between two media connections on the same sessions writing the tfrc and
// session-seq elements into every packet, beside a raw sendmsg/recvmsg loop on
// a plain pair of loopback UDP sockets.
// Both send a burst of 32 packets of 160 payload bytes and read them all back
// on the same thread; the session's allocations per packet are reported.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Os/ZetTimer.h"
#include "Rtp/ZetMediaConnection.h"
#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRtp.h"
#include "Rtp/ZetRtpSession.h"
#include "ZetBenchRatio.h"
#include "transport/ZetUdpTransport.h"

namespace {

// Sends packets over loopback in bursts and reads each burst back before the next, through an RTP
// session, a media connection and plain sockets. The first two share Loopback for engine,
// transport and timers, and hand their send call to Bursts, which pumps the engine until Received
// has counted the whole burst. Their memory comes from CountingHeap, so Bursts can also report
// allocations per packet. The operation tables below stand in for a cipher, so protecting a packet
// costs a copy and no encryption. The plain sockets run their own loop with the same burst and
// payload.
constexpr int kBurst = 32;
constexpr ZetSizeT kPayload = 160;

// Only ever rises, since freeing leaves it alone. The difference between two readings is therefore
// the number of allocations in between, not the memory in use.
std::atomic<uint64_t> gAllocations{0};
ZetAllocator *CountingHeap() {
    static ZetAllocator heap = [] {
        ZetAllocator a;
        // The lambdas capture nothing, so they can pass as plain function pointers; the counter
        // has to be reachable without a capture and so lives at namespace scope.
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

ZetBool Copy(const void *bytes, ZetSizeT length, ZetDataBuffer *out, ZetAllocator *allocator) {
    // The output is constructed here with the caller's allocator, and a null result from the
    // constructor becomes a plain failure.
    return ZetDataBufferConstruct(out, bytes, length, allocator) != nullptr;
}

// The identity SRTP session: every operation succeeds and copies.
const SrtpSessionOperations kIdentity = {
    [](SrtpSession *, const ZetSrtp *, const ZetEncryption *, const ZetAuthentication *, const ZetEncryption *,
       const ZetAuthentication *) { return ZET_TRUE; },
    [](SrtpSession *, const ZetSrtp *, const ZetEncryption *, const ZetAuthentication *, const ZetEncryption *,
       const ZetAuthentication *) { return ZET_TRUE; },
    [](SrtpSession *, uint32_t) { return ZET_TRUE; },
    [](SrtpSession *, uint32_t) {},
    [](SrtpSession *, uint32_t) {},
    [](SrtpSession *, const ZetSocketBuffer *ranges, ZetSizeT count, ZetDataBuffer *out, ZetAllocator *allocator) {
        // Gathers the ranges into one block, with n as both the write offset and the final length.
        // The ranges must add up to at most 1500 bytes; a 12-byte header and 160 payload bytes,
        // for instance, end with n at 172.
        uint8_t packet[1500];
        ZetSizeT n = 0;
        for (ZetSizeT i = 0; i < count; ++i) {
            memcpy(packet + n, ranges[i].data, ranges[i].length);
            n += ranges[i].length;
        }
        return Copy(packet, n, out, allocator);
    },
    [](SrtpSession *, const uint8_t *bytes, ZetSizeT length, ZetDataBuffer *out, ZetAllocator *allocator) {
        return Copy(bytes, length, out, allocator);
    },
    [](SrtpSession *, const ZetDataBuffer *in, ZetDataBuffer *out, ZetAllocator *allocator) {
        return Copy(in->data, in->length, out, allocator);
    },
    [](SrtpSession *, const ZetDataBuffer *in, ZetDataBuffer *out, ZetAllocator *allocator) {
        return Copy(in->data, in->length, out, allocator);
    },
};
// None of the operations touches the session argument, so this one object can serve both ends and
// both directions at once.
SrtpSession gIdentitySession = {&kIdentity};
const SrtpFactoryOperations kIdentityFactory = {
    [](SrtpFactory *) {}, [](SrtpFactory *) { return &gIdentitySession; }, [](SrtpFactory *, SrtpSession *) {}};
// Hands out the same static session on every request. The session must not be freed, so the
// operation that takes it back does nothing.
SrtpFactory gFactory = {&kIdentityFactory};

// Reset by Bursts before each burst and raised by Received. A plain int will do, as the receive
// callback runs while the benchmark's own thread pumps the engine.
int gReceived = 0;

void Received(ZetRtpSession *, const ZetRtpHeader *, const ZetDataBuffer *, ZetBool, const ZetRtpPacketInfo *) {
    ++gReceived;
}

bool MakeSession(ZetRtpSession *s, ZetTransport *transport, ZetTimerManager *timers, const ZetConnection *keys,
                 ZetAllocator *heap) {
    // The values are matched to the members by position, so a change in the order of the members
    // has to be followed here and in BM_MediaConnection.
    const ZetRtpSessionParams params = {1,       Received, nullptr,  nullptr, nullptr, nullptr,
                                        timers,  1000000000, 90000, &gFactory, heap};
    ZetVector_ZetTransportAddress local;
    ZetVector_ZetTransportAddressConstructDefault(&local, heap);
    ZetTransportAddress a;
    // Port 0 lets the system pick a free port, so several sessions can live on one host. The last
    // argument is the length of the text, 11 characters.
    ZetTransportAddressConstructFromString(&a, transport, "127.0.0.1:0", 11);
    ZetVector_ZetTransportAddressPushBack(&local, &a);
    ZetTransportAddressDestruct(&a);
    const bool ok = ZetRtpSessionConstructFull(s, ZET_RTCP_PROFILE_AVPF, &params, 25000, &local, nullptr, nullptr,
                                               keys, nullptr, nullptr, heap) != nullptr;
    ZetVector_ZetTransportAddressDestruct(&local);
    return ok;
}

bool Aim(ZetRtpSession *from, ZetRtpSession *to, ZetTransport *transport, const ZetConnection *keys,
         ZetAllocator *heap) {
    ZetTransportAddress local;
    // The port was picked by the system at bind time, so it has to be asked from the receiving
    // socket. Only the direction from the first session to the second is set up, which is all that
    // a one-way burst needs.
    if (!ZetTransportSocketGetLocalAddress(to->rtpSocket, &local))
        return false;
    ZetVector_ZetTransportAddress remote;
    ZetVector_ZetTransportAddressConstructDefault(&remote, heap);
    ZetVector_ZetTransportAddressPushBack(&remote, &local);
    ZetTransportAddressDestruct(&local);
    const bool ok = ZetRtpSessionSetDestinations(from, &remote, nullptr, keys, nullptr);
    ZetVector_ZetTransportAddressDestruct(&remote);
    (void)transport;
    return ok;
}

// A socket engine with a UDP transport and a timer manager.
struct Loopback {
    explicit Loopback(ZetAllocator *heap) {
        ZetSocketEngineConstruct(&engine, heap);
        ZetUdpTransportConstruct(&udp, &engine, heap);
        transport = ZetUdpTransportGetTransport(&udp);
        ZetTimerManagerConstruct(&timers, 16, 1, heap);
    }
    // The reverse of construction: the transport was built on the engine and so has to go before
    // it. The benchmarks declare this object ahead of their sessions and destroy those by hand, so
    // it outlives them.
    ~Loopback() {
        ZetTimerManagerDestruct(&timers);
        ZetUdpTransportDestruct(&udp);
        ZetSocketEngineDestruct(&engine);
    }
    ZetSocketEngine engine;
    ZetUdpTransport udp;
    ZetTransport *transport = nullptr;
    ZetTimerManager timers;
};

// Bursts of kBurst sends, each read back by pumping the engine; counts allocations per packet.
template <class Send> void Bursts(benchmark::State &state, ZetSocketEngine *engine, Send send) {
    uint64_t packets = 0;
    // Taken after the setup, so building the sessions isn't counted. There is no warm-up round, so
    // whatever the first burst allocates does count and is spread over all packets.
    const uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        gReceived = 0;
        for (int i = 0; i < kBurst; ++i)
            send();
        // One pump need not deliver the whole burst, so the engine is run without waiting until
        // the count is reached. The limit of 100000 rounds ends the benchmark with an error,
        // instead of a hang, when a datagram is lost.
        for (int spin = 0; gReceived < kBurst && spin < 100000; ++spin)
            ZetSocketEngineExecute(engine, 0);
        if (gReceived < kBurst) {
            state.SkipWithError("packets lost on loopback");
            break;
        }
        // Counted only for a burst that arrived in full, so a failed one doesn't enter the rates.
        packets += kBurst;
    }
    // 64 allocations over one burst of 32 packets would give 2.0. When the very first burst fails
    // there are no packets, and the guard avoids a division by zero.
    state.counters["allocations/packet"] =
        packets != 0 ? (double)(gAllocations.load() - allocationsBefore) / (double)packets : 0.0;
    // The library turns this into items per second, which here means packets per second.
    state.SetItemsProcessed((int64_t)packets);
}

void BM_RtpSession(benchmark::State &state) {
    ZetAllocator *heap = CountingHeap();
    ZetRtpInitialize();
    Loopback loop(heap);
    ZetSocketEngine &engine = loop.engine;
    ZetTransport *transport = loop.transport;
    ZetTimerManager &timers = loop.timers;
    // Keys on the RTP component make the sessions use the (identity) SRTP session.
    ZetConnection keys;
    ZetConnectionConstruct(&keys, 1, 0, ZET_CONNECTION_PROFILE_AVPF, heap);
    ZetComponent component;
    ZetComponentConstruct(&component, ZET_COMPONENT_TYPE_RTP, nullptr, heap);
    ZetComponentSetEncryption(&component, "AES", "CM", 128);
    ZetVector_ZetComponentPushBack(&keys.components, &component);
    ZetComponentDestruct(&component);
    ZetSrtp srtp;
    ZetSrtpConstruct(&srtp, heap);
    // The identity session never looks at the keys, so their values are of no account. The sizes
    // do fit the cipher named above: 16 bytes are 128 bits, and AES in counter mode takes a
    // 14-byte salt in SRTP.
    const uint8_t key[16] = {1}, salt[14] = {2};
    ZetMasterKey master;
    ZetMasterKeyConstruct(&master, salt, sizeof salt, key, sizeof key, heap);
    ZetSrtpAddKey(&srtp, &master);
    ZetMasterKeyDestruct(&master);
    ZetConnectionSetSrtp(&keys, &srtp);
    ZetSrtpDestruct(&srtp);

    ZetRtpSession a, b;
    // The second session is tried only when the first was made, and each flag later decides
    // whether its session is destroyed. A failure halfway thus never destructs a session that
    // wasn't constructed.
    const bool madeA = MakeSession(&a, transport, &timers, &keys, heap);
    const bool madeB = madeA && MakeSession(&b, transport, &timers, &keys, heap);
    if (!madeB || !Aim(&a, &b, transport, &keys, heap)) {
        state.SkipWithError("sessions not made");
    } else {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, heap);
        header.payloadType = 96;
        header.ssrc = 0x1234;
        uint8_t payload[kPayload] = {};
        Bursts(state, &engine, [&] {
            // Raised before each send, so no two neighbouring packets carry the same number and
            // none looks like a repeat of the last.
            ++header.sequenceNumber;
            ZetRtpSessionSendRtp(&a, &header, payload, kPayload, ZET_TIME_INFINITE);
        });
        ZetRtpHeaderDestruct(&header);
    }
    if (madeA)
        ZetRtpSessionDestruct(&a);
    if (madeB)
        ZetRtpSessionDestruct(&b);
    // Goes after both sessions, which were given a pointer to it.
    ZetConnectionDestruct(&keys);
}

// A video description on loopback with SRTP parameters and the engine's extension offers.
void Describe(ZetConnection *c, ZetTransport *transport, ZetAllocator *heap) {
    ZetConnectionConstruct(c, 1, ZET_MEDIA_TYPE_VIDEO, ZET_CONNECTION_PROFILE_AVPF, heap);
    // RTP and RTCP each get a component with its own address, and port 0 gives each a port of its
    // own.
    for (uint32_t type : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
        ZetComponent component;
        ZetComponentConstruct(&component, type, nullptr, heap);
        ZetTransportAddress a;
        ZetTransportAddressConstructFromString(&a, transport, "127.0.0.1:0", 11);
        ZetComponentAddAddress(&component, &a);
        ZetTransportAddressDestruct(&a);
        ZetComponentSetEncryption(&component, "AES", "CM", 128);
        ZetConnectionAddComponent(c, &component);
        ZetComponentDestruct(&component);
    }
    // The extension elements have to be offered in the description before a connection is built
    // from it; BM_MediaConnection checks later that the identifiers for both were agreed.
    ZetMediaConnectionAddExtensionHeaderCapabilities(c, heap);
}

void BM_MediaConnection(benchmark::State &state) {
    ZetAllocator *heap = CountingHeap();
    ZetMediaPayloadInitialize();
    Loopback loop(heap);
    ZetSocketEngine &engine = loop.engine;
    ZetTransport *transport = loop.transport;
    ZetTimerManager &timers = loop.timers;
    const ZetRtpSessionParams params = {1,      Received,   nullptr, nullptr,   nullptr, nullptr,
                                        &timers, 1000000000, 90000,  &gFactory, heap};
    ZetConnection descriptions[2];
    ZetMediaConnection connections[2] = {};
    bool made[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        Describe(&descriptions[i], transport, heap);
        made[i] = ZetMediaConnectionConstruct(&connections[i], &params, &descriptions[i], "bench", "bench",
                                              0x100 + (uint32_t)i, nullptr, nullptr, nullptr, heap) != nullptr;
    }
    ZetAba aba;
    ZetAbaConstruct(&aba, nullptr, "bench", nullptr, heap);
    if (!made[0] || !made[1] ||
        !ZetMediaConnectionSetRemote(&connections[0], &connections[1].localDescription, ZET_FALSE) ||
        connections[0].tfrcId == ZET_MEDIA_CONNECTION_NO_EXTENSION_ID ||
        connections[0].sessionSeqId == ZET_MEDIA_CONNECTION_NO_EXTENSION_ID) {
        state.SkipWithError("connections not made");
    } else {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, heap);
        header.payloadType = 96;
        header.ssrc = 0x1234;
        const uint8_t bytes[kPayload] = {};
        ZetDataBuffer payload;
        // Wrapped once and passed to every send, which keeps the cost and the allocations of
        // building it out of the results.
        ZetDataBufferConstruct(&payload, bytes, sizeof bytes, heap);
        Bursts(state, &engine, [&] {
            ++header.sequenceNumber;
            ZetMediaConnectionSendRtp(&connections[0], &header, nullptr, &payload, ZET_TIME_INFINITE, -1, &aba,
                                      nullptr);
        });
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&header);
    }
    ZetAbaDestruct(&aba);
    for (int i = 0; i < 2; ++i) {
        // A connection is destroyed only if it was made, but its description always, since
        // Describe has run for both. The connection goes first because it was built from the
        // description.
        if (made[i])
            ZetMediaConnectionDestruct(&connections[i]);
        ZetConnectionDestruct(&descriptions[i]);
    }
    ZetMediaPayloadUninitialize();
}

void BM_RawSendmsg(benchmark::State &state) {
    const int sender = socket(AF_INET, SOCK_DGRAM, 0), receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address);
    // The address was bound with port 0, so this call overwrites it with the port really assigned,
    // and the connect below needs that one. With the peer fixed by connect, the messages carry no
    // address.
    getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &length);
    connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof address);
    // The head has the 12 bytes of a plain RTP header, with version 2 and payload type 96, so each
    // datagram is 12 + 160 = 172 bytes long.
    uint8_t head[12] = {0x80, 96}, payload[kPayload] = {}, buffer[1500];
    uint64_t packets = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            // Header and payload go out as two pieces of one datagram, gathered by the kernel
            // without a copy into a joint buffer first.
            iovec pieces[2] = {{head, sizeof head}, {payload, sizeof payload}};
            msghdr message = {};
            message.msg_iov = pieces;
            message.msg_iovlen = 2;
            sendmsg(sender, &message, 0);
        }
        for (int i = 0; i < kBurst; ++i) {
            iovec piece = {buffer, sizeof buffer};
            msghdr message = {};
            message.msg_iov = &piece;
            message.msg_iovlen = 1;
            // The call blocks until a datagram is there, so the loop counts on the receive buffer
            // holding the whole burst of 32.
            benchmark::DoNotOptimize(recvmsg(receiver, &message, 0));
        }
        packets += kBurst;
    }
    state.SetItemsProcessed((int64_t)packets);
    close(sender);
    close(receiver);
}

BENCHMARK(BM_RtpSession);
BENCHMARK(BM_MediaConnection);
BENCHMARK(BM_RawSendmsg);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The raw time is divided by ours. If raw sockets took 40 microseconds for a burst and the
    // session 80, this would print 0.5, so a lower value means more overhead.
    reporter.PrintRatios({{"raw sockets / RTP session (time per 32-packet burst)", "BM_RawSendmsg", "BM_RtpSession"},
                          {"raw sockets / media connection, two extension elements per packet", "BM_RawSendmsg",
                           "BM_MediaConnection"}});
    benchmark::Shutdown();
    return 0;
}
