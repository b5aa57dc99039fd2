// A coturn STUN server on a free loopback port for interop tests: started with
// its own pid file (servers of tests running side by side must not collide),
// ready once it has answered a Binding request, stopped on every way out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class ZetCoturnServer {
public:
    static bool Installed() { return std::system("command -v turnserver >/dev/null 2>&1") == 0; }

    // Starts the server and waits (wall time: it is another process) until it
    // answers; a port taken by someone else between our probe and the server's
    // bind leaves a server that never answers, so that try moves to another port.
    bool Start() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (StartOnce())
                return true;
            Stop();
        }
        return false;
    }

    uint16_t Port() const { return port_; }

    ~ZetCoturnServer() { Stop(); }

private:
    bool StartOnce() {
        port_ = FreeUdpPort();
        if (port_ == 0)
            return false;
        pidFile_ = "/tmp/zet-coturn-" + std::to_string(port_) + ".pid";
        const std::string command = "turnserver -n --listening-ip=127.0.0.1 --listening-port=" +
                                    std::to_string(port_) + " --pidfile=" + pidFile_ +
                                    " --no-tls --no-dtls --no-cli --stun-only --log-file=stdout >/dev/null 2>&1 & echo $!";
        FILE *p = popen(command.c_str(), "r");
        if (p == nullptr)
            return false;
        const bool started = fscanf(p, "%d", &pid_) == 1;
        pclose(p);
        return started && Answers(100);
    }

    void Stop() {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        pid_ = 0;
        if (!pidFile_.empty())
            std::remove(pidFile_.c_str());
        pidFile_.clear();
    }

    static uint16_t FreeUdpPort() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        uint16_t port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        if (fd >= 0)
            close(fd);
        return port;
    }

    // Sends a Binding request every 100 ms until one is answered.
    bool Answers(int attempts) const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        bool answered = false;
        for (int i = 0; i < attempts && !answered; ++i) {
            sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            pollfd wait = {fd, POLLIN, 0};
            uint8_t reply[512];
            answered = poll(&wait, 1, 100) == 1 && recv(fd, reply, sizeof reply, 0) >= 20;
        }
        close(fd);
        return answered;
    }

    uint16_t port_ = 0;
    int pid_ = 0;
    std::string pidFile_;
};
