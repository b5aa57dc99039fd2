// The loopback relay proxy of the relay-proxy transport tests. Plain POSIX
// sockets and poll(); one lock guards the clients and the message record.
#include "support/ZetCsNorvuProxyTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "support/ZetTestPeer.h"

// Runs a proxy on a loopback port that relays a TCP stream or UDP datagrams for its clients. One
// thread in Run polls the listener and the clients' sockets, cuts incoming bytes into framed
// messages, records each one and passes it to Handle, which acts on its type. Traffic from a
// relayed socket is framed and sent back to its client. Test threads share the clients and the
// record with Run under mutex_; Handle and the methods ending in Locked expect it to be held
// already.
struct NorvuProxyTestServer::Client {
    int id;
    int fd;
    std::string input;
    // Goes back to -1 when the far end closes, while the client's own connection stays open.
    int target = -1; // relayed TCP stream
    int udp = -1;    // proxy-side UDP socket
    // Kept in host byte order; message 20042 finds a socket by this number.
    uint16_t udpPort = 0;
    // Until this is set Run leaves the UDP socket out of its poll, so arriving datagrams wait in
    // the kernel.
    bool started = false;
    // Null on a plain connection, which is how reading and sending choose between the two ways.
    SSL *ssl = nullptr;
};

namespace {

uint32_t Be32(const std::string &s, size_t at) {
    // Each char goes through uint8_t first, because a signed char such as 0xFF would spread its
    // sign over the higher bytes. The bytes 00 00 07 D1 give 2001. The caller makes sure that four
    // bytes follow at.
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint32_t)(uint8_t)s[at + 3];
}

void PutBe32(std::string &s, uint32_t v) {
    s.push_back((char)(v >> 24));
    s.push_back((char)(v >> 16));
    s.push_back((char)(v >> 8));
    s.push_back((char)v);
}

// Whatever the client sent, decrypted when it speaks TLS: -1 when nothing
// is ready yet, 0 at its end.
ssize_t ReadClient(int fd, SSL *ssl, char *buffer, size_t size) {
    if (ssl == nullptr)
        return recv(fd, buffer, size, 0);
    // SSL_get_error reads the thread's error queue: an error left there by
    // another client's end would make this client's "nothing yet" read as a
    // failure and close it.
    ERR_clear_error();
    const int n = SSL_read(ssl, buffer, (int)size);
    if (n > 0)
        return n;
    // Anything but "want read", an orderly close included, counts as the end, and Run then closes
    // the client.
    return SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ ? -1 : 0;
}

void WriteAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test program. send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}

// "127.0.0.1:port" or "localhost:port" only: the proxy reaches nothing else.
bool LoopbackEndpoint(const std::string &text, sockaddr_in *out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string host = text.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost")
        return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    // Neither name is resolved; both stand for the loopback address.
    out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out->sin_port = htons((uint16_t)atoi(text.c_str() + colon + 1));
    return true;
}

// Gives a bound socket that the caller must close, or -1. After success out holds the real
// address: for port 0, getsockname fills in the port the kernel picked.
int BindUdpOn(uint16_t port, sockaddr_in *out) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out->sin_port = htons(port);
    socklen_t length = sizeof *out;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(out), sizeof *out) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(out), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A UDP socket on the asked port; for "any port", one whose successor is free
// too, so that a pair's second socket asked for next finds its port free.
int BindUdp(uint16_t port, sockaddr_in *out) {
    // An asked port is tried once, and -1 tells the caller that it could not be bound.
    if (port != 0)
        return BindUdpOn(port, out);
    std::vector<int> refused; // held so the next attempt gets another port
    int fd = -1;
    // If the kernel gives 40000 and 40001 is taken, 40000 is set aside and another port is tried,
    // 32 times at most.
    for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
        const int candidate = BindUdpOn(0, out);
        if (candidate < 0)
            break;
        sockaddr_in next;
        const uint16_t found = ntohs(out->sin_port);
        // 65535 has no successor: adding 1 would wrap to 0, which means any port, and the probe
        // would wrongly succeed.
        const int probe = found < 65535 ? BindUdpOn((uint16_t)(found + 1), &next) : -1;
        if (probe >= 0) {
            // The probe only tests the successor and lets it go, so that the next request can bind
            // it.
            close(probe);
            fd = candidate;
        } else {
            refused.push_back(candidate);
        }
    }
    // Closed only after the search, when their ports can no longer be handed out again to it.
    for (int r : refused)
        close(r);
    return fd;
}

} // namespace

