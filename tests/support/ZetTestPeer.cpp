// Test peers: PATH look-up, process start with a reader thread, bounded waits
// on the peer's own exit through a pidfd, and clean-up of its process group.
#include "support/ZetTestPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

extern char **environ;

namespace {

// poll takes its limit as an int, so a bound above 0x7fffffff milliseconds becomes -1, which poll
// reads as no limit.
int Milliseconds(std::chrono::milliseconds bound) {
    return bound.count() > 0x7fffffff ? -1 : static_cast<int>(bound.count());
}

// Leaves -1 behind, so closing twice does nothing the second time: Stop can follow CloseInput.
void CloseFd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

} // namespace

std::string ZetTestPeerFind(const ZetTestPeerProgram &peer) {
    const char *path = getenv("PATH");
    if (path == nullptr)
        return "";
    const std::string entries = path;
    // The <= lets a trailing colon count as a last, empty entry: for "/bin:" at takes the values 0
    // and 5, and 5 gives ".".
    for (size_t at = 0; at <= entries.size();) {
        size_t end = entries.find(':', at);
        if (end == std::string::npos)
            end = entries.size();
        // An empty entry is the current folder, as for the shell.
        const std::string folder = end > at ? entries.substr(at, end - at) : ".";
        const std::string candidate = folder + "/" + peer.program;
        struct stat info;
        // The probe comes last because it starts a process. A candidate that fails it is passed
        // over and the search goes on in the next folder.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0 &&
            (peer.probe.empty() || ZetTestPeerRun(candidate, peer.probe) == 0))
            return candidate;
        at = end + 1;
    }
    return "";
}

bool ZetTestPeerRequired() {
    const char *ci = getenv("CI");
    // The case of "true" does not matter; other values, such as "yes", do not count.
    return ci != nullptr && (strcasecmp(ci, "true") == 0 || strcmp(ci, "1") == 0);
}

int ZetTestPeerPidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

uint16_t ZetTestPeerFreePort(int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    // The address still has port 0, so bind picks a free port and getsockname reads it back.
    // Closing the socket gives the port up again.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

uint16_t ZetTestPeerStartOnFreePort(int type, const std::function<bool(uint16_t port)> &start) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint16_t port = ZetTestPeerFreePort(type);
        // Each attempt asks for a new port, so start must return false when its peer did not come
        // up, and must be able to run up to three times.
        if (port != 0 && start(port))
            return port;
    }
    return 0;
}

bool ZetTestPeerProcess::Start(const std::string &path, const std::vector<std::string> &arguments,
                               const ZetTestPeerOptions &options) {
    // Joins an earlier reader and closes its descriptors before the members that hold them are
    // overwritten.
    Stop();
    // A peer that goes away while we write to it must not take the test with it.
    static const bool kPipeSignalIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)kPipeSignalIgnored;
    wake_ = eventfd(0, EFD_CLOEXEC);
    int in[2], out[2];
    // Close-on-exec keeps these ends out of the peer and of programs started in parallel; a stray
    // copy of the write end would keep a peer from seeing its input end. The dup2 actions below
    // make copies 0, 1 and 2 without the flag.
    if (wake_ < 0 || pipe2(in, O_CLOEXEC) != 0) {
        CloseFd(&wake_);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        CloseFd(&wake_);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.errorPath.empty())
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, options.errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Its own process group, so that Stop reaches whatever it starts; the
    // signal state of a test thread is not passed on.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the peer's pid, which is why Stop can signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, pipeSignal;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigemptyset(&pipeSignal);
    // An ignored signal stays ignored across exec, so SIGPIPE, ignored in this process, is put
    // back to its default for the peer.
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = options.environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        // The name keeps its "=", so a given "HOME2=x" does not replace "HOME=/root", while
        // "HOME=/tmp" does.
        const std::string name = std::string(*entry).substr(0, std::string(*entry).find('=') + 1);
        bool replaced = false;
        for (const std::string &given : options.environment)
            replaced = replaced || given.compare(0, name.size(), name) == 0;
        if (!replaced)
            environment.emplace_back(*entry);
    }
    // The pointers are taken only once environment is complete: adding to it later could move the
    // strings and leave envp dangling.
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent gives up its copies of the peer's ends. With out[1] still open here, the reader
    // would never see the end of the output.
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(in[1]);
        close(out[0]);
        CloseFd(&wake_);
        return false;
    }
    input_ = in[1];
    output_ = out[0];
    // Without a pidfd (an old kernel) the waits for its end are not bounded.
    pidfd_ = ZetTestPeerPidfdOpen(pid_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.clear();
        taken_ = 0;
        ended_ = false;
    }
    // The reader uses output_ and wake_ without the lock, so it starts after they are set, and
    // Stop closes them only after joining it.
    reader_ = std::thread([this] { Read(); });
    return true;
}

