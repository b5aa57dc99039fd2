// Crash filter: child processes that fault leave their report in the log folder.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "app/AppCrashFilter.h"
#include "app/AppLogSettings.h"
#include "support/ZetToolRun.h"
#include "Os/ZetMemory.h"

namespace {

// True when text holds shape somewhere: '#' a decimal digit, 'X' an upper-case
// hexadecimal digit, any other character itself.
bool Has(const std::string &text, const std::string &shape) {
    // Comparing by addition keeps the bound right when shape is longer than text: the loop never
    // starts, where a size_t subtraction would wrap to a huge number.
    for (size_t at = 0; at + shape.size() <= text.size(); ++at) {
        size_t i = 0;
        for (; i < shape.size(); ++i) {
            const char c = text[at + i];
            if (shape[i] == '#' ? !isdigit(c)
                : shape[i] == 'X' ? !(isdigit(c) || (c >= 'A' && c <= 'F'))
                                  : c != shape[i])
                break;
        }
        // The inner loop stops early on a mismatch, so i reaches the full length only when every
        // character fitted.
        if (i == shape.size())
            return true;
    }
    return false;
}

// Deep enough to run out of any stack; the limit only tells the compiler it ends.
volatile int depthLimit = 1 << 30;
// Adding frame[0] after the call returns keeps each frame in use, so the recursion cannot become a
// loop. With 1 KiB or more per level, an 8 MiB stack is gone after at most about 8000 levels.
int Recurse(int depth) {
    volatile char frame[1024];
    frame[0] = char(depth);
    return depth < depthLimit ? Recurse(depth + 1) + frame[0] : 0;
}

class AppCrashFilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/appcrash_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The slash is part of the value because file names are appended to it directly.
        folder = std::string(pattern) + "/";
    }
    void TearDown() override { ZetRunToolOnDocuments({}, "rm -rf " + folder); }

    // Runs fault in a child with the filter installed over a file log in the folder;
    // returns the report's text.
    std::string Crash(void (*fault)(), int expectedSignal) {
        // The fault ends only the child. A plain function pointer is taken, so the lambdas passed
        // in cannot capture anything.
        pid_t child = fork();
        if (child == 0) {
            rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            ZetLogInitialize();
            ZetAllocator heap;
            ZetMemoryAllocatorConstruct(&heap);
            AppFileLogListener listener;
            // The exit codes 3 and 4 tell a failed setup from a fault that did not kill. Both fail
            // the signal check below, which prints the raw status: 768 for 3, 1024 for 4.
            if (AppFileLogListenerConstruct(&listener, folder.c_str(), "T_", -1, &heap) == nullptr)
                _exit(3);
            AppCrashFilterInstall("NorvuTest", "1.2.3.4", 0);
            fault();
            _exit(4);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        // The filter has to let the process die of the original signal after writing its report.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == expectedSignal) << status;
        std::string text, dump;
        DIR *d = opendir(folder.c_str());
        while (const dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.starts_with("Exception_") && name.ends_with(".log")) {
                // Has accepts a match anywhere, so the length pins the whole name: 10 for
                // "Exception_", 14 digits and 4 for ".log" make 28.
                EXPECT_TRUE(name.size() == 28 && Has(name, "Exception_##############.log")) << name;
                std::ifstream in(folder + name, std::ios::binary);
                std::stringstream s;
                s << in.rdbuf();
                text = s.str();
            }
            if (name.starts_with("Exception_") && name.ends_with(".dmp"))
                dump = name;
        }
        closedir(d);
        EXPECT_FALSE(dump.empty());
        return text;
    }

    std::string folder;
};

TEST_F(AppCrashFilterTest, AFaultLeavesAReportWithRegistersAndStackWords) {
    // A page nobody may touch: a real fault the sanitizers do not claim first.
    std::string report = Crash(
        [] {
            void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int *>(page) = 1;
        },
        SIGSEGV);
    EXPECT_TRUE(report.starts_with("NorvuTest (Tag: 1.2.3.4) crashed on ")) << report;
    EXPECT_TRUE(Has(report, " crashed on ####-##-## ##:##:##.###\r\n")) << report;
    EXPECT_TRUE(Has(report, "# total Kbytes of physical memory.\r\n"));
    // 0000000B is 11, the number of SIGSEGV.
    EXPECT_TRUE(Has(report, "Exception 0000000B at address XXXXXXXXXXXXXXXX\r\n"));
    EXPECT_TRUE(Has(report, "\r\nRIP=XXXXXXXXXXXXXXXX\r\n"));
    // The search leaves out the leading X of the register name, since X in a shape stands for a
    // hexadecimal digit.
    EXPECT_TRUE(Has(report, "MM15=" + std::string(32, 'X') + "\r\n")); // XMM15
    const size_t dump = report.find("Stack dump:\r\n");
    ASSERT_NE(dump, std::string::npos);
    // 13 is the length of the heading with its line end.
    const std::string words = report.substr(dump + 13);
    // Each line takes 16 + 2 + 16 + 2 = 36 characters, so 32 lines make 1152 and nothing may
    // follow them.
    ASSERT_EQ(words.size(), 32u * 36u);
    for (size_t i = 0; i < 32; ++i)
        EXPECT_TRUE(Has(words.substr(36 * i, 36), "XXXXXXXXXXXXXXXX: XXXXXXXXXXXXXXXX\r\n")) << i;
}

TEST_F(AppCrashFilterTest, AStackOverflowLeavesNoStackWords) {
    std::string report = Crash([] { Recurse(0); }, SIGSEGV);
    ASSERT_FALSE(report.empty());
    // The heading must be the very end of the report. On failure only the last 200 characters are
    // printed.
    EXPECT_TRUE(report.ends_with("Stack dump:\r\n")) << report.substr(report.size() > 200 ? report.size() - 200 : 0);
}

TEST_F(AppCrashFilterTest, StopPutsThePreviousHandlerBack) {
    struct sigaction mine {}, seen {};
    mine.sa_handler = [](int) {};
    sigemptyset(&mine.sa_mask);
    struct sigaction saved {};
    // The disposition found here is kept in saved and put back at the end, so that later tests in
    // this process do not inherit the handler.
    sigaction(SIGBUS, &mine, &saved);
    ASSERT_TRUE(AppCrashFilterInstall("NorvuTest", "1", 0));
    sigaction(SIGBUS, nullptr, &seen);
    EXPECT_NE(seen.sa_handler, mine.sa_handler);
    AppCrashFilterUninstall();
    sigaction(SIGBUS, nullptr, &seen);
    EXPECT_EQ(seen.sa_handler, mine.sa_handler);
    sigaction(SIGBUS, &saved, nullptr);
}

} // namespace