NorvuProxyTestServer::NorvuProxyTestServer(const std::string &certificate, const std::string &key) {
    if (!certificate.empty()) {
        tls_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(tls_, certificate.c_str());
        SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM);
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still zero, so the kernel picks a free one, and getsockname reads it back
    // for port_.
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t length = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Started last, because Run uses the listener and the TLS context from its first round.
    thread_ = std::thread([this] { Run(); });
}

NorvuProxyTestServer::~NorvuProxyTestServer() {
    // Run tests stop_ at the top of each round and an idle poll lasts at most 10 ms, so the join
    // does not wait long.
    stop_ = true;
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // CloseLocked erases the entry it closes, so the loop takes the first one afresh each time
    // instead of keeping an iterator.
    while (!clients_.empty())
        CloseLocked(clients_.begin()->first);
    close(listener_);
    SSL_CTX_free(tls_);
}

// Lays out a message as type, parameter, eight zero bytes and the body, with the numbers
// big-endian. The body thus starts at offset 16, where Run cuts it.
std::string NorvuProxyTestServer::Encode(uint32_t type, uint32_t parameter, const std::string &body) {
    std::string m;
    PutBe32(m, type);
    PutBe32(m, parameter);
    m.append(8, '\0');
    return m + body;
}

std::string NorvuProxyTestServer::Frame(const std::string &message) {
    // Written as a list of characters because a string literal would end at the first null.
    std::string f = {'Z', 'E', '\0', '\0'};
    // The length leaves out the eight bytes of the frame: a body of 5 makes a message of 21 and a
    // frame of 29.
    PutBe32(f, (uint32_t)message.size());
    return f + message;
}

std::vector<NorvuProxyTestServer::Message> NorvuProxyTestServer::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<NorvuProxyTestServer::Message> NorvuProxyTestServer::messagesOfType(uint32_t type) const {
    std::vector<Message> result;
    // messages() takes the lock and returns a copy, so this method must not lock mutex_ itself.
    for (const Message &m : messages())
        if (m.type == type)
            result.push_back(m);
    return result;
}

bool NorvuProxyTestServer::waitFor(const std::function<bool(const std::vector<Message> &)> &done) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // done runs with mutex_ held, so it must not call the server's locking methods. It is tested
    // before the first wait, so messages that came earlier count too. After ten seconds without
    // success the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(messages_); });
}

bool NorvuProxyTestServer::waitForCount(uint32_t type, size_t count) const {
    return waitFor([&](const std::vector<Message> &all) {
        size_t n = 0;
        // Counts from the server's start, not from this call.
        for (const Message &m : all)
            n += m.type == type ? 1 : 0;
        return n >= count;
    });
}

int NorvuProxyTestServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (int)clients_.size();
}

uint16_t NorvuProxyTestServer::lastUdpPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastUdpPort_;
}

void NorvuProxyTestServer::send(int connection, uint32_t type, uint32_t parameter, const std::string &body) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(connection);
    // An id that is already closed is ignored, so a test may send while the client is leaving.
    if (it != clients_.end())
        SendLocked(*it->second, type, parameter, body);
}

void NorvuProxyTestServer::sendRaw(int connection, const std::string &bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(connection);
    // The bytes go out as given with no frame around them, so a test can send broken or split
    // frames.
    if (it != clients_.end())
        WriteAll(it->second->fd, bytes);
}

void NorvuProxyTestServer::drop(int connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked(connection);
}

void NorvuProxyTestServer::SendLocked(Client &client, uint32_t type, uint32_t parameter, const std::string &body) {
    const std::string bytes = Frame(Encode(type, parameter, body));
    if (client.ssl != nullptr) {
        ERR_clear_error();
        SSL_write(client.ssl, bytes.data(), (int)bytes.size());
    } else {
        WriteAll(client.fd, bytes);
    }
}

// Closes the sockets a client holds and deletes it, so no reference to that client may be used
// afterwards. An unknown id does nothing, which makes a second close harmless.
void NorvuProxyTestServer::CloseLocked(int id) {
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    Client *c = it->second;
    // SSL_free accepts null and does not close a descriptor set with SSL_set_fd, so the socket is
    // closed separately.
    SSL_free(c->ssl);
    close(c->fd);
    if (c->target >= 0)
        close(c->target);
    if (c->udp >= 0)
        close(c->udp);
    delete c;
    clients_.erase(it);
}

