// Outside programs as test peers (openssl, coturn's turnserver, tinyproxy,
// python3 with aioice). Every peer is found on PATH the same way; a missing one
// skips its test, or fails it naming the program when CI=true. A started peer is
// waited on through its own output or socket, never for a fixed time, and is
// stopped when its object goes: on every way out of a test, failed assertions too.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How long a peer may take to come up or to go; only a hang reaches it, so it
// is generous enough for a loaded two-core machine under the sanitizers.
inline constexpr std::chrono::milliseconds kZetTestPeerBound{60000};

struct ZetTestPeerProgram {
    const char *program;            // looked up on PATH
    std::vector<std::string> probe; // when not empty, arguments it must run with and succeed
    const char *what;               // how a missing one is named
};

inline const ZetTestPeerProgram kZetTestOpenssl{"openssl", {}, "openssl (package openssl)"};
inline const ZetTestPeerProgram kZetTestTurnserver{"turnserver", {}, "turnserver (package coturn)"};
inline const ZetTestPeerProgram kZetTestTinyproxy{"tinyproxy", {}, "tinyproxy (package tinyproxy-bin)"};
inline const ZetTestPeerProgram kZetTestAioice{
    "python3", {"-c", "import aioice"}, "python3 that imports aioice (package python3-aioice)"};

// The first executable of that name in a PATH entry that passes the probe; "" when none.
std::string ZetTestPeerFind(const ZetTestPeerProgram &peer);
// True under CI (CI=true): a missing peer fails there instead of skipping.
bool ZetTestPeerRequired();

// Declares `path` as the peer's program, or ends the test: skipped, or failed under CI.
#define ZET_TEST_PEER_FIND(path, peer)                                                                   \
    const std::string path = ZetTestPeerFind(peer);                                                    \
    if (path.empty()) {                                                                                \
        if (ZetTestPeerRequired())                                                                     \
            FAIL() << "test peer missing under CI: " << (peer).what << " not found on PATH";           \
        else                                                                                           \
            GTEST_SKIP() << "test peer missing: " << (peer).what << " not found on PATH";              \
    }

// A pidfd for any process, readable once it has ended; -1 when the kernel has none.
int ZetTestPeerPidfdOpen(pid_t pid);

// A loopback port that was free a moment ago; type is SOCK_STREAM or SOCK_DGRAM; 0 on failure.
uint16_t ZetTestPeerFreePort(int type);
// Calls start with a free port until a peer comes up on it (another process can
// take the port between the probe and the peer's bind); the port, or 0 after three tries.
uint16_t ZetTestPeerStartOnFreePort(int type, const std::function<bool(uint16_t port)> &start);

// How a peer is started beyond its arguments.
struct ZetTestPeerOptions {
    std::vector<std::string> environment; // "NAME=value", added to the test's own or replacing it
    std::string errorPath;                // standard error to this file instead of among the output
};

// One peer process in a process group of its own, its standard input on a
// pipe, its standard output and error read by a thread of its own (so a
// talkative peer never blocks on a full pipe).
class ZetTestPeerProcess {
  public:
    ZetTestPeerProcess() = default;
    ZetTestPeerProcess(const ZetTestPeerProcess &) = delete;
    ZetTestPeerProcess &operator=(const ZetTestPeerProcess &) = delete;
    ~ZetTestPeerProcess() { Stop(); }

    // Starts path with the arguments (after stopping a peer started before).
    bool Start(const std::string &path, const std::vector<std::string> &arguments,
               const ZetTestPeerOptions &options = {});
    // Waits until a line of its output holds text; false when it ends or the bound passes first.
    bool WaitForLine(const std::string &text, std::chrono::milliseconds bound = kZetTestPeerBound);
    // The same for the first line match takes; match sees each whole line with its
    // index from the first, in order, under the peer's lock (it must not call the peer).
    bool WaitForLineMatching(const std::function<bool(size_t index, const std::string &line)> &match,
                             std::chrono::milliseconds bound = kZetTestPeerBound);
    // The next whole line of output not taken yet, without waiting.
    bool TryLine(std::string *line);
    // All it has written so far, for failure messages.
    std::string Output() const;
    // Writes to its standard input; false once it is gone.
    bool Write(const std::string &text);
    // Closes its standard input: it reads the end.
    void CloseInput();
    // Waits for it to end by itself and for its output to be read whole: its exit
    // status, or -1 (a signal, or the bound passed).
    int Wait(std::chrono::milliseconds bound = kZetTestPeerBound);
    // Ends the group (SIGTERM, SIGKILL when the bound passes) and reaps it.
    void Stop();

  private:
    static constexpr int kRunning = -2;
    void Read();
    // Collects it once it has ended: its exit status, -1 for a signal, or kRunning when the bound passed.
    int Reap(std::chrono::milliseconds bound);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_ = -1;
    int output_ = -1;
    int wake_ = -1; // ends the reader
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    size_t taken_ = 0;
    bool ended_ = false;
};

// Runs a program to its end with no input: its exit status, or -1.
int ZetTestPeerRun(const std::string &path, const std::vector<std::string> &arguments);
