// Request round trips between two protocol stacks: in memory (through a
// tunnel carried by the benchmark thread) and over UDP loopback (one socket and
// timer loop thread), beside a plain UDP ping-pong of blocking sockets with
// the same message sizes. Counters give requests/s and the p50/p99 latency.
// Aggregation is off (0 ms), as the stacks run for streams and tunnels.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "ProtocolStack/ZetProtocolStack.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetUdpTransport.h"

namespace {

using Clock = std::chrono::steady_clock;
// The element text of every request. Answer echoes it back, and the plain UDP test wraps the same
// text in a hand-written packet, so the message sizes stay comparable.
const std::string kPayload = "<join id=\"1\"><who>member@example</who></join>";

// Sorts the caller's latencies in place and picks percentiles by index. With no samples only the
// rate is reported, since indexing an empty vector would be out of bounds.
void Report(benchmark::State &state, std::vector<double> &latencies) {
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        // The index rounds down and stays below the size: 200 samples give index 198, and a single
        // sample gives index 0.
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
    // kIsRate divides the iteration count by the measured time, which is wall time here because
    // the benchmarks register with UseRealTime.
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Holds both ends of the conversation and is also the context pointer handed to each stack. The
// counter is atomic because over UDP the answers arrive on the loop thread while the benchmark
// thread polls it.
struct Pair {
    ZetProtocolStack a;
    ZetProtocolStack b;
    std::atomic<int> answered{0};

    // Request handler for both stacks: it returns the request's own content as the response. The
    // response is a local, built and destructed around the send call.
    static ZetBool Answer(ZetProtocolStack *, ZetRemoteEntity *r, ZetTransaction *t, const ZetRequest *request,
                          void *) {
        ZetResponse response;
        ZetResponseConstructCStr(&response, ZetRequestGetContentCStr(request), 0, ZetAllocatorGetDefault());
        ZetRemoteEntitySendResponse(r, t, &response);
        ZetResponseDestruct(&response);
        return ZET_TRUE;
    }
    // Completion callback given to Send, where self is the Pair. It only counts the call and does
    // not look at the response, so the increment is the whole signal that RoundTrips waits for.
    static void Responded(ZetTransaction *, const ZetResponse *, void *self) {
        static_cast<Pair *>(self)->answered.fetch_add(1);
    }
    // Releases the remote before the stacks, because a remote points at the stack it belongs to.
    void Close(ZetRemoteEntity *r) {
        ZetRemoteEntityRemoveReference(r);
        ZetProtocolStackDestruct(&a);
        ZetProtocolStackDestruct(&b);
    }
    void Send(ZetRemoteEntity *r) {
        ZetRequest request;
        ZetRequestConstructCStr(&request, kPayload.c_str(), 0, ZetAllocatorGetDefault());
        ZetRemoteEntitySendRequest(r, &request, Responded, this);
        ZetRequestDestruct(&request);
    }
};

// One request at a time; `wait` runs until its answer is in.
template <class Wait> void RoundTrips(benchmark::State &state, Pair *pair, ZetRemoteEntity *r, Wait wait) {
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Read before Send, because over UDP the answer can arrive on the loop thread before Send
        // returns. Read afterwards, the count could already include that answer and the loop below
        // would wait for another that never comes.
        const int before = pair->answered.load();
        pair->Send(r);
        while (pair->answered.load() == before)
            wait();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Report(state, latencies);
}

// The in-memory tunnel: sends are queued and carried by the benchmark thread.
struct Tunnel {
    // Must stay the first member: the callbacks receive a pointer to this field and cast it back
    // to the whole Tunnel.
    ZetRemoteTunnel table;
    // The remote that sends through this tunnel. Carry reports to it once a message is delivered
    // and takes the sending stack from it.
    ZetRemoteEntity *remote;
    ZetProtocolStack *to;
    std::vector<std::pair<Tunnel *, std::pair<std::string, ZetVector<ZetTransactionPtr> *>>> *queue;
};
std::vector<std::pair<Tunnel *, std::pair<std::string, ZetVector<ZetTransactionPtr> *>>> gQueue;
// Queues a copy of the text instead of delivering it, so the receiving stack does not run inside
// the sender's send call. The transaction list is kept as a pointer until Carry passes it on with
// the result.
ZetBool TunnelSend(ZetRemoteTunnel *t, const char *text, ZetSizeT length, ZetVector<ZetTransactionPtr> *sent) {
    auto *tunnel = reinterpret_cast<Tunnel *>(t);
    tunnel->queue->push_back({tunnel, {std::string(text, length), sent}});
    return ZET_TRUE;
}
// Counterpart of the new in MakeTunnel. The cast restores the type that was allocated, which
// delete needs.
void TunnelDestroy(ZetRemoteTunnel *t) {
    delete reinterpret_cast<Tunnel *>(t);
}
const ZetRemoteTunnelPlugIn kTunnelTable = {TunnelSend, TunnelDestroy};
// The context pointer is the destination stack. What is returned is the address of the tunnel's
// first member, so the object stays allocated until TunnelDestroy gets that pointer back.
ZetRemoteTunnel *MakeTunnel(ZetRemoteEntity *remote, void *to, ZetAllocator *) {
    return &(new Tunnel{&kTunnelTable, remote, static_cast<ZetProtocolStack *>(to), &gQueue})->table;
}
// Runs until the queue is empty, including messages queued while it delivers. A request handed to
// b makes Answer queue a response, which a later pass of the same loop carries back.
void Carry() {
    while (!gQueue.empty()) {
        // The entry is copied out and erased before delivery, because processing may push to
        // gQueue and invalidate references into it.
        auto [tunnel, message] = gQueue.front();
        gQueue.erase(gQueue.begin());
        ZetRemoteEntity *remote = tunnel->remote;
        ZetProtocolStack *from = remote->stack;
        ZetProtocolStackProcessPacketFromTunnel(tunnel->to, message.first.data(), message.first.size(), from);
        // Reported after delivery, always as sent, with the list that TunnelSend stored.
        ZetRemoteEntityNotifyTransactionsSent(remote, ZET_TRUE, message.second);
    }
}

void BM_StackRoundTripInMemory(benchmark::State &state) {
    ZetProtocolStackInitialize();
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    ZetSocketTimerLoop loop;
    ZetSocketTimerLoopConstruct(&loop, "BenchLoop", 0, allocator);
    ZetProtocolStackTransportConfig config;
    ZetProtocolStackTransportConfigConstructReliable(&config);
    config.aggregationDelay = 0;
    Pair pair;
    for (ZetProtocolStack *s : {&pair.a, &pair.b}) {
        // Both stacks share the loop's timer manager, so the loop has to outlive them; the
        // teardown below keeps that order.
        ZetProtocolStackConstruct(s, ZetSocketTimerLoopGetTimerManager(&loop), &pair, allocator);
        ZetProtocolStackSetRequestHandler(s, Pair::Answer);
        ZetProtocolStackAddTunnel(s, s == &pair.a ? "a" : "b", &config, MakeTunnel);
        ZetProtocolStackStart(s);
    }
    // Passes b as the tunnel's context, which MakeTunnel stores as the destination.
    ZetRemoteEntity *r = ZetProtocolStackGetRemoteByTunnel(&pair.a, "b", &pair.b);
    RoundTrips(state, &pair, r, Carry);
    // Delivers whatever was queued since the last answer while the remotes and stacks that the
    // entries point to still exist.
    Carry();
    pair.Close(r);
    ZetSocketTimerLoopDestruct(&loop);
    ZetProtocolStackUninitialize();
}
BENCHMARK(BM_StackRoundTripInMemory)->UseRealTime();

void BM_StackRoundTripUdp(benchmark::State &state) {
    ZetProtocolStackInitialize();
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    ZetSocketTimerLoop loop;
    ZetSocketTimerLoopConstruct(&loop, "BenchLoop", 0, allocator);
    ZetUdpTransport udp;
    ZetUdpTransportConstruct(&udp, ZetSocketTimerLoopGetSocketEngine(&loop), allocator);
    ZetTransport *transport = ZetUdpTransportGetTransport(&udp);
    ZetProtocolStackTransportConfig config;
    ZetProtocolStackTransportConfigConstructUnreliable(&config);
    config.aggregationDelay = 0;
    Pair pair;
    ZetSocketAddress bound{};
    for (ZetProtocolStack *s : {&pair.a, &pair.b}) {
        ZetProtocolStackConstruct(s, ZetSocketTimerLoopGetTimerManager(&loop), &pair, allocator);
        ZetProtocolStackSetRequestHandler(s, Pair::Answer);
        ZetProtocolStackAddTransport(s, transport, &config);
        ZetSocketAddress any;
        // Port 0 lets the system choose a free port, so the actual address has to be read back
        // from the socket.
        ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
        ZetTransportAddress local;
        ZetTransportAddressConstructFromSocketAddress(&local, transport, &any);
        ZetTransportSocket *socket = ZetProtocolStackAddListener(s, s == &pair.a ? "a" : "b", transport, &local);
        ZetTransportAddressDestruct(&local);
        ZetTransportAddress mine;
        ZetTransportSocketGetLocalAddress(socket, &mine);
        // Overwritten on each pass. The loop handles a first and b second, so afterwards this is
        // b's address, the one that a sends to.
        bound = mine.socketAddress;
        ZetTransportAddressDestruct(&mine);
        ZetProtocolStackStart(s);
    }
    ZetTransportAddress to;
    ZetTransportAddressConstructFromSocketAddress(&to, transport, &bound);
    ZetRemoteEntity *r = ZetProtocolStackGetRemoteByUri(&pair.a, "b", transport, &to);
    ZetTransportAddressDestruct(&to);
    // Nothing has to be carried by hand here: the loop thread moves the datagrams, and this thread
    // only yields until the count changes.
    RoundTrips(state, &pair, r, [] { std::this_thread::yield(); });
    pair.Close(r);
    // Stops the loop thread before the transport goes away, since the transport was built on this
    // loop's socket engine.
    ZetSocketTimerLoopStop(&loop);
    ZetUdpTransportDestruct(&udp);
    ZetSocketTimerLoopDestruct(&loop);
    ZetProtocolStackUninitialize();
}
BENCHMARK(BM_StackRoundTripUdp)->UseRealTime();

// The floor: a request-sized datagram and a response-sized one between two blocking sockets.
void BM_PlainUdpPingPong(benchmark::State &state) {
    const std::string request = "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request transactionId=\"1\">" +
                                kPayload + "</request></packet>";
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    // The bind used port 0, so this replaces it with the port that was assigned. The client needs
    // it as its destination.
    getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buffer[2048];
        sockaddr_in from{};
        while (!stop.load()) {
            // Reset for each call because recvfrom overwrites it with the size of the sender's
            // address.
            socklen_t n = sizeof from;
            const ssize_t got = recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &n);
            if (got > 0)
                sendto(server, buffer, size_t(got), 0, reinterpret_cast<sockaddr *>(&from), n);
        }
    });
    std::vector<double> latencies;
    char buffer[2048];
    for (auto _ : state) {
        const auto start = Clock::now();
        sendto(client, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
        recv(client, buffer, sizeof buffer, 0);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Report(state, latencies);
    // The flag is set before the extra datagram is sent. The echo thread may be blocked in
    // recvfrom, and the datagram wakes it so that it sees the flag. In the reverse order it could
    // echo the datagram, find the flag still clear and block again, and the join would hang.
    stop = true;
    sendto(client, "x", 1, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    echo.join();
    close(server);
    close(client);
}
BENCHMARK(BM_PlainUdpPingPong)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