// Acts on one message and answers through SendLocked. It is called from Run with mutex_ held, so
// it must not use the public methods that lock.
void NorvuProxyTestServer::Handle(Client &c, uint32_t type, uint32_t parameter, const std::string &body) {
    switch (type) {
    case 2001: {
        // The request is already recorded, so a test can see it arrive although the client gets no
        // answer.
        if (!answerOpen)
            return;
        sockaddr_in to;
        int fd = -1;
        // A forced failure, an address outside loopback and a refused connection all leave fd at
        // -1 and end in answer 20011.
        if (!failOpen && LoopbackEndpoint(body, &to)) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                close(fd);
                fd = -1;
            }
        }
        c.target = fd;
        SendLocked(c, fd >= 0 ? 20010 : 20011, 0);
        return;
    }
    case 2002:
        // Data for a stream that is not open is dropped without an answer.
        if (c.target >= 0)
            WriteAll(c.target, body);
        return;
    case 2004: {
        if (!answerCreate)
            return;
        if (failCreate) {
            SendLocked(c, 20041, 0);
            return;
        }
        sockaddr_in a{};
        // The body is the port as decimal text. Text without a leading number gives 0, for which
        // BindUdp picks the port.
        const int fd = BindUdp((uint16_t)atoi(body.c_str()), &a);
        if (fd < 0) {
            SendLocked(c, 20041, 0);
            return;
        }
        c.udp = fd;
        c.udpPort = ntohs(a.sin_port);
        lastUdpPort_ = c.udpPort;
        SendLocked(c, 20040, 0, "127.0.0.1:" + std::to_string(c.udpPort));
        return;
    }
    case 2005:
        // With the counter at 2, the next two start requests go unanswered and the third is
        // handled.
        if (startsHeldBack > 0) {
            --startsHeldBack;
            return;
        }
        // A connection whose socket moved to another holds nothing to start.
        if (c.udp < 0) {
            SendLocked(c, 20051, 0);
            return;
        }
        // Run adds the UDP socket to its poll from the next round on.
        c.started = true;
        SendLocked(c, 20050, 0);
        return;
    case 2007: {
        sockaddr_in to;
        if (c.udp < 0 || parameter >= body.size() || !LoopbackEndpoint(body.substr(0, parameter), &to)) {
            SendLocked(c, 20100, 0);
            return;
        }
        const std::string datagram = body.substr(parameter);
        sendto(c.udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        return;
    }
    case 20042:
        // Moves a UDP socket from the connection that holds the asked port to this one, so the
        // port survives a change of connection.
        for (auto &entry : clients_) {
            Client *old = entry.second;
            if (old != &c && old->udp >= 0 && old->udpPort == parameter) {
                c.udp = old->udp;
                c.udpPort = old->udpPort;
                // A relay that was running goes on without another start request.
                c.started = old->started;
                // Without this, closing the old connection would also close the socket that has
                // moved.
                old->udp = -1;
                // The move has taken place even when the answer is held back.
                if (answerReplace)
                    SendLocked(c, 20043, 0);
                return;
            }
        }
        SendLocked(c, 20044, 0);
        return;
    case 20091:
        // The parameter is echoed, so the client can match the answer to its ping.
        if (answerPings)
            SendLocked(c, 20092, parameter);
        return;
    default: return;
    }
}

