// Framed round trips over loopback: a connection of the conference-server
// connection manager (framer, connection lock, callback guard, socket-engine
// thread) beside a plain blocking socket that writes the same 8-byte-header
// frames and reads each echo back, the floor a user could write by hand. Both
// talk to the same in-process echo server; one round trip per iteration.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "ZetBenchEchoServer.h"
#include "ZetBenchRatio.h"
#include "conference-server/ZetCsConnMgr.h"

namespace {

// Bytes behind the 8-byte header, so one frame is 264 bytes long.
constexpr size_t kPayload = 256;

// The link between the two threads: Message raises it when an echo arrives, and the benchmark
// thread watches it. It is atomic because neither side takes a lock.
std::atomic<uint64_t> gEchoes{0};

void Established(ZetCsConnMgrConn *, void *) {}
void Closed(ZetCsConnMgrConn *, void *) {}
// Called once per received message, so one increment stands for one complete round trip; the
// content is ignored.
void Message(ZetCsConnMgrConn *, void *, const uint8_t *, ZetSizeT) { gEchoes.fetch_add(1); }
void NewConnection(ZetCsConnMgr *, void *, ZetCsConnMgrConn *) {}

void BM_ConnMgrRoundTrip(benchmark::State &state) {
    ZetCsConnMgrInitialize();
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    ZetBenchEchoServer echo;
    ZetTimerManager timers;
    // The connection manager is given these timers, so they are built before it and destructed
    // after it.
    ZetTimerManagerConstruct(&timers, 16, 1, allocator);
    const ZetCsConnMgrConnCallbacks callbacks{Established, Closed, Message};
    ZetCsConnMgr manager;
    ZetCsConnMgrConstruct(&manager, &timers, 1, 0, nullptr, -1, ZET_FALSE, ZET_TRUE, 0, &callbacks, NewConnection,
                          nullptr, allocator);
    ZetCsConnMgrStart(&manager);
    ZetCsConnMgrConn *c = ZetCsConnMgrNewConn(&manager, ZET_FALSE, nullptr);
    ZetString to;
    ZetStringConstructFormatted(&to, allocator, "127.0.0.1:%u", (unsigned)echo.port);
    ZetBool complete = ZET_FALSE;
    ZetCsConnMgrEstablishConn(&manager, c, &to, 0, 0, &complete);
    const std::string payload(kPayload, 'x');
    // Sends while connecting are queued; the first echo says the connection is open.
    ZetCsConnMgrConnSendMsg(c, payload.data(), payload.size());
    while (gEchoes.load() < 1)
        std::this_thread::yield();
    for (auto _ : state) {
        // Read before sending, because the echo may arrive before the send call returns. A value
        // read afterwards could already include it, and the loop below would wait forever.
        const uint64_t before = gEchoes.load();
        ZetCsConnMgrConnSendMsg(c, payload.data(), payload.size());
        // With one message under way at a time, any change of the counter is this echo. Yielding
        // lets the thread that delivers it have the core.
        while (gEchoes.load() == before)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations());
    // Taken down from the inside out: the connection, the manager it belongs to, the timers and
    // finally the module.
    ZetCsConnMgrDeleteConn(&manager, c);
    ZetCsConnMgrConnRelease(c);
    ZetStringDestruct(&to);
    ZetCsConnMgrDestruct(&manager);
    ZetTimerManagerDestruct(&timers);
    ZetCsConnMgrUninitialize();
}
// Wall-clock time, since much of a round trip is spent on other threads, which this thread's CPU
// time would not show.
BENCHMARK(BM_ConnMgrRoundTrip)->UseRealTime();

// TCP may deliver a frame in pieces, so reading goes on until length bytes are there: 200 bytes of
// 256 lead to a second read for 56. End of stream or an error gives false.
bool ReadAll(int fd, uint8_t *to, size_t length) {
    for (size_t got = 0; got < length;) {
        const ssize_t r = read(fd, to + got, length - got);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

void BM_BlockingSocketRoundTrip(benchmark::State &state) {
    ZetBenchEchoServer echo;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(echo.port);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int one = 1;
    // Turns off Nagle's algorithm, so that a small frame is not held back to be merged with later
    // data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> frame(8 + kPayload, 'x'), back(frame.size());
    // The last four bytes hold the payload length, high byte first and without the header: 256
    // becomes 0, 0, 1, 0. The reading side puts it together with the matching shifts.
    const uint8_t header[8] = {'Z', 'E', 0, 0, 0, 0, uint8_t(kPayload >> 8), uint8_t(kPayload)};
    std::copy(header, header + 8, frame.begin());
    for (auto _ : state) {
        // The frame goes out in a single write, and a short count is treated as a failure rather
        // than continued.
        if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size()))
            state.SkipWithError("write failed");
        uint8_t got[8];
        // The header first, then as many bytes as it announces.
        if (!ReadAll(fd, got, 8) ||
            !ReadAll(fd, back.data(),
                     size_t(got[4]) << 24 | size_t(got[5]) << 16 | size_t(got[6]) << 8 | size_t(got[7])))
            state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}
BENCHMARK(BM_BlockingSocketRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // UseRealTime adds "/real_time" to the reported names, so they are spelled that way here. The
    // blocking socket comes first as the baseline.
    reporter.PrintRatios({{"framed round trip, blocking socket / connection manager", "BM_BlockingSocketRoundTrip/real_time",
                           "BM_ConnMgrRoundTrip/real_time"}});
    benchmark::Shutdown();
    return 0;
}
