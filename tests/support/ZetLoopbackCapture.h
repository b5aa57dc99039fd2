// A dumpcap capture on the loopback interface, read back by tshark: what our
// sockets really sent, decoded by a reader nobody on the team wrote. ready()
// is false where capturing is not permitted; why() says what dumpcap said.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ZetTestWait.h"
#include "support/ZetToolRun.h"

class ZetLoopbackCapture {
  public:
    // filter: a capture filter ("udp").
    explicit ZetLoopbackCapture(const std::string &filter) {
        char path[] = "/tmp/zet_loopback_capture_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            return;
        close(fd);
        unlink(path);
        path_ = std::string(path) + ".pcapng";
        int err[2];
        if (pipe(err) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            close(err[0]);
            execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", path_.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(err[1]);
        char buffer[256];
        ssize_t n;
        while (why_.find("Capturing on") == std::string::npos && (n = read(err[0], buffer, sizeof buffer)) > 0)
            why_.append(buffer, static_cast<size_t>(n));
        stderr_ = err[0]; // kept open: dumpcap writes to it again when it stops
        ready_ = why_.find("Capturing on") != std::string::npos;
    }
    ~ZetLoopbackCapture() {
        Stop();
        if (!path_.empty())
            unlink(path_.c_str());
    }
    ZetLoopbackCapture(const ZetLoopbackCapture &) = delete;
    ZetLoopbackCapture &operator=(const ZetLoopbackCapture &) = delete;

    bool ready() const { return ready_; }
    const std::string &why() const { return why_; }

    // Sends probe datagrams to the loopback port until the capture shows one:
    // from then on nothing sent is missed.
    bool Prime(uint16_t port) {
        if (!ready_)
            return false;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string filter = "udp.dstport == " + std::to_string(port);
        const bool seen = ZetTestWaitUntil([&] {
            sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            return !Rows({"frame.number"}, filter).empty();
        });
        close(fd);
        return seen;
    }
    // Ends the capture; the file stays readable.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (stderr_ >= 0) {
            close(stderr_);
            stderr_ = -1;
        }
    }
    // The fields of every packet that passes the display filter, one row each
    // (tshark -T fields; several occurrences of a field joined by ',').
    // options: more tshark options ("--enable-heuristic rtp_udp").
    std::vector<std::vector<std::string>> Rows(const std::vector<std::string> &fields, const std::string &filter,
                                               const std::string &options = "") const {
        // Its notes on standard error stay out of the rows.
        std::string command = "{ tshark -n -r " + path_ + " " + options + " -Y '" + filter + "' -T fields -E occurrence=a";
        for (const std::string &f : fields)
            command += " -e " + f;
        command += " 2>/dev/null; }";
        auto [status, out] = ZetRunToolOnDocuments({}, command);
        std::vector<std::vector<std::string>> rows;
        if (status != 0)
            return rows;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            std::vector<std::string> row;
            for (size_t from = at; from <= end;) {
                size_t tab = out.find('\t', from);
                tab = tab == std::string::npos || tab > end ? end : tab;
                row.push_back(out.substr(from, tab - from));
                from = tab + 1;
            }
            if (row.size() == fields.size())
                rows.push_back(row);
            at = end + 1;
        }
        return rows;
    }

  private:
    std::string path_;
    pid_t pid_ = -1;
    int stderr_ = -1;
    bool ready_ = false;
    std::string why_;
};