void ZetTestPeerProcess::Read() {
    pollfd watched[2] = {{output_, POLLIN, 0}, {wake_, POLLIN, 0}};
    char buffer[4096];
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The wake-up is looked at before the output, so Stop ends the reader even while a process
        // keeps writing; what is still in the pipe is then dropped.
        if (watched[1].revents != 0)
            break;
        const ssize_t n = read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Reached on each way out of the loop, so waiters are released however reading ended.
    ended_ = true;
    changed_.notify_all();
}

bool ZetTestPeerProcess::WaitForLine(const std::string &text, std::chrono::milliseconds bound) {
    return WaitForLineMatching(
        [&](size_t, const std::string &line) { return line.find(text) != std::string::npos; }, bound);
}

bool ZetTestPeerProcess::WaitForLineMatching(const std::function<bool(size_t, const std::string &)> &match,
                                             std::chrono::milliseconds bound) {
    // The text is scanned from its first line at each wake-up, so match sees lines it has already
    // turned down again, with the same indexes. An unfinished last line is not offered.
    std::unique_lock<std::mutex> lock(mutex_);
    auto seen = [&] {
        size_t index = 0;
        for (size_t at = 0, end; (end = text_.find('\n', at)) != std::string::npos; at = end + 1)
            if (match(index++, text_.substr(at, end - at)))
                return true;
        return false;
    };
    // match may take what it matched: it is asked until the first yes, never after.
    bool matched = false;
    // The text is scanned before ended_ is looked at, so a line that came in together with the end
    // still counts.
    changed_.wait_for(lock, bound, [&] {
        matched = matched || seen();
        return ended_ || matched;
    });
    return matched;
}

bool ZetTestPeerProcess::TryLine(std::string *line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // taken_ is the offset just past the last line handed out. With "ab\r\ncd" the first call
    // gives "ab" and sets it to 4; the next returns false until the newline after "cd" is there.
    const size_t end = text_.find('\n', taken_);
    if (end == std::string::npos)
        return false;
    *line = text_.substr(taken_, end - taken_);
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    taken_ = end + 1;
    return true;
}

std::string ZetTestPeerProcess::Output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

// A pipe can take part of the text, so the loop goes on from done. Since SIGPIPE is ignored, a
// peer that has gone shows up as a failed write and gives false.
bool ZetTestPeerProcess::Write(const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = input_ >= 0 ? write(input_, text.data() + done, text.size() - done) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ZetTestPeerProcess::CloseInput() { CloseFd(&input_); }

int ZetTestPeerProcess::Reap(std::chrono::milliseconds bound) {
    if (pidfd_ >= 0) {
        pollfd exited = {pidfd_, POLLIN, 0};
        int ready;
        while ((ready = poll(&exited, 1, Milliseconds(bound))) < 0 && errno == EINTR) {
        }
        // pid_ and pidfd_ are kept in this case, so Stop can send a harder signal and call Reap
        // again.
        if (ready == 0)
            return kRunning;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once collected, the pid can be given to another process; clearing it keeps later signals
    // away from that one.
    pid_ = -1;
    CloseFd(&pidfd_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ZetTestPeerProcess::Wait(std::chrono::milliseconds bound) {
    if (pid_ <= 0)
        return -1;
    const int status = Reap(bound);
    if (status == kRunning)
        return -1;
    // What it wrote just before ending can still be in the pipe: the caller
    // reads its output next, so the reader takes everything first.
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded too, since a process the peer left behind can hold the pipe open after the peer has
    // ended.
    changed_.wait_for(lock, bound, [&] { return ended_; });
    return status;
}

void ZetTestPeerProcess::Stop() {
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        if (Reap(kZetTestPeerBound) == kRunning) {
            kill(-pid_, SIGKILL);
            Reap(kZetTestPeerBound);
        }
    }
    // Whatever the group left holding the pipe, the reader ends here.
    if (reader_.joinable()) {
        // Any nonzero count makes the eventfd readable, which ends the reader's poll.
        const uint64_t one = 1;
        const ssize_t written = write(wake_, &one, sizeof one);
        (void)written;
        reader_.join();
    }
    CloseFd(&input_);
    CloseFd(&output_);
    CloseFd(&wake_);
}

int ZetTestPeerRun(const std::string &path, const std::vector<std::string> &arguments) {
    ZetTestPeerProcess process;
    if (!process.Start(path, arguments))
        return -1;
    // A program that reads its standard input sees the end at once instead of waiting for more.
    process.CloseInput();
    return process.Wait();
}
