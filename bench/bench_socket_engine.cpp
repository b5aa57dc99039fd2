// UDP datagrams through one socket engine with 1, 100 and 1000 sockets, and the
// cost of a user wake-up, beside a Boost.Asio io_context doing the same on
// loopback.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <array>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/ZetSocketEngine.h"

namespace {

// Compares the socket engine with Boost.Asio on two jobs: delivering UDP datagrams to one of many
// sockets, and waking an idle loop. In the datagram runs a single thread sends one packet, then
// drives the loop until the receiving callback has counted it, so the time covers a whole round
// from send to read. The wake-up runs post a request first and then execute one turn. The two heap
// functions here back the allocator given to the engine.
void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *p, ZetSizeT) { free(p); }

// Receivers are held through unique_ptr because the engine's listener and callback keep pointers
// into them, which must not move when the vector grows.
struct Receiver {
    ZetSocket socket;
    ZetSocketListener listener;
    ZetSocketAddress address;
    int64_t received = 0;
};

// One datagram per readable event, as the UDP transport reads: the engine is
// level-triggered, so a datagram still queued triggers the next cycle.
void OnReadable(ZetSocketListener *listener, void *data) {
    auto *r = static_cast<Receiver *>(data);
    char buffer[2048];
    ZetSizeT n = 0;
    ZetSocketAddress from;
    // Only a successful receive counts, so a failed one leaves the sending loop waiting for
    // another cycle.
    if (ZetSocketReceiveFrom(listener->socket, buffer, sizeof buffer, 0, &n, &from) == ZET_SOCKET_STATUS_OK)
        ++r->received;
}

void BM_EngineUdpDatagrams(benchmark::State &state) {
    const int sockets = (int)state.range(0);
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    ZetSocketEngine engine;
    ZetSocketEngineConstruct(&engine, &heap);
    ZetSocketAddress loopback;
    // Port 0 lets the system pick a free port for each socket; the port it chose is read back into
    // the receiver's address below.
    ZetSocketAddressConstructFromString(&loopback, "127.0.0.1:0");
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < sockets; ++i) {
        auto r = std::make_unique<Receiver>();
        ZetSocketConstructUdpBound(&r->socket, &loopback);
        // The callback runs on the benchmark's only thread, so a read that finds no data has to
        // return instead of blocking.
        ZetSocketSetNonBlocking(&r->socket);
        ZetSocketGetLocalAddress(&r->socket, &r->address);
        ZetSocketListenerConstruct(&r->listener, &r->socket);
        ZetSocketListenerSetCallback(&r->listener, OnReadable, ZET_SOCKET_CONDITION_READABLE, r.get());
        ZetSocketEngineAddListener(&engine, &r->listener);
        receivers.push_back(std::move(r));
    }
    ZetSocket sender;
    ZetSocketConstructUdpBound(&sender, &loopback);
    const char payload[160] = {};
    int64_t sent = 0;
    for (auto _ : state) {
        // Sockets are used in turn: with 100 of them, datagram 250 goes to socket 50 while the
        // other 99 stay idle.
        Receiver *r = receivers[(size_t)(sent % sockets)].get();
        ZetSizeT n;
        ZetSocketSendTo(&sender, payload, sizeof payload, 0, &n, &r->address);
        ++sent;
        // Reading the count after the send loses nothing, because received changes only inside
        // Execute on this same thread.
        const int64_t before = r->received;
        while (r->received == before)
            ZetSocketEngineExecute(&engine, ZET_TIME_INFINITE);
    }
    state.SetItemsProcessed(sent);
    // A listener points at its socket, so it is destroyed first, and the engine goes last.
    for (auto &r : receivers) {
        ZetSocketListenerDestruct(&r->listener);
        ZetSocketDestruct(&r->socket);
    }
    ZetSocketDestruct(&sender);
    ZetSocketEngineDestruct(&engine);
}
BENCHMARK(BM_EngineUdpDatagrams)->Arg(1)->Arg(100)->Arg(1000);

void BM_AsioUdpDatagrams(benchmark::State &state) {
    using boost::asio::ip::udp;
    const int sockets = (int)state.range(0);
    boost::asio::io_context io;
    std::vector<std::unique_ptr<udp::socket>> receivers;
    std::vector<udp::endpoint> endpoints;
    int64_t received = 0;
    // Sized before the first receive is started, since pending receives hold the addresses of
    // these buffers.
    std::vector<std::array<char, 2048>> buffers((size_t)sockets);
    // Shared by all the pending receives; handlers run one at a time on this thread and the value
    // is not read.
    udp::endpoint from;
    // An asynchronous receive delivers one datagram, so the handler arms its socket again. It is a
    // std::function so that the lambda can call itself, and i is captured by value because the
    // handler runs after this call has returned.
    std::function<void(int)> arm = [&](int i) {
        receivers[(size_t)i]->async_receive_from(boost::asio::buffer(buffers[(size_t)i]), from,
                                                 [&, i](const boost::system::error_code &, size_t) {
                                                     ++received;
                                                     arm(i);
                                                 });
    };
    for (int i = 0; i < sockets; ++i) {
        receivers.push_back(std::make_unique<udp::socket>(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)));
        endpoints.push_back(receivers.back()->local_endpoint());
        arm(i);
    }
    udp::socket sender(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const char payload[160] = {};
    int64_t sent = 0;
    for (auto _ : state) {
        sender.send_to(boost::asio::buffer(payload), endpoints[(size_t)(sent % sockets)]);
        ++sent;
        while (received < sent)
            io.run_one();
    }
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_AsioUdpDatagrams)->Arg(1)->Arg(100)->Arg(1000);

void BM_EngineUserWakeup(benchmark::State &state) {
    ZetAllocator heap;
    ZetAllocatorConstruct(&heap, HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr);
    ZetSocketEngine engine;
    ZetSocketEngineConstruct(&engine, &heap);
    for (auto _ : state) {
        // The engine has no listeners here, so this request, made beforehand, is what ends the
        // infinite wait.
        ZetSocketEngineUserWakeup(&engine);
        benchmark::DoNotOptimize(ZetSocketEngineExecute(&engine, ZET_TIME_INFINITE));
    }
    ZetSocketEngineDestruct(&engine);
}
BENCHMARK(BM_EngineUserWakeup);

void BM_AsioPostWakeup(benchmark::State &state) {
    boost::asio::io_context io;
    // Without the guard the context would stop once its last handler had run, and later run_one
    // calls would return at once without running anything.
    auto guard = boost::asio::make_work_guard(io);
    for (auto _ : state) {
        boost::asio::post(io, [] {});
        io.run_one();
    }
}
BENCHMARK(BM_AsioPostWakeup);

} // namespace

BENCHMARK_MAIN();
