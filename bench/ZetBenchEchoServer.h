// An in-process loopback server for the round-trip benchmarks: every
// accepted connection gets a thread that writes back each byte it reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

// Echoes every byte back on each accepted connection, one thread per connection.
class ZetBenchEchoServer {
  public:
    // Binding with port 0 lets the system pick a free port, and getsockname reads it back. It is
    // stored before the accept thread starts.
    ZetBenchEchoServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr *>(&a), n);
        listen(listener_, 8);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = accept(listener_, nullptr, nullptr);
                if (c < 0)
                    return;
                const int one = 1;
                // Turns off Nagle's algorithm, so a small echo leaves at once and does not wait
                // for an acknowledgement.
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                echoes_.emplace_back([c] {
                    char buffer[65536];
                    for (ssize_t r; (r = read(c, buffer, sizeof buffer)) > 0;)
                        for (ssize_t w = 0; w < r;) {
                            // A write may take fewer bytes than asked: of 65536 read, 40000 may go
                            // out first and the other 25536 on the next pass.
                            const ssize_t k = write(c, buffer + w, size_t(r - w));
                            if (k <= 0)
                                return;
                            w += k;
                        }
                    close(c);
                });
            }
        });
    }
    ~ZetBenchEchoServer() {
        // Shutting the listener down makes the blocked accept fail, which ends the accept thread.
        // That thread is joined before echoes_ is walked, because it appends to the vector. An
        // echo thread ends when its read does, so clients must close their connections first.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        for (std::thread &t : echoes_)
            t.join();
    }
    uint16_t port = 0;

  private:
    int listener_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> echoes_;
};
