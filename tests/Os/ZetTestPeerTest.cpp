// The shared test-peer helper (tests/support/ZetTestPeer.h), tested here in
// the lowest test program: how a peer is found, what a missing one does to its
// test in and out of CI, and that a started peer is waited on and stopped.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/ZetTestPeer.h"

namespace {

// An environment variable set for one scope and put back after it.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char *name_;
    bool had_;
    std::string old_;
};

class TestPeerFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zetpeerXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

    // A folder holding "tool": a script exiting with status, or a file without the execute bit.
    std::string Folder(const std::string &name, int status, bool executable = true) {
        const std::string folder = root_ + "/" + name;
        mkdir(folder.c_str(), 0700);
        std::ofstream(folder + "/tool") << "#!/bin/sh\nexit " << status << "\n";
        chmod((folder + "/tool").c_str(), executable ? 0700 : 0600);
        return folder;
    }

    std::string root_;
};

TEST_F(TestPeerFolders, TheFirstPathEntryThatRunsAndPassesTheProbeWins) {
    const std::string plain = Folder("plain", 0, false), failing = Folder("failing", 1), passing = Folder("passing", 0),
                      later = Folder("later", 0), empty = root_ + "/empty";
    mkdir(empty.c_str(), 0700);
    const ZetTestPeerProgram bare{"tool", {}, "tool"};
    const ZetTestPeerProgram probed{"tool", {"--probe"}, "tool that passes"};
    struct Case {
        std::string path;
        const ZetTestPeerProgram *peer;
        std::string found;
    } cases[] = {
        {plain + ":" + failing + ":" + passing, &bare, failing + "/tool"},
        {plain + ":" + failing + ":" + passing + ":" + later, &probed, passing + "/tool"},
        {empty + ":" + later, &probed, later + "/tool"},
        {plain + ":" + failing, &probed, ""},
        {empty, &bare, ""},
        {"", &bare, ""},
    };
    for (const Case &c : cases) {
        ScopedEnv path("PATH", c.path.c_str());
        EXPECT_EQ(ZetTestPeerFind(*c.peer), c.found) << c.path;
    }
}

const ZetTestPeerProgram kMissing{"zet-no-such-program", {}, "zet-no-such-program (package none)"};

void NeedsTheMissingPeer(bool *ran) {
    ZET_TEST_PEER_FIND(program, kMissing);
    *ran = !program.empty();
}

TEST(TestPeer, AMissingPeerSkipsAndUnderCiFailsNamingIt) {
    const struct {
        const char *ci;
        ::testing::TestPartResult::Type result;
    } cases[] = {
        {nullptr, ::testing::TestPartResult::kSkip},
        {"false", ::testing::TestPartResult::kSkip},
        {"true", ::testing::TestPartResult::kFatalFailure},
        {"1", ::testing::TestPartResult::kFatalFailure},
    };
    for (const auto &c : cases) {
        ScopedEnv ci("CI", c.ci);
        ::testing::TestPartResultArray results;
        bool ran = false;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            NeedsTheMissingPeer(&ran);
        }
        SCOPED_TRACE(c.ci != nullptr ? c.ci : "CI unset");
        EXPECT_FALSE(ran);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.GetTestPartResult(0).type(), c.result);
        EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("zet-no-such-program (package none)"),
                  std::string::npos)
            << results.GetTestPartResult(0).message();
    }
}

// Whether a process ends within the bound, seen through a pidfd (it need not be our child).
bool Ends(int pidfd) {
    pollfd exited = {pidfd, POLLIN, 0};
    return poll(&exited, 1, static_cast<int>(kZetTestPeerBound.count())) == 1;
}

TEST(TestPeer, APeerIsWaitedOnThroughItsOutputAndStoppedWithItsGroup) {
    int peer = -1, child = -1;
    {
        ZetTestPeerProcess process;
        // The peer starts a child of its own, then echoes its input.
        // (Its output elsewhere: tail ends by itself once the pipe it writes to closes.)
        ASSERT_TRUE(process.Start(
            "/bin/sh", {"-c", "tail -f /dev/null >/dev/null 2>&1 & echo \"$$ $!\"; echo ready; exec cat"}));
        ASSERT_TRUE(process.WaitForLine("ready")) << process.Output();
        std::string line;
        ASSERT_TRUE(process.TryLine(&line));
        pid_t peerId = 0, childId = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%d %d", &peerId, &childId), 2) << line;
        peer = ZetTestPeerPidfdOpen(peerId);
        child = ZetTestPeerPidfdOpen(childId);
        ASSERT_GE(peer, 0);
        ASSERT_GE(child, 0);
        ASSERT_TRUE(process.TryLine(&line));
        EXPECT_EQ(line, "ready");
        EXPECT_FALSE(process.TryLine(&line)) << "nothing more yet";
        ASSERT_TRUE(process.Write("ping\n"));
        ASSERT_TRUE(process.WaitForLine("ping")) << process.Output();
        ASSERT_TRUE(process.TryLine(&line));
        EXPECT_EQ(line, "ping");
    }
    EXPECT_TRUE(Ends(peer));
    EXPECT_TRUE(Ends(child)) << "the peer's own child goes with its group";
    close(peer);
    close(child);
}

TEST(TestPeer, APeerThatEndsBeforeItsReadyLineIsNotWaitedForToTheBound) {
    ZetTestPeerProcess process;
    ASSERT_TRUE(process.Start("/bin/sh", {"-c", "echo starting; exit 3"}));
    EXPECT_FALSE(process.WaitForLine("ready", std::chrono::hours(1)));
    EXPECT_EQ(process.Wait(), 3);
    EXPECT_EQ(process.Output(), "starting\n");
    EXPECT_FALSE(process.Start("/nonexistent/program", {}));
    EXPECT_EQ(ZetTestPeerRun("/bin/sh", {"-c", "read line; exit 7"}), 7) << "its input is closed";
}

} // namespace