void NorvuProxyTestServer::Run() {
    while (!stop_) {
        // fds and owners grow in step, so index i means the same socket in both; index 0 is the
        // listener.
        std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
        std::vector<std::pair<int, int>> owners = {{0, 0}}; // client id, 0 client / 1 target / 2 udp
        {
            // Held only while the list is built. The poll below runs without it, so tests can
            // send, drop and read the record meanwhile.
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto &entry : clients_) {
                Client *c = entry.second;
                fds.push_back({c->fd, POLLIN, 0});
                owners.push_back({c->id, 0});
                if (c->target >= 0) {
                    fds.push_back({c->target, POLLIN, 0});
                    owners.push_back({c->id, 1});
                }
                if (c->udp >= 0 && c->started) {
                    fds.push_back({c->udp, POLLIN, 0});
                    owners.push_back({c->id, 2});
                }
            }
        }
        // On a timeout or an error the list is built again, which also picks up changes made by
        // test threads.
        if (poll(fds.data(), fds.size(), 10) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept(listener_, nullptr, nullptr);
            SSL *ssl = nullptr;
            if (fd >= 0 && tls_ != nullptr) {
                // A blocking handshake outside the lock: the client's side runs on other threads.
                const timeval bound = {2, 0}; // a client that gives up never holds the server
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
                ssl = SSL_new(tls_);
                SSL_set_fd(ssl, fd);
                ERR_clear_error();
                if (SSL_accept(ssl) == 1) {
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); // reads stop at WANT_READ
                } else {
                    // Skipping the rest of the round loses nothing: poll reports unread data again
                    // next time.
                    SSL_free(ssl);
                    close(fd);
                    continue;
                }
            }
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Ids come from a counter because the kernel reuses descriptor numbers. The new
                // client is not in fds yet and is served from the next round.
                auto *c = new Client{nextId_++, fd, {}};
                c->ssl = ssl;
                clients_[c->id] = c;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            // Looked up again because the client may have gone since the list was built, through
            // drop or an earlier entry of this round.
            auto it = clients_.find(owners[i].first);
            if (it == clients_.end())
                continue;
            Client &c = *it->second;
            char buffer[65536];
            if (owners[i].second == 2) {
                if (c.udp != fds[i].fd)
                    continue; // moved to another connection meanwhile
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(c.udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
                // An empty datagram gives 0, not an error, and is passed on with its source
                // address and no data.
                if (n < 0)
                    continue;
                char ip[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
                const std::string source = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
                // Uses the layout that Handle reads for 2007: the address length as parameter,
                // then the address and the data.
                SendLocked(c, 2007, (uint32_t)source.size(), source + std::string(buffer, (size_t)n));
                continue;
            }
            if (owners[i].second == 1) {
                const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                // The end of the relayed stream is told to the client as 20032, and its own
                // connection stays open.
                if (n <= 0) {
                    close(c.target);
                    c.target = -1;
                    SendLocked(c, 20032, 0);
                } else {
                    SendLocked(c, 20020, 0, std::string(buffer, (size_t)n));
                }
                continue;
            }
            ssize_t n;
            // A TLS client is read until nothing is left, because OpenSSL may hold decrypted bytes
            // that poll on the socket cannot show. The socket is non-blocking for this reason: a
            // blocking read would wait here with the lock held. A plain client leaves the loop
            // after one read, and its bytes are appended below.
            while ((n = ReadClient(c.fd, c.ssl, buffer, sizeof buffer)) > 0 && c.ssl != nullptr)
                c.input.append(buffer, (size_t)n);
            if (n == 0) {
                CloseLocked(c.id);
                continue;
            }
            if (c.ssl == nullptr && n > 0)
                c.input.append(buffer, (size_t)n);
            bool broken = false;
            // TCP keeps no message borders, so input may hold several frames or part of one. Of a
            // 29-byte frame with 20 bytes received, all 20 stay in input until the rest arrives.
            while (c.input.size() >= 8) {
                if (c.input[0] != 'Z' || c.input[1] != 'E' || c.input[2] != 0 || c.input[3] != 0) {
                    broken = true;
                    break;
                }
                const uint32_t length = Be32(c.input, 4);
                if (c.input.size() < 8 + (size_t)length)
                    break;
                const std::string m = c.input.substr(8, length);
                c.input.erase(0, 8 + (size_t)length);
                // The header alone takes 16 bytes; with fewer, the reads below would pass the end
                // and substr would throw.
                if (m.size() < 16) {
                    broken = true;
                    break;
                }
                // Recorded before it is handled, but under the same hold of the lock, so a test
                // that sees the message also finds Handle's work done.
                messages_.push_back({c.id, Be32(m, 0), Be32(m, 4), m.substr(16)});
                Handle(c, Be32(m, 0), Be32(m, 4), m.substr(16));
            }
            // Closed only after the loop, since closing deletes c and the input the loop is
            // reading.
            if (broken)
                CloseLocked(c.id);
            changed_.notify_all();
        }
    }
}

NorvuProxyTestCertificate::NorvuProxyTestCertificate(const std::string &openssl) {
    char pattern[] = "/tmp/zetrelayXXXXXX";
    dir = mkdtemp(pattern);
    certificate = dir + "/proxy.pem";
    key = dir + "/proxy.key";
    // Clients that connect by IP address check it against the alternative name, hence the entry
    // for 127.0.0.1. The key is written without a passphrase, so the server can load it
    // unattended. made is true only when the command exits with 0.
    made = ZetTestPeerRun(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                    "-days", "1", "-subj", "/CN=proxy", "-addext", "subjectAltName=IP:127.0.0.1",
                                    "-keyout", key, "-out", certificate}) == 0;
}

NorvuProxyTestCertificate::~NorvuProxyTestCertificate() { std::system(("rm -rf " + dir).c_str()); }
