// TCP throughput over loopback: through the TCP transport (asynchronous
// sender, socket engines each on a thread of their own, reads of up to 64 KiB)
// beside a plain blocking socket pair written and read by two threads. With
// two engines the sending and the receiving end each have their loop thread,
// as the pair has its writer and its reader.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "transport/ZetTcpTransport.h"

namespace {

constexpr ZetSizeT kChunk = 64 * 1024;
// Must stay a multiple of kChunk, here 16 chunks: both send loops rely on it to put out exactly
// the number of bytes added to target.
constexpr ZetSizeT kPerIteration = 1024 * 1024;

// Serves either end of the connection: the listening side uses accepted and bytes, the connecting
// side uses connected. The fields are atomic because callbacks on the engine threads write them
// while the benchmark thread polls.
struct Counter {
    // Has to remain the first member, since Of casts the address of this field back to the whole
    // Counter.
    ZetTransportReceiver receiver = &kTable;
    std::atomic<uint64_t> bytes{0};
    std::atomic<ZetTransportConnection *> accepted{nullptr};
    std::atomic<bool> connected{false};

    static Counter *Of(ZetTransportReceiver *r) { return reinterpret_cast<Counter *>(r); }
    static void *New(ZetTransportReceiver *r, ZetTransportSocket *, ZetTransportConnection *c, ZetTransport *) {
        Of(r)->accepted = c;
        return r;
    }
    static void Complete(ZetTransportReceiver *r, ZetTransportConnection *, void *, ZetBool ok) {
        Of(r)->connected = ok != 0;
    }
    static void Closed(ZetTransportReceiver *, ZetTransportConnection *, void *) {}
    static void Data(ZetTransportReceiver *r, ZetTransportConnection *, void *, const uint8_t *, ZetSizeT length,
                     void *, const ZetSocketListenerPacketInfo *) {
        // Relaxed order is enough, as the count publishes no other data.
        Of(r)->bytes.fetch_add(length, std::memory_order_relaxed);
    }
    static void Packet(ZetTransportReceiver *, ZetTransportSocket *, const uint8_t *, ZetSizeT, ZetTransport *,
                       const ZetTransportAddress *, const ZetSocketListenerPacketInfo *) {}
    static const ZetTransportReceiverPlugIn kTable;
};
// The entries are positional and must follow the order of the plug-in table's fields.
const ZetTransportReceiverPlugIn Counter::kTable = {New, Complete, Closed, Data, Packet};

void BM_TcpTransport(benchmark::State &state) {
    ZetOsInitialize();
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    const size_t engineCount = (size_t)state.range(0);
    // Sized once and never grown, because the transport and the loop threads keep using the
    // addresses of its elements.
    std::vector<ZetSocketEngine> engines(engineCount);
    std::vector<ZetSocketEngine *> enginePointers;
    for (ZetSocketEngine &engine : engines) {
        ZetSocketEngineConstruct(&engine, allocator);
        enginePointers.push_back(&engine);
    }
    ZetTcpTransport tcp;
    ZetTcpTransportConstructMultiEngine(&tcp, enginePointers.data(), (uint32_t)engineCount, allocator);
    ZetTransport *transport = ZetTcpTransportGetTransport(&tcp);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    for (ZetSocketEngine &engine : engines)
        loops.emplace_back([&stop, &engine] {
            // Execute may block without limit, so setting stop is not enough to end the loop; the
            // engine must be woken too.
            while (!stop.load())
                ZetSocketEngineExecute(&engine, ZET_TIME_INFINITE);
        });

    Counter server, client;
    ZetSocketAddress local;
    // Port 0 lets the system choose a free port. The real one is read back from the started socket
    // and used as the address to connect to.
    ZetSocketAddressConstructFromString(&local, "127.0.0.1:0");
    ZetTransportAddress address;
    ZetTransportAddressConstructFromSocketAddress(&address, transport, &local);
    ZetTransportSocket *listening = ZetTransportCreateSocket(transport, &address);
    ZetTransportAddressDestruct(&address);
    ZetTransportSocketStart(listening, &server.receiver);
    ZetTransportAddress bound;
    ZetTransportSocketGetLocalAddress(listening, &bound);
    ZetTransportAddress none;
    ZetTransportAddressConstructDefault(&none, transport);
    ZetTransportSocket *outgoing = ZetTransportCreateSocket(transport, &none);
    ZetTransportAddressDestruct(&none);
    ZetTransportSocketStart(outgoing, &client.receiver);
    int32_t status = 0;
    ZetTransportConnection *c = ZetTransportSocketCreateConnection(outgoing, &bound, nullptr, &status);
    ZetTransportAddressDestruct(&bound);
    // The two ends report separately and possibly from different threads, so both are awaited
    // before the timing starts.
    while (!client.connected.load() || server.accepted.load() == nullptr)
        std::this_thread::yield();

    const std::string chunk(kChunk, 'z');
    uint64_t target = 0;
    for (auto _ : state) {
        // A chunk that is refused is offered again in full after a yield, and sent advances only
        // once it has been accepted.
        for (ZetSizeT sent = 0; sent < kPerIteration; sent += kChunk)
            while (!ZetTransportConnectionSend(c, chunk.data(), chunk.size()))
                std::this_thread::yield();
        // The receiver's count is never reset, so the target is cumulative: 3 MiB after the third
        // iteration. Waiting for it makes each iteration cover delivery, not just queueing.
        target += kPerIteration;
        while (server.bytes.load(std::memory_order_relaxed) < target)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));

