// Request round trips over loopback: a contact of the contact manager (request
// table, time-out timer, contact lock and guard, completion by number) beside
// a bare connection of the connection manager that sends the same frames, both
// to the same in-process echo server; one round trip per iteration. The ratio
// is the contact manager's own cost on top of the connection it uses.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "Os/ZetMemory.h"
#include "ZetBenchEchoServer.h"
#include "ZetBenchRatio.h"
#include "conference-server/ZetCsContactMgr.h"

namespace {

constexpr size_t kPayload = 256;
// Passed with each request. A request that ran into it would end up in ContactTimedOut, which
// counts nothing.
constexpr ZetTime kTimeout = 10000000000LL; // never reached

// Shared by both benchmarks and raised by their message callbacks while the benchmark thread spins
// on it, hence atomic. It is never reset: a round trip only compares it with the value it read
// before sending.
std::atomic<uint64_t> gAnswers{0};

// Contact manager: each echo completes the request whose number it carries.
void ContactMessage(ZetCsContactMgrContact *contact, void *, ZetCsConnMgrConn *, const uint8_t *data,
                    ZetSizeT length) {
    // Stays 0 for a frame shorter than four bytes. The benchmark numbers its requests from 1, so
    // such a frame names none of them.
    uint32_t number = 0;
    if (length >= sizeof number)
        memcpy(&number, data, sizeof number);
    // Only a completion the contact accepts is counted, so a round trip includes finding the
    // request by its number and not just receiving the echo.
    if (ZetCsContactMgrContactRequestComplete(contact, number, nullptr, nullptr))
        gAnswers.fetch_add(1);
}
// Must leave gAnswers alone: counting a time-out here would end a round trip that had no echo.
void ContactTimedOut(ZetCsContactMgrContact *, void *, uint32_t, int32_t, void *) {}
void Unclaimed(ZetCsContactMgr *, void *, ZetCsConnMgrConn *, const uint8_t *, ZetSizeT) {}

void BM_ContactMgrRequestRoundTrip(benchmark::State &state) {
    ZetCsContactMgrInitialize();
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    // Declared before the timers and the manager and destroyed at the end of the function, so the
    // server is still there while the manager below is taken down.
    ZetBenchEchoServer echo;
    ZetTimerThreadPool timers;
    ZetTimerThreadPoolConstruct(&timers, "BenchTimer", 0, 1, allocator);
    const ZetCsContactMgrCallbacks callbacks{ContactMessage, ContactTimedOut};
    ZetCsContactMgr manager;
    ZetCsContactMgrConstruct(&manager, ZetTimerThreadPoolGetTimerManager(&timers), 1, 0, nullptr, -1, ZET_FALSE,
                             &callbacks, Unclaimed, nullptr, allocator);
    ZetCsContactMgrStart(&manager);
    ZetString id, to;
    ZetStringConstructCStr(&id, "echo", allocator);
    ZetStringConstructFormatted(&to, allocator, "127.0.0.1:%u", (unsigned)echo.port);
    ZetCsContactMgrContact *contact = ZetCsContactMgrNewContact(&manager, &id, ZET_FALSE, nullptr);
    ZetCsContactMgrConnectToContact(&manager, contact, &to, 5000000000LL, ZET_TRUE, 10, ZET_FALSE, nullptr, nullptr,
                                    nullptr, nullptr);
    std::string payload(kPayload, 'x');
    uint32_t number = 0;
    auto roundTrip = [&] {
        // Read before the request goes out. Read afterwards, it could already include a fast echo,
        // and the loop below would wait for a change that has happened.
        const uint64_t before = gAnswers.load();
        ++number;
        // The number takes the first four of the 256 bytes, in the machine's own byte order, which
        // is how ContactMessage copies it out again. The echo server runs in this process, so no
        // conversion is needed.
        memcpy(payload.data(), &number, sizeof number);
        if (!ZetCsContactMgrContactSendRequest(contact, number, 0, nullptr, kTimeout, payload.data(),
                                               payload.size()))
            state.SkipWithError("request refused");
        // Only one request is under way at a time, so any change of the counter is the answer to
        // this one. Yielding lets the threads that deliver the echo run.
        while (gAnswers.load() == before)
            std::this_thread::yield();
    };
    roundTrip(); // the first answer says the connection is open
    for (auto _ : state)
        roundTrip();
    // One item per iteration makes the rate round trips per second; the opening round trip above
    // is outside the count.
    state.SetItemsProcessed(state.iterations());
    // The contact is deleted and released while its manager still exists, and the timer pool goes
    // after the manager, which was constructed on its timer manager.
    ZetCsContactMgrDeleteContact(&manager, contact);
    ZetCsContactMgrContactRelease(contact);
    ZetStringDestruct(&to);
    ZetStringDestruct(&id);
    ZetCsContactMgrDestruct(&manager);
    ZetTimerThreadPoolDestruct(&timers);
    ZetCsContactMgrUninitialize();
}
// Much of a round trip passes on other threads, so wall-clock time is measured instead of this
// thread's CPU time. UseRealTime also appends "/real_time" to the name, which main needs for its
// lookup.
BENCHMARK(BM_ContactMgrRequestRoundTrip)->UseRealTime();

// The same frames on a bare connection: what the contact manager builds on.
void Established(ZetCsConnMgrConn *, void *) {}
void Closed(ZetCsConnMgrConn *, void *) {}
// Counts each message without looking at its content. Reading a number and finding its request is
// the part that belongs to the contact manager's side of the ratio.
void Message(ZetCsConnMgrConn *, void *, const uint8_t *, ZetSizeT) { gAnswers.fetch_add(1); }
void NewConnection(ZetCsConnMgr *, void *, ZetCsConnMgrConn *) {}

void BM_ConnMgrRoundTrip(benchmark::State &state) {
    ZetCsConnMgrInitialize();
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    ZetBenchEchoServer echo;
    ZetTimerThreadPool timers;
    ZetTimerThreadPoolConstruct(&timers, "BenchTimer", 0, 1, allocator);
    const ZetCsConnMgrConnCallbacks callbacks{Established, Closed, Message};
    ZetCsConnMgr manager;
    ZetCsConnMgrConstruct(&manager, ZetTimerThreadPoolGetTimerManager(&timers), 1, 0, nullptr, -1, ZET_FALSE,
                          ZET_TRUE, 0, &callbacks, NewConnection, nullptr, allocator);
    ZetCsConnMgrStart(&manager);
    ZetCsConnMgrConn *c = ZetCsConnMgrNewConn(&manager, ZET_FALSE, nullptr);
    ZetString to;
    ZetStringConstructFormatted(&to, allocator, "127.0.0.1:%u", (unsigned)echo.port);
    ZetBool complete = ZET_FALSE;
    ZetCsConnMgrEstablishConn(&manager, c, &to, 20000000000LL, 0, &complete);
    // Same 256 bytes as on the contact side, but constant, since no request number is written into
    // it.
    const std::string payload(kPayload, 'x');
    auto roundTrip = [&] {
        const uint64_t before = gAnswers.load();
        ZetCsConnMgrConnSendMsg(c, payload.data(), payload.size());
        while (gAnswers.load() == before)
            std::this_thread::yield();
    };
    // Run once before timing, so that setting up the connection is not part of the first measured
    // iteration.
    roundTrip();
    for (auto _ : state)
        roundTrip();
    state.SetItemsProcessed(state.iterations());
    // Same order as in the other benchmark: connection first, then its manager, then the timers
    // the manager was constructed on.
    ZetCsConnMgrDeleteConn(&manager, c);
    ZetCsConnMgrConnRelease(c);
    ZetStringDestruct(&to);
    ZetCsConnMgrDestruct(&manager);
    ZetTimerThreadPoolDestruct(&timers);
    ZetCsConnMgrUninitialize();
}
BENCHMARK(BM_ConnMgrRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must be the full registered ones, suffix included. Renaming a benchmark or
    // dropping UseRealTime means changing them here too.
    reporter.PrintRatios({{"request round trip, connection manager / contact manager", "BM_ConnMgrRoundTrip/real_time",
                           "BM_ContactMgrRequestRoundTrip/real_time"}});
    benchmark::Shutdown();
    return 0;
}
