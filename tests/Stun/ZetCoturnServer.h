// A coturn STUN server on a free loopback port for interop tests: started with
// its own pid file (servers of tests running side by side must not collide),
// ready once it has answered a Binding request, stopped on every way out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/ZetTestPeer.h"

class ZetCoturnServer {
public:
    // Starts the server (turnserver's path from ZET_TEST_PEER_FIND) and waits
    // for its UDP listener, then for an answer; a port another socket shares
    // leaves a listener that never answers, so that try moves to another port.
    bool Start(const std::string &turnserver) {
        port_ = ZetTestPeerStartOnFreePort(SOCK_DGRAM, [&](uint16_t port) {
            Stop();
            pidFile_ = "/tmp/zet-coturn-" + std::to_string(port) + ".pid";
            return process_.Start(turnserver, {"-n", "-v", "--listening-ip=127.0.0.1",
                                               "--listening-port=" + std::to_string(port), "--pidfile=" + pidFile_,
                                               "--no-tls", "--no-dtls", "--no-cli", "--stun-only",
                                               "--log-file=stdout"}) &&
                   process_.WaitForLine("UDP listener opened on") && Answers(port);
        });
        return port_ != 0;
    }

    uint16_t Port() const { return port_; }
    std::string Output() const { return process_.Output(); }

    ~ZetCoturnServer() { Stop(); }

private:
    void Stop() {
        process_.Stop();
        if (!pidFile_.empty())
            std::remove(pidFile_.c_str());
        pidFile_.clear();
    }

    // Sends a Binding request every 100 ms until one is answered, 10 s at most.
    static bool Answers(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        bool answered = false;
        for (int i = 0; i < 100 && !answered; ++i) {
            sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            pollfd wait = {fd, POLLIN, 0};
            uint8_t reply[512];
            answered = poll(&wait, 1, 100) == 1 && recv(fd, reply, sizeof reply, 0) >= 20;
        }
        close(fd);
        return answered;
    }

    ZetTestPeerProcess process_;
    uint16_t port_ = 0;
    std::string pidFile_;
};