    ZetTransportSocketDestroyConnection(outgoing, c);
    ZetTransportSocketDestroyConnection(listening, server.accepted.load());
    // Set before the wakeup; in the other order a loop could wake, still read false and block
    // again, and the join would hang.
    stop = true;
    for (size_t i = 0; i < engineCount; ++i) {
        ZetSocketEngineUserWakeup(&engines[i]);
        loops[i].join();
    }
    // From here on no loop thread is running. The sockets go before their transport, and the
    // transport before the engines it was built on.
    ZetTransportDestroySocket(transport, outgoing);
    ZetTransportDestroySocket(transport, listening);
    ZetTcpTransportDestruct(&tcp);
    for (ZetSocketEngine &engine : engines)
        ZetSocketEngineDestruct(&engine);
    ZetOsUninitialize();
}
// The argument is the number of engines. Real time is used because much of the work happens on
// threads whose CPU time the benchmark thread does not show.
BENCHMARK(BM_TcpTransport)->Arg(1)->Arg(2)->UseRealTime();

void BM_BlockingSocketPair(benchmark::State &state) {
    ZetSocketPair pair;
    ZetSocketConstructPair(&pair);
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        char buffer[kChunk];
        ZetSizeT n = 0;
        // A successful read of 0 bytes is the orderly end of the stream and finishes the thread.
        while (ZetSocketReceive(&pair.accepted, buffer, sizeof(buffer), 0, &n) == ZET_SOCKET_STATUS_OK && n != 0)
            received.fetch_add(n, std::memory_order_relaxed);
    });
    const std::string chunk(kChunk, 'z');
    uint64_t target = 0;
    for (auto _ : state) {
        for (ZetSizeT sent = 0; sent < kPerIteration;) {
            ZetSizeT n = 0;
            // A send may take only part of the data. After 40000 bytes the next call starts at
            // offset 40000 with 25536 left, so no call reads past the chunk and the sum lands
            // exactly on kPerIteration.
            ZetSocketSend(&pair.client, chunk.data() + sent % kChunk, kChunk - sent % kChunk, 0, &n);
            sent += n;
        }
        target += kPerIteration;
        while (received.load(std::memory_order_relaxed) < target)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
    // Ends the reader's loop through end of stream; the join must come before the sockets are
    // destructed, as the reader still uses one of them.
    ZetSocketShutdown(&pair.client, SHUT_WR);
    reader.join();
    ZetSocketDestruct(&pair.client);
    ZetSocketDestruct(&pair.accepted);
}
BENCHMARK(BM_BlockingSocketPair)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
